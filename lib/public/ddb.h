/*
 * DDB: the disk data base of one disk, string keys with string values, kept as a singly linked
 * list from the newest key to the oldest. On disk the entries are the "ddb." lines of the disk's
 * text descriptor, without that prefix.
 *
 * Keys compare exactly (case matters). A list has no lock: its owner uses it from one thread at
 * a time. Strings are allocated with checked allocation; what the functions return is the
 * caller's, released with free().
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct DDBEntry {
  char *key;      /* owned */
  char *value;    /* owned */
  DDBEntry *next; /* the next older entry, or NULL */
};

/* A pointer to the head of the list; an empty list is a head of NULL. */
typedef DDBEntry **DDB;

/* A new empty list. */
DDB DDB_New(void);
/* Frees every entry and then the list. NULL is allowed. */
void DDB_Free(DDB list);
/* Logs each entry as "DDB %20s = '%s'\n", newest first. */
void DDB_Dump(DDB list);
/* A new copy of the value, or NULL when the key is absent. */
char *DDB_Get(DDB list, const char *key);
/* Formats the value with printf rules and stores it. An existing key keeps its place; a change of
 * its value is logged with the old one. A new key goes to the head, silently. */
void DDB_Set(DDB list, const char *key, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Stores count values under their keys in turn, as DDB_Set of each value as it is ("%s") one
 * after the other would, in time that grows with the entries only linearly. */
void DDB_SetEach(DDB list, size_t count, const char *const *keys, const char *const *values);
/* TRUE only when the key exists and its value starts with a number ("%Lu", "%d" scan rules:
 * leading white space, then the number; what follows is ignored). */
bool DDB_GetUint64(DDB list, const char *key, uint64_t *value);
bool DDB_GetInt(DDB list, const char *key, int32_t *value);
/* A new NULL-terminated array of copies of the keys, newest first; free each and the array. */
char **DDB_EnumKeys(DDB list);
/* Unlinks and frees the entry of the key. Returns the entry that followed it (NULL when it was the
 * oldest), NULL when the key is absent, and the (NULL) head when the list is empty. */
DDBEntry *DDB_Remove(DDB list, const char *key);
