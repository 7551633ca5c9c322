/*
 * Random numbers: bytes from the kernel's generator, the TT800 sequence and the
 * minimal-standard generator.
 */
#include "random.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

// The initial state of TT800 (Matsumoto and Kurita).
constexpr uint32_t kSeedTable[25] = {
    0x95f24dab, 0x0b685215, 0xe76ccae7, 0xaf3ec239, 0x715fad23, 0x24a590ad, 0x69e4b5ef,
    0xbf456141, 0x96bc1b7b, 0xa7bdf825, 0xc1de75b7, 0x8858a9c9, 0x2da87693, 0xb657f9dd,
    0xffdc8a9f, 0x8121da71, 0x8b823ecb, 0x885d05f5, 0x4e20cd47, 0x5a9ad5d9, 0x512c0c03,
    0xea857ccd, 0x4cc1d30f, 0x8891a8a1, 0xa6b7aadb,
};

}  // namespace

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
/* Fuzzing builds only, never a product: one fixed sequence in place of the kernel's generator,
 * so that keys, identifiers and names made while fuzzing are the same on every run and a run
 * with the fuzzer's fixed seed explores the same inputs each time. */
bool Random_Crypto(size_t size, void *buffer) {
  static std::atomic<uint64_t> counter{0x6F7374726566757AULL};
  uint8_t *cursor = static_cast<uint8_t *>(buffer);
  uint64_t state = 0;
  for (size_t done = 0; done < size; done++) {
    if (done % 8 == 0) {
      state = counter.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;  // SplitMix64
    }
    uint64_t mixed = state;
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ULL;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBULL;
    mixed ^= mixed >> 31;
    cursor[done] = static_cast<uint8_t>(mixed >> (8 * (done % 8)));
  }
  return true;
}
#else
bool Random_Crypto(size_t size, void *buffer) {
  int device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (device == -1) {
    return false;
  }
  uint8_t *cursor = static_cast<uint8_t *>(buffer);
  while (size > 0) {
    ssize_t bytesRead = read(device, cursor, size);
    if (bytesRead == 0) {
      close(device);
      return false;
    }
    if (bytesRead < 0) {
      if (errno == EINTR) {
        continue;
      }
      close(device);
      return false;
    }
    cursor += bytesRead;
    size -= static_cast<size_t>(bytesRead);
  }
  return close(device) == 0;
}
#endif

RandomState *Random_NewState(uint32_t seed) {
  // Plain allocation: callers handle the failure themselves.
  RandomState *state = static_cast<RandomState *>(malloc(sizeof(RandomState)));
  if (state == nullptr) {
    return nullptr;
  }
  for (int index = 0; index < 25; index++) {
    state->x[index] = seed ^ kSeedTable[index];
  }
  state->i = 24;
  state->j = 6;
  return state;
}

uint32_t Random_Next(RandomState *state) {
  state->i = state->i == 24 ? 0 : state->i + 1;
  state->j = state->j == 24 ? 0 : state->j + 1;
  uint32_t y = state->x[state->i];
  uint32_t value = (y >> 1) ^ state->x[state->j];
  if ((y & 1) != 0) {
    value ^= 0x8ebfd028;
  }
  state->x[state->i == 24 ? 0 : state->i + 1] = value;
  value ^= (value << 7) & 0x2b5b2500;
  value ^= (value << 15) & 0xdb8b0000;
  value ^= value >> 16;
  return value;
}

uint32_t Random_MinStdNext(uint32_t previous) {
  // 16807 * 2 puts the 2^31 boundary at the word boundary: t = high + (low >> 1) is the
  // product modulo 2^31 - 1, up to one final fold.
  uint64_t product = uint64_t{previous} * 33614;
  uint32_t result = static_cast<uint32_t>(product >> 32) + (static_cast<uint32_t>(product) >> 1);
  if (static_cast<int32_t>(result) <= 0) {
    result = (result & 0x7fffffff) + 1;
  }
  return result;
}
