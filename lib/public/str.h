/*
 * Str: bounded copies and formatted strings. Every bounded copy checks the destination's size
 * and ends the process through Panic ("Buffer too small") instead of overflowing; every
 * formatting call goes through the system's own printf engine. Sizes include the terminator.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cwchar>

#define STR_PRINTF(f, a) __attribute__((format(printf, f, a)))

char *Str_ToLower(char *string);
char *Str_ToUpper(char *string);
char *Str_Strcpy(char *destination, const char *source, size_t size);
char *Str_Strcat(char *destination, const char *source, size_t size);
char *Str_Strncat(char *destination, size_t size, const char *source, size_t n);
char *Str_StrcpyBounded(char *destination, const char *source, size_t size);
char *Str_StrcatBounded(char *destination, const char *source, size_t size);
size_t Str_Strnlen(const char *string, size_t maximum);
char *Str_Strnstr(const char *haystack, const char *needle, size_t n);

/* Truncation is not fatal: -1, and the buffer holds the output cut back to a whole UTF-8
 * character. Otherwise the length of the output. */
int Str_Vsnprintf(char *buffer, size_t size, const char *format, va_list arguments)
    STR_PRINTF(3, 0);
int Str_Snprintf(char *buffer, size_t size, const char *format, ...) STR_PRINTF(3, 4);
/* As Str_Snprintf, but output that does not fit ends the process. Returns the length. */
int Str_Sprintf(char *buffer, size_t size, const char *format, ...) STR_PRINTF(3, 4);
/* Fixed punctuation (decimal point ".", separator ","); output that does not fit panics. */
int Str_SprintfCLocale(char *buffer, size_t size, const char *format, ...) STR_PRINTF(3, 4);

/* A new string (free with free()); its length, terminator excluded, through length when given.
 * NULL when formatting or allocation fails. */
char *Str_Vasprintf(size_t *length, const char *format, va_list arguments) STR_PRINTF(2, 0);
char *Str_Asprintf(size_t *length, const char *format, ...) STR_PRINTF(2, 3);
/* As Str_Vasprintf / Str_Asprintf, but failure ends the process. */
char *Str_CheckedVasprintf(size_t *length, const char *format, va_list arguments) STR_PRINTF(2, 0);
char *Str_CheckedAsprintf(size_t *length, const char *format, ...) STR_PRINTF(2, 3);
#define Str_SafeAsprintf Str_CheckedAsprintf
#define Str_SafeVasprintf Str_CheckedVasprintf

wchar_t *Str_Wcscpy(wchar_t *destination, const wchar_t *source, size_t size);
wchar_t *Str_Wcscat(wchar_t *destination, const wchar_t *source, size_t size);
wchar_t *Str_Wcsncat(wchar_t *destination, size_t size, const wchar_t *source, size_t n);
int Str_Vsnwprintf(wchar_t *buffer, size_t size, const wchar_t *format, va_list arguments);
int Str_Snwprintf(wchar_t *buffer, size_t size, const wchar_t *format, ...);
int Str_Swprintf(wchar_t *buffer, size_t size, const wchar_t *format, ...);
wchar_t *Str_Vaswprintf(size_t *length, const wchar_t *format, va_list arguments);
wchar_t *Str_Aswprintf(size_t *length, const wchar_t *format, ...);
wchar_t *Str_CheckedVaswprintf(size_t *length, const wchar_t *format, va_list arguments);
wchar_t *Str_CheckedAswprintf(size_t *length, const wchar_t *format, ...);
