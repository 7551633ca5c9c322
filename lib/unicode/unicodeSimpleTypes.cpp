/*
 * Encoding numbers and names: lookups in the encoding table, the name cache and the local
 * encoding.
 */
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codeset.h"
#include "hashTable.h"
#include "log.h"
#include "panic.h"
#include "unicodeEncodingTable.h"
#include "unicodeInt.h"
#include "unicodeTypes.h"
#include "util.h"

namespace {

std::string NormalizedName(const char *name) {
  std::string normalized;
  for (const char *cursor = name; *cursor != '\0'; cursor++) {
    auto byte = static_cast<unsigned char>(*cursor);
    if (isalnum(byte)) {
      normalized.push_back(static_cast<char>(tolower(byte)));
    }
  }
  return normalized;
}

// Maps a looked-up name, byte for byte, to its row. Only successful lookups go in, and nothing
// is ever removed. The keys compare as the exact search does: the table holds names that differ
// only in case yet lead to different rows ("ISO-8859-8-I" is supported, "iso-8859-8-i" is not),
// so a case-blind cache would answer with whichever of them was asked first.
std::atomic<HashTable *> nameCache{nullptr};

HashTable *NameCache() {
  return HashTable_AllocOnce(&nameCache, 128,
                             HASH_STRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY, nullptr);
}

// The normalised form of every name of every row, in table order.
const std::vector<std::vector<std::string>> &NormalizedTable() {
  static const std::vector<std::vector<std::string>> table = [] {
    std::vector<std::vector<std::string>> rows(kUnicodeEncodingRows);
    for (int row = 0; row < kUnicodeEncodingRows; row++) {
      for (const char *const *name = kUnicodeEncodingTable[row].names; *name != nullptr; name++) {
        rows[row].push_back(NormalizedName(*name));
      }
    }
    return rows;
  }();
  return table;
}

// The first row (in table order) of each encoding number.
const std::array<int, STRING_ENCODING_MAX_SPECIFIED> &FirstRows() {
  static const std::array<int, STRING_ENCODING_MAX_SPECIFIED> rows = [] {
    std::array<int, STRING_ENCODING_MAX_SPECIFIED> first;
    first.fill(-1);
    for (int row = kUnicodeEncodingRows - 1; row >= 0; row--) {
      first[kUnicodeEncodingTable[row].encoding] = row;
    }
    return first;
  }();
  return rows;
}

// "windows-<digits>" or "Windows-<digits>": the row of that Windows code page, else -1.
int FindByCodePage(const char *name) {
  if (strncmp(name, "windows-", 8) != 0 && strncmp(name, "Windows-", 8) != 0) {
    return -1;
  }
  int64_t codePage = 0;
  for (const char *digit = name + 8; *digit != '\0'; digit++) {
    if (*digit < '0' || *digit > '9') {
      return -1;
    }
    codePage = codePage * 10 + (*digit - '0');
    if (codePage > INT32_MAX) {
      return -1;
    }
  }
  for (int row = 0; row < kUnicodeEncodingRows; row++) {
    if (kUnicodeEncodingTable[row].windowsCodePage == codePage) {
      return row;
    }
  }
  return -1;
}

int FindByName(const char *name) {
  for (int row = 0; row < kUnicodeEncodingRows; row++) {
    for (const char *const *entry = kUnicodeEncodingTable[row].names; *entry != nullptr; entry++) {
      if (strcmp(*entry, name) == 0) {
        return row;
      }
    }
  }
  std::string normalized = NormalizedName(name);
  const auto &table = NormalizedTable();
  for (int row = 0; row < kUnicodeEncodingRows; row++) {
    for (const std::string &entry : table[row]) {
      if (entry == normalized) {
        return row;
      }
    }
  }
  return -1;
}

// -2 until the local encoding has been determined.
std::atomic<StringEncoding> currentEncoding{STRING_ENCODING_UNKNOWN};

}  // namespace

char *UnicodeNormalizeEncodingName(const char *name) {
  return Util_SafeStrdup(NormalizedName(name).c_str());
}

StringEncoding UnicodeIANALookup(const char *name) {
  if (name == nullptr) {
    return STRING_ENCODING_UNKNOWN;
  }
  HashTable *cache = NameCache();
  void *cached = nullptr;
  int row;
  if (HashTable_Lookup(cache, name, &cached)) {
    row = static_cast<int>(static_cast<const UnicodeEncodingRow *>(cached) - kUnicodeEncodingTable);
  } else {
    row = FindByCodePage(name);
    if (row < 0) {
      row = FindByName(name);
    }
    if (row < 0) {
      Log("%s: Did not find an IANA match for encoding \"%s\"\n", "UnicodeIANALookup", name);
      return STRING_ENCODING_UNKNOWN;
    }
    // An entry another thread made meanwhile stays.
    HashTable_Insert(cache, name, const_cast<UnicodeEncodingRow *>(&kUnicodeEncodingTable[row]));
  }
  const UnicodeEncodingRow &entry = kUnicodeEncodingTable[row];
  return entry.supported ? entry.encoding : STRING_ENCODING_UNKNOWN;
}

bool Unicode_IsEncodingValid(StringEncoding encoding) {
  return static_cast<uint32_t>(encoding) < static_cast<uint32_t>(STRING_ENCODING_MAX_SPECIFIED);
}

StringEncoding UnicodeGetLocalEncodingIndex(void) {
  return UnicodeIANALookup(CodeSet_GetCurrentCodeSet());
}

StringEncoding Unicode_GetCurrentEncoding(void) {
  StringEncoding encoding = currentEncoding.load(std::memory_order_relaxed);
  if (encoding == STRING_ENCODING_UNKNOWN) {
    encoding = UnicodeGetLocalEncodingIndex();
    currentEncoding.store(encoding, std::memory_order_relaxed);
  }
  return encoding;
}

StringEncoding Unicode_ResolveEncoding(StringEncoding encoding) {
  return encoding == STRING_ENCODING_DEFAULT ? Unicode_GetCurrentEncoding() : encoding;
}

const char *Unicode_EncodingEnumToName(StringEncoding encoding) {
  encoding = Unicode_ResolveEncoding(encoding);
  if (Unicode_IsEncodingValid(encoding)) {
    int row = FirstRows()[encoding];
    if (row >= 0) {
      const UnicodeEncodingRow &entry = kUnicodeEncodingTable[row];
      return entry.names[entry.preferred];
    }
  }
  Log("%s: Unknown encoding %d.\n", "Unicode_EncodingEnumToName", encoding);
  Panic("NOT_REACHED %s:%d\n", "lib/unicode/unicodeSimpleTypes", 2586);
}

const char *UnicodeConverterName(StringEncoding encoding) {
  const char *preferred = Unicode_EncodingEnumToName(encoding);
  encoding = Unicode_ResolveEncoding(encoding);
  // The UTF forms, ASCII and Latin-1 open in both engines under their preferred names.
  if (encoding <= STRING_ENCODING_ISO_8859_1 || CodeSet_IsEncodingSupported(preferred)) {
    return preferred;
  }
  const UnicodeEncodingRow &entry = kUnicodeEncodingTable[FirstRows()[encoding]];
  for (int index = 0; entry.names[index] != nullptr; index++) {
    if (index != entry.preferred && CodeSet_IsEncodingSupported(entry.names[index])) {
      return entry.names[index];
    }
  }
  return nullptr;
}
