/*
 * Operations on UTF-8 strings that count in code points. They decode whole strings into
 * temporary arrays: they serve short texts (paths, names, keys), not bulk data.
 */
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codeset.h"
#include "endianness.h"
#include "err.h"
#include "panic.h"
#include "str.h"
#include "unicodeBase.h"
#include "unicodeOperations.h"
#include "util.h"

namespace {

// Works on UTF-8 text by code point position: strings are decoded into zero-terminated UTF-32
// arrays, ranges are clamped to them, and the chosen part is searched or encoded back.
// Unicode_Substr is the base of Unicode_ReplaceRange and Unicode_CompareRange, while both searches
// share FindInRange. Invalid UTF-8 ends the process in Decode; Unicode_CompareRange tests for it
// beforehand and returns -1 instead. The decoded arrays come from a C allocation and are released
// with free through this deleter on each way out. Strings that are built and returned are the
// caller's to free.
struct FreeDeleter {
  void operator()(void *block) const { free(block); }
};
using CodePoints = std::unique_ptr<uint32_t[], FreeDeleter>;

// The code points of a string, with their count; invalid UTF-8 ends the process naming the
// operation.
CodePoints Decode(const char *string, const char *operation, ssize_t *count) {
  uint32_t *codePoints = nullptr;
  if (!CodeSet_Utf8ToUtf32(string, &codePoints)) {
    Panic("%s: invalid UTF8 string @ %p\n", operation, static_cast<const void *>(string));
  }
  ssize_t length = 0;
  // The array carries no length, so the terminating zero is what marks its end.
  while (codePoints[length] != 0) {
    length++;
  }
  *count = length;
  return CodePoints(codePoints);
}

// Clamps a range to a string of `count` code points: a start outside the string is its end; a
// negative length or one past the end runs to the end.
void ClampRange(ssize_t count, ssize_t *start, ssize_t *length) {
  // The start is settled first because the length limit depends on it. For 5 code points, start 3
  // with length 10 becomes 3 and 2, and start 9 becomes 5 and 0.
  if (*start < 0 || *start > count) {
    *start = count;
  }
  // Comparing with count - *start avoids adding start and length, a sum that could overflow for
  // huge arguments.
  if (*length < 0 || *length > count - *start) {
    *length = count - *start;
  }
}

// Returns a position counted from the beginning of the whole string, not of the range, or -1. In
// "banana", searching for "an" over the full range gives 1 forwards and 3 backwards.
ssize_t FindInRange(const char *operation, bool last, const char *string, ssize_t start,
                    ssize_t length, const char *find, ssize_t findStart, ssize_t findLength) {
  ssize_t count;
  ssize_t findCount;
  CodePoints haystack = Decode(string, operation, &count);
  CodePoints needle = Decode(find, operation, &findCount);
  ClampRange(count, &start, &length);
  ClampRange(findCount, &findStart, &findLength);
  if (findLength > length) {
    return -1;
  }
  // An empty pattern matches at the start of the range in both directions, the backward search
  // included.
  if (findLength == 0) {
    return start;
  }
  size_t bytes = static_cast<size_t>(findLength) * sizeof(uint32_t);
  const uint32_t *pattern = needle.get() + findStart;
  // The last place where the pattern still fits in the range: 0 + 6 - 2 = 4 in the "banana" case.
  // The length test above keeps it from falling below start.
  ssize_t lastCandidate = start + length - findLength;
  if (last) {
    for (ssize_t position = lastCandidate; position >= start; position--) {
      if (memcmp(haystack.get() + position, pattern, bytes) == 0) {
        return position;
      }
    }
  } else {
    for (ssize_t position = start; position <= lastCandidate; position++) {
      if (memcmp(haystack.get() + position, pattern, bytes) == 0) {
        return position;
      }
    }
  }
  return -1;
}

// The UTF-16 unit at `index`, or its full code point when it begins a surrogate pair.
uint32_t CodePointAt(const uint8_t *utf16, size_t index) {
  uint32_t unit = Endian_LoadLE16(utf16 + 2 * index);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // Reading one unit ahead needs the zero unit that ends the buffer; a high surrogate is not
    // that zero, so the next unit exists. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    uint32_t next = Endian_LoadLE16(utf16 + 2 * index + 2);
    if (next >= 0xDC00 && next <= 0xDFFF) {
      return 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
    }
  }
  return unit;
}

}  // namespace

ssize_t Unicode_LengthInCodePoints(const char *string) {
  return CodeSet_LengthInCodePoints(string);
}

char *Unicode_Substr(const char *string, ssize_t start, ssize_t length) {
  ssize_t count;
  CodePoints codePoints = Decode(string, "Unicode_Substr", &count);
  ClampRange(count, &start, &length);
  // Ends the array early so that the encoder stops there. After clamping, the index is at most
  // count, the slot of the old terminator, and the array is a private copy.
  codePoints[start + length] = 0;
  char *result = nullptr;
  CodeSet_Utf32ToUtf8(codePoints.get() + start, &result);
  // Turns a missing result into an empty string, so callers can pass it to strlen or Unicode_Join
  // without a test.
  if (result == nullptr) {
    result = Util_SafeStrdup("");
  }
  return result;
}

// Joins what precedes the range, the source part and what follows. Replacing 2 code points at 1 in
// "abcdef" with "XY" gives "a" + "XY" + "def". A start outside the string appends the source part;
// a negative length replaces up to the end.
char *Unicode_ReplaceRange(const char *destination, ssize_t destinationStart,
                           ssize_t destinationLength, const char *source, ssize_t sourceStart,
                           ssize_t sourceLength) {
  ssize_t tailStart = -1;  // a start outside the string: the empty tail
  // The overflow test comes before the addition it guards. If it fails, tailStart stays -1, which
  // Unicode_Substr clamps to the end.
  if (destinationStart >= 0 && destinationLength >= 0 &&
      destinationLength <= SSIZE_MAX - destinationStart) {
    tailStart = destinationStart + destinationLength;
  }
  // A negative start becomes a negative length here, which selects the whole destination.
  char *prefix = Unicode_Substr(destination, 0, destinationStart);
  char *middle = Unicode_Substr(source, sourceStart, sourceLength);
  char *tail = Unicode_Substr(destination, tailStart, -1);
  char *result = Unicode_Join(prefix, middle, tail, nullptr);
  free(prefix);
  free(middle);
  free(tail);
  return result;
}

ssize_t Unicode_FindSubstrInRange(const char *string, ssize_t start, ssize_t length,
                                  const char *find, ssize_t findStart, ssize_t findLength) {
  return FindInRange("Unicode_FindSubstrInRange", false, string, start, length, find, findStart,
                     findLength);
}

ssize_t Unicode_FindLastSubstrInRange(const char *string, ssize_t start, ssize_t length,
                                      const char *find, ssize_t findStart, ssize_t findLength) {
  return FindInRange("Unicode_FindLastSubstrInRange", true, string, start, length, find, findStart,
                     findLength);
}

int Unicode_CompareRange(const char *string1, ssize_t start1, ssize_t length1, const char *string2,
                         ssize_t start2, ssize_t length2, bool ignoreCase) {
  // Must come before Unicode_Substr, whose Decode would end the process on invalid text. The -1
  // returned here is the same value as for "less than".
  if (CodeSet_LengthInCodePoints(string1) < 0 || CodeSet_LengthInCodePoints(string2) < 0) {
    return -1;
  }
  char *substring1 = Unicode_Substr(string1, start1, length1);
  char *substring2 = Unicode_Substr(string2, start2, length2);
  char *utf16First = nullptr;
  char *utf16Second = nullptr;
  // If the first conversion fails, the second is not run and its pointer stays null, which free
  // accepts.
  bool converted = CodeSet_Utf8ToUtf16le(substring1, strlen(substring1), &utf16First, nullptr) &&
                   CodeSet_Utf8ToUtf16le(substring2, strlen(substring2), &utf16Second, nullptr);
  free(substring1);
  free(substring2);
  int result = -1;
  if (converted) {
    // Both buffers end in four zero bytes, so the unit after any unit is readable.
    const auto *first = reinterpret_cast<const uint8_t *>(utf16First);
    const auto *second = reinterpret_cast<const uint8_t *>(utf16Second);
    for (size_t index = 0;; index++) {
      uint16_t unit1 = Endian_LoadLE16(first + 2 * index);
      uint16_t unit2 = Endian_LoadLE16(second + 2 * index);
      if (ignoreCase) {
        unit1 = Unicode_FoldCaseUnit(unit1);
        unit2 = Unicode_FoldCaseUnit(unit2);
      }
      // A string that ends first has its zero unit compared with a nonzero one and so sorts lower.
      if (unit1 != unit2) {
        uint32_t value1 = unit1;
        uint32_t value2 = unit2;
        // Unit order is not code point order: U+1F600 begins with D83D, below FFFD, yet is the
        // larger code point. The full value is therefore decoded where a high surrogate is
        // involved.
        if (unit1 >= 0xD800 && unit1 <= 0xDBFF) value1 = CodePointAt(first, index);
        if (unit2 >= 0xD800 && unit2 <= 0xDBFF) value2 = CodePointAt(second, index);
        result = value1 < value2 ? -1 : 1;
        break;
      }
      if (unit1 == 0) {
        result = 0;
        break;
      }
    }
  }
  free(utf16First);
  free(utf16Second);
  return result;
}

char *Unicode_Format(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char *result = Str_Vasprintf(nullptr, format, arguments);
  va_end(arguments);
  return result;
}

// The argument list must end with a null pointer. A null first argument gives null, and a null
// further on cuts the list short there.
char *Unicode_Join(const char *first, ...) {
  if (first == nullptr) {
    return nullptr;
  }
  char *result = Util_SafeStrdup(first);
  va_list arguments;
  va_start(arguments, first);
  for (const char *next = va_arg(arguments, const char *); next != nullptr;
       next = va_arg(arguments, const char *)) {
    // The old string is an input to the new one, so it is freed only afterwards. Every step copies
    // the text gathered so far, which suits short lists.
    char *joined = Str_SafeAsprintf(nullptr, "%s%s", result, next);
    free(result);
    result = joined;
  }
  va_end(arguments);
  return result;
}
