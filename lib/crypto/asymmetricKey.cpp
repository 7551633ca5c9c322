/*
 * The parts of the RSA and DSA ciphers that do not depend on the family: PEM through memory
 * BIOs, signatures, import and export. All OpenSSL calls go through the SSL layer's binding and
 * OpenSSL 3's key interface (EVP_PKEY).
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "asymmetricInt.h"
#include "cryptoDict.h"
#include "log.h"

namespace {

// Supplies the caller's password to OpenSSL; without one, the empty password, so that OpenSSL
// never prompts on a terminal.
int PasswordCallback(char *buffer, int size, int, void *userData) {
  // userData is the password pointer that the PEM calls below pass straight through, so it may be
  // null here. That case reports a password of length zero.
  const char *password = static_cast<const char *>(userData);
  if (password == nullptr) {
    return 0;
  }
  size_t length = strlen(password);
  // The negative check comes first, because the cast would turn a negative size into a huge one. A
  // password that does not fit is refused with -1 rather than cut short, since a truncated
  // password would silently be a different one.
  if (size < 0 || length > static_cast<size_t>(size)) {
    return -1;
  }
  // OpenSSL goes by the returned length, so no NUL is written: a password of 8 characters fits a
  // buffer of exactly 8.
  memcpy(buffer, password, length);
  return static_cast<int>(length);
}

BIO *MemoryBioOver(const char *bytes, size_t length) {
  // BIO_new_mem_buf takes an int, and a negative length would make it call strlen on the bytes.
  // The BIO only reads the caller's memory, so bytes must outlive it.
  if (length > INT_MAX) {
    return nullptr;
  }
  return BIO_new_mem_buf(bytes, static_cast<int>(length));
}

// Copies the BIO's text into a new buffer with a NUL after it, then wipes the BIO's own copy.
CryptoError TakeBioText(BIO *bio, char **text, size_t *length) {
  char *data = nullptr;
  // data points into the BIO's own buffer, which goes away with BIO_free. That is why the text has
  // to be copied out before the callers free the BIO.
  long size = BIO_get_mem_data(bio, &data);
  if (size < 0 || (size > 0 && data == nullptr)) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  char *copy = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
  if (copy == nullptr) {
    // The BIO may hold an unencrypted private key, so its text is wiped on this path too. The
    // outputs are set only on success.
    explicit_bzero(data, static_cast<size_t>(size));
    return CRYPTO_ERROR_NOMEM;
  }
  memcpy(copy, data, static_cast<size_t>(size));
  copy[size] = '\0';
  explicit_bzero(data, static_cast<size_t>(size));
  *text = copy;
  *length = static_cast<size_t>(size);
  return CRYPTO_ERROR_SUCCESS;
}

// Names are compared exactly. For a hash other than these two the result is null, which signing
// and verifying turn into CRYPTO_ERROR_INVALID_OPERATION before they touch the key.
const EVP_MD *DigestFor(const CryptoHash *hash) {
  const char *name = CryptoHash_GetName(hash);
  if (strcmp(name, "SHA-1") == 0) {
    return EVP_sha1();
  }
  if (strcmp(name, "SHA-256") == 0) {
    return EVP_sha256();
  }
  return nullptr;
}

// A context ready to sign or verify (init says which) a digest made with md; RSA keys use PKCS #1
// v1.5 padding. NULL when it cannot be set up.
EVP_PKEY_CTX *SignatureContext(EVP_PKEY *pkey, int (*init)(EVP_PKEY_CTX *), const EVP_MD *md) {
  EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  // The order matters: init selects the operation, and OpenSSL accepts the padding and digest
  // settings only on a context that has been initialised for one. The padding step is skipped for
  // keys that are not RSA, as they have no such setting.
  bool ready = context != nullptr && init(context) == 1 &&
               (!EVP_PKEY_is_a(pkey, "RSA") ||
                EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1) &&
               EVP_PKEY_CTX_set_signature_md(context, md) == 1;
  if (!ready) {
    // EVP_PKEY_CTX_free accepts null, so this also covers a context that was never created.
    EVP_PKEY_CTX_free(context);
    return nullptr;
  }
  return context;
}

bool FamilyMatches(const AsymmetricFamily *family, EVP_PKEY *pkey) {
  return EVP_PKEY_is_a(pkey, family->opensslName) == 1;
}

// Checks that the public and private halves belong together. The error queue is cleared in either
// case, so a failed check leaves no stale entry for a later ERR_get_error to report.
bool KeyPartsAgree(EVP_PKEY *pkey) {
  EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  bool agree = context != nullptr && EVP_PKEY_pairwise_check(context) == 1;
  EVP_PKEY_CTX_free(context);
  ERR_clear_error();
  return agree;
}

}  // namespace

EVP_PKEY *AsymmetricReadPrivate(const AsymmetricFamily *family, const char *bytes, size_t length,
                                const char *password) {
  BIO *bio = MemoryBioOver(bytes, length);
  if (bio == nullptr) {
    return nullptr;
  }
  // A null password still reaches PasswordCallback, which answers with length zero. An encrypted
  // key that needs another password therefore ends up as null here.
  EVP_PKEY *pkey =
      PEM_read_bio_PrivateKey(bio, nullptr, PasswordCallback, const_cast<char *>(password));
  BIO_free(bio);
  // PEM_read_bio_PrivateKey accepts any key type, so a DSA key handed to the RSA family parses
  // well and has to be turned away here. This comes before the pairwise check, which then runs
  // only on keys of the right family.
  if (pkey != nullptr && !FamilyMatches(family, pkey)) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  // Parts that disagree (an RSA key whose primes, exponents or coefficient do not belong
  // together) make a key that cannot undo its own operations: refuse it.
  if (pkey != nullptr && !KeyPartsAgree(pkey)) {
    Log("%s: the parts of the private key do not agree.\n", family->importFunction);
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  return pkey;
}

EVP_PKEY *AsymmetricReadPublic(const AsymmetricFamily *family, const char *bytes, size_t length) {
  BIO *bio = MemoryBioOver(bytes, length);
  if (bio == nullptr) {
    return nullptr;
  }
  EVP_PKEY *pkey = nullptr;
  // The first block of the family's name counts; other blocks before it are passed over.
  for (;;) {
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *der = nullptr;
    long derLength = 0;
    // Each call consumes one PEM block, so the loop ends when the text has no further block. The
    // three buffers belong to this function after a successful read and are released in every
    // round.
    if (PEM_read_bio(bio, &name, &header, &der, &derLength) != 1) {
      break;
    }
    bool wanted = strcmp(name, family->publicPemName) == 0;
    if (wanted) {
      // The d2i functions advance the pointer they are given. A separate cursor keeps der at the
      // start of its allocation, so that it can be freed below.
      const unsigned char *cursor = der;
      // The PKCS #1 form does not name its algorithm, so the type must be passed in. It is fixed
      // to RSA, which means a family with publicIsSubjectInfo false has to be an RSA one.
      pkey = family->publicIsSubjectInfo ? d2i_PUBKEY(nullptr, &cursor, derLength)
                                         : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, derLength);
      if (pkey != nullptr && !FamilyMatches(family, pkey)) {
        EVP_PKEY_free(pkey);
        pkey = nullptr;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    // A block with the right name ends the search even when its contents did not parse; a second
    // block of that name is not tried.
    if (wanted) {
      break;
    }
  }
  BIO_free(bio);
  return pkey;
}

CryptoError AsymmetricWritePrivate(EVP_PKEY *pkey, const char *password, char **text,
                                   size_t *length) {
  BIO *bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  // Only a null password selects plain output. With a null cipher OpenSSL writes unencrypted PKCS
  // #8 and has no need of the callback.
  const EVP_CIPHER *cipher = password != nullptr ? EVP_aes_128_cbc() : nullptr;
  CryptoError error = CRYPTO_ERROR_SUCCESS;
  // The null and 0 stand for a directly passed passphrase; the password comes through
  // PasswordCallback instead, as it does for reading.
  if (PEM_write_bio_PKCS8PrivateKey(bio, pkey, cipher, nullptr, 0, PasswordCallback,
                                    const_cast<char *>(password)) != 1) {
    error = CRYPTO_ERROR_OPERATION_FAILED;
  } else {
    error = TakeBioText(bio, text, length);
  }
  BIO_free(bio);
  return error;
}

CryptoError AsymmetricWritePublic(const AsymmetricFamily *family, EVP_PKEY *pkey, char **text,
                                  size_t *length) {
  // Starting from null makes the i2d function allocate the buffer itself, so it is released with
  // OPENSSL_free and not free.
  unsigned char *der = nullptr;
  int derLength = family->publicIsSubjectInfo ? i2d_PUBKEY(pkey, &der) : i2d_PublicKey(pkey, &der);
  if (derLength <= 0) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  BIO *bio = BIO_new(BIO_s_mem());
  CryptoError error = CRYPTO_ERROR_SUCCESS;
  if (bio == nullptr) {
    // All three outcomes fall through to the shared clean-up, where BIO_free accepts the null of
    // this branch.
    error = CRYPTO_ERROR_NOMEM;
  } else if (PEM_write_bio(bio, family->publicPemName, "", der, derLength) <= 0) {
    error = CRYPTO_ERROR_OPERATION_FAILED;
  } else {
    error = TakeBioText(bio, text, length);
  }
  BIO_free(bio);
  OPENSSL_free(der);
  return error;
}

// Takes ownership of context, which may be null when ready is false, and frees it on success and
// failure alike. The caller must not use it afterwards.
CryptoError AsymmetricGenerate(EVP_PKEY_CTX *context, bool ready, uint8_t **bytes, size_t *length) {
  EVP_PKEY *pkey = nullptr;
  bool made = ready && EVP_PKEY_generate(context, &pkey) == 1;
  EVP_PKEY_CTX_free(context);
  if (!made) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  char *text = nullptr;
  // text stays null when writing fails, so *bytes is then null as well. On success the caller owns
  // an unencrypted private key.
  CryptoError error = AsymmetricWritePrivate(pkey, nullptr, &text, length);
  *bytes = reinterpret_cast<uint8_t *>(text);
  EVP_PKEY_free(pkey);
  return error;
}

// Turns the PEM text in keyBytes into the EVP_PKEY that the other operations find in privateData.
// The private form is tried first and the public form second; hasPrivateKey records which one
// matched, and AsymmetricExport later chooses its format by it.
CryptoError AsymmetricSetKey(const AsymmetricFamily *family, CryptoKey *key) {
  SSL_Init(nullptr, nullptr, nullptr);
  CryptoRandom_InstallOpenSSLMethod();
  const char *text = reinterpret_cast<const char *>(key->keyBytes);
  // No password is available at this point. AsymmetricImport suits this by rewriting private keys
  // as unencrypted PEM before it creates the key.
  EVP_PKEY *pkey = AsymmetricReadPrivate(family, text, key->keyLength, nullptr);
  if (pkey != nullptr) {
    key->hasPrivateKey = true;
  } else {
    pkey = AsymmetricReadPublic(family, text, key->keyLength);
    key->hasPrivateKey = false;
  }
  // A public key fails the private read first, which leaves errors in OpenSSL's queue even though
  // the whole operation succeeded.
  ERR_clear_error();
  if (pkey == nullptr) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  key->privateData = pkey;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError AsymmetricGetPublicKey(const AsymmetricFamily *family, CryptoKey *key, uint8_t **bytes,
                                   size_t *length) {
  char *text = nullptr;
  CryptoError error =
      AsymmetricWritePublic(family, static_cast<EVP_PKEY *>(key->privateData), &text, length);
  *bytes = reinterpret_cast<uint8_t *>(text);
  return error;
}

// Clearing the pointer makes a repeated call harmless, because EVP_PKEY_free ignores null.
void AsymmetricDestroy(CryptoKey *key) {
  EVP_PKEY_free(static_cast<EVP_PKEY *>(key->privateData));
  key->privateData = nullptr;
}

// Hands out the key's own EVP_PKEY without taking a reference. The caller must not free it, and it
// is valid only until AsymmetricDestroy.
CryptoError AsymmetricGetNativeKey(CryptoKey *key, void **object) {
  *object = key->privateData;
  return key->privateData == nullptr ? CRYPTO_ERROR_OPERATION_FAILED : CRYPTO_ERROR_SUCCESS;
}

CryptoError AsymmetricSign(CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                           size_t length, uint8_t **signature, size_t *signatureLength) {
  *signature = nullptr;
  *signatureLength = 0;
  const EVP_MD *md = DigestFor(hash);
  if (md == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  auto *pkey = static_cast<EVP_PKEY *>(key->privateData);
  // This is the largest size a signature can have, for example 256 bytes for a 2048-bit RSA key.
  // DSA signatures are DER-encoded and can come out shorter.
  int size = EVP_PKEY_get_size(pkey);
  if (size <= 0) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  uint8_t *buffer = static_cast<uint8_t *>(malloc(static_cast<size_t>(size)));
  if (buffer == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  // Goes in as the buffer's capacity and comes back as the actual signature length, which is what
  // the caller receives.
  size_t written = static_cast<size_t>(size);
  EVP_PKEY_CTX *context = SignatureContext(pkey, EVP_PKEY_sign_init, md);
  bool signedOk =
      context != nullptr && EVP_PKEY_sign(context, buffer, &written, digest, length) == 1;
  EVP_PKEY_CTX_free(context);
  ERR_clear_error();
  if (!signedOk) {
    Crypto_WipeAndFree(buffer, static_cast<size_t>(size));
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *signature = buffer;
  *signatureLength = written;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError AsymmetricVerify(CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                             size_t length, const uint8_t *signature, size_t signatureLength) {
  const EVP_MD *md = DigestFor(hash);
  if (md == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  auto *pkey = static_cast<EVP_PKEY *>(key->privateData);
  EVP_PKEY_CTX *context = SignatureContext(pkey, EVP_PKEY_verify_init, md);
  // EVP_PKEY_verify returns 1 for a match, 0 for a mismatch and a negative value for other errors.
  // Comparing with 1 matters, as a plain truth test would accept the negative results.
  bool good = context != nullptr &&
              EVP_PKEY_verify(context, signature, signatureLength, digest, length) == 1;
  EVP_PKEY_CTX_free(context);
  ERR_clear_error();
  return good ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

// Normalises foreign PEM into the module's own form: read it as private or else public, write it
// again without a password, choose the cipher by key size and create the key from the new text.
CryptoError AsymmetricImport(const AsymmetricFamily *family, const char *bytes, size_t length,
                             const char *password, CryptoKey **key) {
  *key = nullptr;
  SSL_Init(nullptr, nullptr, nullptr);
  const char *function = family->importFunction;
  // The probe exists only to report a failing BIO separately. The two readers return the same null
  // for that as for text without a key.
  BIO *probe = MemoryBioOver(bytes, length);
  if (probe == nullptr) {
    Log("%s: call to BIO_new_mem_buf failed, error code = 0x%lx\n", function, ERR_get_error());
    return CRYPTO_ERROR_NOMEM;
  }
  BIO_free(probe);
  // The empty password when none is given: OpenSSL never prompts.
  EVP_PKEY *pkey =
      AsymmetricReadPrivate(family, bytes, length, password != nullptr ? password : "");
  bool isPrivate = pkey != nullptr;
  if (pkey == nullptr) {
    pkey = AsymmetricReadPublic(family, bytes, length);
    if (pkey == nullptr) {
      Log(family->importPublicReadFailed, function, ERR_get_error());
      ERR_clear_error();
      return CRYPTO_ERROR_OPERATION_FAILED;
    }
  }
  ERR_clear_error();

  char *text = nullptr;
  size_t textLength = 0;
  CryptoError error = isPrivate ? AsymmetricWritePrivate(pkey, nullptr, &text, &textLength)
                                : AsymmetricWritePublic(family, pkey, &text, &textLength);
  // text is still null here, because the writers set it only on success, so just the key object
  // needs freeing.
  if (error != CRYPTO_ERROR_SUCCESS) {
    Log(isPrivate ? family->importPrivateWriteFailed : family->importPublicWriteFailed, function,
        ERR_get_error());
    ERR_clear_error();
    EVP_PKEY_free(pkey);
    return error;
  }
  // RSA keys are sized by their modulus in whole bytes, DSA keys by the bits of their prime.
  int bits =
      EVP_PKEY_is_a(pkey, "RSA") == 1 ? 8 * EVP_PKEY_get_size(pkey) : EVP_PKEY_get_bits(pkey);
  // For RSA a 2047-bit modulus takes 256 bytes and so counts as 2048 bits, while a DSA key with a
  // 2047-bit prime counts as 2047.
  const CryptoCipher *cipher = family->cipherForBits(bits);
  // The size was the last thing needed from the object; from here on the key exists only as text,
  // which every exit must wipe.
  EVP_PKEY_free(pkey);
  if (cipher == nullptr) {
    Log("%s: bit number not supported.\n", function);
    Crypto_WipeAndFree(text, textLength);
    return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
  }
  const CryptoCipher *found = nullptr;
  if (CryptoCipher_FromString(cipher->name, &found) != CRYPTO_ERROR_SUCCESS) {
    Log("%s: CryptoCipher_FromString failed.\n", function);
    Crypto_WipeAndFree(text, textLength);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  if (CryptoKey_Create(found, reinterpret_cast<const uint8_t *>(text), textLength, key) !=
      CRYPTO_ERROR_SUCCESS) {
    Log("%s: CryptoKey_Create failed.\n", function);
    error = CRYPTO_ERROR_OPERATION_FAILED;
  }
  // Reached whether or not the key was created, since the text may be an unencrypted private key.
  Crypto_WipeAndFree(text, textLength);
  return error;
}

CryptoError AsymmetricExport(const AsymmetricFamily *family, CryptoKey *key, const char *password,
                             char **text, size_t *length) {
  *text = nullptr;
  *length = 0;
  SSL_Init(nullptr, nullptr, nullptr);
  auto *pkey = static_cast<EVP_PKEY *>(key->privateData);
  // No OpenSSL call has failed in this case, so the message gets a literal zero as its error code.
  if (pkey == nullptr) {
    Log(key->hasPrivateKey ? family->exportPrivateReadFailed : family->exportPublicReadFailed,
        family->exportFunction, 0ul);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  // Public keys are written in the clear whatever the password.
  CryptoError error = key->hasPrivateKey ? AsymmetricWritePrivate(pkey, password, text, length)
                                         : AsymmetricWritePublic(family, pkey, text, length);
  // The writers leave *text null and *length 0 on failure, as set at the top.
  if (error != CRYPTO_ERROR_SUCCESS) {
    Log(key->hasPrivateKey ? family->exportPrivateWriteFailed : family->exportPublicWriteFailed,
        family->exportFunction, ERR_get_error());
    ERR_clear_error();
  }
  return error;
}
