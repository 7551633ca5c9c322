/*
 * The parent's side of the daemon's start: the status byte on the pipe, the bounded wait for it,
 * the wait for "flat", and the tear-down of the run files when the start fails. The daemon is
 * played by the test through the pipe.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../../lib/rireVuvur/fuseDaemon.h"
#include "runDirectory.h"

namespace {

int gSleeps = 0;
int gAppearAfterSleeps = -1;
std::string gFlatToMake;

void CountingSleep(void) {
  if (++gSleeps == gAppearAfterSleeps) {
    std::ofstream(gFlatToMake) << "";
  }
}

class DaemonHandshake : public RunDirectoryTest {
 protected:
  void SetUp() override {
    RunDirectoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    gSleeps = 0;
    gAppearAfterSleeps = -1;
    gFlatToMake = mountDir_ + "/flat";
    FuseDaemonSetFlatWaitSleep(CountingSleep);
    MountDisk(false);
    ASSERT_EQ(RireVuvurReadInfoFile(DiskID(), &handle_), RIREVUVUR_SUCCESS);
    ASSERT_EQ(pipe(pipe_), 0);
  }

  void TearDown() override {
    FuseDaemonSetFlatWaitSleep(nullptr);
    RireVuvurFreeHandle(handle_);
    RunDirectoryTest::TearDown();
  }

  /* The parent's wait with the daemon's side of the pipe already played. The handle is the
   * caller's again only on success. */
  int Await(int waitMs = 2000) {
    FuseDiskHandle *handle = handle_;
    int result = RireVuvurAwaitDaemon(handle, pipe_, -1, waitMs);
    if (result != RIREVUVUR_SUCCESS) {
      handle_ = nullptr;
    }
    return result;
  }

  void Report(uint8_t status) {
    ASSERT_EQ(write(pipe_[1], &status, 1), 1);
    close(pipe_[1]);
    pipe_[1] = -1;
  }

  bool InfoFileExists() const { return std::filesystem::exists(InfoPath(DiskID())); }

  /* The played daemon ends (as one does once its failed start is torn down): its mark is free. */
  void DaemonEnds() {
    if (mark_ >= 0) {
      close(mark_);
      mark_ = -1;
    }
  }

  FuseDiskHandle *handle_ = nullptr;
  int pipe_[2] = {-1, -1};
};

TEST_F(DaemonHandshake, ZeroAndFlatSucceed) {
  Report(0);
  LogCapture log;
  EXPECT_EQ(Await(), RIREVUVUR_SUCCESS);
  EXPECT_EQ(gSleeps, 0);
  EXPECT_TRUE(InfoFileExists());
  EXPECT_FALSE(log.Saw("Fuse"));
}

TEST_F(DaemonHandshake, FlatThatAppearsLateIsAwaited) {
  std::filesystem::remove(gFlatToMake);
  gAppearAfterSleeps = 3;
  Report(0);
  EXPECT_EQ(Await(), RIREVUVUR_SUCCESS);
  EXPECT_EQ(gSleeps, 3);
}

TEST_F(DaemonHandshake, FlatThatNeverAppearsFailsAfterTenWaits) {
  std::filesystem::remove(gFlatToMake);
  Report(0);
  DaemonEnds();
  LogCapture log;
  EXPECT_EQ(Await(), RIREVUVUR_DAEMON);
  EXPECT_EQ(gSleeps, 10);
  EXPECT_TRUE(log.Saw("Flat file '" + gFlatToMake + "' did not appear in the time limit.\n"));
  EXPECT_FALSE(InfoFileExists()) << "a failed start removes the run files";
  EXPECT_TRUE(std::filesystem::is_empty(runDir_)) << "nor leaves a lock behind";
}

TEST_F(DaemonHandshake, FailedInitGivesItsStatusByte) {
  for (uint8_t status : {RIREVUVUR_DISK_INVALID, RIREVUVUR_DISK_NOT_SAFE, RIREVUVUR_PERM,
                         RIREVUVUR_DISK_CANT_OPEN, RIREVUVUR_DAEMON}) {
    SCOPED_TRACE(static_cast<int>(status));
    if (handle_ == nullptr) {
      MountDisk(false);
      ASSERT_EQ(RireVuvurReadInfoFile(DiskID(), &handle_), RIREVUVUR_SUCCESS);
      ASSERT_EQ(pipe(pipe_), 0);
    }
    Report(status);
    DaemonEnds();
    LogCapture log;
    EXPECT_EQ(Await(), status);
    EXPECT_TRUE(log.Saw("Fuse initialization failed.\n"));
    EXPECT_EQ(gSleeps, 0) << "an existing flat file ends the wait of a failed start";
    EXPECT_FALSE(InfoFileExists());
  }
}

TEST_F(DaemonHandshake, ChildThatDiesBeforeInitIsReported) {
  close(pipe_[1]);
  pipe_[1] = -1;
  DaemonEnds();
  LogCapture log;
  EXPECT_EQ(Await(), RIREVUVUR_DAEMON);
  EXPECT_TRUE(log.Saw("Fuse crashed before init.\n"));
  EXPECT_FALSE(InfoFileExists());
}

TEST_F(DaemonHandshake, SilentDaemonIsNotAwaitedForever) {
  // The test keeps a writer open, as a daemon stuck in its init would.
  int writer = dup(pipe_[1]);
  ASSERT_GE(writer, 0);
  DaemonEnds();
  LogCapture log;
  EXPECT_EQ(Await(50), RIREVUVUR_DAEMON);
  EXPECT_TRUE(log.Saw("Fuse did not report its start within 50 ms.\n"));
  EXPECT_FALSE(InfoFileExists());
  close(writer);
}

/* A folder that does not answer the daemon's placing is the reason the run gives, whole, in place
 * of the daemon's failure, with all the time the run waited on it: the daemon held there (here it
 * never ends, keeping its mark) is awaited before the run says it, and that wait is counted. */
TEST_F(DaemonHandshake, AFolderThatDoesNotAnswerIsTheReasonWithAllTheTimeWaited) {
  int writer = dup(pipe_[1]);  // the daemon held on the folder keeps its end of the pipe
  ASSERT_GE(writer, 0);
  int previous = RireVuvurSetDaemonEndWait(2000);
  (void)RireVuvur_TakeRefusal();
  EXPECT_EQ(Await(50), RIREVUVUR_DAEMON);
  RireVuvurSetDaemonEndWait(previous);
  close(writer);
  std::string said = RireVuvur_TakeRefusal();
  const std::string start = "'" + mountDir_ + "' did not answer within ";
  ASSERT_EQ(said.rfind(start, 0), 0u) << said;
  // 50 ms for its placing, then 2 s for the end of the daemon killed.
  EXPECT_GE(atoi(said.c_str() + start.size()), 2) << said;
  EXPECT_EQ(said.substr(said.find(' ', start.size())), " seconds.") << said;
  EXPECT_TRUE(InfoFileExists()) << "the record of a daemon that has not ended is kept";
  DaemonEnds();
}

/* A daemon says first that its mount stands on its folder, then its status: the status decides,
 * as it does alone; a daemon that ends or falls silent after it is a failed start. */
TEST_F(DaemonHandshake, APlacedMountIsFollowedByTheStatusThatDecides) {
  struct Row {
    const char *name;
    int status; /* the byte after the placed one; -1: the pipe ends, -2: none comes */
    int result;
    const char *logged;
  };
  // The start that succeeds comes last: its run files stay, as a mount's do.
  const Row rows[] = {
      {"disk not opened", RIREVUVUR_DISK_CANT_OPEN, RIREVUVUR_DISK_CANT_OPEN,
       "Fuse initialization failed.\n"},
      {"ended", -1, RIREVUVUR_DAEMON, "Fuse crashed before init.\n"},
      {"silent", -2, RIREVUVUR_DAEMON, "Fuse did not report its start within 50 ms.\n"},
      {"started", 0, RIREVUVUR_SUCCESS, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    if (handle_ == nullptr) {
      MountDisk(false);
      ASSERT_EQ(RireVuvurReadInfoFile(DiskID(), &handle_), RIREVUVUR_SUCCESS);
      ASSERT_EQ(pipe(pipe_), 0);
    }
    uint8_t placed = kFuseDaemonPlaced;
    ASSERT_EQ(write(pipe_[1], &placed, 1), 1);
    int writer = -1;
    if (row.status >= 0) {
      Report(static_cast<uint8_t>(row.status));
    } else if (row.status == -1) {
      close(pipe_[1]);
      pipe_[1] = -1;
    } else {
      writer = dup(pipe_[1]);  // kept open, as by a daemon stuck in its disk's open
    }
    if (row.result != RIREVUVUR_SUCCESS) {
      DaemonEnds();
    }
    LogCapture log;
    EXPECT_EQ(Await(50), row.result);
    if (row.logged != nullptr) {
      EXPECT_TRUE(log.Saw(row.logged));
    }
    EXPECT_EQ(InfoFileExists(), row.result == RIREVUVUR_SUCCESS);
    if (writer >= 0) {
      close(writer);
    }
  }
}

/* What a daemon says while its start is awaited is passed on to the run's standard error, and
 * never stretches the wait: one that keeps talking without sending its status (its output read
 * as slowly as a busy terminal takes it) is given up at the end of the wait all the same. */
TEST_F(DaemonHandshake, ADaemonThatTalksOnIsNotAwaitedForever) {
  int writer = dup(pipe_[1]);
  ASSERT_GE(writer, 0);
  DaemonEnds();
  int relay[2];
  ASSERT_EQ(pipe2(relay, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(relay[0], F_SETFL, O_NONBLOCK), 0);
  int errors[2];
  ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
  int savedErrors = dup(STDERR_FILENO);
  ASSERT_GE(savedErrors, 0);
  std::thread reader([fd = errors[0]]() {
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
      usleep(1000);
    }
  });
  std::string line(4095, 'x');
  line += '\n';
  pid_t talker = fork();
  if (talker == 0) {
    for (int fd = 3; fd < 1024; fd++) {
      if (fd != relay[1]) {
        close(fd);
      }
    }
    // About a minute of output at the reader's pace. Once the run has closed its end the talker
    // waits to be ended: it is gone early only when it said all it had.
    signal(SIGPIPE, SIG_IGN);
    for (int lines = 0; lines < 60000; lines++) {
      if (write(relay[1], line.data(), line.size()) < 0) {
        for (;;) {
          pause();
        }
      }
    }
    _exit(0);
  }
  ASSERT_GT(talker, 0);
  close(relay[1]);
  dup2(errors[1], STDERR_FILENO);
  close(errors[1]);
  FuseDiskHandle *handle = handle_;
  int result = RireVuvurAwaitDaemon(handle, pipe_, -1, 50, relay[0]);
  if (result != RIREVUVUR_SUCCESS) {
    handle_ = nullptr;
  }
  bool stillTalking = waitpid(talker, nullptr, WNOHANG) == 0;
  kill(talker, SIGKILL);
  waitpid(talker, nullptr, 0);
  dup2(savedErrors, STDERR_FILENO);
  close(savedErrors);
  reader.join();
  close(errors[0]);
  close(writer);
  EXPECT_EQ(result, RIREVUVUR_DAEMON);
  EXPECT_TRUE(stillTalking) << "the wait for the status lasted as long as the daemon talked";
}

/* A failed start whose daemon serves on (its mount is not where the run looks, and it does not
 * end within the wait) leaves the disk's record: the daemon is never left serving with none. */
TEST_F(DaemonHandshake, FailedStartOfADaemonThatServesOnKeepsItsRecord) {
  std::filesystem::remove(gFlatToMake);
  Report(0);
  int previous = RireVuvurSetDaemonEndWait(200);
  EXPECT_EQ(Await(), RIREVUVUR_DAEMON);
  RireVuvurSetDaemonEndWait(previous);
  EXPECT_TRUE(InfoFileExists());
  EXPECT_TRUE(std::filesystem::exists(FuseCommonDaemonMarkPath(DiskID())));
  DaemonEnds();
  EXPECT_EQ(RireVuvur_CleanupMountlessDisks(), RIREVUVUR_SUCCESS);
  EXPECT_FALSE(InfoFileExists()) << "once the daemon has ended the next run clears the record";
}

}  // namespace
