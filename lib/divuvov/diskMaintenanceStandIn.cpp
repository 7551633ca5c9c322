/*
 * Stand-ins for the whole-disk operations that later layers build: digest attach and hash codes.
 * Each answers that it is not supported and touches nothing; each layer replaces its functions
 * here.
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
