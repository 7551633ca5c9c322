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
#include <string>
#include <string_view>
#include <vector>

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
  int fd = -1;
  int error = EBUSY;
  // A mark is made new for every mount, readable by root alone: nobody else can open it, so
  // nobody else can lock it. One that a daemon no longer holds is removed first, whatever its
  // age: an older program made marks that anyone could open, and a descriptor someone kept of it
  // must not reach the new mark.
  for (int attempt = 0; attempt < 4 && fd < 0; attempt++) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool created = fd >= 0;
    if (!created && errno == EEXIST) {
      fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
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
    } else if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) {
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

void FuseCommonWriteDaemonMark(int markFd, const std::string &mountDevice, long mountId) {
  std::string text = std::to_string(getpid()) + "\n" + mountDevice + "\n";
  if (mountId >= 0) {
    text += std::to_string(mountId) + "\n";
  }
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

long FuseCommonDaemonMarkMountId(int markFd) {
  std::string text = FuseCommonDaemonMarkLine(markFd, 2);
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stol(text);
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
  std::string device;
  long id = -1;
};

bool FuseCommonReadRecordedMount(const FuseDiskHandle *handle, RecordedMount *recorded) {
  int fd = FuseCommonOpenDaemonMark(handle->ID);
  if (fd < 0) {
    return false;
  }
  recorded->alive = FuseCommonDaemonHoldsMark(fd);
  recorded->device = FuseCommonDaemonMarkDevice(fd);
  recorded->id = FuseCommonDaemonMarkMountId(fd);
  close(fd);
  return true;
}

/* Where the recorded mount stands now (its mount point as the kernel names it), when it still
 * does: found by its mount ID in the kernel's table, not by a name, so that a rename of a folder
 * on its path neither hides it nor puts another mount in its place. An empty device never
 * matches. A daemon of an older program recorded no mount ID: its mount is judged at the disk's
 * mount path. */
bool FuseCommonLocateRecordedMount(const FuseDiskHandle *handle, const RecordedMount &recorded,
                                   std::string *mountPoint) {
  if (recorded.device.empty()) {
    return false;
  }
  if (recorded.id < 0) {
    if (gMountProbe(handle->mountPath) != recorded.device) {
      return false;
    }
    *mountPoint = handle->mountPath;
    return true;
  }
  FuseMountEntry entry;
  if (!FuseCommonFindMountById(recorded.id, &entry) || entry.device != recorded.device) {
    return false;
  }
  *mountPoint = entry.mountPoint;
  return true;
}

}  // namespace

bool FuseCommonDaemonServes(const FuseDiskHandle *handle) {
  RecordedMount recorded;
  std::string mountPoint;
  // Whatever a user can put in a folder of theirs (a file named flat, a mount of their own) is
  // not the daemon's mount: that is the FUSE mount the daemon made and recorded in its mark.
  return FuseCommonReadRecordedMount(handle, &recorded) && recorded.alive &&
         FuseCommonLocateRecordedMount(handle, recorded, &mountPoint);
}

std::string FuseCommonRecordedMountDevice(const FuseDiskHandle *handle) {
  RecordedMount recorded;
  return FuseCommonReadRecordedMount(handle, &recorded) ? recorded.device : "";
}

bool FuseCommonHoldsDaemonMount(const FuseDiskHandle *handle) {
  std::string mountPoint;
  return FuseCommonDaemonMountPlace(handle, &mountPoint, nullptr);
}

bool FuseCommonDaemonMountPlace(const FuseDiskHandle *handle, std::string *mountPoint,
                                long *mountId) {
  RecordedMount recorded;
  if (!FuseCommonReadRecordedMount(handle, &recorded) ||
      !FuseCommonLocateRecordedMount(handle, recorded, mountPoint)) {
    return false;
  }
  if (mountId != nullptr) {
    *mountId = recorded.id;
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

bool FuseCommonReadMountTable(std::vector<FuseMountEntry> *entries) {
  FILE *table = fopen("/proc/self/mountinfo", "re");
  if (table == nullptr) {
    Log("LIBFUSE   : Cannot open %s: %s\n", "/proc/self/mountinfo", Err_ErrnoToString(errno));
    return false;
  }
  char *line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, table) >= 0) {
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    while (!rest.empty()) {
      size_t end = rest.find_first_of(" \n");
      if (end != 0) {
        fields.push_back(rest.substr(0, end));
      }
      if (end == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(end + 1);
    }
    // id parent major:minor root mount-point options [optional...] - type source super-options
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") {
      separator++;
    }
    if (fields.size() < 6 || separator + 2 >= fields.size()) {
      continue;
    }
    FuseMountEntry entry;
    entry.id = strtol(std::string(fields[0]).c_str(), nullptr, 10);
    entry.parentId = strtol(std::string(fields[1]).c_str(), nullptr, 10);
    entry.device = std::string(fields[2]);
    entry.mountPoint = FuseCommonUnescapeMountField(fields[4]);
    entry.type = std::string(fields[separator + 1]);
    entry.source = FuseCommonUnescapeMountField(fields[separator + 2]);
    if (separator + 3 < fields.size()) {
      entry.superOptions = std::string(fields[separator + 3]);
    }
    entries->push_back(entry);
  }
  free(line);
  fclose(table);
  return true;
}

bool FuseCommonFindMountById(long mountId, FuseMountEntry *found) {
  std::vector<FuseMountEntry> entries;
  if (mountId < 0 || !FuseCommonReadMountTable(&entries)) {
    return false;
  }
  for (const FuseMountEntry &entry : entries) {
    if (entry.id == mountId) {
      *found = entry;
      return true;
    }
  }
  return false;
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
