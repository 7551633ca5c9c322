/*
 * Host information on POSIX: timers, uptime, host name, paths, processes, process reset and
 * the stdio line reader.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <sys/io.h>
#include <sys/poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "err.h"
#include "hostinfo.h"
#include "id.h"
#include "log.h"
#include "panic.h"
#include "posix.h"
#include "str.h"
#include "unicodeBase.h"
#include "unicodeTypes.h"
#include "util.h"

namespace {

// Reads time, uptime, CPU, memory, load and user data from system calls and /proc, tests whether a
// pid is alive, and starts programs with a reset process state. Hostinfo_Execute and
// Hostinfo_Daemonize fork, run Hostinfo_ResetProcessState in the child and then exec, so a
// descriptor above 2 reaches the program only if the keep list names it. The readers of
// /proc/cpuinfo and /proc/meminfo take their lines from StdIO_ReadNextLine and free each one.
// State shared between threads is the timer choice with its emulation fields, one cached
// /proc/uptime descriptor and the CPU count.
enum class TimerChoice { kUndecided, kMonotonic, kEmulated };

// Guards the three emulation fields below; timerChoice is atomic and is read without it.
std::mutex timerLock;
std::atomic<TimerChoice> timerChoice{TimerChoice::kUndecided};
uint64_t emulationLastWall;
// Timer value that belongs to emulationLastWall. Both start at zero, so until the first rebase the
// emulated timer equals the wall clock.
uint64_t emulationOffset;
uint64_t emulationLastValue;

// Microseconds that never decrease, built on the wall clock.
uint64_t EmulatedTimer() {
  std::lock_guard<std::mutex> guard(timerLock);
  struct timeval now;
  gettimeofday(&now, nullptr);
  uint64_t wall = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_usec);
  if (wall == 0) {
    return 0;
  }
  uint64_t candidate = emulationOffset + (wall - emulationLastWall);
  // Rebase when the clock has stepped back or not advanced, so that the result still grows by one.
  // With a last value of 1000 and a wall clock fallen to 400, this gives 1001 and stores base 400
  // with offset 1001; at wall 450 the next value is 1001 + 50 = 1051.
  if (wall < emulationLastWall || candidate <= emulationLastValue) {
    emulationLastWall = wall;
    emulationOffset = emulationLastValue + 1;
    candidate = emulationLastValue + 1;
  }
  emulationLastValue = candidate;
  // The state counts microseconds; the result is in nanoseconds, like the CLOCK_MONOTONIC path.
  return candidate * 1000;
}

}  // namespace

// Nanoseconds from CLOCK_MONOTONIC, or from EmulatedTimer after clock_gettime has failed. Calls
// that see kEmulated do not try the monotonic clock again, since the two scales have unrelated
// origins and a switch between them would make time jump.
uint64_t HostinfoSystemTimerPosix(void) {
  if (timerChoice.load(std::memory_order_acquire) != TimerChoice::kEmulated) {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
      timerChoice.store(TimerChoice::kMonotonic, std::memory_order_release);
      return static_cast<uint64_t>(now.tv_sec) * 1000000000 + static_cast<uint64_t>(now.tv_nsec);
    }
    if (errno != ENOSYS && errno != EINVAL) {
      Warning("%s: failure, err %d!\n", "HostinfoSystemTimerPosix", errno);
    }
    timerChoice.store(TimerChoice::kEmulated, std::memory_order_release);
  }
  return EmulatedTimer();
}

int64_t Hostinfo_GetTimeOfDay(void) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

namespace {

std::atomic<int> uptimeDescriptor{-1};
std::atomic<bool> uptimePreadFailed{false};

// Turns the first number of the text into microseconds, for example 12.50 into 12500000. It writes
// a terminator at buffer[length], so the caller must leave one byte free after the data.
uint64_t ParseUptime(char *buffer, ssize_t length) {
  buffer[length] = '\0';
  double seconds;
  if (sscanf(buffer, "%lf", &seconds) != 1) {
    Warning("HOSTINFO: Failed to parse /proc/uptime\n");
    return 0;
  }
  return static_cast<uint64_t>(seconds * 1000000);
}

}  // namespace

uint64_t Hostinfo_SystemUpTime(void) {
  int descriptor = uptimeDescriptor.load(std::memory_order_acquire);
  if (descriptor == -1) {
    int opened = Posix_Open("/proc/uptime", O_RDONLY | O_CLOEXEC);
    if (opened == -1) {
      Warning("HOSTINFO: Failed to open /proc/uptime: %s\n", Err_ErrnoToString(errno));
      return 0;
    }
    // Two threads may both open the file on first use. One publishes its descriptor; the other
    // closes its own and takes the published number, which the failed exchange has stored in
    // expected.
    int expected = -1;
    if (uptimeDescriptor.compare_exchange_strong(expected, opened)) {
      descriptor = opened;
    } else {
      close(opened);
      descriptor = expected;
    }
  }
  char buffer[256];
  // pread at offset 0 does not use the shared file position, so threads can read through the same
  // descriptor at once.
  ssize_t length = pread(descriptor, buffer, sizeof buffer - 1, 0);
  if (length > 0) {
    return ParseUptime(buffer, length);
  }
  // The cached descriptor may have been closed under us (a reset before exec): read afresh.
  if (!uptimePreadFailed.exchange(true)) {
    Warning("HOSTINFO: Failed to pread /proc/uptime: %s\n", Err_ErrnoToString(errno));
  }
  int fresh = Posix_Open("/proc/uptime", O_RDONLY | O_CLOEXEC);
  if (fresh == -1) {
    Warning("HOSTINFO: Failed to retry open /proc/uptime: %s\n", Err_ErrnoToString(errno));
    return 0;
  }
  length = read(fresh, buffer, sizeof buffer - 1);
  int readErrno = errno;
  close(fresh);
  if (length <= 0) {
    Warning("HOSTINFO: Failed to read /proc/uptime: %s\n", Err_ErrnoToString(readErrno));
    return 0;
  }
  return ParseUptime(buffer, length);
}

// Prefers the name the resolver gives for the node name and falls back to the node name itself
// when the lookup fails or gives an empty one. Null means that uname gave no name.
char *Hostinfo_HostName(void) {
  struct utsname names;
  if (uname(&names) < 0 || names.nodename[0] == '\0') {
    return nullptr;
  }
  std::string name = names.nodename;
  struct hostent entry;
  struct hostent *found = nullptr;
  std::vector<char> buffer(16384);
  int error = 0;
  if (gethostbyname_r(names.nodename, &entry, buffer.data(), buffer.size(), &found, &error) == 0 &&
      found != nullptr && found->h_name != nullptr && found->h_name[0] != '\0') {
    name = found->h_name;
  }
  return Unicode_AllocWithLength(name.c_str(), -1, STRING_ENCODING_US_ASCII);
}

char *Hostinfo_GetModulePath(uint32_t privilege) {
  if (privilege != HGMP_PRIVILEGE && privilege != HGMP_NO_PRIVILEGE) {
    Warning("%s: invalid privilege parameter\n", "Hostinfo_GetModulePath");
    return nullptr;
  }
  uid_t saved = privilege == HGMP_PRIVILEGE ? Id_BeginRoot() : static_cast<uid_t>(-1);
  char *path = Posix_ReadLink("/proc/self/exe");
  // Saved before Id_EndRoot, whose system calls can overwrite errno.
  int readErrno = errno;
  if (privilege == HGMP_PRIVILEGE) {
    Id_EndRoot(saved);
  }
  if (path == nullptr) {
    Warning("HOSTINFO: %s: readlink failed: %s\n", "Hostinfo_GetModulePath",
            Err_ErrnoToString(readErrno));
  }
  return path;
}

char *Hostinfo_GetLibraryPath(const void *address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return nullptr;
  }
  return Util_SafeStrdup(info.dli_fname);
}

// Signal 0 tests for the pid without delivering anything. The process state is read as well,
// because an ended but unreaped process still answers kill. EPERM counts as existing: the process
// is there, but this caller may not signal it.
int Hostinfo_ProcessExists(int pid) {
  if (kill(pid, 0) != 0 && errno != EPERM) {
    return errno == ESRCH ? HOSTINFO_PROCESS_GONE : HOSTINFO_PROCESS_UNKNOWN;
  }
  // A process that has ended holds nothing, though its parent has not reaped it yet (one that
  // never reaps, as a container's first process may not, keeps it so for good): its state is Z
  // (or X while it is removed), the field after the command's last ')'. A first thread that
  // ended while others of the process still run shows Z too: the process lives while its thread
  // count (the 18th field after the state) counts more than that first thread.
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // /proc may hide other users' processes (hidepid) or be another pid namespace's: no entry
    // tells that a process is gone only when the kernel, asked again, knows it no more.
    if (errno != ENOENT) {
      return HOSTINFO_PROCESS_ALIVE;
    }
    if (kill(pid, 0) != 0 && errno == ESRCH) {
      return HOSTINFO_PROCESS_GONE;
    }
    // Whether the hidden process has ended (every thread of it, though not yet reaped), the
    // kernel tells any caller through a descriptor for the process: it reads as ready then.
    int process = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    // Without a descriptor the error decides: ESRCH means gone, while others, such as ENOSYS on a
    // kernel without pidfd_open, leave the process counted as alive.
    if (process < 0) {
      return errno == ESRCH ? HOSTINFO_PROCESS_GONE : HOSTINFO_PROCESS_ALIVE;
    }
    struct pollfd ended = {process, POLLIN, 0};
    int ready;
    do {
      ready = poll(&ended, 1, 0);
    } while (ready < 0 && errno == EINTR);
    close(process);
    return ready > 0 ? HOSTINFO_PROCESS_GONE : HOSTINFO_PROCESS_ALIVE;
  }
  char line[512];
  ssize_t length;
  do {
    length = read(fd, line, sizeof line - 1);
  } while (length < 0 && errno == EINTR);
  close(fd);
  // A failed or empty read becomes an empty string, which has no ')' and so counts as alive below.
  line[length > 0 ? length : 0] = '\0';
  // The command may itself hold spaces and parentheses, as in 12 (a) b) Z, so the last ')' is the
  // one that ends it.
  const char *end = strrchr(line, ')');
  if (end == nullptr || end[1] != ' ' || (end[2] != 'Z' && end[2] != 'X')) {
    return HOSTINFO_PROCESS_ALIVE;
  }
  const char *field = end + 2;
  // Starts at the state, field 3 of the line, and steps over 17 spaces to field 20, the thread
  // count. If the line ends earlier, field becomes null and the count is taken as 0, which gives
  // gone.
  for (int skipped = 0; skipped < 17 && field != nullptr; skipped++) {
    field = strchr(field, ' ');
    field = field != nullptr ? field + 1 : nullptr;
  }
  long threads = field != nullptr ? strtol(field, nullptr, 10) : 0;
  return threads > 1 ? HOSTINFO_PROCESS_ALIVE : HOSTINFO_PROCESS_GONE;
}

namespace {

/* Closes the descriptors first to last; one call for the range where the kernel has close_range,
 * else one close each up to the descriptor limit. */
void HostinfoCloseRange(unsigned int first, unsigned int last) {
  if (close_range(first, last, 0) == 0) {
    return;
  }
  long limit = sysconf(_SC_OPEN_MAX);
  for (long descriptor = first; descriptor <= static_cast<long>(last) && descriptor < limit;
       descriptor++) {
    close(static_cast<int>(descriptor));
  }
}

/* Closes every descriptor above standard error but those to keep: a range for each gap between
 * them, so that the cost follows the descriptors open, not the descriptor limit (a million in
 * some containers). Called between fork and exec: it allocates nothing. */
void HostinfoCloseAllBut(const int *keep, size_t keepCount) {
  unsigned int first = STDERR_FILENO + 1;
  // Each pass closes the gap before the next number to keep. With keep = {7, 4} it closes 3, then
  // 5 to 6, then 8 and up. The list needs no order; duplicates and numbers below first are passed
  // over.
  for (;;) {
    /* The lowest descriptor to keep from first on. */
    long next = -1;
    for (size_t index = 0; index < keepCount; index++) {
      if (keep[index] >= static_cast<int>(first) && (next < 0 || keep[index] < next)) {
        next = keep[index];
      }
    }
    if (next < 0) {
      HostinfoCloseRange(first, ~0U);
      return;
    }
    if (static_cast<unsigned int>(next) > first) {
      HostinfoCloseRange(first, static_cast<unsigned int>(next) - 1);
    }
    first = static_cast<unsigned int>(next) + 1;
  }
}

}  // namespace

// Puts /dev/null on each released number instead of leaving it free, so that code still holding
// the number reads end of file or writes into nothing, and a later open cannot be given the same
// number. Descriptors 0 to 2 and the listed ones are left alone. If /dev/null cannot be opened,
// the numbers are simply closed.
void Hostinfo_ReleaseDescriptorsBut(const int *keepDescriptors, size_t keepCount) {
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::vector<int> numbers;
  DIR *listing = opendir("/proc/self/fd");
  if (listing != nullptr) {
    int own = dirfd(listing);
    while (struct dirent *entry = readdir(listing)) {
      char *end = nullptr;
      long number = strtol(entry->d_name, &end, 10);
      // Skips "." and "..", which are not numbers, and the listing's own descriptor, which
      // closedir is about to close.
      if (end != entry->d_name && *end == '\0' && number != own && number <= INT_MAX) {
        numbers.push_back(static_cast<int>(number));
      }
    }
    closedir(listing);
  } else {
    // Without /proc every number up to the limit is asked (bounded: a limit of millions is cut).
    struct rlimit limit;
    long last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (1u << 20)
                    ? static_cast<long>(limit.rlim_cur)
                    : 1L << 20;
    for (long descriptor = STDERR_FILENO + 1; descriptor < last; descriptor++) {
      if (fcntl(static_cast<int>(descriptor), F_GETFD) >= 0) {
        numbers.push_back(static_cast<int>(descriptor));
      }
    }
  }
  for (int descriptor : numbers) {
    // devNull was opened before the listing and so appears in it; it must stay open as the source
    // for dup2 until the loop ends.
    bool kept = descriptor <= STDERR_FILENO || descriptor == devNull;
    for (size_t index = 0; !kept && index < keepCount; index++) {
      kept = keepDescriptors[index] == descriptor;
    }
    if (kept) {
      continue;
    }
    if (devNull >= 0 && dup2(devNull, descriptor) == descriptor) {
      // dup2 leaves close-on-exec off on the new descriptor, so it is set here to keep the
      // placeholder out of executed programs.
      fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    } else {
      close(descriptor);
    }
  }
  if (devNull >= 0) {
    close(devNull);
  }
}

// Changes the calling process itself, so Hostinfo_Execute and Hostinfo_Daemonize call it in the
// forked child just before exec. Whatever the child still needs afterwards, such as the report
// pipe of Hostinfo_Daemonize, must be in the keep list.
void Hostinfo_ResetProcessState(const int *keepDescriptors, size_t keepCount) {
  // A zero value disarms a timer, which would otherwise stay armed across exec.
  struct itimerval stopped = {};
  setitimer(ITIMER_REAL, &stopped, nullptr);
  setitimer(ITIMER_VIRTUAL, &stopped, nullptr);
  setitimer(ITIMER_PROF, &stopped, nullptr);

  // Ignored signals stay ignored across exec, so each disposition is set back explicitly. This
  // comes before the mask is cleared: a pending signal then meets the default action and not a
  // handler inherited from the parent.
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;
  sigfillset(&defaultAction.sa_mask);
  defaultAction.sa_flags = SA_RESTART;
  for (int signalNumber = 1; signalNumber <= 65; signalNumber++) {
    sigaction(signalNumber, &defaultAction, nullptr);
  }
  // A mask is kept across exec too: a signal blocked by the thread that forked would stay
  // pending in the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  HostinfoCloseAllBut(keepDescriptors, keepCount);

  struct rlimit addressSpace;
  if (getrlimit(RLIMIT_AS, &addressSpace) == 0) {
    addressSpace.rlim_cur = addressSpace.rlim_max;
    setrlimit(RLIMIT_AS, &addressSpace);
  }

  // The I/O privilege level is never raised here; a kernel or sandbox that refuses iopl
  // therefore leaves nothing to lower.
  uid_t saved = Id_BeginRoot();
  if (iopl(0) != 0 && errno != EPERM && errno != ENOSYS) {
    Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
  }
  Id_EndRoot(saved);
}

// With wait it returns the raw waitpid status, not the exit code: a failed exec ends the child
// with 127, which arrives as 127 * 256 = 32512. Without wait it returns 0 once the fork has
// succeeded, whether or not exec does. -1 reports a null path, a failed fork or a failed wait.
int Hostinfo_Execute(const char *path, char *const *args, bool wait, const int *keepDescriptors,
                     size_t keepCount) {
  if (path == nullptr) {
    return -1;
  }
  pid_t child = fork();
  if (child == -1) {
    return -1;
  }
  if (child == 0) {
    Hostinfo_ResetProcessState(keepDescriptors, keepCount);
    Posix_Execv(path, args);
    // _exit runs no atexit handlers and flushes no stdio buffers, both of which are copies of the
    // parent's.
    _exit(127);
  }
  if (!wait) {
    return 0;
  }
  int status;
  while (waitpid(child, &status, 0) == -1) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

// Forks twice with setsid in between, so the daemon has no controlling terminal and, not being the
// session leader, does not gain one by opening a terminal. The outcome comes back through a
// close-on-exec pipe: a successful exec closes it and the parent reads end of file, while a
// failure sends an errno value first.
bool Hostinfo_Daemonize(const char *path, char *const *args, int flags, const char *pidPath,
                        const int *keepDescriptors, size_t keepCount) {
  static const char kFunction[] = "Hostinfo_Daemonize";
  int pidDescriptor = -1;
  if (pidPath != nullptr) {
    // Opened without O_CLOEXEC, since the descriptor must live on in the daemon to hold the lock.
    // A lock taken in this process would not help, because lockf locks do not pass to a child
    // through fork.
    pidDescriptor = Posix_Open(pidPath, O_WRONLY | O_CREAT, 0644);
    if (pidDescriptor == -1) {
      Warning("%s: Couldn't open PID path [%s], error %u.\n", kFunction, pidPath, errno);
      return false;
    }
    // The daemon itself takes the lock; here it is only tested.
    if (lockf(pidDescriptor, F_TEST, 0) != 0) {
      Warning("%s: Lock held on PID path [%s], error %u, not daemonizing.\n", kFunction, pidPath,
              errno);
      close(pidDescriptor);
      return false;
    }
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    Warning("%s: Couldn't create pipe, error %u.\n", kFunction, errno);
    if (pidDescriptor != -1) {
      close(pidDescriptor);
    }
    return false;
  }
  // Built before the fork, because another thread may hold the allocator's lock at that moment and
  // the child could then block on it. The pipe and the PID file must be listed, or the reset would
  // close them.
  std::vector<int> keep(keepDescriptors, keepDescriptors + keepCount);
  keep.push_back(report[1]);
  if (pidDescriptor != -1) {
    keep.push_back(pidDescriptor);
  }

  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    int error = 0;
    if (setsid() == -1) {
      error = errno;
    } else {
      pid_t grandchild = fork();
      if (grandchild == -1) {
        error = errno;
      } else if (grandchild != 0) {
        _exit(0);
      } else {
        if ((flags & HOSTINFO_DAEMONIZE_NOCHDIR) == 0 && chdir("/") != 0) {
          error = errno;
        }
        if (error == 0 && pidDescriptor != -1) {
          // The lock moves with the descriptor through exec; the file names the daemon.
          char pidText[32];
          int length = Str_Snprintf(pidText, sizeof pidText, "%d\n", static_cast<int>(getpid()));
          if (ftruncate(pidDescriptor, 0) != 0 || lockf(pidDescriptor, F_TLOCK, 0) != 0 ||
              write(pidDescriptor, pidText, static_cast<size_t>(length)) != length) {
            error = errno;
          }
        }
        if (error == 0) {
          Hostinfo_ResetProcessState(keep.data(), keep.size());
          if ((flags & HOSTINFO_DAEMONIZE_NOCLOSE) == 0) {
            // Opened without O_CLOEXEC: if one of 0 to 2 was closed, open can return that very
            // number, and dup2 onto the same number would leave the flag set, so exec would close
            // it.
            int devNull = open("/dev/null", O_RDWR);
            if (devNull >= 0) {
              dup2(devNull, STDIN_FILENO);
              dup2(devNull, STDOUT_FILENO);
              dup2(devNull, STDERR_FILENO);
              if (devNull > STDERR_FILENO) {
                close(devNull);
              }
            }
          }
          Posix_Execv(path, args);
          error = errno;
        }
      }
    }
    (void)!write(report[1], &error, sizeof error);
    _exit(1);
  }
  // The parent's copy of the write end must go, or the read below would never reach end of file.
  close(report[1]);
  if (pidDescriptor != -1) {
    close(pidDescriptor);
  }
  if (child == -1) {
    Warning("%s: Couldn't fork first child, error %u.\n", kFunction, errno);
    close(report[0]);
    return false;
  }
  int status;
  while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
  }
  int childError = 0;
  ssize_t got;
  // Blocks until the daemon has run exec or written its error. Zero bytes mean that the pipe
  // closed with no error sent.
  do {
    got = read(report[0], &childError, sizeof childError);
  } while (got == -1 && errno == EINTR);
  close(report[0]);
  if (got > 0) {
    Warning("%s: Couldn't exec %s, error %d.\n", kFunction, path, childError);
    return false;
  }
  return true;
}

// Finds the nCpu-th matching line, counted from 0, with a negative number meaning the first. A
// line matches when name occurs anywhere before its first colon, and the text after the colon is
// returned without outer blanks: "cpu cores : 4" gives 4. The caller frees the result; null means
// no such line or no readable file.
char *HostinfoGetCpuInfo(int nCpu, const char *name) {
  FILE *cpuInfo = Posix_Fopen("/proc/cpuinfo", "r");
  if (cpuInfo == nullptr) {
    Warning("HOSTINFO: %s: Unable to open /proc/cpuinfo\n", "HostinfoGetCpuInfo");
    return nullptr;
  }
  char *value = nullptr;
  int seen = 0;
  char *line;
  size_t length;
  while (value == nullptr && StdIO_ReadNextLine(cpuInfo, &line, 0, &length) == StdIO_Success) {
    char *colon = strchr(line, ':');
    if (colon != nullptr && strstr(line, name) != nullptr && strstr(line, name) < colon) {
      if (seen++ == (nCpu < 0 ? 0 : nCpu)) {
        std::string text = colon + 1;
        size_t first = text.find_first_not_of(" \t");
        size_t last = text.find_last_not_of(" \t");
        text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        value = Util_SafeStrdup(text.c_str());
      }
    }
    free(line);
  }
  fclose(cpuInfo);
  return value;
}

// The maximum and the current size are in 4 KiB pages, and each pointer may be null. The current
// size is free memory plus the page cache. If /proc/meminfo cannot be opened, the result is false
// although the other two values are already written.
bool HostinfoGetMemInfo(uint32_t *minSize, uint32_t *maxSize, uint32_t *currentSize) {
  struct sysinfo information;
  if (sysinfo(&information) != 0) {
    return false;
  }
  constexpr uint64_t kMiB = 1024 * 1024;
  uint64_t total = static_cast<uint64_t>(information.totalram) * information.mem_unit;
  // Rounds the total up to a multiple of 8 MiB below 128 MiB and of 32 MiB from there on: 1000 MiB
  // becomes 1024 MiB, which is 262144 pages.
  uint64_t step = total < 128 * kMiB ? 8 * kMiB : 32 * kMiB;
  total = (total + step - 1) / step * step;
  if (minSize != nullptr) {
    *minSize = 128;
  }
  if (maxSize != nullptr) {
    *maxSize = static_cast<uint32_t>(total / 4096);
  }
  if (currentSize != nullptr) {
    FILE *memInfo = Posix_Fopen("/proc/meminfo", "r");
    if (memInfo == nullptr) {
      Warning("HOSTINFO: %s: Unable to open /proc/meminfo\n", "HostinfoGetMemInfo");
      return false;
    }
    uint64_t cachedKiB = 0;
    char *line;
    size_t length;
    while (StdIO_ReadNextLine(memInfo, &line, 0, &length) == StdIO_Success) {
      unsigned long long value;
      // The pattern is matched from the start of the line, so SwapCached is not taken for Cached.
      if (sscanf(line, "Cached: %llu", &value) == 1) {
        cachedKiB = value;
      }
      free(line);
    }
    fclose(memInfo);
    uint64_t freePages = static_cast<uint64_t>(information.freeram) * information.mem_unit / 4096;
    *currentSize = static_cast<uint32_t>(cachedKiB / 4 + freePages);
  }
  return true;
}

// Counts the lines that begin with "processor" and caches the number. 0 stands for unknown, so
// after a failed read the next call tries again.
uint32_t Hostinfo_NumCPUs(void) {
  static std::atomic<uint32_t> cached{0};
  uint32_t count = cached.load(std::memory_order_relaxed);
  if (count != 0) {
    return count;
  }
  FILE *cpuInfo = Posix_Fopen("/proc/cpuinfo", "r");
  if (cpuInfo == nullptr) {
    return 0;
  }
  char *line;
  size_t length;
  while (StdIO_ReadNextLine(cpuInfo, &line, 0, &length) == StdIO_Success) {
    count += strncmp(line, "processor", 9) == 0;
    free(line);
  }
  fclose(cpuInfo);
  cached.store(count, std::memory_order_relaxed);
  return count;
}

// Works from the first processor's entry and takes the packages to be alike: 16 logical CPUs with
// 8 siblings and 4 cores give 16 / 8 = 2 physical CPUs and 2 * 4 = 8 cores. Without a siblings
// line both are logged as 0.
void Hostinfo_LogCPUCounts(void) {
  uint32_t logical = Hostinfo_NumCPUs();
  unsigned cores = 0;
  unsigned siblings = 0;
  char *coresText = HostinfoGetCpuInfo(0, "cpu cores");
  char *siblingsText = HostinfoGetCpuInfo(0, "siblings");
  if (coresText != nullptr) {
    sscanf(coresText, "%u", &cores);
  }
  if (siblingsText != nullptr) {
    sscanf(siblingsText, "%u", &siblings);
  }
  free(coresText);
  free(siblingsText);
  unsigned physical = siblings != 0 ? logical / siblings : 0;
  Log("HOSTINFO: This machine has %u physical CPUS, %u total cores, and %u logical CPUs.\n",
      physical, physical * cores, logical);
}

// Rounds to the nearest integer, so 2399.6 gives 2400; 0 means that the speed is not listed.
uint32_t Hostinfo_MHzOfProcessor(void) {
  char *text = HostinfoGetCpuInfo(0, "cpu MHz");
  float megahertz = 0;
  if (text != nullptr) {
    sscanf(text, "%f", &megahertz);
    free(text);
  }
  return static_cast<uint32_t>(lroundf(megahertz));
}

char *Hostinfo_NameOfProcessor(void) {
  return HostinfoGetCpuInfo(0, "model name");
}

// Averages over 1, 5 and 15 minutes; the outputs are written only if all three are available.
bool Hostinfo_GetLoadAverage(float *avg0, float *avg1, float *avg2) {
  double averages[3];
  if (getloadavg(averages, 3) != 3) {
    return false;
  }
  *avg0 = static_cast<float>(averages[0]);
  *avg1 = static_cast<float>(averages[1]);
  *avg2 = static_cast<float>(averages[2]);
  return true;
}

void Hostinfo_LogLoadAverage(void) {
  float averages[3] = {};
  if (Hostinfo_GetLoadAverage(&averages[0], &averages[1], &averages[2])) {
    Log("LOADAVG: %.2f %.2f %.2f\n", averages[0], averages[1], averages[2]);
  }
}

// The one-minute load times 100, cut to an integer: 1.5 gives 150.
bool Hostinfo_GetLoadAverageHundredths(uint32_t *load) {
  float averages[3];
  if (!Hostinfo_GetLoadAverage(&averages[0], &averages[1], &averages[2])) {
    return false;
  }
  *load = static_cast<uint32_t>(averages[0] * 100);
  return true;
}

// The kernel gives these seven numbers in pages, and they are logged without conversion to bytes.
void Hostinfo_LogMemUsage(void) {
  int descriptor = Posix_Open("/proc/self/statm", O_RDONLY);
  if (descriptor == -1) {
    return;
  }
  char buffer[256];
  ssize_t length = read(descriptor, buffer, sizeof buffer - 1);
  close(descriptor);
  if (length <= 0) {
    return;
  }
  buffer[length] = '\0';
  int values[7];
  if (sscanf(buffer, "%d %d %d %d %d %d %d", &values[0], &values[1], &values[2], &values[3],
             &values[4], &values[5], &values[6]) == 7) {
    Log("RUSAGE size=%d resident=%d share=%d trs=%d lrs=%d drs=%d dt=%d\n", values[0], values[1],
        values[2], values[3], values[4], values[5], values[6]);
  }
}

// Looks up the real user id, not the effective one, so a temporary change to root does not alter
// the answer. USER is consulted when the lookup finds no name; null means that neither gave one.
char *Hostinfo_GetUser(void) {
  struct passwd record;
  struct passwd *found = nullptr;
  std::vector<char> buffer(16384);
  if (Posix_Getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr) {
    return Util_SafeStrdup(found->pw_name);
  }
  const char *user = Posix_Getenv("USER");
  return user != nullptr ? Util_SafeStrdup(user) : nullptr;
}

// Returns one line in a new buffer that the caller frees. LF, CR and CR LF each end a line and are
// not stored. A last line without a terminator still succeeds, and the next call reports end of
// file. On error or end of file *line is not written. A maxLength of 0 means no limit.
StdIO_Status StdIO_ReadNextLine(FILE *stream, char **line, size_t maxLength, size_t *count) {
  std::string text;
  bool any = false;
  for (;;) {
    int byte = getc(stream);
    if (byte == EOF) {
      if (ferror(stream)) {
        return StdIO_Error;
      }
      if (!any) {
        return StdIO_EOF;
      }
      break;
    }
    any = true;
    if (byte == '\n') {
      break;
    }
    // One byte is read ahead and pushed back unless it is the LF of a pair, so "a", CR, "b" gives
    // the lines a and b.
    if (byte == '\r') {
      int next = getc(stream);
      if (next != '\n' && next != EOF) {
        ungetc(next, stream);
      } else if (next == EOF && ferror(stream)) {
        return StdIO_Error;
      }
      break;
    }
    // Terminators are tested first, so a line of exactly maxLength bytes still passes.
    if (maxLength != 0 && text.size() >= maxLength) {
      errno = E2BIG;
      return StdIO_Error;
    }
    text.push_back(static_cast<char>(byte));
  }
  char *copy = static_cast<char *>(malloc(text.size() + 1));
  if (copy == nullptr) {
    errno = ENOMEM;
    return StdIO_Error;
  }
  memcpy(copy, text.c_str(), text.size() + 1);
  *line = copy;
  // The count is the true length even if the line holds zero bytes, where strlen would stop early.
  if (count != nullptr) {
    *count = text.size();
  }
  return StdIO_Success;
}
