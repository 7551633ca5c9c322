#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "base64.h"
#include "cryptoKeyTestSupport.h"
#include "keyWrap.h"

namespace {

Bytes Encrypt(CryptoKey *key, const Bytes &plaintext) {
  uint8_t *out = nullptr;
  size_t length = 0;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKey_EncryptWithMAC(key, CryptoKeyedHash_HMAC_SHA_1, plaintext.data(),
                                     plaintext.size(), &out, &length));
  return Take(out, length);
}

CryptoError Decrypt(CryptoKey *key, const Bytes &bytes, Bytes *plaintext) {
  uint8_t *out = reinterpret_cast<uint8_t *>(1);
  size_t length = 99;
  CryptoError error = CryptoKey_DecryptWithMAC(key, CryptoKeyedHash_HMAC_SHA_1, bytes.data(),
                                               bytes.size(), &out, &length);
  if (error != CRYPTO_ERROR_SUCCESS) {
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0u, length);
    plaintext->clear();
    return error;
  }
  *plaintext = Take(out, length);
  return error;
}

Bytes Counting(size_t length) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; i++) {
    bytes[i] = static_cast<uint8_t>(i);
  }
  return bytes;
}

TEST(SymmetricMAC, SizesAndRoundTrips) {
  KeyPtr key = GenerateKey("AES-128");
  EXPECT_EQ(68u, Encrypt(key.get(), Counting(16)).size());
  EXPECT_EQ(52u, Encrypt(key.get(), Counting(0)).size());
  for (size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 1000}) {
    Bytes plaintext = Counting(length);
    Bytes sealed = Encrypt(key.get(), plaintext);
    EXPECT_EQ(16 + CryptoKey_GetPaddedSize(key.get(), length) + 20, sealed.size());
    Bytes opened;
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS, Decrypt(key.get(), sealed, &opened)) << length;
    EXPECT_EQ(plaintext, opened);
  }
  // A fresh IV every time.
  EXPECT_NE(Encrypt(key.get(), Counting(5)), Encrypt(key.get(), Counting(5)));
}

TEST(SymmetricMAC, LayoutIsIVThenCiphertextThenMacOfThePlaintext) {
  // Rebuilt from single blocks and a plain HMAC: IV, CBC of the plaintext padded with n bytes of
  // value n, then HMAC-SHA-1 of the plaintext under the raw key.
  KeyPtr key = GenerateKey("AES-128");
  Bytes plaintext = Counting(21);  // 11 bytes of padding
  Bytes sealed = Encrypt(key.get(), plaintext);
  ASSERT_EQ(16u + 32 + 20, sealed.size());
  Bytes chain(sealed.begin(), sealed.begin() + 16);
  Bytes plain(32);
  for (size_t offset = 0; offset < plain.size(); offset += 16) {
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_DecryptBlock(key.get(), sealed.data() + 16 + offset,
                                                           plain.data() + offset, 16));
    for (size_t i = 0; i < 16; i++) {
      plain[offset + i] ^= chain[i];
    }
    chain.assign(sealed.begin() + 16 + offset, sealed.begin() + 32 + offset);
  }
  Bytes padded = plaintext;
  padded.resize(32, 11);
  EXPECT_EQ(padded, plain);
  const uint8_t *keyBytes = nullptr;
  size_t keyLength = 0;
  CryptoKey_GetKeyData(key.get(), &keyBytes, &keyLength);
  Bytes mac(20);
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKeyedHash_Compute(CryptoKeyedHash_HMAC_SHA_1, keyBytes, keyLength,
                                    plaintext.data(), plaintext.size(), mac.data(), mac.size()));
  EXPECT_EQ(mac, Bytes(sealed.begin() + 48, sealed.end()));
}

TEST(SymmetricMAC, EveryFlippedBitIsRefused) {
  KeyPtr key = GenerateKey("AES-256");
  Bytes sealed = Encrypt(key.get(), Counting(40));
  for (size_t position = 0; position < sealed.size(); position++) {
    for (int bit : {0, 7}) {
      Bytes damaged = sealed;
      damaged[position] ^= static_cast<uint8_t>(1 << bit);
      Bytes opened;
      EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED, Decrypt(key.get(), damaged, &opened))
          << position << "/" << bit;
    }
  }
}

TEST(SymmetricMAC, TruncatedAndMisshapenInputsAreRefused) {
  KeyPtr key = GenerateKey("AES-128");
  Bytes sealed = Encrypt(key.get(), Counting(16));  // 68 bytes
  Bytes opened;
  struct Case {
    size_t length;
    CryptoError error;
  } cases[] = {
      {0, CRYPTO_ERROR_OPERATION_FAILED},  {51, CRYPTO_ERROR_OPERATION_FAILED},
      {53, CRYPTO_ERROR_BAD_BUFFER_SIZE},  {67, CRYPTO_ERROR_BAD_BUFFER_SIZE},
      {52, CRYPTO_ERROR_OPERATION_FAILED},
  };
  for (const Case &testCase : cases) {
    Bytes truncated(sealed.begin(), sealed.begin() + testCase.length);
    EXPECT_EQ(testCase.error, Decrypt(key.get(), truncated, &opened)) << testCase.length;
  }
  // Another key fails.
  KeyPtr other = GenerateKey("AES-128");
  EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED, Decrypt(other.get(), sealed, &opened));
}

TEST(PasswordWrap, RoundTripAndTheWrittenItems) {
  Bytes data = Counting(70);
  char *text = nullptr;
  size_t length = 0;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            Crypto_PasswordWrapData("hunter2", 7, data.data(), data.size(), &text, &length));
  std::string wrapped = TakeText(text, length);
  EXPECT_EQ(0u, wrapped.find("type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:"
                             "rounds=1000:salt="))
      << wrapped;
  EXPECT_NE(std::string::npos, wrapped.find(":mac=HMAC-SHA-1:data="));

  uint8_t *out = nullptr;
  size_t outLength = 0;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, Crypto_PasswordUnwrapData("hunter2", 7, wrapped.data(),
                                                            wrapped.size(), &out, &outLength));
  EXPECT_EQ(data, Take(out, outLength));
  EXPECT_EQ(CRYPTO_ERROR_BAD_PASSWORD, Crypto_PasswordUnwrapData("hunter3", 7, wrapped.data(),
                                                                 wrapped.size(), &out, &outLength));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(CRYPTO_ERROR_BAD_PASSWORD, Crypto_PasswordUnwrapData("hunter2", 6, wrapped.data(),
                                                                 wrapped.size(), &out, &outLength));
}

// Rewrites one item of a wrapped text (or removes it when value is NULL).
std::string WithItem(const std::string &wrapped, const char *name, const char *value) {
  CryptoDict *dict = nullptr;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Import(wrapped.data(), wrapped.size(), &dict));
  CryptoDict *rebuilt = nullptr;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Create(&rebuilt));
  CryptoDictIterator *iterator = CryptoDict_IterateBegin(dict);
  const char *itemName = nullptr;
  const char *itemValue = nullptr;
  while (CryptoDict_IterateNext(iterator, &itemName, &itemValue)) {
    if (strcmp(itemName, name) != 0) {
      CryptoDict_Set(rebuilt, itemName, itemValue);
    } else if (value != nullptr) {
      CryptoDict_Set(rebuilt, itemName, value);
    }
  }
  CryptoDict_IterateEnd(iterator);
  char *text = nullptr;
  size_t length = 0;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Export(rebuilt, false, &text, &length));
  CryptoDict_Free(dict);
  CryptoDict_Free(rebuilt);
  return TakeText(text, length);
}

TEST(PasswordWrap, DamagedParametersAreRefusedQuickly) {
  Bytes data = Counting(10);
  char *text = nullptr;
  size_t length = 0;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            Crypto_PasswordWrapData("pw", 2, data.data(), data.size(), &text, &length));
  std::string wrapped = TakeText(text, length);
  struct Case {
    const char *name;
    const char *value;
    CryptoError error;
  } cases[] = {
      {"rounds", "4294967295", CRYPTO_ERROR_OPERATION_FAILED},
      {"rounds", "10000001", CRYPTO_ERROR_OPERATION_FAILED},
      {"rounds", "99999999999999999999", CRYPTO_ERROR_OPERATION_FAILED},
      {"rounds", "0", CRYPTO_ERROR_OPERATION_FAILED},
      {"rounds", "-5", CRYPTO_ERROR_OPERATION_FAILED},
      {"rounds", "1000x", CRYPTO_ERROR_OPERATION_FAILED},
      {"rounds", nullptr, CRYPTO_ERROR_NAME_NOT_FOUND},
      {"pass2key", "PBKDF2-HMAC-MD5", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"pass2key", nullptr, CRYPTO_ERROR_NAME_NOT_FOUND},
      {"cipher", "AES-512", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"cipher", "RSA-2048", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"cipher", nullptr, CRYPTO_ERROR_NAME_NOT_FOUND},
      {"salt", "not*base64", CRYPTO_ERROR_OPERATION_FAILED},
      {"salt", nullptr, CRYPTO_ERROR_NAME_NOT_FOUND},
      {"mac", "HMAC-MD5", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"mac", nullptr, CRYPTO_ERROR_NAME_NOT_FOUND},
      {"data", "***", CRYPTO_ERROR_OPERATION_FAILED},
      {"data", nullptr, CRYPTO_ERROR_NAME_NOT_FOUND},
      // Well-formed but wrong: the key or the data no longer fit together.
      {"salt", "AAAAAAAAAAA=", CRYPTO_ERROR_BAD_PASSWORD},
      {"rounds", "999", CRYPTO_ERROR_BAD_PASSWORD},
      {"cipher", "AES-256", CRYPTO_ERROR_BAD_PASSWORD},
      {"mac", "HMAC-SHA-256", CRYPTO_ERROR_BAD_PASSWORD},
      {"data", "AAAA", CRYPTO_ERROR_BAD_PASSWORD},
      {"data", "", CRYPTO_ERROR_BAD_PASSWORD},
  };
  auto start = std::chrono::steady_clock::now();
  for (const Case &testCase : cases) {
    std::string damaged = WithItem(wrapped, testCase.name, testCase.value);
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    size_t outLength = 1;
    EXPECT_EQ(testCase.error,
              Crypto_PasswordUnwrapData("pw", 2, damaged.data(), damaged.size(), &out, &outLength))
        << testCase.name << "=" << (testCase.value ? testCase.value : "(none)");
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0u, outLength);
  }
  // No case ran anything like the absurd round counts.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(ExportedKey, SymmetricTextRoundTrips) {
  KeyPtr key = GenerateKey("AES-256");
  char *text = nullptr;
  size_t length = 0;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Export(key.get(), nullptr, &text, &length));
  ASSERT_EQ('\0', text[length]);
  std::string exported = TakeText(text, length);
  const uint8_t *bytes = nullptr;
  size_t keyLength = 0;
  CryptoKey_GetKeyData(key.get(), &bytes, &keyLength);
  char base64[64];
  size_t base64Length = 0;
  ASSERT_TRUE(Base64_Encode(bytes, keyLength, base64, sizeof base64, &base64Length));
  std::string expectedKey(base64, base64Length);
  expectedKey.replace(expectedKey.find('='), 1, "%3d");
  EXPECT_EQ("type=key:cipher=AES-256:key=" + expectedKey, exported);

  CryptoKey *imported = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKey_Import(exported.data(), exported.size(), nullptr, &imported));
  KeyPtr owner(imported);
  const uint8_t *importedBytes = nullptr;
  size_t importedLength = 0;
  CryptoKey_GetKeyData(imported, &importedBytes, &importedLength);
  EXPECT_EQ(Cipher("AES-256"), CryptoKey_GetCipher(imported));
  EXPECT_EQ(Bytes(bytes, bytes + keyLength), Bytes(importedBytes, importedBytes + importedLength));
}

TEST(ExportedKey, PasswordProtectedTextRoundTrips) {
  KeyPtr key = GenerateKey("AES-128");
  char *text = nullptr;
  size_t length = 0;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Export(key.get(), "secret", &text, &length));
  std::string exported = TakeText(text, length);
  EXPECT_EQ(0u, exported.find("type=wrappedData:"));

  CryptoKey *imported = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKey_Import(exported.data(), exported.size(), "secret", &imported));
  KeyPtr owner(imported);
  const uint8_t *bytes = nullptr;
  const uint8_t *importedBytes = nullptr;
  size_t keyLength = 0;
  size_t importedLength = 0;
  CryptoKey_GetKeyData(key.get(), &bytes, &keyLength);
  CryptoKey_GetKeyData(imported, &importedBytes, &importedLength);
  EXPECT_EQ(Bytes(bytes, bytes + keyLength), Bytes(importedBytes, importedBytes + importedLength));

  testing::internal::CaptureStderr();
  CryptoKey *refused = reinterpret_cast<CryptoKey *>(1);
  EXPECT_EQ(CRYPTO_ERROR_NEED_PASSWORD,
            ImportEncryptedKey(exported.data(), exported.size(), nullptr, &refused));
  EXPECT_EQ(nullptr, refused);
  EXPECT_EQ(CRYPTO_ERROR_BAD_PASSWORD,
            ImportEncryptedKey(exported.data(), exported.size(), "Secret", &refused));
  // After the dictionary forms every cipher's own import is tried; the last one's error stands.
  EXPECT_NE(CRYPTO_ERROR_SUCCESS,
            CryptoKey_Import(exported.data(), exported.size(), nullptr, &refused));
  EXPECT_EQ(nullptr, refused);
  testing::internal::GetCapturedStderr();
}

TEST(ExportedKey, MalformedTextsAreRefused) {
  struct Case {
    const char *text;
    CryptoError error;
  } cases[] = {
      {"", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"cipher=AES-128:key=AAAAAAAAAAAAAAAAAAAAAA%3d%3d", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"type=other", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"type=KEY:cipher=AES-128:key=AAAAAAAAAAAAAAAAAAAAAA%3d%3d", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"type=key", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"type=key:cipher=AES-999:key=AAAAAAAAAAAAAAAAAAAAAA%3d%3d", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"type=key:cipher=AES-128", CRYPTO_ERROR_NAME_NOT_FOUND},
      {"type=key:cipher=AES-128:key=!!!!", CRYPTO_ERROR_OPERATION_FAILED},
      {"type=key:cipher=AES-128:key=AAAA", CRYPTO_ERROR_OPERATION_FAILED},
      {"type=key:cipher=AES-128:key=", CRYPTO_ERROR_OPERATION_FAILED},
      {"type=key:cipher=RSA-2048:key=AAAA", CRYPTO_ERROR_OPERATION_FAILED},
      {"type=wrappedData", CRYPTO_ERROR_NAME_NOT_FOUND},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       CRYPTO_ERROR_UNKNOWN_ALGORITHM},
  };
  testing::internal::CaptureStderr();
  for (const Case &testCase : cases) {
    CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
    EXPECT_EQ(testCase.error, ImportEncryptedKey(testCase.text, strlen(testCase.text), "pw", &key))
        << testCase.text;
    EXPECT_EQ(nullptr, key);
    key = reinterpret_cast<CryptoKey *>(1);
    EXPECT_NE(CRYPTO_ERROR_SUCCESS,
              CryptoKey_Import(testCase.text, strlen(testCase.text), "pw", &key))
        << testCase.text;
    EXPECT_EQ(nullptr, key);
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
