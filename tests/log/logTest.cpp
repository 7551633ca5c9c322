/*
 * Tests the process log from the outside: entries are written through Log, Warning and Log_Level,
 * and the resulting file, standard error or callback output is compared with exact text or regular
 * expressions. LogFileTest fills a LogParameters, lets a test adjust it, opens the log and then
 * reads the file back while the log is still open. LogSettingsTest opens no log file of its own;
 * it defines preferences, loads them and checks what LogGetDestination puts into the parameters.
 * Log, preferences and environment variables are shared by the whole process, so the order of
 * reset, definition and opening matters throughout.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostileNames.h"
#include "log.h"
#include "logToStderr.h"
#include "panic.h"
#include "preference.h"
#include "testFiles.h"
#include "vthreadBase.h"

namespace {

/* The process log over a file of its own in a private directory. The log is process state: each
 * case resets it before and after. */
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log_Exit();
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/logTest.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/test.log";
    // Prefixed() expects this thread name in the prefix of a line, so the two must change
    // together.
    VThreadBase_SetName("logTest");
    Log_InitParams(&params_);
    // The parameters hold a pointer into path_, not a copy. A test that assigns path_ after this
    // has to set fileName again first, as SymbolicLinkIsRefused does.
    params_.fileName = path_.c_str();
    params_.keepHistory = false;
  }

  void TearDown() override {
    // The log is closed before its directory goes away, so nothing is written to a removed file.
    Log_Exit();
    std::filesystem::remove_all(dir_);
  }

  // Changes to params_ belong before this call. A failed assertion here leaves this helper but not
  // the calling test, which then carries on with no open log.
  void Open() { ASSERT_TRUE(Log_InitWithParams(&params_)); }

  // Read afresh at each call, while the log is normally still open; the tests thus depend on an
  // entry being in the file by the time the logging call returns.
  std::string Contents() const { return ReadFile(path_); }

  /* The file's lines without the header lines the log writes at the top of a new file. */
  std::vector<std::string> Lines() const {
    // Matched anywhere in a line, so a test entry containing one of these texts would be dropped
    // too. The creation time header, written when time stamps are off, is not in the list and
    // stays in the result.
    static const char *const kHeaders[] = {"I120: Log for ", "I120: The process is ",
                                           "I120: Host codepage=", "I120: Host is "};
    std::vector<std::string> lines;
    std::istringstream in(Contents());
    // getline strips the newline, which is why the patterns matched against these lines have none.
    for (std::string line; std::getline(in, line);) {
      bool isHeader = false;
      for (const char *header : kHeaders) {
        isHeader = isHeader || line.find(header) != std::string::npos;
      }
      if (!isHeader) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  std::string dir_;
  std::string path_;
  LogParameters params_;
};

// Matches a full stamp whose time part looks like 04:05:06.789Z or 04:05:06.789+01:00. The three
// millisecond digits are required, so lines stamped without them need a pattern of their own.
const char kStamp[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))";

// Builds a regular expression for one whole line. Both arguments are inserted as pattern text, so
// a caller must escape special characters: the continuation sign is passed as "W110\\+".
std::string Prefixed(const std::string &designator, const std::string &text) {
  return std::string(kStamp) + R"(\| logTest\| )" + designator + " " + text;
}

TEST_F(LogFileTest, LinesCarryStampThreadAndDesignator) {
  Open();
  Log("hello %d\n", 42);
  Warning("x\ny\n");
  // These two calls make one line, "ab", so the six calls and entries here give five lines: hello
  // 42, x, y, ab and odd level.
  Log("a");
  Log("b\n");
  Log_Level(117, "odd level\n");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 5u) << Contents();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(Prefixed("I120:", "hello 42")))) << lines[0];
  // A continuation line of the same entry carries a plus sign.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(Prefixed("W110:", "x")))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(Prefixed("W110\\+", "y")))) << lines[2];
  // Text without a newline is continued by the next entry, with one prefix.
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(Prefixed("I120:", "ab")))) << lines[3];
  // A level missing from the table is written with the row of 120.
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(Prefixed("I120:", "odd level")))) << lines[4];
}

TEST_F(LogFileTest, HeaderOpensANewFile) {
  Open();
  Log("first\n");
  std::string contents = Contents();
  // The whole header is compared, including the process id, so the entry must have been written by
  // this very process.
  EXPECT_NE(contents.find("| I120: Log for QorDivuVov pid=" + std::to_string(getpid()) +
                          " version=5.1.3 build=build-1890807 option=Release\n"),
            std::string::npos)
      << contents;
  EXPECT_NE(contents.find("| I120: The process is 64-bit.\n"), std::string::npos);
  EXPECT_LT(contents.find("Host is "), contents.find("first"));
}

TEST_F(LogFileTest, LineFormatFlagsLeaveOutTheirParts) {
  params_.useTimeStamps = false;
  params_.useThreadName = false;
  Open();
  Log("plain\n");
  // The newline in front of the designator proves that neither stamp nor thread name precedes it.
  EXPECT_NE(Contents().find("\nI120: plain\n"), std::string::npos) << Contents();
  // With stamps switched off, the header states the creation time instead.
  EXPECT_NE(Contents().find("I120: Log creation time is "), std::string::npos);
}

/* The line format changes on an open log: each flag leaves out or puts back its part. */
TEST_F(LogFileTest, SetLineFormatSwitchesThePartsOfLaterLines) {
  Open();
  // Each row gives the three flags and the pattern the whole line must match. The second row turns
  // everything back on after the first turned it off, which shows that the switch works in both
  // directions.
  struct Case {
    bool stamps;
    bool milliseconds;
    bool thread;
    std::string pattern;
  } cases[] = {
      {false, false, false, "I120: fmt0"},
      {true, true, true, Prefixed("I120:", "fmt1")},
      {true, false, true,
       R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\| logTest\| I120: fmt2)"},
      {false, false, true, R"(logTest\| I120: fmt3)"},
  };
  int number = 0;
  for (const Case &c : cases) {
    Log_SetLineFormat(c.stamps, c.milliseconds, c.thread);
    Log("fmt%d\n", number++);
  }
  std::vector<std::string> lines = Lines();
  // Guards the index below: with fewer than four lines the unsigned subtraction would wrap around.
  ASSERT_GE(lines.size(), 4u) << Contents();
  for (size_t i = 0; i < 4; i++) {
    // Counts from the end, so extra lines in front do no harm: with six lines the four entries are
    // at indexes 2 to 5.
    const std::string &line = lines[lines.size() - 4 + i];
    EXPECT_TRUE(std::regex_match(line, std::regex(cases[i].pattern))) << line;
  }
}

/* A throttled entry counts every call and is written for the first hundred, then every
 * hundredth; each caller keeps its own count. */
TEST_F(LogFileTest, ThrottledEntriesFollowTheirCount) {
  Open();
  uint32_t logCount = 0;
  // Starts beyond the first hundred, where an entry is written at multiples of 100; three calls
  // take it to 253 and reach none.
  uint32_t warningCount = 250;
  for (int i = 0; i < 450; i++) {
    Log_Throttled(&logCount, "often %d\n", i);
  }
  for (int i = 0; i < 3; i++) {
    Warning_Throttled(&warningCount, "warned %u\n", warningCount);
  }
  EXPECT_EQ(logCount, 450u);
  EXPECT_EQ(warningCount, 253u);
  std::string text = Contents();
  size_t written = 0;
  // Searching on from at + 1 finds the next occurrence rather than the same one again.
  for (size_t at = text.find("I120: often "); at != std::string::npos;
       at = text.find("I120: often ", at + 1)) {
    written++;
  }
  /* Counts 1 to 99, then 100, 200, 300 and 400. */
  EXPECT_EQ(written, 99u + 4u) << text;
  // The text carries i, which is one behind the count: "often 98" has count 99 and "often 99"
  // count 100, both written, while "often 100" has count 101 and is skipped. "often 399" is the
  // entry with count 400.
  EXPECT_NE(text.find("I120: often 98\n"), std::string::npos);
  EXPECT_NE(text.find("I120: often 99\n"), std::string::npos);
  EXPECT_EQ(text.find("I120: often 100\n"), std::string::npos);
  EXPECT_NE(text.find("I120: often 399\n"), std::string::npos);
  /* The warning is written only when the new count passes: 251 and 252 do not, 253 neither. */
  EXPECT_EQ(text.find("warned"), std::string::npos);
  warningCount = 299;
  // The argument is read before the call raises the count, so the text says 299 although it is the
  // new count, 300, that lets it through.
  Warning_Throttled(&warningCount, "warned %u\n", warningCount);
  EXPECT_NE(Contents().find("W110: warned 299\n"), std::string::npos);
}

TEST_F(LogFileTest, EntriesAboveBothThresholdsGoNowhere) {
  // A larger number means more detail. Warnings are 110 and pass both thresholds, information at
  // 120 passes the file's default threshold alone, and verbose at 125 passes neither.
  params_.stderrMinLevel = LOG_LEVEL_WARNING;
  Open();
  testing::internal::CaptureStderr();
  Log_Level(LOG_LEVEL_VERBOSE, "too detailed\n");
  Log("information\n");
  Warning("careful\n");
  // Level 115 lies above the standard error threshold of 110, so this entry is expected in the
  // file but not in the captured text.
  Log_Level(LOG_LEVEL_ALWAYS, "always\n");
  std::string stderrText = testing::internal::GetCapturedStderr();
  // Standard error gets the bare text of what is at or under its threshold.
  EXPECT_EQ(stderrText, "careful\n");
  std::string contents = Contents();
  EXPECT_EQ(contents.find("too detailed"), std::string::npos);
  EXPECT_NE(contents.find("I120: information\n"), std::string::npos);
  EXPECT_NE(contents.find("W110: careful\n"), std::string::npos);
  EXPECT_NE(contents.find("A115: always\n"), std::string::npos);
}

TEST_F(LogFileTest, LevelAlwaysPassesAStrictFileThreshold) {
  // This threshold already refuses warnings at 110. Level 115 is numerically higher still, so it
  // can reach the file only because it is exempt from the comparison.
  params_.logMinLevel = LOG_LEVEL_ERROR;
  Open();
  Warning("not kept\n");
  Log_Level(LOG_LEVEL_ALWAYS, "kept\n");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u) << Contents();
  EXPECT_NE(lines[0].find("A115: kept"), std::string::npos);
}

TEST_F(LogFileTest, ErrnoIsKept) {
  Open();
  // Set after Open(), since opening a file may itself change errno.
  errno = ENOSPC;
  Log("entry\n");
  EXPECT_EQ(errno, ENOSPC);
  // An entry that is filtered out takes a different way through the log than a written one, and
  // errno has to survive both.
  Log_Level(LOG_LEVEL_DEBUG_10, "filtered\n");
  EXPECT_EQ(errno, ENOSPC);
}

TEST_F(LogFileTest, LongEntriesUseTheSpareBufferOrAreCut) {
  Open();
  // Longer than the stack buffer, which cuts early entries at 318 characters and a newline in
  // EarlyBufferKeepsTheNewestWholeLines. With the log open, the same length must arrive whole.
  std::string medium(400, 'm');
  Log("%s\n", medium.c_str());
  // Over 32 KiB: cut on a whole UTF-8 character and ended with a newline.
  std::string huge;
  // Adds one two-byte character at a time, giving 20000 characters in exactly 40000 bytes.
  while (huge.size() < 40000) {
    huge += "\xC3\xA9";
  }
  Log("%s\n", huge.c_str());
  Log("after\n");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u) << Contents().size();
  EXPECT_NE(lines[0].find(medium), std::string::npos);
  // Skips the prefix: the designator with its colon and space is six characters long.
  size_t start = lines[1].find("I120: ") + 6;
  std::string kept = lines[1].substr(start);
  EXPECT_GT(kept.size(), 32000u);
  EXPECT_LT(lines[1].size(), 32768u);
  // All characters are two bytes wide, so an odd length would mean that the last one was split.
  EXPECT_EQ(kept.size() % 2, 0u) << "cut inside a character";
  EXPECT_EQ(kept, huge.substr(0, kept.size()));
  EXPECT_NE(lines[2].find("I120: after"), std::string::npos);
}

/* Milliseconds of the day in a line's time stamp. */
long StampMilliseconds(const std::string &line) {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  EXPECT_EQ(sscanf(line.c_str() + 11, "%d:%d:%d.%d", &hour, &minute, &second, &millisecond), 4)
      << line;
  return ((hour * 60L + minute) * 60 + second) * 1000 + millisecond;
}

TEST_F(LogFileTest, EarlyLinesReachTheFileWithTheirOwnStamps) {
  Log("early one\n");
  Log("early two\nand its continuation\n");
  // Separates the time of the entries from the time of opening. If buffered lines were stamped
  // when they are written to the file, the difference below would be close to zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  Open();
  Log("after open\n");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u) << Contents();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(Prefixed("I120:", "early one"))));
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(Prefixed("I120:", "early two"))));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(Prefixed("I120\\+", "and its continuation"))));
  long early = StampMilliseconds(lines[0]);
  long late = StampMilliseconds(lines[3]);
  if (late < early) {
    late += 24L * 3600 * 1000;  // midnight passed
  }
  // Asks for less than the 120 ms slept, leaving room for rounding and small clock adjustments.
  EXPECT_GE(late - early, 100);
}

TEST_F(LogFileTest, EarlyBufferKeepsTheNewestWholeLines) {
  // Each entry is 3 digits, a space, 200 letters and a newline, the 205 bytes used in the sum
  // below.
  std::string line(200, 'e');
  for (int index = 0; index < 200; index++) {
    Log("%03d %s\n", index, line.c_str());
  }
  // Before the log opens there is no spare buffer: a longer entry is cut to the stack buffer.
  std::string longer(400, 'l');
  Log("%s\n", longer.c_str());
  Open();
  Log("after open\n");
  std::vector<std::string> lines = Lines();
  // 32768 bytes hold 114 lines of 82 + 205 bytes; the cut entry (82 + 319 bytes) pushed out two.
  ASSERT_EQ(lines.size(), 112u + 1u + 1u);
  // Of 200 lines the newest 114 fit, starting at 086; the cut entry needs 401 bytes and pushes out
  // two more of 287, so 088 is the oldest left.
  EXPECT_NE(lines[0].find("I120: 088 eee"), std::string::npos) << lines[0].substr(0, 60);
  EXPECT_NE(lines[111].find("I120: 199 eee"), std::string::npos);
  // The cut entry keeps 318 letters and its newline, 319 bytes together; the next check shows that
  // not one letter more was kept.
  EXPECT_NE(lines[112].find("I120: " + longer.substr(0, 318)), std::string::npos);
  EXPECT_EQ(lines[112].find(longer.substr(0, 319)), std::string::npos);
  EXPECT_EQ(Log_MaxLineLength(), 32685);
}

TEST_F(LogFileTest, ThrottlingStartsAfterTheThresholdWithOneLine) {
  params_.throttleThreshold = 1000;
  params_.throttleBytesPerSec = 0;  // throttle for good once past the threshold
  Open();
  std::string chunk(99, 't');
  for (int index = 0; index < 30; index++) {
    Log("%02d%s\n", index, chunk.c_str());  // 102 bytes each
  }
  std::string contents = Contents();
  size_t first = contents.find("| I120: <<< Log Throttled >>>\n");
  ASSERT_NE(first, std::string::npos) << contents;
  // The notice is 30 characters long, so the search starts right behind it and would find a second
  // one.
  EXPECT_EQ(contents.find("Throttled", first + 30), std::string::npos);
  // Entries under the threshold are written; the one that passes it and later ones are not.
  EXPECT_NE(contents.find("| I120: 08tt"), std::string::npos);
  EXPECT_EQ(contents.find("| I120: 09tt"), std::string::npos);
  EXPECT_EQ(contents.find("| I120: 29tt"), std::string::npos);
  EXPECT_LT(contents.find("08tt"), first);
}

TEST_F(LogFileTest, PanicPrepareLiftsTheThrottle) {
  params_.throttleThreshold = 10;
  params_.throttleBytesPerSec = 0;
  Open();
  // At 17 bytes this entry alone passes the threshold of 10, so throttling is in force before the
  // next one.
  Log("0123456789abcdef\n");
  Log("held back\n");
  EXPECT_EQ(Contents().find("held back"), std::string::npos);
  Log_PanicPrepare();
  Log("written again\n");
  std::string contents = Contents();
  // What was held back waited in the early buffer and comes out first.
  ASSERT_NE(contents.find("held back"), std::string::npos);
  EXPECT_LT(contents.find("held back"), contents.find("written again"));
}

// Shared by the callback tests, because the callback is a plain function with no argument for a
// context. Each test clears it before installing the callback.
std::vector<std::pair<int, std::string>> callbackLines;

void CollectLine(int level, const char *text) {
  // Copies the text into a string, so nothing here relies on the pointer after the call returns.
  callbackLines.emplace_back(level, text);
}

TEST_F(LogFileTest, CallbackTakesLinesUnlessTheEntryBypassesIt) {
  params_.stderrMinLevel = LOG_LEVEL_WARNING;
  Open();
  callbackLines.clear();
  Log_SetCallback(CollectLine);
  testing::internal::CaptureStderr();
  // One entry of two lines must arrive as two calls, each with its newline and without a prefix.
  Log("to callback\nsecond\n");
  Warning("warned\n");
  // Bypassing the callback alone leads to the file and not to standard error, even though the
  // level meets the threshold set above; the next entry needs the extra flag to appear there.
  Log_Level(LOG_FLAG_BYPASS_CALLBACK | LOG_LEVEL_WARNING, "to file only\n");
  Log_Level(LOG_FLAG_BYPASS_CALLBACK | LOG_FLAG_ALSO_STDERR | LOG_LEVEL_WARNING, "file and err\n");
  std::string stderrText = testing::internal::GetCapturedStderr();
  // Removed before the assertions, since a failing ASSERT returns at once and would leave the
  // callback installed.
  Log_SetCallback(nullptr);
  ASSERT_EQ(callbackLines.size(), 3u);
  EXPECT_EQ(callbackLines[0], std::make_pair(120, std::string("to callback\n")));
  EXPECT_EQ(callbackLines[1], std::make_pair(120, std::string("second\n")));
  EXPECT_EQ(callbackLines[2], std::make_pair(110, std::string("warned\n")));
  EXPECT_EQ(stderrText, "file and err\n");
  std::string contents = Contents();
  EXPECT_EQ(contents.find("to callback"), std::string::npos);
  EXPECT_NE(contents.find("W110: to file only\n"), std::string::npos);
  EXPECT_NE(contents.find("W110: file and err\n"), std::string::npos);
}

TEST_F(LogFileTest, InstallingACallbackFlushesTheEarlyBuffer) {
  // No log is open here, so the entry can reach the callback only from the early buffer.
  Log("waiting\n");
  callbackLines.clear();
  Log_SetCallback(CollectLine);
  Log_SetCallback(nullptr);
  ASSERT_EQ(callbackLines.size(), 1u);
  EXPECT_EQ(callbackLines[0].second, "waiting\n");
}

TEST_F(LogFileTest, StateQueriesFollowTheOpenLog) {
  EXPECT_FALSE(Log_IsToFile());
  Open();
  EXPECT_TRUE(Log_IsToFile());
  ASSERT_NE(Log_GetFileName(), nullptr);
  EXPECT_EQ(std::string(Log_GetFileName()), path_);
  Log_SetKeep(true);
  // Returns true although the kept file stays in place: leaving it is the requested result, not a
  // failure. Forcing removal overrides the keep setting and also clears the file name.
  EXPECT_TRUE(Log_RemoveFile(false));
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_TRUE(Log_RemoveFile(true));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(Log_GetFileName(), nullptr);
}

TEST_F(LogFileTest, SymbolicLinkIsRefused) {
  std::string target = dir_ + "/target";
  std::ofstream(target) << "";
  std::filesystem::create_symlink(target, path_);
  EXPECT_FALSE(Log_InitWithParams(&params_));
  EXPECT_FALSE(Log_IsToFile());
  // The reasons wait in the early buffer and reach the next log that opens.
  std::string other = dir_ + "/other.log";
  // fileName moves to the new string before path_ is assigned, because it pointed into path_ until
  // now. path_ follows so that Contents() reads the file that is really open.
  params_.fileName = other.c_str();
  path_ = other;
  Open();
  Log("opened\n");
  std::string contents = Contents();
  // Spells out the old path by hand, as path_ already names the other file.
  EXPECT_NE(contents.find("I120: [msg.log.openIsLink] Log file '" + dir_ +
                          "/test.log' is a symbolic link.\n"),
            std::string::npos)
      << contents;
  EXPECT_NE(contents.find("I120: [msg.log.setOutputFailed] Unable to establish log output as "
                          "specified.\n"),
            std::string::npos);
  EXPECT_NE(contents.find("I120+ fileName (" + dir_ + "/test.log)\n"), std::string::npos);
  EXPECT_NE(contents.find("I120+ config (<NULL>)\n"), std::string::npos);
  EXPECT_NE(contents.find("I120+ systemLoggerUse 0\n"), std::string::npos);
  EXPECT_LT(contents.find("openIsLink"), contents.find("opened"));
}

TEST_F(LogFileTest, InsideASignalHandlerTheStampCountsFromTheLastOne) {
  Open();
  // Provides the last full stamp, from which the entry in the signal handler counts its offset.
  Log("before\n");
  VThreadBase_SetIsInSignal(0, true);
  Log("inside\n");
  // Cleared before the checks, so that a failing assertion does not leave the thread marked as
  // being in a signal handler for later tests.
  VThreadBase_SetIsInSignal(0, false);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\[\+\d+\.\d{3}\]\| )"
                           R"(logTest\| I120: inside)")))
      << lines[1];
}

TEST_F(LogFileTest, StderrSwitchFollowsTheOpenLog) {
  Open();
  Log_SetStderrEnabled(true);
  testing::internal::CaptureStderr();
  Warning("shown\n");
  // The switch lets warnings through but not information, so this entry stays out of standard
  // error even while it is on.
  Log("not shown\n");
  Log_SetStderrEnabled(false);
  Warning("hidden\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown\n");
}

/* Whatever an entry carries, no byte that could steer a terminal or mislead a reader reaches the
 * file or standard error raw: it is escaped as every message escapes a name. The entry's own line
 * ends and tabs stay. */
TEST_F(LogFileTest, EntriesReachNoOutputWithRawControls) {
  Open();
  Log_SetStderrEnabled(true);
  testing::internal::CaptureStderr();
  for (const HostileName &name : HostileNames()) {
    Warning("name '%s'\n", name.bytes.c_str());
  }
  std::string err = testing::internal::GetCapturedStderr();
  Log_SetStderrEnabled(false);
  std::string file = Contents();
  EXPECT_EQ(RawControlIn(file, true), "") << file;
  EXPECT_EQ(RawControlIn(err, true), "") << err;
  for (const HostileName &name : HostileNames()) {
    // A name with a newline or tab keeps that character raw in the log and so cannot match its
    // escaped form; names with a backslash are left out of this exact comparison as well. The raw
    // control check above still covers them.
    if (name.bytes.find_first_of("\n\t\\") == std::string::npos) {
      SCOPED_TRACE(name.what);
      std::string line = "name '" + name.escaped + "'\n";
      EXPECT_NE(err.find(line), std::string::npos) << err;
      EXPECT_NE(file.find(line), std::string::npos) << file;
    }
  }
}

TEST_F(LogFileTest, KeepHistoryMovesTheOldFileAside) {
  std::ofstream(path_) << "old content\n";
  params_.keepHistory = true;
  Open();
  Log("new\n");
  std::string contents = Contents();
  EXPECT_EQ(contents.find("old content"), std::string::npos);
  // The first "| " ends the stamp; two characters on comes the thread name and its separator, then
  // the designator. Equality therefore means that the header is the first entry in the new file.
  EXPECT_EQ(contents.find("I120: Log for "), contents.find("| ") + 2 + strlen("logTest| "));
  EXPECT_NE(contents.find("I120: new\n"), std::string::npos);
  std::ifstream backup(dir_ + "/test-0.log");
  std::string old;
  std::getline(backup, old);
  EXPECT_EQ(old, "old content");
}

TEST_F(LogFileTest, SizeRotationStartsAFreshFileWithItsHeader) {
  params_.rotateSize = 1000;
  params_.keepOld = 2;
  Open();
  std::string text(60, 'r');
  // Each entry is 64 bytes before its prefix, so 30 of them make 1920 and must pass the limit of
  // 1000 at least once.
  for (int index = 0; index < 30; index++) {
    Log("%02d %s\n", index, text.c_str());
  }
  std::string contents = Contents();
  // The limit is checked against a margin, since the file may pass 1000 bytes by an entry before
  // it is rotated.
  EXPECT_LT(contents.size(), 1000u + 600u);
  EXPECT_NE(contents.find("I120: Log for "), std::string::npos);
  EXPECT_NE(contents.find("I120: 29 rrr"), std::string::npos);
  EXPECT_EQ(contents.find("I120: 00 rrr"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/test-0.log"));
  // With two old logs kept, the numbers stop at 1.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/test-2.log"));
}

TEST_F(LogFileTest, GeneratedNameInTheSafeTemporaryDirectory) {
  setenv("TMPDIR", dir_.c_str(), 1);
  ASSERT_TRUE(Log_InitForApp("suffix"));
  Log("generated\n");
  ASSERT_NE(Log_GetFileName(), nullptr);
  // Copied into a string, so the checks do not depend on the log's own pointer. The null check
  // before it matters, as a string cannot be built from a null pointer.
  std::string name = Log_GetFileName();
  unsetenv("TMPDIR");
  // Searching backwards from position 0 can match only at the start, which makes this a test for
  // the prefix.
  EXPECT_EQ(name.rfind(dir_ + "/ostrel-", 0), 0u) << name;
  EXPECT_NE(name.find("/ostrel-suffix-" + std::to_string(getpid()) + ".log"), std::string::npos)
      << name;
  EXPECT_TRUE(Log_RemoveFile(true));
}

TEST_F(LogFileTest, PreferenceNamesTheFileOfAnApplication) {
  setenv("HOME", dir_.c_str(), 1);
  // The part before ".log." has to equal the name given to Log_InitForApp below. Definitions are
  // made before Preference_InitDefault and must still hold after it.
  ASSERT_TRUE(Preference_Define(("app.log.fileName=" + path_).c_str(), false));
  ASSERT_TRUE(Preference_Define("app.log.logMinLevel=125", false));
  ASSERT_TRUE(Preference_InitDefault());
  // The result is kept and asserted after Preference_Exit, so the preferences are released even
  // when opening fails.
  bool opened = Log_InitForApp("app");
  // Verbose is level 125 and would be dropped at the default threshold of 120; its presence in the
  // file shows that the preference was applied.
  Log_Level(LOG_LEVEL_VERBOSE, "verbose kept\n");
  Preference_Exit();
  ASSERT_TRUE(opened);
  ASSERT_NE(Log_GetFileName(), nullptr);
  EXPECT_EQ(std::string(Log_GetFileName()), path_);
  EXPECT_NE(Contents().find("I125: verbose kept\n"), std::string::npos);
}

/* Settings come from preferences, plain key first. */
class LogSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/logSettings.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("HOME", dir_.c_str(), 1);
    Log_InitParams(&params_);
  }
  void TearDown() override {
    Preference_Exit();
    std::filesystem::remove_all(dir_);
  }
  // Called before Preference_InitDefault in these tests. As in any helper, a failed assertion
  // returns from here and not from the test.
  void Define(const std::string &text) { ASSERT_TRUE(Preference_Define(text.c_str(), false)); }
  std::string dir_;
  LogParameters params_;
};

TEST_F(LogSettingsTest, DefaultsWithoutKeys) {
  ASSERT_TRUE(Preference_InitDefault());
  LogGetDestination("rireVuvur", &params_);
  EXPECT_EQ(params_.syslogUse, LOG_SYSLOG_NONE);
  EXPECT_STREQ(params_.syslogIdentity, "rireVuvur");
  EXPECT_EQ(params_.logMinLevel, 120);
  EXPECT_EQ(params_.stderrMinLevel, -1);
  EXPECT_EQ(params_.throttleBytesPerSec, 1000);
  EXPECT_EQ(params_.keepOld, 3);
  // Runs on parameters that are already filled, so it also shows that an earlier identity is
  // replaced. Without an application name the fallback identity is used.
  LogGetDestination(nullptr, &params_);
  EXPECT_STREQ(params_.syslogIdentity, "ostrel");
}

TEST_F(LogSettingsTest, PlainKeyWinsOverTheApplicationKey) {
  Define("log.logMinLevel=125");
  Define("rireVuvur.log.logMinLevel=130");
  Define("rireVuvur.log.stderrMinLevel=105");
  Define("rireVuvur.log.syslogID=mine");
  // The preference and the parameter treat zero differently: 0 in the preference is turned into
  // -1, which means no throttling, while 0 in the parameter throttles for good.
  Define("log.throttleBytesPerSec=0");
  Define("rireVuvur.log.keep=TRUE");
  ASSERT_TRUE(Preference_InitDefault());
  // A value already in the parameters gives way to the preference, here 110 to 105.
  params_.stderrMinLevel = 110;
  LogGetDestination("rireVuvur", &params_);
  EXPECT_EQ(params_.logMinLevel, 125);
  EXPECT_EQ(params_.stderrMinLevel, 105);
  EXPECT_STREQ(params_.syslogIdentity, "mine");
  EXPECT_EQ(params_.throttleBytesPerSec, -1);
  EXPECT_TRUE(params_.keep);
}

TEST_F(LogSettingsTest, PlainDestinationTakesOnlyNoneAndSyslog) {
  // The same value is accepted under an application key in DestinationChoosesFileAndSyslog; under
  // the plain key it is reported and the parameters keep their setting.
  Define("log.destination=disk-and-syslog");
  ASSERT_TRUE(Preference_InitDefault());
  TestLogToStderr();
  testing::internal::CaptureStderr();
  LogGetDestination("rireVuvur", &params_);
  std::string stderrText = testing::internal::GetCapturedStderr();
  Log_Exit();
  EXPECT_EQ(stderrText,
            "LogGetDestination: invalid log.destination content (disk-and-syslog); ignored\n");
  EXPECT_EQ(params_.syslogUse, LOG_SYSLOG_NONE);
}

TEST_F(LogSettingsTest, DestinationChoosesFileAndSyslog) {
  // withFile tells whether the file name given beforehand should survive; a destination without a
  // file is expected to set it to null.
  struct Case {
    const char *definition;
    int syslogUse;
    bool withFile;
  };
  const Case cases[] = {
      {"rireVuvur.log.destination=disk-and-syslog", LOG_SYSLOG_AND_FILE, true},
      {"rireVuvur.log.destination=syslog-and-disk", LOG_SYSLOG_AND_FILE, true},
      {"rireVuvur.log.destination=disk", LOG_SYSLOG_NONE, true},
      {"rireVuvur.log.destination=syslog", LOG_SYSLOG_ONLY, false},
      {"log.destination=syslog", LOG_SYSLOG_ONLY, false},
      {"rireVuvur.log.destination=none", LOG_SYSLOG_NONE, false},
      {"logging=FALSE", LOG_SYSLOG_NONE, false},
  };
  for (const Case &c : cases) {
    // Drops the definitions of the previous row, which would otherwise take part in this one.
    Preference_Exit();
    Define(c.definition);
    ASSERT_TRUE(Preference_InitDefault());
    Log_InitParams(&params_);
    // Set again for each row, because the previous one may have cleared it.
    params_.fileName = "some.log";
    LogGetDestination("rireVuvur", &params_);
    EXPECT_EQ(params_.syslogUse, c.syslogUse) << c.definition;
    EXPECT_EQ(params_.fileName != nullptr, c.withFile) << c.definition;
  }
}

}  // namespace

namespace {

TEST(LogPanicDeathTest, PanicStillPrintsItsMessage) {
  Log_Exit();
  // EXPECT_EXIT runs the panic in a child process and matches the pattern against that child's
  // standard error, so the test process survives. With the log reset and no file open, the message
  // must still appear there.
  EXPECT_EXIT(Panic("boom %d\n", 7), ::testing::ExitedWithCode(255), "boom 7\n");
}

}  // namespace
