/*
 * Str: bounded copies and formatting.
 */
#include "str.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "panic.h"

namespace {
[[noreturn]] void BufferTooSmall(int line) {
  Panic("%s:%d Buffer too small 0x%x\n", "lib/string/str", line,
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(__builtin_return_address(0))));
}
}  // namespace

char *Str_Strcpy(char *destination, const char *source, size_t size) {
  size_t length = strlen(source);
  if (length >= size) {
    BufferTooSmall(289);
  }
  memcpy(destination, source, length + 1);
  return destination;
}

int Str_Vsnprintf(char *buffer, size_t size, const char *format, va_list arguments) {
  int result = vsnprintf(buffer, size, format, arguments);
  return result >= 0 && static_cast<size_t>(result) < size ? result : -1;
}

int Str_Snprintf(char *buffer, size_t size, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = Str_Vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  return result;
}

int Str_Sprintf(char *buffer, size_t size, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = Str_Vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  if (result < 0) {
    BufferTooSmall(213);
  }
  return result;
}

char *Str_Vasprintf(size_t *length, const char *format, va_list arguments) {
  char *text = nullptr;
  int result = vasprintf(&text, format, arguments);
  if (result < 0) {
    return nullptr;
  }
  if (length != nullptr) {
    *length = static_cast<size_t>(result);
  }
  return text;
}

char *Str_Asprintf(size_t *length, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char *text = Str_Vasprintf(length, format, arguments);
  va_end(arguments);
  return text;
}

char *Str_CheckedVasprintf(size_t *length, const char *format, va_list arguments) {
  char *text = Str_Vasprintf(length, format, arguments);
  if (text == nullptr) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/string/str", 627);
  }
  return text;
}

char *Str_CheckedAsprintf(size_t *length, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char *text = Str_CheckedVasprintf(length, format, arguments);
  va_end(arguments);
  return text;
}
