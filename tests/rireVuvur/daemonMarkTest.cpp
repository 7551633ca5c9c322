/*
 * The daemon's mark: held locked by a living daemon whatever it does, free once the daemon has
 * ended however it ended, awaited by an unmount for a bounded time, and the sign by which what
 * a killed daemon left behind is cleared.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "runDirectory.h"
#include "threadSleep.h"

namespace {

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/* A child process that holds the mark of ID as a daemon does, for holdMs (or until killed when
 * holdMs is 0). */
class MarkHolder {
 public:
  MarkHolder(uint64_t ID, int holdMs) {
    int ready[2];
    if (pipe(ready) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int mark = FuseCommonTakeDaemonMark(ID);
      if (mark < 0) {
        _exit(2);
      }
      FuseCommonWriteDaemonMark(mark);
      char byte = 1;
      (void)!write(ready[1], &byte, 1);
      if (holdMs > 0) {
        usleep(static_cast<useconds_t>(holdMs) * 1000);
      } else {
        for (;;) {
          pause();
        }
      }
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    taken_ = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~MarkHolder() { Kill(); }

  bool taken() const { return taken_; }
  pid_t pid() const { return pid_; }

  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap();
    }
  }
  void Reap() {
    if (pid_ > 0) {
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  bool taken_ = false;
};

using DaemonMark = RunDirectoryTest;

TEST_F(DaemonMark, TellsALivingDaemonFromOneThatWasKilled) {
  const uint64_t ID = DiskID();
  EXPECT_TRUE(FuseCommonDaemonIsGone(ID))
      << "no mark: no daemon (a mount takes its mark before it writes its record)";
  MarkHolder holder(ID, 0);
  ASSERT_TRUE(holder.taken());
  EXPECT_FALSE(FuseCommonDaemonIsGone(ID));
  int mark = FuseCommonOpenDaemonMark(ID);
  ASSERT_GE(mark, 0);
  EXPECT_TRUE(FuseCommonDaemonHoldsMark(mark));
  EXPECT_EQ(FuseCommonDaemonMarkPid(mark), std::to_string(holder.pid()));
  EXPECT_LT(FuseCommonTakeDaemonMark(ID), 0) << "a living daemon's mark is not taken over";
  EXPECT_EQ(errno, EBUSY);

  holder.Kill();
  EXPECT_FALSE(FuseCommonDaemonHoldsMark(mark));
  EXPECT_TRUE(FuseCommonDaemonIsGone(ID));
  close(mark);
}

/* A daemon-end wait that only the daemon's end ends in any test. */
constexpr int kNoDeadlineMs = 240 * 1000;

/* The mark's waiter, on a thread of its own: what the wait said, and whether the daemon had been
 * ended by then. */
struct MarkWaiter {
  explicit MarkWaiter(int mark) {
    thread = std::thread([this, mark] {
      id = ThisThreadId();
      ended = FuseCommonAwaitDaemonEnd(mark);
      endedAfterTheKill = killed.load();
      returned = true;
    });
    while (id.load() == 0) {
      std::this_thread::yield();
    }
  }
  ~MarkWaiter() {
    if (thread.joinable()) {
      thread.join();
    }
  }
  std::thread thread;
  std::atomic<pid_t> id{0};
  std::atomic<bool> returned{false};
  std::atomic<bool> killed{false};
  bool ended = false;
  bool endedAfterTheKill = false;
};

/* The wait lasts until the daemon ends, however long that is: it sleeps in the kernel on the
 * mark's lock, which only the daemon's end (or the deadline) lets go. The daemon is ended only
 * once the waiter is seen asleep there, and the wait's answer must follow that end. */
TEST_F(DaemonMark, UnmountWaitLastsUntilTheDaemonEndsAndNoLonger) {
  const uint64_t ID = DiskID();
  {
    MarkHolder holder(ID, 0);
    ASSERT_TRUE(holder.taken());
    int mark = FuseCommonOpenDaemonMark(ID);
    ASSERT_GE(mark, 0);
    // A deadline far past any pause of the scheduler: only the daemon's end ends this wait.
    int previous = RireVuvurSetDaemonEndWait(kNoDeadlineMs);
    MarkWaiter waiter(mark);
    AwaitThreadSleepsInCall(waiter.id, SYS_flock, mark, waiter.returned);
    EXPECT_FALSE(waiter.returned) << "the wait ended while the daemon lived";
    waiter.killed = true;
    holder.Kill();
    waiter.thread.join();
    RireVuvurSetDaemonEndWait(previous);
    EXPECT_TRUE(waiter.ended);
    EXPECT_TRUE(waiter.endedAfterTheKill) << "the wait ended while the daemon lived";
    close(mark);
  }
  {
    MarkHolder holder(ID, 0);
    ASSERT_TRUE(holder.taken());
    int mark = FuseCommonOpenDaemonMark(ID);
    ASSERT_GE(mark, 0);
    int previous = RireVuvurSetDaemonEndWait(300);
    int64_t start = NowMs();
    EXPECT_FALSE(FuseCommonAwaitDaemonEnd(mark)) << "a daemon that never ends is reported";
    int64_t waited = NowMs() - start;
    RireVuvurSetDaemonEndWait(previous);
    EXPECT_GE(waited, 300);
    // The wait set, not the default one: half the default is a margin no load crosses.
    EXPECT_LT(waited, RIREVUVUR_DAEMON_END_WAIT_MS / 2);
    close(mark);
  }
}

int gAlarms = 0;
void CountAlarm(int) {
  gAlarms++;
}
void IgnoreSignal(int) {}

/* The wait sleeps in the kernel until the daemon ends: a signal that interrupts it does not end
 * it, and the caller's alarm handler and signal mask are as they were afterwards. */
TEST_F(DaemonMark, WaitOutlastsOtherSignalsAndLeavesTheCallersSignalsAsTheyWere) {
  const uint64_t ID = DiskID();
  struct sigaction counting = {};
  counting.sa_handler = CountAlarm;
  struct sigaction previousAlarm;
  ASSERT_EQ(sigaction(SIGALRM, &counting, &previousAlarm), 0);
  struct sigaction interrupting = {}; /* no SA_RESTART: interrupts the wait */
  interrupting.sa_handler = IgnoreSignal;
  struct sigaction previousUser;
  ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &previousUser), 0);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  sigset_t previousMask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarmOnly, &previousMask), 0);
  gAlarms = 0;
  {
    MarkHolder holder(ID, 0);
    ASSERT_TRUE(holder.taken());
    int mark = FuseCommonOpenDaemonMark(ID);
    ASSERT_GE(mark, 0);
    // The signal is sent once this thread sleeps in the wait, and the daemon is ended once it
    // has woken for the signal and gone back to sleep: the wait's answer must follow that end.
    int previous = RireVuvurSetDaemonEndWait(kNoDeadlineMs);
    pthread_t waiter = pthread_self();
    pid_t waiterId = ThisThreadId();
    std::atomic<bool> returned{false};
    std::atomic<bool> killed{false};
    std::thread ender([&] {
      AwaitThreadSleepsInCall(waiterId, SYS_flock, mark, returned);
      long before = VoluntarySwitchesOf(waiterId);
      pthread_kill(waiter, SIGUSR1);
      AwaitThreadSleepsInCallAgain(waiterId, before, SYS_flock, mark, returned);
      killed = true;
      holder.Kill();
    });
    EXPECT_TRUE(FuseCommonAwaitDaemonEnd(mark));
    EXPECT_TRUE(killed.load()) << "the signal ended the wait";
    returned = true;
    ender.join();
    RireVuvurSetDaemonEndWait(previous);
    close(mark);
  }
  struct sigaction now;
  ASSERT_EQ(sigaction(SIGALRM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &CountAlarm);
  sigset_t mask;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &previousMask, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGALRM), 1);
  EXPECT_EQ(gAlarms, 0);
  sigaction(SIGALRM, &previousAlarm, nullptr);
  sigaction(SIGUSR1, &previousUser, nullptr);
}

/* The seam below: before each call that waits, this thread waits for a signal of the wait's
 * deadline, as a thread that a loaded machine runs no earlier than that takes it. */
void TakeTheDeadlinesSignalFirst() {
  sigset_t alarmAlone;
  sigfillset(&alarmAlone);
  sigdelset(&alarmAlone, SIGALRM);
  sigsuspend(&alarmAlone);
}

/* The deadline's signal taken right before the call that waits began (on a loaded machine the
 * thread may run no earlier): the wait still ends at its deadline, and does not outlast it until
 * what it waits for comes. Both waits: an unmount's for a listing's asks that never end (a
 * listing its user stopped while it asks), and for a daemon that never ends. */
TEST_F(DaemonMark, AWaitWhoseDeadlineSignalCameBeforeItsCallStillEndsAtItsDeadline) {
  const uint64_t ID = DiskID();
  MarkHolder holder(ID, 0);
  ASSERT_TRUE(holder.taken());
  int mark = FuseCommonOpenDaemonMark(ID);
  ASSERT_GE(mark, 0);
  int listing = FuseCommonHoldAskOfDaemon(ID);
  ASSERT_GE(listing, 0);
  struct Case {
    const char *what;
    std::function<bool(int64_t deadlineMs)> wait; /* whether it got what it waited for */
  };
  const Case cases[] = {{"listings' asks",
                         [ID](int64_t deadlineMs) {
                           int asks = FuseCommonAwaitAsksOfDaemon(ID, deadlineMs);
                           if (asks >= 0) {
                             close(asks);
                           }
                           return asks >= 0;
                         }},
                        {"a daemon's end", [mark](int64_t deadlineMs) {
                           return FuseCommonAwaitDaemonEndUntil(mark, deadlineMs);
                         }}};
  FuseCommonWaitSeamFn previous = FuseCommonSetWaitSeam(TakeTheDeadlinesSignalFirst);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> returned{false};
    bool got = true;
    std::thread waiter([&] {
      got = c.wait(NowMs() + 100);
      returned = true;
    });
    // A wait that outlived its deadline by this much would last until what it waits for comes:
    // a margin no load crosses over one that ends a few milliseconds past its deadline.
    for (int64_t start = NowMs(); !returned && NowMs() - start < kNoDeadlineMs / 4;) {
      usleep(10000);
    }
    EXPECT_TRUE(returned.load()) << "the wait outlasted its deadline";
    if (!returned) {
      // Let the wait have what it waits for, so that it ends.
      close(listing);
      listing = -1;
      holder.Kill();
    }
    waiter.join();
    EXPECT_FALSE(got);
  }
  FuseCommonSetWaitSeam(previous);
  if (listing >= 0) {
    close(listing);
  }
  close(mark);
}

TEST_F(DaemonMark, GoesWithTheRunFilesAndALaterMountsMarkIsNotTheOldDaemons) {
  const uint64_t ID = DiskID();
  int old = FuseCommonTakeDaemonMark(ID);
  ASSERT_GE(old, 0);
  EXPECT_TRUE(FuseCommonOwnsDaemonMark(old, ID));
  FuseCommonRemoveRunFiles(ID);
  struct stat status;
  EXPECT_NE(lstat(FuseCommonDaemonMarkPath(ID).c_str(), &status), 0);

  // The ended mount's daemon still holds its mark while a new mount of the disk takes its own.
  int later = FuseCommonTakeDaemonMark(ID);
  ASSERT_GE(later, 0);
  EXPECT_FALSE(FuseCommonOwnsDaemonMark(old, ID));
  EXPECT_TRUE(FuseCommonOwnsDaemonMark(later, ID));
  close(old);
  close(later);
}

TEST_F(DaemonMark, ALinkInItsPlaceIsNeverFollowed) {
  const uint64_t ID = DiskID();
  std::string target = dir_ + "/elsewhere";
  std::ofstream(target) << "1\n";
  ASSERT_EQ(symlink(target.c_str(), FuseCommonDaemonMarkPath(ID).c_str()), 0);
  EXPECT_LT(FuseCommonOpenDaemonMark(ID), 0);
  EXPECT_FALSE(FuseCommonDaemonIsGone(ID));
  EXPECT_LT(FuseCommonTakeDaemonMark(ID), 0);
  EXPECT_EQ(ReadText(target), "1\n");
}

/* A mark names the mount its daemon made. The kernel hands a mount's device and mount ID out again
 * once it is gone: a mark that names a standing mount by that pair alone, or by that pair with
 * another token or unique mount ID, names a later mount, which is never taken for the daemon's.
 * The standing mount is the one the run directory lies on; the mark is written as the daemon
 * writes it: process id, device, mount ID, token, unique mount ID. */
TEST_F(DaemonMark, APairTheKernelHandsOutAgainIsNotTheDaemonsMount) {
  const uint64_t ID = DiskID();
  int directory = open(runDir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  FuseMountEntry standing;
  ASSERT_TRUE(FuseCommonFindMountById(FuseCommonMountIdOf(directory), &standing));
  struct statx unique = {};
  bool uniqueKnown =
      statx(directory, "", AT_EMPTY_PATH, 0x4000, &unique) == 0 && (unique.stx_mask & 0x4000) != 0;
  close(directory);
  ASSERT_FALSE(standing.source.empty());

  FuseDiskHandle *handle = RireVuvurAllocHandle();
  handle->ID = ID;
  handle->mountPath = strdup(standing.mountPoint.c_str());
  int mark = FuseCommonTakeDaemonMark(ID);
  ASSERT_GE(mark, 0);
  struct Case {
    const char *what;
    std::string token;
    uint64_t uniqueId;
    bool theDaemons;
  };
  const Case cases[] = {
      {"device and mount ID alone (a mark of an older program)", "", 0, false},
      {"the pair with another token", "rireVuvur-0123456789abcdef0123456789abcdef", 0, false},
      {"the token with another unique mount ID", standing.source,
       uniqueKnown ? unique.stx_mnt_id + 1000000 : 0, !uniqueKnown},
      {"the mount itself", standing.source, uniqueKnown ? unique.stx_mnt_id : 0, true},
      {"the mount itself, where the kernel has no unique mount ID", standing.source, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = std::to_string(getpid()) + "\n" + standing.device + "\n" +
                       std::to_string(standing.id) + "\n" + c.token + "\n" +
                       (c.uniqueId != 0 ? std::to_string(c.uniqueId) : "") + "\n";
    int writer = open(FuseCommonDaemonMarkPath(ID).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(pwrite(writer, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(writer);
    EXPECT_EQ(FuseCommonHoldsDaemonMount(handle), c.theDaemons);
    EXPECT_EQ(FuseCommonDaemonServes(handle), c.theDaemons) << "the daemon holds its mark";
  }
  close(mark);
  RireVuvurFreeHandle(handle);
}

/* The mark a daemon holds for its whole life, also after it gave up root, cannot be written
 * through: what it records of its mount (the folder that an unmount as root acts on, among
 * others) is written only through a descriptor opened for the write, by root. */
TEST_F(DaemonMark, TheDescriptorADaemonKeepsCannotRewriteItsMark) {
  const uint64_t ID = DiskID();
  int mark = FuseCommonTakeDaemonMark(ID);
  ASSERT_GE(mark, 0);
  FuseMountIdentity mount;
  mount.device = "0:99";
  mount.id = 7;
  mount.token = "rireVuvur-own";
  ASSERT_TRUE(FuseCommonWriteDaemonMark(mark, mount));
  const char forged[] = "1\n0:98\n8\nrireVuvur-other\n\n";
  EXPECT_LT(pwrite(mark, forged, sizeof forged - 1, 0), 0) << "the held mark took a write";
  EXPECT_LT(ftruncate(mark, 0), 0) << "the held mark could be cut";
  EXPECT_EQ(FuseCommonDaemonMarkMount(mark).token, "rireVuvur-own");
  close(mark);
  FuseCommonRemoveRunFiles(ID);
}

/* A write the daemon refused is told through the mark it holds, read-only: a later run opening the
 * mark reads the refusal's errno while the daemon holds it, and nothing once it has let the
 * mark go (a daemon that ended, however it ended). */
TEST_F(DaemonMark, ARefusedWriteIsReadByALaterRunWhileTheDaemonHoldsItsMark) {
  const uint64_t ID = DiskID();
  int held = FuseCommonTakeDaemonMark(ID);
  ASSERT_GE(held, 0);
  int watcher = FuseCommonOpenDaemonMark(ID);
  ASSERT_GE(watcher, 0);
  EXPECT_EQ(FuseCommonDaemonRefusedWrite(watcher), 0) << "told before anything was refused";
  ASSERT_TRUE(FuseCommonMarkRefusedWrite(held, EFBIG));
  EXPECT_EQ(FuseCommonDaemonRefusedWrite(watcher), EFBIG);
  int later = FuseCommonOpenDaemonMark(ID);
  ASSERT_GE(later, 0);
  EXPECT_EQ(FuseCommonDaemonRefusedWrite(later), EFBIG);
  close(held);
  EXPECT_EQ(FuseCommonDaemonRefusedWrite(watcher), 0) << "told after the daemon let its mark go";
  close(later);
  close(watcher);
  FuseCommonRemoveRunFiles(ID);
}

/* The end-of-run clean-up clears the disk of a daemon that was killed, and only that. */
TEST_F(DaemonMark, CleanupClearsWhatAKilledDaemonLeftAndNothingOfALivingOne) {
  const uint64_t ID = DiskID();
  MountDisk(false, {}, false);
  MarkHolder holder(ID, 0);
  ASSERT_TRUE(holder.taken());
  EXPECT_EQ(RireVuvur_CleanupMountlessDisks(), RIREVUVUR_SUCCESS);
  struct stat status;
  EXPECT_EQ(lstat(InfoPath(ID).c_str(), &status), 0) << "a living daemon's disk stays";

  holder.Kill();
  LogCapture capture;
  EXPECT_EQ(RireVuvur_CleanupMountlessDisks(), RIREVUVUR_SUCCESS);
  EXPECT_TRUE(capture.Saw("has ended; clearing what it left"));
  EXPECT_NE(lstat(InfoPath(ID).c_str(), &status), 0);
  EXPECT_NE(lstat(FuseCommonDaemonMarkPath(ID).c_str(), &status), 0);
  EXPECT_FALSE(RireVuvur_AnyDiskIsMounted());
}

/* A living flat mount needs nothing of the clean-up, which every run ends with: it is passed over
 * without a reference, whose taking and dropping would rewrite its info file twice. A private
 * mount without partitions is still looked at (and taken down). */
TEST_F(DaemonMark, CleanupPassesOverALivingFlatMountWithoutRewritingItsInfoFile) {
  const uint64_t ID = DiskID();
  MountDisk(false, {}, false);
  MarkHolder holder(ID, 0);
  ASSERT_TRUE(holder.taken());
  struct stat before;
  ASSERT_EQ(lstat(InfoPath(ID).c_str(), &before), 0);
  EXPECT_EQ(RireVuvur_CleanupMountlessDisks(), RIREVUVUR_SUCCESS);
  struct stat after;
  ASSERT_EQ(lstat(InfoPath(ID).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the info file was replaced";
  EXPECT_EQ(StoredRefCount(ID), 1);

  FuseCommonRemoveRunFiles(ID);
  MountDisk(true, {}, false);
  ASSERT_EQ(lstat(InfoPath(ID).c_str(), &before), 0);
  RireVuvur_CleanupMountlessDisks();
  /* Replaced or gone: a new file may reuse the inode number of one just removed, not its
   * change time. */
  EXPECT_TRUE(lstat(InfoPath(ID).c_str(), &after) != 0 || after.st_ino != before.st_ino ||
              after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
              after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
      << "a private mount is examined as a holder";
}

}  // namespace
