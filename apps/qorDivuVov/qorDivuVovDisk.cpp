/*
 * Disk-kit operations on one disk: open through the transport plugin's modes or the disk library
 * with a local or remote path, close, whole-sector reads and writes, the information record and
 * the disk data base. Reads and writes hand the caller's buffer straight to the disk library.
 */
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "divuVov.h"
#include "log.h"
#include "qorDivuVovInt.h"
#include "strutil.h"

namespace {

// QorDivuVov_GetFileModeInfo compares a handle's mode with this text, so the name does more than
// inform the caller.
constexpr char kModeFile[] = "file";
constexpr char kModeNbd[] = "nbd";

// The lock is requested in every case. Single-link and unbuffered work in reverse, each dropping a
// library flag: flags 0 give lock, parent and buffered, while single-link with read-only gives
// lock, buffered and read-only.
uint32_t QorDivuVovDiskFlags(uint32_t flags) {
  uint32_t diskFlags = OPEN_LOCK;
  if ((flags & QORDIVUVOV_FLAG_OPEN_SINGLE_LINK) == 0) {
    diskFlags |= OPEN_PARENT;
  }
  if ((flags & QORDIVUVOV_FLAG_OPEN_UNBUFFERED) == 0) {
    diskFlags |= OPEN_BUFFERED;
  }
  if ((flags & QORDIVUVOV_FLAG_OPEN_READ_ONLY) != 0) {
    diskFlags |= OPEN_RDONLY;
  }
  return diskFlags;
}

/* Opens path through the plugin connection's modes, in the plugin's order. */
QorError QorDivuVovOpenWithPlugin(QorDivuVovConnection *connection, const char *path,
                                  uint32_t diskFlags, bool readOnly, KeySafeUserRing *keyRing,
                                  DiskHandle **diskHandle, char **modeName) {
  const QorDivuVovMell &mell = qorDivuVovState.mell;
  if (mell.library == nullptr) {
    QorDivuVovWarnMellMissing();
    return QOR_E_DISK_SUBSYSTEM_INIT_FAIL;
  }
  // This ticket does not open the disk. It is fetched to register the host's thumbprint and
  // released at once, before the plugin starts.
  QorDivuVovMellTicket *ticket = nullptr;
  QorError error = mell.getNfcTicket(&connection->params, path, readOnly, &ticket);
  if (error != QOR_OK) {
    return error;
  }
  if (ticket != nullptr) {
    QorDivuVovRegisterTicketThumbprint(ticket);
    mell.freeNfcTicket(ticket);
  }

  const QorDivuVovTransportPlugin *plugin = qorDivuVovState.plugin;
  QorDivuVovTransportIterator iterator{};
  QorError pluginError =
      plugin->openFirst(connection->pluginConnection, path, diskFlags, &iterator);
  DivuVovError diskError = DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
  // Tries one mode after the other until a disk opens. The plugin ends the list with a null
  // current, and diskError keeps the outcome of the last try.
  while (*diskHandle == nullptr && iterator.current != nullptr) {
    // Catches an error of openFirst on the first round and of openNext on later ones, before the
    // iterator's path is used.
    if (pluginError != QOR_OK) {
      break;
    }
    const char *mode = iterator.modeName != nullptr ? iterator.modeName : "";
    Log("QorDivuVov: Trying to open disk %s using mode %s.\n", path, mode);
    diskError = DivuVov_Open(iterator.diskPath, diskFlags, keyRing, diskHandle);
    // The mode name comes from the iterator, so it is copied while the iteration is still open. A
    // failed copy is noticed after the loop, where the disk is closed again.
    if (DivuVov_IsSuccess(diskError)) {
      *modeName = strdup(mode);
      break;
    }
    *diskHandle = nullptr;
    pluginError = plugin->openNext(connection->pluginConnection, &iterator);
  }
  // Reached from each way out of the loop, with or without an open disk, so the plugin can always
  // finish its iteration.
  plugin->endOpen(connection->pluginConnection, &iterator);
  // A plugin error outranks the disk error. If the first mode fails and the second opens,
  // diskError holds the later success and the open counts as successful.
  if (pluginError != QOR_OK) {
    error = pluginError;
  } else if (DivuVov_IsFailure(diskError)) {
    error = QorDivuVovTranslateDivuVovError(diskError);
  } else if (*diskHandle == nullptr) {
    // The plugin offered no mode at all: nothing is open, which is no success.
    error = QOR_E_NOT_SUPPORTED;
  } else if (*modeName == nullptr) {
    error = QOR_E_OUT_OF_MEMORY;
  }
  // Keeps the rule that an error never comes with an open disk: the caller returns at once on an
  // error and closes nothing.
  if (error != QOR_OK && *diskHandle != nullptr) {
    DivuVov_Close(*diskHandle);
    *diskHandle = nullptr;
  }
  return error;
}

}  // namespace

QorError QorDivuVov_Open(QorDivuVovConnection *connection, const char *path, uint32_t flags,
                         QorDivuVovHandle **handle) {
  return QorDivuVovOpenInt(connection, path, flags, nullptr, handle);
}

// Both ways of opening end in the same handle, a disk plus a mode name of its own. The caller's
// pointer is cleared early and set only on success, so after a later error it is null.
QorError QorDivuVovOpenInt(QorDivuVovConnection *connection, const char *path, uint32_t flags,
                           KeySafeUserRing *keyRing, QorDivuVovHandle **handle) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  *handle = nullptr;
  if (connection == nullptr || connection->isRemote > 1) {
    return QOR_E_DISK_INVALID_CONNECTION;
  }
  if (path == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  QorDivuVovClearFailureCause();
  // Before the management library or a plugin hears of the path.
  if (connection->isRemote != 0) {
    QorError pathError = QorDivuVovCheckRemoteDiskPath(path);
    if (pathError != QOR_OK) {
      return pathError;
    }
  }
  uint32_t diskFlags = QorDivuVovDiskFlags(flags);
  bool readOnly = (flags & QORDIVUVOV_FLAG_OPEN_READ_ONLY) != 0;
  // Refused openly instead of being turned into a read-only open, so a caller never holds a handle
  // it wrongly takes for writable.
  if (!readOnly && connection->readOnly) {
    Log("QorDivuVov: Cannot open disk %s for read/write on a read-only connection.\n", path);
    return QOR_E_INVALID_ARG;
  }

  DiskHandle *diskHandle = nullptr;
  char *modeName = nullptr;
  // Both are needed: a connection made through a plugin and a plugin that is loaded now. Otherwise
  // the disk library opens the path itself.
  if (connection->pluginConnection != 0 && qorDivuVovState.plugin != nullptr) {
    QorError error = QorDivuVovOpenWithPlugin(connection, path, diskFlags, readOnly, keyRing,
                                              &diskHandle, &modeName);
    if (error != QOR_OK) {
      return error;
    }
  } else {
    char *diskPath = nullptr;
    QorError error = QorDivuVovBuildRemotePath(connection, path, readOnly, &diskPath);
    if (error != QOR_OK) {
      return error;
    }
    // Only a remote connection makes a connection string: on a local one the path is a file of
    // this host, even in a folder named like "user@host:port".
    if (connection->isRemote == 0) {
      diskFlags |= OPEN_LOCAL_FILE;
    }
    DivuVovError diskError = DivuVov_Open(diskPath, diskFlags, keyRing, &diskHandle);
    // A remote path carries the password or the ticket.
    explicit_bzero(diskPath, strlen(diskPath));
    free(diskPath);
    if (DivuVov_IsFailure(diskError)) {
      return QorDivuVovTranslateDivuVovError(diskError);
    }
    // Without a plugin the mode follows from the connection alone. A failed copy is caught below
    // together with a failed calloc.
    modeName = strdup(connection->isRemote != 0 ? kModeNbd : kModeFile);
  }

  auto *newHandle = static_cast<QorDivuVovHandle *>(calloc(1, sizeof(QorDivuVovHandle)));
  // Either allocation may have failed, so both are freed, which is harmless for null. The disk
  // must be closed here because no handle exists to own it.
  if (newHandle == nullptr || modeName == nullptr) {
    free(newHandle);
    free(modeName);
    DivuVov_Close(diskHandle);
    return QOR_E_OUT_OF_MEMORY;
  }
  newHandle->diskHandle = diskHandle;
  newHandle->modeName = modeName;
  *handle = newHandle;
  return QOR_OK;
}

// The handle is gone even when the close reports an error, so the caller must not try again with
// it. The error is kept in a local variable until the memory is released.
QorError QorDivuVov_Close(QorDivuVovHandle *handle) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  free(handle->modeName);
  DivuVovError error = DivuVov_Close(handle->diskHandle);
  free(handle);
  return QorDivuVovTranslateDivuVovError(error);
}

// Start and count are in sectors, so the buffer must hold 512 bytes for each: 8 sectors need 4096.
// The range is not checked here but left to the disk library.
QorError QorDivuVov_Read(QorDivuVovHandle *handle, uint64_t startSector, uint64_t numSectors,
                         uint8_t *buffer) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  if (buffer == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  return QorDivuVovTranslateDivuVovError(
      DivuVov_Read(handle->diskHandle, startSector, numSectors, buffer, nullptr, nullptr));
}

QorError QorDivuVov_Write(QorDivuVovHandle *handle, uint64_t startSector, uint64_t numSectors,
                          const uint8_t *buffer) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  if (buffer == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  return QorDivuVovTranslateDivuVovError(
      DivuVov_Write(handle->diskHandle, startSector, numSectors, buffer, nullptr, nullptr));
}

QorError QorDivuVov_Flush(QorDivuVovHandle *handle) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  return QorDivuVovTranslateDivuVovError(DivuVov_FlushAsync(handle->diskHandle, false));
}

namespace {

/* A DDB value as an unsigned 32-bit number; 0 when missing or unparsable. */
uint32_t QorDivuVovDBUint32(DiskHandle *diskHandle, const char *key) {
  char *text = nullptr;
  uint32_t value = 0;
  // The parser runs only on a value that was found. A missing key and a stored 0 look the same to
  // the caller.
  if (DivuVov_IsSuccess(DivuVov_DBGet(diskHandle, key, &text)) && text != nullptr &&
      !StrUtil_ParseUint32(&value, text)) {
    // Clears whatever a failed parse may have left in value.
    value = 0;
  }
  free(text);
  return value;
}

// Accepts any mix of upper and lower case. A null name, as from a missing key, and an unknown name
// both give the unknown adapter.
uint32_t QorDivuVovAdapterType(const char *name) {
  if (name != nullptr) {
    if (strcasecmp(name, "ide") == 0) {
      return QORDIVUVOV_ADAPTER_IDE;
    }
    if (strcasecmp(name, "buslogic") == 0) {
      return QORDIVUVOV_ADAPTER_SCSI_BUSLOGIC;
    }
    if (strcasecmp(name, "lsilogic") == 0) {
      return QORDIVUVOV_ADAPTER_SCSI_LSILOGIC;
    }
  }
  return QORDIVUVOV_ADAPTER_UNKNOWN;
}

}  // namespace

// The record is handed out only when complete, so on an error the caller's pointer is untouched.
// On success the caller owns it and releases it with QorDivuVov_FreeInfo.
QorError QorDivuVov_GetInfo(QorDivuVovHandle *handle, QorDivuVovInfo **info) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  if (info == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  DivuVovInfo *diskInfo = nullptr;
  DivuVovError error = DivuVov_GetInfo(handle->diskHandle, &diskInfo);
  if (DivuVov_IsFailure(error)) {
    return QorDivuVovTranslateDivuVovError(error);
  }
  // Zeroed memory lets QorDivuVov_FreeInfo run on a half-filled record, as happens when the copy
  // of the parent name fails.
  auto *newInfo = static_cast<QorDivuVovInfo *>(calloc(1, sizeof(QorDivuVovInfo)));
  if (newInfo == nullptr) {
    DivuVov_FreeInfo(diskInfo);
    return QOR_E_OUT_OF_MEMORY;
  }
  newInfo->capacity = diskInfo->capacity;
  newInfo->numLinks = static_cast<uint32_t>(diskInfo->numLinks);
  if (diskInfo->parentFileNameHint != nullptr) {
    newInfo->parentFileNameHint = strdup(diskInfo->parentFileNameHint);
  }
  // Tells a disk without a parent name, which is fine, from a copy that failed. It has to be
  // worked out before diskInfo is freed.
  bool copied = diskInfo->parentFileNameHint == nullptr || newInfo->parentFileNameHint != nullptr;
  DivuVov_FreeInfo(diskInfo);
  if (!copied) {
    QorDivuVov_FreeInfo(newInfo);
    return QOR_E_OUT_OF_MEMORY;
  }

  DiskHandle *diskHandle = handle->diskHandle;
  char *adapter = nullptr;
  // From here on a missing key is no error: the adapter becomes unknown, the uuid stays null and
  // geometry numbers become 0.
  DivuVov_DBGet(diskHandle, "adapterType", &adapter);
  newInfo->adapterType = QorDivuVovAdapterType(adapter);
  free(adapter);
  // The string goes straight into the record, which then owns it.
  DivuVov_DBGet(diskHandle, "uuid", &newInfo->uuid);
  newInfo->biosGeo.cylinders = QorDivuVovDBUint32(diskHandle, "geometry.biosCylinders");
  newInfo->biosGeo.heads = QorDivuVovDBUint32(diskHandle, "geometry.biosHeads");
  newInfo->biosGeo.sectors = QorDivuVovDBUint32(diskHandle, "geometry.biosSectors");
  newInfo->physGeo.cylinders = QorDivuVovDBUint32(diskHandle, "geometry.cylinders");
  newInfo->physGeo.heads = QorDivuVovDBUint32(diskHandle, "geometry.heads");
  newInfo->physGeo.sectors = QorDivuVovDBUint32(diskHandle, "geometry.sectors");
  *info = newInfo;
  return QOR_OK;
}

void QorDivuVov_FreeInfo(QorDivuVovInfo *info) {
  if (info == nullptr) {
    return;
  }
  free(info->parentFileNameHint);
  free(info->uuid);
  free(info);
}

QorError QorDivuVov_ReadMetadata(QorDivuVovHandle *handle, const char *key, char *buffer,
                                 size_t bufferSize, size_t *requiredSize) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  if (key == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  char *value = nullptr;
  DivuVovError error = DivuVov_DBGet(handle->diskHandle, key, &value);
  if (DivuVov_IsFailure(error)) {
    return QorDivuVovTranslateDivuVovError(error);
  }
  // A lookup can succeed without a value, and that too is reported as a missing key.
  if (value == nullptr) {
    return QOR_E_DISK_KEY_NOTFOUND;
  }
  QorError result = QorDivuVovCopyText(value, buffer, bufferSize, requiredSize);
  free(value);
  return result;
}

// The size includes the closing zero, so "ide" needs 4. It is reported before the buffer is
// tested, which lets a caller ask with size 0, allocate and call again.
QorError QorDivuVovCopyText(const char *value, char *buffer, size_t bufferSize,
                            size_t *requiredSize) {
  size_t needed = strlen(value) + 1;
  if (requiredSize != nullptr) {
    *requiredSize = needed;
  }
  // Text is never cut short: a buffer that is too small stays untouched.
  if (bufferSize < needed) {
    return QOR_E_BUFFER_TOOSMALL;
  }
  if (buffer != nullptr) {
    memcpy(buffer, value, needed);
  }
  return QOR_OK;
}

QorError QorDivuVov_WriteMetadata(QorDivuVovHandle *handle, const char *key, const char *value) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  if (key == nullptr || value == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  return QorDivuVovTranslateDivuVovError(DivuVov_DBSet(handle->diskHandle, key, value));
}

// Writes the keys one after another, each with its zero, and one more zero at the end. Keys "a"
// and "bc" need 2 + 3 + 1 = 6 bytes.
QorError QorDivuVov_GetMetadataKeys(QorDivuVovHandle *handle, char *buffer, size_t bufferSize,
                                    size_t *requiredSize) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  // At least one output is required. A null buffer with a place for the size is the way to ask for
  // the size first.
  if (buffer == nullptr && requiredSize == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  char **keys = DivuVov_DBEnum(handle->diskHandle);
  if (keys == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  // Starts at 1 for the final zero, so a disk without keys still needs one byte.
  size_t needed = 1;
  for (char **key = keys; *key != nullptr; key++) {
    needed += strlen(*key) + 1;
  }
  if (requiredSize != nullptr) {
    *requiredSize = needed;
  }
  QorError result = QOR_OK;
  if (bufferSize < needed) {
    result = QOR_E_BUFFER_TOOSMALL;
  } else if (buffer != nullptr) {
    char *at = buffer;
    for (char **key = keys; *key != nullptr; key++) {
      size_t length = strlen(*key) + 1;
      memcpy(at, *key, length);
      at += length;
    }
    *at = '\0';
  }
  // The list and each string in it belong to this function, so they are freed even when the buffer
  // was too small.
  for (char **key = keys; *key != nullptr; key++) {
    free(*key);
  }
  free(keys);
  return result;
}

QorError QorDivuVov_GetFileModeInfo(QorDivuVovHandle *handle, QorDivuVovFileModeInfo *info) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  if (info == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  // A handle opened through a plugin carries the plugin's mode name and is refused unless that
  // name is "file" as well.
  if (handle->modeName == nullptr || strcmp(handle->modeName, kModeFile) != 0) {
    return QOR_E_NOT_SUPPORTED;
  }
  DivuVovInfo *diskInfo = nullptr;
  DivuVovError error = DivuVov_GetInfo(handle->diskHandle, &diskInfo);
  if (DivuVov_IsFailure(error)) {
    return QorDivuVovTranslateDivuVovError(error);
  }
  info->createType = diskInfo->createType;
  info->openFlags = diskInfo->openFlags;
  // The first link's name is used, and a placeholder text stands in when there is none, so
  // fileName is never null on success.
  const char *fileName =
      diskInfo->numLinks > 0 && diskInfo->linkNames != nullptr && diskInfo->linkNames[0] != nullptr
          ? diskInfo->linkNames[0]
          : "Invalid";
  // Copied because diskInfo is freed next; the caller owns the copy. If the copy fails, createType
  // and openFlags have already been written.
  info->fileName = strdup(fileName);
  DivuVov_FreeInfo(diskInfo);
  return info->fileName != nullptr ? QOR_OK : QOR_E_OUT_OF_MEMORY;
}
