/*
 * Checks how FsUtil reads partition tables and NTFS allocation from disk images held in memory. A
 * volume is formatted and filled by the ntfs-3g tools, copied into a byte vector and parsed
 * through MemReader, and the bitmap, runs and sector answers are compared with the tools' own
 * bitmap, the written bytes or another reading. Some tests first change chosen bytes of the
 * vector, at offsets worked out here without FsUtil. Partition pointers borrow from their list, so
 * the ListPtr must outlive them. The last test writes its table by hand and needs no tools.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "endianness.h"
#include "fsUtil.h"
#include "ntfsFixture.h"

namespace {

using ntfstest::MemReader;
using ntfstest::NtfsVolume;
using ntfstest::SeedBytes;

struct ListDeleter {
  void operator()(FsUtilPartition *list) const { FsUtil_FreePartitionList(list); }
};
using ListPtr = std::unique_ptr<FsUtilPartition, ListDeleter>;

// Look-ups hand runs back through a raw out parameter; wrapping them at once keeps a later ASSERT,
// which returns from the test, from skipping the release.
struct RunsDeleter {
  void operator()(FsUtilRunList *runs) const { FsUtil_FreeRunList(runs); }
};
using RunsPtr = std::unique_ptr<FsUtilRunList, RunsDeleter>;

ListPtr Read(std::vector<uint8_t> &image, bool removePageFile = true) {
  FsUtilPartition *list = nullptr;
  // The vector's address is the disk handle that MemReader casts back. EXPECT is used because
  // ASSERT cannot return from a function with a result.
  EXPECT_TRUE(FsUtil_GetPartitionInfoEx(MemReader, &image, removePageFile, &list));
  return ListPtr(list);
}

/* The one NTFS partition of a list. */
const FsUtilPartition *Ntfs(const ListPtr &list) {
  for (const FsUtilPartition *p = list.get(); p != nullptr; p = p->next) {
    // The type comes from the table entry alone, so a match does not mean the file system was
    // readable: its bitmap may still be null.
    if (FsUtil_PartitionType(p) == 7) {
      return p;
    }
  }
  return nullptr;
}

/* The bytes of a file read through its runs. */
std::string ReadRuns(const std::vector<uint8_t> &image, const FsUtilPartition *p,
                     const FsUtilRunList *runs, size_t length) {
  const uint64_t clusterBytes = p->boot.sectorsPerCluster * 512ULL;
  std::string bytes;
  for (const FsUtilRun *run = runs->first; run != nullptr; run = run->next) {
    // A run's cluster number counts from the partition start, not the disk start. With start 2048,
    // 8 sectors per cluster and lcn 100, the sector is 2048 + 800 = 2848 and the byte offset
    // 1458176.
    const uint64_t offset = (FsUtil_PartitionStart(p) + run->lcn * p->boot.sectorsPerCluster) * 512;
    bytes.append(reinterpret_cast<const char *>(image.data() + offset), run->length * clusterBytes);
  }
  // Runs cover whole clusters: 300000 bytes occupy 74 clusters of 4096, or 303104 bytes, and the
  // slack is cut off. Runs that are too short stay short, so the comparison with the written bytes
  // fails.
  bytes.resize(std::min(bytes.size(), length));
  return bytes;
}

// Expands runs to one number per cluster, relative to the volume: lcn 100 with length 3 gives 100,
// 101, 102.
std::vector<uint64_t> Clusters(const FsUtilRunList *runs) {
  std::vector<uint64_t> clusters;
  for (const FsUtilRun *run = runs->first; run != nullptr; run = run->next) {
    for (uint64_t c = run->lcn; c < run->lcn + run->length; c++) {
      clusters.push_back(c);
    }
  }
  return clusters;
}

bool Bit(const FsUtilPartition *p, uint64_t cluster) {
  // A set bit means in use, lowest bit first: cluster 10 is bit 2 of byte 1. A cluster past the
  // bitmap reads as clear.
  return cluster / 8 < p->bitmapLength && ((p->bitmap[cluster / 8] >> (cluster % 8)) & 1) != 0;
}

/* Where file record n of the image's volume starts (the MFT of a fresh volume is contiguous). */
size_t RecordOffset(const std::vector<uint8_t> &image, uint32_t start, uint64_t n) {
  const uint8_t *boot = image.data() + start * 512ULL;
  const uint64_t spc = boot[0x0D];
  // The size byte is signed: a negative value is a power of two in bytes, so 0xF6 is -10 and gives
  // 1024, while a positive one counts clusters.
  const int8_t perRecord = static_cast<int8_t>(boot[0x40]);
  const uint64_t recordSize = perRecord < 0 ? 1ULL << -perRecord : perRecord * spc * 512;
  // The MFT's first cluster is stored at 0x30. If it were 4, with start 2048 and 8 sectors per
  // cluster, record 6 would lie at (2048 + 32) * 512 + 6 * 1024 = 1071104.
  return (start + Endian_LoadLE64(boot + 0x30) * spc) * 512 + n * recordSize;
}

/* Offset of the first attribute of type in the record at offset. */
size_t AttributeOffset(const std::vector<uint8_t> &image, size_t record, uint32_t type) {
  // The record header holds the first attribute's offset at byte 20, and each attribute its own
  // length at byte 4. The walk ends only at a match, so the record must be intact and hold the
  // type asked for.
  size_t pos = record + Endian_LoadLE16(image.data() + record + 20);
  while (Endian_LoadLE32(image.data() + pos) != type) {
    pos += Endian_LoadLE32(image.data() + pos + 4);
  }
  return pos;
}

class NtfsTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so a machine without the tools
  // reports these tests as skipped, not failed.
  void SetUp() override {
    std::string missing = ntfstest::MissingTool();
    if (!missing.empty()) {
      GTEST_SKIP() << "the ntfs-3g tool " << missing << " is not installed";
    }
  }
};

// The start and size are in 512-byte sectors, while the cluster size is in bytes.
struct VolumeCase {
  const char *name;
  uint32_t start;
  uint64_t sectors;
  uint32_t clusterBytes;
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second testing::Test
// base beside the one from NtfsTest.
class NtfsVolumeTest : public NtfsTest, public ::testing::WithParamInterface<VolumeCase> {};

// Files written and one emptied: the bitmap is the volume's own, the kept files read back through
// their runs and are in use, the emptied file's clusters are free.
TEST_P(NtfsVolumeTest, BitmapMatchesTheVolumeAndFilesStayInUse) {
  const VolumeCase &c = GetParam();
  NtfsVolume volume(c.start, c.sectors, c.clusterBytes);
  ASSERT_TRUE(volume.Make());
  const std::string kept = SeedBytes(1, 300000);
  const std::string gone = SeedBytes(2, 900000);
  ASSERT_TRUE(volume.Write("kept.bin", kept));
  ASSERT_TRUE(volume.Write("gone.bin", gone));

  // The runs of gone.bin have to be taken from an image made before it is emptied, because they
  // are the record of which clusters it held.
  std::vector<uint8_t> before = volume.Image();
  ListPtr beforeList = Read(before);
  const FsUtilPartition *bp = Ntfs(beforeList);
  ASSERT_NE(bp, nullptr);
  FsUtilRunList *goneRuns = nullptr;
  ASSERT_EQ(FsUtil_GetFileBlocks(MemReader, &before, bp, "gone.bin", &goneRuns), FSUTIL_OK);
  RunsPtr goneOwner(goneRuns);
  EXPECT_EQ(ReadRuns(before, bp, goneRuns, gone.size()), gone);
  // Without this, the later check for freed clusters could pass on clusters that were never marked
  // in use.
  for (uint64_t cluster : Clusters(goneRuns)) {
    ASSERT_TRUE(Bit(bp, cluster));
  }

  ASSERT_TRUE(volume.Empty("gone.bin"));
  std::vector<uint8_t> image = volume.Image();
  ListPtr list = Read(image);
  const FsUtilPartition *p = Ntfs(list);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->bitmap, nullptr);
  EXPECT_EQ(p->mftRecordSize, 1024u);
  EXPECT_EQ(p->boot.sectorsPerCluster * 512u, c.clusterBytes);

  const std::string own = volume.ToolBitmap();
  ASSERT_FALSE(own.empty());
  // The parsed bitmap may be longer than the tool's, but not shorter, since the next comparison
  // reads own.size() bytes from it. Surplus bytes must be zero.
  ASSERT_GE(p->bitmapLength, own.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(p->bitmap), own.size()), own);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(p->bitmap) + own.size(),
                        p->bitmapLength - own.size()),
            std::string(p->bitmapLength - own.size(), '\0'));

  // The file was written as kept.bin; asking in upper case checks that the look-up ignores case.
  FsUtilRunList *keptRuns = nullptr;
  ASSERT_EQ(FsUtil_GetFileBlocks(MemReader, &image, p, "KEPT.BIN", &keptRuns), FSUTIL_OK);
  RunsPtr keptOwner(keptRuns);
  EXPECT_EQ(ReadRuns(image, p, keptRuns, kept.size()), kept);
  const uint32_t spc = p->boot.sectorsPerCluster;
  for (uint64_t cluster : Clusters(keptRuns)) {
    // The allocation calls take disk sectors, so the partition start is added. On mid4k, cluster
    // 10 covers sectors 2048 + 80 = 2128 to 2135; the first goes to one call and the last to the
    // other, covering both edges.
    const uint64_t sector = c.start + cluster * spc;
    ASSERT_TRUE(FsUtil_IsChildDiskSectorAllocated(list.get(), sector));
    ASSERT_TRUE(FsUtil_IsParentDiskSectorAllocated(list.get(), sector + spc - 1));
  }
  size_t freed = 0;
  // The old runs are checked against the new list. Emptying the file is the only change between
  // the two images, so nothing has reused its clusters.
  for (uint64_t cluster : Clusters(goneRuns)) {
    freed += FsUtil_IsChildDiskSectorAllocated(list.get(), c.start + cluster * spc) ? 0 : 1;
  }
  EXPECT_EQ(freed, Clusters(goneRuns).size());

  FsUtilRunList *none = nullptr;
  EXPECT_EQ(FsUtil_GetFileBlocks(MemReader, &image, p, "absent.bin", &none), FSUTIL_NOT_FOUND);
  EXPECT_EQ(none, nullptr);

  // The table, the gap before the partition and the tail after it are in use.
  EXPECT_TRUE(FsUtil_IsChildDiskSectorAllocated(list.get(), 0));
  EXPECT_TRUE(FsUtil_IsChildDiskSectorAllocated(list.get(), 1));
  EXPECT_TRUE(FsUtil_IsChildDiskSectorAllocated(list.get(), c.start - 1));
  // Image() appends 64 sectors after the volume. For small512 the first of them is 63 + 8192 =
  // 8255, inside the image but in no partition.
  EXPECT_TRUE(FsUtil_IsChildDiskSectorAllocated(list.get(), c.start + c.sectors));
  EXPECT_TRUE(FsUtil_IsChildDiskSectorAllocated(list.get(), 1ULL << 32));
}

// The volumes are 4, 16 and 32 MiB with 1, 8 and 128 sectors per cluster, and small512 starts at a
// sector that is not a multiple of 8.
INSTANTIATE_TEST_SUITE_P(Sizes, NtfsVolumeTest,
                         ::testing::Values(VolumeCase{"small512", 63, 8192, 512},
                                           VolumeCase{"mid4k", 2048, 32768, 4096},
                                           VolumeCase{"big64k", 2048, 65536, 65536}),
                         [](const auto &info) { return std::string(info.param.name); });

// The page file's clusters count as free only when asked, and only the file of that exact name.
TEST_F(NtfsTest, PageFileRemoval) {
  struct Case {
    const char *name;
    const char *fileName;
    bool removed;
  } cases[] = {{"pagefile", "pagefile.sys", true},
               {"upperCase", "PAGEFILE.SYS", true},
               {"longerName", "pagefile.sys.old", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NtfsVolume volume(2048, 32768, 4096);
    ASSERT_TRUE(volume.Make());
    ASSERT_TRUE(volume.Write(c.fileName, SeedBytes(7, 400000)));
    ASSERT_TRUE(volume.Write("other.bin", SeedBytes(8, 100000)));
    std::vector<uint8_t> image = volume.Image();
    // Both lists come from the same image, so any differing bit is due to the page file flag
    // alone.
    ListPtr kept = Read(image, false);
    ListPtr removed = Read(image, true);
    const FsUtilPartition *k = Ntfs(kept);
    const FsUtilPartition *r = Ntfs(removed);
    ASSERT_NE(k->bitmap, nullptr);
    ASSERT_NE(r->bitmap, nullptr);
    FsUtilRunList *runs = nullptr;
    ASSERT_EQ(FsUtil_GetFileBlocks(MemReader, &image, k, c.fileName, &runs), FSUTIL_OK);
    RunsPtr owner(runs);
    size_t differing = 0;
    // Every bit is compared, not just the file's own: a differing count equal to the file's
    // clusters, all of them flipped from set to clear, shows that nothing else changed. The 400000
    // bytes need 98 clusters of 4096.
    for (uint64_t i = 0; i < k->bitmapLength * 8; i++) {
      differing += Bit(k, i) != Bit(r, i) ? 1 : 0;
    }
    if (c.removed) {
      EXPECT_EQ(differing, Clusters(runs).size());
      for (uint64_t cluster : Clusters(runs)) {
        EXPECT_TRUE(Bit(k, cluster));
        EXPECT_FALSE(Bit(r, cluster));
      }
    } else {
      EXPECT_EQ(differing, 0u);
    }
  }
}

// Damaged structures: the partition gets no bitmap (all of it in use), or the look-up fails with
// its code; nothing is read outside the image (the sanitizers watch).
TEST_F(NtfsTest, DamagedStructuresLeaveThePartitionInUse) {
  NtfsVolume volume(2048, 32768, 4096);
  ASSERT_TRUE(volume.Make());
  ASSERT_TRUE(volume.Write("file.bin", SeedBytes(9, 200000)));
  const std::vector<uint8_t> good = volume.Image();
  // All offsets are taken from the undamaged image, as the walk through attributes relies on valid
  // lengths. Record 0 describes the MFT, 3 the volume and 6 the bitmap.
  const size_t boot = 2048 * 512;
  const size_t rec3 = RecordOffset(good, 2048, 3);
  const size_t rec6 = RecordOffset(good, 2048, 6);
  const size_t rec0 = RecordOffset(good, 2048, 0);
  const size_t data6 = AttributeOffset(good, rec6, 0x80);
  // A non-resident attribute keeps the offset of its run list at byte 32; a resident one, such as
  // the volume information below, keeps its value's offset at byte 20.
  const size_t runs6 = data6 + Endian_LoadLE16(good.data() + data6 + 32);
  const size_t vol3 = AttributeOffset(good, rec3, 0x70);
  const size_t volValue = vol3 + Endian_LoadLE16(good.data() + vol3 + 20);

  struct Case {
    const char *name;
    // Pairs of image offset and new byte. For runBeyondVolume, header 0x41 announces one length
    // byte and four offset bytes, which become 0x7FFFFFFF on a volume of 4096 clusters. For
    // runNegative, 0x11 makes 0x80 a one-byte offset of -128. For attributeLengthHuge, byte 6 is
    // the third length byte and puts the length at 65536 or more in a 1024-byte record.
    std::vector<std::pair<size_t, uint8_t>> bytes;
    bool bitmap;
  } cases[] = {
      {"intact", {}, true},
      {"bytesPerSector4096", {{boot + 0x0B, 0x00}, {boot + 0x0C, 0x10}}, false},
      {"oemId", {{boot + 3, 'X'}}, false},
      {"endMarker", {{boot + 510, 0}}, false},
      {"mediaDescriptor", {{boot + 0x15, 0xF0}}, false},
      {"zeroFields", {{boot + 0x11, 1}}, false},
      {"sectorsPerClusterZero", {{boot + 0x0D, 0}}, false},
      {"sectorsPerClusterOdd", {{boot + 0x0D, 3}}, false},
      {"recordSizeHuge", {{boot + 0x40, 0x80}}, false},
      {"recordSizeTiny", {{boot + 0x40, 0xF8}}, false},
      {"mftBeyondVolume", {{boot + 0x33, 0x01}}, false},
      {"mftMagic", {{rec0, 'X'}}, false},
      {"fixupMismatch", {{rec6 + 510, 0xEE}}, false},
      {"fixupArrayOutside", {{rec6 + 4, 0xFE}, {rec6 + 5, 0x03}}, false},
      {"runWithoutOffset", {{runs6, 0x01}}, false},
      {"runBeyondVolume",
       {{runs6, 0x41}, {runs6 + 2, 0xFF}, {runs6 + 3, 0xFF}, {runs6 + 4, 0xFF}, {runs6 + 5, 0x7F}},
       false},
      {"runNegative", {{runs6, 0x11}, {runs6 + 2, 0x80}}, false},
      {"attributeLengthHuge", {{data6 + 6, 0x01}}, false},
      {"version12", {{volValue + 8, 1}, {volValue + 9, 2}}, false},
      {"version21", {{volValue + 8, 2}, {volValue + 9, 1}}, true},
      {"version30", {{volValue + 8, 3}, {volValue + 9, 0}}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so damage does not add up.
    std::vector<uint8_t> image = good;
    for (const auto &[offset, value] : c.bytes) {
      image[offset] = value;
    }
    ListPtr list = Read(image);
    const FsUtilPartition *p = Ntfs(list);
    // The table entry is untouched in every case, so the partition must stay listed even when its
    // bitmap is missing.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->bitmap != nullptr, c.bitmap);
    if (!c.bitmap) {
      // A step of 97 samples 338 sectors and, being odd, falls on different positions within the
      // 8-sector clusters.
      for (uint64_t sector = 2048; sector < 2048 + 32768; sector += 97) {
        ASSERT_TRUE(FsUtil_IsChildDiskSectorAllocated(list.get(), sector));
      }
    }
  }
}

TEST_F(NtfsTest, RecordLookUpCodes) {
  NtfsVolume volume(2048, 32768, 4096);
  ASSERT_TRUE(volume.Make());
  std::vector<uint8_t> image = volume.Image();
  const size_t rec6 = RecordOffset(image, 2048, 6);
  // XOR with a nonzero value changes the byte whatever it held, so the mismatch is certain.
  image[rec6 + 1022] ^= 0x5A;  // the last sector's update-sequence word
  ListPtr list = Read(image, false);
  const FsUtilPartition *p = Ntfs(list);
  ASSERT_NE(p, nullptr);
  uint8_t *record = nullptr;
  EXPECT_EQ(FsUtil_GetMftEntry(MemReader, &image, p, 6, &record), FSUTIL_FIXUP_FAILED);
  // Record 5 is undamaged, so it still loads. The caller owns the returned buffer and releases it
  // with free().
  ASSERT_EQ(FsUtil_GetMftEntry(MemReader, &image, p, 5, &record), FSUTIL_OK);
  EXPECT_EQ(memcmp(record, "FILE", 4), 0);
  free(record);
  // Far beyond the MFT, and a partition that is not NTFS.
  EXPECT_EQ(FsUtil_GetMftEntry(MemReader, &image, p, 1ULL << 40, &record), FSUTIL_BAD_VOLUME);
  FsUtilPartition other{};
  other.entry[4] = 0x83;
  EXPECT_EQ(FsUtil_GetMftEntry(MemReader, &image, &other, 0, &record), FSUTIL_BAD_VOLUME);
}

// A run header 0x31 (one length byte, three offset bytes) reads the same runs.
TEST_F(NtfsTest, RunWithThreeByteOffset) {
  NtfsVolume volume(2048, 32768, 4096);
  ASSERT_TRUE(volume.Make());
  std::vector<uint8_t> image = volume.Image();
  ListPtr original = Read(image, false);
  const std::string bitmap(reinterpret_cast<const char *>(Ntfs(original)->bitmap),
                           Ntfs(original)->bitmapLength);
  const size_t rec6 = RecordOffset(image, 2048, 6);
  const size_t data6 = AttributeOffset(image, rec6, 0x80);
  uint8_t *run = image.data() + data6 + Endian_LoadLE16(image.data() + data6 + 32);
  // The header's low half counts length bytes and its high half offset bytes: 0x21 means one and
  // two.
  const uint32_t lenBytes = run[0] & 0xF;
  const uint32_t lcnBytes = run[0] >> 4;
  // A zero byte ends the run list; a second run here would be overwritten by the rewrite below.
  ASSERT_EQ(run[1 + lenBytes + lcnBytes], 0) << "one run expected";
  uint64_t length = 0;
  uint64_t lcn = 0;
  for (uint32_t i = 0; i < lenBytes; i++) length |= uint64_t{run[1 + i]} << (8 * i);
  for (uint32_t i = 0; i < lcnBytes; i++) lcn |= uint64_t{run[1 + lenBytes + i]} << (8 * i);
  // Run lengths are signed, so a single byte holds at most 127.
  ASSERT_LT(length, 128u);
  // The same run with a wider offset: 21 01 04 01 00, one cluster at 260, becomes 31 01 04 01 00
  // 00. The volume has 4096 clusters, so the top offset byte is 0 and the offset stays positive.
  const uint8_t rewritten[] = {0x31,
                               static_cast<uint8_t>(length),
                               static_cast<uint8_t>(lcn),
                               static_cast<uint8_t>(lcn >> 8),
                               static_cast<uint8_t>(lcn >> 16),
                               0};
  memcpy(run, rewritten, sizeof rewritten);
  ListPtr list = Read(image, false);
  ASSERT_NE(Ntfs(list)->bitmap, nullptr);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char *>(Ntfs(list)->bitmap), Ntfs(list)->bitmapLength),
      bitmap);
}

TEST(FsUtilTable, PartitionsSortedAndNonNtfsInUse) {
  std::vector<uint8_t> image(4096 * 512, 0);
  auto put = [&](int slot, uint8_t type, uint32_t start, uint32_t length) {
    // The table starts at byte 446 with 16 bytes per entry, so slot 3 is at 494. No 0x55 0xAA
    // signature is written, and the parse is still expected to succeed.
    uint8_t *entry = image.data() + 0x1BE + 16 * slot;
    entry[4] = type;
    Endian_StoreLE32(entry + 8, start);
    Endian_StoreLE32(entry + 12, length);
  };
  // Slots are filled out of disk order and slot 2 stays empty, so the list must be sorted by start
  // and leave the empty slot out.
  put(0, 0x83, 3000, 100);
  put(1, 0x07, 100, 200);  // says NTFS, holds nothing
  put(3, 0x0C, 1000, 50);
  FsUtilPartition *list = nullptr;
  ASSERT_TRUE(FsUtil_GetPartitionInfo(MemReader, &image, &list));
  ListPtr owner(list);
  std::vector<uint32_t> starts;
  for (const FsUtilPartition *p = list; p != nullptr; p = p->next) {
    starts.push_back(FsUtil_PartitionStart(p));
    EXPECT_EQ(p->bitmap, nullptr);
  }
  EXPECT_EQ(starts, (std::vector<uint32_t>{100, 1000, 3000}));
  // Sector 150 lies in the partition at 100 to 299, which has no bitmap and so counts as fully
  // used. A null list gives the same answer.
  EXPECT_TRUE(FsUtil_IsChildDiskSectorAllocated(list, 150));
  EXPECT_TRUE(FsUtil_IsChildDiskSectorAllocated(nullptr, 150));

  std::vector<uint8_t> empty;
  // An empty image has no sector 0, so MemReader refuses the read. The null disk must be rejected
  // before any read, because MemReader dereferences it.
  EXPECT_FALSE(FsUtil_GetPartitionInfo(MemReader, &empty, &list));
  EXPECT_FALSE(FsUtil_GetPartitionInfo(MemReader, nullptr, &list));
  EXPECT_FALSE(FsUtil_GetPartitionInfo(MemReader, &image, nullptr));
}

}  // namespace
