// Uncontended exclusive-lock round trips against std::mutex (target: within 1.5 times its time),
// and string-key lookups in a hash table of 10,000 entries. Both locks are taken and released
// through calls the compiler cannot drop (pthread_mutex_lock and unlock on the std::mutex side).
// bench/compare pairs UserLock/<case> with StdMutex/<case>:
//   bench/compare build/bench/bench/bench_userlock UserLock StdMutex --repetitions 15
#include "userlock.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "hashTable.h"

namespace {

void BM_StdMutexLockUnlock(benchmark::State &state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock)->Name("StdMutex/Uncontended");

void BM_MXUserExclLockAcquireRelease(benchmark::State &state) {
  MXUserExclLock *lock = MXUser_CreateExclLock("benchLock", 0);
  for (auto _ : state) {
    MXUser_AcquireExclLock(lock);
    MXUser_ReleaseExclLock(lock);
  }
  MXUser_DestroyExclLock(lock);
}
BENCHMARK(BM_MXUserExclLockAcquireRelease)->Name("UserLock/Uncontended");

void BM_MXUserRecLockAcquireRelease(benchmark::State &state) {
  MXUserRecLock *lock = MXUser_CreateRecLock("benchRecLock", 0);
  for (auto _ : state) {
    MXUser_AcquireRecLock(lock);
    MXUser_ReleaseRecLock(lock);
  }
  MXUser_DestroyRecLock(lock);
}
BENCHMARK(BM_MXUserRecLockAcquireRelease)->Name("UserLock/RecursiveUncontended");

/* 32-byte keys that differ throughout, as paths and names do. */
std::vector<std::string> MakeKeys(int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; i++) {
    char key[40];
    int length = snprintf(key, sizeof key, "/vm/disks/disk-%08d-s%03d.plx", i * 7919, i % 997);
    keys.emplace_back(key, static_cast<size_t>(length));  // 32 bytes below 12,628 keys
  }
  return keys;
}

void BM_HashTableLookupString32(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<std::string> keys = MakeKeys(count);
  HashTable *table =
      HashTable_Alloc(static_cast<uint32_t>(state.range(1)),
                      HASH_STRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY, nullptr);
  for (const std::string &key : keys) {
    HashTable_Insert(table, key.c_str(), const_cast<char *>(key.c_str()));
  }
  size_t next = 0;
  for (auto _ : state) {
    void *value;
    benchmark::DoNotOptimize(HashTable_Lookup(table, keys[next].c_str(), &value));
    next = next + 1 == keys.size() ? 0 : next + 1;
  }
  HashTable_Free(table);
}
// 10,000 entries in 4,096 buckets (about 2.4 per chain) and in 16,384.
BENCHMARK(BM_HashTableLookupString32)->Args({10000, 4096})->Args({10000, 16384});

}  // namespace
