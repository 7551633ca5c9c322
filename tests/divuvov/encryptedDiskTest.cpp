/*
 * Encrypted disks through the library's public operations: flat disks written and read back with
 * nothing of their data, keys or pass phrases in the clear in their files or the log, the key
 * ring they need, encrypted descriptor containers, rekeying, a chain whose parent's key is sealed
 * in its child, and an encrypted sparse disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base64.h"
#include "cryptoKey.h"
#include "cryptoSector.h"
#include "descriptorHooks.h"
#include "descriptorInt.h"
#include "diskChainTestSupport.h"
#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "divuVovEncryption.h"
#include "endianness.h"
#include "keySafe.h"
#include "keySafeTestSupport.h"
#include "sealedDescriptor.h"
#include "sparseInt.h"

namespace {

// DivuVov_Read and DivuVov_Write take positions and lengths in sectors of this size, while buffers
// and files are sized in bytes, so every buffer here is a sector count times kSector.
constexpr uint64_t kSector = 512;
// kPassA is also searched for in descriptors, containers and the log, so it has to be a text that
// would not turn up there by chance.
constexpr char kPassA[] = "first ring pass phrase";
constexpr char kPassB[] = "second ring pass phrase";

// A DivuVovError holds more than its code, as DivuVov_MakeError's three arguments show. Failures
// are therefore reduced to the code before they are compared with a DIVUVOV_ constant, while
// success can be compared with 0 directly.
uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

// Releases the one reference a SectorKeyPtr holds, also when a failed ASSERT returns from the test
// early.
struct SectorKeyRelease {
  void operator()(CryptoSectorKey *key) const { CryptoSectorKey_Release(key); }
};
using SectorKeyPtr = std::unique_ptr<CryptoSectorKey, SectorKeyRelease>;

// The checks are EXPECTs because gtest's ASSERT macros need a function that returns void. After a
// failure the returned pointer may therefore be null.
SectorKeyPtr NewSectorKey() {
  const CryptoCipher *cipher = nullptr;
  EXPECT_EQ(CryptoCipher_FromString("AES-128", &cipher), CRYPTO_ERROR_SUCCESS);
  CryptoSectorKey *key = nullptr;
  EXPECT_EQ(CryptoSectorKey_Create(cipher, &key), CRYPTO_ERROR_SUCCESS);
  return SectorKeyPtr(key);
}

/* "keyID" and "encryptionKeys" lines sealing the data key for the ring, as a new disk gets them. */
std::string KeyLines(KeySafeUserRing *ring, CryptoSectorKey *dataKey, uint32_t *keyID = nullptr) {
  // The record exists just long enough for one seal: ring and data key go in, the ID and the
  // exported key safe come out, and the record is freed before the lines are returned.
  DivuVovEncryption *encryption = DivuVovEncryption_Create(1);
  EXPECT_NE(encryption, nullptr);
  DivuVovEncryption_SetUserRing(encryption, ring);
  // The key goes in as a plain pointer with no reference taken here. The callers go on encrypting
  // with the same key afterwards and release it through their own SectorKeyPtr.
  encryption->dataKey = dataKey;
  uint32_t id = 0;
  char *exported = nullptr;
  EXPECT_EQ(DescriptorSealNewKeys(encryption, &id, &exported), 0u);
  DivuVovEncryption_Free(encryption);
  EXPECT_NE(id, 0u);
  // "keyID=", eight hexadecimal digits, the newline and the terminating zero take 16 bytes, so 32
  // are ample. An ID of 0x2a becomes "keyID=0000002a".
  char line[32];
  snprintf(line, sizeof line, "keyID=%08x\n", id);
  // The exported text is copied into the string before it is freed. The result ends in a newline,
  // which lets callers place it between other descriptor lines as it is.
  std::string lines = std::string(line) + "encryptionKeys=\"" + exported + "\"\n";
  free(exported);
  if (keyID != nullptr) {
    *keyID = id;
  }
  return lines;
}

// One extent of a flat disk. The order of these entries in a vector is the order of the extents on
// the disk, so an extent's first disk sector is the sum of the sizes before it.
struct FlatFile {
  const char *name;
  uint64_t sectors;
  uint64_t offset; /* sectors into the file */
};

std::string FlatDescriptor(const std::vector<FlatFile> &files, const std::string &keyLines,
                           const char *createType = "monolithicFlat") {
  // The key lines go into the header part, ahead of the extent list. An empty keyLines gives the
  // descriptor of a disk without encryption, which RekeyOfADiskWithoutKeysIsRefused uses.
  std::string text =
      "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\nparentCID=ffffffff\n"
      "createType=\"" +
      std::string(createType) + "\"\n" + keyLines + "\n# Extent description\n";
  for (const FlatFile &file : files) {
    // The entry {"disk-f002.plax", 40, 8} becomes: RW 40 FLAT "disk-f002.plax" 8.
    text += "RW " + std::to_string(file.sectors) + " FLAT \"" + file.name + "\" " +
            std::to_string(file.offset) + "\n";
  }
  // The adapter type is needed later: DescriptorGoesIntoAContainerAndComesOut expects to find it
  // again in the container's clear header.
  return text + "\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
}

/* Sectors that carry their own number as text, so that any plaintext left on disk is found. */
std::vector<uint8_t> Secret(uint64_t sectors, uint64_t seed = 0) {
  std::vector<uint8_t> bytes(sectors * kSector);
  for (uint64_t sector = 0; sector < sectors; sector++) {
    // Each piece is exactly 32 characters: 7 for "SECRET-", 8 digits, a dash and 16 digits.
    // Sixteen of them fill a sector, and the terminating zero is not copied. With seed 0, sector 2
    // at byte 64 holds "SECRET-00000002-0000000000000040".
    for (size_t at = 0; at < kSector; at += 32) {
      char text[64];
      snprintf(text, sizeof text, "SECRET-%08x-%016llx", static_cast<unsigned>(sector),
               static_cast<unsigned long long>(seed + at));
      memcpy(&bytes[sector * kSector + at], text, 32);
    }
  }
  return bytes;
}

// The haystack is often a binary file. A std::string search runs on past zero bytes, where a C
// string search would end at the first one.
bool Holds(const std::string &haystack, const std::string &needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string Base64Of(const uint8_t *bytes, size_t length) {
  char *text = nullptr;
  EXPECT_TRUE(Base64_EncodeAlloc(bytes, length, &text));
  std::string result = text;
  free(text);
  return result;
}

class EncryptedDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When this fails, gtest skips the test body but still runs TearDown.
    ASSERT_TRUE(DivuVov_Init());
    ringA_ = RingOfPassphrase(kPassA);
    ringB_ = RingOfPassphrase(kPassB);
  }
  // The fixture's members are destroyed after TearDown, so the rings and the directory outlive
  // DivuVov_Exit. Handles and data keys belong to the test body and are gone before it.
  void TearDown() override { DivuVov_Exit(); }

  /* Zero-filled extent files and an encrypted descriptor "disk.plax" sealed for ringA. */
  std::string MakeDisk(const std::vector<FlatFile> &files, CryptoSectorKey *dataKey) {
    // A file has to cover the sectors in front of its extent as well. With offset 8 and 40 sectors
    // it gets 48 sectors, or 24576 bytes, of which the first 4096 are not part of the disk.
    for (const FlatFile &file : files) {
      WriteText(dir_ / file.name, std::string((file.offset + file.sectors) * kSector, '\0'));
    }
    std::string path = dir_ / "disk.plax";
    WriteText(path, FlatDescriptor(files, KeyLines(ringA_.get(), dataKey)));
    return path;
  }

  // For opens that should succeed. A failure is recorded with its message and the handle stays
  // null, so callers still have to check it with ASSERT_NE before using it.
  DiskHandle *Open(const std::string &path, KeySafeUserRing *ring, uint32_t flags = 0) {
    DiskHandle *handle = nullptr;
    DivuVovError error = DivuVov_Open(path.c_str(), flags, ring, &handle);
    EXPECT_EQ(error, 0u) << DivuVov_Err2String(error);
    return handle;
  }

  // For opens whose result is the point of the test: it returns 0 when the disk opened. The handle
  // is closed at once, so that an open that succeeds does not hold the disk for the steps that
  // follow.
  uint32_t OpenError(const std::string &path, KeySafeUserRing *ring, uint32_t flags = 0) {
    DiskHandle *handle = nullptr;
    DivuVovError error = DivuVov_Open(path.c_str(), flags, ring, &handle);
    if (handle != nullptr) {
      DivuVov_Close(handle);
    }
    return Code(error);
  }

  std::vector<uint8_t> ReadAll(DiskHandle *handle, uint64_t sectors) {
    std::vector<uint8_t> bytes(sectors * kSector);
    EXPECT_EQ(DivuVov_Read(handle, 0, sectors, bytes.data(), nullptr, nullptr), 0u);
    return bytes;
  }

  TempDir dir_;
  RingPtr ringA_;
  RingPtr ringB_;
};

/* Each extent encrypts under the disk's own sector numbers, wherever its bytes lie in its file. */
TEST_F(EncryptedDiskTest, FlatDiskKeepsOnlyCiphertextOnDiskAndReadsBack) {
  // Disk sectors 0 to 23 lie in the first file and 24 to 63 in the second, starting 8 sectors in.
  // File position and disk sector differ there, so encrypting by file position would show up in
  // the comparison below.
  const std::vector<FlatFile> files = {{"disk-f001.plax", 24, 0}, {"disk-f002.plax", 40, 8}};
  SectorKeyPtr dataKey = NewSectorKey();
  std::string path = MakeDisk(files, dataKey.get());
  std::vector<uint8_t> secret = Secret(64);
  // Capturing starts before the open, so that whatever the open logs while it handles the keys is
  // searched too.
  LogCapture log;

  DiskHandle *handle = Open(path, ringA_.get());
  ASSERT_NE(handle, nullptr);
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(DivuVov_GetInfo(handle, &info), 0u);
  // The keys are sealed inside a descriptor that is itself plain text, so the first flag is set
  // and the second is not.
  EXPECT_TRUE(info->hasEncryptionKeys);
  EXPECT_FALSE(info->encryptedDescriptor);
  EXPECT_NE(info->keyID, 0u);
  ASSERT_NE(info->cipher, nullptr);
  EXPECT_STREQ(CryptoCipher_GetName(info->cipher), "AES-128");
  DivuVov_FreeInfo(info);
  /* Unaligned pieces too: a write across the extents' boundary. */
  ASSERT_EQ(DivuVov_Write(handle, 0, 64, secret.data(), nullptr, nullptr), 0u);
  // Sectors 20 to 28: four in the first extent and five in the second. They are rewritten with the
  // bytes they already hold, so the whole disk must still equal secret.
  ASSERT_EQ(DivuVov_Write(handle, 20, 9, secret.data() + 20 * kSector, nullptr, nullptr), 0u);
  EXPECT_EQ(ReadAll(handle, 64), secret);
  ASSERT_EQ(DivuVov_Close(handle), 0u);

  /* The files hold exactly the sectors' ciphertext under their disk sector numbers. */
  std::string first = FileBytes(dir_ / files[0].name);
  std::string second = FileBytes(dir_ / files[1].name);
  for (uint64_t sector = 0; sector < 64; sector++) {
    uint8_t expected[kSector];
    // The expected bytes come straight from the sector cipher and do not pass through the disk
    // code, so a disk that merely reads back its own mistakes would not pass.
    ASSERT_EQ(CryptoSectorKey_CryptSector(true, dataKey.get(), sector,
                                          secret.data() + sector * kSector, expected),
              CRYPTO_ERROR_SUCCESS);
    const std::string &file = sector < 24 ? first : second;
    // Disk sector 30 is the seventh of the second extent: 30 - 24 + 8 = 14 sectors into the file,
    // at byte 7168.
    uint64_t at = sector < 24 ? sector * kSector : (sector - 24 + 8) * kSector;
    ASSERT_EQ(file.compare(at, kSector, reinterpret_cast<char *>(expected), kSector), 0) << sector;
  }
  EXPECT_FALSE(Holds(first + second, "SECRET-"));

  /* Neither the descriptor nor the log gives away a pass phrase or the data key. */
  const uint8_t *keyBytes = nullptr;
  size_t keyLength = 0;
  // The key bytes are read where the key keeps them and are not freed here, so dataKey has to stay
  // alive until they are encoded.
  CryptoKey_GetKeyData(CryptoSectorKey_GetKey(dataKey.get()), &keyBytes, &keyLength);
  std::string keyText = Base64Of(keyBytes, keyLength);
  std::string descriptor = FileBytes(path);
  std::string logText;
  for (const std::string &line : log.lines()) {
    logText += line;
  }
  for (const std::string *text : {&descriptor, &logText}) {
    EXPECT_FALSE(Holds(*text, kPassA));
    EXPECT_FALSE(Holds(*text, keyText));
    EXPECT_FALSE(Holds(*text, "SECRET-"));
  }

  // A new handle has to unseal the data key from the descriptor again, so this read depends on
  // nothing the first handle kept in memory.
  handle = Open(path, ringA_.get(), OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(ReadAll(handle, 64), secret);
  std::vector<uint8_t> middle(5 * kSector);
  // Sectors 22 to 26 take two from the end of the first extent and three from the second.
  ASSERT_EQ(DivuVov_Read(handle, 22, 5, middle.data(), nullptr, nullptr), 0u);
  EXPECT_TRUE(std::equal(middle.begin(), middle.end(), secret.begin() + 22 * kSector));
  EXPECT_EQ(DivuVov_Close(handle), 0u);
}

TEST_F(EncryptedDiskTest, WithoutItsKeyTheDiskOpensOnlyForNoIO) {
  SectorKeyPtr dataKey = NewSectorKey();
  std::string path = MakeDisk({{"disk-flat.plax", 16, 0}}, dataKey.get());
  // A successful open first, so that the refusals below can be put down to the ring and not to a
  // badly made disk.
  ASSERT_EQ(OpenError(path, ringA_.get()), 0u);
  {
    // The inner block ends the capture after one open, so the message can come from no other
    // attempt.
    LogCapture log;
    EXPECT_EQ(OpenError(path, nullptr), DIVUVOV_NEEDKEY);
    EXPECT_TRUE(log.Saw("Encryption key not available."));
  }
  // A ring with the wrong pass phrase and a ring with nothing in it are answered just like no ring
  // at all.
  EXPECT_EQ(OpenError(path, ringB_.get()), DIVUVOV_NEEDKEY);
  RingPtr empty = NewRing();
  EXPECT_EQ(OpenError(path, empty.get()), DIVUVOV_NEEDKEY);

  // With OPEN_NOIO the disk opens without its key. The descriptor still tells that there are keys,
  // but the cipher stays null because no data key was unsealed.
  DiskHandle *handle = Open(path, nullptr, OPEN_NOIO);
  ASSERT_NE(handle, nullptr);
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(DivuVov_GetInfo(handle, &info), 0u);
  EXPECT_TRUE(info->hasEncryptionKeys);
  EXPECT_EQ(info->cipher, nullptr);
  DivuVov_FreeInfo(info);
  EXPECT_EQ(DivuVov_Close(handle), 0u);
}

/* A disk whose keys do not open is refused before any of its data is read. */
TEST_F(EncryptedDiskTest, AKeySafeThatCannotBeReadIsAKeySafeError) {
  std::string path = dir_ / "disk.plax";
  WriteText(dir_ / "disk-flat.plax", std::string(16 * kSector, '\0'));
  SectorKeyPtr dataKey = NewSectorKey();
  std::string lines = KeyLines(ringA_.get(), dataKey.get());
  WriteText(path, FlatDescriptor({{"disk-flat.plax", 16, 0}}, lines));
  // The undamaged lines open, so the four characters replaced below are the one difference between
  // success and failure.
  ASSERT_EQ(OpenError(path, ringA_.get()), 0u);
  std::string damaged = lines;
  // 16 is the length of the searched text, encryptionKeys=" with its quote, so value is the first
  // character of the sealed text. Replacing four characters by four keeps the rest of the line in
  // place.
  size_t value = damaged.find("encryptionKeys=\"") + 16;
  damaged.replace(value, 4, "%%%%");
  WriteText(path, FlatDescriptor({{"disk-flat.plax", 16, 0}}, damaged));
  EXPECT_EQ(OpenError(path, ringA_.get()), DIVUVOV_KEYSAFE);
}

/* A new disk asked to be encrypted: its data key sealed in its descriptor, and the descriptor
 * itself in a container whose header is 24 zero bytes. */
TEST_F(EncryptedDiskTest, ANewDiskGetsSealedKeysInAContainer) {
  SectorKeyPtr dataKey = NewSectorKey();
  WriteText(dir_ / "new-flat.plax", std::string(8 * kSector, '\0'));
  std::string extentPath = dir_ / "new-flat.plax";
  std::string path = dir_ / "new.plax";
  ASSERT_EQ(WriteSealedFlatDescriptor(path, extentPath, 8, dataKey.get(), ringA_.get()), 0u);

  std::string container = FileBytes(path);
  // A length word of 4 bytes and the 24-byte header it announces: the container's first 28 bytes
  // are readable without a key.
  ASSERT_GE(container.size(), 28u);
  EXPECT_EQ(Endian_LoadLE32(container.data()), 24u);
  EXPECT_EQ(container.substr(4, 24), std::string(24, '\0'));
  EXPECT_FALSE(Holds(container, "new-flat.plax"));

  Descriptor *descriptor = nullptr;
  CryptoSectorKey *found = nullptr;
  // The first open has no ring and must fail; the second differs from it just in the ring.
  EXPECT_EQ(Code(DescriptorOpen(path.c_str(), &descriptor, 0, nullptr, nullptr, nullptr, &found)),
            DIVUVOV_NEEDKEY);
  ASSERT_EQ(DescriptorOpen(path.c_str(), &descriptor, 0, ringA_.get(), nullptr, nullptr, &found),
            0u);
  EXPECT_EQ(descriptor->kind, DESCRIPTOR_KIND_ENCRYPTED);
  // Descriptors written by this path carry version 2, unlike the version=1 texts put together by
  // FlatDescriptor.
  EXPECT_EQ(descriptor->version, 2);
  EXPECT_NE(descriptor->keyID, 0u);
  ASSERT_NE(found, nullptr);
  uint8_t plain[kSector] = {1, 2, 3};
  uint8_t expected[kSector];
  uint8_t actual[kSector];
  // The keys are compared by what they do: the same plain sector under the same sector number has
  // to give the same ciphertext.
  CryptoSectorKey_CryptSector(true, dataKey.get(), 5, plain, expected);
  CryptoSectorKey_CryptSector(true, found, 5, plain, actual);
  EXPECT_EQ(memcmp(expected, actual, kSector), 0) << "the sealed key is the disk's data key";
  // The key from DescriptorOpen is a reference of the caller's own, released separately from the
  // descriptor.
  CryptoSectorKey_Release(found);
  DescriptorFree(descriptor);
}

/* Every extent of a new zero-filled disk is written as encrypted zeros under the disk's sector
 * numbers, so that the whole disk reads zeros: also the extents behind the first one. */
TEST_F(EncryptedDiskTest, ANewZeroFilledDiskReadsZerosInEveryExtent) {
  // A small extent limit is given just to the split case. Without it a disk of 3000 sectors need
  // not have a second extent, and the later extents would go unchecked.
  struct Case {
    const char *name;
    uint32_t createType;
    TestDiskOptions options;
  } cases[] = {
      {"monolithic", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, TestDiskOptions{.preallocate = true}},
      {"split", DIVUVOV_CREATETYPE_TWOGB_FLAT,
       TestDiskOptions{.preallocate = true, .maxExtentSize = 1024}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases create a "new.plax", so each gets a directory of its own.
    TempDir dir;
    std::string path = dir / "new.plax";
    // No data key is set, unlike in KeyLines. The test never sees the key and can judge the disk
    // solely by reading it through the ring.
    DivuVovEncryption *encryption = DivuVovEncryption_Create(1);
    ASSERT_NE(encryption, nullptr);
    DivuVovEncryption_SetUserRing(encryption, ringA_.get());
    DivuVovCreateParam param = TestDiskCreateParam(path, c.createType, 3000, c.options);
    param.encryption = encryption;
    ASSERT_EQ(DivuVov_Create(&param, nullptr, nullptr), 0u);
    DivuVovEncryption_Free(encryption);
    DiskHandle *handle = Open(path, ringA_.get(), OPEN_RDONLY);
    ASSERT_NE(handle, nullptr);
    std::vector<uint8_t> bytes = ReadAll(handle, 3000);
    // An extent file left with raw zeros would not pass: decrypting zeros gives other bytes.
    // Reading zeros means that encrypted zeros were written under the right sector numbers.
    EXPECT_EQ(bytes, std::vector<uint8_t>(3000 * kSector, 0));
    EXPECT_EQ(DivuVov_Close(handle), 0u);
  }
}

TEST_F(EncryptedDiskTest, RekeyKeepsTheDataReadableUnderTheNewRingOnly) {
  SectorKeyPtr dataKey = NewSectorKey();
  std::string path = MakeDisk({{"disk-flat.plax", 32, 0}}, dataKey.get());
  std::vector<uint8_t> secret = Secret(32, 7);
  DiskHandle *handle = Open(path, ringA_.get());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(DivuVov_Write(handle, 0, 32, secret.data(), nullptr, nullptr), 0u);
  // None of the three refused calls may disturb the open disk, because the same handle is rekeyed
  // successfully right after them.
  EXPECT_EQ(Code(DivuVov_Rekey(handle, nullptr)), DIVUVOV_NOKEY);
  RingPtr empty = NewRing();
  EXPECT_EQ(Code(DivuVov_Rekey(handle, empty.get())), DIVUVOV_NOKEY);
  EXPECT_EQ(Code(DivuVov_Rekey(nullptr, ringB_.get())), DIVUVOV_INVAL);
  ASSERT_EQ(DivuVov_Rekey(handle, ringB_.get()), 0u);
  EXPECT_EQ(ReadAll(handle, 32), secret) << "the open disk goes on with its key";
  ASSERT_EQ(DivuVov_Close(handle), 0u);
  std::string data = FileBytes(dir_ / "disk-flat.plax");

  // Rekeying replaces the seal and does not add a second one, so the old ring no longer opens the
  // disk.
  EXPECT_EQ(OpenError(path, ringA_.get()), DIVUVOV_NEEDKEY);
  handle = Open(path, ringB_.get(), OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(ReadAll(handle, 32), secret);
  // The new keys would have to be written into the descriptor, which a handle opened with
  // OPEN_RDONLY refuses.
  EXPECT_EQ(Code(DivuVov_Rekey(handle, ringA_.get())), DIVUVOV_RDONLY);
  EXPECT_EQ(DivuVov_Close(handle), 0u);
  EXPECT_EQ(FileBytes(dir_ / "disk-flat.plax"), data) << "rekeying rewrites no data";
  EXPECT_FALSE(Holds(FileBytes(path), kPassB));
}

TEST_F(EncryptedDiskTest, RekeyOfADiskWithoutKeysIsRefused) {
  WriteText(dir_ / "disk-flat.plax", std::string(8 * kSector, '\0'));
  std::string path = dir_ / "disk.plax";
  WriteText(path, FlatDescriptor({{"disk-flat.plax", 8, 0}}, ""));
  // Taken before the open, so the comparison at the end covers the open, the refused rekey and the
  // close together.
  std::string before = FileBytes(path);
  DiskHandle *handle = Open(path, nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Code(DivuVov_Rekey(handle, ringA_.get())), DIVUVOV_NOTENCRYPTED);
  EXPECT_EQ(DivuVov_Close(handle), 0u);
  EXPECT_EQ(FileBytes(path), before);
}

/* Into an encrypted container and out again; while inside, every rewrite stays encrypted. */
TEST_F(EncryptedDiskTest, DescriptorGoesIntoAContainerAndComesOut) {
  SectorKeyPtr dataKey = NewSectorKey();
  std::string path = MakeDisk({{"disk-flat.plax", 16, 0}}, dataKey.get());
  std::vector<uint8_t> secret = Secret(16, 3);
  DiskHandle *handle = Open(path, ringA_.get());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(DivuVov_Write(handle, 0, 16, secret.data(), nullptr, nullptr), 0u);
  ASSERT_EQ(DivuVov_ReencryptDescriptor(handle, ringA_.get()), 0u);
  // This rewrites the descriptor after it went into the container. The searches below show that
  // the rewrite did not fall back to plain text.
  ASSERT_EQ(DivuVov_DBSet(handle, "test.note", "kept inside"), 0u);
  ASSERT_EQ(DivuVov_Close(handle), 0u);

  std::string container = FileBytes(path);
  ASSERT_GE(container.size(), 28u);
  EXPECT_EQ(Endian_LoadLE32(container.data()), 24u);
  // The adapter field starts behind the length word. The string comparison also needs the zero
  // byte that follows the eight characters.
  EXPECT_STREQ(container.data() + 4, "lsilogic") << "the header names the adapter";
  EXPECT_EQ(Endian_LoadLE32(container.data() + 20), 3u) << "no hardware version: 3";
  for (const char *clear : {"createType", "disk-flat.plax", "kept inside", kPassA}) {
    EXPECT_FALSE(Holds(container, clear)) << clear;
  }

  EXPECT_EQ(OpenError(path, nullptr), DIVUVOV_NEEDKEY);
  EXPECT_EQ(OpenError(path, ringB_.get()), DIVUVOV_NEEDKEY);
  DivuVovInfo *info = nullptr;
  handle = nullptr;
  // The handle and the info come from one call here. Each is given back separately: the info now,
  // the handle after the descriptor has come out again.
  ASSERT_EQ(DivuVov_OpenWithInfo(path.c_str(), 0, ringA_.get(), &handle, &info), 0u);
  EXPECT_TRUE(info->encryptedDescriptor);
  DivuVov_FreeInfo(info);
  EXPECT_EQ(ReadAll(handle, 16), secret);
  char *note = nullptr;
  // The entry is asked for without its prefix, though the file shows it as ddb.test.note. The
  // value is the caller's to free.
  ASSERT_EQ(DivuVov_DBGet(handle, "test.note", &note), 0u);
  EXPECT_STREQ(note, "kept inside");
  free(note);

  // A null ring means taking the descriptor out of its container, whereas DivuVov_Rekey refuses a
  // null ring. The data key stays sealed in the text, so opening the disk below still needs ringA.
  ASSERT_EQ(DivuVov_ReencryptDescriptor(handle, nullptr), 0u);
  ASSERT_EQ(DivuVov_Close(handle), 0u);
  std::string text = FileBytes(path);
  // rfind with position 0 can match just at the start of the text, so this checks a prefix.
  EXPECT_EQ(text.rfind("# Disk DescriptorFile\n", 0), 0u) << text;
  EXPECT_TRUE(Holds(text, "ddb.test.note = \"kept inside\""));
  handle = Open(path, ringA_.get());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(ReadAll(handle, 16), secret);
  EXPECT_EQ(DivuVov_Close(handle), 0u);
}

// One flipped bit. Its place is a function of the container, because the key safe's length is
// known only once the container has been made.
struct DamageCase {
  const char *name;
  /* The byte to flip, from the container's chunks. */
  size_t (*where)(const std::string &container);
  std::vector<uint32_t> codes; /* the open may answer any of these; empty: any failure */
};

class ContainerDamageTest : public EncryptedDiskTest,
                            public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ContainerDamageTest, AFlippedBitIsRefused) {
  SectorKeyPtr dataKey = NewSectorKey();
  std::string path = MakeDisk({{"disk-flat.plax", 8, 0}}, dataKey.get());
  DiskHandle *handle = Open(path, ringA_.get());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(DivuVov_ReencryptDescriptor(handle, ringA_.get()), 0u);
  ASSERT_EQ(DivuVov_Close(handle), 0u);
  // The container opens before it is damaged, so a failure below comes from the flipped bit.
  ASSERT_EQ(OpenError(path, ringA_.get()), 0u);

  std::string container = FileBytes(path);
  size_t at = GetParam().where(container);
  ASSERT_LT(at, container.size());
  // Exclusive or with a nonzero mask changes the byte whatever it was.
  container[at] = static_cast<char>(container[at] ^ 0x10);
  WriteText(path, container);
  uint32_t code = OpenError(path, ringA_.get());
  EXPECT_NE(code, 0u);
  if (!GetParam().codes.empty()) {
    EXPECT_NE(std::find(GetParam().codes.begin(), GetParam().codes.end(), code),
              GetParam().codes.end())
        << DivuVov_Err2String(DivuVov_MakeError(code, 0, 0));
  }
}

// Offset of the third chunk's length word. The second chunk's length word is at 28 and its body
// begins at 32, so a key safe of 500 bytes puts the third chunk at 28 + 500 + 4 = 532.
size_t ThirdChunk(const std::string &container) {
  return 28 + Endian_LoadLE32(container.data() + 28) + 4;
}

// CipherText adds 20 to get past the length word and 16 bytes into the body; MessageCode takes the
// container's last byte. KeySafe hits the middle of the second chunk, byte 282 for a safe of 500
// bytes, and accepts any failure. FirstLength turns the low byte of 24 from 0x18 into 0x08, so the
// length reads 8 and the file is no longer recognised as a container.
INSTANTIATE_TEST_SUITE_P(
    Damage, ContainerDamageTest,
    ::testing::Values(
        DamageCase{"CipherText",
                   [](const std::string &c) { return ThirdChunk(c) + 20; },
                   {DIVUVOV_NEEDSREPAIR}},
        DamageCase{"MessageCode",
                   [](const std::string &c) { return c.size() - 1; },
                   {DIVUVOV_NEEDSREPAIR}},
        DamageCase{"KeySafe",
                   [](const std::string &c) { return size_t{32} + (ThirdChunk(c) - 32) / 2; },
                   {}},
        DamageCase{
            "FirstLength", [](const std::string &) { return size_t{0}; }, {DIVUVOV_INVALIDDISK}}),
    [](const ::testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

/*
 * A chain: a child of the fake kind over an encrypted flat parent. The child's unallocated sectors
 * are read from the parent, through the parent's key.
 */
class EncryptedChainTest : public EncryptedDiskTest {
 protected:
  // The base fixture initialises the library first; the fake kind is then registered in place of
  // the sparse one, and child_ under the name that the child's extent line uses.
  void SetUp() override {
    EncryptedDiskTest::SetUp();
    ExtentInterfaceSetForType(EXTENT_TYPE_SPARSE, &fakeExtentInterface);
    FakeDisks()["child.fake"] = &child_;
    child_.Resize(32, 1);
  }
  // Undone in reverse order. FakeDisks() holds a plain pointer to child_, which would dangle once
  // the fixture is destroyed.
  void TearDown() override {
    FakeDisks().erase("child.fake");
    ExtentInterfaceSetForType(EXTENT_TYPE_SPARSE, nullptr);
    EncryptedDiskTest::TearDown();
  }

  FakeDisk child_;
};

TEST_F(EncryptedChainTest, AParentsKeySealedInItsChildOpensTheChain) {
  /* The parent: an encrypted flat disk with data written under ringA. */
  SectorKeyPtr parentKey = NewSectorKey();
  WriteText(dir_ / "base-flat.plax", std::string(32 * kSector, '\0'));
  WriteText(dir_ / "base.plax",
            FlatDescriptor({{"base-flat.plax", 32, 0}}, KeyLines(ringA_.get(), parentKey.get())));
  std::vector<uint8_t> secret = Secret(32, 11);
  DiskHandle *handle = Open(dir_ / "base.plax", ringA_.get());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(DivuVov_Write(handle, 0, 32, secret.data(), nullptr, nullptr), 0u);
  ASSERT_EQ(DivuVov_Close(handle), 0u);
  /* The write gave the parent a new content ID. */
  DivuVovInfo *info = nullptr;
  // Reopened just to learn the content ID. A child has to name its parent's current one, and the
  // write above replaced the ID in the descriptor text.
  ASSERT_EQ(
      DivuVov_OpenWithInfo((dir_ / "base.plax").c_str(), OPEN_RDONLY, ringA_.get(), &handle, &info),
      0u);
  uint32_t parentCID = info->contentID;
  DivuVov_FreeInfo(info);
  ASSERT_EQ(DivuVov_Close(handle), 0u);

  /* The child has a key of its own, sealed for ringA too. */
  SectorKeyPtr childKey = NewSectorKey();
  std::string child = DescriptorText(0x5678, parentCID, "base.plax", {{"RW", 32, "child.fake"}});
  // The key lines go in front of the newline that precedes the extent heading. The added "\n" ends
  // the line before them, and KeyLines brings the newline after them. Were the heading not found,
  // insert would throw.
  child.insert(child.find("\n# Extent description"), "\n" + KeyLines(ringA_.get(), childKey.get()));
  WriteText(dir_ / "child.plax", child);
  std::string childPath = dir_ / "child.plax";

  handle = Open(childPath, ringA_.get(), OPEN_PARENT);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(ReadAll(handle, 32), secret) << "the child's sectors come from the parent";
  /* The chain's keys are sealed anew for ringB in the child. */
  ASSERT_EQ(DivuVov_Rekey(handle, ringB_.get()), 0u);
  ASSERT_EQ(DivuVov_Close(handle), 0u);

  /* ringB opens only the child's safe, which now carries the parent's key as well. */
  EXPECT_EQ(OpenError(dir_ / "base.plax", ringB_.get()), DIVUVOV_NEEDKEY);
  // ringA still belongs to the parent's own descriptor, but the child is now sealed for ringB, so
  // the chain does not open with ringA.
  EXPECT_EQ(OpenError(childPath, ringA_.get(), OPEN_PARENT), DIVUVOV_NEEDKEY);
  handle = Open(childPath, ringB_.get(), OPEN_PARENT);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(ReadAll(handle, 32), secret);
  EXPECT_EQ(DivuVov_Close(handle), 0u);
}

TEST_F(EncryptedChainTest, RekeyNeedsTheWholeChain) {
  SectorKeyPtr childKey = NewSectorKey();
  // No file called missing.plax exists and the parent ID is made up. The open below still succeeds
  // because it does not ask for the parent with OPEN_PARENT.
  std::string child = DescriptorText(0x5678, 0x1234, "missing.plax", {{"RW", 32, "child.fake"}});
  child.insert(child.find("\n# Extent description"), "\n" + KeyLines(ringA_.get(), childKey.get()));
  WriteText(dir_ / "child.plax", child);
  DiskHandle *handle = Open(dir_ / "child.plax", ringA_.get());
  ASSERT_NE(handle, nullptr);
  std::string before = FileBytes(dir_ / "child.plax");
  // The parent's key is not available, so a new seal could not carry the keys of the whole chain.
  // The rekey is refused and the file stays as it was.
  EXPECT_EQ(Code(DivuVov_Rekey(handle, ringB_.get())), DIVUVOV_PARTIALCHAIN);
  EXPECT_EQ(DivuVov_Close(handle), 0u);
  EXPECT_EQ(FileBytes(dir_ / "child.plax"), before);
}

/*
 * An encrypted sparse disk: a monolithic sparse file whose embedded descriptor carries the keys.
 */
TEST_F(EncryptedDiskTest, SparseDiskKeepsOnlyCiphertextOnDiskAndReadsBack) {
  ASSERT_NE(ExtentInterfaceForType(EXTENT_TYPE_SPARSE), nullptr) << "no sparse kind";
  constexpr uint64_t kCapacity = 4096;
  std::string path = dir_ / "sparse.plax";
  SparseExtentCreateParams params = {};
  params.fileName = path.c_str();
  params.capacity = kCapacity;
  params.grainSize = 128;
  params.headerMode = SPARSE_HEADER_MODE_SPARSE;
  // Reserves 20 sectors, or 10240 bytes, inside the file for the descriptor. The extent has to be
  // created first, since the text is then written into that space.
  params.descriptorSectors = 20;
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentCreate(&params)));
  SectorKeyPtr dataKey = NewSectorKey();
  std::string text =
      "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\nparentCID=ffffffff\n"
      "createType=\"monolithicSparse\"\n" +
      KeyLines(ringA_.get(), dataKey.get()) + "\n# Extent description\nRW " +
      std::to_string(kCapacity) +
      " SPARSE \"sparse.plax\"\n\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
  // The text goes to byte 512, the second sector of the file, with the reserved 10240 bytes as its
  // limit. Its extent line names the same file it is embedded in.
  ASSERT_EQ(DescriptorWriteFile(path.c_str(), kSector, 20 * kSector, text.data(), text.size()), 0u);

  std::vector<uint8_t> secret = Secret(300, 5);
  DiskHandle *handle = Open(path, ringA_.get());
  ASSERT_NE(handle, nullptr);
  // Sectors 100 to 399, with grains of 128 sectors: the write begins inside grain 0, fills grains
  // 1 and 2 and ends 16 sectors into grain 3, so whole and partly written grains both occur.
  ASSERT_EQ(DivuVov_Write(handle, 100, 300, secret.data(), nullptr, nullptr), 0u);
  ASSERT_EQ(DivuVov_Close(handle), 0u);
  EXPECT_FALSE(Holds(FileBytes(path), "SECRET-"));

  EXPECT_EQ(OpenError(path, nullptr), DIVUVOV_NEEDKEY);
  handle = Open(path, ringA_.get(), OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  // Filled with 0xEE so that sectors the read failed to fill cannot pass for zeros.
  std::vector<uint8_t> back(400 * kSector, 0xEE);
  ASSERT_EQ(DivuVov_Read(handle, 0, 400, back.data(), nullptr, nullptr), 0u);
  // Sectors 0 to 99 were never written but share grain 0 with sectors that were, so they must come
  // back as zeros out of an allocated, encrypted grain.
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 100 * kSector,
                          [](uint8_t byte) { return byte == 0; }));
  EXPECT_TRUE(std::equal(secret.begin(), secret.end(), back.begin() + 100 * kSector));
  EXPECT_EQ(DivuVov_Close(handle), 0u);
}

}  // namespace
