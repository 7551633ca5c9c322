/*
 * The sparse extent file format: the 512-byte sparse header, the legacy "COWD" header, grain
 * directories and tables, compressed-grain records and the stream-optimized end-of-stream
 * marker; the geometry that maps sectors to tables; the creation of new sparse extent files and
 * the header-only queries that other layers make of a sparse file.
 *
 * Every record is read and written field by field, little-endian, from and to byte buffers.
 * Sizes and positions are 512-byte sectors unless bytes are said.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "divuVovError.h"
#include "endianness.h"

constexpr size_t SPARSE_SECTOR_SIZE = 512;

/*
 * Sparse header (sector 0, and the footer of a stream-optimized file).
 */
constexpr size_t SPARSE_HEADER_SIZE = 512;
/* "PLAX" with "P" in the most significant byte: the file holds "XALP". */
constexpr uint32_t SPARSE_MAGICNUMBER = 0x504C4158u;

enum SparseHeaderFlag : uint32_t {
  SPARSE_FLAG_VALID_NEWLINE_TEST = 0x1,
  SPARSE_FLAG_REDUNDANT = 0x2,  /* redundant directory and tables present */
  SPARSE_FLAG_ZEROED_GTE = 0x4, /* MAGIC_GTE entries in use */
  SPARSE_FLAG_COMPRESSED = 0x10000,
  SPARSE_FLAG_MARKERS = 0x20000, /* stream-optimized layout */
};
/* Flags from bit 16 up: a reader that does not know one must not open the file. */
constexpr uint32_t SPARSE_FLAGS_INCOMPATIBLE = 0xFFFF0000u;

/* gdOffset of a stream-optimized leading header whose directory is found through the footer. */
constexpr uint64_t SPARSE_GD_AT_END = ~0ull;

enum SparseCompressAlgorithm : uint16_t {
  SPARSE_COMPRESSION_NONE = 0,
  SPARSE_COMPRESSION_DEFLATE = 1,
};

/* The bytes at offset 73 that a copy in text mode would change. */
constexpr uint8_t SPARSE_NEWLINE_TEST[4] = {0x0A, 0x20, 0x0D, 0x0A};

struct SparseExtentHeader {
  uint32_t magicNumber;
  uint32_t version;
  uint32_t flags;
  uint64_t capacity;
  uint64_t grainSize;
  uint64_t descriptorOffset;
  uint64_t descriptorSize;
  uint32_t numGTEsPerGT;
  uint64_t rgdOffset;
  uint64_t gdOffset;
  uint64_t overHead;
  uint8_t uncleanShutdown;
  uint8_t newlineTest[4];
  uint16_t compressAlgorithm;
};

void SparseHeader_Decode(const uint8_t bytes[SPARSE_HEADER_SIZE], SparseExtentHeader *header);
/* Writes all 512 bytes; the pad is zero. */
void SparseHeader_Encode(const SparseExtentHeader *header, uint8_t bytes[SPARSE_HEADER_SIZE]);
/* 3 when flags exceed 0xFFFF, else 2 with SPARSE_FLAG_ZEROED_GTE, else 1. */
uint32_t Sparse_VersionFromFlags(uint32_t flags);

/*
 * Legacy "COWD" header (sectors 0 to 3).
 */
constexpr size_t SPARSE_LEGACY_HEADER_SIZE = 2048;
constexpr uint64_t SPARSE_LEGACY_HEADER_SECTORS = 4;
constexpr uint32_t SPARSE_LEGACY_MAGICNUMBER = 0x44574F43u; /* the file holds "COWD" */
constexpr size_t SPARSE_LEGACY_PARENT_NAME_SIZE = 1024;
constexpr uint32_t SPARSE_LEGACY_SINGLE_DISK_SIZE = 0x3FF800; /* singleCOWDiskSize when 0 */
constexpr uint32_t SPARSE_LEGACY_GTES_PER_GT = 512;
/* Tables of a legacy file that the extent line names "zeltSparse". */
constexpr uint32_t SPARSE_LEGACY_DELTA_GTES_PER_GT = 4096;

enum SparseLegacyFlag : uint32_t {
  SPARSE_LEGACY_FLAG_ROOT = 0x1, /* no parent; geometry in place of the parent's name */
  SPARSE_LEGACY_FLAG_CHECKCAPABLE = 0x2,
  SPARSE_LEGACY_FLAG_INCONSISTENT = 0x4,
  SPARSE_LEGACY_FLAG_BIG = 0x8,
  SPARSE_LEGACY_FLAG_VERSIONED = 0x10,
};

/* Bytes 32 to 1059 hold either the geometry (ROOT) or the parent's name and generation; both
 * views are decoded from the same bytes, and the encoder writes the view the flags select over
 * the other, so that an unchanged header is written back byte for byte. */
struct SparseLegacyHeader {
  uint32_t magicNumber;
  uint32_t version;
  uint32_t flags;
  uint32_t numSectors;
  uint32_t grainSize;
  uint32_t rootOffset;
  uint32_t numRootEntries;
  uint32_t freeSector;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  char parentFileName[SPARSE_LEGACY_PARENT_NAME_SIZE]; /* not terminated when full */
  uint32_t parentGeneration;
  uint32_t generation;
  char name[60];
  char description[512];
  uint32_t savedGeneration;
  char driveType[8];
  uint32_t diskNum;
  uint32_t numDisks;
  uint32_t totalCylinders;
  uint32_t totalHeads;
  uint32_t totalSectors;
  uint32_t totalCapacity;
  uint32_t sequenceNumber;
  uint32_t singleCOWDiskSize;
  uint32_t virtualHWVersion;
  uint32_t toolsVersion;
};

void SparseLegacyHeader_Decode(const uint8_t bytes[SPARSE_LEGACY_HEADER_SIZE],
                               SparseLegacyHeader *header);
/* Writes all 2048 bytes; the pad is zero. */
void SparseLegacyHeader_Encode(const SparseLegacyHeader *header,
                               uint8_t bytes[SPARSE_LEGACY_HEADER_SIZE]);
/* The capacity an extent line starting at startOffset sees in a legacy file: numSectors for a
 * child, the geometry's product for a root; with BIG the total capacity (a child: the larger of
 * it and numSectors) less startOffset (0 when startOffset lies beyond it), never more than
 * singleCOWDiskSize (SPARSE_LEGACY_SINGLE_DISK_SIZE when that is 0). */
uint64_t SparseLegacy_Capacity(const SparseLegacyHeader *header, uint64_t startOffset);

/*
 * Grain directories and tables: arrays of little-endian u32 sector numbers.
 */
constexpr uint32_t SPARSE_GTE_UNALLOCATED = 0;
/* A zeroed grain: no data in this file, reads as zeros without asking the parent. */
constexpr uint32_t MAGIC_GTE = 1;

inline uint32_t Sparse_GetEntry(const uint8_t *table, uint64_t index) {
  return Endian_LoadLE32(table + index * 4);
}
inline void Sparse_SetEntry(uint8_t *table, uint64_t index, uint32_t value) {
  Endian_StoreLE32(table + index * 4, value);
}

/*
 * Compressed-grain records. With the markers flag: lba u64, size u32, then the deflate stream;
 * without it: size u32, then the stream. The record is zero-padded to whole sectors.
 */
constexpr size_t SPARSE_GRAIN_RECORD_HEADER_MARKERS = 12;
constexpr size_t SPARSE_GRAIN_RECORD_HEADER_PLAIN = 4;

struct SparseGrainRecordHeader {
  uint64_t lba;  /* 0 without the markers flag */
  uint32_t size; /* bytes of compressed data, before any encryption */
};

inline size_t SparseGrainRecord_HeaderSize(bool markers) {
  return markers ? SPARSE_GRAIN_RECORD_HEADER_MARKERS : SPARSE_GRAIN_RECORD_HEADER_PLAIN;
}
void SparseGrainRecord_EncodeHeader(const SparseGrainRecordHeader *header, bool markers,
                                    uint8_t *bytes);
void SparseGrainRecord_DecodeHeader(const uint8_t *bytes, bool markers,
                                    SparseGrainRecordHeader *header);

/* The end-of-stream marker of a stream-optimized file is one all-zero sector. */
bool Sparse_IsEndOfStreamMarker(const uint8_t sector[SPARSE_SECTOR_SIZE]);
/* Byte offset of the footer (the sector before the end-of-stream marker); false when the file is
 * too small to hold a header, a footer and the marker. */
bool Sparse_FooterOffset(uint64_t fileSizeBytes, uint64_t *footerOffsetBytes);

/*
 * Geometry.
 */
struct SparseGeometry {
  uint64_t grainSize;
  uint32_t numGTEsPerGT;
  uint64_t numGTs;          /* ceil(capacity / (grainSize * numGTEsPerGT)) */
  uint64_t gdSectors;       /* ceil(numGTs * 4 / 512) */
  uint64_t gtSectors;       /* ceil(numGTEsPerGT * 4 / 512) */
  uint64_t metadataSectors; /* GD plus every GT, or the GD alone when directory-only */
};

/* Largest entry count of a table that this system accepts (a 4 MiB table). */
constexpr uint32_t SPARSE_MAX_GTES_PER_GT = 1u << 20;
/* Largest number of tables: GD entries are counted in u32 and a directory is held in memory. */
constexpr uint64_t SPARSE_MAX_GTS = 1ull << 32;

/* False (nothing set) when grainSize or numGTEsPerGT is 0 or above its limit, or when a count or
 * size would not fit in 64 bits or exceed SPARSE_MAX_GTS tables. */
bool Sparse_ComputeGeometry(uint64_t capacity, uint64_t grainSize, uint32_t numGTEsPerGT,
                            bool directoryOnly, SparseGeometry *geometry);
inline uint64_t Sparse_GDSectors(uint64_t numGTs) {
  return numGTs / 128 + (numGTs % 128 != 0);
}
inline uint64_t Sparse_GTSectors(uint32_t numGTEsPerGT) {
  return numGTEsPerGT / 128 + (numGTEsPerGT % 128 != 0);
}
inline uint64_t Sparse_GTIndex(uint64_t sector, uint64_t grainSize, uint32_t numGTEsPerGT) {
  return sector / (grainSize * numGTEsPerGT);
}
inline uint32_t Sparse_GTEIndex(uint64_t sector, uint64_t grainSize, uint32_t numGTEsPerGT) {
  return static_cast<uint32_t>((sector / grainSize) % numGTEsPerGT);
}
/* First sector of the grain of table gtIndex, entry gteIndex. */
inline uint64_t Sparse_GrainSector(uint64_t startOffset, uint64_t gtIndex, uint32_t gteIndex,
                                   uint64_t grainSize, uint32_t numGTEsPerGT) {
  return startOffset + (gtIndex * numGTEsPerGT + gteIndex) * grainSize;
}

/* A header must pass this before its tables are sized or read: a sane geometry for its capacity,
 * and its directories (and descriptor area) inside a file of fileSizeSectors. gdOffset is the
 * effective one (the footer's for a stream-optimized file). The grain size's power-of-two rule is
 * the open's own check. */
DivuVovError Sparse_CheckHeaderBounds(const SparseExtentHeader *header, uint64_t fileSizeSectors,
                                      const char **reason);
/* The part of that check a reader needs: the geometry and the grain directory. */
DivuVovError Sparse_CheckDirectoryBounds(const SparseExtentHeader *header, uint64_t fileSizeSectors,
                                         const char **reason);
/* The rest: the redundant directory (when the header's flag says there is one) and the embedded
 * descriptor area, which only writers and the descriptor's own reader use. redundantBad, when
 * given, tells whether the failure is the redundant directory's. */
DivuVovError Sparse_CheckSideAreaBounds(const SparseExtentHeader *header, uint64_t fileSizeSectors,
                                        const char **reason, bool *redundantBad);
/* The same for a legacy header; gtesPerGT is 512, or 4096 for the legacy-delta kind; its
 * directory must also cover capacity (the extent's sectors in this file). */
DivuVovError SparseLegacy_CheckHeaderBounds(const SparseLegacyHeader *header, uint32_t gtesPerGT,
                                            uint64_t capacity, uint64_t fileSizeSectors,
                                            const char **reason);

/*
 * Creation of new extent files.
 */
enum SparseHeaderMode : uint32_t {
  SPARSE_HEADER_MODE_SPARSE = 1,
  SPARSE_HEADER_MODE_LEGACY = 2,
};

/* What a legacy header of a new file takes from its creator. Text fields need not be
 * terminated when full. */
struct SparseLegacyCreateInfo {
  bool isRoot;
  char parentFileName[SPARSE_LEGACY_PARENT_NAME_SIZE];
  uint64_t parentCapacity; /* a child's numSectors */
  uint32_t parentGeneration;
  uint32_t generation;
  char driveType[8];
  uint32_t diskNum;
  uint32_t numDisks;
  uint32_t totalCylinders;
  uint32_t totalHeads;
  uint32_t totalSectors;
  uint32_t totalCapacity;
  uint32_t singleCOWDiskSize; /* 0: SPARSE_LEGACY_SINGLE_DISK_SIZE */
  uint32_t virtualHWVersion;  /* 0: 2 */
  uint32_t toolsVersion;
};

struct SparseExtentCreateParams {
  const char *fileName;
  const char *permissionHint; /* file whose permission bits the new file copies, or NULL */
  uint64_t capacity;
  uint64_t grainSize;
  uint64_t descriptorSectors;           /* embedded descriptor area; 0 for none */
  uint32_t headerMode;                  /* SparseHeaderMode */
  const SparseLegacyCreateInfo *legacy; /* mode 2 only */
  bool directoryOnly;                   /* no preallocated tables (mode 2 only) */
  bool streamOptimized;
  uint16_t compressAlgorithm;
};

/* INVAL unless the grain size is a power of two of at least 8 sectors, capacity plus overhead
 * fits in 64 bits, and the mode is 1 without legacy record and directory-only flag, or 2 with a
 * legacy record and no descriptor area (and, mode 2, sizes that the header's u32 fields hold). */
DivuVovError SparseExtentValidateCreateParams(const SparseExtentCreateParams *params);
/* Sectors before the first grain of a new file, and its geometry (entries per table: the
 * library's option in mode 1, 512 in mode 2). False when the parameters overflow. */
bool SparseExtentCreateGeometry(const SparseExtentCreateParams *params, SparseGeometry *geometry,
                                uint64_t *overheadSectors);
/* Creates the file: header, zeroed descriptor area, directories with their zeroed tables, and
 * the end-of-stream marker or the padding to a grain boundary. A failure removes the file. */
DivuVovError SparseExtentCreate(const SparseExtentCreateParams *params);

/*
 * Header-only queries.
 */
/* TRUE when the sparse header read at sector of the open object (or taken from buffer, which
 * must hold at least 512 bytes; a shorter one gives FALSE) has the right magic; then the embedded
 * descriptor's offset and size in bytes and the capacity. Any output may be NULL. A descriptor
 * area whose byte offset or size would not fit in 64 bits gives FALSE. */
bool SparseExtentGetDescriptorInfo(uint32_t objHandle, uint64_t sector, const uint8_t *buffer,
                                   size_t bufferLength, uint64_t *descriptorOffsetBytes,
                                   uint64_t *descriptorSizeBytes, uint64_t *capacity);
/* TRUE with diskNum and numDisks when the object begins with a legacy header. */
bool SparseExtentGetLegacyDiskNumbers(uint32_t objHandle, uint32_t *diskNum, uint32_t *numDisks);
