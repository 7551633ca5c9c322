/*
 * Partition tables: MBR with its extended chain, BSD disklabel slices and GPT. The module never
 * touches files: every sector comes through the caller's read callback and every change goes out
 * through its write callback. Log lines begin with "Partition:".
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "growBuf.h"

/* Reads (or writes) sectorCount sectors of the routine's sector size starting at firstSector.
 * Non-zero on success, 0 on failure; a read that succeeds fills the whole buffer. */
typedef int (*PartitionReadFn)(void *context, uint64_t firstSector, uint64_t sectorCount,
                               void *buffer);
typedef int (*PartitionWriteFn)(void *context, uint64_t firstSector, uint64_t sectorCount,
                                const void *buffer);

enum PartitionKind : uint32_t {
  PARTITION_KIND_BIOS = 0,  // an MBR or EBR entry
  PARTITION_KIND_BSD = 1,   // a slice of a BSD disklabel
  PARTITION_KIND_GPT = 2,
};

/* Bytes of one table image in PartitionList.rawTables (63 sectors of 512 bytes). */
constexpr uint32_t PARTITION_TABLE_IMAGE_SIZE = 32256;
/* Bytes of a GPT partition's raw copy: type GUID, unique GUID and the UTF-16LE name. */
constexpr uint32_t PARTITION_GPT_RAW_COPY_SIZE = 104;

struct PartitionItem {
  uint32_t number;       // shown to users, selects a partition
  uint32_t container;    // 1 for extended entries, EBR links and a BSD disklabel holder
  uint32_t boot;         // BIOS: boot indicator byte; GPT: 1 for an EFI System partition
  uint32_t kind;         // PartitionKind
  uint32_t type;         // MBR type byte, BSD file-system type, or 0xEE for GPT
  uint64_t startSector;  // absolute
  uint64_t sectorCount;
  uint8_t tableIndex;  // image in rawTables the entry came from (BIOS)
  uint8_t slotIndex;   // slot 0-3 in an MBR or EBR; low 8 bits of the entry index in a GPT
  PartitionItem *next;
  uint8_t *rawCopy;  // BIOS and BSD: the type byte; GPT: PARTITION_GPT_RAW_COPY_SIZE bytes
};

struct PartitionList {
  int32_t tableCount;  // images of PARTITION_TABLE_IMAGE_SIZE bytes in rawTables
  GrowBuf rawTables;   // MBR then each EBR in reading order; for a GPT sector 0, header, entries
  int32_t isGpt;
  PartitionItem *head;  // ascending start, then descending size, then insertion order
};

/* Disk geometry handed to Partition_ExtendLastNtfs. */
struct PartitionGeometry {
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;  // per track
};

/* Results of Partition_ExtendLastNtfs. */
enum {
  PARTITION_EXTEND_OK = 0,                // extended, or computed on a dry run
  PARTITION_EXTEND_MBR_IO_FAILED = 1,     // MBR unreadable, or writing it back failed
  PARTITION_EXTEND_NO_SIGNATURE = 2,      // sector 0 carries no 0xAA55
  PARTITION_EXTEND_NO_PARTITIONS = 3,     // all four entries empty
  PARTITION_EXTEND_BAD_BOOT_RECORD = 4,   // volume boot record unreadable or unusable
  PARTITION_EXTEND_UNSUPPORTED = 5,       // last entry not NTFS
  PARTITION_EXTEND_CAPACITY_TOO_BIG = 6,  // 2^32 sectors or more
};

/* The table of the disk: a GPT when present, else the MBR with its extended chain and BSD
 * slices. capacity (in sectors, 0 when unknown) locates the backup GPT and bounds the reads.
 * sectorSize is in bytes, 512 to 65536. NULL when no table can be read; free with
 * Partition_FreeList. */
PartitionList *Partition_ReadTable(PartitionReadFn readFn, void *context, uint64_t capacity,
                                   uint32_t sectorSize);
/* As Partition_ReadTable, ignoring any GPT: a protective MBR reads as one 0xEE partition. */
PartitionList *Partition_ReadTableNoGpt(PartitionReadFn readFn, void *context, uint64_t capacity,
                                        uint32_t sectorSize);
/* Frees the list, its entries and its raw tables. NULL is accepted. */
void Partition_FreeList(PartitionList *list);

/* The table with two header lines, one line per partition; containers left out when
 * skipContainers is set. */
void Partition_PrintTable(FILE *stream, bool skipContainers, const PartitionItem *first);

/* Static name of the partition's type; "Unknown" for unlisted types. */
const char *Partition_GetTypeName(const PartitionItem *partition);
/* "BIOS", "BSD", "GPT", or "Unknown". */
const char *Partition_GetKindName(uint32_t kind);
/* True for a BIOS entry of type 0x05, 0x0F or 0x85. A kind other than BIOS, BSD or GPT panics. */
bool Partition_IsExtended(const PartitionItem *partition);
/* Marks a BIOS partition hidden (type 0x2D, boot indicator 0) in the list's raw table image.
 * False, with nothing changed, for other kinds. The item itself is left as it was. */
bool Partition_Hide(PartitionList *list, const PartitionItem *partition);
/* The type GUID (16 bytes as stored) of a GPT partition; false for other kinds. */
bool Partition_GetGptEntry(const PartitionItem *partition, uint8_t guid[16]);
bool Partition_GuidIsZero(const uint8_t guid[16]);

/* The u32 disk signature at offset 440 of a sector 0 that carries 0xAA55. */
bool Partition_GetMbrSignature(PartitionReadFn readFn, void *context, uint32_t sectorSize,
                               uint32_t *signature);
/* The disk GUID of a GPT disk; only LBA 1 is examined. */
bool Partition_GetDiskGuid(PartitionReadFn readFn, void *context, uint32_t sectorSize,
                           uint8_t guid[16]);
/* 1 for a GPT (never when skipGpt is set), 0 for an MBR, 2 for none or unreadable. */
int Partition_GetTableKind(PartitionReadFn readFn, void *context, uint64_t capacity,
                           uint32_t sectorSize, bool skipGpt);

/* Moves the backup GPT (header and entry array) to the end of a disk that grew to newCapacity
 * sectors and points the primary header at it. True (rewritten false) when the disk has no GPT;
 * rewritten is set once the tables are written. */
bool Partition_FixGptAfterGrow(PartitionReadFn readFn, void *readContext, PartitionWriteFn writeFn,
                               void *writeContext, uint32_t sectorSize, uint64_t newCapacity,
                               bool *rewritten);
/* Extends the last MBR partition, when it holds NTFS, to the last whole cylinder of the disk.
 * On PARTITION_EXTEND_OK the outputs hold the partition's number, type and new size in bytes;
 * with dryRun set nothing is written. Returns a PARTITION_EXTEND_ code. */
int Partition_ExtendLastNtfs(PartitionReadFn readFn, void *readContext, PartitionWriteFn writeFn,
                             void *writeContext, uint32_t sectorSize,
                             const PartitionGeometry *geometry, bool dryRun,
                             uint32_t *partitionNumber, uint32_t *partitionType,
                             uint64_t *newSizeBytes);

/* IEEE 802.3 CRC-32 as GPT uses it. */
uint32_t Partition_Crc32(const void *bytes, size_t length);
