/*
 * Str: bounded copies and formatted strings. A destination that is too small ends the process
 * with the address the failing call would have returned to, so that a crash report names the
 * caller.
 */
#include "str.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "bsd_output.h"
#include "panic.h"

namespace {

constexpr char kSourceFile[] = "lib/string/str";

// The return address is taken by each public function itself (never inlined across this
// library's boundary) and passed down, so it points into the caller.
#define RETURN_ADDRESS() reinterpret_cast<uintptr_t>(__builtin_return_address(0))

// The line numbers passed in are constants fixed for each public function, not positions of the
// checks, so moving code does not change what a report says.
[[noreturn]] void BufferTooSmall(int line, uintptr_t returnAddress) {
  Panic("%s:%d Buffer too small 0x%lx\n", kSourceFile, line,
        static_cast<unsigned long>(returnAddress));
}

// Lengths of a destination that must hold a terminator within size; anything longer counts as
// too long (size itself), so an unterminated destination is never read beyond its size.
size_t BoundedLength(const char *string, size_t size) {
  return strnlen(string, size);
}
// The wide overloads count in wchar_t elements, not bytes, so the templates below can treat size
// the same way for both character types.
size_t BoundedLength(const wchar_t *string, size_t size) {
  return wcsnlen(string, size);
}

size_t Length(const char *string) {
  return strlen(string);
}
size_t Length(const wchar_t *string) {
  return wcslen(string);
}

// The bounded copy and concatenations behind the public ones; line and returnAddress name the
// public caller in the panic.
template <typename Char>
Char *CopyWhole(Char *destination, const Char *source, size_t size, int line,
                uintptr_t returnAddress) {
  // size counts elements including the terminator: "abc" passes with size 4 and panics with size
  // 3. A size of 0 always panics. The check comes before any write, so the destination is still
  // unchanged when the process ends.
  size_t length = Length(source);
  if (length >= size) {
    BufferTooSmall(line, returnAddress);
  }
  // The extra element carries the terminator. memcpy requires that source and destination do not
  // overlap.
  memcpy(destination, source, (length + 1) * sizeof(Char));
  return destination;
}

template <typename Char>
bool FitsCat(const Char *destination, const Char *source, size_t size) {
  // A destination with no terminator within size is refused here, which also keeps size -
  // destinationLength above zero below. With size 8 and "abcde" in place, 3 elements are left:
  // "xy" fits with its terminator, while "xyz" does not.
  size_t destinationLength = BoundedLength(destination, size);
  if (destinationLength >= size) {
    return false;
  }
  // destinationLength + sourceLength < size, without wrapping.
  return BoundedLength(source, size - destinationLength) < size - destinationLength;
}

// These overloads have no bound of their own; they may run only after FitsCat has accepted the
// same pair of strings.
void Append(char *destination, const char *source) {
  strcat(destination, source);
}
void Append(wchar_t *destination, const wchar_t *source) {
  wcscat(destination, source);
}

template <typename Char>
Char *AppendWhole(Char *destination, const Char *source, size_t size, int line,
                  uintptr_t returnAddress) {
  if (!FitsCat(destination, source, size)) {
    BufferTooSmall(line, returnAddress);
  }
  Append(destination, source);
  return destination;
}

template <typename Char>
bool FitsNcat(const Char *destination, size_t size, const Char *source, size_t n) {
  // The bounded concatenation writes at most n characters plus a terminator. With size 10 and 6
  // characters in place, room is 4: n = 3 fits whatever the source holds, and n = 100 fits only if
  // the source ends within 3 characters. When n < room the source is not read here, so it need not
  // be terminated.
  size_t destinationLength = BoundedLength(destination, size);
  if (destinationLength >= size) {
    return false;
  }
  size_t room = size - destinationLength;
  return n < room || BoundedLength(source, room) < room;
}

/*
 * Moves the terminator of a cut output back before a UTF-8 sequence that the cut split.
 * end is the terminator's position (size - 1).
 */
void CutToWholeCharacter(char *buffer, size_t end) {
  if (end == 0) {
    return;
  }
  // Continuation bytes have the form 10xxxxxx, so stepping back over them finds the byte that
  // should start the last sequence.
  size_t position = end - 1;
  while (position > 0 && (static_cast<unsigned char>(buffer[position]) & 0xc0) == 0x80) {
    position--;
  }
  unsigned char lead = static_cast<unsigned char>(buffer[position]);
  if ((lead & 0x80) == 0) {
    return;
  }
  // The lead byte says how long its sequence is. If "abc" and a three-byte character are cut at
  // end 5, the lead is at position 3 and only 2 of its 3 bytes are there, so the terminator moves
  // to 3 and leaves "abc". At end 6 the lengths agree and the character stays. The value 0 stands
  // for a byte that cannot lead; it never equals end - position, which is at least 1, so such a
  // tail is dropped.
  size_t announced = (lead & 0xe0) == 0xc0   ? 2
                     : (lead & 0xf0) == 0xe0 ? 3
                     : (lead & 0xf8) == 0xf0 ? 4
                                             : 0;
  if (announced != end - position) {
    buffer[position] = '\0';
  }
}

// The engine's result as the Str functions report it: cut output is -1 with a whole character
// at the end.
int FinishFixed(int result, char *buffer, size_t size) {
  // The result excludes the terminator, so with size 8 a result of 7 is complete and 8 means the
  // last character was lost. With size 0 nothing passes this test and the return value is
  // negative.
  if (result >= 0 && static_cast<size_t>(result) < size) {
    return result;
  }
  if (size >= 1) {
    CutToWholeCharacter(buffer, size - 1);
  }
  return result < 0 ? result : -1;
}

// A null buffer with size 0 puts the engine in its allocating mode, where it stores the new string
// through the pointer. The caller owns the returned string. length is optional and is written only
// on success.
char *StrVasprintfInternal(size_t *length, const char *format, va_list arguments, bool checked) {
  char *buffer = nullptr;
  int result = BsdPrintf_Vsnprintf(&buffer, 0, format, arguments);
  if (result < 0) {
    buffer = nullptr;
  } else if (length != nullptr) {
    *length = static_cast<size_t>(result);
  }
  // The checked variants end the process here, so their callers never see null; the others must
  // test for it.
  if (checked && buffer == nullptr) {
    Panic("NOT_IMPLEMENTED %s:%d\n", kSourceFile, 627);
  }
  return buffer;
}

// vswprintf does not report how much room it needed, so the text is formatted again into a buffer
// that doubles until it fits. A format of 10 characters starts at the minimum of 64 elements, then
// tries 128, 256 and so on. The caller frees the result.
wchar_t *StrVaswprintfInternal(size_t *length, const wchar_t *format, va_list arguments,
                               bool checked) {
  size_t capacity = 2 * wcslen(format);
  if (capacity < 64) {
    capacity = 64;
  }
  wchar_t *buffer = nullptr;
  for (;;) {
    // Staying within this limit keeps both the byte count for realloc and the doubling at the end
    // of the loop from wrapping.
    if (capacity > SIZE_MAX / sizeof(wchar_t) / 2) {
      free(buffer);
      buffer = nullptr;
      break;
    }
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated, and it still has to be freed.
    wchar_t *grown = static_cast<wchar_t *>(realloc(buffer, capacity * sizeof(wchar_t)));
    if (grown == nullptr) {
      free(buffer);
      buffer = nullptr;
      break;
    }
    buffer = grown;
    // Formatting consumes a va_list, so each pass needs a fresh copy of the untouched original.
    va_list copy;
    va_copy(copy, arguments);
    int result = Str_Vsnwprintf(buffer, capacity, format, copy);
    va_end(copy);
    if (result >= 0) {
      if (length != nullptr) {
        *length = static_cast<size_t>(result);
      }
      break;
    }
    // vswprintf fails the same way for output that does not convert; output that stopped
    // short of the end of the buffer was not cut, and more room will not help.
    if (wcsnlen(buffer, capacity) + 1 < capacity) {
      free(buffer);
      buffer = nullptr;
      break;
    }
    // Only a full buffer gets here: Str_Vsnwprintf puts the terminator in the last element, so at
    // capacity 64 a cut text has length 63, and 63 + 1 is not below 64.
    capacity *= 2;
  }
  if (checked && buffer == nullptr) {
    Panic("NOT_IMPLEMENTED %s:%d\n", kSourceFile, 1092);
  }
  return buffer;
}

}  // namespace

// Works in place and changes only the ASCII letters, whatever the locale, so the bytes of
// multibyte UTF-8 characters stay as they are.
char *Str_ToLower(char *string) {
  for (char *cursor = string; *cursor != '\0'; cursor++) {
    if (*cursor >= 'A' && *cursor <= 'Z') {
      *cursor = static_cast<char>(*cursor - 'A' + 'a');
    }
  }
  return string;
}

char *Str_ToUpper(char *string) {
  for (char *cursor = string; *cursor != '\0'; cursor++) {
    if (*cursor >= 'a' && *cursor <= 'z') {
      *cursor = static_cast<char>(*cursor - 'a' + 'A');
    }
  }
  return string;
}

// RETURN_ADDRESS must be evaluated here, in the public function's own frame; taken inside
// CopyWhole it could name this function instead of its caller.
char *Str_Strcpy(char *destination, const char *source, size_t size) {
  return CopyWhole(destination, source, size, 289, RETURN_ADDRESS());
}

char *Str_Strcat(char *destination, const char *source, size_t size) {
  return AppendWhole(destination, source, size, 411, RETURN_ADDRESS());
}

// size is the whole destination, including the text already there, while n limits only what is
// taken from the source.
char *Str_Strncat(char *destination, size_t size, const char *source, size_t n) {
  if (!FitsNcat(destination, size, source, n)) {
    BufferTooSmall(468, RETURN_ADDRESS());
  }
  strncat(destination, source, n);
  return destination;
}

char *Str_StrcpyBounded(char *destination, const char *source, size_t size) {
  return CopyWhole(destination, source, size, 975, RETURN_ADDRESS());
}

char *Str_StrcatBounded(char *destination, const char *source, size_t size) {
  return AppendWhole(destination, source, size, 1014, RETURN_ADDRESS());
}

size_t Str_Strnlen(const char *string, size_t maximum) {
  return strnlen(string, maximum);
}

char *Str_Strnstr(const char *haystack, const char *needle, size_t n) {
  size_t needleLength = strlen(needle);
  if (needleLength == 0) {
    return const_cast<char *>(haystack);
  }
  // Only the first n bytes of the haystack take part, and a match must lie wholly within them. In
  // "abcdef" with n = 4, "cd" is found at 2 because 2 + 2 <= 4, but "de" is not found. An empty
  // needle has already matched at the start.
  size_t haystackLength = strnlen(haystack, n);
  for (size_t start = 0; start + needleLength <= haystackLength; start++) {
    if (memcmp(haystack + start, needle, needleLength) == 0) {
      return const_cast<char *>(haystack + start);
    }
  }
  return nullptr;
}

int Str_Vsnprintf(char *buffer, size_t size, const char *format, va_list arguments) {
  // A NULL buffer would put the engine in its allocating mode; here it only measures.
  char nothing;
  if (buffer == nullptr) {
    buffer = &nothing;
    size = 0;
  }
  int result = BsdPrintf_Vsnprintf(&buffer, size, format, arguments);
  return FinishFixed(result, buffer, size);
}

int Str_Snprintf(char *buffer, size_t size, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = Str_Vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  return result;
}

// Unlike Str_Snprintf, a cut or failed output ends the process, so a returned value is the full
// length and is below size.
int Str_Sprintf(char *buffer, size_t size, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = Str_Vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  if (result < 0) {
    BufferTooSmall(213, RETURN_ADDRESS());
  }
  return result;
}

int Str_SprintfCLocale(char *buffer, size_t size, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char nothing;
  if (buffer == nullptr) {
    buffer = &nothing;
    size = 0;
  }
  int result = BsdPrintf_VsnprintfC(&buffer, size, format, arguments);
  va_end(arguments);
  // FinishFixed returns a non-negative value only when it passes result through unchanged, so
  // returning result below gives the same length.
  if (FinishFixed(result, buffer, size) < 0) {
    BufferTooSmall(175, RETURN_ADDRESS());
  }
  return result;
}

char *Str_Vasprintf(size_t *length, const char *format, va_list arguments) {
  return StrVasprintfInternal(length, format, arguments, false);
}

char *Str_Asprintf(size_t *length, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char *text = StrVasprintfInternal(length, format, arguments, false);
  va_end(arguments);
  return text;
}

char *Str_CheckedVasprintf(size_t *length, const char *format, va_list arguments) {
  return StrVasprintfInternal(length, format, arguments, true);
}

char *Str_CheckedAsprintf(size_t *length, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char *text = StrVasprintfInternal(length, format, arguments, true);
  va_end(arguments);
  return text;
}

wchar_t *Str_Wcscpy(wchar_t *destination, const wchar_t *source, size_t size) {
  return CopyWhole(destination, source, size, 849, RETURN_ADDRESS());
}

wchar_t *Str_Wcscat(wchar_t *destination, const wchar_t *source, size_t size) {
  return AppendWhole(destination, source, size, 886, RETURN_ADDRESS());
}

wchar_t *Str_Wcsncat(wchar_t *destination, size_t size, const wchar_t *source, size_t n) {
  if (!FitsNcat(destination, size, source, n)) {
    BufferTooSmall(937, RETURN_ADDRESS());
  }
  wcsncat(destination, source, n);
  return destination;
}

// Returns -1 both for output that does not fit and for output that cannot be converted. The last
// element is then set to the terminator, which bounds the buffer for readers and is what
// StrVaswprintfInternal uses to tell the two cases apart.
int Str_Vsnwprintf(wchar_t *buffer, size_t size, const wchar_t *format, va_list arguments) {
  int result = vswprintf(buffer, size, format, arguments);
  if (result >= 0 && static_cast<size_t>(result) < size) {
    return result;
  }
  if (size >= 1) {
    buffer[size - 1] = L'\0';
  }
  return -1;
}

int Str_Snwprintf(wchar_t *buffer, size_t size, const wchar_t *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = Str_Vsnwprintf(buffer, size, format, arguments);
  va_end(arguments);
  return result;
}

// The wide counterpart of Str_Sprintf: a conversion failure also ends the process with the buffer
// message, because Str_Vsnwprintf reports both as -1.
int Str_Swprintf(wchar_t *buffer, size_t size, const wchar_t *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = Str_Vsnwprintf(buffer, size, format, arguments);
  va_end(arguments);
  if (result < 0) {
    BufferTooSmall(717, RETURN_ADDRESS());
  }
  return result;
}

wchar_t *Str_Vaswprintf(size_t *length, const wchar_t *format, va_list arguments) {
  return StrVaswprintfInternal(length, format, arguments, false);
}

wchar_t *Str_Aswprintf(size_t *length, const wchar_t *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  wchar_t *text = StrVaswprintfInternal(length, format, arguments, false);
  va_end(arguments);
  return text;
}

wchar_t *Str_CheckedVaswprintf(size_t *length, const wchar_t *format, va_list arguments) {
  return StrVaswprintfInternal(length, format, arguments, true);
}

wchar_t *Str_CheckedAswprintf(size_t *length, const wchar_t *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  wchar_t *text = StrVaswprintfInternal(length, format, arguments, true);
  va_end(arguments);
  return text;
}
