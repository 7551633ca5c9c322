/*
 * The daemon of a mounted disk and its start hand-shake.
 *
 * The parent makes a daemon process (no child of its own) that mounts the FUSE file system on
 * the disk's mount directory, detaches and serves on one thread. The FUSE init operation opens the
 * disk and writes one status byte to a pipe: 0 when the disk opened, else the mount library's code.
 * The parent waits a bounded time for that byte, then for "flat" to appear, and tears everything
 * down when either fails. The daemon ends on an unmount of its directory or on SIGTERM, SIGINT or
 * SIGHUP, then unmounts, removes the disk's run files, closes the disk and exits.
 */
#include "fuseDaemon.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "divuVov.h"
#include "err.h"
#include "fileLock.h"
#include "hostinfo.h"
#include "id.h"
#include "log.h"
#include "panic.h"
#include "posix.h"
#include "preference.h"
#include "qorError.h"
#include "rireVuvurInt.h"
#include "unicodeBase.h"

FuseDaemonState gFuseDaemonState = {
    .params = nullptr,
    .givenConnection = nullptr,
    .handle = nullptr,
    .localBackingPath = nullptr,
    .backingFile = -1,
    .backingWatch = -1,
    .backingStatus = {},
    .backingStale = 1,
    .statusPipe = -1,
    .errorChannel = -1,
    .connection = nullptr,
    .disk = nullptr,
    .capacity = 0,
    .fuse = nullptr,
    .diskOpenUntilWritten = false,
    .writableOpens = 0,
};

namespace {

constexpr char kSourceFile[] = "lib/rireVuvur/fuseDaemon";
constexpr int kFlatWaitSleeps = 10;
constexpr long kFlatWaitNanoseconds = 100L * 1000 * 1000;
/* How long a killed daemon is given to be gone before its mount is torn down. */
constexpr int kKillWaitMs = 5000;
/* How long the rest of what a daemon that answered says is awaited (it has detached, or ends). */
constexpr int kRelayEndWaitMs = 2000;
/* The largest capacity whose size in bytes still fits an off_t. */
constexpr uint64_t kMaxCapacity = static_cast<uint64_t>(INT64_MAX) / QORDIVUVOV_SECTOR_SIZE;

void FuseDaemonSleep100ms(void) {
  struct timespec pause = {0, kFlatWaitNanoseconds};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

FuseDaemonSleepFn gFlatWaitSleep = FuseDaemonSleep100ms;
/* The daemon's mark, taken by the parent before the fork and held by the child for its life. */
int gDaemonMark = -1;
/* The mount this daemon made, as recorded in its mark. */
FuseMountIdentity gMount;
/* A second descriptor of the status pipe's write end, held by the daemon for its whole life (the
 * status byte's own is closed once sent): the run that started it finds the daemon by it, to end
 * it, for as long as it lives. */
int gLifeWriter = -1;

int gStatusWaitMs = RIREVUVUR_DAEMON_STATUS_WAIT_MS;
FuseDaemonOpenFn gOpenFunction = RireVuvurOpenRecovering;

/* Text a user may have chosen (a name, a host, what the kit made of them), as messages show it. */
std::string Printable(const char *text) {
  return RireVuvur_Printable(text);
}

void CloseDescriptor(int *fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

int64_t MonotonicMilliseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/* Passes on to the run's standard error what the daemon wrote to its own (*relay, the read end of
 * the pipe its standard output and error lead to, non-blocking) and is there now; at the end of
 * the pipe *relay is closed and set to -1. */
void FuseDaemonRelayOutput(int *relay) {
  char buffer[4096];
  // A bounded share at a time: a daemon that writes without end holds up no wait of the run.
  for (int reads = 0; *relay >= 0 && reads < 16; reads++) {
    ssize_t got = read(*relay, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && errno == EAGAIN) {
      return;
    }
    if (got <= 0) {
      CloseDescriptor(relay);
      return;
    }
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(STDERR_FILENO, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        break;
      }
      done += put;
    }
  }
}

/* The status byte: 1 when read, 0 at end of file, -1 on a read error (errno set), -2 when none
 * came within waitMs. What the daemon writes to its output meanwhile is passed on (*relay, -1 for
 * none; FuseDaemonRelayOutput). */
int FuseDaemonReadStatus(int fd, uint8_t *status, int waitMs, int *relay = nullptr) {
  int64_t deadline = MonotonicMilliseconds() + waitMs;
  for (;;) {
    int64_t left = deadline - MonotonicMilliseconds();
    if (left < 0) {
      left = 0;
    }
    struct pollfd entries[2] = {{fd, POLLIN, 0}, {relay != nullptr ? *relay : -1, POLLIN, 0}};
    int ready = poll(entries, 2, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if (ready == 0) {
      return -2;
    }
    if (entries[1].revents != 0) {
      FuseDaemonRelayOutput(relay);
    }
    if (entries[0].revents == 0) {
      if (MonotonicMilliseconds() >= deadline) {
        return -2;
      }
      continue;
    }
    ssize_t got = read(fd, status, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return got < 0 ? -1 : static_cast<int>(got);
  }
}

}  // namespace

bool FuseDaemonFuseMountAt(const char *path, FuseMountEntry *top) {
  std::vector<FuseMountEntry> entries;
  return FuseCommonReadMountTable(&entries) && FuseCommonTopMountAt(entries, path, top) &&
         (top->type == "fuse" || top->type.rfind("fuse.", 0) == 0);
}

std::string FuseDaemonFuseMountDevice(const char *path) {
  FuseMountEntry top;
  return FuseDaemonFuseMountAt(path, &top) ? top.device : "";
}

void FuseDaemonWidenReadahead(const std::string &device) {
  if (device.empty() || device.find_first_not_of("0123456789:") != std::string::npos) {
    return;
  }
  std::string setting = "/sys/class/bdi/" + device + "/read_ahead_kb";
  int fd = open(setting.c_str(), O_WRONLY | O_CLOEXEC);
  std::string value = std::to_string(kFuseDaemonReadaheadKiB);
  bool set = fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  if (!set) {
    Log("LIBFUSE   : Cannot set the read-ahead of %s: %s\n", device.c_str(),
        Err_ErrnoToString(errno));
  }
  if (fd >= 0) {
    close(fd);
  }
}

namespace {

/* The parent's failure: the disk's run files go (unless a daemon still serves the disk: its
 * record stays), the handle is released, the pipe closed. */
int FuseDaemonStartFailed(FuseDiskHandle *handle, int pipeFds[2], int result,
                          bool removeRunFiles = true) {
  if (removeRunFiles) {
    FuseCommonRemoveRunFiles(handle->ID);
  }
  RireVuvur_ReleaseHandle(handle);
  CloseDescriptor(&pipeFds[0]);
  CloseDescriptor(&pipeFds[1]);
  return result;
}

/* true once child is reaped (or there is none). */
bool FuseDaemonReap(pid_t child, bool wait) {
  if (child <= 0) {
    return true;
  }
  pid_t got;
  do {
    got = waitpid(child, nullptr, wait ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  return got != 0;
}

/* Whether process pid holds the pipe pipeInode open for writing. */
bool FuseDaemonHoldsPipeWriter(pid_t pid, ino_t pipeInode) {
  std::string processDirectory = "/proc/" + std::to_string(pid);
  DIR *descriptors = opendir((processDirectory + "/fd").c_str());
  if (descriptors == nullptr) {
    return false;
  }
  std::string pipeName = "pipe:[" + std::to_string(pipeInode) + "]";
  bool found = false;
  struct dirent *entry;
  while (!found && (entry = readdir(descriptors)) != nullptr) {
    char target[64];
    ssize_t length = readlinkat(dirfd(descriptors), entry->d_name, target, sizeof target);
    if (length != static_cast<ssize_t>(pipeName.size()) ||
        pipeName.compare(0, pipeName.size(), target, static_cast<size_t>(length)) != 0) {
      continue;
    }
    // Both ends of a pipe show the same name; the daemon holds the write end.
    FILE *info = fopen((processDirectory + "/fdinfo/" + entry->d_name).c_str(), "re");
    if (info == nullptr) {
      continue;
    }
    char line[128];
    unsigned int flags = 0;
    while (fgets(line, sizeof line, info) != nullptr) {
      if (sscanf(line, "flags: %o", &flags) == 1) {
        found = (flags & O_ACCMODE) == O_WRONLY;
        break;
      }
    }
    fclose(info);
  }
  closedir(descriptors);
  return found;
}

/* The processes other than this one that hold the pipe pipeInode open for writing. */
std::vector<pid_t> FuseDaemonPipeWriters(ino_t pipeInode) {
  std::vector<pid_t> writers;
  DIR *processes = opendir("/proc");
  if (processes == nullptr) {
    return writers;
  }
  struct dirent *entry;
  while ((entry = readdir(processes)) != nullptr) {
    char *end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == getpid()) {
      continue;
    }
    if (FuseDaemonHoldsPipeWriter(static_cast<pid_t>(pid), pipeInode)) {
      writers.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(processes);
  return writers;
}

/* Sends signal to every process that could still send the status byte or serve the start: the
 * holders of the pipe's write end (the detached daemon keeps one for its life). Each is checked
 * again through a pidfd, whose process cannot be another once opened. Waits for each to be gone
 * until awaitUntilMs (CLOCK_MONOTONIC, milliseconds; -1: not at all). Call as root. */
void FuseDaemonSignalWriters(int statusReadEnd, int signal, int64_t awaitUntilMs) {
  struct stat pipeStatus;
  if (fstat(statusReadEnd, &pipeStatus) != 0) {
    return;
  }
  for (pid_t pid : FuseDaemonPipeWriters(pipeStatus.st_ino)) {
    int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) {
      continue;
    }
    // Checked again through the pidfd's process: the pid may have been reused meanwhile.
    if (FuseDaemonHoldsPipeWriter(pid, pipeStatus.st_ino)) {
      if (signal == SIGKILL) {
        Log("Killing fuse daemon %d.\n", static_cast<int>(pid));
      }
      if (syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0) == 0 && awaitUntilMs >= 0) {
        struct pollfd exited = {process, POLLIN, 0};
        for (;;) {
          int64_t left = std::max<int64_t>(awaitUntilMs - MonotonicMilliseconds(), 0);
          if (poll(&exited, 1, static_cast<int>(left)) >= 0 || errno != EINTR) {
            break;
          }
        }
      }
    }
    close(process);
  }
}

/* A time waited as a message says it, never more than it was: whole seconds ("1 second", "35
 * seconds"), and hundredths below one. */
std::string FuseDaemonSecondsText(int64_t waitedMs) {
  char text[48];
  if (waitedMs >= 1000) {
    long long seconds = waitedMs / 1000;
    snprintf(text, sizeof text, "%lld second%s", seconds, seconds == 1 ? "" : "s");
  } else {
    snprintf(text, sizeof text, "%g seconds",
             static_cast<double>(std::max<int64_t>(waitedMs, 0) / 10) / 100.0);
  }
  return text;
}

/* Kills a daemon that never sent its status byte: the child while it has not detached, then
 * every process that could still send it (FuseDaemonSignalWriters). Waits for each to be gone
 * until awaitUntilMs: its FUSE mount can then be torn down without waiting on it. Returns whether
 * the child was reaped. */
bool FuseDaemonKillSilent(int statusReadEnd, pid_t child, int64_t awaitUntilMs) {
  uid_t saved = Id_BeginRoot();
  bool reaped = FuseDaemonReap(child, false);
  if (!reaped) {
    // Not reaped yet, so the pid cannot have been reused.
    kill(child, SIGKILL);
    reaped = FuseDaemonReap(child, true);
  }
  FuseDaemonSignalWriters(statusReadEnd, SIGKILL, awaitUntilMs);
  Id_EndRoot(saved);
  return reaped;
}

/* Awaits the end of the daemon of a start this run gives up, for the wait of an unmount; kills it
 * when it has not ended by then (its user may have stopped it). Whether it has ended: its mark,
 * at daemonMark, is free (without a mark, once killed). Once killed it is awaited kKillWaitMs, or
 * until killedUntilMs when given (a daemon killed already, whose kill and this share one wait). */
bool FuseDaemonAwaitOrKill(int statusReadEnd, pid_t child, int daemonMark, bool wait,
                           int64_t killedUntilMs = -1) {
  if (daemonMark >= 0 &&
      (wait ? FuseCommonAwaitDaemonEnd(daemonMark) : !FuseCommonDaemonHoldsMark(daemonMark))) {
    FuseDaemonReap(child, false);
    return true;
  }
  if (daemonMark < 0 && wait) {
    // Its mark is gone already (it removes its run files as it ends): the pipe's end, which
    // comes once its last writer has ended, tells.
    int64_t deadline = MonotonicMilliseconds() + RireVuvurDaemonEndWaitMs();
    uint8_t rest = 0;
    int got = 1;
    while (got > 0) {
      int64_t left = deadline - MonotonicMilliseconds();
      got = FuseDaemonReadStatus(statusReadEnd, &rest, left > 0 ? static_cast<int>(left) : 0);
    }
    if (got == 0) {
      FuseDaemonReap(child, false);
      return true;
    }
  }
  int64_t now = MonotonicMilliseconds();
  int64_t until = std::min(killedUntilMs >= 0 ? killedUntilMs : now + kKillWaitMs,
                           now + RireVuvurDaemonEndWaitMs());
  FuseDaemonKillSilent(statusReadEnd, child, until);
  return daemonMark < 0 || FuseCommonAwaitDaemonEndUntil(daemonMark, until);
}

void FuseDaemonAddOption(char **options, const char *option) {
  if (fuse_opt_add_opt(options, option) != 0) {
    Panic("MEM_ALLOC %s:%d\n", kSourceFile, __LINE__);
  }
}

void FuseDaemonAddArg(struct fuse_args *args, const char *argument) {
  if (fuse_opt_add_arg(args, argument) != 0) {
    Panic("MEM_ALLOC %s:%d\n", kSourceFile, __LINE__);
  }
}

/* A byte to the parent on the status pipe, while it is open (failureLine logged when it cannot
 * be written). */
void FuseDaemonWriteStatusByte(uint8_t byte, const char *failureLine) {
  FuseDaemonState &state = gFuseDaemonState;
  if (state.statusPipe < 0) {
    return;
  }
  ssize_t written;
  do {
    written = write(state.statusPipe, &byte, 1);
  } while (written < 0 && errno == EINTR);
  if (written != 1) {
    int error = written < 0 ? errno : EIO;
    Log(failureLine, Err_ErrnoToString(error), error);
  }
}

/* The status byte goes to the parent once; the pipe is closed after it. */
void FuseDaemonReportStatus(uint8_t status, const char *failureLine) {
  FuseDaemonWriteStatusByte(status, failureLine);
  CloseDescriptor(&gFuseDaemonState.statusPipe);
}

/* The mount directory: flatPath without its last component and trailing slashes. */
std::string FuseDaemonMountDirectory(const char *flatPath) {
  std::string directory = flatPath;
  size_t slash = directory.rfind('/');
  directory = slash == std::string::npos ? "." : directory.substr(0, slash);
  while (directory.size() > 1 && directory.back() == '/') {
    directory.pop_back();
  }
  return directory.empty() ? "/" : directory;
}

/* The caller's file-size and CPU-time limits, which the run lifted for itself: from here on the
 * daemon writes her files at her bidding, within her own limits, whoever she is (root too). The
 * kernel sends SIGXCPU at the soft CPU-time limit, and again every second, but kills at the hard
 * one, first where the two are the same (as `ulimit -t` sets them): the daemon's soft limit is
 * set a second short of the hard one, so that it stops between two requests and closes the disk
 * instead of being killed inside one. A hard limit of one second leaves no such second. */
void FuseDaemonTakeCallersLimits(void) {
  RireVuvurRestoreCallersLimits();
  constexpr rlim_t kStopSeconds = 1;
  struct rlimit cpu;
  if (getrlimit(RLIMIT_CPU, &cpu) == 0 && cpu.rlim_max != RLIM_INFINITY &&
      cpu.rlim_max > kStopSeconds && cpu.rlim_cur > cpu.rlim_max - kStopSeconds) {
    cpu.rlim_cur = cpu.rlim_max - kStopSeconds;
    setrlimit(RLIMIT_CPU, &cpu);
  }
}

/*
 * Unless the caller is root, the daemon gives up root for good (real, effective and saved user
 * and group ids) before it reads anything of the disk: a fault in a parser of disk data then
 * gains no more than the caller has, and it is held to the caller's file-size and CPU-time limits
 * again (so is root's). What needs root at its end is done by the run that
 * unmounts it (the unmount, the run files) or by the next run's clean-up. The system library's
 * calls change every thread of the process. FALSE when root could not be given up.
 */
bool FuseDaemonGiveUpRoot(void) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (uid == 0) {
    FuseDaemonTakeCallersLimits();
    return true;
  }
  uid_t realUid, effectiveUid, savedUid;
  if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0 ||
      getresuid(&realUid, &effectiveUid, &savedUid) != 0 || realUid != uid || effectiveUid != uid ||
      savedUid != uid || setuid(0) == 0) {
    Log("LIBFUSE   : Cannot give up root privileges: %s\n", Err_ErrnoToString(errno));
    return false;
  }
  FuseDaemonTakeCallersLimits();
  return true;
}

struct SignalSlot {
  int signalNumber;
  void (*handler)(int);
};

/* Detaches this daemon's own mount (own, as the kernel's table shows it) lazily, through its root
 * reached with no link followed and checked to be that mount on top where it stands: a name looked
 * up again could lead to another mount. 0, ENOENT when it is not the mount seen there (nothing is
 * done), or an errno. */
int FuseDaemonDetachAt(const FuseMountEntry &own) {
  RireVuvurHeldMount held;
  if (!RireVuvurHoldMount(own.mountPoint, own.id, gMount.uniqueId, &held)) {
    return errno == EPERM || errno == EACCES ? errno : ENOENT;
  }
  int error = RireVuvurDetachHeld(&held);
  RireVuvurReleaseMount(&held);
  return error;
}

/* Detaches this daemon's own mount, as root, only where it is the mount seen on top. */
void FuseDaemonDetachOwnMount(const std::string &mountDirectory) {
  FuseMountEntry own;
  if (FuseCommonLocateMount(gMount, mountDirectory, &own)) {
    (void)FuseDaemonDetachAt(own);
  }
}

/* Records the mount made in the daemon's mark, before the mount can be seen: false (errno set)
 * when the record cannot be written or is no longer the disk's (a run gave the start up), and
 * the mount must then be taken back. */
bool FuseDaemonRecordMount(const FuseMountIdentity &mount, uint64_t ID) {
  if (gDaemonMark < 0) {
    gMount = mount;
    return true;
  }
  if (!FuseCommonWriteDaemonMark(gDaemonMark, mount)) {
    return false;
  }
  if (!FuseCommonOwnsDaemonMark(gDaemonMark, ID)) {
    Log("LIBFUSE   : The daemon mark is gone; the mount is given up.\n");
    FuseCommonWriteDaemonMark(gDaemonMark);
    errno = ENOENT;
    return false;
  }
  gMount = mount;
  return true;
}

/* Takes back this daemon's mount (uniqueId), just placed on the working directory on top of the
 * mount under (made there since the folder was checked), with the kernel's own busy verdict: a
 * file system opened in the instant it stood is never detached from under its user. The unmount
 * goes down to the mount on top of the folder, and no call unmounts a mount by its ID: it is made
 * only while this mount is the one on top, looked at right before, so that a mount put on it
 * since is never taken; that one, and this, are then left and said. Whether this mount went. */
bool FuseDaemonTakeBackPlaced(uint64_t uniqueId, uint64_t under) {
  int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) {
    Log("LIBFUSE   : Cannot take back a mount made on another: %s\n", Err_ErrnoToString(errno));
    return false;
  }
  std::vector<uint64_t> on;
  uint64_t underNow = 0;
  bool onTop = FuseCommonListMounts(uniqueId, &on) && on.empty() &&
               FuseCommonUniqueMountParent(uniqueId, &underNow) > 0 && underNow == under;
  int error = onTop ? RireVuvurUnmountOnFolder(here) : 0;
  bool unmounted = onTop && error == 0;
  close(here);
  int stands = FuseCommonUniqueMountStands(uniqueId);
  if (stands == 0) {
    return true;
  }
  if (!onTop) {
    Warning(
        "Another mount was made on the folder meanwhile, and one more on this run's mount: "
        "neither is taken; this run's mount stays under it and is served.\n");
  } else if (unmounted) {
    Warning(
        "A mount put on this run's mount at that instant was unmounted instead of it; this "
        "run's mount stays and is served.\n");
  } else {
    Log("LIBFUSE   : Cannot take back a mount made on another: %s\n", Err_ErrnoToString(error));
    Warning(
        "Another mount was made on the folder meanwhile, and this run's mount on it is in "
        "use: it stays and is served.\n");
  }
  return false;
}

/* The FUSE file system on the device descriptor, made with the kernel's mount API so that the
 * mount is known (device, mount IDs, and the token given as its source) before it is placed: it
 * is recorded in the daemon's mark first, so that no mount of this daemon ever stands
 * unrecorded, and is then placed on the working directory (the checked mount directory),
 * whatever name that has by now. One whose record cannot be written is never placed. true when
 * placed; *unsupported when the kernel lacks the API, *stacked when it landed on another mount
 * and was taken back. */
bool FuseDaemonMountAndRecord(int device, bool readOnly, const struct stat &here,
                              const FuseMountIdentity &known, uint64_t ID, bool *unsupported,
                              bool *stacked) {
  const std::string &token = known.token;
  *unsupported = false;
  *stacked = false;
  int context = fsopen("fuse", FSOPEN_CLOEXEC);
  if (context < 0) {
    *unsupported = errno == ENOSYS;
    return false;
  }
  auto set = [context](const char *key, const std::string &value) {
    return fsconfig(context, FSCONFIG_SET_STRING, key, value.c_str(), 0) == 0;
  };
  char rootMode[16];
  snprintf(rootMode, sizeof rootMode, "%o", static_cast<unsigned>(here.st_mode & S_IFMT));
  bool configured = set("source", token) && set("fd", std::to_string(device)) &&
                    set("rootmode", rootMode) && set("user_id", std::to_string(getuid())) &&
                    set("group_id", std::to_string(getgid())) &&
                    fsconfig(context, FSCONFIG_SET_FLAG, "allow_other", nullptr, 0) == 0 &&
                    fsconfig(context, FSCONFIG_SET_FLAG, "default_permissions", nullptr, 0) == 0 &&
                    (!readOnly || fsconfig(context, FSCONFIG_SET_FLAG, "ro", nullptr, 0) == 0) &&
                    fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
  int mountFd = -1;
  if (configured) {
    mountFd = fsmount(context, FSMOUNT_CLOEXEC,
                      MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (readOnly ? MOUNT_ATTR_RDONLY : 0));
  }
  int error = errno;
  close(context);
  if (mountFd < 0) {
    errno = error;
    return false;
  }
  // Not a request to the file system: its daemon does not serve yet.
  struct statx status;
  FuseMountIdentity mount = known;
  bool placed =
      statx(mountFd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &status) == 0 &&
      (status.stx_mask & STATX_MNT_ID) != 0;
  if (placed) {
    mount.device =
        std::to_string(status.stx_dev_major) + ":" + std::to_string(status.stx_dev_minor);
    mount.id = static_cast<long>(status.stx_mnt_id);
    mount.uniqueId = FuseCommonUniqueMountIdOf(mountFd);
    // The connection's control files, while this mount's own descriptor keeps it the one of that
    // number: its watcher acts on no other.
    FuseDaemonWatchTakeConnection(status.stx_dev_major, status.stx_dev_minor);
    // Watched before it is placed: from then on whatever reaches it waits on this daemon, which
    // its user may stop at that very instant (and kill the run that would give it up).
    bool watched = FuseDaemonWatchStart(
        FuseDaemonAnswerBoundSeconds(getenv("RIREVUVUR_DAEMON_ANSWER_WAIT_MS"), false));
    placed = watched;
#ifdef RIREVUVUR_TEST_HOOKS
    // The tests' build alone: a daemon held up between its look at the folder and its placing,
    // for a mount to be made there meanwhile.
    if (FuseCommonTestHookArmed("RIREVUVUR_TEST_DAEMON_STOPS_PLACING")) {
      raise(SIGSTOP);
    }
#endif
    placed = placed && FuseDaemonRecordMount(mount, ID);
#ifdef RIREVUVUR_TEST_HOOKS
    // The tests' build alone: a daemon held up between the record of its mount in its mark and
    // its placing, for another run to judge the folder meanwhile.
    if (placed && FuseCommonTestHookArmed("RIREVUVUR_TEST_DAEMON_STOPS_RECORDED")) {
      raise(SIGSTOP);
    }
#endif
    placed = placed && move_mount(mountFd, "", AT_FDCWD, ".", MOVE_MOUNT_F_EMPTY_PATH) == 0;
    error = watched ? errno : ECHILD;
#ifdef RIREVUVUR_TEST_HOOKS
    // The tests' build alone: a daemon held up between its placing and its look at what it
    // landed on, for a mount to be put there meanwhile.
    if (placed && FuseCommonTestHookArmed("RIREVUVUR_TEST_DAEMON_STOPS_PLACED")) {
      raise(SIGSTOP);
    }
#endif
    // The kernel puts a mount on top of whatever stands on the folder by then: one placed on
    // another mount (made there since the folder was checked) is taken back at once, before
    // anything of it is served; its run says so.
    uint64_t under = 0;
    if (placed && known.parentUniqueId != 0 && mount.uniqueId != 0 &&
        FuseCommonUniqueMountParent(mount.uniqueId, &under) > 0 && under != known.parentUniqueId) {
      // Its own descriptor is a reference that would keep the unmount busy.
      close(mountFd);
      mountFd = -1;
      *stacked = FuseDaemonTakeBackPlaced(mount.uniqueId, under);
      if (*stacked) {
        placed = false;
        error = EBUSY;
      }
    }
    errno = error;
  }
  error = errno;
  // No descriptor of the mount stays open: it would keep every unmount of it busy. One never
  // placed goes with it.
  if (mountFd >= 0) {
    close(mountFd);
  }
  if (!placed && !gMount.token.empty()) {
    gMount = FuseMountIdentity();
    if (gDaemonMark >= 0) {
      FuseCommonWriteDaemonMark(gDaemonMark);
    }
  }
  errno = error;
  return placed;
}

/* Where the kernel lacks the mount API: mount(2) with the token as source, the mount then found
 * by its token and recorded, or taken back at once. */
bool FuseDaemonMountAndRecordOld(int device, bool readOnly, const struct stat &here,
                                 const std::string &token, uint64_t ID) {
  char data[256];
  bool mounted =
      snprintf(data, sizeof data,
               "fd=%d,rootmode=%o,user_id=%u,group_id=%u,allow_other,default_permissions", device,
               static_cast<unsigned>(here.st_mode & S_IFMT), static_cast<unsigned>(getuid()),
               static_cast<unsigned>(getgid())) < static_cast<int>(sizeof data) &&
      mount(token.c_str(), ".", "fuse", MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0), data) ==
          0;
  if (!mounted) {
    return false;
  }
  std::vector<FuseMountEntry> entries;
  FuseMountIdentity mount;
  mount.token = token;
  if (FuseCommonReadMountTable(&entries)) {
    for (const FuseMountEntry &entry : entries) {
      if (entry.source == token) {
        mount.device = entry.device;
        mount.id = entry.id;
      }
    }
  }
  if (!mount.device.empty() && FuseDaemonRecordMount(mount, ID)) {
    // A kernel without the mount interface has no process descriptors either, which a watcher
    // needs: the kernel's own wait is all there is.
    Log("LIBFUSE   : This kernel lacks what a watcher of the daemon's connection needs: no "
        "watcher ends it should the daemon be stopped.\n");
    return true;
  }
  int error = mount.device.empty() ? ENOENT : errno;
  gMount = mount;
  FuseDaemonDetachOwnMount(".");
  gMount = FuseMountIdentity();
  errno = error;
  return false;
}

}  // namespace

uint16_t FuseDaemonAnswerBoundSeconds(const char *setting, bool remote) {
  long long ms = remote ? RIREVUVUR_DAEMON_REMOTE_ANSWER_WAIT_MS : RIREVUVUR_DAEMON_ANSWER_WAIT_MS;
  if (setting != nullptr && setting[0] >= '0' && setting[0] <= '9') {
    char *end = nullptr;
    errno = 0;
    long long asked = strtoll(setting, &end, 10);
    // Only a shorter wait is taken: it costs no one but the disk's own user.
    if (errno == 0 && *end == '\0' && asked > 0 && asked < ms) {
      ms = asked;
    }
  }
  return static_cast<uint16_t>(std::max(1LL, (ms + 999) / 1000));
}

std::string FuseDaemonAnswerBoundComplaint(const char *setting, bool remote) {
  if (setting == nullptr || setting[0] == '\0') {
    return "";
  }
  unsigned used = FuseDaemonAnswerBoundSeconds(setting, remote);
  unsigned full = FuseDaemonAnswerBoundSeconds(nullptr, remote);
  auto digitsAlone = [](const char *text) {
    return text[0] != '\0' && strspn(text, "0123456789") == strlen(text);
  };
  bool negative = setting[0] == '-' && digitsAlone(setting + 1);
  std::string why;
  if (!digitsAlone(setting) && !negative) {
    // A blank, a sign, a unit or a fraction: no number that is taken.
    why = "it is not a whole number of milliseconds (digits alone)";
  } else if (negative || strspn(setting, "0") == strlen(setting)) {
    why = "a wait must be longer than 0 milliseconds";
  } else {
    errno = 0;
    unsigned long long asked = strtoull(setting, nullptr, 10);
    if (errno == ERANGE || asked >= static_cast<unsigned long long>(full) * 1000) {
      why = "only a wait shorter than " + std::to_string(full) + " seconds is taken";
    } else if (used != (asked + 999) / 1000) {
      why = "the shortest wait is " + std::to_string(used) + " seconds";
    } else {
      return "";
    }
  }
  return "RIREVUVUR_DAEMON_ANSWER_WAIT_MS='" + RireVuvur_Printable(setting) +
         "' is not taken: " + why + "; the wait for the disk's daemon is " + std::to_string(used) +
         " seconds.\n";
}

namespace {

ssize_t FuseDaemonReadRequest(int fd, void *buffer, size_t length, void * /*userdata*/) {
  return read(fd, buffer, length);
}

/* Splices, as libfuse would without reads and writes of its own. */
ssize_t FuseDaemonSplice(int in, off_t *inOffset, int out, off_t *outOffset, size_t length,
                         unsigned int flags, void * /*userdata*/) {
  return splice(in, inOffset, out, outOffset, length, flags);
}

ssize_t FuseDaemonWriteAnswer(int fd, struct iovec *parts, int count, void * /*userdata*/) {
  return writev(fd, parts, count);
}

/* Whether the working directory (reached by the disk's recorded folder name) is the folder its
 * run judged and recorded: a rename since may have handed that name to another folder, another
 * user's perhaps, which that run never judged. One that is not is refused (*refused set); a
 * record of an older program, or a folder the run could not look at, has only its name. */
bool FuseDaemonIsJudgedFolder(const FuseDiskHandle *handle, uint8_t *refused) {
  if (handle->privateFlatFile || handle->mountFolder == nullptr) {
    return true;
  }
  int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  bool same = here >= 0 && RireVuvurFolderKey(here) == handle->mountFolder;
  if (here >= 0) {
    close(here);
  }
  if (!same) {
    Warning(
        "The folder '%s' was moved or replaced since it was checked: nothing is mounted there.\n",
        RireVuvur_Printable(handle->mountPath).c_str());
    *refused = RIREVUVUR_MOUNTPT_NOT_FOUND;
  }
  return same;
}

/* Mounts the FUSE device on the working directory (the checked mount directory), as libfuse
 * mounts for root, and hands its descriptor to libfuse. libfuse's own mount would keep the
 * relative name "." for its unmount, which after daemon() would name "/". mountDirectory is the
 * absolute name of the working directory; a folder of a user's (userFolder) whose way back
 * cannot be kept (no handle, and no holder could be started) is refused (*refused set). Call as
 * root. */
bool FuseDaemonMountHere(struct fuse *fuse, bool readOnly, bool remote,
                         const std::string &mountDirectory, uint64_t ID, bool userFolder,
                         uint8_t *refused) {
  *refused = 0;
  // The folder it covers, by which it is unmounted with nothing of it held: a descriptor of its
  // root is itself a use that keeps a plain unmount busy. The way back to that folder is ".."
  // from the mount's root, which from the root of another mount leads past it.
  int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) {
    Log("LIBFUSE   : Failed to open the mount directory: %s\n", Err_ErrnoToString(errno));
    return false;
  }
  FuseMountIdentity known;
  bool mountRoot = RireVuvurFolderIsMountRoot(here);
  known.coveredHandle = mountRoot ? "" : RireVuvurFolderHandle(here);
  known.parentUniqueId = FuseCommonUniqueMountIdOf(here);
  // No handle (its file system gives none), or the root of a mount (once covered, nothing
  // reaches its mount to open a handle on): a process of root's holds the folder instead.
  int holderGo = -1;
  if (known.coveredHandle.empty() && userFolder) {
    RireVuvurHoldRefusal refusal;
    known.coveredHandle = RireVuvurHoldCoveredFolder(here, &holderGo, &refusal);
    if (known.coveredHandle.empty()) {
      // Said by the run, whole, with its failure.
      *refused =
          refusal == RIREVUVUR_HOLD_TOO_MANY ? kFuseDaemonNotHeldTooMany : kFuseDaemonNotHeld;
      close(here);
      return false;
    }
  }
  struct stat status;
  bool looked = fstat(here, &status) == 0;
  close(here);
  // The holder keeps the folder while a mount stands on it, once this is done with mounting: at
  // once when nothing was mounted, else as this daemon ends (its mount's end then, unless the
  // daemon was killed, which leaves the mount to the next run).
  struct HolderGo {
    int fd;
    bool keep = false;
    ~HolderGo() {
      if (fd >= 0 && !keep) {
        close(fd);
      }
    }
  } holderDone{holderGo};
  int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) {
    Log("LIBFUSE   : Failed to open /dev/fuse: %s\n", Err_ErrnoToString(errno));
    return false;
  }
  // The source name the mount is known by: no other mount has it.
  known.token = FuseCommonNewMountToken();
  bool unsupported = false;
  bool stacked = false;
  bool mounted =
      !known.token.empty() && looked &&
      FuseDaemonMountAndRecord(device, readOnly, status, known, ID, &unsupported, &stacked);
  if (stacked) {
    Warning("Another mount was made on '%s' meanwhile: nothing is mounted there by this run.\n",
            RireVuvur_Printable(mountDirectory).c_str());
    // The folder is taken, and nothing of this start failed: its run says so, not that the
    // daemon failed.
    *refused = kFuseDaemonPlacedMeanwhile;
    // Its holder would wait for that other mount to go, counted against the caller meanwhile.
    RireVuvurEndHolder(known.coveredHandle);
  }
  if (!mounted && unsupported) {
    mounted = FuseDaemonMountAndRecordOld(device, readOnly, status, known.token, ID);
  }
  if (!mounted) {
    Log("LIBFUSE   : Failed to mount the flat file system: %s\n", Err_ErrnoToString(errno));
    FuseDaemonWatchForgetConnection();
    close(device);
    return false;
  }
  // libfuse serves the descriptor given without mounting anything itself.
  static const struct fuse_custom_io kGivenIo = {FuseDaemonWriteAnswer, FuseDaemonReadRequest,
                                                 FuseDaemonSplice, FuseDaemonSplice};
  if (fuse_session_custom_io(fuse_get_session(fuse), &kGivenIo, device) != 0) {
    FuseDaemonWatchForgetConnection();
    FuseDaemonDetachOwnMount(mountDirectory);
    close(device);
    return false;
  }
  // The kernel sets no bound on the wait for an answer: a slow daemon is never cut off. A daemon
  // held (stopped, traced, frozen) is, by its watcher (started as the mount was made), after the
  // bound in all; one bound for every disk, as a held daemon's wait has nothing of the network's.
  (void)remote;
  holderDone.keep = true;
  return true;
}

/* Unmounts the daemon's own mount (own, where it stands now), as root; without root, through the
 * FUSE library's helper. Whether it went. */
bool FuseDaemonUnmount(const FuseMountEntry &own) {
  const std::string &place = own.mountPoint;
  uid_t saved = Id_BeginRoot();
  int error = FuseDaemonDetachAt(own);
  bool done = error == 0 || error == EINVAL || error == ENOENT;
  Id_EndRoot(saved);
  if (!done && error == EPERM) {
    // A daemon that gave up root unmounts through the FUSE library's set-user-id helper, which
    // checks that the mount is the user's own.
    const char *const kHelpers[] = {"/usr/bin/fusermount3", "/bin/fusermount3"};
    for (const char *helper : kHelpers) {
      if (access(helper, X_OK) != 0) {
        continue;
      }
      pid_t child = fork();
      if (child == 0) {
        int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0) {
          dup2(devNull, STDIN_FILENO);
          dup2(devNull, STDOUT_FILENO);
          dup2(devNull, STDERR_FILENO);
        }
        RireVuvurDefaultSignals();
        execl(helper, "fusermount3", "-u", "-q", "-z", "--", place.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
      }
      int status = 0;
      while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      done = child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      break;
    }
  }
  if (!done) {
    Log("LIBFUSE   : Failed to unmount %s: %s\n", RireVuvur_Printable(place).c_str(),
        Err_ErrnoToString(error));
  }
  return done;
}

/* Whether this daemon's own mount (known by its recorded identity, never by a name) stands: 1, 0
 * when it is gone, -1 when that cannot be told. *own receives it where it stands now. */
int FuseDaemonOwnMountStands(const std::string &mountDirectory, FuseMountEntry *own) {
  if (FuseCommonLocateMount(gMount, mountDirectory, own)) {
    return 1;
  }
  // Not in the table: gone, unless the kernel knows it still by its unique ID.
  return gMount.uniqueId == 0 || FuseCommonUniqueMountStands(gMount.uniqueId) == 0 ? 0 : -1;
}

bool FuseDaemonEndMount(struct fuse *fuse, const std::string &mountDirectory, bool underLoops) {
  // The kernel ends the connection when the mount's file system goes (an unmount, here or of its
  // last copy elsewhere), and when it is aborted (through its abort file, by root or a watcher of
  // root's) while the mount still stands: the mount itself tells the two apart.
  int device = fuse_session_fd(fuse_get_session(fuse));
  struct pollfd entry = {device, 0, 0};
  bool ended = device >= 0 && poll(&entry, 1, 0) == 1 && (entry.revents & POLLERR) != 0;
  FuseMountEntry own;
  int stands = FuseDaemonOwnMountStands(mountDirectory, &own);
  if (ended && stands == 0) {
    Log("LIBFUSE   : The connection to the kernel was ended: the mount was unmounted.\n");
    return true;
  }
  if (ended) {
    Log("LIBFUSE   : The connection to the kernel was ended (aborted) while the mount stood at "
        "%s: every access to it fails.\n",
        RireVuvur_Printable(stands > 0 ? own.mountPoint : mountDirectory).c_str());
    uint32_t heldSeconds = FuseDaemonWatchCutSeconds();
    if (heldSeconds > 0) {
      Log("LIBFUSE   : Its watcher ended it: requests had waited on this daemon while it was "
          "stopped, traced or frozen for %u s in all.\n",
          static_cast<unsigned>(heldSeconds));
    } else {
      Log("LIBFUSE   : Its watcher said no cut of its own: it was aborted through the "
          "connection's abort file (by root, say).\n");
    }
  }
  if (stands < 0 && ended) {
    Log("LIBFUSE   : Cannot tell whether the mount stands; the disk's record is kept.\n");
    return false;
  }
  if (ended && underLoops) {
    // Loop devices of its partitions may read it still: their file systems go first, by the runs
    // that unmount them, which find this record with no daemon holding it and take the rest down
    // as they would after a daemon killed.
    Log("LIBFUSE   : Its partitions' loop devices may stand on it: the disk's record is kept, and "
        "the next run unmounts them and it.\n");
    return false;
  }
  if (stands <= 0) {
    return true;
  }
  FuseDaemonUnmount(own);
  // Judged by the mount itself, not by what the unmount said: one that stays keeps its record.
  if (FuseDaemonOwnMountStands(mountDirectory, &own) != 0) {
    Log("LIBFUSE   : The mount stays; the disk's record is kept for the next run.\n");
    return false;
  }
  if (ended) {
    Log("LIBFUSE   : The mount whose connection was ended is taken down.\n");
  }
  return true;
}

/*
 * Makes the daemon process: 0 in the daemon, its pid in the caller, -1 when it cannot be made.
 *
 * The daemon must be no child of the caller (a library caller would be left with its zombie), as
 * daemon() would arrange with a fork of its own after the mount. That second copy of the whole
 * process cost the start milliseconds: its page tables, and every page the mount and the disk's
 * open touch faulted in once more. Instead a helper that shares the caller's memory and waits it
 * (vfork) forks the daemon, the only copy, and exits at once. No signal handler of the caller may
 * run in the helper, on the caller's memory: signals stay blocked until the helper is gone.
 */
pid_t FuseDaemonSpawn(void) {
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  volatile pid_t daemonPid = -1;
  pid_t helper = vfork();
  if (helper == 0) {
    pid_t made = fork();
    if (made != 0) {
      daemonPid = made;
      _exit(made > 0 ? 0 : 1);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return 0;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (helper < 0) {
    return -1;
  }
  // The helper has ended already; the daemon's pid it left is -1 when the fork failed.
  while (waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
  }
  return daemonPid > 0 ? daemonPid : -1;
}

/*
 * The daemon is a fork of its caller that lives on after it: any descriptor the caller left open
 * (a lock of its own, the end of a pipe another process reads to its end) would be held for the
 * daemon's whole life. It keeps standard input, output and error (pointed at /dev/null once it
 * detaches), its status pipe, its mark, the log's file and the disk kit's; everything it needs
 * later (the FUSE connection, the disk's files) it opens itself. Whatever else is open is let go
 * of, its number left on /dev/null: a library's descriptor this list does not name then writes
 * nowhere, never into a file the daemon opens later. A connection its caller handed over may hold
 * descriptors of a transport's own that cannot be named here: that daemon keeps all it has.
 */
void FuseDaemonReleaseInherited(int statusPipe, bool givenConnection) {
  if (givenConnection) {
    return;
  }
  // The C library's own syslog socket is closed first; it opens again when next used.
  closelog();
  const int keep[] = {statusPipe, gLifeWriter, gDaemonMark, Log_GetFileDescriptor(),
                      QorDivuVov_GetLogFileDescriptor()};
  Hostinfo_ReleaseDescriptorsBut(keep, sizeof keep / sizeof keep[0]);
}

/* What daemon(0, 0) does besides its fork: a session of its own, "/" as working directory, and
 * /dev/null as standard input, output and error. 0, or -1 with errno set. */
int FuseDaemonDetach(void) {
  if (setsid() < 0 || chdir("/") != 0) {
    return -1;
  }
  int devNull = open("/dev/null", O_RDWR);
  if (devNull < 0) {
    return -1;
  }
  bool redirected = dup2(devNull, STDIN_FILENO) >= 0 && dup2(devNull, STDOUT_FILENO) >= 0 &&
                    dup2(devNull, STDERR_FILENO) >= 0;
  if (devNull > STDERR_FILENO) {
    close(devNull);
  }
  return redirected ? 0 : -1;
}

}  // namespace

FuseDaemonSleepFn FuseDaemonSetFlatWaitSleep(FuseDaemonSleepFn function) {
  FuseDaemonSleepFn previous = gFlatWaitSleep;
  gFlatWaitSleep = function != nullptr ? function : FuseDaemonSleep100ms;
  return previous;
}

int FuseDaemonSetStatusWait(int waitMs) {
  int previous = gStatusWaitMs;
  gStatusWaitMs = waitMs > 0 ? waitMs : RIREVUVUR_DAEMON_STATUS_WAIT_MS;
  return previous;
}

FuseDaemonOpenFn FuseDaemonSetOpenFunction(FuseDaemonOpenFn function) {
  FuseDaemonOpenFn previous = gOpenFunction;
  gOpenFunction = function != nullptr ? function : RireVuvurOpenRecovering;
  return previous;
}

/*
 * The parent's side.
 */

int RireVuvurStartDaemon(QorDivuVovConnectParams *params, QorDivuVovConnection *connection,
                         FuseDiskHandle *handle, int mark) {
  int pipeFds[2] = {-1, -1};
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    Log("Failed to create pipe: %s\n", Err_ErrnoToString(errno));
    pipeFds[0] = pipeFds[1] = -1;
    if (mark >= 0) {
      close(mark);
    }
    return FuseDaemonStartFailed(handle, pipeFds, RIREVUVUR_SYSTEM);
  }
  Log("Disk flat file mounted under %s\n", RireVuvur_Printable(handle->mountPath).c_str());
  // A setting of hers that the daemon does not take is said where she reads it, once a run.
  static bool settingSaid = false;
  // Every disk's watcher takes the one bound, a remote disk's too.
  std::string complaint =
      FuseDaemonAnswerBoundComplaint(getenv("RIREVUVUR_DAEMON_ANSWER_WAIT_MS"), false);
  if (!complaint.empty() && !settingSaid) {
    Warning("%s", complaint.c_str());
    settingSaid = true;
  }
  // The mount's own reference was counted when its info file was made.
  if (mark < 0) {
    mark = FuseCommonTakeDaemonMark(handle->ID);
  }
  if (mark < 0) {
    return FuseDaemonStartFailed(handle, pipeFds, RIREVUVUR_SYSTEM);
  }
  // What the daemon says before it detaches reaches the caller through the run, never through a
  // copy of the caller's own output: a daemon held up on its folder (a user's file system that
  // stops answering) would keep a caller that reads the run's output to its end waiting for as
  // long as it is held, after the run has given it up and ended. Without a pipe it writes there
  // itself, as before.
  int relay[2] = {-1, -1};
  if (pipe2(relay, O_CLOEXEC) != 0 || fcntl(relay[0], F_SETFL, O_NONBLOCK) != 0) {
    CloseDescriptor(&relay[0]);
    CloseDescriptor(&relay[1]);
  }
  // Output still buffered would otherwise be written a second time when the daemon exits.
  fflush(nullptr);
  pid_t daemonPid = FuseDaemonSpawn();
  if (daemonPid < 0) {
    close(mark);
    CloseDescriptor(&relay[0]);
    CloseDescriptor(&relay[1]);
    return FuseDaemonStartFailed(handle, pipeFds, RIREVUVUR_SYSTEM);
  }
  if (daemonPid == 0) {
    close(pipeFds[0]);
    if (relay[1] >= 0) {
      dup2(relay[1], STDOUT_FILENO);
      dup2(relay[1], STDERR_FILENO);
      close(relay[0]);
      close(relay[1]);
    }
    gDaemonMark = mark;
    FuseDaemon_Run(params, connection, handle, pipeFds[1]);
  }
  // The daemon's copy keeps the mark locked. It is no child of this process: nothing is left
  // to reap, and the daemon is found through the pipe if it has to be stopped.
  close(mark);
  CloseDescriptor(&relay[1]);
  return RireVuvurAwaitDaemon(handle, pipeFds, -1, gStatusWaitMs, relay[0]);
}

int RireVuvurAwaitDaemon(FuseDiskHandle *handle, int pipeFds[2], pid_t child, int statusWaitMs,
                         int relay) {
  // Whatever the daemon said up to its status is passed on before the run says more: all of it
  // once the daemon has detached or ended (the pipe's end), else what is there by then.
  struct RelayEnd {
    int fd;
    bool await = false;
    ~RelayEnd() {
      int64_t until = MonotonicMilliseconds() + (await ? kRelayEndWaitMs : 0);
      while (fd >= 0) {
        FuseDaemonRelayOutput(&fd);
        int64_t left = until - MonotonicMilliseconds();
        struct pollfd entry = {fd, POLLIN, 0};
        if (fd >= 0 && (left <= 0 || poll(&entry, 1, static_cast<int>(left)) == 0)) {
          CloseDescriptor(&fd);
        }
      }
    }
  } relayEnd{relay};
  CloseDescriptor(&pipeFds[1]);
  uint8_t status = 0;
  // The daemon's work on the folder is awaited apart from the disk's open, which may wait on the
  // network: a folder of a user's file system that stops answering holds the run no longer than
  // this, whatever it does to the daemon's looks at it.
  // The whole start still has statusWaitMs at most.
  int64_t startMs = MonotonicMilliseconds();
  int64_t startDeadline = startMs + statusWaitMs;
  int placeWaitMs = std::min(statusWaitMs, RIREVUVUR_DAEMON_PLACE_WAIT_MS);
  int got = FuseDaemonReadStatus(pipeFds[0], &status, placeWaitMs, &relayEnd.fd);
  bool unplaced = got == -2;
  if (got > 0 && status == kFuseDaemonPlaced) {
    int64_t left = std::max<int64_t>(startDeadline - MonotonicMilliseconds(), 0);
    got = FuseDaemonReadStatus(pipeFds[0], &status, static_cast<int>(left), &relayEnd.fd);
  }
  // A daemon that answered has detached or is ending: the rest of what it said comes at once.
  relayEnd.await = got >= 0;
  int result = RIREVUVUR_DAEMON;
  // A folder that did not answer the daemon's placing holds the daemon in the kernel, most
  // likely: its kill and the wait for its end share one wait, and the failure, said once the
  // run is done with it, names the folder, with the whole time the run waited on it.
  bool folderSilent = got == -2 && unplaced && !handle->privateFlatFile;
  int64_t killedUntilMs = -1;
  if (got == -2) {
    Log("Fuse did not report its start within %d ms.\n", unplaced ? placeWaitMs : statusWaitMs);
    int64_t killWaitUntil = MonotonicMilliseconds() + kKillWaitMs;
    killedUntilMs = folderSilent ? killWaitUntil : -1;
    FuseDaemonKillSilent(pipeFds[0], child, killWaitUntil);
  } else {
    // With a byte or the end of the pipe a child is done or detaching: reaping it is quick.
    FuseDaemonReap(child, got >= 0);
  }
  if (got == 0) {
    Log("Fuse crashed before init.\n");
  } else if (got == -1) {
    Log("Error reading pipe: %s\n", Err_ErrnoToString(errno));
    result = RIREVUVUR_SYSTEM;
  } else if (got > 0) {
    bool appendOnly = status == kFuseDaemonStartedAppendOnly;
    bool failed = status != 0 && !appendOnly;
    if (status == kFuseDaemonNotHeld || status == kFuseDaemonNotHeldTooMany) {
      RireVuvurRefuseNotHeld(handle->mountPath, status == kFuseDaemonNotHeldTooMany
                                                    ? RIREVUVUR_HOLD_TOO_MANY
                                                    : RIREVUVUR_HOLD_FAILED);
      status = RIREVUVUR_PERM;
    }
    if (status == kFuseDaemonPlacedMeanwhile) {
      // As a partition mount says when mount(8) lands on a mount made there meanwhile.
      status = RIREVUVUR_MOUNTPT_IN_USE;
    }
    if (failed) {
      Log("Fuse initialization failed.\n");
    }
    bool appeared = false;
    int lookFailure = 0;
    for (int sleeps = 0; sleeps < kFlatWaitSleeps; sleeps++) {
      // In the mount the daemon recorded, wherever a rename has taken it by now.
      // Looked at aside: the way to the mount is the caller's, which may lead through a FUSE
      // mount whose daemon does not answer.
      std::string place;
      if (FuseCommonDaemonMountPlace(handle, &place, nullptr)) {
        RireVuvurFileLook flat = RireVuvurLookAtFile((place + "/flat").c_str(), false);
        if (flat.answered && flat.error == 0) {
          appeared = true;
          break;
        }
        if (!flat.answered) {
          // It did not answer (or no look could be made): looking again would not answer either.
          lookFailure = flat.startError != 0 ? RIREVUVUR_SYSTEM : RIREVUVUR_DAEMON;
          break;
        }
      }
      gFlatWaitSleep();
    }
    if (appeared && !failed) {
      // The stat of flat waited for the answer to INIT.
      uid_t saved = Id_BeginRoot();
      FuseDaemonWidenReadahead(FuseCommonRecordedMountDevice(handle));
      Id_EndRoot(saved);
      CloseDescriptor(&pipeFds[0]);
      if (appendOnly) {
        int mark = FuseCommonOpenDaemonMark(handle->ID);
        if (mark >= 0) {
          FuseCommonMarkAppendOnly(mark);
          close(mark);
        }
      }
      return RIREVUVUR_SUCCESS;
    }
    if (!appeared) {
      Log("Flat file '%s' did not appear in the time limit.\n",
          RireVuvur_Printable(handle->flatPath).c_str());
    }
    result = failed             ? static_cast<int>(status)
             : lookFailure != 0 ? lookFailure
                                : static_cast<int>(RIREVUVUR_DAEMON);
  }

  // The run says the start failed: nothing of it may stay, however late its daemon answers. A
  // daemon that sent its status byte is past placing its mount (the byte comes from the mount's
  // first request, or from a start that placed none): what it recorded in its mark is all it
  // made, taken down here through the mount checked to be that one, and the daemon then ends on
  // its own, closing a disk it opened. One that sent none is ended first, so that no mount of it
  // can come after what is taken down. A daemon that does not end within the wait is killed. A
  // daemon that cannot be ended, or a mount that stays, keeps the disk's record, by which a later
  // run finds and unmounts it.
#ifdef RIREVUVUR_TEST_HOOKS
  // The tests' build alone: the run held up as it gives its start up, before anything of it is
  // taken down, for a look of another process's to reach the mount meanwhile.
  if (FuseCommonTestHookArmed("RIREVUVUR_TEST_GIVING_UP_STOPS")) {
    raise(SIGSTOP);
  }
#endif
  int daemonMark = FuseCommonOpenDaemonMark(handle->ID);
  bool ended = true;
  bool takenDown = true;
  std::string standsAt;
  FuseMountIdentity made;
  if (got > 0) {
    made = daemonMark >= 0 ? FuseCommonDaemonMarkMount(daemonMark) : FuseMountIdentity();
    takenDown = daemonMark < 0 || RireVuvurTakeDownStartMount(handle, made, false, &standsAt);
    ended = FuseDaemonAwaitOrKill(pipeFds[0], child, daemonMark, true);
    // Looks that waited on a daemon that did not answer (this run's own, another run's) may have
    // kept its mount in use: once it has ended the kernel fails them, and the mount is taken
    // down then. Only one that still stands after that is said to stay.
    if (!takenDown && ended) {
      takenDown = RireVuvurTakeDownStartMount(handle, made, true, &standsAt);
    }
  } else {
    ended = FuseDaemonAwaitOrKill(pipeFds[0], child, daemonMark, false, killedUntilMs);
    if (ended && daemonMark >= 0) {
      made = FuseCommonDaemonMarkMount(daemonMark);
      takenDown = RireVuvurTakeDownStartMount(handle, made, true, &standsAt);
    }
  }
  if (!takenDown && ended) {
    // Its daemon has ended: the run's end clean-up takes it down if it is let go by then, and
    // whether it stays is said after that.
    RireVuvurLeaveStartMount(handle, made);
  } else if (!takenDown) {
    RireVuvurSayStartMountStays(standsAt);
  }
  if (!ended) {
    Log("The fuse daemon (process %s) of a failed start has not ended.\n",
        daemonMark >= 0 ? FuseCommonDaemonMarkPid(daemonMark).c_str() : "unknown");
  }
  ended = ended && takenDown;
  if (daemonMark >= 0) {
    close(daemonMark);
  }
  if (folderSilent) {
    // The run's reason, said whole in place of the daemon's failure: the daemon did nothing wrong.
    RireVuvurSetRefusal("'" + RireVuvur_Printable(handle->mountPath) + "' did not answer within " +
                        FuseDaemonSecondsText(MonotonicMilliseconds() - startMs) + ".");
  }
  return FuseDaemonStartFailed(handle, pipeFds, result, ended);
}

/*
 * The child's side.
 */

void FuseDaemonBuildArgs(const FuseDiskHandle *handle, struct fuse_args *args) {
  char *options = nullptr;
  FuseDaemonAddOption(&options, "allow_other");
  if (Preference_GetBool(false, "rireVuvur.debug")) {
    FuseDaemonAddOption(&options, "debug");
  }
  if (handle->readOnly) {
    FuseDaemonAddOption(&options, "ro");
  }
  // The kernel checks every opener against the attributes of "flat", which are those of the
  // backing file: other users get no more than the backing file allows them.
  FuseDaemonAddOption(&options, "default_permissions");
  FuseDaemonAddArg(args, "rireVuvurLib");
  FuseDaemonAddArg(args, "-o");
  FuseDaemonAddArg(args, options);
  free(options);
}

uint8_t FuseDaemonStatusFromError(QorError error) {
  switch (error & 0xFFFF) {
    case QOR_E_DISK_INVALIDDISK:
      return RIREVUVUR_DISK_INVALID;
    case QOR_E_FILE_ALREADY_LOCKED:
      return RIREVUVUR_DISK_NOT_SAFE;
    case QOR_E_FILE_ACCESS_ERROR:
      return RIREVUVUR_PERM;
    default:
      return RIREVUVUR_DISK_CANT_OPEN;
  }
}

void FuseDaemonLogError(QorError error, const char *prefix) {
  char *text = QorDivuVov_GetErrorText(error, nullptr);
  Log("%s %s (%Ld)\n", prefix, Printable(text).c_str(), static_cast<long long>(error));
  QorDivuVov_FreeErrorText(text);
}

namespace {

/* Whether the open disk takes only appends: a stream-optimized disk writes each grain once, at
 * its end, and refuses to write one in place again. */
bool FuseDaemonTakesOnlyAppends(QorDivuVovHandle *disk) {
  QorDivuVovFileModeInfo info = {};
  if (QorDivuVov_GetFileModeInfo(disk, &info) != QOR_OK) {
    return false;
  }
  free(info.fileName);
  return info.createType == DIVUVOV_CREATETYPE_STREAM_OPTIMIZED;
}

/* The kit's open flags of the handle's disk, the program's own taken out. */
uint32_t FuseDaemonKitOpenFlags(const FuseDiskHandle *handle) {
  return static_cast<uint32_t>(handle->openFlags) &
         ~static_cast<uint32_t>(RIREVUVUR_OPEN_FLAG_WRITABLE_ON_DEMAND);
}

}  // namespace

int FuseDaemonOpenDiskForWriting(void) {
  FuseDaemonState &state = gFuseDaemonState;
  const FuseDiskHandle *handle = state.handle;
  if (handle == nullptr || handle->readOnly) {
    return -EROFS;
  }
  if (!state.diskOpenUntilWritten) {
    return state.disk != nullptr ? 0 : -EIO;
  }
  // The kit locks a disk open for writing against every other open, this daemon's own
  // read-only one included: that one goes first.
  if (state.disk != nullptr) {
    QorError closed = QorDivuVov_Close(state.disk);
    state.disk = nullptr;
    if (closed != QOR_OK) {
      FuseDaemonLogError(closed, "LIBFUSE   : Failed to close the read-only disk:");
    }
  }
  uint32_t flags = FuseDaemonKitOpenFlags(handle) & ~QORDIVUVOV_FLAG_OPEN_READ_ONLY;
  QorDivuVovHandle *disk = nullptr;
  QorError error =
      gOpenFunction(state.connection, handle->backingPath, flags, handle->keyRing, &disk);
  if (error == QOR_OK) {
    Log("LIBFUSE   : The disk is now open for writing.\n");
    state.disk = disk;
    state.diskOpenUntilWritten = false;
    return 0;
  }
  FuseDaemonLogError(error, "LIBFUSE   : Cannot open the disk for writing:");
  // Told to the opener as the run can say it.
  int refusal = (error & 0xFFFF) == QOR_E_FILE_ALREADY_LOCKED ? EBUSY
                : (error & 0xFFFF) == QOR_E_FILE_ACCESS_ERROR ? EACCES
                                                              : FuseDaemonErrnoFromError(error);
  // Its read-only partitions are served on as before.
  disk = nullptr;
  QorError again = gOpenFunction(state.connection, handle->backingPath,
                                 flags | QORDIVUVOV_FLAG_OPEN_READ_ONLY, handle->keyRing, &disk);
  if (again == QOR_OK) {
    state.disk = disk;
  } else {
    FuseDaemonLogError(again, "LIBFUSE   : Cannot open the disk read-only again:");
  }
  return -(refusal == EIO ? EROFS : refusal);
}

void FuseDaemonOpenDiskReadOnlyAgain(void) {
  FuseDaemonState &state = gFuseDaemonState;
  const FuseDiskHandle *handle = state.handle;
  if (handle == nullptr || handle->readOnly ||
      (handle->openFlags & RIREVUVUR_OPEN_FLAG_WRITABLE_ON_DEMAND) == 0 ||
      state.diskOpenUntilWritten || state.disk == nullptr) {
    return;
  }
  // Everything written is in the files before the handle that holds it goes.
  QorError flushed = QorDivuVov_Flush(state.disk);
  if (flushed != QOR_OK) {
    FuseDaemonLogError(flushed, "LIBFUSE   : The disk stays open for writing; flush failed:");
    return;
  }
  // The kit locks a disk open for writing against every other open, this daemon's own included.
  QorError closed = QorDivuVov_Close(state.disk);
  state.disk = nullptr;
  if (closed != QOR_OK) {
    FuseDaemonLogError(closed, "LIBFUSE   : Failed to close the disk open for writing:");
  }
  uint32_t flags = FuseDaemonKitOpenFlags(handle);
  QorDivuVovHandle *disk = nullptr;
  QorError error = gOpenFunction(state.connection, handle->backingPath,
                                 flags | QORDIVUVOV_FLAG_OPEN_READ_ONLY, handle->keyRing, &disk);
  if (error == QOR_OK) {
    Log("LIBFUSE   : The disk is open read-only again.\n");
    state.disk = disk;
    state.diskOpenUntilWritten = true;
    return;
  }
  FuseDaemonLogError(error, "LIBFUSE   : Cannot open the disk read-only again:");
  // Served as before, for writing.
  disk = nullptr;
  QorError again = gOpenFunction(state.connection, handle->backingPath,
                                 flags & ~QORDIVUVOV_FLAG_OPEN_READ_ONLY, handle->keyRing, &disk);
  if (again == QOR_OK) {
    state.disk = disk;
  } else {
    FuseDaemonLogError(again, "LIBFUSE   : Cannot open the disk for writing again:");
  }
}

void *FuseDaemonInit(struct fuse_conn_info * /*connectionInfo*/, struct fuse_config *config) {
  FuseDaemonState &state = gFuseDaemonState;
  FuseDiskHandle *handle = state.handle;
  if (config != nullptr) {
    // While the disk is mounted it is locked and only this daemon changes it, every change
    // passing through the kernel: what the kernel cached of flat stays valid from one open to
    // the next.
    config->kernel_cache = 1;
  }

  QorError error = QOR_OK;
  QorDivuVovConnection *connection = state.givenConnection;
  bool madeConnection = false;
  if (connection != nullptr) {
    Log("LIBFUSE   :Using the already active qorDivuVovConnection.\n");
  } else {
    error = QorDivuVov_Connect(state.params, &connection);
    madeConnection = error == QOR_OK;
  }
  QorDivuVovHandle *disk = nullptr;
  if (error == QOR_OK) {
    Log("LIBFUSE   :Opening disk - vmSpec -%s-, server -%s-, disk -%s- \n",
        Printable(state.params != nullptr ? state.params->vmSpec : nullptr).c_str(),
        Printable(state.params != nullptr ? state.params->serverName : nullptr).c_str(),
        Printable(handle->backingPath).c_str());
    uint32_t flags = FuseDaemonKitOpenFlags(handle);
    // A disk of read-only partitions alone is opened read-only: the kit's open for writing
    // itself writes (its unclean mark, a mend of what a crash left, change tracking).
    state.diskOpenUntilWritten =
        !handle->readOnly && (handle->openFlags & RIREVUVUR_OPEN_FLAG_WRITABLE_ON_DEMAND) != 0;
    state.writableOpens = 0;
    if (handle->readOnly || state.diskOpenUntilWritten) {
      flags |= QORDIVUVOV_FLAG_OPEN_READ_ONLY;
    }
    // An encrypted disk opens with the keys of the caller's ring.
    error = gOpenFunction(connection, handle->backingPath, flags, handle->keyRing, &disk);
  }
  if (error == QOR_OK) {
    QorDivuVovInfo *info = nullptr;
    error = QorDivuVov_GetInfo(disk, &info);
    if (error == QOR_OK) {
      state.capacity = info->capacity < kMaxCapacity ? info->capacity : kMaxCapacity;
      QorDivuVov_FreeInfo(info);
    } else {
      QorDivuVov_Close(disk);
      disk = nullptr;
    }
  }

  uint8_t status = 0;
  if (error == QOR_OK) {
    state.connection = connection;
    state.disk = disk;
    CloseDescriptor(&state.errorChannel);
    if (!handle->readOnly && FuseDaemonTakesOnlyAppends(disk)) {
      // Told with the start, for the run to write into the mark (the daemon, no longer root,
      // writes nothing root trusts): a partition mount that follows refuses a read-write mount,
      // which the file system's first write back would fail with a misleading complaint.
      status = kFuseDaemonStartedAppendOnly;
    }
    if (!handle->isRemote) {
      FuseDaemonKeepBacking(state.localBackingPath != nullptr ? state.localBackingPath
                                                              : handle->backingPath);
    }
  } else {
    if (madeConnection) {
      QorDivuVov_Disconnect(connection);
    }
    char *text = QorDivuVov_GetErrorText(error, nullptr);
    if (state.errorChannel >= 0) {
      FILE *stream = fdopen(state.errorChannel, "w");
      if (stream != nullptr) {
        fprintf(stream, "Failed to open disk: %s (%Ld)\n", Printable(text).c_str(),
                static_cast<long long>(error));
        // The code is the same for every failed connection: the cause tells the user which.
        const char *cause = QorDivuVov_GetLastFailureCause();
        if (cause != nullptr) {
          fprintf(stream, "%s\n", Printable(cause).c_str());
        }
        fclose(stream);
        state.errorChannel = -1;
      } else {
        CloseDescriptor(&state.errorChannel);
      }
    }
    Log("LIBFUSE   : Failed to open disk: %s (%Ld)\n", Printable(text).c_str(),
        static_cast<long long>(error));
    QorDivuVov_FreeErrorText(text);
    status = FuseDaemonStatusFromError(error);
  }
  FuseDaemonReportStatus(status, "LIBFUSE   : failed to write to pipe: %s (%d)\n");
#ifdef RIREVUVUR_TEST_HOOKS
  // The tests' build alone: a daemon that has answered its start and then answers nothing more
  // until it is continued, as one on a loaded machine answers late.
  if (FuseCommonTestHookArmed("RIREVUVUR_TEST_DAEMON_STOPS")) {
    raise(SIGSTOP);
  }
#endif
  return nullptr;
}

void FuseDaemonNoteRefusedWrite(int error) {
  static bool told = false;
  const FuseDiskHandle *handle = gFuseDaemonState.handle;
  if (told || gDaemonMark < 0 || handle == nullptr || !handle->privateFlatFile) {
    return;
  }
  told = FuseCommonMarkRefusedWrite(gDaemonMark, error);
  if (!told) {
    Log("LIBFUSE   : Cannot tell the refused write in the daemon mark: %s\n",
        Err_ErrnoToString(errno));
  }
}

void FuseDaemonStopSignal(int /*signalNumber*/) {
  if (gFuseDaemonState.fuse != nullptr) {
    fuse_exit(gFuseDaemonState.fuse);
  }
}

int FuseDaemonSetSignalHandler(int signalNumber, void (*handler)(int),
                               struct sigaction *oldAction) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = handler;
  if (sigaction(signalNumber, &action, oldAction) != 0) {
    int error = errno;
    Log("LIBFUSE   : Cannot set handler for signal %u: %s\n", static_cast<unsigned>(signalNumber),
        Err_ErrnoToString(error));
    return error;
  }
  return 0;
}

void FuseDaemon_Run(QorDivuVovConnectParams *params, QorDivuVovConnection *connection,
                    FuseDiskHandle *handle, int statusPipe) {
  FuseDaemonState &state = gFuseDaemonState;
  state.params = params;
  state.givenConnection = connection;
  state.handle = handle;
  state.statusPipe = statusPipe;
  state.connection = nullptr;
  state.disk = nullptr;
  state.capacity = 0;
  gLifeWriter = fcntl(statusPipe, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  FuseDaemonReleaseInherited(statusPipe, connection != nullptr);

  // The caller's file-size limit comes back to the daemon: a write past it must fail with EFBIG,
  // answered to the writer, and never kill the daemon between the pieces of a write that belong
  // together (a block and its table). Set here, for the daemon's whole life: whatever the run's
  // or the caller's dispositions were, and through the close of the disk after the loop.
  signal(SIGXFSZ, SIG_IGN);
  // Its output leads to the run, which may have given it up and gone: a write there fails, and
  // never ends the daemon between two steps of its start.
  signal(SIGPIPE, SIG_IGN);
  // Past the CPU-time limit it stops (once it serves) instead of dumping core: the limit is given
  // back before the loop's handlers are set.
  signal(SIGXCPU, FuseDaemonStopSignal);
  state.errorChannel = dup(fileno(stderr));
  if (state.errorChannel < 0) {
    Warning("Could not dup stderr\n");
    exit(1);
  }
  // Every request stats the backing file: convert its path once.
  state.localBackingPath = Unicode_ToEncodedBytes(handle->backingPath, STRING_ENCODING_DEFAULT);

  std::string mountDirectory = FuseDaemonMountDirectory(handle->flatPath);
  struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  FuseDaemonBuildArgs(handle, &args);

  bool served = false;
  // A mount left standing (its connection ended under it) keeps the disk's record: the runs find
  // it by that, with no daemon holding it, and take it down.
  bool keepRecord = false;
  uint8_t refused = 0;
  char *checkedDirectory = nullptr;
  if (Posix_Chdir(mountDirectory.c_str()) == 0 &&
      (handle->privateFlatFile || RireVuvurCheckMountPoint(".") == 0) &&
      FuseDaemonIsJudgedFolder(handle, &refused) &&
      (checkedDirectory = getcwd(nullptr, 0)) != nullptr) {
    // The directory that was checked, by the name the teardown unmounts.
    mountDirectory = checkedDirectory;
    free(checkedDirectory);
    // libfuse takes the mount options when the handle is made and mounts it afterwards.
    state.fuse =
        fuse_new(&args, FuseDaemonGetOperations(), sizeof(struct fuse_operations), nullptr);
    if (state.fuse != nullptr) {
      uid_t saved = Id_BeginRoot();
      bool mounted =
          FuseDaemonMountHere(state.fuse, handle->readOnly, handle->isRemote, mountDirectory,
                              handle->ID, !handle->privateFlatFile, &refused);
      Id_EndRoot(saved);
      if (mounted) {
        // The run awaits this apart: the mount stands on its folder (kFuseDaemonPlaced).
        FuseDaemonWriteStatusByte(kFuseDaemonPlaced,
                                  "LIBFUSE   : failed to report the placed mount: %s (%d)\n");
        int loopResult = -1;
        // The mount made is in the mark already (device and mount ID): what stands at its name
        // later is this daemon's only when it is that mount.
        if (FuseDaemonDetach() == 0 && FuseDaemonGiveUpRoot()) {
          static const SignalSlot kSlots[] = {
              {SIGPIPE, SIG_IGN},
              {SIGTERM, FuseDaemonStopSignal},
              {SIGINT, FuseDaemonStopSignal},
              {SIGHUP, FuseDaemonStopSignal},
              // Past the caller's CPU-time limit the daemon ends between two requests and
              // closes the disk, rather than at the hard limit's kill inside one.
              {SIGXCPU, FuseDaemonStopSignal},
          };
          constexpr int kSlotCount = sizeof kSlots / sizeof kSlots[0];
          struct sigaction oldActions[kSlotCount];
          int installed = 0;
          while (installed < kSlotCount &&
                 FuseDaemonSetSignalHandler(kSlots[installed].signalNumber,
                                            kSlots[installed].handler,
                                            &oldActions[installed]) == 0) {
            installed++;
          }
          if (installed == kSlotCount) {
            loopResult = fuse_loop(state.fuse);
          }
          while (installed > 0) {
            installed--;
            sigaction(kSlots[installed].signalNumber, &oldActions[installed], nullptr);
          }
        }
        keepRecord = !FuseDaemonEndMount(state.fuse, mountDirectory, handle->privateFlatFile);
        served = loopResult == 0;
      }
      fuse_destroy(state.fuse);
      state.fuse = nullptr;
    }
  }
  fuse_opt_free_args(&args);

  int exitStatus = 0;
  if (!served) {
    FuseDaemonReportStatus(refused != 0 ? refused : static_cast<uint8_t>(RIREVUVUR_DAEMON),
                           "LIBFUSE   : failed to report fuse_main failure: %s (%d)\n");
    // A refusal of the folder is the run's to say, whole: this daemon did not fail then.
    if (refused != 0) {
      Log("LIBFUSE   : The daemon mounted nothing: its folder was refused.\n");
    } else {
      Warning("Fuse daemon exited with error.\n");
    }
    exitStatus = 1;
  }
  CloseDescriptor(&state.errorChannel);
  FuseDaemonReleaseBacking();
  // The disk is closed before the run files go: a run that finds them gone may open it at once.
  if (state.disk != nullptr) {
    QorError error = QorDivuVov_Close(state.disk);
    state.disk = nullptr;
    if (error != QOR_OK) {
      FuseDaemonLogError(error, "LIBFUSE   : Failed to close disk:");
    }
  }
  if (state.connection != nullptr) {
    QorDivuVov_Disconnect(state.connection);
    state.connection = nullptr;
  }
  // Run files that a later mount of the disk made meanwhile are not this daemon's to remove.
  if (!keepRecord && (gDaemonMark < 0 || FuseCommonOwnsDaemonMark(gDaemonMark, handle->ID))) {
    FuseCommonRemoveRunFiles(handle->ID);
  }
  FuseDaemonWatchEnd();
  exit(exitStatus);
}
