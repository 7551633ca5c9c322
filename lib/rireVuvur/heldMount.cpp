/*
 * Mounts held by the descriptors that were checked. A run that decided to remove a mount opens
 * its way with no link followed, checks the mount it reached (its mount ID, its unique mount ID,
 * that the descriptor is its root) and then acts through those descriptors only: a name looked
 * up again after the check could lead anywhere a user's renames take it.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

bool RireVuvurEnterHeldFolder(RireVuvurHeldMount *held, std::string *name) {
  if (held->folder < 0 || fchdir(held->folder) != 0) {
    return false;
  }
  // The root's descriptor would keep the mount busy; its mount point stays pinned by the mount
  // itself: no rename moves or replaces a name that a mount stands on.
  if (held->root >= 0) {
    close(held->root);
    held->root = -1;
  }
  // "./": a name that starts with a dash is never taken for an option.
  *name = "./" + held->name;
  return true;
}

int RireVuvurDetachHeld(const RireVuvurHeldMount *held) {
  if (held->root < 0) {
    return EBADF;
  }
  // The descriptor's own name: the kernel follows its magic link to exactly the mount held.
  std::string self = "/proc/self/fd/" + std::to_string(held->root);
  return umount2(self.c_str(), MNT_DETACH) == 0 ? 0 : errno;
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
