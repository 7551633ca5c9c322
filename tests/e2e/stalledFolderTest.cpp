/*
 * Root's mount on a folder of another user's FUSE file system whose daemon stops answering: the
 * run ends by itself, closes its output (a caller that reads it to its end is not held up by a
 * disk daemon left waiting on the folder), says why it failed, and mounts nothing, whether the
 * daemon stops once the folder is opened (the folder was looked up and opened fine, every later
 * look at it waits) or from the start. What a given-up start leaves is cleared by a later run.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2eFixture.h"

namespace e2e {
namespace {

struct StallCase {
  const char *name;
  bool flat;         /* -f: the whole disk, else its partition 1 */
  bool fromTheStart; /* the daemon holds every look at the folder, its first look-up too */
  const char *said;  /* what the run says of the folder, nullptr where the test leaves it free (a
                      * flat mount's reason is judged apart: the folder, and the time waited) */
};

void PrintTo(const StallCase &row, std::ostream *out) {
  *out << row.name;
}

class StalledFolder : public E2eTest, public ::testing::WithParamInterface<StallCase> {
 protected:
  void TearDown() override {
    Release();
    Unmount();
    E2eTest::TearDown();
  }

  /* Mounts the stalling file system at <test>/stalled; whether it is mounted. */
  bool StartStallFs(bool fromTheStart) {
    point_ = MakeDirectory("stalled");
    release_ = dir_ + "/release";
    told_ = dir_ + "/told";
    std::vector<std::string> arguments = {E2E_STALL_FS, "-f", "-o", "allow_other", point_};
    std::vector<std::string> environment = Environment(false);
    environment.push_back("STALLFS_RELEASE=" + release_);
    environment.push_back("STALLFS_TOLD=" + told_);
    if (fromTheStart) {
      environment.push_back("STALLFS_ALWAYS=1");
    }
    daemon_ = fork();
    if (daemon_ == 0) {
      ExecInChild(arguments, environment);
    }
    // The mount table alone is read: a look into the mount could be held.
    for (int waited = 0; waited < 20000 && daemon_ > 0; waited += 20) {
      if (IsMountPoint(point_)) {
        return true;
      }
      usleep(20 * 1000);
    }
    return false;
  }

  /* The daemon answers again; whatever waited on it (a mount(8) the run left) goes on and ends. */
  void Release() {
    if (daemon_ > 0 && !released_) {
      WriteWholeFile(release_, "");
      released_ = true;
      EXPECT_TRUE(AwaitMountsRunning(60000)) << "a mount(8) still waits after the release";
    }
  }

  /* Unmounts the stalling file system and awaits its daemon; its connection is aborted (and the
   * daemon killed) where the unmount cannot be had. A look the run left waiting in it ends once
   * the daemon answers: the unmount is tried again meanwhile. A mount on its folder (a fault,
   * already reported) is left with it to the guard, which reports and removes both. */
  void Unmount() {
    if (daemon_ <= 0) {
      return;
    }
    std::string device;
    bool coveredFolder = false;
    for (const MountSeen &mount : MountsUnder(point_)) {
      if (mount.mountPoint == point_) {
        device = mount.device;
      } else {
        coveredFolder = true;
      }
    }
    if (coveredFolder) {
      daemon_ = -1;
      return;
    }
    int unmounted = device.empty() ? 0 : -1;
    for (int waited = 0; unmounted != 0 && waited < 60000; waited += 50) {
      unmounted = umount2(point_.c_str(), 0);
      if (unmounted != 0 && errno != EBUSY) {
        break;
      }
      usleep(50 * 1000);
    }
    if (unmounted != 0) {
      ADD_FAILURE() << point_ << " could not be unmounted: " << strerror(errno);
      WriteWholeFile("/sys/fs/fuse/connections/" + device.substr(device.find(':') + 1) + "/abort",
                     "1");
      kill(daemon_, SIGKILL);
      umount2(point_.c_str(), MNT_DETACH);
    }
    if (!AwaitExit(daemon_, 20000)) {
      ADD_FAILURE() << "the stalling daemon did not end with its mount";
      kill(daemon_, SIGKILL);
      AwaitExit(daemon_, 20000);
    }
    daemon_ = -1;
  }

  std::string point_;
  std::string release_;
  std::string told_;
  pid_t daemon_ = -1;
  bool released_ = false;
};

TEST_P(StalledFolder, RootsRunEndsSaysItFailedAndMountsNothing) {
  const StallCase &row = GetParam();
  std::string disk = MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}});
  ASSERT_TRUE(StartStallFs(row.fromTheStart)) << "the stalling file system was not mounted";
  std::string folder = point_ + "/x";
  std::vector<std::string> arguments = {disk, folder};
  if (row.flat) {
    arguments.insert(arguments.begin(), "-f");
  }
  // The bound guards against a hang only: a run that ends does so within its waits.
  BoundedRun run = RunBounded(Environment(false), arguments, 120);
  EXPECT_NE(run.status, -1) << "root's run did not end: " << run.output;
  EXPECT_EQ(run.output.find("<the output was still open>"), std::string::npos)
      << "the run's output was held open after it ended: " << run.output;
  EXPECT_GT(run.status, 0) << run.output;
  if (row.said != nullptr) {
    EXPECT_NE(run.output.find(row.said), std::string::npos) << run.output;
  }
  // The reason given is the folder's, never the disk daemon's, and the time said is no more than
  // the run took: a flat mount's folder is given 30 seconds by the daemon's placing, and the time
  // the run then waits for the daemon held there is said with it.
  EXPECT_EQ(run.output.find("daemon failed"), std::string::npos) << run.output;
  const std::string flatReason =
      "Failed to mount disk '" + disk + "': '" + folder + "' did not answer within ";
  if (row.flat) {
    EXPECT_NE(run.output.find(flatReason), std::string::npos) << run.output;
  }
  size_t figure = run.output.find("did not answer within ");
  if (figure != std::string::npos) {
    double seconds = atof(run.output.c_str() + figure + strlen("did not answer within "));
    EXPECT_GE(seconds, row.flat ? 30 : 0) << run.output;
    EXPECT_LE(seconds * 1000,
              std::chrono::duration_cast<std::chrono::milliseconds>(run.took).count())
        << run.output;
  }
  EXPECT_NE(ReadWholeFile(told_), "") << "the daemon held no look at the folder";
  EXPECT_TRUE(MountsUnder(folder).empty()) << run.output;
  EXPECT_TRUE(LoopsOfDisk(disk).empty()) << run.output;
  Release();
  EXPECT_TRUE(MountsUnder(folder).empty()) << "mounted once the daemon answered: " << run.output;
  // A disk daemon the run gave up on while it waited on the folder ends once the folder answers;
  // what it leaves of its start is a later run's clean-up's to clear (a listing's here).
  bool cleared = false;
  for (int tries = 0; tries < 40 && !cleared; tries++) {
    BoundedRun later = RunBounded(Environment(false), {"-L"}, 60);
    EXPECT_EQ(later.status, 0) << later.output;
    cleared = !std::filesystem::exists(kRunDirectory) ||
              std::filesystem::is_empty(std::filesystem::path(kRunDirectory));
    if (!cleared) {
      usleep(250 * 1000);
    }
  }
  EXPECT_TRUE(cleared) << "the start given up is never cleared away";
  Unmount();
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, StalledFolder,
    ::testing::Values(StallCase{"PartitionMountHeldOnceOpened", false, false,
                                "the folder did not answer within 5 seconds"},
                      StallCase{"FlatMountHeldOnceOpened", true, false, nullptr},
                      StallCase{"PartitionMountHeldFromTheStart", false, true,
                                "did not answer within 5 seconds"}),
    [](const ::testing::TestParamInfo<StallCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
