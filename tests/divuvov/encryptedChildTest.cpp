/*
 * Children and copies of encrypted disks: an encrypted child takes its parent's cipher and seals
 * the key of every link below it, so that its own key safe opens the whole chain; a copy of an
 * encrypted chain is encrypted alike. Nothing of the data is left in the clear.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "diskCreateInt.h"
#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "divuVovEncryption.h"
#include "keySafeTestSupport.h"

namespace {

constexpr uint64_t kSectors = 2048;

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

/* Sectors that carry a tag as text, so that any plaintext left in a file is found. */
std::vector<uint8_t> Secret(uint64_t sectors, const char *tag) {
  std::vector<uint8_t> bytes(sectors * 512);
  for (uint64_t at = 0; at < bytes.size(); at += 32) {
    char text[40];
    snprintf(text, sizeof text, "%s-%024llx", tag, static_cast<unsigned long long>(at));
    memcpy(&bytes[at], text, 32);
  }
  return bytes;
}

bool Holds(const std::string &file, const char *tag) {
  return FileBytes(file).find(tag) != std::string::npos;
}

struct EncryptionDeleter {
  void operator()(DivuVovEncryption *encryption) const { DivuVovEncryption_Free(encryption); }
};
using EncryptionPtr = std::unique_ptr<DivuVovEncryption, EncryptionDeleter>;

/* Settings for ring; a cipher name of NULL leaves the cipher unset. */
EncryptionPtr EncryptionFor(KeySafeUserRing *ring, const char *cipher) {
  EncryptionPtr encryption(DivuVovEncryption_Create(1));
  EXPECT_NE(encryption, nullptr);
  DivuVovEncryption_SetUserRing(encryption.get(), ring);
  if (cipher != nullptr) {
    EXPECT_EQ(Code(DivuVovEncryption_SetCipherByName(encryption.get(), cipher)), 0u);
  } else {
    encryption->cipher = nullptr;
  }
  return encryption;
}

class EncryptedChild : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    ringA_ = RingOfPassphrase("the first ring");
    ringB_ = RingOfPassphrase("the second ring");
    /* The parent: a sparse disk under AES-192 (neither the library's default nor the rings' cipher)
     * for ring A. */
    EncryptionPtr encryption = EncryptionFor(ringA_.get(), "AES-192");
    DivuVovCreateParam param =
        TestDiskCreateParam(base_, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kSectors);
    param.encryption = encryption.get();
    ASSERT_EQ(Code(DivuVov_Create(&param, nullptr, nullptr)), 0u);
    Write(base_, ringA_.get(), 0, baseData_);
  }
  void TearDown() override { DivuVov_Exit(); }

  static void Write(const std::string &path, KeySafeUserRing *ring, uint64_t sector,
                    const std::vector<uint8_t> &data) {
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_PARENT, ring, &handle)), 0u) << path;
    ASSERT_EQ(Code(DivuVov_Write(handle, sector, data.size() / 512, data.data(), nullptr, nullptr)),
              0u);
    ASSERT_EQ(Code(DivuVov_Close(handle)), 0u);
  }
  static std::vector<uint8_t> Read(const std::string &path, KeySafeUserRing *ring, uint64_t sector,
                                   uint64_t count) {
    std::vector<uint8_t> data(count * 512);
    DiskHandle *handle = nullptr;
    DivuVovError error = DivuVov_Open(path.c_str(), OPEN_PARENT | OPEN_RDONLY, ring, &handle);
    EXPECT_EQ(Code(error), 0u) << path;
    if (DivuVov_IsFailure(error)) {
      return {};
    }
    EXPECT_EQ(Code(DivuVov_Read(handle, sector, count, data.data(), nullptr, nullptr)), 0u);
    DivuVov_Close(handle);
    return data;
  }
  static std::string CipherOf(const std::string &path, KeySafeUserRing *ring) {
    DiskHandle *handle = nullptr;
    EXPECT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_PARENT | OPEN_RDONLY, ring, &handle)), 0u);
    const CryptoCipher *cipher = nullptr;
    EXPECT_EQ(Code(DivuVov_GetCipher(handle, &cipher)), 0u);
    DivuVov_Close(handle);
    return cipher != nullptr ? CryptoCipher_GetName(cipher) : "";
  }
  /* A child of the base made through an open of the base with ring and flags. */
  DivuVovError MakeChild(const std::string &child, DivuVovEncryption *encryption,
                         KeySafeUserRing *ring = nullptr, uint32_t flags = OPEN_RDONLY) {
    DiskHandle *parent = nullptr;
    DivuVovError error =
        DivuVov_Open(base_.c_str(), flags, ring != nullptr ? ring : ringA_.get(), &parent);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    DivuVovCreateParam param;
    error = DivuVov_InitChildCreateParam(parent, child.c_str(), &param);
    if (DivuVov_IsSuccess(error)) {
      param.encryption = encryption;
      error = DivuVov_CreateChild(parent, &param, nullptr, nullptr);
    }
    DivuVov_Close(parent);
    return error;
  }

  TempDir dir_;
  RingPtr ringA_;
  RingPtr ringB_;
  std::string base_ = dir_ / "base.plax";
  std::vector<uint8_t> baseData_ = Secret(64, "BASE-SECRET");
};

/* The child's key safe, sealed for the child's ring, carries the parent's key: ring B, which
 * cannot open the parent by itself, opens the chain through the child. */
TEST_F(EncryptedChild, TakesTheParentsCipherAndSealsEveryLinksKey) {
  DiskHandle *handle = nullptr;
  EXPECT_EQ(Code(DivuVov_Open(base_.c_str(), OPEN_RDONLY, ringB_.get(), &handle)), DIVUVOV_NEEDKEY);
  struct Case {
    const char *name;
    KeySafeUserRing *ring;
    const char *cipher; /* asked for; NULL: unset */
    const char *expected;
    uint32_t parentFlags;
  } cases[] = {
      {"same ring, cipher unset", ringA_.get(), nullptr, "AES-192", OPEN_RDONLY},
      {"other ring, cipher unset", ringB_.get(), nullptr, "AES-192", OPEN_RDONLY},
      {"other ring, cipher given", ringB_.get(), "AES-128", "AES-128", OPEN_RDONLY},
      {"parent opened without I/O", ringB_.get(), nullptr, "AES-192",
       OPEN_NOIO | OPEN_RDONLY | OPEN_LOCK},
  };
  int number = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string child = dir_ / ("child" + std::to_string(++number) + ".plax");
    EncryptionPtr encryption = EncryptionFor(c.ring, c.cipher);
    ASSERT_EQ(Code(MakeChild(child, encryption.get(), ringA_.get(), c.parentFlags)), 0u);
    EXPECT_EQ(encryption->keyList, nullptr) << "the list made for the create is not left behind";
    EXPECT_EQ(CipherOf(child, c.ring), c.expected);
    EXPECT_EQ(Read(child, c.ring, 0, 64), baseData_);

    std::vector<uint8_t> own = Secret(32, "CHILD-SECRET");
    Write(child, c.ring, 100, own);
    EXPECT_EQ(Read(child, c.ring, 100, 32), own);
    EXPECT_EQ(Read(child, c.ring, 0, 64), baseData_);
    EXPECT_FALSE(Holds(child, "CHILD-SECRET"));
    EXPECT_FALSE(Holds(child, "BASE-SECRET"));
  }
  EXPECT_FALSE(Holds(base_, "BASE-SECRET"));
  EXPECT_EQ(Read(base_, ringA_.get(), 0, 64), baseData_) << "the parent is untouched";
}

/* A parent opened without its key cannot hand it to an encrypted child: refused, nothing made.
 * A child left unencrypted needs no key of the parent's. */
TEST_F(EncryptedChild, RefusedWithoutTheParentsKeyAndNothingIsLeft) {
  std::vector<std::string> before = TestDirectoryNames(dir_.path());
  EncryptionPtr encryption = EncryptionFor(ringA_.get(), nullptr);
  RingPtr empty = NewRing();
  EXPECT_EQ(
      Code(MakeChild(dir_ / "child.plax", encryption.get(), empty.get(), OPEN_NOIO | OPEN_RDONLY)),
      DIVUVOV_NEEDKEY);
  EXPECT_EQ(TestDirectoryNames(dir_.path()), before);

  ASSERT_EQ(Code(MakeChild(dir_ / "plain.plax", nullptr)), 0u);
  EXPECT_EQ(CipherOf(dir_ / "plain.plax", ringA_.get()), "");
  EXPECT_EQ(Read(dir_ / "plain.plax", ringA_.get(), 0, 64), baseData_);
}

/* A create that runs out of room part-way removes what it made; the parent keeps its data. */
TEST_F(EncryptedChild, ACreateCutShortLeavesTheParentAsItWas) {
  std::vector<std::string> before = TestDirectoryNames(dir_.path());
  for (uint64_t limit : {0u, 4096u, 40000u}) {
    SCOPED_TRACE(limit);
    EncryptionPtr encryption = EncryptionFor(ringA_.get(), nullptr);
    {
      FileSizeLimit room(limit);
      EXPECT_TRUE(DivuVov_IsFailure(MakeChild(dir_ / "child.plax", encryption.get())));
    }
    EXPECT_EQ(TestDirectoryNames(dir_.path()), before);
    EXPECT_EQ(Read(base_, ringA_.get(), 0, 64), baseData_);
  }
}

/* A copy of a two-link encrypted chain is a new encrypted child of the shared parent that holds
 * the top's data; a copy of the base alone stands alone, encrypted. */
TEST_F(EncryptedChild, CopyOfAnEncryptedChainIsEncryptedAlike) {
  const std::string child = dir_ / "child.plax";
  EncryptionPtr encryption = EncryptionFor(ringA_.get(), nullptr);
  ASSERT_EQ(Code(MakeChild(child, encryption.get())), 0u);
  std::vector<uint8_t> own = Secret(32, "CHILD-SECRET");
  Write(child, ringA_.get(), 100, own);

  struct Case {
    const char *name;
    std::string source;
  } cases[] = {{"two links", child}, {"one link", base_}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = dir_ / (std::string("copy-") + c.name[0] + c.name[1] + ".plax");
    ASSERT_EQ(Code(DivuVovCopy(c.source.c_str(), copy.c_str(), ringA_.get())), 0u);
    EXPECT_EQ(Read(copy, ringA_.get(), 0, 128), Read(c.source, ringA_.get(), 0, 128));
    EXPECT_FALSE(Holds(copy, "SECRET"));
    EXPECT_EQ(CipherOf(copy, ringA_.get()), "AES-192");
    DiskHandle *handle = nullptr;
    EXPECT_EQ(Code(DivuVov_Open(copy.c_str(), OPEN_RDONLY, nullptr, &handle)), DIVUVOV_NEEDKEY);
  }
}

}  // namespace
