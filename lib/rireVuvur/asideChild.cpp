/*
 * Children that a run may have to leave behind, and the looks into users' paths made through them.
 *
 * A name that a user controls can lead into a FUSE mount whose daemon she stopped (a flat mount
 * of her own disks is one): whatever looks it up, the stat of a disk's file as much as the
 * real-path lookup of a folder or umount(8) writing a partition back, then waits in the kernel
 * until that daemon goes on, and may not even die of SIGKILL meanwhile. Such work is done in a
 * child process that the run awaits until a deadline and then leaves: the run goes on and ends
 * without it. Nothing of the run's waits on the child either: its input is /dev/null, its output
 * and errors go through pipes that the run reads (or to /dev/null), and it holds no other
 * descriptor of the run (a lock, or a pipe of the caller's, kept by a child left in the kernel
 * would outlive the run).
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "err.h"
#include "hostinfo.h"
#include "id.h"
#include "log.h"
#include "posix.h"
#include "rireVuvur.h"
#include "rireVuvurInt.h"
#include "util.h"

namespace {

/* Once one look of the run has been left, the others are given this much: a path that answers
 * at all answers in far less, and a user who holds up many looks costs the run little more. */
constexpr int kLookWaitAfterOneLeftMs = 250;
bool gLookLeft = false;

int64_t AsideNowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void CloseIfOpen(int *fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

/* All of buffer to fd, as far as fd takes it. */
void WriteAll(int fd, const char *buffer, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, buffer, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    buffer += written;
    size -= static_cast<size_t>(written);
  }
}

/* Reads what the pipe holds now: to *output, or (output NULL) on to relayTo. Closes the pipe at
 * its end. */
void TakeFromPipe(int *pipe, std::string *output, int relayTo) {
  char buffer[4096];
  for (;;) {
    ssize_t got = read(*pipe, buffer, sizeof buffer);
    if (got > 0) {
      if (output != nullptr) {
        output->append(buffer, static_cast<size_t>(got));
      } else {
        WriteAll(relayTo, buffer, static_cast<size_t>(got));
      }
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got == 0 || errno != EAGAIN) {
      CloseIfOpen(pipe);
    }
    return;
  }
}

/* The child's side: 0, 1 and 2 are /dev/null and the pipes, nothing else of the run stays open
 * but *keepFd (moved above 2 when it was one of them). */
void AsideSetUpDescriptors(int outputEnd, int errorsEnd, int *keepFd) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  // Above 2 first: a caller that closed its standard descriptors had the pipes made there.
  int sources[3] = {null, outputEnd, errorsEnd >= 0 ? errorsEnd : null};
  for (int &source : sources) {
    source = source >= 0 ? fcntl(source, F_DUPFD_CLOEXEC, 3) : -1;
  }
  if (*keepFd >= 0 && *keepFd <= STDERR_FILENO) {
    *keepFd = fcntl(*keepFd, F_DUPFD_CLOEXEC, 3);
  }
  for (int target = 0; target < 3; target++) {
    if (sources[target] < 0 || dup2(sources[target], target) < 0) {
      close(target);
    }
  }
  Hostinfo_ResetProcessState(keepFd, *keepFd >= 0 ? 1 : 0);
}

}  // namespace

bool RireVuvurStartAside(RireVuvurAside *aside, bool keepErrors, int keepFd,
                         const std::function<int(int keepFd)> &body) {
  int output[2] = {-1, -1};
  int errors[2] = {-1, -1};
  if (pipe2(output, O_CLOEXEC) != 0 || (keepErrors && pipe2(errors, O_CLOEXEC) != 0)) {
    Log("LIBFUSE   : pipe: %s\n", Err_ErrnoToString(errno));
    for (int *fd : {&output[0], &output[1], &errors[0], &errors[1]}) {
      CloseIfOpen(fd);
    }
    return false;
  }
  pid_t child = fork();
  if (child == 0) {
    AsideSetUpDescriptors(output[1], errors[1], &keepFd);
    _exit(body(keepFd));
  }
  int forkError = errno;
  CloseIfOpen(&output[1]);
  CloseIfOpen(&errors[1]);
  if (child < 0) {
    Log("LIBFUSE   : fork: %s\n", Err_ErrnoToString(forkError));
    CloseIfOpen(&output[0]);
    CloseIfOpen(&errors[0]);
    return false;
  }
  for (int end : {output[0], errors[0]}) {
    if (end >= 0) {
      fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
    }
  }
  aside->pid = child;
  aside->output = output[0];
  aside->errors = errors[0];
  return true;
}

int RireVuvurAwaitAside(RireVuvurAside *aside, int64_t deadlineMs, std::string *output,
                        bool *waited, bool *timedOut) {
  *waited = false;
  *timedOut = false;
  int process = static_cast<int>(syscall(SYS_pidfd_open, aside->pid, 0));
  int status = 0;
  bool ended = false;
  int64_t killedAt = -1;
  for (;;) {
    pid_t reaped = waitpid(aside->pid, &status, WNOHANG);
    ended = reaped == aside->pid || (reaped < 0 && errno == ECHILD);
    *waited = reaped == aside->pid;
    if (ended) {
      break;
    }
    int64_t now = AsideNowMs();
    if (killedAt < 0 && now >= deadlineMs) {
      *timedOut = true;
      // As root: the child may have made root its real user (mount(8), umount(8)).
      uid_t saved = Id_BeginRoot();
      kill(aside->pid, SIGKILL);
      Id_EndRoot(saved);
      killedAt = now;
    }
    // A second to go once killed: one held in the kernel is not waited for.
    if (killedAt >= 0 && now >= killedAt + 1000) {
      break;
    }
    int64_t until = killedAt >= 0 ? killedAt + 1000 : deadlineMs;
    struct pollfd watched[3];
    nfds_t count = 0;
    for (int fd : {aside->output, aside->errors, process}) {
      if (fd >= 0) {
        watched[count++] = {fd, POLLIN, 0};
      }
    }
    // Without a process descriptor its end is looked for every 10 ms.
    int64_t left = until - now;
    if (process < 0 && left > 10) {
      left = 10;
    }
    if (poll(watched, count, static_cast<int>(left)) < 0 && errno != EINTR) {
      break;
    }
    if (aside->output >= 0) {
      TakeFromPipe(&aside->output, output, STDOUT_FILENO);
    }
    if (aside->errors >= 0) {
      TakeFromPipe(&aside->errors, nullptr, STDERR_FILENO);
    }
  }
  // What it wrote before it ended (or was left) is still taken; whatever it started that keeps
  // the pipes (a file-system daemon of mount(8)'s) is not waited for.
  for (int *fd : {&aside->output, &aside->errors}) {
    if (*fd >= 0) {
      TakeFromPipe(fd, fd == &aside->output ? output : nullptr,
                   fd == &aside->output ? STDOUT_FILENO : STDERR_FILENO);
      CloseIfOpen(fd);
    }
  }
  CloseIfOpen(&process);
  if (!ended) {
    Log("LIBFUSE   : Process %d does not end; it is left behind.\n", static_cast<int>(aside->pid));
  }
  aside->pid = -1;
  return *waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RireVuvurLookWaitMs(void) {
  return gLookLeft ? kLookWaitAfterOneLeftMs : RIREVUVUR_LOOK_WAIT_MS;
}

namespace {

/* Runs look in a child left after RireVuvurLookWaitMs; its answer (exactly size bytes) in answer.
 * false when it gave none in time (or none at all); *waitedMs receives the wait it was given. */
bool RireVuvurLookAside(const std::function<void(int out)> &look, void *answer, size_t size,
                        int *waitedMs) {
  *waitedMs = RireVuvurLookWaitMs();
  RireVuvurAside aside;
  if (!RireVuvurStartAside(&aside, false, -1, [&look](int) {
        look(STDOUT_FILENO);
        return 0;
      })) {
    return false;
  }
  std::string output;
  bool waited = false;
  bool timedOut = false;
  RireVuvurAwaitAside(&aside, AsideNowMs() + *waitedMs, &output, &waited, &timedOut);
  if (timedOut) {
    gLookLeft = true;
  }
  if (output.size() != size) {
    return false;
  }
  memcpy(answer, output.data(), size);
  return true;
}

}  // namespace

RireVuvurFileLook RireVuvurLookAtFile(const char *path, bool asRoot) {
  RireVuvurFileLook found;
  std::string name = path;
  int waitedMs = 0;
  bool answered = RireVuvurLookAside(
      [&name, asRoot](int out) {
        RireVuvurFileLook seen;
        if (asRoot) {
          (void)Id_BeginRoot();
        }
        seen.answered = true;
        seen.error = Posix_Stat(name.c_str(), &seen.status) == 0 ? 0 : errno;
        seen.readWrite = Posix_Access(name.c_str(), R_OK | W_OK) == 0;
        WriteAll(out, reinterpret_cast<const char *>(&seen), sizeof seen);
      },
      &found, sizeof found, &waitedMs);
  if (!answered || !found.answered) {
    Log("LIBFUSE   : %s did not answer within %d ms.\n", RireVuvur_Printable(path).c_str(),
        waitedMs);
    return RireVuvurFileLook();
  }
  return found;
}

char *RireVuvurMountPointRealPath(const char *mountPoint, int *result, long *mountId) {
  struct Answer {
    int error;
    long mountId;
    char path[PATH_MAX];
  };
  Answer answer = {};
  std::string name = mountPoint;
  int waitedMs = 0;
  bool answered = RireVuvurLookAside(
      [&name](int out) {
        Answer found = {};
        found.mountId = -1;
        char *real = Posix_RealPath(name.c_str());
        found.error = real == nullptr ? errno : 0;
        if (real != nullptr && strlen(real) < sizeof found.path) {
          memcpy(found.path, real, strlen(real) + 1);
          // The mount seen there, known by its ID: opened as root, nothing asked of it.
          (void)Id_BeginRoot();
          int fd = Posix_Open(real, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (fd >= 0) {
            found.mountId = FuseCommonMountIdOf(fd);
            close(fd);
          }
        } else if (real != nullptr) {
          found.error = ENAMETOOLONG;
        }
        free(real);
        WriteAll(out, reinterpret_cast<const char *>(&found), sizeof found);
      },
      &answer, sizeof answer, &waitedMs);
  if (mountId != nullptr) {
    *mountId = answered ? answer.mountId : -1;
  }
  if (!answered) {
    Warning("'%s' did not answer within %g seconds.\n", RireVuvur_Printable(mountPoint).c_str(),
            waitedMs / 1000.0);
    *result = RIREVUVUR_MOUNTPT_NOT_FOUND;
    return nullptr;
  }
  if (answer.error != 0) {
    Log("LIBFUSE   : %s: failed to get real path: %s\n", RireVuvur_Printable(mountPoint).c_str(),
        Err_ErrnoToString(answer.error));
    *result = answer.error == ENOTDIR || answer.error == ENOENT ? RIREVUVUR_MOUNTPT_NOT_FOUND
                                                                : RIREVUVUR_SYSTEM;
    return nullptr;
  }
  return Util_SafeStrdup(answer.path);
}
