/*
 * The keys of a descriptor: the data keys its key safe seals ("encryptionKeys"), the keys of a
 * new encrypted disk, and the encrypted descriptor container, which packs a key safe and the
 * descriptor text encrypted and authenticated under the safe's key.
 */
#include <x86intrin.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoSector.h"
#include "descriptorHooks.h"
#include "descriptorInt.h"
#include "descriptorOpenInt.h"
#include "diskLinkInt.h"
#include "divuVovEncryption.h"
#include "divuVovInt.h"
#include "endianness.h"
#include "keySafe.h"
#include "log.h"
#include "panic.h"
#include "util.h"

namespace {

constexpr size_t kChunkLengthBytes = 4;

/* One chunk of a packaged buffer: a little-endian u32 length and that many bytes. */
struct Chunk {
  const uint8_t *bytes = nullptr;
  size_t length = 0;
};

/* Takes the next chunk when its length word and its bytes lie inside the buffer. */
bool UnpackageBytes(const uint8_t *buffer, size_t size, size_t *position, Chunk *chunk) {
  // *position never passes size, because it starts at 0 in the callers and grows only here by
  // amounts already checked, so this subtraction cannot wrap. On failure it is left where it was.
  if (size - *position < kChunkLengthBytes) {
    return false;
  }
  uint32_t length = Endian_LoadLE32(buffer + *position);
  // The length is compared with what is left instead of being added to the position, so a huge
  // length word cannot overflow the sum. With size 40 and position 0 the rest is 36: a length of
  // 36 passes and moves the position to 40, and 37 is refused.
  size_t rest = size - *position - kChunkLengthBytes;
  if (length > rest) {
    return false;
  }
  // The chunk borrows from the buffer: its bytes are not copied and must not be used after the
  // buffer is freed.
  chunk->bytes = buffer + *position + kChunkLengthBytes;
  chunk->length = length;
  *position += kChunkLengthBytes + length;
  return true;
}

// Appends one chunk in the form UnpackageBytes takes apart. An empty chunk still writes its length
// word, so a reader can tell an empty chunk from a missing one.
void PackageBytes(std::string *buffer, const void *bytes, size_t length) {
  uint8_t word[kChunkLengthBytes];
  Endian_StoreLE32(word, static_cast<uint32_t>(length));
  buffer->append(reinterpret_cast<const char *>(word), sizeof word);
  buffer->append(static_cast<const char *>(bytes), length);
}

// Lays the header out by hand, so its bytes do not depend on struct padding or byte order: the
// adapter type from byte 0, virtualHWVersion at 16 and CID at 20, both little-endian. The offsets
// must stay in step with DecodeHeader.
void EncodeHeader(const EncryptedDescriptorHeader *header, uint8_t *bytes) {
  // The caller passes an uninitialised stack array, so the zeroing both pads a short adapter type
  // and keeps stray stack bytes out of the stored container.
  memset(bytes, 0, ENCRYPTED_DESCRIPTOR_HEADER_SIZE);
  memcpy(bytes, header->adapterType, strnlen(header->adapterType, sizeof header->adapterType));
  Endian_StoreLE32(bytes + 16, header->virtualHWVersion);
  Endian_StoreLE32(bytes + 20, header->CID);
}

void DecodeHeader(const uint8_t *bytes, EncryptedDescriptorHeader *header) {
  // The whole field is copied, so an adapter type that fills it has no terminating zero. Reads of
  // it have to be bounded by the field size, as EncodeHeader does with strnlen.
  memcpy(header->adapterType, bytes, sizeof header->adapterType);
  header->virtualHWVersion = Endian_LoadLE32(bytes + 16);
  header->CID = Endian_LoadLE32(bytes + 20);
}

/* Logs why a parse stopped, in the parser's own words. */
void LogParseFailure(const Descriptor *descriptor, const char *message) {
  bool embedded = descriptor->embeddedOffset != 0 && descriptor->embeddedSize != 0;
  Log(DSCPTR_PREFIX "Failed to parse %sdescriptor file in normal mode: %s\n",
      embedded ? "embedded " : "", message);
}

/* A new key id, made as a new content id is (the halves of the time-stamp counter folded
 * together). 0 stands for "no key" in a descriptor, so it is never handed out. */
uint32_t NewKeyID() {
  uint32_t keyID = DivuVovNewContentID();
  return keyID != 0 ? keyID : 1;
}

/* The whole container region of a descriptor's own file. */
DivuVovError ReadEncDescFromFile(Descriptor *descriptor, EncryptedDescriptorHeader *header,
                                 KeySafe **keySafe, uint8_t **text, size_t *textLength) {
  ObjLibOpenParams params = {};
  params.path = descriptor->path;
  params.access = FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  params.managerName = "Simple";
  uint32_t handleId = 0;
  ObjLibError objError = ObjLib_Open(&params, &handleId);
  if (!ObjLib_IsSuccess(objError)) {
    Log("DIVUVOV-DSCPTR:%s: Failed to open: %s (%" PRIx64 ")\n", descriptor->displayName,
        ObjLib_Err2String(objError), objError);
    return DivuVov_MakeErrorFromObjLib(objError);
  }
  DivuVovError error =
      DescriptorReadEncDescFromObj(handleId, descriptor->embeddedOffset, descriptor->embeddedSize,
                                   header, keySafe, text, textLength);
  // The handle is closed whether or not the read worked. What the read hands out are objects and
  // copies of its own, so they outlive the handle.
  ObjLib_Close(&handleId);
  return error;
}

}  // namespace

/*
 * The container.
 */

DivuVovError DescriptorReadEncDescFromBuf(const uint8_t *buffer, uint64_t size,
                                          EncryptedDescriptorHeader *header, KeySafe **keySafe,
                                          uint8_t **text, size_t *textLength) {
  static const char kName[] = "DescriptorReadEncDescFromBuf";
  // The outputs are cleared before the first check, so a caller may look at them after any
  // failure. header, keySafe and text may each be null when the caller does not want them, but a
  // caller asking for text must also pass textLength.
  if (keySafe != nullptr) {
    *keySafe = nullptr;
  }
  if (text != nullptr) {
    *text = nullptr;
  }
  if (textLength != nullptr) {
    *textLength = 0;
  }
  // Too large a region or no buffer at all means "not a container" (NOTENCDESC), while a region
  // whose chunks do not add up is reported as a damaged one (NEEDSREPAIR).
  if (size > ENCRYPTED_DESCRIPTOR_MAX_SIZE) {
    Log(DSCPTR_PREFIX "%s: Encrypted descriptor above max size: %" PRIu64 "\n", kName, size);
    return Fail(DIVUVOV_NOTENCDESC);
  }
  if (buffer == nullptr) {
    return Fail(DIVUVOV_NOTENCDESC);
  }
  size_t length = static_cast<size_t>(size);
  size_t position = 0;
  Chunk headerChunk;
  // The header chunk must have exactly the fixed size, since DecodeHeader reads at fixed offsets
  // without looking at the chunk's length.
  if (!UnpackageBytes(buffer, length, &position, &headerChunk) ||
      headerChunk.length != ENCRYPTED_DESCRIPTOR_HEADER_SIZE) {
    return Fail(DIVUVOV_NEEDSREPAIR);
  }
  Chunk keySafeChunk;
  if (!UnpackageBytes(buffer, length, &position, &keySafeChunk)) {
    Log(DSCPTR_PREFIX "%s: DescriptorUnpackageBytes failed (2)\n", kName);
    return Fail(DIVUVOV_NEEDSREPAIR);
  }
  Chunk cipherChunk;
  // A missing third chunk is an error only for a caller that wants the text. The header and the
  // key safe can still be read from a region cut off behind the second chunk.
  bool hasCipherText = UnpackageBytes(buffer, length, &position, &cipherChunk);
  if (text != nullptr && !hasCipherText) {
    Log(DSCPTR_PREFIX "%s: error unpackaging descriptor\n", kName);
    return Fail(DIVUVOV_NEEDSREPAIR);
  }
  if (header != nullptr) {
    DecodeHeader(headerChunk.bytes, header);
  }
  if (keySafe != nullptr) {
    // The chunk need not end in a zero byte: the import gets the text up to the first zero, or the
    // whole chunk when it has none.
    KeySafeError keySafeError = KeySafe_Import(
        reinterpret_cast<const char *>(keySafeChunk.bytes),
        strnlen(reinterpret_cast<const char *>(keySafeChunk.bytes), keySafeChunk.length), keySafe);
    if (keySafeError != KEYSAFE_ERROR_SUCCESS) {
      Log(DSCPTR_PREFIX "%s: KeySafe_Import failed\n", kName);
      *keySafe = nullptr;
      return DivuVov_MakeError(DIVUVOV_KEYSAFE, static_cast<uint32_t>(keySafeError), 0);
    }
  }
  // This comes last because nothing after the import can return a failure, so an imported key safe
  // never has to be undone here. The copy is still encrypted and belongs to the caller, who frees
  // it; an empty chunk still gives a non-null pointer with length 0.
  if (text != nullptr) {
    *text =
        static_cast<uint8_t *>(Util_SafeMalloc(cipherChunk.length == 0 ? 1 : cipherChunk.length));
    memcpy(*text, cipherChunk.bytes, cipherChunk.length);
    *textLength = cipherChunk.length;
  }
  return Success();
}

// Reads the region into a temporary buffer and lets DescriptorReadEncDescFromBuf take it apart.
// With no header, key safe or text asked for, it only answers whether the region looks like a
// container.
DivuVovError DescriptorReadEncDescFromObj(uint32_t storageObject, uint64_t offset, uint64_t size,
                                          EncryptedDescriptorHeader *header, KeySafe **keySafe,
                                          uint8_t **text, size_t *textLength) {
  if (keySafe != nullptr) {
    *keySafe = nullptr;
  }
  if (text != nullptr) {
    *text = nullptr;
  }
  if (textLength != nullptr) {
    *textLength = 0;
  }
  // The limit is checked here as well as in the buffer reader, because the size decides the
  // allocation and the read below.
  if (size > ENCRYPTED_DESCRIPTOR_MAX_SIZE) {
    Log(DSCPTR_PREFIX "descriptor above max size: %" PRIu64 "\n", size);
    return Fail(DIVUVOV_NOTENCDESC);
  }
  /* Recognition asks only whether the region is shaped like a container: its two length words
   * tell that, without reading the whole region. */
  bool recogniseOnly = header == nullptr && keySafe == nullptr && text == nullptr;
  size_t want = static_cast<size_t>(size);
  // The prefix is the first length word, the header and the second length word, that is 8 bytes
  // plus the header size. A region no longer than that is read whole and goes through the full
  // parser.
  if (recogniseOnly && want > 2 * kChunkLengthBytes + ENCRYPTED_DESCRIPTOR_HEADER_SIZE) {
    want = 2 * kChunkLengthBytes + ENCRYPTED_DESCRIPTOR_HEADER_SIZE;
  }
  uint8_t *buffer = static_cast<uint8_t *>(Util_SafeMalloc(want == 0 ? 1 : want));
  ObjLibError objError = ObjectRead(storageObject, offset, buffer, want);
  if (!ObjLib_IsSuccess(objError)) {
    free(buffer);
    Log(DSCPTR_PREFIX "%s: failed to read: %s (%" PRIx64 ")\n", "DescriptorReadEncDescFromObj",
        ObjLib_Err2String(objError), objError);
    return DivuVov_MakeErrorFromObjLib(objError);
  }
  DivuVovError error;
  if (recogniseOnly && want < size) {
    /* The second chunk's length must fit in what the region holds behind its length word. */
    size_t position = 0;
    Chunk headerChunk;
    // The order of the tests matters. Once the header chunk is known to have its exact size,
    // position stands 4 bytes before the end of the prefix, so the second length word lies inside
    // the buffer. In a region 100 bytes longer than the prefix, that word may be at most 100.
    bool shaped = UnpackageBytes(buffer, want, &position, &headerChunk) &&
                  headerChunk.length == ENCRYPTED_DESCRIPTOR_HEADER_SIZE &&
                  Endian_LoadLE32(buffer + position) <= size - want;
    error = shaped ? Success() : Fail(DIVUVOV_NEEDSREPAIR);
  } else {
    // Here want equals size, so the parser sees the complete region.
    error = DescriptorReadEncDescFromBuf(buffer, want, header, keySafe, text, textLength);
  }
  free(buffer);
  return error;
}

// Gives the key a key safe carries as its data. DescriptorOpenEncrypted unlocks the safe before it
// calls this. On success the caller owns *key and releases it; on failure *key is null.
DivuVovError DescriptorGetKeyFromKeySafe(KeySafe *keySafe, CryptoKey **key) {
  static const char kName[] = "DescriptorGetKeyFromKeySafe";
  *key = nullptr;
  const uint8_t *data = nullptr;
  size_t length = 0;
  KeySafeError keySafeError = KeySafe_GetData(keySafe, &data, &length);
  if (keySafeError != KEYSAFE_ERROR_SUCCESS) {
    Log(DSCPTR_PREFIX "%s: KeySafe_GetData failed\n", kName);
    return DivuVov_MakeError(DIVUVOV_KEYSAFE, static_cast<uint32_t>(keySafeError), 0);
  }
  CryptoError cryptoError =
      CryptoKey_Import(reinterpret_cast<const char *>(data), length, nullptr, key);
  if (cryptoError != CRYPTO_ERROR_SUCCESS) {
    Log(DSCPTR_PREFIX "%s: CryptoKey_Import failed\n", kName);
    *key = nullptr;
    return DivuVov_MakeError(DIVUVOV_CRYPTO, static_cast<uint32_t>(cryptoError), 0);
  }
  // The container's text is encrypted and decrypted with this one key, so any other cipher type is
  // refused. The import has already succeeded at this point, hence the release.
  if (CryptoCipher_GetType(CryptoKey_GetCipher(*key)) != CRYPTO_CIPHER_TYPE_SYMMETRIC) {
    Log(DSCPTR_PREFIX "%s: imported key not symmetric\n", kName);
    CryptoKey_Release(*key);
    *key = nullptr;
    return Fail(DIVUVOV_NEEDSREPAIR);
  }
  return Success();
}

// Builds the container DescriptorReadEncDescFromBuf reads: the text is encrypted under the safe's
// key, then header, exported safe and cipher text are packed in that order. The key safe stays the
// caller's, and *buffer is a new allocation the caller frees.
DivuVovError DescriptorAssembleEncrypted(const char *text, size_t length,
                                         const EncryptedDescriptorHeader *header, KeySafe *keySafe,
                                         uint8_t **buffer, size_t *bufferLength) {
  static const char kName[] = "DescriptorAssembleEncrypted";
  *buffer = nullptr;
  *bufferLength = 0;
  CryptoKey *key = nullptr;
  DivuVovError error = DescriptorGetKeyFromKeySafe(keySafe, &key);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  const CryptoKeyedHash *mac = nullptr;
  // DescriptorOpenEncrypted asks for the same keyed hash by name. The container does not record
  // which one was used, so the two must change together or existing containers stop opening.
  CryptoError cryptoError = CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
  if (cryptoError != CRYPTO_ERROR_SUCCESS) {
    Log(DSCPTR_PREFIX "%s: CryptoKeyedHash_FromString failed\n", kName);
    CryptoKey_Release(key);
    return DivuVov_MakeError(DIVUVOV_CRYPTO, static_cast<uint32_t>(cryptoError), 0);
  }
  uint8_t *cipherText = nullptr;
  size_t cipherLength = 0;
  cryptoError = CryptoKey_EncryptWithMAC(key, mac, reinterpret_cast<const uint8_t *>(text), length,
                                         &cipherText, &cipherLength);
  // Released before the result is looked at, so success and failure both drop the key.
  CryptoKey_Release(key);
  if (cryptoError != CRYPTO_ERROR_SUCCESS) {
    Log(DSCPTR_PREFIX "%s: CryptoKey_EncryptWithMAC failed\n", kName);
    return DivuVov_MakeError(DIVUVOV_CRYPTO, static_cast<uint32_t>(cryptoError), 0);
  }
  char *exported = nullptr;
  size_t exportedLength = 0;
  KeySafeError keySafeError = KeySafe_Export(keySafe, &exported, &exportedLength);
  if (keySafeError != KEYSAFE_ERROR_SUCCESS) {
    Log("DIVUVOV-DSCPTR:%s: KeySafe_Export failed\n", kName);
    Crypto_WipeAndFree(cipherText, cipherLength);
    return DivuVov_MakeError(DIVUVOV_KEYSAFE, static_cast<uint32_t>(keySafeError), 0);
  }
  uint8_t headerBytes[ENCRYPTED_DESCRIPTOR_HEADER_SIZE];
  EncodeHeader(header, headerBytes);
  std::string packaged;
  packaged.reserve(3 * kChunkLengthBytes + sizeof headerBytes + exportedLength + cipherLength);
  // The chunks carry no tags; a reader knows them only by their order.
  PackageBytes(&packaged, headerBytes, sizeof headerBytes);
  PackageBytes(&packaged, exported, exportedLength);
  PackageBytes(&packaged, cipherText, cipherLength);
  Crypto_WipeAndFree(exported, exportedLength);
  Crypto_WipeAndFree(cipherText, cipherLength);
  if (packaged.size() > ENCRYPTED_DESCRIPTOR_MAX_SIZE) {
    /* Nobody could read such a container back. */
    Log(DSCPTR_PREFIX "%s: Encrypted descriptor above max size: %zu\n", kName, packaged.size());
    return Fail(DIVUVOV_INVAL);
  }
  *buffer = static_cast<uint8_t *>(Util_SafeMalloc(packaged.size()));
  memcpy(*buffer, packaged.data(), packaged.size());
  *bufferLength = packaged.size();
  return Success();
}

// Reads the container, unlocks its safe, decrypts the text and hands it to the ordinary parser.
// The descriptor gets the key safe only when every step has worked; until then this function owns
// it and destroys it on failure.
DivuVovError DescriptorOpenEncrypted(Descriptor *descriptor, uint32_t openFlags,
                                     KeySafeUserRing *userRing, DivuVovKeyList *keyList,
                                     CryptoSectorKey **dataKey) {
  const char *name = descriptor->displayName;
  if (userRing == nullptr) {
    Log(DSCPTR_PREFIX "%s: the descriptor is encrypted and no keys were given.\n", name);
    return Fail(DIVUVOV_NEEDKEY);
  }
  KeySafe *keySafe = nullptr;
  uint8_t *cipherText = nullptr;
  size_t cipherLength = 0;
  DivuVovError error;
  // A descriptor whose text was delivered in memory is read from there, and its file is not
  // opened.
  bool inMemory = descriptor->remoteText != nullptr;
  if (inMemory) {
    error = DescriptorReadEncDescFromBuf(reinterpret_cast<const uint8_t *>(descriptor->remoteText),
                                         descriptor->remoteTextLength, nullptr, &keySafe,
                                         &cipherText, &cipherLength);
  } else {
    error = ReadEncDescFromFile(descriptor, nullptr, &keySafe, &cipherText, &cipherLength);
  }
  if (DivuVov_IsFailure(error)) {
    Log("DIVUVOV-DSCPTR:%s: DescriptorReadEncDescFrom%s failed\n", name, inMemory ? "Buf" : "File");
    return error;
  }

  CryptoKey *key = nullptr;
  uint8_t *plainText = nullptr;
  size_t plainLength = 0;
  // Any unlock failure is reported as NEEDKEY, unlike in DescriptorUnlockKeys, which tells a
  // missing key from a safe it cannot interpret.
  if (KeySafe_Unlock(nullptr, keySafe, userRing) != KEYSAFE_ERROR_SUCCESS) {
    Log("DIVUVOV-DSCPTR:%s: KeySafe_Unlock failed\n", name);
    error = Fail(DIVUVOV_NEEDKEY);
  } else {
    error = DescriptorGetKeyFromKeySafe(keySafe, &key);
  }
  if (DivuVov_IsSuccess(error)) {
    const CryptoKeyedHash *mac = nullptr;
    if (CryptoKeyedHash_FromString("HMAC-SHA-1", &mac) != CRYPTO_ERROR_SUCCESS) {
      Log("DIVUVOV-DSCPTR:%s: CryptoKeyedHash_FromString failed\n", name);
      error = Fail(DIVUVOV_NEEDSREPAIR);
    } else if (CryptoKey_DecryptWithMAC(key, mac, cipherText, cipherLength, &plainText,
                                        &plainLength) != CRYPTO_ERROR_SUCCESS) {
      Log("DIVUVOV-DSCPTR:%s: CryptoKey_DecryptWithMAC failed\n", name);
      plainText = nullptr;
      plainLength = 0;
      error = Fail(DIVUVOV_NEEDSREPAIR);
    }
  }
  CryptoKey_Release(key);
  free(cipherText);
  if (DivuVov_IsFailure(error)) {
    KeySafe_Destroy(keySafe);
    return error;
  }
  error = DescriptorParseMemory(descriptor, reinterpret_cast<const char *>(plainText), plainLength,
                                openFlags, userRing, keyList, dataKey);
  // Wiped after a failed parse too, since the text was stored encrypted. The parser must therefore
  // not leave pointers into this text in the descriptor.
  Crypto_WipeAndFree(plainText, plainLength);
  if (DivuVov_IsFailure(error)) {
    KeySafe_Destroy(keySafe);
    return error;
  }
  /* Kept unlocked: a rewrite encrypts the new text under the same key. */
  if (descriptor->containerKeySafe != nullptr) {
    // A safe from an earlier open is replaced only now, so a failed open leaves it in place.
    KeySafe_Destroy(descriptor->containerKeySafe);
  }
  descriptor->containerKeySafe = keySafe;
  return Success();
}

/*
 * The data keys of a descriptor.
 */

DivuVovError DescriptorUnlockKeys(Descriptor *descriptor, uint32_t openFlags,
                                  KeySafeUserRing *userRing, DivuVovKeyList *keyList,
                                  CryptoSectorKey **dataKey) {
  if (dataKey != nullptr) {
    *dataKey = nullptr;
  }
  // Without a caller's list the keys go into a temporary one. ownList stays null when the caller
  // gave a list, so the free at the end never touches the caller's.
  DivuVovKeyList *ownList = keyList == nullptr ? DivuVovKeyList_Create() : nullptr;
  DivuVovKeyList *list = keyList != nullptr ? keyList : ownList;
  DivuVovError error = Success();
  // Without a user ring the safe stays locked, and the key can only come from what the caller's
  // list already holds.
  if (userRing != nullptr) {
    KeySafeError keySafeError = KeySafe_Unlock(nullptr, descriptor->keySafe, userRing);
    if (keySafeError == KEYSAFE_ERROR_SUCCESS) {
      const uint8_t *data = nullptr;
      size_t length = 0;
      KeySafe_GetData(descriptor->keySafe, &data, &length);
      // Importing nothing is only logged. Whether the open fails is decided by the lookup of keyID
      // below.
      if (DivuVovKeyList_ReadDict(list, reinterpret_cast<const char *>(data), length) == 0) {
        Log("DIVUVOV-DSCPTR:no keys successfully imported\n");
      }
      /* The list holds the keys now; the safe need not keep them in the clear. */
      KeySafe_Lock(descriptor->keySafe);
    } else if (keySafeError != KEYSAFE_ERROR_NEED_KEY) {
      LogParseFailure(descriptor, " Failed to interpret encryption keys.");
      error = DivuVov_MakeError(DIVUVOV_KEYSAFE, static_cast<uint32_t>(keySafeError), 0);
    }
  }
  if (DivuVov_IsSuccess(error)) {
    CryptoSectorKey *key = DivuVovKeyList_Find(list, descriptor->keyID);
    // With DESCRIPTOR_OPEN_NO_KEY a missing key still counts as success, so a caller using that
    // flag must expect *dataKey to be null.
    if (key == nullptr && (openFlags & DESCRIPTOR_OPEN_NO_KEY) == 0) {
      LogParseFailure(descriptor, " Encryption key not available.");
      error = Fail(DIVUVOV_NEEDKEY);
    }
    if (dataKey != nullptr) {
      *dataKey = key;
    } else {
      // The lookup's reference is either passed on to the caller or, when only the check was
      // wanted, dropped here.
      CryptoSectorKey_Release(key);
    }
  }
  DivuVovKeyList_Free(ownList);
  return error;
}

// Both outputs hold "nothing" until the end: *keyID is set last, so a caller never sees an id
// whose key was not sealed and exported.
DivuVovError DescriptorSealNewKeys(DivuVovEncryption *encryption, uint32_t *keyID,
                                   char **exportedKeySafe) {
  *keyID = 0;
  *exportedKeySafe = nullptr;
  if (encryption == nullptr || encryption->dataKey == nullptr) {
    Log(DSCPTR_PREFIX "%s: no data key to seal.\n", "DescriptorSealNewKeys");
    return Fail(DIVUVOV_INVAL);
  }
  DivuVovKeyList *ownList = encryption->keyList == nullptr ? DivuVovKeyList_Create() : nullptr;
  DivuVovKeyList *list = encryption->keyList != nullptr ? encryption->keyList : ownList;
  uint32_t newKeyID = NewKeyID();
  // The key joins the encryption's own list when there is one, so keys already in that list are
  // sealed along with it and the new entry remains there for the caller.
  DivuVovKeyList_Add(list, newKeyID, encryption->dataKey);
  KeySafe *keySafe = nullptr;
  DivuVovError error = DivuVovKeyList_WriteDict(encryption->userRing, list, &keySafe);
  DivuVovKeyList_Free(ownList);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  size_t length = 0;
  KeySafeError keySafeError = KeySafe_Export(keySafe, exportedKeySafe, &length);
  // The exported text stands on its own, so the safe can go before the export's result is checked.
  KeySafe_Destroy(keySafe);
  if (keySafeError != KEYSAFE_ERROR_SUCCESS) {
    *exportedKeySafe = nullptr;
    return DivuVov_MakeError(DIVUVOV_KEYSAFE, static_cast<uint32_t>(keySafeError), 0);
  }
  *keyID = newKeyID;
  return Success();
}

// Makes only the safe for the container's own key. Unlike DescriptorSealNewKeys it involves no
// data key and no key list, because data keys are sealed in a separate safe.
DivuVovError DescriptorNewContainerKeySafe(KeySafeUserRing *ring, KeySafe **keySafe) {
  return DivuVovNewKeySafeFromUserRing(ring, keySafe);
}
