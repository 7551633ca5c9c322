/*
 * Unicode strings: lists, escaping for messages, UTF-16 strings and start-up.
 */
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codeset.h"
#include "log.h"
#include "panic.h"
#include "str.h"
#include "unicodeBase.h"
#include "unicodeInt.h"
#include "unicodeTypes.h"
#include "util.h"
#include "vthreadBase.h"

namespace {

// Entries a list holds: count, or those up to and including the NULL one.
size_t ListEntries(const void *const *list, ssize_t count) {
  if (count >= 0) {
    return static_cast<size_t>(count);
  }
  size_t entries = 0;
  while (list[entries] != nullptr) {
    entries++;
  }
  // The NULL entry is counted so that a list built from this number is terminated as well: {"a",
  // "b", NULL} gives 3.
  return entries + 1;
}

// Start-up: 0 free, 1 held.
std::atomic<int> initLock{0};
// Read and written only while initLock is held, which is why a plain bool is enough.
bool initialized = false;

// Releases the lock before the panic, so that another call to start-up does not keep polling a
// lock that nobody will free.
[[noreturn]] void InitFailed(const char *message) {
  initLock.store(0);
  Panic("%s", message);
}

// Runs the start-up work once: it takes the lock, sets up the code set, checks the local encoding,
// then converts the arguments and the environment. Later calls return early and leave *argv and
// *envp as they were, so only the first successful call gives its caller converted lists.
void UnicodeInitInternal(int argc, const char *icuDataDir, utf16_t **wideArgv, utf16_t **wideEnvp,
                         char ***argv, char ***envp) {
  for (;;) {
    int expected = 0;
    bool taken = initLock.compare_exchange_strong(expected, 1);
    AtomicEpilogue();
    if (taken) {
      break;
    }
    // A caller that finds the lock held retries every quarter of a second; once it gets the lock,
    // it normally finds the work done and returns.
    usleep(250000);
  }
  if (initialized) {
    initLock.store(0);
    return;
  }
  char message[1024];
  if (!CodeSet_Init(icuDataDir)) {
    InitFailed("Failed to initialize codeset.\n");
  }
  const char *codeSet = CodeSet_GetCurrentCodeSet();
  if (!Unicode_IsEncodingValid(Unicode_GetCurrentEncoding())) {
    Str_Snprintf(message, sizeof message, "Unsupported local character encoding \"%s\".\n",
                 codeSet);
    InitFailed(message);
  }
  // A wide list takes precedence over what *argv holds. The count argc + 1 includes the closing
  // NULL, so argc = 2 converts three entries and the new list stays terminated. *argv is replaced,
  // and the list it pointed to is not freed.
  if (wideArgv != nullptr && argv != nullptr) {
    char **list =
        Unicode_AllocList(reinterpret_cast<char **>(wideArgv), argc + 1, STRING_ENCODING_UTF16_LE);
    if (list == nullptr) {
      InitFailed("Unicode_AllocList1 failed.\n");
    }
    *argv = list;
  } else if (argv != nullptr) {
    char **list = Unicode_AllocList(*argv, argc + 1, STRING_ENCODING_DEFAULT);
    if (list == nullptr) {
      InitFailed("Unicode_AllocList2 failed.\n");
    }
    *argv = list;
  }
  // The environment has no count, so -1 makes the conversion run up to and including its NULL
  // entry.
  if (wideEnvp != nullptr && envp != nullptr) {
    char **list =
        Unicode_AllocList(reinterpret_cast<char **>(wideEnvp), -1, STRING_ENCODING_UTF16_LE);
    if (list == nullptr) {
      InitFailed("Unicode_AllocList3 failed.\n");
    }
    *envp = list;
  } else if (envp != nullptr) {
    char **list = Unicode_AllocList(*envp, -1, STRING_ENCODING_DEFAULT);
    if (list == nullptr) {
      InitFailed("Unicode_AllocList4 failed.\n");
    }
    *envp = list;
  }
  // Set only after every step has succeeded and before the lock is released, so the next holder of
  // the lock sees completed work.
  initialized = true;
  initLock.store(0);
}

}  // namespace

// Returns the length in bytes, without the terminator. It steps by whole code units, because a
// single zero byte is ordinary data in UTF-16: 41 00 00 00 gives 2, not 1. There is no upper
// bound, so the buffer must hold a full zero unit.
ssize_t Unicode_BufferLength(const void *buffer, StringEncoding encoding) {
  encoding = Unicode_ResolveEncoding(encoding);
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  size_t unit = UnicodeIsUtf16(encoding) ? 2 : UnicodeIsUtf32(encoding) ? 4 : 1;
  size_t length = 0;
  for (;;) {
    bool zero = true;
    for (size_t index = 0; index < unit; index++) {
      zero = zero && bytes[length + index] == 0;
    }
    if (zero) {
      return static_cast<ssize_t>(length);
    }
    length += unit;
  }
}

// Checks only buffers declared as US-ASCII; for any other encoding it returns true without looking
// at the bytes.
bool Unicode_IsValidASCII(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding) {
  if (Unicode_ResolveEncoding(encoding) != STRING_ENCODING_US_ASCII) {
    return true;
  }
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  size_t length = lengthInBytes < 0 ? strlen(static_cast<const char *>(buffer))
                                    : static_cast<size_t>(lengthInBytes);
  for (size_t index = 0; index < length; index++) {
    if (bytes[index] >= 0x80) {
      return false;
    }
  }
  return true;
}

bool Unicode_IsBufferValid(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding) {
  if (buffer == nullptr) {
    return true;
  }
  encoding = Unicode_ResolveEncoding(encoding);
  if (lengthInBytes < 0) {
    lengthInBytes = Unicode_BufferLength(buffer, encoding);
  }
  if (encoding == STRING_ENCODING_US_ASCII) {
    return Unicode_IsValidASCII(buffer, lengthInBytes, encoding);
  }
  const char *converterName = UnicodeConverterName(encoding);
  // An encoding without a converter counts as invalid, since its bytes cannot be checked.
  return converterName != nullptr &&
         CodeSet_Validate(static_cast<const char *>(buffer), lengthInBytes, converterName);
}

char *Unicode_EscapeBuffer(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding) {
  encoding = Unicode_ResolveEncoding(encoding);
  if (lengthInBytes < 0) {
    lengthInBytes = Unicode_BufferLength(buffer, encoding);
  }
  static const char hexDigits[] = "0123456789ABCDEF";
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  size_t length = static_cast<size_t>(lengthInBytes);
  // In the worst case each byte becomes four characters, so 3 bytes need 12 plus the terminator.
  // The caller frees the result, which is null if the allocation fails.
  auto *escaped = static_cast<char *>(malloc(4 * length + 1));
  if (escaped == nullptr) {
    return nullptr;
  }
  char *out = escaped;
  for (size_t index = 0; index < length; index++) {
    uint8_t byte = bytes[index];
    // The backslash is escaped too, so a literal one in the input cannot be mistaken for the start
    // of an escape. The bytes 61 0A 5C come out as a\x0A\x5C.
    if (byte <= 0x1F || byte == '\\' || byte >= 0x7F) {
      *out++ = '\\';
      *out++ = 'x';
      *out++ = hexDigits[byte >> 4];
      *out++ = hexDigits[byte & 0xF];
    } else {
      *out++ = static_cast<char>(byte);
    }
  }
  *out = '\0';
  return escaped;
}

// Returns null for a null buffer or for an encoding without a converter. Bytes that fail to
// convert although a converter exists end the process, so callers that may hold malformed data
// should call Unicode_IsBufferValid first.
char *Unicode_AllocWithLength(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding) {
  if (buffer == nullptr) {
    return nullptr;
  }
  encoding = Unicode_ResolveEncoding(encoding);
  if (lengthInBytes < 0) {
    lengthInBytes = Unicode_BufferLength(buffer, encoding);
  }
  char *result = UnicodeAllocInternal(buffer, lengthInBytes, encoding, false);
  if (result == nullptr && UnicodeConverterName(encoding) == nullptr) {
    // No conversion from this encoding at all: the caller learns it, the process goes on.
    Log("%s: Cannot convert from %s with the converters at hand.\n", "Unicode_AllocWithLength",
        Unicode_EncodingEnumToName(encoding));
    return nullptr;
  }
  if (result == nullptr) {
    // The raw bytes may be unprintable or contain zeros, so the log gets the escaped form, or a
    // fixed text when even that cannot be allocated.
    char *escaped = Unicode_EscapeBuffer(buffer, lengthInBytes, encoding);
    Log("%s: Couldn't convert invalid buffer [%s] from %s to Unicode.\n", "Unicode_AllocWithLength",
        escaped != nullptr ? escaped : "(couldn't escape bytes)",
        Unicode_EncodingEnumToName(encoding));
    free(escaped);
    Panic("PANIC %s:%d\n", "lib/unicode/unicodeCommon", 330);
  }
  return result;
}

char **Unicode_AllocList(char **list, ssize_t count, StringEncoding encoding) {
  if (list == nullptr) {
    return nullptr;
  }
  encoding = Unicode_ResolveEncoding(encoding);
  size_t entries = ListEntries(reinterpret_cast<const void *const *>(list), count);
  // Asks for at least one element, so an empty list still yields a block that can be told apart
  // from the null returned for a null list.
  auto **result = static_cast<char **>(Util_SafeCalloc(entries == 0 ? 1 : entries, sizeof(char *)));
  for (size_t index = 0; index < entries; index++) {
    // A NULL entry converts to null, which carries the terminator over. The length -1 means each
    // string must end with a zero unit of its encoding.
    result[index] = Unicode_AllocWithLength(list[index], -1, encoding);
  }
  return result;
}

// Either the whole list converts or null is returned; one entry that cannot be expressed in the
// encoding discards the rest.
char **Unicode_ToEncodedList(char *const *list, ssize_t count, StringEncoding encoding) {
  if (list == nullptr) {
    return nullptr;
  }
  encoding = Unicode_ResolveEncoding(encoding);
  size_t entries = ListEntries(reinterpret_cast<const void *const *>(list), count);
  auto **result = static_cast<char **>(Util_SafeCalloc(entries == 0 ? 1 : entries, sizeof(char *)));
  for (size_t index = 0; index < entries; index++) {
    if (list[index] == nullptr) {
      // The array starts zeroed, so a skipped entry is already null in the result.
      continue;
    }
    result[index] = Unicode_ToEncodedBytes(list[index], encoding);
    if (result[index] == nullptr) {
      // Frees only what was stored before the failure: if entry 2 fails, entries 0 and 1 go.
      // Skipped entries are null, which free accepts.
      for (size_t converted = 0; converted < index; converted++) {
        free(result[converted]);
      }
      free(result);
      return nullptr;
    }
  }
  return result;
}

// With a negative count, freeing stops at the first NULL entry, so a list that may have NULL
// entries in the middle needs its real count.
void Unicode_FreeList(char **list, ssize_t count) {
  if (list == nullptr) {
    return;
  }
  for (ssize_t index = 0; count < 0 ? list[index] != nullptr : index < count; index++) {
    free(list[index]);
  }
  free(list);
}

// Counts 16-bit units, not characters, so a surrogate pair counts as 2.
size_t Unicode_UTF16Strlen(const utf16_t *string) {
  size_t length = 0;
  while (string[length] != 0) {
    length++;
  }
  return length;
}

utf16_t *Unicode_UTF16Strdup(const utf16_t *string) {
  if (string == nullptr) {
    return nullptr;
  }
  // The size is in bytes and includes the terminator: 3 units need 8 bytes.
  size_t size = (Unicode_UTF16Strlen(string) + 1) * sizeof(utf16_t);
  auto *copy =
      static_cast<utf16_t *>(Util_CheckedMalloc(-1, size, "lib/unicode/unicodeCommon", 254));
  memcpy(copy, string, size);
  return copy;
}

void Unicode_Init(int argc, char ***argv, char ***envp) {
  UnicodeInitInternal(argc, nullptr, nullptr, nullptr, argv, envp);
}

void Unicode_InitWithDataDir(int argc, char ***argv, char ***envp, const char *icuDataDir) {
  UnicodeInitInternal(argc, icuDataDir, nullptr, nullptr, argv, envp);
}

// Where a wide list is given, the matching narrow pointer is only an output; where it is null, the
// narrow list is read and converted from the default encoding instead.
void Unicode_InitWide(int argc, utf16_t **wideArgv, utf16_t **wideEnvp, char ***argv,
                      char ***envp) {
  UnicodeInitInternal(argc, nullptr, wideArgv, wideEnvp, argv, envp);
}
