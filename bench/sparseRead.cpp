/*
 * Reads of sparse disks through DivuVov_Read (request pool, chain, link, sparse extent with its
 * grain tables, storage object) against the same work done bare:
 *  - a fully allocated 1 GiB monolithic sparse disk (64 KiB grains written in disk order):
 *    1 MiB sequential reads and 4 KiB reads at random 4 KiB-aligned offsets, against raw
 *    pread(2) of the same bytes of the same file (both sides walk the same offsets);
 *  - a 64 MiB stream-optimized disk: 1 MiB sequential reads against a bare zlib inflate of the
 *    same grains' records, held in memory;
 *  - a 2 TiB monolithic sparse disk opened in a fresh process that reads its first and last MiB:
 *    the peak resident set of that process (counter PeakRssMiB).
 * The files stay in the page cache, so the numbers show what the library costs on top of the
 * system call or the inflate.
 *
 * Run with bench/compare PROGRAM DivuVovRead Bare.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "divuVov.h"
#include "readLoop.h"
#include "sparse.h"

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kGrainSectors = 128;
constexpr uint64_t kGrainBytes = kGrainSectors * kSector;
constexpr uint64_t kDiskBytes = 1ull << 30;
constexpr uint64_t kStreamBytes = 64ull << 20;
/* 2 TiB less one MiB: a sparse disk holds fewer than 2^32 sectors, and the check of a writable
 * open refuses a larger capacity. */
constexpr uint64_t kLargeDiskSectors = (1ull << 32) - 2048;
constexpr uint64_t kMiB = 1 << 20;

std::string Descriptor(const char *createType, uint64_t sectors, const std::string &file) {
  return "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
         "parentCID=ffffffff\ncreateType=\"" +
         std::string(createType) + "\"\n\n# Extent description\nRW " + std::to_string(sectors) +
         " SPARSE \"" + file + "\"\n\n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
}

/* A monolithic sparse file with its descriptor embedded. */
void CreateSparse(const std::string &path, uint64_t sectors, bool stream) {
  SparseExtentCreateParams params = {};
  params.fileName = path.c_str();
  params.capacity = sectors;
  params.grainSize = kGrainSectors;
  params.descriptorSectors = 20;
  params.headerMode = SPARSE_HEADER_MODE_SPARSE;
  params.streamOptimized = stream;
  params.compressAlgorithm = stream ? SPARSE_COMPRESSION_DEFLATE : SPARSE_COMPRESSION_NONE;
  if (DivuVov_IsFailure(SparseExtentCreate(&params))) {
    abort();
  }
  std::string text = Descriptor(stream ? "streamOptimized" : "monolithicSparse", sectors,
                                path.substr(path.rfind('/') + 1));
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(kSector);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

/* Grains of a disk's typical mix: text-like runs, some zero stretches, some noise. */
void FillMixed(std::vector<uint8_t> *buffer, std::mt19937 *random) {
  for (size_t i = 0; i < buffer->size(); i++) {
    size_t block = i / 4096;
    (*buffer)[i] = block % 5 == 0   ? 0
                   : block % 7 == 0 ? static_cast<uint8_t>((*random)())
                                    : static_cast<uint8_t>('a' + (*random)() % 20);
  }
}

void WriteAll(DiskHandle *handle, uint64_t bytes, bool mixed) {
  std::vector<uint8_t> chunk(kMiB);
  std::mt19937 random(1);
  for (uint64_t done = 0; done < bytes; done += chunk.size()) {
    if (mixed) {
      FillMixed(&chunk, &random);
    } else {
      uint64_t state = random();
      for (size_t at = 0; at < chunk.size(); at += 8) {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t word = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9ull;
        word = (word ^ (word >> 27)) * 0x94D049BB133111EBull;
        word ^= word >> 31;
        memcpy(&chunk[at], &word, 8);
      }
    }
    if (DivuVov_IsFailure(DivuVov_Write(handle, done / kSector, chunk.size() / kSector,
                                        chunk.data(), nullptr, nullptr))) {
      abort();
    }
  }
}

struct StreamRecord {
  std::vector<uint8_t> compressed; /* the deflate stream of one grain */
};

class Disks {
 public:
  Disks() {
    char directory[] = "/tmp/ostrel-bench-sparse-XXXXXX";
    if (mkdtemp(directory) == nullptr || !DivuVov_Init()) {
      abort();
    }
    /* The data cache stays off, as the mount application has it. */
    divuVovMiscOptions.dataCacheSectorsLow = 0;
    divuVovMiscOptions.dataCacheSectorsHigh = 0;
    divuVovMiscOptions.dataCacheReadAheadSectors = 0;
    directory_ = directory;

    std::string sparse = directory_ + "/sparse.plax";
    CreateSparse(sparse, kDiskBytes / kSector, false);
    DiskHandle *handle = nullptr;
    if (DivuVov_IsFailure(DivuVov_Open(sparse.c_str(), 0, nullptr, &handle))) {
      abort();
    }
    WriteAll(handle, kDiskBytes, false);
    DivuVov_Close(handle);
    /* Grains were appended in disk order: the data is one run from the overhead on. */
    std::ifstream in(sparse, std::ios::binary);
    uint8_t header[kSector];
    in.read(reinterpret_cast<char *>(header), kSector);
    SparseExtentHeader decoded;
    SparseHeader_Decode(header, &decoded);
    dataOffset_ = decoded.overHead * kSector;
    rawFd_ = open(sparse.c_str(), O_RDONLY | O_CLOEXEC);
    if (rawFd_ < 0 ||
        DivuVov_IsFailure(DivuVov_Open(sparse.c_str(), OPEN_RDONLY, nullptr, &sparseHandle_))) {
      abort();
    }

    std::string stream = directory_ + "/stream.plax";
    CreateSparse(stream, kStreamBytes / kSector, true);
    if (DivuVov_IsFailure(DivuVov_Open(stream.c_str(), 0, nullptr, &handle))) {
      abort();
    }
    WriteAll(handle, kStreamBytes, true);
    DivuVov_Close(handle);
    LoadRecords(stream);
    if (DivuVov_IsFailure(DivuVov_Open(stream.c_str(), OPEN_RDONLY, nullptr, &streamHandle_))) {
      abort();
    }
    /* Never closed: the names go now, the open descriptors keep the data. */
    unlink(sparse.c_str());
    unlink(stream.c_str());
    rmdir(directory_.c_str());
  }

  /* The records of the stream-optimized file in grain order, found through its tables. */
  void LoadRecords(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint8_t *file = reinterpret_cast<const uint8_t *>(bytes.data());
    SparseExtentHeader header;
    SparseHeader_Decode(file, &header);
    uint64_t grains = header.capacity / header.grainSize;
    for (uint64_t grain = 0; grain < grains; grain++) {
      uint64_t table = grain / header.numGTEsPerGT;
      uint32_t tableSector = Sparse_GetEntry(file + header.gdOffset * kSector, table);
      uint32_t recordSector =
          Sparse_GetEntry(file + tableSector * kSector, grain % header.numGTEsPerGT);
      SparseGrainRecordHeader record;
      SparseGrainRecord_DecodeHeader(file + recordSector * kSector, true, &record);
      const uint8_t *stream = file + recordSector * kSector + SPARSE_GRAIN_RECORD_HEADER_MARKERS;
      records_.push_back({std::vector<uint8_t>(stream, stream + record.size)});
    }
  }

  std::string directory_;
  int rawFd_ = -1;
  uint64_t dataOffset_ = 0;
  DiskHandle *sparseHandle_ = nullptr;
  DiskHandle *streamHandle_ = nullptr;
  std::vector<StreamRecord> records_;
  ReadOffsets offsets_{kDiskBytes};
  ReadOffsets streamOffsets_{kStreamBytes};
};

Disks &TheDisks() {
  static Disks *disks = new Disks;
  return *disks;
}

template <bool kRandom>
void RawPread(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Disks &disks = TheDisks();
  ReadLoop(state, disks.offsets_, kRandom, size, "short raw read",
           [&](uint64_t offset, uint8_t *buffer) {
             return pread(disks.rawFd_, buffer, size,
                          static_cast<off_t>(disks.dataOffset_ + offset)) ==
                    static_cast<ssize_t>(size);
           });
}

bool ReadDisk(DiskHandle *handle, uint64_t offset, size_t size, uint8_t *buffer) {
  return !DivuVov_IsFailure(
      DivuVov_Read(handle, offset / kSector, size / kSector, buffer, nullptr, nullptr));
}

template <bool kRandom>
void SparseRead(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Disks &disks = TheDisks();
  ReadLoop(state, disks.offsets_, kRandom, size, "disk read failed",
           [&](uint64_t offset, uint8_t *buffer) {
             return ReadDisk(disks.sparseHandle_, offset, size, buffer);
           });
}

void StreamRead(benchmark::State &state) {
  Disks &disks = TheDisks();
  ReadLoop(state, disks.streamOffsets_, false, kMiB, "disk read failed",
           [&](uint64_t offset, uint8_t *buffer) {
             return ReadDisk(disks.streamHandle_, offset, kMiB, buffer);
           });
}

/* The same megabytes: one zlib stream per grain into the same buffer. */
void BareInflate(benchmark::State &state) {
  Disks &disks = TheDisks();
  std::vector<uint8_t> buffer(kMiB);
  const uint64_t grainsPerRead = kMiB / kGrainBytes;
  size_t i = 0;
  for (auto _ : state) {
    uint64_t first = (i++ * grainsPerRead) % disks.records_.size();
    for (uint64_t g = 0; g < grainsPerRead; g++) {
      StreamRecord &record = disks.records_[first + g];
      z_stream stream;
      memset(&stream, 0, sizeof stream);
      inflateInit(&stream);
      stream.next_in = record.compressed.data();
      stream.avail_in = static_cast<uInt>(record.compressed.size());
      stream.next_out = buffer.data() + g * kGrainBytes;
      stream.avail_out = static_cast<uInt>(kGrainBytes);
      int result = inflate(&stream, Z_FINISH);
      inflateEnd(&stream);
      if (result != Z_STREAM_END) {
        state.SkipWithError("inflate failed");
        break;
      }
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

uint64_t StatusKiB(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t length = strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) {
      return std::strtoull(line.c_str() + length, nullptr, 10);
    }
  }
  return 0;
}

/* Run as a fresh program (see kLargeDiskVariable): opens the 2 TiB disk, reads its first and
 * last MiB and prints its peak resident set in KiB (0 on failure). */
constexpr const char *kLargeDiskVariable = "OSTREL_BENCH_LARGE_DISK";

[[noreturn]] void LargeDiskChild(const char *path) {
  uint64_t peak = 0;
  DiskHandle *handle = nullptr;
  std::vector<uint8_t> buffer(kMiB);
  if (DivuVov_Init() && DivuVov_IsSuccess(DivuVov_Open(path, OPEN_RDONLY, nullptr, &handle)) &&
      DivuVov_IsSuccess(DivuVov_Read(handle, 0, kMiB / kSector, buffer.data(), nullptr, nullptr)) &&
      DivuVov_IsSuccess(DivuVov_Read(handle, kLargeDiskSectors - kMiB / kSector, kMiB / kSector,
                                     buffer.data(), nullptr, nullptr)) &&
      buffer[0] == 0x5A && buffer[kMiB - 1] == 0x5A) {
    peak = StatusKiB("VmHWM:");
  }
  printf("%llu\n", static_cast<unsigned long long>(peak));
  fflush(stdout);
  _exit(0);
}

/* Before main: the benchmark program started as the large-disk child does only that. */
[[maybe_unused]] const bool largeDiskChild = [] {
  const char *path = getenv(kLargeDiskVariable);
  if (path != nullptr) {
    LargeDiskChild(path);
  }
  return false;
}();

uint64_t LargeDiskPeakKiB(const std::string &path) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    return 0;
  }
  pid_t child = fork();
  if (child == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    setenv(kLargeDiskVariable, path.c_str(), 1);
    execl("/proc/self/exe", "sparseRead-large-disk", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  char text[64] = {};
  ssize_t got = read(pipeFds[0], text, sizeof text - 1);
  close(pipeFds[0]);
  waitpid(child, nullptr, 0);
  return got > 0 ? std::strtoull(text, nullptr, 10) : 0;
}

void LargeDiskPeakRss(benchmark::State &state) {
  char directory[] = "/tmp/ostrel-bench-large-XXXXXX";
  if (mkdtemp(directory) == nullptr || !DivuVov_Init()) {
    state.SkipWithError("no directory");
    return;
  }
  std::string path = std::string(directory) + "/large.plax";
  CreateSparse(path, kLargeDiskSectors, false);
  DiskHandle *handle = nullptr;
  std::vector<uint8_t> data(kMiB, 0x5A);
  /* Its first and last MiB hold data. */
  if (DivuVov_IsFailure(DivuVov_Open(path.c_str(), 0, nullptr, &handle)) ||
      DivuVov_IsFailure(DivuVov_Write(handle, 0, kMiB / kSector, data.data(), nullptr, nullptr)) ||
      DivuVov_IsFailure(DivuVov_Write(handle, kLargeDiskSectors - kMiB / kSector, kMiB / kSector,
                                      data.data(), nullptr, nullptr))) {
    state.SkipWithError("cannot make the 2 TiB disk");
  }
  DivuVov_Close(handle);
  uint64_t peak = 0;
  for (auto _ : state) {
    peak = LargeDiskPeakKiB(path);
    if (peak == 0) {
      state.SkipWithError("the 2 TiB disk could not be read");
      break;
    }
  }
  unlink(path.c_str());
  rmdir(directory);
  state.counters["PeakRssMiB"] = static_cast<double>(peak) / 1024.0;
}

BENCHMARK(RawPread<false>)->Name("Bare/Sequential1MiB")->Arg(1 << 20);
BENCHMARK(SparseRead<false>)->Name("DivuVovRead/Sequential1MiB")->Arg(1 << 20);
BENCHMARK(RawPread<true>)->Name("Bare/Random4KiB")->Arg(4 << 10);
BENCHMARK(SparseRead<true>)->Name("DivuVovRead/Random4KiB")->Arg(4 << 10);
BENCHMARK(BareInflate)->Name("Bare/StreamOptimized1MiB");
BENCHMARK(StreamRead)->Name("DivuVovRead/StreamOptimized1MiB");
BENCHMARK(LargeDiskPeakRss)->Name("LargeDisk/OpenReadFirstAndLastMiB")->Iterations(1);

}  // namespace
