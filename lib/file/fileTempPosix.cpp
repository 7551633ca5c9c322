/*
 * The safe temporary directory and temporary files.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "file.h"
#include "str.h"
#include "util.h"

char *File_GetSafeTmpDir(bool) { return nullptr; }

int File_MakeTempEx(const char *dir, bool createTempFile, File_MakeTempCreateNameFunc createName,
                    void *createNameData, char **presult) {
  if (dir == nullptr || createName == nullptr) {
    errno = EFAULT;
    return -1;
  }
  for (uint32_t number = createTempFile ? 1 : 0; number < 0x3FFFFFFF; number += 2) {
    char *name = createName(number, createNameData);
    char *path = Str_SafeAsprintf(nullptr, "%s/%s", dir, name);
    free(name);
    int result = createTempFile ? open(path, O_RDWR | O_CREAT | O_EXCL, 0600) : mkdir(path, 0700);
    if (result >= 0) {
      *presult = path;
      return result;
    }
    free(path);
    if (errno != EEXIST) {
      return -1;
    }
  }
  errno = EAGAIN;
  return -1;
}

int File_MakeTempCreate(const char *, const char *, char **) { return -1; }
int File_MakeTemp(const char *, char **) { return -1; }
