/*
 * Disk encryption pieces on their own: the key list and its key dictionary, sealing it for a key
 * ring, the sector-encrypting I/O wrapper over a real storage object, and the encrypted
 * descriptor container.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoSector.h"
#include "descriptorHooks.h"
#include "descriptorInt.h"
#include "descriptorOpenInt.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "divuVovEncryption.h"
#include "endianness.h"
#include "keySafe.h"
#include "keySafeTestSupport.h"
#include "objLib.h"

namespace {

// The unit of the cipher. The I/O wrapper below takes offsets and counts in bytes, but numbers
// what it encrypts in these sectors.
constexpr size_t kSector = 512;

struct SectorKeyRelease {
  void operator()(CryptoSectorKey *key) const { CryptoSectorKey_Release(key); }
};
using SectorKeyPtr = std::unique_ptr<CryptoSectorKey, SectorKeyRelease>;

// Frees the list itself. Keys added to it are reference counted, so those still held by a
// SectorKeyPtr stay usable.
struct KeyListFree {
  void operator()(DivuVovKeyList *list) const { DivuVovKeyList_Free(list); }
};
using KeyListPtr = std::unique_ptr<DivuVovKeyList, KeyListFree>;

// The cipher can be chosen so that one list can mix key lengths. The checks do not stop the
// function, so the result may be null after a failure.
SectorKeyPtr NewSectorKey(const char *cipherName = "AES-128") {
  const CryptoCipher *cipher = nullptr;
  EXPECT_EQ(CryptoCipher_FromString(cipherName, &cipher), CRYPTO_ERROR_SUCCESS);
  CryptoSectorKey *key = nullptr;
  EXPECT_EQ(CryptoSectorKey_Create(cipher, &key), CRYPTO_ERROR_SUCCESS);
  return SectorKeyPtr(key);
}

/* The sector's ciphertext under the key. */
std::vector<uint8_t> Encrypted(CryptoSectorKey *key, uint64_t sector, const uint8_t *plain) {
  // Reads a full sector from plain, so callers must have kSector bytes there, also at the end of
  // their data.
  std::vector<uint8_t> out(kSector);
  EXPECT_EQ(CryptoSectorKey_CryptSector(true, key, sector, plain, out.data()),
            CRYPTO_ERROR_SUCCESS);
  return out;
}

/* Two keys are the same when they encrypt a sector alike. */
bool SameKey(CryptoSectorKey *a, CryptoSectorKey *b) {
  // The sector number 77 and the fill byte are arbitrary; what matters is that both keys get the
  // same ones. Comparing results works for keys that were exported and imported, whose pointers
  // differ.
  std::vector<uint8_t> plain(kSector, 0x3c);
  return Encrypted(a, 77, plain.data()) == Encrypted(b, 77, plain.data());
}

std::string ExportedKey(CryptoSectorKey *key) {
  char *text = nullptr;
  size_t length = 0;
  EXPECT_EQ(CryptoKey_Export(CryptoSectorKey_GetKey(key), nullptr, &text, &length),
            CRYPTO_ERROR_SUCCESS);
  std::string exported(text, length);
  // The exported text contains the key itself, so it goes back through the function that
  // overwrites it, which needs the length.
  Crypto_WipeAndFree(text, length);
  return exported;
}

/* A key dictionary built entry by entry, as its writer lays it out. */
class DictText {
 public:
  // Owns one CryptoDict for its whole life. Copying is deleted because both copies would free the
  // same dictionary.
  DictText() { EXPECT_EQ(CryptoDict_Create(&dict_), CRYPTO_ERROR_SUCCESS); }
  ~DictText() { CryptoDict_Free(dict_); }
  DictText(const DictText &) = delete;
  DictText &operator=(const DictText &) = delete;

  // Writes the three entries that make up a key: its ID, the exported key and its IV. The index is
  // the caller's, so tests can leave gaps in the numbering.
  void Key(int index, const char *keyID, CryptoSectorKey *key, size_t ivLength = 16) {
    Set(index, "keyID", keyID);
    Set(index, "key", ExportedKey(key).c_str());
    char name[64];
    snprintf(name, sizeof name, "dataKey%d.iv", index);
    // An ivLength of 8 stores just the first half of the IV, giving an entry of the wrong length.
    // A length above 16 would be padded with zeros, since the copy stops at the 16 bytes the key
    // has.
    std::vector<uint8_t> iv(ivLength, 0);
    memcpy(iv.data(), CryptoSectorKey_GetIV(key), std::min<size_t>(ivLength, 16));
    EXPECT_EQ(CryptoDict_SetBase64(dict_, name, iv.data(), iv.size()), CRYPTO_ERROR_SUCCESS);
  }
  // Setting a name again replaces its value. KeyThatDoesNotImportIsSkipped relies on this to spoil
  // a key that was complete.
  void Set(int index, const char *field, const char *value) {
    char name[64];
    snprintf(name, sizeof name, "dataKey%d.%s", index, field);
    EXPECT_EQ(CryptoDict_Set(dict_, name, value), CRYPTO_ERROR_SUCCESS);
  }
  // Gives the text in the form DivuVovKeyList_ReadDict takes. The length goes with it, so the text
  // need not end in a zero byte.
  std::string Text() const {
    char *text = nullptr;
    size_t length = 0;
    EXPECT_EQ(CryptoDict_Export(dict_, true, &text, &length), CRYPTO_ERROR_SUCCESS);
    std::string result(text, length);
    Crypto_WipeAndFree(text, length);
    return result;
  }

 private:
  CryptoDict *dict_ = nullptr;
};

/* The dictionary a sealed key safe holds, opened with the ring. */
std::string Unsealed(KeySafe *keySafe, KeySafeUserRing *ring) {
  // The safe has to be unlocked before its data can be fetched. The data stays with the safe and
  // is copied here, so the string remains valid after the safe is destroyed.
  EXPECT_EQ(KeySafe_Unlock(nullptr, keySafe, ring), KEYSAFE_ERROR_SUCCESS);
  const uint8_t *data = nullptr;
  size_t length = 0;
  EXPECT_EQ(KeySafe_GetData(keySafe, &data, &length), KEYSAFE_ERROR_SUCCESS);
  return std::string(reinterpret_cast<const char *>(data), length);
}

/*
 * The key list and its dictionary.
 */

TEST(DivuVovKeyList, FindGivesANewReferenceToTheFirstMatch) {
  SectorKeyPtr older = NewSectorKey();
  SectorKeyPtr newer = NewSectorKey();
  KeyListPtr list(DivuVovKeyList_Create());
  // Add hands back the key it was given, which is no extra reference: the result is compared and
  // not released.
  EXPECT_EQ(DivuVovKeyList_Add(list.get(), 7, older.get()), older.get());
  // The same ID may be added twice. The later key hides the earlier one, which stays in the list.
  DivuVovKeyList_Add(list.get(), 7, newer.get());
  EXPECT_EQ(DivuVovKeyList_Find(list.get(), 8), nullptr);
  // Each key found is a reference the caller must release, hence the SectorKeyPtr around the call.
  SectorKeyPtr found(DivuVovKeyList_Find(list.get(), 7));
  EXPECT_EQ(found.get(), newer.get()) << "new nodes go to the head";
  /* The list keeps its own references: the keys outlive the callers' releases. */
  older.reset();
  SectorKeyPtr again(DivuVovKeyList_Find(list.get(), 7));
  EXPECT_TRUE(SameKey(again.get(), found.get()));
}

TEST(DivuVovKeyList, SealedDictionaryReadsBackWithItsNumbering) {
  RingPtr ring = RingOfPassphrase("dictionary pass phrase");
  // The middle key uses another cipher, so each entry has to carry its own and none can be assumed
  // for the whole list.
  SectorKeyPtr keys[3] = {NewSectorKey(), NewSectorKey("AES-256"), NewSectorKey()};
  // 0x11 shows the padding to eight digits; 0xdeadbeef has its top bit set and would suffer if the
  // ID were treated as signed.
  const uint32_t ids[3] = {0x11, 0xdeadbeef, 0x33};
  KeyListPtr list(DivuVovKeyList_Create());
  for (int i = 0; i < 3; i++) {
    DivuVovKeyList_Add(list.get(), ids[i], keys[i].get());
  }
  KeySafe *sealed = nullptr;
  ASSERT_EQ(DivuVovKeyList_WriteDict(ring.get(), list.get(), &sealed), 0u);
  SafePtr safe(sealed);
  std::string text = Unsealed(safe.get(), ring.get());

  /* Newest first, numbered from 1, ids in eight lower-case digits. */
  CryptoDict *dict = nullptr;
  ASSERT_EQ(CryptoDict_Import(text.data(), text.size(), &dict), CRYPTO_ERROR_SUCCESS);
  // The keys were added in the order 0x11, 0xdeadbeef, 0x33 and each went to the head, so the last
  // one added is written as dataKey1.
  EXPECT_STREQ(CryptoDict_Get(dict, "dataKey1.keyID"), "00000033");
  EXPECT_STREQ(CryptoDict_Get(dict, "dataKey2.keyID"), "deadbeef");
  EXPECT_STREQ(CryptoDict_Get(dict, "dataKey3.keyID"), "00000011");
  // A missing entry is answered with the marker CryptoDict_NotFound, so the comparison is with
  // that pointer.
  EXPECT_EQ(CryptoDict_Get(dict, "dataKey4.keyID"), CryptoDict_NotFound);
  CryptoDict_Free(dict);
  EXPECT_NE(text.find('\n'), std::string::npos) << "entries are separated by newlines";

  KeyListPtr read(DivuVovKeyList_Create());
  // ReadDict returns how many keys it took over, not an error code.
  EXPECT_EQ(DivuVovKeyList_ReadDict(read.get(), text.data(), text.size()), 3u);
  for (int i = 0; i < 3; i++) {
    SectorKeyPtr found(DivuVovKeyList_Find(read.get(), ids[i]));
    ASSERT_NE(found, nullptr) << ids[i];
    EXPECT_TRUE(SameKey(found.get(), keys[i].get())) << ids[i];
  }
}

// A dictionary to build and the IDs that should survive reading it. The builders are plain
// function pointers, so their lambdas can capture nothing and get the text and the key as
// arguments.
struct DictCase {
  const char *name;
  void (*build)(DictText *text, CryptoSectorKey *key);
  std::vector<uint32_t> ids; /* read back */
};

class DivuVovKeyDict : public ::testing::TestWithParam<DictCase> {};

TEST_P(DivuVovKeyDict, ReadsTheKeysItCan) {
  SectorKeyPtr key = NewSectorKey();
  DictText text;
  GetParam().build(&text, key.get());
  std::string dict = text.Text();
  KeyListPtr list(DivuVovKeyList_Create());
  // The count catches keys that should have been dropped; the loop below catches keys that should
  // be there but are missing or wrong.
  EXPECT_EQ(DivuVovKeyList_ReadDict(list.get(), dict.data(), dict.size()), GetParam().ids.size());
  for (uint32_t id : GetParam().ids) {
    SectorKeyPtr found(DivuVovKeyList_Find(list.get(), id));
    ASSERT_NE(found, nullptr) << id;
    EXPECT_TRUE(SameKey(found.get(), key.get()));
  }
}

// Reading starts at dataKey1 and goes up. An ID that is missing or not hexadecimal ends it, while
// a bad key or IV costs just that entry and the next number is still tried.
INSTANTIATE_TEST_SUITE_P(
    Dictionaries, DivuVovKeyDict,
    ::testing::Values(DictCase{"AllThree",
                               [](DictText *t, CryptoSectorKey *k) {
                                 t->Key(1, "00000001", k);
                                 t->Key(2, "00000002", k);
                                 t->Key(3, "00000003", k);
                               },
                               {1, 2, 3}},
                      DictCase{"BadIVIsSkipped",
                               [](DictText *t, CryptoSectorKey *k) {
                                 t->Key(1, "00000001", k);
                                 // An IV of 8 bytes instead of 16: the second key is dropped, and
                                 // the third is still read.
                                 t->Key(2, "00000002", k, 8);
                                 t->Key(3, "00000003", k);
                               },
                               {1, 3}},
                      DictCase{"StopsAtAMissingId",
                               [](DictText *t, CryptoSectorKey *k) {
                                 t->Key(1, "00000001", k);
                                 // There is no dataKey2, so reading ends after the first key. The
                                 // third entry is complete but never reached.
                                 t->Key(3, "00000003", k);
                               },
                               {1}},
                      DictCase{"StopsAtAnIdThatIsNotHex",
                               [](DictText *t, CryptoSectorKey *k) {
                                 // An unreadable ID at the first number ends the reading there, so
                                 // the good second entry does not count either.
                                 t->Key(1, "zz", k);
                                 t->Key(2, "00000002", k);
                               },
                               {}},
                      DictCase{"KeyThatDoesNotImportIsSkipped",
                               [](DictText *t, CryptoSectorKey *k) {
                                 t->Key(1, "00000001", k);
                                 // Replaces the valid key text written one line above; the ID and
                                 // IV of the entry remain good.
                                 t->Set(1, "key", "type=key:cipher=AES-128:key=bm90IGEga2V5");
                                 t->Key(2, "00000002", k);
                               },
                               {2}},
                      DictCase{"MissingIVIsSkipped",
                               [](DictText *t, CryptoSectorKey *k) {
                                 t->Set(1, "keyID", "00000001");
                                 // ID and key are set one by one because Key would add the IV as
                                 // well.
                                 t->Set(1, "key", ExportedKey(k).c_str());
                                 t->Key(2, "00000002", k);
                               },
                               {2}}),
    [](const ::testing::TestParamInfo<DictCase> &info) { return std::string(info.param.name); });

TEST(DivuVovKeyDict, TextThatIsNoDictionaryGivesNothing) {
  KeyListPtr list(DivuVovKeyList_Create());
  // An empty text is no error: the list simply gets no keys, and the count is 0.
  EXPECT_EQ(DivuVovKeyList_ReadDict(list.get(), "", 0), 0u);
}

TEST(DivuVovKeyDict, AnEmptyRingSealsNothing) {
  SectorKeyPtr key = NewSectorKey();
  KeyListPtr list(DivuVovKeyList_Create());
  DivuVovKeyList_Add(list.get(), 1, key.get());
  RingPtr empty = NewRing();
  // Starts as a pointer that is not null, so the check below proves that the failing call itself
  // clears the result.
  KeySafe *sealed = reinterpret_cast<KeySafe *>(0x1);
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovKeyList_WriteDict(empty.get(), list.get(), &sealed)),
            DIVUVOV_NOKEY);
  EXPECT_EQ(sealed, nullptr);
  // A missing ring is answered like an empty one: there is nobody to seal for.
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovKeyList_WriteDict(nullptr, list.get(), &sealed)),
            DIVUVOV_NOKEY);
}

/* A key the dictionary cannot carry must fail the whole seal: a safe without it would open and
 * lack the key. */
TEST(DivuVovKeyDict, AListThatCannotBeWrittenWholeIsNeverSealed) {
  RingPtr ring = RingOfPassphrase("seal pass phrase");
  SectorKeyPtr good = NewSectorKey();
  KeyListPtr list(DivuVovKeyList_Create());
  DivuVovKeyList_Add(list.get(), 1, good.get());
  KeySafe *sealed = nullptr;
  // The list seals while it holds just the good key, so the failure further down can be put down
  // to the key added after it.
  ASSERT_EQ(DivuVovKeyList_WriteDict(ring.get(), list.get(), &sealed), 0u);
  KeySafe_Destroy(sealed);

  const uint8_t shortIV[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The same key bytes with an IV of 8 bytes. Such a key can exist on its own, but an entry with
  // this IV would be skipped on reading, as BadIVIsSkipped shows.
  SectorKeyPtr odd(CryptoSectorKey_CreateFromKey(CryptoSectorKey_GetKey(good.get()), shortIV, 8));
  ASSERT_NE(odd, nullptr);
  DivuVovKeyList_Add(list.get(), 2, odd.get());
  // Reset because the first safe has been destroyed; the final check would otherwise look at the
  // old pointer.
  sealed = nullptr;
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovKeyList_WriteDict(ring.get(), list.get(), &sealed)),
            DIVUVOV_CRYPTO);
  EXPECT_EQ(sealed, nullptr);
}

TEST(DivuVovEncryptionRecord, CipherFromTheOptionAndByName) {
  ASSERT_TRUE(DivuVov_Init());
  DivuVovEncryption *encryption = DivuVovEncryption_Create(1);
  ASSERT_NE(encryption, nullptr);
  // A new record starts with the cipher named by divuVovMiscOptions.defaultCipherName, here
  // AES-128, until another one is set.
  EXPECT_STREQ(CryptoCipher_GetName(encryption->cipher), "AES-128");
  EXPECT_EQ(DivuVovEncryption_SetCipherByName(encryption, "AES-256"), 0u);
  EXPECT_STREQ(CryptoCipher_GetName(encryption->cipher), "AES-256");
  // An unknown name is a cipher problem and gives DIVUVOV_CRYPTO, while a null name or cipher is a
  // bad argument and gives DIVUVOV_INVAL.
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovEncryption_SetCipherByName(encryption, "ROT-13")),
            DIVUVOV_CRYPTO);
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovEncryption_SetCipherByName(encryption, nullptr)),
            DIVUVOV_INVAL);
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovEncryption_SetCipher(encryption, nullptr)), DIVUVOV_INVAL);
  DivuVovEncryption_Free(encryption);

  // The option is global to the process, so it has to be put back for the tests that follow. The
  // check in between is an EXPECT, which lets the restoring line run even if it fails.
  const char *saved = divuVovMiscOptions.defaultCipherName;
  divuVovMiscOptions.defaultCipherName = "no such cipher";
  EXPECT_EQ(DivuVovEncryption_Create(1), nullptr);
  divuVovMiscOptions.defaultCipherName = saved;
  DivuVov_Exit();
}

TEST(DivuVovEncryptionRecord, NewKeySafeSealsAKeyForTheRing) {
  RingPtr ring = RingOfPassphrase("container pass phrase");
  KeySafe *made = nullptr;
  // The new safe comes back unlocked: the key is taken from it below without a call to
  // KeySafe_Unlock.
  ASSERT_EQ(DivuVovNewKeySafeFromUserRing(ring.get(), &made), 0u);
  SafePtr safe(made);
  CryptoKey *key = nullptr;
  ASSERT_EQ(DescriptorGetKeyFromKeySafe(safe.get(), &key), 0u);
  // The key for a container is AES-256, independent of the AES-128 that new disk data keys use by
  // default.
  EXPECT_STREQ(CryptoCipher_GetName(CryptoKey_GetCipher(key)), "AES-256");
  CryptoKey_Release(key);

  /* Exported and imported again, only the ring opens it. */
  char *text = nullptr;
  size_t length = 0;
  // Going through the text form gives a safe that is locked again, as one read from a file would
  // be.
  ASSERT_EQ(KeySafe_Export(safe.get(), &text, &length), KEYSAFE_ERROR_SUCCESS);
  KeySafe *imported = nullptr;
  ASSERT_EQ(KeySafe_Import(text, length, &imported), KEYSAFE_ERROR_SUCCESS);
  free(text);
  SafePtr importedSafe(imported);
  RingPtr other = RingOfPassphrase("another pass phrase");
  // A failed attempt leaves the safe locked but usable, so the right ring still opens it on the
  // next line.
  EXPECT_EQ(KeySafe_Unlock(nullptr, imported, other.get()), KEYSAFE_ERROR_NEED_KEY);
  EXPECT_EQ(KeySafe_Unlock(nullptr, imported, ring.get()), KEYSAFE_ERROR_SUCCESS);
}

/*
 * The I/O wrapper over a file.
 */

struct Completion {
  // Counts the calls, so that tests can tell a completion that ran exactly once from one that ran
  // twice or not at all.
  int calls = 0;
  uint64_t bytes = 0;
  ObjLibError error = 0;
};

// The fields are set without any locking. The tests read them as soon as the request returns and
// so depend on the completion having run by then.
void Completed(void *data, uint32_t, uint64_t bytes, ObjLibError error) {
  auto *completion = static_cast<Completion *>(data);
  completion->calls++;
  completion->bytes = bytes;
  completion->error = error;
}

std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; i++) {
    // The last term tells the sectors apart. Over 512 bytes i * 7 grows by 3584, which is 14 times
    // 256, so without it every sector would repeat the first. With seed 1, byte 0 is 1 and byte
    // 512 is 2.
    bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
  }
  return bytes;
}

class EncryptionIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    key_ = NewSectorKey();
    path_ = dir_ / "object.img";
  }
  // A handle of 0 means that nothing is open. The object is closed before DivuVov_Exit, while the
  // library is still up.
  void TearDown() override {
    if (handle_ != 0) {
      ObjLib_Close(&handle_);
    }
    DivuVov_Exit();
  }

  void OpenObject(const std::vector<uint8_t> &content) {
    std::string bytes(content.begin(), content.end());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the object is opened on it.
    std::ofstream(path_, std::ios::binary) << bytes;
    ObjLibOpenParams params = {};
    params.path = path_.c_str();
    params.access = FILEIO_OPEN_ACCESS_RW;
    params.openAction = FILEIO_OPEN;
    // Inside a helper a failed ASSERT leaves just the helper; the calling test goes on with
    // handle_ still 0.
    ASSERT_TRUE(ObjLib_IsSuccess(ObjLib_Open(&params, &handle_)));
  }

  /* The file as it would hold plain sectors first .. encrypted from disk sector firstSector. */
  std::vector<uint8_t> EncryptedImage(const std::vector<uint8_t> &plain, uint64_t firstSector) {
    std::vector<uint8_t> image;
    // The plain data must be a whole number of sectors, because Encrypted reads 512 bytes at each
    // step. With 1024 bytes and firstSector 40, the two sectors are encrypted as 40 and 41.
    for (size_t done = 0; done < plain.size(); done += kSector) {
      std::vector<uint8_t> sector =
          Encrypted(key_.get(), firstSector + done / kSector, plain.data() + done);
      image.insert(image.end(), sector.begin(), sector.end());
    }
    return image;
  }

  std::vector<uint8_t> FileContent() {
    std::string bytes = FileBytes(path_);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }

  // Offset and count are in bytes; firstSector is the disk sector number of the data at that
  // offset. Without a Completion no callback is passed and the result is the request's own error.
  // With one, the call returns OBJLIB_ASYNC and the outcome arrives in the Completion.
  ObjLibError RWv(std::vector<struct iovec> entries, bool write, uint64_t offset, uint64_t count,
                  uint64_t firstSector, Completion *completion = nullptr) {
    return DivuVovEncryption_RWv(
        key_.get(), handle_, entries.data(), static_cast<uint32_t>(entries.size()), write, offset,
        count, completion != nullptr ? Completed : nullptr, completion, firstSector);
  }

  TempDir dir_;
  std::string path_;
  SectorKeyPtr key_;
  uint32_t handle_ = 0;
};

TEST_F(EncryptionIOTest, WithoutAKeyTheRequestReachesTheObjectUnchanged) {
  // Without a key no sector rules apply: 1000 bytes at offset 100 are aligned to nothing, and the
  // sector number 99 has no effect.
  OpenObject(std::vector<uint8_t>(2048, 0));
  std::vector<uint8_t> data = Pattern(1000, 5);
  struct iovec entry = {data.data(), data.size()};
  Completion completion;
  EXPECT_EQ(DivuVovEncryption_RWv(nullptr, handle_, &entry, 1, true, 100, data.size(), Completed,
                                  &completion, 99),
            OBJLIB_ASYNC);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.bytes, 1000u);
  std::vector<uint8_t> content = FileContent();
  // The caller's own bytes appear in the file as they are, at exactly the given offset.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), content.begin() + 100));
}

/* The cipher sees disk sectors: the same bytes at another file offset carry the sectors given. */
TEST_F(EncryptionIOTest, WritesEverySectorUnderItsDiskSectorAndReadsItBack) {
  OpenObject(std::vector<uint8_t>(8 * kSector, 0));
  std::vector<uint8_t> plain = Pattern(4 * kSector, 1);
  // The data goes to byte 1024, the file's third sector, but is encrypted as disk sectors 1000 to
  // 1003. Had the file position been used, the image built below would not match.
  ASSERT_EQ(RWv({{plain.data(), plain.size()}}, true, 2 * kSector, plain.size(), 1000), 0u);
  std::vector<uint8_t> content = FileContent();
  std::vector<uint8_t> expected = EncryptedImage(plain, 1000);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), content.begin() + 2 * kSector));

  std::vector<uint8_t> back(plain.size());
  Completion completion;
  EXPECT_EQ(RWv({{back.data(), back.size()}}, false, 2 * kSector, back.size(), 1000, &completion),
            OBJLIB_ASYNC);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.error, 0u);
  EXPECT_EQ(completion.bytes, plain.size());
  EXPECT_EQ(back, plain);
}

// The pieces of one case must add up to whole sectors, because the test first builds an encrypted
// image of the total.
struct GatherCase {
  const char *name;
  std::vector<size_t> pieces; /* lengths of the caller's entries */
};

class EncryptionGatherTest : public EncryptionIOTest,
                             public ::testing::WithParamInterface<GatherCase> {};

/* 100 + 924 bytes: the first sector spans both entries (gathered), the second lies inside the
 * second entry (its own memory). */
TEST_P(EncryptionGatherTest, SectorsAcrossEntriesGoBothWays) {
  size_t total = 0;
  for (size_t piece : GetParam().pieces) {
    total += piece;
  }
  std::vector<uint8_t> plain = Pattern(total, 9);
  OpenObject(EncryptedImage(plain, 40));

  std::vector<std::vector<uint8_t>> buffers;
  std::vector<struct iovec> entries;
  for (size_t piece : GetParam().pieces) {
    // Each piece gets memory of its own. An empty piece gives an entry of length 0, whose pointer
    // may be null, and the wrapper has to step over it.
    buffers.emplace_back(piece, 0xEE);
  }
  for (auto &buffer : buffers) {
    entries.push_back({buffer.data(), buffer.size()});
  }
  ASSERT_EQ(RWv(entries, false, 0, total, 40), 0u);
  std::vector<uint8_t> joined;
  for (const auto &buffer : buffers) {
    joined.insert(joined.end(), buffer.begin(), buffer.end());
  }
  EXPECT_EQ(joined, plain);

  /* Written back from the same pieces, the file is as it was. */
  std::vector<uint8_t> before = FileContent();
  // The buffers now hold the decrypted data. The same plain bytes under the same sector numbers
  // encrypt to the same ciphertext, so a correct write leaves the file unchanged.
  ASSERT_EQ(RWv(entries, true, 0, total, 40), 0u);
  EXPECT_EQ(FileContent(), before);
}

// SplitAcrossThree cuts both sectors: 300 + 212 bytes, then 288 + 224. In RunsBetweenGathered,
// sector 0 is gathered from entries one and two, sectors 1 and 2 lie inside entry two, sector 3 is
// gathered from its last 112 bytes and the 400 of entry three, and sectors 4 to 9 lie whole in the
// last two entries.
INSTANTIATE_TEST_SUITE_P(
    Pieces, EncryptionGatherTest,
    ::testing::Values(GatherCase{"HundredAndRest", {100, 924}},
                      GatherCase{"SplitAcrossThree", {300, 500, 224}},
                      GatherCase{"EmptyEntriesBetween", {0, 512, 0, 12, 0, 500}},
                      GatherCase{"ManySmall", std::vector<size_t>(32, 64)},
                      GatherCase{"RunsBetweenGathered", {100, 1548, 400, 2048, 1024}}),
    [](const ::testing::TestParamInfo<GatherCase> &info) { return std::string(info.param.name); });

/* 600 bytes: the second sector is read first; its last 424 bytes stay, 1024 bytes go out, and the
 * caller hears of its 600. */
TEST_F(EncryptionIOTest, APartialLastSectorIsReadMergedAndWritten) {
  std::vector<uint8_t> old = Pattern(3 * kSector, 50);
  OpenObject(EncryptedImage(old, 8));
  std::vector<uint8_t> fresh = Pattern(600, 200);
  Completion completion;
  // The first sector takes 250 bytes from the first entry and 262 from the second; the remaining
  // 88 bytes begin the second sector. One request thus needs both gathering and merging.
  EXPECT_EQ(RWv({{fresh.data(), 250}, {fresh.data() + 250, 350}}, true, 0, 600, 8, &completion),
            OBJLIB_ASYNC);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.error, 0u);
  EXPECT_EQ(completion.bytes, 600u);

  std::vector<uint8_t> expected = old;
  std::copy(fresh.begin(), fresh.end(), expected.begin());
  EXPECT_EQ(FileContent(), EncryptedImage(expected, 8)) << "the third sector is untouched";

  /* The synchronous form answers the same. */
  std::vector<uint8_t> again = Pattern(700, 3);
  // 700 bytes from the second sector on: that sector is replaced whole, and the third gets 188 new
  // bytes and keeps 324. The sector number is 9 because the file's first sector is disk sector 8.
  ASSERT_EQ(RWv({{again.data(), again.size()}}, true, kSector, 700, 9), 0u);
  // Applied on top of the first write's expected result, so the final comparison covers both
  // writes together.
  std::copy(again.begin(), again.end(), expected.begin() + kSector);
  EXPECT_EQ(FileContent(), EncryptedImage(expected, 8));
}

/* The merge needs the bytes that are there: when they cannot be read, nothing is written. */
TEST_F(EncryptionIOTest, APartialWriteWhoseLastSectorCannotBeReadFails) {
  // The file has one sector, while 600 bytes reach into a second one that is not there, so the
  // read needed for the merge fails.
  std::vector<uint8_t> old = Pattern(kSector, 50);
  OpenObject(EncryptedImage(old, 0));
  std::vector<uint8_t> before = FileContent();
  std::vector<uint8_t> fresh = Pattern(600, 200);
  Completion completion;
  EXPECT_EQ(RWv({{fresh.data(), fresh.size()}}, true, 0, 600, 0, &completion), OBJLIB_ASYNC);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_FALSE(ObjLib_IsSuccess(completion.error));
  // The first sector was complete and could have been written on its own. It must stay as it was,
  // so the merge read has to come before any write.
  EXPECT_EQ(FileContent(), before);
  EXPECT_FALSE(ObjLib_IsSuccess(RWv({{fresh.data(), fresh.size()}}, true, 0, 600, 0)));
  EXPECT_EQ(FileContent(), before);
}

TEST_F(EncryptionIOTest, AFailedReadLeavesTheCallersBuffersAsTheyWere) {
  std::vector<uint8_t> plain = Pattern(2 * kSector, 4);
  OpenObject(EncryptedImage(plain, 0));
  // The file holds two sectors and four are asked for. The fill byte shows whether ciphertext or
  // half-finished data reached the caller's memory.
  std::vector<uint8_t> buffer(4 * kSector, 0xA5);
  Completion completion;
  EXPECT_EQ(RWv({{buffer.data(), buffer.size()}}, false, 0, buffer.size(), 0, &completion),
            OBJLIB_ASYNC);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_FALSE(ObjLib_IsSuccess(completion.error));
  EXPECT_EQ(buffer, std::vector<uint8_t>(4 * kSector, 0xA5));
}

TEST_F(EncryptionIOTest, EntriesShorterThanTheCountAreRefused) {
  OpenObject(std::vector<uint8_t>(4 * kSector, 0));
  std::vector<uint8_t> data(kSector, 1);
  Completion completion;
  // The entries hold 512 bytes but the count says 1024. Going on would read past the caller's
  // memory, so the request is refused before the file is touched. The error comes through the
  // completion, although nothing was started.
  EXPECT_EQ(RWv({{data.data(), data.size()}}, true, 0, 2 * kSector, 0, &completion), OBJLIB_ASYNC);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(ObjLib_ErrorCode(completion.error), OBJLIB_INVALID);
  EXPECT_EQ(FileContent(), std::vector<uint8_t>(4 * kSector, 0));
}

/* A handle that is gone: the completion runs once with the storage object's answer. */
TEST_F(EncryptionIOTest, AnUnknownObjectCompletesOnceWithItsError) {
  OpenObject(std::vector<uint8_t>(kSector, 0));
  // The number is kept for the requests below because ObjLib_Close works on handle_ itself.
  // Setting handle_ to 0 afterwards keeps TearDown from closing it a second time.
  uint32_t closed = handle_;
  ObjLib_Close(&handle_);
  handle_ = 0;
  std::vector<uint8_t> data(kSector, 1);
  struct iovec entry = {data.data(), data.size()};
  Completion completion;
  EXPECT_EQ(DivuVovEncryption_RWv(key_.get(), closed, &entry, 1, false, 0, kSector, Completed,
                                  &completion, 0),
            OBJLIB_ASYNC);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(ObjLib_ErrorCode(completion.error), OBJLIB_INVALID);
  // Without a callback the same error is the return value, here for a write where the first
  // request was a read.
  EXPECT_EQ(ObjLib_ErrorCode(DivuVovEncryption_RWv(key_.get(), closed, &entry, 1, true, 0, kSector,
                                                   nullptr, nullptr, 0)),
            OBJLIB_INVALID);
}

/*
 * The encrypted descriptor container.
 */

class ContainerTest : public ::testing::Test {
 protected:
  // The safe is left unlocked as it was made, which Assemble needs: packing takes the encryption
  // key out of it.
  void SetUp() override {
    ring_ = RingOfPassphrase("container test pass phrase");
    ASSERT_EQ(DivuVovNewKeySafeFromUserRing(ring_.get(), &keySafe_), 0u);
  }
  void TearDown() override { KeySafe_Destroy(keySafe_); }

  std::vector<uint8_t> Assemble(const std::string &text) {
    EncryptedDescriptorHeader header = {};
    // Fills all 16 bytes of the field and leaves no terminating zero, so tests have to compare it
    // with memcmp and a length.
    memcpy(header.adapterType, "buslogicbuslogic", 16);
    header.virtualHWVersion = 7;
    header.CID = 0x12345678;
    uint8_t *bytes = nullptr;
    size_t length = 0;
    EXPECT_EQ(
        DescriptorAssembleEncrypted(text.data(), text.size(), &header, keySafe_, &bytes, &length),
        0u);
    // The container is copied into the vector before the buffer made by the call is freed.
    std::vector<uint8_t> container(bytes, bytes + length);
    free(bytes);
    return container;
  }

  RingPtr ring_;
  KeySafe *keySafe_ = nullptr;
};

TEST_F(ContainerTest, PacksThreeChunksAndUnpacksThem) {
  const std::string text = "# Disk DescriptorFile\nversion=1\nRW 8 ZERO\n";
  std::vector<uint8_t> container = Assemble(text);
  ASSERT_GE(container.size(), 28u);
  EXPECT_EQ(Endian_LoadLE32(container.data()), 24u);
  // Behind the length word, the header has the adapter type at byte 4, the hardware version at 20
  // and the CID at 24, which ends the first chunk at byte 28.
  EXPECT_EQ(memcmp(container.data() + 4, "buslogicbuslogic", 16), 0);
  EXPECT_EQ(Endian_LoadLE32(container.data() + 20), 7u);
  EXPECT_EQ(Endian_LoadLE32(container.data() + 24), 0x12345678u);
  std::string bytes(container.begin(), container.end());
  EXPECT_EQ(bytes.find("ZERO"), std::string::npos) << "the text is encrypted";

  EncryptedDescriptorHeader header = {};
  KeySafe *unpacked = nullptr;
  uint8_t *cipherText = nullptr;
  size_t cipherLength = 0;
  // Unpacking takes the chunks apart but decrypts nothing: the third chunk comes back as
  // ciphertext, in a buffer that the caller frees.
  ASSERT_EQ(DescriptorReadEncDescFromBuf(container.data(), container.size(), &header, &unpacked,
                                         &cipherText, &cipherLength),
            0u);
  SafePtr safe(unpacked);
  EXPECT_EQ(memcmp(header.adapterType, "buslogicbuslogic", 16), 0);
  EXPECT_EQ(header.virtualHWVersion, 7u);
  EXPECT_EQ(header.CID, 0x12345678u);

  /* Its key safe opens with the ring and decrypts the third chunk. */
  ASSERT_EQ(KeySafe_Unlock(nullptr, safe.get(), ring_.get()), KEYSAFE_ERROR_SUCCESS);
  CryptoKey *key = nullptr;
  ASSERT_EQ(DescriptorGetKeyFromKeySafe(safe.get(), &key), 0u);
  const CryptoKeyedHash *mac = nullptr;
  // Decryption checks the message code as well, so it has to be given the same keyed hash that
  // packing used.
  ASSERT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-1", &mac), CRYPTO_ERROR_SUCCESS);
  uint8_t *plain = nullptr;
  size_t plainLength = 0;
  ASSERT_EQ(CryptoKey_DecryptWithMAC(key, mac, cipherText, cipherLength, &plain, &plainLength),
            CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), plainLength), text);
  Crypto_WipeAndFree(plain, plainLength);
  CryptoKey_Release(key);
  free(cipherText);
}

// The container is passed by value, so each damage function changes a copy and returns it.
struct ShapeCase {
  const char *name;
  std::vector<uint8_t> (*damage)(std::vector<uint8_t> container);
  uint32_t code; /* of an unpacking without outs */
};

class ContainerShapeTest : public ContainerTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ContainerShapeTest, IsRefusedAsAContainer) {
  std::vector<uint8_t> container = Assemble("version=1\n");
  // All results are null, which asks just whether the bytes have the shape of a container. The
  // undamaged one passes, so a refusal below comes from the damage.
  ASSERT_EQ(DescriptorReadEncDescFromBuf(container.data(), container.size(), nullptr, nullptr,
                                         nullptr, nullptr),
            0u);
  std::vector<uint8_t> damaged = GetParam().damage(container);
  EXPECT_EQ(DivuVov_ErrorCode(DescriptorReadEncDescFromBuf(damaged.data(), damaged.size(), nullptr,
                                                           nullptr, nullptr, nullptr)),
            GetParam().code);
}

// Apart from the size limit, each shape breaks the chunk chain and gives DIVUVOV_NEEDSREPAIR: a
// first length that is not 24, a second chunk that is absent or runs past the end, or too few
// bytes for a length word. Plain text fails on its first length too, since "# Di" read as a
// little-endian word is 0x69442023.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ContainerShapeTest,
    ::testing::Values(ShapeCase{"FirstChunkOf23",
                                [](std::vector<uint8_t> c) {
                                  Endian_StoreLE32(c.data(), 23);
                                  return c;
                                },
                                DIVUVOV_NEEDSREPAIR},
                      ShapeCase{"NoSecondChunk",
                                [](std::vector<uint8_t> c) {
                                  c.resize(28);
                                  return c;
                                },
                                DIVUVOV_NEEDSREPAIR},
                      ShapeCase{"SecondChunkLongerThanTheRest",
                                [](std::vector<uint8_t> c) {
                                  // The whole container's size cannot fit into what is left behind
                                  // the first chunk, so this length must be refused before
                                  // anything is read by it.
                                  Endian_StoreLE32(c.data() + 28, static_cast<uint32_t>(c.size()));
                                  return c;
                                },
                                DIVUVOV_NEEDSREPAIR},
                      ShapeCase{"ShorterThanALengthWord",
                                [](std::vector<uint8_t> c) {
                                  c.resize(3);
                                  return c;
                                },
                                DIVUVOV_NEEDSREPAIR},
                      ShapeCase{"Text",
                                [](std::vector<uint8_t>) {
                                  std::string text = "# Disk DescriptorFile\nversion=1\n";
                                  return std::vector<uint8_t>(text.begin(), text.end());
                                },
                                DIVUVOV_NEEDSREPAIR},
                      ShapeCase{"AboveTheLargestSize",
                                [](std::vector<uint8_t> c) {
                                  // The chunks at the front stay intact and the size alone is
                                  // wrong, one byte over the limit. The answer is a different
                                  // code, which says that this is no encrypted descriptor at all.
                                  c.resize(ENCRYPTED_DESCRIPTOR_MAX_SIZE + 1);
                                  return c;
                                },
                                DIVUVOV_NOTENCDESC}),
    [](const ::testing::TestParamInfo<ShapeCase> &info) { return std::string(info.param.name); });

TEST_F(ContainerTest, ATextOutNeedsTheThirdChunk) {
  std::vector<uint8_t> container = Assemble("version=1\n");
  // The start of the third chunk's length word: the first chunk's 28 bytes, then the second length
  // word and the safe it announces. Cutting there leaves two complete chunks.
  size_t third = 28 + Endian_LoadLE32(container.data() + 28) + 4;
  container.resize(third);
  uint8_t *text = nullptr;
  size_t length = 0;
  EXPECT_EQ(DescriptorReadEncDescFromBuf(container.data(), container.size(), nullptr, nullptr,
                                         nullptr, nullptr),
            0u);
  // The same bytes passed a moment ago with no results asked for. The third chunk becomes
  // necessary once the caller wants the text.
  EXPECT_EQ(DivuVov_ErrorCode(DescriptorReadEncDescFromBuf(container.data(), container.size(),
                                                           nullptr, nullptr, &text, &length)),
            DIVUVOV_NEEDSREPAIR);
  EXPECT_EQ(text, nullptr);
}

/* A remote container is held in memory as bytes: its copy keeps every one of them (the first
 * length word holds zero bytes), and it opens from there. */
TEST_F(ContainerTest, AContainerHeldInMemoryOpensAndCopiesWhole) {
  const std::string text =
      "# Disk DescriptorFile\nversion=1\nCID=00000abc\nparentCID=ffffffff\n"
      "createType=\"monolithicFlat\"\n\n# Extent description\nRW 8 ZERO\n";
  std::vector<uint8_t> container = Assemble(text);
  Descriptor *descriptor = DescriptorNew("http://server.invalid/disk.plax");
  descriptor->remoteText = static_cast<char *>(malloc(container.size() + 1));
  memcpy(descriptor->remoteText, container.data(), container.size());
  // The length is stored beside the bytes because it cannot be found by looking for a zero: the
  // first word, 24 in little-endian order, already has three of them.
  descriptor->remoteTextLength = container.size();
  descriptor->kind = DESCRIPTOR_KIND_ENCRYPTED;

  Descriptor *copy = nullptr;
  DescriptorCopy(descriptor, &copy);
  ASSERT_EQ(copy->remoteTextLength, container.size());
  EXPECT_EQ(memcmp(copy->remoteText, container.data(), container.size()), 0);

  // A refused open leaves the copy as it was, so the same descriptor can be opened with the ring
  // on the next attempt.
  EXPECT_EQ(DivuVov_ErrorCode(DescriptorOpenEncrypted(copy, 0, nullptr, nullptr, nullptr)),
            DIVUVOV_NEEDKEY);
  ASSERT_EQ(DescriptorOpenEncrypted(copy, 0, ring_.get(), nullptr, nullptr), 0u);
  // The value comes from the decrypted text and not from the clear header, where Assemble put
  // 0x12345678.
  EXPECT_EQ(copy->CID, 0xabcu);
  ASSERT_EQ(copy->numExtents, 1u);
  EXPECT_EQ(copy->extents[0].typeId, EXTENT_TYPE_ZERO);
  EXPECT_NE(copy->containerKeySafe, nullptr) << "kept for rewriting";
  DescriptorFree(copy);
  DescriptorFree(descriptor);
}

TEST_F(ContainerTest, ALockedKeySafeHasNoKeyToPackWith) {
  // Locking takes the key out of reach although the object still exists, so packing has to fail
  // instead of writing the text some other way.
  KeySafe_Lock(keySafe_);
  // Both results start with values other than null and 0, so the last two checks prove that the
  // failing call reset them.
  uint8_t *bytes = reinterpret_cast<uint8_t *>(0x1);
  size_t length = 1;
  EncryptedDescriptorHeader header = {};
  EXPECT_EQ(
      DivuVov_ErrorCode(DescriptorAssembleEncrypted("x", 1, &header, keySafe_, &bytes, &length)),
      DIVUVOV_KEYSAFE);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(length, 0u);
}

}  // namespace
