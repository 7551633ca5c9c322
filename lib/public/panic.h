/*
 * The one fatal-error routine. Conditions that must not happen end here; it never returns.
 */
#pragma once

#include <cstdarg>
#include <cstdint>

/* Formats the message, logs it, records a backtrace and a core dump as configured, and ends the
 * process with exit status 255. A panic during a panic writes "Panic loop\n" and exits with 1. */
[[noreturn]] void Panic(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The body of Panic, for callers that already hold an argument list. */
[[noreturn]] void Panic_Panic(const char *format, va_list arguments)
    __attribute__((format(printf, 1, 0)));

/* Reads "coreDumpOnPanic", "panic.loopOnPanic", "panic.breakOnPanic" and "coreDumpFlags". */
void Panic_LoadSettings(void);

/* Process-wide settings; only the panic body reads them. */
void Panic_SetPostMessages(bool postMessages);
bool Panic_GetPostMessages(void);
void Panic_SetCoreDumpOnPanic(bool coreDump);
bool Panic_GetCoreDumpOnPanic(void);
void Panic_SetCoreDumpFlags(int32_t flags);
int32_t Panic_GetCoreDumpFlags(void);
/* Stored as 2 for true, 0 for false; read as true when above 1. */
void Panic_SetBreakOnPanic(bool breakOnPanic);
bool Panic_GetBreakOnPanic(void);
/* Copies text (NULL clears it). The stored text stays owned by the panic module. */
void Panic_SetStoredText(const char *text);
const char *Panic_GetStoredText(void);

/* Reserves the address space "panic.addrSpaceReservedKB" asks for (at most 20480 KB), kept free
 * for the core dump. Always true. */
bool Panic_ReserveAddressSpace(void);
/* Releases the reserve and has a forked child dump core. */
void Panic_CoreDump(void);
/* Posts the unrecoverable-error message for an already formatted message. */
void Panic_PostMessage(const char *message);
/* Logs the loaded objects and their text ranges; without verbose only the main program's. */
void Panic_PrintLoadedObjects(bool verbose);

/* Assertion forms: the message names the source file and line. */
#define NOT_IMPLEMENTED() Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__)
#define NOT_REACHED() Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__)
#define NOT_IMPLEMENTED_BUG(bug) \
  Panic("NOT_IMPLEMENTED %s:%d bugNr=%d\n", __FILE__, __LINE__, (bug))
#define NOT_REACHED_BUG(bug) Panic("NOT_REACHED %s:%d bugNr=%d\n", __FILE__, __LINE__, (bug))
#define ASSERT_BUG(bug, condition)                                 \
  do {                                                             \
    if (__builtin_expect(!(condition), 0)) {                       \
      Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, (bug)); \
    }                                                              \
  } while (0)
#define VERIFY(condition)                         \
  do {                                            \
    if (__builtin_expect(!(condition), 0)) {      \
      Panic("PANIC %s:%d\n", __FILE__, __LINE__); \
    }                                             \
  } while (0)
#define VERIFY_MEM_ALLOC(pointer)                     \
  do {                                                \
    if (__builtin_expect((pointer) == nullptr, 0)) {  \
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__); \
    }                                                 \
  } while (0)
