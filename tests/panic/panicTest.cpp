/*
 * Drives the panic code through gtest death tests: a child process opens a log, sets the panic
 * options and fails, and the parent then checks the exit status and the text left behind. The
 * fixture's temporary directory is the channel between the two, since the child inherits its paths
 * and the parent reads the log, redirected standard error and core file from it afterwards.
 * Options set in a child vanish with it, so the parent keeps its defaults for the settings test.
 * That test and the listing of loaded objects run in the test process itself.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log.h"
#include "panic.h"
#include "testFiles.h"

namespace {

// Raises the soft and the hard limit together. Raising a finite hard limit needs privilege, so
// this returns false for an ordinary user in that case and leaves both limits as they were.
bool RaiseCoreLimit() {
  struct rlimit unlimited;
  unlimited.rlim_cur = RLIM_INFINITY;
  unlimited.rlim_max = RLIM_INFINITY;
  return setrlimit(RLIMIT_CORE, &unlimited) == 0;
}

/* A private directory for the log file and anything a panicking child leaves behind. */
class PanicTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X's in place, so the pattern has to be a writable array, and afterwards
  // it holds the directory's real name. A failed assertion here makes gtest skip the test body.
  void SetUp() override {
    char pattern[] = "/tmp/panicTest.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    logPath_ = dir_ + "/panic.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  /* In the child: the log goes to logPath_ and, when given, standard error to a file. */
  void OpenLogInChild(const std::string &stderrPath = "") const {
    if (!stderrPath.empty()) {
      // With standard error in a file, the parent's death test captures nothing from the child.
      // Callers that pass a path therefore give EXPECT_EXIT an empty pattern, which matches
      // anything, and check the file instead.
      FILE *redirected = freopen(stderrPath.c_str(), "w", stderr);
      if (redirected == nullptr) {
        // The setup codes 3, 4 and 5 differ from the 0, 1 and 255 that the tests expect, so a
        // child that failed to set up shows as a wrong exit status.
        _exit(3);
      }
    }
    if (!Log_InitWithFile(logPath_.c_str(), nullptr)) {
      _exit(4);
    }
    // No core dump from the child: the limit stays as the test runner set it, usually zero.
    struct rlimit none = {0, 0};
    // Only the soft limit drops to zero. The hard limit is read and written back unchanged,
    // because an unprivileged process could not raise it again when RaiseCoreLimit runs later in
    // the same child.
    struct rlimit current;
    getrlimit(RLIMIT_CORE, &current);
    none.rlim_max = current.rlim_max;
    setrlimit(RLIMIT_CORE, &none);
  }

  std::string dir_;
  std::string logPath_;
};

using PanicDeathTest = PanicTest;

// gtest runs suites whose names end in DeathTest first, so these children start before
// LoadedObjectsAreListed opens a log in the parent.
TEST_F(PanicDeathTest, MessageReachesStderrAndLogAndExitsWith255) {
  EXPECT_EXIT(
      {
        OpenLogInChild();
        Panic("broken invariant %d in %s\n", 42, "widget");
      },
      ::testing::ExitedWithCode(255), "broken invariant 42 in widget\n");
  std::string log = ReadFile(logPath_);
  EXPECT_NE(log.find("broken invariant 42 in widget"), std::string::npos) << log;
  // The dump is attempted with the limit at zero and fails without a core.
  EXPECT_NE(log.find("The core dump limit is set to ZERO; no core dump should be expected"),
            std::string::npos);
  // A raw wait status holds the signal in its low seven bits and the core flag in 0x80. So 0x6 is
  // SIGABRT without a core, where a dumped core would give 0x86.
  EXPECT_NE(log.find("failed to dump core (status 0x6)"), std::string::npos) << log;
  EXPECT_NE(log.find("Exiting"), std::string::npos);
  EXPECT_EQ(log.find("Panic loop"), std::string::npos);
  // Keep is set by the panic: the file must survive removal without force.
  EXPECT_TRUE(std::filesystem::exists(logPath_));
}

TEST_F(PanicDeathTest, UnrecoverableMessageIsPostedUnlessSwitchedOff) {
  EXPECT_EXIT(
      {
        OpenLogInChild();
        Panic_SetCoreDumpOnPanic(false);
        Panic("disk on fire\n");
      },
      ::testing::ExitedWithCode(255), "unrecoverable error: \\([^)]*\\)\ndisk on fire");
  std::string stderrPath = dir_ + "/stderr";
  EXPECT_EXIT(
      {
        OpenLogInChild(stderrPath);
        Panic_SetCoreDumpOnPanic(false);
        Panic_SetPostMessages(false);
        Panic("quiet failure\n");
      },
      ::testing::ExitedWithCode(255), "");
  std::string err = ReadFile(stderrPath);
  EXPECT_NE(err.find("quiet failure"), std::string::npos);
  EXPECT_EQ(err.find("unrecoverable error"), std::string::npos) << err;
}

// Registered with atexit, so it runs while the first panic is exiting and starts a second panic
// inside it.
void PanicFromExitHandler() {
  Panic("second failure\n");
}

// A panic during a panic ends with status 1 instead of 255. The middle of the pattern admits any
// lines between the two messages but still fixes their order.
TEST_F(PanicDeathTest, NestedPanicWritesPanicLoopAndExitsWith1) {
  EXPECT_EXIT(
      {
        OpenLogInChild();
        Panic_SetCoreDumpOnPanic(false);
        Panic_SetPostMessages(false);
        atexit(PanicFromExitHandler);
        Panic("first failure\n");
      },
      ::testing::ExitedWithCode(1), "first failure\n(.|\n)*second failure\nPanic loop\n");
  std::string log = ReadFile(logPath_);
  EXPECT_NE(log.find("first failure"), std::string::npos);
  EXPECT_NE(log.find("second failure"), std::string::npos);
  EXPECT_EQ(CountOf(log, "Panic loop"), 1u) << log;
}

TEST_F(PanicDeathTest, LongMessageIsCutAtWholeCharacter) {
  std::string stderrPath = dir_ + "/stderr";
  // 1022 bytes and a two-byte character: only 1023 bytes fit, so the character goes whole.
  std::string text(1022, 'a');
  text += "\xc3\xa9tail";
  EXPECT_EXIT(
      {
        OpenLogInChild(stderrPath);
        Panic_SetCoreDumpOnPanic(false);
        Panic_SetPostMessages(false);
        Panic("%s", text.c_str());
      },
      ::testing::ExitedWithCode(255), "");
  std::string err = ReadFile(stderrPath);
  ASSERT_GE(err.size(), 1022u);
  EXPECT_EQ(err.substr(0, 1022), std::string(1022, 'a'));
  // A plain cut at 1023 bytes would keep 0xC3, the byte at index 1022, without its second half.
  // Its absence shows that the cut moved back to 1022.
  EXPECT_EQ(err.find("\xc3"), std::string::npos);
  EXPECT_EQ(err.find("tail"), std::string::npos);
  std::string log = ReadFile(logPath_);
  EXPECT_NE(log.find(std::string(1022, 'a')), std::string::npos);
  EXPECT_EQ(log.find("\xc3"), std::string::npos);
}

// Posts the message without a panic, so the child must end itself. _exit does not flush stdio,
// hence the fflush before it. Of the 1503 bytes, at least 1000 must arrive and the final three
// must not.
TEST_F(PanicDeathTest, PostedMessageLongerThanItsBufferIsCutNotFatal) {
  std::string stderrPath = dir_ + "/stderr";
  std::string text(1500, 'b');
  text += "end";
  EXPECT_EXIT(
      {
        OpenLogInChild(stderrPath);
        Panic_PostMessage(text.c_str());
        fflush(stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string err = ReadFile(stderrPath);
  EXPECT_NE(err.find("unrecoverable error"), std::string::npos) << err;
  EXPECT_NE(err.find(std::string(1000, 'b')), std::string::npos);
  EXPECT_EQ(err.find("end"), std::string::npos);
}

TEST_F(PanicDeathTest, CoreFileIsWrittenWhenTheLimitAllows) {
  // A relative pattern puts the core in the crashing process's working directory, the one place
  // this test can predict. Patterns that start with a pipe or a slash send it elsewhere, so they
  // skip the test.
  std::string pattern = ReadFile("/proc/sys/kernel/core_pattern");
  if (!pattern.empty() && pattern[0] == '|') {
    GTEST_SKIP() << "core_pattern pipes to a program (" << pattern
                 << "), so no core file can appear";
  }
  if (!pattern.empty() && pattern[0] == '/') {
    GTEST_SKIP() << "core_pattern names an absolute directory (" << pattern
                 << "); this test only looks in its own directory";
  }
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && geteuid() != 0) {
    GTEST_SKIP() << "the hard core-size limit cannot be raised without root";
  }
  std::string coreDir = dir_ + "/cores";
  ASSERT_TRUE(std::filesystem::create_directory(coreDir));
  // OpenLogInChild sets the soft limit to zero, so the limit has to be raised after that call.
  EXPECT_EXIT(
      {
        OpenLogInChild();
        if (!RaiseCoreLimit() || chdir(coreDir.c_str()) != 0) {
          _exit(5);
        }
        Panic_SetPostMessages(false);
        Panic("dump me\n");
      },
      ::testing::ExitedWithCode(255), "dump me");
  std::string log = ReadFile(logPath_);
  EXPECT_NE(log.find("Attempting a core dump using an unlimited size limit"), std::string::npos);
  EXPECT_NE(log.find("Core dumped."), std::string::npos) << log;
  size_t at = log.find("A core file is available in \"");
  ASSERT_NE(at, std::string::npos) << log;
  at += strlen("A core file is available in \"");
  std::string corePath = log.substr(at, log.find('"', at) - at);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(corePath.rfind(coreDir + "/", 0), 0u) << corePath;
  EXPECT_TRUE(std::filesystem::is_regular_file(corePath)) << corePath;
  EXPECT_GT(std::filesystem::file_size(corePath), 0u);
  // TearDown removes the directory with the core in it.
}

TEST_F(PanicTest, LoadedObjectsAreListed) {
  ASSERT_TRUE(Log_InitWithFile(logPath_.c_str(), nullptr));
  Panic_PrintLoadedObjects(true);
  Panic_PrintLoadedObjects(false);
  std::string log = ReadFile(logPath_);
  Log_RemoveFile(true);
  Log_Exit();
  size_t begin = log.find("Printing loaded objects\n");
  size_t end = log.find("End printing loaded objects\n");
  ASSERT_NE(begin, std::string::npos) << log;
  ASSERT_NE(end, std::string::npos);
  // The first end marker divides the log: the verbose call's list lies before it, and the output
  // of the second call lies after it.
  std::string verbose = log.substr(begin, end - begin);
  EXPECT_NE(verbose.find("libc.so"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("test_panic"), std::string::npos) << verbose;
  // Without verbose only the main program's range is given, named through dladdr.
  std::string quiet = log.substr(end);
  EXPECT_NE(quiet.find("test_panic"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("libc.so"), std::string::npos) << quiet;
}

// The defaults are checked first, which holds only while nothing else in this process changes
// them. Each option changed below is set back for the same reason.
TEST(PanicSettingsTest, SettersAndGetters) {
  EXPECT_TRUE(Panic_GetPostMessages());
  EXPECT_TRUE(Panic_GetCoreDumpOnPanic());
  EXPECT_FALSE(Panic_GetBreakOnPanic());
  EXPECT_EQ(Panic_GetCoreDumpFlags(), 0);
  EXPECT_EQ(Panic_GetStoredText(), nullptr);

  Panic_SetBreakOnPanic(true);
  EXPECT_TRUE(Panic_GetBreakOnPanic());
  Panic_SetBreakOnPanic(false);
  EXPECT_FALSE(Panic_GetBreakOnPanic());
  Panic_SetCoreDumpFlags(7);
  EXPECT_EQ(Panic_GetCoreDumpFlags(), 7);
  Panic_SetCoreDumpFlags(0);

  char text[] = "kept";
  Panic_SetStoredText(text);
  text[0] = 'X';  // the stored text is a copy
  EXPECT_STREQ(Panic_GetStoredText(), "kept");
  Panic_SetStoredText(nullptr);
  EXPECT_EQ(Panic_GetStoredText(), nullptr);
  EXPECT_TRUE(Panic_ReserveAddressSpace());
}

}  // namespace
