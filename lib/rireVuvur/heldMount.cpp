/*
 * Mounts held by the descriptors that were checked. A run that decided to remove a mount opens
 * its way with no link followed, checks the mount it reached (its mount ID, its unique mount ID,
 * that the descriptor is its root) and then acts through those descriptors only: a name looked
 * up again after the check could lead anywhere a user's renames take it. A name a mount stands
 * on is no anchor either: the kernel refuses to rename or remove it only in a mount namespace
 * where it is a mount point, and a user who made her own namespace before the mount may rename,
 * exchange or remove it there, and put a link in its place.
 */
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "err.h"
#include "id.h"
#include "log.h"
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

/* Whether the files at a and b are one (1) or not (0) by device and inode, as the kernel holds
 * them: a file system that stops answering (a user's FUSE daemon) is not asked; -1 when either
 * cannot be read. */
int SameFileNoWait(int a, int b) {
  struct statx first;
  struct statx second;
  if (statx(a, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &first) != 0 ||
      statx(b, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &second) != 0) {
    return -1;
  }
  return first.stx_dev_major == second.stx_dev_major &&
                 first.stx_dev_minor == second.stx_dev_minor && first.stx_ino == second.stx_ino
             ? 1
             : 0;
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

/* What tells the file system of the device (major, minor) from a later one given the same
 * number: the kernel hands a freed anonymous device number (FUSE) and a freed loop device to the
 * next mount or bind anywhere on the host at once. The node of a FUSE file system's backing-device
 * entry is made anew for each file system; a block device counts each binding (diskseq). Zero when
 * nothing tells. */
uint64_t DeviceIdentity(unsigned major, unsigned minor) {
  std::string device = std::to_string(major) + ":" + std::to_string(minor);
  if (major == 0) {
    int entry = Posix_Open(("/sys/class/bdi/" + device).c_str(), O_PATH | O_CLOEXEC);
    struct stat status;
    bool told = entry >= 0 && fstat(entry, &status) == 0;
    if (entry >= 0) {
      close(entry);
    }
    return told ? status.st_ino : 0;
  }
  int file = Posix_Open(("/sys/dev/block/" + device + "/diskseq").c_str(), O_RDONLY | O_CLOEXEC);
  char text[32] = {};
  ssize_t got = file >= 0 ? read(file, text, sizeof text - 1) : -1;
  if (file >= 0) {
    close(file);
  }
  return got > 0 ? strtoull(text, nullptr, 10) : 0;
}

/* The kernel's name of the block device (major, minor) ("loop3"), "" when it has none. */
std::string BlockDeviceName(unsigned major, unsigned minor) {
  std::string device = std::to_string(major) + ":" + std::to_string(minor);
  int uevent = Posix_Open(("/sys/dev/block/" + device + "/uevent").c_str(), O_RDONLY | O_CLOEXEC);
  char text[1024] = {};
  ssize_t got = uevent >= 0 ? read(uevent, text, sizeof text - 1) : -1;
  if (uevent >= 0) {
    close(uevent);
  }
  const char *name = got > 0 ? strstr(text, "DEVNAME=") : nullptr;
  if (name == nullptr) {
    return "";
  }
  name += strlen("DEVNAME=");
  return std::string(name, strcspn(name, "\n"));
}

/* Whether the file system of the device (major, minor) whose identity was before (see
 * DeviceIdentity; 0 when it could not be told) lives still, used by something that is no process
 * of this namespace's /proc (a loop device bound to a file of it, a descriptor in flight, a copy of
 * the mount elsewhere): a block device that cannot be opened exclusively, a file system of its own
 * (FUSE) whose backing-device entry stands. A device of that number with another identity is
 * another file system's. False when nothing tells. */
bool FileSystemStillLivesOnce(unsigned major, unsigned minor, uint64_t before) {
  std::string device = std::to_string(major) + ":" + std::to_string(minor);
  if (before != 0 && DeviceIdentity(major, minor) != before) {
    return false;
  }
  if (major == 0) {
    int entry = Posix_Open(("/sys/class/bdi/" + device).c_str(), O_PATH | O_CLOEXEC);
    if (entry >= 0) {
      close(entry);
    }
    return entry >= 0;
  }
  // The device's node in /dev, by its kernel name.
  std::string name = BlockDeviceName(major, minor);
  if (name.empty()) {
    return false;
  }
  int fd = Posix_Open(("/dev/" + name).c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  return errno == EBUSY && (before == 0 || DeviceIdentity(major, minor) == before);
}

/* Whether a file system of the block device (major, minor) stands, in any namespace and whether
 * mounted anywhere or not: the kernel knows a living superblock by its device number (ustat), and
 * btrfs, whose superblock has a number of its own, lists its devices. An exclusive claim with
 * none of these standing is another opener's (a probe of udev's, another run's look, a release
 * under way). True when the kernel cannot tell. */
bool FileSystemOfDeviceStands(unsigned major, unsigned minor) {
  char answer[64];
  unsigned encoded = static_cast<unsigned>(makedev(major, minor));
  if (syscall(SYS_ustat, encoded, answer) == 0) {
    return true;
  }
  if (errno != EINVAL) {
    return true;
  }
  std::string name = BlockDeviceName(major, minor);
  DIR *filesystems = opendir("/sys/fs/btrfs");
  bool btrfs = false;
  for (struct dirent *entry = filesystems != nullptr ? readdir(filesystems) : nullptr;
       entry != nullptr && !btrfs && !name.empty(); entry = readdir(filesystems)) {
    std::string devices = std::string("/sys/fs/btrfs/") + entry->d_name + "/devices/" + name;
    btrfs = entry->d_name[0] != '.' && access(devices.c_str(), F_OK) == 0;
  }
  if (filesystems != nullptr) {
    closedir(filesystems);
  }
  return btrfs;
}

/* As FileSystemStillLivesOnce, asked again for a moment: a reference in flight as the mount went
 * (a look of another process through it) lets the file system go a moment later. A block device
 * claimed while no file system of it stands is looked at again for longer, within the run's wait
 * for unmounts: such a claim is another opener's, and goes; one that stays past that is said, as
 * the loop device is then still held. */
bool FileSystemStillLives(unsigned major, unsigned minor, uint64_t before) {
  constexpr int kLooks = 20;
  constexpr int kLookApartMs = 50;
  constexpr int kClaimWaitMs = 10000;
  int64_t claimWaitMs = std::min(kClaimWaitMs, RireVuvurUnmountWaitLeftMs() / 2);
  int64_t claimedUntil = RireVuvurNowMs() + claimWaitMs;
  int standingLooks = 0;
  for (;;) {
    if (!FileSystemStillLivesOnce(major, minor, before)) {
      return false;
    }
    if (major == 0 || FileSystemOfDeviceStands(major, minor)) {
      if (++standingLooks >= kLooks) {
        return true;
      }
    } else if (RireVuvurNowMs() >= claimedUntil) {
      Log("LIBFUSE   : The device %u:%u stays claimed with no file system of it to be seen.\n",
          major, minor);
      return true;
    }
    usleep(kLookApartMs * 1000);
  }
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
  // The handle's bytes follow its header in buffer (read there: the member is of no size).
  const unsigned char *bytes = buffer + offsetof(struct file_handle, f_handle);
  for (unsigned i = 0; i < handle->handle_bytes; i++) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xf];
  }
  return text;
}

namespace {

/* A covered folder's text that names the process holding it, "held:<pid>:<descriptor>", instead
 * of a file handle. */
constexpr char kHolderPrefix[] = "held:";
/* The holder's descriptors: the folder; the pipe whose end tells it that nothing it waits for
 * can mount there any more; the pipe it says its process id on (until it has); its byte of the
 * holders' lock (a user's holder only) and the run directory that lock lies in. */
constexpr int kHolderFolderFd = 3;
constexpr int kHolderGoFd = 4;
constexpr int kHolderSaysFd = 5;
constexpr int kHolderSlotFd = 6;
constexpr int kHolderRunDirectoryFd = 7;
/* Root's word to a holder that the mount on its folder may be gone: it looks at once. */
constexpr int kHolderNudge = SIGUSR1;
/* How often a holder looks whether its mount stands without being told: a mount can go without
 * any word (root unmounts it by hand while a copy of it keeps its file system alive elsewhere). */
constexpr int kHolderRecheckMs = 30 * 1000;
/* How long an unmount waits for the holder it told to end (it looks at the table once). */
constexpr int kHolderEndWaitMs = 2000;

/*
 * The holders' lock: a file of root's alone in the run directory (mode 0600: no user can open it,
 * so none can lock it), of which each holder of a user's folder keeps one byte locked (an open
 * file description's record lock) for its whole life, one of the RIREVUVUR_HOLDERS_PER_USER bytes
 * of that user. The kernel thus counts a user's live holders, however each ends. The file goes
 * once nobody holds a byte: whoever removes it holds all of it locked meanwhile, and one who
 * locked a byte of it as it went locks one of the new file.
 */
constexpr char kHoldersLockName[] = "holders.lock";
/* The kept mounts' lock, made the same way: each mount(8) of a user's partition mount keeps one
 * byte of the user's RIREVUVUR_KEPT_MOUNTS_PER_USER locked for as long as its keeper lives. */
constexpr char kKeptMountsLockName[] = "keepers.lock";

/* A lock of per-user bytes: its name in the run directory, and how many bytes each user has. */
struct UserSlots {
  const char *name;
  int perUser;
};
constexpr UserSlots kHolderSlots = {kHoldersLockName, RIREVUVUR_HOLDERS_PER_USER};
constexpr UserSlots kKeptMountSlots = {kKeptMountsLockName, RIREVUVUR_KEPT_MOUNTS_PER_USER};

off_t HolderSlotByte(const UserSlots &slots, uid_t user, int slot) {
  return static_cast<off_t>(user) * slots.perUser + slot;
}

/* Takes (never waiting) a record lock of the open file description fd over [start, start +
 * length), length 0 to the file's end. */
bool LockHolderBytes(int fd, off_t start, off_t length) {
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

/* Whether the byte is taken by one who removes the file (a lock of all of it), not a holder. */
bool TakenByRemover(int fd, off_t byte) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = byte;
  probe.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_start == 0 &&
         probe.l_len == 0;
}

/* Whether fd is the lock as root made it, and still the one named in the run directory. */
bool IsOwnHoldersLock(const UserSlots &slots, int runDirectory, int fd) {
  struct stat held;
  struct stat named;
  return fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == 0 &&
         (held.st_mode & 07777) == 0600 && held.st_nlink == 1 &&
         fstatat(runDirectory, slots.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_ino == held.st_ino && named.st_dev == held.st_dev;
}

/* TakeHolderSlot, as root. */
int TakeHolderSlotAsRoot(const UserSlots &slots, uid_t user, int *runDirectory, bool *tooMany) {
  *runDirectory =
      Posix_Open(RireVuvurGetRunDirectory(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (int attempt = 0; *runDirectory >= 0 && attempt < 100; attempt++) {
    int fd = openat(*runDirectory, slots.name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat status;
    // Its mode is root's choice, not the caller's umask's (one that left none would make it no
    // lock of the program's).
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
        status.st_nlink != 1 || fchmod(fd, 0600) != 0) {
      Log("LIBFUSE   : The lock %s cannot be had, or is not root's alone.\n", slots.name);
      if (fd >= 0) {
        close(fd);
      }
      break;
    }
    bool removing = false;
    int slot = -1;
    for (int byte = 0; byte < slots.perUser && slot < 0 && !removing; byte++) {
      if (LockHolderBytes(fd, HolderSlotByte(slots, user, byte), 1)) {
        slot = byte;
      } else {
        removing = TakenByRemover(fd, HolderSlotByte(slots, user, byte));
      }
    }
    if (slot >= 0 && IsOwnHoldersLock(slots, *runDirectory, fd)) {
      return fd;
    }
    close(fd);
    if (slot < 0 && !removing) {
      *tooMany = true;
      break;
    }
    // Removed as it was locked, or being removed now: the next file is taken.
    poll(nullptr, 0, 1);
  }
  if (*runDirectory >= 0) {
    close(*runDirectory);
  }
  *runDirectory = -1;
  return -1;
}

/* A free byte of the user's, locked on a description of the lock of its own: its descriptor, and
 * the run directory's in *runDirectory; -1 when none could be had, *tooMany set when every byte
 * of the user's is a live holder's. */
int TakeHolderSlot(const UserSlots &slots, uid_t user, int *runDirectory, bool *tooMany) {
  *tooMany = false;
  uid_t saved = Id_BeginRoot();
  int fd = TakeHolderSlotAsRoot(slots, user, runDirectory, tooMany);
  Id_EndRoot(saved);
  return fd;
}

/* Lets go of a holder's byte (fd), and removes the lock when nobody holds any byte of it. */
void ReleaseHoldersLock(const UserSlots &slots, int fd, int runDirectory) {
  if (fd >= 0 && runDirectory >= 0 && LockHolderBytes(fd, 0, 0) &&
      IsOwnHoldersLock(slots, runDirectory, fd)) {
    unlinkat(runDirectory, slots.name, 0);
  }
  if (fd >= 0) {
    close(fd);
  }
}

/* The mount standing right on the folder fd (on its mount, at its place): 1 (*on set), 0 when
 * none does, -1 when the kernel cannot tell. */
int MountOnFolder(int fd, FuseMountEntry *on) {
  long mountId = FuseCommonMountIdOf(fd);
  std::string place = RireVuvurFolderPlace(fd);
  std::vector<FuseMountEntry> entries;
  if (mountId < 0 || place.empty() || !FuseCommonReadMountTable(&entries)) {
    return -1;
  }
  for (const FuseMountEntry &entry : entries) {
    if (entry.parentId == mountId && entry.mountPoint == place && entry.id != mountId) {
      *on = entry;
      return 1;
    }
  }
  return 0;
}

/* A field of /proc/self/mountinfo with the kernel's escapes ("\040") undone. */
std::string UnescapedField(const std::string &field) {
  std::string text;
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '\\' && i + 3 < field.size() && isdigit(field[i + 1]) &&
        isdigit(field[i + 2]) && isdigit(field[i + 3])) {
      text += static_cast<char>(strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

/* A whole small file of the kernel's (under /proc), "" when it cannot be read. */
std::string KernelText(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
  }
  if (fd >= 0) {
    close(fd);
  }
  return text;
}

/* The words of text split at separator. */
std::vector<std::string> Split(const std::string &text, char separator) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return words;
}

/* The out-of-memory score of a process of root's back at 0: a caller's raised score, inherited,
 * would make it the kernel's first choice to kill. */
void ResetOutOfMemoryScore(void) {
  int score = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (score < 0 || write(score, "0", 1) != 1) {
    Log("LIBFUSE   : A process of root's could not reset its out-of-memory score: %s\n",
        Err_ErrnoToString(errno));
  }
  if (score >= 0) {
    close(score);
  }
}

/* Whether a user may act through the cgroup folder (of a hierarchy mounted at place) or one
 * above it up to place: a folder or control file owned by anyone but root, or writable by its
 * group or by others (a delegated cgroup, its cgroup.kill or freezer, a limit of hers). */
bool CgroupChainIsUsers(const std::string &place, const std::string &folder) {
  for (std::string at = folder;; at = at.substr(0, at.rfind('/'))) {
    int fd = open((place + at).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *files = fd >= 0 ? fdopendir(fd) : nullptr;
    if (files == nullptr) {
      if (fd >= 0) {
        close(fd);
      }
      return true;  // cannot tell
    }
    bool users = false;
    for (struct dirent *entry = readdir(files); entry != nullptr && !users;
         entry = readdir(files)) {
      struct stat status;
      bool child = entry->d_type == DT_DIR && strcmp(entry->d_name, ".") != 0;
      users = child ? false
                    : fstatat(dirfd(files), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                          status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    }
    closedir(files);
    if (users || at.empty()) {
      return users;
    }
  }
}

/* The cgroup folder at path opened (no link followed at its end), where it is a folder of a
 * cgroup file system owned by root and written by nobody else: -1 otherwise. */
int OpenRootsCgroupFolder(const std::string &path) {
  int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct statfs system;
  struct stat status;
  if (folder >= 0 &&
      (fstatfs(folder, &system) != 0 ||
       (system.f_type != CGROUP_SUPER_MAGIC && system.f_type != CGROUP2_SUPER_MAGIC) ||
       fstat(folder, &status) != 0 || status.st_uid != 0 ||
       (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    close(folder);
    errno = EPERM;
    return -1;
  }
  return folder;
}

/* The cgroup of root's that a process of root's of a run joins, in every hierarchy this namespace
 * mounts (the unified one, and each of cgroup v1 beside it), where this process is not in it
 * already: pid 1's, or the hierarchy's top as this namespace mounts it where a user may act on
 * pid 1's or one above it. Each is given to join, with whether it is of the unified hierarchy.
 * Whatever cgroup the process is in is left, one of root's alone too: a login session's scope is
 * root's, and the login manager kills or freezes it whole at its user's word or at her logout. */
void ForEachCgroupToLeave(
    const std::function<void(const std::string &folder, bool unified)> &leave) {
  struct Hierarchy {
    std::string root;  /* the cgroup its mount shows */
    std::string place; /* where it is mounted */
    bool unified;
    std::vector<std::string> options;
  };
  std::vector<Hierarchy> hierarchies;
  for (const std::string &line : Split(KernelText("/proc/self/mountinfo"), '\n')) {
    std::vector<std::string> fields = Split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) {
      continue;
    }
    const std::string &type = *(dash + 1);
    if (type == "cgroup" || type == "cgroup2") {
      hierarchies.push_back({UnescapedField(fields[3]), UnescapedField(fields[4]),
                             type == "cgroup2", Split(*(dash + 3), ',')});
    }
  }
  // Its own cgroup in each hierarchy, by the hierarchy's number.
  std::vector<std::pair<std::string, std::string>> own;
  for (const std::string &line : Split(KernelText("/proc/self/cgroup"), '\n')) {
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second != std::string::npos) {
      own.emplace_back(line.substr(0, first), line.substr(second + 1));
    }
  }
  for (const std::string &line : Split(KernelText("/proc/1/cgroup"), '\n')) {
    // "<id>:<controllers>:<path>"; the unified hierarchy has no controllers named.
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      continue;
    }
    std::vector<std::string> controllers = Split(line.substr(first + 1, second - first - 1), ',');
    std::string path = line.substr(second + 1);
    auto mine = std::find_if(own.begin(), own.end(), [&line, first](const auto &entry) {
      return entry.first == line.substr(0, first);
    });
    if (mine != own.end() && mine->second == path) {
      continue;  // there already
    }
    bool unified = controllers.size() == 1 && controllers[0].empty();
    for (const Hierarchy &hierarchy : hierarchies) {
      bool matches = hierarchy.unified == unified;
      for (size_t i = 0; matches && !unified && i < controllers.size(); i++) {
        matches = std::find(hierarchy.options.begin(), hierarchy.options.end(), controllers[i]) !=
                  hierarchy.options.end();
      }
      std::string below = hierarchy.root == "/" ? "" : hierarchy.root;
      if (!matches || path.compare(0, below.size(), below) != 0 ||
          (path.size() > below.size() && path[below.size()] != '/')) {
        continue;
      }
      std::string target = path.substr(below.size()) == "/" ? "" : path.substr(below.size());
      if (CgroupChainIsUsers(hierarchy.place, target)) {
        target.clear();  // the top, where that is root's alone
        std::string current = mine == own.end() ? "" : mine->second;
        if (CgroupChainIsUsers(hierarchy.place, target) || current == hierarchy.root) {
          break;
        }
      }
      leave(hierarchy.place + target, unified);
      break;
    }
  }
}

/* Puts this process in the cgroups of root's that ForEachCgroupToLeave names (pid 1's): none of
 * the run's cgroups, which may be her delegated one (whose cgroup.kill she may write), her login
 * session's scope (which the login manager kills or freezes whole), or one whose freezer or
 * memory limit is hers, holds it any more. Each is joined through the folder held, checked to be
 * root's alone, never by its name again. Call as root. */
void JoinTheCgroupsOfPid1(void) {
  std::string self = std::to_string(getpid());
  ForEachCgroupToLeave([&self](const std::string &folder, bool) {
    int held = OpenRootsCgroupFolder(folder);
    int procs = held < 0 ? -1 : openat(held, "cgroup.procs", O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status;
    if (procs >= 0 && (fstat(procs, &status) != 0 || status.st_uid != 0 ||
                       (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
      close(procs);
      procs = -1;
      errno = EPERM;
    }
    if (procs < 0 || write(procs, self.data(), self.size()) != static_cast<ssize_t>(self.size())) {
      Log("LIBFUSE   : A process of root's could not join %s/cgroup.procs: %s\n", folder.c_str(),
          Err_ErrnoToString(errno));
    }
    for (int fd : {procs, held}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  });
}

/* Gives up what the run took over from its user and could end it: her cgroups, her resource
 * limits (those of pid 1 instead; a hard limit of hers only where root may not raise it, the soft
 * one then at it), her out-of-memory choice. Call as root. The resources (a bit each) whose hard
 * limit of hers it keeps, lower than it wanted. */
uint32_t LeaveTheCallersReach(void) {
  JoinTheCgroupsOfPid1();
  uint32_t kept = RireVuvurTakeRootsLimits();
  ResetOutOfMemoryScore();
  return kept;
}

}  // namespace

uint32_t RireVuvurTakeRootsLimits(void) {
  uint32_t kept = 0;
  for (int resource = 0; resource < RLIM_NLIMITS; resource++) {
    struct rlimit wanted;
    struct rlimit now;
    if (getrlimit(resource, &now) != 0) {
      continue;
    }
    if (prlimit(1, static_cast<__rlimit_resource>(resource), nullptr, &wanted) != 0) {
      wanted = {RLIM_INFINITY, RLIM_INFINITY};
      if (resource != RLIMIT_CPU) {
        continue;  // only the CPU-time limit ends a process that merely waits
      }
    }
    if (setrlimit(resource, &wanted) != 0) {
      // Raising a hard limit needs a capability root may lack here: as far as it goes.
      if (now.rlim_max != RLIM_INFINITY &&
          (wanted.rlim_max == RLIM_INFINITY || now.rlim_max < wanted.rlim_max)) {
        kept |= 1u << resource;
      }
      wanted.rlim_max = now.rlim_max;
      if (wanted.rlim_cur == RLIM_INFINITY ||
          (now.rlim_max != RLIM_INFINITY && wanted.rlim_cur > now.rlim_max)) {
        wanted.rlim_cur = now.rlim_max;
      }
      setrlimit(resource, &wanted);
    }
  }
  return kept;
}

int RireVuvurTakeKeptMountSlot(uid_t user, int *runDirectory, bool *tooMany) {
  return TakeHolderSlot(kKeptMountSlots, user, runDirectory, tooMany);
}

void RireVuvurReleaseKeptMountSlot(int fd, int runDirectory) {
  ReleaseHoldersLock(kKeptMountSlots, fd, runDirectory);
  if (runDirectory >= 0) {
    close(runDirectory);
  }
}

namespace {

/* What the holder says to the run that starts it: its process id (0: it could not start) and
 * the resources whose hard limit of the caller's it keeps. */
struct HolderWord {
  pid_t pid;
  uint32_t keptLimits;
};

/* The name of a resource limit, as `ulimit` and /proc/<pid>/limits speak of it. */
const char *LimitName(int resource) {
  switch (resource) {
    case RLIMIT_CPU:
      return "CPU time (seconds)";
    case RLIMIT_NOFILE:
      return "open files";
    case RLIMIT_AS:
      return "address space";
    case RLIMIT_DATA:
      return "data size";
    case RLIMIT_STACK:
      return "stack size";
    case RLIMIT_NPROC:
      return "processes";
    case RLIMIT_FSIZE:
      return "file size";
    default:
      return "another resource";
  }
}

/* Its name and command line, as `ps` shows them: what it is, and for whose mount. */
void NameTheHolder(const std::string &place, uid_t user) {
  // What it is and whose first: where the run's own line is all the room, the place may be cut.
  RireVuvurNameRootProcess("rireVuvur-hold", "rireVuvur holder for uid " + std::to_string(user) +
                                                 "'s mount on " + RireVuvur_Printable(place));
}

/* Puts an unmount watch (IN_UNMOUNT) on the root of the mount mountId that stands on the held
 * folder, reached from the folder's own parent by its name, and only through what the kernel
 * holds in its caches (a look that would ask a file system is not made: the holder must never
 * wait on one). The root is held only for the instant the watch is put: a descriptor of it would
 * make the mount busy. Whether the watch stands. */
bool WatchUnmountOf(int watch, long mountId) {
  std::string place = RireVuvurFolderPlace(kHolderFolderFd);
  size_t slash = place.rfind('/');
  if (slash == std::string::npos || slash + 1 == place.size()) {
    return false;
  }
  constexpr unsigned long long kCachedOnly =
      RESOLVE_CACHED | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int parent = Posix_OpenAt2(kHolderFolderFd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC, kCachedOnly);
  int root = parent < 0 ? -1
                        : Posix_OpenAt2(parent, place.substr(slash + 1).c_str(),
                                        O_PATH | O_DIRECTORY | O_CLOEXEC, kCachedOnly);
  bool watched = root >= 0 && FuseCommonMountIdOf(root) == mountId && IsMountRoot(root) &&
                 inotify_add_watch(watch, ("/proc/self/fd/" + std::to_string(root)).c_str(),
                                   IN_UNMOUNT | IN_ONLYDIR) >= 0;
  if (root >= 0) {
    close(root);
  }
  if (parent >= 0) {
    close(parent);
  }
  return watched;
}

/* Whether the holder may still spend on a look it was not told of: never past half of its
 * CPU-time limit (which it may not be able to lift), so that only its own mount's events cost it
 * more. */
bool MayLookUntold(void) {
  struct rlimit cpu;
  struct rusage used;
  if (getrlimit(RLIMIT_CPU, &cpu) != 0 || cpu.rlim_cur == RLIM_INFINITY) {
    return true;
  }
  if (getrusage(RUSAGE_SELF, &used) != 0) {
    return false;
  }
  double seconds = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                   static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
  return seconds < static_cast<double>(cpu.rlim_cur) / 2;
}

/*
 * The holder's life: root's alone (no user may signal, stop or trace it), out of the run's
 * session (no terminal's signal reaches it), holding only the folder (not the run's working
 * folder either), and out of the reach of whatever else the run carried of its user. It waits
 * until nothing can mount on the folder any more (the run, and mount(8) with whatever it starts,
 * keep the go pipe open: a run killed while mount(8) runs leaves mount(8) to mount after it),
 * then for the mount on the folder to go, and ends. It wakes for its own mount only: an unmount
 * watch on its root, root's word after an unmount of the program's, and a rare look of its own;
 * mount changes of others in its namespace do not wake it.
 */
[[noreturn]] void RunHolder(int folder, int go, int says, int slot, int runDirectory, uid_t user) {
  int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  int sources[] = {folder, go, says, slot, runDirectory};
  int kept[5];
  bool ready = nothing >= 0;
  for (size_t i = 0; i < 5; i++) {
    kept[i] = sources[i] < 0 ? -1 : fcntl(sources[i], F_DUPFD, 10);
    ready = ready && (sources[i] < 0 || kept[i] >= 0);
  }
  ready = ready && dup2(nothing, 0) == 0 && dup2(nothing, 1) == 1 && dup2(nothing, 2) == 2;
  for (int i = 0; ready && i < 5; i++) {
    int number = kHolderFolderFd + i;
    ready = kept[i] >= 0 ? dup2(kept[i], number) == number : (close(number), true);
  }
  ready = ready && syscall(SYS_close_range, kHolderRunDirectoryFd + 1, ~0U, 0) == 0 &&
          // The run's working folder (the caller's) is no part of what it holds: kept, it would
          // keep the mount it lies on busy for as long as the holder lives. The folder held
          // serves instead.
          fchdir(kHolderFolderFd) == 0 && setsid() >= 0 && setresuid(0, 0, 0) == 0 &&
          setgroups(0, nullptr) == 0 && setresgid(0, 0, 0) == 0;
  uint32_t keptLimits = 0;
  if (ready) {
    keptLimits = LeaveTheCallersReach();
    NameTheHolder(RireVuvurFolderPlace(kHolderFolderFd), user);
  }
  RireVuvurDefaultSignals();
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  // Past a soft CPU-time limit it cannot lift, the kernel's warning would end it.
  signal(SIGXCPU, SIG_IGN);
  sigset_t nudge;
  sigemptyset(&nudge);
  sigaddset(&nudge, kHolderNudge);
  sigprocmask(SIG_BLOCK, &nudge, nullptr);
  int nudges = signalfd(-1, &nudge, SFD_NONBLOCK | SFD_CLOEXEC);
  ready = ready && nudges >= 0;
  HolderWord said = {ready ? getpid() : 0, keptLimits};
  (void)!write(kHolderSaysFd, &said, sizeof said);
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
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  long watched = -1;
  FuseMountEntry on;
  for (int stands = MountOnFolder(kHolderFolderFd, &on); stands != 0;) {
    // A FUSE file system's root is not watched: the watch asks its daemon, who may be stopped.
    // Such a mount's end is told by its daemon's end (the go pipe) or by root.
    if (stands > 0 && on.id != watched && watch >= 0 && on.type.rfind("fuse", 0) != 0 &&
        WatchUnmountOf(watch, on.id)) {
      watched = on.id;
    }
    struct pollfd woken[2] = {{watch, POLLIN, 0}, {nudges, POLLIN, 0}};
    bool told = poll(woken, 2, kHolderRecheckMs) > 0;
    char events[4096];
    while (watch >= 0 && read(watch, events, sizeof events) > 0) {
    }
    struct signalfd_siginfo word;
    while (read(nudges, &word, sizeof word) > 0) {
    }
    if (told || MayLookUntold()) {
      stands = MountOnFolder(kHolderFolderFd, &on);
    }
  }
  ReleaseHoldersLock(kHolderSlots, fcntl(kHolderSlotFd, F_GETFD) >= 0 ? kHolderSlotFd : -1,
                     kHolderRunDirectoryFd);
  _exit(0);
}

/* The folder the holder named by text holds, taken from it (O_PATH, close-on-exec); -1 when the
 * text names none or the process cannot be asked. *holder is then the holder's process
 * descriptor (the very process the folder was taken from), -1 with -1. The folder is checked by
 * the caller, whoever holds it. */
int TakeFromHolder(const std::string &text, int *holder) {
  *holder = -1;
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
  // The pid is a record's text: a holder that ended leaves it to whoever the kernel gives it
  // next, a user's process among them. Only a holder is asked: every id of it root's and named
  // as one, read while its process descriptor shows that very process still lives.
  std::string where = "/proc/" + std::to_string(pid);
  std::string status = KernelText((where + "/status").c_str());
  bool holds = KernelText((where + "/comm").c_str()) == "rireVuvur-hold\n";
  for (const char *ids : {"\nUid:", "\nGid:"}) {
    size_t at = status.find(ids);
    size_t end = at == std::string::npos ? at : status.find('\n', at + 1);
    std::vector<std::string> values;
    for (const std::string &value :
         Split(at == std::string::npos || end == std::string::npos
                   ? ""
                   : status.substr(at + strlen(ids), end - at - strlen(ids)),
               '\t')) {
      if (!value.empty()) {
        values.push_back(value);
      }
    }
    holds =
        holds && values.size() == 4 &&
        std::all_of(values.begin(), values.end(), [](const std::string &v) { return v == "0"; });
  }
  if (!holds || syscall(SYS_pidfd_send_signal, process, 0, nullptr, 0) != 0) {
    close(process);
    errno = ESRCH;
    return -1;
  }
  int taken = static_cast<int>(syscall(SYS_pidfd_getfd, process, static_cast<int>(fd), 0));
  int error = errno;
  if (taken >= 0) {
    *holder = process;
  } else {
    close(process);
  }
  errno = error;
  return taken;
}

/* Tells the holder (its process descriptor) that the mount on its folder may be gone and, when
 * it should be, awaits its end for a moment: once the unmount is done, the folder (and the mount
 * it lies on) is let go and the user's count of holders is one less. */
void TellHolder(int holder, bool await) {
  if (syscall(SYS_pidfd_send_signal, holder, kHolderNudge, nullptr, 0) == 0 && await) {
    struct pollfd ended = {holder, POLLIN, 0};
    while (poll(&ended, 1, kHolderEndWaitMs) < 0 && errno == EINTR) {
    }
  }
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
  unsigned char *bytes = buffer + offsetof(struct file_handle, f_handle);
  for (unsigned i = 0; i < handle->handle_bytes; i++) {
    bytes[i] =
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

/* Whether the mounts on and under (unique mount IDs) show one file system, the same superblock
 * device: 1, 0 (under stands no more, or another file system), -1 when the kernel cannot tell. */
int OneFileSystem(uint64_t on, uint64_t under) {
  std::vector<FuseMountEntry> mounts;
  if (!FuseCommonMountsWithIds(&mounts)) {
    return -1;
  }
  const FuseMountEntry *onEntry = nullptr;
  const FuseMountEntry *underEntry = nullptr;
  for (const FuseMountEntry &entry : mounts) {
    onEntry = entry.uniqueId == on ? &entry : onEntry;
    underEntry = entry.uniqueId == under ? &entry : underEntry;
  }
  if (onEntry == nullptr) {
    return -1;  // no unique IDs listed, or the folder's own mount went meanwhile
  }
  if (underEntry == nullptr) {
    return FuseCommonUniqueMountStands(under) == 0 ? 0 : -1;
  }
  return onEntry->device == underEntry->device ? 1 : 0;
}

}  // namespace

void RireVuvurLeaveTheCallersCgroups(void) {
  JoinTheCgroupsOfPid1();
  ResetOutOfMemoryScore();
}

int RireVuvurCgroupToStartIn(void) {
  int folder = -1;
  uid_t saved = Id_BeginRoot();
  ForEachCgroupToLeave([&folder](const std::string &place, bool unified) {
    if (unified && folder < 0) {
      folder = OpenRootsCgroupFolder(place);
    }
  });
  Id_EndRoot(saved);
  return folder;
}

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
  int holder = -1;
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
      covered = TakeFromHolder(coveredHandle, &holder);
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
      if (holder >= 0) {
        close(holder);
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
  // Told while this file system surely holds its device number.
  uint64_t identity = DeviceIdentity(status.stx_dev_major, status.stx_dev_minor);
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
  int stands = FuseCommonUniqueMountStands(uniqueId);
  if (holder >= 0) {
    // Its holder is told at once, not at its next look of its own; when this mount went, it is
    // awaited.
    TellHolder(holder, stands == 0);
    close(holder);
  }
  if (!onTop) {
    return stands == 0 ? RIREVUVUR_HELD_GONE : RIREVUVUR_HELD_COVERED;
  }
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
  RireVuvurUnmountSeam(RIREVUVUR_STEP_UNMOUNTED);
  return FileSystemStillLives(status.stx_dev_major, status.stx_dev_minor, identity)
             ? RIREVUVUR_HELD_STILL_USED
             : RIREVUVUR_HELD_UNMOUNTED;
}

bool RireVuvurCoveredIsHeld(const std::string &coveredHandle) {
  return coveredHandle.rfind(kHolderPrefix, 0) == 0;
}

int RireVuvurFolderIsCovered(int folder, const char *coveredHandle, uint64_t parentUniqueId) {
  uint64_t on = folder >= 0 ? FuseCommonUniqueMountIdOf(folder) : 0;
  if (coveredHandle == nullptr || coveredHandle[0] == '\0' || parentUniqueId == 0 || on == 0) {
    return -1;
  }
  // The folder may be the one covered seen through another mount of its file system (a bind of
  // it or of a folder above it): where that mount is a propagation peer or slave of the one
  // below, the kernel copies the pending mount onto it as it lands. Any such view counts.
  if (!RireVuvurCoveredIsHeld(coveredHandle)) {
    int same = on == parentUniqueId ? 1 : OneFileSystem(on, parentUniqueId);
    if (same <= 0) {
      return same;
    }
    std::string own = RireVuvurFolderHandle(folder);
    return own.empty() ? -1 : own == coveredHandle ? 1 : 0;
  }
  // Held by a process of root's: the folder it holds, taken from it, is compared.
  int holder = -1;
  uid_t saved = Id_BeginRoot();
  int held = TakeFromHolder(coveredHandle, &holder);
  Id_EndRoot(saved);
  // Compared as the kernel holds them: the folder is a user's, on a file system that may stop
  // answering.
  int same = held >= 0 ? SameFileNoWait(held, folder) : -1;
  for (int fd : {held, holder}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  return same;
}

std::string RireVuvurHoldCoveredFolder(int folder, int *go, RireVuvurHoldRefusal *refusal) {
  *go = -1;
  *refusal = RIREVUVUR_HOLD_FAILED;
  // A user's holders are counted: each keeps a byte of hers locked (root's are not).
  uid_t user = getuid();
  int slot = -1;
  int runDirectory = -1;
  if (user != 0) {
    bool tooMany = false;
    slot = TakeHolderSlot(kHolderSlots, user, &runDirectory, &tooMany);
    if (slot < 0) {
      *refusal = tooMany ? RIREVUVUR_HOLD_TOO_MANY : RIREVUVUR_HOLD_FAILED;
      return "";
    }
  }
  auto letGo = [&slot, &runDirectory]() {
    for (int *fd : {&slot, &runDirectory}) {
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
    }
  };
  int says[2];
  int goPipe[2];
  if (pipe2(says, O_CLOEXEC) != 0) {
    letGo();
    return "";
  }
  if (pipe2(goPipe, O_CLOEXEC) != 0) {
    close(says[0]);
    close(says[1]);
    letGo();
    return "";
  }
  // Started where it goes (pid 1's cgroup of the unified hierarchy) where the kernel can: a
  // cgroup of the caller's never holds it, not even before it moves itself, when she could move
  // it (a cgroup delegated to her lets her move any process in it), freeze it or kill it.
  int startIn = RireVuvurCgroupToStartIn();
  pid_t middle = startIn >= 0 ? RireVuvurForkIntoCgroup(startIn) : fork();
  if (startIn >= 0) {
    close(startIn);
  }
  if (middle == 0) {
    // Started from a child that ends at once: no run awaits the holder, and it is no child of
    // the run's.
    close(says[0]);
    close(goPipe[1]);
    pid_t holder = fork();
    if (holder == 0) {
      RunHolder(folder, goPipe[0], says[1], slot, runDirectory, user);
    }
    _exit(holder > 0 ? 0 : 1);
  }
  close(says[1]);
  close(goPipe[0]);
  // The holder's description of the lock keeps its byte: this one's copy goes.
  letGo();
  pid_t holder = 0;
  if (middle > 0) {
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    HolderWord word = {};
    if (read(says[0], &word, sizeof word) == static_cast<ssize_t>(sizeof word)) {
      holder = word.pid;
    }
    for (int resource = 0; holder > 0 && resource < RLIM_NLIMITS; resource++) {
      if ((word.keptLimits & (1u << resource)) != 0) {
        // Root may not raise a hard limit here: a CPU-time limit of hers can end the holder
        // (its mount then stays for root to unmount by hand).
        Log("LIBFUSE   : The holder of '%s' keeps the caller's hard limit of %s: root may not "
            "raise it here.\n",
            RireVuvur_Printable(RireVuvurFolderPlace(folder)).c_str(), LimitName(resource));
      }
    }
  }
  close(says[0]);
  // Above the standard descriptors, where a child that keeps it (mount(8)) has it at its number.
  if (holder > 0 && goPipe[1] <= STDERR_FILENO) {
    int moved = fcntl(goPipe[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(goPipe[1]);
    goPipe[1] = moved;
  }
  if (holder <= 0 || goPipe[1] < 0) {
    if (goPipe[1] >= 0) {
      close(goPipe[1]);
    }
    return "";
  }
  *go = goPipe[1];
  return std::string(kHolderPrefix) + std::to_string(holder) + ":" +
         std::to_string(kHolderFolderFd);
}

void RireVuvurRefuseNotHeld(const std::string &folder, RireVuvurHoldRefusal refusal) {
  // One whole sentence, said by the run with its failure: nothing else follows it.
  if (refusal == RIREVUVUR_HOLD_TOO_MANY) {
    RireVuvurSetRefusal(
        "'" + RireVuvur_Printable(folder) +
        "' cannot be held for its unmount: " + std::to_string(RIREVUVUR_HOLDERS_PER_USER) +
        " holders of yours live already, the most one user may have (a folder that gives no file "
        "handle, or the root of a mount, is held by a process of root's while a mount of yours "
        "stands on it, or while a run of yours is making one there, a stopped run included). "
        "Nothing is mounted on it; unmount one of those first, or end a run of yours that is "
        "mounting.");
    return;
  }
  RireVuvurSetRefusal("'" + RireVuvur_Printable(folder) +
                      "' cannot be held for its unmount: nothing is mounted on it.");
}

void RireVuvurSweepHoldersLock(void) {
  // A holder ended by root's kill leaves the file: it goes once nobody holds a byte of it.
  uid_t saved = Id_BeginRoot();
  int runDirectory =
      Posix_Open(RireVuvurGetRunDirectory(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (const UserSlots &slots : {kHolderSlots, kKeptMountSlots}) {
    int fd = runDirectory < 0
                 ? -1
                 : openat(runDirectory, slots.name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ReleaseHoldersLock(slots, fd, runDirectory);
  }
  if (runDirectory >= 0) {
    close(runDirectory);
  }
  Id_EndRoot(saved);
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

void RireVuvurNameRootProcess(const char *name, const std::string &text) {
  prctl(PR_SET_NAME, name, 0, 0, 0);
  static char title[1024];
  int length = snprintf(title, sizeof title, "%s", text.c_str());
  size_t used = length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof title - 1) + 1;
  // The command line the kernel shows is the memory it was told of: this title, once it may be
  // pointed at (the capability to do so); else what fits where the run's own line was.
  if (used > 0 &&
      (prctl(PR_SET_MM, PR_SET_MM_ARG_START, reinterpret_cast<unsigned long>(title), 0, 0) != 0 ||
       prctl(PR_SET_MM, PR_SET_MM_ARG_END, reinterpret_cast<unsigned long>(title + used), 0, 0) !=
           0)) {
    // The fields after the name, which holds no ") ": arg_start and arg_end are the 48th and
    // 49th of the line.
    std::string line = KernelText("/proc/self/stat");
    size_t close = line.rfind(") ");
    std::vector<std::string> rest = close == std::string::npos ? std::vector<std::string>()
                                                               : Split(line.substr(close + 2), ' ');
    constexpr size_t kArgStart = 48 - 3;
    if (rest.size() > kArgStart + 1) {
      auto *start = reinterpret_cast<char *>(strtoull(rest[kArgStart].c_str(), nullptr, 10));
      auto *end = reinterpret_cast<char *>(strtoull(rest[kArgStart + 1].c_str(), nullptr, 10));
      // Its last byte not a nul: the kernel then shows the line up to its first nul, as a
      // title set in place.
      if (start != nullptr && end - start > 2) {
        size_t room = static_cast<size_t>(end - start);
        memset(start, 0, room);
        memcpy(start, title, std::min(room - 2, used - 1));
        start[room - 1] = ' ';
      }
    }
  }
}
