/*
 * Reading MBR chains, BSD disklabels and GPTs; names, printing and the small queries.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "partitionFixtures.h"

using namespace partitiontest;

namespace {

/* Two primaries (one extended) and two logical partitions behind two EBRs. */
MemDisk LogicalDisk() {
  // Addresses in the chain are relative. A data entry counts from its own EBR: 8192 + 2048 = 10240
  // and 14336 + 2048 = 16384. A link counts from the start of the extended partition: 8192 + 6144
  // = 14336. The second EBR has no link entry, which ends the chain.
  MemDisk disk(65536);
  uint8_t *mbr = disk.Sector(0);
  Endian_StoreLE32(mbr + 440, 0xDEADBEEF);
  PutMbrEntry(mbr, 0, 0x83, 2048, 4096, 0x80);
  PutMbrEntry(mbr, 1, 0x05, 8192, 16384);
  PutMbrSignature(mbr);
  uint8_t *firstEbr = disk.Sector(8192);
  PutMbrEntry(firstEbr, 0, 0x83, 2048, 2048);
  PutMbrEntry(firstEbr, 1, 0x05, 6144, 4096);
  PutMbrSignature(firstEbr);
  uint8_t *secondEbr = disk.Sector(14336);
  PutMbrEntry(secondEbr, 0, 0x82, 2048, 2048);
  PutMbrSignature(secondEbr);
  return disk;
}

/* A BSD disklabel holder in slot 0 and a Linux partition in slot 1. */
MemDisk BsdDisk() {
  MemDisk disk(32768);
  uint8_t *mbr = disk.Sector(0);
  PutMbrEntry(mbr, 0, 0xA5, 64, 10000, 0x80);
  PutMbrEntry(mbr, 1, 0x83, 20000, 100);
  PutMbrSignature(mbr);
  // The label sits in the second sector of the holder, which starts at 64. Slice starts are
  // absolute disk sectors, not offsets in the holder, and type 0 makes the third slice empty.
  PutBsdLabel(disk.Sector(65), {{64, 4000, 7}, {4064, 2000, 1}, {64, 10000, 0}, {6064, 100, 17}});
  return disk;
}

MemDisk GptDisk() {
  MemDisk disk(8192);
  // Indexes 1 and 4 stay empty and index 5 lies first on the disk, so numbering by index and
  // ordering by start give different sequences.
  WriteGpt(&disk, {{0, EFI_SYSTEM, 2048, 2175, u"EFI system"},
                   {2, BASIC_DATA, 2176, 6143, u"data"},
                   {3, LINUX_SWAP, 6144, 8000, u"swap"},
                   {5, LINUX_FILESYSTEM, 100, 199, u"root"}});
  return disk;
}

// One row per item in list order. container is 1 for an extended entry or a BSD holder; tableIndex
// and slotIndex tell where the item was read.
struct Expected {
  uint32_t number;
  uint32_t container;
  uint32_t boot;
  uint32_t kind;
  uint32_t type;
  uint64_t start;
  uint64_t size;
  uint8_t tableIndex;
  uint8_t slotIndex;
};

void ExpectItems(const PartitionList *list, const std::vector<Expected> &expected) {
  auto items = Items(list);
  // ASSERT leaves only this helper, not the calling test, and keeps the loop from indexing past
  // the shorter vector.
  ASSERT_EQ(items.size(), expected.size());
  for (size_t i = 0; i < items.size(); i++) {
    SCOPED_TRACE("item " + std::to_string(i));
    EXPECT_EQ(items[i]->number, expected[i].number);
    EXPECT_EQ(items[i]->container, expected[i].container);
    EXPECT_EQ(items[i]->boot, expected[i].boot);
    EXPECT_EQ(items[i]->kind, expected[i].kind);
    EXPECT_EQ(items[i]->type, expected[i].type);
    EXPECT_EQ(items[i]->startSector, expected[i].start);
    EXPECT_EQ(items[i]->sectorCount, expected[i].size);
    EXPECT_EQ(items[i]->tableIndex, expected[i].tableIndex);
    EXPECT_EQ(items[i]->slotIndex, expected[i].slotIndex);
  }
}

std::string Printed(bool skipContainers, const PartitionItem *first) {
  char *text = nullptr;
  size_t length = 0;
  FILE *stream = open_memstream(&text, &length);
  Partition_PrintTable(stream, skipContainers, first);
  // text and length are valid only once the stream is flushed or closed; the buffer then belongs
  // to the caller and is freed after the copy.
  fclose(stream);
  std::string result(text, length);
  free(text);
  return result;
}

const std::string HEADER =
    "Nr      Start       Size Type Id Sytem                   \n"
    "-- ---------- ---------- ---- -- ------------------------\n";

TEST(PartitionReadMbr, LogicalChainIsNumberedFromFiveAndOrderedByStart) {
  MemDisk disk = LogicalDisk();
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->isGpt, 0);
  // Data and link entries of the chain share the counter: logicals are 5 and 7, the link 6.
  ExpectItems(list.get(), {{1, 0, 0x80, PARTITION_KIND_BIOS, 0x83, 2048, 4096, 0, 0},
                           {2, 1, 0, PARTITION_KIND_BIOS, 0x05, 8192, 16384, 0, 1},
                           {5, 0, 0, PARTITION_KIND_BIOS, 0x83, 10240, 2048, 1, 0},
                           {6, 1, 0, PARTITION_KIND_BIOS, 0x05, 14336, 4096, 1, 1},
                           {7, 0, 0, PARTITION_KIND_BIOS, 0x82, 16384, 2048, 2, 0}});
  for (const PartitionItem *item : Items(list.get())) {
    EXPECT_EQ(item->rawCopy[0], item->type);
  }
}

TEST(PartitionReadMbr, RawTablesHoldOneImagePerTableInReadingOrder) {
  MemDisk disk = LogicalDisk();
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->tableCount, 3);
  // tableIndex selects an image in this buffer, so the order matters: the MBR first, then the EBRs
  // along the chain.
  ASSERT_EQ(list->rawTables.length, 3 * PARTITION_TABLE_IMAGE_SIZE);
  const uint64_t tableSectors[] = {0, 8192, 14336};
  for (int table = 0; table < 3; table++) {
    const uint8_t *image = list->rawTables.data + table * PARTITION_TABLE_IMAGE_SIZE;
    EXPECT_EQ(memcmp(image, disk.Sector(tableSectors[table]), 512), 0) << "table " << table;
  }
  // The image covers 63 sectors from the table on.
  disk.Sector(62)[7] = 0x5A;
  // A second read is needed because the first list holds a snapshot. Sector 62 is the last one in
  // the image, so this also pins its end.
  ListPtr again(disk.ReadTable());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->rawTables.data[62 * 512 + 7], 0x5A);
}

TEST(PartitionReadMbr, EqualStartsPutTheLargerFirstThenKeepInsertionOrder) {
  MemDisk disk(4096);
  uint8_t *mbr = disk.Sector(0);
  PutMbrEntry(mbr, 0, 0x83, 100, 50);
  PutMbrEntry(mbr, 1, 0x82, 100, 200);
  PutMbrEntry(mbr, 2, 0x07, 100, 50);
  PutMbrEntry(mbr, 3, 0x0B, 10, 10);
  PutMbrSignature(mbr);
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  std::vector<uint32_t> numbers;
  for (const PartitionItem *item : Items(list.get())) {
    numbers.push_back(item->number);
  }
  // Slot 4 starts at 10 and comes first. The other three start at 100: slot 2 leads with 200
  // sectors, then slots 1 and 3 tie at 50 and keep their slot order.
  EXPECT_EQ(numbers, (std::vector<uint32_t>{4, 2, 1, 3}));
}

TEST(PartitionReadMbr, SecondExtendedEntryOfATableIsIgnored) {
  MemDisk disk = LogicalDisk();
  // Slot 1 already holds an extended entry, so this one is neither listed nor followed: the counts
  // stay those of the plain LogicalDisk.
  PutMbrEntry(disk.Sector(0), 2, 0x0F, 30000, 1000);
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Items(list.get()).size(), 5u);
  EXPECT_EQ(list->tableCount, 3);
}

TEST(PartitionReadMbr, DiskSmallerThanATableImageIsReadWithinItsEnd) {
  // MemDisk fails a whole read that crosses its capacity, so the reader must cut its request to
  // the 10 sectors there are. The image keeps its full length all the same.
  MemDisk disk(10);
  PutMbrEntry(disk.Sector(0), 0, 0x06, 1, 9);
  PutMbrSignature(disk.Sector(0));
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(Items(list.get()).size(), 1u);
  EXPECT_EQ(list->rawTables.length, PARTITION_TABLE_IMAGE_SIZE);
}

TEST(PartitionReadMbr, NoSignatureAndNoGptGivesNull) {
  MemDisk disk(4096);
  PutMbrEntry(disk.Sector(0), 0, 0x83, 2048, 100);
  EXPECT_EQ(disk.ReadTable(), nullptr);
  EXPECT_EQ(disk.ReadTableNoGpt(), nullptr);
  // The result is 1 for a GPT, 0 for an MBR table and 2 for neither, as the tests further down
  // also show.
  EXPECT_EQ(Partition_GetTableKind(MemDisk::Read, &disk, disk.capacity, 512, false), 2);
}

TEST(PartitionReadMbr, SectorSizeBelowAnMbrIsRefused) {
  // The sizes are refused on the argument alone: the disk keeps its 512-byte sectors, and a read
  // count of zero shows that the check comes before any access.
  for (uint32_t sectorSize : {0u, 256u, 511u, 65537u}) {
    MemDisk disk = LogicalDisk();
    EXPECT_EQ(Partition_ReadTable(MemDisk::Read, &disk, disk.capacity, sectorSize), nullptr)
        << sectorSize;
    EXPECT_EQ(disk.reads, 0u);
  }
}

TEST(PartitionReadBsd, SlicesFollowTheHolderWithCounterNumbers) {
  // Holder and first slice both start at 64, and the holder comes first because it is larger.
  // Slices take numbers from 5 on, while slotIndex still counts the empty one, so number 7 has
  // slot 3.
  MemDisk disk = BsdDisk();
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->tableCount, 1);
  // The empty third slice takes no number.
  ExpectItems(list.get(), {{1, 1, 0x80, PARTITION_KIND_BIOS, 0xA5, 64, 10000, 0, 0},
                           {5, 0, 0, PARTITION_KIND_BSD, 7, 64, 4000, 0, 0},
                           {6, 0, 0, PARTITION_KIND_BSD, 1, 4064, 2000, 0, 1},
                           {7, 0, 0, PARTITION_KIND_BSD, 17, 6064, 100, 0, 3},
                           {2, 0, 0, PARTITION_KIND_BIOS, 0x83, 20000, 100, 0, 1}});
}

TEST(PartitionReadBsd, LabelFillingItsSectorIsAccepted) {
  MemDisk disk = BsdDisk();
  // 22 entries end exactly at byte 500 of the 512-byte sector.
  memset(disk.Sector(65), 0, 512);
  // The count claims 22 entries while one is written. The sector was cleared before, so the other
  // 21 have type 0 and are skipped, leaving the holder, one slice and the Linux partition.
  PutBsdLabel(disk.Sector(65), {{64, 4000, 7}}, 22);
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Items(list.get()).size(), 3u);
}

TEST(PartitionReadGpt, ListsNonEmptyEntriesNumberedByIndex) {
  MemDisk disk = GptDisk();
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->isGpt, 1);
  // The number is the entry index plus one and slotIndex the index itself. Both LBAs belong to the
  // partition, so 6144 to 8000 gives 1857 sectors. The items share type EE, because the real type
  // is a GUID; boot is 1 for the EFI system partition.
  ExpectItems(list.get(), {{6, 0, 0, PARTITION_KIND_GPT, 0xEE, 100, 100, 0, 5},
                           {1, 0, 1, PARTITION_KIND_GPT, 0xEE, 2048, 128, 0, 0},
                           {3, 0, 0, PARTITION_KIND_GPT, 0xEE, 2176, 3968, 0, 2},
                           {4, 0, 0, PARTITION_KIND_GPT, 0xEE, 6144, 1857, 0, 3}});
  auto items = Items(list.get());
  EXPECT_STREQ(Partition_GetTypeName(items[0]), "Unknown");
  EXPECT_STREQ(Partition_GetTypeName(items[1]), "Efi System");
  EXPECT_STREQ(Partition_GetTypeName(items[2]), "Basic Data");
  EXPECT_STREQ(Partition_GetTypeName(items[3]), "Linux Swap");

  // Raw copy: type GUID, unique GUID, then the name.
  const PartitionItem *efi = items[1];
  auto efiGuid = Guid(EFI_SYSTEM);
  EXPECT_EQ(memcmp(efi->rawCopy, efiGuid.data(), 16), 0);
  EXPECT_EQ(efi->rawCopy[16], 0xA0);
  EXPECT_EQ(efi->rawCopy[31], 0xA0 + 15);
  // The name is UTF-16 little-endian, so each ASCII letter is followed by a zero byte. On disk it
  // starts at byte 56 of the entry, in the copy at 32: the LBAs and attributes between are left
  // out.
  EXPECT_EQ(efi->rawCopy[32], 'E');
  EXPECT_EQ(efi->rawCopy[33], 0);
  EXPECT_EQ(efi->rawCopy[34], 'F');
  uint8_t guid[16];
  ASSERT_TRUE(Partition_GetGptEntry(efi, guid));
  EXPECT_EQ(memcmp(guid, efiGuid.data(), 16), 0);

  // One image: sector 0, the header, the entry array.
  ASSERT_EQ(list->tableCount, 1);
  ASSERT_EQ(list->rawTables.length, PARTITION_TABLE_IMAGE_SIZE);
  EXPECT_EQ(memcmp(list->rawTables.data, disk.Sector(0), 512), 0);
  EXPECT_EQ(memcmp(list->rawTables.data + 512, disk.Sector(1), 512), 0);
  EXPECT_EQ(memcmp(list->rawTables.data + 1024, disk.Sector(2), 512), 0);
}

TEST(PartitionReadGpt, BrokenPrimaryFallsBackToTheBackupOnlyWithACapacity) {
  MemDisk disk = GptDisk();
  disk.Sector(1)[16] ^= 0xFF;  // header CRC
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Items(list.get()).size(), 4u);
  EXPECT_EQ(list->rawTables.length, PARTITION_TABLE_IMAGE_SIZE);
  EXPECT_EQ(memcmp(list->rawTables.data + 512, disk.Sector(disk.capacity - 1), 512), 0);

  // The backup is found through the capacity, so a capacity of 0 leaves only the broken primary.
  // MemDisk still has its 8192 sectors, so the null does not come from failed reads at the start
  // of the disk.
  EXPECT_EQ(Partition_ReadTable(MemDisk::Read, &disk, 0, 512), nullptr);
}

TEST(PartitionReadGpt, SignatureOnlyAtTheEndStillFindsTheBackup) {
  MemDisk disk = GptDisk();
  memset(disk.Sector(1), 0, 512);
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Items(list.get()).size(), 4u);
  EXPECT_EQ(Partition_GetTableKind(MemDisk::Read, &disk, disk.capacity, 512, false), 1);
  uint8_t guid[16];
  // This query takes no capacity, so it cannot find the backup and depends on the header at LBA 1.
  EXPECT_FALSE(Partition_GetDiskGuid(MemDisk::Read, &disk, 512, guid));
}

TEST(PartitionReadGpt, BrokenEntryArrayCrcUsesTheBackupArray) {
  MemDisk disk = GptDisk();
  // Byte 40 is the low byte of the last LBA of entry 0. The flip turns 2175 into 2174, so a reader
  // that used this array would report 127 sectors instead of 128. The header CRC stays right; only
  // the array CRC shows the damage.
  disk.Sector(2)[40] ^= 1;
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Items(list.get())[1]->sectorCount, 128u);
}

TEST(PartitionReadGpt, BothTablesBrokenGivesNullWithoutFallingBackToTheMbr) {
  MemDisk disk = GptDisk();
  disk.Sector(1)[16] ^= 0xFF;
  disk.Sector(disk.capacity - 1)[16] ^= 0xFF;
  // A damaged GPT must not pass as an MBR disk: ReadTable gives null, while the reader that
  // ignores GPT lists the protective EE entry.
  EXPECT_EQ(disk.ReadTable(), nullptr);
  ListPtr plain(disk.ReadTableNoGpt());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(Items(plain.get())[0]->type, 0xEEu);
}

struct ArraySizeCase {
  uint32_t entryCount;
  bool accepted;
};

class PartitionGptArraySize : public testing::TestWithParam<ArraySizeCase> {};

// In bytes, 127 x 128 = 16256 falls short of the minimum, and 244 x 128 = 31232 is exactly 61
// sectors, which with the two before them make the 63 of the image. WriteGpt gives both copies the
// same count, so the backup cannot rescue a refused size.
TEST_P(PartitionGptArraySize, MinimumAndBufferLimit) {
  MemDisk disk(8192);
  GptLayout layout;
  layout.entryCount = GetParam().entryCount;
  WriteGpt(&disk, {{0, BASIC_DATA, 2048, 4095, u"a"}}, layout);
  ListPtr list(disk.ReadTable());
  EXPECT_EQ(list != nullptr, GetParam().accepted);
}

// 16384 bytes is the least array; 244 entries of 128 bytes fill the image after two sectors.
INSTANTIATE_TEST_SUITE_P(Counts, PartitionGptArraySize,
                         testing::Values(ArraySizeCase{127, false}, ArraySizeCase{128, true},
                                         ArraySizeCase{244, true}, ArraySizeCase{245, false}));

TEST(PartitionReadGpt, LargerEntriesAreSteppedBySize) {
  MemDisk disk(8192);
  GptLayout layout;
  // 64 entries of 256 bytes give the same 16384 bytes as the default layout, so the minimum is
  // met. With a fixed step of 128 the second half of entry 0 would be read as an empty entry, and
  // the partition at byte 256 would get number 3.
  layout.entrySize = 256;
  layout.entryCount = 64;
  WriteGpt(&disk, {{0, BASIC_DATA, 2048, 4095, u"a"}, {1, LINUX_SWAP, 4096, 5000, u"b"}}, layout);
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  auto items = Items(list.get());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]->number, 2u);
  EXPECT_STREQ(Partition_GetTypeName(items[1]), "Linux Swap");
}

TEST(PartitionReadGpt, ProtectiveMbrWithoutAnyGpt) {
  MemDisk disk(8192);
  PutMbrEntry(disk.Sector(0), 0, 0xEE, 1, 8191);
  PutMbrSignature(disk.Sector(0));
  EXPECT_EQ(disk.ReadTable(), nullptr);
  ListPtr list(disk.ReadTableNoGpt());
  ASSERT_NE(list, nullptr);
  ExpectItems(list.get(), {{1, 0, 0, PARTITION_KIND_BIOS, 0xEE, 1, 8191, 0, 0}});
  EXPECT_EQ(Partition_GetTableKind(MemDisk::Read, &disk, disk.capacity, 512, false), 2);
  // The last argument set to true leaves GPT out of account, so the protective MBR counts as an
  // MBR table; with false the same disk has no table at all.
  EXPECT_EQ(Partition_GetTableKind(MemDisk::Read, &disk, disk.capacity, 512, true), 0);
}

TEST(PartitionReadGpt, SignatureWithoutProtectiveMbrIsReadAsMbr) {
  MemDisk disk = GptDisk();
  // Overwrites the EE entry in slot 0; the 55 AA and both GPT copies stay intact. So it is the
  // protective entry, not the GPT signature, that decides whether the GPT is used.
  PutMbrEntry(disk.Sector(0), 0, 0x83, 2048, 4096);
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->isGpt, 0);
  EXPECT_EQ(Items(list.get())[0]->type, 0x83u);
}

TEST(PartitionReadGpt, NoGptReaderSeesOnlyTheProtectiveEntry) {
  MemDisk disk = GptDisk();
  ListPtr list(disk.ReadTableNoGpt());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->isGpt, 0);
  ASSERT_EQ(Items(list.get()).size(), 1u);
  EXPECT_EQ(Items(list.get())[0]->type, 0xEEu);
  EXPECT_EQ(Partition_GetTableKind(MemDisk::Read, &disk, disk.capacity, 512, false), 1);
  EXPECT_EQ(Partition_GetTableKind(MemDisk::Read, &disk, disk.capacity, 512, true), 0);
}

TEST(PartitionQueries, MbrSignatureAndDiskGuid) {
  MemDisk mbrDisk = LogicalDisk();
  uint32_t signature = 0;
  ASSERT_TRUE(Partition_GetMbrSignature(MemDisk::Read, &mbrDisk, 512, &signature));
  EXPECT_EQ(signature, 0xDEADBEEFu);
  uint8_t guid[16];
  EXPECT_FALSE(Partition_GetDiskGuid(MemDisk::Read, &mbrDisk, 512, guid));

  MemDisk gptDisk = GptDisk();
  ASSERT_TRUE(Partition_GetDiskGuid(MemDisk::Read, &gptDisk, 512, guid));
  EXPECT_EQ(memcmp(guid, GptLayout().diskGuid.data(), 16), 0);

  MemDisk blank(100);
  EXPECT_FALSE(Partition_GetMbrSignature(MemDisk::Read, &blank, 512, &signature));
}

TEST(PartitionQueries, GuidIsZero) {
  uint8_t guid[16] = {};
  EXPECT_TRUE(Partition_GuidIsZero(guid));
  // Setting the last byte makes sure that all 16 are looked at.
  guid[15] = 1;
  EXPECT_FALSE(Partition_GuidIsZero(guid));
}

TEST(PartitionQueries, Crc32MatchesTheStandardCheckValue) {
  EXPECT_EQ(Partition_Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Partition_Crc32("", 0), 0u);
  const uint8_t bytes[] = {0xFF, 0x00, 0x80, 0x7F, 0x01};
  EXPECT_EQ(Partition_Crc32(bytes, sizeof bytes), Crc32(bytes, sizeof bytes));
}

TEST(PartitionHide, MarksTheEntryInItsTableImageOnly) {
  MemDisk disk = LogicalDisk();
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  auto items = Items(list.get());
  const PartitionItem *firstPrimary = items[0];
  const PartitionItem *secondLogical = items[4];

  // Hiding works on the table image in memory: it clears the boot flag and sets type 2D in the
  // entry found by tableIndex and slotIndex. The item keeps its old type and boot, and the disk is
  // not written.
  ASSERT_TRUE(Partition_Hide(list.get(), firstPrimary));
  const uint8_t *mbrEntry = list->rawTables.data + 446;
  EXPECT_EQ(mbrEntry[0], 0);
  EXPECT_EQ(mbrEntry[4], 0x2D);
  EXPECT_EQ(firstPrimary->type, 0x83u);
  EXPECT_EQ(firstPrimary->boot, 0x80u);

  ASSERT_TRUE(Partition_Hide(list.get(), secondLogical));
  const uint8_t *ebrEntry = list->rawTables.data + 2 * PARTITION_TABLE_IMAGE_SIZE + 446;
  EXPECT_EQ(ebrEntry[4], 0x2D);
  // The first EBR is untouched.
  EXPECT_EQ(list->rawTables.data[PARTITION_TABLE_IMAGE_SIZE + 446 + 4], 0x83);
  EXPECT_EQ(disk.Sector(0)[446 + 4], 0x83);
}

TEST(PartitionHide, GptAndBsdPartitionsAreLeftAlone) {
  for (MemDisk disk : {GptDisk(), BsdDisk()}) {
    ListPtr list(disk.ReadTable());
    ASSERT_NE(list, nullptr);
    std::vector<uint8_t> before(list->rawTables.data,
                                list->rawTables.data + list->rawTables.length);
    for (const PartitionItem *item : Items(list.get())) {
      // The BSD holder and the Linux partition of BsdDisk are plain MBR entries, which can be
      // hidden, so they are skipped.
      if (item->kind != PARTITION_KIND_BIOS) {
        EXPECT_FALSE(Partition_Hide(list.get(), item));
      }
    }
    EXPECT_EQ(memcmp(before.data(), list->rawTables.data, before.size()), 0);
  }
}

TEST(PartitionHide, ItemOutsideTheListIsRefused) {
  MemDisk disk = LogicalDisk();
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  // The copy shares its pointers with the list and is not freed. Tables run from 0 to 2 and slots
  // from 0 to 3, so each index is tried one past its end while the other is valid.
  PartitionItem stray = *list->head;
  stray.tableIndex = 3;
  EXPECT_FALSE(Partition_Hide(list.get(), &stray));
  stray.tableIndex = 0;
  stray.slotIndex = 4;
  EXPECT_FALSE(Partition_Hide(list.get(), &stray));
}

struct NameCase {
  uint32_t kind;
  uint32_t type;
  const char *name;
};

TEST(PartitionNames, TypeNamesByKind) {
  const NameCase cases[] = {
      {PARTITION_KIND_BIOS, 0x00, "Empty"},
      {PARTITION_KIND_BIOS, 0x07, "HPFS/NTFS"},
      {PARTITION_KIND_BIOS, 0x0F, "Win95 Ext'd (LBA)"},
      {PARTITION_KIND_BIOS, 0x2D, "Ostrel Hidden"},
      {PARTITION_KIND_BIOS, 0xDB, "CP/M / CTOS / ..."},
      {PARTITION_KIND_BIOS, 0xF2, "DOS secondary"},
      {PARTITION_KIND_BIOS, 0xF4, "SpeedStor"},
      {PARTITION_KIND_BIOS, 0xFB, "zelt"},
      {PARTITION_KIND_BIOS, 0xFF, "BBT"},
      {PARTITION_KIND_BIOS, 0xEE, "Unknown"},
      {PARTITION_KIND_BSD, 0, "Empty"},
      {PARTITION_KIND_BSD, 14, "Vinum"},
      {PARTITION_KIND_BSD, 15, "Unknown"},
      {PARTITION_KIND_BSD, 17, "Linux"},
      {7, 0x83, "Bug!"},
  };
  for (const NameCase &testCase : cases) {
    PartitionItem item = {};
    uint8_t raw = static_cast<uint8_t>(testCase.type);
    item.kind = testCase.kind;
    item.type = testCase.type;
    item.rawCopy = &raw;
    EXPECT_STREQ(Partition_GetTypeName(&item), testCase.name)
        << testCase.kind << "/" << testCase.type;
  }
}

TEST(PartitionNames, KindNames) {
  EXPECT_STREQ(Partition_GetKindName(PARTITION_KIND_BIOS), "BIOS");
  EXPECT_STREQ(Partition_GetKindName(PARTITION_KIND_BSD), "BSD");
  EXPECT_STREQ(Partition_GetKindName(PARTITION_KIND_GPT), "GPT");
  EXPECT_STREQ(Partition_GetKindName(3), "Unknown");
}

TEST(PartitionNames, IsExtended) {
  // A zeroed item counts as BIOS, since no kind is set before the first loop. The same type 5
  // under another kind is not extended.
  PartitionItem item = {};
  for (uint32_t type : {0x05u, 0x0Fu, 0x85u}) {
    item.type = type;
    EXPECT_TRUE(Partition_IsExtended(&item)) << type;
  }
  item.type = 0x83;
  EXPECT_FALSE(Partition_IsExtended(&item));
  item.type = 0x05;
  item.kind = PARTITION_KIND_BSD;
  EXPECT_FALSE(Partition_IsExtended(&item));
  item.kind = PARTITION_KIND_GPT;
  EXPECT_FALSE(Partition_IsExtended(&item));
}

TEST(PartitionNamesDeathTest, IsExtendedOnAnUnknownKindPanics) {
  PartitionItem item = {};
  item.kind = 9;
  // EXPECT_DEATH runs the statement in a child process and matches the text against its standard
  // error, so the panic does not end the test run.
  EXPECT_DEATH(Partition_IsExtended(&item), "NOT_REACHED");
}

TEST(PartitionPrint, LogicalDiskWithAndWithoutContainers) {
  MemDisk disk = LogicalDisk();
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Printed(false, list->head), HEADER +
                                            " 1       2048       4096 BIOS 83 Linux\n"
                                            " 2       8192      16384 BIOS  5 Extended\n"
                                            " 5      10240       2048 BIOS 83 Linux\n"
                                            " 6      14336       4096 BIOS  5 Extended\n"
                                            " 7      16384       2048 BIOS 82 Linux swap\n");
  EXPECT_EQ(Printed(true, list->head), HEADER +
                                           " 1       2048       4096 BIOS 83 Linux\n"
                                           " 5      10240       2048 BIOS 83 Linux\n"
                                           " 7      16384       2048 BIOS 82 Linux swap\n");
  EXPECT_EQ(HEADER.size(), 2u * 58);
}

TEST(PartitionPrint, BsdAndGptTables) {
  MemDisk bsdDisk = BsdDisk();
  ListPtr bsd(bsdDisk.ReadTable());
  ASSERT_NE(bsd, nullptr);
  // The holder, number 1, is a container and is skipped. Types print in hexadecimal, so BSD type
  // 17 shows as 11.
  EXPECT_EQ(Printed(true, bsd->head), HEADER +
                                          " 5         64       4000  BSD  7 4.2BSD\n"
                                          " 6       4064       2000  BSD  1 Swap\n"
                                          " 7       6064        100  BSD 11 Linux\n"
                                          " 2      20000        100 BIOS 83 Linux\n");

  MemDisk gptDisk = GptDisk();
  ListPtr gpt(gptDisk.ReadTable());
  ASSERT_NE(gpt, nullptr);
  EXPECT_EQ(Printed(false, gpt->head), HEADER +
                                           " 6        100        100  GPT EE Unknown\n"
                                           " 1       2048        128  GPT EE Efi System\n"
                                           " 3       2176       3968  GPT EE Basic Data\n"
                                           " 4       6144       1857  GPT EE Linux Swap\n");
  EXPECT_EQ(Printed(false, nullptr), HEADER);
}

}  // namespace
