/*
 * SHA-1 against the FIPS 180-1 vectors and padding boundaries; the random generators.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hexText.h"
#include "random.h"
#include "sha1.h"
#include "util.h"

namespace {

// Hashes message in pieces of chunk bytes, the last one shorter if need be: 65 bytes with chunk 63
// give 63 and 2. An empty message makes no update call at all. chunk must not be 0, or the offset
// would not advance.
std::string Sha1Of(const std::string &message, size_t chunk) {
  SHA1Context context;
  SHA1Init(&context);
  for (size_t offset = 0; offset < message.size(); offset += chunk) {
    size_t length = std::min(chunk, message.size() - offset);
    SHA1Update(&context, reinterpret_cast<const uint8_t *>(message.data()) + offset,
               static_cast<uint32_t>(length));
  }
  uint8_t digest[SHA1_HASH_LEN];
  SHA1Final(digest, &context);
  return ToHex(digest, sizeof digest);
}

struct DigestCase {
  std::string message;
  const char *digest;
};

// Padding needs one marker byte and an 8-byte length: 55 + 9 fills a 64-byte block exactly, while
// 56 + 9 runs into another. The chunk sizes split a block, match it or, with 1000, pass the whole
// message at once.
TEST(Sha1Test, MatchesStandardVectorsWhateverTheChunking) {
  const DigestCase cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      // Padding boundaries: 55 bytes leave room for the length, 56 and 64 do not.
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
  };
  for (const DigestCase &testCase : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{1000}}) {
      EXPECT_EQ(Sha1Of(testCase.message, chunk), testCase.digest)
          << "length " << testCase.message.size() << " chunk " << chunk;
    }
  }
}

TEST(Sha1Test, MillionAs) {
  // The first run ends with a piece of 576 bytes, after 244 of 4096; the second passes 15625 whole
  // blocks in one call.
  EXPECT_EQ(Sha1Of(std::string(1000000, 'a'), 4096), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(Sha1Of(std::string(1000000, 'a'), 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1Test, UnalignedInputAndWipedContext) {
  alignas(8) uint8_t storage[200];
  memset(storage, 'a', sizeof storage);
  SHA1Context context;
  SHA1Init(&context);
  // 130 = 2 * 64 + 2, so two bytes are left for the final step.
  SHA1Update(&context, storage + 3, 130);  // odd address, two whole blocks from caller data
  uint8_t digest[SHA1_HASH_LEN];
  SHA1Final(digest, &context);
  EXPECT_EQ(ToHex(digest, sizeof digest), Sha1Of(std::string(130, 'a'), 130));

  // SHA1Final must zero the whole context, so that no trace of the message stays in it.
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&context);
  for (size_t index = 0; index < sizeof context; index++) {
    ASSERT_EQ(bytes[index], 0) << "byte " << index;
  }
}

// The words of the state that seed 0 yields, since a word xor 0 is unchanged.
constexpr uint32_t kSeedTable[25] = {
    0x95f24dab, 0x0b685215, 0xe76ccae7, 0xaf3ec239, 0x715fad23, 0x24a590ad, 0x69e4b5ef,
    0xbf456141, 0x96bc1b7b, 0xa7bdf825, 0xc1de75b7, 0x8858a9c9, 0x2da87693, 0xb657f9dd,
    0xffdc8a9f, 0x8121da71, 0x8b823ecb, 0x885d05f5, 0x4e20cd47, 0x5a9ad5d9, 0x512c0c03,
    0xea857ccd, 0x4cc1d30f, 0x8891a8a1, 0xa6b7aadb,
};

TEST(RandomTest, NewStateXorsTheSeedIntoTheTable) {
  for (uint32_t seed : {0u, 0xdeadbeefu}) {
    RandomState *state = Random_NewState(seed);
    ASSERT_NE(state, nullptr);
    for (int index = 0; index < 25; index++) {
      EXPECT_EQ(state->x[index], seed ^ kSeedTable[index]);
    }
    // These starting values make the first call step i round to 0 and j to 7.
    EXPECT_EQ(state->i, 24u);
    EXPECT_EQ(state->j, 6u);
    free(state);
  }
}

// A call advances both indices, then writes the new word to the slot after i. In the first call
// x[0] >> 1 is 0x4af926d5; xor x[7] gives 0xf5bc4794, and xor the constant gives 0x7b0397bc. The
// value returned is not the stored word.
TEST(RandomTest, NextStepsTheIndicesAndStoresIntoTheFollowingSlot) {
  RandomState *state = Random_NewState(0);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(Random_Next(state), 0x33c2a07eu);
  EXPECT_EQ(state->i, 0u);
  EXPECT_EQ(state->j, 7u);
  EXPECT_EQ(state->x[0], kSeedTable[0]);  // x[i] itself is left alone
  EXPECT_EQ(state->x[1], 0x7b0397bcu);    // (x[0] >> 1) ^ x[7] ^ 0x8ebfd028
  const uint32_t expected[] = {0x6977b9d2, 0x2457c108, 0xb0e57555, 0x9246d957};
  for (uint32_t value : expected) {
    EXPECT_EQ(Random_Next(state), value);
  }
  // Wrapping: after i reaches 24 the value goes into x[0].
  for (int step = 5; step < 25; step++) {
    Random_Next(state);
  }
  // i is 0 after the first call, so 5 + 20 calls bring it to 24.
  EXPECT_EQ(state->i, 24u);
  uint32_t before = state->x[0];
  Random_Next(state);
  EXPECT_EQ(state->i, 0u);
  EXPECT_NE(state->x[1], before);
  free(state);
}

// Two implementations of the same generator run side by side, each fed its own last value. From 1
// the first two are 16807 and 16807 * 16807 = 282475249.
TEST(RandomTest, MinimalStandardSequences) {
  // Park and Miller: from 1 the 10,000th value is 1043618065.
  const uint32_t firstValues[] = {16807, 282475249, 1622650073, 984943658, 1144108930};
  uint32_t viaRandom = 1;
  uint32_t viaUtil = 1;
  for (int step = 0; step < 10000; step++) {
    viaRandom = Random_MinStdNext(viaRandom);
    viaUtil = Util_MinStdRandom(viaUtil);
    if (step < 5) {
      EXPECT_EQ(viaRandom, firstValues[step]);
    }
    ASSERT_EQ(viaRandom, viaUtil) << "step " << step;
  }
  EXPECT_EQ(viaRandom, 1043618065u);
  EXPECT_EQ(Util_MinStdRandom(0x7FFFFFFE), 2147466840u);  // 16807 * -1 mod (2^31 - 1)
}

TEST(RandomTest, CryptoFillsTheBuffer) {
  // A request for no bytes succeeds even with a null buffer.
  EXPECT_TRUE(Random_Crypto(0, nullptr));
  uint8_t first[64] = {};
  uint8_t second[64] = {};
  ASSERT_TRUE(Random_Crypto(sizeof first, first));
  ASSERT_TRUE(Random_Crypto(sizeof second, second));
  // Two random 64-byte fills agree by chance once in 2^512, so equality would point to a buffer
  // left unfilled.
  EXPECT_NE(memcmp(first, second, sizeof first), 0);
  std::vector<uint8_t> large(1 << 20);
  EXPECT_TRUE(Random_Crypto(large.size(), large.data()));
}

}  // namespace
