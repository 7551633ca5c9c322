/*
 * Whole-disk moves: copying a disk under a new name, renaming it, re-pointing a child at another
 * parent, and copying sector ranges between two open disks.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "changeTrackerInt.h"
#include "diskCreateInt.h"
#include "diskHandleInt.h"
#include "divuVovEncryption.h"
#include "divuVovInt.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "util.h"

namespace {

constexpr uint32_t kParentCIDNone = 0xFFFFFFFF;
constexpr uint32_t kPerfHintDone = 2;
constexpr uint32_t kPerfHintSequential = 3;
constexpr size_t kBufferAlignment = 4096;

bool IsHttp(const char *path) {
  return strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0;
}

std::string DirectoryOf(const char *fullPath) {
  char *directory = nullptr;
  File_GetPathName(fullPath, &directory, nullptr);
  std::string result = directory != nullptr ? directory : "";
  free(directory);
  return result;
}

void LogFailure(const char *format, const char *name, const char *path, DivuVovError error) {
  Log(format, name, path, DivuVov_Err2String(error), static_cast<int>(error));
}

/* Every file of the single-link disk at path, extents first, descriptor last. */
void CollectExtent(void *data, const char *name, uint32_t /* count */, uint32_t /* index */) {
  static_cast<std::vector<std::string> *>(data)->emplace_back(name);
}

/* Forces the files of the disk at path, and their directory, to stable storage. */
DivuVovError SyncDiskFiles(const char *path, KeySafeUserRing *ring) {
  std::vector<std::string> files;
  DivuVovError error = DivuVov_EnumExtents(path, ring, CollectExtent, &files);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  char *full = File_FullPath(path);
  if (full == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  std::string directory = DirectoryOf(full);
  free(full);
  for (std::string &name : files) {
    if (name.empty() || name[0] != '/') {
      name = directory + "/" + name;
    }
  }
  files.emplace_back(path);
  files.push_back(ChangeTrackerFileName(path));
  files.push_back(directory);
  for (const std::string &name : files) {
    // Opened as every file of a disk is: for a caller under a judge, in the directory it held.
    FileIODescriptor file;
    FileIO_Init(&file);
    if (FileIO_OpenPlaced(&file, name.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) !=
        FILEIO_SUCCESS) {
      continue; /* a name the disk no longer uses: nothing of it to keep */
    }
    int synced = fsync(file.fd);
    int savedErrno = errno;
    FileIO_Close(&file);
    if (synced != 0) {
      return DivuVov_MakeError(DIVUVOV_FILEIO, 0, static_cast<uint32_t>(savedErrno));
    }
  }
  return Success();
}

/* The copy behind DivuVovCopy, keeping the DDB keys of selection; changeTracking as in the
 * create parameters of a clone. */
DivuVovError CopyDisk(const char *sourcePath, const char *destinationPath, KeySafeUserRing *ring,
                      uint32_t selection, uint32_t changeTracking = 0) {
  DiskHandle *source = nullptr;
  DivuVovInfo *info = nullptr;
  DivuVovError error =
      DivuVovOpenInt(sourcePath, false, OPEN_PARENT | OPEN_LOCK, ring, &source, &info, nullptr);
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "%s failed: %s (%d)\n", "DivuVovCopy", DivuVov_Err2String(error),
        static_cast<int>(error));
    return error;
  }
  bool standAlone = info->numLinks == 1;
  const CryptoCipher *cipher = info->cipher;
  DivuVov_FreeInfo(info);
  /* The copy of an encrypted disk is encrypted alike; its key safe seals the keys of every link
   * of the source, so that a copy made as a sibling opens the parents it shares. */
  DivuVovKeyList *keyList = nullptr;
  uint32_t keyCount = 0;
  DivuVovEncryption *encryption = nullptr;
  error = DivuVovChainKeyList(source, &keyList, &keyCount);
  if (DivuVov_IsSuccess(error) && keyCount > 0) {
    encryption = DivuVovEncryption_Create(1);
    if (encryption == nullptr) {
      error = Fail(DIVUVOV_CRYPTO);
    } else {
      DivuVovEncryption_SetUserRing(encryption, ring);
      if (cipher != nullptr) {
        encryption->cipher = cipher;
      }
      encryption->keyList = keyList;
    }
  }
  DivuVovCreateParam param;
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_InitCloneCreateParam(source, 1, destinationPath, 0, 0, 0, encryption, &param);
  }
  bool encodingInHeader = false;
  int32_t encoding = 0;
  if (DivuVov_IsSuccess(error)) {
    error = DivuVovGetEncoding(source, &encodingInHeader, &encoding);
  }
  if (DivuVov_IsSuccess(error)) {
    param.ddbCopySelection = selection;
    param.changeTracking = changeTracking;
    error = DivuVovCloneGrowInt(source, nullptr, &param, nullptr, nullptr, ring, false, standAlone,
                                encodingInHeader, encoding);
  }
  DivuVovEncryption_Free(encryption);
  DivuVovKeyList_Free(keyList);
  DivuVovError closed = DivuVov_Close(source);
  if (DivuVov_IsFailure(closed)) {
    LogFailure(CREATE_LIB_PREFIX "%s: failed to close '%s': %s (%d).\n", "DivuVovCopy", sourcePath,
               closed);
  }
  if (DivuVov_IsSuccess(error)) {
    error = closed;
  }
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "%s failed: %s (%d)\n", "DivuVovCopy", DivuVov_Err2String(error),
        static_cast<int>(error));
  }
  return error;
}

/* Whether both paths lie on one file system, the new one (not made yet) by the directory it
 * would be made in: 0 with *same, else the errno of the look that failed (refused, for one), for
 * which nothing may be copied. Each is looked at by its own name, as the rename will act on it
 * (for a caller under a judge, placed), never by the name of a directory above it. */
int SameFileSystem(const char *oldPath, const char *newPath, bool *same) {
  errno = 0;
  char *oldId = File_GetUniqueFileSystemID(oldPath);
  int failed = oldId == nullptr ? (errno != 0 ? errno : EIO) : 0;
  char *newId = nullptr;
  if (failed == 0) {
    errno = 0;
    newId = File_GetUniqueFileSystemID(newPath);
    failed = newId == nullptr ? (errno != 0 ? errno : EIO) : 0;
  }
  if (failed == 0) {
    *same = strcmp(oldId, newId) == 0;
  }
  free(oldId);
  free(newId);
  return failed;
}

}  // namespace

DivuVovError DivuVovParentHint(const char *childPath, const char *parentPath, char **hint) {
  *hint = nullptr;
  if (IsHttp(parentPath)) {
    *hint = Util_SafeStrdup(parentPath);
    return Success();
  }
  char *childFull = File_FullPath(childPath);
  char *parentFull = File_FullPath(parentPath);
  if (childFull == nullptr || parentFull == nullptr) {
    free(childFull);
    free(parentFull);
    return Fail(DIVUVOV_INVAL);
  }
  char *childDirectory = nullptr;
  char *parentDirectory = nullptr;
  char *parentBase = nullptr;
  File_GetPathName(childFull, &childDirectory, nullptr);
  File_GetPathName(parentFull, &parentDirectory, &parentBase);
  bool sameDirectory = childDirectory != nullptr && parentDirectory != nullptr &&
                       (strcmp(childDirectory, parentDirectory) == 0 ||
                        File_IsSameFile(childDirectory[0] != '\0' ? childDirectory : "/",
                                        parentDirectory[0] != '\0' ? parentDirectory : "/"));
  *hint = Util_SafeStrdup(sameDirectory && parentBase != nullptr ? parentBase : parentFull);
  free(childDirectory);
  free(parentDirectory);
  free(parentBase);
  free(childFull);
  free(parentFull);
  return Success();
}

DivuVovError DivuVovCopy(const char *sourcePath, const char *destinationPath,
                         KeySafeUserRing *ring) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (sourcePath == nullptr || destinationPath == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  return CopyDisk(sourcePath, destinationPath, ring, 0);
}

DivuVovError DivuVov_RenameOver(const char *oldPath, const char *newPath, uint32_t flags) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (oldPath == nullptr || newPath == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  bool inPlace = true;
  DivuVovError error = DivuVovRenameInPlace(oldPath, newPath, nullptr, &inPlace, flags);
  if (!inPlace) {
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  return DivuVov_IsSuccess(error) ? DivuVovDigestFollowRename(oldPath, newPath, nullptr) : error;
}

DivuVovError DivuVov_Rename(const char *oldPath, const char *newPath, KeySafeUserRing *ring) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (oldPath == nullptr || newPath == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  if (File_Exists(newPath)) {
    Log(CREATE_LIB_PREFIX "%s(): The destination disk %s already exists.\n", "DivuVov_Rename",
        newPath);
    return Fail(DIVUVOV_FILEEXISTS);
  }
  // A disk is copied only between file systems known to differ: a look that fails changes
  // nothing.
  bool same = false;
  if (int failed = SameFileSystem(oldPath, newPath, &same); failed != 0) {
    Log(CREATE_LIB_PREFIX "%s(): the file systems of '%s' and '%s' cannot be told: %s.\n",
        "DivuVov_Rename", oldPath, newPath, strerror(failed));
    return DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(failed));
  }
  if (same) {
    bool inPlace = true;
    DivuVovError error = DivuVovRenameInPlace(oldPath, newPath, ring, &inPlace);
    if (inPlace) {
      return DivuVov_IsSuccess(error) ? DivuVovDigestFollowRename(oldPath, newPath, ring) : error;
    }
  }
  /* Across file systems the disk is copied under its new name, made durable, and only then is
   * the old one removed: at every moment one whole copy exists under a name, and a failed copy
   * leaves nothing under the new one. The copy keeps the identity keys of the disk and a copy of
   * its change tracking. */
  DivuVovError error = CopyDisk(
      oldPath, newPath, ring,
      DIVUVOV_DDB_COPY_THIN_PROVISIONED | DIVUVOV_DDB_COPY_UUID | DIVUVOV_DDB_COPY_NATIVE_PARENT,
      3);
  if (DivuVov_IsFailure(error)) {
    LogFailure(CREATE_LIB_PREFIX "%s failed to copy disk '%s': %s (%d).\n", "DivuVov_Rename",
               oldPath, error);
    return error;
  }
  error = SyncDiskFiles(newPath, ring);
  error = DivuVov_IsSuccess(error) ? DivuVovDigestFollowRename(oldPath, newPath, ring) : error;
  if (DivuVov_IsFailure(error)) {
    LogFailure(CREATE_LIB_PREFIX "%s failed to copy disk '%s': %s (%d).\n", "DivuVov_Rename",
               oldPath, error);
    DivuVov_Unlink(newPath, ring);
    return error;
  }
  error = DivuVov_Unlink(oldPath, ring);
  if (DivuVov_IsFailure(error)) {
    LogFailure(CREATE_LIB_PREFIX "%s: failed to unlink source file '%s': %s (%d).\n",
               "DivuVov_Rename", oldPath, error);
  }
  return error;
}

/* Points the child at path (or its native snapshot parent) at newParent; the content ID it
 * expects of a plain parent is kept, so only a parent with the same data is accepted at open. */
DivuVovError DivuVovReparentInt(const char *path, const char *newParent, KeySafeUserRing *ring,
                                bool native, bool updateDeltaBytes) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (path == nullptr || newParent == nullptr || (updateDeltaBytes && !native)) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVovOpenInt(path, false, OPEN_NOIO, ring, &handle, &info, nullptr);
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "Failed to reparent '%s' : %s (%d).\n", path, DivuVov_Err2String(error),
        static_cast<int>(error));
    return error;
  }
  uint64_t estimate = ~0ULL;
  if (updateDeltaBytes) {
    /* What the child holds beyond the new parent: its own bytes and those of the native parents
     * that lie between. */
    DivuVovError estimated = DivuVovGetEstimateDeltaBytes(handle, newParent, ring, &estimate);
    if (DivuVov_IsFailure(estimated)) {
      Log(CREATE_LIB_PREFIX "%s: Failed to estimate delta bytes '%s': %s (%d)\n",
          "DivuVovReparentInt", path, DivuVov_Err2String(estimated), static_cast<int>(estimated));
      estimate = ~0ULL;
    }
  }
  char *const &hint = native ? info->nativeParentHint : info->parentFileNameHint;
  uint32_t parentCID = native ? info->nativeParentCID : info->parentContentID;
  if (hint == nullptr || parentCID == kParentCIDNone) {
    error = Fail(DIVUVOV_INVAL);
    Log(CREATE_LIB_PREFIX "Cannot reparent '%s' - no parent detected: %s (%d).\n", path,
        DivuVov_Err2String(error), static_cast<int>(error));
  }
  char *newHint = nullptr;
  if (DivuVov_IsSuccess(error)) {
    error = DivuVovParentHint(path, newParent, &newHint);
  }
  if (DivuVov_IsSuccess(error) && native) {
    DiskHandle *parent = nullptr;
    DivuVovInfo *parentInfo = nullptr;
    error = DivuVovOpenInt(newParent, false, OPEN_NOIO, ring, &parent, &parentInfo, nullptr);
    if (DivuVov_IsFailure(error)) {
      Log(CREATE_LIB_PREFIX "Failed to open native parent '%s' : %s (%d).\n", newParent,
          DivuVov_Err2String(error), static_cast<int>(error));
    } else {
      info->nativeParentCID = parentInfo->contentID;
      DivuVov_FreeInfo(parentInfo);
      DivuVovError closed = DivuVov_Close(parent);
      if (DivuVov_IsFailure(closed)) {
        Log(CREATE_LIB_PREFIX "%s: failed to close native parent'%s': %s (%d)\n",
            "DivuVovReparentInt", newParent, DivuVov_Err2String(closed), static_cast<int>(closed));
      }
    }
  }
  if (DivuVov_IsSuccess(error)) {
    char *&field = native ? info->nativeParentHint : info->parentFileNameHint;
    free(field);
    field = newHint;
    newHint = nullptr;
    error = DivuVov_SetInfo(handle, info);
  }
  if (DivuVov_IsSuccess(error) && updateDeltaBytes) {
    error = DivuVovSetDeltaBytes(handle, estimate, true);
    if (DivuVov_IsFailure(error)) {
      Log(CREATE_LIB_PREFIX "%s: Failed to set delta bytes %Lu for '%s': %s (%d)\n",
          "DivuVovReparentInt", static_cast<unsigned long long>(estimate), path,
          DivuVov_Err2String(error), static_cast<int>(error));
    }
  }
  free(newHint);
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "Failed to reparent '%s' : %s (%d).\n", path, DivuVov_Err2String(error),
        static_cast<int>(error));
  }
  DivuVov_FreeInfo(info);
  DivuVovError closed = DivuVov_Close(handle);
  error =
      DivuVov_IsSuccess(error) ? DivuVovDigestFollowReparent(path, newParent, ring, native) : error;
  return DivuVov_IsFailure(error) ? error : closed;
}

DivuVovError DivuVov_Reparent(const char *path, const char *newParent, KeySafeUserRing *ring) {
  return DivuVovReparentInt(path, newParent, ring, false, false);
}

DivuVovError DivuVov_ReparentNative(const char *path, const char *newParent, KeySafeUserRing *ring,
                                    bool updateDeltaBytes) {
  return DivuVovReparentInt(path, newParent, ring, true, updateDeltaBytes);
}

DivuVovError DivuVovCopyDataInt(DiskHandle *source, DiskHandle *destination,
                                const DivuVovCopyChunk *chunks, uint32_t numChunks, bool skipZero,
                                DivuVovProgressFunc progress, void *progressData) {
  if (numChunks == 0) {
    return Success();
  }
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(source) || !DivuVovHandleIsValid(destination) || chunks == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DivuVovInfo *sourceInfo = nullptr;
  DivuVovInfo *destinationInfo = nullptr;
  DivuVovError error = DivuVov_GetInfo(source, &sourceInfo);
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_GetInfo(destination, &destinationInfo);
  }
  uint64_t sourceCapacity = sourceInfo != nullptr ? sourceInfo->capacity : 0;
  uint64_t destinationCapacity = destinationInfo != nullptr ? destinationInfo->capacity : 0;
  DivuVov_FreeInfo(sourceInfo);
  DivuVov_FreeInfo(destinationInfo);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < numChunks; i++) {
    const DivuVovCopyChunk &chunk = chunks[i];
    if (chunk.numSectors > sourceCapacity ||
        chunk.sourceStart > sourceCapacity - chunk.numSectors ||
        chunk.numSectors > destinationCapacity ||
        chunk.destinationStart > destinationCapacity - chunk.numSectors) {
      Log(CREATE_LIB_PREFIX "%s: end of copied region beyond source or destination size.\n",
          "DivuVovCopyDataInt");
      return Fail(DIVUVOV_INVAL);
    }
    total += chunk.numSectors;
  }
  /* Two sorted passes find any overlap of the source ranges and of the destination ranges. */
  for (bool bySource : {true, false}) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (uint32_t i = 0; i < numChunks; i++) {
      uint64_t start = bySource ? chunks[i].sourceStart : chunks[i].destinationStart;
      ranges.emplace_back(start, start + chunks[i].numSectors);
    }
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); i++) {
      if (ranges[i].first < ranges[i - 1].second) {
        Log(CREATE_LIB_PREFIX "%s: overlapping area in chunk descriptor.\n", "DivuVovCopyDataInt");
        return Fail(DIVUVOV_INVAL);
      }
    }
  }
  uint64_t bufferSectors = std::max<uint64_t>(divuVovMiscOptions.copyChunkSectors, 1);
  void *buffer = ::operator new(bufferSectors * 512, std::align_val_t(kBufferAlignment));
  DivuVov_SetPerformanceHint(source, kPerfHintSequential);
  DivuVov_SetPerformanceHint(destination, kPerfHintSequential);
  uint64_t done = 0;
  for (uint32_t i = 0; i < numChunks && DivuVov_IsSuccess(error); i++) {
    for (uint64_t offset = 0; offset < chunks[i].numSectors && DivuVov_IsSuccess(error);) {
      uint64_t count = std::min(bufferSectors, chunks[i].numSectors - offset);
      error = DivuVov_Read(source, chunks[i].sourceStart + offset, count, buffer, nullptr, nullptr);
      if (DivuVov_IsFailure(error)) {
        break;
      }
      const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
      bool zero = skipZero && bytes[0] == 0 && memcmp(bytes, bytes + 1, count * 512 - 1) == 0;
      if (!zero) {
        error = DivuVov_Write(destination, chunks[i].destinationStart + offset, count, buffer,
                              nullptr, nullptr);
        if (DivuVov_IsFailure(error)) {
          break;
        }
      }
      offset += count;
      done += count;
      if (progress != nullptr && !progress(progressData, done, total)) {
        error = Fail(DIVUVOV_CANCELLED);
      }
    }
  }
  ::operator delete(buffer, std::align_val_t(kBufferAlignment));
  DivuVov_SetPerformanceHint(source, kPerfHintDone);
  DivuVov_SetPerformanceHint(destination, kPerfHintDone);
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "%s failed with %s.\n", "DivuVovCopyDataInt", DivuVov_Err2String(error));
  }
  return error;
}
