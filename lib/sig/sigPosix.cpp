/*
 * Signal handling: one common handler, callbacks run at once or later through a self-pipe read
 * from the poll loop, per-thread crash catchers, and the forked core dump used by the panic.
 */
#include <fcntl.h>
#include <glob.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "hashTable.h"
#include "id.h"
#include "log.h"
#include "panic.h"
#include "poll.h"
#include "preference.h"
#include "sig.h"
#include "str.h"
#include "unicodeBase.h"
#include "userlock.h"
#include "util.h"
#include "vthreadBase.h"

// Routes process signals through SigHandler, which consults a record per signal to ignore it, call
// back at once, deliver it serially or treat it as fatal. Serial signals that cannot run at once
// travel as whole siginfo_t records through sigPipe to SigPipeReader, and a signal stays busy
// until Sig_Continue. Crash signals first try the current thread's armed entry in this array, then
// the crash callback, then their record. Sig_Init needs a poll implementation in place for its
// pipe reader, and it resets the records, so dispositions are set after it. Sig_CoreDump forks a
// child that adjusts the registered regions and aborts while the parent waits and works out the
// file name.
SigCrashCatcherEntry SigCrashCatcher[SIG_MAX_CRASH_CATCHERS];

namespace {

constexpr int kMaxSignal = 64;
constexpr uint32_t kRegionBuckets = 4096;
constexpr size_t kPageSize = 4096;
constexpr MX_Rank kRegionLockRank = 0xFF000000;

// The handler can interrupt any code that changes a record, so Sig_SetDisposition edits it with
// the handled signals blocked.
struct SigRecord {
  volatile int32_t state;
  // Set when a serial callback starts and cleared by Sig_Continue, not by the callback's return.
  volatile bool busy;
  bool chain;
  // Tells which member of the handler union in previous is valid.
  bool previousTookSiginfo;
  SigCallback callback;
  void *clientData;
  struct sigaction previous;
};

// Indexed directly by signal number, hence the one extra slot.
SigRecord sigRecords[kMaxSignal + 1];
bool sigInitialized = false;
// Signals that SigInstall gave to SigHandler. The ones set to SIG_IGN are not in it.
sigset_t sigHandledSet;
// Serial callbacks may run inside the handler only while this is 1 or more; otherwise their
// signals go to the pipe.
std::atomic<int32_t> sigSerialDepth{0};
int sigPipe[2] = {-1, -1};
SigCrashCallback sigCrashCallback = nullptr;
SigPreDumpCallback sigPreDumpCallback = nullptr;
void *sigPreDumpArgument = nullptr;
// Maps a region's start address to its page-rounded length, with bit 0 set when the region is to
// be kept in the core.
HashTable *sigRegionTable = nullptr;
MXUserExclLock *sigRegionLock = nullptr;
// Counts entries to SigHandleDefault that have not finished, to detect a crash while a crash is
// being handled.
int sigHandlerNesting = 0;
ucontext_t sigLastCrashContext;

/* Signals handled by the common handler in the default state. */
constexpr int kDefaultSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGABRT, SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2,
    SIGALRM, SIGTERM, SIGSTKFLT, SIGTSTP, SIGURG,  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGIO};
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGTTIN, SIGTTOU};
// No fault signals are listed, so a thread that blocks this set still has its own crashes handled.
constexpr int kAsyncSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,
                                 SIGALRM, SIGTSTP, SIGURG,  SIGIO,   SIGTERM};

// SIGFPE is not included, so it goes straight to its record without trying a catcher or the crash
// callback.
bool SigIsCrashSignal(int signal) {
  return signal == SIGILL || signal == SIGABRT || signal == SIGBUS || signal == SIGSEGV;
}

bool SigIsTermination(int signal) {
  return signal == SIGHUP || signal == SIGINT || signal == SIGTERM || signal == SIGTSTP;
}

unsigned long SigCurrentThreadId(void) {
  return static_cast<unsigned long>(Util_GetCurrentThreadId());
}

void SigMask(int how, const sigset_t *newMask, sigset_t *oldMask) {
  // pthread_sigmask returns the error number and does not set errno, so the returned value is what
  // gets formatted.
  int error = pthread_sigmask(how, newMask, oldMask);
  if (error != 0) {
    Warning("SIG pthread_sigmask failed: %s\n", Err_ErrnoToString(error));
    NOT_IMPLEMENTED();
  }
}

void SigAction(int signal, const struct sigaction *action, struct sigaction *oldAction) {
  if (sigaction(signal, action, oldAction) != 0) {
    Warning("SIG sigaction failed on signal %d: %s\n", signal, Err_CurrentErrnoToString());
    NOT_IMPLEMENTED();
  }
}

/* Sends signal with its default action to the calling thread, then puts back mask and action.
 * A fatal default ends the process inside this call. */
void SigRaiseDefault(int signal) {
  struct sigaction action = {};
  struct sigaction oldAction;
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  SigAction(signal, &action, &oldAction);
  // Inside the handler this signal is normally blocked, so it stays pending here and takes effect
  // during the unblock below.
  syscall(SYS_tgkill, getpid(), Util_GetCurrentThreadId(), signal);
  sigset_t unblock;
  sigset_t oldMask;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  SigMask(SIG_UNBLOCK, &unblock, &oldMask);
  // Reached when the default action does not end the process: SIGTSTP stops it in the unblock
  // above, and after it is continued the mask and handler are put back.
  SigMask(SIG_SETMASK, &oldMask, nullptr);
  SigAction(signal, &oldAction, nullptr);
}

// SIG_DFL and SIG_IGN are markers and not callable functions, so chaining to either does nothing.
void SigChainPrevious(int signal, siginfo_t *info, ucontext_t *context) {
  const SigRecord &record = sigRecords[signal];
  if (record.previousTookSiginfo) {
    if (record.previous.sa_sigaction != nullptr) {
      record.previous.sa_sigaction(signal, info, context);
    }
  } else if (record.previous.sa_handler != SIG_DFL && record.previous.sa_handler != SIG_IGN &&
             record.previous.sa_handler != nullptr) {
    record.previous.sa_handler(signal);
  }
}

void SigQueue(const siginfo_t *info) {
  // The pipe is non-blocking, so a full pipe loses the signal with a warning instead of hanging
  // the handler. A siginfo_t is 128 bytes on Linux, below PIPE_BUF, so records are written whole
  // or not at all and never interleave.
  ssize_t written = write(sigPipe[1], info, sizeof *info);
  if (written == static_cast<ssize_t>(sizeof *info)) {
    return;
  }
  if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    Warning("Too many signals queued, this shouldn't happen\n");
  } else {
    Warning("Could not queue signal %d (error %d)\n", info->si_signo, written < 0 ? errno : 0);
  }
}

void SigDumpRegisters(const ucontext_t *context) {
  const greg_t *registers = context->uc_mcontext.gregs;
  // The labels are 32-bit names, but the values are the full 64-bit registers.
  Log("SIGNAL: eip 0x%lx esp 0x%lx ebp 0x%lx\n", static_cast<unsigned long>(registers[REG_RIP]),
      static_cast<unsigned long>(registers[REG_RSP]),
      static_cast<unsigned long>(registers[REG_RBP]));
  Log("SIGNAL: eax 0x%lx ebx 0x%lx ecx 0x%lx edx 0x%lx esi 0x%lx edi 0x%lx\n",
      static_cast<unsigned long>(registers[REG_RAX]),
      static_cast<unsigned long>(registers[REG_RBX]),
      static_cast<unsigned long>(registers[REG_RCX]),
      static_cast<unsigned long>(registers[REG_RDX]),
      static_cast<unsigned long>(registers[REG_RSI]),
      static_cast<unsigned long>(registers[REG_RDI]));
  Log("SIGNAL: r8 0x%lx r9 0x%lx r10 0x%lx r11 0x%lx r12 0x%lx r13 0x%lx r14 0x%lx r15 0x%lx\n",
      static_cast<unsigned long>(registers[REG_R8]), static_cast<unsigned long>(registers[REG_R9]),
      static_cast<unsigned long>(registers[REG_R10]),
      static_cast<unsigned long>(registers[REG_R11]),
      static_cast<unsigned long>(registers[REG_R12]),
      static_cast<unsigned long>(registers[REG_R13]),
      static_cast<unsigned long>(registers[REG_R14]),
      static_cast<unsigned long>(registers[REG_R15]));
  // The kernel copies the words, so a stack pointer into unmapped memory cannot fault here.
  unsigned long words[32] = {};
  uintptr_t stack = static_cast<uintptr_t>(registers[REG_RSP]);
  struct iovec local = {words, sizeof words};
  struct iovec remote = {reinterpret_cast<void *>(stack), sizeof words};
  // All 256 bytes must be readable; a partial read, as near the top of a stack mapping, logs no
  // stack lines.
  if (stack == 0 ||
      process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof words)) {
    return;
  }
  for (int line = 0; line < 8; line++) {
    const unsigned long *row = words + line * 4;
    Log("SIGNAL: stack %p : 0x%016lx 0x%016lx 0x%016lx 0x%016lx\n",
        reinterpret_cast<void *>(stack + line * 4 * sizeof(unsigned long)), row[0], row[1], row[2],
        row[3]);
  }
}

/* The default state: log, then panic, or end through the default action for the four
 * termination signals. */
void SigHandleDefault(int signal, siginfo_t *info, ucontext_t *context) {
  // A chained previous handler replaces the default treatment completely: nothing is logged here
  // and no panic follows.
  if (sigRecords[signal].chain) {
    SigChainPrevious(signal, info, context);
    return;
  }
  uid_t realUid = getuid();
  bool gaveUpRoot = false;
  // Drops from effective root to the real user for the logging and panic. The saved user id stays
  // root, which lets the seteuid(0) at the end undo it.
  if (geteuid() == 0 && realUid != 0) {
    gaveUpRoot = seteuid(realUid) == 0;
  }
  uintptr_t eip = 0;
  uintptr_t esp = 0;
  uintptr_t ebp = 0;
  if (context != nullptr) {
    Sig_ContextRegisters(context, &eip, &esp, &ebp);
  }
  // Faults are not blocked in the handler, so a crash during the work below comes back here. The
  // second entry panics with a loop message, and a third exits at once because even that panic
  // failed.
  sigHandlerNesting++;
  if (sigHandlerNesting == 2) {
    Panic("Loop on signal %d -- tid %lu at 0x%08lx.\n", signal, SigCurrentThreadId(),
          static_cast<unsigned long>(eip));
  }
  if (sigHandlerNesting > 2) {
    Util_ExitNow(1);
  }
  if (context != nullptr) {
    sigLastCrashContext = *context;
  }
  if (SigIsTermination(signal)) {
    Warning("Caught signal %d -- tid %lu (eip 0x%08lx)\n", signal, SigCurrentThreadId(),
            static_cast<unsigned long>(eip));
  } else {
    Log_PanicPrepare();
    Warning("Caught signal %d -- tid %lu\n", signal, SigCurrentThreadId());
    if (context != nullptr) {
      SigDumpRegisters(context);
    }
    Util_Backtrace(0);
    // Keeps the profiling timers from interrupting this thread during the panic.
    sigset_t profiling;
    sigemptyset(&profiling);
    sigaddset(&profiling, SIGPROF);
    sigaddset(&profiling, SIGVTALRM);
    SigMask(SIG_BLOCK, &profiling, nullptr);
    Panic("Unexpected signal: %d.\n", signal);
  }
  SigRaiseDefault(signal);
  if (gaveUpRoot) {
    (void)!seteuid(0);
  }
  // Reached when the process lives on, for example after SIGTSTP and a continue. Without the reset
  // the next signal would count as nested and panic.
  sigHandlerNesting = 0;
}

void SigHandler(int signal, siginfo_t *info, void *rawContext) {
  // The interrupted code may be between a failed call and its look at errno, so whatever the
  // handler does must not change it.
  int savedErrno = errno;
  ucontext_t *context = static_cast<ucontext_t *>(rawContext);
  VThreadBase_SetIsInSignal(0, true);

  if (SigIsCrashSignal(signal)) {
    uint32_t thread = VThreadBase_CurrentId();
    // The catching frame must have filled jumpBuffer and still be live on this thread while armed
    // is set.
    if (thread < SIG_MAX_CRASH_CATCHERS && SigCrashCatcher[thread].armed) {
      if (context != nullptr) {
        // longjmp does not restore the signal mask here, so without this the thread would go on
        // with nearly everything blocked. The in-signal flag and errno are also put back by hand
        // because the jump skips the end of the handler.
        pthread_sigmask(SIG_SETMASK, &context->uc_sigmask, nullptr);
      }
      VThreadBase_SetIsInSignal(0, false);
      errno = savedErrno;
      // The matching setjmp returns the signal number, which is never zero and so differs from its
      // first return.
      longjmp(SigCrashCatcher[thread].jumpBuffer, signal);
    }
    // If this callback returns, the signal's record is still applied below.
    if (sigCrashCallback != nullptr) {
      sigCrashCallback(signal, info, context);
    }
  }

  SigRecord &record = sigRecords[signal];
  switch (record.state) {
    case SIG_STATE_IGNORE:
      break;
    case SIG_STATE_IMMEDIATE:
      if (record.chain) {
        SigChainPrevious(signal, info, context);
      }
      record.callback(signal, info, context, record.clientData);
      break;
    case SIG_STATE_SERIAL:
      // A serial callback gets a null context by either route, since a signal taken from the pipe
      // no longer has an interrupted context.
      if (sigSerialDepth.load() < 1) {
        SigQueue(info);
      } else if (record.busy) {
        Warning("Serial signal %d delayed.\n", signal);
        SigQueue(info);
      } else {
        record.busy = true;
        record.callback(signal, info, nullptr, record.clientData);
      }
      break;
    case SIG_STATE_DEFAULT:
      SigHandleDefault(signal, info, context);
      break;
    default:
      NOT_REACHED();
  }

  VThreadBase_SetIsInSignal(0, false);
  errno = savedErrno;
}

/* Run by the poll loop when the pipe is readable: one queued signal at a time. */
void SigPipeReader(void * /*clientData*/) {
  siginfo_t info;
  // Records left in the pipe keep it readable, so the poll loop calls again for the next one.
  ssize_t got = read(sigPipe[0], &info, sizeof info);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return;
  }
  if (got == 0) {
    return;
  }
  if (got != static_cast<ssize_t>(sizeof info)) {
    Warning("Could not read siginfo: %d\n", static_cast<int>(got < 0 ? errno : got));
    NOT_IMPLEMENTED();
  }
  int signal = info.si_signo;
  // Guards the index into sigRecords.
  if (signal < 1 || signal > kMaxSignal) {
    return;
  }
  SigRecord &record = sigRecords[signal];
  // The disposition can change while a signal waits in the pipe: one queued as serial is dropped
  // if the signal has gone back to default by now.
  if (record.state == SIG_STATE_DEFAULT || record.callback == nullptr) {
    Warning("Dropping unhandled signal %d.\n", signal);
    return;
  }
  if (record.busy) {
    // The record goes to the tail of the pipe, so other signals waiting behind it are not held up.
    SigQueue(&info);
    return;
  }
  record.busy = true;
  record.callback(signal, &info, nullptr, record.clientData);
}

void SigInstall(int signal, int state, const sigset_t &handlerMask) {
  struct sigaction action = {};
  action.sa_sigaction = SigHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  // These faults can come from a stack overflow, where the handler can run only on an alternate
  // stack. The flag has effect only in threads that have set one up.
  if (signal == SIGILL || signal == SIGBUS || signal == SIGSEGV) {
    action.sa_flags |= SA_ONSTACK;
  }
  action.sa_mask = handlerMask;
  SigRecord &record = sigRecords[signal];
  // The handler is live from here, before the record is filled in. Sig_Init keeps all signals
  // blocked meanwhile, so it cannot see a half-made record.
  SigAction(signal, &action, &record.previous);
  record.previousTookSiginfo = (record.previous.sa_flags & SA_SIGINFO) != 0;
  record.state = state;
  record.busy = false;
  record.chain = false;
  record.callback = nullptr;
  record.clientData = nullptr;
  sigaddset(&sigHandledSet, signal);
}

// The key must be the same start address that was registered; an address inside the region does
// not match.
void SigRemoveRegion(void *start) {
  if (sigRegionTable != nullptr) {
    HashTable_Remove(sigRegionTable, start);
  }
}

/* In the dumping child: kept regions become private copies at the same address, the others
 * leave the address space. */
int SigTreatRegion(const void *key, void *value, void * /*data*/) {
  uintptr_t start = reinterpret_cast<uintptr_t>(key);
  uintptr_t entry = reinterpret_cast<uintptr_t>(value);
  // Bit 0 is the keep flag, so an entry of 0x3001 is a kept region of 0x3000 bytes, or three
  // pages.
  size_t length = entry & ~static_cast<uintptr_t>(1);
  if ((entry & 1) == 0) {
    munmap(reinterpret_cast<void *>(start), length);
    return 0;
  }
  // Holds the page's contents while MAP_FIXED replaces the mapping they came from. The new page is
  // private and anonymous, a kind Linux includes in core dumps by default.
  static unsigned char page[kPageSize];
  for (size_t offset = 0; offset < length; offset += kPageSize) {
    void *address = reinterpret_cast<void *>(start + offset);
    memcpy(page, address, kPageSize);
    void *copy = mmap(address, kPageSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (copy == MAP_FAILED) {
      continue;
    }
    memcpy(copy, page, kPageSize);
  }
  return 0;
}

/* Forks a child that dumps core. The child's pid when a core was dumped, else -1. */
pid_t SigForkCoreDump(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_CORE, &limit) != 0) {
    Warning("\nAttempting a core dump using an unknown size limit: %s\n",
            Err_CurrentErrnoToString());
  } else if (limit.rlim_cur == 0) {
    Warning("\nThe core dump limit is set to ZERO; no core dump should be expected\n");
  } else if (limit.rlim_cur == RLIM_INFINITY) {
    Warning("\nAttempting a core dump using %s size limit\n", "an unlimited");
  } else {
    char size[64];
    Str_Sprintf(size, sizeof size, "a %lu KB", static_cast<unsigned long>(limit.rlim_cur / 1024));
    Warning("\nAttempting a core dump using %s size limit\n", size);
  }

  sigset_t profiling;
  sigset_t oldMask;
  sigemptyset(&profiling);
  sigaddset(&profiling, SIGPROF);
  // The child inherits this mask, so the profiling timer cannot disturb it during the dump. The
  // parent restores its own mask after the fork.
  SigMask(SIG_BLOCK, &profiling, &oldMask);
  pid_t child = fork();
  // Saved at once, as SigMask below may change errno before the failure is reported.
  int forkErrno = errno;
  if (child == 0) {
    // Runs before the regions are treated, so the callback can still reach memory that is about to
    // be unmapped.
    if (sigPreDumpCallback != nullptr) {
      sigPreDumpCallback(sigPreDumpArgument);
    }
    // sigRegionLock is not taken: fork copies only the calling thread, so a lock held by another
    // thread would never be released in the child.
    if (sigRegionTable != nullptr) {
      HashTable_ForEach(sigRegionTable, SigTreatRegion, nullptr);
    }
    Id_EndRoot(getuid());
    SigRaiseDefault(SIGABRT);
    // Reached if the abort did not end the child. The parent then sees a normal exit without a
    // core and reports failure.
    _exit(1);
  }
  SigMask(SIG_SETMASK, &oldMask, nullptr);
  if (child < 0) {
    Warning("Fork failed: %s\n", Err_ErrnoToString(forkErrno));
    return -1;
  }

  // Each poll waits up to a second, looking often so that a quick dump is not held up.
  constexpr int kMaxPolls = 120;
  constexpr int kChecksPerPoll = 100;
  int status = 0;
  // At most 119 waits of about a second each, since the 120th poll gives up before sleeping:
  // roughly two minutes.
  for (int polls = 0;;) {
    pid_t result = waitpid(child, &status, WNOHANG);
    if (result == child) {
      break;
    }
    if (result < 0) {
      Warning("Failed to wait for child process %d: %s.\n", static_cast<int>(child),
              Err_CurrentErrnoToString());
      return -1;
    }
    if (result != 0) {
      Warning("Wait for child process %d returned %d.\n", static_cast<int>(child),
              static_cast<int>(result));
      return -1;
    }
    polls++;
    if (polls >= kMaxPolls) {
      Warning("Timed out waiting for child process %d.\n", static_cast<int>(child));
      return -1;
    }
    // The progress messages start at the 11th poll, about ten seconds in.
    if (polls > 10) {
      Warning("Waiting for child process %d to dump core...\n", static_cast<int>(child));
    }
    for (int check = 0; check < kChecksPerPoll; check++) {
      // Each check sleeps 10 ms, so a finished dump is noticed quickly while the messages still
      // come about once a second.
      usleep(1000000 / kChecksPerPoll);
      siginfo_t info = {};
      // WNOWAIT leaves the exited child in place so that waitpid above can collect its status.
      // With WNOHANG, si_pid stays zero while the child is running.
      if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0) {
        break;
      }
    }
  }
  // A child killed by SIGABRT with a core gives status 0x86, and without one 0x06. Only the first
  // counts as success.
  if (WCOREDUMP(status)) {
    Warning("Core dumped.\n");
    return child;
  }
  Warning("Child process %d failed to dump core (status %#x).\n", static_cast<int>(child),
          static_cast<unsigned>(status));
  return -1;
}

/* Reads a small kernel setting: its text without a trailing line end, or false when the file
 * cannot be read or is size bytes or longer. */
bool SigReadSetting(const char *path, char *buffer, size_t size) {
  int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  ssize_t got = read(descriptor, buffer, size);
  close(descriptor);
  // A full buffer may mean cut-off text, and it would leave no room for the terminator, so it is
  // refused.
  if (got < 0 || static_cast<size_t>(got) >= size) {
    return false;
  }
  buffer[got] = '\0';
  if (got > 0 && buffer[got - 1] == '\n') {
    buffer[got - 1] = '\0';
  }
  return true;
}

/* The name of the core file the child dumped, a new string, or NULL. */
char *SigGetCoreFileName(pid_t child) {
  char usesPidText[32];
  bool usesPid = false;
  if (SigReadSetting("/proc/sys/kernel/core_uses_pid", usesPidText, sizeof usesPidText)) {
    char *end = nullptr;
    errno = 0;
    long value = strtol(usesPidText, &end, 10);
    // The whole text must be a number: "1" turns the option on, while "0", "1x" or an empty file
    // leave it off.
    usesPid = usesPidText[0] != '\0' && *end == '\0' && errno == 0 && value != 0;
  }

  // Room for 64 characters, a line end and the terminator.
  char pattern[66];
  if (!SigReadSetting("/proc/sys/kernel/core_pattern", pattern, sizeof pattern)) {
    Str_Strcpy(pattern, "core", sizeof pattern);
  } else if (pattern[0] == '|') {
    // With a pipe the receiving program decides where the core goes, so the plain name "core" is
    // only a guess.
    Log("Core dump pipes to process %s, core file unreliable\n", pattern + 1);
    Str_Strcpy(pattern, "core", sizeof pattern);
  }

  char path[4196];
  size_t used = 0;
  path[0] = '\0';
  if (pattern[0] != '/') {
    if (getcwd(path, sizeof path) != nullptr) {
      used = strlen(path);
      // The directory needs room for a slash and the terminator; if it does not fit, the name
      // stays relative.
      if (used + 1 >= sizeof path) {
        used = 0;
        path[0] = '\0';
      } else if (used == 0 || path[used - 1] != '/') {
        path[used++] = '/';
        path[used] = '\0';
      }
    } else {
      path[0] = '\0';
    }
  }

  // The expanded pattern is held to 64 characters after the directory.
  size_t limit = used + 64 < sizeof path ? used + 64 : sizeof path - 1;
  bool search = false;
  bool hadPid = false;
  bool full = false;
  auto append = [&](const char *text) {
    size_t length = strlen(text);
    // A piece that does not fit is left out whole and ends the expansion, so no piece is cut in
    // the middle.
    if (used + length > limit) {
      full = true;
      return;
    }
    memcpy(path + used, text, length);
    used += length;
    path[used] = '\0';
  };
  // For child 1234 the pattern "core.%e.%p" becomes "core.*.1234", and the star makes the result a
  // glob search.
  for (const char *cursor = pattern; *cursor != '\0' && !full; cursor++) {
    if (*cursor != '%') {
      char single[2] = {*cursor, '\0'};
      append(single);
      continue;
    }
    cursor++;
    if (*cursor == '\0') {
      break;
    }
    char number[32];
    switch (*cursor) {
      case '%':
        append("%");
        break;
      case 'e':
      case 't':
        // The program name and the dump time are not worked out here, so a wildcard stands in for
        // them.
        append("*");
        search = true;
        break;
      case 'g':
        Str_Sprintf(number, sizeof number, "%u", static_cast<unsigned>(getgid()));
        append(number);
        break;
      case 'h': {
        struct utsname names;
        if (uname(&names) == 0) {
          append(names.nodename);
        } else {
          append("*");
          search = true;
        }
        break;
      }
      case 'p':
        Str_Sprintf(number, sizeof number, "%d", static_cast<int>(child));
        append(number);
        hadPid = true;
        break;
      case 's':
        // The number of SIGABRT, the signal the child raises on itself.
        append("6");
        break;
      case 'u':
        Str_Sprintf(number, sizeof number, "%u", static_cast<unsigned>(getuid()));
        append(number);
        break;
      // Other letters add nothing to the name.
      default:
        break;
    }
  }
  // Follows the kernel's rule that core_uses_pid adds the pid only when the pattern has no %p:
  // "core" becomes "core.1234".
  if (usesPid && !hadPid && !full) {
    char suffix[32];
    Str_Sprintf(suffix, sizeof suffix, ".%d", static_cast<int>(child));
    append(suffix);
  }

  if (!search) {
    return Unicode_AllocWithLength(path, -1, STRING_ENCODING_DEFAULT);
  }
  glob_t matches = {};
  // GLOB_NOCHECK gives back the pattern itself when no file matches, so the name returned may
  // still contain a star. Two or more matches give NULL, as nothing tells which file is the new
  // one.
  int result = glob(path, GLOB_NOCHECK, nullptr, &matches);
  char *name = nullptr;
  if (result != 0) {
    name = Util_SafeStrdup(path);
  } else if (matches.gl_pathc == 1) {
    name = Util_SafeStrdup(matches.gl_pathv[0]);
  }
  globfree(&matches);
  return name;
}

}  // namespace

bool Sig_Init(void) {
  if (sigInitialized) {
    Log("Sig_Init already initialized \n");
    return true;
  }
  sigset_t all;
  sigset_t oldMask;
  sigfillset(&all);
  // Keeps the handler from running before the records and the pipe are ready; the caller's mask
  // comes back at the end.
  SigMask(SIG_SETMASK, &all, &oldMask);

  sigset_t handlerMask;
  sigfillset(&handlerMask);
  // A blocked fault would make the kernel kill the process outright. Left unblocked, a fault
  // inside the handler re-enters it and reaches the nesting check.
  sigdelset(&handlerMask, SIGBUS);
  sigdelset(&handlerMask, SIGSEGV);
  sigdelset(&handlerMask, SIGILL);
  sigemptyset(&sigHandledSet);
  for (int signal : kDefaultSignals) {
    SigInstall(signal, SIG_STATE_DEFAULT, handlerMask);
  }
  // SIGCHLD is caught and discarded instead of set to SIG_IGN, which would make the kernel reap
  // children itself and leave waitpid without a status for the dumping child.
  SigInstall(SIGCHLD, SIG_STATE_IGNORE, handlerMask);
  // These never enter SigHandler. With SIGPIPE ignored, a write to a broken pipe fails with EPIPE
  // instead of ending the process.
  for (int signal : kIgnoredSignals) {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    SigAction(signal, &action, &sigRecords[signal].previous);
  }

  if (pipe(sigPipe) != 0) {
    Warning("SIG pipe failed: %s\n", Err_CurrentErrnoToString());
    NOT_IMPLEMENTED();
  }
  // Non-blocking on both ends lets neither the handler nor the poll loop hang, and close-on-exec
  // keeps the pipe out of programs started later.
  for (int descriptor : sigPipe) {
    int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0 ||
        fcntl(descriptor, F_SETFD, FD_CLOEXEC) < 0) {
      Warning("SIG fcntl failed: %s\n", Err_CurrentErrnoToString());
      NOT_IMPLEMENTED();
    }
  }
  Poll_Register(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                SigPipeReader, nullptr, POLL_DEVICE, sigPipe[0], nullptr);

  // When the preference is set the table and lock stay null, so region calls do nothing and the
  // child dumps its memory as it is mapped.
  if (!Preference_GetBool(false, "signal.dontUnmap")) {
    sigRegionTable = HashTable_Alloc(kRegionBuckets, HASH_INT_KEY, nullptr);
    sigRegionLock = MXUser_CreateExclLock("coreDumpRegions", kRegionLockRank);
    if (sigRegionLock == nullptr) {
      NOT_IMPLEMENTED();
    }
  }
  sigInitialized = true;
  SigMask(SIG_SETMASK, &oldMask, nullptr);
  return true;
}

void Sig_Exit(void) {
  // The reader is unregistered before the pipe is closed, so the poll loop is not left watching a
  // closed descriptor.
  if (sigPipe[0] >= 0) {
    Poll_Unregister(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                    SigPipeReader, nullptr, POLL_DEVICE);
  }
  for (int &descriptor : sigPipe) {
    if (descriptor >= 0) {
      close(descriptor);
      descriptor = -1;
    }
  }
  if (sigRegionLock != nullptr) {
    MXUser_DestroyExclLock(sigRegionLock);
    sigRegionLock = nullptr;
  }
  if (sigRegionTable != nullptr) {
    HashTable_Free(sigRegionTable);
    sigRegionTable = nullptr;
  }
}

void Sig_SetDisposition(int signal, int flags, SigCallback callback, void *clientData) {
  if (signal < 1 || signal > kMaxSignal) {
    NOT_REACHED();
  }
  // The low four bits hold the state and the other bits hold flags such as chaining.
  int state = flags & 0xF;
  bool chain = (flags & SIG_FLAG_CHAIN) != 0;
  SigRecord &record = sigRecords[signal];
  if (state == SIG_STATE_NOT_SUPPORTED) {
    NOT_IMPLEMENTED();
  }
  if (state == SIG_STATE_DEFAULT) {
    // A signal returns to default only from serial or immediate, and the other states are entered
    // only from default or ignore. Replacing one callback by another therefore takes two calls, by
    // way of default.
    if (record.state != SIG_STATE_SERIAL && record.state != SIG_STATE_IMMEDIATE) {
      NOT_REACHED();
    }
    callback = nullptr;
    clientData = nullptr;
  } else {
    ASSERT_BUG(0, record.state == SIG_STATE_DEFAULT || record.state == SIG_STATE_IGNORE);
    if ((state == SIG_STATE_SERIAL || state == SIG_STATE_IMMEDIATE) && callback == nullptr) {
      NOT_REACHED();
    }
  }
  // Chaining to a previous handler of the plain one-argument form is refused here.
  if (chain && !record.previousTookSiginfo && record.previous.sa_handler != SIG_DFL &&
      record.previous.sa_handler != SIG_IGN && record.previous.sa_handler != nullptr) {
    NOT_IMPLEMENTED();
  }

  sigset_t oldMask;
  // Keeps a handler on this thread from seeing the new state with the old callback. The mask does
  // not hold back other threads.
  SigMask(SIG_BLOCK, &sigHandledSet, &oldMask);
  record.callback = callback;
  record.clientData = clientData;
  record.chain = chain;
  record.busy = false;
  record.state = state;
  SigMask(SIG_SETMASK, &oldMask, nullptr);
}

void Sig_SetCrashCallback(SigCrashCallback callback) {
  sigCrashCallback = callback;
}

// The callback runs in the forked child, so changes it makes to ordinary memory do not reach the
// parent.
void Sig_SetPreDumpCallback(SigPreDumpCallback callback, void *argument) {
  sigPreDumpCallback = callback;
  sigPreDumpArgument = callback != nullptr ? argument : nullptr;
}

// A count and not a switch, so calls can nest: up, up, down leaves 1 and serial callbacks still
// run in the handler. Raising it does not deliver signals already in the pipe.
void Sig_AdjustSerialDepth(bool up) {
  sigSerialDepth.fetch_add(up ? 1 : -1);
}

// The user of a serial callback must call this when done; until then, further deliveries of the
// signal are put back in the pipe.
void Sig_Continue(int signal) {
  if (signal >= 1 && signal <= kMaxSignal) {
    sigRecords[signal].busy = false;
  }
}

// A non-null clientData must be a C string. The closing Sig_Continue lets this serve as a serial
// callback without leaving the signal busy.
void Sig_IgnoreCallback(int signal, siginfo_t * /*info*/, ucontext_t * /*context*/,
                        void *clientData) {
  if (clientData != nullptr) {
    Warning("Ignored signal %d -- tid %lu (%s).\n", signal, SigCurrentThreadId(),
            static_cast<const char *>(clientData));
  } else {
    Warning("Ignored signal %d -- tid %lu.\n", signal, SigCurrentThreadId());
  }
  Sig_Continue(signal);
}

void Sig_ContextRegisters(const ucontext_t *context, uintptr_t *eip, uintptr_t *esp,
                          uintptr_t *ebp) {
  *eip = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
  *esp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
  *ebp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RBP]);
}

// Affects the calling thread and threads it creates later, which inherit its mask. Before Sig_Init
// it does nothing.
void Sig_BlockAsyncSignals(void) {
  if (!sigInitialized) {
    return;
  }
  sigset_t async;
  sigemptyset(&async);
  for (int signal : kAsyncSignals) {
    sigaddset(&async, signal);
  }
  SigMask(SIG_BLOCK, &async, nullptr);
}

// The start should be page-aligned, because the child passes it to munmap or mmap as it is.
void Sig_SetCoreDumpRegion(bool add, bool exclude, void *start, size_t length) {
  if (sigRegionTable == nullptr || sigRegionLock == nullptr) {
    return;
  }
  MXUser_AcquireExclLock(sigRegionLock);
  if (add) {
    // A length of 5000 rounds up to 8192. Page multiples have bit 0 clear, so a kept region is
    // stored as 8193 and an excluded one as 8192.
    uintptr_t rounded = (length + kPageSize - 1) & ~(kPageSize - 1);
    uintptr_t entry = rounded | (exclude ? 0 : 1);
    HashTable_ReplaceOrInsert(sigRegionTable, start, reinterpret_cast<void *>(entry));
  } else {
    SigRemoveRegion(start);
  }
  MXUser_ReleaseExclLock(sigRegionLock);
}

pid_t Sig_CoreDump(void) {
  pid_t child = SigForkCoreDump();
  // Failure is 0 here, unlike the -1 of SigForkCoreDump.
  if (child < 0) {
    return 0;
  }
  char *name = SigGetCoreFileName(child);
  if (name != nullptr) {
    Warning("A core file is available in \"%s\"\n", name);
    free(name);
  } else {
    // The core was dumped even though its name is unknown, so the child's pid is still returned.
    Log("%s: SigGetCoreFileName failure", "Sig_CoreDump");
  }
  return child;
}
