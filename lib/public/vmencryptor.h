/*
 * Encryption of a whole virtual machine: the crypto state kept in its configuration, the data file
 * key and the rings made from it, the authentication keys that seal the configuration,
 * obfuscation, cloning an encrypted machine, and a check that every file of a machine is
 * encrypted or in the clear as its state demands.
 *
 * Every operation returns a VMEncryptorError and logs its failures. Out-parameters are cleared
 * first; the caller owns the keys, rings and texts it receives.
 */
#pragma once

#include <cstdint>

#include "crypto.h"
#include "dictionary.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "snapshot.h"

enum VMEncryptorError : int {
  VMENCRYPTOR_ERROR_SUCCESS = 0,
  VMENCRYPTOR_ERROR_NOMEM = 1,
  VMENCRYPTOR_ERROR_UNKNOWN = 2,
  VMENCRYPTOR_ERROR_DICT = 3,
  VMENCRYPTOR_ERROR_KEYLOCATOR = 4,
  VMENCRYPTOR_ERROR_KEYSAFE = 5,
  VMENCRYPTOR_ERROR_FILEIO = 6,
  VMENCRYPTOR_ERROR_CORRUPT = 7,
  VMENCRYPTOR_ERROR_NOT_ENCRYPTED = 8,
  VMENCRYPTOR_ERROR_BAD_PARAM = 9,
  VMENCRYPTOR_ERROR_CRYPTO = 10,
  VMENCRYPTOR_ERROR_DIVUVOV = 11,
  VMENCRYPTOR_ERROR_NEED_AUTH_KEYS = 12,
  VMENCRYPTOR_ERROR_CANCELLED = 13,
  VMENCRYPTOR_ERROR_NOT_PASSWORD_PROTECTED = 14,
  VMENCRYPTOR_ERROR_HAS_CHECKPOINT = 15,
  VMENCRYPTOR_ERROR_NOT_PRIVATE_KEY = 16,
  VMENCRYPTOR_ERROR_KEY_DOES_NOT_WORK = 17,
  VMENCRYPTOR_ERROR_UNLOCK_FAILED = 18,
  VMENCRYPTOR_ERROR_SNAPSHOT = 19,
  VMENCRYPTOR_ERROR_HAS_LINKED_CLONES = 20,
  VMENCRYPTOR_ERROR_NOSPACE = 21,
  VMENCRYPTOR_ERROR_LEGACY_VM = 22,
  VMENCRYPTOR_ERROR_VM_IN_USE = 23,
  VMENCRYPTOR_ERROR_DISK_NEEDS_REPAIR = 24,
};

const char *VMEncryptor_ErrorToString(VMEncryptorError error);

/* The "cryptoState" of a configuration. */
enum VMEncryptorCryptoState : int {
  VMENCRYPTOR_CRYPTOSTATE_NONE = 0,
  VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED = 1,
  VMENCRYPTOR_CRYPTOSTATE_OBFUSCATED = 2,
  VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED_OBFUSCATED = 3,
};

/* "none", "encrypted", "obfuscated", "encryptedObfuscated"; "unknown" for anything else. */
const char *VMEncryptorCryptoStateToString(VMEncryptorCryptoState state);
/* Compared without regard to case; NULL and unrecognised texts give "none". */
VMEncryptorCryptoState VMEncryptorCryptoStateFromString(const char *text);
bool VMEncryptorIsEncryptedState(VMEncryptorCryptoState state);
/* A missing entry reads as "none". */
VMEncryptorCryptoState VMEncryptorGetCryptoState(Dictionary *dict);
void VMEncryptorSetCryptoState(Dictionary *dict, VMEncryptorCryptoState state);

/* A name of at least 6 characters ending in ".plax", case ignored. */
bool VMEncryptorIsDiskFile(const char *name);

/* Stores the key's export text under "dataFileKey"; without a key the entry goes. */
VMEncryptorError VMEncryptorSetDataFileKey(Dictionary *dict, CryptoKey *key);
/* The "dataFileKey" as a key and/or as a ring holding it (at least one must be asked for);
 * without the entry both stay NULL and the result is success. */
VMEncryptorError VMEncryptorGetDataFileKey(Dictionary *dict, CryptoKey **key,
                                           KeySafeUserRing **ring);
/* A new random key of the cipher (AES-128 when NULL), and/or a ring holding it. */
VMEncryptorError VMEncryptor_CreateDataFileKey(const char *cipherName, CryptoKey **key,
                                               KeySafeUserRing **ring);
/* The ancestors' ring ("ancestorDataFileKeys") by itself, and a ring of the data file key
 * followed by the ancestors' keys (only the data key's ring when there are no ancestors). */
VMEncryptorError VMEncryptorGetAncestorDataFileKeys(Dictionary *dict,
                                                    KeySafeUserRing **ancestorRing,
                                                    KeySafeUserRing **ring);
/* A private key read from a key file (with its password or none), and a ring holding it. */
VMEncryptorError VMEncryptorImportPrivateKeyFromFile(const char *path, const char *password,
                                                     CryptoKey **key, KeySafeUserRing **ring);

/* Re-seals the configuration at path (unlocked with cache and ring) for newRing. */
VMEncryptorError VMEncryptorSetAuthKeys(const char *configPath, KeyLocatorCache *cache,
                                        KeySafeUserRing *ring, KeySafeUserRing *newRing);
/* Seals the dictionary file under the obfuscation role with the caller's key (obfuscate), or
 * takes that sealing off again. A dictionary already in the wanted form is left alone. */
VMEncryptorError VMEncryptorSetDictionaryObfuscation(const char *path, CryptoKey *key,
                                                     bool obfuscate);

/* The crypto change the clone is asked to make when going from source to target state: 0 keep,
 * 1 to none, 2 to obfuscated, 3 to an encrypted state; -1 for a target that is no state. */
int VMEncryptorCloneCryptoChange(VMEncryptorCryptoState source, VMEncryptorCryptoState target);

/* Clones the machine (see Snapshot_Clone for uid, linked, display name and progress), gives the
 * clone the target crypto state and seals its configuration for newRing. *errorText (when asked
 * for) receives a localisable message text on failure. */
VMEncryptorError VMEncryptor_CloneVM(const char *sourcePath, KeyLocatorCache *cache,
                                     KeySafeUserRing *ring, int uid, bool linked,
                                     const char *destinationPath, const char *displayName,
                                     VMEncryptorCryptoState targetState,
                                     const SnapshotCloneCryptoSpec *params,
                                     KeySafeUserRing *newRing, SnapshotCloneProgressFunc progress,
                                     void *progressData, char **errorText);

/* The disk's descriptor-encrypted and data-encrypted flags, and (spaceUsed non-NULL) the space
 * used by its bottom link. */
VMEncryptorError VMEncryptorGetDiskInfo(const char *diskPath, KeySafeUserRing *ring,
                                        bool *descriptorEncrypted, bool *dataEncrypted,
                                        uint64_t *spaceUsed);
/* Whether the disk's data and descriptor are encrypted as demanded (logs what differs). */
bool VMEncryptorCheckDiskState(const char *diskPath, KeySafeUserRing *ring,
                               bool dataShouldBeEncrypted, bool descriptorShouldBeEncrypted);
/* Whether the file carries the encrypted-file signature exactly when it should; an unreadable
 * file counts as in the clear. */
bool VMEncryptorCheckFileState(const char *path, bool shouldBeEncrypted);
/* Checks every file of the machine against its crypto state; the first mismatch ends it. */
VMEncryptorError VMEncryptor_ValidateVMEncryptedFiles(const char *configPath, KeySafeUserRing *ring,
                                                      KeyLocatorCache *cache);
