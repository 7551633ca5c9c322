/*
 * Synchronous sector reads through the disk kit (QorDivuVov_Read) against DivuVov_Read on a
 * handle of the same disk opened with the same flags: 1 MiB sequential reads, and 4 KiB reads at
 * random 4 KiB-aligned offsets (both sides walk the same offset list). The kit should add nothing
 * measurable: it hands the caller's buffer straight to the disk library.
 *
 * The 64 MiB extent stays in the page cache, so the numbers show the layers' own cost.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "benchDisk.h"
#include "divuVov.h"
#include "qorDivuVov.h"
#include "readLoop.h"

namespace {

constexpr uint64_t kDiskSize = 64u << 20;
constexpr uint64_t kSector = 512;

void Quiet(const char *, va_list) {}

class KitDisk {
 public:
  KitDisk() {
    char directory[] = "/tmp/ostrel-bench-kit-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
      abort();
    }
    std::string dir = directory;
    std::string extent = dir + "/disk-flat.plax";
    WriteRandomFile(extent, kDiskSize);
    std::string descriptor = dir + "/disk.plax";
    std::ofstream(descriptor) << FlatDescriptorText(kDiskSize / kSector);
    // The kit starts the disk library and switches its data cache off, as the mount application
    // has it; both handles below see the same options.
    if (QorDivuVov_Init(1, 0, Quiet, Quiet, Quiet, nullptr) != QOR_OK ||
        QorDivuVov_Connect(nullptr, &connection_) != QOR_OK ||
        QorDivuVov_Open(connection_, descriptor.c_str(), QORDIVUVOV_FLAG_OPEN_READ_ONLY,
                        &kitHandle_) != QOR_OK ||
        DivuVov_IsFailure(DivuVov_Open(descriptor.c_str(),
                                       OPEN_LOCK | OPEN_PARENT | OPEN_BUFFERED | OPEN_RDONLY,
                                       nullptr, &diskHandle_))) {
      abort();
    }
    /* Never closed: the names go now, the open descriptors keep the data. */
    unlink(extent.c_str());
    unlink(descriptor.c_str());
    rmdir(directory);
  }
  QorDivuVovHandle *kitHandle() const { return kitHandle_; }
  DiskHandle *diskHandle() const { return diskHandle_; }
  const ReadOffsets &offsets() const { return offsets_; }

 private:
  QorDivuVovConnection *connection_ = nullptr;
  QorDivuVovHandle *kitHandle_ = nullptr;
  DiskHandle *diskHandle_ = nullptr;
  ReadOffsets offsets_{kDiskSize};
};

KitDisk &Disk() {
  static KitDisk *disk = new KitDisk;
  return *disk;
}

template <bool kRandom>
void BM_KitRead(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  KitDisk &disk = Disk();
  ReadLoop(state, disk.offsets(), kRandom, size, "kit read failed",
           [&](uint64_t offset, uint8_t *buffer) {
             return QorDivuVov_Read(disk.kitHandle(), offset / kSector, size / kSector, buffer) ==
                    QOR_OK;
           });
}

template <bool kRandom>
void BM_DivuVovRead(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  KitDisk &disk = Disk();
  ReadLoop(state, disk.offsets(), kRandom, size, "disk read failed",
           [&](uint64_t offset, uint8_t *buffer) {
             return !DivuVov_IsFailure(DivuVov_Read(disk.diskHandle(), offset / kSector,
                                                    size / kSector, buffer, nullptr, nullptr));
           });
}

BENCHMARK(BM_KitRead<false>)->Name("KitRead/Sequential")->Arg(1 << 20);
BENCHMARK(BM_DivuVovRead<false>)->Name("DivuVovRead/Sequential")->Arg(1 << 20);
BENCHMARK(BM_KitRead<true>)->Name("KitRead/Random")->Arg(4 << 10);
BENCHMARK(BM_DivuVovRead<true>)->Name("DivuVovRead/Random")->Arg(4 << 10);

}  // namespace
