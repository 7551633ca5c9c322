/*
 * HashTable: a chained hash table with a fixed power-of-two bucket count. Keys are strings,
 * case-insensitive strings, or integers and pointers stored in the key's place; values are
 * opaque pointers. An atomic table takes concurrent lookups, insertions and value replacements
 * without a lock; removal and clearing never run concurrently with anything else.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct HashTable;

/* Key types (bits 0 to 2 of the creation flags). */
constexpr int HASH_STRING_KEY = 0;   // strcmp
constexpr int HASH_ISTRING_KEY = 1;  // strcasecmp
constexpr int HASH_INT_KEY = 2;      // the pointer value itself
/* Creation flags. */
constexpr int HASH_FLAG_ATOMIC = 0x08;   // insertion and replacement by compare-and-swap
constexpr int HASH_FLAG_COPYKEY = 0x10;  // string keys are copied and freed with their entry

/* Releases a value that the table drops (replaced, removed without an out pointer, cleared). */
typedef void (*HashTableFreeEntryFn)(void *value);
/* A non-zero result stops HashTable_ForEach, which returns it. */
typedef int (*HashTableForEachCallback)(const void *key, void *value, void *clientData);

/* numBuckets must be a power of two, at least 2 (anything else panics). freeFn may be NULL. */
HashTable *HashTable_Alloc(uint32_t numBuckets, int flags, HashTableFreeEntryFn freeFn);
/* The table in *slot, created and installed by compare-and-swap when the slot is empty. */
HashTable *HashTable_AllocOnce(std::atomic<HashTable *> *slot, uint32_t numBuckets, int flags,
                               HashTableFreeEntryFn freeFn);
/* Drops every entry (copied keys freed, values passed to freeFn) and frees the table. NULL is
 * ignored. */
void HashTable_Free(HashTable *table);
void HashTable_Release(HashTable *table);
/* Drops every entry; the table stays usable. */
void HashTable_Clear(HashTable *table);
size_t HashTable_GetNumElements(const HashTable *table);

/* True when key is present; its value through value when value is not NULL. */
bool HashTable_Lookup(const HashTable *table, const void *key, void **value);
/* False, leaving both values alone, when key is present already. */
bool HashTable_Insert(HashTable *table, const void *key, void *value);
/* The value stored for key, or value after inserting it. */
void *HashTable_LookupOrInsert(HashTable *table, const void *key, void *value);
/* True when key existed (its old value goes to freeFn), false when a new entry was made. */
bool HashTable_ReplaceOrInsert(HashTable *table, const void *key, void *value);
/* Stores newValue only when the stored value equals oldValue (the old one then goes to freeFn). */
bool HashTable_ReplaceIfEqual(HashTable *table, const void *key, void *oldValue, void *newValue);
/* Unlinks key's entry. Its value goes through value, or to freeFn when value is NULL. */
bool HashTable_LookupAndRemove(HashTable *table, const void *key, void **value);
bool HashTable_Remove(HashTable *table, const void *key);

/* Visits buckets in index order, each chain from its head. */
int HashTable_ForEach(const HashTable *table, HashTableForEachCallback callback, void *clientData);
/* New arrays (free with free()) in HashTable_ForEach order; NULL and 0 for an empty table. */
void HashTable_ToKeyArray(const HashTable *table, const void ***keys, size_t *size);
void HashTable_ToValueArray(const HashTable *table, void ***values, size_t *size);
