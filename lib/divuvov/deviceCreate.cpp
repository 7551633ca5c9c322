/*
 * Raw-device facts: whether a path is a block device, its capacity and geometries, and the
 * MBR-style partition list read from it with its sanity rules.
 */
#include "deviceCreate.h"

#include <linux/fs.h>
#include <linux/hdreg.h>
#include <scsi/scsi.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "deviceCreateInt.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "objLib.h"
#include "partition.h"
#include "posix.h"
#include "util.h"

namespace {

// Unit for everything below: capacities, partition starts and table starts are counts of 512-byte
// sectors, and byte values are converted by this constant.
constexpr uint64_t kSectorSize = 512;
constexpr uint8_t kActive = 0x80;

// Splits the 64-bit library error over the two 32-bit detail arguments, low half first. An error
// of 0x0000000500000002 is passed on as 2 and then 5.
DivuVovError ObjLibFailure(ObjLibError error) {
  return DivuVov_MakeError(DIVUVOV_OBJLIB, static_cast<uint32_t>(error),
                           static_cast<uint32_t>(error >> 32));
}

/* Read-only, through the library's default I/O manager. */
ObjLibError OpenDevice(const char *path, uint32_t *handleId) {
  ObjLibOpenParams params = {};
  params.path = path;
  params.access = FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  params.managerName = divuVovMiscOptions.defaultAIOMgrName;
  return ObjLib_Open(&params, handleId);
}

/* Closes the storage object when it goes out of scope. */
class DeviceObject {
 public:
  DeviceObject() = default;
  ~DeviceObject() {
    // An id of 0 stands for "nothing opened", so an object whose Open was never called closes
    // nothing.
    if (handleId_ != 0) {
      ObjLib_Close(&handleId_);
    }
  }
  // A copy would hold the same id, and both destructors would then close it.
  DeviceObject(const DeviceObject &) = delete;
  DeviceObject &operator=(const DeviceObject &) = delete;

  ObjLibError Open(const char *path) { return OpenDevice(path, &handleId_); }
  uint32_t *handleId() { return &handleId_; }

 private:
  uint32_t handleId_ = 0;
};

// Reduces the result to yes or no, for probes where a refused request is itself an answer.
// DeviceCreate_GetCapacity calls the library directly because it has to report the error.
bool Ioctl(uint32_t handleId, uint32_t command, void *argument) {
  ObjLibIoctlRequest request = {};
  request.command = command;
  request.argument = argument;
  return ObjLib_IsSuccess(ObjLib_Ioctl(handleId, &request));
}

/* The device is SCSI when it answers the SCSI address request; else IDE when it answers the ATA
 * identify request with a usable geometry (or a capacity to build one from). */
bool ProbeIDE(uint32_t handleId, uint64_t capacity, DiskGeometry *physicalGeometry) {
  // Only the success of the request matters. The array gives the kernel a place to write its
  // reply, and the values are not looked at.
  int scsiAddress[4] = {};
  if (Ioctl(handleId, SCSI_IOCTL_GET_IDLUN, scsiAddress)) {
    return false;
  }
  struct hd_driveid identity;
  memset(&identity, 0, sizeof identity);
  if (!Ioctl(handleId, HDIO_GET_IDENTITY, &identity)) {
    return false;
  }
  // Takes the drive's own numbers only within 1 to 16 heads, 1 to 63 sectors and a nonzero
  // cylinder count. A reply of 16383/16/63 is used as it stands, while one with 255 heads falls
  // through to the geometry built from the capacity.
  if (identity.heads >= 1 && identity.heads <= 16 && identity.sectors >= 1 &&
      identity.sectors <= 63 && identity.cyls != 0) {
    physicalGeometry->cylinders = identity.cyls;
    physicalGeometry->heads = identity.heads;
    physicalGeometry->sectors = identity.sectors;
    return true;
  }
  return DiskGeometry_FromCapacity(DISKGEOMETRY_ADAPTER_IDE, capacity, physicalGeometry);
}

// Tries three sources in turn and stops at the first that answers: the geometry implied by the
// partition table in sector 0, the kernel's geometry if none of its numbers is zero, and last a
// geometry computed from the capacity for the adapter kind.
void ReadBiosGeometry(uint32_t handleId, uint64_t capacity, bool isIDE,
                      DiskGeometry *biosGeometry) {
  uint8_t sector[kSectorSize];
  // DeviceCreate_ReadDeviceSectors expects its context to point at a handle id, so the id needs an
  // address here.
  uint32_t id = handleId;
  if (DeviceCreate_ReadDeviceSectors(&id, 0, 1, sector) &&
      DiskGeometry_GuessFromMBR(sector, capacity, biosGeometry) == 0) {
    return;
  }
  struct hd_geometry kernelGeometry;
  memset(&kernelGeometry, 0, sizeof kernelGeometry);
  if (Ioctl(handleId, HDIO_GETGEO, &kernelGeometry) && kernelGeometry.heads != 0 &&
      kernelGeometry.sectors != 0 && kernelGeometry.cylinders != 0) {
    biosGeometry->cylinders = kernelGeometry.cylinders;
    biosGeometry->heads = kernelGeometry.heads;
    biosGeometry->sectors = kernelGeometry.sectors;
    return;
  }
  DiskGeometry_BiosFromCapacity(isIDE ? DISKGEOMETRY_ADAPTER_IDE : DISKGEOMETRY_ADAPTER_SCSI,
                                capacity, biosGeometry);
}

// Carries a caller's bool-returning reader and its context through the single context pointer that
// the partition reader passes to ReadThrough.
struct ReadAdapter {
  DeviceCreateReadFn readFn;
  void *context;
};

// Turns the bool of the wrapped reader into the int the partition reader's callback returns: 1 for
// success, 0 for failure.
int ReadThrough(void *context, uint64_t firstSector, uint64_t sectorCount, void *buffer) {
  const ReadAdapter *adapter = static_cast<const ReadAdapter *>(context);
  return adapter->readFn(adapter->context, firstSector, sectorCount, buffer) ? 1 : 0;
}

// Frees the type names, which each entry owns, and then the array. The entries' partition pointers
// are left alone because they point into the table that FreeTables releases. Resetting pointer and
// count lets the list be filled or freed again.
void FreePartitions(DevicePartitionList *list) {
  for (uint32_t i = 0; i < list->numPartitions; i++) {
    free(list->partitions[i].typeName);
  }
  free(list->partitions);
  list->partitions = nullptr;
  list->numPartitions = 0;
}

// Releases the table that the DevicePartition entries point into, so the entries have to be
// dropped first with FreePartitions.
void FreeTables(DeviceFacts *facts) {
  free(facts->partitionTableStarts);
  facts->partitionTableStarts = nullptr;
  facts->numPartitionTables = 0;
  Partition_FreeList(facts->partitionList);
  facts->partitionList = nullptr;
}

}  // namespace

bool DeviceCreate_IsBlockDevice(const char *path) {
  FileAttributes status;
  return path != nullptr && File_GetAttributes(path, &status) == 0 &&
         status.fileType == FILE_TYPE_BLOCKDEVICE;
}

// Asks for the size in bytes first and falls back to the older request, which already counts
// 512-byte sectors and so is not divided. A device of 1,048,576 bytes gives 2048 sectors; a
// remainder below one sector is dropped. On failure the output is untouched and the error returned
// is that of the second request.
DivuVovError DeviceCreate_GetCapacity(uint32_t handleId, uint64_t *capacity) {
  uint64_t bytes = 0;
  ObjLibIoctlRequest request = {};
  request.command = BLKGETSIZE64;
  request.argument = &bytes;
  ObjLibError error = ObjLib_Ioctl(handleId, &request);
  if (ObjLib_IsSuccess(error)) {
    *capacity = bytes / kSectorSize;
    return Success();
  }
  unsigned long sectors = 0;
  request = {};
  request.command = BLKGETSIZE;
  request.argument = &sectors;
  error = ObjLib_Ioctl(handleId, &request);
  if (ObjLib_IsSuccess(error)) {
    *capacity = sectors;
    return Success();
  }
  Log("DIVUVOV-DEVCRL: Unable to retrieve capacity.\n");
  return ObjLibFailure(error);
}

// Opens the path for the duration of the call, and the handle is closed on return. A caller that
// already holds a handle can use DeviceCreateReadFacts directly.
DivuVovError DeviceCreate_GetDeviceFacts(const char *path, uint64_t *capacity,
                                         DiskGeometry *physicalGeometry, DiskGeometry *biosGeometry,
                                         bool *isIDE) {
  if (!DeviceCreate_IsBlockDevice(path)) {
    Log("DIVUVOV-DEVCRL: '%s' does not appear to be a valid device.\n", path);
    return Fail(DIVUVOV_INVALIDDEVICE);
  }
  DeviceObject device;
  ObjLibError objError = device.Open(path);
  if (!ObjLib_IsSuccess(objError)) {
    return ObjLibFailure(objError);
  }
  return DeviceCreateReadFacts(*device.handleId(), path, capacity, physicalGeometry, biosGeometry,
                               isIDE);
}

// Works on an already open handle; the path serves only the log line. Results are gathered in
// locals and the four outputs are written together at the end, so a failed capacity request leaves
// them all unchanged.
DivuVovError DeviceCreateReadFacts(uint32_t handleId, const char *path, uint64_t *capacity,
                                   DiskGeometry *physicalGeometry, DiskGeometry *biosGeometry,
                                   bool *isIDE) {
  uint64_t deviceCapacity = 0;
  DivuVovError error = DeviceCreate_GetCapacity(handleId, &deviceCapacity);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  DiskGeometry physical = {};
  DiskGeometry bios = {};
  bool ide = ProbeIDE(handleId, deviceCapacity, &physical);
  ReadBiosGeometry(handleId, deviceCapacity, ide, &bios);
  // An IDE disk keeps separate physical numbers, and its BIOS cylinders are capped at 1024, so
  // 16383 becomes 1024. Any other disk gets one geometry for both, without the cap.
  if (ide) {
    if (bios.cylinders > 1024) {
      bios.cylinders = 1024;
    }
  } else {
    physical = bios;
  }
  Log("DIVUVOV-DEVCRL: Facts for %s: Cap=%Ld Phys C/H/S=%d/%d/%d BIOS C/H/S=%d/%d/%d "
      "Adap=%s\n",
      path, static_cast<long long>(deviceCapacity), static_cast<int>(physical.cylinders),
      static_cast<int>(physical.heads), static_cast<int>(physical.sectors),
      static_cast<int>(bios.cylinders), static_cast<int>(bios.heads),
      static_cast<int>(bios.sectors), ide ? "IDE" : "SCSI");
  *capacity = deviceCapacity;
  *physicalGeometry = physical;
  *biosGeometry = bios;
  *isIDE = ide;
  return Success();
}

// On success the caller owns the list and releases it with DeviceCreate_FreePartitionList. On
// failure the output stays null.
DivuVovError DeviceCreate_GetPartitionList(const char *path, DevicePartitionList **list) {
  *list = nullptr;
  if (!DeviceCreate_IsBlockDevice(path)) {
    Log("DEVCREAT: '%s' does not appear to be a device\n", path);
    return Fail(DIVUVOV_INVALIDDEVICE);
  }
  // Zeroed memory matters here: the failure path below may free the list before any partition or
  // table has been stored in it.
  auto *result =
      static_cast<DevicePartitionList *>(Util_SafeCalloc(1, sizeof(DevicePartitionList)));
  result->devicePath = Util_SafeStrdup(path);
  result->facts.devicePath = Util_SafeStrdup(path);
  DivuVovError error;
  {
    // This handle serves the partition reads, while DeviceCreate_GetDeviceFacts opens the path for
    // itself. The enclosing block closes the handle before the result is examined.
    DeviceObject device;
    ObjLibError objError = device.Open(path);
    if (!ObjLib_IsSuccess(objError)) {
      error = ObjLibFailure(objError);
    } else {
      bool ide = false;
      error = DeviceCreate_GetDeviceFacts(path, &result->facts.capacity,
                                          &result->facts.physicalGeometry,
                                          &result->facts.biosGeometry, &ide);
      // The facts must come first, because DeviceCreate_ReadPartitions checks every listed
      // partition against facts->capacity.
      if (DivuVov_IsSuccess(error)) {
        error = DeviceCreate_ReadPartitions(result, &result->facts, DeviceCreate_ReadDeviceSectors,
                                            device.handleId());
      }
    }
  }
  if (DivuVov_IsFailure(error)) {
    Log("DEVCREAT: Failed to get partition list of '%s': %s (%d).\n", path,
        DivuVov_Err2String(error), static_cast<int>(error));
    DeviceCreate_FreePartitionList(result);
    return error;
  }
  *list = result;
  return Success();
}

// Reads the table through readFn, so the same rules apply to a device and to a disk's contents.
// The caller must set facts->capacity beforehand. New results are collected in locals, and the
// list and facts are changed only once the whole table has passed; after a failure they still hold
// what they held before.
DivuVovError DeviceCreate_ReadPartitions(DevicePartitionList *list, DeviceFacts *facts,
                                         DeviceCreateReadFn readFn, void *context) {
  ReadAdapter adapter = {readFn, context};
  const uint64_t capacity = facts->capacity;
  PartitionList *table = Partition_ReadTableNoGpt(ReadThrough, &adapter, capacity, kSectorSize);
  /* The reader refuses a table whose entries leave the disk; read it again without the bound
   * only to tell which rule below the table breaks. */
  bool leavesDisk = false;
  if (table == nullptr && capacity != 0) {
    table = Partition_ReadTableNoGpt(ReadThrough, &adapter, 0, kSectorSize);
    leavesDisk = table != nullptr;
  }
  if (table == nullptr) {
    Log("DEVCREAT: Unable to read partitions from device\n");
    return Fail(DIVUVOV_INVALIDDEVICE);
  }
  // Sector 0 holds the first table, and each extended partition adds the sector where it starts.
  // With one extended partition at 2048 the starts are 0 and 2048.
  std::vector<uint64_t> tableStarts = {0};
  std::vector<DevicePartition> partitions;
  uint32_t failure = DIVUVOV_SUCCESS;
  for (const PartitionItem *item = table->head; item != nullptr; item = item->next) {
    // An extended entry is a container for further partitions, so it contributes a table start but
    // no entry in the list.
    if (item->kind == PARTITION_KIND_BIOS && Partition_IsExtended(item)) {
      tableStarts.push_back(item->startSector);
      continue;
    }
    if (item->kind != PARTITION_KIND_BIOS) {
      Log("DEVCREAT: Non-BIOS partition type encountered. Skipping.\n");
      continue;
    }
    if (item->sectorCount == 0) {
      Log("DEVCREAT: Zero size partition encountered. Skipping.\n");
      continue;
    }
    if (item->startSector == 0) {
      Log("DEVCREAT: Start sector 0 partition encountered. Skipping.\n");
      continue;
    }
    // The flag may be 0 or 0x80. Any other value rejects the whole table, unlike the cases above,
    // which drop a single entry.
    if (item->boot != 0 && item->boot != kActive) {
      Log("DEVCREAT: Bogus partition table detected. Invalid active flag.\n");
      failure = DIVUVOV_INVALIDPARTITIONTABLE;
      break;
    }
    // Comparing with the space left avoids overflow in start plus size, and the first test keeps
    // the subtraction from wrapping. With a capacity of 1000, a start of 900 leaves 100 sectors,
    // so a size of 200 is refused.
    if (item->startSector >= capacity || item->sectorCount > capacity - item->startSector) {
      Log("DEVCREAT: Bogus partition table detected. Invalid start/size.\n");
      failure = DIVUVOV_INVALIDPARTITIONTABLE;
      break;
    }
    DevicePartition partition = {};
    partition.startSector = item->startSector;
    partition.numSectors = item->sectorCount;
    // Borrowed from the table, which therefore has to live as long as the list.
    partition.partition = item;
    partitions.push_back(partition);
  }
  // Reached when the table was readable only without the bound, yet no rule in the loop rejected
  // it, for instance because the entry that leaves the disk is an extended one, which skips the
  // range check. The table is still refused.
  if (failure == DIVUVOV_SUCCESS && leavesDisk) {
    Log("DEVCREAT: Unable to read partitions from device\n");
    failure = DIVUVOV_INVALIDDEVICE;
  }
  if (failure != DIVUVOV_SUCCESS) {
    Partition_FreeList(table);
    return Fail(failure);
  }

  // Old contents go only now that nothing can be rejected any more, and entries go before the
  // table they point into.
  FreePartitions(list);
  FreeTables(facts);
  facts->partitionList = table;
  facts->numPartitionTables = static_cast<uint32_t>(tableStarts.size());
  facts->partitionTableStarts =
      static_cast<uint64_t *>(Util_SafeMalloc(tableStarts.size() * sizeof(uint64_t)));
  memcpy(facts->partitionTableStarts, tableStarts.data(), tableStarts.size() * sizeof(uint64_t));
  // A table without usable partitions is still a success: the array stays null and the count is 0.
  if (!partitions.empty()) {
    list->partitions =
        static_cast<DevicePartition *>(Util_SafeCalloc(partitions.size(), sizeof(DevicePartition)));
    for (size_t i = 0; i < partitions.size(); i++) {
      // Copies the entry, then gives it its own copy of the type name, which FreePartitions later
      // frees.
      list->partitions[i] = partitions[i];
      list->partitions[i].typeName =
          Util_SafeStrdup(Partition_GetTypeName(partitions[i].partition));
    }
  }
  list->numPartitions = static_cast<uint32_t>(partitions.size());

  Log("DEVCREAT: PartitionTables : %d\n", static_cast<int>(facts->numPartitionTables));
  for (uint64_t start : tableStarts) {
    Log("DEVCREAT: At %Ld\n", static_cast<long long>(start));
  }
  return Success();
}

// Has the shape of a DeviceCreateReadFn, with a context that must point at an open handle id. Two
// sectors from sector 3 become 1024 bytes at offset 1536, and the buffer must have room for them.
bool DeviceCreate_ReadDeviceSectors(void *context, uint64_t firstSector, uint64_t sectorCount,
                                    void *buffer) {
  // Refuses values whose conversion to bytes would wrap and so read the wrong place or length.
  if (firstSector > UINT64_MAX / kSectorSize || sectorCount > SIZE_MAX / kSectorSize) {
    return false;
  }
  struct iovec entry = {buffer, static_cast<size_t>(sectorCount * kSectorSize)};
  ObjLibIORequest request = {};
  request.entries = &entry;
  request.numEntries = 1;
  request.offset = firstSector * kSectorSize;
  request.numBytes = sectorCount * kSectorSize;
  return ObjLib_IsSuccess(ObjLib_Queue(*static_cast<const uint32_t *>(context), &request));
}

// Accepts null and half-filled lists, which the error paths rely on. The facts are embedded in the
// list, so only what they point to is freed separately.
void DeviceCreate_FreePartitionList(DevicePartitionList *list) {
  if (list == nullptr) {
    return;
  }
  FreePartitions(list);
  FreeTables(&list->facts);
  free(list->facts.devicePath);
  free(list->devicePath);
  free(list);
}

bool DeviceCreate_HasPartitionDevices(void) {
  return false;
}

char *DeviceCreate_GetPartitionDevice(void) {
  return nullptr;
}
