/*
 * Stand-ins for the whole-disk operations that later layers build: clone, rename, reparent,
 * digest attach and hash codes. Each answers that it is not
 * supported and touches nothing; each layer replaces its functions here.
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

DivuVovError DivuVov_Clone(DiskHandle * /* handle */, DivuVovCreateParam *param,
                           DivuVovProgressFunc /* progress */, void * /* progressData */) {
  /* A clone logs its destination's parameters first. */
  DivuVovLogCreateParam(param, false);
  return NotSupported("DivuVov_Clone");
}

DivuVovError DivuVov_CloneChild(DiskHandle * /* handle */, const char * /* parentPath */,
                                DivuVovCreateParam *param, DivuVovProgressFunc /* progress */,
                                void * /* progressData */, bool /* grow */) {
  DivuVovLogCreateParam(param, false);
  return NotSupported("DivuVov_CloneChild");
}

DivuVovError DivuVov_Rename(const char * /* oldPath */, const char * /* newPath */,
                            KeySafeUserRing * /* ring */) {
  return NotSupported("DivuVov_Rename");
}

DivuVovError DivuVov_Reparent(const char * /* path */, const char * /* newParent */,
                              KeySafeUserRing * /* ring */) {
  return NotSupported("DivuVov_Reparent");
}

DivuVovError DivuVov_DigestDiskAttach(const char * /* path */, const char * /* digestPath */,
                                      KeySafeUserRing * /* ring */, uint32_t /* options */) {
  return NotSupported("DivuVov_DigestDiskAttach");
}

DivuVovError DivuVov_DigestGetHashByOffset(DiskHandle * /* handle */, uint32_t /* count */,
                                           const uint64_t * /* offsets */, uint32_t *hashLength,
                                           uint8_t **hashes, BitVector **valid) {
  if (hashLength != nullptr) {
    *hashLength = 0;
  }
  if (hashes != nullptr) {
    *hashes = nullptr;
  }
  if (valid != nullptr) {
    *valid = nullptr;
  }
  return NotSupported("DivuVov_DigestGetHashByOffset");
}
