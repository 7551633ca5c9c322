/*
 * DictLL: the line layer of dictionary files. One line is either an assignment
 * (name = "value", the value with "|" hex escapes) or any other text, which is kept verbatim.
 */
#pragma once

#include <cstddef>
#include <cstdio>

#include "growBuf.h"

/* Parses the first line of buffer (up to the first newline or length bytes). *line gets a new
 * copy of the line without its newline; *name and *value new strings for an assignment, NULL for
 * any other line. Returns the position after the line, NULL (and *line NULL) when length is 0. */
const char *DictLL_ParseLine(const char *buffer, size_t length, char **line, char **name,
                             char **value);

/* Reads and parses one line of stream: up to a newline (a lone carriage return does not end a
 * line), without the carriage returns that end it, before the newline or at the end of the
 * text. Returns 0 on a read error, 1 at end of file, 2 for a line. */
int DictLL_ReadLine(FILE *stream, char **line, char **name, char **value);

/* Consumes the UTF-8 byte-order mark at the start of stream; otherwise rewinds it. Standard input
 * is left alone. True when a mark was skipped. */
bool DictLL_SkipBOM(FILE *stream);

/* Appends one line and its newline: name = "escaped value", or, without a name, value as it is. */
bool DictLL_MarshalLine(GrowBuf *output, const char *name, const char *value);

/* DictLL_MarshalLine into a buffer, written with one fwrite. A marshalling failure sets ENOMEM. */
bool DictLL_WriteLine(FILE *stream, const char *name, const char *value);

/* New string holding the first n bytes. */
char *DictLL_CopyN(const char *bytes, size_t n);

/* First byte at or after position that is not in the class (256 flags, one per byte value). */
const char *DictLL_SkipClass(const char *position, const bool *characterClass);
