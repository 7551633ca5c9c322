/*
 * Run files of a mounted disk, and the mark by which its daemon is known to be alive.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"
#include "fuseDaemon.h"
#include "id.h"
#include "log.h"
#include "panic.h"
#include "posix.h"
#include "random.h"
#include "rireVuvur.h"
#include "rireVuvurInt.h"
#include "str.h"

void FuseCommonRemoveRunFiles(uint64_t ID) {
  char *directory = Str_Asprintf(nullptr, "%s/%" PRIu64, RireVuvurGetRunDirectory(), ID);
  if (directory == nullptr) {
    Panic("MEM_ALLOC %s:%d\n", "lib/rireVuvur/fuseCommon", __LINE__);
  }
  char *infoPath = Str_Asprintf(nullptr, "%s.info", directory);
  if (infoPath == nullptr) {
    Panic("MEM_ALLOC %s:%d\n", "lib/rireVuvur/fuseCommon", __LINE__);
  }
  // rmdir and unlink act on the entry itself: a symbolic link is never followed, and a private
  // directory that is still a mount point or not empty stays, and with it the info file.
  uid_t saved = Id_BeginRoot();
  Posix_Rmdir(directory);
  struct stat status;
  if (Posix_Lstat(directory, &status) != 0 && errno == ENOENT) {
    Posix_Unlink(infoPath);
    // A daemon still ending keeps its lock on the mark it has open: whoever waits for it has
    // the mark open too.
    unlink(FuseCommonDaemonMarkPath(ID).c_str());
  }
  Id_EndRoot(saved);
  free(infoPath);
  free(directory);
}

#ifdef RIREVUVUR_TEST_HOOKS
bool FuseCommonTestHookArmed(const char *variable) {
  const char *token = getenv(variable);
  if (token == nullptr || token[0] == '\0' || token[0] == '.' || strchr(token, '/') != nullptr ||
      strlen(token) > 64) {
    return false;
  }
  int folder = open(RIREVUVUR_TEST_HOOKS_DIR, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    return false;
  }
  struct stat folderStatus;
  struct stat hookStatus;
  bool armed = fstat(folder, &folderStatus) == 0 && folderStatus.st_uid == 0 &&
               (folderStatus.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
               fstatat(folder, token, &hookStatus, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(hookStatus.st_mode) && hookStatus.st_uid == 0;
  close(folder);
  return armed;
}
#endif

/*
 * The daemon's mark: "<ID>.daemon" in the run directory, locked (flock) by the daemon for its
 * whole life. The kernel drops the lock when the daemon ends, however it ends (also SIGKILL or
 * the out-of-memory killer), so a mark that nobody holds means that the disk's daemon is gone
 * and has closed the disk or died; a missing mark says nothing (a mount being set up, or a
 * daemon of an older program).
 */

namespace {

int gDaemonEndWaitMs = RIREVUVUR_DAEMON_END_WAIT_MS;
FuseCommonMountProbeFn gMountProbe = FuseDaemonFuseMountAt;

/* The unique mount ID of statx and the statmount call (Linux 6.8), which older headers lack. */
constexpr unsigned int kStatxUniqueMountId = 0x4000;
#ifdef SYS_statmount
constexpr long kStatMountCall = SYS_statmount;
#else
constexpr long kStatMountCall = 457;
#endif
#ifdef SYS_listmount
constexpr long kListMountCall = SYS_listmount;
#else
constexpr long kListMountCall = 458;
#endif
constexpr uint64_t kStatMountSuperBlock = 0x1;
constexpr uint64_t kStatMountBasic = 0x2;

/* A mark opened as root is only trusted when it is a regular file of the effective user. */
bool FuseCommonTrustedMark(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid();
}

}  // namespace

std::string FuseCommonDaemonMarkPath(uint64_t ID) {
  return std::string(RireVuvurGetRunDirectory()) + "/" + std::to_string(ID) + ".daemon";
}

int FuseCommonTakeDaemonMark(uint64_t ID) {
  std::string path = FuseCommonDaemonMarkPath(ID);
  uid_t saved = Id_BeginRoot();
  int fd = -1;
  int error = EBUSY;
  // A mark is made new for every mount, readable by root alone: nobody else can open it, so
  // nobody else can lock it. One that a daemon no longer holds is removed first, whatever its
  // age: an older program made marks that anyone could open, and a descriptor someone kept of it
  // must not reach the new mark.
  for (int attempt = 0; attempt < 4 && fd < 0; attempt++) {
    // Held for reading only: the daemon keeps it for its whole life, also once it has given up
    // root, and root trusts what the mark says (FuseCommonWriteDaemonMark writes it).
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool created = fd >= 0;
    if (!created && errno == EEXIST) {
      fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    error = errno;
    if (fd < 0) {
      if (error == ENOENT) {
        continue;  // removed in between by the run that held it
      }
      break;
    }
    struct stat status;
    if (!FuseCommonTrustedMark(fd) || fstat(fd, &status) != 0) {
      error = EPERM;
    } else if (!created && (status.st_mode & 077) != 0) {
      // An older program's mark, which anyone could open and lock: it proves nothing, and is
      // replaced. A daemon of that program still serving the disk holds the disk's own lock,
      // and stops the mount before this.
      unlink(path.c_str());
      close(fd);
      fd = -1;
      error = EBUSY;
      continue;
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      error = errno == EWOULDBLOCK ? EBUSY : errno;
    } else if (!created) {
      // Abandoned: removed while this run holds it, so that no other run takes it meanwhile.
      unlink(path.c_str());
      close(fd);
      fd = -1;
      error = EBUSY;
      continue;
    } else if (fchmod(fd, 0600) != 0) {
      error = errno;
    } else {
      error = 0;
    }
    if (error != 0) {
      close(fd);
      fd = -1;
      break;
    }
  }
  Id_EndRoot(saved);
  if (fd < 0) {
    Log("LIBFUSE   : Cannot take the daemon mark '%s': %s\n", RireVuvur_Printable(path).c_str(),
        Err_ErrnoToString(error));
    errno = error;
  }
  return fd;
}

std::string FuseCommonNewMountToken(void) {
  uint8_t bytes[16];
  if (!Random_Crypto(sizeof bytes, bytes)) {
    Log("LIBFUSE   : Cannot draw a token for the mount.\n");
    return "";
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string token = "rireVuvur-";
  for (uint8_t byte : bytes) {
    token.push_back(kDigits[byte >> 4]);
    token.push_back(kDigits[byte & 0xF]);
  }
  return token;
}

bool FuseCommonWriteDaemonMark(int markFd, const FuseMountIdentity &mount) {
  std::string text = std::to_string(getpid()) + "\n" + mount.device + "\n" +
                     (mount.id >= 0 ? std::to_string(mount.id) : "") + "\n" + mount.token + "\n" +
                     (mount.uniqueId != 0 ? std::to_string(mount.uniqueId) : "") + "\n" +
                     mount.coveredHandle + "\n" +
                     (mount.parentUniqueId != 0 ? std::to_string(mount.parentUniqueId) : "") + "\n";
  // Written through a descriptor of its own that only root gets, opened from the held mark: the
  // held one is read-only, so a daemon that has given up root cannot rewrite what root trusts.
  uid_t saved = Id_BeginRoot();
  int writer = open(("/proc/self/fd/" + std::to_string(markFd)).c_str(), O_WRONLY | O_CLOEXEC);
  Id_EndRoot(saved);
  struct stat held;
  struct stat opened;
  ssize_t written = -1;
  if (writer >= 0 && fstat(markFd, &held) == 0 && fstat(writer, &opened) == 0 &&
      held.st_dev == opened.st_dev && held.st_ino == opened.st_ino && ftruncate(writer, 0) == 0) {
    written = pwrite(writer, text.data(), text.size(), 0);
  }
  int error = errno;
  if (writer >= 0) {
    close(writer);
  }
  errno = error;
  if (written == static_cast<ssize_t>(text.size())) {
    return true;
  }
  if (written >= 0) {
    errno = EIO;
  }
  Log("LIBFUSE   : Cannot write the daemon mark: %s\n", Err_ErrnoToString(errno));
  return false;
}

bool FuseCommonOwnsDaemonMark(int markFd, uint64_t ID) {
  struct stat held;
  struct stat named;
  uid_t saved = Id_BeginRoot();
  bool same = fstat(markFd, &held) == 0 &&
              lstat(FuseCommonDaemonMarkPath(ID).c_str(), &named) == 0 &&
              held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  Id_EndRoot(saved);
  return same;
}

namespace {

/* As root: the mark of ID opened with flags, when it is one to trust. Judged as root: the mark
 * is root's, whoever runs the program. */
int FuseCommonOpenDaemonMarkAs(uint64_t ID, int flags) {
  uid_t saved = Id_BeginRoot();
  int fd = open(FuseCommonDaemonMarkPath(ID).c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && !FuseCommonTrustedMark(fd)) {
    close(fd);
    fd = -1;
  }
  Id_EndRoot(saved);
  return fd;
}

}  // namespace

int FuseCommonOpenDaemonMark(uint64_t ID) {
  return FuseCommonOpenDaemonMarkAs(ID, O_RDONLY);
}

bool FuseCommonDaemonHoldsMark(int markFd) {
  if (flock(markFd, LOCK_SH | LOCK_NB) == 0) {
    flock(markFd, LOCK_UN);
    return false;
  }
  // Anything but "held by another" is taken as alive: the mark must never make a living
  // daemon's disk look free.
  return true;
}

namespace {

int64_t FuseCommonNowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int RireVuvurDaemonEndWaitMs(void) {
  return gDaemonEndWaitMs;
}

int64_t FuseCommonDaemonEndDeadline(void) {
  return FuseCommonNowMs() + gDaemonEndWaitMs;
}

bool FuseCommonAwaitDaemonEnd(int markFd) {
  return FuseCommonAwaitDaemonEndUntil(markFd, FuseCommonDaemonEndDeadline());
}

namespace {

/* The timer's signal only interrupts the wait. */
void FuseCommonWakeUp(int) {}

/* After the deadline the timer signals again this often: a signal taken just before the call
 * began to wait wakes nothing, and the next one ends the wait. */
constexpr long kWakeAgainNs = 10 * 1000 * 1000;

FuseCommonWaitSeamFn gWaitSeam = nullptr;

/* Where no timer can be had: tries again every few milliseconds. */
bool FuseCommonPollUntil(int64_t deadlineMs, const std::function<bool()> &tryOnce) {
  for (;;) {
    if (tryOnce()) {
      return true;
    }
    if (FuseCommonNowMs() >= deadlineMs) {
      return false;
    }
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

/* Runs blocking (a call that waits in the kernel and returns whether it got what it waited for,
 * with errno EINTR when a signal interrupted it) until it gets it or deadlineMs (CLOCK_MONOTONIC)
 * passes. A timer that signals this thread alone ends the wait at the deadline (the handler is
 * installed without SA_RESTART, so the signal interrupts the call); where no timer can be had,
 * tryOnce (the same without the wait) is tried every few milliseconds. */
bool FuseCommonBlockUntil(int64_t deadlineMs, const std::function<bool()> &blocking,
                          const std::function<bool()> &tryOnce) {
  if (tryOnce()) {
    return true;
  }
  if (FuseCommonNowMs() >= deadlineMs) {
    return false;
  }
  struct sigaction wake = {};
  wake.sa_handler = FuseCommonWakeUp;
  sigemptyset(&wake.sa_mask);
  struct sigaction previousAction;
  sigaction(SIGALRM, &wake, &previousAction);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  sigset_t previousMask;
  pthread_sigmask(SIG_UNBLOCK, &alarmOnly, &previousMask);
  struct sigevent event = {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGALRM;
  event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  timer_t timer;
  bool timed = timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
  bool got = false;
  if (timed) {
    struct itimerspec deadline = {};
    deadline.it_value.tv_sec = static_cast<time_t>(deadlineMs / 1000);
    deadline.it_value.tv_nsec = static_cast<long>(deadlineMs % 1000) * 1000000;
    deadline.it_interval.tv_nsec = kWakeAgainNs;
    timer_settime(timer, TIMER_ABSTIME, &deadline, nullptr);
    for (;;) {
      if (gWaitSeam != nullptr) {
        gWaitSeam();
      }
      if (blocking()) {
        got = true;
        break;
      }
      // Another signal interrupts too: the wait goes on until the deadline.
      if (errno != EINTR || FuseCommonNowMs() >= deadlineMs) {
        break;
      }
    }
    // A signal of the timer not delivered yet is delivered (to the handler) as this returns.
    timer_delete(timer);
  }
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(SIGALRM, &previousAction, nullptr);
  return timed ? got : FuseCommonPollUntil(deadlineMs, tryOnce);
}

}  // namespace

FuseCommonWaitSeamFn FuseCommonSetWaitSeam(FuseCommonWaitSeamFn seam) {
  FuseCommonWaitSeamFn previous = gWaitSeam;
  gWaitSeam = seam;
  return previous;
}

bool FuseCommonAwaitDaemonEndUntil(int markFd, int64_t deadlineMs) {
  int64_t began = FuseCommonNowMs();
  // A shared lock on the mark is granted the moment the daemon's exclusive one goes, which the
  // kernel drops when the daemon ends: the wait wakes then, not at the next look.
  bool ended = FuseCommonBlockUntil(
      deadlineMs,
      [markFd] {
        if (flock(markFd, LOCK_SH) != 0) {
          return false;
        }
        flock(markFd, LOCK_UN);
        return true;
      },
      [markFd] { return !FuseCommonDaemonHoldsMark(markFd); });
  if (!ended && began < deadlineMs && FuseCommonNowMs() >= deadlineMs) {
    RireVuvurNoteWaitRanOut(deadlineMs - began);
  }
  return ended;
}

namespace {

/* The bytes of the mark by which a listing's asks of the daemon and an unmount of its mount meet
 * (FuseCommonHoldAskOfDaemon): the first is the way in, the second is held through each ask. */
constexpr off_t kAskWayIn = 1 << 19;
constexpr off_t kAskHeld = kAskWayIn + 1;

bool FuseCommonMarkByte(int markFd, short type, off_t at, bool wait) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  return fcntl(markFd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0;
}

}  // namespace

int FuseCommonHoldAskOfDaemon(uint64_t ID) {
  int fd = FuseCommonOpenDaemonMarkAs(ID, O_RDONLY);
  if (fd < 0) {
    return -1;
  }
  // Refused while an unmount holds the way in: it waits for the asks under way, and none begins.
  if (!FuseCommonMarkByte(fd, F_RDLCK, kAskWayIn, false)) {
    close(fd);
    return -1;
  }
  bool held = FuseCommonMarkByte(fd, F_RDLCK, kAskHeld, false);
  FuseCommonMarkByte(fd, F_UNLCK, kAskWayIn, false);
  if (!held) {
    close(fd);
    return -1;
  }
  return fd;
}

int FuseCommonAwaitAsksOfDaemon(uint64_t ID, int64_t deadlineMs) {
  int fd = FuseCommonOpenDaemonMarkAs(ID, O_RDWR);
  if (fd < 0) {
    return -1;
  }
  // The way in first, so that no ask begins while those under way are awaited.
  for (off_t at : {kAskWayIn, kAskHeld}) {
    if (!FuseCommonBlockUntil(
            deadlineMs, [fd, at] { return FuseCommonMarkByte(fd, F_WRLCK, at, true); },
            [fd, at] { return FuseCommonMarkByte(fd, F_WRLCK, at, false); })) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

namespace {

/* Line number `index` (from 0) of the mark, without its newline; "" when there is none. */
std::string FuseCommonDaemonMarkLine(int markFd, int index) {
  // Room for the longest mark: its file handle alone may take 270 characters.
  char text[1024] = {};
  ssize_t got = pread(markFd, text, sizeof text - 1, 0);
  std::string all = got > 0 ? std::string(text, strnlen(text, static_cast<size_t>(got))) : "";
  size_t start = 0;
  for (int line = 0; line < index && start != std::string::npos; line++) {
    size_t newline = all.find('\n', start);
    start = newline == std::string::npos ? newline : newline + 1;
  }
  if (start == std::string::npos || start >= all.size()) {
    return "";
  }
  size_t stop = all.find('\n', start);
  return all.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

}  // namespace

std::string FuseCommonDaemonMarkPid(int markFd) {
  std::string pid = FuseCommonDaemonMarkLine(markFd, 0);
  return pid.empty() ? "unknown" : pid;
}

namespace {

/* A number of at most digits decimal digits; 0 for anything else. */
uint64_t FuseCommonMarkNumber(const std::string &text, size_t digits) {
  if (text.empty() || text.size() > digits ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return std::stoull(text);
}

}  // namespace

pid_t FuseCommonDaemonMarkProcess(int markFd) {
  return static_cast<pid_t>(FuseCommonMarkNumber(FuseCommonDaemonMarkLine(markFd, 0), 9));
}

FuseMountIdentity FuseCommonDaemonMarkMount(int markFd) {
  FuseMountIdentity mount;
  mount.device = FuseCommonDaemonMarkLine(markFd, 1);
  std::string id = FuseCommonDaemonMarkLine(markFd, 2);
  mount.id = id.empty() ? -1 : static_cast<long>(FuseCommonMarkNumber(id, 10));
  mount.token = FuseCommonDaemonMarkLine(markFd, 3);
  mount.uniqueId = FuseCommonMarkNumber(FuseCommonDaemonMarkLine(markFd, 4), 19);
  mount.coveredHandle = FuseCommonDaemonMarkLine(markFd, 5);
  mount.parentUniqueId = FuseCommonMarkNumber(FuseCommonDaemonMarkLine(markFd, 6), 19);
  if (mount.uniqueId == 0 || mount.parentUniqueId == 0) {
    mount.coveredHandle.clear();  // the way by the handle needs both mounts' unique IDs
  }
  return mount;
}

namespace {

/* The mark's line, after the mount's seven (pid, device, mount ID, token, unique ID, covered
 * folder, parent's unique ID), by which the daemon says that its disk takes only appends. */
constexpr int kAppendOnlyLineIndex = 7;
constexpr char kAppendOnlyLine[] = "appendOnly";

}  // namespace

bool FuseCommonMarkAppendOnly(int markFd) {
  std::string line = std::string(kAppendOnlyLine) + "\n";
  // Written by the run as root through a descriptor of its own, opened from the held mark.
  uid_t saved = Id_BeginRoot();
  int writer =
      open(("/proc/self/fd/" + std::to_string(markFd)).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  Id_EndRoot(saved);
  struct stat held;
  struct stat opened;
  bool written = writer >= 0 && fstat(markFd, &held) == 0 && fstat(writer, &opened) == 0 &&
                 held.st_dev == opened.st_dev && held.st_ino == opened.st_ino &&
                 FuseCommonDaemonMarkLine(markFd, kAppendOnlyLineIndex).empty() &&
                 write(writer, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  int error = errno;
  if (writer >= 0) {
    close(writer);
  }
  if (!written) {
    Log("LIBFUSE   : Cannot write the disk's kind to the daemon mark: %s\n",
        Err_ErrnoToString(error));
  }
  return written;
}

bool FuseCommonDaemonDiskIsAppendOnly(const FuseDiskHandle *handle) {
  int fd = FuseCommonOpenDaemonMark(handle->ID);
  if (fd < 0) {
    return false;
  }
  bool said = FuseCommonDaemonHoldsMark(fd) &&
              FuseCommonDaemonMarkLine(fd, kAppendOnlyLineIndex) == kAppendOnlyLine;
  close(fd);
  return said;
}

namespace {

/* The bytes of the mark whose read locks tell a refused write: the first, plus its errno. */
constexpr off_t kRefusedWriteLocks = 1 << 20;
constexpr off_t kRefusedWriteErrors = 4096;
/* The disks whose refused writes this run has reported. */
std::set<uint64_t> gRefusalsReported;

}  // namespace

bool FuseCommonMarkRefusedWrite(int markFd, int error) {
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kRefusedWriteLocks + (error > 0 && error < kRefusedWriteErrors ? error : EIO);
  lock.l_len = 1;
  return fcntl(markFd, F_OFD_SETLK, &lock) == 0;
}

int FuseCommonDaemonRefusedWrite(int markFd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kRefusedWriteLocks;
  lock.l_len = kRefusedWriteErrors;
  if (fcntl(markFd, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) {
    return 0;
  }
  off_t error = lock.l_start - kRefusedWriteLocks;
  return error > 0 && error < kRefusedWriteErrors ? static_cast<int>(error) : EIO;
}

bool FuseCommonReportRefusedWrites(const FuseDiskHandle *handle, const char *partition) {
  if (!handle->privateFlatFile || gRefusalsReported.count(handle->ID) != 0) {
    return false;
  }
  int mark = FuseCommonOpenDaemonMark(handle->ID);
  if (mark < 0) {
    return false;
  }
  int error = FuseCommonDaemonHoldsMark(mark) ? FuseCommonDaemonRefusedWrite(mark) : 0;
  close(mark);
  if (error == 0) {
    return false;
  }
  gRefusalsReported.insert(handle->ID);
  std::string cause = Err_ErrnoToString(error);
  if (error == EFBIG) {
    // The daemon writes the disk within the limits of the user who mounted it.
    cause += ", past the file-size limit of the user who mounted it";
  }
  std::string disk = RireVuvur_Printable(handle->diskName);
  if (partition != nullptr) {
    Warning(
        "The partition at '%s' is unmounted, but disk '%s' refused data written to it (%s): "
        "some of what was written to its partitions is lost.\n",
        RireVuvur_Printable(partition).c_str(), disk.c_str(), cause.c_str());
  } else {
    Warning(
        "Disk '%s' refused data written to it (%s): some of what was written to its partitions "
        "is lost.\n",
        disk.c_str(), cause.c_str());
  }
  return true;
}

bool RireVuvur_WritesWereRefused(void) {
  return !gRefusalsReported.empty();
}

bool FuseCommonDaemonIsGone(uint64_t ID) {
  uid_t saved = Id_BeginRoot();
  struct stat status;
  bool missing = lstat(FuseCommonDaemonMarkPath(ID).c_str(), &status) != 0 && errno == ENOENT;
  Id_EndRoot(saved);
  if (missing) {
    // The mount takes its daemon's mark before it writes the disk's info file, and the mark goes
    // only after the info file: a record without a mark was left by a run that never started a
    // daemon (or by one that ended long ago).
    return true;
  }
  int fd = FuseCommonOpenDaemonMark(ID);
  if (fd < 0) {
    return false;  // something other than root's mark: nothing this run may judge by
  }
  bool gone = !FuseCommonDaemonHoldsMark(fd);
  close(fd);
  return gone;
}

namespace {

/* The mount the daemon of handle recorded in its mark (whether the daemon lives or not). */
struct RecordedMount {
  bool alive = false;
  FuseMountIdentity mount;
};

bool FuseCommonReadRecordedMount(const FuseDiskHandle *handle, RecordedMount *recorded) {
  int fd = FuseCommonOpenDaemonMark(handle->ID);
  if (fd < 0) {
    return false;
  }
  recorded->alive = FuseCommonDaemonHoldsMark(fd);
  recorded->mount = FuseCommonDaemonMarkMount(fd);
  close(fd);
  return true;
}

}  // namespace

bool FuseCommonDaemonServes(const FuseDiskHandle *handle) {
  RecordedMount recorded;
  FuseMountEntry entry;
  // Whatever a user can put in a folder of theirs (a file named flat, a mount of their own) is
  // not the daemon's mount: that is the FUSE mount the daemon made and recorded in its mark.
  return FuseCommonReadRecordedMount(handle, &recorded) && recorded.alive &&
         FuseCommonLocateMount(recorded.mount, handle->mountPath, &entry);
}

FuseMountIdentity FuseCommonRecordedMount(const FuseDiskHandle *handle) {
  RecordedMount recorded;
  return FuseCommonReadRecordedMount(handle, &recorded) ? recorded.mount : FuseMountIdentity();
}

std::string FuseCommonRecordedMountDevice(const FuseDiskHandle *handle) {
  return FuseCommonRecordedMount(handle).device;
}

bool FuseCommonHoldsDaemonMount(const FuseDiskHandle *handle) {
  std::string mountPoint;
  return FuseCommonDaemonMountPlace(handle, &mountPoint, nullptr);
}

bool FuseCommonDaemonMountPlace(const FuseDiskHandle *handle, std::string *mountPoint,
                                long *mountId, uint64_t *uniqueId, FuseMountIdentity *identity) {
  RecordedMount recorded;
  FuseMountEntry entry;
  if (!FuseCommonReadRecordedMount(handle, &recorded) ||
      !FuseCommonLocateMount(recorded.mount, handle->mountPath, &entry)) {
    return false;
  }
  *mountPoint = entry.mountPoint;
  if (mountId != nullptr) {
    *mountId = recorded.mount.id;
  }
  if (uniqueId != nullptr) {
    *uniqueId = recorded.mount.uniqueId;
  }
  if (identity != nullptr) {
    *identity = recorded.mount;
  }
  return true;
}

/*
 * The kernel's table of mounts, /proc/self/mountinfo: every mount is known there by its ID, its
 * device and where it stands now.
 */

namespace {

/* "\ooo" escapes of a mount table field undone. */
std::string FuseCommonUnescapeMountField(std::string_view field) {
  std::string text;
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                       (field[i + 3] - '0')));
      i += 3;
    } else {
      text.push_back(field[i]);
    }
  }
  return text;
}

}  // namespace

namespace {

/* One line of the table read into entry; false for a line that is no mount's. fields is the
 * caller's, kept from line to line so that a long table costs no allocation per line. */
bool FuseCommonParseMountLine(std::string_view line, std::vector<std::string_view> *fields,
                              FuseMountEntry *entry) {
  fields->clear();
  std::string_view rest = line;
  while (!rest.empty()) {
    size_t end = rest.find_first_of(" \n");
    if (end != 0) {
      fields->push_back(rest.substr(0, end));
    }
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
  // id parent major:minor root mount-point options [optional...] - type source super-options
  size_t separator = 6;
  while (separator < fields->size() && (*fields)[separator] != "-") {
    separator++;
  }
  if (fields->size() < 6 || separator + 2 >= fields->size()) {
    return false;
  }
  *entry = FuseMountEntry();
  entry->id = strtol(std::string((*fields)[0]).c_str(), nullptr, 10);
  entry->parentId = strtol(std::string((*fields)[1]).c_str(), nullptr, 10);
  entry->device = std::string((*fields)[2]);
  entry->mountPoint = FuseCommonUnescapeMountField((*fields)[4]);
  entry->type = std::string((*fields)[separator + 1]);
  entry->source = FuseCommonUnescapeMountField((*fields)[separator + 2]);
  if (separator + 3 < fields->size()) {
    entry->superOptions = std::string((*fields)[separator + 3]);
  }
  for (size_t optional = 6; optional < separator; optional++) {
    if (!entry->peerGroups.empty()) {
      entry->peerGroups += ' ';
    }
    entry->peerGroups += (*fields)[optional];
  }
  return true;
}

/* Reads the table line by line and hands each line to take, until take returns false. */
template <typename Take>
bool FuseCommonEachMountLine(Take take) {
  FILE *table = fopen("/proc/self/mountinfo", "re");
  if (table == nullptr) {
    Log("LIBFUSE   : Cannot open %s: %s\n", "/proc/self/mountinfo", Err_ErrnoToString(errno));
    return false;
  }
  char *line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, table)) >= 0 &&
         take(std::string_view(line, static_cast<size_t>(length)))) {
  }
  free(line);
  fclose(table);
  return true;
}

}  // namespace

bool FuseCommonReadMountTable(std::vector<FuseMountEntry> *entries) {
  std::vector<std::string_view> fields;
  FuseMountEntry entry;
  return FuseCommonEachMountLine([&](std::string_view line) {
    if (FuseCommonParseMountLine(line, &fields, &entry)) {
      entries->push_back(std::move(entry));
    }
    return true;
  });
}

bool FuseCommonFindMountById(long mountId, FuseMountEntry *found) {
  if (mountId < 0) {
    return false;
  }
  // Each call reads the table as it stands now; only the line of the mount asked for is taken
  // apart (a run looks up one mount by its ID for each of its records).
  std::vector<std::string_view> fields;
  bool seen = false;
  std::string prefix = std::to_string(mountId) + " ";
  bool read = FuseCommonEachMountLine([&](std::string_view line) {
    if (line.substr(0, prefix.size()) != prefix) {
      return true;
    }
    seen = FuseCommonParseMountLine(line, &fields, found) && found->id == mountId;
    return !seen;
  });
  return read && seen;
}

bool FuseCommonTopMountAt(const std::vector<FuseMountEntry> &entries, const std::string &mountPoint,
                          FuseMountEntry *top) {
  // The mount on top at one point is the one no other mount there was made on.
  bool any = false;
  for (const FuseMountEntry &candidate : entries) {
    if (candidate.mountPoint != mountPoint) {
      continue;
    }
    bool coveredByAnother = false;
    for (const FuseMountEntry &other : entries) {
      coveredByAnother =
          coveredByAnother || (other.mountPoint == mountPoint && other.parentId == candidate.id);
    }
    if (!coveredByAnother) {
      *top = candidate;
      any = true;
    }
  }
  return any;
}

long FuseCommonMountIdOf(int fd) {
  struct statx status;
  // Never looks into the file system: a FUSE daemon that is stopped is not asked anything.
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &status) != 0 ||
      (status.stx_mask & STATX_MNT_ID) == 0) {
    return -1;
  }
  return static_cast<long>(status.stx_mnt_id);
}

uint64_t FuseCommonUniqueMountIdOf(int fd) {
  struct statx status;
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, kStatxUniqueMountId, &status) != 0 ||
      (status.stx_mask & kStatxUniqueMountId) == 0) {
    return 0;
  }
  return status.stx_mnt_id;
}

namespace {

/* The kernel's own look-up of a mount by its unique ID (statmount, since Linux 6.8), of the
 * fields that do not change while the mount lives. */
struct MountStatus {
  std::string device;
  long id = -1;
  uint64_t parentUniqueId = 0;
  uint64_t magic = 0;  // the file system's
};

/* 1 with *status when the mount stands, 0 when the kernel knows no such mount, -1 when it cannot
 * tell (no statmount, or not for this caller). */
int FuseCommonStatMount(uint64_t uniqueId, MountStatus *status) {
  // The request (version 0) and the head of the reply, laid out as the kernel's interface has it.
  struct {
    uint32_t size;
    uint32_t spare;
    uint64_t mountId;
    uint64_t parameters;
  } request = {24, 0, uniqueId, kStatMountSuperBlock | kStatMountBasic};
  struct Reply {
    uint32_t size;
    uint32_t spare;
    uint64_t mask;
    uint32_t deviceMajor;
    uint32_t deviceMinor;
    uint64_t magic;
    uint32_t flags;
    uint32_t fileSystemType;
    uint64_t uniqueId;
    uint64_t parentUniqueId;
    uint32_t id;
    uint32_t parentId;
  };
  // Room for the kernel's whole record, whatever its version adds.
  alignas(Reply) unsigned char buffer[4096] = {};
  if (syscall(kStatMountCall, &request, buffer, sizeof buffer, 0) != 0) {
    return errno == ENOENT ? 0 : -1;
  }
  Reply reply;
  memcpy(&reply, buffer, sizeof reply);
  if ((reply.mask & (kStatMountSuperBlock | kStatMountBasic)) !=
      (kStatMountSuperBlock | kStatMountBasic)) {
    return -1;
  }
  status->device = std::to_string(reply.deviceMajor) + ":" + std::to_string(reply.deviceMinor);
  status->id = static_cast<long>(reply.id);
  status->parentUniqueId = reply.parentUniqueId;
  status->magic = reply.magic;
  return 1;
}

}  // namespace

int FuseCommonUniqueMountStands(uint64_t uniqueId, long *mountId) {
  MountStatus status;
  int known = uniqueId == 0 ? -1 : FuseCommonStatMount(uniqueId, &status);
  if (known > 0 && mountId != nullptr) {
    *mountId = status.id;
  }
  return known;
}

int FuseCommonUniqueMountMagic(uint64_t uniqueId, uint64_t *magic) {
  MountStatus status;
  int known = uniqueId == 0 ? -1 : FuseCommonStatMount(uniqueId, &status);
  *magic = known > 0 ? status.magic : 0;
  return known;
}

int FuseCommonUniqueMountParent(uint64_t uniqueId, uint64_t *parentUniqueId) {
  MountStatus status;
  int known = uniqueId == 0 ? -1 : FuseCommonStatMount(uniqueId, &status);
  *parentUniqueId = known > 0 ? status.parentUniqueId : 0;
  return known;
}

bool FuseCommonListMounts(uint64_t underUniqueId, std::vector<uint64_t> *uniqueIds) {
  uniqueIds->clear();
  // The request of listmount (version 0): the mount under which mounts are listed (every one of
  // the namespace for its root), and the last one seen of an earlier call.
  constexpr uint64_t kWholeNamespace = ~uint64_t{0};
  struct {
    uint32_t size;
    uint32_t spare;
    uint64_t mountId;
    uint64_t last;
  } request = {24, 0, underUniqueId == 0 ? kWholeNamespace : underUniqueId, 0};
  uint64_t found[256];
  for (;;) {
    long count = syscall(kListMountCall, &request, found, 256, 0);
    if (count < 0) {
      return false;
    }
    uniqueIds->insert(uniqueIds->end(), found, found + count);
    if (count < 256) {
      return true;
    }
    request.last = found[count - 1];
  }
}

bool FuseCommonMountsWithIds(std::vector<FuseMountEntry> *mounts) {
  mounts->clear();
  std::vector<FuseMountEntry> entries;
  if (!FuseCommonReadMountTable(&entries)) {
    return false;
  }
  std::vector<uint64_t> listed;
  if (!FuseCommonListMounts(0, &listed)) {
    *mounts = entries;  // no listmount: known by mount ID alone
    return true;
  }
  for (uint64_t uniqueId : listed) {
    MountStatus status;
    if (FuseCommonStatMount(uniqueId, &status) <= 0) {
      continue;  // gone meanwhile
    }
    for (const FuseMountEntry &entry : entries) {
      if (entry.id == status.id) {
        mounts->push_back(entry);
        mounts->back().uniqueId = uniqueId;
      }
    }
  }
  return true;
}

bool FuseCommonLocateMount(const FuseMountIdentity &identity, const std::string &recordedPath,
                           FuseMountEntry *found) {
  if (identity.token.empty() || identity.device.empty()) {
    return false;
  }
  FuseMountEntry entry;
  if (identity.id < 0) {
    // Made where the kernel gave no mount ID: the mount seen at its path, by its token.
    if (!gMountProbe(recordedPath.c_str(), &entry)) {
      return false;
    }
  } else {
    if (identity.uniqueId != 0) {
      MountStatus status;
      int known = FuseCommonStatMount(identity.uniqueId, &status);
      if (known == 0 ||
          (known > 0 && (status.id != identity.id || status.device != identity.device))) {
        return false;
      }
    }
    if (!FuseCommonFindMountById(identity.id, &entry)) {
      return false;
    }
  }
  if (entry.device != identity.device || entry.source != identity.token) {
    return false;
  }
  *found = entry;
  return true;
}

int RireVuvurSetDaemonEndWait(int waitMs) {
  int previous = gDaemonEndWaitMs;
  gDaemonEndWaitMs = waitMs > 0 ? waitMs : RIREVUVUR_DAEMON_END_WAIT_MS;
  return previous;
}

FuseCommonMountProbeFn FuseCommonSetMountProbe(FuseCommonMountProbeFn probe) {
  FuseCommonMountProbeFn previous = gMountProbe;
  gMountProbe = probe != nullptr ? probe : FuseDaemonFuseMountAt;
  return previous;
}
