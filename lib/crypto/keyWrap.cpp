/*
 * Password wrapping of data as CryptoDict text.
 */
#include "keyWrap.h"

#include <cstring>

#include "cryptoDict.h"
#include "cryptoKey.h"
#include "log.h"

namespace {

// Written into each wrapped text as "rounds", and read back from there when unwrapping. A change
// here therefore affects new texts only; it has to stay within 1 to kMaxUnwrapRounds to be
// readable.
constexpr int kWrapRounds = 1000;

// A stored text names its own round count; more than this would let a damaged or hostile text
// hold the process for minutes.
constexpr uint32_t kMaxUnwrapRounds = 10000000;

// What ReadParameters takes from a wrapped text. The algorithm pointers refer to records it does
// not own, while salt and data are buffers it owns and wipes in the destructor, so an early return
// after a partial read needs no clean-up.
struct WrapParameters {
  const CryptoPass2Key *pass2Key = nullptr;
  const CryptoCipher *cipher = nullptr;
  uint32_t rounds = 0;
  uint8_t *salt = nullptr;
  size_t saltLength = 0;
  const CryptoKeyedHash *mac = nullptr;
  uint8_t *data = nullptr;
  size_t dataLength = 0;

  ~WrapParameters() {
    Crypto_WipeAndFree(salt, saltLength);
    Crypto_WipeAndFree(data, dataLength);
  }
};

// The record that the dictionary's value under name names, found by fromString. A name the
// dictionary lacks is 10; the look-up functions would call it an unknown algorithm.
template <typename Record>
CryptoError LookupAlgorithm(CryptoDict *dict, const char *name,
                            CryptoError (*fromString)(const char *, const Record **),
                            const Record **record) {
  const char *value = CryptoDict_Get(dict, name);
  // Compared by address, because CryptoDict_NotFound marks a missing name and is not a value to
  // look up.
  if (value == CryptoDict_NotFound) {
    return CRYPTO_ERROR_NAME_NOT_FOUND;
  }
  return fromString(value, record);
}

// Reads the fields in a fixed order and stops at the first error, so a text with several defects
// reports the earliest one. The round count is checked before any key is derived from it.
CryptoError ReadParameters(CryptoDict *dict, WrapParameters *parameters) {
  CryptoError error =
      LookupAlgorithm(dict, "pass2key", CryptoPass2Key_FromString, &parameters->pass2Key);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  error = LookupAlgorithm(dict, "cipher", CryptoCipher_FromString, &parameters->cipher);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  // A password derives the key of a symmetric cipher only.
  if (parameters->cipher->type != CRYPTO_CIPHER_TYPE_SYMMETRIC) {
    return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
  }
  error = CryptoDict_GetUint(dict, "rounds", &parameters->rounds);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  // Zero rounds are refused as well as too many. The upper bound also makes the later cast to int
  // exact, as 10000000 fits in an int of 32 bits.
  if (parameters->rounds == 0 || parameters->rounds > kMaxUnwrapRounds) {
    Log("%s: round count %u outside 1 to %u\n", "Crypto_PasswordUnwrapData", parameters->rounds,
        kMaxUnwrapRounds);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  error = CryptoDict_GetBase64(dict, "salt", &parameters->salt, &parameters->saltLength);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  error = LookupAlgorithm(dict, "mac", CryptoKeyedHash_FromString, &parameters->mac);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  return CryptoDict_GetBase64(dict, "data", &parameters->data, &parameters->dataLength);
}

}  // namespace

// Derives a key from the password, encrypts the data with a MAC and stores the result beside all
// the parameters needed to derive the same key again, except the password. *text stays null when a
// step before the export fails.
CryptoError Crypto_PasswordWrapData(const char *password, size_t passwordLength,
                                    const uint8_t *data, size_t dataLength, char **text,
                                    size_t *length) {
  *text = nullptr;
  *length = 0;
  const CryptoCipher *cipher = nullptr;
  CryptoError error = CryptoCipher_FromString("AES-128", &cipher);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  uint8_t *salt = nullptr;
  size_t saltLength = 0;
  CryptoKey *key = nullptr;
  // The salt goes in as null and comes back filled, and it must be stored with the text, since
  // another salt would derive another key.
  error = CryptoPass2Key_MakeKey(CryptoPass2Key_PBKDF2_HMAC_SHA_1, cipher, kWrapRounds,
                                 reinterpret_cast<const uint8_t *>(password), passwordLength, &salt,
                                 &saltLength, &key);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  uint8_t *ciphertext = nullptr;
  size_t ciphertextLength = 0;
  error = CryptoKey_EncryptWithMAC(key, CryptoKeyedHash_HMAC_SHA_1, data, dataLength, &ciphertext,
                                   &ciphertextLength);
  // The key is not needed once the data is encrypted, so it is released before the result is
  // checked, which covers both outcomes.
  CryptoKey_Release(key);
  CryptoDict *dict = nullptr;
  if (error == CRYPTO_ERROR_SUCCESS) {
    error = CryptoDict_Create(&dict);
  }
  if (error == CRYPTO_ERROR_SUCCESS) {
    CryptoDict_Set(dict, "type", "wrappedData");
    CryptoDict_Set(dict, "pass2key", CryptoPass2Key_GetName(CryptoPass2Key_PBKDF2_HMAC_SHA_1));
    CryptoDict_Set(dict, "cipher", CryptoCipher_GetName(cipher));
    CryptoDict_SetUint(dict, "rounds", kWrapRounds);
    error = CryptoDict_SetBase64(dict, "salt", salt, saltLength);
    CryptoDict_Set(dict, "mac", CryptoKeyedHash_GetName(CryptoKeyedHash_HMAC_SHA_1));
    if (error == CRYPTO_ERROR_SUCCESS) {
      error = CryptoDict_SetBase64(dict, "data", ciphertext, ciphertextLength);
    }
    // The results of the plain Set calls are not looked at one by one; the dictionary remembers a
    // failure, and this single check catches it before the export.
    if (CryptoDict_HasFailed(dict)) {
      error = CRYPTO_ERROR_NOMEM;
    }
    if (error == CRYPTO_ERROR_SUCCESS) {
      error = CryptoDict_Export(dict, false, text, length);
    }
  }
  CryptoDict_Free(dict);
  Crypto_WipeAndFree(salt, saltLength);
  Crypto_WipeAndFree(ciphertext, ciphertextLength);
  return error;
}

// Reverses Crypto_PasswordWrapData with the algorithms, rounds and salt named in the text, not
// with today's defaults. Errors in reading the text are returned as they are, whereas a failure to
// derive the key or decrypt becomes CRYPTO_ERROR_BAD_PASSWORD, apart from exhausted memory while
// deriving.
CryptoError Crypto_PasswordUnwrapData(const char *password, size_t passwordLength, const char *text,
                                      size_t length, uint8_t **data, size_t *dataLength) {
  *data = nullptr;
  *dataLength = 0;
  CryptoDict *dict = nullptr;
  CryptoError error = CryptoDict_Import(text, length, &dict);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  WrapParameters parameters;
  error = ReadParameters(dict, &parameters);
  // The parameters hold algorithm records and decoded buffers of their own, so the dictionary can
  // go before they are used.
  CryptoDict_Free(dict);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  CryptoKey *key = nullptr;
  error = CryptoPass2Key_MakeKey(parameters.pass2Key, parameters.cipher,
                                 static_cast<int>(parameters.rounds),
                                 reinterpret_cast<const uint8_t *>(password), passwordLength,
                                 &parameters.salt, &parameters.saltLength, &key);
  // Returned as it is, because the check below would turn it into CRYPTO_ERROR_BAD_PASSWORD and
  // blame the password for a lack of memory.
  if (error == CRYPTO_ERROR_NOMEM) {
    return error;
  }
  if (error == CRYPTO_ERROR_SUCCESS) {
    error = CryptoKey_DecryptWithMAC(key, parameters.mac, parameters.data, parameters.dataLength,
                                     data, dataLength);
  }
  CryptoKey_Release(key);
  if (error != CRYPTO_ERROR_SUCCESS) {
    // Whether the MAC, the padding or the derived key failed, the password was wrong.
    Log("%s: decryption failed\n", "Crypto_PasswordUnwrapData");
    return CRYPTO_ERROR_BAD_PASSWORD;
  }
  return CRYPTO_ERROR_SUCCESS;
}
