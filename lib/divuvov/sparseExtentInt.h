/*
 * The sparse kind's open extent as its open, data path and services keep it: the common sparse
 * extent record of sparseInt.h followed by what only they use.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "diskLink.h"
#include "sparseInt.h"

struct SparseIOWaiter;

/* Allocated by the open; every Extent of the sparse kind's table is one of these. */
struct SparseOpenExtent {
  SparseExtent sparse; /* first: the checkers and the metadata routines take its address */
  DiskLink *link;      /* the link whose pieces it serves, known from the first queued piece */
  bool writable;
  bool forIO;       /* grain metadata present */
  bool asyncHandle; /* its manager may complete requests after they return */
  /* The redundant directory as the file holds it (numGTs entries), when the header has one:
   * a table's redundant copy is written only where this says it lives. */
  uint8_t *redundantDirectory;
  uint64_t redundantDirectoryBytes;
  /* Bytes of the file when the extent was opened. */
  uint64_t openFileSizeBytes;
  /* The end-of-stream marker a stream-optimized file ended with at open; 0: none. */
  uint64_t endMarkerSector;
};

inline SparseOpenExtent *SparseOpenExtentOf(Extent *extent) {
  return reinterpret_cast<SparseOpenExtent *>(extent);
}

/* The sparse kind's tunables, read from the library's option record. */
struct SparseTuning {
  uint64_t splitSectors;   /* pieces handed to the link are cut to this size; 0: not cut */
  uint32_t coalesceGrains; /* longest run of grains handed on as one piece */
  bool coalesce;           /* the data path joins contiguous grains */
  uint64_t smallWriteSectors;
};
SparseTuning SparseExtentTuning(void);

/*
 * The data path (sparseIO.cpp).
 */
/* Slot 3: splits the piece by grain table, loads the tables it needs and hands each run back to
 * the link with its source code. Always ASYNC; the piece is consumed. */
DivuVovError SparseExtentQueueIO(Extent *extent, DiskLink *link, void *requester, IOV *iov,
                                 DiskLinkRequest *request, void *hook, uint32_t flags);
/* Slot 4: reads or writes a piece (extent-relative) whose data lies in this extent, allocating
 * grains (and tables) for writes. Always ASYNC; the caller keeps the vector. */
DivuVovError SparseExtentRWv(Extent *extent, void *requester, IOV *iov, DiskLinkRequest *request);
/* A read inside one grain table of grains that lie one after the other in the file (or hold no
 * data), done at once; the answer of the extent interface's readDirect. */
uint32_t SparseExtentReadDirect(Extent *extent, const IOV *iov);

/* Makes the grain metadata of an extent opened for I/O: directory cache, table cache, dirty
 * sets and write policies. */
DivuVovError SparseExtentInitGrainMD(SparseOpenExtent *open);
void SparseExtentFreeGrainMD(SparseOpenExtent *open);

/* Writes every dirty table (redundant copies first), in runs of contiguous tables. */
DivuVovError SparseExtentFlush(SparseOpenExtent *open);
/* Sets the table write policies: mode 0 the write-through options, mode 1 the deferred ones. */
void SparseExtentSetPolicies(SparseOpenExtent *open, uint32_t mode);

/* Sector of the redundant copy of table, or 0 when it has none. */
uint64_t SparseExtentRedundantGTSector(const SparseOpenExtent *open, uint64_t table);

/*
 * Checks (sparseExtentCheck.cpp).
 */
struct SparseCheckSummary;
/* Runs the legacy checker on a legacy file, else the sparse checker (unless the library's
 * option switches it off). A result is handed out (to be freed with SparseExtentFreeCheckResult)
 * only when something was found; the summary says what. */
DivuVovError SparseExtentCheck(SparseExtent *extent, SparseCheckSummary *summary, void **result);
/* Slots 17 to 19. */
DivuVovError SparseExtentCheckSlot(Extent *extent, DivuVovCheckInfo *summary, void **result);
DivuVovError SparseExtentRepair(Extent *extent, void *result);
void SparseExtentFreeCheckResult(void *result);
/* The end of the last block of a legacy delta extent, when the check's only finding is that its
 * allocation point lies before it; 0 otherwise. */
uint64_t SparseExtentCheckStaleAllocationEnd(const void *result);
