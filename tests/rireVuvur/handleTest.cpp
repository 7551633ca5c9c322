/*
 * Handles of mounted disks: counted and borrowed handles, the reference count they keep in the
 * info file, the list of mounted disks and the questions asked of it, and run-file removal.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "runDirectory.h"
#include "zombieProcess.h"

namespace {

using Handle = RunDirectoryTest;

// Each test takes handles from the library and then checks the count kept in the info file, not
// just the one in the handle, because the file is what separate processes share. The mount itself
// accounts for one reference, so a mounted disk that nobody else holds reads 1, and each counted
// handle adds one until RireVuvur_ReleaseHandle takes it back. Borrowed handles and yes-or-no
// questions must leave that number as it was. Failed calls are also checked for what they leave
// behind: the output pointer, the count, the log line and the files in the run directory.
TEST_F(Handle, CountedHandleHoldsOneReferenceUntilReleased) {
  MountDisk(false);
  uint64_t ID = DiskID();
  FuseDiskHandle *handle = nullptr;
  ASSERT_EQ(RireVuvur_GetMountedHandle(nullptr, disk_.c_str(), &handle), RIREVUVUR_SUCCESS);
  // The mount's own reference plus this one gives 2, and the handle and the file must agree on it.
  EXPECT_EQ(handle->refCount, 2);
  EXPECT_EQ(StoredRefCount(ID), 2);
  EXPECT_STREQ(RireVuvur_GetDiskName(handle), disk_.c_str());
  EXPECT_STREQ(RireVuvur_GetFlatFilePath(handle), (mountDir_ + "/flat").c_str());
  EXPECT_FALSE(RireVuvur_IsReadOnly(handle));

  FuseDiskHandle *second = nullptr;
  ASSERT_EQ(RireVuvur_GetMountedHandle(nullptr, disk_.c_str(), &second), RIREVUVUR_SUCCESS);
  EXPECT_EQ(StoredRefCount(ID), 3);
  RireVuvur_ReleaseHandle(second);
  EXPECT_EQ(StoredRefCount(ID), 2);
  RireVuvur_ReleaseHandle(handle);
  EXPECT_EQ(StoredRefCount(ID), 1);
  // A null handle is accepted, so a caller may release whatever a failed call left it with.
  RireVuvur_ReleaseHandle(nullptr);
}

TEST_F(Handle, BorrowedHandleLeavesTheCountAlone) {
  MountDisk(true);
  uint64_t ID = DiskID();
  FuseDiskHandle *handle = nullptr;
  // With true as the third argument the handle is borrowed. With false, as in the ended-process
  // test below, it is counted.
  ASSERT_EQ(RireVuvurHandleFromDiskName(nullptr, disk_.c_str(), true, &handle), RIREVUVUR_SUCCESS);
  EXPECT_TRUE(handle->borrowed);
  // A disk mounted with MountDisk(true) hands out no flat file path, whereas the MountDisk(false)
  // disk of the previous test does.
  EXPECT_EQ(RireVuvur_GetFlatFilePath(handle), nullptr);
  RireVuvur_ReleaseHandle(handle);
  // Releasing a borrowed handle must not subtract: going from 1 to 0 would take away the mount's
  // own reference.
  EXPECT_EQ(StoredRefCount(ID), 1);

  EXPECT_TRUE(RireVuvur_DiskIsMounted(nullptr, disk_.c_str()));
  EXPECT_EQ(StoredRefCount(ID), 1);
}

TEST_F(Handle, CountNeverGoesBelowZero) {
  MountDisk(false);
  uint64_t ID = DiskID();
  FuseDiskHandle *handle = nullptr;
  ASSERT_EQ(RireVuvur_GetMountedHandle(nullptr, disk_.c_str(), &handle), RIREVUVUR_SUCCESS);
  // Someone rewrote the count to 0 behind the handle's back.
  handle->refCount = 0;
  // Writing the changed handle puts the 0 into the file, so the decrement below starts from a
  // count that has nothing left to give.
  ASSERT_EQ(RireVuvurWriteInfoFile(handle), RIREVUVUR_SUCCESS);
  LogCapture capture;
  EXPECT_EQ(RireVuvurDecRefCount(handle), RIREVUVUR_INTERNAL);
  EXPECT_TRUE(capture.Saw("LIBFUSE   : Trying to close more handles than were opened on disk " +
                          disk_ + ".\n"));
  // The handle is still a counted one, so its release tries to decrement again. The stored count
  // must stay 0 rather than become -1.
  RireVuvur_ReleaseHandle(handle);
  EXPECT_EQ(StoredRefCount(ID), 0);
}

TEST_F(Handle, MountedHandleNeedsInfoFileFlatFileAndAccess) {
  FuseDiskHandle *handle = nullptr;
  // The disk exists here but has no info file, which is reported differently from a disk that does
  // not exist, tested at the end.
  EXPECT_EQ(RireVuvur_GetMountedHandle(nullptr, disk_.c_str(), &handle),
            RIREVUVUR_DISK_NOT_MOUNTED);
  EXPECT_FALSE(RireVuvur_DiskIsMounted(nullptr, disk_.c_str()));

  MountDisk(false);
  uint64_t ID = DiskID();
  // The info file stays in place while the flat file goes, so the mount is half there and must
  // count as not mounted.
  ASSERT_EQ(unlink((mountDir_ + "/flat").c_str()), 0);
  {
    LogCapture capture;
    EXPECT_EQ(RireVuvur_GetMountedHandle(nullptr, disk_.c_str(), &handle),
              RIREVUVUR_DISK_NOT_MOUNTED);
    EXPECT_TRUE(capture.Saw("LIBFUSE   : Fuse handle initialized, but flat file doesn't exist '" +
                            mountDir_ + "/flat'.\n"));
  }
  EXPECT_EQ(handle, nullptr);
  // The failed call must leave no reference behind. A count of 2 here would have no handle that
  // could ever release it.
  EXPECT_EQ(StoredRefCount(ID), 1);
  EXPECT_FALSE(RireVuvur_DiskIsMounted(nullptr, disk_.c_str()));

  std::string missing = dir_ + "/missing.plax";
  LogCapture capture;
  EXPECT_EQ(RireVuvur_GetMountedHandle(nullptr, missing.c_str(), &handle),
            RIREVUVUR_DISK_NOT_FOUND);
  EXPECT_TRUE(capture.Saw("LIBFUSE   : There is no virtual disk '" + missing + "'.\n"));
  EXPECT_FALSE(RireVuvur_DiskIsMounted(nullptr, missing.c_str()));
}

TEST_F(Handle, InfoFileWithoutMountPathFailsEveryReader) {
  // The ID is available without a mount, so the info file can be written by hand under the name
  // that a lookup of this disk will use.
  uint64_t ID = DiskID();
  WriteInfoText(
      ID, "backingPath = \"" + disk_ + "\"\ndiskName = \"" + disk_ + "\"\nrefCount = \"1\"\n");
  FuseDiskHandle *handle = nullptr;
  EXPECT_EQ(RireVuvur_GetMountedHandle(nullptr, disk_.c_str(), &handle), RIREVUVUR_INTERNAL);
  EXPECT_EQ(RireVuvurHandleFromDiskName(nullptr, disk_.c_str(), true, &handle), RIREVUVUR_INTERNAL);
  FuseDiskHandle **handles = nullptr;
  // Starting from -1 shows that the list call sets the count itself, even when it fails.
  int count = -1;
  EXPECT_EQ(RireVuvur_ListMountedDisks(&handles, &count), RIREVUVUR_INTERNAL);
  EXPECT_EQ(count, 0);
  // While an entry cannot be read, its mount point is unknown. The answer is therefore "busy" for
  // a path that no entry mentions.
  EXPECT_TRUE(RireVuvur_IsMountPointBusy("/nowhere"));
}

/* A run that took a reference and ended without giving it back (killed, or stopped at a
 * signal) holds nothing: its reference stops counting; the daemon's and live ones still do. */
TEST_F(Handle, ReferencesOfEndedProcessesStopCounting) {
  MountDisk(false);
  uint64_t ID = DiskID();
  FuseDiskHandle *borrowed = nullptr;
  ASSERT_EQ(RireVuvurHandleFromDiskName(nullptr, disk_.c_str(), true, &borrowed),
            RIREVUVUR_SUCCESS);
  ASSERT_EQ(RireVuvurIncRefCount(borrowed), RIREVUVUR_SUCCESS);  // a daemon's: not a process's
  pid_t child = fork();
  if (child == 0) {
    FuseDiskHandle *held = nullptr;
    // _exit ends the child without running destructors or exit handlers, so the reference is not
    // given back and the parent's fixture is not torn down twice.
    _exit(RireVuvurHandleFromDiskName(nullptr, disk_.c_str(), false, &held) == RIREVUVUR_SUCCESS
              ? 0
              : 1);
  }
  int status = 0;
  // This reaps the child, so its pid no longer belongs to a process when the count is read. The
  // zombie case further down covers the time before that.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(ReadText(InfoPath(ID)).find("holders = \"" + std::to_string(child) + ":"),
            std::string::npos);
  // The mount's reference and the one added by hand make 2. The child's is already left out,
  // although its holder entry is still in the text.
  EXPECT_EQ(StoredRefCount(ID), 2);

  FuseDiskHandle *held = nullptr;
  ASSERT_EQ(RireVuvurHandleFromDiskName(nullptr, disk_.c_str(), false, &held), RIREVUVUR_SUCCESS);
  // Taking a counted handle adds this process to the 2 that still count, and the same update drops
  // the child's entry from the file.
  EXPECT_EQ(StoredRefCount(ID), 3);
  EXPECT_EQ(ReadText(InfoPath(ID)).find("holders = \"" + std::to_string(child) + ":"),
            std::string::npos);
  RireVuvur_ReleaseHandle(held);
  EXPECT_EQ(StoredRefCount(ID), 2);
  EXPECT_EQ(ReadText(InfoPath(ID)).find(std::to_string(getpid()) + ":"), std::string::npos);

  // One that has ended but is not reaped yet (a zombie) has ended all the same.
  {
    ZombieProcess zombie([this] {
      FuseDiskHandle *taken = nullptr;
      RireVuvurHandleFromDiskName(nullptr, disk_.c_str(), false, &taken);
    });
    // A zombie keeps its pid, so finding that the pid exists is not enough to count its reference.
    ASSERT_EQ(zombie.State(), 'Z');
    std::string zombieHolder = "holders = \"" + std::to_string(zombie.pid()) + ":";
    ASSERT_NE(ReadText(InfoPath(ID)).find(zombieHolder), std::string::npos);
    EXPECT_EQ(StoredRefCount(ID), 2);
    ASSERT_EQ(RireVuvurHandleFromDiskName(nullptr, disk_.c_str(), false, &held), RIREVUVUR_SUCCESS);
    EXPECT_EQ(ReadText(InfoPath(ID)).find(zombieHolder), std::string::npos);
    EXPECT_EQ(StoredRefCount(ID), 3);
    RireVuvur_ReleaseHandle(held);
    EXPECT_EQ(StoredRefCount(ID), 2);
  }
  RireVuvurFreeHandle(borrowed);
}

TEST_F(Handle, ListTakesOnlyDecimalInfoEntries) {
  MountDisk(false);
  uint64_t ID = DiskID();
  std::filesystem::create_directory(runDir_ + "/123");
  std::filesystem::create_directory(runDir_ + "/123.links");
  // Each name misses the form "digits.info" in its own way, and the last has a number too large
  // for 64 bits. The contents lack the required keys, so reading one of them by mistake would turn
  // the list's result into an error.
  for (const char *name : {"abc.info", "123.info.bak", "x123.info", "7", ".info", "12a.info",
                           "99999999999999999999999.info"}) {
    std::ofstream(runDir_ + "/" + name) << "diskName = \"broken\"\n";
  }
  FuseDiskHandle **handles = nullptr;
  int count = 0;
  ASSERT_EQ(RireVuvur_ListMountedDisks(&handles, &count), RIREVUVUR_SUCCESS);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(handles[0]->ID, ID);
  EXPECT_STREQ(handles[0]->diskName, disk_.c_str());
  // Listed handles are counted: the mount's 1 plus the list's 1. The caller releases each handle
  // and then frees the array.
  EXPECT_EQ(StoredRefCount(ID), 2);
  RireVuvur_ReleaseHandle(handles[0]);
  free(handles);
  EXPECT_EQ(StoredRefCount(ID), 1);
}

TEST_F(Handle, ListReturnsWhatLoadsWithTheFirstError) {
  MountDisk(false);
  // Reached through a link: refused, and neither the link nor its target is removed.
  std::string elsewhere = dir_ + "/elsewhere.info";
  // The contents are a copy of a sound info file, so only the link can be the reason for refusing
  // entry 55.
  std::ofstream(elsewhere) << ReadText(InfoPath(DiskID()));
  ASSERT_EQ(symlink(elsewhere.c_str(), (runDir_ + "/55.info").c_str()), 0);
  LogCapture capture;
  FuseDiskHandle **handles = nullptr;
  int count = 0;
  // An error does not mean an empty result. The disk that loaded is still returned, and the caller
  // has to release it as after a success.
  EXPECT_EQ(RireVuvur_ListMountedDisks(&handles, &count), RIREVUVUR_DICT);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(handles[0]->ID, DiskID());
  EXPECT_TRUE(capture.Saw("LIBFUSE   : Failed to init fuse handle for directory 55\n"));
  EXPECT_TRUE(std::filesystem::is_symlink(runDir_ + "/55.info"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
  RireVuvur_ReleaseHandle(handles[0]);
  free(handles);
}

TEST_F(Handle, NoRunDirectoryMeansNothingMounted) {
  std::filesystem::remove_all(runDir_);
  FuseDiskHandle **handles = nullptr;
  int count = -1;
  EXPECT_EQ(RireVuvur_ListMountedDisks(&handles, &count), RIREVUVUR_SUCCESS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(handles, nullptr);
  EXPECT_FALSE(RireVuvur_AnyDiskIsMounted());
  EXPECT_FALSE(RireVuvur_IsMountPointBusy(mountDir_.c_str()));
  // An empty run directory must give the same answer as a missing one.
  std::filesystem::create_directories(runDir_);
  EXPECT_FALSE(RireVuvur_AnyDiskIsMounted());
  MountDisk(true);
  EXPECT_TRUE(RireVuvur_AnyDiskIsMounted());
}

TEST_F(Handle, BusyMountPointsAreTheDisksAndTheirPartitions) {
  MountDisk(true, {{"/mnt/p1", "/dev/loop1"}, {"/mnt/p5", "/dev/loop5"}});
  EXPECT_TRUE(RireVuvur_IsMountPointBusy(mountDir_.c_str()));
  EXPECT_TRUE(RireVuvur_IsMountPointBusy("/mnt/p1"));
  EXPECT_TRUE(RireVuvur_IsMountPointBusy("/mnt/p5"));
  // Paths are compared whole and as text: neither a prefix of a mount point nor the same path with
  // a trailing slash matches.
  EXPECT_FALSE(RireVuvur_IsMountPointBusy("/mnt/p"));
  EXPECT_FALSE(RireVuvur_IsMountPointBusy("/mnt/p1/"));
  EXPECT_EQ(StoredRefCount(DiskID()), 1);

  FuseDiskHandle *handle = nullptr;
  ASSERT_EQ(RireVuvur_GetMountedHandle(nullptr, disk_.c_str(), &handle), RIREVUVUR_SUCCESS);
  int count = 0;
  // Passing null for the array asks for the number of paths only.
  ASSERT_EQ(RireVuvur_GetPartitionMountPaths(handle, nullptr, &count), RIREVUVUR_SUCCESS);
  EXPECT_EQ(count, 2);
  char **paths = nullptr;
  ASSERT_EQ(RireVuvur_GetPartitionMountPaths(handle, &paths, &count), RIREVUVUR_SUCCESS);
  ASSERT_EQ(count, 2);
  std::set<std::string> seen{paths[0], paths[1]};
  EXPECT_EQ(seen, (std::set<std::string>{"/mnt/p1", "/mnt/p5"}));
  free(paths[0]);
  free(paths[1]);
  free(paths);

  // The paths come from the file as it is now, not from the handle.
  ASSERT_EQ(unlink(InfoPath(DiskID()).c_str()), 0);
  EXPECT_EQ(RireVuvur_GetPartitionMountPaths(handle, nullptr, &count), RIREVUVUR_DISK_NOT_MOUNTED);
  // With the info file gone there is no stored count to lower, so the handle is freed and not
  // released.
  RireVuvurFreeHandle(handle);
}

TEST_F(Handle, RunFileRemovalNeverFollowsLinks) {
  struct Case {
    const char *name;
    bool makePrivateDirectory;
    bool fillPrivateDirectory;
    bool privateDirectoryIsLink;
    bool infoRemoved;
  };
  // The info file goes only when the private directory is absent or could be removed. If the
  // directory is in use or is a link, the info file stays beside it.
  const Case cases[] = {
      {"empty private directory", true, false, false, true},
      {"no private directory", false, false, false, true},
      {"private directory in use", true, true, false, false},
      {"private directory is a link", false, false, true, false},
  };
  std::string target = dir_ + "/target";
  std::filesystem::create_directories(target);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string privateDirectory = runDir_ + "/31";
    WriteInfoText(31, "diskName = \"x\"\n");
    if (c.makePrivateDirectory) {
      std::filesystem::create_directory(privateDirectory);
    }
    if (c.fillPrivateDirectory) {
      std::ofstream(privateDirectory + "/busy") << "";
    }
    if (c.privateDirectoryIsLink) {
      // The target is an empty directory, so following the link would be able to remove it.
      ASSERT_EQ(symlink(target.c_str(), privateDirectory.c_str()), 0);
    }
    FuseCommonRemoveRunFiles(31);
    EXPECT_EQ(std::filesystem::exists(InfoPath(31)), !c.infoRemoved);
    // symlink_status looks at the entry itself. A plain exists would follow the link and answer
    // for the target.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(privateDirectory)),
              c.fillPrivateDirectory || c.privateDirectoryIsLink);
    EXPECT_TRUE(std::filesystem::is_directory(target));
    // remove_all deletes a link and not what it points to, so the target survives for the check in
    // the next round.
    std::filesystem::remove_all(privateDirectory);
    std::filesystem::remove(InfoPath(31));
  }

  // An info file that is a link goes as a link; what it named stays.
  std::string elsewhere = dir_ + "/elsewhere.info";
  std::ofstream(elsewhere) << "x";
  ASSERT_EQ(symlink(elsewhere.c_str(), InfoPath(32).c_str()), 0);
  FuseCommonRemoveRunFiles(32);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(InfoPath(32))));
  EXPECT_EQ(ReadText(elsewhere), "x");
}

}  // namespace
