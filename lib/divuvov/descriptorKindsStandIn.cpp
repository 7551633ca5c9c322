/*
 * Stand-ins for the file probes of extent kinds that are not built yet: no file is of their kind.
 * Each kind's own implementation replaces its functions here.
 */
#include <cstring>

#include "descriptorKinds.h"

bool VpcSparseExtentProbe(uint32_t /* objHandle */) {
  return false;
}

bool VpcFlatExtentProbe(uint32_t /* objHandle */) {
  return false;
}

bool ParallelsSparseExtentProbe(uint32_t /* objHandle */) {
  return false;
}

bool ParallelsSparseIsV3Image(const char * /* path */) {
  return false;
}

bool ParallelsSparseIsHddFile(const char * /* path */) {
  return false;
}

bool NbdExtentIsNbdPath(const char *text) {
  const char *at = strchr(text, '@');
  return at != nullptr && strchr(at, ':') != nullptr;
}

void *NbdExtentGetConnection(Extent * /* extent */) {
  return nullptr;
}
