/*
 * User-facing messages: per-thread pending lists, posting through callbacks, questions, hints,
 * progress and localisation through a message dictionary.
 */
#include "msg.h"

#include <pthread.h>
#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dictionary.h"
#include "err.h"
#include "errTable.h"
#include "log.h"
#include "msgList.h"
#include "panic.h"
#include "preference.h"
#include "productState.h"
#include "str.h"
#include "unicodeTypes.h"
#include "userlock.h"
#include "util.h"

// Gathers messages in a pending list for each thread; a post, question or hint takes the whole
// list, delivers it and frees it. Preferences are asked first and may answer in the user's place;
// otherwise the callbacks in force receive the text, the console versions being the initial ones.
// Text is translated by message id and falls back to the English in the program. Two locks guard
// the shared state, msgLock and msgThreadLock; where both are held, msgLock is taken first.
// Callbacks run with neither held, so they may call back into this module.
const char *const Msg_Severities[MSG_NUM_SEVERITIES] = {
    MSG_MAGIC "(msg.msg.info)Information",
    MSG_MAGIC "(msg.msg.info)Information",
    MSG_MAGIC "(msg.msg.warning)Warning",
    MSG_MAGIC "(msg.msg.error)Error",
    MSG_MAGIC "(msg.msg.configEditor)Configuration editor",
    nullptr,
    nullptr,
    nullptr,
    MSG_MAGIC "(msg.msg.homePageInfo)Home page information",
};

// A button's index is its reply value, here 0 for OK and 1 for Cancel in the next array. The null
// entry ends the array, and loops over buttons depend on it.
const char *const Msg_OKButtons[] = {MSG_MAGIC "(button.ok)OK", nullptr};
const char *const Msg_OKCancelButtons[] = {MSG_MAGIC "(button.ok)OK",
                                           MSG_MAGIC "(button.cancel)Cancel", nullptr};

namespace {

// Upper limit on the button texts MsgLocaliseButtons produces.
constexpr int kMaxButtons = 9;
constexpr const char *kDashes40 = "----------------------------------------\n";

void MsgConsolePost(int severity, const char *id, const char *text);
unsigned MsgConsoleQuestion(const char *const *buttonTexts, int defaultAnswer, const char *id,
                            const char *text);
bool MsgConsoleProgress(const char *id, const char *text, int percent, bool cancellable);
int MsgConsoleHint(bool okCancel, const char *id, const char *text);

// What one thread owns: its callback overrides, where a null member means the installed callback
// applies, and its pending messages. Head and tail are either both null or both set.
struct MsgThreadRecord {
  MsgCallbacks callbacks{};
  MsgList *head = nullptr;
  MsgList *tail = nullptr;
};

// Process-wide state, created on first use by MsgGetState and deleted by Msg_Exit.
struct MsgState {
  MsgCallbacks installed{};
  char *locale = nullptr;
  Dictionary *dictionary = nullptr;
  // True while titles matches the current dictionary. Code that changes the dictionary must clear
  // it, or Msg_Post goes on using titles in the old language.
  bool titlesLocalised = false;
  std::string titles[MSG_NUM_SEVERITIES];
  // Guarded by msgThreadLock. Elements of an unordered_map keep their address when others are
  // added or removed, which lets MsgGetThreadRecord hand out pointers.
  std::unordered_map<pthread_t, MsgThreadRecord> threads;
  // Backs the pointer returned by Msg_GetMessagesAndReset; the next member does the same for
  // Msg_GetMessages.
  std::string messagesAndReset;
  std::string messages;
};

/* "msgLock": the installed callbacks, the locale, the message dictionary and the titles. */
std::atomic<MXUserExclLock *> msgLockSlot{nullptr};

// The lock is created on first use, and the slot keeps it for later calls.
MXUserExclLock *MsgLock() {
  return MXUser_CreateSingletonExclLock(&msgLockSlot, "msgLock", 0xFEFFFFFF);
}

// Holds msgLock for the length of a scope, so early returns release it too. Copying is disabled
// because a copy would release the lock a second time.
class MsgLockGuard {
 public:
  MsgLockGuard() : lock_(MsgLock()) { MXUser_AcquireExclLock(lock_); }
  ~MsgLockGuard() { MXUser_ReleaseExclLock(lock_); }
  MsgLockGuard(const MsgLockGuard &) = delete;
  MsgLockGuard &operator=(const MsgLockGuard &) = delete;

 private:
  MXUserExclLock *lock_;
};
/* Guards the thread table and the creation of the state. */
std::mutex msgThreadLock;
// Null before first use and again after Msg_Exit; a later call then builds a new state.
MsgState *msgState = nullptr;

// Callers fetch the state before they take msgLock. A new state has only the four console
// callbacks; the other members start out null, which is why each callback is tested before it is
// called.
MsgState *MsgGetState() {
  std::lock_guard<std::mutex> guard(msgThreadLock);
  if (msgState == nullptr) {
    msgState = new MsgState;
    msgState->installed.post = MsgConsolePost;
    msgState->installed.question = MsgConsoleQuestion;
    msgState->installed.progress = MsgConsoleProgress;
    msgState->installed.hint = MsgConsoleHint;
  }
  return msgState;
}

// Creates an empty record the first time a thread asks. The pointer is used after msgThreadLock is
// released: additions by other threads do not move the record, and it lasts until the thread calls
// Msg_ThreadExit or the state is torn down by Msg_Exit.
MsgThreadRecord *MsgGetThreadRecord() {
  MsgState *state = MsgGetState();
  std::lock_guard<std::mutex> guard(msgThreadLock);
  return &state->threads[pthread_self()];
}

/* The id of a string that carries one; false otherwise. An id too long ends the process. */
bool MsgGetId(const char *text, std::string *id, const char **rest) {
  const char *start = nullptr;
  size_t length = 0;
  const char *after = ErrTable_SplitMsgId(text, &start, &length);
  if (after == nullptr) {
    return false;
  }
  if (length > MSG_MAX_ID) {
    NOT_IMPLEMENTED();
  }
  id->assign(start, length);
  if (rest != nullptr) {
    *rest = after;
  }
  return true;
}

/* Localised text of a string with an id (the dictionary's, else the English text); a string
 * without one unchanged. Called with msgLock held. */
std::string MsgLocaliseLocked(MsgState *state, const char *text) {
  std::string id;
  const char *english;
  if (!MsgGetId(text, &id, &english)) {
    return text == nullptr ? "" : text;
  }
  if (state->dictionary != nullptr) {
    const char *translated = Dictionary_GetAsString(state->dictionary, id.c_str());
    if (translated != nullptr) {
      // Becomes a std::string while msgLock is still held, since the dictionary that owns the text
      // may be replaced afterwards.
      return translated;
    }
  }
  return english;
}

// Takes msgLock itself; code that already holds it calls MsgLocaliseLocked instead.
std::string MsgLocalise(const char *text) {
  MsgState *state = MsgGetState();
  MsgLockGuard guard;
  return MsgLocaliseLocked(state, text);
}

// Drops every underscore, not just a leading one: "_Cancel" gives "Cancel" and "a_b" gives "ab".
std::string MsgWithoutUnderscores(const std::string &text) {
  std::string plain;
  for (char c : text) {
    if (c != '_') plain += c;
  }
  return plain;
}

/* Appends to the tail of the calling thread's pending list. */
void MsgLinkPending(MsgList *messages) {
  if (messages == nullptr) {
    return;
  }
  MsgThreadRecord *record = MsgGetThreadRecord();
  if (record->tail == nullptr) {
    record->head = messages;
  } else {
    record->tail->next = messages;
  }
  // The argument may be a whole list, as from Msg_AppendMsgList, so its real end has to be found
  // to keep tail correct.
  MsgList *last = messages;
  while (last->next != nullptr) {
    last = last->next;
  }
  record->tail = last;
}

// Detaches the calling thread's list and leaves it empty. The caller now owns the messages and
// must free them with MsgList_Free.
MsgList *MsgTakePending() {
  MsgThreadRecord *record = MsgGetThreadRecord();
  MsgList *messages = record->head;
  record->head = nullptr;
  record->tail = nullptr;
  return messages;
}

// The returned message belongs to the pending list, not to the caller. Copy what is needed from
// it, such as the id, before the list is taken and freed.
MsgList *MsgVAppend(const char *idFormat, va_list arguments) {
  std::string id;
  MsgGetId(idFormat, &id, nullptr);  // checks the id's length
  MsgList *message = MsgList_VCreate(idFormat, arguments);
  MsgLinkPending(message);
  return message;
}

// Called with msgLock held, which protects the installed set; msgThreadLock is taken inside it for
// the thread's own set. The result is a copy, so callers can release msgLock before they call
// anything in it.
MsgCallbacks MsgCallbacksInForce(MsgState *state) {
  MsgCallbacks callbacks = state->installed;
  MsgCallbacks own;
  {
    std::lock_guard<std::mutex> guard(msgThreadLock);
    own = state->threads[pthread_self()].callbacks;
  }
  // A thread's own callbacks override the installed ones one by one; the exit callback is
  // process-wide.
  auto overlay = [](auto &target, auto source) {
    if (source != nullptr) {
      target = source;
    }
  };
  overlay(callbacks.post, own.post);
  overlay(callbacks.question, own.question);
  overlay(callbacks.progress, own.progress);
  overlay(callbacks.hint, own.hint);
  overlay(callbacks.lazyProgressStart, own.lazyProgressStart);
  overlay(callbacks.lazyProgress, own.lazyProgress);
  overlay(callbacks.lazyProgressEnd, own.lazyProgressEnd);
  overlay(callbacks.postList, own.postList);
  overlay(callbacks.questionList, own.questionList);
  overlay(callbacks.progressList, own.progressList);
  overlay(callbacks.hintList, own.hintList);
  overlay(callbacks.lazyProgressStartList, own.lazyProgressStartList);
  return callbacks;
}

// The callbacks in force for this thread, read under the message lock.
MsgCallbacks MsgCurrentCallbacks() {
  MsgState *state = MsgGetState();
  MsgLockGuard guard;
  return MsgCallbacksInForce(state);
}

void MsgLogList(const char *title, const MsgList *messages) {
  Log("%s:\n", title);
  MsgList_Log(messages);
  Log("%s", kDashes40);
}

// Goes through Msg_FormatMessages, which takes msgLock, so it must not be called with that lock
// held. A null list gives an empty string.
std::string MsgRender(const MsgList *messages) {
  char *text = Msg_FormatMessages(messages);
  std::string rendered = text;
  free(text);
  return rendered;
}

std::vector<std::string> MsgLocaliseButtons(const char *const *buttons) {
  std::vector<std::string> texts;
  // Stops at the null entry or after kMaxButtons texts, whichever comes first.
  for (int i = 0; buttons[i] != nullptr && i < kMaxButtons; i++) {
    texts.push_back(MsgLocalise(buttons[i]));
  }
  return texts;
}

/* Console defaults. */

void MsgConsolePost(int severity, const char *, const char *text) {
  const char *title = "";
  std::string english;
  const char *rest;
  std::string id;
  // Some severities have a null title, and a caller may pass a number outside the table; both
  // leave the title empty. The part after the id is used, so the console title stays English.
  if (severity >= 0 && severity < MSG_NUM_SEVERITIES && Msg_Severities[severity] != nullptr &&
      MsgGetId(Msg_Severities[severity], &id, &rest)) {
    title = rest;
  }
  fprintf(stderr, "\n%s %s:\n%s\n", ProductState_GetName(), title, text);
}

// Prints the numbered buttons and repeats until the reply is a number below count. At end of input
// it returns the default answer, as asking again could never succeed.
unsigned MsgConsoleQuestion(const char *const *buttonTexts, int defaultAnswer, const char *,
                            const char *text) {
  unsigned count = 0;
  while (buttonTexts[count] != nullptr) {
    count++;
  }
  for (;;) {
    printf("\n\n%s %s:\n%s\n", ProductState_GetName(),
           MsgLocalise(MSG_MAGIC "(msg.msg.question)Question").c_str(), text);
    for (unsigned i = 0; i < count; i++) {
      printf("%d) %s\n", i, buttonTexts[i]);
    }
    char *prompt = Msg_Format(MSG_MAGIC "(msg.msg.chooseNumber)Select a number from 0-%d: ",
                              count == 0 ? 0 : static_cast<int>(count - 1));
    fputs(prompt, stdout);
    free(prompt);
    fflush(stdout);
    char line[1024];
    if (fgets(line, sizeof line, stdin) == nullptr) {
      return static_cast<unsigned>(defaultAnswer);  // no more input can come
    }
    char *end;
    const char *start = line + strspn(line, " \t\r");
    // A minus sign does not get past the range test: strtoul turns "-1" into the largest unsigned
    // long, which is not below count.
    unsigned long reply = strtoul(start, &end, 10);
    end += strspn(end, " \t\r\n");
    if (end != start && *end == '\0' && reply < count) {
      return static_cast<unsigned>(reply);
    }
  }
}

int MsgConsoleHint(bool okCancel, const char *, const char *text) {
  for (;;) {
    printf("\n\n%s %s:\n%s\n", ProductState_GetName(),
           MsgLocalise(MSG_MAGIC "(msg.msg.hint)Hint").c_str(), text);
    printf("%d) %s\n", 0, MsgLocalise(MSG_MAGIC "(button.ok)OK").c_str());
    if (okCancel) {
      printf("%d) %s\n", 1, MsgLocalise(MSG_MAGIC "(button.cancel)Cancel").c_str());
    }
    fflush(stdout);
    int reply;
    int scanned = scanf("%d", &reply);
    // End of input gives MSG_HINT_NONE; without this test the loop would never end.
    if (scanned == EOF) {
      return MSG_HINT_NONE;
    }
    if (scanned != 1) {
      // scanf leaves text that is not a number unread. The rest of the line is thrown away here,
      // or the next scanf would fail on the same characters again.
      int c;
      while ((c = getchar()) != '\n' && c != EOF) {
      }
      continue;
    }
    if (reply == 0 || (okCancel && reply == 1)) {
      return reply;
    }
  }
}

// Caption kept between progress calls, since only a call with a negative percent sets it.
std::string msgProgressCaption;

// A negative percent starts a run and stores the caption; later calls reuse it and ignore their
// own text. With the caption "Copying", a call with 50 shows "Copying (50%)". A value above 100
// ends the line. The result is false, so the console never cancels.
bool MsgConsoleProgress(const char *, const char *text, int percent, bool) {
  if (percent < 0) {
    msgProgressCaption.assign(text == nullptr ? "" : text, 0, 79);
  }
  char line[128];
  snprintf(line, sizeof line, "%.*s (%d%%)", 64, msgProgressCaption.c_str(), percent);
  // The carriage return goes back to the start of the line, and padding to 79 columns wipes what a
  // longer earlier line left behind.
  printf("\r%-*.*s", 79, 79, line);
  if (percent > 100) {
    printf("\n");
  }
  fflush(stdout);
  return false;
}

}  // namespace

void Msg_Append(const char *idFormat, ...) {
  va_list arguments;
  va_start(arguments, idFormat);
  MsgVAppend(idFormat, arguments);
  va_end(arguments);
}

// Takes the text as it stands, with no format arguments. The id is extracted only so that MsgGetId
// checks its length.
void Msg_AppendStr(const char *text) {
  std::string id;
  MsgGetId(text, &id, nullptr);
  MsgLinkPending(MsgList_CreateStr(text));
}

// Links a copy, so the caller still owns the list it passed.
void Msg_AppendMsgList(const MsgList *messages) {
  MsgLinkPending(MsgList_Copy(messages));
}

// Looks for an answer that needs no user. The preference "answer." plus the id is compared with
// the localised button texts, ignoring case and underscores, so "cancel" matches a button
// "_Cancel". A stored answer that matches no button falls through to msg.autoAnswer, which picks
// the default button. The reply is written only when the result is not MSG_NOT_ANSWERED.
int MsgIsAnswered(const char *const *buttons, int defaultAnswer, const char *id, int *reply) {
  char key[1024];
  Str_Snprintf(key, sizeof key, "answer.%s", id);
  char *answer = Preference_GetString(nullptr, key);
  if (answer != nullptr) {
    std::string wanted = MsgWithoutUnderscores(answer);
    free(answer);
    for (int i = 0; buttons[i] != nullptr; i++) {
      std::string text = MsgWithoutUnderscores(MsgLocalise(buttons[i]));
      if (strcasecmp(text.c_str(), wanted.c_str()) == 0) {
        Log("%s: Using config default '%s' as the answer for '%s'\n", "MsgIsAnswered", text.c_str(),
            id);
        *reply = i;
        return MSG_ANSWERED_CONFIGURED;
      }
    }
  }
  if (Preference_GetBool(false, "msg.autoAnswer")) {
    Log("%s: Using builtin default '%s' as the answer for '%s'\n", "MsgIsAnswered",
        MsgLocalise(buttons[defaultAnswer]).c_str(), id);
    *reply = defaultAnswer;
    return MSG_ANSWERED_AUTOMATIC;
  }
  return MSG_NOT_ANSWERED;
}

// Delivers everything the thread has pending, not just the latest message, and leaves the list
// empty. Callbacks and title are copied under msgLock, which is released before the messages are
// rendered, because rendering takes it again. The id may be null and then counts as empty in the
// preference lookup.
void Msg_Post(int severity, const char *id) {
  MsgState *state = MsgGetState();
  MsgCallbacks callbacks;
  std::string title;
  {
    MsgLockGuard guard;
    callbacks = MsgCallbacksInForce(state);
    // Titles are translated once and kept until a dictionary change clears the flag.
    // MsgLocaliseLocked is used because msgLock is already held here.
    if (!state->titlesLocalised) {
      for (int i = 0; i < MSG_NUM_SEVERITIES; i++) {
        if (Msg_Severities[i] != nullptr) {
          state->titles[i] = MsgLocaliseLocked(state, Msg_Severities[i]);
        }
      }
      state->titlesLocalised = true;
    }
    if (severity >= 0 && severity < MSG_NUM_SEVERITIES) {
      title = state->titles[severity];
    }
  }
  MsgList *messages = MsgTakePending();
  Log("%s:%s%s\n", "Msg_Post", title.empty() ? "" : " ", title.c_str());
  MsgList_Log(messages);
  Log("%s", kDashes40);

  int reply;
  if (MsgIsAnswered(Msg_OKButtons, 0, id == nullptr ? "" : id, &reply) != MSG_NOT_ANSWERED) {
    // Answered: nothing is shown.
  } else if (severity != MSG_ERROR && Preference_GetBool(false, "msg.noOK")) {
    if (!Preference_GetBool(false, "msg.noOKnoWarning")) {
      Warning("MSG: %s\n", MsgRender(messages).c_str());
    }
  } else {
    // Both kinds of callback run when both are set. They only borrow the messages, which are freed
    // below.
    if (callbacks.postList != nullptr) {
      callbacks.postList(severity, messages);
    }
    if (callbacks.post != nullptr) {
      callbacks.post(severity, id, MsgRender(messages).c_str());
    }
  }
  MsgList_Free(messages);
}

void Msg_AppendAndPost(int severity, const char *idFormat, ...) {
  va_list arguments;
  va_start(arguments, idFormat);
  MsgList *message = MsgVAppend(idFormat, arguments);
  va_end(arguments);
  // Copied because Msg_Post frees the message before it returns.
  std::string id = message->id;
  Msg_Post(severity, id.c_str());
}

// The caller keeps its list, since a copy is posted. Messages already pending in this thread go
// out in the same post, ahead of the copy, while the id is that of the first message passed in.
void Msg_PostList(int severity, const MsgList *messages) {
  std::string id = messages == nullptr ? "" : messages->id;
  Msg_AppendMsgList(messages);
  Msg_Post(severity, id.c_str());
}

// Returns the index of the chosen button. Messages appended earlier are shown together with the
// question, whose id is used for the preference lookup. The default answer is returned when there
// is no question callback, or when the replies stay out of range.
unsigned Msg_Question(const char *const *buttons, int defaultAnswer, const char *idFormat, ...) {
  va_list arguments;
  va_start(arguments, idFormat);
  MsgList *message = MsgVAppend(idFormat, arguments);
  va_end(arguments);
  std::string id = message->id;
  MsgList *messages = MsgTakePending();
  MsgLogList("Msg_Question", messages);

  int answered;
  if (MsgIsAnswered(buttons, defaultAnswer, id.c_str(), &answered) != MSG_NOT_ANSWERED) {
    MsgList_Free(messages);
    return static_cast<unsigned>(answered);
  }
  unsigned count = 0;
  while (buttons[count] != nullptr) {
    count++;
  }
  MsgCallbacks callbacks = MsgCurrentCallbacks();
  unsigned reply = static_cast<unsigned>(defaultAnswer);
  if (callbacks.question != nullptr) {
    std::vector<std::string> texts = MsgLocaliseButtons(buttons);
    // These pointers refer to the strings in texts, which must stay unchanged until the callback
    // has returned. The closing null tells the callback where the buttons end.
    std::vector<const char *> pointers;
    for (const std::string &text : texts) pointers.push_back(text.c_str());
    pointers.push_back(nullptr);
    std::string text = MsgRender(messages);
    reply = callbacks.question(pointers.data(), defaultAnswer, id.c_str(), text.c_str());
    // Valid replies run from 0 to count - 1, so with two buttons a reply of 2 is refused. The
    // question is put once more, and a second bad reply is left to the check further down.
    if (reply >= count) {
      Log("%s: Invalid reply: %u (max = %u). Reposting question.\n", "MsgQuestion", reply,
          count - 1);
      reply = callbacks.question(pointers.data(), defaultAnswer, id.c_str(), text.c_str());
    }
  }
  // When both kinds are set, this reply replaces the one from the text callback. It receives the
  // buttons as given, with their ids and not translated.
  if (callbacks.questionList != nullptr) {
    reply = callbacks.questionList(buttons, defaultAnswer, messages);
    if (reply >= count) {
      Log("%s: Invalid reply: %u (max = %u). Reposting question.\n", "MsgQuestion", reply,
          count - 1);
      reply = callbacks.questionList(buttons, defaultAnswer, messages);
    }
  }
  if (reply >= count) {
    Log("%s: Invalid reply: %u (max = %u).  Using default value.\n", "MsgQuestion", reply,
        count - 1);
    reply = static_cast<unsigned>(defaultAnswer);
  }
  Log("%s: %s reply=%d\n", "MsgQuestion", id.c_str(), reply);
  MsgList_Free(messages);
  return reply;
}

// Shows the pending messages as a hint with OK, and Cancel if asked for. The text is rendered
// before the preferences are consulted, because it is logged even when no hint is shown. With no
// hint callback the result is MSG_HINT_NONE.
int Msg_Hint(bool okCancel, const char *idFormat, ...) {
  va_list arguments;
  va_start(arguments, idFormat);
  MsgList *message = MsgVAppend(idFormat, arguments);
  va_end(arguments);
  std::string id = message->id;
  MsgList *messages = MsgTakePending();
  std::string text = MsgRender(messages);
  Log("%s: %s\n%s---------------------------------------\n", "MsgHint", id.c_str(), text.c_str());

  int result = MSG_HINT_NONE;
  int reply;
  int answered =
      MsgIsAnswered(okCancel ? Msg_OKCancelButtons : Msg_OKButtons, 0, id.c_str(), &reply);
  // Only an answer stored for this very id counts as a real choice. One from msg.autoAnswer gives
  // MSG_HINT_NONE, so the caller can tell that nobody was asked.
  if (answered == MSG_ANSWERED_CONFIGURED) {
    result = reply == 1 ? MSG_HINT_CANCEL : MSG_HINT_OK;
  } else if (answered == MSG_ANSWERED_AUTOMATIC) {
    result = MSG_HINT_NONE;
  } else if (Preference_GetBool(false, "msg.noOK")) {
    Log("%s: Not showing hint %s (%s).\n", "MsgHint", id.c_str(), "msg.noOK");
    result = MSG_HINT_NONE;
  } else {
    MsgCallbacks callbacks = MsgCurrentCallbacks();
    if (callbacks.hint != nullptr) {
      result = callbacks.hint(okCancel, id.c_str(), text.c_str());
    }
    // If both kinds are set, the result of the list callback is the one returned.
    if (callbacks.hintList != nullptr) {
      result = callbacks.hintList(okCancel, messages);
    }
  }
  MsgList_Free(messages);
  return result;
}

namespace {

/* Reports progress with messages (may be NULL); takes the list. */
bool MsgProgressList(int percent, bool cancellable, MsgList *messages) {
  std::string text = messages == nullptr ? "" : MsgRender(messages);
  const char *id = messages == nullptr ? nullptr : messages->id;
  MsgCallbacks callbacks = MsgCurrentCallbacks();
  bool cancelled = false;
  if (callbacks.progress != nullptr) {
    cancelled = callbacks.progress(id, text.c_str(), percent, cancellable);
  }
  if (callbacks.progressList != nullptr) {
    // The call stands before the "or" so that it still happens when the first callback has already
    // cancelled. Either of them can cancel.
    cancelled = callbacks.progressList(messages, percent, cancellable) || cancelled;
  }
  MsgList_Free(messages);
  return cancelled;
}

}  // namespace

// The message is built directly and never joins the pending list, so messages waiting there are
// not reported by accident. A null format reports the percentage alone.
bool Msg_Progress(int percent, bool cancellable, const char *idFormat, ...) {
  va_list arguments;
  va_start(arguments, idFormat);
  MsgList *messages = idFormat == nullptr ? nullptr : MsgList_VCreate(idFormat, arguments);
  va_end(arguments);
  bool cancelled = MsgProgressList(percent, cancellable, messages);
  return cancelled;
}

// Maps the progress of one step onto the whole task. At 50 percent of step 1 of 4, counted from 0,
// the range is 25 to 50 and the result 25 + 25 * 50 / 100 = 37. With numSteps zero or less,
// percent is passed on unchanged.
bool Msg_ProgressScaled(int percent, int step, int numSteps, bool cancellable) {
  if (numSteps > 0) {
    // These values mark the start and end of a progress run. Within a single step they are
    // dropped, so that a step does not start or end the whole run.
    if (percent == -1 || percent == 101) {
      return false;
    }
    int from = 100 * step / numSteps;
    int to = 100 * (step + 1) / numSteps;
    percent = from + (to - from) * percent / 100;
  }
  return MsgProgressList(percent, cancellable, nullptr);
}

// Returns the handle to pass to Msg_LazyProgress and Msg_LazyProgressEnd, or null without a
// callback. If both start callbacks are set, the handle of the list one is returned.
void *Msg_LazyProgressStart(bool allowCancel, const char *idFormat, ...) {
  va_list arguments;
  va_start(arguments, idFormat);
  MsgList *messages = MsgList_VCreate(idFormat, arguments);
  va_end(arguments);
  MsgCallbacks callbacks = MsgCurrentCallbacks();
  void *handle = nullptr;
  if (callbacks.lazyProgressStart != nullptr) {
    handle = callbacks.lazyProgressStart(messages->id, MsgRender(messages).c_str(), allowCancel);
  }
  if (callbacks.lazyProgressStartList != nullptr) {
    handle = callbacks.lazyProgressStartList(messages);
  }
  MsgList_Free(messages);
  return handle;
}

// The handle is passed to the callback untouched. Without a callback the result is false.
bool Msg_LazyProgress(void *handle, bool allowCancel, int percent, const char *idFormat, ...) {
  va_list arguments;
  va_start(arguments, idFormat);
  MsgList *messages = MsgList_VCreate(idFormat, arguments);
  va_end(arguments);
  MsgCallbacks callbacks = MsgCurrentCallbacks();
  bool result = false;
  if (callbacks.lazyProgress != nullptr) {
    result = callbacks.lazyProgress(handle, messages->id, MsgRender(messages).c_str(), allowCancel,
                                    percent);
  }
  MsgList_Free(messages);
  return result;
}

void Msg_LazyProgressEnd(void *handle) {
  MsgCallbacks callbacks = MsgCurrentCallbacks();
  if (callbacks.lazyProgressEnd != nullptr) {
    callbacks.lazyProgressEnd(handle);
  }
}

bool Msg_HasPendingMessages(void) {
  return MsgGetThreadRecord()->head != nullptr;
}

// Drops the thread's pending messages; the flag decides only whether they are logged first.
void Msg_Reset(bool log) {
  MsgList *messages = MsgTakePending();
  if (log && messages != nullptr) {
    MsgLogList("Msg_Reset", messages);
  }
  MsgList_Free(messages);
}

// The returned text lives in one buffer for the whole process, so the pointer holds only until the
// next call, from whichever thread. Copy the text if it is needed longer.
const char *Msg_GetMessagesAndReset(void) {
  MsgState *state = MsgGetState();
  MsgList *messages = MsgTakePending();
  // Rendered before the guard below, since MsgRender takes msgLock itself.
  std::string text = MsgRender(messages);
  MsgList_Free(messages);
  MsgLockGuard guard;
  state->messagesAndReset = text;
  return state->messagesAndReset.c_str();
}

// Leaves the messages pending, unlike Msg_GetMessagesAndReset. It has its own buffer, so a call to
// one does not disturb the text returned by the other.
const char *Msg_GetMessages(void) {
  MsgState *state = MsgGetState();
  std::string text = MsgRender(MsgGetThreadRecord()->head);
  MsgLockGuard guard;
  state->messages = text;
  return state->messages.c_str();
}

void Msg_LogAndReset(void) {
  MsgList *messages = MsgTakePending();
  MsgList_Log(messages);
  MsgList_Free(messages);
}

namespace {

/* One message in the user's language: the translated format when there is one that fits the
 * arguments, else the English one; string arguments with ids localised, errno texts in the
 * user's language. Called with msgLock held. */
std::string MsgRenderNodeLocked(MsgState *state, const MsgList *node) {
  const char *translated =
      state->dictionary == nullptr ? nullptr : Dictionary_GetAsString(state->dictionary, node->id);
  int count = static_cast<int>(node->numArgs);
  // Works on a copy of the arguments, because the loop below replaces strings in them. The message
  // keeps its originals and can be rendered again, perhaps in another language.
  MsgFmtArg *args = count == 0 ? nullptr : MsgFmt_CopyArgs(node->args, count);
  if (count != 0) {
    VERIFY_MEM_ALLOC(args);
  }
  for (int i = 0; i < count; i++) {
    if (args[i].type == MSGFMT_ARG_STRING8 && args[i].value.string8 != nullptr &&
        strncmp(args[i].value.string8, MSG_MAGIC "(", MSG_MAGIC_LEN + 1) == 0) {
      std::string localised = MsgLocaliseLocked(state, args[i].value.string8);
      free(args[i].value.string8);
      // The copy's old string is freed and replaced by a heap string, so MsgFmt_FreeArgs can
      // release all arguments alike.
      args[i].value.string8 = Util_SafeStrdup(localised.c_str());
    } else if (args[i].type == MSGFMT_ARG_ERRNO) {
      char *errorText = Locale_StrError(args[i].errnoValue);
      free(args[i].value.string8);
      args[i].value.string8 = errorText;
    }
  }
  // A translation whose format does not suit the arguments gives null, and the English format is
  // tried next. If that fails too, the bare format text is returned rather than nothing.
  char *text = translated == nullptr ? nullptr : MsgFmt_Asprintf(nullptr, translated, args, count);
  if (text == nullptr) {
    text = MsgFmt_Asprintf(nullptr, node->format, args, count);
  }
  MsgFmt_FreeArgs(args, count);
  std::string rendered = text == nullptr ? node->format : text;
  free(text);
  return rendered;
}

}  // namespace

// Returns a heap string the caller frees, empty for a null list. Each message is made to end in a
// newline, so two messages "a" and "b" become "a\nb\n".
char *Msg_FormatMessages(const MsgList *messages) {
  MsgState *state = MsgGetState();
  MsgLockGuard guard;
  std::string all;
  for (const MsgList *node = messages; node != nullptr; node = node->next) {
    std::string piece = MsgRenderNodeLocked(state, node);
    if (piece.empty() || piece.back() != '\n') {
      piece += '\n';
    }
    all += piece;
  }
  return Util_SafeStrdup(all.c_str());
}

// Formats one message without touching the pending list and without adding a newline. The caller
// frees the result.
char *Msg_Format(const char *idFormat, ...) {
  va_list arguments;
  va_start(arguments, idFormat);
  MsgList *message = MsgList_VCreate(idFormat, arguments);
  va_end(arguments);
  std::string text;
  {
    MsgState *state = MsgGetState();
    MsgLockGuard guard;
    text = MsgRenderNodeLocked(state, message);
  }
  MsgList_Free(message);
  return Util_SafeStrdup(text.c_str());
}

char *Msg_GetString(const char *idString) {
  return Util_SafeStrdup(MsgLocalise(idString).c_str());
}

char *Msg_GetStringSafe(const char *string) {
  if (string == nullptr) {
    return nullptr;
  }
  return Msg_GetString(string);
}

// For places that show a button's text without its underscores; the caller frees the result.
char *Msg_GetPlainButtonText(const char *idString) {
  return Util_SafeStrdup(MsgWithoutUnderscores(MsgLocalise(idString)).c_str());
}

// Picks the largest unit the size reaches and shows at most one decimal: 1023 gives "1023 bytes"
// in number and unit, before any digit grouping, and 1536 is 1.5 KB. The number is formatted here
// and passed on as a string, so a translation only has to place it.
char *Msg_FormatSize(uint64_t size) {
  struct Unit {
    int shift;
    const char *format;
  };
  static const Unit kUnits[] = {
      {40, MSG_MAGIC "(msg.msg.terabyte.abbreviation)%s TB"},
      {30, MSG_MAGIC "(msg.msg.gigabyte.abbreviation)%s GB"},
      {20, MSG_MAGIC "(msg.msg.megabyte.abbreviation)%s MB"},
      {10, MSG_MAGIC "(msg.msg.kilobyte.abbreviation)%s KB"},
  };
  const char *format;
  double value = static_cast<double>(size);
  unsigned precision = 0;
  if (size >= 2) {
    format = MSG_MAGIC "(msg.msg.byte.twoOrMore)%s bytes";
  } else if (size == 1) {
    format = MSG_MAGIC "(msg.msg.byte.one)%s byte";
  } else {
    format = MSG_MAGIC "(msg.msg.byte.zero)%s bytes";
  }
  for (const Unit &unit : kUnits) {
    if (size >= (uint64_t{1} << unit.shift)) {
      format = unit.format;
      value = static_cast<double>(size) / static_cast<double>(uint64_t{1} << unit.shift);
      precision = 1;
      // Close to a whole number the decimal is dropped: 2044 bytes are about 1.996 KB and show as
      // 2 KB, not 2.0 KB.
      if (std::fabs(value - std::round(value)) < 0.01) {
        value = std::round(value);
        precision = 0;
      }
      break;
    }
  }
  char numberFormat[16];
  // Builds a format such as %'.1f, where the apostrophe asks for the digit grouping of the numeric
  // locale.
  snprintf(numberFormat, sizeof numberFormat, "%%'.%uf", precision);
  char number[64];
  snprintf(number, sizeof number, numberFormat, value);
  return Msg_Format(format, number);
}

// Loads the new dictionary completely before taking msgLock, so other threads go on using the old
// one meanwhile. If the path cannot be found or the load fails, the old dictionary and locale stay
// in force. A null locale removes the dictionary, which brings back the English texts.
void Msg_SetLocaleEx(const char *locale, const char *binaryName, const char *baseDirPath) {
  MsgState *state = MsgGetState();
  Log("%s: HostLocale=%s UserLocale=%s\n", "Msg_SetLocaleEx",
      Unicode_EncodingEnumToName(STRING_ENCODING_DEFAULT), locale == nullptr ? "NULL" : locale);
  Dictionary *dictionary = nullptr;
  if (locale != nullptr) {
    char *directory = baseDirPath != nullptr ? Util_SafeStrdup(baseDirPath)
                                             : Preference_GetString("/usr/lib/ostrel", "libdir");
    if (directory == nullptr || directory[0] == '\0') {
      Warning("Cannot determine message file path for locale \"%s\".\n", locale);
      free(directory);
      return;
    }
    // With directory /d, locale de and binary name app, the path is /d/messages/de/app.lexm.
    char *path = Str_SafeAsprintf(nullptr, "%s%smessages%s%s%s%s.%s", directory, "/", "/", locale,
                                  "/", binaryName, "lexm");
    free(directory);
    dictionary = Dictionary_Create();
    if (!Dictionary_Load(dictionary, path)) {
      Msg_Reset(true);
      // A missing dictionary for a locale starting with "en" raises no warning, as the English
      // texts are already in the program.
      if (strncmp(locale, "en", 2) != 0) {
        Warning("Cannot load message dictionary \"%s\".\n", path);
      }
      Dictionary_Free(dictionary);
      free(path);
      return;
    }
    free(path);
  }
  MsgLockGuard guard;
  Dictionary_Free(state->dictionary);
  state->dictionary = dictionary;
  free(state->locale);
  state->locale = locale == nullptr ? nullptr : Util_SafeStrdup(locale);
  // Makes the next Msg_Post translate the titles again.
  state->titlesLocalised = false;
}

void Msg_SetLocale(const char *locale, const char *binaryName) {
  Msg_SetLocaleEx(locale, binaryName, nullptr);
}

// Merges the file into the dictionary in use, or makes it the dictionary if there is none. The
// locale name is set only in the second case; a merge keeps the existing one.
bool Msg_LoadDictionary(const char *locale, const char *pathName) {
  MsgState *state = MsgGetState();
  bool ok;
  {
    MsgLockGuard guard;
    if (state->dictionary != nullptr) {
      ok = Dictionary_LoadMerge(state->dictionary, pathName);
    } else {
      Dictionary *dictionary = Dictionary_Create();
      ok = Dictionary_Load(dictionary, pathName);
      if (ok) {
        state->dictionary = dictionary;
        free(state->locale);
        state->locale = Util_SafeStrdup(locale);
      } else {
        Dictionary_Free(dictionary);
      }
    }
    state->titlesLocalised = false;
  }
  // Done after the guard's scope has ended, so msgLock is not held while logging and warning.
  if (!ok) {
    Msg_Reset(true);
    Warning("Cannot load message dictionary \"%s\".\n", pathName);
  }
  return ok;
}

// Returns a copy the caller frees, or null when no locale is set.
char *Msg_GetLocale(void) {
  MsgState *state = MsgGetState();
  MsgLockGuard guard;
  return state->locale == nullptr ? nullptr : Util_SafeStrdup(state->locale);
}

void Msg_GetCallbacks(MsgCallbacks *callbacks) {
  *callbacks = MsgCurrentCallbacks();
}

void Msg_GetInstalledCallbacks(MsgCallbacks *callbacks) {
  MsgState *state = MsgGetState();
  MsgLockGuard guard;
  *callbacks = state->installed;
}

// Replaces the whole installed set, so a null member switches that callback off, the console
// default included. To change only one, start from Msg_GetInstalledCallbacks; Msg_GetCallbacks
// would mix in this thread's overrides.
void Msg_SetCallbacks(const MsgCallbacks *callbacks) {
  MsgState *state = MsgGetState();
  MsgLockGuard guard;
  state->installed = *callbacks;
}

void Msg_GetThreadCallbacks(MsgCallbacks *callbacks) {
  *callbacks = MsgGetThreadRecord()->callbacks;
}

// Affects the calling thread only. Here a null member does not switch a callback off but lets the
// installed one through.
void Msg_SetThreadCallbacks(const MsgCallbacks *callbacks) {
  MsgGetThreadRecord()->callbacks = *callbacks;
}

// Uses the installed exit callback even if the thread has set its own, because MsgCallbacksInForce
// does not overlay that member.
void Msg_CallExitCallback(void) {
  MsgCallbacks callbacks;
  Msg_GetCallbacks(&callbacks);
  if (callbacks.exitCallback != nullptr) {
    callbacks.exitCallback();
  }
}

// Must run on the thread that is ending, as it looks up its own record. Thread ids can be reused,
// so a record left behind could pass its messages and callbacks to a later thread. It reads
// msgState directly because MsgGetState would lock msgThreadLock again and could create a state
// just to clean it.
void Msg_ThreadExit(void) {
  std::lock_guard<std::mutex> guard(msgThreadLock);
  if (msgState == nullptr) {
    return;
  }
  auto found = msgState->threads.find(pthread_self());
  if (found != msgState->threads.end()) {
    MsgList_Free(found->second.head);
    msgState->threads.erase(found);
  }
}

// Frees the pending messages of all threads, the dictionary and the locale. Other threads must
// have finished with messages by then, since they may hold pointers into the state.
void Msg_Exit(void) {
  MsgState *state;
  {
    std::lock_guard<std::mutex> guard(msgThreadLock);
    // The pointer is detached under the lock, so of two callers only one gets the state and
    // deletes it.
    state = msgState;
    msgState = nullptr;
  }
  if (state == nullptr) {
    return;
  }
  MsgLockGuard guard;
  for (auto &thread : state->threads) {
    MsgList_Free(thread.second.head);
  }
  Dictionary_Free(state->dictionary);
  free(state->locale);
  delete state;
}
