/*
 * UUIDs: text forms, random and location identifiers, and the host identity they are derived
 * from (the firmware's system UUID, else the host id, else the machine id).
 */
#include "uuid.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "endianness.h"
#include "err.h"
#include "fileIO.h"
#include "hostinfo.h"
#include "log.h"
#include "panic.h"
#include "random.h"
#include "sha1.h"
#include "str.h"
#include "util.h"
#include "uuidInt.h"

namespace {

// Builds identifiers by hashing. UUIDHostIdentity supplies a text for the machine, SHA-1 mixes it
// with a path or with time and random bytes, and UUIDStylize then overwrites the leading bytes to
// mark the kind. The identity comes from the SMBIOS table when SmbiosUuid finds one, otherwise
// from the host id or the machine id, with the scheme number choosing between these and the byte
// order. Digests are 20 bytes long, but only the first 16 reach the text. The host id and the
// logging flags last for the life of the process, as does the buffer that UUIDHostIdentity
// returns.
constexpr size_t kIdentitySize = 48;
constexpr size_t kLowMemorySize = 0x100000;
constexpr size_t kBiosAreaStart = 0xF0000;

// Process-wide state; one-time flags are not locked, a line may appear twice under a race.
std::atomic<bool> quiet{false};
bool uuidReported = false;
bool uuidNotLocatedReported = false;
bool hostIdTaken = false;
uint32_t hostId = 0;
bool hostIdValid = false;
// Sized for the spaced form: 16 pairs of digits, 15 separators and the terminator make 32 + 15 + 1
// = 48.
char hostIdentity[kIdentitySize];

std::string SpacedText(const uint8_t id[UUID_SIZE]) {
  char text[UUID_SIZE * 3];
  Str_Sprintf(text, sizeof text,
              "%02x %02x %02x %02x %02x %02x %02x %02x-%02x %02x %02x %02x %02x %02x %02x %02x",
              id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
              id[12], id[13], id[14], id[15]);
  return text;
}

// The system UUID from the SMBIOS tables in /dev/mem, as spaced text; empty when not had.
std::string SmbiosUuid(bool wasQuiet) {
  int fd = FileIO_PrivilegedPosixOpen("/dev/mem", O_RDONLY);
  if (fd < 0) {
    if (!wasQuiet) {
      Log("UUID: Unable to open /dev/mem: %s\n", Err_ErrnoToString(errno));
    }
    return "";
  }
  void *low = mmap(nullptr, kLowMemorySize, PROT_READ, MAP_PRIVATE, fd, 0);
  if (low == MAP_FAILED) {
    if (!wasQuiet) {
      Log("UUID: mmap #1 of /dev/mem failed: %s\n", Err_ErrnoToString(errno));
    }
    close(fd);
    return "";
  }
  // The scan covers 0x100000 - 0xF0000 = 0x10000 bytes, which is 4096 paragraphs of 16 bytes.
  const uint8_t *area = static_cast<const uint8_t *>(low) + kBiosAreaStart;
  long anchor = UUIDFindDmiAnchor(area, kLowMemorySize - kBiosAreaStart);
  uint16_t tableLength = 0;
  uint32_t tableAddress = 0;
  uint16_t structureCount = 0;
  if (anchor >= 0) {
    // These reads stay inside the mapping, because the anchor search only returns offsets with 16
    // whole bytes behind them. The values are copied out here since the mapping goes away before
    // they are used.
    tableLength = Endian_LoadLE16(area + anchor + 6);
    tableAddress = Endian_LoadLE32(area + anchor + 8);
    structureCount = Endian_LoadLE16(area + anchor + 12);
  }
  munmap(low, kLowMemorySize);
  // An address of 0x80000000 or above turns negative in the cast and is refused, as is an empty
  // table.
  if (anchor < 0 || static_cast<int32_t>(tableAddress) < 0 || tableLength == 0) {
    close(fd);
    return "";
  }

  long pageSize = sysconf(_SC_PAGESIZE);
  // mmap needs a page-aligned offset, so the mapping starts at the page below the table and the
  // difference is added back when reading. With 4096-byte pages, address 0xE1234 gives mapStart
  // 0xE1000 and rounding 0x234.
  uint32_t mapStart = tableAddress & ~static_cast<uint32_t>(pageSize - 1);
  size_t rounding = tableAddress - mapStart;
  size_t mapLength = tableLength + rounding;
  void *mapped = mmap(nullptr, mapLength, PROT_READ, MAP_PRIVATE, fd, mapStart);
  close(fd);
  if (mapped == MAP_FAILED) {
    if (!wasQuiet) {
      Log("UUID: mmap #2 of /dev/mem failed: %s\n", Err_ErrnoToString(errno));
    }
    return "";
  }
  uint8_t uuid[UUID_SIZE];
  bool found = UUIDFindSmbiosUuid(static_cast<const uint8_t *>(mapped) + rounding, tableLength,
                                  structureCount, uuid);
  std::string text;
  if (found) {
    text = SpacedText(uuid);
    if (!uuidReported) {
      uuidReported = true;
      Log("UUID: SMBIOS UUID is reported as '%s'.\n", text.c_str());
    }
  } else if (!uuidNotLocatedReported) {
    uuidNotLocatedReported = true;
    Log("UUID: SMBIOS UUID could not be located.\n");
  }
  munmap(mapped, mapLength);
  return text;
}

// Asks the system once and keeps the answer, so later calls see the same value and the log line is
// not repeated.
void TakeHostId() {
  if (hostIdTaken) {
    return;
  }
  hostId = static_cast<uint32_t>(gethostid());
  hostIdValid = UUIDHostIdIsValid(hostId);
  hostIdTaken = true;
  Log("UUID: %s gethostid routine. Value = %lX.\n", hostIdValid ? "Valid" : "Invalid",
      static_cast<unsigned long>(hostId));
}

void Sha1Of(std::initializer_list<std::pair<const void *, size_t>> pieces,
            uint8_t digest[SHA1_HASH_LEN]) {
  SHA1Context context;
  SHA1Init(&context);
  for (const auto &[bytes, length] : pieces) {
    SHA1Update(&context, static_cast<const uint8_t *>(bytes), static_cast<uint32_t>(length));
  }
  SHA1Final(digest, &context);
}

}  // namespace

bool UUIDHostIdIsValid(uint32_t value) {
  return value != 0 && value != 0xFFFFFFFFu && value != 0x007F0100u && value != 0x007F0101u;
}

long UUIDFindDmiAnchor(const uint8_t *area, size_t length) {
  for (size_t offset = 0; offset + 16 <= length; offset += 16) {
    if (memcmp(area + offset, "_DMI_", 5) != 0) {
      continue;
    }
    // The 15 bytes from the anchor must add up to 0 modulo 256; the 8-bit sum wraps by itself. A
    // paragraph that has the text but fails the sum is passed over and the search goes on.
    uint8_t sum = 0;
    for (size_t i = 0; i < 15; i++) {
      sum = static_cast<uint8_t>(sum + area[offset + i]);
    }
    if (sum == 0) {
      return static_cast<long>(offset);
    }
  }
  return -1;
}

bool UUIDFindSmbiosUuid(const uint8_t *table, size_t length, uint32_t count,
                        uint8_t uuid[UUID_SIZE]) {
  bool found = false;
  size_t position = 0;
  for (uint32_t i = 0; i < count && position + 2 <= length; i++) {
    uint8_t type = table[position];
    uint8_t formattedLength = table[position + 1];
    // The UUID fills bytes 8 to 23 of the structure, so both the declared length and the table
    // must reach at least 24 bytes.
    if (type == 1 && formattedLength > 23 && position + 24 <= length) {
      const uint8_t *candidate = table + position + 8;
      bool allEqual = true;
      for (int b = 1; b < UUID_SIZE; b++) {
        allEqual = allEqual && candidate[b] == candidate[0];
      }
      if (!allEqual) {
        // No break follows, so a later matching structure replaces an earlier one.
        memcpy(uuid, candidate, UUID_SIZE);
        found = true;
      }
    }
    // The strings after the formatted part end with two zero bytes.
    size_t next = position + formattedLength;
    // A structure at 0 with formatted length 27 and no strings has its two zeros at 27 and 28, so
    // the next one starts at 29. If no pair of zeros is found, position ends up past the table and
    // the outer loop stops.
    while (next + 1 < length && !(table[next] == 0 && table[next + 1] == 0)) {
      next++;
    }
    position = next + 2;
  }
  return found;
}

std::string UUIDFallbackIdentity(int scheme, uint32_t value, bool valid) {
  char text[kIdentitySize];
  // Schemes 0 and 1 take the host id even when it is invalid, so 0x1234 gives "00001234". Higher
  // schemes go on to the machine id in that case.
  if (scheme == 0 || scheme == 1 || valid) {
    Str_Sprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(value));
    return text;
  }
  uint32_t hostNameHash = 0;
  uint64_t hardwareId = 0;
  Hostinfo_MachineID(&hostNameHash, &hardwareId);
  uint8_t digest[SHA1_HASH_LEN];
  // The host name hash is used only when there is no hardware id.
  if (hardwareId != 0) {
    Sha1Of({{&hardwareId, sizeof hardwareId}}, digest);
  } else {
    Sha1Of({{&hostNameHash, sizeof hostNameHash}}, digest);
  }
  UUIDStylize(digest, UUID_STYLE_RANDOM, 0);
  return SpacedText(digest);
}

const char *UUIDHostIdentity(int scheme) {
  // The exchange lets just the first call log failures to open or map memory; later calls get true
  // and stay silent.
  bool wasQuiet = quiet.exchange(true);
  std::string identity = SmbiosUuid(wasQuiet);
  if (identity.empty()) {
    TakeHostId();
    identity = UUIDFallbackIdentity(scheme, hostId, hostIdValid);
  }
  uint8_t bytes[UUID_SIZE];
  // An eight-digit host id does not parse as 16 bytes and is kept as it is. Any text that does
  // parse is reordered, the machine id fallback included: 00 11 22 33 44 55 66 77 becomes 33 22 11
  // 00 55 44 77 66.
  if (scheme == 3 && UUID_ParseText(bytes, identity.c_str())) {
    // The firmware's byte order of the first three fields.
    std::swap(bytes[0], bytes[3]);
    std::swap(bytes[1], bytes[2]);
    std::swap(bytes[4], bytes[5]);
    std::swap(bytes[6], bytes[7]);
    identity = SpacedText(bytes);
  }
  Str_Strcpy(hostIdentity, identity.c_str(), sizeof hostIdentity);
  return hostIdentity;
}

// Overwrites one or two leading bytes in place and leaves the rest of the digest alone. The byte
// argument counts only for styles B and P.
void UUIDStylize(uint8_t id[UUID_SIZE], int style, uint8_t byte) {
  switch (style) {
    case UUID_STYLE_LOCATION:
      id[0] = 0x56;
      id[1] = 0x4D;
      break;
    case UUID_STYLE_RANDOM:
      id[0] = 0x52;
      break;
    case UUID_STYLE_B:
      id[0] = 0x42;
      id[1] = byte;
      break;
    case UUID_STYLE_P:
      id[0] = 0x50;
      id[1] = byte;
      break;
    default:
      NOT_REACHED();
  }
}

// Only the location style is judged by two bytes: 56 4d matches, while 56 00 gives 4. For the
// others the first byte decides.
int UUIDStyleOf(const uint8_t id[UUID_SIZE]) {
  switch (id[0]) {
    case 0x56:
      return id[1] == 0x4D ? UUID_STYLE_LOCATION : 4;
    case 0x52:
      return UUID_STYLE_RANDOM;
    case 0x42:
      return UUID_STYLE_B;
    case 0x50:
      return UUID_STYLE_P;
    default:
      return 4;
  }
}

void CreateRandomUnstylizedString(uint8_t *buffer, size_t length) {
  // Sha1Of writes a full digest of 20 bytes, so a 16-byte UUID buffer is too small here.
  if (length < SHA1_HASH_LEN) {
    Panic("%s: incorrect length %d\n", "CreateRandomUnstylizedString", static_cast<int>(length));
  }
  std::string identity = UUIDHostIdentity(4);
  uint8_t randomBytes[16];
  if (!Random_Crypto(sizeof randomBytes, randomBytes)) {
    Panic("%s: Random_Crypto failure!\n", "CreateRandomUnstylizedString");
  }
  int64_t now = Hostinfo_GetTimeOfDay();
  Sha1Of(
      {{identity.data(), identity.size()}, {&now, sizeof now}, {randomBytes, sizeof randomBytes}},
      buffer);
}

char *UUID_ConvertToText(const uint8_t id[UUID_SIZE]) {
  return Util_SafeStrdup(SpacedText(id).c_str());
}

// Reads the spaced form only: %x takes as many digits as it can, so pairs run together are read as
// one number and the count falls short. Text after the sixteenth value is ignored. The output is
// written only after all 16 values pass, so id is untouched on failure.
bool UUID_ParseText(uint8_t id[UUID_SIZE], const char *text) {
  if (text == nullptr) {
    return false;
  }
  unsigned int values[UUID_SIZE];
  int parsed = sscanf(text, "%x %x %x %x %x %x %x %x-%x %x %x %x %x %x %x %x", &values[0],
                      &values[1], &values[2], &values[3], &values[4], &values[5], &values[6],
                      &values[7], &values[8], &values[9], &values[10], &values[11], &values[12],
                      &values[13], &values[14], &values[15]);
  if (parsed != UUID_SIZE) {
    return false;
  }
  for (unsigned int value : values) {
    if (value > 0xFF) {
      return false;
    }
  }
  for (int i = 0; i < UUID_SIZE; i++) {
    id[i] = static_cast<uint8_t>(values[i]);
  }
  return true;
}

char *UUID_ConvertToRfcText(const char *text, char *buffer, size_t size) {
  uint8_t id[UUID_SIZE];
  if (!UUID_ParseText(id, text)) {
    return nullptr;
  }
  // The result takes 36 characters and a terminator, so size must be at least 37.
  int length = Str_Snprintf(buffer, size,
                            "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                            id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9],
                            id[10], id[11], id[12], id[13], id[14], id[15]);
  // A cut identifier is no identifier.
  return length < 0 ? nullptr : buffer;
}

char *UUID_CreateRandom(void) {
  uint8_t digest[SHA1_HASH_LEN];
  CreateRandomUnstylizedString(digest, sizeof digest);
  UUIDStylize(digest, UUID_STYLE_RANDOM, 0);
  return UUID_ConvertToText(digest);
}

char *UUID_CreateStyled(uint8_t byte, int style) {
  uint8_t digest[SHA1_HASH_LEN];
  CreateRandomUnstylizedString(digest, sizeof digest);
  // The style goes through unchecked, so it must be one that UUIDStylize knows.
  UUIDStylize(digest, style, byte);
  return UUID_ConvertToText(digest);
}

// The same identity, scheme and location give the same UUID, as neither time nor random bytes are
// hashed. Changing the identity text or the order of the pieces would change the identifier of an
// existing path.
char *UUID_Create(const char *path, int scheme) {
  if (scheme < 0 || scheme > 4) {
    Warning("%s unknown scheme control value %d\n", "UUID_Create", scheme);
    return nullptr;
  }
  if (path == nullptr) {
    return nullptr;
  }
  std::string identity = UUIDHostIdentity(scheme);
  char *canonical = nullptr;
  // Scheme 0 hashes the path as given, so two spellings of one file give different UUIDs. Higher
  // schemes hash the canonical path and fall back to the given one when there is none.
  if (scheme > 0) {
    canonical = Util_GetCanonicalPath(path);
    if (canonical == nullptr) {
      Log("UUID: couldn't get canonical path\n");
    }
  }
  const char *location = canonical != nullptr ? canonical : path;
  uint8_t digest[SHA1_HASH_LEN];
  Sha1Of({{identity.data(), identity.size()}, {location, strlen(location)}}, digest);
  // Freed only after hashing, since location may point into it.
  free(canonical);
  UUIDStylize(digest, UUID_STYLE_LOCATION, 0);
  char *text = UUID_ConvertToText(digest);
  Log("UUID: location-UUID is %s\n", text);
  return text;
}

char *UUID_GetHostIdentity(void) {
  // Copied because the shared buffer is overwritten by the next identity call.
  return Util_SafeStrdup(UUIDHostIdentity(4));
}

bool UUID_IsStyledWith(const uint8_t id[UUID_SIZE], uint8_t byte) {
  int style = UUIDStyleOf(id);
  return (style == UUID_STYLE_B || style == UUID_STYLE_P) && id[1] == byte;
}
