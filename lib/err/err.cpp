/*
 * Errno texts. Each text is made once and kept for the life of the process, so callers can pass
 * it around without freeing it; a second table maps a text's address back to its number.
 */
#include "err.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hashTable.h"
#include "util.h"

namespace {

struct ErrInfo {
  int number;
  char *text;
};

std::atomic<HashTable *> numberTable{nullptr};
std::atomic<HashTable *> textTable{nullptr};

HashTable *ErrTable(std::atomic<HashTable *> *slot) {
  return HashTable_AllocOnce(slot, 2048, HASH_INT_KEY | HASH_FLAG_ATOMIC, nullptr);
}

const void *ErrNumberKey(int number) {
  return reinterpret_cast<const void *>(static_cast<intptr_t>(number));
}

/* Drops an incomplete UTF-8 sequence at the end, left by a translation cut short. */
void ErrCutBrokenLastCharacter(char *text) {
  size_t length = strlen(text);
  if (length == 0) {
    return;
  }
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
  size_t lead = length - 1;
  while (lead > 0 && (bytes[lead] & 0xC0) == 0x80) {
    lead--;
  }
  unsigned char leadByte = bytes[lead];
  if (leadByte < 0x80) {
    return;
  }
  size_t leadingOnes = 0;
  while (leadingOnes < 8 && (leadByte & (0x80 >> leadingOnes)) != 0) {
    leadingOnes++;
  }
  if (leadingOnes != length - lead) {
    text[lead] = '\0';
  }
}

}  // namespace

const char *Err_ErrnoToString(int errorNumber) {
  int savedErrno = errno;
  HashTable *byNumber = ErrTable(&numberTable);

  void *found;
  ErrInfo *info;
  if (HashTable_Lookup(byNumber, ErrNumberKey(errorNumber), &found)) {
    info = static_cast<ErrInfo *>(found);
  } else {
    char buffer[2048];
    // The GNU form may return a static text instead of filling the buffer.
    const char *text = strerror_r(errorNumber, buffer, sizeof buffer);
    ErrInfo *created = static_cast<ErrInfo *>(Util_SafeMalloc(sizeof *created));
    created->number = errorNumber;
    created->text = Util_SafeStrdup(text);
    ErrCutBrokenLastCharacter(created->text);
    info = static_cast<ErrInfo *>(
        HashTable_LookupOrInsert(byNumber, ErrNumberKey(errorNumber), created));
    if (info != created) {
      free(created->text);
      free(created);
    }
  }
  HashTable_Insert(ErrTable(&textTable), info->text, info);

  errno = savedErrno;
  return info->text;
}

const char *Err_CurrentErrnoToString(void) {
  return Err_ErrnoToString(errno);
}

int Err_StringToErrno(const char *text) {
  void *found;
  if (!HashTable_Lookup(ErrTable(&textTable), text, &found)) {
    return -1;
  }
  return static_cast<ErrInfo *>(found)->number;
}
