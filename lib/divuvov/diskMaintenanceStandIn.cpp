/*
 * Stand-in for digest attach, which the digest layer builds: it answers that it is not supported
 * and touches nothing.
 */
#include "diskCreateInt.h"
#include "divuVovInt.h"
#include "log.h"

namespace {

DivuVovError NotSupported(const char *name) {
  Log("DIVUVOV-LIB   : %s is not supported.\n", name);
  return Fail(DIVUVOV_NOTSUPPORTED);
}

}  // namespace

DivuVovError DivuVov_DigestDiskAttach(const char * /* path */, const char * /* digestPath */,
                                      KeySafeUserRing * /* ring */, uint32_t /* options */) {
  return NotSupported("DivuVov_DigestDiskAttach");
}
