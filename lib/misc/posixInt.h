/*
 * Shared by the Posix wrappers: the conversion between UTF-8 and the local encoding.
 */
#pragma once

#include <memory>

#include "util.h"

/* Converts UTF-8 text to the local encoding into *out (free with free()). A NULL text gives
 * NULL and succeeds; false when the text cannot be represented. */
bool PosixConvertToCurrent(const char *text, char **out);
/* A new UTF-8 string from local-encoding text; NULL for NULL. */
char *PosixConvertToUtf8(const char *text);

struct PosixFreeDeleter {
  void operator()(void *block) const { free(block); }
};
using PosixString = std::unique_ptr<char, PosixFreeDeleter>;
