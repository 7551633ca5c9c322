/*
 * Checks encrypted files from two sides: through the EncFile calls, and by decoding the stored
 * bytes with a separate decoder. A typical test writes under a generated key, closes the handle so
 * that pending data is in the file, and then inspects raw blocks or reads the plaintext back
 * through a new handle. Each stored block of 4096 bytes carries 4064 bytes of plaintext, and block
 * 0 is the header, so plaintext offset p lies in stored block 1 + p / 4064. The last test covers
 * plain files opened without a key.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "encFileTestSupport.h"

namespace {

class EncFileTest : public testing::Test {
 protected:
  KeyPtr key_ = GenerateKey("AES-128");
  ScratchDir dir_;
  // Members are initialised in declaration order, so dir_ has to stay above path_, which is built
  // from it.
  std::string path_ = dir_ / "data.enc";
};

TEST_F(EncFileTest, NewFileIsOneHeaderBlock) {
  EncFilePtr file = OpenOrFail(path_, key_.get(), FILEIO_OPEN_CREATE);
  ASSERT_NE(nullptr, file);
  EXPECT_TRUE(EncFile_IsEncrypted(file.get()));
  EXPECT_EQ(0, EncFile_GetSize(file.get()));
  // release() gives the handle to the explicit close, so that the result can be checked and the
  // deleter does not close it again.
  ASSERT_EQ(0, EncFile_Close(file.release()));

  Bytes raw = ReadRaw(path_);
  ASSERT_EQ(kStoredSize, raw.size());
  Bytes block0;
  ASSERT_TRUE(DecodeBlock(raw, key_.get(), 0, &block0));
  // Block 0 carries a MAC but is not encrypted, so the header fields are read straight from raw:
  // little-endian, with the 64-bit plaintext size at offset 24.
  EXPECT_EQ(ENCFILE_MAGIC, Endian_LoadLE32(&raw[0]));
  EXPECT_EQ(1u, Endian_LoadLE32(&raw[4]));
  EXPECT_EQ(kDataSize, Endian_LoadLE32(&raw[8]));
  EXPECT_EQ(kIVSize, Endian_LoadLE32(&raw[12]));
  EXPECT_EQ(kMacSize, Endian_LoadLE32(&raw[16]));
  EXPECT_EQ(0u, Endian_LoadLE32(&raw[20]));
  EXPECT_EQ(0u, Endian_LoadLE64(&raw[24]));
  EXPECT_EQ(Bytes(kDataSize - ENCFILE_HEADER_SIZE, 0),
            Bytes(block0.begin() + ENCFILE_HEADER_SIZE, block0.end()));
  EXPECT_EQ(ENCFILE_SUCCESS, EncFile_CheckMagic(path_.c_str()));
}

// Plaintext sizes around block boundaries: the file holds 1 + ceil(size / D) blocks, each of
// which decodes by the format's rules, and the plaintext reads back whole.
class EncFileSizeTest : public EncFileTest, public testing::WithParamInterface<size_t> {};

TEST_P(EncFileSizeTest, BlocksFollowThePlaintextSize) {
  const size_t size = GetParam();
  const Bytes data = Pattern(size, static_cast<uint32_t>(size));
  ASSERT_NO_FATAL_FAILURE(WriteEncrypted(path_, key_.get(), data));

  // Adding D - 1 rounds the division up: size 0 gives 1 block, 4064 gives 1 + 8127 / 4064 = 2, and
  // 4065 gives 1 + 8128 / 4064 = 3.
  const size_t blocks = 1 + (size + kDataSize - 1) / kDataSize;
  Bytes raw = ReadRaw(path_);
  ASSERT_EQ(blocks * kStoredSize, raw.size());
  EXPECT_EQ(size, Endian_LoadLE64(&raw[24]));
  Bytes decoded;
  for (size_t index = 1; index < blocks; index++) {
    Bytes block;
    ASSERT_TRUE(DecodeBlock(raw, key_.get(), index, &block)) << "block " << index;
    decoded.insert(decoded.end(), block.begin(), block.end());
  }
  // Past the end the last block holds zeros.
  EXPECT_EQ(Bytes(decoded.size() - size, 0), Bytes(decoded.begin() + size, decoded.end()));
  decoded.resize(size);
  EXPECT_EQ(data, decoded);

  EncFileResult result;
  EXPECT_EQ(data, ReadAll(path_, key_.get(), &result));
  EXPECT_EQ(ENCFILE_SUCCESS, result);
  // The default pieces of 777 bytes make reads straddle block edges, while pieces of 4064 bytes
  // start each read on one. At a multiple of 4064 the end then shows only as a read that returns
  // no bytes.
  EXPECT_EQ(data, ReadAll(path_, key_.get(), &result, kDataSize));
}

INSTANTIATE_TEST_SUITE_P(AcrossBoundaries, EncFileSizeTest,
                         testing::Values(0, 1, 4063, 4064, 4065, 4096, 8128, 8192, 4 * 4064,
                                         4 * 4064 + 100));

TEST_F(EncFileTest, WritingPastTheEndFillsWholeZeroBlocks) {
  const Bytes first = Pattern(kDataSize);
  EncFilePtr file = OpenOrFail(path_, key_.get(), FILEIO_OPEN_CREATE);
  ASSERT_EQ(ENCFILE_SUCCESS, EncFile_Write(file.get(), first.data(), first.size(), nullptr));
  ASSERT_EQ(0, EncFile_Close(file.release()));
  EXPECT_EQ(2 * kStoredSize, RawSize(path_));

  file = OpenOrFail(path_, key_.get());
  // 10000 = 2 * 4064 + 1872, so the byte goes into stored block 3. Block 1 is already full, block
  // 2 lies wholly in the gap and block 3 partly, which makes four stored blocks with the header.
  ASSERT_EQ(10000, EncFile_Seek(file.get(), 10000, FILEIO_SEEK_BEGIN));
  const uint8_t one = 0x77;
  ASSERT_EQ(ENCFILE_SUCCESS, EncFile_Write(file.get(), &one, 1, nullptr));
  EXPECT_EQ(10001, EncFile_GetSize(file.get()));
  ASSERT_EQ(0, EncFile_Close(file.release()));
  EXPECT_EQ(4 * kStoredSize, RawSize(path_));

  Bytes raw = ReadRaw(path_);
  Bytes block2;
  // The gap has to be stored as a real block whose MAC matches and whose data decrypts to zeros; a
  // hole of raw zero bytes would not pass the MAC check.
  ASSERT_TRUE(DecodeBlock(raw, key_.get(), 2, &block2));
  EXPECT_EQ(Bytes(kDataSize, 0), block2);

  EncFileResult result;
  Bytes expected = first;
  expected.resize(10000, 0);
  expected.push_back(one);
  EXPECT_EQ(expected, ReadAll(path_, key_.get(), &result));
  EXPECT_EQ(ENCFILE_SUCCESS, result);
}

TEST_F(EncFileTest, ReadsStopAtTheEnd) {
  const Bytes data = Pattern(5000);
  ASSERT_NO_FATAL_FAILURE(WriteEncrypted(path_, key_.get(), data));
  EncFilePtr file = OpenOrFail(path_, key_.get());
  Bytes buffer(100);
  size_t got = 99;

  ASSERT_EQ(5000, EncFile_Seek(file.get(), 0, FILEIO_SEEK_END));
  EXPECT_EQ(FILEIO_READ_ERROR_EOF, EncFile_Read(file.get(), buffer.data(), 100, &got));
  EXPECT_EQ(0u, got);

  // A short read delivers its bytes together with the EOF result, here 50 of the 100 asked for.
  // Callers have to use the count before they act on the result, as ReadAll does.
  ASSERT_EQ(4950, EncFile_Seek(file.get(), -50, FILEIO_SEEK_END));
  EXPECT_EQ(FILEIO_READ_ERROR_EOF, EncFile_Read(file.get(), buffer.data(), 100, &got));
  ASSERT_EQ(50u, got);
  EXPECT_EQ(Bytes(data.end() - 50, data.end()), Bytes(buffer.begin(), buffer.begin() + 50));

  ASSERT_EQ(1 << 20, EncFile_Seek(file.get(), 1 << 20, FILEIO_SEEK_BEGIN));
  EXPECT_EQ(FILEIO_READ_ERROR_EOF, EncFile_Read(file.get(), buffer.data(), 100, &got));
  EXPECT_EQ(0u, got);
}

TEST_F(EncFileTest, SeekClampsBelowZeroAndRefusesOverflow) {
  ASSERT_NO_FATAL_FAILURE(WriteEncrypted(path_, key_.get(), Pattern(300)));
  EncFilePtr file = OpenOrFail(path_, key_.get());
  EXPECT_EQ(200, EncFile_Seek(file.get(), 200, FILEIO_SEEK_BEGIN));
  EXPECT_EQ(250, EncFile_Seek(file.get(), 50, FILEIO_SEEK_CURRENT));
  EXPECT_EQ(0, EncFile_Seek(file.get(), -1000, FILEIO_SEEK_CURRENT));
  EXPECT_EQ(290, EncFile_Seek(file.get(), -10, FILEIO_SEEK_END));
  // 290 + INT64_MAX does not fit in an int64_t, so the seek returns -1 and must leave the position
  // alone; the seek by 0 below checks that.
  EXPECT_EQ(-1, EncFile_Seek(file.get(), INT64_MAX, FILEIO_SEEK_CURRENT));
  EXPECT_EQ(290, EncFile_Seek(file.get(), 0, FILEIO_SEEK_CURRENT));
}

// A write whose blocks would lie beyond any file offset is refused before it writes anything.
TEST_F(EncFileTest, WriteFarBeyondAnyOffsetIsRefused) {
  EncFilePtr file = OpenOrFail(path_, key_.get(), FILEIO_OPEN_CREATE);
  // The plaintext position still fits in an int64_t, so the seek succeeds. The stored offset does
  // not, because every 4064 bytes of plaintext take 4096 in the file, after the header block.
  ASSERT_EQ(INT64_MAX - 10, EncFile_Seek(file.get(), INT64_MAX - 10, FILEIO_SEEK_BEGIN));
  const uint8_t byte = 1;
  size_t written = 5;
  EXPECT_EQ(FILEIO_WRITE_ERROR_FBIG, EncFile_Write(file.get(), &byte, 1, &written));
  EXPECT_EQ(0u, written);
  EXPECT_EQ(0, EncFile_GetSize(file.get()));
  EXPECT_EQ(0, EncFile_Close(file.release()));
  EXPECT_EQ(kStoredSize, RawSize(path_));
}

// Shrinking keeps the blocks in the file; whatever way the file grows again, the bytes between
// the shrunk end and the new data read as zeros, also after reopening.
struct ShrinkGrowCase {
  const char *name;
  uint64_t initialSize;
  uint64_t shrinkTo;
  // Each case keeps shrinkTo <= initialSize and shrinkTo < growTo; the test cuts its expected
  // bytes from the initial data and then extends them.
  uint64_t growTo;
  bool growByWrite;  // else by EncFile_SetSize
  bool reopenBetween;
};

void PrintTo(const ShrinkGrowCase &c, std::ostream *out) {
  *out << c.name;
}

class EncFileShrinkGrowTest : public EncFileTest,
                              public testing::WithParamInterface<ShrinkGrowCase> {};

TEST_P(EncFileShrinkGrowTest, GapReadsAsZeros) {
  const ShrinkGrowCase &c = GetParam();
  const Bytes data = Pattern(c.initialSize, 7);
  ASSERT_NO_FATAL_FAILURE(WriteEncrypted(path_, key_.get(), data));

  EncFilePtr file = OpenOrFail(path_, key_.get());
  // Load a block so that the cache is busy during the size changes.
  uint8_t probe[16];
  ASSERT_EQ(ENCFILE_SUCCESS, EncFile_Read(file.get(), probe, sizeof probe, nullptr));
  ASSERT_TRUE(EncFile_SetSize(file.get(), c.shrinkTo));
  EXPECT_EQ(static_cast<int64_t>(c.shrinkTo), EncFile_GetSize(file.get()));
  // A new handle knows only what the file holds, so the shrunk size must have been stored, and old
  // bytes in the blocks that are still there must not come back.
  if (c.reopenBetween) {
    ASSERT_EQ(0, EncFile_Close(file.release()));
    file = OpenOrFail(path_, key_.get());
    EXPECT_EQ(static_cast<int64_t>(c.shrinkTo), EncFile_GetSize(file.get()));
  }
  const uint8_t marker = 0xA5;
  if (c.growByWrite) {
    ASSERT_EQ(static_cast<int64_t>(c.growTo - 1),
              EncFile_Seek(file.get(), static_cast<int64_t>(c.growTo - 1), FILEIO_SEEK_BEGIN));
    ASSERT_EQ(ENCFILE_SUCCESS, EncFile_Write(file.get(), &marker, 1, nullptr));
  } else {
    ASSERT_TRUE(EncFile_SetSize(file.get(), c.growTo));
  }
  EXPECT_EQ(static_cast<int64_t>(c.growTo), EncFile_GetSize(file.get()));

  Bytes expected(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.shrinkTo));
  // For NextBlocksByWrite this gives 10 pattern bytes, zeros at offsets 10 to 8998 and, from the
  // marker, 0xA5 at 8999.
  expected.resize(c.growTo, 0);
  if (c.growByWrite) {
    expected.back() = marker;
  }
  Bytes inHandle(c.growTo);
  size_t got = 0;
  // The same handle is read first, while blocks may still be cached, and the file again after
  // closing. A read of exactly the bytes that are left succeeds without EOF.
  ASSERT_EQ(0, EncFile_Seek(file.get(), 0, FILEIO_SEEK_BEGIN));
  EXPECT_EQ(ENCFILE_SUCCESS, EncFile_Read(file.get(), inHandle.data(), inHandle.size(), &got));
  EXPECT_EQ(expected, inHandle);
  ASSERT_EQ(0, EncFile_Close(file.release()));

  EncFileResult result;
  EXPECT_EQ(expected, ReadAll(path_, key_.get(), &result));
  EXPECT_EQ(ENCFILE_SUCCESS, result);
}

// 10000 bytes take three data blocks, so growing from 10 to 20 stays in the first one and growing
// to 9000 or 10000 reaches the third. WholeBlockEnd shrinks to exactly 4064, where the last block
// kept is full and has no tail to clear.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncFileShrinkGrowTest,
    testing::Values(ShrinkGrowCase{"SameBlock", 10000, 10, 20, false, false},
                    ShrinkGrowCase{"SameBlockByWrite", 10000, 10, 20, true, false},
                    ShrinkGrowCase{"NextBlocks", 10000, 10, 10000, false, false},
                    ShrinkGrowCase{"NextBlocksByWrite", 10000, 10, 9000, true, false},
                    ShrinkGrowCase{"AfterReopen", 10000, 10, 10000, false, true},
                    ShrinkGrowCase{"AfterReopenByWrite", 20000, 5000, 19000, true, true},
                    ShrinkGrowCase{"ToEmpty", 10000, 0, 10000, false, true},
                    ShrinkGrowCase{"WholeBlockEnd", 12192, 4064, 12000, true, false}),
    [](const testing::TestParamInfo<ShrinkGrowCase> &info) { return info.param.name; });

// A dirty cached block past the new end is dropped; the data before the end stays.
TEST_F(EncFileTest, ShrinkDropsDirtyBlockPastTheEnd) {
  ASSERT_NO_FATAL_FAILURE(WriteEncrypted(path_, key_.get(), Pattern(9000, 3)));
  EncFilePtr file = OpenOrFail(path_, key_.get());
  const Bytes fresh = Pattern(100, 4);
  ASSERT_EQ(8500, EncFile_Seek(file.get(), 8500, FILEIO_SEEK_BEGIN));
  ASSERT_EQ(ENCFILE_SUCCESS, EncFile_Write(file.get(), fresh.data(), fresh.size(), nullptr));
  ASSERT_TRUE(EncFile_SetSize(file.get(), 100));
  ASSERT_EQ(0, EncFile_Close(file.release()));
  EncFileResult result;
  Bytes expected = Pattern(9000, 3);
  expected.resize(100);
  EXPECT_EQ(expected, ReadAll(path_, key_.get(), &result));
  EXPECT_EQ(ENCFILE_SUCCESS, result);
}

// Without a key a plain file is passed straight through to the file layer.
TEST_F(EncFileTest, PlainFileWithoutKey) {
  const std::string plain = dir_ / "plain.txt";
  WriteRaw(plain, Bytes{'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(ENCFILE_ERROR_BAD_MAGIC, EncFile_CheckMagic(plain.c_str()));
  EncFilePtr file = OpenOrFail(plain, nullptr);
  ASSERT_NE(nullptr, file);
  EXPECT_FALSE(EncFile_IsEncrypted(file.get()));
  EXPECT_EQ(5, EncFile_GetSize(file.get()));
  uint8_t buffer[8];
  size_t got = 0;
  EXPECT_EQ(FILEIO_READ_ERROR_EOF, EncFile_Read(file.get(), buffer, sizeof buffer, &got));
  EXPECT_EQ(5u, got);
  EXPECT_EQ(5, EncFile_Seek(file.get(), 0, FILEIO_SEEK_END));
  EXPECT_EQ(ENCFILE_SUCCESS, EncFile_Write(file.get(), "!", 1, nullptr));
  // The write at the end made the content "hello!"; for a plain file SetSize shortens the file
  // itself, so three raw bytes remain.
  EXPECT_TRUE(EncFile_SetSize(file.get(), 3));
  EXPECT_EQ(ENCFILE_SUCCESS, EncFile_Flush(file.get()));
  ASSERT_EQ(0, EncFile_Close(file.release()));
  EXPECT_EQ((Bytes{'h', 'e', 'l'}), ReadRaw(plain));
}

}  // namespace
