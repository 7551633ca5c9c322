/*
 * Signal handling.
 */
#include "sig.h"

#include "panic.h"

SigCrashCatcherEntry SigCrashCatcher[SIG_MAX_CRASH_CATCHERS];

bool Sig_Init(void) { return true; }
void Sig_Exit(void) {}
void Sig_SetDisposition(int, int, SigCallback, void *) {}
void Sig_SetCrashCallback(SigCrashCallback) {}
void Sig_SetPreDumpCallback(SigPreDumpCallback, void *) {}
void Sig_AdjustSerialDepth(bool) {}
void Sig_Continue(int) {}
void Sig_IgnoreCallback(int, siginfo_t *, ucontext_t *, void *) {}
void Sig_ContextRegisters(const ucontext_t *, uintptr_t *eip, uintptr_t *esp, uintptr_t *ebp) {
  *eip = *esp = *ebp = 0;
}
void Sig_BlockAsyncSignals(void) {}
void Sig_SetCoreDumpRegion(bool, bool, void *, size_t) {}
pid_t Sig_CoreDump(void) { return 0; }
