/*
 * SHA-256 compression (FIPS 180-2), portable and with the processor's SHA extensions.
 */
#include <cpuid.h>
#include <immintrin.h>

#include <atomic>

#include "cryptoInt.h"
#include "endianness.h"

namespace {

// One constant per round. The portable code reads them singly, the SHA-instruction code four at a
// time.
constexpr uint32_t sha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Overrides the processor check in CryptoSHA256Blocks; while false, detection decides.
std::atomic<bool> sha256PortableOnly{false};

// bits must be 1 to 31, since 0 would shift by 32, which is undefined for a 32-bit value.
inline uint32_t RotateRight(uint32_t value, unsigned bits) {
  return (value >> bits) | (value << (32 - bits));
}

// Reads 64 bytes per block and updates the state in place; with a count of 0 the state is
// unchanged.
void SHA256BlocksPortable(uint32_t state[8], const uint8_t *data, size_t blockCount) {
  for (; blockCount != 0; blockCount--, data += 64) {
    uint32_t schedule[64];
    for (int index = 0; index < 16; index++) {
      // Message words are big-endian: the bytes 61 62 63 80 load as 0x61626380.
      schedule[index] = Endian_LoadBE32(data + 4 * index);
    }
    for (int index = 16; index < 64; index++) {
      uint32_t w15 = schedule[index - 15];
      uint32_t w2 = schedule[index - 2];
      uint32_t s0 = RotateRight(w15, 7) ^ RotateRight(w15, 18) ^ (w15 >> 3);
      uint32_t s1 = RotateRight(w2, 17) ^ RotateRight(w2, 19) ^ (w2 >> 10);
      // Word 16, for example, is built from words 0, 1, 9 and 14. Sums wrap modulo 2^32, as
      // SHA-256 requires.
      schedule[index] = schedule[index - 16] + s0 + schedule[index - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int round = 0; round < 64; round++) {
      uint32_t s1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
      uint32_t choice = (e & f) ^ (~e & g);
      uint32_t t1 = h + s1 + choice + sha256RoundConstants[round] + schedule[round];
      uint32_t s0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
      uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      uint32_t t2 = s0 + majority;
      // The shift runs from h down to a so that each variable takes its neighbour's old value; t1
      // and t2 were computed beforehand for the same reason.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding to the old state, not replacing it, chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    // The schedule contains the message itself, which can be key material, as when HMACInit hashes
    // its padded key.
    CryptoWipe(schedule, sizeof schedule);
  }
}

/* The state is kept as ABEF and CDGH halves, the layout the SHA instructions work on. */
__attribute__((target("sha,sse4.1,ssse3"))) void SHA256BlocksShaNi(uint32_t state[8],
                                                                   const uint8_t *data,
                                                                   size_t blockCount) {
  // Reverses the bytes within each 32-bit lane, the vector counterpart of Endian_LoadBE32.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[4]));
  // Vector names list the lanes from highest to lowest, so a load that puts state[0] in the lowest
  // lane is called dcba.
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; blockCount != 0; blockCount--, data += 64) {
    const __m128i abefSaved = abef;
    const __m128i cdghSaved = cdgh;
    __m128i words[4];
#pragma GCC unroll 16
    // Each step does four rounds. The words array is a ring holding the latest 16 schedule words,
    // four per entry.
    for (int step = 0; step < 16; step++) {
      if (step < 4) {
        words[step] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * step)), byteSwap);
      }
      __m128i current = words[step % 4];
      __m128i message = _mm_add_epi32(
          current,
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(&sha256RoundConstants[4 * step])));
      // Two rounds use the low two lanes of message. The result is the new ABEF, and the old ABEF
      // serves as the new CDGH, so the variables swap roles until the second call swaps them back.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      // Completes the group for the next step: step 3 produces words 16 to 19 and step 14 the
      // last, 60 to 63. It must precede the msg1 update below, because it reads the entry that
      // update overwrites.
      if (step >= 3 && step <= 14) {
        __m128i &next = words[(step + 1) % 4];
        next = _mm_add_epi32(next, _mm_alignr_epi8(current, words[(step + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, current);
      }
      // Moves the upper two words to the low lanes, where the next two rounds read them.
      message = _mm_shuffle_epi32(message, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
      // Starts the group needed three steps later. Step 1 turns words 0 to 3 into the first part
      // of words 16 to 19, and after step 12 no further group is needed.
      if (step >= 1 && step <= 12) {
        __m128i &previous = words[(step + 3) % 4];
        previous = _mm_sha256msg1_epu32(previous, current);
      }
    }
    abef = _mm_add_epi32(abef, abefSaved);
    cdgh = _mm_add_epi32(cdgh, cdghSaved);
  }

  // Undoes the rearrangement made before the loop, so that the state is stored in plain a to h
  // order.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[0]), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[4]), hgfe);
}

}  // namespace

bool CryptoHaveShaInstructions(void) {
  // The processor is queried once, on the first call; C++ makes this initialization safe between
  // threads.
  static const bool present = [] {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
      return false;
    }
    // Extracted now because the next query overwrites ebx.
    bool sha = (ebx & (1u << 29)) != 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
      return false;
    }
    bool sse41 = (ecx & (1u << 19)) != 0;
    bool ssse3 = (ecx & (1u << 9)) != 0;
    // All three are required, as the accelerated functions are compiled for SHA, SSE4.1 and SSSE3
    // together and would hit illegal instructions otherwise.
    return sha && sse41 && ssse3;
  }();
  return present;
}

// Both routes compute the same result on the same state layout, so the choice can differ from one
// call to the next.
void CryptoSHA256Blocks(uint32_t state[8], const uint8_t *data, size_t blockCount) {
  if (CryptoHaveShaInstructions() && !sha256PortableOnly.load(std::memory_order_relaxed)) {
    SHA256BlocksShaNi(state, data, blockCount);
  } else {
    SHA256BlocksPortable(state, data, blockCount);
  }
}

// Passing false only returns the choice to detection; it cannot force the SHA instructions on.
void CryptoSHA256SetPortableOnly(bool portableOnly) {
  sha256PortableOnly.store(portableOnly, std::memory_order_relaxed);
}
