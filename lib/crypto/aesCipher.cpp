/*
 * AES-128, AES-192 and AES-256 through OpenSSL's EVP interface, which picks the processor's AES
 * instructions itself.
 *
 * A key holds one prepared CBC context each way. Keys are shared between threads, and setting up,
 * copying or re-initialising a context costs about as much as a sector's worth of AES, so each
 * thread keeps working copies for the few keys it used last and never re-initialises them: a
 * context only ever continues its chain, whose last block the thread knows, and a call with
 * another IV corrects the first block by that difference instead (CBC makes the first block the
 * only one that sees the IV). A single block is CBC over one block, corrected the same way.
 */
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "cryptoDict.h"
#include "cryptoInt.h"
#include "cryptoKeyInt.h"
#include "endianness.h"
#include "log.h"
#include "panic.h"
#include "preference.h"
#include "ssl.h"

namespace {

constexpr int kAesBlockSize = 16;
/* Keys a thread keeps working contexts for; a thread serving more keys than this at once sets up
 * contexts again (correct, only slower). */
constexpr int kThreadKeySlots = 4;
/* Sector IVs a thread computes in one go: consecutive sectors, as sequential I/O asks for them.
 * OpenSSL encrypts this many independent blocks in about the time of one, so a single call's
 * set-up is shared by the sectors that follow. */
constexpr uint64_t kSectorIVsAhead = 8;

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

struct AesKeyData;

/* One thread's working contexts for one key, with the chain block each continues from. */
struct AesWork {
  uint64_t serial;  // the key's serial number; never changes
  AesKeyData *key;  // NULL once the key is gone (under workLock)
  EVP_CIPHER_CTX *encrypt;
  EVP_CIPHER_CTX *decrypt;
  EVP_CIPHER_CTX *ivEncrypt;  // ECB, for sector IVs
  uint8_t encryptChain[kAesBlockSize];
  uint8_t decryptChain[kAesBlockSize];
  // The IVs of sectors firstSector.. of the stored IV storedIV; none while ivCount is 0.
  uint64_t ivCount;
  uint64_t firstSector;
  uint8_t storedIV[kAesBlockSize];
  uint8_t sectorIVs[kSectorIVsAhead][kAesBlockSize];
};

struct AesKeyData {
  EVP_CIPHER_CTX *cbcEncrypt;  // prepared, never used directly: copied into each AesWork
  EVP_CIPHER_CTX *cbcDecrypt;
  EVP_CIPHER_CTX *ecbEncrypt;
  uint64_t serial;               // unique in the process, so a thread never mistakes a new key
  std::vector<AesWork *> works;  // every thread's working contexts of this key (under workLock)
};

/* Guards the links between keys and the working contexts of threads: taken when a thread sets up
 * or drops contexts and when a key goes, never on the path of an operation. */
std::mutex workLock;
std::atomic<uint64_t> nextSerial{1};

void FreeWorkContexts(AesWork *work) {
  // EVP_CIPHER_CTX_free cleanses the key schedule before freeing it.
  EVP_CIPHER_CTX_free(work->encrypt);
  EVP_CIPHER_CTX_free(work->decrypt);
  EVP_CIPHER_CTX_free(work->ivEncrypt);
  work->encrypt = nullptr;
  work->decrypt = nullptr;
  work->ivEncrypt = nullptr;
  explicit_bzero(work->encryptChain, sizeof work->encryptChain);
  explicit_bzero(work->decryptChain, sizeof work->decryptChain);
  work->ivCount = 0;
  explicit_bzero(work->storedIV, sizeof work->storedIV);
  explicit_bzero(work->sectorIVs, sizeof work->sectorIVs);
}

EVP_CIPHER_CTX *CopyContext(const EVP_CIPHER_CTX *prepared, bool chained) {
  static const uint8_t zeroIV[kAesBlockSize] = {};
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  VERIFY_MEM_ALLOC(context);
  VERIFY(EVP_CIPHER_CTX_copy(context, prepared) == 1);
  // A chain starts from a known block: zeros.
  if (chained) {
    VERIFY(EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, zeroIV, -1) == 1);
  }
  return context;
}

/* The working contexts of the calling thread, by key. */
class ThreadWorks {
 public:
  ThreadWorks() = default;
  ThreadWorks(const ThreadWorks &) = delete;
  ThreadWorks &operator=(const ThreadWorks &) = delete;
  ~ThreadWorks() {
    for (AesWork *&work : slots_) {
      Drop(work);
    }
  }

  AesWork *For(AesKeyData *key) {
    for (AesWork *work : slots_) {
      if (work != nullptr && work->serial == key->serial) {
        return work;
      }
    }
    AesWork *&slot = slots_[next_];
    next_ = (next_ + 1) % kThreadKeySlots;
    Drop(slot);
    slot = Make(key);
    return slot;
  }

 private:
  static AesWork *Make(AesKeyData *key) {
    auto *work = new AesWork{};
    work->serial = key->serial;
    work->encrypt = CopyContext(key->cbcEncrypt, true);
    work->decrypt = CopyContext(key->cbcDecrypt, true);
    work->ivEncrypt = CopyContext(key->ecbEncrypt, false);
    std::lock_guard<std::mutex> guard(workLock);
    work->key = key;
    key->works.push_back(work);
    return work;
  }

  static void Drop(AesWork *&work) {
    if (work == nullptr) {
      return;
    }
    {
      std::lock_guard<std::mutex> guard(workLock);
      if (work->key != nullptr) {
        std::vector<AesWork *> &works = work->key->works;
        works.erase(std::find(works.begin(), works.end(), work));
        FreeWorkContexts(work);
      }
    }
    delete work;
    work = nullptr;
  }

  AesWork *slots_[kThreadKeySlots] = {};
  int next_ = 0;
};

thread_local ThreadWorks threadWorks;

struct CipherSelection {
  const EVP_CIPHER *(*cbc)(void);
  const EVP_CIPHER *(*ecb)(void);
};

CipherSelection SelectCiphers(int32_t keySize) {
  switch (keySize) {
    case 16:
      return {EVP_aes_128_cbc, EVP_aes_128_ecb};
    case 24:
      return {EVP_aes_192_cbc, EVP_aes_192_ecb};
    default:
      return {EVP_aes_256_cbc, EVP_aes_256_ecb};
  }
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

void FreeKeyData(AesKeyData *data) {
  if (data == nullptr) {
    return;
  }
  {
    std::lock_guard<std::mutex> guard(workLock);
    for (AesWork *work : data->works) {
      FreeWorkContexts(work);
      work->key = nullptr;
    }
    data->works.clear();
  }
  EVP_CIPHER_CTX_free(data->cbcEncrypt);
  EVP_CIPHER_CTX_free(data->cbcDecrypt);
  EVP_CIPHER_CTX_free(data->ecbEncrypt);
  delete data;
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
  auto *data = new AesKeyData{};
  data->serial = nextSerial.fetch_add(1);
  data->cbcEncrypt = PrepareContext(selection.cbc(), key->keyBytes, 1);
  data->cbcDecrypt = PrepareContext(selection.cbc(), key->keyBytes, 0);
  data->ecbEncrypt = PrepareContext(selection.ecb(), key->keyBytes, 1);
  if (data->cbcEncrypt == nullptr || data->cbcDecrypt == nullptr || data->ecbEncrypt == nullptr) {
    FreeKeyData(data);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  key->privateData = data;
  return CRYPTO_ERROR_SUCCESS;
}

void AesDestroy(CryptoKey *key) {
  FreeKeyData(static_cast<AesKeyData *>(key->privateData));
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

// Runs a context over whole blocks, continuing its chain. The cipher operations cannot report
// failure: OpenSSL's CBC over whole blocks has no failing case.
template <int (*Update)(EVP_CIPHER_CTX *, unsigned char *, int *, const unsigned char *, int)>
void Run(EVP_CIPHER_CTX *context, const uint8_t *in, uint8_t *out, size_t length) {
  // EVP takes int lengths: go in whole-block pieces below INT_MAX.
  constexpr size_t kPiece = (INT_MAX / kAesBlockSize) * kAesBlockSize;
  for (size_t done = 0; done < length;) {
    size_t piece = length - done < kPiece ? length - done : kPiece;
    int written = 0;
    VERIFY(Update(context, out + done, &written, in + done, static_cast<int>(piece)) == 1 &&
           written == static_cast<int>(piece));
    done += piece;
  }
}

void RunEncrypt(EVP_CIPHER_CTX *context, const uint8_t *in, uint8_t *out, size_t length) {
  Run<EVP_EncryptUpdate>(context, in, out, length);
}

void RunDecrypt(EVP_CIPHER_CTX *context, const uint8_t *in, uint8_t *out, size_t length) {
  Run<EVP_DecryptUpdate>(context, in, out, length);
}

inline void XorBlock(uint8_t *target, const uint8_t *a, const uint8_t *b) {
  for (int i = 0; i < kAesBlockSize; i++) {
    target[i] = a[i] ^ b[i];
  }
}

AesKeyData *KeyData(CryptoKey *key) {
  return static_cast<AesKeyData *>(key->privateData);
}

/* Encrypts whole blocks under iv and leaves the last cipher block in iv. The context continues
 * from its chain block, so the first plaintext block goes in XORed with iv and that block. */
void CbcEncrypt(AesWork *work, const uint8_t *in, uint8_t *out, uint8_t *iv, size_t length) {
  uint8_t first[kAesBlockSize];
  XorBlock(first, in, iv);
  XorBlock(first, first, work->encryptChain);
  if (in == out) {
    memcpy(out, first, kAesBlockSize);
    RunEncrypt(work->encrypt, out, out, length);
  } else {
    RunEncrypt(work->encrypt, first, out, kAesBlockSize);
    RunEncrypt(work->encrypt, in + kAesBlockSize, out + kAesBlockSize, length - kAesBlockSize);
  }
  explicit_bzero(first, sizeof first);
  memcpy(work->encryptChain, out + length - kAesBlockSize, kAesBlockSize);
  memcpy(iv, work->encryptChain, kAesBlockSize);
}

/* One block through the thread's context: E(in) is the CBC encryption of in XORed with the chain
 * block. */
void EncryptBlock(AesWork *work, const uint8_t *in, uint8_t *out) {
  uint8_t block[kAesBlockSize];
  XorBlock(block, in, work->encryptChain);
  RunEncrypt(work->encrypt, block, out, kAesBlockSize);
  explicit_bzero(block, sizeof block);
  memcpy(work->encryptChain, out, kAesBlockSize);
}

/* Decrypts whole blocks under iv and leaves the last cipher block in iv. The context continues
 * from its chain block, so the first plaintext block comes out XORed with that block instead of
 * iv and is corrected afterwards; iv is looked at only then. */
void CbcDecrypt(AesWork *work, const uint8_t *in, uint8_t *out, uint8_t *iv, size_t length) {
  // The last cipher block continues both chains; in and out may be the same buffer.
  uint8_t lastCipherBlock[kAesBlockSize];
  memcpy(lastCipherBlock, in + length - kAesBlockSize, kAesBlockSize);
  RunDecrypt(work->decrypt, in, out, length);
  uint8_t correction[kAesBlockSize];
  XorBlock(correction, work->decryptChain, iv);
  XorBlock(out, out, correction);
  explicit_bzero(correction, sizeof correction);
  memcpy(work->decryptChain, lastCipherBlock, kAesBlockSize);
  memcpy(iv, lastCipherBlock, kAesBlockSize);
}

void AesEncryptBlock(CryptoKey *key, const uint8_t *in, uint8_t *out) {
  AesKeyData *data = KeyData(key);
  EncryptBlock(threadWorks.For(data), in, out);
}

void AesDecryptBlock(CryptoKey *key, const uint8_t *in, uint8_t *out) {
  AesKeyData *data = KeyData(key);
  // D(in) is the CBC decryption of in XORed back with the chain block.
  AesWork *work = threadWorks.For(data);
  uint8_t chain[kAesBlockSize];
  memcpy(chain, work->decryptChain, kAesBlockSize);
  memcpy(work->decryptChain, in, kAesBlockSize);
  RunDecrypt(work->decrypt, in, out, kAesBlockSize);
  XorBlock(out, out, chain);
}

void AesCbcEncrypt(CryptoKey *key, const uint8_t *in, uint8_t *out, uint8_t *iv,
                   size_t blockCount) {
  size_t length = blockCount * kAesBlockSize;
  if (length == 0) {
    return;
  }
  AesKeyData *data = KeyData(key);
  CbcEncrypt(threadWorks.For(data), in, out, iv, length);
}

void AesCbcDecrypt(CryptoKey *key, const uint8_t *in, uint8_t *out, uint8_t *iv,
                   size_t blockCount) {
  size_t length = blockCount * kAesBlockSize;
  if (length == 0) {
    return;
  }
  AesKeyData *data = KeyData(key);
  CbcDecrypt(threadWorks.For(data), in, out, iv, length);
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

bool CryptoAesCryptSector(CryptoKey *key, bool encrypt, const uint8_t *storedIV, uint64_t sector,
                          const uint8_t *in, uint8_t *out, size_t length) {
  if (key->cipher->setKey != AesSetKey || length == 0 || length % kAesBlockSize != 0) {
    return false;
  }
  AesWork *work = threadWorks.For(KeyData(key));
  if (work->ivCount == 0 || sector - work->firstSector >= work->ivCount ||
      memcmp(work->storedIV, storedIV, kAesBlockSize) != 0) {
    // The IV of sector n is E(stored IV with n XORed into its first 8 bytes, big-endian).
    for (uint64_t i = 0; i < kSectorIVsAhead; i++) {
      uint8_t *seed = work->sectorIVs[i];
      memcpy(seed, storedIV, kAesBlockSize);
      Endian_StoreBE64(seed, Endian_LoadBE64(seed) ^ (sector + i));
    }
    RunEncrypt(work->ivEncrypt, work->sectorIVs[0], work->sectorIVs[0], sizeof work->sectorIVs);
    memcpy(work->storedIV, storedIV, kAesBlockSize);
    work->firstSector = sector;
    work->ivCount = kSectorIVsAhead;
  }
  const uint8_t *sectorIV = work->sectorIVs[sector - work->firstSector];
  if (encrypt) {
    uint8_t iv[kAesBlockSize];
    memcpy(iv, sectorIV, kAesBlockSize);
    CbcEncrypt(work, in, out, iv, length);
    return true;
  }
  // As CbcDecrypt, without a copy of the IV: nothing secret is left behind to wipe.
  uint8_t lastCipherBlock[kAesBlockSize];
  memcpy(lastCipherBlock, in + length - kAesBlockSize, kAesBlockSize);
  RunDecrypt(work->decrypt, in, out, length);
  for (int i = 0; i < kAesBlockSize; i++) {
    out[i] ^= work->decryptChain[i] ^ sectorIV[i];
  }
  memcpy(work->decryptChain, lastCipherBlock, kAesBlockSize);
  return true;
}

bool CryptoAesDecryptSectors(CryptoKey *key, const uint8_t *storedIV, uint64_t sector,
                             const uint8_t *in, uint8_t *out, size_t sectorLength, size_t count) {
  if (key->cipher->setKey != AesSetKey || sectorLength == 0 || sectorLength % kAesBlockSize != 0) {
    return false;
  }
  // CBC decryption is independent block by block, so a run of sectors goes through one call: the
  // context continues its chain over sector boundaries, leaving the first block of each sector
  // XORed with the block before it instead of the sector's IV, which is then corrected. One call
  // per sector would cost about a fifth more in call and set-up overhead.
  constexpr size_t kBatch = 64;
  AesWork *work = threadWorks.For(KeyData(key));
  uint8_t ivs[kBatch][kAesBlockSize];
  uint8_t lastBlocks[kBatch][kAesBlockSize];
  for (size_t done = 0; done < count;) {
    size_t n = count - done < kBatch ? count - done : kBatch;
    const uint8_t *from = in + done * sectorLength;
    uint8_t *to = out + done * sectorLength;
    for (size_t i = 0; i < n; i++) {
      memcpy(ivs[i], storedIV, kAesBlockSize);
      Endian_StoreBE64(ivs[i], Endian_LoadBE64(ivs[i]) ^ (sector + done + i));
      // Kept before an in-place decryption overwrites them.
      memcpy(lastBlocks[i], from + (i + 1) * sectorLength - kAesBlockSize, kAesBlockSize);
    }
    RunEncrypt(work->ivEncrypt, ivs[0], ivs[0], n * kAesBlockSize);
    RunDecrypt(work->decrypt, from, to, n * sectorLength);
    for (size_t i = 0; i < n; i++) {
      const uint8_t *before = i == 0 ? work->decryptChain : lastBlocks[i - 1];
      uint8_t *first = to + i * sectorLength;
      for (int b = 0; b < kAesBlockSize; b++) {
        first[b] ^= before[b] ^ ivs[i][b];
      }
    }
    memcpy(work->decryptChain, lastBlocks[n - 1], kAesBlockSize);
    done += n;
  }
  explicit_bzero(ivs, sizeof ivs);
  return true;
}
