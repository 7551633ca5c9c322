/*
 * What the extent kinds of foreign single-file disks (the VHD kinds and the other vendor's images)
 * share: the file name of their extent line, the open of their file's storage object with its
 * one retry, and synchronous transfers on it.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "divuVovError.h"
#include "extentInterface.h"

/* The text between the first and the last double quote of the line; INVALIDDISK with the reason
 * in *failureText when either quote is missing. */
DivuVovError ForeignExtentLineFileName(const char *line, std::string *name,
                                       const char **failureText);

/* A relative name joined to the descriptor directory as flat extents join theirs; a full path,
 * a URL or an object of another backend stays as it is. */
std::string ForeignExtentJoinPath(const std::string &name, const char *directory);

/* Opens the file: the HTTP manager for URLs, the default one for buffered opens (0x10), else the
 * unbuffered one, retried once with the default manager (logging prefix "Opening unbuffered
 * failed; trying Simple"). OBJLIB with the storage error and "ObjLib_Open failed" on failure. */
DivuVovError ForeignExtentOpenObject(const char *prefix, const char *path, uint32_t openFlags,
                                     uint32_t *handleId, const char **failureText);

/* One synchronous transfer of length bytes at offset; a short transfer is an I/O error. */
DivuVovError ForeignExtentReadSync(uint32_t handleId, uint64_t offset, void *buffer, size_t length);
DivuVovError ForeignExtentWriteSync(uint32_t handleId, uint64_t offset, const void *buffer,
                                    size_t length);

/* The file's size in bytes. */
DivuVovError ForeignExtentFileSize(uint32_t handleId, uint64_t *size);

/* The file record of an extent that is the whole file at path: its name and size. */
DivuVovError ForeignExtentGetFileInfo(uint32_t handleId, const char *path, ExtentFileInfo **info);

/* Logs "<prefix>\"<name>\" : failed to <what> (<code>): <text>\n" with the display form of
 * name. */
void ForeignExtentLogFailure(const char *prefix, const char *name, const char *what,
                             DivuVovError error, const char *text);
