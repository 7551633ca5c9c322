/*
 * Checks text escaping and its reversal against results written out by hand: hex escapes, shell,
 * regular expression and comma quoting, line-end conversion, and the visible form of control
 * bytes. Most calls return an allocated string, which a small helper copies and frees inside the
 * comparison. The last test feeds a shared list of awkward names through both printable forms.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "escape.h"
#include "hostileNames.h"

namespace {

// Takes ownership of an escape result.
std::string Take(char *text, size_t length = std::string::npos) {
  EXPECT_NE(text, nullptr);
  // Without a length the result is read up to its NUL; results that may contain a NUL need the
  // explicit length.
  std::string result = length == std::string::npos ? std::string(text) : std::string(text, length);
  free(text);
  return result;
}

TEST(Escape, HexEscapesRoundTrip) {
  // Indexed by byte value, nonzero meaning "escape this byte". The lead character '%' has to be in
  // the set, or a raw "%41" would come back from the reversal as "A". Entry 0xff catches an index
  // taken from a signed char.
  int set[256] = {};
  set['/'] = 1;
  set['%'] = 1;
  set[0] = 1;
  set[0xff] = 1;
  size_t length = 0;
  EXPECT_EQ(Take(Escape_Do('%', set, "a/b", 3, &length)), "a%2Fb");
  EXPECT_EQ(length, 5u);
  // The explicit size keeps the bytes behind the embedded NUL.
  const std::string raw("x\0/%\xff", 5);
  std::string escaped = Take(Escape_Do('%', set, raw.data(), raw.size(), nullptr));
  EXPECT_EQ(escaped, "x%00%2F%25%FF");
  EXPECT_EQ(Take(Escape_Undo('%', escaped.data(), escaped.size(), &length), length), raw);
  EXPECT_EQ(Take(Escape_DoString("\\x", set, "a/b", 3, nullptr)), "a\\x2Fb");
}

TEST(Escape, UndoLeavesWhatIsNoEscape) {
  // Both cases of hex digit decode, and incomplete or non-hex sequences stay as they are. A '%'
  // that follows a failed lead is not tried as a new lead, otherwise "%%41" would become "%A".
  const char *cases[][2] = {{"a%2fb", "a/b"},   {"a%2Fb", "a/b"}, {"a%zz", "a%zz"},
                            {"a%2z", "a%2z"},   {"%%41", "%%41"}, {"end%", "end%"},
                            {"end%4", "end%4"}, {"%41%42", "AB"}};
  for (const auto &c : cases) {
    size_t length = 0;
    EXPECT_EQ(Take(Escape_Undo('%', c[0], strlen(c[0]), &length)), c[1]) << c[0];
    EXPECT_EQ(length, strlen(c[1]));
  }
}

TEST(Escape, StrchrSkipsEscapedBytes) {
  const char *text = "a\\,b,c";
  // The comma at index 2 follows a backslash and is passed over, so the answer is the one at index
  // 4.
  EXPECT_EQ(Escape_Strchr('\\', text, ','), text + 4);
  EXPECT_EQ(Escape_Strchr('\\', "a\\,", ','), nullptr);
}

TEST(Escape, QuotingForms) {
  size_t length = 0;
  // A single quote cannot stand inside single quotes, so the text is split into 'it', "'" and 's',
  // which makes 4 + 3 + 3 = 10 characters.
  EXPECT_EQ(Take(Escape_Sh("it's", 4, &length)), "'it'\"'\"'s'");
  EXPECT_EQ(length, 10u);
  // An empty string still needs quotes, or the shell would see no argument at all.
  EXPECT_EQ(Take(Escape_Sh("", 0, nullptr)), "''");
  EXPECT_EQ(Take(Escape_BRE("a.b*[c]^$\\", 10, &length)), "a\\.b\\*\\[c\\]\\^\\$\\\\");
  EXPECT_EQ(Take(Escape_Comma("a,b\\c")), "a\\,b\\\\c");
  // The lone backslash at the end has nothing to protect and is dropped.
  EXPECT_EQ(Take(Escape_Unescape('\\', "a\\,b\\\\c\\")), "a,b\\c");
  // Only a carriage return directly before a newline goes. The 10 bytes are nine characters and
  // the NUL; two are removed, so the length of 8 still counts the NUL.
  EXPECT_EQ(Take(Escape_AnsiToUnix("a\r\nb\rc\r\n\r", 10, &length)), "a\nb\rc\n\r");
  EXPECT_EQ(length, 8u);
}

TEST(Escape, UnescapeCStringInPlace) {
  // Octal needs three digits: \101 becomes 'A', while \12 and an \x without digits stay as
  // written.
  char text[] = "a\\nb\\\\c\\101\\x\\12";
  Escape_UnescapeCString(text);
  EXPECT_STREQ(text, "a\nb\\cA\\x\\12");
}

}  // namespace

namespace {

/* Every name a user may choose shows as visible text only, the same way on every road; the log
 * writer's form differs only in keeping the line ends, tabs and backslashes the program wrote. */
TEST(EscapePrintable, HostileNamesShowOnlyVisibleText) {
  for (const HostileName &name : HostileNames()) {
    SCOPED_TRACE(name.what);
    std::string shown = Escape_Printable(name.bytes);
    EXPECT_EQ(shown, name.escaped);
    EXPECT_EQ(RawControlIn(shown), "") << shown;
    EXPECT_EQ(Escape_Printable(name.bytes.c_str()), shown);
    std::string line = Escape_PrintableLines(name.bytes.data(), name.bytes.size());
    EXPECT_EQ(RawControlIn(line, true), "") << line;
  }
  EXPECT_EQ(Escape_Printable(static_cast<const char *>(nullptr)), "(null)");
  // Newline, tab and backslash pass through; the escape byte, the carriage return and the three
  // UTF-8 bytes of a right-to-left override become text.
  const std::string entry = "a\n\tb\\c\x1b[2J\xe2\x80\xae\r\n";
  EXPECT_EQ(Escape_PrintableLines(entry.data(), entry.size()),
            "a\n\tb\\c\\x1b[2J\\xe2\\x80\\xae\\r\n");
  // A NUL inside the bytes given is a control too.
  EXPECT_EQ(Escape_Printable(std::string("a\0b", 3)), "a\\x00b");
}

}  // namespace
