/*
 * The crypto module's result codes and their texts.
 */
#include "crypto.h"
#include "errTable.h"
#include "msg.h"

namespace {

// Maps the crypto module's result codes to texts that carry a message identifier in front. A
// constant table, built with this macro, is searched by code. One function returns the text with
// its identifier, and the other calls it and strips the identifier off. A code that the table
// lacks gets a fixed fallback text, so both functions cope with unknown values.
#define CRYPTO_ENTRY(code, id, text) ERRTABLE_ENTRY(code, MSG_MAGIC "(msg.crypto." id ")" text)

// The adjacent literals join at compile time, so the id "mem" gives MSG_MAGIC followed by
// "(msg.crypto.mem)Memory exhausted".
constexpr ErrTableEntry cryptoErrorTable[] = {
    CRYPTO_ENTRY(CRYPTO_ERROR_SUCCESS, "success", "The operation completed successfully"),
    CRYPTO_ENTRY(CRYPTO_ERROR_OPERATION_FAILED, "failed", "Cryptographic operation failed"),
    CRYPTO_ENTRY(CRYPTO_ERROR_UNKNOWN_ALGORITHM, "algorithm", "The specified algorithm is unknown"),
    CRYPTO_ENTRY(CRYPTO_ERROR_BAD_BUFFER_SIZE, "buffer", "Input or output buffer invalid size"),
    CRYPTO_ENTRY(CRYPTO_ERROR_INVALID_OPERATION, "invalid", "Invalid operation"),
    CRYPTO_ENTRY(CRYPTO_ERROR_NOMEM, "mem", "Memory exhausted"),
    CRYPTO_ENTRY(CRYPTO_ERROR_NEED_PASSWORD, "password", "Password required for operation"),
    CRYPTO_ENTRY(CRYPTO_ERROR_BAD_PASSWORD, "badPass", "Incorrect password supplied"),
    CRYPTO_ENTRY(CRYPTO_ERROR_IO_ERROR, "io", "I/O error"),
    CRYPTO_ENTRY(CRYPTO_ERROR_UNKNOWN_ERROR, "unknown", "Unknown error"),
    CRYPTO_ENTRY(CRYPTO_ERROR_NAME_NOT_FOUND, "name", "Name not found in dictionary"),
    CRYPTO_ENTRY(CRYPTO_ERROR_NO_CRYPTO, "noCrypto", "Cryptography not supported"),
    CRYPTO_ENTRY(CRYPTO_ERROR_LOCK_FAILURE, "lockFailure", "Locking failure"),
};

#undef CRYPTO_ENTRY

// Has the same kind of identifier prefix as the table's texts, so CryptoError_ToString can treat
// it the same way.
constexpr const char *cryptoUnknownText =
    MSG_MAGIC "(msg.crypto.crypto.unknown)Unknown cryptographic error";

}  // namespace

const char *CryptoError_ToMsgString(CryptoError error) {
  const ErrTableEntry *entry = ErrTable_Lookup(cryptoErrorTable, error);
  return entry != nullptr ? entry->message : cryptoUnknownText;
}

const char *CryptoError_ToString(CryptoError error) {
  return ErrTable_StripMsgId(CryptoError_ToMsgString(error));
}
