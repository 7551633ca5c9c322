/*
 * Disk-kit operations that make, copy and maintain disks: create, child, clone (local, and the
 * upload and download roads over NFC), delete, rename, grow, shrink, defragment, attach, check and
 * repair, space and parent-path queries, access preparation through the management library and
 * clean-up through the transport plugin.
 */
#include <sys/statvfs.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "divuVov.h"
#include "log.h"
#include "qorDivuVovInt.h"

namespace {

/* The caller's progress output behind the disk library's (data, done, total). */
struct QorDivuVovProgress {
  QorDivuVovProgressFunc func;
  void *data;
};

bool QorDivuVovProgressAdapter(void *state, uint64_t done, uint64_t total) {
  const auto *progress = static_cast<const QorDivuVovProgress *>(state);
  if (progress->func == nullptr) {
    return true;
  }
  double percent = total == 0 ? 100.0 : static_cast<double>(done) * 100.0 / total;
  if (percent > 100.0) {
    percent = 100.0;
  }
  return progress->func(progress->data, static_cast<int>(percent));
}

bool QorDivuVovConnectionUsable(const QorDivuVovConnection *connection) {
  return connection != nullptr && connection->isRemote <= 1;
}

/* The disk library's create record for a kit disk type; false for a type the kit cannot make. */
bool QorDivuVovFillCreateType(uint32_t diskType, DivuVovCreateParam *param) {
  constexpr uint64_t kGrain = 128;
  switch (diskType) {
    case QORDIVUVOV_DISK_MONOLITHIC_SPARSE:
      param->createType = DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE;
      param->sparse.grainSize = kGrain;
      return true;
    case QORDIVUVOV_DISK_MONOLITHIC_FLAT:
      param->createType = DIVUVOV_CREATETYPE_MONOLITHIC_FLAT;
      param->monolithicFlat.allocation = DIVUVOV_ALLOC_ZERO_PREALLOCATED;
      return true;
    case QORDIVUVOV_DISK_SPLIT_SPARSE:
      param->createType = DIVUVOV_CREATETYPE_TWOGB_SPARSE;
      param->sparse.grainSize = kGrain;
      return true;
    case QORDIVUVOV_DISK_SPLIT_FLAT:
      param->createType = DIVUVOV_CREATETYPE_TWOGB_FLAT;
      param->twoGbFlat.preallocate = true;
      return true;
    case QORDIVUVOV_DISK_CLUSTER_FLAT:
      param->createType = DIVUVOV_CREATETYPE_ZELT;
      param->zelt.allocation = DIVUVOV_ALLOC_ZERO_PREALLOCATED;
      return true;
    case QORDIVUVOV_DISK_STREAM_OPTIMIZED:
      param->createType = DIVUVOV_CREATETYPE_STREAM_OPTIMIZED;
      param->sparse.grainSize = kGrain;
      return true;
    case QORDIVUVOV_DISK_CLUSTER_SPARSE:
      param->createType = DIVUVOV_CREATETYPE_ZELT_SPARSE;
      return true;
    default:
      return false;
  }
}

/* The create record for a new disk of the kit's parameters at path. */
QorError QorDivuVovBuildCreateParam(const QorDivuVovCreateParams *params, const char *path,
                                    DivuVovCreateParam *param) {
  *param = DivuVovCreateParam{};
  if (!QorDivuVovFillCreateType(params->diskType, param)) {
    return QOR_E_INVALID_ARG;
  }
  switch (params->adapterType) {
    case QORDIVUVOV_ADAPTER_IDE:
    case QORDIVUVOV_ADAPTER_SCSI_BUSLOGIC:
    case QORDIVUVOV_ADAPTER_SCSI_LSILOGIC:
      param->adapterType = params->adapterType;
      break;
    case QORDIVUVOV_ADAPTER_UNKNOWN:
      param->adapterType = DIVUVOV_ADAPTER_NONE;
      break;
    default:
      // Any other number would reach the disk's descriptor as some other adapter.
      return QOR_E_INVALID_ARG;
  }
  param->fileName = path;
  param->capacity = params->capacity;
  return QOR_OK;
}

bool QorDivuVovPathExists(const char *path) {
  return access(path, F_OK) == 0;
}

/* The file transfers to and from other hosts need the NFC file-server client, which this build
 * lacks: the roads stop here after their local checks. */
QorError QorDivuVovNfcUnavailable(const char *operation, const char *path) {
  char *display = DivuVov_DisplayPath(path);
  Warning("QorDivuVov: %s of %s: NFC file transfer is not available in this build.\n", operation,
          display != nullptr ? display : "");
  free(display);
  return QOR_E_NOT_SUPPORTED;
}

/* A download's transfer flags for the destination's disk type; 0 for a type it cannot make. */
uint32_t QorDivuVovDownloadTypeFlags(uint32_t diskType, bool *supported) {
  *supported = true;
  switch (diskType) {
    case QORDIVUVOV_DISK_MONOLITHIC_SPARSE:
      return 0x400;
    case QORDIVUVOV_DISK_MONOLITHIC_FLAT:
      return 0x440;
    case QORDIVUVOV_DISK_SPLIT_FLAT:
      return 0x40;
    case QORDIVUVOV_DISK_CLUSTER_FLAT:
      return 8;
    case QORDIVUVOV_DISK_STREAM_OPTIMIZED:
      return 0x800;
    case QORDIVUVOV_DISK_SPLIT_SPARSE:
    case QORDIVUVOV_DISK_UNCHANGED:
      return 0;
    default:
      *supported = false;
      return 0;
  }
}

/* The directory of path, for the free-space test of a download ("." for a bare name). */
std::string QorDivuVovDirectoryOf(const char *path) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    return ".";
  }
  if (slash == path) {
    return "/";
  }
  return std::string(path, slash - path);
}

QorError QorDivuVovUpload(const QorDivuVovConnection *dstConnection, const char *dstPath) {
  if (dstConnection->params.credType != QORDIVUVOV_CRED_USERNAME_PASSWORD) {
    return QOR_E_NOT_SUPPORTED;
  }
  return QorDivuVovNfcUnavailable("Upload", dstPath);
}

QorError QorDivuVovDownload(const char *dstPath, const char *srcPath,
                            const QorDivuVovCreateParams *params, bool overwrite) {
  if (params == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  uint32_t transferFlags = overwrite ? 4 | 16 : 4;
  if (!overwrite && QorDivuVovPathExists(dstPath)) {
    return QOR_E_FILE_ALREADY_EXISTS;
  }
  bool supported = false;
  transferFlags |= QorDivuVovDownloadTypeFlags(params->diskType, &supported);
  if (!supported) {
    return QOR_E_NOT_SUPPORTED;
  }
  if (params->diskType == QORDIVUVOV_DISK_SPLIT_FLAT) {
    // A preallocated download must fit before any byte moves.
    struct statvfs fs {};
    std::string directory = QorDivuVovDirectoryOf(dstPath);
    if (statvfs(directory.c_str(), &fs) != 0) {
      return QOR_E_FILE_ERROR;
    }
    unsigned __int128 freeBytes = static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize;
    unsigned __int128 needed = static_cast<unsigned __int128>(params->capacity) * 512;
    if (freeBytes < needed) {
      return QOR_E_DISK_FULL;
    }
  }
  Log("QorDivuVov: Download of %s with transfer flags 0x%x.\n", dstPath,
      static_cast<unsigned>(transferFlags));
  return QorDivuVovNfcUnavailable("Download", srcPath);
}

/* A name next to path that no file holds yet, keeping its extension (the disk library picks
 * extent names from it). */
std::string QorDivuVovSiblingName(const char *path, const char *tag) {
  std::string text(path);
  size_t slash = text.rfind('/');
  size_t dot = text.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    dot = text.size();
  }
  for (unsigned attempt = 0;; attempt++) {
    std::string name = text.substr(0, dot) + "-" + tag + "-" + std::to_string(getpid()) + "-" +
                       std::to_string(attempt) + text.substr(dot);
    if (!QorDivuVovPathExists(name.c_str())) {
      return name;
    }
  }
}

/* Puts the finished copy at copyPath in place of the disk at path without ever leaving neither:
 * the old disk steps aside, the copy takes its name, and only then the old disk goes. */
DivuVovError QorDivuVovReplaceDisk(const char *path, const char *copyPath) {
  std::string aside = QorDivuVovSiblingName(path, "old");
  DivuVovError error = DivuVov_Rename(path, aside.c_str(), nullptr);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  error = DivuVov_Rename(copyPath, path, nullptr);
  if (DivuVov_IsFailure(error)) {
    DivuVovError back = DivuVov_Rename(aside.c_str(), path, nullptr);
    if (DivuVov_IsFailure(back)) {
      Warning("QorDivuVov: The disk %s stays at %s: %s.\n", path, aside.c_str(),
              DivuVov_Err2String(back));
    }
    return error;
  }
  DivuVovError removed = DivuVov_Unlink(aside.c_str(), nullptr);
  if (DivuVov_IsFailure(removed)) {
    Warning("QorDivuVov: The replaced disk %s could not be deleted: %s.\n", aside.c_str(),
            DivuVov_Err2String(removed));
  }
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

QorError QorDivuVovCloneLocal(const char *dstPath, QorDivuVovConnection *srcConnection,
                              const char *srcPath, const QorDivuVovCreateParams *params,
                              QorDivuVovProgress *progress, bool overwrite) {
  if (params == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  bool replace = QorDivuVovPathExists(dstPath);
  if (replace && !overwrite) {
    return QOR_E_FILE_ALREADY_EXISTS;
  }
  // An existing destination stays whole until its copy is complete.
  std::string target = replace ? QorDivuVovSiblingName(dstPath, "new") : std::string(dstPath);
  DivuVovCreateParam param;
  QorError result = QorDivuVovBuildCreateParam(params, target.c_str(), &param);
  if (result != QOR_OK) {
    return result;
  }
  char *diskPath = nullptr;
  result = QorDivuVovBuildRemotePath(srcConnection, srcPath, true, &diskPath);
  if (result != QOR_OK) {
    return result;
  }
  DiskHandle *source = nullptr;
  DivuVovError error =
      DivuVov_Open(diskPath, OPEN_PARENT | OPEN_RDONLY | OPEN_LOCK, nullptr, &source);
  explicit_bzero(diskPath, strlen(diskPath));
  free(diskPath);
  if (DivuVov_IsFailure(error)) {
    return QorDivuVovTranslateDivuVovError(error);
  }
  error = DivuVov_Clone(source, &param, QorDivuVovProgressAdapter, progress);
  DivuVov_Close(source);
  if (DivuVov_IsSuccess(error) && replace) {
    error = QorDivuVovReplaceDisk(dstPath, target.c_str());
    if (DivuVov_IsFailure(error)) {
      DivuVov_Unlink(target.c_str(), nullptr);
    }
  }
  return QorDivuVovTranslateDivuVovError(error);
}

/* Tells the management library whether the virtual machine may be moved while its disks are
 * accessed. */
QorError QorDivuVovAllowDrevan(const char *operation, const QorDivuVovConnectParams *params,
                               const char *identity, bool allow) {
  if (params == nullptr || identity == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  if (params->vmSpec == nullptr) {
    Log("QorDivuVov: %s: You must supply a VM MoRef for this operation\n", operation);
    return QOR_E_INVALID_ARG;
  }
  const QorDivuVovMell &mell = qorDivuVovState.mell;
  if (mell.library == nullptr) {
    return QOR_E_DISK_SUBSYSTEM_INIT_FAIL;
  }
  QorDivuVovConnection *connection = nullptr;
  QorError result = QorDivuVov_Connect(params, &connection);
  if (result != QOR_OK) {
    return result;
  }
  const QorDivuVovConnectParams *used = connection->isRemote != 0 ? &connection->params : params;
  result = mell.allowDrevan(used, identity, allow);
  QorDivuVov_Disconnect(connection);
  return result;
}

}  // namespace

QorError QorDivuVov_Create(QorDivuVovConnection *connection, const char *path,
                           const QorDivuVovCreateParams *params, QorDivuVovProgressFunc progress,
                           void *progressData) {
  if (!QorDivuVovConnectionUsable(connection)) {
    return QOR_E_DISK_INVALID_CONNECTION;
  }
  if (params == nullptr || connection->isRemote != 0 || path == nullptr || *path == '\0') {
    return QOR_E_INVALID_ARG;
  }
  DivuVovCreateParam param;
  QorError result = QorDivuVovBuildCreateParam(params, path, &param);
  if (result != QOR_OK) {
    return result;
  }
  QorDivuVovProgress state{progress, progressData};
  DivuVovError error = DivuVov_Create(&param, QorDivuVovProgressAdapter, &state);
  if (DivuVov_IsFailure(error)) {
    return QorDivuVovTranslateDivuVovError(error);
  }
  DiskHandle *disk = nullptr;
  error = DivuVov_Open(path, OPEN_LOCK, nullptr, &disk);
  if (DivuVov_IsFailure(error)) {
    DivuVov_Unlink(path, nullptr);
    return QorDivuVovTranslateDivuVovError(error);
  }
  std::string version = std::to_string(params->hwVersion);
  QorError set =
      QorDivuVovTranslateDivuVovError(DivuVov_DBSet(disk, "virtualHWVersion", version.c_str()));
  if (set != QOR_OK) {
    Log("QorDivuVov: QorDivuVov_Create: Error while setting h/w version - %" PRIu64 "\n", set);
  }
  return QorDivuVovTranslateDivuVovError(DivuVov_Close(disk));
}

QorError QorDivuVov_CreateChild(QorDivuVovHandle *parent, const char *childPath, uint32_t diskType,
                                QorDivuVovProgressFunc progress, void *progressData) {
  if (parent == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  if (childPath == nullptr || *childPath == '\0') {
    return QOR_E_INVALID_ARG;
  }
  DivuVovCreateParam param{};
  if (!QorDivuVovFillCreateType(diskType, &param)) {
    return QOR_E_INVALID_ARG;
  }
  param.fileName = childPath;
  QorDivuVovProgress state{progress, progressData};
  return QorDivuVovTranslateDivuVovError(
      DivuVov_CreateChild(parent->diskHandle, &param, QorDivuVovProgressAdapter, &state));
}

QorError QorDivuVov_Clone(QorDivuVovConnection *dstConnection, const char *dstPath,
                          QorDivuVovConnection *srcConnection, const char *srcPath,
                          const QorDivuVovCreateParams *params, QorDivuVovProgressFunc progress,
                          void *progressData, bool overwrite) {
  if (!QorDivuVovConnectionUsable(dstConnection) || !QorDivuVovConnectionUsable(srcConnection)) {
    return QOR_E_DISK_INVALID_CONNECTION;
  }
  if (dstPath == nullptr || srcPath == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  if (dstConnection->isRemote != 0 && srcConnection->isRemote != 0) {
    // The upload reads its source from a local file.
    return QOR_E_NOT_SUPPORTED;
  }
  if (dstConnection->isRemote != 0) {
    return QorDivuVovUpload(dstConnection, dstPath);
  }
  if (srcConnection->isRemote != 0) {
    return QorDivuVovDownload(dstPath, srcPath, params, overwrite);
  }
  QorDivuVovProgress state{progress, progressData};
  return QorDivuVovCloneLocal(dstPath, srcConnection, srcPath, params, &state, overwrite);
}

QorError QorDivuVov_Unlink(QorDivuVovConnection *connection, const char *path) {
  if (!QorDivuVovConnectionUsable(connection)) {
    return QOR_E_DISK_INVALID_CONNECTION;
  }
  if (path == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  if (connection->isRemote != 0) {
    return QorDivuVovNfcUnavailable("Delete", path);
  }
  return QorDivuVovTranslateDivuVovError(DivuVov_Unlink(path, nullptr));
}

QorError QorDivuVov_Rename(const char *srcPath, const char *dstPath) {
  if (srcPath == nullptr || dstPath == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  return QorDivuVovTranslateDivuVovError(DivuVov_Rename(srcPath, dstPath, nullptr));
}

QorError QorDivuVov_Grow(QorDivuVovConnection *connection, const char *path, uint64_t capacity,
                         bool forceGeometry, QorDivuVovProgressFunc progress, void *progressData) {
  if (!QorDivuVovConnectionUsable(connection)) {
    return QOR_E_DISK_INVALID_CONNECTION;
  }
  if (connection->isRemote != 0) {
    return QOR_E_NOT_SUPPORTED;
  }
  if (path == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  QorDivuVovProgress state{progress, progressData};
  return QorDivuVovTranslateDivuVovError(
      DivuVov_Grow(path, nullptr, capacity, forceGeometry, QorDivuVovProgressAdapter, &state));
}

QorError QorDivuVov_Shrink(QorDivuVovHandle *handle, QorDivuVovProgressFunc progress,
                           void *progressData) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  QorDivuVovProgress state{progress, progressData};
  return QorDivuVovTranslateDivuVovError(DivuVov_Shrink(
      handle->diskHandle, QorDivuVovProgressAdapter, &state, nullptr, nullptr, 0, 0));
}

QorError QorDivuVov_Defragment(QorDivuVovHandle *handle, QorDivuVovProgressFunc progress,
                               void *progressData) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  QorDivuVovProgress state{progress, progressData};
  return QorDivuVovTranslateDivuVovError(
      DivuVov_Defragment(handle->diskHandle, QorDivuVovProgressAdapter, &state, nullptr));
}

QorError QorDivuVov_Attach(QorDivuVovHandle *parent, QorDivuVovHandle *child) {
  if (parent == nullptr || child == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  DivuVovError error = DivuVov_Attach(parent->diskHandle, child->diskHandle);
  if (DivuVov_IsSuccess(error)) {
    // The child now stands for the whole chain; the parent's disk handle is gone with it.
    free(parent->modeName);
    free(parent);
  }
  return QorDivuVovTranslateDivuVovError(error);
}

QorError QorDivuVov_IsAttachPossible(QorDivuVovHandle *parent, QorDivuVovHandle *child) {
  if (parent == nullptr || child == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  return QorDivuVovTranslateDivuVovError(
      DivuVov_IsAttachPossible(child->diskHandle, parent->diskHandle));
}

QorError QorDivuVov_SpaceNeededForClone(QorDivuVovHandle *handle, uint32_t diskType,
                                        uint64_t *bytes) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  if (bytes == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  uint32_t createType = 0;
  if (diskType != QORDIVUVOV_DISK_UNCHANGED) {
    DivuVovCreateParam param{};
    if (diskType < QORDIVUVOV_DISK_MONOLITHIC_SPARSE ||
        diskType > QORDIVUVOV_DISK_STREAM_OPTIMIZED ||
        !QorDivuVovFillCreateType(diskType, &param)) {
      return QOR_E_INVALID_ARG;
    }
    createType = param.createType;
  }
  return QorDivuVovTranslateDivuVovError(
      DivuVov_SpaceNeededForClone(handle->diskHandle, createType, bytes));
}

QorError QorDivuVov_GetParentFullPath(const char *childPath, const char *parentName, char *buffer,
                                      size_t bufferSize, size_t *requiredSize) {
  if (childPath == nullptr || parentName == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  char *parentPath = nullptr;
  DivuVovError error = DivuVov_GetParentFullPath(childPath, parentName, &parentPath);
  if (DivuVov_IsFailure(error)) {
    return QorDivuVovTranslateDivuVovError(error);
  }
  if (parentPath == nullptr) {
    return QOR_E_OUT_OF_MEMORY;
  }
  QorError result = QorDivuVovCopyText(parentPath, buffer, bufferSize, requiredSize);
  free(parentPath);
  return result;
}

QorError QorDivuVov_Repair(QorDivuVovConnection *connection, const char *path, bool repair) {
  if (path == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  if (!QorDivuVovConnectionUsable(connection)) {
    return QOR_E_DISK_INVALID_CONNECTION;
  }
  if (connection->isRemote != 0) {
    // The check reads the disk's files directly.
    return QOR_E_NOT_SUPPORTED;
  }
  DivuVovCheckInfo *info = nullptr;
  DivuVovError error = DivuVov_Check(path, nullptr, &info);
  if (DivuVov_IsFailure(error)) {
    DivuVov_FreeCheckInfo(info);
    return QorDivuVovTranslateDivuVovError(error);
  }
  QorError result = QOR_OK;
  if (info != nullptr && info->unrepairable) {
    result = QOR_E_DISK_CANTREPAIR;
  } else if (info != nullptr && info->errorsFound) {
    result = repair ? QorDivuVovTranslateDivuVovError(DivuVov_Repair(path, nullptr, info))
                    : QOR_E_DISK_NEEDSREPAIR;
  }
  DivuVov_FreeCheckInfo(info);
  return result;
}

QorError QorDivuVov_PrepareForAccess(const QorDivuVovConnectParams *params, const char *identity) {
  return QorDivuVovAllowDrevan("QorDivuVov_PrepareForAccess", params, identity, false);
}

QorError QorDivuVov_EndAccess(const QorDivuVovConnectParams *params, const char *identity) {
  return QorDivuVovAllowDrevan("QorDivuVov_EndAccess", params, identity, true);
}

QorError QorDivuVov_Cleanup(const QorDivuVovConnectParams *params, uint32_t *numCleanedUp,
                            uint32_t *numRemaining) {
  if (params == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  const QorDivuVovTransportPlugin *plugin = qorDivuVovState.plugin;
  if (plugin == nullptr) {
    return QOR_E_NOT_SUPPORTED;
  }
  QorDivuVovConnection *connection = nullptr;
  QorError result = QorDivuVov_Connect(params, &connection);
  if (result != QOR_OK) {
    return result;
  }
  uint32_t credType = connection->params.credType;
  if (connection->isRemote != 0 &&
      (credType == QORDIVUVOV_CRED_USERNAME_PASSWORD || credType == QORDIVUVOV_CRED_NONE)) {
    result = plugin->cleanup(&connection->params, numCleanedUp, numRemaining);
  }
  QorDivuVov_Disconnect(connection);
  return result;
}
