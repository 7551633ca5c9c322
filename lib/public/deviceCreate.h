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
