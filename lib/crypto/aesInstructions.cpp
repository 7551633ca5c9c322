/*
 * AES through the processor's AES instructions. The key expansion is FIPS-197's, with the S-box
 * of the key-schedule instruction; the decryption keys are those of the equivalent inverse
 * cipher. CBC decryption works on eight blocks at a time, as the instructions are pipelined and
 * the blocks independent; CBC encryption is a chain and goes block by block.
 */
#include "aesInstructions.h"

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "endianness.h"

#define AES_TARGET __attribute__((target("aes,sse2")))
#define WIDE_TARGET __attribute__((target("aes,sse2,avx512f,vaes")))

namespace {

constexpr size_t kBlock = 16;

std::atomic<bool> wideAllowed{true};

/* The processor decrypts four blocks per instruction (512-bit vector AES). */
bool WidePresent() {
  static const bool present = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vaes");
  }();
  return present;
}

AES_TARGET inline __m128i Load(const uint8_t *bytes) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
}

AES_TARGET inline void Store(uint8_t *bytes, __m128i value) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes), value);
}

AES_TARGET inline __m128i RoundKey(const uint8_t *schedule, int round) {
  return _mm_load_si128(reinterpret_cast<const __m128i *>(schedule) + round);
}

AES_TARGET inline __m128i EncryptOne(const AesRoundKeys *keys, __m128i block) {
  block = _mm_xor_si128(block, RoundKey(keys->encrypt, 0));
  for (int round = 1; round < keys->rounds; round++) {
    block = _mm_aesenc_si128(block, RoundKey(keys->encrypt, round));
  }
  return _mm_aesenclast_si128(block, RoundKey(keys->encrypt, keys->rounds));
}

AES_TARGET inline __m128i DecryptOne(const AesRoundKeys *keys, __m128i block) {
  block = _mm_xor_si128(block, RoundKey(keys->decrypt, 0));
  for (int round = 1; round < keys->rounds; round++) {
    block = _mm_aesdec_si128(block, RoundKey(keys->decrypt, round));
  }
  return _mm_aesdeclast_si128(block, RoundKey(keys->decrypt, keys->rounds));
}

/* CBC encryption continuing from chain, with the round count known to the compiler so that the
 * round keys stay in registers; returns the last cipher block. Each block waits for the one
 * before: the first round key joins the plain block off that path. */
template <int Rounds>
AES_TARGET inline __m128i EncryptChainRounds(const AesRoundKeys *keys, const uint8_t *in,
                                             uint8_t *out, size_t length, __m128i chain) {
  __m128i roundKeys[Rounds + 1];
#pragma GCC unroll 15
  for (int round = 0; round <= Rounds; round++) {
    roundKeys[round] = RoundKey(keys->encrypt, round);
  }
  for (size_t offset = 0; offset < length; offset += kBlock) {
    __m128i block = _mm_xor_si128(_mm_xor_si128(Load(in + offset), roundKeys[0]), chain);
#pragma GCC unroll 14
    for (int round = 1; round < Rounds; round++) {
      block = _mm_aesenc_si128(block, roundKeys[round]);
    }
    chain = _mm_aesenclast_si128(block, roundKeys[Rounds]);
    Store(out + offset, chain);
  }
  return chain;
}

AES_TARGET inline __m128i EncryptChain(const AesRoundKeys *keys, const uint8_t *in, uint8_t *out,
                                       size_t length, __m128i chain) {
  switch (keys->rounds) {
    case 10:
      return EncryptChainRounds<10>(keys, in, out, length, chain);
    case 12:
      return EncryptChainRounds<12>(keys, in, out, length, chain);
    default:
      return EncryptChainRounds<14>(keys, in, out, length, chain);
  }
}

/* CBC decryption continuing from chain; returns the last cipher block. Every cipher block of a
 * group is read before any plain block is written, so in and out may be the same buffer. */
AES_TARGET inline __m128i DecryptChain(const AesRoundKeys *keys, const uint8_t *in, uint8_t *out,
                                       size_t length, __m128i chain) {
  constexpr int kGroup = 8;
  size_t offset = 0;
  for (; offset + kGroup * kBlock <= length; offset += kGroup * kBlock) {
    __m128i blocks[kGroup];
    __m128i first = RoundKey(keys->decrypt, 0);
#pragma GCC unroll 8
    for (int index = 0; index < kGroup; index++) {
      blocks[index] = _mm_xor_si128(Load(in + offset + kBlock * index), first);
    }
    for (int round = 1; round < keys->rounds; round++) {
      __m128i key = RoundKey(keys->decrypt, round);
#pragma GCC unroll 8
      for (int index = 0; index < kGroup; index++) {
        blocks[index] = _mm_aesdec_si128(blocks[index], key);
      }
    }
    __m128i last = RoundKey(keys->decrypt, keys->rounds);
#pragma GCC unroll 8
    for (int index = 0; index < kGroup; index++) {
      blocks[index] = _mm_aesdeclast_si128(blocks[index], last);
    }
    blocks[0] = _mm_xor_si128(blocks[0], chain);
#pragma GCC unroll 8
    for (int index = 1; index < kGroup; index++) {
      blocks[index] = _mm_xor_si128(blocks[index], Load(in + offset + kBlock * (index - 1)));
    }
    chain = Load(in + offset + kBlock * (kGroup - 1));
#pragma GCC unroll 8
    for (int index = 0; index < kGroup; index++) {
      Store(out + offset + kBlock * index, blocks[index]);
    }
  }
  for (; offset < length; offset += kBlock) {
    __m128i cipherBlock = Load(in + offset);
    Store(out + offset, _mm_xor_si128(DecryptOne(keys, cipherBlock), chain));
    chain = cipherBlock;
  }
  return chain;
}

/* DecryptChain with four blocks per instruction: groups of sixteen blocks, then of four; the
 * last blocks and short texts go to the narrow code. A block's predecessor is the block below it
 * in the same vector, or the top block of the vector before. */
WIDE_TARGET __m128i DecryptChainWide(const AesRoundKeys *keys, const uint8_t *in, uint8_t *out,
                                     size_t length, __m128i chain) {
  const auto *schedule = reinterpret_cast<const __m128i *>(keys->decrypt);
  const int rounds = keys->rounds;
  __m512i roundKeys[15];
  for (int round = 0; round <= rounds; round++) {
    roundKeys[round] = _mm512_broadcast_i32x4(_mm_load_si128(schedule + round));
  }
  __m512i previous = _mm512_broadcast_i32x4(chain);
  size_t offset = 0;
  constexpr int kVectors = 4;
  for (; offset + kVectors * 64 <= length; offset += kVectors * 64) {
    __m512i cipher[kVectors];
    __m512i blocks[kVectors];
#pragma GCC unroll 4
    for (int index = 0; index < kVectors; index++) {
      cipher[index] = _mm512_loadu_si512(in + offset + 64 * index);
      blocks[index] = _mm512_xor_si512(cipher[index], roundKeys[0]);
    }
    for (int round = 1; round < rounds; round++) {
#pragma GCC unroll 4
      for (int index = 0; index < kVectors; index++) {
        blocks[index] = _mm512_aesdec_epi128(blocks[index], roundKeys[round]);
      }
    }
#pragma GCC unroll 4
    for (int index = 0; index < kVectors; index++) {
      blocks[index] = _mm512_aesdeclast_epi128(blocks[index], roundKeys[rounds]);
      blocks[index] =
          _mm512_xor_si512(blocks[index], _mm512_alignr_epi64(cipher[index], previous, 6));
      previous = cipher[index];
    }
#pragma GCC unroll 4
    for (int index = 0; index < kVectors; index++) {
      _mm512_storeu_si512(out + offset + 64 * index, blocks[index]);
    }
  }
  for (; offset + 64 <= length; offset += 64) {
    __m512i cipher = _mm512_loadu_si512(in + offset);
    __m512i block = _mm512_xor_si512(cipher, roundKeys[0]);
    for (int round = 1; round < rounds; round++) {
      block = _mm512_aesdec_epi128(block, roundKeys[round]);
    }
    block = _mm512_aesdeclast_epi128(block, roundKeys[rounds]);
    _mm512_storeu_si512(out + offset,
                        _mm512_xor_si512(block, _mm512_alignr_epi64(cipher, previous, 6)));
    previous = cipher;
  }
  chain = _mm512_extracti32x4_epi32(previous, 3);
  for (; offset < length; offset += kBlock) {
    __m128i cipherBlock = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + offset));
    __m128i block = _mm_xor_si128(cipherBlock, _mm_load_si128(schedule));
    for (int round = 1; round < rounds; round++) {
      block = _mm_aesdec_si128(block, _mm_load_si128(schedule + round));
    }
    block = _mm_aesdeclast_si128(block, _mm_load_si128(schedule + rounds));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + offset), _mm_xor_si128(block, chain));
    chain = cipherBlock;
  }
  return chain;
}

/* The decryption of the widest kind the processor offers and the caller allows. */
AES_TARGET inline __m128i Decrypt(const AesRoundKeys *keys, const uint8_t *in, uint8_t *out,
                                  size_t length, __m128i chain) {
  if (length >= 64 && WidePresent() && wideAllowed.load(std::memory_order_relaxed)) {
    return DecryptChainWide(keys, in, out, length, chain);
  }
  return DecryptChain(keys, in, out, length, chain);
}

AES_TARGET uint32_t SubWord(uint32_t word) {
  __m128i input = _mm_set_epi32(0, 0, static_cast<int>(word), 0);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(input, 0)));
}

}  // namespace

bool AesInstructionsPresent(void) {
  static const bool present = [] {
    unsigned eax, ebx, ecx, edx;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_AES) != 0 && (edx & bit_SSE2) != 0;
  }();
  return present;
}

AES_TARGET void AesInstructionsExpandKey(const uint8_t *key, size_t keyLength, AesRoundKeys *keys) {
  // Words hold their four bytes in memory order (first byte lowest).
  int keyWords = static_cast<int>(keyLength / 4);
  int rounds = keyWords + 6;
  uint32_t words[4 * 15];
  for (int index = 0; index < keyWords; index++) {
    words[index] = Endian_LoadLE32(key + 4 * index);
  }
  uint32_t roundConstant = 1;
  for (int index = keyWords; index < 4 * (rounds + 1); index++) {
    uint32_t temp = words[index - 1];
    if (index % keyWords == 0) {
      temp = SubWord((temp >> 8) | (temp << 24)) ^ roundConstant;
      roundConstant = (roundConstant << 1) ^ ((roundConstant & 0x80) != 0 ? 0x11b : 0);
    } else if (keyWords > 6 && index % keyWords == 4) {
      temp = SubWord(temp);
    }
    words[index] = words[index - keyWords] ^ temp;
  }
  for (int index = 0; index < 4 * (rounds + 1); index++) {
    Endian_StoreLE32(keys->encrypt + 4 * index, words[index]);
  }
  explicit_bzero(words, sizeof words);
  keys->rounds = rounds;

  auto *decrypt = reinterpret_cast<__m128i *>(keys->decrypt);
  decrypt[0] = RoundKey(keys->encrypt, rounds);
  for (int round = 1; round < rounds; round++) {
    decrypt[round] = _mm_aesimc_si128(RoundKey(keys->encrypt, rounds - round));
  }
  decrypt[rounds] = RoundKey(keys->encrypt, 0);
}

AES_TARGET void AesInstructionsEncryptBlock(const AesRoundKeys *keys, const uint8_t *in,
                                            uint8_t *out) {
  Store(out, EncryptOne(keys, Load(in)));
}

AES_TARGET void AesInstructionsDecryptBlock(const AesRoundKeys *keys, const uint8_t *in,
                                            uint8_t *out) {
  Store(out, DecryptOne(keys, Load(in)));
}

AES_TARGET void AesInstructionsCbcEncrypt(const AesRoundKeys *keys, const uint8_t *in, uint8_t *out,
                                          size_t length, uint8_t *iv) {
  Store(iv, EncryptChain(keys, in, out, length, Load(iv)));
}

AES_TARGET void AesInstructionsCbcDecrypt(const AesRoundKeys *keys, const uint8_t *in, uint8_t *out,
                                          size_t length, uint8_t *iv) {
  Store(iv, Decrypt(keys, in, out, length, Load(iv)));
}

AES_TARGET void AesInstructionsCryptUnderEncryptedIV(const AesRoundKeys *keys, bool encrypt,
                                                     const uint8_t *ivSeed, const uint8_t *in,
                                                     uint8_t *out, size_t length) {
  // Decryption needs the IV only after the first group of blocks, so the two run side by side.
  __m128i iv = EncryptOne(keys, Load(ivSeed));
  if (encrypt) {
    EncryptChain(keys, in, out, length, iv);
  } else {
    Decrypt(keys, in, out, length, iv);
  }
}

void AesInstructionsAllowWide(bool allowed) {
  wideAllowed.store(allowed, std::memory_order_relaxed);
}
