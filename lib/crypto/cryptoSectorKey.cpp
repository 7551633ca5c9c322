/*
 * Sector keys of encrypted disks.
 */
#include <sys/uio.h>

#include <cstdlib>
#include <cstring>

#include "cryptoDict.h"
#include "cryptoInt.h"
#include "cryptoKey.h"
#include "cryptoKeyInt.h"
#include "cryptoSector.h"
#include "endianness.h"

// Encrypts disk sectors and authenticated records under one symmetric key paired with a base IV. A
// sector keeps its length: its chaining value is derived from the base IV and the sector number,
// so nothing extra is stored, with AES helpers tried before the general CBC path. A record grows
// instead: zero padding, a random IV and an HMAC follow the data in the caller's buffer, and the
// decrypting side checks the HMAC before it decrypts. The object is reference counted, holds its
// own reference to the key and owns a copy of the IV.
struct CryptoSectorKey {
  int32_t refCount;
  CryptoKey *key;
  uint8_t *iv;
  uint32_t ivLength;
};

namespace {

// Length of an HMAC-SHA-1 result, the last field of every record.
constexpr size_t kMacSize = 20;
constexpr size_t kStackIVSize = 32;
constexpr size_t kAesIVSize = 16;

// The cast needs a positive blockSize. An asymmetric cipher such as CryptoCipher_DSA_1024 carries
// -1, which would turn into a huge size_t; both constructors refuse such ciphers, so a finished
// sector key can't hold one.
size_t BlockSize(const CryptoSectorKey *sectorKey) {
  return static_cast<size_t>(CryptoKey_GetCipher(sectorKey->key)->blockSize);
}

// The second modulo turns a full block of padding into none. With block 16, n = 20 gives 16 - 4 =
// 12, while n = 32 gives 16 - 0 = 16, reduced to 0.
size_t PaddingFor(size_t block, size_t n) {
  return (block - n % block) % block;
}

// Room for one block, on the stack when it fits; wiped when it goes.
class ScratchBlock {
 public:
  // A size of up to 32 bytes uses the array inside the object, a larger one the heap. The
  // allocation can fail, so users must test get() against null before writing.
  explicit ScratchBlock(size_t size)
      : bytes_(size <= kStackIVSize ? stack_ : static_cast<uint8_t *>(malloc(size))), size_(size) {}
  ~ScratchBlock() {
    if (bytes_ != nullptr) {
      // Chaining values pass through here; explicit_bzero is used because a plain memset just
      // before the memory goes away may be optimized out.
      explicit_bzero(bytes_, size_);
    }
    if (bytes_ != stack_) {
      free(bytes_);
    }
  }
  // bytes_ may point into the object's own stack_, so a copied object would refer to the other
  // one's array, or free the same heap block twice.
  ScratchBlock(const ScratchBlock &) = delete;
  ScratchBlock &operator=(const ScratchBlock &) = delete;

  uint8_t *get() { return bytes_; }

 private:
  uint8_t stack_[kStackIVSize];
  uint8_t *bytes_;
  size_t size_;
};

// The block size and the padded length of a record of n bytes; false when overhead does not fit
// that record.
bool RecordLayout(const CryptoSectorKey *sectorKey, size_t n, size_t overhead, size_t *block,
                  size_t *cipherLength) {
  *block = BlockSize(sectorKey);
  *cipherLength = n + PaddingFor(*block, n);
  // The caller states the overhead it reserved, and it must match exactly. For n = 100 and block
  // 16 the padded length is 112 and the overhead 16 + 12 + 20 = 48; any other value is refused
  // before the buffer is touched.
  return overhead == CryptoSectorKey_GetOverhead(sectorKey, n);
}

// Computes the HMAC over the record number, the record bytes and the optional extra bytes, in that
// order. The number isn't stored in the record, so a record presented under another number fails
// the check. Both directions call this, which keeps their input identical.
CryptoError RecordMac(CryptoSectorKey *sectorKey, uint64_t recordNumber, const uint8_t *record,
                      size_t recordLength, const uint8_t *extra, size_t extraLength, uint8_t *mac) {
  uint8_t number[8];
  // The byte order is fixed as little-endian so that the MAC doesn't depend on the host.
  Endian_StoreLE64(number, recordNumber);
  struct iovec pieces[3] = {
      {number, sizeof number},
      {const_cast<uint8_t *>(record), recordLength},
      {const_cast<uint8_t *>(extra), extraLength},
  };
  const uint8_t *keyBytes = nullptr;
  size_t keyLength = 0;
  CryptoKey_GetKeyData(sectorKey->key, &keyBytes, &keyLength);
  // A null extra drops the third piece altogether, whatever extraLength says.
  return CryptoKeyedHash_ComputeList(CryptoKeyedHash_HMAC_SHA_1, keyBytes, keyLength, pieces,
                                     extra != nullptr ? 3 : 2, mac, kMacSize);
}

}  // namespace

// Makes a fresh key and a random IV of one block, then lets CryptoSectorKey_CreateFromKey build
// the object. The output stays null on every failure.
CryptoError CryptoSectorKey_Create(const CryptoCipher *cipher, CryptoSectorKey **sectorKey) {
  *sectorKey = nullptr;
  if (cipher->type != CRYPTO_CIPHER_TYPE_SYMMETRIC) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  CryptoKey *key = nullptr;
  CryptoError error = CryptoKey_Generate(cipher, &key);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  size_t ivLength = static_cast<size_t>(cipher->blockSize);
  uint8_t *iv = static_cast<uint8_t *>(malloc(ivLength));
  if (iv == nullptr) {
    CryptoKey_Release(key);
    return CRYPTO_ERROR_NOMEM;
  }
  error = CryptoRandom_GetBytes(iv, ivLength);
  if (error == CRYPTO_ERROR_SUCCESS) {
    *sectorKey = CryptoSectorKey_CreateFromKey(key, iv, ivLength);
    if (*sectorKey == nullptr) {
      error = CRYPTO_ERROR_NOMEM;
    }
  }
  // The new object has its own copy of the IV and its own key reference, so the local ones go on
  // success and failure alike.
  Crypto_WipeAndFree(iv, ivLength);
  CryptoKey_Release(key);
  return error;
}

// Copies iv and takes a reference to key; the caller keeps both of its own. An IV that differs
// from the block size is accepted here, but CryptoSectorKey_CryptSector will refuse to work with
// it. The upper limit on ivLength comes from the uint32_t field that stores it.
CryptoSectorKey *CryptoSectorKey_CreateFromKey(CryptoKey *key, const uint8_t *iv, size_t ivLength) {
  // Only a symmetric key has the block size the sector rule and the record layout rest on.
  if (CryptoKey_GetCipher(key)->type != CRYPTO_CIPHER_TYPE_SYMMETRIC || ivLength > UINT32_MAX) {
    return nullptr;
  }
  auto *sectorKey = static_cast<CryptoSectorKey *>(malloc(sizeof(CryptoSectorKey)));
  if (sectorKey == nullptr) {
    return nullptr;
  }
  sectorKey->iv = CryptoCopyBytes(iv, ivLength);
  if (sectorKey->iv == nullptr) {
    free(sectorKey);
    return nullptr;
  }
  sectorKey->refCount = 1;
  // The reference is taken after the last step that can fail, so the early returns have no key to
  // release.
  sectorKey->key = CryptoKey_Ref(key);
  sectorKey->ivLength = static_cast<uint32_t>(ivLength);
  return sectorKey;
}

// The count is a plain integer, so Ref and Release on the same object must not run at the same
// time in different threads.
CryptoSectorKey *CryptoSectorKey_Ref(CryptoSectorKey *sectorKey) {
  if (sectorKey != nullptr) {
    sectorKey->refCount++;
  }
  return sectorKey;
}

void CryptoSectorKey_Release(CryptoSectorKey *sectorKey) {
  if (sectorKey == nullptr || --sectorKey->refCount > 0) {
    return;
  }
  // The key and the IV must go before the struct is zeroed, since that clears the pointers to
  // them.
  CryptoKey_Release(sectorKey->key);
  Crypto_WipeAndFree(sectorKey->iv, sectorKey->ivLength);
  explicit_bzero(sectorKey, sizeof *sectorKey);
  free(sectorKey);
}

// Returns the key without a new reference; it is sure to stay valid only while the sector key
// lives.
CryptoKey *CryptoSectorKey_GetKey(const CryptoSectorKey *sectorKey) {
  return sectorKey->key;
}

const uint8_t *CryptoSectorKey_GetIV(const CryptoSectorKey *sectorKey) {
  return sectorKey->iv;
}

uint32_t CryptoSectorKey_GetIVLength(const CryptoSectorKey *sectorKey) {
  return sectorKey->ivLength;
}

const CryptoCipher *CryptoSectorKey_GetCipher(const CryptoSectorKey *sectorKey) {
  return CryptoKey_GetCipher(sectorKey->key);
}

size_t CryptoSectorKey_GetOverhead(const CryptoSectorKey *sectorKey, size_t n) {
  size_t block = BlockSize(sectorKey);
  return block + PaddingFor(block, n) + kMacSize;
}

// One byte needs the most padding, block - 1. With 16-byte blocks that makes 16 + 15 + 20 = 51,
// which no other n exceeds.
size_t CryptoSectorKey_GetMaxOverhead(const CryptoSectorKey *sectorKey) {
  return CryptoSectorKey_GetOverhead(sectorKey, 1);
}

CryptoError CryptoSectorKey_CryptSector(bool encrypt, CryptoSectorKey *sectorKey, uint64_t sector,
                                        const uint8_t *in, uint8_t *out) {
  size_t ivLength = sectorKey->ivLength;
  // The sector number is mixed into the first 8 bytes; an IV of another size than the block
  // cannot be ECB-encrypted either.
  if (ivLength != BlockSize(sectorKey) || ivLength < 8) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  // The helper gets the untouched base IV and the sector number; when it returns false, the
  // general path below does the whole sector.
  if (ivLength == kAesIVSize && CryptoAesCryptSector(sectorKey->key, encrypt, sectorKey->iv, sector,
                                                     in, out, CRYPTO_SECTOR_SIZE)) {
    return CRYPTO_ERROR_SUCCESS;
  }
  ScratchBlock scratch(ivLength);
  uint8_t *iv = scratch.get();
  if (iv == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  uint8_t sectorBytes[8];
  Endian_StoreBE64(sectorBytes, sector);
  // Work on a copy: the base IV has to stay the same for the next sector.
  memcpy(iv, sectorKey->iv, ivLength);
  // The number is big-endian, so low sectors change the last of the eight bytes: sector 258
  // (0x0102) flips bits in iv[6] with 0x01 and in iv[7] with 0x02.
  for (size_t i = 0; i < sizeof sectorBytes; i++) {
    iv[i] ^= sectorBytes[i];
  }
  // The mixed IV is encrypted even when the sector is being decrypted, because both directions
  // must start from the same chaining value.
  CryptoError error = CryptoKey_EncryptBlock(sectorKey->key, iv, iv, ivLength);
  if (error == CRYPTO_ERROR_SUCCESS) {
    error = encrypt
                ? CryptoKey_CBCEncrypt(sectorKey->key, iv, ivLength, in, out, CRYPTO_SECTOR_SIZE)
                : CryptoKey_CBCDecrypt(sectorKey->key, iv, ivLength, in, out, CRYPTO_SECTOR_SIZE);
  }
  return error;
}

// Decrypts count consecutive sectors, each with its own chaining value. A failure in the loop
// returns at once and leaves the sectors before it already decrypted in out; a count of 0 succeeds
// without touching either buffer.
CryptoError CryptoSectorKey_DecryptSectors(CryptoSectorKey *sectorKey, uint64_t firstSector,
                                           const uint8_t *in, uint8_t *out, size_t count) {
  size_t ivLength = sectorKey->ivLength;
  // One call may handle the whole run. If it returns false, the loop starts again from the first
  // sector.
  if (count != 0 && ivLength == kAesIVSize && ivLength == BlockSize(sectorKey) &&
      CryptoAesDecryptSectors(sectorKey->key, sectorKey->iv, firstSector, in, out,
                              CRYPTO_SECTOR_SIZE, count)) {
    return CRYPTO_ERROR_SUCCESS;
  }
  for (size_t i = 0; i < count; i++) {
    CryptoError error =
        CryptoSectorKey_CryptSector(false, sectorKey, firstSector + i, in + i * CRYPTO_SECTOR_SIZE,
                                    out + i * CRYPTO_SECTOR_SIZE);
    if (error != CRYPTO_ERROR_SUCCESS) {
      return error;
    }
  }
  return CRYPTO_ERROR_SUCCESS;
}

// Turns n plaintext bytes into a record in place; buffer must have room for n + overhead bytes.
// With n = 100 and block 16, ciphertext fills bytes 0 to 111, the IV 112 to 127 and the MAC 128 to
// 147.
CryptoError CryptoSectorKey_EncryptWithMAC(CryptoSectorKey *sectorKey, uint64_t recordNumber,
                                           uint8_t *buffer, size_t n, size_t overhead,
                                           const uint8_t *extra, size_t extraLength) {
  size_t block = 0;
  size_t cipherLength = 0;
  if (!RecordLayout(sectorKey, n, overhead, &block, &cipherLength)) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  uint8_t *ivField = buffer + cipherLength;
  // The padding must be zero, as CryptoSectorKey_DecryptWithMAC rejects a record with any other
  // padding byte.
  memset(buffer + n, 0, cipherLength - n);
  CryptoError error = CryptoRandom_GetBytes(ivField, block);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  {
    ScratchBlock chain(block);
    if (chain.get() == nullptr) {
      return CRYPTO_ERROR_NOMEM;
    }
    // CBC encryption advances the value it is given, so it gets a copy; the record must keep the
    // initial IV for the reader.
    memcpy(chain.get(), ivField, block);
    error = CryptoKey_CBCEncrypt(sectorKey->key, chain.get(), block, buffer, buffer, cipherLength);
  }
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  // The MAC covers ciphertext and IV, everything in front of the MAC field, so it has to come
  // after the encryption.
  return RecordMac(sectorKey, recordNumber, buffer, n + overhead - kMacSize, extra, extraLength,
                   buffer + n + overhead - kMacSize);
}

CryptoError CryptoSectorKey_DecryptWithMAC(CryptoSectorKey *sectorKey, uint64_t recordNumber,
                                           uint8_t *buffer, size_t n, size_t overhead,
                                           const uint8_t *extra, size_t extraLength) {
  size_t block = 0;
  size_t cipherLength = 0;
  if (!RecordLayout(sectorKey, n, overhead, &block, &cipherLength)) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  // For n = 100 and overhead 48 this is 128, the end of the IV field and the start of the stored
  // MAC.
  size_t macOffset = n + overhead - kMacSize;
  uint8_t mac[kMacSize];
  CryptoError error =
      RecordMac(sectorKey, recordNumber, buffer, macOffset, extra, extraLength, mac);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  bool good = CryptoSameBytes(mac, buffer + macOffset, kMacSize);
  explicit_bzero(mac, sizeof mac);
  // A mismatch returns before anything is decrypted, with the buffer as it came in.
  if (!good) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  // The stored IV is the chaining value; it is overwritten as the chain advances.
  error = CryptoKey_CBCDecrypt(sectorKey->key, buffer + cipherLength, block, buffer, buffer,
                               cipherLength);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  // Checks the padding that the encrypting side zeroed, bytes 100 to 111 for n = 100. A nonzero
  // byte wipes the decrypted data, so the caller gets no plaintext along with an error.
  for (size_t i = n; i < cipherLength; i++) {
    if (buffer[i] != 0) {
      explicit_bzero(buffer, cipherLength);
      return CRYPTO_ERROR_OPERATION_FAILED;
    }
  }
  return CRYPTO_ERROR_SUCCESS;
}
