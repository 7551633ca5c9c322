/*
 * I/O vectors and trees on the request path: splitting and copying a 1 MiB vector, looking up
 * storage objects among 100,000 tree nodes.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "iovector.h"
#include "rbtInt32.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kVectorBytes = 1 << 20;

// A 1 MiB vector over entryCount equal buffers.
struct MiBVector {
  // entryCount must be non-zero and divide 1 MiB exactly, since the entries together have to cover
  // the numBytes set here: 256 entries give 4096 bytes each, 2048 give 512. The buffer starts
  // zero-filled, which BM_IOVIsZero relies on.
  explicit MiBVector(uint32_t entryCount) : data(kVectorBytes) {
    iov = IOV_Allocate(entryCount);
    iov->startSector = 0;
    iov->numBytes = kVectorBytes;
    iov->numSectors = kVectorBytes / kSector;
    iov->read = true;
    uint32_t each = kVectorBytes / entryCount;
    for (uint32_t i = 0; i < entryCount; i++) {
      iov->entries[i].iov_base = data.data() + i * each;
      iov->entries[i].iov_len = each;
    }
  }
  ~MiBVector() { IOV_Free(iov); }
  // The entries of iov point into this buffer, so it must not be resized while the vector is in
  // use.
  std::vector<uint8_t> data;
  IOV *iov;
};

// Cuts the vector into pieces of range(1) sectors until it is empty, as a link does at grain
// boundaries.
void BM_IOVSplit(benchmark::State &state) {
  uint32_t entryCount = static_cast<uint32_t>(state.range(0));
  uint64_t pieceSectors = static_cast<uint64_t>(state.range(1));
  MiBVector vector(entryCount);
  for (auto _ : state) {
    // Splitting uses up the vector it works on, so each iteration cuts a duplicate and the
    // original stays whole for the next.
    IOV *work = IOV_Duplicate(vector.iov);
    while (work->numSectors > 0) {
      // The minimum keeps the last request within what is left: 2048 sectors in pieces of 7 give
      // 292 full pieces and one of 4. The loop ends because each split lowers work->numSectors.
      IOV *piece = IOV_Split(work, std::min(pieceSectors, work->numSectors), kSector);
      benchmark::DoNotOptimize(piece->numBytes);
      IOV_Free(piece);
    }
    IOV_Free(work);
  }
  state.SetItemsProcessed(state.iterations() * (kVectorBytes / kSector / pieceSectors));
}
// The pairs are entries and sectors per piece. With 256 entries of 8 sectors, a piece of 128 spans
// 16 whole entries, while a piece of 7 makes most cuts fall inside an entry.
BENCHMARK(BM_IOVSplit)->Args({1, 128})->Args({256, 128})->Args({256, 7})->Args({2048, 8});

void BM_IOVGather(benchmark::State &state) {
  MiBVector vector(static_cast<uint32_t>(state.range(0)));
  std::vector<uint8_t> flat(kVectorBytes);
  for (auto _ : state) {
    IOV_WriteIovToBuf(vector.iov->entries, vector.iov->numEntries, flat.data(), flat.size());
    // Makes the compiler assume the copied bytes are read, so the copy can't be dropped as unused.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kVectorBytes);
}
BENCHMARK(BM_IOVGather)->Arg(1)->Arg(256);

void BM_IOVScatter(benchmark::State &state) {
  MiBVector vector(static_cast<uint32_t>(state.range(0)));
  std::vector<uint8_t> flat(kVectorBytes, 1);
  for (auto _ : state) {
    IOV_WriteBufToIov(flat.data(), flat.size(), vector.iov->entries, vector.iov->numEntries);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kVectorBytes);
}
BENCHMARK(BM_IOVScatter)->Arg(1)->Arg(256);

// 4 KiB pieces scattered at offsets across the vector, as a cache fills a request.
void BM_IOVScatterAt(benchmark::State &state) {
  MiBVector vector(static_cast<uint32_t>(state.range(0)));
  std::vector<uint8_t> piece(4096, 2);
  for (auto _ : state) {
    // One iteration makes 256 calls. With 256 entries each piece fills exactly one entry; with a
    // single entry only the offset inside it changes.
    for (uint32_t offset = 0; offset < kVectorBytes; offset += 4096) {
      benchmark::DoNotOptimize(IOV_WriteBufToIovAt(piece.data(), 4096, vector.iov->entries,
                                                   vector.iov->numEntries, offset));
    }
  }
  state.SetBytesProcessed(state.iterations() * kVectorBytes);
}
BENCHMARK(BM_IOVScatterAt)->Arg(1)->Arg(256);

void BM_IOVIsZero(benchmark::State &state) {
  MiBVector vector(256);
  for (auto _ : state) {
    // All bytes are zero, so no non-zero byte can end the check early.
    benchmark::DoNotOptimize(IOV_IsZero(vector.iov));
  }
  state.SetBytesProcessed(state.iterations() * kVectorBytes);
}
BENCHMARK(BM_IOVIsZero);

void BM_RbtInt32Find(benchmark::State &state) {
  const int32_t nodeCount = static_cast<int32_t>(state.range(0));
  RbtInt32 *tree = RbtInt32_Create();
  std::vector<int32_t> keys(static_cast<size_t>(nodeCount));
  std::mt19937 random(100000);
  for (int32_t i = 0; i < nodeCount; i++) {
    // The remainder keeps keys between 0 and 2^30 - 1, so the cast never yields a negative key.
    // The fixed seed repeats the same keys in every run.
    keys[static_cast<size_t>(i)] = static_cast<int32_t>(random() % 0x40000000);
    RbtInt32_Insert(tree, keys[static_cast<size_t>(i)], nullptr);
  }
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RbtInt32_Find(tree, keys[next]));
    // Wraps to the first key without a division in the timed loop. Lookups follow insertion order,
    // which is random in key order, and every key looked up was inserted.
    next = next + 1 == keys.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
  RbtInt32_Destroy(tree);
}
BENCHMARK(BM_RbtInt32Find)->Arg(100000);

void BM_RbtInt32InsertDelete(benchmark::State &state) {
  RbtInt32 *tree = RbtInt32_Create();
  std::mt19937 random(7);
  for (int32_t i = 0; i < 100000; i++) {
    RbtInt32_Insert(tree, static_cast<int32_t>(random() % 0x40000000), nullptr);
  }
  for (auto _ : state) {
    RbtInt32Node *node =
        RbtInt32_Insert(tree, static_cast<int32_t>(random() % 0x40000000), nullptr);
    // Removing the node just inserted keeps the tree from growing, so later iterations work on a
    // tree of about the same size.
    RbtInt32_DeleteNode(tree, node);
  }
  state.SetItemsProcessed(state.iterations());
  RbtInt32_Destroy(tree);
}
BENCHMARK(BM_RbtInt32InsertDelete);

}  // namespace
