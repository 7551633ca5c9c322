/*
 * A small file system for tests that run out of space: a tmpfs mounted on a directory of its own,
 * and a filler that takes whatever space is left.
 */
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "diskLibTestSupport.h"

/* Puts the test program into a mount namespace of its own with private mounts; the reason it
 * cannot, or empty. The namespace is entered once: what the program keeps open across its tests
 * (the resolver's held root, for one) stays in the namespace its mounts are made in. */
inline std::string EnterPrivateMounts() {
  static bool entered = false;
  if (entered) {
    return std::string();
  }
  if (geteuid() != 0) {
    return "needs root to mount a file system";
  }
  if (unshare(CLONE_NEWNS) != 0) {
    return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making the mounts private: ") + strerror(errno);
  }
  entered = true;
  return std::string();
}

/* A tmpfs of sizeBytes mounted on a directory of its own, unmounted at the end. */
class SmallFileSystem {
 public:
  explicit SmallFileSystem(uint64_t sizeBytes) {
    mountPoint_ = dir_ / "fs";
    if (mkdir(mountPoint_.c_str(), 0700) != 0) {
      reason_ = std::string("mkdir: ") + strerror(errno);
      return;
    }
    std::string options = "size=" + std::to_string(sizeBytes) + ",mode=0700";
    if (mount("tmpfs", mountPoint_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      reason_ = std::string("cannot mount a tmpfs: ") + strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) {
      umount2(mountPoint_.c_str(), 0);
    }
  }
  bool mounted() const { return mounted_; }
  const std::string &reason() const { return reason_; }
  std::string operator/(const std::string &name) const { return mountPoint_ + "/" + name; }
  const std::string &path() const { return mountPoint_; }

 private:
  TempDir dir_;
  std::string mountPoint_;
  std::string reason_;
  bool mounted_ = false;
};

/* Fills the file system with one file until a write fails for lack of space. */
inline bool FillUp(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    return false;
  }
  std::vector<char> block(64 * 1024, 'b');
  bool full = false;
  while (!full) {
    ssize_t written = write(fd, block.data(), block.size());
    if (written < 0) {
      full = errno == ENOSPC;
      break;
    }
    if (static_cast<size_t>(written) < block.size()) {
      /* A short write: the next one meets the end of the space. */
      continue;
    }
  }
  close(fd);
  return full;
}
