/*
 * A minimal FUSE file system with one file, "flat", served straight from a file of the host: the
 * reference that the flat-read benchmark measures the disk daemon against. It uses the same
 * libfuse, the same mount options and the same single-threaded loop as the daemon; every read is
 * one pread(2) into libfuse's buffer.
 *
 *   bench_fusePassthrough FILE MOUNTPOINT READY_FD
 *
 * Mounts on MOUNTPOINT in a session of its own, writes one byte to READY_FD once the kernel's
 * init has reached it, and serves until unmounted or sent SIGTERM. Needs root.
 */
#define FUSE_USE_VERSION 26

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int gFile = -1;
int gReadyFd = -1;

int PassthroughGetattr(const char *path, struct stat *status) {
  memset(status, 0, sizeof *status);
  if (strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0555;
    status->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, "/flat") != 0) {
    return -ENOENT;
  }
  return fstat(gFile, status) == 0 ? 0 : -errno;
}

int PassthroughReaddir(const char *path, void *buffer, fuse_fill_dir_t filler, off_t offset,
                       struct fuse_file_info * /*info*/) {
  if (strcmp(path, "/") != 0 || offset != 0) {
    return -ENOENT;
  }
  struct stat status;
  PassthroughGetattr("/flat", &status);
  filler(buffer, "flat", &status, 0);
  return 0;
}

int PassthroughRead(const char *path, char *buffer, size_t size, off_t offset,
                    struct fuse_file_info * /*info*/) {
  if (strcmp(path, "/flat") != 0) {
    return -ENOENT;
  }
  ssize_t got = pread(gFile, buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

void *PassthroughInit(struct fuse_conn_info *connection) {
  connection->want |= FUSE_CAP_BIG_WRITES & connection->capable;
  char ready = 0;
  if (write(gReadyFd, &ready, 1) != 1) {
    perror("ready");
  }
  close(gReadyFd);
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s FILE MOUNTPOINT READY_FD\n", argv[0]);
    return 2;
  }
  gFile = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (gFile < 0) {
    perror(argv[1]);
    return 1;
  }
  gReadyFd = atoi(argv[3]);
  // A session of its own, as the disk daemon has once it detached: the scheduler then treats
  // both servers alike.
  setsid();

  struct fuse_operations operations = {};
  operations.getattr = PassthroughGetattr;
  operations.read = PassthroughRead;
  operations.readdir = PassthroughReaddir;
  operations.init = PassthroughInit;

  // The daemon's options for a read-write disk.
  struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  if (fuse_opt_add_arg(&args, "fusePassthrough") != 0 || fuse_opt_add_arg(&args, "-o") != 0 ||
      fuse_opt_add_arg(&args, "allow_other,nonempty,default_permissions") != 0) {
    return 1;
  }
  struct fuse_chan *channel = fuse_mount(argv[2], &args);
  if (channel == nullptr) {
    fprintf(stderr, "cannot mount on %s\n", argv[2]);
    return 1;
  }
  struct fuse *fuse = fuse_new(channel, &args, &operations, sizeof operations, nullptr);
  int result = 1;
  if (fuse != nullptr) {
    struct fuse_session *session = fuse_get_session(fuse);
    if (fuse_set_signal_handlers(session) == 0) {
      result = fuse_loop(fuse) == 0 ? 0 : 1;
      fuse_remove_signal_handlers(session);
    }
  }
  fuse_unmount(argv[2], channel);
  if (fuse != nullptr) {
    fuse_destroy(fuse);
  }
  fuse_opt_free_args(&args);
  return result;
}
