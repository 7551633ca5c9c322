/*
 * Exclusive locks.
 */
#include <cstdlib>

#include "log.h"
#include "panic.h"
#include "ulInt.h"
#include "util.h"

// Wraps the recursive mutex in a named, ranked and listed object. Acquire, try and release go
// straight to that mutex, so a thread that acquires twice must release twice. Condition variables
// made here are bound to the same mutex, and waits pass it along with the header. A lock must be
// fully released before it is destroyed.
struct MXUserExclLock {
  MXUserHeader header;
  MXRecLock recursiveLock;
  void *statsMem;
};

namespace {

void MXUserDumpExclLock(MXUserHeader *header) {
  // The cast holds only while header is the first member of the lock.
  MXUserExclLock *lock = reinterpret_cast<MXUserExclLock *>(header);
  Warning("%s: Exclusive lock @ %p\n", "MXUserDumpExclLock", static_cast<void *>(lock));
  Warning("\tsignature 0x%X\n", header->signature);
  Warning("\tname %s\n", header->name);
  Warning("\trank 0x%X\n", header->rank);
  Warning("\tserial number %u\n", header->serialNumber);
  Warning("\tcount %d\n", lock->recursiveLock.count.load(std::memory_order_relaxed));
  Warning("\taddress of owner data %p\n", static_cast<void *>(&lock->recursiveLock.owner));
}

MXUserExclLock *MXUserCreateExclLock(const char *name, MX_Rank rank, const void *caller) {
  MXUserExclLock *lock = static_cast<MXUserExclLock *>(Util_SafeCalloc(1, sizeof *lock));
  // The memory comes from calloc, so the mutex object with its atomics has to be constructed in
  // place before use.
  new (&lock->recursiveLock) MXRecLock;
  char *properName = name == nullptr ? MXUserDefaultName("X", caller) : Util_SafeStrdup(name);
  if (!MXRecLockInit(&lock->recursiveLock)) {
    free(properName);
    free(lock);
    return nullptr;
  }
  lock->header.signature = MXUserGetSignature(MXUSER_TYPE_EXCL);
  lock->header.name = properName;
  lock->header.rank = rank;
  lock->header.serialNumber = MXUserAllocSerialNumber();
  lock->header.statsAction = nullptr;
  lock->statsMem = nullptr;
  lock->header.dumpFunc = MXUserDumpExclLock;
  // Listing comes last, because from here on other threads can reach the header.
  MXUserAddToList(&lock->header);
  return lock;
}

}  // namespace

// Must not be inlined: the return address names an unnamed lock after the code that called this
// function.
__attribute__((noinline)) MXUserExclLock *MXUser_CreateExclLock(const char *name, MX_Rank rank) {
  return MXUserCreateExclLock(name, rank, __builtin_return_address(0));
}

__attribute__((noinline)) MXUserExclLock *MXUser_CreateSingletonExclLock(
    std::atomic<MXUserExclLock *> *slot, const char *name, MX_Rank rank) {
  // Taken here and not inside the lambda, where the return address would point into the singleton
  // helper.
  void *caller = __builtin_return_address(0);
  return MXUserCreateSingleton(
      slot, [&] { return MXUserCreateExclLock(name, rank, caller); }, MXUser_DestroyExclLock);
}

void MXUser_DestroyExclLock(MXUserExclLock *lock) {
  if (lock == nullptr) {
    return;
  }
  // A hold by the calling thread counts too, so destroying a lock one still holds panics.
  if (lock->recursiveLock.count.load(std::memory_order_relaxed) > 0) {
    MXUserMisusePanic(&lock->header, "%s: Destroy of an acquired exclusive lock\n",
                      "MXUser_DestroyExclLock");
  }
  lock->header.signature = 0;
  MXRecLockDestroy(&lock->recursiveLock);
  // The header leaves the list before its name and memory are freed, so a walk under the list lock
  // cannot meet freed memory.
  MXUserRemoveFromList(&lock->header);
  free(lock->header.name);
  lock->header.name = nullptr;
  free(lock);
}

void MXUser_AcquireExclLock(MXUserExclLock *lock) {
  MXRecLockAcquire(&lock->recursiveLock);
}

bool MXUser_TryAcquireExclLock(MXUserExclLock *lock) {
  return MXRecLockTryAcquire(&lock->recursiveLock);
}

void MXUser_ReleaseExclLock(MXUserExclLock *lock) {
  MXRecLockRelease(&lock->recursiveLock);
}

// The owner alone is enough, since the last release and a condition wait both reset it to
// kNoOwner.
bool MXUser_IsCurThreadHoldingExclLock(MXUserExclLock *lock) {
  return lock->recursiveLock.owner.load(std::memory_order_relaxed) == MXUserSelf();
}

MXUserCondVar *MXUser_CreateCondVarExclLock(MXUserExclLock *lock) {
  return MXUserCreateCondVar(&lock->header, &lock->recursiveLock);
}

void MXUser_WaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar) {
  MXUserWaitCondVar(&lock->header, &lock->recursiveLock, condVar, MXUSER_WAIT_INFINITE);
}

void MXUser_TimedWaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar,
                                     uint32_t msecWait) {
  MXUserWaitCondVar(&lock->header, &lock->recursiveLock, condVar, msecWait);
}
