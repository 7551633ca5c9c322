/*
 * The one shape of an error table: every module that owns error codes declares them as an array
 * of {code, name, message} and answers its text queries through these two functions. Messages
 * may begin with a message id (MSG_MAGIC "(msg.module.id)"); the plain text follows it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct ErrTableEntry {
  int64_t code;
  const char *name;    /* The code's symbolic name, e.g. "FILE_NOT_FOUND"; may be NULL. */
  const char *message; /* The text, possibly led by its message id. */
};

/* An entry named after the code's own identifier: ERRTABLE_ENTRY(FILEIO_ERROR, "...") gives
 * {FILEIO_ERROR, "FILEIO_ERROR", "..."}. */
#define ERRTABLE_ENTRY(code, message) \
  { (code), #code, (message) }

/* The entry for code in table[0..count), or NULL. Tables are short and searched linearly unless
 * entry i holds code first + i, in which case the lookup is direct. */
const ErrTableEntry *ErrTable_Lookup(const ErrTableEntry *table, size_t count, int64_t code);

template <size_t N>
inline const ErrTableEntry *ErrTable_Lookup(const ErrTableEntry (&table)[N], int64_t code) {
  return ErrTable_Lookup(table, N, code);
}

/* text without its leading message id ("@&!*@*@(id)"), or text itself when it has none. Never
 * NULL for a non-NULL text. */
const char *ErrTable_StripMsgId(const char *text);

/* The message id that leads text: its first character and length (without the marker and the
 * parentheses), and the plain text after it as the result; NULL for a text without a well-formed
 * id (NULL included), leaving id and idLength untouched. */
const char *ErrTable_SplitMsgId(const char *text, const char **id, size_t *idLength);
