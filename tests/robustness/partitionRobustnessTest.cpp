/*
 * Partition tables built valid, then damaged at random: bytes, table fields, GPT header fields
 * with and without a fresh CRC. Each read must end (a list or NULL) without reading outside the
 * disk, and a list it returns must hold together.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <set>

#include "../partition/partitionFixtures.h"
#include "robustnessUtil.h"

namespace {

using namespace partitiontest;
using robustness::Rng;

// Counted in sectors. The fixed layouts below depend on it: the last MBR partition ends at 7200 +
// 900 = 8100 and the last GPT one at 8000, both short of the backup GPT header in sector 8191.
constexpr uint64_t CAPACITY = 8192;

// Opened on the first call and shared from then on. CheckList prints to it so that the formatting
// code runs on odd lists without filling the test output.
FILE *DevNull() {
  static FILE *stream = fopen("/dev/null", "w");
  return stream;
}

/* A disk that reads random bytes for any sector: the reader must stop on its own. */
struct NoiseDisk {
  uint64_t seed;
  uint32_t sectorSize;
  // Counts refused requests as well, since Read adds to it before looking at count. DisksOfNoise
  // uses the total to detect a reader that keeps going.
  uint64_t reads = 0;

  static int Read(void *context, uint64_t first, uint64_t count, void *buffer) {
    NoiseDisk *disk = static_cast<NoiseDisk *>(context);
    disk->reads++;
    // A request for more than 1024 sectors fails like a read error, which keeps the work per call
    // bounded.
    if (count > 1024) {
      return 0;
    }
    uint8_t *out = static_cast<uint8_t *>(buffer);
    for (uint64_t i = 0; i < count; i++) {
      // Seeding per sector makes a sector read the same however requests are split or repeated.
      // The multiplier is odd, so different sector numbers give different seeds even when the
      // product wraps.
      Rng rng(disk->seed ^ ((first + i) * 0x9E3779B97F4A7C15ull));
      for (uint32_t j = 0; j < disk->sectorSize; j++) {
        out[i * disk->sectorSize + j] = rng.Byte();
      }
      // Keep the table signatures most of the time so that the parsers go past them.
      if (disk->sectorSize >= 512 && !rng.OneIn(8)) {
        out[i * disk->sectorSize + 510] = 0x55;
        out[i * disk->sectorSize + 511] = 0xAA;
      }
    }
    return 1;
  }
};

/* capacity is what the read was given (0: unknown). */
void CheckList(const PartitionList *list, uint64_t capacity, uint32_t sectorSize) {
  ASSERT_GE(list->tableCount, 1);
  EXPECT_EQ(list->rawTables.length,
            static_cast<size_t>(list->tableCount) * PARTITION_TABLE_IMAGE_SIZE);
  std::set<uint32_t> numbers;
  // Remembers the item before, for the check that the list is sorted by start sector. Equal starts
  // pass, so overlapping entries are allowed.
  const PartitionItem *previous = nullptr;
  size_t items = 0;
  for (const PartitionItem *item = list->head; item != nullptr; item = item->next) {
    // Bounds the walk, so a list linked into a circle fails here instead of hanging the test.
    ASSERT_LT(++items, 100000u) << "the list does not end";
    ASSERT_NE(item->rawCopy, nullptr);
    EXPECT_TRUE(item->kind == PARTITION_KIND_BIOS || item->kind == PARTITION_KIND_BSD ||
                item->kind == PARTITION_KIND_GPT);
    if (previous != nullptr) {
      EXPECT_LE(previous->startSector, item->startSector);
    }
    // Every entry lies on the disk and its byte offset and end are representable.
    uint64_t end = 0;
    // For the last MBR partition end is 7200 + 900 = 8100, within 8192, and endByte is 8100 * 512
    // = 4147200. The sum is formed with an overflow check because a wrapped end would look small
    // and pass the capacity test.
    EXPECT_FALSE(__builtin_add_overflow(item->startSector, item->sectorCount, &end))
        << "number " << item->number;
    if (capacity != 0) {
      EXPECT_LE(end, capacity) << "number " << item->number << " start " << item->startSector;
    }
    uint64_t endByte = 0;
    EXPECT_FALSE(__builtin_mul_overflow(end, uint64_t{sectorSize}, &endByte))
        << "number " << item->number;
    // A list holds either GPT entries or BIOS and BSD ones, not a mixture. Numbers have to be
    // unique for GPT alone; the other branch does not test them.
    if (list->isGpt) {
      EXPECT_EQ(item->kind, PARTITION_KIND_GPT);
      // GPT sizes are last - first + 1: never zero, never wrapping.
      EXPECT_GE(item->sectorCount, 1u);
      EXPECT_GE(item->startSector + (item->sectorCount - 1), item->startSector);
      EXPECT_TRUE(numbers.insert(item->number).second) << "number " << item->number;
    } else {
      EXPECT_NE(item->kind, PARTITION_KIND_GPT);
      // These two indexes lead back to the table image and the slot an entry came from, so they
      // must stay inside the tables counted and the four slots of an MBR sector.
      if (item->kind == PARTITION_KIND_BIOS) {
        EXPECT_LT(item->tableIndex, list->tableCount);
        EXPECT_LT(item->slotIndex, 4);
      }
    }
    (void)Partition_GetTypeName(item);
    (void)Partition_IsExtended(item);
    uint8_t guid[16];
    // The call must succeed for GPT entries and for no other kind, so its result is compared with
    // the kind itself.
    EXPECT_EQ(Partition_GetGptEntry(item, guid), item->kind == PARTITION_KIND_GPT);
    previous = item;
  }
  Partition_PrintTable(DevNull(), false, list->head);
  Partition_PrintTable(DevNull(), true, list->head);
}

void ReadEverything(MemDisk *disk) {
  // Now and then a table sector cannot be read at all.
  Rng rng(disk->capacity ^ disk->sectors.size() ^ disk->reads);
  if (rng.OneIn(6)) {
    auto sector = disk->sectors.begin();
    std::advance(sector, rng.Below(disk->sectors.size()));
    disk->unreadable.insert(sector->first);
  }
  // Four reads in all: with the real capacity and with 0 for unknown, each with GPT handling on
  // and off. A null list is an accepted answer to a damaged table.
  for (uint64_t capacity : {disk->capacity, uint64_t{0}}) {
    for (bool noGpt : {false, true}) {
      ListPtr list(noGpt ? Partition_ReadTableNoGpt(MemDisk::Read, disk, capacity, disk->sectorSize)
                         : Partition_ReadTable(MemDisk::Read, disk, capacity, disk->sectorSize));
      if (list) {
        CheckList(list.get(), capacity, disk->sectorSize);
        // Hiding edits only the raw images the list holds.
        for (const PartitionItem *item = list->head; item != nullptr; item = item->next) {
          Partition_Hide(list.get(), item);
        }
      }
    }
    int kind = Partition_GetTableKind(MemDisk::Read, disk, capacity, disk->sectorSize, false);
    EXPECT_TRUE(kind == 0 || kind == 1 || kind == 2);
  }
  // The two lookups below may fail on a damaged disk, so their results are dropped; they are
  // called to show that they return.
  uint32_t signature;
  (void)Partition_GetMbrSignature(MemDisk::Read, disk, disk->sectorSize, &signature);
  uint8_t guid[16];
  (void)Partition_GetDiskGuid(MemDisk::Read, disk, disk->sectorSize, guid);
}

/* Valid starting points: an MBR with an extended chain and a BSD label, and GPTs. */
void BuildMbr(MemDisk *disk, Rng *rng) {
  // The partitions do not overlap: 63 to 1062, the extended one from 2000 to 5999, 6100 to 7099
  // and 7200 to 8099. The damage is applied to this consistent layout afterwards.
  uint8_t *mbr = disk->Sector(0);
  PutMbrEntry(mbr, 0, 0x83, 63, 1000, 0x80);
  PutMbrEntry(mbr, 1, 0x0F, 2000, 4000);
  PutMbrEntry(mbr, 2, 0xA5, 6100, 1000);
  PutMbrEntry(mbr, 3, 0x07, 7200, 900);
  PutMbrSignature(mbr);
  // A chain of EBRs, each with a data entry and a link to the next.
  uint32_t links = 1 + static_cast<uint32_t>(rng->Below(6));
  for (uint32_t i = 0; i < links; i++) {
    // Data entries count from their own EBR, links from the start of the extended partition. For i
    // = 1 the EBR is in sector 2500, its data begins at 2563, and its link of 1000 leads to sector
    // 3000. Even the sixth EBR, in sector 4500, stays inside the extended partition.
    uint8_t *ebr = disk->Sector(2000 + 500 * i);
    PutMbrEntry(ebr, 0, 0x83, 63, 400);
    if (i + 1 < links) {
      PutMbrEntry(ebr, 1, 0x05, 500 * (i + 1), 500);
    }
    PutMbrSignature(ebr);
  }
  // The label goes into the second sector of the partition that starts at 6100. Its entries use
  // absolute sector numbers, which lie inside that partition.
  PutBsdLabel(disk->Sector(6101), {{6110, 100, 7}, {6300, 200, 8}, {6600, 300, 1}});
}

void BuildGpt(MemDisk *disk, Rng *rng) {
  GptLayout layout;
  // 64 entries of 256 bytes take 16384 bytes, or 32 sectors of 512, so readers also meet an entry
  // size other than 128.
  if (rng->OneIn(2)) {
    layout.entryCount = 64;
    layout.entrySize = 256;
  }
  // The slot of the last entry is drawn from the whole array, so it can coincide with slot 0, 1 or
  // 5.
  WriteGpt(disk,
           {{0, EFI_SYSTEM, 34, 233, u"EFI"},
            {1, BASIC_DATA, 234, 4000, u"data"},
            {5, LINUX_SWAP, 4001, 5000, u"swap"},
            {static_cast<uint32_t>(rng->Below(layout.entryCount)), LINUX_FILESYSTEM, 5001, 8000,
             u"root"}},
           layout);
}

/* The header's CRC over the size it claims, when that fits in its sector. */
void ResealHeader(MemDisk *disk, uint64_t lba) {
  uint8_t *header = disk->Sector(lba);
  uint32_t size = Endian_LoadLE32(header + 12);
  // The size may itself be damaged. One larger than the sector would make the CRC run past the
  // buffer, so such a header keeps its old checksum.
  if (size > disk->sectorSize) {
    return;
  }
  // The CRC field lies within the range being summed and counts as zero there, so it has to be
  // cleared before the sum is taken.
  Endian_StoreLE32(header + 16, 0);
  Endian_StoreLE32(header + 16, Crc32(header, size));
}

/* The entry array's CRC, when the array the header names is small and on the disk. */
void ResealArray(MemDisk *disk, uint64_t lba) {
  uint8_t *header = disk->Sector(lba);
  // Widened before multiplying, since two damaged 32-bit values can overflow 32 bits. An array of
  // 64 * 256 = 16384 bytes gives 32 sectors of 512, or 4 of 4096.
  uint64_t bytes =
      static_cast<uint64_t>(Endian_LoadLE32(header + 80)) * Endian_LoadLE32(header + 84);
  uint64_t entryLba = Endian_LoadLE64(header + 72);
  uint64_t sectors = (bytes + disk->sectorSize - 1) / disk->sectorSize;
  if (bytes == 0 || bytes > 65536 || !disk->InRange(entryLba, sectors)) {
    return;
  }
  std::vector<uint8_t> array;
  for (uint64_t i = 0; i < sectors; i++) {
    const uint8_t *data = disk->Sector(entryLba + i);
    array.insert(array.end(), data, data + disk->sectorSize);
  }
  // The sum covers the exact byte count and not the padding of the last sector. It is stored in
  // the header, so the header's own CRC must be renewed after it.
  Endian_StoreLE32(header + 88, Crc32(array.data(), bytes));
  ResealHeader(disk, lba);
}

void MutateMbrFields(MemDisk *disk, Rng *rng) {
  // The MBR, the first three possible EBRs and the BSD label. On a shorter chain, or on a GPT
  // disk, some of these sectors hold no such table and the edit lands in other data.
  static const uint64_t tables[] = {0, 2000, 2500, 3000, 6101};
  uint8_t *sector = disk->Sector(tables[rng->Below(5)]);
  if (rng->OneIn(4)) {  // a BSD label field
    static const uint32_t offsets[] = {0, 132, 138, 148, 152, 164, 168, 160};
    uint32_t offset = offsets[rng->Below(8)];
    // This field is 16 bits wide; a 32-bit store would also overwrite the two bytes after it. If
    // an MBR or EBR was picked, these offsets lie below 446 and leave its partition entries alone.
    if (offset == 138) {
      Endian_StoreLE16(sector + offset, static_cast<uint16_t>(rng->Interesting()));
    } else {
      Endian_StoreLE32(sector + offset, static_cast<uint32_t>(rng->Interesting()));
    }
    return;
  }
  // Four entries of 16 bytes start at 446, so the last one ends at byte 509 and the signature
  // stays intact.
  uint8_t *entry = sector + 446 + 16 * rng->Below(4);
  switch (rng->Below(4)) {
    case 0: {
      static const uint8_t types[] = {0x00, 0x05, 0x0F, 0x85, 0xA5, 0xA6, 0xA9, 0xEE, 0x07, 0x83};
      entry[4] = types[rng->Below(sizeof types)];
      break;
    }
    case 1:
      Endian_StoreLE32(entry + 8, static_cast<uint32_t>(rng->OneIn(2) ? rng->Interesting()
                                                                      : rng->Below(CAPACITY)));
      break;
    case 2:
      Endian_StoreLE32(entry + 12, static_cast<uint32_t>(rng->Interesting()));
      break;
    default:
      entry[0] = rng->Byte();
      break;
  }
}

void MutateGptFields(MemDisk *disk, Rng *rng) {
  // Picks the primary header in sector 1 or the backup in the last sector. The other copy is left
  // alone, so the two can disagree.
  uint64_t lba = rng->OneIn(2) ? 1 : disk->capacity - 1;
  uint8_t *header = disk->Sector(lba);
  static const uint32_t fields32[] = {8, 12, 80, 84, 88};
  static const uint32_t fields64[] = {24, 32, 40, 48, 72};
  if (rng->OneIn(3)) {  // an entry's range or type
    uint64_t entryLba = Endian_LoadLE64(header + 72);
    // An earlier round may have damaged the array address, so it is checked before four sectors
    // from there are touched.
    if (disk->InRange(entryLba, 4)) {
      uint8_t *entries = disk->Sector(entryLba + rng->Below(4));
      // Steps by 128 bytes whatever the entry size is, so with 256-byte entries an odd step lands
      // in the second half of an entry.
      uint8_t *entry = entries + 128 * rng->Below(disk->sectorSize / 128);
      if (rng->OneIn(3)) {
        entry[rng->Below(16)] = rng->Byte();
      } else {
        Endian_StoreLE64(entry + (rng->OneIn(2) ? 32 : 40),
                         rng->OneIn(2) ? rng->Interesting() : rng->Below(2 * CAPACITY));
      }
    }
  } else if (rng->OneIn(2)) {
    uint32_t offset = fields32[rng->Below(5)];
    uint32_t value = static_cast<uint32_t>(rng->Interesting());
    // Small counts keep the array within the 65536 bytes that ResealArray accepts more often: 512
    // entries of 128 bytes just fit. The header size below is narrowed for a similar reason, to
    // values around the sector size.
    if (offset == 80 && rng->OneIn(2)) {
      value = static_cast<uint32_t>(rng->Below(1024));
    }
    if (offset == 12 && rng->OneIn(2)) {
      value = static_cast<uint32_t>(rng->Below(disk->sectorSize + 8));
    }
    Endian_StoreLE32(header + offset, value);
  } else {
    uint32_t offset = fields64[rng->Below(5)];
    Endian_StoreLE64(header + offset,
                     rng->OneIn(2) ? rng->Interesting() : rng->Below(disk->capacity + 4));
  }
  // Three times in four the checksums are renewed, so that the damage is not simply caught by a
  // CRC. ResealHeader is called again because ResealArray returns without sealing the header when
  // it rejects the array.
  if (!rng->OneIn(4)) {
    ResealArray(disk, lba);
    ResealHeader(disk, lba);
  }
}

void MutateRandomBytes(MemDisk *disk, Rng *rng) {
  // Draws from the sectors the disk already holds, so the damage falls on stored data and not on
  // some empty part of the disk.
  std::vector<uint64_t> lbas;
  for (const auto &entry : disk->sectors) {
    lbas.push_back(entry.first);
  }
  uint64_t lba = lbas[rng->Below(lbas.size())];
  uint8_t *sector = disk->Sector(lba);
  int count = 1 + static_cast<int>(rng->Below(8));
  for (int i = 0; i < count; i++) {
    sector[rng->Below(disk->sectorSize)] = rng->Byte();
  }
}

TEST(PartitionRobustness, MutatedMbrChains) {
  for (uint64_t seed = 0; seed < 300; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    MemDisk disk(CAPACITY);
    BuildMbr(&disk, &rng);
    int rounds = 1 + static_cast<int>(rng.Below(4));
    for (int i = 0; i < rounds; i++) {
      if (rng.OneIn(3)) {
        MutateRandomBytes(&disk, &rng);
      } else {
        MutateMbrFields(&disk, &rng);
      }
    }
    ReadEverything(&disk);
    // A fatal check in CheckList ends only that function, so the test has to look for it here to
    // stop the remaining seeds.
    if (HasFatalFailure()) {
      return;
    }
  }
}

TEST(PartitionRobustness, MutatedGpts) {
  for (uint64_t seed = 0; seed < 300; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    // 512 is listed twice, which gives it half of the draws.
    static const uint32_t sizes[] = {512, 512, 1024, 4096};
    MemDisk disk(CAPACITY, sizes[rng.Below(4)]);
    BuildGpt(&disk, &rng);
    int rounds = 1 + static_cast<int>(rng.Below(3));
    for (int i = 0; i < rounds; i++) {
      // About 1/4 of the rounds change random bytes, 3/4 * 1/6 = 1/8 change MBR fields, and the
      // remaining 5/8 change GPT fields.
      if (rng.OneIn(4)) {
        MutateRandomBytes(&disk, &rng);
      } else if (rng.OneIn(6)) {
        MutateMbrFields(&disk, &rng);
      } else {
        MutateGptFields(&disk, &rng);
      }
    }
    ReadEverything(&disk);
    if (HasFatalFailure()) {
      return;
    }
  }
}

TEST(PartitionRobustness, GrowAndExtendOnMutatedTables) {
  for (uint64_t seed = 0; seed < 150; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    MemDisk disk(CAPACITY);
    if (rng.OneIn(2)) {
      BuildGpt(&disk, &rng);
      MutateGptFields(&disk, &rng);
    } else {
      BuildMbr(&disk, &rng);
      MutateMbrFields(&disk, &rng);
      // An NTFS boot sector with random geometry fields.
      uint8_t *boot = disk.Sector(7200);
      memcpy(boot + 3, "NTFS    ", 8);
      Endian_StoreLE16(boot + 24, static_cast<uint16_t>(rng.Interesting()));
      Endian_StoreLE16(boot + 26, static_cast<uint16_t>(rng.Interesting()));
      PutMbrSignature(boot);
    }
    // On one seed in five writes fail, so the error paths of both rewriting calls are taken as
    // well.
    disk.failWrites = rng.OneIn(5);
    bool rewritten = false;
    (void)Partition_FixGptAfterGrow(MemDisk::Read, &disk, MemDisk::Write, &disk, disk.sectorSize,
                                    CAPACITY + rng.Below(64), &rewritten);
    PartitionGeometry geometry = {static_cast<uint32_t>(rng.Below(2000)),
                                  static_cast<uint32_t>(rng.Below(300)),
                                  static_cast<uint32_t>(rng.Below(70))};
    uint32_t number = 0;
    uint32_t type = 0;
    uint64_t bytes = 0;
    int result =
        Partition_ExtendLastNtfs(MemDisk::Read, &disk, MemDisk::Write, &disk, disk.sectorSize,
                                 &geometry, rng.OneIn(2), &number, &type, &bytes);
    // Any defined result is accepted, refusals included. The tables are then read again, because
    // the calls may have rewritten them.
    EXPECT_GE(result, PARTITION_EXTEND_OK);
    EXPECT_LE(result, PARTITION_EXTEND_CAPACITY_TOO_BIG);
    ReadEverything(&disk);
  }
}

TEST(PartitionRobustness, DisksOfNoise) {
  for (uint64_t seed = 0; seed < 120; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    NoiseDisk disk{seed, rng.OneIn(4) ? 4096u : 512u};
    // A third of the seeds each give an unknown capacity, an edge value, and an ordinary size
    // below 1048576.
    uint64_t capacity = rng.OneIn(3) ? 0 : rng.OneIn(2) ? rng.Interesting() : rng.Below(1 << 20);
    for (bool noGpt : {false, true}) {
      ListPtr list(noGpt
                       ? Partition_ReadTableNoGpt(NoiseDisk::Read, &disk, capacity, disk.sectorSize)
                       : Partition_ReadTable(NoiseDisk::Read, &disk, capacity, disk.sectorSize));
      if (list) {
        CheckList(list.get(), capacity, disk.sectorSize);
      }
    }
    // The count adds up over both reads of the disk, with and without GPT handling.
    EXPECT_LT(disk.reads, 10000u) << "the reader does not stop";
  }
}

}  // namespace
