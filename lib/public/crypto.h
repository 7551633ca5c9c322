/*
 * The crypto module: every algorithm is a constant record (a name and a row of operations) found
 * by name in a small registry. Hashes, keyed hashes, pass-phrase-to-key derivation, the random
 * generator and the module's error codes; cipher records and keys.
 * Every routine returns a CryptoError (0 = success) unless stated otherwise.
 */
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

/* Result codes, shared by the whole crypto layer, the key safes and the key locators. */
enum CryptoError : int {
  CRYPTO_ERROR_SUCCESS = 0,
  CRYPTO_ERROR_OPERATION_FAILED = 1,
  CRYPTO_ERROR_UNKNOWN_ALGORITHM = 2,
  CRYPTO_ERROR_BAD_BUFFER_SIZE = 3,
  CRYPTO_ERROR_INVALID_OPERATION = 4,
  CRYPTO_ERROR_NOMEM = 5,
  CRYPTO_ERROR_NEED_PASSWORD = 6,
  CRYPTO_ERROR_BAD_PASSWORD = 7,
  CRYPTO_ERROR_IO_ERROR = 8,
  CRYPTO_ERROR_UNKNOWN_ERROR = 9,
  CRYPTO_ERROR_NAME_NOT_FOUND = 10,
  CRYPTO_ERROR_NO_CRYPTO = 11,
  CRYPTO_ERROR_LOCK_FAILURE = 12,
};

/* The code's text with its message id ("@&!*@*@(msg.crypto.<id>)..."); valid for ever. */
const char *CryptoError_ToMsgString(CryptoError error);
/* The same text without the message id. */
const char *CryptoError_ToString(CryptoError error);

/*
 * Hashes.
 */
struct CryptoHashContext;

struct CryptoHash {
  const char *name;
  uint32_t blockSize;   // bytes
  uint32_t outputSize;  // bytes
  CryptoError (*init)(CryptoHashContext *context);
  void (*update)(CryptoHashContext *context, const void *data, size_t length);
  /* Writes the digest when output is not NULL, then wipes and frees the private state. */
  void (*final)(CryptoHashContext *context, uint8_t *output);
  /* The private state, as saved by getState: exactly the state size, else 3. */
  CryptoError (*setState)(CryptoHashContext *context, const uint8_t *state, size_t length);
  /* A new copy of the private state (free with free()). */
  CryptoError (*getState)(CryptoHashContext *context, uint8_t **state, size_t *length);
};

struct CryptoHashContext {
  const CryptoHash *hash;
  void *state;
};

extern const CryptoHash *const CryptoHash_SHA_1;
extern const CryptoHash *const CryptoHash_SHA_256;

/* 2 (and *hash NULL) when name is not registered; names match exactly. */
CryptoError CryptoHash_FromString(const char *name, const CryptoHash **hash);
const char *CryptoHash_GetName(const CryptoHash *hash);
size_t CryptoHash_GetBlockSize(const CryptoHash *hash);
size_t CryptoHash_GetOutputSize(const CryptoHash *hash);
/* A new context, or NULL when memory runs out. */
CryptoHashContext *CryptoHash_Create(const CryptoHash *hash);
const CryptoHash *CryptoHash_GetClass(const CryptoHashContext *context);
void CryptoHash_Update(CryptoHashContext *context, const void *data, size_t length);
/* Writes the digest when outputSize is the hash's output size, else 3 without output; frees the
 * context in every case (with no output and size 0 it abandons the context). */
CryptoError CryptoHash_Final(CryptoHashContext *context, uint8_t *output, size_t outputSize);
CryptoError CryptoHash_Compute(const CryptoHash *hash, const void *data, size_t length,
                               uint8_t *output, size_t outputSize);
CryptoError CryptoHash_SetState(CryptoHashContext *context, const uint8_t *state, size_t length);
CryptoError CryptoHash_GetState(CryptoHashContext *context, uint8_t **state, size_t *length);

/*
 * Keyed hashes (HMAC).
 */
struct CryptoKeyedHashContext;

struct CryptoKeyedHash {
  const char *name;
  uint32_t outputSize;  // bytes
  CryptoError (*init)(CryptoKeyedHashContext *context, const uint8_t *key, size_t keyLength);
  void (*update)(CryptoKeyedHashContext *context, const void *data, size_t length);
  /* Writes the result when output is not NULL; wipes and frees the private state. */
  void (*final)(CryptoKeyedHashContext *context, uint8_t *output);
};

struct CryptoKeyedHashContext {
  const CryptoKeyedHash *keyedHash;
  void *state;
};

extern const CryptoKeyedHash *const CryptoKeyedHash_HMAC_SHA_1;

CryptoError CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHash **keyedHash);
const char *CryptoKeyedHash_GetName(const CryptoKeyedHash *keyedHash);
size_t CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *keyedHash);
/* A new context, or NULL on failure. */
CryptoKeyedHashContext *CryptoKeyedHash_Create(const CryptoKeyedHash *keyedHash, const uint8_t *key,
                                               size_t keyLength);
const CryptoKeyedHash *CryptoKeyedHash_GetClass(const CryptoKeyedHashContext *context);
void CryptoKeyedHash_Update(CryptoKeyedHashContext *context, const void *data, size_t length);
/* As CryptoHash_Final. */
CryptoError CryptoKeyedHash_Final(CryptoKeyedHashContext *context, uint8_t *output,
                                  size_t outputSize);
CryptoError CryptoKeyedHash_Compute(const CryptoKeyedHash *keyedHash, const uint8_t *key,
                                    size_t keyLength, const void *data, size_t length,
                                    uint8_t *output, size_t outputSize);
/* One update per piece, in order. */
CryptoError CryptoKeyedHash_ComputeList(const CryptoKeyedHash *keyedHash, const uint8_t *key,
                                        size_t keyLength, const struct iovec *pieces,
                                        size_t pieceCount, uint8_t *output, size_t outputSize);

/*
 * Cipher records and keys.
 */
struct CryptoCipher;
struct CryptoKey;

enum CryptoCipherType : uint32_t {
  CRYPTO_CIPHER_TYPE_SYMMETRIC = 1,
  CRYPTO_CIPHER_TYPE_ASYMMETRIC = 2,
};

struct CryptoCipher {
  const char *name;
  uint32_t type;      // CryptoCipherType
  int32_t blockSize;  // bytes; -1 for none
  int32_t keySize;    // bytes; -1 for none
  CryptoError (*setKey)(CryptoKey *key);
  CryptoError (*generateKey)(const CryptoCipher *cipher, uint8_t **bytes, size_t *length);
  CryptoError (*getPublicKey)(CryptoKey *key, uint8_t **bytes, size_t *length);
  void (*destroy)(CryptoKey *key);
  void (*encryptBlock)(CryptoKey *key, const uint8_t *in, uint8_t *out);
  void (*decryptBlock)(CryptoKey *key, const uint8_t *in, uint8_t *out);
  CryptoError (*publicEncrypt)(CryptoKey *key, int padding, const uint8_t *in, size_t length,
                               uint8_t *out, size_t *outLength);
  CryptoError (*privateDecrypt)(CryptoKey *key, int padding, const uint8_t *in, size_t *length,
                                uint8_t *out, size_t *outLength);
  CryptoError (*sign)(CryptoKey *key, const CryptoHash *hash, const uint8_t *digest, size_t length,
                      uint8_t **signature, size_t *signatureLength);
  CryptoError (*verify)(CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                        size_t length, const uint8_t *signature, size_t signatureLength);
  CryptoError (*importKey)(const char *bytes, size_t length, const char *password, CryptoKey **key);
  CryptoError (*exportKey)(CryptoKey *key, const char *password, char **text, size_t *length);
  CryptoError (*getNativeKey)(CryptoKey *key, void **object);
  void (*cbcEncrypt)(CryptoKey *key, const uint8_t *in, uint8_t *out, uint8_t *iv,
                     size_t blockCount);
  void (*cbcDecrypt)(CryptoKey *key, const uint8_t *in, uint8_t *out, uint8_t *iv,
                     size_t blockCount);
};

/* A new key of cipher from a copy of bytes, reference count 1. */
CryptoError CryptoKey_Create(const CryptoCipher *cipher, const uint8_t *bytes, size_t length,
                             CryptoKey **key);
/* One reference less; the last one wipes and frees the key. */
void CryptoKey_Release(CryptoKey *key);

/*
 * Pass-phrase-to-key derivation.
 */
struct CryptoPass2Key {
  const char *name;
  CryptoError (*derive)(const CryptoPass2Key *pass2Key, int rounds, const uint8_t *passPhrase,
                        size_t passPhraseLength, const uint8_t *salt, size_t saltLength,
                        uint8_t *output, size_t outputLength);
};

extern const CryptoPass2Key *const CryptoPass2Key_PBKDF2_HMAC_SHA_1;

CryptoError CryptoPass2Key_FromString(const char *name, const CryptoPass2Key **pass2Key);
const char *CryptoPass2Key_GetName(const CryptoPass2Key *pass2Key);
/* Derives cipher->keySize bytes into a new *key of *keyLength bytes. Without a salt (*salt NULL)
 * makes an 8-byte random one and returns it through *salt and *saltLength (free with free()). */
CryptoError CryptoPass2Key_Compute(const CryptoPass2Key *pass2Key, const CryptoCipher *cipher,
                                   int rounds, const uint8_t *passPhrase, size_t passPhraseLength,
                                   uint8_t **salt, size_t *saltLength, uint8_t **keyBytes,
                                   size_t *keyLength);
/* CryptoPass2Key_Compute, then a key of cipher from the derived bytes. */
CryptoError CryptoPass2Key_MakeKey(const CryptoPass2Key *pass2Key, const CryptoCipher *cipher,
                                   int rounds, const uint8_t *passPhrase, size_t passPhraseLength,
                                   uint8_t **salt, size_t *saltLength, CryptoKey **key);

/*
 * Random generators.
 */
struct CryptoPRNG {
  CryptoError (*getBytes)(const CryptoPRNG *prng, void *buffer, size_t length);
  void (*unsupported)(const CryptoPRNG *prng);
  CryptoError (*seed)(const CryptoPRNG *prng, const void *seed, size_t length);
  size_t (*seedSize)(void);
};

/* The FIPS 186-2 generator over SHA-1, mixing in system randomness every million blocks and in
 * every forked child. */
extern const CryptoPRNG *const CryptoDefaultPRNG;

/* The only source of keys, IVs and salts; on failure the buffer is zeroed. */
CryptoError CryptoRandom_GetBytes(void *buffer, size_t length);
/* With seed bytes (at least the seed size, else 3) the generator restarts from them; with NULL it
 * mixes in system randomness before its next block. */
CryptoError CryptoRandom_Seed(const void *seed, size_t length);
size_t CryptoRandom_GetSeedSize(void);
/* Exactly length bytes from "/dev/urandom". */
bool RandomBytesHost(void *buffer, size_t length);
/* OpenSSL 3 keeps its own fork-safe generator: the process's generator is not installed as
 * OpenSSL's random method, and this does nothing. */
void CryptoRandom_InstallOpenSSLMethod(void);
