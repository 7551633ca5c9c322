/*
 * Lock and unlock of an uncontended exclusive file lock, the cost every locked open pays. The
 * lock directory lives beside a file on a local file system (the scratch directory under /tmp,
 * or the directory named by OSTREL_BENCH_DIR). The protocol creates and removes two directories
 * per cycle (the lock directory and the entry directory), so the cost of one directory creation
 * and removal on the same file system is measured beside it as the floor.
 */
#include "fileLock.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

class ScratchFile {
 public:
  ScratchFile() {
    const char *base = getenv("OSTREL_BENCH_DIR");
    std::string pattern =
        std::string(base != nullptr ? base : "/tmp") + "/ostrel-bench-lock-XXXXXX";
    char *made = mkdtemp(pattern.data());
    directory_ = made != nullptr ? made : "";
    path_ = directory_ + "/disk.img";
  }
  ~ScratchFile() { rmdir(directory_.c_str()); }
  const std::string &path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
};

void BM_ExclusiveLockUnlock(benchmark::State &state) {
  ScratchFile file;
  for (auto _ : state) {
    int err = 0;
    FileLockToken *token = FileLock_Lock(file.path().c_str(), false, 0, &err, nullptr);
    if (token == nullptr) {
      state.SkipWithError("lock failed");
      break;
    }
    if (!FileLock_Unlock(token, &err, nullptr)) {
      state.SkipWithError("unlock failed");
      break;
    }
  }
}
BENCHMARK(BM_ExclusiveLockUnlock)->Unit(benchmark::kMicrosecond);

void BM_SharedLockUnlock(benchmark::State &state) {
  ScratchFile file;
  for (auto _ : state) {
    int err = 0;
    FileLockToken *token = FileLock_Lock(file.path().c_str(), true, 0, &err, nullptr);
    if (token == nullptr || !FileLock_Unlock(token, &err, nullptr)) {
      state.SkipWithError("lock or unlock failed");
      break;
    }
  }
}
BENCHMARK(BM_SharedLockUnlock)->Unit(benchmark::kMicrosecond);

void BM_DirectoryCreateRemoveFloor(benchmark::State &state) {
  ScratchFile file;
  std::string directory = file.path() + ".lck";
  for (auto _ : state) {
    if (mkdir(directory.c_str(), 0777) != 0 || rmdir(directory.c_str()) != 0) {
      state.SkipWithError("mkdir or rmdir failed");
      break;
    }
  }
}
BENCHMARK(BM_DirectoryCreateRemoveFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
