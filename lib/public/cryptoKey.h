/*
 * Cipher records and keys.
 *
 * Every cipher is a constant record (CryptoCipher) with a name, a type, sizes and a row of
 * operations; every key is a reference-counted CryptoKey that points at its cipher and holds
 * the raw key bytes: for AES the raw key, for RSA and DSA the key's PEM text (a private key as
 * unencrypted PKCS #8, a public RSA key as its PKCS #1 RSAPublicKey, a public DSA key as a
 * "DSA PUBLIC KEY" block holding its SubjectPublicKeyInfo). AES, RSA and DSA arithmetic is
 * OpenSSL's, reached through the SSL layer's binding.
 *
 * Also here: encryption with a MAC, signatures, and key import and export.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto.h"

/* Padding of public-key encryption: 0 and 2 select OAEP, 1 PKCS #1 v1.5. */
enum : int {
  CRYPTO_PADDING_DEFAULT = 0,
  CRYPTO_PADDING_PKCS1 = 1,
  CRYPTO_PADDING_OAEP = 2,
};

/* The record CryptoCipher, CryptoKey_Create and CryptoKey_Release are declared in crypto.h. */

/* Looks a cipher up by exact name: "AES-128", "AES-192", "AES-256", "RSA-512", "RSA-1024",
 * "RSA-2048", "RSA-4096", "DSA-1024". 2 when the name is unknown (*cipher NULL). */
CryptoError CryptoCipher_FromString(const char *name, const CryptoCipher **cipher);
const char *CryptoCipher_GetName(const CryptoCipher *cipher);
uint32_t CryptoCipher_GetType(const CryptoCipher *cipher);
int32_t CryptoCipher_GetBlockSize(const CryptoCipher *cipher);
/* Asks that the processor's AES instructions not be used by the crypto module's own single-block
 * code (OpenSSL chooses its AES code itself); the request is logged at the first AES key set-up
 * and holds for keys set up afterwards. */
void CryptoCipher_DisableAESNI(void);

/* A new random key of the cipher. */
CryptoError CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key);
/* One more reference; returns the key. */
CryptoKey *CryptoKey_Ref(CryptoKey *key);
const CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key);
/* The key's own bytes, not a copy. */
void CryptoKey_GetKeyData(const CryptoKey *key, const uint8_t **bytes, size_t *length);
bool CryptoKey_HasPrivateKey(const CryptoKey *key);
/* A key without its private half: a new reference to the key itself when it has none, else a
 * new key made from the public half. */
CryptoError CryptoKey_GetPublicKey(CryptoKey *key, CryptoKey **publicKey);
/* The OpenSSL key object (EVP_PKEY *) of an RSA or DSA key; 4 for ciphers without one. */
CryptoError CryptoKey_GetNativeKey(CryptoKey *key, void **object);
/* blockSize * ((length + blockSize) / blockSize): 1 to blockSize bytes more than length. */
size_t CryptoKey_GetPaddedSize(const CryptoKey *key, size_t length);

/* One-block ECB. Symmetric keys only (4); length 0 does nothing, any other length must be the
 * block size (3). */
CryptoError CryptoKey_EncryptBlock(CryptoKey *key, const uint8_t *in, uint8_t *out, size_t length);
CryptoError CryptoKey_DecryptBlock(CryptoKey *key, const uint8_t *in, uint8_t *out, size_t length);
/* CBC over whole blocks. Symmetric keys only (4); a wrong IV size or a length that is not a
 * multiple of the block size gives 3 and a zeroed output. The IV is updated in place to the last
 * cipher block, so two calls in a row continue one chain. */
CryptoError CryptoKey_CBCEncrypt(CryptoKey *key, uint8_t *iv, size_t ivLength, const uint8_t *in,
                                 uint8_t *out, size_t length);
CryptoError CryptoKey_CBCDecrypt(CryptoKey *key, uint8_t *iv, size_t ivLength, const uint8_t *in,
                                 uint8_t *out, size_t length);
/* Public-key encryption (RSA). *outLength is the size of out on entry (at least the modulus
 * size, else 3) and the bytes written on return. 4 for keys without the operation; empty input
 * succeeds with no output. */
CryptoError CryptoKey_PublicEncrypt(CryptoKey *key, int padding, const uint8_t *in, size_t length,
                                    uint8_t *out, size_t *outLength);
/* Private-key decryption of the first modulus-size bytes of in. *inLength is the available input
 * on entry and the bytes consumed on return; *outLength is the size of out on entry (at least the
 * modulus size, else 3) and the plaintext length on return. NULL lengths do nothing. */
CryptoError CryptoKey_PrivateDecrypt(CryptoKey *key, int padding, const uint8_t *in,
                                     size_t *inLength, uint8_t *out, size_t *outLength);

/* Authenticated encryption. A symmetric key gives IV, CBC ciphertext of the padded plaintext and
 * the MAC of the plaintext; an asymmetric key gives the OAEP block of a fresh AES-128 key followed
 * by that. *out is a new buffer (free with Crypto_WipeAndFree). */
CryptoError CryptoKey_EncryptWithMAC(CryptoKey *key, const CryptoKeyedHash *mac,
                                     const uint8_t *plaintext, size_t length, uint8_t **out,
                                     size_t *outLength);
/* Verifies and decrypts what CryptoKey_EncryptWithMAC made; 1 for a wrong MAC, padding or size. */
CryptoError CryptoKey_DecryptWithMAC(CryptoKey *key, const CryptoKeyedHash *mac,
                                     const uint8_t *bytes, size_t length, uint8_t **plaintext,
                                     size_t *plaintextLength);

/* Signs the hash of data; *signature is a new buffer. 4 unless the key is a private asymmetric
 * key. */
CryptoError CryptoKey_Sign(CryptoKey *key, const uint8_t *data, size_t length,
                           const CryptoHash *hash, uint8_t **signature, size_t *signatureLength);
/* Signs the digest of a hash context; the context is finished in every case. */
CryptoError CryptoKey_SignHash(CryptoHashContext *context, CryptoKey *key, uint8_t **signature,
                               size_t *signatureLength);
/* 0 when the signature of data is good, 1 when not. */
CryptoError CryptoKey_Verify(CryptoKey *key, const uint8_t *data, size_t length,
                             const CryptoHash *hash, const uint8_t *signature,
                             size_t signatureLength);
CryptoError CryptoKey_VerifyHash(CryptoHashContext *context, CryptoKey *key,
                                 const uint8_t *signature, size_t signatureLength);

/* The key as text: PEM for RSA and DSA (a private key encrypted under the password when one is
 * given); for symmetric keys "type=key:cipher=<name>:key=<Base64>", wrapped by
 * Crypto_PasswordWrapData when a password is given. *text is NUL-terminated, *length excludes
 * the NUL; free with Crypto_WipeAndFree. */
CryptoError CryptoKey_Export(CryptoKey *key, const char *password, char **text, size_t *length);
/* Reads any text CryptoKey_Export makes (and PEM keys of the supported sizes). */
CryptoError CryptoKey_Import(const char *bytes, size_t length, const char *password,
                             CryptoKey **key);

/* The import and export operations of the RSA and DSA ciphers. */
CryptoError CryptoRSA_Import(const char *bytes, size_t length, const char *password,
                             CryptoKey **key);
CryptoError CryptoRSA_Export(CryptoKey *key, const char *password, char **text, size_t *length);
CryptoError CryptoDSA_Import(const char *bytes, size_t length, const char *password,
                             CryptoKey **key);
CryptoError CryptoDSA_Export(CryptoKey *key, const char *password, char **text, size_t *length);
