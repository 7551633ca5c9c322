/*
 * Escaping: chosen bytes become an escape byte plus two hexadecimal digits and back, and a few
 * quoting forms. Results are new NUL-terminated strings (free with free()); NULL when memory runs
 * out. Out lengths exclude the terminator and may be NULL.
 */
#pragma once

#include <cstddef>

/* Each byte whose flag is set in bytesToEscape (256 flags) becomes escape and two upper-case
 * hexadecimal digits. */
char *Escape_Do(char escape, const int *bytesToEscape, const void *bytes, size_t size,
                size_t *outLength);
/* The same with a multi-byte escape prefix. */
char *Escape_DoString(const char *escape, const int *bytesToEscape, const void *bytes, size_t size,
                      size_t *outLength);
/* Every escape byte followed by two hexadecimal digits (either case) becomes that byte; anything
 * else is copied unchanged. */
char *Escape_Undo(char escape, const void *bytes, size_t size, size_t *outLength);
/* The first occurrence of the byte that is not escaped, or NULL. */
const char *Escape_Strchr(char escape, const char *string, char byte);
/* In place: "\n" a line feed, "\\" a backslash, "\ooo" that octal byte; other backslashes stay. */
void Escape_UnescapeCString(char *string);
/* A backslash before every comma and every backslash. */
char *Escape_Comma(const char *string);
/* Each unescaped escape byte removed, the byte after it copied unchanged. */
char *Escape_Unescape(char escape, const char *string);
/* A backslash before each of $ * . [ \ ] ^. */
char *Escape_BRE(const void *bytes, size_t size, size_t *outLength);
/* The text in single quotes, each quote inside written as '"'"'. */
char *Escape_Sh(const void *bytes, size_t size, size_t *outLength);
/* Each carriage return directly before a line feed removed. */
char *Escape_AnsiToUnix(const void *bytes, size_t size, size_t *outLength);
