/*
 * Checks how dictionary lines of the form name = "value" are split, escaped, written and read
 * back, both in memory and through stdio streams. A table of lines drives the memory parser, while
 * single tests cover the buffer's end, the escaping round trip and the stream reader's handling of
 * byte order marks, carriage returns and NUL bytes. The line, name and value handed out belong to
 * the caller, so the tests release them with free.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "dictll.h"
#include "growBuf.h"

namespace {

struct ParseCase {
  const char *line;
  const char *name;  // NULL: not an assignment
  const char *value;
};

// gtest calls this for a failing parameter, so the report shows the line under test instead of the
// struct's raw bytes.
void PrintTo(const ParseCase &c, std::ostream *out) {
  *out << "\"" << c.line << "\"";
}

class DictLLParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DictLLParse, SplitsAssignmentsAndKeepsTheRest) {
  const ParseCase &c = GetParam();
  // The second line shows that exactly one line is consumed, even when the first is broken: an
  // unterminated quote must not swallow what follows.
  std::string buffer = std::string(c.line) + "\nnext = \"line\"\n";
  char *line;
  char *name;
  char *value;
  const char *next = DictLL_ParseLine(buffer.data(), buffer.size(), &line, &name, &value);
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(next, "next = \"line\"\n");
  EXPECT_STREQ(line, c.line);
  if (c.name == nullptr) {
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(value, nullptr);
  } else {
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(value, c.value);
  }
  // The name and value are null for rows that are not assignments; free accepts null, so no branch
  // is needed.
  free(line);
  free(name);
  free(value);
}

// An unquoted value ends at a blank or #, and only a comment may follow, so "value more" is no
// assignment. In the escape row |0A becomes a newline, |22 a quote, and |7C and |7c both a bar,
// while |zz (not hex) and |4 (one digit) stay as written.
INSTANTIATE_TEST_SUITE_P(
    Lines, DictLLParse,
    ::testing::Values(ParseCase{"  name \t=  \"a value\"  # comment", "name", "a value"},
                      ParseCase{"name=value", "name", "value"}, ParseCase{"name =", "name", ""},
                      ParseCase{"name = \"\"", "name", ""},
                      ParseCase{"name = value more", nullptr, nullptr},
                      ParseCase{"name = \"unterminated", nullptr, nullptr},
                      ParseCase{"name = \"x\" trailing", nullptr, nullptr},
                      ParseCase{"# name = \"x\"", nullptr, nullptr},
                      ParseCase{"= \"x\"", nullptr, nullptr}, ParseCase{"", nullptr, nullptr},
                      ParseCase{"just words", nullptr, nullptr},
                      ParseCase{"n = \"a|0Ab|22c|7Cd|7ce|zz|4\"", "n", "a\nb\"c|d|e|zz|4"},
                      ParseCase{"n = v#comment", "n", "v"},
                      ParseCase{"odd.name-1 = \"tab\there\"", "odd.name-1", "tab\there"}));

TEST(DictLL, EmptyBufferHasNoLine) {
  // Starts as a non-null pointer so that the null check below proves the call wrote it.
  char *line = reinterpret_cast<char *>(1);
  char *name;
  char *value;
  EXPECT_EQ(DictLL_ParseLine("", 0, &line, &name, &value), nullptr);
  EXPECT_EQ(line, nullptr);
}

TEST(DictLL, LastLineWithoutNewlineEndsAtTheBuffer) {
  const char text[] = "a = \"1\"";
  char *line;
  char *name;
  char *value;
  // Without a newline the result is the end of the buffer, not null. A caller looping over lines
  // gets null on the next call, when no bytes are left.
  const char *next = DictLL_ParseLine(text, strlen(text), &line, &name, &value);
  EXPECT_EQ(next, text + strlen(text));
  EXPECT_STREQ(value, "1");
  free(line);
  free(name);
  free(value);
}

TEST(DictLL, MarshalEscapesAndReadsBack) {
  // Newline, quote, bar, 0x7F and 0x01 must be escaped as a bar and two hex digits; the tab and
  // the bytes of the UTF-8 letter pass unchanged.
  const std::string value = std::string("new\nline \"quoted\" |bar| \x7f tab\t\xc3\xa9") + '\x01';
  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  ASSERT_TRUE(DictLL_MarshalLine(&buffer, "key", value.c_str()));
  // With a null name the text is written as a raw line, neither quoted nor escaped, so comments
  // survive a rewrite.
  ASSERT_TRUE(DictLL_MarshalLine(&buffer, nullptr, "  # kept as is"));
  ASSERT_TRUE(DictLL_MarshalLine(&buffer, "empty", ""));
  std::string text(reinterpret_cast<char *>(buffer.data), buffer.length);
  GrowBuf_Destroy(&buffer);
  EXPECT_EQ(text,
            "key = \"new|0Aline |22quoted|22 |7Cbar|7C |7F tab\t\xc3\xa9|01\"\n"
            "  # kept as is\n"
            "empty = \"\"\n");
  char *line;
  char *name;
  char *parsed;
  // Only the first of the three lines is parsed, which is the one holding the escaped value.
  DictLL_ParseLine(text.data(), text.size(), &line, &name, &parsed);
  EXPECT_EQ(std::string(parsed), value);
  free(line);
  free(name);
  free(parsed);
}

/* A stream over the given bytes. */
FILE *StreamOf(const std::string &bytes) {
  FILE *stream = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), stream);
  // Writing left the position at the end, and C requires a reposition between writing and reading
  // the same stream.
  rewind(stream);
  return stream;
}

TEST(DictLL, StreamSkipsTheByteOrderMarkAndCarriageReturns) {
  // The mark is a literal of its own because a hex escape takes every hex digit after it: \xBF
  // directly followed by a would be read as one longer escape.
  FILE *stream = StreamOf(
      "\xEF\xBB\xBF"
      "a = \"1\"\r\n\r\n# c\n");
  EXPECT_TRUE(DictLL_SkipBOM(stream));
  char *line;
  char *name;
  char *value;
  // ReadLine answers 2 for a line read and 1 at the end of the stream. The blank line below also
  // answers 2, so an empty line is not mistaken for the end.
  ASSERT_EQ(DictLL_ReadLine(stream, &line, &name, &value), 2);
  EXPECT_STREQ(line, "a = \"1\"");
  EXPECT_STREQ(name, "a");
  free(line);
  free(name);
  free(value);
  ASSERT_EQ(DictLL_ReadLine(stream, &line, &name, &value), 2);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(name, nullptr);
  free(line);
  ASSERT_EQ(DictLL_ReadLine(stream, &line, &name, &value), 2);
  EXPECT_STREQ(line, "# c");
  EXPECT_EQ(name, nullptr);
  free(line);
  EXPECT_EQ(DictLL_ReadLine(stream, &line, &name, &value), 1);
  fclose(stream);
}

TEST(DictLL, StreamLinesEndOnlyAtNewlines) {
  // A carriage return inside the quotes is data, while those at the end of a line are dropped,
  // even on a last line that has no newline.
  FILE *stream = StreamOf("a = \"x\ry\"\n# c\r\r");
  char *line;
  char *name;
  char *value;
  ASSERT_EQ(DictLL_ReadLine(stream, &line, &name, &value), 2);
  EXPECT_STREQ(value, "x\ry");
  free(line);
  free(name);
  free(value);
  ASSERT_EQ(DictLL_ReadLine(stream, &line, &name, &value), 2);
  EXPECT_STREQ(line, "# c");
  free(line);
  EXPECT_EQ(DictLL_ReadLine(stream, &line, &name, &value), 1);
  fclose(stream);
}

/* A NUL byte ends a line's text; a carriage return before it is still one that ends the line,
 * so the line reads back the same once written with its newline. */
TEST(DictLL, StreamLineEndsAtANulWithoutItsCarriageReturns) {
  const char bytes[] = "# c\r\0tail\na = \"1\"\r\0\n";
  // The length is passed because the bytes hold NULs, at which a plain C string conversion would
  // stop; the - 1 leaves out the literal's own terminator. The word tail after the first NUL is
  // skipped with the rest of its line.
  FILE *stream = StreamOf(std::string(bytes, sizeof bytes - 1));
  char *line;
  char *name;
  char *value;
  ASSERT_EQ(DictLL_ReadLine(stream, &line, &name, &value), 2);
  EXPECT_STREQ(line, "# c");
  free(line);
  ASSERT_EQ(DictLL_ReadLine(stream, &line, &name, &value), 2);
  EXPECT_STREQ(line, "a = \"1\"");
  EXPECT_STREQ(name, "a");
  EXPECT_STREQ(value, "1");
  free(line);
  free(name);
  free(value);
  EXPECT_EQ(DictLL_ReadLine(stream, &line, &name, &value), 1);
  fclose(stream);
}

TEST(DictLL, StreamWithoutMarkIsRewound) {
  FILE *stream = StreamOf("ab = \"c\"\n");
  // The bytes read while looking for the mark must be given back, or the name below would lose its
  // first letters.
  EXPECT_FALSE(DictLL_SkipBOM(stream));
  char *line;
  char *name;
  char *value;
  ASSERT_EQ(DictLL_ReadLine(stream, &line, &name, &value), 2);
  EXPECT_STREQ(name, "ab");
  free(line);
  free(name);
  free(value);
  fclose(stream);
}

TEST(DictLL, WriteLineWritesOneMarshalledLine) {
  FILE *stream = tmpfile();
  ASSERT_TRUE(DictLL_WriteLine(stream, "k", "v|"));
  rewind(stream);
  // The zero fill and the one byte held back keep the text terminated for the string comparison.
  char text[64] = {};
  fread(text, 1, sizeof text - 1, stream);
  EXPECT_STREQ(text, "k = \"v|7C\"\n");
  fclose(stream);
}

}  // namespace
