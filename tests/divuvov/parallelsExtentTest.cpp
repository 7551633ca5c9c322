/*
 * The other vendor's disks: 2.x sparse images, 3.x bundles described by "DiskDescriptor.xml" with
 * their storages and snapshots, the refusal of writes, and damaged images and descriptors.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bitvector.h"
#include "descriptor.h"
#include "descriptorKinds.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "extentInterface.h"
#include "parallelsInt.h"
#include "vhdTestSupport.h"

namespace {

using vhdtest::kSector;
using vhdtest::ParallelsImage;
using vhdtest::SectorOf;

constexpr uint32_t kRecogniseOnly = 0x1000000;
constexpr const char *kGuidA = "{11111111-1111-1111-1111-111111111111}";
constexpr const char *kGuidB = "{22222222-2222-2222-2222-222222222222}";

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/* Sectors of block data for image seed and block index. */
std::string BlockData(uint32_t seed, uint32_t block, uint32_t sectorsPerBlock) {
  std::string data;
  for (uint32_t i = 0; i < sectorsPerBlock; i++) {
    data += SectorOf(seed * 1000 + block * sectorsPerBlock + i);
  }
  return data;
}

class ParallelsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DivuVov_Init()); }
  void TearDown() override { DivuVov_Exit(); }

  DiskHandle *Open(const std::string &path, uint32_t flags = OPEN_RDONLY | OPEN_PARENT,
                   uint32_t expected = DIVUVOV_SUCCESS) {
    DiskHandle *handle = nullptr;
    EXPECT_EQ(Code(DivuVov_Open(path.c_str(), flags, nullptr, &handle)), expected) << path;
    return handle;
  }
  static std::string Read(DiskHandle *handle, uint64_t start, uint64_t count) {
    std::string bytes(count * kSector, 'x');
    EXPECT_EQ(Code(DivuVov_Read(handle, start, count, bytes.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    return bytes;
  }
  DescriptorKind Kind(const std::string &path) {
    Descriptor *descriptor = nullptr;
    DescriptorKind kind = DESCRIPTOR_KIND_NOT_A_DISK;
    if (DivuVov_IsSuccess(DescriptorOpen(path.c_str(), &descriptor, kRecogniseOnly, nullptr,
                                         nullptr, nullptr, nullptr))) {
      kind = descriptor->kind;
      DescriptorFree(descriptor);
    }
    return kind;
  }

  TempDir dir_;
};

/* A 2.x image of 6 blocks of 8 sectors (2 heads x 3 cylinders) with blocks 0, 2 and 5. */
ParallelsImage TwoXImage() {
  ParallelsImage image(8, 6, 48);
  image.SetGeometry(2, 3);
  for (uint32_t block : {0u, 2u, 5u}) {
    image.SetBlock(block, BlockData(1, block, 8));
  }
  return image;
}

std::string TwoXExpected() {
  std::string expected(48 * kSector, '\0');
  for (uint32_t block : {0u, 2u, 5u}) {
    expected.replace(block * 8 * kSector, 8 * kSector, BlockData(1, block, 8));
  }
  return expected;
}

TEST_F(ParallelsTest, ATwoXImageReadsItsBlocksAndZerosForTheOthers) {
  std::string path = dir_ / "disk.hdd";
  WriteFile(path, TwoXImage().Bytes());
  EXPECT_EQ(Kind(path), DESCRIPTOR_KIND_PARALLELS_2X_SPARSE);
  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  std::string expected = TwoXExpected();
  EXPECT_TRUE(Read(handle, 0, 48) == expected);
  EXPECT_TRUE(Read(handle, 6, 5) == expected.substr(6 * kSector, 5 * kSector));
  DivuVov_Close(handle);

  Descriptor *descriptor = nullptr;
  ASSERT_EQ(
      Code(DescriptorOpen(path.c_str(), &descriptor, 0x4, nullptr, nullptr, nullptr, nullptr)),
      DIVUVOV_SUCCESS);
  EXPECT_EQ(descriptor->createType, static_cast<uint32_t>(DIVUVOV_CREATETYPE_PARALLELS));
  EXPECT_EQ(descriptor->parentCID, 0xFFFFFFFFu);
  char *heads = DDB_Get(descriptor->ddb, "geometry.heads");
  char *sectors = DDB_Get(descriptor->ddb, "geometry.sectors");
  EXPECT_STREQ(heads, "2");
  EXPECT_STREQ(sectors, "63");
  free(heads);
  free(sectors);
  DescriptorFree(descriptor);
}

TEST_F(ParallelsTest, ASplitTwoXImageIsNotTakenAsASparseImage) {
  /* 8 blocks by the geometry, 6 in the table, and a capacity the table does not cover. */
  ParallelsImage image(8, 6, 64);
  image.SetGeometry(2, 4);
  for (uint32_t block : {0u, 2u, 5u}) {
    image.SetBlock(block, BlockData(1, block, 8));
  }
  for (const char *name : {"split.img", "split.hdd"}) {
    std::string path = dir_ / name;
    WriteFile(path, image.Bytes());
    LogCapture log;
    EXPECT_EQ(Kind(path), DESCRIPTOR_KIND_NOT_A_DISK) << name;
    EXPECT_TRUE(
        log.Saw("Parallels 2.x sparse disk seems to be split. Expected blocks =8 "
                "numBlocks=6"))
        << name;
    EXPECT_TRUE(log.Saw("The block table does not hold the whole disk in this file")) << name;
  }
}

/* Other writers record a geometry of their own: the block count is not heads x cylinders. An
 * image whose table holds the whole disk in the file is read by its table; one whose table does
 * not is refused, and never shown as the raw bytes of its container. */
TEST_F(ParallelsTest, AnImageWhoseGeometryDiffersFromItsBlockCount) {
  struct Case {
    const char *name;
    uint32_t totalSectors;
    uint32_t damagedEntry; /* 0: none */
    bool readable;
  };
  const uint32_t fileSectors = static_cast<uint32_t>(TwoXImage().Bytes().size() / kSector);
  const Case cases[] = {
      {"the table holds the whole disk", 48, 0, true},
      {"a capacity short of the table", 44, 0, true},
      {"a capacity beyond the table", 56, 0, false},
      {"a block beyond the end of the file", 48, fileSectors - 4, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ParallelsImage image(8, 6, c.totalSectors);
    image.SetGeometry(16, 1); /* 16 blocks by the geometry */
    for (uint32_t block : {0u, 2u, 5u}) {
      image.SetBlock(block, BlockData(1, block, 8));
    }
    if (c.damagedEntry != 0) {
      image.OverrideEntry(3, c.damagedEntry);
    }
    std::string path = dir_ / "other.hdd";
    WriteFile(path, image.Bytes());
    if (!c.readable) {
      LogCapture log;
      EXPECT_EQ(Kind(path), DESCRIPTOR_KIND_NOT_A_DISK);
      Open(path, OPEN_RDONLY, DIVUVOV_INVALIDDISK);
      EXPECT_TRUE(log.Saw("the image is refused"));
      continue;
    }
    EXPECT_EQ(Kind(path), DESCRIPTOR_KIND_PARALLELS_2X_SPARSE);
    DiskHandle *handle = Open(path);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(Read(handle, 0, c.totalSectors) ==
                TwoXExpected().substr(0, c.totalSectors * kSector));
    DivuVov_Close(handle);
  }
}

TEST_F(ParallelsTest, APlainImageIsAFlatDisk) {
  std::string data = PatternBytes(3, 16 * kSector);
  std::string path = dir_ / "plain.hdd";
  WriteFile(path, data);
  EXPECT_EQ(Kind(path), DESCRIPTOR_KIND_PARALLELS_2X_FLAT);
  DiskHandle *handle = Open(path, 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(Read(handle, 0, 16) == data);
  std::string update = SectorOf(4);
  EXPECT_EQ(Code(DivuVov_Write(handle, 2, 1, update.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  EXPECT_TRUE(FileBytes(path) == data.replace(2 * kSector, kSector, update));
}

TEST_F(ParallelsTest, WritesAreRefusedAndTouchNothing) {
  std::string path = dir_ / "disk.hdd";
  std::string bytes = TwoXImage().Bytes();
  WriteFile(path, bytes);
  DiskHandle *handle = Open(path, 0);
  ASSERT_NE(handle, nullptr);
  /* Into a block the image holds and one it does not. */
  for (uint64_t sector : {1u, 9u}) {
    std::string data = SectorOf(500) + SectorOf(501);
    std::string original = data;
    LogCapture log;
    EXPECT_EQ(Code(DivuVov_Write(handle, sector, 2, data.data(), nullptr, nullptr)),
              DIVUVOV_RDONLY);
    EXPECT_TRUE(data == original) << sector;
    EXPECT_TRUE(log.Saw("the disk is read-only; write refused.")) << sector;
  }
  EXPECT_TRUE(Read(handle, 0, 48) == TwoXExpected());
  DivuVov_Close(handle);
  EXPECT_TRUE(FileBytes(path) == bytes);
}

TEST_F(ParallelsTest, BlockTablesThatPointOutsideTheDataAreCorruption) {
  /* The undamaged start. */
  ParallelsImage base(8, 200, 1600);
  base.SetGeometry(10, 20);
  base.SetBlock(0, BlockData(1, 0, 8));
  base.SetBlock(1, BlockData(1, 1, 8));
  std::string path = dir_ / "damaged.hdd";
  WriteFile(path, base.Bytes());
  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  DivuVov_Close(handle);

  uint32_t fileSectors = static_cast<uint32_t>(base.Bytes().size() / kSector);
  struct Case {
    const char *name;
    uint32_t index;
    uint32_t entry;
    const char *logLine;
  };
  const Case cases[] = {
      {"past the end", 5, fileSectors + 100, "blockTable pointing beyond EOF"},
      {"partly past the end", 5, fileSectors - 4, "blockTable pointing beyond EOF"},
      {"over the table", 5, 1, "overlaps the header"},
  };
  for (const Case &c : cases) {
    ParallelsImage image = base;
    image.OverrideEntry(c.index, c.entry);
    WriteFile(path, image.Bytes());
    LogCapture log;
    Open(path, OPEN_RDONLY, DIVUVOV_INVALIDDISK);
    EXPECT_TRUE(log.Saw(c.logLine)) << c.name;
  }
  ParallelsImage zero = base;
  zero.SetSectorsPerBlockField(0);
  WriteFile(path, zero.Bytes());
  Open(path, OPEN_RDONLY, DIVUVOV_INVALIDDISK);
}

TEST_F(ParallelsTest, AllocatedChunksOnlyForTheWholeImage) {
  std::string path = dir_ / "disk.hdd";
  WriteFile(path, TwoXImage().Bytes());
  ExtentLineInfo info = {};
  info.access = 1;
  info.openFlags = 0x4;
  Extent *extent = nullptr;
  ASSERT_EQ(Code(ParallelsSparseExtentOpen(&info, path.c_str(), dir_.path().c_str(),
                                           sizeof(ExtentListNode), 0, &extent)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(extent->info.numSectors, 48u);
  BitVector *chunks = BitVector_Alloc(12);
  uint64_t out = 0;
  EXPECT_EQ(Code(extent->interface->getAllocatedChunks(extent, 4, 8, 16, 0, chunks, &out)),
            DIVUVOV_NOTSUPPORTED);
  ASSERT_EQ(Code(extent->interface->getAllocatedChunks(extent, 4, 0, 48, 0, chunks, &out)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(BitVector_Count(chunks), 6u);
  for (uint32_t bit : {0u, 1u, 4u, 5u, 10u, 11u}) {
    EXPECT_TRUE(BitVector_Test(chunks, bit)) << bit;
  }
  BitVector_Free(chunks);
  ExtentSpaceInfo space = {};
  ASSERT_EQ(Code(extent->interface->getSpaceInfo(extent, &space)), DIVUVOV_SUCCESS);
  EXPECT_EQ(space.usedBytes, 3u * 8 * kSector);
  EXPECT_EQ(Code(extent->interface->close(extent)), DIVUVOV_SUCCESS);
}

/*
 * 3.x bundles.
 */

struct StorageText {
  uint32_t start;
  uint32_t end;
  std::vector<std::vector<std::string>> images; /* {GUID, Type, File} */
};

std::string DescriptorXml(uint32_t diskSize, uint32_t padding,
                          const std::vector<StorageText> &storages,
                          const std::vector<std::pair<std::string, std::string>> &shots) {
  std::string xml =
      "<?xml version='1.0' encoding='UTF-8'?>\n<Parallels_disk_image Version=\"1.0\">\n"
      " <Disk_Parameters>\n  <Disk_size>" +
      std::to_string(diskSize) +
      "</Disk_size>\n  <Cylinders>2</Cylinders>\n  <Heads>16</Heads>\n"
      "  <Sectors>2</Sectors>\n";
  if (padding != 0) {
    xml += "  <Padding>" + std::to_string(padding) + "</Padding>\n";
  }
  xml += " </Disk_Parameters>\n <StorageData>\n";
  for (const StorageText &storage : storages) {
    xml += "  <Storage>\n   <Start>" + std::to_string(storage.start) + "</Start>\n   <End>" +
           std::to_string(storage.end) + "</End>\n   <Blocksize>8</Blocksize>\n";
    for (const std::vector<std::string> &image : storage.images) {
      xml += "   <Image>\n    <GUID>" + image[0] + "</GUID>\n    <Type>" + image[1] +
             "</Type>\n    <File>" + image[2] + "</File>\n   </Image>\n";
    }
    xml += "  </Storage>\n";
  }
  xml += " </StorageData>\n <Snapshots>\n";
  for (const auto &[guid, parent] : shots) {
    xml += "  <Shot>\n   <GUID>" + guid + "</GUID>\n   <ParentGUID>" + parent +
           "</ParentGUID>\n  </Shot>\n";
  }
  xml += " </Snapshots>\n</Parallels_disk_image>\n";
  return xml;
}

/* A bundle of 64 sectors: storage [0, 32) of sparse images with a padding of 3 sectors, storage
 * [32, 64) of plain images; snapshot A and its child B. */
class BundleTest : public ParallelsTest {
 protected:
  void SetUp() override {
    ParallelsTest::SetUp();
    /* Sectors 3..34 of the sparse images: blocks 0 to 4, one past the header's count. */
    ParallelsImage a1(8, 4, 32);
    a1.SetExtraEntries(1);
    for (uint32_t block : {0u, 1u, 2u}) {
      a1.SetBlock(block, BlockData(10, block, 8));
    }
    ParallelsImage b1(8, 4, 32);
    b1.SetExtraEntries(1);
    b1.SetBlock(1, BlockData(20, 1, 8));
    WriteFile(dir_ / "disk.hds", a1.Bytes());
    WriteFile(dir_ / "disk.hds.b.hds", b1.Bytes());
    /* Plain images hold their storage at its own sectors. */
    plainA_ = PatternBytes(1, 64 * kSector);
    plainB_ = PatternBytes(2, 64 * kSector);
    WriteFile(dir_ / "disk-2.hds", plainA_);
    WriteFile(dir_ / "disk-2.hds.b.hds", plainB_);
    storages_ = {
        {0, 32, {{kGuidA, "Compressed", "disk.hds"}, {kGuidB, "Compressed", "disk.hds.b.hds"}}},
        {32, 64, {{kGuidA, "Plain", "disk-2.hds"}, {kGuidB, "Plain", "disk-2.hds.b.hds"}}}};
    shots_ = {{kGuidA, PARALLELS_NULL_GUID}, {kGuidB, kGuidA}};
    WriteFile(dir_ / "DiskDescriptor.xml", DescriptorXml(64, 3, storages_, shots_));
  }

  /* What a snapshot's disk reads: its sparse images over its parent's, then its plain image. */
  std::string Expected(bool child) const {
    std::string expected(64 * kSector, '\0');
    for (uint64_t sector = 0; sector < 32; sector++) {
      uint64_t biased = sector + 3;
      uint32_t block = static_cast<uint32_t>(biased / 8);
      std::string data;
      if (child && block == 1) {
        data = BlockData(20, 1, 8).substr(biased % 8 * kSector, kSector);
      } else if (block <= 2) {
        data = BlockData(10, block, 8).substr(biased % 8 * kSector, kSector);
      } else {
        continue;
      }
      expected.replace(sector * kSector, kSector, data);
    }
    const std::string &plain = child ? plainB_ : plainA_;
    expected.replace(32 * kSector, 32 * kSector, plain.substr(32 * kSector, 32 * kSector));
    return expected;
  }

  std::string plainA_;
  std::string plainB_;
  std::vector<StorageText> storages_;
  std::vector<std::pair<std::string, std::string>> shots_;
};

TEST_F(BundleTest, ASnapshotReadsItsStoragesOverItsParent) {
  EXPECT_EQ(Kind(dir_ / "disk.hds.b.hds"), DESCRIPTOR_KIND_PARALLELS_3X);
  DiskHandle *handle = Open(dir_ / "disk.hds");
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(Read(handle, 0, 64) == Expected(false));
  DivuVov_Close(handle);

  handle = Open(dir_ / "disk.hds.b.hds");
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(Read(handle, 0, 64) == Expected(true));
  /* Across the storages' border and a block border. */
  EXPECT_TRUE(Read(handle, 28, 8) == Expected(true).substr(28 * kSector, 8 * kSector));
  DivuVov_Close(handle);

  Descriptor *descriptor = nullptr;
  std::string child = dir_ / "disk.hds.b.hds";
  ASSERT_EQ(
      Code(DescriptorOpen(child.c_str(), &descriptor, 0x4, nullptr, nullptr, nullptr, nullptr)),
      DIVUVOV_SUCCESS);
  ASSERT_EQ(descriptor->numExtents, 2u);
  EXPECT_EQ(descriptor->extents[0].typeId, static_cast<uint32_t>(EXTENT_TYPE_PARALLELSSPARSE));
  EXPECT_EQ(descriptor->extents[1].typeId, static_cast<uint32_t>(EXTENT_TYPE_FLAT));
  /* An image of the parent snapshot: its link opens the parent's whole chain of storages. */
  EXPECT_STREQ(descriptor->parentFileNameHint, "disk-2.hds");
  DescriptorFree(descriptor);
}

TEST_F(BundleTest, WritesToTheSparseImagesAreRefused) {
  std::string before = FileBytes(dir_ / "disk.hds.b.hds");
  DiskHandle *handle = Open(dir_ / "disk.hds.b.hds", OPEN_PARENT);
  ASSERT_NE(handle, nullptr);
  std::string data = SectorOf(9);
  EXPECT_EQ(Code(DivuVov_Write(handle, 5, 1, data.data(), nullptr, nullptr)), DIVUVOV_RDONLY);
  EXPECT_EQ(data, SectorOf(9));
  DivuVov_Close(handle);
  EXPECT_TRUE(FileBytes(dir_ / "disk.hds.b.hds") == before);
}

TEST_F(BundleTest, BrokenStorageChainsAreRefused) {
  struct Case {
    const char *name;
    uint32_t firstEnd;
    uint32_t secondStart;
  };
  const Case cases[] = {
      {"gap", 32, 40},
      {"storage that does not advance", 0, 32},
  };
  for (const Case &c : cases) {
    std::vector<StorageText> storages = storages_;
    storages[0].end = c.firstEnd;
    storages[1].start = c.secondStart;
    WriteFile(dir_ / "DiskDescriptor.xml", DescriptorXml(64, 3, storages, shots_));
    LogCapture log;
    Open(dir_ / "disk.hds", OPEN_RDONLY, DIVUVOV_INVALIDDISK);
    EXPECT_TRUE(log.Saw("ParallelsParserGetLinkInfo for file disk.hds failed.")) << c.name;
  }
}

TEST_F(BundleTest, AParentOnAnotherHostIsRefused) {
  storages_[1].images[0][2] = "user@host:/disk-2.hds";
  WriteFile(dir_ / "DiskDescriptor.xml", DescriptorXml(64, 3, storages_, shots_));
  LogCapture log;
  DiskHandle *handle = nullptr;
  std::string child = dir_ / "disk.hds.b.hds";
  EXPECT_TRUE(
      DivuVov_IsFailure(DivuVov_Open(child.c_str(), OPEN_RDONLY | OPEN_PARENT, nullptr, &handle)));
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(log.Saw("may not be remote"));
}

TEST_F(BundleTest, OnlyExactlyNamedImagesBesideADescriptorAreBundleImages) {
  WriteFile(dir_ / "disk.HDS", "x");
  WriteFile(dir_ / "disk.hdsx", "x");
  EXPECT_TRUE(ParallelsSparseIsV3Image((dir_ / "disk.hds").c_str()));
  EXPECT_FALSE(ParallelsSparseIsV3Image((dir_ / "disk.HDS").c_str()));
  EXPECT_FALSE(ParallelsSparseIsV3Image((dir_ / "disk.hdsx").c_str()));
  EXPECT_FALSE(ParallelsSparseIsV3Image(dir_.path().c_str()));
  WriteFile(dir_ / "a.hdd", "x");
  EXPECT_TRUE(ParallelsSparseIsHddFile((dir_ / "a.hdd").c_str()));
  EXPECT_FALSE(ParallelsSparseIsHddFile((dir_ / "disk.hds").c_str()));
  unlink((dir_ / "DiskDescriptor.xml").c_str());
  EXPECT_FALSE(ParallelsSparseIsV3Image((dir_ / "disk.hds").c_str()));
}

TEST_F(BundleTest, DescriptorsWithoutWhatTheyNeedDoNotParse) {
  ParallelsDescriptor *parsed = nullptr;
  ASSERT_TRUE(ParallelsDescriptorParse((dir_ / "DiskDescriptor.xml").c_str(), &parsed));
  EXPECT_EQ(parsed->diskSize, 64u);
  EXPECT_EQ(parsed->padding, 3u);
  ASSERT_EQ(parsed->storages.size(), 2u);
  EXPECT_EQ(parsed->storages[0].start, 32u); /* newest first */
  char *file = nullptr;
  EXPECT_TRUE(ParallelsDescriptorGetParentFile(parsed, kGuidA, &file));
  EXPECT_EQ(file, nullptr); /* the null GUID: no parent */
  EXPECT_TRUE(ParallelsDescriptorGetParentFile(parsed, kGuidB, &file));
  ASSERT_NE(file, nullptr);
  EXPECT_STREQ(file, "disk-2.hds"); /* an image of A; the newest storage comes first */
  free(file);
  ParallelsDescriptorFree(parsed);

  std::string good = DescriptorXml(64, 3, storages_, shots_);
  struct Case {
    const char *name;
    std::string from;
    std::string to;
  };
  const Case cases[] = {
      {"no disk size", "<Disk_size>64</Disk_size>", ""},
      {"disk size not a number", "<Disk_size>64</Disk_size>", "<Disk_size>6x4</Disk_size>"},
      {"no image file", "<File>disk-2.hds</File>", ""},
      {"no parent GUID", "<ParentGUID>" + std::string(kGuidA) + "</ParentGUID>", ""},
      {"a snapshot twice", kGuidB, kGuidA},
      {"not XML", "</Parallels_disk_image>", ""},
  };
  std::string path = dir_ / "Broken.xml";
  for (const Case &c : cases) {
    std::string text = good;
    size_t at = text.rfind(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    text.replace(at, c.from.size(), c.to);
    WriteFile(path, text);
    ParallelsDescriptor *broken = nullptr;
    EXPECT_FALSE(ParallelsDescriptorParse(path.c_str(), &broken)) << c.name;
    EXPECT_EQ(broken, nullptr);
  }
  EXPECT_FALSE(ParallelsDescriptorParse((dir_ / "missing.xml").c_str(), &parsed));
}

}  // namespace
