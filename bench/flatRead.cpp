/*
 * Sequential 1 MiB reads of a mounted disk's "flat" file against pread(2) of its backing file.
 *
 * A 64 MiB raw disk is mounted through its own daemon on a temporary directory (as root, with
 * /dev/fuse). Both sides read the same 1 MiB steps from the host's page cache; on the flat side
 * the step is first dropped from the FUSE file's own cache, so every read goes through the
 * kernel to the daemon, the disk kit and back. Needs root.
 *
 *   build/bench/bench/bench_flatRead --benchmark_repetitions=10 \
 *       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../lib/rireVuvur/fuseDaemon.h"
#include "../lib/rireVuvur/rireVuvurInt.h"
#include "qorDivuVov.h"

namespace {

constexpr size_t kDiskSize = 64u << 20;
constexpr size_t kStep = 1u << 20;

class MountedDisk {
 public:
  MountedDisk() {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
      error_ = "needs root and /dev/fuse";
      return;
    }
    char pattern[] = "/tmp/ostrel-bench-flat-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::create_directories(dir_ + "/mnt");
    RireVuvurSetRunDirectory((dir_ + "/run").c_str());
    backing_ = dir_ + "/disk.img";
    int fd = open(backing_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<uint8_t> chunk(kStep);
    std::mt19937 generator(1);
    for (size_t done = 0; fd >= 0 && done < kDiskSize; done += chunk.size()) {
      for (uint8_t &byte : chunk) {
        byte = static_cast<uint8_t>(generator());
      }
      if (pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(done)) !=
          static_cast<ssize_t>(chunk.size())) {
        abort();
      }
    }
    close(fd);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (QorDivuVov_Init(1, 0, nullptr, nullptr, nullptr, "/usr/lib/ostrel") != 0) {
      error_ = "the disk kit did not start";
      return;
    }

    FuseDiskHandle *handle = RireVuvurAllocHandle();
    handle->diskName = RireVuvurGetDiskName(nullptr, backing_.c_str());
    handle->backingPath = strdup(handle->diskName);
    handle->ID = RireVuvurComputeDiskID(handle->diskName);
    handle->mountPath = realpath((dir_ + "/mnt").c_str(), nullptr);
    mountPath_ = handle->mountPath;
    flat_ = mountPath_ + "/flat";
    handle->flatPath = strdup(flat_.c_str());
    handle->infoPath = RireVuvurGetInfoPath(handle->ID);
    handle->refCount = 1;
    if (RireVuvurCreateInfoFile(handle->infoPath) != 0 || RireVuvurWriteInfoFile(handle) != 0 ||
        RireVuvurStartDaemon(nullptr, nullptr, handle) != 0) {
      error_ = "the disk did not mount";
      return;
    }
    RireVuvur_ReleaseHandle(handle);
    mounted_ = true;
    flatFd_ = open(flat_.c_str(), O_RDONLY);
    backingFd_ = open(backing_.c_str(), O_RDONLY);
    if (flatFd_ < 0 || backingFd_ < 0) {
      error_ = "cannot open flat or the backing file";
    }
  }

  ~MountedDisk() {
    if (flatFd_ >= 0) {
      close(flatFd_);
    }
    if (backingFd_ >= 0) {
      close(backingFd_);
    }
    if (mounted_ && umount2(mountPath_.c_str(), 0) == 0) {
      // The daemon ends with its mount; wait for it before the directory goes.
      while (wait(nullptr) > 0) {
      }
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  const char *error() const { return error_.empty() ? nullptr : error_.c_str(); }
  int flatFd() const { return flatFd_; }
  int backingFd() const { return backingFd_; }

 private:
  std::string dir_;
  std::string backing_;
  std::string mountPath_;
  std::string flat_;
  std::string error_;
  bool mounted_ = false;
  int flatFd_ = -1;
  int backingFd_ = -1;
};

MountedDisk &Disk() {
  static MountedDisk disk;
  return disk;
}

void ReadSteps(benchmark::State &state, bool throughFlat) {
  MountedDisk &disk = Disk();
  if (disk.error() != nullptr) {
    state.SkipWithError(disk.error());
    return;
  }
  int fd = throughFlat ? disk.flatFd() : disk.backingFd();
  std::vector<uint8_t> buffer(kStep);
  off_t offset = 0;
  for (auto _ : state) {
    if (throughFlat) {
      posix_fadvise(fd, offset, kStep, POSIX_FADV_DONTNEED);
    }
    ssize_t got = pread(fd, buffer.data(), kStep, offset);
    if (got != static_cast<ssize_t>(kStep)) {
      state.SkipWithError("short read");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
    offset = (offset + static_cast<off_t>(kStep)) % static_cast<off_t>(kDiskSize);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStep);
}

void BM_FlatRead1MiB(benchmark::State &state) {
  ReadSteps(state, true);
}

void BM_BackingPread1MiB(benchmark::State &state) {
  ReadSteps(state, false);
}

}  // namespace

BENCHMARK(BM_FlatRead1MiB)->UseRealTime();
BENCHMARK(BM_BackingPread1MiB)->UseRealTime();
