/*
 * Checks AES keys against published single-block and CBC vectors, then the rules around them:
 * sizes, padding, generated keys, sharing between threads and cipher names. The vector tests take
 * hex text from tables, turn it into a key and buffers, encrypt, compare and decrypt back. CBC
 * calls read the IV and overwrite it with the last ciphertext block, so a test either resets it to
 * start over or passes it on to continue a chain. Error tests fill their outputs with nonzero
 * values first, so that a cleared result is evidence of what the call wrote.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "cryptoKeyTestSupport.h"

namespace {

struct BlockVector {
  const char *cipher;
  const char *key;
  const char *plaintext;
  const char *ciphertext;
};

// FIPS-197 appendix C and SP 800-38A F.1.1 (ECB-AES128, first block).
const BlockVector kBlockVectors[] = {
    {"AES-128", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c", "6bc1bee22e409f96e93d7e117393172a",
     "3ad77bb40d7a3660a89ecaf32466ef97"},
};

// googletest finds this function by the argument's type, so it has to stay in the same namespace
// as the struct. Without it a failing case would be printed as the raw bytes of its pointers.
void PrintTo(const BlockVector &vector, std::ostream *out) {
  *out << vector.cipher << " key " << vector.key;
}

class AesBlock : public ::testing::TestWithParam<BlockVector> {};

TEST_P(AesBlock, EncryptsAndDecryptsThePublishedVector) {
  const BlockVector &vector = GetParam();
  KeyPtr key = MakeKey(vector.cipher, FromHex(vector.key));
  ASSERT_NE(nullptr, key);
  Bytes plaintext = FromHex(vector.plaintext);
  Bytes out(16);
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKey_EncryptBlock(key.get(), plaintext.data(), out.data(), out.size()));
  EXPECT_EQ(FromHex(vector.ciphertext), out);
  // Decrypting into the buffer being read checks in-place use, and starting from the produced
  // ciphertext makes this a full round trip.
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKey_DecryptBlock(key.get(), out.data(), out.data(), out.size()));
  EXPECT_EQ(plaintext, out);
}

INSTANTIATE_TEST_SUITE_P(Fips197, AesBlock, ::testing::ValuesIn(kBlockVectors));

// SP 800-38A F.2.1 and F.2.5: four blocks, IV 000102..0f.
const char kCbcPlaintext[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char kCbcIV[] = "000102030405060708090a0b0c0d0e0f";

struct CbcVector {
  const char *cipher;
  const char *key;
  const char *ciphertext;
};

const CbcVector kCbcVectors[] = {
    {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// A second overload is needed because each vector type is printed through its own function.
void PrintTo(const CbcVector &vector, std::ostream *out) {
  *out << vector.cipher << " key " << vector.key;
}

class AesCbc : public ::testing::TestWithParam<CbcVector> {};

TEST_P(AesCbc, MatchesSp800_38AAndLeavesTheLastCipherBlockInTheIV) {
  const CbcVector &vector = GetParam();
  KeyPtr key = MakeKey(vector.cipher, FromHex(vector.key));
  Bytes plaintext = FromHex(kCbcPlaintext);
  Bytes expected = FromHex(vector.ciphertext);
  Bytes iv = FromHex(kCbcIV);
  Bytes out(plaintext.size());
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_CBCEncrypt(key.get(), iv.data(), iv.size(),
                                                       plaintext.data(), out.data(), out.size()));
  EXPECT_EQ(expected, out);
  // The IV is an output as well: after four blocks it holds bytes 48 to 63 of the ciphertext.
  EXPECT_EQ(Bytes(expected.end() - 16, expected.end()), iv);

  // In place, decrypting continues the chain the same way.
  iv = FromHex(kCbcIV);
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKey_CBCDecrypt(key.get(), iv.data(), iv.size(), out.data(), out.data(), 32));
  // The second half decrypts correctly only because the first call left ciphertext block 2 in iv.
  // By now that block can no longer be read from out, where plaintext has replaced it.
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_CBCDecrypt(key.get(), iv.data(), iv.size(),
                                                       out.data() + 32, out.data() + 32, 32));
  EXPECT_EQ(plaintext, out);
  EXPECT_EQ(Bytes(expected.end() - 16, expected.end()), iv);
}

// Encrypting one block per call must give the same bytes as one longer call. The second call
// passes the IV on untouched, and resetting it would break the match in block 2.
TEST_P(AesCbc, TwoCallsContinueOneChain) {
  const CbcVector &vector = GetParam();
  KeyPtr key = MakeKey(vector.cipher, FromHex(vector.key));
  Bytes plaintext = FromHex(kCbcPlaintext);
  Bytes iv = FromHex(kCbcIV);
  Bytes out(32);
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKey_CBCEncrypt(key.get(), iv.data(), 16, plaintext.data(), out.data(), 16));
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_CBCEncrypt(key.get(), iv.data(), 16,
                                                       plaintext.data() + 16, out.data() + 16, 16));
  Bytes expected = FromHex(vector.ciphertext);
  EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 32), out);
}

INSTANTIATE_TEST_SUITE_P(Sp800_38A, AesCbc, ::testing::ValuesIn(kCbcVectors));

TEST(AesKey, WrongKeySizeFails) {
  // A non-null dummy, never dereferenced, shows that the failing call itself sets the result to
  // null.
  CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
  Bytes bytes(16, 7);
  // The failing call may write to stderr, and capturing keeps that out of the test output. The
  // text is fetched only to end the capture and is not checked.
  testing::internal::CaptureStderr();
  // AES-192 needs 24 key bytes and gets 16.
  EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED,
            CryptoKey_Create(Cipher("AES-192"), bytes.data(), bytes.size(), &key));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(nullptr, key);
}

TEST(AesKey, SizeChecksZeroTheOutput) {
  KeyPtr key = GenerateKey("AES-128");
  Bytes in(32, 0x5a);
  // The IV is one byte shorter than a block, which must be refused although the data length of 32
  // is valid.
  Bytes iv(15, 0);
  Bytes out(32, 0xff);
  EXPECT_EQ(CRYPTO_ERROR_BAD_BUFFER_SIZE,
            CryptoKey_CBCEncrypt(key.get(), iv.data(), iv.size(), in.data(), out.data(), 32));
  EXPECT_EQ(Bytes(32, 0), out);
  iv.resize(16);
  out.assign(32, 0xff);
  // The IV is valid now, but 17 bytes are not a whole number of blocks. The call must clear all 17
  // requested bytes, including the odd one after the first block.
  EXPECT_EQ(CRYPTO_ERROR_BAD_BUFFER_SIZE,
            CryptoKey_CBCDecrypt(key.get(), iv.data(), iv.size(), in.data(), out.data(), 17));
  EXPECT_EQ(Bytes(17, 0), Bytes(out.begin(), out.begin() + 17));
  // Zero is a multiple of the block size, so an empty CBC run succeeds, and the single-block call
  // accepts it too.
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKey_CBCEncrypt(key.get(), iv.data(), iv.size(), in.data(), out.data(), 0));
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_EncryptBlock(key.get(), in.data(), out.data(), 0));
  EXPECT_EQ(CRYPTO_ERROR_BAD_BUFFER_SIZE,
            CryptoKey_EncryptBlock(key.get(), in.data(), out.data(), 15));
  // The block calls take one block or nothing: two whole blocks are refused just like the 15 bytes
  // above.
  EXPECT_EQ(CRYPTO_ERROR_BAD_BUFFER_SIZE,
            CryptoKey_DecryptBlock(key.get(), in.data(), out.data(), 32));
}

TEST(AesKey, PaddedSizeIsAlwaysLarger) {
  KeyPtr key = GenerateKey("AES-256");
  // Padding adds at least one byte, so a full block grows by another whole block, 16 to 32. 15
  // bytes need just one more to reach 16, and empty input still takes a full block.
  EXPECT_EQ(32u, CryptoKey_GetPaddedSize(key.get(), 16));
  EXPECT_EQ(16u, CryptoKey_GetPaddedSize(key.get(), 15));
  EXPECT_EQ(16u, CryptoKey_GetPaddedSize(key.get(), 0));
}

TEST(AesKey, GeneratedKeysAreRandomAndSymmetric) {
  KeyPtr first = GenerateKey("AES-256");
  KeyPtr second = GenerateKey("AES-256");
  const uint8_t *bytes1 = nullptr;
  const uint8_t *bytes2 = nullptr;
  size_t length1 = 0;
  size_t length2 = 0;
  // The key data is only borrowed: it is not freed here and is read while the key pointers still
  // hold their keys.
  CryptoKey_GetKeyData(first.get(), &bytes1, &length1);
  CryptoKey_GetKeyData(second.get(), &bytes2, &length2);
  ASSERT_EQ(32u, length1);
  ASSERT_EQ(32u, length2);
  EXPECT_NE(0, memcmp(bytes1, bytes2, 32));
  EXPECT_FALSE(CryptoKey_HasPrivateKey(first.get()));
  CryptoKey *publicKey = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_GetPublicKey(first.get(), &publicKey));
  // A symmetric key has no separate public half, so the same object comes back. The caller still
  // gets a reference of its own, which the release below gives up.
  EXPECT_EQ(first.get(), publicKey);
  CryptoKey_Release(publicKey);
  void *native = nullptr;
  EXPECT_EQ(CRYPTO_ERROR_INVALID_OPERATION, CryptoKey_GetNativeKey(first.get(), &native));
}

TEST(AesKey, SharedKeyEncryptsTheSameFromManyThreads) {
  KeyPtr key = MakeKey("AES-128", FromHex("2b7e151628aed2a6abf7158809cf4f3c"));
  Bytes expected = FromHex(kCbcVectors[0].ciphertext);
  Bytes plaintext = FromHex(kCbcPlaintext);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      // Each thread takes its own reference and gives it back at the end, so the counting is
      // exercised concurrently along with the encryption.
      CryptoKey *shared = CryptoKey_Ref(key.get());
      for (int round = 0; round < 200; round++) {
        // The IV and output belong to one round, because each call overwrites them; only the key,
        // plaintext and expected bytes are shared, and those are just read.
        Bytes iv = FromHex(kCbcIV);
        Bytes out(plaintext.size());
        CryptoKey_CBCEncrypt(shared, iv.data(), 16, plaintext.data(), out.data(), out.size());
        // The comparison adds 0 or 1 to the atomic counter. The call's result is not looked at,
        // but a failure that leaves other bytes in out is counted here.
        mismatches += out != expected;
      }
      CryptoKey_Release(shared);
    });
  }
  for (std::thread &thread : threads) {
    // The threads use the test's locals by reference, so they must end before those go away and
    // before the counter is read.
    thread.join();
  }
  EXPECT_EQ(0, mismatches.load());
}

TEST(CipherRegistry, NamesAreExact) {
  const char *names[] = {"AES-128",  "AES-192",  "AES-256",  "RSA-512",
                         "RSA-1024", "RSA-2048", "RSA-4096", "DSA-1024"};
  for (const char *name : names) {
    const CryptoCipher *cipher = Cipher(name);
    ASSERT_NE(nullptr, cipher);
    EXPECT_STREQ(name, CryptoCipher_GetName(cipher));
  }
  EXPECT_EQ(CRYPTO_CIPHER_TYPE_SYMMETRIC, CryptoCipher_GetType(Cipher("AES-192")));
  EXPECT_EQ(16, CryptoCipher_GetBlockSize(Cipher("AES-192")));
  EXPECT_EQ(CRYPTO_CIPHER_TYPE_ASYMMETRIC, CryptoCipher_GetType(Cipher("DSA-1024")));
  // Asymmetric ciphers have no fixed block size and report -1.
  EXPECT_EQ(-1, CryptoCipher_GetBlockSize(Cipher("RSA-1024")));
  // Starting from a valid cipher shows that the failed lookup clears the result. The lower-case
  // name fails because matching depends on case.
  const CryptoCipher *cipher = Cipher("AES-128");
  EXPECT_EQ(CRYPTO_ERROR_UNKNOWN_ALGORITHM, CryptoCipher_FromString("aes-128", &cipher));
  EXPECT_EQ(nullptr, cipher);
  EXPECT_EQ(CRYPTO_ERROR_UNKNOWN_ALGORITHM, CryptoCipher_FromString("RSA-768", &cipher));
}

}  // namespace
