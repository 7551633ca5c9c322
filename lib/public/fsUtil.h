/*
 * Allocation inside a virtual disk's NTFS partitions: reads the primary partition table, each
 * NTFS partition's boot sector, master file table, volume version and cluster bitmap, and tells
 * which sectors and allocated chunks of the disk the guest's file systems do not use.
 *
 * Everything read from the disk is checked before use: a boot sector, file record, fix-up array
 * or data run that points outside its partition or overflows makes the partition count as fully
 * in use; nothing is read out of bounds and an error never makes data look free.
 */
#pragma once

#include <cstdint>

#include "bitvector.h"

struct DiskHandle;
struct KeySafeUserRing;

/* Reads count 512-byte sectors from start into buffer; true on success. */
typedef bool (*FsUtilSectorReader)(void *disk, uint64_t start, uint64_t count, void *buffer);

/* Result codes of the file-record and file look-ups. */
constexpr uint32_t FSUTIL_OK = 0;
constexpr uint32_t FSUTIL_NOT_FOUND = 0x8001;    /* no such file, or no data runs */
constexpr uint32_t FSUTIL_FIXUP_FAILED = 0x8002; /* update-sequence fix-up failed */
constexpr uint32_t FSUTIL_BAD_VOLUME = 0x8003;   /* read failure, bad magic or not NTFS */

struct FsUtilRun {
  uint64_t vcn;    /* first virtual cluster of the run */
  uint64_t lcn;    /* first logical cluster on the volume */
  uint32_t length; /* clusters */
  FsUtilRun *next;
};

struct FsUtilRunList {
  uint64_t totalLength; /* clusters */
  FsUtilRun *first;
  FsUtilRun *last;
};

/* The boot-sector fields at offsets 0x0B to 0x53 (little-endian on disk, decoded here). */
struct FsUtilNtfsBootFields {
  uint16_t bytesPerSector;
  uint8_t sectorsPerCluster;
  uint8_t legacy[7]; /* reserved sectors (2), zero fields (3), unused (2) */
  uint8_t mediaDescriptor;
  uint16_t zero;
  uint16_t sectorsPerTrack;
  uint16_t numHeads;
  uint32_t hiddenSectors;
  uint32_t unused;
  uint32_t unused2;
  uint64_t totalSectors;
  uint64_t mftCluster;
  uint64_t mftMirrorCluster;
  int8_t clustersPerMftRecord;
  int8_t clustersPerIndexBlock;
  uint64_t serialNumber;
};

struct FsUtilPartition {
  uint8_t entry[16]; /* the partition-table entry as on disk */
  FsUtilNtfsBootFields boot;
  uint64_t mftStartCluster;
  uint32_t mftRecordSize;
  uint8_t *bitmap; /* owned; bit n set = cluster n in use; NULL: everything in use */
  uint64_t bitmapLength;
  FsUtilRunList *mftRuns; /* owned */
  FsUtilPartition *next;
};

/* Fields of a partition-table entry. */
uint8_t FsUtil_PartitionType(const FsUtilPartition *partition);
uint32_t FsUtil_PartitionStart(const FsUtilPartition *partition);
uint32_t FsUtil_PartitionLength(const FsUtilPartition *partition);

/* Reads the primary partition table of disk into *list (sorted by start sector), with the
 * cluster bitmap of every NTFS partition that passes the checks; with removePageFile the page
 * file's clusters count as free. False without disk or list, or when sector 0 cannot be read. */
bool FsUtil_GetPartitionInfoEx(FsUtilSectorReader reader, void *disk, bool removePageFile,
                               FsUtilPartition **list);
bool FsUtil_GetPartitionInfo(FsUtilSectorReader reader, void *disk, FsUtilPartition **list);
void FsUtil_FreePartitionList(FsUtilPartition *list);

/* True when the sector is in use or cannot be judged. */
bool FsUtil_IsChildDiskSectorAllocated(const FsUtilPartition *list, uint64_t sector);
bool FsUtil_IsParentDiskSectorAllocated(const FsUtilPartition *list, uint64_t sector);
/* The same test over count sectors from start: a new vector with a bit set for each sector in
 * use (the parent rule with parentRule), or NULL for an empty or too long range. A range inside
 * one partition with a bitmap is judged cluster by cluster. */
BitVector *FsUtil_SectorRangeAllocated(const FsUtilPartition *list, uint64_t start, uint64_t count,
                                       bool parentRule);
/* Writes one line per bit to the file at path ("a" set, "-" clear); false when the file cannot be
 * opened or written. */
bool FsUtil_DumpBitmap(const BitVector *bitmap, uint32_t numBits, const char *path);

/* Reads file record n of an NTFS partition (fixed up) into a new buffer of the record size. */
uint32_t FsUtil_GetMftEntry(FsUtilSectorReader reader, void *disk, const FsUtilPartition *partition,
                            uint64_t recordNumber, uint8_t **record);
/* The data runs of the file at path ("\"-separated, from the root folder). */
uint32_t FsUtil_GetFileBlocks(FsUtilSectorReader reader, void *disk,
                              const FsUtilPartition *partition, const char *path,
                              FsUtilRunList **runs);
void FsUtil_FreeRunList(FsUtilRunList *runs);

/* Clears in chunks (one bit per chunk of chunkSize sectors of a disk of capacity sectors) the bit
 * of every chunk that holds a sector outside all partitions, in a partition without bitmap, or in
 * a cluster in use. */
void FsUtil_ClearUsedChunks(const FsUtilPartition *list, uint64_t capacity, uint64_t chunkSize,
                            BitVector *chunks);

/* The sector reader over an open disk of the disk library (disk is a DiskHandle). */
bool FsUtil_DiskReader(void *disk, uint64_t start, uint64_t count, void *buffer);

/* Opens the disk at path read-only and gives a vector with one set bit per chunk that the disk
 * has allocated but no file system uses, and the chunk size in kilobytes; NULL on failure. */
BitVector *FsUtil_GetUnusedChunks(const char *path, KeySafeUserRing *ring, uint32_t *kbPerBit);
