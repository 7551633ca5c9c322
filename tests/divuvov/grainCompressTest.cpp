/*
 * Compresses grains into records, inflates them again and checks the stored layout, with and
 * without a sector key. Compress and Inflate wrap the two library calls, and the tests compare
 * whole grains, parts of grains and damaged records. A record is a header, the deflate stream, any
 * key overhead and zero padding up to a full sector. The fixture at the end sends records through
 * a file and a manager that records its transfers, so the tests can also check how much is read
 * and what a completion reports.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "aioMgr.h"
#include "cryptoKey.h"
#include "cryptoSector.h"
#include "grainCompress.h"
#include "sparse.h"
#include "sparseTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The usual grain of these tests, 128 sectors or 65536 bytes. Tests that need a mismatch use half,
// double or one sector less.
constexpr uint64_t kGrainSectors = 128;
constexpr size_t kGrainBytes = kGrainSectors * 512;

// Lets a unique_ptr free a record with the library's own function, also when an ASSERT leaves the
// test early.
struct RecordFree {
  void operator()(CompressionRecord *record) const { Compression_FreeRecord(record); }
};
using RecordPtr = std::unique_ptr<CompressionRecord, RecordFree>;

// Drops the test's reference to a key when the pointer goes out of scope.
struct SectorKeyRelease {
  void operator()(CryptoSectorKey *key) const { CryptoSectorKey_Release(key); }
};
using SectorKeyPtr = std::unique_ptr<CryptoSectorKey, SectorKeyRelease>;

const CompressionOps *Deflate() {
  return Compression_GetOps(SPARSE_COMPRESSION_DEFLATE);
}

// Text-like data that deflate shrinks.
Bytes CompressibleGrain(size_t bytes, unsigned seed) {
  // A fixed seed gives the same bytes on each run. Six equally likely letters carry about 2.6 bits
  // per byte, so deflate gets well below half the size, which the round trip test relies on.
  std::mt19937 random(seed);
  Bytes grain(bytes);
  for (size_t i = 0; i < bytes; i++) {
    grain[i] = static_cast<uint8_t>('a' + random() % 6);
  }
  return grain;
}

// Uses the low byte of each random number, which gives data that deflate cannot shrink.
Bytes RandomGrain(size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  Bytes grain(bytes);
  for (uint8_t &b : grain) {
    b = static_cast<uint8_t>(random());
  }
  return grain;
}

// Compresses a whole grain and returns the record with its ownership, or null if the call failed,
// which callers check before use. The sector count handed back must agree with the record's byte
// length, so a record covers whole sectors.
RecordPtr Compress(const Bytes &grain, uint64_t lba, bool markers, CryptoSectorKey *key = nullptr) {
  // An iovec has no const form, hence the cast; the grain is input here.
  struct iovec entry = {const_cast<uint8_t *>(grain.data()), grain.size()};
  uint64_t sectors = 0;
  CompressionRecord *record = nullptr;
  DivuVovError error = Compression_CompressGrain(Deflate(), key, lba, &entry, 1, grain.size() / 512,
                                                 markers, &sectors, &record);
  EXPECT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
  if (record != nullptr) {
    EXPECT_EQ(sectors * 512, record->recordBytes);
  }
  return RecordPtr(record);
}

// Inflates grainBytes worth of record, drops the first skip bytes and fills out with what follows.
// The library works on a copy of the record, so the same record can be inflated several times and
// compared afterwards whatever happens to the input buffer.
ObjLibError Inflate(CompressionRecord *record, uint64_t lba, bool markers, uint64_t grainBytes,
                    uint64_t skip, Bytes *out, CryptoSectorKey *key = nullptr) {
  Bytes copy(record->buffer, record->buffer + record->recordBytes);
  struct iovec entry = {out->data(), out->size()};
  return Compression_InflateRecord(Deflate(), key, lba, markers, copy.data(), copy.size(),
                                   grainBytes, skip, &entry, 1);
}

// Corrupt data is reported in two layers: an object library error of the kind OBJLIB_AIOMGR whose
// detail is a manager error of the corrupt class. Both are checked, so another failure does not
// pass for detected damage.
bool IsCorrupt(ObjLibError error) {
  return ObjLib_ErrorCode(error) == OBJLIB_AIOMGR &&
         AIOMgr_ErrorClass(ObjLib_ErrorDetail(error)) == AIOMGR_ERROR_CORRUPT;
}

// The extra room for a grain of 65536 bytes is 65536 / 512 + 13 = 141 bytes; the record header is
// not part of it.
TEST(GrainCompressTest, OnlyDeflateIsKnown) {
  EXPECT_NE(nullptr, Compression_GetOps(1));
  EXPECT_EQ(nullptr, Compression_GetOps(0));
  EXPECT_EQ(nullptr, Compression_GetOps(2));
  EXPECT_EQ(141u, Deflate()->boundExtra(kGrainBytes));
}

TEST(GrainCompressTest, LargestRecordSize) {
  // 65536 + 65536 / 512 + 13 + 12 bytes = 65689: 129 sectors.
  EXPECT_EQ(129u, Compression_MaxRecordSectors(Deflate(), nullptr, 128));
  // 8 sectors: 4096 + 8 + 13 + 12 = 4129 bytes: 9 sectors.
  EXPECT_EQ(9u, Compression_MaxRecordSectors(Deflate(), nullptr, 8));
  // The grain size counts modulo 2^24.
  EXPECT_EQ(Compression_MaxRecordSectors(Deflate(), nullptr, 8),
            Compression_MaxRecordSectors(Deflate(), nullptr, (1ull << 24) + 8));
}

struct RoundTripCase {
  const char *name;
  bool compressible;
  bool markers;
  bool keyed;
};

class GrainRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Compresses one grain, checks the layout byte by byte, then inflates all of it, a piece from the
// middle and the tail. The address is a multiple of the grain size and well above zero, so a
// header that lost it would be noticed.
TEST_P(GrainRoundTripTest, WholeAndPartialGrainsComeBack) {
  const RoundTripCase &c = GetParam();
  SectorKeyPtr key;
  if (c.keyed) {
    const CryptoCipher *cipher = nullptr;
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("AES-128", &cipher));
    CryptoSectorKey *created = nullptr;
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoSectorKey_Create(cipher, &created));
    key.reset(created);
  }
  Bytes grain = c.compressible ? CompressibleGrain(kGrainBytes, 1) : RandomGrain(kGrainBytes, 1);
  const uint64_t lba = 0x12345 * kGrainSectors;
  RecordPtr record = Compress(grain, lba, c.markers, key.get());
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(kGrainBytes, record->grainBytes);
  // The buffer starts on a 4096-byte boundary, the kind of alignment that unbuffered disk I/O asks
  // for.
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(record->buffer) % 4096);
  EXPECT_LE(record->recordBytes,
            Compression_MaxRecordSectors(Deflate(), key.get(), kGrainSectors) * 512);
  if (c.compressible) {
    EXPECT_LT(record->recordBytes, kGrainBytes / 2);
  } else {
    // Data that does not shrink still has to be stored, and with the header it passes 65536 bytes.
    // Rounded up to sectors that is at least 129, one more than the grain itself.
    EXPECT_GT(record->recordBytes, kGrainBytes);
  }

  SparseGrainRecordHeader header;
  SparseGrainRecord_DecodeHeader(record->buffer, c.markers, &header);
  // Without markers the header has no address field, and decoding it yields 0.
  EXPECT_EQ(c.markers ? lba : 0, header.lba);
  size_t headerBytes = SparseGrainRecord_HeaderSize(c.markers);
  // header.size counts the compressed stream alone; what the key adds to the stored data is asked
  // for separately.
  size_t overhead = key ? CryptoSectorKey_GetOverhead(key.get(), header.size) : 0;
  size_t used = headerBytes + header.size + overhead;
  ASSERT_LE(used, record->recordBytes);
  // Less than one sector of padding, so the record is no longer than it has to be; the loop below
  // checks that the padding is zero and not leftover memory.
  EXPECT_LT(record->recordBytes - used, 512u);
  for (size_t i = used; i < record->recordBytes; i++) {
    ASSERT_EQ(0, record->buffer[i]) << "padding at " << i;
  }
  if (!c.keyed) {
    // The stream is plain zlib.
    Bytes plain(kGrainBytes);
    uLongf plainBytes = plain.size();
    // uncompress takes the buffer's capacity in plainBytes and verifies the zlib checksum, so this
    // reads the stream without any help from the code under test. A keyed stream is encrypted and
    // cannot be read this way.
    ASSERT_EQ(Z_OK,
              uncompress(plain.data(), &plainBytes, record->buffer + headerBytes, header.size));
    EXPECT_EQ(grain, plain);
  }

  Bytes whole(kGrainBytes);
  ASSERT_TRUE(
      ObjLib_IsSuccess(Inflate(record.get(), lba, c.markers, kGrainBytes, 0, &whole, key.get())));
  EXPECT_EQ(grain, whole);

  // 4 sectors at sector 8: 4096 bytes skipped, 2048 delivered, the stream goes on.
  Bytes part(2048);
  ASSERT_TRUE(
      ObjLib_IsSuccess(Inflate(record.get(), lba, c.markers, kGrainBytes, 4096, &part, key.get())));
  EXPECT_EQ(0, memcmp(part.data(), grain.data() + 4096, part.size()));

  // The tail, in three output entries of odd sizes.
  Bytes a(1000), b(7), cc(kGrainBytes - 60000 - 1007);
  // The entries hold 1000, 7 and 4529 bytes, together the 5536 bytes from 60000 to the grain's
  // end. They start at 60000, 61000 and 61007 in the grain, so the output has to cross entry
  // borders that are no sector borders.
  struct iovec entries[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {cc.data(), cc.size()}};
  Bytes copy(record->buffer, record->buffer + record->recordBytes);
  ASSERT_TRUE(
      ObjLib_IsSuccess(Compression_InflateRecord(Deflate(), key.get(), lba, c.markers, copy.data(),
                                                 copy.size(), kGrainBytes, 60000, entries, 3)));
  EXPECT_EQ(0, memcmp(a.data(), grain.data() + 60000, a.size()));
  EXPECT_EQ(0, memcmp(b.data(), grain.data() + 61000, b.size()));
  EXPECT_EQ(0, memcmp(cc.data(), grain.data() + 61007, cc.size()));
}

INSTANTIATE_TEST_SUITE_P(Grains, GrainRoundTripTest,
                         ::testing::Values(RoundTripCase{"compressible", true, true, false},
                                           RoundTripCase{"incompressible", false, true, false},
                                           RoundTripCase{"noMarkers", true, false, false},
                                           RoundTripCase{"keyed", true, true, true},
                                           RoundTripCase{"keyedRandom", false, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A record whose header and stream fill whole sectors exactly gets no padding sector.
TEST(GrainCompressTest, ExactSectorMultipleHasNoPadding) {
  // The length of a stream cannot be chosen directly. The loop therefore lengthens a random head,
  // which does not compress, in front of zeros, which nearly vanish, so the stream grows in small
  // steps until header and stream hit a sector border.
  bool found = false;
  for (size_t randomBytes = 400; randomBytes < 1600 && !found; randomBytes++) {
    Bytes grain(kGrainBytes, 0);
    Bytes noise = RandomGrain(randomBytes, 3);
    memcpy(grain.data(), noise.data(), noise.size());
    RecordPtr record = Compress(grain, 0, true);
    ASSERT_NE(nullptr, record);
    SparseGrainRecordHeader header;
    SparseGrainRecord_DecodeHeader(record->buffer, true, &header);
    // For example, a stream of 500 bytes makes 12 + 500 = 512 and must stay one sector, while 501
    // bytes make 513 and are rounded up to 1024.
    if ((12 + header.size) % 512 == 0) {
      found = true;
      EXPECT_EQ(12u + header.size, record->recordBytes);
    } else {
      EXPECT_EQ((12 + header.size + 511) / 512 * 512, record->recordBytes);
    }
  }
  // Without this the test would pass even if the exact case never occurred.
  EXPECT_TRUE(found) << "no stream length of a whole number of sectors came up";
}

// The entry holds 127 sectors while the call names a grain of 128. The call must fail and leave
// the record pointer null, so there is nothing to free.
TEST(GrainCompressTest, RefusesEntriesThatAreNotTheGrain) {
  Bytes grain(kGrainBytes - 512);
  struct iovec entry = {grain.data(), grain.size()};
  uint64_t sectors = 0;
  CompressionRecord *record = nullptr;
  EXPECT_EQ(DIVUVOV_INVAL,
            DivuVov_ErrorCode(Compression_CompressGrain(Deflate(), nullptr, 0, &entry, 1,
                                                        kGrainSectors, true, &sectors, &record)));
  EXPECT_EQ(nullptr, record);
}

// Each damage is refused as corrupt data after the undamaged record was accepted.
TEST(GrainCompressTest, DamagedRecordsAreCorrupt) {
  const uint64_t lba = 256;
  Bytes grain = CompressibleGrain(kGrainBytes, 5);
  RecordPtr record = Compress(grain, lba, true);
  ASSERT_NE(nullptr, record);
  Bytes out(kGrainBytes);
  ASSERT_TRUE(ObjLib_IsSuccess(Inflate(record.get(), lba, true, kGrainBytes, 0, &out)));

  // Wrong grain.
  EXPECT_TRUE(IsCorrupt(Inflate(record.get(), lba + 128, true, kGrainBytes, 0, &out)));

  SparseGrainRecordHeader header;
  SparseGrainRecord_DecodeHeader(record->buffer, true, &header);
  // One change to the record: value is XORed into the byte at offset. The header takes 12 bytes,
  // with the stream size in bytes 8 to 11, and the stream ends with the zlib checksum.
  struct Damage {
    const char *what;
    size_t offset;
    uint8_t value;
  } damages[] = {
      {"size zero", 8, 0},
      {"size beyond the record", 11, 0x40},
      {"stream byte", 12 + header.size / 2, 0x5A},
      {"checksum byte", 12 + header.size - 1, 0xFF},
  };
  for (const Damage &d : damages) {
    // A fresh record for each damage, so the changes do not pile up. The input is the same, so the
    // offsets computed from the first record's header still fit.
    RecordPtr damaged = Compress(grain, lba, true);
    if (std::string(d.what) == "size zero") {
      // XOR with a constant cannot clear a size that is not known beforehand, so the field is
      // overwritten and the table's value goes unused.
      memset(damaged->buffer + 8, 0, 4);
    } else {
      damaged->buffer[d.offset] ^= d.value;
    }
    EXPECT_TRUE(IsCorrupt(Inflate(damaged.get(), lba, true, kGrainBytes, 0, &out))) << d.what;
  }

  // A record read short of its stored size.
  Bytes shortCopy(record->buffer, record->buffer + 12 + header.size - 1);
  // The copy lacks just the last byte of the stream, so the stored size points one byte past the
  // data that was read.
  struct iovec entry = {out.data(), out.size()};
  EXPECT_TRUE(IsCorrupt(Compression_InflateRecord(Deflate(), nullptr, lba, true, shortCopy.data(),
                                                  shortCopy.size(), kGrainBytes, 0, &entry, 1)));
}

// A record that inflates to more or fewer bytes than the grain it serves is refused, also when
// only the grain's last bytes are asked.
TEST(GrainCompressTest, RecordOfAnotherGrainSizeIsCorrupt) {
  // One record holds half a grain, the other two grains' worth of bytes. Their headers carry the
  // expected address 0, so the wrong size can be noticed only while inflating.
  Bytes small = CompressibleGrain(kGrainBytes / 2, 9);
  Bytes large = CompressibleGrain(kGrainBytes * 2, 9);
  RecordPtr smallRecord = Compress(small, 0, true);
  RecordPtr largeRecord = Compress(large, 0, true);
  Bytes out(kGrainBytes);
  EXPECT_TRUE(IsCorrupt(Inflate(smallRecord.get(), 0, true, kGrainBytes, 0, &out)));
  EXPECT_TRUE(IsCorrupt(Inflate(largeRecord.get(), 0, true, kGrainBytes, 0, &out)));
  // These 512 bytes end exactly where the grain should end. The stream goes on there, and that has
  // to be noticed although all the requested bytes could be delivered.
  Bytes tail(512);
  EXPECT_TRUE(
      IsCorrupt(Inflate(largeRecord.get(), 0, true, kGrainBytes, kGrainBytes - 512, &tail)));
  // The large record still serves its own grain's head: nothing of it is checked past the ask.
  EXPECT_TRUE(ObjLib_IsSuccess(Inflate(largeRecord.get(), 0, true, kGrainBytes * 2, 0, &out)));
  EXPECT_EQ(0, memcmp(out.data(), large.data(), out.size()));
}

TEST(GrainCompressTest, KeyedRecordWithBadMacIsCorrupt) {
  const CryptoCipher *cipher = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("AES-128", &cipher));
  CryptoSectorKey *created = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoSectorKey_Create(cipher, &created));
  SectorKeyPtr key(created);
  Bytes grain = CompressibleGrain(kGrainBytes, 11);
  RecordPtr record = Compress(grain, 128, true, key.get());
  Bytes out(kGrainBytes);
  ASSERT_TRUE(ObjLib_IsSuccess(Inflate(record.get(), 128, true, kGrainBytes, 0, &out, key.get())));
  // Byte 20 lies behind the 12-byte header, inside the encrypted stream. A single flipped bit must
  // be refused; the inflate just before shows that the untouched record was good.
  record->buffer[20] ^= 1;
  EXPECT_TRUE(IsCorrupt(Inflate(record.get(), 128, true, kGrainBytes, 0, &out, key.get())));
}

// What a completion reported; the call count shows whether it ran exactly once.
struct Completed {
  int calls = 0;
  uint64_t bytes = 0;
  ObjLibError error = 0;
};

void RecordCompletion(void *data, uint32_t, uint64_t bytes, ObjLibError error) {
  Completed *completed = static_cast<Completed *>(data);
  completed->calls++;
  completed->bytes = bytes;
  completed->error = error;
}

// Runs records through a real file. path_ and handle_ come from the base fixture; the file starts
// with 8 sectors of pattern, so a record written at sector 8 lies directly behind them.
class GrainRecordIOTest : public SparseExtentFixture {
 protected:
  void SetUp() override {
    SparseExtentFixture::SetUp();
    path_ = dir_ / "records";
    WritePatternFile(path_, 8 * 512);
    ObjLibOpenParams open = {};
    open.path = path_.c_str();
    open.access = FILEIO_OPEN_ACCESS_RW;
    // Picks the manager whose transfers the tests inspect and make fail through Recording().
    open.managerName = "Recording";
    Recording();
    ASSERT_TRUE(ObjLib_IsSuccess(ObjLib_Open(&open, &handle_)));
  }

  /* Appends the record of grain at sector 8 and returns its length in sectors. */
  uint64_t AppendRecord(const Bytes &grain, uint64_t lba) {
    struct iovec entry = {const_cast<uint8_t *>(grain.data()), grain.size()};
    uint64_t sectors = 0;
    CompressionRecord *record = nullptr;
    EXPECT_TRUE(DivuVov_IsSuccess(Compression_CompressGrain(
        Deflate(), nullptr, lba, &entry, 1, grain.size() / 512, true, &sectors, &record)));
    Completed written;
    // The write takes over the record, which is why nothing frees it here. The call returns
    // OBJLIB_ASYNC, yet the completion has already run when the next line checks it. The byte
    // count it reports is that of the grain, not of the smaller record.
    EXPECT_EQ(OBJLIB_ASYNC,
              Compression_WriteRecord(record, handle_, 8, RecordCompletion, &written));
    EXPECT_EQ(1, written.calls);
    EXPECT_TRUE(ObjLib_IsSuccess(written.error));
    EXPECT_EQ(grain.size(), written.bytes);
    return sectors;
  }
};

TEST_F(GrainRecordIOTest, WrittenRecordIsReadBackUpToTheEndOfData) {
  Bytes grain = CompressibleGrain(kGrainBytes, 21);
  const uint64_t lba = 5 * kGrainSectors;
  uint64_t sectors = AppendRecord(grain, lba);
  // The record starts at sector 8 and is the last thing in the file, so the end of data is also
  // the end of the file.
  const uint64_t endOfData = 8 + sectors;
  ASSERT_EQ(endOfData * 512, FileBytes(path_).size());

  // The read is limited to the sectors before the end of data, not the largest record.
  Recording().transfers.clear();
  Bytes part(4096);
  struct iovec entry = {part.data(), part.size()};
  Completed read;
  EXPECT_EQ(OBJLIB_ASYNC,
            Compression_ReadGrain(Deflate(), nullptr, handle_, &entry, 1, lba, 8, kGrainSectors,
                                  8192, endOfData, RecordCompletion, &read, true));
  ASSERT_EQ(1, read.calls);
  EXPECT_TRUE(ObjLib_IsSuccess(read.error)) << ObjLib_Err2String(read.error);
  EXPECT_EQ(4096u, read.bytes);
  EXPECT_EQ(0, memcmp(part.data(), grain.data() + 8192, part.size()));
  // One read from byte 4096 with exactly the record's length. Without the limit it would ask for
  // the largest possible record, 129 sectors.
  ASSERT_EQ(1u, Recording().transfers.size());
  EXPECT_EQ(8u * 512, Recording().transfers[0].offset);
  EXPECT_EQ(sectors * 512, Recording().transfers[0].numBytes);

  // Beyond the end of data the whole largest record is read; the end of the file stops it.
  read = {};
  // With the end of data given as 1000, the largest record, sectors 8 to 136, fits before it and
  // is asked for in full. The file ends sooner, and the short read is accepted because the record
  // itself is complete.
  EXPECT_EQ(OBJLIB_ASYNC,
            Compression_ReadGrain(Deflate(), nullptr, handle_, &entry, 1, lba, 8, kGrainSectors, 0,
                                  1000, RecordCompletion, &read, true));
  EXPECT_TRUE(ObjLib_IsSuccess(read.error)) << ObjLib_Err2String(read.error);
  EXPECT_EQ(0, memcmp(part.data(), grain.data(), part.size()));

  // The wrong grain is corrupt data.
  read = {};
  // The record's header names the grain's own address, so asking for the next grain at the same
  // place has to fail, and a failed read reports 0 bytes.
  Compression_ReadGrain(Deflate(), nullptr, handle_, &entry, 1, lba + kGrainSectors, 8,
                        kGrainSectors, 0, endOfData, RecordCompletion, &read, true);
  EXPECT_TRUE(IsCorrupt(read.error));
  EXPECT_EQ(0u, read.bytes);
}

// The record would start at sector 8, which is also the end of data, so no sector is left to read.
// The error still arrives through the completion and not as the return value, and no transfer
// reaches the manager.
TEST_F(GrainRecordIOTest, RecordAtTheEndOfDataIsBeyondTheObject) {
  Completed read;
  Bytes out(512);
  struct iovec entry = {out.data(), out.size()};
  Recording().transfers.clear();
  EXPECT_EQ(OBJLIB_ASYNC,
            Compression_ReadGrain(Deflate(), nullptr, handle_, &entry, 1, 0, 8, kGrainSectors, 0, 8,
                                  RecordCompletion, &read, true));
  ASSERT_EQ(1, read.calls);
  EXPECT_EQ(OBJLIB_READEOF, ObjLib_ErrorCode(read.error));
  EXPECT_STREQ("Read beyond end of object", ObjLib_Err2String(read.error));
  EXPECT_TRUE(Recording().transfers.empty());
}

TEST_F(GrainRecordIOTest, FailedWriteReportsNoBytes) {
  Bytes grain = CompressibleGrain(kGrainBytes, 22);
  struct iovec entry = {grain.data(), grain.size()};
  uint64_t sectors = 0;
  CompressionRecord *record = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(Compression_CompressGrain(Deflate(), nullptr, 0, &entry, 1,
                                                          kGrainSectors, true, &sectors, &record)));
  // Set after the fixture has prepared its file and before the write, so it hits the record's
  // write alone. As with a successful write, the record belongs to Compression_WriteRecord
  // afterwards and is not freed here.
  Recording().failWhen = [](const RecordedTransfer &t) { return t.isWrite; };
  Completed written;
  EXPECT_EQ(OBJLIB_ASYNC, Compression_WriteRecord(record, handle_, 8, RecordCompletion, &written));
  ASSERT_EQ(1, written.calls);
  EXPECT_FALSE(ObjLib_IsSuccess(written.error));
  EXPECT_EQ(0u, written.bytes);
}

}  // namespace
