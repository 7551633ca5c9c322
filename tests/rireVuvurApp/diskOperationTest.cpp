/*
 * The operations the front end runs on one mounted disk by itself: listing a disk's mounts and
 * the handle it takes meanwhile.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "../rireVuvur/runDirectory.h"
#include "fuseMnt.h"

namespace {

class DiskOperation : public RunDirectoryTest {
 protected:
  void SetUp() override {
    RunDirectoryTest::SetUp();
    FuseMntInitCommandLine(&commandLine_);
  }

  void TearDown() override {
    // The disks here are records without daemons: the end of the run must not find them.
    if (!runDir_.empty()) {
      std::filesystem::remove_all(runDir_);
    }
    FuseMntEndRun(&commandLine_, true);
    RunDirectoryTest::TearDown();
  }

  /* What the operation printed, and whether it succeeded. */
  std::string Printed(bool (*operation)(FuseMntCommandLine *, const char *), bool *succeeded) {
    testing::internal::CaptureStdout();
    *succeeded = operation(&commandLine_, disk_.c_str());
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  FuseMntCommandLine commandLine_;
};

TEST_F(DiskOperation, ListsPartitionMountsOfAPrivatelyMountedDisk) {
  MountDisk(true, {{"/mnt/p5", "/dev/loop5"}, {"/mnt/p1", "/dev/loop1"}});
  bool succeeded = false;
  std::string out = Printed(FuseMntListPartitionMounts, &succeeded);
  EXPECT_TRUE(succeeded);
  // Every rewrite of the info file renumbers the pairs, so their order carries no meaning.
  std::string header = "Mountpoints for partitions from disk '" + disk_ + "':\n";
  ASSERT_EQ(out.rfind(header, 0), 0u) << out;
  std::set<std::string> lines;
  std::istringstream rest(out.substr(header.size()));
  for (std::string line; std::getline(rest, line);) {
    lines.insert(line);
  }
  EXPECT_EQ(lines, (std::set<std::string>{"\t/mnt/p1", "\t/mnt/p5"}));
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(StoredRefCount(DiskID()), 1);
}

TEST_F(DiskOperation, NamesTheFlatFileOfAFlatMount) {
  MountDisk(false);
  bool succeeded = false;
  std::string out = Printed(FuseMntListPartitionMounts, &succeeded);
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(out, "Disk '" + disk_ + "' mounted as flat file at '" + mountDir_ + "/flat'.\n");
  EXPECT_EQ(StoredRefCount(DiskID()), 1);
}

TEST_F(DiskOperation, UnmountedDiskIsNamedAsSuch) {
  bool succeeded = true;
  std::string expected = "Not a virtual disk with mounted partitions: " + disk_ + "\n";
  EXPECT_EQ(Printed(FuseMntListPartitionMounts, &succeeded), expected);
  EXPECT_FALSE(succeeded);
  succeeded = true;
  EXPECT_EQ(Printed([](FuseMntCommandLine *commandLine,
                       const char *disk) { return FuseMntCloseDisk(commandLine, disk, false); },
                    &succeeded),
            expected);
  EXPECT_FALSE(succeeded);
}

TEST_F(DiskOperation, BrokenInfoFileIsReported) {
  WriteInfoText(DiskID(), "diskName = \"" + disk_ + "\"\n");
  bool succeeded = true;
  EXPECT_EQ(Printed(FuseMntListPartitionMounts, &succeeded),
            "Could not open disk '" + disk_ +
                "': An internal error has occurred.  Please contact Ostrel support.\n");
  EXPECT_FALSE(succeeded);
}

}  // namespace
