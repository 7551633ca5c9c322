/*
 * Whole-VM encryption: crypto states, data file keys and ancestor rings, key files, re-sealing and
 * obfuscation of configurations, the clone's crypto change, and the check of a VM's files on
 * fixture VMs made here (plain, encrypted and obfuscated, then tampered with).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoKeyTestSupport.h"
#include "diskCreateTestSupport.h"
#include "divuVovEncryption.h"
#include "encFile.h"
#include "keySafeTestSupport.h"
#include "snapshotTestSupport.h"
#include "vmencryptor.h"

namespace {

// Tests the encryption of a whole virtual machine in growing steps: state names and keys held in a
// dictionary, then single sealed files, then a complete VM on disk. Three secrets work together:
// the auth ring opens the configuration, the configuration holds the data key, and a ring with
// that data key opens the disks and the snapshot database. The fixture builds a VM in a chosen
// crypto state, and its tests then validate, tamper with or clone it. Small owners such as this
// one free library objects on every way out of a test.
struct DictPtr {
  Dictionary *dict = Dictionary_Create();
  DictPtr() = default;
  DictPtr(const DictPtr &) = delete;
  DictPtr &operator=(const DictPtr &) = delete;
  ~DictPtr() { Dictionary_Free(dict); }
};

// The ring hands out a reference that is released here once the bytes are copied. A failed lookup
// is recorded and yields an empty string, so the caller's comparison fails too.
std::string KeyBytesAt(const KeySafeUserRing *ring, int index) {
  CryptoKey *key = nullptr;
  EXPECT_EQ(KeySafeUserRing_GetKey(ring, index, &key), KEYSAFE_ERROR_SUCCESS);
  std::string bytes = key != nullptr ? KeyBytes(key) : "";
  CryptoKey_Release(key);
  return bytes;
}

// The exported text holds key material, so it is wiped as well as freed once the copy is made. The
// copy takes its length from the call and does not look for a terminator.
std::string Exported(CryptoKey *key) {
  char *text = nullptr;
  size_t length = 0;
  EXPECT_EQ(CryptoKey_Export(key, nullptr, &text, &length), CRYPTO_ERROR_SUCCESS);
  std::string exported(text, length);
  Crypto_WipeAndFree(text, length);
  return exported;
}

// Gives a ring in the text form that a dictionary entry can hold; AncestorRings stores it as the
// ancestor keys of a configuration.
std::string ExportedRing(KeySafeUserRing *ring) {
  char *text = nullptr;
  size_t length = 0;
  EXPECT_EQ(KeySafeUserRing_Export(ring, false, &text, &length), KEYSAFE_ERROR_SUCCESS);
  std::string exported(text, length);
  Crypto_WipeAndFree(text, length);
  return exported;
}

TEST(VMEncryptorState, CryptoStatesAndDiskNames) {
  // Names match without regard to case. A null, an empty or an unknown name falls back to the
  // state none and is not reported as an error.
  struct Case {
    const char *text;
    VMEncryptorCryptoState state;
  } cases[] = {{nullptr, VMENCRYPTOR_CRYPTOSTATE_NONE},
               {"none", VMENCRYPTOR_CRYPTOSTATE_NONE},
               {"ENCRYPTED", VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED},
               {"Obfuscated", VMENCRYPTOR_CRYPTOSTATE_OBFUSCATED},
               {"encryptedobfuscated", VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED_OBFUSCATED},
               {"sealed", VMENCRYPTOR_CRYPTOSTATE_NONE},
               {"", VMENCRYPTOR_CRYPTOSTATE_NONE}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(VMEncryptorCryptoStateFromString(c.text), c.state);
  }
  EXPECT_STREQ(VMEncryptorCryptoStateToString(VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED_OBFUSCATED),
               "encryptedObfuscated");
  // Four states exist, so 4 is just past the last one. Values on either side of the range must
  // give a name and not index outside the table.
  EXPECT_STREQ(VMEncryptorCryptoStateToString(static_cast<VMEncryptorCryptoState>(4)), "unknown");
  EXPECT_STREQ(VMEncryptorCryptoStateToString(static_cast<VMEncryptorCryptoState>(-1)), "unknown");
  EXPECT_FALSE(VMEncryptorIsEncryptedState(VMENCRYPTOR_CRYPTOSTATE_OBFUSCATED));
  EXPECT_TRUE(VMEncryptorIsEncryptedState(VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED_OBFUSCATED));

  DictPtr config;
  // An empty configuration has no cryptoState entry and counts as not encrypted.
  EXPECT_EQ(VMEncryptorGetCryptoState(config.dict), VMENCRYPTOR_CRYPTOSTATE_NONE);
  VMEncryptorSetCryptoState(config.dict, VMENCRYPTOR_CRYPTOSTATE_OBFUSCATED);
  EXPECT_STREQ(Dictionary_GetAsString(config.dict, "cryptoState"), "obfuscated");
  EXPECT_EQ(VMEncryptorGetCryptoState(config.dict), VMENCRYPTOR_CRYPTOSTATE_OBFUSCATED);

  // The extension is compared without regard to case, and a directory in front does not matter.
  for (const char *name : {"a.plax", "disk.PLAX", "/vm/x-000001.Plax"}) {
    EXPECT_TRUE(VMEncryptorIsDiskFile(name)) << name;
  }
  // A bare extension, an extension that is not the last, a name without the dot, an empty name and
  // a null are all refused. The cast gives the null the same type as the strings, since the list's
  // element type could not be deduced otherwise.
  for (const char *name :
       {".plax", "a.plax.bak", "aplax", "", static_cast<const char *>(nullptr)}) {
    EXPECT_FALSE(VMEncryptorIsDiskFile(name)) << (name != nullptr ? name : "(null)");
  }
  EXPECT_STREQ(VMEncryptor_ErrorToString(VMENCRYPTOR_ERROR_LEGACY_VM), "Legacy VM.");
  EXPECT_STREQ(VMEncryptor_ErrorToString(VMENCRYPTOR_ERROR_DISK_NEEDS_REPAIR),
               "One of the VM's disks needs repair.");
  // Codes past the last message and below zero share one fallback text.
  EXPECT_STREQ(VMEncryptor_ErrorToString(static_cast<VMEncryptorError>(25)),
               "Unknown VMEncryptor error.");
  EXPECT_STREQ(VMEncryptor_ErrorToString(static_cast<VMEncryptorError>(-1)),
               "Unknown VMEncryptor error.");
}

TEST(VMEncryptorKeys, DataFileKeyRoundTripAndRefusals) {
  DictPtr config;
  CryptoKey *key = nullptr;
  KeySafeUserRing *ring = nullptr;
  // Asking for neither the key nor the ring is a mistake of the caller, while leaving out just one
  // of them is allowed.
  EXPECT_EQ(VMEncryptorGetDataFileKey(config.dict, nullptr, nullptr), VMENCRYPTOR_ERROR_BAD_PARAM);
  // A configuration without a key is no error. Callers have to look at the pointers, not only at
  // the result, to learn whether there is a key.
  EXPECT_EQ(VMEncryptorGetDataFileKey(config.dict, &key, &ring), VMENCRYPTOR_ERROR_SUCCESS);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(ring, nullptr);

  EXPECT_EQ(VMEncryptor_CreateDataFileKey(nullptr, nullptr, nullptr), VMENCRYPTOR_ERROR_BAD_PARAM);
  // An unknown cipher name fails and leaves the output null, so there is nothing to release.
  EXPECT_EQ(VMEncryptor_CreateDataFileKey("ROT-13", &key, nullptr), VMENCRYPTOR_ERROR_CRYPTO);
  EXPECT_EQ(key, nullptr);
  // A null cipher name selects the default, which the check below shows to be AES-128.
  ASSERT_EQ(VMEncryptor_CreateDataFileKey(nullptr, &key, &ring), VMENCRYPTOR_ERROR_SUCCESS);
  // From here on the owners release both objects, while the plain pointers remain in use for the
  // calls.
  KeyPtr made(key);
  RingPtr madeRing(ring);
  EXPECT_STREQ(CryptoCipher_GetName(CryptoKey_GetCipher(key)), "AES-128");
  ASSERT_EQ(KeySafeUserRing_GetCount(ring), 1u);
  // The ring made along with the key contains that same key and no other.
  EXPECT_EQ(KeyBytesAt(ring, 0), KeyBytes(key));

  ASSERT_EQ(VMEncryptorSetDataFileKey(config.dict, key), VMENCRYPTOR_ERROR_SUCCESS);
  // The entry holds the key in its export form, so the text can be compared directly.
  EXPECT_EQ(Dictionary_GetAsString(config.dict, "dataFileKey"), Exported(key));
  CryptoKey *read = nullptr;
  KeySafeUserRing *readRing = nullptr;
  ASSERT_EQ(VMEncryptorGetDataFileKey(config.dict, &read, &readRing), VMENCRYPTOR_ERROR_SUCCESS);
  KeyPtr readKey(read);
  RingPtr readRingOwner(readRing);
  EXPECT_EQ(KeyBytes(read), KeyBytes(key));
  EXPECT_EQ(KeyBytesAt(readRing, 0), KeyBytes(key));

  // The value comes first, and the format with its arguments builds the entry's name. The value
  // looks like an exported key up to its last part, which cannot be read as key bytes.
  Dictionary_SetStringFmt(config.dict, "type=key:cipher=AES-128:key=!!", "%s", "dataFileKey");
  EXPECT_EQ(VMEncryptorGetDataFileKey(config.dict, &read, nullptr), VMENCRYPTOR_ERROR_CRYPTO);
  // The failed call clears the output. The key read before is still owned by readKey, so it is not
  // lost.
  EXPECT_EQ(read, nullptr);
  // Setting a null key removes the entry; it does not store an empty value.
  ASSERT_EQ(VMEncryptorSetDataFileKey(config.dict, nullptr), VMENCRYPTOR_ERROR_SUCCESS);
  EXPECT_FALSE(Dictionary_IsDefined(config.dict, "dataFileKey"));
}

TEST(VMEncryptorKeys, AncestorRings) {
  KeyPtr dataKey = GenerateKey("AES-256");
  KeyPtr first = GenerateKey("AES-256");
  KeyPtr second = GenerateKey("AES-128");
  // The order of adding matters, because the expected rings below list the first key before the
  // second.
  RingPtr ancestors = NewRing();
  ASSERT_EQ(KeySafeUserRing_AddRawKey(ancestors.get(), first.get()), KEYSAFE_ERROR_SUCCESS);
  ASSERT_EQ(KeySafeUserRing_AddRawKey(ancestors.get(), second.get()), KEYSAFE_ERROR_SUCCESS);
  std::string ancestorText = ExportedRing(ancestors.get());

  // One combination of entries: ring lists the keys expected in the combined ring, in order, and
  // ancestorCount is the size of the ring that holds ancestors alone.
  struct Case {
    const char *name;
    bool withDataKey;
    bool withAncestors;
    std::vector<std::string> ring;
    size_t ancestorCount;
  } cases[] = {
      {"data key and ancestors",
       true,
       true,
       {KeyBytes(dataKey.get()), KeyBytes(first.get()), KeyBytes(second.get())},
       2},
      {"ancestors only", false, true, {KeyBytes(first.get()), KeyBytes(second.get())}, 2},
      {"data key only", true, false, {KeyBytes(dataKey.get())}, 0},
      {"neither", false, false, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DictPtr config;
    if (c.withDataKey) {
      ASSERT_EQ(VMEncryptorSetDataFileKey(config.dict, dataKey.get()), VMENCRYPTOR_ERROR_SUCCESS);
    }
    if (c.withAncestors) {
      Dictionary_SetStringFmt(config.dict, ancestorText.c_str(), "%s", "ancestorDataFileKeys");
    }
    KeySafeUserRing *ancestorRing = nullptr;
    KeySafeUserRing *ring = nullptr;
    // Two rings come back: the ancestors by themselves, and the data key followed by the
    // ancestors. With both entries present that makes 2 and 3 keys.
    ASSERT_EQ(VMEncryptorGetAncestorDataFileKeys(config.dict, &ancestorRing, &ring),
              VMENCRYPTOR_ERROR_SUCCESS);
    RingPtr ancestorOwner(ancestorRing);
    RingPtr ringOwner(ring);
    std::vector<std::string> keys;
    // A null ring skips the loop, so it compares as an empty list; the case with neither entry
    // relies on this.
    for (uint32_t index = 0; ring != nullptr && index < KeySafeUserRing_GetCount(ring); index++) {
      keys.push_back(KeyBytesAt(ring, static_cast<int>(index)));
    }
    EXPECT_EQ(keys, c.ring);
    // Without ancestors the ring may be null, which counts as zero keys here.
    EXPECT_EQ(ancestorRing != nullptr ? KeySafeUserRing_GetCount(ancestorRing) : 0u,
              c.ancestorCount);
  }

  DictPtr broken;
  ASSERT_EQ(VMEncryptorSetDataFileKey(broken.dict, dataKey.get()), VMENCRYPTOR_ERROR_SUCCESS);
  Dictionary_SetStringFmt(broken.dict, "not a ring", "%s", "ancestorDataFileKeys");
  KeySafeUserRing *ancestorRing = nullptr;
  KeySafeUserRing *ring = nullptr;
  // The data key is good, but an unreadable ancestor entry fails the whole call and neither ring
  // is returned.
  EXPECT_EQ(VMEncryptorGetAncestorDataFileKeys(broken.dict, &ancestorRing, &ring),
            VMENCRYPTOR_ERROR_KEYLOCATOR);
  EXPECT_EQ(ancestorRing, nullptr);
  EXPECT_EQ(ring, nullptr);
}

TEST(VMEncryptorKeys, PrivateKeyFromAFile) {
  TempDir dir;
  KeyPtr pair = GenerateKey("RSA-1024");
  std::string privatePath = dir / "private.pem";
  // The pair is written under a password and the public half without one, so the refusals below
  // can tell a wrong password from a wrong kind of key.
  ASSERT_EQ(CryptoFile_ExportToFile(pair.get(), "secret", privatePath.c_str()),
            CRYPTO_ERROR_SUCCESS);
  CryptoKey *publicKey = nullptr;
  ASSERT_EQ(CryptoKey_GetPublicKey(pair.get(), &publicKey), CRYPTO_ERROR_SUCCESS);
  KeyPtr publicOwner(publicKey);
  std::string publicPath = dir / "public.pem";
  ASSERT_EQ(CryptoFile_ExportToFile(publicKey, nullptr, publicPath.c_str()), CRYPTO_ERROR_SUCCESS);

  CryptoKey *key = nullptr;
  KeySafeUserRing *ring = nullptr;
  ASSERT_EQ(VMEncryptorImportPrivateKeyFromFile(privatePath.c_str(), "secret", &key, &ring),
            VMENCRYPTOR_ERROR_SUCCESS);
  KeyPtr keyOwner(key);
  RingPtr ringOwner(ring);
  EXPECT_TRUE(CryptoKey_HasPrivateKey(key));
  EXPECT_EQ(KeySafeUserRing_GetCount(ring), 1u);

  // One refused import. A missing file and a wrong password give the same error, so a caller
  // cannot tell them apart by the code.
  struct Refusal {
    const char *name;
    const char *path;
    const char *password;
    VMEncryptorError error;
  } refusals[] = {
      {"no path", nullptr, nullptr, VMENCRYPTOR_ERROR_BAD_PARAM},
      {"missing file", "/nonexistent/key.pem", nullptr, VMENCRYPTOR_ERROR_CORRUPT},
      {"wrong password", privatePath.c_str(), "guess", VMENCRYPTOR_ERROR_CORRUPT},
      {"public key", publicPath.c_str(), nullptr, VMENCRYPTOR_ERROR_NOT_PRIVATE_KEY},
  };
  for (const Refusal &refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // The outputs start out non-null, so finding null afterwards proves that the failing call
    // cleared them. The made-up pointers are never followed.
    key = reinterpret_cast<CryptoKey *>(1);
    ring = reinterpret_cast<KeySafeUserRing *>(1);
    EXPECT_EQ(VMEncryptorImportPrivateKeyFromFile(refusal.path, refusal.password, &key, &ring),
              refusal.error);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(ring, nullptr);
  }
}

/* A dictionary file sealed for ring (none: in the clear). */
void WriteSealed(const std::string &path, const std::string &text, KeySafeUserRing *ring) {
  // The text is written in the clear first, then loaded, rekeyed in memory and written over the
  // same path, so the sealed form comes from the library itself. A failed ASSERT leaves only this
  // helper; the calling test goes on.
  WriteFile(path, text);
  DictPtr dict;
  ASSERT_TRUE(Dictionary_Load(dict.dict, path.c_str()));
  ASSERT_TRUE(Dictionary_Rekey(dict.dict, ring));
  ASSERT_TRUE(Dictionary_Write(dict.dict, path.c_str()));
}

/* The value of name in the dictionary at path, unlocked with ring; "(unreadable)" when it does not
 * load and unlock. */
std::string ValueIn(const std::string &path, KeySafeUserRing *ring, const char *name) {
  // Returning marker texts lets a test tell a file that does not open from one that opens but
  // lacks the entry.
  DictPtr dict;
  if (!Dictionary_LoadAndUnlock(dict.dict, path.c_str(), nullptr, ring)) {
    return "(unreadable)";
  }
  const char *value = Dictionary_GetAsString(dict.dict, name);
  return value != nullptr ? value : "(absent)";
}

TEST(VMEncryptorSealing, AuthKeysMoveToTheNewRing) {
  TempDir dir;
  RingPtr ringA = RingOfPassphrase("first pass phrase");
  RingPtr ringB = RingOfPassphrase("second pass phrase");
  std::string path = dir / "vm.zox";
  WriteSealed(path, "displayName = \"sealed vm\"\n", ringA.get());
  ASSERT_EQ(ValueIn(path, ringA.get(), "displayName"), "sealed vm");

  std::string before = FileBytes(path);
  // The rings are passed the wrong way round: the file is sealed for ringA, but ringB is offered
  // to unlock it. The byte comparison shows that nothing was written before the failure.
  EXPECT_EQ(VMEncryptorSetAuthKeys(path.c_str(), nullptr, ringB.get(), ringA.get()),
            VMENCRYPTOR_ERROR_DICT);
  EXPECT_EQ(FileBytes(path), before) << "a ring that does not unlock it changes nothing";

  ASSERT_EQ(VMEncryptorSetAuthKeys(path.c_str(), nullptr, ringA.get(), ringB.get()),
            VMENCRYPTOR_ERROR_SUCCESS);
  // Re-sealing replaces the old ring and does not add a second one, so the old ring stops working
  // at once.
  EXPECT_EQ(ValueIn(path, ringA.get(), "displayName"), "(unreadable)");
  EXPECT_EQ(ValueIn(path, ringB.get(), "displayName"), "sealed vm");
  // Searches the raw bytes, to show that the value is not stored in the clear anywhere in the
  // file.
  EXPECT_EQ(FileBytes(path).find("sealed vm"), std::string::npos);
}

TEST(VMEncryptorSealing, ObfuscationOnAndOffAgain) {
  TempDir dir;
  KeyPtr key = GenerateKey("AES-256");
  std::string path = dir / "vm.zox";
  WriteFile(path, "displayName = \"hidden vm\"\n");
  // Without a key the call is refused before the file changes, so the next step still starts from
  // clear text.
  EXPECT_EQ(VMEncryptorSetDictionaryObfuscation(path.c_str(), nullptr, true),
            VMENCRYPTOR_ERROR_BAD_PARAM)
      << "no key of our own stands in for the caller's";

  ASSERT_EQ(VMEncryptorSetDictionaryObfuscation(path.c_str(), key.get(), true),
            VMENCRYPTOR_ERROR_SUCCESS);
  std::string obfuscated = FileBytes(path);
  EXPECT_EQ(obfuscated.find("hidden vm"), std::string::npos);
  EXPECT_EQ(ValueIn(path, nullptr, "displayName"), "(unreadable)");
  /* Already obfuscated: left as it is. */
  ASSERT_EQ(VMEncryptorSetDictionaryObfuscation(path.c_str(), key.get(), true),
            VMENCRYPTOR_ERROR_SUCCESS);
  // Equal bytes mean that the file was not sealed a second time.
  EXPECT_EQ(FileBytes(path), obfuscated);
  KeyPtr otherKey = GenerateKey("AES-256");
  EXPECT_EQ(VMEncryptorSetDictionaryObfuscation(path.c_str(), otherKey.get(), false),
            VMENCRYPTOR_ERROR_DICT);
  EXPECT_EQ(FileBytes(path), obfuscated);

  ASSERT_EQ(VMEncryptorSetDictionaryObfuscation(path.c_str(), key.get(), false),
            VMENCRYPTOR_ERROR_SUCCESS);
  // Reading without a ring works again, so the file is really in the clear and not just sealed in
  // another way.
  EXPECT_EQ(ValueIn(path, nullptr, "displayName"), "hidden vm");
  std::string clear = FileBytes(path);
  // Switching off what is already off succeeds without rewriting the contents.
  ASSERT_EQ(VMEncryptorSetDictionaryObfuscation(path.c_str(), key.get(), false),
            VMENCRYPTOR_ERROR_SUCCESS);
  EXPECT_EQ(FileBytes(path), clear);
}

TEST(VMEncryptorClone, CryptoChangeAndRefusals) {
  using S = VMEncryptorCryptoState;
  struct Case {
    S source;
    S target;
    int change;
  } cases[] = {
      {VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED, VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED, 0},
      {VMENCRYPTOR_CRYPTOSTATE_NONE, VMENCRYPTOR_CRYPTOSTATE_NONE, 0},
      {VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED, VMENCRYPTOR_CRYPTOSTATE_NONE, 1},
      {VMENCRYPTOR_CRYPTOSTATE_NONE, VMENCRYPTOR_CRYPTOSTATE_OBFUSCATED, 2},
      {VMENCRYPTOR_CRYPTOSTATE_NONE, VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED, 3},
      {VMENCRYPTOR_CRYPTOSTATE_OBFUSCATED, VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED_OBFUSCATED, 3},
      {VMENCRYPTOR_CRYPTOSTATE_NONE, static_cast<S>(7), -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(VMEncryptorCloneCryptoChange(c.source, c.target), c.change)
        << c.source << " -> " << c.target;
  }

  TempDir dir;
  // Neither file is created. The first clone call still reports a bad parameter and not a
  // dictionary error, so the target state is checked before the source is loaded.
  std::string missing = dir / "missing.zox";
  std::string destination = dir / "clone.zox";
  char *text = nullptr;
  EXPECT_EQ(
      VMEncryptor_CloneVM(missing.c_str(), nullptr, nullptr, 0, false, destination.c_str(), "clone",
                          static_cast<S>(9), nullptr, nullptr, nullptr, nullptr, &text),
      VMENCRYPTOR_ERROR_BAD_PARAM)
      << "an unknown target state is refused, not a crash";
  // The error text carries its message id in parentheses after a marker, followed by the English
  // wording. The caller owns the text and frees it.
  EXPECT_STREQ(text,
               "@&!*@*@(msg.vmencryptor.cloneVMInternalError)An internal error occurred while "
               "cloning the virtual machine.");
  free(text);
  EXPECT_EQ(
      VMEncryptor_CloneVM(missing.c_str(), nullptr, nullptr, 0, false, destination.c_str(), "clone",
                          VMENCRYPTOR_CRYPTOSTATE_NONE, nullptr, nullptr, nullptr, nullptr, &text),
      VMENCRYPTOR_ERROR_DICT);
  // With a valid target state the call gets as far as loading the source, and the message names
  // the path that failed.
  EXPECT_EQ(std::string(text),
            "@&!*@*@(msg.vmencryptor.cloneVMDictError)Could not load '" + missing + "'.");
  free(text);
}

/*
 * The check of a VM's files, on a VM made here: a disk of the current state and one of a
 * snapshot, an nvram file, a suspend file, a snapshot state file and the snapshot database.
 */
class VMEncryptorValidate : public ::testing::Test {
 protected:
  /* Writes the VM in state; files and disks are encrypted as that state demands. */
  void MakeVm(VMEncryptorCryptoState state) {
    bool files = state != VMENCRYPTOR_CRYPTOSTATE_NONE;
    bool data = VMEncryptorIsEncryptedState(state);
    bool descriptors = files;
    MakeDisk("current.plax", data, descriptors);
    MakeDisk("older.plax", data, descriptors);
    MakeFile("vm.nvram", files);
    MakeFile("vm.lumo", files);
    MakeFile("vm-Snapshot1.tavo", files);
    // The configuration names the current disk, the nvram file and the suspend file. The
    // snapshot's disk and state file are named in the database instead, so the check has to read
    // both to reach them.
    Keys config = With(OneDiskConfig("current.plax"),
                       {{"nvram", "vm.nvram"},
                        {"checkpoint.vmState", "vm.lumo"},
                        {"cryptoState", VMEncryptorCryptoStateToString(state)}});
    if (files) {
      // The data key travels inside the configuration, which is sealed for the auth ring. Whoever
      // opens the configuration can thereby open the other files.
      config.emplace_back("dataFileKey", Exported(dataKey_.get()));
    }
    WriteSealed(config_, DictionaryText(config), files ? authRing_.get() : nullptr);
    // The database is sealed for the ring of the data key, not for the auth ring as the
    // configuration is.
    WriteSealed(dir_ / "vm.quen", kDatabase, files ? dataRing_.get() : nullptr);
  }

  // Data and descriptor are chosen separately, so a test can also make combinations that no state
  // allows.
  void MakeDisk(const std::string &name, bool data, bool descriptor) {
    std::string path = dir_ / name;
    std::string stem = std::filesystem::path(name).stem().string();
    // Removes what an earlier disk of this name left behind, since a flat disk consists of more
    // than one file. The match is by prefix: a disk whose stem begins another file's name would
    // delete that file too.
    for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().rfind(stem, 0) == 0) {
        std::filesystem::remove(entry.path());
      }
    }
    DivuVovCreateParam param = TestDiskCreateParam(path, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 64,
                                                   TestDiskOptions{.preallocate = true});
    DivuVovEncryption *encryption = nullptr;
    if (data) {
      // The parameters only point to this object, so it has to stay alive until the disk is
      // created and is freed right after.
      encryption = DivuVovEncryption_Create(1);
      DivuVovEncryption_SetUserRing(encryption, dataRing_.get());
      param.encryption = encryption;
    }
    ASSERT_EQ(DivuVov_Create(&param, nullptr, nullptr), 0u) << name;
    DivuVovEncryption_Free(encryption);
    if (descriptor) {
      DiskHandle *handle = nullptr;
      // Encrypting the descriptor is a separate step on the opened disk, which is how clear data
      // can end up under an encrypted descriptor. The ring is also needed to open a disk whose
      // data is encrypted.
      ASSERT_EQ(DivuVov_Open(path.c_str(), 0, dataRing_.get(), &handle), 0u) << name;
      ASSERT_EQ(DivuVov_ReencryptDescriptor(handle, dataRing_.get()), 0u) << name;
      ASSERT_EQ(DivuVov_Close(handle), 0u);
    }
  }

  // Writes a clear temporary file and copies it through the encrypting layer; a null key makes the
  // copy clear as well. The temporary file is removed so that no extra file stays in the VM's
  // directory.
  void MakeFile(const std::string &name, bool encrypted) {
    std::string plain = dir_ / (name + ".plain");
    WriteFile(plain, "contents of " + name);
    ASSERT_EQ(EncFile_CopyContents(plain.c_str(), nullptr, (dir_ / name).c_str(),
                                   encrypted ? dataKey_.get() : nullptr, true),
              0);
    std::filesystem::remove(plain);
  }

  /* The check's result; what it logged is kept in log_ to explain a failure. */
  VMEncryptorError Validate() {
    // The capture lasts for this one call. Clearing log_ keeps the messages of an earlier
    // validation out of a later failure report.
    LogCapture capture;
    VMEncryptorError error =
        VMEncryptor_ValidateVMEncryptedFiles(config_.c_str(), authRing_.get(), nullptr);
    log_.clear();
    for (const std::string &line : capture.lines()) {
      log_ += line;
    }
    return error;
  }

  std::string log_;

  // Describes one snapshot whose state file and disk are the ones MakeVm writes. A changed name
  // there must be changed here too.
  const std::string kDatabase = DictionaryText({{"snapshot.numSnapshots", "1"},
                                                {"snapshot0.uid", "1"},
                                                {"snapshot0.filename", "vm-Snapshot1.tavo"},
                                                {"snapshot0.numDisks", "1"},
                                                {"snapshot0.disk0.fileName", "older.plax"},
                                                {"snapshot0.disk0.node", "scsi0:0"}});
  // Declared before the directory, keys and rings, so it is set up ahead of them and taken down
  // after them.
  DiskLibrary library_;
  VmDirectory dir_;
  // Built from dir_, which has to be declared first, because members are initialised in the order
  // of their declaration.
  std::string config_ = dir_ / "vm.zox";
  KeyPtr dataKey_ = GenerateKey("AES-256");
  // The initialiser uses dataKey_ and would read an unset member if it were declared above it.
  RingPtr dataRing_ = [this] {
    RingPtr ring = NewRing();
    EXPECT_EQ(KeySafeUserRing_AddRawKey(ring.get(), dataKey_.get()), KEYSAFE_ERROR_SUCCESS);
    return ring;
  }();
  // Opens the configuration only; it is made from a pass phrase and does not contain the data key.
  RingPtr authRing_ = RingOfPassphrase("vm pass phrase");
};

TEST_F(VMEncryptorValidate, EachStateWithItsFilesPasses) {
  ASSERT_TRUE(library_.initialised());
  // One fixture serves all the states in turn, because MakeVm replaces the files of the state
  // before.
  for (VMEncryptorCryptoState state :
       {VMENCRYPTOR_CRYPTOSTATE_NONE, VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED,
        VMENCRYPTOR_CRYPTOSTATE_OBFUSCATED, VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED_OBFUSCATED}) {
    SCOPED_TRACE(VMEncryptorCryptoStateToString(state));
    MakeVm(state);
    EXPECT_EQ(Validate(), VMENCRYPTOR_ERROR_SUCCESS) << log_;
    bool descriptorEncrypted = false;
    bool dataEncrypted = false;
    uint64_t spaceUsed = 0;
    // Looks at the disk on its own as well. Otherwise a validation that accepted too much could
    // hide a disk that was built wrongly.
    ASSERT_EQ(VMEncryptorGetDiskInfo((dir_ / "current.plax").c_str(), dataRing_.get(),
                                     &descriptorEncrypted, &dataEncrypted, &spaceUsed),
              VMENCRYPTOR_ERROR_SUCCESS);
    EXPECT_EQ(descriptorEncrypted, state != VMENCRYPTOR_CRYPTOSTATE_NONE);
    EXPECT_EQ(dataEncrypted, VMEncryptorIsEncryptedState(state));
    // The disk has 64 sectors of 512 bytes and is allocated in advance, so at least 32768 bytes
    // are in use.
    EXPECT_GE(spaceUsed, 64u * 512u);
  }
}

TEST_F(VMEncryptorValidate, TheFirstFileOutOfStateIsFound) {
  ASSERT_TRUE(library_.initialised());
  // One VM, a change made behind its back, and the error that names the kind of file at fault:
  // file I/O for nvram, suspend and state files, dictionary for the database, and the disk error
  // for disks. Encryption where the state forbids it fails just like encryption that is absent.
  struct Case {
    const char *name;
    VMEncryptorCryptoState state;
    std::function<void()> tamper;
    VMEncryptorError error;
  } cases[] = {
      {"suspend file in the clear", VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED,
       [this] { MakeFile("vm.lumo", false); }, VMENCRYPTOR_ERROR_FILEIO},
      {"nvram encrypted in a plain VM", VMENCRYPTOR_CRYPTOSTATE_NONE,
       [this] { MakeFile("vm.nvram", true); }, VMENCRYPTOR_ERROR_FILEIO},
      {"database in the clear", VMENCRYPTOR_CRYPTOSTATE_OBFUSCATED,
       [this] { WriteSealed(dir_ / "vm.quen", kDatabase, nullptr); }, VMENCRYPTOR_ERROR_DICT},
      {"current disk's data in the clear", VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED,
       [this] { MakeDisk("current.plax", false, true); }, VMENCRYPTOR_ERROR_DIVUVOV},
      {"obfuscated VM with encrypted disk data", VMENCRYPTOR_CRYPTOSTATE_OBFUSCATED,
       [this] { MakeDisk("current.plax", true, true); }, VMENCRYPTOR_ERROR_DIVUVOV},
      {"snapshot disk's descriptor in the clear", VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED_OBFUSCATED,
       [this] { MakeDisk("older.plax", true, false); }, VMENCRYPTOR_ERROR_DIVUVOV},
      {"snapshot state file in the clear", VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED,
       [this] { MakeFile("vm-Snapshot1.tavo", false); }, VMENCRYPTOR_ERROR_FILEIO},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeVm(c.state);
    // The untouched VM must pass first, so the error after tampering can come only from that one
    // change.
    ASSERT_EQ(Validate(), VMENCRYPTOR_ERROR_SUCCESS) << log_;
    c.tamper();
    EXPECT_EQ(Validate(), c.error) << log_;
  }
}

// The data pointer is the test's counter, passed through the clone call; the amounts are ignored
// because only the number of calls matters.
bool CountProgress(void *data, uint64_t, uint64_t) {
  ++*static_cast<int *>(data);
  return true;
}

/* A plain VM cloned into an encrypted one: every file of the clone is as its new state demands,
 * its configuration opens with the new ring only, and the source is left in the clear. */
TEST_F(VMEncryptorValidate, CloneIntoAnotherCryptoState) {
  ASSERT_TRUE(library_.initialised());
  MakeVm(VMENCRYPTOR_CRYPTOSTATE_NONE);
  // The clone gets a directory of its own, so its files cannot mix with those of the source.
  TempDir target;
  std::string destination = target / "clone.zox";
  RingPtr newRing = RingOfPassphrase("the clone's pass phrase");
  int calls = 0;
  char *text = nullptr;
  LogCapture capture;
  // The source is in the clear, so no key is given for it and the new ring serves the clone alone.
  // The log is put together by the lambda only if the assertion fails.
  ASSERT_EQ(VMEncryptor_CloneVM(config_.c_str(), nullptr, nullptr, 0, false, destination.c_str(),
                                "clone", VMENCRYPTOR_CRYPTOSTATE_ENCRYPTED, nullptr, newRing.get(),
                                CountProgress, &calls, &text),
            VMENCRYPTOR_ERROR_SUCCESS)
      << (text != nullptr ? text : "") << [&] {
           std::string all;
           for (const std::string &line : capture.lines()) {
             all += line;
           }
           return all;
         }();
  free(text);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(ValueIn(destination, nullptr, "displayName"), "(unreadable)");
  EXPECT_EQ(ValueIn(destination, newRing.get(), "cryptoState"), "encrypted");
  // Validating with the new ring goes through all that the clone's configuration refers to, not
  // just the configuration itself.
  EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(destination.c_str(), newRing.get(), nullptr),
            VMENCRYPTOR_ERROR_SUCCESS);
  EXPECT_EQ(Validate(), VMENCRYPTOR_ERROR_SUCCESS) << "the source stays as it was: " << log_;
}

TEST_F(VMEncryptorValidate, LegacyVmIsRefusedBeforeAnyFileIsLookedAt) {
  // The entries contradict themselves on purpose: the state says encrypted, but the configuration
  // and the suspend file are in the clear. Getting the legacy error proves that the version is
  // checked before those files.
  WriteFile(config_, DictionaryText({{"config.version", "7"},
                                     {"cryptoState", "encrypted"},
                                     {"checkpoint.vmState", "vm.lumo"}}));
  WriteFile(dir_ / "vm.lumo", "in the clear");
  EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(config_.c_str(), nullptr, nullptr),
            VMENCRYPTOR_ERROR_LEGACY_VM);
  WriteFile(config_, DictionaryText({{"cryptoState", "encrypted"}}));
  EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(config_.c_str(), nullptr, nullptr),
            VMENCRYPTOR_ERROR_LEGACY_VM)
      << "a missing version counts as 1";
  // A configuration that cannot be loaded is a dictionary error, not a legacy VM, although no
  // version could be read.
  EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles((dir_ / "none.zox").c_str(), nullptr, nullptr),
            VMENCRYPTOR_ERROR_DICT);
}

}  // namespace
