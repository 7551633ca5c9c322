/*
 * Key files: an exported key text in a file of its own.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cryptoDict.h"
#include "cryptoKey.h"
#include "encFile.h"
#include "encFileInt.h"
#include "file.h"
#include "log.h"

namespace {

// Exported key texts are a few kilobytes; anything far larger is not a key file.
constexpr int64_t kMaxKeyFileSize = 1 << 20;
// Bounds the search for a free name; a clash of 32-bit random numbers is rare, so running out
// points to some other trouble.
constexpr int kTempNameAttempts = 16;

/* Creates a new file beside path, mode 0600, exclusively (a link in its place fails the open). */
FileIOResult CreateTempBeside(const char *path, FileIODescriptor *file, std::string *tempPath) {
  FileIOResult result = FILEIO_ERROR;
  for (int attempt = 0; attempt < kTempNameAttempts; attempt++) {
    uint32_t number = 0;
    if (CryptoRandom_GetBytes(&number, sizeof number) != CRYPTO_ERROR_SUCCESS) {
      return FILEIO_ERROR;
    }
    // The suffix takes 4 characters, 8 hex digits and the terminator, 13 of the 16 bytes. The
    // number 0x1a2b gives ".tmp00001a2b".
    char suffix[16];
    snprintf(suffix, sizeof suffix, ".tmp%08" PRIx32, number);
    *tempPath = std::string(path) + suffix;
    result = FileIO_Create(file, tempPath->c_str(), FILEIO_OPEN_ACCESS_WRITE,
                           FILEIO_OPEN_CREATE_SAFE, 0600);
    // Only a taken name is worth another try. Success and other errors end the loop, and after the
    // last attempt the caller gets the "exists" error.
    if (result != FILEIO_OPEN_ERROR_EXIST) {
      break;
    }
  }
  return result;
}

}  // namespace

// Reads the whole file into memory and lets CryptoKey_Import parse it. On failure the key is null,
// and the code tells a file problem (IO_ERROR) or lack of memory (NOMEM) from an error of the
// import itself.
CryptoError CryptoFile_ImportFromFile(const char *path, const char *password, CryptoKey **key) {
  static const char kName[] = "CryptoFile_ImportFromFile";
  *key = nullptr;
  FileIODescriptor file;
  FileIO_Init(&file);
  FileIOResult result = FileIO_Open(&file, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
  if (result != FILEIO_SUCCESS) {
    Log("%s: open of %s failed: %s\n", kName, path, FileIO_ErrorText(result));
    return CRYPTO_ERROR_IO_ERROR;
  }
  int64_t size = FileIO_GetSize(&file);
  // A negative size means the query failed. A file of exactly 1048576 bytes is still accepted, and
  // both cases share one log text.
  if (size < 0 || size > kMaxKeyFileSize) {
    Log("%s: stat of %s failed\n", kName, path);
    FileIO_Close(&file);
    return CRYPTO_ERROR_IO_ERROR;
  }
  size_t length = static_cast<size_t>(size);
  // The extra byte keeps the request above zero for an empty file, where malloc(0) may return null
  // and look like exhausted memory. It is not passed to the import.
  char *buffer = static_cast<char *>(malloc(length + 1));
  if (buffer == nullptr) {
    FileIO_Close(&file);
    return CRYPTO_ERROR_NOMEM;
  }
  result = FileIO_Read(&file, buffer, length, nullptr);
  // The data is already in memory, so a failed close is logged without failing the import.
  if (FileIO_Close(&file)) {
    Log("%s: close of %s failed\n", kName, path);
  }
  CryptoError error;
  if (result != FILEIO_SUCCESS) {
    Log("%s: read of %s failed: %s\n", kName, path, FileIO_ErrorText(result));
    error = CRYPTO_ERROR_IO_ERROR;
  } else {
    error = CryptoKey_Import(buffer, length, password, key);
  }
  // The buffer held key text, so it is wiped whether or not the read and the import worked.
  Crypto_WipeAndFree(buffer, length + 1);
  if (error != CRYPTO_ERROR_SUCCESS) {
    *key = nullptr;
  }
  return error;
}

// The order is export, write, sync, close, rename. Syncing before the rename keeps a crash from
// leaving path pointing at a file whose text never reached the disk.
CryptoError CryptoFile_ExportToFile(CryptoKey *key, const char *password, const char *path) {
  static const char kName[] = "CryptoFile_ExportToFile";
  char *text = nullptr;
  size_t length = 0;
  CryptoError error = CryptoKey_Export(key, password, &text, &length);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }

  /*
   * The text goes into a new file of mode 0600 that is then renamed over path: whatever stood at
   * path (a link to another file, a file readable by others) is replaced, never written through.
   */
  FileIODescriptor file;
  FileIO_Init(&file);
  std::string tempPath;
  FileIOResult result = CreateTempBeside(path, &file, &tempPath);
  if (result != FILEIO_SUCCESS) {
    Log("%s: open failed on %s: %s\n", kName, path, FileIO_ErrorText(result));
    Crypto_WipeAndFree(text, length);
    return CRYPTO_ERROR_IO_ERROR;
  }
  error = CRYPTO_ERROR_SUCCESS;
  result = FileIO_Write(&file, text, length, nullptr);
  if (result == FILEIO_SUCCESS) {
    // The newline is written apart from the text because the exported buffer has no room promised
    // for it.
    result = FileIO_Write(&file, "\n", 1, nullptr);
  }
  if (result != FILEIO_SUCCESS) {
    Log("%s: write of %s failed: %s\n", kName, path, FileIO_ErrorText(result));
    error = CRYPTO_ERROR_IO_ERROR;
  } else if (FileIO_Sync(&file) != 0) {
    Log("%s: write of %s failed: %s\n", kName, path, strerror(errno));
    error = CRYPTO_ERROR_IO_ERROR;
  }
  // The clear copy is wiped as soon as it has been written, before the steps that can still fail.
  Crypto_WipeAndFree(text, length);
  // Unlike in the import, a failed close counts, since a delayed write error can surface here. An
  // earlier error is kept.
  if (FileIO_Close(&file)) {
    Log("%s: close failed on %s\n", kName, path);
    if (error == CRYPTO_ERROR_SUCCESS) {
      error = CRYPTO_ERROR_IO_ERROR;
    }
  }
  if (error == CRYPTO_ERROR_SUCCESS) {
    // FileRename returns an errno value, zero for success. The temporary name is in the same
    // directory, so the rename stays within one file system.
    int renameError = FileRename(tempPath.c_str(), path);
    if (renameError != 0) {
      Log("%s: open failed on %s: %s\n", kName, path, strerror(renameError));
      error = CRYPTO_ERROR_IO_ERROR;
    } else {
      // Makes the new directory entry durable as well; a failure of this step is not reported.
      EncFileSyncDirectoryOf(path);
    }
  }
  // Reached after failed writes and failed renames alike, so no stray copy of the key text stays
  // under the temporary name.
  if (error != CRYPTO_ERROR_SUCCESS) {
    File_UnlinkNoFollow(tempPath.c_str());
  }
  return error;
}
