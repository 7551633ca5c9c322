/*
 * The system services the file module reaches through one function each.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "config.h"
#include "err.h"
#include "fileInt.h"
#include "hostinfo.h"
#include "id.h"
#include "log.h"
#include "posix.h"
#include "str.h"
#include "util.h"

namespace filesys {

namespace {

/* The placer's refusal as a failed system call. */
int Refuse(int error) {
  errno = error;
  return -1;
}

/* A link met where the judge saw none was swapped in since: refused as the judge would. */
int NoLink(int result) {
  // Only ELOOP is rewritten, and only on failure, so a caller sees the same EACCES whether the
  // placer refused the link or the open ran into it. Every other error and any good descriptor
  // pass through unchanged.
  if (result < 0 && errno == ELOOP) {
    errno = EACCES;
  }
  return result;
}

/* Closes fd keeping errno; result passed through. */
int CloseKeeping(int fd, int result) {
  int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

/* fchmodat2(2), which acts on a descriptor itself (AT_EMPTY_PATH); glibc may not name it yet. */
#ifdef SYS_fchmodat2
constexpr long kSysFchmodat2 = SYS_fchmodat2;
#else
constexpr long kSysFchmodat2 = 452;
#endif

/* The name the kernel gives a descriptor held, for the calls that have no descriptor form on an
 * older kernel: it reaches the very file held, whatever its name is now. */
std::string DescriptorLink(int fd) {
  // For descriptor 7 this gives "/proc/self/fd/7". The name is good only while the descriptor
  // stays open, so callers close it after the call that uses the name.
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

// Returns 0 or an errno value, not -1, so the path wrappers below turn a nonzero result into their
// own failure. On 0 they test placed->Held(): a held name goes on as directory descriptor plus
// last component through the *at calls, otherwise the path goes to the Posix_ call as given.
// followLast is false for calls that act on the name itself, such as Lstat, Unlink and Rename.
int Place(const char *path, bool write, bool followLast, Placed *placed) {
  if (FileIO_RefusesByName()) {
    return EACCES;
  }
  // Returns 0 without touching placed, so callers pass a freshly constructed Placed. The refusal
  // by name is tested earlier and therefore covers a null path too.
  if (path == nullptr || !FileIOPlacing()) {
    return 0;
  }
  return FileIO_Place(path, write, followLast, &placed->name);
}

// A null from FileIO_HeldPath becomes an empty string, which RealPathAt takes as failure. The C
// string is freed here, so the caller has nothing to release.
std::string HeldText(int fd) {
  char *text = FileIO_HeldPath(fd);
  std::string held = text != nullptr ? text : "";
  free(text);
  return held;
}

// Returns a descriptor the caller must close, or -1 with errno set. O_PATH only pins the file, so
// no read permission on it is needed and the later steps keep acting on this file even if the name
// is changed.
int HoldNameAt(const FilePlacedName &name) {
  int fd = openat(name.dirFd, name.base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    return CloseKeeping(fd, -1);
  }
  // O_PATH together with O_NOFOLLOW opens a link itself instead of failing with ELOOP, so a link
  // has to be recognised by its type here.
  if (S_ISLNK(info.st_mode)) {
    close(fd);
    return Refuse(EACCES);
  }
  return fd;
}

namespace {

/* fstatat of the placed name itself; a link found there refused (EACCES). */
int StatNoLink(const FilePlacedName &name, struct stat *statBuffer) {
  // The buffer is filled even when the result is a refusal, so it counts only when 0 is returned.
  int result = fstatat(name.dirFd, name.base, statBuffer, AT_SYMLINK_NOFOLLOW);
  return result == 0 && S_ISLNK(statBuffer->st_mode) ? Refuse(EACCES) : result;
}

}  // namespace

// The order matters: the hook runs first, FileIONoteMaking comes before the open that may create
// the file, and FileIONoteMade gets the outcome afterwards. What FileIONoteMade returns is the
// result of the call.
int OpenAt(const FilePlacedName &name, int flags, mode_t mode, const char *path) {
  FileIOBeforeNamedStep("open", path, name);
  FileIONoteMaking(name.dirFd, name.base, flags);
  int fd = NoLink(FileIO_OpenAtNoWait(name.dirFd, name.base, flags, mode));
  if (fd < 0) {
    // Logging can overwrite errno, and callers tell failures apart by it: MakeTempFile, for one,
    // retries only on EEXIST.
    int error = errno;
    FileIOLogNoWaitRefusal(path != nullptr ? path : name.base);
    errno = error;
  }
  return FileIONoteMade(name.dirFd, name.base, flags, fd);
}
int StatAt(const FilePlacedName &name, struct stat *statBuffer, const char *path) {
  FileIOBeforeNamedStep("stat", path, name);
  return StatNoLink(name, statBuffer);
}
int LstatAt(const FilePlacedName &name, struct stat *statBuffer, const char *path) {
  FileIOBeforeNamedStep("lstat", path, name);
  // Unlike StatAt, a link is a valid answer here and its own data is returned.
  return fstatat(name.dirFd, name.base, statBuffer, AT_SYMLINK_NOFOLLOW);
}
int StatfsAt(const FilePlacedName &name, struct statfs *statBuffer, const char *path) {
  FileIOBeforeNamedStep("statfs", path, name);
  int fd = HoldNameAt(name);
  return fd < 0 ? -1 : CloseKeeping(fd, fstatfs(fd, statBuffer));
}
int UnlinkAt(const FilePlacedName &name, const char *path) {
  // The name is removed where it lies: a link goes as a link, whatever it points at.
  FileIOBeforeNamedStep("lstat", path, name);
  struct stat info;
  if (fstatat(name.dirFd, name.base, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return -1;
  }
  // The type is looked up first so that a directory gets EISDIR without an unlink being tried.
  if (S_ISDIR(info.st_mode)) {
    return Refuse(EISDIR);
  }
  FileIOBeforeNamedStep("unlink", path, name);
  // Flag 0 removes no directory, so one that took this name after the check above still makes the
  // call fail.
  return unlinkat(name.dirFd, name.base, 0);
}
int RenameAt(const FilePlacedName &from, const FilePlacedName &to, const char *path) {
  FileIOBeforeNamedStep("rename", path, from);
  if (renameat(from.dirFd, from.base, to.dirFd, to.base) != 0) {
    return -1;
  }
  // Noted only once the rename has succeeded, so a failed one leaves no record.
  FileIONoteRenamed(from.dirFd, from.base, to.dirFd, to.base);
  return 0;
}
int ChmodAt(const FilePlacedName &name, mode_t mode, const char *path) {
  // The name itself, held without being opened to read it (a FIFO would hold the open, a
  // write-only file refuse it), a link refused; the mode is set on that very file.
  FileIOBeforeNamedStep("chmod", path, name);
  int fd = HoldNameAt(name);
  if (fd < 0) {
    return -1;
  }
  // The empty path with AT_EMPTY_PATH makes the descriptor itself the target. Plain fchmod would
  // not do, as it fails with EBADF on an O_PATH descriptor.
  int result = static_cast<int>(syscall(kSysFchmodat2, fd, "", mode, AT_EMPTY_PATH));
  // ENOSYS means the kernel lacks the call and EINVAL that it does not take the arguments. Only
  // these two lead to the /proc name; a real refusal such as EPERM is returned as it is.
  if (result != 0 && (errno == ENOSYS || errno == EINVAL)) {
    result = chmod(DescriptorLink(fd).c_str(), mode);
  }
  return CloseKeeping(fd, result);
}
int AccessAt(const FilePlacedName &name, int mode, const char *path) {
  FileIOBeforeNamedStep("access", path, name);
  int fd = HoldNameAt(name);
  if (fd < 0) {
    return -1;
  }
  // Holding the name has already proved that it exists, which is all F_OK asks.
  if (mode == F_OK) {
    return CloseKeeping(fd, 0);
  }
  // Asked of the file held: the name is never looked up again.
  int result = faccessat(fd, "", mode, AT_EMPTY_PATH);
  // As in ChmodAt, only an unsupported call falls back to the /proc name. Both forms check against
  // the real user id, so the answer means the same either way.
  if (result != 0 && (errno == ENOSYS || errno == EINVAL)) {
    result = access(DescriptorLink(fd).c_str(), mode);
  }
  return CloseKeeping(fd, result);
}
char *RealPathAt(const FilePlacedName &name, const char *path) {
  // The judged directory as its descriptor names it, and the last name found there.
  FileIOBeforeNamedStep("realpath", path, name);
  struct stat info;
  // Proves that the last name exists and is no link, so joining it to the directory's path gives a
  // fully resolved one.
  if (StatNoLink(name, &info) != 0) {
    return nullptr;
  }
  std::string directory = HeldText(name.dirFd);
  // Only an absolute path can serve as the result; an empty text means the descriptor's name could
  // not be had.
  if (directory.empty() || directory[0] != '/') {
    errno = EACCES;
    return nullptr;
  }
  // Appended, not "/" + base: GCC 12 at -O3 warns of a memcpy overlap that cannot happen.
  std::string whole = directory;
  // The root already ends in a slash: "/" and "c" give "/c", while "/a/b" and "c" give "/a/b/c".
  if (whole != "/") {
    whole += '/';
  }
  whole += name.base;
  return Util_SafeStrdup(whole.c_str());
}
int UtimesAt(const FilePlacedName &name, const struct timeval *times, const char *path) {
  FileIOBeforeNamedStep("utimes", path, name);
  struct timespec stamps[2];
  // With null times the loop does not run and stamps stays unset; utimensat is then given null,
  // which means the current time. Otherwise microseconds become nanoseconds: 250000 turns into
  // 250000000.
  for (int i = 0; i < 2 && times != nullptr; i++) {
    stamps[i].tv_sec = times[i].tv_sec;
    stamps[i].tv_nsec = times[i].tv_usec * 1000;
  }
  struct stat info;
  if (StatNoLink(name, &info) != 0) {
    return -1;
  }
  // A link that replaces the file after the check has its own times set; its target is not
  // reached.
  return utimensat(name.dirFd, name.base, times != nullptr ? stamps : nullptr, AT_SYMLINK_NOFOLLOW);
}

int Open(const char *path, int flags, mode_t mode) {
  Placed placed;
  // O_RDONLY has no bit of its own, so write access is recognised by the other flags. O_RDONLY
  // with O_CREAT still counts as writing, since it can make a file.
  bool write = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
  if (int refused = Place(path, write, true, &placed); refused != 0) {
    return Refuse(refused);
  }
  if (placed.Held()) {
    return OpenAt(placed.name, flags, mode, path);
  }
  // The notes are kept for unplaced paths too, with AT_FDCWD standing for the directory so that a
  // relative path starts at the working directory.
  FileIONoteMaking(AT_FDCWD, path, flags);
  int fd = Posix_Open(path, flags, mode);
  return FileIONoteMade(AT_FDCWD, path, flags, fd);
}
int Stat(const char *path, struct stat *statBuffer) {
  Placed placed;
  if (int refused = Place(path, false, true, &placed); refused != 0) {
    return Refuse(refused);
  }
  return placed.Held() ? StatAt(placed.name, statBuffer, path) : Posix_Stat(path, statBuffer);
}
int Lstat(const char *path, struct stat *statBuffer) {
  Placed placed;
  if (int refused = Place(path, false, false, &placed); refused != 0) {
    return Refuse(refused);
  }
  return placed.Held() ? LstatAt(placed.name, statBuffer, path) : Posix_Lstat(path, statBuffer);
}
int Statfs(const char *path, struct statfs *statBuffer) {
  Placed placed;
  if (int refused = Place(path, false, true, &placed); refused != 0) {
    return Refuse(refused);
  }
  return placed.Held() ? StatfsAt(placed.name, statBuffer, path) : Posix_Statfs(path, statBuffer);
}
int Unlink(const char *path) {
  Placed placed;
  if (int refused = Place(path, true, false, &placed); refused != 0) {
    return Refuse(refused);
  }
  return placed.Held() ? UnlinkAt(placed.name, path) : Posix_Unlink(path);
}
int Rename(const char *from, const char *to) {
  Placed source;
  Placed target;
  // Both names are placed before anything is changed. If the source is refused the target is not
  // looked at, and the source's error is returned.
  int refused = Place(from, true, false, &source);
  if (refused == 0) {
    refused = Place(to, true, false, &target);
  }
  if (refused != 0) {
    return Refuse(refused);
  }
  if (!source.Held() && !target.Held()) {
    if (Posix_Rename(from, to) != 0) {
      return -1;
    }
    FileIONoteRenamed(AT_FDCWD, from, AT_FDCWD, to);
    return 0;
  }
  // A name the placer left as given is used as such.
  FilePlacedName given[2] = {{AT_FDCWD, const_cast<char *>(from)},
                             {AT_FDCWD, const_cast<char *>(to)}};
  // One side may be held and the other not: renameat takes a separate directory for each, so a
  // placed source can go together with a target used as given.
  return RenameAt(source.Held() ? source.name : given[0], target.Held() ? target.name : given[1],
                  from);
}
int Mkdir(const char *path, mode_t mode) {
  Placed placed;
  if (int refused = Place(path, true, false, &placed); refused != 0) {
    return Refuse(refused);
  }
  if (!placed.Held()) {
    return Posix_Mkdir(path, mode);
  }
  FileIOBeforeNamedStep("mkdir", path, placed.name);
  return mkdirat(placed.name.dirFd, placed.name.base, mode);
}
int Rmdir(const char *path) {
  Placed placed;
  if (int refused = Place(path, true, false, &placed); refused != 0) {
    return Refuse(refused);
  }
  if (!placed.Held()) {
    return Posix_Rmdir(path);
  }
  FileIOBeforeNamedStep("rmdir", path, placed.name);
  return unlinkat(placed.name.dirFd, placed.name.base, AT_REMOVEDIR);
}
int Chmod(const char *path, mode_t mode) {
  Placed placed;
  if (int refused = Place(path, true, true, &placed); refused != 0) {
    return Refuse(refused);
  }
  return placed.Held() ? ChmodAt(placed.name, mode, path) : Posix_Chmod(path, mode);
}
int Access(const char *path, int mode) {
  Placed placed;
  // Only W_OK makes this a write for the placer: R_OK | W_OK is judged as writing, R_OK or F_OK
  // alone as reading.
  if (int refused = Place(path, (mode & W_OK) != 0, true, &placed); refused != 0) {
    return Refuse(refused);
  }
  return placed.Held() ? AccessAt(placed.name, mode, path) : Posix_Access(path, mode);
}
char *RealPath(const char *path) {
  Placed placed;
  if (int refused = Place(path, false, true, &placed); refused != 0) {
    errno = refused;
    return nullptr;
  }
  return placed.Held() ? RealPathAt(placed.name, path) : Posix_RealPath(path);
}
DIR *OpenDir(const char *path) {
  Placed placed;
  if (int refused = Place(path, false, true, &placed); refused != 0) {
    errno = refused;
    return nullptr;
  }
  if (!placed.Held()) {
    return Posix_OpenDir(path);
  }
  // O_DIRECTORY makes the open fail with ENOTDIR on anything that is not a directory.
  int fd = OpenAt(placed.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, path);
  if (fd < 0) {
    return nullptr;
  }
  DIR *dir = fdopendir(fd);
  // On success the stream owns the descriptor and closedir closes it. Only after a failure must it
  // be closed here, with fdopendir's errno kept.
  if (dir == nullptr) {
    CloseKeeping(fd, -1);
  }
  return dir;
}
char *ReadLink(const char *path) {
  Placed placed;
  if (int refused = Place(path, false, false, &placed); refused != 0) {
    errno = refused;
    return nullptr;
  }
  if (!placed.Held()) {
    return Posix_ReadLink(path);
  }
  FileIOBeforeNamedStep("readlink", path, placed.name);
  std::string target(PATH_MAX + 1, '\0');
  // readlinkat writes no terminator and returns the length, so the string is cut to that length: a
  // link to "../x" returns 4 and leaves four characters.
  ssize_t length = readlinkat(placed.name.dirFd, placed.name.base, target.data(), PATH_MAX);
  if (length < 0) {
    return nullptr;
  }
  target.resize(static_cast<size_t>(length));
  return Util_SafeStrdup(target.c_str());
}
int Symlink(const char *target, const char *path) {
  Placed placed;
  // Only the place of the new link is judged. The target is stored as text, neither placed nor
  // resolved.
  if (int refused = Place(path, true, false, &placed); refused != 0) {
    return Refuse(refused);
  }
  if (!placed.Held()) {
    return Posix_Symlink(target, path);
  }
  FileIOBeforeNamedStep("symlink", path, placed.name);
  return symlinkat(target, placed.name.dirFd, placed.name.base);
}
int Utimes(const char *path, const struct timeval *times) {
  Placed placed;
  if (int refused = Place(path, true, true, &placed); refused != 0) {
    return Refuse(refused);
  }
  return placed.Held() ? UtimesAt(placed.name, times, path) : Posix_Utimes(path, times);
}

const char *ErrText(int error) {
  return Err_ErrnoToString(error);
}

uid_t BeginRoot() {
  return Id_BeginRoot();
}

void EndRoot(uid_t saved) {
  // Changing the identity back may alter errno, so it is kept and the caller can still read the
  // error of the work done as root.
  int savedErrno = errno;
  Id_EndRoot(saved);
  errno = savedErrno;
}

uint64_t MonotonicNs() {
  return HostinfoSystemTimerPosix();
}

namespace {

// Replaces the source of KernelVersion's answers; null means Hostinfo_OSVersion is asked.
std::atomic<FileKernelVersionFunc> kernelVersionFunc{nullptr};

}  // namespace

int KernelVersion(unsigned index) {
  // Loaded once into a local, so a concurrent SetKernelVersionFunc(nullptr) cannot slip in between
  // the test and the call.
  FileKernelVersionFunc func = kernelVersionFunc.load(std::memory_order_acquire);
  return func != nullptr ? func(index) : Hostinfo_OSVersion(index);
}

FileKernelVersionFunc SetKernelVersionFunc(FileKernelVersionFunc func) {
  // Hands back the function that was set before, so a caller can put it back later.
  return kernelVersionFunc.exchange(func, std::memory_order_acq_rel);
}

bool ConfigGetBool(bool defaultValue, const char *key) {
  // The key goes in as an argument, not as the format, so a percent sign in it is taken literally.
  return Config_GetBool(defaultValue, "%s", key);
}

int32_t ConfigGetInt32(int32_t defaultValue, const char *key) {
  return Config_GetInt32(defaultValue, "%s", key);
}

char *ExpandString(const char *text) {
  return text == nullptr ? nullptr : Util_ExpandString(text);
}

// Returns an open descriptor that the caller must close, and sets *path only on success. Directory
// and prefix are joined without a separator, so the directory has to end in a slash: "/tmp/" and
// "ab" give "/tmp/ab" plus a number, "/tmp" would give "/tmpab".
int MakeTempFile(const char *directory, const char *prefix, std::string *path) {
  static unsigned counter = 0;
  for (unsigned attempt = 0; attempt < 1000; attempt++) {
    // Process id, counter and clock are mixed so that processes, threads and successive attempts
    // tend to get different numbers. The multiplication is unsigned and may wrap.
    unsigned number = (static_cast<unsigned>(getpid()) * 2654435761u) ^
                      __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED) ^
                      static_cast<unsigned>(MonotonicNs());
    // The lowest bit is forced on, so 8 and 9 both give 9 and the number is never 0.
    std::string candidate = std::string(directory) + prefix + std::to_string(number | 1);
    // O_EXCL makes creation the test for uniqueness: an existing name fails with EEXIST instead of
    // being opened. Mode 0600 keeps the file to its owner.
    int fd = Open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      *path = candidate;
      return fd;
    }
    // Only a name already taken is worth another try; any other error would most likely repeat, so
    // it goes back at once. After 1000 taken names the result is EAGAIN.
    if (errno != EEXIST) {
      return -1;
    }
  }
  errno = EAGAIN;
  return -1;
}

bool ListNames(const char *path, std::vector<std::string> *names) {
  DIR *dir = OpenDir(path);
  if (dir == nullptr) {
    return false;
  }
  // ReadNames closes the stream whether it succeeds or fails, so there is no closedir here.
  return ReadNames(dir, names);
}

// Takes over dir and closes it. Names are appended without clearing the vector first, and those
// read before an error stay in it when false is returned.
bool ReadNames(DIR *dir, std::vector<std::string> *names) {
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because the work of the previous round may have set it.
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (entry == nullptr) {
      break;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    names->emplace_back(entry->d_name);
  }
  // Saved before closedir can change it; 0 here means that the end of the directory was reached.
  int error = errno;
  closedir(dir);
  errno = error;
  return error == 0;
}

}  // namespace filesys

char *FileStrdup(const std::string &text) {
  char *copy = static_cast<char *>(Util_SafeMalloc(text.size() + 1));
  // Copies by size, terminator included, so zero bytes inside the text survive where a strdup
  // would stop at the first. The caller frees the copy.
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}
