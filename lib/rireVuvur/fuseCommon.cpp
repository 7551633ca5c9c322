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
#include <cstdlib>
#include <cstring>
#include <string>

#include "err.h"
#include "fuseDaemon.h"
#include "id.h"
#include "log.h"
#include "panic.h"
#include "posix.h"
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

/*
 * The daemon's mark: "<ID>.daemon" in the run directory, locked (flock) by the daemon for its
 * whole life. The kernel drops the lock when the daemon ends, however it ends (also SIGKILL or
 * the out-of-memory killer), so a mark that nobody holds means that the disk's daemon is gone
 * and has closed the disk or died; a missing mark says nothing (a mount being set up, or a
 * daemon of an older program).
 */

namespace {

int gDaemonEndWaitMs = RIREVUVUR_DAEMON_END_WAIT_MS;
FuseCommonMountProbeFn gMountProbe = FuseDaemonFuseMountDevice;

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
  mode_t oldMask = umask(022);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  umask(oldMask);
  int error = errno;
  if (fd >= 0 && !FuseCommonTrustedMark(fd)) {
    error = EPERM;
  } else if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? EBUSY : errno;
  } else if (fd >= 0 && ftruncate(fd, 0) != 0) {
    error = errno;
  } else {
    error = 0;
  }
  Id_EndRoot(saved);
  if (fd >= 0 && error != 0) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    Log("LIBFUSE   : Cannot take the daemon mark '%s': %s\n", RireVuvur_Printable(path).c_str(),
        Err_ErrnoToString(error));
    errno = error;
  }
  return fd;
}

void FuseCommonWriteDaemonMark(int markFd, const std::string &mountDevice) {
  std::string text = std::to_string(getpid()) + "\n" + mountDevice + "\n";
  if (ftruncate(markFd, 0) != 0 ||
      pwrite(markFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    Log("LIBFUSE   : Cannot write the daemon mark: %s\n", Err_ErrnoToString(errno));
  }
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

int FuseCommonOpenDaemonMark(uint64_t ID) {
  uid_t saved = Id_BeginRoot();
  int fd = open(FuseCommonDaemonMarkPath(ID).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Judged as root: the mark is root's, whoever runs the program.
  if (fd >= 0 && !FuseCommonTrustedMark(fd)) {
    close(fd);
    fd = -1;
  }
  Id_EndRoot(saved);
  return fd;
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

/* Where no timer can be had: looks again every few milliseconds. */
bool FuseCommonPollDaemonEnd(int markFd, int64_t deadlineMs) {
  for (;;) {
    if (!FuseCommonDaemonHoldsMark(markFd)) {
      return true;
    }
    if (FuseCommonNowMs() >= deadlineMs) {
      return false;
    }
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

bool FuseCommonAwaitDaemonEndUntil(int markFd, int64_t deadlineMs) {
  if (!FuseCommonDaemonHoldsMark(markFd)) {
    return true;
  }
  if (FuseCommonNowMs() >= deadlineMs) {
    return false;
  }
  // A shared lock on the mark is granted the moment the daemon's exclusive one goes, which the
  // kernel drops when the daemon ends: the wait wakes then, not at the next look. A timer that
  // signals this thread alone ends it at the deadline (the handler is installed without
  // SA_RESTART, so the signal interrupts flock).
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
  bool ended = false;
  if (timed) {
    struct itimerspec deadline = {};
    deadline.it_value.tv_sec = static_cast<time_t>(deadlineMs / 1000);
    deadline.it_value.tv_nsec = static_cast<long>(deadlineMs % 1000) * 1000000;
    timer_settime(timer, TIMER_ABSTIME, &deadline, nullptr);
    for (;;) {
      if (flock(markFd, LOCK_SH) == 0) {
        flock(markFd, LOCK_UN);
        ended = true;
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
  return timed ? ended : FuseCommonPollDaemonEnd(markFd, deadlineMs);
}

namespace {

/* Line number `index` (from 0) of the mark, without its newline; "" when there is none. */
std::string FuseCommonDaemonMarkLine(int markFd, int index) {
  char text[128] = {};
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

std::string FuseCommonDaemonMarkDevice(int markFd) {
  return FuseCommonDaemonMarkLine(markFd, 1);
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

bool FuseCommonDaemonServes(const FuseDiskHandle *handle) {
  int fd = FuseCommonOpenDaemonMark(handle->ID);
  if (fd < 0) {
    return false;
  }
  bool alive = FuseCommonDaemonHoldsMark(fd);
  std::string device = FuseCommonDaemonMarkDevice(fd);
  close(fd);
  // Whatever a user can put in a folder of theirs (a file named flat, a mount of their own) is
  // not the daemon's mount: that is the FUSE mount the daemon made and recorded in its mark.
  return alive && !device.empty() && gMountProbe(handle->mountPath) == device;
}

bool FuseCommonHoldsDaemonMount(const FuseDiskHandle *handle) {
  std::string device = gMountProbe(handle->mountPath);
  if (device.empty()) {
    return false;
  }
  int fd = FuseCommonOpenDaemonMark(handle->ID);
  std::string recorded = fd >= 0 ? FuseCommonDaemonMarkDevice(fd) : "";
  if (fd >= 0) {
    close(fd);
  }
  // A daemon killed before it recorded its mount leaves no device: any FUSE mount there is
  // taken for its own.
  return recorded.empty() || recorded == device;
}

int RireVuvurSetDaemonEndWait(int waitMs) {
  int previous = gDaemonEndWaitMs;
  gDaemonEndWaitMs = waitMs > 0 ? waitMs : RIREVUVUR_DAEMON_END_WAIT_MS;
  return previous;
}

FuseCommonMountProbeFn FuseCommonSetMountProbe(FuseCommonMountProbeFn probe) {
  FuseCommonMountProbeFn previous = gMountProbe;
  gMountProbe = probe != nullptr ? probe : FuseDaemonFuseMountDevice;
  return previous;
}
