/*
 * The space and combine layer's helpers that the disk library's other operations share.
 */
#pragma once

#include <cstdint>

#include "diskChain.h"
#include "divuVov.h"

/* The smallest grain of any extent of the links in the range; 0 when none has grains. */
uint64_t DivuVovChunkSizeOfLinks(const DiskChainInfo *info, uint32_t firstLink, uint32_t numLinks);
/* The allocation bitmap of a link range from startSector: at most *numBits chunks, *numBits set
 * to the chunks scanned. INVAL for a chunk size that is not a power of two or a start that is not
 * a multiple of it. */
DivuVovError DivuVovGetAllocatedSectorChunksInRangeInt(DiskHandle *handle, uint32_t firstLink,
                                                       uint32_t numLinks, uint64_t chunkSize,
                                                       uint64_t startSector, uint64_t *numBits,
                                                       BitVector **bitmap, uint32_t flags);
DivuVovError DivuVovSpaceNeededForCombineInt(DiskHandle *handle, uint32_t firstLink,
                                             uint32_t numLinks, bool downward, bool precise,
                                             uint64_t *bytes);
/* destinationType 0: the source's type. */
DivuVovError DivuVovSpaceNeededForCloneInt(DiskHandle *handle, uint32_t destinationType,
                                           uint64_t *bytes);

/* Flags of DivuVovCombine. */
constexpr uint32_t DIVUVOV_COMBINE_UPDATE_READ_CACHE = 0x1;
constexpr uint32_t DIVUVOV_COMBINE_SKIP_UNALLOCATED = 0x2;

/* Combines numLinks links from firstLink (0 is the top) into the bottom one of the range
 * (downward) or the top one (upward), after checking the free space where the target lies
 * (NOSPACE with the bytes needed in 64 KB units as detail). Without a completion it waits and
 * returns the result; with one it returns ASYNC and a chunkReady callback, when given, is called
 * whenever a chunk completed later and the caller must ask for the next one
 * (DivuVovCombineNextChunk). The sources are left as they were: the caller removes them once the
 * combine succeeded. */
DivuVovError DivuVovCombine(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                            DivuVovProgressFunc progress, void *progressData,
                            DivuVovCompletionFunc completion, void *completionData,
                            DivuVovCompletionFunc chunkReady, void *chunkReadyData, uint32_t flags,
                            bool downward);
