#include <gtest/gtest.h>

#include <cstring>

#include "cryptoKeyTestSupport.h"
#include "cryptoSector.h"

namespace {

struct SectorKeyReleaser {
  void operator()(CryptoSectorKey *sectorKey) const { CryptoSectorKey_Release(sectorKey); }
};
using SectorKeyPtr = std::unique_ptr<CryptoSectorKey, SectorKeyReleaser>;

class SectorKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = MakeKey("AES-128", FromHex("2b7e151628aed2a6abf7158809cf4f3c"));
    iv_ = FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    sectorKey_.reset(CryptoSectorKey_CreateFromKey(key_.get(), iv_.data(), iv_.size()));
    ASSERT_NE(nullptr, sectorKey_);
    for (size_t i = 0; i < sector_.size(); i++) {
      sector_[i] = static_cast<uint8_t>(i * 7 + 3);
    }
  }

  // The sector rule computed from single-block encryptions only: IV'' = E(V ^ s), then CBC.
  Bytes ExpectedSector(uint64_t sectorNumber) {
    Bytes chain = iv_;
    for (int i = 0; i < 8; i++) {
      chain[i] ^= static_cast<uint8_t>(sectorNumber >> (56 - 8 * i));
    }
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS,
              CryptoKey_EncryptBlock(key_.get(), chain.data(), chain.data(), 16));
    Bytes out(sector_.size());
    for (size_t offset = 0; offset < out.size(); offset += 16) {
      uint8_t block[16];
      for (int i = 0; i < 16; i++) {
        block[i] = sector_[offset + i] ^ chain[i];
      }
      EXPECT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoKey_EncryptBlock(key_.get(), block, out.data() + offset, 16));
      memcpy(chain.data(), out.data() + offset, 16);
    }
    return out;
  }

  KeyPtr key_;
  Bytes iv_;
  SectorKeyPtr sectorKey_;
  Bytes sector_ = Bytes(CRYPTO_SECTOR_SIZE);
};

TEST_F(SectorKeyTest, SectorsFollowTheIVRuleAndRoundTrip) {
  for (uint64_t sectorNumber :
       {uint64_t{0}, uint64_t{1}, uint64_t{0x1234}, uint64_t{1} << 56, ~uint64_t{0}}) {
    Bytes encrypted(CRYPTO_SECTOR_SIZE);
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
              CryptoSectorKey_CryptSector(true, sectorKey_.get(), sectorNumber, sector_.data(),
                                          encrypted.data()));
    EXPECT_EQ(ExpectedSector(sectorNumber), encrypted) << sectorNumber;
    Bytes decrypted(CRYPTO_SECTOR_SIZE);
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
              CryptoSectorKey_CryptSector(false, sectorKey_.get(), sectorNumber, encrypted.data(),
                                          decrypted.data()));
    EXPECT_EQ(sector_, decrypted);
  }
  // The stored IV is never changed by use.
  EXPECT_EQ(iv_, Bytes(CryptoSectorKey_GetIV(sectorKey_.get()),
                       CryptoSectorKey_GetIV(sectorKey_.get()) + 16));
}

TEST_F(SectorKeyTest, TheWrongSectorNumberSpoilsOnlyTheFirstBlock) {
  Bytes data = sector_;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoSectorKey_CryptSector(true, sectorKey_.get(), 41, data.data(), data.data()));
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoSectorKey_CryptSector(false, sectorKey_.get(), 42, data.data(), data.data()));
  EXPECT_NE(Bytes(sector_.begin(), sector_.begin() + 16), Bytes(data.begin(), data.begin() + 16));
  EXPECT_EQ(Bytes(sector_.begin() + 16, sector_.end()), Bytes(data.begin() + 16, data.end()));
}

/* Runs of sectors decrypted in one call come out as each sector decrypted alone: across the
 * batches the call is cut into, in place or not, whatever the thread's contexts did before, and
 * without disturbing the single-sector form afterwards. */
TEST_F(SectorKeyTest, RunsOfSectorsDecryptAsSingleSectorsDo) {
  struct Run {
    uint64_t first;
    size_t count;
  };
  for (Run run : {Run{0, 1}, Run{7, 2}, Run{100, 63}, Run{64, 64}, Run{1, 65},
                  Run{(uint64_t{1} << 32) - 3, 130}, Run{~uint64_t{0} - 2, 5}}) {
    size_t bytes = run.count * CRYPTO_SECTOR_SIZE;
    Bytes plain(bytes);
    for (size_t i = 0; i < bytes; i++) {
      plain[i] = static_cast<uint8_t>(i * 13 + i / CRYPTO_SECTOR_SIZE);
    }
    Bytes cipher(bytes);
    for (size_t i = 0; i < run.count; i++) {
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoSectorKey_CryptSector(true, sectorKey_.get(), run.first + i,
                                            plain.data() + i * CRYPTO_SECTOR_SIZE,
                                            cipher.data() + i * CRYPTO_SECTOR_SIZE));
    }
    Bytes out(bytes, 0xee);
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
              CryptoSectorKey_DecryptSectors(sectorKey_.get(), run.first, cipher.data(), out.data(),
                                             run.count));
    EXPECT_EQ(plain, out) << run.first << " + " << run.count;
    Bytes inPlace = cipher;
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
              CryptoSectorKey_DecryptSectors(sectorKey_.get(), run.first, inPlace.data(),
                                             inPlace.data(), run.count));
    EXPECT_EQ(plain, inPlace) << run.first << " + " << run.count << " in place";
    Bytes single(CRYPTO_SECTOR_SIZE);
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoSectorKey_CryptSector(false, sectorKey_.get(), run.first,
                                                                cipher.data(), single.data()));
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + CRYPTO_SECTOR_SIZE), single);
  }
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoSectorKey_DecryptSectors(sectorKey_.get(), 5, nullptr, nullptr, 0));
}

TEST_F(SectorKeyTest, OverheadOfAesRecords) {
  EXPECT_EQ(36u, CryptoSectorKey_GetOverhead(sectorKey_.get(), 16));
  EXPECT_EQ(51u, CryptoSectorKey_GetOverhead(sectorKey_.get(), 17));
  EXPECT_EQ(36u, CryptoSectorKey_GetOverhead(sectorKey_.get(), 0));
  EXPECT_EQ(51u, CryptoSectorKey_GetMaxOverhead(sectorKey_.get()));
}

class SectorRecordTest : public SectorKeyTest {
 protected:
  Bytes Seal(size_t n, uint64_t recordNumber, const Bytes *extra) {
    size_t overhead = CryptoSectorKey_GetOverhead(sectorKey_.get(), n);
    Bytes record(n + overhead, 0xee);
    memcpy(record.data(), sector_.data(), n);
    EXPECT_EQ(
        CRYPTO_ERROR_SUCCESS,
        CryptoSectorKey_EncryptWithMAC(sectorKey_.get(), recordNumber, record.data(), n, overhead,
                                       extra ? extra->data() : nullptr, extra ? extra->size() : 0));
    return record;
  }

  CryptoError Open(Bytes &record, size_t n, uint64_t recordNumber, const Bytes *extra) {
    return CryptoSectorKey_DecryptWithMAC(sectorKey_.get(), recordNumber, record.data(), n,
                                          CryptoSectorKey_GetOverhead(sectorKey_.get(), n),
                                          extra ? extra->data() : nullptr,
                                          extra ? extra->size() : 0);
  }
};

TEST_F(SectorRecordTest, RecordsRoundTripAtEveryPaddingLength) {
  Bytes extra = {9, 8, 7};
  for (size_t n : {0, 1, 15, 16, 17, 100, 511, 512}) {
    Bytes record = Seal(n, 1000 + n, n % 2 ? &extra : nullptr);
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS, Open(record, n, 1000 + n, n % 2 ? &extra : nullptr)) << n;
    EXPECT_EQ(Bytes(sector_.begin(), sector_.begin() + n),
              Bytes(record.begin(), record.begin() + n));
  }
}

TEST_F(SectorRecordTest, AnyChangeIsRefusedBeforeDecryption) {
  const size_t n = 40;  // 8 bytes of padding, IV at 48, MAC at 64
  Bytes extra = {1, 2, 3, 4};
  Bytes sealed = Seal(n, 77, &extra);
  ASSERT_EQ(n + 8 + 16 + 20, sealed.size());
  for (size_t position :
       {size_t{0}, size_t{39}, size_t{45}, size_t{48}, size_t{63}, size_t{64}, sealed.size() - 1}) {
    Bytes record = sealed;
    record[position] ^= 0x01;
    EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED, Open(record, n, 77, &extra)) << position;
    // Nothing was decrypted: every other byte is still the sealed one.
    record[position] ^= 0x01;
    EXPECT_EQ(sealed, record) << position;
  }
  Bytes record = sealed;
  EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED, Open(record, n, 78, &extra));
  Bytes otherExtra = {1, 2, 3, 5};
  EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED, Open(record, n, 77, &otherExtra));
  EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED, Open(record, n, 77, nullptr));
  EXPECT_EQ(sealed, record);
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, Open(record, n, 77, &extra));
}

TEST_F(SectorRecordTest, LayoutIsCiphertextThenIVThenMac) {
  // Rebuilt from single blocks and a plain HMAC: CBC of payload and zero padding under the
  // stored IV, then the IV, then HMAC-SHA-1 over the little-endian record number, ciphertext, IV
  // and the extra bytes.
  const size_t n = 20;  // 12 bytes of padding, IV at 32, MAC at 48
  const uint64_t recordNumber = 0x0102030405060708;
  Bytes extra = {0xaa, 0xbb};
  Bytes sealed = Seal(n, recordNumber, &extra);
  ASSERT_EQ(n + 12 + 16 + 20, sealed.size());
  Bytes chain(sealed.begin() + 32, sealed.begin() + 48);
  Bytes plain(32);
  for (size_t offset = 0; offset < plain.size(); offset += 16) {
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_DecryptBlock(key_.get(), sealed.data() + offset,
                                                           plain.data() + offset, 16));
    for (size_t i = 0; i < 16; i++) {
      plain[offset + i] ^= chain[i];
    }
    chain.assign(sealed.begin() + offset, sealed.begin() + offset + 16);
  }
  Bytes expectedPlain(sector_.begin(), sector_.begin() + n);
  expectedPlain.resize(32, 0);
  EXPECT_EQ(expectedPlain, plain);
  Bytes macInput = {8, 7, 6, 5, 4, 3, 2, 1};
  macInput.insert(macInput.end(), sealed.begin(), sealed.begin() + 48);
  macInput.insert(macInput.end(), extra.begin(), extra.end());
  const uint8_t *keyBytes = nullptr;
  size_t keyLength = 0;
  CryptoKey_GetKeyData(key_.get(), &keyBytes, &keyLength);
  Bytes mac(20);
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKeyedHash_Compute(CryptoKeyedHash_HMAC_SHA_1, keyBytes, keyLength,
                                    macInput.data(), macInput.size(), mac.data(), mac.size()));
  EXPECT_EQ(mac, Bytes(sealed.begin() + 48, sealed.end()));
}

TEST_F(SectorRecordTest, NonZeroPaddingIsRefusedAndWiped) {
  // A 32-byte record read as 31 bytes has the same size and MAC, but its last byte becomes
  // padding, which must be zero.
  sector_[31] = 0x5a;
  Bytes record = Seal(32, 5, nullptr);
  EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED, Open(record, 31, 5, nullptr));
  EXPECT_EQ(Bytes(32, 0), Bytes(record.begin(), record.begin() + 32));
}

TEST_F(SectorRecordTest, WrongOverheadIsRefused) {
  Bytes record(100);
  EXPECT_EQ(CRYPTO_ERROR_BAD_BUFFER_SIZE,
            CryptoSectorKey_EncryptWithMAC(sectorKey_.get(), 0, record.data(), 16, 35, nullptr, 0));
  EXPECT_EQ(CRYPTO_ERROR_BAD_BUFFER_SIZE,
            CryptoSectorKey_DecryptWithMAC(sectorKey_.get(), 0, record.data(), 16, 52, nullptr, 0));
}

TEST(SectorKeyCreate, MakesAKeyAndIVOfTheCipher) {
  CryptoSectorKey *sectorKey = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoSectorKey_Create(Cipher("AES-256"), &sectorKey));
  EXPECT_EQ(Cipher("AES-256"), CryptoSectorKey_GetCipher(sectorKey));
  EXPECT_EQ(16u, CryptoSectorKey_GetIVLength(sectorKey));
  CryptoKey *key = CryptoSectorKey_GetKey(sectorKey);
  const uint8_t *bytes = nullptr;
  size_t length = 0;
  CryptoKey_GetKeyData(key, &bytes, &length);
  EXPECT_EQ(32u, length);

  // The record holds the only reference to its key; references keep both alive.
  EXPECT_EQ(sectorKey, CryptoSectorKey_Ref(sectorKey));
  CryptoKey *held = CryptoKey_Ref(key);
  CryptoSectorKey_Release(sectorKey);
  CryptoSectorKey_Release(sectorKey);
  CryptoKey_GetKeyData(held, &bytes, &length);
  EXPECT_EQ(32u, length);
  CryptoKey_Release(held);
  CryptoSectorKey_Release(nullptr);
  EXPECT_EQ(nullptr, CryptoSectorKey_Ref(nullptr));
}

TEST(SectorKeyCreate, AsymmetricCiphersAreRefused) {
  CryptoSectorKey *sectorKey = reinterpret_cast<CryptoSectorKey *>(1);
  EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED, CryptoSectorKey_Create(Cipher("RSA-1024"), &sectorKey));
  EXPECT_EQ(nullptr, sectorKey);
}

}  // namespace
