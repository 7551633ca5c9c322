/*
 * Commits the misuses of locks and condition variables that end the process, and checks that the
 * process exits with code 255 and leaves the expected message on stderr. The guilty statement runs
 * in a child process, so the parent's locks keep their state and can be released and destroyed
 * normally afterwards. Where a misuse needs a second thread, that thread is started inside the
 * child's statement and disappears with the child. Atomic flags, and in the waiting cases the lock
 * itself, make sure that the state under test is reached before the final call.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "logToStderr.h"
#include "userlock.h"

namespace {

/* A regular expression that matches text literally. */
std::string Literal(const std::string &text) {
  // Puts a backslash before each character that has a special meaning in a pattern, so (0x becomes
  // \(0x; unescaped, the parenthesis would open a group.
  std::string pattern;
  for (char c : text) {
    if (std::string(".[]()*+?{}|^$\\").find(c) != std::string::npos) {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern;
}

class MXUserDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style runs the test binary again for the child, which repeats the test from
    // its start up to the guilty statement. Locks taken before EXPECT_EXIT are therefore held in
    // the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestLogToStderr();
  }
};

/* Starts a thread that holds lock for read until the process ends. */
void HoldForReadElsewhere(MXUserRWLock *lock) {
  // The thread's last use of held is the store, and this function returns only after seeing it, so
  // the reference to a local stays valid.
  std::atomic<bool> held{false};
  std::thread([&held, lock] {
    MXUser_AcquireForRead(lock);
    held = true;
    // pause returns after a handled signal, so it is called again without end to keep the holding
    // thread alive.
    for (;;) {
      pause();
    }
  }).detach();
  while (!held) {
    usleep(1000);
  }
}

TEST_F(MXUserDeathTest, DestroyingAHeldExclusiveLockDumpsItFirst) {
  MXUserExclLock *lock = MXUser_CreateExclLock("heldExcl", 0x1234);
  MXUser_AcquireExclLock(lock);
  EXPECT_EXIT(MXUser_DestroyExclLock(lock), ::testing::ExitedWithCode(255),
              "MXUserDumpExclLock: Exclusive lock @ .*name heldExcl.*rank 0x1234.*count 1.*" +
                  Literal("MXUser_DestroyExclLock: Destroy of an acquired exclusive lock\n"));
  // The destroy ran in the child alone; here the lock is still held and must be released first.
  MXUser_ReleaseExclLock(lock);
  MXUser_DestroyExclLock(lock);
}

TEST_F(MXUserDeathTest, DestroyingAHeldRecursiveLockDumpsItFirst) {
  MXUserRecLock *lock = MXUser_CreateRecLock("heldRec", 7);
  MXUser_AcquireRecLock(lock);
  // The count is already 0 in the dump: the destroy gives up the last reference before it reports
  // the lock as held.
  EXPECT_EXIT(MXUser_DestroyRecLock(lock), ::testing::ExitedWithCode(255),
              "MXUserDumpRecLock: Recursive lock @ .*name heldRec.*reference count 0.*" +
                  Literal("MXUserCondDestroyRecLock: Destroy of an acquired recursive lock\n"));
  MXUser_ReleaseRecLock(lock);
  MXUser_DestroyRecLock(lock);
}

/* A reference dropped while an operation waits leaves that operation holding the last one. */
void DropReferenceDuringWait() {
  MXUserRecLock *lock = MXUser_CreateRecLock("droppedRec", 0);
  MXUserCondVar *condVar = MXUser_CreateCondVarRecLock(lock);
  std::atomic<bool> waiting{false};
  std::thread waiter([lock, condVar, &waiting] {
    MXUser_AcquireRecLock(lock);
    waiting = true;
    MXUser_WaitCondVarRecLock(lock, condVar);
    MXUser_ReleaseRecLock(lock);
  });
  while (!waiting) {
    usleep(1000);
  }
  // Acquiring is possible only once the waiter waits. The reference is dropped after the
  // release, so no operation of this thread overlaps the wait's exit.
  MXUser_AcquireRecLock(lock);
  MXUser_ReleaseRecLock(lock);
  // This gives up the creator's reference, the only one besides the wait's own, so the count
  // reaches zero when the woken waiter leaves.
  MXUser_DropRecLockReference(lock);
  MXUser_SignalCondVar(condVar);
  waiter.join();
}

TEST_F(MXUserDeathTest, ZeroReferenceCountUponExit) {
  EXPECT_EXIT(DropReferenceDuringWait(), ::testing::ExitedWithCode(255),
              Literal("MXUser_WaitCondVarRecLock: Zero reference count upon exit\n"));
}

struct AcquisitionCase {
  bool firstForWrite;
  bool secondForWrite;
  const char *message;
};

TEST_F(MXUserDeathTest, ReadWriteLockIsHeldOncePerThread) {
  // All four orders of two acquisitions; even a second read by the same thread is refused. The
  // message names the second call first.
  const AcquisitionCase cases[] = {
      {false, true, "MXUserAcquisition: AcquireForWrite after AcquireForRead\n"},
      {false, false, "MXUserAcquisition: AcquireForRead after AcquireForRead\n"},
      {true, false, "MXUserAcquisition: AcquireForRead after AcquireForWrite\n"},
      {true, true, "MXUserAcquisition: AcquireForWrite after AcquireForWrite\n"},
  };
  for (const AcquisitionCase &c : cases) {
    MXUserRWLock *lock = MXUser_CreateRWLock("twiceRW", 0);
    auto acquire = [lock](bool forWrite) {
      forWrite ? MXUser_AcquireForWrite(lock) : MXUser_AcquireForRead(lock);
    };
    acquire(c.firstForWrite);
    EXPECT_EXIT(acquire(c.secondForWrite), ::testing::ExitedWithCode(255),
                "MXUserDumpRWLock: Read-write lock @ 0x.*name twiceRW.*holderCount 1.*" +
                    Literal(c.message));
    MXUser_ReleaseRWLock(lock);
    MXUser_DestroyRWLock(lock);
  }
}

TEST_F(MXUserDeathTest, ReleasingAReadWriteLockNotHeld) {
  MXUserRWLock *lock = MXUser_CreateRWLock("releasedRW", 0);
  EXPECT_EXIT(
      MXUser_ReleaseRWLock(lock), ::testing::ExitedWithCode(255),
      Literal("MXUser_ReleaseRWLock: Non-owner release of an unacquired read-write lock\n"));
  // The lock is held this time, but by another thread, which changes the message from unacquired
  // to acquired. The hold exists only in the child, so the parent can destroy the lock below.
  EXPECT_EXIT(
      {
        HoldForReadElsewhere(lock);
        MXUser_ReleaseRWLock(lock);
      },
      ::testing::ExitedWithCode(255),
      Literal("MXUser_ReleaseRWLock: Non-owner release of an acquired read-write lock\n"));
  MXUser_DestroyRWLock(lock);
}

TEST_F(MXUserDeathTest, ReadWriteQueriesAndDestroy) {
  MXUserRWLock *lock = MXUser_CreateRWLock("queriedRW", 0);
  EXPECT_EXIT(MXUser_IsCurThreadHoldingRWLock(lock, 3), ::testing::ExitedWithCode(255),
              Literal("MXUser_IsCurThreadHoldingRWLock: unknown query type 3\n"));
  EXPECT_EXIT(
      {
        HoldForReadElsewhere(lock);
        MXUser_DestroyRWLock(lock);
      },
      ::testing::ExitedWithCode(255),
      "MXUserDumpRWLock: Read-write lock @ 0x.*" +
          Literal("MXUser_DestroyRWLock: Destroy on an acquired read-write lock\n"));
  MXUser_DestroyRWLock(lock);
}

TEST_F(MXUserDeathTest, WaitingWithTheWrongLockOrWithoutIt) {
  MXUserExclLock *owner = MXUser_CreateExclLock("ownerLock", 0);
  MXUserExclLock *other = MXUser_CreateExclLock("otherLock", 0);
  MXUserRecLock *rec = MXUser_CreateRecLock("recOwner", 0);
  MXUserCondVar *condVar = MXUser_CreateCondVarExclLock(owner);
  MXUserCondVar *recCondVar = MXUser_CreateCondVarRecLock(rec);
  // The other lock is acquired first so that the mismatch is the only error; the next two cases
  // use the right lock without holding it. The address between the literal parts varies, hence the
  // open pattern.
  EXPECT_EXIT(
      {
        MXUser_AcquireExclLock(other);
        MXUser_WaitCondVarExclLock(other, condVar);
      },
      ::testing::ExitedWithCode(255),
      Literal("MXUserWaitCondVar: invalid use of lock otherLock with condVar (0x") + ".*" +
          Literal("; ownerLock)\n"));
  EXPECT_EXIT(MXUser_TimedWaitCondVarExclLock(owner, condVar, 10), ::testing::ExitedWithCode(255),
              Literal("MXUserWaitCondVar: lock ownerLock for condVar (0x") + ".*" +
                  Literal(") not owned\n"));
  EXPECT_EXIT(MXUser_WaitCondVarRecLock(rec, recCondVar), ::testing::ExitedWithCode(255),
              Literal("MXUserWaitCondVar: lock recOwner for condVar (0x") + ".*" +
                  Literal(") not owned\n"));
  MXUser_DestroyCondVar(condVar);
  MXUser_DestroyCondVar(recCondVar);
  MXUser_DestroyExclLock(owner);
  MXUser_DestroyExclLock(other);
  MXUser_DestroyRecLock(rec);
}

void DestroyWhileWaited() {
  MXUserExclLock *lock = MXUser_CreateExclLock("waitedLock", 0);
  MXUserCondVar *condVar = MXUser_CreateCondVarExclLock(lock);
  // Static, so the detached thread refers to storage that outlives this function.
  static std::atomic<bool> waiting{false};
  std::thread([lock, condVar] {
    MXUser_AcquireExclLock(lock);
    waiting = true;
    // A wakeup without a signal leads straight back into the wait.
    for (;;) {
      MXUser_WaitCondVarExclLock(lock, condVar);
    }
  }).detach();
  while (!waiting) {
    usleep(1000);
  }
  MXUser_AcquireExclLock(lock);  // the waiter waits once this succeeds
  // The lock is still held here, so a waiter that wakes on its own cannot leave the wait before
  // the destroy.
  MXUser_DestroyCondVar(condVar);
}

TEST_F(MXUserDeathTest, DestroyingAConditionVariableWithWaiters) {
  EXPECT_EXIT(DestroyWhileWaited(), ::testing::ExitedWithCode(255),
              Literal("MXUser_DestroyCondVar: Attempted destroy on active condVar (0x") + ".*" +
                  Literal("; waitedLock)\n"));
}

}  // namespace
