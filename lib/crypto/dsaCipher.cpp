/*
 * DSA-1024.
 */
#include "asymmetricInt.h"
#include "log.h"
#include "panic.h"

namespace {

// Connects 1024-bit DSA to the shared asymmetric key code. A family record supplies the names,
// messages and size lookup, and thin adapters add it to the arguments of the cipher table's
// functions. Import and export through the table end up in the same public functions that callers
// may use directly. Key generation is the part with steps of its own here: domain parameters
// first, then a key made from them.
const CryptoCipher *DsaCipherForBits(int bits) {
  return bits == 1024 ? &CryptoCipher_DSA_1024 : nullptr;
}

// The failure messages are format strings that take a string and then an unsigned long; a changed
// text must keep both conversions in that order.
const AsymmetricFamily kDsaFamily = {
    .opensslName = "DSA",
    .publicPemName = "DSA PUBLIC KEY",
    .publicIsSubjectInfo = true,
    .importFunction = "CryptoDSA_Import",
    .exportFunction = "CryptoDSA_Export",
    .importPublicReadFailed = "%s: PEM_read_bio_DSAPublicKey failed, error code = 0x%lx\n",
    .importPrivateWriteFailed = "%s: PEM_write_bio_PKCS8PrivateKey, error code = 0x%lx\n",
    .importPublicWriteFailed = "%s: PEM_write_bio_DSAPublicKey, error code = 0x%lx\n",
    .exportPrivateReadFailed =
        "%s: call to PEM_read_bio_DSAPrivateKey failed, error code = 0x%lx\n",
    .exportPublicReadFailed = "%s: call to PEM_read_bio_DSAPublicKey failed, error code = 0x%lx\n",
    .exportPrivateWriteFailed =
        "%s: call to PEM_write_bio_PKCS8PrivateKey failed, error code = 0x%lx\n",
    .exportPublicWriteFailed =
        "%s: call to PEM_write_bio_DSAPublicKey failed, error code = 0x%lx\n",
    .cipherForBits = DsaCipherForBits,
};

// The setKey slot has no parameter for a family, so this adapter supplies it.
CryptoError DsaSetKey(CryptoKey *key) {
  return AsymmetricSetKey(&kDsaFamily, key);
}

CryptoError DsaGenerateKey(const CryptoCipher *cipher, uint8_t **bytes, size_t *length) {
  if (cipher != &CryptoCipher_DSA_1024) {
    NOT_REACHED();
  }
  SSL_Init(nullptr, nullptr, nullptr);
  // Parameters of a 1024-bit prime with a 160-bit subgroup, then a key over them.
  EVP_PKEY *parameters = nullptr;
  EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  // The chain stops at the first call that fails, which leaves ready false and, if generation was
  // not reached, parameters null.
  bool ready = context != nullptr && EVP_PKEY_paramgen_init(context) == 1 &&
               EVP_PKEY_CTX_set_dsa_paramgen_bits(context, 1024) == 1 &&
               EVP_PKEY_CTX_set_dsa_paramgen_q_bits(context, 160) == 1 &&
               EVP_PKEY_generate(context, &parameters) == 1;
  EVP_PKEY_CTX_free(context);
  // The context for parameters is finished; key generation needs a second one, built from the
  // parameters just made. After a failure it stays null and ready becomes false again.
  context = ready ? EVP_PKEY_CTX_new_from_pkey(nullptr, parameters, nullptr) : nullptr;
  ready = context != nullptr && EVP_PKEY_keygen_init(context) == 1;
  // Called even when the setup failed; ready tells the shared code whether the context can be
  // used.
  CryptoError error = AsymmetricGenerate(context, ready, bytes, length);
  // Freed only after generation, and a null pointer is fine here.
  EVP_PKEY_free(parameters);
  return error;
}

CryptoError DsaGetPublicKey(CryptoKey *key, uint8_t **bytes, size_t *length) {
  return AsymmetricGetPublicKey(&kDsaFamily, key, bytes, length);
}

CryptoError DsaImportKey(const char *bytes, size_t length, const char *password, CryptoKey **key) {
  return CryptoDSA_Import(bytes, length, password, key);
}

CryptoError DsaExportKey(CryptoKey *key, const char *password, char **text, size_t *length) {
  return CryptoDSA_Export(key, password, text, length);
}

}  // namespace

// DSA only signs and verifies, so the encryption and CBC slots are null and must not be called.
// The sizes of -1 mean that no fixed block or key size applies; code that computes with blockSize
// has to check type first, as the sector keys do.
const CryptoCipher CryptoCipher_DSA_1024 = {
    .name = "DSA-1024",
    .type = CRYPTO_CIPHER_TYPE_ASYMMETRIC,
    .blockSize = -1,
    .keySize = -1,
    .setKey = DsaSetKey,
    .generateKey = DsaGenerateKey,
    .getPublicKey = DsaGetPublicKey,
    .destroy = AsymmetricDestroy,
    .encryptBlock = nullptr,
    .decryptBlock = nullptr,
    .publicEncrypt = nullptr,
    .privateDecrypt = nullptr,
    .sign = AsymmetricSign,
    .verify = AsymmetricVerify,
    .importKey = DsaImportKey,
    .exportKey = DsaExportKey,
    .getNativeKey = AsymmetricGetNativeKey,
    .cbcEncrypt = nullptr,
    .cbcDecrypt = nullptr,
};

// DsaImportKey forwards here, so a key imported through the cipher table takes the same path as a
// direct call.
CryptoError CryptoDSA_Import(const char *bytes, size_t length, const char *password,
                             CryptoKey **key) {
  return AsymmetricImport(&kDsaFamily, bytes, length, password, key);
}

CryptoError CryptoDSA_Export(CryptoKey *key, const char *password, char **text, size_t *length) {
  return AsymmetricExport(&kDsaFamily, key, password, text, length);
}
