/*
 * Sector keys: the key of an encrypted virtual disk, a symmetric CryptoKey paired with a per-disk
 * IV. Both the sector rule and the record layout below are stored on disk.
 *
 * Sector s is CBC-encrypted in place of its 512 bytes, under the IV made by ECB-encrypting the
 * stored IV with its first 8 bytes XORed with s (big-endian).
 *
 * An authenticated record of an n-byte payload occupies n + overhead bytes: the CBC encryption
 * of the payload and p zero bytes (p makes a whole number of blocks), the random IV of that
 * encryption, and the 20-byte HMAC-SHA-1 (keyed with the raw key) of the record number as 8
 * little-endian bytes, the ciphertext and IV, and optional extra bytes that are not stored.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto.h"

struct CryptoSectorKey;

/* The bytes of one sector. */
constexpr size_t CRYPTO_SECTOR_SIZE = 512;

/* A new sector key with a random key of the (symmetric, else 1) cipher and a random IV of its
 * block size. */
CryptoError CryptoSectorKey_Create(const CryptoCipher *cipher, CryptoSectorKey **sectorKey);
/* A new sector key (one reference) holding a reference on key and a copy of the IV; NULL when
 * memory runs out or the key is not symmetric. */
CryptoSectorKey *CryptoSectorKey_CreateFromKey(CryptoKey *key, const uint8_t *iv, size_t ivLength);
/* One more reference; returns its argument (NULL allowed). The count is not atomic: users share a
 * sector key under their own serialisation. */
CryptoSectorKey *CryptoSectorKey_Ref(CryptoSectorKey *sectorKey);
/* One reference less; the last one releases the key and wipes the IV. NULL allowed. */
void CryptoSectorKey_Release(CryptoSectorKey *sectorKey);
CryptoKey *CryptoSectorKey_GetKey(const CryptoSectorKey *sectorKey);
const uint8_t *CryptoSectorKey_GetIV(const CryptoSectorKey *sectorKey);
uint32_t CryptoSectorKey_GetIVLength(const CryptoSectorKey *sectorKey);
const CryptoCipher *CryptoSectorKey_GetCipher(const CryptoSectorKey *sectorKey);
/* The record overhead of an n-byte payload: block + p + 20 bytes. */
size_t CryptoSectorKey_GetOverhead(const CryptoSectorKey *sectorKey, size_t n);
/* The largest overhead (that of a 1-byte payload): 2 * block - 1 + 20. */
size_t CryptoSectorKey_GetMaxOverhead(const CryptoSectorKey *sectorKey);

/* Encrypts (or decrypts) exactly CRYPTO_SECTOR_SIZE bytes of sector number sector; in and out
 * may be the same buffer. */
CryptoError CryptoSectorKey_CryptSector(bool encrypt, CryptoSectorKey *sectorKey, uint64_t sector,
                                        const uint8_t *in, uint8_t *out);
/* Decrypts count consecutive sectors (count * CRYPTO_SECTOR_SIZE bytes), the first being number
 * firstSector, with the result of CryptoSectorKey_CryptSector on each, only faster; in and out
 * may be the same buffer. */
CryptoError CryptoSectorKey_DecryptSectors(CryptoSectorKey *sectorKey, uint64_t firstSector,
                                           const uint8_t *in, uint8_t *out, size_t count);
/* Turns the first n bytes of buffer (which holds n + overhead bytes) into the authenticated
 * record, in place. overhead must be CryptoSectorKey_GetOverhead(n), else 3. */
CryptoError CryptoSectorKey_EncryptWithMAC(CryptoSectorKey *sectorKey, uint64_t recordNumber,
                                           uint8_t *buffer, size_t n, size_t overhead,
                                           const uint8_t *extra, size_t extraLength);
/* Verifies and decrypts a record in place; on success the first n bytes hold the payload. A
 * wrong MAC gives 1 before anything is decrypted; non-zero padding gives 1 and zeroes the
 * payload and padding. */
CryptoError CryptoSectorKey_DecryptWithMAC(CryptoSectorKey *sectorKey, uint64_t recordNumber,
                                           uint8_t *buffer, size_t n, size_t overhead,
                                           const uint8_t *extra, size_t extraLength);
