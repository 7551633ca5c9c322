/*
 * SHA-1 compression over whole blocks: with the processor's SHA instructions where present, else
 * through the base library's portable transform.
 */
#include <immintrin.h>

#include <atomic>
#include <utility>

#include "cryptoInt.h"
#include "sha1.h"

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace {

std::atomic<bool> sha1PortableOnly{false};

/* Four rounds. The message words of group g are read (g < 4) or derived from the four groups
 * before, kept in a ring of four; e enters through the first group's words, and afterwards is
 * derived from the state four rounds back. */
template <int Group>
SHA_TARGET inline void SHA1Rounds(const uint8_t *data, __m128i byteSwap, __m128i (&words)[4],
                                  __m128i &abcd, __m128i &previous, __m128i e0) {
  __m128i &word = words[Group % 4];
  if constexpr (Group < 4) {
    word = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * Group)),
                            byteSwap);
  } else {
    word = _mm_sha1msg2_epu32(
        _mm_xor_si128(_mm_sha1msg1_epu32(word, words[(Group + 1) % 4]), words[(Group + 2) % 4]),
        words[(Group + 3) % 4]);
  }
  __m128i e = Group == 0 ? _mm_add_epi32(e0, word) : _mm_sha1nexte_epu32(previous, word);
  previous = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e, Group / 5);
}

template <int... Groups>
SHA_TARGET inline void SHA1AllRounds(const uint8_t *data, __m128i byteSwap, __m128i &abcd,
                                     __m128i &previous, __m128i e0,
                                     std::integer_sequence<int, Groups...>) {
  __m128i words[4];
  (SHA1Rounds<Groups>(data, byteSwap, words, abcd, previous, e0), ...);
}

SHA_TARGET void SHA1BlocksShaNi(uint32_t state[5], const uint8_t *data, size_t blockCount) {
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blockCount != 0; blockCount--, data += 64) {
    const __m128i abcdSaved = abcd;
    __m128i previous = abcd;
    SHA1AllRounds(data, byteSwap, abcd, previous, e0, std::make_integer_sequence<int, 20>());
    e0 = _mm_sha1nexte_epu32(previous, e0);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace

void CryptoSHA1Blocks(uint32_t state[5], const uint8_t *data, size_t blockCount) {
  if (CryptoHaveShaInstructions() && !sha1PortableOnly.load(std::memory_order_relaxed)) {
    SHA1BlocksShaNi(state, data, blockCount);
    return;
  }
  for (; blockCount != 0; blockCount--, data += 64) {
    SHA1Transform(state, data);
  }
}

void CryptoSHA1SetPortableOnly(bool portableOnly) {
  sha1PortableOnly.store(portableOnly, std::memory_order_relaxed);
}
