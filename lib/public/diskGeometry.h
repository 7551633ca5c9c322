/*
 * Disk geometry: cylinders, heads and sectors per track of a virtual disk, as its IDE or SCSI
 * adapter reports them (physical) and as the firmware sees them (BIOS), computed from a capacity
 * in 512-byte sectors or guessed from the entries of an existing MBR. Pure computations.
 */
#pragma once

#include <cstdint>

struct DiskGeometry {
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors; /* per track */
};

/* The adapter class of IDE; every other adapter value follows the SCSI rules. */
constexpr uint32_t DISKGEOMETRY_ADAPTER_IDE = 1;
constexpr uint32_t DISKGEOMETRY_ADAPTER_SCSI = 2;

/* The physical geometry the adapter reports for a disk of capacity sectors. False only for
 * capacity 0, which gives 0/1/1. */
bool DiskGeometry_FromCapacity(uint32_t adapter, uint64_t capacity, DiskGeometry *geometry);

/* The BIOS geometry: the physical one, except that IDE disks of 1032193 sectors and more get more
 * heads so that the cylinders stay within 1024. */
void DiskGeometry_BiosFromCapacity(uint32_t adapter, uint64_t capacity, DiskGeometry *geometry);

/* The geometry of a new disk of adapter class 1 (IDE) or 2 (SCSI) and its capacity cut down to
 * whole cylinders. True when the cylinder count is not 0. Capacities of 2^32 sectors and more
 * do not fit the result and give false. */
bool DiskGeometry_RoundCapacity(uint32_t adapterClass, uint64_t capacity,
                                uint32_t *wholeCylinderCapacity, DiskGeometry *geometry);

/* The BIOS geometry that the MBR in sector (512 bytes) was written with: 0 and the geometry when
 * its entries agree with one, else -1 (geometry untouched). The cylinders follow from capacity. */
int DiskGeometry_GuessFromMBR(const uint8_t *sector, uint64_t capacity, DiskGeometry *geometry);

/* True when cylinders, heads and sectors are all equal. */
bool DiskGeometry_Equal(const DiskGeometry *a, const DiskGeometry *b);
