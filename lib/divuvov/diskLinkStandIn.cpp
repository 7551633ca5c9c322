/*
 * Stand-ins for the link operations of the clone, space and combine layers, until those layers
 * exist: each answers that it is not supported and touches nothing. Each layer replaces its
 * functions here.
 */
#include "diskLinkInt.h"

namespace {

DivuVovError NotSupported() {
  return DivuVov_MakeError(DIVUVOV_NOTSUPPORTED, 0, 0);
}

}  // namespace

DivuVovError DiskLinkGetAllocatedChunks(DiskLink * /* link */, uint64_t /* chunkSectors */,
                                        uint64_t /* startSector */, uint64_t /* numSectors */,
                                        uintptr_t /* wordA */, uintptr_t /* wordB */,
                                        uint32_t /* flags */, BitVector * /* chunks */,
                                        uint64_t * /* bytes */) {
  return NotSupported();
}

DivuVovError DiskLinkNativeZeltClone(DiskLink * /* source */, DiskLink * /* destination */,
                                     const char * /* destinationPath */, uint32_t /* flags */,
                                     DiskLinkProgressFunc /* progress */,
                                     void * /* progressData */) {
  return NotSupported();
}

DivuVovError DiskLinkUpdateConsolidateInfo(DiskLink * /* link */,
                                           const char * /* destinationName */) {
  return NotSupported();
}

DivuVovError DiskLinkGetSpaceUsed(DiskLink * /* link */, DiskLinkSpaceUsed * /* space */) {
  return NotSupported();
}

DivuVovError DiskLinkGetSpaceUsedInfo(DiskLink * /* link */, DiskLinkSpaceUsedInfo **info) {
  *info = nullptr;
  return NotSupported();
}

void DiskLinkFreeSpaceUsedInfo(DiskLinkSpaceUsedInfo * /* info */) {}

DivuVovError DiskLinkCloneFileCopy(DiskLink * /* source */, DiskLink * /* destination */,
                                   bool /* flag */, uintptr_t /* word1 */, uintptr_t /* word2 */,
                                   uintptr_t /* word3 */) {
  return NotSupported();
}

DivuVovError DiskLinkUnmap(DiskLink * /* link */, uint64_t /* startSector */,
                           uint64_t /* numSectors */, DiskLinkProgressFunc /* progress */,
                           void * /* progressData */, DiskLinkRequestCallback /* callback */,
                           void * /* callbackData */) {
  return NotSupported();
}

DivuVovError DiskLinkNativeClone(DiskLink * /* source */, DivuVovCreateParam * /* params */,
                                 DiskLinkProgressFunc /* progress */, void * /* progressData */) {
  return NotSupported();
}
