/*
 * Encrypted files: a file kept encrypted and authenticated in fixed-size blocks, read and written
 * through a handle that behaves like a plain file. A handle opened without a key on a file that
 * is not encrypted passes every call to FileIO. Also the key files: an exported key written to
 * and read from a file.
 *
 * File format (little-endian): a sequence of stored blocks of S = D + V + M + P bytes. Block 0
 * holds the 32-byte header (magic 0x8943DD9E, version 1, D, V, M, P, plaintext size) in the clear;
 * block i >= 1 holds plaintext [(i - 1) * D, i * D) CBC-encrypted under the block's IV. Every
 * stored block is: data (D), IV (V), MAC (M = the first 16 bytes of HMAC-SHA-1 over the block
 * index as 8 bytes, the data and the IV), pad (P zero bytes).
 *
 * Results are EncFileResult values: the FileIO result codes 0 to 11, or the codes below.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto.h"
#include "fileIO.h"

/* A FileIOResult (0 to 11) or one of the module's own codes (12 to 18). */
typedef int EncFileResult;

enum : int {
  ENCFILE_SUCCESS = 0,
  ENCFILE_ERROR_BAD_MAGIC = 12,
  ENCFILE_ERROR_BAD_VERSION = 13,
  ENCFILE_ERROR_BAD_MAC = 14,
  ENCFILE_ERROR_NOMEM = 15,
  ENCFILE_ERROR_CORRUPT = 16,
  ENCFILE_ERROR_CRYPTO = 17,
  ENCFILE_ERROR_NEED_KEY = 18,
};

constexpr uint32_t ENCFILE_MAGIC = 0x8943DD9E;
constexpr uint32_t ENCFILE_VERSION = 1;
constexpr size_t ENCFILE_HEADER_SIZE = 32;

/* An open encrypted (or plain) file. */
struct EncFile;

/* A file being re-keyed: its contents are copied under the new key into tempPath
 * ("<path>.tmp<8 hex digits>"), which then replaces path. Both strings are the record's. */
struct EncFileRewrite {
  char *path;
  char *tempPath;
};

/*
 * Opens or creates path (FileIO access flags and open action; read access is always added).
 * With a key the file is encrypted: an empty file gets a new header, an existing one must be a
 * valid encrypted file readable with the key (a different key gives ENCFILE_ERROR_BAD_MAC).
 * Without a key a plain file is opened as it is and an encrypted one is refused with
 * ENCFILE_ERROR_NEED_KEY. The handle takes a reference on the key. *handle is NULL on failure.
 */
EncFileResult EncFile_Create(EncFile **handle, const char *path, uint32_t access,
                             FileIOOpenAction action, int mode, CryptoKey *key);
/* EncFile_Create with permission bits 0600. */
EncFileResult EncFile_Open(EncFile **handle, const char *path, uint32_t access,
                           FileIOOpenAction action, CryptoKey *key);

/* Reads at the position. A read at or past the plaintext end delivers the bytes up to the end and
 * gives FILEIO_READ_ERROR_EOF. A block whose MAC does not match gives ENCFILE_ERROR_BAD_MAC and
 * none of its bytes. bytesRead (may be NULL) receives the bytes delivered in every case. */
EncFileResult EncFile_Read(EncFile *handle, void *buffer, size_t length, size_t *bytesRead);
/* Writes at the position; a gap between the end and the position reads as zeros. */
EncFileResult EncFile_Write(EncFile *handle, const void *bytes, size_t length,
                            size_t *bytesWritten);
/* origin 0 begin, 1 current, 2 end (any other origin panics for an encrypted file). The new
 * position, or -1 when it would exceed 64 bits (position unchanged); below 0 gives 0. */
int64_t EncFile_Seek(EncFile *handle, int64_t offset, int origin);
/* The plaintext size (FileIO size, -1 on failure, for a plain file). */
int64_t EncFile_GetSize(EncFile *handle);
/* Grows with zeros or shrinks the plaintext; true on success. */
bool EncFile_SetSize(EncFile *handle, uint64_t size);
/* Writes the cached block and the header when they changed. */
EncFileResult EncFile_Flush(EncFile *handle);
/* Flushes, closes and frees the handle, wiping its key material: 0, or -1 when flushing or
 * closing failed. NULL gives 0. */
int EncFile_Close(EncFile *handle);
bool EncFile_IsEncrypted(const EncFile *handle);
/* The handle's FileIO descriptor. */
FileIODescriptor *EncFile_GetFileIO(EncFile *handle);
/* Forgets the file offset the handle believes the descriptor is at (call after moving it). */
void EncFileForgetOffset(EncFile *handle);

/* 0 when the file begins with the magic, ENCFILE_ERROR_BAD_MAGIC when it does not, else the
 * FileIO error of opening or reading it. */
EncFileResult EncFile_CheckMagic(const char *path);

/* Copies the plaintext of source (under sourceKey, or plain) into destination (under
 * destinationKey, or plain), created anew (overwrite: create or truncate; else it must not
 * exist). A destination that was opened is deleted when the copy fails; a destination that is the
 * source itself is refused. */
EncFileResult EncFile_CopyContents(const char *sourcePath, CryptoKey *sourceKey,
                                   const char *destinationPath, CryptoKey *destinationKey,
                                   bool overwrite);

/* Re-keying: BeginRewrite copies the file under newKey into a new temporary file beside it
 * (written to disk before it returns); FinishRewrite renames it over the original in one step;
 * AbortRewrite deletes it. Finish and Abort free the record. */
EncFileResult EncFile_BeginRewrite(const char *path, CryptoKey *oldKey, CryptoKey *newKey,
                                   EncFileRewrite **rewrite);
EncFileResult EncFile_FinishRewrite(EncFileRewrite *rewrite);
void EncFile_AbortRewrite(EncFileRewrite *rewrite);

/* The text of a result with its message id ("@&!*@*@(msg.encfile.<id>)..."); FileIO codes give
 * FileIO_MsgError's text. */
const char *EncFile_MsgError(int code);
/* The same text without the message id. */
const char *EncFile_ErrorToString(int code);

/* Key files. Import reads the whole file and imports the key text with the password (or none);
 * file errors give CRYPTO_ERROR_IO_ERROR and *key NULL. Export writes the exported text and a
 * line feed into a new file of mode 0600 that replaces path (a link at path is replaced, never
 * followed). */
CryptoError CryptoFile_ImportFromFile(const char *path, const char *password, CryptoKey **key);
CryptoError CryptoFile_ExportToFile(CryptoKey *key, const char *password, const char *path);
