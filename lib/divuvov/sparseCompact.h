/*
 * Defragment, shrink and grain invalidation of sparse extents (slots 14, 15 and 25 of the sparse
 * kind's table). Each finishes before it returns; the result is returned, not reported through
 * the request.
 */
#pragma once

#include <cstdint>

#include "diskLink.h"
#include "divuVovError.h"

struct BitVector;
struct DivuVovProgress;
struct Extent;

/* Shrink modes: copy into a new file (0 and 2), or compact the file in place (1). */
constexpr uintptr_t SPARSE_SHRINK_COPY = 0;
constexpr uintptr_t SPARSE_SHRINK_IN_PLACE = 1;
constexpr uintptr_t SPARSE_SHRINK_COPY_OTHER = 2;

/* The copies of defragment and shrink are written beside the old file; when its file system
 * has less room than the old file takes, in otherDirectory instead (NULL or empty: none, and
 * the operation fails with NOSPACE). For shrink, otherDirectory is a const char * in the word,
 * used by the copying modes. */
DivuVovError SparseExtentDefragment(Extent *extent, DiskLinkRequest *request,
                                    DivuVovProgress *progress, const char *otherDirectory);
DivuVovError SparseExtentShrink(Extent *extent, DiskLinkRequest *request, DivuVovProgress *progress,
                                bool hasParent, uintptr_t mode, uintptr_t otherDirectory);
/* Drops the grains lying wholly in chunks whose bit is set, and compacts the file. */
DivuVovError SparseExtentInvalidateGrains(Extent *extent, uint64_t chunkSectors,
                                          DivuVovProgress *progress, BitVector *chunks);
/* Asks a defragment or shrink running on the extent (on any thread) to stop as a cancel does;
 * false when none runs. */
bool SparseExtentCancelRewrite(Extent *extent);
