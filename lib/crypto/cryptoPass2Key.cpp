/*
 * Pass-phrase-to-key derivation: PBKDF2 with HMAC-SHA-1 as its pseudo-random function.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoInt.h"
#include "endianness.h"
#include "log.h"

namespace {

constexpr size_t PBKDF2_BLOCK_SIZE = 20;  // the output of HMAC-SHA-1
constexpr size_t PASS2KEY_SALT_SIZE = 8;

// Shared by the whole process. The default admits every positive int. Relaxed ordering suffices
// because no other data is published through it.
std::atomic<uint32_t> roundLimit{UINT32_MAX};

// Builds the output in 20-byte blocks, each the XOR of a chain of HMACs that starts from the salt
// and block number. Once the PRF has been found, each failure wipes the output.
CryptoError PBKDF2Derive(const CryptoPass2Key *, int rounds, const uint8_t *passPhrase,
                         size_t passPhraseLength, const uint8_t *salt, size_t saltLength,
                         uint8_t *output, size_t outputLength) {
  const CryptoKeyedHash *prf;
  CryptoError error = CryptoKeyedHash_FromString("HMAC-SHA-1", &prf);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  // Has to come before the unsigned comparison below, where -1 would turn into 4294967295 and pass
  // the default limit.
  if (rounds <= 0) {
    Log("PBKDF2: at least one round required (%d requested)\n", rounds);
    CryptoWipe(output, outputLength);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  if (static_cast<uint32_t>(rounds) > roundLimit.load(std::memory_order_relaxed)) {
    Log("PBKDF2: %d rounds requested, more than the limit of %u\n", rounds,
        roundLimit.load(std::memory_order_relaxed));
    CryptoWipe(output, outputLength);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  // Keeps saltLength + 4 from wrapping, which would make the work buffer too small for the salt.
  if (saltLength > SIZE_MAX - 4 - PBKDF2_BLOCK_SIZE ||
      (outputLength + PBKDF2_BLOCK_SIZE - 1) / PBKDF2_BLOCK_SIZE > UINT32_MAX) {
    CryptoWipe(output, outputLength);
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }

  // Holds salt || INT(i) for the first round, then each round's U.
  size_t workSize = saltLength + 4 > PBKDF2_BLOCK_SIZE ? saltLength + 4 : PBKDF2_BLOCK_SIZE;
  // An 8-byte salt needs only 12 bytes, but later rounds store a 20-byte U here, so 20 are
  // allocated; a 30-byte salt gets 34.
  uint8_t *work = static_cast<uint8_t *>(malloc(workSize));
  if (work == nullptr) {
    CryptoWipe(output, outputLength);
    return CRYPTO_ERROR_NOMEM;
  }
  uint8_t u[PBKDF2_BLOCK_SIZE];
  uint8_t t[PBKDF2_BLOCK_SIZE];

  size_t done = 0;
  // Block numbers start at 1, as PBKDF2 defines. A 32-byte output takes two blocks, 20 bytes from
  // the first and 12 from the second.
  for (uint32_t blockIndex = 1; done < outputLength && error == CRYPTO_ERROR_SUCCESS;
       blockIndex++) {
    // The salt is copied again for each block because the rounds below overwrite the work buffer.
    if (saltLength != 0) {
      memcpy(work, salt, saltLength);
    }
    Endian_StoreBE32(work + saltLength, blockIndex);
    error = CryptoKeyedHash_Compute(prf, passPhrase, passPhraseLength, work, saltLength + 4, u,
                                    sizeof u);
    memcpy(t, u, sizeof t);
    // Starts at 2 because the first U was computed above; with one round the loop is skipped and T
    // is simply that U.
    for (int round = 2; round <= rounds && error == CRYPTO_ERROR_SUCCESS; round++) {
      // Copied so that the HMAC's input and output are separate buffers.
      memcpy(work, u, sizeof u);
      error =
          CryptoKeyedHash_Compute(prf, passPhrase, passPhraseLength, work, sizeof u, u, sizeof u);
      for (size_t index = 0; index < sizeof t; index++) {
        t[index] ^= u[index];
      }
    }
    size_t take = outputLength - done < sizeof t ? outputLength - done : sizeof t;
    memcpy(output + done, t, take);
    done += take;
  }

  CryptoWipe(u, sizeof u);
  CryptoWipe(t, sizeof t);
  Crypto_WipeAndFree(work, workSize);
  // Blocks finished before the failure are already in the output, so it is wiped to leave no
  // partial key.
  if (error != CRYPTO_ERROR_SUCCESS) {
    CryptoWipe(output, outputLength);
  }
  return error;
}

constexpr CryptoPass2Key pbkdf2Record = {
    .name = "PBKDF2-HMAC-SHA-1",
    .derive = PBKDF2Derive,
};

constexpr const CryptoPass2Key *pass2KeyRegistry[] = {&pbkdf2Record};

}  // namespace

// Takes effect for derivations that have not yet reached the check. A request equal to the limit
// is accepted, and a limit of 0 refuses all.
void CryptoPass2KeySetRoundLimit(uint32_t limit) {
  roundLimit.store(limit, std::memory_order_relaxed);
}

const CryptoPass2Key *const CryptoPass2Key_PBKDF2_HMAC_SHA_1 = &pbkdf2Record;

CryptoError CryptoPass2Key_FromString(const char *name, const CryptoPass2Key **pass2Key) {
  return CryptoFindByName(pass2KeyRegistry, name, pass2Key);
}

const char *CryptoPass2Key_GetName(const CryptoPass2Key *pass2Key) {
  return pass2Key->name;
}

// A null *salt asks for a random 8-byte salt, handed back for the caller to keep, since the same
// key cannot be derived again without it. A non-null salt is used as given. On success the caller
// owns the key bytes and, as CryptoPass2Key_MakeKey does, should release them with
// Crypto_WipeAndFree.
CryptoError CryptoPass2Key_Compute(const CryptoPass2Key *pass2Key, const CryptoCipher *cipher,
                                   int rounds, const uint8_t *passPhrase, size_t passPhraseLength,
                                   uint8_t **salt, size_t *saltLength, uint8_t **keyBytes,
                                   size_t *keyLength) {
  *keyBytes = nullptr;
  *keyLength = 0;
  // Remembers who owns the salt, so that the failure path releases one made here but leaves the
  // caller's alone.
  bool madeSalt = false;
  if (*salt == nullptr) {
    *salt = static_cast<uint8_t *>(malloc(PASS2KEY_SALT_SIZE));
    if (*salt == nullptr) {
      *saltLength = 0;
      return CRYPTO_ERROR_NOMEM;
    }
    CryptoError error = CryptoRandom_GetBytes(*salt, PASS2KEY_SALT_SIZE);
    if (error != CRYPTO_ERROR_SUCCESS) {
      Crypto_WipeAndFree(*salt, PASS2KEY_SALT_SIZE);
      *salt = nullptr;
      *saltLength = 0;
      return error;
    }
    *saltLength = PASS2KEY_SALT_SIZE;
    madeSalt = true;
  }

  CryptoError error = CRYPTO_ERROR_SUCCESS;
  // Only ciphers with a fixed key size can take a derived key.
  size_t outputLength = cipher->keySize > 0 ? static_cast<size_t>(cipher->keySize) : 0;
  uint8_t *output = nullptr;
  // From here on errors are recorded rather than returned, so that they all pass through the
  // clean-up of salt and output below.
  if (outputLength == 0) {
    error = CRYPTO_ERROR_INVALID_OPERATION;
  } else if ((output = static_cast<uint8_t *>(malloc(outputLength))) == nullptr) {
    error = CRYPTO_ERROR_NOMEM;
  } else if (rounds <= 0) {
    Log("%s: at least one round required (%d requested)\n", "CryptoPass2Key_Compute", rounds);
    error = CRYPTO_ERROR_OPERATION_FAILED;
  } else {
    error = pass2Key->derive(pass2Key, rounds, passPhrase, passPhraseLength, *salt, *saltLength,
                             output, outputLength);
  }

  if (error != CRYPTO_ERROR_SUCCESS) {
    if (madeSalt) {
      Crypto_WipeAndFree(*salt, *saltLength);
      *salt = nullptr;
      *saltLength = 0;
    }
    Crypto_WipeAndFree(output, outputLength);
    return error;
  }
  *keyBytes = output;
  *keyLength = outputLength;
  return CRYPTO_ERROR_SUCCESS;
}
