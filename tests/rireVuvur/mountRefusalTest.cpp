/*
 * A mount that is refused before its daemon starts: its error code, and a run directory left
 * exactly as it was, the info file of a mount that is starting included. And the clean-up of a
 * record whose daemon is gone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "fileLock.h"
#include "runDirectory.h"

namespace {

class MountRefusal : public RunDirectoryTest {
 protected:
  /* Every entry of the run directory with its contents. */
  std::map<std::string, std::string> RunDirectoryState() const {
    std::map<std::string, std::string> state;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(runDir_)) {
      state[entry.path()] = entry.is_regular_file() ? ReadText(entry.path()) : "<dir>";
    }
    return state;
  }

  int Mount(const std::string &disk, const char *directory) {
    FuseDiskHandle *handle = nullptr;
    int result = RireVuvur_MountDisk(nullptr, disk.c_str(), directory, 0, nullptr, &handle);
    EXPECT_EQ(handle, nullptr);
    RireVuvur_ReleaseHandle(handle);
    return result;
  }
};

TEST_F(MountRefusal, TheInfoFileOfAStartingMountIsLeftAlone) {
  // A mount of the same disk whose daemon has not made its flat file yet.
  MountDisk(false);
  std::filesystem::remove(mountDir_ + "/flat");
  std::string before = ReadText(InfoPath(DiskID()));
  std::string other = dir_ + "/other";
  std::filesystem::create_directories(other);

  EXPECT_EQ(Mount(disk_, other.c_str()), RIREVUVUR_DISK_IS_MOUNTED);
  ASSERT_TRUE(std::filesystem::exists(InfoPath(DiskID())));
  EXPECT_EQ(ReadText(InfoPath(DiskID())), before);
}

struct RefusalCase {
  const char *name;
  int expected;
  bool diskMountedOnMountDir; /* the test's disk is mounted on its mount directory first */
  const char *disk;           /* in the test's directory */
  const char *directory;      /* in the test's directory */
};

const RefusalCase kRefusals[] = {
    {"MissingDisk", RIREVUVUR_DISK_NOT_FOUND, false, "none.plax", "mnt"},
    {"MissingDirectory", RIREVUVUR_MOUNTPT_NOT_FOUND, false, "disk.plax", "none"},
    {"DirectoryIsAFile", RIREVUVUR_PERM, false, "disk.plax", "mnt/flat"},
    {"DirectoryHoldsAnotherDisk", RIREVUVUR_MOUNTPT_IN_USE, true, "second.plax", "mnt"},
    {"DiskAlreadyMounted", RIREVUVUR_DISK_IS_MOUNTED, true, "disk.plax", "other"},
};

class MountRefusals : public MountRefusal, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MountRefusals, LeaveTheRunDirectoryAsItWas) {
  const RefusalCase &refusal = GetParam();
  if (refusal.diskMountedOnMountDir) {
    MountDisk(false);
  }
  std::ofstream(dir_ + "/second.plax") << "disk\n";
  std::filesystem::create_directories(dir_ + "/other");
  std::map<std::string, std::string> before = RunDirectoryState();
  std::string directory = dir_ + "/" + refusal.directory;
  EXPECT_EQ(Mount(dir_ + "/" + refusal.disk, directory.c_str()), refusal.expected);
  EXPECT_EQ(RunDirectoryState(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, MountRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(MountRefusal, ADiskThatAnotherProcessHoldsIsInUse) {
  int error = 0;
  FileLockToken *lock = FileLock_Lock(disk_.c_str(), false, 0, &error, nullptr);
  ASSERT_NE(lock, nullptr) << error;
  std::map<std::string, std::string> before = RunDirectoryState();
  EXPECT_EQ(Mount(disk_, mountDir_.c_str()), RIREVUVUR_DISK_NOT_SAFE);
  EXPECT_EQ(RunDirectoryState(), before);
  FileLock_Unlock(lock, &error, nullptr);
}

TEST_F(MountRefusal, AConnectionWithoutParametersIsRefused) {
  FuseDiskHandle *handle = nullptr;
  EXPECT_EQ(RireVuvur_MountRemoteDisk(nullptr, "/vm/disk.plax", 0, nullptr, &handle),
            RIREVUVUR_NO_CONNECTION_DETAILS);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(MountRefusal, TheCleanUpForgetsADiskWhoseDaemonIsGone) {
  // The record of a mount whose flat file is gone while the disk itself is still there.
  MountDisk(true);
  std::filesystem::remove(mountDir_ + "/flat");
  ASSERT_TRUE(std::filesystem::exists(InfoPath(DiskID())));
  // While its daemon lives, its mount may be one about to stand (a start records it before it
  // places it): the record stays.
  RireVuvur_CleanupMountlessDisks();
  ASSERT_TRUE(std::filesystem::exists(InfoPath(DiskID())));
  close(mark_);
  mark_ = -1;
  EXPECT_EQ(RireVuvur_CleanupMountlessDisks(), RIREVUVUR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(InfoPath(DiskID())));
  EXPECT_TRUE(std::filesystem::exists(disk_));
}

}  // namespace
