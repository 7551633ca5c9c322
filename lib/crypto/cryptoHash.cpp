/*
 * Hash records (SHA-1, SHA-256), their registry and the hash interface.
 */
#include <cstdlib>
#include <cstring>

#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoInt.h"
#include "endianness.h"
#include "log.h"

// Runs SHA-1 and SHA-256 as streams behind one set of calls. A record for each hash holds function
// pointers made from shared templates, and a context ties one record to a heap-allocated state of
// chaining words, bit count and partial block. Data flows from create through updates to final,
// which pads, writes the digest and frees both state and context, so a context must not be used
// afterwards. The running state can also be copied out or replaced between updates. The wiping and
// comparing helpers serve the rest of the module too.
void CryptoWipe(void *bytes, size_t length) {
  if (bytes != nullptr) {
    explicit_bzero(bytes, length);
  }
}

// Gathers the XOR of every byte pair with OR and tests the sum of differences once, after the
// loop. An early exit would let the running time show how many leading bytes match. A length of 0
// compares as equal.
bool CryptoSameBytes(const uint8_t *a, const uint8_t *b, size_t length) {
  uint8_t difference = 0;
  for (size_t i = 0; i < length; i++) {
    difference |= a[i] ^ b[i];
  }
  return difference == 0;
}

namespace {

/*
 * The private state both hashes exchange through getState/setState: the chaining words, the
 * message length in bits as two 32-bit words (low first) and the 64-byte block buffer, each word
 * little-endian.
 */
template <size_t WordCount>
struct HashState {
  uint32_t chain[WordCount];
  uint32_t count[2];
  uint8_t buffer[64];

  // Five chaining words give 4 * 7 + 64 = 92 bytes and eight give 4 * 10 + 64 = 104.
  static constexpr size_t serializedSize = 4 * (WordCount + 2) + 64;

  // For SHA-1 the length words land at offsets 20 and 24 and the buffer at 28. Deserialize must
  // use the same offsets, or a saved state would not resume correctly.
  void Serialize(uint8_t *out) const {
    for (size_t index = 0; index < WordCount; index++) {
      Endian_StoreLE32(out + 4 * index, chain[index]);
    }
    Endian_StoreLE32(out + 4 * WordCount, count[0]);
    Endian_StoreLE32(out + 4 * WordCount + 4, count[1]);
    memcpy(out + 4 * WordCount + 8, buffer, 64);
  }

  void Deserialize(const uint8_t *in) {
    for (size_t index = 0; index < WordCount; index++) {
      chain[index] = Endian_LoadLE32(in + 4 * index);
    }
    count[0] = Endian_LoadLE32(in + 4 * WordCount);
    count[1] = Endian_LoadLE32(in + 4 * WordCount + 4);
    memcpy(buffer, in + 4 * WordCount + 8, 64);
  }
};

static_assert(HashState<5>::serializedSize == 92);
static_assert(HashState<8>::serializedSize == 104);

// The state is zeroed, so the bit count starts at 0 and the buffer counts as empty. The chaining
// words are still zero here; HashInit fills them in.
template <typename State>
CryptoError HashInitState(CryptoHashContext *context, State **state) {
  *state = static_cast<State *>(calloc(1, sizeof(State)));
  if (*state == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  context->state = *state;
  return CRYPTO_ERROR_SUCCESS;
}

// Both checks come before any change, so a call refused for its size leaves the running hash as it
// was.
template <typename State>
CryptoError HashSetState(CryptoHashContext *context, const uint8_t *bytes, size_t length) {
  if (length != State::serializedSize || bytes == nullptr) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  State *state = static_cast<State *>(context->state);
  // A context without a state gets one here, which HashFreeState later frees just like one made by
  // HashInitState.
  if (state == nullptr) {
    state = static_cast<State *>(calloc(1, sizeof(State)));
    if (state == nullptr) {
      return CRYPTO_ERROR_NOMEM;
    }
    context->state = state;
  }
  state->Deserialize(bytes);
  return CRYPTO_ERROR_SUCCESS;
}

// Gives the caller a separate copy to free, while the context keeps its state and can go on
// hashing. The copy includes message bytes still waiting in the buffer.
template <typename State>
CryptoError HashGetState(CryptoHashContext *context, uint8_t **bytes, size_t *length) {
  *bytes = static_cast<uint8_t *>(malloc(State::serializedSize));
  if (*bytes == nullptr) {
    *length = 0;
    return CRYPTO_ERROR_NOMEM;
  }
  static_cast<const State *>(context->state)->Serialize(*bytes);
  *length = State::serializedSize;
  return CRYPTO_ERROR_SUCCESS;
}

template <typename State>
void HashFreeState(CryptoHashContext *context) {
  Crypto_WipeAndFree(context->state, sizeof(State));
  context->state = nullptr;
}

/*
 * The two hashes share their buffering and padding; only the compression and the initial chain
 * differ. A state holds the message length in bits as two 32-bit words, low first.
 */
template <size_t WordCount>
void HashAddLength(HashState<WordCount> *state, size_t length) {
  // Joining the words lets a carry pass from low to high: with count[0] at 0xFFFFFFF8, one more
  // byte makes count[0] 0 and raises count[1] by one. The total wraps modulo 2^64 bits.
  uint64_t bits = (uint64_t{state->count[1]} << 32 | state->count[0]) + (uint64_t{length} << 3);
  state->count[0] = static_cast<uint32_t>(bits);
  state->count[1] = static_cast<uint32_t>(bits >> 32);
}

// Fills a partly used buffer first, compresses whole blocks straight from the input and keeps the
// remainder. With 60 bytes buffered and 100 arriving, 4 complete the first block, 64 are
// compressed directly and 32 stay in the buffer.
template <size_t WordCount, void (*Blocks)(uint32_t *, const uint8_t *, size_t)>
void HashUpdate(CryptoHashContext *context, const void *data, size_t length) {
  auto *state = static_cast<HashState<WordCount> *>(context->state);
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  // The bit count also tells how full the buffer is: after 70 bytes it is 560, which gives 70 & 63
  // = 6. It must be read before HashAddLength changes it.
  size_t used = (state->count[0] >> 3) & 63;
  HashAddLength(state, length);
  if (used != 0) {
    size_t take = 64 - used < length ? 64 - used : length;
    memcpy(state->buffer + used, bytes, take);
    bytes += take;
    length -= take;
    used += take;
    if (used < 64) {
      return;
    }
    Blocks(state->chain, state->buffer, 1);
  }
  size_t blocks = length / 64;
  if (blocks != 0) {
    Blocks(state->chain, bytes, blocks);
    bytes += 64 * blocks;
    length -= 64 * blocks;
  }
  memcpy(state->buffer, bytes, length);
}

template <size_t WordCount, void (*Blocks)(uint32_t *, const uint8_t *, size_t)>
void HashFinal(CryptoHashContext *context, uint8_t *output) {
  auto *state = static_cast<HashState<WordCount> *>(context->state);
  uint8_t lengthBytes[8];
  // The length is saved before the padding goes in, because HashUpdate counts padding as if it
  // were message. Both hashes want it big-endian, high word first.
  Endian_StoreBE32(lengthBytes, state->count[1]);
  Endian_StoreBE32(lengthBytes + 4, state->count[0]);
  size_t used = (state->count[0] >> 3) & 63;
  static constexpr uint8_t padding[64] = {0x80};
  // A 0x80 byte and zeros bring the block to 56 bytes, leaving 8 for the length. With 3 bytes
  // used, 53 are added. With 60 used the length no longer fits, so 60 are added and it ends a
  // second block. The amount runs from 1 to 64, the size of the padding array.
  HashUpdate<WordCount, Blocks>(context, padding, used < 56 ? 56 - used : 120 - used);
  HashUpdate<WordCount, Blocks>(context, lengthBytes, sizeof lengthBytes);
  // Without an output the digest is dropped, but the state is still wiped and freed below.
  if (output != nullptr) {
    for (size_t index = 0; index < WordCount; index++) {
      Endian_StoreBE32(output + 4 * index, state->chain[index]);
    }
  }
  HashFreeState<HashState<WordCount>>(context);
}

template <size_t WordCount, const uint32_t (&InitialChain)[WordCount]>
CryptoError HashInit(CryptoHashContext *context) {
  HashState<WordCount> *state;
  CryptoError error = HashInitState(context, &state);
  if (error == CRYPTO_ERROR_SUCCESS) {
    // InitialChain is a reference to an array, so sizeof gives its full size: 20 bytes for SHA-1
    // and 32 for SHA-256.
    memcpy(state->chain, InitialChain, sizeof InitialChain);
  }
  return error;
}

/*
 * SHA-1.
 */
using SHA1State = HashState<5>;
constexpr uint32_t sha1InitialChain[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                          0xC3D2E1F0};

/*
 * SHA-256.
 */
using SHA256State = HashState<8>;
constexpr uint32_t sha256InitialChain[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr CryptoHash sha1Record = {
    .name = "SHA-1",
    .blockSize = 64,
    .outputSize = 20,
    .init = HashInit<5, sha1InitialChain>,
    .update = HashUpdate<5, CryptoSHA1Blocks>,
    .final = HashFinal<5, CryptoSHA1Blocks>,
    .setState = HashSetState<SHA1State>,
    .getState = HashGetState<SHA1State>,
};

constexpr CryptoHash sha256Record = {
    .name = "SHA-256",
    .blockSize = 64,
    .outputSize = 32,
    .init = HashInit<8, sha256InitialChain>,
    .update = HashUpdate<8, CryptoSHA256Blocks>,
    .final = HashFinal<8, CryptoSHA256Blocks>,
    .setState = HashSetState<SHA256State>,
    .getState = HashGetState<SHA256State>,
};

constexpr const CryptoHash *hashRegistry[] = {&sha1Record, &sha256Record};

}  // namespace

const CryptoHash *const CryptoHash_SHA_1 = &sha1Record;
const CryptoHash *const CryptoHash_SHA_256 = &sha256Record;

// Names must match exactly, so "sha-1" is not found and leaves *hash null.
CryptoError CryptoHash_FromString(const char *name, const CryptoHash **hash) {
  return CryptoFindByName(hashRegistry, name, hash);
}

const char *CryptoHash_GetName(const CryptoHash *hash) {
  return hash->name;
}

size_t CryptoHash_GetBlockSize(const CryptoHash *hash) {
  return hash->blockSize;
}

size_t CryptoHash_GetOutputSize(const CryptoHash *hash) {
  return hash->outputSize;
}

CryptoHashContext *CryptoHash_Create(const CryptoHash *hash) {
  CryptoHashContext *context = static_cast<CryptoHashContext *>(calloc(1, sizeof *context));
  if (context == nullptr) {
    return nullptr;
  }
  context->hash = hash;
  if (hash->init(context) != CRYPTO_ERROR_SUCCESS) {
    free(context);
    return nullptr;
  }
  return context;
}

const CryptoHash *CryptoHash_GetClass(const CryptoHashContext *context) {
  return context->hash;
}

// Skips empty input, so data may be null when length is 0.
void CryptoHash_Update(CryptoHashContext *context, const void *data, size_t length) {
  if (length != 0) {
    context->hash->update(context, data, length);
  }
}

// Uses up the context whatever the result. A wrong outputSize writes no digest and returns
// CRYPTO_ERROR_BAD_BUFFER_SIZE. Passing null and 0 is therefore a quiet way to discard a context,
// since the log line needs a non-null output.
CryptoError CryptoHash_Final(CryptoHashContext *context, uint8_t *output, size_t outputSize) {
  const CryptoHash *hash = context->hash;
  CryptoError error = CRYPTO_ERROR_SUCCESS;
  if (outputSize != hash->outputSize) {
    if (output != nullptr) {
      Log("hash outputs %u bytes but buffer is %u bytes\n", hash->outputSize,
          static_cast<unsigned>(outputSize));
    }
    output = nullptr;
    error = CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  hash->final(context, output);
  free(context);
  return error;
}

CryptoError CryptoHash_Compute(const CryptoHash *hash, const void *data, size_t length,
                               uint8_t *output, size_t outputSize) {
  CryptoHashContext *context = CryptoHash_Create(hash);
  if (context == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoHash_Update(context, data, length);
  return CryptoHash_Final(context, output, outputSize);
}

CryptoError CryptoHash_SetState(CryptoHashContext *context, const uint8_t *state, size_t length) {
  return context->hash->setState(context, state, length);
}

CryptoError CryptoHash_GetState(CryptoHashContext *context, uint8_t **state, size_t *length) {
  return context->hash->getState(context, state, length);
}
