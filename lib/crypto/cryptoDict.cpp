/*
 * Crypto dictionaries and the wiping helpers.
 */
#include "cryptoDict.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "cryptoDictInt.h"
#include "log.h"

// Keeps name and value strings in a singly linked list and converts it to and from a text of
// escaped name=value items. Setting and parsing both make fresh copies and hand them to one store
// routine, which replaces the entry of an equal name or appends a new one, so names stay unique
// and order is that of first insertion. Lookups, the typed getters, export and iteration walk the
// same list. Strings are wiped before they are freed. Failed allocations while storing also set a
// flag in the dictionary, so a caller can make several changes and check once at the end.
struct CryptoDictEntry {
  CryptoDictEntry *next;
  char *name;
  char *value;
};

// first and last are either both null or both set, and last->next is null. Nothing here clears
// failed once it is set.
struct CryptoDict {
  bool failed;
  CryptoDictEntry *first;
  CryptoDictEntry *last;
};

// entry is the one the next step will return, or null at the end. The iterator only borrows it, so
// the dictionary must stay alive, and unchanged entries must be relied on, while iterating.
struct CryptoDictIterator {
  CryptoDictEntry *entry;
};

// Recognised by its address, not its contents: a stored empty value is also "", but a different
// pointer. Callers must compare with == and must not free it.
const char CryptoDict_NotFound[1] = "";

namespace {

// Allocations the dictionary may survive failing go through here, so that tests can make them
// fail on purpose.
std::atomic<int> allocationsBeforeFailure{-1};

// A negative counter means no limit. With a counter of 2, two allocations go through and bring it
// to 0, and every later one fails because 0 is not counted down further.
void *DictAlloc(size_t size) {
  int remaining = allocationsBeforeFailure.load(std::memory_order_relaxed);
  while (remaining >= 0) {
    if (remaining == 0) {
      return nullptr;
    }
    // When another thread changed the counter, or the exchange fails spuriously, remaining is
    // reloaded and the loop checks it again, so no allocation is counted twice.
    if (allocationsBeforeFailure.compare_exchange_weak(remaining, remaining - 1)) {
      break;
    }
  }
  return malloc(size);
}

char *DictStrdup(const char *string) {
  size_t length = strlen(string);
  char *copy = static_cast<char *>(DictAlloc(length + 1));
  if (copy != nullptr) {
    memcpy(copy, string, length + 1);
  }
  return copy;
}

// Covers whatever the parser treats specially (line breaks, ':', '=' and '%') and all bytes
// outside printable ASCII. A space stays as it is. The parameter is unsigned so that bytes from
// 0x80 compare as large values and not as negative ones.
bool NeedsEscape(unsigned char byte) {
  return byte < 0x20 || byte > 0x7e || byte == '%' || byte == ':' || byte == '=';
}

// Must agree with WriteEscaped byte for byte, because CryptoDict_Export sizes its buffer with this
// and writes without further bounds checks.
size_t EscapedLength(const char *string) {
  size_t length = 0;
  for (const unsigned char *cursor = reinterpret_cast<const unsigned char *>(string);
       *cursor != '\0'; cursor++) {
    length += NeedsEscape(*cursor) ? 3 : 1;
  }
  return length;
}

// Returns the position after the last byte written and adds no NUL, so that calls can be chained.
// The value "a=b" becomes "a%3db".
char *WriteEscaped(char *out, const char *string) {
  static const char kHexDigits[] = "0123456789abcdef";
  for (const unsigned char *cursor = reinterpret_cast<const unsigned char *>(string);
       *cursor != '\0'; cursor++) {
    if (NeedsEscape(*cursor)) {
      *out++ = '%';
      *out++ = kHexDigits[*cursor >> 4];
      *out++ = kHexDigits[*cursor & 0xf];
    } else {
      *out++ = static_cast<char>(*cursor);
    }
  }
  return out;
}

int HexValue(char character) {
  if (character >= '0' && character <= '9') {
    return character - '0';
  }
  if (character >= 'a' && character <= 'f') {
    return character - 'a' + 10;
  }
  if (character >= 'A' && character <= 'F') {
    return character - 'A' + 10;
  }
  return -1;
}

// A new string decoded from piece[0 .. length); a decoded NUL ends it. NULL for memory.
char *Unescape(const char *piece, size_t length) {
  // Decoding never lengthens the text, since three characters become one, so the input length plus
  // a NUL is enough.
  char *decoded = static_cast<char *>(DictAlloc(length + 1));
  if (decoded == nullptr) {
    return nullptr;
  }
  char *out = decoded;
  for (size_t position = 0; position < length; position++) {
    // Both digits must lie inside the piece, as it is not NUL-terminated at length. A '%' without
    // two hex digits after it is kept literally: "%4" and "%zz" come out unchanged.
    if (piece[position] == '%' && length - position >= 3) {
      int high = HexValue(piece[position + 1]);
      int low = HexValue(piece[position + 2]);
      if (high >= 0 && low >= 0) {
        *out++ = static_cast<char>(high << 4 | low);
        // The loop's own increment passes the third character. For "%3d" the digits 3 and 13 give
        // 0x3d, which is '='.
        position += 2;
        continue;
      }
    }
    *out++ = piece[position];
  }
  *out = '\0';
  return decoded;
}

CryptoDictEntry *FindEntry(const CryptoDict *dict, const char *name) {
  for (CryptoDictEntry *entry = dict->first; entry != nullptr; entry = entry->next) {
    if (strcmp(entry->name, name) == 0) {
      return entry;
    }
  }
  return nullptr;
}

// Takes ownership of name and value (both wiped on failure).
CryptoError StoreOwned(CryptoDict *dict, char *name, char *value) {
  CryptoDictEntry *entry = FindEntry(dict, name);
  // The entry keeps its place in the list. Its name is swapped too, although equal, because this
  // function now owns the new copy and has to keep one of the two.
  if (entry != nullptr) {
    Crypto_WipeAndFreeString(entry->name);
    Crypto_WipeAndFreeString(entry->value);
    entry->name = name;
    entry->value = value;
    return CRYPTO_ERROR_SUCCESS;
  }
  entry = static_cast<CryptoDictEntry *>(DictAlloc(sizeof *entry));
  if (entry == nullptr) {
    dict->failed = true;
    Crypto_WipeAndFreeString(name);
    Crypto_WipeAndFreeString(value);
    return CRYPTO_ERROR_NOMEM;
  }
  entry->next = nullptr;
  entry->name = name;
  entry->value = value;
  // The last pointer lets an append skip the walk through the list; an empty list has to set first
  // as well.
  if (dict->last == nullptr) {
    dict->first = entry;
  } else {
    dict->last->next = entry;
  }
  dict->last = entry;
  return CRYPTO_ERROR_SUCCESS;
}

// Accepts the separators of both export forms, so the parser need not be told which one it is
// reading.
bool IsSeparator(char character) {
  return character == '\n' || character == '\r' || character == ':';
}

}  // namespace

// A count of 0 makes the very next DictAlloc fail, and a negative count lifts the limit. Plain
// malloc calls, as in export and iteration, are not affected.
void CryptoDictFailAllocationsAfter(int count) {
  allocationsBeforeFailure.store(count);
}

void Crypto_WipeAndFree(void *buffer, size_t length) {
  if (buffer == nullptr) {
    return;
  }
  // explicit_bzero is used because a compiler may drop a memset on memory that is about to be
  // freed.
  explicit_bzero(buffer, length);
  free(buffer);
}

// The length comes from strlen, so the string must still be NUL-terminated when it gets here.
void Crypto_WipeAndFreeString(char *string) {
  if (string == nullptr) {
    return;
  }
  Crypto_WipeAndFree(string, strlen(string));
}

CryptoError CryptoDict_Create(CryptoDict **dict) {
  CryptoDict *created = static_cast<CryptoDict *>(DictAlloc(sizeof *created));
  if (created == nullptr) {
    *dict = nullptr;
    return CRYPTO_ERROR_NOMEM;
  }
  created->failed = false;
  created->first = nullptr;
  created->last = nullptr;
  *dict = created;
  return CRYPTO_ERROR_SUCCESS;
}

void CryptoDict_Free(CryptoDict *dict) {
  if (dict == nullptr) {
    return;
  }
  CryptoDictEntry *entry = dict->first;
  while (entry != nullptr) {
    // The link is read before its entry is freed.
    CryptoDictEntry *next = entry->next;
    Crypto_WipeAndFreeString(entry->name);
    Crypto_WipeAndFreeString(entry->value);
    free(entry);
    entry = next;
  }
  free(dict);
}

bool CryptoDict_HasFailed(const CryptoDict *dict) {
  return dict->failed;
}

CryptoError CryptoDict_Set(CryptoDict *dict, const char *name, const char *value) {
  // Both copies are made before StoreOwned releases the old strings, so value may be a pointer
  // obtained from CryptoDict_Get for the same name.
  char *nameCopy = DictStrdup(name);
  char *valueCopy = DictStrdup(value);
  if (nameCopy == nullptr || valueCopy == nullptr) {
    dict->failed = true;
    Crypto_WipeAndFreeString(nameCopy);
    Crypto_WipeAndFreeString(valueCopy);
    return CRYPTO_ERROR_NOMEM;
  }
  return StoreOwned(dict, nameCopy, valueCopy);
}

CryptoError CryptoDict_SetUint(CryptoDict *dict, const char *name, unsigned long number) {
  // The largest 64-bit number has 20 digits, so 32 bytes always suffice. CryptoDict_GetUint reads
  // back only numbers up to UINT32_MAX.
  char text[32];
  snprintf(text, sizeof text, "%lu", number);
  return CryptoDict_Set(dict, name, text);
}

CryptoError CryptoDict_SetBase64(CryptoDict *dict, const char *name, const uint8_t *bytes,
                                 size_t length) {
  size_t size = Base64_EncodedLength(bytes, length);
  // SIZE_MAX is the signal for a length that cannot be encoded. Encoding errors do not set failed;
  // only running out of memory does.
  if (size == SIZE_MAX) {
    Log("base-64 encoding failed\n");
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  char *text = static_cast<char *>(DictAlloc(size));
  if (text == nullptr) {
    dict->failed = true;
    return CRYPTO_ERROR_NOMEM;
  }
  if (!Base64_Encode(bytes, length, text, size, nullptr)) {
    Log("base-64 encoding failed\n");
    Crypto_WipeAndFree(text, size);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  CryptoError error = CryptoDict_Set(dict, name, text);
  // CryptoDict_Set works on its own copy, so the temporary text is wiped whether or not it
  // succeeded.
  Crypto_WipeAndFree(text, size);
  return error;
}

// The result belongs to the dictionary and is valid until the entry is replaced or the dictionary
// freed.
const char *CryptoDict_Get(CryptoDict *dict, const char *name) {
  CryptoDictEntry *entry = FindEntry(dict, name);
  return entry == nullptr ? CryptoDict_NotFound : entry->value;
}

CryptoError CryptoDict_GetUint(CryptoDict *dict, const char *name, uint32_t *number) {
  *number = 0;
  const char *value = CryptoDict_Get(dict, name);
  if (value == CryptoDict_NotFound) {
    return CRYPTO_ERROR_NAME_NOT_FOUND;
  }
  // An entry that exists but is empty reads as 0 and counts as success, unlike a missing one.
  if (*value == '\0') {
    return CRYPTO_ERROR_SUCCESS;
  }
  // strtoul accepts a sign and wraps negative numbers; neither is a stored number.
  const char *digits = value;
  // strtoul skips this same white space, so a sign behind it has to be looked for in the same way.
  while (*digits == ' ' || (*digits >= '\t' && *digits <= '\r')) {
    digits++;
  }
  if (*digits == '-' || *digits == '+') {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  char *end = nullptr;
  // strtoul sets errno on overflow but does not reset it on success, so an old ERANGE would
  // otherwise look like a new one.
  errno = 0;
  // Base 0 goes by the prefix: "16", "0x10" and "020" all give 16.
  unsigned long parsed = strtoul(value, &end, 0);
  // Rejects text without digits, trailing characters such as the 'k' in "12k", and values beyond
  // 32 bits where unsigned long is wider.
  if (end == value || *end != '\0' || errno == ERANGE || parsed > UINT32_MAX) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *number = static_cast<uint32_t>(parsed);
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoDict_GetBase64(CryptoDict *dict, const char *name, uint8_t **bytes,
                                 size_t *length) {
  *bytes = nullptr;
  *length = 0;
  const char *value = CryptoDict_Get(dict, name);
  if (value == CryptoDict_NotFound) {
    return CRYPTO_ERROR_NAME_NOT_FOUND;
  }
  size_t size = Base64_DecodedLength(value, strlen(value));
  // One byte more than needed, so that an empty value still gets a buffer of its own.
  uint8_t *buffer = static_cast<uint8_t *>(malloc(size + 1));
  if (buffer == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  size_t decoded = 0;
  if (!Base64_Decode(value, buffer, size, &decoded)) {
    Log("base-64 decoding failed\n");
    // A failed decode may have written part of the value already, so the whole buffer is wiped.
    Crypto_WipeAndFree(buffer, size + 1);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *bytes = buffer;
  *length = decoded;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoDict_Export(const CryptoDict *dict, bool newline, char **text, size_t *length) {
  *text = nullptr;
  *length = 0;
  size_t total = 0;
  for (const CryptoDictEntry *entry = dict->first; entry != nullptr; entry = entry->next) {
    // The 2 stands for the '=' and one separator per entry.
    total += EscapedLength(entry->name) + EscapedLength(entry->value) + 2;
  }
  // The colon form has no separator after its last item. Entries a=1 and b=2 total 8 bytes as
  // lines but 7 as "a=1:b=2". The check for an empty list keeps total from wrapping below zero.
  if (!newline && dict->first != nullptr) {
    total--;
  }
  char *buffer = static_cast<char *>(malloc(total + 1));
  if (buffer == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  char *out = buffer;
  for (const CryptoDictEntry *entry = dict->first; entry != nullptr; entry = entry->next) {
    if (!newline && entry != dict->first) {
      *out++ = ':';
    }
    out = WriteEscaped(out, entry->name);
    *out++ = '=';
    out = WriteEscaped(out, entry->value);
    if (newline) {
      *out++ = '\n';
    }
  }
  *out = '\0';
  *text = buffer;
  *length = total;
  return CRYPTO_ERROR_SUCCESS;
}

// Adds to what the dictionary already holds; a repeated name replaces the earlier value. Runs of
// separators, such as CR LF or blank lines, are skipped and create no entries.
CryptoError CryptoDict_Parse(CryptoDict *dict, const char *text, size_t length) {
  size_t position = 0;
  while (position < length) {
    if (IsSeparator(text[position])) {
      position++;
      continue;
    }
    size_t itemStart = position;
    while (position < length && !IsSeparator(text[position])) {
      position++;
    }
    const char *item = text + itemStart;
    size_t itemLength = position - itemStart;
    // The first '=' splits the item and later ones stay in the value: in "a=b=c" the name length
    // is 1 and the value takes the remaining 5 - 1 - 1 = 3 characters. An item without '=' gets an
    // empty value.
    const char *equals = static_cast<const char *>(memchr(item, '=', itemLength));
    size_t nameLength = equals == nullptr ? itemLength : static_cast<size_t>(equals - item);
    char *name = Unescape(item, nameLength);
    char *value =
        equals == nullptr ? Unescape("", 0) : Unescape(equals + 1, itemLength - nameLength - 1);
    if (name == nullptr || value == nullptr) {
      dict->failed = true;
      Crypto_WipeAndFreeString(name);
      Crypto_WipeAndFreeString(value);
      return CRYPTO_ERROR_NOMEM;
    }
    CryptoError error = StoreOwned(dict, name, value);
    // Items stored before the failure stay in the dictionary, and StoreOwned has already disposed
    // of both strings.
    if (error != CRYPTO_ERROR_SUCCESS) {
      return error;
    }
  }
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoDict_Import(const char *text, size_t length, CryptoDict **dict) {
  CryptoError error = CryptoDict_Create(dict);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  error = CryptoDict_Parse(*dict, text, length);
  // The caller gets either a fully parsed dictionary or null, never a partial one.
  if (error != CRYPTO_ERROR_SUCCESS) {
    CryptoDict_Free(*dict);
    *dict = nullptr;
  }
  return error;
}

// Returns null when memory runs out, so the result must be checked before it is passed to the
// other iteration calls.
CryptoDictIterator *CryptoDict_IterateBegin(CryptoDict *dict) {
  CryptoDictIterator *iterator = static_cast<CryptoDictIterator *>(malloc(sizeof *iterator));
  if (iterator != nullptr) {
    iterator->entry = dict->first;
  }
  return iterator;
}

bool CryptoDict_IterateHasMore(const CryptoDictIterator *iterator) {
  return iterator->entry != nullptr;
}

bool CryptoDict_IterateNext(CryptoDictIterator *iterator, const char **name, const char **value) {
  if (iterator->entry == nullptr) {
    *name = nullptr;
    *value = nullptr;
    return false;
  }
  *name = iterator->entry->name;
  *value = iterator->entry->value;
  // Moves on before the caller sees the pair, so name and value are pointers into an entry the
  // iterator has left. They still belong to the dictionary and must not be freed.
  iterator->entry = iterator->entry->next;
  return true;
}

// Releases the iterator alone; the dictionary and its entries are untouched.
void CryptoDict_IterateEnd(CryptoDictIterator *iterator) {
  free(iterator);
}
