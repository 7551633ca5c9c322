/*
 * The system services the file module reaches through one function each.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include "fileInt.h"
#include "log.h"
#include "posix.h"
#include "str.h"
#include "util.h"

namespace filesys {

int Open(const char *path, int flags, mode_t mode) {
  return Posix_Open(path, flags, mode);
}
int Stat(const char *path, struct stat *statBuffer) {
  return Posix_Stat(path, statBuffer);
}
int Lstat(const char *path, struct stat *statBuffer) {
  return Posix_Lstat(path, statBuffer);
}
int Statfs(const char *path, struct statfs *statBuffer) {
  return Posix_Statfs(path, statBuffer);
}
int Unlink(const char *path) {
  return Posix_Unlink(path);
}
int Rename(const char *from, const char *to) {
  return Posix_Rename(from, to);
}
int Mkdir(const char *path, mode_t mode) {
  return Posix_Mkdir(path, mode);
}
int Rmdir(const char *path) {
  return Posix_Rmdir(path);
}
int Chmod(const char *path, mode_t mode) {
  return Posix_Chmod(path, mode);
}
int Access(const char *path, int mode) {
  return Posix_Access(path, mode);
}
char *RealPath(const char *path) {
  return Posix_RealPath(path);
}
DIR *OpenDir(const char *path) {
  return Posix_OpenDir(path);
}
char *ReadLink(const char *path) {
  return Posix_ReadLink(path);
}
int Symlink(const char *target, const char *path) {
  return Posix_Symlink(target, path);
}
int Utimes(const char *path, const struct timeval *times) {
  return Posix_Utimes(path, times);
}

const char *ErrText(int error) {
  static std::mutex lock;
  static std::unordered_map<int, std::string> *texts = new std::unordered_map<int, std::string>;
  int savedErrno = errno;
  std::lock_guard<std::mutex> guard(lock);
  auto found = texts->find(error);
  if (found == texts->end()) {
    char buffer[256];
    const char *text = strerror_r(error, buffer, sizeof buffer);
    found = texts->emplace(error, text).first;
  }
  errno = savedErrno;
  return found->second.c_str();
}

uid_t BeginRoot() {
  uid_t saved = geteuid();
  if (saved == 0) {
    return static_cast<uid_t>(-1);
  }
  int savedErrno = errno;
  (void)seteuid(0);
  errno = savedErrno;
  return saved;
}

void EndRoot(uid_t saved) {
  if (saved != static_cast<uid_t>(-1)) {
    int savedErrno = errno;
    (void)seteuid(saved);
    errno = savedErrno;
  }
}

uint64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

int KernelVersion(unsigned index) {
  struct utsname name;
  if (index > 2 || uname(&name) != 0) {
    return 0;
  }
  unsigned version[3] = {0, 0, 0};
  sscanf(name.release, "%u.%u.%u", &version[0], &version[1], &version[2]);
  return static_cast<int>(version[index]);
}

void MsgAppend(const char *idFormat, ...) {
  va_list arguments;
  va_start(arguments, idFormat);
  LogV(LOG_LEVEL_INFO, idFormat, arguments);
  va_end(arguments);
}

int MsgQuestion(const char *const *buttons, int numButtons, const char *idFormat, ...) {
  (void)buttons;
  va_list arguments;
  va_start(arguments, idFormat);
  LogV(LOG_LEVEL_INFO, idFormat, arguments);
  va_end(arguments);
  return numButtons - 1; /* nobody to ask: the last button, which cancels */
}

bool ConfigGetBool(bool defaultValue, const char *key) {
  (void)key;
  return defaultValue;
}

int32_t ConfigGetInt32(int32_t defaultValue, const char *key) {
  (void)key;
  return defaultValue;
}

char *ExpandString(const char *text) {
  if (text == nullptr) {
    return nullptr;
  }
  std::string result;
  const char *cursor = text;
  if (cursor[0] == '~' && (cursor[1] == '/' || cursor[1] == '\0')) {
    const char *home = getenv("HOME");
    if (home == nullptr) {
      return nullptr;
    }
    result = home;
    cursor++;
  }
  while (*cursor != '\0') {
    if (*cursor == '$') {
      const char *start = cursor + 1;
      const char *end = start;
      while (*end == '_' || (*end >= 'A' && *end <= 'Z') || (*end >= 'a' && *end <= 'z') ||
             (*end >= '0' && *end <= '9')) {
        end++;
      }
      if (end > start) {
        std::string name(start, end);
        const char *value = getenv(name.c_str());
        if (value != nullptr) {
          result += value;
        }
        cursor = end;
        continue;
      }
    }
    result += *cursor++;
  }
  return FileStrdup(result);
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
