/*
 * AES-128, AES-192 and AES-256 through OpenSSL's EVP interface, which picks the processor's AES
 * instructions itself.
 *
 * A key holds one prepared context per operation (ECB and CBC, each way). Keys are shared between
 * threads, so an operation never changes the prepared context: it works on a copy, which skips
 * the key schedule and the cipher look-up of a fresh initialisation.
 */
#include <atomic>
#include <climits>
#include <cstring>

#include "cryptoDict.h"
#include "cryptoKeyInt.h"
#include "log.h"
#include "panic.h"
#include "preference.h"
#include "ssl.h"

namespace {

constexpr int kAesBlockSize = 16;

struct AesContexts {
  EVP_CIPHER_CTX *ecbEncrypt;
  EVP_CIPHER_CTX *ecbDecrypt;
  EVP_CIPHER_CTX *cbcEncrypt;
  EVP_CIPHER_CTX *cbcDecrypt;
};

std::atomic<bool> aesniDisabled{false};
std::atomic<bool> aesniDecided{false};

// Recorded once per process, as the key set-up did when it chose between code paths; OpenSSL now
// makes that choice, so the outcome is only logged for diagnosis.
void DecideAESNI() {
  if (aesniDecided.exchange(true)) {
    return;
  }
  bool refused = aesniDisabled.load() || Preference_GetBool(false, "crypto.noaesni");
  if (refused) {
    Log("AES: processor instructions requested off; OpenSSL chooses the AES code\n");
  }
}

struct CipherSelection {
  const EVP_CIPHER *(*ecb)(void);
  const EVP_CIPHER *(*cbc)(void);
};

CipherSelection SelectCiphers(int32_t keySize) {
  switch (keySize) {
    case 16:
      return {EVP_aes_128_ecb, EVP_aes_128_cbc};
    case 24:
      return {EVP_aes_192_ecb, EVP_aes_192_cbc};
    default:
      return {EVP_aes_256_ecb, EVP_aes_256_cbc};
  }
}

void FreeContexts(AesContexts *contexts) {
  if (contexts == nullptr) {
    return;
  }
  // EVP_CIPHER_CTX_free cleanses the key schedule before freeing it.
  EVP_CIPHER_CTX_free(contexts->ecbEncrypt);
  EVP_CIPHER_CTX_free(contexts->ecbDecrypt);
  EVP_CIPHER_CTX_free(contexts->cbcEncrypt);
  EVP_CIPHER_CTX_free(contexts->cbcDecrypt);
  delete contexts;
}

EVP_CIPHER_CTX *PrepareContext(const EVP_CIPHER *cipher, const uint8_t *keyBytes, int encrypt) {
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  if (context == nullptr) {
    return nullptr;
  }
  if (EVP_CipherInit_ex(context, cipher, nullptr, keyBytes, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
    EVP_CIPHER_CTX_free(context);
    return nullptr;
  }
  return context;
}

CryptoError AesSetKey(CryptoKey *key) {
  DecideAESNI();
  const CryptoCipher *cipher = key->cipher;
  if (key->keyLength != static_cast<uint32_t>(cipher->keySize)) {
    Log("can't use %u-bit key with %u-bit cipher\n", key->keyLength * 8,
        static_cast<unsigned>(cipher->keySize) * 8);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  SSL_Init(nullptr, nullptr, nullptr);
  CipherSelection selection = SelectCiphers(cipher->keySize);
  auto *contexts = new AesContexts{};
  contexts->ecbEncrypt = PrepareContext(selection.ecb(), key->keyBytes, 1);
  contexts->ecbDecrypt = PrepareContext(selection.ecb(), key->keyBytes, 0);
  contexts->cbcEncrypt = PrepareContext(selection.cbc(), key->keyBytes, 1);
  contexts->cbcDecrypt = PrepareContext(selection.cbc(), key->keyBytes, 0);
  if (contexts->ecbEncrypt == nullptr || contexts->ecbDecrypt == nullptr ||
      contexts->cbcEncrypt == nullptr || contexts->cbcDecrypt == nullptr) {
    FreeContexts(contexts);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  key->privateData = contexts;
  return CRYPTO_ERROR_SUCCESS;
}

void AesDestroy(CryptoKey *key) {
  FreeContexts(static_cast<AesContexts *>(key->privateData));
  key->privateData = nullptr;
}

CryptoError AesGenerateKey(const CryptoCipher *cipher, uint8_t **bytes, size_t *length) {
  size_t size = static_cast<size_t>(cipher->keySize);
  uint8_t *buffer = static_cast<uint8_t *>(malloc(size));
  if (buffer == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoError error = CryptoRandom_GetBytes(buffer, size);
  if (error != CRYPTO_ERROR_SUCCESS) {
    Crypto_WipeAndFree(buffer, size);
    return error;
  }
  *bytes = buffer;
  *length = size;
  return CRYPTO_ERROR_SUCCESS;
}

// Runs a copy of the prepared context over whole blocks; iv (when given) starts the chain. The
// cipher operations cannot report failure: a context that cannot be copied means memory ran out,
// which ends the process as every failed allocation does.
void Run(const EVP_CIPHER_CTX *prepared, const uint8_t *iv, const uint8_t *in, uint8_t *out,
         size_t length) {
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  VERIFY_MEM_ALLOC(context);
  VERIFY(EVP_CIPHER_CTX_copy(context, prepared) == 1);
  if (iv != nullptr) {
    VERIFY(EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, iv, -1) == 1);
  }
  // EVP takes int lengths: go in whole-block pieces below INT_MAX.
  constexpr size_t kPiece = (INT_MAX / kAesBlockSize) * kAesBlockSize;
  for (size_t done = 0; done < length;) {
    size_t piece = length - done < kPiece ? length - done : kPiece;
    int written = 0;
    VERIFY(EVP_CipherUpdate(context, out + done, &written, in + done, static_cast<int>(piece)) ==
               1 &&
           written == static_cast<int>(piece));
    done += piece;
  }
  EVP_CIPHER_CTX_free(context);
}

void AesEncryptBlock(CryptoKey *key, const uint8_t *in, uint8_t *out) {
  auto *contexts = static_cast<AesContexts *>(key->privateData);
  Run(contexts->ecbEncrypt, nullptr, in, out, kAesBlockSize);
}

void AesDecryptBlock(CryptoKey *key, const uint8_t *in, uint8_t *out) {
  auto *contexts = static_cast<AesContexts *>(key->privateData);
  Run(contexts->ecbDecrypt, nullptr, in, out, kAesBlockSize);
}

void AesCbcEncrypt(CryptoKey *key, const uint8_t *in, uint8_t *out, uint8_t *iv,
                   size_t blockCount) {
  auto *contexts = static_cast<AesContexts *>(key->privateData);
  size_t length = blockCount * kAesBlockSize;
  if (length == 0) {
    return;
  }
  Run(contexts->cbcEncrypt, iv, in, out, length);
  memcpy(iv, out + length - kAesBlockSize, kAesBlockSize);
}

void AesCbcDecrypt(CryptoKey *key, const uint8_t *in, uint8_t *out, uint8_t *iv,
                   size_t blockCount) {
  auto *contexts = static_cast<AesContexts *>(key->privateData);
  size_t length = blockCount * kAesBlockSize;
  if (length == 0) {
    return;
  }
  // The last cipher block continues the chain; in and out may be the same buffer.
  uint8_t nextIV[kAesBlockSize];
  memcpy(nextIV, in + length - kAesBlockSize, kAesBlockSize);
  Run(contexts->cbcDecrypt, iv, in, out, length);
  memcpy(iv, nextIV, kAesBlockSize);
  explicit_bzero(nextIV, sizeof nextIV);
}

constexpr CryptoCipher MakeAesCipher(const char *name, int32_t keySize) {
  return CryptoCipher{
      .name = name,
      .type = CRYPTO_CIPHER_TYPE_SYMMETRIC,
      .blockSize = kAesBlockSize,
      .keySize = keySize,
      .setKey = AesSetKey,
      .generateKey = AesGenerateKey,
      .getPublicKey = nullptr,
      .destroy = AesDestroy,
      .encryptBlock = AesEncryptBlock,
      .decryptBlock = AesDecryptBlock,
      .publicEncrypt = nullptr,
      .privateDecrypt = nullptr,
      .sign = nullptr,
      .verify = nullptr,
      .importKey = nullptr,
      .exportKey = nullptr,
      .getNativeKey = nullptr,
      .cbcEncrypt = AesCbcEncrypt,
      .cbcDecrypt = AesCbcDecrypt,
  };
}

}  // namespace

const CryptoCipher CryptoCipher_AES_128 = MakeAesCipher("AES-128", 16);
const CryptoCipher CryptoCipher_AES_192 = MakeAesCipher("AES-192", 24);
const CryptoCipher CryptoCipher_AES_256 = MakeAesCipher("AES-256", 32);

void CryptoCipher_DisableAESNI(void) {
  aesniDisabled.store(true);
}
