/*
 * The disk data base list. New keys go to the head so that enumeration and the descriptor writer
 * see the newest key first.
 */
#include "ddb.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "log.h"
#include "str.h"
#include "util.h"

namespace {

// Matching is exact and case-sensitive, and the first hit from the head wins. The entry still
// belongs to the list, so the pointer dies with DDB_Remove or DDB_Free.
DDBEntry *DDBFind(DDB list, const char *key) {
  for (DDBEntry *entry = *list; entry != nullptr; entry = entry->next) {
    if (strcmp(entry->key, key) == 0) {
      return entry;
    }
  }
  return nullptr;
}

}  // namespace

DDB DDB_New(void) {
  // The handle is itself a small allocated cell holding the head pointer. That lets the head
  // change, on insert or removal, while callers keep the same handle.
  DDB list = static_cast<DDB>(Util_SafeMalloc(sizeof *list));
  *list = nullptr;
  return list;
}

void DDB_Free(DDB list) {
  if (list == nullptr) {
    return;
  }
  DDBEntry *entry = *list;
  while (entry != nullptr) {
    // The link must be read before the entry that holds it is freed.
    DDBEntry *next = entry->next;
    free(entry->key);
    free(entry->value);
    free(entry);
    entry = next;
  }
  free(list);
}

void DDB_Dump(DDB list) {
  for (DDBEntry *entry = *list; entry != nullptr; entry = entry->next) {
    Log("DDB %20s = '%s'\n", entry->key, entry->value);
  }
}

char *DDB_Get(DDB list, const char *key) {
  DDBEntry *entry = DDBFind(list, key);
  // The caller gets its own copy to free, so a later DDB_Set on the key cannot pull the text away.
  return entry == nullptr ? nullptr : Util_SafeStrdup(entry->value);
}

void DDB_Set(DDB list, const char *key, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The new text is built before the old value is freed further down, so an argument may point
  // into the value being replaced.
  char *value = Str_CheckedVasprintf(nullptr, format, arguments);
  va_end(arguments);

  DDBEntry *entry = DDBFind(list, key);
  if (entry == nullptr) {
    entry = static_cast<DDBEntry *>(Util_SafeMalloc(sizeof *entry));
    entry->key = Util_SafeStrdup(key);
    entry->value = value;
    entry->next = *list;
    *list = entry;
    return;
  }
  if (strcmp(entry->value, value) != 0) {
    Log("DDB: \"%s\" = \"%s\" (was \"%s\")\n", key, value, entry->value);
  }
  // The old value is freed only after the comparison and the log line have read it. The entry
  // keeps its key and its place in the list.
  free(entry->value);
  entry->value = value;
}

void DDB_SetEach(DDB list, size_t count, const char *const *keys, const char *const *values) {
  // Each key is found through an index of the list made once, not by a walk of the list.
  std::unordered_map<std::string_view, DDBEntry *> index;
  // The index holds views of the entries' own key strings, which stay put because an update
  // replaces only the value. On duplicate keys emplace keeps the first, the same entry DDBFind
  // would give.
  for (DDBEntry *entry = *list; entry != nullptr; entry = entry->next) {
    index.emplace(entry->key, entry);
  }
  for (size_t at = 0; at < count; at++) {
    auto found = index.find(keys[at]);
    if (found == index.end()) {
      DDBEntry *entry = static_cast<DDBEntry *>(Util_SafeMalloc(sizeof *entry));
      entry->key = Util_SafeStrdup(keys[at]);
      entry->value = Util_SafeStrdup(values[at]);
      entry->next = *list;
      *list = entry;
      // Indexing the new entry makes a key repeated later in keys update this entry instead of
      // adding a second one.
      index.emplace(entry->key, entry);
      continue;
    }
    DDBEntry *entry = found->second;
    if (strcmp(entry->value, values[at]) != 0) {
      Log("DDB: \"%s\" = \"%s\" (was \"%s\")\n", keys[at], values[at], entry->value);
    }
    free(entry->value);
    entry->value = Util_SafeStrdup(values[at]);
  }
}

bool DDB_GetUint64(DDB list, const char *key, uint64_t *value) {
  DDBEntry *entry = DDBFind(list, key);
  if (entry == nullptr) {
    return false;
  }
  /* The scan rules of "%Lu": white space, an optional sign, decimal digits. */
  char *end = nullptr;
  unsigned long long number = strtoull(entry->value, &end, 10);
  // No digits means failure, with *value untouched. Text after the number is ignored: "12abc"
  // gives 12.
  if (end == entry->value) {
    return false;
  }
  *value = number;
  return true;
}

bool DDB_GetInt(DDB list, const char *key, int32_t *value) {
  DDBEntry *entry = DDBFind(list, key);
  if (entry == nullptr) {
    return false;
  }
  /* The scan rules of "%d": a long, then kept to its low 32 bits. */
  char *end = nullptr;
  long number = strtol(entry->value, &end, 10);
  if (end == entry->value) {
    return false;
  }
  *value = static_cast<int32_t>(static_cast<uint32_t>(number));
  return true;
}

char **DDB_EnumKeys(DDB list) {
  size_t count = 0;
  for (DDBEntry *entry = *list; entry != nullptr; entry = entry->next) {
    count++;
  }
  // The extra slot holds the closing null, so an empty list yields an array with just that null.
  // The caller frees the strings and the array.
  char **keys = static_cast<char **>(Util_SafeMalloc((count + 1) * sizeof *keys));
  size_t index = 0;
  for (DDBEntry *entry = *list; entry != nullptr; entry = entry->next) {
    keys[index++] = Util_SafeStrdup(entry->key);
  }
  keys[index] = nullptr;
  return keys;
}

DDBEntry *DDB_Remove(DDB list, const char *key) {
  if (*list == nullptr) {
    return *list;
  }
  // Walking the links rather than the entries lets the head be unlinked like any other entry.
  for (DDBEntry **link = list; *link != nullptr; link = &(*link)->next) {
    DDBEntry *entry = *link;
    if (strcmp(entry->key, key) == 0) {
      DDBEntry *next = entry->next;
      *link = next;
      free(entry->key);
      free(entry->value);
      free(entry);
      // The caller can go on from the entry after the removed one. Null comes back both when the
      // last entry was removed and when the key was not found.
      return next;
    }
  }
  return nullptr;
}
