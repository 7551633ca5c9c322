/*
 * Stand-in disk operations of the kit until it opens disks through the disk library: a local
 * path is served as a raw image of 512-byte sectors (capacity = file size / 512), read and
 * written through the file layer. Remote connections are made but their disks cannot be opened.
 * This whole file is replaced by the kit's real connection and disk operations.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "divuVovError.h"
#include "fileIO.h"
#include "qorDivuVov.h"
#include "qorError.h"

// Serves disk reads and writes from an ordinary file. A caller connects, opens a path on that
// connection, then reads, writes or asks for information through the handle until it closes it.
// The connection is consulted only while opening, to refuse remote ones. The capacity measured at
// open then bounds each transfer, and failures of the file layer are translated into the kit's own
// error codes.
struct QorDivuVovConnection {
  bool isRemote;
};

struct QorDivuVovHandle {
  FileIODescriptor file;
  // In whole sectors, measured once at open; a later change of the file's size is not noticed.
  uint64_t capacity;
};

namespace {

QorError QorDivuVovFileIOError(FileIOResult result) {
  return QorDivuVovTranslateDivuVovError(DivuVov_MakeErrorFromFileIO(result));
}

/* Sectors [start, start + count) inside the disk, and count × 512 bytes fits a size_t. */
bool QorDivuVovInRange(const QorDivuVovHandle *handle, uint64_t start, uint64_t count) {
  // Subtracting instead of adding start and count keeps huge values from wrapping round. With
  // capacity 100, start 98 and count 3, 3 <= 2 fails; start 100 with count 0 passes.
  return start <= handle->capacity && count <= handle->capacity - start &&
         count <= SIZE_MAX / QORDIVUVOV_SECTOR_SIZE;
}

}  // namespace

QorError QorDivuVov_Connect(const QorDivuVovConnectParams *params,
                            QorDivuVovConnection **connection) {
  if (connection == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  auto *newConnection = new (std::nothrow) QorDivuVovConnection{};
  if (newConnection == nullptr) {
    return QOR_E_OUT_OF_MEMORY;
  }
  // Only the presence of a server name is kept, so params need not outlive this call; null params
  // mean a local connection.
  newConnection->isRemote = params != nullptr && params->serverName != nullptr;
  *connection = newConnection;
  return QOR_OK;
}

QorError QorDivuVov_Disconnect(QorDivuVovConnection *connection) {
  if (connection == nullptr) {
    return QOR_E_DISK_INVALID_CONNECTION;
  }
  delete connection;
  return QOR_OK;
}

QorError QorDivuVov_Open(QorDivuVovConnection *connection, const char *path, uint32_t flags,
                         QorDivuVovHandle **handle) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  *handle = nullptr;
  // The output is already null here, so every failure from this point on leaves the caller without
  // a handle.
  if (connection == nullptr) {
    return QOR_E_DISK_INVALID_CONNECTION;
  }
  if (path == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  if (connection->isRemote) {
    return QOR_E_NOT_SUPPORTED;
  }
  auto *newHandle = new (std::nothrow) QorDivuVovHandle{};
  if (newHandle == nullptr) {
    return QOR_E_OUT_OF_MEMORY;
  }
  FileIO_Init(&newHandle->file);
  uint32_t access = (flags & QORDIVUVOV_FLAG_OPEN_READ_ONLY) != 0 ? FILEIO_OPEN_ACCESS_READ
                                                                  : FILEIO_OPEN_ACCESS_RW;
  FileIOResult result = FileIO_Open(&newHandle->file, path, access, FILEIO_OPEN);
  if (result != FILEIO_SUCCESS) {
    delete newHandle;
    return QorDivuVovFileIOError(result);
  }
  struct stat status;
  // Checks the opened descriptor, not the path, so the file measured is the one later read. A file
  // of 511 bytes is refused, which keeps capacity at 1 or more.
  if (fstat(newHandle->file.fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size < static_cast<off_t>(QORDIVUVOV_SECTOR_SIZE)) {
    FileIO_Close(&newHandle->file);
    delete newHandle;
    return QorDivuVovTranslateDivuVovError(DivuVov_MakeError(DIVUVOV_INVALIDDISK, 0, 0));
  }
  // Rounds down: 1300 bytes give 2 sectors, and the last 276 bytes cannot be reached.
  newHandle->capacity = static_cast<uint64_t>(status.st_size) / QORDIVUVOV_SECTOR_SIZE;
  *handle = newHandle;
  return QOR_OK;
}

QorError QorDivuVov_Close(QorDivuVovHandle *handle) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  // The handle is freed even when closing fails, so the caller must not use or close it again
  // after an error.
  bool failed = FileIO_Close(&handle->file);
  delete handle;
  return failed ? QorDivuVovFileIOError(FILEIO_ERROR) : QOR_OK;
}

QorError QorDivuVov_Read(QorDivuVovHandle *handle, uint64_t startSector, uint64_t numSectors,
                         uint8_t *buffer) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  if (buffer == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  if (!QorDivuVovInRange(handle, startSector, numSectors)) {
    return QorDivuVovTranslateDivuVovError(DivuVov_MakeError(DIVUVOV_OUTOFRANGE, 0, 0));
  }
  // The range check has to come first: it keeps both multiplications from overflowing.
  FileIOResult result = FileIO_Pread(&handle->file, buffer, numSectors * QORDIVUVOV_SECTOR_SIZE,
                                     startSector * QORDIVUVOV_SECTOR_SIZE);
  return result == FILEIO_SUCCESS ? QOR_OK : QorDivuVovFileIOError(result);
}

QorError QorDivuVov_Write(QorDivuVovHandle *handle, uint64_t startSector, uint64_t numSectors,
                          const uint8_t *buffer) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  if (buffer == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  // Since the range ends at the capacity, a write can never extend the image.
  if (!QorDivuVovInRange(handle, startSector, numSectors)) {
    return QorDivuVovTranslateDivuVovError(DivuVov_MakeError(DIVUVOV_OUTOFRANGE, 0, 0));
  }
  FileIOResult result = FileIO_Pwrite(&handle->file, buffer, numSectors * QORDIVUVOV_SECTOR_SIZE,
                                      startSector * QORDIVUVOV_SECTOR_SIZE);
  return result == FILEIO_SUCCESS ? QOR_OK : QorDivuVovFileIOError(result);
}

QorError QorDivuVov_GetInfo(QorDivuVovHandle *handle, QorDivuVovInfo **info) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  if (info == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  // Zeroed memory leaves parentFileNameHint and uuid null, which QorDivuVov_FreeInfo can pass to
  // free. It must come from the C allocator, as it is released with free, not delete.
  auto *newInfo = static_cast<QorDivuVovInfo *>(calloc(1, sizeof(QorDivuVovInfo)));
  if (newInfo == nullptr) {
    return QOR_E_OUT_OF_MEMORY;
  }
  newInfo->capacity = handle->capacity;
  newInfo->adapterType = QORDIVUVOV_ADAPTER_UNKNOWN;
  newInfo->numLinks = 1;
  *info = newInfo;
  return QOR_OK;
}

void QorDivuVov_FreeInfo(QorDivuVovInfo *info) {
  if (info == nullptr) {
    return;
  }
  // The strings belong to the record and go before it, as their pointers are lost once it is
  // freed.
  free(info->parentFileNameHint);
  free(info->uuid);
  free(info);
}
