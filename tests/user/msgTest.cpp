/*
 * Checks the message API through its observable results: rendered pending text, posted messages,
 * answers to questions and hints, progress calls, formatted sizes and translated strings. Most
 * tests use a fixture that installs recording callbacks; a test calls a Msg_ function and then
 * compares the global records or the returned text. The callbacks receive no context argument, so
 * the records have to live at namespace scope and be reset before use. Tests that need preferences
 * or dictionaries write them into the private temporary directory and load them before the message
 * calls that depend on them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../lib/config/preferenceInt.h"
#include "dictionaryTestSupport.h"
#include "err.h"
#include "logToStderr.h"
#include "msg.h"
#include "msgList.h"
#include "preference.h"
#include "util.h"

namespace {

/* What the callbacks saw. */
struct Seen {
  std::vector<std::string> posts;  // "severity|id|text"
  std::vector<unsigned> replies;   // question replies to give, in order
  int questionsAsked = 0;
  std::vector<int> percents;
};
Seen seen;

// The severity is written as its number, so MSG_ERROR appears as "3|" and MSG_INFO as "0|" in the
// expected strings.
void RecordPost(int severity, const char *id, const char *text) {
  seen.posts.push_back(std::to_string(severity) + "|" + id + "|" + text);
}

// Replies are reused in a cycle: {5} answers 5 each time, {5, 0} answers 5 and then 0. The list
// must not be empty when a question arrives, because its size is the divisor of the modulo.
unsigned ScriptedQuestion(const char *const *, int, const char *, const char *) {
  unsigned reply = seen.replies[seen.questionsAsked % seen.replies.size()];
  seen.questionsAsked++;
  return reply;
}

// Returning false means the user has not cancelled.
bool RecordProgress(const char *, const char *, int percent, bool) {
  seen.percents.push_back(percent);
  return false;
}

int HintCalled(bool, const char *, const char *) {
  return MSG_HINT_OK;
}

/* Messages with recording callbacks and preferences from a private host file. */
class MsgTest : public TempDirTest {
 protected:
  // The base class goes first because it creates the directory that Path refers to. seen is global
  // and outlives each fixture object, so it is reset here to keep one test's records out of the
  // next.
  void SetUp() override {
    TempDirTest::SetUp();
    seen = Seen{};
    MsgCallbacks callbacks{};
    callbacks.post = RecordPost;
    callbacks.question = ScriptedQuestion;
    callbacks.progress = RecordProgress;
    callbacks.hint = HintCalled;
    Msg_SetCallbacks(&callbacks);
  }

  // The hooks point into members of this fixture, so they are removed before the object goes away.
  // The directory with the host file is deleted last, after the preferences have been shut down.
  void TearDown() override {
    Msg_Exit();
    Preference_Exit();
    PreferenceSetTestHooks(nullptr);
    TempDirTest::TearDown();
  }

  /* Initialises preferences from a host defaults file holding text. */
  void Preferences(const std::string &text) {
    WriteFile(Path("host.config"), text);
    hostFile_ = Path("host.config");
    // The hooks keep a raw pointer to the path, which is why the string is a member and not a
    // local: it must stay unchanged while the hooks are installed.
    hooks_ = {hostFile_.c_str(), 0};
    PreferenceSetTestHooks(&hooks_);
    // A failure here returns only from this helper; the calling test carries on.
    ASSERT_TRUE(Preference_InitDefault());
  }

  std::string hostFile_;
  PreferenceTestHooks hooks_{};
};

// Each message ends in exactly one newline in the result, whether its format has one ("First
// %d\n") or not ("Second %s"). An argument that carries an id of its own is rendered without it
// too.
TEST_F(MsgTest, RenderedMessagesCarryNoIds) {
  Msg_Append(MSG_MAGIC "(msg.test.one)First %d\n", 1);
  Msg_Append(MSG_MAGIC "(msg.test.two)Second %s", MSG_MAGIC "(msg.test.inner)inner");
  Msg_AppendStr("plain text");
  EXPECT_TRUE(Msg_HasPendingMessages());
  EXPECT_STREQ(Msg_GetMessages(), "First 1\nSecond inner\nplain text\n");
  // The same text comes back a second time because Msg_GetMessages leaves the list in place; only
  // the resetting variant empties it.
  EXPECT_STREQ(Msg_GetMessagesAndReset(), "First 1\nSecond inner\nplain text\n");
  EXPECT_FALSE(Msg_HasPendingMessages());
  EXPECT_STREQ(Msg_GetMessagesAndReset(), "");
}

// The expected text is built from Locale_StrError, not spelled out, so the test does not depend on
// the system's wording for ENOENT.
TEST_F(MsgTest, ErrnoArgumentIsShownAsItsText) {
  Msg_Append(MSG_MAGIC "(msg.test.errno)Cannot open: %s.", Err_ErrnoToString(ENOENT));
  char *text = Locale_StrError(ENOENT);
  EXPECT_EQ(std::string(Msg_GetMessagesAndReset()), "Cannot open: " + std::string(text) + ".\n");
  free(text);
}

// Everything pending goes out in a single post: "one" was only appended earlier, yet it arrives
// together with "two x". The id handed over is that of the last message.
TEST_F(MsgTest, PostHandsTheListToTheCallbackAndEmptiesIt) {
  Msg_Append(MSG_MAGIC "(msg.test.first)one");
  Msg_AppendAndPost(MSG_ERROR, MSG_MAGIC "(msg.test.second)two %s", "x");
  ASSERT_EQ(seen.posts.size(), 1u);
  EXPECT_EQ(seen.posts[0], "3|msg.test.second|one\ntwo x\n");
  EXPECT_FALSE(Msg_HasPendingMessages());

  MsgList *list = MsgList_Create(MSG_MAGIC "(msg.test.list)listed");
  Msg_PostList(MSG_INFO, list);
  // Posting leaves the list with the caller, who still has to free it.
  MsgList_Free(list);
  ASSERT_EQ(seen.posts.size(), 2u);
  EXPECT_EQ(seen.posts[1], "0|msg.test.list|listed\n");
}

// Together with the next test this pins the limit: MSG_MAX_ID characters pass, one more ends the
// process.
TEST_F(MsgTest, IdOfMaximumLengthIsAccepted) {
  std::string id(MSG_MAX_ID, 'i');
  std::string text = std::string(MSG_MAGIC "(") + id + ")text";
  Msg_AppendStr(text.c_str());
  EXPECT_STREQ(Msg_GetMessagesAndReset(), "text\n");
  char *copy = Msg_GetString(text.c_str());
  EXPECT_STREQ(copy, "text");
  free(copy);
}

TEST_F(MsgTest, LongerIdEndsTheProcess) {
  std::string text = std::string(MSG_MAGIC "(") + std::string(MSG_MAX_ID + 1, 'i') + ")text";
  // The statement runs in a child process, so the abort does not take the test program down; the
  // second argument is matched against the child's standard error.
  EXPECT_DEATH(Msg_AppendStr(text.c_str()), "NOT_IMPLEMENTED");
}

// The preference key is "answer." followed by the message id. The pending list is emptied although
// the post callback is not called.
TEST_F(MsgTest, ConfiguredAnswerShowsNothing) {
  Preferences("answer.msg.test.answered = \"ok\"\n");
  Msg_AppendAndPost(MSG_WARNING, MSG_MAGIC "(msg.test.answered)Not shown");
  EXPECT_TRUE(seen.posts.empty());
  EXPECT_FALSE(Msg_HasPendingMessages());
}

TEST_F(MsgTest, NoOkHidesAllButErrors) {
  Preferences("msg.noOK = \"TRUE\"\n");
  TestLogToStderr();
  testing::internal::CaptureStderr();
  Msg_AppendAndPost(MSG_WARNING, MSG_MAGIC "(msg.test.warn)Careful");
  // The capture ends before the error is posted, so this log covers the warning alone.
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(seen.posts.empty());
  EXPECT_NE(log.find("MSG: Careful\n"), std::string::npos);
  Msg_AppendAndPost(MSG_ERROR, MSG_MAGIC "(msg.test.err)Broken");
  ASSERT_EQ(seen.posts.size(), 1u);
  EXPECT_EQ(seen.posts[0], "3|msg.test.err|Broken\n");
}

// With two buttons the valid replies are 0 and 1, so 5 is rejected. Two rejected replies give the
// default 1; a rejected 5 followed by 0 gives 0. Either way the question is asked twice.
TEST_F(MsgTest, QuestionIsAskedAgainOnceThenTheDefaultIsTaken) {
  const char *const buttons[] = {MSG_MAGIC "(button.yes)_Yes", MSG_MAGIC "(button.no)_No", nullptr};
  seen.replies = {5};
  EXPECT_EQ(Msg_Question(buttons, 1, MSG_MAGIC "(msg.test.q)Go on?"), 1u);
  EXPECT_EQ(seen.questionsAsked, 2);

  // Resetting the counter as well makes the new script start at its first reply.
  seen = Seen{};
  seen.replies = {5, 0};
  EXPECT_EQ(Msg_Question(buttons, 1, MSG_MAGIC "(msg.test.q)Go on?"), 0u);
  EXPECT_EQ(seen.questionsAsked, 2);
  EXPECT_FALSE(Msg_HasPendingMessages());
}

// The configured "no" selects index 1 although the default is 0. For an id without a configured
// answer, msg.autoAnswer yields the default passed in: 0 for msg.test.other, 1 for
// msg.test.unknown.
TEST_F(MsgTest, AnswersComeFromPreferencesWithoutAsking) {
  Preferences("answer.msg.test.q = \"no\"\nmsg.autoAnswer = \"TRUE\"\n");
  const char *const buttons[] = {MSG_MAGIC "(button.yes)_Yes", MSG_MAGIC "(button.no)_No", nullptr};
  seen.replies = {0};
  EXPECT_EQ(Msg_Question(buttons, 0, MSG_MAGIC "(msg.test.q)Go on?"), 1u);
  EXPECT_EQ(Msg_Question(buttons, 0, MSG_MAGIC "(msg.test.other)Other?"), 0u);
  EXPECT_EQ(seen.questionsAsked, 0);
  int reply = -1;
  EXPECT_EQ(MsgIsAnswered(buttons, 1, "msg.test.q", &reply), MSG_ANSWERED_CONFIGURED);
  EXPECT_EQ(reply, 1);
  EXPECT_EQ(MsgIsAnswered(buttons, 1, "msg.test.unknown", &reply), MSG_ANSWERED_AUTOMATIC);
  EXPECT_EQ(reply, 1);
}

TEST_F(MsgTest, HintAnswers) {
  EXPECT_EQ(Msg_Hint(true, MSG_MAGIC "(msg.test.hint)Look"), MSG_HINT_OK);
  // Messages and preferences are both shut down first, so that the next hint works from the new
  // host file and not from state left by the hint above.
  Msg_Exit();
  Preference_Exit();
  Preferences("answer.msg.test.hint = \"Cancel\"\n");
  EXPECT_EQ(Msg_Hint(true, MSG_MAGIC "(msg.test.hint)Look"), MSG_HINT_CANCEL);
}

// Step 1 of 4 at 50 percent is (1 * 100 + 50) / 4 = 37.5, reported as 37. With zero steps there is
// nothing to scale by, and 30 is passed through unchanged.
TEST_F(MsgTest, ScaledProgressMapsTheStepOntoTheWhole) {
  Msg_ProgressScaled(50, 1, 4, false);
  Msg_ProgressScaled(101, 1, 4, false);  // ignored
  Msg_ProgressScaled(30, 0, 0, false);
  EXPECT_EQ(seen.percents, (std::vector<int>{37, 30}));
}

/* What the progress slots saw: "slot|id|text|percent|flag" per call. */
std::vector<std::string> progressCalls;
// Only its address matters: it is the handle the lazy callbacks return and later recognise as "h".
int lazyHandle = 0;

// Msg_Progress calls the text slot and then the list slot, and Msg_LazyProgressStart does the same
// with its pair, while the lazy update and end calls use one slot each. The lambdas capture
// nothing so that they convert to plain function pointers.
TEST_F(MsgTest, ProgressAndLazyProgressReachTheirSlots) {
  progressCalls.clear();
  MsgCallbacks callbacks{};
  callbacks.progress = [](const char *id, const char *text, int percent, bool cancellable) {
    progressCalls.push_back(std::string("2|") + id + "|" + text + "|" + std::to_string(percent) +
                            "|" + (cancellable ? "c" : "-"));
    return percent >= 90; /* the user cancels late */
  };
  callbacks.progressList = [](MsgList *messages, int percent, bool) {
    progressCalls.push_back(std::string("9|") + (messages != nullptr ? messages->id : "none") +
                            "|" + std::to_string(percent));
    return false;
  };
  callbacks.lazyProgressStart = [](const char *id, const char *text, bool allowCancel) -> void * {
    progressCalls.push_back(std::string("4|") + id + "|" + text + "|" + (allowCancel ? "c" : "-"));
    return &lazyHandle;
  };
  callbacks.lazyProgressStartList = [](MsgList *messages) -> void * {
    progressCalls.push_back(std::string("11|") + messages->id);
    return &lazyHandle;
  };
  callbacks.lazyProgress = [](void *handle, const char *id, const char *text, bool allowCancel,
                              int percent) {
    progressCalls.push_back(std::string("5|") + (handle == &lazyHandle ? "h" : "?") + "|" + id +
                            "|" + text + "|" + std::to_string(percent) + "|" +
                            (allowCancel ? "c" : "-"));
    return percent != 66;
  };
  callbacks.lazyProgressEnd = [](void *handle) {
    progressCalls.push_back(std::string("6|") + (handle == &lazyHandle ? "h" : "?"));
  };
  Msg_SetCallbacks(&callbacks);

  EXPECT_FALSE(Msg_Progress(40, true, "@&!*@*@(msg.copy)Copying %s", "disk.plax"));
  // At 95 the text slot reports a cancel and the list slot does not; the cancel must still reach
  // the caller.
  EXPECT_TRUE(Msg_Progress(95, false, "@&!*@*@(msg.copy)Copying %s", "disk.plax"));
  void *handle = Msg_LazyProgressStart(true, "@&!*@*@(msg.lazy)Working on %d", 3);
  EXPECT_EQ(handle, &lazyHandle);
  EXPECT_TRUE(Msg_LazyProgress(handle, false, 10, "@&!*@*@(msg.lazy)Working on %d", 3));
  EXPECT_FALSE(Msg_LazyProgress(handle, true, 66, "@&!*@*@(msg.lazy)Working on %d", 3));
  Msg_LazyProgressEnd(handle);
  EXPECT_EQ(progressCalls,
            (std::vector<std::string>{"2|msg.copy|Copying disk.plax\n|40|c", "9|msg.copy|40",
                                      "2|msg.copy|Copying disk.plax\n|95|-", "9|msg.copy|95",
                                      "4|msg.lazy|Working on 3\n|c", "11|msg.lazy",
                                      "5|h|msg.lazy|Working on 3\n|10|-",
                                      "5|h|msg.lazy|Working on 3\n|66|c", "6|h"}));
  EXPECT_FALSE(Msg_HasPendingMessages()) << "progress leaves no messages behind";

  /* Without the lazy slots nothing is started and nothing is called. */
  progressCalls.clear();
  MsgCallbacks plain{};
  // The ordinary progress slot stays installed, so an empty record also shows that lazy progress
  // does not fall back to it.
  plain.progress = callbacks.progress;
  Msg_SetCallbacks(&plain);
  EXPECT_EQ(Msg_LazyProgressStart(false, "@&!*@*@(msg.lazy)Working"), nullptr);
  Msg_LazyProgress(nullptr, false, 5, "@&!*@*@(msg.lazy)Working");
  Msg_LazyProgressEnd(nullptr);
  EXPECT_TRUE(progressCalls.empty());
}

struct SizeCase {
  uint64_t bytes;
  const char *text;
};

TEST_F(MsgTest, SizesAreShownInTheirUnit) {
  // Units change at powers of 1024: 1023 is still bytes, 1536 / 1024 gives 1.5 KB, and 3 * 2^39 is
  // 1.5 * 2^40, hence 1.5 TB. The large values need the uint64_t operand because 3 << 30 does not
  // fit a 32-bit int.
  const SizeCase cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KB"},
      {1536, "1.5 KB"},
      {1 << 20, "1 MB"},
      {uint64_t{3} << 30, "3 GB"},
      {uint64_t{3} << 39, "1.5 TB"},
  };
  for (const SizeCase &c : cases) {
    char *text = Msg_FormatSize(c.bytes);
    EXPECT_STREQ(text, c.text) << c.bytes;
    free(text);
  }
}

TEST_F(MsgTest, MessageDictionaryTranslates) {
  WriteFile(Path("fr.lexm"),
            ".encoding = \"UTF-8\"\n"
            "msg.test.hello = \"Bonjour %s\"\n"
            "msg.test.word = \"monde\"\n"
            "msg.test.bad = \"%d entries\"\n"
            "button.cancel = \"_Annuler\"\n");
  ASSERT_TRUE(Msg_LoadDictionary("fr", Path("fr.lexm").c_str()));
  char *locale = Msg_GetLocale();
  EXPECT_STREQ(locale, "fr");
  free(locale);
  // Both the format and the argument carry ids, and each is looked up on its own: "Bonjour %s"
  // receives "monde".
  char *text = Msg_Format(MSG_MAGIC "(msg.test.hello)Hello %s", MSG_MAGIC "(msg.test.word)world");
  EXPECT_STREQ(text, "Bonjour monde");
  free(text);
  // A translation that does not fit the arguments falls back to the English text.
  text = Msg_Format(MSG_MAGIC "(msg.test.bad)%s entries", "some");
  EXPECT_STREQ(text, "some entries");
  free(text);
  // The plain button text drops the underscore of "_Annuler".
  text = Msg_GetPlainButtonText(MSG_MAGIC "(button.cancel)Cancel");
  EXPECT_STREQ(text, "Annuler");
  free(text);
  text = Msg_GetStringSafe("no id");
  EXPECT_STREQ(text, "no id");
  free(text);
  Msg_Append(MSG_MAGIC "(msg.test.hello)Hello %s", "toi");
  EXPECT_STREQ(Msg_GetMessagesAndReset(), "Bonjour toi\n");
}

// The catalogue is found as messages/<locale>/<name>.lexm below the given directory.
TEST_F(MsgTest, SetLocaleLoadsTheCatalogueOfTheDirectory) {
  std::filesystem::create_directories(Path("messages/de"));
  WriteFile(Path("messages/de/tool.lexm"), "msg.test.hello = \"Hallo\"\n");
  Msg_SetLocaleEx("de", "tool", dir_.c_str());
  char *text = Msg_GetString(MSG_MAGIC "(msg.test.hello)Hello");
  EXPECT_STREQ(text, "Hallo");
  free(text);
  // A locale without a catalogue changes nothing.
  Msg_SetLocaleEx("xx", "tool", dir_.c_str());
  char *locale = Msg_GetLocale();
  EXPECT_STREQ(locale, "de");
  free(locale);
  Msg_SetLocale(nullptr, "tool");
  EXPECT_EQ(Msg_GetLocale(), nullptr);
}

// The text becomes the argument of a "%s" format, so the "%d" inside it is printed as it stands
// and does not consume an argument.
TEST(MsgListForMessages, TextWithoutAnIdIsALiteralMessage) {
  MsgList *list = MsgList_Create("100%d sure");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->id, "msg.literal");
  EXPECT_STREQ(list->format, "%s");
  char *text = MsgList_ToString(list);
  EXPECT_STREQ(text, "100%d sure\n");
  free(text);
  // Numbered arguments may be used out of order: %2$s takes "x" before %1$d takes 7. The cast
  // comes before the shift because an int cannot be shifted by 40. 2.25 is exact in binary, and
  // the tie rounds to the even digit, 2.2.
  MsgList_Append(&list->next, MSG_MAGIC "(msg.test.b)%2$s-%1$d %3$lld %4$.3s %5$.1f", 7, "x",
                 static_cast<long long>(1) << 40, "abcdef", 2.25);
  MsgList *copy = MsgList_Copy(list);
  // The original is freed before the copy is rendered, so the copy must own its ids, formats and
  // arguments.
  MsgList_Free(list);
  text = MsgList_ToString(copy);
  EXPECT_STREQ(text, "100%d sure\nx-7 1099511627776 abc 2.2\n");
  free(text);
  EXPECT_STREQ(MsgList_GetLastId(copy), "msg.test.b");
  MsgList_Free(copy);
}

// The format mixes a numbered specifier with an unnumbered one, which is not accepted.
TEST(MsgListForMessagesDeathTest, BadFormatEndsTheProcess) {
  EXPECT_DEATH(MsgList_Free(MsgList_Create(MSG_MAGIC "(msg.test.bad)%1$s %s", "a", "b")), "");
}

// This uses no fixture, so no recording callbacks get in the way. The closing Msg_Exit drops the
// state created here before another test runs.
TEST(MsgConsole, DefaultPostWritesTheTitleAndTextToStandardError) {
  Msg_Exit();  // the next use starts with the console callbacks
  testing::internal::CaptureStderr();
  Msg_AppendAndPost(MSG_WARNING, MSG_MAGIC "(msg.test.console)Disk is %s", "full");
  std::string output = testing::internal::GetCapturedStderr();
  EXPECT_NE(output.find("\nQorDivuVov Warning:\nDisk is full\n\n"), std::string::npos);
  Msg_Exit();
}

// The overlay works slot by slot: own sets only post, so question still resolves to the fixture's
// callback. The single recorded entry shows that the thread's post replaces RecordPost instead of
// running beside it, and Msg_ThreadExit brings RecordPost back.
TEST_F(MsgTest, ThreadCallbacksOverlayTheInstalledOnes) {
  MsgCallbacks own{};
  own.post = [](int, const char *, const char *text) {
    seen.posts.push_back(std::string("own:") + text);
  };
  Msg_SetThreadCallbacks(&own);
  MsgCallbacks inForce;
  Msg_GetCallbacks(&inForce);
  EXPECT_EQ(inForce.post, own.post);
  EXPECT_EQ(inForce.question, &ScriptedQuestion);
  Msg_AppendAndPost(MSG_INFO, MSG_MAGIC "(msg.test.t)hi");
  EXPECT_EQ(seen.posts, std::vector<std::string>{"own:hi\n"});
  Msg_ThreadExit();
  Msg_GetCallbacks(&inForce);
  EXPECT_EQ(inForce.post, &RecordPost);
}

}  // namespace
