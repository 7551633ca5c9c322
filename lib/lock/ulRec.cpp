/*
 * Recursive locks. They are reference counted: every operation holds a reference for its
 * duration, so a lock whose last reference is dropped elsewhere lives until the operation ends.
 */
#include <cstdlib>

#include "log.h"
#include "panic.h"
#include "str.h"
#include "ulInt.h"
#include "util.h"

// Implements a recursive mutex with a reference count that either owns its MXRecLock or forwards
// to an external lock through the MXUserMX_ hooks, with externalLock choosing the path. Creation
// leaves the count at 1 for the creator. An operation such as acquire adds a reference before it
// reads the lock and drops it at the end, and the drop that reaches zero in
// MXUserCondDestroyRecLock frees the memory. Ordinary locks also join the shared list of locks,
// while bound ones stay out of it.
struct MXUserRecLock {
  MXUserHeader header;
  MXRecLock recursiveLock;
  void *statsMem;
  std::atomic<uint32_t> refCount;
  void *externalLock;  // bound lock served by the external hooks; NULL for an ordinary lock
};

namespace {

void MXUserDumpRecLockHeader(MXUserHeader *header) {
  MXUserRecLock *lock = reinterpret_cast<MXUserRecLock *>(header);
  Warning("%s: Recursive lock @ %p\n", "MXUserDumpRecLock", static_cast<void *>(lock));
  Warning("\tsignature 0x%X\n", header->signature);
  Warning("\tname %s\n", header->name);
  Warning("\trank 0x%X\n", header->rank);
  Warning("\tserial number %u\n", header->serialNumber);
  Warning("\treference count %u\n", lock->refCount.load(std::memory_order_relaxed));
  if (lock->externalLock != nullptr) {
    Warning("\tvmmLock %p\n", lock->externalLock);
  } else {
    Warning("\tcount %d\n", lock->recursiveLock.count.load(std::memory_order_relaxed));
    Warning("\taddress of owner data %p\n", static_cast<void *>(&lock->recursiveLock.owner));
  }
}

MXUserRecLock *MXUserCreateRecLock(const char *name, MX_Rank rank, const void *caller) {
  MXUserRecLock *lock = static_cast<MXUserRecLock *>(Util_SafeCalloc(1, sizeof *lock));
  // The block is zeroed raw memory, so placement new starts the life of the members that hold
  // atomics before anything is stored in them.
  new (&lock->recursiveLock) MXRecLock;
  new (&lock->refCount) std::atomic<uint32_t>;
  char *properName = name == nullptr ? MXUserDefaultName("R", caller) : Util_SafeStrdup(name);
  // On failure no serial number has been used and the list has no entry, so freeing the two blocks
  // undoes everything.
  if (!MXRecLockInit(&lock->recursiveLock)) {
    free(properName);
    free(lock);
    return nullptr;
  }
  lock->header.signature = MXUserGetSignature(MXUSER_TYPE_REC);
  lock->header.name = properName;
  lock->header.rank = rank;
  lock->header.serialNumber = MXUserAllocSerialNumber();
  lock->header.statsAction = nullptr;
  lock->statsMem = nullptr;
  lock->header.dumpFunc = MXUserDumpRecLockHeader;
  lock->refCount.store(1, std::memory_order_relaxed);
  lock->externalLock = nullptr;
  // Listing comes last because a walker of the list may read the name, rank and serial number as
  // soon as the header is linked.
  MXUserAddToList(&lock->header);
  return lock;
}

void MXUserCondDestroyRecLock(MXUserRecLock *lock) {
  // fetch_sub returns the value before the drop, so 1 means this caller held the last reference
  // and must do the teardown. With 2, another holder remains and nothing more may be touched here.
  uint32_t previous = lock->refCount.fetch_sub(1, std::memory_order_acq_rel);
  MXUserAtomicEpilogue();
  if (previous != 1) {
    return;
  }
  // A bound lock never had its MXRecLock initialised and was never listed, so both undo steps
  // apply to ordinary locks only.
  if (lock->externalLock == nullptr) {
    if (lock->recursiveLock.count.load(std::memory_order_relaxed) > 0) {
      MXUserMisusePanic(&lock->header, "%s: Destroy of an acquired recursive lock\n",
                        "MXUserCondDestroyRecLock");
    }
    MXRecLockDestroy(&lock->recursiveLock);
    MXUserRemoveFromList(&lock->header);
  }
  lock->header.signature = 0;
  free(lock->header.name);
  lock->header.name = nullptr;
  free(lock);
}

/* Holds a reference for the length of one operation. */
class MXUserRecReference {
 public:
  // The caller must already own a reference, since the count itself lives in the memory that it
  // protects.
  MXUserRecReference(MXUserRecLock *lock, const char *operation)
      : lock_(lock), operation_(operation) {
    lock_->refCount.fetch_add(1, std::memory_order_acq_rel);
    MXUserAtomicEpilogue();
  }
  ~MXUserRecReference() {
    uint32_t previous = lock_->refCount.fetch_sub(1, std::memory_order_acq_rel);
    MXUserAtomicEpilogue();
    // This guard never frees the lock. If its own drop is the last one, the caller's reference
    // vanished during the operation, and that is treated as fatal.
    if (previous == 1) {
      Panic("%s: Zero reference count upon exit\n", operation_);
    }
  }
  MXUserRecReference(const MXUserRecReference &) = delete;
  MXUserRecReference &operator=(const MXUserRecReference &) = delete;

 private:
  MXUserRecLock *lock_;
  const char *operation_;
};

}  // namespace

// Kept out of line so that the return address is that of the code asking for the lock, which goes
// into the default name when name is null.
__attribute__((noinline)) MXUserRecLock *MXUser_CreateRecLock(const char *name, MX_Rank rank) {
  return MXUserCreateRecLock(name, rank, __builtin_return_address(0));
}

__attribute__((noinline)) MXUserRecLock *MXUser_CreateSingletonRecLock(
    std::atomic<MXUserRecLock *> *slot, const char *name, MX_Rank rank) {
  // Taken outside the lambda, because inside it the return address would point at whatever calls
  // the lambda.
  void *caller = __builtin_return_address(0);
  return MXUserCreateSingleton(
      slot, [&] { return MXUserCreateRecLock(name, rank, caller); }, MXUser_DestroyRecLock);
}

void MXUser_DestroyRecLock(MXUserRecLock *lock) {
  if (lock != nullptr) {
    MXUserCondDestroyRecLock(lock);
  }
}

void MXUser_DropRecLockReference(MXUserRecLock *lock) {
  MXUserCondDestroyRecLock(lock);
}

// Each added reference needs one MXUser_DropRecLockReference to balance it, or the lock is never
// freed.
void MXUser_AddRecLockReference(MXUserRecLock *lock) {
  lock->refCount.fetch_add(1, std::memory_order_acq_rel);
  MXUserAtomicEpilogue();
}

void MXUser_AcquireRecLock(MXUserRecLock *lock) {
  MXUserRecReference reference(lock, "MXUser_AcquireRecLock");
  if (lock->externalLock != nullptr) {
    MXUserMX_LockRec(lock->externalLock);
  } else {
    MXRecLockAcquire(&lock->recursiveLock);
  }
}

bool MXUser_TryAcquireRecLock(MXUserRecLock *lock) {
  MXUserRecReference reference(lock, "MXUser_TryAcquireRecLock");
  if (lock->externalLock != nullptr) {
    return MXUserMX_TryLockRec(lock->externalLock);
  }
  return MXRecLockTryAcquire(&lock->recursiveLock);
}

// Uses a plain increment instead of the guard because its final drop may free the lock. If another
// thread destroys the lock after the increment, the count goes from 2 to 1, and the closing call
// then sees 1 and does the teardown.
void MXUser_ReleaseRecLock(MXUserRecLock *lock) {
  // The closing step may be what destroys a lock whose last reference went while it was held.
  lock->refCount.fetch_add(1, std::memory_order_acq_rel);
  MXUserAtomicEpilogue();
  if (lock->externalLock != nullptr) {
    MXUserMX_UnlockRec(lock->externalLock);
  } else {
    MXRecLockRelease(&lock->recursiveLock);
  }
  MXUserCondDestroyRecLock(lock);
}

bool MXUser_IsCurThreadHoldingRecLock(MXUserRecLock *lock) {
  MXUserRecReference reference(lock, "MXUser_IsCurThreadHoldingRecLock");
  if (lock->externalLock != nullptr) {
    return MXUserMX_IsLockedByCurThreadRec(lock->externalLock);
  }
  // Relaxed order is enough, as a thread sees its own earlier stores and the question concerns
  // only the calling thread.
  return lock->recursiveLock.owner.load(std::memory_order_relaxed) == MXUserSelf();
}

void MXUser_DumpRecLock(MXUserRecLock *lock) {
  MXUserRecReference reference(lock, "MXUser_DumpRecLock");
  MXUserDumpRecLockHeader(&lock->header);
}

// Answers false to every command and never reads the variable arguments.
bool MXUser_ControlRecLock(MXUserRecLock *lock, uint32_t /*command*/, ...) {
  MXUserRecReference reference(lock, "MXUser_ControlRecLock");
  return false;
}

MXUserCondVar *MXUser_CreateCondVarRecLock(MXUserRecLock *lock) {
  MXUserRecReference reference(lock, "MXUser_CreateCondVarRecLock");
  return MXUserCreateCondVar(&lock->header, &lock->recursiveLock);
}

void MXUser_WaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar) {
  MXUserRecReference reference(lock, "MXUser_WaitCondVarRecLock");
  MXUserWaitCondVar(&lock->header, &lock->recursiveLock, condVar, MXUSER_WAIT_INFINITE);
}

// Passing MXUSER_WAIT_INFINITE as msecWait makes this the same as the untimed wait.
void MXUser_TimedWaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar,
                                    uint32_t msecWait) {
  MXUserRecReference reference(lock, "MXUser_TimedWaitCondVarRecLock");
  MXUserWaitCondVar(&lock->header, &lock->recursiveLock, condVar, msecWait);
}

MXUserRecLock *MXUser_BindExternalRecLock(void *externalLock, MX_Rank rank) {
  // All four hooks are checked once here, which is why the operations above call them without a
  // test of their own.
  if (externalLock == nullptr || MXUserMX_LockRec == nullptr || MXUserMX_UnlockRec == nullptr ||
      MXUserMX_TryLockRec == nullptr || MXUserMX_IsLockedByCurThreadRec == nullptr) {
    return nullptr;
  }
  MXUserRecLock *lock = static_cast<MXUserRecLock *>(Util_SafeCalloc(1, sizeof *lock));
  new (&lock->recursiveLock) MXRecLock;
  new (&lock->refCount) std::atomic<uint32_t>;
  // The name is heap memory owned by the lock, as in the ordinary case, so the shared teardown can
  // free it.
  lock->header.name = Str_SafeAsprintf(nullptr, "MX_%p", externalLock);
  lock->header.signature = MXUserGetSignature(MXUSER_TYPE_REC);
  lock->header.rank = rank;
  lock->header.serialNumber = MXUserAllocSerialNumber();
  lock->header.dumpFunc = nullptr;
  lock->header.statsAction = nullptr;
  lock->refCount.store(1, std::memory_order_relaxed);
  lock->externalLock = externalLock;
  return lock;
}

// Returns null for an ordinary lock. No reference is taken, so the caller must hold one across the
// call.
void *MXUser_GetRecLockExternal(MXUserRecLock *lock) {
  return lock->externalLock;
}
