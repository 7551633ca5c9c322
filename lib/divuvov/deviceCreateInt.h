/*
 * The partition checks of raw-device disks on the extents of a link, apart from how the link and
 * the open disk are reached.
 */
#pragma once

#include <cstdint>

#include "deviceCreate.h"
#include "extentInterface.h"

/* The first extent whose file is a block device; NULL when none is. */
const char *DeviceCreateFindDevice(ExtentInfo *const *extents, uint32_t numExtents);

/* Marks each partition of the device's list selected when a flat extent of the link starts at
 * it; PARTMISMATCH when the extents do not meet a partition's start. */
DivuVovError DeviceCreateMatchExtents(ExtentInfo *const *extents, uint32_t numExtents,
                                      DevicePartitionList *list);

/* DeviceCreate_CheckPartitions on a link's extents. */
DivuVovError DeviceCreateCheckExtents(ExtentInfo *const *extents, uint32_t numExtents,
                                      DevicePartitionList **list);

/* Same count, starts and sizes, and type names (any type for a hidden partition of the disk). */
DivuVovError DeviceCreateCompareLists(const DevicePartitionList *device,
                                      const DevicePartitionList *disk);

/* DeviceCreate_CheckDevice on the bottom link's create type and extents and the disk's capacity,
 * reading the disk through readDisk. */
DivuVovError DeviceCreateCheckDeviceOf(uint32_t createType, ExtentInfo *const *extents,
                                       uint32_t numExtents, uint64_t diskCapacity,
                                       DeviceCreateReadFn readDisk, void *diskContext);

/* The facts of the device open as the storage object handleId (path names it in the log). */
DivuVovError DeviceCreateReadFacts(uint32_t handleId, const char *path, uint64_t *capacity,
                                   DiskGeometry *physicalGeometry, DiskGeometry *biosGeometry,
                                   bool *isIDE);
