/*
 * What every lock kind shares: signatures, serial numbers, the list of live locks, the misuse
 * panic, the external-lock hooks and the panic mark.
 */
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "panic.h"
#include "random.h"
#include "str.h"
#include "ulInt.h"
#include "util.h"

// Keeps the process-wide state that locks draw on when they are created, listed, dumped and
// destroyed. A create routine takes a signature and a serial number here and links its header into
// a circular list, and the destroy routine unlinks it. One list lock, itself made on first use,
// guards both that list and the installation of the hooks. The salt, the serial counter and the
// panic mark are atomics instead.
void (*MXUserMX_LockRec)(void *externalLock) = nullptr;
void (*MXUserMX_UnlockRec)(void *externalLock) = nullptr;
bool (*MXUserMX_TryLockRec)(void *externalLock) = nullptr;
bool (*MXUserMX_IsLockedByCurThreadRec)(const void *externalLock) = nullptr;

namespace {

std::atomic<uint32_t> processSalt{0};
std::atomic<uint32_t> serialCounter{1};
std::atomic<MXRecLock *> listLockSlot{nullptr};
MXUserHeader *listHead = nullptr;  // under the list lock
std::atomic<bool> panicMarked{false};

// The two hook slots that nothing here calls, kept with the rest of the installation.
void (*MXUserMxListLocks)(void) = nullptr;
const char *(*MXUserMxNameRec)(const void *externalLock) = nullptr;

}  // namespace

// Count 0 with kNoOwner is the free state. On false there is no mutex to destroy, so the caller
// only frees the memory.
bool MXRecLockInit(MXRecLock *lock) {
  if (pthread_mutex_init(&lock->nativeLock, nullptr) != 0) {
    return false;
  }
  lock->count.store(0, std::memory_order_relaxed);
  lock->owner.store(kNoOwner, std::memory_order_relaxed);
  return true;
}

void MXRecLockDestroy(MXRecLock *lock) {
  pthread_mutex_destroy(&lock->nativeLock);
}

// The kind fills the top four bits and the process salt the other 28: type 4 with salt 0x12345678
// gives 0x42345678. A stored salt of 0 means none has been chosen yet, so a candidate of 0 is
// never stored.
uint32_t MXUserGetSignature(uint32_t type) {
  uint32_t salt = processSalt.load(std::memory_order_acquire);
  if (salt == 0) {
    uint32_t candidate = 0;
    for (int attempt = 0; attempt < 26; attempt++) {
      if (Random_Crypto(sizeof candidate, &candidate) && candidate != 0) {
        break;
      }
      candidate = 0;
    }
    if (candidate == 0) {
      candidate = static_cast<uint32_t>(time(nullptr));
      if (candidate == 0) {
        candidate = 1;
      }
    }
    // Racing first callers may hold different candidates. Only one exchange from 0 succeeds, and
    // the reload gives every caller the winner's salt.
    uint32_t expected = 0;
    processSalt.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel);
    MXUserAtomicEpilogue();
    salt = processSalt.load(std::memory_order_acquire);
  }
  return (type << 28) | (salt & 0x0FFFFFFF);
}

uint32_t MXUserAllocSerialNumber(void) {
  uint32_t serial = serialCounter.fetch_add(1, std::memory_order_acq_rel);
  MXUserAtomicEpilogue();
  return serial;
}

// Returns null when the mutex cannot be made; the slot then stays empty, so a later call tries
// again.
MXRecLock *MXUserInternalSingleton(void) {
  MXRecLock *lock = listLockSlot.load(std::memory_order_acquire);
  if (lock != nullptr) {
    return lock;
  }
  MXRecLock *created = static_cast<MXRecLock *>(Util_SafeMalloc(sizeof *created));
  new (created) MXRecLock;
  if (!MXRecLockInit(created)) {
    free(created);
    return nullptr;
  }
  MXRecLock *expected = nullptr;
  bool won = listLockSlot.compare_exchange_strong(expected, created, std::memory_order_acq_rel);
  MXUserAtomicEpilogue();
  // The failed exchange has put the winner's pointer into expected. The loser's lock was never
  // published, so it can go at once.
  if (!won) {
    MXRecLockDestroy(created);
    free(created);
    return expected;
  }
  return created;
}

MXUserHeader *MXUserListHead(void) {
  return listHead;
}

void MXUserAddToList(MXUserHeader *header) {
  MXRecLock *listLock = MXUserInternalSingleton();
  if (listLock == nullptr) {
    return;
  }
  MXRecLockAcquire(listLock);
  if (listHead == nullptr) {
    header->next = header;
    header->previous = header;
    listHead = header;
  } else {
    // The new header goes right after the head, which stays put: with A as head, adding B and then
    // C gives A, C, B and back to A. The head's old next must be read before it is overwritten.
    header->previous = listHead;
    header->next = listHead->next;
    listHead->next->previous = header;
    listHead->next = header;
  }
  MXRecLockRelease(listLock);
}

void MXUserRemoveFromList(MXUserHeader *header) {
  MXRecLock *listLock = MXUserInternalSingleton();
  if (listLock == nullptr) {
    return;
  }
  MXRecLockAcquire(listLock);
  // A null next marks a header that is not on the list, so removing one twice, or one that was
  // never added, does nothing.
  if (header->next != nullptr) {
    if (header->next == header) {
      listHead = nullptr;
    } else {
      header->previous->next = header->next;
      header->next->previous = header->previous;
      if (listHead == header) {
        listHead = header->previous;
      }
    }
    header->next = nullptr;
    header->previous = nullptr;
  }
  MXRecLockRelease(listLock);
}

void MXUserMisusePanic(MXUserHeader *header, const char *format, ...) {
  // The dump has to come first, because Panic does not return.
  if (header->dumpFunc != nullptr) {
    header->dumpFunc(header);
  }
  va_list arguments;
  va_start(arguments, format);
  char *message = Str_SafeVasprintf(nullptr, format, arguments);
  va_end(arguments);
  Panic("%s", message);
}

char *MXUserDefaultName(const char *prefix, const void *callerAddress) {
  return Str_SafeAsprintf(nullptr, "%s-%p", prefix, callerAddress);
}

void MXUser_SetExternalLockHooks(void (*lockFn)(void *), void (*unlockFn)(void *),
                                 bool (*tryLockFn)(void *), bool (*isLockedFn)(const void *),
                                 void (*listLocksFn)(void), const char *(*nameFn)(const void *)) {
  // The first installation wins: bound locks may already be using the hooks.
  MXRecLock *listLock = MXUserInternalSingleton();
  if (listLock != nullptr) {
    MXRecLockAcquire(listLock);
  }
  // All six slots must be empty, so an earlier set with even one hook in it blocks this one.
  if (MXUserMX_LockRec == nullptr && MXUserMX_UnlockRec == nullptr &&
      MXUserMX_TryLockRec == nullptr && MXUserMX_IsLockedByCurThreadRec == nullptr &&
      MXUserMxListLocks == nullptr && MXUserMxNameRec == nullptr) {
    MXUserMX_LockRec = lockFn;
    MXUserMX_UnlockRec = unlockFn;
    MXUserMX_TryLockRec = tryLockFn;
    MXUserMX_IsLockedByCurThreadRec = isLockedFn;
    MXUserMxListLocks = listLocksFn;
    MXUserMxNameRec = nameFn;
  }
  if (listLock != nullptr) {
    MXRecLockRelease(listLock);
  }
}

void MXUser_MarkPanic(void) {
  panicMarked.store(true, std::memory_order_release);
}

bool MXUser_IsPanicMarked(void) {
  return panicMarked.load(std::memory_order_acquire);
}
