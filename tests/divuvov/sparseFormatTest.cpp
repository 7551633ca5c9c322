/*
 * Checks the encoders, the sector arithmetic and the header bounds checks from sparse.h, passing
 * them buffers and structs held in memory. The layout tests build an expected image by hand with
 * PutLE, encode a filled header over a buffer of junk bytes and compare the two. The arithmetic
 * tests run tables of cases through the capacity, grain table and directory calculations, with
 * values on both sides of a limit. The bounds tests begin with a header that passes, damage it and
 * expect DIVUVOV_INVALIDDISK. Tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "sparse.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores the low bytes of value, least significant first: PutLE(b, 8, 0x30003, 4) writes 03 00 03
// 00 at 8 to 11. Shifting makes the result the same on a host of either byte order. The width may
// be at most 8, since a larger shift is undefined, and the vector must already reach offset +
// width because nothing here resizes it.
void PutLE(Bytes &bytes, size_t offset, uint64_t value, int width) {
  for (int i = 0; i < width; i++) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The three widest values have eight different bytes each, so a swapped, dropped or truncated byte
// changes the image. They describe no usable disk, so this header suits layout tests and not
// bounds checks.
SparseExtentHeader SampleHeader() {
  SparseExtentHeader header = {};
  header.magicNumber = SPARSE_MAGICNUMBER;
  header.version = 3;
  header.flags = 0x30003;
  header.capacity = 0x0102030405060708ull;
  header.grainSize = 128;
  header.descriptorOffset = 1;
  header.descriptorSize = 20;
  header.numGTEsPerGT = 512;
  header.rgdOffset = 21;
  header.gdOffset = 0x1122334455667788ull;
  header.overHead = 0xA0B0C0D0E0F00102ull;
  header.uncleanShutdown = 1;
  memcpy(header.newlineTest, SPARSE_NEWLINE_TEST, 4);
  header.compressAlgorithm = 1;
  return header;
}

// The header image built from the format's offset table, byte by byte.
TEST(SparseHeaderTest, EncodesEveryFieldAtItsOffset) {
  SparseExtentHeader header = SampleHeader();
  // Starting from zeros means that whatever the lines below leave alone must be encoded as zero.
  // The last field ends at byte 79, and the rest of the header is padding.
  Bytes expected(SPARSE_HEADER_SIZE, 0);
  memcpy(expected.data(), "XALP", 4);
  PutLE(expected, 4, 3, 4);
  PutLE(expected, 8, 0x30003, 4);
  // Fields are packed without alignment: flags end at 12 and the 8-byte capacity starts right
  // there, although 12 is not a multiple of 8. Copying a naturally aligned struct would not give
  // this layout.
  PutLE(expected, 12, header.capacity, 8);
  PutLE(expected, 20, 128, 8);
  PutLE(expected, 28, 1, 8);
  PutLE(expected, 36, 20, 8);
  PutLE(expected, 44, 512, 4);
  PutLE(expected, 48, 21, 8);
  PutLE(expected, 56, header.gdOffset, 8);
  PutLE(expected, 64, header.overHead, 8);
  expected[72] = 1;
  // Line feed, space, carriage return, line feed. They are spelled out instead of taken from
  // SPARSE_NEWLINE_TEST, so a wrong constant would show as a mismatch.
  expected[73] = 0x0A;
  expected[74] = 0x20;
  expected[75] = 0x0D;
  expected[76] = 0x0A;
  PutLE(expected, 77, 1, 2);

  // Filled with 0xEE so that a byte the encoder forgets to write, padding included, differs from
  // the expected zero.
  Bytes encoded(SPARSE_HEADER_SIZE, 0xEE);
  SparseHeader_Encode(&header, encoded.data());
  EXPECT_EQ(expected, encoded);

  SparseExtentHeader decoded;
  SparseHeader_Decode(encoded.data(), &decoded);
  // The round trip compares images and not structs, because padding inside a struct may hold
  // anything.
  Bytes again(SPARSE_HEADER_SIZE);
  SparseHeader_Encode(&decoded, again.data());
  EXPECT_EQ(encoded, again);
  EXPECT_EQ(header.gdOffset, decoded.gdOffset);
  EXPECT_EQ(header.compressAlgorithm, decoded.compressAlgorithm);
}

TEST(SparseHeaderTest, VersionFollowsTheFlags) {
  // In these cases bit 16 or 17 gives version 3, otherwise bit 2 gives version 2, otherwise it is
  // 1. So 0xFFFF is still 2, while 0x10001 is 3 although bit 2 is clear.
  struct Case {
    uint32_t flags;
    uint32_t version;
  } cases[] = {{0x1, 1}, {0x3, 1}, {0x5, 2}, {0x7, 2}, {0xFFFF, 2}, {0x10001, 3}, {0x20001, 3}};
  for (const Case &c : cases) {
    EXPECT_EQ(c.version, Sparse_VersionFromFlags(c.flags)) << std::hex << c.flags;
  }
}

TEST(SparseLegacyHeaderTest, EncodesFieldsAtTheirOffsets) {
  // No two numeric fields hold the same value, so exchanging any two of them in the encoder would
  // be noticed.
  SparseLegacyHeader header = {};
  header.magicNumber = SPARSE_LEGACY_MAGICNUMBER;
  header.version = 3;
  header.flags = SPARSE_LEGACY_FLAG_ROOT | SPARSE_LEGACY_FLAG_BIG;
  header.numSectors = 0x11;
  header.grainSize = 0x22;
  header.rootOffset = 4;
  header.numRootEntries = 0x33;
  header.freeSector = 0x44;
  header.cylinders = 0x55;
  header.heads = 0x66;
  header.sectors = 0x77;
  header.generation = 0x88;
  memcpy(header.name, "nm", 2);
  memcpy(header.description, "desc", 4);
  header.savedGeneration = 0x99;
  memcpy(header.driveType, "scsi", 4);
  header.diskNum = 0xAA;
  header.numDisks = 0xBB;
  header.totalCylinders = 0xCC;
  header.totalHeads = 0xDD;
  header.totalSectors = 0xEE;
  header.totalCapacity = 0xFF;
  header.sequenceNumber = 0x101;
  header.singleCOWDiskSize = 0x202;
  header.virtualHWVersion = 0x303;
  header.toolsVersion = 0x404;

  Bytes expected(SPARSE_LEGACY_HEADER_SIZE, 0);
  memcpy(expected.data(), "COWD", 4);
  // Offsets and values are paired by index, so an entry added to one array needs its partner in
  // the other. The 9 is the root bit 0x1 with the BIG bit 0x8.
  size_t offsets[] = {4, 8, 12, 16, 20, 24, 28, 32, 36, 40};
  uint32_t values[] = {3, 9, 0x11, 0x22, 4, 0x33, 0x44, 0x55, 0x66, 0x77};
  for (size_t i = 0; i < std::size(offsets); i++) {
    PutLE(expected, offsets[i], values[i], 4);
  }
  // Bytes 44 to 1059 stay zero in this root image. In a child the parent's name starts at 32 and
  // its generation sits at 1056, just before this field.
  PutLE(expected, 1060, 0x88, 4);
  memcpy(&expected[1064], "nm", 2);
  memcpy(&expected[1124], "desc", 4);
  PutLE(expected, 1636, 0x99, 4);
  memcpy(&expected[1640], "scsi", 4);
  // The drive type fills 1640 to 1647, then ten 4-byte fields follow without a gap and end at
  // 1688.
  size_t tailOffsets[] = {1648, 1652, 1656, 1660, 1664, 1668, 1672, 1676, 1680, 1684};
  uint32_t tailValues[] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x101, 0x202, 0x303, 0x404};
  for (size_t i = 0; i < std::size(tailOffsets); i++) {
    PutLE(expected, tailOffsets[i], tailValues[i], 4);
  }
  Bytes encoded(SPARSE_LEGACY_HEADER_SIZE, 0xEE);
  SparseLegacyHeader_Encode(&header, encoded.data());
  EXPECT_EQ(expected, encoded);

  // A child keeps its parent's name and generation where a root keeps its geometry.
  header.flags = 0x1A;
  // 0x1A has the root bit clear, so the encoder now has to write the child's view. In the image
  // the name starts at 32, where the root test above expected the cylinders.
  memset(header.parentFileName, 0, sizeof header.parentFileName);
  strcpy(header.parentFileName, "parent.plax");
  header.parentGeneration = 0x1234;
  SparseLegacyHeader_Encode(&header, encoded.data());
  // Eleven characters plus the terminating zero make 12 bytes, so the end of the name is checked
  // too.
  EXPECT_EQ(0, memcmp(&encoded[32], "parent.plax", 12));
  EXPECT_EQ(0x34, encoded[1056]);
  EXPECT_EQ(0x12, encoded[1057]);
}

// An unchanged header goes back byte for byte, whichever view of the shared bytes the flags
// select.
TEST(SparseLegacyHeaderTest, RoundTripsEveryDefinedByte) {
  // The constant seed gives the same image on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (uint32_t flags : {0x1Bu, 0x1Au}) {
    Bytes image(SPARSE_LEGACY_HEADER_SIZE, 0);
    // 1688 is where the last field ends. Bytes after it belong to no field and come back as zero,
    // so random values there would not survive.
    for (size_t i = 0; i < 1688; i++) {
      image[i] = static_cast<uint8_t>(random());
    }
    // The magic number and flags go in after the random fill, which would otherwise overwrite
    // them. The flags decide the view: 0x1B is a root and 0x1A a child.
    PutLE(image, 0, SPARSE_LEGACY_MAGICNUMBER, 4);
    PutLE(image, 8, flags, 4);
    SparseLegacyHeader header;
    SparseLegacyHeader_Decode(image.data(), &header);
    EXPECT_EQ(flags, header.flags);
    Bytes encoded(SPARSE_LEGACY_HEADER_SIZE);
    SparseLegacyHeader_Encode(&header, encoded.data());
    EXPECT_EQ(image, encoded) << std::hex << flags;
  }
}

TEST(SparseLegacyHeaderTest, CapacityRule) {
  // A plain child uses numSectors, and a plain root uses its geometry, 10 * 4 * 8 = 320, ignoring
  // the 1000. With BIG the larger of numSectors and totalCapacity counts, less the start offset
  // and capped by singleCOWDiskSize: 3000 - 500 leaves 2500, cut to 2000. A size of 0 means the
  // default cap 0x3FF800, which is 4192256, so a second file starting there holds the remaining
  // 807744. An offset past the total gives 0 and must not wrap.
  struct Case {
    uint32_t flags;
    uint32_t numSectors, cylinders, heads, sectors, totalCapacity, singleCOWDiskSize;
    uint64_t startOffset;
    uint64_t capacity;
  } cases[] = {
      {0x0, 1000, 0, 0, 0, 0, 0, 0, 1000},                        // child
      {0x1, 1000, 10, 4, 8, 0, 0, 0, 320},                        // root: geometry
      {0x9, 0, 0, 0, 0, 5000000, 0, 0, 0x3FF800},                 // BIG root, default cap
      {0x9, 0, 0, 0, 0, 5000000, 0, 4192256, 5000000 - 4192256},  // second file of it
      {0x8, 7000, 0, 0, 0, 6000, 100000, 0, 7000},                // BIG child: larger
      {0x8, 7000, 0, 0, 0, 6000, 100000, 8000, 0},                // offset beyond
      {0x9, 0, 0, 0, 0, 3000, 2000, 500, 2000},                   // capped by file size
  };
  for (const Case &c : cases) {
    SparseLegacyHeader header = {};
    header.flags = c.flags;
    header.numSectors = c.numSectors;
    header.cylinders = c.cylinders;
    header.heads = c.heads;
    header.sectors = c.sectors;
    header.totalCapacity = c.totalCapacity;
    header.singleCOWDiskSize = c.singleCOWDiskSize;
    EXPECT_EQ(c.capacity, SparseLegacy_Capacity(&header, c.startOffset))
        << "flags " << c.flags << " start " << c.startOffset;
  }
}

TEST(SparseGrainRecordTest, HeaderWithAndWithoutMarkers) {
  SparseGrainRecordHeader header = {0x0102030405060708ull, 0xA1B2C3D4};
  uint8_t bytes[12] = {};
  SparseGrainRecord_EncodeHeader(&header, true, bytes);
  // The 8-byte lba comes first and the 4-byte size after it, both least significant byte first.
  const uint8_t withMarkers[12] = {8, 7, 6, 5, 4, 3, 2, 1, 0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(0, memcmp(withMarkers, bytes, 12));
  SparseGrainRecordHeader decoded;
  SparseGrainRecord_DecodeHeader(bytes, true, &decoded);
  EXPECT_EQ(header.lba, decoded.lba);
  EXPECT_EQ(header.size, decoded.size);

  // Cleared so that the comparison of all 12 bytes also shows that the short form writes 4 bytes
  // and leaves the other 8 alone.
  memset(bytes, 0, sizeof bytes);
  SparseGrainRecord_EncodeHeader(&header, false, bytes);
  const uint8_t plain[12] = {0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(0, memcmp(plain, bytes, 12));
  SparseGrainRecord_DecodeHeader(bytes, false, &decoded);
  // The struct still holds the lba from the first half, so a zero here proves that the decoder
  // sets it even when the record carries none.
  EXPECT_EQ(0u, decoded.lba);
  EXPECT_EQ(header.size, decoded.size);
  EXPECT_EQ(12u, SparseGrainRecord_HeaderSize(true));
  EXPECT_EQ(4u, SparseGrainRecord_HeaderSize(false));
}

TEST(SparseGrainRecordTest, EndOfStreamMarkerAndFooter) {
  uint8_t sector[SPARSE_SECTOR_SIZE] = {};
  EXPECT_TRUE(Sparse_IsEndOfStreamMarker(sector));
  // Setting the very last byte shows that the check reaches the end of the sector.
  sector[511] = 1;
  EXPECT_FALSE(Sparse_IsEndOfStreamMarker(sector));

  uint64_t footer = 0;
  // The footer is the second to last sector: 100 sectors put it at sector 98. In a file of 1024
  // bytes it would land on offset 0, where the header belongs, so that size is refused.
  ASSERT_TRUE(Sparse_FooterOffset(100 * 512, &footer));
  EXPECT_EQ(98u * 512, footer);
  EXPECT_FALSE(Sparse_FooterOffset(1024, &footer));
}

TEST(SparseGeometryTest, CountsTablesAndDirectorySectors) {
  // One table maps 128 * 512 = 65536 sectors, so 2097152 sectors need 32 tables and one sector
  // more needs a 33rd. Directory entries take 4 bytes, so 128 fill a sector and the 129th opens
  // another. Metadata is the directory plus the tables, or the directory alone when directoryOnly
  // is set. The last case must round up to 16 tables without adding to a capacity that is already
  // the largest 64-bit value.
  struct Case {
    uint64_t capacity, grainSize;
    uint32_t numGTEsPerGT;
    bool directoryOnly;
    uint64_t numGTs, gdSectors, gtSectors, metadataSectors;
  } cases[] = {
      {2097152, 128, 512, false, 32, 1, 4, 1 + 32 * 4},  // 1 GiB
      {2097152 + 1, 128, 512, false, 33, 1, 4, 1 + 33 * 4},
      {128ull * 65536, 128, 512, false, 128, 1, 4, 1 + 128 * 4},
      {128ull * 65536 + 1, 128, 512, false, 129, 2, 4, 2 + 129 * 4},
      {129ull * 65536, 128, 512, true, 129, 2, 4, 2},
      {0, 128, 512, false, 0, 0, 4, 0},
      {1000, 8, 100, false, 2, 1, 1, 3},  // tables of 400 bytes still take a whole sector
      {~0ull, 1ull << 40, 1u << 20, false, 16, 1, 8192, 1 + 16ull * 8192},
  };
  for (const Case &c : cases) {
    SparseGeometry geometry;
    ASSERT_TRUE(
        Sparse_ComputeGeometry(c.capacity, c.grainSize, c.numGTEsPerGT, c.directoryOnly, &geometry))
        << c.capacity;
    EXPECT_EQ(c.numGTs, geometry.numGTs) << c.capacity;
    EXPECT_EQ(c.gdSectors, geometry.gdSectors) << c.capacity;
    EXPECT_EQ(c.gtSectors, geometry.gtSectors) << c.capacity;
    EXPECT_EQ(c.metadataSectors, geometry.metadataSectors) << c.capacity;
  }
  // Sector 65535 is the last of table 0, entry 511, and 65536 opens table 1. An offset inside a
  // grain is dropped, so the extra 5 sectors still give entry 3.
  EXPECT_EQ(1u, Sparse_GTIndex(65536, 128, 512));
  EXPECT_EQ(0u, Sparse_GTIndex(65535, 128, 512));
  EXPECT_EQ(511u, Sparse_GTEIndex(65535, 128, 512));
  EXPECT_EQ(3u, Sparse_GTEIndex(65536 + 3 * 128 + 5, 128, 512));
  EXPECT_EQ(100 + (2 * 512 + 3) * 128u, Sparse_GrainSector(100, 2, 3, 128, 512));
}

TEST(SparseGeometryTest, RefusesSizesThatOverflow) {
  SparseGeometry geometry;
  EXPECT_FALSE(Sparse_ComputeGeometry(1000, 0, 512, false, &geometry));
  EXPECT_FALSE(Sparse_ComputeGeometry(1000, 128, 0, false, &geometry));
  EXPECT_FALSE(Sparse_ComputeGeometry(1000, 128, SPARSE_MAX_GTES_PER_GT + 1, false, &geometry));
  // 2^60 sectors times 512 entries is 2^69, more than 64 bits hold, so the product has to be
  // checked before anything is divided by it.
  EXPECT_FALSE(Sparse_ComputeGeometry(1000, 1ull << 60, 512, false, &geometry));
  // More than 2^32 tables.
  EXPECT_FALSE(Sparse_ComputeGeometry(~0ull, 8, 1, false, &geometry));
  // The limit itself is accepted: 2^35 sectors at 8 per table make exactly 2^32 tables, whose
  // 4-byte entries fill 2^25 sectors.
  EXPECT_TRUE(Sparse_ComputeGeometry(8ull << 32, 8, 1, false, &geometry));
  EXPECT_EQ(1ull << 32, geometry.numGTs);
  EXPECT_EQ(1ull << 25, geometry.gdSectors);
}

// The redundant directory takes sector 1 and its 32 tables sectors 2 to 129. The main directory at
// 130 and its tables run to 258, and 384 is the next multiple of the 128-sector grain.
SparseExtentHeader MonolithicHeader() {
  // 1 GiB, 128-sector grains, redundant directory at 1, directory at 130, 384 sectors overhead.
  SparseExtentHeader header = {};
  header.magicNumber = SPARSE_MAGICNUMBER;
  header.version = 1;
  header.flags = 0x3;
  header.capacity = 2097152;
  header.grainSize = 128;
  header.numGTEsPerGT = 512;
  header.rgdOffset = 1;
  header.gdOffset = 130;
  header.overHead = 384;
  return header;
}

TEST(SparseHeaderBoundsTest, RefusesHeadersThatReachPastTheFile) {
  const char *reason = nullptr;
  SparseExtentHeader good = MonolithicHeader();
  ASSERT_TRUE(DivuVov_IsSuccess(Sparse_CheckHeaderBounds(&good, 384, &reason)));

  struct Case {
    const char *what;
    // Lambdas without captures convert to plain function pointers, so each case carries its own
    // damage. The first one changes nothing, since there the short file is the fault: the
    // directory occupies sector 130, which needs 131 sectors.
    void (*damage)(SparseExtentHeader *);
    uint64_t fileSectors;
  } cases[] = {
      {"file cut before the directory", [](SparseExtentHeader *) {}, 130},
      {"directory beyond the file", [](SparseExtentHeader *h) { h->gdOffset = 1000; }, 384},
      {"directory offset wraps", [](SparseExtentHeader *h) { h->gdOffset = ~0ull; }, 384},
      {"no directory", [](SparseExtentHeader *h) { h->gdOffset = 0; }, 384},
      {"redundant directory beyond", [](SparseExtentHeader *h) { h->rgdOffset = 384; }, 384},
      {"zero grain", [](SparseExtentHeader *h) { h->grainSize = 0; }, 384},
      {"zero tables", [](SparseExtentHeader *h) { h->numGTEsPerGT = 0; }, 384},
      {"huge tables", [](SparseExtentHeader *h) { h->numGTEsPerGT = 0x80000000u; }, 384},
      {"grain times table overflows", [](SparseExtentHeader *h) { h->grainSize = 1ull << 60; },
       384},
      {"directory larger than the file",
       [](SparseExtentHeader *h) {
         // With 8-sector grains a table maps 4096 sectors, so 2^40 sectors take 2^28 tables and a
         // directory of 2^21 sectors.
         h->capacity = 1ull << 40;
         h->grainSize = 8;
       },
       384},
      {"descriptor beyond",
       [](SparseExtentHeader *h) {
         // Offset plus size wraps to 0, so a check that only compares the sum with the file size
         // would let it pass.
         h->descriptorOffset = 1;
         h->descriptorSize = ~0ull;
       },
       384},
  };
  for (const Case &c : cases) {
    // A fresh copy for each case keeps one case's damage out of the next.
    SparseExtentHeader header = good;
    c.damage(&header);
    DivuVovError error = Sparse_CheckHeaderBounds(&header, c.fileSectors, &reason);
    EXPECT_EQ(DIVUVOV_INVALIDDISK, DivuVov_ErrorCode(error)) << c.what;
  }
  // Without the redundant flag its offset is not looked at.
  SparseExtentHeader single = good;
  single.flags = 0x1;
  single.rgdOffset = ~0ull;
  EXPECT_TRUE(DivuVov_IsSuccess(Sparse_CheckHeaderBounds(&single, 384, &reason)));
}

TEST(SparseHeaderBoundsTest, LegacyDirectoryMustCoverTheCapacity) {
  SparseLegacyHeader header = {};
  header.magicNumber = SPARSE_LEGACY_MAGICNUMBER;
  header.grainSize = 16;
  header.rootOffset = 4;
  header.numRootEntries = 2;  // 2 * 512 * 16 sectors
  const char *reason = nullptr;
  // After the header come the entries per table, the capacity and the file size in sectors. Two
  // entries map 2 * 512 * 16 = 16384 sectors, so one sector more is refused. The directory lies in
  // sector 4, so a file of 5 sectors is just long enough and one of 4 is not.
  ASSERT_TRUE(DivuVov_IsSuccess(SparseLegacy_CheckHeaderBounds(&header, 512, 16384, 5, &reason)));
  EXPECT_EQ(DIVUVOV_INVALIDDISK,
            DivuVov_ErrorCode(SparseLegacy_CheckHeaderBounds(&header, 512, 16385, 5, &reason)));
  EXPECT_EQ(DIVUVOV_INVALIDDISK,
            DivuVov_ErrorCode(SparseLegacy_CheckHeaderBounds(&header, 512, 16384, 4, &reason)));
  header.rootOffset = 0;
  EXPECT_EQ(DIVUVOV_INVALIDDISK,
            DivuVov_ErrorCode(SparseLegacy_CheckHeaderBounds(&header, 512, 16384, 5, &reason)));
  // The offset is put back first, so that the zero grain size is the one fault left.
  header.rootOffset = 4;
  header.grainSize = 0;
  EXPECT_EQ(DIVUVOV_INVALIDDISK,
            DivuVov_ErrorCode(SparseLegacy_CheckHeaderBounds(&header, 512, 16384, 5, &reason)));
}

}  // namespace
