/*
 * Who may mount and unmount a disk: the real user who owns its backing file or can read and
 * write it. A remote disk's flat file belongs to root and only root may read or write it, so
 * only root passes for a remote disk.
 */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "posix.h"
#include "rireVuvur.h"
#include "rireVuvurInt.h"

namespace {

enum class Standing { kNone, kOwner, kReadWrite };

Standing RireVuvurStanding(const FuseDiskHandle *handle) {
  uid_t user = getuid();
  bool ownerKnown = false;
  uid_t owner = 0;
  if (handle->isRemote) {
    ownerKnown = true;
  } else {
    struct stat status;
    if (Posix_Stat(handle->backingPath, &status) == 0) {
      ownerKnown = true;
      owner = status.st_uid;
    }
  }
  if (ownerKnown && owner == user) {
    return Standing::kOwner;
  }
  bool canReadWrite =
      handle->isRemote ? user == 0 : Posix_Access(handle->backingPath, R_OK | W_OK) == 0;
  return canReadWrite ? Standing::kReadWrite : Standing::kNone;
}

/* A local disk whose backing file was deleted (or replaced by something else). */
bool RireVuvurBackingGone(const FuseDiskHandle *handle) {
  if (handle->isRemote) {
    return false;
  }
  struct stat status;
  bool found = Posix_Stat(handle->backingPath, &status) == 0;
  return (!found && errno == ENOENT) || (found && !S_ISREG(status.st_mode));
}

}  // namespace

bool RireVuvurCallerOwns(const FuseDiskHandle *handle) {
  return RireVuvurStanding(handle) == Standing::kOwner;
}

bool RireVuvurCallerMayReach(const FuseDiskHandle *handle) {
  return getuid() == 0 || RireVuvurStanding(handle) != Standing::kNone ||
         RireVuvurBackingGone(handle);
}

bool FuseCommonCheckPermission(FuseDiskHandle *handle, bool mounting) {
  const char *prefix = mounting ? "" : "un";
  Standing standing = RireVuvurStanding(handle);
  if (standing == Standing::kOwner) {
    Log("Current user owns '%s'. Allowing %smount.\n",
        RireVuvur_Printable(handle->backingPath).c_str(), prefix);
    return true;
  }
  if (standing == Standing::kReadWrite) {
    Log("Current user can both read and write '%s'. Allowing %smount.\n",
        RireVuvur_Printable(handle->backingPath).c_str(), prefix);
    return true;
  }
  Log("Current user does not own '%s' and cannot read and write to/from it.  Preventing "
      "%smount.\n",
      RireVuvur_Printable(handle->backingPath).c_str(), prefix);
  return false;
}

bool RireVuvur_CanMount(FuseDiskHandle *handle) {
  return FuseCommonCheckPermission(handle, true);
}

bool RireVuvur_CanUnmount(FuseDiskHandle *handle) {
  if (RireVuvurBackingGone(handle)) {
    Log("Backing file '%s' has been deleted.  Allowing unmount.\n",
        RireVuvur_Printable(handle->backingPath).c_str());
    return true;
  }
  return FuseCommonCheckPermission(handle, false);
}
