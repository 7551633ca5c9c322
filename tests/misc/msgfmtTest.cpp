/*
 * Checks printf-style formatting that goes through a typed argument array, and the message lists
 * built on it. A format and its variadic arguments are parsed into an array of typed entries,
 * which can then be formatted, copied, or moved in memory as offsets. Texts made from the array
 * are compared with direct formatting or with fixed strings. The small scanner callbacks record
 * what a walk over a format reports, and the list tests follow ids, formats and arguments through
 * insertion, copying, text output and logging. Arrays allocated by the parser have to be released
 * with MsgFmt_FreeArgs, while those placed in a caller's buffer are not.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "err.h"
#include "logToStderr.h"
#include "msg.h"
#include "msgList.h"
#include "msgfmt.h"
#include "str.h"

namespace {

/* The parsed array of one format and its arguments, freed at the end. */
struct Parsed {
  bool ok = false;
  MsgFmtArg *args = nullptr;
  int count = 0;
  std::string error;

  // Runs after a failed parse too, when args is still null. An array that has to outlive this
  // object must be copied first.
  ~Parsed() { MsgFmt_FreeArgs(args, count); }

  // Collects the type numbers in array order, so that a whole parse can be compared with one
  // expected vector.
  std::vector<int> Types() const {
    std::vector<int> types;
    for (int index = 0; index < count; index++) {
      types.push_back(args[index].type);
    }
    return types;
  }
};

// Fills a fresh Parsed. It overwrites args without releasing an earlier array, so each object
// takes one parse only. The error text is heap memory owned by the caller: it is copied into the
// string and freed here.
void Parse(Parsed *parsed, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char *error = nullptr;
  parsed->ok = MsgFmt_GetArgsSimple(format, arguments, &parsed->args, &parsed->count, &error);
  va_end(arguments);
  if (error != nullptr) {
    parsed->error = error;
    free(error);
  }
}

// The expected numbers are written out, which pins the values themselves: 1 for a 32-bit integer,
// 2 for a 64-bit one, 3 for a pointer, 5 for a double, 6 for a char string and 8 for a wide
// string. A position used twice, as in "%1$d %1$u %2$s", still gives one entry.
TEST(MsgFmtGetArgs, TypesFollowConversionAndModifier) {
  struct Case {
    const char *format;
    std::vector<int> types;
  };
  // Every case takes an int and a string, in an order its format names.
  const Case cases[] = {
      {"%d %s", {1, 6}},    {"%1$d %2$s", {1, 6}}, {"%1$d %1$u %2$s", {1, 6}},
      {"%hhd %hs", {1, 6}}, {"%I32d %zs", {1, 6}}, {"%C %.2s", {1, 6}},
  };
  for (const Case &c : cases) {
    Parsed parsed;
    Parse(&parsed, c.format, 5, "x");
    EXPECT_TRUE(parsed.ok) << c.format << parsed.error;
    EXPECT_EQ(parsed.Types(), c.types) << c.format;
  }
  // The array is ordered by argument position, not by where a specifier stands in the text: the
  // string comes first in this format but lands in args[1].
  Parsed reversed;
  Parse(&reversed, "%2$s %1$d", 5, "x");
  EXPECT_EQ(reversed.Types(), (std::vector<int>{1, 6}));
  EXPECT_STREQ(reversed.args[1].value.string8, "x");
  // 64-bit integers, pointers, doubles and wide strings (long, size_t and ptrdiff_t are 64-bit).
  Parsed wide;
  int marker = 0;
  // Each argument has exactly the width its specifier reads. A plain 1 for %lld would pass an int
  // where 64 bits are fetched from the variadic list.
  Parse(&wide, "%lld %ld %zu %td %jd %I64x %p %f %ls %S", 1LL, 2L, size_t{3}, ptrdiff_t{4},
        intmax_t{5}, 6LL, static_cast<void *>(&marker), 1.5, L"w", L"v");
  ASSERT_TRUE(wide.ok) << wide.error;
  EXPECT_EQ(wide.Types(), (std::vector<int>{2, 2, 2, 2, 2, 2, 3, 5, 8, 8}));
  EXPECT_EQ(wide.args[0].value.signed64, 1);
  EXPECT_EQ(wide.args[5].value.signed64, 6);
  EXPECT_EQ(wide.args[6].value.ptr, &marker);
  EXPECT_EQ(wide.args[7].value.float64, 1.5);
  EXPECT_EQ(wide.args[8].value.string32[0], L'w');
  // None of these formats names a precision, and the entries then hold 0.
  for (int index = 0; index < wide.count; index++) {
    EXPECT_EQ(wide.args[index].precision, 0);
  }
}

TEST(MsgFmtGetArgs, ValuesAreCopied) {
  Parsed parsed;
  char source[] = "abcdef";
  // The four arguments cover a string cut by its precision, a number too large for 32 bits, a null
  // string and a text from the errno table.
  Parse(&parsed, "%.3s %lld %s %s", source, 0x123456789LL, static_cast<const char *>(nullptr),
        Err_ErrnoToString(ENOENT));
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_STREQ(parsed.args[0].value.string8, "abc");
  // The entry must own separate memory, otherwise a later change to source would alter the stored
  // argument.
  EXPECT_NE(parsed.args[0].value.string8, source);
  EXPECT_EQ(parsed.args[1].value.signed64, 0x123456789LL);
  // A null string stays null in the array. It only becomes readable text when it is formatted.
  EXPECT_EQ(parsed.args[2].value.string8, nullptr);
  // A cached errno text keeps its number.
  EXPECT_EQ(parsed.args[3].type, MSGFMT_ARG_ERRNO);
  // The number is stored next to the text, so code that reads the array can use the error code
  // without parsing words.
  EXPECT_EQ(parsed.args[3].errnoFlag, 1);
  EXPECT_EQ(parsed.args[3].errnoValue, ENOENT);
  EXPECT_STREQ(parsed.args[3].value.string8, Err_ErrnoToString(ENOENT));
  // The same text from elsewhere is a plain string.
  std::string copy = Err_ErrnoToString(ENOENT);
  // The copy holds the same characters at another address, so together with the check above this
  // shows that an errno text is recognised by its address and not by its content.
  Parsed plain;
  Parse(&plain, "%s", copy.c_str());
  EXPECT_EQ(plain.args[0].type, MSGFMT_ARG_STRING8);
}

// The texts are compared in full, so changing an error's wording or the function name in it breaks
// this test. Errors about one argument also quote its position and its specifier without the
// percent sign.
TEST(MsgFmtGetArgs, BadFormatsGiveTheirTexts) {
  struct Case {
    const char *format;
    const char *error;
  };
  // The cases mix numbered and unnumbered specifiers both ways round, take a width from an
  // argument, end too early, give one position two types, skip a position and use unsupported
  // conversions. In the last one the width is too large for a 32-bit int. "%*d" is refused here,
  // although MsgFmt_Asprintf accepts it with a ready-made array.
  const Case cases[] = {
      {"%1$s %s", "MsgFmt_GetArgs: error in format string"},
      {"%s %1$s", "MsgFmt_GetArgs: error in format string"},
      {"%*d", "MsgFmt_GetArgs: error in format string"},
      {"%d %", "MsgFmt_GetArgs: error in format string"},
      {"%5", "MsgFmt_GetArgs: error in format string"},
      {"%1$d %1$s",
       "MsgFmtGetArg1: incompatible specifiers for argument 1, old type 1, new type 6, pos \"1\", "
       "type \"s\""},
      {"%2$s", "MsgFmt_GetArgs: gap in arguments at position 1"},
      {"%Lf", "MsgFmtGetArg1: %Lf not supported, pos \"1\", type \"Lf\""},
      {"%2$jg %1$d", "MsgFmtGetArg1: %jg not supported, pos \"2\", type \"jg\""},
      {"%n", "MsgFmtGetArg1: %n not supported, pos \"1\", type \"n\""},
      {"%99999999999d",
       "MsgFmtGetArg1: bad specifier, status -2, pos \"1\", type \"99999999999d\""},
  };
  for (const Case &c : cases) {
    Parsed parsed;
    // Two ints are passed even where the format says %s, so this relies on the parser refusing the
    // format before it reads an argument as a string pointer.
    Parse(&parsed, c.format, 1, 2);
    EXPECT_FALSE(parsed.ok) << c.format;
    EXPECT_EQ(parsed.error, c.error) << c.format;
    // A failed parse hands out no array, so the destructor has nothing to release.
    EXPECT_EQ(parsed.args, nullptr);
  }
}

/* Formats through a typed array and directly; both texts must agree. */
void ExpectSameAsDirect(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  // Parsing consumes the first list, and a consumed va_list can't be read again. The direct call
  // therefore needs its own copy, taken before the parse.
  va_copy(again, arguments);
  MsgFmtArg *args = nullptr;
  int count = 0;
  char *error = nullptr;
  ASSERT_TRUE(MsgFmt_GetArgsSimple(format, arguments, &args, &count, &error)) << error;
  char *direct = Str_Vasprintf(nullptr, format, again);
  va_end(again);
  va_end(arguments);
  size_t length = 0;
  char *typed = MsgFmt_Asprintf(&length, format, args, count);
  ASSERT_NE(typed, nullptr) << format;
  EXPECT_STREQ(typed, direct) << format;
  // The reported length leaves out the terminating zero.
  EXPECT_EQ(length, strlen(typed));
  free(typed);
  free(direct);
  MsgFmt_FreeArgs(args, count);
}

// No expected text is written down here: each line is formatted both ways and the two results are
// compared. Forms whose look depends on the platform, such as %p and %a, can be covered this way
// too.
TEST(MsgFmtAsprintf, MatchesTheEngine) {
  ExpectSameAsDirect("plain text, 100%% sure");
  ExpectSameAsDirect("%d|%5d|%-5d|%05d|%+d|% d", -42, 42, 42, 42, 42, 42);
  // 4000000000 is above the largest signed 32-bit value, so it would come out negative if the
  // stored entry were printed as signed.
  ExpectSameAsDirect("%u|%x|%X|%#o|%#x", 4000000000u, 255u, 255u, 8u, 255u);
  // The narrowing asked for by the modifier must not get lost on the way through the array: 70000
  // prints as 4464 with %hd, and 300 prints as 44 with %hhd and 2c with %hhx.
  ExpectSameAsDirect("%hd|%hu|%hhd|%hhx", 70000, 70000, 300, 300);
  ExpectSameAsDirect("%lld|%llu|%lx|%zu|%jd", -1LL, ~0ULL, 0xdeadbeefcafeL, size_t{7},
                     intmax_t{-9});
  ExpectSameAsDirect("%f|%.2f|%10.3e|%g|%G|%a", 3.25, 2.0 / 3, 12345.678, 1e-10, 1e20, 1.0);
  ExpectSameAsDirect("%s|%10s|%-10s|%.2s|%s", "abc", "right", "left", "cut", "");
  ExpectSameAsDirect("%c%c|%p", 'o', 'k', reinterpret_cast<void *>(0xabcdef));
  ExpectSameAsDirect("%2$s then %1$s, %2$s again", "one", "two");
  ExpectSameAsDirect("%ls|%S", L"wide", L"text");
}

// The empty initialiser clears the remaining fields, such as precision and the errno flag, so that
// formatting doesn't read leftover values. The two helpers below depend on the same thing.
MsgFmtArg Int32(int32_t value) {
  MsgFmtArg arg = {};
  arg.type = MSGFMT_ARG_INT32;
  arg.value.signed32 = value;
  return arg;
}

MsgFmtArg Int64(int64_t value) {
  MsgFmtArg arg = {};
  arg.type = MSGFMT_ARG_INT64;
  arg.value.signed64 = value;
  return arg;
}

// The entry only borrows the caller's pointer; the cast is there because the field isn't const.
// Arrays built from these helpers must not be given to MsgFmt_FreeArgs.
MsgFmtArg String(const char *value) {
  MsgFmtArg arg = {};
  arg.type = MSGFMT_ARG_STRING8;
  arg.value.string8 = const_cast<char *>(value);
  return arg;
}

std::string Format(const char *format, const std::vector<MsgFmtArg> &args) {
  char *text = MsgFmt_Asprintf(nullptr, format, args.data(), static_cast<int>(args.size()));
  std::string result = text != nullptr ? text : "<none>";
  free(text);
  return result;
}

TEST(MsgFmtAsprintf, ChecksTypesAndPositions) {
  // The stored type has to suit the modifier: %d refuses a 64-bit entry, %ld takes either width,
  // and %lld refuses a 32-bit one.
  EXPECT_EQ(Format("%d", {Int64(1)}), "<none>");
  EXPECT_EQ(Format("%ld", {Int32(-1)}), "-1");
  EXPECT_EQ(Format("%ld", {Int64(-1)}), "-1");
  // For an unsigned conversion the 32-bit entry is widened with zeros, so -1 prints as 2^32 - 1.
  // The signed %ld above keeps it at -1.
  EXPECT_EQ(Format("%lu", {Int32(-1)}), "4294967295");
  EXPECT_EQ(Format("%lld", {Int32(1)}), "<none>");
  EXPECT_EQ(Format("%s", {Int32(1)}), "<none>");
  EXPECT_EQ(Format("%f", {Int32(1)}), "<none>");
  EXPECT_EQ(Format("%p", {Int32(1)}), "<none>");
  // Asking for more entries than the array has is refused, both when counting along and when a
  // position is named.
  EXPECT_EQ(Format("%d %d", {Int32(1)}), "<none>");
  EXPECT_EQ(Format("%3$d", {Int32(1), Int32(2)}), "<none>");
  EXPECT_EQ(Format("%n", {Int32(1)}), "<none>");
  // Width and precision from the array.
  EXPECT_EQ(Format("[%*d]", {Int32(4), Int32(7)}), "[   7]");
  // The width entry comes before the value entry. A negative width means left alignment, as in
  // printf, so -4 pads the 7 on its right.
  EXPECT_EQ(Format("[%*d]", {Int32(-4), Int32(7)}), "[7   ]");
  EXPECT_EQ(Format("[%.*s]", {Int32(2), String("abcdef")}), "[ab]");
  // A width must be a 32-bit entry; a 64-bit 4 is refused even though the number would fit.
  EXPECT_EQ(Format("[%*d]", {Int64(4), Int32(7)}), "<none>");
  // An embedded message shows its text, not its id.
  EXPECT_EQ(Format("<%s>", {String(MSG_MAGIC "(msg.x)Hello")}), "<Hello>");
  // Without the closing parenthesis there is no complete id to strip, so the string is printed
  // whole, marker included.
  EXPECT_EQ(Format("<%s>", {String(MSG_MAGIC "(no close")}), "<" MSG_MAGIC "(no close>");
  EXPECT_EQ(Format("<%s>", {String(nullptr)}), "<(null)>");
}

TEST(MsgFmtSnprintf, FitsCutsOrFails) {
  std::vector<MsgFmtArg> args = {String("h\xC3\xA9llo")};
  char buffer[16];
  // The accented letter takes two bytes in UTF-8, so the string has 6 bytes and the brackets bring
  // the result to 8.
  EXPECT_EQ(MsgFmt_Snprintf(buffer, sizeof buffer, "[%s]", args.data(), 1), 8);
  EXPECT_STREQ(buffer, "[h\xC3\xA9llo]");
  // Cut on a whole character.
  EXPECT_EQ(MsgFmt_Snprintf(buffer, 4, "[%s]", args.data(), 1), -1);
  // Four bytes hold three characters and the terminator. The third would be the first half of the
  // two-byte letter, so the text stops after "[h".
  EXPECT_STREQ(buffer, "[h");
  // A type mismatch also returns -1, so the return value alone doesn't tell a cut text from a
  // refused format.
  EXPECT_EQ(MsgFmt_Snprintf(buffer, sizeof buffer, "%d", args.data(), 1), -1);
}

TEST(MsgFmtCopy, CopiesOwnStrings) {
  Parsed parsed;
  Parse(&parsed, "%s %d %ls %s", "text", 3, L"wide", Err_ErrnoToString(EACCES));
  ASSERT_TRUE(parsed.ok);
  MsgFmtArg *copy = MsgFmt_CopyArgs(parsed.args, parsed.count);
  ASSERT_NE(copy, nullptr);
  // Both arrays are released on their own, the copy below and the original by its destructor.
  // Shared strings would be freed twice.
  EXPECT_NE(copy[0].value.string8, parsed.args[0].value.string8);
  EXPECT_STREQ(copy[0].value.string8, "text");
  EXPECT_EQ(copy[1].value.signed32, 3);
  EXPECT_NE(copy[2].value.string32, parsed.args[2].value.string32);
  // Index 3 is the last letter of the wide string, which shows that it was copied by whole wide
  // characters and not cut short.
  EXPECT_EQ(copy[2].value.string32[3], L'e');
  EXPECT_EQ(copy[3].type, MSGFMT_ARG_ERRNO);
  EXPECT_EQ(copy[3].errnoValue, EACCES);
  char *text = MsgFmt_Asprintf(nullptr, "%s %d %ls %s", copy, parsed.count);
  EXPECT_EQ(std::string(text), std::string("text 3 wide ") + Err_ErrnoToString(EACCES));
  free(text);
  MsgFmt_FreeArgs(copy, parsed.count);
  // An empty list has no copy. Null is the expected result here, not a failure.
  EXPECT_EQ(MsgFmt_CopyArgs(nullptr, 0), nullptr);
}

// Wraps the form that stores everything in the caller's memory. On entry *size is the room
// available, and after success it is the number of bytes used.
bool ParseIntoBuffer(void *buffer, size_t *size, MsgFmtArg **args, int *count, char **error,
                     const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool ok = MsgFmt_GetArgs(format, arguments, args, count, error, buffer, size);
  va_end(arguments);
  return ok;
}

TEST(MsgFmtCallerBuffer, ArrayAndStringsLiveInTheBufferAndMove) {
  // The argument array begins at the very start of the buffer, so the buffer itself must be
  // aligned for MsgFmtArg. The same goes for the place it is moved to.
  alignas(16) char buffer[512];
  alignas(16) char moved[512];
  size_t size = sizeof buffer;
  MsgFmtArg *args = nullptr;
  int count = 0;
  char *error = nullptr;
  ASSERT_TRUE(ParseIntoBuffer(buffer, &size, &args, &count, &error, "%s=%d (%s)", "key", 7,
                              static_cast<const char *>(nullptr)));
  ASSERT_EQ(count, 3);
  EXPECT_EQ(static_cast<void *>(args), static_cast<void *>(buffer));
  // Three entries are followed by "key" with its terminator, 4 bytes. The null string takes no
  // space.
  EXPECT_EQ(size, 3 * sizeof(MsgFmtArg) + 4);
  EXPECT_GE(args[0].value.string8, buffer);
  EXPECT_LT(args[0].value.string8, buffer + size);

  // The stored pointers refer to the old buffer and would still do so after a plain byte copy.
  // They are therefore turned into offsets from the start of the array before the move.
  MsgFmt_ArgsToOffsets(args, count);
  EXPECT_EQ(args[0].value.offset, 3 * sizeof(MsgFmtArg));
  // Offset 0 can stand for a null string because the array itself occupies the start, so no real
  // string can lie there.
  EXPECT_EQ(args[2].value.offset, 0u);
  memcpy(moved, buffer, size);
  MsgFmtArg *movedArgs = reinterpret_cast<MsgFmtArg *>(moved);
  // The end pointer bounds the strings: an offset has to lie behind the array and before this
  // address.
  EXPECT_EQ(MsgFmt_OffsetsToArgs(movedArgs, count, moved + size), 0);
  char *text = MsgFmt_Asprintf(nullptr, "%s=%d (%s)", movedArgs, count);
  // The outer parentheses come from the format and the inner ones from the text shown for a null
  // string.
  EXPECT_STREQ(text, "key=7 ((null))");
  free(text);

  // An offset into the array itself, or past the end, is refused.
  MsgFmt_ArgsToOffsets(movedArgs, count);
  // 8 lies inside the first entry, where no string can be. The refused entry is left null, so no
  // stray pointer remains in it.
  movedArgs[0].value.offset = 8;
  EXPECT_EQ(MsgFmt_OffsetsToArgs(movedArgs, count, moved + size), -1);
  EXPECT_EQ(movedArgs[0].value.string8, nullptr);
  MsgFmt_ArgsToOffsets(movedArgs, count);
  // size is the first offset behind the used bytes, so this tests the upper bound exactly.
  movedArgs[0].value.offset = size;
  EXPECT_EQ(MsgFmt_OffsetsToArgs(movedArgs, count, moved + size), -1);
}

// When the caller supplies the memory, the error text is placed there as well. It must not be
// freed, and it is lost once the buffer is reused.
TEST(MsgFmtCallerBuffer, TooSmallIsAnErrorInsideTheBuffer) {
  alignas(16) char buffer[64];
  size_t size = sizeof buffer;
  MsgFmtArg *args = nullptr;
  int count = 0;
  char *error = nullptr;
  EXPECT_FALSE(ParseIntoBuffer(buffer, &size, &args, &count, &error, "%d %d %d", 1, 2, 3));
  ASSERT_NE(error, nullptr);
  EXPECT_GE(error, buffer);
  EXPECT_LT(error, buffer + sizeof buffer);
  EXPECT_STREQ(error, "MsgFmtGetArg1: out of memory at arg 3");
  // Room for the array but not for the string.
  size = 2 * sizeof(MsgFmtArg) + 3;
  EXPECT_FALSE(ParseIntoBuffer(buffer, &size, &args, &count, &error, "%d %s", 1, "long text"));
  // rfind with start 0 succeeds only at the beginning, so this checks just the prefix of the
  // message.
  EXPECT_EQ(std::string(error).rfind("MsgFmt_GetArgs: out", 0), 0u) << error;
}

/* Records what a scanner reports. */
struct Walk {
  // Literals are recorded as "L:text" and specifiers as "S:position:specifier", in the order they
  // are reported. Tests clear the list between walks whose events they compare.
  std::vector<std::string> events;
};

// The text is a slice of the format, so the string is built from the given length and not up to a
// terminator.
int Literal(void *data, const char *text, int length) {
  static_cast<Walk *>(data)->events.push_back("L:" + std::string(text, length));
  return 0;
}

int Specifier(void *data, const char *position, unsigned int positionLength, char *specifier,
              unsigned int specifierLength) {
  static_cast<Walk *>(data)->events.push_back("S:" + std::string(position, positionLength) + ":" +
                                              std::string(specifier, specifierLength));
  return 0;
}

TEST(MsgFmtScanners, ReportLiteralsAndSpecifiers) {
  Walk walk;
  // Unnumbered specifiers are reported with counted positions, 1 and then 2, and without their
  // percent sign. An escaped percent sign arrives as a literal of its own.
  EXPECT_EQ(MsgFmtParseFormat(Literal, Specifier, &walk, "a%%b%-5.2sc%d"), 0);
  EXPECT_EQ(walk.events,
            (std::vector<std::string>{"L:a", "L:%", "L:b", "S:1:-5.2s", "L:c", "S:2:d"}));
  walk.events.clear();
  EXPECT_EQ(MsgFmtParseFormat(Literal, Specifier, &walk, "%12$lld%3$s"), 0);
  EXPECT_EQ(walk.events, (std::vector<std::string>{"S:12:lld", "S:3:s"}));
  // A width is not a position.
  walk.events.clear();
  // Digits count as a position only when a dollar sign follows. Here 12 stays in the specifier,
  // and the position is the counted 1.
  EXPECT_EQ(MsgFmtParseFormat(nullptr, Specifier, &walk, "%12d"), 0);
  EXPECT_EQ(walk.events, (std::vector<std::string>{"S:1:12d"}));

  walk.events.clear();
  // In this second syntax the number after the percent sign names the argument and the type stands
  // between exclamation marks, with s as the default. Thus %2!d! reports "d" for argument 2, while
  // %q, which has no number, yields the plain letter.
  EXPECT_EQ(MsgFmtParseInsertFormat(Literal, Specifier, &walk, "x%1 y%2!d!%3%4%%z%q"), 0);
  EXPECT_EQ(walk.events, (std::vector<std::string>{"L:x", "S:1:s", "L: y", "S:2:d", "S:3:s",
                                                   "S:4:s", "L:%", "L:z", "L:q"}));
  // A percent sign at the end and a type without its closing mark both return -2. Position 0 does
  // not return at all but ends the process.
  EXPECT_EQ(MsgFmtParseInsertFormat(Literal, Specifier, &walk, "end %"), -2);
  EXPECT_EQ(MsgFmtParseInsertFormat(Literal, Specifier, &walk, "%1!d"), -2);
  EXPECT_DEATH(MsgFmtParseInsertFormat(Literal, Specifier, &walk, "%0"), "NOT_IMPLEMENTED");
}

// Takes over the heap text so that it can be compared directly. An empty list, given as null,
// yields an empty string.
std::string Text(const MsgList *messages) {
  char *text = MsgList_ToString(messages);
  std::string result = text;
  free(text);
  return result;
}

TEST(MsgListTest, AppendKeepsIdFormatAndArguments) {
  MsgList *messages = nullptr;
  // The first argument is the address of a link. The new message goes in at that link and whatever
  // hung there follows it, so &messages inserts at the head and &messages->next right after it.
  MsgList_Append(&messages, MSG_MAGIC "(msg.test.first)Value %d of %s", 5, "five");
  ASSERT_NE(messages, nullptr);
  EXPECT_STREQ(messages->id, "msg.test.first");
  EXPECT_STREQ(messages->format, "Value %d of %s");
  EXPECT_EQ(messages->numArgs, 2u);
  // A format without an id is literal text: its own percent signs are not conversions.
  MsgList_Append(&messages->next, "%d apples\n");
  MsgList *literal = messages->next;
  EXPECT_STREQ(literal->id, "msg.literal");
  // The text becomes the single argument of a "%s" format, so percent signs in it are printed as
  // they stand.
  EXPECT_STREQ(literal->format, "%s");
  ASSERT_EQ(literal->numArgs, 1u);
  EXPECT_STREQ(literal->args[0].value.string8, "%d apples\n");
  MsgList_AppendStr(&literal->next, MSG_MAGIC "(msg.test.ready)Ready %d");
  // This variant takes no arguments. Its format still contains %d, which comes out unchanged in
  // the text below.
  EXPECT_EQ(literal->next->numArgs, 0u);
  // A newline is added to messages that lack one, while the apples line keeps just its own.
  EXPECT_EQ(Text(messages), "Value 5 of five\n%d apples\nReady %d\n");
  // Last means the tail of the chain, not necessarily the message inserted most recently.
  EXPECT_STREQ(MsgList_GetLastId(messages), "msg.test.ready");
  EXPECT_EQ(MsgList_GetLastId(nullptr), nullptr);
  // Insertion at the head puts the newest first.
  MsgList_Append(&messages, MSG_MAGIC "(msg.test.head)Head");
  EXPECT_STREQ(messages->id, "msg.test.head");

  MsgList *copy = MsgList_Copy(messages);
  // The original is freed before the copy is read, so any string still shared between them would
  // show up as a use of freed memory.
  MsgList_Free(messages);
  EXPECT_EQ(Text(copy), "Head\nValue 5 of five\n%d apples\nReady %d\n");
  MsgList_Free(copy);
  EXPECT_EQ(Text(nullptr), "");
  // Without a slot nothing happens.
  MsgList_Append(nullptr, MSG_MAGIC "(msg.test.none)None");
}

TEST(MsgListTest, LogWritesIdAndOneNewline) {
  TestLogToStderr();
  MsgList *messages = MsgList_Create(MSG_MAGIC "(msg.test.a)Ends with newline\n");
  MsgList_AppendStr(&messages->next, "no id, no newline");
  // Capturing starts only once logging is set up and stops before Log_Exit, so the captured text
  // holds just what MsgList_Log wrote.
  testing::internal::CaptureStderr();
  MsgList_Log(messages);
  std::string logged = testing::internal::GetCapturedStderr();
  Log_Exit();
  MsgList_Free(messages);
  EXPECT_EQ(logged, "[msg.test.a] Ends with newline\n[msg.literal] no id, no newline\n");
}

TEST(MsgListDeathTest, BadFormatIsAProgrammingError) {
  MsgList *messages = nullptr;
  // The statement runs in a child process, so neither the log setup nor the panic touches this
  // one, and messages stays null here. The expected text is a regular expression, which is why the
  // dollar sign is escaped.
  EXPECT_DEATH(
      {
        TestLogToStderr();
        MsgList_Append(&messages, MSG_MAGIC "(msg.test.bad)%1$s %s", "a", "b");
      },
      "MsgList_VAppend error: MsgFmt_GetArgs: error in format string\nformat <%1\\$s %s>\n.*PANIC");
}

}  // namespace
