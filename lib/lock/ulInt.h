/*
 * Shapes shared by the lock kinds: the common header, the recursive mutex every kind builds on,
 * and the library's internal helpers.
 */
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <new>

#include "userlock.h"
#include "vthreadBase.h"

/* Lock kinds, in the top four bits of a signature. */
constexpr uint32_t MXUSER_TYPE_RW = 1;
constexpr uint32_t MXUSER_TYPE_REC = 2;
constexpr uint32_t MXUSER_TYPE_EXCL = 4;
constexpr uint32_t MXUSER_TYPE_CONDVAR = 6;

struct MXUserHeader {
  uint32_t signature;
  char *name;
  MX_Rank rank;
  uint32_t serialNumber;
  void (*dumpFunc)(MXUserHeader *header);
  void (*statsAction)(MXUserHeader *header);
  MXUserHeader *next;  // the circular list of live locks
  MXUserHeader *previous;
};

constexpr pthread_t kNoOwner = static_cast<pthread_t>(-1);

/* The calling thread's identity as the owner field holds it. The thread pointer is unique among
 * live threads and costs one instruction, where the owner test sits on every acquisition. */
inline pthread_t MXUserSelf(void) {
#if defined(__x86_64__) && defined(__GLIBC__)
  return reinterpret_cast<pthread_t>(__builtin_thread_pointer());
#else
  return pthread_self();
#endif
}

/* A native mutex made recursive by hand. Count and owner change only under the native mutex;
 * the owner test may read them without it, since a thread can only see its own id there while
 * it holds the lock. */
struct MXRecLock {
  pthread_mutex_t nativeLock;
  std::atomic<int32_t> count;
  std::atomic<pthread_t> owner;
};

bool MXRecLockInit(MXRecLock *lock);
void MXRecLockDestroy(MXRecLock *lock);

inline bool MXRecLockIsOwner(const MXRecLock *lock) {
  return lock->count.load(std::memory_order_relaxed) > 0 &&
         lock->owner.load(std::memory_order_relaxed) == MXUserSelf();
}

inline void MXRecLockIncCount(MXRecLock *lock, int32_t count) {
  if (lock->count.load(std::memory_order_relaxed) == 0) {
    lock->owner.store(MXUserSelf(), std::memory_order_relaxed);
  }
  lock->count.store(lock->count.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
}

inline void MXRecLockAcquire(MXRecLock *lock) {
  if (MXRecLockIsOwner(lock)) {
    lock->count.store(lock->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return;
  }
  // The native lock tries without blocking first on its own; an explicit try before it would
  // cost more than the whole uncontended acquisition.
  pthread_mutex_lock(&lock->nativeLock);
  // Whoever held the native lock before left the count at 0.
  lock->owner.store(MXUserSelf(), std::memory_order_relaxed);
  lock->count.store(1, std::memory_order_relaxed);
}

inline bool MXRecLockTryAcquire(MXRecLock *lock) {
  if (MXRecLockIsOwner(lock)) {
    lock->count.store(lock->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
  }
  if (pthread_mutex_trylock(&lock->nativeLock) != 0) {
    return false;
  }
  MXRecLockIncCount(lock, 1);
  return true;
}

inline void MXRecLockRelease(MXRecLock *lock) {
  int32_t count = lock->count.load(std::memory_order_relaxed) - 1;
  lock->count.store(count, std::memory_order_relaxed);
  if (count == 0) {
    lock->owner.store(kNoOwner, std::memory_order_relaxed);
    pthread_mutex_unlock(&lock->nativeLock);
  }
}

uint32_t MXUserGetSignature(uint32_t type);
uint32_t MXUserAllocSerialNumber(void);
void MXUserAddToList(MXUserHeader *header);
void MXUserRemoveFromList(MXUserHeader *header);
/* The live list is walked under this lock; NULL when it could not be made. */
MXRecLock *MXUserInternalSingleton(void);
MXUserHeader *MXUserListHead(void);

/* Dumps the lock and ends the process with the formatted message. */
[[noreturn]] void MXUserMisusePanic(MXUserHeader *header, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* The name of an unnamed lock: prefix and the creator's code address. */
char *MXUserDefaultName(const char *prefix, const void *callerAddress);

MXUserCondVar *MXUserCreateCondVar(MXUserHeader *header, MXRecLock *lock);
void MXUserWaitCondVar(MXUserHeader *header, MXRecLock *lock, MXUserCondVar *condVar,
                       uint32_t msecWait);

inline void MXUserAtomicEpilogue(void) {
  AtomicEpilogue();
}

/* The object in *slot, made by create on first use. Racing creators agree through
 * compare-and-swap; a loser destroys its own object and takes the winner's. */
template <typename Object, typename Create>
Object *MXUserCreateSingleton(std::atomic<Object *> *slot, Create create,
                              void (*destroy)(Object *)) {
  Object *existing = slot->load(std::memory_order_acquire);
  if (existing != nullptr) {
    return existing;
  }
  Object *created = create();
  if (created == nullptr) {
    return slot->load(std::memory_order_acquire);
  }
  Object *expected = nullptr;
  bool won = slot->compare_exchange_strong(expected, created, std::memory_order_acq_rel);
  MXUserAtomicEpilogue();
  if (!won) {
    destroy(created);
    return expected;
  }
  return created;
}

/* Statistics (gathered only when a lock's creator enables them). */
struct MXUserBasicStats {
  const char *typeName;
  uint64_t numSamples;
  uint64_t minTime;  // all ones until the first sample
  uint64_t maxTime;
  uint64_t timeSum;
  double timeSquaredSum;
};

struct MXUserAcquisitionStats {
  uint64_t numAttempts;
  uint64_t numSuccesses;
  uint64_t numSuccessesContended;
  uint64_t successContentionTime;
  uint64_t totalContentionTime;
  MXUserBasicStats basicStats;
};

struct MXUserHisto;

void MXUserBasicStatsInit(MXUserBasicStats *stats, const char *typeName);
void MXUserBasicStatsSample(MXUserBasicStats *stats, uint64_t value);
/* The standard deviation of the samples, rounded; 0 for fewer than two. */
uint64_t MXUserBasicStatsDeviation(const MXUserBasicStats *stats);
void MXUserDumpBasicStats(const MXUserBasicStats *stats, const MXUserHeader *header);

void MXUserAcquisitionStatsInit(MXUserAcquisitionStats *stats);
void MXUserAcquisitionSample(MXUserAcquisitionStats *stats, bool wasAcquired, bool wasContended,
                             uint64_t elapsedTime);
void MXUserDumpAcquisitionStats(const MXUserAcquisitionStats *stats, const MXUserHeader *header);
/* Whether the lock's contention passes the threshold set by MXUser_SetContentionThreshold. */
bool MXUserContentionExceeded(const MXUserAcquisitionStats *stats);

/* 100 bins per decade over decades decades from minValue. */
MXUserHisto *MXUserHistoSetUp(const char *typeName, uint64_t minValue, uint32_t decades);
/* The histogram in *slot, made on first use by compare-and-swap. */
MXUserHisto *MXUserForceHisto(std::atomic<MXUserHisto *> *slot, const char *typeName,
                              uint64_t minValue, uint32_t decades);
void MXUserHistoTearDown(MXUserHisto *histo);
void MXUserHistoSample(MXUserHisto *histo, uint64_t value, const void *owner);
/* The bin a value falls in. */
uint32_t MXUserHistoBin(const MXUserHisto *histo, uint64_t value);
void MXUserHistoDump(const MXUserHisto *histo, const MXUserHeader *header);

/* One line of statistics through the output callback, cut at the line size. */
void MXUserStatsLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
