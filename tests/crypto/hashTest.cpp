// Hashes and keyed hashes: published vectors, OpenSSL as an independent reference, saved states.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../../lib/crypto/cryptoInt.h"
#include "crypto.h"
#include "hexText.h"
#include "ssl.h"

namespace {

// Hashes the data in one call and returns the digest as hex, the reference value for the vector
// and saved-state tests. The buffer is sized from the hash itself, because the compute call
// refuses any other output size. The check is an EXPECT since gtest's ASSERT macros can't be used
// in a function that returns a value.
std::string Digest(const CryptoHash *hash, const std::string &data) {
  std::vector<uint8_t> output(CryptoHash_GetOutputSize(hash));
  EXPECT_EQ(CryptoHash_Compute(hash, data.data(), data.size(), output.data(), output.size()),
            CRYPTO_ERROR_SUCCESS);
  return ToHex(output.data(), output.size());
}

TEST(CryptoErrorTest, TextsWithAndWithoutTheirIds) {
  // The message form carries an id in front of the English text, and the plain form gives the text
  // alone.
  EXPECT_STREQ(CryptoError_ToMsgString(CRYPTO_ERROR_BAD_BUFFER_SIZE),
               "@&!*@*@(msg.crypto.buffer)Input or output buffer invalid size");
  EXPECT_STREQ(CryptoError_ToString(CRYPTO_ERROR_SUCCESS), "The operation completed successfully");
  EXPECT_STREQ(CryptoError_ToString(CRYPTO_ERROR_BAD_PASSWORD), "Incorrect password supplied");
  EXPECT_STREQ(CryptoError_ToString(CRYPTO_ERROR_LOCK_FAILURE), "Locking failure");
  // Numbers with no text of their own must still give a usable string. Both 13 and the negative -1
  // fall back to the unknown-error text, so a lookup has to handle values on either side of the
  // known range.
  EXPECT_STREQ(CryptoError_ToMsgString(static_cast<CryptoError>(13)),
               "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error");
  EXPECT_STREQ(CryptoError_ToString(static_cast<CryptoError>(13)), "Unknown cryptographic error");
  EXPECT_STREQ(CryptoError_ToString(static_cast<CryptoError>(-1)), "Unknown cryptographic error");
}

TEST(CryptoHashTest, RegistryMatchesNamesExactly) {
  const CryptoHash *hash;
  ASSERT_EQ(CryptoHash_FromString("SHA-256", &hash), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(hash, CryptoHash_SHA_256);
  EXPECT_STREQ(CryptoHash_GetName(hash), "SHA-256");
  EXPECT_EQ(CryptoHash_GetBlockSize(hash), 64u);
  EXPECT_EQ(CryptoHash_GetOutputSize(hash), 32u);
  ASSERT_EQ(CryptoHash_FromString("SHA-1", &hash), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(CryptoHash_GetOutputSize(hash), 20u);
  // Lookup is case-sensitive, and a failed one overwrites the caller's pointer with null. The
  // variable still held SHA-1 from the lookup before, so the null can only come from this call.
  EXPECT_EQ(CryptoHash_FromString("sha-1", &hash), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
  EXPECT_EQ(hash, nullptr);

  const CryptoKeyedHash *keyedHash;
  // The truncated variant reports its own size, 128 bits or 16 bytes, and not the 20 bytes of the
  // SHA-1 beneath it.
  ASSERT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-1-128", &keyedHash), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(CryptoKeyedHash_GetOutputSize(keyedHash), 16u);
  EXPECT_EQ(CryptoKeyedHash_FromString("hmac-sha-256", &keyedHash), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
  EXPECT_EQ(keyedHash, nullptr);

  const CryptoPass2Key *pass2Key;
  ASSERT_EQ(CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pass2Key), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(pass2Key, CryptoPass2Key_PBKDF2_HMAC_SHA_1);
  // The beginning of a registered name is not a match.
  EXPECT_EQ(CryptoPass2Key_FromString("PBKDF2", &pass2Key), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
}

// Both paths of each hash (the processor's instructions where present, and the portable code).
class CryptoHashVectorTest : public ::testing::TestWithParam<bool> {
 protected:
  // A parameter of true forces the portable code, and false leaves the choice of path to the
  // library. The switches take no context, so they affect every hash computed until they are set
  // again.
  void SetUp() override {
    CryptoSHA1SetPortableOnly(GetParam());
    CryptoSHA256SetPortableOnly(GetParam());
  }
  // Restores the default choice so that a portable run doesn't change the path used by tests that
  // follow. gtest calls this even when an assertion ended the test body early.
  void TearDown() override {
    CryptoSHA1SetPortableOnly(false);
    CryptoSHA256SetPortableOnly(false);
  }
};

TEST_P(CryptoHashVectorTest, PublishedVectors) {
  struct Case {
    const CryptoHash *hash;
    std::string data;
    const char *digest;
  };
  // This is 56 bytes long. Padding adds at least one marker byte and an eight-byte length, so 56 +
  // 9 = 65 no longer fits in one 64-byte block and a second one is needed.
  const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // One million bytes are exactly 15625 blocks of 64, so the padding ends up in a block of its
  // own.
  const std::string millionA(1000000, 'a');
  const Case cases[] = {
      {CryptoHash_SHA_1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {CryptoHash_SHA_1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {CryptoHash_SHA_1, twoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {CryptoHash_SHA_1, millionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {CryptoHash_SHA_256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {CryptoHash_SHA_256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {CryptoHash_SHA_256, twoBlocks,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {CryptoHash_SHA_256, millionA,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Digest(c.hash, c.data), c.digest) << c.hash->name << " of " << c.data.size();
  }
}

TEST_P(CryptoHashVectorTest, AgreesWithOpenSSLOverLengthsAndPieces) {
  SSL_Init(nullptr, nullptr, nullptr);
  // The fixed seed gives the same bytes on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  std::vector<uint8_t> data(1100);
  for (uint8_t &byte : data) {
    byte = static_cast<uint8_t>(random());
  }
  struct Pair {
    const CryptoHash *hash;
    const EVP_MD *md;
  } pairs[] = {{CryptoHash_SHA_1, EVP_sha1()}, {CryptoHash_SHA_256, EVP_sha256()}};
  for (const Pair &pair : pairs) {
    // The lengths sit on both sides of the padding limits. With 55 bytes, 55 + 9 = 64 still fits
    // one block, while 56 needs another; 119 and 120 do the same for two blocks. The values around
    // 64 and 128 test full blocks, and 0 finishes a context that never received an update.
    for (size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 129, 1000, 1100}) {
      EVP_MD_CTX *md = EVP_MD_CTX_new();
      uint8_t expected[32];
      unsigned expectedLength;
      EVP_DigestInit(md, pair.md);
      EVP_DigestUpdate(md, data.data(), length);
      EVP_DigestFinal(md, expected, &expectedLength);
      EVP_MD_CTX_free(md);

      // Pieces of uneven sizes cross the block boundaries at every offset.
      CryptoHashContext *context = CryptoHash_Create(pair.hash);
      ASSERT_NE(context, nullptr);
      // Piece sizes run 1, 4, 13, 40, 50, 9 and so on. The remainder plus one keeps them between 1
      // and 71, so the loop always advances. For length 65 the first four pieces cover 58 bytes
      // and the fifth, 50, is cut to the remaining 7. The position then passes the length, which
      // ends the loop.
      for (size_t done = 0, piece = 1; done < length; done += piece, piece = piece * 3 % 71 + 1) {
        CryptoHash_Update(context, data.data() + done, std::min(piece, length - done));
      }
      uint8_t actual[32];
      // OpenSSL's reported length, 20 or 32, is also the output size requested here, so a
      // differing digest size fails before any bytes are compared.
      ASSERT_EQ(CryptoHash_Final(context, actual, expectedLength), CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(ToHex(actual, expectedLength), ToHex(expected, expectedLength))
          << pair.hash->name << " of " << length;
    }
  }
  SSL_Exit();
}

// Runs each test of the fixture twice and names the runs by path, so a failure shows which
// implementation was in use.
INSTANTIATE_TEST_SUITE_P(Paths, CryptoHashVectorTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Portable" : "Default"; });

TEST(CryptoHashTest, SavedStateResumesInANewContext) {
  for (const CryptoHash *hash : {CryptoHash_SHA_1, CryptoHash_SHA_256}) {
    const std::string data = "The quick brown fox jumps over the lazy dog, twice over, and again";
    CryptoHashContext *first = CryptoHash_Create(hash);
    // The split leaves a partly filled block in the context: 37 of the 66 bytes go in first. The
    // other 29 complete the 64-byte block in the second context and leave 2 over, so the buffered
    // bytes must survive the transfer as well as the running hash.
    CryptoHash_Update(first, data.data(), 37);
    uint8_t *state;
    size_t stateLength;
    ASSERT_EQ(CryptoHash_GetState(first, &state, &stateLength), CRYPTO_ERROR_SUCCESS);
    // Pins the saved size for each hash, so a change to the state's layout shows up here.
    EXPECT_EQ(stateLength, hash == CryptoHash_SHA_1 ? 92u : 104u);
    // Ends the first context without asking for a digest. The saved state is used after this, so
    // it must not depend on the context it came from.
    EXPECT_EQ(CryptoHash_Final(first, nullptr, 0), CRYPTO_ERROR_BAD_BUFFER_SIZE);

    CryptoHashContext *second = CryptoHash_Create(hash);
    // A state one byte short is refused, and the context must remain usable, because the next call
    // loads the full state into it.
    EXPECT_EQ(CryptoHash_SetState(second, state, stateLength - 1), CRYPTO_ERROR_BAD_BUFFER_SIZE);
    ASSERT_EQ(CryptoHash_SetState(second, state, stateLength), CRYPTO_ERROR_SUCCESS);
    // The caller owns the saved state and releases it with free. Doing so before the next update
    // also requires the second context to have its own copy.
    free(state);
    CryptoHash_Update(second, data.data() + 37, data.size() - 37);
    uint8_t output[32];
    ASSERT_EQ(CryptoHash_Final(second, output, hash->outputSize), CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(output, hash->outputSize), Digest(hash, data)) << hash->name;
  }
}

TEST(CryptoHashTest, WrongOutputSizeFailsAndStillFreesTheContext) {
  // Starts as zeros so that the later comparison with 40 zero digits can show the buffer was left
  // alone.
  uint8_t output[20] = {};
  CryptoHashContext *context = CryptoHash_Create(CryptoHash_SHA_1);
  CryptoHash_Update(context, "abc", 3);
  // A short buffer is an error, not a request for a truncated digest.
  EXPECT_EQ(CryptoHash_Final(context, output, 16), CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_EQ(ToHex(output, sizeof output), std::string(40, '0'));  // nothing written
  EXPECT_EQ(CryptoHash_Compute(CryptoHash_SHA_256, "abc", 3, output, 20),
            CRYPTO_ERROR_BAD_BUFFER_SIZE);

  CryptoKeyedHashContext *keyed =
      CryptoKeyedHash_Create(CryptoKeyedHash_HMAC_SHA_1, reinterpret_cast<const uint8_t *>("k"), 1);
  // The size must match exactly, so 32 bytes for a 20-byte MAC is refused just like a buffer that
  // is too small.
  EXPECT_EQ(CryptoKeyedHash_Final(keyed, output, 32), CRYPTO_ERROR_BAD_BUFFER_SIZE);
  // The sanitizer build reports any context left behind.
}

// One keyed-hash vector. The algorithm is held by name so that each row also goes through the
// registry, and the key is held as bytes because most keys are not text.
struct HMACCase {
  const char *name;
  std::vector<uint8_t> key;
  std::string data;
  const char *mac;
};

std::vector<uint8_t> Repeat(uint8_t byte, size_t count) {
  return std::vector<uint8_t>(count, byte);
}

std::vector<uint8_t> Text(const std::string &text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(CryptoKeyedHashTest, RFCVectors) {
  // The key bytes 0x01 to 0x19, used by one vector of each hash.
  std::vector<uint8_t> counting;
  for (int byte = 1; byte <= 25; byte++) {
    counting.push_back(static_cast<uint8_t>(byte));
  }
  const std::string dd(50, '\xdd');
  const std::string cd(50, '\xcd');
  // Keys of 80 and 131 bytes exceed the 64-byte block and take the path that hashes the key first;
  // the others are used directly. The HMAC-SHA-1-128 row expects the first 16 bytes of the full
  // HMAC-SHA-1 result for the same key and data.
  const HMACCase cases[] = {
      // RFC 2202
      {"HMAC-SHA-1", Repeat(0x0b, 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"HMAC-SHA-1", Text("Jefe"), "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"HMAC-SHA-1", Repeat(0xaa, 20), dd, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"HMAC-SHA-1", counting, cd, "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"HMAC-SHA-1", Repeat(0x0c, 20), "Test With Truncation",
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"HMAC-SHA-1", Repeat(0xaa, 80), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"HMAC-SHA-1", Repeat(0xaa, 80),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {"HMAC-SHA-1-128", Repeat(0x0c, 20), "Test With Truncation",
       "4c1a03424b55e07fe7f27be1d58bb932"},
      // RFC 4231
      {"HMAC-SHA-256", Repeat(0x0b, 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"HMAC-SHA-256", Text("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"HMAC-SHA-256", Repeat(0xaa, 20), dd,
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"HMAC-SHA-256", counting, cd,
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"HMAC-SHA-256", Repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"HMAC-SHA-256", Repeat(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const HMACCase &c : cases) {
    const CryptoKeyedHash *keyedHash;
    ASSERT_EQ(CryptoKeyedHash_FromString(c.name, &keyedHash), CRYPTO_ERROR_SUCCESS);
    std::vector<uint8_t> mac(CryptoKeyedHash_GetOutputSize(keyedHash));
    ASSERT_EQ(CryptoKeyedHash_Compute(keyedHash, c.key.data(), c.key.size(), c.data.data(),
                                      c.data.size(), mac.data(), mac.size()),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(mac.data(), mac.size()), c.mac) << c.name << " / " << c.data;
  }
}

TEST(CryptoKeyedHashTest, LongKeysPiecesAndTruncationAgree) {
  SSL_Init(nullptr, nullptr, nullptr);
  std::mt19937 random(11);
  // Key lengths surround the 64-byte block: 64 is the longest key used as it is, and 65 the
  // shortest that is hashed first. For 0 the vector is empty and its data pointer may be null, so
  // an empty key must work that way too.
  for (size_t keyLength : {0, 1, 63, 64, 65, 200}) {
    std::vector<uint8_t> key(keyLength);
    std::vector<uint8_t> data(300);
    for (uint8_t &byte : key) byte = static_cast<uint8_t>(random());
    for (uint8_t &byte : data) byte = static_cast<uint8_t>(random());

    struct Pair {
      const char *name;
      const EVP_MD *md;
    } pairs[] = {{"HMAC-SHA-1", EVP_sha1()}, {"HMAC-SHA-256", EVP_sha256()}};
    for (const Pair &pair : pairs) {
      const CryptoKeyedHash *keyedHash;
      ASSERT_EQ(CryptoKeyedHash_FromString(pair.name, &keyedHash), CRYPTO_ERROR_SUCCESS);
      size_t size = CryptoKeyedHash_GetOutputSize(keyedHash);
      uint8_t expected[32];
      unsigned expectedLength;
      HMAC(pair.md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), expected,
           &expectedLength);
      ASSERT_EQ(expectedLength, size);

      // The pieces add up to the whole buffer, 1 + 0 + 150 + 149 = 300 bytes. The empty one in the
      // middle must not affect the MAC or end the list early.
      struct iovec pieces[] = {
          {data.data(), 1}, {data.data() + 1, 0}, {data.data() + 1, 150}, {data.data() + 151, 149}};
      uint8_t fromList[32];
      ASSERT_EQ(
          CryptoKeyedHash_ComputeList(keyedHash, key.data(), key.size(), pieces, 4, fromList, size),
          CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(ToHex(fromList, size), ToHex(expected, size)) << pair.name << " " << keyLength;

      // A key longer than the block equals its digest as the key.
      if (keyLength > 64) {
        // The MAC is as long as the digest of the underlying hash, so a size of 20 identifies
        // SHA-1 and 32 SHA-256. The same size therefore serves for the key's digest below.
        const CryptoHash *hash = size == 20 ? CryptoHash_SHA_1 : CryptoHash_SHA_256;
        uint8_t keyDigest[32];
        ASSERT_EQ(CryptoHash_Compute(hash, key.data(), key.size(), keyDigest, size),
                  CRYPTO_ERROR_SUCCESS);
        uint8_t viaDigest[32];
        ASSERT_EQ(CryptoKeyedHash_Compute(keyedHash, keyDigest, size, data.data(), data.size(),
                                          viaDigest, size),
                  CRYPTO_ERROR_SUCCESS);
        EXPECT_EQ(ToHex(viaDigest, size), ToHex(expected, size));
      }
    }

    // Truncation must keep the leading bytes: for every key length, the 16-byte MAC has to equal
    // the first 16 of the 20 bytes computed by the full HMAC-SHA-1.
    const CryptoKeyedHash *truncated;
    ASSERT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-1-128", &truncated), CRYPTO_ERROR_SUCCESS);
    uint8_t full[20];
    uint8_t shortMac[16];
    ASSERT_EQ(CryptoKeyedHash_Compute(CryptoKeyedHash_HMAC_SHA_1, key.data(), key.size(),
                                      data.data(), data.size(), full, sizeof full),
              CRYPTO_ERROR_SUCCESS);
    ASSERT_EQ(CryptoKeyedHash_Compute(truncated, key.data(), key.size(), data.data(), data.size(),
                                      shortMac, sizeof shortMac),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(shortMac, 16), ToHex(full, 16));
  }
  SSL_Exit();
}

}  // namespace
