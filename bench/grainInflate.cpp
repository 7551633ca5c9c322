// Inflating compressed 64 KiB grains: the record check and inflate of the grain-compression
// module against a bare zlib inflate of the same streams into the same buffer. Both sides run
// one zlib stream per grain over the same set of records, in the same order. Two sets: grains of
// a disk's typical mix (argument 0), and grains of random bytes (argument 1), which deflate
// keeps in stored blocks, so that the inflate is a copy and the checksum.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "grainCompress.h"
#include "sparse.h"

namespace {

constexpr uint64_t kGrainSectors = 128;
constexpr size_t kGrainBytes = kGrainSectors * 512;
constexpr int kRecords = 64;

struct Record {
  std::vector<uint8_t> bytes;
  uint64_t lba;
};

/* Grains of a disk's typical mix: text-like runs, some zero stretches, some noise; or of noise
 * alone. */
std::vector<Record> MakeRecords(bool noise) {
  std::vector<Record> made;
  std::mt19937 random(42);
  const CompressionOps *ops = Compression_GetOps(SPARSE_COMPRESSION_DEFLATE);
  std::vector<uint8_t> grain(kGrainBytes);
  for (int r = 0; r < kRecords; r++) {
    for (size_t i = 0; i < kGrainBytes; i++) {
      size_t block = i / 4096;
      grain[i] = noise            ? static_cast<uint8_t>(random())
                 : block % 5 == 0 ? 0
                 : block % 7 == 0 ? static_cast<uint8_t>(random())
                                  : static_cast<uint8_t>('a' + random() % 20);
    }
    struct iovec entry = {grain.data(), grain.size()};
    uint64_t sectors = 0;
    CompressionRecord *record = nullptr;
    uint64_t lba = static_cast<uint64_t>(r) * kGrainSectors;
    Compression_CompressGrain(ops, nullptr, lba, &entry, 1, kGrainSectors, true, &sectors, &record);
    made.push_back(
        {std::vector<uint8_t>(record->buffer, record->buffer + record->recordBytes), lba});
    Compression_FreeRecord(record);
  }
  return made;
}

const std::vector<Record> &Records(const benchmark::State &state) {
  static const std::vector<Record> mixed = MakeRecords(false);
  static const std::vector<Record> noise = MakeRecords(true);
  return state.range(0) != 0 ? noise : mixed;
}

void ModuleInflate(benchmark::State &state) {
  const CompressionOps *ops = Compression_GetOps(SPARSE_COMPRESSION_DEFLATE);
  std::vector<Record> records = Records(state);
  std::vector<uint8_t> grain(kGrainBytes);
  struct iovec entry = {grain.data(), grain.size()};
  size_t next = 0;
  for (auto _ : state) {
    Record &record = records[next];
    ObjLibError error =
        Compression_InflateRecord(ops, nullptr, record.lba, true, record.bytes.data(),
                                  record.bytes.size(), kGrainBytes, 0, &entry, 1);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(grain.data());
    benchmark::ClobberMemory();
    if (!ObjLib_IsSuccess(error)) {
      state.SkipWithError("inflate failed");
      break;
    }
    next = (next + 1) % records.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGrainBytes);
}

void BareInflate(benchmark::State &state) {
  std::vector<Record> records = Records(state);
  std::vector<uint8_t> grain(kGrainBytes);
  size_t next = 0;
  for (auto _ : state) {
    Record &record = records[next];
    uint32_t size = 0;
    memcpy(&size, record.bytes.data() + 8, sizeof size);
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    inflateInit(&stream);
    stream.next_in = record.bytes.data() + SPARSE_GRAIN_RECORD_HEADER_MARKERS;
    stream.avail_in = size;
    stream.next_out = grain.data();
    stream.avail_out = static_cast<uInt>(grain.size());
    int result = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(grain.data());
    benchmark::ClobberMemory();
    if (result != Z_STREAM_END) {
      state.SkipWithError("inflate failed");
      break;
    }
    next = (next + 1) % records.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGrainBytes);
}

BENCHMARK(ModuleInflate)->Arg(0)->Arg(1);
BENCHMARK(BareInflate)->Arg(0)->Arg(1);

}  // namespace
