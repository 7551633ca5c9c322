/*
 * SSL identities and the in-memory identity database. The mappings form one process-wide list in
 * insertion order, so that expiry only ever looks at its front.
 */
#include "sslIdDb.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base64.h"
#include "hostinfo.h"
#include "log.h"
#include "panic.h"
#include "ssl.h"
#include "util.h"

// An identity owns its bytes and both cached texts. SSLId_Create refuses a length of zero, so an
// existing identity has at least one byte.
struct SSLId {
  uint8_t *bytes;
  size_t length;
  uint32_t kind;
  char *hexText;    /* made on first request */
  char *base64Text; /* made on first request */
};

namespace {

// 300 seconds, written in microseconds to match the clock.
constexpr uint64_t kMappingLifetimeUs = 300ull * 1000 * 1000;

struct SSLIdMemoryDbMapping {
  uint32_t kind;
  char *hostName;
  char *hexText;
  // Grows with each store of the same host and kind and falls with each release; at zero the
  // mapping is removed.
  uint32_t useCount;
  uint64_t timeStamp; /* system uptime in microseconds at the last store */
  SSLIdMemoryDbMapping *next;
};

// Atomic because SSLIdMemoryDb_SetClock swaps it without taking the state lock.
std::atomic<SSLIdMemoryDbClock> memoryDbClock{Hostinfo_SystemUpTime};

/* Front and back of the list; guarded by "sslStateLock". */
SSLIdMemoryDbMapping *mappingsFront = nullptr;
SSLIdMemoryDbMapping *mappingsBack = nullptr;

// Two lower-case digits per byte with colons between: the bytes 0x0A and 0xFF give "0a:ff".
char *SSLIdHexText(const SSLId *id) {
  std::string text;
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < id->length; i++) {
    if (i != 0) {
      text += ':';
    }
    text += digits[id->bytes[i] >> 4];
    text += digits[id->bytes[i] & 0xF];
  }
  return Util_SafeStrdup(text.c_str());
}

void SSLIdMemoryDbFreeMapping(SSLIdMemoryDbMapping *mapping) {
  free(mapping->hostName);
  free(mapping->hexText);
  free(mapping);
}

/* Unlinks the mapping after previous (NULL: the front). */
void SSLIdMemoryDbUnlink(SSLIdMemoryDbMapping *previous, SSLIdMemoryDbMapping *mapping) {
  if (previous == nullptr) {
    mappingsFront = mapping->next;
  } else {
    previous->next = mapping->next;
  }
  // Removing the last mapping makes its predecessor the back, or null when the list is now empty.
  if (mappingsBack == mapping) {
    mappingsBack = previous;
  }
}

/* The mapping of kind and host (case ignored) and the one before it. */
SSLIdMemoryDbMapping *SSLIdMemoryDbFind(const char *hostName, uint32_t kind,
                                        SSLIdMemoryDbMapping **previous) {
  SSLIdMemoryDbMapping *before = nullptr;
  for (SSLIdMemoryDbMapping *mapping = mappingsFront; mapping != nullptr; mapping = mapping->next) {
    if (mapping->kind == kind && strcasecmp(mapping->hostName, hostName) == 0) {
      if (previous != nullptr) {
        *previous = before;
      }
      return mapping;
    }
    before = mapping;
  }
  return nullptr;
}

// Drops mappings from the front until one is young enough, regardless of their use counts. The
// test now > timeStamp comes first because the subtraction is unsigned: with a clock that went
// back from 500 to 400 it would wrap to a huge age. A mapping exactly 300 seconds old stays. The
// caller holds the state lock.
void MemoryDbMappingsExpire(uint64_t now) {
  while (mappingsFront != nullptr && now > mappingsFront->timeStamp &&
         now - mappingsFront->timeStamp > kMappingLifetimeUs) {
    SSLIdMemoryDbMapping *mapping = mappingsFront;
    Log("%s: Expiring SSL ID mapping, hostname %s SSL ID %s\n", "MemoryDbMappingsExpire",
        mapping->hostName, mapping->hexText);
    SSLIdMemoryDbUnlink(nullptr, mapping);
    SSLIdMemoryDbFreeMapping(mapping);
  }
}

bool SSLIdMemoryDbStore(SSLIdDbOps * /*ops*/, const char *hostName, SSLId *id) {
  // Made before the lock is taken; ownership then passes to the mapping.
  char *text = SSLIdHexText(id);
  SSLStateLock(true);
  uint64_t now = memoryDbClock.load()();
  // Runs before the search, so a mapping of this host that has expired is not renewed but made
  // anew with a count of 1.
  MemoryDbMappingsExpire(now);
  SSLIdMemoryDbMapping *previous = nullptr;
  SSLIdMemoryDbMapping *mapping = SSLIdMemoryDbFind(hostName, id->kind, &previous);
  if (mapping != nullptr) {
    // Renewed mappings move to the back, so that the list stays in time order and expiry,
    // which stops at the first young mapping, misses no old one behind it.
    SSLIdMemoryDbUnlink(previous, mapping);
    free(mapping->hexText);
    mapping->hexText = text;
    mapping->useCount++;
  } else {
    mapping = static_cast<SSLIdMemoryDbMapping *>(Util_SafeCalloc(1, sizeof *mapping));
    mapping->kind = id->kind;
    mapping->hostName = Util_SafeStrdup(hostName);
    mapping->hexText = text;
    mapping->useCount = 1;
  }
  mapping->timeStamp = now;
  mapping->next = nullptr;
  if (mappingsBack == nullptr) {
    mappingsFront = mapping;
  } else {
    mappingsBack->next = mapping;
  }
  mappingsBack = mapping;
  SSLStateLock(false);
  return true;
}

// Builds a new identity from the stored text, which the caller frees with SSLId_Free. Expiry runs
// on stores and not here.
SSLId *SSLIdMemoryDbLookup(SSLIdDbOps * /*ops*/, const char *hostName, uint32_t kind) {
  SSLStateLock(true);
  SSLIdMemoryDbMapping *mapping = SSLIdMemoryDbFind(hostName, kind, nullptr);
  SSLId *id = mapping != nullptr ? SSLId_CreateFromHexString(kind, mapping->hexText) : nullptr;
  SSLStateLock(false);
  return id;
}

// After two stores the first release leaves the mapping and the second removes it. Releasing an
// unknown host, such as one that has expired, also returns true.
bool SSLIdMemoryDbRelease(SSLIdDbOps * /*ops*/, const char *hostName, uint32_t kind) {
  SSLStateLock(true);
  SSLIdMemoryDbMapping *previous = nullptr;
  SSLIdMemoryDbMapping *mapping = SSLIdMemoryDbFind(hostName, kind, &previous);
  if (mapping != nullptr && --mapping->useCount == 0) {
    SSLIdMemoryDbUnlink(previous, mapping);
    SSLIdMemoryDbFreeMapping(mapping);
  }
  SSLStateLock(false);
  return true;
}

SSLIdDbOps memoryDbOps = {
    .store = SSLIdMemoryDbStore,
    .lookup = SSLIdMemoryDbLookup,
    .release = SSLIdMemoryDbRelease,
};

}  // namespace

// Copies the bytes, so the caller keeps its buffer.
SSLId *SSLId_Create(uint32_t kind, const uint8_t *bytes, size_t length) {
  if (length == 0) {
    return nullptr;
  }
  auto *id = static_cast<SSLId *>(Util_SafeCalloc(1, sizeof(SSLId)));
  id->bytes = static_cast<uint8_t *>(Util_SafeMalloc(length));
  memcpy(id->bytes, bytes, length);
  id->length = length;
  id->kind = kind;
  return id;
}

// Reads hex groups separated by colons, with white space allowed around each. A group may have one
// digit or leading zeros: "a:0FF" gives the bytes 0x0A and 0xFF. Text without a byte yields null
// through SSLId_Create, and one trailing colon is accepted.
SSLId *SSLId_CreateFromHexString(uint32_t kind, const char *text) {
  if (text == nullptr) {
    return nullptr;
  }
  std::string bytes;
  const char *at = text;
  for (;;) {
    while (isspace(static_cast<unsigned char>(*at))) {
      at++;
    }
    if (!isxdigit(static_cast<unsigned char>(*at))) {
      if (*at != '\0') {
        return nullptr;
      }
      break;
    }
    unsigned value = 0;
    while (isxdigit(static_cast<unsigned char>(*at))) {
      char digit = static_cast<char>(tolower(static_cast<unsigned char>(*at)));
      value = value * 16 + static_cast<unsigned>(digit <= '9' ? digit - '0' : digit - 'a' + 10);
      // Tested after each digit, so the value cannot overflow however long the group is. "aabb"
      // goes 10, 170, 2731 and is refused at the third digit.
      if (value > 0xFF) {
        return nullptr;
      }
      at++;
    }
    bytes += static_cast<char>(value);
    while (isspace(static_cast<unsigned char>(*at))) {
      at++;
    }
    if (*at == '\0') {
      break;
    }
    if (*at != ':') {
      return nullptr;
    }
    at++;
  }
  return SSLId_Create(kind, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

void SSLId_Free(SSLId *id) {
  if (id == nullptr) {
    return;
  }
  free(id->bytes);
  free(id->hexText);
  free(id->base64Text);
  free(id);
}

uint32_t SSLId_GetKind(const SSLId *id) {
  return id->kind;
}

size_t SSLId_GetLength(const SSLId *id) {
  return id->length;
}

const uint8_t *SSLId_GetBytes(const SSLId *id) {
  return id->bytes;
}

// The text belongs to the identity and lasts until SSLId_Free. The first call writes to the
// identity without a lock, so threads sharing one must coordinate.
const char *SSLId_ToString(SSLId *id) {
  if (id->hexText == nullptr) {
    id->hexText = SSLIdHexText(id);
  }
  return id->hexText;
}

SSLId *SSLId_CreateFromBase64(uint32_t kind, const char *text) {
  uint8_t *bytes = nullptr;
  size_t length = 0;
  if (text == nullptr || !Base64_DecodeAlloc(text, &bytes, &length)) {
    return nullptr;
  }
  // SSLId_Create makes its own copy and returns null for an empty result, so the decoded buffer is
  // freed either way.
  SSLId *id = SSLId_Create(kind, bytes, length);
  free(bytes);
  return id;
}

const char *SSLId_ToBase64(SSLId *id) {
  if (id->base64Text == nullptr && !Base64_EncodeAlloc(id->bytes, id->length, &id->base64Text)) {
    Panic("%s: out of memory\n", "SSLId_ToBase64");
  }
  return id->base64Text;
}

// Two digits per byte, a colon between bytes and the terminator: two bytes need 4 + 1 + 1 = 6,
// which is 3 * 2.
size_t SSLId_GetStringSize(const SSLId *id) {
  return 3 * id->length;
}

size_t SSLId_GetBase64Size(const SSLId *id) {
  return Base64_EncodedLength(id->bytes, id->length);
}

namespace {

// The size must cover the terminator too; a smaller buffer is treated as a caller's error and not
// filled with shortened text.
void SSLIdCopyText(const char *text, char *buffer, size_t size) {
  size_t needed = strlen(text) + 1;
  if (size < needed) {
    NOT_IMPLEMENTED();
  }
  memcpy(buffer, text, needed);
}

}  // namespace

void SSLId_WriteString(SSLId *id, char *buffer, size_t size) {
  SSLIdCopyText(SSLId_ToString(id), buffer, size);
}

void SSLId_WriteBase64(SSLId *id, char *buffer, size_t size) {
  SSLIdCopyText(SSLId_ToBase64(id), buffer, size);
}

size_t SSLId_CopyBytes(const SSLId *id, uint8_t *buffer, size_t size) {
  if (size < id->length) {
    NOT_IMPLEMENTED();
  }
  memcpy(buffer, id->bytes, id->length);
  return id->length;
}

// Lengths are compared before memcmp, which keeps it within both buffers.
bool SSLId_Equal(const SSLId *a, const SSLId *b) {
  return a->kind == b->kind && a->length == b->length && memcmp(a->bytes, b->bytes, a->length) == 0;
}

// The database calls go through the table, which is also passed on so that an implementation can
// find its own state.
bool SSLIdDb_Store(SSLIdDbOps *ops, const char *hostName, SSLId *id) {
  return ops->store(ops, hostName, id);
}

SSLId *SSLIdDb_Lookup(SSLIdDbOps *ops, const char *hostName, uint32_t kind) {
  return ops->lookup(ops, hostName, kind);
}

bool SSLIdDb_Release(SSLIdDbOps *ops, const char *hostName, uint32_t kind) {
  return ops->release(ops, hostName, kind);
}

SSLIdDbOps *SSLIdMemoryDb_GetOps(void) {
  return &memoryDbOps;
}

void SSLIdMemoryDb_Init(void) {}

// Returns the previous clock so that the caller can restore it; null selects the system uptime. A
// replacement must count in microseconds.
SSLIdMemoryDbClock SSLIdMemoryDb_SetClock(SSLIdMemoryDbClock clock) {
  return memoryDbClock.exchange(clock != nullptr ? clock : Hostinfo_SystemUpTime);
}
