/*
 * A minimal FUSE file system with one file, "flat", served straight from a file of the host: the
 * reference that the flat-read benchmark measures the disk daemon against. It uses the same
 * libfuse, the same mount options, the same kernel cache setting and the same single-threaded
 * loop as the daemon; every read is one pread(2) into libfuse's buffer, every write one pwrite(2),
 * fsync one fdatasync(2).
 *
 *   bench_fusePassthrough FILE MOUNTPOINT READY_FD
 *
 * Mounts on MOUNTPOINT in a session of its own, writes one byte to READY_FD once the kernel's
 * init has reached it, and serves until unmounted or sent SIGTERM. Needs root.
 */
#define FUSE_USE_VERSION 312

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int gFile = -1;
int gReadyFd = -1;

int PassthroughGetattr(const char *path, struct stat *status, struct fuse_file_info * /*info*/) {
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
                       struct fuse_file_info * /*info*/, enum fuse_readdir_flags /*flags*/) {
  if (strcmp(path, "/") != 0 || offset != 0) {
    return -ENOENT;
  }
  struct stat status;
  PassthroughGetattr("/flat", &status, nullptr);
  filler(buffer, "flat", &status, 0, static_cast<enum fuse_fill_dir_flags>(0));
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

int PassthroughWrite(const char *path, const char *buffer, size_t size, off_t offset,
                     struct fuse_file_info * /*info*/) {
  if (strcmp(path, "/flat") != 0) {
    return -ENOENT;
  }
  ssize_t done = pwrite(gFile, buffer, size, offset);
  return done < 0 ? -errno : static_cast<int>(done);
}

int PassthroughFsync(const char * /*path*/, int /*dataOnly*/, struct fuse_file_info * /*info*/) {
  return fdatasync(gFile) == 0 ? 0 : -errno;
}

void *PassthroughInit(struct fuse_conn_info * /*connection*/, struct fuse_config *config) {
  config->kernel_cache = 1;
  char ready = 0;
  if (write(gReadyFd, &ready, 1) != 1) {
    perror("ready");
  }
  close(gReadyFd);
  return nullptr;
}

struct fuse *gFuse = nullptr;

/* SIGTERM ends the loop; the unmount follows on the main path. */
void PassthroughStop(int /*signalNumber*/) {
  if (gFuse != nullptr) {
    fuse_exit(gFuse);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s FILE MOUNTPOINT READY_FD\n", argv[0]);
    return 2;
  }
  gFile = open(argv[1], O_RDWR | O_CLOEXEC);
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
  operations.write = PassthroughWrite;
  operations.fsync = PassthroughFsync;
  operations.readdir = PassthroughReaddir;
  operations.init = PassthroughInit;

  // The daemon's options for a read-write disk.
  struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  if (fuse_opt_add_arg(&args, "fusePassthrough") != 0 || fuse_opt_add_arg(&args, "-o") != 0 ||
      fuse_opt_add_arg(&args, "allow_other,default_permissions") != 0) {
    return 1;
  }
  gFuse = fuse_new(&args, &operations, sizeof operations, nullptr);
  if (gFuse == nullptr) {
    fprintf(stderr, "cannot start libfuse\n");
    return 1;
  }
  if (fuse_mount(gFuse, argv[2]) != 0) {
    fprintf(stderr, "cannot mount on %s\n", argv[2]);
    fuse_destroy(gFuse);
    return 1;
  }
  struct sigaction action = {};
  action.sa_handler = PassthroughStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  // The daemon's single-threaded loop.
  int result = fuse_loop(gFuse) == 0 ? 0 : 1;
  fuse_unmount(gFuse);
  fuse_destroy(gFuse);
  fuse_opt_free_args(&args);
  return result;
}
