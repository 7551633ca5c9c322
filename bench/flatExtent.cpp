/*
 * Reads through a flat extent (the kind's hand-back, its read-write slot, the encryption
 * wrapper's unkeyed path and a storage object on the "Simple" manager, completing through the
 * request accounting), and through a disk chain of one link over the same extent (the chain's
 * queue operation, the link's checks and cut at extent boundaries, the chain's routing), against
 * raw pread(2) on the same file, for 64 KiB and 1 MiB requests.
 *
 * The file is 64 MiB and stays in the page cache, so the numbers show what the layers cost on
 * top of the system call. Offsets walk the file in request-sized steps.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "diskChain.h"
#include "diskLink.h"
#include "divuVov.h"
#include "extentInterface.h"
#include "iovector.h"

namespace {

constexpr uint64_t kFileSize = 64u << 20;

class FlatFile {
 public:
  FlatFile() {
    char directory[] = "/tmp/ostrel-bench-flat-XXXXXX";
    if (mkdtemp(directory) == nullptr || !DivuVov_Init()) {
      abort();
    }
    std::string path = std::string(directory) + "/disk-flat.img";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    std::vector<uint8_t> chunk(1 << 20);
    std::mt19937 generator(1);
    for (uint64_t done = 0; done < kFileSize; done += chunk.size()) {
      for (uint8_t &byte : chunk) {
        byte = static_cast<uint8_t>(generator());
      }
      if (pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(done)) !=
          static_cast<ssize_t>(chunk.size())) {
        abort();
      }
    }
    close(fd);
    rawFd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ExtentLineInfo info = {OPEN_RDONLY | OPEN_BUFFERED, 2, 0, kFileSize / 512};
    if (rawFd_ < 0 || DivuVov_IsFailure(flatExtentInterface.open(
                          &info, "\"disk-flat.img\" 0", directory, 16, nullptr, &extent_))) {
      abort();
    }
    std::string descriptorPath = std::string(directory) + "/disk.plax";
    {
      std::ofstream descriptor(descriptorPath);
      descriptor << "version=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n"
                 << "RW " << kFileSize / 512 << " FLAT \"disk-flat.img\" 0\n";
    }
    if (DivuVov_IsFailure(diskChainInterface.open(descriptorPath.c_str(),
                                                  OPEN_RDONLY | OPEN_BUFFERED,
                                                  sizeof(DiskChainOwnerHead), nullptr, &chain_))) {
      abort();
    }
    // Never destroyed: the names go now, the open descriptors keep the data.
    unlink(descriptorPath.c_str());
    unlink(path.c_str());
    rmdir(directory);
  }
  int rawFd() const { return rawFd_; }
  Extent *extent() const { return extent_; }
  DiskChain *chain() const { return chain_; }

 private:
  int rawFd_ = -1;
  Extent *extent_ = nullptr;
  DiskChain *chain_ = nullptr;
};

/* Takes the pieces the extent hands back straight to its read-write slot, as a chain does for
 * data the extent holds, and consumes them. */
DivuVovError DirectRWv(DiskChain *chain, DiskLink *, Extent *extent, IOV *iov,
                       DiskLinkRequest *request, uint32_t, void *, uint32_t) {
  iov->startSector -= extent->info.startSector;
  DivuVovError result = extent->interface->rwv(extent, chain, iov, request);
  IOV_Free(iov);
  return result;
}

DiskChain *DirectRequester() {
  static DiskChainInterface table = [] {
    DiskChainInterface direct = {};
    direct.name = "direct";
    direct.rwv = DirectRWv;
    return direct;
  }();
  static DiskChain requester = [] {
    DiskChain chain = {};
    chain.interface = &table;
    return chain;
  }();
  return &requester;
}

FlatFile &File() {
  static FlatFile *file = new FlatFile;
  return *file;
}

void Done(void *data, DivuVovError error) {
  *static_cast<uint64_t *>(data) += DivuVov_IsSuccess(error) ? 1 : 0;
}

void BM_RawPread(benchmark::State &state) {
  const size_t requestSize = static_cast<size_t>(state.range(0));
  FlatFile &file = File();
  std::vector<uint8_t> buffer(requestSize);
  uint64_t offset = 0;
  for (auto _ : state) {
    if (pread(file.rawFd(), buffer.data(), requestSize, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(requestSize)) {
      state.SkipWithError("short raw read");
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
    offset = (offset + requestSize) % kFileSize;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * requestSize));
}

void BM_FlatExtentRead(benchmark::State &state) {
  const size_t requestSize = static_cast<size_t>(state.range(0));
  FlatFile &file = File();
  std::vector<uint8_t> buffer(requestSize);
  uint64_t offset = 0;
  uint64_t completed = 0;
  for (auto _ : state) {
    struct iovec entry;
    IOV iov;
    IOV_Init(&iov, &entry, offset / 512, requestSize / 512, 512, buffer.data(), true);
    DiskLinkRequest request = {};
    request.outstanding = requestSize;
    request.callback = Done;
    request.callbackData = &completed;
    file.extent()->interface->queueIO(file.extent(), nullptr, DirectRequester(),
                                      IOV_Duplicate(&iov), &request, nullptr, 0);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
    offset = (offset + requestSize) % kFileSize;
  }
  if (completed != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("reads failed or did not complete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * requestSize));
}

void BM_ChainRead(benchmark::State &state) {
  const size_t requestSize = static_cast<size_t>(state.range(0));
  FlatFile &file = File();
  std::vector<uint8_t> buffer(requestSize);
  uint64_t offset = 0;
  uint64_t completed = 0;
  DiskChain *chain = file.chain();
  for (auto _ : state) {
    struct iovec entry;
    IOV iov;
    IOV_Init(&iov, &entry, offset / 512, requestSize / 512, 512, buffer.data(), true);
    DiskLinkRequest request = {};
    request.outstanding = requestSize;
    request.callback = Done;
    request.callbackData = &completed;
    chain->interface->queueIO(chain, &iov, &request, 0);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
    offset = (offset + requestSize) % kFileSize;
  }
  if (completed != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("reads failed or did not complete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * requestSize));
}

BENCHMARK(BM_RawPread)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_FlatExtentRead)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_ChainRead)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
