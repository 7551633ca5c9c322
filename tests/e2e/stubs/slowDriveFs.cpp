/*
 * A FUSE file system of the tests' own that passes every path through to the folder
 * SLOWDRIVE_BACKING names, as a drive that writes back slowly does: while the file SLOWDRIVE_SLOW
 * names exists, each fsync is answered only after SLOWDRIVE_FSYNC_MS milliseconds (its data is made
 * durable first). Each slow fsync adds "fsync held" to the file SLOWDRIVE_TOLD names as it starts
 * and "fsync done" as it is answered. Files and folders it makes are the caller's. Arguments are
 * fuse_main's (the mount point, -f, -o allow_other ...).
 */
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// Opened once in main before fuse_main and never closed; each path-based operation resolves names
// relative to it.
int gBacking = -1;
const char *gSlow = nullptr;
const char *gTold = nullptr;
// Milliseconds, read with atol: text that is no number gives 0, so a slow fsync then adds both its
// lines with no wait between them.
long gFsyncMs = 0;

// FUSE paths start with a slash, and the *at calls ignore their folder descriptor for an absolute
// path, so the slash must go: "/a/b" becomes "a/b", and the root "/" becomes ".", since an empty
// name would fail.
std::string In(const char *path) {
  return path[1] == '\0' ? "." : path + 1;
}

// FUSE wants errors as negative errno values, while counts such as a read's pass unchanged. The
// argument must be the call just made, before anything else can set errno.
int Result(int result) {
  return result < 0 ? -errno : result;
}

// Opened and closed for each line, so a line can be read by others as soon as this returns. A file
// that can't be opened is passed over silently.
void Tell(const char *what) {
  FILE *told = fopen(gTold, "a");
  if (told != nullptr) {
    fputs(what, told);
    fclose(told);
  }
}

/* What it made is the caller's, as a drive of hers holds it. */
void GiveToCaller(const char *path) {
  // The context belongs to the request being handled, so this may only be called from within an
  // operation.
  struct fuse_context *caller = fuse_get_context();
  fchownat(gBacking, In(path).c_str(), caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW);
}

void *Init(struct fuse_conn_info *, struct fuse_config *config) {
  // Inode numbers come from the backing files' own stat, and the zero timeouts below make the
  // kernel ask again instead of relying on names and attributes it has kept.
  config->use_ino = 1;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  return nullptr;
}

int GetAttr(const char *path, struct stat *status, struct fuse_file_info *file) {
  // With an open file its descriptor answers, whatever has become of the name; otherwise a
  // symbolic link is described itself, not its target.
  return file != nullptr ? Result(fstat(static_cast<int>(file->fh), status))
                         : Result(fstatat(gBacking, In(path).c_str(), status, AT_SYMLINK_NOFOLLOW));
}

int Open(const char *path, struct fuse_file_info *file) {
  int fd = openat(gBacking, In(path).c_str(), (file->flags & ~O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) {
    return -errno;
  }
  // The descriptor is owned by the open file from here: reads, writes and fsyncs use it until
  // Release closes it.
  file->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Create(const char *path, mode_t mode, struct fuse_file_info *file) {
  int fd = openat(gBacking, In(path).c_str(), file->flags | O_CLOEXEC, mode);
  if (fd < 0) {
    return -errno;
  }
  GiveToCaller(path);
  file->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Read(const char *, char *buffer, size_t size, off_t offset, struct fuse_file_info *file) {
  return Result(static_cast<int>(pread(static_cast<int>(file->fh), buffer, size, offset)));
}

int Write(const char *, const char *buffer, size_t size, off_t offset,
          struct fuse_file_info *file) {
  return Result(static_cast<int>(pwrite(static_cast<int>(file->fh), buffer, size, offset)));
}

int Fsync(const char *, int, struct fuse_file_info *file) {
  // The outcome is taken first, so that neither the wait nor the calls for it can change what is
  // answered. The slow file is looked for once per fsync: removing it during a wait does not
  // shorten that wait.
  int result = Result(fsync(static_cast<int>(file->fh)));
  if (access(gSlow, F_OK) == 0) {
    Tell("fsync held\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(gFsyncMs));
    Tell("fsync done\n");
  }
  return result;
}

int Release(const char *, struct fuse_file_info *file) {
  close(static_cast<int>(file->fh));
  return 0;
}

int Truncate(const char *path, off_t size, struct fuse_file_info *file) {
  if (file != nullptr) {
    return Result(ftruncate(static_cast<int>(file->fh), size));
  }
  int fd = openat(gBacking, In(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return -errno;
  }
  // Kept before close, which may set errno itself.
  int result = Result(ftruncate(fd, size));
  close(fd);
  return result;
}

int Unlink(const char *path) {
  return Result(unlinkat(gBacking, In(path).c_str(), 0));
}

int MakeDirectory(const char *path, mode_t mode) {
  int result = Result(mkdirat(gBacking, In(path).c_str(), mode));
  if (result == 0) {
    GiveToCaller(path);
  }
  return result;
}

int RemoveDirectory(const char *path) {
  return Result(unlinkat(gBacking, In(path).c_str(), AT_REMOVEDIR));
}

int Rename(const char *from, const char *to, unsigned int flags) {
  // The flags go on to the kernel, so RENAME_NOREPLACE or RENAME_EXCHANGE is honoured or refused
  // by the backing file system.
  return Result(renameat2(gBacking, In(from).c_str(), gBacking, In(to).c_str(), flags));
}

int Link(const char *from, const char *to) {
  return Result(linkat(gBacking, In(from).c_str(), gBacking, In(to).c_str(), 0));
}

int Symlink(const char *target, const char *path) {
  // The target is stored as given, without In: it is the link's text, not a path within this file
  // system.
  int result = Result(symlinkat(target, gBacking, In(path).c_str()));
  if (result == 0) {
    GiveToCaller(path);
  }
  return result;
}

int ReadLink(const char *path, char *buffer, size_t size) {
  // One byte is left for the terminator, which readlinkat does not write: with size 8, a target of
  // ten characters is cut to seven. Success is answered as 0, not as the length.
  ssize_t length = readlinkat(gBacking, In(path).c_str(), buffer, size - 1);
  if (length < 0) {
    return -errno;
  }
  buffer[length] = '\0';
  return 0;
}

int Chmod(const char *path, mode_t mode, struct fuse_file_info *) {
  return Result(fchmodat(gBacking, In(path).c_str(), mode, 0));
}

int Chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *) {
  return Result(fchownat(gBacking, In(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int Utimens(const char *path, const struct timespec times[2], struct fuse_file_info *) {
  return Result(utimensat(gBacking, In(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int Statfs(const char *, struct statvfs *status) {
  return Result(fstatvfs(gBacking, status));
}

int ReadDir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
            enum fuse_readdir_flags) {
  int fd = openat(gBacking, In(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Once fdopendir succeeds the stream owns fd, and closedir closes both; only when it fails must
  // fd be closed here.
  DIR *folder = fd >= 0 ? fdopendir(fd) : nullptr;
  if (folder == nullptr) {
    if (fd >= 0) {
      close(fd);
    }
    return -errno;
  }
  while (struct dirent *entry = readdir(folder)) {
    // Offset 0 tells libfuse that the whole listing is given in one call, which is why the offset
    // asked for is not used.
    fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  closedir(folder);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *backing = getenv("SLOWDRIVE_BACKING");
  gSlow = getenv("SLOWDRIVE_SLOW");
  gTold = getenv("SLOWDRIVE_TOLD");
  const char *fsyncMs = getenv("SLOWDRIVE_FSYNC_MS");
  if (backing == nullptr || gSlow == nullptr || gTold == nullptr || fsyncMs == nullptr) {
    fputs("slowDriveFs: SLOWDRIVE_BACKING, _SLOW, _TOLD and _FSYNC_MS set it up\n", stderr);
    return 2;
  }
  gFsyncMs = atol(fsyncMs);
  // O_PATH suffices as a base for the *at calls. Opening it before fuse_main keeps the folder
  // reachable even if the mount covers it, or if libfuse changes the working directory on going to
  // the background.
  gBacking = open(backing, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (gBacking < 0) {
    perror(backing);
    return 2;
  }
  // Zeroed, so that operations not set below are null and libfuse treats them as not provided.
  struct fuse_operations operations = {};
  operations.init = Init;
  operations.getattr = GetAttr;
  operations.open = Open;
  operations.create = Create;
  operations.read = Read;
  operations.write = Write;
  operations.fsync = Fsync;
  operations.release = Release;
  operations.truncate = Truncate;
  operations.unlink = Unlink;
  operations.mkdir = MakeDirectory;
  operations.rmdir = RemoveDirectory;
  operations.rename = Rename;
  operations.link = Link;
  operations.symlink = Symlink;
  operations.readlink = ReadLink;
  operations.chmod = Chmod;
  operations.chown = Chown;
  operations.utimens = Utimens;
  operations.statfs = Statfs;
  operations.readdir = ReadDir;
  return fuse_main(argc, argv, &operations, nullptr);
}
