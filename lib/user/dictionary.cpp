/*
 * Dictionaries: ordered typed entries over the lines of a file. Every line read is kept in the
 * line list; an entry that nobody changed is written back with the text it was read with.
 */
#include "dictionary.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dictionaryInt.h"
#include "dictll.h"
#include "err.h"
#include "fileIO.h"
#include "growBuf.h"
#include "log.h"
#include "msg.h"
#include "msgList.h"
#include "panic.h"
#include "posix.h"
#include "str.h"
#include "util.h"

namespace {

// Keeps named settings in memory beside the lines of text they were read from, so that a file can
// be loaded, queried, changed and written back. A load turns name and value lines into untyped
// entries holding UTF-8 text; the first typed get parses that text and fixes the type. Writing
// renders the dictionary to a string first, then puts it in a temporary file that replaces the
// target. When a key safe is held, the line list and unmarked entries go into an encrypted block,
// while header and plain entries stay readable. The Work functions collect messages in a list
// supplied by the caller, and their wrappers post and free it.
struct DictionaryEntry;

// Owned by the dictionary's line list. A line and its entry point at each other, so removing
// either one has to take care of the pointer held by the other.
struct DictionaryLine {
  std::string text;
  DictionaryEntry *entry;                            // NULL: written back unchanged
  std::list<DictionaryLine *>::iterator position{};  // in the dictionary's lines, set on insertion
};

// The entry's type tells which member is live. Members of a union share one address, which lets
// Dictionary_GetWork hand out the address of the value for any type.
union DictionaryValue {
  // Heap text owned by the entry, possibly NULL; DictionaryFreeValue wipes and releases it.
  char *string;  // untyped text and strings
  bool boolean;
  int32_t int32;  // int32 and tristate
  double float64;
  int64_t int64;
};

// Starts out untyped with its text in value.string and takes a real type on the first typed get or
// set. The object itself stays at one address until it is removed, which the line records, the
// name index and callers of Dictionary_GetWork depend on.
struct DictionaryEntry {
  std::string name;
  int type = DICTIONARY_TYPE_UNTYPED;
  DictionaryValue value{};
  // Chooses at write time between the original line and a fresh rendering of the value. Writing
  // does not clear it, so it means changed since the entry was created or read.
  bool modified = false;
  // The entry exists just because a get stored its default here. It is left out of written files,
  // and Dictionary_NotSet still reports the name as not set.
  bool defaulted = false;
  // Written near the top in the readable part when it has no line of its own or the body is
  // encrypted. Setting a header entry does not mark it modified.
  bool header = false;
  // Stays readable in a file whose body is encrypted. While a key safe is held, lookups must pass
  // DICTIONARY_FLAG_PLAIN to see it.
  bool plain = false;
  // NULL for entries made by a get, a set or a definition; unless written earlier as header or
  // plain, those that are not defaulted go out after the existing lines.
  DictionaryLine *line = nullptr;
  // Text last rendered by DictionaryShownText for a value that is not a string. It is replaced on
  // each such call.
  char *cachedText = nullptr;
  // The entry's own place in the dictionary's entries, so removal needs no search. Iterators of
  // std::list survive insertions and removals of other elements, so it stays valid.
  std::list<DictionaryEntry *>::iterator ringPosition;
};

constexpr size_t kNameSize = 1024;
// Compared after counting: 100 repeated names are let through and the 101st ends the load.
constexpr int kMaxDuplicates = 100;
// Values are held in this encoding in memory, whatever the file uses, and it is what serialization
// switches to when a value does not fit the file's encoding.
constexpr int32_t kUtf8 = 0;
// A dictionary holding entries of both this name and the next one counts as encrypted and still
// locked; unlocking removes them and writing produces them again.
constexpr const char *kKeySafeName = "encryption.keySafe";
constexpr const char *kEncryptedDataName = "encryption.data";
// Names that set the encoding of a load instead of becoming entries. Their lines are not recorded
// either, because the serializer writes its own ".encoding" line.
const char *const kEncodingNames[] = {"config.encoding", "preferences.encoding", "vmlist.encoding",
                                      "snapshot.encoding", ".encoding"};

}  // namespace

// Entries and lines own their objects, while names merely indexes the entries. The three have to
// change together, which is why additions and removals go through the small helpers below.
struct Dictionary {
  std::list<DictionaryEntry *> entries;  // in creation order
  std::list<DictionaryLine *> lines;     // in file order
  // Keyed by the lower-cased name from DictionaryKey, so a name has one entry whatever its
  // spelling.
  std::unordered_map<std::string, DictionaryEntry *> names;
  // Non-NULL means the dictionary is unlocked and that a write with encryption asked for encrypts
  // its body.
  KeySafe *keySafe = nullptr;
  KeySafeUserRing *keyRing = nullptr;
  // Encoding of the file text, not of the values in memory. Unknown until a load settles it or the
  // first serialization picks one.
  int32_t encoding = DICTIONARY_ENCODING_UNKNOWN;
};

namespace {

// Uses explicit_bzero because a plain memset just before free may be dropped by the optimizer. It
// wipes up to the terminating NUL, so the string must be terminated.
void DictionaryWipeFree(char *string) {
  if (string != nullptr) {
    explicit_bzero(string, strlen(string));
    free(string);
  }
}

void DictionaryWipe(std::string *text) {
  // The wipe has to come before clear(), which sets the size to zero and would leave nothing to
  // overwrite.
  explicit_bzero(text->data(), text->size());
  text->clear();
}

// Folds ASCII letters alone, independent of the locale: "Config.Version" becomes "config.version".
// The entry keeps the original spelling in its name, and that is what gets written.
std::string DictionaryKey(const char *name) {
  std::string key(name);
  for (char &c : key) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return key;
}

// Both types keep their text in value.string, so this also answers whether the value owns heap
// memory.
bool DictionaryHasStringValue(const DictionaryEntry *entry) {
  return entry->type == DICTIONARY_TYPE_UNTYPED || entry->type == DICTIONARY_TYPE_STRING;
}

// Must run while entry->type still describes the old value. Changing the type first would leak a
// string or make a number be freed as a pointer. The pointer is reset, so a second call does
// nothing.
void DictionaryFreeValue(DictionaryEntry *entry) {
  if (DictionaryHasStringValue(entry)) {
    DictionaryWipeFree(entry->value.string);
    entry->value.string = nullptr;
  }
}

/* The entry of name; a plain entry of a dictionary holding a key safe only when asked for. */
DictionaryEntry *DictionaryFind(Dictionary *dict, const char *name, int flags) {
  auto found = dict->names.find(DictionaryKey(name));
  if (found == dict->names.end()) {
    return nullptr;
  }
  DictionaryEntry *entry = found->second;
  // Without a key safe the plain mark hides nothing. With one, a caller that did not ask for plain
  // entries is told the name is absent, so a readable value cannot pass for a protected one.
  if (dict->keySafe != nullptr && entry->plain && (flags & DICTIONARY_FLAG_PLAIN) == 0) {
    return nullptr;
  }
  return entry;
}

// The caller must already know that the name is absent: the index slot is simply overwritten, and
// an older entry would stay in the list with no way to find it by name. The new entry is untyped,
// with a NULL string and no line.
DictionaryEntry *DictionaryNewEntry(Dictionary *dict, const char *name) {
  DictionaryEntry *entry = new DictionaryEntry;
  entry->name = name;
  dict->entries.push_back(entry);
  entry->ringPosition = std::prev(dict->entries.end());
  dict->names[DictionaryKey(name)] = entry;
  return entry;
}

/* Lines know their place in the list, so that removing one (every line, when a dictionary is
 * freed) does not walk the list. */
void DictionaryAppendLine(Dictionary *dict, DictionaryLine *line) {
  line->position = dict->lines.insert(dict->lines.end(), line);
}

void DictionaryPrependLine(Dictionary *dict, DictionaryLine *line) {
  line->position = dict->lines.insert(dict->lines.begin(), line);
}

// Does not touch the entry that refers to the line. The caller must either remove that entry too
// or set its line to NULL, as Dictionary_SetWork does.
void DictionaryRemoveLine(Dictionary *dict, DictionaryLine *line) {
  dict->lines.erase(line->position);
  DictionaryWipe(&line->text);
  delete line;
}

// Removes the entry together with its line, so the setting also disappears from the next written
// file. Pointers obtained from a get of this entry are dead afterwards.
void DictionaryRemoveEntry(Dictionary *dict, DictionaryEntry *entry) {
  if (entry->line != nullptr) {
    DictionaryRemoveLine(dict, entry->line);
  }
  // The index key is rebuilt from the entry's name, so this has to happen before the entry is
  // deleted.
  dict->names.erase(DictionaryKey(entry->name.c_str()));
  dict->entries.erase(entry->ringPosition);
  DictionaryFreeValue(entry);
  free(entry->cachedText);
  delete entry;
}

// Takes over the list: it is freed after posting, and the caller must not use it again. NULL means
// that nothing was reported.
void DictionaryPostList(MsgList *messages) {
  if (messages != nullptr) {
    Msg_AppendMsgList(messages);
    MsgList_Free(messages);
  }
}

// Declared separately to carry the format attribute, which lets the compiler check the arguments
// against the format string.
void DictionaryLogMessage(const char *idFormat, ...) __attribute__((format(printf, 1, 2)));
void DictionaryLogMessage(const char *idFormat, ...) {
  va_list arguments;
  va_start(arguments, idFormat);
  MsgList *message = MsgList_VCreate(idFormat, arguments);
  va_end(arguments);
  MsgList_Log(message);
  MsgList_Free(message);
}

// Compares whole words without regard to case, up to the closing NULL of the array: "ON" matches
// "on", but "on " with a trailing blank does not.
bool DictionaryIsWord(const char *text, const char *const *words) {
  for (const char *const *word = words; *word != nullptr; word++) {
    if (strcasecmp(text, *word) == 0) {
      return true;
    }
  }
  return false;
}

/* -1 not a bool word, else 0 or 1. */
int DictionaryParseBool(const char *text) {
  // The empty text counts as true. DictionaryTypeEntry shows a NULL value as empty text, so that
  // reads as true as well.
  static const char *const kTrue[] = {"", "true", "t", "yes", "y", "on", "1", nullptr};
  static const char *const kFalse[] = {"false", "f", "no", "n", "off", "0", nullptr};
  if (DictionaryIsWord(text, kTrue)) return 1;
  if (DictionaryIsWord(text, kFalse)) return 0;
  return -1;
}

/* The value's text as written into a file; false when it has none. */
bool DictionaryWrittenText(const DictionaryEntry *entry, std::string *text) {
  // Large enough for the integers: the longest, a negative 64-bit number, takes 20 characters and
  // the terminator.
  char number[64];
  switch (entry->type) {
    case DICTIONARY_TYPE_UNTYPED:
    case DICTIONARY_TYPE_STRING:
      if (entry->value.string == nullptr) return false;
      *text = entry->value.string;
      return true;
    case DICTIONARY_TYPE_BOOL:
      *text = entry->value.boolean ? "TRUE" : "FALSE";
      return true;
    case DICTIONARY_TYPE_INT32:
      snprintf(number, sizeof number, "%d", entry->value.int32);
      break;
    case DICTIONARY_TYPE_DOUBLE:
      // Prints six significant digits, so 1234567 becomes 1.23457e+06.
      snprintf(number, sizeof number, "%g", entry->value.float64);
      break;
    // Negative stands for the default, zero for false and a positive number for true.
    case DICTIONARY_TYPE_TRISTATE:
      *text = entry->value.int32 < 0 ? "DEFAULT" : entry->value.int32 ? "TRUE" : "FALSE";
      return true;
    case DICTIONARY_TYPE_INT64:
      snprintf(number, sizeof number, "%lld", static_cast<long long>(entry->value.int64));
      break;
    default:
      return false;
  }
  *text = number;
  return true;
}

/* The value's text as shown to callers (lower-case words for bools and tristates). */
const char *DictionaryShownText(DictionaryEntry *entry) {
  if (DictionaryHasStringValue(entry)) {
    // Hands out the entry's own string, not a copy, and it may be NULL.
    return entry->value.string;
  }
  std::string text;
  if (entry->type == DICTIONARY_TYPE_BOOL) {
    text = entry->value.boolean ? "true" : "false";
  } else if (entry->type == DICTIONARY_TYPE_TRISTATE) {
    text = entry->value.int32 < 0 ? "default" : entry->value.int32 ? "true" : "false";
  } else if (!DictionaryWrittenText(entry, &text)) {
    return nullptr;
  }
  // Frees the text returned by the previous call for this entry, so a caller that wants to keep it
  // must copy it first.
  free(entry->cachedText);
  entry->cachedText = Util_SafeStrdup(text.c_str());
  return entry->cachedText;
}

/* Stores value (of the type) in a fresh entry value. */
void DictionaryStoreValue(DictionaryEntry *entry, int type, const void *value) {
  // The old value is overwritten, not released. For an entry that may hold a string,
  // DictionaryFreeValue has to be called beforehand, while the old type is still in place.
  entry->type = type;
  switch (type) {
    case DICTIONARY_TYPE_UNTYPED:
    case DICTIONARY_TYPE_STRING:
      // For strings, value points to the caller's char pointer rather than to the characters,
      // hence the extra dereference. The text is copied, so the entry does not depend on the
      // caller's buffer.
      entry->value.string =
          value == nullptr ? nullptr : Util_SafeStrdup(*static_cast<const char *const *>(value));
      break;
    case DICTIONARY_TYPE_BOOL:
      entry->value.boolean = value != nullptr && *static_cast<const bool *>(value);
      break;
    case DICTIONARY_TYPE_INT32:
    case DICTIONARY_TYPE_TRISTATE:
      entry->value.int32 = value == nullptr ? 0 : *static_cast<const int32_t *>(value);
      break;
    case DICTIONARY_TYPE_DOUBLE:
      entry->value.float64 = value == nullptr ? 0.0 : *static_cast<const double *>(value);
      break;
    case DICTIONARY_TYPE_INT64:
      entry->value.int64 = value == nullptr ? 0 : *static_cast<const int64_t *>(value);
      break;
    default:
      // Reached also when a caller forgets to mask the flag bits off the type, since the combined
      // number matches no case.
      Panic("%s: bad type %d\n", "Dictionary", type);
  }
}

/* Gives an untyped entry its type, parsing its text; a bad text takes the default (when given)
 * and appends a message. */
void DictionaryTypeEntry(DictionaryEntry *entry, int type, const void *defaultValue,
                         MsgList **messages) {
  // Reading value.string is valid because callers come here only with an entry that is still
  // untyped.
  char *text = entry->value.string;
  const char *shown = text == nullptr ? "" : text;
  const char *name = entry->name.c_str();
  // The result is built aside because the old text is still needed for the messages; the entry is
  // changed after the switch.
  DictionaryValue parsed{};
  bool good = true;
  switch (type) {
    case DICTIONARY_TYPE_STRING:
      // The storage is the same, so just the type changes. The default is not used, not even when
      // the text is NULL.
      entry->type = DICTIONARY_TYPE_STRING;
      return;
    case DICTIONARY_TYPE_BOOL: {
      int word = DictionaryParseBool(shown);
      good = word >= 0;
      if (good) {
        parsed.boolean = word == 1;
      } else {
        bool fallback = defaultValue != nullptr && *static_cast<const bool *>(defaultValue);
        parsed.boolean = fallback;
        MsgList_Append(messages,
                       MSG_MAGIC
                       "(msg.dictionary.notBoolean)Value \"%s\" for variable \"%s\" is "
                       "not a valid boolean value. Using value \"%s\".\n",
                       shown, name, fallback ? "TRUE" : "FALSE");
      }
      break;
    }
    case DICTIONARY_TYPE_TRISTATE: {
      static const char *const kDefault[] = {"default", "dontcare", "auto", nullptr};
      // Bool words are tried first, so empty text gives 1 here and not the default state.
      int word = DictionaryParseBool(shown);
      if (word >= 0) {
        parsed.int32 = word;
      } else if (DictionaryIsWord(shown, kDefault)) {
        parsed.int32 = -1;
      } else {
        int32_t fallback =
            defaultValue != nullptr ? *static_cast<const int32_t *>(defaultValue) : 0;
        parsed.int32 = fallback;
        MsgList_Append(messages,
                       MSG_MAGIC
                       "(msg.dictionary.notTristate)Value \"%s\" for variable \"%s\" is "
                       "not a valid tristate value. Using value \"%s\".\n",
                       shown, name,
                       fallback < 0 ? "DEFAULT"
                       : fallback   ? "TRUE"
                                    : "FALSE");
      }
      break;
    }
    case DICTIONARY_TYPE_INT32: {
      int32_t fallback = defaultValue != nullptr ? *static_cast<const int32_t *>(defaultValue) : 0;
      char *end;
      // strtoll sets errno on failure but does not clear it on success, so an old value would look
      // like an overflow. Base 0 accepts prefixes: "0x10" is 16 and "010" is 8.
      errno = 0;
      long long number = strtoll(shown, &end, 0);
      // The test for empty text is needed on its own, because strtoll then leaves end at the
      // terminator just as after a full parse. Trailing text such as " MB" in "12 MB" also makes
      // the value invalid.
      if (*shown == '\0' || *end != '\0') {
        parsed.int32 = fallback;
        MsgList_Append(messages,
                       MSG_MAGIC
                       "(msg.dictionary.notInteger)Value \"%s\" for variable \"%s\" is "
                       "not a valid integer value. Using value \"%d\".\n",
                       shown, name, fallback);
        break;
      }
      if (errno == 0 && number >= INT32_MIN && number <= INT32_MAX) {
        parsed.int32 = static_cast<int32_t>(number);
        break;
      }
      // Second chance for numbers above INT32_MAX that fit 32 unsigned bits: "4294967295" is
      // stored as -1, while "4294967296" takes the default. A minus sign is excluded because
      // strtoull negates in unsigned arithmetic and would turn "-18446744073709551615" into 1.
      errno = 0;
      unsigned long long unsignedNumber = strtoull(shown, &end, 0);
      if (errno == 0 && *shown != '-' && unsignedNumber <= UINT32_MAX) {
        parsed.int32 = static_cast<int32_t>(static_cast<uint32_t>(unsignedNumber));
        break;
      }
      parsed.int32 = fallback;
      MsgList_Append(messages,
                     MSG_MAGIC
                     "(msg.dictionary.integerTooBig)Value \"%s\" for variable \"%s\" "
                     "is too large. Using value \"%d\".\n",
                     shown, name, fallback);
      break;
    }
    case DICTIONARY_TYPE_DOUBLE: {
      double fallback = defaultValue != nullptr ? *static_cast<const double *>(defaultValue) : 0;
      char *end;
      // The decimal point that strtod accepts follows the locale of the process.
      double number = strtod(shown, &end);
      if (*shown == '\0' || *end != '\0') {
        parsed.float64 = fallback;
        MsgList_Append(messages,
                       MSG_MAGIC
                       "(msg.dictionary.notFloat)Value \"%s\" for variable \"%s\" is "
                       "not a valid floating point value. Using value \"%f\".\n",
                       shown, name, fallback);
      } else {
        parsed.float64 = number;
      }
      break;
    }
    case DICTIONARY_TYPE_INT64: {
      int64_t fallback = defaultValue != nullptr ? *static_cast<const int64_t *>(defaultValue) : 0;
      char *end;
      errno = 0;
      // Parsing as unsigned covers both signs. "-5" wraps to 2^64 - 5 and the cast below brings it
      // back to -5; "18446744073709551615" is also accepted and becomes -1.
      unsigned long long number = strtoull(shown, &end, 0);
      if (*shown == '\0' || *end != '\0') {
        parsed.int64 = fallback;
        MsgList_Append(messages,
                       MSG_MAGIC
                       "(msg.dictionary.notInteger64)Value \"%s\" for variable \"%s\" "
                       "is not a valid integer value. Using value \"%Ld\".\n",
                       shown, name, static_cast<long long>(fallback));
      } else if (errno == ERANGE) {
        parsed.int64 = fallback;
        MsgList_Append(messages,
                       MSG_MAGIC
                       "(msg.dictionary.integer64TooBig)Value \"%s\" for variable \"%s\" "
                       "is too large. Using value \"%Ld\".\n",
                       shown, name, static_cast<long long>(fallback));
      } else {
        parsed.int64 = static_cast<int64_t>(number);
      }
      break;
    }
    default:
      Panic("%s: bad type %d\n", "Dictionary_GetWork", type);
  }
  // Released just now because the messages above quote it. The union is then replaced as a whole.
  DictionaryWipeFree(text);
  // The modified flag is left alone, so reading a value does not alter the file: "010" read as 8
  // is still written back as "010" from its line.
  entry->value = parsed;
  entry->type = type;
}

/* True when value (of type) differs from what entry holds. */
bool DictionaryValueDiffers(const DictionaryEntry *entry, int type, const void *value) {
  // A different type counts as a change even when the texts would look alike. Dictionary_SetWork
  // therefore types an untyped entry before it compares.
  if (entry->type != type) {
    return true;
  }
  switch (type) {
    case DICTIONARY_TYPE_UNTYPED:
    case DICTIONARY_TYPE_STRING: {
      const char *newText = value == nullptr ? nullptr : *static_cast<const char *const *>(value);
      const char *oldText = entry->value.string;
      if (newText == nullptr || oldText == nullptr) {
        // With a NULL on either side the pointers are compared, so two NULLs are equal and a NULL
        // differs from an empty string.
        return newText != oldText;
      }
      return strcmp(newText, oldText) != 0;
    }
    case DICTIONARY_TYPE_BOOL:
      return entry->value.boolean != (value != nullptr && *static_cast<const bool *>(value));
    case DICTIONARY_TYPE_INT32:
    case DICTIONARY_TYPE_TRISTATE:
      return entry->value.int32 != (value == nullptr ? 0 : *static_cast<const int32_t *>(value));
    case DICTIONARY_TYPE_DOUBLE:
      return entry->value.float64 != (value == nullptr ? 0.0 : *static_cast<const double *>(value));
    default:
      return entry->value.int64 != (value == nullptr ? 0 : *static_cast<const int64_t *>(value));
  }
}

/* ------------------------------------------------------------------------------------------ */
/* Loading */

struct DictionaryLoadState {
  Dictionary *dict;
  const char *fileName;  // NULL for a buffer
  // Raised before a line is examined, so messages count from 1. A read error adds 1 itself, as the
  // failing line has not been counted yet.
  int lineNumber = 0;
  // Any repeated name makes the load return false, although the remaining lines are still read and
  // kept.
  int duplicates = 0;
  // A byte order mark makes UTF-8 the first guess when the text names no encoding itself.
  bool sawBom = false;
  // Handed to DictionaryResolveEncoding when the text does not name its encoding.
  int32_t defaultEncoding = -1;
  std::vector<DictionaryEntry *> rawEntries;  // values not yet converted to UTF-8
  MsgList **messages;
};

bool DictionaryIsEncodingName(const char *name) {
  for (const char *encodingName : kEncodingNames) {
    if (strcasecmp(name, encodingName) == 0) {
      return true;
    }
  }
  return false;
}

// The first character that is not a blank or tab decides, so an indented "#" is still a comment.
// Empty text counts as blank.
bool DictionaryIsBlankOrComment(const std::string &line) {
  for (char c : line) {
    if (c == ' ' || c == '\t') continue;
    return c == '#';
  }
  return true;
}

/* Converts the value of entry from encoding to UTF-8; false when it is not valid in it. */
bool DictionaryConvertValue(DictionaryEntry *entry, int32_t encoding) {
  if (entry->value.string == nullptr) {
    return true;
  }
  std::string utf8;
  if (!DictionaryDecode(entry->value.string, encoding, &utf8)) {
    return false;
  }
  // The old text is released after decoding succeeded; a failure leaves the entry as it was.
  DictionaryWipeFree(entry->value.string);
  entry->value.string = Util_SafeStrdup(utf8.c_str());
  return true;
}

// Works in two passes: every raw value is checked first, and they are converted only when all are
// valid. A failure thus leaves the values and the raw list untouched, which lets
// DictionaryFinishLoad try another encoding. With report false it fails silently, for callers that
// have a second try or have already reported.
bool DictionaryConvertRawEntries(DictionaryLoadState *state, int32_t encoding, bool report) {
  for (DictionaryEntry *entry : state->rawEntries) {
    std::string utf8;
    if (entry->value.string != nullptr && !DictionaryDecode(entry->value.string, encoding, &utf8)) {
      if (report) {
        const char *encodingName = DictionaryEncodingName(encoding);
        if (state->fileName != nullptr) {
          MsgList_Append(state->messages,
                         MSG_MAGIC
                         "(msg.dictionary.badEncodedInputNoLine)File \"%s\": Value "
                         "\"%s\" for variable \"%s\" is not valid in encoding \"%s\".\n",
                         state->fileName, entry->value.string, entry->name.c_str(), encodingName);
        } else {
          MsgList_Append(state->messages,
                         MSG_MAGIC
                         "(msg.dictionary.badEncodedInputNoFile)Value \"%s\" for "
                         "variable \"%s\" is not valid in encoding \"%s\".\n",
                         entry->value.string, entry->name.c_str(), encodingName);
        }
      }
      return false;
    }
  }
  for (DictionaryEntry *entry : state->rawEntries) {
    // The result can be ignored, because the pass above decoded the same text successfully.
    DictionaryConvertValue(entry, encoding);
  }
  // Values are now UTF-8; leaving them listed would get them decoded a second time.
  state->rawEntries.clear();
  return true;
}

bool DictionarySetLoadEncoding(DictionaryLoadState *state, const char *value) {
  Dictionary *dict = state->dict;
  int32_t encoding = DictionaryEncodingFromName(value);
  // The answer for a name that is not supported.
  if (encoding == -2) {
    if (state->fileName == nullptr) {
      MsgList_Append(state->messages,
                     MSG_MAGIC
                     "(msg.dictionary.unknownEncodingNoFile)Character encoding \"%s\" "
                     "is not supported.\n",
                     value);
    } else {
      MsgList_Append(state->messages,
                     MSG_MAGIC
                     "(msg.dictionary.unknownEncoding)File \"%s\" (line %d) specifies a "
                     "character encoding (%s) that is not supported.\n",
                     state->fileName, state->lineNumber, value);
    }
    return false;
  }
  // Also met when merging into a dictionary that has an encoding. The same one again is accepted,
  // a different one fails the load, because the recorded lines are kept in the encoding already
  // set.
  if (dict->encoding != DICTIONARY_ENCODING_UNKNOWN) {
    if (dict->encoding == encoding) {
      return true;
    }
    const char *current = DictionaryEncodingName(dict->encoding);
    if (state->fileName == nullptr) {
      MsgList_Append(state->messages,
                     MSG_MAGIC
                     "(msg.dictionary.hasEncodingNoFile)The dictionary already has "
                     "encoding \"%s\".\n",
                     current);
    } else {
      MsgList_Append(state->messages,
                     MSG_MAGIC
                     "(msg.dictionary.hasEncoding)File \"%s\" (line %d) already has "
                     "encoding \"%s\".\n",
                     state->fileName, state->lineNumber, current);
    }
    return false;
  }
  // Later lines are decoded as they are read. Values that came before the encoding line were
  // stored raw and are converted here.
  dict->encoding = encoding;
  return DictionaryConvertRawEntries(state, encoding, true);
}

// OK continues with the next line. Both other results end the load unsuccessfully; QUIT stands for
// too many repeated names.
enum DictionaryLineResult { DICTIONARY_LINE_OK, DICTIONARY_LINE_FAILED, DICTIONARY_LINE_QUIT };

DictionaryLineResult DictionaryParseReadLine(DictionaryLoadState *state, char *line, char *name,
                                             char *value) {
  Dictionary *dict = state->dict;
  state->lineNumber++;
  if (name == nullptr) {
    std::string text = line == nullptr ? "" : line;
    // Recorded before the syntax check, so that a faulty line is kept too.
    DictionaryLine *record = new DictionaryLine{text, nullptr};
    DictionaryAppendLine(dict, record);
    if (DictionaryIsBlankOrComment(text)) {
      return DICTIONARY_LINE_OK;
    }
    Log("%s: syntax error with line, \"%s\".\n", "DictionaryParseReadLine", text.c_str());
    if (state->fileName == nullptr) {
      MsgList_Append(state->messages, MSG_MAGIC
                     "(msg.dictionary.read.syntaxErrorNoFile)Syntax "
                     "error.\n");
    } else {
      MsgList_Append(state->messages,
                     MSG_MAGIC
                     "(msg.dictionary.read.syntaxError)File \"%s\" line %d: Syntax "
                     "error.\n",
                     state->fileName, state->lineNumber);
    }
    return DICTIONARY_LINE_FAILED;
  }
  // Tested before the general check for a leading dot, because ".encoding" is itself such a name.
  if (DictionaryIsEncodingName(name)) {
    return DictionarySetLoadEncoding(state, value) ? DICTIONARY_LINE_OK : DICTIONARY_LINE_FAILED;
  }
  // Other dotted names are logged and dropped: they get neither an entry nor a line record, so
  // they are not written back.
  if (name[0] == '.') {
    Log("%s: \"%s\" line %d: unrecognized metavariable \"%s\"\n", "DictionaryParseReadLine",
        state->fileName == nullptr ? "" : state->fileName, state->lineNumber, name);
    return DICTIONARY_LINE_OK;
  }
  // The first definition wins. This also holds when merging, where a name the dictionary already
  // has is reported as repeated.
  if (dict->names.count(DictionaryKey(name)) != 0) {
    if (state->fileName == nullptr) {
      MsgList_Append(state->messages,
                     MSG_MAGIC
                     "(msg.dictionary.alreadyDefinedNoFile)Variable \"%s\" is already "
                     "defined.\n",
                     name);
    } else {
      MsgList_Append(state->messages,
                     MSG_MAGIC
                     "(msg.dictionary.alreadyDefined)File \"%s\" line %d: Variable "
                     "\"%s\" is already defined.\n",
                     state->fileName, state->lineNumber, name);
    }
    // Recorded without an entry, so the repeated line survives a rewrite as plain text but can no
    // longer be looked up.
    DictionaryAppendLine(dict, new DictionaryLine{line, nullptr});
    if (++state->duplicates > kMaxDuplicates) {
      Log("%s: \"%s\" line %d: too many duplicate entries in dictionary, quitting.\n",
          "DictionaryReadLines", state->fileName == nullptr ? "" : state->fileName,
          state->lineNumber);
      return DICTIONARY_LINE_QUIT;
    }
    return DICTIONARY_LINE_OK;
  }
  if (dict->encoding != DICTIONARY_ENCODING_UNKNOWN) {
    std::string utf8;
    // Decoded before the entry is created, so a bad value leaves no half-made entry behind.
    if (!DictionaryDecode(value, dict->encoding, &utf8)) {
      const char *encodingName = DictionaryEncodingName(dict->encoding);
      if (state->fileName == nullptr) {
        MsgList_Append(state->messages,
                       MSG_MAGIC
                       "(msg.dictionary.badEncodedInputNoFile)Value \"%s\" for variable "
                       "\"%s\" is not valid in encoding \"%s\".\n",
                       value, name, encodingName);
      } else {
        MsgList_Append(state->messages,
                       MSG_MAGIC
                       "(msg.dictionary.badEncodedInput)File \"%s\" line %d: Value "
                       "\"%s\" for variable \"%s\" is not valid in encoding \"%s\".\n",
                       state->fileName, state->lineNumber, value, name, encodingName);
      }
      return DICTIONARY_LINE_FAILED;
    }
    DictionaryEntry *entry = DictionaryNewEntry(dict, name);
    entry->value.string = Util_SafeStrdup(utf8.c_str());
    // The line keeps the text in the file's encoding while the entry holds UTF-8. The two agree
    // until the encoding of the dictionary changes, which DictionarySerialize handles by marking
    // string entries modified.
    entry->line = new DictionaryLine{line, entry};
    DictionaryAppendLine(dict, entry->line);
    return DICTIONARY_LINE_OK;
  }
  DictionaryEntry *entry = DictionaryNewEntry(dict, name);
  entry->value.string = Util_SafeStrdup(value);
  entry->line = new DictionaryLine{line, entry};
  DictionaryAppendLine(dict, entry->line);
  // The encoding is not known yet. The value stays as read until an encoding line or the end of
  // the load converts it.
  state->rawEntries.push_back(entry);
  return DICTIONARY_LINE_OK;
}

/* The end of a load: values that no encoding line named are decoded with the default. */
bool DictionaryFinishLoad(DictionaryLoadState *state, bool ok) {
  Dictionary *dict = state->dict;
  if (!ok) {
    // Keep what was read, decoded when it can be.
    int32_t encoding = dict->encoding != DICTIONARY_ENCODING_UNKNOWN
                           ? dict->encoding
                           : DictionaryResolveEncoding(state->defaultEncoding);
    // Silent, since the reason for the failure has been reported already. If the values do not
    // decode, they stay as they were read.
    DictionaryConvertRawEntries(state, encoding, false);
    state->rawEntries.clear();
    return false;
  }
  if (dict->encoding == DICTIONARY_ENCODING_UNKNOWN) {
    int32_t fallback = DictionaryResolveEncoding(state->defaultEncoding);
    // After a byte order mark, UTF-8 is tried before a different default. If a value is not valid
    // UTF-8, the raw list is still complete and the default gets its turn.
    if (state->sawBom && fallback != kUtf8 && DictionaryConvertRawEntries(state, kUtf8, false)) {
      dict->encoding = kUtf8;
    } else if (DictionaryConvertRawEntries(state, fallback, false)) {
      dict->encoding = fallback;
    } else {
      if (state->fileName != nullptr) {
        MsgList_Append(state->messages,
                       MSG_MAGIC
                       "(msg.dictionary.badDefaultEncoding)An error occurred while "
                       "decoding file \"%s\" using the default character encoding.\n",
                       state->fileName);
      } else {
        MsgList_Append(state->messages, MSG_MAGIC
                       "(msg.dictionary.badDefaultEncodingNoFile)Failed to decode the "
                       "dictionary in the default character encoding.\n");
      }
      state->rawEntries.clear();
      return false;
    }
  } else if (!DictionaryConvertRawEntries(state, dict->encoding, true)) {
    state->rawEntries.clear();
    return false;
  }
  // Repeated names fail the load at this late point, after the values have been converted, so the
  // dictionary is usable even though the result is false.
  return state->duplicates == 0;
}

bool DictionaryReadLines(DictionaryLoadState *state, FILE *stream) {
  state->sawBom = DictLL_SkipBOM(stream);
  bool ok = true;
  for (;;) {
    char *line;
    char *name;
    char *value;
    // Returns 1 at the end of the stream and 0 on a read error; anything else delivers a line,
    // with name NULL when it is not a name and value pair.
    int status = DictLL_ReadLine(stream, &line, &name, &value);
    if (status == 1) {
      break;
    }
    if (status == 0) {
      MsgList_Append(state->messages,
                     MSG_MAGIC "(msg.dictionary.read.readError)File \"%s\" line %d: %s.\n",
                     state->fileName, state->lineNumber + 1, Err_ErrnoToString(errno));
      ok = false;
      break;
    }
    DictionaryLineResult result = DictionaryParseReadLine(state, line, name, value);
    // The three strings belong to this loop, and the parser has copied what it keeps. The value is
    // wiped as well, as it may be a secret.
    free(line);
    free(name);
    DictionaryWipeFree(value);
    if (result == DICTIONARY_LINE_QUIT) {
      state->duplicates = 0;  // reported already; the load fails below
      ok = false;
      break;
    }
    if (result == DICTIONARY_LINE_FAILED) {
      ok = false;
      break;
    }
  }
  return DictionaryFinishLoad(state, ok);
}

/* Empties the dictionary when the load replaces it, and sets up the state the load reads into
 * (fileName NULL for a buffer). */
DictionaryLoadState DictionaryStartLoad(Dictionary *dict, bool replace, const char *fileName,
                                        int32_t defaultEncoding, MsgList **messages) {
  // The callers that read files come here once the file is open, so a file that cannot be opened
  // leaves the old contents in place. A merge keeps the entries and the encoding.
  if (replace) {
    // Keys stay with the dictionary; Dictionary_Clear is what drops them.
    Dictionary_ClearEntries(dict);
    dict->encoding = DICTIONARY_ENCODING_UNKNOWN;
  }
  DictionaryLoadState state;
  state.dict = dict;
  state.fileName = fileName;
  state.defaultEncoding = defaultEncoding;
  state.messages = messages;
  return state;
}

/* ------------------------------------------------------------------------------------------ */
/* Writing */

class DictionarySerializer {
 public:
  // Made anew for each attempt, so the record of what has been written starts empty when a write
  // is repeated in another encoding.
  DictionarySerializer(Dictionary *dict, int32_t encoding) : dict_(dict), encoding_(encoding) {}

  /* False when a value cannot be represented in the encoding. */
  bool Run(bool encrypt, std::string *clear, std::string *secret) {
    written_.clear();
    // Leading "#" lines, such as a "#!" line, go out before the encoding line and stay readable
    // even in an encrypted file. The loop stops at the first other line, and the body loop below
    // continues from the same iterator.
    auto line = dict_->lines.begin();
    for (; line != dict_->lines.end() && (*line)->entry == nullptr &&
           (*line)->text.compare(0, 1, "#") == 0;
         ++line) {
      Add(clear, nullptr, (*line)->text.c_str());
    }
    // Written afresh each time, as loading does not record encoding lines. A file that used
    // "config.encoding" therefore comes back with ".encoding".
    Add(clear, ".encoding", DictionaryEncodingName(encoding_));
    // With encrypt false the whole dictionary is written readable, even while a key safe is held.
    bool locked = encrypt && dict_->keySafe != nullptr;
    for (DictionaryEntry *entry : dict_->entries) {
      // A header with a line of its own keeps its place in the body. When the body is encrypted it
      // has to be pulled out here, or it would end up in the secret part.
      if (entry->header && !entry->defaulted && (entry->line == nullptr || locked)) {
        if (!AddEntry(clear, entry)) return false;
      }
    }
    if (locked) {
      // Plain entries are written here although they may have lines; the written set then keeps
      // the body loop from repeating them in the secret part.
      for (DictionaryEntry *entry : dict_->entries) {
        if (entry->plain && !entry->defaulted && written_.count(entry) == 0) {
          if (!AddEntry(clear, entry)) return false;
        }
      }
    }
    // When locked, the remaining comments and blank lines go into the encrypted part along with
    // the entries.
    std::string *body = locked ? secret : clear;
    for (; line != dict_->lines.end(); ++line) {
      DictionaryEntry *entry = (*line)->entry;
      if (entry == nullptr) {
        Add(body, nullptr, (*line)->text.c_str());
      } else if (written_.count(entry) != 0) {
        continue;
      } else if (!entry->modified || entry->defaulted) {
        // The line text is already in the file's encoding, so it goes out without passing through
        // DictionaryEncode.
        Add(body, nullptr, (*line)->text.c_str());
        written_.insert(entry);
      } else if (!AddEntry(body, entry)) {
        return false;
      }
    }
    // Entries without a line, made by a set or a definition, follow in creation order. Defaults
    // stored by a get are skipped.
    for (DictionaryEntry *entry : dict_->entries) {
      if (entry->line == nullptr && !entry->defaulted && written_.count(entry) == 0) {
        if (!AddEntry(body, entry)) return false;
      }
    }
    return true;
  }

  // Meaningful after Run returned false; it names the entry whose value did not fit the encoding.
  const DictionaryEntry *failedEntry() const { return failed_; }

 private:
  // With a NULL name, value is a complete line to be passed on; otherwise the two form a name and
  // value line.
  void Add(std::string *out, const char *name, const char *value) {
    GrowBuf buffer;
    GrowBuf_Init(&buffer);
    if (!DictLL_MarshalLine(&buffer, name, value)) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
    }
    out->append(reinterpret_cast<const char *>(buffer.data), buffer.length);
    GrowBuf_Destroy(&buffer);
  }

  bool AddEntry(std::string *out, DictionaryEntry *entry) {
    written_.insert(entry);
    std::string text;
    if (!DictionaryWrittenText(entry, &text)) {
      // A NULL string is written as an empty value.
      text.clear();
    }
    std::string encoded;
    if (!DictionaryEncode(text, encoding_, &encoded)) {
      // Kept so that DictionarySerialize can name the variable in its message.
      failed_ = entry;
      return false;
    }
    Add(out, entry->name.c_str(), encoded.c_str());
    DictionaryWipe(&encoded);
    DictionaryWipe(&text);
    return true;
  }

  Dictionary *dict_;
  int32_t encoding_;
  std::unordered_set<const DictionaryEntry *> written_;
  const DictionaryEntry *failed_ = nullptr;
};

// Renders the dictionary into out. It may change the dictionary on the way: an unknown encoding is
// settled, and an encoding that cannot hold a value is replaced by UTF-8.
bool DictionarySerialize(Dictionary *dict, bool encrypt, std::string *out) {
  if (dict->encoding == DICTIONARY_ENCODING_UNKNOWN) {
    dict->encoding = DictionaryResolveEncoding(-1);
  }
  std::string secret;
  // Each round starts from empty output, because text produced before a failure is in the encoding
  // being given up.
  for (;;) {
    DictionarySerializer serializer(dict, dict->encoding);
    out->clear();
    DictionaryWipe(&secret);
    if (serializer.Run(encrypt, out, &secret)) {
      break;
    }
    const DictionaryEntry *failed = serializer.failedEntry();
    const char *oldName = DictionaryEncodingName(dict->encoding);
    DictionaryLogMessage(MSG_MAGIC
                         "(msg.dictionary.badEncodedOutput)Value \"%s\" for variable "
                         "\"%s\" is not valid in the \"%s\" encoding.\n",
                         failed->value.string == nullptr ? "" : failed->value.string,
                         failed->name.c_str(), oldName);
    Log("%s: upgrading encoding from %s to %s\n", "Dictionary_WriteToBuffer", oldName,
        DictionaryEncodingName(kUtf8));
    dict->encoding = kUtf8;
    // The recorded lines are still in the old encoding. Marking string entries modified makes the
    // serializer render them again from their UTF-8 values instead of copying those lines.
    for (DictionaryEntry *entry : dict->entries) {
      if (DictionaryHasStringValue(entry)) {
        entry->modified = true;
      }
    }
  }
  if (encrypt && dict->keySafe != nullptr) {
    std::string keySafeText;
    std::string encryptedData;
    secret += '\n';
    bool encrypted =
        DictionaryEncryptData(dict->keySafe, dict->keyRing, secret, &keySafeText, &encryptedData);
    // The readable text is wiped as soon as it has been encrypted, before the outcome is looked
    // at.
    DictionaryWipe(&secret);
    if (!encrypted) {
      // Drops the readable part as well, so that the caller does not get half a file.
      DictionaryWipe(out);
      return false;
    }
    GrowBuf buffer;
    GrowBuf_Init(&buffer);
    // The key safe line comes first, then the data. Nothing is appended unless both lines could be
    // built.
    bool marshalled = DictLL_MarshalLine(&buffer, kKeySafeName, keySafeText.c_str()) &&
                      DictLL_MarshalLine(&buffer, kEncryptedDataName, encryptedData.c_str());
    if (marshalled) {
      out->append(reinterpret_cast<const char *>(buffer.data), buffer.length);
    }
    GrowBuf_Destroy(&buffer);
    return marshalled;
  }
  return true;
}

// Takes the error as a parameter because Dictionary_WriteToFile may have replaced errno by a value
// that fits the open result better.
void DictionaryReportOpenFailure(MsgList **messages, const char *pathName, int error) {
  if (error == EPERM || error == EACCES || error == EROFS) {
    MsgList_Append(messages,
                   MSG_MAGIC
                   "(msg.dictionary.permissions)Access to \"%s\" failed due to file "
                   "system permissions issues\n",
                   pathName);
  } else if (error == ENAMETOOLONG) {
    MsgList_Append(messages, MSG_MAGIC "(msg.dictionary.nameTooLong)%s", Err_ErrnoToString(error));
  } else {
    MsgList_Append(messages,
                   MSG_MAGIC "(msg.dictionary.open)Cannot open configuration file \"%s\": %s.\n",
                   pathName, Err_ErrnoToString(error));
  }
}

/* Writes text into file from its start, cut to its length, flushed and (when sync) synced. A
 * failure of any step fails the write. */
bool DictionaryWriteToDescriptor(FileIODescriptor *file, const std::string &text,
                                 const char *shownName, MsgList **messages, bool sync) {
  FILE *stream = FileIO_OpenStream(file);
  if (stream == nullptr) {
    MsgList_Append(messages,
                   MSG_MAGIC
                   "(msg.dictionary.writefile.descToStream)An error occurred while "
                   "converting the descriptor of file \"%s\" while it is open: %s.\n",
                   shownName, Err_ErrnoToString(errno));
    return false;
  }
  // The steps below run in order and stop at the first failure, whose message is kept here. The
  // flush must precede the truncation, as the text has to reach the file before it is cut. Without
  // the cut, writing 10 bytes over 30 would leave 20 old bytes at the end.
  const char *failure = nullptr;
  if (fseek(stream, 0, SEEK_SET) != 0) {
    failure = MSG_MAGIC
        "(msg.dictionary.writefile.seek)An error occurred while seeking within "
        "configuration file \"%s\":%s.\n";
  } else if (fwrite(text.data(), 1, text.size(), stream) != text.size()) {
    failure = MSG_MAGIC
        "(msg.dictionary.writefile.write)An error occurred while writing "
        "configuration file \"%s\": %s.\n";
  } else if (fflush(stream) != 0) {
    failure = MSG_MAGIC
        "(msg.dictionary.writefile.flush)An error occurred while flushing "
        "configuration file \"%s\": %s.\n";
  } else if (ftruncate(fileno(stream), static_cast<off_t>(text.size())) != 0) {
    failure = MSG_MAGIC
        "(msg.dictionary.writefile.truncate)An error occurred while truncating "
        "configuration file \"%s\":%s.\n";
  } else if (sync && fsync(fileno(stream)) != 0) {
    failure = MSG_MAGIC
        "(msg.dictionary.writefile.sync)An error occurred while syncing "
        "configuration file \"%s\": %s.\n";
  }
  // Saved before fclose, which may change errno.
  int error = errno;
  // Closing can still report a write error, so it is checked too, but it does not replace an
  // earlier failure.
  if (fclose(stream) != 0 && failure == nullptr) {
    error = errno;
    failure = MSG_MAGIC
        "(msg.dictionary.writefile.flush)An error occurred while flushing "
        "configuration file \"%s\": %s.\n";
  }
  if (failure != nullptr) {
    MsgList_Append(messages, failure, shownName, Err_ErrnoToString(error));
    return false;
  }
  return true;
}

}  // namespace

/* ------------------------------------------------------------------------------------------ */

#define DICTIONARY_FORMAT_NAME(name, nameFormat)             \
  char name[kNameSize];                                      \
  do {                                                       \
    va_list arguments;                                       \
    va_start(arguments, nameFormat);                         \
    Str_Vsnprintf(name, sizeof name, nameFormat, arguments); \
    va_end(arguments);                                       \
  } while (0)

Dictionary *Dictionary_Create(void) {
  return new Dictionary;
}

// Entries go first, and each takes its line along; the second loop then meets lines that have no
// entry. In the opposite order the entries would be left with pointers to deleted lines. Keys and
// encoding are untouched.
void Dictionary_ClearEntries(Dictionary *dict) {
  while (!dict->entries.empty()) {
    DictionaryRemoveEntry(dict, dict->entries.front());
  }
  while (!dict->lines.empty()) {
    DictionaryRemoveLine(dict, dict->lines.front());
  }
}

// Drops the keys as well, so a later write is no longer encrypted. The encoding is kept until a
// replacing load resets it.
void Dictionary_Clear(Dictionary *dict) {
  Dictionary_ClearEntries(dict);
  DictionaryFreeKeys(dict->keySafe, dict->keyRing);
  dict->keySafe = nullptr;
  dict->keyRing = nullptr;
}

void Dictionary_Free(Dictionary *dict) {
  if (dict != nullptr) {
    Dictionary_Clear(dict);
    delete dict;
  }
}

// The path "-" reads standard input, which is not checked for being a directory and is left open
// afterwards. With replace false the new lines are added to the existing ones.
bool Dictionary_LoadWork(Dictionary *dict, const char *pathName, bool replace,
                         int32_t defaultEncoding, MsgList **messages) {
  bool isStdin = strcmp(pathName, "-") == 0;
  const char *shownName = isStdin ? "<stdin>" : pathName;
  FILE *stream = stdin;
  if (!isStdin) {
    stream = Posix_Fopen(pathName, "r");
    if (stream == nullptr) {
      MsgList_Append(messages,
                     MSG_MAGIC "(msg.dictionary.load.openFailed)Cannot open file \"%s\": %s.\n",
                     shownName, Err_ErrnoToString(errno));
      return false;
    }
    struct stat status;
    if (fstat(fileno(stream), &status) != 0) {
      MsgList_Append(messages,
                     MSG_MAGIC
                     "(msg.dictionary.load.statFailed)Unable to get information about "
                     "file \"%s\": %s.\n",
                     shownName, Err_ErrnoToString(errno));
      fclose(stream);
      return false;
    }
    // Opening a directory for reading can succeed and fail later at the first read, so it is
    // refused here with its own message.
    if (S_ISDIR(status.st_mode)) {
      MsgList_Append(messages,
                     MSG_MAGIC "(msg.dictionary.load.isDirectory)\"%s\" is a directory.\n",
                     shownName);
      fclose(stream);
      return false;
    }
  }
  // The dictionary is emptied from here on; the failures above left it unchanged.
  DictionaryLoadState state =
      DictionaryStartLoad(dict, replace, shownName, defaultEncoding, messages);
  bool ok = DictionaryReadLines(&state, stream);
  if (!isStdin) {
    fclose(stream);
  }
  return ok;
}

bool Dictionary_LoadWithEncoding(Dictionary *dict, const char *pathName, int32_t defaultEncoding) {
  MsgList *messages = nullptr;
  bool ok = Dictionary_LoadWork(dict, pathName, true, defaultEncoding, &messages);
  DictionaryPostList(messages);
  return ok;
}

bool Dictionary_Load(Dictionary *dict, const char *pathName) {
  return Dictionary_LoadWithEncoding(dict, pathName, -1);
}

// Entries already present win. A name found in both counts as repeated, so the result is false
// although the other lines were merged.
bool Dictionary_LoadMerge(Dictionary *dict, const char *pathName) {
  MsgList *messages = nullptr;
  bool ok = Dictionary_LoadWork(dict, pathName, false, -1, &messages);
  DictionaryPostList(messages);
  return ok;
}

bool Dictionary_LoadFromOpenFileWork(Dictionary *dict, FileIODescriptor *file, bool replace,
                                     int32_t defaultEncoding, MsgList **messages) {
  const char *shownName = FileIO_GetFileName(file) == nullptr ? "" : FileIO_GetFileName(file);
  // Reading starts at the beginning, wherever the descriptor was left by earlier use.
  if (FileIO_Seek(file, 0, FILEIO_SEEK_BEGIN) == -1) {
    MsgList_Append(messages,
                   MSG_MAGIC "(msg.dictionary.loadFile.seekFailed)Cannot seek file \"%s\": %s.\n",
                   shownName, Err_ErrnoToString(errno));
    return false;
  }
  FILE *stream = FileIO_OpenStream(file);
  if (stream == nullptr) {
    MsgList_Append(messages,
                   MSG_MAGIC "(msg.dictionary.load.openFailed)Cannot open file \"%s\": %s.\n",
                   shownName, Err_ErrnoToString(errno));
    return false;
  }
  DictionaryLoadState state =
      DictionaryStartLoad(dict, replace, shownName, defaultEncoding, messages);
  bool ok = DictionaryReadLines(&state, stream);
  fclose(stream);
  // Reading moved the file position, so it is set back to the start for the next user of the file.
  // A failure here fails the load even though the entries were read.
  if (FileIO_Seek(file, 0, FILEIO_SEEK_BEGIN) == -1) {
    MsgList_Append(messages,
                   MSG_MAGIC "(msg.dictionary.loadFile.seekFailed)Cannot seek file \"%s\": %s.\n",
                   shownName, Err_ErrnoToString(errno));
    ok = false;
  }
  return ok;
}

bool Dictionary_LoadFromOpenFileWithEncoding(Dictionary *dict, FileIODescriptor *file,
                                             int32_t defaultEncoding) {
  MsgList *messages = nullptr;
  bool ok = Dictionary_LoadFromOpenFileWork(dict, file, true, defaultEncoding, &messages);
  DictionaryPostList(messages);
  return ok;
}

bool Dictionary_LoadFromOpenFile(Dictionary *dict, FileIODescriptor *file) {
  return Dictionary_LoadFromOpenFileWithEncoding(dict, file, -1);
}

// Repeated names are treated as in Dictionary_LoadMerge: the old entry stays and the result is
// false.
bool Dictionary_LoadMergeFromOpenFile(Dictionary *dict, FileIODescriptor *file) {
  MsgList *messages = nullptr;
  bool ok = Dictionary_LoadFromOpenFileWork(dict, file, false, -1, &messages);
  DictionaryPostList(messages);
  return ok;
}

bool Dictionary_LoadFromBufferWork(Dictionary *dict, const char *text, bool append,
                                   int32_t defaultEncoding, MsgList **messages) {
  // A NULL file name selects the messages that mention neither file nor line. Unless append is
  // set, the old entries are removed first.
  DictionaryLoadState state =
      DictionaryStartLoad(dict, !append, nullptr, defaultEncoding, messages);
  // NULL text is an empty buffer. With append false it still clears the dictionary.
  size_t remaining = text == nullptr ? 0 : strlen(text);
  const char *position = text;
  if (remaining >= 3 && memcmp(position, "\xEF\xBB\xBF", 3) == 0) {
    state.sawBom = true;
    position += 3;
    remaining -= 3;
  }
  bool ok = true;
  while (remaining > 0) {
    const char *newline = static_cast<const char *>(memchr(position, '\n', remaining));
    size_t lineLength = newline == nullptr ? remaining : static_cast<size_t>(newline - position);
    // Counts the newline, which lineLength does not. For "a=1\r\nb" lineLength is 4 and drops to 3
    // without the carriage return, while consumed is 5 and leads to "b".
    size_t consumed = newline == nullptr ? remaining : lineLength + 1;
    // As from a stream: every carriage return that ends the line goes, with or without a newline.
    while (lineLength > 0 && position[lineLength - 1] == '\r') {
      lineLength--;
    }
    char *line;
    char *name;
    char *value;
    // An empty line is made up here without calling the parser, and is recorded as a blank line.
    if (lineLength == 0) {
      line = Util_SafeStrdup("");
      name = nullptr;
      value = nullptr;
    } else {
      DictLL_ParseLine(position, lineLength, &line, &name, &value);
    }
    position += consumed;
    remaining -= consumed;
    DictionaryLineResult result = DictionaryParseReadLine(&state, line, name, value);
    free(line);
    free(name);
    DictionaryWipeFree(value);
    if (result != DICTIONARY_LINE_OK) {
      if (result == DICTIONARY_LINE_QUIT) state.duplicates = 0;
      ok = false;
      break;
    }
  }
  return DictionaryFinishLoad(&state, ok);
}

bool Dictionary_LoadFromBufferWithEncoding(Dictionary *dict, const char *text, bool append,
                                           int32_t defaultEncoding) {
  MsgList *messages = nullptr;
  bool ok = Dictionary_LoadFromBufferWork(dict, text, append, defaultEncoding, &messages);
  DictionaryPostList(messages);
  return ok;
}

bool Dictionary_LoadFromBuffer(Dictionary *dict, const char *text, bool append) {
  return Dictionary_LoadFromBufferWithEncoding(dict, text, append, -1);
}

// On success the caller owns the text. On failure it is NULL, and length, which may be NULL, is
// set to 0.
bool Dictionary_WriteToBuffer(Dictionary *dict, bool encrypt, char **text, size_t *length) {
  std::string out;
  if (!DictionarySerialize(dict, encrypt, &out)) {
    *text = nullptr;
    if (length != nullptr) *length = 0;
    return false;
  }
  *text = static_cast<char *>(Util_SafeMalloc(out.size() + 1));
  memcpy(*text, out.data(), out.size());
  (*text)[out.size()] = '\0';
  if (length != nullptr) {
    *length = out.size();
  }
  DictionaryWipe(&out);
  return true;
}

bool Dictionary_WriteToFile(Dictionary *dict, const char *pathName) {
  MsgList *messages = nullptr;
  // A symbolic link stays in place: the file it names is replaced.
  char *resolved = realpath(pathName, nullptr);
  // realpath fails for a file that does not exist yet, and then the path is used as given.
  std::string target = resolved == nullptr ? pathName : resolved;
  free(resolved);
  struct stat old;
  bool existed = stat(target.c_str(), &old) == 0;
  // An existing file passes on its permission bits, and a new one asks for 0754.
  int mode = existed ? static_cast<int>(old.st_mode & 07777) : 0754;

  FileIODescriptor file;
  FileIO_Init(&file);
  FileIOResult result =
      FileIO_Create(&file, target.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_CREATE, mode);
  if (!FileIO_IsSuccess(result)) {
    // Read at once, before another call can change it. For the two results below a matching error
    // number is used instead, so that the right message is chosen.
    int error = errno;
    if (result == FILEIO_NO_PERMISSION) {
      error = EACCES;
    } else if (result == FILEIO_FILE_NAME_TOO_LONG) {
      error = ENAMETOOLONG;
    }
    DictionaryReportOpenFailure(&messages, pathName, error);
    DictionaryPostList(messages);
    return false;
  }
  // The file this call created, told apart from whatever a finished rename put at the path.
  struct stat created;
  // Remembers the identity of the file just when this call created it. A file that existed before
  // must not be removed by the cleanup below.
  bool createdKnown = !existed && fstat(file.fd, &created) == 0;
  bool ok = Dictionary_WriteFileWork(dict, &file, &messages);
  if (FileIO_Close(&file)) {
    MsgList_Append(&messages,
                   MSG_MAGIC
                   "(msg.dictionary.close)An error occurred while closing "
                   "configuration file \"%s\": %s.\n",
                   pathName, Err_ErrnoToString(errno));
    ok = false;
  }
  if (!ok && createdKnown) {
    // Do not leave the empty file the open created; once the rename is done (only the sync of
    // the directory failed) the path holds the new content, which is the only copy.
    struct stat now;
    if (lstat(target.c_str(), &now) == 0 && now.st_dev == created.st_dev &&
        now.st_ino == created.st_ino && now.st_size == 0) {
      unlink(target.c_str());
    }
  }
  DictionaryPostList(messages);
  return ok;
}

bool Dictionary_Write(Dictionary *dict, const char *pathName) {
  return Dictionary_WriteToFile(dict, pathName);
}

static bool DictionaryWriteFile(Dictionary *dict, FileIODescriptor *file, MsgList **messages,
                                bool syncDirectory) {
  std::string text;
  // Everything is rendered before a file is touched, so an encoding or encryption failure leaves
  // the old file alone. Encryption is asked for here but takes effect only when a key safe is
  // held.
  if (!DictionarySerialize(dict, true, &text)) {
    MsgList_Append(messages, MSG_MAGIC
                   "(msg.dictionary.writefile.export)An error occurred "
                   "while exporting a dictionary to a buffer.\n");
    return false;
  }
  const char *shownName = FileIO_GetFileName(file) == nullptr ? "" : FileIO_GetFileName(file);
  // The new text goes into a temporary file that replaces the old one only once it is safely on
  // disk; without one the write fails rather than overwrite the file in place. (The replace
  // without the directory sync syncs the file itself: once is enough.)
  FileIODescriptor temporary;
  FileIO_Init(&temporary);
  // The temporary file is made for the given one and needs its name; a descriptor without a name
  // is treated as an error.
  FileIOResult result =
      FileIO_GetFileName(file) == nullptr ? FILEIO_ERROR : FileIO_AtomicTempFile(file, &temporary);
  bool ok = FileIO_IsSuccess(result);
  if (!ok) {
    MsgList_Append(messages,
                   MSG_MAGIC
                   "(msg.dictionary.writefile.write)An error occurred while writing "
                   "configuration file \"%s\": %s.\n",
                   shownName, FileIO_ErrorText(result));
  } else if (!DictionaryWriteToDescriptor(&temporary, text, shownName, messages, syncDirectory)) {
    // The unfinished temporary file is removed, and the old file has not been touched yet.
    FileIO_CloseAndUnlink(&temporary);
    ok = false;
  } else if (!(syncDirectory ? FileIO_AtomicUpdate(&temporary, file)
                             : FileIO_AtomicReplace(&temporary, file))) {
    MsgList_Append(messages,
                   MSG_MAGIC
                   "(msg.dictionary.writefile.write)An error occurred while writing "
                   "configuration file \"%s\": %s.\n",
                   shownName, Err_ErrnoToString(errno));
    ok = false;
  }
  DictionaryWipe(&text);
  return ok;
}

bool Dictionary_WriteFileWork(Dictionary *dict, FileIODescriptor *file, MsgList **messages) {
  return DictionaryWriteFile(dict, file, messages, true);
}

bool Dictionary_WriteToOpenFile(Dictionary *dict, FileIODescriptor *file, MsgList **messages) {
  return Dictionary_WriteFileWork(dict, file, messages);
}

// Takes the same route through a temporary file as Dictionary_WriteToOpenFile, but asks for the
// replace that does not sync the directory.
bool Dictionary_ReplaceOpenFile(Dictionary *dict, FileIODescriptor *file, MsgList **messages) {
  return DictionaryWriteFile(dict, file, messages, false);
}

// Returns the address of the value inside the entry, not a copy. It stays the dictionary's
// property: a later set, or a get of another type, changes what it points to, and removing the
// entry ends it. A missing name gets an entry holding the default.
void *Dictionary_GetWork(Dictionary *dict, const void *defaultValue, int type, const char *name,
                         MsgList **messages) {
  // The argument combines the type with flags; the flags go to the lookup and the bare type to
  // everything that handles the value.
  int plainType = type & DICTIONARY_TYPE_MASK;
  DictionaryEntry *entry = DictionaryFind(dict, name, type);
  if (entry == nullptr) {
    if (dict->names.count(DictionaryKey(name)) != 0) {
      // A plain entry hidden by the key safe: the caller sees the default.
      return const_cast<void *>(defaultValue);
    }
    entry = DictionaryNewEntry(dict, name);
    // The stored default answers later gets too: after a first get with default 5, a get of the
    // same type with default 7 still returns 5.
    DictionaryStoreValue(entry, plainType, defaultValue);
    entry->defaulted = true;
    entry->plain = (type & DICTIONARY_FLAG_PLAIN) != 0;
    entry->header = (type & DICTIONARY_FLAG_HEADER) != 0;
  } else {
    // Strings and untyped text share their storage, so reading a string as untyped needs no
    // conversion.
    if (entry->type != plainType && entry->type != DICTIONARY_TYPE_UNTYPED &&
        !(DictionaryHasStringValue(entry) && plainType == DICTIONARY_TYPE_UNTYPED)) {
      // A get of another type than the stored one: the caller would read the value as its own
      // type (a number as a string pointer), so the entry is retyped from its text.
      std::string text;
      // The text is produced while the old type is still set. An int32 of 8 read as a string
      // becomes "8", and a true bool becomes "TRUE".
      bool hasText = DictionaryWrittenText(entry, &text);
      DictionaryFreeValue(entry);
      entry->type = DICTIONARY_TYPE_UNTYPED;
      entry->value.string = hasText ? Util_SafeStrdup(text.c_str()) : nullptr;
    }
    if (entry->type == DICTIONARY_TYPE_UNTYPED && plainType != DICTIONARY_TYPE_UNTYPED) {
      DictionaryTypeEntry(entry, plainType, defaultValue, messages);
    }
  }
  return &entry->value;
}

void *Dictionary_Get(Dictionary *dict, const void *defaultValue, int type, const char *name) {
  MsgList *messages = nullptr;
  void *value = Dictionary_GetWork(dict, defaultValue, type, name, &messages);
  DictionaryPostList(messages);
  return value;
}

void Dictionary_SetWork(Dictionary *dict, const void *value, int type, const char *name) {
  int plainType = type & DICTIONARY_TYPE_MASK;
  bool header = (type & DICTIONARY_FLAG_HEADER) != 0;
  // The plain flag is added to the lookup so that a hidden entry is found and updated, instead of
  // a second one being created under the same name.
  DictionaryEntry *entry = DictionaryFind(dict, name, type | DICTIONARY_FLAG_PLAIN);
  if (entry == nullptr) {
    entry = DictionaryNewEntry(dict, name);
    DictionaryStoreValue(entry, plainType, value);
    entry->modified = !header;
  } else {
    // Typing the old text first lets equal values be recognized: setting 16 on a line that reads
    // "0x10" is no change, and the line keeps its spelling. Messages about a bad old value are
    // dropped, as it is about to be replaced.
    if (entry->type == DICTIONARY_TYPE_UNTYPED && plainType != DICTIONARY_TYPE_UNTYPED) {
      MsgList *ignored = nullptr;
      DictionaryTypeEntry(entry, plainType, nullptr, &ignored);
      MsgList_Free(ignored);
    }
    if (DictionaryValueDiffers(entry, plainType, value)) {
      DictionaryFreeValue(entry);
      DictionaryStoreValue(entry, plainType, value);
      if (!header) {
        entry->modified = true;
      } else if (entry->line != nullptr) {
        // Unmodified entries are written as their line was read: without the line the new
        // value goes out with the header entries instead of being lost.
        DictionaryRemoveLine(dict, entry->line);
        entry->line = nullptr;
      }
    }
    // Setting a value equal to a stored default still makes the entry a real one. It has no line,
    // so the serializer will now write it.
    entry->defaulted = false;
  }
  // Sets can add the plain and header marks but do not take them away.
  if ((type & DICTIONARY_FLAG_PLAIN) != 0) {
    entry->plain = true;
  }
  if (header) {
    entry->header = true;
  }
}

void Dictionary_Set(Dictionary *dict, const void *value, int type, const char *name) {
  Dictionary_SetWork(dict, value, type, name);
}

namespace {

char *DictionaryGetString(Dictionary *dict, const char *defaultValue, int type, const char *name) {
  // The type stored here is a char pointer, so the address of one is passed. The result may be the
  // address of the parameter itself, when a plain entry is hidden, and must be read before this
  // function returns.
  char **value = static_cast<char **>(Dictionary_Get(dict, &defaultValue, type, name));
  // A copy, so the caller's string does not depend on later changes to the entry.
  return Util_SafeStrdup(*value);
}

// T must be the C++ type of the union member that type selects, because the returned address is
// read as a T. The value is copied out, since it may be the address of the parameter.
template <typename T>
T DictionaryGetTyped(Dictionary *dict, T defaultValue, int type, const char *name) {
  return *static_cast<T *>(Dictionary_Get(dict, &defaultValue, type, name));
}

}  // namespace

// Returns a copy the caller has to free. As with the other formatted gets, a missing name leaves a
// defaulted entry behind.
char *Dictionary_GetStringFmt(Dictionary *dict, const char *defaultValue, const char *nameFormat,
                              ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  return DictionaryGetString(dict, defaultValue, DICTIONARY_TYPE_STRING, name);
}

// The plain flag finds the entry even when a key safe is held, and marks an entry created by this
// call as plain.
char *Dictionary_GetPlainStringFmt(Dictionary *dict, const char *defaultValue,
                                   const char *nameFormat, ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  return DictionaryGetString(dict, defaultValue, DICTIONARY_TYPE_STRING | DICTIONARY_FLAG_PLAIN,
                             name);
}

bool Dictionary_GetBoolFmt(Dictionary *dict, bool defaultValue, const char *nameFormat, ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  return DictionaryGetTyped(dict, defaultValue, DICTIONARY_TYPE_BOOL, name);
}

bool Dictionary_GetPlainBoolFmt(Dictionary *dict, bool defaultValue, const char *nameFormat, ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  return DictionaryGetTyped(dict, defaultValue, DICTIONARY_TYPE_BOOL | DICTIONARY_FLAG_PLAIN, name);
}

int32_t Dictionary_GetInt32Fmt(Dictionary *dict, int32_t defaultValue, const char *nameFormat,
                               ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  return DictionaryGetTyped(dict, defaultValue, DICTIONARY_TYPE_INT32, name);
}

int32_t Dictionary_GetPlainInt32Fmt(Dictionary *dict, int32_t defaultValue, const char *nameFormat,
                                    ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  return DictionaryGetTyped(dict, defaultValue, DICTIONARY_TYPE_INT32 | DICTIONARY_FLAG_PLAIN,
                            name);
}

// Text that is not a number gives the default and posts a message, as Dictionary_Get does for the
// other parsed types.
double Dictionary_GetDoubleFmt(Dictionary *dict, double defaultValue, const char *nameFormat, ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  return DictionaryGetTyped(dict, defaultValue, DICTIONARY_TYPE_DOUBLE, name);
}

int64_t Dictionary_GetInt64Fmt(Dictionary *dict, int64_t defaultValue, const char *nameFormat,
                               ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  return DictionaryGetTyped(dict, defaultValue, DICTIONARY_TYPE_INT64, name);
}

int64_t Dictionary_GetPlainInt64Fmt(Dictionary *dict, int64_t defaultValue, const char *nameFormat,
                                    ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  return DictionaryGetTyped(dict, defaultValue, DICTIONARY_TYPE_INT64 | DICTIONARY_FLAG_PLAIN,
                            name);
}

char *Dictionary_GetEnumFmt(Dictionary *dict, const char *defaultValue, const char *const *choices,
                            const char *nameFormat, ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  char *value = DictionaryGetString(dict, defaultValue, DICTIONARY_TYPE_STRING, name);
  // An empty value takes the default without a message, unlike a value missing from the choices.
  if (value == nullptr || value[0] == '\0') {
    free(value);
    return Util_SafeStrdup(defaultValue);
  }
  for (const char *const *choice = choices; *choice != nullptr; choice++) {
    if (strcasecmp(value, *choice) == 0) {
      free(value);
      // Returns the spelling from the choices, not the one in the file: "AUTO" matched against
      // "auto" gives "auto".
      return Util_SafeStrdup(*choice);
    }
  }
  if (defaultValue != nullptr) {
    Msg_Append(MSG_MAGIC
               "(msg.dictionary.notEnum)Value \"%s\" for variable \"%s\" is not a valid "
               "value. Using value \"%s\".\n",
               value, name, defaultValue);
  } else {
    Msg_Append(MSG_MAGIC
               "(msg.dictionary.notEnumAndNoDefault)Value \"%s\" for variable \"%s\" is "
               "not a valid value.\n",
               value, name);
  }
  // Freed after the messages, which quote it. The default is returned as it is and need not be
  // among the choices.
  free(value);
  return Util_SafeStrdup(defaultValue);
}

// Passes the address of the pointer, as DictionaryStoreValue expects for strings. The text is
// copied into the entry.
void Dictionary_SetStringFmt(Dictionary *dict, const char *value, const char *nameFormat, ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  Dictionary_Set(dict, &value, DICTIONARY_TYPE_STRING, name);
}

// Marks the entry plain from now on, so its value stays readable in a file whose body is
// encrypted.
void Dictionary_SetPlainStringFmt(Dictionary *dict, const char *value, const char *nameFormat,
                                  ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  Dictionary_Set(dict, &value, DICTIONARY_TYPE_STRING | DICTIONARY_FLAG_PLAIN, name);
}

// The entry goes back to untyped text, and the next typed get parses it anew.
void Dictionary_SetUntypedFmt(Dictionary *dict, const char *value, const char *nameFormat, ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  Dictionary_Set(dict, &value, DICTIONARY_TYPE_UNTYPED, name);
}

void Dictionary_SetBoolFmt(Dictionary *dict, bool value, const char *nameFormat, ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  Dictionary_Set(dict, &value, DICTIONARY_TYPE_BOOL, name);
}

void Dictionary_SetPlainBoolFmt(Dictionary *dict, bool value, const char *nameFormat, ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  Dictionary_Set(dict, &value, DICTIONARY_TYPE_BOOL | DICTIONARY_FLAG_PLAIN, name);
}

void Dictionary_SetInt32Fmt(Dictionary *dict, int32_t value, const char *nameFormat, ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  Dictionary_Set(dict, &value, DICTIONARY_TYPE_INT32, name);
}

void Dictionary_SetPlainInt32Fmt(Dictionary *dict, int32_t value, const char *nameFormat, ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  Dictionary_Set(dict, &value, DICTIONARY_TYPE_INT32 | DICTIONARY_FLAG_PLAIN, name);
}

void Dictionary_SetDoubleFmt(Dictionary *dict, double value, const char *nameFormat, ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  Dictionary_Set(dict, &value, DICTIONARY_TYPE_DOUBLE, name);
}

void Dictionary_SetInt64Fmt(Dictionary *dict, int64_t value, const char *nameFormat, ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  Dictionary_Set(dict, &value, DICTIONARY_TYPE_INT64, name);
}

void Dictionary_SetPlainInt64Fmt(Dictionary *dict, int64_t value, const char *nameFormat, ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  Dictionary_Set(dict, &value, DICTIONARY_TYPE_INT64 | DICTIONARY_FLAG_PLAIN, name);
}

// A default stored by an earlier get counts as defined here, whereas Dictionary_NotSet treats it
// as unset. Plain entries hidden by a key safe count as missing in both.
bool Dictionary_IsDefined(Dictionary *dict, const char *name) {
  return DictionaryFind(dict, name, 0) != nullptr;
}

bool Dictionary_NotSet(Dictionary *dict, const char *name) {
  DictionaryEntry *entry = DictionaryFind(dict, name, 0);
  return entry == nullptr || entry->defaulted;
}

// Looks up with the plain flag, so hidden entries can be removed as well. A missing name is
// ignored.
void Dictionary_Unset(Dictionary *dict, const char *name) {
  DictionaryEntry *entry = DictionaryFind(dict, name, DICTIONARY_FLAG_PLAIN);
  if (entry != nullptr) {
    DictionaryRemoveEntry(dict, entry);
  }
}

void Dictionary_UnsetFmt(Dictionary *dict, const char *nameFormat, ...) {
  DICTIONARY_FORMAT_NAME(name, nameFormat);
  Dictionary_Unset(dict, name);
}

void Dictionary_UnsetPrefix(Dictionary *dict, const char *prefix) {
  size_t length = strlen(prefix);
  // Collected first, because removing an entry erases it from the list being walked. The prefix is
  // compared without regard to case and need not end at a dot: "usb" also matches "usb2.present".
  std::vector<DictionaryEntry *> doomed;
  for (DictionaryEntry *entry : dict->entries) {
    if (strncasecmp(entry->name.c_str(), prefix, length) == 0) {
      doomed.push_back(entry);
    }
  }
  for (DictionaryEntry *entry : doomed) {
    DictionaryRemoveEntry(dict, entry);
  }
}

// Makes the next write render the value instead of copying the recorded line, and turns a stored
// default into a real entry. Names that do not exist are ignored.
void Dictionary_Touch(Dictionary *dict, const char *name) {
  DictionaryEntry *entry = DictionaryFind(dict, name, DICTIONARY_FLAG_PLAIN);
  if (entry != nullptr) {
    entry->modified = true;
    entry->defaulted = false;
  }
}

// Looks at the entries present now; a removed entry or an added comment line is not seen here.
bool Dictionary_IsModified(Dictionary *dict) {
  for (const DictionaryEntry *entry : dict->entries) {
    if (entry->modified) {
      return true;
    }
  }
  return false;
}

// Packs the entries into one block. Each is the name and a NUL, then a byte 1 for a missing value,
// or a byte 0 followed by the text and a NUL. A variable "a" with value "1" takes 5 bytes: 'a', 0,
// 0, '1', 0.
void *Dictionary_ExportEntries(Dictionary *dict, bool all, size_t *size) {
  std::string packed;
  for (DictionaryEntry *entry : dict->entries) {
    // Without all, stored defaults and unchanged entries are left out.
    if (!all && (!entry->modified || entry->defaulted)) {
      continue;
    }
    packed.append(entry->name);
    packed += '\0';
    const char *text = DictionaryShownText(entry);
    if (text == nullptr) {
      packed += '\1';
    } else {
      packed += '\0';
      packed.append(text);
      packed += '\0';
    }
  }
  *size = packed.size();
  // The additional byte keeps the request above zero for an empty export and is not part of the
  // reported size.
  void *buffer = Util_SafeMalloc(packed.size() + 1);
  memcpy(buffer, packed.data(), packed.size());
  return buffer;
}

void Dictionary_EnsureLeadingLines(Dictionary *dict, const char *const *lines) {
  size_t count = 0;
  bool same = true;
  auto position = dict->lines.begin();
  // Runs through the whole array even after a mismatch, because count is needed for the insertion
  // below. A line that belongs to an entry does not count as a match.
  for (const char *const *line = lines; *line != nullptr; line++, count++) {
    if (position == dict->lines.end() || (*position)->entry != nullptr ||
        (*position)->text != *line) {
      same = false;
    } else {
      ++position;
    }
  }
  if (same) {
    return;
  }
  // Goes backwards because each line is put at the very front: for A and B, B goes in first and
  // then A, giving A, B. Lines already present are kept behind them.
  for (size_t i = count; i > 0; i--) {
    DictionaryPrependLine(dict, new DictionaryLine{lines[i - 1], nullptr});
  }
}

// The text belongs to the entry and, for numbers and bools, is replaced by the next call for the
// same name. Unlike a get, this creates no entry.
const char *Dictionary_GetAsString(Dictionary *dict, const char *name) {
  DictionaryEntry *entry = DictionaryFind(dict, name, 0);
  return entry == nullptr ? nullptr : DictionaryShownText(entry);
}

int Dictionary_Iterate(Dictionary *dict,
                       void (*callback)(const char *name, const char *value, int index, void *data),
                       void *data, bool all) {
  int index = 0;
  // Walks a copy of the list, so a callback may cause entries to be added, as a get does. It must
  // not remove entries that are still to come, because the copy holds bare pointers to them.
  std::vector<DictionaryEntry *> snapshot(dict->entries.begin(), dict->entries.end());
  for (DictionaryEntry *entry : snapshot) {
    if (entry->defaulted && !all) {
      continue;
    }
    if (callback != nullptr) {
      callback(entry->name.c_str(), DictionaryShownText(entry), index, data);
    }
    // Counts the entries that passed the filter, so with a NULL callback the function simply
    // returns their number.
    index++;
  }
  return index;
}

bool Dictionary_Define(Dictionary *dict, const char *text, bool noOverride, bool modified) {
  const char *equals = strchr(text, '=');
  // Splits at the first equals sign: "a=b=c" defines "a" as "b=c". Without one the whole text is
  // the name and the value is empty.
  std::string name = equals == nullptr ? std::string(text) : std::string(text, equals - text);
  const char *value = equals == nullptr ? "" : equals + 1;
  // Names are written as they are: only one the line format reads back as this name may enter,
  // so that no definition can add lines of its own to a file. Names with a leading "." are the
  // file's own directives.
  if (name.empty() || name[0] == '.' || name.find_first_of(" \t#\n\r") != std::string::npos) {
    Msg_Append(MSG_MAGIC "(msg.dictionary.read.syntaxErrorNoFile)Syntax error.\n");
    return false;
  }
  // Entries hold UTF-8, and so must what a definition brings.
  std::string decoded;
  // Checks the whole definition, name included. The decoded copy is not used; the decoding serves
  // as a test.
  if (!DictionaryDecode(text, kUtf8, &decoded)) {
    Msg_Append(MSG_MAGIC
               "(msg.dictionary.badEncodedInputNoFile)Value \"%s\" for variable \"%s\" is not "
               "valid in encoding \"%s\".\n",
               value, name.c_str(), DictionaryEncodingName(kUtf8));
    return false;
  }
  DictionaryEntry *entry = DictionaryFind(dict, name.c_str(), DICTIONARY_FLAG_PLAIN);
  if (entry == nullptr) {
    entry = DictionaryNewEntry(dict, name.c_str());
    entry->value.string = Util_SafeStrdup(value);
    // The caller's choice counts for new entries only. Having no line, the entry is written in
    // either case; the flag matters to Dictionary_IsModified and Dictionary_ExportEntries.
    entry->modified = modified;
    return true;
  }
  if (noOverride) {
    Msg_Append(MSG_MAGIC
               "(msg.dictionary.alreadyDefined.string)Variable \"%s\" is already "
               "defined.\n",
               name.c_str());
    return false;
  }
  // Released before the type is reset, since the type tells whether there is a string to free.
  DictionaryFreeValue(entry);
  entry->type = DICTIONARY_TYPE_UNTYPED;
  entry->value.string = Util_SafeStrdup(value);
  // Forces the new value to be rendered in place of the recorded line, which still holds the old
  // text.
  entry->modified = true;
  entry->defaulted = false;
  return true;
}

bool Dictionary_DefineNew(Dictionary *dict, const char *text) {
  return Dictionary_Define(dict, text, true, false);
}

bool Dictionary_DefineOverride(Dictionary *dict, const char *text) {
  return Dictionary_Define(dict, text, false, true);
}

// Includes the entries that hold just a default, so the number can grow through gets.
int Dictionary_NumEntries(Dictionary *dict) {
  return static_cast<int>(dict->entries.size());
}

int32_t Dictionary_GetEncoding(Dictionary *dict) {
  return dict->encoding;
}

// The key safe remains the dictionary's and is released by Dictionary_Clear, Dictionary_Rekey or a
// change of keys. NULL when none is held.
KeySafe *Dictionary_GetKeySafe(Dictionary *dict) {
  return dict->keySafe;
}

// Changes the setting alone. Lines already read keep their bytes, and no entry is marked for
// rewriting.
void Dictionary_SetEncodingRaw(Dictionary *dict, int32_t encoding) {
  dict->encoding = encoding;
}

char *Dictionary_DeriveFileName(Dictionary *dict, const char *referencePath, const char *key,
                                const char *suffix) {
  char name[kNameSize];
  if (suffix != nullptr) {
    // Key "disk0" with suffix "fileName" looks up "disk0.fileName".
    Str_Snprintf(name, sizeof name, "%s.%s", key, suffix);
  } else {
    Str_Snprintf(name, sizeof name, "%s", key);
  }
  DictionaryEntry *entry = DictionaryFind(dict, name, 0);
  // An entry already read as a number or bool is refused, and so are stored defaults and empty
  // texts. Untyped text is accepted.
  if (entry == nullptr || entry->defaulted || !DictionaryHasStringValue(entry) ||
      entry->value.string == nullptr || entry->value.string[0] == '\0') {
    return nullptr;
  }
  char *derived = Util_DeriveFileName(referencePath, entry->value.string, nullptr);
  if (derived == nullptr) {
    Log("%s: couldn't get filename\n", "Dictionary_DeriveFileName");
  }
  return derived;
}

void Dictionary_Dump(Dictionary *dict) {
  // Holding either key is enough to withhold the names below from the log.
  bool secretsHeld = dict->keySafe != nullptr || dict->keyRing != nullptr;
  for (DictionaryEntry *entry : dict->entries) {
    if (entry->defaulted) {
      continue;
    }
    const char *name = entry->name.c_str();
    size_t length = entry->name.size();
    if (secretsHeld &&
        (strcasecmp(name, "dataFileKey") == 0 || strcasecmp(name, "ancestorDataFileKeys") == 0 ||
         strcasecmp(name, "annotation") == 0 ||
         (length >= 5 && strcasecmp(name + length - 4, ".key") == 0))) {
      Log("DICT %25s = <not printed>\n", name);
      continue;
    }
    switch (entry->type) {
      case DICTIONARY_TYPE_UNTYPED:
      case DICTIONARY_TYPE_STRING:
        Log("DICT %25s = %s\n", name, entry->value.string == nullptr ? "" : entry->value.string);
        break;
      case DICTIONARY_TYPE_BOOL:
        Log("DICT %25s = %s\n", name, entry->value.boolean ? "TRUE" : "FALSE");
        break;
      case DICTIONARY_TYPE_INT32:
      case DICTIONARY_TYPE_TRISTATE:
        // Tristates are logged as their number, so the default state shows as a negative value.
        Log("DICT %25s = %i\n", name, entry->value.int32);
        break;
      case DICTIONARY_TYPE_DOUBLE:
        Log("DICT %25s = %g\n", name, entry->value.float64);
        break;
      default:
        Log("DICT %25s = %lld\n", name, static_cast<long long>(entry->value.int64));
        break;
    }
  }
}

bool Dictionary_MakeExecutable(const char *pathName) {
  struct stat status;
  if (stat(pathName, &status) != 0) {
    Warning("%s: cannot stat configuration file %s: %s\n", "Dictionary_MakeExecutable", pathName,
            strerror(errno));
    return false;
  }
  mode_t mode = status.st_mode & 07777;
  // Gives execute permission to whoever may read: the read bits 0444 shifted by two are the
  // execute bits 0111. Mode 0644 becomes 0755, and 0640 becomes 0750.
  mode |= (mode & 0444) >> 2;
  if (chmod(pathName, mode) != 0) {
    Warning("%s: cannot change mode of file %s: %s\n", "Dictionary_MakeExecutable", pathName,
            strerror(errno));
    return false;
  }
  return true;
}

bool Dictionary_AddSharpBang(Dictionary *dict, const char *text) {
  // An existing "#!" line is kept and reported as false.
  if (!dict->lines.empty() && dict->lines.front()->text.compare(0, 2, "#!") == 0) {
    return false;
  }
  // At the front of the list it belongs to the leading "#" lines, which the serializer writes
  // before the encoding line and outside the encrypted part.
  DictionaryPrependLine(dict, new DictionaryLine{std::string("#!") + text, nullptr});
  return true;
}

// True in both states: unlocked, when a key safe is held, and locked, when the two encryption
// entries are present.
bool Dictionary_IsEncrypted(Dictionary *dict) {
  return dict->keySafe != nullptr || (Dictionary_IsDefined(dict, kEncryptedDataName) &&
                                      Dictionary_IsDefined(dict, kKeySafeName));
}

bool Dictionary_Unlock(Dictionary *dict, KeyLocatorCache *cache, KeySafeUserRing *userRing) {
  DictionaryEntry *keySafeEntry = DictionaryFind(dict, kKeySafeName, DICTIONARY_FLAG_PLAIN);
  // A dictionary that is already unlocked or was not encrypted needs nothing, which counts as
  // success.
  if (dict->keySafe != nullptr || keySafeEntry == nullptr) {
    return true;
  }
  if (cache == nullptr && userRing == nullptr) {
    return false;
  }
  DictionaryEntry *dataEntry = DictionaryFind(dict, kEncryptedDataName, DICTIONARY_FLAG_PLAIN);
  std::string secretLines;
  KeySafe *keySafe = nullptr;
  KeySafeUserRing *keyRing = nullptr;
  // The texts passed in belong to the two entries, so the entries can be removed only after this
  // call.
  if (!DictionaryUnlockData(DictionaryShownText(keySafeEntry),
                            dataEntry == nullptr ? nullptr : DictionaryShownText(dataEntry), cache,
                            userRing, &keySafe, &keyRing, &secretLines)) {
    return false;
  }
  dict->keySafe = keySafe;
  dict->keyRing = keyRing;
  DictionaryRemoveEntry(dict, keySafeEntry);
  if (dataEntry == nullptr) {
    return true;
  }
  DictionaryRemoveEntry(dict, dataEntry);
  // Entries present so far came from the readable part of the file. They are marked before the
  // secret lines are loaded, so that the decrypted entries stay unmarked and go back into the
  // encrypted part on the next write.
  for (DictionaryEntry *entry : dict->entries) {
    if (!entry->header) {
      entry->plain = true;
    }
  }
  MsgList *messages = nullptr;
  // Appended so that the readable entries stay. A name found in both parts counts as repeated and
  // makes the unlock fail.
  bool ok =
      Dictionary_LoadFromBufferWork(dict, secretLines.c_str(), true, dict->encoding, &messages);
  DictionaryWipe(&secretLines);
  DictionaryPostList(messages);
  if (!ok) {
    DictionaryFreeKeys(dict->keySafe, dict->keyRing);
    dict->keySafe = nullptr;
    dict->keyRing = nullptr;
  }
  return ok;
}

// Unlocking is tried only after a load that returned true, so a file with repeated names is not
// unlocked here.
bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *pathName, KeyLocatorCache *cache,
                              KeySafeUserRing *userRing) {
  return Dictionary_Load(dict, pathName) && Dictionary_Unlock(dict, cache, userRing);
}

bool Dictionary_LoadOpenFileAndUnlock(Dictionary *dict, FileIODescriptor *file,
                                      KeyLocatorCache *cache, KeySafeUserRing *userRing) {
  return Dictionary_LoadFromOpenFile(dict, file) && Dictionary_Unlock(dict, cache, userRing);
}

bool Dictionary_Rekey(Dictionary *dict, KeySafeUserRing *userRing) {
  // The entry is still there only while the dictionary is locked. Both encryption entries are
  // dropped, and with them the contents that were not decrypted.
  if (DictionaryFind(dict, kKeySafeName, DICTIONARY_FLAG_PLAIN) != nullptr) {
    Log("%s: called on a locked, encrypted dictionary.", "Dictionary_Rekey");
    Dictionary_Unset(dict, kKeySafeName);
    Dictionary_Unset(dict, kEncryptedDataName);
  }
  DictionaryFreeKeys(dict->keySafe, dict->keyRing);
  dict->keySafe = nullptr;
  dict->keyRing = nullptr;
  // No ring means no encryption from now on: the entries stay and the next write is readable.
  if (userRing == nullptr) {
    return true;
  }
  return DictionaryCreateKeys(userRing, &dict->keySafe, &dict->keyRing);
}

// Works on copies, so the caller keeps its own keys. They are made before the old ones are freed:
// a failed copy leaves the dictionary as it was, and the dictionary's own key safe may be passed
// in.
bool Dictionary_SetEncryptionKeys(Dictionary *dict, KeySafe *keySafe, KeySafeUserRing *userRing) {
  KeySafe *keySafeCopy = nullptr;
  KeySafeUserRing *keyRingCopy = nullptr;
  if (!DictionaryCopyKeys(keySafe, userRing, &keySafeCopy, &keyRingCopy)) {
    return false;
  }
  DictionaryFreeKeys(dict->keySafe, dict->keyRing);
  dict->keySafe = keySafeCopy;
  dict->keyRing = keyRingCopy;
  return true;
}
