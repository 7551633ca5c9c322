/*
 * Test support for partition mounts: a private temporary directory with its own run directory,
 * a mounted disk whose "flat" file is a real disk image (an MBR with two partitions, the second
 * holding an ext4 file system with one file), and helpers that look at loop devices and mounts
 * through the kernel's own tables. Everything a test mounts or binds lies under its directory and
 * is undone in TearDown; nothing else is ever touched.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../../lib/rireVuvur/rireVuvurInt.h"
#include "../rireVuvur/runDirectory.h"
#include "mountTable.h"
#include "partition.h"
#include "rireVuvur.h"

extern char **environ;

namespace loopTest {

constexpr uint64_t kFirstStart = 2048;    // partition 1: no file system
constexpr uint64_t kSecondStart = 34816;  // partition 2: ext4
constexpr uint64_t kSecondSize = 40000;
constexpr uid_t kNobody = 65534;
/* The file partition 2's file system holds from the start. */
constexpr char kImageFileName[] = "greeting.txt";
constexpr char kImageFileText[] = "made with the file system\n";

struct ProgramResult {
  int status = -1;
  std::string output;
};

/* Runs a program found in the system directories with an argument vector (no shell), feeding
 * input on its standard input and collecting its standard output. */
inline ProgramResult RunProgram(const std::vector<std::string> &args,
                                const std::string &input = "") {
  ProgramResult result;
  std::string path;
  for (const char *directory : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string candidate = std::string(directory) + "/" + args[0];
    if (access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      break;
    }
  }
  if (path.empty()) {
    return result;
  }
  int inPipe[2];
  int outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char *> argv;
  for (const std::string &arg : args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t child;
  int spawned = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(inPipe[0]);
  close(outPipe[1]);
  if (spawned == 0 && !input.empty()) {
    (void)!write(inPipe[1], input.data(), input.size());
  }
  close(inPipe[1]);
  char buffer[4096];
  ssize_t count;
  while ((count = read(outPipe[0], buffer, sizeof buffer)) > 0) {
    result.output.append(buffer, static_cast<size_t>(count));
  }
  close(outPipe[0]);
  if (spawned == 0) {
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

inline bool HasOption(const std::string &options, const std::string &option) {
  std::istringstream list(options);
  std::string item;
  while (std::getline(list, item, ',')) {
    if (item == option) {
      return true;
    }
  }
  return false;
}

/* Loop devices ("/dev/loopN") whose backing file is path, as sysfs tells. */
inline std::vector<std::string> LoopsBoundTo(const std::string &path) {
  std::vector<std::string> loops;
  for (const auto &entry : std::filesystem::directory_iterator("/sys/block")) {
    std::string name = entry.path().filename();
    if (name.rfind("loop", 0) != 0) {
      continue;
    }
    std::ifstream backing(entry.path() / "loop" / "backing_file");
    std::string file;
    if (std::getline(backing, file) && file == path) {
      loops.push_back("/dev/" + name);
    }
  }
  return loops;
}

/* Loop devices whose backing file lies under directory. */
inline std::vector<std::string> LoopsBoundUnder(const std::string &directory) {
  std::vector<std::string> loops;
  for (const auto &entry : std::filesystem::directory_iterator("/sys/block")) {
    std::string name = entry.path().filename();
    std::ifstream backing(entry.path() / "loop" / "backing_file");
    std::string file;
    if (name.rfind("loop", 0) == 0 && std::getline(backing, file) &&
        file.rfind(directory + "/", 0) == 0) {
      loops.push_back("/dev/" + name);
    }
  }
  return loops;
}

/* The kernel's record of a loop device, read past any test seam. */
inline bool LoopStatus(const std::string &device, struct loop_info64 *status) {
  int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool known = ioctl(fd, LOOP_GET_STATUS64, status) == 0;
  close(fd);
  return known;
}

inline void ClearLoop(const std::string &device) {
  int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ioctl(fd, LOOP_CLR_FD, 0);
    close(fd);
  }
}

class LoopMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "loop devices and mount(8) need root";
    }
    if (access("/dev/loop-control", F_OK) != 0 && access("/sys/module/loop", F_OK) != 0) {
      GTEST_SKIP() << "no loop driver on this host (/dev/loop-control and the loop module are "
                      "missing)";
    }
    char pattern[] = "/tmp/rvloop.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    runDir_ = dir_ + "/run/fuse";
    std::filesystem::create_directories(runDir_);
    RireVuvurSetRunDirectory(runDir_.c_str());
    disk_ = dir_ + "/disk.plax";
    std::ofstream(disk_) << "disk\n";
    flatDir_ = dir_ + "/flatmnt";
    std::filesystem::create_directories(flatDir_);
    flat_ = flatDir_ + "/flat";
    partDir_ = dir_ + "/part";
    std::filesystem::create_directories(partDir_);
    MakeImage(flat_);
    WriteDiskInfo(true);
    handle_ = LoadHandle();
    ASSERT_NE(handle_, nullptr);
  }

  void TearDown() override {
    if (dir_.empty()) {
      return;
    }
    RireVuvurFreeHandle(handle_);
    // Only what this test made: mounts and loop devices under its own directory.
    std::vector<std::string> mounted;
    for (const MountSeen &mount : AllMounts()) {
      if (mount.mountPoint.rfind(dir_ + "/", 0) == 0) {
        mounted.push_back(mount.mountPoint);
      }
    }
    std::sort(mounted.begin(), mounted.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const std::string &mountPoint : mounted) {
      ADD_FAILURE() << "left mounted: " << mountPoint;
      if (umount2(mountPoint.c_str(), 0) != 0) {
        umount2(mountPoint.c_str(), MNT_DETACH);
      }
    }
    for (const std::string &loop : LoopsBoundUnder(dir_)) {
      if (!keepLoopsQuiet_) {
        ADD_FAILURE() << "left bound: " << loop;
      }
      ClearLoop(loop);
    }
    RireVuvurSetRunDirectory(nullptr);
    RireVuvurSetLoopPaths(nullptr, nullptr);
    RireVuvurSetLoopIoctl(nullptr);
    RireVuvurSetKernel(nullptr, nullptr, nullptr);
    RireVuvurSetProgramDirectories(nullptr);
    RireVuvurSetMountTables(nullptr, nullptr);
    std::filesystem::remove_all(dir_);
  }

  /* A 64 MiB sparse disk: partition 1 without a file system, partition 2 with ext4 holding
   * kImageFileName. */
  static void MakeImage(const std::string &path) {
    { std::ofstream image(path); }
    ASSERT_EQ(truncate(path.c_str(), 64 << 20), 0);
    ProgramResult table = RunProgram(
        {"sfdisk", "-q", path}, "label: dos\nstart=" + std::to_string(kFirstStart) +
                                    ", size=30000, type=83\nstart=" + std::to_string(kSecondStart) +
                                    ", size=" + std::to_string(kSecondSize) + ", type=83\n");
    ASSERT_EQ(table.status, 0) << "sfdisk";
    std::string content = path + ".content";
    std::filesystem::create_directories(content);
    std::ofstream(content + "/" + kImageFileName) << kImageFileText;
    ProgramResult fileSystem = RunProgram({"mkfs.ext4", "-q", "-F", "-d", content, "-E",
                                           "offset=" + std::to_string(kSecondStart * 512), path,
                                           std::to_string(kSecondSize / 2)});
    std::filesystem::remove_all(content);
    ASSERT_EQ(fileSystem.status, 0) << "mkfs.ext4";
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  }

  /* A file of partition 2's file system, read from the image without mounting it. */
  std::string ReadFromImage(const std::string &name) const {
    ProgramResult result = RunProgram(
        {"debugfs", "-R", "cat /" + name, flat_ + "?offset=" + std::to_string(kSecondStart * 512)});
    return result.output;
  }

  uint64_t DiskID() const {
    char *name = RireVuvurGetDiskName(nullptr, disk_.c_str());
    uint64_t ID = name == nullptr ? 0 : RireVuvurComputeDiskID(name);
    free(name);
    return ID;
  }

  /* The info file of a disk mounted on flatDir_, as the mount flow writes it. */
  void WriteDiskInfo(bool privateFlatFile) {
    FuseDiskHandle *handle = RireVuvurAllocHandle();
    handle->ID = DiskID();
    handle->diskName = RireVuvurGetDiskName(nullptr, disk_.c_str());
    handle->backingPath = RireVuvurGetDiskName(nullptr, disk_.c_str());
    handle->mountPath = strdup(flatDir_.c_str());
    handle->flatPath = strdup(flat_.c_str());
    handle->infoPath = RireVuvurGetInfoPath(handle->ID);
    handle->refCount = 1;
    handle->privateFlatFile = privateFlatFile;
    if (access(handle->infoPath, F_OK) != 0) {
      EXPECT_EQ(RireVuvurCreateInfoFile(handle->infoPath), RIREVUVUR_SUCCESS);
    }
    EXPECT_EQ(RireVuvurWriteInfoFile(handle), RIREVUVUR_SUCCESS);
    RireVuvurFreeHandle(handle);
  }

  /* A handle that holds no reference (the tests count nothing). */
  FuseDiskHandle *LoadHandle() const {
    FuseDiskHandle *handle = nullptr;
    EXPECT_EQ(RireVuvurReadInfoFile(DiskID(), &handle), RIREVUVUR_SUCCESS);
    if (handle != nullptr) {
      handle->borrowed = true;
    }
    return handle;
  }

  /* The partition records of the info file, as {mountPath, loopPath}. */
  std::vector<std::pair<std::string, std::string>> Records() const {
    std::vector<std::pair<std::string, std::string>> records;
    FuseDiskHandle *handle = LoadHandle();
    for (FusePartitionMount *mount = handle == nullptr ? nullptr : handle->partitionMounts;
         mount != nullptr; mount = mount->next) {
      records.emplace_back(mount->mountPath, mount->loopPath);
    }
    RireVuvurFreeHandle(handle);
    return records;
  }

  /* Mounts partition 2 on partDir_ and returns its loop device. */
  std::string MountSecondPartition() {
    static const char *const types[] = {"auto", "ntfs-3g", nullptr};
    EXPECT_EQ(RireVuvur_MountPartition(handle_, 2, partDir_.c_str(), types, nullptr),
              RIREVUVUR_SUCCESS);
    char *loop = nullptr;
    EXPECT_EQ(FuseCommonFindPartitionLoop(partDir_.c_str(), handle_, true, &loop),
              RIREVUVUR_SUCCESS);
    std::string loopPath = loop == nullptr ? "" : loop;
    free(loop);
    return loopPath;
  }

  /* Undoes MountSecondPartition the way the unmount flow does. */
  void UnmountSecondPartition(const std::string &loop) {
    EXPECT_EQ(RireVuvurUnmountPath(handle_, partDir_.c_str()), RIREVUVUR_SUCCESS);
    EXPECT_TRUE(FuseCommonDetachLoop(loop.c_str()));
    EXPECT_EQ(RireVuvurForgetPartition(partDir_.c_str(), handle_), RIREVUVUR_SUCCESS);
  }

  std::string dir_;
  std::string runDir_;
  std::string disk_;
  std::string flatDir_;
  std::string flat_;
  std::string partDir_;
  FuseDiskHandle *handle_ = nullptr;
  bool keepLoopsQuiet_ = false;
};

}  // namespace loopTest
