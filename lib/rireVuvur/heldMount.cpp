/*
 * Mounts held by the descriptors that were checked. A run that decided to remove a mount opens
 * its way with no link followed, checks the mount it reached (its mount ID, its unique mount ID,
 * that the descriptor is its root) and then acts through those descriptors only: a name looked
 * up again after the check could lead anywhere a user's renames take it. A name a mount stands
 * on is no anchor either: the kernel refuses to rename or remove it only in a mount namespace
 * where it is a mount point, and a user who made her own namespace before the mount may rename,
 * exchange or remove it there, and put a link in its place.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/btrfs.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "posix.h"
#include "rireVuvurInt.h"

namespace {

/* The attribute statx gives the root of a mount (Linux 5.8), which older headers lack. */
constexpr uint64_t kAttributeMountRoot = 0x2000;

RireVuvurUnmountSeamFn gUnmountSeam = nullptr;

/* Whether fd (of a mount's root) is the root of the mount it lies on. */
bool IsMountRoot(int fd) {
  struct statx status;
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &status) != 0 ||
      (status.stx_attributes_mask & kAttributeMountRoot) == 0) {
    return false;
  }
  return (status.stx_attributes & kAttributeMountRoot) != 0;
}

/* The names of the folder at/name (its own descriptor is closed), "." and ".." left out. */
std::vector<std::string> NamesIn(int at, const char *name) {
  std::vector<std::string> names;
  int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *folder = fd >= 0 ? fdopendir(fd) : nullptr;
  if (folder == nullptr) {
    if (fd >= 0) {
      close(fd);
    }
    return names;
  }
  for (struct dirent *entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(folder);
  return names;
}

/* Whether the file system of the device (major, minor) still lives, used by something that is
 * no process of this namespace's /proc (a loop device bound to a file of it, a descriptor in
 * flight, a copy of the mount elsewhere): a block device that cannot be opened exclusively, a
 * file system of its own (FUSE) whose backing-device entry stands. False when nothing tells. */
bool FileSystemStillLives(unsigned major, unsigned minor) {
  std::string device = std::to_string(major) + ":" + std::to_string(minor);
  if (major == 0) {
    int entry = Posix_Open(("/sys/class/bdi/" + device).c_str(), O_PATH | O_CLOEXEC);
    if (entry >= 0) {
      close(entry);
    }
    return entry >= 0;
  }
  // The device's node in /dev, by its kernel name.
  int uevent = Posix_Open(("/sys/dev/block/" + device + "/uevent").c_str(), O_RDONLY | O_CLOEXEC);
  char text[1024] = {};
  ssize_t got = uevent >= 0 ? read(uevent, text, sizeof text - 1) : -1;
  if (uevent >= 0) {
    close(uevent);
  }
  const char *name = got > 0 ? strstr(text, "DEVNAME=") : nullptr;
  if (name == nullptr) {
    return false;
  }
  std::string node =
      "/dev/" + std::string(name + strlen("DEVNAME="), strcspn(name, "\n") - strlen("DEVNAME="));
  int fd = Posix_Open(node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  return errno == EBUSY;
}

}  // namespace

int RireVuvurOpenFolderWithoutLinks(const char *path, int accessFlags) {
  int fd = Posix_OpenAt2(AT_FDCWD, path, accessFlags | O_DIRECTORY | O_CLOEXEC,
                         RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0 || errno != ENOSYS) {
    return fd;
  }
  // No openat2: a walk, one name at a time, none of them followed when a link.
  int at = Posix_Open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string rest = path;
  while (at >= 0 && !rest.empty()) {
    size_t slash = rest.find('/');
    std::string name = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (name.empty() || name == ".") {
      continue;
    }
    int next =
        name == ".." ? -1 : openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = name == ".." ? EXDEV : errno;
    close(at);
    at = next;
    errno = error;
  }
  if (at < 0 || accessFlags == O_PATH) {
    return at;
  }
  // The folder reached, opened as asked through the descriptor of it.
  int opened = openat(at, ".", accessFlags | O_DIRECTORY | O_CLOEXEC);
  int error = errno;
  close(at);
  errno = error;
  return opened;
}

bool RireVuvurHoldMount(const std::string &mountPoint, long mountId, uint64_t uniqueId,
                        RireVuvurHeldMount *held) {
  RireVuvurReleaseMount(held);
  size_t slash = mountPoint.rfind('/');
  if (mountPoint.empty() || mountPoint[0] != '/' || slash == std::string::npos ||
      slash + 1 == mountPoint.size()) {
    return false;
  }
  held->name = mountPoint.substr(slash + 1);
  if (held->name == "." || held->name == "..") {
    return false;
  }
  std::string folder = slash == 0 ? "/" : mountPoint.substr(0, slash);
  held->folder = RireVuvurOpenFolderWithoutLinks(folder.c_str(), O_PATH);
  if (held->folder >= 0) {
    held->root =
        openat(held->folder, held->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  // The mount reached is the one seen on top at that name: it must be the one checked, and the
  // descriptor its root (not a folder of the mount below that happens to be reached).
  bool same = held->root >= 0 && mountId >= 0 && FuseCommonMountIdOf(held->root) == mountId &&
              (uniqueId == 0 || FuseCommonUniqueMountIdOf(held->root) == uniqueId) &&
              FuseCommonMountIdOf(held->folder) != mountId && IsMountRoot(held->root);
  if (!same) {
    RireVuvurReleaseMount(held);
  }
  return same;
}

void RireVuvurReleaseMount(RireVuvurHeldMount *held) {
  if (held->root >= 0) {
    close(held->root);
  }
  if (held->folder >= 0) {
    close(held->folder);
  }
  held->root = -1;
  held->folder = -1;
}

int RireVuvurDetachHeld(const RireVuvurHeldMount *held) {
  if (held->root < 0) {
    return EBADF;
  }
  // The descriptor's own name: the kernel follows its magic link to exactly the mount held.
  std::string self = "/proc/self/fd/" + std::to_string(held->root);
  return umount2(self.c_str(), MNT_DETACH) == 0 ? 0 : errno;
}

bool RireVuvurHeldMountLiesOn(const RireVuvurHeldMount *held, const std::string &deviceName) {
  if (held->root < 0 || deviceName.empty() || deviceName.find('/') != std::string::npos) {
    return false;
  }
  // A file system whose superblock has an anonymous device number (btrfs, which may span several
  // devices) tells its devices itself: asked through its root, it must have just the one, and
  // the kernel's list of its devices (named by the kernel, from its own ID) must be that one.
  int root = openat(held->root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    return false;
  }
  struct btrfs_ioctl_fs_info_args info;
  memset(&info, 0, sizeof info);
  bool asked = ioctl(root, BTRFS_IOC_FS_INFO, &info) == 0;
  close(root);
  if (!asked || info.num_devices != 1) {
    return false;
  }
  char fsid[40];
  const unsigned char *id = info.fsid;
  snprintf(fsid, sizeof fsid,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
           id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13],
           id[14], id[15]);
  int devices = Posix_Open(("/sys/fs/btrfs/" + std::string(fsid) + "/devices").c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (devices < 0) {
    return false;
  }
  std::vector<std::string> names = NamesIn(devices, ".");
  close(devices);
  return names.size() == 1 && names[0] == deviceName;
}

RireVuvurUnmountSeamFn RireVuvurSetUnmountSeam(RireVuvurUnmountSeamFn seam) {
  RireVuvurUnmountSeamFn previous = gUnmountSeam;
  gUnmountSeam = seam;
  return previous;
}

void RireVuvurUnmountSeam(RireVuvurUnmountStep step) {
  if (gUnmountSeam != nullptr) {
    gUnmountSeam(step);
  }
}

bool RireVuvurFolderIsMountRoot(int fd) {
  return IsMountRoot(fd);
}

std::string RireVuvurFolderPlace(int fd) {
  char place[PATH_MAX + 1] = {};
  ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), place, PATH_MAX);
  return length > 0 ? std::string(place, static_cast<size_t>(length)) : "";
}

std::string RireVuvurFolderHandle(int fd) {
  // Room for any handle the kernel gives (MAX_HANDLE_SZ).
  constexpr unsigned kHandleRoom = 128;
  alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + kHandleRoom] = {};
  auto *handle = reinterpret_cast<struct file_handle *>(buffer);
  handle->handle_bytes = kHandleRoom;
  int mountId = -1;
  if (name_to_handle_at(fd, "", handle, &mountId, AT_EMPTY_PATH) != 0 ||
      handle->handle_bytes > kHandleRoom) {
    return "";
  }
  std::string text = std::to_string(handle->handle_type) + ":";
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned i = 0; i < handle->handle_bytes; i++) {
    text += kDigits[handle->f_handle[i] >> 4];
    text += kDigits[handle->f_handle[i] & 0xf];
  }
  return text;
}

namespace {

/* A covered folder's text that names the process holding it, "held:<pid>:<descriptor>", instead
 * of a file handle. */
constexpr char kHolderPrefix[] = "held:";
/* The holder's descriptors: the folder, the kernel's mount table, and (until it has said its
 * process id) the pipe it says it on. */
constexpr int kHolderFolderFd = 3;
constexpr int kHolderTableFd = 4;
constexpr int kHolderGoFd = 5;
constexpr int kHolderSaysFd = 6;

/* Whether a mount stands right on the folder fd (on its mount, at its place). */
bool MountStandsOn(int fd) {
  long mountId = FuseCommonMountIdOf(fd);
  std::string place = RireVuvurFolderPlace(fd);
  std::vector<FuseMountEntry> entries;
  if (mountId < 0 || place.empty() || !FuseCommonReadMountTable(&entries)) {
    return true;  // cannot tell: keep holding
  }
  for (const FuseMountEntry &entry : entries) {
    if (entry.parentId == mountId && entry.mountPoint == place && entry.id != mountId) {
      return true;
    }
  }
  return false;
}

/* The holder's life: root's alone (no user may signal, stop or trace it), out of the run's
 * session (no terminal's signal reaches it), holding only the folder (not the run's working
 * folder either). It waits for the run to be done with mount(8) (the go pipe closed), then for
 * the mount on the folder to go, and ends. */
[[noreturn]] void RunHolder(int folder, int go, int says) {
  int table = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  int kept[] = {fcntl(folder, F_DUPFD, 10), fcntl(table, F_DUPFD, 10), fcntl(go, F_DUPFD, 10),
                fcntl(says, F_DUPFD, 10)};
  bool ready = table >= 0 && nothing >= 0 && kept[0] >= 0 && kept[1] >= 0 && kept[2] >= 0 &&
               kept[3] >= 0 && dup2(nothing, 0) == 0 && dup2(nothing, 1) == 1 &&
               dup2(nothing, 2) == 2 && dup2(kept[0], kHolderFolderFd) == kHolderFolderFd &&
               dup2(kept[1], kHolderTableFd) == kHolderTableFd &&
               dup2(kept[2], kHolderGoFd) == kHolderGoFd &&
               dup2(kept[3], kHolderSaysFd) == kHolderSaysFd &&
               syscall(SYS_close_range, kHolderSaysFd + 1, ~0U, 0) == 0 &&
               // The run's working folder (the caller's) is no part of what it holds: kept, it
               // would keep the mount it lies on busy for as long as the holder lives. The
               // folder held serves instead.
               fchdir(kHolderFolderFd) == 0 && setsid() >= 0 && setresuid(0, 0, 0) == 0 &&
               setgroups(0, nullptr) == 0 && setresgid(0, 0, 0) == 0;
  RireVuvurDefaultSignals();
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  pid_t self = ready ? getpid() : 0;
  (void)!write(kHolderSaysFd, &self, sizeof self);
  close(kHolderSaysFd);
  if (!ready) {
    _exit(1);
  }
  char byte;
  ssize_t got;
  do {
    got = read(kHolderGoFd, &byte, 1);
  } while (got > 0 || (got < 0 && errno == EINTR));
  close(kHolderGoFd);
  while (MountStandsOn(kHolderFolderFd)) {
    // The table's descriptor reports every change of the namespace's mounts.
    struct pollfd change = {kHolderTableFd, POLLPRI, 0};
    poll(&change, 1, 60000);
    if (lseek(kHolderTableFd, 0, SEEK_SET) != 0) {
      poll(nullptr, 0, 1000);
    }
    char skim[4096];
    while (read(kHolderTableFd, skim, sizeof skim) > 0) {
    }
  }
  _exit(0);
}

/* The folder the holder named by text holds, taken from it (O_PATH, close-on-exec); -1 when the
 * text names none or the process cannot be asked. The folder is checked by the caller, whoever
 * holds it. */
int TakeFromHolder(const std::string &text) {
  std::string rest = text.substr(strlen(kHolderPrefix));
  size_t colon = rest.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size() ||
      rest.find_first_not_of("0123456789:") != std::string::npos ||
      rest.find(':', colon + 1) != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  long pid = strtol(rest.substr(0, colon).c_str(), nullptr, 10);
  long fd = strtol(rest.substr(colon + 1).c_str(), nullptr, 10);
  if (pid <= 0 || pid > INT_MAX || fd < 0 || fd > INT_MAX) {
    errno = EINVAL;
    return -1;
  }
  int process = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (process < 0) {
    return -1;
  }
  int taken = static_cast<int>(syscall(SYS_pidfd_getfd, process, static_cast<int>(fd), 0));
  int error = errno;
  close(process);
  errno = error;
  return taken;
}

/* The folder a handle text of RireVuvurFolderHandle names, opened O_PATH on the mount of at (a
 * descriptor opened for reading: the kernel takes no O_PATH one there); -1 when it cannot be. */
int OpenFolderByHandle(int at, const std::string &text) {
  constexpr unsigned kHandleRoom = 128;
  size_t colon = text.find(':');
  size_t digits = colon == std::string::npos ? 0 : text.size() - colon - 1;
  if (colon == std::string::npos || colon == 0 || digits == 0 || digits % 2 != 0 ||
      digits / 2 > kHandleRoom ||
      text.find_first_not_of("0123456789abcdef", colon + 1) != std::string::npos ||
      text.find_first_not_of("-0123456789") < colon) {
    errno = EINVAL;
    return -1;
  }
  alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + kHandleRoom] = {};
  auto *handle = reinterpret_cast<struct file_handle *>(buffer);
  handle->handle_type = atoi(text.substr(0, colon).c_str());
  handle->handle_bytes = static_cast<unsigned>(digits / 2);
  for (unsigned i = 0; i < handle->handle_bytes; i++) {
    handle->f_handle[i] =
        static_cast<unsigned char>(strtoul(text.substr(colon + 1 + 2 * i, 2).c_str(), nullptr, 16));
  }
  return open_by_handle_at(at, handle, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

/* Whether only root may change the names in the folder fd: a name looked up there is one no user
 * can turn elsewhere, in any namespace. */
bool OnlyRootChangesNamesIn(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == 0 &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

RireVuvurHeldUnmount RireVuvurUnmountHeld(RireVuvurHeldMount *held,
                                          const std::string &coveredHandle, uint64_t parentUniqueId,
                                          int *error) {
  *error = 0;
  if (held->root < 0) {
    *error = EBADF;
    return RIREVUVUR_HELD_FAILED;
  }
  // Nothing may stand on it, and it must stand right on the mount of the folder it covers.
  std::vector<uint64_t> on;
  uint64_t uniqueId = FuseCommonUniqueMountIdOf(held->root);
  uint64_t under = 0;
  if (uniqueId == 0 || !FuseCommonListMounts(uniqueId, &on) ||
      FuseCommonUniqueMountParent(uniqueId, &under) <= 0) {
    *error = ENOSYS;  // this kernel cannot tell what stands on it
    return RIREVUVUR_HELD_FAILED;
  }
  if (!on.empty()) {
    return RIREVUVUR_HELD_COVERED;
  }
  struct statx status;
  if (statx(held->root, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &status) != 0) {
    *error = errno;
    return RIREVUVUR_HELD_FAILED;
  }
  // The way to it that holds no reference of its own: the folder it covers, on the mount below.
  // The kernel's unmount looks that folder up as a mount point, which leads down to the mount on
  // top of it: this one, with nothing on it. The descriptor's magic link is the name's last part,
  // and is followed.
  int covered = -1;
  std::string way;
  int flags = 0;
  if (!coveredHandle.empty()) {
    if (under != parentUniqueId) {
      return RIREVUVUR_HELD_COVERED;
    }
    // Any folder of the mount below serves to open the covered one by its handle. The folder
    // the mount point was reached in, when it lies there, asks the mount itself nothing; ".."
    // from the root does: the mount's own file system must let it be passed (a disk's daemon
    // that cannot serve refuses, or one that is stopped never answers).
    int below = -1;
    if (coveredHandle.rfind(kHolderPrefix, 0) == 0) {
      // Held since before the mount by a process of root's (a folder that gives no handle, or
      // the root of a mount, whose mount nothing else reaches).
      covered = TakeFromHolder(coveredHandle);
    } else if (FuseCommonUniqueMountIdOf(held->folder) == parentUniqueId) {
      below = openat(held->folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (below < 0 && covered < 0 && coveredHandle.rfind(kHolderPrefix, 0) != 0) {
      below = openat(held->root, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (below >= 0 && FuseCommonUniqueMountIdOf(below) == parentUniqueId) {
      covered = OpenFolderByHandle(below, coveredHandle);
    }
    *error = errno;
    if (below >= 0) {
      close(below);
    }
    // A handle can name any folder of that file system, and the unmount takes whatever stands on
    // the folder it names: it must be the one this mount covers, whose kernel name is the mount's
    // place (two folders of one mount never share it), or another user's mount could be taken.
    FuseMountEntry entry;
    bool coversIt = covered >= 0 && FuseCommonUniqueMountIdOf(covered) == parentUniqueId &&
                    FuseCommonFindMountById(FuseCommonMountIdOf(held->root), &entry) &&
                    (entry.uniqueId == 0 || entry.uniqueId == uniqueId) &&
                    !entry.mountPoint.empty() && RireVuvurFolderPlace(covered) == entry.mountPoint;
    if (!coversIt) {
      if (covered >= 0) {
        close(covered);
      }
      return RIREVUVUR_HELD_UNREACHABLE;
    }
    way = "/proc/self/fd/" + std::to_string(covered);
  } else if (FuseCommonUniqueMountIdOf(held->folder) == under &&
             OnlyRootChangesNamesIn(held->folder)) {
    // No handle (a record of an earlier program): its name, in a folder only root may change.
    way = "/proc/self/fd/" + std::to_string(held->folder) + "/" + held->name;
    flags = UMOUNT_NOFOLLOW;
  } else {
    return RIREVUVUR_HELD_UNREACHABLE;
  }
  // The root held is a reference the kernel counts: it goes first.
  close(held->root);
  held->root = -1;
  RireVuvurUnmountSeam(RIREVUVUR_STEP_BEFORE_DETACH);
  // The unmount goes down to the mount on top of the covered folder, and no call unmounts a mount
  // by its ID: right before it, that must still be this one (nothing on it, and right on the
  // mount of the folder), so that only a mount put there in the last instant can be taken.
  uint64_t underNow = 0;
  bool onTop = FuseCommonListMounts(uniqueId, &on) && on.empty() &&
               FuseCommonUniqueMountParent(uniqueId, &underNow) > 0 && underNow == under;
  if (onTop) {
    RireVuvurUnmountSeam(RIREVUVUR_STEP_LOOKED_ON_TOP);
  }
  int unmounted = onTop ? umount2(way.c_str(), flags) : -1;
  *error = onTop && unmounted != 0 ? errno : 0;
  if (covered >= 0) {
    close(covered);
  }
  RireVuvurReleaseMount(held);
  if (!onTop) {
    return FuseCommonUniqueMountStands(uniqueId) == 0 ? RIREVUVUR_HELD_GONE
                                                      : RIREVUVUR_HELD_COVERED;
  }
  int stands = FuseCommonUniqueMountStands(uniqueId);
  if (unmounted != 0) {
    if (*error == EBUSY && stands != 0) {
      return RIREVUVUR_HELD_BUSY;
    }
    return stands == 0 ? RIREVUVUR_HELD_GONE : RIREVUVUR_HELD_FAILED;
  }
  if (stands > 0) {
    // A mount stacked on it since the last look was unmounted instead: this one stays.
    return RIREVUVUR_HELD_OTHER_TAKEN;
  }
  if (stands < 0) {
    // The kernel cannot tell: never read as gone.
    return RIREVUVUR_HELD_FAILED;
  }
  return FileSystemStillLives(status.stx_dev_major, status.stx_dev_minor)
             ? RIREVUVUR_HELD_STILL_USED
             : RIREVUVUR_HELD_UNMOUNTED;
}

bool RireVuvurCoveredIsHeld(const std::string &coveredHandle) {
  return coveredHandle.rfind(kHolderPrefix, 0) == 0;
}

std::string RireVuvurHoldCoveredFolder(int folder, int *go) {
  *go = -1;
  int says[2];
  int goPipe[2];
  if (pipe2(says, O_CLOEXEC) != 0) {
    return "";
  }
  if (pipe2(goPipe, O_CLOEXEC) != 0) {
    close(says[0]);
    close(says[1]);
    return "";
  }
  pid_t middle = fork();
  if (middle == 0) {
    // Started from a child that ends at once: no run awaits the holder, and it is no child of
    // the run's.
    close(says[0]);
    close(goPipe[1]);
    pid_t holder = fork();
    if (holder == 0) {
      RunHolder(folder, goPipe[0], says[1]);
    }
    _exit(holder > 0 ? 0 : 1);
  }
  close(says[1]);
  close(goPipe[0]);
  pid_t holder = 0;
  if (middle > 0) {
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (read(says[0], &holder, sizeof holder) != static_cast<ssize_t>(sizeof holder)) {
      holder = 0;
    }
  }
  close(says[0]);
  if (holder <= 0) {
    close(goPipe[1]);
    return "";
  }
  *go = goPipe[1];
  return std::string(kHolderPrefix) + std::to_string(holder) + ":" +
         std::to_string(kHolderFolderFd);
}

void RireVuvurEndHolder(const std::string &coveredHandle) {
  if (!RireVuvurCoveredIsHeld(coveredHandle)) {
    return;
  }
  long pid = strtol(coveredHandle.c_str() + strlen(kHolderPrefix), nullptr, 10);
  int process = pid > 0 && pid <= INT_MAX
                    ? static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0))
                    : -1;
  if (process >= 0) {
    syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0);
    close(process);
  }
}

int RireVuvurUnmountOnFolder(int folder) {
  // The descriptor's own name: the kernel's unmount, given the folder, goes down to the mount on
  // top of it.
  std::string way = "/proc/self/fd/" + std::to_string(folder);
  return umount2(way.c_str(), 0) == 0 ? 0 : errno;
}
