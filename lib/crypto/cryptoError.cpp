/*
 * The crypto module's result codes and their texts.
 */
#include <cstring>

#include "crypto.h"
#include "msg.h"

namespace {

struct CryptoErrorText {
  CryptoError code;
  const char *message;
};

#define CRYPTO_MSG(id, text) MSG_MAGIC "(msg.crypto." id ")" text

constexpr CryptoErrorText cryptoErrorTexts[] = {
    {CRYPTO_ERROR_SUCCESS, CRYPTO_MSG("success", "The operation completed successfully")},
    {CRYPTO_ERROR_OPERATION_FAILED, CRYPTO_MSG("failed", "Cryptographic operation failed")},
    {CRYPTO_ERROR_UNKNOWN_ALGORITHM, CRYPTO_MSG("algorithm", "The specified algorithm is unknown")},
    {CRYPTO_ERROR_BAD_BUFFER_SIZE, CRYPTO_MSG("buffer", "Input or output buffer invalid size")},
    {CRYPTO_ERROR_INVALID_OPERATION, CRYPTO_MSG("invalid", "Invalid operation")},
    {CRYPTO_ERROR_NOMEM, CRYPTO_MSG("mem", "Memory exhausted")},
    {CRYPTO_ERROR_NEED_PASSWORD, CRYPTO_MSG("password", "Password required for operation")},
    {CRYPTO_ERROR_BAD_PASSWORD, CRYPTO_MSG("badPass", "Incorrect password supplied")},
    {CRYPTO_ERROR_IO_ERROR, CRYPTO_MSG("io", "I/O error")},
    {CRYPTO_ERROR_UNKNOWN_ERROR, CRYPTO_MSG("unknown", "Unknown error")},
    {CRYPTO_ERROR_NAME_NOT_FOUND, CRYPTO_MSG("name", "Name not found in dictionary")},
    {CRYPTO_ERROR_NO_CRYPTO, CRYPTO_MSG("noCrypto", "Cryptography not supported")},
    {CRYPTO_ERROR_LOCK_FAILURE, CRYPTO_MSG("lockFailure", "Locking failure")},
};

constexpr const char *cryptoUnknownText =
    CRYPTO_MSG("crypto.unknown", "Unknown cryptographic error");

}  // namespace

const char *CryptoError_ToMsgString(CryptoError error) {
  for (const CryptoErrorText &entry : cryptoErrorTexts) {
    if (entry.code == error) {
      return entry.message;
    }
  }
  return cryptoUnknownText;
}

const char *CryptoError_ToString(CryptoError error) {
  // Skip the marker and the parenthesised id that follows it.
  const char *text = CryptoError_ToMsgString(error);
  if (strncmp(text, MSG_MAGIC, MSG_MAGIC_LEN) == 0) {
    const char *close = strchr(text + MSG_MAGIC_LEN, ')');
    if (close != nullptr) {
      return close + 1;
    }
  }
  return text;
}
