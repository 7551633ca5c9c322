/*
 * Chained hash table. Atomic tables publish new chain heads and values with compare-and-swap so
 * that process-wide caches can be filled from any thread without a lock; entries of an atomic
 * table are never unlinked while other threads use it, so readers may walk chains freely.
 */
#include "hashTable.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "panic.h"
#include "util.h"
#include "vthreadBase.h"

namespace {

// Maps string, case-insensitive string or integer keys to pointers. A key is hashed to a bucket
// index and that bucket's linked chain is searched; the inserting calls share one routine that
// either finds the entry or links a new one at the head of the chain. The table may own copies of
// its keys, and it owns its values when it has a free function, which runs when a value is
// replaced, removed or cleared. Removal, clearing and freeing relink or delete entries with no
// guard of their own, so callers must keep other threads away meanwhile.
struct HashTableEntry {
  HashTableEntry *next;  // written before the entry is published, then only by removal
  const void *key;
  std::atomic<void *> value;
};

}  // namespace

struct HashTable {
  // A power of two, so that numBuckets - 1 is a mask of numBits one bits. HashTable_Alloc enforces
  // it.
  uint32_t numBuckets;
  int numBits;
  int keyType;
  bool atomic;
  bool copyKey;
  // May be null, in which case values are never freed by the table.
  HashTableFreeEntryFn freeEntryFn;
  std::atomic<HashTableEntry *> *buckets;
  // Updated after the chain has changed, with relaxed ordering, so it is a statistic and not a
  // signal that an entry is visible.
  std::atomic<size_t> numEntries;
};

namespace {

uint32_t HashTableComputeHash(const HashTable *table, const void *key) {
  uint32_t h = 0;
  switch (table->keyType) {
    case HASH_STRING_KEY:
      for (const unsigned char *c = static_cast<const unsigned char *>(key); *c != '\0'; c++) {
        h ^= *c;
        // A rotation by five bits makes the position of a character count: "ab" and "ba" hash
        // differently, though they hold the same bytes.
        h = (h << 5) | (h >> 27);
      }
      break;
    case HASH_ISTRING_KEY:
      for (const unsigned char *c = static_cast<const unsigned char *>(key); *c != '\0'; c++) {
        // Letter case is folded here because strcasecmp treats such keys as equal, and equal keys
        // must reach the same bucket or a lookup would miss them.
        h ^= static_cast<unsigned char>(tolower(*c));
        h = (h << 5) | (h >> 27);
      }
      break;
    case HASH_INT_KEY:
      // The multiplier's arithmetic is modulo 2^32: only the low half of a wide key counts.
      h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)) * 48271u;
      break;
    default:
      Panic("NOT_REACHED %s:%d\n", "lib/misc/hashTable", 146);
  }
  uint32_t mask = table->numBuckets - 1;
  if (mask == 0) {
    return 0;  // one bucket: folding by zero bits would never end
  }
  // Folds the high bits into the low ones until the value is a valid index. With 8 buckets
  // (numBits 3, mask 7) a hash of 100 becomes 12 ^ 4 = 8, which is still too large, and then 1 ^ 0
  // = 1.
  while (h > mask) {
    h = (h >> table->numBits) ^ (h & mask);
  }
  return h;
}

bool HashTableEqualKeys(const HashTable *table, const void *key1, const void *key2) {
  switch (table->keyType) {
    case HASH_STRING_KEY:
      return strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2)) == 0;
    case HASH_ISTRING_KEY:
      return strcasecmp(static_cast<const char *>(key1), static_cast<const char *>(key2)) == 0;
    default:
      // Integer keys are held in the pointer itself, so comparing pointers compares the full
      // width, even though the hash used only the low 32 bits.
      return key1 == key2;
  }
}

HashTableEntry *HashTableFind(const HashTable *table, HashTableEntry *head, const void *key) {
  for (HashTableEntry *entry = head; entry != nullptr; entry = entry->next) {
    if (HashTableEqualKeys(table, entry->key, key)) {
      return entry;
    }
  }
  return nullptr;
}

HashTableEntry *HashTableLookupEntry(const HashTable *table, const void *key) {
  uint32_t index = HashTableComputeHash(table, key);
  // The acquire load pairs with the releasing publication of a chain head in an atomic table, so
  // the key, value and next of a new entry are visible before it is searched.
  return HashTableFind(table, table->buckets[index].load(std::memory_order_acquire), key);
}

// freeValue is false where the value belongs to someone else: a prepared entry that lost its race,
// or a value handed to the caller of a removal. A copied key is released in both cases.
void HashTableFreeEntry(const HashTable *table, HashTableEntry *entry, bool freeValue) {
  if (freeValue && table->freeEntryFn != nullptr) {
    table->freeEntryFn(entry->value.load(std::memory_order_relaxed));
  }
  if (table->copyKey) {
    free(const_cast<void *>(entry->key));
  }
  delete entry;
}

/* Finds key's entry, or links a new one holding value; *inserted tells which. */
HashTableEntry *HashTableLookupOrInsertEntry(HashTable *table, const void *key, void *value,
                                             bool *inserted) {
  uint32_t index = HashTableComputeHash(table, key);
  std::atomic<HashTableEntry *> &bucket = table->buckets[index];
  // Built at most once per call and kept across retries, so a lost race costs neither a second
  // allocation nor a second key copy.
  HashTableEntry *prepared = nullptr;

  for (;;) {
    HashTableEntry *head = bucket.load(std::memory_order_acquire);
    HashTableEntry *found = HashTableFind(table, head, key);
    if (found != nullptr) {
      if (prepared != nullptr) {
        // Another thread inserted the key first. The spare entry was never visible to others, so
        // it can be deleted at once, but its value still belongs to the caller.
        HashTableFreeEntry(table, prepared, false);
      }
      *inserted = false;
      return found;
    }
    if (prepared == nullptr) {
      prepared = new HashTableEntry;
      // An integer key has no string behind it to duplicate, so it is stored as it is even when
      // the table copies keys. Without copying, a string key must outlive its entry.
      prepared->key = table->copyKey && table->keyType != HASH_INT_KEY
                          ? Util_SafeStrdup(static_cast<const char *>(key))
                          : key;
      prepared->value.store(value, std::memory_order_relaxed);
    }
    // Set again on each attempt, and before publication: a reader that reaches the new head must
    // find the rest of the chain behind it.
    prepared->next = head;
    if (!table->atomic) {
      bucket.store(prepared, std::memory_order_relaxed);
      break;
    }
    // Succeeds only if the head is still the one that was searched, which proves that no other
    // insertion put the same key in the chain since.
    bool swapped = bucket.compare_exchange_strong(head, prepared, std::memory_order_acq_rel,
                                                  std::memory_order_acquire);
    AtomicEpilogue();
    if (swapped) {
      break;
    }
    // Another thread changed the chain, perhaps inserting this very key: search again.
  }
  table->numEntries.fetch_add(1, std::memory_order_relaxed);
  *inserted = true;
  return prepared;
}

void HashTableClearInternal(HashTable *table) {
  for (uint32_t i = 0; i < table->numBuckets; i++) {
    HashTableEntry *entry = table->buckets[i].load(std::memory_order_relaxed);
    while (entry != nullptr) {
      // Read before the entry is deleted, since its next field goes with it.
      HashTableEntry *next = entry->next;
      HashTableFreeEntry(table, entry, true);
      entry = next;
    }
    table->buckets[i].store(nullptr, std::memory_order_relaxed);
  }
  table->numEntries.store(0, std::memory_order_relaxed);
}

}  // namespace

HashTable *HashTable_Alloc(uint32_t numBuckets, int flags, HashTableFreeEntryFn freeFn) {
  // A power of two has a single bit set, so 16 & 15 is 0, while 12 & 11 is 8 and panics. Zero
  // passes the bit test and has to be caught separately.
  if (numBuckets == 0 || (numBuckets & (numBuckets - 1)) != 0) {
    Panic("%s only takes powers of 2 \n", "HashTable_Alloc");
  }
  bool atomic = (flags & HASH_FLAG_ATOMIC) != 0;
  // The fence set-up has to be done before the first AtomicEpilogue call that an atomic table
  // makes.
  if (atomic && !atomicFenceInitialized) {
    Atomic_InitFence();
  }
  HashTable *table = new HashTable;
  table->numBuckets = numBuckets;
  table->numBits = __builtin_ctz(numBuckets);
  // The low three bits of flags hold the key type; an unknown type is noticed only when the first
  // key is hashed.
  table->keyType = flags & 0x7;
  table->atomic = atomic;
  table->copyKey = (flags & HASH_FLAG_COPYKEY) != 0;
  table->freeEntryFn = freeFn;
  table->buckets = new std::atomic<HashTableEntry *>[numBuckets];
  for (uint32_t i = 0; i < numBuckets; i++) {
    table->buckets[i].store(nullptr, std::memory_order_relaxed);
  }
  table->numEntries.store(0, std::memory_order_relaxed);
  return table;
}

// Creates a shared table on first use without a lock. Several threads may each build one, but a
// single compare-and-swap fills the slot and every caller gets the table that won.
HashTable *HashTable_AllocOnce(std::atomic<HashTable *> *slot, uint32_t numBuckets, int flags,
                               HashTableFreeEntryFn freeFn) {
  HashTable *table = slot->load(std::memory_order_acquire);
  if (table != nullptr) {
    return table;
  }
  HashTable *created = HashTable_Alloc(numBuckets, flags, freeFn);
  HashTable *expected = nullptr;
  bool won = slot->compare_exchange_strong(expected, created, std::memory_order_acq_rel,
                                           std::memory_order_acquire);
  AtomicEpilogue();
  if (!won) {
    HashTable_Free(created);
    // A failed exchange has stored the slot's present content in expected, so this is the winner's
    // table.
    return expected;
  }
  return created;
}

void HashTable_Free(HashTable *table) {
  if (table == nullptr) {
    return;
  }
  HashTableClearInternal(table);
  delete[] table->buckets;
  delete table;
}

void HashTable_Release(HashTable *table) {
  HashTable_Free(table);
}

// Frees every entry but keeps the bucket array, so the table can be filled again at once.
void HashTable_Clear(HashTable *table) {
  HashTableClearInternal(table);
}

size_t HashTable_GetNumElements(const HashTable *table) {
  return table->numEntries.load(std::memory_order_relaxed);
}

// Passing a null value pointer makes this a plain test for presence. On a miss *value is left
// untouched.
bool HashTable_Lookup(const HashTable *table, const void *key, void **value) {
  HashTableEntry *entry = HashTableLookupEntry(table, key);
  if (entry == nullptr) {
    return false;
  }
  if (value != nullptr) {
    *value = entry->value.load(std::memory_order_acquire);
  }
  return true;
}

// Returns false when the key is already there; the old value then stays and the new one remains
// the caller's to release.
bool HashTable_Insert(HashTable *table, const void *key, void *value) {
  bool inserted;
  HashTableLookupOrInsertEntry(table, key, value, &inserted);
  return inserted;
}

void *HashTable_LookupOrInsert(HashTable *table, const void *key, void *value) {
  bool inserted;
  HashTableEntry *entry = HashTableLookupOrInsertEntry(table, key, value, &inserted);
  // Gives back the value that is in the table: the caller's own if it was inserted, otherwise the
  // one found. A caller whose value was not taken can tell by comparing the two.
  return inserted ? value : entry->value.load(std::memory_order_acquire);
}

// Returns true if an existing value was replaced and false if the key was new.
bool HashTable_ReplaceOrInsert(HashTable *table, const void *key, void *value) {
  bool inserted;
  HashTableEntry *entry = HashTableLookupOrInsertEntry(table, key, value, &inserted);
  if (inserted) {
    return false;
  }
  if (table->atomic && table->freeEntryFn != nullptr) {
    // The exchange hands each old value to exactly one thread, so two concurrent replacements
    // cannot both free the same one.
    void *old = entry->value.exchange(value, std::memory_order_acq_rel);
    AtomicEpilogue();
    table->freeEntryFn(old);
  } else {
    void *old = entry->value.load(std::memory_order_relaxed);
    if (!table->atomic && table->freeEntryFn != nullptr) {
      table->freeEntryFn(old);
    }
    // Release ordering lets a reader that loads this pointer with acquire see what it points to.
    entry->value.store(value, std::memory_order_release);
  }
  return true;
}

bool HashTable_ReplaceIfEqual(HashTable *table, const void *key, void *oldValue, void *newValue) {
  HashTableEntry *entry = HashTableLookupEntry(table, key);
  if (entry == nullptr) {
    return false;
  }
  if (table->atomic) {
    // A failed exchange overwrites its first argument, so a copy is used and oldValue stays intact
    // for the free function below.
    void *expected = oldValue;
    bool swapped = entry->value.compare_exchange_strong(
        expected, newValue, std::memory_order_acq_rel, std::memory_order_acquire);
    AtomicEpilogue();
    if (!swapped) {
      return false;
    }
  } else {
    if (entry->value.load(std::memory_order_relaxed) != oldValue) {
      return false;
    }
    entry->value.store(newValue, std::memory_order_relaxed);
  }
  if (table->freeEntryFn != nullptr) {
    // Reached only after a successful swap, so the value freed is the one that was just taken out
    // of the table.
    table->freeEntryFn(oldValue);
  }
  return true;
}

// With a value pointer, ownership of the value passes to the caller; with null, the table's free
// function disposes of it.
bool HashTable_LookupAndRemove(HashTable *table, const void *key, void **value) {
  uint32_t index = HashTableComputeHash(table, key);
  std::atomic<HashTableEntry *> &bucket = table->buckets[index];
  // Stays null while the first entry is examined, which tells a removal at the head of the bucket
  // from one further down the chain.
  HashTableEntry *previous = nullptr;
  for (HashTableEntry *entry = bucket.load(std::memory_order_acquire); entry != nullptr;
       previous = entry, entry = entry->next) {
    if (!HashTableEqualKeys(table, entry->key, key)) {
      continue;
    }
    if (previous == nullptr) {
      bucket.store(entry->next, std::memory_order_release);
    } else {
      previous->next = entry->next;
    }
    table->numEntries.fetch_sub(1, std::memory_order_relaxed);
    if (value != nullptr) {
      *value = entry->value.load(std::memory_order_relaxed);
    }
    HashTableFreeEntry(table, entry, value == nullptr);
    return true;
  }
  return false;
}

bool HashTable_Remove(HashTable *table, const void *key) {
  return HashTable_LookupAndRemove(table, key, nullptr);
}

// Visits entries in bucket order until the callback returns nonzero, and returns that result. The
// callback must not remove the entry it is given, because next is read from it afterwards.
int HashTable_ForEach(const HashTable *table, HashTableForEachCallback callback, void *clientData) {
  for (uint32_t i = 0; i < table->numBuckets; i++) {
    for (HashTableEntry *entry = table->buckets[i].load(std::memory_order_acquire);
         entry != nullptr; entry = entry->next) {
      int result = callback(entry->key, entry->value.load(std::memory_order_acquire), clientData);
      if (result != 0) {
        return result;
      }
    }
  }
  return 0;
}

namespace {

struct HashTableArrayBuilder {
  bool wantKeys;
  size_t capacity;
  size_t count;
  void **items;
};

}  // namespace

static void HashTableToArray(const HashTable *table, bool wantKeys, void ***items, size_t *size) {
  // Count first, then fill: the count of an atomic table may lag its chains.
  size_t count = 0;
  // The comma expression bumps the counter and returns 0, so the walk goes on to the end.
  HashTable_ForEach(
      table, [](const void *, void *, void *data) { return ++*static_cast<size_t *>(data), 0; },
      &count);
  *items = nullptr;
  *size = 0;
  if (count == 0) {
    return;
  }
  HashTableArrayBuilder builder{wantKeys, count, 0,
                                static_cast<void **>(Util_SafeMalloc(count * sizeof(void *)))};
  HashTable_ForEach(
      table,
      [](const void *key, void *value, void *data) {
        auto *b = static_cast<HashTableArrayBuilder *>(data);
        b->items[b->count++] = b->wantKeys ? const_cast<void *>(key) : value;
        // Stops once the array is full: entries inserted between the two walks would otherwise be
        // written past its end. Had entries vanished, count would stay below capacity and still be
        // right.
        return b->count == b->capacity ? 1 : 0;
      },
      &builder);
  *items = builder.items;
  *size = builder.count;
}

// The array holds the table's own key pointers, not copies, so they are valid only as long as
// their entries. An empty table gives a null array and size 0.
void HashTable_ToKeyArray(const HashTable *table, const void ***keys, size_t *size) {
  void **items;
  HashTableToArray(table, true, &items, size);
  *keys = const_cast<const void **>(items);
}

void HashTable_ToValueArray(const HashTable *table, void ***values, size_t *size) {
  HashTableToArray(table, false, values, size);
}
