/*
 * MsgList: an ordered list of messages {id, format, typed arguments}, built by a failing operation
 * and handed up to be posted, logged or freed.
 */
#pragma once

#include <cstdarg>

#include "msgfmt.h"

struct MsgList {
  MsgList *next;
  char *id;         // without the marker and the parentheses
  char *format;     // the text after ")"
  MsgFmtArg *args;  // NULL when there are none
  unsigned numArgs;
};

/* Insert one new message at *slot (slot may be NULL: nothing happens). A format without a message
 * id becomes the literal message "msg.literal". */
void MsgList_VAppend(MsgList **slot, const char *idFormat, va_list arguments);
void MsgList_Append(MsgList **slot, const char *idFormat, ...);
void MsgList_AppendStr(MsgList **slot, const char *text);
MsgList *MsgList_Create(const char *idFormat, ...);
MsgList *MsgList_VCreate(const char *idFormat, va_list arguments);
MsgList *MsgList_CreateStr(const char *text);
MsgList *MsgList_Copy(const MsgList *messages);
void MsgList_Free(MsgList *messages);
/* Logs each message as "[id] text". */
void MsgList_Log(const MsgList *messages);
/* All messages formatted, each ending in a newline; a new string. */
char *MsgList_ToString(const MsgList *messages);
/* Id of the last message, NULL for an empty list. */
const char *MsgList_GetLastId(const MsgList *messages);
