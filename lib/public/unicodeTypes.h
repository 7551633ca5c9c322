/*
 * Encodings of the Unicode layer: numbers, names, the local encoding, and start-up.
 *
 * Text inside the system is UTF-8 in NUL-terminated byte strings. An encoding is named by a
 * StringEncoding number (0 to 323, rows of the encoding table) or by its registered names.
 */
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t StringEncoding;
typedef uint16_t utf16_t;

constexpr StringEncoding STRING_ENCODING_UTF8 = 0;
constexpr StringEncoding STRING_ENCODING_UTF16_LE = 1;
constexpr StringEncoding STRING_ENCODING_UTF16_BE = 2;
constexpr StringEncoding STRING_ENCODING_UTF16 = 3;
constexpr StringEncoding STRING_ENCODING_UTF32_LE = 4;
constexpr StringEncoding STRING_ENCODING_UTF32_BE = 5;
constexpr StringEncoding STRING_ENCODING_UTF32 = 6;
constexpr StringEncoding STRING_ENCODING_US_ASCII = 7;
constexpr StringEncoding STRING_ENCODING_ISO_8859_1 = 8;
constexpr StringEncoding STRING_ENCODING_WINDOWS_1252 = 35;
/* Encoding numbers run from 0 to STRING_ENCODING_MAX_SPECIFIED - 1. */
constexpr StringEncoding STRING_ENCODING_MAX_SPECIFIED = 324;
/* The process's local encoding, resolved at each use. */
constexpr StringEncoding STRING_ENCODING_DEFAULT = -1;
/* The result of a failed lookup. */
constexpr StringEncoding STRING_ENCODING_UNKNOWN = -2;

/* The encoding a name stands for (registered name, alias, "windows-<code page>", or a name
 * equal after dropping punctuation and case); STRING_ENCODING_UNKNOWN, logged, when nothing
 * matches or the match is not supported. Successful lookups are cached for the process. */
StringEncoding UnicodeIANALookup(const char *name);
/* The preferred name of an encoding (STRING_ENCODING_DEFAULT allowed); an unknown number ends
 * the process. The text lives as long as the process. */
const char *Unicode_EncodingEnumToName(StringEncoding encoding);
/* True when the number, taken as unsigned, is below STRING_ENCODING_MAX_SPECIFIED. */
bool Unicode_IsEncodingValid(StringEncoding encoding);
/* STRING_ENCODING_DEFAULT becomes the local encoding; other values are returned unchanged. */
StringEncoding Unicode_ResolveEncoding(StringEncoding encoding);
/* The local encoding, from the codeset layer's current code set; determined once. */
StringEncoding Unicode_GetCurrentEncoding(void);
/* A new string (free with free()) of the name's letters and digits, lower-cased. */
char *UnicodeNormalizeEncodingName(const char *name);

/* Start-up: initialises the codeset layer and replaces *argv (argc entries plus the NULL
 * terminator) and, when envp is given, *envp by their UTF-8 conversions. Runs once; later calls
 * return at once. A failure ends the process. */
void Unicode_Init(int argc, char ***argv, char ***envp);
/* As Unicode_Init, naming the directory of the converter data file. */
void Unicode_InitWithDataDir(int argc, char ***argv, char ***envp, const char *icuDataDir);
/* As Unicode_Init from UTF-16LE vectors; the UTF-8 results are stored through argv and envp. */
void Unicode_InitWide(int argc, utf16_t **wideArgv, utf16_t **wideEnvp, char ***argv, char ***envp);
