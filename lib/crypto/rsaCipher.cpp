/*
 * RSA-512, RSA-1024, RSA-2048 and RSA-4096.
 */
#include <cstdlib>
#include <cstring>

#include "asymmetricInt.h"
#include "cryptoDict.h"
#include "log.h"
#include "panic.h"

namespace {

// Fills four cipher records, one per RSA key size, whose slots lead to the routines here or to the
// shared Asymmetric functions. Key handling passes kRsaFamily, the table of RSA names and
// messages, on to those shared functions. Encryption and decryption run here: PrepareRsa turns key
// and padding into an RsaOperation, the caller checks its lengths against that, and RsaCrypt makes
// the OpenSSL calls. A cipher record does not hold its key size, so RsaBits finds it by looking up
// the record's address in kRsaSizes.
constexpr size_t kOaepOverhead = 41;
constexpr size_t kPkcs1Overhead = 11;

struct RsaSize {
  int bits;
  const CryptoCipher *cipher;
};

// Read in both directions, by RsaCipherForBits and by RsaBits. A further key size needs a row here
// as well as a record, or generating its keys ends in NOT_REACHED.
const RsaSize kRsaSizes[] = {
    {512, &CryptoCipher_RSA_512},
    {1024, &CryptoCipher_RSA_1024},
    {2048, &CryptoCipher_RSA_2048},
    {4096, &CryptoCipher_RSA_4096},
};

// Gives null for a size outside the table, such as 3072.
const CryptoCipher *RsaCipherForBits(int bits) {
  for (const RsaSize &size : kRsaSizes) {
    if (size.bits == bits) {
      return size.cipher;
    }
  }
  return nullptr;
}

// Each message takes a string and then an unsigned long, so a reworded one must keep %s before
// 0x%lx. The RSA PUBLIC KEY label stands for the bare PKCS #1 key, which goes with
// publicIsSubjectInfo being false.
const AsymmetricFamily kRsaFamily = {
    .opensslName = "RSA",
    .publicPemName = "RSA PUBLIC KEY",
    .publicIsSubjectInfo = false,
    .importFunction = "CryptoRSA_Import",
    .exportFunction = "CryptoRSA_Export",
    .importPublicReadFailed = "%s: call to PEM_read_bio_RSAPublicKey failed, error code = 0x%lx\n",
    .importPrivateWriteFailed = "%s: call to PEM_write_bio_PKCS8PrivateKey, error code = 0x%lx\n",
    .importPublicWriteFailed = "%s: call to PEM_write_bio_RSAPublicKey, error code = 0x%lx\n",
    .exportPrivateReadFailed =
        "%s: call to PEM_read_bio_RSAPrivateKey failed, error code = 0x%lx\n",
    .exportPublicReadFailed = "%s: call to PEM_read_bio_RSAPublicKey failed, error code = 0x%lx\n",
    .exportPrivateWriteFailed = "%s: PEM_write_bio_PKCS8PrivateKey failed, error code = 0x%lx\n",
    .exportPublicWriteFailed =
        "%s: call to PEM_write_bio_RSAPublicKey failed, error code = 0x%lx\n",
    .cipherForBits = RsaCipherForBits,
};

int RsaBits(const CryptoCipher *cipher) {
  for (const RsaSize &size : kRsaSizes) {
    if (size.cipher == cipher) {
      return size.bits;
    }
  }
  NOT_REACHED();
}

// What one encryption or decryption works with: the key, its size in bytes, and OpenSSL's
// padding with the bytes it costs.
struct RsaOperation {
  EVP_PKEY *pkey;
  size_t size;
  int opensslPadding;
  size_t overhead;
};

// The key's privateData is taken as an EVP_PKEY, so the key must have been set first, and it is
// only borrowed: nothing here frees it. For a 2048-bit key, size becomes 256.
RsaOperation PrepareRsa(CryptoKey *key, int padding) {
  RsaOperation operation = {};
  switch (padding) {
    case CRYPTO_PADDING_DEFAULT:
    case CRYPTO_PADDING_OAEP:
      operation.opensslPadding = RSA_PKCS1_OAEP_PADDING;
      operation.overhead = kOaepOverhead;
      break;
    case CRYPTO_PADDING_PKCS1:
      operation.opensslPadding = RSA_PKCS1_PADDING;
      operation.overhead = kPkcs1Overhead;
      break;
    default:
      NOT_REACHED();
  }
  operation.pkey = static_cast<EVP_PKEY *>(key->privateData);
  operation.size = static_cast<size_t>(EVP_PKEY_get_size(operation.pkey));
  return operation;
}

CryptoError RsaSetKey(CryptoKey *key) {
  return AsymmetricSetKey(&kRsaFamily, key);
}

CryptoError RsaGenerateKey(const CryptoCipher *cipher, uint8_t **bytes, size_t *length) {
  int bits = RsaBits(cipher);
  SSL_Init(nullptr, nullptr, nullptr);
  EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // The steps stop at the first failure. AsymmetricGenerate gets context and ready even then,
  // since this method neither frees the context nor reports the error itself.
  bool ready = context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
               EVP_PKEY_CTX_set_rsa_keygen_bits(context, bits) == 1;
  return AsymmetricGenerate(context, ready, bytes, length);
}

CryptoError RsaGetPublicKey(CryptoKey *key, uint8_t **bytes, size_t *length) {
  return AsymmetricGetPublicKey(&kRsaFamily, key, bytes, length);
}

// One encryption or decryption of length bytes at in; false on any failure. *written holds the
// room at out and becomes the bytes put there.
bool RsaCrypt(const RsaOperation &operation, int (*init)(EVP_PKEY_CTX *),
              int (*crypt)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *,
                           size_t),
              const uint8_t *in, size_t length, uint8_t *out, size_t *written) {
  EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(nullptr, operation.pkey, nullptr);
  // OpenSSL accepts a padding only once the context is initialised for the operation, so init runs
  // first.
  bool done = context != nullptr && init(context) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(context, operation.opensslPadding) == 1 &&
              crypt(context, out, written, in, length) == 1;
  EVP_PKEY_CTX_free(context);
  // Takes this call's errors off the thread's OpenSSL queue, where later code could mistake them
  // for its own.
  ERR_clear_error();
  return done;
}

CryptoError RsaPublicEncrypt(CryptoKey *key, int padding, const uint8_t *in, size_t length,
                             uint8_t *out, size_t *outLength) {
  RsaOperation operation = PrepareRsa(key, padding);
  size_t size = operation.size;
  // The message must be shorter than size less the overhead: with OAEP and a 2048-bit key, 214 +
  // 41 = 255 passes and 215 + 41 = 256 does not. The output needs room for a full block however
  // short the message is.
  if (length + operation.overhead >= size || *outLength < size) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  size_t written = *outLength;
  if (!RsaCrypt(operation, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, in, length, out, &written) ||
      written != size) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *outLength = written;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError RsaPrivateDecrypt(CryptoKey *key, int padding, const uint8_t *in, size_t *inLength,
                              uint8_t *out, size_t *outLength) {
  RsaOperation operation = PrepareRsa(key, padding);
  size_t size = operation.size;
  // Takes one block of size bytes and ignores input beyond it; *inLength then tells the caller how
  // much was used, even if decryption fails afterwards. Output room for a whole block is required
  // although the message is shorter.
  if (*inLength < size || *outLength < size) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  *inLength = size;
  size_t written = *outLength;
  // Padding takes up part of the block, so a result as long as the block counts as a failure.
  if (!RsaCrypt(operation, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, in, size, out, &written) ||
      written >= size) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *outLength = written;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError RsaImportKey(const char *bytes, size_t length, const char *password, CryptoKey **key) {
  return CryptoRSA_Import(bytes, length, password, key);
}

CryptoError RsaExportKey(CryptoKey *key, const char *password, char **text, size_t *length) {
  return CryptoRSA_Export(key, password, text, length);
}

constexpr CryptoCipher MakeRsaCipher(const char *name) {
  return CryptoCipher{
      .name = name,
      .type = CRYPTO_CIPHER_TYPE_ASYMMETRIC,
      .blockSize = -1,
      .keySize = -1,
      .setKey = RsaSetKey,
      .generateKey = RsaGenerateKey,
      .getPublicKey = RsaGetPublicKey,
      .destroy = AsymmetricDestroy,
      .encryptBlock = nullptr,
      .decryptBlock = nullptr,
      .publicEncrypt = RsaPublicEncrypt,
      .privateDecrypt = RsaPrivateDecrypt,
      .sign = AsymmetricSign,
      .verify = AsymmetricVerify,
      .importKey = RsaImportKey,
      .exportKey = RsaExportKey,
      .getNativeKey = AsymmetricGetNativeKey,
      .cbcEncrypt = nullptr,
      .cbcDecrypt = nullptr,
  };
}

}  // namespace

// Apart from the name the four records are equal; it is their addresses that tell the key sizes
// apart.
const CryptoCipher CryptoCipher_RSA_512 = MakeRsaCipher("RSA-512");
const CryptoCipher CryptoCipher_RSA_1024 = MakeRsaCipher("RSA-1024");
const CryptoCipher CryptoCipher_RSA_2048 = MakeRsaCipher("RSA-2048");
const CryptoCipher CryptoCipher_RSA_4096 = MakeRsaCipher("RSA-4096");

CryptoError CryptoRSA_Import(const char *bytes, size_t length, const char *password,
                             CryptoKey **key) {
  return AsymmetricImport(&kRsaFamily, bytes, length, password, key);
}

CryptoError CryptoRSA_Export(CryptoKey *key, const char *password, char **text, size_t *length) {
  return AsymmetricExport(&kRsaFamily, key, password, text, length);
}
