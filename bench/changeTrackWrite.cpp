/*
 * What change tracking costs a write: 4 KiB DivuVov_Write at random 4 KiB-aligned offsets of an
 * open monolithic flat disk, on a disk that tracks changes in its "-ctk" file (every write marks
 * its block; the periodic flush writes the file) against the same disk layout without tracking.
 * Both sides walk the same offset list over disks of the same size. TrackingStep measures what
 * tracking adds to each write on its own, which a loaded machine disturbs less.
 *
 *   bench/compare build/bench/bench/bench_changeTrackWrite Tracked Untracked --repetitions 15
 *
 * The disks are 64 MiB and stay in the page cache, so the numbers show the library's cost on top
 * of the system call.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "benchDisk.h"
#include "changeTracker.h"
#include "divuVov.h"

namespace {

constexpr uint64_t kDiskSize = 64u << 20;
constexpr uint64_t kSector = 512;
constexpr size_t kRequest = 4096;

DiskHandle *OpenFlatDisk(const std::string &directory, bool tracked) {
  std::string extent = directory + "/disk-flat.plax";
  int fd = open(extent.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(kDiskSize)) != 0) {
    abort();
  }
  close(fd);
  std::string descriptor = directory + "/disk.plax";
  std::ofstream(descriptor) << FlatDescriptorText(kDiskSize / kSector);
  DiskHandle *handle = nullptr;
  if (DivuVov_IsFailure(DivuVov_Open(descriptor.c_str(), 0, nullptr, &handle)) ||
      (tracked && DivuVov_IsFailure(DivuVov_EnableChangeTracking(handle, 0, true)))) {
    abort();
  }
  /* The first write renews the content id in the descriptor; later ones touch only data. */
  std::vector<uint8_t> sector(kSector);
  if (DivuVov_IsFailure(DivuVov_Write(handle, 0, 1, sector.data(), nullptr, nullptr))) {
    abort();
  }
  return handle;
}

class Disks {
 public:
  Disks() {
    if (!DivuVov_Init()) {
      abort();
    }
    /* The data cache stays off, as the mount application has it. */
    divuVovMiscOptions.dataCacheSectorsLow = 0;
    divuVovMiscOptions.dataCacheSectorsHigh = 0;
    divuVovMiscOptions.dataCacheReadAheadSectors = 0;
    for (bool tracked : {false, true}) {
      char directory[] = "/tmp/ostrel-bench-ctk-XXXXXX";
      if (mkdtemp(directory) == nullptr) {
        abort();
      }
      handles_[tracked ? 1 : 0] = OpenFlatDisk(directory, tracked);
      /* Never closed: the names go now, the open descriptors keep the data. */
      for (const char *name : {"/disk.plax", "/disk-flat.plax", "/disk-ctk.plax"}) {
        unlink((std::string(directory) + name).c_str());
      }
      rmdir(directory);
    }
    std::mt19937_64 offsets(7);
    for (uint64_t &offset : randomOffsets_) {
      offset = (offsets() % (kDiskSize / kRequest)) * kRequest;
    }
  }
  DiskHandle *handle(bool tracked) const { return handles_[tracked ? 1 : 0]; }
  uint64_t RandomOffset(size_t i) const { return randomOffsets_[i % randomOffsets_.size()]; }

 private:
  DiskHandle *handles_[2] = {};
  std::vector<uint64_t> randomOffsets_ = std::vector<uint64_t>(1 << 16);
};

Disks &TheDisks() {
  static Disks *disks = new Disks;
  return *disks;
}

template <bool kTracked>
void BM_RandomWrite(benchmark::State &state) {
  Disks &disks = TheDisks();
  DiskHandle *handle = disks.handle(kTracked);
  std::vector<uint8_t> buffer(kRequest, 0xA5);
  size_t i = 0;
  for (auto _ : state) {
    uint64_t offset = disks.RandomOffset(i++);
    buffer[0] = static_cast<uint8_t>(i);
    if (DivuVov_IsFailure(DivuVov_Write(handle, offset / kSector, kRequest / kSector, buffer.data(),
                                        nullptr, nullptr))) {
      state.SkipWithError("disk write failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRequest));
}

/* The part of a tracked write that tracking adds, alone: the mark its completion records and the
 * periodic-flush step of its wait, on a tracker of the same geometry (memory only). */
void BM_TrackingStep(benchmark::State &state) {
  Disks &disks = TheDisks();
  ChangeTracker *tracker = nullptr;
  if (ChangeTracker_Create(nullptr, kDiskSize / kSector, 0, &tracker) != CTK_OK) {
    state.SkipWithError("no tracker");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    uint64_t offset = disks.RandomOffset(i++);
    benchmark::DoNotOptimize(
        ChangeTracker_RecordWrite(tracker, offset / kSector, kRequest / kSector));
    benchmark::DoNotOptimize(ChangeTracker_Flush(tracker, false));
  }
  ChangeTracker_Close(tracker);
}

BENCHMARK(BM_TrackingStep)->Name("TrackingStep/MarkAndCountdown");
BENCHMARK(BM_RandomWrite<true>)->Name("Tracked/RandomWrite4K");
BENCHMARK(BM_RandomWrite<false>)->Name("Untracked/RandomWrite4K");

}  // namespace
