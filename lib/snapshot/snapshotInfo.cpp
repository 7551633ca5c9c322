/*
 * Single snapshot records and what is kept beside them: names and descriptions, deletion,
 * screenshot arrays, sizes, NVRAM extraction, completing a native snapshot, the configuration as
 * texts and the printed summary.
 */
#include "snapshotInfo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "checkpointDumper.h"
#include "divuVov.h"
#include "dynarray.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "snapshotStateInt.h"
#include "util.h"

namespace {

// Lets DumperPtr free a dumper on every return path. unique_ptr calls the deleter just for a
// non-null pointer, and freeing does not end a restore: code that began one calls
// Dumper_EndRestore itself before the pointer goes out of scope.
struct DumperDeleter {
  void operator()(Dumper *dumper) const { Dumper_Free(dumper); }
};
using DumperPtr = std::unique_ptr<Dumper, DumperDeleter>;

/* The file's size; -1 when it cannot be read. */
int64_t SizeOf(const std::string &path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

/* A relative name made full against the working directory (relative to the VM's) or the VM's. */
std::string InWorkingDirectory(const SnapshotConfigInfo *info, const std::string &name) {
  // An absolute name such as "/vms/a/disk.vmdk" comes back unchanged; "disk.vmdk" goes on to be
  // joined with the directories. An empty name is tested first and is treated as relative.
  if (!name.empty() && name[0] == '/') {
    return name;
  }
  return SnapshotTakeString(
      Snapshot_MakeFullPath(info->workingDir.c_str(), info->vmDirectory.c_str(), name.c_str()));
}

const char *kScreenshotGroup = "MKSZOX";

/* The images a state file keeps; DUMPER (and no array) when one of them is incomplete. */
SnapshotError ReadImageArray(SnapshotConfigInfo *info, const std::string &path,
                             SnapshotScreenshotArray **result) {
  *result = nullptr;
  DumperPtr dumper(Dumper_Create());
  // The file is opened through the record first, which is why BeginRestore gets no path here,
  // unlike in Snapshot_ExtractNvram. A failure in either step returns before there is a restore to
  // end; the dumper itself goes with DumperPtr.
  if (SnapshotDumperOpenFromInfo(dumper.get(), path.c_str(), false, 0, info) == nullptr ||
      Dumper_BeginRestore(dumper.get(), nullptr, false, false) != DUMPER_ERROR_SUCCESS) {
    return SnapshotKind(SNAPSHOT_ERROR_DUMPER);
  }
  auto *array = static_cast<SnapshotScreenshotArray *>(calloc(1, sizeof(SnapshotScreenshotArray)));
  // From here on failures are gathered in ok instead of returning, so that the restore is ended
  // and the partly filled array is freed in one place below.
  bool ok = array != nullptr && Dumper_OpenGroup(dumper.get(), kScreenshotGroup);
  uint32_t count = 0;
  // Whether this item can be read decides the layout: with it the file holds a counted list,
  // without it a single image.
  if (ok && Dumper_ReadItem(dumper.get(), "checkpoint.mks.numScreenshots", -1, -1, &count, 4)) {
    // The count comes from the file, so it is bounded before it sizes an allocation: 1024 is
    // accepted, 1025 fails the whole read.
    ok = count <= 1024;
    array->images =
        ok && count > 0
            ? static_cast<SnapshotScreenshotImage *>(calloc(count, sizeof(SnapshotScreenshotImage)))
            : nullptr;
    ok = ok && (count == 0 || array->images != nullptr);
    // Set before the images are read, so that a failure part way still lets
    // Snapshot_FreeScreenshotArray visit every entry. calloc left the unread entries with null
    // data, which free accepts. With a refused count or a failed allocation it stays 0, as there
    // are no entries to visit.
    array->count = ok ? count : 0;
    for (uint32_t i = 0; ok && i < count; i++) {
      SnapshotScreenshotImage &image = array->images[i];
      void *data = nullptr;
      size_t length = 0;
      const int32_t index = static_cast<int32_t>(i);
      // The first image is kept under a name of its own, without an index; the others are indexed
      // by their position. With a count of 3, image 0 comes from "imageData" and images 1 and 2
      // from "checkpoint.mks.screenshot" at 1 and 2. The display items below are indexed from 0
      // for all of them.
      ok = (i == 0 ? SnapshotDumperBlock(dumper.get(), false, "imageData", &data, &length, 0, -1)
                   : SnapshotDumperBlock(dumper.get(), false, "checkpoint.mks.screenshot", &data,
                                         &length, 0, index)) &&
           length <= UINT32_MAX;
      // Stored before ok is looked at: a block that was read but is too long for the 32-bit size
      // then belongs to the array and is freed with it.
      image.data = data;
      image.size = static_cast<uint32_t>(length);
      ok = ok &&
           Dumper_ReadItem(dumper.get(), "checkpoint.mks.displayTopology.displayId", index, -1,
                           &image.displayId, 2) &&
           Dumper_ReadItem(dumper.get(), "checkpoint.mks.displayTopology.isPrimary", index, -1,
                           &image.primary, 2) &&
           Dumper_ReadItem(dumper.get(), "checkpoint.mks.displayTopology.positionX", index, -1,
                           &image.x, 4) &&
           Dumper_ReadItem(dumper.get(), "checkpoint.mks.displayTopology.positionY", index, -1,
                           &image.y, 4);
    }
  } else if (ok) {
    /* The older layout: one image. */
    void *data = nullptr;
    size_t length = 0;
    array->images =
        static_cast<SnapshotScreenshotImage *>(calloc(1, sizeof(SnapshotScreenshotImage)));
    ok = array->images != nullptr &&
         SnapshotDumperBlock(dumper.get(), false, "imageData", &data, &length, 0, -1) &&
         length <= UINT32_MAX;
    // Runs on failure too. Once the entry exists it takes over the block, so the cleanup below
    // frees it with the array; without an entry the block is freed directly. This layout has no
    // display items to read, so fixed values follow the data and the size.
    if (array->images != nullptr) {
      array->count = 1;
      array->images[0] = {data, static_cast<uint32_t>(length), 0, 1, 0, 0};
    } else {
      free(data);
    }
  }
  // Reached by each path on which BeginRestore succeeded, whether or not the images could be read,
  // and before the array is judged.
  Dumper_EndRestore(dumper.get(), false);
  if (!ok) {
    Snapshot_FreeScreenshotArray(array);
    return SnapshotKind(SNAPSHOT_ERROR_DUMPER);
  }
  *result = array;
  return kSnapshotSuccess;
}

// Shared by the two entry points that differ only in how they obtain the record. Both set *images
// to null beforehand, and this function relies on it: for a powered-off snapshot it returns
// success without touching *images, so callers must expect success with a null array.
SnapshotError SnapshotScreenshotEx(SnapshotConfigInfo *info, int32_t uid,
                                   SnapshotScreenshotArray **images) {
  SnapshotNode *node = SnapshotTreeFindUID(info->root, uid);
  // Uid 0 is refused even if the tree has a node for it: it does not name a snapshot here. The
  // other functions that look up a uid treat 0 the same way.
  if (node == nullptr || uid == 0) {
    return SnapshotKind(SNAPSHOT_ERROR_UNKNOWNUID);
  }
  if (node->type == 0) {
    return kSnapshotSuccess; /* powered off: no screen */
  }
  std::string path = SnapshotFindInSearchPath(info, node->fileName);
  if (path.empty()) {
    return SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
  }
  return ReadImageArray(info, path, images);
}

/* Sizes of snapshot uid of an expanded record. */
SnapshotError SizesOf(SnapshotConfigInfo *info, int32_t uid, SnapshotSizes *sizes) {
  SnapshotNode *node = uid == 0 ? nullptr : SnapshotTreeFindUID(info->root, uid);
  if (node == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
  }
  // Type 0, powered off, is accepted: such a snapshot still has disks to measure. Negative types
  // and those from SNAPSHOT_TYPE_SCREENSHOT upwards are refused.
  if (node->type < 0 || node->type >= SNAPSHOT_TYPE_SCREENSHOT) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  SnapshotSizes result{};
  std::string memoryFile;
  std::string suspend;
  if (!info->checkpointFile.empty()) {
    suspend = SnapshotFindInSearchPath(info, info->checkpointFile);
    // When the search finds nothing, the name is tried as the record gives it, before the call is
    // failed.
    int64_t size = SizeOf(suspend.empty() ? info->checkpointFile : suspend);
    if (size < 0) {
      Log(SNAPSHOT_PREFIX "Failed to get size of suspend state '%s'.\n",
          info->checkpointFile.c_str());
      return SnapshotKind(SNAPSHOT_ERROR_INVAL);
    }
    result.suspend = static_cast<uint64_t>(size);
    memoryFile = SnapshotTakeString(SnapshotMemoryFileName(suspend.c_str()));
  }
  std::string state = SnapshotFindInSearchPath(info, node->fileName);
  // The snapshot's state may be the very file the VM is suspended to, and is then counted once.
  // For a shared file of 40 bytes the result is suspend = 40 and state = 0. A state file that is
  // not found is no error and leaves 0.
  if (!state.empty() && state != suspend) {
    int64_t size = SizeOf(state);
    if (size < 0) {
      Log(SNAPSHOT_PREFIX "Failed to get size of snapshot state '%s'.\n", state.c_str());
      return SnapshotKind(SNAPSHOT_ERROR_INVAL);
    }
    result.state = static_cast<uint64_t>(size);
    // At most one memory file is counted. The name derived from the suspend state has precedence,
    // and the snapshot's own state is asked only when that gave none.
    if (memoryFile.empty()) {
      memoryFile = SnapshotTakeString(SnapshotMemoryFileName(state.c_str()));
    }
  }
  // A missing memory file is no error, as the name was only derived from the state file's name;
  // the memory size then stays 0. A file that exists but cannot be measured does fail the call.
  if (!memoryFile.empty() && File_Exists(memoryFile.c_str())) {
    int64_t size = SizeOf(memoryFile);
    if (size < 0) {
      Log(SNAPSHOT_PREFIX "Failed to get size of memory state '%s'.\n", memoryFile.c_str());
      return SnapshotKind(SNAPSHOT_ERROR_INVAL);
    }
    result.memory = static_cast<uint64_t>(size);
  }
  for (const SnapshotDiskInfo &disk : node->disks) {
    const char *path = disk.fileName.c_str();
    DiskHandle *handle = nullptr;
    // Opened read-only and without I/O, since only the space used is asked for. A disk that cannot
    // be opened ends the call, and the sizes gathered so far are dropped.
    DivuVovError error = DivuVov_Open(path, OPEN_NOIO | OPEN_RDONLY, info->userRing, &handle);
    if (DivuVov_IsFailure(error)) {
      Log(SNAPSHOT_PREFIX "Failed to open '%s' : %s (%d)\n", path, DivuVov_Err2String(error),
          static_cast<int>(DivuVov_ErrorCode(error)));
      return SnapshotErrorFromDivuVov(error);
    }
    DynArray used;
    // A failure here does not return at once, because the disk is still open and has to be closed
    // first. The error is kept and returned after the close.
    error = DivuVov_GetSpaceUsedInfo(handle, 0, 1, false, &used);
    if (DivuVov_IsFailure(error)) {
      Log(SNAPSHOT_PREFIX "Failed to get size for '%s' : %s (%d)\n", path,
          DivuVov_Err2String(error), static_cast<int>(DivuVov_ErrorCode(error)));
    } else {
      // One disk can report several named spaces, all of which count: entries of 10 and 30 bytes
      // add 40 to the total, on top of the disks before it.
      for (uint32_t i = 0; i < DynArray_Count(&used); i++) {
        result.disks += static_cast<const DivuVovNamedSpace *>(DynArray_AddressOf(&used, i))->bytes;
      }
      DivuVov_FreeNamedSpace(&used);
    }
    DivuVovError closeError = DivuVov_Close(handle);
    if (DivuVov_IsFailure(closeError)) {
      Log(SNAPSHOT_PREFIX "Failed to close '%s' : %s (%d)\n", path, DivuVov_Err2String(closeError),
          static_cast<int>(DivuVov_ErrorCode(closeError)));
      // The earlier error wins; a failed close is returned only when the query itself succeeded.
      error = DivuVov_IsFailure(error) ? error : closeError;
    }
    if (DivuVov_IsFailure(error)) {
      return SnapshotErrorFromDivuVov(error);
    }
  }
  // Replay files are looked for by full path rather than through the search path, and each one
  // must exist. Their sizes are summed.
  for (const SnapshotTovanRecord &replay : node->tovans) {
    std::string path = InWorkingDirectory(info, replay.fileName);
    int64_t size = SizeOf(path);
    if (size < 0) {
      Log(SNAPSHOT_PREFIX "Failed to get size of replay state '%s'.\n", path.c_str());
      return SnapshotKind(SNAPSHOT_ERROR_INVAL);
    }
    result.replay += static_cast<uint64_t>(size);
  }
  *sizes = result;
  return kSnapshotSuccess;
}

// The text for the printed summary. Any mode other than the two independent ones prints as
// "persistent", unknown values included.
const char *ModeName(int32_t mode) {
  switch (mode) {
    case SNAPSHOT_DISK_INDEPENDENT_PERSISTENT:
      return "ind-persistent";
    case SNAPSHOT_DISK_INDEPENDENT_NONPERSISTENT:
      return "ind-nonpersistent";
    default:
      return "persistent";
  }
}

}  // namespace

/*
 * Names, descriptions and deletion.
 */

SnapshotError Snapshot_GetInfo(const char *configPath, KeyLocatorCache *keyData,
                               KeySafeUserRing *ring, int32_t uid, char **displayName,
                               char **description, int32_t *clientFlags) {
  const char *function = "Snapshot_GetInfo";
  if (configPath == nullptr) {
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error =
      SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  if (!SnapshotFailed(error)) {
    SnapshotNode *node = uid == 0 ? nullptr : SnapshotTreeFindUID(info->root, uid);
    if (node == nullptr) {
      error = SnapshotKind(SNAPSHOT_ERROR_UNKNOWNUID);
    } else {
      if (displayName != nullptr) {
        *displayName = Util_SafeStrdup(node->displayName.c_str());
      }
      if (description != nullptr) {
        *description = Util_SafeStrdup(node->description.c_str());
      }
      if (clientFlags != nullptr) {
        *clientFlags = node->clientFlags;
      }
    }
  }
  SnapshotConfigInfoRelease(info);
  return SnapshotLogged(function, error);
}

// Changes the record in memory and then writes it, and skips the write when the change fails. The
// arguments are checked before the record is read. A null name or description is passed on as an
// empty text, so it does not mean "leave as it is" at this level.
SnapshotError Snapshot_SetInfo(const char *configPath, KeyLocatorCache *keyData,
                               KeySafeUserRing *ring, int32_t uid, const char *displayName,
                               const char *description, int32_t clientFlags, int tierCount,
                               const int32_t *tiers) {
  const char *function = "Snapshot_SetInfo";
  SnapshotError error = SnapshotChangeRefusal(configPath);
  // A null tiers pointer is accepted as long as tierCount is not positive.
  if (!SnapshotFailed(error) && (uid == 0 || (tierCount > 0 && tiers == nullptr))) {
    error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  if (SnapshotFailed(error)) {
    return SnapshotLogged(function, error);
  }
  SnapshotConfigInfo *info = nullptr;
  error = SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  if (!SnapshotFailed(error)) {
    error = SnapshotSetNodeInfo(info, uid, displayName == nullptr ? "" : displayName,
                                description == nullptr ? "" : description, clientFlags, tierCount,
                                tiers);
  }
  if (!SnapshotFailed(error)) {
    error = SnapshotConfigInfoWrite(info);
  }
  SnapshotConfigInfoRelease(info);
  return SnapshotLogged(function, error);
}

// Deletes the snapshots in uids, then writes the record whatever the deletion returned, since it
// may have stopped after some of them were gone. An empty list is refused with INVAL before the
// record is obtained.
SnapshotError Snapshot_Delete(const char *configPath, KeyLocatorCache *keyData,
                              KeySafeUserRing *ring, const int32_t *uids, int count,
                              bool withChildren, bool deleteStateFile) {
  const char *function = "Snapshot_Delete";
  SnapshotError error = SnapshotChangeRefusal(configPath);
  if (!SnapshotFailed(error) && (uids == nullptr || count <= 0)) {
    error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  if (SnapshotFailed(error)) {
    return SnapshotLogged(function, error);
  }
  SnapshotConfigInfo *info = nullptr;
  error = SnapshotConfigInfoGet(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  if (!SnapshotFailed(error)) {
    error = SnapshotDelete(info, uids, count, withChildren, deleteStateFile);
    /* What was deleted is already written; the record then keeps the consolidation mark. */
    SnapshotError written = SnapshotConfigInfoWrite(info);
    // The deletion's error comes first; a failed write is reported only when the deletion
    // succeeded.
    error = SnapshotFailed(error) ? error : written;
  }
  SnapshotConfigInfoRelease(info);
  return SnapshotLogged(function, error);
}

/*
 * Screenshots.
 */

void Snapshot_FreeScreenshotArray(SnapshotScreenshotArray *array) {
  if (array == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < array->count; i++) {
    free(array->images[i].data);
  }
  free(array->images);
  free(array);
}

// Gets the whole array and keeps the first image only. A VM that is not suspended gives success
// with a null image and size 0, so callers have to look at the image and not just at the error.
SnapshotError Snapshot_GetSuspendedScreenshot(const char *configPath, KeyLocatorCache *keyData,
                                              KeySafeUserRing *ring, void **image, uint64_t *size) {
  const char *function = "Snapshot_GetSuspendedScreenshot";
  if (configPath == nullptr || image == nullptr || size == nullptr) {
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  *image = nullptr;
  *size = 0;
  SnapshotScreenshotArray *array = nullptr;
  SnapshotError error = Snapshot_GetSuspendedScreenshotEx(configPath, keyData, ring, &array);
  if (!SnapshotFailed(error) && array != nullptr && array->count > 0) {
    *image = array->images[0].data;
    *size = array->images[0].size;
    // The buffer now belongs to the caller; clearing the entry keeps the array's release below
    // from freeing it.
    array->images[0].data = nullptr;
  }
  Snapshot_FreeScreenshotArray(array);
  // Returned without SnapshotLogged, because the Ex call has already passed it through.
  return error;
}

SnapshotError Snapshot_GetSuspendedScreenshotEx(const char *configPath, KeyLocatorCache *keyData,
                                                KeySafeUserRing *ring,
                                                SnapshotScreenshotArray **images) {
  const char *function = "Snapshot_GetSuspendedScreenshotEx";
  if (configPath == nullptr || images == nullptr) {
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  *images = nullptr;
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error =
      SnapshotConfigInfoReadAndExpand(configPath, keyData, ring, SNAPSHOT_LOCK_READ, true, &info);
  // No checkpoint file means the VM is not suspended. That is a success, and *images stays null.
  if (!SnapshotFailed(error) && !info->checkpointFile.empty()) {
    std::string path = SnapshotFindInSearchPath(info, info->checkpointFile);
    error =
        path.empty() ? SnapshotKind(SNAPSHOT_ERROR_NOTFOUND) : ReadImageArray(info, path, images);
  }
  SnapshotConfigInfoRelease(info);
  return SnapshotLogged(function, error);
}

// Reads and expands the record without a lock, then leaves the lookup to SnapshotScreenshotEx.
// *images is cleared before that, as the helper leaves it alone for a powered-off snapshot.
SnapshotError Snapshot_GetSnapshotScreenshotEx(const char *configPath, KeyLocatorCache *keyData,
                                               KeySafeUserRing *ring, int32_t uid,
                                               SnapshotScreenshotArray **images) {
  const char *function = "SnapshotGetSnapshotScreenshotEx";
  if (configPath == nullptr || images == nullptr) {
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  *images = nullptr;
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error =
      SnapshotConfigInfoReadAndExpand(configPath, keyData, ring, SNAPSHOT_LOCK_NONE, true, &info);
  if (!SnapshotFailed(error)) {
    error = SnapshotScreenshotEx(info, uid, images);
  }
  SnapshotConfigInfoRelease(info);
  return SnapshotLogged(function, error);
}

// The same lookup on a record built from texts instead of from files on disk. Only the
// configuration text is required here; databaseText is passed on unchecked. The state files
// themselves are still read from disk.
SnapshotError Snapshot_GetSnapshotScreenshotExFromBuffers(const char *configText,
                                                          const char *databaseText, int32_t uid,
                                                          SnapshotScreenshotArray **images) {
  const char *function = "SnapshotGetSnapshotScreenshotEx";
  if (configText == nullptr || images == nullptr) {
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  *images = nullptr;
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = SnapshotConfigInfoReadFromBuffers(configText, databaseText, &info);
  if (!SnapshotFailed(error)) {
    error = SnapshotScreenshotEx(info, uid, images);
  }
  // Freed rather than released: this record came from buffers, and the call that built it takes no
  // lock mode.
  SnapshotConfigInfoFree(info);
  return SnapshotLogged(function, error);
}

/*
 * Sizes.
 */

SnapshotError Snapshot_GetSize(const char *configPath, KeyLocatorCache *keyData,
                               KeySafeUserRing *ring, int32_t uid, SnapshotSizes *sizes) {
  const char *function = "Snapshot_GetSize";
  if (configPath == nullptr || sizes == nullptr) {
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error =
      SnapshotConfigInfoReadAndExpand(configPath, keyData, ring, SNAPSHOT_LOCK_READ, true, &info);
  if (!SnapshotFailed(error)) {
    error = SizesOf(info, uid, sizes);
  }
  SnapshotConfigInfoRelease(info);
  return SnapshotLogged(function, error);
}

SnapshotError Snapshot_GetSizeFromBuffers(const char *configText, const char *databaseText,
                                          int32_t uid, SnapshotSizes *sizes) {
  const char *function = "Snapshot_GetSize";
  if (configText == nullptr || sizes == nullptr) {
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = SnapshotConfigInfoReadFromBuffers(configText, databaseText, &info);
  if (!SnapshotFailed(error)) {
    error = SizesOf(info, uid, sizes);
  }
  // As with the screenshots from buffers, a record built from texts is freed, not released.
  SnapshotConfigInfoFree(info);
  return SnapshotLogged(function, error);
}

/*
 * NVRAM.
 */

SnapshotError Snapshot_ExtractNvram(const char *statePath, const char *outputPath) {
  const char *function = "Snapshot_ExtractNvram";
  if (statePath == nullptr || outputPath == nullptr) {
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  DumperPtr dumper(Dumper_Create());
  DumperError opened = Dumper_BeginRestore(dumper.get(), statePath, false, false);
  if (opened != DUMPER_ERROR_SUCCESS) {
    Log(SNAPSHOT_PREFIX "%s: Failed to open '%s': %s.\n", function, statePath,
        Dumper_ErrorString(opened));
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_DUMPER));
  }
  SnapshotError error = kSnapshotSuccess;
  void *content = nullptr;
  size_t length = 0;
  if (!Dumper_OpenGroup(dumper.get(), "Snapshot")) {
    Log(SNAPSHOT_PREFIX "%s: Failed to find snapshot in '%s'.\n", function, statePath);
    error = SnapshotKind(SNAPSHOT_ERROR_DUMPER);
  } else if (!SnapshotDumperBlock(dumper.get(), false, "nvramFile", &content, &length, 0, -1)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to read nvram content from '%s'.\n", function, statePath);
    error = SnapshotKind(SNAPSHOT_ERROR_NONVRAM);
  } else {
    FileIODescriptor file;
    FileIO_Init(&file);
    FileIOResult result =
        FileIO_Create(&file, outputPath, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE, 0600);
    if (result != FILEIO_SUCCESS) {
      Log(SNAPSHOT_PREFIX "%s: Failed to create '%s': %s.\n", function, outputPath,
          FileIO_ErrorText(result));
      error = SnapshotErrorFromFileIO(result);
    } else {
      result = FileIO_Write(&file, content, length, nullptr);
      if (result != FILEIO_SUCCESS) {
        Log(SNAPSHOT_PREFIX "%s: Failed to write nvram content to '%s': %s.\n", function,
            outputPath, FileIO_ErrorText(result));
        error = SnapshotErrorFromFileIO(result);
      }
      if (!FileIO_Close(&file)) {
        Log(SNAPSHOT_PREFIX "%s: Failed to close '%s'.\n", function, outputPath);
      }
      // Inside the branch where the create succeeded, so the file removed is the one made here; an
      // output that existed before the call is left in place.
      if (SnapshotFailed(error)) {
        /* A partial copy is no copy. */
        unlink(outputPath);
      }
    }
  }
  // Shared by all outcomes after the restore began; content is still null when the group was not
  // found, and free accepts that.
  free(content);
  if (!Dumper_EndRestore(dumper.get(), false)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to end restore from '%s'.\n", function, statePath);
  }
  return SnapshotLogged(function, error);
}

/*
 * Native snapshots, printing and the configuration as data.
 */

SnapshotError Snapshot_CompleteNativeSnapshot(const char *configPath, KeyLocatorCache *keyData,
                                              KeySafeUserRing *ring,
                                              SnapshotReparentRequest *requests, int count) {
  const char *function = "Snapshot_CompleteNativeSnapshot";
  if (configPath == nullptr || (count > 0 && requests == nullptr)) {
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = SnapshotConfigInfoReadEx(configPath, keyData, ring, SNAPSHOT_LOCK_READ,
                                                 snapshotUncommittedUID != 0, &info);
  if (SnapshotFailed(error)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to read config file %s: %s (%d)\n", function, configPath,
        Snapshot_Err2String(error), static_cast<int>(error.kind));
    return SnapshotLogged(function, error);
  }
  SnapshotConfigInfoExpandVM(info);
  for (int i = 0; i < count && !SnapshotFailed(error); i++) {
    SnapshotReparentRequest &request = requests[i];
    const SnapshotDiskInfo *disk = nullptr;
    for (const SnapshotDiskInfo &each : info->currentState->disks) {
      // A request without a device name matches no disk, and so ends as INCONSISTENT just like an
      // unknown device.
      if (request.deviceName != nullptr && each.deviceName == request.deviceName) {
        disk = &each;
        break;
      }
    }
    if (disk == nullptr) {
      Log(SNAPSHOT_PREFIX "%s: Disk %s is not configured. Failed to reparent '%s'.\n", function,
          request.deviceName == nullptr ? "" : request.deviceName,
          request.diskName == nullptr ? "" : request.diskName);
      error = SnapshotKind(SNAPSHOT_ERROR_INCONSISTENT);
      break;
    }
    // A request without a new parent asks for no change. It is skipped only after the device was
    // found, so it still has to name a configured disk, and its done mark is not set.
    if (request.newParent == nullptr) {
      continue;
    }
    if (disk->mode != SNAPSHOT_DISK_PERSISTENT) {
      Log(SNAPSHOT_PREFIX "%s: Failed to reparent non-persistent disk node %s: %s\n", function,
          request.deviceName, disk->fileName.c_str());
      error = SnapshotKind(SNAPSHOT_ERROR_INCONSISTENT);
      break;
    }
    // With redoNotWithParent set, a relative disk name is resolved against the working directory
    // first; otherwise the name is used as the record has it.
    std::string path =
        info->redoNotWithParent ? InWorkingDirectory(info, disk->fileName) : disk->fileName;
    DivuVovError diskError = DivuVov_Reparent(path.c_str(), request.newParent, ring);
    if (DivuVov_IsFailure(diskError)) {
      error = SnapshotErrorFromDivuVov(diskError);
      break;
    }
    request.done = true;
  }
  SnapshotConfigInfoRelease(info);
  return SnapshotLogged(function, error);
}

// Prints the record, the snapshot tree and the disk tree as warnings. The disk tree is built last,
// so a failure there costs only that part: the rest is already printed, and the error is logged
// and returned.
SnapshotError Snapshot_PrintInfo(const char *configPath, KeyLocatorCache *keyData,
                                 KeySafeUserRing *ring) {
  const char *function = "Snapshot_PrintInfo";
  if (configPath == nullptr) {
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error =
      SnapshotConfigInfoReadAndExpand(configPath, keyData, ring, SNAPSHOT_LOCK_READ, true, &info);
  if (SnapshotFailed(error)) {
    Log(SNAPSHOT_PREFIX "%s: %s (%d)\n", function, Snapshot_Err2String(error),
        static_cast<int>(error.kind));
    return error;
  }
  // Null when there is no current snapshot; it is then printed as an empty name.
  const SnapshotNode *current = info->currentSnapshot;
  Warning("%s: # snapshot info\n", function);
  Warning("   cfgFilename      = '%s'\n", info->configPath.c_str());
  Warning("   vmName           = '%s'\n", info->vmName.c_str());
  Warning("   vmPath           = '%s'\n", info->vmDirectory.c_str());
  Warning("   nvramFile        = '%s'\n", info->nvram.c_str());
  Warning("   currentSnapshot  = '%s'\n", current == nullptr ? "" : current->fileName.c_str());
  Warning("   fileSearchPath   = '%s'\n", info->configuredSearchPath.c_str());
  Warning("   workingDir       = '%s'\n", info->workingDir.c_str());
  Warning("   vmState          = %s\n", info->checkpointFile.c_str());
  Warning("   vmState.readOnly = %d\n", info->vmStateReadOnly ? 1 : 0);
  Warning("   needConsolidate  = %d\n", info->needConsolidate ? 1 : 0);
  Warning("   cfgDict          = %p\n", static_cast<void *>(info->config.dict));
  Warning("   quenDict         = %p\n", static_cast<void *>(info->database.dict));
  Warning("   numDisks         = %d\n", static_cast<int>(info->currentState->disks.size()));
  int index = 0;
  for (const SnapshotDiskInfo &disk : info->currentState->disks) {
    Warning("   Disk_No_%d\n", index++);
    Warning("      node          = %s\n", disk.deviceName.c_str());
    Warning("      filename      = '%s'\n", disk.fileName.c_str());
    Warning("      mode          = %s\n", ModeName(disk.mode));
  }
  std::string tree;
  SnapshotTreePrint(info->root, &tree, 0);
  Warning("   Snapshot_Tree:\n%s\n", tree.c_str());
  SnapshotDiskTreeOptions options = {0, 0, 0, 0, 0, nullptr};
  SnapshotDiskNode *disks = nullptr;
  error = SnapshotDiskTreeBuild(info, &options, &disks);
  if (!SnapshotFailed(error)) {
    SnapshotDiskTreePrint(disks);
  }
  Warning("\n");
  SnapshotDiskTreeFree(disks, false);
  SnapshotConfigInfoRelease(info);
  if (SnapshotFailed(error)) {
    Log(SNAPSHOT_PREFIX "%s: %s (%d)\n", function, Snapshot_Err2String(error),
        static_cast<int>(error.kind));
  }
  return error;
}

// Hands out the configuration and the database as texts, the form the FromBuffers functions take
// as input. All four outputs are required. The texts are made from the record while it is held
// under the read lock.
SnapshotError Snapshot_GetConfigBuffers(const char *configPath, KeyLocatorCache *keyData,
                                        KeySafeUserRing *ring, char **configText,
                                        size_t *configSize, char **databaseText,
                                        size_t *databaseSize) {
  const char *function = "Snapshot_GetConfigBuffers";
  if (configPath == nullptr || configText == nullptr || configSize == nullptr ||
      databaseText == nullptr || databaseSize == nullptr) {
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error =
      SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_READ, &info);
  if (!SnapshotFailed(error)) {
    error = SnapshotConfigInfoToBuffers(info, configText, configSize, databaseText, databaseSize);
  }
  SnapshotConfigInfoRelease(info);
  return SnapshotLogged(function, error);
}

SnapshotError Snapshot_GetConfigData(const char *configPath, KeyLocatorCache *keyData,
                                     KeySafeUserRing *ring, int32_t uid, SnapshotConfigData *data) {
  return SnapshotGetConfigData(configPath, keyData, ring, uid, false, data);
}

// Fetches the full configuration data and passes on just the configuration text, which the caller
// then owns. It asks SnapshotGetConfigData with true where Snapshot_GetConfigData passes false.
SnapshotError Snapshot_GetConfigFileData(const char *configPath, KeyLocatorCache *keyData,
                                         KeySafeUserRing *ring, int32_t uid, char **configText) {
  if (configText == nullptr) {
    return SnapshotLogged("Snapshot_GetConfigFileData", SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  *configText = nullptr;
  // Zeroed first, because SnapshotFreeConfigData below runs after a failure too and must not meet
  // undefined pointers.
  SnapshotConfigData data{};
  SnapshotError error = SnapshotGetConfigData(configPath, keyData, ring, uid, true, &data);
  if (!SnapshotFailed(error)) {
    *configText = data.configText;
    // Detaches the text from the data, so that the release below frees everything but what was
    // just handed out.
    data.configText = nullptr;
  }
  SnapshotFreeConfigData(&data);
  return error;
}
