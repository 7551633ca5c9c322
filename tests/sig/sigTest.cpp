/*
 * Checks the poll front end and the signal layer built on it. A fake poll implementation records
 * each registration instead of waiting for events, so a test can play the poll loop by calling a
 * recorded function itself. Signals are raised in the test process, and their callbacks note what
 * they received in a Delivery. Cases that end in a panic, a fatal signal or a core dump run in a
 * child process, whose exit status and files the parent examines. The recorded registrations and
 * the signal dispositions are process-wide, so tests clear or restore what they use.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "poll.h"
#include "sig.h"
#include "vthreadBase.h"

namespace {

/* A poll implementation that records what the front end hands it. */
struct Registration {
  PollClassSet classSet;
  int flags;
  // Kept together with clientData so that a test can make the call a real poll loop would make
  // when the event fires.
  PollerFunction function;
  void *clientData;
  PollEventType type;
  int64_t info;
};

std::vector<Registration> registrations;
/* The signal pipe's reader, kept once seen: Sig_Init registers it only once per process. */
Registration pipeReaderSeen = {};
int initCalls = 0;
int exitCalls = 0;
int loopTimeout = 0;

void FakeInit() {
  initCalls++;
}
void FakeExit() {
  exitCalls++;
}
// Runs no callbacks; it only notes the timeout that the front end passed down.
void FakeLoop(bool, bool *, int, int timeout) {
  loopTimeout = timeout;
}
int FakeRegister(PollClassSet classSet, int flags, PollerFunction function, void *clientData,
                 PollEventType type, int64_t info, MXUserRecLock *) {
  registrations.push_back({classSet, flags, function, clientData, type, info});
  // The signal pipe's reader is recognised as a periodic, readable device with exactly these
  // flags. It is copied because tests clear the vector, while the reader is needed for the life of
  // the process.
  if (type == POLL_DEVICE && flags == (POLL_FLAG_PERIODIC | POLL_FLAG_READ)) {
    pipeReaderSeen = registrations.back();
  }
  return POLL_STATUS_SUCCESS;
}
bool FakeUnregister(PollClassSet, int flags, PollerFunction function, void *clientData,
                    PollEventType type) {
  // Removes the first entry that agrees in flags, function, client data and type; the class set is
  // not compared. It returns right after erase, which invalidates the iterator.
  for (auto it = registrations.begin(); it != registrations.end(); ++it) {
    if (it->flags == flags && it->function == function && it->clientData == clientData &&
        it->type == type) {
      registrations.erase(it);
      return true;
    }
  }
  return false;
}

const PollImpl kFakeImpl = {
    .init = FakeInit,
    .exit = FakeExit,
    .loopTimeout = FakeLoop,
    .callback = FakeRegister,
    .callbackRemove = FakeUnregister,
    .extra = nullptr,
};

void Nothing(void *) {}

TEST(PollTest, WithoutImplementationEveryCallFails) {
  // Drops any implementation an earlier test in this process installed, so the result does not
  // depend on test order.
  Poll_ExitImpl();
  bool exitFlag = false;
  Poll_Loop(false, &exitFlag, POLL_CS_MAIN);
  EXPECT_EQ(Poll_RegisterDevice(Nothing, nullptr, 3, true), POLL_STATUS_FAILURE);
  EXPECT_EQ(Poll_RegisterTimer(Nothing, nullptr, 1000, false, nullptr), POLL_STATUS_FAILURE);
  EXPECT_FALSE(Poll_UnregisterDevice(Nothing, nullptr, 3, true));
  EXPECT_FALSE(Poll_UnregisterTimer(Nothing, nullptr, false));
  EXPECT_FALSE(Poll_Extra(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12));
}

TEST(PollTest, RegistrationsAreForwardedWithTheirFlags) {
  registrations.clear();
  // The counters run on across tests in one process, so only the difference is checked.
  int initsBefore = initCalls;
  int exitsBefore = exitCalls;
  Poll_InitWithImpl(&kFakeImpl);
  EXPECT_EQ(initCalls, initsBefore + 1);
  int data = 0;
  // The expected flags add up: a periodic entry has 1 more than a one-shot one (7 and 6, 3 and 2),
  // a device 4 more than a timer (6 and 2).
  struct Case {
    bool device;
    bool periodic;
    int flags;
    PollEventType type;
  } cases[] = {
      {true, true, 7, POLL_DEVICE},
      {true, false, 6, POLL_DEVICE},
      {false, true, 3, POLL_REALTIME},
      {false, false, 2, POLL_REALTIME},
  };
  for (const Case &c : cases) {
    registrations.clear();
    int status = c.device ? Poll_RegisterDevice(Nothing, &data, 9, c.periodic)
                          : Poll_RegisterTimer(Nothing, &data, 250000, c.periodic, nullptr);
    EXPECT_EQ(status, POLL_STATUS_SUCCESS);
    ASSERT_EQ(registrations.size(), 1u);
    const Registration &r = registrations[0];
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_EQ(r.type, c.type);
    // info carries the descriptor for a device and the delay for a timer.
    EXPECT_EQ(r.info, c.device ? 9 : 250000);
    EXPECT_EQ(r.clientData, &data);
    EXPECT_EQ(r.classSet.bits[0], 1u << POLL_CS_MAIN);
    bool removed = c.device ? Poll_UnregisterDevice(Nothing, &data, 9, c.periodic)
                            : Poll_UnregisterTimer(Nothing, &data, c.periodic);
    EXPECT_TRUE(removed);
    EXPECT_TRUE(registrations.empty());
  }
  bool exitFlag = false;
  Poll_Loop(true, &exitFlag, POLL_CS_MAIN);
  // Poll_Loop takes no timeout from its caller, so this is the value the front end supplies.
  EXPECT_EQ(loopTimeout, 1000000);
  EXPECT_FALSE(Poll_Extra(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12));  // empty slot
  Poll_ExitImpl();
  EXPECT_EQ(exitCalls, exitsBefore + 1);
  EXPECT_EQ(Poll_RegisterDevice(Nothing, nullptr, 3, true), POLL_STATUS_FAILURE);
}

/* Each case runs in its own process (one test per process under CTest), but may share one with
 * others when the binary runs alone: Sig_Init is idempotent. */
class SigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registrations.clear();
    // The implementation must be in place before Sig_Init, which registers the reader of its
    // signal pipe through the poll front end.
    Poll_InitWithImpl(&kFakeImpl);
    ASSERT_TRUE(Sig_Init());
  }
  void TearDown() override { Poll_ExitImpl(); }

  /* The pipe reader Sig_Init registered, or null. */
  static const Registration *PipeReader() {
    return pipeReaderSeen.function != nullptr ? &pipeReaderSeen : nullptr;
  }
};

struct Delivery {
  int count = 0;
  int signal = 0;
  bool hadContext = false;
  uintptr_t eip = 0;
};

void RecordCallback(int signal, siginfo_t *info, ucontext_t *context, void *clientData) {
  Delivery *delivery = static_cast<Delivery *>(clientData);
  delivery->count++;
  // Without a siginfo the number is stored negated, so a test that expects the positive number
  // also proves that the siginfo arrived.
  delivery->signal = info != nullptr ? info->si_signo : -signal;
  delivery->hadContext = context != nullptr;
  if (context != nullptr) {
    uintptr_t esp;
    uintptr_t ebp;
    Sig_ContextRegisters(context, &delivery->eip, &esp, &ebp);
  }
}

TEST_F(SigTest, SerialSignalGoesThroughThePipeToItsCallbackOnce) {
  const Registration *reader = PipeReader();
  ASSERT_NE(reader, nullptr);
  // Calling this copy's function below stands for the poll loop finding the pipe readable.
  Registration pipeReader = *reader;
  Delivery delivery;
  Sig_SetDisposition(SIGUSR2, SIG_STATE_SERIAL, RecordCallback, &delivery);
  ASSERT_EQ(raise(SIGUSR2), 0);
  EXPECT_EQ(delivery.count, 0);  // serial depth 0: queued, not run in the handler
  pipeReader.function(pipeReader.clientData);
  EXPECT_EQ(delivery.count, 1);
  EXPECT_EQ(delivery.signal, SIGUSR2);
  EXPECT_FALSE(delivery.hadContext);
  pipeReader.function(pipeReader.clientData);  // nothing more queued
  EXPECT_EQ(delivery.count, 1);

  // While the callback has not continued, a second delivery is queued again.
  ASSERT_EQ(raise(SIGUSR2), 0);
  pipeReader.function(pipeReader.clientData);
  EXPECT_EQ(delivery.count, 1);
  // Releases the callback. The delivery held back above was not lost: the next pass of the reader
  // runs it.
  Sig_Continue(SIGUSR2);
  pipeReader.function(pipeReader.clientData);
  EXPECT_EQ(delivery.count, 2);
  Sig_Continue(SIGUSR2);

  // With the serial depth raised the callback runs inside the handler.
  Sig_AdjustSerialDepth(true);
  ASSERT_EQ(raise(SIGUSR2), 0);
  EXPECT_EQ(delivery.count, 3);
  Sig_Continue(SIGUSR2);
  // Lowered again to balance the raise, since the depth outlasts this test.
  Sig_AdjustSerialDepth(false);
  // delivery is a local variable that the signal layer still points to, so the callback has to be
  // removed before the test returns.
  Sig_SetDisposition(SIGUSR2, SIG_STATE_DEFAULT, nullptr, nullptr);
}

TEST_F(SigTest, ImmediateCallbackGetsTheContext) {
  Delivery delivery;
  Sig_SetDisposition(SIGALRM, SIG_STATE_IMMEDIATE, RecordCallback, &delivery);
  // raise returns only after the handler has finished in this thread, so the result can be checked
  // at once.
  ASSERT_EQ(raise(SIGALRM), 0);
  EXPECT_EQ(delivery.count, 1);
  EXPECT_EQ(delivery.signal, SIGALRM);
  EXPECT_TRUE(delivery.hadContext);
  EXPECT_NE(delivery.eip, 0u);
  Sig_SetDisposition(SIGALRM, SIG_STATE_DEFAULT, nullptr, nullptr);
}

TEST_F(SigTest, SecondInitChangesNothing) {
  EXPECT_TRUE(Sig_Init());
}

TEST_F(SigTest, CrashCatcherTakesTheSignal) {
  uint32_t thread = VThreadBase_CurrentId();
  ASSERT_LT(thread, static_cast<uint32_t>(SIG_MAX_CRASH_CATCHERS));
  // Returns 0 when the jump buffer is set, and the signal number when the handler jumps back. The
  // catcher may be armed only after this call, or the jump would use an unset buffer.
  int caught = setjmp(SigCrashCatcher[thread].jumpBuffer);
  if (caught == 0) {
    SigCrashCatcher[thread].armed = true;
    raise(SIGABRT);
    FAIL() << "the catcher did not take SIGABRT";
  }
  SigCrashCatcher[thread].armed = false;
  EXPECT_EQ(caught, SIGABRT);
  // The interrupted mask is back: SIGABRT is not left blocked.
  sigset_t mask;
  // A null set only reads the mask. SIGABRT is blocked while its handler runs, and a plain setjmp
  // on Linux does not save the mask, so the way out of the handler has to restore it.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGABRT));
}

using SigDeathTest = SigTest;

void NoCoreDumps() {
  struct rlimit limit;
  getrlimit(RLIMIT_CORE, &limit);
  // Only the soft limit is lowered, and only in the child that calls this, so its panic leaves no
  // core file.
  limit.rlim_cur = 0;
  setrlimit(RLIMIT_CORE, &limit);
}

TEST_F(SigDeathTest, TerminationSignalEndsThroughItsDefaultAction) {
  // The matcher accepts only a death by the signal itself; a handler that ended the process with
  // an exit code would fail it.
  EXPECT_EXIT(raise(SIGTERM), ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(SigDeathTest, UnexpectedSignalDumpsRegistersAndPanics) {
  char pattern[] = "/tmp/sigTest.XXXXXX";
  // Created by the parent, which reads the log after the child has ended. The child's exit code 4
  // for a log that cannot be opened is distinct from the panic's 255.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string logPath = std::string(pattern) + "/sig.log";
  EXPECT_EXIT(
      {
        NoCoreDumps();
        if (!Log_InitWithFile(logPath.c_str(), nullptr)) {
          _exit(4);
        }
        raise(SIGUSR1);
      },
      ::testing::ExitedWithCode(255), "Unexpected signal: 10\\.");
  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  std::filesystem::remove_all(pattern);
  EXPECT_NE(log.find("Caught signal 10 -- tid "), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("SIGNAL: eip 0x[0-9a-f]+ esp 0x[0-9a-f]+ ebp 0x")));
  EXPECT_NE(log.find("SIGNAL: eax 0x"), std::string::npos);
  // Four words of 16 hex digits are 32 bytes a line, so the eight lines expected below show 256
  // bytes of stack.
  std::regex stackLine("SIGNAL: stack [0-9A-Fa-fx]+ : (0x[0-9a-f]{16} ){3}0x[0-9a-f]{16}\n");
  auto begin = std::sregex_iterator(log.begin(), log.end(), stackLine);
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 8) << log;
}

TEST_F(SigDeathTest, IllegalTransitionsPanic) {
  EXPECT_EXIT(Sig_SetDisposition(SIGHUP, SIG_STATE_NOT_SUPPORTED, nullptr, nullptr),
              ::testing::ExitedWithCode(255), "NOT_IMPLEMENTED");
  // Back to the default state is only allowed from a callback state.
  EXPECT_EXIT(Sig_SetDisposition(SIGHUP, SIG_STATE_DEFAULT, nullptr, nullptr),
              ::testing::ExitedWithCode(255), "NOT_REACHED");
}

/* 4096 bytes that exist nowhere but where they are written. */
void FillPattern(unsigned char *page, uint32_t seed) {
  // The same seed always gives the same page, so the parent can rebuild what the child wrote. The
  // multiplication wraps modulo 2^32, which is defined for unsigned values, and each byte comes
  // from bits 16 to 23.
  uint32_t value = seed;
  for (size_t index = 0; index < 4096; index++) {
    value = value * 1103515245u + 12345u;
    page[index] = static_cast<unsigned char>(value >> 16);
  }
}

bool FileContains(const std::string &path, const unsigned char *bytes, size_t length) {
  int descriptor = open(path.c_str(), O_RDONLY);
  struct stat status;
  // An empty file is turned away here because mmap refuses a length of zero.
  if (descriptor < 0 || fstat(descriptor, &status) != 0 || status.st_size == 0) {
    return false;
  }
  size_t size = static_cast<size_t>(status.st_size);
  void *data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
  // The mapping stays valid after its descriptor is closed.
  close(descriptor);
  if (data == MAP_FAILED) {
    return false;
  }
  bool found = memmem(data, size, bytes, length) != nullptr;
  munmap(data, size);
  return found;
}

void TouchMarker(void *argument) {
  std::ofstream(static_cast<const char *>(argument)) << "pre-dump\n";
}

TEST_F(SigDeathTest, CoreDumpKeepsAndExcludesRegions) {
  std::ifstream patternFile("/proc/sys/kernel/core_pattern");
  std::string corePattern;
  std::getline(patternFile, corePattern);
  // A leading '|' sends the dump to a program, a leading '/' puts it in another directory, and a
  // '%' makes its name variable. None of these leaves a plain core file where this test looks.
  if (corePattern.empty() || corePattern[0] == '|' || corePattern[0] == '/' ||
      corePattern.find('%') != std::string::npos) {
    GTEST_SKIP() << "core_pattern (" << corePattern
                 << ") does not put a plain core file in the current directory";
  }
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &limit), 0);
  // The child raises the hard limit to infinity as well, which takes root unless it is already
  // there.
  if (limit.rlim_max != RLIM_INFINITY && geteuid() != 0) {
    GTEST_SKIP() << "the hard core-size limit cannot be raised without root";
  }
  char dirPattern[] = "/tmp/sigCore.XXXXXX";
  ASSERT_NE(mkdtemp(dirPattern), nullptr);
  std::string dir = dirPattern;
  std::string marker = dir + "/marker";
  // Computed before the child is started, so both processes hold the same value and can produce
  // the same pages.
  uint32_t seed = static_cast<uint32_t>(getpid()) * 2654435761u;
  EXPECT_EXIT(
      {
        struct rlimit unlimited;
        unlimited.rlim_cur = unlimited.rlim_max = RLIM_INFINITY;
        if (setrlimit(RLIMIT_CORE, &unlimited) != 0 || chdir(dir.c_str()) != 0) {
          _exit(5);
        }
        void *kept =
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        void *excluded =
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (kept == MAP_FAILED || excluded == MAP_FAILED) {
          _exit(6);
        }
        FillPattern(static_cast<unsigned char *>(kept), seed);
        FillPattern(static_cast<unsigned char *>(excluded), seed + 1);
        Sig_SetCoreDumpRegion(true, false, kept, 4096);
        Sig_SetCoreDumpRegion(true, true, excluded, 4096);
        Sig_SetPreDumpCallback(TouchMarker, const_cast<char *>(marker.c_str()));
        _exit(Sig_CoreDump() > 0 ? 0 : 7);
      },
      ::testing::ExitedWithCode(0), "");
  std::string core = dir + "/core";
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    // The kernel may append the process id to the name, so any file starting with "core" is taken.
    // The marker's name does not match.
    if (entry.path().filename().string().rfind("core", 0) == 0) {
      core = entry.path();
    }
  }
  EXPECT_TRUE(std::filesystem::exists(marker));  // the pre-dump callback ran in the child
  ASSERT_TRUE(std::filesystem::exists(core));
  unsigned char page[4096];
  FillPattern(page, seed);
  EXPECT_TRUE(FileContains(core, page, sizeof page));
  FillPattern(page, seed + 1);
  // The page before was found in the same file, so a miss here means that the region was left out,
  // not that the file could not be read.
  EXPECT_FALSE(FileContains(core, page, sizeof page));
  std::filesystem::remove_all(dir);
}

TEST_F(SigTest, IgnoredStateAndCoreDumpRegionsAreHarmless) {
  Sig_SetDisposition(SIGURG, SIG_STATE_IGNORE, nullptr, nullptr);
  ASSERT_EQ(raise(SIGURG), 0);
  static char region[8192];
  Sig_SetCoreDumpRegion(true, false, region, sizeof region);
  Sig_SetCoreDumpRegion(false, false, region, 0);
  Sig_BlockAsyncSignals();
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  // Blocking covers signals sent from outside such as SIGTERM, but not SIGSEGV, which reports a
  // fault of the running code.
  EXPECT_TRUE(sigismember(&mask, SIGTERM));
  EXPECT_FALSE(sigismember(&mask, SIGSEGV));
  sigset_t async;
  sigemptyset(&async);
  sigaddset(&async, SIGTERM);
  // The mask belongs to the thread and outlives this test. A child started later would inherit it,
  // and with SIGTERM still blocked the termination test could not end by that signal.
  pthread_sigmask(SIG_UNBLOCK, &async, nullptr);
}

}  // namespace
