/*
 * 64 KiB positioned vectored reads through FileIO against raw preadv(2) on the same file, in
 * sequential and random order, for the vector shapes the disk layer sends: sector-sized pieces
 * (128 x 512), page-sized pieces (16 x 4096) and one buffer.
 *
 * The file is 64 MiB and stays in the page cache, so the numbers show what the layer itself
 * costs on top of the system call.
 */
#include "fileIO.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kFileSize = 64u << 20;
constexpr size_t kTransfer = 64u << 10;
constexpr size_t kTransfers = kFileSize / kTransfer;

class TestFile {
 public:
  TestFile() {
    char pattern[] = "/tmp/ostrel-bench-fileio-XXXXXX";
    int fd = mkstemp(pattern);
    path_ = pattern;
    std::vector<uint8_t> chunk(1 << 20);
    std::mt19937 generator(1);
    for (size_t done = 0; done < kFileSize; done += chunk.size()) {
      for (uint8_t &byte : chunk) {
        byte = static_cast<uint8_t>(generator());
      }
      if (pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(done)) !=
          static_cast<ssize_t>(chunk.size())) {
        abort();
      }
    }
    close(fd);
    FileIO_Init(&file_);
    if (FileIO_Open(&file_, path_.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN) != FILEIO_SUCCESS) {
      abort();
    }
    // The instance lives until the process ends and is never destroyed: the name goes now, the
    // open descriptor keeps the data.
    unlink(path_.c_str());
    // Random 64 KiB-aligned offsets, the same sequence for every run.
    std::mt19937_64 offsets(7);
    for (size_t i = 0; i < 4096; i++) {
      randomOffsets_.push_back((offsets() % kTransfers) * kTransfer);
    }
  }
  ~TestFile() { FileIO_Close(&file_); }
  FileIODescriptor *file() { return &file_; }
  const std::vector<uint64_t> &randomOffsets() const { return randomOffsets_; }

 private:
  std::string path_;
  FileIODescriptor file_;
  std::vector<uint64_t> randomOffsets_;
};

TestFile &File() {
  static TestFile *file = new TestFile;
  return *file;
}

/* One 64 KiB destination cut into entries of entrySize bytes, like a disk request vector. */
struct Vector {
  explicit Vector(size_t entrySize) : buffer(kTransfer) {
    for (size_t at = 0; at < kTransfer; at += entrySize) {
      entries.push_back({buffer.data() + at, entrySize});
    }
  }
  std::vector<uint8_t> buffer;
  std::vector<struct iovec> entries;
};

enum Order { kSequential, kRandom };

uint64_t NextOffset(Order order, size_t index) {
  if (order == kSequential) {
    return (index % kTransfers) * kTransfer;
  }
  const std::vector<uint64_t> &offsets = File().randomOffsets();
  return offsets[index % offsets.size()];
}

void BM_FileIO_Preadv(benchmark::State &state, Order order) {
  Vector vector(static_cast<size_t>(state.range(0)));
  FileIODescriptor *file = File().file();
  size_t index = 0;
  for (auto _ : state) {
    FileIOResult result =
        FileIO_Preadv(file, vector.entries.data(), static_cast<int>(vector.entries.size()),
                      NextOffset(order, index++), kTransfer);
    if (result != FILEIO_SUCCESS) {
      state.SkipWithError("FileIO_Preadv failed");
      break;
    }
    benchmark::DoNotOptimize(vector.buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

void BM_Raw_Preadv(benchmark::State &state, Order order) {
  Vector vector(static_cast<size_t>(state.range(0)));
  int fd = File().file()->fd;
  size_t index = 0;
  for (auto _ : state) {
    ssize_t got = preadv(fd, vector.entries.data(), static_cast<int>(vector.entries.size()),
                         static_cast<off_t>(NextOffset(order, index++)));
    if (got != static_cast<ssize_t>(kTransfer)) {
      state.SkipWithError("preadv failed");
      break;
    }
    benchmark::DoNotOptimize(vector.buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

void BM_FileIO_Pwritev(benchmark::State &state) {
  Vector vector(static_cast<size_t>(state.range(0)));
  FileIODescriptor *file = File().file();
  size_t index = 0;
  for (auto _ : state) {
    if (FileIO_Pwritev(file, vector.entries.data(), static_cast<int>(vector.entries.size()),
                       NextOffset(kSequential, index++), kTransfer) != FILEIO_SUCCESS) {
      state.SkipWithError("FileIO_Pwritev failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

void BM_Raw_Pwritev(benchmark::State &state) {
  Vector vector(static_cast<size_t>(state.range(0)));
  int fd = File().file()->fd;
  size_t index = 0;
  for (auto _ : state) {
    if (pwritev(fd, vector.entries.data(), static_cast<int>(vector.entries.size()),
                static_cast<off_t>(NextOffset(kSequential, index++))) !=
        static_cast<ssize_t>(kTransfer)) {
      state.SkipWithError("pwritev failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

// Argument: entry size in bytes.
#define ENTRY_SIZES Arg(512)->Arg(1024)->Arg(2048)->Arg(4096)->Arg(65536)

BENCHMARK_CAPTURE(BM_FileIO_Preadv, sequential, kSequential)->ENTRY_SIZES;
BENCHMARK_CAPTURE(BM_Raw_Preadv, sequential, kSequential)->ENTRY_SIZES;
BENCHMARK_CAPTURE(BM_FileIO_Preadv, random, kRandom)->ENTRY_SIZES;
BENCHMARK_CAPTURE(BM_Raw_Preadv, random, kRandom)->ENTRY_SIZES;
BENCHMARK(BM_FileIO_Pwritev)->ENTRY_SIZES;
BENCHMARK(BM_Raw_Pwritev)->ENTRY_SIZES;

}  // namespace
