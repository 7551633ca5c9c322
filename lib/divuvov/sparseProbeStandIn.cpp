/*
 * Stand-ins for the header queries of the sparse kind until it is built: no file is a sparse
 * extent. The sparse kind's own implementation replaces this file.
 */
#include "descriptorKinds.h"

bool SparseExtentGetDescriptorInfo(uint32_t /* objHandle */, uint64_t /* sector */,
                                   const uint8_t * /* buffer */, size_t /* bufferLength */,
                                   uint64_t * /* descriptorOffsetBytes */,
                                   uint64_t * /* descriptorSizeBytes */,
                                   uint64_t * /* capacity */) {
  return false;
}

bool SparseExtentGetLegacyDiskNumbers(uint32_t /* objHandle */, uint32_t * /* diskNum */,
                                      uint32_t * /* numDisks */) {
  return false;
}
