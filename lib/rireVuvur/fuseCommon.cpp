/*
 * Run files of a mounted disk.
 */
#include <errno.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdlib>

#include "id.h"
#include "log.h"
#include "panic.h"
#include "posix.h"
#include "rireVuvur.h"
#include "rireVuvurInt.h"
#include "str.h"

void FuseCommonRemoveRunFiles(uint64_t ID) {
  char *directory = Str_Asprintf(nullptr, "%s/%" PRIu64, RireVuvurGetRunDirectory(), ID);
  if (directory == nullptr) {
    Panic("MEM_ALLOC %s:%d\n", "lib/rireVuvur/fuseCommon", __LINE__);
  }
  char *infoPath = Str_Asprintf(nullptr, "%s.info", directory);
  if (infoPath == nullptr) {
    Panic("MEM_ALLOC %s:%d\n", "lib/rireVuvur/fuseCommon", __LINE__);
  }
  // rmdir and unlink act on the entry itself: a symbolic link is never followed, and a private
  // directory that is still a mount point or not empty stays, and with it the info file.
  uid_t saved = Id_BeginRoot();
  Posix_Rmdir(directory);
  struct stat status;
  if (Posix_Lstat(directory, &status) != 0 && errno == ENOENT) {
    Posix_Unlink(infoPath);
  }
  Id_EndRoot(saved);
  free(infoPath);
  free(directory);
}
