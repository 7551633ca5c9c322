/*
 * Utilities: throttling, checksums, hex dumps, escaped lists, derived names, dotted versions,
 * process names, the exclusion socket, the open-file limit, backtraces and locale texts.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg.h"
#include "util.h"

namespace {

// Runs the helper functions on fixed inputs, mostly tables of input and expected result walked by
// a loop, and compares return values and output buffers exactly. Each test sets up what it needs,
// so they can run in any order. Strings and arrays the helpers hand back are heap memory that the
// test frees. The open-file limit belongs to the whole process, so those checks run in child
// processes that report through their exit code.
TEST(UtilTest, Throttle) {
  for (uint32_t count = 0; count < 100; count++) {
    EXPECT_TRUE(Util_Throttle(count)) << count;
  }
  // The samples fit a step that grows with the count: every count below 100, then multiples of
  // 100, from 10000 multiples of 10000, and from 1000000 multiples of 1000000. So 9900 passes and
  // 10100 is held, 990000 passes and 1010000 is held.
  const uint32_t passing[] = {100, 200, 9900, 10000, 20000, 990000, 1000000, 2000000, 4000000000u};
  for (uint32_t count : passing) {
    EXPECT_TRUE(Util_Throttle(count)) << count;
  }
  const uint32_t held[] = {101, 150, 10100, 10001, 1010000, 1000100, 2010000, 4000000001u};
  for (uint32_t count : held) {
    EXPECT_FALSE(Util_Throttle(count)) << count;
  }
}

TEST(UtilTest, XorChecksums) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  // Four bytes form one little-endian word, and the leftover fifth byte is taken as a word padded
  // with zeros, 0x00000005.
  EXPECT_EQ(Util_XorChecksum(bytes, 5), 0x04030201u ^ 0x05u);
  const uint8_t seven[] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(Util_XorChecksum(seven, 7), 0x04030201u ^ 0x00070605u);
  EXPECT_EQ(Util_XorChecksum(seven, 0), 0u);

  const uint32_t words[] = {0x11111111, 0x22222222, 0x44444444};
  // The size counts bytes, not words: 8 bytes cover two words, and 0x11111111 ^ 0x22222222 is
  // 0x33333333. The ninth byte brings in the whole third word.
  EXPECT_EQ(Util_XorChecksum32(words, 8), 0x33333333u);
  EXPECT_EQ(Util_XorChecksum32(words, 9), 0x77777777u);  // a partial last word counts whole

  // Pieces checksum like their concatenation, wherever the cuts fall.
  uint8_t data[23];
  for (size_t index = 0; index < sizeof data; index++) {
    // The multiplier is odd, so the 23 byte values all differ and a byte counted in the wrong
    // position of its word changes the sum.
    data[index] = static_cast<uint8_t>(index * 37 + 11);
  }
  uint32_t whole = Util_XorChecksum(data, sizeof data);
  // The pairs are the ends of the first and second piece. {0, 23} leaves the first and last pieces
  // empty, and {5, 6} makes a one-byte middle piece that has to land in the second byte of the
  // second word.
  const size_t cuts[][2] = {{0, 23}, {1, 23}, {3, 10}, {4, 8}, {5, 6}, {22, 23}};
  for (const auto &cut : cuts) {
    struct iovec pieces[3] = {
        {data, cut[0]}, {data + cut[0], cut[1] - cut[0]}, {data + cut[1], sizeof data - cut[1]}};
    EXPECT_EQ(Util_XorChecksumVectors(pieces, 3), whole) << cut[0] << "," << cut[1];
  }
}

TEST(UtilTest, Crc32AndStringHash) {
  // This is the well-known check value of the common CRC-32 for these nine digits.
  EXPECT_EQ(Util_Crc32(reinterpret_cast<const uint8_t *>("123456789"), 9), 0xCBF43926u);
  EXPECT_EQ(Util_Crc32(nullptr, 0), 0u);
  EXPECT_EQ(Util_Crc32(reinterpret_cast<const uint8_t *>("a"), 1), 0xE8B7BE43u);
  EXPECT_EQ(Util_HashString(""), 5381u);
  // The hash starts at 5381 and each character does hash * 33 + character: 177573 + 97 = 177670.
  // With no characters the start value is returned.
  EXPECT_EQ(Util_HashString("a"), 5381u * 33 + 'a');
  // Bytes above 0x7F count as negative.
  EXPECT_EQ(Util_HashString("\xff"), 5381u * 33 - 1);
}

// One dump: size is the output space offered, which may be too small, and complete tells whether
// all the bytes fitted.
struct HexDumpCase {
  std::vector<uint8_t> bytes;
  size_t size;
  const char *text;
  bool complete;
};

TEST(UtilTest, HexDump) {
  // A byte costs three characters, two digits and then a space or the terminator. Two bytes
  // therefore need exactly 6; with 4 only the first fits, and with 2 none does, which leaves an
  // empty string and a false result.
  const HexDumpCase cases[] = {
      {{0xAB, 0x01}, 7, "AB 01", true},
      {{0xAB, 0x01}, 6, "AB 01", true},
      {{0xAB, 0x01}, 4, "AB", false},
      {{0xAB, 0x01}, 2, "", false},
      {{}, 5, "", true},
      {{0x00, 0xff, 0x7e}, 100, "00 FF 7E", true},
  };
  for (const HexDumpCase &testCase : cases) {
    char output[128];
    // The fill makes the byte just past the offered size recognisable. The largest size is 100, so
    // that index stays inside the buffer.
    memset(output, 'x', sizeof output);
    EXPECT_EQ(Util_HexDump(output, testCase.size, testCase.bytes.data(), testCase.bytes.size()),
              testCase.complete);
    EXPECT_STREQ(output, testCase.text);
    EXPECT_EQ(output[testCase.size], 'x');  // nothing written past the size
  }
  char untouched = 'x';
  // With no space at all, not even the terminator may be written.
  EXPECT_FALSE(Util_HexDump(&untouched, 0, cases[0].bytes.data(), 2));
  EXPECT_EQ(untouched, 'x');
}

TEST(UtilTest, EscapedListsRoundTrip) {
  const char *strings[] = {"plain", "", "with#hash", "#", "last"};
  char *joined = Util_JoinEscapedList(strings, 5);
  ASSERT_NE(joined, nullptr);
  // Each string is followed by #00, the last one too, and a literal # becomes #23, its ASCII code.
  // An empty string is thus a bare #00, which is why the two can be told apart when splitting.
  EXPECT_STREQ(joined, "plain#00#00with#23hash#00#23#00last#00");
  size_t count = 0;
  // The array and its strings are separate allocations, so the strings are freed in the loop and
  // the array after it.
  char **split = Util_SplitEscapedList(joined, &count);
  ASSERT_NE(split, nullptr);
  ASSERT_EQ(count, 5u);
  for (size_t index = 0; index < count; index++) {
    EXPECT_STREQ(split[index], strings[index]);
    free(split[index]);
  }
  free(split);
  free(joined);
  // Text whose last entry lacks its #00 is refused as a whole instead of yielding a partial list.
  EXPECT_EQ(Util_SplitEscapedList("unterminated", &count), nullptr);
}

// A null base keeps the path's own base name, and a null extension adds none.
struct DeriveCase {
  const char *path;
  const char *base;
  const char *extension;
  const char *expected;
};

TEST(UtilTest, DeriveFileName) {
  // The directory of the path is kept unless the base is itself absolute. A leading ./ disappears,
  // a doubled slash becomes one, and only the last extension is replaced, so archive.tar.gz gives
  // archive.tar.x.
  const DeriveCase cases[] = {
      {"/a/b/disk.plax", nullptr, "lck", "/a/b/disk.lck"},
      {"disk.plax", "new", "log", "new.log"},
      {"/a/b/disk.plax", "new", "log", "/a/b/new.log"},
      {"/a/b/disk.plax", "new", nullptr, "/a/b/new"},
      {"/a/b/disk.plax", "/abs/other", "log", "/abs/other.log"},
      {"./disk.plax", "new", nullptr, "new"},
      {"/a/b//disk.plax", nullptr, "lck", "/a/b/disk.lck"},
      {"/a/b/archive.tar.gz", nullptr, "x", "/a/b/archive.tar.x"},
      {"/a/b/noext", nullptr, "lck", "/a/b/noext.lck"},
      {"disk", nullptr, "lck", "disk.lck"},
      {"/disk.plax", nullptr, "lck", "/disk.lck"},  // stays absolute
      {"/disk.plax", "new", "log", "/new.log"},
  };
  for (const DeriveCase &testCase : cases) {
    char *derived = Util_DeriveFileName(testCase.path, testCase.base, testCase.extension);
    ASSERT_NE(derived, nullptr) << testCase.path;
    EXPECT_STREQ(derived, testCase.expected) << testCase.path;
    free(derived);
  }
  EXPECT_EQ(Util_DeriveFileName(nullptr, "x", "y"), nullptr);
  // With neither a base nor an extension there is nothing to derive, so the result is null.
  EXPECT_EQ(Util_DeriveFileName("/a/b", nullptr, nullptr), nullptr);
}

struct VersionCase {
  const char *a;
  const char *b;
  int expected;
};

TEST(UtilTest, CompareDottedVersions) {
  // Parts compare as numbers, so 3 comes before 10, and absent parts count as 0. Text with no
  // number behaves like version 1, hence abc equals 1 but is below 2. A sixth part is ignored:
  // 1.2.3.4.5.9 equals 1.2.3.4.5.1.
  const VersionCase cases[] = {
      {"1.2.3", "1.2.10", -1},
      {"1.2.10", "1.2.3", 1},
      {"2", "2.0.0", 0},
      {"abc", "1", 0},
      {"abc", "2", -1},
      {"1.2.3.4.5", "1.2.3.4.6", -1},
      {"1.2.3.4.5.9", "1.2.3.4.5.1", 0},
      {"10.0", "9.9.9", 1},
      {"", "1.0", 0},
  };
  for (const VersionCase &testCase : cases) {
    EXPECT_EQ(Util_CompareDottedVersions(testCase.a, testCase.b), testCase.expected)
        << testCase.a << " vs " << testCase.b;
  }
}

TEST(UtilTest, ProcessNameAndRoot) {
  char name[64];
  ASSERT_TRUE(Util_GetProcessName(getpid(), name, sizeof name));
  // The expected text is the name of the running test program, so renaming the executable means
  // changing it here.
  EXPECT_STREQ(name, "test_user");
  char tiny[4];
  // Nine characters and a terminator do not fit in four bytes, and that counts as failure, not as
  // a shortened name.
  EXPECT_FALSE(Util_GetProcessName(getpid(), tiny, sizeof tiny));
  EXPECT_FALSE(Util_GetProcessName(-5, name, sizeof name));
  EXPECT_EQ(Util_IsRoot(), geteuid() == 0);
  EXPECT_TRUE(Util_ReturnTrue());
}

TEST(UtilTest, ExclusionSocketAdmitsOneHolder) {
  // The process id in the key keeps test runs going on at the same time from blocking one another.
  std::string key = "utilTest-" + std::to_string(getpid());
  int token = UtilPosix_ReserveExclusionSocket(key.c_str());
  ASSERT_NE(token, 0);
  // The key is refused even to the process that already holds it; 0 is the failure value, so it is
  // never a usable token.
  EXPECT_EQ(UtilPosix_ReserveExclusionSocket(key.c_str()), 0);
  int other = UtilPosix_ReserveExclusionSocket((key + "-other").c_str());
  EXPECT_NE(other, 0);
  UtilPosix_ReleaseExclusionSocket(token);
  token = UtilPosix_ReserveExclusionSocket(key.c_str());
  EXPECT_NE(token, 0);
  UtilPosix_ReleaseExclusionSocket(token);
  UtilPosix_ReleaseExclusionSocket(other);
  // Releasing the failure value 0 has to return normally, so callers need no test before
  // releasing.
  UtilPosix_ReleaseExclusionSocket(0);
  std::string tooLong(200, 'k');
  EXPECT_EQ(UtilPosix_ReserveExclusionSocket(tooLong.c_str()), 0);
}

// Exits 0 when the soft limit went from 1024 to 4096 under the given hard limit.
void RaiseFromLowSoftLimit(rlim_t hard) {
  // The exit codes separate the stages: 10 for the setup, 1 for the call and its two outputs, 2
  // for the limits afterwards, 3 for the repeated call.
  struct rlimit limits = {1024, hard};
  if (setrlimit(RLIMIT_NOFILE, &limits) != 0) {
    exit(10);
  }
  uint32_t current = 0;
  uint32_t target = 0;
  if (Util_RaiseOpenFileLimit(&current, &target) != 0 || current != 1024 || target != 4096) {
    exit(1);
  }
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0 || limits.rlim_cur != 4096 ||
      limits.rlim_max != hard) {
    exit(2);
  }
  // Already high enough: nothing changes.
  if (Util_RaiseOpenFileLimit(nullptr, nullptr) != 0 || getrlimit(RLIMIT_NOFILE, &limits) != 0 ||
      limits.rlim_cur != 4096) {
    exit(3);
  }
  exit(0);
}

// A hard limit below the target: both are raised where that is allowed (root with the
// resource capability), else the soft limit becomes the old hard limit.
void RaiseAboveHardLimit() {
  // An unprivileged process cannot raise a hard limit again once it is lowered, so this must not
  // run in the test process itself.
  struct rlimit limits = {1024, 2048};
  if (setrlimit(RLIMIT_NOFILE, &limits) != 0) {
    exit(10);
  }
  if (Util_RaiseOpenFileLimit(nullptr, nullptr) != 0 || getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    exit(1);
  }
  // Being root does not guarantee the capability, for instance in a container, so the fallback is
  // accepted for root as well.
  bool raised = limits.rlim_cur == 4096 && limits.rlim_max == 4096 && geteuid() == 0;
  bool fellBack = limits.rlim_cur == 2048 && limits.rlim_max == 2048;
  exit(raised || fellBack ? 0 : 2);
}

TEST(UtilTest, RaiseOpenFileLimit) {
  struct rlimit limits;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limits), 0);
  if (limits.rlim_max < 4096) {
    GTEST_SKIP() << "the hard open-file limit is below 4096";
  }
  EXPECT_EXIT(RaiseFromLowSoftLimit(limits.rlim_max), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(RaiseAboveHardLimit(), ::testing::ExitedWithCode(0), "");
}

// A printf-style callback whose data is the vector to append to. One call adds one entry, cut at
// 1023 characters.
void CollectLines(void *data, const char *format, ...) {
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  static_cast<std::vector<std::string> *>(data)->push_back(line);
}

// Kept out of line so that it has a stack frame of its own for the walk to find.
__attribute__((noinline)) void BacktraceHere(std::vector<std::string> *lines) {
  Util_BacktraceWithFunc(0, CollectLines, lines);
  // Work after the call stops the compiler from turning it into a tail call, which would drop this
  // frame.
  asm volatile("");
}

TEST(UtilTest, BacktraceWalksTheFrames) {
  std::vector<std::string> lines;
  BacktraceHere(&lines);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Backtrace:\n");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // line has this prefix.
  EXPECT_EQ(lines[1].rfind("Backtrace[0] 0x", 0), 0u);
  size_t frames = 0;
  size_t symbols = 0;
  for (const std::string &line : lines) {
    frames += line.rfind("Backtrace[", 0) == 0;
    symbols += line.rfind("SymBacktrace[", 0) == 0;
  }
  EXPECT_GE(frames, 2u);
  // Address lines and symbol lines have to come in equal numbers.
  EXPECT_EQ(frames, symbols);
  bool namesTheTest = false;
  for (const std::string &line : lines) {
    namesTheTest = namesTheTest || line.find("in object") != std::string::npos;
  }
  EXPECT_TRUE(namesTheTest);

  std::vector<std::string> numbered;
  Util_BacktraceWithFunc(42, CollectLines, &numbered);
  EXPECT_EQ(numbered[0], "Backtrace for bugNr=42\n");

  uintptr_t addresses[4];
  size_t count = Util_CollectReturnAddresses(nullptr, addresses, 4);
  EXPECT_GE(count, 2u);
  EXPECT_LE(count, 4u);
}

TEST(UtilTest, LocaleTexts) {
  char *text = Locale_StrError(ENOENT);
  ASSERT_NE(text, nullptr);
  EXPECT_GT(strlen(text), 0u);
  free(text);
  EXPECT_EQ(Locale_GetMessagesLanguage(), nullptr);
}

TEST(UtilTest, EnsureDirectory) {
  char pattern[] = "/tmp/utilTest.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string made = std::string(pattern) + "/made";
  EXPECT_TRUE(Util_EnsureDirectory(made.c_str(), 0700));
  EXPECT_TRUE(Util_EnsureDirectory(made.c_str(), 0700));
  std::string file = std::string(pattern) + "/file";
  FILE *stream = fopen(file.c_str(), "w");
  fclose(stream);
  // Messages left from earlier calls are dropped, so the search below sees only those of the
  // refused call.
  Msg_Reset(false);
  EXPECT_FALSE(Util_EnsureDirectory(file.c_str(), 0700));
  std::string messages = Msg_GetMessagesAndReset();
  EXPECT_NE(messages.find("exists, but it is not a directory"), std::string::npos) << messages;
  EXPECT_FALSE(Util_EnsureDirectory((file + "/below").c_str(), 0700));
  messages = Msg_GetMessagesAndReset();
  EXPECT_NE(messages.find("Cannot create directory"), std::string::npos) << messages;
  // The directory can be removed only once it is empty, so its contents go first.
  unlink(file.c_str());
  rmdir(made.c_str());
  rmdir(pattern);
}

}  // namespace
