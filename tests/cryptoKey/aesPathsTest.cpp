/*
 * The three ways AES runs: the processor's instructions with four blocks per instruction, with
 * one block per instruction, and OpenSSL's contexts kept per key and thread. Each must give the
 * published vectors and the same CBC and sector results at every length; the OpenSSL path must
 * keep its per-thread contexts right across many keys, keys that go and threads that end.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "aesInstructions.h"
#include "cryptoInt.h"
#include "cryptoKeyTestSupport.h"
#include "cryptoSector.h"

namespace {

enum class AesPath { Wide, Narrow, OpenSSL };

// The result becomes part of the test's name, where googletest accepts only letters, digits and
// underscores.
const char *PathName(AesPath path) {
  switch (path) {
    case AesPath::Wide:
      return "Wide";
    case AesPath::Narrow:
      return "Narrow";
    default:
      return "OpenSSL";
  }
}

/* Sends AES down one path for the life of the scope. */
class AesPathScope {
 public:
  // Two switches select three paths: Wide is portable off and wide on, Narrow turns both off, and
  // OpenSSL is portable on. They are not tied to a key or a thread passed in, so the scope must be
  // in place before the AES calls it is meant to steer.
  explicit AesPathScope(AesPath path) {
    CryptoAESSetPortableOnly(path == AesPath::OpenSSL);
    AesInstructionsAllowWide(path == AesPath::Wide);
  }
  // Fixed settings are restored, not the ones found on entry, so ending a nested scope would also
  // undo the choice of the outer one.
  ~AesPathScope() {
    CryptoAESSetPortableOnly(false);
    AesInstructionsAllowWide(true);
  }
};

class AesPaths : public ::testing::TestWithParam<AesPath> {
 protected:
  // As a fixture member the scope is set up before the test body and undone after it. Keys local
  // to the body are therefore created, used and released while the chosen path is in force.
  AesPathScope scope_{GetParam()};
};

// The generator has a fixed seed, so a length and seed give the same bytes on every run and a
// failure can be repeated. Each byte is the low eight bits of one generator output.
Bytes Pattern(size_t length, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(length);
  for (uint8_t &byte : bytes) {
    byte = static_cast<uint8_t>(random());
  }
  return bytes;
}

/* CBC built from single-block encryptions, which the published vectors check on their own. */
Bytes ReferenceCbc(CryptoKey *key, Bytes chain, const Bytes &plaintext) {
  // The chain is taken by value, so the caller's IV stays as it was, unlike with the library's CBC
  // calls. The plaintext must be a multiple of 16 bytes, because the loop reads whole blocks.
  Bytes out(plaintext.size());
  for (size_t offset = 0; offset < plaintext.size(); offset += 16) {
    uint8_t block[16];
    for (int i = 0; i < 16; i++) {
      block[i] = plaintext[offset + i] ^ chain[i];
    }
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // function that returns one.
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_EncryptBlock(key, block, out.data() + offset, 16));
    // The ciphertext block just made is what the next plaintext block is combined with.
    chain.assign(out.begin() + offset, out.begin() + offset + 16);
  }
  return out;
}

TEST_P(AesPaths, PublishedVectors) {
  const struct {
    const char *cipher, *key, *plaintext, *ciphertext;
  } vectors[] = {
      {"AES-128", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617",
       "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto &vector : vectors) {
    KeyPtr key = MakeKey(vector.cipher, FromHex(vector.key));
    Bytes out(16);
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
              CryptoKey_EncryptBlock(key.get(), FromHex(vector.plaintext).data(), out.data(), 16));
    EXPECT_EQ(FromHex(vector.ciphertext), out) << vector.cipher;
    // Input and output are the same buffer here, so the round trip also covers decrypting a block
    // in place.
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_DecryptBlock(key.get(), out.data(), out.data(), 16));
    EXPECT_EQ(FromHex(vector.plaintext), out) << vector.cipher;
  }
  // SP 800-38A F.2.5: CBC-AES256, four blocks.
  KeyPtr key = MakeKey("AES-256",
                       FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"));
  Bytes plaintext = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  Bytes expected = FromHex(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
  Bytes out(plaintext.size());
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_CBCEncrypt(key.get(), iv.data(), 16, plaintext.data(),
                                                       out.data(), out.size()));
  EXPECT_EQ(expected, out);
  // Encrypting left the last ciphertext block in iv. Decryption has to start from the original
  // value, or the first plaintext block would come out wrong.
  iv = FromHex("000102030405060708090a0b0c0d0e0f");
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKey_CBCDecrypt(key.get(), iv.data(), 16, out.data(), out.data(), out.size()));
  EXPECT_EQ(plaintext, out);
}

// Lengths of 1 to 40 blocks meet every remainder against groups of four, for example 7 blocks as
// one group and three left over. That exercises both the grouped work and the handling of the
// tail.
TEST_P(AesPaths, CbcAtEveryLengthInPlaceAndApart) {
  for (const char *cipher : {"AES-128", "AES-192", "AES-256"}) {
    KeyPtr key = MakeKey(cipher, Pattern(Cipher(cipher)->keySize, 1));
    for (size_t blocks = 1; blocks <= 40; blocks++) {
      SCOPED_TRACE(std::string(cipher) + " blocks " + std::to_string(blocks));
      Bytes plaintext = Pattern(16 * blocks, static_cast<unsigned>(blocks));
      // The IV seeds run from 1001 to 1040 and the data seeds from 1 to 40, so an IV never repeats
      // the start of its plaintext.
      Bytes startIV = Pattern(16, 1000 + static_cast<unsigned>(blocks));
      Bytes expected = ReferenceCbc(key.get(), startIV, plaintext);
      // Both directions must leave this block in iv, since a following call continues the chain
      // from it.
      Bytes lastBlock(expected.end() - 16, expected.end());

      Bytes iv = startIV;
      Bytes apart(plaintext.size());
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoKey_CBCEncrypt(key.get(), iv.data(), 16, plaintext.data(), apart.data(),
                                     apart.size()));
      EXPECT_EQ(expected, apart);
      EXPECT_EQ(lastBlock, iv);
      iv = startIV;
      Bytes inPlace = plaintext;
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_CBCEncrypt(key.get(), iv.data(), 16, inPlace.data(),
                                                           inPlace.data(), inPlace.size()));
      EXPECT_EQ(expected, inPlace);

      iv = startIV;
      Bytes decrypted(plaintext.size());
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoKey_CBCDecrypt(key.get(), iv.data(), 16, expected.data(), decrypted.data(),
                                     decrypted.size()));
      EXPECT_EQ(plaintext, decrypted);
      EXPECT_EQ(lastBlock, iv);
      iv = startIV;
      // At this point inPlace holds ciphertext. Decrypting over it destroys each ciphertext block
      // that the next one is still to be combined with, so this fails if the code does not keep a
      // copy before writing.
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_CBCDecrypt(key.get(), iv.data(), 16, inPlace.data(),
                                                           inPlace.data(), inPlace.size()));
      EXPECT_EQ(plaintext, inPlace);
    }
  }
}

TEST_P(AesPaths, SectorsFollowTheIVRule) {
  for (const char *cipher : {"AES-128", "AES-256"}) {
    KeyPtr key = MakeKey(cipher, Pattern(Cipher(cipher)->keySize, 7));
    Bytes storedIV = Pattern(16, 8);
    CryptoSectorKey *sectorKey = CryptoSectorKey_CreateFromKey(key.get(), storedIV.data(), 16);
    ASSERT_NE(nullptr, sectorKey);
    Bytes sector = Pattern(CRYPTO_SECTOR_SIZE, 9);
    // Zero leaves the stored IV unchanged and the all-ones number inverts its first eight bytes.
    // The number with eight different bytes shows a wrong byte order, which those two cannot.
    for (uint64_t number : {uint64_t{0}, uint64_t{1}, uint64_t{0x0102030405060708}, ~uint64_t{0}}) {
      Bytes chain = storedIV;
      for (int i = 0; i < 8; i++) {
        // The sector number is combined with the first half of the IV, highest byte first. For
        // 0x0102030405060708, i = 0 shifts by 56 and gives 0x01, and i = 7 shifts by 0 and gives
        // 0x08. Bytes 8 to 15 keep the stored IV.
        chain[i] ^= static_cast<uint8_t>(number >> (56 - 8 * i));
      }
      // The combined value is encrypted once with the data key, and the result is the IV that the
      // sector's CBC run starts from.
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoKey_EncryptBlock(key.get(), chain.data(), chain.data(), 16));
      Bytes expected = ReferenceCbc(key.get(), chain, sector);
      Bytes out(CRYPTO_SECTOR_SIZE);
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoSectorKey_CryptSector(true, sectorKey, number, sector.data(), out.data()));
      EXPECT_EQ(expected, out) << cipher << " sector " << number;
      // The same sector number must be given to decrypt, as it determines the IV. This direction
      // also runs in place.
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoSectorKey_CryptSector(false, sectorKey, number, out.data(), out.data()));
      EXPECT_EQ(sector, out) << cipher << " sector " << number;
    }
    CryptoSectorKey_Release(sectorKey);
  }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, AesPaths,
                         ::testing::Values(AesPath::Wide, AesPath::Narrow, AesPath::OpenSSL),
                         [](const ::testing::TestParamInfo<AesPath> &info) {
                           // Without this function the instances would be numbered, and a failure
                           // would not tell which path it came from.
                           return PathName(info.param);
                         });

/* The OpenSSL path keeps contexts per key and thread: a thread using more keys than it keeps,
 * keys that go and come back at the same address, threads that end while their keys live on and
 * keys that go while threads that used them live on must all still encrypt right. */
class AesThreadContexts : public ::testing::Test {
 protected:
  AesPathScope scope_{AesPath::OpenSSL};

  static void CheckKey(CryptoKey *key, unsigned seed) {
    // The length depends on the seed and runs from 1 to 9 blocks: seed 8 gives nine blocks and
    // seed 9 goes back to one. Successive rounds therefore also change the length a kept context
    // is used with.
    Bytes plaintext = Pattern(16 * (1 + seed % 9), seed);
    Bytes startIV = Pattern(16, seed + 1);
    Bytes expected = ReferenceCbc(key, startIV, plaintext);
    Bytes iv = startIV;
    Bytes out(plaintext.size());
    // A failed ASSERT leaves only this helper, not the calling test, which goes on with its next
    // step.
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
              CryptoKey_CBCEncrypt(key, iv.data(), 16, plaintext.data(), out.data(), out.size()));
    EXPECT_EQ(expected, out) << "seed " << seed;
    iv = startIV;
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
              CryptoKey_CBCDecrypt(key, iv.data(), 16, out.data(), out.data(), out.size()));
    EXPECT_EQ(plaintext, out) << "seed " << seed;
  }
};

TEST_F(AesThreadContexts, MoreKeysThanAThreadKeeps) {
  std::vector<KeyPtr> keys;
  for (unsigned index = 0; index < 7; index++) {
    keys.push_back(MakeKey("AES-128", Pattern(16, 100 + index)));
  }
  for (unsigned round = 0; round < 40; round++) {
    // Since 5 and 7 share no factor, the order is 0, 5, 3, 1, 6, 4, 2 and then repeats. Each key
    // comes back only after the six others have been used, which pushes it out of a thread's
    // smaller set of contexts.
    CheckKey(keys[(round * 5) % keys.size()].get(), round);
  }
}

TEST_F(AesThreadContexts, KeysThatGoAndComeBack) {
  for (unsigned round = 0; round < 30; round++) {
    // The key is released at the end of each round, so the next one may be placed at the same
    // address. Alternating sizes and new bytes mean that a context matched by address alone would
    // encrypt with the wrong key.
    KeyPtr key = MakeKey(round % 2 == 0 ? "AES-128" : "AES-256",
                         Pattern(round % 2 == 0 ? 16 : 32, 200 + round));
    CheckKey(key.get(), round);
    // The second check uses the same key again, now that this thread has already worked with it.
    CheckKey(key.get(), round + 1);
  }
}

TEST_F(AesThreadContexts, ThreadsAndKeysEndInEitherOrder) {
  KeyPtr lasting = MakeKey("AES-256", Pattern(32, 300));
  // Threads end while the key lives on.
  for (unsigned round = 0; round < 4; round++) {
    // Joining at once ends each thread before the next one starts, so the key outlives four users
    // in turn.
    std::thread([&, round] { CheckKey(lasting.get(), round); }).join();
  }
  CheckKey(lasting.get(), 9);
  // A key goes while a thread that used it lives on and turns to other keys.
  KeyPtr passing = MakeKey("AES-128", Pattern(16, 301));
  std::mutex lock;
  std::condition_variable changed;
  // The stage is read and changed only under the lock. The worker sets 1 when it has finished with
  // the passing key, and the main thread sets 2 when that key has been released.
  int stage = 0;
  std::thread worker([&] {
    CheckKey(passing.get(), 1);
    std::unique_lock<std::mutex> guard(lock);
    stage = 1;
    changed.notify_all();
    // Waiting gives up the lock, which lets the main thread in. The condition is tested again on
    // each wake-up, so a spurious one does no harm.
    changed.wait(guard, [&] { return stage == 2; });
    guard.unlock();
    // This key has the same size as the released one and may take over its address, while the
    // worker still has its history with the old key.
    KeyPtr fresh = MakeKey("AES-128", Pattern(16, 302));
    CheckKey(fresh.get(), 2);
    CheckKey(lasting.get(), 3);
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return stage == 1; });
    // The worker does not touch this key after stage 1, so the reset cannot race with its use.
    passing.reset();
    stage = 2;
    changed.notify_all();
  }
  // The join stands outside the block because the worker needs the lock to leave its wait; joining
  // with the guard still held would deadlock.
  worker.join();
}

}  // namespace
