/*
 * FileIO descriptors: results and their texts, opening, closing, locking, queries and the atomic
 * replace of an open file.
 */
#include "fileIO.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errTable.h"
#include "file.h"
#include "fileInt.h"
#include "fileLock.h"
#include "log.h"
#include "panic.h"
#include "posix.h"
#include "util.h"

namespace {

// Builds one table row: the result code, a message id placed in front of the text, and the plain
// text. For "eof" the id part becomes msg.fileio.eof. FileIO_ErrorText relies on this prefix being
// there to strip.
#define FILEIO_ENTRY(code, id, text) ERRTABLE_ENTRY(code, "@&!*@*@(msg.fileio." id ")" text)

// The quota and no-space rows share one English text but keep separate ids and codes, so callers
// can still tell FILEIO_WRITE_ERROR_DQUOT from FILEIO_WRITE_ERROR_NOSPC.
constexpr ErrTableEntry kResultTable[] = {
    FILEIO_ENTRY(FILEIO_SUCCESS, "success", "Success"),
    FILEIO_ENTRY(FILEIO_CANCELLED, "cancel", "The operation was canceled by the user"),
    FILEIO_ENTRY(FILEIO_ERROR, "generic", "Error"),
    FILEIO_ENTRY(FILEIO_OPEN_ERROR_EXIST, "exists", "The file already exists"),
    FILEIO_ENTRY(FILEIO_LOCK_FAILED, "lock", "Failed to lock the file"),
    FILEIO_ENTRY(FILEIO_READ_ERROR_EOF, "eof", "Tried to read beyond the end of the file"),
    FILEIO_ENTRY(FILEIO_FILE_NOT_FOUND, "notfound", "Could not find the file"),
    FILEIO_ENTRY(FILEIO_NO_PERMISSION, "noPerm", "Insufficient permission to access the file"),
    FILEIO_ENTRY(FILEIO_FILE_NAME_TOO_LONG, "namelong", "The file name is too long"),
    FILEIO_ENTRY(FILEIO_WRITE_ERROR_FBIG, "fBig", "The file is too large"),
    FILEIO_ENTRY(FILEIO_WRITE_ERROR_NOSPC, "noSpc", "There is no space left on the device"),
    FILEIO_ENTRY(FILEIO_WRITE_ERROR_DQUOT, "dQuot", "There is no space left on the device"),
};
constexpr const char kUnknownText[] = "@&!*@*@(msg.fileio.unknown)Unknown error";

#undef FILEIO_ENTRY

/* Extra open(2) flags of each open action. */
const int kOpenActionFlags[] = {
    0, O_TRUNC, O_CREAT, O_CREAT | O_EXCL, O_CREAT | O_TRUNC,
};

// Lock bits as they stand after FileIONormalizeAccess, which is why FILEIO_OPEN_LOCK_MANDATORY is
// absent: test or clear this mask on normalized access values. FileIO_OpenFlags refuses these bits
// and the atomic swap strips them before it reopens a file.
constexpr uint32_t kLockBits =
    FILEIO_OPEN_LOCKED | FILEIO_OPEN_LOCK_ADVISORY | FILEIO_OPEN_LOCK_MANDATORY_NORM;

// Folds the two alternative lock bits into the forms the rest of the code tests: LOCK_MANDATORY
// becomes LOCK_MANDATORY_NORM and LOCKED becomes LOCK_ADVISORY. Running it on an already
// normalized value changes nothing, so entry points that call one another may each apply it.
uint32_t FileIONormalizeAccess(uint32_t access) {
  if (access & FILEIO_OPEN_LOCK_MANDATORY) {
    access = (access & ~FILEIO_OPEN_LOCK_MANDATORY) | FILEIO_OPEN_LOCK_MANDATORY_NORM;
  }
  if (access & FILEIO_OPEN_LOCKED) {
    access = (access & ~FILEIO_OPEN_LOCKED) | FILEIO_OPEN_LOCK_ADVISORY;
  }
  return access;
}

// Translates access bits into open(2) flags, without the creation flags, which come from
// kOpenActionFlags. Lock, privilege and delete-at-once bits have no flag here; callers must act on
// them separately.
int FileIOOpenFlags(uint32_t access) {
  int flags;
  // The whole mask is compared because a plain bit test would also be true for read or write
  // alone. With neither bit set the file is opened read-only.
  if ((access & FILEIO_OPEN_ACCESS_RW) == FILEIO_OPEN_ACCESS_RW) {
    flags = O_RDWR;
  } else if (access & FILEIO_OPEN_ACCESS_WRITE) {
    flags = O_WRONLY;
  } else {
    flags = O_RDONLY;
  }
  if (access & FILEIO_OPEN_SYNC) {
    flags |= O_SYNC;
  }
  if (access & FILEIO_OPEN_UNBUFFERED) {
    flags |= O_DIRECT;
  }
  if (access & FILEIO_OPEN_NONBLOCK) {
    flags |= O_NONBLOCK;
  }
  // O_EXCL is added only when both exclusive bits are present; one of them alone has no effect on
  // the flags.
  if ((access & (FILEIO_OPEN_EXCLUSIVE_READ | FILEIO_OPEN_EXCLUSIVE_WRITE)) ==
      (FILEIO_OPEN_EXCLUSIVE_READ | FILEIO_OPEN_EXCLUSIVE_WRITE)) {
    flags |= O_EXCL;
  }
  if (access & FILEIO_OPEN_APPEND) {
    flags |= O_APPEND;
  }
  if (access & FILEIO_OPEN_ACCESS_NOFOLLOW) {
    flags |= O_NOFOLLOW;
  }
  /* Disk and dictionary descriptors have no business in the programs we exec. */
  return flags | O_CLOEXEC;
}

/* Releases the lock and the name and re-initialises the descriptor; errno kept. */
void FileIOResetKeepErrno(FileIODescriptor *file) {
  int savedErrno = errno;
  // The order matters: unlocking needs the lock pointer and puts the name in its warning, the
  // cleanup then frees the name, and only after that may the initialisation overwrite the
  // pointers.
  FileIO_Unlock(file);
  FileIO_Cleanup(file);
  FileIO_Init(file);
  errno = savedErrno;
}

/* Whether the file's name is taken in a held directory (see FileIO_Hold). */
bool FileIOIsHeld(const FileIODescriptor *file) {
  return file->dirFd >= 0 && file->base != nullptr;
}

/* Lets the held directory go, keeping errno. */
void FileIOReleaseHeld(FileIODescriptor *file) {
  if (file->dirFd >= 0) {
    int savedErrno = errno;
    close(file->dirFd);
    errno = savedErrno;
  }
  file->dirFd = -1;
  FileFreeAndNull(&file->base);
}

/* Keeps a duplicate of dirFd and name as the directory later by-name work on file acts in. */
bool FileIOKeepHeld(FileIODescriptor *file, int dirFd, const char *name) {
  // The duplicate is made before the old hold is released, so running out of descriptors leaves
  // the previous held directory and name in place. The caller keeps ownership of its own dirFd.
  int held = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (held < 0) {
    return false;
  }
  FileIOReleaseHeld(file);
  file->dirFd = held;
  file->base = Util_SafeStrdup(name);
  return true;
}

}  // namespace

// Overwrites the fields without freeing anything, so it is meant for a fresh descriptor or one
// already unlocked and cleaned up. Both fd and dirFd use -1 for "none", because 0 is a valid
// descriptor.
void FileIO_Init(FileIODescriptor *file) {
  file->fd = -1;
  file->flags = 0;
  file->name = nullptr;
  file->lock = nullptr;
  file->dirFd = -1;
  file->base = nullptr;
}

void FileIO_SetFileName(FileIODescriptor *file, const char *fileName) {
  // Copied before the old name is freed, so passing the descriptor's own name back in works.
  char *copy = Util_SafeStrdup(fileName);
  free(file->name);
  file->name = copy;
}

// Frees the name and lets the held directory go but leaves fd, flags and lock as they are. The
// atomic swap depends on this to drop a descriptor's names while keeping its open fd.
void FileIO_Cleanup(FileIODescriptor *file) {
  FileFreeAndNull(&file->name);
  FileIOReleaseHeld(file);
}

bool FileIO_IsValid(const FileIODescriptor *file) {
  return file->fd != -1;
}

const char *FileIO_GetFileName(const FileIODescriptor *file) {
  return file->name;
}

uint32_t FileIO_GetFlags(const FileIODescriptor *file) {
  return file->flags;
}

// Returns the text with its message id still in front. The strings are static, so callers must not
// free them. An unknown code gives a warning and a generic text, while FILEIO_ERROR_LAST, which is
// not a result a call may return, panics.
const char *FileIO_MsgError(FileIOResult status) {
  int code = static_cast<int>(status);
  if (const ErrTableEntry *entry = ErrTable_Lookup(kResultTable, code)) {
    return entry->message;
  }
  if (code == FILEIO_ERROR_LAST) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/file/fileIO", __LINE__);
  }
  Warning("%s: bad code %d\n", "FileIO_MsgError", code);
  return kUnknownText;
}

const char *FileIO_ErrorText(FileIOResult status) {
  return ErrTable_StripMsgId(FileIO_MsgError(status));
}

// Maps an errno to a result code. Values without a case are logged and become FILEIO_ERROR: EPERM,
// for instance, is not turned into FILEIO_NO_PERMISSION. Callers that still need errno save it
// first, since the logging may change it.
FileIOResult FileIOErrno2Result(int error) {
  switch (error) {
    case EEXIST:
      return FILEIO_OPEN_ERROR_EXIST;
    case ENOENT:
      return FILEIO_FILE_NOT_FOUND;
    case EACCES:
      return FILEIO_NO_PERMISSION;
    case ENAMETOOLONG:
      return FILEIO_FILE_NAME_TOO_LONG;
    case EFBIG:
      return FILEIO_WRITE_ERROR_FBIG;
    case ENOSPC:
      return FILEIO_WRITE_ERROR_NOSPC;
    case EDQUOT:
      return FILEIO_WRITE_ERROR_DQUOT;
    default:
      Log("%s: Unexpected errno=%d, %s\n", "FileIOErrno2Result", error, filesys::ErrText(error));
      return FILEIO_ERROR;
  }
}

namespace {

/* FileIO_Lock, the lock taken by name, or (dirFd not AT_FDCWD) for the name within dirFd. */
FileIOResult FileIOLockAt(FileIODescriptor *file, int dirFd, const char *name, uint32_t access) {
  access = FileIONormalizeAccess(access);
  // Mandatory locking is refused outright, before any lock is tried. A request without a lock bit
  // succeeds and leaves file->lock untouched.
  if (access & FILEIO_OPEN_LOCK_MANDATORY_NORM) {
    return FILEIO_LOCK_FAILED;
  }
  if (!(access & FILEIO_OPEN_LOCK_ADVISORY)) {
    return FILEIO_SUCCESS;
  }
  int error = 0;
  // Without write access a read-only lock is asked for.
  bool readOnly = !(access & FILEIO_OPEN_ACCESS_WRITE);
  // The directory variant takes the lock beside the name inside dirFd and gets file->name as well,
  // so the held name is not looked up again through its path.
  file->lock = dirFd == AT_FDCWD
                   ? FileLock_Lock(file->name, readOnly, 2500, &error, nullptr)
                   : FileLock_LockAt(dirFd, name, file->name, readOnly, 2500, &error, nullptr);
  if (file->lock != nullptr) {
    return FILEIO_SUCCESS;
  }
  Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Lock", file->name,
          error == 0 ? "Lock timed out" : filesys::ErrText(error));
  // Set again because the warning may have changed it. After a timeout errno is 0, so a caller
  // that sees FILEIO_LOCK_FAILED with errno 0 knows that no system call failed.
  errno = error;
  switch (error) {
    // A timeout and a read-only file system both count as "could not lock"; the remaining cases
    // follow the same mapping as FileIOErrno2Result, but without its log line.
    case 0:
    case EROFS:
      return FILEIO_LOCK_FAILED;
    case ENOENT:
      return FILEIO_FILE_NOT_FOUND;
    case EACCES:
      return FILEIO_NO_PERMISSION;
    case ENAMETOOLONG:
      return FILEIO_FILE_NAME_TOO_LONG;
    default:
      return FILEIO_ERROR;
  }
}

}  // namespace

// Locks through the held directory when the descriptor has one, otherwise through file->name,
// which must be set before the call.
FileIOResult FileIO_Lock(FileIODescriptor *file, uint32_t access) {
  return FileIOIsHeld(file) ? FileIOLockAt(file, file->dirFd, file->base, access)
                            : FileIOLockAt(file, AT_FDCWD, nullptr, access);
}

FileIOResult FileIO_CreateAt(FileIODescriptor *file, int dirFd, const char *name,
                             const char *pathName, uint32_t access, FileIOOpenAction action,
                             int mode) {
  access = FileIONormalizeAccess(access);
  // The name must be a single component: a slash would let it lead out of dirFd. Privileged
  // opening is not offered on this route, and the action is range-checked because it indexes
  // kOpenActionFlags below.
  if (dirFd < 0 || name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr ||
      pathName == nullptr || static_cast<unsigned>(action) > FILEIO_OPEN_CREATE_EMPTY ||
      (access & FILEIO_OPEN_PRIVILEGED) != 0) {
    errno = EINVAL;
    return FILEIO_ERROR;
  }
  FileIO_SetFileName(file, pathName);
  // O_NOFOLLOW is added whatever the caller asked for, so a link at the last name fails with
  // ELOOP, which FileIO_CreatePlaced turns into a permission error.
  int flags = FileIOOpenFlags(access) | kOpenActionFlags[action] | O_NOFOLLOW;
  if ((access & FILEIO_OPEN_DELETE_ASAP) == 0) {
    // FileIONoteMaking before the open and FileIONoteMade after it form a pair. Both are skipped
    // for a file that is to be deleted at once, as its name does not stay in the directory.
    FileIONoteMaking(dirFd, name, flags);
  }
  if (access & FILEIO_OPEN_LOCK_ADVISORY) {
    // The lock is taken before the open, so an action that truncates cannot touch the file while
    // another holder has it locked.
    FileIOResult result = FileIOLockAt(file, dirFd, name, access);
    if (result != FILEIO_SUCCESS) {
      FileIOResetKeepErrno(file);
      return result;
    }
  }
  file->flags = access;
  int fd = FileIO_OpenAtNoWait(dirFd, name, flags, static_cast<mode_t>(mode));
  if (fd < 0) {
    // Saved around the logging because both FileIONoteMade and the failure path below still need
    // the errno of the open.
    int error = errno;
    FileIOLogNoWaitRefusal(pathName);
    errno = error;
  }
  if ((access & FILEIO_OPEN_DELETE_ASAP) == 0) {
    // The returned value replaces fd, so a negative one sends the call down the failure path even
    // if the open itself had worked.
    fd = FileIONoteMade(dirFd, name, flags, fd);
  }
  // Once unlinked, the file lives on only through its open descriptors. If the name cannot be
  // removed, the whole open fails rather than leaving a file behind that the caller expects to be
  // gone.
  if (fd >= 0 && (access & FILEIO_OPEN_DELETE_ASAP) && unlinkat(dirFd, name, 0) != 0) {
    int error = errno;
    close(fd);
    fd = -1;
    errno = error;
  }
  if (fd < 0) {
    int error = errno;
    FileIOResult result = FileIOErrno2Result(error);
    FileIOResetKeepErrno(file);
    errno = error;
    return result;
  }
  // Remembering the directory and name lets later locking, temporary files and unlinking act in
  // the same directory instead of resolving pathName again.
  if (!FileIOKeepHeld(file, dirFd, name)) {
    int error = errno;
    close(fd);
    FileIOResetKeepErrno(file);
    errno = error;
    return FileIOErrno2Result(error);
  }
  file->fd = fd;
  return FILEIO_SUCCESS;
}

namespace {

/* The calling thread's placer, and whether it is running now (what it does by name itself is not
 * placed again): one thread-local block, read at every by-name entry. */
struct PlacerState {
  FileIOPlacer placer = nullptr;
  bool inPlacer = false;
};
thread_local PlacerState fileIOPlacerState;

/* Both read at every by-name entry: kept together, one thread-local block. */
struct PeerMark {
  bool serving = false;
  bool judged = false;
};
thread_local PeerMark fileIOPeerMark;

/* The kind of file the thread's last no-wait open refused, for its callers' logs. */
thread_local const char *fileIONoWaitRefused = nullptr;

// Returns a word for the log when the mode is one of the two refused kinds, and null for anything
// else; callers use the null as "may be opened".
const char *NoWaitKind(mode_t mode) {
  return S_ISFIFO(mode) ? "FIFO" : S_ISSOCK(mode) ? "socket" : nullptr;
}

}  // namespace

// Opens a name in dirFd without following a link at the end. While the thread serves a peer it
// also must not block, so FIFOs and sockets are refused with ENXIO. Outside that state it is a
// plain openat with O_NOFOLLOW. On failure it returns -1 with errno set.
int FileIO_OpenAtNoWait(int dirFd, const char *name, int flags, mode_t mode) {
  flags |= O_NOFOLLOW;
  // Cleared first, so that FileIO_NoWaitRefusedKind reports on the latest call and not on an
  // earlier refusal.
  fileIONoWaitRefused = nullptr;
  // A handle of the name alone (O_PATH) opens nothing and never waits.
  if (!fileIOPeerMark.serving || (flags & O_PATH) != 0) {
    return openat(dirFd, name, flags, mode);
  }
  bool keepNonBlocking = (flags & O_NONBLOCK) != 0;
  // With O_NONBLOCK a FIFO opened for reading returns at once even without a writer. That open
  // succeeds, which is why the kind of file is checked again on the descriptor below.
  int fd = openat(dirFd, name, flags | O_NONBLOCK, mode);
  struct stat info;
  if (fd < 0) {
    // The system's own refusal of a FIFO with no reader, or of a socket: looked at again only
    // to say so in the log.
    int error = errno;
    if (error == ENXIO && fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      fileIONoWaitRefused = NoWaitKind(info.st_mode);
    }
    errno = error;
    return fd;
  }
  int error = 0;
  // Checked on the opened descriptor rather than the name, so the answer concerns the very file
  // that was opened, even if the name changes meanwhile.
  if (fstat(fd, &info) != 0) {
    error = errno;
  } else if (NoWaitKind(info.st_mode) != nullptr) {
    fileIONoWaitRefused = NoWaitKind(info.st_mode);
    error = ENXIO;
  }
  // O_NONBLOCK was added only to get through the open. If the caller did not ask for it, it is
  // removed again, or later reads and writes could return EAGAIN unexpectedly.
  if (error == 0 && !keepNonBlocking) {
    int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      error = errno;
    }
  }
  if (error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

const char *FileIO_NoWaitRefusedKind(void) {
  return fileIONoWaitRefused;
}

char *FileIO_HeldPath(int fd) {
  struct stat held;
  return FileIO_HeldPathStat(fd, &held);
}

// Finds the path of an open descriptor through /proc/self/fd and confirms that the path still
// leads to the same file. Returns a string the caller must free, or null with errno set. *held is
// filled in on success and must not be relied on after a null return.
char *FileIO_HeldPathStat(int fd, struct stat *held) {
  std::string text(PATH_MAX + 1, '\0');
  ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), text.data(), PATH_MAX);
  if (length < 0) {
    return nullptr;
  }
  // readlink does not report truncation, so a result that fills the whole limit may have been cut
  // and is treated as too long.
  if (length >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  text.resize(static_cast<size_t>(length));
  // Resolved again, no link followed, it must reach the very file held.
  struct stat named;
  int again = text.empty() || text[0] != '/'
                  ? -1
                  : Posix_OpenAt2(AT_FDCWD, text.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC,
                                  RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  // Device and inode together identify a file. A file that was renamed or deleted after readlink,
  // or replaced by another under the same name, fails one of these tests.
  bool same = again >= 0 && fstat(again, &named) == 0 && fstat(fd, held) == 0 &&
              named.st_dev == held->st_dev && named.st_ino == held->st_ino;
  // Taken before close can change errno.
  int error = again < 0 && (errno == EMFILE || errno == ENFILE) ? errno : EACCES;
  if (again >= 0) {
    close(again);
  }
  if (!same) {
    // Out of descriptors says nothing of where the file is: told as such, not as elsewhere.
    errno = error;
    return nullptr;
  }
  return FileStrdup(text.c_str());
}

void FileIOLogNoWaitRefusal(const char *path) {
  if (fileIONoWaitRefused != nullptr) {
    Log("FILE: '%s' refused: a %s, which is never opened for a peer\n", path, fileIONoWaitRefused);
  }
}

void (*fileIO_BeforeNamedStepHook)(const char *step, const char *path) = nullptr;

// Sets the mark for the calling thread and returns the old one, so that the caller can put it back
// when its scope ends.
bool FileIO_SetServingPeer(bool serving) {
  bool previous = fileIOPeerMark.serving;
  fileIOPeerMark.serving = serving;
  return previous;
}

bool FileIO_SetJudgeInScope(bool inScope) {
  bool previous = fileIOPeerMark.judged;
  fileIOPeerMark.judged = inScope;
  return previous;
}

// By-name work is refused with EACCES while the thread serves a peer and no judge is in scope.
// With serving false, or with both marks set, it returns false and leaves errno alone.
bool FileIO_RefusesByName(void) {
  if (__builtin_expect(fileIOPeerMark.serving && !fileIOPeerMark.judged, 0)) {
    errno = EACCES;
    return true;
  }
  return false;
}

void FileIO_SetPlacer(FileIOPlacer placer) {
  fileIOPlacerState.placer = placer;
}

FileIOPlacer FileIO_CurrentPlacer(void) {
  return fileIOPlacerState.placer;
}

// Takes the placer, both peer marks and the made-recorder off the thread and returns them for
// FileIO_RestorePeerScope. Lifts must be undone in reverse order, otherwise an inner state is left
// on the thread. The inPlacer flag is not part of this, as FileIO_Place saves and restores it
// itself.
FileIOPeerScope FileIO_LiftPeerScope(void) {
  FileIOPeerScope lifted = {fileIOPlacerState.placer, fileIOPeerMark.serving, fileIOPeerMark.judged,
                            FileIO_SetMadeRecorder(nullptr)};
  fileIOPlacerState.placer = nullptr;
  fileIOPeerMark = PeerMark();
  return lifted;
}

void FileIO_RestorePeerScope(const FileIOPeerScope *scope) {
  fileIOPlacerState.placer = scope->placer;
  fileIOPeerMark.serving = scope->serving;
  fileIOPeerMark.judged = scope->judged;
  FileIO_SetMadeRecorder(scope->recorder);
}

namespace {

/* While one lives, the thread does the program's own by-name work (a device of the host read as
 * root): it has no placer and no peer mark, so the work neither asks a peer's judge nor is
 * refused for a peer; both come back as they were. */
class OwnWork {
 public:
  OwnWork() : lifted_(FileIO_LiftPeerScope()) {}
  ~OwnWork() { FileIO_RestorePeerScope(&lifted_); }
  OwnWork(const OwnWork &) = delete;
  OwnWork &operator=(const OwnWork &) = delete;

 private:
  FileIOPeerScope lifted_;
};

}  // namespace

void FileIO_BeforeNamedStepAt(const char *step, int dirFd, const char *base, const char *path) {
  if (fileIO_BeforeNamedStepHook != nullptr) {
    // A real directory descriptor passes a null path, so the hook is given a path built from that
    // directory and base. With AT_FDCWD the given path is used as it is.
    FileIOBeforeNamedStep(step, dirFd == AT_FDCWD ? path : nullptr,
                          FilePlacedName{dirFd, const_cast<char *>(base)});
  }
}

// False while the placer itself is running, so that its own by-name work does not call it again.
bool FileIOPlacing() {
  return fileIOPlacerState.placer != nullptr && !fileIOPlacerState.inPlacer;
}

void FileIOBeforeNamedStep(const char *step, const char *path, const FilePlacedName &name) {
  if (fileIO_BeforeNamedStepHook == nullptr) {
    return;
  }
  if (path != nullptr) {
    fileIO_BeforeNamedStepHook(step, path);
    return;
  }
  std::string directory = filesys::HeldText(name.dirFd);
  // The separator is left out for the root: "/" and "x" give "/x", while "/tmp" and "x" give
  // "/tmp/x".
  std::string whole = directory + (directory == "/" ? "" : "/") + name.base;
  fileIO_BeforeNamedStepHook(step, whole.c_str());
}

// Closes the directory, frees the name and resets the struct, so a second call on it does nothing.
// errno is kept because it is called on error paths.
void FileIO_ReleasePlaced(FilePlacedName *placed) {
  if (placed->dirFd >= 0) {
    int saved = errno;
    close(placed->dirFd);
    errno = saved;
  }
  free(placed->base);
  *placed = FilePlacedName{-1, nullptr};
}

namespace {

/* Where a judge's hand-over goes on this thread: the receiver of the judgement in progress. */
thread_local FilePlacedName *fileIOJudgeReceiver = nullptr;

}  // namespace

// Takes ownership of dirFd in either case: it goes to the waiting receiver, or is closed when no
// one is waiting. The base is copied, so the caller keeps its own string.
void FileIO_HandJudgedPlace(int dirFd, const char *base) {
  FilePlacedName *receiver = fileIOJudgeReceiver;
  if (receiver == nullptr) {
    if (dirFd >= 0) {
      int saved = errno;
      close(dirFd);
      errno = saved;
    }
    return;
  }
  // A place handed over earlier in the same judgement is released first, so the last one wins and
  // no descriptor leaks.
  FileIO_ReleasePlaced(receiver);
  *receiver = FilePlacedName{dirFd, Util_SafeStrdup(base)};
}

// Returns the previous receiver. Put it back after the judgement, so that nested judgements each
// get their own place and no pointer to a finished caller's variable remains.
FilePlacedName *FileIO_ReceiveJudgedPlace(FilePlacedName *receiver) {
  return std::exchange(fileIOJudgeReceiver, receiver);
}

// Asks the thread's placer where a path may be acted on. A non-zero return is an errno that
// refuses the work. Zero with dirFd at -1 means that no place was given and the path itself is to
// be used; zero with a valid dirFd hands the caller a directory and name to release with
// FileIO_ReleasePlaced.
int FileIO_Place(const char *path, bool write, bool followLast, FilePlacedName *placed) {
  *placed = FilePlacedName{-1, nullptr};
  PlacerState &state = fileIOPlacerState;
  if (state.placer == nullptr) {
    return 0;
  }
  // Saved and restored: a placer may be asked again from within one (a nested judge's work).
  bool wasInPlacer = std::exchange(state.inPlacer, true);
  int refused = state.placer(path, write, followLast, placed);
  state.inPlacer = wasInPlacer;
  // Whatever a refusing placer left behind is released here, so callers need no cleanup after a
  // refusal.
  if (refused != 0 || placed->dirFd < 0) {
    FileIO_ReleasePlaced(placed);
  }
  return refused;
}

FileIOResult FileIO_OpenPlaced(FileIODescriptor *file, const char *pathName, uint32_t access,
                               FileIOOpenAction action) {
  if (pathName == nullptr) {
    // A null name goes straight on to FileIO_Create, which answers EFAULT, so the placer does not
    // see it.
    return FileIO_Open(file, pathName, access, action);
  }
  access = FileIONormalizeAccess(access);
  // Tells the placer whether this is a write. An action other than FILEIO_OPEN counts as one even
  // with read access, since it may create or truncate the file, and so does deleting the name.
  bool changes =
      (access & (FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_DELETE_ASAP)) != 0 || action != FILEIO_OPEN;
  FilePlacedName placed;
  int refused = FileIO_Place(pathName, changes, true, &placed);
  if (refused != 0) {
    errno = refused;
    return refused == EACCES ? FILEIO_NO_PERMISSION : FileIOErrno2Result(refused);
  }
  if (placed.dirFd < 0) {
    return FileIO_Open(file, pathName, access, action);
  }
  FileIOResult result = FileIO_CreatePlaced(file, &placed, pathName, access, action, 0600);
  FileIO_ReleasePlaced(&placed);
  return result;
}

// Records the name and, if the placer gives one, the directory to act in, without opening the
// file. Returns 0 or the errno of the refusal, in which case the descriptor is unchanged.
int FileIO_Hold(FileIODescriptor *file, const char *pathName, bool write) {
  FilePlacedName placed;
  int refused = FileIO_Place(pathName, write, true, &placed);
  if (refused != 0) {
    return refused;
  }
  FileIO_SetFileName(file, pathName);
  FileIOReleaseHeld(file);
  // Ownership moves into the descriptor, so placed is not released here. Without a placer these
  // become -1 and null, and FileIOIsHeld then reports false.
  file->dirFd = placed.dirFd;
  file->base = placed.base;
  return 0;
}

bool FileIO_HoldAt(FileIODescriptor *file, int dirFd, const char *name, const char *pathName) {
  // Done before the name is changed, so a failure leaves the descriptor as it was.
  if (!FileIOKeepHeld(file, dirFd, name)) {
    return false;
  }
  FileIO_SetFileName(file, pathName);
  return true;
}

// Opens the file named by holder into another descriptor. Nothing is taken from holder; the new
// descriptor gets its own copies of the directory and name.
FileIOResult FileIO_OpenHeld(FileIODescriptor *file, const FileIODescriptor *holder,
                             uint32_t access, FileIOOpenAction action) {
  if (!FileIOIsHeld(holder)) {
    return FileIO_OpenPlaced(file, holder->name, access, action);
  }
  return FileIO_OpenJudgedAt(file, holder->dirFd, holder->base, holder->name, access, action);
}

FileIOResult FileIO_OpenJudgedAt(FileIODescriptor *file, int dirFd, const char *name,
                                 const char *pathName, uint32_t access, FileIOOpenAction action) {
  // Only borrows dirFd and name: the struct is read as const below and must not be released here.
  // The cast exists because the owning form of the struct has a non-const base.
  FilePlacedName placed = {dirFd, const_cast<char *>(name)};
  return FileIO_CreatePlaced(file, &placed, pathName, access, action, 0600);
}

FileIOResult FileIO_CreatePlaced(FileIODescriptor *file, const FilePlacedName *placed,
                                 const char *pathName, uint32_t access, FileIOOpenAction action,
                                 int mode) {
  FileIOResult result =
      FileIO_CreateAt(file, placed->dirFd, placed->base, pathName, access, action, mode);
  if (result != FILEIO_SUCCESS && errno == ELOOP) {
    // A link where the judge saw the file was swapped in since: refused as the judge would.
    errno = EACCES;
    return FILEIO_NO_PERMISSION;
  }
  return result;
}

FileIOResult FileIO_Unlock(FileIODescriptor *file) {
  if (file->lock == nullptr) {
    return FILEIO_SUCCESS;
  }
  FileIOResult result = FILEIO_SUCCESS;
  int error = 0;
  // The lock pointer is dropped below even when this fails, so unlocking is tried once and a later
  // FileIO_Close does not use it again.
  if (!FileLock_Unlock(file->lock, &error, nullptr)) {
    Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Unlock", file->name, filesys::ErrText(error));
    result = FILEIO_ERROR;
  }
  file->lock = nullptr;
  return result;
}

// Gives the bare open flags to callers that open the file themselves. Locking and privilege cannot
// be expressed in flags, so such requests are refused with EINVAL, and *flags is then left unset.
bool FileIO_OpenFlags(uint32_t access, FileIOOpenAction action, int *flags) {
  access = FileIONormalizeAccess(access);
  if (static_cast<unsigned>(action) > FILEIO_OPEN_CREATE_EMPTY ||
      (access & (kLockBits | FILEIO_OPEN_PRIVILEGED)) != 0) {
    errno = EINVAL;
    return false;
  }
  *flags = FileIOOpenFlags(access) | kOpenActionFlags[action];
  return true;
}

FileIOResult FileIO_Open(FileIODescriptor *file, const char *pathName, uint32_t access,
                         FileIOOpenAction action) {
  return FileIO_Create(file, pathName, access, action, 0600);
}

// Opens by path in a fixed order: name, lock, open, then the optional unlink. On failure after the
// name is set, the descriptor is back in its initial state with no lock held, and errno still
// explains the error.
FileIOResult FileIO_Create(FileIODescriptor *file, const char *pathName, uint32_t access,
                           FileIOOpenAction action, int mode) {
  if (pathName == nullptr) {
    errno = EFAULT;
    return FILEIO_ERROR;
  }
  if (static_cast<unsigned>(action) > FILEIO_OPEN_CREATE_EMPTY) {
    errno = EINVAL;
    return FILEIO_ERROR;
  }
  access = FileIONormalizeAccess(access);
  FileIO_SetFileName(file, pathName);

  if (access & FILEIO_OPEN_LOCK_ADVISORY) {
    // Locked before the open, because O_TRUNC or O_CREAT would otherwise change the file before
    // the lock is ours.
    FileIOResult result = FileIO_Lock(file, access);
    if (result != FILEIO_SUCCESS) {
      FileIOResetKeepErrno(file);
      return result;
    }
  }

  int flags = FileIOOpenFlags(access) | kOpenActionFlags[action];
  file->flags = access;

  uid_t savedUid = static_cast<uid_t>(-1);
  if (access & FILEIO_OPEN_PRIVILEGED) {
    // Root is held just for the open. EndRoot must follow on success and failure alike, and the
    // errno read below relies on it being kept across that call.
    savedUid = filesys::BeginRoot();
  }
  int fd = filesys::Open(pathName, flags, static_cast<mode_t>(mode));
  if (access & FILEIO_OPEN_PRIVILEGED) {
    filesys::EndRoot(savedUid);
  }
  if (fd == -1) {
    int error = errno;
    FileIOResult result = FileIOErrno2Result(error);
    FileIOResetKeepErrno(file);
    errno = error;
    return result;
  }

  if (access & FILEIO_OPEN_DELETE_ASAP) {
    // Removing the name right after the open leaves the file reachable only through its
    // descriptors, and its space is freed when the last one closes. A failure here undoes the
    // open.
    if (filesys::Unlink(pathName) != 0) {
      int error = errno;
      FileIOResult result = FileIOErrno2Result(error);
      close(fd);
      FileIOResetKeepErrno(file);
      errno = error;
      return result;
    }
  }
  file->fd = fd;
  return FILEIO_SUCCESS;
}

static thread_local uint64_t *fileIOCloseNote = nullptr;

// Installs the slot for this thread, or none with null, and returns the previous one for
// restoring. The slot must outlive the closes that write to it.
uint64_t *FileIO_SetCloseNote(uint64_t *slot) {
  return std::exchange(fileIOCloseNote, slot);
}

void FileIO_NoteClosing(int fd) {
  // Told by the kernel's own record (no sync): the file system is never asked.
  uint64_t *note = fileIOCloseNote;
  struct statx identity;
  if (note != nullptr && fd >= 0 &&
      statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &identity) == 0 &&
      (identity.stx_mask & STATX_MNT_ID) != 0) {
    // Stored plus one, so that 0 can mean "no close running": mount id 0 is written as 1 and mount
    // id 41 as 42. The atomic release store lets another thread read the slot while this one is
    // still inside close.
    __atomic_store_n(note, identity.stx_mnt_id + 1, __ATOMIC_RELEASE);
  }
}

void FileIO_NoteClosed(void) {
  if (uint64_t *note = fileIOCloseNote) {
    __atomic_store_n(note, 0, __ATOMIC_RELEASE);
  }
}

// Returns true on failure and false on success, with errno set to the close error or 0. The
// descriptor is reset in both cases, and close must not be retried on the old number, since Linux
// has already released it.
bool FileIO_Close(FileIODescriptor *file) {
  FileIO_NoteClosing(file->fd);
  int status = close(file->fd);
  FileIO_NoteClosed();
  // Read before the unlock and cleanup below, which may change errno.
  int error = status == 0 ? 0 : errno;
  FileIO_Unlock(file);
  FileIO_Cleanup(file);
  FileIO_Init(file);
  errno = error;
  return status != 0 && error != 0;
}

bool FileIO_CloseAndUnlink(FileIODescriptor *file) {
  // Name, directory and base are taken out first because FileIO_Close frees or resets them in the
  // descriptor.
  std::string name = file->name == nullptr ? "" : file->name;
  // A name taken in a held directory is removed there, never through its path.
  int dirFd = std::exchange(file->dirFd, -1);
  std::string base = file->base == nullptr ? "" : file->base;
  bool failed = FileIO_Close(file);
  int error = errno;
  // The unlink is tried even if the close failed. Its own errno is reported when it fails;
  // otherwise the result and errno of the close are returned.
  int removed = dirFd >= 0 ? unlinkat(dirFd, base.c_str(), 0) : File_Unlink(name.c_str());
  if (dirFd >= 0) {
    int unlinkError = errno;
    close(dirFd);
    errno = unlinkError;
  }
  if (removed != 0) {
    return true;
  }
  errno = error;
  return failed;
}

int64_t FileIO_Seek(const FileIODescriptor *file, int64_t distance, FileIOSeekOrigin origin) {
  int whence;
  switch (origin) {
    case FILEIO_SEEK_BEGIN:
      whence = SEEK_SET;
      break;
    case FILEIO_SEEK_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILEIO_SEEK_END:
      whence = SEEK_END;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  return lseek(file->fd, distance, whence);
}

// Probes the limit by seeking to the requested size and checking where the offset lands; nothing
// is written. The offset is shared with duplicates of the descriptor, so no one else may use it
// during the probe.
bool FileIO_SupportsFileSize(const FileIODescriptor *file, uint64_t requestedSize) {
  off_t current = lseek(file->fd, 0, SEEK_CUR);
  if (current == -1) {
    return false;
  }
  // A size above INT64_MAX would turn negative in the cast, so it counts as unsupported without a
  // seek.
  off_t landed = requestedSize > static_cast<uint64_t>(INT64_MAX)
                     ? -1
                     : lseek(file->fd, static_cast<off_t>(requestedSize), SEEK_SET);
  // The original offset must come back, or the next read or write would hit the wrong place; the
  // program stops rather than go on with a moved offset.
  if (lseek(file->fd, current, SEEK_SET) != current) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/file/fileIOPosix", __LINE__);
  }
  return landed != -1 && static_cast<uint64_t>(landed) == requestedSize;
}

int FileIO_Sync(const FileIODescriptor *file) {
  return fsync(file->fd) == 0 ? 0 : -1;
}

bool FileIO_Truncate(FileIODescriptor *file, uint64_t newSize) {
  // Rejected before the cast to off_t, where it would become negative.
  if (newSize > static_cast<uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return false;
  }
  return ftruncate(file->fd, static_cast<off_t>(newSize)) == 0;
}

// Either output pointer may be null when the caller needs just one value. Allocated bytes come
// from st_blocks, which counts 512-byte units whatever the file system's block size: 8 blocks are
// 4096 bytes. A sparse file may therefore have fewer allocated than logical bytes.
static FileIOResult FileIOSizesFromStat(const struct stat &statBuffer, uint64_t *logicalBytes,
                                        uint64_t *allocedBytes) {
  if (logicalBytes != nullptr) {
    *logicalBytes = static_cast<uint64_t>(statBuffer.st_size);
  }
  if (allocedBytes != nullptr) {
    *allocedBytes = static_cast<uint64_t>(statBuffer.st_blocks) * 512;
  }
  return FILEIO_SUCCESS;
}

FileIOResult FileIO_GetAllocSize(const FileIODescriptor *file, uint64_t *logicalBytes,
                                 uint64_t *allocedBytes) {
  struct stat statBuffer;
  if (fstat(file->fd, &statBuffer) != 0) {
    return FileIOErrno2Result(errno);
  }
  return FileIOSizesFromStat(statBuffer, logicalBytes, allocedBytes);
}

FileIOResult FileIO_GetAllocSizeByPath(const char *pathName, uint64_t *logicalBytes,
                                       uint64_t *allocedBytes) {
  struct stat statBuffer;
  if (pathName == nullptr) {
    errno = EFAULT;
    return FILEIO_ERROR;
  }
  if (filesys::Stat(pathName, &statBuffer) != 0) {
    return FileIOErrno2Result(errno);
  }
  return FileIOSizesFromStat(statBuffer, logicalBytes, allocedBytes);
}

int64_t FileIO_GetSize(const FileIODescriptor *file) {
  struct stat statBuffer;
  return fstat(file->fd, &statBuffer) == 0 ? static_cast<int64_t>(statBuffer.st_size) : -1;
}

int64_t FileIO_GetSizeByPath(const char *pathName) {
  struct stat statBuffer;
  if (pathName == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return filesys::Stat(pathName, &statBuffer) == 0 ? static_cast<int64_t>(statBuffer.st_size) : -1;
}

int64_t FileIO_GetModificationTime(const FileIODescriptor *file) {
  struct stat statBuffer;
  return fstat(file->fd, &statBuffer) == 0 ? static_cast<int64_t>(statBuffer.st_mtime) : -1;
}

// Reserves space from the currently allocated byte count up to size. With 4096 bytes allocated and
// a size of 1048576 it asks for 1044480 bytes at offset 4096. A size below the allocated amount is
// refused with EINVAL, as this call does not shrink.
bool FileIO_Preallocate(const FileIODescriptor *file, uint64_t size) {
  uint64_t allocated = 0;
  if (FileIO_GetAllocSize(file, nullptr, &allocated) != FILEIO_SUCCESS) {
    return false;
  }
  if (size < allocated || size > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return false;
  }
  if (size == allocated) {
    return true; /* nothing to add; fallocate refuses an empty range */
  }
  // FALLOC_FL_KEEP_SIZE leaves the logical size alone, so FileIO_GetSize gives the same answer
  // before and after.
  return fallocate(file->fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(allocated),
                   static_cast<off_t>(size - allocated)) == 0;
}

bool FileIO_GetSectorSize(const char *fileName, size_t *sectorSize) {
  (void)fileName;
  *sectorSize = 512;
  return true;
}

FILE *FileIO_OpenStream(FileIODescriptor *file) {
  const char *mode;
  if ((file->flags & FILEIO_OPEN_ACCESS_RW) == FILEIO_OPEN_ACCESS_RW) {
    mode = "r+";
  } else if (file->flags & FILEIO_OPEN_ACCESS_WRITE) {
    // Unlike fopen, fdopen does not truncate for "w", so the existing content stays.
    mode = "w";
  } else {
    mode = "r";
  }
  // The stream gets a duplicate, so fclose on it does not close file->fd. Both share one file
  // offset, and buffered stream data must be flushed before file->fd is used directly.
  int fd = dup(file->fd);
  if (fd == -1) {
    return nullptr;
  }
  FILE *stream = fdopen(fd, mode);
  if (stream == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return stream;
}

// Wraps an already open descriptor and takes its access bits from openFlags. No name, lock or held
// directory is set, so calls that need a name cannot be used on it until one is given.
// FileIO_Close on the result closes fd.
FileIODescriptor FileIO_FromFd(int fd, int openFlags) {
  FileIODescriptor file;
  FileIO_Init(&file);
  file.fd = fd;
  switch (openFlags & O_ACCMODE) {
    case O_WRONLY:
      file.flags = FILEIO_OPEN_ACCESS_WRITE;
      break;
    case O_RDWR:
      file.flags = FILEIO_OPEN_ACCESS_RW;
      break;
    default:
      file.flags = FILEIO_OPEN_ACCESS_READ;
      break;
  }
  // On Linux O_SYNC includes the O_DSYNC bit, so the full value is compared; a descriptor with
  // O_DSYNC alone is not marked as synchronous.
  if ((openFlags & O_SYNC) == O_SYNC) {
    file.flags |= FILEIO_OPEN_SYNC;
  }
  if (openFlags & O_APPEND) {
    file.flags |= FILEIO_OPEN_APPEND;
  }
  return file;
}

// Opens a path as root and returns a raw descriptor, or -1 with errno. No mode is offered, so this
// is for files that already exist.
int FileIO_PrivilegedPosixOpen(const char *pathName, int flags) {
  if (pathName == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // Only the program's own fixed names are its own work; any other name meets the thread's
  // placer and peer mark like every by-name open.
  static const char *const kOwnNames[] = {"/dev/mem"};
  bool own = false;
  for (const char *name : kOwnNames) {
    own = own || strcmp(pathName, name) == 0;
  }
  // Declared outside the if so that the lifted scope lasts until the function returns and covers
  // the open; its destructor then puts the placer and peer marks back.
  std::optional<OwnWork> lifted;
  if (own) {
    lifted.emplace();
  }
  // Already root: there is nothing to raise and nothing to restore.
  if (geteuid() == 0) {
    return filesys::Open(pathName, flags, 0);
  }
  uid_t savedUid = filesys::BeginRoot();
  int fd = filesys::Open(pathName, flags, 0);
  filesys::EndRoot(savedUid); /* keeps errno */
  return fd;
}

namespace {

int SystemIoctl(int fd, unsigned long request, void *argument) {
  return ioctl(fd, request, argument);
}

constexpr FileIOIoctlOps systemIoctlOps = {.ioctl = SystemIoctl};
std::atomic<const FileIOIoctlOps *> ioctlOps{&systemIoctlOps};

}  // namespace

// Swaps the ioctl implementation for the whole process, not just the thread; null brings back the
// real one. The previous table is returned for restoring, and a table must stay alive while it is
// installed or a call may still be using it.
const FileIOIoctlOps *FileIO_SetIoctlOps(const FileIOIoctlOps *ops) {
  return ioctlOps.exchange(ops != nullptr ? ops : &systemIoctlOps, std::memory_order_acq_rel);
}

int FileIO_Ioctl(const FileIODescriptor *file, unsigned long request, void *argument) {
  const FileIOIoctlOps *ops = ioctlOps.load(std::memory_order_acquire);
  // Root is raised only for descriptors opened with FILEIO_OPEN_PRIVILEGED_IOCTL, and not when the
  // process already runs as root.
  if ((file->flags & FILEIO_OPEN_PRIVILEGED_IOCTL) == 0 || geteuid() == 0) {
    return ops->ioctl(file->fd, request, argument);
  }
  uid_t savedUid = filesys::BeginRoot();
  int result = ops->ioctl(file->fd, request, argument);
  filesys::EndRoot(savedUid); /* keeps errno */
  return result;
}

FileIOResult FileIO_Access(const char *pathName, int accessMode) {
  if (pathName == nullptr) {
    errno = EFAULT;
    return FILEIO_ERROR;
  }
  // With none of the access bits given the mode stays 0, which is F_OK, so the call tests only
  // that the file exists.
  int mode = 0;
  if (accessMode & FILEIO_ACCESS_READ) {
    mode |= R_OK;
  }
  if (accessMode & FILEIO_ACCESS_WRITE) {
    mode |= W_OK;
  }
  if (accessMode & FILEIO_ACCESS_EXEC) {
    mode |= X_OK;
  }
  return filesys::Access(pathName, mode) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}

// Builds the temporary name from the full path: a file that resolves to "/a/b.txt" gives
// "/a/b.txt~". The caller frees the result. It lies in the same directory as the file, which keeps
// the later rename within one file system.
char *FileIO_AtomicTempPath(const char *path) {
  char *fullPath = File_FullPath(path);
  if (fullPath == nullptr) {
    Log("%s: File_FullPath of '%s' failed.\n", "FileIO_AtomicTempPath", path);
    return nullptr;
  }
  std::string tempPath = std::string(fullPath) + "~";
  free(fullPath);
  return FileStrdup(tempPath);
}

namespace {

/* The temporary file's last name beside a held file. */
std::string FileIOTempBase(const FileIODescriptor *fileFD) {
  return std::string(fileFD->base) + "~";
}

/* Removes the temporary file: in the held directory of the file it stands beside when there is
 * one (through the name tempFD was made with there), else by its path. */
int FileIOUnlinkTemp(const FileIODescriptor *fileFD, const char *tempPath) {
  // Follows the held state of the original file, matching the branch in which
  // FileIO_AtomicTempFile creates the temporary one.
  if (FileIOIsHeld(fileFD)) {
    return unlinkat(fileFD->dirFd, FileIOTempBase(fileFD).c_str(), 0);
  }
  return filesys::Unlink(tempPath);
}

}  // namespace

// Creates an empty file beside fileFD with the same owner and access bits, to be filled by the
// caller and then passed to FileIO_AtomicUpdate or FileIO_AtomicReplace. fileFD must be open and
// named. On failure no temporary file is left open.
FileIOResult FileIO_AtomicTempFile(FileIODescriptor *fileFD, FileIODescriptor *tempFD) {
  static const char kFunction[] = "FileIO_AtomicTempFile";
  // Beside a file opened in a held directory the temporary file is made, and later renamed and
  // removed, in that directory, its name never followed: nothing goes through a path.
  bool held = FileIOIsHeld(fileFD) && fileFD->name != nullptr;
  // Held, the name is never resolved again, not even to make the temporary file's full name.
  char *tempPath = nullptr;
  if (held) {
    tempPath = FileStrdup(std::string(fileFD->name) + "~");
  } else {
    tempPath = FileIO_AtomicTempPath(fileFD->name);
  }
  if (tempPath == nullptr) {
    return FILEIO_ERROR;
  }
  FileIOResult result = FILEIO_ERROR;
  struct stat statBuffer;
  if (fstat(fileFD->fd, &statBuffer) != 0) {
    Log("%s: Failed to fstat '%s', errno: %d.\n", kFunction, fileFD->name, errno);
    free(tempPath);
    return FILEIO_ERROR;
  }
  // Removes what an interrupted update may have left. Failing here is only logged, because the
  // creation below decides whether the name can be used.
  if (FileIOUnlinkTemp(fileFD, tempPath) != 0 && errno != ENOENT) {
    Log("%s: Failed to unlink temporary file, errno: %d\n", kFunction, errno);
  }
  // The replacement keeps the file's access bits, never a set-ID one: whoever runs the update
  // makes it.
  int mode = statBuffer.st_mode & 0777;
  if (held) {
    result = FileIO_CreateAt(tempFD, fileFD->dirFd, FileIOTempBase(fileFD).c_str(), tempPath,
                             FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_CREATE_SAFE, mode);
  } else {
    result = FileIO_Create(tempFD, tempPath, FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_CREATE_SAFE, mode);
  }
  if (result != FILEIO_SUCCESS) {
    Log("%s: Failed to create temporary file, %s (%d). errno: %d\n", kFunction,
        FileIO_ErrorText(result), result, errno);
    free(tempPath);
    return result;
  }
  // The mode given at creation is reduced by the umask: 0664 under umask 022 becomes 0644. Setting
  // it again on the descriptor restores the exact bits.
  if (fchmod(tempFD->fd, mode) != 0) {
    Log("%s: Failed to chmod temporary file, errno: %d\n", kFunction, errno);
    result = FILEIO_ERROR;
  } else if (fchown(tempFD->fd, statBuffer.st_uid, statBuffer.st_gid) != 0) {
    Log("%s: Failed to chown temporary file, errno: %d\n", kFunction, errno);
    result = FILEIO_ERROR;
  }
  if (result != FILEIO_SUCCESS) {
    int savedErrno = errno;
    FileIO_Close(tempFD);
    if (FileIOUnlinkTemp(fileFD, tempPath) != 0) {
      Log("%s: Failed to clean up temporary file, errno: %d\n", kFunction, errno);
    }
    errno = savedErrno;
  }
  free(tempPath);
  return result;
}

namespace {

/* Where a name of an update is taken: in its held directory, or by its path. */
struct FileIOAtName {
  int dirFd = AT_FDCWD;
  std::string name;
  std::string path;

  /* Takes the held directory over from file (it outlives the file's close). */
  explicit FileIOAtName(FileIODescriptor *file) : path(file->name) {
    if (FileIOIsHeld(file)) {
      dirFd = std::exchange(file->dirFd, -1);
      name = file->base;
    } else {
      name = path;
    }
  }
  /* Borrows the held directory of file. */
  FileIOAtName(const FileIODescriptor *file, bool) : path(file->name) {
    bool held = FileIOIsHeld(file);
    dirFd = held ? file->dirFd : AT_FDCWD;
    name = held ? file->base : path;
  }
  bool Held() const { return dirFd != AT_FDCWD; }
};

/* Removes the temporary file of a failed update, keeping the errno that explains the failure. */
void FileIOAtomicAbandon(FileIODescriptor *tempFD, const FileIOAtName &temp, int error) {
  // The descriptor may already have been closed by the swap; then fd is -1 and only the names are
  // left to free. The name in temp is a separate copy, so it is still usable for the unlink below.
  if (FileIO_IsValid(tempFD)) {
    FileIO_Close(tempFD);
  } else {
    FileIO_Cleanup(tempFD);
  }
  int removed =
      temp.Held() ? unlinkat(temp.dirFd, temp.name.c_str(), 0) : filesys::Unlink(temp.path.c_str());
  if (removed != 0 && errno != ENOENT) {
    Log("%s: Failed to clean up temporary file, errno: %d\n", "FileIO_AtomicUpdate", errno);
  }
  errno = error;
}

}  // namespace

int FileIO_SyncDirectoryAt(int dirFd) {
  // An O_PATH descriptor cannot be flushed: the directory is opened through it for reading.
  int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The || binds tighter than the ?:, so errno is returned if either the open or the fsync failed.
  // It is read before the close, which could change it.
  int syncError = fd == -1 || fsync(fd) != 0 ? errno : 0;
  if (fd != -1) {
    close(fd);
  }
  return syncError;
}

namespace {

/* The directory of the file flushed, so that a rename in it is durable; 0 or an errno. */
int FileIOSyncDirectoryOf(const FileIOAtName &file) {
  if (file.Held()) {
    return FileIO_SyncDirectoryAt(file.dirFd);
  }
  char *directory = nullptr;
  File_GetPathName(file.path.c_str(), &directory, nullptr);
  // No directory part: the root for "/name", the working directory for a bare name.
  const char *syncDirectory = directory;
  if (directory[0] == '\0') {
    syncDirectory = file.path[0] == '/' ? "/" : ".";
  }
  // The default returned by File_GetPathName is not used after the free below; syncDirectory may
  // point into it, so the open has to come first.
  int dirFd = filesys::Open(syncDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  free(directory);
  int syncError = 0;
  if (dirFd == -1 || fsync(dirFd) != 0) {
    syncError = errno;
  }
  if (dirFd != -1) {
    close(dirFd);
  }
  return syncError;
}

bool FileIOAtomicSwapNamed(FileIODescriptor *tempFD, const FileIOAtName &temp,
                           FileIODescriptor *fileFD, bool durableRename) {
  FileIOAtName file(fileFD, true);

  /* The new content must be on disk before the name points at it. */
  if (fsync(tempFD->fd) != 0) {
    // Nothing has been renamed yet, so the original file and fileFD are untouched; the same holds
    // for each failure up to and including the rename.
    int error = errno;
    Log("%s: Failed to flush '%s': %s\n", "FileIO_AtomicUpdate", temp.path.c_str(),
        filesys::ErrText(error));
    FileIOAtomicAbandon(tempFD, temp, error);
    return false;
  }

  /* Open the new content before the rename so that nothing is changed when it cannot be. */
  FileIODescriptor newFD;
  FileIO_Init(&newFD);
  // Delete-at-once must go, or the reopen would unlink the temporary name before it can be
  // renamed. The lock bits go because fileFD keeps its existing lock, and the temporary name needs
  // none of its own.
  uint32_t reopenAccess = fileFD->flags & ~(kLockBits | FILEIO_OPEN_DELETE_ASAP);
  FileIOResult result =
      temp.Held() ? FileIO_CreateAt(&newFD, temp.dirFd, temp.name.c_str(), temp.path.c_str(),
                                    reopenAccess, FILEIO_OPEN, 0600)
                  : FileIO_Create(&newFD, temp.path.c_str(), reopenAccess, FILEIO_OPEN, 0600);
  if (result != FILEIO_SUCCESS) {
    int error = errno;
    Log("%s: Failed to reopen '%s': %s (%d)\n", "FileIO_AtomicUpdate", temp.path.c_str(),
        FileIO_ErrorText(result), result);
    FileIOAtomicAbandon(tempFD, temp, error);
    return false;
  }
  // Frees the names of newFD and keeps its fd, which follows the file through the rename. From
  // here on newFD.fd must be closed by hand on each failure.
  FileIO_Cleanup(&newFD);

  // Closed before the rename because some file systems report write errors only at close; such an
  // error still stops the update. FileIO_Close returns true on failure.
  if (FileIO_Close(tempFD)) {
    int error = errno;
    close(newFD.fd);
    FileIOAtomicAbandon(tempFD, temp, error);
    return false;
  }

  // If either side is held, renameat handles mixed cases too: the side that is not held uses
  // AT_FDCWD with its full path as the name. Otherwise FileRename does the work and its result is
  // kept as the errno.
  int renameError =
      temp.Held() || file.Held()
          ? (renameat(temp.dirFd, temp.name.c_str(), file.dirFd, file.name.c_str()) == 0 ? 0
                                                                                         : errno)
          : FileRename(temp.path.c_str(), file.path.c_str());
  if (renameError != 0) {
    close(newFD.fd);
    FileIOAtomicAbandon(tempFD, temp, renameError);
    return false;
  }
  if (temp.Held() || file.Held()) {
    FileIONoteRenamed(temp.dirFd, temp.name.c_str(), file.dirFd, file.name.c_str());
  }

  // The old descriptor still refers to the replaced file, so the new one takes its place. fileFD
  // keeps its name, flags, lock and held directory, but its offset starts again at 0.
  close(fileFD->fd);
  fileFD->fd = newFD.fd;
  if (!durableRename) {
    errno = 0;
    return true;
  }

  /* Make the rename itself durable. */
  int syncError = FileIOSyncDirectoryOf(file);
  if (syncError != 0) {
    Log("%s: Failed to flush the directory of '%s': %s\n", "FileIO_AtomicUpdate", file.path.c_str(),
        filesys::ErrText(syncError));
    // False here differs from the earlier failures: the rename is done and fileFD already refers
    // to the new content; only its survival of a crash is not confirmed. The temporary name no
    // longer exists, so nothing is removed.
    errno = syncError;
    return false;
  }
  errno = 0;
  return true;
}

bool FileIOAtomicSwap(FileIODescriptor *tempFD, FileIODescriptor *fileFD, bool durableRename) {
  // Both names are needed to rename; without them the call fails before it touches either
  // descriptor.
  if (tempFD->name == nullptr || fileFD->name == nullptr) {
    errno = EINVAL;
    return false;
  }
  // The temporary file is renamed and, on failure, removed where it was made: in its held
  // directory when it has one, never through its path.
  FileIOAtName temp(tempFD);
  bool swapped = FileIOAtomicSwapNamed(tempFD, temp, fileFD, durableRename);
  if (temp.Held()) {
    // Closing the directory must not hide the errno of the swap.
    int error = errno;
    close(temp.dirFd);
    errno = error;
  }
  return swapped;
}

}  // namespace

// Replaces the file behind fileFD with the content of tempFD and flushes the directory as well.
// Returns true on success, unlike FileIO_Close. tempFD is closed once the swap has started,
// whether or not it succeeds.
bool FileIO_AtomicUpdate(FileIODescriptor *tempFD, FileIODescriptor *fileFD) {
  return FileIOAtomicSwap(tempFD, fileFD, true);
}

// Same swap without the directory flush. The new content is still flushed before the rename, so
// after a crash the name may lead to the old file or the new one, but the rename is not known to
// be on disk when this returns.
bool FileIO_AtomicReplace(FileIODescriptor *tempFD, FileIODescriptor *fileFD) {
  return FileIOAtomicSwap(tempFD, fileFD, false);
}

FileKernelVersionFunc File_SetKernelVersionFunc(FileKernelVersionFunc func) {
  return filesys::SetKernelVersionFunc(func);
}

bool File_IsExtFsOnRecentKernel(const char *path, bool checkPath) {
  /* 2.6.23 or later, compared as a version (each number on its own would refuse 6.1). */
  int major = filesys::KernelVersion(0);
  int minor = filesys::KernelVersion(1);
  int patch = filesys::KernelVersion(2);
  // By this test 2.6.22 is too old, while 2.6.23, 2.7.0 and 3.0 pass; the minor and patch numbers
  // count only when the parts before them are equal.
  bool recent = major > 2 || (major == 2 && (minor > 6 || (minor == 6 && patch >= 23)));
  if (!recent) {
    return false;
  }
  // Without checkPath only the kernel is judged, and path may be null.
  if (!checkPath) {
    return true;
  }
  if (path == nullptr) {
    return false;
  }
  char *fullPath = File_FullPath(path);
  if (fullPath == nullptr) {
    return false;
  }
  struct statfs statBuffer;
  bool isExt = filesys::Statfs(fullPath, &statBuffer) == 0 && statBuffer.f_type == 0xEF53;
  free(fullPath);
  return isExt;
}
