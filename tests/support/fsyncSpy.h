/*
 * Stands in for fsync(2) in a whole test program: it records the path of every directory it
 * syncs and, on request, fails those syncs, so that tests see which directory a rename was made
 * durable in and what a failed directory sync leaves behind. Files pass through untouched.
 * Include this header in exactly one source file of a test program.
 */
#pragma once

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace fsyncspy {

struct State {
  std::mutex lock;
  std::vector<std::string> directoriesSynced;
  std::atomic<int> directoryError{0};  // errno for directory syncs; 0 lets them through
};

inline State &Spy() {
  static State state;
  return state;
}

inline std::vector<std::string> DirectoriesSynced() {
  std::lock_guard<std::mutex> guard(Spy().lock);
  return Spy().directoriesSynced;
}

/* Clears the record and lets syncs through again when it leaves scope. */
struct Scope {
  Scope() { Reset(); }
  ~Scope() { Reset(); }
  static void Reset() {
    std::lock_guard<std::mutex> guard(Spy().lock);
    Spy().directoriesSynced.clear();
    Spy().directoryError = 0;
  }
  void FailDirectorySyncs(int error) { Spy().directoryError = error; }
};

}  // namespace fsyncspy

extern "C" int fsync(int fd) {
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    char path[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
    {
      std::lock_guard<std::mutex> guard(fsyncspy::Spy().lock);
      fsyncspy::Spy().directoriesSynced.emplace_back(path, length < 0 ? 0 : length);
    }
    int error = fsyncspy::Spy().directoryError;
    if (error != 0) {
      errno = error;
      return -1;
    }
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}
