/*
 * Unicode strings: conversion to and from byte buffers, copies into fixed buffers, sizes, and
 * strings from escaped literals.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codeset.h"
#include "endianness.h"
#include "panic.h"
#include "unicodeBase.h"
#include "unicodeInt.h"
#include "unicodeTypes.h"
#include "util.h"

namespace {

// Turns encoded buffers into allocated UTF-8 strings, encodes such strings back, and cuts text to
// fit fixed buffers. The default encoding is resolved first, because the choice of path compares
// concrete encoding numbers. Strict decoding and encoding copy UTF-8 and ASCII, have a separate
// converter for UTF-16LE, and send the rest through the generic converter under a name from
// UnicodeConverterName. Unicode_ToEncodedBytesWithLength does the encoding for its two shorter
// forms, for Unicode_CanEncode and for the generic path of Unicode_CopyToBuffer. Text that the
// target encoding cannot hold gives NULL or false, while a failed conversion to UTF-16LE ends the
// process.
constexpr const char kSourceFile[] = "lib/unicode/unicodeSimpleBase";

bool HasNonAscii(const char *string, size_t length) {
  for (size_t index = 0; index < length; index++) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // pass the comparison.
    if (static_cast<uint8_t>(string[index]) >= 0x80) {
      return true;
    }
  }
  return false;
}

// Where a UTF-8 string cut after `length` bytes must end so that no character is split: before
// the last lead byte when it announces more bytes than remain.
size_t WholeCharacterCut(const char *string, size_t length) {
  if (length == 0) {
    return 0;
  }
  // Steps back over continuation bytes (10xxxxxx) to the byte that began the last character; the
  // bound at 0 keeps a run of continuation bytes from walking off the front.
  size_t lead = length - 1;
  while (lead > 0 && (static_cast<uint8_t>(string[lead]) & 0xC0) == 0x80) {
    lead--;
  }
  auto byte = static_cast<uint8_t>(string[lead]);
  // A complete last character is kept. For the bytes C3 A9 cut after 1, lead is 0 and the sequence
  // needs 2, so 0 + 2 > 1 and the cut moves to 0.
  size_t sequence = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  return lead + sequence > length ? lead : length;
}

[[noreturn]] void NotImplementedAt(int line) {
  Panic("NOT_IMPLEMENTED %s:%d\n", kSourceFile, line);
}

// Gives -1 for a character that is not a hexadecimal digit, the terminator included; the escape
// parser relies on that to stop at the end of its text.
int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

char *UnicodeAllocInternal(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding,
                           bool strict) {
  encoding = Unicode_ResolveEncoding(encoding);
  const auto *bytes = static_cast<const char *>(buffer);
  // The length must be the real byte count: a negative value is not taken as "measure it" here,
  // unlike in Unicode_ToEncodedBytesWithLength.
  size_t length = static_cast<size_t>(lengthInBytes);
  char *result = nullptr;
  const char *converterName = UnicodeConverterName(encoding);
  // NULL means that no name of a known encoding opens. A number without a table row does not get
  // this far, as the name lookup ends the process for it.
  if (converterName == nullptr) {
    return nullptr;
  }
  if (!strict) {
    // Text cut off inside its last code unit (a file ending short, say) is damaged text like
    // any other: the whole units convert and the piece left over becomes U+FFFD.
    size_t unit = UnicodeIsUtf16(encoding) ? 2 : UnicodeIsUtf32(encoding) ? 4 : 1;
    size_t cutOff = length % unit;
    // Hides the parameter of the same name inside this block; the input is still reached through
    // bytes.
    GrowBuf buffer;
    GrowBuf_Init(&buffer);
    static const char replacement[] = "\xEF\xBF\xBD";
    bool converted = CodeSet_GenericToGenericGrowBuf(converterName, bytes, length - cutOff, "UTF-8",
                                                     CODESET_CONVERT_SUBSTITUTE, &buffer) &&
                     (cutOff == 0 || GrowBuf_Append(&buffer, replacement, 3)) &&
                     GrowBuf_Append(&buffer, "", 1);
    if (converted) {
      // Detached before the Destroy below, which runs on success and failure alike, so the
      // returned block outlives the GrowBuf.
      result = static_cast<char *>(GrowBuf_Detach(&buffer));
    }
    GrowBuf_Destroy(&buffer);
    return result;
  }
  switch (encoding) {
    case STRING_ENCODING_US_ASCII:
    case STRING_ENCODING_UTF8:
      // The copy below does no checking of its own, so malformed input has to be refused here.
      if (!Unicode_IsBufferValid(buffer, lengthInBytes, encoding)) {
        return nullptr;
      }
      return Util_SafeStrndup(bytes, length);
    case STRING_ENCODING_UTF16_LE:
      // The outcome is read from result, which starts as null, and not from the call's return
      // value.
      CodeSet_Utf16leToUtf8(bytes, length, &result, nullptr);
      return result;
    default:
      CodeSet_GenericToGeneric(converterName, bytes, length, "UTF-8", CODESET_CONVERT_STOP, &result,
                               nullptr);
      return result;
  }
}

char *Unicode_Copy(const char *string) {
  return Util_CheckedStrdup(-1, string, kSourceFile, 193);
}

// Returns the same pointer, not a copy, so there is nothing extra to free.
const char *Unicode_AsUTF8(const char *string) {
  return string;
}

void Unicode_Free(char *string) {
  free(string);
}

size_t Unicode_LengthInBytes(const char *string) {
  return strlen(string);
}

char *Unicode_ToEncodedBytesWithLength(const char *string, StringEncoding encoding,
                                       ssize_t lengthInBytes, size_t *encodedLength) {
  if (string == nullptr) {
    return nullptr;
  }
  encoding = Unicode_ResolveEncoding(encoding);
  // Never read past the string's terminator, whatever length the caller gives.
  size_t length =
      lengthInBytes < 0 ? strlen(string) : strnlen(string, static_cast<size_t>(lengthInBytes));
  char *result = nullptr;
  size_t resultLength = 0;
  switch (encoding) {
    case STRING_ENCODING_UTF16_LE:
      // Failure here is reported as lack of memory and ends the process, so callers get no NULL
      // from this path.
      if (!CodeSet_Utf8ToUtf16le(string, length, &result, &resultLength)) {
        Panic("MEM_ALLOC %s:%d\n", kSourceFile, 793);
      }
      break;
    case STRING_ENCODING_US_ASCII:
    case STRING_ENCODING_UTF8:
      if (encoding == STRING_ENCODING_US_ASCII && HasNonAscii(string, length)) {
        return nullptr;
      }
      // One byte more than the text, for the terminator; resultLength leaves it out.
      result = static_cast<char *>(Util_SafeMalloc(length + 1));
      memcpy(result, string, length);
      result[length] = '\0';
      resultLength = length;
      break;
    default: {
      const char *converterName = UnicodeConverterName(encoding);
      if (converterName == nullptr ||
          !CodeSet_GenericToGeneric("UTF-8", string, length, converterName, CODESET_CONVERT_STOP,
                                    &result, &resultLength)) {
        return nullptr;
      }
      break;
    }
  }
  // Reached on success only: after a NULL return the caller's variable still holds what it held
  // before.
  if (encodedLength != nullptr) {
    *encodedLength = resultLength;
  }
  return result;
}

char *Unicode_ToEncodedBytes(const char *string, StringEncoding encoding) {
  return Unicode_ToEncodedBytesWithLength(string, encoding, -1, nullptr);
}

char *Unicode_ToEncodedBytesN(const char *string, StringEncoding encoding, ssize_t lengthInBytes) {
  return Unicode_ToEncodedBytesWithLength(string, encoding, lengthInBytes, nullptr);
}

bool Unicode_CanEncode(const char *string, StringEncoding encoding) {
  // Has to be tested first, since the encoder also answers NULL for a null string and that would
  // read as "cannot encode".
  if (string == nullptr) {
    return true;
  }
  char *encoded = Unicode_ToEncodedBytesWithLength(string, encoding, -1, nullptr);
  free(encoded);
  return encoded != nullptr;
}

// Estimates a buffer size without converting. UTF-8 is exact, the length plus a terminator; other
// encodings multiply the character count by a width and add a margin. For UTF-16, "a" followed by
// a two-byte character gives 2 + 2 + 20 = 24.
size_t Unicode_BytesNeeded(const char *string, StringEncoding encoding) {
  encoding = Unicode_ResolveEncoding(encoding);
  if (encoding == STRING_ENCODING_UTF8) {
    return strlen(string) + 1;
  }
  size_t perCharacter;
  size_t perFourByteSequence;
  if (UnicodeIsUtf16(encoding)) {
    // Characters of one to three UTF-8 bytes fit one 16-bit unit; those of four bytes lie above
    // U+FFFF and take a surrogate pair, hence 4.
    perCharacter = 2;
    perFourByteSequence = 4;
  } else if (UnicodeIsUtf32(encoding)) {
    perCharacter = 4;
    perFourByteSequence = 4;
  } else if (encoding == STRING_ENCODING_US_ASCII || encoding == STRING_ENCODING_ISO_8859_1 ||
             encoding == STRING_ENCODING_WINDOWS_1252) {
    perCharacter = 1;
    perFourByteSequence = 1;
  } else {
    perCharacter = 7;
    perFourByteSequence = 7;
  }
  size_t total = 0;
  size_t length = strlen(string);
  size_t index = 0;
  while (index < length) {
    auto byte = static_cast<uint8_t>(string[index]);
    size_t sequence;
    if (byte < 0x80) {
      sequence = 1;
      total += perCharacter;
    } else if ((byte & 0xE0) == 0xC0) {
      sequence = 2;
      total += perCharacter;
    } else if ((byte & 0xF0) == 0xE0) {
      sequence = 3;
      total += perCharacter;
    } else if ((byte & 0xF8) == 0xF0) {
      sequence = 4;
      total += perFourByteSequence;
    } else {
      // A byte that cannot begin a sequence ends the count; what was counted so far and the margin
      // make up the answer.
      break;
    }
    // The step trusts the lead byte. A sequence cut short at the end carries index past length,
    // which ends the loop without a read beyond the string.
    index += sequence;
  }
  // The margin of ten characters also leaves room for the terminator.
  return total + 10 * perCharacter;
}

// Returns true when the whole text fitted. A text that is too long is cut, terminated and answered
// with false; written then holds the bytes kept, without the terminator. It is zeroed first, so
// the early failures report 0.
bool Unicode_CopyToBuffer(void *destination, const char *string, size_t size, size_t *written,
                          StringEncoding encoding) {
  encoding = Unicode_ResolveEncoding(encoding);
  auto *out = static_cast<char *>(destination);
  if (written != nullptr) {
    *written = 0;
  }
  size_t length = strlen(string);
  if (encoding == STRING_ENCODING_UTF16_LE) {
    if (size < 2) {
      return false;  // no room even for the terminator
    }
    char *utf16 = nullptr;
    size_t utf16Length = 0;
    if (!CodeSet_Utf8ToUtf16le(string, length, &utf16, &utf16Length)) {
      Panic("MEM_ALLOC %s:%d\n", kSourceFile, 605);
    }
    // Two bytes are set aside for the terminating unit, and the rest is rounded down to whole
    // units. With size 7 and 8 bytes of text, 5 bytes remain and 4 are kept.
    size_t kept = utf16Length < size - 2 ? utf16Length : size - 2;
    kept &= ~static_cast<size_t>(1);
    if (kept >= 2) {
      uint32_t last = Endian_LoadLE16(utf16 + kept - 2);
      // A cut after a high surrogate would leave half a character, so that unit is dropped too.
      if (last >= 0xD800 && last <= 0xDBFF) {
        kept -= 2;
      }
    }
    memcpy(out, utf16, kept);
    out[kept] = '\0';
    out[kept + 1] = '\0';
    free(utf16);
    if (written != nullptr) {
      *written = kept;
    }
    return kept == utf16Length;
  }
  if (size == 0) {
    return false;  // no room for the terminator
  }
  // Refused before the destination is touched, so its old content stays.
  if (encoding == STRING_ENCODING_US_ASCII && HasNonAscii(string, length)) {
    return false;
  }
  if (encoding != STRING_ENCODING_UTF8 && encoding != STRING_ENCODING_US_ASCII) {
    size_t encodedLength = 0;
    char *encoded = Unicode_ToEncodedBytesWithLength(string, encoding, -1, &encodedLength);
    if (encoded == nullptr) {
      return false;
    }
    size_t copied = encodedLength < size - 1 ? encodedLength : size - 1;
    memcpy(out, encoded, copied);
    out[copied] = '\0';
    free(encoded);
    if (written != nullptr) {
      *written = copied;
    }
    return copied == encodedLength;
  }
  size_t copied = length < size - 1 ? length : size - 1;
  // Needed only after a cut. A one-byte character followed by a three-byte one is 4 bytes long;
  // with size 4, copied starts at 3 and drops to 1. ASCII has no character to split.
  if (copied < length && encoding == STRING_ENCODING_UTF8) {
    copied = WholeCharacterCut(string, copied);
  }
  memcpy(out, string, copied);
  out[copied] = '\0';
  if (written != nullptr) {
    *written = copied;
  }
  return copied == length;
}

char *Unicode_AllocFromEscapedLiteral(const char *text, bool unescape) {
  if (!unescape) {
    return Util_CheckedStrdup(-1, text, kSourceFile, 851);
  }
  std::vector<utf16_t> units;
  auto appendCodePoint = [&units](uint32_t value) {
    if (value > 0xFFFF) {
      // U+1F600 leaves 0xF600, whose upper part 0x3D gives D83D and whose low ten bits 0x200 give
      // DE00.
      value -= 0x10000;
      units.push_back(static_cast<utf16_t>(0xD800 + (value >> 10)));
      units.push_back(static_cast<utf16_t>(0xDC00 + (value & 0x3FF)));
    } else {
      units.push_back(static_cast<utf16_t>(value));
    }
  };
  for (const char *cursor = text; *cursor != '\0';) {
    auto byte = static_cast<uint8_t>(*cursor);
    // The literal itself must be ASCII; other characters have to be written as escapes, or the
    // process ends.
    if (byte >= 0x80) {
      NotImplementedAt(867);
    }
    if (byte != '\\') {
      units.push_back(byte);
      cursor++;
      continue;
    }
    cursor++;
    // A lone backslash at the end of the text is dropped.
    if (*cursor == '\0') {
      break;
    }
    auto escaped = static_cast<uint8_t>(*cursor);
    if (escaped >= 0x80) {
      NotImplementedAt(883);
    }
    // Other escaped characters stand for themselves: a doubled backslash gives one, and a
    // backslash before n gives the letter n.
    if (escaped != 'u' && escaped != 'U') {
      units.push_back(escaped);
      cursor++;
      continue;
    }
    int digits = escaped == 'u' ? 4 : 8;
    cursor++;
    uint32_t value = 0;
    for (int index = 0; index < digits; index++) {
      // A literal that ends too early yields -1 at its terminator, and the process ends before a
      // later byte is read.
      int digit = HexValue(cursor[index]);
      if (digit < 0) {
        NotImplementedAt(921);
      }
      value = (value << 4) | static_cast<uint32_t>(digit);
    }
    // Four digits stay below this limit, so it can be exceeded only by the eight-digit form.
    if (value > 0x10FFFF) {
      NotImplementedAt(931);
    }
    appendCodePoint(value);
    cursor += digits;
  }
  // The closing zero gives even an empty literal a buffer to point at; the byte count passed below
  // leaves it out.
  units.push_back(0);
  return Unicode_AllocWithLength(units.data(),
                                 static_cast<ssize_t>((units.size() - 1) * sizeof(utf16_t)),
                                 STRING_ENCODING_UTF16_LE);
}
