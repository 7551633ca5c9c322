/*
 * Uniquely named temporary files and directories, created exclusively (O_EXCL, mkdir) so that
 * nothing planted under a guessed name is ever opened.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "file.h"
#include "fileInt.h"
#include "log.h"
#include "panic.h"
#include "posix.h"
#include "str.h"
#include "util.h"

namespace {

// Creates a temporary file or directory by trying numbered names in one directory until an
// exclusive create succeeds. File_MakeTemp picks the directory and prefix, File_MakeTempCreate
// supplies the naming callback, and File_MakeTempEx runs the loop. On success the caller owns the
// returned path and, for a file, the open descriptor; on failure the result is -1 with the reason
// in errno.
constexpr uint32_t kMaxAttempts = 0x3FFFFFFF;

char *FileMakeTempCreateName(uint32_t number, void *data) {
  return Str_SafeAsprintf(nullptr, "%s%u", static_cast<const char *>(data), number);
}

}  // namespace

int File_MakeTempEx(const char *dir, bool createTempFile, File_MakeTempCreateNameFunc createName,
                    void *createNameData, char **presult) {
  if (dir == nullptr || createName == nullptr || presult == nullptr) {
    errno = EFAULT;
    return -1;
  }
  *presult = nullptr;
  if (FileIO_RefusesByName()) {
    return -1;
  }
  const char *kind = createTempFile ? "file" : "directory";
  char *path = nullptr;
  uint32_t number = 0;
  for (uint32_t attempt = 0; attempt < kMaxAttempts; attempt++) {
    number += (FileSimpleRandom() >> 8) & 0xFF;
    // The low bit keeps the two kinds apart: from 10, a step of 5 gives 15 for a file and 14 for a
    // directory, so both can share a prefix without competing for a number.
    number = createTempFile ? (number | 1) : (number & ~1u);
    char *name = createName(number, createNameData);
    if (name == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    free(path);
    path = Str_SafeAsprintf(nullptr, "%s/%s", dir, name);
    free(name);
    int result = createTempFile ? filesys::Open(path, O_RDWR | O_CREAT | O_EXCL, 0600)
                                : filesys::Mkdir(path, 0700);
    if (result >= 0) {
      *presult = path;
      return result;
    }
    // Only a name that is already taken leads to another try. errno is saved first because logging
    // and freeing may change it.
    if (errno != EEXIST) {
      int error = errno;
      Log("FILE: Failed to create temporary %s \"%s\": %s.\n", kind, path,
          Err_ErrnoToString(error));
      free(path);
      errno = error;
      return -1;
    }
  }
  Warning("FILE: Failed to create temporary %s \"%s\": The name space is full.\n", kind,
          path != nullptr ? path : "");
  free(path);
  errno = EAGAIN;
  return -1;
}

int File_MakeTempCreate(const char *dir, const char *prefix, char **presult) {
  return File_MakeTempEx(dir, true, FileMakeTempCreateName, const_cast<char *>(prefix), presult);
}

int File_MakeTemp(const char *tag, char **presult) {
  if (presult == nullptr) {
    errno = EFAULT;
    return -1;
  }
  *presult = nullptr;
  char *dir = nullptr;
  char *prefix = nullptr;
  // A full path supplies both the directory and the prefix; any other tag is only a prefix inside
  // the safe temporary directory.
  if (tag != nullptr && File_IsFullPath(tag)) {
    File_GetPathName(tag, &dir, &prefix);
  } else {
    dir = File_GetSafeTmpDir(true);
    if (dir == nullptr) {
      errno = ENOENT;
      return -1;
    }
    prefix = Util_SafeStrdup(tag != nullptr ? tag : "ostrel");
  }
  int result = File_MakeTempCreate(dir, prefix, presult);
  int error = errno;
  free(dir);
  free(prefix);
  errno = error;
  return result;
}
