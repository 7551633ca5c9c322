/*
 * A FUSE file system of the tests' own with one folder, /x, whose daemon stops answering as a
 * stopped or hostile one does: it answers every request until /x has been opened as a folder
 * (from the start with STALLFS_ALWAYS set), then holds each getattr of /x until the file that
 * STALLFS_RELEASE names exists. Each held getattr adds a line to the file STALLFS_TOLD names.
 * Arguments are fuse_main's (the mount point, -f, -o ...).
 */
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> gOpened{false};
const char *gRelease = nullptr;
const char *gTold = nullptr;

void *Init(struct fuse_conn_info *, struct fuse_config *config) {
  // Every look is asked of the daemon: nothing the kernel keeps answers for it.
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  config->use_ino = 1;
  return nullptr;
}

void Hold() {
  FILE *told = fopen(gTold, "a");
  if (told != nullptr) {
    fputs("getattr /x held\n", told);
    fclose(told);
  }
  while (access(gRelease, F_OK) != 0) {
    usleep(50 * 1000);
  }
}

int GetAttr(const char *path, struct stat *status, struct fuse_file_info *) {
  memset(status, 0, sizeof *status);
  if (strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_ino = 1;
    status->st_nlink = 3;
    return 0;
  }
  if (strcmp(path, "/x") != 0) {
    return -ENOENT;
  }
  if (gOpened) {
    Hold();
  }
  status->st_mode = S_IFDIR | 0777;
  status->st_ino = 2;
  status->st_nlink = 2;
  return 0;
}

int OpenDir(const char *path, struct fuse_file_info *) {
  if (strcmp(path, "/x") == 0) {
    gOpened = true;
  }
  return 0;
}

int ReadDir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
            enum fuse_readdir_flags) {
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  if (strcmp(path, "/") == 0) {
    fill(buffer, "x", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  gRelease = getenv("STALLFS_RELEASE");
  gTold = getenv("STALLFS_TOLD");
  if (gRelease == nullptr || gTold == nullptr) {
    fputs("stallFs: STALLFS_RELEASE and STALLFS_TOLD name its files\n", stderr);
    return 2;
  }
  gOpened = getenv("STALLFS_ALWAYS") != nullptr;
  struct fuse_operations operations = {};
  operations.init = Init;
  operations.getattr = GetAttr;
  operations.opendir = OpenDir;
  operations.readdir = ReadDir;
  return fuse_main(argc, argv, &operations, nullptr);
}
