/*
 * In-place repairs: the backup GPT after a disk grew, and the extension of the last NTFS
 * partition.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "partitionFixtures.h"

using namespace partitiontest;

namespace {

void ExpectSoundHeader(MemDisk *disk, uint64_t lba, uint64_t myLba, uint64_t alternateLba,
                       uint64_t entryLba, uint64_t lastUsable) {
  SCOPED_TRACE("header at " + std::to_string(lba));
  uint8_t header[512];
  // Works on a copy, since the CRC field must be zeroed for the sum while the sector on the disk
  // stays as it is.
  memcpy(header, disk->Sector(lba), 512);
  ASSERT_EQ(memcmp(header, "EFI PART", 8), 0);
  EXPECT_EQ(Endian_LoadLE64(header + 24), myLba);
  EXPECT_EQ(Endian_LoadLE64(header + 32), alternateLba);
  EXPECT_EQ(Endian_LoadLE64(header + 72), entryLba);
  EXPECT_EQ(Endian_LoadLE64(header + 48), lastUsable);
  uint32_t stored = Endian_LoadLE32(header + 16);
  memset(header + 16, 0, 4);
  EXPECT_EQ(stored, Crc32(header, Endian_LoadLE32(header + 12)));
}

class PartitionFixGpt : public testing::Test {
 protected:
  // On 4096 sectors the backup header lies at 4095 and its array at 4063 to 4094. The partitions
  // fit the usable range of 34 to 4062.
  PartitionFixGpt() : disk(4096) {
    WriteGpt(&disk, {{0, EFI_SYSTEM, 34, 1000, u"efi"}, {1, BASIC_DATA, 1001, 4000, u"data"}});
  }

  /* The disk grows: the old backup stays where it was. */
  void Grow(uint64_t newCapacity) { disk.capacity = newCapacity; }

  bool Fix(uint64_t newCapacity, bool *rewritten) {
    return Partition_FixGptAfterGrow(MemDisk::Read, &disk, MemDisk::Write, &disk, 512, newCapacity,
                                     rewritten);
  }

  MemDisk disk;
};

TEST_F(PartitionFixGpt, MovesTheBackupToTheNewEnd) {
  Grow(10000);
  bool rewritten = false;
  ASSERT_TRUE(Fix(10000, &rewritten));
  EXPECT_TRUE(rewritten);

  // The new end puts the backup header at 9999, its 32-sector array at 9967 and the last usable
  // sector at 9966. The primary changes too, as it names the place of the backup and the usable
  // range.
  ExpectSoundHeader(&disk, 1, 1, 9999, 2, 9966);
  ExpectSoundHeader(&disk, 9999, 9999, 1, 9967, 9966);
  for (uint64_t i = 0; i < 32; i++) {
    EXPECT_EQ(memcmp(disk.Sector(2 + i), disk.Sector(9967 + i), 512), 0) << i;
  }

  // The backup alone now carries the table.
  disk.Sector(1)[16] ^= 0xFF;
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  auto items = Items(list.get());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]->startSector, 1001u);
  EXPECT_EQ(items[1]->sectorCount, 3000u);
}

TEST_F(PartitionFixGpt, BeforeTheFixTheGrownDiskHasNoBackupAtItsEnd) {
  Grow(10000);
  // With the primary broken the reader turns to sector 9999, which is blank; the old backup at
  // 4095 is not searched for.
  disk.Sector(1)[16] ^= 0xFF;
  EXPECT_EQ(disk.ReadTable(), nullptr);
}

TEST_F(PartitionFixGpt, DiskWithoutGptIsLeftAlone) {
  MemDisk plain(4096);
  PutMbrEntry(plain.Sector(0), 0, 0x83, 2048, 100);
  PutMbrSignature(plain.Sector(0));
  // Starting from true shows that the call itself clears the flag. A disk with no GPT is a success
  // with nothing to do, not a failure.
  bool rewritten = true;
  EXPECT_TRUE(Partition_FixGptAfterGrow(MemDisk::Read, &plain, MemDisk::Write, &plain, 512, 8192,
                                        &rewritten));
  EXPECT_FALSE(rewritten);
  EXPECT_EQ(plain.writes, 0u);
}

TEST_F(PartitionFixGpt, RefusesAShrinkOrACorruptPrimary) {
  bool rewritten = true;
  // With 3000 sectors the data partition, which ends at 4000, would lie past the end; 20 sectors
  // would not even hold one entry array.
  EXPECT_FALSE(Fix(3000, &rewritten));
  EXPECT_FALSE(rewritten);
  EXPECT_FALSE(Fix(20, &rewritten));
  EXPECT_EQ(disk.writes, 0u);

  Grow(10000);
  disk.Sector(2)[40] ^= 1;  // entry array CRC
  EXPECT_FALSE(Fix(10000, &rewritten));
  EXPECT_FALSE(rewritten);
  EXPECT_EQ(disk.writes, 0u);
}

TEST_F(PartitionFixGpt, WriteFailureIsReported) {
  Grow(10000);
  disk.failWrites = true;
  bool rewritten = true;
  EXPECT_FALSE(Fix(10000, &rewritten));
  EXPECT_FALSE(rewritten);
}

/* An MBR whose last entry is an NTFS partition at sector 63, sized to 50 cylinders of 16 x 63. */
struct NtfsDisk {
  NtfsDisk() : disk(200000) {
    uint8_t *mbr = disk.Sector(0);
    // One cylinder is 16 x 63 = 1008 sectors. The partition runs from 63 to the end of cylinder
    // 49, that is 50400 - 63 = 50337 sectors.
    PutMbrEntry(mbr, 0, 0x07, 63, 50 * 1008 - 63, 0x80);
    PutMbrSignature(mbr);
    uint8_t *bootRecord = disk.Sector(63);
    memcpy(bootRecord + 3, "NTFS    ", 8);
    Endian_StoreLE16(bootRecord + 24, 63);
    Endian_StoreLE16(bootRecord + 26, 16);
  }

  int Extend(PartitionGeometry geometry, bool dryRun) {
    return Partition_ExtendLastNtfs(MemDisk::Read, &disk, MemDisk::Write, &disk, 512, &geometry,
                                    dryRun, &number, &type, &newSize);
  }

  MemDisk disk;
  uint32_t number = 0;
  uint32_t type = 0;
  // In bytes, while the partition entry counts sectors.
  uint64_t newSize = 0;
};

class PartitionExtendNtfs : public testing::Test, public NtfsDisk {};

TEST_F(PartitionExtendNtfs, FillsTheLastWholeCylinder) {
  // The end moves to 100 x 1008 = 100800 and the start stays at 63, so the entry counts 100737
  // sectors. The CHS end is the last sector of that range: head 15 and cylinder 99 count from 0,
  // sector 63 from 1.
  ASSERT_EQ(Extend({100, 16, 63}, false), PARTITION_EXTEND_OK);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(type, 7u);
  EXPECT_EQ(newSize, (100800u - 63) * 512);
  const uint8_t *entry = disk.Sector(0) + 446;
  EXPECT_EQ(Endian_LoadLE32(entry + 12), 100800u - 63);
  EXPECT_EQ(entry[5], 15);
  EXPECT_EQ(entry[6], 63);
  EXPECT_EQ(entry[7], 99);
  EXPECT_EQ(entry[0], 0x80);
  EXPECT_EQ(Endian_LoadLE32(entry + 8), 63u);
}

TEST_F(PartitionExtendNtfs, CylindersBeyondTheChsLimitEndAt1023) {
  // 100 000 cylinders would be 2^32 sectors and more; 2000 is well below.
  ASSERT_EQ(Extend({2000, 16, 63}, false), PARTITION_EXTEND_OK);
  const uint8_t *entry = disk.Sector(0) + 446;
  // The end cylinder 1999 does not fit the 10-bit CHS field and becomes 1023: its low eight bits
  // fill byte 7, its top two bits join sector 63 in byte 6 (C0 + 3F = FF). The LBA count keeps the
  // full size.
  EXPECT_EQ(entry[6], 0xFF);
  EXPECT_EQ(entry[7], 0xFF);
  EXPECT_EQ(Endian_LoadLE32(entry + 12), 2000u * 1008 - 63);
}

TEST_F(PartitionExtendNtfs, DryRunComputesAndWritesNothing) {
  std::vector<uint8_t> before(disk.Sector(0), disk.Sector(0) + 512);
  ASSERT_EQ(Extend({100, 16, 63}, true), PARTITION_EXTEND_OK);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(newSize, (100800u - 63) * 512);
  EXPECT_EQ(disk.writes, 0u);
  EXPECT_EQ(memcmp(before.data(), disk.Sector(0), 512), 0);
}

TEST_F(PartitionExtendNtfs, LastNonEmptySlotIsTaken) {
  uint8_t *mbr = disk.Sector(0);
  // The choice goes by slot position, and the reported number is the slot plus one.
  PutMbrEntry(mbr, 2, 0x07, 63, 50 * 1008 - 63);
  PutMbrEntry(mbr, 0, 0x83, 1, 62);
  ASSERT_EQ(Extend({100, 16, 63}, false), PARTITION_EXTEND_OK);
  EXPECT_EQ(number, 3u);
  EXPECT_EQ(Endian_LoadLE32(disk.Sector(0) + 446 + 32 + 12), 100800u - 63);
}

struct ExtendCase {
  const char *name;
  std::function<void(MemDisk *)> edit;
  PartitionGeometry geometry;
  int result;
};

TEST_F(PartitionExtendNtfs, SkipReasons) {
  // The capacity is the product of the three geometry values. 40 x 1008 = 40320 is below the
  // partition end of 50400; 65536 x 256 x 256 is exactly 2^32, one more than a 32-bit field holds;
  // in the last case the product exceeds 64 bits and must not wrap to a small value.
  const ExtendCase cases[] = {
      {"mbr unreadable", [](MemDisk *d) { d->unreadable.insert(0); }, {100, 16, 63}, 1},
      {"write fails", [](MemDisk *d) { d->failWrites = true; }, {100, 16, 63}, 1},
      {"no signature", [](MemDisk *d) { d->Sector(0)[511] = 0; }, {100, 16, 63}, 2},
      {"all empty", [](MemDisk *d) { memset(d->Sector(0) + 446, 0, 64); }, {100, 16, 63}, 3},
      {"boot record unreadable", [](MemDisk *d) { d->unreadable.insert(63); }, {100, 16, 63}, 4},
      {"boot record without heads",
       [](MemDisk *d) { Endian_StoreLE16(d->Sector(63) + 26, 0); },
       {100, 16, 63},
       4},
      {"disk smaller than the partition", [](MemDisk *) {}, {40, 16, 63}, 4},
      {"capacity below the partition start", [](MemDisk *) {}, {0, 16, 63}, 4},
      {"not type 7", [](MemDisk *d) { d->Sector(0)[446 + 4] = 0x83; }, {100, 16, 63}, 5},
      {"no NTFS signature", [](MemDisk *d) { d->Sector(63)[3] = 'X'; }, {100, 16, 63}, 5},
      {"capacity of 2^32 sectors", [](MemDisk *) {}, {65536, 256, 256}, 6},
      {"capacity overflowing 64 bits", [](MemDisk *) {}, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 6},
  };
  for (const ExtendCase &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    NtfsDisk fresh;
    testCase.edit(&fresh.disk);
    // Taken after the edit, so the comparison shows only what the call changed. Sector() ignores
    // the unreadable set, so this works in those cases too.
    std::vector<uint8_t> before(fresh.disk.Sector(0), fresh.disk.Sector(0) + 512);
    EXPECT_EQ(fresh.Extend(testCase.geometry, false), testCase.result);
    if (!fresh.disk.failWrites) {
      EXPECT_EQ(memcmp(before.data(), fresh.disk.Sector(0), 512), 0);
    }
  }
}

}  // namespace
