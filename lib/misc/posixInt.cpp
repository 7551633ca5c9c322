/*
 * The conversion shared by the Posix wrappers, and the environment cache behind Posix_Getenv.
 */
#include "posixInt.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hashTable.h"
#include "panic.h"
#include "posix.h"
#include "unicodeBase.h"
#include "unicodeTypes.h"
#include "vthreadBase.h"

// Converts text between UTF-8 and the local encoding, and lets Posix_Getenv return strings its
// callers must not free. A lookup converts the name, reads the raw value, converts that to UTF-8,
// and then either returns the equal cached text or installs the new one. One table shared by all
// threads maps a name to a record of two atomic pointers, which are swapped without a lock here.
bool PosixConvertToCurrent(const char *text, char **out) {
  if (text == nullptr) {
    *out = nullptr;
    return true;
  }
  *out = Unicode_ToEncodedBytes(text, STRING_ENCODING_DEFAULT);
  return *out != nullptr;
}

char *PosixConvertToUtf8(const char *text) {
  return Unicode_AllocWithLength(text, -1, STRING_ENCODING_DEFAULT);
}

namespace {

// Values handed out stay valid through one later change of the variable: the record keeps
// the current value and the one before it.
struct PosixEnvironmentValue {
  std::atomic<char *> current;
  std::atomic<char *> previous;
};

std::atomic<HashTable *> environmentCache{nullptr};

// Values are never dropped from the cache.
void PosixGetenvFreeValue(void *value) {
  (void)value;
  Panic("NOT_REACHED %s:%d\n", "lib/misc/posixInt", 128);
}

}  // namespace

const char *Posix_Getenv(const char *name) {
  char *localName;
  if (!PosixConvertToCurrent(name, &localName)) {
    errno = EINVAL;
    return nullptr;
  }
  const char *rawValue = getenv(localName);
  free(localName);
  if (rawValue == nullptr) {
    return nullptr;
  }
  char *value = PosixConvertToUtf8(rawValue);
  HashTable *cache = HashTable_AllocOnce(&environmentCache, 128,
                                         HASH_STRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY,
                                         PosixGetenvFreeValue);
  for (;;) {
    void *found;
    if (HashTable_Lookup(cache, name, &found)) {
      PosixEnvironmentValue *record = static_cast<PosixEnvironmentValue *>(found);
      char *current = record->current.load(std::memory_order_acquire);
      if (current != nullptr && strcmp(current, value) == 0) {
        free(value);
        return current;
      }
      bool swapped =
          record->current.compare_exchange_strong(current, value, std::memory_order_acq_rel);
      AtomicEpilogue();
      if (!swapped) {
        continue;  // another thread changed it meanwhile
      }
      // The text from two changes ago is freed here. With values A, B, C in turn, storing B leaves
      // A as previous; storing C moves B there and frees A, so a pointer to A is valid until then.
      char *older = record->previous.exchange(current, std::memory_order_acq_rel);
      AtomicEpilogue();
      free(older);
      return value;
    }
    PosixEnvironmentValue *record =
        static_cast<PosixEnvironmentValue *>(Util_SafeMalloc(sizeof(PosixEnvironmentValue)));
    new (record) PosixEnvironmentValue{};
    record->current.store(value, std::memory_order_relaxed);
    // Insertion fails when another thread added the name first. Only the record is dropped; the
    // converted value is kept, and the next pass compares it with the entry that won.
    if (HashTable_Insert(cache, name, record)) {
      return value;
    }
    record->~PosixEnvironmentValue();
    free(record);
  }
}
