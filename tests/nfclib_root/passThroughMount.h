/*
 * A FUSE file system of the test's own: every path passed through to a folder outside the served
 * tree, mounted in the tree in a mount namespace of the test's own (EnterPrivateMounts).
 */
#pragma once

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

/* The FUSE file system: every path is the same path in the backing folder, reached through its
 * held descriptor. With renameFlags a rename with flags is passed through; without, it is refused
 * with EINVAL, as the kernel's FUSE client then answers every later one. It keeps no birth times:
 * the kernel's client asks for none of a file system that does not answer its statx request. */
class PassThroughMount {
 public:
  PassThroughMount(const std::string &backing, const std::string &mountPoint,
                   bool renameFlags = false)
      : PassThroughMount(backing, mountPoint, renameFlags, -1, nullptr) {}
  /* The same served over device, the daemon's end of a mount at mountPoint the caller made (taken
   * over); while *holdFlush is set, a file's flush at its close is not answered. */
  PassThroughMount(const std::string &backing, const std::string &mountPoint, bool renameFlags,
                   int device, std::atomic<bool> *holdFlush)
      : renameFlags_(renameFlags), mountPoint_(mountPoint), holdFlush_(holdFlush) {
    backingFd_ = open(backing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    static struct fuse_operations plain = MakeOperations();
    static struct fuse_operations holding = WithHeldFlush(MakeOperations());
    struct fuse_operations &operations = holdFlush != nullptr ? holding : plain;
    char name[] = "noRenameFlags";
    char *argv[] = {name, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_ = fuse_new(&args, &operations, sizeof operations, this);
    fuse_opt_free_args(&args);
    // A device of the caller's is handed over by its /dev/fd name: nothing more is mounted.
    std::string where = device >= 0 ? "/dev/fd/" + std::to_string(device) : mountPoint;
    if (backingFd_ < 0 || fuse_ == nullptr || fuse_mount(fuse_, where.c_str()) != 0) {
      return;
    }
    mounted_ = true;
    loop_ = std::thread([this] { fuse_loop(fuse_); });
  }
  ~PassThroughMount() {
    if (mounted_) {
      // A folder closed last is released in the background: one more look-up, answered in turn,
      // lets the loop take that release before it stops, so nothing of it is left open.
      struct stat info;
      fstatat(AT_FDCWD, (mountPoint_ + "/.settled").c_str(), &info, AT_SYMLINK_NOFOLLOW);
      fuse_exit(fuse_);
      fuse_unmount(fuse_);
      loop_.join();
    }
    if (fuse_ != nullptr) {
      fuse_destroy(fuse_);
    }
    if (backingFd_ >= 0) {
      close(backingFd_);
    }
  }
  PassThroughMount(const PassThroughMount &) = delete;
  PassThroughMount &operator=(const PassThroughMount &) = delete;
  bool mounted() const { return mounted_; }
  /* With links false, a link is refused with EPERM, as by a file system that makes no hard links.
   */
  void SetLinks(bool links) { links_ = links; }
  /* Writes take at most bytes more (-1: no bound), as a file system that fills; the bytes written
   * through the mount so far. */
  void SetWriteBudget(long long bytes) { budget_ = bytes; }
  long long Written() const { return written_.load(); }
  /* The file at path ("/<name>" in the mount) is told to have the inode number ino from now on,
   * whatever its backing file's is: a file system handing out a number another file had, as one
   * that keeps no generations may. */
  void ReportInode(const std::string &path, ino_t ino) {
    std::lock_guard<std::mutex> hold(inodesLock_);
    inodes_[path] = ino;
  }

 private:
  static PassThroughMount *Self() {
    return static_cast<PassThroughMount *>(fuse_get_context()->private_data);
  }
  static int Backing() { return Self()->backingFd_; }
  /* The backing folder's name for a path of the mount ("." for its root). */
  static std::string In(const char *path) { return path[1] == '\0' ? "." : path + 1; }
  static int Result(int result) { return result < 0 ? -errno : result; }

  static struct fuse_operations WithHeldFlush(struct fuse_operations ops) {
    ops.flush = [](const char *, struct fuse_file_info *) {
      while (Self()->holdFlush_->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return 0;
    };
    return ops;
  }

  static struct fuse_operations MakeOperations() {
    struct fuse_operations ops = {};
    ops.init = [](struct fuse_conn_info *, struct fuse_config *config) -> void * {
      // The backing files' own inode numbers, and nothing cached: every look is the folder's.
      config->use_ino = 1;
      config->entry_timeout = 0;
      config->attr_timeout = 0;
      config->negative_timeout = 0;
      return fuse_get_context()->private_data;
    };
    ops.getattr = [](const char *path, struct stat *info, struct fuse_file_info *file) {
      int result = file != nullptr
                       ? Result(fstat(static_cast<int>(file->fh), info))
                       : Result(fstatat(Backing(), In(path).c_str(), info, AT_SYMLINK_NOFOLLOW));
      if (result == 0 && path != nullptr) {
        std::lock_guard<std::mutex> hold(Self()->inodesLock_);
        auto told = Self()->inodes_.find(path);
        if (told != Self()->inodes_.end()) {
          info->st_ino = told->second;
        }
      }
      return result;
    };
    ops.readlink = [](const char *path, char *buffer, size_t size) {
      ssize_t length = readlinkat(Backing(), In(path).c_str(), buffer, size - 1);
      if (length < 0) {
        return -errno;
      }
      buffer[length] = '\0';
      return 0;
    };
    ops.mkdir = [](const char *path, mode_t mode) {
      return Result(mkdirat(Backing(), In(path).c_str(), mode));
    };
    ops.unlink = [](const char *path) { return Result(unlinkat(Backing(), In(path).c_str(), 0)); };
    ops.rmdir = [](const char *path) {
      return Result(unlinkat(Backing(), In(path).c_str(), AT_REMOVEDIR));
    };
    ops.symlink = [](const char *target, const char *path) {
      return Result(symlinkat(target, Backing(), In(path).c_str()));
    };
    ops.rename = [](const char *from, const char *to, unsigned int flags) {
      if (flags != 0 && !Self()->renameFlags_) {
        return -EINVAL;
      }
      return Result(renameat2(Backing(), In(from).c_str(), Backing(), In(to).c_str(), flags));
    };
    ops.link = [](const char *from, const char *to) {
      if (!Self()->links_) {
        return -EPERM;
      }
      return Result(linkat(Backing(), In(from).c_str(), Backing(), In(to).c_str(), 0));
    };
    ops.chmod = [](const char *path, mode_t mode, struct fuse_file_info *) {
      return Result(fchmodat(Backing(), In(path).c_str(), mode, 0));
    };
    ops.chown = [](const char *path, uid_t uid, gid_t gid, struct fuse_file_info *) {
      return Result(fchownat(Backing(), In(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
    };
    ops.truncate = [](const char *path, off_t size, struct fuse_file_info *file) {
      if (file != nullptr) {
        return Result(ftruncate(static_cast<int>(file->fh), size));
      }
      int fd = openat(Backing(), In(path).c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        return -errno;
      }
      int result = Result(ftruncate(fd, size));
      close(fd);
      return result;
    };
    ops.utimens = [](const char *path, const struct timespec times[2], struct fuse_file_info *) {
      return Result(utimensat(Backing(), In(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
    };
    ops.open = [](const char *path, struct fuse_file_info *file) {
      int fd = openat(Backing(), In(path).c_str(), (file->flags & ~O_NOFOLLOW) | O_CLOEXEC);
      if (fd < 0) {
        return -errno;
      }
      file->fh = static_cast<uint64_t>(fd);
      return 0;
    };
    ops.create = [](const char *path, mode_t mode, struct fuse_file_info *file) {
      int fd = openat(Backing(), In(path).c_str(), file->flags | O_CLOEXEC, mode);
      if (fd < 0) {
        return -errno;
      }
      file->fh = static_cast<uint64_t>(fd);
      return 0;
    };
    ops.read = [](const char *, char *buffer, size_t size, off_t offset,
                  struct fuse_file_info *file) {
      return Result(static_cast<int>(pread(static_cast<int>(file->fh), buffer, size, offset)));
    };
    ops.write = [](const char *, const char *buffer, size_t size, off_t offset,
                   struct fuse_file_info *file) {
      // A file system that fills: once the budget is spent a write is cut short, then refused.
      long long budget = Self()->budget_.load();
      if (budget == 0) {
        return -ENOSPC;
      }
      if (budget > 0 && static_cast<long long>(size) > budget) {
        size = static_cast<size_t>(budget);
      }
      int written =
          Result(static_cast<int>(pwrite(static_cast<int>(file->fh), buffer, size, offset)));
      if (written > 0) {
        Self()->written_ += written;
        if (budget > 0) {
          Self()->budget_ -= written;
        }
      }
      return written;
    };
    ops.statfs = [](const char *, struct statvfs *info) {
      return Result(fstatvfs(Backing(), info));
    };
    ops.release = [](const char *, struct fuse_file_info *file) {
      close(static_cast<int>(file->fh));
      return 0;
    };
    ops.fsync = [](const char *, int, struct fuse_file_info *file) {
      return Result(fsync(static_cast<int>(file->fh)));
    };
    ops.readdir = [](const char *path, void *buffer, fuse_fill_dir_t fill, off_t,
                     struct fuse_file_info *, enum fuse_readdir_flags) {
      int fd = openat(Backing(), In(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
      if (dir == nullptr) {
        if (fd >= 0) {
          close(fd);
        }
        return -errno;
      }
      while (struct dirent *entry = readdir(dir)) {
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
      }
      closedir(dir);
      return 0;
    };
    return ops;
  }

  bool renameFlags_;
  std::atomic<bool> links_{true};
  std::atomic<long long> budget_{-1};
  std::atomic<long long> written_{0};
  std::string mountPoint_;
  std::atomic<bool> *holdFlush_ = nullptr;
  std::mutex inodesLock_;
  std::map<std::string, ino_t> inodes_;
  int backingFd_ = -1;
  struct fuse *fuse_ = nullptr;
  bool mounted_ = false;
  std::thread loop_;
};
