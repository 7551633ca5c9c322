/*
 * Partitioned-device disks: the device's partitions against the disk's extents (for the disk
 * information) and against the partitions seen through the disk (at open).
 */
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "descriptor.h"
#include "deviceCreate.h"
#include "deviceCreateInt.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "log.h"
#include "util.h"

namespace {

/* The type name of partition type 0x2D, which the disk shows in place of partitions it does not
 * map. */
constexpr const char *kHiddenTypeName = "Ostrel Hidden";

// Logs through "%s" so that the message is never taken as a format string, and returns the error,
// letting a check log and fail in one statement.
DivuVovError Mismatch(const char *message) {
  Log("%s", message);
  return DivuVov_MakeError(DIVUVOV_PARTMISMATCH, 0, 0);
}

const char *FindAndLogDevice(ExtentInfo *const *extents, uint32_t numExtents) {
  const char *device = DeviceCreateFindDevice(extents, numExtents);
  if (device == nullptr) {
    Log("DEVCREAT: Your disk doesn't have a single partition selected.  Please regenerate.\n");
  } else {
    Log("DEVCREAT: Found a device: %s\n", device);
  }
  return device;
}

}  // namespace

// Returns the name of the first extent backed by a block device, skipping null extents and those
// without a file name. The string still belongs to the extent, so it must not be freed or used
// after the extent is gone.
const char *DeviceCreateFindDevice(ExtentInfo *const *extents, uint32_t numExtents) {
  for (uint32_t i = 0; i < numExtents; i++) {
    const char *fileName = extents[i] != nullptr ? extents[i]->fileName : nullptr;
    if (fileName != nullptr && DeviceCreate_IsBlockDevice(fileName)) {
      return fileName;
    }
  }
  return nullptr;
}

// Lays the extents end to end from sector 0 and requires every partition to start exactly where an
// extent starts. With extents of 63, 1000 and 500 sectors, partitions at 63 and 1063 match the
// second and third extent. A partition at 100 fails, because the walk goes from 63 to 1063. The
// position only moves forward, so the partitions must be in ascending order.
DivuVovError DeviceCreateMatchExtents(ExtentInfo *const *extents, uint32_t numExtents,
                                      DevicePartitionList *list) {
  uint32_t next = 0;
  uint64_t extentStart = 0;
  for (uint32_t i = 0; i < list->numPartitions; i++) {
    DevicePartition &partition = list->partitions[i];
    while (extentStart < partition.startSector && next < numExtents) {
      uint64_t size = extents[next]->numSectors;
      if (size > UINT64_MAX - extentStart) {
        return Mismatch("DEVCREAT: Partition mismatch!\n");
      }
      extentStart += size;
      next++;
    }
    // Fails when the walk overshot the partition's start, or when the extents ran out and none is
    // left to begin there.
    if (extentStart != partition.startSector || next >= numExtents) {
      return Mismatch("DEVCREAT: Partition mismatch!\n");
    }
    // A flat extent marks the partition as selected; any other extent type marks it as not
    // selected.
    partition.selected = extents[next]->typeId == EXTENT_TYPE_FLAT ? 1 : 0;
  }
  return Success();
}

// Finds the device, reads its partitions and marks the selected ones. The caller receives the list
// only if all steps succeed and must then free it.
DivuVovError DeviceCreateCheckExtents(ExtentInfo *const *extents, uint32_t numExtents,
                                      DevicePartitionList **list) {
  *list = nullptr;
  const char *device = FindAndLogDevice(extents, numExtents);
  DivuVovError error;
  DevicePartitionList *found = nullptr;
  if (device == nullptr) {
    error = DivuVov_MakeError(DIVUVOV_PARTMISMATCH, 0, 0);
  } else {
    error = DeviceCreate_GetPartitionList(device, &found);
    if (DivuVov_IsSuccess(error)) {
      error = DeviceCreateMatchExtents(extents, numExtents, found);
    }
  }
  if (DivuVov_IsFailure(error)) {
    Log("DEVCREAT: GetPartitionList failed: %s (%d).\n", DivuVov_Err2String(error),
        static_cast<int>(error));
    // The list is still null if no device was found or its partitions could not be read, which the
    // free function accepts.
    DeviceCreate_FreePartitionList(found);
    return error;
  }
  *list = found;
  return Success();
}

// Compares entry by entry, so both lists must have the same order as well as the same count,
// starts and sizes.
DivuVovError DeviceCreateCompareLists(const DevicePartitionList *device,
                                      const DevicePartitionList *disk) {
  if (device->numPartitions != disk->numPartitions) {
    return Mismatch("DEVCREAT: num Partition mismatch!\n");
  }
  for (uint32_t i = 0; i < device->numPartitions; i++) {
    const DevicePartition &onDevice = device->partitions[i];
    const DevicePartition &onDisk = disk->partitions[i];
    if (onDevice.startSector != onDisk.startSector || onDevice.numSectors != onDisk.numSectors) {
      return Mismatch("DEVCREAT: Partition start or size mismatch\n");
    }
    // The exception goes one way: the disk may show the hidden type over any device type, but a
    // hidden type on the device must match the disk like any other.
    if (strcasecmp(onDisk.typeName, kHiddenTypeName) != 0 &&
        strcmp(onDevice.typeName, onDisk.typeName) != 0) {
      return Mismatch("DEVCREAT: Partition type mismatch\n");
    }
  }
  return Success();
}

// Other create types succeed at once, without looking at the extents or the device. For a
// partitioned device, the table read from the device is compared with the one read through
// readDisk.
DivuVovError DeviceCreateCheckDeviceOf(uint32_t createType, ExtentInfo *const *extents,
                                       uint32_t numExtents, uint64_t diskCapacity,
                                       DeviceCreateReadFn readDisk, void *diskContext) {
  if (createType != DIVUVOV_CREATETYPE_PARTITIONED_DEVICE) {
    return Success();
  }
  const char *device = FindAndLogDevice(extents, numExtents);
  if (device == nullptr) {
    return DivuVov_MakeError(DIVUVOV_PARTMISMATCH, 0, 0);
  }
  DevicePartitionList *onDevice = nullptr;
  DivuVovError error = DeviceCreate_GetPartitionList(device, &onDevice);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  auto *onDisk =
      static_cast<DevicePartitionList *>(Util_SafeCalloc(1, sizeof(DevicePartitionList)));
  // The capacity is the one fact DeviceCreate_ReadPartitions needs, and here it is the disk's size
  // rather than the device's.
  onDisk->facts.capacity = diskCapacity;
  error = DeviceCreate_ReadPartitions(onDisk, &onDisk->facts, readDisk, diskContext);
  if (DivuVov_IsSuccess(error)) {
    error = DeviceCreateCompareLists(onDevice, onDisk);
  }
  // Both lists are freed whatever the outcome. A failed read leaves onDisk zeroed apart from its
  // capacity, which can be freed like a full list.
  DeviceCreate_FreePartitionList(onDisk);
  DeviceCreate_FreePartitionList(onDevice);
  return error;
}
