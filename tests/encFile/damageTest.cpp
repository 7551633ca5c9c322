#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "encFileTestSupport.h"

namespace {

class EncFileDamageTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(WriteEncrypted(path_, key_.get(), data_)); }

  KeyPtr key_ = GenerateKey("AES-128");
  ScratchDir dir_;
  std::string path_ = dir_ / "data.enc";
  const Bytes data_ = Pattern(4 * kDataSize + 100, 11);  // five data blocks, the last partial
};

TEST_F(EncFileDamageTest, KeysAreChecked) {
  EXPECT_EQ(ENCFILE_SUCCESS, OpenResult(path_, key_.get()));
  KeyPtr otherKey = GenerateKey("AES-128");
  EXPECT_EQ(ENCFILE_ERROR_BAD_MAC, OpenResult(path_, otherKey.get()));
  EXPECT_EQ(ENCFILE_ERROR_NEED_KEY, OpenResult(path_, nullptr));
  // A key that cannot encrypt blocks is refused before the file is touched.
  KeyPtr rsaKey = GenerateKey("RSA-1024");
  EXPECT_EQ(ENCFILE_ERROR_CRYPTO, OpenResult(path_, rsaKey.get()));

  const std::string plain = dir_ / "plain";
  WriteRaw(plain, Pattern(100));
  EXPECT_EQ(ENCFILE_ERROR_BAD_MAGIC, OpenResult(plain, key_.get()));
  EXPECT_EQ(FILEIO_FILE_NOT_FOUND, OpenResult(dir_ / "missing", key_.get()));
  EXPECT_EQ(FILEIO_FILE_NOT_FOUND, EncFile_CheckMagic((dir_ / "missing").c_str()));
}

// Changing any stored byte of a data block (data, IV or MAC field) or moving a block to
// another index fails the reads of that block, and none of its bytes reach the caller, however
// often it is asked; the other blocks still read.
struct TamperCase {
  const char *name;
  std::function<void(Bytes &raw)> damage;
  uint64_t damagedBlock;
};

void PrintTo(const TamperCase &c, std::ostream *out) {
  *out << c.name;
}

class EncFileTamperTest : public EncFileDamageTest,
                          public testing::WithParamInterface<TamperCase> {};

TEST_P(EncFileTamperTest, DamagedBlockIsAnErrorNotData) {
  EncFileResult result;
  ASSERT_EQ(data_, ReadAll(path_, key_.get(), &result));
  ASSERT_EQ(ENCFILE_SUCCESS, result);

  Bytes raw = ReadRaw(path_);
  GetParam().damage(raw);
  WriteRaw(path_, raw);

  const uint64_t damaged = GetParam().damagedBlock;
  const uint64_t blockStart = (damaged - 1) * kDataSize;
  EncFilePtr file = OpenOrFail(path_, key_.get(), FILEIO_OPEN, FILEIO_OPEN_ACCESS_READ);
  ASSERT_NE(nullptr, file);
  Bytes buffer(2 * kDataSize, 0xEE);
  size_t got = 0;

  // A read that starts in the block before delivers that block's bytes only.
  if (damaged > 1) {
    ASSERT_EQ(static_cast<int64_t>(blockStart - 10),
              EncFile_Seek(file.get(), static_cast<int64_t>(blockStart - 10), FILEIO_SEEK_BEGIN));
    EXPECT_EQ(ENCFILE_ERROR_BAD_MAC, EncFile_Read(file.get(), buffer.data(), 100, &got));
    EXPECT_EQ(10u, got);
    EXPECT_EQ(Bytes(data_.begin() + static_cast<std::ptrdiff_t>(blockStart - 10),
                    data_.begin() + static_cast<std::ptrdiff_t>(blockStart)),
              Bytes(buffer.begin(), buffer.begin() + 10));
    EXPECT_EQ(Bytes(90, 0xEE), Bytes(buffer.begin() + 10, buffer.begin() + 100));
  }
  for (int attempt = 0; attempt < 2; attempt++) {
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    ASSERT_EQ(static_cast<int64_t>(blockStart),
              EncFile_Seek(file.get(), static_cast<int64_t>(blockStart), FILEIO_SEEK_BEGIN));
    EXPECT_EQ(ENCFILE_ERROR_BAD_MAC, EncFile_Read(file.get(), buffer.data(), 50, &got));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(Bytes(buffer.size(), 0xEE), buffer) << "attempt " << attempt;
  }
  // A write into the block must read it first, and fails the same way each time: the block is
  // never stored again under a fresh MAC.
  const uint8_t byte = 1;
  EncFilePtr writer = OpenOrFail(path_, key_.get());
  for (int attempt = 0; attempt < 2; attempt++) {
    ASSERT_EQ(static_cast<int64_t>(blockStart + 5),
              EncFile_Seek(writer.get(), static_cast<int64_t>(blockStart + 5), FILEIO_SEEK_BEGIN));
    EXPECT_EQ(ENCFILE_ERROR_BAD_MAC, EncFile_Write(writer.get(), &byte, 1, nullptr))
        << "attempt " << attempt;
  }
  EXPECT_EQ(0, EncFile_Close(writer.release()));
  EncFilePtr reader = OpenOrFail(path_, key_.get(), FILEIO_OPEN, FILEIO_OPEN_ACCESS_READ);
  ASSERT_EQ(static_cast<int64_t>(blockStart),
            EncFile_Seek(reader.get(), static_cast<int64_t>(blockStart), FILEIO_SEEK_BEGIN));
  EXPECT_EQ(ENCFILE_ERROR_BAD_MAC, EncFile_Read(reader.get(), buffer.data(), 50, &got));

  // The last block is intact unless it is the damaged one.
  if (damaged != 5) {
    ASSERT_EQ(static_cast<int64_t>(4 * kDataSize),
              EncFile_Seek(file.get(), 4 * kDataSize, FILEIO_SEEK_BEGIN));
    EXPECT_EQ(FILEIO_READ_ERROR_EOF, EncFile_Read(file.get(), buffer.data(), 200, &got));
    EXPECT_EQ(100u, got);
  }
}

void FlipByte(Bytes &raw, size_t offset) {
  raw[offset] ^= 0x01;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncFileTamperTest,
    testing::Values(
        TamperCase{"DataByte", [](Bytes &raw) { FlipByte(raw, 2 * kStoredSize + 100); }, 2},
        TamperCase{"IVByte", [](Bytes &raw) { FlipByte(raw, 3 * kStoredSize + kDataSize + 3); }, 3},
        TamperCase{"MacByte",
                   [](Bytes &raw) { FlipByte(raw, kStoredSize + kDataSize + kIVSize + 15); }, 1},
        TamperCase{"LastBlock", [](Bytes &raw) { FlipByte(raw, 5 * kStoredSize); }, 5},
        TamperCase{"BlocksSwapped",
                   [](Bytes &raw) {
                     std::swap_ranges(raw.begin() + 2 * kStoredSize, raw.begin() + 3 * kStoredSize,
                                      raw.begin() + 3 * kStoredSize);
                   },
                   2}),
    [](const testing::TestParamInfo<TamperCase> &info) { return info.param.name; });

// Header fields are checked in order before the header block's MAC; each damage gives its own
// error.
struct HeaderCase {
  const char *name;
  size_t offset;
  uint64_t value;
  bool wide;
  EncFileResult expected;
};

void PrintTo(const HeaderCase &c, std::ostream *out) {
  *out << c.name;
}

class EncFileHeaderTest : public EncFileDamageTest,
                          public testing::WithParamInterface<HeaderCase> {};

TEST_P(EncFileHeaderTest, DamagedHeaderIsRefused) {
  ASSERT_EQ(ENCFILE_SUCCESS, OpenResult(path_, key_.get()));
  const HeaderCase &c = GetParam();
  Bytes raw = ReadRaw(path_);
  if (c.wide) {
    Endian_StoreLE64(&raw[c.offset], c.value);
  } else {
    Endian_StoreLE32(&raw[c.offset], static_cast<uint32_t>(c.value));
  }
  WriteRaw(path_, raw);
  EXPECT_EQ(c.expected, OpenResult(path_, key_.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncFileHeaderTest,
    testing::Values(HeaderCase{"Magic", 0, 0x8943DD9F, false, ENCFILE_ERROR_BAD_MAGIC},
                    HeaderCase{"Version2", 4, 2, false, ENCFILE_ERROR_BAD_VERSION},
                    HeaderCase{"DataNotMultipleOfIV", 8, 8, false, ENCFILE_ERROR_BAD_MAC},
                    HeaderCase{"DataAboveLimit", 8, 262160, false, ENCFILE_ERROR_CORRUPT},
                    HeaderCase{"DataZero", 8, 0, false, ENCFILE_ERROR_CORRUPT},
                    HeaderCase{"IVLength", 12, 8, false, ENCFILE_ERROR_BAD_MAC},
                    HeaderCase{"MacLength", 16, 20, false, ENCFILE_ERROR_BAD_MAC},
                    HeaderCase{"PadAboveLimit", 20, 4097, false, ENCFILE_ERROR_CORRUPT},
                    HeaderCase{"SizeBeyondBlocks", 24, 5 * 4064 + 1, true, ENCFILE_ERROR_CORRUPT},
                    HeaderCase{"SizeHuge", 24, ~uint64_t{0}, true, ENCFILE_ERROR_CORRUPT},
                    // Plausible but not what the MAC covers.
                    HeaderCase{"SizeSmaller", 24, 10, true, ENCFILE_ERROR_BAD_MAC},
                    HeaderCase{"DataPlausible", 8, 4048, false, ENCFILE_ERROR_BAD_MAC}),
    [](const testing::TestParamInfo<HeaderCase> &info) { return info.param.name; });

// A file cut short loses blocks the header counts: refused at open. Bytes past the last whole
// block are ignored.
TEST_F(EncFileDamageTest, TruncatedFileIsCorrupt) {
  ASSERT_EQ(ENCFILE_SUCCESS, OpenResult(path_, key_.get()));
  const int64_t full = RawSize(path_);
  struct Cut {
    int64_t size;
    EncFileResult expected;
  };
  const Cut cuts[] = {
      {full + 100, ENCFILE_SUCCESS},      // a trailing partial block
      {full - 1, ENCFILE_ERROR_CORRUPT},  // last block incomplete
      {full - kStoredSize, ENCFILE_ERROR_CORRUPT},
      {kStoredSize, ENCFILE_ERROR_CORRUPT},  // the header alone
      {100, ENCFILE_ERROR_CORRUPT},          // not even one block
      {20, ENCFILE_ERROR_CORRUPT},           // not even the header
      {2, ENCFILE_ERROR_BAD_MAGIC},          // not even the magic
  };
  Bytes original = ReadRaw(path_);
  for (const Cut &cut : cuts) {
    Bytes raw = original;
    raw.resize(static_cast<size_t>(cut.size), 0);
    WriteRaw(path_, raw);
    EXPECT_EQ(cut.expected, OpenResult(path_, key_.get())) << "size " << cut.size;
  }
}

// Failures reach the caller: a handle on a read-only descriptor takes the write into its cache
// but cannot store it, and its close says so.
TEST_F(EncFileDamageTest, FailedBlockWriteFailsTheClose) {
  EncFilePtr file = OpenOrFail(path_, key_.get(), FILEIO_OPEN, FILEIO_OPEN_ACCESS_READ);
  ASSERT_NE(nullptr, file);
  const uint8_t byte = 9;
  ASSERT_EQ(ENCFILE_SUCCESS, EncFile_Write(file.get(), &byte, 1, nullptr));
  EXPECT_NE(ENCFILE_SUCCESS, EncFile_Flush(file.get()));
  EXPECT_EQ(-1, EncFile_Close(file.release()));
  EncFileResult result;
  EXPECT_EQ(data_, ReadAll(path_, key_.get(), &result));
  EXPECT_EQ(ENCFILE_SUCCESS, result);
}

TEST(EncFileTexts, OwnCodesAndFileIOCodes) {
  EXPECT_STREQ("@&!*@*@(msg.encfile.badmac)Message authentication code mismatch.",
               EncFile_MsgError(ENCFILE_ERROR_BAD_MAC));
  EXPECT_STREQ("Cannot open the encrypted file without a key.",
               EncFile_ErrorToString(ENCFILE_ERROR_NEED_KEY));
  EXPECT_STREQ("Encrypted data file signature bytes missing.",
               EncFile_ErrorToString(ENCFILE_ERROR_BAD_MAGIC));
  EXPECT_STREQ(FileIO_MsgError(FILEIO_READ_ERROR_EOF), EncFile_MsgError(FILEIO_READ_ERROR_EOF));
  EXPECT_STREQ(FileIO_ErrorText(FILEIO_FILE_NOT_FOUND),
               EncFile_ErrorToString(FILEIO_FILE_NOT_FOUND));
}

}  // namespace
