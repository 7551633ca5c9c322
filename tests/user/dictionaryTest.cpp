/*
 * Checks the dictionary, a store of named values read from and written to lines of the form name =
 * "value", and above all that a rewrite changes no more than it has to. A typical test loads text
 * or a file into a DictionaryHolder, reads or sets entries, and compares the text written back
 * byte for byte, often loading that text again. Failures are seen either in a message list handed
 * to the call or in the process-wide pending messages, which tests reset so that one check does
 * not see another's text. The file tests also provoke failures around the temporary file and the
 * rename, and one runs in a child process because it lowers a process limit.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "codeSetEngines.h"
#include "dictionary.h"
#include "dictionaryTestSupport.h"
#include "fileIO.h"
#include "fsyncSpy.h"
#include "logToStderr.h"
#include "msg.h"
#include "msgList.h"

namespace {

/* Owns a dictionary for one test. */
struct DictionaryHolder {
  // The destructor also runs when a failed ASSERT leaves the test early. A holder must not be
  // copied, since both copies would free the same dictionary.
  Dictionary *dict = Dictionary_Create();
  ~DictionaryHolder() { Dictionary_Free(dict); }
};

// The buffer is handed over to the caller and released with free. The check is an EXPECT because
// ASSERT can only be used in functions that return void; a null text becomes an empty string, as
// std::string cannot be built from null.
std::string ToBuffer(Dictionary *dict) {
  char *text = nullptr;
  size_t length = 0;
  EXPECT_TRUE(Dictionary_WriteToBuffer(dict, false, &text, &length));
  std::string result(text == nullptr ? "" : text, length);
  free(text);
  return result;
}

/* The ids of a message list, in order. */
std::vector<std::string> Ids(const MsgList *messages) {
  // The ids are copied, so the result stays valid after MsgList_Free.
  std::vector<std::string> ids;
  for (; messages != nullptr; messages = messages->next) {
    ids.push_back(messages->id);
  }
  return ids;
}

// The UTF-8 byte order mark, kept apart from the body because a rewrite drops it.
const char kBom[] = "\xEF\xBB\xBF";

/* Comments, odd spacing, escapes, unquoted values, blank lines and lines of blanks. */
const char kFileBody[] =
    "# leading comment\n"
    "#!shell-like line\n"
    ".encoding = \"UTF-8\"\n"
    "   spaced\t=    \"value  with blanks\"   # and a comment\n"
    "\n"
    "bare=unquoted\n"
    "escaped = \"line|0Abreak |22quoted|22 pipe|7C\"\n"
    "# middle comment\n"
    "  \t \n"
    "changed = \"old\"\n"
    "empty =\n"
    "UPPER.Case = \"TRUE\"\n"
    "last = \"x\"   \n";

class DictionaryFile : public TempDirTest {};

TEST_F(DictionaryFile, RewriteKeepsEveryUnchangedLineByteForByte) {
  std::string path = Path("vm.cfg");
  // The file starts with the mark, but the expected text below is built from the body alone.
  WriteFile(path, std::string(kBom) + kFileBody);
  DictionaryHolder holder;
  ASSERT_TRUE(Dictionary_Load(holder.dict, path.c_str()));
  EXPECT_FALSE(Msg_HasPendingMessages());

  // A pipe followed by two hex digits stands for one byte: |0A is a newline, |22 a quote and |7C
  // the pipe itself.
  char *escaped = Dictionary_GetStringFmt(holder.dict, nullptr, "escaped");
  EXPECT_STREQ(escaped, "line\nbreak \"quoted\" pipe|");
  free(escaped);
  // Names are found whatever their case. The value ends at its closing quote, so the trailing
  // comment is not part of it, while the blanks inside are kept.
  char *spaced = Dictionary_GetStringFmt(holder.dict, nullptr, "SPACED");
  EXPECT_STREQ(spaced, "value  with blanks");
  free(spaced);
  EXPECT_TRUE(Dictionary_GetBoolFmt(holder.dict, false, "upper.case"));
  Dictionary_SetStringFmt(holder.dict, "new \"one\"", "changed");

  ASSERT_TRUE(Dictionary_WriteToFile(holder.dict, path.c_str()));
  // Only the changed line may differ, so the expectation is the original body with that one line
  // replaced. The quotes in the new value come out as |22.
  std::string expected = kFileBody;
  expected.replace(expected.find("changed = \"old\""), strlen("changed = \"old\""),
                   "changed = \"new |22one|22\"");
  EXPECT_EQ(ReadFile(path), expected);

  DictionaryHolder again;
  ASSERT_TRUE(Dictionary_Load(again.dict, path.c_str()));
  char *changed = Dictionary_GetStringFmt(again.dict, nullptr, "changed");
  EXPECT_STREQ(changed, "new \"one\"");
  free(changed);
}

TEST_F(DictionaryFile, UnquotedValueKeepsItsTextUntilChanged) {
  DictionaryHolder holder;
  ASSERT_TRUE(Dictionary_LoadFromBuffer(holder.dict, ".encoding = \"UTF-8\"\na=1\nb=2\n", false));
  EXPECT_EQ(Dictionary_GetInt32Fmt(holder.dict, 0, "a"), 1);
  Dictionary_SetInt32Fmt(holder.dict, 1, "a");  // the same value: unchanged
  // A changed entry is written in the standard form, with blanks around the equals sign and
  // quotes, while a=1 keeps its spelling.
  Dictionary_SetInt32Fmt(holder.dict, 3, "b");
  EXPECT_EQ(ToBuffer(holder.dict), ".encoding = \"UTF-8\"\na=1\nb = \"3\"\n");
}

TEST_F(DictionaryFile, DefaultedEntriesAreNeverWrittenAndNewOnesGoLast) {
  DictionaryHolder holder;
  ASSERT_TRUE(
      Dictionary_LoadFromBuffer(holder.dict, ".encoding = \"UTF-8\"\n# c\nold = \"1\"\n", false));
  // Getting a missing name creates an entry that holds the default. It counts as defined but also
  // as not set, does not mark the dictionary modified, and is absent from the output below.
  EXPECT_EQ(Dictionary_GetInt32Fmt(holder.dict, 42, "absent"), 42);
  EXPECT_TRUE(Dictionary_IsDefined(holder.dict, "absent"));
  EXPECT_TRUE(Dictionary_NotSet(holder.dict, "absent"));
  EXPECT_FALSE(Dictionary_IsModified(holder.dict));
  // new.2 is set before new.1 and is written first: new entries follow the order in which they
  // were set, not their names.
  Dictionary_SetBoolFmt(holder.dict, true, "new.%d", 2);
  Dictionary_SetInt64Fmt(holder.dict, -5, "new.%d", 1);
  Dictionary_SetStringFmt(holder.dict, "v", "hdr");
  const char *header = "h";
  // Setting hdr again with the header flag moves it up, so it is written right below the encoding
  // line and before old, which came from the text.
  Dictionary_Set(holder.dict, &header, DICTIONARY_TYPE_STRING | DICTIONARY_FLAG_HEADER, "hdr");
  EXPECT_EQ(ToBuffer(holder.dict),
            "# c\n.encoding = \"UTF-8\"\nhdr = \"h\"\nold = \"1\"\nnew.2 = \"TRUE\"\n"
            "new.1 = \"-5\"\n");
}

struct TypedCase {
  const char *text;
  int type;
  double defaultValue;  // every numeric type fits
  double expected;
  const char *messageId;  // NULL: no message
};

// GoogleTest finds this function by its name and argument type; without it a failing case would be
// shown as the raw bytes of the struct.
void PrintTo(const TypedCase &c, std::ostream *out) {
  *out << "\"" << c.text << "\" type " << c.type;
}

class DictionaryTypedGet : public ::testing::TestWithParam<TypedCase> {};

// Each case loads its text as the value of key, gets it with the type under test, and compares the
// value and the message ids. A second get then shows that the conversion was stored.
TEST_P(DictionaryTypedGet, ParsesOrFallsBackWithAMessage) {
  const TypedCase &c = GetParam();
  DictionaryHolder holder;
  std::string text = std::string(".encoding = \"UTF-8\"\nkey = \"") + c.text + "\"\n";
  ASSERT_TRUE(Dictionary_LoadFromBuffer(holder.dict, text.c_str(), false));
  MsgList *messages = nullptr;
  double got = 0;
  // Dictionary_GetWork takes a pointer to a default of the requested type, so the double from the
  // table has to be converted into a variable of that type first.
  bool boolDefault = c.defaultValue != 0;
  int32_t int32Default = static_cast<int32_t>(c.defaultValue);
  int64_t int64Default = static_cast<int64_t>(c.defaultValue);
  switch (c.type) {
    case DICTIONARY_TYPE_BOOL:
      // The result points to a value of the requested type, so the cast in each branch must match
      // c.type.
      got = *static_cast<bool *>(
          Dictionary_GetWork(holder.dict, &boolDefault, c.type, "key", &messages));
      break;
    case DICTIONARY_TYPE_INT32:
    case DICTIONARY_TYPE_TRISTATE:
      got = *static_cast<int32_t *>(
          Dictionary_GetWork(holder.dict, &int32Default, c.type, "key", &messages));
      break;
    case DICTIONARY_TYPE_INT64:
      // A double holds integers exactly up to 2^53, which is 9007199254740992, the largest int64
      // value expected in the table.
      got = static_cast<double>(*static_cast<int64_t *>(
          Dictionary_GetWork(holder.dict, &int64Default, c.type, "key", &messages)));
      break;
    // Of the types in the table only DICTIONARY_TYPE_DOUBLE gets here; a case with a new type
    // needs a branch of its own.
    default:
      got = *static_cast<double *>(
          Dictionary_GetWork(holder.dict, &c.defaultValue, c.type, "key", &messages));
  }
  EXPECT_EQ(got, c.expected);
  if (c.messageId == nullptr) {
    EXPECT_EQ(messages, nullptr);
  } else {
    EXPECT_EQ(Ids(messages), std::vector<std::string>{c.messageId});
  }
  MsgList_Free(messages);
  // The entry keeps its type: the stored value comes back without a new message.
  messages = nullptr;
  // No default is needed now: the first get left a valid value of this type in the entry, even
  // where it had to fall back.
  Dictionary_GetWork(holder.dict, nullptr, c.type, "key", &messages);
  EXPECT_EQ(messages, nullptr);
}

// The integer cases sit on the limits. 4294967295 still fits 32 bits and reads as -1, while
// 4294967296 and -2147483649 are one step too far and give the default. An empty text is true as a
// boolean but is no integer.
INSTANTIATE_TEST_SUITE_P(
    Values, DictionaryTypedGet,
    ::testing::Values(
        TypedCase{"yes", DICTIONARY_TYPE_BOOL, 0, 1, nullptr},
        TypedCase{"OFF", DICTIONARY_TYPE_BOOL, 1, 0, nullptr},
        TypedCase{"", DICTIONARY_TYPE_BOOL, 0, 1, nullptr},
        TypedCase{"maybe", DICTIONARY_TYPE_BOOL, 1, 1, "msg.dictionary.notBoolean"},
        TypedCase{"auto", DICTIONARY_TYPE_TRISTATE, 1, -1, nullptr},
        TypedCase{"DontCare", DICTIONARY_TYPE_TRISTATE, 1, -1, nullptr},
        TypedCase{"t", DICTIONARY_TYPE_TRISTATE, -1, 1, nullptr},
        TypedCase{"2", DICTIONARY_TYPE_TRISTATE, 0, 0, "msg.dictionary.notTristate"},
        TypedCase{"0x10", DICTIONARY_TYPE_INT32, 0, 16, nullptr},
        TypedCase{"-2147483648", DICTIONARY_TYPE_INT32, 0, -2147483648.0, nullptr},
        TypedCase{"4294967295", DICTIONARY_TYPE_INT32, 0, -1, nullptr},
        TypedCase{"4294967296", DICTIONARY_TYPE_INT32, 7, 7, "msg.dictionary.integerTooBig"},
        TypedCase{"-2147483649", DICTIONARY_TYPE_INT32, 7, 7, "msg.dictionary.integerTooBig"},
        TypedCase{"12abc", DICTIONARY_TYPE_INT32, 7, 7, "msg.dictionary.notInteger"},
        TypedCase{"", DICTIONARY_TYPE_INT32, 7, 7, "msg.dictionary.notInteger"},
        TypedCase{"2.5e3", DICTIONARY_TYPE_DOUBLE, 0, 2500, nullptr},
        TypedCase{"pi", DICTIONARY_TYPE_DOUBLE, 3, 3, "msg.dictionary.notFloat"},
        TypedCase{"9007199254740992", DICTIONARY_TYPE_INT64, 0, 9007199254740992.0, nullptr},
        TypedCase{"99999999999999999999", DICTIONARY_TYPE_INT64, 4, 4,
                  "msg.dictionary.integer64TooBig"},
        TypedCase{"1 2", DICTIONARY_TYPE_INT64, 4, 4, "msg.dictionary.notInteger64"}));

// This getter has no message list parameter, so its complaint lands in the pending messages, and
// the caller just sees the default.
TEST(Dictionary, BadValueThroughTheFmtGetterGoesToPendingMessages) {
  DictionaryHolder holder;
  ASSERT_TRUE(Dictionary_LoadFromBuffer(holder.dict, "flag = \"perhaps\"\n", false));
  // Drops what earlier tests may have left, so that the text compared below comes from this get
  // alone.
  Msg_Reset(false);
  EXPECT_TRUE(Dictionary_GetBoolFmt(holder.dict, true, "flag"));
  EXPECT_STREQ(Msg_GetMessagesAndReset(),
               "Value \"perhaps\" for variable \"flag\" is not a valid boolean value. Using value "
               "\"TRUE\".\n");
}

TEST(Dictionary, SetMarksModifiedOnlyWhenTheValueChanges) {
  DictionaryHolder holder;
  ASSERT_TRUE(Dictionary_LoadFromBuffer(holder.dict, "s = \"a\"\nn = \"5\"\n", false));
  // The new value is compared with the old one across types: the integer 5 equals the loaded text
  // "5", so neither set counts as a change.
  Dictionary_SetStringFmt(holder.dict, "a", "s");
  Dictionary_SetInt32Fmt(holder.dict, 5, "n");
  EXPECT_FALSE(Dictionary_IsModified(holder.dict));
  const char *value = "header";
  // An entry set with the header flag does not mark the dictionary modified, even though it is
  // new.
  Dictionary_Set(holder.dict, &value, DICTIONARY_TYPE_STRING | DICTIONARY_FLAG_HEADER, "h");
  EXPECT_FALSE(Dictionary_IsModified(holder.dict));
  Dictionary_SetInt32Fmt(holder.dict, 6, "n");
  EXPECT_TRUE(Dictionary_IsModified(holder.dict));
  EXPECT_STREQ(Dictionary_GetAsString(holder.dict, "n"), "6");
  Dictionary_SetBoolFmt(holder.dict, false, "b");
  // A boolean reads as lower-case text here, whereas true is written to a file as TRUE.
  EXPECT_STREQ(Dictionary_GetAsString(holder.dict, "b"), "false");
  EXPECT_EQ(Dictionary_GetAsString(holder.dict, "missing"), nullptr);
}

TEST(Dictionary, ChangedHeaderEntryReadFromAFileIsWrittenWithItsNewValue) {
  DictionaryHolder holder;
  ASSERT_TRUE(
      Dictionary_LoadFromBuffer(holder.dict, "a = \"1\"\nhdr = \"old\"\nb = \"2\"\n", false));
  // Setting the value it already has leaves the line where it was, between a and b.
  const char *same = "old";
  Dictionary_Set(holder.dict, &same, DICTIONARY_TYPE_STRING | DICTIONARY_FLAG_HEADER, "hdr");
  EXPECT_EQ(ToBuffer(holder.dict), ".encoding = \"UTF-8\"\na = \"1\"\nhdr = \"old\"\nb = \"2\"\n");
  const char *value = "new";
  Dictionary_Set(holder.dict, &value, DICTIONARY_TYPE_STRING | DICTIONARY_FLAG_HEADER, "hdr");
  // The new value moves the line up below the encoding line, yet the dictionary still does not
  // count as modified. Text written can therefore differ from text read while
  // Dictionary_IsModified is false.
  EXPECT_FALSE(Dictionary_IsModified(holder.dict));
  EXPECT_EQ(ToBuffer(holder.dict), ".encoding = \"UTF-8\"\nhdr = \"new\"\na = \"1\"\nb = \"2\"\n");
}

TEST(Dictionary, GetOfAnotherTypeRetypesTheEntry) {
  DictionaryHolder holder;
  // The name is missing, so the entry is created as an integer with the default 12; the string get
  // that follows turns it into the text "12".
  EXPECT_EQ(Dictionary_GetInt32Fmt(holder.dict, 12, "n"), 12);
  char *text = Dictionary_GetStringFmt(holder.dict, nullptr, "n");
  EXPECT_STREQ(text, "12");
  free(text);
  Dictionary_SetBoolFmt(holder.dict, true, "b");
  EXPECT_EQ(Dictionary_GetInt32Fmt(holder.dict, 7, "b"), 7);  // "TRUE" is no integer
  EXPECT_STREQ(Msg_GetMessagesAndReset(),
               "Value \"TRUE\" for variable \"b\" is not a valid integer value. Using value "
               "\"7\".\n");
  // An untyped get returns a pointer to the entry's own text. It is not freed here, unlike the
  // copy from Dictionary_GetStringFmt.
  const char *untyped =
      *static_cast<char **>(Dictionary_Get(holder.dict, nullptr, DICTIONARY_TYPE_UNTYPED, "n"));
  EXPECT_STREQ(untyped, "12");
}

TEST(Dictionary, DumpLogsEveryEntryThatIsNotDefaulted) {
  DictionaryHolder holder;
  ASSERT_TRUE(Dictionary_LoadFromBuffer(holder.dict, "s = \"text\"\nk.key = \"secret\"\n", false));
  Dictionary_SetBoolFmt(holder.dict, true, "b");
  Dictionary_SetInt64Fmt(holder.dict, 1LL << 40, "big");
  Dictionary_GetInt32Fmt(holder.dict, 1, "defaulted");
  // The log has to go to stderr before the capture starts, or the dump would not be seen.
  TestLogToStderr();
  testing::internal::CaptureStderr();
  Dictionary_Dump(holder.dict);
  std::string log = testing::internal::GetCapturedStderr();
  // Names are padded on the left so that the equals signs line up, hence fewer blanks before
  // longer names. 1 << 40 is 1099511627776, which needs the 64-bit type.
  EXPECT_NE(log.find("DICT                         s = text\n"), std::string::npos);
  EXPECT_NE(log.find("DICT                     k.key = secret\n"), std::string::npos);
  EXPECT_NE(log.find("DICT                         b = TRUE\n"), std::string::npos);
  EXPECT_NE(log.find("DICT                       big = 1099511627776\n"), std::string::npos);
  EXPECT_EQ(log.find("defaulted"), std::string::npos);
}

TEST(Dictionary, DuplicatesLoadEverythingAndFail) {
  DictionaryHolder holder;
  MsgList *messages = nullptr;
  // a and A are the same name. The first value wins and loading goes on to b, but the call returns
  // false, so a failed load can still leave entries behind.
  EXPECT_FALSE(Dictionary_LoadFromBufferWork(holder.dict, "a = \"1\"\nA = \"2\"\nb = \"3\"\n",
                                             false, 0, &messages));
  EXPECT_EQ(Ids(messages), std::vector<std::string>{"msg.dictionary.alreadyDefinedNoFile"});
  MsgList_Free(messages);
  EXPECT_EQ(Dictionary_GetInt32Fmt(holder.dict, 0, "a"), 1);
  EXPECT_EQ(Dictionary_GetInt32Fmt(holder.dict, 0, "b"), 3);
  // The duplicate line is kept as it was.
  EXPECT_EQ(ToBuffer(holder.dict), ".encoding = \"UTF-8\"\na = \"1\"\nA = \"2\"\nb = \"3\"\n");
}

// The first line defines a, and the loop adds 101 duplicates, each of which gives a message. The
// last one ends the load, so the line after it is never read.
TEST(Dictionary, TheHundredAndFirstDuplicateEndsTheLoad) {
  std::string text = "a = \"0\"\n";
  for (int i = 1; i <= 101; i++) {
    text += "a = \"" + std::to_string(i) + "\"\n";
  }
  text += "after = \"1\"\n";
  DictionaryHolder holder;
  MsgList *messages = nullptr;
  EXPECT_FALSE(Dictionary_LoadFromBufferWork(holder.dict, text.c_str(), false, 0, &messages));
  EXPECT_EQ(Ids(messages).size(), 101u);
  MsgList_Free(messages);
  EXPECT_FALSE(Dictionary_IsDefined(holder.dict, "after"));
}

TEST(Dictionary, SyntaxErrorFailsTheLoad) {
  DictionaryHolder holder;
  MsgList *messages = nullptr;
  EXPECT_FALSE(Dictionary_LoadFromBufferWork(holder.dict, "ok = \"1\"\nnot an assignment\n", false,
                                             0, &messages));
  EXPECT_EQ(Ids(messages), std::vector<std::string>{"msg.dictionary.read.syntaxErrorNoFile"});
  MsgList_Free(messages);
  // The line before the error stays loaded although the call failed.
  EXPECT_TRUE(Dictionary_IsDefined(holder.dict, "ok"));
}

/* Encodings. */

TEST(DictionaryEncoding, ValuesAreDecodedAndUnchangedLinesKeepTheirBytes) {
  DictionaryHolder holder;
  // E9 is é in ISO-8859-1. In the value it reads as UTF-8, C3 A9; in the comment line it must come
  // back as the same single byte.
  const char text[] = "# caf\xE9\n.encoding = \"ISO-8859-1\"\nname = \"caf\xE9\"\nn = \"1\"\n";
  ASSERT_TRUE(Dictionary_LoadFromBuffer(holder.dict, text, false));
  char *name = Dictionary_GetStringFmt(holder.dict, nullptr, "name");
  EXPECT_STREQ(name, "caf\xC3\xA9");
  free(name);
  EXPECT_EQ(ToBuffer(holder.dict), text);
  // A value the encoding can represent stays in it.
  Dictionary_SetStringFmt(holder.dict, "\xC3\xBC", "n");
  // The value was set as UTF-8, C3 BC, and is written as FC, the single byte for ü in ISO-8859-1.
  EXPECT_EQ(ToBuffer(holder.dict),
            "# caf\xE9\n.encoding = \"ISO-8859-1\"\nname = \"caf\xE9\"\nn = \"\xFC\"\n");
}

TEST(DictionaryEncoding, UnrepresentableValueUpgradesTheFileToUtf8) {
  DictionaryHolder holder;
  ASSERT_TRUE(Dictionary_LoadFromBuffer(
      holder.dict, ".encoding = \"ISO-8859-1\"\nname = \"caf\xE9\"\nn = \"1\"\n", false));
  // This is U+65E5, which ISO-8859-1 cannot hold. A file has one encoding, so the whole of it
  // moves to UTF-8, and name is written as C3 A9 although nobody changed it.
  Dictionary_SetStringFmt(holder.dict, "\xE6\x97\xA5", "n");
  EXPECT_EQ(ToBuffer(holder.dict),
            ".encoding = \"UTF-8\"\nname = \"caf\xC3\xA9\"\nn = \"\xE6\x97\xA5\"\n");
  EXPECT_EQ(Dictionary_GetEncoding(holder.dict), 0);
}

TEST(DictionaryEncoding, EncodingLineMovesBelowTheLeadingCommentsAndOthersAreDropped) {
  DictionaryHolder holder;
  // config.encoding is accepted as another spelling of the encoding line and written back as
  // .encoding. The unknown name that starts with a dot is not written at all.
  ASSERT_TRUE(Dictionary_LoadFromBuffer(
      holder.dict, "#!x\n# c\na = \"1\"\nconfig.encoding = \"utf-8\"\n.unknown = \"z\"\n", false));
  EXPECT_EQ(ToBuffer(holder.dict), "#!x\n# c\n.encoding = \"UTF-8\"\na = \"1\"\n");
}

struct EncodingFailure {
  const char *text;
  int32_t defaultEncoding;
  const char *messageId;
};

// Two cases share the message id for badly encoded input; they are told apart by whether the text
// starts with the encoding line.
void PrintTo(const EncodingFailure &c, std::ostream *out) {
  *out << c.messageId << (c.text[0] == '.' ? "/encodingLineFirst" : "/valueFirst");
}

class DictionaryEncodingFailure : public ::testing::TestWithParam<EncodingFailure> {};

TEST_P(DictionaryEncodingFailure, IsReported) {
  const EncodingFailure &c = GetParam();
  DictionaryHolder holder;
  MsgList *messages = nullptr;
  EXPECT_FALSE(
      Dictionary_LoadFromBufferWork(holder.dict, c.text, false, c.defaultEncoding, &messages));
  EXPECT_EQ(Ids(messages), std::vector<std::string>{c.messageId});
  MsgList_Free(messages);
}

// In the bad values E9 announces a three-byte sequence, but t is no continuation byte. The
// encoding line counts even when it comes after the value. The last case has no encoding line, so
// the message blames the default encoding that was passed in.
INSTANTIATE_TEST_SUITE_P(
    Cases, DictionaryEncodingFailure,
    ::testing::Values(
        EncodingFailure{".encoding = \"no-such-set\"\n", 0, "msg.dictionary.unknownEncodingNoFile"},
        EncodingFailure{".encoding = \"UTF-8\"\nvmlist.encoding = \"ISO-8859-1\"\n", 0,
                        "msg.dictionary.hasEncodingNoFile"},
        EncodingFailure{".encoding = \"UTF-8\"\nbad = \"\xE9t\xE9\"\n", 0,
                        "msg.dictionary.badEncodedInputNoFile"},
        EncodingFailure{"bad = \"\xE9t\xE9\"\n.encoding = \"UTF-8\"\n", 0,
                        "msg.dictionary.badEncodedInputNoFile"},
        EncodingFailure{"plain = \"\xC3\xA9\"\n", 7, "msg.dictionary.badDefaultEncodingNoFile"}));

/* The same text reads the same whichever code-set engine is in use. */
class DictionaryEngines : public CodeSetEngineTest {
 protected:
  // Replaces the inherited TearDown without calling it, so cleanup added to the base class would
  // not run here.
  void TearDown() override { CodeSet_Init("/nonexistent"); }
};

TEST_P(DictionaryEngines, ValuesPastTheLastCodePointAreRefused) {
  // In turn: a sequence worth 0x110000, an encoded surrogate (0xD800), and a five-byte form after
  // a plain letter. No engine may let them through.
  for (const char *value : {"\xF4\x90\x80\x80", "\xED\xA0\x80", "a\xF8\x88\x80\x80\x80"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(value)));
    std::string text = std::string(".encoding = \"UTF-8\"\nv = \"") + value + "\"\n";
    DictionaryHolder holder;
    MsgList *messages = nullptr;
    EXPECT_FALSE(Dictionary_LoadFromBufferWork(holder.dict, text.c_str(), false, 0, &messages));
    EXPECT_EQ(Ids(messages), std::vector<std::string>{"msg.dictionary.badEncodedInputNoFile"});
    MsgList_Free(messages);
  }
}

TEST_P(DictionaryEngines, EveryEngineReadsKoreanText) {
  DictionaryHolder holder;
  ASSERT_TRUE(
      Dictionary_LoadFromBuffer(holder.dict, ".encoding = \"EUC-KR\"\nv = \"\xB0\xA1\"\n", false));
  // B0 A1 is the syllable U+AC00, whose UTF-8 form is EA B0 80.
  EXPECT_STREQ(Dictionary_GetAsString(holder.dict, "v"), "\xEA\xB0\x80");
  // Written back under the encoding's preferred name, which reads back alike.
  const std::string written = ToBuffer(holder.dict);
  EXPECT_EQ(written, ".encoding = \"KS_C_5601-1987\"\nv = \"\xB0\xA1\"\n");
  DictionaryHolder again;
  ASSERT_TRUE(Dictionary_LoadFromBuffer(again.dict, written.c_str(), false));
  EXPECT_STREQ(Dictionary_GetAsString(again.dict, "v"), "\xEA\xB0\x80");
}

INSTANTIATE_TEST_SUITE_P(Engines, DictionaryEngines,
                         ::testing::Values(Engine::kIcu, Engine::kFallback), EngineName);

TEST(DictionaryEncoding, WrittenEncodingNameReadsBackWhateverWasLookedUpBefore) {
  // "iso-8859-8-i" names a character set that is not supported; "ISO-8859-8-I", which differs
  // only in case, one that is. A refused file naming the first must not make the written name of
  // the second unreadable in the same process.
  DictionaryHolder refused;
  MsgList *messages = nullptr;
  EXPECT_FALSE(Dictionary_LoadFromBufferWork(refused.dict, ".encoding = \"iso-8859-8-i\"\n", false,
                                             -1, &messages));
  EXPECT_EQ(Ids(messages), std::vector<std::string>{"msg.dictionary.unknownEncodingNoFile"});
  MsgList_Free(messages);
  DictionaryHolder holder;
  ASSERT_TRUE(
      Dictionary_LoadFromBuffer(holder.dict, ".encoding = \"\xB0iso-8859-8-i\"\n# c\n", false));
  const std::string written = ToBuffer(holder.dict);
  // The comment stood after the encoding line and is now written before it, because the encoding
  // line goes below the leading comments.
  EXPECT_EQ(written, "# c\n.encoding = \"ISO-8859-8-I\"\n");
  DictionaryHolder again;
  ASSERT_TRUE(Dictionary_LoadFromBuffer(again.dict, written.c_str(), false));
  EXPECT_EQ(ToBuffer(again.dict), written);
}

TEST(DictionaryEncoding, ByteOrderMarkMakesUtf8TheDefault) {
  DictionaryHolder holder;
  // The mark wins over the default encoding 7 passed in: the result is encoding 0, UTF-8, and C3
  // A9 is read as one character. The mark itself is not written back.
  ASSERT_TRUE(Dictionary_LoadFromBufferWithEncoding(holder.dict, "\xEF\xBB\xBFv = \"\xC3\xA9\"\n",
                                                    false, 7));
  EXPECT_EQ(Dictionary_GetEncoding(holder.dict), 0);
  EXPECT_EQ(ToBuffer(holder.dict), ".encoding = \"UTF-8\"\nv = \"\xC3\xA9\"\n");
}

TEST(DictionaryEncoding, DefaultEncodingDecodesAFileWithoutAnEncodingLine) {
  DictionaryHolder holder;
  // Without a mark or an encoding line the default applies, so E9 reads as é, and the dictionary
  // keeps 8 as its encoding.
  ASSERT_TRUE(Dictionary_LoadFromBufferWithEncoding(holder.dict, "v = \"\xE9\"\n", false, 8));
  EXPECT_STREQ(Dictionary_GetAsString(holder.dict, "v"), "\xC3\xA9");
  EXPECT_EQ(Dictionary_GetEncoding(holder.dict), 8);
}

/* Other operations. */

TEST(Dictionary, DefinitionsWhoseNameCannotBeWrittenAreRefused) {
  // A name is written as it is: one that is no name of the line format would not read back,
  // and a newline in it would add lines of its own.
  DictionaryHolder holder;
  // Only the name is restricted: the blanks and the # after the equals sign are plain value text.
  ASSERT_TRUE(Dictionary_DefineOverride(holder.dict, "vm.name=a b # c"));
  // The refused names are empty, hold a blank, tab, # or line break, or start with a blank or a
  // dot. The empty text has no assignment at all, and the last two end in the middle of a UTF-8
  // sequence, one in the name and one in the value.
  for (const char *text : {"=x", "a b=x", "a\tb=x", "a#b=x", "a\nencryption.data = \"x\"=y",
                           "a\r=x", "", " a=x", ".encoding=x", "caf\xC3=x", "a=caf\xC3"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    // Cleared before the call so that a pending message can only come from this text, and again
    // after the check.
    Msg_Reset(false);
    EXPECT_FALSE(Dictionary_DefineOverride(holder.dict, text));
    EXPECT_TRUE(Msg_HasPendingMessages());
    Msg_Reset(false);
  }
  const std::string written = ToBuffer(holder.dict);
  EXPECT_EQ(written, ".encoding = \"UTF-8\"\nvm.name = \"a b # c\"\n");
  DictionaryHolder again;
  ASSERT_TRUE(Dictionary_LoadFromBuffer(again.dict, written.c_str(), false));
  // The count is one: the encoding line is not an entry.
  EXPECT_EQ(Dictionary_NumEntries(again.dict), 1);
}

TEST(Dictionary, LinesAndEntriesCanBeEditedAndListed) {
  DictionaryHolder holder;
  ASSERT_TRUE(Dictionary_LoadFromBuffer(holder.dict,
                                        "disk.a = \"1\"\nDisk.b = \"2\"\nother = \"3\"\n", false));
  // The prefix ignores case as well, so both disk.a and Disk.b go and only other is left.
  Dictionary_UnsetPrefix(holder.dict, "DISK.");
  EXPECT_EQ(Dictionary_NumEntries(holder.dict), 1);
  // The first equals sign ends the name, so the rest, a=b, is the value. Dictionary_DefineNew
  // refuses a name that exists, while Dictionary_DefineOverride replaces it, here with an empty
  // value.
  ASSERT_TRUE(Dictionary_DefineNew(holder.dict, "x=a=b"));
  EXPECT_STREQ(Dictionary_GetAsString(holder.dict, "x"), "a=b");
  EXPECT_FALSE(Dictionary_DefineNew(holder.dict, "x=c"));
  EXPECT_STREQ(Msg_GetMessagesAndReset(), "Variable \"x\" is already defined.\n");
  ASSERT_TRUE(Dictionary_DefineOverride(holder.dict, "x="));
  EXPECT_STREQ(Dictionary_GetAsString(holder.dict, "x"), "");

  // The null pointer marks the end of the list.
  const char *const header[] = {"# one", "# two", nullptr};
  Dictionary_EnsureLeadingLines(holder.dict, header);
  Dictionary_EnsureLeadingLines(holder.dict, header);  // already there: nothing added
  // The call returns true only when it adds the line, which goes above the other leading lines.
  EXPECT_TRUE(Dictionary_AddSharpBang(holder.dict, "/bin/run"));
  EXPECT_FALSE(Dictionary_AddSharpBang(holder.dict, "/bin/run"));
  EXPECT_EQ(ToBuffer(holder.dict),
            "#!/bin/run\n# one\n# two\n.encoding = \"UTF-8\"\nother = \"3\"\nx = \"\"\n");

  std::vector<std::string> seen;
  // The lambda captures nothing, so it converts to a plain function pointer; the vector reaches it
  // through the data argument.
  int count = Dictionary_Iterate(
      holder.dict,
      [](const char *name, const char *value, int index, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(std::to_string(index) + name +
                                                                 "=" + value);
      },
      &seen, false);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"0other=3", "1x="}));

  size_t size = 0;
  void *packed = Dictionary_ExportEntries(holder.dict, false, &size);
  // Only x is exported, not other, which was loaded from the text. Three zero bytes follow the
  // name: its end, the end of the empty value, and one more. The length 4 is spelled out because a
  // string built from the literal alone would stop at the first zero.
  EXPECT_EQ(std::string(static_cast<char *>(packed), size), std::string("x\0\0\0", 4));
  free(packed);
}

TEST(Dictionary, EnumGetReturnsTheChoiceOrTheDefault) {
  DictionaryHolder holder;
  ASSERT_TRUE(
      Dictionary_LoadFromBuffer(holder.dict, "m = \"FAST\"\nbad = \"odd\"\nnone = \"\"\n", false));
  const char *const choices[] = {"slow", "fast", nullptr};
  // The match ignores case and returns the spelling from the list: FAST in the text gives fast.
  // The caller frees the result, also when it is the default.
  char *value = Dictionary_GetEnumFmt(holder.dict, "slow", choices, "m");
  EXPECT_STREQ(value, "fast");
  free(value);
  value = Dictionary_GetEnumFmt(holder.dict, "slow", choices, "none");
  EXPECT_STREQ(value, "slow");
  free(value);
  Msg_Reset(false);
  value = Dictionary_GetEnumFmt(holder.dict, "slow", choices, "bad");
  EXPECT_STREQ(value, "slow");
  free(value);
  EXPECT_STREQ(Msg_GetMessagesAndReset(),
               "Value \"odd\" for variable \"bad\" is not a valid value. Using value \"slow\".\n");
}

// The two last arguments are joined with a dot, so log and fileName look up log.fileName. A
// relative value is placed in the directory of the reference file, an absolute one is returned as
// it is, and an empty or missing one gives null.
TEST(Dictionary, DerivedFileNameLiesBesideTheReference) {
  DictionaryHolder holder;
  ASSERT_TRUE(Dictionary_LoadFromBuffer(
      holder.dict, "nvram = \"vm.nvram\"\nlog.fileName = \"/abs/x.log\"\nempty = \"\"\n", false));
  char *name = Dictionary_DeriveFileName(holder.dict, "/vms/a/vm.cfg", "nvram", nullptr);
  EXPECT_STREQ(name, "/vms/a/vm.nvram");
  free(name);
  name = Dictionary_DeriveFileName(holder.dict, "/vms/a/vm.cfg", "log", "fileName");
  EXPECT_STREQ(name, "/abs/x.log");
  free(name);
  EXPECT_EQ(Dictionary_DeriveFileName(holder.dict, "/vms/a/vm.cfg", "empty", nullptr), nullptr);
  EXPECT_EQ(Dictionary_DeriveFileName(holder.dict, "/vms/a/vm.cfg", "missing", nullptr), nullptr);
}

TEST(Dictionary, LockedEncryptedDictionaryStaysAsRead) {
  DictionaryHolder holder;
  const char text[] =
      ".encoding = \"UTF-8\"\nplain = \"1\"\nencryption.keySafe = \"ostrel:key/x\"\n"
      "encryption.data = \"QUJD\"\n";
  ASSERT_TRUE(Dictionary_LoadFromBuffer(holder.dict, text, false));
  EXPECT_TRUE(Dictionary_IsEncrypted(holder.dict));
  // With no ring the unlock fails and changes nothing: the dictionary still writes exactly the
  // text it read.
  EXPECT_FALSE(Dictionary_Unlock(holder.dict, nullptr, nullptr));
  EXPECT_EQ(Dictionary_GetKeySafe(holder.dict), nullptr);
  EXPECT_EQ(ToBuffer(holder.dict), text);
  // Re-keying without a ring writes the dictionary in the clear.
  EXPECT_TRUE(Dictionary_Rekey(holder.dict, nullptr));
  EXPECT_FALSE(Dictionary_IsEncrypted(holder.dict));
  // Both encryption lines are gone, and nothing of what encryption.data held is carried over.
  EXPECT_EQ(ToBuffer(holder.dict), ".encoding = \"UTF-8\"\nplain = \"1\"\n");
}

TEST(Dictionary, WithoutTheCryptoModuleAnEncryptedDictionaryStaysLocked) {
  // This program does not link the crypto module: no key-safe services are installed, and the
  // ring below is never looked at.
  DictionaryHolder holder;
  const char text[] =
      ".encoding = \"UTF-8\"\nencryption.keySafe = \"ostrel:key/x\"\nencryption.data = \"QUJD\"\n";
  ASSERT_TRUE(Dictionary_LoadFromBuffer(holder.dict, text, false));
  // Not null, so that the refusal cannot be put down to a missing ring as in the test before.
  auto *ring = reinterpret_cast<KeySafeUserRing *>(&holder);
  EXPECT_FALSE(Dictionary_Unlock(holder.dict, nullptr, ring));
  EXPECT_TRUE(Dictionary_IsEncrypted(holder.dict));
  EXPECT_EQ(ToBuffer(holder.dict), text);
}

/* Files. */

TEST_F(DictionaryFile, LoadReportsMissingFilesAndDirectories) {
  DictionaryHolder holder;
  MsgList *messages = nullptr;
  // Both calls add to the same list, so it must hold two messages at the end, one for the missing
  // file and one for the directory.
  EXPECT_FALSE(Dictionary_LoadWork(holder.dict, Path("none").c_str(), true, 0, &messages));
  EXPECT_FALSE(Dictionary_LoadWork(holder.dict, dir_.c_str(), true, 0, &messages));
  EXPECT_EQ(Ids(messages).size(), 2u);
  MsgList_Free(messages);
  EXPECT_FALSE(Dictionary_Load(holder.dict, Path("none").c_str()));
  std::string rendered = Msg_GetMessagesAndReset();
  EXPECT_EQ(rendered, "Cannot open file \"" + Path("none") + "\": " + strerror(ENOENT) + ".\n");
}

TEST_F(DictionaryFile, MergeAddsToTheEntries) {
  WriteFile(Path("a"), "a = \"1\"\n");
  WriteFile(Path("b"), "b = \"2\"\n");
  DictionaryHolder holder;
  ASSERT_TRUE(Dictionary_Load(holder.dict, Path("a").c_str()));
  ASSERT_TRUE(Dictionary_LoadMerge(holder.dict, Path("b").c_str()));
  EXPECT_EQ(Dictionary_NumEntries(holder.dict), 2);
  // A plain load discards what was there, so only b is left, while the merge before it kept a.
  ASSERT_TRUE(Dictionary_Load(holder.dict, Path("b").c_str()));
  EXPECT_EQ(Dictionary_NumEntries(holder.dict), 1);
}

TEST_F(DictionaryFile, WriteReplacesTheFileKeepingModeAndLinks) {
  std::string path = Path("info");
  WriteFile(path, ".encoding = \"UTF-8\"\nold = \"1\"\n");
  // An unusual mode, so that the check below can tell a kept mode from the default of a newly
  // created file.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(symlink(path.c_str(), Path("link").c_str()), 0);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  DictionaryHolder holder;
  ASSERT_TRUE(Dictionary_Load(holder.dict, Path("link").c_str()));
  Dictionary_SetInt32Fmt(holder.dict, 2, "old");
  ASSERT_TRUE(Dictionary_WriteToFile(holder.dict, Path("link").c_str()));

  struct stat after;
  // lstat looks at the link itself. Had the rename gone to the link's own path, a regular file
  // would now stand in its place.
  ASSERT_EQ(lstat(Path("link").c_str(), &after), 0);
  EXPECT_TRUE(S_ISLNK(after.st_mode));
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file was renamed into place
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(path), ".encoding = \"UTF-8\"\nold = \"2\"\n");
  // The name with a tilde is the temporary file, which must be gone after the rename.
  EXPECT_FALSE(std::filesystem::exists(path + "~"));
}

TEST_F(DictionaryFile, NewFileIsCreated) {
  DictionaryHolder holder;
  Dictionary_SetStringFmt(holder.dict, "v", "k");
  Dictionary_SetEncodingRaw(holder.dict, 0);
  ASSERT_TRUE(Dictionary_Write(holder.dict, Path("new").c_str()));
  EXPECT_EQ(ReadFile(Path("new")), ".encoding = \"UTF-8\"\nk = \"v\"\n");
}

TEST_F(DictionaryFile, WriteIntoAMissingDirectoryFailsWithAMessage) {
  DictionaryHolder holder;
  Dictionary_SetStringFmt(holder.dict, "v", "k");
  Msg_Reset(false);
  EXPECT_FALSE(Dictionary_WriteToFile(holder.dict, Path("no/such/file").c_str()));
  EXPECT_TRUE(Msg_HasPendingMessages());
  Msg_Reset(false);
}

TEST_F(DictionaryFile, CarriageReturnsReadAlikeFromFileAndBufferAndSurviveARewrite) {
  // Carriage returns inside a value, a comment and a name, before a newline, and at the very end
  // of the text without one.
  const char *const texts[] = {
      ".encoding = \"UTF-8\"\na = \"x\ry\"\n",
      ".encoding = \"UTF-8\"\n# c\r",
      ".encoding = \"UTF-8\"\n# c\r\r\nb = \"2\"\r",
      ".encoding = \"UTF-8\"\r\na = \"1\"\r\nb = 2\r\n\r\n",
      ".encoding = \"UTF-8\"\n# a\rb\nx\ry = \"1\"\n\r",
  };
  const std::string path = Path("cr.cfg");
  for (const char *text : texts) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    DictionaryHolder fromBuffer;
    ASSERT_TRUE(Dictionary_LoadFromBuffer(fromBuffer.dict, text, false));
    WriteFile(path, text);
    DictionaryHolder fromFile;
    ASSERT_TRUE(Dictionary_Load(fromFile.dict, path.c_str()));
    // The buffer's output is the reference that each later reading, from a file or from a buffer,
    // must match.
    const std::string read = ToBuffer(fromBuffer.dict);
    EXPECT_EQ(ToBuffer(fromFile.dict), read);
    EXPECT_EQ(Dictionary_NumEntries(fromFile.dict), Dictionary_NumEntries(fromBuffer.dict));

    // What was read is kept through a write and a read, from a file and from a buffer.
    ASSERT_TRUE(Dictionary_WriteToFile(fromFile.dict, path.c_str()));
    DictionaryHolder reread;
    ASSERT_TRUE(Dictionary_Load(reread.dict, path.c_str()));
    EXPECT_EQ(ToBuffer(reread.dict), read);
    DictionaryHolder rereadBuffer;
    ASSERT_TRUE(Dictionary_LoadFromBuffer(rereadBuffer.dict, read.c_str(), false));
    EXPECT_EQ(ToBuffer(rereadBuffer.dict), read);
  }
  DictionaryHolder holder;
  // The loop only compares readings with each other; this pins down the value itself, with its
  // carriage return intact.
  ASSERT_TRUE(Dictionary_LoadFromBuffer(holder.dict, texts[0], false));
  char *value = Dictionary_GetStringFmt(holder.dict, nullptr, "a");
  EXPECT_STREQ(value, "x\ry");
  free(value);
}

TEST_F(DictionaryFile, FailedDirectorySyncAfterTheRenameKeepsTheNewFile) {
  // Once the rename is done, the only copy of the content is the new file: it must stay, for a
  // new file and for one that existed, while the failure is still reported.
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed);
    std::string path = Path(existed ? "old" : "new");
    if (existed) {
      WriteFile(path, ".encoding = \"UTF-8\"\nk = \"old\"\n");
    }
    DictionaryHolder holder;
    Dictionary_SetStringFmt(holder.dict, "new", "k");
    Dictionary_SetEncodingRaw(holder.dict, 0);
    // Declared inside the loop, so the spy ends with each round and does not affect the WriteFile
    // of the next.
    fsyncspy::Scope spy;
    spy.FailDirectorySyncs(EIO);
    Msg_Reset(false);
    EXPECT_FALSE(Dictionary_WriteToFile(holder.dict, path.c_str()));
    EXPECT_TRUE(Msg_HasPendingMessages());
    Msg_Reset(false);
    // The write returned false, yet the new content is in place. A failed write therefore does not
    // prove that the old file is still there.
    EXPECT_EQ(ReadFile(path), ".encoding = \"UTF-8\"\nk = \"new\"\n");
    EXPECT_FALSE(std::filesystem::exists(path + "~"));
  }
}

TEST_F(DictionaryFile, FailedWriteOfANewFileLeavesNothing) {
  // The write fails before the rename (the temporary name is taken by a directory): the empty
  // file the open created goes again.
  std::string path = Path("new");
  ASSERT_EQ(mkdir((path + "~").c_str(), 0700), 0);
  // A directory that is not empty cannot be removed with unlink or rmdir, so the temporary name
  // stays taken.
  ASSERT_EQ(mkdir((path + "~/inside").c_str(), 0700), 0);
  DictionaryHolder holder;
  Dictionary_SetStringFmt(holder.dict, "v", "k");
  Msg_Reset(false);
  EXPECT_FALSE(Dictionary_WriteToFile(holder.dict, path.c_str()));
  Msg_Reset(false);
  EXPECT_FALSE(std::filesystem::exists(path));
}

/* In a child: rewrites path with a value too big for the file-size limit; exits 0 when the write
 * failed with a message. */
void RewriteOverTheSizeLimit(const std::string &path) {
  // By default this signal ends the process; when it is ignored, a write beyond the limit fails
  // with an error that the code under test can report.
  signal(SIGXFSZ, SIG_IGN);
  // 64 bytes are enough for the old file, which has 30, but not for a value of 500 characters. The
  // limit holds for the whole process, which is why this runs in a child.
  struct rlimit limit = {64, 64};
  setrlimit(RLIMIT_FSIZE, &limit);
  Dictionary *dict = Dictionary_Create();
  Dictionary_Load(dict, path.c_str());
  Dictionary_SetStringFmt(dict, std::string(500, 'x').c_str(), "old");
  bool written = Dictionary_WriteToFile(dict, path.c_str());
  std::string messages = Msg_GetMessagesAndReset();
  // The exit status is all the parent sees, so it is 0 only if the write failed and the message
  // mentions the configuration file.
  exit(!written && messages.find("configuration file") != std::string::npos ? 0 : 1);
}

TEST_F(DictionaryFile, FailedWriteIsReportedAndLeavesTheOldFile) {
  std::string path = Path("big");
  const std::string old = ".encoding = \"UTF-8\"\nold = \"1\"\n";
  WriteFile(path, old);
  // The write hits the file-size limit: it must fail, and the old file must stay whole.
  EXPECT_EXIT(RewriteOverTheSizeLimit(path), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_FALSE(std::filesystem::exists(path + "~"));
}

TEST_F(DictionaryFile, OpenDescriptorLoadsAndWrites) {
  std::string path = Path("open");
  WriteFile(path, "# keep\na = \"1\"\n");
  FileIODescriptor file;
  FileIO_Init(&file);
  ASSERT_EQ(FileIO_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN), FILEIO_SUCCESS);
  DictionaryHolder holder;
  // The text has no encoding line, so encoding 0, UTF-8, is passed as the default and written out
  // below.
  ASSERT_TRUE(Dictionary_LoadFromOpenFileWithEncoding(holder.dict, &file, 0));
  Dictionary_SetInt32Fmt(holder.dict, 2, "a");
  MsgList *messages = nullptr;
  ASSERT_TRUE(Dictionary_WriteToOpenFile(holder.dict, &file, &messages));
  EXPECT_EQ(messages, nullptr);
  // The descriptor now reads the new content.
  DictionaryHolder again;
  ASSERT_TRUE(Dictionary_LoadFromOpenFile(again.dict, &file));
  EXPECT_EQ(Dictionary_GetInt32Fmt(again.dict, 0, "a"), 2);
  FileIO_Close(&file);
  // The encoding line is added below the leading comment, which stays first.
  EXPECT_EQ(ReadFile(path), "# keep\n.encoding = \"UTF-8\"\na = \"2\"\n");
}

TEST_F(DictionaryFile, MakeExecutableAddsExecuteWhereReadIs) {
  std::string path = Path("vm");
  WriteFile(path, "");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(Dictionary_MakeExecutable(path.c_str()));
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // Each class that may read may now also execute: 6 becomes 7 for the owner, 4 becomes 5 for the
  // group, and 0 stays 0 for others.
  EXPECT_EQ(status.st_mode & 07777, 0750u);
  EXPECT_FALSE(Dictionary_MakeExecutable(Path("none").c_str()));
}

}  // namespace
