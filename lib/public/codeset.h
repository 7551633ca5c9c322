/*
 * Code-set conversion between UTF-8, UTF-16, UTF-32, the process's current code set and any
 * named code set. Two engines sit behind one interface: the ICU converters and a fallback
 * (iconv for named code sets, own converters between the UTF forms).
 *
 * Four-argument conversions (input, input size in bytes, out buffer, out size) return a new
 * buffer (free with free()) followed by four zero bytes, a terminator for UTF-8, UTF-16 and
 * UTF-32 alike; the out size, which may be NULL, excludes them. On failure the out buffer is
 * not set and the result is false. Conversions never log.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "growBuf.h"
#include "unicodeTypes.h"

/* Flags of the generic conversion: what happens to invalid or unmappable input. STOP fails the
 * call; SUBSTITUTE writes a replacement (U+FFFD towards Unicode) for each and goes on; SKIP drops
 * it and goes on. Both engines hold UTF-8 input to the same rules: CodeSet_GetUtf8's, with
 * surrogates refused as well. */
constexpr unsigned int CODESET_CONVERT_STOP = 0;
constexpr unsigned int CODESET_CONVERT_SUBSTITUTE = 1;
constexpr unsigned int CODESET_CONVERT_SKIP = 2;

/* Decides the engine: ICU, whose data file "icudt72l.dat" in icuDataDir (default
 * "/etc/ostrel/icu") is set as its data when present. Always true. */
bool CodeSet_Init(const char *icuDataDir);
/* Forces the fallback engine for every later call. */
void CodeSet_DontUseIcu(void);
/* The current code set: G_FILENAME_ENCODING up to its first "," ("@locale": the locale's), else
 * the locale's when G_BROKEN_FILENAMES is set, else "UTF-8". Computed once. */
const char *CodeSet_GetCurrentCodeSet(void);

/* A flags value other than the CODESET_CONVERT_* ones ends the process. */
bool CodeSet_GenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn,
                              const char *codeOut, unsigned int flags, char **bufOut,
                              size_t *sizeOut);
/* As CodeSet_GenericToGeneric, appending to the caller's buffer (no terminator). */
bool CodeSet_GenericToGenericGrowBuf(const char *codeIn, const char *bufIn, size_t sizeIn,
                                     const char *codeOut, unsigned int flags, GrowBuf *buffer);
bool CodeSet_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
bool CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
bool CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
bool CodeSet_Utf16leToUtf8GrowBuf(const char *bufIn, size_t sizeIn, GrowBuf *buffer);
bool CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
bool CodeSet_Utf16leToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
bool CodeSet_Utf16beToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
bool CodeSet_CurrentToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);

/* Whether size bytes are valid text in the code set; size 0 is. A negative size, or a code set
 * the ICU engine cannot open, ends the process. */
bool CodeSet_Validate(const char *buffer, ssize_t size, const char *codeSet);
/* Whether text can be converted from and to the named code set by the engine in use. */
bool CodeSet_IsEncodingSupported(const char *name);
/* Always NULL: there are no legacy code-page paths on this platform. */
char *CodeSet_LegacyPathFromUtf16(const utf16_t *utf16);

/* Decodes the UTF-8 sequence at string, which must end before end: its length (1 to 4) with the
 * code point through codePoint when given, or 0 when invalid or overlong. */
int CodeSet_GetUtf8(const char *string, const char *end, uint32_t *codePoint);
/* Code points in a NUL-terminated UTF-8 string; -1 when it is invalid. */
int CodeSet_LengthInCodePoints(const char *utf8);
/* A new zero-terminated array of code points (free with free()); NULL in gives NULL and true;
 * invalid UTF-8 gives false. */
bool CodeSet_Utf8ToUtf32(const char *utf8, uint32_t **utf32);
/* A new UTF-8 string (free with free()); NULL in gives NULL and true; a value above 0x10FFFF
 * gives false. */
bool CodeSet_Utf32ToUtf8(const uint32_t *utf32, char **utf8);

/* ASCII conversions of the fallback engine. A non-ASCII input fails when flags is 0; otherwise
 * it is replaced (0x1A, or U+FFFD towards UTF-8) when bit 0 is set, or dropped. */
bool CodeSetOld_Utf8ToAscii(const char *bufIn, size_t sizeIn, unsigned int flags, char **bufOut,
                            size_t *sizeOut);
bool CodeSetOld_AsciiToUtf8(const char *bufIn, size_t sizeIn, unsigned int flags, char **bufOut,
                            size_t *sizeOut);
