/*
 * Sparse extent records: header, legacy header and compressed-grain record codecs, the geometry
 * of directories and tables, and the bounds a header must keep before it is trusted.
 */
#include <algorithm>
#include <cstring>

#include "endianness.h"
#include "sparse.h"

namespace {

/* Byte offsets of the sparse header's fields. */
constexpr size_t kMagicAt = 0;
// The fields are packed without padding, so the 64-bit capacity starts at 12, right after three
// 32-bit fields, and grainSize at 12 + 8 = 20. A compiler would normally align such members to 8
// bytes, which is why the codecs load and store field by field instead of copying a struct.
constexpr size_t kVersionAt = 4;
constexpr size_t kFlagsAt = 8;
constexpr size_t kCapacityAt = 12;
constexpr size_t kGrainSizeAt = 20;
constexpr size_t kDescriptorOffsetAt = 28;
constexpr size_t kDescriptorSizeAt = 36;
constexpr size_t kNumGTEsPerGTAt = 44;
constexpr size_t kRgdOffsetAt = 48;
constexpr size_t kGdOffsetAt = 56;
constexpr size_t kOverHeadAt = 64;
constexpr size_t kUncleanShutdownAt = 72;
// The newline test fills the four bytes 73 to 76, which puts the 16-bit compression number at the
// odd offset 77; it ends at byte 78.
constexpr size_t kNewlineTestAt = 73;
constexpr size_t kCompressAlgorithmAt = 77;

/* Byte offsets of the legacy header's fields. */
constexpr size_t kLegacyMagicAt = 0;
constexpr size_t kLegacyVersionAt = 4;
constexpr size_t kLegacyFlagsAt = 8;
constexpr size_t kLegacyNumSectorsAt = 12;
constexpr size_t kLegacyGrainSizeAt = 16;
constexpr size_t kLegacyRootOffsetAt = 20;
constexpr size_t kLegacyNumRootEntriesAt = 24;
constexpr size_t kLegacyFreeSectorAt = 28;
// Shares its offset with kLegacyParentFileNameAt: bytes 32 to 43 hold the geometry in a root file
// and the start of the parent's file name in others. SPARSE_LEGACY_FLAG_ROOT decides which meaning
// applies. The name area runs to the parent generation, 1056 - 32 = 1024 bytes.
constexpr size_t kLegacyCylindersAt = 32;
constexpr size_t kLegacyHeadsAt = 36;
constexpr size_t kLegacySectorsAt = 40;
constexpr size_t kLegacyParentFileNameAt = 32;
constexpr size_t kLegacyParentGenerationAt = 1056;
constexpr size_t kLegacyGenerationAt = 1060;
constexpr size_t kLegacyNameAt = 1064;
constexpr size_t kLegacyDescriptionAt = 1124;
constexpr size_t kLegacySavedGenerationAt = 1636;
constexpr size_t kLegacyDriveTypeAt = 1640;
constexpr size_t kLegacyDiskNumAt = 1648;
constexpr size_t kLegacyNumDisksAt = 1652;
constexpr size_t kLegacyTotalCylindersAt = 1656;
constexpr size_t kLegacyTotalHeadsAt = 1660;
constexpr size_t kLegacyTotalSectorsAt = 1664;
constexpr size_t kLegacyTotalCapacityAt = 1668;
constexpr size_t kLegacySequenceNumberAt = 1672;
constexpr size_t kLegacySingleCOWDiskSizeAt = 1676;
constexpr size_t kLegacyVirtualHWVersionAt = 1680;
constexpr size_t kLegacyToolsVersionAt = 1684;

/* a + b <= limit without overflow. */
bool FitsWithin(uint64_t a, uint64_t b, uint64_t limit) {
  // Testing a first keeps limit - a from wrapping below zero, and a + b is never formed. With a
  // limit of 12, a = 10 and b = 5 fail because only 2 remain; a = 10 and b = 2 just fit.
  return a <= limit && b <= limit - a;
}

// Makes the INVALIDDISK error the bounds checks return. The reason pointer is optional and
// receives a string literal, so nobody has to free it; the checks leave it untouched when they
// succeed.
DivuVovError Corrupt(const char **reason, const char *text) {
  if (reason != nullptr) {
    *reason = text;
  }
  return DivuVov_MakeError(DIVUVOV_INVALIDDISK, 0, 0);
}

}  // namespace

// Copies the fields without judging them. Offsets, sizes and grain counts may hold anything the
// file holds until the bounds checks below have accepted them.
void SparseHeader_Decode(const uint8_t bytes[SPARSE_HEADER_SIZE], SparseExtentHeader *header) {
  header->magicNumber = Endian_LoadLE32(bytes + kMagicAt);
  header->version = Endian_LoadLE32(bytes + kVersionAt);
  header->flags = Endian_LoadLE32(bytes + kFlagsAt);
  header->capacity = Endian_LoadLE64(bytes + kCapacityAt);
  header->grainSize = Endian_LoadLE64(bytes + kGrainSizeAt);
  header->descriptorOffset = Endian_LoadLE64(bytes + kDescriptorOffsetAt);
  header->descriptorSize = Endian_LoadLE64(bytes + kDescriptorSizeAt);
  header->numGTEsPerGT = Endian_LoadLE32(bytes + kNumGTEsPerGTAt);
  header->rgdOffset = Endian_LoadLE64(bytes + kRgdOffsetAt);
  header->gdOffset = Endian_LoadLE64(bytes + kGdOffsetAt);
  header->overHead = Endian_LoadLE64(bytes + kOverHeadAt);
  header->uncleanShutdown = bytes[kUncleanShutdownAt];
  memcpy(header->newlineTest, bytes + kNewlineTestAt, sizeof header->newlineTest);
  header->compressAlgorithm = Endian_LoadLE16(bytes + kCompressAlgorithmAt);
}

void SparseHeader_Encode(const SparseExtentHeader *header, uint8_t bytes[SPARSE_HEADER_SIZE]) {
  // Clears the gap after the last field, which ends at byte 78, so that no leftover memory
  // contents reach the file.
  memset(bytes, 0, SPARSE_HEADER_SIZE);
  Endian_StoreLE32(bytes + kMagicAt, header->magicNumber);
  Endian_StoreLE32(bytes + kVersionAt, header->version);
  Endian_StoreLE32(bytes + kFlagsAt, header->flags);
  Endian_StoreLE64(bytes + kCapacityAt, header->capacity);
  Endian_StoreLE64(bytes + kGrainSizeAt, header->grainSize);
  Endian_StoreLE64(bytes + kDescriptorOffsetAt, header->descriptorOffset);
  Endian_StoreLE64(bytes + kDescriptorSizeAt, header->descriptorSize);
  Endian_StoreLE32(bytes + kNumGTEsPerGTAt, header->numGTEsPerGT);
  Endian_StoreLE64(bytes + kRgdOffsetAt, header->rgdOffset);
  Endian_StoreLE64(bytes + kGdOffsetAt, header->gdOffset);
  Endian_StoreLE64(bytes + kOverHeadAt, header->overHead);
  bytes[kUncleanShutdownAt] = header->uncleanShutdown;
  memcpy(bytes + kNewlineTestAt, header->newlineTest, sizeof header->newlineTest);
  Endian_StoreLE16(bytes + kCompressAlgorithmAt, header->compressAlgorithm);
}

uint32_t Sparse_VersionFromFlags(uint32_t flags) {
  // Bits 16 and above need version 3, and they are tested first so that they win over the
  // zeroed-entry flag. With none of them set, that flag alone decides between versions 2 and 1.
  if (flags > 0xFFFF) {
    return 3;
  }
  return (flags & SPARSE_FLAG_ZEROED_GTE) != 0 ? 2 : 1;
}

// Fills both readings of the bytes from 32 on, the geometry and the parent file name. A caller has
// to look at SPARSE_LEGACY_FLAG_ROOT to know which of them means something.
void SparseLegacyHeader_Decode(const uint8_t bytes[SPARSE_LEGACY_HEADER_SIZE],
                               SparseLegacyHeader *header) {
  header->magicNumber = Endian_LoadLE32(bytes + kLegacyMagicAt);
  header->version = Endian_LoadLE32(bytes + kLegacyVersionAt);
  header->flags = Endian_LoadLE32(bytes + kLegacyFlagsAt);
  header->numSectors = Endian_LoadLE32(bytes + kLegacyNumSectorsAt);
  header->grainSize = Endian_LoadLE32(bytes + kLegacyGrainSizeAt);
  header->rootOffset = Endian_LoadLE32(bytes + kLegacyRootOffsetAt);
  header->numRootEntries = Endian_LoadLE32(bytes + kLegacyNumRootEntriesAt);
  header->freeSector = Endian_LoadLE32(bytes + kLegacyFreeSectorAt);
  header->cylinders = Endian_LoadLE32(bytes + kLegacyCylindersAt);
  header->heads = Endian_LoadLE32(bytes + kLegacyHeadsAt);
  header->sectors = Endian_LoadLE32(bytes + kLegacySectorsAt);
  memcpy(header->parentFileName, bytes + kLegacyParentFileNameAt, sizeof header->parentFileName);
  header->parentGeneration = Endian_LoadLE32(bytes + kLegacyParentGenerationAt);
  header->generation = Endian_LoadLE32(bytes + kLegacyGenerationAt);
  memcpy(header->name, bytes + kLegacyNameAt, sizeof header->name);
  memcpy(header->description, bytes + kLegacyDescriptionAt, sizeof header->description);
  header->savedGeneration = Endian_LoadLE32(bytes + kLegacySavedGenerationAt);
  memcpy(header->driveType, bytes + kLegacyDriveTypeAt, sizeof header->driveType);
  header->diskNum = Endian_LoadLE32(bytes + kLegacyDiskNumAt);
  header->numDisks = Endian_LoadLE32(bytes + kLegacyNumDisksAt);
  header->totalCylinders = Endian_LoadLE32(bytes + kLegacyTotalCylindersAt);
  header->totalHeads = Endian_LoadLE32(bytes + kLegacyTotalHeadsAt);
  header->totalSectors = Endian_LoadLE32(bytes + kLegacyTotalSectorsAt);
  header->totalCapacity = Endian_LoadLE32(bytes + kLegacyTotalCapacityAt);
  header->sequenceNumber = Endian_LoadLE32(bytes + kLegacySequenceNumberAt);
  header->singleCOWDiskSize = Endian_LoadLE32(bytes + kLegacySingleCOWDiskSizeAt);
  header->virtualHWVersion = Endian_LoadLE32(bytes + kLegacyVirtualHWVersionAt);
  header->toolsVersion = Endian_LoadLE32(bytes + kLegacyToolsVersionAt);
}

void SparseLegacyHeader_Encode(const SparseLegacyHeader *header,
                               uint8_t bytes[SPARSE_LEGACY_HEADER_SIZE]) {
  memset(bytes, 0, SPARSE_LEGACY_HEADER_SIZE);
  Endian_StoreLE32(bytes + kLegacyMagicAt, header->magicNumber);
  Endian_StoreLE32(bytes + kLegacyVersionAt, header->version);
  Endian_StoreLE32(bytes + kLegacyFlagsAt, header->flags);
  Endian_StoreLE32(bytes + kLegacyNumSectorsAt, header->numSectors);
  Endian_StoreLE32(bytes + kLegacyGrainSizeAt, header->grainSize);
  Endian_StoreLE32(bytes + kLegacyRootOffsetAt, header->rootOffset);
  Endian_StoreLE32(bytes + kLegacyNumRootEntriesAt, header->numRootEntries);
  Endian_StoreLE32(bytes + kLegacyFreeSectorAt, header->freeSector);
  memcpy(bytes + kLegacyParentFileNameAt, header->parentFileName, sizeof header->parentFileName);
  Endian_StoreLE32(bytes + kLegacyParentGenerationAt, header->parentGeneration);
  // Must come after the copy of the parent file name: both live at offset 32, and for a root file
  // the twelve bytes of geometry have to replace the start of the name. For other files the name
  // stays whole.
  if ((header->flags & SPARSE_LEGACY_FLAG_ROOT) != 0) {
    Endian_StoreLE32(bytes + kLegacyCylindersAt, header->cylinders);
    Endian_StoreLE32(bytes + kLegacyHeadsAt, header->heads);
    Endian_StoreLE32(bytes + kLegacySectorsAt, header->sectors);
  }
  Endian_StoreLE32(bytes + kLegacyGenerationAt, header->generation);
  memcpy(bytes + kLegacyNameAt, header->name, sizeof header->name);
  memcpy(bytes + kLegacyDescriptionAt, header->description, sizeof header->description);
  Endian_StoreLE32(bytes + kLegacySavedGenerationAt, header->savedGeneration);
  memcpy(bytes + kLegacyDriveTypeAt, header->driveType, sizeof header->driveType);
  Endian_StoreLE32(bytes + kLegacyDiskNumAt, header->diskNum);
  Endian_StoreLE32(bytes + kLegacyNumDisksAt, header->numDisks);
  Endian_StoreLE32(bytes + kLegacyTotalCylindersAt, header->totalCylinders);
  Endian_StoreLE32(bytes + kLegacyTotalHeadsAt, header->totalHeads);
  Endian_StoreLE32(bytes + kLegacyTotalSectorsAt, header->totalSectors);
  Endian_StoreLE32(bytes + kLegacyTotalCapacityAt, header->totalCapacity);
  Endian_StoreLE32(bytes + kLegacySequenceNumberAt, header->sequenceNumber);
  Endian_StoreLE32(bytes + kLegacySingleCOWDiskSizeAt, header->singleCOWDiskSize);
  Endian_StoreLE32(bytes + kLegacyVirtualHWVersionAt, header->virtualHWVersion);
  Endian_StoreLE32(bytes + kLegacyToolsVersionAt, header->toolsVersion);
}

// Gives the sectors this file covers. Without the big flag the header states it directly; with it,
// the file holds a slice of a larger disk, beginning at startOffset and limited to the size of one
// file.
uint64_t SparseLegacy_Capacity(const SparseLegacyHeader *header, uint64_t startOffset) {
  bool root = (header->flags & SPARSE_LEGACY_FLAG_ROOT) != 0;
  if ((header->flags & SPARSE_LEGACY_FLAG_BIG) == 0) {
    // The cast widens the first factor, so the whole product is computed in 64 bits instead of
    // wrapping at 32.
    return root ? static_cast<uint64_t>(header->cylinders) * header->heads * header->sectors
                : header->numSectors;
  }
  uint64_t base =
      root ? header->totalCapacity : std::max<uint64_t>(header->totalCapacity, header->numSectors);
  uint64_t perFile =
      header->singleCOWDiskSize != 0 ? header->singleCOWDiskSize : SPARSE_LEGACY_SINGLE_DISK_SIZE;
  // With a total of 10,000,000 sectors, 4,000,000 per file and a start of 8,000,000, the rest is
  // 2,000,000 and that is the capacity; at a start of 4,000,000 the per-file limit of 4,000,000
  // applies. A start at or past the total gives 0 rather than a wrapped difference.
  uint64_t rest = base > startOffset ? base - startOffset : 0;
  return std::min(rest, perFile);
}

void SparseGrainRecord_EncodeHeader(const SparseGrainRecordHeader *header, bool markers,
                                    uint8_t *bytes) {
  // Two layouts: with markers a 64-bit lba and the 32-bit size, 12 bytes in all; without them just
  // the 4-byte size. The same markers value must be used for decoding, as nothing in the bytes
  // tells the layouts apart.
  if (markers) {
    Endian_StoreLE64(bytes, header->lba);
    Endian_StoreLE32(bytes + 8, header->size);
  } else {
    Endian_StoreLE32(bytes, header->size);
  }
}

void SparseGrainRecord_DecodeHeader(const uint8_t *bytes, bool markers,
                                    SparseGrainRecordHeader *header) {
  if (markers) {
    header->lba = Endian_LoadLE64(bytes);
    header->size = Endian_LoadLE32(bytes + 8);
  } else {
    // This layout stores no position, so lba is set to 0 and must not be taken for the grain's
    // sector.
    header->lba = 0;
    header->size = Endian_LoadLE32(bytes);
  }
}

bool Sparse_IsEndOfStreamMarker(const uint8_t sector[SPARSE_SECTOR_SIZE]) {
  return std::all_of(sector, sector + SPARSE_SECTOR_SIZE, [](uint8_t b) { return b == 0; });
}

bool Sparse_FooterOffset(uint64_t fileSizeBytes, uint64_t *footerOffsetBytes) {
  /* Leading header, footer and end-of-stream marker at least. */
  if (fileSizeBytes < 3 * SPARSE_SECTOR_SIZE) {
    return false;
  }
  *footerOffsetBytes = fileSizeBytes - 2 * SPARSE_SECTOR_SIZE;
  return true;
}

bool Sparse_ComputeGeometry(uint64_t capacity, uint64_t grainSize, uint32_t numGTEsPerGT,
                            bool directoryOnly, SparseGeometry *geometry) {
  // Zero sizes would divide by zero below, and the last test makes sure that grainSize *
  // numGTEsPerGT cannot overflow.
  if (grainSize == 0 || numGTEsPerGT == 0 || numGTEsPerGT > SPARSE_MAX_GTES_PER_GT ||
      grainSize > UINT64_MAX / numGTEsPerGT) {
    return false;
  }
  uint64_t span = grainSize * numGTEsPerGT;
  // Rounds up without adding span - 1 to the capacity, a sum that could wrap. With grains of 128
  // sectors and 512 entries a table spans 65,536 sectors, so 100,000 sectors need 1 + 1 = 2
  // tables. A capacity of 0 gives no tables.
  uint64_t numGTs = capacity / span + (capacity % span != 0);
  if (numGTs > SPARSE_MAX_GTS) {
    return false;
  }
  // Built in a local, so the caller's geometry is unchanged when a test above returns false.
  SparseGeometry result;
  result.grainSize = grainSize;
  result.numGTEsPerGT = numGTEsPerGT;
  result.numGTs = numGTs;
  result.gdSectors = Sparse_GDSectors(numGTs);
  result.gtSectors = Sparse_GTSectors(numGTEsPerGT);
  /* At most 2^32 tables of 2^13 sectors: no overflow. */
  result.metadataSectors =
      directoryOnly ? result.gdSectors : result.gdSectors + numGTs * result.gtSectors;
  *geometry = result;
  return true;
}

DivuVovError Sparse_CheckDirectoryBounds(const SparseExtentHeader *header, uint64_t fileSizeSectors,
                                         const char **reason) {
  SparseGeometry geometry;
  if (!Sparse_ComputeGeometry(header->capacity, header->grainSize, header->numGTEsPerGT, false,
                              &geometry)) {
    return Corrupt(reason, "Header geometry is out of range.");
  }
  // Offset 0 is the header's own sector, hence never a directory. Only the directory is bounded
  // here; the table sectors that its entries name are not looked at.
  if (header->gdOffset == 0 || !FitsWithin(header->gdOffset, geometry.gdSectors, fileSizeSectors)) {
    return Corrupt(reason, "Grain directory lies outside the file.");
  }
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

// Covers the parts beside the main directory: the redundant directory and the embedded descriptor.
// redundantBad is optional and tells a caller that the redundant directory is what failed, as
// opposed to the geometry or the descriptor, which return the same error code.
DivuVovError Sparse_CheckSideAreaBounds(const SparseExtentHeader *header, uint64_t fileSizeSectors,
                                        const char **reason, bool *redundantBad) {
  if (redundantBad != nullptr) {
    *redundantBad = false;
  }
  SparseGeometry geometry;
  if (!Sparse_ComputeGeometry(header->capacity, header->grainSize, header->numGTEsPerGT, false,
                              &geometry)) {
    return Corrupt(reason, "Header geometry is out of range.");
  }
  // The offset counts only when the header claims a redundant directory. That directory has as
  // many entries as the main one, so the same gdSectors bounds it.
  if ((header->flags & SPARSE_FLAG_REDUNDANT) != 0 &&
      (header->rgdOffset == 0 ||
       !FitsWithin(header->rgdOffset, geometry.gdSectors, fileSizeSectors))) {
    if (redundantBad != nullptr) {
      *redundantBad = true;
    }
    return Corrupt(reason, "Redundant grain directory lies outside the file.");
  }
  // A size of 0 means there is no embedded descriptor, and its offset is then ignored.
  if (header->descriptorSize != 0 &&
      (header->descriptorOffset == 0 ||
       !FitsWithin(header->descriptorOffset, header->descriptorSize, fileSizeSectors))) {
    return Corrupt(reason, "Embedded descriptor lies outside the file.");
  }
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

DivuVovError Sparse_CheckHeaderBounds(const SparseExtentHeader *header, uint64_t fileSizeSectors,
                                      const char **reason) {
  // The main directory comes first, so its reason is the one reported when both checks would fail.
  DivuVovError error = Sparse_CheckDirectoryBounds(header, fileSizeSectors, reason);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  return Sparse_CheckSideAreaBounds(header, fileSizeSectors, reason, nullptr);
}

DivuVovError SparseLegacy_CheckHeaderBounds(const SparseLegacyHeader *header, uint32_t gtesPerGT,
                                            uint64_t capacity, uint64_t fileSizeSectors,
                                            const char **reason) {
  SparseGeometry geometry;
  if (!Sparse_ComputeGeometry(capacity, header->grainSize, gtesPerGT, false, &geometry)) {
    return Corrupt(reason, "Header geometry is out of range.");
  }
  // A directory with more entries than the capacity needs is accepted; one with fewer would leave
  // sectors without a table entry. The bounds test below therefore uses the header's own count,
  // not the computed one.
  if (header->numRootEntries < geometry.numGTs) {
    return Corrupt(reason, "Grain directory is smaller than the capacity.");
  }
  // The lower limit keeps the directory from overlapping the legacy header at the start of the
  // file.
  if (header->rootOffset < SPARSE_LEGACY_HEADER_SECTORS ||
      !FitsWithin(header->rootOffset, Sparse_GDSectors(header->numRootEntries), fileSizeSectors)) {
    return Corrupt(reason, "Grain directory lies outside the file.");
  }
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}
