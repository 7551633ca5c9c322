/*
 * Panic: the message goes to standard error and the process ends with status 255.
 * A panic while panicking ends at once with "Panic loop\n" and status 1.
 */
#include "panic.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "log.h"
#include "str.h"

namespace {
std::atomic<int> panicDepth{0};
}

void Panic_Panic(const char *format, va_list arguments) {
  if (panicDepth.fetch_add(1) != 0) {
    static const char loop[] = "Panic loop\n";
    (void)!write(STDERR_FILENO, loop, sizeof loop - 1);
    _exit(1);
  }
  char message[1024];
  Str_Vsnprintf(message, sizeof message, format, arguments);
  fputs(message, stderr);
  fflush(stderr);
  Log("%s", message);
  exit(-1);
}

void Panic(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Panic_Panic(format, arguments);
}
