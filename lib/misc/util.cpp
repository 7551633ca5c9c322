/*
 * Checked allocation: out of memory ends the process through Panic, naming the caller.
 */
#include "util.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "panic.h"

namespace {

// Wraps the C allocators so that callers needn't test for failure: a null result that means out of
// memory ends in Panic with the caller's file and line. Null for a request of zero bytes, or for a
// null string to copy, is passed through as a normal result. A bug number of -1 means that there
// is none to print. Operator new gets the same treatment through a handler installed during static
// initialization.
[[noreturn]] void AllocationFailed(int32_t bugNumber, const char *file, int line) {
  if (bugNumber == -1) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", file, line);
  }
  Panic("Unrecoverable memory allocation failure at %s:%d.  Bug number: %d\n", file, line,
        bugNumber);
}

// Operator new shares the allocators' fate when memory runs out.
[[noreturn]] void NewHandler() {
  Panic("Unrecoverable memory allocation failure at %s:%d\n", "operator new", 0);
}

// The variable exists for its initializer: the comma expression installs the handler, then yields
// true.
const bool newHandlerInstalled = (std::set_new_handler(NewHandler), true);

}  // namespace

void *Util_CheckedMalloc(int32_t bugNumber, size_t size, const char *file, int line) {
  void *block = malloc(size);
  // malloc may return null for size 0, which isn't a failure.
  if (block == nullptr && size != 0) {
    AllocationFailed(bugNumber, file, line);
  }
  return block;
}

void *Util_CheckedCalloc(int32_t bugNumber, size_t count, size_t size, const char *file,
                         int line) {
  void *block = calloc(count, size);
  // calloc also returns null when count times size overflows, so that case ends in Panic as well.
  if (block == nullptr && count != 0 && size != 0) {
    AllocationFailed(bugNumber, file, line);
  }
  return block;
}

void *Util_CheckedRealloc(int32_t bugNumber, void *old, size_t size, const char *file, int line) {
  void *block = realloc(old, size);
  // With size 0, null may simply mean that the old block was released.
  if (block == nullptr && size != 0) {
    AllocationFailed(bugNumber, file, line);
  }
  return block;
}

char *Util_CheckedStrdup(int32_t bugNumber, const char *string, const char *file, int line) {
  if (string == nullptr) {
    return nullptr;
  }
  char *copy = strdup(string);
  if (copy == nullptr) {
    AllocationFailed(bugNumber, file, line);
  }
  return copy;
}

// Copies at most n bytes, stopping at a zero byte, and terminates the copy. The buffer needs no
// terminator of its own within n bytes: "abcdef" with n 3 gives "abc".
char *Util_CheckedStrndup(int32_t bugNumber, const char *buffer, size_t n, const char *file,
                          int line) {
  if (buffer == nullptr) {
    return nullptr;
  }
  const void *zero = memchr(buffer, '\0', n);
  size_t length = zero != nullptr ? static_cast<size_t>(static_cast<const char *>(zero) - buffer)
                                  : n;
  // Adding 1 for the terminator would wrap to 0 here and allocate too little.
  if (length == SIZE_MAX) {
    AllocationFailed(bugNumber, file, line);
  }
  char *copy = static_cast<char *>(malloc(length + 1));
  if (copy == nullptr) {
    AllocationFailed(bugNumber, file, line);
  }
  memcpy(copy, buffer, length);
  copy[length] = '\0';
  return copy;
}
