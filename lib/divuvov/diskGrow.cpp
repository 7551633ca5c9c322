/*
 * Growing a disk: a monolithic sparse disk is copied into a larger one that then takes its place;
 * the other growable types get their extents extended or added in place. A digest grows along.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

/* A file that takes another's place keeps that file's access bits, and its owner and group where
 * this process may set them; never a set-ID bit, as whoever grows the disk (root, often) wrote its
 * bytes. */
void KeepOwnership(const std::string &from, const std::string &to) {
  struct stat st;
  if (stat(from.c_str(), &st) != 0) {
    return;
  }
  if (chown(to.c_str(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
    Log(GROW_PREFIX "Could not give '%s' the owner of '%s': %s\n", to.c_str(), from.c_str(),
        strerror(errno));
  }
  /* After the owner, whose change may clear bits of the mode. */
  if (chmod(to.c_str(), st.st_mode & 0777) != 0) {
    Log(GROW_PREFIX "Could not give '%s' the mode of '%s': %s\n", to.c_str(), from.c_str(),
        strerror(errno));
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

/* Names the tracker file in the descriptor of the disk at path (same directory). */
DivuVovError NameTrackerIn(const char *path, const char *trackerPath) {
  DiskHandle *disk = nullptr;
  DivuVovError error = DivuVov_Open(path, OPEN_NOIO, nullptr, &disk);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  error = disk->chain->interface->setChangeTrackPath(disk->chain, 0, trackerPath);
  DivuVovError closed = DivuVov_Close(disk);
  return DivuVov_IsSuccess(error) ? closed : error;
}

void ResizeTracker(ChangeTracker *tracker, uint64_t capacity) {
  uint32_t code = ChangeTracker_Resize(tracker, capacity);
  if (code != 0) {
    Log(GROW_PREFIX ":Warning: Could not resize the change tracking info: %s.\n",
        ChangeTracker_Err2String(code));
  }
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
    /* Nor a tracker: the disk's own tracker, with its history, goes on with the grown disk. */
    param.changeTracking = 1;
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
  ChangeTracker *tracker = handle->changeTracker;
  if (DivuVov_IsSuccess(error) && tracker != nullptr) {
    error = NameTrackerIn(temp.c_str(), ChangeTracker_GetFileName(tracker));
  }
  KeepOwnership(path, temp);
  if (DivuVov_IsSuccess(error) && !DivuVovSyncPath(temp.c_str())) {
    error = DivuVov_MakeErrorFromErrno(errno);
  }
  if (DivuVov_IsFailure(error)) {
    DivuVov_Unlink(temp.c_str(), ring);
    return error;
  }
  /* The tracker outlives the old disk's handle: it is resized only once the grown disk is in
   * place, so that until then it still matches the disk under the name. */
  handle->changeTracker = nullptr;
  error = DivuVov_Close(handle);
  if (DivuVov_IsFailure(error)) {
    Log(GROW_PREFIX "Close failed for '%s': %s (%d).\n", path, DivuVov_Err2String(error),
        static_cast<int>(error));
    ChangeTracker_Close(tracker);
    unlink(temp.c_str());
    *newHandle = nullptr;
    DivuVov_Open(path, kGrowOpenFlags, ring, newHandle);
    return error;
  }
  if (rename(temp.c_str(), path) != 0) {
    int saved = errno;
    Log("Failed to rename temporary disk: %s (%d).\n", strerror(saved), saved);
    ChangeTracker_Close(tracker);
    unlink(temp.c_str());
    *newHandle = nullptr;
    DivuVov_Open(path, kGrowOpenFlags, ring, newHandle);
    return DivuVov_MakeErrorFromErrno(saved);
  }
  SyncDirectoryOf(path);
  if (tracker != nullptr) {
    ResizeTracker(tracker, capacity);
    ChangeTracker_Close(tracker);
  }
  *newHandle = nullptr;
  error = DivuVov_Open(path, kGrowOpenFlags, ring, newHandle);
  if (DivuVov_IsFailure(error)) {
    Log(GROW_PREFIX "Unable to open disk '%s' : %s (%d).\n", path, DivuVov_Err2String(error),
        static_cast<int>(error));
  }
  return error;
}

/* The name of a new extent file of a split disk: the next free number with the kind's letter. */
std::string NewExtentName(const std::string &descriptorPath, uint32_t *next, const char *letter) {
  for (;; (*next)++) {
    char *name = DivuVovExtentFileName(descriptorPath.c_str(), static_cast<int32_t>(*next), letter);
    std::string text = name != nullptr ? name : "";
    free(name);
    if (!text.empty() && !File_Exists(text.c_str())) {
      (*next)++;
      /* Named as the descriptor names its extents: beside it. */
      char *base = nullptr;
      File_GetPathName(text.c_str(), nullptr, &base);
      std::string result = base != nullptr ? base : text;
      free(base);
      return result;
    }
  }
}

/*
 * An in-place grow. A flat disk's last extent is extended (a split flat disk's up to the size of
 * its extents) and the rest is added in new extents; a split sparse disk gets new extents. The
 * link makes the files, then writes the descriptor in one atomic replace; a failure removes
 * what it made and leaves the descriptor as it was.
 */
DivuVovError GrowInPlace(DiskHandle *handle, KeySafeUserRing *ring, uint64_t capacity,
                         const DivuVovInfo *info, DivuVovProgressFunc progress,
                         void *progressData) {
  uint32_t type = info->createType;
  bool flatLast = type == DIVUVOV_CREATETYPE_MONOLITHIC_FLAT || type == DIVUVOV_CREATETYPE_CUSTOM ||
                  type == DIVUVOV_CREATETYPE_TWOGB_FLAT;
  if (!flatLast && type != DIVUVOV_CREATETYPE_TWOGB_SPARSE) {
    char *name = DivuVov_CreateTypeNameUnchecked(type);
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
  uint32_t count = top->numExtents;
  const ExtentInfo *last = count > 0 ? top->extentInfo[count - 1] : nullptr;
  bool single = type == DIVUVOV_CREATETYPE_MONOLITHIC_FLAT || type == DIVUVOV_CREATETYPE_CUSTOM;
  if (last == nullptr || last->fileName == nullptr || (single && count != 1) ||
      (flatLast && last->typeId != EXTENT_TYPE_FLAT)) {
    handle->chain->interface->freeInfo(chainInfo);
    return Error(DIVUVOV_NOTSUPPORTED);
  }
  const std::string descriptorPath = top->fileName != nullptr ? top->fileName : "";
  uint64_t added = capacity - info->capacity;
  uint64_t extentSize = single
                            ? UINT64_MAX
                            : DivuVovSplitExtentSize(type, capacity, 0, false,
                                                     descriptorPath.c_str(), File_SupportsFileSize);
  /* The extent's file as this process reaches it: the link resolves a relative name against
   * the descriptor's directory, which the name already holds. */
  char *lastFull = File_FullPath(last->fileName);
  std::string lastPath = lastFull != nullptr ? lastFull : last->fileName;
  free(lastFull);
  /* The added sectors are made as the disk's were: zeroed on disk when its last file holds
   * every block it spans, else on demand. */
  struct stat lastFile = {};
  uint32_t allocation = DIVUVOV_ALLOC_ON_DEMAND;
  if (flatLast && stat(lastPath.c_str(), &lastFile) == 0 && S_ISREG(lastFile.st_mode) &&
      lastFile.st_size > 0 &&
      static_cast<uint64_t>(lastFile.st_blocks) * 512 >= static_cast<uint64_t>(lastFile.st_size)) {
    allocation = DIVUVOV_ALLOC_ZERO_PREALLOCATED;
  }

  std::vector<DivuVovExtentCreateParam> extents;
  std::vector<std::string> names;
  names.reserve(added / std::max<uint64_t>(extentSize, 1) + 2);
  bool growLast = false;
  if (flatLast && last->numSectors < extentSize) {
    uint64_t grown = std::min(extentSize - last->numSectors, added);
    DivuVovExtentCreateParam extent = {};
    names.push_back(lastPath);
    extent.type = EXTENT_TYPE_FLAT;
    extent.length = last->numSectors + grown;
    extent.access = 2;
    extent.allocation = allocation;
    extent.create = false;
    extents.push_back(extent);
    added -= grown;
    growLast = true;
  }
  uint32_t next = count;
  uint64_t grain = last->grainSize != 0 ? last->grainSize : 128;
  while (added > 0 && DivuVov_IsSuccess(error)) {
    if (extentSize == UINT64_MAX || extentSize == 0) {
      error = Error(DIVUVOV_NOTSUPPORTED);
      break;
    }
    uint64_t length = std::min(extentSize, added);
    DivuVovExtentCreateParam extent = {};
    extent.length = length;
    extent.access = 2;
    extent.create = true;
    if (flatLast) {
      names.push_back(NewExtentName(descriptorPath, &next, "f"));
      extent.type = EXTENT_TYPE_FLAT;
      extent.allocation = allocation;
    } else {
      names.push_back(NewExtentName(descriptorPath, &next, "s"));
      extent.type = EXTENT_TYPE_SPARSE;
      extent.grainSize = grain;
      extent.sparseLegacyType = 1;
    }
    extents.push_back(extent);
    added -= length;
  }
  for (size_t index = 0; index < extents.size(); index++) {
    extents[index].fileName = names[index].data();
  }
  if (DivuVov_IsSuccess(error)) {
    error = handle->chain->interface->growLink(handle->chain, ring, extents.data(),
                                               static_cast<uint32_t>(extents.size()), nullptr,
                                               growLast, progress, progressData);
  }
  handle->chain->interface->freeInfo(chainInfo);
  return error;
}

/* The open disk, once grown in place, is opened again to take up its new extents; its tracker,
 * resized first, goes on with it. */
DivuVovError ReopenGrown(DiskHandle *handle, const std::string &path, KeySafeUserRing *ring,
                         uint64_t capacity, DiskHandle **newHandle) {
  if (handle->changeTracker != nullptr) {
    ResizeTracker(handle->changeTracker, capacity);
  }
  DivuVovError error = DivuVov_Close(handle);
  if (DivuVov_IsFailure(error)) {
    Log(GROW_PREFIX "Close failed for '%s': %s (%d).\n", path.c_str(), DivuVov_Err2String(error),
        static_cast<int>(error));
  }
  *newHandle = nullptr;
  DivuVovError opened = DivuVov_Open(path.c_str(), kGrowOpenFlags, ring, newHandle);
  if (DivuVov_IsFailure(opened)) {
    Log(GROW_PREFIX "Unable to open disk '%s' : %s (%d).\n", path.c_str(),
        DivuVov_Err2String(opened), static_cast<int>(opened));
    return opened;
  }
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
        if (DivuVov_IsSuccess(error)) {
          replaced = true;
          error = ReopenGrown(handle, path, ring, capacity, newHandle);
        }
      }
    }
  }
  DivuVov_FreeInfo(info);
  if (!replaced) {
    *newHandle = handle;
  }
  DiskHandle *grown = *newHandle;
  if (DivuVov_IsSuccess(error) && grown != nullptr) {
    /* The tracker was resized before the grown disk was opened (an open of a tracker of
     * another size starts it afresh). */
    error = SetGeometry(grown, capacity, adapter, forceGeometry);
    if (DivuVov_IsFailure(error)) {
      Log(GROW_PREFIX "Unable to set geometry '%s' : %s (%d).\n", path.c_str(),
          DivuVov_Err2String(error), static_cast<int>(error));
    } else if (grown->changeTracker != nullptr) {
      error = grown->chain->interface->setChangeTrackPath(
          grown->chain, 0, ChangeTracker_GetFileName(grown->changeTracker));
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
