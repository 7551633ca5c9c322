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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

/* Every path call here is refused on a thread that serves a peer with no judge in scope. */
int Open(const char *path, int flags, mode_t mode) {
  if (FileIO_RefusesByName()) {
    return -1;
  }
  return Posix_Open(path, flags, mode);
}
int Stat(const char *path, struct stat *statBuffer) {
  if (FileIO_RefusesByName()) {
    return -1;
  }
  return Posix_Stat(path, statBuffer);
}
int Lstat(const char *path, struct stat *statBuffer) {
  if (FileIO_RefusesByName()) {
    return -1;
  }
  return Posix_Lstat(path, statBuffer);
}
int Statfs(const char *path, struct statfs *statBuffer) {
  if (FileIO_RefusesByName()) {
    return -1;
  }
  return Posix_Statfs(path, statBuffer);
}
int Unlink(const char *path) {
  if (FileIO_RefusesByName()) {
    return -1;
  }
  return Posix_Unlink(path);
}
int Rename(const char *from, const char *to) {
  if (FileIO_RefusesByName()) {
    return -1;
  }
  return Posix_Rename(from, to);
}
int Mkdir(const char *path, mode_t mode) {
  if (FileIO_RefusesByName()) {
    return -1;
  }
  return Posix_Mkdir(path, mode);
}
int Rmdir(const char *path) {
  if (FileIO_RefusesByName()) {
    return -1;
  }
  return Posix_Rmdir(path);
}
int Chmod(const char *path, mode_t mode) {
  if (FileIO_RefusesByName()) {
    return -1;
  }
  return Posix_Chmod(path, mode);
}
int Access(const char *path, int mode) {
  if (FileIO_RefusesByName()) {
    return -1;
  }
  return Posix_Access(path, mode);
}
char *RealPath(const char *path) {
  if (FileIO_RefusesByName()) {
    return nullptr;
  }
  return Posix_RealPath(path);
}
DIR *OpenDir(const char *path) {
  if (FileIO_RefusesByName()) {
    return nullptr;
  }
  return Posix_OpenDir(path);
}
char *ReadLink(const char *path) {
  if (FileIO_RefusesByName()) {
    return nullptr;
  }
  return Posix_ReadLink(path);
}
int Symlink(const char *target, const char *path) {
  if (FileIO_RefusesByName()) {
    return -1;
  }
  return Posix_Symlink(target, path);
}
int Utimes(const char *path, const struct timeval *times) {
  if (FileIO_RefusesByName()) {
    return -1;
  }
  return Posix_Utimes(path, times);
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
