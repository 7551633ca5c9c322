/*
 * The parent's side of the daemon's start: the status byte on the pipe, the bounded wait for it,
 * the wait for "flat", and the tear-down of the run files when the start fails. The daemon is
 * played by the test through the pipe.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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
