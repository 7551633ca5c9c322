/*
 * Checks a printf-style engine through its allocating, fixed-buffer and explicit-punctuation
 * entries. Small variadic helpers turn each call into a string, with "<failed>" for an error, and
 * tables of expected and actual text are compared in one place. Floating-point output is also held
 * against the C library's snprintf over fixed and pseudo-random values. Further tests cover
 * positional arguments, grouping, stored counts, buffer growth, failures and concurrent use. The
 * expected values need a 64-bit long and a wchar_t wide enough for a whole code point.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bsd_output.h"
#include "str.h"

namespace {

/*
 * Formats through the engine's allocating path. The helper has no printf attribute on purpose:
 * the compiler's format checker does not know the engine's extra modifiers ("%I64d", "%'d").
 */
std::string Format(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  size_t length = 0;
  char *text = Str_Vasprintf(&length, format, arguments);
  va_end(arguments);
  if (text == nullptr) {
    return "<failed>";
  }
  // The copy takes the reported length, and the strlen check then proves that the terminator sits
  // right behind it. Output with an embedded NUL would therefore fail here, so such cases cannot
  // go through this helper.
  std::string result(text, length);
  EXPECT_EQ(strlen(text), length);
  free(text);
  return result;
}

// The engine with explicit punctuation.
std::string FormatWith(const char *grouping, char separator, const char *decimalPoint,
                       const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char buffer[128];
  // The engine takes the address of the output pointer, which an array cannot supply, hence this
  // separate variable.
  char *target = buffer;
  int result = BsdPrintf_Engine(&target, grouping, separator, decimalPoint, sizeof buffer, format,
                                arguments);
  va_end(arguments);
  // The sign is tested first because the buffer is not initialised here and may hold no text after
  // a failure. Results must fit into 128 bytes with their terminator.
  return result < 0 ? "<failed>" : std::string(buffer);
}

// Hands back the bare result instead of a text, so that a test can see the -1 itself.
int SnprintfV(char *buffer, size_t size, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = Str_Vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  return result;
}

// The actual text is an owned string made while the table is built, so all the formatting of a
// table is done before its first comparison.
struct Case {
  const char *expected;
  std::string actual;
};

// The index in the message counts the rows of the braced table from 0. A mismatch does not stop
// the rows after it.
void ExpectAll(const std::vector<Case> &cases) {
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(cases[i].actual, cases[i].expected) << "case " << i;
  }
}

// The less obvious flag rules: '+' wins over a space, and a precision switches off zero padding,
// so "%08.3d" of 7 is padded with spaces. A zero with precision 0 prints nothing, except that
// "%#.0o" still gives its "0".
TEST(FormatEngine, IntegersFlagsAndLengthModifiers) {
  // The short modifiers keep only the low bits: 70000 - 65536 = 4464 and 300 - 256 = 44. "%D",
  // "%U" and "%O" read 64-bit arguments, and "%p" prints upper-case digits without a prefix.
  ExpectAll({
      {"-5 7 3", Format("%d %i %u", -5, 7, 3u)},
      {"   42|42   |00042|+42| 42", Format("%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42)},
      {"+42", Format("% +d", 42)},
      {"007|     007|007     |     007", Format("%.3d|%8.3d|%-8.3d|%08.3d", 7, 7, 7, 7)},
      {"ff FF 0xff 0XFF 010 10", Format("%x %X %#x %#X %#o %o", 255, 255, 255, 255, 8, 8)},
      {"0 0 |0||", Format("%#x %#o %.0d|%#.0o|%.0x|", 0, 0, 0, 0, 0)},
      {"4464 44 4464 44", Format("%hd %hhd %hu %hhu", 70000, 300, 70000, 300)},
      {"-2147483648 2147483647", Format("%d %d", INT32_MIN, INT32_MAX)},
      {"-9223372036854775808 18446744073709551615",
       Format("%lld %llu", static_cast<long long>(INT64_MIN),
              static_cast<unsigned long long>(UINT64_MAX))},
      // The 64-bit modifiers of every dialect, each with a value that needs all 64 bits.
      {"-4294967297", Format("%I64d", -4294967297LL)},
      {"-4294967297", Format("%Ld", -4294967297LL)},
      {"-4294967297", Format("%qd", -4294967297LL)},
      {"-4294967297", Format("%ld", -4294967297L)},
      {"-4294967297", Format("%jd", static_cast<intmax_t>(-4294967297LL))},
      {"-4294967297", Format("%td", static_cast<ptrdiff_t>(-4294967297LL))},
      {"4294967297", Format("%zu", static_cast<size_t>(4294967297ULL))},
      {"4294967297", Format("%Zu", static_cast<size_t>(4294967297ULL))},
      {"4294967297", Format("%Iu", static_cast<size_t>(4294967297ULL))},
      {"4294967297 1", Format("%D %d", 4294967297LL, 1)},
      {"4294967297 777 1", Format("%U %O %d", 4294967297ULL, 0777ULL, 1)},
      // "I32" takes an int; the argument after it must still line up.
      {"-7 9", Format("%I32d %d", -7, 9)},
      {"1A2B", Format("%p", reinterpret_cast<void *>(0x1A2B))},
      {"FFFFFFFFFFFFFFFF", Format("%p", reinterpret_cast<void *>(UINTPTR_MAX))},
      {"    1A2B", Format("%8p", reinterpret_cast<void *>(0x1A2B))},
  });
}

// A width applies to "%%" too, an unknown conversion letter prints itself, and a lone '%' at the
// end prints nothing. The "(null)" text obeys the precision like any other string.
TEST(FormatEngine, OtherConversions) {
  // In the wide precision rows 'a' takes 1 byte and the euro sign 3: a precision of 3 leaves room
  // for only 'a', while 4 holds both.
  ExpectAll({
      {"hello|        hi|hi        |he|    x",
       Format("%s|%10s|%-10s|%.2s|%5.1s", "hello", "hi", "hi", "hello", "xyz")},
      {"(null)|(nu|",
       Format("%s|%.3s|", static_cast<char *>(nullptr), static_cast<char *>(nullptr))},
      {"ab    cd  |", Format("%c%c%5c%-3c|", 'a', 'b', 'c', 'd')},
      {"%|    %|y|", Format("%%|%5%|%y|")},
      {"A|wide|wi", Format("%lc|%ls|%.2ls", static_cast<wint_t>('A'), L"wide", L"wide")},
      {"(null)", Format("%ls", static_cast<wchar_t *>(nullptr))},
      {"caf\xc3\xa9 \xe2\x82\xac\xf0\x9f\x98\x80", Format("%ls", L"caf\u00e9 \u20ac\U0001F600")},
      // Wide precision counts UTF-8 bytes and stops at the last whole character.
      {"a", Format("%.3ls", L"a\u20acb")},
      {"a\xe2\x82\xac", Format("%.4ls", L"a\u20acb")},
      // Out-of-range values become U+FFFD; surrogates are kept as they are.
      {"\xef\xbf\xbd\xed\xa0\x80",
       Format("%ls", std::wstring{wchar_t(0x110000), wchar_t(0xD800)}.c_str())},
      {"trailing ", Format("trailing %")},
  });
}

// Each euro sign takes 3 bytes, so a precision of 100 holds 33 of them in 99 bytes; a 34th would
// end at byte 102.
TEST(FormatEngine, WidePrecisionStopsAtTheLastWholeCharacter) {
  std::wstring euros(50, L'\u20ac');
  std::string expected;
  for (int i = 0; i < 33; i++) {
    expected += "\xe2\x82\xac";
  }
  EXPECT_EQ(Format("%.100ls", euros.c_str()), expected);
  EXPECT_EQ(Format("%.0ls|", euros.c_str()), "|");
  EXPECT_EQ(Format("%ls|", L""), "|");
}

// A precision of 2 would split the e-acute, so only 'a' is left, and 3 ends just behind it. Width
// is applied after the cut: "%3.2s" pads that single 'a' with two spaces.
TEST(FormatEngine, StringPrecisionCutsOnWholeUtf8Characters) {
  const char *text =
      "a\xc3\xa9"
      "b";  // a, e-acute (2 bytes), b
  ExpectAll({
      {"a", Format("%.2s", text)},
      {"a\xc3\xa9", Format("%.3s", text)},
      {"a\xc3\xa9"
       "b",
       Format("%.9s", text)},
      {"", Format("%.1s", "\xe2\x82\xac")},
      {"", Format("%.2s", "\xe2\x82\xac")},
      {"\xe2\x82\xac", Format("%.3s", "\xe2\x82\xac")},
      {"  a", Format("%3.2s", text)},
  });
  // The precision bounds the read: the text need not be terminated.
  const char unterminated[3] = {'x', 'y', 'z'};
  EXPECT_EQ(Format("%.3s", unterminated), "xyz");
}

/* The C library's text of one double, for comparing. */
std::string CLibrary(const char *format, double value) {
  // snprintf returns the full length even when it cuts the text, so the buffer must hold the
  // longest case or the copy would read past it. That is "%.330f" of a huge negative value: 1 +
  // 309 + 1 + 330 = 641 characters.
  std::vector<char> text(4096);
  int length = snprintf(text.data(), text.size(), format, value);
  return length < 0 ? "<failed>" : std::string(text.data(), static_cast<size_t>(length));
}

// "%#g" is left to the cases above: the C library drops the zeros it must keep when rounding
// reaches the next power of ten ("%#g" of 999999.5 gives "1.e+06", not "1.00000e+06").
TEST(FormatEngine, FloatsMatchTheCLibraryDigitForDigit) {
  // The long precisions reach the far digits: those of 5e-324 begin at the 324th decimal place,
  // which "%.330f" still prints.
  const char *const formats[] = {
      "%f",   "%.0f",  "%.1f",  "%.3f",  "%.17f", "%.40f",   "%.330f",  "%e",     "%.0e",
      "%.3e", "%.16e", "%.60e", "%E",    "%g",    "%.1g",    "%.3g",    "%.17g",  "%.40g",
      "%G",   "%#.0f", "%#.0e", "%+.3f", "% e",   "%010.2f", "%-12.4e", "%15.6g",
  };
  // The fixed values hold exact ties, such as 2.5 for "%.0f", and decimals that a double only
  // approximates: 2.675 is stored slightly below that, so "%.3g" gives 2.67. The others sit at the
  // limits of the type or near a change of exponent.
  std::vector<double> values = {0.0,
                                -0.0,
                                0.5,
                                1.5,
                                2.5,
                                -2.5,
                                0.05,
                                1.005,
                                0.125,
                                9.995,
                                1e-5,
                                1e-4,
                                1e15,
                                1e16,
                                1e22,
                                1e23,
                                123456789.125,
                                5e-324,
                                2.2250738585072014e-308,
                                1.7976931348623157e308,
                                -1.0 / 3,
                                0.1 + 0.2,
                                999999.5,
                                9.5e-5,
                                0.375,
                                3.5,
                                1.0625,
                                2.675,
                                9223372036854775807.0,
                                9223372036854774784.0,
                                18446744073709551615.0,
                                1e-20};
  // A fixed seed gives the same values in every run, so a mismatch can be repeated.
  std::mt19937_64 random(11);
  while (values.size() < 400) {
    uint64_t bits = random();
    double value;
    memcpy(&value, &bits, sizeof value);
    // Random bits can also form infinities and NaNs, which are left to a test of their own. A
    // finite pattern adds two values; the second scales a 53-bit integer, which a double holds
    // exactly, by a power of two from -40 to 19.
    if (std::isfinite(value)) {
      values.push_back(value);
      // Values of everyday sizes too, not only the extremes random bits mostly give.
      values.push_back(
          std::ldexp(static_cast<double>(bits >> 11), -40 + static_cast<int>(bits % 60)));
    }
  }
  for (const char *format : formats) {
    for (double value : values) {
      // Stops at the first mismatch, since 26 formats times 400 values could otherwise flood the
      // log.
      ASSERT_EQ(Format(format, value), CLibrary(format, value)) << format << " of " << value;
    }
  }
}

// Ties go to the even digit: 2.5 gives "2" and 15 gives "2e+01" with no decimals. "%g" turns to
// exponent form below 1e-4 and once the exponent reaches the precision, so 100000 stays plain and
// 1000000 becomes "1e+06". That choice follows rounding: "%#g" of 999999.5 rounds up to
// 1.00000e+06.
TEST(FormatEngine, Floats) {
  ExpectAll({
      {"3.141590 3.141590e+00 3.14159", Format("%f %e %g", 3.14159, 3.14159, 3.14159)},
      {"3.141590E+05 3.14159E-05", Format("%E %G", 314159.0, 0.0000314159)},
      {"2 0.1 1.00 3.142 -3.50",
       Format("%.0f %.1f %.2f %.3f %.2f", 2.5, 0.05, 1.005, 3.14159, -3.5)},
      {"     3.142|2.00      |-000003.50|+1.000000",
       Format("%10.3f|%-10.2f|%010.2f|%+f", 3.14159, 2.0, -3.5, 1.0)},
      {"0.0001 1e-05 100000 1e+06 0 -0",
       Format("%g %g %g %g %g %g", 0.0001, 0.00001, 100000.0, 1000000.0, 0.0, -0.0)},
      {"1.00000 100. 10 3. 3.e+00 2e+01",
       Format("%#g %#.3g %.3g %#.0f %#.0e %.0e", 1.0, 100.0, 9.99999, 3.0, 3.0, 15.0)},
      {"0.3333333333 0.05 0.5", Format("%.10g %.1g %.0g", 1.0 / 3, 0.05, 0.5)},
      {"1.23e+04|-1.2300e-04 |001.000e+100",
       Format("%5.2e|%-12.4e|%012.3e", 12345.678, -0.000123, 1e100)},
      {"100000000000000000000.000000", Format("%f", 1e20)},
      {"1.500000 2.500000e+10 1e-07",
       Format("%Lf %Le %Lg", static_cast<long double>(1.5), static_cast<long double>(2.5e10),
              static_cast<long double>(1e-7))},
      {"0.000000e+00", Format("%e", 0.0)},
      {"1.00e+01", Format("%.2e", 9.99999)},
      {"1.00000e+06 1.0e+02", Format("%#g %#.2g", 999999.5, 99.99)},
  });
}

// The case of the text follows the conversion letter. An infinity shows its minus or a requested
// plus, while a negated NaN prints as plain "nan".
TEST(FormatEngine, InfinityAndNan) {
  ExpectAll({
      {"inf INF -inf -INF", Format("%e %E %e %E", INFINITY, INFINITY, -INFINITY, -INFINITY)},
      {"inf INF -inf -INF", Format("%f %F %f %F", INFINITY, INFINITY, -INFINITY, -INFINITY)},
      {"inf INF -inf", Format("%g %G %g", INFINITY, INFINITY, -INFINITY)},
      {"nan NAN nan NAN nan", Format("%e %E %f %G %g", NAN, NAN, NAN, NAN, -NAN)},
      // No zero padding and no sign for these; width still applies.
      {"  inf|nan  |+inf", Format("%05f|%-5g|%+e", INFINITY, NAN, INFINITY)},
  });
}

// An argument list can only be read front to back, so the engine needs the type of each argument
// before it prints the fourth one first. In "%1$*2$d" the width 8 comes from the second argument,
// and a negative '*' width means left alignment, so -4 pads 2 on the right.
TEST(FormatEngine, PositionalArguments) {
  ExpectAll({
      {"b a", Format("%2$s %1$s", "a", "b")},
      {"3 1 2", Format("%3$d %1$d %2$d", 1, 2, 3)},
      {"       5|", Format("%1$*2$d|", 5, 8)},
      {"x x 2.000", Format("%1$s %1$s %2$.*3$f", "x", 2.0, 3)},
      // Mixed widths: a 64-bit value between ints and a double must not shift the others.
      {"7 -4294967297 1.5 z", Format("%4$d %1$lld %2$.1f %3$s", -4294967297LL, 1.5, "z", 7)},
      {"   1|2   |3.14", Format("%*d|%-*d|%.*f", 4, 1, -4, 2, 2, 3.14159)},
      // In-order directives after the first positional one continue from there.
      {"b c", Format("%2$s %s", "a", "b", "c")},
  });
}

// Each byte of the grouping string is a group size counted from the right, and the last one
// repeats: "\3\2" splits 12345678 into 678, 45, 23 and 1. An empty string or a NUL separator turns
// grouping off, whereas a null pointer gives groups of three.
TEST(FormatEngine, GroupingFollowsTheGroupingString) {
  ExpectAll({
      {"1,234,567", FormatWith("\3", ',', ".", "%'d", 1234567)},
      {"-1,234,567", FormatWith("\3", ',', ".", "%'d", -1234567)},
      {"123", FormatWith("\3", ',', ".", "%'d", 123)},
      {"1,23,45,678", FormatWith("\3\2", ',', ".", "%'d", 12345678)},
      // CHAR_MAX ends grouping after the first group.
      {"12345,678", FormatWith("\3\177", ',', ".", "%'d", 12345678)},
      {"1.234.567,50", FormatWith("\3", '.', ",", "%'.2f", 1234567.5)},
      {"1 234 567", FormatWith("\3", ' ', ".", "%'lld", 1234567LL)},
      // Grouping applies to decimal only.
      {"12d687 0x12d687", FormatWith("\3", ',', ".", "%'x %'#x", 1234567, 1234567)},
      {"1234567", FormatWith("", ',', ".", "%'d", 1234567)},
      {"1234567", FormatWith("\3", '\0', ".", "%'d", 1234567)},
      {"1,234,567", FormatWith(nullptr, ',', ".", "%'d", 1234567)},
      {"1,234,567.5", FormatWith("\3", ',', ".", "%'.8g", 1234567.5)},
  });
}

TEST(FormatEngine, FixedPunctuationEntry) {
  char buffer[64];
  // No punctuation is passed in; the entry supplies it. The result counts 9 characters for the
  // number, 1 space and 4 for "2.50", without the terminator.
  EXPECT_EQ(Str_SprintfCLocale(buffer, sizeof buffer, "%'d %.2f", 1234567, 2.5), 14);
  EXPECT_STREQ(buffer, "1,234,567 2.50");
}

TEST(FormatEngine, CountStoredByConversionN) {
  int count = 0;
  long long wide = 0;
  signed char small = 0;
  // Storing a count prints nothing, so the two adjacent conversions both see 6. The length
  // modifier must match the variable it points to, since it decides how many bytes are written.
  EXPECT_EQ(Format("abc%n de%lln%hhn", &count, &wide, &small), "abc de");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(wide, 6);
  EXPECT_EQ(small, 6);
}

TEST(FormatEngine, AllocatingModeGrowsForLongOutput) {
  std::string big(5000, 'x');
  size_t length = 0;
  char *text = Str_Asprintf(&length, "[%s]%d", big.c_str(), 42);
  ASSERT_NE(text, nullptr);
  // Two brackets, 5000 letters and 2 digits; the terminator is not counted.
  EXPECT_EQ(length, 5004u);
  EXPECT_EQ(std::string(text), "[" + big + "]42");
  free(text);
  // Output that lands exactly on a 64-byte boundary still gets its terminator.
  for (int width = 60; width < 70; width++) {
    // An empty string under a width gives just that many spaces, so the loop passes through the
    // lengths 63, 64 and 65.
    text = Str_Asprintf(&length, "%*s", width, "");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(length, static_cast<size_t>(width));
    EXPECT_EQ(strlen(text), static_cast<size_t>(width));
    free(text);
  }
  // The length pointer may be null, and empty output is still an allocated string that the caller
  // frees.
  text = Str_Asprintf(nullptr, "%s", "");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  free(text);
}

// A failure is a negative result, which the allocating helper shows as "<failed>". The euro sign
// fails only as a single "%lc", which goes by the locale; "%ls" above writes it as UTF-8.
TEST(FormatEngine, FailuresGiveMinusOne) {
  // Output beyond the largest signed 32-bit count.
  char buffer[8];
  // Either width alone is within the limit, but INT_MAX - 2 + 10 is not. The count covers the
  // whole output and not just what fits into the 8 bytes, so the small buffer does not hide the
  // overflow.
  EXPECT_EQ(SnprintfV(buffer, sizeof buffer, "%*d%*d", INT_MAX - 2, 1, 10, 1), -1);
  EXPECT_EQ(Format("%2147483648d", 1), "<failed>");
  EXPECT_EQ(Format("%99999999$d", 1), "<failed>");
  // A wide character the locale cannot encode ("C" encodes ASCII only).
  EXPECT_EQ(Format("%lc", static_cast<wint_t>(0x20ac)), "<failed>");
}

TEST(FormatEngine, FloatsAreSafeAcrossThreads) {
  std::vector<std::thread> threads;
  // One slot for each thread, sized before the threads start, so they can count without a lock.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &mismatches] {
      // Each thread formats a different value, so digits that leaked from one thread into another
      // would show as a mismatch.
      double value = 1.0 + t;
      std::string expected = Format("%.3f %e", value, value);
      for (int i = 0; i < 2000; i++) {
        if (Format("%.3f %e", value, value) != expected) {
          mismatches[t]++;
        }
      }
    });
  }
  // The counters may be read only after all the threads have been joined.
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
