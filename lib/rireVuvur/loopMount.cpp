/*
 * Partitions of a mounted disk: read from its flat file, attached to a loop device at their
 * offset, mounted with mount(8), unmounted by the run itself, and recorded in the disk's info
 * file; records whose mounts are gone are pruned.
 *
 * mount(8) runs as root in a child, from fixed directories, with a fixed environment, and is
 * told not to canonicalise its paths; it mounts on "." after the child entered the checked
 * directory without following links. No unmount is given a name: umount(8) would look its
 * name up again in the mount table and unmount whatever the table's path then leads to, and a
 * user renames her folders, or (in a mount namespace of her own made before the mount) even
 * exchanges or removes the name her mount stands on and puts a link there. The mount is held
 * by the descriptor of its root, reached with no link followed and checked, and detached
 * through that descriptor once no mount stands on it and nothing uses it; the whole mount table
 * is compared by unique mount ID before and after.
 */
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/openat2.h>
#include <mntent.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"
#include "file.h"
#include "fileIO.h"
#include "fileLock.h"
#include "hostinfo.h"
#include "id.h"
#include "log.h"
#include "partition.h"
#include "posix.h"
#include "rireVuvur.h"
#include "rireVuvurInt.h"
#include "str.h"
#include "util.h"

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr size_t kMountEntryBufferSize = 16 * 1024;
constexpr char kDefaultPrimaryTable[] = "/proc/mounts";
constexpr char kDefaultFallbackTable[] = "/etc/mtab";
constexpr char kLoopDevicePrefix[] = "/dev/loop";
/* FileLock_Lock's error when the locked file does not exist. */
constexpr int kLockNoSuchFile = 22;

/* Exit codes of the mount(8) child and the unmount child. */
constexpr int kExitNoRoot = 100;
constexpr int kExitNoProgram = 101;
constexpr int kExitRefused = 102;
/* What the supervisor of a mount(8) answers when mount(8) did not end in time and was killed, and
 * when it was killed and still does not end (held in the kernel: left, the place kept). */
constexpr int kExitMountTimedOut = 103;
constexpr int kExitMountLeft = 104;
/* What it answers when the user's RIREVUVUR_KEPT_MOUNTS_PER_USER mount(8)s live already. */
constexpr int kExitTooManyKept = 105;
/* How much longer than mount(8)'s own wait the run awaits its supervisor's answer. */
constexpr int kSupervisorSlackMs = 3000;
/* Of the unmount child (RireVuvurHeldUnmount). */
constexpr int kExitCovered = 103;
constexpr int kExitBusy = 104;
constexpr int kExitStillUsed = 105;
constexpr int kExitNotDetached = 106;
constexpr int kExitGone = 107;
constexpr int kExitUnreachable = 108;
constexpr int kExitOtherTaken = 109;
/* The tries, this far apart, of the take-down of a failed start's mount found in use once its
 * daemon has ended: what waited on the daemon lets the mount go as the kernel fails it. */
constexpr int kEndedDaemonTries = 20;
constexpr int kEndedDaemonTryApartMs = 50;

/* A failed start's mount still in use after those tries (RireVuvurLeaveStartMount): as its daemon
 * has ended, the run's end clean-up takes it down once it is let go. */
struct LeftStartMount {
  FuseMountIdentity made;
  std::string recordedPath;
};
std::vector<LeftStartMount> gLeftStartMounts;
/* Whether the mount of a failed start was said to stay (RireVuvurSayStartMountStays). */
bool gStartMountsWereLeft = false;

const char *const kDefaultProgramDirectories[] = {
    "/sbin", "/bin", "/usr/sbin", "/usr/bin", "/usr/local/bin", "/usr/local/sbin",
};

struct MountSettings {
  std::vector<std::string> programDirectories{std::begin(kDefaultProgramDirectories),
                                              std::end(kDefaultProgramDirectories)};
  std::string primaryTable = kDefaultPrimaryTable;
  std::string fallbackTable = kDefaultFallbackTable;
};

MountSettings &Settings() {
  static MountSettings settings;
  return settings;
}

bool EqualsIgnoringCase(const std::string &text, const char *word) {
  return strcasecmp(text.c_str(), word) == 0;
}

/* The options a caller who is not root may give: generic ones that change nothing beyond the
 * caller's own mount, and the ownership options of file systems without Unix permissions, with
 * plain values. Anything else (the "x-" options that mount(8) keeps in its own table, "loop=",
 * propagation flags, helpers, file-system options that reach the kernel) is refused. */
constexpr const char *kAllowedFlags[] = {
    "ro",         "rw",          "defaults",      "noatime",    "atime",    "relatime",
    "norelatime", "strictatime", "nostrictatime", "nodiratime", "diratime", "lazytime",
    "nolazytime", "noexec",      "exec",          "sync",       "async",    "dirsync",
    "nosuid",     "nodev",       "utf8",
};

/* Options that only keep a file system from writing its device (its journal or log is not
 * replayed): harmless where the device is read-only anyway, so a caller who is not root may give
 * them to a read-only mount only. */
constexpr const char *kReadOnlyFlags[] = {"norecovery", "noload", "nologreplay",
                                          "rescue=nologreplay"};

bool AllValuesOf(const std::string &value, const char *characters) {
  return !value.empty() && value.size() <= 32 &&
         value.find_first_not_of(characters) == std::string::npos;
}

/* Ends the child: execs program from each program directory in turn, as root, with only a
 * fixed search path in its environment (the caller's variables never reach a root program), and
 * no descriptor of the run but keepOpen (-1: none), which it keeps for its whole life. */
[[noreturn]] void RireVuvurExecProgram(const char *program, const std::vector<std::string> &args,
                                       int keepOpen = -1, int keepOpenToo = -1) {
  // Group root too: what mount(8) writes (its table in /run) is root's alone.
  if (Id_SetRESUid(0, 0, static_cast<uid_t>(-1)) != 0 || Id_SetRESGid(0, 0, 0) != 0) {
    Log("LIBFUSE   : Failed to acquire root privileges: %s\n", Err_ErrnoToString(errno));
    _exit(kExitNoRoot);
  }
  const int keep[2] = {keepOpen, keepOpenToo};
  Hostinfo_ResetProcessState(keep, 2);
  for (int fd : keep) {
    if (fd >= 0) {
      fcntl(fd, F_SETFD, 0);
    }
  }
  std::vector<char *> argv;
  for (const std::string &arg : args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  argv.push_back(nullptr);
  static char pathVariable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char *environment[] = {pathVariable, nullptr};
  for (const std::string &directory : Settings().programDirectories) {
    std::string path = directory + "/" + program;
    Posix_Execve(path.c_str(), argv.data(), environment);
  }
  _exit(kExitNoProgram);
}

}  // namespace

int64_t RireVuvurNowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

namespace {

/* Whether a btrfs file system uses the loop device named name ("loopN"): the kernel lists the
 * devices of each in /sys/fs/btrfs/<fsid>/devices. Nothing is opened in any mount. */
bool BtrfsUsesLoop(const std::string &name) {
  int btrfs = Posix_Open("/sys/fs/btrfs", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *folder = btrfs >= 0 ? fdopendir(btrfs) : nullptr;
  if (folder == nullptr) {
    if (btrfs >= 0) {
      close(btrfs);
    }
    return false;  // no btrfs file system lives on this host
  }
  bool uses = false;
  std::string device = "devices/" + name;
  for (struct dirent *entry = readdir(folder); entry != nullptr && !uses; entry = readdir(folder)) {
    struct stat status;
    std::string path = std::string(entry->d_name) + "/" + device;
    uses = entry->d_name[0] != '.' &&
           fstatat(dirfd(folder), path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  }
  closedir(folder);
  return uses;
}

/* How the mounts of a namespace are judged against one loop device: by the kernel's word alone
 * (the table's device, its file-system type, the btrfs devices in /sys); only a btrfs mount, when
 * a btrfs file system uses the loop, is asked through its root, and that in a child charged to
 * the run's budget of looks. The mounts that could not be asked are named. */
struct LoopMountJudge {
  std::string loopPath;
  std::string number;       /* the loop's "major:minor" */
  bool btrfsOnLoop = false; /* a btrfs file system uses the loop */
  /* Each look is charged to the run's budget of looks; without, it is given a look's wait: the
   * tie of the mount a run just made, which must be found whatever the run spent before. */
  bool charged = true;
  std::vector<FuseMountEntry> autofs;
  std::vector<std::string> unexamined;

  LoopMountJudge(const char *loop, const std::vector<FuseMountEntry> &mounts, bool chargedLooks)
      : loopPath(loop), number(RireVuvurLoopDeviceNumber(loop)), charged(chargedLooks) {
    const char *slash = strrchr(loop, '/');
    btrfsOnLoop = BtrfsUsesLoop(slash == nullptr ? loop : slash + 1);
    for (const FuseMountEntry &entry : mounts) {
      if (entry.type == "autofs") {
        autofs.push_back(entry);
      }
    }
  }

  /* Whether the mount lies under (or is) an automount point: reaching it could set one off. */
  bool BeneathAutomount(const FuseMountEntry &entry) const {
    for (const FuseMountEntry &point : autofs) {
      const std::string &at = point.mountPoint;
      if (entry.mountPoint == at || (entry.mountPoint.compare(0, at.size(), at) == 0 &&
                                     (at == "/" || entry.mountPoint[at.size()] == '/'))) {
        return true;
      }
    }
    return false;
  }

  /* Whether the file system of the mount entry (standing now, with its unique mount ID) lies on
   * the loop: its superblock's device is the loop (the table's device field is the kernel's own;
   * no source name changes it). btrfs numbers its superblock anonymously: such a mount is asked
   * through a descriptor of its root, held with no link followed in a child awaited within the
   * run's budget of looks (the way to it is a user's). No other mount is opened: a FUSE mount of
   * a user's, a tmpfs or an automount point never lies on a loop device. */
  bool LiesOnLoop(const FuseMountEntry &entry) {
    if (entry.device == number) {
      return true;
    }
    if (entry.type != "btrfs" || !btrfsOnLoop || entry.device.compare(0, 2, "0:") != 0) {
      return false;
    }
    // The mount a run just made was reached by the run already; any other is not reached
    // through an automount point.
    if (entry.uniqueId == 0 || entry.id < 0 || (charged && BeneathAutomount(entry))) {
      unexamined.push_back(entry.mountPoint);
      return false;
    }
    int waitMs =
        charged ? RireVuvurLookWaitWithinBudget(RireVuvurLookWaitMs()) : RireVuvurLookWaitMs();
    if (waitMs <= 0) {
      unexamined.push_back(entry.mountPoint);
      return false;
    }
    const char *slash = strrchr(loopPath.c_str(), '/');
    std::string name = slash == nullptr ? loopPath : slash + 1;
    RireVuvurAside aside;
    std::string text;
    bool waited = false;
    bool timedOut = false;
    int64_t start = RireVuvurNowMs();
    bool started = RireVuvurStartAside(&aside, false, -1, [&entry, &name](int) {
      (void)Id_BeginRoot();
      RireVuvurHeldMount held;
      bool on = RireVuvurHoldMount(entry.mountPoint, entry.id, entry.uniqueId, &held) &&
                RireVuvurHeldMountLiesOn(&held, name);
      RireVuvurReleaseMount(&held);
      if (on) {
        fputs("on\n", stdout);
        fflush(stdout);
      }
      return on ? 0 : 1;
    });
    if (!started) {
      Warning("Could not start a process: %s\n", Err_ErrnoToString(errno));
    }
    int exitCode =
        started ? RireVuvurAwaitAside(&aside, start + waitMs, &text, &waited, &timedOut) : -1;
    if (charged) {
      RireVuvurSpendOnLook(start);
    }
    if (timedOut || !started) {
      unexamined.push_back(entry.mountPoint);
    }
    return exitCode == 0 && text == "on\n";
  }

  /* Names the mounts that could not be asked, once. */
  void Report() {
    for (const std::string &mountPoint : unexamined) {
      Warning(
          "The btrfs mount at '%s' could not be examined (it did not answer, this run has spent "
          "its time for looks, or it lies under an automount point): whether it lies on %s is not "
          "known.\n",
          RireVuvur_Printable(mountPoint).c_str(), loopPath.c_str());
    }
    unexamined.clear();
  }
};

/* The number of the propagation field of that kind ("shared:", "master:") in a mount's fields,
 * "" when it has none. */
std::string PeerGroupOf(const std::string &peerGroups, const std::string &kind) {
  std::istringstream fields(peerGroups);
  for (std::string field; fields >> field;) {
    if (field.rfind(kind, 0) == 0) {
      return field.substr(kind.size());
    }
  }
  return "";
}

/* What mount(8) made of the loop device: the mounts of the namespace that were not there before
 * (by unique mount ID, or mount ID where the kernel has none) and whose file systems lie on the
 * loop (LoopMountJudge). Never known by a source name, which anyone's FUSE mount may give itself
 * ("/dev/loopN"). The one standing on the held folder (on its mount parentId, and the kernel's
 * place of the mount and of the held descriptor are one: two folders of one mount never share
 * it) is *made; any other is put in *untied, to be taken back. */
void FindMountsMade(const char *loopPath, long parentId, const std::vector<FuseMountEntry> &before,
                    const std::string &place, FuseMountEntry *made,
                    std::vector<FuseMountEntry> *untied) {
  made->id = -1;
  made->uniqueId = 0;
  std::vector<FuseMountEntry> after;
  if (!FuseCommonMountsWithIds(&after)) {
    return;
  }
  LoopMountJudge judge(loopPath, after, false);
  if (judge.number.empty()) {
    return;
  }
  for (const FuseMountEntry &entry : after) {
    bool old = false;
    for (const FuseMountEntry &was : before) {
      old = old || (entry.uniqueId != 0 ? was.uniqueId == entry.uniqueId : was.id == entry.id);
    }
    if (old || !judge.LiesOnLoop(entry)) {
      continue;
    }
    if (made->id < 0 && !place.empty() && entry.mountPoint == place &&
        (parentId < 0 || entry.parentId == parentId)) {
      *made = entry;
    } else {
      untied->push_back(entry);
    }
  }
  judge.Report();
  // A folder whose mount has peers (or slaves) gets the mount made on it copied onto each of them
  // by the kernel: a copy is in the peer group of the mount made (its peer, or its slave), goes
  // with it when it is unmounted, and is no mount gone astray.
  std::string group = PeerGroupOf(made->peerGroups, "shared:");
  if (made->id >= 0 && !group.empty()) {
    std::erase_if(*untied, [&group](const FuseMountEntry &entry) {
      return PeerGroupOf(entry.peerGroups, "shared:") == group ||
             PeerGroupOf(entry.peerGroups, "master:") == group;
    });
  }
}

FusePartitionMount *FindPartitionMount(FuseDiskHandle *handle, const char *mountPath) {
  for (FusePartitionMount *mount = handle->partitionMounts; mount != nullptr; mount = mount->next) {
    if (mount->mountPath != nullptr && strcmp(mount->mountPath, mountPath) == 0) {
      return mount;
    }
  }
  return nullptr;
}

/* Drops every record of mountPath from the handle's list; whether one was there. */
bool RemovePartitionMounts(FuseDiskHandle *handle, const char *mountPath) {
  bool removed = false;
  FusePartitionMount **link = &handle->partitionMounts;
  while (*link != nullptr) {
    FusePartitionMount *mount = *link;
    if (mount->mountPath != nullptr && strcmp(mount->mountPath, mountPath) == 0) {
      *link = mount->next;
      mount->next = nullptr;
      RireVuvurFreePartitionMounts(mount);
      removed = true;
    } else {
      link = &mount->next;
    }
  }
  return removed;
}

/* Removes the link directory and the links in it (never what they point to), as root. */
void RireVuvurRemoveLinkDirectory(const char *linksDirectory) {
  uid_t saved = Id_BeginRoot();
  int directoryFd = Posix_Open(linksDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directoryFd >= 0) {
    DIR *directory = fdopendir(directoryFd);
    if (directory == nullptr) {
      close(directoryFd);
    } else {
      for (struct dirent *entry = readdir(directory); entry != nullptr;
           entry = readdir(directory)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
          unlinkat(dirfd(directory), entry->d_name, 0);
        }
      }
      closedir(directory);
    }
    Posix_Rmdir(linksDirectory);
  }
  Id_EndRoot(saved);
}

/* What an unmount is to remove: the mount, where it stands now, and its mount ID (-1 for a
 * record of an older program, judged by its name). */
struct UnmountTarget {
  std::string mountPoint;
  long mountId = -1;
  uint64_t uniqueId = 0;     /* its unique mount ID, 0 when not known */
  FuseMountEntry top;        /* its entry in the mount table as checked */
  std::string coveredHandle; /* the folder it covers (RireVuvurUnmountHeld), "" when unknown */
  uint64_t parentUniqueId = 0;
};

/* Checks that mountPoint (a recorded or real path) is this disk's to unmount and finds the mount
 * the disk made there: for the disk's own mount the FUSE mount its daemon recorded (device and
 * mount ID), for a partition the mount of its recorded loop device with its recorded mount ID.
 * That mount is found by its ID, wherever a rename took it, and must be the one seen on top
 * there. 0, RIREVUVUR_MOUNTPT_NOT_FOUND (the mount is gone), RIREVUVUR_PERM or RIREVUVUR_UMOUNT. */
int RireVuvurCheckUnmountTarget(FuseDiskHandle *handle, const char *mountPoint,
                                UnmountTarget *target) {
  bool diskMount = handle->mountPath != nullptr && strcmp(mountPoint, handle->mountPath) == 0;
  FusePartitionMount *record = diskMount ? nullptr : FindPartitionMount(handle, mountPoint);
  if (!diskMount && record == nullptr) {
    Log("Failing unmount because mount point '%s' doesn't belongto disk '%s'\n",
        RireVuvur_Printable(mountPoint).c_str(), RireVuvur_Printable(handle->backingPath).c_str());
    return RIREVUVUR_PERM;
  }
  if (!RireVuvur_CanUnmount(handle)) {
    return RIREVUVUR_PERM;
  }
  std::vector<FuseMountEntry> entries;
  if (!FuseCommonReadMountTable(&entries)) {
    return RIREVUVUR_UMOUNT;
  }
  FuseMountEntry made;
  bool known = false;
  if (diskMount) {
    std::string place;
    FuseMountIdentity recorded;
    if (!FuseCommonDaemonMountPlace(handle, &place, &target->mountId, &target->uniqueId,
                                    &recorded)) {
      // Whatever stands at the path is not the daemon's mount, and nothing without a recorded
      // device is. A daemon still alive is left to its user.
      Log("LIBFUSE   : The mount of disk %s that its daemon made is not mounted.\n",
          RireVuvur_Printable(handle->diskName).c_str());
      return FuseCommonDaemonIsGone(handle->ID) ? RIREVUVUR_MOUNTPT_NOT_FOUND : RIREVUVUR_UMOUNT;
    }
    target->mountPoint = place;
    // The folder its daemon mounted it on, by which it is unmounted with nothing of it held.
    target->coveredHandle = recorded.coveredHandle;
    target->parentUniqueId = recorded.parentUniqueId;
  } else if (record->mountId >= 0) {
    known = RireVuvurPartitionIsOfDisk(handle, record, &made);
    if (!known && !RireVuvurPartitionIsGone(handle, record)) {
      Warning(
          "The partition mount of %s recorded at '%s' stands but can no longer be tied to "
          "disk %s: it is not unmounted.\n",
          record->loopPath, RireVuvur_Printable(mountPoint).c_str(),
          RireVuvur_Printable(handle->diskName).c_str());
      return RIREVUVUR_UMOUNT;
    }
    if (!known) {
      Log("LIBFUSE   : The partition mount of %s recorded at '%s' is gone.\n", record->loopPath,
          RireVuvur_Printable(mountPoint).c_str());
      return RIREVUVUR_MOUNTPT_NOT_FOUND;
    }
    target->mountPoint = made.mountPoint;
    target->mountId = made.id;
    target->uniqueId = record->uniqueId;
    target->coveredHandle = record->coveredHandle != nullptr ? record->coveredHandle : "";
    target->parentUniqueId = record->parentUniqueId;
  } else {
    // A record of an older program, known by its name alone: that name must lead to itself.
    int result = RIREVUVUR_SUCCESS;
    char *realPath = RireVuvurMountPointRealPath(mountPoint, &result);
    if (realPath == nullptr) {
      return result;
    }
    bool same = strcmp(realPath, mountPoint) == 0;
    free(realPath);
    if (!same) {
      Log("Failing unmount because mount point '%s' doesn't belongto disk '%s'\n",
          RireVuvur_Printable(mountPoint).c_str(),
          RireVuvur_Printable(handle->backingPath).c_str());
      return RIREVUVUR_PERM;
    }
    target->mountPoint = mountPoint;
  }
  FuseMountEntry top;
  if (!FuseCommonTopMountAt(entries, target->mountPoint, &top)) {
    Log("LIBFUSE   : Nothing is mounted at %s.\n", RireVuvur_Printable(target->mountPoint).c_str());
    return RIREVUVUR_UMOUNT;
  }
  if (target->mountId >= 0 && top.id != target->mountId) {
    Log("LIBFUSE   : Failing unmount because another mount lies on top at '%s'.\n",
        RireVuvur_Printable(target->mountPoint).c_str());
    return RIREVUVUR_PERM;
  }
  if (record != nullptr && top.source != record->loopPath) {
    Log("LIBFUSE   : Failing unmount because %s is mounted at '%s', not %s.\n",
        RireVuvur_Printable(top.source).c_str(), RireVuvur_Printable(target->mountPoint).c_str(),
        record->loopPath);
    return RIREVUVUR_PERM;
  }
  if (record != nullptr && record->mountId < 0 &&
      !FuseCommonLoopIsOfDisk(record->loopPath, handle)) {
    Log("LIBFUSE   : The loop device %s recorded at '%s' is not bound to disk %s.\n",
        record->loopPath, RireVuvur_Printable(mountPoint).c_str(),
        RireVuvur_Printable(handle->diskName).c_str());
    return RIREVUVUR_MOUNTPT_NOT_FOUND;
  }
  target->top = top;
  return RIREVUVUR_SUCCESS;
}

/* The mounts of the caller's namespace by unique mount ID, with their entries in the table where
 * they are found there; false when the kernel cannot list them. */
bool RireVuvurMountsByUniqueId(std::map<uint64_t, FuseMountEntry> *mounts) {
  mounts->clear();
  std::vector<uint64_t> ids;
  std::vector<FuseMountEntry> entries;
  if (!FuseCommonListMounts(0, &ids) || !FuseCommonReadMountTable(&entries)) {
    return false;
  }
  for (uint64_t id : ids) {
    FuseMountEntry &mount = (*mounts)[id];
    mount.uniqueId = id;
    long mountId = -1;
    if (FuseCommonUniqueMountStands(id, &mountId) > 0) {
      for (const FuseMountEntry &entry : entries) {
        if (entry.id == mountId) {
          mount = entry;
          mount.uniqueId = id;
        }
      }
    }
  }
  return true;
}

/* Whether the unmount took the checked mount: the kernel knows no mount of its unique ID any
 * more. Other mounts that come or go meanwhile change nothing; a kernel that cannot tell is never
 * read as gone. */
bool RireVuvurUnmountTookTarget(const UnmountTarget &target) {
  int stands = FuseCommonUniqueMountStands(target.uniqueId);
  if (stands > 0) {
    Warning("The mount at '%s' is still there after its unmount.\n",
            RireVuvur_Printable(target.mountPoint).c_str());
  } else if (stands < 0) {
    Warning("Cannot tell whether the mount at '%s' went.\n",
            RireVuvur_Printable(target.mountPoint).c_str());
  }
  return stands == 0;
}

/* The run's root children (mount(8), the unmount) work on what users control (their folders, and
 * through the loop device the daemon of their disk): each is awaited for the documented time at
 * most, the wait of an unmount for a daemon's end. */
int RireVuvurChildWaitMs(void) {
  return RireVuvurDaemonEndWaitMs();
}

/* Runs body as a child of the run (mount(8), the unmount, as root) awaited for waitMs (-1:
 * RireVuvurChildWaitMs) at most, and left when it is held in the kernel past that
 * (RireVuvurAwaitAside): what it prints reaches the caller through the run, so that a child left
 * holds none of the caller's output open. Its exit code, or -1 (*waited false when it was not
 * waited for; one that could not be started is said, with the kernel's reason). */
int RireVuvurRunChild(int keepFd, const std::function<int(int keepFd)> &body, bool *waited,
                      bool *timedOut, int waitMs = -1, const std::string &dotIs = "",
                      bool errorsToLog = false, int alsoKeep = -1, int alsoKeepToo = -1,
                      int intoCgroup = -1) {
  *waited = false;
  *timedOut = false;
  RireVuvurAside aside;
  aside.dotIs = dotIs;
  aside.errorsToLog = errorsToLog;
  aside.alsoKeep = alsoKeep;
  aside.alsoKeepToo = alsoKeepToo;
  aside.intoCgroup = intoCgroup;
  if (!RireVuvurStartAside(&aside, true, keepFd, body)) {
    // Said here, as a look's is: what its caller returns (a bare system error) does not say why.
    Warning("Could not start a process: %s\n", Err_ErrnoToString(errno));
    return -1;
  }
  return RireVuvurAwaitAside(&aside,
                             RireVuvurNowMs() + (waitMs < 0 ? RireVuvurChildWaitMs() : waitMs),
                             nullptr, waited, timedOut);
}

/* The links directory of one unmount, made (or, left by a run that was killed, taken over) and
 * held locked for as long as this unmount uses it; -1 when another unmount of the disk uses it
 * now or it cannot be made. Call as root. */
int RireVuvurTakeLinkDirectory(const char *linksDirectory) {
  for (int attempt = 0; attempt < 3; attempt++) {
    bool made = Posix_Mkdir(linksDirectory, 0700) == 0;
    if (!made && errno != EEXIST) {
      return -1;
    }
    int fd = Posix_Open(linksDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      continue;  // removed in between by the unmount that held it
    }
    struct stat status;
    struct stat named;
    if (fstat(fd, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & 077) != 0 ||
        flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return -1;
    }
    if (Posix_Lstat(linksDirectory, &named) != 0 || named.st_ino != status.st_ino ||
        named.st_dev != status.st_dev) {
      close(fd);
      continue;
    }
    if (!made) {
      // A run killed during its unmount left it: its links go, the directory is reused.
      Log("LIBFUSE   : Clearing %s, left by an unmount that did not end.\n", linksDirectory);
      DIR *directory = fdopendir(dup(fd));
      for (struct dirent *entry = directory == nullptr ? nullptr : readdir(directory);
           entry != nullptr; entry = readdir(directory)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
          unlinkat(dirfd(directory), entry->d_name, 0);
        }
      }
      if (directory != nullptr) {
        closedir(directory);
      }
    }
    return fd;
  }
  return -1;
}

/* A number in a file of /sys (the loop driver's own), 0 when it cannot be read. */
uint64_t SysNumber(const std::string &path) {
  int fd = Posix_Open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  char text[32] = {};
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  return got > 0 ? strtoull(text, nullptr, 10) : 0;
}

/* A loop device bound now that serves bytes of [offset, offset + size) of the disk's flat file
 * (its range as the loop driver keeps it in /sys: offset and size limit, 0 for the file's end; its
 * file by the name the driver keeps, FuseCommonLoopIsOfDisk: nothing is asked of the file's file
 * system, which a stopped daemon would never answer); "" when none does. A file system on the
 * partition that still lives anywhere (a mount detached lazily, a copy in another namespace)
 * keeps its loop bound, so this finds it too. A loop without a size limit that starts where a
 * partition of the table does serves that partition. *unknown is set when /sys cannot be read. */
/* A partition of the disk's table: its first byte and its length. */
struct PartitionExtent {
  uint64_t start;
  uint64_t size;
};

std::string LoopServingRange(const FuseDiskHandle *handle, uint64_t offset, uint64_t size,
                             bool *unknown, const std::vector<PartitionExtent> &partitions,
                             const char *except = nullptr) {
  *unknown = false;
  int block = Posix_Open("/sys/block", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *folder = block >= 0 ? fdopendir(block) : nullptr;
  if (folder == nullptr) {
    if (block >= 0) {
      close(block);
    }
    *unknown = true;
    return "";
  }
  std::string serving;
  for (struct dirent *entry = readdir(folder); entry != nullptr && serving.empty();
       entry = readdir(folder)) {
    std::string name = entry->d_name;
    std::string loop = "/sys/block/" + name + "/loop/";
    int bound = name.compare(0, 4, "loop") == 0
                    ? Posix_Open((loop + "backing_file").c_str(), O_RDONLY | O_CLOEXEC)
                    : -1;
    if (bound < 0) {
      continue;  // not a loop device, or not bound
    }
    close(bound);
    uint64_t start = SysNumber(loop + "offset");
    uint64_t limit = SysNumber(loop + "sizelimit");
    for (const PartitionExtent &partition : partitions) {
      // Bound to the file's end (by an older program, or where the kernel took no size limit) at
      // a partition's start: the file system there is that partition's, and uses its bytes only.
      if (limit == 0 && partition.start == start) {
        limit = partition.size;
      }
    }
    bool overlaps = start < offset + size && (limit == 0 || offset < start + limit);
    std::string device = std::string(kLoopDevicePrefix) + name.substr(4);
    if (overlaps && (except == nullptr || device != except) &&
        FuseCommonLoopIsOfDisk(device.c_str(), handle)) {
      serving = device;
    }
  }
  closedir(folder);
  return serving;
}

/* Whether the options of a mount (as RireVuvurMountOptionText made them) mount read-only: the
 * last of "ro" and "rw" wins, as in mount(8). */
bool OptionTextIsReadOnly(const std::string &text) {
  bool readOnly = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string token = text.substr(start, comma == std::string::npos ? comma : comma - start);
    if (EqualsIgnoringCase(token, "ro")) {
      readOnly = true;
    } else if (EqualsIgnoringCase(token, "rw")) {
      readOnly = false;
    }
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return readOnly;
}

/* The lock of partition mounts being made, a file of root's alone in the run directory (mode
 * 0600, so that no user can open it and so none can lock it), one byte of it per disk (at the
 * disk's ID), taken with an open file description's record lock: read-locked by a run while it
 * makes a partition mount of that disk and its record, write-locked by a run about to remove
 * partition mounts of that disk that no record names (one being made has none yet). Per disk, so
 * that a run its user stopped while it holds the lock holds up no run on another disk. The
 * kernel lets go of the lock of a run that is killed. Nobody's lock is left on the file once it is
 * let go: the last holder removes it, and a run that locked the file as it went locks the new
 * one. */
constexpr char kMakingLockName[] = "partitions.lock";
/* The lock of mounts being made on a folder, made the same way, one byte per folder (by the
 * folder itself, whatever name reaches it): write-locked by a run from before its look for a
 * record of a mount there until the mount it made is recorded (or it has given up), so that of
 * runs started at once on one folder each later one finds the earlier one's record. */
constexpr char kPlaceLockName[] = "places.lock";
/* The lock of a disk's clean-up at a run's end, made the same way, one byte per disk: one run at a
 * time takes a reference on a mountless disk to unmount it, so that two runs cleaning up at once
 * never each find the other's reference and both leave the disk. */
constexpr char kCleanupLockName[] = "cleanups.lock";

/* The run directory, opened as root (the caller's euid is root); -1 when it is not there. */
int OpenRunDirectoryAsRoot(void) {
  return Posix_Open(RireVuvurGetRunDirectory(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/* Whether fd is the lock file name as root made it, and still the one named in the run
 * directory. */
bool IsOwnRunLock(int runDirectory, const char *name, int fd) {
  struct stat held;
  struct stat named;
  return fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == 0 &&
         (held.st_mode & 07777) == 0600 && held.st_nlink == 1 &&
         fstatat(runDirectory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_ino == held.st_ino && named.st_dev == held.st_dev;
}

/* The byte of the lock file that stands for the disk diskId (any offset the kernel takes). */
off_t MakingLockByte(uint64_t diskId) {
  return static_cast<off_t>(diskId >> 2);
}

/* The byte of the place lock that stands for the folder named place: by a digest no user can aim
 * (as a disk's ID is), so that no folder of hers shares the byte of a folder of another's. What a
 * folder that cannot be looked at, and a pending record of an older build, go by. */
off_t PlaceLockByte(const char *place) {
  return static_cast<off_t>(RireVuvurComputeDiskID(place) >> 2);
}

/* The byte of the place lock that stands for the folder held at folder: a digest of its file
 * system's device and its file handle, so that every name of it (a rename since, a bind mount, a
 * link on the way) meets on one byte, and a new folder of an old name does not. A folder whose
 * file system gives no file handle (an overlay, 9p, CIFS) goes by its inode number instead, which
 * every name of it shares and no other living folder of that file system has (a folder made
 * after it went, given its number, at worst waits as for a byte two digests share): never by its
 * name, which a rename hands to another user's new folder while a stopped run of hers keeps the
 * byte. The texts digested never begin as a folder's name does. 0 when the folder cannot be
 * looked at. */
off_t FolderLockByte(int folder) {
  std::string identity = RireVuvurFolderKey(folder);
  return identity.empty() ? 0 : static_cast<off_t>(RireVuvurComputeDiskID(identity.c_str()) >> 2);
}

/* Takes (never waiting) a record lock of the open file description fd: the byte at, or the whole
 * file when wholeFile. Whether it was had. */
bool LockRunFileRange(int fd, off_t at, bool exclusive, bool wholeFile) {
  struct flock range = {};
  range.l_type = exclusive ? F_WRLCK : F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_start = wholeFile ? 0 : at;
  range.l_len = wholeFile ? 0 : 1;
  return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

/* Locks the byte at of the lock file name (what describes it in the log), tried once. */
int LockRunFileByte(const char *name, const char *what, off_t at, bool exclusive) {
  uid_t saved = Id_BeginRoot();
  int locked = -1;
  int runDirectory = OpenRunDirectoryAsRoot();
  for (int attempt = 0; runDirectory >= 0 && attempt < 8 && locked < 0; attempt++) {
    int fd = openat(runDirectory, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      Log("LIBFUSE   : Cannot open the lock of %s: %s\n", what, Err_ErrnoToString(errno));
      break;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & 07777) != 0600) {
      // Only root makes files in the run directory: this one is no lock of the program's.
      Log("LIBFUSE   : The lock of %s is not root's alone; not used.\n", what);
      close(fd);
      break;
    }
    if (!LockRunFileRange(fd, at, exclusive, false)) {
      close(fd);
      break;
    }
    if (IsOwnRunLock(runDirectory, name, fd)) {
      locked = fd;
    } else {
      close(fd);  // removed by its last holder as it was locked here: the new one is locked
    }
  }
  if (runDirectory >= 0) {
    close(runDirectory);
  }
  Id_EndRoot(saved);
  return locked;
}

/* Lets go of the lock; the file goes when no other run holds or awaits any of it now. */
void UnlockRunFile(const char *name, int fd) {
  if (fd < 0) {
    return;
  }
  uid_t saved = Id_BeginRoot();
  int runDirectory = OpenRunDirectoryAsRoot();
  if (runDirectory >= 0 && LockRunFileRange(fd, 0, true, true) &&
      IsOwnRunLock(runDirectory, name, fd)) {
    unlinkat(runDirectory, name, 0);
  }
  if (runDirectory >= 0) {
    close(runDirectory);
  }
  Id_EndRoot(saved);
  // Unlocked before the close: a child that kept the same open lock (mount(8)'s supervisor)
  // must not keep it.
  struct flock all = {};
  all.l_type = F_UNLCK;
  all.l_whence = SEEK_SET;
  fcntl(fd, F_OFD_SETLK, &all);
  close(fd);
}

/* Removes the lock file name that a killed run left, once nobody holds it. */
void SweepRunFileLock(const char *name) {
  uid_t saved = Id_BeginRoot();
  int runDirectory = OpenRunDirectoryAsRoot();
  int fd = runDirectory < 0
               ? -1
               : openat(runDirectory, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (runDirectory >= 0) {
    close(runDirectory);
  }
  Id_EndRoot(saved);
  if (fd >= 0 && LockRunFileRange(fd, 0, true, true)) {
    UnlockRunFile(name, fd);
  } else if (fd >= 0) {
    close(fd);
  }
}

/* LockRunFileByte, awaited as the info-file lock is: for at most its wait, within the run's
 * waits for locks of other runs (RireVuvurRecordWaitMs; else tried once). */
int AwaitRunFileByte(const char *name, const char *what, off_t at, bool exclusive) {
  std::string key = std::string(name) + ":" + std::to_string(at);
  int fd = LockRunFileByte(name, what, at, exclusive);
  if (fd >= 0) {
    RireVuvurRecordWaitEnded(key, RireVuvurNowMs(), 0, true);
    return fd;
  }
  int waitMs = RireVuvurRecordWaitMs(key, static_cast<int>(RIREVUVUR_INFO_LOCK_WAIT_MS));
  int64_t start = RireVuvurNowMs();
  while (fd < 0 && RireVuvurNowMs() - start < waitMs) {
    usleep(10000);
    fd = LockRunFileByte(name, what, at, exclusive);
  }
  RireVuvurRecordWaitEnded(key, start, waitMs, fd >= 0);
  return fd;
}

int LockMountsBeingMade(uint64_t diskId, bool exclusive) {
  return LockRunFileByte(kMakingLockName, "partition mounts being made", MakingLockByte(diskId),
                         exclusive);
}

void UnlockMountsBeingMade(int fd) {
  UnlockRunFile(kMakingLockName, fd);
}

int AwaitMountsBeingMade(uint64_t diskId, bool exclusive) {
  return AwaitRunFileByte(kMakingLockName, "partition mounts being made", MakingLockByte(diskId),
                          exclusive);
}

/* Drops from *list every record of loopPath; whether one was there. */
bool DropRecordsOfLoop(FusePartitionMount **list, const char *loopPath) {
  bool dropped = false;
  while (*list != nullptr) {
    FusePartitionMount *mount = *list;
    if (strcmp(mount->loopPath, loopPath) == 0) {
      *list = mount->next;
      mount->next = nullptr;
      RireVuvurFreePartitionMounts(mount);
      dropped = true;
    } else {
      list = &mount->next;
    }
  }
  return dropped;
}

/* Whether the loop of a pending record is still bound as it was for that mount: to this disk's
 * flat file, and (where the kernel numbers bindings) in that binding. */
bool PendingLoopStands(const FuseDiskHandle *handle, const FusePartitionMount *pending) {
  return FuseCommonLoopIsOfDisk(pending->loopPath, handle) &&
         (pending->loopSeq == 0 || RireVuvurLoopSeq(pending->loopPath) == pending->loopSeq);
}

/* The pending record of loop, while the binding it was made with stands; NULL when none. */
const FusePartitionMount *PendingOfLoop(const FuseDiskHandle *handle, const std::string &loop) {
  for (const FusePartitionMount *mount = handle->pendingMounts; mount != nullptr;
       mount = mount->next) {
    if (loop == mount->loopPath && PendingLoopStands(handle, mount)) {
      return mount;
    }
  }
  return nullptr;
}

/* Takes (tried once) the byte of the place lock that a mount(8) of the pending record may still
 * hold: the one its run recorded (its folder's), or, for a record of an older build that recorded
 * none, its folder's name's. Not the name's beside a recorded one: a folder another user made at
 * that name since would wait on this clean-up. Its descriptor, or -1 when it is held. */
int LockPendingPlace(const FusePartitionMount *pending) {
  off_t at = pending->placeByte != 0 ? static_cast<off_t>(pending->placeByte)
                                     : PlaceLockByte(pending->mountPath);
  return LockRunFileByte(kPlaceLockName, "mounts being made on a folder", at, true);
}

/* Drops the pending records that are done, whatever folder they name (a rename may have taken
 * theirs elsewhere): their loop's binding is gone, or a full record names their loop. One whose
 * mount is still there stays, for a later run to finish. Whether one was dropped. */
bool DropFinishedPending(FuseDiskHandle *disk) {
  bool changed = false;
  FusePartitionMount **link = &disk->pendingMounts;
  while (*link != nullptr) {
    FusePartitionMount *mount = *link;
    bool named = false;
    for (const FusePartitionMount *full = disk->partitionMounts; full != nullptr;
         full = full->next) {
      named = named || strcmp(full->loopPath, mount->loopPath) == 0;
    }
    if (named || !PendingLoopStands(disk, mount)) {
      *link = mount->next;
      mount->next = nullptr;
      RireVuvurFreePartitionMounts(mount);
      changed = true;
    } else {
      link = &mount->next;
    }
  }
  return changed;
}

/* Under the info file's lock, on a refreshed handle: change, then the file written when change
 * says it changed something. */
int ChangeRecords(FuseDiskHandle *handle, const std::function<bool(FuseDiskHandle *)> &change) {
  int lockError = 0;
  FileLockToken *lock = RireVuvurLockInfo(handle->infoPath, false, &lockError);
  if (lock == nullptr) {
    return lockError == kLockNoSuchFile ? RIREVUVUR_DISK_NOT_MOUNTED : RIREVUVUR_DICT_LOCKED;
  }
  int result = RireVuvurRefreshInfo(handle);
  if (result == RIREVUVUR_SUCCESS && change(handle)) {
    result = RireVuvurWriteInfoFile(handle);
  }
  if (!RireVuvurUnlockInfo(lock)) {
    Log("Failed to unlock file '%s'\n", RireVuvur_Printable(handle->infoPath).c_str());
  }
  return result;
}

/* The pending record of a partition mount about to be made on the folder mountPath through
 * loopPath (its binding loopSeq), under the place lock's byte placeByte: what a later run
 * unmounts it by when this run is cut before it records the mount (or takes it back). */
int RecordPendingMount(FuseDiskHandle *handle, const char *mountPath, const char *loopPath,
                       uint64_t loopSeq, const std::string &coveredHandle, uint64_t parentUniqueId,
                       uint64_t placeByte) {
  return ChangeRecords(handle, [&](FuseDiskHandle *disk) {
    DropRecordsOfLoop(&disk->pendingMounts, loopPath);
    auto *pending =
        static_cast<FusePartitionMount *>(Util_SafeCalloc(1, sizeof(FusePartitionMount)));
    pending->mountPath = Util_SafeStrdup(mountPath);
    pending->loopPath = Util_SafeStrdup(loopPath);
    pending->mountId = -1;
    pending->loopSeq = loopSeq;
    bool covered = !coveredHandle.empty() && parentUniqueId != 0;
    pending->coveredHandle = covered ? Util_SafeStrdup(coveredHandle.c_str()) : nullptr;
    pending->parentUniqueId = covered ? parentUniqueId : 0;
    pending->placeByte = placeByte;
    pending->next = disk->pendingMounts;
    disk->pendingMounts = pending;
    return true;
  });
}

/* The loop devices bound now to the disk's flat file that no full record names (its name kept
 * by the loop driver; nothing asked of the file). */
std::vector<std::string> UnrecordedLoops(const FuseDiskHandle *handle) {
  std::vector<std::string> loops;
  int block = Posix_Open("/sys/block", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *folder = block >= 0 ? fdopendir(block) : nullptr;
  if (folder == nullptr && block >= 0) {
    close(block);
  }
  for (struct dirent *entry = folder == nullptr ? nullptr : readdir(folder); entry != nullptr;
       entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name.compare(0, 4, "loop") != 0 || name.find_first_not_of("0123456789", 4) != name.npos) {
      continue;
    }
    std::string device = std::string(kLoopDevicePrefix) + name.substr(4);
    bool recorded = false;
    for (FusePartitionMount *mount = handle->partitionMounts; mount != nullptr;
         mount = mount->next) {
      recorded = recorded || strcmp(mount->loopPath, device.c_str()) == 0;
    }
    if (!recorded && FuseCommonLoopIsOfDisk(device.c_str(), handle)) {
      loops.push_back(device);
    }
  }
  if (folder != nullptr) {
    closedir(folder);
  }
  return loops;
}

}  // namespace

std::string RireVuvurFolderKey(int folder) {
  // Its device and inode as the kernel keeps them, asking nothing of the file system: a folder of
  // a FUSE file system whose daemon stops answering would otherwise hold the run for good.
  struct statx status;
  if (folder < 0 ||
      statx(folder, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &status) != 0) {
    return "";
  }
  dev_t device = makedev(status.stx_dev_major, status.stx_dev_minor);
  std::string handle = RireVuvurFolderHandle(folder);
  if (!handle.empty()) {
    return "folder:" + std::to_string(device) + ":" + handle;
  }
  if ((status.stx_mask & STATX_INO) != 0) {
    return "inode:" + std::to_string(device) + ":" + std::to_string(status.stx_ino);
  }
  return "";
}

bool RireVuvurPendingMayStand(const FuseDiskHandle *disk, const FusePartitionMount *pending) {
  return PendingLoopStands(disk, pending);
}

bool RireVuvurPendingStandsAt(const FuseDiskHandle *disk, const FusePartitionMount *pending,
                              const char *at) {
  std::string number = RireVuvurLoopDeviceNumber(pending->loopPath);
  std::vector<FuseMountEntry> entries;
  FuseMountEntry top;
  return !number.empty() && PendingLoopStands(disk, pending) &&
         FuseCommonReadMountTable(&entries) && FuseCommonTopMountAt(entries, at, &top) &&
         top.device == number;
}

int RireVuvurLockMountsBeingMade(uint64_t diskId, bool exclusive) {
  return LockMountsBeingMade(diskId, exclusive);
}

void RireVuvurUnlockMountsBeingMade(int lock) {
  UnlockMountsBeingMade(lock);
}

void RireVuvurSweepMountsBeingMadeLock(void) {
  // A run killed while it held a lock leaves its file: it goes once nobody holds it.
  SweepRunFileLock(kMakingLockName);
  SweepRunFileLock(kPlaceLockName);
  SweepRunFileLock(kCleanupLockName);
}

int RireVuvurLockCleanup(uint64_t diskId) {
  return AwaitRunFileByte(kCleanupLockName, "clean-ups", MakingLockByte(diskId), true);
}

void RireVuvurUnlockCleanup(int lock) {
  UnlockRunFile(kCleanupLockName, lock);
}

int RireVuvurLockPlace(const char *place, int folder, uint64_t *byte) {
  off_t at = FolderLockByte(folder);
  at = at != 0 ? at : PlaceLockByte(place);
  if (byte != nullptr) {
    *byte = static_cast<uint64_t>(at);
  }
  int lock = AwaitRunFileByte(kPlaceLockName, "mounts being made on a folder", at, true);
  if (lock < 0) {
    Warning("Another run is mounting on '%s' now: nothing is mounted there by this one.\n",
            RireVuvur_Printable(place).c_str());
  }
  return lock;
}

void RireVuvurUnlockPlace(int lock) {
  UnlockRunFile(kPlaceLockName, lock);
}

int RireVuvurRemoveUnrecordedPartitions(FuseDiskHandle *handle, const char *onlyAt) {
  // Only while no run makes a partition mount: its loop and mount have no full record yet.
  int lock = AwaitMountsBeingMade(handle->ID, true);
  int result = RireVuvurRefreshInfo(handle);
  // A loop bound to this disk's flat file that no full record names: what a run cut between the
  // loop's attach and its record left. Its pending record, when the run came as far as mount(8),
  // names the folder the mount covers.
  std::vector<std::string> orphans;
  if (result == RIREVUVUR_SUCCESS) {
    for (const std::string &loop : UnrecordedLoops(handle)) {
      const FusePartitionMount *pending = PendingOfLoop(handle, loop);
      if (onlyAt == nullptr ||
          (pending != nullptr && (strcmp(pending->mountPath, onlyAt) == 0 ||
                                  RireVuvurPendingStandsAt(handle, pending, onlyAt)))) {
        orphans.push_back(loop);
      }
    }
  }
  if (lock < 0) {
    if (result != RIREVUVUR_SUCCESS || orphans.empty()) {
      return result;
    }
    // Another run makes a partition mount now (or holds the lock past its wait): what it makes
    // cannot be told from what a cut run left, so nothing is removed, and the run says so.
    std::string names;
    for (const std::string &loop : orphans) {
      names += (names.empty() ? "" : ", ") + loop;
    }
    Warning(
        "Partition mounts of disk %s that no record names (%s) were not removed: another run is "
        "making or removing a partition mount of it now.\n",
        RireVuvur_Printable(handle->diskName).c_str(), names.c_str());
    return RIREVUVUR_DICT_LOCKED;
  }
  for (const std::string &loop : orphans) {
    Log("LIBFUSE   : %s serves disk %s, but no record names it.\n", loop.c_str(),
        RireVuvur_Printable(handle->diskName).c_str());
    uint64_t loopSeq = RireVuvurLoopSeq(loop.c_str());
    const FusePartitionMount *pending = PendingOfLoop(handle, loop);
    // A mount(8) of a cut run has the place lock of its folder kept for as long as it runs: its
    // loop is left to it (taken away now, the mount could still land, with no record left to remove
    // it by), and so is its pending record. The place is held meanwhile: no run mounts there.
    int place = pending == nullptr ? -1 : LockPendingPlace(pending);
    if (pending != nullptr && place < 0) {
      Warning("%s of disk %s was not removed: a mount on '%s' through it may still be under way.\n",
              loop.c_str(), RireVuvur_Printable(handle->diskName).c_str(),
              RireVuvur_Printable(pending->mountPath).c_str());
      result = RIREVUVUR_DICT_LOCKED;
      continue;
    }
    std::string coveredHandle =
        pending != nullptr && pending->coveredHandle != nullptr ? pending->coveredHandle : "";
    uint64_t parentUniqueId = pending != nullptr ? pending->parentUniqueId : 0;
    std::vector<FuseMountEntry> mounts;
    if (FuseCommonLoopIsMounted(loop.c_str()) && FuseCommonMountsWithIds(&mounts)) {
      LoopMountJudge judge(loop.c_str(), mounts, true);
      for (const FuseMountEntry &mount : mounts) {
        if (judge.number.empty() || !judge.LiesOnLoop(mount)) {
          continue;
        }
        // A copy the kernel made of a mount taken down above (on a bind of its folder, a peer of
        // the mount it lay on) went with it: nothing of it is left to remove.
        if (mount.uniqueId != 0 && FuseCommonUniqueMountStands(mount.uniqueId, nullptr) == 0) {
          continue;
        }
        // Unmounted as a full record of it would be: through the folder it covers, which its
        // pending record names (without one, by its name in a folder only root may change).
        RireVuvurAddPartitionMount(handle, mount.mountPoint.c_str(), loop.c_str(), mount.id,
                                   mount.uniqueId, 0, 0, loopSeq, coveredHandle.c_str(),
                                   parentUniqueId);
        int error = RireVuvurUnmountPath(handle, mount.mountPoint.c_str());
        RemovePartitionMounts(handle, mount.mountPoint.c_str());
        if (error != RIREVUVUR_SUCCESS) {
          result = error;
        }
      }
      judge.Report();
    }
    if (FuseCommonLoopIsMounted(loop.c_str())) {
      Warning("%s still serves a file system of disk %s: it is left.\n", loop.c_str(),
              RireVuvur_Printable(handle->diskName).c_str());
      result = result == RIREVUVUR_SUCCESS ? RIREVUVUR_UMOUNT : result;
    } else if (RireVuvurLoopSeq(loop.c_str()) == loopSeq) {
      FuseCommonDetachLoop(loop.c_str());
      RireVuvurNoteLoopLetGo(handle->ID);
    }
    UnlockRunFile(kPlaceLockName, place);
  }
  // Pending records are done once their loop's binding is gone (detached above, or by the run
  // that wrote them).
  int written = handle->pendingMounts == nullptr ? RIREVUVUR_SUCCESS
                                                 : ChangeRecords(handle, DropFinishedPending);
  UnlockMountsBeingMade(lock);
  return result != RIREVUVUR_SUCCESS ? result : written;
}

int RireVuvur_GetPartitions(FuseDiskHandle *handle, PartitionList **list) {
  // Read aside: the flat file is served by the disk's daemon, which its user may have stopped, and
  // a flat file of -f lies in a folder of the user's.
  return RireVuvurReadPartitionsAside(handle->flatPath, list);
}

bool RireVuvur_MountOptionIsAllowed(const char *option) {
  std::string text = option == nullptr ? "" : option;
  size_t equals = text.find('=');
  if (equals == std::string::npos) {
    for (const char *flag : kAllowedFlags) {
      if (EqualsIgnoringCase(text, flag)) {
        return true;
      }
    }
    return false;
  }
  std::string name = text.substr(0, equals);
  std::string value = text.substr(equals + 1);
  if (EqualsIgnoringCase(name, "uid") || EqualsIgnoringCase(name, "gid")) {
    return AllValuesOf(value, "0123456789");
  }
  if (EqualsIgnoringCase(name, "umask") || EqualsIgnoringCase(name, "fmask") ||
      EqualsIgnoringCase(name, "dmask")) {
    return AllValuesOf(value, "01234567");
  }
  if (EqualsIgnoringCase(name, "iocharset")) {
    return AllValuesOf(value, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_");
  }
  return false;
}

bool RireVuvur_MountOptionIsAllowedReadOnly(const char *option) {
  if (option == nullptr) {
    return false;
  }
  for (const char *flag : kReadOnlyFlags) {
    if (EqualsIgnoringCase(option, flag)) {
      return true;
    }
  }
  return false;
}

namespace {

/* An option a caller who is not root may give, spelt as mount(8) knows it: it reads option names
 * in their letter case only, so "RO" or "NOLOAD" would pass the rules above and then fail there
 * (or reach the file system as an option of its own). The name goes in lower case, a value as
 * given. */
std::string SpeltAsMountKnowsIt(const std::string &token) {
  size_t equals = token.find('=');
  std::string name = token.substr(0, equals);
  for (char &letter : name) {
    letter = static_cast<char>(tolower(static_cast<unsigned char>(letter)));
  }
  return equals == std::string::npos ? name : name + token.substr(equals);
}

}  // namespace

int RireVuvurMountOptionText(const char *const *options, bool readOnly, bool callerIsRoot,
                             std::string *text) {
  text->clear();
  std::vector<std::string> tokens;
  if (options == nullptr) {
    tokens = {"nodev", "nosuid"};
    if (readOnly) {
      tokens.push_back("ro");
    }
  } else {
    bool sawReadOnly = false;
    for (const char *const *entry = options; *entry != nullptr; entry++) {
      // Entries are split again so that one holding a comma cannot smuggle an option past the
      // rules below.
      std::string_view rest(*entry);
      while (true) {
        size_t comma = rest.find(',');
        std::string token(rest.substr(0, comma));
        if (!token.empty() && !(readOnly && EqualsIgnoringCase(token, "rw"))) {
          sawReadOnly = sawReadOnly || EqualsIgnoringCase(token, "ro");
          tokens.push_back(token);
        }
        if (comma == std::string_view::npos) {
          break;
        }
        rest.remove_prefix(comma + 1);
      }
    }
    if (readOnly && !sawReadOnly) {
      tokens.push_back("ro");
    }
  }
  if (!callerIsRoot) {
    std::string joined;
    for (const std::string &token : tokens) {
      joined += token + ",";
    }
    bool mountsReadOnly = OptionTextIsReadOnly(joined);
    for (const std::string &token : tokens) {
      if (!EqualsIgnoringCase(token, "suid") && !EqualsIgnoringCase(token, "dev") &&
          !RireVuvur_MountOptionIsAllowed(token.c_str()) &&
          !(mountsReadOnly && RireVuvur_MountOptionIsAllowedReadOnly(token.c_str()))) {
        Warning("Mount option '%s' is not allowed.\n", RireVuvur_Printable(token.c_str()).c_str());
        return RIREVUVUR_PERM;
      }
    }
    // Later options win in mount(8): the pair comes last so that nothing before it (not even
    // "defaults") can give the caller set-uid programs or device nodes.
    std::vector<std::string> kept;
    for (const std::string &token : tokens) {
      if (!EqualsIgnoringCase(token, "suid") && !EqualsIgnoringCase(token, "dev") &&
          !EqualsIgnoringCase(token, "nosuid") && !EqualsIgnoringCase(token, "nodev")) {
        kept.push_back(SpeltAsMountKnowsIt(token));
      }
    }
    kept.push_back("nosuid");
    kept.push_back("nodev");
    tokens = kept;
  }
  for (const std::string &token : tokens) {
    if (!text->empty()) {
      *text += ",";
    }
    *text += token;
  }
  return RIREVUVUR_SUCCESS;
}

namespace {

/* Takes back entry, a mount this run made on top of another at the folder held: the kernel's
 * unmount, given the folder, goes down to the mount on top of it, which must be entry with nothing
 * on it. Whether it went. */
bool TakeBackStacked(int held, const FuseMountEntry &entry) {
  std::vector<uint64_t> on;
  if (entry.uniqueId == 0 || !FuseCommonListMounts(entry.uniqueId, &on) || !on.empty()) {
    return false;
  }
  bool waited = false;
  bool timedOut = false;
  int exitCode = RireVuvurRunChild(
      held,
      [](int folder) {
        Id_SetRESUid(0, 0, static_cast<uid_t>(-1));
        int error = RireVuvurUnmountOnFolder(folder);
        if (error != 0) {
          Log("LIBFUSE   : Cannot take back a mount made on another: %s\n",
              Err_ErrnoToString(error));
          return 1;
        }
        return 0;
      },
      &waited, &timedOut);
  return waited && exitCode == 0 && FuseCommonUniqueMountStands(entry.uniqueId) == 0;
}

}  // namespace

namespace {

/* Awaits the child process (pidfd its process descriptor, -1 when the kernel gives none) for
 * waitMs at most: whether it ended (and was reaped, *status its status). */
bool AwaitMounter(pid_t child, int pidfd, int waitMs, int *status) {
  int64_t deadline = RireVuvurNowMs() + waitMs;
  for (;;) {
    pid_t reaped = waitpid(child, status, WNOHANG);
    if (reaped == child) {
      return true;
    }
    if (reaped < 0 && errno != EINTR) {
      return false;
    }
    int64_t left = deadline - RireVuvurNowMs();
    if (left <= 0) {
      return false;
    }
    if (pidfd >= 0) {
      struct pollfd ended = {pidfd, POLLIN, 0};
      poll(&ended, 1, static_cast<int>(left));
    } else {
      usleep(10000);
    }
  }
}

/* Reaps what is left of mount(8)'s process group (mounter its leader) among the caller's
 * children, until none is left or deadlineMs (-1: none) passes: whether none is left. The caller
 * is a child subreaper, so a member orphaned by the group's kill comes to it to be reaped. */
bool ReapMountGroup(pid_t mounter, int64_t deadlineMs) {
  for (;;) {
    int status = 0;
    pid_t reaped = waitpid(-mounter, &status, deadlineMs < 0 ? 0 : WNOHANG);
    if (reaped > 0) {
      continue;
    }
    if (reaped < 0 && errno == EINTR) {
      continue;
    }
    if (reaped < 0) {
      return errno == ECHILD;
    }
    if (RireVuvurNowMs() >= deadlineMs) {
      return false;
    }
    usleep(10000);
  }
}

/* When the supervisor stops waiting for its keeper's answer: the deadline and a second more (the
 * keeper's wait for a killed group), and some slack. */
int64_t AnswerByMs(int64_t deadlineMs) {
  return deadlineMs + 1000 + kSupervisorSlackMs / 3;
}

/* The keeper's answer to its supervisor: whether it was heard (the supervisor still waits). */
bool AnswerSupervisor(int answer, int code, int64_t deadlineMs) {
#ifdef RIREVUVUR_TEST_HOOKS
  // The tests' build alone: the answer comes a second after the supervisor stopped waiting for
  // it, as on a machine too loaded to run the keeper in time.
  if (FuseCommonTestHookArmed("RIREVUVUR_TEST_KEEPER_ANSWERS_LATE")) {
    int64_t late = AnswerByMs(deadlineMs) + 1000 - RireVuvurNowMs();
    if (late > 0) {
      usleep(static_cast<useconds_t>(late * 1000));
    }
  }
#else
  (void)deadlineMs;
#endif
  return write(answer, &code, sizeof code) == static_cast<ssize_t>(sizeof code);
}

/* The keeper of a mount(8): a child of its supervisor's that runs mount(8), as its own child in a
 * process group of its own, and keeps the folder's place lock and the holder's pipe as long as
 * anything of that group may still mount. It writes the supervisor (answer) mount(8)'s exit code
 * once mount(8) ended by deadlineMs; past it, the whole group is killed (mount(8)'s helpers with
 * it: one orphaned and held up would mount after the place was let go) and awaited, and it writes
 * kExitMountTimedOut once the group is gone, or kExitMountLeft once a second more has passed with
 * some member held in the kernel, and then, keeping only the place and the holder's pipe, awaits
 * the rest. On the ordinary path only mount(8) is awaited: a file-system daemon it started lives
 * as long as its mount. An answer its supervisor no longer hears changes nothing of this: the
 * supervisor then said "left". It keeps the user's byte of the kept mounts' lock (slot: its
 * descriptor and the run directory's, -1 for root's runs) as long as it lives. */
int KeepMount(const std::vector<std::string> &args, int64_t deadlineMs, int holderGo, int placeFd,
              int answer, const int (&slot)[2]) {
  // Helpers orphaned in the group come here to be reaped, not to a process of the caller's.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t keeper = getpid();
  pid_t mounter = fork();
  if (mounter < 0) {
    Log("LIBFUSE   : fork: %s\n", Err_ErrnoToString(errno));
    return kExitNoProgram;
  }
  if (mounter == 0) {
    // Gone with its keeper: a mount(8) nobody holds the place for is never left running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != keeper || setpgid(0, 0) != 0) {
      _exit(kExitRefused);
    }
    RireVuvurExecProgram("mount", args);
  }
  // Set on both sides: the group stands before either goes on.
  setpgid(mounter, mounter);
  // An answer its supervisor no longer waits for fails, and does not end the keeper: what it keeps
  // the place for may still mount.
  signal(SIGPIPE, SIG_IGN);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, mounter, 0));
  int status = 0;
  int waitMs = static_cast<int>(deadlineMs - RireVuvurNowMs());
  if (AwaitMounter(mounter, pidfd, waitMs > 0 ? waitMs : 0, &status)) {
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    AnswerSupervisor(answer, code, deadlineMs);
    return code;
  }
  kill(-mounter, SIGKILL);
  int code = kExitMountTimedOut;
  if (!ReapMountGroup(mounter, RireVuvurNowMs() + 1000)) {
    code = kExitMountLeft;
  }
  AnswerSupervisor(answer, code, deadlineMs);
  if (code == kExitMountLeft) {
    // Keeps the place and the holder's pipe, and nothing of the run's (not its output), until
    // the group is gone.
    const int keep[4] = {holderGo, placeFd, slot[0], slot[1]};
    Hostinfo_ResetProcessState(keep, 4);
    for (int standard = 0; standard < 3; standard++) {
      close(standard);
    }
    ReapMountGroup(mounter, -1);
  }
  return code;
}

/* The supervisor of a mount(8): a child of the run's, root in all its ids (so that its user can
 * send it no signal) in a session of its own, that keeps the folder's place lock (placeFd) and
 * the holder's pipe (holderGo) while mount(8) runs, and runs mount(8) without them (through its
 * keeper, KeepMount): a file-system daemon that mount(8) starts lives as long as its mount, and
 * would otherwise keep the place locked (no later run could remove the mount) and the holder
 * waiting. mount(8) is ended by deadlineMs, the run's own (set before this child was started: a
 * child held up before it took root must not outlast the run's wait, which would kill it while
 * its mount(8) runs). It answers with mount(8)'s exit code, kExitMountTimedOut when it was killed
 * (or the deadline passed before it was started), or kExitMountLeft when some of it is held in
 * the kernel past a second more: the keeper then keeps the place and the holder's pipe until it
 * ends. Should the run be killed meanwhile, the place is kept all the same until mount(8) is
 * done. */
int SuperviseMount(const std::vector<std::string> &args, int64_t deadlineMs, int holderGo,
                   int placeFd) {
  uid_t user = getuid();
  if (Id_SetRESUid(0, 0, 0) != 0 || Id_SetRESGid(0, 0, 0) != 0) {
    return kExitNoRoot;
  }
  // Out of the caller's cgroups before mount(8) starts: through one delegated to her she could
  // kill the keeper and the supervisor with no signal of hers, and a helper moved aside would
  // then mount after the place was let go.
  RireVuvurLeaveTheCallersCgroups();
  if (deadlineMs - RireVuvurNowMs() <= 0) {
    return kExitMountTimedOut;
  }
  // Named for what it is in `ps`, as the holder is.
  prctl(PR_SET_NAME, "rireVuvur-mount");
  // Root's limits, not hers, for it, its keeper and mount(8): hers could end the keeper while
  // what it keeps the place for may still mount.
  RireVuvurTakeRootsLimits();
  // One of her bytes of the kept mounts' lock, kept by the keeper as long as it lives: her
  // stopped daemons hold up a bounded number of mount(8)s of root's.
  int slot[2] = {-1, -1};
  if (user != 0) {
    bool tooMany = false;
    slot[0] = RireVuvurTakeKeptMountSlot(user, &slot[1], &tooMany);
    if (slot[0] < 0) {
      return tooMany ? kExitTooManyKept : kExitNoProgram;
    }
  }
  int answer[2];
  if (pipe2(answer, O_CLOEXEC) != 0) {
    RireVuvurReleaseKeptMountSlot(slot[0], slot[1]);
    return kExitNoProgram;
  }
  pid_t keeper = fork();
  if (keeper < 0) {
    Log("LIBFUSE   : fork: %s\n", Err_ErrnoToString(errno));
    close(answer[0]);
    close(answer[1]);
    RireVuvurReleaseKeptMountSlot(slot[0], slot[1]);
    return kExitNoProgram;
  }
  if (keeper == 0) {
    close(answer[0]);
    int code = KeepMount(args, deadlineMs, holderGo, placeFd, answer[1], slot);
    RireVuvurReleaseKeptMountSlot(slot[0], slot[1]);
    _exit(code);
  }
  close(answer[1]);
  // The keeper holds the byte now (the same open file description).
  for (int fd : slot) {
    if (fd >= 0) {
      close(fd);
    }
  }
  // The keeper answers by the deadline and a second more; what it has not said by then (it is
  // held itself) it is left to keep.
  int code = kExitMountLeft;
  int64_t answerBy = AnswerByMs(deadlineMs);
  for (;;) {
    int64_t left = answerBy - RireVuvurNowMs();
    struct pollfd said = {answer[0], POLLIN, 0};
    int ready = left > 0 ? poll(&said, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready > 0) {
      int told = 0;
      ssize_t got = read(answer[0], &told, sizeof told);
      if (got == static_cast<ssize_t>(sizeof told)) {
        code = told;
      } else {
        // It ended without a word: by its own exit code (mount(8) never started), or, ended by a
        // signal, with what it kept the place for maybe still mounting.
        int status = 0;
        while (waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : kExitMountLeft;
      }
    }
    break;
  }
  close(answer[0]);
  if (code != kExitMountLeft) {
    // It ends as it answers.
    while (waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return code;
}

}  // namespace

int RireVuvurRunMountCommand(const char *device, const char *directory, bool trusted,
                             const char *type, const char *options, FuseMountEntry *made,
                             bool errorsToLog, const RireVuvurBeforeMount *beforeMount,
                             RireVuvurPlaceLock *placeLock, int folder) {
  std::vector<std::string> args = {"mount", "--no-canonicalize"};
  if (options != nullptr && options[0] != '\0') {
    args.push_back("-o");
    args.push_back(options);
  }
  if (type != nullptr) {
    args.push_back("-t");
    args.push_back(type);
  }
  args.push_back(device);
  args.push_back(trusted ? directory : ".");

  // The folder is held from before the mount: whatever renames happen meanwhile, the mount made
  // is the one on it, and the mount this run records. It is opened aside (the way there is the
  // caller's), unless the caller holds it already.
  RireVuvurFileLook look;
  int held = trusted       ? -1
             : folder >= 0 ? fcntl(folder, F_DUPFD_CLOEXEC, 0)
                           : RireVuvurOpenDirectoryAside(directory, &look);
  if (!trusted && held < 0) {
    if (look.startError != 0) {
      return RIREVUVUR_SYSTEM;
    }
    if (look.answered) {
      Log("LIBFUSE   : %s: failed to open directory: %s\n", RireVuvur_Printable(directory).c_str(),
          Err_ErrnoToString(look.error));
    }
    return RIREVUVUR_PERM;
  }
  long heldMountId = held >= 0 ? FuseCommonMountIdOf(held) : -1;
  uint64_t heldUniqueId = held >= 0 ? FuseCommonUniqueMountIdOf(held) : 0;
  // The folder the mount covers, by which it is later unmounted with nothing of the mount held:
  // by its file handle, or, where the kernel gives none or where no handle could be opened again
  // (the root of a mount: once covered, nothing reaches its mount), held by a process of root's.
  std::string coveredHandle =
      held >= 0 && !RireVuvurFolderIsMountRoot(held) ? RireVuvurFolderHandle(held) : "";
  int holderGo = -1;
  if (held >= 0 && coveredHandle.empty()) {
    RireVuvurHoldRefusal refusal;
    coveredHandle = RireVuvurHoldCoveredFolder(held, &holderGo, &refusal);
    if (coveredHandle.empty()) {
      RireVuvurRefuseNotHeld(directory, refusal);
      close(held);
      return RIREVUVUR_SYSTEM;
    }
  }
  if (held >= 0 && beforeMount != nullptr && *beforeMount) {
    // Kept before mount(8) runs: a run cut while it runs leaves what a later run unmounts by.
    int kept = (*beforeMount)(coveredHandle, heldUniqueId, held);
    if (kept != RIREVUVUR_SUCCESS) {
      if (holderGo >= 0) {
        close(holderGo);
      }
      close(held);
      return kept;
    }
  }
  // The mounts before: the one made is one that was not there.
  std::vector<FuseMountEntry> before;
  bool listed = FuseCommonMountsWithIds(&before);
  std::string place = held >= 0 ? RireVuvurFolderPlace(held) : std::string(directory);
  bool waited = false;
  bool timedOut = false;
  // mount(8)'s supervisor keeps the folder's place lock too: should this run be killed
  // meanwhile, no other run mounts on the folder, and no clean-up takes the loop away under it,
  // until mount(8) is done (the kernel lets go of the lock as its last holder ends). It keeps the
  // holder's pipe as well: the holder then waits for mount(8), not for the run, to be done.
  int placeFd = placeLock != nullptr ? placeLock->Fd() : -1;
  int mountWaitMs = RireVuvurChildWaitMs();
  int64_t mountDeadlineMs = RireVuvurNowMs() + mountWaitMs;
  // The supervisor starts out of the caller's reach where the kernel can start it there.
  int startIn = RireVuvurCgroupToStartIn();
  int exitCode = RireVuvurRunChild(
      held,
      [&args, trusted, holderGo, placeFd, mountDeadlineMs](int folder) {
        if (!trusted && (fchdir(folder) != 0 || RireVuvurCheckMountPoint(".") != 0)) {
          return kExitRefused;
        }
        if (folder >= 0) {
          close(folder);  // mount(8) is given "."
        }
#ifdef RIREVUVUR_TEST_HOOKS
        // The tests' build alone: the child held up before it takes root as its real user, where
        // the caller (its real user still) may stop it with a signal of her own.
        if (FuseCommonTestHookArmed("RIREVUVUR_TEST_MOUNT_CHILD_STOPS")) {
          raise(SIGSTOP);
        }
#endif
        return SuperviseMount(args, mountDeadlineMs, holderGo, placeFd);
      },
      // mount(8) names the folder it was given, "."; the caller gave its name. The supervisor
      // ends mount(8) at its own deadline: this one only if the supervisor cannot answer.
      &waited, &timedOut, mountWaitMs + kSupervisorSlackMs, trusted ? "" : directory, errorsToLog,
      holderGo, placeFd, startIn);
  if (startIn >= 0) {
    close(startIn);
  }
  if (waited && exitCode == kExitTooManyKept) {
    // One whole sentence, said by the run with its failure.
    RireVuvurSetRefusal("Nothing is mounted on '" + RireVuvur_Printable(directory) +
                        "': " + std::to_string(RIREVUVUR_KEPT_MOUNTS_PER_USER) +
                        " partition mounts of yours are under way already, the most one user "
                        "may have (one that a disk daemon of yours holds up lasts until it "
                        "answers).");
  }
  if (waited && exitCode == kExitMountTimedOut) {
    timedOut = true;
  } else if (waited && exitCode == kExitMountLeft) {
    waited = false;
    timedOut = true;
  }
  if (!waited && placeLock != nullptr) {
    // Left running (held in the kernel): it may still land, and holds the place until it ends.
    placeLock->LeaveToChild();
  }
  // The folder is let go only once what was made on it is known: its place is read again (a
  // rename meanwhile moved the mount with it).
  if (held >= 0) {
    std::string now = RireVuvurFolderPlace(held);
    place = now.empty() ? place : now;
  }
  if (timedOut) {
    Warning("mount did not end within %d seconds.\n", RireVuvurChildWaitMs() / 1000);
  }
  std::vector<FuseMountEntry> untied;
  FuseMountEntry found;
  if (listed) {
    FindMountsMade(device, heldMountId, before, place, &found, &untied);
  }
  // One made on top of another mount that stands on the folder (made there since the folder was
  // looked at) would cover it: it is taken back through the folder held, before anything else.
  bool stacked = false;
  if (held >= 0 && found.id < 0) {
    std::erase_if(untied, [&](const FuseMountEntry &entry) {
      bool taken = entry.mountPoint == place && TakeBackStacked(held, entry);
      stacked = stacked || taken;
      return taken;
    });
  }
  if (stacked && found.id < 0 && untied.empty()) {
    Warning("Another mount was made on '%s' meanwhile: nothing is mounted there by this run.\n",
            RireVuvur_Printable(directory).c_str());
    // Its holder would wait for that other mount to go.
    RireVuvurEndHolder(coveredHandle);
  }
  if (holderGo >= 0) {
    // mount(8) is done: the holder keeps the folder while a mount stands on it.
    close(holderGo);
  }
  if (held >= 0) {
    close(held);
  }
  bool tied = found.id >= 0 && untied.empty();
  if (found.id < 0 && !untied.empty()) {
    found = untied.front();  // made, yet not where asked: taken back by the caller
  }
  if (!untied.empty()) {
    Log("LIBFUSE   : A mount of %s stands at '%s', not on the folder it was made on.\n", device,
        RireVuvur_Printable(untied.front().mountPoint).c_str());
  }
  if (made != nullptr) {
    // What the mount is known by for its whole life: its mount ID is handed out again once it
    // is gone, its unique mount ID never.
    *made = found;
    made->coveredHandle = made->id >= 0 ? coveredHandle : "";
    made->parentUniqueId = made->id >= 0 ? heldUniqueId : 0;
  }
  if (waited && exitCode == 0 && found.id >= 0 && !tied) {
    // mount(8) said nothing wrong: the reason is this run's to give.
    RireVuvurSetRefusal(
        "mount made it elsewhere than on the folder asked for (a folder above it was moved "
        "meanwhile); it is taken back.");
    return RIREVUVUR_NO_MOUNTABLE_PARTITIONS;
  }
  if (stacked && found.id < 0) {
    return RIREVUVUR_MOUNTPT_IN_USE;
  }
  if (!waited) {
    return timedOut ? RIREVUVUR_NO_MOUNTABLE_PARTITIONS : RIREVUVUR_SYSTEM;
  }
  switch (exitCode) {
    case 0:
      return RIREVUVUR_SUCCESS;
    case kExitNoRoot:
      return RIREVUVUR_NO_ROOT;
    case kExitNoProgram:
      return RIREVUVUR_MOUNT_APP_NOT_FOUND;
    case kExitRefused:
      return RIREVUVUR_PERM;
    case kExitTooManyKept:
      return RIREVUVUR_SYSTEM;
    default:
      return RIREVUVUR_NO_MOUNTABLE_PARTITIONS;
  }
}

int RireVuvurMountDevice(const char *device, const char *directory, bool trusted,
                         const char *const *types, const char *options, FuseMountEntry *made,
                         const RireVuvurBeforeMount *beforeMount, RireVuvurPlaceLock *place,
                         int folder) {
  FuseMountEntry localMade;
  if (made == nullptr) {
    made = &localMade;
  }
  made->id = -1;
  made->uniqueId = 0;
  RireVuvurFileLook look;
  char *canonical = RireVuvurLookRealPath(directory, &look);
  if (canonical == nullptr) {
    return look.startError != 0 ? RIREVUVUR_SYSTEM : RIREVUVUR_MOUNTPT_NOT_FOUND;
  }
  if (!trusted && RireVuvurCheckMountPointAside(canonical, &look) != 0) {
    free(canonical);
    return look.startError != 0 ? RIREVUVUR_SYSTEM : RIREVUVUR_PERM;
  }
  int result = RIREVUVUR_NO_MOUNTABLE_PARTITIONS;
  // No other type is tried once a mount(8) was left running with the place: it may still land.
  for (int i = 0;
       types != nullptr && types[i] != nullptr && result == RIREVUVUR_NO_MOUNTABLE_PARTITIONS &&
       (place == nullptr || place->Held());
       i++) {
    bool autodetect = strcmp(types[i], "auto") == 0;
    // What the first try found wrong is said; a later type's complaint about a file system that
    // was never this partition's would only bury it, and goes to the log.
    result = RireVuvurRunMountCommand(device, canonical, trusted, autodetect ? nullptr : types[i],
                                      options, made, i > 0, beforeMount, place, folder);
    if (result != RIREVUVUR_SUCCESS && made->id >= 0) {
      // mount(8) said it failed after the mount was made (a later step of it went wrong): no
      // other type is tried on top of it; the caller takes it back.
      Log("LIBFUSE   : mount reported a failure, yet %s is mounted on %s.\n",
          RireVuvur_Printable(device).c_str(), RireVuvur_Printable(made->mountPoint).c_str());
      break;
    }
    if (result == RIREVUVUR_SUCCESS && made->id < 0 && !trusted) {
      Log("LIBFUSE   : mount succeeded, yet no mount of %s is found.\n", device);
      RireVuvurSetRefusal("mount said it mounted it, yet no mount of it is found.");
      result = RIREVUVUR_NO_MOUNTABLE_PARTITIONS;
      break;
    }
    if (result == RIREVUVUR_SUCCESS && i > 0) {
      if (autodetect) {
        Warning(" The disk was mounted successfully with fs autodetect.\n");
      } else {
        Warning(" The disk was mounted successfully with fs type '%s'.\n", types[i]);
      }
    }
  }
  free(canonical);
  return result;
}

bool RireVuvurTakeDownStartMount(const FuseDiskHandle *handle, const FuseMountIdentity &made,
                                 bool daemonEnded, std::string *standsAt) {
  FuseMountEntry found;
  if (made.token.empty() || !FuseCommonLocateMount(made, handle->mountPath, &found)) {
    return true;
  }
  uint64_t uniqueId = made.uniqueId;
  bool waited = false;
  bool timedOut = false;
  const std::string recordedPath = handle->mountPath;
  // It draws on the run's one wait for unmounts, as every other unmount of the run does: a look
  // of its that waits on a stopped daemon costs the run that wait once. Once it is spent, the
  // mount is not tried and stays with its record.
  int waitMs = RireVuvurUnmountWaitLeftMs();
  int exitCode = -1;
  int64_t childStart = RireVuvurNowMs();
  if (waitMs > 0) {
    Log("LIBFUSE   : Taking down the mount of the failed start at '%s'.\n",
        RireVuvur_Printable(found.mountPoint).c_str());
    exitCode = RireVuvurRunChild(
        -1,
        [&found, &made, &recordedPath, uniqueId, daemonEnded](int) {
          Id_SetRESUid(0, 0, static_cast<uid_t>(-1));
          // Once the daemon has ended, whatever waited on it (a look of this run's or another's)
          // fails at once and lets the mount go: one found in use is tried again for a moment,
          // found again each time by its record wherever a rename has taken it meanwhile.
          FuseMountEntry at = found;
#ifdef RIREVUVUR_TEST_HOOKS
          bool firstInUse = true;
#endif
          for (int tries = daemonEnded ? kEndedDaemonTries : 1;; tries--) {
            RireVuvurHeldMount held;
            if (!RireVuvurHoldMount(at.mountPoint, at.id, uniqueId, &held)) {
              if (FuseCommonUniqueMountStands(uniqueId) == 0) {
                return 0;
              }
              FuseMountEntry now;
              if (tries <= 1 || !FuseCommonLocateMount(made, recordedPath, &now) ||
                  now.mountPoint == at.mountPoint) {
                return kExitRefused;
              }
              at = now;
              continue;
            }
            // The kernel's own verdict: a file system someone opened in the instant it stood is not
            // detached from under them; its record then stays, by which a later run unmounts it.
            int error = 0;
            RireVuvurHeldUnmount done =
                RireVuvurUnmountHeld(&held, made.coveredHandle, made.parentUniqueId, &error);
            RireVuvurReleaseMount(&held);
            if (done == RIREVUVUR_HELD_UNMOUNTED || done == RIREVUVUR_HELD_GONE) {
              return 0;
            }
#ifdef RIREVUVUR_TEST_HOOKS
            // The tests' build alone: once the daemon has ended, the take-down held up after its
            // first try that found the mount in use and after its last, for what keeps it in use
            // to move it or let it go meanwhile.
            if (daemonEnded && done == RIREVUVUR_HELD_BUSY && (firstInUse || tries <= 1) &&
                FuseCommonTestHookArmed("RIREVUVUR_TEST_TAKE_DOWN_STOPS")) {
              raise(SIGSTOP);
            }
            firstInUse = firstInUse && done != RIREVUVUR_HELD_BUSY;
#endif
            if (done != RIREVUVUR_HELD_BUSY || tries <= 1) {
              Log("LIBFUSE   : Cannot take down the mount of the failed start (%d): %s\n",
                  static_cast<int>(done), Err_ErrnoToString(error));
              return kExitRefused;
            }
            usleep(kEndedDaemonTryApartMs * 1000);
          }
        },
        &waited, &timedOut, waitMs);
    RireVuvurSpendOnUnmount(childStart);
  } else {
    Log("LIBFUSE   : The mount of the failed start at '%s' is not taken down: the run's wait for "
        "unmounts is spent.\n",
        RireVuvur_Printable(found.mountPoint).c_str());
  }
  // Only a mount known to stand still keeps the record: one that cannot be told apart (no unique
  // mount ID) goes with it, as it would without this look.
  if ((waited && exitCode == 0) || uniqueId == 0 || FuseCommonUniqueMountStands(uniqueId) <= 0) {
    return true;
  }
  if (standsAt != nullptr) {
    // Where it stands now, which a rename may have changed since it was found.
    FuseMountEntry now;
    *standsAt =
        FuseCommonLocateMount(made, handle->mountPath, &now) ? now.mountPoint : found.mountPoint;
  }
  return false;
}

void RireVuvurLeaveStartMount(const FuseDiskHandle *handle, const FuseMountIdentity &made) {
  gLeftStartMounts.push_back({made, handle->mountPath});
}

void RireVuvurSayStartMountsLeft(void) {
  for (const LeftStartMount &left : gLeftStartMounts) {
    FuseMountEntry found;
    if (FuseCommonUniqueMountStands(left.made.uniqueId) > 0) {
      // Where it stands now, which a rename may have changed.
      std::string place = FuseCommonLocateMount(left.made, left.recordedPath, &found)
                              ? found.mountPoint
                              : left.recordedPath;
      RireVuvurSayStartMountStays(place);
    }
  }
  gLeftStartMounts.clear();
}

void RireVuvurSayStartMountStays(const std::string &place) {
  Warning("The mount of the failed start at '%s' could not be taken down; its record stays.\n",
          RireVuvur_Printable(place).c_str());
  gStartMountsWereLeft = true;
}

bool RireVuvur_StartMountsWereLeft(void) {
  return gStartMountsWereLeft;
}

int RireVuvurUnmountPath(FuseDiskHandle *handle, const char *mountPoint, bool *timedOutThere) {
  if (timedOutThere != nullptr) {
    *timedOutThere = false;
  }
  UnmountTarget target;
  int result = RireVuvurCheckUnmountTarget(handle, mountPoint, &target);
  if (result != RIREVUVUR_SUCCESS) {
    return result;
  }
  if (target.mountId < 0) {
    // Known by its name alone (a record of an older program): the mount seen there, which the
    // checks found to be the one recorded.
    target.mountId = target.top.id;
  }

  char *linksDirectory = RireVuvurGetLinksPath(handle->ID);
  uid_t saved = Id_BeginRoot();
  // Held locked while this unmount runs: one that another unmount of this disk holds now is left
  // alone, one that a killed run left is cleared and taken.
  int linksHeld = RireVuvurTakeLinkDirectory(linksDirectory);
  Id_EndRoot(saved);
  if (linksHeld < 0) {
    Log("Cannot create directory: %s\n", RireVuvur_Printable(linksDirectory).c_str());
    free(linksDirectory);
    return RIREVUVUR_SYSTEM;
  }

  // Known by its mount ID alone: its unique mount ID is found now, and held below with it.
  std::map<uint64_t, FuseMountEntry> before;
  if (target.uniqueId == 0 && RireVuvurMountsByUniqueId(&before)) {
    for (const auto &[id, entry] : before) {
      if (entry.id == target.mountId) {
        target.uniqueId = id;
      }
    }
  }
  if (target.uniqueId == 0 || FuseCommonUniqueMountStands(target.uniqueId) <= 0) {
    Warning("Cannot tell the mounts of this namespace; '%s' is not unmounted.\n",
            RireVuvur_Printable(target.mountPoint).c_str());
    RireVuvurRemoveLinkDirectory(linksDirectory);
    close(linksHeld);
    free(linksDirectory);
    return RIREVUVUR_UMOUNT;
  }

  // All the unmounts of the run share one wait: a user who stopped the daemon under several
  // partitions costs the run that wait once. Once it is spent, the unmount is not tried and the
  // mount, its record and its loop stay as they are.
  int waitMs = RireVuvurUnmountWaitLeftMs();
  if (waitMs <= 0) {
    Warning(
        "'%s' was not unmounted: this run has spent its %d seconds of waits for unmounts; it is "
        "left as it is.\n",
        RireVuvur_Printable(target.mountPoint).c_str(), RireVuvurChildWaitMs() / 1000);
    RireVuvurRemoveLinkDirectory(linksDirectory);
    close(linksHeld);
    free(linksDirectory);
    return RIREVUVUR_UMOUNT;
  }
  bool waited = false;
  bool timedOut = false;
  int64_t childStart = RireVuvurNowMs();
  auto unmountChild = [&target](int) {
    // The mount is reached with no link followed and checked once more, then unmounted
    // through that descriptor: no name is looked up again, by this run or by a program.
    Id_SetRESUid(0, 0, static_cast<uid_t>(-1));
    RireVuvurHeldMount held;
    if (!RireVuvurHoldMount(target.mountPoint, target.mountId, target.uniqueId, &held)) {
      if (FuseCommonUniqueMountStands(target.uniqueId) == 0) {
        return kExitGone;
      }
      Log("LIBFUSE   : The mount at '%s' is no longer the one checked.\n",
          RireVuvur_Printable(target.mountPoint).c_str());
      return kExitRefused;
    }
    RireVuvurUnmountSeam(RIREVUVUR_STEP_BEFORE_UNMOUNT);
#ifdef RIREVUVUR_TEST_HOOKS
    // The tests' build alone: the child held up once it has checked the mount, before it
    // unmounts it, for the run to be interrupted while it waits for its child.
    if (FuseCommonTestHookArmed("RIREVUVUR_TEST_UNMOUNT_CHILD_STOPS")) {
      raise(SIGSTOP);
    }
#endif
    int error = 0;
    // The kernel's own verdict decides, for a partition and a disk's own mount alike: a
    // detach would leave a file system in use alive out of every namespace's sight.
    RireVuvurHeldUnmount done =
        RireVuvurUnmountHeld(&held, target.coveredHandle, target.parentUniqueId, &error);
    switch (done) {
      case RIREVUVUR_HELD_UNMOUNTED:
        return 0;
      case RIREVUVUR_HELD_COVERED:
        return kExitCovered;
      case RIREVUVUR_HELD_BUSY:
        return kExitBusy;
      case RIREVUVUR_HELD_OTHER_TAKEN:
        return kExitOtherTaken;
      case RIREVUVUR_HELD_STILL_USED:
        return kExitStillUsed;
      case RIREVUVUR_HELD_GONE:
        return kExitGone;
      case RIREVUVUR_HELD_UNREACHABLE:
        return kExitUnreachable;
      case RIREVUVUR_HELD_FAILED:
        break;
    }
    if (error == 0) {
      Warning("Cannot tell whether '%s' was unmounted.\n",
              RireVuvur_Printable(target.mountPoint).c_str());
    } else {
      Warning("Cannot unmount '%s': %s\n", RireVuvur_Printable(target.mountPoint).c_str(),
              Err_ErrnoToString(error));
    }
    return kExitNotDetached;
  };
  int exitCode = RireVuvurRunChild(-1, unmountChild, &waited, &timedOut, waitMs);
  RireVuvurSpendOnUnmount(childStart);
  const bool ownMount = handle->mountPath != nullptr && strcmp(mountPoint, handle->mountPath) == 0;
  if (waited && exitCode == kExitBusy && ownMount) {
    // A listing's ask of its daemon holds the disk's own mount while it waits for the answer:
    // once the asks under way have ended (and none begins), it is tried once more. What else
    // holds it (a file open in it, a process whose folder is in it) still makes it busy. The
    // asks are awaited within the run's one wait for them, not its unmounts' one: a listing its
    // user stopped while it asks costs the run that wait once and leaves every other unmount its
    // own.
    int64_t asksStart = RireVuvurNowMs();
    int asksWaitMs = RireVuvurAsksWaitLeftMs();
    int asks = FuseCommonAwaitAsksOfDaemon(handle->ID, asksStart + asksWaitMs);
    RireVuvurSpendOnAsks(asksStart);
    if (asks < 0 && asksWaitMs > 0 && RireVuvurAsksWaitLeftMs() == 0) {
      RireVuvurNoteWaitRanOut(asksWaitMs);
      Log("LIBFUSE   : The listings asking the daemon of '%s' through its mount did not end "
          "within this run's wait for them.\n",
          RireVuvur_Printable(target.mountPoint).c_str());
    }
    int waitLeftMs = RireVuvurUnmountWaitLeftMs();
    if (asks >= 0 && waitLeftMs > 0) {
      Log("LIBFUSE   : The mount at '%s' was busy; the listings asking its daemon have ended, "
          "and its unmount is tried once more.\n",
          RireVuvur_Printable(target.mountPoint).c_str());
      int64_t againStart = RireVuvurNowMs();
      exitCode = RireVuvurRunChild(-1, unmountChild, &waited, &timedOut, waitLeftMs);
      RireVuvurSpendOnUnmount(againStart);
    }
    if (asks >= 0) {
      close(asks);
    }
  }
  if (timedOutThere != nullptr) {
    *timedOutThere = timedOut;
  }
  RireVuvurRemoveLinkDirectory(linksDirectory);
  close(linksHeld);
  free(linksDirectory);
  std::string place = RireVuvur_Printable(target.mountPoint);
  result = RIREVUVUR_UMOUNT;
  if (timedOut) {
    // The child writes the file system back once it is detached, through a daemon its user may
    // have stopped: it is left; whether the mount went is told below.
    Warning("The unmount of '%s' did not end within %g seconds.\n", place.c_str(), waitMs / 1000.0);
  } else if (!waited) {
    result = RIREVUVUR_SYSTEM;
  } else {
    switch (exitCode) {
      case 0:
        result = RIREVUVUR_SUCCESS;
        break;
      case kExitRefused:
        result = RIREVUVUR_PERM;
        break;
      case kExitCovered:
        Warning("Other mounts stand on '%s': it is not unmounted.\n", place.c_str());
        break;
      case kExitBusy:
        Warning("'%s' is in use (target is busy): it is not unmounted.\n", place.c_str());
        break;
      case kExitStillUsed:
        // A partition's file system holds its loop device; the disk's own mount holds its daemon
        // and the disk's files.
        Warning(ownMount ? "'%s' was unmounted here, but its file system is still in use "
                           "elsewhere: its disk stays open until it is let go.\n"
                         : "'%s' was unmounted here, but its file system is still in use "
                           "elsewhere: its loop device stays until it is let go.\n",
                place.c_str());
        break;
      case kExitGone:
        Warning("'%s' is already unmounted.\n", place.c_str());
        result = RIREVUVUR_MOUNTPT_NOT_FOUND;
        break;
      case kExitOtherTaken:
        Warning(
            "'%s' is not unmounted: a mount put on top of it at that instant was unmounted "
            "instead.\n",
            place.c_str());
        break;
      case kExitUnreachable:
        if (RireVuvurCoveredIsHeld(target.coveredHandle)) {
          // Its holder was ended (root's kill, the out-of-memory killer): nothing else reaches
          // the folder it covers.
          Warning(
              "'%s' was held for its unmount by a process that has ended: it is not unmounted "
              "(unmount it as root).\n",
              place.c_str());
          break;
        }
        Warning(
            "'%s' was mounted by an earlier version, or on a file system that cannot name the "
            "folder it covers: it is not unmounted (unmount it as root).\n",
            place.c_str());
        break;
      default:
        break;
    }
  }
  // Whatever the child said: the checked mount went, or the run says it failed.
  if (result == RIREVUVUR_SUCCESS && !RireVuvurUnmountTookTarget(target)) {
    result = RIREVUVUR_UMOUNT;
  }
  return result;
}

bool RireVuvurLoopBackingFile(const char *loopPath, uint64_t *device, uint64_t *inode) {
  *device = 0;
  *inode = 0;
  // The status is read through the backing file's file system: a look like any other, within the
  // run's budget of looks.
  int waitMs = RireVuvurLookWaitWithinBudget(RireVuvurLookWaitMs());
  if (waitMs <= 0) {
    Warning("The loop device %s was not looked at: this run has spent its time for looks.\n",
            RireVuvur_Printable(loopPath).c_str());
    return false;
  }
  int64_t start = RireVuvurNowMs();
  RireVuvurAside aside;
  std::string text;
  bool waited = false;
  bool timedOut = false;
  std::string loop = loopPath;
  bool started = RireVuvurStartAside(&aside, false, -1, [&loop](int) {
    (void)Id_BeginRoot();
    int fd = Posix_Open(loop.c_str(), O_RDONLY | O_CLOEXEC);
    struct loop_info64 info = {};
    if (fd < 0 || ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
      return 1;
    }
    printf("%" PRIu64 " %" PRIu64 "\n", static_cast<uint64_t>(info.lo_device),
           static_cast<uint64_t>(info.lo_inode));
    fflush(stdout);
    return 0;
  });
  if (!started) {
    Warning("Could not start a process: %s\n", Err_ErrnoToString(errno));
  }
  int exitCode =
      started ? RireVuvurAwaitAside(&aside, start + waitMs, &text, &waited, &timedOut) : -1;
  RireVuvurSpendOnLook(start);
  if (timedOut) {
    Warning("The loop device %s did not answer within %g seconds.\n",
            RireVuvur_Printable(loopPath).c_str(), waitMs / 1000.0);
  }
  if (exitCode != 0) {
    return false;
  }
  unsigned long long told[2] = {0, 0};
  return sscanf(text.c_str(), "%llu %llu", &told[0], &told[1]) == 2 &&
         (*device = told[0], *inode = told[1], *inode != 0);
}

bool FuseCommonLoopIsMounted(const char *loopPath) {
  // A file system on the device keeps it claimed for as long as it lives: wherever it is mounted
  // (another namespace's copy, a mount detached lazily) and whatever number its superblock has
  // (btrfs's is not the device's). Then the device cannot be opened exclusively.
  uid_t saved = Id_BeginRoot();
  int fd = Posix_Open(loopPath, O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
  Id_EndRoot(saved);
  if (fd < 0) {
    return true;  // claimed, or cannot tell: left alone
  }
  close(fd);
  return false;
}

bool RireVuvurLoopIsOfRecord(const FuseDiskHandle *handle, const FusePartitionMount *record) {
  if (record->loopSeq != 0) {
    // The loop's binding made for this mount, and no later one: a device and inode are no tie (a
    // FUSE superblock's anonymous device is handed out again, lowest first, and every disk's flat
    // file has the same inode).
    return RireVuvurLoopSeq(record->loopPath) == record->loopSeq;
  }
  if (FuseCommonLoopIsOfDisk(record->loopPath, handle)) {
    return true;
  }
  uint64_t device = 0;
  uint64_t inode = 0;
  return record->flatInode != 0 && RireVuvurLoopBackingFile(record->loopPath, &device, &inode) &&
         device == record->flatDevice && inode == record->flatInode;
}

bool RireVuvurPartitionIsOfDisk(const FuseDiskHandle *handle, const FusePartitionMount *record,
                                FuseMountEntry *found) {
  if (record->mountId < 0) {
    return false;
  }
  FuseMountEntry entry;
  if (!FuseCommonFindMountById(record->mountId, &entry) || entry.source != record->loopPath) {
    return false;
  }
  if (record->uniqueId != 0) {
    long id = -1;
    if (FuseCommonUniqueMountStands(record->uniqueId, &id) != 1 || id != record->mountId) {
      Log("LIBFUSE   : The mount %ld of %s is not the one recorded.\n", record->mountId,
          record->loopPath);
      return false;
    }
  }
  // While the recorded mount stands, its loop device is held by it and serves the file it was
  // bound to then.
  if (!(record->uniqueId != 0 ? RireVuvurLoopIsOfRecord(handle, record)
                              : FuseCommonLoopIsOfDisk(record->loopPath, handle))) {
    Log("LIBFUSE   : The loop device %s is not bound to disk %s.\n", record->loopPath,
        RireVuvur_Printable(handle->diskName).c_str());
    return false;
  }
  if (found != nullptr) {
    *found = entry;
  }
  return true;
}

bool RireVuvurPartitionIsGone(const FuseDiskHandle *handle, const FusePartitionMount *record) {
  if (record->mountId >= 0 && record->uniqueId != 0) {
    long id = -1;
    // The kernel never hands a unique mount ID out again: only its answer that there is no such
    // mount says gone; one that cannot tell says nothing.
    return FuseCommonUniqueMountStands(record->uniqueId, &id) == 0;
  }
  return record->mountId >= 0 && !RireVuvurPartitionIsOfDisk(handle, record);
}

bool RireVuvurPartitionLivesElsewhere(const FuseDiskHandle *handle,
                                      const FusePartitionMount *record) {
  // Gone from here by the kernel's word, while a file system still claims the loop of this
  // record: what keeps the record in the pruning of vanished mounts.
  return record->mountId >= 0 && RireVuvurPartitionIsGone(handle, record) &&
         FuseCommonLoopIsHeld(record->loopPath) &&
         (record->loopSeq != 0 ? RireVuvurLoopIsOfRecord(handle, record)
                               : FuseCommonLoopIsOfDisk(record->loopPath, handle));
}

std::string RireVuvur_PartitionMountNow(FuseDiskHandle *handle, const char *mountPoint) {
  for (const FusePartitionMount *record = handle->partitionMounts; record != nullptr;
       record = record->next) {
    FuseMountEntry found;
    if (strcmp(record->mountPath, mountPoint) == 0 && record->mountId >= 0 &&
        RireVuvurPartitionIsOfDisk(handle, record, &found)) {
      return found.mountPoint;
    }
  }
  return mountPoint;
}

bool RireVuvur_PartitionLivesElsewhere(FuseDiskHandle *handle, const char *mountPoint) {
  for (const FusePartitionMount *record = handle->partitionMounts; record != nullptr;
       record = record->next) {
    if (strcmp(record->mountPath, mountPoint) == 0 &&
        RireVuvurPartitionLivesElsewhere(handle, record)) {
      return true;
    }
  }
  return false;
}

bool RireVuvur_AnyPartitionLivesElsewhere(FuseDiskHandle *handle) {
  for (const FusePartitionMount *record = handle->partitionMounts; record != nullptr;
       record = record->next) {
    if (RireVuvurPartitionLivesElsewhere(handle, record)) {
      return true;
    }
  }
  return false;
}

int RireVuvurRecordPartition(const char *mountPath, const char *loopPath, FuseDiskHandle *handle,
                             long mountId, uint64_t uniqueId, uint64_t flatDevice,
                             uint64_t flatInode, uint64_t loopSeq, const char *coveredHandle,
                             uint64_t parentUniqueId) {
  int lockError = 0;
  FileLockToken *lock = RireVuvurLockInfo(handle->infoPath, false, &lockError);
  if (lock == nullptr) {
    return RIREVUVUR_DICT_LOCKED;
  }
  int result = RireVuvurRefreshInfo(handle);
  if (result == RIREVUVUR_SUCCESS) {
    // The full record replaces the pending one, in one write.
    DropRecordsOfLoop(&handle->pendingMounts, loopPath);
    RireVuvurAddPartitionMount(handle, mountPath, loopPath, mountId, uniqueId, flatDevice,
                               flatInode, loopSeq, coveredHandle, parentUniqueId);
    result = RireVuvurWriteInfoFile(handle);
  }
  if (!RireVuvurUnlockInfo(lock)) {
    Log("Failed to unlock file '%s'\n", RireVuvur_Printable(handle->infoPath).c_str());
  }
  return result;
}

int RireVuvurForgetPartition(const char *mountPath, FuseDiskHandle *handle) {
  int lockError = 0;
  FileLockToken *lock = RireVuvurLockInfo(handle->infoPath, false, &lockError);
  if (lock == nullptr) {
    return RIREVUVUR_DICT_LOCKED;
  }
  int result = RireVuvurRefreshInfo(handle);
  if (result == RIREVUVUR_SUCCESS && RemovePartitionMounts(handle, mountPath)) {
    result = RireVuvurWriteInfoFile(handle);
  }
  if (!RireVuvurUnlockInfo(lock)) {
    Log("Failed to unlock file '%s'\n", RireVuvur_Printable(handle->infoPath).c_str());
  }
  return result;
}

int FuseCommonFindPartitionLoop(const char *mountPath, FuseDiskHandle *handle, bool lock,
                                char **loopPath) {
  *loopPath = nullptr;
  FileLockToken *token = nullptr;
  if (lock) {
    int lockError = 0;
    token = RireVuvurLockInfo(handle->infoPath, true, &lockError);
    if (token == nullptr) {
      return lockError == kLockNoSuchFile ? RIREVUVUR_DISK_NOT_MOUNTED : RIREVUVUR_DICT_LOCKED;
    }
  }
  int result = RireVuvurRefreshInfo(handle);
  if (result == RIREVUVUR_SUCCESS) {
    FusePartitionMount *record = FindPartitionMount(handle, mountPath);
    if (record == nullptr) {
      result = RIREVUVUR_MOUNTPT_NOT_FOUND;
    } else {
      *loopPath = Util_SafeStrdup(record->loopPath);
    }
  }
  if (token != nullptr && !RireVuvurUnlockInfo(token)) {
    Log("Failed to unlock file '%s'\n", RireVuvur_Printable(handle->infoPath).c_str());
  }
  return result;
}

bool FuseCommonPruneVanishedMounts(FuseDiskHandle *handle) {
  if (handle->partitionMounts == nullptr || !handle->privateFlatFile) {
    return true;
  }
  const MountSettings &settings = Settings();
  FILE *table = Posix_Setmntent(settings.primaryTable.c_str(), "r");
  if (table == nullptr) {
    Log("LIBFUSE   : Cannot open %s, trying %s\n",
        RireVuvur_Printable(settings.primaryTable).c_str(),
        RireVuvur_Printable(settings.fallbackTable).c_str());
    table = Posix_Setmntent(settings.fallbackTable.c_str(), "r");
    if (table == nullptr) {
      return false;
    }
  }
  std::map<std::string, std::string> loopMounts;
  std::vector<char> buffer(kMountEntryBufferSize);
  struct mntent entry;
  while (Posix_Getmntent_r(table, &entry, buffer.data(), static_cast<int>(buffer.size())) !=
         nullptr) {
    if (strncmp(entry.mnt_fsname, kLoopDevicePrefix, sizeof kLoopDevicePrefix - 1) == 0) {
      loopMounts[entry.mnt_dir] = entry.mnt_fsname;
    }
  }
  // A table that could not be read to its end would make live mounts look vanished.
  bool complete = feof(table) != 0;
  endmntent(table);
  if (!complete) {
    Log("LIBFUSE   : Cannot read the mount table.\n");
    return false;
  }

  int lockError = 0;
  FileLockToken *lock = RireVuvurLockInfo(handle->infoPath, false, &lockError);
  if (lock == nullptr) {
    return false;
  }
  bool dropped = false;
  bool sound = RireVuvurRefreshInfo(handle) == RIREVUVUR_SUCCESS;
  // A mount recorded with its mount ID is looked for by that ID: a rename may have moved it away
  // from the name recorded.
  std::vector<FuseMountEntry> entries;
  sound = sound && FuseCommonReadMountTable(&entries);
  FusePartitionMount **link = &handle->partitionMounts;
  while (sound && *link != nullptr) {
    FusePartitionMount *mount = *link;
    bool present = mount->mountId < 0 && loopMounts.count(mount->mountPath) != 0;
    bool stands = false;
    for (const FuseMountEntry &entry : entries) {
      stands = stands || (mount->mountId >= 0 && entry.id == mount->mountId &&
                          entry.source == mount->loopPath);
    }
    // A mount that stands under a recorded mount ID is the one recorded only when it is what
    // the record says: a record left by a run that was killed names whatever mount and loop
    // device the kernel handed out next. One recorded with its unique mount ID goes only once
    // the kernel says that mount is gone: one that cannot be tied to the disk is kept.
    present = present || (mount->mountId >= 0 && !RireVuvurPartitionIsGone(handle, mount));
    // Gone here, yet its file system lives on elsewhere (a copy in another namespace): the record
    // stays, and so does its loop, until that copy is let go.
    if (!present && FuseCommonLoopIsHeld(mount->loopPath) &&
        (mount->loopSeq != 0 ? RireVuvurLoopIsOfRecord(handle, mount)
                             : FuseCommonLoopIsOfDisk(mount->loopPath, handle))) {
      Log("LIBFUSE   : The partition mount at %s was unmounted here, but its file system is still "
          "in use elsewhere; it is kept.\n",
          RireVuvur_Printable(mount->mountPath).c_str());
      present = true;
    }
    if (present && stands && mount->uniqueId != 0 && !RireVuvurPartitionIsOfDisk(handle, mount)) {
      Log("LIBFUSE   : The partition mount at %s can no longer be tied to disk %s; it is kept.\n",
          RireVuvur_Printable(mount->mountPath).c_str(),
          RireVuvur_Printable(handle->diskName).c_str());
    }
    if (present) {
      link = &mount->next;
      continue;
    }
    Log("Partition mounted at %s disappeared from mtab.\n",
        RireVuvur_Printable(mount->mountPath).c_str());
    *link = mount->next;
    mount->next = nullptr;
    bool ours = mount->loopSeq != 0 ? RireVuvurLoopIsOfRecord(handle, mount)
                                    : FuseCommonLoopIsOfDisk(mount->loopPath, handle);
    if (ours && !FuseCommonLoopIsMounted(mount->loopPath)) {
      FuseCommonDetachLoop(mount->loopPath);
    }
    RireVuvurFreePartitionMounts(mount);
    dropped = true;
  }
  if (dropped && RireVuvurWriteInfoFile(handle) != RIREVUVUR_SUCCESS) {
    sound = false;
  }
  if (!RireVuvurUnlockInfo(lock)) {
    Log("Failed to unlock file '%s'\n", RireVuvur_Printable(handle->infoPath).c_str());
    sound = false;
  }
  return sound && !dropped;
}

void RireVuvur_PruneVanishedPartitions(FuseDiskHandle *handle) {
  // Only once a record's own mount is gone by the kernel's word (its unique mount ID) and no file
  // system holds its loop any more: what the end-of-run clean-up would drop after the listing.
  bool gone = false;
  for (const FusePartitionMount *record = handle->partitionMounts; record != nullptr && !gone;
       record = record->next) {
    gone = record->uniqueId != 0 && RireVuvurPartitionIsGone(handle, record) &&
           !FuseCommonLoopIsHeld(record->loopPath);
  }
  if (gone) {
    FuseCommonPruneVanishedMounts(handle);
  }
}

namespace {

/* What a read-only device's file system needs that a read-only mount cannot give it. */
enum class ReplayNeed { kNone, kExtJournal, kXfsLog, kBtrfsLog };

/* Read of the superblocks at the start of the partition's loop device, aside and bounded (the
 * device is served by the disk's daemon, which its user may stop): an ext file system that has
 * a journal left to replay, a btrfs one with a log tree left to replay, or an xfs one (whose
 * log's state its superblock does not tell). The ext file system's name goes to *name. */
ReplayNeed ReplayNeededOn(const char *loopPath, std::string *name) {
  int waitMs = RireVuvurLookWaitWithinBudget(RireVuvurLookWaitMs());
  if (waitMs <= 0) {
    return ReplayNeed::kNone;
  }
  int64_t start = RireVuvurNowMs();
  RireVuvurAside aside;
  std::string text;
  bool waited = false;
  bool timedOut = false;
  std::string loop = loopPath;
  bool started = RireVuvurStartAside(&aside, false, -1, [&loop](int) {
    (void)Id_BeginRoot();
    int fd = Posix_Open(loop.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char block[2048] = {};
    if (fd < 0 || pread(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block)) {
      return 1;
    }
    auto little = [&block](size_t at, size_t bytes) {
      uint32_t value = 0;
      for (size_t i = bytes; i-- > 0;) {
        value = value << 8 | block[at + i];
      }
      return value;
    };
    constexpr size_t kExtSuper = 1024;
    // btrfs keeps its superblock at 64 KiB: its magic, then the root of a log tree that
    // fsyncs wrote and no commit has taken in yet (0: none).
    unsigned char btrfs[0x68] = {};
    if (pread(fd, btrfs, sizeof btrfs, 0x10000) == static_cast<ssize_t>(sizeof btrfs) &&
        memcmp(btrfs + 0x40, "_BHRfS_M", 8) == 0) {
      bool logTree = false;
      for (size_t at = 0x60; at < 0x68; at++) {
        logTree = logTree || btrfs[at] != 0;
      }
      printf("btrfs %d\n", logTree ? 1 : 0);
    } else if (memcmp(block, "XFSB", 4) == 0) {
      printf("xfs\n");
    } else if (little(kExtSuper + 0x38, 2) == 0xEF53) {
      uint32_t compat = little(kExtSuper + 0x5C, 4);
      uint32_t incompat = little(kExtSuper + 0x60, 4);
      bool journal = (compat & 0x4) != 0;    // has a journal
      bool recover = (incompat & 0x4) != 0;  // it holds changes not yet written in place
      bool ext4 = (incompat & 0x2C0) != 0;   // extents, 64-bit or flexible groups
      printf("%s %d\n", ext4 ? "ext4" : "ext3", journal && recover ? 1 : 0);
    }
    fflush(stdout);
    return 0;
  });
  int exitCode =
      started ? RireVuvurAwaitAside(&aside, start + waitMs, &text, &waited, &timedOut) : -1;
  RireVuvurSpendOnLook(start);
  if (exitCode != 0) {
    return ReplayNeed::kNone;
  }
  if (text == "xfs\n") {
    return ReplayNeed::kXfsLog;
  }
  if (text == "btrfs 1\n") {
    return ReplayNeed::kBtrfsLog;
  }
  if (text == "ext4 1\n" || text == "ext3 1\n") {
    *name = text.substr(0, 4);
    return ReplayNeed::kExtJournal;
  }
  return ReplayNeed::kNone;
}

/* After a read-only mount of partition on its read-only loop device failed: says how to mount a
 * file system that could not be mounted without writing its device. */
void AdviseOnReadOnlyFailure(const char *loopPath, int partition) {
  std::string name;
  switch (ReplayNeededOn(loopPath, &name)) {
    case ReplayNeed::kExtJournal:
      Warning(
          "Partition %d was not mounted: its %s file system was not cleanly unmounted and needs "
          "its journal replayed, which writes to the disk, and a read-only mount writes nothing. "
          "Mount it without -r to replay the journal, or read-only without replaying it with "
          "-o noload (the changes the journal holds are then not seen).\n",
          partition, name.c_str());
      break;
    case ReplayNeed::kXfsLog:
      Warning(
          "Partition %d was not mounted: its xfs file system refused a read-only mount. If it "
          "was not cleanly unmounted, it needs its log replayed, which writes to the disk. Mount "
          "it without -r to replay the log, or read-only without replaying it with -o norecovery "
          "(the changes the log holds are then not seen).\n",
          partition);
      break;
    case ReplayNeed::kBtrfsLog:
      Warning(
          "Partition %d was not mounted: its btrfs file system was not cleanly unmounted and "
          "needs its log replayed, which writes to the disk, and a read-only mount writes "
          "nothing. Mount it without -r to replay the log, or read-only without replaying it "
          "with -o rescue=nologreplay (the changes the log holds are then not seen).\n",
          partition);
      break;
    case ReplayNeed::kNone:
      break;
  }
}

}  // namespace

int RireVuvur_MountPartition(FuseDiskHandle *handle, int partition, const char *directory,
                             const char *const *types, const char *const *options) {
  Log("Mounting Partition %d from disk %s\n", partition,
      RireVuvur_Printable(handle->diskName).c_str());
  // The folder is the caller's: every look at it is made aside, bounded.
  RireVuvurFileLook look;
  if (directory != nullptr) {
    look = RireVuvurLookAtFile(directory, false);
  }
  if (look.startError != 0) {
    return RIREVUVUR_SYSTEM;
  }
  if (directory == nullptr || !look.answered || look.error != 0 || !S_ISDIR(look.status.st_mode)) {
    if (directory != nullptr && !look.answered) {
      RireVuvurWarnUnanswered(directory, &look);
    }
    Log("LIBFUSE   : Not a usable directory: %s\n",
        RireVuvur_Printable(directory == nullptr ? "" : directory).c_str());
    return RIREVUVUR_MOUNTPT_NOT_FOUND;
  }
  char *realDirectory = RireVuvurLookRealPath(directory, &look);
  if (realDirectory == nullptr) {
    int error = look.error;
    if (look.answered) {
      Log("LIBFUSE   : %s: Failed to get real path: %s\n", RireVuvur_Printable(directory).c_str(),
          Err_ErrnoToString(error));
    }
    return look.startError != 0                                    ? RIREVUVUR_SYSTEM
           : !look.answered || error == ENOTDIR || error == ENOENT ? RIREVUVUR_MOUNTPT_NOT_FOUND
                                                                   : RIREVUVUR_SYSTEM;
  }
  // Only a folder the caller may mount on is locked: a run of hers on one of root's, which she
  // could stop while it held the lock, would keep root's own runs off that folder.
  if (RireVuvurCheckMountPointAside(realDirectory, &look) != 0) {
    int refusal = look.startError != 0 ? RIREVUVUR_SYSTEM : RireVuvurRefusedFolder(realDirectory);
    free(realDirectory);
    return refusal;
  }
  // The folder is held from here on: it is the one judged, the one mount(8) is given, and its
  // place is its own, whatever name reaches it (opened aside: the way there is the caller's).
  struct HeldFolder {
    int fd;
    ~HeldFolder() {
      if (fd >= 0) {
        close(fd);
      }
    }
  } held{RireVuvurOpenDirectoryAside(realDirectory, &look)};
  if (held.fd < 0) {
    if (look.answered) {
      Log("LIBFUSE   : %s: failed to open directory: %s\n",
          RireVuvur_Printable(realDirectory).c_str(), Err_ErrnoToString(look.error));
    }
    free(realDirectory);
    return look.startError != 0 ? RIREVUVUR_SYSTEM : RIREVUVUR_PERM;
  }
  // Held until the mount made is recorded or taken back: a run started at the same time on this
  // folder looks for a record only once this one's is written.
  RireVuvurPlaceLock placeLock(realDirectory, held.fd);
  if (!placeLock.Held()) {
    free(realDirectory);
    return RIREVUVUR_MOUNTPT_IN_USE;
  }
  if (RireVuvurMountPointBusy(realDirectory, handle->ID, held.fd)) {
    Log("LIBFUSE   : Another partition is already mounted at %s\n",
        RireVuvur_Printable(realDirectory).c_str());
    free(realDirectory);
    return RIREVUVUR_MOUNTPT_IN_USE;
  }
  PartitionList *list = nullptr;
  int result = RireVuvur_GetPartitions(handle, &list);
  if (result != RIREVUVUR_SUCCESS) {
    Log("LIBFUSE   : Failed to get list of partitions for disk: %s\n",
        RireVuvur_Printable(handle->diskName).c_str());
    free(realDirectory);
    return result;
  }
  const PartitionItem *item = list->head;
  while (item != nullptr && (partition < 0 || item->number != static_cast<uint32_t>(partition))) {
    item = item->next;
  }
  uint64_t offset = 0;
  uint64_t size = 0;
  std::vector<PartitionExtent> extents;
  for (const PartitionItem *each = list->head; each != nullptr; each = each->next) {
    if (!Partition_IsExtended(each) && each->startSector <= UINT64_MAX / kSectorSize / 2 &&
        each->sectorCount <= UINT64_MAX / kSectorSize / 2) {
      extents.push_back({each->startSector * kSectorSize, each->sectorCount * kSectorSize});
    }
  }
  if (item == nullptr) {
    result = RIREVUVUR_PARTITION_NOTFOUND;
  } else if (Partition_IsExtended(item)) {
    // An extended partition only holds the table of its logical partitions: mount(8) would find
    // no file system there, or one of a logical partition at the wrong offset.
    Warning(
        "Partition %d is an extended partition: it holds other partitions, not a file "
        "system.\n",
        partition);
    result = RIREVUVUR_PARTITION_NOTFOUND;
  } else if (item->startSector > UINT64_MAX / kSectorSize / 2 ||
             item->sectorCount > UINT64_MAX / kSectorSize / 2) {
    result = RIREVUVUR_LOOP_FAILED;
  } else {
    offset = item->startSector * kSectorSize;
    size = item->sectorCount * kSectorSize;
  }
  Partition_FreeList(list);
  if (result != RIREVUVUR_SUCCESS) {
    free(realDirectory);
    return result;
  }
  // The flat file is served by the disk's daemon, which its user may have stopped.
  RireVuvurFileLook flat = RireVuvurLookAtFile(handle->flatPath, false);
  look = RireVuvurLookAtFile(realDirectory, false);
  if (flat.startError != 0 || look.startError != 0) {
    free(realDirectory);
    return RIREVUVUR_SYSTEM;
  }
  if (!flat.answered || flat.error != 0 || !look.answered || look.error != 0 ||
      !S_ISDIR(look.status.st_mode)) {
    // A look that did not answer is the reason, said as it is: no loop device was even taken.
    const RireVuvurFileLook &unanswered = !look.answered ? look : flat;
    if (!unanswered.answered) {
      std::string what = !look.answered ? "the folder" : "the disk's flat file";
      char seconds[32];
      snprintf(seconds, sizeof seconds, "%g", unanswered.waitedMs / 1000.0);
      RireVuvurSetRefusal(unanswered.skipped
                              ? what + " was not looked at: this run has spent its time for looks."
                              : what + " did not answer within " + seconds + " seconds.");
    }
    free(realDirectory);
    return RIREVUVUR_LOOP_FAILED;
  }

  // Options are judged before a loop device is taken, so that a refusal leaves nothing to undo.
  bool callerIsRoot = getuid() == 0 && geteuid() == 0;
  std::string optionText;
  result = RireVuvurMountOptionText(options, handle->readOnly, callerIsRoot, &optionText);
  if (result != RIREVUVUR_SUCCESS) {
    free(realDirectory);
    return result;
  }
  // A disk that takes only appends cannot have a block written in place again: a file system
  // mounted read-write on it fails at its first write back, with mount(8)'s misleading complaint
  // of a superblock it cannot read. Said before any loop is bound, so nothing is left to undo.
  if (!handle->readOnly && !OptionTextIsReadOnly(optionText) &&
      FuseCommonDaemonDiskIsAppendOnly(handle)) {
    RireVuvurSetRefusal(
        "the disk takes only appends (it is stream-optimized): mount its partitions read-only "
        "(-r).");
    free(realDirectory);
    return RIREVUVUR_PERM;
  }
  // A partition's file system is never live twice: not while a loop device still serves any of
  // its bytes of this disk's flat file (an earlier mount of it, wherever it lives on).
  bool unknown = false;
  std::string serving = LoopServingRange(handle, offset, size, &unknown, extents);
  if (unknown || !serving.empty()) {
    if (unknown) {
      Warning("The loop devices of this host cannot be told: partition %d is not mounted.\n",
              partition);
    } else {
      Warning(
          "Partition %d of disk %s is still served by %s (its file system may still be in use): "
          "it is not mounted again.\n",
          partition, RireVuvur_Printable(handle->diskName).c_str(), serving.c_str());
    }
    free(realDirectory);
    return RIREVUVUR_LOOP_FAILED;
  }
  // The disk of read-only partitions is open read-only in its daemon: a read-write mount beside
  // them has it opened for writing first, where a refusal can still be said plainly, and only
  // once every refusal that can be judged beforehand is passed: a run refused earlier leaves the
  // disk as read-only as it found it.
  if (!handle->readOnly && !OptionTextIsReadOnly(optionText) &&
      (handle->openFlags & RIREVUVUR_OPEN_FLAG_WRITABLE_ON_DEMAND) != 0) {
    RireVuvurFileLook opened;
    int flatFd = RireVuvurOpenFileAsRootAside(handle->flatPath, O_RDWR | O_LARGEFILE, &opened);
    if (flatFd < 0) {
      if (opened.startError != 0) {
        free(realDirectory);
        return RIREVUVUR_SYSTEM;
      }
      std::string reason =
          opened.answered ? std::string(" (") + Err_ErrnoToString(opened.error) + ")" : "";
      Warning(
          "Disk '%s' is open read-only for its partitions mounted read-only and could not be "
          "opened for writing%s: partition %d is not mounted. Unmount the disk's partitions "
          "first, then mount partition %d read-write.\n",
          RireVuvur_Printable(handle->diskName).c_str(), reason.c_str(), partition, partition);
      free(realDirectory);
      return RIREVUVUR_DISK_CANT_OPEN;
    }
    close(flatFd);
  }
  // From the loop's attach until the mount made is recorded (or taken back), the caller's
  // signals wait: she may signal her own run, and a run cut between the two would leave a mount
  // no record names.
  sigset_t all;
  sigset_t callers;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &callers);
  // A run removing partition mounts that no record names holds it only while it does: awaited
  // as the info-file lock is, within the run's budget.
  int making = AwaitMountsBeingMade(handle->ID, false);
  if (making < 0) {
    sigprocmask(SIG_SETMASK, &callers, nullptr);
    free(realDirectory);
    return RIREVUVUR_DICT_LOCKED;
  }
  char *loopPath = nullptr;
  uint64_t loopSeq = 0;
  // A read-only mount gets a read-only device: "ro" alone does not keep every file system from
  // writing it (a log replayed or stamped clean, a superblock's mount count). The daemon keeps its
  // mode, as another partition of the disk may be mounted read-write beside this one.
  bool readOnly = handle->readOnly || OptionTextIsReadOnly(optionText);
  result = RireVuvurAttachLoop(handle->flatPath, offset, readOnly, &loopPath, size, &loopSeq);
  if (result != RIREVUVUR_SUCCESS) {
    UnlockMountsBeingMade(making);
    sigprocmask(SIG_SETMASK, &callers, nullptr);
    free(realDirectory);
    return result;
  }
  // Another run may have passed the look above at the same time: each looks again once its own
  // loop is bound, so that of two racing runs the later one always sees the other's loop.
  serving = LoopServingRange(handle, offset, size, &unknown, extents, loopPath);
  if (unknown || !serving.empty()) {
    Warning(
        "Partition %d of disk %s is being mounted by another run (through %s): it is not "
        "mounted again.\n",
        partition, RireVuvur_Printable(handle->diskName).c_str(),
        unknown ? "a loop device" : serving.c_str());
    FuseCommonDetachLoop(loopPath);
    free(loopPath);
    UnlockMountsBeingMade(making);
    sigprocmask(SIG_SETMASK, &callers, nullptr);
    free(realDirectory);
    return RIREVUVUR_LOOP_FAILED;
  }
  // The loop's sequence number ties the record to this binding of it. Where the kernel gives
  // none, the file the loop serves, by device and inode, stands in.
  uint64_t flatDevice = 0;
  uint64_t flatInode = 0;
  if (loopSeq == 0 && (!FuseCommonLoopIsOfDisk(loopPath, handle) ||
                       !RireVuvurLoopBackingFile(loopPath, &flatDevice, &flatInode))) {
    flatDevice = 0;
    flatInode = 0;
  }
  FuseMountEntry made;
  RireVuvurBeforeMount keepPending = [&](const std::string &coveredHandle, uint64_t parentUniqueId,
                                         int folder) {
    int kept = RecordPendingMount(handle, realDirectory, loopPath, loopSeq, coveredHandle,
                                  parentUniqueId, placeLock.Byte());
    // Judged again, now by the folder mount(8) is given: the look above went by the name, and a
    // rename since may have brought another folder there, one a mount being made elsewhere
    // covers. This run's own record is written first, so that of two runs on one folder at least
    // one sees the other.
    if (kept == RIREVUVUR_SUCCESS &&
        RireVuvurMountPointBusy(realDirectory, handle->ID, folder, loopPath)) {
      Log("LIBFUSE   : Another partition is being mounted on the folder at %s\n",
          RireVuvur_Printable(realDirectory).c_str());
      kept = RIREVUVUR_MOUNTPT_IN_USE;
    }
    return kept;
  };
  result = RireVuvurMountDevice(loopPath, realDirectory, false, types, optionText.c_str(), &made,
                                &keepPending, &placeLock, held.fd);
  if (result == RIREVUVUR_SUCCESS) {
    // The mount made is recorded: where it stands now (a rename of a folder on the way may have
    // moved it since it was checked) and its mount ID, by which it is unmounted.
    result = RireVuvurRecordPartition(made.mountPoint.c_str(), loopPath, handle, made.id,
                                      made.uniqueId, flatDevice, flatInode, loopSeq,
                                      made.coveredHandle.c_str(), made.parentUniqueId);
  }
  if (result == RIREVUVUR_NO_MOUNTABLE_PARTITIONS && readOnly && made.id < 0) {
    AdviseOnReadOnlyFailure(loopPath, partition);
  }
  if (result != RIREVUVUR_SUCCESS) {
    // Nothing of a failed mount stays: not even a mount that mount(8) made and then reported
    // as failed. The unmount accepts only the disk's own mounts: this one is, though unrecorded.
    if (made.id >= 0) {
      RireVuvurAddPartitionMount(handle, made.mountPoint.c_str(), loopPath, made.id, made.uniqueId,
                                 flatDevice, flatInode, loopSeq, made.coveredHandle.c_str(),
                                 made.parentUniqueId);
      RireVuvurUnmountPath(handle, made.mountPoint.c_str());
      RemovePartitionMounts(handle, made.mountPoint.c_str());
    }
    // Its pending record goes with the loop; one whose mount could not be taken back stays, by
    // which a later run unmounts it, and so does one whose mount(8) was left running (it holds
    // the place, and may still mount the loop).
    if (placeLock.Held() && !FuseCommonLoopIsMounted(loopPath)) {
      FuseCommonDetachLoop(loopPath);
      ChangeRecords(handle, [loopPath](FuseDiskHandle *disk) {
        return DropRecordsOfLoop(&disk->pendingMounts, loopPath);
      });
    }
  }
  UnlockMountsBeingMade(making);
  sigprocmask(SIG_SETMASK, &callers, nullptr);
  free(loopPath);
  free(realDirectory);
  return result;
}

void RireVuvurSetProgramDirectories(const char *const *directories) {
  std::vector<std::string> &list = Settings().programDirectories;
  list.clear();
  if (directories == nullptr) {
    list.assign(std::begin(kDefaultProgramDirectories), std::end(kDefaultProgramDirectories));
    return;
  }
  for (const char *const *directory = directories; *directory != nullptr; directory++) {
    list.push_back(*directory);
  }
}

void RireVuvurSetMountTables(const char *primary, const char *fallback) {
  Settings().primaryTable = primary == nullptr ? kDefaultPrimaryTable : primary;
  Settings().fallbackTable = fallback == nullptr ? kDefaultFallbackTable : fallback;
}
