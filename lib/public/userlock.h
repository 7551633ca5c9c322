/*
 * Named locks: exclusive, recursive and read-write locks and condition variables. Every lock
 * carries its creator's name and rank (recorded and dumped, never compared) and a serial number.
 * Misuse is not an error value: it ends the process through Panic, after dumping the lock where
 * the lock itself is misused.
 */
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

typedef uint32_t MX_Rank;

struct MXUserExclLock;
struct MXUserRecLock;
struct MXUserRWLock;
struct MXUserCondVar;

/* Waits with this time-out have none. */
constexpr uint32_t MXUSER_WAIT_INFINITE = 0xFFFFFFFF;

/* Queries of MXUser_IsCurThreadHoldingRWLock. */
constexpr uint32_t MXUSER_RW_FOR_READ = 0;
constexpr uint32_t MXUSER_RW_FOR_WRITE = 1;
constexpr uint32_t MXUSER_RW_LOCKED = 2;

/* Exclusive locks. A thread may acquire a lock it holds again and must release it as often. A
 * NULL name gives "X-<creator's code address>". NULL when the native mutex cannot be made. */
MXUserExclLock *MXUser_CreateExclLock(const char *name, MX_Rank rank);
/* The lock in *slot, created on first use and installed by compare-and-swap: racing callers all
 * get the same lock. */
MXUserExclLock *MXUser_CreateSingletonExclLock(std::atomic<MXUserExclLock *> *slot,
                                               const char *name, MX_Rank rank);
void MXUser_AcquireExclLock(MXUserExclLock *lock);
bool MXUser_TryAcquireExclLock(MXUserExclLock *lock);
void MXUser_ReleaseExclLock(MXUserExclLock *lock);
bool MXUser_IsCurThreadHoldingExclLock(MXUserExclLock *lock);
/* NULL is ignored; destroying a held lock panics. */
void MXUser_DestroyExclLock(MXUserExclLock *lock);
MXUserCondVar *MXUser_CreateCondVarExclLock(MXUserExclLock *lock);
/* The caller holds the lock; its whole recursion depth is given up while waiting and restored
 * afterwards. */
void MXUser_WaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar);
/* As the wait above, for at most msecWait milliseconds; a time-out is not told apart. */
void MXUser_TimedWaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar,
                                     uint32_t msecWait);

/* Recursive locks (reference counted). A NULL name gives "R-<creator's code address>". */
MXUserRecLock *MXUser_CreateRecLock(const char *name, MX_Rank rank);
MXUserRecLock *MXUser_CreateSingletonRecLock(std::atomic<MXUserRecLock *> *slot, const char *name,
                                             MX_Rank rank);
void MXUser_AcquireRecLock(MXUserRecLock *lock);
bool MXUser_TryAcquireRecLock(MXUserRecLock *lock);
void MXUser_ReleaseRecLock(MXUserRecLock *lock);
bool MXUser_IsCurThreadHoldingRecLock(MXUserRecLock *lock);
/* NULL is ignored. Drops one reference; the last one destroys the lock (it must not be held). */
void MXUser_DestroyRecLock(MXUserRecLock *lock);
void MXUser_DumpRecLock(MXUserRecLock *lock);
/* No command is supported: always false. */
bool MXUser_ControlRecLock(MXUserRecLock *lock, uint32_t command, ...);
MXUserCondVar *MXUser_CreateCondVarRecLock(MXUserRecLock *lock);
void MXUser_WaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar);
void MXUser_TimedWaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar, uint32_t msecWait);
/* A recursive lock that works through the external-lock hooks on externalLock; NULL unless the
 * hooks are installed. */
MXUserRecLock *MXUser_BindExternalRecLock(void *externalLock, MX_Rank rank);
void MXUser_AddRecLockReference(MXUserRecLock *lock);
void MXUser_DropRecLockReference(MXUserRecLock *lock);
/* The bound external lock, or NULL for an ordinary recursive lock. */
void *MXUser_GetRecLockExternal(MXUserRecLock *lock);

/* Read-write locks. A thread holds a lock once, for read or for write; anything else panics.
 * A NULL name gives "RW-<creator's code address>". */
MXUserRWLock *MXUser_CreateRWLock(const char *name, MX_Rank rank);
MXUserRWLock *MXUser_CreateSingletonRWLock(std::atomic<MXUserRWLock *> *slot, const char *name,
                                           MX_Rank rank);
void MXUser_AcquireForRead(MXUserRWLock *lock);
void MXUser_AcquireForWrite(MXUserRWLock *lock);
void MXUser_ReleaseRWLock(MXUserRWLock *lock);
/* queryType is MXUSER_RW_FOR_READ, MXUSER_RW_FOR_WRITE or MXUSER_RW_LOCKED (either way). */
bool MXUser_IsCurThreadHoldingRWLock(MXUserRWLock *lock, uint32_t queryType);
void MXUser_DestroyRWLock(MXUserRWLock *lock);
void MXUserDumpRWLock(MXUserRWLock *lock);

/* Condition variables, made by the lock kinds above. */
void MXUser_SignalCondVar(MXUserCondVar *condVar);
void MXUser_BroadcastCondVar(MXUserCondVar *condVar);
/* NULL is ignored; destroying a condition variable with waiters panics. */
void MXUser_DestroyCondVar(MXUserCondVar *condVar);

/* Hooks of external recursive locks, installed once (the first complete installation wins). */
extern void (*MXUserMX_LockRec)(void *externalLock);
extern void (*MXUserMX_UnlockRec)(void *externalLock);
extern bool (*MXUserMX_TryLockRec)(void *externalLock);
extern bool (*MXUserMX_IsLockedByCurThreadRec)(const void *externalLock);
void MXUser_SetExternalLockHooks(void (*lockFn)(void *), void (*unlockFn)(void *),
                                 bool (*tryLockFn)(void *), bool (*isLockedFn)(const void *),
                                 void (*listLocksFn)(void), const char *(*nameFn)(const void *));

/* The panic mark: set once a panic has begun, never cleared. */
void MXUser_MarkPanic(void);
bool MXUser_IsPanicMarked(void);

/* Statistics output; nothing is reported until an output callback and a line size are set. */
typedef void (*MXUserStatsOutputFn)(void *context, const char *format, va_list arguments);
void MXUser_SetStatsOutput(MXUserStatsOutputFn outputFn, void *context, uint32_t bufferSize);
bool MXUser_StatsEnabled(void);
/* A lock is reported as contended when its contended share reaches ratio after at least
 * minAccessCount acquisitions and minContendedCount contended ones. */
bool MXUser_SetContentionThreshold(double ratio, uint64_t minAccessCount,
                                   uint64_t minContendedCount);
/* Reports locks created since the last pass and runs each lock's statistics action. */
void MXUser_PerLockStatistics(void);
