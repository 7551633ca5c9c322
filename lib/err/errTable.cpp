/*
 * Lookup in {code, name, message} tables and the message-id stripper they share.
 */
#include "errTable.h"

#include <cstring>

namespace {

/* The marker that leads a message id; the same bytes as MSG_MAGIC of the message module, which
 * sits above this one. */
constexpr char messageIdMarker[] = "@&!*@*@";
constexpr size_t messageIdMarkerLength = sizeof messageIdMarker - 1;

}  // namespace

const ErrTableEntry *ErrTable_Lookup(const ErrTableEntry *table, size_t count, int64_t code) {
  if (table == nullptr || count == 0) {
    return nullptr;
  }
  // Dense tables (entry i holds first + i) are the common case: answer them directly.
  int64_t first = table[0].code;
  if (code >= first && static_cast<uint64_t>(code - first) < count) {
    const ErrTableEntry &candidate = table[code - first];
    if (candidate.code == code) {
      return &candidate;
    }
  }
  for (size_t i = 0; i < count; i++) {
    if (table[i].code == code) {
      return &table[i];
    }
  }
  return nullptr;
}

const char *ErrTable_SplitMsgId(const char *text, const char **id, size_t *idLength) {
  if (text == nullptr || strncmp(text, messageIdMarker, messageIdMarkerLength) != 0 ||
      text[messageIdMarkerLength] != '(') {
    return nullptr;
  }
  const char *start = text + messageIdMarkerLength + 1;
  const char *close = strchr(start, ')');
  if (close == nullptr) {
    return nullptr;
  }
  *id = start;
  *idLength = static_cast<size_t>(close - start);
  return close + 1;
}

const char *ErrTable_StripMsgId(const char *text) {
  const char *id;
  size_t idLength;
  const char *rest = ErrTable_SplitMsgId(text, &id, &idLength);
  return rest != nullptr ? rest : text;
}
