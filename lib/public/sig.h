/*
 * Signals: one common handler for the signals a process cares about, orderly logging and core
 * dumps for faults, callbacks run at once in the handler or later from the poll loop through a
 * self-pipe, per-thread crash catchers, and regions treated specially in a core dump.
 */
#pragma once

#include <setjmp.h>
#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

/* Disposition states of a signal (the low four bits of Sig_SetDisposition's flags). */
enum {
  SIG_STATE_UNTOUCHED = 0,
  SIG_STATE_DEFAULT = 1,  // logged, then a panic (or the default action for a few)
  SIG_STATE_SERIAL = 2,   // callback run one at a time, deferred through the pipe
  SIG_STATE_NOT_SUPPORTED = 3,
  SIG_STATE_IMMEDIATE = 4,  // callback run inside the handler
  SIG_STATE_IGNORE = 5,
};
/* Flag bit: call the handler that was installed before the module's first. */
constexpr int SIG_FLAG_CHAIN = 0x10;

/* Number of crash catchers: one per thread number. */
constexpr int SIG_MAX_CRASH_CATCHERS = 96;

typedef void (*SigCallback)(int signal, siginfo_t *info, ucontext_t *context, void *clientData);
/* Called in the handler for a crash signal no crash catcher takes. */
typedef void (*SigCrashCallback)(int signal, siginfo_t *info, ucontext_t *context);
/* Called in the dumping child before the dump. */
typedef void (*SigPreDumpCallback)(void *argument);

/* A thread arms its catcher (armed = true after setjmp returned 0); a crash signal then jumps
 * back to it with the signal number, with the interrupted signal mask restored. */
struct SigCrashCatcherEntry {
  jmp_buf jumpBuffer;
  volatile bool armed;
};
extern SigCrashCatcherEntry SigCrashCatcher[SIG_MAX_CRASH_CATCHERS];

/* Installs the handlers and the self-pipe (its reader registered with the poll layer). Once per
 * process; a second call logs and changes nothing. Always true; failures panic. */
bool Sig_Init(void);
void Sig_Exit(void);
/* flags & 0xF is the new state, flags & SIG_FLAG_CHAIN asks for chaining. Illegal transitions
 * panic. */
void Sig_SetDisposition(int signal, int flags, SigCallback callback, void *clientData);
void Sig_SetCrashCallback(SigCrashCallback callback);
/* The argument is kept only with a function. */
void Sig_SetPreDumpCallback(SigPreDumpCallback callback, void *argument);
/* Serial callbacks run inside the handler only while the depth is 1 or more. */
void Sig_AdjustSerialDepth(bool up);
/* Ends a serial callback's delivery: the signal may be delivered again. */
void Sig_Continue(int signal);
/* A ready-made callback that warns and continues; clientData is a text or NULL. */
void Sig_IgnoreCallback(int signal, siginfo_t *info, ucontext_t *context, void *clientData);
/* The instruction, stack and frame pointers of an interrupted context. */
void Sig_ContextRegisters(const ucontext_t *context, uintptr_t *eip, uintptr_t *esp,
                          uintptr_t *ebp);
/* Blocks the asynchronous signals for the calling thread once the module is initialised. */
void Sig_BlockAsyncSignals(void);
/* add: register the region (exclude: unmapped before a dump, else copied into private memory);
 * !add: forget it. Nothing without a region table. */
void Sig_SetCoreDumpRegion(bool add, bool exclude, void *start, size_t length);
/* Has a forked child dump core and logs the core file's name. The child's pid, or 0. */
pid_t Sig_CoreDump(void);
