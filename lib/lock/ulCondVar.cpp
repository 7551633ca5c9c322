/*
 * Condition variables bound to one exclusive or recursive lock. A wait gives up the lock's whole
 * recursion depth at once and takes it back afterwards.
 */
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>

#include "panic.h"
#include "ulInt.h"
#include "util.h"

// Lets a thread that holds a lock sleep until another thread signals or a time limit passes.
// Creation ties the variable to one lock's header and mutex, and a wait with another lock, or by a
// thread that does not own the lock, panics. The lock must outlive the variable, since panic
// messages read its name through the header. A wait does not report whether it timed out, so
// callers must test their own condition again after it returns.
struct MXUserCondVar {
  uint32_t signature;
  MXUserHeader *header;     // the lock the variable was made for
  MXRecLock *ownerRecLock;  // that lock's mutex
  // Counts a thread from before it sleeps until it has the lock back, so one that was signaled but
  // still waits for the mutex is included.
  std::atomic<int32_t> waiters;
  pthread_cond_t condObject;
};

MXUserCondVar *MXUserCreateCondVar(MXUserHeader *header, MXRecLock *lock) {
  MXUserCondVar *condVar = static_cast<MXUserCondVar *>(Util_SafeCalloc(1, sizeof *condVar));
  new (&condVar->waiters) std::atomic<int32_t>(0);
  if (pthread_cond_init(&condVar->condObject, nullptr) != 0) {
    free(condVar);
    return nullptr;
  }
  condVar->signature = MXUserGetSignature(MXUSER_TYPE_CONDVAR);
  condVar->header = header;
  condVar->ownerRecLock = lock;
  return condVar;
}

void MXUserWaitCondVar(MXUserHeader *header, MXRecLock *lock, MXUserCondVar *condVar,
                       uint32_t msecWait) {
  if (condVar->ownerRecLock != lock) {
    Panic("%s: invalid use of lock %s with condVar (0x%p; %s)\n", "MXUserWaitCondVar", header->name,
          static_cast<void *>(condVar), condVar->header->name);
  }
  if (!MXRecLockIsOwner(lock)) {
    Panic("%s: lock %s for condVar (0x%p) not owned\n", "MXUserWaitCondVar", condVar->header->name,
          static_cast<void *>(condVar));
  }

  condVar->waiters.fetch_add(1, std::memory_order_acq_rel);
  MXUserAtomicEpilogue();
  // The native mutex is locked once whatever the depth, so the single unlock inside the pthread
  // wait frees it. Count and owner must be cleared before that, while the mutex is still held,
  // because the next thread to take it expects a count of 0.
  int32_t savedCount = lock->count.load(std::memory_order_relaxed);
  lock->count.store(0, std::memory_order_relaxed);
  lock->owner.store(kNoOwner, std::memory_order_relaxed);

  int err;
  if (msecWait == MXUSER_WAIT_INFINITE) {
    err = pthread_cond_wait(&condVar->condObject, &lock->nativeLock);
  } else {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The pthread call wants an absolute time with less than a second in tv_nsec, so the sum is
    // made in nanoseconds and then split. At 100 s and 999500 us, a wait of 1500 ms gives 102 s
    // and 499500000 ns.
    uint64_t deadline = static_cast<uint64_t>(now.tv_sec) * 1000000000ull +
                        static_cast<uint64_t>(now.tv_usec) * 1000ull +
                        static_cast<uint64_t>(msecWait) * 1000000ull;
    struct timespec endTime;
    endTime.tv_sec = static_cast<time_t>(deadline / 1000000000ull);
    endTime.tv_nsec = static_cast<long>(deadline % 1000000000ull);
    err = pthread_cond_timedwait(&condVar->condObject, &lock->nativeLock, &endTime);
  }

  // The mutex is held again here, after a timeout too. A thread that waited at depth 3 finds count
  // 0, becomes owner and goes back to 3.
  MXRecLockIncCount(lock, savedCount);
  if (err != 0 && err != ETIMEDOUT) {
    Panic("%s: failure %d on condVar (0x%p; %s)\n", "MXUserWaitInternal", err,
          static_cast<void *>(condVar), condVar->header->name);
  }
  condVar->waiters.fetch_sub(1, std::memory_order_acq_rel);
  MXUserAtomicEpilogue();
}

void MXUser_SignalCondVar(MXUserCondVar *condVar) {
  int err = pthread_cond_signal(&condVar->condObject);
  if (err != 0) {
    Panic("%s: failure %d on condVar (0x%p; %s) \n", "MXUser_SignalCondVar", err,
          static_cast<void *>(condVar), condVar->header->name);
  }
}

void MXUser_BroadcastCondVar(MXUserCondVar *condVar) {
  int err = pthread_cond_broadcast(&condVar->condObject);
  if (err != 0) {
    Panic("%s: failure %d on condVar (0x%p; %s) \n", "MXUser_BroadcastCondVar", err,
          static_cast<void *>(condVar), condVar->header->name);
  }
}

void MXUser_DestroyCondVar(MXUserCondVar *condVar) {
  if (condVar == nullptr) {
    return;
  }
  if (condVar->waiters.load(std::memory_order_acquire) != 0) {
    Panic("%s: Attempted destroy on active condVar (0x%p; %s)\n", "MXUser_DestroyCondVar",
          static_cast<void *>(condVar), condVar->header->name);
  }
  condVar->signature = 0;
  pthread_cond_destroy(&condVar->condObject);
  free(condVar);
}
