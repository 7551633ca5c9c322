/*
 * Single snapshot records over fixture VMs: names and descriptions read and set, deletion of
 * listed snapshots, screenshot arrays (complete, incomplete, the older one-image layout), sizes,
 * NVRAM extraction, completing a native snapshot, the configuration as texts and the printout.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checkpointDumper.h"
#include "diskCreateTestSupport.h"
#include "snapshotInfo.h"
#include "snapshotStateInt.h"
#include "snapshotTestSupport.h"
#include "snapshotVmTest.h"

namespace {

/* One checkpoint item: a block, or an inline item; index -1 for none. */
struct Item {
  // Becomes the group item's name in the checkpoint; the readers under test find data by it.
  std::string name;
  int32_t index;
  std::string data;
  // Chooses the way WriteCheckpoint stores data: true goes through begin, write and end block
  // calls, false through one Dumper_WriteItem.
  bool block;
};

// Writes the named groups, in the order given, as a checkpoint file at path. Once a step fails, ok
// stays false and the && chains skip the writes that remain, so the result is true only when the
// whole file was written.
bool WriteCheckpoint(const std::string &path,
                     const std::vector<std::pair<std::string, std::vector<Item>>> &groups) {
  // The deleter frees the dumper on return, after Dumper_EndSave has run.
  std::unique_ptr<Dumper, void (*)(Dumper *)> dumper(Dumper_Create(), Dumper_Free);
  bool ok =
      Dumper_BeginSave(dumper.get(), static_cast<uint32_t>(groups.size()), path.c_str(), 0, 9);
  for (const auto &[group, items] : groups) {
    ok = ok && Dumper_BeginGroup(dumper.get(), group.c_str());
    for (const Item &item : items) {
      if (item.block) {
        ok = ok &&
             Dumper_BeginBlock(dumper.get(), item.name.c_str(), item.index, -1, 0, item.data.size(),
                               false) &&
             Dumper_WriteBlockData(dumper.get(), item.data.data(), item.data.size()) &&
             Dumper_EndBlock(dumper.get());
      } else {
        ok = ok && Dumper_WriteItem(dumper.get(), item.name.c_str(), item.index, -1,
                                    item.data.data(), item.data.size());
      }
    }
    ok = ok && Dumper_EndGroup(dumper.get());
  }
  // Dumper_EndSave stands before ok so that the save is also ended after a failed step; with the
  // operands swapped, a failure would skip it. It gets the same group count as Dumper_BeginSave.
  return Dumper_EndSave(dumper.get(), static_cast<uint32_t>(groups.size())) && ok;
}

// The value's bytes as they lie in memory, in the host's byte order. The type argument sets the
// item's length, so callers spell it out: Bytes<uint16_t>(8) gives two bytes, while a plain 8
// would give the size of an int.
template <typename T>
std::string Bytes(T value) {
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

/* The items of image i of a screenshot array, without those named in skip. */
std::vector<Item> ImageItems(int32_t i, const std::string &data, const std::string &skip = "") {
  // Image 0 keeps the older name imageData without an index; later images use the indexed name.
  // The values differ by image so that a mix-up shows: image 0 has display 7, primary 1 and
  // position 0, 0; image 1 has display 8, primary 0 and position 1024, -1.
  std::vector<Item> items = {
      {i == 0 ? "imageData" : "checkpoint.mks.screenshot", i == 0 ? -1 : i, data, true},
      {"checkpoint.mks.displayTopology.displayId", i, Bytes<uint16_t>(static_cast<uint16_t>(i + 7)),
       false},
      {"checkpoint.mks.displayTopology.isPrimary", i, Bytes<uint16_t>(i == 0 ? 1 : 0), false},
      {"checkpoint.mks.displayTopology.positionX", i, Bytes<int32_t>(i * 1024), false},
      {"checkpoint.mks.displayTopology.positionY", i, Bytes<int32_t>(-i), false},
  };
  std::vector<Item> kept;
  for (const Item &item : items) {
    // The whole name must match, so one property can be left out while the image and its other
    // properties stay, in their order.
    if (item.name != skip) {
      kept.push_back(item);
    }
  }
  return kept;
}

// Builds its VM on demand: a test calls MakeVm, or sets configPath_ itself, before it uses the
// members below, which start out empty.
class SnapshotInfoTest : public SnapshotVmTest {
 protected:
  /* Snapshots 1 (type 1, with state) and 2 (type 3, a screenshot), the current disk flat. */
  void MakeVm(const Keys &moreConfig = {}, const Keys &moreDatabase = {}) {
    current_ = dir_.FlatDisk("vm/cur.plax");
    disk1_ = dir_.FlatDisk("vm/one.plax");
    configPath_ = dir_.WriteKeys("vm/vm.zox", With(OneDiskConfig(current_), moreConfig));
    // The number in a key is the position in the list, not the uid: snapshot0 is the snapshot with
    // uid 1 and snapshot1 the one with uid 2. The tests pass uids.
    Keys database = {{"snapshot.numSnapshots", "2"},
                     {"snapshot.current", "1"},
                     {"snapshot0.displayName", "first"},
                     {"snapshot0.description", "the first one"},
                     {"snapshot0.type", "1"},
                     {"snapshot1.uid", "2"},
                     {"snapshot1.parent", "1"},
                     {"snapshot1.filename", "shot.png"},
                     {"snapshot1.type", "3"}};
    database = With(database, SnapshotWithDisk(0, 1, 0, disk1_));
    // moreDatabase is merged last, which lets a test extend a snapshot defined above, as
    // SizesOfASnapshot does with snapshot0.
    dir_.WriteKeys("vm/vm.quen", With(database, moreDatabase));
  }

  std::string configPath_;
  std::string current_;
  // Disk of snapshot 1, also used as the new parent in the requests that must not be carried out.
  std::string disk1_;
};

TEST_F(SnapshotInfoTest, NamesAndDescriptionsAreReadAndSet) {
  MakeVm();
  char *name = nullptr;
  char *description = nullptr;
  // Starts at -1 so that the 0 expected below can only come from the call.
  int32_t flags = -1;
  ASSERT_EQ(
      Snapshot_GetInfo(configPath_.c_str(), nullptr, nullptr, 1, &name, &description, &flags).kind,
      SNAPSHOT_ERROR_SUCCESS);
  EXPECT_STREQ(name, "first");
  EXPECT_STREQ(description, "the first one");
  EXPECT_EQ(flags, 0);
  // The strings belong to the caller. They are freed here because the second read stores new
  // pointers in the same variables.
  free(name);
  free(description);
  ASSERT_EQ(Snapshot_SetInfo(configPath_.c_str(), nullptr, nullptr, 1, "renamed", "new words", 5,
                             -1, nullptr)
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  ASSERT_EQ(
      Snapshot_GetInfo(configPath_.c_str(), nullptr, nullptr, 1, &name, &description, &flags).kind,
      SNAPSHOT_ERROR_SUCCESS);
  EXPECT_STREQ(name, "renamed");
  EXPECT_STREQ(description, "new words");
  EXPECT_EQ(flags, 5);
  free(name);
  free(description);
  EXPECT_EQ(
      Snapshot_GetInfo(configPath_.c_str(), nullptr, nullptr, 9, &name, nullptr, nullptr).kind,
      SNAPSHOT_ERROR_UNKNOWNUID);
  // The uncommitted uid is library-wide state, and the refusal does not depend on which snapshot
  // is addressed: uid 1 cannot be set while 3 is pending. This comes last because the earlier
  // Snapshot_SetInfo would be refused as well.
  snapshotUncommittedUID = 3;
  EXPECT_EQ(
      Snapshot_SetInfo(configPath_.c_str(), nullptr, nullptr, 1, "x", "y", 0, -1, nullptr).kind,
      SNAPSHOT_ERROR_UNCOMMITTED);
}

TEST_F(SnapshotInfoTest, ListedSnapshotsAreDeleted) {
  MakeVm();
  // Put there by hand so that the test can see the deletion remove the state file along with the
  // record.
  WriteFile(In("vm-Snapshot1.tavo"), "state");
  const int32_t uids[] = {1};
  ASSERT_EQ(Snapshot_Delete(configPath_.c_str(), nullptr, nullptr, uids, 1, false, true).kind,
            SNAPSHOT_ERROR_SUCCESS);
  char *name = nullptr;
  EXPECT_EQ(
      Snapshot_GetInfo(configPath_.c_str(), nullptr, nullptr, 1, &name, nullptr, nullptr).kind,
      SNAPSHOT_ERROR_UNKNOWNUID);
  EXPECT_FALSE(std::filesystem::exists(In("vm-Snapshot1.tavo")));
  // An empty list is an invalid argument, not a deletion that succeeds with nothing to do.
  EXPECT_EQ(Snapshot_Delete(configPath_.c_str(), nullptr, nullptr, uids, 0, false, true).kind,
            SNAPSHOT_ERROR_INVAL);
}

TEST_F(SnapshotInfoTest, ScreenshotArraysAreReadWholeOrNotAtAll) {
  // Names the suspended state file, which the suspended readers below go by; the snapshot reader
  // uses vm-Snapshot1.tavo.
  MakeVm({{"checkpoint.vmState", "vm.lumo"}});
  struct Case {
    const char *name;
    std::vector<Item> items;
    uint32_t kind;
    // Images expected; 0 means that the call fails and leaves the array pointer NULL.
    uint32_t count;
  };
  std::vector<Item> two = ImageItems(0, "image zero");
  std::vector<Item> second = ImageItems(1, "image one");
  two.insert(two.end(), second.begin(), second.end());
  two.push_back({"checkpoint.mks.numScreenshots", -1, Bytes<uint32_t>(2), false});
  std::vector<Item> incomplete = ImageItems(0, "image zero");
  // Image 1 has its data but no positionY, while numScreenshots still says 2. The read must then
  // fail as a whole and not hand back image 0 alone.
  std::vector<Item> lacking =
      ImageItems(1, "image one", "checkpoint.mks.displayTopology.positionY");
  incomplete.insert(incomplete.end(), lacking.begin(), lacking.end());
  incomplete.push_back({"checkpoint.mks.numScreenshots", -1, Bytes<uint32_t>(2), false});
  // The older layout has to stay last: the single-image check after the loop reads the vm.lumo
  // that the last case leaves behind.
  const std::vector<Case> cases = {
      {"two images", two, SNAPSHOT_ERROR_SUCCESS, 2},
      {"second lacks its y", incomplete, SNAPSHOT_ERROR_DUMPER, 0},
      {"older layout", {{"imageData", -1, "only image", true}}, SNAPSHOT_ERROR_SUCCESS, 1},
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(each.name);
    for (const char *file : {"vm-Snapshot1.tavo", "vm.lumo"}) {
      // Both files get the same content, so one set of expectations serves the snapshot and the
      // suspended VM.
      ASSERT_TRUE(WriteCheckpoint(In(file), {{"Snapshot", {}}, {"MKSZOX", each.items}}));
    }
    using Reader = std::function<SnapshotError(SnapshotScreenshotArray **)>;
    // Wrapping both calls in one signature lets the checks below run unchanged on either.
    const Reader readers[] = {
        [&](SnapshotScreenshotArray **images) {
          return Snapshot_GetSnapshotScreenshotEx(configPath_.c_str(), nullptr, nullptr, 1, images);
        },
        [&](SnapshotScreenshotArray **images) {
          return Snapshot_GetSuspendedScreenshotEx(configPath_.c_str(), nullptr, nullptr, images);
        },
    };
    for (const Reader &read : readers) {
      SnapshotScreenshotArray *images = nullptr;
      EXPECT_EQ(read(&images).kind, each.kind);
      if (each.count == 0) {
        EXPECT_EQ(images, nullptr);
        continue;
      }
      ASSERT_NE(images, nullptr);
      ASSERT_EQ(images->count, each.count);
      if (each.count == 2) {
        // The data is compared by its size, since an image is raw bytes and need not end in a
        // zero.
        EXPECT_EQ(std::string(static_cast<char *>(images->images[1].data), images->images[1].size),
                  "image one");
        // ImageItems stored 1 + 7 for image 1.
        EXPECT_EQ(images->images[1].displayId, 8);
        EXPECT_EQ(images->images[1].primary, 0);
        EXPECT_EQ(images->images[1].x, 1024);
        EXPECT_EQ(images->images[1].y, -1);
        EXPECT_EQ(images->images[0].primary, 1);
      } else {
        EXPECT_EQ(std::string(static_cast<char *>(images->images[0].data), images->images[0].size),
                  "only image");
      }
      // Frees the array the reader handed over; a failed read left none, which is why that branch
      // continues early.
      Snapshot_FreeScreenshotArray(images);
    }
  }
  void *image = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(
      Snapshot_GetSuspendedScreenshot(configPath_.c_str(), nullptr, nullptr, &image, &size).kind,
      SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(std::string(static_cast<char *>(image), size), "only image");
  free(image);
}

TEST_F(SnapshotInfoTest, SizesOfASnapshot) {
  MakeVm({}, {{"snapshot0.numTovans", "1"},
              {"snapshot0.tovan0.fileName", "replay.log"},
              {"snapshot0.tovan0.sessionName", "s"}});
  // The sizes differ from one another, so a file counted under the wrong heading would show.
  WriteFile(In("vm-Snapshot1.tavo"), std::string(1000, 's'));
  WriteFile(In("vm-Snapshot1.kelv"), std::string(3000, 'm'));
  WriteFile(In("replay.log"), std::string(70, 'r'));
  SnapshotSizes sizes{};
  ASSERT_EQ(Snapshot_GetSize(configPath_.c_str(), nullptr, nullptr, 1, &sizes).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(sizes.state, 1000u);
  EXPECT_EQ(sizes.memory, 3000u);
  // This VM's configuration names no suspended state.
  EXPECT_EQ(sizes.suspend, 0u);
  // Only a lower bound of 4096 bytes, so the test does not depend on the exact size of the
  // fixture's disk files.
  EXPECT_GE(sizes.disks, 8u * 512);
  // Uid 2 exists but is a screenshot (type 3), so it is refused as invalid; the unknown uid 7
  // below is reported as not found instead.
  EXPECT_EQ(Snapshot_GetSize(configPath_.c_str(), nullptr, nullptr, 2, &sizes).kind,
            SNAPSHOT_ERROR_INVAL);
  EXPECT_EQ(Snapshot_GetSize(configPath_.c_str(), nullptr, nullptr, 7, &sizes).kind,
            SNAPSHOT_ERROR_NOTFOUND);
}

TEST_F(SnapshotInfoTest, NvramIsExtractedOrReportedMissing) {
  // Longer than the 1000-byte limit set further down, so that the copy made under it is really cut
  // short.
  const std::string nvram(5000, '\x5a');
  ASSERT_TRUE(WriteCheckpoint(In("native.tavo"), {{"Snapshot", {{"nvramFile", -1, nvram, true}}}}));
  // A readable checkpoint whose Snapshot group lacks nvramFile: this gives the error for missing
  // NVRAM, whereas a file that cannot be opened gives the dumper error.
  ASSERT_TRUE(WriteCheckpoint(In("plain.tavo"), {{"Snapshot", {{"cfgFile", -1, "x", true}}}}));
  ASSERT_EQ(Snapshot_ExtractNvram(In("native.tavo").c_str(), In("out.nvram").c_str()).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(FileBytes(In("out.nvram")), nvram);
  EXPECT_EQ(Snapshot_ExtractNvram(In("plain.tavo").c_str(), In("none.nvram").c_str()).kind,
            SNAPSHOT_ERROR_NONVRAM);
  EXPECT_FALSE(std::filesystem::exists(In("none.nvram")));
  /* An existing output is never overwritten. */
  EXPECT_EQ(Snapshot_ExtractNvram(In("native.tavo").c_str(), In("out.nvram").c_str()).kind,
            SNAPSHOT_ERROR_FILEIO);
  EXPECT_EQ(Snapshot_ExtractNvram(In("absent.tavo").c_str(), In("x.nvram").c_str()).kind,
            SNAPSHOT_ERROR_DUMPER);
  /* A copy cut short is removed. */
  {
    // The inner scope confines the limit to this one extraction.
    FileSizeLimit limit(1000);
    EXPECT_EQ(Snapshot_ExtractNvram(In("native.tavo").c_str(), In("cut.nvram").c_str()).kind,
              SNAPSHOT_ERROR_FILEIO);
  }
  EXPECT_FALSE(std::filesystem::exists(In("cut.nvram")));
}

TEST_F(SnapshotInfoTest, CompletingANativeSnapshotStopsAtAnIndependentDisk) {
  MakeVm({{"scsi0:1.present", "TRUE"},
          {"scsi0:1.fileName", dir_.FlatDisk("vm/ind.plax")},
          {"scsi0:1.mode", "independent-persistent"}});
  // The independent disk comes first on purpose: scsi0:0 could otherwise be handled before the
  // failure, and its done flag would not show that the call stops there.
  SnapshotReparentRequest requests[] = {
      {"scsi0:1", "ind.plax", disk1_.c_str(), false},
      {"scsi0:0", "cur.plax", disk1_.c_str(), false},
  };
  EXPECT_EQ(
      Snapshot_CompleteNativeSnapshot(configPath_.c_str(), nullptr, nullptr, requests, 2).kind,
      SNAPSHOT_ERROR_INCONSISTENT);
  EXPECT_FALSE(requests[0].done);
  EXPECT_FALSE(requests[1].done);
  SnapshotReparentRequest unknown[] = {{"scsi3:3", "x.plax", disk1_.c_str(), false}};
  // Set up before the call whose message it has to catch.
  LogCapture log;
  EXPECT_EQ(Snapshot_CompleteNativeSnapshot(configPath_.c_str(), nullptr, nullptr, unknown, 1).kind,
            SNAPSHOT_ERROR_INCONSISTENT);
  EXPECT_TRUE(log.Saw("Disk scsi3:3 is not configured. Failed to reparent 'x.plax'."));
  // A request without a new parent is passed over: the call succeeds, yet done stays false, so
  // success alone does not mean that a disk was reparented.
  SnapshotReparentRequest skipped[] = {{"scsi0:0", "cur.plax", nullptr, false}};
  EXPECT_EQ(Snapshot_CompleteNativeSnapshot(configPath_.c_str(), nullptr, nullptr, skipped, 1).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_FALSE(skipped[0].done);
}

TEST_F(SnapshotInfoTest, CompletingANativeSnapshotReparentsTheDisk) {
  const std::string base = In("base.plax");
  ASSERT_TRUE(DivuVov_IsSuccess(TestCreateDisk(base, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 2048)));
  ASSERT_TRUE(DivuVov_IsSuccess(TestCreateChild(base, In("cur.plax"))));
  // A byte-for-byte copy of the base, so the child can move to it without a change in the data it
  // inherits.
  std::filesystem::copy_file(base, In("native.plax"));
  configPath_ = dir_.WriteKeys("vm/vm.zox", OneDiskConfig("cur.plax"));
  dir_.WriteKeys("vm/vm.quen", {{"snapshot.numSnapshots", "0"}});
  const std::string configBefore = FileBytes(configPath_);
  // Kept in a variable because the request holds only the pointer; c_str() of a temporary would
  // dangle by the time of the call.
  const std::string newParent = In("native.plax");
  SnapshotReparentRequest requests[] = {{"scsi0:0", "cur.plax", newParent.c_str(), false}};
  ASSERT_EQ(
      Snapshot_CompleteNativeSnapshot(configPath_.c_str(), nullptr, nullptr, requests, 1).kind,
      SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(requests[0].done);
  // Only the file name is looked for, as the hint may carry a directory too. The new parent is
  // recorded in the child disk itself, and the configuration must stay byte for byte the same.
  EXPECT_NE(ParentHint(In("cur.plax")).find("native.plax"), std::string::npos);
  EXPECT_EQ(FileBytes(configPath_), configBefore);
}

TEST_F(SnapshotInfoTest, PrintoutAndConfigurationTexts) {
  MakeVm();
  // The printout goes to the log, so the capture has to be in place before Snapshot_PrintInfo
  // runs.
  LogCapture log;
  ASSERT_EQ(Snapshot_PrintInfo(configPath_.c_str(), nullptr, nullptr).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(log.Saw("Snapshot_PrintInfo: # snapshot info"));
  EXPECT_TRUE(log.Saw("   cfgFilename      = '" + configPath_ + "'"));
  EXPECT_TRUE(log.Saw("   numDisks         = 1"));
  EXPECT_TRUE(log.Saw("      mode          = persistent"));
  EXPECT_TRUE(log.Saw("   Snapshot_Tree:"));
  char *config = nullptr;
  char *database = nullptr;
  size_t configSize = 0;
  size_t databaseSize = 0;
  ASSERT_EQ(Snapshot_GetConfigBuffers(configPath_.c_str(), nullptr, nullptr, &config, &configSize,
                                      &database, &databaseSize)
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  // The text is built from pointer and size, so the check does not rely on a terminating zero.
  EXPECT_NE(std::string(config, configSize).find("cur.plax"), std::string::npos);
  EXPECT_NE(std::string(database, databaseSize).find("first"), std::string::npos);
  // Both buffers are the caller's to free.
  free(config);
  free(database);
}

}  // namespace
