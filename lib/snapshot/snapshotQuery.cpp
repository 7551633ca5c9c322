/*
 * Queries and small changes of a VM: the space a clone of a snapshot's disks needs, the helper
 * snapshot, whether there are snapshots, clone references after a move, the disk lists of a
 * snapshot, the check for missing files, opening a chain of disks, the library's start and end,
 * and the helpers the larger operations share.
 */
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include "divuVov.h"
#include "file.h"
#include "log.h"
#include "objLib.h"
#include "snapshotStateInt.h"
#include "util.h"

namespace {

// Takes ownership of a malloc'ed string: the text is copied, then the original is freed, so
// callers must not use the pointer again. A null pointer gives an empty string, and free accepts
// it too.
std::string TakeString(char *text) {
  std::string copy = text == nullptr ? "" : text;
  free(text);
  return copy;
}

// Returns the error unchanged and logs it only when it is a failure. A function can therefore pass
// its final result through here even when that result may be success.
SnapshotError Fail(const char *function, SnapshotError error) {
  if (SnapshotFailed(error)) {
    SnapshotLogFailure(function, error);
  }
  return error;
}

/* The disk-library create type a clone is forced to by the low two bits of the clone flags. */
uint32_t CloneCreateType(uint32_t cloneFlags) {
  // Higher flag bits are ignored: flags 5 give 5 & 3 = 1 and so the flat type, while flags 4 give
  // 0, which forces no type.
  switch (cloneFlags & 3) {
    case 1:
      return DIVUVOV_CREATETYPE_TWOGB_FLAT;
    case 2:
    case 3:
      return DIVUVOV_CREATETYPE_TWOGB_SPARSE;
    default:
      return 0;
  }
}

// One error variable carries the outcome of either the open or the size query, so both kinds of
// failure are logged in disk-library terms first and converted to a SnapshotError once at the end.
SnapshotError SpaceNeededForDisk(SnapshotConfigInfo *info, const SnapshotDiskInfo &disk,
                                 uint32_t cloneFlags, uint64_t *bytes) {
  const char *function = "SnapshotGetSpaceNeededForDisk";
  DiskHandle *handle = nullptr;
  DivuVovError error = DivuVov_Open(disk.fileName.c_str(), 30, info->userRing, &handle);
  if (DivuVov_IsFailure(error)) {
    Log(SNAPSHOT_PREFIX "%s Failed to open disk '%s': %s (%d).\n", function, disk.fileName.c_str(),
        DivuVov_Err2String(error), static_cast<int>(DivuVov_ErrorCode(error)));
  } else {
    error = DivuVov_SpaceNeededForClone(handle, CloneCreateType(cloneFlags), bytes);
    if (DivuVov_IsFailure(error)) {
      Log(SNAPSHOT_PREFIX "%s Failed to get clonedSize for '%s': %s (%d).", function,
          disk.fileName.c_str(), DivuVov_Err2String(error),
          static_cast<int>(DivuVov_ErrorCode(error)));
    }
    // Reached whether or not the size query worked, because the handle exists as soon as the open
    // succeeded.
    DivuVov_Close(handle);
  }
  SnapshotError result = SnapshotErrorFromDivuVov(error);
  if (SnapshotFailed(result)) {
    Log(SNAPSHOT_PREFIX "%s failed: %s (%d).\n", function, Snapshot_Err2String(result),
        static_cast<int>(result.kind));
  }
  return result;
}

// Matches whole strings exactly, so a path spelled differently is left alone. Duplicates are all
// replaced, and the caller is not told whether anything matched.
void ReplaceAll(std::vector<std::string> *list, const std::string &from, const std::string &to) {
  for (std::string &entry : *list) {
    if (entry == from) {
      entry = to;
    }
  }
}

// Any mode other than SNAPSHOT_DISK_PERSISTENT counts as independent. An option that is neither
// ALL nor INDEPENDENT selects the persistent disks: for such a disk both sides of the comparison
// are false, so it matches.
bool IsDiskOf(const SnapshotDiskInfo &disk, int option) {
  bool independent = disk.mode != SNAPSHOT_DISK_PERSISTENT;
  return option == SNAPSHOT_DISKS_ALL || (option == SNAPSHOT_DISKS_INDEPENDENT) == independent;
}

// Consumes info: it is released on success and on failure, so callers must neither use nor release
// it afterwards. The disks are listed only if the expansion worked.
SnapshotError DisksOfInfo(SnapshotConfigInfo *info, int32_t uid, int option, bool withMissing,
                          SnapshotFileList **deviceNames, SnapshotFileList **diskFiles, int *count,
                          int *missingCount) {
  SnapshotError error = SnapshotConfigInfoExpand(info, true);
  if (!SnapshotFailed(error)) {
    error = SnapshotGetDisksInt(info, uid, option, withMissing, deviceNames, diskFiles, count,
                                missingCount);
  }
  SnapshotConfigInfoRelease(info);
  return error;
}

/* Creates a new disk file with the mode the VM's sharing gives it. */
DivuVovError CreateDiskObject(ObjLibCreateParams *record, const char *hintPath, bool exclusive) {
  int shareClass = SnapshotGetShareClass(hintPath);
  // Classes above SNAPSHOT_SHARE_ALL are not used as they are; they fall back to the reference
  // class before the mode is worked out.
  if (shareClass > SNAPSHOT_SHARE_ALL) {
    shareClass = SNAPSHOT_SHARE_REFERENCE;
  }
  int mode = SnapshotFileModeOrReference(shareClass, record->path, hintPath);
  DivuVovError error = DivuVov_CreateObject(record, static_cast<uint32_t>(mode), exclusive);
  // Without exclusive, a file that already exists counts as success. Returning here also skips
  // SnapshotApplyMode, so the mode of a file this call did not create stays as it was.
  if (DivuVov_IsFailure(error) && !exclusive && DivuVov_ErrorCode(error) == DIVUVOV_FILEEXISTS) {
    return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
  }
  if (DivuVov_IsSuccess(error)) {
    SnapshotApplyMode(record->path, shareClass, mode);
  }
  return error;
}

// State handed to CheckNodeFiles through the void pointer of the tree walk. Both pointers are
// borrowed; error must start as success, because the callback writes it only when a file is
// missing.
struct MissingWalk {
  SnapshotConfigInfo *info;
  SnapshotMissingFile *missing;
  SnapshotError error;
};

// Returns true when the node has no state file, when the file is found, or when the lack of it is
// tolerated. It returns false once it has filled in the missing record and the error.
bool CheckNodeFiles(SnapshotNode *node, void *data) {
  auto *walk = static_cast<MissingWalk *>(data);
  if (node->fileName.empty()) {
    return true;
  }
  // Only the existence of the file matters here, so the path the search may hand back is freed at
  // once.
  char *found = nullptr;
  bool exists = SnapshotFindFileInSearchPath(walk->info, node->fileName.c_str(), &found);
  free(found);
  if (exists) {
    return true;
  }
  // A lost screenshot image is only logged; it does not make the check fail.
  if (node->type == SNAPSHOT_TYPE_SCREENSHOT) {
    Log(SNAPSHOT_PREFIX "%s Cannot find screenshot image '%s'.\n", "SnapshotTreeIntCheckMissing",
        node->fileName.c_str());
    return true;
  }
  walk->missing->kind = SNAPSHOT_MISSING_STATE_FILE;
  walk->missing->path = Util_SafeStrdup(node->fileName.c_str());
  walk->error = SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
  return false;
}

// Decides whether the caller of Snapshot_CheckMissingFiles receives the record. Disk-library
// errors are compared by the low byte of subCode only, so further information in the higher bits
// does not disturb the match.
bool KeepsMissingRecord(SnapshotError error) {
  switch (error.kind) {
    case SNAPSHOT_ERROR_NOTFOUND:
    case SNAPSHOT_ERROR_NOPERM:
    case SNAPSHOT_ERROR_DUPLICATEDISK:
      return true;
    case SNAPSHOT_ERROR_DIVUVOV:
      return (error.subCode & 0xFF) == DIVUVOV_FILENOTFOUND ||
             (error.subCode & 0xFF) == DIVUVOV_FILENOPERMISSION;
    default:
      return false;
  }
}

// Checks in stages and stops at the first problem: clone parents, then the expansion of the disks,
// then the state files of the nodes, and last a trial build of the disk tree. Paths put in the
// record are owned by it, and info stays with the caller.
SnapshotError CheckMissing(SnapshotConfigInfo *info, bool currentStateOpenMode,
                           SnapshotMissingFile *missing) {
  for (const std::string &parent : info->cloneOf) {
    if (!File_Exists(parent.c_str())) {
      missing->kind = SNAPSHOT_MISSING_CLONE_PARENT;
      missing->path = Util_SafeStrdup(parent.c_str());
      return SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
    }
  }
  char *firstMissing = nullptr;
  SnapshotError error = SnapshotConfigInfoExpand(info, false, &firstMissing);
  // The name is recorded only if the expansion failed as well. Its ownership then moves to the
  // record, which is why this path returns without freeing it.
  if (firstMissing != nullptr && SnapshotFailed(error)) {
    missing->kind = SNAPSHOT_MISSING_DISK;
    missing->path = firstMissing;
    return error;
  }
  free(firstMissing);
  if (SnapshotFailed(error)) {
    return error;
  }
  MissingWalk walk{info, missing, kSnapshotSuccess};
  SnapshotTreeIterate(info->root, CheckNodeFiles, &walk);
  if (SnapshotFailed(walk.error)) {
    return walk.error;
  }
  // The build reports the disk it stumbled on through this detail, which starts out empty so that
  // a null name means no disk was named.
  SnapshotDiskTreeErrorDetail detail{nullptr, 0};
  SnapshotDiskTreeOptions options = {0, 0, 1, currentStateOpenMode, 0, &detail};
  SnapshotDiskNode *tree = nullptr;
  error = SnapshotDiskTreeBuild(info, &options, &tree);
  if (SnapshotFailed(error) && detail.name != nullptr) {
    missing->kind = SNAPSHOT_MISSING_DISK;
    missing->path = detail.name;
    // The record now owns the name. Clearing the pointer keeps the free below from releasing the
    // same memory.
    detail.name = nullptr;
  }
  free(detail.name);
  // The tree is built only to learn whether that works, so it is dropped whatever the result.
  SnapshotDiskTreeFree(tree, false);
  return error;
}

}  // namespace

/*
 * Clone space, helper snapshot, snapshots at all, clone references.
 */

SnapshotError SnapshotGetSpaceRequiredForClone(SnapshotConfigInfo *info, int32_t uid,
                                               uint32_t cloneFlags, uint64_t *bytes) {
  const char *function = "SnapshotGetSpaceRequiredForClone";
  if (info == nullptr || bytes == nullptr) {
    return Fail(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  *bytes = 0;
  // A uid of 0 stands for the current state here, whereas SnapshotGetDisksInt rejects 0.
  SnapshotNode *node = uid == 0 ? info->currentState : SnapshotTreeFindUID(info->root, uid);
  if (node == nullptr) {
    return Fail(function, SnapshotKind(SNAPSHOT_ERROR_UNKNOWNUID));
  }
  // The sum is kept locally until every disk has been measured. Disks needing 4096 and 8192 bytes
  // give 12288; if the second one fails, the caller sees 0 and not 4096.
  uint64_t total = 0;
  for (const SnapshotDiskInfo &disk : node->disks) {
    uint64_t needed = 0;
    SnapshotError error = SpaceNeededForDisk(info, disk, cloneFlags, &needed);
    if (SnapshotFailed(error)) {
      return Fail(function, error);
    }
    total += needed;
  }
  *bytes = total;
  return kSnapshotSuccess;
}

// This query may also change the VM's data, which is why it reads with the read-write lock. The
// uid is handed out only when nothing failed, including the write that a repair needs.
SnapshotError Snapshot_GetHelperUID(const char *configPath, KeyLocatorCache *keyData,
                                    KeySafeUserRing *ring, int32_t *uid) {
  const char *function = "Snapshot_GetHelperUID";
  if (configPath == nullptr || uid == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error =
      SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  if (SnapshotFailed(error)) {
    return Fail(function, error);
  }
  // The recorded helper snapshot is no longer in the tree, so the stale uid is reset to 0 and
  // saved. Callers then receive 0 as "no helper".
  if (info->helperUID != 0 && SnapshotTreeFindUID(info->root, info->helperUID) == nullptr) {
    info->helperUID = 0;
    error = SnapshotConfigInfoWrite(info);
  }
  if (!SnapshotFailed(error)) {
    *uid = info->helperUID;
  }
  SnapshotConfigInfoRelease(info);
  return Fail(function, error);
}

// Reads without a lock. The answer is also true when no snapshot is counted but needConsolidate is
// set. On failure the output is not touched.
SnapshotError Snapshot_HasSnapshots(const char *configPath, KeyLocatorCache *keyData,
                                    KeySafeUserRing *ring, bool *hasSnapshots) {
  if (configPath == nullptr || hasSnapshots == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = SnapshotConfigInfoReadWork(configPath, keyData, ring, SNAPSHOT_LOCK_NONE,
                                                   false, false, &info);
  if (SnapshotFailed(error)) {
    return Fail("Snapshot_HasSnapshots", error);
  }
  *hasSnapshots = SnapshotTreeCount(info->root, true) > 0 || info->needConsolidate;
  SnapshotConfigInfoRelease(info);
  return kSnapshotSuccess;
}

// Updates one side of a clone relation after a move. For SNAPSHOT_CLONE_PARENT_MOVED the entries
// in cloneOf change; for other kinds the clones lists of the nodes do.
SnapshotError Snapshot_UpdateCloneReference(const char *configPath, KeyLocatorCache *keyData,
                                            KeySafeUserRing *ring,
                                            const SnapshotCloneReference *reference,
                                            const char *newPath) {
  const char *function = "Snapshot_UpdateCloneReference";
  SnapshotError error = SnapshotChangeRefusal(configPath);
  if (SnapshotFailed(error)) {
    return error;
  }
  if (reference == nullptr || reference->oldPath == nullptr || newPath == nullptr) {
    return Fail(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  // The new path must be absolute and already exist, so the file has to be moved before this call.
  if (!File_IsFullPath(newPath) || !File_Exists(newPath)) {
    return Fail(function, SnapshotKind(SNAPSHOT_ERROR_NOTPATH));
  }
  SnapshotConfigInfo *info = nullptr;
  error = SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  if (SnapshotFailed(error)) {
    return Fail(function, error);
  }
  if (reference->kind == SNAPSHOT_CLONE_PARENT_MOVED) {
    ReplaceAll(&info->cloneOf, reference->oldPath, newPath);
  } else {
    // The current state is added by hand beside the nodes reached from the root, so that its clone
    // list is updated too. Meeting a node twice would do no harm, as the second replacement finds
    // nothing left to change.
    std::vector<SnapshotNode *> nodes{info->currentState};
    SnapshotTreeIterate(
        info->root,
        [](SnapshotNode *node, void *data) {
          static_cast<std::vector<SnapshotNode *> *>(data)->push_back(node);
          return true;
        },
        &nodes);
    for (SnapshotNode *node : nodes) {
      ReplaceAll(&node->clones, reference->oldPath, newPath);
    }
  }
  // The new file's directory goes to the front of both search paths. This happens for either kind
  // of reference, even when no entry matched the old path.
  char *directory = nullptr;
  File_GetPathName(newPath, &directory, nullptr);
  info->configuredSearchPath =
      TakeString(File_PrependToSearchList(directory, info->configuredSearchPath.c_str()));
  info->searchPath = TakeString(File_PrependToSearchList(directory, info->searchPath.c_str()));
  free(directory);
  error = SnapshotConfigInfoWrite(info);
  SnapshotConfigInfoRelease(info);
  return Fail(function, error);
}

/*
 * Disk lists of a snapshot.
 */

SnapshotError SnapshotGetDisksInt(SnapshotConfigInfo *info, int32_t uid, int option,
                                  bool withMissing, SnapshotFileList **deviceNames,
                                  SnapshotFileList **diskFiles, int *count, int *missingCount) {
  *deviceNames = nullptr;
  *diskFiles = nullptr;
  *count = 0;
  // The counter is optional, unlike the other outputs. All are reset before the lookup, so an
  // unknown uid leaves empty lists and zero counts.
  if (missingCount != nullptr) {
    *missingCount = 0;
  }
  SnapshotNode *node = SnapshotTreeFindUID(info->root, uid);
  // Uid 0 is refused even if the tree has a node with that number.
  if (node == nullptr || uid == 0) {
    return SnapshotKind(SNAPSHOT_ERROR_UNKNOWNUID);
  }
  for (const SnapshotDiskInfo &disk : node->disks) {
    if (!IsDiskOf(disk, option) || disk.fileName.empty()) {
      continue;
    }
    // Missing disks are counted before the decision to list them. With three matching disks of
    // which one is missing, count is 2 without withMissing and 3 with it, while missingCount is 1
    // both times.
    if (!disk.found && missingCount != nullptr) {
      (*missingCount)++;
    }
    if (!disk.found && !withMissing) {
      continue;
    }
    // Both lists grow together, so entries at the same position belong to the same disk, and count
    // holds the length of each.
    SnapshotFileListPush(deviceNames, disk.deviceName.c_str());
    SnapshotFileListPush(diskFiles, disk.fileName.c_str());
    (*count)++;
  }
  return kSnapshotSuccess;
}

SnapshotError Snapshot_GetSnapshotDisksEx(const char *configPath, KeyLocatorCache *keyData,
                                          KeySafeUserRing *ring, int32_t uid, int option,
                                          bool withMissing, SnapshotFileList **deviceNames,
                                          SnapshotFileList **diskFiles, int *count,
                                          int *missingCount) {
  if (configPath == nullptr || uid == 0 || deviceNames == nullptr || diskFiles == nullptr ||
      count == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  // While a snapshot is uncommitted in this process, the mirror is read from the start. Otherwise
  // it is read only if the first read shows that the requested uid is the uncommitted one.
  bool mirror = snapshotUncommittedUID != 0;
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = SnapshotConfigInfoReadWork(configPath, keyData, ring, SNAPSHOT_LOCK_NONE,
                                                   mirror, false, &info);
  if (!SnapshotFailed(error) && !mirror && info->uncommittedUID == uid) {
    /* The snapshot lives only in the mirror database until it is committed. */
    SnapshotConfigInfoRelease(info);
    // The old info is already released; clearing the pointer keeps it from being mistaken for the
    // result of the second read.
    info = nullptr;
    error = SnapshotConfigInfoReadWork(configPath, keyData, ring, SNAPSHOT_LOCK_NONE, true, false,
                                       &info);
  }
  if (SnapshotFailed(error)) {
    return Fail("Snapshot_GetSnapshotDisksEx", error);
  }
  // DisksOfInfo releases info, so nothing is left to clean up here.
  return Fail(
      "Snapshot_GetSnapshotDisksEx",
      DisksOfInfo(info, uid, option, withMissing, deviceNames, diskFiles, count, missingCount));
}

// Lists disks of every mode, missing ones included, and gives the caller no count of how many are
// missing.
SnapshotError Snapshot_GetSnapshotDisks(const char *configPath, KeyLocatorCache *keyData,
                                        KeySafeUserRing *ring, int32_t uid,
                                        SnapshotFileList **deviceNames,
                                        SnapshotFileList **diskFiles, int *count) {
  return Snapshot_GetSnapshotDisksEx(configPath, keyData, ring, uid, SNAPSHOT_DISKS_ALL, true,
                                     deviceNames, diskFiles, count, nullptr);
}

// Filters by option and leaves missing disks out without reporting how many were skipped.
SnapshotError Snapshot_GetSnapshotDisksOpt(const char *configPath, KeyLocatorCache *keyData,
                                           KeySafeUserRing *ring, int32_t uid, int option,
                                           SnapshotFileList **deviceNames,
                                           SnapshotFileList **diskFiles, int *count) {
  return Snapshot_GetSnapshotDisksEx(configPath, keyData, ring, uid, option, false, deviceNames,
                                     diskFiles, count, nullptr);
}

// Works on texts in memory instead of a configuration path, and then shares the listing code of
// the other variants. Missing disks stay in the lists.
SnapshotError Snapshot_GetSnapshotDisksFromBuffers(const char *configText, const char *databaseText,
                                                   int32_t uid, int option,
                                                   SnapshotFileList **deviceNames,
                                                   SnapshotFileList **diskFiles, int *count) {
  if (configText == nullptr || uid == 0 || deviceNames == nullptr || diskFiles == nullptr ||
      count == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = SnapshotConfigInfoReadFromBuffers(configText, databaseText, &info);
  if (SnapshotFailed(error)) {
    return error;
  }
  return DisksOfInfo(info, uid, option, true, deviceNames, diskFiles, count, nullptr);
}

/*
 * Missing files.
 */

SnapshotError Snapshot_CheckMissingFiles(const char *configPath, KeyLocatorCache *keyData,
                                         KeySafeUserRing *ring, bool currentStateOpenMode,
                                         SnapshotMissingFile **missing) {
  if (configPath == nullptr || missing == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  *missing = nullptr;
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = SnapshotConfigInfoReadWork(configPath, keyData, ring, SNAPSHOT_LOCK_NONE,
                                                   false, false, &info);
  if (SnapshotFailed(error)) {
    return Fail("Snapshot_CheckMissingFiles", error);
  }
  // Zeroed memory matters: the path stays null until a check fills it, so the record can be freed
  // at any stage.
  auto *record =
      static_cast<SnapshotMissingFile *>(Util_SafeCalloc(1, sizeof(SnapshotMissingFile)));
  error = CheckMissing(info, currentStateOpenMode, record);
  SnapshotConfigInfoRelease(info);
  // A kept record belongs to the caller, who frees it with Snapshot_FreeMissingFile. Its path can
  // still be null, for example when the expansion fails with NOPERM without naming a file.
  if (KeepsMissingRecord(error)) {
    *missing = record;
  } else {
    Snapshot_FreeMissingFile(record);
  }
  return Fail("Snapshot_CheckMissingFiles", error);
}

// Accepts null. The path is freed before the record that holds it.
void Snapshot_FreeMissingFile(SnapshotMissingFile *missing) {
  if (missing != nullptr) {
    free(missing->path);
    free(missing);
  }
}

/*
 * Disk chains.
 */

DivuVovError SnapshotOpenDiskChain(SnapshotDiskChain *chain, uint32_t openFlags, bool keepFlags,
                                   DiskHandle **handle) {
  if (handle != nullptr) {
    *handle = nullptr;
  }
  /* Each disk is opened alone: a disk opened with its parents could not be attached. */
  if (chain == nullptr || handle == nullptr || chain->paths == nullptr || chain->count <= 0 ||
      chain->stop || (openFlags & OPEN_PARENT) != 0) {
    DivuVovError invalid = DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
    // lastError is set on failure and on success alike, so whoever holds the chain can read the
    // outcome later.
    if (chain != nullptr) {
      chain->lastError = invalid;
    }
    return invalid;
  }
  DiskHandle *top = nullptr;
  DivuVovError error = DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
  for (int index = 0; index < chain->count; index++) {
    uint32_t flags = openFlags;
    // With keepFlags the caller's flags apply to every disk. Without it OPEN_RDONLY is removed
    // throughout and the last disk also gets the bits 0x202: in a chain of three, indexes 0 and 1
    // differ from index 2 in this way.
    if (!keepFlags) {
      flags &= ~OPEN_RDONLY;
      if (index == chain->count - 1) {
        flags |= 0x202;
      }
    }
    DiskHandle *disk = nullptr;
    error = DivuVov_Open(chain->paths[index], flags, chain->ring, &disk);
    if (DivuVov_IsFailure(error)) {
      Log(SNAPSHOT_PREFIX "Failed  to open disk %s : %s (%d)\n", chain->paths[index],
          DivuVov_Err2String(error), static_cast<int>(DivuVov_ErrorCode(error)));
      break;
    }
    // The first disk has nothing below it to attach to. Each later one is attached to the disk
    // opened just before it, so the order of the paths determines the order of the chain.
    if (top != nullptr) {
      error = DivuVov_Attach(top, disk);
      if (DivuVov_IsFailure(error)) {
        Log(SNAPSHOT_PREFIX "Failed  to attach disks : %s (%d).\n", DivuVov_Err2String(error),
            static_cast<int>(DivuVov_ErrorCode(error)));
        // This disk did not become part of the chain, so it needs its own close; the part built so
        // far is closed after the loop.
        DivuVov_Close(disk);
        break;
      }
    }
    // Only the newest handle is kept from here on. It is the one returned on success, and the one
    // closed if a later disk fails.
    top = disk;
  }
  chain->lastError = error;
  if (DivuVov_IsFailure(error)) {
    if (top != nullptr) {
      DivuVov_Close(top);
    }
    return error;
  }
  *handle = top;
  return error;
}

/*
 * Start and end.
 */

bool Snapshot_Init(bool inVMProcess) {
  snapshotInVMProcess = inVMProcess;
  if (!DivuVov_Init()) {
    return false;
  }
  // Registered only after the disk library has started, so a failed start leaves the option as it
  // was.
  divuVovMiscOptions.createPermissionMode = reinterpret_cast<uintptr_t>(&CreateDiskObject);
  return true;
}

void Snapshot_Exit(void) {
  // The option is cleared only if it still holds our function; a value set by someone else in the
  // meantime survives.
  if (divuVovMiscOptions.createPermissionMode == reinterpret_cast<uintptr_t>(&CreateDiskObject)) {
    divuVovMiscOptions.createPermissionMode = 0;
  }
  DivuVov_Exit();
}

// Turns both caches on or neither. The configuration cache comes first and must survive a read of
// the VM before the disk tree cache follows. It works only after Snapshot_Init was told that this
// is the VM process.
SnapshotError Snapshot_CachesOn(const char *configPath, KeyLocatorCache *keyData,
                                KeySafeUserRing *ring) {
  if (!snapshotInVMProcess || configPath == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  SnapshotError error = SnapshotConfigCacheOn(configPath, keyData, ring);
  if (SnapshotFailed(error)) {
    return error;
  }
  SnapshotConfigInfo *info = nullptr;
  error = SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  if (SnapshotFailed(error)) {
    // Undoes the first step, so that a failed call does not leave the configuration cache on.
    SnapshotConfigCacheOff();
    return error;
  }
  SnapshotConfigInfoRelease(info);
  SnapshotDiskTreeCacheOn();
  return kSnapshotSuccess;
}

void Snapshot_CachesOff(void) {
  SnapshotConfigCacheOff();
  SnapshotDiskTreeCacheOff();
}

/*
 * Helpers shared by the larger operations.
 */

SnapshotError SnapshotSetNodeInfo(SnapshotConfigInfo *info, int32_t uid, const char *displayName,
                                  const char *description, int32_t clientFlags, int tierCount,
                                  const int32_t *tiers) {
  SnapshotNode *node = SnapshotTreeFindUID(info->root, uid);
  if (node == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_UNKNOWNUID);
  }
  // Null texts are stored as empty strings, so passing null erases the old value instead of
  // keeping it. The change is made in memory only; saving it is up to the caller.
  node->displayName = displayName == nullptr ? "" : displayName;
  node->description = description == nullptr ? "" : description;
  node->clientFlags = clientFlags;
  // A negative count keeps the present tiers and 0 clears them. A count of 2 with {4, 7} replaces
  // the list by these two, and a null array gives an empty list whatever the count.
  if (tierCount >= 0) {
    node->tierUids.assign(tiers, tiers == nullptr ? tiers : tiers + tierCount);
  }
  return kSnapshotSuccess;
}

// Finds the disk either through the search path or by building a full path from the working
// directory, the VM directory and the stored name. Outputs are written only on success, either may
// be null, and the caller frees the strings it receives.
SnapshotError SnapshotResolveDiskPath(const SnapshotConfigInfo *info, const SnapshotDiskInfo *disk,
                                      bool search, char **storedName, char **fullPath) {
  char *path = nullptr;
  if (search) {
    if (!SnapshotFindFileInSearchPath(info, disk->fileName.c_str(), &path)) {
      free(path);
      return SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
    }
  } else {
    const char *workingDir = info->workingDir.empty() ? nullptr : info->workingDir.c_str();
    path = Snapshot_MakeFullPath(workingDir, info->vmDirectory.c_str(), disk->fileName.c_str());
    if (path == nullptr) {
      return {SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR};
    }
  }
  if (storedName != nullptr) {
    *storedName = Util_SafeStrdup(disk->fileName.c_str());
  }
  if (fullPath != nullptr) {
    *fullPath = path;
  } else {
    // The path is worked out even when the caller does not want it, because that step decides
    // between success and failure.
    free(path);
  }
  return kSnapshotSuccess;
}

void SnapshotLog(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogV(125, format, arguments);
  va_end(arguments);
}

// A cancel can surface from the disk library or from file access. For the former only the low byte
// of subCode holds the code; for the latter the whole value is compared.
bool Snapshot_ErrorIsCancel(SnapshotError error) {
  return (error.kind == SNAPSHOT_ERROR_DIVUVOV && (error.subCode & 0xFF) == DIVUVOV_CANCELLED) ||
         (error.kind == SNAPSHOT_ERROR_FILEIO && error.subCode == FILEIO_CANCELLED);
}
