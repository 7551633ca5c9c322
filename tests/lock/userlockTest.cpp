/*
 * Exercises exclusive, recursive and read-write locks, condition variables and the per-lock
 * statistics in correct use. The holder of an exclusive or recursive lock may take it again, so
 * whether it is closed to others is asked from a second thread through OnOtherThread. Lock
 * creation is observed through the statistics pass, whose lines gather in the shared statsLines; a
 * test calls NewLockLines once to forget older locks and again to read its own. State that is set
 * once per process, the external lock hooks and the panic mark, is tested in a child process that
 * reports through its exit code.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "threadSleep.h"
#include "userlock.h"

namespace {

/* Runs fn on another thread and returns its result. */
template <typename Fn>
auto OnOtherThread(Fn fn) {
  // The result type must be default constructible. Joining before the return keeps the captured
  // references valid and makes the stored result visible.
  decltype(fn()) result{};
  std::thread([&] { result = fn(); }).join();
  return result;
}

/* Collects the statistics lines that the per-lock pass writes for new locks. */
std::vector<std::string> statsLines;
void CollectStats(void *, const char *format, va_list arguments) {
  char line[512];
  vsnprintf(line, sizeof line, format, arguments);
  statsLines.push_back(line);
}

// The pass reports a lock once, so a second call returns only locks created since the first and
// still alive. The output stays installed afterwards, so the tests that call this switch it off at
// their end with a null output.
std::vector<std::string> NewLockLines() {
  statsLines.clear();
  MXUser_SetStatsOutput(CollectStats, nullptr, 512);
  MXUser_PerLockStatistics();
  return statsLines;
}

/* The serial number the per-lock pass reports for the lock named name, or 0. */
unsigned SerialOf(const std::vector<std::string> &lines, const std::string &name) {
  for (const std::string &line : lines) {
    // The l= at the end of the prefix makes the name match in full, so serialFirst does not match
    // a longer name that starts the same way. The number then ends at the space before r=.
    std::string prefix = "MXUser: n n=" + name + " l=";
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return static_cast<unsigned>(strtoul(line.c_str() + prefix.size(), nullptr, 10));
    }
  }
  return 0;
}

TEST(MXUserExclLock, RecursiveAcquisitionNeedsAsManyReleases) {
  MXUserExclLock *lock = MXUser_CreateExclLock("exclRecursion", 0x100);
  ASSERT_NE(lock, nullptr);
  // Asks from a new thread whether the lock is free and gives it back at once, so the question
  // leaves the lock as it was.
  auto otherTakes = [lock] {
    return OnOtherThread([lock] {
      bool taken = MXUser_TryAcquireExclLock(lock);
      if (taken) {
        EXPECT_TRUE(MXUser_IsCurThreadHoldingExclLock(lock));
        MXUser_ReleaseExclLock(lock);
      }
      return taken;
    });
  };
  EXPECT_FALSE(MXUser_IsCurThreadHoldingExclLock(lock));
  MXUser_AcquireExclLock(lock);
  EXPECT_TRUE(MXUser_TryAcquireExclLock(lock));  // the owner may take it again
  EXPECT_TRUE(MXUser_IsCurThreadHoldingExclLock(lock));
  EXPECT_FALSE(otherTakes());
  MXUser_ReleaseExclLock(lock);
  EXPECT_TRUE(MXUser_IsCurThreadHoldingExclLock(lock));
  EXPECT_FALSE(otherTakes());
  MXUser_ReleaseExclLock(lock);
  EXPECT_FALSE(MXUser_IsCurThreadHoldingExclLock(lock));
  EXPECT_TRUE(otherTakes());
  MXUser_DestroyExclLock(lock);
  MXUser_DestroyExclLock(nullptr);
}

TEST(MXUserExclLock, BlocksOtherThreadsUntilReleased) {
  MXUserExclLock *lock = MXUser_CreateExclLock("exclCounter", 0);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        MXUser_AcquireExclLock(lock);
        MXUser_AcquireExclLock(lock);
        // A plain long: if the lock let two threads in together, increments could be lost and the
        // total fall short of 4 * 20000.
        counter++;
        MXUser_ReleaseExclLock(lock);
        MXUser_ReleaseExclLock(lock);
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter, 80000);
  MXUser_DestroyExclLock(lock);
}

// Kept out of line and without a tail call: the name comes from the return address, which must
// lie inside this function.
[[gnu::noinline]] MXUserExclLock *CreateUnnamed() {
  MXUserExclLock *lock = MXUser_CreateExclLock(nullptr, 0);
  // The empty asm statement stands between the call and the return, so the call cannot be turned
  // into a jump that would leave the caller's address instead.
  asm volatile("" ::: "memory");
  return lock;
}

TEST(MXUserLocks, NamesSerialNumbersAndTheLiveList) {
  NewLockLines();  // forget the locks made before
  MXUserExclLock *first = MXUser_CreateExclLock("serialFirst", 0x1);
  MXUserRecLock *second = MXUser_CreateRecLock("serialSecond", 0x2);
  MXUserRWLock *third = MXUser_CreateRWLock("serialThird", 0x3);
  MXUserExclLock *unnamed = CreateUnnamed();
  MXUserExclLock *unnamedToo = CreateUnnamed();
  std::vector<std::string> lines = NewLockLines();
  ASSERT_EQ(lines.size(), 5u);
  // Serial numbers follow the order of creation across all three lock kinds, so these differ by
  // one as long as no other thread creates locks meanwhile.
  unsigned serial = SerialOf(lines, "serialFirst");
  ASSERT_NE(serial, 0u);
  EXPECT_EQ(SerialOf(lines, "serialSecond"), serial + 1);
  EXPECT_EQ(SerialOf(lines, "serialThird"), serial + 2);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "MXUser: n n=serialSecond l=" + std::to_string(serial + 1) + " r=0x2\n"),
            lines.end());

  // Unnamed locks are named after the code that created them.
  std::vector<std::string> unnamedNames;
  for (const std::string &line : lines) {
    // The 14 compared characters end in X-, the mark of a generated name. The name itself starts
    // at offset 12, after n=, and runs to the space before l=.
    if (line.compare(0, 14, "MXUser: n n=X-") == 0) {
      unnamedNames.push_back(line.substr(12, line.find(" l=") - 12));
    }
  }
  ASSERT_EQ(unnamedNames.size(), 2u);
  EXPECT_EQ(unnamedNames[0], unnamedNames[1]);
  // Skips X- and reads the rest as a hexadecimal address. A return address lies beyond the
  // function's first byte, and 256 bytes is the assumed limit on the size of CreateUnnamed.
  uintptr_t creator = strtoull(unnamedNames[0].c_str() + 2, nullptr, 16);
  uintptr_t helper = reinterpret_cast<uintptr_t>(&CreateUnnamed);
  EXPECT_GT(creator, helper);
  EXPECT_LT(creator, helper + 256);

  // Destroyed locks leave the list; nothing new to report afterwards.
  MXUser_DestroyExclLock(first);
  MXUser_DestroyRecLock(second);
  MXUser_DestroyRWLock(third);
  MXUser_DestroyExclLock(unnamed);
  MXUser_DestroyExclLock(unnamedToo);
  EXPECT_TRUE(NewLockLines().empty());
  MXUser_SetStatsOutput(nullptr, nullptr, 0);
  EXPECT_FALSE(MXUser_StatsEnabled());
}

TEST(MXUserLocks, RacingSingletonCreatorsShareOneLock) {
  NewLockLines();
  constexpr int kThreads = 8;
  std::atomic<MXUserExclLock *> exclSlot{nullptr};
  std::atomic<MXUserRecLock *> recSlot{nullptr};
  std::atomic<MXUserRWLock *> rwSlot{nullptr};
  std::vector<MXUserExclLock *> excl(kThreads);
  std::vector<MXUserRecLock *> rec(kThreads);
  std::vector<MXUserRWLock *> rw(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      ready++;
      // Spins until all eight threads have started, so that they reach the empty slots as nearly
      // together as possible.
      while (ready < kThreads) {
      }
      // Each thread writes only its own elements, so the vectors need no lock; the joins make the
      // results visible.
      excl[t] = MXUser_CreateSingletonExclLock(&exclSlot, "singletonExcl", 0);
      rec[t] = MXUser_CreateSingletonRecLock(&recSlot, "singletonRec", 0);
      rw[t] = MXUser_CreateSingletonRWLock(&rwSlot, "singletonRW", 0);
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(excl[t], exclSlot.load());
    EXPECT_EQ(rec[t], recSlot.load());
    EXPECT_EQ(rw[t], rwSlot.load());
  }
  std::vector<std::string> lines = NewLockLines();
  for (const char *name : {"singletonExcl", "singletonRec", "singletonRW"}) {
    // Threads that lost the race must leave no lock of their own on the live list. The space after
    // the name makes it match to its end.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [name](const std::string &line) {
                              return line.find(std::string("n=") + name + " ") != std::string::npos;
                            }),
              1)
        << name;
  }
  EXPECT_EQ(MXUser_CreateSingletonExclLock(&exclSlot, "other", 0), exclSlot.load());
  MXUser_SetStatsOutput(nullptr, nullptr, 0);
}

TEST(MXUserRecLock, RecursionAndTryAcquire) {
  MXUserRecLock *lock = MXUser_CreateRecLock("recBasic", 0);
  MXUser_AcquireRecLock(lock);
  MXUser_AcquireRecLock(lock);
  EXPECT_TRUE(MXUser_TryAcquireRecLock(lock));
  EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock));
  EXPECT_FALSE(OnOtherThread([lock] { return MXUser_TryAcquireRecLock(lock); }));
  EXPECT_FALSE(OnOtherThread([lock] { return MXUser_IsCurThreadHoldingRecLock(lock); }));
  // Two acquisitions and one successful try make three levels, each needing its own release.
  for (int i = 0; i < 3; i++) {
    MXUser_ReleaseRecLock(lock);
  }
  EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(lock));
  EXPECT_TRUE(OnOtherThread([lock] {
    bool taken = MXUser_TryAcquireRecLock(lock);
    if (taken) {
      MXUser_ReleaseRecLock(lock);
    }
    return taken;
  }));
  EXPECT_FALSE(MXUser_ControlRecLock(lock, 1));
  EXPECT_EQ(MXUser_GetRecLockExternal(lock), nullptr);
  // An extra reference keeps the lock alive through one destroy.
  MXUser_AddRecLockReference(lock);
  // Gives up one of two references; the lock stays usable until the second destroy.
  MXUser_DestroyRecLock(lock);
  MXUser_AcquireRecLock(lock);
  MXUser_ReleaseRecLock(lock);
  MXUser_DestroyRecLock(lock);
  MXUser_DestroyRecLock(nullptr);
}

/* Waits on the lock held depth times; another thread must be able to take the lock meanwhile. */
template <typename Lock, typename Acquire, typename Release, typename Wait, typename IsHolding>
void CheckWaitGivesUpTheWholeDepth(Lock *lock, MXUserCondVar *condVar, Acquire acquire,
                                   Release release, Wait wait, IsHolding isHolding) {
  constexpr int kDepth = 3;
  std::atomic<bool> changed{false};
  for (int i = 0; i < kDepth; i++) {
    acquire(lock);
  }
  std::thread other([&] {
    acquire(lock);  // possible only while the waiter has given up every level
    // The flag changes and the signal is sent with the lock held, so the waiter cannot miss the
    // signal between its test of changed and its wait.
    changed = true;
    MXUser_SignalCondVar(condVar);
    release(lock);
  });
  // The loop covers wakeups without a signal and timed waits that expire. The lock must be held
  // again after either.
  while (!changed) {
    wait(lock, condVar);
    EXPECT_TRUE(isHolding(lock));
  }
  other.join();
  EXPECT_FALSE(OnOtherThread([&] { return isHolding(lock); }));
  // If the wait had brought back only one level, the first release here would already free the
  // lock.
  for (int i = 0; i < kDepth - 1; i++) {
    release(lock);
    EXPECT_TRUE(isHolding(lock)) << "level " << i;
  }
  release(lock);
  EXPECT_FALSE(isHolding(lock));
}

TEST(MXUserCondVar, WaitRestoresTheRecursionDepth) {
  MXUserExclLock *excl = MXUser_CreateExclLock("waitExcl", 0);
  MXUserCondVar *exclCond = MXUser_CreateCondVarExclLock(excl);
  ASSERT_NE(exclCond, nullptr);
  CheckWaitGivesUpTheWholeDepth(excl, exclCond, MXUser_AcquireExclLock, MXUser_ReleaseExclLock,
                                MXUser_WaitCondVarExclLock, MXUser_IsCurThreadHoldingExclLock);
  MXUser_DestroyCondVar(exclCond);
  MXUser_DestroyExclLock(excl);

  MXUserRecLock *rec = MXUser_CreateRecLock("waitRec", 0);
  MXUserCondVar *recCond = MXUser_CreateCondVarRecLock(rec);
  ASSERT_NE(recCond, nullptr);
  // The lambda gives the timed wait the two-argument shape the template calls; a wait that runs
  // out after 50 ms just goes round the loop again.
  CheckWaitGivesUpTheWholeDepth(
      rec, recCond, MXUser_AcquireRecLock, MXUser_ReleaseRecLock,
      [](MXUserRecLock *lock, MXUserCondVar *condVar) {
        MXUser_TimedWaitCondVarRecLock(lock, condVar, 50);
      },
      MXUser_IsCurThreadHoldingRecLock);
  MXUser_DestroyCondVar(recCond);
  MXUser_DestroyRecLock(rec);
  MXUser_DestroyCondVar(nullptr);
}

TEST(MXUserCondVar, TimedWaitTimesOutWithTheLockHeldAtItsDepth) {
  MXUserExclLock *excl = MXUser_CreateExclLock("timedExcl", 0);
  MXUserCondVar *exclCond = MXUser_CreateCondVarExclLock(excl);
  MXUserRecLock *rec = MXUser_CreateRecLock("timedRec", 0);
  MXUserCondVar *recCond = MXUser_CreateCondVarRecLock(rec);
  MXUser_AcquireExclLock(excl);
  MXUser_AcquireExclLock(excl);
  MXUser_AcquireRecLock(rec);
  MXUser_AcquireRecLock(rec);

  auto start = std::chrono::steady_clock::now();
  MXUser_TimedWaitCondVarExclLock(excl, exclCond, 30);
  MXUser_TimedWaitCondVarRecLock(rec, recCond, 30);
  // Nobody signals, so both waits run to their end, 60 ms together; the 5 ms of slack allows for
  // timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));

  for (int level = 2; level > 0; level--) {
    EXPECT_TRUE(MXUser_IsCurThreadHoldingExclLock(excl));
    EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(rec));
    EXPECT_FALSE(OnOtherThread([&] { return MXUser_TryAcquireExclLock(excl); }));
    EXPECT_FALSE(OnOtherThread([&] { return MXUser_TryAcquireRecLock(rec); }));
    MXUser_ReleaseExclLock(excl);
    MXUser_ReleaseRecLock(rec);
  }
  EXPECT_FALSE(MXUser_IsCurThreadHoldingExclLock(excl));
  EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(rec));
  MXUser_DestroyCondVar(exclCond);
  MXUser_DestroyCondVar(recCond);
  MXUser_DestroyExclLock(excl);
  MXUser_DestroyRecLock(rec);
}

TEST(MXUserCondVar, BroadcastWakesEveryWaiter) {
  MXUserExclLock *lock = MXUser_CreateExclLock("broadcast", 0);
  MXUserCondVar *condVar = MXUser_CreateCondVarExclLock(lock);
  // Both variables are plain because the threads touch them only under the lock, and woken is read
  // here only after the joins.
  bool go = false;
  int woken = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      MXUser_AcquireExclLock(lock);
      while (!go) {
        MXUser_WaitCondVarExclLock(lock, condVar);
      }
      woken++;
      MXUser_ReleaseExclLock(lock);
    });
  }
  // Gives the threads time to be waiting when the broadcast comes. The result does not hang on it:
  // a late thread finds go set and skips the wait.
  usleep(20000);
  MXUser_AcquireExclLock(lock);
  go = true;
  MXUser_BroadcastCondVar(condVar);
  MXUser_ReleaseExclLock(lock);
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(woken, 4);
  MXUser_DestroyCondVar(condVar);
  MXUser_DestroyExclLock(lock);
}

TEST(MXUserRWLock, ReadersShareWritersExclude) {
  MXUserRWLock *lock = MXUser_CreateRWLock("rwShare", 0);
  ASSERT_NE(lock, nullptr);
  MXUser_AcquireForRead(lock);
  EXPECT_TRUE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_FOR_READ));
  EXPECT_FALSE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_FOR_WRITE));
  EXPECT_TRUE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_LOCKED));
  // Another reader gets in while this thread reads.
  EXPECT_TRUE(OnOtherThread([lock] {
    MXUser_AcquireForRead(lock);
    bool reading = MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_FOR_READ);
    MXUser_ReleaseRWLock(lock);
    return reading;
  }));
  // A writer waits for the reader: it is seen asleep on the lock, not yet in.
  std::atomic<bool> writing{false};
  std::atomic<pid_t> writerId{0};
  std::thread writer([&] {
    writerId = ThisThreadId();
    MXUser_AcquireForWrite(lock);
    writing = true;
    EXPECT_TRUE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_FOR_WRITE));
    MXUser_ReleaseRWLock(lock);
  });
  while (writerId.load() == 0) {
    std::this_thread::yield();
  }
  // Without this, the check that writing is false could pass merely because the writer had not yet
  // reached the lock.
  AwaitThreadSleepsInCall(writerId, SYS_futex, kAnyArgument, writing);
  EXPECT_FALSE(writing);
  MXUser_ReleaseRWLock(lock);
  writer.join();
  EXPECT_TRUE(writing);
  EXPECT_FALSE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_LOCKED));
  EXPECT_FALSE(OnOtherThread([lock] { return MXUser_IsCurThreadHoldingRWLock(lock, 2); }));
  MXUser_DestroyRWLock(lock);
  MXUser_DestroyRWLock(nullptr);
}

// The hooks add 1, 10, 100 and 1000, so each has its own decimal digit: four lock calls that each
// reach a different hook once leave 1111, while a hook called twice would show a 2.
int lockHookCalls = 0;
void *lastExternal = nullptr;

/* The hooks are installed once per process: checked in a fresh child process. */
int BoundLockThroughHooks() {
  int external = 0;
  if (MXUser_BindExternalRecLock(&external, 5) != nullptr) {
    return 1;  // no hooks yet
  }
  MXUser_SetExternalLockHooks(
      [](void *lock) { lockHookCalls += 1, lastExternal = lock; },
      [](void *) { lockHookCalls += 10; }, [](void *) { return (lockHookCalls += 100), true; },
      [](const void *) { return (lockHookCalls += 1000), true; }, nullptr, nullptr);
  // Later installations change nothing.
  MXUser_SetExternalLockHooks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // Binding would fail here if the null hooks of the second installation had replaced the first,
  // as it failed above with none installed.
  MXUserRecLock *lock = MXUser_BindExternalRecLock(&external, 5);
  if (lock == nullptr || MXUser_GetRecLockExternal(lock) != &external) {
    return 2;
  }
  MXUser_AcquireRecLock(lock);
  bool tried = MXUser_TryAcquireRecLock(lock);
  bool holding = MXUser_IsCurThreadHoldingRecLock(lock);
  MXUser_ReleaseRecLock(lock);
  if (!tried || !holding || lockHookCalls != 1111 || lastExternal != &external) {
    return 3;
  }
  MXUser_DestroyRecLock(lock);
  return 0;
}

TEST(MXUserRecLock, BoundExternalLocksGoThroughTheHooks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The result becomes the child's exit code, so a failure shows which check returned it; the
  // empty pattern accepts any text on stderr.
  EXPECT_EXIT(exit(BoundLockThroughHooks()), ::testing::ExitedWithCode(0), "");
}

// Marks twice to show that a repeated mark does not undo the first. Returns 1 if the mark was
// present before the first call and 2 if it is absent after the second.
int PanicMarkStays() {
  if (MXUser_IsPanicMarked()) {
    return 1;
  }
  MXUser_MarkPanic();
  MXUser_MarkPanic();
  return MXUser_IsPanicMarked() ? 0 : 2;
}

TEST(MXUserLocks, PanicMarkStays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit(PanicMarkStays()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
