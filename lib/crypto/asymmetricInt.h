/*
 * What the RSA and DSA ciphers share: PEM reading and writing through memory BIOs and the
 * operations over an OpenSSL key object (EVP_PKEY).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "cryptoKeyInt.h"
#include "ssl.h"

/* The family-specific parts and the texts of the import and export messages. */
struct AsymmetricFamily {
  const char *opensslName;    /* "RSA" or "DSA" */
  const char *publicPemName;  /* "RSA PUBLIC KEY" or "DSA PUBLIC KEY" */
  bool publicIsSubjectInfo;   /* the public block holds a SubjectPublicKeyInfo (else PKCS #1) */
  const char *importFunction; /* "CryptoRSA_Import" ... */
  const char *exportFunction;
  const char *importPublicReadFailed;
  const char *importPrivateWriteFailed;
  const char *importPublicWriteFailed;
  const char *exportPrivateReadFailed;
  const char *exportPublicReadFailed;
  const char *exportPrivateWriteFailed;
  const char *exportPublicWriteFailed;
  /* The cipher record for a key of this many bits, or NULL when the size is not supported. */
  const CryptoCipher *(*cipherForBits)(int bits);
};

/* Reads a private key (any PEM form OpenSSL knows, encrypted ones with the password) of the
 * family; NULL when there is none. The password NULL never prompts. */
EVP_PKEY *AsymmetricReadPrivate(const AsymmetricFamily *family, const char *bytes, size_t length,
                                const char *password);
/* Reads the family's public PEM block; NULL when there is none. */
EVP_PKEY *AsymmetricReadPublic(const AsymmetricFamily *family, const char *bytes, size_t length);
/* Writes the key as PEM into a new buffer (*length excludes the NUL that follows it). A private
 * key goes out as PKCS #8, under AES-128-CBC when a password is given. */
CryptoError AsymmetricWritePrivate(EVP_PKEY *pkey, const char *password, char **text,
                                   size_t *length);
CryptoError AsymmetricWritePublic(const AsymmetricFamily *family, EVP_PKEY *pkey, char **text,
                                  size_t *length);

/* The cipher operations, shared by both families. */
CryptoError AsymmetricSetKey(const AsymmetricFamily *family, CryptoKey *key);
CryptoError AsymmetricGetPublicKey(const AsymmetricFamily *family, CryptoKey *key, uint8_t **bytes,
                                   size_t *length);
void AsymmetricDestroy(CryptoKey *key);
CryptoError AsymmetricGetNativeKey(CryptoKey *key, void **object);
CryptoError AsymmetricSign(CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                           size_t length, uint8_t **signature, size_t *signatureLength);
CryptoError AsymmetricVerify(CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                             size_t length, const uint8_t *signature, size_t signatureLength);
CryptoError AsymmetricImport(const AsymmetricFamily *family, const char *bytes, size_t length,
                             const char *password, CryptoKey **key);
CryptoError AsymmetricExport(const AsymmetricFamily *family, CryptoKey *key, const char *password,
                             char **text, size_t *length);
/* Runs a key generation set up on context (ready false when the set-up failed), frees the context,
 * and hands out the new key as unencrypted PKCS #8 PEM (no NUL counted). */
CryptoError AsymmetricGenerate(EVP_PKEY_CTX *context, bool ready, uint8_t **bytes, size_t *length);
