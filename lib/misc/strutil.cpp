/*
 * String utilities shared by parsers and writers across the system.
 */
#include "strutil.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bsd_output.h"
#include "panic.h"
#include "str.h"
#include "util.h"

namespace {

// Appends need room for at least this much before a formatting attempt is worth making.
constexpr uint32_t kAppendReserve = 128;

// Returns false both when no token is left and when parse rejects one; in the second case the
// index has already moved past it. The token is freed here, so parse must not keep the pointer.
template <typename Parser>
bool NextToken(unsigned int *index, const char *string, const char *delimiters, Parser parse) {
  char *token = StrUtil_NextToken(index, string, delimiters);
  if (token == nullptr) {
    return false;
  }
  bool parsed = parse(token);
  free(token);
  return parsed;
}

}  // namespace

// A string shorter than the prefix stops at its own terminator, which differs from the prefix
// character, so nothing beyond it is read.
bool StrUtil_StartsWith(const char *string, const char *prefix) {
  while (*prefix != '\0') {
    if (*prefix++ != *string++) {
      return false;
    }
  }
  return true;
}

bool StrUtil_CaselessStartsWith(const char *string, const char *prefix) {
  return strncasecmp(string, prefix, strlen(prefix)) == 0;
}

bool StrUtil_EndsWith(const char *string, const char *suffix) {
  size_t stringLength = strlen(string);
  size_t suffixLength = strlen(suffix);
  // The length test comes first so that the pointer below cannot fall before the start of the
  // string.
  return suffixLength <= stringLength &&
         memcmp(string + stringLength - suffixLength, suffix, suffixLength) == 0;
}

// A line's newline counts towards its length, and text after the last newline counts as a line.
// "ab\nc" gives 3.
size_t StrUtil_LongestLineLength(const char *buffer, size_t length) {
  size_t longest = 0;
  size_t lineStart = 0;
  for (size_t i = 0; i < length; i++) {
    if (buffer[i] == '\n') {
      longest = std::max(longest, i + 1 - lineStart);
      lineStart = i + 1;
    }
  }
  return std::max(longest, length - lineStart);
}

// Starts at *index and leaves it on the delimiter after the token, or at the end. Runs of
// delimiters give no empty tokens: "a,,b" yields a and b. The caller frees the token; null means
// none is left, since a failed allocation goes to Panic.
char *StrUtil_NextToken(unsigned int *index, const char *string, const char *delimiters) {
  // The terminator needs its own test because strchr also finds '\0' in delimiters.
  while (string[*index] != '\0' && strchr(delimiters, string[*index]) != nullptr) {
    (*index)++;
  }
  if (string[*index] == '\0') {
    return nullptr;
  }
  size_t start = *index;
  while (string[*index] != '\0' && strchr(delimiters, string[*index]) == nullptr) {
    (*index)++;
  }
  size_t length = *index - start;
  char *token = static_cast<char *>(malloc(length + 1));
  if (token == nullptr) {
    Panic("MEM_ALLOC %s:%d\n", "lib/misc/strutil", 83);
  }
  memcpy(token, string + start, length);
  token[length] = '\0';
  return token;
}

// With no token left *value is untouched, but a token that fails to parse may still have changed
// it.
bool StrUtil_NextInt32Token(int32_t *value, unsigned int *index, const char *string,
                            const char *delimiters) {
  return NextToken(index, string, delimiters,
                   [value](const char *token) { return StrUtil_ParseInt32(value, token); });
}

bool StrUtil_NextInt64Token(int64_t *value, unsigned int *index, const char *string,
                            const char *delimiters) {
  return NextToken(index, string, delimiters,
                   [value](const char *token) { return StrUtil_ParseInt64(value, token); });
}

bool StrUtil_NextUint32Token(uint32_t *value, unsigned int *index, const char *string,
                             const char *delimiters) {
  return NextToken(index, string, delimiters,
                   [value](const char *token) { return StrUtil_ParseUint32(value, token); });
}

/*
 * The 32-bit parsers convert with the 64-bit long of this platform, so the range of the 32-bit
 * type is checked here: out-of-range text fails as ERANGE would.
 */
bool StrUtil_ParseInt32(int32_t *value, const char *string) {
  char *end;
  errno = 0;
  // Base 0 lets the text choose: 0x means hexadecimal and a leading 0 octal, so "010" is 8.
  long converted = strtol(string, &end, 0);
  bool inRange = errno != ERANGE && converted >= INT32_MIN && converted <= INT32_MAX;
  *value = static_cast<int32_t>(converted);
  // The whole text must be consumed, so "12x" fails, although *value has already been written.
  return *end == '\0' && inRange;
}

bool StrUtil_ParseUint32(uint32_t *value, const char *string) {
  char *end;
  errno = 0;
  unsigned long converted = strtoul(string, &end, 0);
  // strtoul negates a leading minus in the unsigned type. The 32-bit conversion this mirrors
  // accepts "-1" as 0xffffffff and rejects negatives below -0xffffffff.
  const char *first = string;
  // strtoul skips this same white space, so the sign has to be looked for behind it.
  while (*first == ' ' || (*first >= '\t' && *first <= '\r')) {
    first++;
  }
  // "-1" converts to ULONG_MAX and passes. "-4294967296" converts to exactly ULONG_MAX -
  // UINT32_MAX and fails, being one step too far.
  bool inRange =
      errno != ERANGE && (*first == '-' ? converted == 0 || converted > ULONG_MAX - UINT32_MAX
                                        : converted <= UINT32_MAX);
  *value = static_cast<uint32_t>(converted);
  return *end == '\0' && inRange;
}

// A leading minus is not rejected: strtoul negates in the unsigned type, so "-1" gives the largest
// value.
bool StrUtil_ParseSizeT(size_t *value, const char *string) {
  char *end;
  errno = 0;
  unsigned long converted = strtoul(string, &end, 0);
  *value = converted;
  return *end == '\0' && errno != ERANGE;
}

bool StrUtil_ParseInt64(int64_t *value, const char *string) {
  char *end;
  errno = 0;
  long long converted = strtoll(string, &end, 0);
  *value = converted;
  return *end == '\0' && errno != ERANGE;
}

bool StrUtil_ParseUint64(uint64_t *value, const char *string) {
  char *end;
  errno = 0;
  unsigned long long converted = strtoull(string, &end, 0);
  *value = converted;
  return *end == '\0' && errno != ERANGE && errno != EINVAL;
}

// "1e999" fails with ERANGE, but strtod also accepts "inf" and "nan", so callers that need a
// finite number must check for it.
bool StrUtil_ParseDouble(double *value, const char *string) {
  char *end;
  errno = 0;
  double converted = strtod(string, &end);
  *value = converted;
  return *end == '\0' && errno != ERANGE;
}

// Reads a decimal number at the cursor and allows text after it: "12,34" gives 12 and leaves the
// cursor on the comma. On failure neither *value nor *cursor changes.
bool StrUtil_ScanUint32(uint32_t *value, const char **cursor) {
  char *end;
  errno = 0;
  unsigned long converted = strtoul(*cursor, &end, 10);
  if (end == *cursor || errno == ERANGE || converted > UINT32_MAX) {
    return false;
  }
  *value = static_cast<uint32_t>(converted);
  *cursor = end;
  return true;
}

// The unit is chosen from the exact size before rounding, so 1536 gives "1.5 KB" and 1048575 gives
// "1024 KB", not "1 MB".
char *StrUtil_FormatSize(uint64_t size) {
  const char *unitFormat;
  double value = static_cast<double>(size);
  unsigned int decimals = 1;
  if (size >= (1ULL << 40)) {
    unitFormat = "%s TB";
    value /= static_cast<double>(1ULL << 40);
  } else if (size >= (1ULL << 30)) {
    unitFormat = "%s GB";
    value /= static_cast<double>(1ULL << 30);
  } else if (size >= (1ULL << 20)) {
    unitFormat = "%s MB";
    value /= static_cast<double>(1ULL << 20);
  } else if (size >= 1024) {
    unitFormat = "%s KB";
    value /= 1024.0;
  } else {
    unitFormat = size == 1 ? "%s byte" : "%s bytes";
    decimals = 0;
  }
  double whole = std::floor(value + 0.5);
  // Values within 0.01 of a whole number lose their decimal, so 1025 bytes print as "1 KB" instead
  // of "1.0 KB".
  if (std::fabs(value - whole) < 0.01) {
    value = whole;
    decimals = 0;
  }
  char numberFormat[16];
  // The doubled percent sign leaves one in the result, which builds "%.1f" or "%.0f" for the next
  // call.
  Str_Sprintf(numberFormat, sizeof numberFormat, "%%.%uf", decimals);
  char number[64];
  Str_Sprintf(number, sizeof number, numberFormat, value);
  return Str_Asprintf(nullptr, unitFormat, number);
}

// Turns text such as "1.5 GB" into a count of 512-byte sectors. A bare number is taken in units of
// defaultUnitBytes. *sectors is written only on success.
bool StrUtil_ParseCapacity(uint64_t *sectors, const char *string, uint64_t defaultUnitBytes) {
  char *end;
  errno = 0;
  double number = strtod(string, &end);
  if (errno == ERANGE || end == string) {
    return false;
  }
  while (*end == ' ' || *end == '\t') {
    end++;
  }
  double bytes;
  if (*end == '\0') {
    bytes = number * static_cast<double>(defaultUnitBytes);
  } else {
    double unit;
    // Permits a second letter, as in "10MB". It is switched off for b and s, so "10SB" is
    // rejected.
    bool byteSuffixAllowed = true;
    switch (*end) {
      case 'b':
      case 'B':
        unit = 1;
        byteSuffixAllowed = false;
        break;
      case 'k':
      case 'K':
        unit = 1ULL << 10;
        break;
      case 'm':
      case 'M':
        unit = 1ULL << 20;
        break;
      case 'g':
      case 'G':
        unit = 1ULL << 30;
        break;
      case 't':
      case 'T':
        unit = static_cast<double>(1ULL << 40);
        break;
      case 's':
      case 'S':
        unit = 512;
        byteSuffixAllowed = false;
        break;
      default:
        return false;
    }
    end++;
    if (byteSuffixAllowed && (*end == 'b' || *end == 'B')) {
      end++;
    }
    if (*end != '\0') {
      return false;
    }
    bytes = number * unit;
  }
  // Rounds to the nearest sector, halves upward: 256 bytes give 1, 255 give 0.
  double count = std::floor((bytes + 256) / 512);
  // A negative, non-finite or too large size has no sector count.
  if (!(count >= 0 && count < 18446744073709551616.0)) {
    return false;
  }
  *sectors = static_cast<uint64_t>(count);
  return true;
}

// Appends at buffer->length, which moves only on success, so after a failure the earlier content
// still counts as before. The terminator is not counted, and the next append overwrites it.
bool StrUtil_VAppendf(GrowBuf *buffer, const char *format, va_list arguments) {
  if (buffer->allocated < kAppendReserve && !GrowBuf_Enlarge(buffer, kAppendReserve)) {
    return false;
  }
  for (;;) {
    if (buffer->allocated > buffer->length) {
      char *target = reinterpret_cast<char *>(buffer->data) + buffer->length;
      size_t room = buffer->allocated - buffer->length;
      // Formatting uses up a va_list, so each attempt needs its own copy.
      va_list copy;
      va_copy(copy, arguments);
      // The engine itself, not Str_Vsnprintf: its result tells output that was cut (grow and
      // try again) from output that cannot be made at all (growing would never end).
      int written = BsdPrintf_Vsnprintf(&target, room, format, copy);
      va_end(copy);
      if (written < 0) {
        return false;
      }
      // The result leaves out the terminator, so a result equal to room means the last character
      // was cut and another attempt is needed.
      if (static_cast<size_t>(written) < room) {
        buffer->length += static_cast<uint32_t>(written);
        return true;
      }
    }
    uint32_t needed = buffer->length + kAppendReserve;
    // A 32-bit sum that wraps comes out smaller than the length and counts as failure.
    if (needed < buffer->length || !GrowBuf_Enlarge(buffer, needed)) {
      return false;
    }
  }
}

bool StrUtil_Appendf(GrowBuf *buffer, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool appended = StrUtil_VAppendf(buffer, format, arguments);
  va_end(arguments);
  return appended;
}

// For callers with no failure path: any failed append ends in Panic, including a format that
// cannot be produced.
void StrUtil_CheckedAppendf(GrowBuf *buffer, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool appended = StrUtil_VAppendf(buffer, format, arguments);
  va_end(arguments);
  if (!appended) {
    Panic("MEM_ALLOC %s:%d\n", "lib/misc/strutil", 1008);
  }
}

// memcpy already moves aligned blocks as whole words, and keeps the copy free of aliasing
// questions.
void *Util_Memcpy32(void *destination, const void *source, size_t length) {
  // The length is in bytes, not words, and the two blocks must not overlap.
  return memcpy(destination, source, length);
}
