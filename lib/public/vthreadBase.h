/*
 * Per-thread records (a small thread number, a name, a signal-nesting count) and the
 * process-wide choice of a load fence after atomic read-modify-write operations.
 */
#pragma once

#include <signal.h>

#include <cstdint>

struct VThreadRecord {
  uint32_t number;        // unique among live records; 0, 1 and 2 are never handed out
  char name[32];          // NUL-terminated, at most 31 characters
  int32_t signalNesting;  // depth inside signal handlers; changed atomically
};

/* The calling thread's number; its record is created on first use. */
uint32_t VThreadBase_CurrentId(void);
/* The calling thread's name ("vthread-<number>" until set). Valid while the thread lives. */
const char *VThreadBase_CurrentName(void);
/* Keeps at most the first 31 bytes of name. */
void VThreadBase_SetName(const char *name);
bool VThreadBase_IsInSignal(void);
/* Adds one to the nesting count when isInSignal is true, subtracts one otherwise. The thread
 * argument is ignored: the calling thread's record changes. */
void VThreadBase_SetIsInSignal(uint32_t thread, bool isInSignal);
/* Installs a prepared record (allocated with malloc) for the calling thread. False, and the record
 * left to the caller, when the thread has a record already. */
bool VThreadBase_InitWithRecord(VThreadRecord *record);
/* Detaches the calling thread's record and destroys it; its number becomes free. */
void VThreadBase_ForgetSelf(void);
/* Replaces the hooks that make and destroy records. The create hook must install a record with
 * VThreadBase_InitWithRecord; the free hook receives the record being destroyed. */
void VThreadBase_SetRecordHooks(void (*createRecord)(void), void (*freeRecord)(VThreadRecord *));
/* pthread_sigmask. */
int VThreadBase_SigMask(int how, const sigset_t *newMask, sigset_t *oldMask);

/* Whether every atomic read-modify-write must be followed by a load fence, and whether that
 * choice has been made yet. */
extern "C" uint8_t AtomicUseFence;
extern "C" uint8_t atomicFenceInitialized;

/* Makes the fence choice from the processor's identification; repeat calls choose the same. */
void Atomic_InitFence(void);

/* Follows every atomic read-modify-write: some early AMD processors let later loads pass a locked
 * instruction. */
inline void AtomicEpilogue(void) {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_expect(AtomicUseFence != 0, 0)) {
    __asm__ __volatile__("lfence" ::: "memory");
  }
#endif
}
