/*
 * The key safe's result codes and their texts.
 */
#include "errTable.h"
#include "keySafe.h"
#include "msg.h"

namespace {

// The prefix, id and text are joined by literal concatenation, so id and text must be string
// literals: "mem" and "Memory exhausted" give MSG_MAGIC followed by "(msg.keysafe.mem)Memory
// exhausted".
#define KEYSAFE_ENTRY(code, id, text) ERRTABLE_ENTRY(code, MSG_MAGIC "(msg.keysafe." id ")" text)

constexpr ErrTableEntry keySafeErrorTable[] = {
    KEYSAFE_ENTRY(KEYSAFE_ERROR_SUCCESS, "success", "The operation completed successfully"),
    KEYSAFE_ENTRY(KEYSAFE_ERROR_MEM, "mem", "Memory exhausted"),
    KEYSAFE_ENTRY(KEYSAFE_ERROR_FAILED, "failed", "Encryption failed"),
    KEYSAFE_ENTRY(KEYSAFE_ERROR_NEED_KEY, "needKey", "Required key was not supplied"),
    KEYSAFE_ENTRY(KEYSAFE_ERROR_BAD_FORMAT, "badFormat",
                  "The import data format is not recognized"),
    KEYSAFE_ENTRY(KEYSAFE_ERROR_UNKNOWN, "unknown", "Unknown error"),
    KEYSAFE_ENTRY(KEYSAFE_ERROR_LOCKED, "locked", "This operation is not valid on locked key safe"),
    KEYSAFE_ENTRY(KEYSAFE_ERROR_EMPTY, "empty", "Key safe contains no locators"),
    KEYSAFE_ENTRY(KEYSAFE_ERROR_IO, "io", "I/O error"),
    KEYSAFE_ENTRY(KEYSAFE_ERROR_LOCATOR, "locator", "Key locator error"),
    KEYSAFE_ENTRY(KEYSAFE_ERROR_PARAM, "param", "Incorrect parameter"),
};

#undef KEYSAFE_ENTRY

// Used for a code that has no row in the table; KEYSAFE_ERROR_UNKNOWN has a row and a text of its
// own. It carries a message id as the rows do, so KeySafeError_ToString can treat both alike.
constexpr const char *keySafeUnknownText = MSG_MAGIC "(msg.keysafe.inval)Unknown Key safe error";

}  // namespace

const char *KeySafeError_ToMsgString(KeySafeError error) {
  const ErrTableEntry *entry = ErrTable_Lookup(keySafeErrorTable, error);
  return entry != nullptr ? entry->message : keySafeUnknownText;
}

// Takes the same text as KeySafeError_ToMsgString and drops the message id, which leaves "Memory
// exhausted" for KEYSAFE_ERROR_MEM.
const char *KeySafeError_ToString(KeySafeError error) {
  return ErrTable_StripMsgId(KeySafeError_ToMsgString(error));
}
