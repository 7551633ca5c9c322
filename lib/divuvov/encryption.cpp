/*
 * Disk encryption: the parameter record, the key list and its key dictionary, new key safes, and
 * the sector-encrypting I/O wrapper of keyed extents.
 */
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoSector.h"
#include "divuVov.h"
#include "divuVovEncryption.h"
#include "divuVovInt.h"
#include "keySafe.h"
#include "log.h"
#include "memaligned.h"
#include "panic.h"
#include "util.h"

// Keeps sector keys by ID, seals them as a text dictionary in a key safe, reads such a dictionary
// back, and runs disk I/O through a cipher. A write is encrypted from the caller's entries into a
// bounce buffer and then queued; a read is queued into the bounce buffer and decrypted in its
// completion. A write that ends inside a sector first reads that sector, merges the new bytes and
// then writes everything. One DivuVovEncryptionIO record carries the transfer through these steps
// and is freed before the caller's completion runs.
#define ENCRYPT_PREFIX "DIVUVOV-DL-ENCRYPT: "

// A node owns one reference to its key, taken in DivuVovKeyList_Add and dropped in
// DivuVovKeyList_Free.
struct DivuVovKeyNode {
  DivuVovKeyNode *next;
  uint32_t keyID;
  CryptoSectorKey *key;
};

struct DivuVovKeyList {
  DivuVovKeyNode *head;
};

namespace {

constexpr size_t kSectorSize = CRYPTO_SECTOR_SIZE;
constexpr size_t kEntryNameSize = 64;

// The crypto error travels in the second part of the library error, so a caller can still tell
// which cipher or dictionary step failed.
DivuVovError CryptoFailure(CryptoError error) {
  return DivuVov_MakeError(DIVUVOV_CRYPTO, static_cast<uint32_t>(error), 0);
}

DivuVovError KeySafeFailure(KeySafeError error) {
  return DivuVov_MakeError(DIVUVOV_KEYSAFE, static_cast<uint32_t>(error), 0);
}

/* The three entry names of key number index. */
struct KeyEntryNames {
  char keyID[kEntryNameSize];
  char key[kEntryNameSize];
  char iv[kEntryNameSize];

  // Index 1 gives "dataKey1.keyID", "dataKey1.key" and "dataKey1.iv". Even the largest index needs
  // only 23 characters for the longest name, so 64 bytes never truncate it.
  explicit KeyEntryNames(uint32_t index) {
    snprintf(keyID, sizeof keyID, "dataKey%u.keyID", index);
    snprintf(key, sizeof key, "dataKey%u.key", index);
    snprintf(iv, sizeof iv, "dataKey%u.iv", index);
  }
  ~KeyEntryNames() {
    // explicit_bzero is used because a plain memset of memory about to go out of scope may be
    // optimised away. Copying is disabled for this type, so no second set of names is made.
    explicit_bzero(keyID, sizeof keyID);
    explicit_bzero(key, sizeof key);
    explicit_bzero(iv, sizeof iv);
  }
  KeyEntryNames(const KeyEntryNames &) = delete;
  KeyEntryNames &operator=(const KeyEntryNames &) = delete;
};

/* Exactly eight hexadecimal digits at most, nothing else. */
bool ParseKeyID(const char *text, uint32_t *keyID) {
  unsigned int value = 0;
  int consumed = 0;
  // The %n result is not counted by sscanf, so one match is expected. The character after the
  // parsed digits must be the end: "1f" is accepted as 0x1f, while a ninth digit is left over and
  // fails.
  if (sscanf(text, "%08x%n", &value, &consumed) != 1 || text[consumed] != '\0') {
    return false;
  }
  *keyID = value;
  return true;
}

/* One key of the dictionary as a sector key, or NULL when it is to be skipped. */
CryptoSectorKey *ReadDictKey(CryptoDict *dict, const KeyEntryNames &names) {
  const char *keyText = CryptoDict_Get(dict, names.key);
  // The not-found marker is compared by address, so an entry with an empty value is still treated
  // as present.
  if (keyText == CryptoDict_NotFound) {
    return nullptr;
  }
  CryptoKey *key = nullptr;
  if (CryptoKey_Import(keyText, strlen(keyText), nullptr, &key) != CRYPTO_ERROR_SUCCESS) {
    return nullptr;
  }
  const CryptoCipher *cipher = CryptoKey_GetCipher(key);
  CryptoSectorKey *sectorKey = nullptr;
  uint8_t *iv = nullptr;
  size_t ivLength = 0;
  // The checks run in order, and the IV is fetched only for a symmetric key. It must be exactly
  // one cipher block long, the same rule WriteDictKey enforces before sealing. If a check fails,
  // sectorKey stays null and the key is skipped.
  if (CryptoCipher_GetType(cipher) == CRYPTO_CIPHER_TYPE_SYMMETRIC &&
      CryptoDict_GetBase64(dict, names.iv, &iv, &ivLength) == CRYPTO_ERROR_SUCCESS &&
      ivLength == static_cast<size_t>(CryptoCipher_GetBlockSize(cipher))) {
    sectorKey = CryptoSectorKey_CreateFromKey(key, iv, ivLength);
    if (sectorKey == nullptr) {
      Panic("MEM_ALLOC %s:%d\n", "lib/divuvov/encryption", __LINE__);
    }
  }
  // Reached on success and on a failed check alike, so the decoded IV is wiped and the imported
  // key released either way.
  Crypto_WipeAndFree(iv, ivLength);
  CryptoKey_Release(key);
  return sectorKey;
}

/* Sets the entries of key number index. */
DivuVovError WriteDictKey(CryptoDict *dict, uint32_t index, const DivuVovKeyNode *node) {
  /* A key whose IV is not one cipher block would be skipped when read back: sealing the rest
   * would lose it without a word. */
  const CryptoCipher *cipher = CryptoSectorKey_GetCipher(node->key);
  // Checked before any entry is set, so a refused key leaves no partial group of entries in the
  // dictionary.
  if (CryptoSectorKey_GetIVLength(node->key) !=
      static_cast<uint32_t>(CryptoCipher_GetBlockSize(cipher))) {
    Log(ENCRYPT_PREFIX "%s: key %08x has an IV of %u bytes.\n", "DivuVovKeyList_WriteDict",
        node->keyID, CryptoSectorKey_GetIVLength(node->key));
    return CryptoFailure(CRYPTO_ERROR_BAD_BUFFER_SIZE);
  }
  KeyEntryNames names(index);
  char keyID[16];
  snprintf(keyID, sizeof keyID, "%08x", node->keyID);
  CryptoError error = CryptoDict_Set(dict, names.keyID, keyID);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return CryptoFailure(error);
  }
  char *exported = nullptr;
  size_t exportedLength = 0;
  error = CryptoKey_Export(CryptoSectorKey_GetKey(node->key), nullptr, &exported, &exportedLength);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return CryptoFailure(error);
  }
  error = CryptoDict_Set(dict, names.key, exported);
  // The exported text holds the key itself, so it is wiped before the result of storing it is even
  // looked at.
  Crypto_WipeAndFree(exported, exportedLength);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return CryptoFailure(error);
  }
  error = CryptoDict_SetBase64(dict, names.iv, CryptoSectorKey_GetIV(node->key),
                               CryptoSectorKey_GetIVLength(node->key));
  return error == CRYPTO_ERROR_SUCCESS ? Success() : CryptoFailure(error);
}

}  // namespace

/*
 * The parameter record.
 */

DivuVovEncryption *DivuVovEncryption_Create(uint32_t mode) {
  const CryptoCipher *cipher = nullptr;
  const char *name = divuVovMiscOptions.defaultCipherName;
  // Returns null when no default cipher is configured or its name is unknown, so a caller must
  // check before using the record.
  if (name == nullptr || CryptoCipher_FromString(name, &cipher) != CRYPTO_ERROR_SUCCESS) {
    return nullptr;
  }
  auto *encryption =
      static_cast<DivuVovEncryption *>(Util_SafeCalloc(1, sizeof(DivuVovEncryption)));
  encryption->mode = mode;
  encryption->cipher = cipher;
  return encryption;
}

void DivuVovEncryption_SetUserRing(DivuVovEncryption *encryption, KeySafeUserRing *ring) {
  // Only the pointer is stored, and DivuVovEncryption_Free releases nothing but the record. The
  // ring therefore stays the caller's and must outlive its use through the record.
  encryption->userRing = ring;
}

DivuVovError DivuVovEncryption_SetCipher(DivuVovEncryption *encryption,
                                         const CryptoCipher *cipher) {
  if (encryption == nullptr || cipher == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  encryption->cipher = cipher;
  return Success();
}

DivuVovError DivuVovEncryption_SetCipherByName(DivuVovEncryption *encryption, const char *name) {
  if (encryption == nullptr || name == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  const CryptoCipher *cipher = nullptr;
  CryptoError error = CryptoCipher_FromString(name, &cipher);
  // An unknown name returns before the assignment, so the record keeps its earlier cipher.
  if (error != CRYPTO_ERROR_SUCCESS) {
    return CryptoFailure(error);
  }
  encryption->cipher = cipher;
  return Success();
}

void DivuVovEncryption_Free(DivuVovEncryption *encryption) {
  free(encryption);
}

/*
 * The key list.
 */

DivuVovKeyList *DivuVovKeyList_Create(void) {
  return static_cast<DivuVovKeyList *>(Util_SafeCalloc(1, sizeof(DivuVovKeyList)));
}

// The list takes its own reference and the caller keeps the one it had; the returned pointer
// carries no additional one. New nodes go to the head, so of two keys with the same ID the later
// one is found first.
CryptoSectorKey *DivuVovKeyList_Add(DivuVovKeyList *list, uint32_t keyID, CryptoSectorKey *key) {
  auto *node = static_cast<DivuVovKeyNode *>(Util_SafeMalloc(sizeof(DivuVovKeyNode)));
  node->next = list->head;
  node->keyID = keyID;
  node->key = CryptoSectorKey_Ref(key);
  list->head = node;
  return key;
}

CryptoSectorKey *DivuVovKeyList_Find(DivuVovKeyList *list, uint32_t keyID) {
  if (list == nullptr) {
    return nullptr;
  }
  for (DivuVovKeyNode *node = list->head; node != nullptr; node = node->next) {
    if (node->keyID == keyID) {
      // The caller gets a reference of its own and must release it; the key then stays usable even
      // if the list is freed meanwhile.
      return CryptoSectorKey_Ref(node->key);
    }
  }
  return nullptr;
}

void DivuVovKeyList_Free(DivuVovKeyList *list) {
  if (list == nullptr) {
    return;
  }
  DivuVovKeyNode *node = list->head;
  while (node != nullptr) {
    DivuVovKeyNode *next = node->next;
    CryptoSectorKey_Release(node->key);
    free(node);
    node = next;
  }
  free(list);
}

uint32_t DivuVovKeyList_ReadDict(DivuVovKeyList *list, const char *text, size_t length) {
  CryptoDict *dict = nullptr;
  if (CryptoDict_Import(text, length, &dict) != CRYPTO_ERROR_SUCCESS) {
    return 0;
  }
  uint32_t added = 0;
  // Numbering starts at 1 and must have no gaps, since the first missing or malformed ID ends the
  // reading. A key that has an ID but cannot be used is passed over, and the numbers after it are
  // still read.
  for (uint32_t index = 1;; index++) {
    KeyEntryNames names(index);
    const char *keyIDText = CryptoDict_Get(dict, names.keyID);
    uint32_t keyID = 0;
    if (keyIDText == CryptoDict_NotFound || !ParseKeyID(keyIDText, &keyID)) {
      break;
    }
    CryptoSectorKey *sectorKey = ReadDictKey(dict, names);
    if (sectorKey == nullptr) {
      continue;
    }
    DivuVovKeyList_Add(list, keyID, sectorKey);
    // The list now holds its own reference, so the one from ReadDictKey is dropped here to avoid a
    // leak.
    CryptoSectorKey_Release(sectorKey);
    added++;
  }
  CryptoDict_Free(dict);
  return added;
}

DivuVovError DivuVovKeyList_WriteDict(KeySafeUserRing *ring, DivuVovKeyList *list,
                                      KeySafe **keySafe) {
  *keySafe = nullptr;
  // With no user key in the ring nobody could open the safe, so this is refused before any key is
  // exported.
  if (ring == nullptr || KeySafeUserRing_IsEmpty(ring)) {
    return Fail(DIVUVOV_NOKEY);
  }
  CryptoDict *dict = nullptr;
  CryptoError cryptoError = CryptoDict_Create(&dict);
  if (cryptoError != CRYPTO_ERROR_SUCCESS) {
    return CryptoFailure(cryptoError);
  }
  DivuVovError error = Success();
  uint32_t index = 1;
  // Keys are numbered from the head, and reading back adds each at the head, so the order turns
  // round: a list B, A is written as 1 and 2 and read back as A, B. A null list seals a dictionary
  // without entries. The loop stops at the first key that fails.
  for (DivuVovKeyNode *node = list != nullptr ? list->head : nullptr;
       node != nullptr && DivuVov_IsSuccess(error); node = node->next, index++) {
    error = WriteDictKey(dict, index, node);
  }
  /* A dictionary that lost an entry would seal a key list that opens nothing. */
  if (DivuVov_IsSuccess(error) && CryptoDict_HasFailed(dict)) {
    Log(ENCRYPT_PREFIX "%s: the key dictionary could not be built.\n", "DivuVovKeyList_WriteDict");
    error = CryptoFailure(CRYPTO_ERROR_NOMEM);
  }
  char *text = nullptr;
  size_t textLength = 0;
  if (DivuVov_IsSuccess(error)) {
    cryptoError = CryptoDict_Export(dict, true, &text, &textLength);
    if (cryptoError != CRYPTO_ERROR_SUCCESS) {
      error = CryptoFailure(cryptoError);
    }
  }
  CryptoDict_Free(dict);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  KeySafeError keySafeError =
      KeySafe_Create(ring, reinterpret_cast<const uint8_t *>(text), textLength, keySafe);
  // The text contains every key of the list in readable form, so it is wiped whether or not
  // sealing worked.
  Crypto_WipeAndFree(text, textLength);
  if (keySafeError != KEYSAFE_ERROR_SUCCESS) {
    *keySafe = nullptr;
    return KeySafeFailure(keySafeError);
  }
  return Success();
}

// Makes a safe around a fresh random key, with a cipher chosen to suit the ring, whereas
// DivuVovKeyList_WriteDict seals existing keys. *keySafe is null after every failure.
DivuVovError DivuVovNewKeySafeFromUserRing(KeySafeUserRing *ring, KeySafe **keySafe) {
  *keySafe = nullptr;
  const CryptoCipher *cipher = nullptr;
  KeySafeError keySafeError = KeySafeUserRing_GetAppropriateCipher(ring, &cipher);
  if (keySafeError != KEYSAFE_ERROR_SUCCESS) {
    Log(ENCRYPT_PREFIX "%s: failed to obtain cipher: %s\n", "DivuVovNewKeySafeFromUserRing",
        KeySafeError_ToString(keySafeError));
    return KeySafeFailure(keySafeError);
  }
  CryptoKey *key = nullptr;
  CryptoError cryptoError = CryptoKey_Generate(cipher, &key);
  if (cryptoError != CRYPTO_ERROR_SUCCESS) {
    Log(ENCRYPT_PREFIX "%s: CryptoCipher_Generate failed\n", "DivuVovNewKeySafeFromUserRing");
    return CryptoFailure(cryptoError);
  }
  keySafeError = KeySafe_CreateForKey(ring, &key, keySafe, nullptr, nullptr);
  // The local key reference is dropped before the result is checked, so both outcomes release it.
  CryptoKey_Release(key);
  if (keySafeError != KEYSAFE_ERROR_SUCCESS) {
    Log(ENCRYPT_PREFIX "%s: KeySafe_Seal failed\n", "DivuVovNewKeySafeFromUserRing");
    *keySafe = nullptr;
    return KeySafeFailure(keySafeError);
  }
  return Success();
}

/*
 * The I/O wrapper.
 */

namespace {

/* Bounce buffers are kept per thread for reuse: a fresh large buffer would be mapped and faulted
 * in again on every transfer. A buffer returns to the cache of the thread that completes its
 * transfer. */
class BounceCache {
 public:
  BounceCache() = default;
  // Runs when the thread ends and frees what its slots still hold.
  ~BounceCache() {
    for (Slot &slot : slots_) {
      Aligned_Free(slot.buffer);
    }
  }
  BounceCache(const BounceCache &) = delete;
  BounceCache &operator=(const BounceCache &) = delete;

  uint8_t *Take(size_t size, size_t *capacity) {
    Slot *best = nullptr;
    // Picks the smallest kept buffer that is large enough, so a small transfer does not use up a
    // large buffer that a later one could need.
    for (Slot &slot : slots_) {
      if (slot.buffer != nullptr && slot.capacity >= size &&
          (best == nullptr || slot.capacity < best->capacity)) {
        best = &slot;
      }
    }
    if (best != nullptr) {
      uint8_t *buffer = best->buffer;
      *capacity = best->capacity;
      *best = Slot();
      return buffer;
    }
    *capacity = (size + kGranule - 1) / kGranule * kGranule;
    return static_cast<uint8_t *>(Aligned_Malloc(*capacity));
  }

  void Give(uint8_t *buffer, size_t capacity) {
    // Buffers above 4 MiB are never kept, which limits a thread's four slots to 16 MiB in total.
    if (capacity <= kLargestKept) {
      Slot *smallest = &slots_[0];
      for (Slot &slot : slots_) {
        if (slot.buffer == nullptr) {
          slot = {buffer, capacity};
          return;
        }
        if (slot.capacity < smallest->capacity) {
          smallest = &slot;
        }
      }
      if (smallest->capacity < capacity) {
        // With all slots full, a larger buffer takes the place of the smallest. After the swap,
        // buffer names the displaced one, so the free below releases the right memory in either
        // case.
        std::swap(smallest->buffer, buffer);
        std::swap(smallest->capacity, capacity);
      }
    }
    Aligned_Free(buffer);
  }

 private:
  static constexpr size_t kGranule = 64 * 1024;
  static constexpr size_t kLargestKept = 4 * 1024 * 1024;
  struct Slot {
    uint8_t *buffer = nullptr;
    size_t capacity = 0;
  };
  std::array<Slot, 4> slots_;
};

thread_local BounceCache bounceCache;

/* Walks the caller's entries in pieces of at most one sector: a sector that lies inside one
 * entry is the caller's own memory, one that spans entries goes through the gather buffer. */
struct SectorWalker {
  const struct iovec *entries;
  uint32_t numEntries;
  uint32_t index;
  size_t offset;
  uint64_t remaining;
  uint32_t savedIndex;
  size_t savedOffset;
  uint64_t savedRemaining;
  bool gathered;
  uint8_t gather[kSectorSize];

  void Start(const struct iovec *walked, uint32_t count, uint64_t byteCount) {
    entries = walked;
    numEntries = count;
    index = 0;
    offset = 0;
    remaining = byteCount;
    gathered = false;
  }

  void Rewind() {
    index = savedIndex;
    offset = savedOffset;
    remaining = savedRemaining;
  }

  /* The next piece and its length (0 at the end); copyIn fills the gather buffer from the
   * entries. Only the last piece is shorter than a sector. */
  size_t Next(bool copyIn, uint8_t **piece) {
    // The position is saved before empty or used-up entries are skipped. Scatter copes with that,
    // since it steps over entries with nothing left.
    savedIndex = index;
    savedOffset = offset;
    savedRemaining = remaining;
    while (index < numEntries && offset >= entries[index].iov_len) {
      index++;
      offset = 0;
    }
    if (remaining == 0 || index >= numEntries) {
      *piece = nullptr;
      return 0;
    }
    size_t want = remaining < kSectorSize ? static_cast<size_t>(remaining) : kSectorSize;
    // The piece fits in the current entry, so a pointer to the caller's memory is returned and
    // nothing is copied. With 512-byte sectors and entries of 700 and 324 bytes, the first sector
    // is returned this way and the second is gathered from 188 and 324 bytes.
    if (entries[index].iov_len - offset >= want) {
      *piece = static_cast<uint8_t *>(entries[index].iov_base) + offset;
      offset += want;
      remaining -= want;
      gathered = false;
      return want;
    }
    size_t got = 0;
    while (got < want && index < numEntries) {
      size_t available = entries[index].iov_len - offset;
      size_t take = want - got < available ? want - got : available;
      // A read passes false here: the caller's memory is the target, so its old content is not
      // needed, but the position must still advance.
      if (copyIn && take != 0) {
        memcpy(gather + got, static_cast<uint8_t *>(entries[index].iov_base) + offset, take);
      }
      got += take;
      offset += take;
      if (offset >= entries[index].iov_len) {
        index++;
        offset = 0;
      }
    }
    remaining -= got;
    gathered = true;
    *piece = gather;
    return got;
  }

  /* Lengthens the last piece, when it is the caller's own memory, by the whole sectors that
   * follow it in the same entry; returns how many it took. */
  size_t Extend() {
    if (gathered || index >= numEntries) {
      return 0;
    }
    // The result is limited both by what is left in the entry and by what is left of the request,
    // counted in whole sectors. A partial last sector is thus never included, because decrypting
    // it in place would write past the requested bytes.
    uint64_t inEntry = (entries[index].iov_len - offset) / kSectorSize;
    uint64_t inRequest = remaining / kSectorSize;
    auto taken = static_cast<size_t>(inEntry < inRequest ? inEntry : inRequest);
    offset += taken * kSectorSize;
    remaining -= taken * kSectorSize;
    return taken;
  }

  /* Copies length bytes of the gather buffer to where the last piece lies. */
  void Scatter(size_t length) {
    // Starts from the saved position, since Next has already moved the current one past this
    // piece. Length may be less than a sector, so bytes beyond the request stay in the gather
    // buffer.
    uint32_t at = savedIndex;
    size_t position = savedOffset;
    size_t done = 0;
    while (done < length && at < numEntries) {
      size_t available = entries[at].iov_len - position;
      size_t take = length - done < available ? length - done : available;
      if (take != 0) {
        memcpy(static_cast<uint8_t *>(entries[at].iov_base) + position, gather + done, take);
      }
      done += take;
      position += take;
      if (position >= entries[at].iov_len) {
        at++;
        position = 0;
      }
    }
  }
};

/* Where a transfer without a caller completion finds its result. */
struct SyncResult {
  ObjLibError error = 0;
  bool done = false;
};

constexpr uint32_t kInlineEntries = 8;

// One transfer's state from queueing to completion. It holds no reference to the key, so the key
// must outlive the transfer, and it owns the bounce buffer and the copied entry array.
struct DivuVovEncryptionIO {
  uint32_t handleId;
  CryptoSectorKey *key;
  uint64_t firstSector;
  bool isWrite;
  SyncResult *result; /* NULL when the caller gave a completion */
  uint64_t byteOffset;
  ObjLibCompletion completion;
  void *completionData;
  uint64_t byteCount;
  struct iovec *entries; /* the copy of the caller's entries */
  uint32_t numEntries;
  uint8_t *bounce;
  size_t bounceCapacity;
  struct iovec bounceEntry;
  uint64_t alignedSize;
  struct iovec tailEntry;
  SectorWalker walker;
  struct iovec inlineEntries[kInlineEntries];
};

ObjLibError CipherFailure() {
  return ObjLib_MakeError(OBJLIB_ERRNO, EIO);
}

void FreeTransfer(DivuVovEncryptionIO *io) {
  bounceCache.Give(io->bounce, io->bounceCapacity);
  // The array is a separate allocation only when the entries did not fit in the record; freeing
  // the inline array would corrupt the heap.
  if (io->entries != io->inlineEntries) {
    free(io->entries);
  }
  free(io);
}

/* Decrypts the bounce buffer into the caller's entries, each run of sectors that lies inside one
 * entry in one call; false when the cipher fails. */
bool DecryptIntoCaller(DivuVovEncryptionIO *io) {
  SectorWalker *walker = &io->walker;
  walker->Start(io->entries, io->numEntries, io->byteCount);
  const uint8_t *in = io->bounce;
  uint64_t sector = io->firstSector;
  for (;;) {
    uint8_t *piece = nullptr;
    size_t length = walker->Next(false, &piece);
    if (length == 0) {
      return true;
    }
    // Only whole sectors inside one entry are decrypted directly. A shorter last piece goes
    // through the gather buffer even when it lies in one entry, because the cipher produces a full
    // sector.
    if (length == kSectorSize && !walker->gathered) {
      size_t count = 1 + walker->Extend();
      if (CryptoSectorKey_DecryptSectors(io->key, sector, in, piece, count) !=
          CRYPTO_ERROR_SUCCESS) {
        return false;
      }
      in += (count - 1) * kSectorSize;
      sector += count - 1;
    } else {
      // The full sector is decrypted into the gather buffer and only the requested length is
      // copied out: a 1000-byte read with 512-byte sectors delivers 488 bytes of its second
      // sector.
      if (CryptoSectorKey_CryptSector(false, io->key, sector, in, walker->gather) !=
          CRYPTO_ERROR_SUCCESS) {
        return false;
      }
      walker->Scatter(length);
    }
    in += kSectorSize;
    sector++;
  }
}

void DivuVovEncryptionIODone(void *data, uint32_t token, uint64_t bytesTransferred,
                             ObjLibError error) {
  auto *io = static_cast<DivuVovEncryptionIO *>(data);
  // A failed read is not decrypted, and a cipher failure replaces the successful I/O result, so
  // the caller never sees success for data it did not get.
  if (!io->isWrite && ObjLib_IsSuccess(error) && !DecryptIntoCaller(io)) {
    error = CipherFailure();
  }
  // The gather buffer may hold readable disk content, so it is wiped before the record returns to
  // the heap.
  explicit_bzero(io->walker.gather, sizeof io->walker.gather);
  if (io->result != nullptr) {
    io->result->error = error;
    io->result->done = true;
  }
  // The completion and its data are copied out because FreeTransfer destroys the record. Freeing
  // first also lets a completion that starts another transfer reuse the bounce buffer.
  ObjLibCompletion completion = io->completion;
  void *completionData = io->completionData;
  // The I/O covers whole sectors, but the caller asked for less: a 1000-byte request that moved
  // 1024 bytes reports 1000.
  uint64_t reported = bytesTransferred < io->byteCount ? bytesTransferred : io->byteCount;
  FreeTransfer(io);
  if (completion != nullptr) {
    completion(completionData, token, reported, error);
  }
}

ObjLibError QueueBounce(DivuVovEncryptionIO *io, struct iovec *entry, bool isWrite, uint64_t offset,
                        uint64_t length, ObjLibCompletion done) {
  ObjLibIORequest request = {};
  request.entries = entry;
  request.numEntries = 1;
  request.isWrite = isWrite ? 1 : 0;
  request.offset = offset;
  request.numBytes = length;
  request.token = 0;
  request.completion = done;
  request.completionData = io;
  return ObjLib_Queue(io->handleId, &request);
}

ObjLibError QueueWholeWrite(DivuVovEncryptionIO *io) {
  return QueueBounce(io, &io->bounceEntry, true, io->byteOffset, io->alignedSize,
                     DivuVovEncryptionIODone);
}

/* The last sector has been read: merge the caller's partial sector into it, then write all. The
 * merge needs the bytes that are there: a failed read fails the write. */
void DivuVovEncryptionTailDone(void *data, uint32_t token, uint64_t bytesTransferred,
                               ObjLibError error) {
  auto *io = static_cast<DivuVovEncryptionIO *>(data);
  // A short read leaves part of the sector unknown, and merging into it would write unknown bytes
  // back, so it is turned into an end-of-file error.
  if (ObjLib_IsSuccess(error) && bytesTransferred < kSectorSize) {
    error = ObjLib_MakeError(OBJLIB_READEOF, 0);
  }
  if (!ObjLib_IsSuccess(error)) {
    DivuVovEncryptionIODone(io, token, 0, error);
    return;
  }
  uint8_t *tail = static_cast<uint8_t *>(io->tailEntry.iov_base);
  // With firstSector 8 and an aligned size of 1024 in 512-byte sectors, this is 8 + 2 - 1 = 9, the
  // same number a later read will use for that sector.
  uint64_t tailSector = io->firstSector + io->alignedSize / kSectorSize - 1;
  // EncryptFromCaller stopped after taking the partial piece, so the walker goes back one step and
  // gathers it again. This reads the caller's memory from a completion, so that memory must stay
  // valid until the write is done.
  io->walker.Rewind();
  uint8_t *piece = nullptr;
  size_t length = io->walker.Next(true, &piece);
  if (length == 0) {
    Panic("NOT_REACHED %s:%d\n", "lib/divuvov/encryption", __LINE__);
  }
  if (CryptoSectorKey_CryptSector(false, io->key, tailSector, tail, tail) != CRYPTO_ERROR_SUCCESS) {
    DivuVovEncryptionIODone(io, token, 0, CipherFailure());
    return;
  }
  // Only the first length bytes of the decrypted sector are replaced. The order decrypt, merge,
  // encrypt keeps the rest of the sector as it was on disk.
  memcpy(tail, piece, length);
  if (CryptoSectorKey_CryptSector(true, io->key, tailSector, tail, tail) != CRYPTO_ERROR_SUCCESS) {
    DivuVovEncryptionIODone(io, token, 0, CipherFailure());
    return;
  }
  ObjLibError answer = QueueWholeWrite(io);
  // The caller was already told the transfer is under way, so a refusal at this point must reach
  // it through the completion, not through a return value.
  if (answer != OBJLIB_ASYNC) {
    DivuVovEncryptionIODone(io, 0, 0, answer);
  }
}

/* Encrypts the caller's whole sectors into the bounce buffer; the walker stays at the partial
 * last sector, if any. False when the cipher fails. */
bool EncryptFromCaller(DivuVovEncryptionIO *io) {
  SectorWalker *walker = &io->walker;
  walker->Start(io->entries, io->numEntries, io->byteCount);
  uint8_t *out = io->bounce;
  uint64_t sector = io->firstSector;
  for (;;) {
    uint8_t *piece = nullptr;
    size_t length = walker->Next(true, &piece);
    // Covers both endings: 0 when the data ends on a sector boundary, and a shorter piece when
    // DivuVovEncryptionTailDone has to merge the rest later.
    if (length < kSectorSize) {
      return true;
    }
    if (CryptoSectorKey_CryptSector(true, io->key, sector, piece, out) != CRYPTO_ERROR_SUCCESS) {
      return false;
    }
    out += kSectorSize;
    sector++;
  }
}

uint64_t EntryBytes(const struct iovec *entries, uint32_t numEntries) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < numEntries; i++) {
    total += entries[i].iov_len;
  }
  return total;
}

// Gives an early result in the form the caller expects: as the return value without a completion,
// otherwise through the completion with 0 bytes and an asynchronous answer.
ObjLibError Answer(ObjLibError error, ObjLibCompletion completion, void *completionData) {
  if (completion == nullptr) {
    return error;
  }
  completion(completionData, 0, 0, error);
  return OBJLIB_ASYNC;
}

}  // namespace

ObjLibError DivuVovEncryption_RWv(CryptoSectorKey *key, uint32_t handleId,
                                  const struct iovec *entries, uint32_t numEntries, bool isWrite,
                                  uint64_t byteOffset, uint64_t byteCount,
                                  ObjLibCompletion completion, void *completionData,
                                  uint64_t firstSector) {
  // Without a key there is nothing to encrypt, so the request goes straight through with the
  // caller's own entries and completion, and no record or bounce buffer is made.
  if (key == nullptr) {
    ObjLibIORequest request = {};
    request.entries = entries;
    request.numEntries = numEntries;
    request.isWrite = isWrite ? 1 : 0;
    request.offset = byteOffset;
    request.numBytes = byteCount;
    request.token = 0;
    request.completion = completion;
    request.completionData = completionData;
    return ObjLib_Queue(handleId, &request);
  }
  if (byteCount == 0) {
    return Answer(0, completion, completionData);
  }
  uint64_t alignedSize = (byteCount + kSectorSize - 1) / kSectorSize * kSectorSize;
  // A byte count near the top of 64 bits wraps when rounded up and ends below byteCount, which the
  // first test catches. The entries must cover the whole count, since the walker would otherwise
  // end early.
  if (alignedSize < byteCount || alignedSize > SIZE_MAX ||
      EntryBytes(entries, numEntries) < byteCount) {
    return Answer(ObjLib_MakeError(OBJLIB_INVALID, 0), completion, completionData);
  }

  // The memory is not cleared, so each field a later step reads must be set here; the walker is
  // set up by its Start.
  auto *io = static_cast<DivuVovEncryptionIO *>(Util_SafeMalloc(sizeof(DivuVovEncryptionIO)));
  io->handleId = handleId;
  io->key = key;
  // The cipher gets sector numbers from firstSector, while byteOffset only places the I/O, so the
  // two may differ.
  io->firstSector = firstSector;
  io->isWrite = isWrite;
  SyncResult syncResult;
  // Without a completion the result is written to this stack frame, so the function must not
  // return while the transfer is still running.
  io->result = completion == nullptr ? &syncResult : nullptr;
  io->byteOffset = byteOffset;
  io->completion = completion;
  io->completionData = completionData;
  io->byteCount = byteCount;
  io->numEntries = numEntries;
  io->entries = numEntries <= kInlineEntries
                    ? io->inlineEntries
                    : static_cast<struct iovec *>(
                          Util_SafeMalloc(static_cast<size_t>(numEntries) * sizeof(struct iovec)));
  // The entry array is copied because completions use it after this function may have returned.
  // The buffers it points to are not copied and must stay valid.
  memcpy(io->entries, entries, static_cast<size_t>(numEntries) * sizeof(struct iovec));
  io->alignedSize = alignedSize;
  io->bounce = bounceCache.Take(static_cast<size_t>(alignedSize), &io->bounceCapacity);
  io->bounceEntry = {io->bounce, static_cast<size_t>(alignedSize)};
  // Points at the sector that holds the end of the data: for 1000 bytes with 512-byte sectors, at
  // offset 512. For an aligned count it lies past the end and is not used.
  io->tailEntry = {io->bounce + byteCount / kSectorSize * kSectorSize, kSectorSize};

  ObjLibError answer;
  if (isWrite) {
    if (!EncryptFromCaller(io)) {
      FreeTransfer(io);
      return Answer(CipherFailure(), completion, completionData);
    }
    if (byteCount % kSectorSize == 0) {
      answer = QueueWholeWrite(io);
    } else {
      answer =
          QueueBounce(io, &io->tailEntry, false, byteOffset + byteCount / kSectorSize * kSectorSize,
                      kSectorSize, DivuVovEncryptionTailDone);
    }
  } else {
    answer =
        QueueBounce(io, &io->bounceEntry, false, byteOffset, alignedSize, DivuVovEncryptionIODone);
  }
  if (answer != OBJLIB_ASYNC) {
    /* Not taken: the completion will not run, and the caller hears it from the answer. */
    FreeTransfer(io);
    return answer;
  }
  if (completion != nullptr) {
    return answer;
  }
  // The completion may already have run while the request was being queued, so waiting is needed
  // only if the flag is still unset. By then io may be freed, which is why only syncResult is
  // looked at.
  if (!syncResult.done) {
    ObjLib_Wait(handleId, nullptr, nullptr);
  }
  if (!syncResult.done) {
    /* The completion still owns a pointer into this frame. */
    Panic("NOT_REACHED %s:%d\n", "lib/divuvov/encryption", __LINE__);
  }
  return syncResult.error;
}
