/*
 * Raw devices: the facts of block devices that virtual disks map (capacity, physical and BIOS
 * geometry, IDE or SCSI), the device's MBR-style partition list with its sanity rules, and the
 * checks that a partitioned-device disk still matches its device.
 */
#pragma once

#include <cstdint>

#include "diskGeometry.h"
#include "divuVovError.h"

struct DiskChainInfo;
struct DiskHandle;
struct DiskLinkInfo;
struct PartitionItem;
struct PartitionList;

struct DeviceFacts {
  uint64_t capacity; /* 512-byte sectors */
  DiskGeometry physicalGeometry;
  DiskGeometry biosGeometry;
  char *devicePath; /* owned, or NULL */
  /* Sector 0, then the start of every extended container met. */
  uint32_t numPartitionTables;
  uint64_t *partitionTableStarts; /* owned */
  PartitionList *partitionList;   /* owned: the table read from the device */
};

struct DevicePartition {
  uint32_t selected; /* mapped by the disk */
  uint64_t startSector;
  uint64_t numSectors;
  const PartitionItem *partition; /* the entry in the facts' partition list */
  char *typeName;                 /* owned */
};

/* Also the partition selection with which a partitioned-device disk is created: the caller sets
 * the selected flags, the facts give the capacity, the geometries and the table locations. */
struct DevicePartitionList {
  char *devicePath; /* owned */
  DevicePartition *partitions;
  uint32_t numPartitions;
  DeviceFacts facts;
};

/* Reads sectorCount 512-byte sectors from firstSector on; true on success. */
typedef bool (*DeviceCreateReadFn)(void *context, uint64_t firstSector, uint64_t sectorCount,
                                   void *buffer);

/* True when the path exists and is a block device. */
bool DeviceCreate_IsBlockDevice(const char *path);

/* The size in sectors of the block device open as the storage object handleId. */
DivuVovError DeviceCreate_GetCapacity(uint32_t handleId, uint64_t *capacity);

/* Capacity, physical and BIOS geometry of a block device, and whether it is IDE (else SCSI).
 * INVALIDDEVICE for a path that is no block device, OBJLIB when it cannot be opened or sized. */
DivuVovError DeviceCreate_GetDeviceFacts(const char *path, uint64_t *capacity,
                                         DiskGeometry *physicalGeometry, DiskGeometry *biosGeometry,
                                         bool *isIDE);

/* A new list of the device's partitions, with its facts; free with
 * DeviceCreate_FreePartitionList. On failure *list is NULL. */
DivuVovError DeviceCreate_GetPartitionList(const char *path, DevicePartitionList **list);

/* Fills the partitions of list, and the table locations and partition table of facts (normally
 * &list->facts, whose capacity bounds the partitions), from sectors that readFn reads. A
 * partition with an active flag other than 0 and 0x80, or that does not lie within the capacity,
 * fails the read with INVALIDPARTITIONTABLE; nothing is added then. */
DivuVovError DeviceCreate_ReadPartitions(DevicePartitionList *list, DeviceFacts *facts,
                                         DeviceCreateReadFn readFn, void *context);

/* Read functions for DeviceCreate_ReadPartitions. Context: a pointer to the uint32_t handle id
 * of the device's storage object. */
bool DeviceCreate_ReadDeviceSectors(void *context, uint64_t firstSector, uint64_t sectorCount,
                                    void *buffer);
/* Context: the DiskHandle of an open disk. */
bool DeviceCreate_ReadDiskSectors(void *context, uint64_t firstSector, uint64_t sectorCount,
                                  void *buffer);

/* The partition list of the device behind the link of a partitioned-device disk, each partition
 * selected when the disk maps it by a flat extent. PARTMISMATCH when the link names no device or
 * its extents do not meet the partitions' starts. */
DivuVovError DeviceCreate_CheckPartitions(const DiskLinkInfo *linkInfo, DevicePartitionList **list);

/* At open: a partitioned-device disk (by its last link's create type) must see the same
 * partitions through itself as its device has (a hidden partition matches any type);
 * PARTMISMATCH otherwise. Other disks pass. */
DivuVovError DeviceCreate_CheckDevice(DiskHandle *handle, const DiskChainInfo *chainInfo);

/* Frees the list, its strings, its facts and its partition table. NULL is accepted. */
void DeviceCreate_FreePartitionList(DevicePartitionList *list);

/* No partition device nodes are used here: false, and no path. */
bool DeviceCreate_HasPartitionDevices(void);
char *DeviceCreate_GetPartitionDevice(void);
