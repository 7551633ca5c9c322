/*
 * Shrinking and defragmenting a fixture VM's disks: a disk holding an NTFS volume (made with
 * mkntfs, files written and one emptied) gives back exactly the chunks its file system leaves
 * unused and its files still read back; maps kept in state files drive the shrink and are cleared
 * afterwards; the estimate; a stop from the progress callback; shrinks cut short by a file-size
 * limit; defragmenting over and under the threshold; the entry list.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "checkpointDumper.h"
#include "diskCreateTestSupport.h"
#include "fsUtil.h"
#include "ntfsFixture.h"
#include "snapshotShrinkInt.h"
#include "snapshotStateInt.h"
#include "snapshotTestSupport.h"
#include "snapshotVmTest.h"

namespace {

using ntfstest::NtfsVolume;
using ntfstest::SeedBytes;

constexpr uint64_t kGrain = 128; /* sectors of a grain of the sparse disks made here */

std::string Word(uint32_t value) {
  return std::string(reinterpret_cast<const char *>(&value), 4);
}

/* Writes bytes into a new sparse disk at path, every sector (all grains allocated). */
void WriteSparseDisk(const std::string &path, const std::vector<uint8_t> &image) {
  const uint64_t sectors = image.size() / 512;
  ASSERT_TRUE(
      DivuVov_IsSuccess(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, sectors)));
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(path.c_str(), 0, nullptr, &handle)));
  for (uint64_t at = 0; at < sectors; at += 2048) {
    const uint64_t count = std::min<uint64_t>(2048, sectors - at);
    ASSERT_TRUE(DivuVov_IsSuccess(
        DivuVov_Write(handle, at, count, image.data() + at * 512, nullptr, nullptr)));
  }
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
}

/* count sectors from start of the disk at path ("" when it does not open or read). */
std::string ReadDisk(const std::string &path, uint64_t start, uint64_t count) {
  DiskHandle *handle = nullptr;
  if (DivuVov_IsFailure(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle))) {
    return "";
  }
  std::string bytes(count * 512, '\0');
  bool ok = DivuVov_IsSuccess(DivuVov_Read(handle, start, count, bytes.data(), nullptr, nullptr));
  DivuVov_Close(handle);
  return ok ? bytes : "";
}

/* The allocated grains of the disk at path, one bit each; empty when it cannot tell. */
std::vector<bool> Allocated(const std::string &path) {
  std::vector<bool> grains;
  DiskHandle *handle = nullptr;
  if (DivuVov_IsFailure(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle))) {
    return grains;
  }
  uint64_t chunkSize = 0;
  BitVector *chunks = nullptr;
  if (DivuVov_IsSuccess(DivuVov_GetAllocatedSectorChunks(handle, 0, 1, &chunkSize, &chunks)) &&
      chunkSize == kGrain) {
    for (uint32_t i = 0; i < chunks->numBits; i++) {
      grains.push_back(BitVector_Test(chunks, i));
    }
  }
  BitVector_Free(chunks);
  DivuVov_Close(handle);
  return grains;
}

uint64_t FileSize(const std::string &path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

class SnapshotShrinkTest : public SnapshotVmTest {
 protected:
  void WriteVm(const Keys &config, const Keys &database) {
    configPath_ = dir_.WriteKeys("vm/vm.zox", config);
    dir_.WriteKeys("vm/vm.quen", database);
  }
  /* Snapshot uid (number) with state, its one disk on scsi0:0. */
  static Keys Snapshot(int number, int uid, const std::string &disk) {
    std::string prefix = "snapshot" + std::to_string(number) + ".";
    return {{prefix + "uid", std::to_string(uid)},
            {prefix + "parent", "0"},
            {prefix + "filename", "vm-Snapshot" + std::to_string(uid) + ".tavo"},
            {prefix + "type", "1"},
            {prefix + "numDisks", "1"},
            {prefix + "disk0.fileName", disk},
            {prefix + "disk0.node", "scsi0:0"}};
  }
  /* A state file with a screenshot and the allocation map of scsi0:0. */
  /* compressed: the map block is stored compressed (it must then be above 10000 bytes). */
  void WriteState(int uid, uint32_t kbPerBit, const std::string &bitmap, bool compressed = false) {
    const std::string path = In("vm-Snapshot" + std::to_string(uid) + ".tavo");
    std::unique_ptr<Dumper, void (*)(Dumper *)> dumper(Dumper_Create(), Dumper_Free);
    std::string image = "screenshot-" + std::to_string(uid);
    auto block = [&](const char *name, const std::string &data) {
      return Dumper_BeginBlock(dumper.get(), name, -1, -1, 0, data.size(), compressed) &&
             Dumper_WriteBlockData(dumper.get(), data.data(), data.size()) &&
             Dumper_EndBlock(dumper.get());
    };
    std::string version = Word(1);
    std::string kb = Word(kbPerBit);
    std::string length = Word(static_cast<uint32_t>(bitmap.size()));
    ASSERT_TRUE(Dumper_BeginSave(dumper.get(), 2, path.c_str(), compressed ? 6 : 0, 9) &&
                Dumper_BeginGroup(dumper.get(), "MKSZOX") && block("imageData", image) &&
                Dumper_EndGroup(dumper.get()) && Dumper_BeginGroup(dumper.get(), "scsi0:0") &&
                Dumper_WriteItem(dumper.get(), "allocMapVersion", -1, -1, version.data(), 4) &&
                Dumper_WriteItem(dumper.get(), "allocMapKbPerBit", -1, -1, kb.data(), 4) &&
                Dumper_WriteItem(dumper.get(), "allocMapLength", -1, -1, length.data(), 4) &&
                block("allocMap", bitmap) && Dumper_EndGroup(dumper.get()) &&
                Dumper_EndSave(dumper.get(), 2));
  }
  /* The allocation map snapshot uid's state file now keeps for path ("" when none). */
  std::string StoredMap(int uid, const std::string &path) {
    SnapshotConfigInfo *info = nullptr;
    std::string bitmap;
    if (!SnapshotFailed(SnapshotConfigInfoGet(configPath_.c_str(), nullptr, nullptr,
                                              SNAPSHOT_LOCK_NONE, &info))) {
      SnapshotAllocMap map{};
      if (!SnapshotFailed(SnapshotGetAllocMapForDisk(info, uid, path.c_str(), &map)) &&
          map.bitmap != nullptr) {
        bitmap.assign(reinterpret_cast<char *>(map.bitmap), map.length);
      }
      Snapshot_FreeAllocMap(&map);
    }
    SnapshotConfigInfoRelease(info);
    return bitmap;
  }
  /* A sparse disk of 16 grains, grain g filled with the byte 'a' + g. */
  std::string PatternDisk(const std::string &name) {
    std::vector<uint8_t> bytes(16 * kGrain * 512);
    for (size_t i = 0; i < bytes.size(); i++) {
      bytes[i] = static_cast<uint8_t>('a' + i / (kGrain * 512));
    }
    WriteSparseDisk(In(name), bytes);
    return In(name);
  }
  uint64_t Estimate() {
    uint64_t bytes = ~0ULL;
    EXPECT_EQ(Snapshot_EstimateShrink(configPath_.c_str(), nullptr, nullptr, &bytes).kind,
              SNAPSHOT_ERROR_SUCCESS);
    return bytes;
  }

  std::string configPath_;
};

/* An NTFS volume behind an MBR entry, a file kept and a file emptied, inside vm/disk.plax. */
class NtfsShrinkTest : public SnapshotShrinkTest {
 protected:
  void SetUp() override {
    SnapshotShrinkTest::SetUp();
    std::string missing = ntfstest::MissingTool();
    if (!missing.empty()) {
      GTEST_SKIP() << "the ntfs-3g tool " << missing << " is not installed";
    }
    volume_ = std::make_unique<NtfsVolume>(2048, 32768, 4096);
    ASSERT_TRUE(volume_->Make());
    ASSERT_TRUE(volume_->Write("kept.bin", SeedBytes(1, 600000)));
    ASSERT_TRUE(volume_->Write("gone.bin", SeedBytes(2, 3000000)));
    ASSERT_TRUE(volume_->Empty("gone.bin"));
    image_ = volume_->Image(300);
    WriteVm(OneDiskConfig("disk.plax"), {{"snapshot.numSnapshots", "0"}});
  }
  std::string Disk() const { return In("disk.plax"); }
  /* The kept file as the volume inside the disk now holds it ("" when it cannot be read). */
  std::string KeptFile() {
    std::string part = ReadDisk(Disk(), volume_->start(), volume_->sectors());
    if (part.empty()) {
      return "";
    }
    const std::string partPath = dir_ / "part.img";
    const std::string out = dir_ / "kept.out";
    WriteFile(partPath, part);
    if (!ntfstest::RunTool({"ntfscat", partPath, "kept.bin"}, out)) {
      return "";
    }
    return ntfstest::ReadAll(out);
  }

  std::unique_ptr<NtfsVolume> volume_;
  std::vector<uint8_t> image_;
};

TEST_F(NtfsShrinkTest, GivesBackTheChunksTheFileSystemLeavesUnused) {
  WriteSparseDisk(Disk(), image_);
  const std::vector<bool> before = Allocated(Disk());
  ASSERT_FALSE(before.empty());
  uint32_t kbPerBit = 0;
  BitVector *unused = FsUtil_GetUnusedChunks(Disk().c_str(), nullptr, &kbPerBit);
  ASSERT_NE(unused, nullptr);
  ASSERT_EQ(kbPerBit * 2, kGrain);
  const uint32_t unusedCount = BitVector_Count(unused);
  ASSERT_GE(uint64_t{unusedCount} * kbPerBit * 1024, 2000000u);

  EXPECT_EQ(Estimate(), uint64_t{unusedCount} * kbPerBit * 1024);
  const uint64_t sizeBefore = FileSize(Disk());
  std::vector<int> percents;
  auto progress = [](void *data, int percent) {
    static_cast<std::vector<int> *>(data)->push_back(percent);
    return true;
  };
  ASSERT_EQ(Snapshot_Shrink(configPath_.c_str(), nullptr, nullptr, progress, &percents).kind,
            SNAPSHOT_ERROR_SUCCESS);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);

  /* Exactly the unused chunks went, the file got smaller, and the files read back. */
  const std::vector<bool> after = Allocated(Disk());
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); i++) {
    const bool wasUnused = i < unused->numBits && BitVector_Test(unused, static_cast<uint32_t>(i));
    EXPECT_EQ(after[i], before[i] && !wasUnused) << "grain " << i;
  }
  BitVector_Free(unused);
  EXPECT_LE(FileSize(Disk()) + 2000000u, sizeBefore);
  EXPECT_EQ(KeptFile(), SeedBytes(1, 600000));
  EXPECT_EQ(Estimate(), 0u);
}

TEST_F(NtfsShrinkTest, AShrinkCutShortLeavesTheDiskWithItsData) {
  for (uint64_t limit : {uint64_t{200} * 1024, uint64_t{2} << 20, uint64_t{3} << 20}) {
    SCOPED_TRACE(limit);
    std::filesystem::remove(Disk());
    WriteSparseDisk(Disk(), image_);
    const std::string before = ReadDisk(Disk(), 0, image_.size() / 512);
    ASSERT_EQ(before.size(), image_.size());
    LogCapture log;
    {
      FileSizeLimit limited(limit);
      /* A disk that fails is skipped: the shrink as a whole goes on. */
      EXPECT_EQ(Snapshot_Shrink(configPath_.c_str(), nullptr, nullptr, nullptr, nullptr).kind,
                SNAPSHOT_ERROR_SUCCESS);
    }
    EXPECT_TRUE(log.Saw("failed shrinking disk " + Disk()));
    /* Whatever was dropped was unused: the disk opens and the file system's data is intact. */
    EXPECT_EQ(KeptFile(), SeedBytes(1, 600000));
    const std::string after = ReadDisk(Disk(), 0, image_.size() / 512);
    ASSERT_EQ(after.size(), before.size());
    const uint64_t firstPartitionSector = volume_->start();
    EXPECT_EQ(after.substr(0, firstPartitionSector * 512),
              before.substr(0, firstPartitionSector * 512));
  }
}

// A suspended guest may have written clusters it has not yet marked in use: its disk stays.
TEST_F(NtfsShrinkTest, ASuspendedVmsDiskIsLeftAsItIs) {
  WriteSparseDisk(Disk(), image_);
  WriteFile(In("vm.lumo"), "suspended");
  WriteVm(With(OneDiskConfig("disk.plax"), {{"checkpoint.vmState", "vm.lumo"}}),
          {{"snapshot.numSnapshots", "0"}});
  const std::string before = FileBytes(Disk());
  LogCapture log;
  EXPECT_EQ(Estimate(), 0u);
  ASSERT_EQ(Snapshot_Shrink(configPath_.c_str(), nullptr, nullptr, nullptr, nullptr).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(log.Saw("of a suspended VM is left as it is"));
  EXPECT_EQ(FileBytes(Disk()), before);
}

TEST_F(SnapshotShrinkTest, StateFileMapsDriveTheShrinkAndAreClearedAfterwards) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed map" : "map stored as is");
    const std::string disk = PatternDisk("disk.plax");
    /* A compressed map is longer than the disk needs: the bits past its end mark nothing. */
    std::string bitmap = Word((1u << 3) | (1u << 5) | (1u << 6));
    bitmap.resize(compressed ? 12000 : 4, '\0');
    WriteState(1, 64, bitmap, compressed);
    WriteVm(OneDiskConfig(dir_.FlatDisk("vm/cur.plax")),
            With({{"snapshot.numSnapshots", "1"}, {"snapshot.current", "1"}},
                 Snapshot(0, 1, "disk.plax")));
    EXPECT_EQ(Estimate(), 3u * 64 * 1024);
    const uint64_t sizeBefore = FileSize(disk);
    ASSERT_EQ(Snapshot_Shrink(configPath_.c_str(), nullptr, nullptr, nullptr, nullptr).kind,
              SNAPSHOT_ERROR_SUCCESS);
    for (uint64_t grain = 0; grain < 16; grain++) {
      const bool dropped = grain == 3 || grain == 5 || grain == 6;
      const std::string data = ReadDisk(disk, grain * kGrain, kGrain);
      EXPECT_EQ(data, std::string(kGrain * 512, dropped ? '\0' : static_cast<char>('a' + grain)))
          << "grain " << grain;
    }
    EXPECT_EQ(FileSize(disk) + 3 * kGrain * 512, sizeBefore);
    /* The map is cleared, its length kept; the state file's other data stays. */
    EXPECT_EQ(StoredMap(1, disk), std::string(bitmap.size(), '\0'));
    EXPECT_EQ(Estimate(), 0u);
    void *image = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(Snapshot_GetScreenshot(configPath_.c_str(), nullptr, nullptr, 1, &image, &size).kind,
              SNAPSHOT_ERROR_SUCCESS);
    EXPECT_EQ(std::string(static_cast<char *>(image), size), "screenshot-1");
    free(image);
    std::filesystem::remove(disk);
  }
}

TEST_F(SnapshotShrinkTest, AShrinkCutShortKeepsTheMapAndTheData) {
  const std::string disk = PatternDisk("disk.plax");
  WriteState(1, 64, Word(0x0F0F));
  WriteVm(OneDiskConfig(dir_.FlatDisk("vm/cur.plax")),
          With({{"snapshot.numSnapshots", "1"}, {"snapshot.current", "1"}},
               Snapshot(0, 1, "disk.plax")));
  const std::string state = In("vm-Snapshot1.tavo");
  const std::string stateBefore = FileBytes(state);
  LogCapture log;
  {
    FileSizeLimit limited(200 * 1024);
    EXPECT_EQ(Snapshot_Shrink(configPath_.c_str(), nullptr, nullptr, nullptr, nullptr).kind,
              SNAPSHOT_ERROR_SUCCESS);
  }
  EXPECT_TRUE(log.Saw("failed shrinking disk " + disk));
  EXPECT_EQ(FileBytes(state), stateBefore);
  for (uint64_t grain = 0; grain < 16; grain++) {
    const bool marked = (0x0F0F >> grain & 1) != 0;
    const std::string data = ReadDisk(disk, grain * kGrain, kGrain);
    if (!marked) {
      EXPECT_EQ(data, std::string(kGrain * 512, static_cast<char>('a' + grain)))
          << "grain " << grain;
    } else {
      EXPECT_TRUE(data == std::string(kGrain * 512, static_cast<char>('a' + grain)) ||
                  data == std::string(kGrain * 512, '\0'))
          << "grain " << grain;
    }
  }
  for (const auto &entry : std::filesystem::directory_iterator(vm_)) {
    EXPECT_EQ(entry.path().string().find('~'), std::string::npos) << entry.path();
  }
}

TEST_F(SnapshotShrinkTest, EstimateCountsEveryMarkedBlock) {
  PatternDisk("disk.plax");
  /* 16 bytes, 10 bits set, 64 KB per bit. */
  WriteState(1, 64, Word(0x3FF) + Word(0) + Word(0) + Word(0));
  WriteVm(OneDiskConfig(dir_.FlatDisk("vm/cur.plax")),
          With({{"snapshot.numSnapshots", "1"}, {"snapshot.current", "1"}},
               Snapshot(0, 1, "disk.plax")));
  EXPECT_EQ(Estimate(), 655360u);
  EXPECT_EQ(Snapshot_EstimateShrink(configPath_.c_str(), nullptr, nullptr, nullptr).kind,
            SNAPSHOT_ERROR_INVAL);
  EXPECT_EQ(Snapshot_EstimateShrink(nullptr, nullptr, nullptr, nullptr).kind, SNAPSHOT_ERROR_INVAL);
}

TEST_F(SnapshotShrinkTest, FlatDisksHaveNothingToGiveBack) {
  const std::string flat = dir_.FlatDisk("vm/cur.plax");
  WriteVm(OneDiskConfig(flat), {{"snapshot.numSnapshots", "0"}});
  LogCapture log;
  EXPECT_EQ(Estimate(), 0u);
  EXPECT_TRUE(log.Saw("disk '" + flat + "' (not sparse) has 0 recoverable bytes."));
}

TEST_F(SnapshotShrinkTest, AStopFromTheProgressCallbackEndsTheShrink) {
  const std::string first = PatternDisk("one.plax");
  const std::string second = PatternDisk("two.plax");
  WriteState(1, 64, Word(0xFF));
  WriteState(2, 64, Word(0xFF));
  WriteVm(OneDiskConfig(dir_.FlatDisk("vm/cur.plax")),
          With(With({{"snapshot.numSnapshots", "2"}, {"snapshot.current", "2"}},
                    Snapshot(0, 1, "one.plax")),
               Snapshot(1, 2, "two.plax")));
  const std::string firstBefore = FileBytes(first);
  const std::string secondBefore = FileBytes(second);
  int calls = 0;
  auto stop = [](void *data, int) {
    ++*static_cast<int *>(data);
    return false;
  };
  SnapshotError error = Snapshot_Shrink(configPath_.c_str(), nullptr, nullptr, stop, &calls);
  EXPECT_TRUE(Snapshot_ErrorIsCancel(error));
  /* One disk was shrunk before the stop (its own scan stopped too, so it may be whole). */
  const bool firstSame = FileBytes(first) == firstBefore;
  const bool secondSame = FileBytes(second) == secondBefore;
  EXPECT_TRUE(firstSame || secondSame);
  EXPECT_GE(calls, 1);
}

TEST_F(SnapshotShrinkTest, RefusedWhileUncommitted) {
  WriteVm(OneDiskConfig(dir_.FlatDisk("vm/cur.plax")), {{"snapshot.numSnapshots", "0"}});
  snapshotUncommittedUID = 5;
  EXPECT_EQ(Snapshot_Shrink(configPath_.c_str(), nullptr, nullptr, nullptr, nullptr).kind,
            SNAPSHOT_ERROR_UNCOMMITTED);
  EXPECT_EQ(Snapshot_DefragmentDisks(configPath_.c_str(), nullptr, nullptr, "scsi0:0", 0, nullptr,
                                     nullptr)
                .kind,
            SNAPSHOT_ERROR_UNCOMMITTED);
  snapshotUncommittedUID = 0;
  EXPECT_EQ(Snapshot_Shrink(nullptr, nullptr, nullptr, nullptr, nullptr).kind,
            SNAPSHOT_ERROR_INVAL);
}

TEST_F(SnapshotShrinkTest, DefragmentsOnlyDisksAboveTheThreshold) {
  const std::string disk = PatternDisk("disk.plax");
  WriteVm(OneDiskConfig("disk.plax"), {{"snapshot.numSnapshots", "0"}});
  DiskHandle *handle = nullptr;
  uint32_t figure = 0;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(disk.c_str(), OPEN_RDONLY, nullptr, &handle)));
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_GetFragmentation(handle, &figure)));
  DivuVov_Close(handle);
  auto inode = [&] {
    struct stat status {};
    stat(disk.c_str(), &status);
    return status.st_ino;
  };
  const std::string data = ReadDisk(disk, 0, 16 * kGrain);
  /* A figure equal to the threshold leaves the disk alone; one above it has it rewritten. */
  const ino_t before = inode();
  EXPECT_EQ(Snapshot_DefragmentDisks(configPath_.c_str(), nullptr, nullptr, "SCSI0:0",
                                     static_cast<int>(figure), nullptr, nullptr)
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(inode(), before);
  std::vector<int> percents;
  auto progress = [](void *record, int percent) {
    static_cast<std::vector<int> *>(record)->push_back(percent);
    return true;
  };
  EXPECT_EQ(Snapshot_DefragmentDisks(configPath_.c_str(), nullptr, nullptr, "SCSI0:0",
                                     static_cast<int>(figure) - 1, progress, &percents)
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_NE(inode(), before);
  EXPECT_EQ(ReadDisk(disk, 0, 16 * kGrain), data);
  EXPECT_EQ(Snapshot_DefragmentDisks(configPath_.c_str(), nullptr, nullptr, "scsi1:0", 0, nullptr,
                                     nullptr)
                .kind,
            SNAPSHOT_ERROR_NOTFOUND);
  EXPECT_EQ(
      Snapshot_DefragmentDisks(configPath_.c_str(), nullptr, nullptr, nullptr, 0, nullptr, nullptr)
          .kind,
      SNAPSHOT_ERROR_INVAL);
}

TEST(SnapshotShrinkHelpers, EntryListOwnsItsBuffers) {
  SnapshotShrinkEntryList list{};
  for (uint64_t i = 0; i < 100; i++) {
    ASSERT_TRUE(SnapshotShrinkEntryListAppend(&list, malloc(16), i, i * 2));
  }
  ASSERT_EQ(DynArray_Count(&list.entries), 100u);
  auto *last = static_cast<SnapshotShrinkEntry *>(DynArray_AddressOf(&list.entries, 99));
  EXPECT_EQ(last->first, 99u);
  EXPECT_EQ(last->second, 198u);
  EXPECT_EQ(last->reserved, 0u);
  SnapshotShrinkEntryListFree(&list); /* the sanitizer sees a leak otherwise */
  SnapshotShrinkEntryListFree(&list);
  EXPECT_FALSE(list.initialised);
}

}  // namespace
