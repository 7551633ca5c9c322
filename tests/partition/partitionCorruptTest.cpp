/*
 * Corrupt and hostile tables: each must fail the read (NULL), without reading outside the disk
 * (the in-memory disk refuses such reads, the sanitizers catch reads outside buffers) and
 * without looping.
 */
#include <gtest/gtest.h>

#include <functional>

#include "partitionFixtures.h"

using namespace partitiontest;

namespace {

// Counted in sectors, 32 MiB at 512 bytes each. Valid sectors run from 0 to 65535, so cases use
// CAPACITY itself as the first address outside the disk.
constexpr uint64_t CAPACITY = 65536;

// One primary partition on sectors 2048 to 6143. Slots 1 to 3 stay free for the other builders and
// the damage functions.
MemDisk MbrDisk() {
  MemDisk disk(CAPACITY);
  PutMbrEntry(disk.Sector(0), 0, 0x83, 2048, 4096);
  PutMbrSignature(disk.Sector(0));
  return disk;
}

/* An extended partition at 8192 with one EBR holding a data entry and a link at offset 6144. */
MemDisk ChainDisk() {
  // A data entry counts from its own EBR, while a link counts from the start of the extended
  // partition. The link 6144 thus leads to 8192 + 6144 = 14336, and the data there starts at 14336
  // + 2048 = 16384.
  MemDisk disk = MbrDisk();
  PutMbrEntry(disk.Sector(0), 1, 0x05, 8192, 16384);
  PutMbrEntry(disk.Sector(8192), 0, 0x83, 2048, 2048);
  PutMbrEntry(disk.Sector(8192), 1, 0x05, 6144, 4096);
  PutMbrSignature(disk.Sector(8192));
  PutMbrEntry(disk.Sector(14336), 0, 0x83, 2048, 2048);
  PutMbrSignature(disk.Sector(14336));
  return disk;
}

// The label sits in the second sector of its partition, 10000 + 1. The slice start counts from the
// start of the disk, so this slice covers the whole partition, sectors 10000 to 14999.
MemDisk BsdDisk() {
  MemDisk disk = MbrDisk();
  PutMbrEntry(disk.Sector(0), 1, 0xA5, 10000, 5000);
  PutBsdLabel(disk.Sector(10001), {{10000, 5000, 7}});
  return disk;
}

// The last sector of an entry is inclusive, so this partition has 2048 sectors. The headers are in
// sectors 1 and 8191.
MemDisk GptDisk() {
  MemDisk disk(8192);
  WriteGpt(&disk, {{0, BASIC_DATA, 2048, 4095, u"a"}});
  return disk;
}

/* Applies the same header change to both GPT headers and reseals them. */
void EditBothGptHeaders(MemDisk *disk, const std::function<void(uint8_t *)> &edit) {
  // GPT keeps a backup header in the last sector, so an edit to one copy would leave the other
  // intact for a reader to fall back on. Resealing makes the edited field the thing under test,
  // not a stale checksum.
  for (uint64_t lba : {uint64_t{1}, disk->capacity - 1}) {
    edit(disk->Sector(lba));
    ResealGptHeader(disk, lba);
  }
}

/* Rewrites the GPT of a GptDisk with one partition at index 0. */
void RewriteGptEntry(MemDisk *disk, uint64_t firstLba, uint64_t lastLba) {
  WriteGpt(disk, {{0, BASIC_DATA, firstLba, lastLba, u"a"}});
}

/* An undamaged starting disk, the damage done to it, and how the damaged disk is read. */
struct CorruptCase {
  const char *name;
  // Called afresh for each case, so damage from one case never reaches another.
  MemDisk (*make)();
  std::function<void(MemDisk *)> damage;
  // Reads through the entry point that does not look for a GPT.
  bool skipGpt = false;
  // Passes zero as the capacity, which leaves the reader no disk size to check entries against.
  bool capacityUnknown = false;
};

// gtest finds this by argument-dependent lookup and prints the name in failure messages instead of
// the raw bytes of the case.
void PrintTo(const CorruptCase &testCase, std::ostream *out) {
  *out << testCase.name;
}

PartitionList *ReadAs(const CorruptCase &testCase, MemDisk *disk) {
  uint64_t capacity = testCase.capacityUnknown ? 0 : disk->capacity;
  return testCase.skipGpt ? Partition_ReadTableNoGpt(MemDisk::Read, disk, capacity, 512)
                          : Partition_ReadTable(MemDisk::Read, disk, capacity, 512);
}

class PartitionCorrupt : public testing::TestWithParam<CorruptCase> {};

// The undamaged disk must first read by the same route, which ties the later failure to the damage
// and not to a faulty builder.
TEST_P(PartitionCorrupt, ReadFailsCleanly) {
  const CorruptCase &testCase = GetParam();
  MemDisk disk = testCase.make();
  {
    ListPtr baseline(ReadAs(testCase, &disk));
    ASSERT_NE(baseline, nullptr) << "the undamaged disk must read";
  }
  testCase.damage(&disk);
  // Clears the reads made for the baseline, so the bound below counts the damaged read alone. A
  // reader caught in a loop would exceed it.
  disk.reads = 0;
  PartitionList *list = ReadAs(testCase, &disk);
  EXPECT_EQ(list, nullptr);
  // Gets null when the case passes. If the expectation above failed, the test goes on, and this
  // releases the list.
  Partition_FreeList(list);
  EXPECT_LT(disk.reads, 1000u);
}

const CorruptCase CORRUPT_CASES[] = {
    {"EbrLinkPointsAtItself", ChainDisk,
     [](MemDisk *disk) { PutMbrEntry(disk->Sector(8192), 1, 0x05, 0, 4096); }},
    {"EbrLinkPointsBackToTheFirstEbr", ChainDisk,
     [](MemDisk *disk) { PutMbrEntry(disk->Sector(14336), 1, 0x05, 0, 4096); }},
    {"ExtendedEntryPointsAtTheMbr", MbrDisk,
     [](MemDisk *disk) { PutMbrEntry(disk->Sector(0), 1, 0x05, 0, 100); }, true},
    {"ExtendedEntryPointsOutsideTheDisk", MbrDisk,
     [](MemDisk *disk) { PutMbrEntry(disk->Sector(0), 1, 0x0F, CAPACITY, 100); }},
    {"EbrLinkPointsOutsideTheDisk", ChainDisk,
     [](MemDisk *disk) { PutMbrEntry(disk->Sector(8192), 1, 0x05, 0xFFFFFFF0, 16); }},
    {"EbrWithoutSignature", ChainDisk, [](MemDisk *disk) { disk->Sector(14336)[510] = 0; }},
    {"EbrWithTwoDataEntries", ChainDisk,
     [](MemDisk *disk) { PutMbrEntry(disk->Sector(14336), 1, 0x83, 5000, 10); }},
    {"BsdHolderInsideAnEbr", ChainDisk,
     [](MemDisk *disk) { PutMbrEntry(disk->Sector(14336), 1, 0xA5, 100, 10); }},
    {"ChainLongerThanATableIndexHolds", MbrDisk,
     [](MemDisk *disk) {
       // The MBR and 256 EBRs, each linking to the next: one more than a byte can index.
       PutMbrEntry(disk->Sector(0), 1, 0x05, 8192, 256 * 64);
       // The EBRs lie 64 sectors apart, the last at 8192 + 64 * 255 = 24512, well inside the disk.
       // Every address is valid and only the number of tables is too high.
       for (uint32_t table = 0; table < 256; table++) {
         uint8_t *ebr = disk->Sector(8192 + 64 * table);
         PutMbrEntry(ebr, 0, 0x83, 1, 10);
         // The last EBR has no link, so the chain ends by itself and is refused for its length,
         // not for a loop.
         if (table < 255) {
           PutMbrEntry(ebr, 1, 0x05, 64 * (table + 1), 64);
         }
         PutMbrSignature(ebr);
       }
     }},
    {"ReadFailsInTheMiddleOfTheChain", ChainDisk,
     [](MemDisk *disk) { disk->unreadable.insert(14336 + 30); }},
    {"BsdLabelWithoutMagic", BsdDisk, [](MemDisk *disk) { disk->Sector(10001)[132] = 0; }},
    {"BsdLabelCountRunsPastItsSector", BsdDisk,
     [](MemDisk *disk) {
       // Slice records start at byte 148 of the label and take 16 bytes each. 22 of them end at
       // byte 500, but 23 would end at 516, past the 512-byte sector.
       PutBsdLabel(disk->Sector(10001), {{10000, 5000, 7}}, 23);
     }},
    {"BsdLabelCountAtItsMaximum", BsdDisk,
     [](MemDisk *disk) {
       // The largest value of the 16-bit count, which would put the end of the records at byte 148
       // + 65535 * 16 = 1048708.
       PutBsdLabel(disk->Sector(10001), {{10000, 5000, 7}}, 0xFFFF);
     }},
    {"BsdLabelOutsideTheDisk", MbrDisk,
     [](MemDisk *disk) { PutMbrEntry(disk->Sector(0), 1, 0xA6, CAPACITY - 1, 1); }},
    {"BsdLabelUnreadable", BsdDisk, [](MemDisk *disk) { disk->unreadable.insert(10001); }},
    // Entries whose place or length does not fit the disk.
    {"MbrPrimaryStartsPastTheDisk", MbrDisk,
     [](MemDisk *disk) { PutMbrEntry(disk->Sector(0), 0, 0x83, 0xFFFFFF00, 16); }},
    {"MbrPrimaryStartsPastTheDiskNoGpt", MbrDisk,
     [](MemDisk *disk) { PutMbrEntry(disk->Sector(0), 0, 0x83, 0xFFFFFF00, 16); }, true},
    {"MbrPrimaryEndsPastTheDisk", MbrDisk,
     [](MemDisk *disk) { PutMbrEntry(disk->Sector(0), 0, 0x83, 2048, CAPACITY - 2047); }},
    {"MbrPrimaryEmptyPastTheDisk", MbrDisk,
     [](MemDisk *disk) { PutMbrEntry(disk->Sector(0), 2, 0x83, CAPACITY + 1, 0); }},
    {"ExtendedEntryEndsPastTheDisk", ChainDisk,
     [](MemDisk *disk) { PutMbrEntry(disk->Sector(0), 1, 0x05, 8192, CAPACITY); }},
    {"EbrDataEntryEndsPastTheDisk", ChainDisk,
     [](MemDisk *disk) { PutMbrEntry(disk->Sector(14336), 0, 0x83, 2048, CAPACITY); }},
    {"EbrLinkEndsPastTheDisk", ChainDisk,
     [](MemDisk *disk) { PutMbrEntry(disk->Sector(8192), 1, 0x05, 6144, CAPACITY); }},
    {"BsdSliceStartsPastTheDisk", BsdDisk,
     [](MemDisk *disk) {
       PutBsdLabel(disk->Sector(10001), {{0xFFFFFF00, 16, 7}});
     }},
    {"BsdSliceEndsPastTheDisk", BsdDisk,
     [](MemDisk *disk) {
       // Starts inside the disk but ends at 10000 + 65536 = 75536, so a check of the start alone
       // would miss it.
       PutBsdLabel(disk->Sector(10001), {{10000, CAPACITY, 7}});
     }},
    {"GptHeaderLargerThanASector", GptDisk,
     [](MemDisk *disk) {
       // Byte 12 holds the header size, here one byte more than the sector that contains it.
       EditBothGptHeaders(disk, [](uint8_t *header) { Endian_StoreLE32(header + 12, 513); });
     }},
    {"GptHeaderSmallerThanItsFields", GptDisk,
     [](MemDisk *disk) {
       EditBothGptHeaders(disk, [](uint8_t *header) { Endian_StoreLE32(header + 12, 16); });
     }},
    {"GptEntrySizeBelow128", GptDisk,
     [](MemDisk *disk) {
       EditBothGptHeaders(disk, [](uint8_t *header) {
         // Count and entry size change together: 256 * 64 is 16384 bytes, the same as the usual
         // 128 entries of 128. The array keeps an ordinary length and only the entry size is
         // wrong.
         Endian_StoreLE32(header + 80, 256);
         Endian_StoreLE32(header + 84, 64);
       });
     }},
    {"GptEntryArrayPastTheEnd", GptDisk,
     [](MemDisk *disk) {
       uint64_t capacity = disk->capacity;
       // Byte 72 holds the first sector of the entry array. The usual 16384 bytes need 32 sectors,
       // but only 8 remain from there to the end of the disk.
       EditBothGptHeaders(disk,
                          [&](uint8_t *header) { Endian_StoreLE64(header + 72, capacity - 8); });
     }},
    {"GptEntryArrayAtTheLastPossibleSector", GptDisk,
     [](MemDisk *disk) {
       // Adding the usual 32 sectors to this start wraps a 64-bit sum round to 27, which would
       // look like a valid end.
       EditBothGptHeaders(disk,
                          [](uint8_t *header) { Endian_StoreLE64(header + 72, UINT64_MAX - 4); });
     }},
    {"GptEntryCountHuge", GptDisk,
     [](MemDisk *disk) {
       EditBothGptHeaders(disk, [](uint8_t *header) {
         // The product of the two fields nearly fills 64 bits, and in 32-bit arithmetic it would
         // wrap to 1.
         Endian_StoreLE32(header + 80, 0xFFFFFFFF);
         Endian_StoreLE32(header + 84, 0xFFFFFFFF);
       });
     }},
    {"GptEntryEndsBeforeItStarts", GptDisk,
     [](MemDisk *disk) { RewriteGptEntry(disk, 4095, 2048); }},
    {"GptMyLbaWrong", GptDisk,
     [](MemDisk *disk) {
       // Byte 24 holds the sector where the header says it is, and 7 matches neither copy.
       EditBothGptHeaders(disk, [](uint8_t *header) { Endian_StoreLE64(header + 24, 7); });
     }},
    {"GptEntryStartsPastTheDisk", GptDisk,
     [](MemDisk *disk) { RewriteGptEntry(disk, 0x7FFFFFFFFFFFFF00, 0x7FFFFFFFFFFFFF10); }},
    {"GptEntryEndsPastTheDisk", GptDisk,
     [](MemDisk *disk) { RewriteGptEntry(disk, 2048, disk->capacity); }},
    {"GptEntryEndsPastTheUsableRange", GptDisk,
     [](MemDisk *disk) { RewriteGptEntry(disk, 2048, disk->capacity - 2); }},
    {"GptEntryStartsBeforeTheUsableRange", GptDisk,
     [](MemDisk *disk) { RewriteGptEntry(disk, 1, 4095); }},
    // With no capacity known, the usable range and the byte offsets still bound an entry.
    {"GptEntryPastTheUsableRangeCapacityUnknown", GptDisk,
     [](MemDisk *disk) { RewriteGptEntry(disk, 0x7FFFFFFFFFFFFF00, 0x7FFFFFFFFFFFFF10); }, false,
     true},
    {"GptEntryByteOffsetWrapsCapacityUnknown", GptDisk,
     [](MemDisk *disk) {
       // The entry must be rewritten first, because WriteGpt lays down the headers that are edited
       // next. Raising the last usable sector, at byte 48, lets the entry pass the range check, so
       // what remains to refuse it is its byte offset, which exceeds 64 bits once multiplied by
       // 512.
       RewriteGptEntry(disk, 0x7FFFFFFFFFFFFF00, 0x7FFFFFFFFFFFFF10);
       EditBothGptHeaders(disk,
                          [](uint8_t *header) { Endian_StoreLE64(header + 48, UINT64_MAX - 1); });
     },
     false, true},
};

// Tests appear as Cases/PartitionCorrupt.ReadFailsCleanly/EbrWithoutSignature, so each name in the
// table must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PartitionCorrupt, testing::ValuesIn(CORRUPT_CASES),
                         [](const testing::TestParamInfo<CorruptCase> &info) {
                           return std::string(info.param.name);
                         });

// The accepted side of the limit that ChainLongerThanATableIndexHolds crosses with one more EBR.
TEST(PartitionCorruptLimits, ChainOfAByteOfTablesIsRead) {
  // The MBR and 255 EBRs: table indexes 0 to 255 all fit.
  MemDisk disk = MbrDisk();
  PutMbrEntry(disk.Sector(0), 1, 0x05, 8192, 255 * 64);
  for (uint32_t table = 0; table < 255; table++) {
    uint8_t *ebr = disk.Sector(8192 + 64 * table);
    PutMbrEntry(ebr, 0, 0x83, 1, 10);
    if (table < 254) {
      PutMbrEntry(ebr, 1, 0x05, 64 * (table + 1), 64);
    }
    PutMbrSignature(ebr);
  }
  ListPtr list(disk.ReadTable());
  ASSERT_NE(list, nullptr);
  // The count reaches 256 although the highest index is 255, so it needs a type wider than a byte.
  EXPECT_EQ(list->tableCount, 256);
  auto items = Items(list.get());
  EXPECT_EQ(items.back()->tableIndex, 255);
  // Logical partitions are numbered from 5, and the expected 513 fits a step of two for each of
  // the 254 EBRs after the first.
  EXPECT_EQ(items.back()->number, 5u + 2 * 254);
}

TEST(PartitionCorruptLimits, GptSectorSizeTooLargeForTheImageIsRefused) {
  MemDisk disk(64, 16384);
  uint8_t *mbr = disk.Sector(0);
  // A protective entry of type 0xEE over sectors 1 to 63, together with the signature in sector 1,
  // presents the disk as GPT. The whole image is 64 sectors of 16384 bytes, or 1 MiB.
  PutMbrEntry(mbr, 0, 0xEE, 1, 63);
  PutMbrSignature(mbr);
  memcpy(disk.Sector(1), "EFI PART", 8);
  EXPECT_EQ(disk.ReadTable(), nullptr);
}

}  // namespace
