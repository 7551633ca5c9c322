/*
 * Test support: a run directory of the test's own in a private temporary directory, with a disk
 * file and a mount directory holding a "flat" file, and helpers that write info files the way
 * the mount flow leaves them (owned by root, mode 0644).
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../lib/rireVuvur/rireVuvurInt.h"
#include "log.h"
#include "rireVuvur.h"

/* Log lines seen while a LogCapture lives. */
inline std::vector<std::string> &CapturedLogLines() {
  static std::vector<std::string> lines;
  return lines;
}

inline void CaptureLogLine(int /*level*/, const char *text) {
  CapturedLogLines().push_back(text);
}

struct LogCapture {
  LogCapture() {
    CapturedLogLines().clear();
    Log_SetCallback(CaptureLogLine);
  }
  ~LogCapture() { Log_SetCallback(nullptr); }
  bool Saw(const std::string &line) const {
    for (const std::string &seen : CapturedLogLines()) {
      if (seen.find(line) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

class RunDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "info files belong to root: these cases run as root";
    }
    char pattern[] = "/tmp/rireVuvurRun.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    runDir_ = dir_ + "/run/fuse";
    std::filesystem::create_directories(runDir_);
    RireVuvurSetRunDirectory(runDir_.c_str());
    disk_ = dir_ + "/disk.plax";
    std::ofstream(disk_) << "disk\n";
    mountDir_ = dir_ + "/mnt";
    std::filesystem::create_directories(mountDir_);
    std::ofstream(mountDir_ + "/flat") << "";
  }

  void TearDown() override {
    if (mark_ >= 0) {
      close(mark_);
      mark_ = -1;
    }
    FuseCommonSetMountProbe(nullptr);
    RireVuvurSetRunDirectory(nullptr);
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  std::string InfoPath(uint64_t ID) const { return runDir_ + "/" + std::to_string(ID) + ".info"; }

  /* The info file of ID with this text, as root made it. */
  void WriteInfoText(uint64_t ID, const std::string &text) const {
    std::string path = InfoPath(ID);
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  }

  static std::string ReadText(const std::string &path) {
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
  }

  uint64_t DiskID() const {
    char *name = RireVuvurGetDiskName(nullptr, disk_.c_str());
    EXPECT_NE(name, nullptr);
    uint64_t ID = name == nullptr ? 0 : RireVuvurComputeDiskID(name);
    free(name);
    return ID;
  }

  /* The device and token a daemon of the fixture's records its mount by. */
  static constexpr const char *kFixtureDevice = "0:4242";
  static constexpr const char *kFixtureToken = "rireVuvur-fixture";

  /* The mount a daemon would have: its mark, held by this process (and any child it forks) with
   * the fixture's device and token, which the mount probe reports wherever a file named flat
   * stands. */
  void ServeDisk(uint64_t ID) {
    if (mark_ < 0) {
      mark_ = FuseCommonTakeDaemonMark(ID);
      ASSERT_GE(mark_, 0);
      FuseMountIdentity mount;
      mount.device = kFixtureDevice;
      mount.token = kFixtureToken;
      ASSERT_TRUE(FuseCommonWriteDaemonMark(mark_, mount));
    }
    FuseCommonSetMountProbe([](const char *path, FuseMountEntry *top) {
      struct stat status;
      if (stat((std::string(path) + "/flat").c_str(), &status) != 0) {
        return false;
      }
      top->mountPoint = path;
      top->device = kFixtureDevice;
      top->source = kFixtureToken;
      top->type = "fuse";
      return true;
    });
  }

  /* A handle of the fixture's disk mounted on mountDir_, refCount 1, no partition mounts. */
  FuseDiskHandle *NewDiskHandle(bool privateFlatFile) const {
    FuseDiskHandle *handle = RireVuvurAllocHandle();
    handle->ID = DiskID();
    handle->diskName = RireVuvurGetDiskName(nullptr, disk_.c_str());
    handle->backingPath = RireVuvurGetDiskName(nullptr, disk_.c_str());
    handle->mountPath = strdup(mountDir_.c_str());
    handle->flatPath = strdup((mountDir_ + "/flat").c_str());
    handle->infoPath = RireVuvurGetInfoPath(handle->ID);
    handle->refCount = 1;
    handle->privateFlatFile = privateFlatFile;
    return handle;
  }

  /* The disk mounted on mountDir_ (privately or not) with these partition mounts, as the mount
   * flow writes it; refCount 1 as while nobody holds a handle. Its daemon is this process unless
   * the test gives it one of its own. */
  void MountDisk(bool privateFlatFile,
                 const std::vector<std::pair<std::string, std::string>> &partitions = {},
                 bool servedHere = true) {
    if (servedHere) {
      ServeDisk(DiskID());
    }
    FuseDiskHandle *handle = NewDiskHandle(privateFlatFile);
    for (auto it = partitions.rbegin(); it != partitions.rend(); ++it) {
      RireVuvurAddPartitionMount(handle, it->first.c_str(), it->second.c_str());
    }
    EXPECT_EQ(RireVuvurCreateInfoFile(handle->infoPath), RIREVUVUR_SUCCESS);
    EXPECT_EQ(RireVuvurWriteInfoFile(handle), RIREVUVUR_SUCCESS);
    RireVuvurFreeHandle(handle);
  }

  /* The refCount the info file of ID holds now. */
  int32_t StoredRefCount(uint64_t ID) const {
    FuseDiskHandle *handle = nullptr;
    EXPECT_EQ(RireVuvurReadInfoFile(ID, &handle), RIREVUVUR_SUCCESS);
    int32_t count = handle == nullptr ? -1 : handle->refCount;
    RireVuvurFreeHandle(handle);
    return count;
  }

  std::string dir_;
  std::string runDir_;
  std::string disk_;
  std::string mountDir_;
  int mark_ = -1;
};
