/*
 * Sequential 1 MiB reads of a fully allocated dynamic virtual hard disk through DivuVov_Read
 * (request pool, chain, link, the dynamic kind's block table and bitmaps, storage object on the
 * "Simple" manager) against raw pread(2) of 1 MiB pieces of the same file.
 *
 * The disk is 64 MiB in 2 MiB blocks, written through the library once (every block allocated,
 * every bitmap bit set) and stays in the page cache, so the numbers show what the library costs
 * on top of the system call.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "divuVov.h"
#include "endianness.h"
#include "readLoop.h"

namespace {

constexpr uint64_t kDiskSize = 64u << 20;
constexpr uint64_t kSector = 512;
constexpr uint32_t kBlockSize = 2u << 20;
constexpr size_t kRequest = 1u << 20;

/* Footer, dynamic header and an empty block table of a dynamic disk, then the footer again. */
std::string EmptyDynamicDisk() {
  std::string footer(512, '\0');
  memcpy(&footer[0], "conectix", 8);
  Endian_StoreBE32(&footer[8], 2);
  Endian_StoreBE32(&footer[12], 0x00010000);
  Endian_StoreBE64(&footer[16], 512);
  Endian_StoreBE64(&footer[40], kDiskSize);
  Endian_StoreBE64(&footer[48], kDiskSize);
  Endian_StoreBE32(&footer[60], 3);
  std::string header(1024, '\0');
  memcpy(&header[0], "cxsparse", 8);
  Endian_StoreBE64(&header[8], ~0ull);
  Endian_StoreBE64(&header[16], 1536);
  Endian_StoreBE32(&header[24], 0x00010000);
  Endian_StoreBE32(&header[28], kDiskSize / kBlockSize);
  Endian_StoreBE32(&header[32], kBlockSize);
  std::string table(512, '\xFF');
  return footer + header + table + footer;
}

class DynamicDisk {
 public:
  DynamicDisk() {
    char directory[] = "/tmp/ostrel-bench-vhd-XXXXXX";
    if (mkdtemp(directory) == nullptr || !DivuVov_Init()) {
      abort();
    }
    /* The data cache stays off, as the mount application has it. */
    divuVovMiscOptions.dataCacheSectorsLow = 0;
    divuVovMiscOptions.dataCacheSectorsHigh = 0;
    divuVovMiscOptions.dataCacheReadAheadSectors = 0;
    std::string path = std::string(directory) + "/disk.vhd";
    std::string empty = EmptyDynamicDisk();
    std::ofstream(path, std::ios::binary)
        .write(empty.data(), static_cast<std::streamsize>(empty.size()));

    DiskHandle *writer = nullptr;
    if (DivuVov_IsFailure(DivuVov_Open(path.c_str(), 0, nullptr, &writer))) {
      abort();
    }
    std::vector<uint8_t> chunk(kRequest);
    std::mt19937 generator(1);
    for (uint64_t done = 0; done < kDiskSize; done += chunk.size()) {
      for (uint8_t &byte : chunk) {
        byte = static_cast<uint8_t>(generator() | 1);
      }
      if (DivuVov_IsFailure(DivuVov_Write(writer, done / kSector, chunk.size() / kSector,
                                          chunk.data(), nullptr, nullptr))) {
        abort();
      }
    }
    if (DivuVov_IsFailure(DivuVov_Close(writer))) {
      abort();
    }
    rawFd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    fileSize_ = static_cast<uint64_t>(lseek(rawFd_, 0, SEEK_END));
    if (rawFd_ < 0 || fileSize_ < kDiskSize ||
        DivuVov_IsFailure(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle_))) {
      abort();
    }
    /* Never closed: the name goes now, the open descriptors keep the data. */
    unlink(path.c_str());
    rmdir(directory);
  }
  int rawFd() const { return rawFd_; }
  DiskHandle *handle() const { return handle_; }

 private:
  int rawFd_ = -1;
  uint64_t fileSize_ = 0;
  DiskHandle *handle_ = nullptr;
};

DynamicDisk &Disk() {
  static DynamicDisk *disk = new DynamicDisk;
  return *disk;
}

const ReadOffsets &Offsets() {
  static const ReadOffsets offsets(kDiskSize);
  return offsets;
}

void BM_RawPread(benchmark::State &state) {
  DynamicDisk &disk = Disk();
  ReadLoop(state, Offsets(), false, kRequest, "short raw read",
           [&](uint64_t offset, uint8_t *buffer) {
             return pread(disk.rawFd(), buffer, kRequest, static_cast<off_t>(offset)) ==
                    static_cast<ssize_t>(kRequest);
           });
}

void BM_DivuVovRead(benchmark::State &state) {
  DynamicDisk &disk = Disk();
  ReadLoop(state, Offsets(), false, kRequest, "disk read failed",
           [&](uint64_t offset, uint8_t *buffer) {
             return !DivuVov_IsFailure(DivuVov_Read(disk.handle(), offset / kSector,
                                                    kRequest / kSector, buffer, nullptr, nullptr));
           });
}

BENCHMARK(BM_RawPread)->Name("RawPread/VhdSequential1MiB");
BENCHMARK(BM_DivuVovRead)->Name("DivuVovRead/VhdSequential1MiB");

}  // namespace
