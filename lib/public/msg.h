/*
 * Msg: user-facing messages. A failing operation appends formatted messages (formats that begin
 * with a message id: "@&!*@*@(msg.module.id)English text") to the calling thread's pending list;
 * a later post, question, hint or progress report hands them, localised, to the callbacks the
 * application installed (the defaults use the console).
 */
#pragma once

#include <cstdarg>
#include <cstdint>

#include "str.h"

struct MsgList;

/* Severities (indexes of Msg_Severities). */
enum {
  MSG_INFO = 0,
  MSG_INFO_TIMEOUT = 1,
  MSG_WARNING = 2,
  MSG_ERROR = 3,
  MSG_CONFIG_EDITOR = 4,
  MSG_HOME_PAGE_INFO = 8,
  MSG_NUM_SEVERITIES = 9,
};

/* Results of Msg_Hint. */
enum { MSG_HINT_OK = 0, MSG_HINT_CANCEL = 1, MSG_HINT_NONE = 2 };

/* Results of MsgIsAnswered. */
enum { MSG_NOT_ANSWERED = 0, MSG_ANSWERED_AUTOMATIC = 1, MSG_ANSWERED_CONFIGURED = 2 };

/* The message-id marker that begins a text with an id. */
#define MSG_MAGIC "@&!*@*@"
#define MSG_MAGIC_LEN 7
/* Longest message id. */
constexpr int MSG_MAX_ID = 127;

/* The 13 callback slots; an empty slot is NULL. */
struct MsgCallbacks {
  void (*post)(int severity, const char *id, const char *text);
  unsigned (*question)(const char *const *buttonTexts, int defaultAnswer, const char *id,
                       const char *text);
  bool (*progress)(const char *id, const char *text, int percent, bool cancellable);
  int (*hint)(bool okCancel, const char *id, const char *text);
  void *(*lazyProgressStart)(const char *id, const char *text, bool allowCancel);
  bool (*lazyProgress)(void *handle, const char *id, const char *text, bool allowCancel,
                       int percent);
  void (*lazyProgressEnd)(void *handle);
  void (*postList)(int severity, MsgList *messages);
  unsigned (*questionList)(const char *const *buttonIds, int defaultAnswer, MsgList *messages);
  bool (*progressList)(MsgList *messages, int percent, bool cancellable);
  int (*hintList)(bool okCancel, MsgList *messages);
  void *(*lazyProgressStartList)(MsgList *messages);
  void (*exitCallback)(void);
};

/* Severity titles with their ids, indexed by severity (unused ones are NULL). */
extern const char *const Msg_Severities[MSG_NUM_SEVERITIES];
/* Button tables, each ending with NULL. */
extern const char *const Msg_OKButtons[];
extern const char *const Msg_OKCancelButtons[];

void Msg_Append(const char *idFormat, ...) STR_PRINTF(1, 2);
void Msg_AppendStr(const char *text);
/* Appends a deep copy of every message, in order. */
void Msg_AppendMsgList(const MsgList *messages);
/* Posts the thread's pending messages under id and empties the list. */
void Msg_Post(int severity, const char *id);
void Msg_AppendAndPost(int severity, const char *idFormat, ...) STR_PRINTF(2, 3);
void Msg_PostList(int severity, const MsgList *messages);
/* Asks a question; buttons is NULL-terminated. Returns the index of the reply. */
unsigned Msg_Question(const char *const *buttons, int defaultAnswer, const char *idFormat, ...)
    STR_PRINTF(3, 4);
/* MSG_HINT_OK, MSG_HINT_CANCEL or MSG_HINT_NONE. */
int Msg_Hint(bool okCancel, const char *idFormat, ...) STR_PRINTF(2, 3);
bool Msg_Progress(int percent, bool cancellable, const char *idFormat, ...) STR_PRINTF(3, 4);
bool Msg_ProgressScaled(int percent, int step, int numSteps, bool cancellable);
void *Msg_LazyProgressStart(bool allowCancel, const char *idFormat, ...) STR_PRINTF(2, 3);
bool Msg_LazyProgress(void *handle, bool allowCancel, int percent, const char *idFormat, ...)
    STR_PRINTF(4, 5);
void Msg_LazyProgressEnd(void *handle);

bool Msg_HasPendingMessages(void);
/* Frees the thread's pending messages, logging them first when log is set. */
void Msg_Reset(bool log);
/* The pending messages rendered; valid until the next call. The first form empties the list. */
const char *Msg_GetMessagesAndReset(void);
const char *Msg_GetMessages(void);
void Msg_LogAndReset(void);
/* Rendering through the message dictionary; new strings. */
char *Msg_FormatMessages(const MsgList *messages);
char *Msg_Format(const char *idFormat, ...) STR_PRINTF(1, 2);
char *Msg_GetString(const char *idString);
char *Msg_GetStringSafe(const char *string);
char *Msg_GetPlainButtonText(const char *idString);
/* "1.5 KB" and the like, localised; a new string. */
char *Msg_FormatSize(uint64_t size);

void Msg_SetLocaleEx(const char *locale, const char *binaryName, const char *baseDirPath);
void Msg_SetLocale(const char *locale, const char *binaryName);
bool Msg_LoadDictionary(const char *locale, const char *pathName);
char *Msg_GetLocale(void);

void Msg_GetCallbacks(MsgCallbacks *callbacks);
void Msg_GetInstalledCallbacks(MsgCallbacks *callbacks);
void Msg_SetCallbacks(const MsgCallbacks *callbacks);
void Msg_GetThreadCallbacks(MsgCallbacks *callbacks);
void Msg_SetThreadCallbacks(const MsgCallbacks *callbacks);
void Msg_CallExitCallback(void);
void Msg_ThreadExit(void);
void Msg_Exit(void);

/* Whether a question with id is answered without asking ("answer.<id>" or "msg.autoAnswer");
 * *reply gets the answer. */
int MsgIsAnswered(const char *const *buttons, int defaultAnswer, const char *id, int *reply);
