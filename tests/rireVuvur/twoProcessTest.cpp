/*
 * Two processes on one info file: the lock keeps a read-modify-write of one from meeting the
 * other's, and the reference count tells a holder whether anyone else holds the disk.
 */
#include <gtest/gtest.h>
#include <sys/poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "runDirectory.h"

namespace {

/* A child process that runs a step, tells the parent, waits for its go-ahead, runs the second
 * step and exits. */
class Child {
 public:
  Child(std::function<bool()> first, std::function<bool()> second) {
    int toParent[2];
    int toChild[2];
    if (pipe(toParent) != 0 || pipe(toChild) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(toParent[0]);
      close(toChild[1]);
      char byte = first() ? 'y' : 'n';
      bool ok = write(toParent[1], &byte, 1) == 1 && read(toChild[0], &byte, 1) == 1;
      ok = ok && second();
      _exit(ok ? 0 : 1);
    }
    close(toParent[1]);
    close(toChild[0]);
    fromChild_ = toParent[0];
    toChild_ = toChild[1];
  }

  /* Whether the child's first step succeeded, once it has run. */
  bool FirstStepDone() {
    char byte = 0;
    return read(fromChild_, &byte, 1) == 1 && byte == 'y';
  }

  /* Lets the child go on and waits for it: TRUE when its second step succeeded. */
  bool Finish() {
    char byte = 'g';
    bool written = write(toChild_, &byte, 1) == 1;
    close(toChild_);
    close(fromChild_);
    int status = 0;
    return written && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int fromChild_ = -1;
  int toChild_ = -1;
};

using TwoProcesses = RunDirectoryTest;

TEST_F(TwoProcesses, ExclusiveLockHoldsOffEveryOtherUpdate) {
  MountDisk(true, {{"/mnt/p1", "/dev/loop1"}});
  uint64_t ID = DiskID();
  std::string infoPath = InfoPath(ID);
  FileLockToken *childLock = nullptr;
  int childError = 0;
  Child child([&] { return (childLock = RireVuvurLockInfo(infoPath.c_str(), false, &childError)); },
              [&] { return RireVuvurUnlockInfo(childLock); });
  ASSERT_TRUE(child.FirstStepDone());

  FuseDiskHandle *handle = nullptr;
  ASSERT_EQ(RireVuvurHandleFromDiskName(nullptr, disk_.c_str(), true, &handle), RIREVUVUR_SUCCESS);
  EXPECT_EQ(RireVuvurIncRefCount(handle), RIREVUVUR_DICT_LOCKED);
  int count = 0;
  EXPECT_EQ(RireVuvur_GetPartitionMountPaths(handle, nullptr, &count), RIREVUVUR_DICT_LOCKED);
  FuseDiskHandle *counted = nullptr;
  EXPECT_EQ(RireVuvur_GetMountedHandle(nullptr, disk_.c_str(), &counted), RIREVUVUR_DICT_LOCKED);
  EXPECT_EQ(StoredRefCount(ID), 1);

  ASSERT_TRUE(child.Finish());
  EXPECT_EQ(RireVuvurIncRefCount(handle), RIREVUVUR_SUCCESS);
  EXPECT_EQ(StoredRefCount(ID), 2);
  EXPECT_EQ(RireVuvurDecRefCount(handle), RIREVUVUR_SUCCESS);
  EXPECT_EQ(StoredRefCount(ID), 1);
  RireVuvurFreeHandle(handle);
}

TEST_F(TwoProcesses, SharedLockLetsReadersInAndKeepsWritersOut) {
  MountDisk(true, {{"/mnt/p1", "/dev/loop1"}});
  uint64_t ID = DiskID();
  std::string infoPath = InfoPath(ID);
  FileLockToken *childLock = nullptr;
  int childError = 0;
  Child child([&] { return (childLock = RireVuvurLockInfo(infoPath.c_str(), true, &childError)); },
              [&] { return RireVuvurUnlockInfo(childLock); });
  ASSERT_TRUE(child.FirstStepDone());

  FuseDiskHandle *handle = nullptr;
  ASSERT_EQ(RireVuvurHandleFromDiskName(nullptr, disk_.c_str(), true, &handle), RIREVUVUR_SUCCESS);
  int count = 0;
  EXPECT_EQ(RireVuvur_GetPartitionMountPaths(handle, nullptr, &count), RIREVUVUR_SUCCESS);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(RireVuvurIncRefCount(handle), RIREVUVUR_DICT_LOCKED);
  EXPECT_EQ(StoredRefCount(ID), 1);
  ASSERT_TRUE(child.Finish());
  RireVuvurFreeHandle(handle);
}

TEST_F(TwoProcesses, CountShowsHandlesOfOtherProcesses) {
  MountDisk(false);
  uint64_t ID = DiskID();
  FuseDiskHandle *childHandle = nullptr;
  Child child(
      [&] {
        return RireVuvur_GetMountedHandle(nullptr, disk_.c_str(), &childHandle) ==
               RIREVUVUR_SUCCESS;
      },
      [&] {
        RireVuvur_ReleaseHandle(childHandle);
        return true;
      });
  ASSERT_TRUE(child.FirstStepDone());
  EXPECT_EQ(StoredRefCount(ID), 2);

  // With another process's handle open, a holder of one handle sees more than 2.
  FuseDiskHandle *handle = nullptr;
  ASSERT_EQ(RireVuvur_GetMountedHandle(nullptr, disk_.c_str(), &handle), RIREVUVUR_SUCCESS);
  EXPECT_EQ(handle->refCount, 3);

  ASSERT_TRUE(child.Finish());
  ASSERT_EQ(RireVuvurRefreshInfo(handle), RIREVUVUR_SUCCESS);
  EXPECT_EQ(handle->refCount, 2);
  RireVuvur_ReleaseHandle(handle);
  EXPECT_EQ(StoredRefCount(ID), 1);
}

/* Runs list the records without their locks: one another run is making now is either not there
 * or whole, never found empty or half written, which would fail that listing (and the run whose
 * clean-up made it) with an internal error. */
TEST_F(TwoProcesses, ARecordBeingMadeIsNeverFoundUnfinished) {
  constexpr int kRecords = 400;
  uint64_t ID = DiskID();
  std::string infoPath = InfoPath(ID);
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  pid_t maker = fork();
  if (maker == 0) {
    close(done[0]);
    // One handle, its name looked up once: each look is made aside, and a run's looks share
    // one deadline.
    FuseDiskHandle *handle = NewDiskHandle(true);
    bool ok = true;
    for (int i = 0; i < kRecords && ok; i++) {
      ok = RireVuvurCreateInfo(handle) == RIREVUVUR_SUCCESS && unlink(infoPath.c_str()) == 0;
    }
    RireVuvurFreeHandle(handle);
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(maker, 0);
  close(done[1]);
  std::map<int, int> read;    // RireVuvurReadInfoFile's results, and how often
  std::map<int, int> listed;  // the listing's
  for (;;) {
    struct pollfd ended = {done[0], POLLIN, 0};
    bool last = poll(&ended, 1, 0) != 0;
    FuseDiskHandle *handle = nullptr;
    read[RireVuvurReadInfoFile(ID, &handle)]++;
    RireVuvurFreeHandle(handle);
    FuseDiskHandle **handles = nullptr;
    int count = 0;
    listed[RireVuvurListDisksAs(RIREVUVUR_LIST_EVERYONE, &handles, &count)]++;
    for (int i = 0; i < count; i++) {
      RireVuvur_ReleaseHandle(handles[i]);
    }
    free(handles);
    if (last) {
      break;
    }
  }
  close(done[0]);
  int status = 0;
  ASSERT_EQ(waitpid(maker, &status, 0), maker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the records could not be made";
  read.erase(RIREVUVUR_DISK_NOT_MOUNTED);
  EXPECT_GT(read[RIREVUVUR_SUCCESS], 0) << "no record was found while it stood";
  read.erase(RIREVUVUR_SUCCESS);
  listed.erase(RIREVUVUR_SUCCESS);
  for (const auto &[result, times] : read) {
    ADD_FAILURE() << "a record being made read as " << RireVuvur_GetErrorText(result) << ", "
                  << times << " times";
  }
  for (const auto &[result, times] : listed) {
    ADD_FAILURE() << "the records listed with " << RireVuvur_GetErrorText(result) << ", " << times
                  << " times";
  }
}

}  // namespace
