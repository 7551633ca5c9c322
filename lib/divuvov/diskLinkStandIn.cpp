/*
 * Stand-ins for the native clone operations of links, until the clone layer exists: each answers
 * that it is not supported and touches nothing.
 */
#include "diskLinkInt.h"

namespace {

DivuVovError NotSupported() {
  return DivuVov_MakeError(DIVUVOV_NOTSUPPORTED, 0, 0);
}

}  // namespace

DivuVovError DiskLinkNativeZeltClone(DiskLink * /* source */, DiskLink * /* destination */,
                                     const char * /* destinationPath */, uint32_t /* flags */,
                                     DiskLinkProgressFunc /* progress */,
                                     void * /* progressData */) {
  return NotSupported();
}

DivuVovError DiskLinkNativeClone(DiskLink * /* source */, DivuVovCreateParam * /* params */,
                                 DiskLinkProgressFunc /* progress */, void * /* progressData */) {
  return NotSupported();
}
