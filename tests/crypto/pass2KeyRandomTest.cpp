// Key derivation and the default random generator.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto.h"
#include "hexText.h"

namespace {

// The pointer borrows the string's storage. A temporary built from a literal lives until the end
// of the full expression, which covers the call it is passed to, but the result must not be stored
// beyond that.
const uint8_t *Bytes(const std::string &text) {
  return reinterpret_cast<const uint8_t *>(text.data());
}

TEST(CryptoPBKDF2Test, RFC6070Vectors) {
  struct Case {
    // Passphrase and salt are std::string because the last case has a zero byte inside each; the
    // explicit lengths 9 and 5 keep what follows the zero, where strlen would stop at 4 and 2.
    std::string passPhrase;
    std::string salt;
    int rounds;
    const char *key;
  } cases[] = {
      {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  const CryptoPass2Key *pbkdf2 = CryptoPass2Key_PBKDF2_HMAC_SHA_1;
  for (const Case &c : cases) {
    // Two hex digits make one byte, so the expected text also sets how much is derived. 40 digits
    // ask for 20 bytes, one SHA-1 output; 50 ask for 25, which needs a second output block cut to
    // 5 bytes; 32 ask for 16, a shortened first block.
    std::vector<uint8_t> key(strlen(c.key) / 2);
    ASSERT_EQ(pbkdf2->derive(pbkdf2, c.rounds, Bytes(c.passPhrase), c.passPhrase.size(),
                             Bytes(c.salt), c.salt.size(), key.data(), key.size()),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(key.data(), key.size()), c.key) << c.passPhrase << " " << c.rounds;
  }
}

// With one round and at most 20 bytes of output, PBKDF2 reduces to a single HMAC, so the
// derivation can be checked against CryptoKeyedHash_Compute without a stored vector.
TEST(CryptoPBKDF2Test, OneRoundIsTheFirstHMACAndNoRoundsIsRefused) {
  const CryptoPass2Key *pbkdf2 = CryptoPass2Key_PBKDF2_HMAC_SHA_1;
  uint8_t key[20];
  ASSERT_EQ(pbkdf2->derive(pbkdf2, 1, Bytes("pw"), 2, Bytes("NaCl"), 4, key, sizeof key),
            CRYPTO_ERROR_SUCCESS);
  uint8_t mac[20];
  // The message is the salt followed by the block number 1 as four big-endian bytes. Its length, 4
  // + 4 = 8, is passed as a number because the zero bytes would end a C string early.
  ASSERT_EQ(CryptoKeyedHash_Compute(CryptoKeyedHash_HMAC_SHA_1, Bytes("pw"), 2,
                                    "NaCl\x00\x00\x00\x01", 8, mac, sizeof mac),
            CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(ToHex(key, sizeof key), ToHex(mac, sizeof mac));

  for (int rounds : {0, -5}) {
    // The fill differs from zero, so the zeros expected below must have been written by the
    // refused call. It is renewed for each round count, since the previous pass left the buffer
    // zeroed.
    memset(key, 0xee, sizeof key);
    EXPECT_EQ(pbkdf2->derive(pbkdf2, rounds, Bytes("pw"), 2, Bytes("NaCl"), 4, key, sizeof key),
              CRYPTO_ERROR_OPERATION_FAILED);
    EXPECT_EQ(ToHex(key, sizeof key), std::string(40, '0'));
  }
}

// A cipher record carries the key size that the derivation fills.
CryptoCipher TestCipher(int32_t keySize) {
  // The empty braces clear the whole record, so fields not set here are zero or null.
  CryptoCipher cipher = {};
  cipher.name = "TEST";
  cipher.type = CRYPTO_CIPHER_TYPE_SYMMETRIC;
  cipher.blockSize = 16;
  cipher.keySize = keySize;
  return cipher;
}

TEST(CryptoPass2KeyTest, ComputeMakesASaltOnlyWhenNoneIsGiven) {
  CryptoCipher cipher = TestCipher(32);
  const CryptoPass2Key *pbkdf2 = CryptoPass2Key_PBKDF2_HMAC_SHA_1;

  // The salt is both input and output: a null pointer asks for a new one, and a pointer already
  // set is used as given. Salt and key end up owned by the caller, who releases them with free.
  uint8_t *salt = nullptr;
  size_t saltLength = 0;
  uint8_t *key;
  size_t keyLength;
  ASSERT_EQ(CryptoPass2Key_Compute(pbkdf2, &cipher, 10, Bytes("secret"), 6, &salt, &saltLength,
                                   &key, &keyLength),
            CRYPTO_ERROR_SUCCESS);
  ASSERT_NE(salt, nullptr);
  EXPECT_EQ(saltLength, 8u);
  // The key length follows the cipher's keySize of 32 and not the 20-byte output of SHA-1.
  EXPECT_EQ(keyLength, 32u);

  // The same salt given back derives the same key, and is kept as it is.
  uint8_t *givenSalt = salt;
  uint8_t *again;
  size_t againLength;
  ASSERT_EQ(CryptoPass2Key_Compute(pbkdf2, &cipher, 10, Bytes("secret"), 6, &salt, &saltLength,
                                   &again, &againLength),
            CRYPTO_ERROR_SUCCESS);
  // Comparing the pointers, not the bytes, shows that the second call neither replaced nor
  // reallocated the salt. That is why the salt is freed once below while each of the two keys is
  // freed separately.
  EXPECT_EQ(salt, givenSalt);
  EXPECT_EQ(saltLength, 8u);
  EXPECT_EQ(ToHex(again, againLength), ToHex(key, keyLength));
  free(key);
  free(again);
  free(salt);
}

TEST(CryptoPass2KeyTest, FailureReleasesWhatItMade) {
  CryptoCipher cipher = TestCipher(16);
  const CryptoPass2Key *pbkdf2 = CryptoPass2Key_PBKDF2_HMAC_SHA_1;
  uint8_t *salt = nullptr;
  size_t saltLength = 0;
  // The key starts as a non-null dummy that is never dereferenced, and the length as 1, so the
  // null and zero checked below can only come from the failing call.
  uint8_t *key = reinterpret_cast<uint8_t *>(1);
  size_t keyLength = 1;
  // Zero rounds make the derivation fail after the caller has asked for a new salt. The salt must
  // come back null with length zero, leaving the caller nothing to free.
  EXPECT_EQ(CryptoPass2Key_Compute(pbkdf2, &cipher, 0, Bytes("secret"), 6, &salt, &saltLength, &key,
                                   &keyLength),
            CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(salt, nullptr);
  EXPECT_EQ(saltLength, 0u);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(keyLength, 0u);

  // A cipher without a fixed key size cannot take a derived key.
  CryptoCipher asymmetric = TestCipher(-1);
  EXPECT_EQ(CryptoPass2Key_Compute(pbkdf2, &asymmetric, 10, Bytes("secret"), 6, &salt, &saltLength,
                                   &key, &keyLength),
            CRYPTO_ERROR_INVALID_OPERATION);
  EXPECT_EQ(salt, nullptr);
}

TEST(CryptoRandomTest, SeedingRestartsTheFIPS186Generator) {
  EXPECT_EQ(CryptoRandom_GetSeedSize(), 20u);
  const uint8_t seed[20] = {0xbd, 0x02, 0x9b, 0xbe, 0x7f, 0x51, 0x96, 0x0b, 0xcf, 0x9e,
                            0xdb, 0x2b, 0x61, 0xf0, 0x6f, 0x0f, 0xeb, 0x5a, 0x38, 0xb6};
  // One byte short of the 20-byte seed size is refused, so a seed has to have the exact length or,
  // as further down, be null with length zero.
  EXPECT_EQ(CryptoRandom_Seed(seed, 19), CRYPTO_ERROR_BAD_BUFFER_SIZE);

  // The first output block for this key is the published example; the following ones continue
  // with XKEY = 1 + XKEY + x.
  const std::string expected =
      "2070b3223dba372fde1c0ffc7b2e3b498b260614"
      "3c6c18bacb0f6c55babb13788e20d737a3275116"
      "c9ec5c2f3261cba398384ecf9189707c20dbe3b6";
  // The second pass must give the same 60 bytes, which shows that seeding resets the state however
  // far the generator has advanced.
  for (int time = 0; time < 2; time++) {
    ASSERT_EQ(CryptoRandom_Seed(seed, sizeof seed), CRYPTO_ERROR_SUCCESS);
    uint8_t bytes[60];
    // Draws of odd sizes take each block's bytes once, in order.
    ASSERT_EQ(CryptoRandom_GetBytes(bytes, 7), CRYPTO_ERROR_SUCCESS);
    // This draw crosses a block boundary: 13 bytes finish the first 20-byte block and 7 come from
    // the second. The next draw of 33 takes the remaining 13 and the whole third block.
    ASSERT_EQ(CryptoRandom_GetBytes(bytes + 7, 20), CRYPTO_ERROR_SUCCESS);
    ASSERT_EQ(CryptoRandom_GetBytes(bytes + 27, 33), CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(bytes, sizeof bytes), expected);
  }
  // Without seed bytes the next block mixes in system randomness.
  ASSERT_EQ(CryptoRandom_Seed(seed, sizeof seed), CRYPTO_ERROR_SUCCESS);
  // A null seed of length zero succeeds and ends the predictable sequence that the line before set
  // up.
  ASSERT_EQ(CryptoRandom_Seed(nullptr, 0), CRYPTO_ERROR_SUCCESS);
  uint8_t bytes[20];
  ASSERT_EQ(CryptoRandom_GetBytes(bytes, sizeof bytes), CRYPTO_ERROR_SUCCESS);
  EXPECT_NE(ToHex(bytes, sizeof bytes), expected.substr(0, 40));
}

TEST(CryptoRandomTest, ParentAndForkedChildDrawDifferentBytes) {
  // Even from a seeded, fully predictable state the child mixes in fresh randomness.
  const uint8_t seed[20] = {1, 2, 3};
  for (bool seeded : {false, true}) {
    if (seeded) {
      ASSERT_EQ(CryptoRandom_Seed(seed, sizeof seed), CRYPTO_ERROR_SUCCESS);
    }
    uint8_t warmUp[5];
    // Drawing 5 bytes of a 20-byte block leaves 15 unused. The fork copies those and the generator
    // state into the child, so without a fresh mix both processes would hand out the same bytes.
    ASSERT_EQ(CryptoRandom_GetBytes(warmUp, sizeof warmUp), CRYPTO_ERROR_SUCCESS);

    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      uint8_t bytes[32];
      bool ok = CryptoRandom_GetBytes(bytes, sizeof bytes) == CRYPTO_ERROR_SUCCESS &&
                write(channel[1], bytes, sizeof bytes) == sizeof bytes;
      // _exit ends the child at once, without returning into the test runner, running exit
      // handlers or flushing output buffers copied from the parent. The outcome travels in the
      // exit status.
      _exit(ok ? 0 : 1);
    }
    // The parent's write end must be closed before the read. Otherwise a child that died without
    // writing would leave the read waiting forever instead of seeing end of file.
    close(channel[1]);
    uint8_t parentBytes[32];
    ASSERT_EQ(CryptoRandom_GetBytes(parentBytes, sizeof parentBytes), CRYPTO_ERROR_SUCCESS);
    uint8_t childBytes[32] = {};
    EXPECT_EQ(read(channel[0], childBytes, sizeof childBytes), 32);
    close(channel[0]);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(ToHex(parentBytes, 32), ToHex(childBytes, 32)) << "seeded " << seeded;
  }
}

TEST(CryptoRandomTest, HostBytesAndTheUnusedSlot) {
  uint8_t first[32] = {};
  uint8_t second[32] = {};
  ASSERT_TRUE(RandomBytesHost(first, sizeof first));
  ASSERT_TRUE(RandomBytesHost(second, sizeof second));
  EXPECT_NE(ToHex(first, 32), ToHex(second, 32));
  EXPECT_TRUE(RandomBytesHost(first, 0));

  CryptoRandom_InstallOpenSSLMethod();  // a deliberate no-op: OpenSSL keeps its own generator
  // This style runs the death test in a freshly executed copy of the test program, which avoids
  // forking a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call has to end its process with status 255 and the expected text on stderr. It happens in
  // a child process, so the test itself carries on.
  EXPECT_EXIT(CryptoDefaultPRNG->unsupported(CryptoDefaultPRNG), ::testing::ExitedWithCode(255),
              "NOT_REACHED lib/crypto/randomDefault");
}

}  // namespace
