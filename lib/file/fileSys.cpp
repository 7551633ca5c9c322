/*
 * The system services the file module reaches through one function each.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

/* A name within a directory a judge placed and its caller holds ("/proc/self/fd/N/name", as the
 * object layer hands down what its judge placed) is acted on as given: the kernel reaches the held
 * directory through the descriptor, never through a path text. Only such a directory, noted while
 * it is held, and one last name within it: a "/proc/self/fd/" text from a disk's content or a peer
 * names whatever else the process holds, and is placed like any other path. */
bool AlreadyHeld(const char *path) {
  constexpr size_t kPrefix = 14;
  if (strncmp(path, "/proc/self/fd/", kPrefix) != 0) {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  long fd = strtol(path + kPrefix, &end, 10);
  if (end == path + kPrefix || *end != '/' || errno != 0 || fd < 0 || fd > INT_MAX) {
    return false;
  }
  const char *name = end + 1;
  return *name != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0 && FileIOIsPlacedDirectory(static_cast<int>(fd));
}

/* A name placed by the calling thread's placer: the held directory it was judged in and the last
 * name within it. dirFd -1 when the path is to be used as given (no placer, or one that leaves it
 * so); the destructor lets the directory go. */
struct Placed {
  int dirFd = -1;
  char *base = nullptr;
  std::string own;  // the last name as written, for a step on the name itself (PlaceOwn)
  Placed() = default;
  Placed(const Placed &) = delete;
  Placed &operator=(const Placed &) = delete;
  ~Placed() {
    if (dirFd >= 0) {
      int saved = errno;
      close(dirFd);
      errno = saved;
    }
    free(base);
  }
  const char *Name() const { return own.empty() ? base : own.c_str(); }
};

/* Places path, its last name followed as the judge follows it: 0 or an errno (EACCES when
 * refused, and on a thread serving a peer with no judge in scope, for every path). */
int PlaceFollowed(const char *path, bool write, Placed *placed) {
  if (FileIO_RefusesByName()) {
    return EACCES;
  }
  if (path == nullptr || AlreadyHeld(path) || !FileIOPlacing()) {
    return 0;
  }
  return FileIO_Place(path, write, &placed->dirFd, &placed->base);
}

/* The absolute path the held descriptor names now, or empty. */
std::string HeldText(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string text(PATH_MAX + 1, '\0');
  ssize_t length = readlink(link, text.data(), PATH_MAX);
  text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return text;
}

/* An absolute path written plainly: no empty, "." or ".." step, so that it can be compared with
 * what a descriptor names. */
bool PlainPath(const std::string &path) {
  if (path.empty() || path[0] != '/') {
    return false;
  }
  return path == "/" ||
         (path.find("//") == std::string::npos && path.back() != '/' &&
          path.find("/./") == std::string::npos && path.find("/../") == std::string::npos &&
          !path.ends_with("/.") && !path.ends_with("/.."));
}

/* Places the directory that holds path's last name as written, so that a step on the name itself
 * (a link's removal, its reading, a rename) acts on it there and never on what it points at. */
int PlaceOwn(const char *path, bool write, Placed *placed) {
  if (FileIO_RefusesByName()) {
    return EACCES;
  }
  if (path == nullptr || AlreadyHeld(path) || !FileIOPlacing()) {
    return 0;
  }
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  size_t slash = text.rfind('/');
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (slash == std::string::npos || last.empty() || last == "." || last == "..") {
    // A relative name or one without a last name of its own has no place a judge can give.
    return EACCES;
  }
  std::string parent = slash == 0 ? "/" : text.substr(0, slash);
  // Most names are no link and lie in a directory named as written: the judge's own placement
  // of the name then holds the name's directory, judged and confirmed. Only a name reached
  // through a link needs its directory judged apart (which a judge may refuse, the tree's top
  // for one: such a link is then not touched).
  Placed followed;
  int refused = FileIO_Place(path, write, &followed.dirFd, &followed.base);
  if (refused != 0) {
    return refused;
  }
  if (followed.dirFd < 0) {
    return 0;  // left as given
  }
  if (last == followed.base && PlainPath(parent) && HeldText(followed.dirFd) == parent) {
    placed->dirFd = std::exchange(followed.dirFd, -1);
    placed->own = last;
    return 0;
  }
  Placed above;
  refused = FileIO_Place(parent.c_str(), write, &above.dirFd, &above.base);
  if (refused != 0) {
    return refused;
  }
  if (above.dirFd < 0) {
    return 0;  // left as given
  }
  FileIOBeforeNamedStep("hold", parent.c_str());
  int dirFd = openat(above.dirFd, above.base, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    return errno == ELOOP || errno == ENOTDIR ? EACCES : errno;
  }
  placed->dirFd = dirFd;
  placed->own = last;
  return 0;
}

/* The placer's refusal as a failed system call. */
int Refuse(int error) {
  errno = error;
  return -1;
}

/* A link met where the judge saw none was swapped in since: refused as the judge would. */
int NoLink(int result) {
  if (result < 0 && errno == ELOOP) {
    errno = EACCES;
  }
  return result;
}

}  // namespace

int Open(const char *path, int flags, mode_t mode) {
  Placed placed;
  bool write = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
  if (int refused = PlaceFollowed(path, write, &placed); refused != 0) {
    return Refuse(refused);
  }
  if (placed.dirFd < 0) {
    int fd = Posix_Open(path, flags, mode);
    FileIONoteMade(AT_FDCWD, path, flags, fd);
    return fd;
  }
  FileIOBeforeNamedStep("open", path);
  int fd = NoLink(openat(placed.dirFd, placed.Name(), flags | O_NOFOLLOW, mode));
  FileIONoteMade(placed.dirFd, placed.Name(), flags, fd);
  return fd;
}
int Stat(const char *path, struct stat *statBuffer) {
  Placed placed;
  if (int refused = PlaceFollowed(path, false, &placed); refused != 0) {
    return Refuse(refused);
  }
  if (placed.dirFd < 0) {
    return Posix_Stat(path, statBuffer);
  }
  FileIOBeforeNamedStep("stat", path);
  int result = fstatat(placed.dirFd, placed.Name(), statBuffer, AT_SYMLINK_NOFOLLOW);
  return result == 0 && S_ISLNK(statBuffer->st_mode) ? Refuse(EACCES) : result;
}
int Lstat(const char *path, struct stat *statBuffer) {
  Placed placed;
  if (int refused = PlaceOwn(path, false, &placed); refused != 0) {
    return Refuse(refused);
  }
  if (placed.dirFd < 0) {
    return Posix_Lstat(path, statBuffer);
  }
  FileIOBeforeNamedStep("lstat", path);
  return fstatat(placed.dirFd, placed.Name(), statBuffer, AT_SYMLINK_NOFOLLOW);
}
int Statfs(const char *path, struct statfs *statBuffer) {
  Placed placed;
  if (int refused = PlaceFollowed(path, false, &placed); refused != 0) {
    return Refuse(refused);
  }
  if (placed.dirFd < 0) {
    return Posix_Statfs(path, statBuffer);
  }
  FileIOBeforeNamedStep("statfs", path);
  int fd = NoLink(openat(placed.dirFd, placed.Name(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd < 0) {
    return -1;
  }
  int result = fstatfs(fd, statBuffer);
  int saved = errno;
  close(fd);
  errno = saved;
  return result;
}
int Unlink(const char *path) {
  Placed placed;
  if (int refused = PlaceOwn(path, true, &placed); refused != 0) {
    return Refuse(refused);
  }
  if (placed.dirFd < 0) {
    return Posix_Unlink(path);
  }
  // The name is removed where it lies: a link goes as a link, whatever it points at.
  FileIOBeforeNamedStep("lstat", path);
  struct stat info;
  if (fstatat(placed.dirFd, placed.Name(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return -1;
  }
  if (S_ISDIR(info.st_mode)) {
    return Refuse(EISDIR);
  }
  FileIOBeforeNamedStep("unlink", path);
  return unlinkat(placed.dirFd, placed.Name(), 0);
}
int Rename(const char *from, const char *to) {
  Placed source;
  Placed target;
  int refused = PlaceOwn(from, true, &source);
  if (refused == 0) {
    refused = PlaceOwn(to, true, &target);
  }
  if (refused != 0) {
    return Refuse(refused);
  }
  if (source.dirFd < 0 && target.dirFd < 0) {
    if (Posix_Rename(from, to) != 0) {
      return -1;
    }
    FileIONoteRenamed(AT_FDCWD, from, AT_FDCWD, to);
    return 0;
  }
  // A name the placer left as given (or one already within a held descriptor) is used as such.
  FileIOBeforeNamedStep("rename", from);
  int fromDir = source.dirFd >= 0 ? source.dirFd : AT_FDCWD;
  const char *fromName = source.dirFd >= 0 ? source.Name() : from;
  int toDir = target.dirFd >= 0 ? target.dirFd : AT_FDCWD;
  const char *toName = target.dirFd >= 0 ? target.Name() : to;
  if (renameat(fromDir, fromName, toDir, toName) != 0) {
    return -1;
  }
  FileIONoteRenamed(fromDir, fromName, toDir, toName);
  return 0;
}
int Mkdir(const char *path, mode_t mode) {
  Placed placed;
  if (int refused = PlaceOwn(path, true, &placed); refused != 0) {
    return Refuse(refused);
  }
  if (placed.dirFd < 0) {
    return Posix_Mkdir(path, mode);
  }
  FileIOBeforeNamedStep("mkdir", path);
  return mkdirat(placed.dirFd, placed.Name(), mode);
}
int Rmdir(const char *path) {
  Placed placed;
  if (int refused = PlaceOwn(path, true, &placed); refused != 0) {
    return Refuse(refused);
  }
  if (placed.dirFd < 0) {
    return Posix_Rmdir(path);
  }
  FileIOBeforeNamedStep("rmdir", path);
  return unlinkat(placed.dirFd, placed.Name(), AT_REMOVEDIR);
}
int Chmod(const char *path, mode_t mode) {
  Placed placed;
  if (int refused = PlaceFollowed(path, true, &placed); refused != 0) {
    return Refuse(refused);
  }
  if (placed.dirFd < 0) {
    return Posix_Chmod(path, mode);
  }
  FileIOBeforeNamedStep("chmod", path);
  int fd = NoLink(openat(placed.dirFd, placed.Name(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd < 0) {
    return -1;
  }
  int result = fchmod(fd, mode);
  int saved = errno;
  close(fd);
  errno = saved;
  return result;
}
int Access(const char *path, int mode) {
  Placed placed;
  if (int refused = PlaceFollowed(path, (mode & W_OK) != 0, &placed); refused != 0) {
    return Refuse(refused);
  }
  if (placed.dirFd < 0) {
    return Posix_Access(path, mode);
  }
  FileIOBeforeNamedStep("access", path);
  struct stat info;
  if (fstatat(placed.dirFd, placed.Name(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return -1;
  }
  if (S_ISLNK(info.st_mode)) {
    return Refuse(EACCES);
  }
  return mode == F_OK ? 0 : faccessat(placed.dirFd, placed.Name(), mode, 0);
}
char *RealPath(const char *path) {
  Placed placed;
  if (int refused = PlaceFollowed(path, false, &placed); refused != 0) {
    errno = refused;
    return nullptr;
  }
  if (placed.dirFd < 0) {
    return Posix_RealPath(path);
  }
  // The judged directory as its descriptor names it, and the last name found there.
  FileIOBeforeNamedStep("realpath", path);
  struct stat info;
  if (fstatat(placed.dirFd, placed.Name(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return nullptr;
  }
  if (S_ISLNK(info.st_mode)) {
    errno = EACCES;
    return nullptr;
  }
  std::string directory = HeldText(placed.dirFd);
  if (directory.empty() || directory[0] != '/') {
    errno = EACCES;
    return nullptr;
  }
  std::string whole =
      directory == "/" ? "/" + std::string(placed.Name()) : directory + "/" + placed.Name();
  return Util_SafeStrdup(whole.c_str());
}
DIR *OpenDir(const char *path) {
  Placed placed;
  if (int refused = PlaceFollowed(path, false, &placed); refused != 0) {
    errno = refused;
    return nullptr;
  }
  if (placed.dirFd < 0) {
    return Posix_OpenDir(path);
  }
  FileIOBeforeNamedStep("opendir", path);
  int fd =
      NoLink(openat(placed.dirFd, placed.Name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd < 0) {
    return nullptr;
  }
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return dir;
}
char *ReadLink(const char *path) {
  Placed placed;
  if (int refused = PlaceOwn(path, false, &placed); refused != 0) {
    errno = refused;
    return nullptr;
  }
  if (placed.dirFd < 0) {
    return Posix_ReadLink(path);
  }
  FileIOBeforeNamedStep("readlink", path);
  std::string target(PATH_MAX + 1, '\0');
  ssize_t length = readlinkat(placed.dirFd, placed.Name(), target.data(), PATH_MAX);
  if (length < 0) {
    return nullptr;
  }
  target.resize(static_cast<size_t>(length));
  return Util_SafeStrdup(target.c_str());
}
int Symlink(const char *target, const char *path) {
  Placed placed;
  if (int refused = PlaceOwn(path, true, &placed); refused != 0) {
    return Refuse(refused);
  }
  if (placed.dirFd < 0) {
    return Posix_Symlink(target, path);
  }
  FileIOBeforeNamedStep("symlink", path);
  return symlinkat(target, placed.dirFd, placed.Name());
}
int Utimes(const char *path, const struct timeval *times) {
  Placed placed;
  if (int refused = PlaceFollowed(path, true, &placed); refused != 0) {
    return Refuse(refused);
  }
  if (placed.dirFd < 0) {
    return Posix_Utimes(path, times);
  }
  FileIOBeforeNamedStep("utimes", path);
  struct timespec stamps[2];
  for (int i = 0; i < 2 && times != nullptr; i++) {
    stamps[i].tv_sec = times[i].tv_sec;
    stamps[i].tv_nsec = times[i].tv_usec * 1000;
  }
  return utimensat(placed.dirFd, placed.Name(), times != nullptr ? stamps : nullptr,
                   AT_SYMLINK_NOFOLLOW);
}

const char *ErrText(int error) {
  return Err_ErrnoToString(error);
}

uid_t BeginRoot() {
  return Id_BeginRoot();
}

void EndRoot(uid_t saved) {
  int savedErrno = errno;
  Id_EndRoot(saved);
  errno = savedErrno;
}

uint64_t MonotonicNs() {
  return HostinfoSystemTimerPosix();
}

namespace {

std::atomic<FileKernelVersionFunc> kernelVersionFunc{nullptr};

}  // namespace

int KernelVersion(unsigned index) {
  FileKernelVersionFunc func = kernelVersionFunc.load(std::memory_order_acquire);
  return func != nullptr ? func(index) : Hostinfo_OSVersion(index);
}

FileKernelVersionFunc SetKernelVersionFunc(FileKernelVersionFunc func) {
  return kernelVersionFunc.exchange(func, std::memory_order_acq_rel);
}

bool ConfigGetBool(bool defaultValue, const char *key) {
  return Config_GetBool(defaultValue, "%s", key);
}

int32_t ConfigGetInt32(int32_t defaultValue, const char *key) {
  return Config_GetInt32(defaultValue, "%s", key);
}

char *ExpandString(const char *text) {
  return text == nullptr ? nullptr : Util_ExpandString(text);
}

int MakeTempFile(const char *directory, const char *prefix, std::string *path) {
  static unsigned counter = 0;
  for (unsigned attempt = 0; attempt < 1000; attempt++) {
    unsigned number = (static_cast<unsigned>(getpid()) * 2654435761u) ^
                      __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED) ^
                      static_cast<unsigned>(MonotonicNs());
    std::string candidate = std::string(directory) + prefix + std::to_string(number | 1);
    int fd = Open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      *path = candidate;
      return fd;
    }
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
  return ReadNames(dir, names);
}

bool ReadNames(DIR *dir, std::vector<std::string> *names) {
  for (;;) {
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
  int error = errno;
  closedir(dir);
  errno = error;
  return error == 0;
}

}  // namespace filesys

char *FileStrdup(const std::string &text) {
  char *copy = static_cast<char *>(Util_SafeMalloc(text.size() + 1));
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}
