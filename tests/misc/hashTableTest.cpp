/*
 * Tests a chained hash table from a single thread and then from many. Small integers stand in for
 * pointers as keys and values, so tests can follow exactly which value is stored, returned or
 * released, and a counter records the calls to the free function. Expected key orders rest on the
 * hash and on newest-first chains, so a changed hash function fails here. The threaded tests start
 * workers, join them all and only then inspect the final table.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hashTable.h"

namespace {

// The number is the pointer itself and must never be dereferenced. Keys beyond 32 bits stay
// distinct only where pointers have 64 bits.
const void *IntKey(uint64_t n) {
  return reinterpret_cast<const void *>(static_cast<uintptr_t>(n));
}
void *IntValue(uint64_t n) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(n));
}

// Keys come bucket by bucket, newest first within a bucket. Only the array belongs to the caller,
// not the keys it points to; an empty table gives a null array and size 0, which makes an empty
// vector.
std::vector<const void *> Keys(const HashTable *table) {
  const void **keys;
  size_t size;
  HashTable_ToKeyArray(table, &keys, &size);
  std::vector<const void *> result(keys, keys + size);
  free(keys);
  return result;
}

/* Counts the values the table hands to its free function. */
std::atomic<int> freedValues{0};
// Only counts, because the values are plain numbers and not allocated memory.
void CountFreed(void *) {
  freedValues++;
}

class HashTableTest : public ::testing::Test {
 protected:
  // The counter is shared by the whole file, so each test starts it again from zero.
  void SetUp() override { freedValues = 0; }
};

TEST_F(HashTableTest, BucketCountMustBeAPowerOfTwo) {
  EXPECT_EXIT(HashTable_Alloc(100, HASH_INT_KEY, nullptr), ::testing::ExitedWithCode(255),
              "HashTable_Alloc only takes powers of 2 \n");
  HashTable *table = HashTable_Alloc(128, HASH_INT_KEY, nullptr);
  ASSERT_NE(table, nullptr);
  HashTable_Free(table);
  // A single bucket holds every key.
  table = HashTable_Alloc(1, HASH_STRING_KEY, nullptr);
  // Both keys share the only chain, so a lookup has to compare the strings themselves and not just
  // the bucket.
  EXPECT_TRUE(HashTable_Insert(table, "one", IntValue(1)));
  EXPECT_TRUE(HashTable_Insert(table, "two", IntValue(2)));
  EXPECT_TRUE(HashTable_Lookup(table, "one", nullptr));
  EXPECT_EQ(HashTable_GetNumElements(table), 2u);
  HashTable_Free(table);
}

TEST_F(HashTableTest, IntegerKeysFollowTheMultiplicativeHash) {
  // Key 1 hashes to 48271, which folds into bucket 116 of 128; key 0 lives in bucket 0.
  HashTable *table = HashTable_Alloc(128, HASH_INT_KEY, nullptr);
  // The fold takes 48271 in groups of 7 bits: 15 ^ 121 ^ 2 = 116.
  ASSERT_TRUE(HashTable_Insert(table, IntKey(1), IntValue(10)));
  ASSERT_TRUE(HashTable_Insert(table, IntKey(0), IntValue(20)));
  // Only the low 32 bits are hashed: 2^32 + 1 shares key 1's bucket, yet is its own key, and
  // the newer entry heads the chain.
  ASSERT_TRUE(HashTable_Insert(table, IntKey((uint64_t{1} << 32) + 1), IntValue(30)));
  EXPECT_EQ(Keys(table),
            (std::vector<const void *>{IntKey(0), IntKey((uint64_t{1} << 32) + 1), IntKey(1)}));
  void *value = nullptr;
  ASSERT_TRUE(HashTable_Lookup(table, IntKey(1), &value));
  EXPECT_EQ(value, IntValue(10));
  ASSERT_TRUE(HashTable_Lookup(table, IntKey((uint64_t{1} << 32) + 1), &value));
  EXPECT_EQ(value, IntValue(30));
  EXPECT_FALSE(HashTable_Lookup(table, IntKey(2), nullptr));
  EXPECT_EQ(HashTable_GetNumElements(table), 3u);
  HashTable_Free(table);
}

TEST_F(HashTableTest, StringKeysFollowTheRotatingHash) {
  // "a": rotl5(0x61) = 3104, folded: (3104 >> 7) ^ (3104 & 127) = 24 ^ 32 = 56. "" is bucket 0.
  HashTable *table = HashTable_Alloc(128, HASH_STRING_KEY, nullptr);
  // Inserted first but listed second: bucket order decides, not insertion order. The table does
  // not copy keys here, which works because string literals outlive it.
  ASSERT_TRUE(HashTable_Insert(table, "a", IntValue(1)));
  ASSERT_TRUE(HashTable_Insert(table, "", IntValue(2)));
  std::vector<const void *> keys = Keys(table);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_STREQ(static_cast<const char *>(keys[0]), "");
  EXPECT_STREQ(static_cast<const char *>(keys[1]), "a");
  HashTable_Free(table);
}

TEST_F(HashTableTest, CaseInsensitiveKeysKeepTheFirstSpelling) {
  HashTable *table = HashTable_Alloc(16, HASH_ISTRING_KEY | HASH_FLAG_COPYKEY, nullptr);
  char first[] = "Path";
  ASSERT_TRUE(HashTable_Insert(table, first, IntValue(1)));
  strcpy(first, "XXXX");  // the table holds its own copy
  // A refused insert changes neither the stored value nor the spelling of the key.
  EXPECT_FALSE(HashTable_Insert(table, "PATH", IntValue(2)));
  void *value = nullptr;
  ASSERT_TRUE(HashTable_Lookup(table, "pAtH", &value));
  EXPECT_EQ(value, IntValue(1));
  std::vector<const void *> keys = Keys(table);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_STREQ(static_cast<const char *>(keys[0]), "Path");
  HashTable_Free(table);
}

TEST_F(HashTableTest, FreeFunctionSeesOnlyDroppedValues) {
  HashTable *table = HashTable_Alloc(8, HASH_INT_KEY, CountFreed);
  EXPECT_TRUE(HashTable_Insert(table, IntKey(1), IntValue(1)));
  EXPECT_FALSE(HashTable_Insert(table, IntKey(1), IntValue(2)));  // refused: nothing freed
  EXPECT_EQ(freedValues, 0);
  // The key exists, so its value 1 comes back and the offered 3 is neither stored nor freed. For
  // the new key 2 below, the offered value itself comes back.
  EXPECT_EQ(HashTable_LookupOrInsert(table, IntKey(1), IntValue(3)), IntValue(1));
  EXPECT_EQ(HashTable_LookupOrInsert(table, IntKey(2), IntValue(4)), IntValue(4));
  EXPECT_FALSE(HashTable_ReplaceOrInsert(table, IntKey(3), IntValue(5)));  // new key
  EXPECT_TRUE(HashTable_ReplaceOrInsert(table, IntKey(3), IntValue(6)));   // old value freed
  EXPECT_EQ(freedValues, 1);
  // Key 3 holds 6, not 5, so nothing is replaced or freed; the next call names the right value and
  // releases the 6.
  EXPECT_FALSE(HashTable_ReplaceIfEqual(table, IntKey(3), IntValue(5), IntValue(7)));
  EXPECT_TRUE(HashTable_ReplaceIfEqual(table, IntKey(3), IntValue(6), IntValue(7)));
  EXPECT_EQ(freedValues, 2);
  // A missing key does not count as one holding null, so expecting null does not insert it.
  EXPECT_FALSE(HashTable_ReplaceIfEqual(table, IntKey(9), nullptr, IntValue(7)));

  void *removed = nullptr;
  EXPECT_TRUE(HashTable_LookupAndRemove(table, IntKey(3), &removed));  // handed back, not freed
  EXPECT_EQ(removed, IntValue(7));
  EXPECT_EQ(freedValues, 2);
  EXPECT_TRUE(HashTable_Remove(table, IntKey(2)));
  EXPECT_EQ(freedValues, 3);
  EXPECT_FALSE(HashTable_Remove(table, IntKey(2)));
  // Key 3 was handed back and key 2 removed, which leaves key 1 for the clear to release.
  EXPECT_EQ(HashTable_GetNumElements(table), 1u);
  HashTable_Clear(table);
  EXPECT_EQ(freedValues, 4);
  EXPECT_EQ(HashTable_GetNumElements(table), 0u);
  EXPECT_TRUE(HashTable_Insert(table, IntKey(1), IntValue(1)));  // still usable
  // Freeing the table releases the values still in it, here the one just inserted.
  HashTable_Free(table);
  EXPECT_EQ(freedValues, 5);
}

TEST_F(HashTableTest, ForEachStopsAtTheFirstNonZeroResult) {
  HashTable *table = HashTable_Alloc(4, HASH_INT_KEY, nullptr);
  const void **keys;
  // Starts nonzero to show that the call writes the size even for an empty table.
  size_t size = 99;
  HashTable_ToKeyArray(table, &keys, &size);
  EXPECT_EQ(keys, nullptr);
  EXPECT_EQ(size, 0u);
  for (uint64_t n = 0; n < 10; n++) {
    // Each value is its key plus 100, so the order check below can work out the value from the
    // key.
    HashTable_Insert(table, IntKey(n), IntValue(n + 100));
  }
  int visits = 0;
  // The callback counts its visits through the data pointer and returns 7 on the fourth. That
  // result ends the walk and is passed on, with six of the ten entries unvisited.
  int result = HashTable_ForEach(
      table,
      [](const void *, void *, void *data) { return ++*static_cast<int *>(data) == 4 ? 7 : 0; },
      &visits);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(visits, 4);

  void **values;
  HashTable_ToValueArray(table, &values, &size);
  ASSERT_EQ(size, 10u);
  // The two arrays come from separate calls and match only because the table does not change in
  // between.
  std::vector<const void *> keyOrder = Keys(table);
  for (size_t i = 0; i < size; i++) {  // values come in the keys' order
    EXPECT_EQ(values[i], IntValue(reinterpret_cast<uintptr_t>(keyOrder[i]) + 100));
  }
  free(values);
  HashTable_Free(table);
}

TEST_F(HashTableTest, AtomicTableFilledAndReadFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 4000;
  // 4000 keys in 256 buckets make chains of about 16 entries, so threads often work on the same
  // chain.
  HashTable *table =
      HashTable_Alloc(256, HASH_STRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < kKeys; i++) {
    names.push_back("key-" + std::to_string(i));
  }
  // Every thread offers every key with its own value: each key must end up stored once, and
  // every thread must see the one value that won for it.
  std::vector<std::vector<void *>> seen(kThreads, std::vector<void *>(kKeys));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; i++) {
        // 7 and 4000 share no factor, so each thread reaches every key exactly once. Thread 0
        // starts at key 0 and thread 1 at 613, then 620, so they race on different keys at
        // different times.
        int k = (i * 7 + t * 613) % kKeys;  // different orders per thread
        // Each thread writes only its own row, so the results need no lock. Values start at 1, so
        // a null left in a row can't match a stored value.
        seen[t][k] = HashTable_LookupOrInsert(table, names[k].c_str(), IntValue(t + 1));
        void *value = nullptr;
        // The neighbouring key may not have been inserted yet, so a miss is allowed, but it must
        // leave the output untouched.
        EXPECT_TRUE(HashTable_Lookup(table, names[(k + 1) % kKeys].c_str(), &value) ||
                    value == nullptr);
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  // The counter and the enumeration are checked separately: a key stored twice in a race, or a
  // lost count, would show in one of them.
  EXPECT_EQ(HashTable_GetNumElements(table), static_cast<size_t>(kKeys));
  EXPECT_EQ(Keys(table).size(), static_cast<size_t>(kKeys));
  for (int k = 0; k < kKeys; k++) {
    void *stored = nullptr;
    ASSERT_TRUE(HashTable_Lookup(table, names[k].c_str(), &stored));
    for (int t = 0; t < kThreads; t++) {
      ASSERT_EQ(seen[t][k], stored) << names[k];
    }
  }
  HashTable_Free(table);
}

TEST_F(HashTableTest, ReplaceIfEqualLetsExactlyOneThreadClaimAValue) {
  HashTable *table = HashTable_Alloc(16, HASH_INT_KEY | HASH_FLAG_ATOMIC, nullptr);
  constexpr int kSlots = 64;
  for (uint64_t n = 0; n < kSlots; n++) {
    // Null marks a slot as unclaimed, and the key must already exist for the replacement to match
    // it.
    HashTable_Insert(table, IntKey(n), nullptr);
  }
  std::atomic<int> claims{0};
  std::vector<std::thread> threads;
  // Numbering starts at 1 because claiming with 0 would store null again and let another thread
  // claim the same slot.
  for (int t = 1; t <= 6; t++) {
    threads.emplace_back([&, t] {
      for (uint64_t n = 0; n < kSlots; n++) {
        // Comparing and replacing must be one atomic step. Six threads make 384 attempts on 64
        // slots, and just 64 may succeed.
        if (HashTable_ReplaceIfEqual(table, IntKey(n), nullptr, IntValue(t))) {
          claims++;
        }
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(claims, kSlots);
  HashTable_Free(table);
}

TEST_F(HashTableTest, AllocOnceGivesEveryRacerTheSameTable) {
  std::atomic<HashTable *> slot{nullptr};
  // Sized in advance, so each thread writes its own element and the vector never reallocates under
  // them.
  std::vector<HashTable *> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      // Whichever thread fills the slot first decides the table, and later callers must receive
      // that one.
      results[t] = HashTable_AllocOnce(&slot, 32, HASH_INT_KEY | HASH_FLAG_ATOMIC, nullptr);
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (HashTable *result : results) {
    EXPECT_EQ(result, slot.load());
  }
  // All eight results are the same table, so it is freed once, through the slot.
  HashTable_Free(slot.load());
}

}  // namespace
