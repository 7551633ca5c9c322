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

constexpr uint64_t CAPACITY = 65536;

MemDisk MbrDisk() {
  MemDisk disk(CAPACITY);
  PutMbrEntry(disk.Sector(0), 0, 0x83, 2048, 4096);
  PutMbrSignature(disk.Sector(0));
  return disk;
}

/* An extended partition at 8192 with one EBR holding a data entry and a link at offset 6144. */
MemDisk ChainDisk() {
  MemDisk disk = MbrDisk();
  PutMbrEntry(disk.Sector(0), 1, 0x05, 8192, 16384);
  PutMbrEntry(disk.Sector(8192), 0, 0x83, 2048, 2048);
  PutMbrEntry(disk.Sector(8192), 1, 0x05, 6144, 4096);
  PutMbrSignature(disk.Sector(8192));
  PutMbrEntry(disk.Sector(14336), 0, 0x83, 2048, 2048);
  PutMbrSignature(disk.Sector(14336));
  return disk;
}

MemDisk BsdDisk() {
  MemDisk disk = MbrDisk();
  PutMbrEntry(disk.Sector(0), 1, 0xA5, 10000, 5000);
  PutBsdLabel(disk.Sector(10001), {{10000, 5000, 7}});
  return disk;
}

MemDisk GptDisk() {
  MemDisk disk(8192);
  WriteGpt(&disk, {{0, BASIC_DATA, 2048, 4095, u"a"}});
  return disk;
}

/* Applies the same header change to both GPT headers and reseals them. */
void EditBothGptHeaders(MemDisk *disk, const std::function<void(uint8_t *)> &edit) {
  for (uint64_t lba : {uint64_t{1}, disk->capacity - 1}) {
    edit(disk->Sector(lba));
    ResealGptHeader(disk, lba);
  }
}

struct CorruptCase {
  const char *name;
  std::function<MemDisk()> make;
  bool skipGpt;
};

void PrintTo(const CorruptCase &testCase, std::ostream *out) {
  *out << testCase.name;
}

class PartitionCorrupt : public testing::TestWithParam<CorruptCase> {};

TEST_P(PartitionCorrupt, ReadFailsCleanly) {
  MemDisk disk = GetParam().make();
  PartitionList *list = GetParam().skipGpt ? disk.ReadTableNoGpt() : disk.ReadTable();
  EXPECT_EQ(list, nullptr);
  Partition_FreeList(list);
  EXPECT_LT(disk.reads, 1000u);
}

const CorruptCase CORRUPT_CASES[] = {
    {"EbrLinkPointsAtItself",
     [] {
       MemDisk disk = ChainDisk();
       PutMbrEntry(disk.Sector(8192), 1, 0x05, 0, 4096);
       return disk;
     },
     false},
    {"EbrLinkPointsBackToTheFirstEbr",
     [] {
       MemDisk disk = ChainDisk();
       PutMbrEntry(disk.Sector(14336), 1, 0x05, 0, 4096);
       return disk;
     },
     false},
    {"ExtendedEntryPointsAtTheMbr",
     [] {
       MemDisk disk = MbrDisk();
       PutMbrEntry(disk.Sector(0), 1, 0x05, 0, 100);
       return disk;
     },
     true},
    {"ExtendedEntryPointsOutsideTheDisk",
     [] {
       MemDisk disk = MbrDisk();
       PutMbrEntry(disk.Sector(0), 1, 0x0F, CAPACITY, 100);
       return disk;
     },
     false},
    {"EbrLinkPointsOutsideTheDisk",
     [] {
       MemDisk disk = ChainDisk();
       PutMbrEntry(disk.Sector(8192), 1, 0x05, 0xFFFFFFF0, 16);
       return disk;
     },
     false},
    {"EbrWithoutSignature",
     [] {
       MemDisk disk = ChainDisk();
       disk.Sector(14336)[510] = 0;
       return disk;
     },
     false},
    {"EbrWithTwoDataEntries",
     [] {
       MemDisk disk = ChainDisk();
       PutMbrEntry(disk.Sector(14336), 1, 0x83, 5000, 10);
       return disk;
     },
     false},
    {"BsdHolderInsideAnEbr",
     [] {
       MemDisk disk = ChainDisk();
       PutMbrEntry(disk.Sector(14336), 1, 0xA5, 100, 10);
       return disk;
     },
     false},
    {"ChainLongerThanATableIndexHolds",
     [] {
       // The MBR and 256 EBRs, each linking to the next: one more than a byte can index.
       MemDisk disk = MbrDisk();
       PutMbrEntry(disk.Sector(0), 1, 0x05, 8192, 256 * 64);
       for (uint32_t table = 0; table < 256; table++) {
         uint8_t *ebr = disk.Sector(8192 + 64 * table);
         PutMbrEntry(ebr, 0, 0x83, 1, 10);
         if (table < 255) {
           PutMbrEntry(ebr, 1, 0x05, 64 * (table + 1), 64);
         }
         PutMbrSignature(ebr);
       }
       return disk;
     },
     false},
    {"ReadFailsInTheMiddleOfTheChain",
     [] {
       MemDisk disk = ChainDisk();
       disk.unreadable.insert(14336 + 30);
       return disk;
     },
     false},
    {"BsdLabelWithoutMagic",
     [] {
       MemDisk disk = BsdDisk();
       disk.Sector(10001)[132] = 0;
       return disk;
     },
     false},
    {"BsdLabelCountRunsPastItsSector",
     [] {
       MemDisk disk = BsdDisk();
       PutBsdLabel(disk.Sector(10001), {{10000, 5000, 7}}, 23);
       return disk;
     },
     false},
    {"BsdLabelCountAtItsMaximum",
     [] {
       MemDisk disk = BsdDisk();
       PutBsdLabel(disk.Sector(10001), {{10000, 5000, 7}}, 0xFFFF);
       return disk;
     },
     false},
    {"BsdLabelOutsideTheDisk",
     [] {
       MemDisk disk = MbrDisk();
       PutMbrEntry(disk.Sector(0), 1, 0xA6, CAPACITY - 1, 1);
       return disk;
     },
     false},
    {"BsdLabelUnreadable",
     [] {
       MemDisk disk = BsdDisk();
       disk.unreadable.insert(10001);
       return disk;
     },
     false},
    {"GptHeaderLargerThanASector",
     [] {
       MemDisk disk = GptDisk();
       EditBothGptHeaders(&disk, [](uint8_t *header) { Endian_StoreLE32(header + 12, 513); });
       return disk;
     },
     false},
    {"GptHeaderSmallerThanItsFields",
     [] {
       MemDisk disk = GptDisk();
       EditBothGptHeaders(&disk, [](uint8_t *header) { Endian_StoreLE32(header + 12, 16); });
       return disk;
     },
     false},
    {"GptEntrySizeBelow128",
     [] {
       MemDisk disk = GptDisk();
       EditBothGptHeaders(&disk, [](uint8_t *header) {
         Endian_StoreLE32(header + 80, 256);
         Endian_StoreLE32(header + 84, 64);
       });
       return disk;
     },
     false},
    {"GptEntryArrayPastTheEnd",
     [] {
       MemDisk disk = GptDisk();
       EditBothGptHeaders(
           &disk, [&](uint8_t *header) { Endian_StoreLE64(header + 72, disk.capacity - 8); });
       return disk;
     },
     false},
    {"GptEntryArrayAtTheLastPossibleSector",
     [] {
       MemDisk disk = GptDisk();
       EditBothGptHeaders(&disk,
                          [](uint8_t *header) { Endian_StoreLE64(header + 72, UINT64_MAX - 4); });
       return disk;
     },
     false},
    {"GptEntryCountHuge",
     [] {
       MemDisk disk = GptDisk();
       EditBothGptHeaders(&disk, [](uint8_t *header) {
         Endian_StoreLE32(header + 80, 0xFFFFFFFF);
         Endian_StoreLE32(header + 84, 0xFFFFFFFF);
       });
       return disk;
     },
     false},
    {"GptEntryEndsBeforeItStarts",
     [] {
       MemDisk disk(8192);
       WriteGpt(&disk, {{0, BASIC_DATA, 4095, 2048, u"a"}});
       return disk;
     },
     false},
    {"GptMyLbaWrong",
     [] {
       MemDisk disk = GptDisk();
       EditBothGptHeaders(&disk, [](uint8_t *header) { Endian_StoreLE64(header + 24, 7); });
       return disk;
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, PartitionCorrupt, testing::ValuesIn(CORRUPT_CASES),
                         [](const testing::TestParamInfo<CorruptCase> &info) {
                           return std::string(info.param.name);
                         });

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
  EXPECT_EQ(list->tableCount, 256);
  auto items = Items(list.get());
  EXPECT_EQ(items.back()->tableIndex, 255);
  EXPECT_EQ(items.back()->number, 5u + 2 * 254);
}

TEST(PartitionCorruptLimits, GptSectorSizeTooLargeForTheImageIsRefused) {
  MemDisk disk(64, 16384);
  uint8_t *mbr = disk.Sector(0);
  PutMbrEntry(mbr, 0, 0xEE, 1, 63);
  PutMbrSignature(mbr);
  memcpy(disk.Sector(1), "EFI PART", 8);
  EXPECT_EQ(disk.ReadTable(), nullptr);
}

}  // namespace
