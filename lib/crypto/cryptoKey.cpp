/*
 * The cipher registry and the reference-counted key.
 */
#include "cryptoKey.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cryptoDict.h"
#include "cryptoKeyInt.h"
#include "log.h"

namespace {

// Finds ciphers by name and manages keys as reference-counted records whose work is done through
// the cipher's function pointers. Creating a key copies its bytes and lets the cipher set it up;
// the last release lets the cipher destroy its private data, then wipes and frees the record. The
// block, CBC and public-key calls check the key's type and whether the cipher has the operation
// before they reach it. The list's order also decides the order in which key import tries the
// ciphers.
const CryptoCipher *const kCiphers[] = {
    &CryptoCipher_AES_128,  &CryptoCipher_AES_192,  &CryptoCipher_AES_256,
    &CryptoCipher_RSA_512,  &CryptoCipher_RSA_1024, &CryptoCipher_RSA_2048,
    &CryptoCipher_RSA_4096, &CryptoCipher_DSA_1024, nullptr,
};

// Leaves privateData alone, so the cipher's destroy must have run first if there is any. keyLength
// has to match the keyBytes buffer, because it sets how much is wiped.
void FreeKeyRecord(CryptoKey *key) {
  Crypto_WipeAndFree(key->keyBytes, key->keyLength);
  // The atomic was built by placement new in malloc'd memory, so it is destroyed by hand before
  // the record is cleared and freed.
  key->refCount.~atomic();
  explicit_bzero(static_cast<void *>(key), sizeof *key);
  free(key);
}

bool IsSymmetric(const CryptoKey *key) {
  return key->cipher->type == CRYPTO_CIPHER_TYPE_SYMMETRIC;
}

}  // namespace

const CryptoCipher *const *CryptoCipherList(void) {
  return kCiphers;
}

uint8_t *CryptoCopyBytes(const void *bytes, size_t length) {
  // malloc(0) may return null, which callers would take for lack of memory, so an empty copy still
  // asks for one byte.
  uint8_t *copy = static_cast<uint8_t *>(malloc(length != 0 ? length : 1));
  if (copy != nullptr && length != 0) {
    memcpy(copy, bytes, length);
  }
  return copy;
}

// Walks the list up to its null end and compares names exactly, upper and lower case included.
// *cipher stays null unless a name matches.
CryptoError CryptoCipher_FromString(const char *name, const CryptoCipher **cipher) {
  *cipher = nullptr;
  if (kCiphers[0] == nullptr) {
    return CRYPTO_ERROR_NO_CRYPTO;
  }
  for (const CryptoCipher *const *entry = kCiphers; *entry != nullptr; entry++) {
    if (strcmp((*entry)->name, name) == 0) {
      *cipher = *entry;
      return CRYPTO_ERROR_SUCCESS;
    }
  }
  return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *CryptoCipher_GetName(const CryptoCipher *cipher) {
  return cipher->name;
}

uint32_t CryptoCipher_GetType(const CryptoCipher *cipher) {
  return cipher->type;
}

int32_t CryptoCipher_GetBlockSize(const CryptoCipher *cipher) {
  return cipher->blockSize;
}

CryptoError CryptoKey_Create(const CryptoCipher *cipher, const uint8_t *bytes, size_t length,
                             CryptoKey **key) {
  *key = nullptr;
  // keyLength has 32 bits, so a longer input is refused here instead of being cut short by the
  // cast below.
  if (length > UINT32_MAX) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  CryptoKey *created = static_cast<CryptoKey *>(malloc(sizeof *created));
  if (created == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  // malloc does not construct the atomic, so it is built in place, starting with the one reference
  // that goes to the caller.
  new (&created->refCount) std::atomic<int32_t>(1);
  created->cipher = cipher;
  created->keyBytes = CryptoCopyBytes(bytes, length);
  created->keyLength = static_cast<uint32_t>(length);
  // Must be null before setKey runs, since the failure path reads it to learn whether the cipher
  // stored anything.
  created->privateData = nullptr;
  created->hasPrivateKey = false;
  if (created->keyBytes == nullptr) {
    // No bytes were copied, so the length is set to 0 before FreeKeyRecord uses it as the amount
    // to wipe.
    created->keyLength = 0;
    FreeKeyRecord(created);
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoError error = cipher->setKey(created);
  if (error != CRYPTO_ERROR_SUCCESS) {
    // setKey can fail after it has stored private data. destroy is called just in that case, and
    // before the record it reads is freed.
    if (created->privateData != nullptr && cipher->destroy != nullptr) {
      cipher->destroy(created);
    }
    FreeKeyRecord(created);
    return error;
  }
  *key = created;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key) {
  *key = nullptr;
  uint8_t *bytes = nullptr;
  size_t length = 0;
  CryptoError error = cipher->generateKey(cipher, &bytes, &length);
  if (error != CRYPTO_ERROR_SUCCESS) {
    Log("%s: generation of %s key failed\n", "CryptoKey_Generate", cipher->name);
    return error;
  }
  error = CryptoKey_Create(cipher, bytes, length, key);
  // CryptoKey_Create took its own copy, so the generated bytes are wiped here whether or not it
  // succeeded.
  Crypto_WipeAndFree(bytes, length);
  return error;
}

// The caller must already hold a reference, because a key whose count has reached zero is being
// freed. Each added reference needs its own CryptoKey_Release.
CryptoKey *CryptoKey_Ref(CryptoKey *key) {
  key->refCount.fetch_add(1, std::memory_order_seq_cst);
  return key;
}

void CryptoKey_Release(CryptoKey *key) {
  if (key == nullptr) {
    return;
  }
  // fetch_sub returns the count before the decrement, so 1 marks the last reference. The
  // acquire-release order makes other threads' earlier use of the key happen before it is torn
  // down.
  if (key->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  if (key->cipher->destroy != nullptr) {
    key->cipher->destroy(key);
  }
  FreeKeyRecord(key);
}

const CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key) {
  return key->cipher;
}

// Lends out the key's own buffer. The pointer is valid only while the caller holds a reference and
// must not be freed.
void CryptoKey_GetKeyData(const CryptoKey *key, const uint8_t **bytes, size_t *length) {
  *bytes = key->keyBytes;
  *length = key->keyLength;
}

bool CryptoKey_HasPrivateKey(const CryptoKey *key) {
  return key->hasPrivateKey;
}

// A key without a private half is returned itself with its count raised; otherwise a new key is
// made from the public bytes. Either way a successful caller must release the result.
CryptoError CryptoKey_GetPublicKey(CryptoKey *key, CryptoKey **publicKey) {
  *publicKey = nullptr;
  if (!key->hasPrivateKey) {
    *publicKey = CryptoKey_Ref(key);
    return CRYPTO_ERROR_SUCCESS;
  }
  if (key->cipher->getPublicKey == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  uint8_t *bytes = nullptr;
  size_t length = 0;
  CryptoError error = key->cipher->getPublicKey(key, &bytes, &length);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  error = CryptoKey_Create(key->cipher, bytes, length, publicKey);
  Crypto_WipeAndFree(bytes, length);
  return error;
}

CryptoError CryptoKey_GetNativeKey(CryptoKey *key, void **object) {
  *object = nullptr;
  if (key->cipher->getNativeKey == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  return key->cipher->getNativeKey(key, object);
}

// Goes up to the next multiple of the block size, adding a full block when length is already a
// multiple, because the padding has at least one byte. With 16-byte blocks, 20 and 16 both give
// 32, and 0 gives 16. A block size of zero or less counts as 1, which avoids a division by zero.
size_t CryptoKey_GetPaddedSize(const CryptoKey *key, size_t length) {
  size_t blockSize = key->cipher->blockSize > 0 ? static_cast<size_t>(key->cipher->blockSize) : 1;
  return blockSize * ((length + blockSize) / blockSize);
}

namespace {

// One block through crypt, the cipher's encryptBlock or decryptBlock (NULL when it has none).
CryptoError CryptBlock(CryptoKey *key, decltype(CryptoCipher::encryptBlock) crypt,
                       const uint8_t *in, uint8_t *out, size_t length) {
  if (!IsSymmetric(key) || crypt == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  // Empty input succeeds without reaching the cipher; any other length must be exactly one block.
  if (length == 0) {
    return CRYPTO_ERROR_SUCCESS;
  }
  if (length != static_cast<size_t>(key->cipher->blockSize)) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  crypt(key, in, out);
  return CRYPTO_ERROR_SUCCESS;
}

// Whole blocks through crypt, the cipher's cbcEncrypt or cbcDecrypt (NULL when it has none). A
// wrong IV or text size is logged under function's name and leaves out zeroed.
CryptoError CryptCBC(const char *function, CryptoKey *key, decltype(CryptoCipher::cbcEncrypt) crypt,
                     uint8_t *iv, size_t ivLength, const uint8_t *in, uint8_t *out, size_t length) {
  if (!IsSymmetric(key) || crypt == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  size_t blockSize = static_cast<size_t>(key->cipher->blockSize);
  if (ivLength != blockSize) {
    Log("%s: wrong IV size (expected %u bytes, got %u)\n", function,
        static_cast<unsigned>(blockSize), static_cast<unsigned>(ivLength));
    memset(out, 0, length);
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  if (length % blockSize != 0) {
    Log("%s: text size (%u bytes) not a multiple of block size (%u bytes)\n", function,
        static_cast<unsigned>(length), static_cast<unsigned>(blockSize));
    memset(out, 0, length);
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  if (length != 0) {
    // crypt takes a count of blocks, not bytes: 48 bytes in 16-byte blocks make 3. It gets the
    // caller's iv as writable memory, and SymmetricEncryptWithMAC relies on this to carry one
    // chain across two calls.
    crypt(key, in, out, iv, length / blockSize);
  }
  return CRYPTO_ERROR_SUCCESS;
}

}  // namespace

CryptoError CryptoKey_EncryptBlock(CryptoKey *key, const uint8_t *in, uint8_t *out, size_t length) {
  return CryptBlock(key, key->cipher->encryptBlock, in, out, length);
}

CryptoError CryptoKey_DecryptBlock(CryptoKey *key, const uint8_t *in, uint8_t *out, size_t length) {
  return CryptBlock(key, key->cipher->decryptBlock, in, out, length);
}

CryptoError CryptoKey_CBCEncrypt(CryptoKey *key, uint8_t *iv, size_t ivLength, const uint8_t *in,
                                 uint8_t *out, size_t length) {
  return CryptCBC("CryptoKey_CBCEncrypt", key, key->cipher->cbcEncrypt, iv, ivLength, in, out,
                  length);
}

CryptoError CryptoKey_CBCDecrypt(CryptoKey *key, uint8_t *iv, size_t ivLength, const uint8_t *in,
                                 uint8_t *out, size_t length) {
  return CryptCBC("CryptoKey_CBCDecrypt", key, key->cipher->cbcDecrypt, iv, ivLength, in, out,
                  length);
}

CryptoError CryptoKey_PublicEncrypt(CryptoKey *key, int padding, const uint8_t *in, size_t length,
                                    uint8_t *out, size_t *outLength) {
  // *outLength is the room in out on entry and the result's length on return. The room is kept
  // here because the cipher may overwrite the variable before it fails.
  size_t capacity = *outLength;
  *outLength = 0;
  if (key->cipher->type != CRYPTO_CIPHER_TYPE_ASYMMETRIC || key->cipher->publicEncrypt == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  if (length == 0) {
    return CRYPTO_ERROR_SUCCESS;
  }
  *outLength = capacity;
  CryptoError error = key->cipher->publicEncrypt(key, padding, in, length, out, outLength);
  if (error != CRYPTO_ERROR_SUCCESS) {
    // Clears the full capacity, since a failed call may have written data without reporting how
    // much.
    explicit_bzero(out, capacity);
    *outLength = 0;
  }
  return error;
}

// *inLength holds the available input on entry. CryptoKey_DecryptWithMAC reads it afterwards as
// the number of bytes consumed, to find what follows the encrypted block.
CryptoError CryptoKey_PrivateDecrypt(CryptoKey *key, int padding, const uint8_t *in,
                                     size_t *inLength, uint8_t *out, size_t *outLength) {
  if (key->cipher->type != CRYPTO_CIPHER_TYPE_ASYMMETRIC ||
      key->cipher->privateDecrypt == nullptr) {
    if (outLength != nullptr) {
      *outLength = 0;
    }
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  if (inLength == nullptr || outLength == nullptr) {
    return CRYPTO_ERROR_SUCCESS;
  }
  size_t capacity = *outLength;
  CryptoError error = key->cipher->privateDecrypt(key, padding, in, inLength, out, outLength);
  if (error != CRYPTO_ERROR_SUCCESS) {
    // A failed decryption may leave part of the plaintext behind, so the whole buffer is cleared
    // and the reported length becomes 0.
    explicit_bzero(out, capacity);
    *outLength = 0;
  }
  return error;
}
