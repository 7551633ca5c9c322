/*
 * Mounted-disk handles and their info files.
 *
 * The run directory belongs to root: its entries are created by root, and one that is a
 * symbolic link, not a regular file or owned by anyone else is refused rather than read or
 * written, so that no user can make the set-uid program read or replace a file of their choice.
 * Root is taken only for the single step that needs it.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dictionary.h"
#include "endianness.h"
#include "err.h"
#include "errTable.h"
#include "file.h"
#include "fileIO.h"
#include "fileLock.h"
#include "id.h"
#include "log.h"
#include "msg.h"
#include "msgList.h"
#include "panic.h"
#include "posix.h"
#include "qorDivuVov.h"
#include "rireVuvur.h"
#include "rireVuvurInt.h"
#include "sha1.h"
#include "str.h"
#include "util.h"

namespace {

constexpr char kDefaultRunDirectory[] = "/var/run/ostrel/fuse";
constexpr char kInfoSuffix[] = ".info";
constexpr size_t kKeyNameSize = 64;

constexpr char kKeyBackingPath[] = "backingPath";
constexpr char kKeyDiskName[] = "diskName";
constexpr char kKeyMountPath[] = "mountPath";
constexpr char kKeyMountFolder[] = "mountFolder";
constexpr char kKeyRefCount[] = "refCount";
constexpr char kKeyPrivateFlatFile[] = "privateFlatFile";
constexpr char kKeyIsRemote[] = "isRemote";
constexpr char kKeyOpenFlags[] = "openFlags";
constexpr char kKeyReadOnly[] = "readOnly";
constexpr char kKeyHolders[] = "holders";
constexpr char kKeyPartitionMountPath[] = "mountPath%d";
constexpr char kKeyPartitionLoopPath[] = "loopPath%d";
/* The mount ID of the partition's mount (absent in records of older programs). */
constexpr char kKeyPartitionMountId[] = "mountId%d";
constexpr char kKeyPartitionUniqueId[] = "mountUniqueId%d";
constexpr char kKeyPartitionFlatDevice[] = "mountFlatDevice%d";
constexpr char kKeyPartitionFlatInode[] = "mountFlatInode%d";
constexpr char kKeyPartitionLoopSeq[] = "mountLoopSeq%d";
constexpr char kKeyPartitionCovered[] = "mountCovered%d";
constexpr char kKeyPartitionParentUniqueId[] = "mountParentUniqueId%d";
/* A partition mount being made (FuseDiskHandle::pendingMounts). */
constexpr char kKeyPendingMountPath[] = "pendingMountPath%d";
constexpr char kKeyPendingLoopPath[] = "pendingLoopPath%d";
constexpr char kKeyPendingLoopSeq[] = "pendingLoopSeq%d";
constexpr char kKeyPendingCovered[] = "pendingCovered%d";
constexpr char kKeyPendingParentUniqueId[] = "pendingParentUniqueId%d";
constexpr char kKeyPendingPlaceByte[] = "pendingPlaceByte%d";

#define FM_MESSAGE(id, text) MSG_MAGIC "(msg.fm." id ")" text

constexpr ErrTableEntry kErrorTable[] = {
    {RIREVUVUR_SUCCESS, "SUCCESS", FM_MESSAGE("success", "The operation completed successfully")},
    {RIREVUVUR_MOUNTPT_NOT_FOUND, "MOUNTPT_NOT_FOUND",
     FM_MESSAGE("mountpoint_not_found", "Could not find the specified mountpoint")},
    {RIREVUVUR_MOUNTPT_IN_USE, "MOUNTPT_IN_USE",
     FM_MESSAGE("mountpoint_in_use", "The mountpoint is already in use")},
    {RIREVUVUR_DISK_NOT_FOUND, "DISK_NOT_FOUND",
     FM_MESSAGE("disk_not_found", "Could not find the specified virtual disk")},
    {RIREVUVUR_DISK_NOT_MOUNTED, "DISK_NOT_MOUNTED",
     FM_MESSAGE("disk_not_mounted", "The specified disk is not mounted")},
    {RIREVUVUR_DISK_IS_MOUNTED, "DISK_IS_MOUNTED",
     FM_MESSAGE("disk_is_mounted", "The specified disk is already mounted")},
    {RIREVUVUR_DISK_INVALID, "DISK_INVALID",
     FM_MESSAGE("invalid_parameter", "The virtual disk specified is invalid.")},
    {RIREVUVUR_DISK_NOT_SAFE, "DISK_NOT_SAFE",
     FM_MESSAGE("disk_not_safe", "It is not safe to mount the virtual disk.  It may be in use.")},
    {RIREVUVUR_DISK_CANT_OPEN, "DISK_CANT_OPEN",
     FM_MESSAGE("disk_cannot_open", "Cannot open the virtual disk")},
    {RIREVUVUR_CANT_READ_PARTS, "CANT_READ_PARTS",
     FM_MESSAGE("disk_cannot_read_partition",
                "Cannot read or parse the partition table on the virtual disk.")},
    {RIREVUVUR_UMOUNT_APP_NOT_FOUND, "UMOUNT_APP_NOT_FOUND",
     FM_MESSAGE("no_umount_app",
                "Could not find the umount application in a standard system directory such as "
                "/bin /usr/bin or /sbin")},
    {RIREVUVUR_MOUNT_APP_NOT_FOUND, "MOUNT_APP_NOT_FOUND",
     FM_MESSAGE("no_mount_app",
                "Could not find the mount application in a standard system directory such as "
                "/bin /usr/bin or /sbin")},
    {RIREVUVUR_UMOUNT, "UMOUNT", FM_MESSAGE("umount_command_failed", "The unmount failed")},
    {RIREVUVUR_NO_MOUNTABLE_PARTITIONS, "NO_MOUNTABLE_PARTITIONS",
     FM_MESSAGE("no_mountable_partitions",
                "The virtual disk does not have any partitions that the host system knows how to "
                "mount")},
    {RIREVUVUR_PARTITION_NOTFOUND, "PARTITION_NOTFOUND",
     FM_MESSAGE("invalid_partition_number", "An invalid partition number was specified")},
    {RIREVUVUR_PERM, "PERM",
     FM_MESSAGE("insufficent_permissions", "Insufficient permissions to perform this operation")},
    {RIREVUVUR_NOACCESS, "NOACCESS",
     FM_MESSAGE("no_access", "Insufficient permissions to access this virtual disk.")},
    {RIREVUVUR_DICT, "DICT",
     FM_MESSAGE("error_accessing_metadata",
                "Error accessing metadata.  You may not have sufficient permission to access this "
                "disk or the metadata may be corrupted.")},
    {RIREVUVUR_DICT_LOCKED, "DICT_LOCKED",
     FM_MESSAGE("metadata_locked",
                "The metadata for this disk is locked. Please check for other virtual disk "
                "mounter applications running.")},
    {RIREVUVUR_OPEN_HANDLES, "OPEN_HANDLES",
     FM_MESSAGE("open_handles",
                "Another process is performing an operation on this mounted virtual disk")},
    {RIREVUVUR_CANT_MAKE_VAR_DIR, "CANT_MAKE_VAR_DIR",
     FM_MESSAGE("cannot_make_directory", "Cannot create directory '/var/run/ostrel/fuse'")},
    {RIREVUVUR_NO_ROOT, "NO_ROOT",
     FM_MESSAGE("not_root", "This application must be run setuid root")},
    {RIREVUVUR_LOOP_FAILED, "LOOP_FAILED",
     FM_MESSAGE("loop_failed", "A loop device operation failed")},
    {RIREVUVUR_DAEMON, "DAEMON",
     FM_MESSAGE("daemon_failed", "The Ostrel fuse daemon failed to start")},
    {RIREVUVUR_INTERNAL, "INTERNAL",
     FM_MESSAGE("internal_error",
                "An internal error has occurred.  Please contact Ostrel support.")},
    {RIREVUVUR_SYSTEM, "SYSTEM", FM_MESSAGE("system_call_failed", "A system call has failed")},
    {RIREVUVUR_NO_CONNECTION_DETAILS, "NO_CONNECTION_DETAILS",
     FM_MESSAGE("no_connection_details", "Unable to get qorDivuVov onnection details.")},
    {RIREVUVUR_MOUNTPT_EMPTY, "MOUNTPT_EMPTY",
     FM_MESSAGE("mount_point_empty", "Nothing mounted at the given mountpoint")},
    {RIREVUVUR_OS_NOT_SAFE, "OS_NOT_SAFE",
     FM_MESSAGE("os_not_safe",
                "Cannot mount virtual disks on this system. There is a known bug in certain SUSE "
                "kernels that can cause your host to hang when mounting a virtual disk.  To mount "
                "virtual disks on this system, you will have to upgrade to 2.6.27.21 or use a "
                "non-SUSE kernel.")},
    {RIREVUVUR_NO_LOOP, "NO_LOOP",
     FM_MESSAGE("no_loop_dev", "All loop devices on the host are in use.")},
};
constexpr size_t kErrorCount = sizeof kErrorTable / sizeof kErrorTable[0];

std::atomic<char *> errorTexts[kErrorCount];

std::string &RunDirectory() {
  static std::string directory = kDefaultRunDirectory;
  return directory;
}

/* A run-directory file may be read or replaced only when root made it: a regular file owned by
 * root. A symbolic link never gets this far (the opens do not follow one). */
bool RireVuvurIsTrustedRunFile(const FileIODescriptor *file, const char *path) {
  struct stat status;
  if (fstat(file->fd, &status) != 0) {
    Log("LIBFUSE   : Cannot retrieve information about %s: %s.\n",
        RireVuvur_Printable(path).c_str(), Err_ErrnoToString(errno));
    return false;
  }
  if (!S_ISREG(status.st_mode) || status.st_uid != 0) {
    Log("LIBFUSE   : Refusing '%s': not a regular file owned by root.\n",
        RireVuvur_Printable(path).c_str());
    return false;
  }
  return true;
}

/* Opens an existing info file as root without following a link; 0, RIREVUVUR_DISK_NOT_MOUNTED
 * when it is missing, RIREVUVUR_DICT when it cannot be opened or is not trusted. */
int RireVuvurOpenInfoFile(const char *path, uint32_t access, FileIODescriptor *file) {
  FileIO_Init(file);
  uid_t saved = Id_BeginRoot();
  FileIOResult result = FileIO_Open(
      file, path, access | FILEIO_OPEN_ACCESS_NOFOLLOW | FILEIO_OPEN_NONBLOCK, FILEIO_OPEN);
  int openErrno = errno;
  Id_EndRoot(saved);
  if (result == FILEIO_FILE_NOT_FOUND) {
    return RIREVUVUR_DISK_NOT_MOUNTED;
  }
  if (!FileIO_IsSuccess(result)) {
    Log("LIBFUSE   : Cannot open info file '%s': %s\n", RireVuvur_Printable(path).c_str(),
        openErrno == ELOOP ? "it is a symbolic link" : FileIO_ErrorText(result));
    return RIREVUVUR_DICT;
  }
  if (!RireVuvurIsTrustedRunFile(file, path)) {
    FileIO_Close(file);
    return RIREVUVUR_DICT;
  }
  return RIREVUVUR_SUCCESS;
}

char *RireVuvurGetRequiredString(Dictionary *dict, const char *key, const char *infoPath) {
  if (!Dictionary_IsDefined(dict, key)) {
    Log("LIBFUSE   : Info file '%s' has no %s.\n", RireVuvur_Printable(infoPath).c_str(), key);
    return nullptr;
  }
  return Dictionary_GetStringFmt(dict, nullptr, "%s", key);
}

/* The pair names of partition mount number n. */
void RireVuvurPairKeys(int n, char (&mountKey)[kKeyNameSize], char (&loopKey)[kKeyNameSize]) {
  snprintf(mountKey, sizeof mountKey, kKeyPartitionMountPath, n);
  snprintf(loopKey, sizeof loopKey, kKeyPartitionLoopPath, n);
}

/* A process as the holders list names it: "<pid>:<start time>". The start time (in clock ticks
 * since boot) tells a process from a later one that got the same pid. Empty when it is gone or
 * has ended: a zombie (Z, or X while it is removed) waits only to be reaped, which its parent
 * may never do. */
std::string RireVuvurProcessToken(pid_t pid, char *stateOut = nullptr) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  // As root: /proc may hide other users' processes from the caller.
  uid_t saved = Id_BeginRoot();
  FILE *stream = Posix_Fopen(path.c_str(), "re");
  Id_EndRoot(saved);
  if (stream == nullptr) {
    return "";
  }
  char line[1024];
  bool got = fgets(line, sizeof line, stream) != nullptr;
  fclose(stream);
  // The command name may hold spaces and parentheses: the fields follow its last ')'.
  const char *fields = got ? strrchr(line, ')') : nullptr;
  char state = '\0';
  unsigned long long start = 0;
  if (fields == nullptr ||
      sscanf(fields + 1,
             " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d "
             "%*d %llu",
             &state, &start) != 2 ||
      state == 'Z' || state == 'X') {
    return "";
  }
  if (stateOut != nullptr) {
    *stateOut = state;
  }
  return std::to_string(pid) + ":" + std::to_string(start);
}

/* This process's token, found again in a forked child. */
std::string RireVuvurOwnToken(void) {
  static std::mutex lock;
  static pid_t tokenPid = 0;
  static std::string token;
  std::lock_guard<std::mutex> guard(lock);
  if (tokenPid != getpid()) {
    tokenPid = getpid();
    token = RireVuvurProcessToken(tokenPid);
  }
  return token;
}

std::vector<std::string> RireVuvurSplitHolders(const char *holders) {
  std::vector<std::string> tokens;
  std::string text = holders == nullptr ? "" : holders;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    size_t stop = comma == std::string::npos ? text.size() : comma;
    if (stop > start) {
      tokens.push_back(text.substr(start, stop - start));
    }
    start = stop + 1;
  }
  return tokens;
}

void RireVuvurSetHolders(FuseDiskHandle *handle, const std::vector<std::string> &tokens) {
  std::string text;
  for (const std::string &token : tokens) {
    text += (text.empty() ? "" : ",") + token;
  }
  free(handle->holders);
  handle->holders = text.empty() ? nullptr : Util_SafeStrdup(text.c_str());
}

/* The references of processes that are gone no longer count: a run that was killed, or that
 * ended without releasing its handles, cannot hold a disk for ever. */
void RireVuvurDropDeadHolders(FuseDiskHandle *handle) {
  std::vector<std::string> live;
  int dead = 0;
  for (const std::string &token : RireVuvurSplitHolders(handle->holders)) {
    char *end = nullptr;
    long pid = strtol(token.c_str(), &end, 10);
    bool alive = pid > 0 && pid <= INT_MAX && end != nullptr && *end == ':' &&
                 RireVuvurProcessToken(static_cast<pid_t>(pid)) == token;
    if (alive) {
      live.push_back(token);
    } else {
      dead++;
    }
  }
  if (dead > 0) {
    Log("LIBFUSE   : Dropping %d reference(s) of ended processes on disk %s.\n", dead,
        RireVuvur_Printable(handle->diskName).c_str());
    handle->refCount = handle->refCount > dead ? handle->refCount - dead : 0;
    RireVuvurSetHolders(handle, live);
  }
}

/* A partition mount made from the record's pair of mount folder and loop, each key formatted
 * with its argument; nullptr when either is missing. */
template <typename MountArg, typename LoopArg>
FusePartitionMount *ReadMountPair(Dictionary *dict, const char *mountFormat, MountArg mountArg,
                                  const char *loopFormat, LoopArg loopArg) {
  char *mountPath = Dictionary_GetStringFmt(dict, nullptr, mountFormat, mountArg);
  char *loopPath = Dictionary_GetStringFmt(dict, nullptr, loopFormat, loopArg);
  if (mountPath == nullptr || loopPath == nullptr) {
    free(mountPath);
    free(loopPath);
    return nullptr;
  }
  auto *mount = static_cast<FusePartitionMount *>(Util_SafeCalloc(1, sizeof(FusePartitionMount)));
  mount->mountPath = mountPath;
  mount->loopPath = loopPath;
  return mount;
}

int RireVuvurHandleFromInfo(Dictionary *dict, uint64_t ID, const char *infoPath,
                            FuseDiskHandle **handle) {
  FuseDiskHandle *newHandle = RireVuvurAllocHandle();
  newHandle->ID = ID;
  newHandle->infoPath = Util_SafeStrdup(infoPath);
  newHandle->diskName = RireVuvurGetRequiredString(dict, kKeyDiskName, infoPath);
  newHandle->backingPath = RireVuvurGetRequiredString(dict, kKeyBackingPath, infoPath);
  newHandle->mountPath = RireVuvurGetRequiredString(dict, kKeyMountPath, infoPath);
  if (newHandle->diskName == nullptr || newHandle->backingPath == nullptr ||
      newHandle->mountPath == nullptr) {
    RireVuvurFreeHandle(newHandle);
    return RIREVUVUR_INTERNAL;
  }
  newHandle->flatPath = Str_Asprintf(nullptr, "%s/%s", newHandle->mountPath, "flat");
  VERIFY_MEM_ALLOC(newHandle->flatPath);
  newHandle->refCount = Dictionary_GetInt32Fmt(dict, 0, "%s", kKeyRefCount);
  newHandle->privateFlatFile = Dictionary_GetBoolFmt(dict, true, "%s", kKeyPrivateFlatFile);
  newHandle->isRemote = Dictionary_GetBoolFmt(dict, false, "%s", kKeyIsRemote);
  newHandle->openFlags = Dictionary_GetInt32Fmt(dict, 0, "%s", kKeyOpenFlags);
  newHandle->readOnly = Dictionary_GetBoolFmt(dict, false, "%s", kKeyReadOnly);
  newHandle->holders = Dictionary_GetStringFmt(dict, nullptr, "%s", kKeyHolders);
  newHandle->mountFolder = Dictionary_GetStringFmt(dict, nullptr, "%s", kKeyMountFolder);
  RireVuvurDropDeadHolders(newHandle);
  // Pairs are read until the first number that lacks either key; the file is finite, so is this.
  for (int n = 0; n < INT_MAX; n++) {
    char mountKey[kKeyNameSize];
    char loopKey[kKeyNameSize];
    RireVuvurPairKeys(n, mountKey, loopKey);
    if (!Dictionary_IsDefined(dict, mountKey) || !Dictionary_IsDefined(dict, loopKey)) {
      break;
    }
    FusePartitionMount *mount = ReadMountPair(dict, "%s", mountKey, "%s", loopKey);
    if (mount == nullptr) {
      break;
    }
    mount->mountId = Dictionary_GetInt32Fmt(dict, -1, kKeyPartitionMountId, n);
    mount->uniqueId =
        static_cast<uint64_t>(Dictionary_GetInt64Fmt(dict, 0, kKeyPartitionUniqueId, n));
    mount->flatDevice =
        static_cast<uint64_t>(Dictionary_GetInt64Fmt(dict, 0, kKeyPartitionFlatDevice, n));
    mount->flatInode =
        static_cast<uint64_t>(Dictionary_GetInt64Fmt(dict, 0, kKeyPartitionFlatInode, n));
    mount->loopSeq =
        static_cast<uint64_t>(Dictionary_GetInt64Fmt(dict, 0, kKeyPartitionLoopSeq, n));
    mount->coveredHandle = Dictionary_GetStringFmt(dict, nullptr, kKeyPartitionCovered, n);
    mount->parentUniqueId =
        static_cast<uint64_t>(Dictionary_GetInt64Fmt(dict, 0, kKeyPartitionParentUniqueId, n));
    mount->next = newHandle->partitionMounts;
    newHandle->partitionMounts = mount;
  }
  for (int n = 0; n < INT_MAX; n++) {
    FusePartitionMount *mount =
        ReadMountPair(dict, kKeyPendingMountPath, n, kKeyPendingLoopPath, n);
    if (mount == nullptr) {
      break;
    }
    mount->mountId = -1;
    mount->loopSeq = static_cast<uint64_t>(Dictionary_GetInt64Fmt(dict, 0, kKeyPendingLoopSeq, n));
    mount->coveredHandle = Dictionary_GetStringFmt(dict, nullptr, kKeyPendingCovered, n);
    mount->parentUniqueId =
        static_cast<uint64_t>(Dictionary_GetInt64Fmt(dict, 0, kKeyPendingParentUniqueId, n));
    int64_t placeByte = Dictionary_GetInt64Fmt(dict, 0, kKeyPendingPlaceByte, n);
    mount->placeByte = placeByte > 0 ? static_cast<uint64_t>(placeByte) : 0;
    mount->next = newHandle->pendingMounts;
    newHandle->pendingMounts = mount;
  }
  *handle = newHandle;
  return RIREVUVUR_SUCCESS;
}

/* Lock, refresh, change the count, write, unlock. A recorded reference names this process among
 * the holders; dropping a reference drops one naming this process when there is one. */
int RireVuvurChangeRefCount(FuseDiskHandle *handle, int delta, bool recorded) {
  int lockError = 0;
  FileLockToken *lock = RireVuvurLockInfo(handle->infoPath, false, &lockError);
  if (lock == nullptr) {
    return RIREVUVUR_DICT_LOCKED;
  }
  int result = RireVuvurRefreshInfo(handle);
  if (result == RIREVUVUR_SUCCESS) {
    if (delta < 0 && handle->refCount <= 0) {
      Log("LIBFUSE   : Trying to close more handles than were opened on disk %s.\n",
          RireVuvur_Printable(handle->diskName).c_str());
      result = RIREVUVUR_INTERNAL;
    } else if (delta > 0 && handle->refCount == INT32_MAX) {
      result = RIREVUVUR_INTERNAL;
    } else {
      std::vector<std::string> tokens = RireVuvurSplitHolders(handle->holders);
      std::string own = RireVuvurOwnToken();
      if (delta > 0 && recorded && !own.empty()) {
        tokens.push_back(own);
      } else if (delta < 0) {
        auto mine = std::find(tokens.begin(), tokens.end(), own);
        if (mine != tokens.end()) {
          tokens.erase(mine);
        }
      }
      RireVuvurSetHolders(handle, tokens);
      handle->refCount += delta;
      result = RireVuvurWriteInfoFile(handle);
      if (result != RIREVUVUR_SUCCESS) {
        handle->refCount -= delta;
      }
    }
  }
  if (!RireVuvurUnlockInfo(lock)) {
    Log("Failed to unlock file '%s'\n", RireVuvur_Printable(handle->infoPath).c_str());
  }
  return result;
}

/* "<digits>.info" names disk <digits>; anything else in the run directory is not an info file. */
bool RireVuvurParseInfoEntry(const char *entry, uint64_t *ID) {
  size_t length = strlen(entry);
  size_t suffixLength = sizeof kInfoSuffix - 1;
  if (length <= suffixLength || strcmp(entry + length - suffixLength, kInfoSuffix) != 0) {
    return false;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < length - suffixLength; i++) {
    if (entry[i] < '0' || entry[i] > '9') {
      return false;
    }
    unsigned digit = static_cast<unsigned>(entry[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  *ID = value;
  return true;
}

void FreeStringArray(char **strings, int count) {
  for (int i = 0; i < count; i++) {
    free(strings[i]);
  }
  free(strings);
}

}  // namespace

bool RireVuvurProcessStopped(pid_t pid) {
  char state = '\0';
  return pid > 0 && !RireVuvurProcessToken(pid, &state).empty() && (state == 'T' || state == 't');
}

const char *RireVuvurGetRunDirectory(void) {
  return RunDirectory().c_str();
}

void RireVuvurSetRunDirectory(const char *directory) {
  RunDirectory() = directory == nullptr ? kDefaultRunDirectory : directory;
}

char *RireVuvurGetCanonicalRunDirectory(void) {
  return Posix_RealPath(RireVuvurGetRunDirectory());
}

int RireVuvurMakeRunDirectory(void) {
  const char *directory = RireVuvurGetRunDirectory();
  uid_t saved = Id_BeginRoot();
  int result = RIREVUVUR_SUCCESS;
  int descriptor = Posix_Open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0 && errno == ENOENT) {
    mode_t oldMask = umask(022);
    if (!File_CreateDirectoryHierarchy(directory, nullptr)) {
      result = RIREVUVUR_CANT_MAKE_VAR_DIR;
    }
    umask(oldMask);
    if (result == RIREVUVUR_SUCCESS) {
      descriptor = Posix_Open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  if (result == RIREVUVUR_SUCCESS) {
    struct stat status;
    // Only root's own directory is given its mode; anything else there is refused.
    if (descriptor < 0 || fstat(descriptor, &status) != 0 || status.st_uid != 0 ||
        fchown(descriptor, 0, 0) != 0 || fchmod(descriptor, 0755) != 0) {
      result = RIREVUVUR_CANT_MAKE_VAR_DIR;
    }
  }
  if (descriptor >= 0) {
    close(descriptor);
  }
  Id_EndRoot(saved);
  if (result != RIREVUVUR_SUCCESS) {
    Log("Failed to create directory: '%s'\n", RireVuvur_Printable(directory).c_str());
  }
  if (result != RIREVUVUR_SUCCESS && !RireVuvurInInitialUserNamespace()) {
    // Root of a user namespace is no root of the host's: the kernel does not give the program
    // its set-uid root there, so nothing it does as root can be done.
    Warning(
        "This program runs in a user namespace, where it is not root: its set-uid root is not in "
        "effect there, and it cannot do what it does as root. Run it outside the user "
        "namespace.\n");
    result = RIREVUVUR_NO_ROOT;
  }
  return result;
}

bool RireVuvurInInitialUserNamespace(void) {
  // The host's own user namespace maps every user ID to itself, in a single line; any namespace
  // made inside it maps fewer.
  FILE *map = Posix_Fopen("/proc/self/uid_map", "re");
  if (map == nullptr) {
    return true;  // no user namespaces here
  }
  unsigned long inside = 1;
  unsigned long outside = 1;
  unsigned long count = 0;
  int fields = fscanf(map, "%lu %lu %lu", &inside, &outside, &count);
  fclose(map);
  return fields == 3 && inside == 0 && outside == 0 && count == 4294967295UL;
}

int RireVuvurCreateInfoFile(const char *infoPath) {
  uid_t saved = Id_BeginRoot();
  int descriptor = Posix_Open(infoPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int openErrno = errno;
  // Root's alone whatever the umask and group: it names the disk and where it is mounted.
  bool ready = descriptor >= 0 && fchown(descriptor, 0, 0) == 0 && fchmod(descriptor, 0600) == 0;
  if (descriptor >= 0) {
    close(descriptor);
    if (!ready) {
      Posix_Unlink(infoPath);
    }
  }
  Id_EndRoot(saved);
  if (ready) {
    return RIREVUVUR_SUCCESS;
  }
  if (descriptor < 0 && openErrno == EEXIST) {
    return RIREVUVUR_DISK_IS_MOUNTED;
  }
  if (descriptor < 0 && (openErrno == EACCES || openErrno == EPERM)) {
    return RIREVUVUR_NO_ROOT;
  }
  return RIREVUVUR_SYSTEM;
}

char *RireVuvurGetInfoPath(uint64_t ID) {
  char *path = Str_Asprintf(nullptr, "%s/%" PRIu64 ".%s", RireVuvurGetRunDirectory(), ID, "info");
  VERIFY_MEM_ALLOC(path);
  return path;
}

char *RireVuvurGetPrivateMountPath(uint64_t ID) {
  char *directory = RireVuvurGetCanonicalRunDirectory();
  if (directory == nullptr) {
    return nullptr;
  }
  char *path = Str_Asprintf(nullptr, "%s/%" PRIu64, directory, ID);
  VERIFY_MEM_ALLOC(path);
  free(directory);
  return path;
}

char *RireVuvurGetLinksPath(uint64_t ID) {
  char *path = Str_Asprintf(nullptr, "%s/%" PRIu64 ".%s", RireVuvurGetRunDirectory(), ID, "links");
  VERIFY_MEM_ALLOC(path);
  return path;
}

char *RireVuvurGetDiskName(const QorDivuVovConnectParams *params, const char *name,
                           RireVuvurFileLook *look) {
  if (name == nullptr) {
    return nullptr;
  }
  // The user name is meaningful only for the credential types that carry texts.
  if (params != nullptr && params->serverName != nullptr &&
      (params->credType == QORDIVUVOV_CRED_USERNAME_PASSWORD ||
       params->credType == QORDIVUVOV_CRED_THREE_TEXTS) &&
      params->credentials.text.userName != nullptr) {
    char *diskName = Str_Asprintf(nullptr, "%s@%s:%s", params->credentials.text.userName,
                                  params->serverName, name);
    VERIFY_MEM_ALLOC(diskName);
    return diskName;
  }
  // A local disk is always named by its real path, which begins with "/": a file whose name
  // looks like a remote disk's ("user@host:path") is still a local disk of its own. Only a name
  // with ":" that is no local file is taken as a remote disk's name, as it stands.
  // The name is the caller's: it may lead into a FUSE mount whose daemon does not answer.
  RireVuvurFileLook local;
  if (look == nullptr) {
    look = &local;
  }
  char *realPath = RireVuvurLookRealPath(name, look);
  if (realPath == nullptr && look->answered && strchr(name, ':') != nullptr) {
    return Util_SafeStrdup(name);
  }
  if (realPath == nullptr && look->answered) {
    Log("LIBFUSE   :%s: failed to get real path: %s\n", RireVuvur_Printable(name).c_str(),
        Err_ErrnoToString(look->error));
  }
  return realPath;
}

std::string RireVuvurLexicalName(const char *name) {
  std::string text = name;
  if (text.empty() || text[0] != '/') {
    char *here = getcwd(nullptr, 0);
    if (here == nullptr) {
      return "";
    }
    text = std::string(here) + "/" + text;
    free(here);
  }
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    size_t stop = slash == std::string::npos ? text.size() : slash;
    std::string part = text.substr(start, stop - start);
    if (part == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    start = stop + 1;
  }
  std::string lexical;
  for (const std::string &part : kept) {
    lexical += "/" + part;
  }
  return lexical.empty() ? "/" : lexical;
}

uint64_t RireVuvurComputeDiskID(const char *diskName) {
  SHA1Context context;
  uint8_t digest[SHA1_HASH_LEN];
  SHA1Init(&context);
  SHA1Update(&context, reinterpret_cast<const uint8_t *>(diskName),
             static_cast<uint32_t>(strlen(diskName)));
  SHA1Final(digest, &context);
  return Endian_LoadLE64(digest);
}

FuseDiskHandle *RireVuvurAllocHandle(void) {
  return static_cast<FuseDiskHandle *>(Util_SafeCalloc(1, sizeof(FuseDiskHandle)));
}

void RireVuvurFreePartitionMounts(FusePartitionMount *mounts) {
  while (mounts != nullptr) {
    FusePartitionMount *next = mounts->next;
    free(mounts->mountPath);
    free(mounts->loopPath);
    free(mounts->coveredHandle);
    free(mounts);
    mounts = next;
  }
}

void RireVuvurFreeHandle(FuseDiskHandle *handle) {
  if (handle == nullptr) {
    return;
  }
  free(handle->diskName);
  free(handle->backingPath);
  free(handle->mountPath);
  free(handle->flatPath);
  free(handle->infoPath);
  free(handle->holders);
  free(handle->mountFolder);
  RireVuvurFreePartitionMounts(handle->partitionMounts);
  RireVuvurFreePartitionMounts(handle->pendingMounts);
  free(handle);
}

void RireVuvurAddPartitionMount(FuseDiskHandle *handle, const char *mountPath, const char *loopPath,
                                long mountId, uint64_t uniqueId, uint64_t flatDevice,
                                uint64_t flatInode, uint64_t loopSeq, const char *coveredHandle,
                                uint64_t parentUniqueId) {
  FusePartitionMount *mount =
      static_cast<FusePartitionMount *>(Util_SafeCalloc(1, sizeof(FusePartitionMount)));
  mount->mountPath = Util_SafeStrdup(mountPath);
  mount->loopPath = Util_SafeStrdup(loopPath);
  mount->mountId = mountId < 0 || mountId > INT32_MAX ? -1 : mountId;
  mount->uniqueId = mount->mountId < 0 || uniqueId > INT64_MAX ? 0 : uniqueId;
  bool fileKnown = mount->mountId >= 0 && flatDevice <= INT64_MAX && flatInode <= INT64_MAX;
  mount->flatDevice = fileKnown ? flatDevice : 0;
  mount->flatInode = fileKnown ? flatInode : 0;
  mount->loopSeq = mount->mountId >= 0 && loopSeq <= INT64_MAX ? loopSeq : 0;
  bool coveredKnown = mount->uniqueId != 0 && coveredHandle != nullptr &&
                      coveredHandle[0] != '\0' && parentUniqueId != 0 &&
                      parentUniqueId <= INT64_MAX;
  mount->coveredHandle = coveredKnown ? Util_SafeStrdup(coveredHandle) : nullptr;
  mount->parentUniqueId = coveredKnown ? parentUniqueId : 0;
  mount->next = handle->partitionMounts;
  handle->partitionMounts = mount;
}

int RireVuvurReadInfoFile(uint64_t ID, FuseDiskHandle **handle) {
  *handle = nullptr;
  char *infoPath = RireVuvurGetInfoPath(ID);
  FileIODescriptor file;
  int result = RireVuvurOpenInfoFile(infoPath, FILEIO_OPEN_ACCESS_READ, &file);
  if (result != RIREVUVUR_SUCCESS) {
    free(infoPath);
    return result;
  }
  Dictionary *dict = Dictionary_Create();
  MsgList *messages = nullptr;
  bool loaded = Dictionary_LoadFromOpenFileWork(dict, &file, true, -1, &messages);
  FileIO_Close(&file);
  if (!loaded) {
    char *text = MsgList_ToString(messages);
    Log("LIBFUSE   : Failed to read info file '%s': %s\n", RireVuvur_Printable(infoPath).c_str(),
        RireVuvur_Printable(text == nullptr ? "" : text).c_str());
    free(text);
    result = RIREVUVUR_DICT;
  } else {
    result = RireVuvurHandleFromInfo(dict, ID, infoPath, handle);
  }
  MsgList_Free(messages);
  Dictionary_Free(dict);
  free(infoPath);
  return result;
}

namespace {

/* The record of the handle as a dictionary (*dict, freed by the caller), or RIREVUVUR_INTERNAL
 * when a field it needs is missing. */
int RireVuvurInfoDictionary(const FuseDiskHandle *handle, Dictionary **out) {
  *out = nullptr;
  if (handle->infoPath == nullptr || handle->backingPath == nullptr ||
      handle->diskName == nullptr || handle->mountPath == nullptr) {
    return RIREVUVUR_INTERNAL;
  }
  Dictionary *dict = Dictionary_Create();
  Dictionary_SetStringFmt(dict, handle->backingPath, "%s", kKeyBackingPath);
  Dictionary_SetStringFmt(dict, handle->diskName, "%s", kKeyDiskName);
  Dictionary_SetStringFmt(dict, handle->mountPath, "%s", kKeyMountPath);
  Dictionary_SetInt32Fmt(dict, handle->refCount, "%s", kKeyRefCount);
  Dictionary_SetBoolFmt(dict, handle->privateFlatFile, "%s", kKeyPrivateFlatFile);
  Dictionary_SetBoolFmt(dict, handle->isRemote, "%s", kKeyIsRemote);
  Dictionary_SetInt32Fmt(dict, handle->openFlags, "%s", kKeyOpenFlags);
  Dictionary_SetBoolFmt(dict, handle->readOnly, "%s", kKeyReadOnly);
  if (handle->holders != nullptr) {
    Dictionary_SetStringFmt(dict, handle->holders, "%s", kKeyHolders);
  }
  if (handle->mountFolder != nullptr) {
    Dictionary_SetStringFmt(dict, handle->mountFolder, "%s", kKeyMountFolder);
  }
  int n = 0;
  for (const FusePartitionMount *mount = handle->partitionMounts; mount != nullptr;
       mount = mount->next) {
    if (mount->mountPath == nullptr || mount->loopPath == nullptr) {
      Dictionary_Free(dict);
      return RIREVUVUR_INTERNAL;
    }
    char mountKey[kKeyNameSize];
    char loopKey[kKeyNameSize];
    if (mount->mountId >= 0) {
      Dictionary_SetInt32Fmt(dict, static_cast<int32_t>(mount->mountId), kKeyPartitionMountId, n);
      if (mount->uniqueId != 0) {
        Dictionary_SetInt64Fmt(dict, static_cast<int64_t>(mount->uniqueId), kKeyPartitionUniqueId,
                               n);
      }
      if (mount->flatInode != 0) {
        Dictionary_SetInt64Fmt(dict, static_cast<int64_t>(mount->flatDevice),
                               kKeyPartitionFlatDevice, n);
        Dictionary_SetInt64Fmt(dict, static_cast<int64_t>(mount->flatInode), kKeyPartitionFlatInode,
                               n);
      }
      if (mount->loopSeq != 0) {
        Dictionary_SetInt64Fmt(dict, static_cast<int64_t>(mount->loopSeq), kKeyPartitionLoopSeq, n);
      }
      if (mount->coveredHandle != nullptr) {
        Dictionary_SetStringFmt(dict, mount->coveredHandle, kKeyPartitionCovered, n);
        Dictionary_SetInt64Fmt(dict, static_cast<int64_t>(mount->parentUniqueId),
                               kKeyPartitionParentUniqueId, n);
      }
    }
    RireVuvurPairKeys(n++, mountKey, loopKey);
    Dictionary_SetStringFmt(dict, mount->mountPath, "%s", mountKey);
    Dictionary_SetStringFmt(dict, mount->loopPath, "%s", loopKey);
  }
  n = 0;
  for (const FusePartitionMount *mount = handle->pendingMounts; mount != nullptr;
       mount = mount->next) {
    if (mount->mountPath == nullptr || mount->loopPath == nullptr) {
      Dictionary_Free(dict);
      return RIREVUVUR_INTERNAL;
    }
    Dictionary_SetStringFmt(dict, mount->mountPath, kKeyPendingMountPath, n);
    Dictionary_SetStringFmt(dict, mount->loopPath, kKeyPendingLoopPath, n);
    if (mount->loopSeq != 0 && mount->loopSeq <= INT64_MAX) {
      Dictionary_SetInt64Fmt(dict, static_cast<int64_t>(mount->loopSeq), kKeyPendingLoopSeq, n);
    }
    if (mount->coveredHandle != nullptr && mount->parentUniqueId != 0 &&
        mount->parentUniqueId <= INT64_MAX) {
      Dictionary_SetStringFmt(dict, mount->coveredHandle, kKeyPendingCovered, n);
      Dictionary_SetInt64Fmt(dict, static_cast<int64_t>(mount->parentUniqueId),
                             kKeyPendingParentUniqueId, n);
    }
    if (mount->placeByte != 0 && mount->placeByte <= INT64_MAX) {
      Dictionary_SetInt64Fmt(dict, static_cast<int64_t>(mount->placeByte), kKeyPendingPlaceByte, n);
    }
    n++;
  }
  *out = dict;
  return RIREVUVUR_SUCCESS;
}

}  // namespace

int RireVuvurCreateInfoWhole(const FuseDiskHandle *handle) {
  Dictionary *dict = nullptr;
  int result = RireVuvurInfoDictionary(handle, &dict);
  if (result != RIREVUVUR_SUCCESS) {
    return result;
  }
  char *text = nullptr;
  size_t length = 0;
  bool serialized = Dictionary_WriteToBuffer(dict, false, &text, &length);
  Dictionary_Free(dict);
  if (!serialized) {
    return RIREVUVUR_DICT;
  }
  // Made unnamed and given its name once it is whole: a run that lists the records (one that
  // takes none of their locks) never finds one empty or half written, nor does a kill of this
  // run between the two steps leave one.
  uid_t saved = Id_BeginRoot();
  int descriptor = Posix_Open(RireVuvurGetRunDirectory(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  int openErrno = errno;
  bool ready = descriptor >= 0 && fchown(descriptor, 0, 0) == 0 && fchmod(descriptor, 0600) == 0;
  for (size_t done = 0; ready && done < length;) {
    ssize_t wrote = write(descriptor, text + done, length - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    ready = wrote > 0;
    done += wrote > 0 ? static_cast<size_t>(wrote) : 0;
  }
  int linkErrno = 0;
  // Named through the descriptor itself (root may link one it holds), never a text for it.
  if (ready && linkat(descriptor, "", AT_FDCWD, handle->infoPath, AT_EMPTY_PATH) != 0) {
    linkErrno = errno;
    ready = false;
  }
  if (descriptor >= 0) {
    close(descriptor);
  }
  Id_EndRoot(saved);
  free(text);
  if (ready) {
    return RIREVUVUR_SUCCESS;
  }
  if (descriptor < 0 && (openErrno == EOPNOTSUPP || openErrno == EISDIR || openErrno == EINVAL)) {
    // A run directory on a file system without unnamed files: created empty under the record's
    // lock, then written, as before.
    result = RireVuvurCreateInfoFile(handle->infoPath);
    if (result == RIREVUVUR_SUCCESS) {
      result = RireVuvurWriteInfoFile(handle);
      if (result != RIREVUVUR_SUCCESS) {
        saved = Id_BeginRoot();
        Posix_Unlink(handle->infoPath);
        Id_EndRoot(saved);
      }
    }
    return result;
  }
  if (linkErrno == EEXIST) {
    return RIREVUVUR_DISK_IS_MOUNTED;
  }
  if ((descriptor < 0 && (openErrno == EACCES || openErrno == EPERM)) || linkErrno == EACCES ||
      linkErrno == EPERM) {
    return RIREVUVUR_NO_ROOT;
  }
  return RIREVUVUR_SYSTEM;
}

int RireVuvurWriteInfoFile(const FuseDiskHandle *handle) {
  Dictionary *dict = nullptr;
  int built = RireVuvurInfoDictionary(handle, &dict);
  if (built != RIREVUVUR_SUCCESS) {
    return built;
  }
  // The file exists from the mount's exclusive create on; a writer never brings back one that
  // has been removed. The update replaces it atomically, keeping root as owner and its mode. The
  // rename is not made durable: after a crash the earlier content, whole, serves as well (every
  // daemon is gone then, and the next run clears what they left).
  FileIODescriptor file;
  int result = RireVuvurOpenInfoFile(handle->infoPath, FILEIO_OPEN_ACCESS_RW, &file);
  if (result != RIREVUVUR_SUCCESS) {
    Dictionary_Free(dict);
    return RIREVUVUR_DICT;
  }
  MsgList *messages = nullptr;
  uid_t saved = Id_BeginRoot();
  bool written = Dictionary_ReplaceOpenFile(dict, &file, &messages);
  Id_EndRoot(saved);
  FileIO_Close(&file);
  if (!written) {
    char *text = MsgList_ToString(messages);
    Log("LIBFUSE   : Failed to write info file '%s': %s\n",
        RireVuvur_Printable(handle->infoPath).c_str(),
        RireVuvur_Printable(text == nullptr ? "" : text).c_str());
    free(text);
    result = RIREVUVUR_DICT;
  }
  MsgList_Free(messages);
  Dictionary_Free(dict);
  return result;
}

int RireVuvurRefreshInfo(FuseDiskHandle *handle) {
  FuseDiskHandle *current = nullptr;
  int result = RireVuvurReadInfoFile(handle->ID, &current);
  if (result != RIREVUVUR_SUCCESS) {
    return result;
  }
  handle->refCount = current->refCount;
  std::swap(handle->holders, current->holders);
  FusePartitionMount *old = handle->partitionMounts;
  handle->partitionMounts = current->partitionMounts;
  current->partitionMounts = old;
  std::swap(handle->pendingMounts, current->pendingMounts);
  RireVuvurFreeHandle(current);
  return RIREVUVUR_SUCCESS;
}

namespace {

/* What the run's waits on locks other runs hold took so far. */
int64_t gRecordWaitSpentMs = 0;
/* The locks the run has held: only these are waited for inside a RireVuvurTryRecordsOnly. */
std::set<std::string> gRecordsHeld;
/* The locks the run found held past a wait: each is busy for the rest of the run. */
std::set<std::string> gRecordsBusy;
bool gTryRecordsOnly = false;
/* The disks (by ID) the run found another run working on, and left to it. */
std::set<uint64_t> gDisksLeftBusy;

int64_t RecordNowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int RireVuvurRecordWaitMs(const std::string &key, int wantedMs) {
  if (gRecordsBusy.count(key) != 0 || (gTryRecordsOnly && gRecordsHeld.count(key) == 0)) {
    return 0;
  }
  int64_t left = RIREVUVUR_RECORD_WAIT_BUDGET_MS - gRecordWaitSpentMs;
  if (left <= 0) {
    return 0;
  }
  return RireVuvurLookWaitWithinBudget(wantedMs < left ? wantedMs : static_cast<int>(left));
}

void RireVuvurRecordWaitEnded(const std::string &key, int64_t startMs, int waitedMs, bool got) {
  if (waitedMs > 0) {
    RireVuvurSpendOnLook(startMs);
    int64_t took = RecordNowMs() - startMs;
    gRecordWaitSpentMs += took > 1 ? took : 1;
  }
  if (got) {
    gRecordsHeld.insert(key);
  } else if (waitedMs > 0) {
    gRecordsBusy.insert(key);
    RireVuvurNoteWaitRanOut(waitedMs);
  }
}

bool RireVuvurRecordFoundBusy(const std::string &key) {
  return gRecordsBusy.count(key) != 0;
}

void RireVuvurForgetRecordWaits(void) {
  gRecordWaitSpentMs = 0;
  gRecordsHeld.clear();
  gRecordsBusy.clear();
  gDisksLeftBusy.clear();
}

void RireVuvurLeaveDiskBusy(uint64_t ID) {
  gDisksLeftBusy.insert(ID);
}

RireVuvurTryRecordsOnly::RireVuvurTryRecordsOnly() : previous_(gTryRecordsOnly) {
  gTryRecordsOnly = true;
}

RireVuvurTryRecordsOnly::~RireVuvurTryRecordsOnly() {
  gTryRecordsOnly = previous_;
}

FileLockToken *RireVuvurLockInfo(const char *infoPath, bool shared, int *error) {
  // Another run of a user, which she may have stopped, may hold the lock: the wait draws on the
  // run's budget of looks and on its waits for other runs, and a record found held past a wait
  // once is not waited for again; once either is spent the lock is only tried.
  bool lookBudgetSpent = RireVuvurLookBudgetLeftMs() <= 0;
  bool foundBusy = RireVuvurRecordFoundBusy(infoPath);
  int waitMs = RireVuvurRecordWaitMs(infoPath, static_cast<int>(RIREVUVUR_INFO_LOCK_WAIT_MS));
  int64_t start = RecordNowMs();
  uid_t saved = Id_BeginRoot();
  FileLockToken *token =
      FileLock_Lock(infoPath, shared, static_cast<uint32_t>(waitMs), error, nullptr);
  Id_EndRoot(saved);
  bool held = token == nullptr && *error == 0;
  RireVuvurRecordWaitEnded(infoPath, start, waitMs, token != nullptr);
  if (held && waitMs <= 0 && lookBudgetSpent) {
    Warning(
        "The lock of '%s' was not waited for: this run has spent its time for looks; another run "
        "holds it.\n",
        RireVuvur_Printable(infoPath).c_str());
  } else if (held && waitMs <= 0) {
    Log("LIBFUSE   : The lock of '%s' is held by another run; not waited for (%s).\n",
        RireVuvur_Printable(infoPath).c_str(),
        foundBusy ? "found held before" : "this run's waits for other runs are spent or not due");
  } else if (held) {
    Log("LIBFUSE   : Gave up after %d ms waiting for the lock of '%s': another run holds it.\n",
        waitMs, RireVuvur_Printable(infoPath).c_str());
  }
  return token;
}

bool RireVuvurUnlockInfo(FileLockToken *token) {
  int error = 0;
  uid_t saved = Id_BeginRoot();
  bool unlocked = FileLock_Unlock(token, &error, nullptr);
  Id_EndRoot(saved);
  return unlocked;
}

int RireVuvurIncRefCount(FuseDiskHandle *handle) {
  return RireVuvurChangeRefCount(handle, 1, false);
}

int RireVuvurHoldRefCount(FuseDiskHandle *handle) {
  return RireVuvurChangeRefCount(handle, 1, true);
}

int RireVuvurDecRefCount(FuseDiskHandle *handle) {
  return RireVuvurChangeRefCount(handle, -1, false);
}

void RireVuvurRecordCreator(FuseDiskHandle *handle) {
  RireVuvurSetHolders(handle, {RireVuvurOwnToken()});
}

void RireVuvur_ReleaseHandle(FuseDiskHandle *handle) {
  if (handle == nullptr) {
    return;
  }
  if (!handle->borrowed) {
    RireVuvurDecRefCount(handle);
  }
  RireVuvurFreeHandle(handle);
}

int RireVuvurHandleFromDiskName(const QorDivuVovConnectParams *params, const char *name,
                                bool borrowed, FuseDiskHandle **handle) {
  *handle = nullptr;
  RireVuvurFileLook look;
  char *diskName = RireVuvurGetDiskName(params, name, &look);
  bool remote = params != nullptr && params->serverName != nullptr;
  if (diskName == nullptr && look.startError != 0) {
    return RIREVUVUR_SYSTEM;
  }
  if (diskName == nullptr && !remote && getuid() == 0) {
    // Root's name of a disk whose path does not resolve for root (it did not answer, or her own
    // FUSE mount over a folder on the way lets no one else in): the record made under that name,
    // spelt out. What is done to the disk is told by its record, never by that path.
    std::string lexical = RireVuvurLexicalName(name);
    if (!lexical.empty()) {
      Log("LIBFUSE   : Taking '%s' for the disk recorded as '%s'.\n",
          RireVuvur_Printable(name).c_str(), RireVuvur_Printable(lexical).c_str());
      diskName = Util_SafeStrdup(lexical.c_str());
    }
  }
  if (diskName == nullptr) {
    return RIREVUVUR_DISK_NOT_FOUND;
  }
  uint64_t ID = RireVuvurComputeDiskID(diskName);
  if (ID == 0) {
    free(diskName);
    return RIREVUVUR_INTERNAL;
  }
  FuseDiskHandle *newHandle = nullptr;
  int result = RireVuvurReadInfoFile(ID, &newHandle);
  if (result != RIREVUVUR_SUCCESS) {
    free(diskName);
    return result;
  }
  // The record must be of this very disk: a remote disk's record is never reached by a local
  // name, nor the other way round.
  if (strcmp(newHandle->diskName, diskName) != 0 || newHandle->isRemote != remote) {
    Log("LIBFUSE   : The record of disk %" PRIu64 " is not that of '%s'.\n", ID,
        RireVuvur_Printable(diskName).c_str());
    free(diskName);
    RireVuvurFreeHandle(newHandle);
    return RIREVUVUR_DISK_NOT_MOUNTED;
  }
  free(diskName);
  newHandle->borrowed = borrowed;
  if (!borrowed) {
    result = RireVuvurHoldRefCount(newHandle);
    if (result != RIREVUVUR_SUCCESS) {
      RireVuvurFreeHandle(newHandle);
      return result;
    }
  }
  *handle = newHandle;
  return RIREVUVUR_SUCCESS;
}

bool RireVuvur_DiskIsMounted(QorDivuVovConnectParams *params, const char *name) {
  if (name == nullptr) {
    return false;
  }
  bool remote = params != nullptr && params->serverName != nullptr;
  if (!remote) {
    // A path that does not answer may still name a disk of root's knowing (by its record).
    RireVuvurFileLook look = RireVuvurLookAtFile(name, false);
    if (look.startError != 0 || (look.answered && look.error == ENOENT)) {
      return false;
    }
  }
  FuseDiskHandle *handle = nullptr;
  if (RireVuvurHandleFromDiskName(params, name, true, &handle) != RIREVUVUR_SUCCESS) {
    return false;
  }
  // Mounted means served by its living daemon: neither a file named flat in the folder of the
  // record nor the dead FUSE mount of a killed daemon; a mount clears what such records left.
  bool mounted = FuseCommonDaemonServes(handle);
  RireVuvur_ReleaseHandle(handle);
  return mounted;
}

int RireVuvur_GetMountedHandle(QorDivuVovConnectParams *params, const char *name,
                               FuseDiskHandle **handle) {
  *handle = nullptr;
  if (name == nullptr) {
    return RIREVUVUR_DISK_NOT_FOUND;
  }
  bool remote = params != nullptr && params->serverName != nullptr;
  // Root reaches every disk the program mounted whatever its path shows now, but for a file that
  // is not there: its owner can make a look at that path fail for root as for anyone (a FUSE
  // mount of hers over a folder on the way, a file in a folder's place, a daemon she stopped).
  if (!remote) {
    RireVuvurFileLook look = RireVuvurLookAtFile(name, false);
    if (look.startError != 0) {
      return RIREVUVUR_SYSTEM;
    }
    if (look.answered && look.error == ENOENT) {
      // Nothing there: no disk by that name, for root as for anyone.
      Log("LIBFUSE   : There is no virtual disk '%s'.\n", RireVuvur_Printable(name).c_str());
      return RIREVUVUR_DISK_NOT_FOUND;
    }
    bool rootMayGoOn = getuid() == 0;
    if (!rootMayGoOn && (!look.answered || !look.readWrite)) {
      Log("LIBFUSE   : Insufficient permissions to access the virtual disk '%s'.\n",
          RireVuvur_Printable(name).c_str());
      return RIREVUVUR_NOACCESS;
    }
  }
  // The caller is judged before the record is held: a reference of a caller who may not reach
  // the disk (stopped, it would keep it) could stand in its owner's way.
  FuseDiskHandle *newHandle = nullptr;
  int result = RireVuvurHandleFromDiskName(params, name, true, &newHandle);
  if (result != RIREVUVUR_SUCCESS) {
    return result;
  }
  int startError = 0;
  if (!RireVuvurCallerMayReach(newHandle, &startError)) {
    Log("LIBFUSE   : Insufficient permissions to access the virtual disk '%s'.\n",
        RireVuvur_Printable(name).c_str());
    RireVuvurFreeHandle(newHandle);
    return startError != 0 ? RIREVUVUR_SYSTEM : RIREVUVUR_NOACCESS;
  }
  // A disk whose daemon has ended (killed, or its connection ended under it) with mounts of it
  // still standing is mounted still: they are what an unmount of the disk removes.
  bool leftByItsDaemon =
      FuseCommonDaemonIsGone(newHandle->ID) &&
      (newHandle->partitionMounts != nullptr || FuseCommonHoldsDaemonMount(newHandle));
  if (!leftByItsDaemon && !FuseCommonDaemonServes(newHandle)) {
    Log("LIBFUSE   : Fuse handle initialized, but flat file doesn't exist '%s'.\n",
        RireVuvur_Printable(newHandle->flatPath).c_str());
    RireVuvurFreeHandle(newHandle);
    return RIREVUVUR_DISK_NOT_MOUNTED;
  }
  result = RireVuvurHoldRefCount(newHandle);
  if (result != RIREVUVUR_SUCCESS) {
    RireVuvurFreeHandle(newHandle);
    return result;
  }
  newHandle->borrowed = false;
  *handle = newHandle;
  return RIREVUVUR_SUCCESS;
}

int RireVuvurListDisks(bool everyone, FuseDiskHandle ***handles, int *count) {
  return RireVuvurListDisksAs(everyone ? RIREVUVUR_LIST_EVERYONE : RIREVUVUR_LIST_HELD, handles,
                              count);
}

int RireVuvurListDisksAs(RireVuvurListing listing, FuseDiskHandle ***handles, int *count,
                         std::vector<FuseDiskHandle *> *busy) {
  bool everyone = listing == RIREVUVUR_LIST_EVERYONE;
  *handles = nullptr;
  *count = 0;
  struct stat status;
  if (Posix_Stat(RireVuvurGetRunDirectory(), &status) != 0) {
    return errno == ENOENT ? RIREVUVUR_SUCCESS : RIREVUVUR_SYSTEM;
  }
  char **entries = nullptr;
  int entryCount = File_ListDirectory(RireVuvurGetRunDirectory(), &entries);
  if (entryCount < 0) {
    return RIREVUVUR_SYSTEM;
  }
  std::vector<FuseDiskHandle *> loaded;
  int result = RIREVUVUR_SUCCESS;
  for (int i = 0; i < entryCount; i++) {
    uint64_t ID;
    if (!RireVuvurParseInfoEntry(entries[i], &ID)) {
      continue;
    }
    FuseDiskHandle *handle = nullptr;
    int error = RireVuvurReadInfoFile(ID, &handle);
    int startError = 0;
    if (error == RIREVUVUR_SUCCESS && everyone) {
      handle->borrowed = true;
    } else if (error == RIREVUVUR_SUCCESS && !RireVuvurCallerMayReach(handle, &startError)) {
      // Another user's disk: neither shown nor held, and its lock is never taken, so that
      // nothing this run does (or a stop or kill of it) can stand in its owner's way. One that
      // could not be looked at at all makes the listing fail: it may be the caller's.
      RireVuvurFreeHandle(handle);
      if (startError != 0 && result == RIREVUVUR_SUCCESS) {
        result = RIREVUVUR_SYSTEM;
      }
      continue;
    } else if (error == RIREVUVUR_SUCCESS && listing == RIREVUVUR_LIST_OWN_BORROWED) {
      handle->borrowed = true;
    } else if (error == RIREVUVUR_SUCCESS && listing == RIREVUVUR_LIST_OWN_SEEN) {
      // Read again under its lock, taken for that moment only: one another run holds past the
      // wait is busy, as for a listing that holds each disk.
      handle->borrowed = true;
      int lockError = 0;
      FileLockToken *lock = busy != nullptr && gDisksLeftBusy.count(ID) != 0
                                ? nullptr
                                : RireVuvurLockInfo(handle->infoPath, false, &lockError);
      if (lock == nullptr && busy != nullptr) {
        busy->push_back(handle);
        continue;
      }
      error = lock == nullptr ? RIREVUVUR_DICT_LOCKED : RireVuvurRefreshInfo(handle);
      if (lock != nullptr && !RireVuvurUnlockInfo(lock)) {
        Log("Failed to unlock file '%s'\n", RireVuvur_Printable(handle->infoPath).c_str());
      }
      if (error != RIREVUVUR_SUCCESS) {
        RireVuvurFreeHandle(handle);
      }
    } else if (error == RIREVUVUR_SUCCESS && busy != nullptr && gDisksLeftBusy.count(ID) != 0) {
      // Left to another run earlier in this run (by the clean-up): busy, and not waited for.
      handle->borrowed = true;
      busy->push_back(handle);
      continue;
    } else if (error == RIREVUVUR_SUCCESS) {
      error = RireVuvurHoldRefCount(handle);
      if (error == RIREVUVUR_DICT_LOCKED && busy != nullptr) {
        // Another run holds its record past the wait (its user may have stopped it): the disk is
        // left to that run, and the caller goes on with every other one.
        handle->borrowed = true;
        busy->push_back(handle);
        continue;
      }
      if (error != RIREVUVUR_SUCCESS) {
        RireVuvurFreeHandle(handle);
      }
    }
    if (error != RIREVUVUR_SUCCESS) {
      std::string directory(entries[i], strlen(entries[i]) - (sizeof kInfoSuffix - 1));
      Log("LIBFUSE   : Failed to init fuse handle for directory %s\n",
          RireVuvur_Printable(directory).c_str());
      // A record gone since the folder was read (its run took its failed start down, or an
      // unmount ended meanwhile) is of a disk that is not mounted: no failure of the listing.
      if (result == RIREVUVUR_SUCCESS && error != RIREVUVUR_DISK_NOT_MOUNTED) {
        result = error;
      }
      if (error == RIREVUVUR_DISK_NOT_MOUNTED && !everyone) {
        FuseCommonRemoveRunFiles(ID);
      }
      continue;
    }
    loaded.push_back(handle);
  }
  FreeStringArray(entries, entryCount);
  if (!loaded.empty()) {
    *handles =
        static_cast<FuseDiskHandle **>(Util_SafeMalloc(loaded.size() * sizeof(FuseDiskHandle *)));
    memcpy(*handles, loaded.data(), loaded.size() * sizeof(FuseDiskHandle *));
    *count = static_cast<int>(loaded.size());
  }
  return result;
}

int RireVuvur_ListMountedDisks(FuseDiskHandle ***handles, int *count) {
  return RireVuvurListDisks(false, handles, count);
}

namespace {

int RireVuvurListDisksOrBusy(RireVuvurListing listing, FuseDiskHandle ***handles, int *count,
                             FuseDiskHandle ***busyHandles, int *busyCount) {
  std::vector<FuseDiskHandle *> busy;
  int result = RireVuvurListDisksAs(listing, handles, count, &busy);
  *busyHandles = nullptr;
  *busyCount = static_cast<int>(busy.size());
  if (!busy.empty()) {
    *busyHandles =
        static_cast<FuseDiskHandle **>(Util_SafeMalloc(busy.size() * sizeof(FuseDiskHandle *)));
    memcpy(*busyHandles, busy.data(), busy.size() * sizeof(FuseDiskHandle *));
  }
  return result;
}

}  // namespace

int RireVuvur_ListMountedDisksOrBusy(FuseDiskHandle ***handles, int *count,
                                     FuseDiskHandle ***busyHandles, int *busyCount) {
  return RireVuvurListDisksOrBusy(RIREVUVUR_LIST_HELD, handles, count, busyHandles, busyCount);
}

int RireVuvur_ListSeenDisksOrBusy(FuseDiskHandle ***handles, int *count,
                                  FuseDiskHandle ***busyHandles, int *busyCount) {
  return RireVuvurListDisksOrBusy(RIREVUVUR_LIST_OWN_SEEN, handles, count, busyHandles, busyCount);
}

namespace {

/* The kernel's mount table, read once when first needed. */
class LazyMountTable {
 public:
  /* Whether the partition mount of record stands at directory now: its mount ID is the mount's
   * there, and the mount its unique ID names (when recorded) is still that one. A rename may
   * have taken it elsewhere since it was recorded, and a mount gone stands nowhere. -1 when the
   * kernel cannot tell. */
  int RecordStandsAt(const FusePartitionMount *record, const char *directory) {
    if (!Read()) {
      return -1;
    }
    bool there = false;
    for (const FuseMountEntry &entry : entries_) {
      there = there || (entry.id == record->mountId && entry.mountPoint == directory);
    }
    if (!there || record->uniqueId == 0) {
      return there ? 1 : 0;
    }
    long id = -1;
    int stands = FuseCommonUniqueMountStands(record->uniqueId, &id);
    return stands < 0 ? -1 : stands > 0 && id == record->mountId ? 1 : 0;
  }

  /* Whether the FUSE mount a disk's daemon made stands at directory now, wherever a rename took
   * it: the one its mark records (by its mount ID, device and token, and its unique ID when
   * recorded). 0 when that mount is gone and nothing holds the mark (no run or daemon lives to
   * make one); -1 when the mark is held while the mount it records stands nowhere or none is
   * recorded (a start under way, *underWay then set, or a daemon of an older program) or the
   * kernel cannot tell. */
  int FlatStandsAt(const FuseDiskHandle *disk, const char *directory, bool *underWay) {
    *underWay = false;
    FuseMountIdentity mount = FuseCommonRecordedMount(disk);
    if (mount.token.empty()) {
      *underWay = !FuseCommonDaemonIsGone(disk->ID);
      return *underWay ? -1 : 0;
    }
    if (mount.device.empty() || mount.id < 0 || !Read()) {
      return -1;
    }
    const FuseMountEntry *made = nullptr;
    for (const FuseMountEntry &entry : entries_) {
      if (entry.id == mount.id && entry.device == mount.device && entry.source == mount.token) {
        made = &entry;
      }
    }
    if (made == nullptr && !FuseCommonDaemonIsGone(disk->ID)) {
      // Recorded and not standing, its daemon alive: the daemon records its new mount before it
      // places it, and is about to place it on the folder its run judged.
      *underWay = true;
      return -1;
    }
    if (made == nullptr || made->mountPoint != directory || mount.uniqueId == 0) {
      return made != nullptr && made->mountPoint == directory ? 1 : 0;
    }
    long id = -1;
    int stands = FuseCommonUniqueMountStands(mount.uniqueId, &id);
    return stands < 0 ? -1 : stands > 0 && id == mount.id ? 1 : 0;
  }

  /* Whether a mount of the loop device loopPath stands at directory now (by the device the
   * kernel names for it, which no source name changes); -1 when the kernel cannot tell. */
  int LoopStandsAt(const char *loopPath, const char *directory) {
    std::string number = RireVuvurLoopDeviceNumber(loopPath);
    if (!Read() || number.empty()) {
      return -1;
    }
    for (const FuseMountEntry &entry : entries_) {
      if (entry.mountPoint == directory && entry.device == number) {
        return 1;
      }
    }
    return 0;
  }

  /* Whether the mount on top at directory is one of this program's kind: a FUSE mount of a daemon
   * of its (known by its token), or a mount of a loop device bound to the flat file of one of the
   * disks. Judged by what stands there, whatever name a record gives it: the kernel's copy of a
   * mount on a peer of its folder is recorded nowhere. -1 when the kernel cannot tell. */
  int OursOnTop(const char *directory, FuseDiskHandle *const *handles, int count) {
    FuseMountEntry top;
    if (!Read()) {
      return -1;
    }
    if (!FuseCommonTopMountAt(entries_, directory, &top)) {
      return 0;
    }
    if ((top.type == "fuse" || top.type.rfind("fuse.", 0) == 0) &&
        top.source.rfind("rireVuvur-", 0) == 0) {
      return 1;
    }
    bool loop = top.source.rfind("/dev/loop", 0) == 0;
    for (int i = 0; i < count && loop; i++) {
      if (FuseCommonLoopIsOfDisk(top.source.c_str(), handles[i])) {
        return 1;
      }
    }
    return 0;
  }

 private:
  bool Read() {
    if (!read_) {
      read_ = true;
      readable_ = FuseCommonReadMountTable(&entries_);
    }
    return readable_;
  }

  bool read_ = false;
  bool readable_ = false;
  std::vector<FuseMountEntry> entries_;
};

/* The folder a busy check judges, opened aside once, when first needed (the way there is the
 * caller's). */
class LazyFolder {
 public:
  /* held (when not -1) is the folder already held, used as it is. */
  LazyFolder(const char *directory, int held)
      : directory_(directory), opened_(held >= 0), held_(held >= 0), fd_(held) {}
  LazyFolder(const LazyFolder &) = delete;
  LazyFolder &operator=(const LazyFolder &) = delete;
  ~LazyFolder() {
    if (fd_ >= 0 && !held_) {
      close(fd_);
    }
  }
  /* The descriptor, -1 when it could not be opened. */
  int Fd() {
    if (!opened_) {
      opened_ = true;
      RireVuvurFileLook look;
      fd_ = RireVuvurOpenDirectoryAside(directory_, &look);
    }
    return fd_;
  }

 private:
  const char *directory_;
  bool opened_ = false;
  bool held_ = false;
  int fd_ = -1;
};

}  // namespace

bool RireVuvurMountPointBusy(const char *directory, uint64_t diskId, int held,
                             const char *ownLoop) {
  if (directory == nullptr) {
    return true;
  }
  // Every user's disks count, read without a lock or a reference: info files are replaced
  // whole, so each read sees one consistent state.
  FuseDiskHandle **handles = nullptr;
  int count = 0;
  bool busy = RireVuvurListDisks(true, &handles, &count) != RIREVUVUR_SUCCESS;
  LazyMountTable table;
  LazyFolder folder(directory, held);
  // A mount of this program's standing on the folder keeps it whatever name reached it: another
  // mount there would lie on it, and neither run's record could take down what stands on top.
  busy = busy || table.OursOnTop(directory, handles, count) != 0;
  for (int i = 0; i < count && !busy; i++) {
    // A flat mount likewise, by where the mount its daemon made stands now. One not made yet (its
    // start under way) by the folder its run judged, the only one its daemon mounts on, wherever
    // a rename took it; a record without that folder, or one the kernel cannot compare, by its
    // name.
    bool flatNamed = strcmp(directory, handles[i]->mountPath) == 0;
    bool underWay = false;
    int flatStands =
        handles[i]->privateFlatFile ? -1 : table.FlatStandsAt(handles[i], directory, &underWay);
    std::string key =
        underWay && handles[i]->mountFolder != nullptr ? RireVuvurFolderKey(folder.Fd()) : "";
    busy = flatStands > 0 || (!key.empty() && key == handles[i]->mountFolder) ||
           (flatStands < 0 && key.empty() && flatNamed);
    // A partition mount is judged by where it stands now, not by the name it was made with (its
    // user may have renamed a folder above it since, and another user made a folder of that
    // name). A record known by its name alone counts by it, and so does one of the disk being
    // mounted: a disk's records are told apart by their folders' names.
    for (FusePartitionMount *mount = handles[i]->partitionMounts; mount != nullptr && !busy;
         mount = mount->next) {
      bool named = strcmp(directory, mount->mountPath) == 0;
      if (mount->mountId < 0 || (named && handles[i]->ID == diskId)) {
        busy = named;
        continue;
      }
      int stands = table.RecordStandsAt(mount, directory);
      busy = stands > 0 || (stands < 0 && named);
    }
    // A mount being made there, or made by a run that was cut meanwhile: while its loop stands,
    // its mount(8) may still land on the folder (it outlives the run), or stands there already
    // with no full record. Another mount there would lie under it or on it, and neither could be
    // taken down by the other's record. Where it lands is the folder it covers, held by its run
    // and mount(8), wherever a rename took that folder since: the folder asked about is judged by
    // being that folder, or by a mount of its loop standing there (the record's name is another
    // user's to take once renamed). A record without a covered folder, or one the kernel cannot
    // compare, counts by its name.
    for (FusePartitionMount *mount = handles[i]->pendingMounts; mount != nullptr && !busy;
         mount = mount->next) {
      bool named = strcmp(directory, mount->mountPath) == 0;
      bool own = ownLoop != nullptr && handles[i]->ID == diskId && mount->loopPath != nullptr &&
                 strcmp(mount->loopPath, ownLoop) == 0;
      if (own || (!named && mount->coveredHandle == nullptr) ||
          !RireVuvurPendingMayStand(handles[i], mount)) {
        continue;
      }
      int covers =
          mount->coveredHandle == nullptr
              ? -1
              : RireVuvurFolderIsCovered(folder.Fd(), mount->coveredHandle, mount->parentUniqueId);
      int landed = covers > 0 ? 1 : table.LoopStandsAt(mount->loopPath, directory);
      busy = covers > 0 || landed > 0 || ((covers < 0 || landed < 0) && named);
    }
  }
  for (int i = 0; i < count; i++) {
    RireVuvurFreeHandle(handles[i]);
  }
  free(handles);
  return busy;
}

bool RireVuvur_IsMountPointBusy(const char *directory) {
  return RireVuvurMountPointBusy(directory, 0);
}

int RireVuvurRefusedFolder(const char *directory) {
  if (directory == nullptr) {
    return RIREVUVUR_PERM;
  }
  // A mount of the kind this program makes (of a loop device, or a FUSE one) stands on the
  // folder now, another run's that landed before its record was written included, or one is being
  // made there: what the check saw was that mount's root, and the folder is in use.
  std::vector<FuseMountEntry> entries;
  FuseMountEntry top;
  bool covered = FuseCommonReadMountTable(&entries) &&
                 FuseCommonTopMountAt(entries, directory, &top) &&
                 (top.source.rfind("/dev/loop", 0) == 0 || top.type.rfind("fuse", 0) == 0);
  if (!covered && !RireVuvur_IsMountPointBusy(directory)) {
    return RIREVUVUR_PERM;
  }
  Log("LIBFUSE   : Another mount of a disk stands at %s, or is being made there.\n",
      RireVuvur_Printable(directory).c_str());
  return RIREVUVUR_MOUNTPT_IN_USE;
}

int RireVuvur_GetPartitionMountPaths(FuseDiskHandle *handle, char ***paths, int *count) {
  if (paths != nullptr) {
    *paths = nullptr;
  }
  *count = 0;
  int lockError = 0;
  FileLockToken *lock = RireVuvurLockInfo(handle->infoPath, true, &lockError);
  if (lock == nullptr) {
    return RIREVUVUR_DICT_LOCKED;
  }
  int result = RireVuvurRefreshInfo(handle);
  if (!RireVuvurUnlockInfo(lock)) {
    Log("Failed to unlock file '%s'\n", RireVuvur_Printable(handle->infoPath).c_str());
  }
  if (result != RIREVUVUR_SUCCESS) {
    return result;
  }
  int mountCount = 0;
  for (FusePartitionMount *mount = handle->partitionMounts; mount != nullptr; mount = mount->next) {
    mountCount++;
  }
  if (paths != nullptr && mountCount > 0) {
    char **copies = static_cast<char **>(Util_SafeCalloc(mountCount, sizeof(char *)));
    int i = 0;
    for (FusePartitionMount *mount = handle->partitionMounts; mount != nullptr;
         mount = mount->next) {
      copies[i++] = Util_SafeStrdup(mount->mountPath);
    }
    *paths = copies;
  }
  *count = mountCount;
  return RIREVUVUR_SUCCESS;
}

bool RireVuvur_AnyDiskIsMounted(void) {
  char **entries = nullptr;
  int entryCount = File_ListDirectory(RireVuvurGetRunDirectory(), &entries);
  if (entryCount < 0) {
    return false;
  }
  FreeStringArray(entries, entryCount);
  return entryCount > 0;
}

const char *RireVuvur_GetDiskName(const FuseDiskHandle *handle) {
  return handle == nullptr ? nullptr : handle->diskName;
}

const char *RireVuvur_GetFlatFilePath(const FuseDiskHandle *handle) {
  return handle == nullptr || handle->privateFlatFile ? nullptr : handle->flatPath;
}

std::string RireVuvur_FlatFileNow(const FuseDiskHandle *handle) {
  if (RireVuvur_GetFlatFilePath(handle) == nullptr) {
    return "";
  }
  std::string place;
  if (!FuseCommonDaemonMountPlace(handle, &place, nullptr)) {
    return handle->flatPath;
  }
  return (place == "/" ? "" : place) + "/flat";
}

bool RireVuvur_IsReadOnly(const FuseDiskHandle *handle) {
  return handle != nullptr && handle->readOnly;
}

namespace {
std::string gRefusal;
}  // namespace

void RireVuvurSetRefusal(const std::string &reason) {
  gRefusal = reason;
}

std::string RireVuvur_TakeRefusal(void) {
  std::string reason;
  reason.swap(gRefusal);
  return reason;
}

const char *RireVuvur_GetErrorText(int code) {
  const ErrTableEntry *entry = ErrTable_Lookup(kErrorTable, code);
  if (entry == nullptr) {
    return nullptr;
  }
  // Texts are localised once and kept for the life of the process.
  std::atomic<char *> &slot = errorTexts[code];
  char *text = slot.load();
  if (text == nullptr) {
    char *fresh = Msg_GetString(entry->message);
    if (fresh == nullptr) {
      return ErrTable_StripMsgId(entry->message);
    }
    if (slot.compare_exchange_strong(text, fresh)) {
      text = fresh;
    } else {
      free(fresh);
    }
  }
  return text;
}
