/*
 * Dictionary: ordered, typed name/value entries read from and written back to text files of
 * `name = "value"` lines. Every line of a file is kept, so a file written back keeps its comments,
 * the lines nobody understood and the exact text of every entry nobody changed. Names are
 * compared without regard to case.
 *
 * Typed values: an entry is untyped text until its first typed get or set. Get and set take a
 * pointer to a value of the type (for strings, a pointer to a `const char *`); get returns a
 * pointer to the stored value (for strings, to the stored `char *`).
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "str.h"

struct Dictionary;
struct MsgList;
struct FileIODescriptor;
struct KeySafe;
struct KeySafeUserRing;
struct KeyLocatorCache;

/* Value types (the low 12 bits of a type argument) and flags. */
enum {
  DICTIONARY_TYPE_UNTYPED = 0,
  DICTIONARY_TYPE_STRING = 1,
  DICTIONARY_TYPE_BOOL = 2,
  DICTIONARY_TYPE_INT32 = 3,
  DICTIONARY_TYPE_DOUBLE = 4,
  DICTIONARY_TYPE_TRISTATE = 5,
  DICTIONARY_TYPE_INT64 = 6,
  DICTIONARY_TYPE_MASK = 0xFFF,
  /* Written right after the encoding line; setting it does not mark the entry modified. */
  DICTIONARY_FLAG_HEADER = 0x1000,
  /* Visible in an unlocked dictionary and kept outside its encrypted part. */
  DICTIONARY_FLAG_PLAIN = 0x2000,
};

/* "No encoding set yet" (the encoding numbers are those of the Unicode layer; -1 is the local
 * encoding, 0 UTF-8). */
constexpr int32_t DICTIONARY_ENCODING_UNKNOWN = -2;

Dictionary *Dictionary_Create(void);
void Dictionary_Free(Dictionary *dict);
/* Removes all entries and lines and drops the keys. */
void Dictionary_Clear(Dictionary *dict);
/* Removes all entries and lines. */
void Dictionary_ClearEntries(Dictionary *dict);

/* Loading. "-" reads standard input. The plain forms replace the contents with the file's
 * (default encoding: the local one), the Merge forms add to them; their messages go to the
 * thread's pending messages, the Work forms' to *messages. False on failure, keeping what was
 * read up to it. */
bool Dictionary_Load(Dictionary *dict, const char *pathName);
bool Dictionary_LoadWithEncoding(Dictionary *dict, const char *pathName, int32_t defaultEncoding);
bool Dictionary_LoadMerge(Dictionary *dict, const char *pathName);
bool Dictionary_LoadWork(Dictionary *dict, const char *pathName, bool replace,
                         int32_t defaultEncoding, MsgList **messages);
bool Dictionary_LoadFromOpenFile(Dictionary *dict, FileIODescriptor *file);
bool Dictionary_LoadFromOpenFileWithEncoding(Dictionary *dict, FileIODescriptor *file,
                                             int32_t defaultEncoding);
bool Dictionary_LoadMergeFromOpenFile(Dictionary *dict, FileIODescriptor *file);
bool Dictionary_LoadFromOpenFileWork(Dictionary *dict, FileIODescriptor *file, bool replace,
                                     int32_t defaultEncoding, MsgList **messages);
/* From a NUL-terminated text; append false replaces the contents. */
bool Dictionary_LoadFromBuffer(Dictionary *dict, const char *text, bool append);
bool Dictionary_LoadFromBufferWithEncoding(Dictionary *dict, const char *text, bool append,
                                           int32_t defaultEncoding);
bool Dictionary_LoadFromBufferWork(Dictionary *dict, const char *text, bool append,
                                   int32_t defaultEncoding, MsgList **messages);

/* Writing. A file is replaced atomically (temporary file beside it, synced, renamed over it);
 * a failed write, flush or sync is a failure. */
bool Dictionary_WriteToFile(Dictionary *dict, const char *pathName);
bool Dictionary_Write(Dictionary *dict, const char *pathName);
bool Dictionary_WriteToOpenFile(Dictionary *dict, FileIODescriptor *file, MsgList **messages);
bool Dictionary_WriteFileWork(Dictionary *dict, FileIODescriptor *file, MsgList **messages);
/* Dictionary_WriteToOpenFile for a file of run-time state: the rename is not made durable (see
 * FileIO_AtomicReplace); after a crash the file holds the old content or the new, each whole. */
bool Dictionary_ReplaceOpenFile(Dictionary *dict, FileIODescriptor *file, MsgList **messages);
/* The serialised text (NUL-terminated, *length without the terminator); free with free().
 * encrypt: encrypt the secret entries when the dictionary holds a key safe. */
bool Dictionary_WriteToBuffer(Dictionary *dict, bool encrypt, char **text, size_t *length);

/* Typed get: creates an absent entry with the default (a defaulted entry, never written) and
 * returns a pointer to the stored value; a text that does not parse as the type gives the
 * default and a message in *messages. */
void *Dictionary_GetWork(Dictionary *dict, const void *defaultValue, int type, const char *name,
                         MsgList **messages);
/* As Dictionary_GetWork, messages to the thread's pending messages. */
void *Dictionary_Get(Dictionary *dict, const void *defaultValue, int type, const char *name);
void Dictionary_SetWork(Dictionary *dict, const void *value, int type, const char *name);
void Dictionary_Set(Dictionary *dict, const void *value, int type, const char *name);

/* Names are printf formats (formatted into 1024 bytes). String gets return a new copy (or
 * NULL). */
char *Dictionary_GetStringFmt(Dictionary *dict, const char *defaultValue, const char *nameFormat,
                              ...) STR_PRINTF(3, 4);
bool Dictionary_GetBoolFmt(Dictionary *dict, bool defaultValue, const char *nameFormat, ...)
    STR_PRINTF(3, 4);
int32_t Dictionary_GetInt32Fmt(Dictionary *dict, int32_t defaultValue, const char *nameFormat, ...)
    STR_PRINTF(3, 4);
double Dictionary_GetDoubleFmt(Dictionary *dict, double defaultValue, const char *nameFormat, ...)
    STR_PRINTF(3, 4);
int64_t Dictionary_GetInt64Fmt(Dictionary *dict, int64_t defaultValue, const char *nameFormat, ...)
    STR_PRINTF(3, 4);
char *Dictionary_GetPlainStringFmt(Dictionary *dict, const char *defaultValue,
                                   const char *nameFormat, ...) STR_PRINTF(3, 4);
bool Dictionary_GetPlainBoolFmt(Dictionary *dict, bool defaultValue, const char *nameFormat, ...)
    STR_PRINTF(3, 4);
int32_t Dictionary_GetPlainInt32Fmt(Dictionary *dict, int32_t defaultValue, const char *nameFormat,
                                    ...) STR_PRINTF(3, 4);
int64_t Dictionary_GetPlainInt64Fmt(Dictionary *dict, int64_t defaultValue, const char *nameFormat,
                                    ...) STR_PRINTF(3, 4);
/* choices: NULL-terminated. The matching choice (a new copy), the default for an empty or an
 * invalid value. */
char *Dictionary_GetEnumFmt(Dictionary *dict, const char *defaultValue, const char *const *choices,
                            const char *nameFormat, ...) STR_PRINTF(4, 5);

void Dictionary_SetStringFmt(Dictionary *dict, const char *value, const char *nameFormat, ...)
    STR_PRINTF(3, 4);
void Dictionary_SetBoolFmt(Dictionary *dict, bool value, const char *nameFormat, ...)
    STR_PRINTF(3, 4);
void Dictionary_SetInt32Fmt(Dictionary *dict, int32_t value, const char *nameFormat, ...)
    STR_PRINTF(3, 4);
void Dictionary_SetDoubleFmt(Dictionary *dict, double value, const char *nameFormat, ...)
    STR_PRINTF(3, 4);
void Dictionary_SetInt64Fmt(Dictionary *dict, int64_t value, const char *nameFormat, ...)
    STR_PRINTF(3, 4);
void Dictionary_SetPlainStringFmt(Dictionary *dict, const char *value, const char *nameFormat, ...)
    STR_PRINTF(3, 4);
void Dictionary_SetPlainBoolFmt(Dictionary *dict, bool value, const char *nameFormat, ...)
    STR_PRINTF(3, 4);
void Dictionary_SetPlainInt32Fmt(Dictionary *dict, int32_t value, const char *nameFormat, ...)
    STR_PRINTF(3, 4);
void Dictionary_SetPlainInt64Fmt(Dictionary *dict, int64_t value, const char *nameFormat, ...)
    STR_PRINTF(3, 4);
void Dictionary_SetUntypedFmt(Dictionary *dict, const char *value, const char *nameFormat, ...)
    STR_PRINTF(3, 4);

/* A visible entry exists. */
bool Dictionary_IsDefined(Dictionary *dict, const char *name);
/* No visible entry, or only a defaulted one. */
bool Dictionary_NotSet(Dictionary *dict, const char *name);
/* Removes the entry and its line. */
void Dictionary_Unset(Dictionary *dict, const char *name);
void Dictionary_UnsetFmt(Dictionary *dict, const char *nameFormat, ...) STR_PRINTF(2, 3);
/* Removes every entry whose name begins with prefix (case-insensitive), with its line. */
void Dictionary_UnsetPrefix(Dictionary *dict, const char *prefix);
/* Marks an existing entry modified and not defaulted. */
void Dictionary_Touch(Dictionary *dict, const char *name);
bool Dictionary_IsModified(Dictionary *dict);
/* Packs the entries (all, or only modified and not defaulted) into one new buffer: per entry the
 * name and its NUL, then a byte 0 followed by the value's text and its NUL, or a byte 1 when the
 * value has no text form. */
void *Dictionary_ExportEntries(Dictionary *dict, bool all, size_t *size);
/* Unless the first lines already are exactly these lines (NULL-terminated list), inserts them all
 * at the top. */
void Dictionary_EnsureLeadingLines(Dictionary *dict, const char *const *lines);
/* The value's text form, owned by the entry; NULL when absent. */
const char *Dictionary_GetAsString(Dictionary *dict, const char *name);
/* Calls back for each entry not defaulted (all entries when all is set); returns the count. */
int Dictionary_Iterate(Dictionary *dict,
                       void (*callback)(const char *name, const char *value, int index, void *data),
                       void *data, bool all);
/* Defines from "name=value". A new name becomes an untyped entry with the given modified flag; an
 * existing one takes the value, or, with noOverride, draws an "already defined" message and
 * false. */
bool Dictionary_Define(Dictionary *dict, const char *text, bool noOverride, bool modified);
bool Dictionary_DefineNew(Dictionary *dict, const char *text);
bool Dictionary_DefineOverride(Dictionary *dict, const char *text);

int Dictionary_NumEntries(Dictionary *dict);
int32_t Dictionary_GetEncoding(Dictionary *dict);
KeySafe *Dictionary_GetKeySafe(Dictionary *dict);
/* Stores an encoding number without any check. */
void Dictionary_SetEncodingRaw(Dictionary *dict, int32_t encoding);

/* The string value of "<key>.<suffix>" (or key without a suffix) as a file name beside
 * referencePath; NULL when missing or empty. */
char *Dictionary_DeriveFileName(Dictionary *dict, const char *referencePath, const char *key,
                                const char *suffix);
/* Logs every entry that is not defaulted; secrets of an encrypted dictionary are not printed. */
void Dictionary_Dump(Dictionary *dict);
/* Adds the execute bits where the read bits are set. */
bool Dictionary_MakeExecutable(const char *pathName);
/* Unless the first line begins with "#!", inserts "#!<text>" at the top; true when inserted. */
bool Dictionary_AddSharpBang(Dictionary *dict, const char *text);

/* Encrypted dictionaries: the secret entries travel in "encryption.data", unlocked with the key
 * safe of "encryption.keySafe". */
bool Dictionary_IsEncrypted(Dictionary *dict);
bool Dictionary_Unlock(Dictionary *dict, KeyLocatorCache *cache, KeySafeUserRing *userRing);
bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *pathName, KeyLocatorCache *cache,
                              KeySafeUserRing *userRing);
bool Dictionary_LoadOpenFileAndUnlock(Dictionary *dict, FileIODescriptor *file,
                                      KeyLocatorCache *cache, KeySafeUserRing *userRing);
/* Drops the keys; with a ring, creates a new key safe for it (NULL: written in the clear). */
bool Dictionary_Rekey(Dictionary *dict, KeySafeUserRing *userRing);
/* Takes copies of the given key safe and ring. */
bool Dictionary_SetEncryptionKeys(Dictionary *dict, KeySafe *keySafe, KeySafeUserRing *userRing);
