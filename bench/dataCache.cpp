/*
 * Repeated 4 KiB reads at random 4 KiB-aligned offsets over an 8 MiB working set of a flat disk,
 * through DivuVov_Read with the data cache on (the working set fits it) and with it off: the
 * same offsets, the same disk file, two handles.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "benchDisk.h"
#include "divuVov.h"
#include "readLoop.h"

namespace {

constexpr uint64_t kDiskSize = 64u << 20;
constexpr uint64_t kWorkingSet = 8u << 20;
constexpr uint64_t kSector = 512;
constexpr uint64_t kRequest = 4096;

class TwoHandles {
 public:
  TwoHandles() {
    char directory[] = "/tmp/ostrel-bench-cache-XXXXXX";
    if (mkdtemp(directory) == nullptr || !DivuVov_Init()) {
      abort();
    }
    std::string dir = directory;
    std::string extent = dir + "/disk-flat.plax";
    WriteRandomFile(extent, kDiskSize);
    std::string descriptor = dir + "/disk.plax";
    std::ofstream(descriptor) << FlatDescriptorText(kDiskSize / kSector);
    /* The cache holds the working set: one page per 8 sectors, 2048 pages. */
    divuVovMiscOptions.dataCacheSectorsLow = kWorkingSet / kSector;
    divuVovMiscOptions.dataCacheSectorsHigh = 0;
    if (DivuVov_IsFailure(DivuVov_Open(descriptor.c_str(), OPEN_RDONLY, nullptr, &cached_))) {
      abort();
    }
    divuVovMiscOptions.dataCacheSectorsLow = 0;
    divuVovMiscOptions.dataCacheReadAheadSectors = 0;
    if (DivuVov_IsFailure(DivuVov_Open(descriptor.c_str(), OPEN_RDONLY, nullptr, &uncached_))) {
      abort();
    }
    unlink(extent.c_str());
    unlink(descriptor.c_str());
    rmdir(directory);
  }
  DiskHandle *cached() const { return cached_; }
  DiskHandle *uncached() const { return uncached_; }
  const ReadOffsets &offsets() const { return offsets_; }

 private:
  DiskHandle *cached_ = nullptr;
  DiskHandle *uncached_ = nullptr;
  /* Offsets drawn over the working set only. */
  ReadOffsets offsets_{kWorkingSet};
};

TwoHandles &Disks() {
  static TwoHandles *disks = new TwoHandles;
  return *disks;
}

template <bool kCached>
void BM_RandomRead(benchmark::State &state) {
  TwoHandles &disks = Disks();
  DiskHandle *handle = kCached ? disks.cached() : disks.uncached();
  ReadLoop(state, disks.offsets(), true, kRequest, "disk read failed",
           [&](uint64_t offset, uint8_t *buffer) {
             return !DivuVov_IsFailure(DivuVov_Read(handle, offset / kSector, kRequest / kSector,
                                                    buffer, nullptr, nullptr));
           });
}

BENCHMARK(BM_RandomRead<true>)->Name("Cached/Random4K");
BENCHMARK(BM_RandomRead<false>)->Name("Uncached/Random4K");

}  // namespace
