/*
 * What a snapshot's state file holds and the VM's running state: the configuration saved in a
 * state file, a snapshot's screenshot, its backup manifest, the allocation bitmaps of its disks,
 * powering off a suspended VM or a snapshot with state, and the suspend state itself.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "checkpointDumper.h"
#include "divuVov.h"
#include "file.h"
#include "fileLock.h"
#include "fsUtil.h"
#include "log.h"
#include "snapshotStateInt.h"
#include "util.h"

namespace {

// Serves and changes the state behind a snapshot uid or behind the suspended VM. The calls that
// take a configuration path check their arguments, read a SnapshotConfigInfo, find the node in its
// tree, resolve the node's state file and open it with a Dumper. The internal variants take an
// info that is already read and leave its release to their caller; ScreenshotFromInfo is the
// exception and releases it. When a VM or snapshot is powered off, the configuration is written
// first and the memory file removed afterwards, so a failed write leaves the files in place.
struct DumperDeleter {
  void operator()(Dumper *dumper) const { Dumper_Free(dumper); }
};
using DumperPtr = std::unique_ptr<Dumper, DumperDeleter>;

// Takes over a malloc'd string and frees it, so callers can wrap a C result directly without
// keeping the pointer. Null becomes "", which the callers here treat as "no file".
std::string TakeString(char *text) {
  std::string copy = text == nullptr ? "" : text;
  free(text);
  return copy;
}

/* The state file of node through the VM directory and search path; "" when it is not found. */
std::string StateFile(const SnapshotConfigInfo *info, const SnapshotNode *node) {
  char *found = nullptr;
  if (node->fileName.empty() ||
      !SnapshotFindFileInSearchPath(info, node->fileName.c_str(), &found)) {
    // The search may have been skipped, in which case found is still null and free does nothing.
    free(found);
    return "";
  }
  return TakeString(found);
}

/* Snapshot uid's state file; UNKNOWNUID or NOTFOUND (logged) when there is none. */
SnapshotError FindStateFile(const SnapshotConfigInfo *info, int32_t uid, const char *function,
                            std::string *path) {
  const SnapshotNode *node = SnapshotTreeFindUID(info->root, uid);
  if (node == nullptr) {
    Log(SNAPSHOT_PREFIX "%s: Couldn't find snapshot with UID %d.\n", function, uid);
    return SnapshotKind(SNAPSHOT_ERROR_UNKNOWNUID);
  }
  *path = StateFile(info, node);
  // An empty path covers both a node without a file name and a file the search did not find. Both
  // are reported as NOTFOUND, and path is left empty.
  if (path->empty()) {
    Log(SNAPSHOT_PREFIX "%s: Couldn't find snapshot file '%s'.\n", function,
        node->fileName.c_str());
    return SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
  }
  return kSnapshotSuccess;
}

// Logs a failure under the function's name and passes the error through unchanged, success
// included, so it can wrap a return value directly. Wrapping the same error at two levels would
// log it twice.
SnapshotError Fail(const char *function, SnapshotError error) {
  if (SnapshotFailed(error)) {
    SnapshotLogFailure(function, error);
  }
  return error;
}

/* The refusals of a change, then the record read for update; a failed read is logged. */
SnapshotError ReadForChange(const char *configPath, KeyLocatorCache *keyData, KeySafeUserRing *ring,
                            const char *function, SnapshotConfigInfo **info) {
  // A refusal comes back before anything is read, and info is not set. It is not logged here,
  // unlike a failed read, so callers return this function's error as it is instead of passing it
  // to Fail.
  SnapshotError error = SnapshotChangeRefusal(configPath);
  if (SnapshotFailed(error)) {
    return error;
  }
  error = SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, info);
  return Fail(function, error);
}

/* The number of groups of the checkpoint at path, -1 when it cannot be read. */
int64_t CheckpointGroupCount(SnapshotConfigInfo *info, const char *path) {
  DumperPtr dumper(Dumper_Create());
  if (SnapshotDumperOpenFromInfo(dumper.get(), path, false, 0, info) == nullptr ||
      Dumper_BeginRestore(dumper.get(), nullptr, false, false) != DUMPER_ERROR_SUCCESS) {
    // Open and begin failures share the value -1, which no real count can take. The restore is
    // ended only on the other path, where it has begun.
    return -1;
  }
  int64_t count = Dumper_GetGroupCount(dumper.get());
  Dumper_EndRestore(dumper.get(), false);
  return count;
}

bool SyncFile(const char *path) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so a link is
  // never followed to some other file. A read-only descriptor is enough for fsync.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return false;
  }
  bool synced = fsync(fd) == 0;
  // The close comes first in the expression so that the descriptor is released even when fsync
  // failed; either failure makes the result false.
  return close(fd) == 0 && synced;
}

/* Reads the four allocation-map items of the open group; a map missing only some of them is
 * refused, naming those. */
SnapshotError ReadAllocMapItems(Dumper *dumper, const char *statePath, const char *diskPath,
                                SnapshotAllocMap *map) {
  // The four reads are made without stopping at the first miss, because the outcome depends on the
  // whole set: none present is a success with an empty map, all present and consistent is a map,
  // and anything between is an error. With only "allocMap" missing, for example, the log names
  // just that item.
  bool hasVersion = Dumper_ReadItem(dumper, "allocMapVersion", -1, -1, &map->version, 4);
  bool hasKbPerBit = Dumper_ReadItem(dumper, "allocMapKbPerBit", -1, -1, &map->kbPerBit, 4);
  bool hasLength = Dumper_ReadItem(dumper, "allocMapLength", -1, -1, &map->length, 4);
  void *bitmap = nullptr;
  size_t bitmapLength = 0;
  bool hasBitmap = SnapshotDumperBlock(dumper, false, "allocMap", &bitmap, &bitmapLength, 0, -1);
  if (!hasVersion && !hasKbPerBit && !hasLength && !hasBitmap) {
    Log(SNAPSHOT_PREFIX "No allocation bitmap available for %s.\n", diskPath);
    *map = SnapshotAllocMap{};
    return kSnapshotSuccess;
  }
  // The stored length counts bytes and must match the block, and the block must divide into 32-bit
  // words. A length of 4096 with a 4096-byte block passes and gives 1024 words. From here the map
  // owns the block.
  if (hasVersion && hasKbPerBit && hasLength && hasBitmap && bitmapLength == map->length &&
      bitmapLength % 4 == 0) {
    map->bitmap = static_cast<uint32_t *>(bitmap);
    return kSnapshotSuccess;
  }
  char missing[256];
  snprintf(missing, sizeof missing, "%s%s%s%s", hasVersion ? "" : " allocMapVersion",
           hasKbPerBit ? "" : " allocMapKbPerBit", hasLength ? "" : " allocMapLength",
           hasBitmap ? "" : " allocMap");
  if (hasVersion && hasKbPerBit && hasLength && hasBitmap) {
    /* All there, but the bitmap does not have the length the map gives. */
    snprintf(missing, sizeof missing, " allocMap (%zu of %u bytes)", bitmapLength, map->length);
  }
  Log(SNAPSHOT_PREFIX "%s: Incomplete allocmap for %s in %s (missing%s).\n",
      "SnapshotGetAllocMapForDisk", diskPath, statePath, missing);
  // The bitmap may have been read even though another item was missing. It was not handed to the
  // map, so it is freed here, and the map is cleared of the numbers already read into it.
  free(bitmap);
  *map = SnapshotAllocMap{};
  return SnapshotKind(SNAPSHOT_ERROR_DUMPER);
}

/* A powered-off snapshot's disk: the allocation its guest file systems leave unused. */
void AllocMapFromDisk(SnapshotConfigInfo *info, const char *diskPath, SnapshotAllocMap *map) {
  // Nothing is returned: on each early exit the map stays as the caller cleared it, and
  // SnapshotGetAllocMapForDisk reports success with a null bitmap. Callers must therefore test the
  // bitmap, not just the error.
  const char *function = "SnapshotGetAllocMapForDisk";
  DiskHandle *handle = nullptr;
  DivuVovInfo *diskInfo = nullptr;
  DivuVovError error = DivuVov_OpenWithInfo(diskPath, 13, info->userRing, &handle, &diskInfo);
  if (DivuVov_IsFailure(error)) {
    Log(SNAPSHOT_PREFIX "%s Unable to open and get info for disk '%s': %s (%d).\n", function,
        diskPath, DivuVov_Err2String(error), static_cast<int>(DivuVov_ErrorCode(error)));
    return;
  }
  // The type is copied out because diskInfo is freed on the next line. The handle is only needed
  // for this check; the unused chunks are looked up by path after it is closed.
  uint32_t createType = diskInfo->createType;
  DivuVov_FreeInfo(diskInfo);
  DivuVov_Close(handle);
  // Only sparse disks other than SESPARSE go on to the file system scan; for the others the answer
  // is an empty map.
  if (!DivuVov_IsSparseCreateType(createType) || createType == DIVUVOV_CREATETYPE_SESPARSE) {
    Log(SNAPSHOT_PREFIX "disk '%s' (not sparse) has 0 recoverable bytes.\n", diskPath);
    return;
  }
  uint32_t kbPerBit = 0;
  BitVector *bits = FsUtil_GetUnusedChunks(diskPath, info->userRing, &kbPerBit);
  if (bits == nullptr) {
    Log(SNAPSHOT_PREFIX "%s No bitmaps available for %s\n", function, diskPath);
    return;
  }
  size_t bytes = size_t{bits->numWords} * 4;
  // malloc(0) may return null, which would look like a lack of memory, so at least one byte is
  // requested. With numWords 3, bytes is 12 and exactly 12 bytes are allocated and copied.
  auto *words = static_cast<uint32_t *>(malloc(bytes == 0 ? 1 : bytes));
  if (words == nullptr) {
    Log(SNAPSHOT_PREFIX "%s Insufficient memory for bitmap for %s\n", function, diskPath);
  } else {
    memcpy(words, bits->words, bytes);
    map->kbPerBit = kbPerBit;
    map->length = static_cast<uint32_t>(bytes);
    map->bitmap = words;
    // The words were copied because bits is freed below. The device name stays null on this path,
    // unlike a map read from a state file, so only the disk path identifies the map.
    map->diskPath = Util_SafeStrdup(diskPath);
  }
  BitVector_Free(bits);
}

/* Deletes the memory file after its state went; a file outside the VM stays. */
void DeleteMemoryFile(SnapshotConfigInfo *info, const char *function, const std::string &path) {
  if (!File_Exists(path.c_str())) {
    return;
  }
  // SnapshotMayDelete is asked before the unlink, so a file it refuses is not touched. Either
  // outcome is only logged: by now the configuration no longer refers to the state, and the change
  // stands.
  if (!SnapshotMayDelete(info, path) || File_UnlinkNoFollow(path.c_str()) != 0) {
    Log(SNAPSHOT_PREFIX "%s: Failed to delete mainMem file '%s'\n", function, path.c_str());
  }
}

SnapshotError PowerOffSnapshot(SnapshotConfigInfo *info, int32_t uid) {
  const char *function = "SnapshotPowerOffSnapshot";
  SnapshotNode *node = SnapshotTreeFindUID(info->root, uid);
  if (node == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_UNKNOWNUID);
  }
  // Only types 1 and 2 can be powered off. The type becomes 0 below, so a second call for the same
  // snapshot ends here with INVAL.
  if (node->type != 1 && node->type != 2) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  std::string stateFile = StateFile(info, node);
  std::string memoryFile;
  FileLockToken *lock = nullptr;
  // The snapshot's state file can also be the file the VM is suspended to. Its memory file is then
  // still needed for resuming, so it is neither locked nor deleted. This relies on the caller
  // having expanded info, since both paths are compared as files.
  bool isCheckpoint = !stateFile.empty() && !info->checkpointFile.empty() &&
                      File_IsSameFile(stateFile.c_str(), info->checkpointFile.c_str());
  /* A memory file outside the VM is neither locked nor deleted. */
  if (!stateFile.empty() && !isCheckpoint && SnapshotMayDelete(info, stateFile)) {
    memoryFile = TakeString(SnapshotMemoryFileName(stateFile.c_str()));
    int lockError = 0;
    // The lock is taken before the type changes, so failing to get it leaves both the node and the
    // configuration as they were.
    lock = FileLock_Lock(memoryFile.c_str(), false, 2500, &lockError, nullptr);
    if (lock == nullptr) {
      return SnapshotLockError(lockError);
    }
  }
  int32_t oldType = node->type;
  node->type = 0;
  SnapshotError error = SnapshotConfigInfoWrite(info);
  if (SnapshotFailed(error)) {
    // The write failed, so the node in memory gets its old type back to match what it was before
    // the call. The memory file is kept, as the snapshot may still need it.
    node->type = oldType;
  } else if (!memoryFile.empty()) {
    // An empty memoryFile means one of the conditions above ruled the deletion out; the snapshot
    // is still marked powered off.
    DeleteMemoryFile(info, function, memoryFile);
  }
  if (lock != nullptr) {
    FileLock_Unlock(lock, nullptr, nullptr);
  }
  return error;
}

// checkpointName is the configured name from before expansion, while info->checkpointFile holds
// the resolved path. Two values are needed to tell a VM that is not suspended (empty name, nothing
// to do) from one whose checkpoint file has vanished (name set, path empty), where the reference
// must still be cleared from the configuration.
SnapshotError PowerOffSuspended(SnapshotConfigInfo *info, const std::string &checkpointName) {
  const char *function = "SnapshotPowerOffSuspended";
  if (snapshotInVMProcess) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  if (checkpointName.empty()) {
    Log(SNAPSHOT_PREFIX "%s: %s is already powered off.\n", function, info->configPath.c_str());
    return kSnapshotSuccess;
  }
  // Path and flag are saved first because the next lines clear them in info, and the deletion
  // further down still needs both.
  std::string checkpoint = info->checkpointFile; /* resolved; "" when it is gone */
  bool readOnly = info->vmStateReadOnly;
  info->checkpointFile.clear();
  info->vmStateReadOnly = false;
  // The reference is dropped on disk before any file goes. Stopping in between leaves an
  // unreferenced file behind, not a configuration that points to a deleted checkpoint.
  SnapshotError error = SnapshotConfigInfoWrite(info);
  if (SnapshotFailed(error)) {
    Log(SNAPSHOT_PREFIX "Failed to write config: %s (%d).\n", Snapshot_Err2String(error),
        static_cast<int>(error.kind));
    return error;
  }
  if (readOnly || checkpoint.empty()) {
    return kSnapshotSuccess; /* a snapshot owns it */
  }
  if (!SnapshotMayDelete(info, checkpoint)) {
    return kSnapshotSuccess; /* not the VM's to delete, nor to lock */
  }
  // The lock is on the memory file's name and is held across both deletions, so the checkpoint and
  // its memory file go under the same lock.
  std::string memoryFile = TakeString(SnapshotMemoryFileName(checkpoint.c_str()));
  int lockError = 0;
  FileLockToken *lock = FileLock_Lock(memoryFile.c_str(), false, 2500, &lockError, nullptr);
  if (lock == nullptr) {
    return SnapshotLockError(lockError);
  }
  if (File_UnlinkNoFollow(checkpoint.c_str()) != 0) {
    Log(SNAPSHOT_PREFIX "%s: Failed to delete mainMem file '%s'\n", function, memoryFile.c_str());
  }
  DeleteMemoryFile(info, function, memoryFile);
  FileLock_Unlock(lock, nullptr, nullptr);
  return kSnapshotSuccess;
}

// Takes over info and releases it whatever the outcome; callers must not use or release it
// afterwards. The image is a separate buffer that outlives it.
SnapshotError ScreenshotFromInfo(SnapshotConfigInfo *info, int32_t uid, void **image,
                                 uint64_t *size) {
  SnapshotError error = SnapshotGetSnapshotScreenshot(info, uid, image, size);
  SnapshotConfigInfoRelease(info);
  return error;
}

}  // namespace

// Frees the three buffers and clears the record, so a second call on the same map does nothing
// harmful. The buffers must come from malloc or strdup, as they do in this code.
void Snapshot_FreeAllocMap(SnapshotAllocMap *map) {
  if (map == nullptr) {
    return;
  }
  free(map->deviceName);
  free(map->diskPath);
  free(map->bitmap);
  *map = SnapshotAllocMap{};
}

/*
 * The configuration saved in a state file.
 */

SnapshotError SnapshotGetConfigData(const char *configPath, KeyLocatorCache *keyData,
                                    KeySafeUserRing *ring, int32_t uid, bool keepSizes,
                                    SnapshotConfigData *data) {
  const char *function = "SnapshotGetConfigData";
  if (configPath == nullptr || uid == 0 || data == nullptr) {
    return Fail(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  *data = SnapshotConfigData{nullptr, 0, nullptr, -1, nullptr, -1};
  SnapshotConfigInfo *info = nullptr;
  // No lock is taken because this only reads. The expansion comes before the state file is looked
  // up.
  SnapshotError error =
      SnapshotConfigInfoReadAndExpand(configPath, keyData, ring, SNAPSHOT_LOCK_NONE, true, &info);
  if (SnapshotFailed(error)) {
    return Fail(function, error);
  }
  std::string stateFile;
  error = FindStateFile(info, uid, function, &stateFile);
  if (!SnapshotFailed(error)) {
    error = SnapshotDumperData(info, stateFile.c_str(), data, false, keepSizes);
  }
  SnapshotConfigInfoRelease(info);
  return Fail(function, error);
}

SnapshotError SnapshotSetConfig(SnapshotConfigInfo *info, const char *path,
                                const char *configText) {
  const char *function = "SnapshotSetConfig";
  /*
   * No item of a checkpoint can be rewritten where it stands, so the file is written anew and
   * renamed over the old one. Only a state file that holds nothing but the saved configuration
   * can be written anew; one that also holds a running VM's state is refused untouched.
   */
  int64_t groups = CheckpointGroupCount(info, path);
  // A count of exactly 1 is required because the rewrite below saves a single group, "Snapshot";
  // any further group would be lost. The value -1 stands for an unreadable file and is refused as
  // well.
  if (groups != 1) {
    Log(SNAPSHOT_PREFIX "%s: Failed to initiate checkpoint restore to '%s': %s.\n", function, path,
        groups < 0 ? "cannot read the checkpoint" : "it holds more than the configuration");
    return SnapshotKind(SNAPSHOT_ERROR_DUMPER);
  }
  SnapshotConfigData data{};
  // All items are restored, not just the text, because the new file is built from this record
  // alone. With keepSizes true, the other two sizes would stay -1 and their items would be missing
  // from the rewritten file.
  SnapshotError error = SnapshotDumperData(info, path, &data, false, false);
  if (SnapshotFailed(error)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to checkpoint restore Snapshot group.\n", function);
    return SnapshotKind(SNAPSHOT_ERROR_DUMPER);
  }
  free(data.configText);
  data.configText = Util_SafeStrdup(configText);
  // The size excludes the NUL, matching what a restore reports, so "a=1" is stored with size 3.
  data.configSize = static_cast<int64_t>(strlen(configText));
  char *temporary = FileIO_AtomicTempPath(path);
  if (temporary == nullptr) {
    SnapshotFreeConfigData(&data);
    return SnapshotKind(SNAPSHOT_ERROR_DUMPER);
  }
  // Clears whatever stands at the temporary name, so the save starts without a file there. A
  // missing file is no problem, and the result is ignored.
  unlink(temporary);
  error = SnapshotDumperData(info, temporary, &data, true, false);
  SnapshotFreeConfigData(&data);
  // The new content is flushed before the rename; otherwise a crash could leave the final name on
  // a file whose data never reached the disk. Rename replaces the old file in one step, so a
  // reader sees either the old checkpoint or the new one.
  if (!SnapshotFailed(error) && !(SyncFile(temporary) && rename(temporary, path) == 0)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to replace '%s'.\n", function, path);
    error = SnapshotKind(SNAPSHOT_ERROR_DUMPER);
  }
  if (SnapshotFailed(error)) {
    // A failed save, sync or rename leaves the original untouched, and only the temporary file has
    // to go.
    unlink(temporary);
  }
  free(temporary);
  return SnapshotFailed(error) ? SnapshotKind(SNAPSHOT_ERROR_DUMPER) : error;
}

SnapshotError Snapshot_SetConfig(const char *configPath, KeyLocatorCache *keyData,
                                 KeySafeUserRing *ring, int32_t uid, const char *configText) {
  const char *function = "Snapshot_SetConfig";
  SnapshotError error = SnapshotChangeRefusal(configPath);
  if (SnapshotFailed(error)) {
    return error;
  }
  // An empty text is accepted and stored; only null is refused. uid 0 is refused too, since it
  // does not name a snapshot.
  if (uid == 0 || configText == nullptr) {
    return Fail(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  SnapshotConfigInfo *info = nullptr;
  // Read-write locking keeps the configuration held while the state file is replaced, until the
  // release below. The configuration itself is not written here.
  error = SnapshotConfigInfoReadAndExpand(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, true,
                                          &info);
  if (SnapshotFailed(error)) {
    return Fail(function, error);
  }
  std::string stateFile;
  error = FindStateFile(info, uid, function, &stateFile);
  if (!SnapshotFailed(error)) {
    error = SnapshotSetConfig(info, stateFile.c_str(), configText);
  }
  SnapshotConfigInfoRelease(info);
  return Fail(function, error);
}

/*
 * Screenshots and backup manifests.
 */

SnapshotError SnapshotGetSnapshotScreenshot(SnapshotConfigInfo *info, int32_t uid, void **image,
                                            uint64_t *size) {
  const char *function = "SnapshotGetSnapshotScreenshot";
  *image = nullptr;
  *size = 0;
  SnapshotNode *node = SnapshotTreeFindUID(info->root, uid);
  if (node == nullptr) {
    return Fail(function, SnapshotKind(SNAPSHOT_ERROR_UNKNOWNUID));
  }
  if (node->type == 0) {
    // Success with a null image and size 0, so callers must check the image as well as the error.
    return kSnapshotSuccess; /* a powered-off VM shows nothing */
  }
  std::string stateFile = StateFile(info, node);
  if (stateFile.empty()) {
    return Fail(function, SnapshotKind(SNAPSHOT_ERROR_NOTFOUND));
  }
  DumperPtr dumper(Dumper_Create());
  void *data = nullptr;
  size_t length = 0;
  bool ok =
      SnapshotDumperOpenFromInfo(dumper.get(), stateFile.c_str(), false, 0, info) != nullptr &&
      Dumper_BeginRestore(dumper.get(), nullptr, false, false) == DUMPER_ERROR_SUCCESS;
  if (ok) {
    ok = Dumper_OpenGroup(dumper.get(), "MKSZOX") &&
         SnapshotDumperBlock(dumper.get(), false, "imageData", &data, &length, 0, -1);
    // The restore is ended even if the group or the image was missing, so the call stands before
    // "&& ok".
    ok = Dumper_EndRestore(dumper.get(), false) && ok;
  }
  if (!ok) {
    // The image may already have been read when ending the restore failed, so it is freed and the
    // outputs stay null and 0.
    free(data);
    return Fail(function, SnapshotKind(SNAPSHOT_ERROR_DUMPER));
  }
  *image = data;
  *size = length;
  return kSnapshotSuccess;
}

SnapshotError Snapshot_GetScreenshot(const char *configPath, KeyLocatorCache *keyData,
                                     KeySafeUserRing *ring, int32_t uid, void **image,
                                     uint64_t *size) {
  if (configPath == nullptr || uid == 0 || image == nullptr || size == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  *image = nullptr;
  *size = 0;
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error =
      SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_NONE, &info);
  return SnapshotFailed(error) ? error : ScreenshotFromInfo(info, uid, image, size);
}

SnapshotError Snapshot_GetScreenshotFromBuffers(const char *configText, const char *databaseText,
                                                int32_t uid, void **image, uint64_t *size) {
  if (configText == nullptr || uid == 0 || image == nullptr || size == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  *image = nullptr;
  *size = 0;
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = SnapshotConfigInfoReadFromBuffers(configText, databaseText, &info);
  return SnapshotFailed(error) ? error : ScreenshotFromInfo(info, uid, image, size);
}

SnapshotError Snapshot_SetBackupManifest(const char *configPath, KeyLocatorCache *keyData,
                                         KeySafeUserRing *ring, int32_t uid,
                                         const char *manifestPath) {
  const char *function = "Snapshot_SetBackupManifest";
  // Only the uncommitted snapshot can be given a manifest. The separate test for 0 matters when
  // snapshotUncommittedUID is itself 0, because the comparison alone would then let uid 0 pass.
  if (configPath == nullptr || manifestPath == nullptr || uid == 0 ||
      uid != snapshotUncommittedUID) {
    return Fail(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error =
      SnapshotConfigInfoReadEx(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, true, &info);
  if (SnapshotFailed(error)) {
    return Fail(function, error);
  }
  SnapshotNode *node = SnapshotTreeFindUID(info->root, uid);
  char *found = nullptr;
  if (node == nullptr || node->fileName.empty()) {
    Log(SNAPSHOT_PREFIX "%s: snapshot UID %d not found.\n", function, uid);
    error = SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
  } else if (!SnapshotFindFileInSearchPath(info, manifestPath, &found)) {
    Log(SNAPSHOT_PREFIX "%s: backup manifest '%s' not found.\n", function, manifestPath);
    error = SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
  } else {
    node->backupManifest = manifestPath;
    error = SnapshotConfigInfoWriteEx(info, true);
  }
  free(found);
  SnapshotConfigInfoRelease(info);
  return Fail(function, error);
}

/*
 * Allocation maps.
 */

SnapshotError SnapshotGetAllocMapForDisk(SnapshotConfigInfo *info, int32_t uid,
                                         const char *diskPath, SnapshotAllocMap *map) {
  const char *function = "SnapshotGetAllocMapForDisk";
  *map = SnapshotAllocMap{};
  SnapshotNode *node = SnapshotTreeFindUID(info->root, uid);
  SnapshotError error = kSnapshotSuccess;
  // The node's type decides the source: type 0 has its disk's file systems examined, and any other
  // type has the map saved in its state file read.
  if (node == nullptr) {
    error = SnapshotKind(SNAPSHOT_ERROR_UNKNOWNUID);
  } else if (node->type == 0) {
    AllocMapFromDisk(info, diskPath, map);
  } else {
    std::string stateFile = StateFile(info, node);
    const SnapshotDiskInfo *disk = nullptr;
    for (const SnapshotDiskInfo &each : node->disks) {
      // The names are compared as text, so another spelling of the same file does not match and
      // ends in NOTFOUND. The entry found also supplies the device name, which is the name of the
      // group holding this disk's map.
      if (each.fileName == diskPath) {
        disk = &each;
        break;
      }
    }
    DumperPtr dumper(Dumper_Create());
    if (stateFile.empty()) {
      error = SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
    } else if (disk == nullptr) {
      Log(SNAPSHOT_PREFIX "%s: snapshot %d has no disk '%s'.\n", function, uid, diskPath);
      error = SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
    } else if (SnapshotDumperOpenFromInfo(dumper.get(), stateFile.c_str(), false, 0, info) ==
                   nullptr ||
               Dumper_BeginRestore(dumper.get(), nullptr, false, false) != DUMPER_ERROR_SUCCESS) {
      Log(SNAPSHOT_PREFIX "%s failed Dumper_BeginRestoreEx : %s\n", function, stateFile.c_str());
      error = SnapshotKind(SNAPSHOT_ERROR_DUMPER);
    } else {
      if (!Dumper_OpenGroup(dumper.get(), disk->deviceName.c_str())) {
        Log(SNAPSHOT_PREFIX "%s failed BeginRestoreGroup for %s\n", function,
            disk->deviceName.c_str());
        error = SnapshotKind(SNAPSHOT_ERROR_DUMPER);
      } else {
        error = ReadAllocMapItems(dumper.get(), stateFile.c_str(), diskPath, map);
      }
      Dumper_EndRestore(dumper.get(), false);
      // Names are added only when there is a map. A disk without one stays wholly empty and still
      // counts as success.
      if (!SnapshotFailed(error) && map->bitmap != nullptr) {
        map->deviceName = Util_SafeStrdup(disk->deviceName.c_str());
        map->diskPath = Util_SafeStrdup(disk->fileName.c_str());
      }
    }
  }
  if (SnapshotFailed(error)) {
    // Releases anything already stored, so on an error the caller always gets an empty map.
    Snapshot_FreeAllocMap(map);
    Log(SNAPSHOT_PREFIX "%s failed for disk %s: %s (%d)\n", function, diskPath,
        Snapshot_Err2String(error), static_cast<int>(error.kind));
  }
  return error;
}

/*
 * Powering off and the suspend state.
 */

SnapshotError Snapshot_PowerOff(const char *configPath, KeyLocatorCache *keyData,
                                KeySafeUserRing *ring, int32_t uid) {
  const char *function = "Snapshot_PowerOff";
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = ReadForChange(configPath, keyData, ring, function, &info);
  if (SnapshotFailed(error)) {
    return error;
  }
  // Copied before the expansion, which may replace the configured name with a resolved path or
  // with "". PowerOffSuspended needs the value as configured.
  std::string checkpointName = info->checkpointFile;
  error = SnapshotConfigInfoExpand(info, true);
  if (!SnapshotFailed(error)) {
    // uid 0 means the suspended VM itself, any other value a snapshot. The errors of both are
    // logged once, by Fail at the end.
    error = uid == 0 ? PowerOffSuspended(info, checkpointName) : PowerOffSnapshot(info, uid);
  }
  SnapshotConfigInfoRelease(info);
  return Fail(function, error);
}

SnapshotError Snapshot_SetSuspendState(const char *configPath, KeyLocatorCache *keyData,
                                       KeySafeUserRing *ring, const char *checkpointPath,
                                       bool readOnly) {
  const char *function = "Snapshot_SetSuspendState";
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = ReadForChange(configPath, keyData, ring, function, &info);
  if (SnapshotFailed(error)) {
    return error;
  }
  // Expansion comes before the assignment, so the new checkpoint path is stored just as the caller
  // gave it.
  SnapshotConfigInfoExpandVM(info);
  // A null path clears the suspend state. No file is checked or deleted here; only the
  // configuration changes. The readOnly flag is stored alongside and later makes PowerOffSuspended
  // leave the checkpoint in place.
  info->checkpointFile = checkpointPath == nullptr ? "" : checkpointPath;
  info->vmStateReadOnly = readOnly;
  error = SnapshotConfigInfoWrite(info);
  SnapshotConfigInfoRelease(info);
  return Fail(function, error);
}
