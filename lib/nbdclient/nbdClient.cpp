/*
 * The NBD client: connection strings, the connection record with the slots of its transport, the
 * exported entry points of the NBD extent kind and the optional write cache.
 */
#include "nbdClient.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "log.h"
#include "nbdClientInt.h"
#include "panic.h"
#include "ssl.h"
#include "sslIdDb.h"

namespace {

// Opens a disk on an NBD server from a connection string and moves sectors and disk database
// entries over one of several transports. NBD_ClientOpen parses the string, picks the slot
// functions for its kind, connects, opens the disk and optionally adds a write cache; later calls
// go through the slots kept in the context. Reads and writes meet in Transfer, which presents
// several vectors as one buffer and takes the cached or the direct path. NBD_ClientClose settles
// outstanding writes, closes, disconnects and frees the context, which must not be used
// afterwards.
struct Scheme {
  const char *prefix;
  uint32_t kind;
};

/* In the order they are tried. */
constexpr Scheme kSchemes[] = {
    {"authd://", NBD_KIND_AUTHD},
    {"tirn-nfc://", NBD_KIND_TIRN_NFC},
    {"tirn-nfcssl://", NBD_KIND_TIRN_NFCSSL},
    {"ha-nfc://", NBD_KIND_HA_NFC},
    {"ha-nfcssl://", NBD_KIND_HA_NFCSSL},
};

constexpr char kParseName[] = "NbdParseConnectionString";

/* The scheme's length, 0 with kind 0 when there is none. */
size_t FindScheme(const char *connection, uint32_t *kind) {
  for (const Scheme &scheme : kSchemes) {
    size_t length = strlen(scheme.prefix);
    // The comparison ignores case, and the "://" in each prefix keeps "tirn-nfc" from matching a
    // "tirn-nfcssl" string.
    if (strncasecmp(connection, scheme.prefix, length) == 0) {
      *kind = scheme.kind;
      return length;
    }
  }
  *kind = NBD_KIND_PLAIN;
  return 0;
}

// Does no bounds check: the destination must hold length + 1 bytes.
void CopyText(char *destination, const char *start, size_t length) {
  memcpy(destination, start, length);
  destination[length] = '\0';
}

// Reached after a failed open that may never have connected and after a close that has already
// disconnected, so NBDDisconnect has to accept a context in either state.
void FreeContext(NBD_Context *context) {
  if (context != nullptr) {
    NBDDisconnect(context);
    delete context->cache;
    delete context;
  }
}

// The connect slot stays null in both templates and is filled in by SlotsForKind, since it is what
// differs between kinds sharing a protocol.
constexpr NbdSlots kPlainSlots = {nullptr,       NBDOpen,   NBDRead,   NBDWrite,  NBDClose,
                                  NBDDisconnect, NBDDDBGet, NBDDDBSet, NBDDDBEnum};
constexpr NbdSlots kNfcSlots = {nullptr,      NbdNfcOpen,   NbdNfcRead,
                                NbdNfcWrite,  NbdNfcClose,  NbdNfcDisconnect,
                                NbdNfcDDBGet, NbdNfcDDBSet, NbdNfcDDBEnum};

NbdSlots SlotsForKind(uint32_t kind) {
  // Relies on the plain and authd kinds having the lowest numbers. The templates are copied, so
  // setting connect does not alter them.
  NbdSlots slots = kind <= NBD_KIND_AUTHD ? kPlainSlots : kNfcSlots;
  switch (kind) {
    case NBD_KIND_PLAIN:
      slots.connect = NBDConnect;
      break;
    case NBD_KIND_AUTHD:
      slots.connect = NbdAuthdConnect;
      break;
    case NBD_KIND_TIRN_NFC:
    case NBD_KIND_TIRN_NFCSSL:
      slots.connect = NbdNfcConnectTirn;
      break;
    case NBD_KIND_HA_NFC:
    case NBD_KIND_HA_NFCSSL:
      slots.connect = NbdNfcConnectHa;
      break;
    // No prefix in kSchemes yields this kind, so a parsed connection string does not lead here.
    case NBD_KIND_LOCAL_NFC:
      slots.connect = NbdNfcConnectLocal;
      break;
    default:
      Panic("NOT_IMPLEMENTED %s:%d\n", "lib/nbdclient/nbdClient", __LINE__);
  }
  return slots;
}

/* One buffer for all vectors: the vectors themselves when there is only one. */
struct Gathered {
  std::vector<uint8_t> storage;
  NbdBuffer buffer;
};

// Joins the vectors into one buffer, copying their contents only for a write. Lengths 512 and 1024
// give 1536 bytes with the second vector at offset 512. The buffer points into the caller's memory
// or into out's storage, so both must outlive the transfer. Returns false when memory runs out.
bool Gather(uint32_t numEntries, const struct iovec *entries, bool copyIn, Gathered *out) {
  if (numEntries == 1) {
    out->buffer = {static_cast<uint8_t *>(entries[0].iov_base), entries[0].iov_len};
    return true;
  }
  size_t total = 0;
  for (uint32_t i = 0; i < numEntries; i++) {
    total += entries[i].iov_len;
  }
  try {
    out->storage.resize(total);
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (copyIn) {
    size_t at = 0;
    for (uint32_t i = 0; i < numEntries; i++) {
      // An empty vector may have a null base, which memcpy must not be given even for zero bytes.
      if (entries[i].iov_len > 0) {
        memcpy(out->storage.data() + at, entries[i].iov_base, entries[i].iov_len);
      }
      at += entries[i].iov_len;
    }
  }
  out->buffer = {out->storage.data(), total};
  return true;
}

void Scatter(const Gathered &gathered, uint32_t numEntries, const struct iovec *entries) {
  // With a single vector the slot has already read straight into the caller's memory and the
  // storage is empty.
  if (numEntries == 1) {
    return;
  }
  size_t at = 0;
  for (uint32_t i = 0; i < numEntries; i++) {
    if (entries[i].iov_len > 0) {
      memcpy(entries[i].iov_base, gathered.storage.data() + at, entries[i].iov_len);
    }
    at += entries[i].iov_len;
  }
}

// Checks each vector, not the sum: two vectors of 256 bytes are refused although together they
// fill a sector. The cached paths count in whole sectors and depend on this.
bool LengthsAreSectors(const char *name, uint32_t numEntries, const struct iovec *entries) {
  for (uint32_t i = 0; i < numEntries; i++) {
    if (entries[i].iov_len % NBD_SECTOR_SIZE != 0) {
      Log("%s: iov_len (%zu) not a multiple of sector size\n", name, entries[i].iov_len);
      return false;
    }
  }
  return true;
}

/* A read with the cache: runs of sectors not written through this context come from the server,
 * the others from the cache. */
NBDError CachedRead(NBD_Context *context, uint64_t startSector, NbdBuffer buffer,
                    DivuVovError *error) {
  const auto &cache = *context->cache;
  uint64_t count = buffer.length / NBD_SECTOR_SIZE;
  uint64_t i = 0;
  // For a read of sectors 10 to 15 with only 12 cached, the server is asked for 10 and 11, the
  // cache gives 12, and a second request fetches 13 to 15. Joining neighbouring misses saves a
  // request per sector.
  while (i < count) {
    auto hit = cache.find(startSector + i);
    if (hit != cache.end()) {
      memcpy(buffer.data + i * NBD_SECTOR_SIZE, hit->second.data(), NBD_SECTOR_SIZE);
      i++;
      continue;
    }
    uint64_t run = i;
    while (run < count && cache.find(startSector + run) == cache.end()) {
      run++;
    }
    NBDError result = context->slots.read(
        context, startSector + i,
        {buffer.data + i * NBD_SECTOR_SIZE, static_cast<size_t>(run - i) * NBD_SECTOR_SIZE}, error);
    if (result != NBD_ERR_SUCCESS) {
      // Sectors before the failing run are already in the buffer, so its contents are incomplete
      // on an error.
      return result;
    }
    i = run;
  }
  return NBD_ERR_SUCCESS;
}

/* A write with the cache goes to the server first: the cache only ever holds what the server
 * accepted, so nothing is lost when the context goes. */
NBDError CachedWrite(NBD_Context *context, uint64_t startSector, NbdBuffer buffer,
                     DivuVovError *error) {
  NBDError result = context->slots.write(context, startSector, buffer, error);
  // A write slot may return before the server has answered. Waiting for all outstanding replies
  // here is what lets the cache hold only accepted data.
  if (result == NBD_ERR_SUCCESS && context->outstandingWrites > 0) {
    result = NbdDrainWriteReplies(context);
  }
  if (result != NBD_ERR_SUCCESS) {
    return result;
  }
  // With this flag nothing is ever stored, so the cache stays empty and reads all go to the
  // server.
  if ((context->flags & NBD_FLAG_CACHE_NO_DATA) != 0) {
    return NBD_ERR_SUCCESS;
  }
  try {
    for (size_t at = 0; at < buffer.length; at += NBD_SECTOR_SIZE) {
      auto &slot = (*context->cache)[startSector + at / NBD_SECTOR_SIZE];
      memcpy(slot.data(), buffer.data + at, NBD_SECTOR_SIZE);
    }
  } catch (const std::bad_alloc &) {
    // The server already has the data at this point; the error reports only that the cache could
    // not keep it.
    Log("%s: hash allocation failed\n", "NBDWriteWrapper");
    return NBD_ERR_INSUFFICIENT_RESOURCES;
  }
  // Counts distinct sectors, not writes: writing sectors 5 and 6 and then 6 and 7 gives 3.
  context->cachedCount = context->cache->size();
  return NBD_ERR_SUCCESS;
}

// Common path of both wrappers. A request without vectors succeeds without reaching the server,
// and the sector check applies only with a cache; otherwise lengths go to the slot unchecked.
NBDError Transfer(NBD_Context *context, bool write, uint64_t startSector, uint32_t numEntries,
                  struct iovec *entries, DivuVovError *error) {
  const char *name = write ? "NBDWriteWrapper" : "NBDReadWrapper";
  if (context == nullptr || (numEntries > 0 && entries == nullptr)) {
    return NBD_ERR_INVALID_INPUT;
  }
  if (numEntries == 0) {
    return NBD_ERR_SUCCESS;
  }
  bool cached = context->cache != nullptr;
  if (cached && !LengthsAreSectors(name, numEntries, entries)) {
    return NBD_ERR_INVALID_INPUT;
  }
  Gathered gathered;
  if (!Gather(numEntries, entries, write, &gathered)) {
    return NBD_ERR_INSUFFICIENT_RESOURCES;
  }
  NBDError result;
  if (write) {
    result = cached ? CachedWrite(context, startSector, gathered.buffer, error)
                    : context->slots.write(context, startSector, gathered.buffer, error);
  } else {
    result = cached ? CachedRead(context, startSector, gathered.buffer, error)
                    : context->slots.read(context, startSector, gathered.buffer, error);
    // After a failed read, several vectors are left untouched, while a single one may hold partial
    // data because it was the buffer itself.
    if (result == NBD_ERR_SUCCESS) {
      Scatter(gathered, numEntries, entries);
    }
  }
  return result;
}

}  // namespace

NBDError NbdParseConnectionString(const char *connection, NbdConnectionParts *parts) {
  memset(parts, 0, sizeof *parts);
  // This limit is the only bound on the copies below, so the text fields of parts must be large
  // enough for a string of that length.
  if (connection == nullptr || strlen(connection) > NBD_CONNECTION_STRING_MAX) {
    Log("%s: connection string missing or longer than %zu bytes\n", kParseName,
        NBD_CONNECTION_STRING_MAX);
    return NBD_ERR_MALFORMED_NAME;
  }
  const char *path = connection + FindScheme(connection, &parts->kind);
  // The first '@' ends the path, so a disk path cannot contain one.
  const char *at = strchr(path, '@');
  if (at == nullptr || at[1] == '\0') {
    Log("%s: Failed to get hostname\n", kParseName);
    return NBD_ERR_MALFORMED_NAME;
  }
  CopyText(parts->diskPath, path, static_cast<size_t>(at - path));
  const char *host = at + 1;
  const char *colon;
  // Brackets allow an IPv6 address, whose own colons would otherwise be taken for the start of the
  // port.
  if (host[0] == '[') {
    const char *close = strchr(host, ']');
    if (close == nullptr) {
      Log("%s: Malformed hostname\n", kParseName);
      return NBD_ERR_MALFORMED_NAME;
    }
    CopyText(parts->host, host + 1, static_cast<size_t>(close - host - 1));
    colon = close[1] == ':' ? close + 1 : nullptr;
  } else {
    colon = strchr(host, ':');
    if (colon != nullptr) {
      CopyText(parts->host, host, static_cast<size_t>(colon - host));
    }
  }
  // Covers both host forms: a bracketed host not directly followed by a colon, and a plain host
  // without one.
  if (colon == nullptr) {
    Log("%s: Failed to get port\n", kParseName);
    return NBD_ERR_MALFORMED_NAME;
  }
  errno = 0;
  // Parsing stops at the '?' or '!' after the digits. Base 0 also accepts hexadecimal, so 0x386
  // means 902.
  long port = strtol(colon + 1, nullptr, 0);
  if (errno != 0 || port < 0 || port > 65535) {
    Log("%s: Failed to get port\n", kParseName);
    return NBD_ERR_MALFORMED_NAME;
  }
  parts->port = static_cast<int>(port);

  const char *question = strchr(colon, '?');
  const char *bang = strchr(colon, '!');
  // Tested before '!', so a '!' within a password stays part of it. The user name ends at the
  // first '/', and later slashes belong to the password.
  if (question != nullptr) {
    const char *slash = strchr(question, '/');
    if (slash == nullptr) {
      Log("%s: Failed to get password\n", kParseName);
      return NBD_ERR_MALFORMED_NAME;
    }
    parts->hasUser = true;
    CopyText(parts->user, question + 1, static_cast<size_t>(slash - question - 1));
    strcpy(parts->secret, slash + 1);
  } else if (bang != nullptr) {
    parts->hasTicket = true;
    strcpy(parts->secret, bang + 1);
  } else if (parts->kind != NBD_KIND_PLAIN) {
    Log("%s: connection string must provide either a username or ticketed session Id\n",
        kParseName);
    return NBD_ERR_MALFORMED_NAME;
  }
  return NBD_ERR_SUCCESS;
}

// Uses explicit_bzero because an ordinary memset just before the memory is released could be
// optimised away.
void NbdWipeConnectionParts(NbdConnectionParts *parts) {
  explicit_bzero(parts->secret, sizeof parts->secret);
  explicit_bzero(parts->user, sizeof parts->user);
}

char *NbdConnectionStringForLog(const char *connection) {
  if (connection == nullptr) {
    return nullptr;
  }
  uint32_t kind;
  std::string text(connection);
  if (FindScheme(connection, &kind) > 0) {
    size_t at = text.find('@');
    size_t colon = at == std::string::npos ? std::string::npos : text.find(':', at);
    if (colon != std::string::npos) {
      size_t cut = text.find_first_of("?!", colon);
      if (cut != std::string::npos) {
        text.resize(cut);
      }
    }
  }
  char *copy = strdup(text.c_str());
  if (copy == nullptr) {
    Panic("MEM_ALLOC %s:%d\n", "lib/nbdclient/nbdClient", __LINE__);
  }
  return copy;
}

// On success the caller owns the context and ends it with NBD_ClientClose; on failure contextOut
// is left null and everything made here is released.
NBDError NBD_ClientOpen(const char *connection, uint32_t flags, uint32_t openFlags,
                        NBD_Context **contextOut, NbdOpenInfo *info, DivuVovError *error) {
  static constexpr char kName[] = "NBD_ClientOpen";
  if (contextOut != nullptr) {
    *contextOut = nullptr;
  }
  if (contextOut == nullptr || info == nullptr) {
    return NBD_ERR_INVALID_INPUT;
  }
  // The braces zero all fields, so cleanup after an early failure finds null pointers and no
  // outstanding writes.
  auto *context = new (std::nothrow) NBD_Context{};
  if (context == nullptr) {
    Log("Could not allocate NBD_Context\n");
    return NBD_ERR_INSUFFICIENT_RESOURCES;
  }
  char *cleaned = NbdConnectionStringForLog(connection != nullptr ? connection : "");
  Log("%s: attempting to create connection to %s\n", kName, cleaned);

  auto *parts = new (std::nothrow) NbdConnectionParts;
  if (parts == nullptr) {
    free(cleaned);
    delete context;
    return NBD_ERR_INSUFFICIENT_RESOURCES;
  }
  NBDError result = NbdParseConnectionString(connection, parts);
  if (result == NBD_ERR_SUCCESS) {
    context->kind = parts->kind;
    context->flags = flags;
    context->slots = SlotsForKind(parts->kind);
    char *errorText = nullptr;
    // A slot gets a null user for a ticket and null for both when the string has no credentials.
    // Any error text must come from malloc, since it is freed below whether or not the connection
    // succeeded.
    result = context->slots.connect(
        context, parts->host, parts->port, parts->hasUser ? parts->user : nullptr,
        parts->hasUser || parts->hasTicket ? parts->secret : nullptr, &errorText);
    if (result != NBD_ERR_SUCCESS) {
      Log("%s: Couldn't connect to %s:%d %s\n", kName, parts->host, parts->port,
          errorText != nullptr ? errorText : "");
    }
    free(errorText);
  }
  if (result == NBD_ERR_SUCCESS) {
    Log("Opening file %s (%s)\n", parts->diskPath, cleaned);
    NbdOpenInfo opened{};
    result = context->slots.open(context, parts->diskPath, openFlags, &opened, error);
    if (result == NBD_ERR_SUCCESS) {
      *info = opened;
    }
  }
  if (result == NBD_ERR_SUCCESS && (flags & NBD_FLAG_WRITE_CACHE) != 0) {
    context->cache =
        new (std::nothrow) std::unordered_map<uint64_t, std::array<uint8_t, NBD_SECTOR_SIZE>>(4096);
    if (context->cache == nullptr) {
      Log("Could not initialize NBD hash\n");
      result = NBD_ERR_HANDSHAKE;
    }
  }
  // Runs on success and failure alike, once connect and open no longer need the parts.
  NbdWipeConnectionParts(parts);
  delete parts;
  free(cleaned);
  if (result != NBD_ERR_SUCCESS) {
    FreeContext(context);
    return result;
  }
  *contextOut = context;
  return NBD_ERR_SUCCESS;
}

NBDError NBDReadWrapper(NBD_Context *context, uint64_t startSector, uint32_t numEntries,
                        struct iovec *entries, DivuVovError *error) {
  return Transfer(context, false, startSector, numEntries, entries, error);
}

NBDError NBDWriteWrapper(NBD_Context *context, uint64_t startSector, uint32_t numEntries,
                         struct iovec *entries, DivuVovError *error) {
  return Transfer(context, true, startSector, numEntries, entries, error);
}

NBDError NBD_ClientClose(NBD_Context *context, DivuVovError *error) {
  if (context == nullptr) {
    return NBD_ERR_SUCCESS;
  }
  /* Pipelined writes not yet answered could still fail: their outcome is the close's. */
  NBDError drained = context->outstandingWrites > 0 && !context->failed
                         ? NbdDrainWriteReplies(context)
                         : NBD_ERR_SUCCESS;
  NBDError result = context->slots.close(context, error);
  context->slots.disconnect(context);
  // A failed write takes precedence over the outcome of the close, so the caller learns that data
  // did not arrive. The context is freed in either case.
  if (drained != NBD_ERR_SUCCESS) {
    result = drained;
  }
  FreeContext(context);
  return result;
}

// The value is cleared before the other arguments are checked, so a refused call leaves null
// rather than an old pointer.
NBDError NBD_ClientDDBGet(NBD_Context *context, const char *key, char **value) {
  if (value != nullptr) {
    *value = nullptr;
  }
  if (context == nullptr || key == nullptr || value == nullptr) {
    return NBD_ERR_INVALID_INPUT;
  }
  return context->slots.ddbGet(context, key, value);
}

NBDError NBD_ClientDDBSet(NBD_Context *context, const char *key, const char *value) {
  if (context == nullptr || key == nullptr || value == nullptr) {
    return NBD_ERR_INVALID_INPUT;
  }
  return context->slots.ddbSet(context, key, value);
}

// Leaves the thumbprint empty when the database has none for the host, and the whole record zero
// for a null host. Text longer than a field is cut, while the lookup uses the full host name.
void NbdFillVerifyRecord(const char *host, SSLVerifyParam *verify) {
  constexpr uint32_t kThumbprintKind = 1;
  memset(verify, 0, sizeof *verify);
  if (host == nullptr) {
    return;
  }
  snprintf(verify->hostName, sizeof verify->hostName, "%s", host);
  SSLIdDbOps *db = SSLIdMemoryDb_GetOps();
  if (db == nullptr) {
    Panic("MEM_ALLOC %s:%d\n", "lib/nbdclient/nbdClient", __LINE__);
  }
  SSLId *id = SSLIdDb_Lookup(db, host, kThumbprintKind);
  if (id != nullptr) {
    // Copied before SSLId_Free, as the text may belong to the id.
    snprintf(verify->expectedThumbprint, sizeof verify->expectedThumbprint, "%s",
             SSLId_ToString(id));
    SSLId_Free(id);
    SSLIdDb_Release(db, host, kThumbprintKind);
  }
}

// True for the NFC kinds and false for plain and authd, which share NBDDDBSet; it compares slots
// and asks the server nothing.
bool NBD_ClientOffersDDB(const NBD_Context *context) {
  return context != nullptr && context->slots.ddbSet != NBDDDBSet;
}

// The slot's result is not passed on, so callers have to look at keys, which stays null if the
// slot stores nothing. A null keys has its own error code, unlike a null context.
NBDError NBD_ClientDDBEnum(NBD_Context *context, char ***keys) {
  if (keys == nullptr) {
    return NBD_ERR_DIVUVOV;
  }
  *keys = nullptr;
  if (context == nullptr) {
    return NBD_ERR_INVALID_INPUT;
  }
  (void)context->slots.ddbEnum(context, keys);
  return NBD_ERR_SUCCESS;
}
