/*
 * The FUSE operations of a mounted disk: a root directory holding one file, "flat", the disk's
 * sectors from 0 to its capacity, read and written in whole 512-byte sectors.
 *
 * Every request is judged for the process that makes it (the FUSE caller), against the backing
 * file's owner and mode, never for the daemon's own ids: the daemon runs with the ids of the
 * user who mounted the disk, and the file system is open to every user. The kernel applies the
 * same rule at open from the attributes below (the mount uses default_permissions). The
 * daemon keeps the backing file at hand: a change of its owner or mode applies to the next
 * request.
 *
 * Reads and writes hand libfuse's buffer straight to the disk kit; fsync flushes the disk.
 * Requests are served on several threads: the disk kit's handle takes concurrent requests, and
 * the backing file's cached attributes are guarded here.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fuseDaemon.h"
#include "log.h"
#include "posix.h"
#include "qorError.h"

namespace {

constexpr uint64_t kSectorSize = QORDIVUVOV_SECTOR_SIZE;
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t kExecuteBits = S_IXUSR | S_IXGRP | S_IXOTH;
constexpr int kAccessBits = R_OK | W_OK | X_OK;

int FuseDaemonProcessGroups(int size, gid_t list[]) {
  int count = getgroups(size, list);
  return count < 0 ? -errno : count;
}

void FuseDaemonDefaultCaller(bool useEffectiveId, FuseDaemonCaller *caller) {
  if (gFuseDaemonState.fuse != nullptr) {
    struct fuse_context *context = fuse_get_context();
    if (context != nullptr && context->fuse != nullptr) {
      caller->uid = context->uid;
      caller->gid = context->gid;
      caller->getGroups = fuse_getgroups;
      return;
    }
  }
  caller->uid = useEffectiveId ? geteuid() : getuid();
  caller->gid = useEffectiveId ? getegid() : getgid();
  caller->getGroups = FuseDaemonProcessGroups;
}

FuseDaemonCallerFn gCallerFunction = FuseDaemonDefaultCaller;

bool FuseDaemonCallerInGroup(const FuseDaemonCaller &caller, gid_t group) {
  if (caller.gid == group) {
    return true;
  }
  if (caller.getGroups == nullptr) {
    return false;
  }
  gid_t groups[64];
  int count = caller.getGroups(static_cast<int>(sizeof groups / sizeof groups[0]), groups);
  const gid_t *list = groups;
  std::vector<gid_t> more;
  if (count > static_cast<int>(sizeof groups / sizeof groups[0])) {
    more.resize(static_cast<size_t>(count));
    count = caller.getGroups(count, more.data());
    if (count > static_cast<int>(more.size())) {
      count = static_cast<int>(more.size());
    }
    list = more.data();
  }
  for (int i = 0; i < count; i++) {
    if (list[i] == group) {
      return true;
    }
  }
  return false;
}

/* access(2)'s rule for the caller on a file with these attributes. */
int FuseDaemonCallerMayAccess(const struct stat &status, int mode, const FuseDaemonCaller &caller) {
  mode &= kAccessBits;
  if (mode == 0) {
    return 0;
  }
  if (caller.uid == 0) {
    return (mode & X_OK) != 0 && (status.st_mode & kExecuteBits) == 0 ? -EACCES : 0;
  }
  int granted;
  if (caller.uid == status.st_uid) {
    granted = static_cast<int>(status.st_mode >> 6) & kAccessBits;
  } else {
    int groupBits = static_cast<int>(status.st_mode >> 3) & kAccessBits;
    int otherBits = static_cast<int>(status.st_mode) & kAccessBits;
    // The groups are looked up only when they could change the answer.
    granted =
        (groupBits & mode) != (otherBits & mode) && FuseDaemonCallerInGroup(caller, status.st_gid)
            ? groupBits
            : otherBits;
  }
  return (granted & mode) == mode ? 0 : -EACCES;
}

/* The folder of the backing file, held from the daemon's start, and the file's name in it. */
int gBackingFolder = -1;
std::string gBackingName;

void FuseDaemonBackingChanged(int /*signalNumber*/) {
  gFuseDaemonState.backingStale = 1;
}

/* The backing file opened by its name in the folder held, without crossing into another mount
 * or following a link: nothing that a rename put on the way since (a FUSE mount whose daemon
 * does not answer) is asked. -1 with errno. */
int FuseDaemonOpenInFolder(void) {
  if (gBackingFolder < 0) {
    errno = ENOENT;
    return -1;
  }
  int fd = Posix_OpenAt2(
      gBackingFolder, gBackingName.c_str(), O_PATH | O_CLOEXEC,
      RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd < 0 && errno == ENOSYS) {
    fd = openat(gBackingFolder, gBackingName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  return fd;
}

void FuseDaemonKeepBackingFile(void) {
  FuseDaemonState &state = gFuseDaemonState;
  for (int *fd : {&state.backingWatch, &state.backingFile}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
  state.backingStale = 1;
  state.backingFile = FuseDaemonOpenInFolder();
  if (state.backingFile < 0) {
    return;
  }
  // The watch signals this process on any change of the file's attributes (mode, owner, links).
  state.backingWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::string self = "/proc/self/fd/" + std::to_string(state.backingFile);
  struct sigaction action = {};
  action.sa_handler = FuseDaemonBackingChanged;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (state.backingWatch < 0 ||
      inotify_add_watch(state.backingWatch, self.c_str(),
                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF) < 0 ||
      sigaction(SIGIO, &action, nullptr) != 0 ||
      fcntl(state.backingWatch, F_SETOWN, getpid()) != 0 ||
      fcntl(state.backingWatch, F_SETFL, O_ASYNC | O_NONBLOCK) != 0) {
    if (state.backingWatch >= 0) {
      close(state.backingWatch);
      state.backingWatch = -1;
    }
  }
}

/* The backing file's attributes for an access check: 0, or -1 with errno. Looked up again only
 * when the watch reported a change: a system call per request costs as much as a small read. */
std::mutex gBackingLock;

/* The attributes of the file kept at hand, looked up again when the watch marked them stale. */
int FuseDaemonKeptAttributes(struct stat *status) {
  FuseDaemonState &state = gFuseDaemonState;
  if (state.backingWatch < 0) {
    return fstat(state.backingFile, status);
  }
  if (state.backingStale != 0) {
    // Cleared first: a change that comes while the attributes are read marks them again.
    state.backingStale = 0;
    char events[4096];
    while (read(state.backingWatch, events, sizeof events) > 0) {
    }
    if (fstat(state.backingFile, &state.backingStatus) != 0) {
      state.backingStale = 1;
      return -1;
    }
  }
  *status = state.backingStatus;
  return 0;
}

int FuseDaemonBackingAttributes(struct stat *status) {
  FuseDaemonState &state = gFuseDaemonState;
  // Requests of several threads share the kept file and its cached attributes.
  std::lock_guard<std::mutex> guard(gBackingLock);
  if (state.backingFile >= 0) {
    if (FuseDaemonKeptAttributes(status) != 0) {
      return -1;
    }
    if (status->st_nlink != 0) {
      return 0;
    }
  }
  // The kept file has no name any more: a descriptor is rewritten as a new file renamed over the
  // old one (the first write does that), or the file was removed. The checks follow the name, in
  // the folder held.
  FuseDaemonKeepBackingFile();
  return state.backingFile >= 0 ? FuseDaemonKeptAttributes(status) : -1;
}

/* The disk's size in bytes; the capacity is kept small enough at init for this not to wrap. */
uint64_t FuseDaemonDiskBytes(void) {
  return gFuseDaemonState.capacity * kSectorSize;
}

/* Steps shared by read and write: the byte count to transfer (0 for nothing), or -errno. */
int64_t FuseDaemonPrepareTransfer(const char *path, size_t size, off_t offset, int mode,
                                  const char *beyondEndLine) {
  if (FuseCommonClassifyPath(path) == FUSE_PATH_ROOT) {
    return -EISDIR;
  }
  int access = FuseDaemonCheckAccess(path, mode, true);
  if (access != 0) {
    return access;
  }
  if (offset < 0) {
    return -EINVAL;
  }
  uint64_t start = static_cast<uint64_t>(offset);
  if (start % kSectorSize != 0 || size % kSectorSize != 0 || size > INT_MAX) {
    return -EIO;
  }
  uint64_t end = FuseDaemonDiskBytes();
  if (start > end) {
    Log("%s", beyondEndLine);
    return 0;
  }
  return static_cast<int64_t>(size < end - start ? size : end - start);
}

/* Every slot left empty is answered by libfuse itself: creating, removing, truncating, renaming
 * and changing attributes are refused. */
struct fuse_operations FuseDaemonMakeOperations(void) {
  struct fuse_operations operations = {};
  operations.getattr = FuseDaemonGetattr;
  operations.open = FuseDaemonOpen;
  operations.release = FuseDaemonRelease;
  operations.read = FuseDaemonRead;
  operations.write = FuseDaemonWrite;
  operations.fsync = FuseDaemonFsync;
  operations.readdir = FuseDaemonReaddir;
  operations.init = FuseDaemonInit;
  operations.access = FuseDaemonAccess;
  return operations;
}

const struct fuse_operations kOperations = FuseDaemonMakeOperations();

}  // namespace

const struct fuse_operations *FuseDaemonGetOperations(void) {
  return &kOperations;
}

void FuseDaemonKeepBacking(const char *path) {
  FuseDaemonReleaseBacking();
  std::string whole = path;
  size_t slash = whole.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
  gBackingName = slash == std::string::npos ? whole : whole.substr(slash + 1);
  gBackingFolder = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  FuseDaemonKeepBackingFile();
}

void FuseDaemonReleaseBacking(void) {
  FuseDaemonState &state = gFuseDaemonState;
  for (int *fd : {&state.backingWatch, &state.backingFile, &gBackingFolder}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
  state.backingStale = 1;
}

FuseDaemonCallerFn FuseDaemonSetCallerFunction(FuseDaemonCallerFn function) {
  FuseDaemonCallerFn previous = gCallerFunction;
  gCallerFunction = function != nullptr ? function : FuseDaemonDefaultCaller;
  return previous;
}

int FuseCommonClassifyPath(const char *path) {
  if (strcmp(path, "/") == 0) {
    return FUSE_PATH_ROOT;
  }
  if (strcmp(path, "/flat") == 0 || strcmp(path, "flat") == 0) {
    return FUSE_PATH_FLAT;
  }
  return FUSE_PATH_NONE;
}

int FuseCommonRemoteAccessForUser(const char *path, int mode, uid_t uid) {
  if (mode != 0 && uid != 0) {
    return -EACCES;
  }
  switch (FuseCommonClassifyPath(path)) {
    case FUSE_PATH_FLAT:
      return mode == 0 || (mode & (R_OK | W_OK)) != 0 ? 0 : -EACCES;
    case FUSE_PATH_ROOT:
      return 0;
    default:
      return -ENOENT;
  }
}

int FuseCommonRemoteAccess(const char *path, int mode, bool useEffectiveId) {
  return FuseCommonRemoteAccessForUser(path, mode, useEffectiveId ? geteuid() : getuid());
}

int FuseCommonRemoteGetattr(const char * /*path*/, uint64_t capacity, struct stat *status) {
  memset(status, 0, sizeof *status);
  status->st_mode = S_IFREG | 0600;
  status->st_uid = 0;
  status->st_gid = 0;
  status->st_blksize = static_cast<blksize_t>(kSectorSize);
  status->st_size = static_cast<off_t>(capacity * kSectorSize);
  status->st_blocks = static_cast<blkcnt_t>(capacity);
  return 0;
}

int FuseDaemonCheckAccess(const char *path, int mode, bool useEffectiveId) {
  const FuseDiskHandle *handle = gFuseDaemonState.handle;
  int pathClass = FuseCommonClassifyPath(path);
  if ((mode & W_OK) != 0 && handle->readOnly && pathClass == FUSE_PATH_FLAT) {
    return -EACCES;
  }
  FuseDaemonCaller caller = {};
  gCallerFunction(useEffectiveId, &caller);
  if (handle->isRemote) {
    return FuseCommonRemoteAccessForUser(path, mode, caller.uid);
  }
  if (pathClass == FUSE_PATH_ROOT) {
    return (mode & W_OK) != 0 ? -EACCES : 0;
  }
  if (pathClass == FUSE_PATH_FLAT) {
    struct stat status;
    if (FuseDaemonBackingAttributes(&status) != 0) {
      return -errno;
    }
    return FuseDaemonCallerMayAccess(status, mode, caller);
  }
  return -ENOENT;
}

int FuseDaemonAccess(const char *path, int mode) {
  return FuseDaemonCheckAccess(path, mode, false);
}

int FuseDaemonGetattr(const char *path, struct stat *status, struct fuse_file_info * /*info*/) {
  memset(status, 0, sizeof *status);
  const FuseDiskHandle *handle = gFuseDaemonState.handle;
  uint64_t capacity = gFuseDaemonState.capacity;
  switch (FuseCommonClassifyPath(path)) {
    case FUSE_PATH_FLAT:
      if (handle->isRemote) {
        FuseCommonRemoteGetattr(path, capacity, status);
      } else {
        // The file held, never its name: that may lead where nothing answers.
        if (FuseDaemonBackingAttributes(status) != 0) {
          return -errno;
        }
        status->st_size = static_cast<off_t>(capacity * kSectorSize);
        status->st_blksize = static_cast<blksize_t>(kSectorSize);
        status->st_blocks = static_cast<blkcnt_t>(capacity);
      }
      if (handle->readOnly) {
        status->st_mode &= ~kWriteBits;
      }
      return 0;
    case FUSE_PATH_ROOT:
      if (handle->isRemote) {
        status->st_mode = S_IFDIR | 0700;
        status->st_uid = 0;
        status->st_gid = 0;
        status->st_nlink = 2;
        return 0;
      } else {
        if (gBackingFolder < 0) {
          return -ENOENT;
        }
        if (fstat(gBackingFolder, status) != 0) {
          return -errno;
        }
        status->st_nlink = 2;
        status->st_mode = (status->st_mode & S_IFMT) | 0555;
        return 0;
      }
    default:
      return -ENOENT;
  }
}

int FuseDaemonReaddir(const char *path, void *buffer, fuse_fill_dir_t filler, off_t offset,
                      struct fuse_file_info * /*info*/, enum fuse_readdir_flags /*flags*/) {
  if (offset != 0) {
    return -EINVAL;
  }
  if (FuseCommonClassifyPath(path) == FUSE_PATH_FLAT) {
    return -ENOTDIR;
  }
  int result = FuseDaemonCheckAccess(path, R_OK, true);
  if (result != 0) {
    return result;
  }
  struct stat status;
  result = FuseDaemonGetattr("/flat", &status, nullptr);
  if (result != 0) {
    return result;
  }
  filler(buffer, "flat", &status, 0, static_cast<enum fuse_fill_dir_flags>(0));
  return 0;
}

/* An open for writing is where a disk opened read-only until then is opened for writing: its
 * writes then find it so, and the opener hears at once when it cannot be. */
int FuseDaemonOpen(const char *path, struct fuse_file_info *info) {
  if ((info->flags & O_ACCMODE) == O_RDONLY || FuseCommonClassifyPath(path) != FUSE_PATH_FLAT) {
    return 0;
  }
  int access = FuseDaemonCheckAccess(path, W_OK, true);
  if (access != 0) {
    return access;
  }
  int writable = FuseDaemonOpenDiskForWriting();
  if (writable == 0) {
    gFuseDaemonState.writableOpens++;
  }
  return writable;
}

/* The release of the last writable open (a read-write partition unmounted, or its mount failed):
 * a disk opened for writing on demand goes back to read-only, so that only the read-only
 * partitions left are served as they would be alone. The daemon serves one request at a time:
 * no open, read or write runs beside the count and the reopen. */
int FuseDaemonRelease(const char *path, struct fuse_file_info *info) {
  if ((info->flags & O_ACCMODE) == O_RDONLY || FuseCommonClassifyPath(path) != FUSE_PATH_FLAT) {
    return 0;
  }
  FuseDaemonState &state = gFuseDaemonState;
  if (state.writableOpens == 0) {
    return 0;
  }
  state.writableOpens--;
  if (state.writableOpens == 0) {
    FuseDaemonOpenDiskReadOnlyAgain();
  }
  return 0;
}

int FuseDaemonRead(const char *path, char *buffer, size_t size, off_t offset,
                   struct fuse_file_info * /*info*/) {
  int64_t count = FuseDaemonPrepareTransfer(path, size, offset, R_OK,
                                            "LIBFUSE   : Read starts beyond end of disk.\n");
  if (count <= 0) {
    return static_cast<int>(count);
  }
  if (gFuseDaemonState.disk == nullptr) {
    return -EIO;
  }
  QorError error = QorDivuVov_Read(
      gFuseDaemonState.disk, static_cast<uint64_t>(offset) / kSectorSize,
      static_cast<uint64_t>(count) / kSectorSize, reinterpret_cast<uint8_t *>(buffer));
  if (error != QOR_OK) {
    FuseDaemonLogError(error, "LIBFUSE   : Failed to handle read request:");
    return -FuseDaemonErrnoFromError(error);
  }
  return static_cast<int>(count);
}

int FuseDaemonWrite(const char *path, const char *buffer, size_t size, off_t offset,
                    struct fuse_file_info * /*info*/) {
  int64_t count =
      FuseDaemonPrepareTransfer(path, size, offset, W_OK, "LIBFUSE   : File cannot be grown.\n");
  if (count <= 0) {
    return static_cast<int>(count);
  }
  int writable = FuseDaemonOpenDiskForWriting();
  if (writable != 0) {
    return writable;
  }
  QorError error = QorDivuVov_Write(
      gFuseDaemonState.disk, static_cast<uint64_t>(offset) / kSectorSize,
      static_cast<uint64_t>(count) / kSectorSize, reinterpret_cast<const uint8_t *>(buffer));
  if (error != QOR_OK) {
    FuseDaemonLogError(error, "LIBFUSE   : Failed to handle write request:");
    int refusal = FuseDaemonErrnoFromError(error);
    FuseDaemonNoteRefusedWrite(refusal);
    return -refusal;
  }
  return static_cast<int>(count);
}

int FuseDaemonFsync(const char *path, int /*dataOnly*/, struct fuse_file_info * /*info*/) {
  if (FuseCommonClassifyPath(path) != FUSE_PATH_FLAT) {
    return FuseCommonClassifyPath(path) == FUSE_PATH_ROOT ? 0 : -ENOENT;
  }
  if (gFuseDaemonState.disk == nullptr) {
    return -EIO;
  }
  // What was written through flat is durable only once the disk's own files are.
  QorError error = QorDivuVov_Flush(gFuseDaemonState.disk);
  if (error != QOR_OK) {
    FuseDaemonLogError(error, "LIBFUSE   : Failed to flush disk:");
    int refusal = FuseDaemonErrnoFromError(error);
    FuseDaemonNoteRefusedWrite(refusal);
    return -refusal;
  }
  return 0;
}

int FuseDaemonErrnoFromError(QorError error) {
  uint32_t divuVovError = static_cast<uint32_t>(error >> 32);
  if ((divuVovError & 0xFF) == DIVUVOV_SYSTEM) {
    int errorNumber = static_cast<int>(divuVovError >> 16);
    // A system error without its errno must not read as success.
    return errorNumber != 0 ? errorNumber : EIO;
  }
  // The disk library reports a full or read-only file system in kinds of its own; the writer
  // must still learn why its write failed.
  switch (error & 0xFFFF) {
    case QOR_E_DISK_FULL:
      return ENOSPC;
    case QOR_E_FILE_TOO_BIG:
      return EFBIG;
    case QOR_E_FILE_READ_ONLY:
      return EROFS;
    default:
      return EIO;
  }
}
