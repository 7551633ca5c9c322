/*
 * Reads of an open monolithic flat disk through DivuVov_Read (request pool, chain, link, flat
 * extent, storage object on the "Simple" manager) against raw pread(2) of the same extent file:
 * 1 MiB sequential reads, and 4 KiB reads at random 4 KiB-aligned offsets (both sides walk the
 * same offset list).
 *
 * The file is 64 MiB and stays in the page cache, so the numbers show what the library costs on
 * top of the system call.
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
#include "divuVov.h"
#include "readLoop.h"

namespace {

constexpr uint64_t kDiskSize = 64u << 20;
constexpr uint64_t kSector = 512;

class FlatDisk {
 public:
  FlatDisk() {
    char directory[] = "/tmp/ostrel-bench-disk-XXXXXX";
    if (mkdtemp(directory) == nullptr || !DivuVov_Init()) {
      abort();
    }
    /* The data cache stays off, as the mount application has it. */
    divuVovMiscOptions.dataCacheSectorsLow = 0;
    divuVovMiscOptions.dataCacheSectorsHigh = 0;
    divuVovMiscOptions.dataCacheReadAheadSectors = 0;
    std::string dir = directory;
    std::string extent = dir + "/disk-flat.plax";
    WriteRandomFile(extent, kDiskSize);
    std::string descriptor = dir + "/disk.plax";
    std::ofstream(descriptor) << FlatDescriptorText(kDiskSize / kSector);
    rawFd_ = open(extent.c_str(), O_RDONLY | O_CLOEXEC);
    if (rawFd_ < 0 ||
        DivuVov_IsFailure(DivuVov_Open(descriptor.c_str(), OPEN_RDONLY, nullptr, &handle_))) {
      abort();
    }
    /* Never closed: the names go now, the open descriptors keep the data. */
    unlink(extent.c_str());
    unlink(descriptor.c_str());
    rmdir(directory);
  }
  int rawFd() const { return rawFd_; }
  DiskHandle *handle() const { return handle_; }
  const ReadOffsets &offsets() const { return offsets_; }

 private:
  int rawFd_ = -1;
  DiskHandle *handle_ = nullptr;
  ReadOffsets offsets_{kDiskSize};
};

FlatDisk &Disk() {
  static FlatDisk *disk = new FlatDisk;
  return *disk;
}

template <bool kRandom>
void BM_RawPread(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  FlatDisk &disk = Disk();
  ReadLoop(state, disk.offsets(), kRandom, size, "short raw read",
           [&](uint64_t offset, uint8_t *buffer) {
             return pread(disk.rawFd(), buffer, size, static_cast<off_t>(offset)) ==
                    static_cast<ssize_t>(size);
           });
}

template <bool kRandom>
void BM_DivuVovRead(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  FlatDisk &disk = Disk();
  ReadLoop(state, disk.offsets(), kRandom, size, "disk read failed",
           [&](uint64_t offset, uint8_t *buffer) {
             return !DivuVov_IsFailure(DivuVov_Read(disk.handle(), offset / kSector, size / kSector,
                                                    buffer, nullptr, nullptr));
           });
}

BENCHMARK(BM_RawPread<false>)->Name("Sequential/RawPread")->Arg(1 << 20);
BENCHMARK(BM_DivuVovRead<false>)->Name("Sequential/DivuVovRead")->Arg(1 << 20);
BENCHMARK(BM_RawPread<true>)->Name("Random/RawPread")->Arg(4 << 10);
BENCHMARK(BM_DivuVovRead<true>)->Name("Random/DivuVovRead")->Arg(4 << 10);

}  // namespace
