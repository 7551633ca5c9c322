/*
 * The grammar of a normal text descriptor: comments, extent lines and key lines, read one line at
 * a time from a line source, and the choice of the text's encoding.
 */
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "descriptorHooks.h"
#include "descriptorInt.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "strutil.h"
#include "unicodeBase.h"
#include "util.h"

namespace {

/* Header keys that may stand only once. */
struct ParseState {
  // Duplicates are caught with flags of their own where the record's field cannot tell whether a
  // line was seen: a CID of 0, for one, is a valid value. Keys without a flag here use the record
  // itself, such as a parent hint or key safe that is no longer null.
  bool sawCID = false;
  bool sawParentCID = false;
  bool sawCreateType = false;
  bool sawKeyID = false;
  // Points at a string literal, so nothing frees it. It stays null when a line fails without a
  // reason, and the parse loop then logs a general text.
  const char *message = nullptr; /* why the failing line failed */
  /* The data base's entries in the order read, stored together once all are read. */
  std::vector<std::pair<std::string, std::string>> ddb;
};

// Only space and tab count as blank. CR and LF do not get this far, since the line sources cut
// them off.
bool IsBlank(char character) {
  return character == ' ' || character == '\t';
}

// Works on a view: nothing is copied, and the result points into the caller's characters, which
// must outlive it. A text of blanks only gives an empty view.
std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  return text;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

/* The word at the start of text (after blanks), up to a blank, a tab or the end; text moves
 * behind it. */
std::string_view TakeWord(std::string_view *text) {
  // With "  RW 63" the result is "RW" and text becomes " 63". When nothing but blanks is left,
  // both the word and the remaining text are empty, which callers see as a missing word.
  std::string_view rest = TrimLeft(*text);
  size_t end = 0;
  while (end < rest.size() && !IsBlank(rest[end])) {
    end++;
  }
  *text = rest.substr(end);
  return rest.substr(0, end);
}

// Accepts digits only, so a sign, a blank or an empty text fails. *value is written only on
// success.
bool ParseDecimalUint64(std::string_view text, uint64_t *value) {
  if (text.empty()) {
    return false;
  }
  uint64_t number = 0;
  for (char character : text) {
    if (character < '0' || character > '9') {
      return false;
    }
    uint64_t digit = static_cast<uint64_t>(character - '0');
    // Tests before multiplying, so number never wraps. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly UINT64_MAX and passes, while for a 6 the bound drops to
    // 1844674407370955160 and the text is refused.
    if (number > (UINT64_MAX - digit) / 10) {
      return false;
    }
    number = number * 10 + digit;
  }
  *value = number;
  return true;
}

// Takes one optional sign, then leaves the digits to ParseDecimalUint64; a lone "-" or a second
// sign therefore fails there.
bool ParseDecimalInt32(std::string_view text, int32_t *value) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  // The negative range reaches one further than the positive: "-2147483648" passes and
  // "2147483648" does not. The negation below is done in 64 bits because that magnitude does not
  // fit an int32_t.
  if (!ParseDecimalUint64(text, &magnitude) || magnitude > (negative ? 0x80000000u : 0x7FFFFFFFu)) {
    return false;
  }
  *value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                    : static_cast<int32_t>(magnitude);
  return true;
}

/* One to eight hexadecimal digits, with an optional "0x". */
bool ParseHex32(std::string_view text, uint32_t *value) {
  // The size test leaves a bare "0x" in place, and it then fails on the 'x', which is no digit.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  // The limit applies after the prefix is gone, so "0x1234abcd" is fine. Eight digits of four bits
  // fill the 32 bits exactly, and the shift below cannot push a digit out.
  if (text.empty() || text.size() > 8) {
    return false;
  }
  uint32_t number = 0;
  for (char character : text) {
    uint32_t digit;
    if (character >= '0' && character <= '9') {
      digit = static_cast<uint32_t>(character - '0');
    } else if (character >= 'a' && character <= 'f') {
      digit = static_cast<uint32_t>(character - 'a' + 10);
    } else if (character >= 'A' && character <= 'F') {
      digit = static_cast<uint32_t>(character - 'A' + 10);
    } else {
      return false;
    }
    number = number << 4 | digit;
  }
  *value = number;
  return true;
}

// Key names compare without regard to case, so "cid" and "CID" are the same key, also when looking
// for duplicates.
bool KeyIs(const std::string &key, const char *name) {
  return strcasecmp(key.c_str(), name) == 0;
}

// Leaves the reason in the state for DescriptorParseNormal to log and returns only the code. The
// message must be a string that outlives the parse, since just the pointer is kept.
DivuVovError LineError(ParseState *state, uint32_t code, const char *message) {
  state->message = message;
  return DivuVov_MakeError(code, 0, 0);
}

/* An extent line is an access word, a decimal size and an accepted type word; anything else is
 * read as a key line. */
bool ParseExtentLine(Descriptor *descriptor, std::string_view line) {
  // The record is changed only after all three words are accepted, so a false result leaves it as
  // it was and the same line can go on to ParseKeyLine.
  std::string_view rest = line;
  std::string accessWord(TakeWord(&rest));
  uint32_t access = 0;
  // A line such as "version=1" ends here: its first word is the whole line and nothing follows it.
  if (!DescriptorAccessFromWord(accessWord.c_str(), &access) || TrimLeft(rest).empty()) {
    return false;
  }
  uint64_t size = 0;
  if (!ParseDecimalUint64(TakeWord(&rest), &size)) {
    return false;
  }
  std::string typeWord(TakeWord(&rest));
  uint32_t typeId = 0;
  if (!DescriptorExtentTypeFromWord(typeWord.c_str(), &typeId)) {
    return false;
  }
  /* A pass phrase for an image extent is never put into the record: the open of that extent
   * takes it from the user's key ring, so it can never be written back into the file. */
  std::string fileText(TrimLeft(rest));
  // Whatever follows the type word is stored as it stands, quotes and any trailing offset
  // included, and still in the file's own encoding. An extent with nothing there gets a null
  // pointer, which ConvertToUtf8 accepts.
  DescriptorAddExtent(descriptor, typeId, access, size,
                      fileText.empty() ? nullptr : fileText.c_str());
  return true;
}

// Serves both "createType" and "ddb.createType". They share one flag, so a descriptor that has one
// of each is refused just like one with two of the same.
DivuVovError SetCreateType(Descriptor *descriptor, ParseState *state, const std::string &value) {
  if (state->sawCreateType) {
    return LineError(state, DIVUVOV_INVALIDDISK, "Multiple create types specified.");
  }
  state->sawCreateType = true;
  descriptor->createType = DescriptorCreateTypeFromWord(value.c_str());
  if (descriptor->createType == DESCRIPTOR_CREATE_TYPE_UNKNOWN) {
    return LineError(state, DIVUVOV_INVALIDDISK, "Invalid create type.");
  }
  return 0;
}

// The pointer itself marks that a hint was seen. Even an empty value sets it, so a second hint
// fails after an empty one too. The text stays in the file's encoding until
// DescriptorReadHandleEncoding converts it.
DivuVovError SetParentHint(Descriptor *descriptor, ParseState *state, const std::string &value) {
  if (descriptor->parentFileNameHint != nullptr) {
    return LineError(state, DIVUVOV_INVALIDDISK, "Multiple parents specified.");
  }
  descriptor->parentFileNameHint = Util_SafeStrdup(value.c_str());
  return 0;
}

DivuVovError ParseKeyLine(Descriptor *descriptor, std::string_view line, ParseState *state) {
  // The first '=' splits the line, so a value may hold further ones: a=b=c gives the key "a" and
  // the value "b=c".
  size_t equals = line.find('=');
  if (equals == std::string_view::npos) {
    return LineError(state, DIVUVOV_INVALIDDISK, "Wrong line format.");
  }
  std::string key(TrimRight(TrimLeft(line.substr(0, equals))));
  std::string_view valueText = TrimLeft(line.substr(equals + 1));
  if (!valueText.empty() && (valueText.front() == '"' || valueText.front() == '\'')) {
    // Searches from the right for the same quote character, so quotes inside the value survive and
    // text behind the last one is dropped: "a"b" x yields a"b. Position 0 means the opening quote
    // was the only one.
    size_t closing = valueText.rfind(valueText.front());
    if (closing == 0) {
      return LineError(state, DIVUVOV_INVALIDDISK, "Wrong line format.");
    }
    valueText = valueText.substr(1, closing - 1);
  }
  // Trimming comes after the quotes are taken off, so blanks just before the closing quote are
  // lost too, while blanks after the opening quote are kept.
  std::string value(TrimRight(valueText));

  if (KeyIs(key, "version")) {
    // DescriptorNew leaves the version at 0, which stands for none read so far.
    if (descriptor->version != 0) {
      return LineError(state, DIVUVOV_INVALIDDISK, "Multiple descriptor versions specified.");
    }
    int32_t version = 0;
    if (!ParseDecimalInt32(value, &version)) {
      return LineError(state, DIVUVOV_INVALIDDISK, "Invalid version string.");
    }
    // A number above 4 gets an error code of its own, so a caller can tell a newer format from a
    // damaged file.
    if (version > 4) {
      return LineError(state, DIVUVOV_UNSUPPORTEDDISKVERSION, "Descriptor version too new.");
    }
    descriptor->version = version;
  } else if (KeyIs(key, "CID")) {
    if (state->sawCID) {
      return LineError(state, DIVUVOV_INVALIDDISK, "Multiple CIDs specified.");
    }
    state->sawCID = true;
    if (!ParseHex32(value, &descriptor->CID)) {
      return LineError(state, DIVUVOV_INVALIDDISK, "CID invalid");
    }
  } else if (KeyIs(key, "parentCID")) {
    if (state->sawParentCID) {
      return LineError(state, DIVUVOV_INVALIDDISK, "Multiple parentCIDs specified.");
    }
    state->sawParentCID = true;
    if (!ParseHex32(value, &descriptor->parentCID)) {
      return LineError(state, DIVUVOV_INVALIDDISK, "parent CID invalid");
    }
  } else if (KeyIs(key, "createType")) {
    return SetCreateType(descriptor, state, value);
  } else if (KeyIs(key, "parentFileNameHint")) {
    return SetParentHint(descriptor, state, value);
  } else if (KeyIs(key, "isNativeSnapshot")) {
    // Any value other than "yes" in some letter case means false. A repeated line is not an error;
    // the last one counts.
    descriptor->isNativeSnapshot = strcasecmp(value.c_str(), "yes") == 0;
  } else if (KeyIs(key, "keyID")) {
    if (state->sawKeyID) {
      return LineError(state, DIVUVOV_INVALIDDISK, "Multiple key IDs specified.");
    }
    state->sawKeyID = true;
    if (!ParseHex32(value, &descriptor->keyID)) {
      // A malformed key ID is not fatal and reads as 0, unlike a malformed CID. A second keyID
      // line is still refused.
      descriptor->keyID = 0;
    }
  } else if (KeyIs(key, "encryptionKeys")) {
    if (descriptor->keySafe != nullptr) {
      return LineError(state, DIVUVOV_INVALIDDISK, "Multiple encryption keys specified.");
    }
    KeySafeError keySafeError = KeySafe_Import(value.c_str(), value.size(), &descriptor->keySafe);
    if (keySafeError != KEYSAFE_ERROR_SUCCESS) {
      // Cleared so that DescriptorFree does not destroy a safe whose import failed. The error
      // carries the key safe's own code beside DIVUVOV_KEYSAFE.
      descriptor->keySafe = nullptr;
      state->message = "Error parsing encryption keys.";
      return DivuVov_MakeError(DIVUVOV_KEYSAFE, static_cast<uint32_t>(keySafeError), 0);
    }
  } else if (KeyIs(key, "changeTrackPath")) {
    // The last line wins here, so the earlier copy is released first.
    free(descriptor->changeTrackPath);
    descriptor->changeTrackPath = Util_SafeStrdup(value.c_str());
  } else if (KeyIs(key, "encoding")) {
    StringEncoding encoding = UnicodeIANALookup(value.c_str());
    if (encoding == STRING_ENCODING_UNKNOWN) {
      return LineError(state, DIVUVOV_ENCODING, "Invalid encoding tag value in descriptor file.");
    }
    descriptor->encoding = encoding;
    // Once set, an encoding entry in the data base is ignored by DescriptorReadHandleEncoding, and
    // none is stored there.
    descriptor->encodingGiven = true;
  } else if (StrUtil_CaselessStartsWith(key.c_str(), "ddb.")) {
    // Cuts the four characters of "ddb.", so "ddb.adapterType" is kept under "adapterType".
    std::string ddbKey = key.substr(4);
    if (KeyIs(ddbKey, "createType")) {
      // These two header values were found in the data base. Marking the record dirty makes the
      // next DescriptorWriteNormal write the descriptor out again instead of returning early.
      descriptor->dirty = true;
      return SetCreateType(descriptor, state, value);
    }
    if (KeyIs(ddbKey, "parentFileName")) {
      descriptor->dirty = true;
      return SetParentHint(descriptor, state, value);
    }
    // Only queued here; the data base itself stays untouched until every line has parsed.
    state->ddb.emplace_back(std::move(ddbKey), value);
  } else {
    // An unknown key is logged and passed over, so it does not keep the disk from opening.
    Log(DSCPTR_PREFIX "Unrecognized ddb entry. ID='%s' Val='%s'\n", key.c_str(), value.c_str());
  }
  return 0;
}

DivuVovError ParseLine(Descriptor *descriptor, const char *lineText, ParseState *state) {
  std::string_view line(lineText);
  // Only a '#' in the first column starts a comment. Behind leading blanks it is read as an
  // ordinary line, and fails unless it has an '='.
  if (!line.empty() && line.front() == '#') {
    return 0;
  }
  if (TrimLeft(line).empty()) {
    return 0;
  }
  // Extent lines are tried first because ParseKeyLine fails on a line without '=', which is what
  // an extent line normally looks like.
  if (ParseExtentLine(descriptor, line)) {
    return 0;
  }
  return ParseKeyLine(descriptor, line, state);
}

void LogParseFailure(const Descriptor *descriptor, const char *message) {
  bool embedded = descriptor->embeddedOffset != 0 && descriptor->embeddedSize != 0;
  Log(DSCPTR_PREFIX "Failed to parse %sdescriptor file in normal mode: %s\n",
      embedded ? "embedded " : "", message);
}

/* Checks that a string read from the descriptor is text in the encoding and turns it into UTF-8. */
bool ConvertToUtf8(char **string, StringEncoding encoding) {
  // A missing string counts as valid, so callers can pass optional fields unchecked.
  if (*string == nullptr) {
    return true;
  }
  ssize_t length = static_cast<ssize_t>(strlen(*string));
  // On false the string is left as it was, and the caller can still log it. Text already in UTF-8
  // is checked but not replaced.
  if (!Unicode_IsBufferValid(*string, length, encoding)) {
    return false;
  }
  if (encoding != STRING_ENCODING_UTF8) {
    char *converted = Unicode_AllocWithLength(*string, length, encoding);
    free(*string);
    *string = converted;
  }
  return true;
}

}  // namespace

DivuVovError DescriptorReadHandleEncoding(Descriptor *descriptor) {
  // Must run after the data base is filled, and once per record: the strings are converted in
  // place while descriptor->encoding keeps naming the file's encoding, so a second run would
  // convert UTF-8 text again. The order of choice is the "encoding" line, then the data base
  // entry, then the current system encoding.
  StringEncoding encoding = descriptor->encoding;
  if (!descriptor->encodingGiven) {
    char *name = DDB_Get(descriptor->ddb, "encoding");
    if (name != nullptr) {
      encoding = UnicodeIANALookup(name);
      free(name);
      // A name that is present but unknown fails the open; the system encoding is used only when
      // there is no name at all.
      if (encoding == STRING_ENCODING_UNKNOWN) {
        Log(DSCPTR_PREFIX "%s : Invalid encoding tag in DDB.\n", descriptor->displayName);
        return DivuVov_MakeError(DIVUVOV_ENCODING, 0, 0);
      }
    } else {
      encoding = Unicode_GetCurrentEncoding();
      if (!Unicode_IsEncodingValid(encoding)) {
        Log(DSCPTR_PREFIX "%s : Current system encoding not supported.\n", descriptor->displayName);
        return DivuVov_MakeError(DIVUVOV_ENCODING, 0, 0);
      }
    }
  }
  descriptor->encoding = encoding;
  const char *encodingName = Unicode_EncodingEnumToName(encoding);

  if (!ConvertToUtf8(&descriptor->parentFileNameHint, encoding)) {
    Log(DSCPTR_PREFIX
        "Failed to read descriptor: Invalid parentFileNameHint '%s' for encoding %s.\n",
        descriptor->parentFileNameHint, encodingName);
    return DivuVov_MakeError(DIVUVOV_ENCODING, 0, 0);
  }
  if (!ConvertToUtf8(&descriptor->changeTrackPath, encoding)) {
    Log(DSCPTR_PREFIX
        "Failed to read descriptor: Invalid change track path '%s' for encoding %s.\n",
        descriptor->changeTrackPath, encodingName);
    return DivuVov_MakeError(DIVUVOV_ENCODING, 0, 0);
  }
  for (uint32_t index = 0; index < descriptor->numExtents; index++) {
    DescriptorExtent *extent = &descriptor->extents[index];
    if (!ConvertToUtf8(&extent->fileText, encoding)) {
      Log(DSCPTR_PREFIX "Failed to read descriptor: Invalid extentLine '%s' for encoding %s.\n",
          extent->fileText, encodingName);
      return DivuVov_MakeError(DIVUVOV_ENCODING, 0, 0);
    }
  }
  if (!descriptor->encodingGiven) {
    // Stores the name of the encoding actually used, so the system's choice is recorded and an
    // alias read from the data base is replaced by the library's name for it.
    DDB_Set(descriptor->ddb, "encoding", "%s", encodingName);
  }
  return 0;
}

DivuVovError DescriptorParseNormal(DescriptorLineSource source, void *sourceData,
                                   Descriptor *descriptor, uint32_t openFlags,
                                   KeySafeUserRing *userRing, DivuVovKeyList *keyList,
                                   CryptoSectorKey **dataKey) {
  // On failure the record stays partly filled. It still belongs to the caller, and DescriptorFree
  // can release it in that condition.
  ParseState state;
  char *line = nullptr;
  while (source(sourceData, &line) == DESCRIPTOR_READ_LINE) {
    DivuVovError error = ParseLine(descriptor, line, &state);
    // The source allocates each line, so it is freed before the error check and does not leak on
    // the early return.
    free(line);
    line = nullptr;
    if (DivuVov_IsFailure(error)) {
      LogParseFailure(descriptor, state.message != nullptr ? state.message
                                                           : "Possible invalid line in descriptor");
      return error;
    }
  }
  // The pointers refer to strings inside state.ddb. They stay valid because nothing is added to
  // that vector any more.
  std::vector<const char *> keys;
  std::vector<const char *> values;
  for (const auto &[key, value] : state.ddb) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  DDB_SetEach(descriptor->ddb, keys.size(), keys.data(), values.data());

  // Comes after the data base is stored, since the encoding may be named there.
  DivuVovError error = DescriptorReadHandleEncoding(descriptor);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // Beyond refusing an empty description, this guarantees that extents[0] exists for the code
  // below.
  if (descriptor->numExtents == 0) {
    LogParseFailure(descriptor, "Descriptor file contains no extents.");
    return DivuVov_MakeError(DIVUVOV_INVALIDDISK, 0, 0);
  }

  /* A monolithic sparse disk is the one sparse file that holds this descriptor. */
  if (descriptor->createType == DESCRIPTOR_CREATE_TYPE_MONOLITHIC_SPARSE ||
      descriptor->createType == DESCRIPTOR_CREATE_TYPE_STREAM_OPTIMIZED) {
    // The name in the extent line is replaced by the last component of the path being opened, so a
    // renamed file still refers to itself. For "/disks/b.vmdk" the text becomes "b.vmdk" with its
    // quotes.
    char *baseName = nullptr;
    File_GetPathName(descriptor->path, nullptr, &baseName);
    std::string quoted = std::string("\"") + (baseName != nullptr ? baseName : "") + "\"";
    free(baseName);
    free(descriptor->extents[0].fileText);
    descriptor->extents[0].fileText = Util_SafeStrdup(quoted.c_str());
  }

  if (descriptor->keySafe != nullptr) {
    // Done last, when the whole text has been accepted. Without a key safe this function leaves
    // *dataKey untouched.
    return DescriptorUnlockKeys(descriptor, openFlags, userRing, keyList, dataKey);
  }
  return 0;
}
