/*
 * The partition checks of raw-device disks on an open disk's chain and link descriptions.
 */
#include "deviceCreate.h"
#include "deviceCreateInt.h"
#include "diskChain.h"
#include "diskLink.h"
#include "divuVov.h"

// Feeds the extent checks with what an open disk's descriptions say: one function hands over a
// single link's extents, another the ends of a chain, with DeviceCreate_ReadDiskSectors as the way
// to read the disk.
DivuVovError DeviceCreate_CheckPartitions(const DiskLinkInfo *linkInfo,
                                          DevicePartitionList **list) {
  return DeviceCreateCheckExtents(linkInfo->extentInfo, linkInfo->numExtents, list);
}

DivuVovError DeviceCreate_CheckDevice(DiskHandle *handle, const DiskChainInfo *chainInfo) {
  if (chainInfo == nullptr || chainInfo->numLinks == 0) {
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  // Link 0 is the top and the last one the bottom; capacity is the top's, create type and extents
  // are the bottom's. In a chain of one, both are the same link.
  const DiskLinkInfo *top = chainInfo->linkInfo[0];
  const DiskLinkInfo *bottom = chainInfo->linkInfo[chainInfo->numLinks - 1];
  return DeviceCreateCheckDeviceOf(bottom->createType, bottom->extentInfo, bottom->numExtents,
                                   top->capacity, DeviceCreate_ReadDiskSectors, handle);
}

bool DeviceCreate_ReadDiskSectors(void *context, uint64_t firstSector, uint64_t sectorCount,
                                  void *buffer) {
  return DivuVov_IsSuccess(DivuVov_Read(static_cast<DiskHandle *>(context), firstSector,
                                        sectorCount, buffer, nullptr, nullptr));
}
