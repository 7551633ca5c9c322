/*
 * Escaping: chosen bytes become an escape byte plus two hexadecimal digits and back, and a few
 * quoting forms. Results are new NUL-terminated strings (free with free()); NULL when memory runs
 * out. Out lengths exclude the terminator and may be NULL.
 */
#pragma once

#include <cstddef>
#include <string>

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

/* Text a user may have chosen (a file or folder name, a path, an option), as every message and
 * log line shows it: whatever its bytes, nothing reaches a terminal or a log that could steer
 * it. Line feed, tab, carriage return and backslash become "\n", "\t", "\r" and "\\"; the
 * other C0 controls and DEL, the C1 controls (U+0080 to U+009F), the bidirectional controls
 * (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and every byte that is no part of
 * well-formed UTF-8 become "\xhh" for each of their bytes; all else passes as it is. */
std::string Escape_Printable(const void *bytes, size_t size);
/* NULL reads "(null)". */
std::string Escape_Printable(const char *text);
inline std::string Escape_Printable(const std::string &text) {
  return Escape_Printable(text.data(), text.size());
}
/* A line the program itself composed, as its log writer passes it on: line feeds and tabs keep
 * their meaning and a backslash stays one (the names inside were escaped by Escape_Printable);
 * every other byte that Escape_Printable escapes is escaped the same way. */
std::string Escape_PrintableLines(const void *bytes, size_t size);
