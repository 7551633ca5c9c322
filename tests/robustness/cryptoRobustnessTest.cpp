/*
 * Key material read from outside: dictionary texts, exported and password-wrapped keys, PEM
 * blocks, authenticated records. Damaged or random input must give an error code, never a crash,
 * and what is accepted must be usable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base64.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoKeyTestSupport.h"
#include "cryptoSector.h"
#include "keyWrap.h"
#include "robustnessUtil.h"

namespace {

using robustness::Rng;

// Feeds mutated and random key material to the dictionary, key, PEM, password-unwrap and
// sector-record code, and checks that it is either refused with an error code or gives a usable
// result. Each round builds a new Rng from its seed, and that Rng makes the round's choices, so
// adding or reordering draws changes what a seed stands for. Valid starting texts come from
// GetExports, which prepares them once. Keys that import go through CheckImportedKey, and
// RoundsAreSmall keeps costly derivations out.
const std::string DICT_ALPHABET = "ab=:%\n\r0f9Zx";

/* The round count a wrapped text names, when it names a sane one; derivations stay cheap. */
bool RoundsAreSmall(const std::string &text) {
  CryptoDict *dict = nullptr;
  if (CryptoDict_Import(text.data(), text.size(), &dict) != CRYPTO_ERROR_SUCCESS) {
    return true;  // refused before any derivation
  }
  uint32_t rounds = 0;
  CryptoError error = CryptoDict_GetUint(dict, "rounds", &rounds);
  CryptoDict_Free(dict);
  // A missing or unreadable count also passes, so such texts still reach the unwrapping code. Only
  // a readable count above 2000 is held back: "rounds=9000" gives false, "rounds=x" gives true.
  return error != CRYPTO_ERROR_SUCCESS || rounds <= 2000;
}

TEST(CryptoRobustness, DictionaryTexts) {
  for (uint64_t seed = 0; seed < 3000; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    // Half the texts are random strings rich in separators and percent signs, which strain the
    // item and escape syntax; the other half start well formed, so that mutations get past the
    // first checks.
    std::string text = rng.OneIn(2) ? rng.Text(rng.Below(80), DICT_ALPHABET)
                                    : "type=key:cipher=AES-128:key=QUJDREVGR0hJSktMTU5PUA%3d%3d";
    rng.Mutate(&text, 4);
    // Parsing reads exactly length bytes.
    std::vector<char> bytes(text.begin(), text.end());
    CryptoDict *dict = nullptr;
    CryptoError error = CryptoDict_Import(bytes.data(), bytes.size(), &dict);
    if (error != CRYPTO_ERROR_SUCCESS) {
      // A refused import must leave the pointer null, so there is nothing to free before the next
      // round.
      EXPECT_EQ(dict, nullptr);
      continue;
    }
    // Whatever parsed exports and parses back to the same items.
    for (bool newline : {false, true}) {
      char *exported = nullptr;
      size_t length = 0;
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Export(dict, newline, &exported, &length));
      EXPECT_EQ(strlen(exported), length);
      CryptoDict *again = nullptr;
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Import(exported, length, &again));
      CryptoDictIterator *iterator = CryptoDict_IterateBegin(dict);
      const char *name;
      const char *value;
      // The comparison runs one way: each item of the first dictionary must be found in the
      // second, but a surplus item in the second would go unnoticed.
      while (CryptoDict_IterateNext(iterator, &name, &value)) {
        EXPECT_STREQ(CryptoDict_Get(again, name), value) << name;
      }
      CryptoDict_IterateEnd(iterator);
      CryptoDict_Free(again);
      Crypto_WipeAndFree(exported, length);
    }
    // These values need not be a number or Base64 at all. Surviving the read is what counts, so
    // the results are dropped, and decoded bytes are freed only after success.
    uint32_t number;
    (void)CryptoDict_GetUint(dict, "a", &number);
    uint8_t *decoded = nullptr;
    size_t decodedLength = 0;
    if (CryptoDict_GetBase64(dict, "key", &decoded, &decodedLength) == CRYPTO_ERROR_SUCCESS) {
      Crypto_WipeAndFree(decoded, decodedLength);
    }
    CryptoDict_Free(dict);
  }
}

/* An exported key of each kind, for mutation. */
struct Exports {
  std::string aes;
  std::string rsa;
  std::string rsaPublic;
  std::string wrapped;  // an AES key wrapped under "pw"
  std::string wrappedData;
};

const Exports &GetExports() {
  // The static is initialised once, on first use, so the RSA key is generated a single time for
  // the tests that share it. EXPECT is used inside because a failing ASSERT returns without a
  // value, which this lambda cannot do.
  static const Exports exports = [] {
    Exports result;
    char *text = nullptr;
    size_t length = 0;
    KeyPtr aes = GenerateKey("AES-128");
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Export(aes.get(), nullptr, &text, &length));
    // The same text variable serves the next export and is not freed here, so TakeText has to take
    // over the buffer.
    result.aes = TakeText(text, length);
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Export(aes.get(), "pw", &text, &length));
    result.wrapped = TakeText(text, length);
    KeyPtr rsa = GenerateKey("RSA-512");
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Export(rsa.get(), nullptr, &text, &length));
    result.rsa = TakeText(text, length);
    CryptoKey *publicKey = nullptr;
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_GetPublicKey(rsa.get(), &publicKey));
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Export(publicKey, nullptr, &text, &length));
    CryptoKey_Release(publicKey);
    result.rsaPublic = TakeText(text, length);
    const uint8_t data[] = "some data";
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS,
              Crypto_PasswordWrapData("pw", 2, data, sizeof data, &text, &length));
    result.wrappedData = TakeText(text, length);
    return result;
  }();
  return exports;
}

/* A key that imported must work: one block through it and back for AES. */
void CheckImportedKey(CryptoKey *key) {
  // A failing ASSERT leaves this helper only; the caller carries on and still releases the key.
  ASSERT_NE(key, nullptr);
  const CryptoCipher *cipher = CryptoKey_GetCipher(key);
  ASSERT_NE(cipher, nullptr);
  const uint8_t *bytes = nullptr;
  size_t length = 0;
  CryptoKey_GetKeyData(key, &bytes, &length);
  EXPECT_GT(length, 0u);
  // The round trip is limited to 16-byte blocks, the size of the arrays below, and to AES names.
  // Other keys are merely queried and exported, since a public key, for one, could not decrypt.
  if (CryptoCipher_GetBlockSize(cipher) == 16 && CryptoKey_HasPrivateKey(key) &&
      strncmp(CryptoCipher_GetName(cipher), "AES", 3) == 0) {
    uint8_t block[16] = {1, 2, 3};
    uint8_t out[16];
    uint8_t back[16];
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_EncryptBlock(key, block, out, 16));
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_DecryptBlock(key, out, back, 16));
    EXPECT_EQ(memcmp(block, back, 16), 0);
  }
  char *text = nullptr;
  size_t textLength = 0;
  if (CryptoKey_Export(key, nullptr, &text, &textLength) == CRYPTO_ERROR_SUCCESS) {
    Crypto_WipeAndFree(text, textLength);
  }
}

TEST(CryptoRobustness, ExportedKeyTexts) {
  const Exports &exports = GetExports();
  for (uint64_t seed = 0; seed < 300; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string text;
    switch (rng.Below(4)) {
      case 0:
        text = exports.aes;
        break;
      case 1:
        text = exports.rsa;
        break;
      case 2:
        text = exports.rsaPublic;
        break;
      default:
        // Plausible names are paired with arbitrary key text of up to 59 characters. Its alphabet
        // includes ':' and '=', so the value may also break up into further items.
        text = "type=key:cipher=" + std::string(rng.OneIn(2) ? "AES-256" : "RSA-1024") +
               ":key=" + rng.Text(rng.Below(60), "QUJD=%:+/");
        break;
    }
    rng.Mutate(&text, 3);
    // The copy has no terminating NUL and ends where the input ends, so a parser that runs past
    // the given length leaves the allocation.
    std::vector<char> bytes(text.begin(), text.end());
    CryptoKey *key = nullptr;
    CryptoError error = CryptoKey_Import(bytes.data(), bytes.size(), nullptr, &key);
    if (error == CRYPTO_ERROR_SUCCESS) {
      CheckImportedKey(key);
      CryptoKey_Release(key);
    } else {
      EXPECT_EQ(key, nullptr);
    }
  }
}

TEST(CryptoRobustness, PemGarbage) {
  static const char *const labels[] = {"PRIVATE KEY",    "RSA PRIVATE KEY", "PUBLIC KEY",
                                       "RSA PUBLIC KEY", "DSA PUBLIC KEY",  "ENCRYPTED PRIVATE KEY",
                                       "DSA PRIVATE KEY"};
  for (uint64_t seed = 0; seed < 150; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    // The 7 must match the number of labels: too large would read past the array, too small would
    // leave the last ones untried.
    const char *label = labels[rng.Below(7)];
    std::vector<uint8_t> body = rng.Bytes(rng.Below(300));
    if (rng.OneIn(2) && body.size() > 4) {
      // A DER sequence header claiming some length.
      body[0] = 0x30;
      // The low bits say how many length bytes follow. A draw of 2 gives 0x80 | 3 = 0x83, so the
      // next three random bytes become the length, mostly far more than the body of at most 299
      // bytes.
      body[1] = static_cast<uint8_t>(0x80 | (1 + rng.Below(4)));
    }
    char *base64 = nullptr;
    ASSERT_TRUE(Base64_EncodeAlloc(body.data(), body.size(), &base64));
    std::string text =
        std::string("-----BEGIN ") + label + "-----\n" + base64 + "\n-----END " + label + "-----\n";
    free(base64);
    // Two texts in three keep their envelope and Base64 intact, so the damage is met by the
    // decoding of the body and not at the outer layer.
    if (rng.OneIn(3)) {
      rng.Mutate(&text, 3);
    }
    std::vector<char> bytes(text.begin(), text.end());
    const char *password = rng.OneIn(3) ? "pw" : nullptr;
    CryptoKey *key = nullptr;
    // Every text goes to all three importers whatever its label says, so the RSA importer also
    // sees DSA blocks and the other way round. The braced list works only while the three share
    // one signature.
    for (auto import : {CryptoKey_Import, CryptoRSA_Import, CryptoDSA_Import}) {
      if (import(bytes.data(), bytes.size(), password, &key) == CRYPTO_ERROR_SUCCESS) {
        CheckImportedKey(key);
        CryptoKey_Release(key);
      }
      key = nullptr;
    }
  }
}

TEST(CryptoRobustness, PasswordWrappedTexts) {
  const Exports &exports = GetExports();
  int derived = 0;
  // Derivation is the slow part, so the loop ends after 150 texts that may need it; texts skipped
  // for their round count do not use up that allowance.
  for (uint64_t seed = 0; seed < 600 && derived < 150; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    // Both kinds of text go to the data and the key functions below, so wrapped plain data is also
    // offered as a key.
    std::string text = rng.OneIn(2) ? exports.wrapped : exports.wrappedData;
    rng.Mutate(&text, 2);
    if (!RoundsAreSmall(text)) {
      continue;
    }
    derived++;
    std::vector<char> bytes(text.begin(), text.end());
    uint8_t *data = nullptr;
    size_t dataLength = 0;
    CryptoError error =
        Crypto_PasswordUnwrapData("pw", 2, bytes.data(), bytes.size(), &data, &dataLength);
    if (error == CRYPTO_ERROR_SUCCESS) {
      Crypto_WipeAndFree(data, dataLength);
    } else {
      EXPECT_EQ(data, nullptr);
    }
    CryptoKey *key = nullptr;
    if (ImportEncryptedKey(bytes.data(), bytes.size(), "pw", &key) == CRYPTO_ERROR_SUCCESS) {
      CheckImportedKey(key);
      CryptoKey_Release(key);
    }
    key = nullptr;
    if (CryptoKey_Import(bytes.data(), bytes.size(), "pw", &key) == CRYPTO_ERROR_SUCCESS) {
      CheckImportedKey(key);
      CryptoKey_Release(key);
    }
  }
}

TEST(CryptoRobustness, SectorRecords) {
  CryptoSectorKey *sectorKey = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoSectorKey_Create(Cipher("AES-128"), &sectorKey));
  for (uint64_t seed = 0; seed < 2000; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    size_t n = rng.Below(100);
    size_t overhead = CryptoSectorKey_GetOverhead(sectorKey, n);
    // One round in five uses an overhead of 0 to 59 bytes, which usually does not fit the payload
    // length.
    if (rng.OneIn(5)) {
      overhead = rng.Below(60);
    }
    std::vector<uint8_t> buffer = rng.Bytes(n + overhead);
    // Encryption works in place, so the payload is copied first for comparison after decryption.
    std::vector<uint8_t> payload(buffer.begin(), buffer.begin() + n);
    uint64_t record = rng.Below(4);
    // The overhead is compared again because a random one may happen to be right; sealing is tried
    // only with the exact size.
    bool sealed = rng.OneIn(2) && overhead == CryptoSectorKey_GetOverhead(sectorKey, n);
    if (sealed) {
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoSectorKey_EncryptWithMAC(sectorKey, record, buffer.data(), n, overhead,
                                               nullptr, 0));
      if (rng.OneIn(2)) {
        // The mask is 1 to 255 and never 0, so the chosen byte really changes, whether it lies in
        // the payload or in the overhead.
        buffer[rng.Below(buffer.size())] ^= static_cast<uint8_t>(1 + rng.Below(255));
        sealed = false;
      }
    }
    CryptoError error =
        CryptoSectorKey_DecryptWithMAC(sectorKey, record, buffer.data(), n, overhead, nullptr, 0);
    if (sealed) {
      EXPECT_EQ(error, CRYPTO_ERROR_SUCCESS);
      // With n at 0 the comparison is skipped, since an empty vector may hand memcmp a null
      // pointer.
      EXPECT_TRUE(n == 0 || memcmp(buffer.data(), payload.data(), n) == 0);
    } else {
      // Covers both sealed records with one altered byte and buffers never sealed; random bytes
      // passing the MAC by luck is too unlikely to matter.
      EXPECT_NE(error, CRYPTO_ERROR_SUCCESS);
    }
  }
  KeyPtr key = GenerateKey("AES-128");
  for (uint64_t seed = 0; seed < 1000; seed++) {
    Rng rng(seed);
    // Lengths run from 0 to 99, so empty input and input too short to hold a MAC are tried as
    // well.
    std::vector<uint8_t> bytes = rng.Bytes(rng.Below(100));
    uint8_t *plain = nullptr;
    size_t plainLength = 0;
    EXPECT_NE(CRYPTO_ERROR_SUCCESS,
              CryptoKey_DecryptWithMAC(key.get(), CryptoKeyedHash_HMAC_SHA_1, bytes.data(),
                                       bytes.size(), &plain, &plainLength));
    EXPECT_EQ(plain, nullptr);
  }
  CryptoSectorKey_Release(sectorKey);
}

}  // namespace
