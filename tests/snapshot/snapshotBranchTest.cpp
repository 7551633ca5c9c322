/*
 * Branching disks over fixture VMs whose disks the disk library makes: child names, names taken
 * meanwhile, the configuration read back, and failures at each step that must leave the VM as it
 * was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "diskCreateTestSupport.h"
#include "snapshotInfoTestSupport.h"
#include "snapshotInt.h"
#include "snapshotTestSupport.h"

namespace {

// Each test builds a VM on disk, runs a branch on it and judges the outcome from the files alone.
// Disk makes the base disks, WriteVm writes the configuration that names them and sets
// configPath_, and Read parses that configuration again afterwards. WriteVm therefore has to run
// before Read or Snapshot_Branch, while ChildName needs only the directory.
class SnapshotBranchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(library_.initialised()); }

  // Capacity is in 512-byte sectors, so the default 2048 makes a 1 MiB disk. The check is an
  // EXPECT because gtest's ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  std::string Disk(const std::string &name, uint64_t capacity = 2048) {
    std::string path = dir_ / name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(
        DivuVov_IsSuccess(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, capacity)));
    return path;
  }
  void WriteVm(const Keys &config) {
    configPath_ = dir_.WriteKeys("vm.zox", config);
    // An empty snapshot database: the VM starts without snapshots.
    dir_.WriteKeys("vm.quen", {});
  }
  /* Two disks on scsi0:0 and scsi0:1. */
  Keys TwoDisks(const std::string &first, const std::string &second,
                const std::string &secondMode = "persistent") {
    return With(
        OneDiskConfig(first),
        {{"scsi0:1.present", "TRUE"}, {"scsi0:1.fileName", second}, {"scsi0:1.mode", secondMode}});
  }
  InfoPtr Read() { return ReadForUpdate(configPath_); }
  std::string ChildName(const std::string &parent, bool linkedClone = false, int skip = 0,
                        bool redoNotWithParent = true) {
    SnapshotChildNameRequest request{parent.c_str(),      nullptr, ".",
                                     dir_.path().c_str(), false,   linkedClone,
                                     redoNotWithParent,   skip};
    return SnapshotChildName(request);
  }

  // Declared first, so it is constructed before the directory and destroyed after it.
  DiskLibrary library_;
  VmDirectory dir_;
  std::string configPath_;
};

TEST_F(SnapshotBranchTest, ChildNames) {
  // Any file blocks a name, so this need not be a real disk.
  dir_.Write("taken-000001.plax", "x");
  struct Case {
    std::string parent;
    bool linkedClone;
    int skip;
    bool redoNotWithParent;
    std::string expected;
  };
  // A six-digit suffix is replaced and counting restarts, so base-000002 gives base-000001, while
  // the five digits of base-00002 count as part of the name. Clone names count on from the parent
  // instead, cl2 to cl3. A skip of 2 passes over 000001 and 000002. The last flag decides whether
  // the child of sub/base.plax stays in sub or goes to the VM's directory.
  for (const Case &test : {
           Case{"base.plax", false, 0, true, "base-000001.plax"},
           Case{"base-000002.plax", false, 0, true, "base-000001.plax"},
           Case{"base-00002.plax", false, 0, true, "base-00002-000001.plax"},
           Case{"taken.plax", false, 0, true, "taken-000002.plax"},
           Case{"base.plax", false, 2, true, "base-000003.plax"},
           Case{"vm-cl2.plax", true, 0, true, "vm-cl3.plax"},
           Case{"vm.plax", true, 0, true, "vm-cl1.plax"},
           Case{"sub/base.plax", false, 0, false, "sub/base-000001.plax"},
           Case{"sub/base.plax", false, 0, true, "base-000001.plax"},
       }) {
    EXPECT_EQ(ChildName(dir_ / test.parent, test.linkedClone, test.skip, test.redoNotWithParent),
              dir_ / test.expected)
        << test.parent;
  }
}

TEST_F(SnapshotBranchTest, BranchPointsTheConfigurationAtNewChildren) {
  Disk("base.plax");
  Disk("other.plax");
  Disk("indep.plax");
  WriteVm(With(TwoDisks("base.plax", "other.plax"), {{"scsi0:2.present", "TRUE"},
                                                     {"scsi0:2.fileName", "indep.plax"},
                                                     {"scsi0:2.mode", "independent-persistent"}}));
  ASSERT_EQ(Snapshot_Branch(configPath_.c_str(), nullptr, nullptr, 0x20).kind,
            SNAPSHOT_ERROR_SUCCESS);
  InfoPtr info = Read();
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->currentState->disks.size(), 3u);
  EXPECT_EQ(info->currentState->disks[0].fileName, dir_ / "base-000001.plax");
  EXPECT_EQ(info->currentState->disks[1].fileName, dir_ / "other-000001.plax");
  // An independent disk is not branched and keeps its own file.
  EXPECT_EQ(info->currentState->disks[2].fileName, dir_ / "indep.plax");
  EXPECT_EQ(ParentHint(dir_ / "base-000001.plax"), "base.plax");
  EXPECT_EQ(ParentHint(dir_ / "other-000001.plax"), "other.plax");
}

TEST_F(SnapshotBranchTest, NameTakenMeanwhileMovesOnWithoutTouchingIt) {
  Disk("base.plax");
  WriteVm(OneDiskConfig("base.plax"));
  /* A link to nowhere is not found by a search, but the create cannot take its name. */
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "base-000001.plax");
  // The create fails on 000001 and the branch goes on to 000002 instead of giving up.
  ASSERT_EQ(Snapshot_Branch(configPath_.c_str(), nullptr, nullptr, 0).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(Read()->currentState->disks[0].fileName, dir_ / "base-000002.plax");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "base-000001.plax"));
  // Creating through the link would have made its target, so the target must still be absent.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
}

TEST_F(SnapshotBranchTest, FailuresLeaveTheVmAsItWas) {
  struct Case {
    const char *name;
    uint32_t flags;
    bool smallFirst;       /* the second child cannot be written */
    bool independent;      /* a linked clone meets an independent disk */
    bool largeConfig;      /* the configuration cannot be written back */
    uint32_t expectedKind; /* 0: any failure */
  };
  for (const Case &test : {
           Case{"native required and preferred", 0x88, false, false, false, SNAPSHOT_ERROR_INVAL},
           Case{"native required", 0x08, false, false, false, SNAPSHOT_ERROR_INVAL},
           Case{"second child not written", 0, true, false, false, 0},
           Case{"independent disk in a linked clone", 0, false, true, false,
                SNAPSHOT_ERROR_INDEPDISK},
           Case{"configuration not written", 0, false, false, true, 0},
       }) {
    SCOPED_TRACE(test.name);
    // Leftovers of the previous case would shift the child names, and the checks below expect
    // a-000001 or a-cl1.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    Disk("a.plax");
    // 8 * 1024 * 1024 sectors are 4 GiB. The child of so large a disk does not fit under the 150
    // KiB limit set below, while the child of the 1 MiB disk a.plax does.
    Disk("b.plax", test.smallFirst ? 8u * 1024 * 1024 : 2048);
    Keys config =
        TwoDisks("a.plax", "b.plax", test.independent ? "independent-persistent" : "persistent");
    if (test.largeConfig) {
      // With 200 KiB of padding both children fit under the limit, but the rewritten configuration
      // does not.
      config.emplace_back("padding", std::string(200 * 1024, 'p'));
    }
    WriteVm(config);
    auto before = Files(dir_.path());
    LogCapture log;
    SnapshotError error;
    if (test.independent) {
      InfoPtr info = Read();
      // Called on the loaded information, so the rollback can also be checked in memory: the first
      // disk must name a.plax again and no new clone disk may stay listed.
      error = SnapshotBranch(info.get(), 0, true, nullptr, nullptr);
      EXPECT_EQ(info->currentState->disks[0].fileName, dir_ / "a.plax");
      EXPECT_TRUE(info->newCloneDisks.empty());
    } else {
      // Set only after the fixture is written, because the padded configuration is itself over 150
      // KiB. The other cases get 1 GiB, which their files do not reach.
      FileSizeLimit limit(test.smallFirst || test.largeConfig ? 150 * 1024 : 1u << 30);
      error = Snapshot_Branch(configPath_.c_str(), nullptr, nullptr, test.flags);
    }
    EXPECT_TRUE(SnapshotFailed(error));
    if (test.expectedKind != 0) {
      EXPECT_EQ(error.kind, test.expectedKind);
    }
    EXPECT_EQ(Files(dir_.path()), before);
    /* The first child was made, and removed again. */
    bool madeFirst = test.smallFirst || test.independent || test.largeConfig;
    std::string first = dir_ / (test.independent ? "a-cl1.plax" : "a-000001.plax");
    // An unchanged directory alone does not tell a child that was removed from one that was never
    // made. The log does, and the two flag cases must fail before any child exists.
    EXPECT_EQ(log.Saw("Unlinking '" + first), madeFirst);
    InfoPtr info = Read();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->currentState->disks[0].fileName, dir_ / "a.plax");
  }
}

TEST_F(SnapshotBranchTest, RefusedWhileUncommitted) {
  Disk("base.plax");
  WriteVm(OneDiskConfig("base.plax"));
  auto before = Files(dir_.path());
  // This global outlives the test, so it is set back to 0 below. The check in between is an
  // EXPECT, which lets the reset run even when it fails.
  snapshotUncommittedUID = 4;
  EXPECT_EQ(Snapshot_Branch(configPath_.c_str(), nullptr, nullptr, 0).kind,
            SNAPSHOT_ERROR_UNCOMMITTED);
  snapshotUncommittedUID = 0;
  EXPECT_EQ(Snapshot_Branch(nullptr, nullptr, nullptr, 0).kind, SNAPSHOT_ERROR_INVAL);
  EXPECT_EQ(Files(dir_.path()), before);
}

}  // namespace
