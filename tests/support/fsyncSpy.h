/*
 * Stands in for fsync(2) in a whole test program: it records the path of every directory it
 * syncs and, on request, fails those syncs, so that tests see which directory a rename was made
 * durable in and what a failed directory sync leaves behind. Files are recorded too and, on
 * request, the syncs of files whose path ends in a given text fail. A forked child inherits the
 * settings made before the fork. Include this header in exactly one source file of a test
 * program.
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
  std::vector<std::string> filesSynced;
  std::atomic<int> directoryError{0};  // errno for directory syncs; 0 lets them through
  std::string failingFileSuffix;       // files whose path ends so fail with fileError
  int fileError = 0;
};

inline State &Spy() {
  static State state;
  return state;
}

inline std::vector<std::string> DirectoriesSynced() {
  std::lock_guard<std::mutex> guard(Spy().lock);
  return Spy().directoriesSynced;
}

inline std::vector<std::string> FilesSynced() {
  std::lock_guard<std::mutex> guard(Spy().lock);
  return Spy().filesSynced;
}

/* Clears the record and lets syncs through again when it leaves scope. */
struct Scope {
  Scope() { Reset(); }
  ~Scope() { Reset(); }
  static void Reset() {
    std::lock_guard<std::mutex> guard(Spy().lock);
    Spy().directoriesSynced.clear();
    Spy().filesSynced.clear();
    Spy().directoryError = 0;
    Spy().failingFileSuffix.clear();
    Spy().fileError = 0;
  }
  void FailDirectorySyncs(int error) { Spy().directoryError = error; }
  void FailFileSyncs(const std::string &pathSuffix, int error) {
    std::lock_guard<std::mutex> guard(Spy().lock);
    Spy().failingFileSuffix = pathSuffix;
    Spy().fileError = error;
  }
};

}  // namespace fsyncspy

extern "C" int fsync(int fd) {
  struct stat status;
  if (fstat(fd, &status) == 0) {
    char path[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
    std::string name(path, length < 0 ? 0 : static_cast<size_t>(length));
    int error = 0;
    {
      std::lock_guard<std::mutex> guard(fsyncspy::Spy().lock);
      fsyncspy::State &spy = fsyncspy::Spy();
      if (S_ISDIR(status.st_mode)) {
        spy.directoriesSynced.push_back(name);
        error = spy.directoryError;
      } else {
        spy.filesSynced.push_back(name);
        const std::string &suffix = spy.failingFileSuffix;
        if (spy.fileError != 0 && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
          error = spy.fileError;
        }
      }
    }
    if (error != 0) {
      errno = error;
      return -1;
    }
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}
