/*
 * Digest disks: a disk beside a disk that holds a hash of each of its blocks. Results are
 * DigestLib codes (0 success).
 */
#pragma once

#include <cstdint>

struct DigestLibFile;
struct DiskHandle;

/* Result codes. */
constexpr uint32_t DIGESTLIB_SUCCESS = 0;
constexpr uint32_t DIGESTLIB_MEM = 1;
constexpr uint32_t DIGESTLIB_IO = 2;
constexpr uint32_t DIGESTLIB_CRYPTO = 3;
constexpr uint32_t DIGESTLIB_FAILED = 4;
constexpr uint32_t DIGESTLIB_CANCELLED = 5;
constexpr uint32_t DIGESTLIB_FILENOTFOUND = 6;
constexpr uint32_t DIGESTLIB_DISKLIB = 7;
constexpr uint32_t DIGESTLIB_INVALID = 8;
constexpr uint32_t DIGESTLIB_UNKNOWN = 9;

/* Open flag of a digest disk's own handle. */
constexpr uint32_t DIGESTLIB_OPEN_DIGEST_DISK = 0x200;
constexpr uint32_t DIGESTLIB_MAGIC = 0xdcc0dedc;
constexpr uint8_t DIGESTLIB_ALG_SHA1 = 1;
constexpr uint8_t DIGESTLIB_ALG_SHA256 = 2;

/* Creation parameters. */
struct DigestLibParams {
  uint32_t journalCoverage; /* bytes of data per journal bit */
  uint32_t blockSize;       /* bytes per hash */
  uint8_t algorithm;        /* DIGESTLIB_ALG_* */
  uint8_t bothHashes;       /* keep SHA-1 and SHA-256 of each block */
  uint8_t skip63;           /* leave the first 63 sectors out */
  uint8_t recomputeAtClose;
};
void DigestLib_SetDefaultParams(DigestLibParams *params);

/* The header fields, as stored in the first 8 sectors of the digest disk. */
struct DigestLibFileHeader {
  uint32_t magic;
  uint32_t blockSize;
  uint32_t blockCount;
  uint32_t coveredSectors;
  uint32_t cid;
  uint8_t algorithm;
  uint8_t version;
  uint8_t hashLength;
  uint8_t valid;
  uint8_t hasSector0;
  uint8_t bothHashes;
  uint32_t journalBits;
  uint32_t journalCoverage;
  uint64_t startSector;
  uint64_t journalStart;
  uint64_t hashBitmapStart;
  uint64_t hashArrayStart;
  uint64_t hashBitmapSectors;
  uint64_t journalSectors;
  uint32_t hashBitmapBytes;
  uint32_t journalBytes;
  uint64_t hashBufferSectors;
  uint64_t hashSectorsPerChunk;
  uint8_t sector0[512];
};
constexpr uint32_t DIGESTLIB_HEADER_BYTES = 4096;
void DigestLib_HeaderEncode(const DigestLibFileHeader *header, uint8_t *bytes);
void DigestLib_HeaderDecode(const uint8_t *bytes, DigestLibFileHeader *header);
/* Fills the layout fields for the covered size from the parameters (or defaults). */
void DigestLib_HeaderLayout(const DigestLibParams *params, uint64_t capacity,
                            DigestLibFileHeader *header);

/* Information of an attached digest. */
struct DigestLibInfo {
  uint32_t blockSize;
  uint32_t journalCoverage;
  uint32_t blockCount;
  uint32_t validHashes;
  uint32_t hashLength;
  uint8_t version;
  uint8_t bothHashes;
  bool incomplete;
  uint8_t startSector;
  uint32_t cid;
  char *diskFileName;
  char *extentFileName;
};

/* One block whose stored hash differs from its data. */
struct DigestLibMismatch {
  uint64_t sector;
  char *stored;
  char *computed;
};
/* List handed out by the check. */
struct DigestLibMismatchList {
  uint32_t count;
  DigestLibMismatch *entries;
};
void DigestLib_FreeMismatchList(void *record);

using DigestLibProgress = bool (*)(void *data, uint64_t done, uint64_t total);

const char *DigestLib_Err2String(uint32_t code);

/* Opens a freshly created digest disk and writes its first header. */
uint32_t DigestLib_FileInit(const char *digestPath, const DigestLibParams *params,
                            uint64_t capacity, uint32_t cid, bool isBase, uint32_t parentCid,
                            DiskHandle *dataDisk, DigestLibFile **digest);
/* Opens the digest disk at digestPath for the open data disk. */
uint32_t DigestLib_FileOpen(const char *digestPath, DiskHandle *dataDisk, uint32_t openFlags,
                            DigestLibFile **digest);
/* Syncs, closes the digest disk and frees the record. */
uint32_t DigestLib_FileClose(DigestLibFile *digest);
/* Closes and frees without syncing. */
void DigestLib_FileFree(DigestLibFile *digest);
uint32_t DigestLib_FileInvalidate(DigestLibFile *digest);
uint32_t DigestLib_FileResync(DigestLibFile *digest);
/* Whether the hashes must be computed again. */
bool DigestLib_FileNeedRecompute(DigestLibFile *digest);
/* The digest disk's own open handle. */
DiskHandle *DigestLib_FileGetDiskHandle(DigestLibFile *digest);
void DigestLib_FileSetDiskHandle(DigestLibFile *digest, DiskHandle *handle);
/* Journal coverage in sectors. */
uint64_t DigestLib_FileGetJournalCoverage(DigestLibFile *digest);
/* A copy of the in-memory header. */
void DigestLib_FileGetHeader(DigestLibFile *digest, DigestLibFileHeader *header);
/* Marks the journal chunks of a sector range stale (a write to the data disk). */
void DigestLib_FileMarkJournal(DigestLibFile *digest, uint64_t sector, uint64_t count);
/* Before a write of the data disk reaches it: marks the chunks of the range stale in memory and,
 * when a chunk is new to the journal, on disk, under the data disk's (renewed) content ID cid.
 * Whatever a crash leaves, the next open finds those chunks' hashes invalid. */
uint32_t DigestLib_FileNoteWrite(DigestLibFile *digest, uint32_t cid, uint64_t sector,
                                 uint64_t count);
/* Clears the hash bits of the stale chunks and writes the metadata. */
uint32_t DigestLib_FileProcessJournal(DigestLibFile *digest);
/* Writes the journal bitmap (mask 2), hash bitmap (4) and header with the valid byte (1). */
uint32_t DigestLib_FileFlush(DigestLibFile *digest, uint8_t valid, uint32_t mask);
/* Checks the hashes against the data disk; *record is a DigestLibMismatchList. */
uint32_t DigestLib_DiskCheck(DigestLibFile *digest, DiskHandle *dataDisk, uint32_t checkFlags,
                             bool (*progress)(void *data, uint64_t done, uint64_t total),
                             void *progressData, uint32_t *result, void **record);
/* Information of an attached digest, freed with DigestLib_FreeInfo. */
uint32_t DigestLib_DigestGetInfo(DigestLibFile *digest, const void *diskInfo, void **info);
void DigestLib_FreeInfo(void *info);
/* Hashes of the blocks starting at the given sectors (sorted in place); found has count bits
 * words, the hashes are stored L bytes each in sorted order. */
uint32_t DigestLib_FileGetHashByOffset(DigestLibFile *digest, uint32_t count, uint64_t *sectors,
                                       uint32_t *found, uint32_t foundBits, uint8_t *hashes);
/* Digest disk size for a data disk of the given covered sectors. */
uint32_t DigestLib_FileGetCreateSize(uint64_t sectors, const DigestLibParams *params,
                                     uint64_t *size);
uint32_t DigestLib_FileGetCreateSizeLike(DigestLibFile *digest, uint64_t sectors, uint64_t *size);
/* The digest disk's path as it was opened. */
const char *DigestLib_FileGetPath(DigestLibFile *digest);
/* The digest disk's capacity in sectors. */
uint64_t DigestLib_FileGetCapacity(DigestLibFile *digest);
/* Lays the digest out for a data disk grown to coveredSectors; the digest disk has grown to
 * digestCapacity sectors (0: as it is). When the hash array must move, a new digest disk with
 * the moved array replaces the old one in one rename. Hashes of the added blocks are invalid. */
uint32_t DigestLibFileGrowDisk(DigestLibFile *digest, const char *digestPath,
                               uint64_t coveredSectors, uint64_t digestCapacity,
                               uint64_t oldHashArrayEnd);
/* Copies the digest's metadata (header under cid, bitmaps, up to the hash array rounded to the
 * target's grain) to the start of target; a digest opened without I/O is read from its disk. */
uint32_t DigestLib_FlushMetaDataToDisk(uint32_t cid, DiskHandle *target, DigestLibFile *digest,
                                       uint64_t capacity);
/* Deletes a digest disk. */
uint32_t DigestLib_FileUnlink(const char *digestPath);

/* Hashing: chunk bitmap words hold one bit per journal chunk. */
uint32_t DigestLib_FileProcessLink(DigestLibFile *digest, DigestLibProgress progress, void *data,
                                   bool isBase, uint32_t linkIndex, uint32_t linkCount,
                                   const uint32_t *chunkBitmap);
/* Hashes again every chunk with an invalid block hash. */
uint32_t DigestLib_FileRecompute(DigestLibFile *digest, DigestLibProgress progress, void *data);
