/*
 * Encryption of a whole virtual machine: crypto state, data file keys and rings, authentication
 * keys, obfuscation, clone and the check of a machine's files.
 */
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "cryptoDict.h"
#include "cryptoKey.h"
#include "divuVov.h"
#include "encFile.h"
#include "fileIO.h"
#include "log.h"
#include "str.h"
#include "vmencryptor.h"

namespace {

// Manages the crypto settings a machine keeps in its config dictionary and checks that its files
// agree with them. The dictionary holds the crypto state and the data file key; the key is turned
// into a user ring, which is what opens the disks. Cloning copies the machine, records the new
// state in the copy and only then changes its authentication keys. Validation derives the expected
// form of files, disk data and disk descriptors from the state, then walks the suspend, config,
// base disk and snapshot files until the first mismatch. Functions with key or ring outputs clear
// them first and pass ownership to the caller on success.
const char *const kCryptoStateNames[] = {"none", "encrypted", "obfuscated", "encryptedObfuscated"};

// Indexed directly by VMEncryptorError, so the order must follow the enum and a new error needs
// its text at the same position.
const char *const kErrorTexts[] = {
    "The operation completed successfully.",
    "Memory exhausted.",
    "Unknown error.",
    "Dictionary error.",
    "Key locator error.",
    "Key safe error.",
    "File I/O error.",
    "Unrecoverable error, VM may be corrupted.",
    "VM is not currently encrypted.",
    "Bad parameter.",
    "Crypto error.",
    "Divuvov error.",
    "Authentication keys are required.",
    "Operation canceled by user.",
    "VM is not password-protected.",
    "Cannot encrypt/decrypt/reencrypt a VM with a checkpoint.",
    "Imported key is not a private key.",
    "Provided key does not work.",
    "Couldn't unlock the VM.",
    "Snapshot library error.",
    "Cannot encrypt/decrypt/reencrypt VM that has linked clones.",
    "Insufficient disk space to perform the operation.",
    "Legacy VM.",
    "VM appears to be in use.",
    "One of the VM's disks needs repair.",
};

const char *ShouldBe(bool encrypted) {
  return encrypted ? "encrypted" : "in the clear";
}

/* The text of a dictionary entry (a new copy, wiped by the caller), NULL when absent. */
char *GetText(Dictionary *dict, const char *name) {
  return Dictionary_GetStringFmt(dict, nullptr, "%s", name);
}

// Frees the dictionary when the scope ends, which is why the functions below can return early
// without cleanup of their own.
struct DictionaryOwner {
  Dictionary *dict = Dictionary_Create();
  ~DictionaryOwner() { Dictionary_Free(dict); }
};

/* A new ring holding key as a raw key, in *ring; on failure *atCreate tells which step failed. */
KeySafeError RingOfKey(CryptoKey *key, KeySafeUserRing **ring, bool *atCreate) {
  *atCreate = true;
  KeySafeError error = KeySafeUserRing_Create(ring);
  if (error != KEYSAFE_ERROR_SUCCESS) {
    *ring = nullptr;
    return error;
  }
  *atCreate = false;
  // The ring exists from here on, so a failure must destroy it. The caller then gets either a ring
  // holding the key or NULL.
  error = KeySafeUserRing_AddRawKey(*ring, key);
  if (error != KEYSAFE_ERROR_SUCCESS) {
    KeySafeUserRing_Destroy(*ring);
    *ring = nullptr;
  }
  return error;
}

/* The data-key ring of the key-creating calls, with their log texts. */
KeySafeUserRing *DataKeyRing(CryptoKey *key) {
  KeySafeUserRing *ring = nullptr;
  bool atCreate = false;
  // Returns NULL on failure and does not release the key, so the caller still has to.
  if (RingOfKey(key, &ring, &atCreate) != KEYSAFE_ERROR_SUCCESS) {
    Log(atCreate ? "VE_CDFK: KSUR_C failed.\n" : "VE_CDFK: KSUR_AK failed.\n");
  }
  return ring;
}

/* Hands the key and its ring out as asked and releases what was not asked for. */
void HandOut(CryptoKey *key, KeySafeUserRing *ring, CryptoKey **keyOut, KeySafeUserRing **ringOut) {
  // Each output that is given takes over its object. When only the ring is wanted the key is
  // released here, which relies on the ring keeping its own hold on the key.
  if (keyOut != nullptr) {
    *keyOut = key;
  } else {
    CryptoKey_Release(key);
  }
  if (ringOut != nullptr) {
    *ringOut = ring;
  } else {
    KeySafeUserRing_Destroy(ring);
  }
}

// Called before the arguments are checked, so the outputs are NULL on each failing return as well.
// Either pointer may be NULL.
void ClearOut(CryptoKey **key, KeySafeUserRing **ring) {
  if (key != nullptr) {
    *key = nullptr;
  }
  if (ring != nullptr) {
    *ring = nullptr;
  }
}

bool EndsWithNoCase(const char *name, const char *suffix) {
  size_t length = strlen(name);
  size_t suffixLength = strlen(suffix);
  // The length test comes first, otherwise the subtraction would point before the start of a short
  // name. For "a.PLAX" and ".plax" the comparison starts at 6 - 5 = 1.
  return length >= suffixLength && strcasecmp(name + length - suffixLength, suffix) == 0;
}

// Owns a list that a snapshot call fills in through the address of the member. The destructor also
// runs when the call failed and the list is still NULL.
struct ListOwner {
  SnapshotFileList *list = nullptr;
  ~ListOwner() { Snapshot_FreeStringList(list); }
};

/* Checks the files of a list against the wanted states: disks by their flags (disks: every entry
 * is a disk; otherwise only the names VMEncryptorIsDiskFile accepts), other files by their
 * signature. */
VMEncryptorError CheckFiles(const SnapshotFileList *list, bool allDisks, KeySafeUserRing *dataRing,
                            bool fileEncrypted, bool dataEncrypted, bool descriptorEncrypted) {
  // Stops at the first file that does not match, and an empty list passes. The error code tells
  // the kind: DIVUVOV for a disk, including one that cannot be opened, and FILEIO for another
  // file.
  for (const SnapshotFileList *entry = list; entry != nullptr; entry = entry->next) {
    if (allDisks || VMEncryptorIsDiskFile(entry->string)) {
      if (!VMEncryptorCheckDiskState(entry->string, dataRing, dataEncrypted, descriptorEncrypted)) {
        return VMENCRYPTOR_ERROR_DIVUVOV;
      }
    } else if (!VMEncryptorCheckFileState(entry->string, fileEncrypted)) {
      return VMENCRYPTOR_ERROR_FILEIO;
    }
  }
  return VMENCRYPTOR_ERROR_SUCCESS;
}

/* The snapshot database must be sealed exactly when the machine is not in the clear; an empty one
 * says nothing. */
VMEncryptorError CheckDatabase(const char *path, bool shouldBeEncrypted) {
  FileIODescriptor probe;
  FileIO_Init(&probe);
  uint64_t size = 0;
  // A file that cannot be opened leaves size at 0 and is treated like an empty one.
  if (FileIO_Open(&probe, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) == FILEIO_SUCCESS) {
    // A size that is zero or negative counts as 0, so a negative result never turns into a huge
    // unsigned number.
    size = FileIO_GetSize(&probe) > 0 ? static_cast<uint64_t>(FileIO_GetSize(&probe)) : 0;
    FileIO_Close(&probe);
  }
  if (size == 0) {
    return VMENCRYPTOR_ERROR_SUCCESS;
  }
  /* Sealed under the data key, which this check does not need: loading tells the form. */
  DictionaryOwner owner;
  // The form is asked for only after a successful load. A file that does not load gives the same
  // log line and error as one in the wrong form.
  if (!Dictionary_Load(owner.dict, path) ||
      Dictionary_IsEncrypted(owner.dict) != shouldBeEncrypted) {
    Log("VMEVD: File %s should be %s.\n", path, ShouldBe(shouldBeEncrypted));
    return VMENCRYPTOR_ERROR_DICT;
  }
  return VMENCRYPTOR_ERROR_SUCCESS;
}

}  // namespace

const char *VMEncryptor_ErrorToString(VMEncryptorError error) {
  // The negative test must come before the cast, which would turn a negative error into a large
  // index. With 25 texts, the valid range is 0 to 24.
  if (error < 0 || static_cast<size_t>(error) >= sizeof kErrorTexts / sizeof kErrorTexts[0]) {
    return "Unknown VMEncryptor error.";
  }
  return kErrorTexts[error];
}

// The range check guards the table lookup. The text "unknown" is not a state name, so
// VMEncryptorCryptoStateFromString reads it back as NONE.
const char *VMEncryptorCryptoStateToString(VMEncryptorCryptoState state) {
  if (state < VMENCRYPTOR_CRYPTOSTATE_NONE ||
      state > VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED_OBFUSCATED) {
    return "unknown";
  }
  return kCryptoStateNames[state];
}

// Ignores case. NULL and unrecognised text both give NONE, so a dictionary without the entry
// counts as a machine in the clear.
VMEncryptorCryptoState VMEncryptorCryptoStateFromString(const char *text) {
  if (text != nullptr) {
    // Steps through the enum as numbers, so the states must stay consecutive and in the order of
    // kCryptoStateNames.
    for (int state = VMENCRYPTOR_CRYPTOSTATE_NONE;
         state <= VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED_OBFUSCATED; state++) {
      if (strcasecmp(text, kCryptoStateNames[state]) == 0) {
        return static_cast<VMEncryptorCryptoState>(state);
      }
    }
  }
  return VMENCRYPTOR_CRYPTOSTATE_NONE;
}

bool VMEncryptorIsEncryptedState(VMEncryptorCryptoState state) {
  return state == VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED ||
         state == VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED_OBFUSCATED;
}

VMEncryptorCryptoState VMEncryptorGetCryptoState(Dictionary *dict) {
  char *text = GetText(dict, "cryptoState");
  VMEncryptorCryptoState state = VMEncryptorCryptoStateFromString(text);
  // Plain free is enough here, as the text is a state name and not a key.
  free(text);
  return state;
}

void VMEncryptorSetCryptoState(Dictionary *dict, VMEncryptorCryptoState state) {
  // Changes the loaded dictionary only; the caller has to write it to the file, as
  // VMEncryptor_CloneVM does.
  Dictionary_SetStringFmt(dict, VMEncryptorCryptoStateToString(state), "%s", "cryptoState");
}

bool VMEncryptorIsDiskFile(const char *name) {
  // Six characters means at least one before the five of the suffix: "a.plax" is a disk, ".plax"
  // alone is not.
  return name != nullptr && strlen(name) >= 6 && EndsWithNoCase(name, ".plax");
}

VMEncryptorError VMEncryptorSetDataFileKey(Dictionary *dict, CryptoKey *key) {
  if (key == nullptr) {
    // A NULL key removes the entry, after which VMEncryptorGetDataFileKey succeeds with NULL
    // outputs.
    Dictionary_Unset(dict, "dataFileKey");
    return VMENCRYPTOR_ERROR_SUCCESS;
  }
  char *text = nullptr;
  size_t length = 0;
  if (CryptoKey_Export(key, nullptr, &text, &length) != CRYPTO_ERROR_SUCCESS) {
    Log("VESDFK: CryptoKey_Export failed.\n");
    return VMENCRYPTOR_ERROR_CRYPTO;
  }
  Dictionary_SetStringFmt(dict, text, "%s", "dataFileKey");
  // The exported text is the key itself, so it is wiped and not just freed.
  Crypto_WipeAndFree(text, length);
  return VMENCRYPTOR_ERROR_SUCCESS;
}

VMEncryptorError VMEncryptorGetDataFileKey(Dictionary *dict, CryptoKey **keyOut,
                                           KeySafeUserRing **ringOut) {
  ClearOut(keyOut, ringOut);
  if (keyOut == nullptr && ringOut == nullptr) {
    Log("VE_CDFK: Need either key or userRing.\n");
    return VMENCRYPTOR_ERROR_BAD_PARAM;
  }
  char *text = GetText(dict, "dataFileKey");
  // A machine without a data key is no error. Callers must be ready for success with a NULL key or
  // ring.
  if (text == nullptr) {
    return VMENCRYPTOR_ERROR_SUCCESS;
  }
  CryptoKey *key = nullptr;
  CryptoError cryptoError = CryptoKey_Import(text, strlen(text), nullptr, &key);
  // Wiped straight after the import, before the result is looked at, so the failing path leaves no
  // key text behind either.
  Crypto_WipeAndFreeString(text);
  if (cryptoError != CRYPTO_ERROR_SUCCESS) {
    Log("VE_CDFK: CryptoKey_Import failed.\n");
    return VMENCRYPTOR_ERROR_CRYPTO;
  }
  // The ring is built even if only the key was asked for; HandOut then destroys it.
  KeySafeUserRing *ring = DataKeyRing(key);
  if (ring == nullptr) {
    CryptoKey_Release(key);
    return VMENCRYPTOR_ERROR_KEYSAFE;
  }
  HandOut(key, ring, keyOut, ringOut);
  return VMENCRYPTOR_ERROR_SUCCESS;
}

// Makes a fresh key and touches no dictionary; storing it is the job of VMEncryptorSetDataFileKey.
// Without a cipher name it uses AES-128.
VMEncryptorError VMEncryptor_CreateDataFileKey(const char *cipherName, CryptoKey **keyOut,
                                               KeySafeUserRing **ringOut) {
  ClearOut(keyOut, ringOut);
  if (keyOut == nullptr && ringOut == nullptr) {
    Log("VE_CDFK: Need either key or userRing.\n");
    return VMENCRYPTOR_ERROR_BAD_PARAM;
  }
  const CryptoCipher *cipher = nullptr;
  if (CryptoCipher_FromString(cipherName != nullptr ? cipherName : "AES-128", &cipher) !=
      CRYPTO_ERROR_SUCCESS) {
    Log("VE_CDFK: CC_FS failed.\n");
    return VMENCRYPTOR_ERROR_CRYPTO;
  }
  CryptoKey *key = nullptr;
  if (CryptoKey_Generate(cipher, &key) != CRYPTO_ERROR_SUCCESS) {
    Log("VE_CDFK: CK_G failed.\n");
    return VMENCRYPTOR_ERROR_CRYPTO;
  }
  KeySafeUserRing *ring = nullptr;
  // The ring is made only on request, so HandOut gets a NULL ring when the caller wants just the
  // key.
  if (ringOut != nullptr) {
    ring = DataKeyRing(key);
    if (ring == nullptr) {
      CryptoKey_Release(key);
      return VMENCRYPTOR_ERROR_KEYSAFE;
    }
  }
  HandOut(key, ring, keyOut, ringOut);
  return VMENCRYPTOR_ERROR_SUCCESS;
}

// Gives two rings: the ancestors' keys alone, and those keys together with the machine's own data
// key. With neither entry present both are NULL. With only a data key the second holds just that
// key, and with only ancestor keys the second is a copy of the first.
VMEncryptorError VMEncryptorGetAncestorDataFileKeys(Dictionary *dict,
                                                    KeySafeUserRing **ancestorRingOut,
                                                    KeySafeUserRing **ringOut) {
  ClearOut(nullptr, ancestorRingOut);
  ClearOut(nullptr, ringOut);
  KeySafeUserRing *ring = nullptr;
  VMEncryptorError error = VMEncryptorGetDataFileKey(dict, nullptr, &ring);
  if (error != VMENCRYPTOR_ERROR_SUCCESS) {
    Log("VEGADFR: VEGDFK failed.\n");
    return error;
  }
  char *text = GetText(dict, "ancestorDataFileKeys");
  KeySafeUserRing *ancestors = nullptr;
  if (text != nullptr) {
    KeySafeError keyError = KeySafeUserRing_Import(text, strlen(text), &ancestors);
    Crypto_WipeAndFreeString(text);
    if (keyError != KEYSAFE_ERROR_SUCCESS) {
      Log("VEGADFR: KSUR_I failed.\n");
      error = VMENCRYPTOR_ERROR_KEYLOCATOR;
    } else if (ring != nullptr) {
      // The ancestors are merged into the machine's own ring, so the ancestor ring can still be
      // handed out by itself.
      if (KeySafeUserRing_Merge(ring, ancestors) != KEYSAFE_ERROR_SUCCESS) {
        Log("VEGADFR: KSUR_AR failed.\n");
        error = VMENCRYPTOR_ERROR_KEYLOCATOR;
      }
    } else if (KeySafeUserRing_Clone(ancestors, &ring) != KEYSAFE_ERROR_SUCCESS) {
      Log("VEGADFR: KSUR_C failed.\n");
      error = VMENCRYPTOR_ERROR_KEYLOCATOR;
    }
  }
  // Nothing has been handed out yet, so both rings are still owned here. Either may be NULL,
  // depending on the step that failed.
  if (error != VMENCRYPTOR_ERROR_SUCCESS) {
    KeySafeUserRing_Destroy(ancestors);
    KeySafeUserRing_Destroy(ring);
    return error;
  }
  if (ancestorRingOut != nullptr) {
    *ancestorRingOut = ancestors;
  } else {
    KeySafeUserRing_Destroy(ancestors);
  }
  if (ringOut != nullptr) {
    *ringOut = ring;
  } else {
    KeySafeUserRing_Destroy(ring);
  }
  return VMENCRYPTOR_ERROR_SUCCESS;
}

// Accepts only a key with a private part. Both outputs are optional, and HandOut releases whatever
// was not asked for, so a call with neither just tests the file and password.
VMEncryptorError VMEncryptorImportPrivateKeyFromFile(const char *path, const char *password,
                                                     CryptoKey **keyOut,
                                                     KeySafeUserRing **ringOut) {
  ClearOut(keyOut, ringOut);
  if (path == nullptr) {
    Log("VE_GRKR: invalid arguments to function.\n");
    return VMENCRYPTOR_ERROR_BAD_PARAM;
  }
  CryptoKey *key = nullptr;
  CryptoError cryptoError = CryptoFile_ImportFromFile(path, password, &key);
  // Each import failure becomes the same error code; the actual cause appears only in the log.
  if (cryptoError != CRYPTO_ERROR_SUCCESS) {
    Log("VE_GRK: Failed to import key from file '%s': %s.\n", path,
        CryptoError_ToString(cryptoError));
    return VMENCRYPTOR_ERROR_CORRUPT;
  }
  // A public key can be imported without error, so this has to be tested separately.
  if (!CryptoKey_HasPrivateKey(key)) {
    Log("VE_GRK: Imported key is not a private key.\n");
    CryptoKey_Release(key);
    return VMENCRYPTOR_ERROR_NOT_PRIVATE_KEY;
  }
  KeySafeUserRing *ring = nullptr;
  bool atCreate = false;
  KeySafeError keyError = RingOfKey(key, &ring, &atCreate);
  if (keyError != KEYSAFE_ERROR_SUCCESS) {
    Log(atCreate ? "VE_GRK: KSUR_C failed: %s.\n" : "VE_GRK: KSUR_AK failed: %s.\n",
        KeySafeError_ToString(keyError));
    CryptoKey_Release(key);
    return VMENCRYPTOR_ERROR_KEYSAFE;
  }
  HandOut(key, ring, keyOut, ringOut);
  return VMENCRYPTOR_ERROR_SUCCESS;
}

// Opens the config with the old cache and ring, reseals it under newRing and writes it back to the
// same path. Only this file changes: the data file key stored inside stays the same, so the disks
// need no new encryption. A failure before the write leaves the file as it was.
VMEncryptorError VMEncryptorSetAuthKeys(const char *configPath, KeyLocatorCache *cache,
                                        KeySafeUserRing *ring, KeySafeUserRing *newRing) {
  DictionaryOwner owner;
  if (!Dictionary_LoadAndUnlock(owner.dict, configPath, cache, ring)) {
    Log("VE_SAK: D_LAU failed, path \"%s\"\n", configPath);
    return VMENCRYPTOR_ERROR_DICT;
  }
  if (!Dictionary_Rekey(owner.dict, newRing)) {
    Log("VE_SAK: Dictionary_Rekey failed\n");
    return VMENCRYPTOR_ERROR_DICT;
  }
  if (!Dictionary_Write(owner.dict, configPath)) {
    Log("VE_SAK: Dictionary_Write failed\n");
    return VMENCRYPTOR_ERROR_DICT;
  }
  return VMENCRYPTOR_ERROR_SUCCESS;
}

VMEncryptorError VMEncryptorSetDictionaryObfuscation(const char *path, CryptoKey *key,
                                                     bool obfuscate) {
  /* The obfuscation key is always the caller's: there is no key to fall back on. */
  if (path == nullptr || key == nullptr) {
    return VMENCRYPTOR_ERROR_BAD_PARAM;
  }
  KeyLocator *locator = nullptr;
  if (KeyLocator_CreateRole(KEYLOCATOR_ROLE_OBFUSCATION, &locator) != KEYLOCATOR_SUCCESS) {
    Log("VE_SDO: KL_CLTR failed\n");
    return VMENCRYPTOR_ERROR_KEYLOCATOR;
  }
  KeySafeUserRing *ring = nullptr;
  VMEncryptorError error = VMENCRYPTOR_ERROR_SUCCESS;
  if (KeySafeUserRing_Create(&ring) != KEYSAFE_ERROR_SUCCESS) {
    Log("VE_SDO: KSUR_C failed\n");
    error = VMENCRYPTOR_ERROR_KEYSAFE;
  } else if (KeySafeUserRing_AddLocator(ring, locator, key) != KEYSAFE_ERROR_SUCCESS) {
    Log("VE_SDO: KSUR_AL failed\n");
    error = VMENCRYPTOR_ERROR_KEYSAFE;
  }
  // Destroyed on success and on failure alike, since the ring has been built or given up by now.
  KeyLocator_Destroy(locator);
  DictionaryOwner owner;
  if (error == VMENCRYPTOR_ERROR_SUCCESS &&
      !Dictionary_LoadAndUnlock(owner.dict, path, nullptr, ring)) {
    Log("VE_SDO: D_LAU failed\n");
    error = VMENCRYPTOR_ERROR_DICT;
  }
  // The form is asked for only if loading worked; after an error the value is false and the next
  // test does not use it.
  bool encrypted = error == VMENCRYPTOR_ERROR_SUCCESS && Dictionary_IsEncrypted(owner.dict);
  // Acts only when the present form differs from the wanted one, so a repeated call leaves the
  // file unwritten.
  if (error == VMENCRYPTOR_ERROR_SUCCESS && encrypted != obfuscate) {
    if (!Dictionary_Rekey(owner.dict, obfuscate ? ring : nullptr)) {
      Log(obfuscate ? "VE_SDO: Dictionary_Rekey 1 failed\n"
                    : "VE_SDO: Dictionary_Rekey 2 failed\n");
      error = VMENCRYPTOR_ERROR_DICT;
    } else if (!Dictionary_Write(owner.dict, path)) {
      Log("VE_SDO: Dictionary_Write failed\n");
      error = VMENCRYPTOR_ERROR_DICT;
    }
  }
  KeySafeUserRing_Destroy(ring);
  return error;
}

int VMEncryptorCloneCryptoChange(VMEncryptorCryptoState source, VMEncryptorCryptoState target) {
  switch (target) {
    case VMENCRYPTOR_CRYPTOSTATE_NONE:
      return source == target ? 0 : 1;
    case VMENCRYPTOR_CRYPTOSTATE_OBFUSCATED:
      return source == target ? 0 : 2;
    case VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED:
    case VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED_OBFUSCATED:
      return source == target ? 0 : 3;
  }
  // Reached only for a target outside the enum. VMEncryptor_CloneVM uses this -1 to refuse such a
  // value.
  return -1;
}

// Runs as a chain in which each step is skipped once error is set, so there is one exit that
// settles the error text. The new authentication keys come last, because the steps before still
// unlock the copied config with the source's cache and ring.
VMEncryptorError VMEncryptor_CloneVM(const char *sourcePath, KeyLocatorCache *cache,
                                     KeySafeUserRing *ring, int uid, bool linked,
                                     const char *destinationPath, const char *displayName,
                                     VMEncryptorCryptoState targetState,
                                     const SnapshotCloneCryptoSpec *params,
                                     KeySafeUserRing *newRing, SnapshotCloneProgressFunc progress,
                                     void *progressData, char **errorText) {
  const char *function = "VMEncryptor_CloneVM";
  if (errorText != nullptr) {
    *errorText = nullptr;
  }
  char *text = nullptr;
  VMEncryptorError error = VMENCRYPTOR_ERROR_SUCCESS;
  /* A target that is no state is the caller's mistake: refused before anything is done. */
  if (sourcePath == nullptr || destinationPath == nullptr ||
      VMEncryptorCloneCryptoChange(VMENCRYPTOR_CRYPTOSTATE_NONE, targetState) < 0) {
    Log("%s: invalid arguments.\n", function);
    error = VMENCRYPTOR_ERROR_BAD_PARAM;
  }
  DictionaryOwner source;
  if (error == VMENCRYPTOR_ERROR_SUCCESS &&
      !Dictionary_LoadAndUnlock(source.dict, sourcePath, cache, ring)) {
    Log("%s: could not load cloned config file.\n", function);
    text = Str_Asprintf(nullptr, "@&!*@*@(msg.vmencryptor.cloneVMDictError)Could not load '%s'.",
                        sourcePath);
    error = VMENCRYPTOR_ERROR_DICT;
  }
  if (error == VMENCRYPTOR_ERROR_SUCCESS) {
    // Works on a copy, so the caller's params stay unchanged. Its cryptoMode is always replaced by
    // the one worked out from the two states.
    SnapshotCloneCryptoSpec spec = params != nullptr ? *params : SnapshotCloneCryptoSpec{};
    spec.cryptoMode =
        VMEncryptorCloneCryptoChange(VMEncryptorGetCryptoState(source.dict), targetState);
    SnapshotError cloned =
        Snapshot_Clone(sourcePath, cache, ring, uid, linked ? 1 : 0, destinationPath, displayName,
                       &spec, progress, progressData);
    if (cloned.kind != SNAPSHOT_ERROR_SUCCESS) {
      Log("%s: could not clone VM: %d.\n", function, static_cast<int>(cloned.kind));
      // Copied because text is later freed or handed to the caller.
      text = strdup(Snapshot_Err2MsgString(cloned));
      error = VMENCRYPTOR_ERROR_SNAPSHOT;
    }
  }
  if (error == VMENCRYPTOR_ERROR_SUCCESS) {
    // Lives in an inner block so that this dictionary is gone before VMEncryptorSetAuthKeys loads
    // the same file again.
    DictionaryOwner destination;
    if (!Dictionary_LoadAndUnlock(destination.dict, destinationPath, cache, ring)) {
      Log("%s: could not load cloned config file.\n", function);
      error = VMENCRYPTOR_ERROR_DICT;
    } else {
      // The copy gets the target state recorded here, since the spec passed to Snapshot_Clone
      // carries only the change number.
      VMEncryptorSetCryptoState(destination.dict, targetState);
      if (!Dictionary_Write(destination.dict, destinationPath)) {
        Log("%s: error writing out dictionary.\n", function);
        error = VMENCRYPTOR_ERROR_DICT;
      }
    }
  }
  if (error == VMENCRYPTOR_ERROR_SUCCESS) {
    error = VMEncryptorSetAuthKeys(destinationPath, cache, ring, newRing);
    if (error != VMENCRYPTOR_ERROR_SUCCESS) {
      Log("%s: failed to set authentication keys: %s.\n", function,
          VMEncryptor_ErrorToString(error));
    }
  }
  // A caller that passed errorText gets a message for any failure: the specific one if a step made
  // it, else the general one. The caller owns it and has to free it.
  if (error != VMENCRYPTOR_ERROR_SUCCESS && errorText != nullptr) {
    *errorText = text != nullptr
                     ? text
                     : strdup(
                           "@&!*@*@(msg.vmencryptor.cloneVMInternalError)An internal error "
                           "occurred while cloning the virtual machine.");
    // Ownership has moved to the caller, so the free below must find NULL.
    text = nullptr;
  }
  // Matters when a step made a message but the caller passed no errorText.
  free(text);
  return error;
}

// Each output may be NULL if it is not wanted. The disk is opened read-only, and the ring is
// needed for disks whose data or descriptor is sealed.
VMEncryptorError VMEncryptorGetDiskInfo(const char *diskPath, KeySafeUserRing *ring,
                                        bool *descriptorEncrypted, bool *dataEncrypted,
                                        uint64_t *spaceUsed) {
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  if (DivuVov_IsFailure(
          DivuVov_OpenWithInfo(diskPath, OPEN_NOIO | OPEN_RDONLY, ring, &handle, &info))) {
    Log("VEGDI: Could not open and get info for disk.\n");
    return VMENCRYPTOR_ERROR_DIVUVOV;
  }
  if (descriptorEncrypted != nullptr) {
    *descriptorEncrypted = info->encryptedDescriptor;
  }
  if (dataEncrypted != nullptr) {
    *dataEncrypted = info->hasEncryptionKeys;
  }
  VMEncryptorError error = VMENCRYPTOR_ERROR_SUCCESS;
  // Space is measured only on request. If that fails, the two flags have already been set although
  // the call returns an error.
  if (spaceUsed != nullptr &&
      DivuVov_IsFailure(DivuVov_BottomLinkSpaceUsed(handle, true, spaceUsed))) {
    Log("VEGDI: Could not get space used info for disk.\n");
    error = VMENCRYPTOR_ERROR_DIVUVOV;
  }
  // The flags were copied out of info above, so both objects can be released on success and on
  // failure.
  DivuVov_Close(handle);
  DivuVov_FreeInfo(info);
  return error;
}

// Compares data first and the descriptor second, and logs only the first difference. A disk whose
// information cannot be read counts as a mismatch.
bool VMEncryptorCheckDiskState(const char *diskPath, KeySafeUserRing *ring,
                               bool dataShouldBeEncrypted, bool descriptorShouldBeEncrypted) {
  bool descriptorEncrypted = false;
  bool dataEncrypted = false;
  if (VMEncryptorGetDiskInfo(diskPath, ring, &descriptorEncrypted, &dataEncrypted, nullptr) !=
      VMENCRYPTOR_ERROR_SUCCESS) {
    Log("VMEVDF: Could not get disk information.\n");
    return false;
  }
  if (dataEncrypted != dataShouldBeEncrypted) {
    Log("VMEVDF: Data for %s should be %s.\n", diskPath, ShouldBe(dataShouldBeEncrypted));
    return false;
  }
  if (descriptorEncrypted != descriptorShouldBeEncrypted) {
    Log("VMEVDF: Descriptor for %s should be %s.\n", diskPath,
        ShouldBe(descriptorShouldBeEncrypted));
    return false;
  }
  return true;
}

bool VMEncryptorCheckFileState(const char *path, bool shouldBeEncrypted) {
  // Only a result of 0 means the encrypted signature was found; any other result counts as in the
  // clear.
  bool encrypted = EncFile_CheckMagic(path) == 0;
  if (encrypted != shouldBeEncrypted) {
    Log("VMEVF: File %s should be %s.\n", path, ShouldBe(shouldBeEncrypted));
    return false;
  }
  return true;
}

// Read-only check of a whole machine, from the config outwards. The config must unlock first,
// because the version, the data key and the state that set the expectations are all read from it.
// Success means that no listed file contradicted the state.
VMEncryptorError VMEncryptor_ValidateVMEncryptedFiles(const char *configPath, KeySafeUserRing *ring,
                                                      KeyLocatorCache *cache) {
  const char *function = "VMEncryptor_ValidateVMEncryptedFiles";
  DictionaryOwner config;
  if (configPath == nullptr || !Dictionary_LoadAndUnlock(config.dict, configPath, cache, ring)) {
    Log("%s: could not load config file.\n", function);
    return VMENCRYPTOR_ERROR_DICT;
  }
  // A config without a version is read as version 1 and so is refused as legacy.
  int32_t version = Dictionary_GetInt32Fmt(config.dict, 1, "%s", "config.version");
  if (version < 8) {
    Log("%s: Encountered legacy VM, version = %d.\n", function, version);
    return VMENCRYPTOR_ERROR_LEGACY_VM;
  }
  KeySafeUserRing *dataRing = nullptr;
  // The ring stays NULL when the machine has no data key, and is passed on to the disk checks like
  // that.
  VMEncryptorError error = VMEncryptorGetDataFileKey(config.dict, nullptr, &dataRing);
  if (error != VMENCRYPTOR_ERROR_SUCCESS) {
    Log("VE_VVEF: Failed to import data key.\n");
    return error;
  }
  VMEncryptorCryptoState state = VMEncryptorGetCryptoState(config.dict);
  bool fileEncrypted = state != VMENCRYPTOR_CRYPTOSTATE_NONE;
  bool dataEncrypted = VMEncryptorIsEncryptedState(state);
  bool descriptorEncrypted = fileEncrypted;

  int count = 0;
  {
    // The block frees the list before the next stage. From here on errors are recorded and not
    // returned at once, because dataRing has to be destroyed at the end.
    ListOwner suspend;
    if (Snapshot_GetSuspendFiles(configPath, cache, ring, &suspend.list, &count).kind !=
        SNAPSHOT_ERROR_SUCCESS) {
      Log("VE_VVEF: Failed to get suspend files.\n");
      error = VMENCRYPTOR_ERROR_SNAPSHOT;
    } else {
      // The suspend list may mix disks with other files, so false lets the name decide how each is
      // checked.
      error = CheckFiles(suspend.list, false, dataRing, fileEncrypted, dataEncrypted,
                         descriptorEncrypted);
    }
  }
  if (error == VMENCRYPTOR_ERROR_SUCCESS) {
    ListOwner configFiles;
    if (Snapshot_GetConfigFiles(configPath, cache, ring, &configFiles.list, &count).kind !=
        SNAPSHOT_ERROR_SUCCESS) {
      Log("VE_VVEF: Failed to get config files.\n");
      error = VMENCRYPTOR_ERROR_SNAPSHOT;
    }
    // The error in the condition ends the walk at the first mismatch and also skips it when the
    // list could not be had.
    for (const SnapshotFileList *entry = configFiles.list;
         entry != nullptr && error == VMENCRYPTOR_ERROR_SUCCESS; entry = entry->next) {
      // Names with this ending are dictionaries and are tested by loading them; the other config
      // files are tested by their signature.
      if (EndsWithNoCase(entry->string, "quen")) {
        error = CheckDatabase(entry->string, fileEncrypted);
      } else if (!VMEncryptorCheckFileState(entry->string, fileEncrypted)) {
        error = VMENCRYPTOR_ERROR_FILEIO;
      }
    }
  }
  if (error == VMENCRYPTOR_ERROR_SUCCESS) {
    // The devices come back from the same call and are not checked, but the list still needs an
    // owner to free it.
    ListOwner devices;
    ListOwner disks;
    if (Snapshot_GetBaseDisks(configPath, cache, ring, &devices.list, &disks.list, &count).kind !=
        SNAPSHOT_ERROR_SUCCESS) {
      Log("VE_VVEF: Failed to get base disks.\n");
      error = VMENCRYPTOR_ERROR_SNAPSHOT;
    } else {
      // Passing true treats each entry as a disk whatever its name, so a base disk without the
      // usual suffix is not tested as a plain file.
      error =
          CheckFiles(disks.list, true, dataRing, fileEncrypted, dataEncrypted, descriptorEncrypted);
    }
  }
  if (error == VMENCRYPTOR_ERROR_SUCCESS) {
    SnapshotTree *tree = nullptr;
    if (Snapshot_GetTree(configPath, cache, ring, &tree).kind != SNAPSHOT_ERROR_SUCCESS) {
      Log("VE_VVEF: Failed to get snapshot tree.\n");
      error = VMENCRYPTOR_ERROR_SNAPSHOT;
    }
    // The NULL test covers a tree that could not be had. The loop ends at the first snapshot that
    // fails.
    for (int32_t index = 0;
         tree != nullptr && index < tree->count && error == VMENCRYPTOR_ERROR_SUCCESS; index++) {
      // Declared inside the loop so that each snapshot's list is freed before the next is fetched.
      ListOwner files;
      if (Snapshot_GetSnapshotFiles(configPath, cache, ring, tree->records[index].uid, &files.list,
                                    &count)
              .kind != SNAPSHOT_ERROR_SUCCESS) {
        Log("VE_VVEF: Failed to get files for snapshot.\n");
        error = VMENCRYPTOR_ERROR_SNAPSHOT;
      } else {
        error = CheckFiles(files.list, false, dataRing, fileEncrypted, dataEncrypted,
                           descriptorEncrypted);
      }
    }
    Snapshot_FreeTree(tree);
  }
  // The single exit for the stages above, whether they passed or failed, so the ring is released
  // exactly once.
  KeySafeUserRing_Destroy(dataRing);
  return error;
}
