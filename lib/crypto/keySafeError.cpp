/*
 * The key safe's result codes and their texts.
 */
#include <cstring>
#include <iterator>

#include "keySafe.h"
#include "msg.h"

namespace {

#define KEYSAFE_MSG(id, text) MSG_MAGIC "(msg.keysafe." id ")" text

constexpr const char *keySafeErrorTexts[] = {
    KEYSAFE_MSG("success", "The operation completed successfully"),
    KEYSAFE_MSG("mem", "Memory exhausted"),
    KEYSAFE_MSG("failed", "Encryption failed"),
    KEYSAFE_MSG("needKey", "Required key was not supplied"),
    KEYSAFE_MSG("badFormat", "The import data format is not recognized"),
    KEYSAFE_MSG("unknown", "Unknown error"),
    KEYSAFE_MSG("locked", "This operation is not valid on locked key safe"),
    KEYSAFE_MSG("empty", "Key safe contains no locators"),
    KEYSAFE_MSG("io", "I/O error"),
    KEYSAFE_MSG("locator", "Key locator error"),
    KEYSAFE_MSG("param", "Incorrect parameter"),
};

constexpr const char *keySafeUnknownText = KEYSAFE_MSG("inval", "Unknown Key safe error");

}  // namespace

const char *KeySafeError_ToMsgString(KeySafeError error) {
  if (error >= 0 && static_cast<size_t>(error) < std::size(keySafeErrorTexts)) {
    return keySafeErrorTexts[error];
  }
  return keySafeUnknownText;
}

const char *KeySafeError_ToString(KeySafeError error) {
  const char *text = KeySafeError_ToMsgString(error);
  if (strncmp(text, MSG_MAGIC, MSG_MAGIC_LEN) == 0 && text[MSG_MAGIC_LEN] == '(') {
    const char *close = strchr(text + MSG_MAGIC_LEN, ')');
    if (close != nullptr) {
      return close + 1;
    }
  }
  return text;
}
