/*
 * Read-write locks. Each thread that touches a lock gets a holder record, found by its thread
 * number, that says how it holds the lock; a thread holds a lock once, for read or for write.
 * When the native read-write lock cannot be made, a recursive mutex stands in (readers then
 * exclude each other).
 */
#include <cerrno>
#include <cstdlib>

#include "hashTable.h"
#include "log.h"
#include "panic.h"
#include "ulInt.h"
#include "util.h"

namespace {

enum HolderState : int32_t { RW_UNLOCKED = 0, RW_LOCKED_FOR_READ = 1, RW_LOCKED_FOR_WRITE = 2 };

// One thread's hold on one lock. The acquire, release and query code reaches it only under the
// calling thread's own number, so a plain integer is enough.
struct HolderContext {
  int32_t state;
};

}  // namespace

struct MXUserRWLock {
  MXUserHeader header;
  bool useNative;
  pthread_rwlock_t nativeLock;
  MXRecLock recursiveLock;
  // Threads that hold the lock now, for read or write: three readers make it 3, a writer makes it
  // 1.
  std::atomic<int32_t> holderCount;
  HashTable *holderTable;
  void *statsMem;
};

namespace {

// Fits the dump routine to the header's callback type; the cast relies on header being the lock's
// first member.
void MXUserDumpRWLockHeader(MXUserHeader *header) {
  MXUserDumpRWLock(reinterpret_cast<MXUserRWLock *>(header));
}

// Finds the calling thread's record, or adds an unlocked one on its first touch. The table is
// created with the atomic flag, and no lock is taken here around the lookup or the insert.
HolderContext *MXUserGetHolderContext(MXUserRWLock *lock) {
  const void *key = reinterpret_cast<const void *>(uintptr_t{VThreadBase_CurrentId()});
  void *found;
  if (HashTable_Lookup(lock->holderTable, key, &found)) {
    return static_cast<HolderContext *>(found);
  }
  HolderContext *created = static_cast<HolderContext *>(Util_SafeCalloc(1, sizeof *created));
  created->state = RW_UNLOCKED;
  HolderContext *context =
      static_cast<HolderContext *>(HashTable_LookupOrInsert(lock->holderTable, key, created));
  // The table returned a record that was already there, so the new one is surplus.
  if (context != created) {
    free(created);
  }
  return context;
}

// Lookup only: a thread without a record gets null and the table does not grow.
HolderContext *MXUserFindHolderContext(MXUserRWLock *lock) {
  const void *key = reinterpret_cast<const void *>(uintptr_t{VThreadBase_CurrentId()});
  void *found;
  return HashTable_Lookup(lock->holderTable, key, &found) ? static_cast<HolderContext *>(found)
                                                          : nullptr;
}

void MXUserAcquisition(MXUserRWLock *lock, bool forWrite) {
  HolderContext *context = MXUserGetHolderContext(lock);
  if (context->state != RW_UNLOCKED) {
    MXUserMisusePanic(&lock->header, "%s: AcquireFor%s after AcquireFor%s\n", "MXUserAcquisition",
                      forWrite ? "Write" : "Read",
                      context->state == RW_LOCKED_FOR_READ ? "Read" : "Write");
  }
  if (lock->useNative) {
    int err = forWrite ? pthread_rwlock_trywrlock(&lock->nativeLock)
                       : pthread_rwlock_tryrdlock(&lock->nativeLock);
    // EBUSY only means that somebody else holds the lock, so the call now blocks. Any other error,
    // from the try or from the blocking call, panics below.
    if (err == EBUSY) {
      err = forWrite ? pthread_rwlock_wrlock(&lock->nativeLock)
                     : pthread_rwlock_rdlock(&lock->nativeLock);
    }
    if (err != 0) {
      MXUserMisusePanic(&lock->header, "%s: Error %d\n", "MXUserAcquisition", err);
    }
  } else {
    MXRecLockAcquire(&lock->recursiveLock);
  }
  // Counted only once the lock is held, so threads still waiting are not included.
  lock->holderCount.fetch_add(1, std::memory_order_acq_rel);
  MXUserAtomicEpilogue();
  context->state = forWrite ? RW_LOCKED_FOR_WRITE : RW_LOCKED_FOR_READ;
}

MXUserRWLock *MXUserCreateRWLock(const char *name, MX_Rank rank, const void *caller) {
  MXUserRWLock *lock = static_cast<MXUserRWLock *>(Util_SafeCalloc(1, sizeof *lock));
  new (&lock->recursiveLock) MXRecLock;
  new (&lock->holderCount) std::atomic<int32_t>;
  lock->header.name = name == nullptr ? MXUserDefaultName("RW", caller) : Util_SafeStrdup(name);
  lock->header.signature = MXUserGetSignature(MXUSER_TYPE_RW);
  lock->header.rank = rank;
  lock->header.serialNumber = MXUserAllocSerialNumber();
  lock->header.dumpFunc = MXUserDumpRWLockHeader;
  // A failure here is not fatal: useNative stays false and later calls use the recursive mutex.
  // That mutex is set up in either case, so destroy can always tear it down.
  lock->useNative = pthread_rwlock_init(&lock->nativeLock, nullptr) == 0;
  if (!MXRecLockInit(&lock->recursiveLock)) {
    if (lock->useNative) {
      pthread_rwlock_destroy(&lock->nativeLock);
    }
    free(lock->header.name);
    free(lock);
    return nullptr;
  }
  lock->holderTable = HashTable_Alloc(256, HASH_INT_KEY | HASH_FLAG_ATOMIC, free);
  lock->holderCount.store(0, std::memory_order_relaxed);
  lock->header.statsAction = nullptr;
  lock->statsMem = nullptr;
  MXUserAddToList(&lock->header);
  return lock;
}

}  // namespace

// Reads the fields without taking the lock, so the numbers may be changing while they are printed.
// The mutex count is shown only when the mutex is the lock in use.
void MXUserDumpRWLock(MXUserRWLock *lock) {
  Warning("%s: Read-write lock @ 0x%p\n", "MXUserDumpRWLock", static_cast<void *>(lock));
  Warning("\tsignature 0x%X\n", lock->header.signature);
  Warning("\tname %s\n", lock->header.name);
  Warning("\trank 0x%X\n", lock->header.rank);
  Warning("\tserial number %u\n", lock->header.serialNumber);
  if (lock->useNative) {
    Warning("\taddress of native lock 0x%p\n", static_cast<void *>(&lock->nativeLock));
  } else {
    Warning("\tcount %d\n", lock->recursiveLock.count.load(std::memory_order_relaxed));
  }
  Warning("\tholderCount %d\n", lock->holderCount.load(std::memory_order_relaxed));
}

__attribute__((noinline)) MXUserRWLock *MXUser_CreateRWLock(const char *name, MX_Rank rank) {
  return MXUserCreateRWLock(name, rank, __builtin_return_address(0));
}

__attribute__((noinline)) MXUserRWLock *MXUser_CreateSingletonRWLock(
    std::atomic<MXUserRWLock *> *slot, const char *name, MX_Rank rank) {
  void *caller = __builtin_return_address(0);
  return MXUserCreateSingleton(
      slot, [&] { return MXUserCreateRWLock(name, rank, caller); }, MXUser_DestroyRWLock);
}

void MXUser_AcquireForRead(MXUserRWLock *lock) {
  MXUserAcquisition(lock, false);
}

void MXUser_AcquireForWrite(MXUserRWLock *lock) {
  MXUserAcquisition(lock, true);
}

void MXUser_ReleaseRWLock(MXUserRWLock *lock) {
  HolderContext *context = MXUserGetHolderContext(lock);
  // A thread that never acquired the lock has just been given an unlocked record, so it ends up
  // here as well. The holder count only picks the wording: 0 gives "unacquired", anything else
  // "acquired".
  if (context->state == RW_UNLOCKED) {
    MXUserMisusePanic(
        &lock->header, "%s: Non-owner release of an %s read-write lock\n", "MXUser_ReleaseRWLock",
        lock->holderCount.load(std::memory_order_acquire) == 0 ? "unacquired" : "acquired");
  }
  // Counted out while the lock is still held. After the unlock, a writer could enter and raise the
  // count to 2 before this thread had left it.
  lock->holderCount.fetch_sub(1, std::memory_order_acq_rel);
  MXUserAtomicEpilogue();
  if (lock->useNative) {
    int err = pthread_rwlock_unlock(&lock->nativeLock);
    if (err != 0) {
      MXUserMisusePanic(&lock->header, "%s: Internal error (%d)\n", "MXUser_ReleaseRWLock", err);
    }
  } else {
    MXRecLockRelease(&lock->recursiveLock);
  }
  context->state = RW_UNLOCKED;
}

// Answers for the calling thread only, from its record and without touching the lock. A thread
// with no record holds nothing, and asking does not create one.
bool MXUser_IsCurThreadHoldingRWLock(MXUserRWLock *lock, uint32_t queryType) {
  if (queryType > MXUSER_RW_LOCKED) {
    Panic("%s: unknown query type %d\n", "MXUser_IsCurThreadHoldingRWLock",
          static_cast<int>(queryType));
  }
  HolderContext *context = MXUserFindHolderContext(lock);
  if (context == nullptr) {
    return false;
  }
  switch (queryType) {
    case MXUSER_RW_FOR_READ:
      return context->state == RW_LOCKED_FOR_READ;
    case MXUSER_RW_FOR_WRITE:
      return context->state == RW_LOCKED_FOR_WRITE;
    // What remains after the read and write queries asks for a hold of either kind.
    default:
      return context->state != RW_UNLOCKED;
  }
}

void MXUser_DestroyRWLock(MXUserRWLock *lock) {
  if (lock == nullptr) {
    return;
  }
  // Any holder, the calling thread included, makes this a panic.
  if (lock->holderCount.load(std::memory_order_acquire) != 0) {
    MXUserMisusePanic(&lock->header, "%s: Destroy on an acquired read-write lock\n",
                      "MXUser_DestroyRWLock");
  }
  if (lock->useNative) {
    int err = pthread_rwlock_destroy(&lock->nativeLock);
    if (err != 0) {
      MXUserMisusePanic(&lock->header, "%s: Internal error (%d)\n", "MXUser_DestroyRWLock", err);
    }
  }
  lock->header.signature = 0;
  MXRecLockDestroy(&lock->recursiveLock);
  // Unlinking comes before the table, name and lock are freed, since neighbors on the list still
  // point at this header until then.
  MXUserRemoveFromList(&lock->header);
  HashTable_Free(lock->holderTable);
  free(lock->header.name);
  lock->header.name = nullptr;
  free(lock);
}
