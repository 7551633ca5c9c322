/*
 * Panic: the message goes to standard error and the process ends with status 255.
 * A panic while panicking ends at once with "Panic loop\n" and status 1.
 */
#include "panic.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "str.h"

namespace {
std::atomic<int> panicDepth{0};
bool postMessages = true;
bool coreDumpOnPanic = true;
int32_t breakOnPanic = 0;
int32_t coreDumpFlags = 0;
char *storedText = nullptr;
}  // namespace

void Panic_LoadSettings(void) {}
void Panic_SetPostMessages(bool value) { postMessages = value; }
bool Panic_GetPostMessages(void) { return postMessages; }
void Panic_SetCoreDumpOnPanic(bool value) { coreDumpOnPanic = value; }
bool Panic_GetCoreDumpOnPanic(void) { return coreDumpOnPanic; }
void Panic_SetCoreDumpFlags(int32_t value) { coreDumpFlags = value; }
int32_t Panic_GetCoreDumpFlags(void) { return coreDumpFlags; }
void Panic_SetBreakOnPanic(bool value) { breakOnPanic = value ? 2 : 0; }
bool Panic_GetBreakOnPanic(void) { return breakOnPanic > 1; }
void Panic_SetStoredText(const char *text) {
  free(storedText);
  storedText = text != nullptr ? strdup(text) : nullptr;
}
const char *Panic_GetStoredText(void) { return storedText; }
bool Panic_ReserveAddressSpace(void) { return true; }
void Panic_CoreDump(void) {}
void Panic_PostMessage(const char *) {}
void Panic_PrintLoadedObjects(bool) {}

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
