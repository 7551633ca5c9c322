/*
 * The two writers of descriptor text: the rewrite of an open descriptor and the first descriptor
 * of a new disk. Both keep the strings they take from the caller in the descriptor's encoding
 * when it can hold them, and move the whole text to UTF-8 when it cannot.
 */
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cryptoDict.h"
#include "descriptorHooks.h"
#include "descriptorInt.h"
#include "extentInterface.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "str.h"
#include "unicodeBase.h"

namespace {

/* RDM cylinders above this are written as the largest signed 32-bit value. */
constexpr uint64_t kRdmCylinderLimit = 0x7FFFFFF;
// A count of 134217727 is still written as it is, while 134217728 is already written as
// 2147483647.
constexpr uint64_t kRdmCylinderCap = 0x7FFFFFFF;

/* A string the writer takes from the caller, with the message that names it when it cannot be
 * written in the descriptor's encoding. */
struct WrittenString {
  // Borrowed, not copied: the string it points into must stay alive and unchanged until
  // EncodeStrings has returned.
  const char *text;
  const char *notEncodableFormat; /* "%s" text, "%s" encoding name */
};

/* Key-safe text passes through the composed text. */
void WipeString(std::string &text) {
  // explicit_bzero because the compiler may drop a plain memset on a buffer that is not read
  // again. The string keeps its length and then holds only NUL bytes.
  explicit_bzero(text.data(), text.size());
}

bool IsValidUtf8(const char *text) {
  return Unicode_IsBufferValid(text, static_cast<ssize_t>(strlen(text)), STRING_ENCODING_UTF8);
}

/* The bytes of text in encoding, when the line reader gets text back from them: the reader stops
 * at a NUL byte and ends lines at CR and LF, so bytes holding a NUL (every ASCII character in
 * UTF-16 or UTF-32) or line ends the text does not have cannot be read back, however valid in
 * their encoding. */
bool EncodeReadable(const char *text, StringEncoding encoding, std::string *bytes) {
  if (!Unicode_CanEncode(text, encoding)) {
    return false;
  }
  size_t length = 0;
  char *encoded = Unicode_ToEncodedBytesWithLength(text, encoding, -1, &length);
  if (encoded == nullptr) {
    return false;
  }
  bytes->assign(encoded, length);
  free(encoded);
  std::string_view original(text);
  // Two examples in little-endian UTF-16: "ab" becomes 61 00 62 00 and fails on the NUL, while
  // U+0A41 becomes 41 0A, which has no NUL but one LF more than the text. Counts are compared, not
  // just presence, because an extent line may rightly end in its own LF.
  if (bytes->find('\0') != std::string::npos ||
      std::count(bytes->begin(), bytes->end(), '\n') !=
          std::count(original.begin(), original.end(), '\n') ||
      std::count(bytes->begin(), bytes->end(), '\r') !=
          std::count(original.begin(), original.end(), '\r')) {
    return false;
  }
  // Decoding the bytes again catches a conversion that succeeded but replaced or dropped a
  // character. A failed decode counts as a difference.
  char *decoded =
      Unicode_AllocWithLength(bytes->data(), static_cast<ssize_t>(bytes->size()), encoding);
  bool same = decoded != nullptr && strcmp(decoded, text) == 0;
  free(decoded);
  return same;
}

/* Turns each string into the bytes written for it. When the encoding is not UTF-8 and a string it
 * cannot hold (so that it reads back) is valid UTF-8, the encoding becomes UTF-8 for every
 * string. */
DivuVovError EncodeStrings(StringEncoding *encoding, const std::vector<WrittenString> &strings,
                           bool createWriter, std::vector<std::string> *encoded) {
  bool upgraded = false;
  encoded->clear();
  // A UTF-8 descriptor skips this pass and only has its strings validated below. Results are
  // pushed in the order of strings, and both callers rely on that order when they pick them out by
  // index.
  if (*encoding != STRING_ENCODING_UTF8) {
    for (const WrittenString &string : strings) {
      std::string bytes;
      if (EncodeReadable(string.text, *encoding, &bytes)) {
        encoded->push_back(std::move(bytes));
        continue;
      }
      // A string that neither fits the encoding nor is valid UTF-8 cannot be written either way,
      // so the whole write fails here.
      if (!IsValidUtf8(string.text)) {
        Log(string.notEncodableFormat, string.text, Unicode_EncodingEnumToName(*encoding));
        return DivuVov_MakeError(DIVUVOV_ENCODING, 0, 0);
      }
      if (createWriter) {
        Log(DSCPTR_PREFIX "Upgrading disk encoding to utf-8.\n");
      } else {
        Log(DSCPTR_PREFIX "Upgrading encoding to utf-8 for string '%s'.\n", string.text);
      }
      upgraded = true;
      // One misfit is enough, since a descriptor has a single encoding. The strings encoded so far
      // are thrown away and the rest are not tried.
      break;
    }
    // Also the way out for an empty list, which leaves the encoding as it was.
    if (!upgraded) {
      return 0;
    }
    *encoding = STRING_ENCODING_UTF8;
    if (!createWriter) {
      Log(DSCPTR_PREFIX "Upgraded disk encoding to utf-8.\n");
    }
  }

  /* UTF-8 from here on: every string as it stands. */
  encoded->clear();
  // After an upgrade this starts again from the first string. If the second of three caused it,
  // the first has only been tested against the old encoding and the third not at all, so each
  // needs the UTF-8 check.
  for (const WrittenString &string : strings) {
    if (!IsValidUtf8(string.text)) {
      Log(upgraded ? DSCPTR_PREFIX "'%s' is not in internally using utf-8 encoding after upgrade.\n"
                   : DSCPTR_PREFIX "'%s' is not in internally used utf-8 encoding.\n",
          string.text);
      return DivuVov_MakeError(DIVUVOV_ENCODING, 0, 0);
    }
    encoded->emplace_back(string.text);
  }
  return 0;
}

bool HasLineBreak(const char *text) {
  return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

/* A line break inside a written string would end its line early and let the rest be read as
 * lines of their own. */
DivuVovError RefuseLineBreak(const char *what, const char *text) {
  // Null passes, so callers can hand over optional strings without testing them first.
  if (!HasLineBreak(text)) {
    return 0;
  }
  Log(DSCPTR_PREFIX "Failed to write descriptor: %s '%s' holds a line break.\n", what, text);
  return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
}

// Covers the parent hint, the change track path, the extents' file texts and the DDB keys and
// values. The success test in both loop conditions stops at the first refused string, so its error
// is the one returned.
DivuVovError CheckLineBreaks(const Descriptor *descriptor) {
  DivuVovError error = RefuseLineBreak("parentFileNameHint", descriptor->parentFileNameHint);
  if (DivuVov_IsSuccess(error)) {
    error = RefuseLineBreak("change track path", descriptor->changeTrackPath);
  }
  for (uint32_t index = 0; DivuVov_IsSuccess(error) && index < descriptor->numExtents; index++) {
    error = RefuseLineBreak("extentLine", descriptor->extents[index].fileText);
  }
  for (DDBEntry *entry = *descriptor->ddb; DivuVov_IsSuccess(error) && entry != nullptr;
       entry = entry->next) {
    error = RefuseLineBreak("ddb key", entry->key);
    if (DivuVov_IsSuccess(error)) {
      error = RefuseLineBreak("ddb value", entry->value);
    }
  }
  return error;
}

/* The value written for "geometry.cylinders" of a raw device map: what the first extent's size
 * holds at the DDB's heads and sectors. */
std::string RdmCylinders(const Descriptor *descriptor, const char *stored) {
  // Zero in advance, so a missing DDB entry shows as 0 in the log message.
  int32_t heads = 0;
  int32_t sectors = 0;
  bool haveHeads = DDB_GetInt(descriptor->ddb, "geometry.heads", &heads);
  bool haveSectors = DDB_GetInt(descriptor->ddb, "geometry.sectors", &sectors);
  // Heads or sectors that are absent, zero or negative would give a meaningless result or a
  // division by zero, so the stored text is written unchanged.
  if (!haveHeads || !haveSectors || heads <= 0 || sectors <= 0) {
    Log(DSCPTR_PREFIX "%s: could not recompute geometry for RDM: heads (%d), sectors (%d).\n",
        descriptor->displayName, heads, sectors);
    return stored;
  }
  // Needs at least one extent, which the caller has checked. Example: 16450560 sectors with 255
  // heads and 63 sectors give 64512 and then 1024 cylinders. Dividing in two steps rounds down
  // just as dividing by the product would.
  uint64_t cylinders =
      descriptor->extents[0].size / static_cast<uint64_t>(heads) / static_cast<uint64_t>(sectors);
  if (cylinders > kRdmCylinderLimit) {
    cylinders = kRdmCylinderCap;
  }
  return std::to_string(cylinders);
}

// The attribute lets the compiler check the arguments against the format, which is parameter 2,
// with the values starting at parameter 3.
void AppendFormat(std::string *text, const char *format, ...) __attribute__((format(printf, 2, 3)));
void AppendFormat(std::string *text, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char *formatted = Str_CheckedVasprintf(nullptr, format, arguments);
  va_end(arguments);
  text->append(formatted);
  free(formatted);
}

// Gives an empty string when no directory comes back, and frees the buffer it was handed.
std::string DirectoryOf(const char *path) {
  char *directory = nullptr;
  File_GetPathName(path, &directory, nullptr);
  std::string result = directory == nullptr ? "" : directory;
  free(directory);
  return result;
}

}  // namespace

// Works in stages: refuse what cannot be written, settle one encoding for the caller's strings,
// export the keys, then build the text. The buffer is touched only by the single append at the
// end, so an earlier failure adds nothing to it.
DivuVovError DescriptorComposeNormal(Descriptor *descriptor, GrowBuf *buffer) {
  const char *createTypeWord = DescriptorCreateTypeWord(descriptor->createType);
  if (createTypeWord == nullptr) {
    Log(DSCPTR_PREFIX "%s: Failed to write descriptor: create type %u has no name.\n",
        descriptor->displayName, descriptor->createType);
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  DivuVovError error = CheckLineBreaks(descriptor);
  if (DivuVov_IsFailure(error)) {
    return error;
  }

  /* Parent hint, change-track path and each file text, in this order. */
  std::vector<WrittenString> strings;
  // The order of these pushes must match the order in which next walks through encoded further
  // down; a string added here needs its own step there.
  if (descriptor->parentFileNameHint != nullptr) {
    strings.push_back({descriptor->parentFileNameHint,
                       DSCPTR_PREFIX "Failed to write descriptor: Invalid parentFileNameHint '%s' "
                                     "for encoding %s.\n"});
  }
  if (descriptor->changeTrackPath != nullptr) {
    strings.push_back({descriptor->changeTrackPath,
                       DSCPTR_PREFIX "Failed to write descriptor: Invalid change track path '%s' "
                                     "for encoding %s.\n"});
  }
  for (uint32_t index = 0; index < descriptor->numExtents; index++) {
    // An extent without file text takes no slot in strings, so the loop that writes the extents
    // has to make the same test before it advances next.
    if (descriptor->extents[index].fileText != nullptr) {
      strings.push_back({descriptor->extents[index].fileText,
                         DSCPTR_PREFIX "Failed to write descriptor: Invalid extentLine '%s' for "
                                       "encoding %s.\n"});
    }
  }
  // Works on a copy, because EncodeStrings may already have switched it to UTF-8 when it fails;
  // the descriptor takes the value only after success.
  StringEncoding encoding = descriptor->encoding;
  if (!Unicode_IsEncodingValid(encoding)) {
    encoding = STRING_ENCODING_UTF8;
  }
  std::vector<std::string> encoded;
  error = EncodeStrings(&encoding, strings, false, &encoded);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  descriptor->encoding = encoding;
  const char *encodingName = Unicode_EncodingEnumToName(encoding);
  // With both a hint and a track path, they are entries 0 and 1 and the file texts start at 2;
  // with only a track path, it is 0 and they start at 1. The pointers taken here stay valid
  // because encoded is not changed again.
  size_t next = 0;
  const std::string *parentHint =
      descriptor->parentFileNameHint != nullptr ? &encoded[next++] : nullptr;
  const std::string *changeTrackPath =
      descriptor->changeTrackPath != nullptr ? &encoded[next++] : nullptr;

  std::string keySafeLine;
  // Done before the DDB is given its encoding entry, so a failed export leaves the DDB as it was.
  if (descriptor->keySafe != nullptr) {
    char *exported = nullptr;
    size_t exportedLength = 0;
    KeySafeError keySafeError = KeySafe_Export(descriptor->keySafe, &exported, &exportedLength);
    if (keySafeError != KEYSAFE_ERROR_SUCCESS) {
      Log(DSCPTR_PREFIX "%s: KeySafe_Export failed\n", descriptor->displayName);
      return DivuVov_MakeError(DIVUVOV_KEYSAFE, static_cast<uint32_t>(keySafeError), 0);
    }
    keySafeLine = std::string("encryptionKeys=\"") + exported + "\"\n";
    // The line now has its own copy, so the exported buffer is wiped before it is released.
    Crypto_WipeAndFree(exported, exportedLength);
  }

  std::string text;
  std::string encodingLine;
  // The encoding is recorded in one place per write: a header line, or a DDB entry. The entry must
  // be set before the DDB loop below, which is what writes it out.
  if (descriptor->encodingGiven) {
    encodingLine = std::string("encoding=\"") + encodingName + "\"\n";
  } else {
    DDB_Set(descriptor->ddb, "encoding", "%s", encodingName);
  }
  std::string keyIDLine;
  // A keyID of 0 stands for none, and the line is left out.
  if (descriptor->keyID != 0) {
    AppendFormat(&keyIDLine, "keyID=%08x\n", descriptor->keyID);
  }
  // Without a hint an empty line takes its place.
  std::string parentLine =
      parentHint != nullptr ? "parentFileNameHint=\"" + *parentHint + "\"\n" : std::string("\n");
  // Both identifiers are padded to eight hex digits: 0x1a2b is written as 00001a2b.
  AppendFormat(&text,
               "# Disk DescriptorFile\nversion=%d\n%sCID=%08x\nparentCID=%08x\n"
               "isNativeSnapshot=\"%s\"\ncreateType=\"%s\"\n",
               descriptor->version, encodingLine.c_str(), descriptor->CID, descriptor->parentCID,
               descriptor->isNativeSnapshot ? "yes" : "no", createTypeWord);
  text += keyIDLine;
  // Key text is added with += and not through AppendFormat, which releases its formatted buffer
  // without wiping it.
  text += keySafeLine;
  text += parentLine;
  text += "# Extent description\n";
  WipeString(keySafeLine);

  for (uint32_t index = 0; index < descriptor->numExtents; index++) {
    const DescriptorExtent *extent = &descriptor->extents[index];
    const char *typeWord = DescriptorExtentTypeWord(extent->typeId);
    AppendFormat(&text, "%s %" PRIu64 " %s ", DescriptorAccessWord(extent->access), extent->size,
                 typeWord != nullptr ? typeWord : "");
    // File text goes in as it stands, with no quotes added around it, unlike the hint and the
    // track path.
    if (extent->fileText != nullptr) {
      text += encoded[next++];
    }
    text += "\n";
  }
  if (changeTrackPath != nullptr) {
    text += "\n# Change Tracking File\nchangeTrackPath=\"" + *changeTrackPath + "\"\n";
  }
  text += "\n# The Disk Data Base \n#DDB\n\n";
  // Only the first extent decides this, and the test on numExtents is what lets RdmCylinders read
  // extents[0].
  bool rawDeviceMap =
      descriptor->numExtents > 0 && descriptor->extents[0].typeId == EXTENT_TYPE_ZELTRDM;
  for (DDBEntry *entry = *descriptor->ddb; entry != nullptr; entry = entry->next) {
    // A copy, so a recomputed cylinder count goes into the text while the DDB entry keeps its
    // stored value.
    std::string value = entry->value;
    if (rawDeviceMap && strcmp(entry->key, "geometry.cylinders") == 0) {
      value = RdmCylinders(descriptor, entry->value);
    }
    text += std::string("ddb.") + entry->key + " = \"" + value + "\"\n";
  }

  // The composed text may hold the exported keys, so it is wiped whether or not the append
  // succeeds.
  if (!GrowBuf_Append(buffer, text.data(), static_cast<uint32_t>(text.size()))) {
    WipeString(text);
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  WipeString(text);
  return 0;
}

// Translates the extent into the parameter struct that the kind's own getExtentLine takes. On
// success the caller owns *line and releases it with free; on failure it is null.
DivuVovError DescriptorKindExtentLine(const DescriptorCreateExtent *extent,
                                      const char *descriptorDirectory, char **line) {
  *line = nullptr;
  using ExtentLineFn = char *(*)(const DivuVovExtentCreateParam *, const char *);
  const ExtentInterface *kind = ExtentInterfaceForCreateType(extent->typeId);
  /* Kinds that are never made from a description have no extent line of their own. */
  if (kind == nullptr || kind->getExtentLine == nullptr ||
      kind->getExtentLine == static_cast<ExtentLineFn>(DoNothingNotReached)) {
    Log(DSCPTR_PREFIX "No extent line for extent type %u.\n", extent->typeId);
    return DivuVov_MakeError(DIVUVOV_NOTSUPPORTED, 0, 0);
  }
  // Fields not set below stay zero.
  DivuVovExtentCreateParam description = {};
  description.fileName = const_cast<char *>(extent->fileName);
  description.access = extent->access;
  description.length = extent->size;
  description.type = extent->typeId;
  // Sparse extents pass the size of their descriptor area, other kinds an offset into the backing
  // file.
  if (extent->typeId == EXTENT_TYPE_SPARSE) {
    description.embeddedDescSize = extent->descriptorAreaSectors;
  } else {
    description.backingFileOffset = extent->backingOffset;
  }
  *line = kind->getExtentLine(&description, descriptorDirectory);
  if (*line == nullptr) {
    Log(DSCPTR_PREFIX "No extent line for extent type %u.\n", extent->typeId);
    return DivuVov_MakeError(DIVUVOV_NOTSUPPORTED, 0, 0);
  }
  return 0;
}

// Yields one entry per extent, in order: a complete line, or with fileTextOnly just the part from
// the first quote on. After an error the list is empty, never partly filled.
DivuVovError DescriptorComposeExtentLines(const DescriptorCreateParams *params,
                                          const char *descriptorPath, bool fileTextOnly,
                                          std::vector<std::string> *lines) {
  lines->clear();
  const char *placePath = descriptorPath;
  // With no descriptor path, the first extent's file decides the directory passed to the kinds.
  if (placePath == nullptr && params->numExtents > 0) {
    placePath = params->extents[0].fileName;
  }
  std::string directory = DirectoryOf(placePath);
  for (uint32_t index = 0; index < params->numExtents; index++) {
    const DescriptorCreateExtent *extent = &params->extents[index];
    char *kindLine = nullptr;
    DivuVovError error = DescriptorKindExtentLine(extent, directory.c_str(), &kindLine);
    if (DivuVov_IsFailure(error)) {
      lines->clear();
      return error;
    }
    std::string kindText = kindLine;
    free(kindLine);
    if (fileTextOnly) {
      // For example, a kind text of WORD "a.bin" 0 with a line end is cut to "a.bin" 0, quotes
      // included. Without a quote the entry is empty but still added, so indexes keep matching the
      // extents.
      size_t quote = kindText.find('"');
      std::string fileText = quote == std::string::npos ? std::string() : kindText.substr(quote);
      while (!fileText.empty() && (fileText.back() == '\n' || fileText.back() == '\r')) {
        fileText.pop_back();
      }
      lines->push_back(fileText);
    } else {
      // The kind's text follows the access word and size with its line end kept;
      // DescriptorComposeCreateText adds none of its own.
      std::string line;
      AppendFormat(&line, "%s %" PRIu64 " ", DescriptorAccessWord(extent->access), extent->size);
      lines->push_back(line + kindText);
    }
  }
  return 0;
}

// Every step that can fail comes before text is cleared, so an error leaves the caller's string
// untouched. On success the text may contain the exported keys, and wiping it is then up to the
// caller.
DivuVovError DescriptorComposeCreateText(const DescriptorCreateParams *params,
                                         DivuVovEncryption *encryption, const char *changeTrackPath,
                                         bool objectBackend, std::string *text) {
  // Used only in the log message.
  const char *shownPath = params->descriptorPath != nullptr ? params->descriptorPath
                          : params->numExtents > 0          ? params->extents[0].fileName
                                                            : "";
  // Later tests override earlier ones: an encrypted disk with change tracking gets 3, and an
  // object backend gets 4 whatever else is set.
  int version = 1;
  if (encryption != nullptr) {
    version = 2;
  }
  if (changeTrackPath != nullptr) {
    version = 3;
  }
  if (objectBackend) {
    version = 4;
  }

  StringEncoding encoding = params->encoding;
  if (!Unicode_IsEncodingValid(encoding)) {
    encoding = Unicode_GetCurrentEncoding();
    if (!Unicode_IsEncodingValid(encoding)) {
      Log(DSCPTR_PREFIX "%s : Invalid system encoding %d", shownPath, encoding);
      return DivuVov_MakeError(DIVUVOV_ENCODING, 0, 0);
    }
  }

  std::vector<std::string> lines;
  DivuVovError error = DescriptorComposeExtentLines(params, params->descriptorPath, false, &lines);
  if (DivuVov_IsFailure(error)) {
    Log(DSCPTR_PREFIX "Failed to compose extent lines.\n");
    return error;
  }
  error = RefuseLineBreak("change track path", changeTrackPath);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // Only trailing LFs are taken off, so "abc" with an LF passes but a CR before it is refused. For
  // a line of nothing but LFs the search returns npos, and adding 1 wraps to 0, giving an empty
  // body.
  for (std::string &line : lines) {
    /* The kind's line end is the writer's own; any other break is refused. */
    std::string body = line.substr(0, line.find_last_not_of("\n") + 1);
    error = RefuseLineBreak("extent line", body.c_str());
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }

  std::vector<WrittenString> strings;
  if (changeTrackPath != nullptr) {
    strings.push_back(
        {changeTrackPath, DSCPTR_PREFIX "Invalid change track path '%s' for encoding %s.\n"});
  }
  // These point into lines, which must not change until the strings are encoded.
  for (const std::string &line : lines) {
    strings.push_back({line.c_str(), DSCPTR_PREFIX "Invalid extent line '%s' for encoding %s.\n"});
  }
  std::vector<std::string> encoded;
  error = EncodeStrings(&encoding, strings, true, &encoded);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // Read after EncodeStrings, which may have changed the encoding to UTF-8.
  const char *encodingName = Unicode_EncodingEnumToName(encoding);

  std::string keyLines;
  // New keys are sealed last, once the extent lines, line breaks and encoding have all been
  // accepted.
  if (encryption != nullptr) {
    uint32_t keyID = 0;
    char *exported = nullptr;
    error = DescriptorSealNewKeys(encryption, &keyID, &exported);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    AppendFormat(&keyLines, "keyID=%08x\nencryptionKeys=\"", keyID);
    keyLines += exported;
    keyLines += "\"\n";
    Crypto_WipeAndFreeString(exported);
  }

  text->clear();
  AppendFormat(text, "# Disk Descriptor file\nversion=%d\n", version);
  if (params->encodingInHeader) {
    *text += std::string("encoding=\"") + encodingName + "\"\n";
  }
  *text += keyLines;
  *text += "# Extent description\n";
  WipeString(keyLines);
  // The track path is entry 0 when there is one, so it is taken out first, although it is written
  // after the extents.
  size_t next = 0;
  std::string encodedTrackPath;
  if (changeTrackPath != nullptr) {
    encodedTrackPath = encoded[next++];
  }
  for (size_t index = 0; index < lines.size(); index++) {
    *text += encoded[next++];
  }
  if (changeTrackPath != nullptr) {
    *text += "\n# Change Tracking File\nchangeTrackPath=\"" + encodedTrackPath + "\"\n";
  }
  *text += "\n# The Disk Data Base \n#DDB\n\n";
  // The counterpart of the header line: the encoding is named in exactly one of the two places.
  if (!params->encodingInHeader) {
    *text += std::string("ddb.encoding = \"") + encodingName + "\"\n";
  }
  return 0;
}
