/*
 * Stand-in for growing a disk, which the grow layer builds: it answers that it is not supported
 * and touches nothing.
 */
#include "divuVovInt.h"
#include "log.h"

DivuVovError DivuVov_Grow(const char * /* path */, KeySafeUserRing * /* ring */,
                          uint64_t /* capacity */, bool /* forceGeometry */,
                          DivuVovProgressFunc /* progress */, void * /* progressData */) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  Log("DIVUVOV-LIB   : %s is not supported.\n", "DivuVov_Grow");
  return Fail(DIVUVOV_NOTSUPPORTED);
}
