/*
 * MsgList: singly linked lists of messages with their typed arguments.
 */
#include "msgList.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "errTable.h"
#include "log.h"
#include "panic.h"
#include "str.h"
#include "util.h"

namespace {

// Keeps messages in linked lists, each with an id, a format and its captured arguments, so that
// the text can be produced later. The append and create functions get their nodes from
// MsgListNewNode and insert them here, at the front, so a list runs from newest to oldest.
// Printing and copying walk the list in that order. Nodes own their strings and arguments, which
// MsgList_Free releases.
void MsgListInsert(MsgList **slot, MsgList *node) {
  node->next = *slot;
  *slot = node;
}

/* The id and text of a string that carries an id; false when it carries none. */
bool MsgListSplitId(const char *text, std::string *id, const char **rest) {
  const char *start = nullptr;
  size_t length = 0;
  const char *after = ErrTable_SplitMsgId(text, &start, &length);
  if (after == nullptr) {
    return false;
  }
  *rest = after;
  // The id is not terminated inside the text, so it is copied by length.
  id->assign(start, length);
  return true;
}

/* A new node, in no list yet, for a text that carries an id; *rest is the text after the id. NULL
 * when there is no node to make: the text carried no id and went in as a literal instead, or
 * there is no list. */
MsgList *MsgListNewNode(MsgList **slot, const char *text, const char **rest) {
  std::string id;
  if (!MsgListSplitId(text, &id, rest)) {
    // The text travels as an argument of %s, so percent signs in it are not read as conversions.
    // The nested call inserts the node itself, which is why the caller gets NULL and must not
    // insert again.
    MsgList_Append(slot, "@&!*@*@(msg.literal)%s", text);
    return nullptr;
  }
  if (slot == nullptr) {
    return nullptr;
  }
  // Zeroed memory matters: a node made from ready text keeps null arguments and a count of 0.
  MsgList *node = static_cast<MsgList *>(Util_SafeCalloc(1, sizeof(MsgList)));
  node->id = Util_SafeStrdup(id.c_str());
  node->format = Util_SafeStrdup(*rest);
  return node;
}

char *MsgListFormatNode(const MsgList *node) {
  return MsgFmt_Asprintf(nullptr, node->format, node->args, static_cast<int>(node->numArgs));
}

}  // namespace

void MsgList_VAppend(MsgList **slot, const char *idFormat, va_list arguments) {
  const char *format = nullptr;
  MsgList *node = MsgListNewNode(slot, idFormat, &format);
  if (node == nullptr) {
    return;
  }
  char *error = nullptr;
  int numArgs = 0;
  va_list copy;
  // Parsing works on a copy, so the caller's argument list is not advanced.
  va_copy(copy, arguments);
  bool parsed = MsgFmt_GetArgsSimple(format, copy, &node->args, &numArgs, &error);
  va_end(copy);
  if (!parsed) {
    Log("%s error: %s\nformat <%s>\n", "MsgList_VAppend", error, format);
    Panic("PANIC %s:%d\n", __FILE__, __LINE__);
  }
  node->numArgs = static_cast<unsigned>(numArgs);
  // The node joins the list only after its arguments are complete, so the list never holds a
  // half-built message.
  MsgListInsert(slot, node);
}

void MsgList_Append(MsgList **slot, const char *idFormat, ...) {
  va_list arguments;
  va_start(arguments, idFormat);
  MsgList_VAppend(slot, idFormat, arguments);
  va_end(arguments);
}

// The text after the id is stored as the format without any arguments, unlike in MsgList_VAppend,
// which captures them.
void MsgList_AppendStr(MsgList **slot, const char *text) {
  const char *rest = nullptr;
  MsgList *node = MsgListNewNode(slot, text, &rest);
  if (node != nullptr) {
    MsgListInsert(slot, node);
  }
}

MsgList *MsgList_VCreate(const char *idFormat, va_list arguments) {
  MsgList *list = nullptr;
  MsgList_VAppend(&list, idFormat, arguments);
  return list;
}

MsgList *MsgList_Create(const char *idFormat, ...) {
  va_list arguments;
  va_start(arguments, idFormat);
  MsgList *list = MsgList_VCreate(idFormat, arguments);
  va_end(arguments);
  return list;
}

MsgList *MsgList_CreateStr(const char *text) {
  MsgList *list = nullptr;
  MsgList_AppendStr(&list, text);
  return list;
}

// A deep copy that shares no memory with the source. The tail pointer addresses the link to fill
// next, which keeps the order without a special case for the first node.
MsgList *MsgList_Copy(const MsgList *messages) {
  MsgList *head = nullptr;
  MsgList **tail = &head;
  for (const MsgList *node = messages; node != nullptr; node = node->next) {
    MsgList *copy = static_cast<MsgList *>(Util_SafeCalloc(1, sizeof(MsgList)));
    copy->id = Util_SafeStrdup(node->id);
    copy->format = Util_SafeStrdup(node->format);
    copy->numArgs = node->numArgs;
    if (node->numArgs != 0) {
      copy->args = MsgFmt_CopyArgs(node->args, static_cast<int>(node->numArgs));
      VERIFY_MEM_ALLOC(copy->args);
    }
    *tail = copy;
    tail = &copy->next;
  }
  return head;
}

void MsgList_Free(MsgList *messages) {
  while (messages != nullptr) {
    // The link must be read before the node that holds it is freed.
    MsgList *next = messages->next;
    free(messages->id);
    free(messages->format);
    MsgFmt_FreeArgs(messages->args, static_cast<int>(messages->numArgs));
    free(messages);
    messages = next;
  }
}

void MsgList_Log(const MsgList *messages) {
  for (const MsgList *node = messages; node != nullptr; node = node->next) {
    char *text = MsgListFormatNode(node);
    // If formatting fails, the raw format is logged instead. The length test below keeps an empty
    // text from being indexed at -1.
    const char *shown = text == nullptr ? node->format : text;
    size_t length = strlen(shown);
    Log("[%s] %s%s", node->id, shown, length != 0 && shown[length - 1] == '\n' ? "" : "\n");
    free(text);
  }
}

// Joins all messages, newest first, each ending in a newline. An empty list gives an empty string,
// not NULL. The result is a heap copy that the caller must free.
char *MsgList_ToString(const MsgList *messages) {
  std::string all;
  for (const MsgList *node = messages; node != nullptr; node = node->next) {
    char *text = MsgListFormatNode(node);
    // A ready text holding a percent sign cannot be formatted: show it as it stands.
    std::string piece = text != nullptr ? text : node->format;
    free(text);
    if (piece.empty() || piece.back() != '\n') {
      piece += '\n';
    }
    all += piece;
  }
  return Util_SafeStrdup(all.c_str());
}

// The last node is the oldest message in a list built by appending, since new ones go to the
// front. The returned id still belongs to the list and is valid only until that is freed.
const char *MsgList_GetLastId(const MsgList *messages) {
  if (messages == nullptr) {
    return nullptr;
  }
  while (messages->next != nullptr) {
    messages = messages->next;
  }
  return messages->id;
}
