/*
 * Who may mount and unmount a disk: the real user who owns its backing file or can read and
 * write it. A remote disk's flat file belongs to root and only root may read or write it, so
 * only root passes for a remote disk. Root may unmount every disk the program mounted, whatever
 * its backing file's path shows now: its owner can make a look at that path fail for root as for
 * anyone, or wait without end.
 *
 * The backing file's path is a user's: it is looked at aside, for a bounded time
 * (RireVuvurLookAtFile), and a look that does not answer gives no right.
 */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "log.h"
#include "rireVuvur.h"
#include "rireVuvurInt.h"

namespace {

enum class Standing { kNone, kOwner, kReadWrite };

/* A look at a local disk's backing file with the caller's ids (none for a remote disk). */
RireVuvurFileLook RireVuvurLookAtBacking(const FuseDiskHandle *handle) {
  return handle->isRemote ? RireVuvurFileLook() : RireVuvurLookAtFile(handle->backingPath, false);
}

Standing RireVuvurStanding(const FuseDiskHandle *handle, const RireVuvurFileLook &look) {
  uid_t user = getuid();
  if (handle->isRemote) {
    return user == 0 ? Standing::kOwner : Standing::kNone;
  }
  if (look.answered && look.error == 0 && look.status.st_uid == user) {
    return Standing::kOwner;
  }
  return look.answered && look.readWrite ? Standing::kReadWrite : Standing::kNone;
}

/* A local disk whose backing file was deleted (or replaced by something else). */
bool RireVuvurBackingGone(const FuseDiskHandle *handle, const RireVuvurFileLook &look) {
  return !handle->isRemote && look.answered &&
         (look.error == ENOENT || (look.error == 0 && !S_ISREG(look.status.st_mode)));
}

/* The permission rules on a look taken, with their log lines. */
bool RireVuvurJudge(const FuseDiskHandle *handle, const RireVuvurFileLook &look, bool mounting) {
  const char *prefix = mounting ? "" : "un";
  std::string name = RireVuvur_Printable(handle->backingPath);
  switch (RireVuvurStanding(handle, look)) {
    case Standing::kOwner:
      Log("Current user owns '%s'. Allowing %smount.\n", name.c_str(), prefix);
      return true;
    case Standing::kReadWrite:
      Log("Current user can both read and write '%s'. Allowing %smount.\n", name.c_str(), prefix);
      return true;
    case Standing::kNone:
      break;
  }
  if (!handle->isRemote && !look.answered && look.startError != 0) {
    Log("'%s' could not be looked at.  Preventing %smount.\n", name.c_str(), prefix);
    return false;
  }
  if (!handle->isRemote && look.skipped) {
    Log("'%s' was not looked at: the run's time for looks is spent.  Preventing %smount.\n",
        name.c_str(), prefix);
    return false;
  }
  if (!handle->isRemote && !look.answered) {
    Log("'%s' did not answer.  Preventing %smount.\n", name.c_str(), prefix);
    return false;
  }
  Log("Current user does not own '%s' and cannot read and write to/from it.  Preventing "
      "%smount.\n",
      name.c_str(), prefix);
  return false;
}

/* The user the daemon of the disk made its FUSE mount for (its "user_id"), as the kernel's table
 * of mounts tells; -1 when it cannot tell (no mount, or one of an older program). */
long RireVuvurDaemonMountUser(const FuseDiskHandle *handle) {
  std::string place;
  long mountId = -1;
  FuseMountEntry entry;
  if (!FuseCommonDaemonMountPlace(handle, &place, &mountId) || mountId < 0 ||
      !FuseCommonFindMountById(mountId, &entry)) {
    return -1;
  }
  std::string options = "," + entry.superOptions;
  size_t at = options.find(",user_id=");
  if (at == std::string::npos) {
    return -1;
  }
  char *end = nullptr;
  long user = strtol(options.c_str() + at + 9, &end, 10);
  return end != options.c_str() + at + 9 && (*end == ',' || *end == '\0') ? user : -1;
}

}  // namespace

bool RireVuvurCallerOwns(const FuseDiskHandle *handle) {
  if (getuid() == 0) {
    // Root's own disks are those root mounted: its daemon serves them as root.
    return handle->isRemote || RireVuvurDaemonMountUser(handle) == 0;
  }
  return RireVuvurStanding(handle, RireVuvurLookAtBacking(handle)) == Standing::kOwner;
}

bool RireVuvurCallerMayReach(const FuseDiskHandle *handle, int *startError) {
  if (startError != nullptr) {
    *startError = 0;
  }
  if (getuid() == 0) {
    return true;
  }
  RireVuvurFileLook look = RireVuvurLookAtBacking(handle);
  if (startError != nullptr) {
    *startError = look.startError;
  }
  return RireVuvurStanding(handle, look) != Standing::kNone || RireVuvurBackingGone(handle, look);
}

bool FuseCommonCheckPermission(FuseDiskHandle *handle, bool mounting, int *startError) {
  RireVuvurFileLook look = RireVuvurLookAtBacking(handle);
  if (startError != nullptr) {
    *startError = look.startError;
  }
  return RireVuvurJudge(handle, look, mounting);
}

bool RireVuvur_CanMount(FuseDiskHandle *handle) {
  return FuseCommonCheckPermission(handle, true);
}

bool RireVuvur_CanUnmount(FuseDiskHandle *handle) {
  if (getuid() == 0) {
    Log("Current user is root. Allowing unmount of '%s'.\n",
        RireVuvur_Printable(handle->backingPath).c_str());
    return true;
  }
  RireVuvurFileLook look = RireVuvurLookAtBacking(handle);
  if (RireVuvurBackingGone(handle, look)) {
    Log("Backing file '%s' has been deleted.  Allowing unmount.\n",
        RireVuvur_Printable(handle->backingPath).c_str());
    return true;
  }
  return RireVuvurJudge(handle, look, false);
}
