/*
 * Test support: the descriptor of an encrypted disk written the way its creator writes it, its
 * data key sealed under a ring and the text itself in a container. Needs the disk library's
 * internal header (lib/divuvov).
 */
#pragma once

#include <cstdint>
#include <string>

#include "cryptoSector.h"
#include "descriptorInt.h"
#include "divuVovEncryption.h"

/* Writes at path the descriptor of one flat extent of sectors sectors in the existing file
 * extentPath, with dataKey sealed under ring; trackPath, when given, is the change-tracking file
 * it names. The compose result. */
inline DivuVovError WriteSealedFlatDescriptor(const std::string &path,
                                              const std::string &extentPath, uint64_t sectors,
                                              CryptoSectorKey *dataKey, KeySafeUserRing *ring,
                                              const char *trackPath = nullptr) {
  DescriptorCreateExtent extent = {};
  extent.fileName = extentPath.c_str();
  extent.access = DESCRIPTOR_ACCESS_RW;
  extent.size = sectors;
  extent.typeId = EXTENT_TYPE_FLAT;
  DescriptorCreateParams params = {};
  params.descriptorPath = path.c_str();
  params.encodingInHeader = true;
  params.encoding = STRING_ENCODING_UTF8;
  params.numExtents = 1;
  params.extents = &extent;
  DivuVovEncryption *encryption = DivuVovEncryption_Create(1);
  DivuVovEncryption_SetUserRing(encryption, ring);
  encryption->dataKey = dataKey;
  DivuVovKeyList *keyList = DivuVovKeyList_Create();
  encryption->keyList = keyList;
  DivuVovError error = DescriptorComposeFromCreateParam(&params, encryption, trackPath, ring, false);
  DivuVovEncryption_Free(encryption);
  DivuVovKeyList_Free(keyList);
  return error;
}
