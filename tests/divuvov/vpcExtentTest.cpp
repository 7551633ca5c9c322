/*
 * Virtual hard disks: the footer and the geometry rule, fixed disks, dynamic disks with their
 * block table and bitmaps, block growth at the end of the file, differencing disks over their
 * parents with the parent locators, the refusal of damaged files, and a random model of reads
 * and writes against a reference kept in memory.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bitvector.h"
#include "descriptor.h"
#include "descriptorKinds.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "extentInterface.h"
#include "fileIO.h"
#include "objLib.h"
#include "qorError.h"
#include "vhdTestSupport.h"
#include "vpcInt.h"

namespace {

using namespace vhdtest;

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class VhdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DivuVov_Init()); }
  void TearDown() override { DivuVov_Exit(); }

  DiskHandle *Open(const std::string &path, uint32_t flags = 0,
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
  static uint64_t Capacity(DiskHandle *handle) {
    DivuVovInfo *info = nullptr;
    EXPECT_EQ(Code(DivuVov_GetInfo(handle, &info)), DIVUVOV_SUCCESS);
    uint64_t capacity = info != nullptr ? info->capacity : 0;
    DivuVov_FreeInfo(info);
    return capacity;
  }
  /* Parses the disk's descriptor (its extent is opened and closed again). */
  uint32_t ParseDescriptor(const std::string &path, Descriptor **descriptor) {
    return Code(DescriptorOpen(path.c_str(), descriptor, 0x4, nullptr, nullptr, nullptr, nullptr));
  }

  TempDir dir_;
};

/*
 * Footer and geometry.
 */

TEST(VhdGeometryTest, TheRuleAtItsEdges) {
  struct Case {
    uint64_t totalSectors;
    uint32_t cylinders;
    uint32_t heads;
    uint32_t sectors;
  };
  const Case cases[] = {
      {0, 0, 4, 17},
      {2048, 30, 4, 17},
      {136000, 1000, 8, 17},
      {496000, 1000, 16, 31},
      {4194304, 4161, 16, 63},
      {66059279, 65534, 16, 63},  /* the last capacity below 255 sectors per track */
      {66059280, 16191, 16, 255}, /* one sector more */
      {267382800, 65535, 16, 255},
      {300000000, 65535, 16, 255}, /* capped */
  };
  for (const Case &c : cases) {
    uint32_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectors = 0;
    VpcComputeGeometry(c.totalSectors, &cylinders, &heads, &sectors);
    EXPECT_EQ(cylinders, c.cylinders) << c.totalSectors;
    EXPECT_EQ(heads, c.heads) << c.totalSectors;
    EXPECT_EQ(sectors, c.sectors) << c.totalSectors;
  }
}

TEST(VhdFooterTest, FieldsAreBigEndian) {
  std::string bytes = Footer(kDifferencing, 0x0102030405060708ull, 512);
  VpcFooter footer = {};
  VpcFooterDecode(reinterpret_cast<const uint8_t *>(bytes.data()), &footer);
  EXPECT_EQ(footer.currentSize, 0x0102030405060708ull);
  EXPECT_EQ(footer.diskType, kDifferencing);
  EXPECT_EQ(footer.dataOffset, 512u);
  EXPECT_EQ(footer.fileFormatVersion, 0x00010000u);
  EXPECT_EQ(footer.uniqueId[15], 0xAF);
  EXPECT_TRUE(VpcFooterIsOfType(&footer, kDynamic, kDifferencing));
  EXPECT_FALSE(VpcFooterIsOfType(&footer, kFixed, kFixed));
}

/*
 * Fixed disks.
 */

class FixedVhdTest : public VhdTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FixedVhdTest, ReadsAndWritesInPlaceAndKeepsTheFooter) {
  bool shortFooter = GetParam();
  const uint64_t sectors = 64;
  std::string data = PatternBytes(0, sectors * kSector);
  std::string path = dir_ / "fixed.vhd";
  WriteFile(path, FixedVhd(data, shortFooter));
  std::string footer = FileBytes(path).substr(sectors * kSector);

  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Capacity(handle), sectors);
  EXPECT_TRUE(Read(handle, 0, sectors) == data);
  std::string update = PatternBytes(99, 3 * kSector);
  ASSERT_EQ(Code(DivuVov_Write(handle, 61, 3, update.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  std::string file = FileBytes(path);
  data.replace(61 * kSector, update.size(), update);
  EXPECT_TRUE(file.substr(0, sectors * kSector) == data);
  EXPECT_EQ(file.substr(sectors * kSector), footer);

  Descriptor *descriptor = nullptr;
  ASSERT_EQ(ParseDescriptor(path, &descriptor), DIVUVOV_SUCCESS);
  EXPECT_EQ(descriptor->kind, DESCRIPTOR_KIND_VPC_FLAT);
  EXPECT_EQ(descriptor->createType, static_cast<uint32_t>(DIVUVOV_CREATETYPE_VPC_FLAT));
  char *cylinders = DDB_Get(descriptor->ddb, "geometry.cylinders");
  ASSERT_NE(cylinders, nullptr);
  EXPECT_STREQ(cylinders, "0"); /* 64 sectors: 17 per track, 4 heads */
  free(cylinders);
  DescriptorFree(descriptor);
}

INSTANTIATE_TEST_SUITE_P(FooterForms, FixedVhdTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("Trailing511") : std::string("Full512");
                         });

TEST_F(VhdTest, FilesThatAreNoFixedDisk) {
  /* The undamaged start: recognised. */
  std::string good = FixedVhd(std::string(8 * kSector, '\0'));
  WriteFile(dir_ / "good.vhd", good);
  DiskHandle *handle = Open(dir_ / "good.vhd", OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  DivuVov_Close(handle);

  /* 511 bytes hold no footer; a footer of a dynamic disk is no fixed disk. */
  WriteFile(dir_ / "short.vhd", good.substr(good.size() - 511));
  Open(dir_ / "short.vhd", OPEN_RDONLY, DIVUVOV_INVALIDDISK);
  std::string dynamicFooter = std::string(8 * kSector, '\0') + Footer(kDynamic, 4096, 512);
  WriteFile(dir_ / "type3.vhd", dynamicFooter);
  Open(dir_ / "type3.vhd", OPEN_RDONLY, DIVUVOV_INVALIDDISK);
}

TEST_F(VhdTest, AFixedDiskLargerThanItsDataIsRefused) {
  /* Sectors past the data would be the footer: reads would show it, writes destroy it. */
  std::string bytes = std::string(8 * kSector, '\0') + Footer(kFixed, 9 * kSector, ~0ull);
  WriteFile(dir_ / "big.vhd", bytes);
  LogCapture log;
  Open(dir_ / "big.vhd", 0, DIVUVOV_INVALIDDISK);
  EXPECT_TRUE(log.Saw("Disk size larger than the data before the footer."));
  EXPECT_EQ(FileBytes(dir_ / "big.vhd"), bytes);
}

/*
 * Dynamic disks.
 */

TEST_F(VhdTest, ADynamicDiskReadsItsSetBitsAndZerosElsewhere) {
  DynamicVhd vhd(3 * 1024); /* three 512 KiB blocks */
  vhd.SetSector(5, SectorOf(5));
  vhd.SetSector(6, SectorOf(6));
  vhd.SetHiddenSector(7, SectorOf(7)); /* in an allocated block, bit clear */
  vhd.SetSector(2047, SectorOf(2047)); /* last sector of block 1 */
  vhd.SetSector(2048, SectorOf(2048)); /* first of block 2 */
  std::string path = dir_ / "dynamic.vhd";
  WriteFile(path, vhd.Bytes());

  DiskHandle *handle = Open(path, OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Capacity(handle), 3072u);
  std::string expected(3072 * kSector, '\0');
  for (uint64_t sector : {5, 6, 2047, 2048}) {
    expected.replace(sector * kSector, kSector, SectorOf(sector));
  }
  EXPECT_TRUE(Read(handle, 0, 3072) == expected);
  /* Pieces that start and end inside runs and blocks. */
  EXPECT_TRUE(Read(handle, 6, 2) == expected.substr(6 * kSector, 2 * kSector));
  EXPECT_TRUE(Read(handle, 2046, 4) == expected.substr(2046 * kSector, 4 * kSector));
  DivuVov_Close(handle);

  Descriptor *descriptor = nullptr;
  ASSERT_EQ(ParseDescriptor(path, &descriptor), DIVUVOV_SUCCESS);
  EXPECT_EQ(descriptor->kind, DESCRIPTOR_KIND_VPC_SPARSE);
  EXPECT_EQ(descriptor->createType, static_cast<uint32_t>(DIVUVOV_CREATETYPE_VPC_SPARSE));
  EXPECT_EQ(descriptor->parentCID, 0xFFFFFFFFu);
  DescriptorFree(descriptor);
}

TEST_F(VhdTest, AWriteIntoAnEmptyBlockAppendsItAndMovesTheFooter) {
  DynamicVhd vhd(2048);
  vhd.SetSector(1, SectorOf(1)); /* block 0 allocated, block 1 empty */
  std::string path = dir_ / "grow.vhd";
  std::string before = vhd.Bytes();
  WriteFile(path, before);
  uint64_t oldEnd = before.size() - 512;

  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  std::string data = SectorOf(77) + SectorOf(78);
  ASSERT_EQ(Code(DivuVov_Write(handle, 1024 + 10, 2, data.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  std::string after = FileBytes(path);
  ASSERT_EQ(after.size(), before.size() + vhd.BlockBytes());
  /* BAT entry 1 names the old end; entry 0 is unchanged. */
  EXPECT_EQ(Endian_LoadBE32(&after[1536 + 4]), oldEnd / kSector);
  EXPECT_EQ(after.substr(1536, 4), before.substr(1536, 4));
  /* The bitmap has exactly the written bits, the data sits at its place among zeros. */
  std::string bitmap(512, '\0');
  bitmap[1] = static_cast<char>(0x20 | 0x10); /* sectors 10 and 11 */
  EXPECT_EQ(after.substr(oldEnd, 512), bitmap);
  std::string block(vhd.SectorsPerBlock() * kSector, '\0');
  block.replace(10 * kSector, data.size(), data);
  EXPECT_TRUE(after.substr(oldEnd + 512, block.size()) == block);
  /* The footer moved behind the new block; everything before the old end is as it was. */
  EXPECT_EQ(after.substr(after.size() - 512), before.substr(0, 512));
  EXPECT_TRUE(after.substr(1544, oldEnd - 1544) == before.substr(1544, oldEnd - 1544));

  handle = Open(path, OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(Read(handle, 1024 + 10, 2) == data);
  EXPECT_EQ(Read(handle, 1024 + 9, 1), std::string(kSector, '\0'));
  EXPECT_EQ(Read(handle, 1, 1), SectorOf(1));
  DivuVov_Close(handle);
}

TEST_F(VhdTest, AGrowthThatFailsPartWayLeavesTheDiskWithItsOldData) {
  DynamicVhd vhd(2048);
  vhd.SetSector(1, SectorOf(1)); /* block 0 allocated, block 1 empty */
  const std::string before = vhd.Bytes();
  struct Case {
    const char *name;
    uint64_t room; /* bytes the file may grow by */
  };
  const Case cases[] = {
      {"no room: the bitmap overwrites the footer", 0},
      {"room for part of the block", 4096},
      {"room for the block but not its footer", vhd.BlockBytes() - kSector},
  };
  const std::string data = SectorOf(77) + SectorOf(78);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ / "torn.vhd";
    WriteFile(path, before);
    DiskHandle *handle = Open(path);
    ASSERT_NE(handle, nullptr);
    DivuVovError error = DIVUVOV_SUCCESS;
    {
      FileSizeLimit limit(before.size() + c.room);
      error = DivuVov_Write(handle, 1024 + 10, 2, data.data(), nullptr, nullptr);
    }
    /* The writer hears why: the limit, not a bare I/O error. */
    EXPECT_EQ(Qor_TranslateDivuVovError(error), QOR_E_FILE_TOO_BIG) << DivuVov_Err2String(error);
    EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    EXPECT_TRUE(FileBytes(path) == before);

    /* The disk opens with its old data and takes the write once there is room. */
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Read(handle, 1, 1), SectorOf(1));
    EXPECT_EQ(Read(handle, 1024 + 10, 1), std::string(kSector, '\0'));
    ASSERT_EQ(Code(DivuVov_Write(handle, 1024 + 10, 2, data.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    handle = Open(path, OPEN_RDONLY);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(Read(handle, 1024 + 10, 2) == data);
    EXPECT_EQ(Read(handle, 1, 1), SectorOf(1));
    DivuVov_Close(handle);
  }
}

/* A growth cut at each of its writes, as a process killed inside it (here by its own file-size
 * limit, SIGXFSZ at its default) or a power cut leaves it: the disk opens with the data it had,
 * a read-only open leaves the file as it is, and a writable open puts the footer back at the
 * end, so that the file is again what it was before the growth. */
TEST_F(VhdTest, AGrowthCutAtAnyPointLeavesADiskThatOpensWithItsOldData) {
  DynamicVhd vhd(2048);
  vhd.SetSector(1, SectorOf(1)); /* block 0 allocated, block 1 empty */
  const std::string before = vhd.Bytes();
  const uint64_t oldEnd = before.size() - kSector;
  const std::string data = SectorOf(77) + SectorOf(78);
  const uint64_t dataSector = 1024 + 10;

  /* The file as the whole growth leaves it: the block where the footer stood, the footer
   * behind it, and the block table naming the block. */
  DynamicVhd grown = vhd;
  grown.SetSector(dataSector, SectorOf(77));
  grown.SetSector(dataSector + 1, SectorOf(78));
  const std::string whole = grown.Bytes();
  ASSERT_EQ(whole.size(), before.size() + vhd.BlockBytes());
  std::string tableOnly = before;
  PutBE32(&tableOnly, 1536 + 4, static_cast<uint32_t>(oldEnd / kSector));
  std::string blockOnly = whole;
  blockOnly.replace(1536 + 4, 4, before.substr(1536 + 4, 4));
  /* The growth's bitmap, written where the footer stood: the write's two sectors. */
  std::string bitmap(kSector, '\0');
  bitmap[1] = static_cast<char>(0x20 | 0x10);
  /* A growth of a write whose first sector is the given one, cut right behind that sector. */
  auto cutBehind = [&](const std::string &sector) {
    return before.substr(0, oldEnd) + bitmap + std::string(10 * kSector, '\0') + sector;
  };
  /* Power cuts that kept the table entry but not all of the block: the first 4 KiB of it; or
   * the file's new length but not the bitmap over the old footer. */
  const std::string tableAndPartOfTheBlock =
      tableOnly.substr(0, oldEnd) + bitmap + std::string(4096 - kSector, '\0');
  const std::string tableAndLength = tableOnly + std::string(4096, '\0');
  const std::string ownFooterInTheData = cutBehind(before.substr(0, kSector));
  /* A block written whole whose table write was cut, then the next growth cut behind it. */
  const std::string unnamedThenCut =
      blockOnly.substr(0, blockOnly.size() - kSector) + bitmap + std::string(4096 - kSector, '\0');

  struct Case {
    const char *name;
    int64_t room;       /* the writer's file-size limit above the old size; -1: made bytes */
    std::string made;   /* the file as a cut left it, when room is -1 */
    bool holdsTheData;  /* the growth finished: the new block reads back */
    std::string mended; /* the file once a writable open closed */
  };
  const Case cases[] = {
      {"cut in the bitmap", 100, "", false, before},
      {"cut behind the bitmap", static_cast<int64_t>(kSector), "", false, before},
      {"cut in the block", 4096, "", false, before},
      {"cut before the footer", static_cast<int64_t>(vhd.BlockBytes() - kSector), "", false,
       before},
      {"cut in the footer", static_cast<int64_t>(vhd.BlockBytes() - kSector / 2), "", false,
       before},
      {"not cut", static_cast<int64_t>(vhd.BlockBytes()), "", true, whole},
      /* The block's space stays behind the footer, named by nothing. */
      {"block and footer written, the table not", -1, blockOnly, false, blockOnly},
      {"the table written, the block lost by a power cut", -1, tableOnly, false, before},
      {"the table written, only part of the block kept by a power cut", -1, tableAndPartOfTheBlock,
       false, before},
      {"the table and the length written, the bitmap lost by a power cut", -1, tableAndLength,
       false, before},
      {"a block whose table write was cut, then the next growth cut behind it", -1, unnamedThenCut,
       false, before},
      /* Guest sectors that read as a footer at the end of the file. */
      {"cut right behind a sector that reads as a fixed disk's footer", -1,
       cutBehind(Footer(kFixed, 8 * kSector, ~0ull)), false, before},
      {"cut right behind a sector that reads as a larger dynamic disk's footer", -1,
       cutBehind(Footer(kDynamic, 64ull << 20, 512)), false, before},
      /* A sector equal to the disk's own footer ends the disk as well as the footer would: the
       * torn block behind the table's last block is named by nothing, and the file stays. */
      {"cut right behind a sector equal to the disk's own footer", -1, ownFooterInTheData, false,
       ownFooterInTheData},
  };
  const std::string path = dir_ / "cut.vhd";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, before);
    if (c.room >= 0) {
      /* The writer is a process of its own, killed by the limit in the middle of the growth. */
      DivuVov_Exit();
      pid_t writer = fork();
      ASSERT_GE(writer, 0);
      if (writer == 0) {
        alarm(60);
        signal(SIGXFSZ, SIG_DFL);
        DiskHandle *handle = nullptr;
        if (!DivuVov_Init() ||
            !DivuVov_IsSuccess(DivuVov_Open(path.c_str(), 0, nullptr, &handle))) {
          _exit(2);
        }
        struct rlimit limit = {static_cast<rlim_t>(before.size() + c.room),
                               static_cast<rlim_t>(before.size() + c.room)};
        setrlimit(RLIMIT_FSIZE, &limit);
        DivuVovError error = DivuVov_Write(handle, dataSector, 2, data.data(), nullptr, nullptr);
        _exit(DivuVov_IsSuccess(error) ? 0 : 3);
      }
      int status = 0;
      ASSERT_EQ(waitpid(writer, &status, 0), writer);
      ASSERT_TRUE(DivuVov_Init());
      if (c.holdsTheData) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      } else {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
      }
    } else {
      WriteFile(path, c.made);
    }
    const std::string cut = FileBytes(path);

    DiskHandle *handle = Open(path, OPEN_RDONLY);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Read(handle, 1, 1), SectorOf(1));
    EXPECT_TRUE(Read(handle, dataSector, 2) == (c.holdsTheData ? data : std::string(1024, '\0')));
    DivuVov_Close(handle);
    EXPECT_TRUE(FileBytes(path) == cut) << "a read-only open changed the file";

    {
      LogCapture log;
      handle = Open(path);
      ASSERT_NE(handle, nullptr);
      EXPECT_EQ(Read(handle, 1, 1), SectorOf(1));
      ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
      EXPECT_TRUE(FileBytes(path) == c.mended) << "the footer is not back at the end";
      if (cut.size() > c.mended.size()) {
        /* The user can see what was cut, and from which file. */
        std::string line = path + "\" : a block being added was cut short: the " +
                           std::to_string(cut.size() - oldEnd) + " byte(s) behind sector " +
                           std::to_string(oldEnd / kSector) + " are cut off";
        EXPECT_TRUE(log.Saw(line)) << line;
      }
    }

    /* The write goes in once it may. */
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Code(DivuVov_Write(handle, dataSector, 2, data.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    handle = Open(path, OPEN_RDONLY);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(Read(handle, dataSector, 2) == data);
    EXPECT_EQ(Read(handle, 1, 1), SectorOf(1));
    DivuVov_Close(handle);
  }
}

TEST_F(VhdTest, AWriteUnderClearBitsOfAnAllocatedBlockSetsThemOnDisk) {
  DynamicVhd vhd(1024);
  vhd.SetSector(0, SectorOf(0));
  vhd.SetHiddenSector(3, SectorOf(3));
  std::string path = dir_ / "bits.vhd";
  std::string before = vhd.Bytes();
  WriteFile(path, before);

  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Read(handle, 3, 1), std::string(kSector, '\0'));
  std::string data = SectorOf(90);
  ASSERT_EQ(Code(DivuVov_Write(handle, 9, 1, data.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  std::string after = FileBytes(path);
  ASSERT_EQ(after.size(), before.size());
  uint64_t blockAt = vhd.BlocksStart();
  EXPECT_EQ(static_cast<uint8_t>(after[blockAt]), 0x80u);     /* sector 0 */
  EXPECT_EQ(static_cast<uint8_t>(after[blockAt + 1]), 0x40u); /* sector 9 */
  EXPECT_EQ(after.substr(blockAt + 512 + 9 * kSector, kSector), data);

  handle = Open(path, OPEN_RDONLY);
  EXPECT_EQ(Read(handle, 9, 1), data);
  EXPECT_EQ(Read(handle, 0, 1), SectorOf(0));
  DivuVov_Close(handle);
}

TEST_F(VhdTest, ZerosOverNothingAreNotStored) {
  DynamicVhd vhd(2048);
  std::string path = dir_ / "zeros.vhd";
  std::string before = vhd.Bytes();
  WriteFile(path, before);
  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  std::string zeros(8 * kSector, '\0');
  ASSERT_EQ(Code(DivuVov_Write(handle, 100, 8, zeros.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  EXPECT_EQ(FileBytes(path), before);
}

TEST_F(VhdTest, ProbesOfDynamicDisks) {
  struct Case {
    const char *name;
    std::string bytes;
    bool accepted;
    const char *logLine;
  };
  DynamicVhd good(1024);
  good.SetSector(0, SectorOf(0));
  DynamicVhd odd(1024);
  odd.SetBlockSize(4096);
  std::string goodBytes = good.Bytes();
  /* A growth cut short: the footer's copy at the start is all that is left of it. */
  std::string cut = goodBytes.substr(0, goodBytes.size() - 512) + std::string(2048, '\0');
  /* The bitmap is no concern of the end's check: only a footer where it should begin is. */
  std::string cutOddBitmap = goodBytes.substr(0, goodBytes.size() - 512) +
                             std::string(512, '\x80') + std::string(1536, '\x5a');
  std::string padded = goodBytes + std::string(512, '\0');
  /* The first piece of a split disk: its table names blocks that lie in the next piece. */
  std::string split = goodBytes.substr(0, good.BlocksStart());
  std::string damagedCopy = cut;
  damagedCopy[100] ^= 1;
  const Case cases[] = {
      {"whole", goodBytes, true, nullptr},
      {"trailing 511", good.Bytes(true), true, nullptr},
      {"cut growth", cut, true, nullptr},
      {"cut growth, a bitmap of other bits", cutOddBitmap, true, nullptr},
      {"padding behind the footer", padded, false,
       "the 1024 bytes behind the data its tables name hold a footer where a block being added "
       "would begin"},
      {"split", split, false, "The VHD specified is a split file. Not supported"},
      {"a fixed disk whose data begins as a dynamic one",
       FixedVhd(goodBytes + std::string(8192, '\0')), false, nullptr},
      {"no footer at the end, the copy damaged", damagedCopy, false,
       "The VHD specified is a split file. Not supported"},
      {"too small", goodBytes.substr(0, 1535), false, nullptr},
      {"block size", odd.Bytes(), false, "1000 (4096) is not a valid block size"},
  };
  ASSERT_TRUE(ObjLib_Init());
  for (const Case &c : cases) {
    std::string path = dir_ / "probe.vhd";
    WriteFile(path, c.bytes);
    ObjLibOpenParams params = {};
    params.path = path.c_str();
    params.access = FILEIO_OPEN_ACCESS_READ;
    uint32_t handleId = 0;
    ASSERT_TRUE(ObjLib_IsSuccess(ObjLib_Open(&params, &handleId)));
    LogCapture log;
    EXPECT_EQ(VpcSparseExtentProbe(handleId), c.accepted) << c.name;
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.Saw(c.logLine)) << c.name;
    }
    ObjLib_Close(&handleId);
  }
  ObjLib_Exit();
}

/* A fixed disk whose guest wrote a dynamic disk's bytes at its start (a disk used to carry one)
 * ends in its own footer: it is no dynamic disk cut short, and a writable open keeps every byte. */
TEST_F(VhdTest, AFixedDiskWhoseDataBeginsAsADynamicOneStaysFixed) {
  DynamicVhd inner(1024);
  inner.SetSector(0, SectorOf(0));
  std::string data = inner.Bytes() + std::string(64 * kSector, '\7');
  std::string bytes = FixedVhd(data);
  const std::string path = dir_ / "carrier.vhd";
  WriteFile(path, bytes);
  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Capacity(handle), data.size() / kSector);
  EXPECT_TRUE(Read(handle, 0, 1) == data.substr(0, kSector));
  DivuVov_Close(handle);
  EXPECT_TRUE(FileBytes(path) == bytes) << "the open changed the fixed disk";
}

/* A fixed disk whose data is a dynamic disk cut short in a growth (an image of one, copied onto
 * the fixed disk) ends in a footer that tells the file's own size: it is a fixed disk, and a
 * writable open keeps every byte of it. */
TEST_F(VhdTest, AFixedDiskCarryingAGrowthCutShortStaysFixed) {
  DynamicVhd inner(8192);
  inner.SetSector(0, SectorOf(0));
  const std::string disk = inner.Bytes();
  std::string bitmap(kSector, '\0');
  bitmap[0] = static_cast<char>(0x40);
  const std::string data =
      disk.substr(0, disk.size() - kSector) + bitmap + std::string(8 * kSector, '\5');
  const std::string bytes = FixedVhd(data);
  const std::string path = dir_ / "carrier.vhd";
  WriteFile(path, bytes);
  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Capacity(handle), data.size() / kSector);
  EXPECT_TRUE(Read(handle, 0, 1) == data.substr(0, kSector));
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(FileBytes(path) == bytes) << "the open cut the fixed disk";
}

/* Files that begin with a sound dynamic disk but hold something else behind it: the disk with
 * bytes appended after its footer or with its end footer damaged, a raw file whose data begins
 * with the disk, a fixed disk carrying it. None is a growth cut short: a writable open and a
 * close with no write leave every byte, and what opens opens as what it is. */
TEST_F(VhdTest, FilesThatBeginWithADynamicDiskButHoldMoreStayAsTheyAre) {
  for (uint32_t blockSize : {kBlock512K, kBlock2M}) {
    DynamicVhd inner(8192, blockSize);
    inner.SetSector(0, SectorOf(0));
    inner.SetSector(4100, SectorOf(1));
    const std::string disk = inner.Bytes();
    std::string damaged = disk;
    damaged[disk.size() - kSector + 3] ^= 0x20; /* the end footer's cookie */
    const std::string fixedData = disk + std::string(64 * kSector, '\7');
    const std::string fixed = FixedVhd(fixedData);
    std::string fixedDamaged = fixed;
    fixedDamaged[fixed.size() - kSector] ^= 0x01;
    const std::string mebibyte = PatternBytes(5, 1 << 20);
    struct Case {
      std::string name;
      std::string bytes;
      bool opensAsFixed; /* else refused */
    };
    std::vector<Case> cases = {
        {"the disk, its end footer damaged", damaged, false},
        {"a raw file whose data begins with the disk", disk + PatternBytes(9, 4 << 20), false},
        {"a fixed disk carrying the disk", fixed, true},
        {"a fixed disk carrying the disk, its footer damaged", fixedDamaged, false},
    };
    for (size_t padding : {size_t{1}, size_t{511}, size_t{512}, size_t{1} << 20}) {
      std::string tail = padding == 512 ? std::string(512, '\0') : mebibyte.substr(0, padding);
      cases.push_back({"the disk and " + std::to_string(padding) + " bytes", disk + tail, false});
      cases.push_back({"a fixed disk carrying the disk and " + std::to_string(padding) + " bytes",
                       fixed + tail, false});
    }
    const std::string path = dir_ / "carrier.vhd";
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name + ", blocks of " + std::to_string(blockSize));
      WriteFile(path, c.bytes);
      for (uint32_t flags : {0u, static_cast<uint32_t>(OPEN_RDONLY)}) {
        LogCapture log;
        DiskHandle *handle =
            Open(path, flags, c.opensAsFixed ? DIVUVOV_SUCCESS : DIVUVOV_INVALIDDISK);
        if (c.opensAsFixed && handle != nullptr) {
          EXPECT_EQ(Capacity(handle), fixedData.size() / kSector);
          EXPECT_TRUE(Read(handle, 0, 1) == fixedData.substr(0, kSector));
          EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
        }
        if (!c.opensAsFixed) {
          EXPECT_TRUE(log.Saw("and it is no disk cut short while a block was added"));
        }
        EXPECT_TRUE(FileBytes(path) == c.bytes) << "the open changed the file";
      }
    }
  }
}

/* A disk whose writer left padding between its data and its footer is sound and opens and grows;
 * with anything behind its footer (bytes appended, the rest of a fixed disk carrying it) it is
 * no growth cut short, and a writable open leaves every byte. A growth of it cut short still
 * opens with its old data. */
TEST_F(VhdTest, ADiskPaddedBeforeItsFooterWithMoreBehindStaysAsItIs) {
  for (uint32_t blockSize : {kBlock512K, kBlock2M}) {
    SCOPED_TRACE("blocks of " + std::to_string(blockSize));
    DynamicVhd inner(8192, blockSize);
    inner.SetSector(0, SectorOf(0));
    std::string disk = inner.Bytes();
    disk.insert(disk.size() - kSector, std::string(8 * kSector, '\0'));
    const std::string path = dir_ / "padded.vhd";

    WriteFile(path, disk);
    DiskHandle *handle = Open(path);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Read(handle, 0, 1), SectorOf(0));
    const std::string data = SectorOf(9);
    ASSERT_EQ(Code(DivuVov_Write(handle, 4100, 1, data.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    handle = Open(path, OPEN_RDONLY);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Read(handle, 4100, 1), data);
    EXPECT_EQ(Read(handle, 0, 1), SectorOf(0));
    DivuVov_Close(handle);

    /* The growth cut in its block: the bitmap took the footer's place. */
    std::string bitmap(kSector, '\0');
    bitmap[0] = static_cast<char>(0x80);
    WriteFile(path, disk.substr(0, disk.size() - kSector) + bitmap + std::string(4096, '\0'));
    handle = Open(path);
    ASSERT_NE(handle, nullptr) << "a growth of the padded disk cut short does not open";
    EXPECT_EQ(Read(handle, 0, 1), SectorOf(0));
    EXPECT_TRUE(Read(handle, 4100, 1) == std::string(kSector, '\0'));
    EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

    const std::string fixed = FixedVhd(disk + std::string(16 * kSector, '\7'));
    struct Case {
      std::string name;
      std::string bytes;
    };
    const Case cases[] = {
        {"the disk and 1 byte", disk + "x"},
        {"the disk and 511 bytes", disk + std::string(511, '\0')},
        {"the disk and 4 KiB", disk + PatternBytes(3, 4096)},
        {"a fixed disk carrying the disk, its footer damaged",
         fixed.substr(0, fixed.size() - kSector) + std::string(kSector, '\0')},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      WriteFile(path, c.bytes);
      handle = Open(path, 0, DIVUVOV_INVALIDDISK);
      if (handle != nullptr) {
        DivuVov_Close(handle);
      }
      EXPECT_TRUE(FileBytes(path) == c.bytes) << "the open changed the file";
    }
  }
}

/* The child runs body under this process's trace and is killed with SIGKILL as it enters a
 * change of a file (a positioned write or a truncation) at which killHere(offset) answers true,
 * as a crash at that moment leaves the file. True when it was killed so. */
template <typename Body, typename Judge>
bool KillAtFileChange(Body body, Judge killHere) {
  pid_t child = fork();
  if (child < 0) {
    return false;
  }
  if (child == 0) {
    alarm(60);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      _exit(4);
    }
    raise(SIGSTOP);
    body();
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
    return false;
  }
  ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool killed = false;
  int pass = 0;
  while (ptrace(PTRACE_SYSCALL, child, nullptr, pass) == 0 && waitpid(child, &status, 0) == child &&
         WIFSTOPPED(status)) {
    pass = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
      continue;
    }
    struct __ptrace_syscall_info info = {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_ENTRY) {
      continue;
    }
    uint64_t call = info.entry.nr;
    bool write = call == SYS_pwrite64 || call == SYS_pwritev || call == SYS_pwritev2;
    if ((write || call == SYS_ftruncate) && killHere(info.entry.args[write ? 3 : 1])) {
      kill(child, SIGKILL);
      killed = true;
      break;
    }
  }
  if (killed || (!WIFEXITED(status) && !WIFSIGNALED(status))) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  return killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

/* A block table entry that names the place of the footer (its block never reached the file)
 * reads as unallocated. The next growth puts its block exactly there: a crash between that
 * growth's data and its table write must not leave the old entry naming the new block, so that
 * the block the user never wrote reads as before (zeros, or the parent's data). */
TEST_F(VhdTest, AKillBetweenAGrowthsDataAndItsTableLeavesAStaleEntrysBlockAsItWas) {
  const uint64_t capacity = 8 * 1024; /* eight blocks */
  const uint64_t staleSector = 3 * 1024 + 7;
  const uint64_t writtenSector = 5 * 1024 + 7; /* the same place in its block */
  for (bool differencing : {false, true}) {
    SCOPED_TRACE(differencing ? "differencing" : "dynamic");
    std::string expected(kSector, '\0');
    if (differencing) {
      DynamicVhd parent(capacity);
      parent.SetSector(staleSector, SectorOf(300));
      parent.SetSector(writtenSector, SectorOf(500));
      WriteFile(dir_ / "parent.vhd", parent.Bytes());
      expected = SectorOf(300);
    }
    DynamicVhd vhd(capacity, kBlock512K, differencing ? kDifferencing : kDynamic);
    if (differencing) {
      vhd.SetParentName("parent.vhd");
      vhd.AddLocator({kW2ru, Utf16("parent.vhd", false)});
    }
    vhd.SetSector(1, SectorOf(1));
    const uint64_t footerAt = vhd.Bytes().size() - kSector;
    vhd.OverrideEntry(3, static_cast<uint32_t>(footerAt / kSector));
    const std::string path = dir_ / "stale.vhd";
    WriteFile(path, vhd.Bytes());
    const uint32_t flags = differencing ? OPEN_PARENT : 0;

    DivuVov_Exit();
    const std::string data = SectorOf(77);
    bool growthWritten = false;
    bool killed = KillAtFileChange(
        [&] {
          DiskHandle *handle = nullptr;
          if (DivuVov_Init() &&
              DivuVov_IsSuccess(DivuVov_Open(path.c_str(), flags, nullptr, &handle))) {
            DivuVov_Write(handle, writtenSector, 1, data.data(), nullptr, nullptr);
          }
        },
        [&](uint64_t offset) {
          growthWritten = growthWritten || offset == footerAt;
          return growthWritten && offset == 1536; /* the block table */
        });
    ASSERT_TRUE(DivuVov_Init());
    ASSERT_TRUE(killed) << "the writer was not killed between the growth and its table write";

    for (uint32_t openFlags : {flags | OPEN_RDONLY, flags}) {
      DiskHandle *handle = Open(path, openFlags);
      ASSERT_NE(handle, nullptr);
      EXPECT_TRUE(Read(handle, staleSector, 1) == expected) << "a block never written changed";
      EXPECT_EQ(Read(handle, 1, 1), SectorOf(1));
      EXPECT_TRUE(Read(handle, writtenSector, 1) ==
                  (differencing ? SectorOf(500) : std::string(kSector, '\0')));
      EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    }
    /* Both blocks take their writes afterwards. */
    DiskHandle *handle = Open(path, flags);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Code(DivuVov_Write(handle, writtenSector, 1, data.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    std::string other = SectorOf(78);
    ASSERT_EQ(Code(DivuVov_Write(handle, staleSector, 1, other.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    handle = Open(path, flags | OPEN_RDONLY);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Read(handle, writtenSector, 1), data);
    EXPECT_EQ(Read(handle, staleSector, 1), other);
    EXPECT_EQ(Read(handle, 1, 1), SectorOf(1));
    DivuVov_Close(handle);
  }
}

/* A writer killed as it enters each change of the file in turn (a growth's write, its table
 * write, a bitmap write, the close), and then the next session killed at each of its first
 * changes (the open's mending of what the first kill left among them): the disk always opens,
 * every acknowledged write reads back, each sector of the write in flight reads as before or as
 * written, and what a read-only open shows is what the disk keeps once mended. The changes are
 * dealt out to five shards in turn (the shard's number and every fifth after it), each going on
 * until its change is past the writer's last, so that a loaded machine runs them side by side. */
class VhdWriterKill : public VhdTest, public ::testing::WithParamInterface<int> {};

constexpr int kWriterKillShards = 5;

TEST_P(VhdWriterKill, AWriterKilledAtAnyChangeOfTheFileLosesNoAcknowledgedWrite) {
  const uint64_t capacity = 8 * 1024;
  DynamicVhd vhd(capacity);
  vhd.SetSector(1, SectorOf(1));
  const std::string base = vhd.Bytes();
  struct Write {
    uint64_t sector;
    uint64_t count;
  };
  /* New blocks, sectors under clear bits of allocated blocks, one write over two new blocks. */
  const std::vector<Write> first = {
      {2 * 1024 + 5, 1}, {3, 1}, {5 * 1024 + 100, 2}, {2 * 1024 + 6, 1}, {4 * 1024 - 2, 4}};
  const std::vector<Write> second = {{6 * 1024 + 9, 1}, {7 * 1024, 1}};
  auto dataOf = [](const Write &write, size_t seed) {
    std::string data;
    for (uint64_t i = 0; i < write.count; i++) {
      data += SectorOf(100 + seed * 8 + i);
    }
    return data;
  };
  const std::string path = dir_ / "killed.vhd";

  /* The writes in a child killed at its killAt-th change of the file (never when 0); the
   * number of writes acknowledged. */
  auto run = [&](const std::vector<Write> &writes, size_t seed, int killAt, bool *killed) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    DivuVov_Exit();
    int changes = 0;
    *killed = KillAtFileChange(
        [&] {
          close(fds[0]);
          DiskHandle *handle = nullptr;
          if (!DivuVov_Init() ||
              !DivuVov_IsSuccess(DivuVov_Open(path.c_str(), 0, nullptr, &handle))) {
            _exit(2);
          }
          for (size_t i = 0; i < writes.size(); i++) {
            std::string data = dataOf(writes[i], seed + i);
            if (!DivuVov_IsSuccess(DivuVov_Write(handle, writes[i].sector, writes[i].count,
                                                 data.data(), nullptr, nullptr))) {
              _exit(3);
            }
            uint32_t done = static_cast<uint32_t>(i);
            if (write(fds[1], &done, sizeof done) != static_cast<ssize_t>(sizeof done)) {
              _exit(5);
            }
          }
          DivuVov_Close(handle);
        },
        [&](uint64_t) { return ++changes == killAt; });
    close(fds[1]);
    size_t acknowledged = 0;
    uint32_t index = 0;
    while (read(fds[0], &index, sizeof index) == static_cast<ssize_t>(sizeof index)) {
      acknowledged++;
    }
    close(fds[0]);
    EXPECT_TRUE(DivuVov_Init());
    return acknowledged;
  };

  /* What the disk reads, checked against the reference with the write in flight (if any) read
   * sector by sector as before or as written; then the same once a writable open mended it. */
  auto check = [&](std::string reference, const std::vector<Write> &writes, size_t seed,
                   size_t acknowledged) {
    for (size_t i = 0; i < acknowledged; i++) {
      reference.replace(writes[i].sector * kSector, writes[i].count * kSector,
                        dataOf(writes[i], seed + i));
    }
    DiskHandle *handle = Open(path, OPEN_RDONLY);
    if (handle == nullptr) {
      return std::string();
    }
    std::string disk = Read(handle, 0, capacity);
    DivuVov_Close(handle);
    for (uint64_t sector = 0; sector < capacity; sector++) {
      std::string now = disk.substr(sector * kSector, kSector);
      bool same = now == reference.substr(sector * kSector, kSector);
      if (!same && acknowledged < writes.size()) {
        const Write &flight = writes[acknowledged];
        if (sector >= flight.sector && sector < flight.sector + flight.count) {
          same = now == dataOf(flight, seed + acknowledged)
                            .substr((sector - flight.sector) * kSector, kSector);
        }
      }
      EXPECT_TRUE(same) << "sector " << sector << ", " << acknowledged << " acknowledged";
    }
    handle = Open(path);
    if (handle != nullptr) {
      EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    }
    handle = Open(path, OPEN_RDONLY);
    if (handle != nullptr) {
      EXPECT_TRUE(Read(handle, 0, capacity) == disk) << "the mended disk reads otherwise";
      DivuVov_Close(handle);
    }
    return disk;
  };

  const std::string zeros(capacity * kSector, '\0');
  std::string baseDisk = zeros;
  baseDisk.replace(kSector, kSector, SectorOf(1));
  for (int killAt = 1 + GetParam();; killAt += kWriterKillShards) {
    SCOPED_TRACE("first session killed at change " + std::to_string(killAt));
    WriteFile(path, base);
    bool killed = false;
    size_t acknowledged = run(first, 0, killAt, &killed);
    const std::string afterKill = FileBytes(path);
    std::string disk = check(baseDisk, first, 0, acknowledged);
    if (!killed) {
      EXPECT_EQ(acknowledged, first.size());
      break;
    }
    ASSERT_LT(killAt, 100) << "the writer was never left to finish";
    for (int again = 1; again <= 3; again++) {
      SCOPED_TRACE("second session killed at change " + std::to_string(again));
      WriteFile(path, afterKill);
      bool killedAgain = false;
      size_t more = run(second, 20, again, &killedAgain);
      check(disk, second, 20, more);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, VhdWriterKill, ::testing::Range(0, kWriterKillShards));

/* The open that mends a growth cut short killed as it enters each change of the file (the table
 * write, the footer's write, the cut): the file it leaves still opens with the old data, and the
 * next writable open mends it. */
TEST_F(VhdTest, AMendKilledAtAnyOfItsChangesLeavesADiskThatOpens) {
  DynamicVhd vhd(2048);
  vhd.SetSector(1, SectorOf(1));
  const std::string before = vhd.Bytes();
  const uint64_t oldEnd = before.size() - kSector;
  std::string bitmap(kSector, '\0');
  bitmap[1] = static_cast<char>(0x20);
  std::string tableOnly = before;
  PutBE32(&tableOnly, 1536 + 4, static_cast<uint32_t>(oldEnd / kSector));
  struct Case {
    const char *name;
    std::string bytes;
  };
  const Case cases[] = {
      {"cut in the block", before.substr(0, oldEnd) + bitmap + std::string(4096 - kSector, '\0')},
      {"cut before the footer",
       before.substr(0, oldEnd) + bitmap + std::string(vhd.BlockBytes() - kSector, '\0')},
      {"the table written, only part of the block kept",
       tableOnly.substr(0, oldEnd) + bitmap + std::string(4096 - kSector, '\0')},
      {"the table and the length written, the bitmap lost", tableOnly + std::string(4096, '\0')},
  };
  const std::string path = dir_ / "mend.vhd";
  for (const Case &c : cases) {
    for (int killAt = 1; killAt <= 4; killAt++) {
      SCOPED_TRACE(std::string(c.name) + ", the mend killed at change " + std::to_string(killAt));
      WriteFile(path, c.bytes);
      DivuVov_Exit();
      int changes = 0;
      bool killed = KillAtFileChange(
          [&] {
            DiskHandle *handle = nullptr;
            if (DivuVov_Init() &&
                DivuVov_IsSuccess(DivuVov_Open(path.c_str(), 0, nullptr, &handle))) {
              DivuVov_Close(handle);
            }
          },
          [&](uint64_t) { return ++changes == killAt; });
      ASSERT_TRUE(DivuVov_Init());
      for (uint32_t flags : {static_cast<uint32_t>(OPEN_RDONLY), 0u}) {
        DiskHandle *handle = Open(path, flags);
        ASSERT_NE(handle, nullptr) << "the file a killed mend left does not open";
        EXPECT_EQ(Read(handle, 1, 1), SectorOf(1));
        EXPECT_TRUE(Read(handle, 1024, 1) == std::string(kSector, '\0'));
        EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
      }
      EXPECT_TRUE(FileBytes(path) == before) << "the mend did not leave the disk as it was";
      if (!killed) {
        break;
      }
    }
  }
}

TEST_F(VhdTest, ADiskWithATrailing511ByteFooterReadsAndGrows) {
  DynamicVhd vhd(2048);
  vhd.SetSector(3, SectorOf(3));
  std::string path = dir_ / "short.vhd";
  std::string before = vhd.Bytes(true);
  WriteFile(path, before);
  DiskHandle *handle = Open(path);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Read(handle, 3, 1), SectorOf(3));
  std::string data = SectorOf(5);
  ASSERT_EQ(Code(DivuVov_Write(handle, 1500, 1, data.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  /* The new block replaced the short footer; a whole footer follows it. */
  std::string after = FileBytes(path);
  EXPECT_EQ(after.size(), before.size() - 511 + vhd.BlockBytes() + 512);
  EXPECT_EQ(after.substr(after.size() - 512), before.substr(0, 512));
  handle = Open(path, OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Read(handle, 1500, 1), data);
  EXPECT_EQ(Read(handle, 3, 1), SectorOf(3));
  DivuVov_Close(handle);
}

TEST_F(VhdTest, BlockTablesThatPointOutsideTheDataAreCorruption) {
  DynamicVhd base(2048);
  base.SetSector(0, SectorOf(0));
  base.SetSector(1500, SectorOf(1));
  std::string path = dir_ / "bat.vhd";
  WriteFile(path, base.Bytes());
  DiskHandle *handle = Open(path, OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  DivuVov_Close(handle);

  struct Case {
    const char *name;
    uint32_t block;
    uint32_t entry; /* sector */
  };
  uint64_t fileSectors = base.Bytes().size() / kSector;
  const Case cases[] = {
      {"past the end", 1, static_cast<uint32_t>(fileSectors + 10)},
      {"over the footer", 1, static_cast<uint32_t>(fileSectors - 2)},
      {"over the header", 1, 1},
      {"over the table", 1, 3},
  };
  for (const Case &c : cases) {
    DynamicVhd vhd = base;
    vhd.OverrideEntry(c.block, c.entry);
    std::string bytes = vhd.Bytes();
    WriteFile(path, bytes);
    LogCapture log;
    Open(path, 0, DIVUVOV_INVALIDDISK);
    EXPECT_TRUE(log.Saw("lies outside the data area")) << c.name;
    EXPECT_EQ(FileBytes(path), bytes) << c.name;
  }

  /* A table that would reach beyond the file, and one too short for the disk. */
  std::string huge = base.Bytes();
  PutBE32(&huge, 512 + 28, 0x40000000); /* max table entries */
  WriteFile(path, huge);
  {
    LogCapture log;
    Open(path, 0, DIVUVOV_INVALIDDISK);
    EXPECT_TRUE(log.Saw("does not lie between header and footer"));
  }
  DynamicVhd few = base;
  few.SetEntries(1);
  WriteFile(path, few.Bytes());
  {
    LogCapture log;
    Open(path, 0, DIVUVOV_INVALIDDISK);
    EXPECT_TRUE(log.Saw("do not cover"));
  }
}

TEST_F(VhdTest, AllocatedChunksFollowTheBitmaps) {
  DynamicVhd vhd(3072);
  vhd.SetSector(0, SectorOf(0));
  vhd.SetSector(300, SectorOf(1));
  vhd.AllocateBlock(2); /* allocated, no bit set */
  std::string path = dir_ / "chunks.vhd";
  WriteFile(path, vhd.Bytes());
  ExtentLineInfo info = {};
  info.access = 1;
  info.openFlags = 0x4;
  Extent *extent = nullptr;
  std::string line = "\"" + path + "\"";
  ASSERT_EQ(Code(vpcSparseExtentInterface.open(&info, line.c_str(), dir_.path().c_str(),
                                               sizeof(ExtentListNode), nullptr, &extent)),
            DIVUVOV_SUCCESS);
  BitVector *chunks = BitVector_Alloc(48);
  uint64_t out = 1;
  ASSERT_EQ(Code(extent->interface->getAllocatedChunks(extent, 64, 0, 3072, 0, chunks, &out)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(BitVector_Count(chunks), 2u);
  EXPECT_TRUE(BitVector_Test(chunks, 0));
  EXPECT_TRUE(BitVector_Test(chunks, 4)); /* sector 300 */
  BitVector_Free(chunks);

  /* A range that starts inside the disk counts from its own start. */
  chunks = BitVector_Alloc(4);
  ASSERT_EQ(Code(extent->interface->getAllocatedChunks(extent, 64, 256, 256, 0, chunks, &out)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(BitVector_Count(chunks), 1u);
  EXPECT_TRUE(BitVector_Test(chunks, 0));
  BitVector_Free(chunks);

  ExtentInfo *record = nullptr;
  ASSERT_EQ(Code(extent->interface->getInfo(extent, &record)), DIVUVOV_SUCCESS);
  EXPECT_EQ(record->typeId, 4u);
  EXPECT_EQ(record->numSectors, 3072u);
  EXPECT_EQ(record->grainSize, 128u);
  ExtentFreeInfo(record);
  EXPECT_EQ(Code(extent->interface->close(extent)), DIVUVOV_SUCCESS);
}

/*
 * Differencing disks.
 */

/* A parent with data in blocks 0 and 2, and a child that holds sectors of blocks 0 and 1. */
struct DifferencingPair {
  std::string parentPath;
  std::string childPath;
  std::string expected; /* what the child disk reads */
};

DifferencingPair MakePair(const TempDir &dir, const std::vector<Locator> &locators,
                          const std::string &parentName = "parent.vhd") {
  const uint64_t capacity = 3072;
  DynamicVhd parent(capacity);
  std::string expected(capacity * kSector, '\0');
  for (uint64_t sector : {0, 1, 2, 2100, 2101}) {
    parent.SetSector(sector, SectorOf(1000 + sector));
    expected.replace(sector * kSector, kSector, SectorOf(1000 + sector));
  }
  DynamicVhd child(capacity, kBlock512K, kDifferencing);
  child.SetParentName(parentName);
  for (const Locator &locator : locators) {
    child.AddLocator(locator);
  }
  for (uint64_t sector : {1, 1100}) {
    child.SetSector(sector, SectorOf(2000 + sector));
    expected.replace(sector * kSector, kSector, SectorOf(2000 + sector));
  }
  child.SetHiddenSector(2, SectorOf(7)); /* bit clear: the parent's sector shows */
  DifferencingPair pair{dir / "parent.vhd", dir / "child.vhd", expected};
  WriteFile(pair.parentPath, parent.Bytes());
  WriteFile(pair.childPath, child.Bytes());
  return pair;
}

TEST_F(VhdTest, ADifferencingDiskReadsItsParentWhereItHasNothing) {
  DifferencingPair pair = MakePair(dir_, {{kW2ru, Utf16("parent.vhd", false)}});
  std::string parentBefore = FileBytes(pair.parentPath);
  DiskHandle *handle = Open(pair.childPath, OPEN_PARENT);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(Read(handle, 0, 3072) == pair.expected);

  /* Writes land in the child: into its allocated block, a new block, and over the parent's. */
  std::string data = SectorOf(5) + SectorOf(6);
  ASSERT_EQ(Code(DivuVov_Write(handle, 2, 2, data.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_Write(handle, 2100, 1, data.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  /* Zeros that hide the parent's data are stored. */
  std::string zeros(kSector, '\0');
  ASSERT_EQ(Code(DivuVov_Write(handle, 2101, 1, zeros.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  pair.expected.replace(2 * kSector, data.size(), data);
  pair.expected.replace(2100 * kSector, kSector, data.substr(0, kSector));
  pair.expected.replace(2101 * kSector, kSector, zeros);
  EXPECT_TRUE(Read(handle, 0, 3072) == pair.expected);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  EXPECT_EQ(FileBytes(pair.parentPath), parentBefore);

  handle = Open(pair.childPath, OPEN_RDONLY | OPEN_PARENT);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(Read(handle, 0, 3072) == pair.expected);
  DivuVov_Close(handle);
}

/* A power cut after a growth may keep the file's new length, the new block's data and its table
 * entry but not the block's bitmap written over the old footer: the block then begins with the
 * disk's own footer, which no growth writes as a bitmap. The block reads as it did before the
 * growth (its parent's data), not by the footer's bits, and a write into it goes in. */
TEST_F(VhdTest, ABlockWhoseBitmapIsTheOldFooterReadsAsBeforeItsGrowth) {
  DifferencingPair pair = MakePair(dir_, {{kW2ru, Utf16("parent.vhd", false)}});
  /* The parent holds data all over block 1. */
  DynamicVhd parent(3072);
  std::string expected = pair.expected;
  for (uint64_t sector = 0; sector < 2048; sector++) {
    if (sector < 3 || sector >= 1024) {
      std::string data = sector < 3 ? SectorOf(1000 + sector) : SectorOf(sector);
      parent.SetSector(sector, data);
      if (sector >= 1024) {
        expected.replace(sector * kSector, kSector, data);
      }
    }
  }
  WriteFile(pair.parentPath, parent.Bytes());
  std::string child = FileBytes(pair.childPath);
  const std::string footer = child.substr(child.size() - kSector);
  /* Block 1 is the child's second block, its bitmap a sector behind block 0's bitmap and data. */
  const size_t blockBytes = kSector + kBlock512K;
  const size_t bitmapAt = child.size() - kSector - blockBytes;
  child.replace(bitmapAt, kSector, footer);
  WriteFile(pair.childPath, child);
  for (uint32_t flags : {OPEN_PARENT | OPEN_RDONLY, static_cast<uint32_t>(OPEN_PARENT)}) {
    DiskHandle *handle = Open(pair.childPath, flags);
    ASSERT_NE(handle, nullptr);
    std::string disk = Read(handle, 0, 3072);
    for (uint64_t sector = 1024; sector < 2048; sector++) {
      EXPECT_TRUE(disk.compare(sector * kSector, kSector, expected, sector * kSector, kSector) == 0)
          << "sector " << sector;
    }
    EXPECT_TRUE(disk.substr(0, kSector * 2) == expected.substr(0, kSector * 2));
    DivuVov_Close(handle);
  }
  DiskHandle *handle = Open(pair.childPath, OPEN_PARENT);
  ASSERT_NE(handle, nullptr);
  const std::string data = SectorOf(55);
  ASSERT_EQ(Code(DivuVov_Write(handle, 1030, 1, data.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  handle = Open(pair.childPath, OPEN_PARENT | OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Read(handle, 1030, 1), data);
  EXPECT_EQ(Read(handle, 1025, 1), SectorOf(1025));
  DivuVov_Close(handle);
}

TEST_F(VhdTest, TheParentIsFoundThroughItsLocators) {
  std::string absolute = dir_ / "parent.vhd";
  std::string windowsAbsolute = absolute;
  std::replace(windowsAbsolute.begin(), windowsAbsolute.end(), '/', '\\');
  struct Case {
    const char *name;
    std::vector<Locator> locators;
    std::string parentName;
    std::string hint;
  };
  const Case cases[] = {
      {"relative locator", {{kW2ru, Utf16("parent.vhd", false)}}, "other.vhd", absolute},
      {"absolute locator", {{kW2ku, Utf16(absolute, false)}}, "other.vhd", absolute},
      {"relative wins over absolute",
       {{kW2ku, Utf16("/nowhere/p.vhd", false)}, {kW2ru, Utf16("parent.vhd", false)}},
       "other.vhd",
       absolute},
      {"unicode name without locators", {}, "parent.vhd", "parent.vhd"},
      {"a locator that does not read ends the search",
       {{kW2ku, Utf16(absolute, false)},
        {kW2ru, Utf16("x.vhd", false), 3},
        {kW2ru, Utf16("other.vhd", false)}},
       "unused.vhd",
       absolute},
      {"locator past the file",
       {{kW2ru, Utf16("p.vhd", false), 0, true}},
       "parent.vhd",
       "parent.vhd"},
      {"a locator of zeros gives way to the name",
       {{kW2ru, std::string(24, '\0')}},
       "parent.vhd",
       "parent.vhd"},
      {"a locator over the block table gives way to the name",
       {{kW2ru, Utf16("p.vhd", false), 0, false, 1536}},
       "parent.vhd",
       "parent.vhd"},
      /* Locators written on Windows: backslashes separate directories. */
      {"relative locator with backslashes",
       {{kW2ru, Utf16(".\\parent.vhd", false)}},
       "other.vhd",
       absolute},
      {"relative locator into a subdirectory",
       {{kW2ru, Utf16("sub\\parent.vhd", false)}},
       "other.vhd",
       dir_ / "sub/parent.vhd"},
      {"absolute locator with backslashes",
       {{kW2ku, Utf16(windowsAbsolute, false)}},
       "other.vhd",
       absolute},
      {"a drive-letter absolute locator gives way to the relative one",
       {{kW2ku, Utf16("C:\\disks\\parent.vhd", false)}, {kW2ru, Utf16(".\\parent.vhd", false)}},
       "other.vhd",
       absolute},
      {"a drive-letter absolute locator alone gives way to the name",
       {{kW2ku, Utf16("C:\\disks\\other.vhd", false)}},
       "parent.vhd",
       "parent.vhd"},
      {"a share gives way to an earlier absolute locator",
       {{kW2ku, Utf16(absolute, false)}, {kW2ku, Utf16("\\\\server\\disks\\p.vhd", false)}},
       "other.vhd",
       absolute},
  };
  for (const Case &c : cases) {
    DifferencingPair pair = MakePair(dir_, c.locators, c.parentName);
    Descriptor *descriptor = nullptr;
    ASSERT_EQ(ParseDescriptor(pair.childPath, &descriptor), DIVUVOV_SUCCESS) << c.name;
    ASSERT_NE(descriptor->parentFileNameHint, nullptr) << c.name;
    EXPECT_EQ(std::string(descriptor->parentFileNameHint), c.hint) << c.name;
    EXPECT_EQ(descriptor->parentCID, 0u) << c.name;
    DescriptorFree(descriptor);
  }

  /* A child made on Windows opens over its parent and reads it. */
  DifferencingPair pair = MakePair(
      dir_, {{kW2ku, Utf16("C:\\vms\\parent.vhd", false)}, {kW2ru, Utf16(".\\parent.vhd", false)}},
      "C:\\vms\\parent.vhd");
  DiskHandle *handle = Open(pair.childPath, OPEN_RDONLY | OPEN_PARENT);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(Read(handle, 0, 3072) == pair.expected);
  DivuVov_Close(handle);
}

/* A locator whose data lies past the file's end, where the disk grows next: once a block is
 * grown there its bytes are guest data, never a parent's name, so the child opens over the same
 * parent after the growth as before it. */
TEST_F(VhdTest, ALocatorPastTheEndNamesNoParentOnceTheDiskGrowsThere) {
  const std::string lure = Utf16("nothere.vhd", false);
  /* The next block goes where the footer stands: its bitmap there, its data behind it. */
  const uint64_t dataAt = FileBytes(MakePair(dir_, {{kW2ru, lure}}).childPath).size();
  for (const uint64_t written : {uint64_t{2051}, uint64_t{2048}}) {
    SCOPED_TRACE(written == 2051 ? "a name written there" : "zeros there");
    DifferencingPair pair = MakePair(dir_, {{kW2ru, lure, 0, false, dataAt + 3 * kSector}});
    DiskHandle *handle = Open(pair.childPath, OPEN_PARENT);
    ASSERT_NE(handle, nullptr);
    std::string data = lure;
    data.resize(kSector, '\0');
    ASSERT_EQ(Code(DivuVov_Write(handle, written, 1, data.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    ASSERT_EQ(FileBytes(pair.childPath).substr(dataAt + 3 * kSector, lure.size()),
              written == 2051 ? lure : std::string(lure.size(), '\0'));
    pair.expected.replace(written * kSector, kSector, data);
    handle = Open(pair.childPath, OPEN_RDONLY | OPEN_PARENT);
    ASSERT_NE(handle, nullptr) << "the grown child no longer finds its parent";
    EXPECT_TRUE(Read(handle, 0, 3072) == pair.expected);
    DivuVov_Close(handle);
  }
}

TEST_F(VhdTest, AParentThatNamesAnotherHostOrAPluginIsRefused) {
  /* The undamaged start: a local parent opens. */
  DifferencingPair good = MakePair(dir_, {{kW2ru, Utf16("parent.vhd", false)}});
  DiskHandle *handle = Open(good.childPath, OPEN_RDONLY | OPEN_PARENT);
  ASSERT_NE(handle, nullptr);
  DivuVov_Close(handle);

  struct Case {
    const char *name;
    std::vector<Locator> locators;
    std::string parentName;
  };
  const Case cases[] = {
      {"relative locator", {{kW2ru, Utf16("user@host:/disk.vhd", false)}}, "parent.vhd"},
      {"absolute locator", {{kW2ku, Utf16("http://host/disk.vhd", false)}}, "parent.vhd"},
      {"unicode name", {}, "plugin://store/disk"},
  };
  for (const Case &c : cases) {
    DifferencingPair pair = MakePair(dir_, c.locators, c.parentName);
    LogCapture log;
    Open(pair.childPath, OPEN_RDONLY | OPEN_PARENT, DIVUVOV_INVALIDDISK);
    EXPECT_TRUE(log.Saw("is not a local file; refused.")) << c.name;
  }
}

TEST_F(VhdTest, ARelativePathOpensTheDiskItNames) {
  DynamicVhd vhd(1024);
  vhd.SetSector(4, SectorOf(4));
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0700), 0);
  WriteFile(dir_ / "sub/relative.vhd", vhd.Bytes());
  char *cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  DiskHandle *handle = nullptr;
  DivuVovError error = DivuVov_Open("sub/relative.vhd", OPEN_RDONLY, nullptr, &handle);
  std::string data;
  if (DivuVov_IsSuccess(error)) {
    data = Read(handle, 4, 1);
    DivuVov_Close(handle);
  }
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
  ASSERT_EQ(Code(error), DIVUVOV_SUCCESS);
  EXPECT_EQ(data, SectorOf(4));
}

/*
 * The model: random reads and writes against a reference in memory, with reopens.
 */

struct ModelCase {
  const char *name;
  uint32_t blockSize;
  bool differencing;
};

class VhdModelTest : public VhdTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(VhdModelTest, RandomReadsAndWritesMatchTheReference) {
  const ModelCase &model = GetParam();
  const uint64_t capacity = 16384; /* 8 MiB */
  std::mt19937_64 random(model.blockSize + model.differencing);
  std::string reference(capacity * kSector, '\0');
  std::string path = dir_ / "model.vhd";
  std::string parentPath = dir_ / "base.vhd";
  std::string parentBytes;
  if (model.differencing) {
    DynamicVhd parent(capacity, model.blockSize);
    for (int i = 0; i < 40; i++) {
      uint64_t sector = random() % capacity;
      std::string data = SectorOf(random());
      parent.SetSector(sector, data);
      reference.replace(sector * kSector, kSector, data);
    }
    parentBytes = parent.Bytes();
    WriteFile(parentPath, parentBytes);
    DynamicVhd child(capacity, model.blockSize, kDifferencing);
    child.SetParentName("base.vhd");
    child.AddLocator({kW2ru, Utf16("base.vhd", false)});
    WriteFile(path, child.Bytes());
  } else {
    WriteFile(path, DynamicVhd(capacity, model.blockSize).Bytes());
  }

  DiskHandle *handle = Open(path, OPEN_PARENT);
  ASSERT_NE(handle, nullptr);
  for (int step = 0; step < 400; step++) {
    if (step % 60 == 59) {
      ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
      handle = Open(path, OPEN_PARENT);
      ASSERT_NE(handle, nullptr);
    }
    uint64_t start = random() % capacity;
    uint64_t count = 1 + random() % 1200;
    if (count > capacity - start) {
      count = capacity - start;
    }
    std::string expected = reference.substr(start * kSector, count * kSector);
    if (random() % 2 == 0) {
      ASSERT_TRUE(Read(handle, start, count) == expected) << "step " << step;
      continue;
    }
    std::string data(count * kSector, '\0');
    uint64_t kind = random() % 4;
    for (size_t i = 0; i < data.size() && kind != 0; i += 8) {
      uint64_t value = random();
      memcpy(&data[i], &value, 8);
    }
    if (kind == 1 && count > 2) {
      /* Zeros in the middle of the data. */
      std::fill(data.begin() + kSector, data.end() - kSector, '\0');
    }
    ASSERT_EQ(Code(DivuVov_Write(handle, start, count, data.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS)
        << "step " << step;
    reference.replace(start * kSector, data.size(), data);
  }
  EXPECT_TRUE(Read(handle, 0, capacity) == reference);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  handle = Open(path, OPEN_RDONLY | OPEN_PARENT);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(Read(handle, 0, capacity) == reference);
  DivuVov_Close(handle);
  if (model.differencing) {
    EXPECT_EQ(FileBytes(parentPath), parentBytes);
  }
}

const ModelCase kModelCases[] = {
    {"Dynamic512K", kBlock512K, false},
    {"Dynamic2M", kBlock2M, false},
    {"DifferencingOverDynamic512K", kBlock512K, true},
    {"DifferencingOverDynamic2M", kBlock2M, true},
};

INSTANTIATE_TEST_SUITE_P(Kinds, VhdModelTest, ::testing::ValuesIn(kModelCases),
                         [](const ::testing::TestParamInfo<ModelCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
