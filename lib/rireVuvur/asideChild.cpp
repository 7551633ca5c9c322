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
#include <linux/openat2.h>
#include <linux/sched.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/single_threaded.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "err.h"
#include "fileLock.h"
#include "hostinfo.h"
#include "id.h"
#include "log.h"
#include "partition.h"
#include "posix.h"
#include "rireVuvur.h"
#include "rireVuvurInt.h"
#include "snapshot.h"
#include "util.h"

namespace {

#ifdef RIREVUVUR_TEST_HOOKS
/* Whether the run has started a child aside yet. */
bool gAsideStarted = false;
#endif

/* Once a look of the run has been left waiting in a file system, later looks into that same
 * file system are given this much: one that answers at all answers in far less, and a user who
 * holds up many looks there costs the run little more. Other file systems keep the whole wait:
 * a slow but healthy path is not refused for the rest of the run. */
constexpr int kLookWaitAfterOneLeftMs = 250;
/* The mounts (by mount ID; -1: one the kernel could not name) a look was left waiting in. */
std::vector<long> gMountsLeft;
/* The run's budget of looks and what its looks took of it so far. */
int gLookBudgetMs = RIREVUVUR_RUN_LOOK_BUDGET_MS;
int64_t gLookSpentMs = 0;
/* What the run's unmount children took of their one wait so far. */
int64_t gUnmountSpentMs = 0;
/* What the run's unmounts took of their one wait for listings' asks so far. */
int64_t gAsksSpentMs = 0;
/* The run's waits that ran to their deadlines (RireVuvurNoteWaitRanOut): how many, the waits they
 * were given in all, and the longest. */
int gWaitsRanOut = 0;
int64_t gWaitsRanOutMs = 0;
int64_t gLongestWaitRanOutMs = 0;
/* The disks (by ID) a loop device of which the run let go, each until its daemon's end was awaited
 * (RireVuvurTakeLoopLetGo). */
std::vector<uint64_t> gLoopsLetGo;

/* The records a look child writes: the mount it is about to look into, then its answer. */
constexpr char kRecordMount = 'm';
constexpr char kRecordAnswer = 'a';

int64_t AsideNowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/* A look that began at startMs has ended: what it took is taken from the run's budget. */
void SpendOnLook(int64_t startMs) {
  // Every look costs at least a millisecond: the clock's whole milliseconds would count a quick
  // look (a fork and one call, well under a millisecond optimised) as nothing, and a run of many
  // such looks would never draw on its budget.
  int64_t took = AsideNowMs() - startMs;
  gLookSpentMs += took > 1 ? took : 1;
}

/* The wait a look beginning now is given: wantedMs, or what is left of the run's budget when that
 * is less. */
int WaitWithinBudget(int wantedMs) {
  int left = RireVuvurLookBudgetLeftMs();
  return wantedMs < left ? wantedMs : left;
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

/* text with each line's "<program>: .: " naming dotIs instead of "." (nothing when dotIs is
 * empty). */
std::string NameTheDot(const std::string &text, const std::string &dotIs) {
  if (dotIs.empty()) {
    return text;
  }
  std::string named;
  size_t start = 0;
  while (start < text.size()) {
    size_t stop = text.find('\n', start);
    stop = stop == std::string::npos ? text.size() : stop + 1;
    std::string line = text.substr(start, stop - start);
    size_t colon = line.find(": .: ");
    if (colon != std::string::npos && colon > 0 && line.find(' ') > colon) {
      line.replace(colon + 2, 1, dotIs);
    }
    named += line;
    start = stop;
  }
  return named;
}

/* Passes on to relayTo the whole lines of what a child printed, escaped (the rest stays in
 * *pending), or everything when ended; "." named as dotIs (NameTheDot). relayTo -1: to the log. */
void RelayLines(std::string *pending, int relayTo, bool ended, const std::string &dotIs = "") {
  size_t end = ended ? pending->size() : pending->rfind('\n');
  if (end == std::string::npos || end == 0) {
    return;
  }
  end = ended ? end : end + 1;
  std::string lines = RireVuvurPrintableOutput(NameTheDot(pending->substr(0, end), dotIs));
  if (relayTo < 0) {
    Log("LIBFUSE   : %s%s", lines.c_str(), lines.back() == '\n' ? "" : "\n");
  } else {
    WriteAll(relayTo, lines.data(), lines.size());
  }
  pending->erase(0, end);
}

/* Reads what the pipe holds now: to *output, or (output NULL) on to relayTo a line at a time
 * (RelayLines). Closes the pipe at its end, and then passes on what is left. */
void TakeFromPipe(int *pipe, std::string *output, int relayTo, std::string *pending = nullptr,
                  const std::string &dotIs = "") {
  char buffer[4096];
  for (;;) {
    ssize_t got = read(*pipe, buffer, sizeof buffer);
    if (got > 0) {
      (output != nullptr ? output : pending)->append(buffer, static_cast<size_t>(got));
      if (output == nullptr) {
        RelayLines(pending, relayTo, false, dotIs);
      }
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got == 0 || errno != EAGAIN) {
      CloseIfOpen(pipe);
      if (output == nullptr) {
        RelayLines(pending, relayTo, true, dotIs);
      }
    }
    return;
  }
}

/* The child's side: 0, 1 and 2 are /dev/null and the pipes, nothing else of the run stays open
 * but *keepFd (moved above 2 when it was one of them), alsoKeep and alsoKeepToo (above 2); every
 * signal at its
 * default and none blocked, whatever the run inherited or set for itself. */
void AsideSetUpDescriptors(int outputEnd, int errorsEnd, int *keepFd, int alsoKeep,
                           int alsoKeepToo) {
  // The run's other descriptors go first: under a caller's low limit of open files the copies
  // below then find room, and the child's answer its way back.
  int kept[5] = {outputEnd, errorsEnd, *keepFd, alsoKeep, alsoKeepToo};
  Hostinfo_ResetProcessState(kept, 5);
  RireVuvurDefaultSignals();
  // A session of its own, with no terminal: the interrupt and stop keys of the caller's terminal
  // reach the run (which handles them) and never a child it runs as root.
  setsid();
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
  int still[3] = {*keepFd, alsoKeep, alsoKeepToo};
  Hostinfo_ResetProcessState(still, 3);
}

}  // namespace

void RireVuvurDefaultSignals(void) {
  for (int number = 1; number < NSIG; number++) {
    signal(number, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

/* fork(), the child started in the cgroup folder held as cgroup (of the unified hierarchy), as
 * root, where the kernel can (clone3); a plain fork() where it cannot, or where the run has
 * threads (clone3 skips the C library's care of them at a fork). */
pid_t RireVuvurForkIntoCgroup(int cgroup) {
  if (__libc_single_threaded) {
    struct clone_args args;
    memset(&args, 0, sizeof args);
    args.flags = CLONE_INTO_CGROUP;
    args.exit_signal = SIGCHLD;
    args.cgroup = static_cast<uint64_t>(cgroup);
    uid_t saved = Id_BeginRoot();
    long child = syscall(SYS_clone3, &args, sizeof args);
    int error = errno;
    Id_EndRoot(saved);
    if (child >= 0) {
      return static_cast<pid_t>(child);
    }
    Log("LIBFUSE   : clone3: %s\n", Err_ErrnoToString(error));
  }
  return fork();
}

bool RireVuvurStartAside(RireVuvurAside *aside, bool keepErrors, int keepFd,
                         const std::function<int(int keepFd)> &body) {
  int output[2] = {-1, -1};
  int errors[2] = {-1, -1};
  if (pipe2(output, O_CLOEXEC) != 0 || (keepErrors && pipe2(errors, O_CLOEXEC) != 0)) {
    int pipeError = errno;
    Log("LIBFUSE   : pipe: %s\n", Err_ErrnoToString(pipeError));
    for (int *fd : {&output[0], &output[1], &errors[0], &errors[1]}) {
      CloseIfOpen(fd);
    }
    errno = pipeError;
    return false;
  }
  pid_t child = aside->intoCgroup >= 0 ? RireVuvurForkIntoCgroup(aside->intoCgroup) : fork();
  if (child == 0) {
#ifdef RIREVUVUR_TEST_HOOKS
    // The tests' build alone: the run's first child held up as it starts, for the run to be
    // interrupted while it waits for that child.
    if (!gAsideStarted && FuseCommonTestHookArmed("RIREVUVUR_TEST_FIRST_CHILD_STOPS")) {
      raise(SIGSTOP);
    }
#endif
    AsideSetUpDescriptors(output[1], errors[1], &keepFd, aside->alsoKeep, aside->alsoKeepToo);
    _exit(body(keepFd));
  }
  int forkError = errno;
  CloseIfOpen(&output[1]);
  CloseIfOpen(&errors[1]);
  if (child < 0) {
    Log("LIBFUSE   : fork: %s\n", Err_ErrnoToString(forkError));
    CloseIfOpen(&output[0]);
    CloseIfOpen(&errors[0]);
    errno = forkError;
    return false;
  }
  for (int end : {output[0], errors[0]}) {
    if (end >= 0) {
      fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
    }
  }
#ifdef RIREVUVUR_TEST_HOOKS
  gAsideStarted = true;
#endif
  aside->pid = child;
  aside->output = output[0];
  aside->errors = errors[0];
  return true;
}

namespace {

/* RireVuvurAwaitAside with a deadline that may move with what the child has written so far. */
int AwaitAsideUntil(RireVuvurAside *aside,
                    const std::function<int64_t(const std::string *output)> &deadlineOf,
                    std::string *output, bool *waited, bool *timedOut) {
  *waited = false;
  *timedOut = false;
  int64_t began = AsideNowMs();
  int process = static_cast<int>(syscall(SYS_pidfd_open, aside->pid, 0));
  int status = 0;
  bool ended = false;
  int64_t killedAt = -1;
  // What the child printed and the run passes on, not yet a whole line.
  std::string pendingOutput;
  std::string pendingErrors;
  int errorsTo = aside->errorsToLog ? -1 : STDERR_FILENO;
  for (;;) {
    pid_t reaped = waitpid(aside->pid, &status, WNOHANG);
    ended = reaped == aside->pid || (reaped < 0 && errno == ECHILD);
    *waited = reaped == aside->pid;
    if (ended) {
      break;
    }
    int64_t now = AsideNowMs();
    int64_t deadlineMs = deadlineOf(output);
    if (killedAt < 0 && now >= deadlineMs) {
      *timedOut = true;
      RireVuvurNoteWaitRanOut(deadlineMs - began);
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
      TakeFromPipe(&aside->output, output, STDOUT_FILENO, &pendingOutput);
    }
    if (aside->errors >= 0) {
      TakeFromPipe(&aside->errors, nullptr, errorsTo, &pendingErrors, aside->dotIs);
    }
  }
  // What it wrote before it ended (or was left) is still taken; whatever it started that keeps
  // the pipes (a file-system daemon of mount(8)'s) is not waited for.
  for (int *fd : {&aside->output, &aside->errors}) {
    bool isOutput = fd == &aside->output;
    if (*fd >= 0) {
      TakeFromPipe(fd, isOutput ? output : nullptr, isOutput ? STDOUT_FILENO : errorsTo,
                   isOutput ? &pendingOutput : &pendingErrors, aside->dotIs);
      CloseIfOpen(fd);
    }
    RelayLines(isOutput ? &pendingOutput : &pendingErrors, isOutput ? STDOUT_FILENO : errorsTo,
               true, aside->dotIs);
  }
  CloseIfOpen(&process);
  if (!ended) {
    Log("LIBFUSE   : Process %d does not end; it is left behind.\n", static_cast<int>(aside->pid));
  }
  aside->pid = -1;
  return *waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int RireVuvurAwaitAside(RireVuvurAside *aside, int64_t deadlineMs, std::string *output,
                        bool *waited, bool *timedOut) {
  return AwaitAsideUntil(
      aside, [deadlineMs](const std::string *) { return deadlineMs; }, output, waited, timedOut);
}

int RireVuvurLookWaitMs(void) {
  return RIREVUVUR_LOOK_WAIT_MS;
}

int RireVuvurLookWaitMsIn(long mountId) {
  for (long left : gMountsLeft) {
    if (left == mountId) {
      return kLookWaitAfterOneLeftMs;
    }
  }
  return RIREVUVUR_LOOK_WAIT_MS;
}

int RireVuvurCheckMountPoint(const char *path) {
  struct stat status;
  if (Posix_Lstat(path, &status) != 0) {
    int error = errno;
    Log("LIBFUSE   : Cannot retrieve information about %s: %s.\n",
        RireVuvur_Printable(path).c_str(), Err_ErrnoToString(error));
    return error;
  }
  if (!S_ISDIR(status.st_mode)) {
    Log("LIBFUSE   : Requested mount point %s is not a directory.\n",
        RireVuvur_Printable(path).c_str());
    return ENOTDIR;
  }
  if (Posix_Access(path, W_OK) != 0) {
    int error = errno;
    Log("LIBFUSE   : Insufficient permissions to use %s as a mount point: %s\n",
        RireVuvur_Printable(path).c_str(), Err_ErrnoToString(error));
    return error;
  }
  if ((status.st_mode & S_ISVTX) != 0 && status.st_uid != getuid()) {
    Log("LIBFUSE   : Requested mount point %s is not safe.\n", RireVuvur_Printable(path).c_str());
    return EACCES;
  }
  return 0;
}

namespace {

void SendRecord(int out, char tag, const void *payload, size_t size) {
  std::string record(1, tag);
  record.append(static_cast<const char *>(payload), size);
  WriteAll(out, record.data(), record.size());
}

/* A child that makes several looks at once, a thread for each (RireVuvurAskDaemonsAside), writes
 * every record of a look (one that ReadRecords reads) in a frame that names the look: its index
 * among the child's looks and the record's length, then the record, all in one write. A pipe
 * keeps a write of up to PIPE_BUF bytes whole, so the frames of the threads never mix. */
constexpr char kRecordFramed = 'f';
struct FrameHeader {
  uint32_t index;
  uint32_t length;
};

void SendFramed(int out, uint32_t index, char tag, const void *payload, size_t size) {
  FrameHeader header = {index, static_cast<uint32_t>(1 + size)};
  std::string frame(1, kRecordFramed);
  frame.append(reinterpret_cast<const char *>(&header), sizeof header);
  frame.push_back(tag);
  frame.append(static_cast<const char *>(payload), size);
  WriteAll(out, frame.data(), frame.size());
}

/* Puts the names of path (empty ones and "." left out) in front of names, in their order. */
void PushNames(const char *path, std::deque<std::string> *names) {
  std::vector<std::string> found;
  std::string text = path;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    size_t stop = slash == std::string::npos ? text.size() : slash;
    std::string name = text.substr(start, stop - start);
    if (!name.empty() && name != ".") {
      found.push_back(name);
    }
    start = stop + 1;
  }
  names->insert(names->begin(), found.begin(), found.end());
}

/* Follows path a name at a time as the look will (links too), reporting the mount of each folder
 * reached before a name is looked up in it: when the look waits, the last report names the file
 * system that does not answer. Of a folder reached only its mount is asked, which no file system
 * is asked for. framedAs: -1, or the look's index in a child of several looks (SendFramed). */
void ReportWay(const char *path, int out, int64_t framedAs = -1) {
  constexpr int kMostLinks = 40;
  std::deque<std::string> names;
  PushNames(path, &names);
  int at = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  long reported = -2;
  int links = 0;
  while (at >= 0) {
    long mountId = FuseCommonMountIdOf(at);
    if (mountId != reported) {
      if (framedAs >= 0) {
        SendFramed(out, static_cast<uint32_t>(framedAs), kRecordMount, &mountId, sizeof mountId);
      } else {
        SendRecord(out, kRecordMount, &mountId, sizeof mountId);
      }
      reported = mountId;
    }
    if (names.empty()) {
      break;
    }
    std::string name = names.front();
    names.pop_front();
    int next = openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      break;
    }
    char target[PATH_MAX];
    ssize_t length = readlinkat(next, "", target, sizeof target - 1);
    if (length < 0) {
      close(at);
      at = next;
      continue;
    }
    close(next);
    if (++links > kMostLinks) {
      break;
    }
    target[length] = '\0';
    PushNames(target, &names);
    if (target[0] == '/') {
      close(at);
      at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
  }
  if (at >= 0) {
    close(at);
  }
}

/* A look child's log line, sent to the run, which logs it (its log file is the run's alone). */
constexpr char kRecordLog = 'l';

struct LogHeader {
  int level;
  uint32_t length;
};

void LogToRun(int level, const char *text) {
  LogHeader header = {level, static_cast<uint32_t>(strlen(text))};
  std::string record(1, kRecordLog);
  record.append(reinterpret_cast<const char *>(&header), sizeof header);
  record.append(text, header.length);
  WriteAll(STDOUT_FILENO, record.data(), record.size());
}

struct LoggedLine {
  int level;
  std::string text;
};

/* What a look child wrote: whether it named a mount (the last in *mountId), its log lines (in
 * *logged, when given) and, when its answer of answerSize bytes came, that answer in *answer. */
bool ReadRecords(const std::string &output, size_t answerSize, long *mountId, std::string *answer,
                 std::vector<LoggedLine> *logged = nullptr) {
  bool named = false;
  size_t at = 0;
  while (at < output.size()) {
    LogHeader header;
    if (output[at] == kRecordLog && at + 1 + sizeof header <= output.size()) {
      memcpy(&header, output.data() + at + 1, sizeof header);
      if (at + 1 + sizeof header + header.length > output.size()) {
        break;
      }
      if (logged != nullptr) {
        logged->push_back({header.level, output.substr(at + 1 + sizeof header, header.length)});
      }
      at += 1 + sizeof header + header.length;
    } else if (output[at] == kRecordMount && at + 1 + sizeof(long) <= output.size()) {
      memcpy(mountId, output.data() + at + 1, sizeof(long));
      named = true;
      at += 1 + sizeof(long);
    } else if (output[at] == kRecordAnswer && at + 1 + answerSize <= output.size()) {
      if (answer != nullptr) {
        answer->assign(output, at + 1, answerSize);
      }
      at += 1 + answerSize;
    } else {
      break;
    }
  }
  return named;
}

/* Runs look in a child that first reports the way along path (ReportWay, with the ids the look
 * uses: look calls it) and then sends its answer of exactly size bytes (SendRecord). The child is
 * given RireVuvurLookWaitMsIn the mount it has reached, and left after that; a look left waiting
 * shortens the wait of later looks into that mount. How it ended in *look (answered, startError,
 * waitedMs); the answer in answer when it came. keepFd (when not -1) stays open in the child, which
 * look is given. */
void LookAside(const std::function<void(int out, int keptFd)> &look, void *answer, size_t size,
               RireVuvurFileLook *outcome, int keepFd = -1) {
  outcome->answered = false;
  outcome->startError = 0;
  outcome->waitedMs = 0;
  outcome->skipped = RireVuvurLookBudgetLeftMs() <= 0;
  if (outcome->skipped) {
    return;
  }
  RireVuvurAside aside;
  if (!RireVuvurStartAside(&aside, false, keepFd, [&look](int keptFd) {
        // What the look logs (a stale lock removed, a disk found read-only) reaches the run.
        Log_SetCallback(LogToRun);
        look(STDOUT_FILENO, keptFd);
        return 0;
      })) {
    outcome->startError = errno != 0 ? errno : EAGAIN;
    Warning("Could not start a process: %s\n", Err_ErrnoToString(outcome->startError));
    return;
  }
  int64_t start = AsideNowMs();
  int budgetLeft = RireVuvurLookBudgetLeftMs();
  auto deadlineOf = [start, size, budgetLeft](const std::string *sofar) {
    long mountId = -1;
    bool named = ReadRecords(*sofar, size, &mountId, nullptr);
    int wait = named ? RireVuvurLookWaitMsIn(mountId) : RIREVUVUR_LOOK_WAIT_MS;
    return start + (wait < budgetLeft ? wait : budgetLeft);
  };
  std::string output;
  bool waited = false;
  bool timedOut = false;
  AwaitAsideUntil(&aside, deadlineOf, &output, &waited, &timedOut);
  SpendOnLook(start);
  outcome->waitedMs = static_cast<int>(deadlineOf(&output) - start);
  long mountId = -1;
  std::string got;
  std::vector<LoggedLine> logged;
  bool named = ReadRecords(output, size, &mountId, &got, &logged);
  for (const LoggedLine &line : logged) {
    bool ended = !line.text.empty() && line.text.back() == '\n';
    Log_Level(static_cast<uint32_t>(line.level), "%s%s", line.text.c_str(), ended ? "" : "\n");
  }
  if (timedOut && RireVuvurLookWaitMsIn(mountId) != kLookWaitAfterOneLeftMs) {
    // Where it was left: a look that reported nothing is counted against unknown mounts.
    gMountsLeft.push_back(named ? mountId : -1);
  }
  if (got.size() == size) {
    memcpy(answer, got.data(), size);
    outcome->answered = true;
  }
}

}  // namespace

namespace {

/* File systems on a local device that answer a stat from what they hold: nothing of a user's
 * (a FUSE daemon, or an overlay whose layers may be one) can hold such a look up. By name, and by
 * the magic number the kernel keeps for them (ext2, ext3 and ext4 share one). */
constexpr const char *kLocalFileSystems[] = {"ext4", "ext3", "ext2", "xfs", "btrfs", "tmpfs"};
constexpr uint64_t kLocalFileSystemMagics[] = {0xEF53, 0x58465342, 0x9123683E, 0x01021994};

/* Whether the file fd holds lies on one of kLocalFileSystems: asked of the kernel for its mount
 * alone where it can tell (a run looks at every disk's file, and the whole table of mounts read
 * for each grows with the number of mounts), else found in that table. */
bool OnLocalFileSystem(int fd) {
  uint64_t magic = 0;
  if (FuseCommonUniqueMountMagic(FuseCommonUniqueMountIdOf(fd), &magic) > 0) {
    return std::find(std::begin(kLocalFileSystemMagics), std::end(kLocalFileSystemMagics), magic) !=
           std::end(kLocalFileSystemMagics);
  }
  FuseMountEntry on;
  return FuseCommonFindMountById(FuseCommonMountIdOf(fd), &on) &&
         std::find(std::begin(kLocalFileSystems), std::end(kLocalFileSystems), on.type) !=
             std::end(kLocalFileSystems);
}

/* The look at path made in this process when it can be made from the kernel's caches alone: every
 * name on the way cached (no file system is asked to look one up, nor to refresh what a folder's
 * permissions are made of: the walk never leaves the kernel's lockless mode, and fails where it
 * would), and the file on a local file system. As root; else with the ids the look child would
 * have, which holds only while the run's real and effective ids are the same (the child's
 * access(2) walks the way with the real ones), and access(2) for the real user asked of the file
 * found. A run's end looks at every disk's file, and a user's listing at every disk of hers: a
 * child for each would cost every run of a user with many disks more than its own work. Whether
 * it was made (*found set). */
bool LookThroughCaches(const char *path, bool asRoot, RireVuvurFileLook *found) {
  if (!asRoot && (getuid() != geteuid() || getgid() != getegid())) {
    return false;
  }
  uid_t saved = asRoot ? Id_BeginRoot() : 0;
  int fd = Posix_OpenAt2(AT_FDCWD, path, O_PATH | O_CLOEXEC, RESOLVE_CACHED);
  bool made = fd >= 0 && OnLocalFileSystem(fd) && fstat(fd, &found->status) == 0;
  // Through the descriptor: nothing on the way is looked up again. Without AT_EACCESS the kernel
  // judges with the real ids, as access(2) does.
  bool readWrite = made && !asRoot && faccessat(fd, "", R_OK | W_OK, AT_EMPTY_PATH) == 0;
  if (made && !asRoot && !readWrite && errno != EACCES && errno != EROFS && errno != EPERM) {
    made = false;  // not a judgement of the file (no faccessat2 here): the child makes the look
  }
  if (fd >= 0) {
    close(fd);
  }
  if (asRoot) {
    Id_EndRoot(saved);
  }
  if (made) {
    found->answered = true;
    found->error = 0;
    found->readWrite = readWrite;
  }
  return made;
}

}  // namespace

namespace {

/* What a look at a file (RireVuvurLookAtFile) answers. */
struct FileAnswer {
  int error;
  struct stat status;
  bool readWrite;
};

/* The child's side of a look at the file name: its way, then its answer. */
void LookAtFileAside(const std::string &name, bool asRoot, int out) {
  if (asRoot) {
    (void)Id_BeginRoot();
  }
  ReportWay(name.c_str(), out);
  FileAnswer seen = {};
  seen.error = Posix_Stat(name.c_str(), &seen.status) == 0 ? 0 : errno;
  seen.readWrite = Posix_Access(name.c_str(), R_OK | W_OK) == 0;
  SendRecord(out, kRecordAnswer, &seen, sizeof seen);
}

/* The look at path that found nothing logged, and its answer (when it came) taken into *found. */
void TakeFileAnswer(const char *path, const FileAnswer &answer, RireVuvurFileLook *found) {
  if (!found->answered) {
    if (found->skipped) {
      Log("LIBFUSE   : %s was not looked at: the run's time for looks is spent.\n",
          RireVuvur_Printable(path).c_str());
    } else if (found->startError == 0) {
      Log("LIBFUSE   : %s did not answer within %d ms.\n", RireVuvur_Printable(path).c_str(),
          found->waitedMs);
    }
    return;
  }
  found->error = answer.error;
  found->status = answer.status;
  found->readWrite = answer.readWrite;
}

/* One of several looks made side by side (LookSideBySide): the child's work, which writes its
 * records to out (the way it goes, ReportWay's, then its answer of size bytes), and how it ended:
 * its outcome (answered, startError, waitedMs, skipped) and its answer when it came. */
struct LookTogether {
  std::function<void(int out)> look;
  size_t size = 0;
  std::string answer;
  long mountId = -1; /* the last mount it reported reaching, when named */
  bool named = false;
  RireVuvurFileLook outcome;
};

/* At most this many children of looks live at once: each holds two descriptors of the run (its
 * pipe and its process), and a run may have no more than RIREVUVUR_OPEN_FILES_NEEDED. More looks
 * are made in groups of this many, one group after the other. */
constexpr size_t kMostLooksTogether = 64;

/* One child of a group of looks, and how its wait goes. */
struct LookChild {
  RireVuvurAside aside;
  int process = -1;
  std::string output;
  bool started = false;
  bool done = false;
  bool reaped = false;
  bool timedOut = false;
  int64_t deadline = 0;
  int64_t killedAt = -1;
};

/* The looks of one group (count of them, at most kMostLooksTogether), each in a child of its own:
 * all are started before any is awaited, and each is given its wait (RireVuvurLookWaitMsIn the
 * mount it has reached, within what is left of the run's budget) from one start, so that the
 * group costs the run one wait however many do not answer; the run is charged what the group
 * took, once. A look left waiting shortens the wait of later looks into its mount. */
void LookGroupSideBySide(LookTogether *looks, size_t count) {
  int budgetLeft = RireVuvurLookBudgetLeftMs();
  std::vector<LookChild> children(count);
  bool anyStarted = false;
  for (size_t i = 0; i < count; i++) {
    RireVuvurFileLook &outcome = looks[i].outcome;
    outcome = RireVuvurFileLook();
    outcome.skipped = budgetLeft <= 0;
    LookChild &child = children[i];
    child.done = true;
    if (outcome.skipped) {
      continue;
    }
    const std::function<void(int)> &look = looks[i].look;
    if (!RireVuvurStartAside(&child.aside, false, -1, [&look](int) {
          // What the look logs reaches the run.
          Log_SetCallback(LogToRun);
          look(STDOUT_FILENO);
          return 0;
        })) {
      outcome.startError = errno != 0 ? errno : EAGAIN;
      Warning("Could not start a process: %s\n", Err_ErrnoToString(outcome.startError));
      continue;
    }
    child.started = true;
    child.done = false;
    child.process = static_cast<int>(syscall(SYS_pidfd_open, child.aside.pid, 0));
    anyStarted = true;
  }
  int64_t start = AsideNowMs();
  auto deadlineOf = [start, budgetLeft](const std::string &sofar, size_t size) {
    long mountId = -1;
    bool named = ReadRecords(sofar, size, &mountId, nullptr);
    int wait = named ? RireVuvurLookWaitMsIn(mountId) : RIREVUVUR_LOOK_WAIT_MS;
    return start + (wait < budgetLeft ? wait : budgetLeft);
  };
  std::vector<struct pollfd> watched;
  for (;;) {
    int64_t now = AsideNowMs();
    int64_t until = -1;
    bool withoutProcess = false;
    watched.clear();
    for (size_t i = 0; i < count; i++) {
      LookChild &child = children[i];
      if (child.done) {
        continue;
      }
      int status = 0;
      pid_t reaped = waitpid(child.aside.pid, &status, WNOHANG);
      if (reaped == child.aside.pid || (reaped < 0 && errno == ECHILD)) {
        child.done = true;
        child.reaped = reaped == child.aside.pid;
        continue;
      }
      child.deadline = deadlineOf(child.output, looks[i].size);
      if (child.killedAt < 0 && now >= child.deadline) {
        child.timedOut = true;
        uid_t saved = Id_BeginRoot();
        kill(child.aside.pid, SIGKILL);
        Id_EndRoot(saved);
        child.killedAt = now;
      }
      // A second to go once killed: one held in the kernel is left.
      if (child.killedAt >= 0 && now >= child.killedAt + 1000) {
        child.done = true;
        continue;
      }
      int64_t childUntil = child.killedAt >= 0 ? child.killedAt + 1000 : child.deadline;
      until = until < 0 || childUntil < until ? childUntil : until;
      for (int fd : {child.aside.output, child.process}) {
        if (fd >= 0) {
          watched.push_back({fd, POLLIN, 0});
        }
      }
      withoutProcess = withoutProcess || child.process < 0;
    }
    if (until < 0) {
      break;
    }
    // Without a process descriptor a child's end is looked for every 10 ms.
    int64_t left = until - now;
    if (withoutProcess && left > 10) {
      left = 10;
    }
    if (poll(watched.data(), watched.size(), static_cast<int>(left)) < 0 && errno != EINTR) {
      break;
    }
    for (LookChild &child : children) {
      if (!child.done && child.aside.output >= 0) {
        TakeFromPipe(&child.aside.output, &child.output, STDOUT_FILENO);
      }
    }
  }
  if (anyStarted) {
    SpendOnLook(start);
  }
  // The looks side by side were one wait: counted once, as the longest of those left.
  int64_t longestLeft = -1;
  for (size_t i = 0; i < count; i++) {
    if (children[i].started && children[i].timedOut && children[i].deadline - start > longestLeft) {
      longestLeft = children[i].deadline - start;
    }
  }
  if (longestLeft >= 0) {
    RireVuvurNoteWaitRanOut(longestLeft);
  }
  for (size_t i = 0; i < count; i++) {
    LookChild &child = children[i];
    if (!child.started) {
      continue;
    }
    // What it wrote before it ended (or was left) is still taken.
    if (child.aside.output >= 0) {
      TakeFromPipe(&child.aside.output, &child.output, STDOUT_FILENO);
      CloseIfOpen(&child.aside.output);
    }
    CloseIfOpen(&child.process);
    if (!child.reaped && child.timedOut) {
      Log("LIBFUSE   : Process %d does not end; it is left behind.\n",
          static_cast<int>(child.aside.pid));
    }
    LookTogether &look = looks[i];
    look.outcome.waitedMs = static_cast<int>(deadlineOf(child.output, look.size) - start);
    std::string got;
    std::vector<LoggedLine> logged;
    look.named = ReadRecords(child.output, look.size, &look.mountId, &got, &logged);
    for (const LoggedLine &line : logged) {
      bool ended = !line.text.empty() && line.text.back() == '\n';
      Log_Level(static_cast<uint32_t>(line.level), "%s%s", line.text.c_str(), ended ? "" : "\n");
    }
    if (child.timedOut && RireVuvurLookWaitMsIn(look.mountId) != kLookWaitAfterOneLeftMs) {
      gMountsLeft.push_back(look.named ? look.mountId : -1);
    }
    if (got.size() == look.size) {
      look.answer = got;
      look.outcome.answered = true;
    }
  }
}

/* The looks made side by side, in groups of kMostLooksTogether; the whole batch is logged. */
void LookSideBySide(std::vector<LookTogether> *looks, const char *what) {
  int64_t start = AsideNowMs();
  for (size_t first = 0; first < looks->size(); first += kMostLooksTogether) {
    LookGroupSideBySide(looks->data() + first, std::min(kMostLooksTogether, looks->size() - first));
  }
  int unanswered = 0;
  for (const LookTogether &look : *looks) {
    unanswered += look.outcome.answered ? 0 : 1;
  }
  if (!looks->empty()) {
    Log("LIBFUSE   : %zu looks at %s made side by side in %lld ms; %d of them did not answer or "
        "were not made.\n",
        looks->size(), what, static_cast<long long>(AsideNowMs() - start), unanswered);
  }
}

}  // namespace

RireVuvurFileLook RireVuvurLookAtFile(const char *path, bool asRoot) {
  // Drawn on the run's budget like every other look: a run past it looks no further.
  if (RireVuvurLookBudgetLeftMs() > 0) {
    RireVuvurFileLook cached;
    int64_t start = AsideNowMs();
    if (LookThroughCaches(path, asRoot, &cached)) {
      SpendOnLook(start);
      return cached;
    }
  }
  FileAnswer answer = {};
  std::string name = path;
  RireVuvurFileLook found;
  LookAside([&name, asRoot](int out, int) { LookAtFileAside(name, asRoot, out); }, &answer,
            sizeof answer, &found);
  TakeFileAnswer(path, answer, &found);
  return found;
}

std::vector<RireVuvurFileLook> RireVuvurLookAtFiles(const std::vector<std::string> &paths,
                                                    bool asRoot) {
  std::vector<RireVuvurFileLook> found(paths.size());
  std::vector<LookTogether> looks;
  std::vector<size_t> of;
  for (size_t i = 0; i < paths.size(); i++) {
    if (RireVuvurLookBudgetLeftMs() > 0) {
      int64_t start = AsideNowMs();
      if (LookThroughCaches(paths[i].c_str(), asRoot, &found[i])) {
        SpendOnLook(start);
        continue;
      }
    }
    LookTogether look;
    std::string name = paths[i];
    look.look = [name, asRoot](int out) { LookAtFileAside(name, asRoot, out); };
    look.size = sizeof(FileAnswer);
    looks.push_back(std::move(look));
    of.push_back(i);
  }
  LookSideBySide(&looks, "files");
  for (size_t k = 0; k < looks.size(); k++) {
    FileAnswer answer = {};
    if (looks[k].outcome.answered) {
      memcpy(&answer, looks[k].answer.data(), sizeof answer);
    }
    found[of[k]] = looks[k].outcome;
    TakeFileAnswer(paths[of[k]].c_str(), answer, &found[of[k]]);
  }
  return found;
}

namespace {

/* What the child asking a daemon says (RireVuvurAskDaemonsAside). */
constexpr int kDaemonAnswered = 1;
constexpr int kDaemonNotThere = 2;
constexpr int kDaemonCutOff = 3;
/* A framed record of its own: no thread could be started for the ask (its errno follows). */
constexpr char kRecordNoThread = 'x';
/* The asks one child makes at most, a thread each. */
constexpr size_t kMostAsksInOneChild = 64;
/* Each asking thread's stack: a way's names and one link's target at most. */
constexpr size_t kAskStackBytes = 256 * 1024;

/* One ask of a child's: the mount and its index among the child's asks. */
struct DaemonAskJob {
  std::string place;
  long mountId;
  uint32_t index;
  bool stopsHolding; /* the tests' hook: it stops once asked, its mount held */
};

/* A thread of the asking child: reaches the mount at job's place (following no symbolic link)
 * and, that mount being the one asked for, asks its file system's figures, which the kernel asks
 * of the daemon itself, never its caches. Its way and its answer go to the run (SendFramed).
 * Nothing here holds state the child's other threads share but the heap. */
void *AskOneDaemon(void *argument) {
  const auto *job = static_cast<const DaemonAskJob *>(argument);
  // The way there is told as a look's is: a wait on it is no silence of this daemon's.
  ReportWay(job->place.c_str(), STDOUT_FILENO, job->index);
  int fd = Posix_OpenAt2(AT_FDCWD, job->place.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                         RESOLVE_NO_SYMLINKS);
  int said = kDaemonNotThere;
  if (fd >= 0 && FuseCommonMountIdOf(fd) == job->mountId) {
    SendFramed(STDOUT_FILENO, job->index, kRecordMount, &job->mountId, sizeof job->mountId);
    struct statfs figures;
    said = fstatfs(fd, &figures) != 0 && (errno == ENOTCONN || errno == ECONNABORTED)
               ? kDaemonCutOff
               : kDaemonAnswered;
    if (job->stopsHolding) {
      kill(getpid(), SIGSTOP);
    }
  }
  if (fd >= 0) {
    close(fd);
  }
  SendFramed(STDOUT_FILENO, job->index, kRecordAnswer, &said, sizeof said);
  return nullptr;
}

/* The asking child's side: a thread for each of jobs, all started before any is awaited. */
int AskDaemonsInThreads(std::vector<DaemonAskJob> *jobs) {
  // No signal of its user's takes an ask away (as in the child that shares the run's memory):
  // only a kill ends it, and the run's deadline bounds a stop.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  Log_SetCallback(LogToRun);
  // Once, for every thread: the ids are the whole process's.
  (void)Id_BeginRoot();
  // The threads' few allocations share the one heap: a heap of its own for each would cost far
  // more (its mapping and the faults of its first pages) than the asks themselves.
  mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kAskStackBytes);
  std::vector<pthread_t> threads;
  for (DaemonAskJob &job : *jobs) {
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, AskOneDaemon, &job);
    if (error != 0) {
      SendFramed(STDOUT_FILENO, job.index, kRecordNoThread, &error, sizeof error);
    } else {
      threads.push_back(thread);
    }
  }
  pthread_attr_destroy(&attributes);
  for (pthread_t thread : threads) {
    pthread_join(thread, nullptr);
  }
  return 0;
}

#if defined(__x86_64__)
/* The asking child shares the run's memory (StartAskChildSharing): a copy of the run's memory for
 * it (fork), the faults of both on its pages after that, and the C library's set-up of each of its
 * threads cost an 8-disk listing more than its asks. What it runs is the code below alone: plain
 * system calls (the C library's set errno in the run's own thread data, may take its locks or bind
 * a symbol in its tables), no sanitizer's checks (whose runtime keeps the run's per-thread state),
 * no stack protector, and nothing it writes but its own stack. */
#define ASK_CHILD_CODE \
  __attribute__((noinline, no_sanitize("address", "undefined"), no_stack_protector))
#define ASK_CHILD_INLINE \
  __attribute__((always_inline, no_sanitize("address", "undefined"), no_stack_protector)) inline

ASK_CHILD_INLINE long RawCall(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                              long e = 0) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return result;
}

/* clone(2) with flags, the new task started on the stack below stackTop (16-byte aligned) in
 * entry(argument), and ended (exit(2): that task alone) when entry returns. Its ID, or -errno. */
ASK_CHILD_CODE long RawCloneOnStack(unsigned long flags, char *stackTop, void (*entry)(void *),
                                    void *argument) {
  void **stack = reinterpret_cast<void **>(stackTop);
  *--stack = argument;
  *--stack = reinterpret_cast<void *>(entry);
  register long childTid __asm__("r10") = 0;
  register long tls __asm__("r8") = 0;
  long result;
  __asm__ volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xorl %%ebp, %%ebp\n\t"
      "popq %%rax\n\t"
      "popq %%rdi\n\t"
      "callq *%%rax\n\t"
      "movl %[exitCall], %%eax\n\t"
      "xorl %%edi, %%edi\n\t"
      "syscall\n\t"
      "hlt\n\t"
      "1:\n\t"
      : "=a"(result)
      : "a"(static_cast<long>(SYS_clone)), "D"(flags), "S"(stack), "d"(0L), "r"(childTid),
        "r"(tls), [exitCall] "i"(SYS_exit)
      : "rcx", "r11", "memory");
  return result;
}

/* Byte by byte: a loop the compiler would make a call of the C library's copy. */
ASK_CHILD_INLINE void RawCopy(char *to, const void *from, size_t size) {
  volatile char *target = to;
  const char *source = static_cast<const char *>(from);
  for (size_t i = 0; i < size; i++) {
    target[i] = source[i];
  }
}

ASK_CHILD_INLINE void RawWriteAll(int fd, const char *buffer, size_t size) {
  while (size > 0) {
    long written = RawCall(SYS_write, fd, reinterpret_cast<long>(buffer), static_cast<long>(size));
    if (written == -EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    buffer += written;
    size -= static_cast<size_t>(written);
  }
}

/* SendFramed's frame, of a payload of 8 bytes at most. */
ASK_CHILD_INLINE void RawSendFramed(int out, uint32_t index, char tag, const void *payload,
                                    size_t size) {
  char frame[1 + sizeof(FrameHeader) + 1 + sizeof(long)];
  FrameHeader header = {index, static_cast<uint32_t>(1 + size)};
  size_t at = 0;
  frame[at++] = kRecordFramed;
  RawCopy(frame + at, &header, sizeof header);
  at += sizeof header;
  frame[at++] = tag;
  RawCopy(frame + at, payload, size);
  at += size;
  RawWriteAll(out, frame, at);
}

/* FuseCommonMountIdOf. */
ASK_CHILD_INLINE long RawMountIdOf(int fd) {
  struct statx status;
  long result =
      RawCall(SYS_statx, fd, reinterpret_cast<long>(""), AT_EMPTY_PATH | AT_STATX_DONT_SYNC,
              STATX_MNT_ID, reinterpret_cast<long>(&status));
  return result != 0 || (status.stx_mask & STATX_MNT_ID) == 0
             ? -1
             : static_cast<long>(status.stx_mnt_id);
}

/* An ask made by a thread of a child that shares the run's memory: its mount, where its answer
 * goes, and the top of its thread's stack. */
struct SharedAskJob {
  const char *place;
  long mountId;
  uint32_t index;
  int out;
  char *stackTop;
  bool stopsHolding; /* the tests' hook: it stops once asked, its mount held */
};

/* ReportWay of job's place, which is absolute, but a link ends the way: the ask follows none. */
ASK_CHILD_CODE void RawReportWay(const SharedAskJob *job) {
  const char *rest = job->place;
  int at = static_cast<int>(
      RawCall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/"), O_PATH | O_DIRECTORY | O_CLOEXEC));
  long reported = -2;
  while (at >= 0) {
    long mountId = RawMountIdOf(at);
    if (mountId != reported) {
      RawSendFramed(job->out, job->index, kRecordMount, &mountId, sizeof mountId);
      reported = mountId;
    }
    size_t length = 0;
    for (;;) {
      while (*rest == '/') {
        rest++;
      }
      length = 0;
      while (rest[length] != '\0' && rest[length] != '/') {
        length++;
      }
      if (length != 1 || rest[0] != '.') {
        break;
      }
      rest += length;
    }
    // A name too long is refused by the file system of the folder last reported.
    if (length == 0 || length > NAME_MAX) {
      break;
    }
    char name[NAME_MAX + 1];
    RawCopy(name, rest, length);
    name[length] = '\0';
    rest += length;
    int next = static_cast<int>(
        RawCall(SYS_openat, at, reinterpret_cast<long>(name), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next < 0) {
      break;
    }
    char first;
    bool link = RawCall(SYS_readlinkat, next, reinterpret_cast<long>(""),
                        reinterpret_cast<long>(&first), 1) >= 0;
    RawCall(SYS_close, at);
    at = next;
    if (link) {
      break;
    }
  }
  if (at >= 0) {
    RawCall(SYS_close, at);
  }
}

/* AskOneDaemon, in a thread of a child that shares the run's memory. */
ASK_CHILD_CODE void RawAskOneDaemon(void *argument) {
  const auto *job = static_cast<const SharedAskJob *>(argument);
  RawReportWay(job);
  struct open_how how;
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.mode = 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = RawCall(SYS_openat2, AT_FDCWD, reinterpret_cast<long>(job->place),
                    reinterpret_cast<long>(&how), sizeof how);
  int said = kDaemonNotThere;
  if (fd >= 0 && RawMountIdOf(static_cast<int>(fd)) == job->mountId) {
    RawSendFramed(job->out, job->index, kRecordMount, &job->mountId, sizeof job->mountId);
    struct statfs figures;
    // Cut off before the ask (ENOTCONN) or while it waited (ECONNABORTED).
    long asked = RawCall(SYS_fstatfs, fd, reinterpret_cast<long>(&figures));
    said = asked == -ENOTCONN || asked == -ECONNABORTED ? kDaemonCutOff : kDaemonAnswered;
    if (job->stopsHolding) {
      RawCall(SYS_kill, RawCall(SYS_getpid), SIGSTOP);
    }
  }
  if (fd >= 0) {
    RawCall(SYS_close, fd);
  }
  RawSendFramed(job->out, job->index, kRecordAnswer, &said, sizeof said);
}

/* What a child that shares the run's memory is given. */
struct SharedAskChild {
  int out;         /* the write end of its pipe to the run */
  bool stopsFirst; /* the tests' hook: it stops as it starts */
  size_t count;
  SharedAskJob *jobs;
};

/* The child's first task: what AsideSetUpDescriptors and AskDaemonsInThreads do for a forked one,
 * a thread for each ask; it then ends, and the child with its last thread. Its signals are all
 * blocked from its start (StartAskChildSharing), and stay so in its threads: the run's handlers
 * never run in it, a signal of the caller's does nothing to it but SIGKILL and SIGSTOP, which the
 * run's wait for it survives. */
ASK_CHILD_CODE void RawAskChildStarts(void *argument) {
  const auto *child = static_cast<const SharedAskChild *>(argument);
  if (child->stopsFirst) {
    RawCall(SYS_kill, RawCall(SYS_getpid), SIGSTOP);
  }
  // A session of its own, with no terminal, as a forked child's.
  RawCall(SYS_setsid);
  // Nothing of the run's stays open in it but the pipe, whatever the kernel's calls it knows.
  int out = child->out;
  if ((out > 0 && RawCall(SYS_close_range, 0, out - 1, 0) != 0) ||
      RawCall(SYS_close_range, out + 1, static_cast<long>(~0U), 0) != 0) {
    struct rlimit limit;
    long last = 1L << 20;
    if (RawCall(SYS_getrlimit, RLIMIT_NOFILE, reinterpret_cast<long>(&limit)) == 0 &&
        limit.rlim_cur < static_cast<rlim_t>(last)) {
      last = static_cast<long>(limit.rlim_cur);
    }
    for (long fd = 0; fd < last; fd++) {
      if (fd != out) {
        RawCall(SYS_close, fd);
      }
    }
  }
  // Id_BeginRoot, once for every thread (each starts with the ids of the task that starts it).
  if (RawCall(SYS_geteuid) != 0 && RawCall(SYS_setresuid, -1, 0, -1) == 0 &&
      RawCall(SYS_getegid) != 0) {
    RawCall(SYS_setresgid, -1, 0, -1);
  }
  constexpr unsigned long kThread =
      CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
  for (size_t i = 0; i < child->count; i++) {
    SharedAskJob *job = &child->jobs[i];
    long thread = RawCloneOnStack(kThread, job->stackTop, RawAskOneDaemon, job);
    if (thread < 0) {
      int error = static_cast<int>(-thread);
      RawSendFramed(out, job->index, kRecordNoThread, &error, sizeof error);
    }
  }
}

/* Each stack of a child that shares the run's memory: its calls take a few hundred bytes of locals
 * and nest three deep at most, a fixed use whatever the paths, so the stacks lie side by side with
 * one guard page below them all (a guard page each, its own mapping, cost the run more than the
 * asks of an 8-disk listing). */
constexpr size_t kSharedStackBytes = 16 * 1024;

/* The memory a child that shares the run's is given: its stacks and what it is told. The run never
 * touches it while the child may still run, and leaves it to a child left behind. */
struct SharedAskMemory {
  char *start = nullptr;
  size_t bytes = 0;
};

/* Blocks (all: set) or gives back the run's signals around the child's start, through the kernel
 * itself (the C library keeps two of them unblocked, whose handlers would run in the child). */
void RawSignalMask(const sigset_t *set, sigset_t *old) {
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, set, old, _NSIG / 8);
}

/* Starts the asks of jobs (their indexes within the child, in order) in a child that shares the
 * run's memory (RawAskChildStarts) and writes to the pipe it is given, as a forked one writes to
 * its standard output (aside: pid, output). false, with errno, when it could not be started. */
bool StartAskChildSharing(RireVuvurAside *aside, SharedAskMemory *memory,
                          const std::vector<DaemonAskJob> &jobs) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t data = sizeof(SharedAskChild) + jobs.size() * sizeof(SharedAskJob);
  for (const DaemonAskJob &job : jobs) {
    data += job.place.size() + 1;
  }
  data = (data + page - 1) / page * page;
  size_t stack = (kSharedStackBytes + page - 1) / page * page;
  size_t bytes = page + stack * (jobs.size() + 1) + data;
  void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) {
    return false;
  }
  char *start = static_cast<char *>(mapped);
  if (mprotect(start, page, PROT_NONE) != 0) {
    int error = errno;
    munmap(mapped, bytes);
    errno = error;
    return false;
  }
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0) {
    int error = errno;
    munmap(mapped, bytes);
    errno = error;
    return false;
  }
  auto *child = reinterpret_cast<SharedAskChild *>(start + page + stack * (jobs.size() + 1));
  child->out = ends[1];
  child->stopsFirst = false;
#ifdef RIREVUVUR_TEST_HOOKS
  child->stopsFirst = !gAsideStarted && FuseCommonTestHookArmed("RIREVUVUR_TEST_FIRST_CHILD_STOPS");
#endif
  child->count = jobs.size();
  child->jobs = reinterpret_cast<SharedAskJob *>(child + 1);
  char *places = reinterpret_cast<char *>(child->jobs + jobs.size());
  for (size_t k = 0; k < jobs.size(); k++) {
    memcpy(places, jobs[k].place.c_str(), jobs[k].place.size() + 1);
    child->jobs[k] = {places,
                      jobs[k].mountId,
                      jobs[k].index,
                      ends[1],
                      start + page + (k + 2) * stack,
                      jobs[k].stopsHolding};
    places += jobs[k].place.size() + 1;
  }
  sigset_t all;
  sigset_t old;
  memset(&all, 0xff, sizeof all);
  RawSignalMask(&all, &old);
  long pid = RawCloneOnStack(CLONE_VM | SIGCHLD, start + page + stack, RawAskChildStarts, child);
  RawSignalMask(&old, nullptr);
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    munmap(mapped, bytes);
    errno = static_cast<int>(-pid);
    return false;
  }
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
#ifdef RIREVUVUR_TEST_HOOKS
  gAsideStarted = true;
#endif
  aside->pid = static_cast<pid_t>(pid);
  aside->output = ends[0];
  aside->errors = -1;
  memory->start = start;
  memory->bytes = bytes;
  return true;
}
#endif

/* One asking child, the asks it makes (first and count of them) and how its wait goes. */
struct AskChild {
  RireVuvurAside aside;
  int process = -1;
  std::string stream; /* what it wrote, not yet a whole frame */
  size_t first = 0;
  size_t count = 0;
  bool ended = false;
  bool reaped = false;
  bool gone = false; /* ended, and reaped or never to be: nothing of it runs any more */
  int64_t killedAt = -1;
#ifdef ASK_CHILD_CODE
  SharedAskMemory memory;
#endif
};

/* An ask as the run awaits it. */
struct AskAwaited {
  std::string output; /* its records, unframed */
  bool done = false;
  bool timedOut = false;
};

/* Takes the whole frames at the front of child->stream into the records of their asks; a log line
 * the child wrote (LogToRun) is logged. What is no frame ends the child's stream. */
void TakeFrames(AskChild *child, std::vector<LookTogether> *looks,
                std::vector<AskAwaited> *awaited) {
  std::string &stream = child->stream;
  size_t at = 0;
  while (at < stream.size()) {
    if (stream[at] == kRecordLog) {
      LogHeader header;
      if (at + 1 + sizeof header > stream.size()) {
        break;
      }
      memcpy(&header, stream.data() + at + 1, sizeof header);
      if (at + 1 + sizeof header + header.length > stream.size()) {
        break;
      }
      std::string text = stream.substr(at + 1 + sizeof header, header.length);
      bool ended = !text.empty() && text.back() == '\n';
      Log_Level(static_cast<uint32_t>(header.level), "%s%s", text.c_str(), ended ? "" : "\n");
      at += 1 + sizeof header + header.length;
      continue;
    }
    FrameHeader header;
    if (stream[at] != kRecordFramed) {
      Log("LIBFUSE   : Process %d wrote what is no record.\n", static_cast<int>(child->aside.pid));
      at = stream.size();
      break;
    }
    if (at + 1 + sizeof header > stream.size()) {
      break;
    }
    memcpy(&header, stream.data() + at + 1, sizeof header);
    if (at + 1 + sizeof header + header.length > stream.size()) {
      break;
    }
    std::string record = stream.substr(at + 1 + sizeof header, header.length);
    at += 1 + sizeof header + header.length;
    if (header.index >= child->count || record.empty()) {
      continue;
    }
    size_t ask = child->first + header.index;
    if (record[0] == kRecordNoThread && record.size() == 1 + sizeof(int)) {
      memcpy(&(*looks)[ask].outcome.startError, record.data() + 1, sizeof(int));
      Warning("Could not start a thread: %s\n",
              Err_ErrnoToString((*looks)[ask].outcome.startError));
      (*awaited)[ask].done = true;
    } else {
      (*awaited)[ask].output += record;
    }
  }
  stream.erase(0, at);
}

/* The asks of looks (their places and mounts in jobs), made by children of kMostAsksInOneChild
 * threads each: all children are started before any is awaited, and each ask is given its wait
 * (RireVuvurLookWaitMsIn the mount it has reached, within what is left of the run's budget) from
 * one start, so that the asks cost the run one wait however many do not answer; the run is
 * charged what they took, once. A child is killed once none of its asks is awaited any more. An
 * ask left waiting shortens the wait of later looks into its mount. A thread each costs the run
 * far less than a process each: a listing of many disks asks every one of them. */
void AskDaemonsSideBySide(std::vector<LookTogether> *looks, std::vector<DaemonAskJob> *jobs) {
  int64_t firstStart = AsideNowMs();
  int budgetLeft = RireVuvurLookBudgetLeftMs();
  std::vector<AskAwaited> awaited(looks->size());
  std::vector<AskChild> children;
  for (size_t first = 0; first < looks->size(); first += kMostAsksInOneChild) {
    AskChild child;
    child.first = first;
    child.count = std::min(kMostAsksInOneChild, looks->size() - first);
    children.push_back(std::move(child));
  }
  bool anyStarted = false;
  for (AskChild &child : children) {
    std::vector<DaemonAskJob> mine(jobs->begin() + static_cast<long>(child.first),
                                   jobs->begin() + static_cast<long>(child.first + child.count));
    bool started = false;
#ifdef ASK_CHILD_CODE
    started = budgetLeft > 0 && StartAskChildSharing(&child.aside, &child.memory, mine);
    if (!started && budgetLeft > 0) {
      Log("LIBFUSE   : No child sharing the run's memory could be started (%s); one is forked.\n",
          Err_ErrnoToString(errno));
    }
#endif
    started =
        started || (budgetLeft > 0 && RireVuvurStartAside(&child.aside, false, -1, [&mine](int) {
                      return AskDaemonsInThreads(&mine);
                    }));
    int startError = errno != 0 ? errno : EAGAIN;
    for (size_t i = child.first; i < child.first + child.count; i++) {
      (*looks)[i].outcome = RireVuvurFileLook();
      (*looks)[i].outcome.skipped = budgetLeft <= 0;
      (*looks)[i].outcome.startError = started || budgetLeft <= 0 ? 0 : startError;
      awaited[i].done = !started;
    }
    if (!started && budgetLeft > 0) {
      Warning("Could not start a process: %s\n", Err_ErrnoToString(startError));
    }
    child.ended = !started;
    if (started) {
      child.process = static_cast<int>(syscall(SYS_pidfd_open, child.aside.pid, 0));
      anyStarted = true;
    }
  }
#ifdef RIREVUVUR_TEST_HOOKS
  // The tests' build alone: the run held up once its asks are started, for a test to act while
  // an ask holds its mount (the run goes on when the test lets it).
  if (anyStarted && !jobs->empty() && jobs->front().stopsHolding) {
    raise(SIGSTOP);
  }
#endif
  int64_t start = AsideNowMs();
  auto deadlineOf = [start, budgetLeft](const std::string &sofar) {
    long mountId = -1;
    bool named = ReadRecords(sofar, sizeof(int), &mountId, nullptr);
    int wait = named ? RireVuvurLookWaitMsIn(mountId) : RIREVUVUR_LOOK_WAIT_MS;
    return start + (wait < budgetLeft ? wait : budgetLeft);
  };
  std::vector<struct pollfd> watched;
  for (;;) {
    // Ended first, read after: all a child wrote before its end is taken before its asks are
    // judged.
    for (AskChild &child : children) {
      if (child.ended) {
        continue;
      }
      int status = 0;
      pid_t reaped = waitpid(child.aside.pid, &status, WNOHANG);
      child.ended = reaped == child.aside.pid || (reaped < 0 && errno == ECHILD);
      child.reaped = reaped == child.aside.pid;
      child.gone = child.ended;
    }
    for (AskChild &child : children) {
      if (child.aside.output >= 0) {
        TakeFromPipe(&child.aside.output, &child.stream, STDOUT_FILENO);
        TakeFrames(&child, looks, &awaited);
      }
    }
    int64_t now = AsideNowMs();
    int64_t until = -1;
    watched.clear();
    bool withoutProcess = false;
    for (AskChild &child : children) {
      bool pending = false;
      for (size_t i = child.first; i < child.first + child.count; i++) {
        AskAwaited &ask = awaited[i];
        if (ask.done) {
          continue;
        }
        std::string answer;
        long mountId = -1;
        ReadRecords(ask.output, sizeof(int), &mountId, &answer);
        int64_t deadline = deadlineOf(ask.output);
        if (answer.size() == sizeof(int) || child.ended) {
          ask.done = true;
        } else if (now >= deadline) {
          ask.done = true;
          ask.timedOut = true;
        } else {
          pending = true;
          until = until < 0 || deadline < until ? deadline : until;
        }
      }
      if (child.ended) {
        continue;
      }
      if (!pending && child.killedAt < 0) {
        // Its asks are done: whatever of it still waits on a daemon is ended.
        uid_t saved = Id_BeginRoot();
        kill(child.aside.pid, SIGKILL);
        Id_EndRoot(saved);
        child.killedAt = now;
      }
      // A second to go once killed: one held in the kernel is left.
      if (child.killedAt >= 0 && now >= child.killedAt + 1000) {
        child.ended = true;
        continue;
      }
      if (child.killedAt >= 0) {
        until = until < 0 || child.killedAt + 1000 < until ? child.killedAt + 1000 : until;
      }
      for (int fd : {child.aside.output, child.process}) {
        if (fd >= 0) {
          watched.push_back({fd, POLLIN, 0});
        }
      }
      withoutProcess = withoutProcess || child.process < 0;
    }
    if (until < 0) {
      break;
    }
    // Without a process descriptor a child's end is looked for every 10 ms.
    int64_t left = std::max<int64_t>(until - now, 0);
    if (withoutProcess && left > 10) {
      left = 10;
    }
    if (poll(watched.data(), watched.size(), static_cast<int>(left)) < 0 && errno != EINTR) {
      break;
    }
  }
  if (anyStarted) {
    SpendOnLook(start);
  }
  for (AskChild &child : children) {
    CloseIfOpen(&child.aside.output);
    CloseIfOpen(&child.process);
    if (child.aside.pid > 0 && !child.reaped && child.killedAt >= 0) {
      Log("LIBFUSE   : Process %d does not end; it is left behind.\n",
          static_cast<int>(child.aside.pid));
    }
#ifdef ASK_CHILD_CODE
    // What a child that shares the run's memory runs on is the child's until it is gone.
    if (child.memory.start != nullptr && child.gone) {
      munmap(child.memory.start, child.memory.bytes);
    }
#endif
  }
  int unanswered = 0;
  for (size_t i = 0; i < looks->size(); i++) {
    LookTogether &look = (*looks)[i];
    AskAwaited &ask = awaited[i];
    if (look.outcome.skipped || look.outcome.startError != 0) {
      unanswered++;
      continue;
    }
    look.outcome.waitedMs = static_cast<int>(deadlineOf(ask.output) - start);
    std::string got;
    look.named = ReadRecords(ask.output, sizeof(int), &look.mountId, &got);
    if (ask.timedOut && RireVuvurLookWaitMsIn(look.mountId) != kLookWaitAfterOneLeftMs) {
      gMountsLeft.push_back(look.named ? look.mountId : -1);
    }
    if (got.size() == sizeof(int)) {
      look.answer = got;
      look.outcome.answered = true;
    } else {
      unanswered++;
    }
  }
  if (!looks->empty()) {
    Log("LIBFUSE   : %zu looks at disk daemons made side by side in %lld ms; %d of them did not "
        "answer or were not made.\n",
        looks->size(), static_cast<long long>(AsideNowMs() - firstStart), unanswered);
  }
}

}  // namespace

void RireVuvurAskDaemonsAside(std::vector<RireVuvurDaemonAsk> *asks) {
  std::vector<LookTogether> looks(asks->size());
  std::vector<DaemonAskJob> jobs;
  bool stopsHolding = false;
#ifdef RIREVUVUR_TEST_HOOKS
  stopsHolding = FuseCommonTestHookArmed("RIREVUVUR_TEST_ASK_HOLDS_MOUNT");
#endif
  for (const RireVuvurDaemonAsk &ask : *asks) {
    jobs.push_back({ask.place, ask.mountId,
                    static_cast<uint32_t>(jobs.size() % kMostAsksInOneChild), stopsHolding});
  }
  AskDaemonsSideBySide(&looks, &jobs);
  for (size_t i = 0; i < looks.size(); i++) {
    RireVuvurDaemonAsk &ask = (*asks)[i];
    const LookTogether &look = looks[i];
    ask.waitedMs = look.outcome.waitedMs;
    int said = 0;
    if (look.outcome.answered) {
      memcpy(&said, look.answer.data(), sizeof said);
    }
    if (said == kDaemonAnswered) {
      ask.answer = RireVuvurDaemonAsk::kAnswers;
    } else if (said == kDaemonCutOff) {
      ask.answer = RireVuvurDaemonAsk::kCutOff;
    } else if (!look.outcome.answered && look.outcome.startError == 0 && !look.outcome.skipped &&
               look.named && look.mountId == ask.mountId) {
      // Left waiting in the daemon's own mount, which it had reached.
      ask.answer = RireVuvurDaemonAsk::kSilent;
      Log("LIBFUSE   : The daemon of the mount at %s did not answer within %d ms.\n",
          RireVuvur_Printable(ask.place).c_str(), ask.waitedMs);
    } else {
      ask.answer = RireVuvurDaemonAsk::kNotAsked;
    }
  }
}

void RireVuvurWarnUnanswered(const std::string &path, const RireVuvurFileLook *look) {
  if (look->skipped) {
    Warning("'%s' was not looked at: this run has spent its %d seconds of looks.\n",
            RireVuvur_Printable(path).c_str(), gLookBudgetMs / 1000);
    return;
  }
  Warning("'%s' did not answer within %g seconds.\n", RireVuvur_Printable(path).c_str(),
          look->waitedMs / 1000.0);
}

namespace {

/* The caller's limits that the run lifted for itself and gives back to the daemon. */
struct CallersLimit {
  int resource;
  struct rlimit limit;
};
std::vector<CallersLimit> gCallersLimits;

/* As root: the soft limit of resource at least minimum (the hard one raised to it when lower);
 * with keep, the caller's limit is noted to be given back to the daemon. */
void RaiseLimit(int resource, rlim_t minimum, bool keep) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0) {
    return;
  }
  if (keep) {
    gCallersLimits.push_back({resource, limit});
  }
  if (limit.rlim_cur != RLIM_INFINITY && (minimum == RLIM_INFINITY || limit.rlim_cur < minimum)) {
    struct rlimit raised = limit;
    raised.rlim_cur = minimum;
    if (raised.rlim_max != RLIM_INFINITY &&
        (minimum == RLIM_INFINITY || raised.rlim_max < minimum)) {
      raised.rlim_max = minimum;
    }
    if (setrlimit(resource, &raised) != 0 && raised.rlim_max != limit.rlim_max) {
      // Not allowed to raise the hard limit: as far as it goes.
      raised.rlim_max = limit.rlim_max;
      raised.rlim_cur = limit.rlim_max;
      setrlimit(resource, &raised);
    }
  }
}

/* Her nice value, scheduling policy, I/O priority, timer slack and interval timers survive exec,
 * and so reach root's children: an idle class would starve a partition's write-back behind her
 * other work, a timer would end the run (or mount(8)) with its signal. They go back to what a
 * process of the system starts with. As root: lowering the nice value needs it. */
void ResetScheduling(void) {
  struct sched_param normal = {};
  sched_setscheduler(0, SCHED_OTHER, &normal);
  setpriority(PRIO_PROCESS, 0, 0);
  // The best-effort class at the priority of nice 0: what a process that never set one gets.
  constexpr int kIoPriorityClassShift = 13;
  constexpr int kIoPriorityWhoProcess = 1;
  constexpr int kIoPriorityClassNone = 0;
  syscall(SYS_ioprio_set, kIoPriorityWhoProcess, 0, kIoPriorityClassNone << kIoPriorityClassShift);
  prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
  struct itimerval none = {};
  for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
    setitimer(timer, &none, nullptr);
  }
}

}  // namespace

int RireVuvur_ResetRunState(void) {
  // Ignored signals and the blocked mask are all a caller hands a program across exec (handlers
  // are not): a signal she ignored would be ignored by mount(8) and umount(8) too, and one she
  // blocked would stay pending in them. Handlers set before main (the sanitizers') are kept.
  for (int number = 1; number < NSIG; number++) {
    struct sigaction action;
    if (sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      signal(number, SIG_DFL);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Where her file-size limit stays (the host denies root the raising of it, below), a write past
  // it (the log's first line, under `ulimit -f 0`) fails with EFBIG instead of ending the run
  // silently. The run's children start with every signal at its default.
  signal(SIGXFSZ, SIG_IGN);

  // A set-uid program dumps no core, whatever the caller allows.
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  ResetScheduling();
  // A limit the caller set low would end the run (SIGXFSZ, SIGXCPU) or fail it between two steps
  // that belong together: an info file half written, a loop attached and not mounted, umount(8)
  // cut short. The file-size and CPU-time limits are hers again in her disk's daemon, which writes
  // her files at her bidding for as long as it lives; the rest are no bound on what she may do
  // (she can lift them for any process of hers), only on what the run can finish. The process
  // limit is kept: a fork that fails is reported as such.
  constexpr rlim_t kStackMinimum = 8 << 20;
  gCallersLimits.clear();
  RaiseLimit(RLIMIT_FSIZE, RLIM_INFINITY, true);
  RaiseLimit(RLIMIT_CPU, RLIM_INFINITY, true);
  RaiseLimit(RLIMIT_AS, RLIM_INFINITY, false);
  RaiseLimit(RLIMIT_DATA, RLIM_INFINITY, false);
  RaiseLimit(RLIMIT_STACK, kStackMinimum, false);
  RaiseLimit(RLIMIT_NOFILE, RIREVUVUR_OPEN_FILES_WANTED, false);
  // The rest would bound mount(8), the file systems' helpers and the run's own locks and timers
  // as they bound her: pages a helper locks, queued signals, file locks, message queues.
  constexpr rlim_t kLockedMemoryMinimum = 8 << 20;
  constexpr rlim_t kQueuedSignalsMinimum = 4096;
  constexpr rlim_t kMessageQueueMinimum = 819200;
  RaiseLimit(RLIMIT_MEMLOCK, kLockedMemoryMinimum, false);
  RaiseLimit(RLIMIT_SIGPENDING, kQueuedSignalsMinimum, false);
  RaiseLimit(RLIMIT_MSGQUEUE, kMessageQueueMinimum, false);
  RaiseLimit(RLIMIT_LOCKS, RLIM_INFINITY, false);
  RaiseLimit(RLIMIT_RSS, RLIM_INFINITY, false);
  RaiseLimit(RLIMIT_RTTIME, RLIM_INFINITY, false);
  // Where root may not raise a hard limit (a system without that capability), a run with too few
  // descriptors would fail part-way, in whichever step ran out, and say something else.
  struct rlimit openFiles;
  if (getrlimit(RLIMIT_NOFILE, &openFiles) == 0 && openFiles.rlim_cur != RLIM_INFINITY &&
      openFiles.rlim_cur < RIREVUVUR_OPEN_FILES_NEEDED) {
    return EMFILE;
  }
  // Likewise her file-size limit: one too small for the run's records would fail it at its first
  // lock file, in a word about something else.
  struct rlimit fileSize;
  return getrlimit(RLIMIT_FSIZE, &fileSize) == 0 && fileSize.rlim_cur != RLIM_INFINITY &&
                 fileSize.rlim_cur < RIREVUVUR_FILE_SIZE_NEEDED
             ? EFBIG
             : 0;
}

void RireVuvurRestoreCallersLimits(void) {
  for (const CallersLimit &callers : gCallersLimits) {
    setrlimit(callers.resource, &callers.limit);
  }
}

int RireVuvurLookBudgetLeftMs(void) {
  int64_t left = gLookBudgetMs - gLookSpentMs;
  return left > 0 ? static_cast<int>(left) : 0;
}

int RireVuvurSetLookBudget(int budgetMs) {
  int previous = gLookBudgetMs;
  gLookBudgetMs = budgetMs > 0 ? budgetMs : RIREVUVUR_RUN_LOOK_BUDGET_MS;
  gLookSpentMs = 0;
  gUnmountSpentMs = 0;
  gAsksSpentMs = 0;
  gWaitsRanOut = 0;
  gWaitsRanOutMs = 0;
  gLongestWaitRanOutMs = 0;
  gMountsLeft.clear();
  gLoopsLetGo.clear();
  RireVuvurForgetRecordWaits();
  return previous;
}

int RireVuvurLookWaitWithinBudget(int wantedMs) {
  return WaitWithinBudget(wantedMs);
}

void RireVuvurSpendOnLook(int64_t startMs) {
  SpendOnLook(startMs);
}

int RireVuvurUnmountWaitLeftMs(void) {
  int64_t left = RireVuvurDaemonEndWaitMs() - gUnmountSpentMs;
  return left > 0 ? static_cast<int>(left) : 0;
}

void RireVuvurSpendOnUnmount(int64_t startMs) {
  int64_t took = AsideNowMs() - startMs;
  gUnmountSpentMs += took > 0 ? took : 0;
}

int RireVuvurAsksWaitLeftMs(void) {
  int64_t left = RireVuvurDaemonEndWaitMs() - gAsksSpentMs;
  return left > 0 ? static_cast<int>(left) : 0;
}

void RireVuvurSpendOnAsks(int64_t startMs) {
  int64_t took = AsideNowMs() - startMs;
  gAsksSpentMs += took > 0 ? took : 0;
}

void RireVuvurNoteWaitRanOut(int64_t givenMs) {
  givenMs = givenMs > 0 ? givenMs : 0;
  gWaitsRanOut++;
  gWaitsRanOutMs += givenMs;
  gLongestWaitRanOutMs = givenMs > gLongestWaitRanOutMs ? givenMs : gLongestWaitRanOutMs;
}

RireVuvurRunWaits RireVuvurWaitsSoFar(void) {
  RireVuvurRunWaits waits;
  waits.ranOut = gWaitsRanOut;
  waits.givenMs = gWaitsRanOutMs;
  waits.longestMs = gLongestWaitRanOutMs;
  waits.looksSpentMs = gLookSpentMs;
  return waits;
}

void RireVuvur_LogRunsWaits(void) {
  Log("RIREVUVUR: The run's waits: %d ran to their deadlines, given %lld ms in all, the longest "
      "%lld ms; its looks spent %lld ms of %d, its unmounts %lld ms of %d.\n",
      gWaitsRanOut, static_cast<long long>(gWaitsRanOutMs),
      static_cast<long long>(gLongestWaitRanOutMs), static_cast<long long>(gLookSpentMs),
      gLookBudgetMs, static_cast<long long>(gUnmountSpentMs), RireVuvurDaemonEndWaitMs());
}

void RireVuvurNoteLoopLetGo(uint64_t diskID) {
  if (std::find(gLoopsLetGo.begin(), gLoopsLetGo.end(), diskID) == gLoopsLetGo.end()) {
    gLoopsLetGo.push_back(diskID);
  }
}

bool RireVuvurTakeLoopLetGo(uint64_t diskID) {
  auto found = std::find(gLoopsLetGo.begin(), gLoopsLetGo.end(), diskID);
  if (found == gLoopsLetGo.end()) {
    return false;
  }
  gLoopsLetGo.erase(found);
  return true;
}

char *RireVuvurLookRealPath(const char *path, RireVuvurFileLook *look) {
  struct Answer {
    int error;
    char path[PATH_MAX];
  };
  Answer answer = {};
  std::string name = path;
  LookAside(
      [&name](int out, int) {
        ReportWay(name.c_str(), out);
        Answer found = {};
        char *real = Posix_RealPath(name.c_str());
        found.error = real == nullptr ? errno : 0;
        if (real != nullptr && strlen(real) < sizeof found.path) {
          memcpy(found.path, real, strlen(real) + 1);
        } else if (real != nullptr) {
          found.error = ENAMETOOLONG;
        }
        free(real);
        SendRecord(out, kRecordAnswer, &found, sizeof found);
      },
      &answer, sizeof answer, look);
  if (!look->answered) {
    if (look->startError == 0) {
      RireVuvurWarnUnanswered(path, look);
    }
    return nullptr;
  }
  look->error = answer.error;
  return answer.error != 0 ? nullptr : Util_SafeStrdup(answer.path);
}

int RireVuvurCheckMountPointAside(const char *path, RireVuvurFileLook *look) {
  int answer = 0;
  std::string name = path;
  LookAside(
      [&name](int out, int) {
        ReportWay(name.c_str(), out);
        int error = RireVuvurCheckMountPoint(name.c_str());
        SendRecord(out, kRecordAnswer, &error, sizeof error);
      },
      &answer, sizeof answer, look);
  if (!look->answered) {
    if (look->startError == 0) {
      RireVuvurWarnUnanswered(path, look);
      return ETIMEDOUT;
    }
    return look->startError;
  }
  look->error = answer;
  return answer;
}

namespace {

/* What open gives for path, made in a child left after its wait and handed back over a socket;
 * -1 with *look telling why (look->error: the open's errno). */
int OpenAside(const char *path, const std::function<int(const char *name)> &open,
              RireVuvurFileLook *look) {
  int ends[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) {
    look->answered = false;
    look->startError = errno;
    Warning("Could not start a process: %s\n", Err_ErrnoToString(look->startError));
    return -1;
  }
  int answer = 0;
  std::string name = path;
  LookAside(
      [&name, &open](int out, int sendEnd) {
        ReportWay(name.c_str(), out);
        int fd = open(name.c_str());
        int error = fd >= 0 ? 0 : errno;
        if (fd >= 0) {
          char control[CMSG_SPACE(sizeof(int))] = {};
          char byte = 0;
          struct iovec data = {&byte, 1};
          struct msghdr message = {};
          message.msg_iov = &data;
          message.msg_iovlen = 1;
          message.msg_control = control;
          message.msg_controllen = sizeof control;
          struct cmsghdr *header = CMSG_FIRSTHDR(&message);
          header->cmsg_level = SOL_SOCKET;
          header->cmsg_type = SCM_RIGHTS;
          header->cmsg_len = CMSG_LEN(sizeof(int));
          memcpy(CMSG_DATA(header), &fd, sizeof fd);
          error = sendmsg(sendEnd, &message, 0) == 1 ? 0 : errno;
        }
        SendRecord(out, kRecordAnswer, &error, sizeof error);
      },
      &answer, sizeof answer, look, ends[1]);
  // The child's end is closed in the run before anything is received: the child kept its own.
  close(ends[1]);
  int fd = -1;
  if (look->answered && answer == 0) {
    char control[CMSG_SPACE(sizeof(int))] = {};
    char byte = 0;
    struct iovec data = {&byte, 1};
    struct msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(ends[0], &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) == 1) {
      struct cmsghdr *header = CMSG_FIRSTHDR(&message);
      if (header != nullptr && header->cmsg_level == SOL_SOCKET &&
          header->cmsg_type == SCM_RIGHTS && header->cmsg_len == CMSG_LEN(sizeof(int))) {
        memcpy(&fd, CMSG_DATA(header), sizeof fd);
      }
    }
    answer = fd >= 0 ? 0 : EIO;
  }
  close(ends[0]);
  look->error = answer;
  if (!look->answered && look->startError == 0) {
    RireVuvurWarnUnanswered(path, look);
  }
  return fd;
}

}  // namespace

int RireVuvurOpenDirectoryAside(const char *path, RireVuvurFileLook *look) {
  // No link is followed anywhere on the way: a folder swapped for one is refused.
  return OpenAside(
      path, [](const char *name) { return RireVuvurOpenFolderWithoutLinks(name, O_RDONLY); }, look);
}

int RireVuvurOpenFileAsRootAside(const char *path, int flags, RireVuvurFileLook *look) {
  return OpenAside(
      path,
      [flags](const char *name) {
        (void)Id_BeginRoot();
        return Posix_Open(name, flags | O_NOFOLLOW | O_CLOEXEC);
      },
      look);
}

char *RireVuvurMountPointRealPath(const char *mountPoint, int *result, long *mountId) {
  struct Answer {
    int error;
    long mountId;
    char path[PATH_MAX];
  };
  Answer answer = {};
  std::string name = mountPoint;
  RireVuvurFileLook look;
  LookAside(
      [&name](int out, int) {
        ReportWay(name.c_str(), out);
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
        SendRecord(out, kRecordAnswer, &found, sizeof found);
      },
      &answer, sizeof answer, &look);
  if (mountId != nullptr) {
    *mountId = look.answered ? answer.mountId : -1;
  }
  if (look.startError != 0) {
    *result = RIREVUVUR_SYSTEM;
    return nullptr;
  }
  if (!look.answered) {
    RireVuvurWarnUnanswered(mountPoint, &look);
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

namespace {

/* question asked aside about path (its way reported first): its answer (0 or more), or -1 when it
 * gave none in time or no child could be made (*look tells which; a missing answer reported). */
int AskAside(const char *path, const std::function<int()> &question, RireVuvurFileLook *look) {
  int answer = -1;
  std::string name = path;
  LookAside(
      [&name, &question](int out, int) {
        ReportWay(name.c_str(), out);
        int value = question();
        SendRecord(out, kRecordAnswer, &value, sizeof value);
      },
      &answer, sizeof answer, look);
  if (!look->answered) {
    if (look->startError == 0) {
      RireVuvurWarnUnanswered(path, look);
    }
    return -1;
  }
  return answer;
}

}  // namespace

int RireVuvurDiskLockedAside(const char *name, RireVuvurFileLook *look) {
  std::string disk = name;
  return AskAside(
      name,
      [&disk] {
        int lockError = 0;
        return FileLock_IsLockedByLiving(disk.c_str(), &lockError, nullptr) || lockError != 0 ? 1
                                                                                              : 0;
      },
      look);
}

int RireVuvurDiskModifySafeAside(const char *canonical, RireVuvurFileLook *look) {
  std::string disk = canonical;
  return AskAside(
      canonical, [&disk] { return Snapshot_CheckDiskModifySafe(disk.c_str()) ? 1 : 0; }, look);
}

namespace {

/* A child that opened a disk's flat file and reads sectors of it on request. The whole read (the
 * open and every request) is one look with one deadline: RIREVUVUR_TABLE_READ_WAIT_MS (the shorter
 * wait in a mount where a look was left), within the run's budget; a child that has not answered
 * by then is left, failing every later read. Its output is records: the mounts on its way
 * (kRecordMount), then what the open found (kRecordAnswer), then one kRecordSectors per request
 * (a length, then that many bytes). */
constexpr char kRecordSectors = 's';
constexpr uint64_t kMostBytesPerRead = 1 << 20;

struct SectorReader {
  RireVuvurAside aside;
  int requests = -1; /* the run's end of the request pipe */
  std::string pending;
  long mountId = -1;
  bool named = false;
  bool failed = false;
  const char *path = nullptr;
  int64_t start = 0; /* when the read began */
  int waitMs = 0;    /* the whole read's wait, within the run's budget */
};

/* The whole read's deadline: its wait, shortened once the child names a mount where a look was
 * left. */
int64_t ReaderDeadline(const SectorReader *reader) {
  int wait = reader->waitMs;
  if (reader->named && RireVuvurLookWaitMsIn(reader->mountId) == kLookWaitAfterOneLeftMs &&
      kLookWaitAfterOneLeftMs < wait) {
    wait = kLookWaitAfterOneLeftMs;
  }
  return reader->start + wait;
}

/* Waits until pending holds bytes, reading the child's output and the mounts it names; false once
 * the child did not give them by the read's deadline (it is left then). */
bool ReaderTake(SectorReader *reader, size_t bytes) {
  if (reader->failed) {
    return false;
  }
  for (;;) {
    // Mount records come before anything else the child writes.
    while (!reader->pending.empty() && reader->pending[0] == kRecordMount &&
           reader->pending.size() >= 1 + sizeof(long)) {
      memcpy(&reader->mountId, reader->pending.data() + 1, sizeof(long));
      reader->named = true;
      reader->pending.erase(0, 1 + sizeof(long));
    }
    bool mountRecordPending = !reader->pending.empty() && reader->pending[0] == kRecordMount;
    if (!mountRecordPending && reader->pending.size() >= bytes) {
      return true;
    }
    int64_t deadline = ReaderDeadline(reader);
    int64_t now = AsideNowMs();
    if (reader->aside.output < 0 || now >= deadline) {
      break;
    }
    struct pollfd readable = {reader->aside.output, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(deadline - now)) < 0 && errno != EINTR) {
      break;
    }
    TakeFromPipe(&reader->aside.output, &reader->pending, -1);
  }
  reader->failed = true;
  if (reader->aside.output >= 0) {
    RireVuvurFileLook look;
    look.waitedMs = static_cast<int>(ReaderDeadline(reader) - reader->start);
    RireVuvurWarnUnanswered(reader->path, &look);
    if (RireVuvurLookWaitMsIn(reader->mountId) != kLookWaitAfterOneLeftMs) {
      gMountsLeft.push_back(reader->named ? reader->mountId : -1);
    }
  }
  return false;
}

int ReaderRead(void *context, uint64_t firstSector, uint64_t sectorCount, void *buffer) {
  auto *reader = static_cast<SectorReader *>(context);
  constexpr uint64_t kSector = 512;
  if (sectorCount == 0 || sectorCount > kMostBytesPerRead / kSector ||
      firstSector > UINT64_MAX / kSector) {
    return 0;
  }
  uint64_t request[2] = {firstSector * kSector, sectorCount * kSector};
  if (reader->failed || write(reader->requests, request, sizeof request) != sizeof request) {
    return 0;
  }
  uint64_t length = 0;
  if (!ReaderTake(reader, 1 + sizeof length) || reader->pending[0] != kRecordSectors) {
    reader->failed = true;
    return 0;
  }
  memcpy(&length, reader->pending.data() + 1, sizeof length);
  if (length > request[1] || !ReaderTake(reader, 1 + sizeof length + length)) {
    reader->failed = true;
    return 0;
  }
  memcpy(buffer, reader->pending.data() + 1 + sizeof length, length);
  reader->pending.erase(0, 1 + sizeof length + length);
  // A short read is a failed one: the table reader wants every byte it asked for.
  return length == request[1] ? static_cast<int>(length > INT32_MAX ? INT32_MAX : length) : 0;
}

}  // namespace

int RireVuvurReadPartitionsAside(const char *flatPath, PartitionList **list) {
  *list = nullptr;
  if (RireVuvurLookBudgetLeftMs() <= 0) {
    RireVuvurFileLook skipped;
    skipped.skipped = true;
    RireVuvurWarnUnanswered(flatPath, &skipped);
    return RIREVUVUR_SYSTEM;
  }
  int requestPipe[2] = {-1, -1};
  if (pipe2(requestPipe, O_CLOEXEC) != 0) {
    Warning("Could not start a process: %s\n", Err_ErrnoToString(errno));
    return RIREVUVUR_SYSTEM;
  }
  SectorReader reader;
  reader.path = flatPath;
  reader.start = AsideNowMs();
  reader.waitMs = WaitWithinBudget(RIREVUVUR_TABLE_READ_WAIT_MS);
  std::string name = flatPath;
  bool started = RireVuvurStartAside(&reader.aside, false, requestPipe[0], [&name](int requests) {
    ReportWay(name.c_str(), STDOUT_FILENO);
    struct {
      int error;
      int64_t size;
    } opened = {0, -1};
    int fd = Posix_Open(name.c_str(), O_RDONLY | O_CLOEXEC);
    opened.error = fd < 0 ? errno : 0;
    opened.size = fd < 0 ? -1 : lseek(fd, 0, SEEK_END);
    if (fd >= 0 && opened.size < 0) {
      opened.error = errno;
    }
    SendRecord(STDOUT_FILENO, kRecordAnswer, &opened, sizeof opened);
    uint64_t request[2];
    std::string data;
    while (fd >= 0 && read(requests, request, sizeof request) == sizeof request) {
      data.resize(request[1] <= kMostBytesPerRead ? request[1] : 0);
      ssize_t got = data.empty() ? 0 : pread(fd, data.data(), data.size(), request[0]);
      uint64_t length = got > 0 ? static_cast<uint64_t>(got) : 0;
      SendRecord(STDOUT_FILENO, kRecordSectors, &length, sizeof length);
      WriteAll(STDOUT_FILENO, data.data(), length);
    }
    return 0;
  });
  int startError = errno;
  close(requestPipe[0]);
  reader.requests = requestPipe[1];
  if (!started) {
    close(reader.requests);
    Warning("Could not start a process: %s\n", Err_ErrnoToString(startError));
    return RIREVUVUR_SYSTEM;
  }
  struct {
    int error;
    int64_t size;
  } opened = {EIO, -1};
  int result = RIREVUVUR_SUCCESS;
  if (!ReaderTake(&reader, 1 + sizeof opened) || reader.pending[0] != kRecordAnswer) {
    result = RIREVUVUR_SYSTEM;
  } else {
    memcpy(&opened, reader.pending.data() + 1, sizeof opened);
    reader.pending.erase(0, 1 + sizeof opened);
    if (opened.error != 0) {
      Log("LIBFUSE   : Failed to open '%s' : %s\n", RireVuvur_Printable(flatPath).c_str(),
          Err_ErrnoToString(opened.error));
      result = opened.error == ENOENT   ? RIREVUVUR_DISK_NOT_MOUNTED
               : opened.error == EACCES ? RIREVUVUR_PERM
                                        : RIREVUVUR_SYSTEM;
    } else {
      *list =
          Partition_ReadTable(ReaderRead, &reader, static_cast<uint64_t>(opened.size) / 512, 512);
      result = *list != nullptr ? RIREVUVUR_SUCCESS
               : reader.failed  ? RIREVUVUR_SYSTEM
                                : RIREVUVUR_CANT_READ_PARTS;
      if (*list != nullptr && reader.failed) {
        Partition_FreeList(*list);
        *list = nullptr;
        result = RIREVUVUR_SYSTEM;
      }
    }
  }
  // The end of requests ends a child that answers (its close of the file may still ask the file
  // system, within the read's deadline); one that does not is killed and left.
  close(reader.requests);
  std::string ignored;
  bool waited = false;
  bool timedOut = false;
  RireVuvurAwaitAside(&reader.aside, reader.failed ? AsideNowMs() : ReaderDeadline(&reader),
                      &ignored, &waited, &timedOut);
  SpendOnLook(reader.start);
  return result;
}
