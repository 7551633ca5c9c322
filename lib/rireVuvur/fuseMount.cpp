/*
 * Mounting a disk's flat file, unmounting partitions and disks, and the clean-up that ends every
 * run: the flows that tie info files, the daemon and the loop-device mounts together.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "err.h"
#include "file.h"
#include "fileLock.h"
#include "fuseDaemon.h"
#include "id.h"
#include "log.h"
#include "panic.h"
#include "posix.h"
#include "qorDivuVov.h"
#include "rireVuvur.h"
#include "rireVuvurInt.h"
#include "str.h"
#include "util.h"

namespace {

/* FileLock_Lock's error when the directory of the info file is gone with it. */
constexpr int kLockNoSuchFile = 22;

void UnlockInfo(FileLockToken *lock, const char *infoPath) {
  if (!RireVuvurUnlockInfo(lock)) {
    Log("Failed to unlock file '%s'\n", RireVuvur_Printable(infoPath).c_str());
  }
}

/* As root: an existing directory is left as it is, a missing one is made with its parents. */
bool RireVuvurMakePrivateDirectory(const char *path) {
  uid_t saved = Id_BeginRoot();
  mode_t oldMask = umask(022);
  bool made = File_IsDirectory(path) || File_CreateDirectoryHierarchy(path, nullptr);
  umask(oldMask);
  Id_EndRoot(saved);
  return made;
}

/* Removes the info file that this run created, as root, never through a link. */
void RireVuvurRemoveOwnInfoFile(const char *infoPath) {
  uid_t saved = Id_BeginRoot();
  Posix_Unlink(infoPath);
  Id_EndRoot(saved);
}

/* Gives up a daemon mark this run took for a mount that does not go ahead: no mark stays behind
 * for a disk without an info file. */
void RireVuvurDropOwnMark(int mark, uint64_t ID) {
  if (FuseCommonOwnsDaemonMark(mark, ID)) {
    uid_t saved = Id_BeginRoot();
    unlink(FuseCommonDaemonMarkPath(ID).c_str());
    Id_EndRoot(saved);
  }
  close(mark);
}

/* Whether the real user may write the local disk at canonical (its real path, as the run found
 * it): not when it is held read-only in a snapshot chain or by a suspended virtual machine, or
 * when that cannot be told. */
bool RireVuvurMayModify(const char *canonical) {
  RireVuvurFileLook look;
  return RireVuvurDiskModifySafeAside(canonical, &look) == 1;
}

int RireVuvurMountDiskInt(QorDivuVovConnectParams *params, QorDivuVovConnection *connection,
                          const char *name, int32_t openFlags, const char *directory,
                          KeySafeUserRing *keyRing, FuseDiskHandle **handle) {
  *handle = nullptr;
  if (name == nullptr) {
    return RIREVUVUR_DISK_NOT_FOUND;
  }
  if (!RireVuvurCheckKernelSafe()) {
    return RIREVUVUR_OS_NOT_SAFE;
  }
  Log("--- Mounting Virtual Disk: %s ---\n", RireVuvur_Printable(name).c_str());
  bool remote = params != nullptr && params->serverName != nullptr;
  RireVuvurFileLook nameLook;
  if (!remote) {
    // The caller's path: it may lead into a FUSE mount whose daemon does not answer.
    nameLook = RireVuvurLookAtFile(name, false);
    if (nameLook.startError != 0) {
      return RIREVUVUR_SYSTEM;
    }
    if (!nameLook.answered) {
      RireVuvurWarnUnanswered(name, &nameLook);
    }
  }
  if (!remote && (!nameLook.answered || nameLook.error != 0)) {
    Log("File not found: '%s'\n", RireVuvur_Printable(name).c_str());
    if (strchr(name, ':') != nullptr) {
      Log("Note: -u, -h, and -F must be specified to mount remote disks.\n");
    }
    return RIREVUVUR_DISK_NOT_FOUND;
  }
  int result = RireVuvurMakeRunDirectory();
  if (result != RIREVUVUR_SUCCESS) {
    return result;
  }
  {
    // What a daemon that died (killed, or its host went down) left behind is cleared first:
    // otherwise the disk could never be mounted again.
    FuseDiskHandle *earlier = nullptr;
    if (RireVuvurHandleFromDiskName(params, name, true, &earlier) == RIREVUVUR_SUCCESS) {
      RireVuvurPruneEndedDaemon(earlier);
      RireVuvur_ReleaseHandle(earlier);
    }
  }
  if (RireVuvur_DiskIsMounted(params, name)) {
    Log("Error: Disk already mounted: '%s'\n", RireVuvur_Printable(name).c_str());
    return RIREVUVUR_DISK_IS_MOUNTED;
  }
  if (!remote) {
    // A lock member of a process that has ended (a daemon killed with the disk open, or one of
    // an earlier boot) holds nothing: the disk library's own lock removes it when it opens the
    // disk, and its unclean mark is repaired then.
    RireVuvurFileLook look;
    int locked = RireVuvurDiskLockedAside(name, &look);
    if (locked < 0 && look.startError != 0) {
      return RIREVUVUR_SYSTEM;
    }
    if (locked != 0) {
      Log("Error: Disk in use: '%s'\n", RireVuvur_Printable(name).c_str());
      return RIREVUVUR_DISK_NOT_SAFE;
    }
  }

  char *canonicalDirectory = nullptr;
  // Held until the disk's record names the folder: a run started at the same time on it finds
  // that record.
  RireVuvurPlaceLock placeLock;
  if (directory != nullptr) {
    RireVuvurFileLook look;
    canonicalDirectory = RireVuvurLookRealPath(directory, &look);
    if (canonicalDirectory == nullptr) {
      if (look.startError != 0) {
        return RIREVUVUR_SYSTEM;
      }
      Log("LIBFUSE   : Requested mount directory %s does not exist.\n",
          RireVuvur_Printable(directory).c_str());
      return RIREVUVUR_MOUNTPT_NOT_FOUND;
    }
    int checkError = RireVuvurCheckMountPointAside(canonicalDirectory, &look);
    if (checkError != 0) {
      int refusal = look.startError != 0   ? RIREVUVUR_SYSTEM
                    : checkError == ENOENT ? RIREVUVUR_MOUNTPT_NOT_FOUND
                                           : RireVuvurRefusedFolder(canonicalDirectory);
      free(canonicalDirectory);
      return refusal;
    }
    if (RireVuvur_IsMountPointBusy(canonicalDirectory)) {
      Log("LIBFUSE   : Another partition is already mounted at %s\n",
          RireVuvur_Printable(canonicalDirectory).c_str());
      free(canonicalDirectory);
      return RIREVUVUR_MOUNTPT_IN_USE;
    }
  }

  FuseDiskHandle *newHandle = RireVuvurAllocHandle();
  newHandle->isRemote = remote;
  RireVuvurFileLook nameFound;
  newHandle->diskName = RireVuvurGetDiskName(params, name, &nameFound);
  newHandle->keyRing = keyRing;
  // A local disk's name is its real path, looked up once: the file the daemon opens is the one
  // named (each look is a process of its own).
  newHandle->backingPath = remote || newHandle->diskName == nullptr
                               ? Util_SafeStrdup(remote ? name : "")
                               : Util_SafeStrdup(newHandle->diskName);
  newHandle->openFlags = openFlags;
  if (newHandle->diskName == nullptr || newHandle->backingPath == nullptr ||
      newHandle->backingPath[0] == '\0') {
    result = nameFound.startError != 0 ? RIREVUVUR_SYSTEM : RIREVUVUR_DISK_NOT_FOUND;
  } else {
    newHandle->ID = RireVuvurComputeDiskID(newHandle->diskName);
    if (newHandle->ID == 0) {
      result = RIREVUVUR_INTERNAL;
    }
  }
  if (result == RIREVUVUR_SUCCESS) {
    newHandle->infoPath = RireVuvurGetInfoPath(newHandle->ID);
    newHandle->privateFlatFile = canonicalDirectory == nullptr;
    newHandle->mountPath = canonicalDirectory != nullptr
                               ? canonicalDirectory
                               : RireVuvurGetPrivateMountPath(newHandle->ID);
    canonicalDirectory = nullptr;
    if (newHandle->mountPath == nullptr) {
      result = RIREVUVUR_SYSTEM;
    }
  }
  if (result == RIREVUVUR_SUCCESS) {
    newHandle->flatPath = Str_Asprintf(nullptr, "%s/%s", newHandle->mountPath, "flat");
    VERIFY_MEM_ALLOC(newHandle->flatPath);
    // Every check of the caller comes before anything is written: a run stopped or killed at
    // any moment leaves nothing behind for a disk it may not mount.
    int startError = 0;
    if (!FuseCommonCheckPermission(newHandle, true, &startError)) {
      result = startError != 0 ? RIREVUVUR_SYSTEM : RIREVUVUR_PERM;
    }
  }
  free(canonicalDirectory);
  // Taken once every check of the caller is passed (a refused run makes nothing in the run
  // directory, not even this lock), and the folder looked at again under it. The place is the
  // folder's own, as a partition mount's is (opened aside: the way there is the caller's; by its
  // name when it cannot be opened, as the daemon then mounts nothing there).
  if (result == RIREVUVUR_SUCCESS && !newHandle->privateFlatFile) {
    RireVuvurFileLook look;
    int folder = RireVuvurOpenDirectoryAside(newHandle->mountPath, &look);
    if (!placeLock.Take(newHandle->mountPath, folder)) {
      result = RIREVUVUR_MOUNTPT_IN_USE;
    } else if (RireVuvurMountPointBusy(newHandle->mountPath, 0, folder)) {
      Log("LIBFUSE   : Another partition is already mounted at %s\n",
          RireVuvur_Printable(newHandle->mountPath).c_str());
      result = RIREVUVUR_MOUNTPT_IN_USE;
    } else {
      // The folder judged, recorded with the disk: until the daemon's mount stands it is what
      // another run's folder is compared with, and the only one the daemon mounts on.
      std::string key = RireVuvurFolderKey(folder);
      newHandle->mountFolder = key.empty() ? nullptr : Util_SafeStrdup(key.c_str());
    }
    if (folder >= 0) {
      close(folder);
    }
  }
  if (result == RIREVUVUR_SUCCESS) {
    if ((openFlags & RIREVUVUR_OPEN_FLAG_READ_ONLY) != 0) {
      newHandle->readOnly = true;
    } else if (!remote && !RireVuvurMayModify(newHandle->backingPath)) {
      Warning("Mounting the disk read-only instead.\n");
      newHandle->readOnly = true;
      newHandle->openFlags |= RIREVUVUR_OPEN_FLAG_READ_ONLY;
    }
  }
  // The daemon's mark comes before the info file and goes after it, so that a record without a
  // living mark is known to be stale: this run holds it until the daemon takes it over.
  int mark = -1;
  if (result == RIREVUVUR_SUCCESS) {
    mark = FuseCommonTakeDaemonMark(newHandle->ID);
    if (mark < 0) {
      result = errno == EBUSY ? RIREVUVUR_DISK_IS_MOUNTED : RIREVUVUR_SYSTEM;
    }
  }
  if (result == RIREVUVUR_SUCCESS) {
    // This run's handle and the mount's own reference, counted in the one write that makes the
    // info file: every update of it costs a lock and a sync.
    newHandle->refCount = 2;
    RireVuvurRecordCreator(newHandle);
    result = RireVuvurCreateInfo(newHandle);
    if (result != RIREVUVUR_SUCCESS) {
      RireVuvurDropOwnMark(mark, newHandle->ID);
    }
  }
  placeLock.Release();
  if (result != RIREVUVUR_SUCCESS) {
    Log("Error: failed to initialize FuseDiskHandle for file '%s'.\n",
        RireVuvur_Printable(name).c_str());
    RireVuvurFreeHandle(newHandle);
    return result;
  }

  // From here on the info file is this run's: every failure removes the run files again.
  if (newHandle->privateFlatFile && !RireVuvurMakePrivateDirectory(newHandle->mountPath)) {
    Log("Failed to create mountpoint: '%s'\n", RireVuvur_Printable(newHandle->mountPath).c_str());
    close(mark);
    FuseCommonRemoveRunFiles(newHandle->ID);
    RireVuvurFreeHandle(newHandle);
    return RIREVUVUR_SYSTEM;
  }
  // The daemon's start removes the run files and releases the handle itself when it fails.
  result = RireVuvurStartDaemon(params, connection, newHandle, mark);
  if (result == RIREVUVUR_SUCCESS) {
    *handle = newHandle;
  }
  return result;
}

}  // namespace

int RireVuvurCreateInfo(FuseDiskHandle *handle) {
  int lockError = 0;
  FileLockToken *lock = RireVuvurLockInfo(handle->infoPath, false, &lockError);
  if (lock == nullptr) {
    return RIREVUVUR_DICT_LOCKED;
  }
  int result = RireVuvurCreateInfoWhole(handle);
  bool created = result == RIREVUVUR_SUCCESS;
  if (!RireVuvurUnlockInfo(lock)) {
    Log("Failed to unlock file '%s'", RireVuvur_Printable(handle->infoPath).c_str());
    if (result == RIREVUVUR_SUCCESS) {
      result = RIREVUVUR_INTERNAL;
    }
  }
  if (result != RIREVUVUR_SUCCESS && created) {
    RireVuvurRemoveOwnInfoFile(handle->infoPath);
  }
  return result;
}

int RireVuvur_MountDisk(QorDivuVovConnectParams *params, const char *name, const char *directory,
                        int32_t openFlags, KeySafeUserRing *keyRing, FuseDiskHandle **handle) {
  return RireVuvurMountDiskInt(params, nullptr, name, openFlags, directory, keyRing, handle);
}

int RireVuvur_MountRemoteDisk(QorDivuVovConnection *connection, const char *name, int32_t openFlags,
                              const char *directory, FuseDiskHandle **handle) {
  *handle = nullptr;
  QorDivuVovConnectParams *params = nullptr;
  if (QorDivuVov_GetConnectParams(connection, &params) != QOR_OK) {
    Log("LIBFUSE   :Unable to get connection parameters for the connection.\n");
    return RIREVUVUR_NO_CONNECTION_DETAILS;
  }
  int result =
      RireVuvurMountDiskInt(params, connection, name, openFlags, directory, nullptr, handle);
  QorDivuVov_FreeConnectParams(params);
  return result;
}

namespace {

/* The record of the partition of owner at recordPath, NULL when none. */
const FusePartitionMount *RireVuvurRecordAt(const FuseDiskHandle *owner, const char *recordPath) {
  for (FusePartitionMount *mount = owner->partitionMounts; mount != nullptr; mount = mount->next) {
    if (strcmp(mount->mountPath, recordPath) == 0) {
      return mount;
    }
  }
  return nullptr;
}

/* Whether the partition recorded at recordPath was recorded with its mount ID and the mount it
 * names is gone (RireVuvurPartitionIsGone): not merely one that can no longer be tied to the
 * disk. */
bool RireVuvurRecordedPartitionGone(FuseDiskHandle *owner, const char *recordPath) {
  const FusePartitionMount *record = RireVuvurRecordAt(owner, recordPath);
  return record != nullptr && record->mountId >= 0 && RireVuvurPartitionIsGone(owner, record);
}

/* Detaches the loop device of the record at recordPath, whose mount is gone, when it is still
 * bound to this disk's flat file and no mount of it stands (another mount of the disk may have
 * been given the same loop since); whether the record may go. One whose file system still lives
 * elsewhere keeps its loop and its record. A loop still held by the file
 * system of the mount that went (writing back) is let go by the kernel once it is done. */
bool RireVuvurDetachLoopOfRecord(FuseDiskHandle *owner, const char *recordPath,
                                 const char *loopPath, bool writingBack = false,
                                 bool *writtenBackLater = nullptr) {
  const FusePartitionMount *record = RireVuvurRecordAt(owner, recordPath);
  // A loop of a record tied to its binding is this mount's own even while a file system still
  // claims it: its detach is then left to the kernel, made once that file system is gone.
  if (FuseCommonLoopIsMounted(loopPath) && (record == nullptr || record->loopSeq == 0)) {
    return true;
  }
  if (FuseCommonLoopIsHeld(loopPath) &&
      (record != nullptr ? RireVuvurLoopIsOfRecord(owner, record)
                         : FuseCommonLoopIsOfDisk(loopPath, owner))) {
    if (writingBack) {
      // Its unmount ran out of time writing it back, through a daemon that does not answer: the
      // file system ends once that is done, and a later run finishes. A daemon its user stopped
      // is named as such: it is what the write-back waits for.
      int mark = FuseCommonOpenDaemonMark(owner->ID);
      pid_t pid = mark >= 0 ? FuseCommonDaemonMarkProcess(mark) : 0;
      bool stopped = mark >= 0 && FuseCommonDaemonHoldsMark(mark) && RireVuvurProcessStopped(pid);
      if (mark >= 0) {
        close(mark);
      }
      std::string why = stopped
                            ? "its disk's daemon, process " + std::to_string(pid) + ", is stopped"
                            : std::string("its disk's daemon does not answer");
      Warning(
          "The partition at '%s' was unmounted, but writing it back did not end in time (%s): its "
          "loop device and record stay until it is done; a later run of -d on it, -k or -x then "
          "finishes.\n",
          RireVuvur_Printable(recordPath).c_str(), why.c_str());
      if (writtenBackLater != nullptr) {
        *writtenBackLater = true;
      }
      return false;
    }
    // Its file system lives on elsewhere (a copy of the mount in another namespace): the loop
    // and the record stay, and a later run finishes once it is let go.
    Warning(
        "The partition at '%s' was unmounted here, but its file system is still in use "
        "elsewhere.\n",
        RireVuvur_Printable(recordPath).c_str());
    return false;
  }
  bool ours = record != nullptr ? RireVuvurLoopIsOfRecord(owner, record)
                                : FuseCommonLoopIsOfDisk(loopPath, owner);
  return !ours || FuseCommonDetachLoop(loopPath);
}

/* Unmounts the partition of owner recorded at recordPath, detaches its loop device and drops the
 * record. The mount is the one the record names by its mount ID, wherever it stands now. */
int RireVuvurUnmountRecordedPartition(FuseDiskHandle *owner, const char *recordPath) {
  if (!RireVuvur_CanUnmount(owner)) {
    return RIREVUVUR_PERM;
  }
  int lockError = 0;
  FileLockToken *lock = RireVuvurLockInfo(owner->infoPath, true, &lockError);
  if (lock == nullptr) {
    return lockError == kLockNoSuchFile ? RIREVUVUR_DISK_NOT_MOUNTED : RIREVUVUR_DICT_LOCKED;
  }
  bool forget = false;
  char *loopPath = nullptr;
  int result = FuseCommonFindPartitionLoop(recordPath, owner, false, &loopPath);
  if (result == RIREVUVUR_SUCCESS) {
    bool timedOut = false;
    result = RireVuvurUnmountPath(owner, recordPath, &timedOut);
    if (result == RIREVUVUR_SUCCESS) {
      // The loop device goes only while it is still bound to this disk's flat file.
      forget = RireVuvurDetachLoopOfRecord(owner, recordPath, loopPath);
      if (!forget) {
        result = RIREVUVUR_LOOP_FAILED;
      }
    } else if (result != RIREVUVUR_PERM && RireVuvurRecordedPartitionGone(owner, recordPath)) {
      // The mount is gone (unmounted elsewhere, or detached by an unmount that did not end): its
      // loop device goes when it is still this disk's, and so does the record. A mount that
      // stands, whether or not it can still be tied to the disk, keeps its record.
      if (result == RIREVUVUR_MOUNTPT_NOT_FOUND) {
        result = RIREVUVUR_SUCCESS;
      }
      bool writtenBackLater = false;
      forget =
          RireVuvurDetachLoopOfRecord(owner, recordPath, loopPath, timedOut, &writtenBackLater);
      if (writtenBackLater) {
        // Unmounted as asked: what stays was said, and is no failure of the unmount.
        result = RIREVUVUR_SUCCESS;
      } else if (!forget && result == RIREVUVUR_SUCCESS) {
        result = RIREVUVUR_LOOP_FAILED;
      }
    }
  }
  free(loopPath);
  UnlockInfo(lock, owner->infoPath);
  if (forget) {
    RireVuvurNoteLoopLetGo(owner->ID);
    // Its write-back has reached the daemon by now.
    FuseCommonReportRefusedWrites(owner, recordPath);
    RireVuvurUnmountSeam(RIREVUVUR_STEP_LOOP_DETACHED);
    int error = RireVuvurForgetPartition(recordPath, owner);
    if (result == RIREVUVUR_SUCCESS) {
      result = error;
    }
  }
  return result;
}

/* The record path of the partition of disk mounted at realPath: by its name (unless realPath is
 * NULL), or by the mount ID of what is mounted there (a rename may have moved the mount since it
 * was recorded). *busy set when the record could not be read as another run holds it. */
bool RireVuvurFindPartitionRecord(FuseDiskHandle *disk, const char *realPath, long mountId,
                                  std::string *recordPath, bool *busy) {
  int lockError = 0;
  FileLockToken *lock = RireVuvurLockInfo(disk->infoPath, true, &lockError);
  if (lock == nullptr) {
    *busy = *busy || lockError != kLockNoSuchFile;
    return false;
  }
  bool found = false;
  if (RireVuvurRefreshInfo(disk) == RIREVUVUR_SUCCESS) {
    for (FusePartitionMount *mount = disk->partitionMounts; mount != nullptr && !found;
         mount = mount->next) {
      // A mount ID is handed out again once its mount is gone: one recorded with its unique ID
      // must still be that mount.
      long standing = -1;
      found =
          (realPath != nullptr && strcmp(mount->mountPath, realPath) == 0) ||
          (mountId >= 0 && mount->mountId == mountId &&
           (realPath != nullptr || mount->uniqueId == 0 ||
            (FuseCommonUniqueMountStands(mount->uniqueId, &standing) == 1 && standing == mountId)));
      if (found) {
        *recordPath = mount->mountPath;
      }
    }
  }
  UnlockInfo(lock, disk->infoPath);
  return found;
}

/* The caller's disks read from their records, holding nothing: a run that unmounts one of them
 * holds that one alone (Hold), so that runs on other disks of hers find no reference of it on
 * theirs. */
class RireVuvurBorrowedDisks {
 public:
  RireVuvurBorrowedDisks() {
    result_ = RireVuvurListDisksAs(RIREVUVUR_LIST_OWN_BORROWED, &handles_, &count_);
  }
  ~RireVuvurBorrowedDisks() {
    for (int i = 0; i < count_; i++) {
      RireVuvur_ReleaseHandle(handles_[i]);
    }
    free(handles_);
  }
  RireVuvurBorrowedDisks(const RireVuvurBorrowedDisks &) = delete;
  RireVuvurBorrowedDisks &operator=(const RireVuvurBorrowedDisks &) = delete;

  int result() const { return result_; }
  int count() const { return count_; }
  FuseDiskHandle *operator[](int i) const { return handles_[i]; }

  /* A reference of this run on disk, which the listing then releases: RIREVUVUR_DICT_LOCKED when
   * another run holds its record past the wait (that run's to finish), RIREVUVUR_DISK_NOT_MOUNTED
   * when it is gone since it was read. */
  static int Hold(FuseDiskHandle *disk) {
    if (!disk->borrowed) {
      return RIREVUVUR_SUCCESS;
    }
    int result = RireVuvurHoldRefCount(disk);
    if (result == RIREVUVUR_SUCCESS) {
      disk->borrowed = false;
    }
    return result;
  }

 private:
  FuseDiskHandle **handles_ = nullptr;
  int count_ = 0;
  int result_ = RIREVUVUR_SUCCESS;
};

}  // namespace

int RireVuvur_UnmountPartition(const char *mountPoint, uint64_t *diskID) {
  Log("Unmounting Partition at %s\n", RireVuvur_Printable(mountPoint).c_str());
  if (diskID != nullptr) {
    *diskID = 0;
  }
  int result = RIREVUVUR_SUCCESS;
  // The path is the caller's to name, and may lead through folders of any user's: it is looked up
  // aside, with the mount seen there, known by its ID.
  long mountId = -1;
  char *realPath = RireVuvurMountPointRealPath(mountPoint, &result, &mountId);
  if (realPath == nullptr) {
    return result;
  }
  {
    // Read without a reference or a lock: only the disk whose mount goes is held (a reference of
    // this run on every disk of hers would refuse her runs that unmount the others meanwhile).
    RireVuvurBorrowedDisks disks;
    result = disks.result();
    FuseMountEntry seen;
    bool isMountPoint =
        mountId >= 0 && FuseCommonFindMountById(mountId, &seen) && seen.mountPoint == realPath;
    // A partition mount that a rename moved here is busy by its recorded mount ID; one that a
    // rename took away is still unmounted by the name it was recorded with.
    bool recordedHere = false;
    for (int i = 0; i < disks.count() && !recordedHere; i++) {
      for (FusePartitionMount *mount = disks[i]->partitionMounts; mount != nullptr;
           mount = mount->next) {
        recordedHere = recordedHere || (isMountPoint && mount->mountId == mountId) ||
                       strcmp(mount->mountPath, realPath) == 0;
      }
    }
    // A mount that a run cut before it recorded it has only its pending record: of this folder
    // by its name, or by the mount of its loop seen here (a rename moved it since).
    FuseDiskHandle *pendingOwner = nullptr;
    for (int i = 0; i < disks.count() && isMountPoint && pendingOwner == nullptr; i++) {
      for (FusePartitionMount *mount = disks[i]->pendingMounts; mount != nullptr;
           mount = mount->next) {
        bool here = strcmp(mount->mountPath, realPath) == 0 ||
                    RireVuvurPendingStandsAt(disks[i], mount, realPath);
        pendingOwner = here ? disks[i] : pendingOwner;
      }
    }
    // A directory holding a disk's own flat file: the whole disk goes. It is where the mount its
    // daemon made stands now, wherever a rename took it. By its recorded name when no such mount
    // is found: a record whose daemon's mount is gone, where nothing stands now, and one whose
    // mark names no mount (a start under way, a daemon of an older program); never where another
    // mount stands at that name now in place of the one its daemon made.
    FuseDiskHandle *flatOwner = nullptr;
    for (int i = 0; i < disks.count() && flatOwner == nullptr; i++) {
      FuseDiskHandle *disk = disks[i];
      if (disk->privateFlatFile) {
        continue;
      }
      std::string place;
      bool located = FuseCommonDaemonMountPlace(disk, &place, nullptr);
      bool named = strcmp(disk->flatPath, realPath) == 0 || strcmp(disk->mountPath, realPath) == 0;
      bool here = located ? place == realPath || place + "/flat" == realPath
                          : named && (!isMountPoint || FuseCommonRecordedMount(disk).token.empty());
      flatOwner = here ? disk : nullptr;
    }
    if (result == RIREVUVUR_SUCCESS && !RireVuvur_IsMountPointBusy(realPath) && !recordedHere &&
        pendingOwner == nullptr && flatOwner == nullptr) {
      result = RIREVUVUR_MOUNTPT_EMPTY;
    } else if (result == RIREVUVUR_SUCCESS && disks.count() == 0) {
      result = RIREVUVUR_MOUNTPT_NOT_FOUND;
    }
    bool done = result != RIREVUVUR_SUCCESS;
    if (!done && flatOwner != nullptr) {
      result = RireVuvurBorrowedDisks::Hold(flatOwner);
      if (result == RIREVUVUR_SUCCESS) {
        result = RireVuvur_UnmountDisk(flatOwner, false);
      } else if (result == RIREVUVUR_DISK_NOT_MOUNTED) {
        // Gone since it was read: another run took it down meanwhile.
        result = RIREVUVUR_MOUNTPT_NOT_FOUND;
      }
      done = true;
      if (diskID != nullptr) {
        *diskID = flatOwner->ID;
      }
    }

    // The record of the mount seen here comes first: another disk's record may still name this
    // folder for a mount that a rename took elsewhere.
    FuseDiskHandle *owner = nullptr;
    std::string recordPath;
    // The disks whose records another run holds past the wait: read as they were listed.
    std::vector<bool> busy(static_cast<size_t>(disks.count()), false);
    for (int byName = isMountPoint ? 0 : 1; byName < 2 && !done && owner == nullptr; byName++) {
      for (int i = 0; i < disks.count() && owner == nullptr; i++) {
        bool held = false;
        if (RireVuvurFindPartitionRecord(disks[i], byName != 0 ? realPath : nullptr,
                                         isMountPoint ? mountId : -1, &recordPath, &held)) {
          owner = disks[i];
        }
        busy[static_cast<size_t>(i)] = busy[static_cast<size_t>(i)] || held;
      }
    }
    if (diskID != nullptr && !done) {
      *diskID = owner != nullptr ? owner->ID : pendingOwner != nullptr ? pendingOwner->ID : 0;
    }
    if (!done && owner == nullptr && pendingOwner != nullptr) {
      // Unmounted as a recorded one is, through the folder its pending record names; then the
      // mount seen here must be gone.
      result = !RireVuvur_CanUnmount(pendingOwner) ? RIREVUVUR_PERM
                                                   : RireVuvurBorrowedDisks::Hold(pendingOwner);
      if (result == RIREVUVUR_SUCCESS) {
        result = RireVuvurRemoveUnrecordedPartitions(pendingOwner, realPath);
      }
      if (result == RIREVUVUR_SUCCESS && FuseCommonFindMountById(mountId, &seen) &&
          seen.mountPoint == realPath) {
        result = RIREVUVUR_MOUNTPT_NOT_FOUND;
      }
    } else if (!done && owner == nullptr) {
      result = RIREVUVUR_MOUNTPT_NOT_FOUND;
      // Of a disk another run holds now (its record read without its lock): that run's to finish.
      for (int i = 0; i < disks.count(); i++) {
        for (FusePartitionMount *mount = disks[i]->partitionMounts;
             busy[static_cast<size_t>(i)] && mount != nullptr; mount = mount->next) {
          if (strcmp(mount->mountPath, realPath) == 0 ||
              (isMountPoint && mount->mountId == mountId)) {
            result = RIREVUVUR_DICT_LOCKED;
          }
        }
      }
    } else if (owner != nullptr) {
      result = RireVuvurBorrowedDisks::Hold(owner);
      if (result == RIREVUVUR_SUCCESS) {
        result = RireVuvurUnmountRecordedPartition(owner, recordPath.c_str());
      }
    }
  }
  free(realPath);
  return result;
}

int RireVuvur_UnmountPartitions(FuseDiskHandle *handle) {
  char **paths = nullptr;
  int count = 0;
  int result = RireVuvur_GetPartitionMountPaths(handle, &paths, &count);
  if (result != RIREVUVUR_SUCCESS) {
    return result;
  }
  for (int i = 0; i < count; i++) {
    // By the record, not by its name: a rename may have moved the mount since.
    Log("Unmounting Partition at %s\n", RireVuvur_Printable(paths[i]).c_str());
    int error = RireVuvurUnmountRecordedPartition(handle, paths[i]);
    if (error != RIREVUVUR_SUCCESS) {
      result = error;
    }
    free(paths[i]);
  }
  free(paths);
  // And what no record names: a run cut before it recorded its mount.
  int error = RireVuvurRemoveUnrecordedPartitions(handle);
  return result != RIREVUVUR_SUCCESS ? result : error;
}

/* The daemons of other users' disks that an unmount of everything has not seen end yet. */
struct RireVuvurDaemonWaits {
  struct Pending {
    int mark;
    std::string disk;
    bool detached; /* its mount was detached by its user, not unmounted by the run */
  };
  std::vector<Pending> pending;
};

RireVuvurDaemonWaits *RireVuvur_NewDaemonWaits(void) {
  return new RireVuvurDaemonWaits();
}

void RireVuvur_FreeDaemonWaits(RireVuvurDaemonWaits *waits) {
  if (waits == nullptr) {
    return;
  }
  for (const RireVuvurDaemonWaits::Pending &pending : waits->pending) {
    close(pending.mark);
  }
  delete waits;
}

namespace {

/* Whether the daemon of an unmounted disk is stopped (by a signal of its user's, or a tracer):
 * it ends on nothing until it goes on, and the wait for its end is not made. Said so: the mount
 * is gone, the disk stays open in that process until it goes on (or is killed) and closes it. */
bool RireVuvurSayDaemonStopped(int daemonMark, const char *disk) {
  pid_t pid = FuseCommonDaemonMarkProcess(daemonMark);
  if (!RireVuvurProcessStopped(pid) || !FuseCommonDaemonHoldsMark(daemonMark)) {
    return false;
  }
  Warning(
      "Disk '%s' is unmounted, but its fuse daemon (process %d) is stopped and holds the disk "
      "open: it closes the disk once it goes on.\n",
      RireVuvur_Printable(disk).c_str(), static_cast<int>(pid));
  return true;
}

void RireVuvurWarnDaemonNotEnded(int daemonMark, const char *disk) {
  Warning(
      "The fuse daemon (process %s) of disk '%s' has not closed the disk within %d seconds "
      "of its unmount.\n",
      RireVuvur_Printable(FuseCommonDaemonMarkPid(daemonMark).c_str()).c_str(),
      RireVuvur_Printable(disk).c_str(), RireVuvurDaemonEndWaitMs() / 1000);
}

/* A disk whose mount its user detached, and whose daemon has not ended: a daemon she stopped
 * ends on nothing, whether or not anything uses its file system, and is said as such. */
void RireVuvurWarnDetachedNotEnded(int daemonMark, const char *disk) {
  pid_t pid = FuseCommonDaemonMarkProcess(daemonMark);
  if (RireVuvurProcessStopped(pid)) {
    Warning(
        "The fuse daemon (process %d) of disk '%s', whose mount was detached, is stopped: the "
        "disk is left to it.\n",
        static_cast<int>(pid), RireVuvur_Printable(disk).c_str());
    return;
  }
  Warning(
      "The mount of disk '%s' was detached and is still in use: it is left to end when nothing "
      "uses it.\n",
      RireVuvur_Printable(disk).c_str());
}

}  // namespace

int RireVuvur_AwaitDaemons(RireVuvurDaemonWaits *waits) {
  if (waits == nullptr) {
    return 0;
  }
  // One wait for all of them: a daemon its user stopped costs the run one wait, not one each.
  int64_t deadline = FuseCommonDaemonEndDeadline();
  int notEnded = 0;
  for (const RireVuvurDaemonWaits::Pending &pending : waits->pending) {
    // A stopped daemon whose mount is gone holds up nothing of the host's: it is not waited for,
    // and what stays is said.
    bool stopped =
        !pending.detached && RireVuvurSayDaemonStopped(pending.mark, pending.disk.c_str());
    if (!stopped && !FuseCommonAwaitDaemonEndUntil(pending.mark, deadline) &&
        (pending.detached || !RireVuvurSayDaemonStopped(pending.mark, pending.disk.c_str()))) {
      if (pending.detached) {
        RireVuvurWarnDetachedNotEnded(pending.mark, pending.disk.c_str());
      } else {
        RireVuvurWarnDaemonNotEnded(pending.mark, pending.disk.c_str());
      }
      notEnded++;
    }
    close(pending.mark);
  }
  waits->pending.clear();
  return notEnded;
}

int RireVuvur_UnmountDisk(FuseDiskHandle *handle, bool force) {
  return RireVuvur_UnmountDiskLater(handle, force, nullptr);
}

int RireVuvur_UnmountDiskLater(FuseDiskHandle *handle, bool force, RireVuvurDaemonWaits *waits) {
  Log("Unmounting disk: %s\n", RireVuvur_Printable(handle->diskName).c_str());
  if (!RireVuvur_CanUnmount(handle)) {
    return RIREVUVUR_PERM;
  }
  int lockError = 0;
  FileLockToken *lock = RireVuvurLockInfo(handle->infoPath, true, &lockError);
  if (lock == nullptr) {
    return RIREVUVUR_DICT_LOCKED;
  }
  // Opened while the daemon serves, so that its end can be awaited after the unmount even once
  // its run files are gone; whose disk it is, told while its mount stands.
  int daemonMark = FuseCommonOpenDaemonMark(handle->ID);
  bool callersOwn = waits == nullptr || RireVuvurCallerOwns(handle);
  bool unmounted = false;
  int result = RireVuvurRefreshInfo(handle);
  if (result == RIREVUVUR_MOUNTPT_NOT_FOUND || result == RIREVUVUR_DISK_NOT_MOUNTED) {
    FuseCommonRemoveRunFiles(handle->ID);
  } else if (result == RIREVUVUR_SUCCESS && FuseCommonDaemonIsGone(handle->ID) &&
             !FuseCommonHoldsDaemonMount(handle)) {
    // No daemon and no mount of one: the record is all there is, and umount(8) is never run on
    // a folder where nothing of the disk's is mounted.
    Log("LIBFUSE   : Disk %s has no daemon and no mount; clearing its record.\n",
        RireVuvur_Printable(handle->diskName).c_str());
    FuseCommonRemoveRunFiles(handle->ID);
  } else if (result == RIREVUVUR_SUCCESS && handle->refCount <= 2 && daemonMark >= 0 &&
             !FuseCommonHoldsDaemonMount(handle)) {
    // Its mount was detached lazily (by its user, whose it is to unmount): the daemon ends once
    // nothing uses its file system. Only a loop device of it that this run let go is awaited
    // (the kernel finishes its release after the partition's unmount returns); whatever else
    // uses it (a file of hers held open, a copy of the mount in a namespace of hers) may do so
    // for as long as she likes, and is said at once. The caller's own disk is awaited within
    // what is left of the run's one wait for unmounts; another user's is left to the one wait of
    // the whole run for daemons when the caller gives one, and takes nothing of the unmounts'.
    bool letGo = RireVuvurTakeLoopLetGo(handle->ID);
    if (letGo && !callersOwn && FuseCommonDaemonHoldsMark(daemonMark)) {
      Log("LIBFUSE   : The fuse daemon of disk %s, whose mount was detached, is awaited with the "
          "others.\n",
          RireVuvur_Printable(handle->diskName).c_str());
      waits->pending.push_back({daemonMark, handle->diskName, true});
      daemonMark = -1;
    } else {
      int64_t start = RireVuvurNowMs();
      bool ended = FuseCommonAwaitDaemonEndUntil(
          daemonMark, letGo ? start + RireVuvurUnmountWaitLeftMs() : start);
      RireVuvurSpendOnUnmount(start);
      if (ended) {
        Log("LIBFUSE   : The daemon of disk %s, whose mount was detached, has ended; clearing "
            "its record.\n",
            RireVuvur_Printable(handle->diskName).c_str());
        FuseCommonRemoveRunFiles(handle->ID);
      } else {
        RireVuvurWarnDetachedNotEnded(daemonMark, handle->diskName);
        result = RIREVUVUR_UMOUNT;
      }
    }
  } else if (result == RIREVUVUR_SUCCESS) {
    // The caller's own handle and the mount's count make 2; more means another holder.
    if (!force && handle->refCount > 2) {
      result = RIREVUVUR_OPEN_HANDLES;
    } else {
      // Asked of the daemon while it lives; its partitions are gone, their write-back done.
      FuseCommonReportRefusedWrites(handle, nullptr);
      result = RireVuvurUnmountPath(handle, handle->mountPath);
      unmounted = result == RIREVUVUR_SUCCESS;
      if (result == RIREVUVUR_SUCCESS || result == RIREVUVUR_MOUNTPT_NOT_FOUND ||
          result == RIREVUVUR_DISK_NOT_MOUNTED) {
        FuseCommonRemoveRunFiles(handle->ID);
      }
    }
  }
  UnlockInfo(lock, handle->infoPath);
  // The daemon closes the disk (its last tables, its clean mark, its lock) after the unmount:
  // the disk is only free, and a copy of its files whole, once the daemon has ended. The caller's
  // own disks are waited for here; another user's daemon (which that user may have stopped) is
  // left to the one wait of the whole run when the caller gives one.
  if (unmounted && daemonMark >= 0 && !callersOwn && FuseCommonDaemonHoldsMark(daemonMark)) {
    Log("LIBFUSE   : The fuse daemon of disk %s is awaited with the others.\n",
        RireVuvur_Printable(handle->diskName).c_str());
    waits->pending.push_back({daemonMark, handle->backingPath, false});
    daemonMark = -1;
  } else if (unmounted && daemonMark >= 0 &&
             RireVuvurSayDaemonStopped(daemonMark, handle->backingPath)) {
    // Unmounted as asked; what stays is said.
  } else if (unmounted && daemonMark >= 0 && !FuseCommonAwaitDaemonEnd(daemonMark) &&
             !RireVuvurSayDaemonStopped(daemonMark, handle->backingPath)) {
    RireVuvurWarnDaemonNotEnded(daemonMark, handle->backingPath);
    result = RIREVUVUR_UMOUNT;
  }
  if (daemonMark >= 0) {
    close(daemonMark);
  }
  if (result != RIREVUVUR_SUCCESS) {
    Log("Failed to unmount disk %s: %s\n", RireVuvur_Printable(handle->backingPath).c_str(),
        RireVuvur_GetErrorText(result));
  }
  return result;
}

bool RireVuvur_DaemonIsGone(const FuseDiskHandle *handle) {
  return handle != nullptr && !handle->isRemote && FuseCommonDaemonIsGone(handle->ID);
}

std::vector<RireVuvurDaemonAnswer> RireVuvur_AskDaemons(FuseDiskHandle *const *disks, int count) {
  std::vector<RireVuvurDaemonAnswer> answers(static_cast<size_t>(count));
  std::vector<RireVuvurDaemonAsk> asks;
  std::vector<size_t> of;
  // Held until every ask has ended: an unmount of a mount asked meanwhile waits for them.
  std::vector<int> held;
  for (int i = 0; i < count; i++) {
    RireVuvurDaemonAsk ask;
    // Its mount where it stands now, by the kernel's table: nothing of it is looked at here. One
    // being unmounted now is not asked (the ask would hold it, and the unmount fail as busy).
    int hold = -1;
    if (!FuseCommonDaemonIsGone(disks[i]->ID) &&
        FuseCommonDaemonMountPlace(disks[i], &ask.place, &ask.mountId) && ask.mountId >= 0 &&
        (hold = FuseCommonHoldAskOfDaemon(disks[i]->ID)) >= 0) {
      asks.push_back(ask);
      of.push_back(static_cast<size_t>(i));
      held.push_back(hold);
    }
  }
  RireVuvurAskDaemonsAside(&asks);
  for (int fd : held) {
    close(fd);
  }
  for (size_t k = 0; k < asks.size(); k++) {
    RireVuvurDaemonAnswer &answer = answers[of[k]];
    answer.waitedMs = asks[k].waitedMs;
    answer.state = asks[k].answer == RireVuvurDaemonAsk::kAnswers  ? RireVuvurDaemonAnswer::kAnswers
                   : asks[k].answer == RireVuvurDaemonAsk::kSilent ? RireVuvurDaemonAnswer::kSilent
                   : asks[k].answer == RireVuvurDaemonAsk::kCutOff
                       ? RireVuvurDaemonAnswer::kCutOff
                       : RireVuvurDaemonAnswer::kNotAsked;
  }
  return answers;
}

bool RireVuvur_DiskStands(const FuseDiskHandle *handle) {
  return handle != nullptr &&
         (handle->partitionMounts != nullptr || FuseCommonDaemonServes(handle));
}

bool RireVuvurPruneEndedDaemon(FuseDiskHandle *handle) {
  if (!FuseCommonDaemonIsGone(handle->ID) || !RireVuvur_CanUnmount(handle)) {
    return false;
  }
  Log("LIBFUSE   : The fuse daemon of disk %s has ended; clearing what it left.\n",
      RireVuvur_Printable(handle->diskName).c_str());
  // Its partitions' loop devices read a file that answers nothing any more.
  char **before = nullptr;
  int beforeCount = 0;
  if (RireVuvur_GetPartitionMountPaths(handle, &before, &beforeCount) != RIREVUVUR_SUCCESS) {
    before = nullptr;
    beforeCount = 0;
  }
  int error = RireVuvur_UnmountPartitions(handle);
  char **left = nullptr;
  int leftCount = 0;
  if (error != RIREVUVUR_SUCCESS) {
    Log("LIBFUSE   : Cannot unmount the partitions of disk %s: %s\n",
        RireVuvur_Printable(handle->diskName).c_str(), RireVuvur_GetErrorText(error));
    if (RireVuvur_GetPartitionMountPaths(handle, &left, &leftCount) != RIREVUVUR_SUCCESS) {
      left = nullptr;
      leftCount = 0;
    }
  }
  // Said, not only logged: what was written to them and not yet to the disk is lost.
  for (int i = 0; i < beforeCount; i++) {
    bool stays = false;
    for (int j = 0; j < leftCount && !stays; j++) {
      stays = strcmp(before[i], left[j]) == 0;
    }
    if (!stays) {
      Warning("The daemon of disk '%s' had ended: its partition at '%s' was unmounted.\n",
              RireVuvur_Printable(handle->diskName).c_str(),
              RireVuvur_Printable(before[i]).c_str());
    }
    free(before[i]);
  }
  free(before);
  for (int j = 0; j < leftCount; j++) {
    free(left[j]);
  }
  free(left);
  if (leftCount > 0) {
    // What still stands keeps the disk's record: it is listed, and a later run unmounts it by
    // that record once it is free.
    return false;
  }
  if (FuseCommonHoldsDaemonMount(handle)) {
    // Removes the run files once its FUSE mount is gone.
    RireVuvur_UnmountDisk(handle, true);
  } else {
    FuseCommonRemoveRunFiles(handle->ID);
  }
  return true;
}

namespace {

/* Whether the flat file of disk is there: its daemon lives and the mount it made stands,
 * wherever renames took it. Nothing is looked at in a mount (the daemon's user may have stopped
 * it, and whatever mount stands at the recorded path now may be another's): the kernel's table
 * and the daemon's mark tell. */
bool RireVuvurFlatPresent(const FuseDiskHandle *disk) {
  // A living daemon that recorded no mount it can be known by (one still starting, or of an
  // older program), or whose recorded mount stands nowhere in sight (it records its new mount
  // before it places it), is taken at its word: its disk stays, and its record with it.
  return FuseCommonDaemonServes(disk) || !FuseCommonDaemonIsGone(disk->ID);
}

/* What the clean-up found at a local disk's backing file, looked at as root. */
enum class Backing { kNotLooked, kFile, kMissing, kOther, kNoAnswer };

/* The look is made aside: the path is a user's, and may lead into a FUSE mount whose daemon she
 * stopped. One that does not answer in time, or is not made because the run has spent its time
 * for looks, is reported, and the disk is left as it is. The look made already (made, when not
 * NULL) is taken as it is. */
Backing RireVuvurLookAtBacking(const FuseDiskHandle *disk, const RireVuvurFileLook *made) {
  RireVuvurFileLook look = made != nullptr ? *made : RireVuvurLookAtFile(disk->backingPath, true);
  if (look.skipped) {
    Warning(
        "The file of disk '%s' was not looked at: this run has spent its time for looks; the disk "
        "is left as it is.\n",
        RireVuvur_Printable(disk->backingPath).c_str());
    return Backing::kNoAnswer;
  }
  if (!look.answered && look.startError == 0) {
    Warning("The file of disk '%s' did not answer within %g seconds; the disk is left as it is.\n",
            RireVuvur_Printable(disk->backingPath).c_str(), look.waitedMs / 1000.0);
    return Backing::kNoAnswer;
  }
  if (!look.answered) {
    return Backing::kNoAnswer;
  }
  if (look.error == 0) {
    return S_ISREG(look.status.st_mode) ? Backing::kFile : Backing::kOther;
  }
  return look.error == ENOENT ? Backing::kMissing : Backing::kOther;
}

/* Whether the clean-up could do anything for disk. A flat file in a directory the user named,
 * served by a live daemon, with the backing file there, needs nothing: so every flat mount is
 * passed over without a reference, which would cost two locked updates of its info file. The
 * backing file, when it had to be looked at, in *backing. */
bool RireVuvurMayNeedCleanup(const FuseDiskHandle *disk, Backing *backing,
                             const RireVuvurFileLook *made) {
  if (disk->privateFlatFile || disk->partitionMounts != nullptr || !RireVuvurFlatPresent(disk) ||
      FuseCommonDaemonIsGone(disk->ID)) {
    return true;
  }
  if (disk->isRemote) {
    return false;
  }
  *backing = RireVuvurLookAtBacking(disk, made);
  return *backing == Backing::kMissing || *backing == Backing::kOther;
}

/* The clean-up of one disk, through a handle that holds a reference; its backing file's look,
 * when made already, as made. */
int RireVuvurCleanupDisk(FuseDiskHandle *disk, Backing backing, const RireVuvurFileLook *made) {
  if (RireVuvurPruneEndedDaemon(disk)) {
    return RIREVUVUR_SUCCESS;
  }
  FuseCommonPruneVanishedMounts(disk);
  int partitionCount = 0;
  int error = RireVuvur_GetPartitionMountPaths(disk, nullptr, &partitionCount);
  if (error != RIREVUVUR_SUCCESS) {
    return error;
  }
  // The flat file is never looked at: whatever mount stands at its path now (after a rename, the
  // mount of another disk whose user stopped its daemon) may not answer.
  bool flatPresent = RireVuvurFlatPresent(disk);
  if (!disk->isRemote && backing == Backing::kNotLooked) {
    backing = RireVuvurLookAtBacking(disk, made);
  }
  // Only a file found missing is taken for deleted: one that did not answer may be there.
  bool backingPresent = disk->isRemote || backing != Backing::kMissing;
  if (!flatPresent && backingPresent && partitionCount > 0) {
    // Its flat mount is gone from sight (its user detached it lazily), yet partition mounts of it
    // stand: they keep their records, by which they are unmounted.
    Log("LIBFUSE   : Disk %s has no flat mount to be seen, but %d partition mounts; its record is "
        "kept.\n",
        RireVuvur_Printable(disk->diskName).c_str(), partitionCount);
  } else if (!flatPresent && backingPresent) {
    FuseCommonRemoveRunFiles(disk->ID);
  } else if (!backingPresent) {
    error = RireVuvur_UnmountPartitions(disk);
    int diskError = RireVuvur_UnmountDisk(disk, true);
    if (error == RIREVUVUR_SUCCESS) {
      error = diskError;
    }
  } else if (partitionCount == 0 && disk->privateFlatFile) {
    error = RireVuvur_UnmountDisk(disk, false);
    if (error == RIREVUVUR_MOUNTPT_NOT_FOUND || error == RIREVUVUR_DISK_NOT_FOUND) {
      error = RIREVUVUR_SUCCESS;
    }
  }
  return error;
}

}  // namespace

int RireVuvur_CleanupMountlessDisks(std::vector<RireVuvurCleanupFailure> *failures) {
  FuseDiskHandle **disks = nullptr;
  int count = 0;
  int result = RireVuvurListDisksAs(RIREVUVUR_LIST_OWN_BORROWED, &disks, &count);
  if (result != RIREVUVUR_SUCCESS && failures != nullptr) {
    failures->push_back({0, "", result});
  }
  // Every local disk's file is looked at, all of them side by side before any disk is cleaned up:
  // files that lie under mounts whose daemons do not answer (their users stopped them) cost the
  // run one wait in all, not one each.
  std::vector<std::string> backingPaths;
  std::vector<int> looked(static_cast<size_t>(count), -1);
  for (int i = 0; i < count; i++) {
    if (!disks[i]->isRemote) {
      looked[static_cast<size_t>(i)] = static_cast<int>(backingPaths.size());
      backingPaths.push_back(disks[i]->backingPath);
    }
  }
  std::vector<RireVuvurFileLook> backingLooks = RireVuvurLookAtFiles(backingPaths, true);
  // A disk whose record this run never held is another run's (of another user, perhaps one she
  // stopped): its lock is tried, never awaited, so that any number of such runs cost none.
  RireVuvurTryRecordsOnly triedOnly;
  for (int i = 0; i < count; i++) {
    FuseDiskHandle *disk = disks[i];
    int error = RIREVUVUR_SUCCESS;
    Backing backing = Backing::kNotLooked;
    int lookAt = looked[static_cast<size_t>(i)];
    const RireVuvurFileLook *made =
        lookAt >= 0 ? &backingLooks[static_cast<size_t>(lookAt)] : nullptr;
    // One run's clean-up of a disk at a time: two at once would each find the other's reference
    // and both leave it. One that another run's clean-up holds past the wait is that run's.
    int cleaning = -1;
    if (RireVuvurMayNeedCleanup(disk, &backing, made) &&
        (cleaning = RireVuvurLockCleanup(disk->ID)) < 0) {
      Log("LIBFUSE   : Disk %s is left to the run that cleans it up.\n",
          RireVuvur_Printable(disk->diskName).c_str());
    } else if (cleaning >= 0) {
      // Whatever changes a disk's mounts holds a reference meanwhile.
      error = RireVuvurHoldRefCount(disk);
      if (error == RIREVUVUR_SUCCESS) {
        disk->borrowed = false;
        error = RireVuvurCleanupDisk(disk, backing, made);
        if (error == RIREVUVUR_OPEN_HANDLES) {
          // Another run holds it (one that mounts a partition of it now): that run's end cleans
          // it up. One that holds its record is named below.
          Log("LIBFUSE   : Disk %s is in use by another run; it is left to that run.\n",
              RireVuvur_Printable(disk->diskName).c_str());
          error = RIREVUVUR_SUCCESS;
        } else if (error == RIREVUVUR_DISK_NOT_MOUNTED) {
          // Its own run took it down meanwhile.
          error = RIREVUVUR_SUCCESS;
        }
      } else if (error == RIREVUVUR_DISK_NOT_MOUNTED) {
        // Gone since it was listed (another run's clean-up took it): what it left goes.
        FuseCommonRemoveRunFiles(disk->ID);
        error = RIREVUVUR_SUCCESS;
      }
      if (error == RIREVUVUR_DICT_LOCKED) {
        // Another run works on it now (its user may have stopped it): it is that run's to finish,
        // and no failure of this one; what is left is named.
        Warning("Disk '%s' is left as it is: another run of the program holds its record.\n",
                RireVuvur_Printable(disk->diskName).c_str());
        RireVuvurLeaveDiskBusy(disk->ID);
        error = RIREVUVUR_SUCCESS;
      }
    }
    RireVuvurUnlockCleanup(cleaning);
    if (error != RIREVUVUR_SUCCESS) {
      Log("Cannot unmount disk: %s\n: %s\n", RireVuvur_Printable(disk->diskName).c_str(),
          RireVuvur_GetErrorText(error));
      if (result == RIREVUVUR_SUCCESS) {
        result = error;
      }
      if (failures != nullptr) {
        failures->push_back({disk->ID, disk->diskName != nullptr ? disk->diskName : "", error});
      }
    }
    RireVuvur_ReleaseHandle(disk);
  }
  free(disks);
  RireVuvurSweepMountsBeingMadeLock();
  RireVuvurSweepHoldersLock();
  // What this run's failed starts left in use, now that this clean-up had its turn at them.
  RireVuvurSayStartMountsLeft();
  return result;
}
