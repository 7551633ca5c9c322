#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fileIO.h"
#include "log.h"
#include "msgList.h"
#include "testFiles.h"

namespace {

/* Runs body in a child process, as one run of a program would; its exit status. */
int RunChild(const std::function<void()> &body) {
  pid_t child = fork();
  if (child == 0) {
    body();
    _exit(0);
  }
  int status = -1;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* In a process that logs to a file: an entry of 300 L's that the file-size limit, set at the
 * file's present size, refuses. The limit is restored after. */
void LogRefusedEntry(const std::string &path) {
  signal(SIGXFSZ, SIG_IGN);
  struct stat status;
  stat(path.c_str(), &status);
  struct rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  struct rlimit full = limit;
  full.rlim_cur = static_cast<rlim_t>(status.st_size);
  setrlimit(RLIMIT_FSIZE, &full);
  Log("%s\n", std::string(300, 'L').c_str());
  setrlimit(RLIMIT_FSIZE, &limit);
}

/* The log over files in a private directory; the log is process state, so each case closes and
 * resets it. */
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log_Exit();
    char pattern[] = "/tmp/logFileTest.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/run.log";
    Log_InitParams(&params_);
    params_.fileName = path_.c_str();
    params_.keepHistory = true;
    params_.keepOld = 3;
    params_.throttleBytesPerSec = -1;  // no throttling in these cases
  }
  void TearDown() override {
    Log_RemoveFile(true);  // closes the descriptor the reset would leave open
    Log_Exit();
    std::filesystem::remove_all(dir_);
  }

  /* RunChild with the log opened first in the child; 2 when it would not open. */
  int RunLogged(const std::function<void()> &body) {
    return RunChild([&] {
      if (!Log_InitWithParams(&params_)) {
        _exit(2);
      }
      body();
    });
  }

  std::string Numbered(int number) const {
    return dir_ + "/run-" + std::to_string(number) + ".log";
  }

  std::string dir_;
  std::string path_;
  LogParameters params_;
};

TEST_F(LogFileTest, OpenRotatesOldLogsKeepingTheConfiguredNumber) {
  for (int run = 1; run <= 5; run++) {
    ASSERT_EQ(RunLogged([&] { Log("run %d\n", run); }), 0);
  }
  // Newest first: run.log, then run-0.log, run-1.log, run-2.log; run 1 has gone.
  EXPECT_NE(ReadFile(path_).find("run 5\n"), std::string::npos);
  EXPECT_NE(ReadFile(Numbered(0)).find("run 4\n"), std::string::npos);
  EXPECT_NE(ReadFile(Numbered(1)).find("run 3\n"), std::string::npos);
  EXPECT_NE(ReadFile(Numbered(2)).find("run 2\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Numbered(3)));
  for (const std::string &file : {path_, Numbered(0), Numbered(1), Numbered(2)}) {
    std::string text = ReadFile(file);
    EXPECT_EQ(CountOf(text, "run "), 1u) << file;  // a new empty file each run
    EXPECT_NE(text.find("I120: Log for "), std::string::npos) << file;
    EXPECT_NE(text.find("I120: The process is 64-bit.\n"), std::string::npos) << file;
    EXPECT_NE(text.find("I120: Host codepage="), std::string::npos) << file;
    EXPECT_NE(text.find("I120: Host is "), std::string::npos) << file;
  }
}

/* Runs of one program started together each rotate the old logs and open a new one at the same
 * name: whatever the others rename or create meanwhile, every run gets its log. */
TEST_F(LogFileTest, RunsStartedTogetherAllOpenTheirLog) {
  constexpr int kRounds = 40;
  constexpr int kRunsAtOnce = 4;
  int failed = 0;
  for (int round = 0; round < kRounds && failed == 0; round++) {
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> runs;
    for (int run = 0; run < kRunsAtOnce; run++) {
      pid_t child = fork();
      if (child == 0) {
        close(start[1]);
        char go;
        (void)!read(start[0], &go, 1);
        _exit(Log_InitWithParams(&params_) ? 0 : 2);
      }
      runs.push_back(child);
    }
    close(start[0]);
    close(start[1]);
    for (pid_t child : runs) {
      int status = -1;
      waitpid(child, &status, 0);
      failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
  }
  EXPECT_EQ(failed, 0);
}

TEST_F(LogFileTest, AppendKeepsTheContentAndDoesNotRotate) {
  params_.append = true;
  for (int run = 1; run <= 2; run++) {
    ASSERT_EQ(RunLogged([&] { Log("run %d\n", run); }), 0);
  }
  std::string text = ReadFile(path_);
  EXPECT_LT(text.find("run 1\n"), text.find("run 2\n"));
  EXPECT_FALSE(std::filesystem::exists(Numbered(0)));
}

TEST_F(LogFileTest, SizeRotationStartsAFreshFileWithItsHeader) {
  params_.rotateSize = 1000;
  params_.keepOld = 2;
  ASSERT_TRUE(Log_InitWithParams(&params_));
  std::string filler(80, 'x');
  for (int line = 0; line < 60; line++) {
    Log("line %02d %s\n", line, filler.c_str());
  }
  ASSERT_TRUE(std::filesystem::exists(Numbered(0)));
  ASSERT_TRUE(std::filesystem::exists(Numbered(1)));
  EXPECT_FALSE(std::filesystem::exists(Numbered(2)));

  std::string current = ReadFile(path_);
  std::string newest = ReadFile(Numbered(0));
  std::string older = ReadFile(Numbered(1));
  for (const std::string *text : {&current, &newest, &older}) {
    EXPECT_EQ(text->find("Log for "), text->find("I120: Log for ") + 6);
    EXPECT_LT(text->find("Log for "), text->find("line "));
    EXPECT_NE(text->find("The process is 64-bit."), std::string::npos);
  }
  // The entry after the one that passed 1000 bytes went to the fresh file.
  EXPECT_GT(newest.size(), 1000u);
  size_t lastLine = newest.rfind('\n', newest.size() - 2) + 1;
  EXPECT_LE(lastLine, 1000u);
  EXPECT_NE(current.find("line 59 "), std::string::npos);
  std::regex number("line (\\d\\d) ");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(older, match, number));
  int olderFirst = std::stoi(match[1]);
  ASSERT_TRUE(std::regex_search(newest, match, number));
  EXPECT_GT(std::stoi(match[1]), olderFirst);  // "-0" is the newest old log
}

TEST_F(LogFileTest, ALogFilledWhileServingAPeerIsStillRotated) {
  params_.rotateSize = 1000;
  params_.keepOld = 2;
  ASSERT_TRUE(Log_InitWithParams(&params_));
  std::string filler(80, 'x');
  std::thread serving([&] {
    FileIO_SetServingPeer(true);
    for (int line = 0; line < 30; line++) {
      Log("line %02d %s\n", line, filler.c_str());
    }
    FileIO_SetServingPeer(false);
  });
  serving.join();
  EXPECT_TRUE(std::filesystem::exists(Numbered(0)));
  EXPECT_LT(std::filesystem::file_size(path_), 2000u);
}

/* How often the placer below was asked; it refuses every name, as a judge refuses a name outside
 * the tree it serves. */
std::atomic<int> refusingPlacerAsked{0};
int RefusingPlacer(const char *, bool, bool, FilePlacedName *) {
  refusingPlacerAsked++;
  return EACCES;
}

TEST_F(LogFileTest, ALogFilledUnderAJudgeThatRefusesItsPathIsRotatedAndTheJudgeNeverAsked) {
  params_.rotateSize = 1000;
  params_.keepOld = 2;
  ASSERT_TRUE(Log_InitWithParams(&params_));
  std::string filler(80, 'x');
  refusingPlacerAsked = 0;
  std::thread serving([&] {
    // A thread serving a peer within the scope of its judge, which places every name.
    FileIO_SetServingPeer(true);
    FileIO_SetJudgeInScope(true);
    FileIO_SetPlacer(RefusingPlacer);
    for (int line = 0; line < 30; line++) {
      Log("line %02d %s\n", line, filler.c_str());
    }
    FileIO_SetPlacer(nullptr);
    FileIO_SetJudgeInScope(false);
    FileIO_SetServingPeer(false);
  });
  serving.join();
  EXPECT_TRUE(std::filesystem::exists(Numbered(0)));
  EXPECT_LT(std::filesystem::file_size(path_), 2000u);
  // The program's own names are none of the peer's: its judge never hears of them.
  EXPECT_EQ(refusingPlacerAsked.load(), 0);
}

TEST_F(LogFileTest, SymbolicLinkAtThePathIsRefused) {
  std::string target = dir_ + "/target.log";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  MsgList *messages = nullptr;
  EXPECT_EQ(Log_OpenFile(path_.c_str(), &messages), -1);
  ASSERT_NE(messages, nullptr);
  EXPECT_STREQ(MsgList_GetLastId(messages), "msg.log.openIsLink");
  MsgList_Free(messages);
  EXPECT_FALSE(std::filesystem::exists(target));  // nothing created through the link

  params_.keepHistory = false;
  EXPECT_FALSE(Log_InitWithParams(&params_));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
}

TEST_F(LogFileTest, FailedWriteIsReportedByTheNextOne) {
  ASSERT_EQ(RunLogged([&] {
              Log("before\n");
              LogRefusedEntry(path_);
              Log("after\n");
            }),
            0);
  std::string text = ReadFile(path_);
  EXPECT_EQ(text.find(std::string(300, 'L')), std::string::npos);
  std::smatch match;
  std::regex discarded(">>> Error writing log, (\\d+) bytes discarded\\. Disk full\\?\n");
  ASSERT_TRUE(std::regex_search(text, match, discarded)) << text;
  unsigned long count = std::stoul(match[1]);
  EXPECT_GE(count, 301u);       // the entry and its newline ...
  EXPECT_LT(count, 301u + 90);  // ... with its prefix
  EXPECT_LT(text.find("bytes discarded"), text.find("after\n"));
  EXPECT_LT(text.find("before\n"), text.find("bytes discarded"));
}

TEST_F(LogFileTest, LossesReportedInANewFileDoNotRepeatItsHeader) {
  std::string moved = dir_ + "/moved.log";
  ASSERT_EQ(RunLogged([&] {
              Log("before\n");
              LogRefusedEntry(path_);
              // A new file without the old content: the losses are reported at its top.
              MsgList *messages = nullptr;
              if (!Log_SetOutput(moved.c_str(), nullptr, false, 0, nullptr, &messages)) {
                _exit(3);
              }
              MsgList_Free(messages);
              Log("after\n");
              Log("again\n");
            }),
            0);
  std::string text = ReadFile(moved);
  EXPECT_NE(text.find("bytes discarded"), std::string::npos) << text;
  EXPECT_EQ(CountOf(text, "I120: Log for "), 1u) << text;
  EXPECT_LT(text.find("after\n"), text.find("again\n"));
}

TEST_F(LogFileTest, KeptFileSurvivesRemovalUnlessForced) {
  ASSERT_TRUE(Log_InitWithParams(&params_));
  Log("keep me\n");
  Log_SetKeep(true);
  EXPECT_TRUE(Log_RemoveFile(false));
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_TRUE(Log_RemoveFile(true));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(Log_GetFileName(), nullptr);
}

TEST_F(LogFileTest, OutputMovesToAnotherFileWithItsContent) {
  ASSERT_TRUE(Log_InitWithParams(&params_));
  Log("first file\n");
  std::string moved = dir_ + "/moved.log";
  MsgList *messages = nullptr;
  ASSERT_TRUE(Log_SetOutput(moved.c_str(), nullptr, true, 0, nullptr, &messages));
  MsgList_Free(messages);
  Log("second file\n");
  EXPECT_FALSE(std::filesystem::exists(path_));  // the old file is removed after the copy
  std::string text = ReadFile(moved);
  EXPECT_LT(text.find("first file\n"), text.find("second file\n"));
  EXPECT_EQ(CountOf(text, "I120: Log for "), 1u);
  EXPECT_STREQ(Log_GetFileName(), moved.c_str());
}

TEST_F(LogFileTest, RefusedSyslogAfterAMoveLeavesTheNameOnTheFileWritten) {
  ASSERT_TRUE(Log_InitWithParams(&params_));
  Log("first file\n");
  std::string moved = dir_ + "/moved.log";
  MsgList *messages = nullptr;
  // Syslog without an identity is refused, after the descriptor has moved to the new file.
  EXPECT_FALSE(
      Log_SetOutput(moved.c_str(), nullptr, false, LOG_SYSLOG_AND_FILE, nullptr, &messages));
  ASSERT_NE(messages, nullptr);
  MsgList_Free(messages);
  Log("after the move\n");
  EXPECT_NE(ReadFile(moved).find("after the move\n"), std::string::npos);
  EXPECT_STREQ(Log_GetFileName(), moved.c_str());
}

TEST_F(LogFileTest, CreationTimeHeaderOnlyWithoutTimeStamps) {
  for (bool timeStamps : {true, false}) {
    std::filesystem::remove(path_);
    ASSERT_EQ(RunChild([&] {
                params_.useTimeStamps = timeStamps;
                params_.keepOld = 0;
                if (!Log_InitWithParams(&params_)) {
                  _exit(2);
                }
                Log("entry\n");
              }),
              0);
    std::string text = ReadFile(path_);
    EXPECT_EQ(text.find("Log creation time is ") != std::string::npos, !timeStamps) << text;
    EXPECT_NE(text.find("entry\n"), std::string::npos);
  }
}

TEST_F(LogFileTest, CopyToFileTakesTheContentAndRefusesLinks) {
  ASSERT_TRUE(Log_InitWithParams(&params_));
  Log("copied line\n");
  std::string copy = dir_ + "/copy.log";
  MsgList *messages = nullptr;
  ASSERT_TRUE(Log_CopyToFile(copy.c_str(), &messages));
  EXPECT_NE(ReadFile(copy).find("copied line\n"), std::string::npos);
  EXPECT_EQ(ReadFile(copy), ReadFile(path_));

  std::string link = dir_ + "/link.log";
  std::string target = dir_ + "/target.log";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(Log_CopyToFile(link.c_str(), &messages));
  EXPECT_STREQ(MsgList_GetLastId(messages), "msg.log.openIsLink");
  EXPECT_FALSE(std::filesystem::exists(target));
  MsgList_Free(messages);
}

/* Generated names live in the safe temporary directory, which TMPDIR points into. */
class OldLogsTest : public LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    const char *old = getenv("TMPDIR");
    oldTmpDir_ = old != nullptr ? old : "";
    hadTmpDir_ = old != nullptr;
    setenv("TMPDIR", dir_.c_str(), 1);
    params_.fileName = nullptr;
    params_.nameSuffix = "oldtest";
    params_.preferenceKey = "oldtest.log.fileName";  // not set: the name is generated
    params_.keepOld = 2;
  }
  void TearDown() override {
    LogFileTest::TearDown();
    if (hadTmpDir_) {
      setenv("TMPDIR", oldTmpDir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  /* An old log of a process that no longer runs, modified age seconds ago. */
  std::string MakeOldLog(const std::string &logDir, int pid, int age) {
    std::string path = logDir + "/ostrel-oldtest-" + std::to_string(pid) + ".log";
    std::ofstream(path) << "old\n";
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= age;
    times[1] = times[0];
    utimes(path.c_str(), times);
    return path;
  }

  std::string oldTmpDir_;
  bool hadTmpDir_ = false;
};

int DeadPid(int offset) {
  std::ifstream in("/proc/sys/kernel/pid_max");
  int pidMax = 4194304;
  in >> pidMax;
  return pidMax + offset;  // beyond pid_max: no such process
}

TEST_F(OldLogsTest, OldestLogsOfEndedProcessesAreRemoved) {
  ASSERT_TRUE(Log_InitWithParams(&params_));
  std::string current = Log_GetFileName();
  std::string logDir = std::filesystem::path(current).parent_path();
  EXPECT_EQ(std::filesystem::path(current).filename().string(),
            "ostrel-oldtest-" + std::to_string(getpid()) + ".log");
  EXPECT_EQ(logDir.rfind(dir_ + "/ostrel-", 0), 0u) << logDir;

  std::string oldest = MakeOldLog(logDir, DeadPid(1), 400);
  std::string older = MakeOldLog(logDir, DeadPid(2), 300);
  std::string newer = MakeOldLog(logDir, DeadPid(3), 200);
  std::string newest = MakeOldLog(logDir, DeadPid(4), 100);
  std::string living = MakeOldLog(logDir, static_cast<int>(getppid()), 500);
  std::string other = logDir + "/unrelated-" + std::to_string(DeadPid(5)) + ".log";
  std::ofstream(other) << "x\n";

  EXPECT_TRUE(Log_RemoveOldLogs(nullptr, nullptr));
  EXPECT_FALSE(std::filesystem::exists(oldest));
  EXPECT_FALSE(std::filesystem::exists(older));
  EXPECT_TRUE(std::filesystem::exists(newer));
  EXPECT_TRUE(std::filesystem::exists(newest));
  EXPECT_TRUE(std::filesystem::exists(living));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(current));
}

TEST_F(OldLogsTest, FailedDeletionIsReported) {
  ASSERT_TRUE(Log_InitWithParams(&params_));
  std::string logDir = std::filesystem::path(Log_GetFileName()).parent_path();
  // A directory under an old log's name cannot be unlinked.
  std::string stuck = logDir + "/ostrel-oldtest-" + std::to_string(DeadPid(1)) + ".log";
  ASSERT_TRUE(std::filesystem::create_directory(stuck));
  std::ofstream(stuck + "/inside") << "x\n";
  struct timeval times[2];
  gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= 1000;
  times[1] = times[0];
  utimes(stuck.c_str(), times);
  MakeOldLog(logDir, DeadPid(2), 300);
  MakeOldLog(logDir, DeadPid(3), 200);

  EXPECT_FALSE(Log_RemoveOldLogs(nullptr, nullptr));
  EXPECT_TRUE(std::filesystem::exists(stuck));
}

TEST_F(OldLogsTest, MatcherChoosesTheCandidates) {
  ASSERT_TRUE(Log_InitWithParams(&params_));
  std::string logDir = std::filesystem::path(Log_GetFileName()).parent_path();
  std::vector<std::string> made;
  for (int index = 1; index <= 4; index++) {
    std::string path = logDir + "/custom-" + std::to_string(DeadPid(index));
    std::ofstream(path) << "x\n";
    made.push_back(path);
  }
  auto customOnly = [](void *, const char *entry) { return strncmp(entry, "custom-", 7) == 0; };
  EXPECT_TRUE(Log_RemoveOldLogs(customOnly, nullptr));
  int left = 0;
  for (const std::string &path : made) {
    left += std::filesystem::exists(path) ? 1 : 0;
  }
  EXPECT_EQ(left, 2);
}

}  // namespace
