/*
 * Raw devices: the facts of block devices that virtual disks map.
 */
#pragma once

#include <cstdint>

#include "divuVovError.h"

/* True when the path exists and is a block device. */
bool DeviceCreate_IsBlockDevice(const char *path);
/* The size in sectors of the block device open as a storage object. */
DivuVovError DeviceCreate_GetCapacity(uint32_t handleId, uint64_t *capacity);

struct DiskHandle;
struct DiskChainInfo;
struct DiskLinkInfo;
/* The open-time check of a disk: a partitionedDevice disk must still match its device. */
DivuVovError DeviceCreate_CheckDevice(DiskHandle *handle, const DiskChainInfo *chainInfo);
/* The device partitions of a partitionedDevice link, each marked selected or not. */
DivuVovError DeviceCreate_CheckPartitions(const DiskLinkInfo *linkInfo, void **list);
void DeviceCreate_FreePartitionList(void *list);
