/*
 * Exercises conversion between UTF-8 strings and bytes in other encodings, together with
 * validation, lists, bounded copies, size estimates, escapes and start-up. The UnicodeStrings
 * cases run once per engine, ICU and the fallback, so their expectations have to hold for both.
 * The other cases are not tied to an engine parameter, and several call CodeSet_Init before they
 * convert. Results are heap memory that the cases release themselves, lists through
 * Unicode_FreeList with the same count they were made with. The cases for Unicode_Init run in
 * child processes, since it changes state shared by the whole process.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codeSetEngines.h"
#include "codeset.h"
#include "log.h"
#include "unicode.h"

namespace {

class UnicodeStrings : public CodeSetEngineTest {};

// Takes an explicit length so that the zero bytes inside UTF-16 and UTF-32 text are kept.
std::string Bytes(const char *data, size_t length) {
  return std::string(data, length);
}

struct RoundTrip {
  StringEncoding encoding;
  const char *utf8;
  std::string encoded;  // the text in the encoding, without terminator
};

// "Aé€" and friends in each encoding; the last ones need multibyte or single-byte tables.
const RoundTrip kRoundTrips[] = {
    {STRING_ENCODING_UTF8, "A\xC3\xA9\xE2\x82\xAC", std::string("A\xC3\xA9\xE2\x82\xAC")},
    {STRING_ENCODING_UTF16_LE, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
     std::string("A\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE", 10)},
    {STRING_ENCODING_UTF16_BE, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
     std::string("\0A\0\xE9\x20\xAC\xD8\x3D\xDE\x00", 10)},
    {STRING_ENCODING_UTF32_LE, "A\xE2\x82\xAC", std::string("A\0\0\0\xAC\x20\0\0", 8)},
    {STRING_ENCODING_UTF32_BE, "A\xE2\x82\xAC", std::string("\0\0\0A\0\0\x20\xAC", 8)},
    {STRING_ENCODING_ISO_8859_1, "caf\xC3\xA9", std::string("caf\xE9")},
    {STRING_ENCODING_WINDOWS_1252,
     "\xE2\x82\xAC"
     "5",
     std::string("\x80"
                 "5")},
    {STRING_ENCODING_US_ASCII, "plain", std::string("plain")},
    {27 /* Shift_JIS */, "\xE6\x97\xA5\xE6\x9C\xAC", std::string("\x93\xFA\x96\x7B")},
    {22 /* Big5 */, "\xE4\xB8\xAD", std::string("\xA4\xA4")},
    {24 /* GBK */, "\xE4\xB8\xAD", std::string("\xD6\xD0")},
};

TEST_P(UnicodeStrings, RoundTripsThroughEveryTableEncoding) {
  for (const RoundTrip &c : kRoundTrips) {
    SCOPED_TRACE(Unicode_EncodingEnumToName(c.encoding));
    size_t length = 0;
    // The -1 says that the input ends at its terminator. The length that comes back leaves out the
    // terminator of the output: the UTF-16 rows give 10 bytes, 2 each for the first three
    // characters and 4 for the surrogate pair.
    char *encoded = Unicode_ToEncodedBytesWithLength(c.utf8, c.encoding, -1, &length);
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(Bytes(encoded, length), c.encoded);
    char *back = Unicode_AllocWithLength(encoded, static_cast<ssize_t>(length), c.encoding);
    EXPECT_STREQ(back, c.utf8);
    EXPECT_TRUE(Unicode_IsBufferValid(encoded, static_cast<ssize_t>(length), c.encoding));
    EXPECT_TRUE(Unicode_CanEncode(c.utf8, c.encoding));
    free(back);
    free(encoded);
  }
}

TEST_P(UnicodeStrings, EncodingsAreConvertedUnderANameTheEngineOpens) {
  // EUC-KR's preferred name is one iconv does not know; its other names serve.
  const StringEncoding eucKr = 62;
  // The case depends on this preferred name. If the table preferred a name that iconv opens, the
  // step to the row's other names would go untested.
  ASSERT_STREQ(Unicode_EncodingEnumToName(eucKr), "KS_C_5601-1987");
  char *string = Unicode_AllocWithLength("\xB0\xA1", 2, eucKr);
  EXPECT_STREQ(string, "\xEA\xB0\x80");
  free(string);
  size_t length = 0;
  char *encoded = Unicode_ToEncodedBytesWithLength("\xEA\xB0\x80", eucKr, -1, &length);
  ASSERT_NE(encoded, nullptr);
  EXPECT_EQ(Bytes(encoded, length), "\xB0\xA1");
  free(encoded);
  EXPECT_TRUE(Unicode_IsBufferValid("\xB0\xA1", 2, eucKr));
}

TEST_P(UnicodeStrings, EveryEncodingConvertsOrFailsWithoutEndingTheProcess) {
  // Four bytes: whole units of every encoding. An encoding the engine cannot open at all gives
  // NULL; every other one gives text, substituted where the bytes mean nothing.
  for (StringEncoding encoding = 0; encoding < STRING_ENCODING_MAX_SPECIFIED; encoding++) {
    SCOPED_TRACE(encoding);
    char *string = Unicode_AllocWithLength("ABCD", 4, encoding);
    if (string != nullptr) {
      // What the text says differs between encodings, so the check is limited to its being
      // well-formed UTF-8, substitutions included.
      EXPECT_TRUE(CodeSet_Validate(string, static_cast<ssize_t>(strlen(string)), "UTF-8"));
    }
    free(string);
    (void)Unicode_IsBufferValid("ABCD", 4, encoding);
    // The result may be null where ABCD cannot be encoded, which free accepts.
    free(Unicode_ToEncodedBytes("ABCD", encoding));
  }
}

// The leftover bytes become one U+FFFD (EF BF BD) however many there are: six bytes of UTF-32LE
// give A and a single mark for the last two, and three bytes alone give one mark.
TEST_P(UnicodeStrings, ACutOffCodeUnitIsSubstituted) {
  struct Case {
    StringEncoding encoding;
    std::string bytes;
    const char *expected;
  };
  const Case cases[] = {
      {STRING_ENCODING_UTF16_LE, std::string("A\0B", 3), "A\xEF\xBF\xBD"},
      {STRING_ENCODING_UTF16_BE, std::string("\0A\0", 3), "A\xEF\xBF\xBD"},
      {STRING_ENCODING_UTF16_LE, std::string("\xAC", 1), "\xEF\xBF\xBD"},
      {STRING_ENCODING_UTF32_LE, std::string("A\0\0\0B\0", 6), "A\xEF\xBF\xBD"},
      {STRING_ENCODING_UTF32_BE, std::string("\0\0\0A\0\0\0", 7), "A\xEF\xBF\xBD"},
      {STRING_ENCODING_UTF32_LE, std::string("\xAC\x20\0", 3), "\xEF\xBF\xBD"},
  };
  for (const Case &c : cases) {
    // Prints the bytes in escaped form, so that the zero bytes can be seen in a failure message.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    char *string =
        Unicode_AllocWithLength(c.bytes.data(), static_cast<ssize_t>(c.bytes.size()), c.encoding);
    EXPECT_STREQ(string, c.expected);
    free(string);
  }
}

TEST_P(UnicodeStrings, TerminatedBuffersEndAtTheirEncodingsZero) {
  // UTF-16LE "A" then U+0100: the first zero byte is not the end.
  const char utf16[] = {'A', 0, 0, 1, 0, 0};
  // Bytes 1 and 2 are both zero but belong to different units, so the search has to step by whole
  // units to arrive at 4.
  EXPECT_EQ(Unicode_BufferLength(utf16, STRING_ENCODING_UTF16_LE), 4);
  char *string = Unicode_AllocWithLength(utf16, -1, STRING_ENCODING_UTF16_LE);
  EXPECT_STREQ(string, "A\xC4\x80");
  free(string);
  // The same trap with four-byte units: bytes 1 to 4 are zero but straddle B and U+0100. The first
  // unit that is zero as a whole starts at byte 8.
  const char utf32[] = {'B', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Unicode_BufferLength(utf32, STRING_ENCODING_UTF32_LE), 8);
  EXPECT_EQ(Unicode_BufferLength("abc", STRING_ENCODING_ISO_8859_1), 3);
  EXPECT_EQ(Unicode_AllocWithLength(nullptr, 4, STRING_ENCODING_UTF8), nullptr);
}

// Encoding gives up with null where the target lacks a character, whereas decoding substitutes. A
// null string counts as encodable and encodes to null.
TEST_P(UnicodeStrings, UnrepresentableTextGivesNull) {
  EXPECT_EQ(Unicode_ToEncodedBytes("caf\xC3\xA9", STRING_ENCODING_US_ASCII), nullptr);
  EXPECT_EQ(Unicode_ToEncodedBytes("\xE2\x82\xAC", STRING_ENCODING_ISO_8859_1), nullptr);
  EXPECT_FALSE(Unicode_CanEncode("\xE6\x97\xA5", STRING_ENCODING_WINDOWS_1252));
  EXPECT_TRUE(Unicode_CanEncode(nullptr, STRING_ENCODING_US_ASCII));
  EXPECT_EQ(Unicode_ToEncodedBytes(nullptr, STRING_ENCODING_UTF8), nullptr);
}

TEST_P(UnicodeStrings, ListsConvertEveryEntry) {
  char first[] = "one";
  char second[] = "caf\xE9";
  char *counted[] = {first, second};
  // With a count of 2 the input needs no null entry at its end. With -1, as below, the list runs
  // up to its null entry and the result ends with one too.
  char **list = Unicode_AllocList(counted, 2, STRING_ENCODING_ISO_8859_1);
  EXPECT_STREQ(list[0], "one");
  EXPECT_STREQ(list[1], "caf\xC3\xA9");
  Unicode_FreeList(list, 2);

  char *terminated[] = {first, nullptr};
  list = Unicode_AllocList(terminated, -1, STRING_ENCODING_UTF8);
  EXPECT_STREQ(list[0], "one");
  EXPECT_EQ(list[1], nullptr);
  Unicode_FreeList(list, -1);

  char *empty[] = {nullptr};
  list = Unicode_AllocList(empty, -1, STRING_ENCODING_UTF8);
  // An empty list still yields an allocated array holding just the terminator, so null remains the
  // sign of failure.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], nullptr);
  Unicode_FreeList(list, -1);

  char euro[] = "\xE2\x82\xAC";
  char *mixed[] = {first, euro, nullptr};
  // One entry that cannot be encoded fails the whole list: ISO-8859-1 has no euro sign, while
  // windows-1252 has it at 0x80.
  EXPECT_EQ(Unicode_ToEncodedList(mixed, -1, STRING_ENCODING_ISO_8859_1), nullptr);
  char **encoded = Unicode_ToEncodedList(mixed, -1, STRING_ENCODING_WINDOWS_1252);
  ASSERT_NE(encoded, nullptr);
  EXPECT_STREQ(encoded[1], "\x80");
  EXPECT_EQ(encoded[2], nullptr);
  Unicode_FreeList(encoded, -1);
}

TEST_P(UnicodeStrings, AsciiValidity) {
  EXPECT_TRUE(Unicode_IsValidASCII("abc", -1, STRING_ENCODING_US_ASCII));
  EXPECT_FALSE(Unicode_IsValidASCII("ab\x80", -1, STRING_ENCODING_US_ASCII));
  // The high byte is refused for US-ASCII but accepted here, so the answer depends on the encoding
  // passed and not on the bytes alone.
  EXPECT_TRUE(Unicode_IsValidASCII("ab\x80", -1, STRING_ENCODING_ISO_8859_1));
  EXPECT_FALSE(Unicode_IsBufferValid("ab\x80", 3, STRING_ENCODING_US_ASCII));
  EXPECT_TRUE(Unicode_IsBufferValid(nullptr, 3, STRING_ENCODING_US_ASCII));
  // C3 opens a two-byte sequence, but 28 is not a continuation byte (80 to BF).
  EXPECT_FALSE(Unicode_IsBufferValid("\xC3\x28", 2, STRING_ENCODING_UTF8));
}

INSTANTIATE_TEST_SUITE_P(Engines, UnicodeStrings,
                         ::testing::Values(Engine::kIcu, Engine::kFallback), EngineName);

TEST(UnicodeSubstitution, InvalidInputComesOutSubstitutedWithIcu) {
  CodeSet_Init(nullptr);
  char *string = Unicode_AllocWithLength(
      "a\xFF"
      "b",
      3, STRING_ENCODING_UTF8);
  // The bad byte alone is replaced, and the b after it survives.
  EXPECT_STREQ(string,
               "a\xEF\xBF\xBD"
               "b");
  free(string);
}

TEST(UnicodeEscape, ControlBytesBackslashAndHighBytesAreEscaped) {
  // Space and ~ are the two ends of printable ASCII and pass unchanged. The backslash is escaped
  // as well, so that it cannot be mistaken for the start of an escape in the output.
  char *escaped = Unicode_EscapeBuffer("a\\b\x01\x7F\xC3\xA9 ~", -1, STRING_ENCODING_UTF8);
  EXPECT_STREQ(escaped, "a\\x5Cb\\x01\\x7F\\xC3\\xA9 ~");
  free(escaped);
  const char utf16[] = {'x', 0, 0, 0};
  escaped = Unicode_EscapeBuffer(utf16, -1, STRING_ENCODING_UTF16_LE);
  // Escaping works on bytes and not on characters: the text is the two bytes 78 00, so x stays and
  // the zero byte of its unit is written out. The terminating unit is left out.
  EXPECT_STREQ(escaped, "x\\x00");
  free(escaped);
}

struct CopyCase {
  const char *name;
  StringEncoding encoding;
  const char *string;
  // In bytes, terminator included.
  size_t size;
  // False for a cut as well as for text that is refused altogether; expected tells the two apart.
  bool fits;
  std::string expected;  // destination bytes up to and including the terminator
};

class UnicodeCopyToBuffer : public ::testing::TestWithParam<CopyCase> {};

TEST_P(UnicodeCopyToBuffer, CopiesWhatFitsAndTerminates) {
  const CopyCase &c = GetParam();
  CodeSet_Init(nullptr);
  // Four guard bytes follow the buffer proper, so that a write past the size shows.
  std::vector<char> destination(c.size + 4, '#');
  // Starts at a value no case expects, so a call that leaves it unset fails, also where nothing is
  // copied.
  size_t written = 99;
  EXPECT_EQ(Unicode_CopyToBuffer(destination.data(), c.string, c.size, &written, c.encoding),
            c.fits);
  EXPECT_EQ(std::string(destination.data(), c.expected.size()), c.expected);
  size_t terminator = c.encoding == STRING_ENCODING_UTF16_LE ? 2 : 1;
  // The count leaves out the terminator: in Utf16DropsAHalfPair four bytes are expected, two of
  // them terminator, so written is 2. An empty expectation stands for refused text and asks for 0.
  EXPECT_EQ(written, c.expected.empty() ? 0 : c.expected.size() - terminator);
  // Nothing is written past the given size.
  for (size_t index = c.size; index < destination.size(); index++) {
    EXPECT_EQ(destination[index], '#');
  }
}

// The terminator takes its share of the size first. In Utf8CutsWholeCharacters a size of 4 leaves
// 3 bytes, enough for ab and the first byte of é, which is then dropped. In Utf16DropsAHalfPair a
// size of 6 leaves 4 bytes, A and a high surrogate, and the surrogate goes. Utf16TooSmall has not
// even room for a two-byte terminator. The lengths given to std::string take in the terminating
// zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodeCopyToBuffer,
    ::testing::Values(
        CopyCase{"Utf8Fits", STRING_ENCODING_UTF8, "abc", 4, true, std::string("abc", 4)},
        // A cut inside é goes back before it.
        CopyCase{"Utf8CutsWholeCharacters", STRING_ENCODING_UTF8, "ab\xC3\xA9", 4, false,
                 std::string("ab", 3)},
        CopyCase{"Utf8CutsBeforeFourByteSequence", STRING_ENCODING_UTF8, "a\xF0\x9F\x98\x80", 5,
                 false, std::string("a", 2)},
        CopyCase{"AsciiRefusesHighBytes", STRING_ENCODING_US_ASCII, "caf\xC3\xA9", 8, false,
                 std::string()},
        CopyCase{"Latin1Converts", STRING_ENCODING_ISO_8859_1, "caf\xC3\xA9", 8, true,
                 std::string("caf\xE9", 5)},
        CopyCase{"Latin1CutsBytes", STRING_ENCODING_ISO_8859_1, "caf\xC3\xA9", 3, false,
                 std::string("ca", 3)},
        CopyCase{"Latin1Unrepresentable", STRING_ENCODING_ISO_8859_1, "\xE2\x82\xAC", 8, false,
                 std::string()},
        CopyCase{"Utf16Fits", STRING_ENCODING_UTF16_LE, "Ab", 6, true,
                 std::string("A\0b\0\0\0", 6)},
        // Room for the high half of the pair only: it is dropped.
        CopyCase{"Utf16DropsAHalfPair", STRING_ENCODING_UTF16_LE, "A\xF0\x9F\x98\x80", 6, false,
                 std::string("A\0\0\0", 4)},
        CopyCase{"Utf16TooSmall", STRING_ENCODING_UTF16_LE, "A", 1, false, std::string()},
        CopyCase{"ZeroSize", STRING_ENCODING_UTF8, "A", 0, false, std::string()}),
    [](const ::testing::TestParamInfo<CopyCase> &info) { return std::string(info.param.name); });

TEST(UnicodeBytesNeeded, CostsPerCharacterPlusTen) {
  const char *text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1, 2, 3 and 4 bytes
  EXPECT_EQ(Unicode_BytesNeeded(text, STRING_ENCODING_UTF8), strlen(text) + 1);
  // Three characters at 2 bytes, the surrogate pair at 4, and ten spare units of 2 bytes: 30.
  // UTF-32 reserves 4 bytes for each of the four characters and ten spare units of 4: 56.
  EXPECT_EQ(Unicode_BytesNeeded(text, STRING_ENCODING_UTF16_LE), 2u * 3 + 4 + 20);
  EXPECT_EQ(Unicode_BytesNeeded(text, STRING_ENCODING_UTF32_BE), 4u * 4 + 40);
  EXPECT_EQ(Unicode_BytesNeeded(text, STRING_ENCODING_ISO_8859_1), 4u + 10);
  // Encoding 27, Shift_JIS, is reckoned at 7 bytes a character: 28 for the text and 70 spare.
  EXPECT_EQ(Unicode_BytesNeeded(text, 27), 7u * 4 + 70);
  // A byte that cannot start a character ends the walk.
  EXPECT_EQ(Unicode_BytesNeeded("ab\x80"
                                "cd",
                                STRING_ENCODING_US_ASCII),
            2u + 10);
}

TEST(UnicodeCopies, CopyFreeAndUtf16Strings) {
  char *copy = Unicode_Copy("x\xC3\xA9");
  EXPECT_STREQ(copy, "x\xC3\xA9");
  EXPECT_STREQ(Unicode_AsUTF8(copy), copy);
  EXPECT_EQ(Unicode_LengthInBytes(copy), 3u);
  Unicode_Free(copy);
  EXPECT_EQ(Unicode_Copy(nullptr), nullptr);
  const utf16_t wide[] = {'h', 0xE9, 0xD83D, 0xDE00, 0};
  // Counts 16-bit units and not characters: the surrogate pair counts as two.
  EXPECT_EQ(Unicode_UTF16Strlen(wide), 4u);
  utf16_t *wideCopy = Unicode_UTF16Strdup(wide);
  // The size of the array includes the terminator, so the copy's own terminator is checked as
  // well.
  EXPECT_EQ(memcmp(wideCopy, wide, sizeof wide), 0);
  free(wideCopy);
  EXPECT_EQ(Unicode_UTF16Strdup(nullptr), nullptr);
}

TEST(UnicodeEscapedLiteral, DecodesEscapes) {
  CodeSet_Init(nullptr);
  // With false the text is copied as it stands, escapes included.
  char *plain = Unicode_AllocFromEscapedLiteral("a\\u00e9", false);
  EXPECT_STREQ(plain, "a\\u00e9");
  free(plain);
  char *decoded = Unicode_AllocFromEscapedLiteral("a\\u00e9\\U0001F600\\\\\\q", true);
  // Four hex digits follow a small u and eight a capital U. Before other characters the backslash
  // is dropped and the character kept: the doubled backslash gives one, and the escaped q gives q.
  EXPECT_STREQ(decoded, "a\xC3\xA9\xF0\x9F\x98\x80\\q");
  free(decoded);
}

TEST(UnicodeEscapedLiteralDeathTest, BadEscapesAreNotImplemented) {
  // The four inputs are a digit that is not hexadecimal, a value above the last code point 10FFFF,
  // a byte outside ASCII, and an escape that ends after two digits.
  EXPECT_DEATH(Unicode_AllocFromEscapedLiteral("\\u12G4", true),
               "NOT_IMPLEMENTED lib/unicode/unicodeSimpleBase:921");
  EXPECT_DEATH(Unicode_AllocFromEscapedLiteral("\\U00110000", true),
               "NOT_IMPLEMENTED lib/unicode/unicodeSimpleBase:931");
  EXPECT_DEATH(Unicode_AllocFromEscapedLiteral("caf\xC3\xA9", true),
               "NOT_IMPLEMENTED lib/unicode/unicodeSimpleBase:867");
  EXPECT_DEATH(Unicode_AllocFromEscapedLiteral("\\u12", true),
               "NOT_IMPLEMENTED lib/unicode/unicodeSimpleBase:921");
}

// Runs start-up on a local argument vector; exits 0 when argv was converted once.
[[noreturn]] void InitAndCheckArgv() {
  // Has to be set before Unicode_Init, which takes the local encoding from it.
  setenv("G_FILENAME_ENCODING", "ISO-8859-1", 1);
  char program[] = "/usr/bin/caf\xE9";
  char argument[] = "-x";
  char *vector[] = {program, argument, nullptr};
  char **argv = vector;
  Unicode_Init(2, &argv, nullptr);
  // A changed pointer shows that the converted arguments live in a new vector; E9, the Latin-1 é,
  // has become C3 A9.
  bool ok = argv != vector && strcmp(argv[0], "/usr/bin/caf\xC3\xA9") == 0 &&
            strcmp(argv[1], "-x") == 0 && argv[2] == nullptr;
  char **again = vector;
  Unicode_Init(2, &again, nullptr);  // initialised already: nothing happens
  ok = ok && again == vector;
  // The parent sees the exit status and stderr of the child, so the combined checks are reported
  // as a status.
  exit(ok ? 0 : 1);
}

TEST(UnicodeInit, ConvertsTheArgumentVectorOnce) {
  // In a freshly started child: start-up state and the current code set are process-wide.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InitAndCheckArgv(), ::testing::ExitedWithCode(0), "");
}

// Start-up with a file-name encoding that cannot name files; exits 0 when UTF-8 took its place.
[[noreturn]] void InitWithFileNameEncoding(const char *encoding) {
  // Sends the log to stderr, where the parent looks for the warning. It must be in place before
  // Unicode_Init, which logs it.
  Log_SetCallback([](int /*level*/, const char *text) { fputs(text, stderr); });
  setenv("G_FILENAME_ENCODING", encoding, 1);
  char program[] = "/usr/bin/caf\xC3\xA9";
  char *vector[] = {program, nullptr};
  char **argv = vector;
  Unicode_Init(1, &argv, nullptr);
  // Converts through the default encoding, to see that the fallback also reaches callers who name
  // no encoding.
  char *local = Unicode_ToEncodedBytes("/tmp/a", STRING_ENCODING_DEFAULT);
  bool ok = strcmp(CodeSet_GetCurrentCodeSet(), "UTF-8") == 0 &&
            Unicode_GetCurrentEncoding() == STRING_ENCODING_UTF8 &&
            strcmp(argv[0], "/usr/bin/caf\xC3\xA9") == 0 && local != nullptr &&
            strcmp(local, "/tmp/a") == 0;
  free(local);
  exit(ok ? 0 : 1);
}

TEST(UnicodeInit, AFileNameEncodingThatCannotNameFilesFallsBackToUtf8) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // UTF-16 and UTF-32 put zero bytes into plain ASCII names, and IBM037 is an EBCDIC code page in
  // which the slash has another byte value. The last name is no code set at all.
  for (const char *encoding :
       {"UTF-16", "UTF-16LE", "UTF-32", "UTF-32BE", "IBM037", "no-such-code-set"}) {
    SCOPED_TRACE(encoding);
    EXPECT_EXIT(InitWithFileNameEncoding(encoding), ::testing::ExitedWithCode(0),
                std::string("The file name encoding \"") + encoding +
                    "\" cannot name files; UTF-8 is used instead.");
  }
}

// GB18030 gets no fallback, in contrast to the names above: start-up stops with a message.
TEST(UnicodeInitDeathTest, UnsupportedLocalEncodingEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setenv("G_FILENAME_ENCODING", "GB18030", 1);
        char **argv = nullptr;
        Unicode_Init(0, &argv, nullptr);
      },
      "Unsupported local character encoding \"GB18030\"");
}

}  // namespace
