/*
 * Keyed-hash records (HMAC over SHA-1 and SHA-256), their registry and the keyed-hash interface.
 */
#include <cstdlib>
#include <cstring>

#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoInt.h"
#include "log.h"

namespace {

/* The inner hash, and one buffer holding the key XOR 0x5c block followed by room for the inner
 * digest, so that the outer hash is one computation over the buffer. */
struct HMACState {
  // Needed again in HMACFinal, both for the sizes and to run the outer hash.
  const CryptoHash *hash;
  // Already holds the key XOR 0x36 block once HMACInit succeeds, so updates feed message bytes
  // straight in.
  CryptoHashContext *inner;
  uint8_t *buffer;
  // Block size plus digest size: the length of the outer hash's input and also the amount to wipe.
  // For SHA-1 it is 64 + 20 = 84.
  size_t bufferSize;
};

// Does not touch the inner hash, so callers must finish that first, as HMACFinal and HMACAbandon
// do. Clearing the pointer leaves the context without a dangling state.
void HMACFreeState(CryptoKeyedHashContext *context) {
  HMACState *state = static_cast<HMACState *>(context->state);
  if (state != nullptr) {
    Crypto_WipeAndFree(state->buffer, state->bufferSize);
    Crypto_WipeAndFree(state, sizeof *state);
    context->state = nullptr;
  }
}

// Drops a context whose set-up failed part way.
void HMACAbandon(CryptoKeyedHashContext *context) {
  HMACState *state = static_cast<HMACState *>(context->state);
  // Either allocation in HMACInit may be the one that failed, so the inner hash can be null here.
  // Finishing with no output discards it.
  if (state->inner != nullptr) {
    CryptoHash_Final(state->inner, nullptr, 0);
  }
  HMACFreeState(context);
}

// On success the context owns a state that HMACFinal must release. On failure everything allocated
// here has been released and context->state is null.
CryptoError HMACInit(CryptoKeyedHashContext *context, const CryptoHash *hash, const uint8_t *key,
                     size_t keyLength) {
  size_t blockSize = CryptoHash_GetBlockSize(hash);
  size_t outputSize = CryptoHash_GetOutputSize(hash);
  // The digest of a long key is written into the first block of the buffer, so it has to fit
  // there.
  if (outputSize > blockSize) {
    Log("output size (%u bytes) greater than block size (%u bytes)\n",
        static_cast<unsigned>(outputSize), static_cast<unsigned>(blockSize));
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  HMACState *state = static_cast<HMACState *>(calloc(1, sizeof *state));
  if (state == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  context->state = state;
  state->hash = hash;
  state->inner = CryptoHash_Create(hash);
  state->bufferSize = blockSize + outputSize;
  // The zero fill is also the padding HMAC requires for keys shorter than a block.
  state->buffer = static_cast<uint8_t *>(calloc(1, state->bufferSize));
  if (state->inner == nullptr || state->buffer == nullptr) {
    HMACAbandon(context);
    return CRYPTO_ERROR_NOMEM;
  }

  // A key longer than a block is replaced by its digest. With SHA-256 a 100-byte key becomes 32
  // digest bytes and 32 zeros, while a 64-byte key is used unchanged.
  if (keyLength > blockSize) {
    CryptoError error = CryptoHash_Compute(hash, key, keyLength, state->buffer, outputSize);
    if (error != CRYPTO_ERROR_SUCCESS) {
      HMACAbandon(context);
      return error;
    }
  } else if (keyLength != 0) {
    memcpy(state->buffer, key, keyLength);
  }
  for (size_t index = 0; index < blockSize; index++) {
    state->buffer[index] ^= 0x36;
  }
  CryptoHash_Update(state->inner, state->buffer, blockSize);
  for (size_t index = 0; index < blockSize; index++) {
    // Cancels the inner pad and applies the outer one in place, so no second copy of the key is
    // needed. A key byte 0x01 was 0x37 and now becomes 0x5d.
    state->buffer[index] ^= 0x36 ^ 0x5c;
  }
  return CRYPTO_ERROR_SUCCESS;
}

void HMACUpdate(CryptoKeyedHashContext *context, const void *data, size_t length) {
  HMACState *state = static_cast<HMACState *>(context->state);
  CryptoHash_Update(state->inner, data, length);
}

// Ends the state whether or not a result is wanted; a null output only discards the computation.
void HMACFinal(CryptoKeyedHashContext *context, uint8_t *output) {
  HMACState *state = static_cast<HMACState *>(context->state);
  size_t blockSize = CryptoHash_GetBlockSize(state->hash);
  size_t outputSize = CryptoHash_GetOutputSize(state->hash);
  if (output != nullptr) {
    // The inner digest lands directly behind the outer pad block, which completes the message that
    // the outer hash reads.
    CryptoHash_Final(state->inner, state->buffer + blockSize, outputSize);
    CryptoHash_Compute(state->hash, state->buffer, state->bufferSize, output, outputSize);
  } else {
    CryptoHash_Final(state->inner, nullptr, 0);
  }
  HMACFreeState(context);
}

CryptoError HMACSHA1Init(CryptoKeyedHashContext *context, const uint8_t *key, size_t keyLength) {
  return HMACInit(context, CryptoHash_SHA_1, key, keyLength);
}

CryptoError HMACSHA256Init(CryptoKeyedHashContext *context, const uint8_t *key, size_t keyLength) {
  return HMACInit(context, CryptoHash_SHA_256, key, keyLength);
}

/* The first 16 bytes of HMAC-SHA-1. */
void HMACSHA1_128Final(CryptoKeyedHashContext *context, uint8_t *output) {
  // Tested here because the memcpy below needs a real destination; HMACFinal handles null by
  // itself.
  if (output == nullptr) {
    HMACFinal(context, nullptr);
    return;
  }
  // HMACFinal writes the whole SHA-1 digest, not the 16 bytes this record advertises, so it cannot
  // write to the caller's buffer directly.
  uint8_t full[20];
  HMACFinal(context, full);
  memcpy(output, full, 16);
  CryptoWipe(full, sizeof full);
}

// outputSize must equal what final writes, because CryptoKeyedHash_Final checks the caller's
// buffer against it.
constexpr CryptoKeyedHash HMACRecord(const char *name, uint32_t outputSize,
                                     decltype(CryptoKeyedHash::init) init,
                                     decltype(CryptoKeyedHash::final) final) {
  return CryptoKeyedHash{
      .name = name,
      .outputSize = outputSize,
      .init = init,
      .update = HMACUpdate,
      .final = final,
  };
}

constexpr CryptoKeyedHash hmacSHA1Record = HMACRecord("HMAC-SHA-1", 20, HMACSHA1Init, HMACFinal);
constexpr CryptoKeyedHash hmacSHA1_128Record =
    HMACRecord("HMAC-SHA-1-128", 16, HMACSHA1Init, HMACSHA1_128Final);
constexpr CryptoKeyedHash hmacSHA256Record =
    HMACRecord("HMAC-SHA-256", 32, HMACSHA256Init, HMACFinal);

// Lookup by name searches this array, so a new record must be listed here to be found.
constexpr const CryptoKeyedHash *keyedHashRegistry[] = {&hmacSHA1Record, &hmacSHA1_128Record,
                                                        &hmacSHA256Record};

}  // namespace

const CryptoKeyedHash *const CryptoKeyedHash_HMAC_SHA_1 = &hmacSHA1Record;

CryptoError CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHash **keyedHash) {
  return CryptoFindByName(keyedHashRegistry, name, keyedHash);
}

const char *CryptoKeyedHash_GetName(const CryptoKeyedHash *keyedHash) {
  return keyedHash->name;
}

size_t CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *keyedHash) {
  return keyedHash->outputSize;
}

// Returns null both when memory runs out and when init fails. A context that is returned must be
// ended with CryptoKeyedHash_Final, which frees it.
CryptoKeyedHashContext *CryptoKeyedHash_Create(const CryptoKeyedHash *keyedHash, const uint8_t *key,
                                               size_t keyLength) {
  CryptoKeyedHashContext *context =
      static_cast<CryptoKeyedHashContext *>(calloc(1, sizeof *context));
  if (context == nullptr) {
    return nullptr;
  }
  context->keyedHash = keyedHash;
  if (keyedHash->init(context, key, keyLength) != CRYPTO_ERROR_SUCCESS) {
    // A plain free is enough, since a failing init has already wiped and released the state that
    // held key material.
    free(context);
    return nullptr;
  }
  return context;
}

const CryptoKeyedHash *CryptoKeyedHash_GetClass(const CryptoKeyedHashContext *context) {
  return context->keyedHash;
}

void CryptoKeyedHash_Update(CryptoKeyedHashContext *context, const void *data, size_t length) {
  if (length != 0) {
    context->keyedHash->update(context, data, length);
  }
}

// Consumes the context on every path, including a size mismatch, so the caller must not use it
// afterwards.
CryptoError CryptoKeyedHash_Final(CryptoKeyedHashContext *context, uint8_t *output,
                                  size_t outputSize) {
  const CryptoKeyedHash *keyedHash = context->keyedHash;
  CryptoError error = CRYPTO_ERROR_SUCCESS;
  // The size must match exactly: a 16-byte or a 32-byte buffer for HMAC-SHA-1 gets an error and is
  // left unwritten.
  if (outputSize != keyedHash->outputSize) {
    if (output != nullptr) {
      Log("keyedHash outputs %u bytes but buffer is %u bytes\n", keyedHash->outputSize,
          static_cast<unsigned>(outputSize));
    }
    // The record's final still has to run to release its state, and null makes it do so without
    // writing.
    output = nullptr;
    error = CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  keyedHash->final(context, output);
  free(context);
  return error;
}

CryptoError CryptoKeyedHash_Compute(const CryptoKeyedHash *keyedHash, const uint8_t *key,
                                    size_t keyLength, const void *data, size_t length,
                                    uint8_t *output, size_t outputSize) {
  struct iovec piece = {.iov_base = const_cast<void *>(data), .iov_len = length};
  return CryptoKeyedHash_ComputeList(keyedHash, key, keyLength, &piece, 1, output, outputSize);
}

CryptoError CryptoKeyedHash_ComputeList(const CryptoKeyedHash *keyedHash, const uint8_t *key,
                                        size_t keyLength, const struct iovec *pieces,
                                        size_t pieceCount, uint8_t *output, size_t outputSize) {
  CryptoKeyedHashContext *context = CryptoKeyedHash_Create(keyedHash, key, keyLength);
  if (context == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  // Pieces are hashed in order as one continuous message, so where the data is split does not
  // affect the result.
  for (size_t index = 0; index < pieceCount; index++) {
    CryptoKeyedHash_Update(context, pieces[index].iov_base, pieces[index].iov_len);
  }
  return CryptoKeyedHash_Final(context, output, outputSize);
}
