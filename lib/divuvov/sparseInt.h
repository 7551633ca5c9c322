/*
 * The sparse kind inside the disk library: the open extent record, its grain metadata with the
 * directory and table caches, and the synchronous metadata I/O, table walks and dumps that the
 * open, the data path, the services and the checkers share.
 */
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "divuVovError.h"
#include "extentInterface.h"
#include "grainCompress.h"
#include "objLib.h"
#include "sparse.h"

struct CryptoSectorKey;

/*
 * Buffer cache: equal-size, 4096-aligned, zeroed buffers indexed by slot. A slot is absent
 * (NULL), the zero marker (its table was all zero; reads see the shared zero buffer), or a buffer.
 */
struct GCache {
  uint64_t numSlots;
  size_t bufferBytes;
  uint8_t **slots;
  uint8_t *useCounts;
  uint8_t *zeroBuffer; /* made on first need */
};

/* The marker of a released all-zero slot; never dereferenced. */
uint8_t *GCacheZeroMarker();

GCache *GCacheCreate(uint64_t numSlots, size_t bufferBytes);
void GCacheFree(GCache *cache);
/* A marker counts as present. */
bool GCacheIsPresent(const GCache *cache, uint64_t slot);
bool GCacheIsMarker(const GCache *cache, uint64_t slot);
/* The slot's bytes for reading: its buffer, or the shared zero buffer for a marker. The slot
 * must be present. */
const uint8_t *GCacheGetForRead(GCache *cache, uint64_t slot);
/* The slot's buffer for writing; a marker slot gets a new zeroed buffer first. */
uint8_t *GCacheGetForWrite(GCache *cache, uint64_t slot);
/* Puts a new zeroed buffer in the (absent) slot and returns it. */
uint8_t *GCacheFill(GCache *cache, uint64_t slot);
/* Frees the slot's buffer and sets the marker when every byte of it is zero; true if it did. */
bool GCacheReleaseIfZero(GCache *cache, uint64_t slot);
/* Frees the slot's buffer (if any) and makes the slot absent again. */
void GCacheDrop(GCache *cache, uint64_t slot);
void GCachePin(GCache *cache, uint64_t slot);
void GCacheUnpin(GCache *cache, uint64_t slot);
/* The shared zero buffer of bufferBytes. */
const uint8_t *GCacheZeroBuffer(GCache *cache);

/*
 * Grain directory cache: the whole directory, as the file holds it.
 */
struct GDCache {
  uint64_t numEntries;
  size_t bytes;     /* numEntries * 4 rounded up to whole sectors */
  uint8_t *entries; /* 4096-aligned, little-endian u32 per table */
};

/*
 * Grain table cache: one slot per table with a loaded flag, and I/O waiting for tables in flight.
 */
typedef void (*GTCacheWaiterFn)(void *data);

struct GTCacheWaiter {
  uint64_t tableIndex;
  GTCacheWaiterFn callback;
  void *data;
  GTCacheWaiter *next;
};

struct GTCache {
  GCache *buffers;
  uint64_t numSlots;
  uint8_t *loaded;
  /* In arrival order: the oldest at the head. */
  GTCacheWaiter *waitersHead;
  GTCacheWaiter *waitersTail;
};

GTCache *GTCacheCreate(uint64_t numSlots, size_t bufferBytes);
void GTCacheFree(GTCache *cache);
bool GTCacheIsLoaded(const GTCache *cache, uint64_t table);
void GTCacheSetLoaded(GTCache *cache, uint64_t table);
void GTCacheClearLoaded(GTCache *cache, uint64_t table);
void GTCachePin(GTCache *cache, uint64_t table);
void GTCacheUnpin(GTCache *cache, uint64_t table);
bool GTCacheIsPresent(const GTCache *cache, uint64_t table);
uint32_t GTCacheGetEntry(GTCache *cache, uint64_t table, uint32_t entry);
const uint8_t *GTCacheGetTable(GTCache *cache, uint64_t table);
uint8_t *GTCacheGetTableForWrite(GTCache *cache, uint64_t table);
void GTCacheSetEntry(GTCache *cache, uint64_t table, uint32_t entry, uint32_t value);
/* Puts a new zeroed buffer in the slot and calls fill with it. */
void GTCacheFill(GTCache *cache, uint64_t table, void (*fill)(void *data, uint8_t *buffer),
                 void *data);
bool GTCacheReleaseIfZero(GTCache *cache, uint64_t table);
/* Returns a slot whose table could not be read to absent: the next I/O reads it again. */
void GTCacheDrop(GTCache *cache, uint64_t table);
void GTCacheAddWaiter(GTCache *cache, uint64_t table, GTCacheWaiterFn callback, void *data);
bool GTCacheHasWaiters(const GTCache *cache, uint64_t table);
/* Runs the table's waiters oldest first, each taken off the list before its callback runs, as
 * long as the table is loaded or absent: a callback that starts a new load of the table leaves
 * the rest waiting for it. */
void GTCacheWakeWaiters(GTCache *cache, uint64_t table);

/*
 * Grain metadata of an extent open for I/O.
 */
struct SparseDirtySet {
  uint8_t *dirty; /* one byte per table */
  uint64_t count;
  uint64_t lowest;
};

struct SparsePendingWaiter;

/* A write that allocates grains, from its classification until its grain is written. */
struct SparsePendingRange {
  uint64_t firstSector; /* grain-aligned */
  uint64_t numSectors;  /* whole grains */
  SparsePendingWaiter *waiters;
  SparsePendingRange *next;
};

struct SparseGrainMD {
  uint32_t numGTEsPerGT;
  uint64_t grainSize;
  size_t gtBytes;
  GDCache *gdCache;
  uint64_t gdOffset;
  GTCache *gtCache;
  SparseDirtySet gtDirty;
  SparseDirtySet rgtDirty;
  int64_t lastGTWritten; /* -1: none */
  uint32_t gtUpdates;
  uint32_t flushThreshold;
  uint32_t gtPolicy;
  uint32_t rgtPolicy;
  uint64_t numGTs;
  SparsePendingRange *pending;
  uint64_t appendedSectors;
};

enum SparsePreallocMode : uint32_t {
  SPARSE_PREALLOC_PREEMPT = 0,
  SPARSE_PREALLOC_ONDEMAND = 1,
  SPARSE_PREALLOC_NONE = 2,
};

/* An open sparse (or legacy) extent. What this header's routines read of it: the handle, the
 * name, which header the file has, the end of data and the grain metadata. */
struct SparseExtent {
  Extent extent; /* the common head: operation table, list node, line information */
  char *fileName;
  char *directory;
  uint32_t objHandle; /* 0: none */
  uint64_t endOfDataSector;
  uint64_t fileSizeBytes; /* remembered by header-only and read-only opens */
  bool isLegacy;
  bool legacyDelta; /* legacy file of the "zeltSparse" kind: 4096-entry tables */
  SparseExtentHeader header;
  uint32_t setAsideFlags; /* header flags a read-only open reads without; the file keeps them */
  SparseLegacyHeader legacyHeader;
  SparseGrainMD *grainMD; /* only when open for I/O */
  const CompressionOps *compression;
  CryptoSectorKey *sectorKey;
  uint32_t preallocMode;
  uint64_t preallocatedTo;
  bool preallocInFlight;
  bool endOfStreamPending;
  uint64_t parentSize; /* 0 until first asked */
};

/* Entries per table of an open extent's file. */
uint32_t SparseExtentGTEsPerGT(const SparseExtent *extent);
/* Bytes of one table: numGTEsPerGT * 4. */
size_t SparseExtentGTBytes(const SparseExtent *extent);
uint64_t SparseExtentNumGTs(const SparseExtent *extent);
uint64_t SparseExtentGrainSize(const SparseExtent *extent);
/* Sector of the directory: gdOffset, or the legacy rootOffset. */
uint64_t SparseExtentGDOffset(const SparseExtent *extent);
/* Sectors before the first grain: the header's overHead; for a legacy file 4 plus the metadata
 * sectors computed from totalSectors, grainSize and the file's entries per table, as the legacy
 * format counts them. */
uint64_t SparseExtentOverhead(const SparseExtent *extent);

/*
 * Byte I/O on the storage object, synchronous. A buffer whose address and length are whole
 * sectors goes straight to the object; any other goes through a 4096-aligned bounce buffer, and
 * a write that covers part of a sector first reads the sectors it touches (bytes beyond the end
 * of the object read as zeros). Errors are the storage-object error as a DivuVovError.
 */
DivuVovError SparseExtentReadBytes(uint32_t objHandle, uint64_t offset, void *buffer,
                                   size_t length);
DivuVovError SparseExtentWriteBytes(uint32_t objHandle, uint64_t offset, const void *buffer,
                                    size_t length);
/* One vectored request; transferred (may be NULL) gets the bytes moved. */
DivuVovError SparseExtentQueueSync(uint32_t objHandle, const struct iovec *entries,
                                   uint32_t numEntries, bool isWrite, uint64_t offset,
                                   uint64_t numBytes, uint64_t *transferred);

/* The whole sectors of the object's first bytes end with an end-of-stream marker: a sector of
 * zeros. */
bool SparseExtentEndsWithMarker(uint32_t objHandle, uint64_t bytes);

/* Headers at byte 0 of the object. The reads do not check the magic. */
DivuVovError SparseExtentReadHeader(uint32_t objHandle, SparseExtentHeader *header);
DivuVovError SparseExtentReadLegacyHeader(uint32_t objHandle, SparseLegacyHeader *header);
/* Writes the extent's header; a legacy header after setting freeSector to the end of data
 * (except for the legacy-delta kind). */
DivuVovError SparseExtentWriteHeader(SparseExtent *extent);

/* INVALIDDISK (logged) unless the directory, and the redundant one when the header has it, lie
 * inside the file: a header's sizes are checked against the file before memory is sized by
 * them. */
DivuVovError SparseExtentCheckDirectoryInFile(SparseExtent *extent);

/* One whole table at sector (numGTEsPerGT * 4 bytes; legacy 2048, or 16384 for legacy-delta). */
DivuVovError SparseExtentReadGT(SparseExtent *extent, uint64_t sector, uint8_t *table);
DivuVovError SparseExtentWriteGT(SparseExtent *extent, uint64_t sector, const uint8_t *table);
/* The whole directory (numGTs * 4 bytes) at gdOffset, or the redundant one at rgdOffset. */
DivuVovError SparseExtentReadGD(SparseExtent *extent, bool redundant, uint8_t *directory);
DivuVovError SparseExtentWriteGD(SparseExtent *extent, bool redundant, const uint8_t *directory);
/* Sets entry gteIndex of table gtIndex on disk in a preallocated layout, and in its redundant
 * copy when the header has one. */
DivuVovError SparseExtentSetGTEOnDisk(SparseExtent *extent, uint64_t gtIndex, uint32_t gteIndex,
                                      uint32_t value);

/* Called for every entry of every table walked. */
typedef void (*SparseGTVisitor)(void *context, uint64_t gtIndex, uint32_t gteIndex,
                                const uint8_t *table);
/* Visits the tables holding sectors startSector to startSector + numSectors - 1 (numSectors 0:
 * the whole extent), reading uncached tables in runs of up to 32 contiguous ones; with
 * loadIntoCache the tables read stay in the table cache, marked loaded. */
DivuVovError SparseExtentWalkGTs(SparseExtent *extent, uint64_t startSector, uint64_t numSectors,
                                 SparseGTVisitor visitor, void *context, bool loadIntoCache);
constexpr uint64_t SPARSE_WALK_MAX_RUN = 32;

/* Log dumps for diagnosis. */
void SparseExtentDumpGT(const uint8_t *table, uint32_t numEntries, uint64_t gtIndex,
                        uint64_t sector);
void SparseExtentDumpGD(const uint8_t *directory, uint64_t numEntries);
void SparseExtentDumpHeader(const char *fileName, const SparseExtentHeader *header);
void SparseExtentDumpLegacyHeader(const SparseLegacyHeader *header);
void SparseExtentDumpExtent(SparseExtent *extent);

/*
 * Directory and table caches of an extent open for I/O.
 */
/* Makes grainMD's directory cache with numGTs entries from the file, and fills its gdOffset,
 * grainSize and numGTEsPerGT; the cache is not kept when the read fails. */
DivuVovError GTCacheLoadGD(SparseExtent *extent);
void GDCacheFree(GDCache *cache);
uint32_t GDCacheGetEntry(const GDCache *cache, uint64_t table);
void GDCacheSetEntry(GDCache *cache, uint64_t table, uint32_t sector);
bool GDCacheIsAllocated(const GDCache *cache, uint64_t table);
/* Sector of the redundant copy of table: its directory entry plus rgdOffset minus gdOffset. */
uint64_t SparseExtentRGTSector(const SparseExtent *extent, uint64_t table);

/* Told the outcome of a table load: success, or the error that left the table unread. */
typedef void (*SparseLoadGTDoneFn)(void *data, DivuVovError error);
/* Fills the table's slot and reads the table at its directory sector. On completion the slot is
 * loaded (and, for a load caused by a read, released when all zero), or, when the read failed or
 * came up short, absent again; then done runs, then the table's waiters. */
void SparseExtentLoadGTAllocated(SparseExtent *extent, uint64_t table, bool causedByRead,
                                 SparseLoadGTDoneFn done, void *data);

/*
 * Slots of the sparse kind's operation table served here.
 */
/* 5: the description's parameters pass SparseExtentValidateCreateParams. */
DivuVovError SparseExtentValidateDescription(const DivuVovExtentCreateParam *param);
/* 7: creates the file the description names (SparseExtentCreate). A legacy description
 * (sparseLegacyType 2) carries a SparseLegacyCreateInfo in legacyMagic; dynamicAllocGT asks for
 * a directory without preallocated tables. */
DivuVovError SparseExtentCreateFromDescription(DivuVovExtentCreateParam *param,
                                               CryptoSectorKey *key, uintptr_t wordA,
                                               uintptr_t wordB, DivuVovProgress *progress,
                                               const uint32_t *handleId);
/* 10: 1 sector of header, 5 behind a legacy header (4 legacy plus 1). */
uint64_t SparseExtentGetHeaderSectors(const DivuVovExtentCreateParam *param);
