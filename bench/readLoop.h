/*
 * What the read benchmarks share: the offsets every side walks alike, and the loop that reads one
 * request per iteration into the same buffer.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

/* Sequential requests follow each other and wrap at the disk's end; random ones are 4 KiB-aligned
 * offsets drawn once from a fixed seed, so every side of a comparison reads the same places. */
class ReadOffsets {
 public:
  explicit ReadOffsets(uint64_t diskBytes) : diskBytes_(diskBytes), random_(1 << 16) {
    std::mt19937_64 draw(7);
    for (uint64_t &offset : random_) {
      offset = (draw() % (diskBytes / 4096)) * 4096;
    }
  }
  uint64_t At(bool random, size_t i, size_t requestSize) const {
    return random ? random_[i % random_.size()] : (i * requestSize) % diskBytes_;
  }

 private:
  uint64_t diskBytes_;
  std::vector<uint64_t> random_;
};

/* One read(offset, buffer) of requestSize bytes per iteration; a read that answers false stops
 * the benchmark with the text failure. */
template <typename Read>
void ReadLoop(benchmark::State &state, const ReadOffsets &offsets, bool random, size_t requestSize,
              const char *failure, Read read) {
  std::vector<uint8_t> buffer(requestSize);
  size_t i = 0;
  for (auto _ : state) {
    if (!read(offsets.At(random, i++, requestSize), buffer.data())) {
      state.SkipWithError(failure);
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * requestSize));
}
