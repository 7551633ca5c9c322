/*
 * Disk encryption: the parameters with which a caller asks for an encrypted disk, the list of a
 * disk's data keys with the key dictionary that its key safe seals, new key safes for a user's
 * key ring, and the I/O wrapper through which extents of a keyed disk read and write their
 * storage objects, every 512-byte sector encrypted with the disk's sector key.
 */
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "divuVovError.h"
#include "objLib.h"

struct CryptoCipher;
struct CryptoSectorKey;
struct KeySafe;
struct KeySafeUserRing;

/* A disk's data keys by key id; newest first. Opaque. */
struct DivuVovKeyList;

/* The parameters of a create, clone or grow of an encrypted disk. */
struct DivuVovEncryption {
  uint32_t mode;              /* 1 */
  const CryptoCipher *cipher; /* of new keys; option 42 at creation */
  KeySafeUserRing *userRing;  /* not owned */
  DivuVovKeyList *keyList;    /* set by the link layer when it creates one; not owned */
  CryptoSectorKey *dataKey;   /* the new link's sector key, set by its creator; not owned */
};

/* A new record with the cipher that divuVovMiscOptions.defaultCipherName names; NULL when that
 * name is no cipher. */
DivuVovEncryption *DivuVovEncryption_Create(uint32_t mode);
void DivuVovEncryption_SetUserRing(DivuVovEncryption *encryption, KeySafeUserRing *ring);
/* INVAL when either is missing. */
DivuVovError DivuVovEncryption_SetCipher(DivuVovEncryption *encryption, const CryptoCipher *cipher);
/* INVAL when either is missing; CRYPTO with the crypto error for an unknown name. */
DivuVovError DivuVovEncryption_SetCipherByName(DivuVovEncryption *encryption, const char *name);
/* Frees the record only (NULL allowed). */
void DivuVovEncryption_Free(DivuVovEncryption *encryption);

DivuVovKeyList *DivuVovKeyList_Create(void);
/* Adds {keyID, key} at the head; the list takes a reference of its own. Returns the key. */
CryptoSectorKey *DivuVovKeyList_Add(DivuVovKeyList *list, uint32_t keyID, CryptoSectorKey *key);
/* A new reference to the key of the first node with that id, or NULL. */
CryptoSectorKey *DivuVovKeyList_Find(DivuVovKeyList *list, uint32_t keyID);
/* Releases every key and frees the list (NULL allowed). */
void DivuVovKeyList_Free(DivuVovKeyList *list);
/* Adds the keys of a key dictionary ("dataKey<i>.keyID", ".key", ".iv" for i = 1, 2, ... up to
 * the first missing or unreadable id; a key that does not import, is not symmetric or whose IV is
 * not one cipher block is skipped). Returns the number of keys added. */
uint32_t DivuVovKeyList_ReadDict(DivuVovKeyList *list, const char *text, size_t length);
/* Seals the list's key dictionary (keys in list order, numbered from 1) into a new key safe for
 * the ring. NOKEY for an empty ring; CRYPTO or KEYSAFE with the lower error; a dictionary that
 * could not be built whole is never sealed. *keySafe is NULL on failure. */
DivuVovError DivuVovKeyList_WriteDict(KeySafeUserRing *ring, DivuVovKeyList *list,
                                      KeySafe **keySafe);
/* A key safe for the ring sealing a new key of the ring's cipher. */
DivuVovError DivuVovNewKeySafeFromUserRing(KeySafeUserRing *ring, KeySafe **keySafe);

/* One transfer of byteCount bytes at byteOffset of the object; firstSector is the disk sector
 * the first 512 bytes hold (it feeds the sector cipher). Without a key the request goes to the
 * object unchanged. With a key the bytes are encrypted on the way out and decrypted on the way in;
 * a write whose last sector is partial reads that sector first and fails when that read fails; a
 * read that fails leaves the caller's buffers as they were. With a completion the answer is the
 * queue's (OBJLIB_ASYNC once the completion is sure to run; any other answer means it will not
 * run); without one the transfer's result. */
ObjLibError DivuVovEncryption_RWv(CryptoSectorKey *key, uint32_t handleId,
                                  const struct iovec *entries, uint32_t numEntries, bool isWrite,
                                  uint64_t byteOffset, uint64_t byteCount,
                                  ObjLibCompletion completion, void *completionData,
                                  uint64_t firstSector);
