/*
 * Password-wrapped data and keys: "type=wrappedData" texts unwrapped with a password (the
 * derivation, cipher and MAC named by the text), keys imported from wrapped exports and from
 * password-protected PEM, then wrapped and unwrapped again.
 *
 * Input: the wrapped text.
 */
#include <cstring>
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "fuzzKeys.h"
#include "fuzzTarget.h"
#include "keyWrap.h"

namespace {

// Seeds wraps with the same password that Run unwraps with; if the two differed, the seeds would
// be refused. The calls that take a length get strlen, because sizeof would count the closing NUL
// as part of the password.
constexpr char kPassword[] = "fuzz password";

// Copies by length, since key bytes may contain zeros, so that two keys can be compared by value
// after an export and import.
std::string KeyBytes(const CryptoKey *key) {
  const uint8_t *bytes = nullptr;
  size_t length = 0;
  CryptoKey_GetKeyData(key, &bytes, &length);
  return std::string(reinterpret_cast<const char *>(bytes), length);
}

void SetUp() {
  fuzz::SetUpKeys();
}

// Offers the same bytes to three readers in turn and returns true if at least one takes them. The
// text has no closing NUL, so it must always travel with its size.
bool Run(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  bool accepted = false;

  uint8_t *unwrapped = nullptr;
  size_t unwrappedLength = 0;
  if (Crypto_PasswordUnwrapData(kPassword, strlen(kPassword), text, size, &unwrapped,
                                &unwrappedLength) == CRYPTO_ERROR_SUCCESS) {
    accepted = true;
    // What unwraps wraps again and unwraps to the same bytes.
    char *wrapped = nullptr;
    size_t wrappedLength = 0;
    FUZZ_CHECK(Crypto_PasswordWrapData(kPassword, strlen(kPassword), unwrapped, unwrappedLength,
                                       &wrapped, &wrappedLength) == CRYPTO_ERROR_SUCCESS);
    uint8_t *again = nullptr;
    size_t againLength = 0;
    FUZZ_CHECK(Crypto_PasswordUnwrapData(kPassword, strlen(kPassword), wrapped, wrappedLength,
                                         &again, &againLength) == CRYPTO_ERROR_SUCCESS);
    // An empty result may come with a null pointer, which memcmp must not be given even for zero
    // bytes, hence the length test first.
    FUZZ_CHECK(againLength == unwrappedLength &&
               (againLength == 0 || memcmp(again, unwrapped, againLength) == 0));
    Crypto_WipeAndFree(again, againLength);
    Crypto_WipeAndFree(wrapped, wrappedLength);
    Crypto_WipeAndFree(unwrapped, unwrappedLength);
  } else {
    // A failed unwrap must not hand out a buffer, because nothing on this path would free it.
    FUZZ_CHECK(unwrapped == nullptr);
  }

  CryptoKey *key = nullptr;
  if (ImportEncryptedKey(text, size, kPassword, &key) == CRYPTO_ERROR_SUCCESS) {
    accepted = true;
    FUZZ_CHECK(key != nullptr);
    CryptoKey_Release(key);
  } else {
    FUZZ_CHECK(key == nullptr);
  }

  // After a successful import above, key still holds the pointer that was just released. The null
  // check in the else branch therefore also demands that CryptoKey_Import clears its output when
  // it fails.
  if (CryptoKey_Import(text, size, kPassword, &key) == CRYPTO_ERROR_SUCCESS) {
    accepted = true;
    char *exported = nullptr;
    size_t exportedLength = 0;
    FUZZ_CHECK(CryptoKey_Export(key, kPassword, &exported, &exportedLength) ==
               CRYPTO_ERROR_SUCCESS);
    CryptoKey *again = nullptr;
    FUZZ_CHECK(CryptoKey_Import(exported, exportedLength, kPassword, &again) ==
               CRYPTO_ERROR_SUCCESS);
    // Compares the key material, not the exported texts, so the export is free to look different
    // from the input.
    FUZZ_CHECK(KeyBytes(again) == KeyBytes(key));
    CryptoKey_Release(again);
    Crypto_WipeAndFree(exported, exportedLength);
    CryptoKey_Release(key);
  } else {
    FUZZ_CHECK(key == nullptr);
  }
  return accepted;
}

std::vector<std::string> Seeds() {
  // Wrapping and key generation happen right here, so the set-up is run first instead of being
  // left to the caller.
  SetUp();
  std::vector<std::string> seeds;
  const uint8_t secret[] = "wrapped secret\0with a zero";
  char *text = nullptr;
  size_t length = 0;
  // sizeof takes in the zero in the middle and the closing NUL: 14 + 1 + 11 + 1 = 27 bytes, where
  // strlen would stop at 14.
  Crypto_PasswordWrapData(kPassword, strlen(kPassword), secret, sizeof secret, &text, &length);
  seeds.push_back(fuzz::TakeText(text, length));
  for (const char *cipherName : {"AES-128", "AES-256", "RSA-1024", "DSA-1024"}) {
    CryptoKey *key = nullptr;
    // The first letter tells the AES names from RSA and DSA. The AES keys are fixed, while the
    // other two are generated, so their seeds differ from run to run.
    if (cipherName[0] == 'A') {
      key = fuzz::FixedKey(cipherName);
    } else {
      const CryptoCipher *cipher = nullptr;
      CryptoCipher_FromString(cipherName, &cipher);
      if (CryptoKey_Generate(cipher, &key) != CRYPTO_ERROR_SUCCESS) {
        continue;
      }
    }
    if (CryptoKey_Export(key, kPassword, &text, &length) == CRYPTO_ERROR_SUCCESS) {
      seeds.push_back(fuzz::TakeText(text, length));
    }
    // Reached whether or not the export worked, as the key is owned here in both cases.
    CryptoKey_Release(key);
  }
  return seeds;
}

}  // namespace

OSTREL_FUZZ_TARGET("wrappedKey", SetUp, Run, Seeds)
