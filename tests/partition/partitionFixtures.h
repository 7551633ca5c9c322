/*
 * Disks in memory and small writers of MBR, EBR, BSD disklabel and GPT sectors for the partition
 * tests. The writers follow the on-disk layouts on their own (their CRC too), so a fixture does
 * not depend on the code under test.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "endianness.h"
#include "partition.h"

namespace partitiontest {

/* A sparse disk: sectors never written read as zeros; access outside the capacity fails. */
struct MemDisk {
  uint32_t sectorSize = 512;
  uint64_t capacity = 0;
  // Read() looks up without inserting, so reading never makes this map grow; Sector() and Write()
  // do.
  std::map<uint64_t, std::vector<uint8_t>> sectors;
  std::set<uint64_t> unreadable;  // a read touching one of these fails
  bool failWrites = false;
  // Read() and Write() count every call before checking it, so a refused access shows here too and
  // zero means the callback was not entered.
  uint64_t reads = 0;
  uint64_t writes = 0;

  MemDisk(uint64_t capacitySectors, uint32_t bytesPerSector = 512)
      : sectorSize(bytesPerSector), capacity(capacitySectors) {}

  // Creates the sector as zeros on first use and does no range check. The pointer stays valid
  // while other sectors are added, since std::map never moves its nodes and the vector is sized
  // once; callers hold several such pointers at a time.
  uint8_t *Sector(uint64_t lba) {
    auto &sector = sectors[lba];
    if (sector.empty()) {
      sector.assign(sectorSize, 0);
    }
    return sector.data();
  }

  bool InRange(uint64_t first, uint64_t count) const {
    // Comparing count with capacity - first, instead of adding the two, keeps a huge count from
    // wrapping round. The test of first must come first, or the subtraction itself could wrap.
    return first < capacity && count <= capacity - first;
  }

  // Returns 1 on success and 0 on failure. An unreadable sector stops the copy midway, so after a
  // failure the buffer may already hold the sectors before it.
  static int Read(void *context, uint64_t first, uint64_t count, void *buffer) {
    MemDisk *disk = static_cast<MemDisk *>(context);
    disk->reads++;
    if (!disk->InRange(first, count)) {
      return 0;
    }
    uint8_t *out = static_cast<uint8_t *>(buffer);
    for (uint64_t i = 0; i < count; i++) {
      if (disk->unreadable.count(first + i) != 0) {
        return 0;
      }
      auto found = disk->sectors.find(first + i);
      if (found == disk->sectors.end()) {
        memset(out + i * disk->sectorSize, 0, disk->sectorSize);
      } else {
        memcpy(out + i * disk->sectorSize, found->second.data(), disk->sectorSize);
      }
    }
    return 1;
  }

  // The range is checked before the first copy, so a refused write changes no sector. The
  // unreadable set has no effect here.
  static int Write(void *context, uint64_t first, uint64_t count, const void *buffer) {
    MemDisk *disk = static_cast<MemDisk *>(context);
    disk->writes++;
    if (disk->failWrites || !disk->InRange(first, count)) {
      return 0;
    }
    const uint8_t *in = static_cast<const uint8_t *>(buffer);
    for (uint64_t i = 0; i < count; i++) {
      memcpy(disk->Sector(first + i), in + i * disk->sectorSize, disk->sectorSize);
    }
    return 1;
  }

  PartitionList *ReadTable() { return Partition_ReadTable(Read, this, capacity, sectorSize); }
  PartitionList *ReadTableNoGpt() {
    return Partition_ReadTableNoGpt(Read, this, capacity, sectorSize);
  }
};

// std::unique_ptr calls its deleter only for a non-null pointer, so the null of a failed read can
// go straight into a ListPtr.
struct ListDeleter {
  void operator()(PartitionList *list) const { Partition_FreeList(list); }
};
using ListPtr = std::unique_ptr<PartitionList, ListDeleter>;

inline std::vector<const PartitionItem *> Items(const PartitionList *list) {
  std::vector<const PartitionItem *> items;
  for (const PartitionItem *item = list->head; item != nullptr; item = item->next) {
    items.push_back(item);
  }
  return items;
}

/* Plain bitwise CRC-32 (IEEE, reflected). */
inline uint32_t Crc32(const uint8_t *bytes, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; i++) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; bit++) {
      // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
      // is applied only for a set bit.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
  }
  return ~crc;
}

/* MBR and EBR sectors. */
inline void PutMbrEntry(uint8_t *sector, int slot, uint8_t type, uint32_t lba, uint32_t count,
                        uint8_t boot = 0) {
  // Four 16-byte slots start at byte 446; slot 3 lies at 494 and ends at 510, where the signature
  // begins.
  uint8_t *entry = sector + 446 + 16 * slot;
  memset(entry, 0, 16);
  entry[0] = boot;
  entry[4] = type;
  Endian_StoreLE32(entry + 8, lba);
  Endian_StoreLE32(entry + 12, count);
}

inline void PutMbrSignature(uint8_t *sector) {
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

struct BsdSlice {
  uint32_t start;
  uint32_t size;
  uint8_t fileSystemType;
};

// Neither clears the sector nor checks for room: entries start at byte 148, so 22 of them reach
// byte 500. A claimedCount of zero or more goes into the count field in place of the real number
// of slices.
inline void PutBsdLabel(uint8_t *sector, const std::vector<BsdSlice> &slices,
                        int claimedCount = -1) {
  Endian_StoreLE32(sector, 0x82564557);
  Endian_StoreLE32(sector + 132, 0x82564557);
  Endian_StoreLE16(sector + 138,
                   static_cast<uint16_t>(claimedCount < 0 ? slices.size() : claimedCount));
  for (size_t i = 0; i < slices.size(); i++) {
    uint8_t *entry = sector + 148 + 16 * i;
    Endian_StoreLE32(entry, slices[i].size);
    Endian_StoreLE32(entry + 4, slices[i].start);
    entry[12] = slices[i].fileSystemType;
  }
}

/* GUID text in its stored (mixed-endian) byte form. */
inline std::array<uint8_t, 16> Guid(const char *text) {
  auto byteAt = [text](int position) {
    return static_cast<uint8_t>(std::stoul(std::string(text + position, 2), nullptr, 16));
  };
  // The first three fields are stored little-endian, the last two as written.
  const int positions[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
  // C12A7328-F81F-11D2-BA4B-... becomes 28 73 2A C1, 1F F8, D2 11, BA 4B and so on.
  std::array<uint8_t, 16> bytes{};
  for (int i = 0; i < 16; i++) {
    bytes[i] = byteAt(positions[i]);
  }
  return bytes;
}

inline const char *const EFI_SYSTEM = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
inline const char *const BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
inline const char *const LINUX_SWAP = "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F";
inline const char *const LINUX_FILESYSTEM = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// index is the zero-based slot in the entry array, not the place in the vector, and lastLba still
// belongs to the partition.
struct GptPartition {
  uint32_t index;
  const char *typeGuid;
  uint64_t firstLba;
  uint64_t lastLba;
  std::u16string name;
};

struct GptLayout {
  uint32_t entryCount = 128;
  uint32_t entrySize = 128;
  uint32_t headerSize = 92;
  std::array<uint8_t, 16> diskGuid = Guid("11223344-5566-7788-99AA-BBCCDDEEFF00");
};

inline uint64_t GptArraySectors(const MemDisk &disk, const GptLayout &layout) {
  uint64_t bytes = static_cast<uint64_t>(layout.entryCount) * layout.entrySize;
  // Rounds up to whole sectors: 127 entries of 128 bytes are 16256 bytes and take 32 sectors of
  // 512, as 128 entries do.
  return (bytes + disk.sectorSize - 1) / disk.sectorSize;
}

/* Recomputes the header CRC of the header at lba over headerSize bytes (which may reach into
 * the following sectors when a corrupt size is being staged). */
inline void ResealGptHeader(MemDisk *disk, uint64_t lba) {
  uint8_t *header = disk->Sector(lba);
  uint32_t headerSize = Endian_LoadLE32(header + 12);
  // The CRC is taken with its own field zeroed.
  Endian_StoreLE32(header + 16, 0);
  std::vector<uint8_t> bytes;
  for (uint64_t sector = lba; bytes.size() < headerSize; sector++) {
    const uint8_t *data = disk->Sector(sector);
    bytes.insert(bytes.end(), data, data + disk->sectorSize);
  }
  Endian_StoreLE32(header + 16, Crc32(bytes.data(), headerSize));
}

/* A protective MBR, the primary header at LBA 1 with its array at LBA 2, and the backup array
 * and header at the end of the disk. */
inline void WriteGpt(MemDisk *disk, const std::vector<GptPartition> &partitions,
                     const GptLayout &layout = GptLayout()) {
  uint8_t *mbr = disk->Sector(0);
  PutMbrEntry(mbr, 0, 0xEE, 1,
              static_cast<uint32_t>(std::min<uint64_t>(disk->capacity - 1, 0xFFFFFFFF)));
  PutMbrSignature(mbr);

  std::vector<uint8_t> array(GptArraySectors(*disk, layout) * disk->sectorSize, 0);
  for (const GptPartition &partition : partitions) {
    // index must be below entryCount and entrySize at least 128, since the name field ends at byte
    // 128 of the entry; neither is checked.
    uint8_t *entry = array.data() + static_cast<size_t>(partition.index) * layout.entrySize;
    auto type = Guid(partition.typeGuid);
    memcpy(entry, type.data(), 16);
    for (int i = 0; i < 16; i++) {
      // The unique GUID is made from the index: entry 0 gets A0 to AF, entry 2 gets A2 to B1.
      entry[16 + i] = static_cast<uint8_t>(0xA0 + partition.index + i);
    }
    Endian_StoreLE64(entry + 32, partition.firstLba);
    Endian_StoreLE64(entry + 40, partition.lastLba);
    for (size_t i = 0; i < partition.name.size() && i < 36; i++) {
      Endian_StoreLE16(entry + 56 + 2 * i, partition.name[i]);
    }
  }
  // The CRC covers the entries alone, without the zero padding up to the end of the last sector.
  uint32_t arrayCrc =
      Crc32(array.data(), static_cast<size_t>(layout.entryCount) * layout.entrySize);
  uint64_t arraySectors = GptArraySectors(*disk, layout);

  auto writeHeader = [&](uint64_t myLba, uint64_t alternateLba, uint64_t entryLba) {
    uint8_t *header = disk->Sector(myLba);
    memset(header, 0, disk->sectorSize);
    memcpy(header, "EFI PART", 8);
    Endian_StoreLE32(header + 8, 0x00010000);
    Endian_StoreLE32(header + 12, layout.headerSize);
    Endian_StoreLE64(header + 24, myLba);
    Endian_StoreLE64(header + 32, alternateLba);
    Endian_StoreLE64(header + 40, 2 + arraySectors);
    // With 8192 sectors and a 32-sector array the usable range is 34 to 8158, and the backup array
    // follows at 8159. The disk must be larger than the tables, or the subtraction wraps.
    Endian_StoreLE64(header + 48, disk->capacity - 2 - arraySectors);
    memcpy(header + 56, layout.diskGuid.data(), 16);
    Endian_StoreLE64(header + 72, entryLba);
    Endian_StoreLE32(header + 80, layout.entryCount);
    Endian_StoreLE32(header + 84, layout.entrySize);
    Endian_StoreLE32(header + 88, arrayCrc);
    // The seal comes after the last header field is stored, as the CRC covers them all.
    ResealGptHeader(disk, myLba);
    for (uint64_t i = 0; i < arraySectors; i++) {
      memcpy(disk->Sector(entryLba + i), array.data() + i * disk->sectorSize, disk->sectorSize);
    }
  };
  writeHeader(1, disk->capacity - 1, 2);
  writeHeader(disk->capacity - 1, 1, disk->capacity - 1 - arraySectors);
}

}  // namespace partitiontest
