/*
 * Growing a disk: a monolithic sparse disk is copied into a larger one that then takes its place;
 * the other growable types get their extents extended or added in place. A digest grows along.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "changeTracker.h"
#include "descriptor.h"
#include "diskCreateInt.h"
#include "diskGeometry.h"
#include "diskHandleInt.h"
#include "diskLinkInt.h"
#include "divuVovInt.h"
#include "file.h"
#include "log.h"
#include "strutil.h"

namespace {

#define GROW_PREFIX "DIVUVOV-LIB   : "

constexpr uint32_t kGrowOpenFlags = 24; /* OPEN_LOCK | OPEN_BUFFERED */

DivuVovError Error(uint32_t code) {
  return DivuVov_MakeError(code, 0, 0);
}

std::string SizeText(uint64_t sectors) {
  static const char *const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(sectors) / 2;
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    unit++;
  }
  char text[64];
  snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

void SyncDirectoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

/* The grain of the disk's first extent, 0 when it has none. */
uint64_t GrainOf(DiskHandle *handle) {
  DiskChainInfo *chainInfo = nullptr;
  if (DivuVov_IsFailure(handle->chain->interface->getInfo(handle->chain, &chainInfo))) {
    return 0;
  }
  uint64_t grain = 0;
  DiskLinkInfo *top = chainInfo->linkInfo[0];
  if (top->numExtents > 0 && top->extentInfo[0] != nullptr) {
    grain = top->extentInfo[0]->grainSize;
  }
  handle->chain->interface->freeInfo(chainInfo);
  return grain;
}

/* Bytes the disk's files take on their file system. */
uint64_t SpaceUsed(const DivuVovInfo *info) {
  uint64_t bytes = 0;
  for (int32_t i = 0; i < info->numLinks; i++) {
    struct stat st;
    if (info->linkNames[i] != nullptr && stat(info->linkNames[i], &st) == 0) {
      bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  return bytes;
}

DivuVovError CopyEntryTo(DiskHandle *from, const char *toPath, const char *const *keys,
                         size_t count) {
  DiskHandle *to = nullptr;
  DivuVovError error = DivuVov_Open(toPath, OPEN_NOIO, nullptr, &to);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  for (size_t i = 0; i < count && DivuVov_IsSuccess(error); i++) {
    char *value = nullptr;
    if (DivuVov_IsSuccess(DivuVov_DBGet(from, keys[i], &value)) && value != nullptr) {
      error = DivuVov_DBSet(to, keys[i], value);
    }
    free(value);
  }
  DivuVovError closed = DivuVov_Close(to);
  return DivuVov_IsSuccess(error) ? closed : error;
}

/*
 * A monolithic sparse disk grows by a copy of itself into a larger disk beside it, which then
 * replaces it in one rename: at every moment the disk's path names either the old disk or the
 * complete new one.
 */
DivuVovError GrowByClone(DiskHandle *handle, const char *path, KeySafeUserRing *ring,
                         uint64_t capacity, uint32_t adapter, const DivuVovInfo *info,
                         DivuVovProgressFunc progress, void *progressData, DiskHandle **newHandle) {
  const char *suffix = divuVovMiscOptions.tempFileSuffix != nullptr
                           ? divuVovMiscOptions.tempFileSuffix
                           : defaultDivuVovMiscOptions.tempFileSuffix;
  *newHandle = handle;
  const std::string temp = std::string(path) + suffix;
  if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
    Log(GROW_PREFIX "Failed to unlink '%s': %s\n", temp.c_str(), strerror(errno));
    return DivuVov_MakeErrorFromErrno(errno);
  }
  uint64_t used = SpaceUsed(info);
  uint64_t freeBytes = File_GetFreeSpace(temp.c_str(), false);
  if (freeBytes == UINT64_MAX) {
    Log(GROW_PREFIX "%s: free space check failed on %s.\n", "DivuVovGrowMonoSparseDisks",
        temp.c_str());
    return Error(DIVUVOV_INVAL);
  }
  if (freeBytes / 512 < used / 512 + divuVovMiscOptions.freeSpaceMarginSectors) {
    return Error(DIVUVOV_NOSPACE);
  }
  if (info->hasEncryptionKeys && ring == nullptr) {
    return Error(DIVUVOV_NEEDKEY);
  }

  DivuVovCreateParam param;
  DivuVovError error =
      DivuVov_InitCloneCreateParam(handle, 1, temp.c_str(), adapter, 0, 0, nullptr, &param);
  if (DivuVov_IsSuccess(error)) {
    DivuVovCreateParamQuery query = {};
    query.bits = DIVUVOV_CREATE_SET_CAPACITY | DIVUVOV_CREATE_SET_GRAIN;
    query.capacity = capacity;
    query.grainSize = GrainOf(handle);
    DivuVov_ApplyCreateOptions(&param, &query);
    param.adapterType = adapter;
    /* The digest grows on its own; the copy must not make one beside the temporary name. */
    param.createFlags |= DIVUVOV_CREATE_NO_DIGEST_CHILD;
    param.ddbCopySelection = DIVUVOV_DDB_COPY_UUID;
    bool encodingInHeader = false;
    int32_t encoding = 0;
    error = DivuVovGetEncoding(handle, &encodingInHeader, &encoding);
    if (DivuVov_IsSuccess(error)) {
      error = DivuVovCloneGrowInt(handle, nullptr, &param, progress, progressData, ring, true, true,
                                  encodingInHeader, encoding);
    }
  }
  if (DivuVov_IsFailure(error)) {
    Log(GROW_PREFIX "DivuVovCloneGrow failed for '%s': %s (%d).\n", path, DivuVov_Err2String(error),
        static_cast<int>(error));
    return error;
  }
  /* What the clone does not carry: the digest's name. */
  static const char *const kKeys[] = {"digestFilename", "digestType"};
  error = CopyEntryTo(handle, temp.c_str(), kKeys, 2);
  if (DivuVov_IsSuccess(error) && !DivuVovSyncPath(temp.c_str())) {
    error = DivuVov_MakeErrorFromErrno(errno);
  }
  if (DivuVov_IsFailure(error)) {
    DivuVov_Unlink(temp.c_str(), ring);
    return error;
  }
  error = DivuVov_Close(handle);
  if (DivuVov_IsFailure(error)) {
    Log(GROW_PREFIX "Close failed for '%s': %s (%d).\n", path, DivuVov_Err2String(error),
        static_cast<int>(error));
    unlink(temp.c_str());
    *newHandle = nullptr;
    DivuVov_Open(path, kGrowOpenFlags, ring, newHandle);
    return error;
  }
  if (rename(temp.c_str(), path) != 0) {
    int saved = errno;
    Log("Failed to rename temporary disk: %s (%d).\n", strerror(saved), saved);
    unlink(temp.c_str());
    *newHandle = nullptr;
    DivuVov_Open(path, kGrowOpenFlags, ring, newHandle);
    return DivuVov_MakeErrorFromErrno(saved);
  }
  SyncDirectoryOf(path);
  *newHandle = nullptr;
  error = DivuVov_Open(path, kGrowOpenFlags, ring, newHandle);
  if (DivuVov_IsFailure(error)) {
    Log(GROW_PREFIX "Unable to open disk '%s' : %s (%d).\n", path, DivuVov_Err2String(error),
        static_cast<int>(error));
  }
  return error;
}

/* An in-place grow: the last extent of a monolithic flat disk is extended. */
DivuVovError GrowInPlace(DiskHandle *handle, KeySafeUserRing *ring, uint64_t capacity,
                         const DivuVovInfo *info, DivuVovProgressFunc progress,
                         void *progressData) {
  if (info->createType != DIVUVOV_CREATETYPE_MONOLITHIC_FLAT) {
    char *name = DivuVov_CreateTypeNameUnchecked(info->createType);
    Log(GROW_PREFIX "Grow operation not implemented for createType = %s\n",
        name != nullptr ? name : "");
    free(name);
    return Error(DIVUVOV_NOTSUPPORTED);
  }
  DiskChainInfo *chainInfo = nullptr;
  DivuVovError error = handle->chain->interface->getInfo(handle->chain, &chainInfo);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  DiskLinkInfo *top = chainInfo->linkInfo[0];
  if (top->numExtents != 1 || top->extentInfo[0] == nullptr) {
    handle->chain->interface->freeInfo(chainInfo);
    return Error(DIVUVOV_NOTSUPPORTED);
  }
  DivuVovExtentCreateParam extent;
  memset(&extent, 0, sizeof extent);
  extent.type = EXTENT_TYPE_FLAT;
  extent.fileName = top->extentInfo[0]->fileName;
  extent.length = capacity;
  extent.access = 2;
  extent.allocation = DIVUVOV_ALLOC_ON_DEMAND;
  extent.create = false;
  error = handle->chain->interface->growLink(handle->chain, ring, &extent, 1, nullptr, true,
                                             progress, progressData);
  handle->chain->interface->freeInfo(chainInfo);
  return error;
}

/* Geometry for the new capacity: heads and sectors kept unless forced or unknown. */
DivuVovError SetGeometry(DiskHandle *handle, uint64_t capacity, uint32_t adapter, bool force) {
  uint32_t heads = 0;
  uint32_t sectors = 0;
  char *value = nullptr;
  if (DivuVov_IsSuccess(DivuVov_DBGet(handle, "geometry.heads", &value)) && value != nullptr) {
    heads = static_cast<uint32_t>(strtoul(value, nullptr, 10));
  }
  free(value);
  value = nullptr;
  if (DivuVov_IsSuccess(DivuVov_DBGet(handle, "geometry.sectors", &value)) && value != nullptr) {
    sectors = static_cast<uint32_t>(strtoul(value, nullptr, 10));
  }
  free(value);
  uint64_t cylinders = 0;
  if (force || heads == 0 || sectors == 0) {
    DiskGeometry geometry;
    if (!DiskGeometry_FromCapacity(adapter, capacity, &geometry)) {
      Log(GROW_PREFIX "Invalid disk size of %" PRIu64 " sectors specified\n", capacity);
      return Error(DIVUVOV_INVAL);
    }
    heads = geometry.heads;
    sectors = geometry.sectors;
    cylinders = geometry.cylinders;
  } else {
    cylinders = capacity / (static_cast<uint64_t>(heads) * sectors);
  }
  if (cylinders > 0x7FFFFFFF) {
    cylinders = 0x7FFFFFFF;
  }
  char text[32];
  DivuVovError error = Success();
  const struct {
    const char *key;
    uint64_t number;
  } entries[] = {
      {"geometry.cylinders", cylinders}, {"geometry.heads", heads}, {"geometry.sectors", sectors}};
  for (const auto &entry : entries) {
    snprintf(text, sizeof text, "%" PRIu64, entry.number);
    error = DivuVov_DBSet(handle, entry.key, text);
    if (DivuVov_IsFailure(error)) {
      break;
    }
  }
  return error;
}

}  // namespace

bool DivuVovSyncPath(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

DivuVovError DivuVovGrowMonoSparseDisks(DiskHandle *handle, KeySafeUserRing *ring,
                                        uint64_t capacity, bool forceGeometry,
                                        DivuVovProgressFunc progress, void *progressData,
                                        DiskHandle **newHandle) {
  *newHandle = nullptr;
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_GetInfo(handle, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  const std::string path = info->numLinks > 0 ? info->linkNames[0] : "";
  char *typeName = DivuVov_CreateTypeNameUnchecked(info->createType);
  const std::string type = typeName != nullptr ? typeName : "";
  free(typeName);
  uint32_t adapter = 0;
  bool replaced = false;
  if (DivuVov_CreateTypeHasAttribute(info->createType, DIVUVOV_CTA_ZELT)) {
    Log(GROW_PREFIX "Grow operation not supported for disks backed with '%s' type", type.c_str());
    error = Error(DIVUVOV_NOTSUPPORTED);
  } else if (info->numLinks > 1 || info->parentContentID != 0xFFFFFFFF) {
    Log(GROW_PREFIX "Cannot grow child disk.\n");
    error = Error(DIVUVOV_PARTIALCHAIN);
  } else if (DivuVov_IsFailure(error = DivuVov_GetAdapterType(handle, &adapter))) {
    Log(GROW_PREFIX "Unable to get adaptertype for '%s' : %s (%d)\n", path.c_str(),
        DivuVov_Err2String(error), static_cast<int>(error));
  } else if (!DivuVov_CreateTypeHasAttribute(info->createType, DIVUVOV_CTA_GROW)) {
    Log(GROW_PREFIX "Grow operation not implemented for createType = %s\n", type.c_str());
    error = Error(DIVUVOV_INVAL);
  } else {
    Log(GROW_PREFIX "Growing disk '%s' : createType = %s\n", path.c_str(), type.c_str());
    Log(GROW_PREFIX "Growing disk '%s' : capacity = %" PRIu64 " sectors - %s\n", path.c_str(),
        info->capacity, SizeText(info->capacity).c_str());
    Log(GROW_PREFIX "Growing disk '%s' : new capacity = %" PRIu64 " sectors - %s\n", path.c_str(),
        capacity, SizeText(capacity).c_str());
    if (capacity <= info->capacity) {
      Log(GROW_PREFIX "capacity needs to be bigger than : %" PRIu64 " (%" PRIu64 ")\n.",
          info->capacity, capacity);
      error = Error(DIVUVOV_INVAL);
    } else {
      uint64_t grain = DivuVov_CreateTypeHasAttribute(info->createType, DIVUVOV_CTA_SPARSE)
                           ? GrainOf(handle)
                           : 0;
      if (grain != 0) {
        capacity = (capacity + grain - 1) / grain * grain;
      }
      if (info->createType == DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE) {
        replaced = true;
        error = GrowByClone(handle, path.c_str(), ring, capacity, adapter, info, progress,
                            progressData, newHandle);
      } else {
        error = GrowInPlace(handle, ring, capacity, info, progress, progressData);
      }
    }
  }
  DivuVov_FreeInfo(info);
  if (!replaced) {
    *newHandle = handle;
  }
  DiskHandle *grown = *newHandle;
  if (DivuVov_IsSuccess(error) && grown != nullptr) {
    if (grown->changeTracker != nullptr) {
      uint32_t code = ChangeTracker_Resize(grown->changeTracker, capacity);
      if (code != 0) {
        Log(GROW_PREFIX ":Warning: Could not resize the change tracking info: %s.\n",
            ChangeTracker_Err2String(code));
      }
    }
    error = SetGeometry(grown, capacity, adapter, forceGeometry);
    if (DivuVov_IsFailure(error)) {
      Log(GROW_PREFIX "Unable to set geometry '%s' : %s (%d).\n", path.c_str(),
          DivuVov_Err2String(error), static_cast<int>(error));
    }
  }
  if (DivuVov_IsFailure(error)) {
    Log(GROW_PREFIX "Failed to grow disk '%s' : %s (%d).\n", path.c_str(),
        DivuVov_Err2String(error), static_cast<int>(error));
  }
  return error;
}

DivuVovError DivuVovGrowWithHandleInt(DiskHandle *handle, KeySafeUserRing *ring, uint64_t capacity,
                                      bool forceGeometry, DivuVovProgressFunc progress,
                                      void *progressData, DiskHandle **newHandle) {
  if (handle->digest == nullptr) {
    return DivuVovGrowMonoSparseDisks(handle, ring, capacity, forceGeometry, progress, progressData,
                                      newHandle);
  }
  return DivuVovDigestGrow(handle, ring, capacity, forceGeometry, progress, progressData,
                           newHandle);
}

DivuVovError DivuVov_GrowWithHandle(DiskHandle *handle, KeySafeUserRing *ring, uint64_t capacity,
                                    bool forceGeometry, DivuVovProgressFunc progress,
                                    void *progressData, DiskHandle **newHandle) {
  if (!DivuVovIsInitialized()) {
    return Error(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle) || newHandle == nullptr) {
    return Error(DIVUVOV_INVAL);
  }
  return DivuVovGrowWithHandleInt(handle, ring, capacity, forceGeometry, progress, progressData,
                                  newHandle);
}

DivuVovError DivuVov_Grow(const char *path, KeySafeUserRing *ring, uint64_t capacity,
                          bool forceGeometry, DivuVovProgressFunc progress, void *progressData) {
  if (!DivuVovIsInitialized()) {
    return Error(DIVUVOV_NOINIT);
  }
  if (path == nullptr) {
    return Error(DIVUVOV_INVAL);
  }
  DiskHandle *handle = nullptr;
  DivuVovError error = DivuVov_Open(path, kGrowOpenFlags, ring, &handle);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  DiskHandle *grown = nullptr;
  error = DivuVovGrowWithHandleInt(handle, ring, capacity, forceGeometry, progress, progressData,
                                   &grown);
  if (grown != nullptr) {
    DivuVovError closed = DivuVov_Close(grown);
    if (DivuVov_IsSuccess(error)) {
      error = closed;
    }
  }
  return error;
}
