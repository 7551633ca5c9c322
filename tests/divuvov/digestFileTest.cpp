/*
 * Digest disks: layout, open with its content check and journal, hash lookups, hashing and the
 * check against the data.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "crypto.h"
#include "digestLib.h"
#include "digestTestSupport.h"
#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "diskSpaceInt.h"
#include "divuVov.h"
#include "logCollector.h"
#include "logToStderr.h"

namespace {

// Reduces an error to its code, so that assertions compare and print plain numbers.
uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

// A failing stat counts as absent, whatever the reason for the failure.
bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Computes the expected hash straight from the test's own data with the crypto library, so the
// digest's results are checked against a value that did not pass through the digest code.
std::vector<uint8_t> Sha1(const uint8_t *data, size_t length) {
  std::vector<uint8_t> out(20);
  EXPECT_EQ(CryptoHash_Compute(CryptoHash_SHA_1, data, length, out.data(), out.size()),
            CRYPTO_ERROR_SUCCESS);
  return out;
}

// Default layout of a 2097152-sector disk. Blocks of 8 sectors give 262144 blocks, and journal
// chunks of 16384 sectors give 128 bits. The header takes sectors 0 to 7, the journal sector 8,
// and the bitmap of 262144 bits the 64 sectors from 9 to 72; the hash array starts at the next
// multiple of 128. A chunk has 2048 hashes of 20 bytes, which fill 80 sectors.
TEST(DigestLayout, OneGibDiskWithDefaults) {
  DigestLibFileHeader h;
  DigestLib_HeaderLayout(nullptr, 2097152, &h);
  EXPECT_EQ(h.blockCount, 262144u);
  EXPECT_EQ(h.journalBits, 128u);
  EXPECT_EQ(h.journalStart, 8u);
  EXPECT_EQ(h.journalSectors, 1u);
  EXPECT_EQ(h.hashBitmapStart, 9u);
  EXPECT_EQ(h.hashBitmapSectors, 64u);
  EXPECT_EQ(h.hashArrayStart, 128u);
  EXPECT_EQ(h.hashLength, 20u);
  EXPECT_EQ(h.hashBufferSectors, 1280u);
  EXPECT_EQ(h.hashSectorsPerChunk, 80u);

  DigestLibParams params;
  DigestLib_SetDefaultParams(&params);
  uint64_t size = 0;
  // The 10240 hash sectors are 262144 * 20 / 512. With the metadata they make 10368, one percent
  // more is 10471.68, and the next multiple of 128 is 10496.
  ASSERT_EQ(DigestLib_FileGetCreateSize(2097152, &params, &size), DIGESTLIB_SUCCESS);
  /* (128 metadata + 10240 hash sectors) x 1.01, to whole grains */
  EXPECT_EQ(size, 10496u);
  // Unlike DigestLib_HeaderLayout, which takes null parameters as the defaults, the size
  // calculation refuses them.
  EXPECT_EQ(DigestLib_FileGetCreateSize(2097152, nullptr, &size), DIGESTLIB_UNKNOWN);
}

// Pins the byte offsets of the stored header, which must not move, or digest disks already written
// could no longer be read.
TEST(DigestLayout, HeaderFieldsSitAtTheirOffsets) {
  DigestLibParams params;
  DigestLib_SetDefaultParams(&params);
  // Skipping puts the start at sector 63 and takes 63 sectors off the covered capacity, as offsets
  // 36 and 12 show. Keeping both hashes makes an entry 52 bytes long: 20 for SHA-1 and 32 for
  // SHA-256.
  params.skip63 = 1;
  params.bothHashes = 1;
  DigestLibFileHeader h;
  DigestLib_HeaderLayout(&params, 2097152, &h);
  h.cid = 0x11223344;
  h.valid = 1;
  h.sector0[0] = 0xAB;
  // Filled with a value other than zero, so the zeros expected at offsets 620 and 4095 prove that
  // the encoder clears the unused tail itself.
  std::vector<uint8_t> raw(DIGESTLIB_HEADER_BYTES, 0xEE);
  DigestLib_HeaderEncode(&h, raw.data());
  // Copied with memcpy because the fields are packed: the 64-bit one at offset 36 is not aligned
  // to 8 bytes, so a cast pointer could not be used to read it.
  auto u32 = [&](size_t at) {
    uint32_t v;
    memcpy(&v, raw.data() + at, 4);
    return v;
  };
  auto u64 = [&](size_t at) {
    uint64_t v;
    memcpy(&v, raw.data() + at, 8);
    return v;
  };
  EXPECT_EQ(u32(0), 0xdcc0dedcu);
  EXPECT_EQ(u32(4), 4096u);
  EXPECT_EQ(u32(12), 2097152u - 63);
  EXPECT_EQ(u32(16), 0x11223344u);
  EXPECT_EQ(raw[21], 1);
  EXPECT_EQ(raw[22], 52);
  EXPECT_EQ(raw[23], 1);
  EXPECT_EQ(raw[25], 1);
  EXPECT_EQ(u32(32), 0x800000u);
  EXPECT_EQ(u64(36), 63u);
  EXPECT_EQ(u64(44), 8u);
  EXPECT_EQ(u64(60), h.hashArrayStart);
  EXPECT_EQ(u64(92), 8320u);
  // The copy of sector 0 fills the 512 bytes from offset 108, so offset 620 is the first byte
  // behind it.
  EXPECT_EQ(raw[108], 0xAB);
  EXPECT_EQ(raw[620], 0);
  EXPECT_EQ(raw[4095], 0);
  // Decoding must give back the layout values along with the content ID, since a reopened digest
  // finds its bitmaps and hashes through them.
  DigestLibFileHeader back;
  DigestLib_HeaderDecode(raw.data(), &back);
  EXPECT_EQ(back.hashBitmapSectors, h.hashBitmapSectors);
  EXPECT_EQ(back.hashSectorsPerChunk, h.hashSectorsPerChunk);
  EXPECT_EQ(back.cid, h.cid);
}

// A code without a text of its own gets the unknown-error text, which is returned with its message
// identifier in front.
TEST(DigestErrors, TextsByCode) {
  EXPECT_STREQ(DigestLib_Err2String(7), "VovaDur failed");
  EXPECT_STREQ(DigestLib_Err2String(10), "@&!*@*@(msg.digest.digest.unknown)Unknown digest error");
}

/* A 40 MiB data disk (5 journal chunks) with data in chunks 0 and 3, and its digest disk. */
class DigestDisk : public ::testing::Test {
 protected:
  // 81920 sectors: 10240 blocks of 8 sectors in five chunks of 16384 sectors, or 2048 blocks a
  // chunk. The counts in the tests below come from these numbers.
  static constexpr uint64_t kCapacity = 40 * 2048;

  // Creates the data disk and a digest disk sized for it, marks the latter, then opens the data
  // disk and writes to it. No digest exists yet, so these writes are not tracked; Compute() or the
  // test itself makes the digest afterwards.
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    ASSERT_EQ(Code(TestCreateDisk(dataPath_, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kCapacity)),
              DIVUVOV_SUCCESS);
    DigestLibParams params;
    DigestLib_SetDefaultParams(&params);
    uint64_t size = 0;
    ASSERT_EQ(DigestLib_FileGetCreateSize(kCapacity, &params, &size), DIGESTLIB_SUCCESS);
    ASSERT_EQ(Code(TestCreateDisk(digestPath_, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, size)),
              DIVUVOV_SUCCESS);
    DiskHandle *digestDisk = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(digestPath_.c_str(), 0, nullptr, &digestDisk)), DIVUVOV_SUCCESS);
    // Without this mark DigestLib_FileOpen refuses the disk, as UnmarkedDigestDiskIsRefused shows.
    ASSERT_EQ(Code(DivuVov_DBSet(digestDisk, "isDigest", "true")), DIVUVOV_SUCCESS);
    DivuVov_Close(digestDisk);
    OpenData();
    // Two blocks that are not zero, so their hash differs from that of an empty block. The pattern
    // repeats after 256 bytes, which makes both 4 KiB halves equal.
    block0_.assign(8192, 0);
    for (size_t i = 0; i < block0_.size(); i++) {
      block0_[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    ASSERT_EQ(Code(DivuVov_Write(data_, 0, 16, block0_.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
    // Sector 49160 is the second block of chunk 3, so the chunk's first block stays empty and a
    // mix-up of neighbouring blocks would show.
    ASSERT_EQ(Code(DivuVov_Write(data_, 3 * 16384 + 8, 16, block0_.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
  }
  // The digest was opened over the data disk's handle, so it is closed first. Both may be null
  // when SetUp or a test stopped half-way.
  void TearDown() override {
    if (digest_ != nullptr) {
      DigestLib_FileClose(digest_);
    }
    if (data_ != nullptr) {
      DivuVov_Close(data_);
    }
    DivuVov_Exit();
  }

  void OpenData() { ASSERT_EQ(Code(DivuVov_Open(dataPath_.c_str(), 0, nullptr, &data_)), 0u); }

  /* Makes the digest of the data disk as the enable of a single-link disk does. */
  void Compute() {
    // Asked at this point because the digest has to carry the content ID the data disk has now; an
    // ID that differs at open throws the hashes away.
    DivuVovInfo *info = nullptr;
    ASSERT_EQ(Code(DivuVov_GetInfo(data_, &info)), DIVUVOV_SUCCESS);
    ASSERT_EQ(DigestLib_FileInit(digestPath_.c_str(), nullptr, info->capacity, info->contentID,
                                 true, 0, data_, &digest_),
              DIGESTLIB_SUCCESS);
    DivuVov_FreeInfo(info);
    // Bits 0 and 3, value 9, name the chunks that hold data. The other three chunks are not in the
    // map and still get hashes, those of zero blocks.
    uint32_t chunks = (1u << 0) | (1u << 3);
    ASSERT_EQ(DigestLib_FileProcessLink(digest_, nullptr, nullptr, true, 0, 1, &chunks),
              DIGESTLIB_SUCCESS);
  }

  // Closes the digest, which syncs it, and opens it again over the same data handle. The pointer
  // is cleared in between so that TearDown does not close it twice if the open fails.
  void Reopen() {
    ASSERT_EQ(DigestLib_FileClose(digest_), DIGESTLIB_SUCCESS);
    digest_ = nullptr;
    ASSERT_EQ(DigestLib_FileOpen(digestPath_.c_str(), data_, 0, &digest_), DIGESTLIB_SUCCESS);
  }

  /* Hash of the block at sector, and whether the digest holds one. */
  bool Lookup(uint64_t sector, std::vector<uint8_t> *hash) {
    // The answer is a bit map, one bit for each sector asked, and 32 is the number of bits it has
    // room for. The hash is zeroed first, so a caller that ignores the result does not see an old
    // one.
    uint32_t found = 0;
    hash->assign(20, 0);
    EXPECT_EQ(DigestLib_FileGetHashByOffset(digest_, 1, &sector, &found, 32, hash->data()), 0u);
    return (found & 1) != 0;
  }

  // Counts the hashes the open digest takes for valid. The information comes as an untyped pointer
  // and has to go back through DigestLib_FreeInfo.
  uint32_t ValidHashes() {
    void *raw = nullptr;
    EXPECT_EQ(DigestLib_DigestGetInfo(digest_, nullptr, &raw), DIGESTLIB_SUCCESS);
    uint32_t valid = static_cast<DigestLibInfo *>(raw)->validHashes;
    DigestLib_FreeInfo(raw);
    return valid;
  }

  /* Rewrites the stored header through the digest disk's own handle. */
  void PatchStoredHeader(void (*patch)(DigestLibFileHeader *)) {
    // Reads, changes and writes the header behind the open digest's back, so the change takes
    // effect at the next open. The eight sectors span the whole header. Tests reopen the digest
    // before they patch, so that nothing from the hashing is still waiting to be written.
    DiskHandle *disk = DigestLib_FileGetDiskHandle(digest_);
    std::vector<uint8_t> raw(DIGESTLIB_HEADER_BYTES);
    ASSERT_EQ(Code(DivuVov_Read(disk, 0, 8, raw.data(), nullptr, nullptr)), 0u);
    DigestLibFileHeader h;
    DigestLib_HeaderDecode(raw.data(), &h);
    patch(&h);
    DigestLib_HeaderEncode(&h, raw.data());
    ASSERT_EQ(Code(DivuVov_Write(disk, 0, 8, raw.data(), nullptr, nullptr)), 0u);
  }

  // Has to be declared before the two paths, whose initialisers use it; members are initialised in
  // the order of declaration.
  TempDir dir_;
  std::string dataPath_ = dir_ / "data.plax";
  std::string digestPath_ = dir_ / "data-digest.plax";
  DiskHandle *data_ = nullptr;
  DigestLibFile *digest_ = nullptr;
  std::vector<uint8_t> block0_;
};

// Blocks with data must have the hash of their bytes, and empty ones the hash of 4096 zeros,
// whether their chunk was in the map or not.
TEST_F(DigestDisk, HashesDataChunksAndGivesEmptyChunksTheZeroHash) {
  ASSERT_NO_FATAL_FAILURE(Compute());
  std::vector<uint8_t> hash;
  ASSERT_TRUE(Lookup(0, &hash));
  EXPECT_EQ(hash, Sha1(block0_.data(), 4096));
  ASSERT_TRUE(Lookup(8, &hash));
  EXPECT_EQ(hash, Sha1(block0_.data() + 4096, 4096));
  ASSERT_TRUE(Lookup(3 * 16384 + 8, &hash));
  EXPECT_EQ(hash, Sha1(block0_.data(), 4096));
  std::vector<uint8_t> zeros(4096, 0);
  // An empty block inside chunk 0, the first block of chunk 1, one in chunk 4, and sector 81912,
  // the last block of the disk.
  for (uint64_t sector : {uint64_t{16}, uint64_t{16384}, uint64_t{4 * 16384 + 8}, kCapacity - 8}) {
    SCOPED_TRACE(sector);
    ASSERT_TRUE(Lookup(sector, &hash));
    EXPECT_EQ(hash, Sha1(zeros.data(), zeros.size()));
  }
  // Starts at 99 so that the 0 checked below must have been written by the call.
  uint32_t mismatches = 99;
  void *record = nullptr;
  ASSERT_EQ(DigestLib_DiskCheck(digest_, data_, 0, nullptr, nullptr, &mismatches, &record), 0u);
  EXPECT_EQ(mismatches, 0u);
  DigestLib_FreeMismatchList(record);
}

// A close followed by an open must bring back the same hashes, with no recompute needed.
TEST_F(DigestDisk, SurvivesCloseAndReopenWithItsHashes) {
  ASSERT_NO_FATAL_FAILURE(Compute());
  ASSERT_NO_FATAL_FAILURE(Reopen());
  DigestLibFileHeader h;
  DigestLib_FileGetHeader(digest_, &h);
  EXPECT_EQ(h.valid, 1) << "the sync at close marks the hashes complete";
  // 81920 sectors / 8 = 10240: the empty blocks count as well.
  EXPECT_EQ(ValidHashes(), 10240u);
  EXPECT_FALSE(DigestLib_FileNeedRecompute(digest_)) << "every block has a hash";
  std::vector<uint8_t> hash;
  ASSERT_TRUE(Lookup(0, &hash));
  EXPECT_EQ(hash, Sha1(block0_.data(), 4096));
}

// The data is changed through a handle that does not keep the digest up to date, so the old hash
// is still counted as valid and the full check has to find the difference.
TEST_F(DigestDisk, CheckFindsDataChangedBehindTheDigest) {
  ASSERT_NO_FATAL_FAILURE(Compute());
  std::vector<uint8_t> changed(block0_.begin(), block0_.begin() + 4096);
  // A single flipped bit. The write covers one block of 8 sectors, so exactly one mismatch is
  // expected, at that block's first sector.
  changed[100] ^= 0x01;
  ASSERT_EQ(Code(DivuVov_Write(data_, 3 * 16384 + 8, 8, changed.data(), nullptr, nullptr)), 0u);
  uint32_t mismatches = 0;
  void *record = nullptr;
  ASSERT_EQ(DigestLib_DiskCheck(digest_, data_, 0, nullptr, nullptr, &mismatches, &record), 0u);
  ASSERT_EQ(mismatches, 1u);
  auto *list = static_cast<DigestLibMismatchList *>(record);
  EXPECT_EQ(list->entries[0].sector, 3u * 16384 + 8);
  // The record holds hashes as text: 20 bytes in hexadecimal are 40 characters.
  EXPECT_EQ(strlen(list->entries[0].stored), 40u);
  EXPECT_STRNE(list->entries[0].stored, list->entries[0].computed);
  DigestLib_FreeMismatchList(record);
}

// A digest whose content ID differs from the data disk's may describe other data. The open still
// succeeds, but it takes over the disk's ID and drops the hashes, and a recompute restores them.
TEST_F(DigestDisk, ContentIdMismatchRebuildsWithEveryHashInvalid) {
  ASSERT_NO_FATAL_FAILURE(Compute());
  ASSERT_NO_FATAL_FAILURE(Reopen());
  // XOR with a value other than zero is sure to change the ID, whatever it was.
  ASSERT_NO_FATAL_FAILURE(PatchStoredHeader([](DigestLibFileHeader *h) { h->cid ^= 0x5A5A; }));
  ASSERT_NO_FATAL_FAILURE(Reopen());
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_GetInfo(data_, &info)), 0u);
  DigestLibFileHeader h;
  DigestLib_FileGetHeader(digest_, &h);
  EXPECT_EQ(h.cid, info->contentID);
  DivuVov_FreeInfo(info);
  EXPECT_EQ(ValidHashes(), 0u);
  EXPECT_TRUE(DigestLib_FileNeedRecompute(digest_));
  std::vector<uint8_t> hash;
  EXPECT_FALSE(Lookup(0, &hash)) << "an invalid hash is never handed out";

  ASSERT_EQ(DigestLib_FileRecompute(digest_, nullptr, nullptr), DIGESTLIB_SUCCESS);
  EXPECT_EQ(ValidHashes(), 10240u);
  ASSERT_TRUE(Lookup(3 * 16384 + 8, &hash));
  EXPECT_EQ(hash, Sha1(block0_.data(), 4096));
}

// Builds by hand the on-disk state of an interrupted write: a journal bit set and the header not
// marked complete. The next open has to drop the hashes of that chunk and keep the rest.
TEST_F(DigestDisk, JournalLeftByAKilledWriterInvalidatesItsChunks) {
  ASSERT_NO_FATAL_FAILURE(Compute());
  ASSERT_NO_FATAL_FAILURE(Reopen());
  /* What a process killed while chunk 3 was being written leaves behind. */
  DigestLibFileHeader h;
  DigestLib_FileGetHeader(digest_, &h);
  std::vector<uint8_t> journal(512, 0);
  // A journal bit stands for one chunk, lowest bit first, so chunk 3 is the value 8 in byte 0.
  journal[0] = 1u << 3;
  DiskHandle *disk = DigestLib_FileGetDiskHandle(digest_);
  ASSERT_EQ(Code(DivuVov_Write(disk, h.journalStart, 1, journal.data(), nullptr, nullptr)), 0u);
  ASSERT_NO_FATAL_FAILURE(PatchStoredHeader([](DigestLibFileHeader *hh) { hh->valid = 0; }));
  // Freed and not closed: the sync that belongs to a close marks the header complete, which would
  // undo the state just staged.
  DigestLib_FileFree(digest_);
  digest_ = nullptr;

  ASSERT_EQ(DigestLib_FileOpen(digestPath_.c_str(), data_, 0, &digest_), DIGESTLIB_SUCCESS);
  // One chunk of 16384 sectors has 2048 blocks, which leaves 8192 valid hashes.
  EXPECT_EQ(ValidHashes(), 10240u - 2048u);
  std::vector<uint8_t> hash;
  EXPECT_TRUE(Lookup(0, &hash));
  EXPECT_FALSE(Lookup(3 * 16384 + 8, &hash));
  // The handle is fetched again because the earlier one belonged to the digest that was freed. If
  // the journal were not cleared, a later open would drop the recomputed hashes of the chunk once
  // more.
  ASSERT_EQ(Code(DivuVov_Read(disk = DigestLib_FileGetDiskHandle(digest_), h.journalStart, 1,
                              journal.data(), nullptr, nullptr)),
            0u);
  EXPECT_EQ(journal[0], 0) << "the processed journal is cleared on disk";
  ASSERT_EQ(DigestLib_FileRecompute(digest_, nullptr, nullptr), DIGESTLIB_SUCCESS);
  EXPECT_TRUE(Lookup(3 * 16384 + 8, &hash));
  ASSERT_NO_FATAL_FAILURE(Reopen());
  EXPECT_FALSE(DigestLib_FileNeedRecompute(digest_));
}

// The lookup sorts the caller's sector array in place, so a caller must not match the results to
// the order it passed in.
TEST_F(DigestDisk, HashLookupRules) {
  ASSERT_NO_FATAL_FAILURE(Compute());
  std::vector<uint8_t> hashes(3 * 20, 0xEE);
  // Preset to all ones, so the expected 7 shows that the call sets the three low bits and clears
  // the others.
  uint32_t found = 0xFFFFFFFF;
  /* Unsorted in, sorted out: slots follow the sorted order. */
  uint64_t sectors[] = {3 * 16384 + 8, 0, 16};
  ASSERT_EQ(DigestLib_FileGetHashByOffset(digest_, 3, sectors, &found, 32, hashes.data()), 0u);
  EXPECT_EQ(sectors[0], 0u);
  EXPECT_EQ(sectors[2], 3u * 16384 + 8);
  EXPECT_EQ(found, 7u);
  EXPECT_EQ(std::vector<uint8_t>(hashes.begin(), hashes.begin() + 20), Sha1(block0_.data(), 4096));

  struct Case {
    const char *name;
    uint64_t sector;
    // How many bits the caller's found map holds. It has to cover the sectors asked, so 0 is too
    // few even for one.
    uint32_t bits;
    uint32_t result;
  } cases[] = {
      {"not on a block boundary", 4, 32, DIGESTLIB_INVALID},
      {"beyond the end", kCapacity, 32, DIGESTLIB_INVALID},
      {"too few found bits", 0, 0, DIGESTLIB_INVALID},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t sector = c.sector;
    EXPECT_EQ(DigestLib_FileGetHashByOffset(digest_, 1, &sector, &found, c.bits, hashes.data()),
              c.result);
  }
}

// With skip63 the blocks are counted from sector 63, so the first one covers sectors 63 to 70. The
// write places the known data exactly there.
TEST_F(DigestDisk, SkippedSectorsAreLeftOutOfTheDigest) {
  ASSERT_EQ(Code(DivuVov_Write(data_, 63, 16, block0_.data(), nullptr, nullptr)), 0u);
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_GetInfo(data_, &info)), 0u);
  DigestLibParams params;
  DigestLib_SetDefaultParams(&params);
  params.skip63 = 1;
  ASSERT_EQ(DigestLib_FileInit(digestPath_.c_str(), &params, info->capacity, info->contentID, true,
                               0, data_, &digest_),
            DIGESTLIB_SUCCESS);
  DivuVov_FreeInfo(info);
  uint32_t chunks = 1;
  ASSERT_EQ(DigestLib_FileProcessLink(digest_, nullptr, nullptr, true, 0, 1, &chunks), 0u);
  std::vector<uint8_t> hashes(2 * 20, 0xEE);
  // Sector 0 lies outside the digest but is no error: its bit stays clear, and the hash of sector
  // 63 still goes to the second slot, giving a found map of 2.
  uint64_t sectors[] = {0, 63};
  uint32_t found = 0;
  ASSERT_EQ(DigestLib_FileGetHashByOffset(digest_, 2, sectors, &found, 32, hashes.data()), 0u);
  EXPECT_EQ(found, 2u) << "sector 0 lies below the start";
  EXPECT_EQ(hashes[0], 0xEE) << "its slot is left as it was";
  EXPECT_EQ(std::vector<uint8_t>(hashes.begin() + 20, hashes.end()), Sha1(block0_.data(), 4096));
}

/* The journal and hash bitmaps as the digest disk holds them. */
std::vector<uint8_t> StoredBitmaps(DigestLibFile *digest) {
  // The positions come from the header, but the contents are read from the disk, because the tests
  // want what a later open would see and not what is held in memory. The journal comes first in
  // the result, then the hash bitmap.
  DigestLibFileHeader h;
  DigestLib_FileGetHeader(digest, &h);
  std::vector<uint8_t> journal(h.journalSectors * 512);
  std::vector<uint8_t> hashBits(h.hashBitmapSectors * 512);
  DiskHandle *disk = DigestLib_FileGetDiskHandle(digest);
  EXPECT_EQ(
      Code(DivuVov_Read(disk, h.journalStart, h.journalSectors, journal.data(), nullptr, nullptr)),
      0u);
  EXPECT_EQ(Code(DivuVov_Read(disk, h.hashBitmapStart, h.hashBitmapSectors, hashBits.data(),
                              nullptr, nullptr)),
            0u);
  journal.insert(journal.end(), hashBits.begin(), hashBits.end());
  return journal;
}

// A cancelled walk must not make the stored state claim more than before: the header stays
// incomplete and neither bitmap has changed on disk.
TEST_F(DigestDisk, CancelledHashingLeavesTheHeaderIncompleteAndTheBitmapsAsTheyWere) {
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_GetInfo(data_, &info)), 0u);
  ASSERT_EQ(DigestLib_FileInit(digestPath_.c_str(), nullptr, info->capacity, info->contentID, true,
                               0, data_, &digest_),
            DIGESTLIB_SUCCESS);
  DivuVov_FreeInfo(info);
  const std::vector<uint8_t> before = StoredBitmaps(digest_);
  // All five chunks are to be hashed, so the walk has data to read before and after the point
  // where it is stopped.
  uint32_t chunks = 0x1F;
  // The progress callback cancels by returning false, here at its first call.
  auto stop = [](void *, uint64_t, uint64_t) { return false; };
  EXPECT_EQ(DigestLib_FileProcessLink(digest_, stop, nullptr, true, 0, 1, &chunks),
            DIGESTLIB_CANCELLED);
  std::vector<uint8_t> raw(DIGESTLIB_HEADER_BYTES);
  ASSERT_EQ(
      Code(DivuVov_Read(DigestLib_FileGetDiskHandle(digest_), 0, 8, raw.data(), nullptr, nullptr)),
      0u);
  // Byte 23 is the header's valid flag, the one DigestLib_HeaderEncode writes as 1 for a complete
  // digest.
  EXPECT_EQ(raw[23], 0);
  EXPECT_TRUE(StoredBitmaps(digest_) == before) << "the cancelled walk wrote a bitmap";

  /* What the walk did hash is kept, and right: a hash handed out is the data's. */
  ASSERT_NO_FATAL_FAILURE(Reopen());
  // How far the walk came is left open, so a missing hash is accepted here, but one that is handed
  // out must be right.
  std::vector<uint8_t> hash;
  if (Lookup(0, &hash)) {
    EXPECT_EQ(hash, Sha1(block0_.data(), 4096));
  }
}

// The extents add up to 49152 + 16384 + 16384 = 81920 sectors, the capacity the digest disk was
// sized for. The middle one begins at 3 * 16384, so it is exactly chunk 3 that refuses to be read.
TEST_F(DigestDisk, FailedReadOfAChunkIsAnAsynchronousIOError) {
  /* A data disk whose chunk 3 cannot be read. */
  std::ofstream(dir_ / "refused.plax")
      << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
         "parentCID=ffffffff\ncreateType=\"custom\"\n\n# Extent description\n"
         "RW 49152 ZERO\nNOACCESS 16384 ZERO\nRW 16384 ZERO\n\n#DDB\n\n";
  DivuVov_Close(data_);
  // Cleared before the open, so that TearDown does not close the old handle a second time if the
  // open fails.
  data_ = nullptr;
  ASSERT_EQ(Code(DivuVov_Open((dir_ / "refused.plax").c_str(), OPEN_RDONLY, nullptr, &data_)), 0u);
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_GetInfo(data_, &info)), 0u);
  ASSERT_EQ(info->capacity, kCapacity);
  ASSERT_EQ(DigestLib_FileInit(digestPath_.c_str(), nullptr, info->capacity, info->contentID, true,
                               0, data_, &digest_),
            DIGESTLIB_SUCCESS);
  DivuVov_FreeInfo(info);
  LogCollector log;
  // The map has to name chunk 3: a chunk outside it would get zero hashes without the failing
  // read.
  uint32_t chunks = 1u << 3;
  EXPECT_EQ(DigestLib_FileProcessLink(digest_, nullptr, nullptr, true, 0, 1, &chunks),
            DIGESTLIB_IO);
  EXPECT_TRUE(log.Has("DIGESTLIB-FILE : DigestLibFileProcessBitmap: failed to read: "))
      << log.All();
  EXPECT_TRUE(
      log.Has("DIGESTLIB-FILE : DigestLibFileProcessBitmap: an asynchronous IO error "
              "happened.\n"))
      << log.All();
  EXPECT_EQ(ValidHashes(), 0u) << "nothing of the failed walk counts";
}

// When the digest disk a data disk names is gone, the open fails and also removes the name from
// the data disk, so later opens do not look for it again.
TEST_F(DigestDisk, MissingDigestDiskIsForgottenByTheDataDisk) {
  ASSERT_EQ(Code(DivuVov_DBSet(data_, "digestFilename", "gone-digest.plax")), 0u);
  ASSERT_EQ(Code(DivuVov_DBSet(data_, "digestType", "file")), 0u);
  EXPECT_EQ(DigestLib_FileOpen((dir_ / "gone-digest.plax").c_str(), data_, 0, &digest_),
            DIGESTLIB_FILENOTFOUND);
  // Preset to null because the lookup may fail without touching it. That is also why its result is
  // not checked, and free accepts null.
  char *value = nullptr;
  DivuVov_DBGet(data_, "digestFilename", &value);
  EXPECT_EQ(value, nullptr);
  free(value);
}

// Takes back the mark SetUp made. An existing disk of the right size is not enough; a disk that is
// not marked as a digest could hold somebody's data.
TEST_F(DigestDisk, UnmarkedDigestDiskIsRefused) {
  DiskHandle *disk = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(digestPath_.c_str(), 0, nullptr, &disk)), 0u);
  ASSERT_EQ(Code(DivuVov_DBSet(disk, "isDigest", "false")), 0u);
  DivuVov_Close(disk);
  EXPECT_EQ(DigestLib_FileOpen(digestPath_.c_str(), data_, 0, &digest_), DIGESTLIB_FAILED);
}

}  // namespace

namespace {

// The hashes of one journal chunk have to fill whole sectors. 1 MiB in 64 KiB blocks is 16 hashes:
// 16 * 20 = 320 bytes is refused with SHA-1, 16 * 32 = 512 is accepted with SHA-256. 1 MiB in 4
// KiB blocks is 256 hashes or 5120 bytes, 10 sectors. Coverages of 1.5 and 3 MiB are refused too,
// as are a block size of zero, one of 12 KiB and one larger than the chunk.
TEST(DigestEnable, ParameterValidation) {
  struct Case {
    const char *name;
    uint32_t coverage;
    uint32_t blockSize;
    uint8_t algorithm;
    bool valid;
  } cases[] = {
      {"defaults", 0x800000, 4096, 1, true},
      {"4 KiB blocks, 1 MiB journal, SHA-1: 10 sectors per chunk", 0x100000, 4096, 1, true},
      {"64 KiB blocks, 1 MiB journal, SHA-1: 320 bytes per chunk", 0x100000, 65536, 1, false},
      {"64 KiB blocks, 1 MiB journal, SHA-256", 0x100000, 65536, 2, true},
      {"unknown algorithm", 0x800000, 4096, 3, false},
      {"journal not whole MiB", 0x180000, 4096, 1, false},
      {"journal 3 MiB", 0x300000, 4096, 1, false},
      {"block size zero", 0x800000, 0, 1, false},
      {"block size 12 KiB", 0x800000, 12288, 1, false},
      {"block larger than the journal chunk", 0x100000, 0x200000, 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DigestLibParams params;
    DigestLib_SetDefaultParams(&params);
    params.journalCoverage = c.coverage;
    params.blockSize = c.blockSize;
    params.algorithm = c.algorithm;
    EXPECT_EQ(DivuVovVerifyDigestOptions("test", &params), c.valid);
  }
}

// A 20 MiB sparse disk without a digest, for the calls that work by path and find the digest disk
// themselves. It has 20 * 256 = 5120 blocks in three chunks, the last one half as long as the
// others.
class DigestEnableDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("DIGEST_LOG") != nullptr) {
      TestLogToStderr();
    }
    ASSERT_TRUE(DivuVov_Init());
    ASSERT_EQ(Code(TestCreateDisk(path_, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 20 * 2048)), 0u);
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), 0u);
    std::vector<uint8_t> data(4096, 0x5C);
    // Sector 18432 lies in chunk 1. The clone test looks this block up again and expects the hash
    // of 4096 bytes 0x5C.
    ASSERT_EQ(Code(DivuVov_Write(handle, 9 * 2048, 8, data.data(), nullptr, nullptr)), 0u);
    DivuVov_Close(handle);
  }
  void TearDown() override { DivuVov_Exit(); }

  // Declared before path_, whose initialiser needs it.
  TempDir dir_;
  std::string path_ = dir_ / "disk.plax";
};

// Enabling creates the digest disk beside the data disk, with "-digest" before the extension, and
// hashes the whole disk. The calls after that show how enable and recompute treat a digest that is
// already there.
TEST_F(DigestEnableDisk, EnableMakesADigestThatOpensWithTheDisk) {
  ASSERT_EQ(Code(DivuVov_DigestEnable(path_.c_str(), nullptr, nullptr, nullptr)), 0u);
  EXPECT_TRUE(Exists(dir_ / "disk-digest.plax"));
  EXPECT_EQ(ValidOf(path_), 20u * 256);
  uint32_t mismatches = 99;
  void *record = nullptr;
  ASSERT_EQ(
      Code(DivuVov_DigestCheck(path_.c_str(), nullptr, 0, nullptr, nullptr, &mismatches, &record)),
      0u);
  EXPECT_EQ(mismatches, 0u);
  DigestLib_FreeMismatchList(record);
  bool need = true;
  ASSERT_EQ(Code(DivuVov_DigestNeedRecompute(path_.c_str(), nullptr, &need)), 0u);
  EXPECT_FALSE(need);

  // A second full enable is refused, while the variant that computes nothing accepts the existing
  // digest. Neither that nor either form of recompute may cost a hash.
  EXPECT_EQ(Code(DivuVov_DigestEnable(path_.c_str(), nullptr, nullptr, nullptr)),
            DIVUVOV_FILEEXISTS);
  EXPECT_EQ(Code(DivuVov_DigestEnableNoCompute(path_.c_str(), nullptr, nullptr, nullptr)), 0u);
  EXPECT_EQ(Code(DivuVov_DigestRecomputeEx(path_.c_str(), nullptr, nullptr, nullptr, false)), 0u);
  EXPECT_EQ(Code(DivuVov_DigestRecomputeEx(path_.c_str(), nullptr, nullptr, nullptr, true)), 0u);
  EXPECT_EQ(ValidOf(path_), 20u * 256);
}

/* A write through a disk with a digest marks its chunk stale on disk before the data lands: the
 * chunk's hashes are invalid afterwards whether the writer closed the disk or was killed. */
TEST_F(DigestEnableDisk, WriteMarksTheJournalAndTheNextOpenHonoursIt) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "writer killed" : "writer closed");
    // Needs a disk without a digest, since enabling twice fails. The disable at the end of the
    // round provides that for the second one.
    ASSERT_EQ(Code(DivuVov_DigestEnable(path_.c_str(), nullptr, nullptr, nullptr)), 0u);
    ASSERT_EQ(ValidOf(path_), 20u * 256);
    std::vector<uint8_t> data(4096, 0xA7);
    // The write happens in a child process so that the writer can vanish with the disk open. The
    // parent holds no handle on the disk meanwhile.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DiskHandle *handle = nullptr;
      // Sector 16424 is in the second of the three chunks. In the second round the block already
      // holds these bytes, and the chunk loses its hashes all the same, because the write is
      // marked without comparing the data.
      if (DivuVov_IsFailure(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)) ||
          DivuVov_IsFailure(DivuVov_Write(handle, 16384 + 40, 8, data.data(), nullptr, nullptr))) {
        _exit(2);
      }
      // Skipping the close plays the kill: _exit runs no destructors, so nothing is flushed or
      // marked as closed. It also keeps the child from running the rest of the test and from
      // cleaning up the parent's temporary directory.
      if (!killed) {
        DivuVov_Close(handle);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Exit code 2 means that the open or the write failed in the child; the checks below would
    // then say nothing about the journal.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (killed) {
      /* The killed writer left both sparse disks to be repaired, the digest disk with the data
       * disk. */
      DiskHandle *repaired = nullptr;
      ASSERT_EQ(
          Code(DivuVov_Open(path_.c_str(), OPEN_CHECK | OPEN_FORCE_REPAIR, nullptr, &repaired)),
          0u);
      void *raw = nullptr;
      EXPECT_EQ(Code(DivuVov_DigestGetInfo(repaired, nullptr, &raw)), 0u);
      EXPECT_NE(raw, nullptr) << "the digest disk opens along";
      DigestLib_FreeInfo(raw);
      DivuVov_Close(repaired);
    }

    /* Chunk 2 of 3 (8 MiB chunks, 2048 blocks each) lost its hashes, the others kept theirs. */
    EXPECT_EQ(ValidOf(path_), 20u * 256 - 2048);
    uint32_t mismatches = 99;
    void *record = nullptr;
    ASSERT_EQ(Code(DivuVov_DigestCheck(path_.c_str(), nullptr, 0, nullptr, nullptr, &mismatches,
                                       &record)),
              0u);
    // The check compares valid hashes only, so the stale chunk is passed over and not reported as
    // a mismatch.
    EXPECT_EQ(mismatches, 0u) << "no stale hash is taken for a valid one";
    DigestLib_FreeMismatchList(record);
    bool need = false;
    ASSERT_EQ(Code(DivuVov_DigestNeedRecompute(path_.c_str(), nullptr, &need)), 0u);
    EXPECT_TRUE(need);
    ASSERT_EQ(Code(DivuVov_DigestRecomputeEx(path_.c_str(), nullptr, nullptr, nullptr, false)), 0u);
    EXPECT_EQ(ValidOf(path_), 20u * 256);

    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), 0u);
    uint64_t sector = 16384 + 40;
    uint32_t length = 0;
    uint8_t *hashes = nullptr;
    ASSERT_EQ(Code(DivuVov_DigestGetHashByOffset(handle, 1, &sector, &length, &hashes, nullptr)),
              0u);
    // The length is that of a single hash. The buffer comes from the library and is released with
    // free.
    ASSERT_EQ(length, 20u);
    EXPECT_EQ(std::vector<uint8_t>(hashes, hashes + 20), Sha1(data.data(), data.size()));
    free(hashes);
    DivuVov_Close(handle);
    ASSERT_EQ(Code(DivuVov_DigestDisable(path_.c_str(), nullptr)), 0u);
  }
}

/* A child of a disk with a digest gets a digest child that starts from the parent's hashes; what
 * the child writes loses its hashes until a recompute, and a child digest that no longer belongs
 * to its disk is made again from its parent's. */
TEST_F(DigestEnableDisk, ChildDigestStartsFromTheParentsHashes) {
  // The digest has to exist before the child is made, because the child's digest disk is created
  // along with the child.
  ASSERT_EQ(Code(DivuVov_DigestEnable(path_.c_str(), nullptr, nullptr, nullptr)), 0u);
  const std::string child = dir_ / "child.plax";
  ASSERT_EQ(Code(TestCreateChild(path_, child)), 0u);
  EXPECT_TRUE(Exists(dir_ / "child-digest.plax"));
  EXPECT_EQ(ValidOf(child), 20u * 256);

  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(child.c_str(), 0, nullptr, &handle)), 0u);
  std::vector<uint8_t> data(4096, 0x3C);
  // Sectors 8 to 15 are one block, but the journal works in chunks, so all 2048 hashes of chunk 0
  // are lost: 3072 remain.
  ASSERT_EQ(Code(DivuVov_Write(handle, 8, 8, data.data(), nullptr, nullptr)), 0u);
  DivuVov_Close(handle);
  EXPECT_EQ(ValidOf(child), 20u * 256 - 2048);
  EXPECT_EQ(ValidOf(path_), 20u * 256) << "the parent's digest is not touched";
  EXPECT_EQ(MismatchesOf(child), 0u);
  ASSERT_EQ(Code(DivuVov_DigestRecomputeEx(child.c_str(), nullptr, nullptr, nullptr, false)), 0u);
  EXPECT_EQ(ValidOf(child), 20u * 256);
  EXPECT_EQ(MismatchesOf(child), 0u);
  EXPECT_EQ(MismatchesOf(path_), 0u);

  /* A child digest under another content ID: rebuilt from the parent's, the child's chunk
   * invalid again. */
  ASSERT_EQ(Code(DivuVov_Open((dir_ / "child-digest.plax").c_str(), 0, nullptr, &handle)), 0u);
  std::vector<uint8_t> raw(DIGESTLIB_HEADER_BYTES);
  ASSERT_EQ(Code(DivuVov_Read(handle, 0, 8, raw.data(), nullptr, nullptr)), 0u);
  // Byte 16 is the lowest byte of the stored content ID, so this one change makes the digest look
  // as if it belonged to other data.
  raw[16] ^= 0x5A;
  ASSERT_EQ(Code(DivuVov_Write(handle, 0, 8, raw.data(), nullptr, nullptr)), 0u);
  DivuVov_Close(handle);
  if (getenv("DIGEST_LOG") != nullptr) {
    TestLogToStderr();
  }
  // The recompute above had brought the count to 5120. The rebuild takes over the parent's hashes,
  // which do not hold for the chunk the child has written, hence 3072 again.
  EXPECT_EQ(ValidOf(child), 20u * 256 - 2048);
  EXPECT_EQ(MismatchesOf(child), 0u);
}

/* A stand-alone clone takes a copy of the digest along, which the full check finds right. */
TEST_F(DigestEnableDisk, CloneCarriesTheDigest) {
  // The two create types show that the digest comes along whatever the format of the clone.
  ASSERT_EQ(Code(DivuVov_DigestEnable(path_.c_str(), nullptr, nullptr, nullptr)), 0u);
  struct Case {
    const char *name;
    uint32_t createType;
  } cases[] = {
      {"sparse", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE},
      {"flat", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clone = dir_ / (std::string("clone-") + c.name + ".plax");
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), 0u);
    uint32_t adapter = 0;
    // The clone keeps the source's adapter type, which the create parameters ask for.
    ASSERT_EQ(Code(DivuVov_GetAdapterType(handle, &adapter)), 0u);
    DivuVovCreateParam param;
    ASSERT_EQ(Code(DivuVov_InitCloneCreateParam(handle, 2, clone.c_str(), adapter, c.createType, 1,
                                                nullptr, &param)),
              0u);
    ASSERT_EQ(Code(DivuVov_Clone(handle, &param, nullptr, nullptr)), 0u);
    DivuVov_Close(handle);
    EXPECT_TRUE(Exists(dir_ / (std::string("clone-") + c.name + "-digest.plax")));
    EXPECT_EQ(ValidOf(clone), 20u * 256);
    EXPECT_EQ(MismatchesOf(clone), 0u);
    ASSERT_EQ(Code(DivuVov_Open(clone.c_str(), 0, nullptr, &handle)), 0u);
    // The block written in SetUp, looked up through the clone: the copied digest has to give the
    // hash of real data, not just a full count.
    uint64_t sector = 9 * 2048;
    uint32_t length = 0;
    uint8_t *hashes = nullptr;
    ASSERT_EQ(Code(DivuVov_DigestGetHashByOffset(handle, 1, &sector, &length, &hashes, nullptr)),
              0u);
    std::vector<uint8_t> data(4096, 0x5C);
    EXPECT_EQ(std::vector<uint8_t>(hashes, hashes + 20), Sha1(data.data(), data.size()));
    free(hashes);
    DivuVov_Close(handle);
  }
  EXPECT_EQ(ValidOf(path_), 20u * 256) << "the source keeps its own digest";
}

/* A downward combine of a child into its parent combines their digest disks alike: the parent
 * then holds the child's data and a digest that the full check finds right. */
TEST_F(DigestEnableDisk, CombineCarriesTheChildsDigestIntoTheParent) {
  // Both disks need a digest for the combine to have two digest disks to join, so this comes
  // before the child is made.
  ASSERT_EQ(Code(DivuVov_DigestEnable(path_.c_str(), nullptr, nullptr, nullptr)), 0u);
  const std::string child = dir_ / "child.plax";
  ASSERT_EQ(Code(TestCreateChild(path_, child)), 0u);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(child.c_str(), 0, nullptr, &handle)), 0u);
  std::vector<uint8_t> data(4096, 0x3C);
  ASSERT_EQ(Code(DivuVov_Write(handle, 8, 8, data.data(), nullptr, nullptr)), 0u);
  DivuVov_Close(handle);
  // The child's write left chunk 0 without hashes. They are computed again first, so that the
  // parent can be expected to end up with a full set.
  ASSERT_EQ(Code(DivuVov_DigestRecomputeEx(child.c_str(), nullptr, nullptr, nullptr, false)), 0u);

  ASSERT_EQ(
      Code(DivuVov_Open(child.c_str(), OPEN_PARENT | OPEN_PARENTS_WRITABLE, nullptr, &handle)), 0u);
  // Passing completion callbacks asks for an asynchronous combine. It is refused before anything
  // has changed, so the same handle can be used for the synchronous call that follows.
  EXPECT_EQ(Code(DivuVovCombine(
                handle, 0, 2, nullptr, nullptr, [](void *, DivuVovError) {}, nullptr,
                [](void *, DivuVovError) {}, nullptr, 0, true)),
            DIVUVOV_NOTSUPPORTED)
      << "a digest disk is combined only synchronously";
  // Null callbacks make the call synchronous: it has finished when it returns, and the handle can
  // be closed at once.
  ASSERT_EQ(Code(DivuVovCombine(handle, 0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                0, true)),
            0u);
  DivuVov_Close(handle);

  EXPECT_EQ(ValidOf(path_), 20u * 256);
  EXPECT_EQ(MismatchesOf(path_), 0u);
  ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), 0u);
  // The block was written in the child only, so the parent can have its hash from the combine
  // alone.
  uint64_t sector = 8;
  uint32_t length = 0;
  uint8_t *hashes = nullptr;
  ASSERT_EQ(Code(DivuVov_DigestGetHashByOffset(handle, 1, &sector, &length, &hashes, nullptr)), 0u);
  EXPECT_EQ(std::vector<uint8_t>(hashes, hashes + 20), Sha1(data.data(), data.size()))
      << "the parent's digest now hashes the child's data";
  free(hashes);
  DivuVov_Close(handle);
}

/* Enabling the digest of a child made without one gives each link a digest disk, the child's a
 * child of the parent's; a base that has one keeps it. */
TEST_F(DigestEnableDisk, EnableOnAChainDigestsEveryLink) {
  // The rounds differ in whether the base has a digest before the child gets one; the outcome must
  // be the same.
  for (bool baseHasDigest : {false, true}) {
    SCOPED_TRACE(baseHasDigest ? "base keeps its digest" : "no digest yet");
    // Each round gets its own directory and disks, since the second needs a base that has not been
    // through the first.
    TempDir dir;
    const std::string base = dir / "base.plax";
    const std::string child = dir / "child.plax";
    ASSERT_EQ(Code(TestCreateDisk(base, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 20 * 2048)), 0u);
    DiskHandle *handle = nullptr;
    std::vector<uint8_t> data(4096, 0x11);
    ASSERT_EQ(Code(DivuVov_Open(base.c_str(), 0, nullptr, &handle)), 0u);
    ASSERT_EQ(Code(DivuVov_Write(handle, 0, 8, data.data(), nullptr, nullptr)), 0u);
    DivuVov_Close(handle);
    if (baseHasDigest) {
      ASSERT_EQ(Code(DivuVov_DigestEnable(base.c_str(), nullptr, nullptr, nullptr)), 0u);
    }
    /* A child without a digest child, as a linked clone of a shared base is made. */
    ASSERT_EQ(Code(DivuVov_Open(base.c_str(), OPEN_NOIO | OPEN_RDONLY, nullptr, &handle)), 0u);
    DivuVovCreateParam param;
    ASSERT_EQ(Code(DivuVov_InitChildCreateParam(handle, child.c_str(), &param)), 0u);
    // Needed for the second round, where the base has a digest: without the flag the new child
    // would get a digest child at once and there would be nothing left to enable.
    param.createFlags |= DIVUVOV_CREATE_NO_DIGEST_CHILD;
    ASSERT_EQ(Code(DivuVov_CreateChild(handle, &param, nullptr, nullptr)), 0u);
    DivuVov_Close(handle);
    std::vector<uint8_t> childData(4096, 0x22);
    ASSERT_EQ(Code(DivuVov_Open(child.c_str(), OPEN_PARENT, nullptr, &handle)), 0u);
    // Sector 34816 lies in chunk 2, while the base's data is in chunk 0, so the two hashes checked
    // later come from different links.
    ASSERT_EQ(Code(DivuVov_Write(handle, 17 * 2048, 8, childData.data(), nullptr, nullptr)), 0u);
    DivuVov_Close(handle);

    ASSERT_EQ(Code(DivuVov_DigestEnable(child.c_str(), nullptr, nullptr, nullptr)), 0u);
    EXPECT_TRUE(Exists(dir / "base-digest.plax"));
    EXPECT_TRUE(Exists(dir / "child-digest.plax"));
    EXPECT_EQ(ValidOf(child), 20u * 256);
    EXPECT_EQ(MismatchesOf(child), 0u);
    EXPECT_EQ(MismatchesOf(base), 0u);
    ASSERT_EQ(Code(DivuVov_Open(child.c_str(), OPEN_PARENT, nullptr, &handle)), 0u);
    // The sectors are in ascending order already, so the sort in the lookup keeps them and the
    // first hash belongs to sector 0.
    uint64_t sectors[] = {0, 17 * 2048};
    uint32_t length = 0;
    uint8_t *hashes = nullptr;
    ASSERT_EQ(Code(DivuVov_DigestGetHashByOffset(handle, 2, sectors, &length, &hashes, nullptr)),
              0u);
    EXPECT_EQ(std::vector<uint8_t>(hashes, hashes + 20), Sha1(data.data(), data.size()));
    EXPECT_EQ(std::vector<uint8_t>(hashes + 20, hashes + 40),
              Sha1(childData.data(), childData.size()));
    free(hashes);
    DivuVov_Close(handle);

    // The third argument extends the disable to the whole chain and not just the link that was
    // named.
    ASSERT_EQ(Code(DivuVov_DigestDisable(child.c_str(), nullptr, true)), 0u);
    EXPECT_FALSE(Exists(dir / "child-digest.plax"));
    EXPECT_FALSE(Exists(dir / "base-digest.plax")) << "every link's digest goes";
  }
}

// Writes the digest's header and bitmaps to another disk under a content ID given by the caller.
// The open digest must not pick up that ID, or it would no longer match its own data disk.
TEST_F(DigestDisk, MetadataCopyGoesToTheTargetUnderItsContentID) {
  ASSERT_NO_FATAL_FAILURE(Compute());
  const std::string target = dir_ / "target.plax";
  // 1024 sectors are enough because just the part in front of the hash array is written; the
  // hashes themselves are not copied.
  ASSERT_EQ(Code(TestCreateDisk(target, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 1024)), 0u);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(target.c_str(), 0, nullptr, &handle)), 0u);
  ASSERT_EQ(DigestLib_FlushMetaDataToDisk(0x1234, handle, digest_, kCapacity), DIGESTLIB_SUCCESS);
  DigestLibFileHeader own;
  DigestLib_FileGetHeader(digest_, &own);
  // Sized to end where the hash array begins, so the buffer holds header, journal and bitmap.
  std::vector<uint8_t> raw(own.hashArrayStart * 512);
  ASSERT_EQ(Code(DivuVov_Read(handle, 0, own.hashArrayStart, raw.data(), nullptr, nullptr)), 0u);
  DivuVov_Close(handle);
  DigestLibFileHeader copied;
  DigestLib_HeaderDecode(raw.data(), &copied);
  EXPECT_EQ(copied.cid, 0x1234u);
  EXPECT_NE(own.cid, 0x1234u) << "the open digest keeps its own";
  EXPECT_EQ(copied.hashArrayStart, own.hashArrayStart);
  EXPECT_EQ(copied.blockCount, own.blockCount);
  /* The hash bitmap came along: every block of the computed digest is valid. */
  EXPECT_EQ(raw[own.hashBitmapStart * 512], 0xFF);
}

/* Attach: a new digest disk (option 4), or an existing one under another name taken to the
 * standard name (option 1); options that make no sense change nothing. */
TEST_F(DigestEnableDisk, AttachCreatesOrTakesADigestDisk) {
  // Combinations that have to be refused before any disk is touched. Option 4 creates a digest
  // disk, option 1 takes an existing one and needs its path, and 5 counts as the second kind once
  // no path is given.
  struct Refused {
    const char *name;
    bool withPath;
    uint32_t options;
  } refused[] = {
      {"no option", true, 0},
      {"no digest path without create", false, 1},
      {"create together with another bit and no path", false, 5},
  };
  for (const Refused &c : refused) {
    SCOPED_TRACE(c.name);
    std::string spare = dir_ / "spare.plax";
    EXPECT_EQ(Code(DivuVov_DigestDiskAttach(path_.c_str(), c.withPath ? spare.c_str() : nullptr,
                                            nullptr, c.options)),
              DIVUVOV_INVAL);
  }
  EXPECT_FALSE(Exists(dir_ / "disk-digest.plax"));

  // The create option does no hashing: the digest starts without a valid hash, and a recompute has
  // to follow.
  ASSERT_EQ(Code(DivuVov_DigestDiskAttach(path_.c_str(), nullptr, nullptr, 4)), 0u);
  EXPECT_TRUE(Exists(dir_ / "disk-digest.plax"));
  EXPECT_EQ(ValidOf(path_), 0u) << "a new digest has no hashes yet";
  ASSERT_EQ(Code(DivuVov_DigestRecomputeEx(path_.c_str(), nullptr, nullptr, nullptr, false)), 0u);
  EXPECT_EQ(ValidOf(path_), 20u * 256);

  /* The digest disk under another name, no longer named by the disk. */
  const std::string spare = dir_ / "spare.plax";
  // Moves the file behind the library's back, so the data disk still names the old digest. The two
  // entries removed below are that reference; while they stand the disk counts as having a digest,
  // and option 1 would be refused.
  ASSERT_EQ(rename((dir_ / "disk-digest.plax").c_str(), spare.c_str()), 0);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), OPEN_NOIO, nullptr, &handle)), 0u);
  ASSERT_EQ(Code(DivuVov_DBRemove(handle, "digestFilename")), 0u);
  ASSERT_EQ(Code(DivuVov_DBRemove(handle, "digestType")), 0u);
  DivuVov_Close(handle);
  ASSERT_EQ(Code(DivuVov_DigestDiskAttach(path_.c_str(), spare.c_str(), nullptr, 1)), 0u);
  // The file was taken over under the standard name and not copied, so the spare path is gone.
  EXPECT_FALSE(Exists(spare));
  EXPECT_EQ(ValidOf(path_), 20u * 256) << "the digest made for this disk keeps its hashes";
  EXPECT_EQ(MismatchesOf(path_), 0u);
  EXPECT_EQ(Code(DivuVov_DigestDiskAttach(path_.c_str(), (dir_ / "disk-digest.plax").c_str(),
                                          nullptr, 1)),
            DIVUVOV_INVAL)
      << "a disk that has a digest refuses another with option 1";
}

/* A renamed disk takes its digest along under its new name; a child reparented onto it points
 * its digest at the moved parent digest, and both still check out. */
TEST_F(DigestEnableDisk, RenameAndReparentCarryTheDigests) {
  // The child is created while the base still has its old name, so after the rename it points at a
  // parent that is no longer there, and so does its digest.
  ASSERT_EQ(Code(DivuVov_DigestEnable(path_.c_str(), nullptr, nullptr, nullptr)), 0u);
  const std::string child = dir_ / "child.plax";
  ASSERT_EQ(Code(TestCreateChild(path_, child)), 0u);
  const std::string moved = dir_ / "moved.plax";
  ASSERT_EQ(Code(DivuVov_Rename(path_.c_str(), moved.c_str(), nullptr)), 0u);
  EXPECT_FALSE(Exists(dir_ / "disk-digest.plax"));
  EXPECT_TRUE(Exists(dir_ / "moved-digest.plax"));
  EXPECT_EQ(ValidOf(moved), 20u * 256);
  EXPECT_EQ(MismatchesOf(moved), 0u);

  // Reparenting repairs both references in one call. The child's content has not changed, so its
  // digest must keep its full count.
  ASSERT_EQ(Code(DivuVov_Reparent(child.c_str(), moved.c_str(), nullptr)), 0u);
  EXPECT_EQ(ValidOf(child), 20u * 256);
  EXPECT_EQ(MismatchesOf(child), 0u);
}

/* A child opened alone and attached to its open parent: the joined handle has the child's
 * digest over the parent's. */
TEST_F(DigestEnableDisk, AttachJoinsTheDigestDisksToo) {
  // The parent is opened read-only and the child on its own; the attach has to join the digest
  // disks along with the data disks.
  ASSERT_EQ(Code(DivuVov_DigestEnable(path_.c_str(), nullptr, nullptr, nullptr)), 0u);
  const std::string child = dir_ / "child.plax";
  ASSERT_EQ(Code(TestCreateChild(path_, child)), 0u);
  DiskHandle *parent = nullptr;
  DiskHandle *top = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), OPEN_RDONLY, nullptr, &parent)), 0u);
  ASSERT_EQ(Code(DivuVov_Open(child.c_str(), 0, nullptr, &top)), 0u);
  ASSERT_EQ(Code(DivuVov_Attach(parent, top)), 0u);
  std::vector<uint8_t> data(4096, 0x77);
  // Sector 16 is in chunk 0. The write goes through the joined handle and has to be recorded in
  // the child's digest: it drops to 3072 hashes while the parent's stays at 5120.
  ASSERT_EQ(Code(DivuVov_Write(top, 16, 8, data.data(), nullptr, nullptr)), 0u);
  void *raw = nullptr;
  ASSERT_EQ(Code(DivuVov_DigestGetInfo(top, nullptr, &raw)), 0u);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(static_cast<DigestLibInfo *>(raw)->validHashes, 20u * 256 - 2048);
  DigestLib_FreeInfo(raw);
  // After the attach the parent belongs to the joined handle, so only the top one is closed.
  ASSERT_EQ(Code(DivuVov_Close(top)), 0u);
  EXPECT_EQ(MismatchesOf(child), 0u);
  EXPECT_EQ(ValidOf(path_), 20u * 256);
}

// These parameters give 320 bytes of SHA-1 hashes per journal chunk, less than a sector. They have
// to be checked before the digest disk is created, so that no file is left behind.
TEST_F(DigestEnableDisk, BadParametersCreateNothing) {
  DigestLibParams params;
  DigestLib_SetDefaultParams(&params);
  params.blockSize = 65536;
  params.journalCoverage = 0x100000;
  EXPECT_EQ(Code(DivuVov_DigestEnableWithParams(path_.c_str(), nullptr, nullptr, nullptr, &params)),
            DIVUVOV_INVAL);
  EXPECT_FALSE(Exists(dir_ / "disk-digest.plax"));
}

// Recompute does not create a missing digest; it reports an error and leaves that to the enable
// calls.
TEST_F(DigestEnableDisk, RecomputeWithoutDigestFails) {
  EXPECT_EQ(Code(DivuVov_DigestRecomputeEx(path_.c_str(), nullptr, nullptr, nullptr, false)),
            DIVUVOV_DIGEST);
}

}  // namespace

namespace {

/* Hash writes that hit the file size limit fail the hashing, and no hash is claimed valid. */
TEST_F(DigestDisk, FailedHashWritesLeaveNoValidHashBehind) {
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_GetInfo(data_, &info)), 0u);
  ASSERT_EQ(DigestLib_FileInit(digestPath_.c_str(), nullptr, info->capacity, info->contentID, true,
                               0, data_, &digest_),
            DIGESTLIB_SUCCESS);
  DivuVov_FreeInfo(info);
  struct stat st;
  // The digest file's present size becomes the limit. The disk is sparse, so storing hashes has to
  // make the file grow, and those writes fail.
  ASSERT_EQ(stat(digestPath_.c_str(), &st), 0);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process when the limit is hit; ignored, it lets the write
  // return an error, which is the path under test.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  // Only the soft limit is lowered, so the process may raise it again afterwards without special
  // rights.
  limited.rlim_cur = static_cast<rlim_t>(st.st_size);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  uint32_t chunks = 0x1F;
  uint32_t result = DigestLib_FileProcessLink(digest_, nullptr, nullptr, true, 0, 1, &chunks);
  // Restored before the result is checked: the limit holds for the whole process and would also
  // hit logs and the files of later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_NE(result, DIGESTLIB_SUCCESS);
  EXPECT_EQ(ValidHashes(), 0u);
  // The close syncs the digest, which must not turn the failed hashes into valid ones; the next
  // open still has to find none.
  ASSERT_NO_FATAL_FAILURE(Reopen());
  EXPECT_EQ(ValidHashes(), 0u);
  std::vector<uint8_t> hash;
  EXPECT_FALSE(Lookup(0, &hash));
  // With the limit gone the same digest disk can be filled, so the failure has not damaged it for
  // good.
  ASSERT_EQ(DigestLib_FileRecompute(digest_, nullptr, nullptr), DIGESTLIB_SUCCESS);
  ASSERT_TRUE(Lookup(0, &hash));
  EXPECT_EQ(hash, Sha1(block0_.data(), 4096));
}

}  // namespace
