/*
 * Checks conversions between code sets: UTF-8 decoding, UTF-16 and UTF-32, named encodings,
 * lenient modes and the choice of the current code set. The cases built on CodeSetEngines run
 * twice, once with ICU and once with the fallback, and expect the same results from both.
 * Conversions hand back allocated buffers, which the tests free directly or through Converted.
 * Whether ICU is loaded and which code set is current are states of the whole process, so the
 * cases that depend on them run in freshly started children.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unicode/uvernum.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codeSetEngines.h"
#include "codeset.h"
#include "growBuf.h"

namespace {

// One input for the decoder. The code point is compared only when the length is not 0, as an
// invalid sequence promises no value.
struct Utf8Case {
  std::string bytes;
  int length;  // 0: invalid
  uint32_t codePoint;
};

// A result of 0 means invalid, otherwise it is the number of bytes used. For E2 82 AC the payload
// bits are 2, 2 and 0x2C, and 0x2000 + 0x80 + 0x2C gives 0x20AC.
TEST(CodeSetGetUtf8, DecodesOneSequence) {
  const Utf8Case cases[] = {
      {"A", 1, 0x41},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xED\xA0\x80", 3, 0xD800},  // surrogates are not rejected here
      {"\xC0\x80", 0, 0},           // lead below 0xC2
      {"\xF5\x80\x80\x80", 0, 0},   // lead above 0xF4
      {"\xE0\x80\x80", 0, 0},       // overlong
      {"\xF0\x80\x80\x80", 0, 0},   // overlong
      {"\xC3\x41", 0, 0},           // not a continuation byte
      {"\xE2\x82", 0, 0},           // runs past the end
      {"\x80", 0, 0},
  };
  for (const Utf8Case &c : cases) {
    uint32_t codePoint = 0xDEADBEEF;
    // The second pointer is the end of the input: E2 82 is refused because its third byte would
    // lie there.
    EXPECT_EQ(CodeSet_GetUtf8(c.bytes.data(), c.bytes.data() + c.bytes.size(), &codePoint),
              c.length)
        << c.bytes;
    if (c.length != 0) {
      EXPECT_EQ(codePoint, c.codePoint);
    }
  }
}

TEST(CodeSetUtf32, ConvertsBothWays) {
  uint32_t *utf32 = nullptr;
  ASSERT_TRUE(CodeSet_Utf8ToUtf32("a\xC3\xA9\xF0\x9F\x98\x80", &utf32));
  EXPECT_EQ(utf32[0], 0x61u);
  EXPECT_EQ(utf32[1], 0xE9u);
  EXPECT_EQ(utf32[2], 0x1F600u);
  // The UTF-32 text ends with a zero element, which is how the way back finds its end.
  EXPECT_EQ(utf32[3], 0u);
  char *utf8 = nullptr;
  ASSERT_TRUE(CodeSet_Utf32ToUtf8(utf32, &utf8));
  EXPECT_STREQ(utf8, "a\xC3\xA9\xF0\x9F\x98\x80");
  free(utf8);
  free(utf32);

  // A failed conversion sets the output to null, while a null input counts as success and also
  // gives null.
  EXPECT_FALSE(CodeSet_Utf8ToUtf32("a\xC3", &utf32));
  EXPECT_EQ(utf32, nullptr);
  EXPECT_TRUE(CodeSet_Utf8ToUtf32(nullptr, &utf32));
  EXPECT_EQ(utf32, nullptr);
  // 0x110000 is the first value past the last code point. The valid 0x41 before it shows that no
  // partial result is handed out.
  const uint32_t tooLarge[] = {0x41, 0x110000, 0};
  utf8 = reinterpret_cast<char *>(1);
  EXPECT_FALSE(CodeSet_Utf32ToUtf8(tooLarge, &utf8));
  EXPECT_EQ(utf8, nullptr);
  // Three bytes but two code points. Invalid text gives -1, which keeps it apart from a count of
  // 0.
  EXPECT_EQ(CodeSet_LengthInCodePoints("a\xC3\xA9"), 2);
  EXPECT_EQ(CodeSet_LengthInCodePoints(""), 0);
  EXPECT_EQ(CodeSet_LengthInCodePoints("\xF5\x80\x80\x80"), -1);
}

// Gives the suite a name of its own, under which INSTANTIATE_TEST_SUITE_P below runs its cases for
// each engine.
class CodeSetEngines : public CodeSetEngineTest {};

// Takes over the buffer and frees it, so it must be called once per successful conversion. The
// explicit size keeps zero bytes inside the text.
std::string Converted(char *buffer, size_t size) {
  std::string bytes(buffer, size);
  free(buffer);
  return bytes;
}

TEST_P(CodeSetEngines, Utf16RoundTripsWithFourZeroBytes) {
  char *out = nullptr;
  size_t size = 99;
  ASSERT_TRUE(CodeSet_Utf8ToUtf16le("\xE2\x82\xAC", 3, &out, &size));
  EXPECT_EQ(size, 2u);
  // The reported size covers only the two bytes of text, but four zero bytes follow it in the
  // buffer.
  EXPECT_EQ(memcmp(out, "\xAC\x20\0\0\0\0", 6), 0);
  free(out);

  // D83D DE00 is a surrogate pair: 0x10000 + (0x3D << 10) + 0x200 is 0x1F600. The literal is split
  // because the A would otherwise be read as another hex digit of \xDE.
  const char pair[] =
      "\x3D\xD8\x00\xDE"
      "A\0";
  ASSERT_TRUE(CodeSet_Utf16leToUtf8(pair, 6, &out, &size));
  // Reading four bytes past the reported size takes in the closing zeros: 5 bytes of text and 4
  // zeros make 9.
  EXPECT_EQ(Converted(out, size + 4), std::string("\xF0\x9F\x98\x80"
                                                  "A\0\0\0\0",
                                                  9));

  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  // The buffer already holds a byte, which shows that the conversion appends and does not
  // overwrite.
  GrowBuf_Append(&buffer, "x", 1);
  ASSERT_TRUE(CodeSet_Utf16leToUtf8GrowBuf("A\0", 2, &buffer));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.data), buffer.length), "xA");
  GrowBuf_Destroy(&buffer);

  ASSERT_TRUE(CodeSet_Utf8ToUtf16le("", 0, &out, &size));
  EXPECT_EQ(size, 0u);
  free(out);
}

TEST_P(CodeSetEngines, InvalidUtfInputFails) {
  // The value 1 is a marker that no allocation returns, so the last check can tell that the
  // pointer was left alone. The size pointer may be null.
  char *out = reinterpret_cast<char *>(1);
  EXPECT_FALSE(CodeSet_Utf8ToUtf16le("\xED\xA0\x80", 3, &out, nullptr));  // encoded surrogate
  EXPECT_FALSE(CodeSet_Utf8ToUtf16le("\xC0\x80", 2, &out, nullptr));
  EXPECT_FALSE(CodeSet_Utf8ToUtf16le("\xF5\x80\x80\x80", 4, &out, nullptr));
  EXPECT_FALSE(CodeSet_Utf16leToUtf8("A\0B", 3, &out, nullptr));         // odd count
  EXPECT_FALSE(CodeSet_Utf16leToUtf8("\x00\xDC", 2, &out, nullptr));     // lone low half
  EXPECT_FALSE(CodeSet_Utf16leToUtf8("A\0\x00\xD8", 4, &out, nullptr));  // high half last
  EXPECT_EQ(out, reinterpret_cast<char *>(1));                           // never set on failure
}

TEST_P(CodeSetEngines, GenericConversionsAndGrowth) {
  // Four bytes out for every byte in: the output buffer has to grow several times.
  std::string text(5000, 'q');
  char *out = nullptr;
  size_t size = 0;
  ASSERT_TRUE(CodeSet_GenericToGeneric("UTF-8", text.data(), text.size(), "UTF-32LE",
                                       CODESET_CONVERT_STOP, &out, &size));
  ASSERT_EQ(size, 20000u);
  // The last character starts at 20000 - 4, so eight bytes from there are that character and the
  // four closing zeros.
  EXPECT_EQ(memcmp(out + 19996, "q\0\0\0\0\0\0\0", 8), 0);
  free(out);

  ASSERT_TRUE(CodeSet_GenericToGeneric("ISO-8859-1", "caf\xE9", 4, "UTF-8", CODESET_CONVERT_STOP,
                                       &out, &size));
  EXPECT_EQ(Converted(out, size), "caf\xC3\xA9");
  ASSERT_TRUE(CodeSet_GenericToGeneric("UTF-8", "\xE6\x97\xA5\xE6\x9C\xAC", 6, "Shift_JIS",
                                       CODESET_CONVERT_STOP, &out, &size));
  EXPECT_EQ(Converted(out, size), "\x93\xFA\x96\x7B");
  // ISO-2022-JP switches character sets by escape sequences. Plain ASCII needs none, so the output
  // is the single byte.
  ASSERT_TRUE(
      CodeSet_GenericToGeneric("UTF-8", "x", 1, "ISO-2022-JP", CODESET_CONVERT_STOP, &out, &size));
  EXPECT_EQ(Converted(out, size), "x");

  // The euro sign has no place in ISO-8859-1, so a strict conversion fails although the input is
  // valid.
  EXPECT_FALSE(CodeSet_GenericToGeneric("UTF-8", "\xE2\x82\xAC", 3, "ISO-8859-1",
                                        CODESET_CONVERT_STOP, &out, &size));
  // An unknown name makes a conversion return false, unlike CodeSet_Validate, which panics on one
  // when there is text to check.
  EXPECT_FALSE(CodeSet_GenericToGeneric("no-such-code-set", "a", 1, "UTF-8", CODESET_CONVERT_STOP,
                                        &out, &size));
  EXPECT_TRUE(CodeSet_IsEncodingSupported("ISO-8859-15"));
  EXPECT_FALSE(CodeSet_IsEncodingSupported("no-such-code-set"));
}

TEST_P(CodeSetEngines, Validation) {
  EXPECT_TRUE(CodeSet_Validate("caf\xC3\xA9", 5, "UTF-8"));
  // The lead byte C3 needs one more byte, so text that ends there is invalid.
  EXPECT_FALSE(CodeSet_Validate("caf\xC3", 4, "UTF-8"));
  EXPECT_FALSE(CodeSet_Validate("a\xFF", 2, "UTF-8"));
  EXPECT_TRUE(CodeSet_Validate("\x93\xFA", 2, "Shift_JIS"));
  EXPECT_TRUE(CodeSet_Validate(nullptr, 0, "no-such-code-set"));  // nothing is opened
}

INSTANTIATE_TEST_SUITE_P(Engines, CodeSetEngines,
                         ::testing::Values(Engine::kIcu, Engine::kFallback), EngineName);

TEST(CodeSetIcu, SubstituteSkipAndStop) {
  // This case is outside the engine suite, so it sets up the library itself.
  CodeSet_Init(nullptr);
  char *out = nullptr;
  size_t size = 0;
  // The literal is split after \xFF because the b would otherwise be taken as a further hex digit.
  EXPECT_FALSE(CodeSet_GenericToGeneric("UTF-8",
                                        "a\xFF"
                                        "b",
                                        3, "UTF-16LE", CODESET_CONVERT_STOP, &out, &size));
  // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8.
  ASSERT_TRUE(CodeSet_GenericToGeneric("UTF-8",
                                       "a\xFF"
                                       "b",
                                       3, "UTF-8", CODESET_CONVERT_SUBSTITUTE, &out, &size));
  EXPECT_EQ(Converted(out, size),
            "a\xEF\xBF\xBD"
            "b");
  ASSERT_TRUE(CodeSet_GenericToGeneric("UTF-8",
                                       "a\xFF"
                                       "b",
                                       3, "UTF-8", CODESET_CONVERT_SKIP, &out, &size));
  EXPECT_EQ(Converted(out, size), "ab");
  // Skipping also drops valid characters that the target cannot express: the three bytes of the
  // euro sign leave no trace.
  ASSERT_TRUE(CodeSet_GenericToGeneric("UTF-8",
                                       "a\xE2\x82\xAC"
                                       "b",
                                       5, "ISO-8859-1", CODESET_CONVERT_SKIP, &out, &size));
  EXPECT_EQ(Converted(out, size), "ab");
}

// One invalid input with the output expected from each lenient mode. The inputs are std::string
// because some contain zero bytes.
struct LenientCase {
  const char *name;
  const char *codeIn;
  std::string input;
  const char *codeOut;
  std::string substituted;  // CODESET_CONVERT_SUBSTITUTE
  std::string skipped;      // CODESET_CONVERT_SKIP
};

/* Invalid input is replaced or dropped and the conversion goes on, alike in both engines; a
 * strict conversion of the same input fails. */
TEST_P(CodeSetEngines, LenientConversionsGoOnPastInvalidInput) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The number of marks depends on how far a sequence was valid. E2 82 is a proper beginning, so
  // cutting it off gives one mark for both bytes. F4 90 and ED A0 already break the rules at the
  // second byte, so the lead and each following byte get a mark of their own: four for F4 90 80 80
  // and three for ED A0 80.
  const LenientCase cases[] = {
      {"ByteNeverInUtf8", "UTF-8",
       "A\xFF"
       "B",
       "UTF-8", "A" + fffd + "B", "AB"},
      {"ToUtf16", "UTF-8",
       "abc\xFF"
       "def",
       "UTF-16LE",
       std::string("a\0b\0c\0\xFD\xFF"
                   "d\0e\0f\0",
                   14),
       std::string("a\0b\0c\0d\0e\0f\0", 12)},
      {"PastTheLastCodePoint", "UTF-8",
       "a\xF4\x90\x80\x80"
       "b",
       "UTF-8", "a" + fffd + fffd + fffd + fffd + "b", "ab"},
      {"EncodedSurrogate", "UTF-8",
       "a\xED\xA0\x80"
       "b",
       "UTF-8", "a" + fffd + fffd + fffd + "b", "ab"},
      {"CutOffSequence", "UTF-8",
       "a\xE2\x82"
       "b",
       "UTF-8", "a" + fffd + "b", "ab"},
      {"CutOffAtTheEnd", "UTF-8", "ab\xF0\x9F\x98", "UTF-8", "ab" + fffd, "ab"},
      {"AsciiByteAbove7F", "US-ASCII",
       "a\x80"
       "b",
       "UTF-8", "a" + fffd + "b", "ab"},
      {"LoneUtf16Surrogate", "UTF-16LE",
       std::string("A\0\x00\xDC"
                   "B\0",
                   6),
       "UTF-8", "A" + fffd + "B", "AB"},
  };
  for (const LenientCase &c : cases) {
    // The same lines run for each case, so the trace tells which one failed.
    SCOPED_TRACE(c.name);
    char *out = nullptr;
    size_t size = 0;
    ASSERT_TRUE(CodeSet_GenericToGeneric(c.codeIn, c.input.data(), c.input.size(), c.codeOut,
                                         CODESET_CONVERT_SUBSTITUTE, &out, &size));
    EXPECT_EQ(Converted(out, size), c.substituted);
    ASSERT_TRUE(CodeSet_GenericToGeneric(c.codeIn, c.input.data(), c.input.size(), c.codeOut,
                                         CODESET_CONVERT_SKIP, &out, &size));
    EXPECT_EQ(Converted(out, size), c.skipped);
    // Strict mode must refuse the same input and leave the output pointer as it was.
    out = reinterpret_cast<char *>(1);
    EXPECT_FALSE(CodeSet_GenericToGeneric(c.codeIn, c.input.data(), c.input.size(), c.codeOut,
                                          CODESET_CONVERT_STOP, &out, &size));
    EXPECT_EQ(out, reinterpret_cast<char *>(1));
  }
}

/* Plain ASCII text comes out byte for byte between the ASCII forms, under the names the program
 * gives them (copied without a converter) as under aliases only a converter knows. */
TEST_P(CodeSetEngines, PlainAsciiPassesBetweenAsciiForms) {
  // The text includes 0x7F, the highest ASCII value, and a control byte, which must pass unchanged
  // too.
  const std::string text("host-7.example ~\x7F\x01", 18);
  for (const char *codeIn : {"US-ASCII", "ascii", "ANSI_X3.4-1968", "ISO646-US", "UTF-8"}) {
    for (const char *codeOut : {"UTF-8", "US-ASCII", "ISO646-US"}) {
      SCOPED_TRACE(std::string(codeIn) + " to " + codeOut);
      char *out = nullptr;
      size_t size = 0;
      ASSERT_TRUE(CodeSet_GenericToGeneric(codeIn, text.data(), text.size(), codeOut,
                                           CODESET_CONVERT_STOP, &out, &size));
      EXPECT_EQ(Converted(out, size), text);
    }
  }
  // Anything else still goes through a converter.
  char *out = nullptr;
  size_t size = 0;
  ASSERT_TRUE(
      CodeSet_GenericToGeneric("US-ASCII", "ab", 2, "UTF-16LE", CODESET_CONVERT_STOP, &out, &size));
  EXPECT_EQ(Converted(out, size), std::string("a\0b\0", 4));
  // Text with a byte above 0x7F must not be passed on as ASCII: the two bytes of the accented
  // letter make the conversion fail.
  EXPECT_FALSE(CodeSet_GenericToGeneric("UTF-8", "caf\xC3\xA9", 5, "US-ASCII", CODESET_CONVERT_STOP,
                                        &out, &size));
}

TEST_P(CodeSetEngines, Utf8IsHeldToTheOwnRules) {
  // In order: one past U+10FFFF, an encoded surrogate, three overlong forms, and a lead byte above
  // F4.
  const std::string invalid[] = {"\xF4\x90\x80\x80", "\xED\xA0\x80",     "\xC0\x80",
                                 "\xE0\x80\x80",     "\xF0\x80\x80\x80", "\xF5\x80\x80\x80"};
  for (const std::string &bytes : invalid) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_FALSE(CodeSet_Validate(bytes.data(), static_cast<ssize_t>(bytes.size()), "UTF-8"));
    char *out = nullptr;
    // Source and target are both UTF-8 here, yet the bytes are still checked and not just copied.
    EXPECT_FALSE(CodeSet_GenericToGeneric("UTF-8", bytes.data(), bytes.size(), "UTF-8",
                                          CODESET_CONVERT_STOP, &out, nullptr));
    EXPECT_FALSE(CodeSet_GenericToGeneric("UTF-8", bytes.data(), bytes.size(), "UTF-32LE",
                                          CODESET_CONVERT_STOP, &out, nullptr));
  }
  // F4 8F BF BF is U+10FFFF, the last code point, and so the upper limit of what is accepted.
  const std::string last = "\xF4\x8F\xBF\xBF";
  EXPECT_TRUE(CodeSet_Validate(last.data(), 4, "UTF-8"));
  EXPECT_TRUE(CodeSet_Validate(last.data(), 4, "utf8"));
}

TEST_P(CodeSetEngines, EncodingsThatCannotBeOpenedAreNotSupported) {
  // What CodeSet_IsEncodingSupported promises, a conversion keeps.
  for (const char *name :
       {"EUC-KR", "ISO-8859-15", "Shift_JIS", "KS_C_5601-1987", "SCSU", "no-such-code-set"}) {
    SCOPED_TRACE(name);
    char *out = nullptr;
    size_t size = 0;
    // Which encodings can be opened may differ between engines, so no fixed answer is expected.
    // The outcome of converting one letter decides what CodeSet_IsEncodingSupported has to say.
    bool converted =
        CodeSet_GenericToGeneric(name, "A", 1, "UTF-8", CODESET_CONVERT_STOP, &out, &size);
    if (converted) {
      EXPECT_EQ(Converted(out, size), "A");
    }
    EXPECT_EQ(CodeSet_IsEncodingSupported(name), converted);
  }
}

// The flags select what happens to a character that cannot be converted: 0 fails, 1 replaces it
// and 2 drops it.
TEST(CodeSetOld, AsciiConversionsWithFlags) {
  char *out = nullptr;
  size_t size = 0;
  EXPECT_FALSE(CodeSetOld_Utf8ToAscii("a\xC3\xA9z", 4, 0, &out, &size));
  ASSERT_TRUE(CodeSetOld_Utf8ToAscii("a\xC3\xA9z\xFF", 5, 1, &out, &size));
  // The two bytes of the accented letter give one 0x1A, and the invalid FF gives another. In the
  // other direction the replacement is U+FFFD.
  EXPECT_EQ(Converted(out, size), "a\x1Az\x1A");
  ASSERT_TRUE(CodeSetOld_Utf8ToAscii("a\xC3\xA9z", 4, 2, &out, &size));
  EXPECT_EQ(Converted(out, size), "az");
  EXPECT_FALSE(CodeSetOld_AsciiToUtf8("a\x80", 2, 0, &out, &size));
  ASSERT_TRUE(CodeSetOld_AsciiToUtf8("a\x80", 2, 1, &out, &size));
  EXPECT_EQ(Converted(out, size), "a\xEF\xBF\xBD");
  ASSERT_TRUE(CodeSetOld_AsciiToUtf8("a\x80", 2, 2, &out, &size));
  EXPECT_EQ(Converted(out, size), "a");
}

TEST(CodeSetMisc, LegacyPathsAreNeverThere) {
  const utf16_t path[] = {'a', 0};
  EXPECT_EQ(CodeSet_LegacyPathFromUtf16(path), nullptr);
}

// Misuse of the interface ends the process instead of returning false: a mode value of 3, a
// negative length, or validating text in an unknown code set. EXPECT_DEATH runs each statement in
// a child, so the test program itself goes on.
TEST(CodeSetDeathTest, ProgrammingErrorsPanic) {
  char *out = nullptr;
  EXPECT_DEATH(CodeSet_GenericToGeneric("UTF-8", "a", 1, "UTF-8", 3, &out, nullptr),
               "NOT_IMPLEMENTED");
  EXPECT_DEATH(CodeSet_Validate("a", -1, "UTF-8"), "NOT_IMPLEMENTED");
  EXPECT_DEATH(
      {
        CodeSet_Init(nullptr);
        CodeSet_Validate("a", 1, "no-such-code-set");
      },
      "NOT_IMPLEMENTED");
}

// One setting of the two environment variables and the code set that must follow from it.
struct CurrentCodeSetCase {
  const char *name;
  const char *filenameEncoding;  // NULL: unset
  const char *brokenFilenames;   // NULL: unset
  const char *expected;          // NULL: the locale's code set
};

class CodeSetCurrent : public ::testing::TestWithParam<CurrentCodeSetCase> {};

// Runs only in a child process. The environment has to be complete before
// CodeSet_GetCurrentCodeSet is first called, as the answer is kept from then on. The exit status
// carries the result back: 0 for the expected name, 1 for another.
[[noreturn]] void CheckCurrentCodeSet(const CurrentCodeSetCase &c) {
  if (c.filenameEncoding != nullptr) {
    setenv("G_FILENAME_ENCODING", c.filenameEncoding, 1);
  } else {
    unsetenv("G_FILENAME_ENCODING");
  }
  if (c.brokenFilenames != nullptr) {
    setenv("G_BROKEN_FILENAMES", c.brokenFilenames, 1);
  } else {
    unsetenv("G_BROKEN_FILENAMES");
  }
  // LC_ALL overrides the other locale variables, and the C locale's code set goes by the name
  // ANSI_X3.4-1968.
  setenv("LC_ALL", "C", 1);
  const char *expected = c.expected != nullptr ? c.expected : "ANSI_X3.4-1968";
  exit(strcmp(CodeSet_GetCurrentCodeSet(), expected) == 0 ? 0 : 1);
}

TEST_P(CodeSetCurrent, FollowsTheEnvironment) {
  // The current code set is computed once per process: ask a freshly started child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckCurrentCodeSet(GetParam()), ::testing::ExitedWithCode(0), "");
}

// Together the cases fix the order of precedence. G_FILENAME_ENCODING wins even when
// G_BROKEN_FILENAMES is set, as with KOI8-R; only the first entry of a list counts; @locale stands
// for the locale's code set; and UTF-8 is the answer when neither variable is set.
INSTANTIATE_TEST_SUITE_P(
    Environments, CodeSetCurrent,
    ::testing::Values(CurrentCodeSetCase{"FirstOfList", "ISO-8859-15,UTF-8", nullptr,
                                         "ISO-8859-15"},
                      CurrentCodeSetCase{"Single", "KOI8-R", "1", "KOI8-R"},
                      CurrentCodeSetCase{"Locale", "@locale,UTF-8", nullptr, nullptr},
                      CurrentCodeSetCase{"EmptyFallsThroughToBroken", "", "", nullptr},
                      CurrentCodeSetCase{"EmptyFallsThroughToUtf8", "", nullptr, "UTF-8"},
                      CurrentCodeSetCase{"Default", nullptr, nullptr, "UTF-8"}),
    [](const ::testing::TestParamInfo<CurrentCodeSetCase> &info) {
      // The name becomes part of the test's name, so it has to be unique and made of letters and
      // digits.
      return std::string(info.param.name);
    });

/* The ICU library is loaded by the first conversion that needs a converter, not before: a run
 * that converts only ASCII and UTF-8 never loads it. Checked in a fresh process, as an earlier
 * case of this one may have loaded it. */
TEST(CodeSetInit, LoadsIcuAtItsFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The file name carries the ICU major version, taken from the headers this test is built with.
  const std::string library = "libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM);
  auto loaded = [&library] {
    // With RTLD_NOLOAD, dlopen gives a handle only if the library is already in the process, so
    // asking does not load it. The handle still counts as a reference, which dlclose gives back.
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
      dlclose(handle);
    }
    return handle != nullptr;
  };
  // The order inside the child matters: the plain conversions come first, then the look for the
  // library, and only then Shift_JIS, which needs a converter. The status is 0 only if the library
  // was absent before that step and present after it.
  EXPECT_EXIT(
      {
        CodeSet_Init("/nonexistent");
        char *out = nullptr;
        size_t size = 0;
        bool plain = CodeSet_GenericToGeneric("US-ASCII", "host", 4, "UTF-8", CODESET_CONVERT_STOP,
                                              &out, &size) &&
                     CodeSet_GenericToGeneric("UTF-8", "caf\xC3\xA9", 5, "UTF-8",
                                              CODESET_CONVERT_STOP, &out, &size);
        bool before = loaded();
        bool converted = CodeSet_GenericToGeneric("UTF-8", "\xE6\x97\xA5", 3, "Shift_JIS",
                                                  CODESET_CONVERT_STOP, &out, &size);
        _exit(plain && !before && converted && loaded() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CodeSetInit, AcceptsADataFileOrItsAbsence) {
  // This must be a writable array, because mkdtemp replaces the X characters in place.
  char directory[] = "/tmp/codesetTestXXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  std::string dataFile = std::string(directory) + "/icudt72l.dat";
  // A directory of the data file's name is not a data file.
  ASSERT_EQ(mkdir(dataFile.c_str(), 0700), 0);
  // Initialization succeeds even though the data file cannot be used, and the conversion that
  // follows shows that the library still works.
  EXPECT_TRUE(CodeSet_Init(directory));
  char *out = nullptr;
  size_t size = 0;
  ASSERT_TRUE(CodeSet_Utf8ToUtf16le("a", 1, &out, &size));
  free(out);
  // The inner directory goes first, as rmdir removes only empty ones.
  rmdir(dataFile.c_str());
  rmdir(directory);
  // A directory that does not exist is accepted as well.
  EXPECT_TRUE(CodeSet_Init("/nonexistent"));
}

}  // namespace
