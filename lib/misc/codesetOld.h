/*
 * The fallback engine of the codeset layer (iconv and the module's own UTF converters), shared
 * with the interface in codeset.cpp.
 */
#pragma once

#include <cstddef>

#include "growBuf.h"

bool CodeSetOld_GenericToGenericGrowBuf(const char *codeIn, const char *bufIn, size_t sizeIn,
                                        const char *codeOut, unsigned int flags, GrowBuf *buffer);
bool CodeSetOld_Utf8ToUtf16leGrowBuf(const char *bufIn, size_t sizeIn, GrowBuf *buffer);
bool CodeSetOld_Utf16leToUtf8GrowBuf(const char *bufIn, size_t sizeIn, GrowBuf *buffer);
bool CodeSetOld_Utf16beToUtf8GrowBuf(const char *bufIn, size_t sizeIn, GrowBuf *buffer);
const char *CodeSetOld_GetCurrentCodeSet(void);
/* Whether iconv opens the code set towards UTF-8 and back. */
bool CodeSetOld_IsEncodingSupported(const char *name);

/* Hands a conversion's buffer to the caller: four zero bytes appended, trimmed, detached. On
 * failure (converted false, or no room for the terminator) the buffer is freed and false
 * returned. */
bool CodeSetFinishOutput(bool converted, GrowBuf *buffer, char **bufOut, size_t *sizeOut);
