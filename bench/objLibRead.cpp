/*
 * Vectored reads through the storage-object layer (ObjLib_Queue, the file backend and the
 * "Simple" AIO manager) against raw preadv(2) on the same file, for 1 MiB requests of 16 x 64 KiB
 * entries and 64 KiB requests of 4 x 16 KiB entries, with and without a completion.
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
#include <random>
#include <string>
#include <vector>

#include "fileIO.h"
#include "objLib.h"

namespace {

constexpr size_t kFileSize = 64u << 20;

class TestFile {
 public:
  TestFile() {
    char pattern[] = "/tmp/ostrel-bench-objlib-XXXXXX";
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
    rawFd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    close(fd);
    if (!ObjLib_Init()) {
      abort();
    }
    ObjLibOpenParams params = {};
    params.path = path_.c_str();
    params.access = FILEIO_OPEN_ACCESS_READ;
    params.openAction = FILEIO_OPEN;
    params.managerName = "Simple";
    if (ObjLib_Open(&params, &handleId_) != 0 || rawFd_ < 0) {
      abort();
    }
    // The instance is never destroyed: the name goes now, the open descriptors keep the data.
    unlink(path_.c_str());
  }
  int rawFd() const { return rawFd_; }
  uint32_t handleId() const { return handleId_; }

 private:
  std::string path_;
  int rawFd_ = -1;
  uint32_t handleId_ = 0;
};

TestFile &File() {
  static TestFile *file = new TestFile;
  return *file;
}

/* One destination of requestSize bytes cut into entries of entrySize bytes. */
struct Vector {
  Vector(size_t requestSize, size_t entrySize) : buffer(requestSize) {
    for (size_t at = 0; at < requestSize; at += entrySize) {
      entries.push_back({buffer.data() + at, entrySize});
    }
  }
  std::vector<uint8_t> buffer;
  std::vector<struct iovec> entries;
};

void Done(void *data, uint32_t, uint64_t bytes, ObjLibError error) {
  *static_cast<uint64_t *>(data) += error == 0 ? bytes : 0;
}

enum class Path { kRaw, kObjLib, kObjLibCompletion };

void ReadVectors(benchmark::State &state, Path path) {
  const size_t requestSize = static_cast<size_t>(state.range(0));
  const size_t entrySize = static_cast<size_t>(state.range(1));
  TestFile &file = File();
  Vector vector(requestSize, entrySize);
  uint64_t offset = 0;
  uint64_t completed = 0;
  for (auto _ : state) {
    switch (path) {
      case Path::kRaw: {
        ssize_t got = preadv(file.rawFd(), vector.entries.data(),
                             static_cast<int>(vector.entries.size()), static_cast<off_t>(offset));
        if (got != static_cast<ssize_t>(requestSize)) {
          state.SkipWithError("short raw read");
        }
        break;
      }
      case Path::kObjLib: {
        ObjLibIORequest request = {vector.entries.data(),
                                   static_cast<uint32_t>(vector.entries.size()),
                                   0,
                                   offset,
                                   requestSize,
                                   0,
                                   nullptr,
                                   nullptr};
        if (ObjLib_Queue(file.handleId(), &request) != 0) {
          state.SkipWithError("ObjLib read failed");
        }
        break;
      }
      case Path::kObjLibCompletion: {
        ObjLibIORequest request = {vector.entries.data(),
                                   static_cast<uint32_t>(vector.entries.size()),
                                   0,
                                   offset,
                                   requestSize,
                                   0,
                                   Done,
                                   &completed};
        if (ObjLib_Queue(file.handleId(), &request) != OBJLIB_ASYNC) {
          state.SkipWithError("ObjLib read failed");
        }
        break;
      }
    }
    benchmark::DoNotOptimize(vector.buffer.data());
    benchmark::ClobberMemory();
    offset = (offset + requestSize) % kFileSize;
  }
  if (path == Path::kObjLibCompletion && completed != state.iterations() * requestSize) {
    state.SkipWithError("completions missing");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * requestSize));
}

void BM_RawPreadv(benchmark::State &state) {
  ReadVectors(state, Path::kRaw);
}
void BM_ObjLibQueue(benchmark::State &state) {
  ReadVectors(state, Path::kObjLib);
}
void BM_ObjLibQueueCompletion(benchmark::State &state) {
  ReadVectors(state, Path::kObjLibCompletion);
}

void Shapes(benchmark::internal::Benchmark *benchmark) {
  benchmark->Args({1 << 20, 64 << 10});
  benchmark->Args({64 << 10, 16 << 10});
}

BENCHMARK(BM_RawPreadv)->Apply(Shapes);
BENCHMARK(BM_ObjLibQueue)->Apply(Shapes);
BENCHMARK(BM_ObjLibQueueCompletion)->Apply(Shapes);

}  // namespace
