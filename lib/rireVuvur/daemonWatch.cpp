/*
 * The watcher of a disk's daemon: a process of root's, one per daemon, that ends the daemon's FUSE
 * connection once requests have waited on it, while it was stopped, traced or frozen, for the
 * bound in all. A daemon that only takes long (it runs, or waits on its drive or the network) is
 * never cut off: the kernel itself sets no bound on an answer's wait.
 *
 * The watcher knows its connection by the mount the daemon made: the connection's control files
 * are opened while the daemon still holds that mount's own descriptor, so they are that
 * connection's for good (once it goes, they act on nothing, whatever connection takes its number).
 * It knows the daemon by a process descriptor, and ends with it. No user reaches it: its real,
 * effective and saved user ids are root's, it is in pid 1's cgroups and under root's limits.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "err.h"
#include "fuseDaemon.h"
#include "id.h"
#include "log.h"
#include "rireVuvurInt.h"

namespace {

/* The connection's control files ("waiting", "abort"), and the mount of the kernel's control file
 * system they were opened on; -1 when not (yet) taken. */
int gWaitingFile = -1;
int gAbortFile = -1;
unsigned long gConnection = 0;
/* Why the control files could not be taken (0 when they were). */
int gTakeError = 0;
/* The daemon's side of the watcher: its pid, the pipe whose end tells it to go, and the pipe on
 * which it says that it ended the connection. */
pid_t gWatcher = -1;
int gWatcherGo = -1;
int gWatcherSaid = -1;

/* How long the daemon awaits its watcher's end as the daemon ends. */
constexpr int kWatcherEndWaitMs = 2000;
/* How often the daemon looks whether its watcher, not yet root's, was stopped meanwhile, and
 * how long it awaits its word at most: a net for what no look sees, never the judge of a watcher
 * that is only slow to start on a loaded machine. */
constexpr int kWatcherStartLookMs = 100;
constexpr int kWatcherStartNetMs = 600000;

/* The watcher's descriptors, at fixed numbers once it has moved them. */
constexpr int kDaemonFd = 3;  /* the daemon's process descriptor */
constexpr int kProcFd = 4;    /* the daemon's folder of /proc */
constexpr int kWaitingFd = 5; /* the connection's "waiting" */
constexpr int kAbortFd = 6;   /* the connection's "abort" */
constexpr int kGoFd = 7;      /* its end closes as the daemon ends */
constexpr int kSaysFd = 8;    /* to the daemon: the connection was ended */
constexpr int kLogFd = 9;     /* the daemon's log, -1 (closed) when it has none */
constexpr int kWatcherFds = 7;

void CloseIf(int *fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

int64_t NowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/* The connection's count of waiting requests. Its file cannot be read again from its start (no
 * seek): it is opened anew each time through the descriptor held, which stays that connection's
 * file whatever connection takes its number later (and then reads nothing). */
long WaitingRequests(void) {
  int fd = open(("/proc/self/fd/" + std::to_string(kWaitingFd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  char buffer[64];
  ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  buffer[got > 0 ? got : 0] = '\0';
  return strtol(buffer, nullptr, 10);
}

/* The file name of at, read whole ("" when it cannot be). */
std::string ReadFileAt(int at, const std::string &name) {
  int fd = openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return "";
  }
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

std::vector<std::string> Lines(const std::string &text, char separator = '\n') {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(separator, at);
    end = end == std::string::npos ? text.size() : end;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

/* Says text in the daemon's log, through the descriptor inherited (never a name: the log lies in
 * a folder of the user's), in the log's own form. */
void Say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *format, ...) {
  if (fcntl(kLogFd, F_GETFD) < 0) {
    return;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char line[1024];
  int used = snprintf(line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ| rireVuvur-watch| ",
                      utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                      utc.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
  va_list arguments;
  va_start(arguments, format);
  int more = vsnprintf(line + used, sizeof line - static_cast<size_t>(used), format, arguments);
  va_end(arguments);
  size_t length = std::min(sizeof line - 1, static_cast<size_t>(used + std::max(more, 0)));
  (void)!write(kLogFd, line, length);
}

/* Where this namespace mounts the cgroup hierarchies a freeze is told in: the unified one and
 * cgroup v1's freezer (its place, and the cgroup its mount shows as its root). */
struct Hierarchies {
  std::string unifiedPlace, unifiedRoot;
  std::string freezerPlace, freezerRoot;
};

Hierarchies FindHierarchies(void) {
  Hierarchies found;
  int self = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  std::string table;
  if (self >= 0) {
    char buffer[65536];
    for (ssize_t got; (got = read(self, buffer, sizeof buffer)) > 0;) {
      table.append(buffer, static_cast<size_t>(got));
    }
    close(self);
  }
  for (const std::string &line : Lines(table)) {
    std::vector<std::string> fields = Lines(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) {
      continue;
    }
    // The places of cgroup mounts hold no escaped characters the kernel would show ("\040").
    if (fields[4].find('\\') != std::string::npos || fields[3].find('\\') != std::string::npos) {
      continue;
    }
    if (*(dash + 1) == "cgroup2" && found.unifiedPlace.empty()) {
      found.unifiedPlace = fields[4];
      found.unifiedRoot = fields[3];
    } else if (*(dash + 1) == "cgroup" && found.freezerPlace.empty()) {
      std::vector<std::string> options = Lines(*(dash + 3), ',');
      if (std::find(options.begin(), options.end(), "freezer") != options.end()) {
        found.freezerPlace = fields[4];
        found.freezerRoot = fields[3];
      }
    }
  }
  return found;
}

/* The folder of cgroup path (as /proc shows it) under a hierarchy mounted at place with root,
 * "" when it lies outside. */
std::string CgroupFolder(const std::string &place, const std::string &root,
                         const std::string &path) {
  std::string below = root == "/" ? "" : root;
  if (place.empty() || path.compare(0, below.size(), below) != 0 ||
      (path.size() > below.size() && path[below.size()] != '/')) {
    return "";
  }
  return place + path.substr(below.size());
}

/* The state letter of a process's or thread's stat text ('?' when it holds none). */
char StateIn(const std::string &stat) {
  // "pid (name) S ...": the name may hold anything, its last ')' ends it.
  size_t close = stat.rfind(") ");
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

/* Whether any thread of the daemon is stopped or stopped by a tracer. */
bool AThreadIsStopped(void) {
  int tasks = openat(kProcFd, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *list = tasks >= 0 ? fdopendir(tasks) : nullptr;
  if (list == nullptr) {
    if (tasks >= 0) {
      close(tasks);
    }
    return false;
  }
  bool stopped = false;
  for (struct dirent *entry = readdir(list); entry != nullptr && !stopped; entry = readdir(list)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
      continue;
    }
    char state = StateIn(ReadFileAt(dirfd(list), std::string(entry->d_name) + "/stat"));
    stopped = state == 'T' || state == 't';
  }
  closedir(list);
  return stopped;
}

/* Whether the daemon's cgroup is frozen or asked to freeze (by itself or one above it), in the
 * unified hierarchy or cgroup v1's freezer. A cgroup file that does not read as the kernel writes
 * it (a name of the user's that holds a line's end) counts as frozen: it could hide one. */
bool ItsCgroupIsFrozen(const Hierarchies &hierarchies) {
  std::string unified;
  std::string freezer;
  int unifiedLines = 0;
  int freezerLines = 0;
  for (const std::string &line : Lines(ReadFileAt(kProcFd, "cgroup"))) {
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos || second + 1 >= line.size() || line[second + 1] != '/') {
      return true;
    }
    std::string controllers = line.substr(first + 1, second - first - 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      unified = line.substr(second + 1);
      unifiedLines++;
    }
    std::vector<std::string> named = Lines(controllers, ',');
    if (std::find(named.begin(), named.end(), "freezer") != named.end()) {
      freezer = line.substr(second + 1);
      freezerLines++;
    }
  }
  if (unifiedLines > 1 || freezerLines > 1) {
    return true;
  }
  std::string folder =
      unifiedLines == 0 ? ""
                        : CgroupFolder(hierarchies.unifiedPlace, hierarchies.unifiedRoot, unified);
  if (!folder.empty()) {
    int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (at >= 0) {
      std::string events = ReadFileAt(at, "cgroup.events");
      close(at);
      if (events.find("\nfrozen 1") != std::string::npos || events.rfind("frozen 1", 0) == 0) {
        return true;
      }
    }
    // Asked to freeze, by its cgroup or one above it: it freezes as it next leaves the kernel.
    for (std::string at = folder; at.size() > hierarchies.unifiedPlace.size();
         at = at.substr(0, at.rfind('/'))) {
      int fd = open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      std::string freeze = fd >= 0 ? ReadFileAt(fd, "cgroup.freeze") : "";
      if (fd >= 0) {
        close(fd);
      }
      if (freeze.rfind("1", 0) == 0) {
        return true;
      }
    }
  }
  folder = freezerLines == 0
               ? ""
               : CgroupFolder(hierarchies.freezerPlace, hierarchies.freezerRoot, freezer);
  if (!folder.empty()) {
    int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::string state = at >= 0 ? ReadFileAt(at, "freezer.state") : "";
    if (at >= 0) {
      close(at);
    }
    if (state.rfind("FROZEN", 0) == 0 || state.rfind("FREEZING", 0) == 0) {
      return true;
    }
  }
  return false;
}

/* Whether the daemon has ended, or told its watcher to go. */
bool DaemonIsGone(int waitMs) {
  struct pollfd ends[2] = {{kDaemonFd, POLLIN, 0}, {kGoFd, POLLIN, 0}};
  int woken = poll(ends, 2, waitMs);
  return woken > 0 || (woken < 0 && errno != EINTR);
}

/*
 * The watcher's life. It moves what it keeps to fixed numbers and lets everything else go (the
 * daemon's FUSE device among them: kept, it would keep the connection alive past the daemon), takes
 * root's ids, cgroups and limits, and then looks at the connection about once a second until the
 * daemon ends. Only while requests wait does it look at the daemon.
 */
[[noreturn]] void RunWatcher(const int (&given)[kWatcherFds], uint16_t boundSeconds, uid_t user,
                             pid_t daemon) {
  // The log library of the daemon writes nothing more from here on: it could rotate its file by
  // name, as root, and its descriptor's number may be given to one of the watcher's own.
  Log_ResetState();
#ifdef RIREVUVUR_TEST_HOOKS
  // The tests' build alone: a watcher slow to start, as on a loaded machine, until the hook's
  // file goes; still its user's, who may stop it meanwhile.
  if (FuseCommonTestHookArmed("RIREVUVUR_TEST_WATCHER_STARTS_LATE")) {
    prctl(PR_SET_NAME, "watcherLate");
    while (FuseCommonTestHookArmed("RIREVUVUR_TEST_WATCHER_STARTS_LATE")) {
      usleep(50000);
    }
  }
#endif
  // Out of her cgroups, then root's ids, before anything else: the daemon (hers, in her cgroup)
  // never takes root's real id for it, and awaits the word that this is done.
  RireVuvurLeaveTheCallersCgroups();
  if (setresuid(0, 0, 0) != 0) {
    _exit(1);
  }
  const uint32_t started = 0;
  if (write(given[5], &started, sizeof started) != sizeof started) {
    _exit(1);
  }
  int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  int kept[kWatcherFds];
  bool ready = nothing >= 0;
  for (int i = 0; i < kWatcherFds; i++) {
    kept[i] = given[i] < 0 ? -1 : fcntl(given[i], F_DUPFD, 20);
    ready = ready && (given[i] < 0 || kept[i] >= 0);
  }
  ready = ready && dup2(nothing, 0) == 0 && dup2(nothing, 1) == 1 && dup2(nothing, 2) == 2;
  for (int i = 0; ready && i < kWatcherFds; i++) {
    int number = kDaemonFd + i;
    ready = kept[i] >= 0 ? dup2(kept[i], number) == number : (close(number), true);
  }
  ready = ready && syscall(SYS_close_range, kLogFd + 1, ~0U, 0) == 0 && chdir("/") == 0 &&
          setsid() >= 0 && setgroups(0, nullptr) == 0 && setresgid(0, 0, 0) == 0 &&
          setresuid(0, 0, 0) == 0;
  if (!ready) {
    _exit(1);
  }
  RireVuvurLeaveTheCallersCgroups();
  RireVuvurTakeRootsLimits();
  char title[256];
  snprintf(title, sizeof title, "rireVuvur watcher of uid %u's disk daemon %d",
           static_cast<unsigned>(user), static_cast<int>(daemon));
  RireVuvurNameRootProcess("rireVuvur-watch", title);
  RireVuvurDefaultSignals();
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXCPU, SIG_IGN);

  const Hierarchies hierarchies = FindHierarchies();
  FuseDaemonHeldTally tally(static_cast<int64_t>(boundSeconds) * 1000);
  const int lookMs = static_cast<int>(std::clamp<int64_t>(tally.boundMs / 4, 250, 1000));
  int64_t last = NowMs();
  bool cut = false;
  while (!DaemonIsGone(cut ? -1 : lookMs)) {
    if (cut) {
      continue;
    }
    int64_t now = NowMs();
    // A look made late (the machine loaded) counts for two looks at most.
    int64_t elapsed = std::min<int64_t>(now - last, 2 * lookMs);
    last = now;
    long waiting = WaitingRequests();
    bool held = waiting > 0 && (AThreadIsStopped() || ItsCgroupIsFrozen(hierarchies));
    if (!tally.Note(elapsed, waiting > 0, held) || DaemonIsGone(0)) {
      continue;
    }
    // Its own connection's file, whatever number a later one has: once that connection is gone
    // the write acts on nothing.
    cut = write(kAbortFd, "1", 1) == 1;
    int error = errno;
    if (cut) {
      Say("LIBFUSE   : The daemon (process %d) was stopped, traced or frozen while requests "
          "waited on it for %lld s in all, past its bound of %u s: its connection was ended "
          "(connection %lu); every access to its mount fails from now on.\n",
          static_cast<int>(daemon), static_cast<long long>(tally.heldMs / 1000),
          static_cast<unsigned>(boundSeconds), gConnection);
      uint32_t seconds = static_cast<uint32_t>(tally.heldMs / 1000);
      (void)!write(kSaysFd, &seconds, sizeof seconds);
    } else {
      Say("LIBFUSE   : The daemon (process %d) was held past its bound, but its connection could "
          "not be ended: %s\n",
          static_cast<int>(daemon), Err_ErrnoToString(error));
      tally.heldMs = 0;
    }
  }
  _exit(0);
}

/* Whether a mount may go without a watcher for error: where the kernel or the namespace lacks what
 * one needs (an older kernel; a user namespace, where the control file system cannot be mounted),
 * as before there were watchers. A limit reached (processes, descriptors, memory: her limits or her
 * cgroup's, which she may set as her daemon starts) is no such lack: the mount then waits for
 * another try, never stands unwatched. */
bool WithoutAWatcherAsTheSystemIs(int error) {
  return error == ENOSYS || error == ENODEV || error == EPERM || error == ENOENT ||
         error == EOPNOTSUPP || error == EINVAL;
}

/* The state letter of process's stat ('?' when it cannot be read): the watcher is this process's
 * unreaped child, so its number is no one else's meanwhile. */
char StateOf(pid_t process) {
  return StateIn(ReadFileAt(AT_FDCWD, "/proc/" + std::to_string(process) + "/stat"));
}

/* Awaits the word of watcher (on says) that it has taken root's ids: true once said (*started
 * holds it); false once it ended or was stopped or traced before it said so. */
bool AwaitWatchersWord(pid_t watcher, int says, uint32_t *started) {
  auto take = [says, started] {
    struct pollfd word = {says, POLLIN, 0};
    return poll(&word, 1, 0) == 1 &&
           read(says, started, sizeof *started) == static_cast<ssize_t>(sizeof *started);
  };
  int process = static_cast<int>(syscall(SYS_pidfd_open, watcher, 0));
  struct pollfd events[2] = {{says, POLLIN, 0}, {process, POLLIN, 0}};
  bool said = false;
  for (int waited = 0; waited < kWatcherStartNetMs; waited += kWatcherStartLookMs) {
    int woken = poll(events, process >= 0 ? 2 : 1, kWatcherStartLookMs);
    if (woken < 0 && errno != EINTR) {
      break;
    }
    // Its word, or its end (which closes the pipe, or shows on its process descriptor): what
    // it said before it ended counts.
    if (woken > 0) {
      said = take();
      break;
    }
    // Stopped or traced before it said it started: said just before, its word counts.
    char state = StateOf(watcher);
    if (state == 'T' || state == 't') {
      said = take();
      break;
    }
  }
  if (process >= 0) {
    close(process);
  }
  return said;
}

}  // namespace

bool FuseDaemonHeldTally::Note(int64_t elapsedMs, bool waiting, bool held) {
  if (waiting && held) {
    heldMs += elapsedMs;
    quietMs = 0;
  } else {
    quietMs += elapsedMs;
    if (quietMs >= boundMs) {
      heldMs = 0;
    }
  }
  return heldMs >= boundMs;
}

void FuseDaemonWatchTakeConnection(unsigned major, unsigned minor) {
  FuseDaemonWatchForgetConnection();
  // The kernel's control file system, mounted where this process alone holds it: it need not be
  // mounted anywhere, and no name of a namespace's leads to it.
  int system = fsopen("fusectl", FSOPEN_CLOEXEC);
  int mounted = -1;
  if (system >= 0 && fsconfig(system, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
    mounted = fsmount(system, FSMOUNT_CLOEXEC, 0);
  }
  int error = errno;
  if (system >= 0) {
    close(system);
  }
  // The connection's number is its file system's device number, as the kernel counts it.
  gConnection = (static_cast<unsigned long>(major) << 20) | minor;
  std::string folder = std::to_string(gConnection);
  if (mounted >= 0) {
    gWaitingFile = openat(mounted, (folder + "/waiting").c_str(), O_RDONLY | O_CLOEXEC);
    gAbortFile = openat(mounted, (folder + "/abort").c_str(), O_WRONLY | O_CLOEXEC);
    error = errno;
    close(mounted);
  }
  gTakeError = 0;
  if (gWaitingFile < 0 || gAbortFile < 0) {
    gTakeError = error != 0 ? error : EIO;
    Log("LIBFUSE   : No watcher can end this daemon's connection (%lu) should it be stopped: %s\n",
        gConnection, Err_ErrnoToString(error));
    FuseDaemonWatchForgetConnection();
  }
}

void FuseDaemonWatchForgetConnection(void) {
  CloseIf(&gWaitingFile);
  CloseIf(&gAbortFile);
}

bool FuseDaemonWatchStart(uint16_t boundSeconds) {
  if (gWaitingFile < 0 || gAbortFile < 0) {
    return WithoutAWatcherAsTheSystemIs(gTakeError);
  }
  int given[kWatcherFds] = {-1, -1, -1, -1, -1, -1, -1};
  int go[2] = {-1, -1};
  int says[2] = {-1, -1};
  given[0] = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  given[2] = gWaitingFile;
  given[3] = gAbortFile;
  int error = given[0] < 0 ? errno : 0;
  given[1] = open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
  error = error == 0 && given[1] < 0 ? errno : error;
  bool made = given[0] >= 0 && given[1] >= 0 && pipe2(go, O_CLOEXEC) == 0 &&
              pipe2(says, O_CLOEXEC | O_NONBLOCK) == 0;
  error = error == 0 && !made ? errno : error;
  given[4] = go[0];
  given[5] = says[1];
  given[6] = Log_GetFileDescriptor();
  pid_t watcher = -1;
  bool givenUp = false;
  if (made) {
    // Started in pid 1's cgroup where the kernel can: none of hers holds it for a moment. The
    // daemon keeps its own ids (a process of root's real id in her cgroup would be one she can
    // freeze); the watcher takes root's as it starts, and says so before it is counted on.
    uid_t real, effective, saved;
    getresuid(&real, &effective, &saved);
    pid_t daemon = getpid();
    int startIn = RireVuvurCgroupToStartIn();
    watcher = startIn >= 0 ? RireVuvurForkIntoCgroup(startIn) : fork();
    error = errno;
    if (watcher == 0) {
      RunWatcher(given, boundSeconds, real, daemon);
    }
    if (startIn >= 0) {
      close(startIn);
    }
    if (watcher > 0) {
      // Its end alone holds the pipe's other end now: the pipe closes as it ends.
      CloseIf(&says[1]);
      // Her signal in the instant before it took root's ids may have ended or stopped it: a
      // watcher that ended or stopped before it said it started is none. One that is only slow
      // (a loaded machine) is awaited.
      uint32_t started = 1;
      bool said = AwaitWatchersWord(watcher, says[0], &started);
      if (!said || started != 0) {
        uid_t before = Id_BeginRoot();
        kill(watcher, SIGKILL);
        Id_EndRoot(before);
        while (waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
        }
        watcher = -1;
        error = ESRCH;
        givenUp = true;
      }
    }
  }
  for (int fd : {given[0], given[1], go[0], says[1]}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  FuseDaemonWatchForgetConnection();
  if (watcher < 0) {
    for (int fd : {go[1], says[0]}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    if (givenUp) {
      Log("LIBFUSE   : This daemon's watcher ended or was stopped before it started: the mount "
          "is not placed, as nothing would end its connection should the daemon be stopped.\n");
      return false;
    }
    if (!WithoutAWatcherAsTheSystemIs(error)) {
      Log("LIBFUSE   : No watcher could be started for this daemon's connection (%s): the mount "
          "is not placed, as nothing would end its connection should the daemon be stopped.\n",
          Err_ErrnoToString(error));
      return false;
    }
    Log("LIBFUSE   : No watcher could be started for this daemon's connection: %s\n",
        Err_ErrnoToString(error));
    return true;
  }
  gWatcher = watcher;
  gWatcherGo = go[1];
  gWatcherSaid = says[0];
  Log("LIBFUSE   : Connection %lu is watched by process %d: it is ended once requests have waited "
      "on this daemon while stopped, traced or frozen for %u s in all.\n",
      gConnection, static_cast<int>(watcher), static_cast<unsigned>(boundSeconds));
  return true;
}

uint32_t FuseDaemonWatchCutSeconds(void) {
  uint32_t seconds = 0;
  if (gWatcherSaid < 0 || read(gWatcherSaid, &seconds, sizeof seconds) != sizeof seconds) {
    return 0;
  }
  return seconds;
}

void FuseDaemonWatchEnd(void) {
  CloseIf(&gWatcherGo);
  CloseIf(&gWatcherSaid);
  if (gWatcher <= 0) {
    return;
  }
  // Awaited for a moment and reaped: no watcher outlives its daemon as a stray.
  int process = static_cast<int>(syscall(SYS_pidfd_open, gWatcher, 0));
  if (process >= 0) {
    struct pollfd ended = {process, POLLIN, 0};
    while (poll(&ended, 1, kWatcherEndWaitMs) < 0 && errno == EINTR) {
    }
    close(process);
  }
  while (waitpid(gWatcher, nullptr, WNOHANG) < 0 && errno == EINTR) {
  }
  gWatcher = -1;
}
