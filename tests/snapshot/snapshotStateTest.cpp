/*
 * The smaller operations on one snapshot or the VM over fixture VMs: allocation maps read from
 * state files (complete, absent, incomplete), the configuration saved in a state file and its
 * replacement (also when the write fails part-way), screenshots, powering off, the backup
 * manifest rule, clone space, the helper uid, clone references, disk lists, the missing-file
 * check and disk chains.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "checkpointDumper.h"
#include "diskCreateTestSupport.h"
#include "objLib.h"
#include "snapshotStateInt.h"
#include "snapshotTestSupport.h"
#include "snapshotVmTest.h"

namespace {

// Owning pointer for a read configuration. An ASSERT that fails returns from the test at once, so
// a plain pointer would leak there; the unique_ptr frees it on that path as well.
struct InfoDeleter {
  void operator()(SnapshotConfigInfo *info) const { SnapshotConfigInfoFree(info); }
};
using InfoPtr = std::unique_ptr<SnapshotConfigInfo, InfoDeleter>;
// The same for a dumper, so that WriteCheckpoint releases it whether or not the save succeeded.
struct DumperDeleter {
  void operator()(Dumper *dumper) const { Dumper_Free(dumper); }
};
using DumperPtr = std::unique_ptr<Dumper, DumperDeleter>;

// Looks at the path itself and not at what a symbolic link points to, so a dangling link counts as
// existing. An error while looking is not thrown but reads as "does not exist".
bool Exists(const std::string &path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// The whole file, unchanged by any text conversion, for comparing a file before and after a call.
// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies the strings in list order, so the result stays usable after the list is freed. NULL gives
// an empty vector. The list remains the caller's to free.
std::vector<std::string> Strings(const SnapshotFileList *list) {
  std::vector<std::string> strings;
  for (; list != nullptr; list = list->next) {
    strings.emplace_back(list->string);
  }
  return strings;
}

/* One item of a checkpoint group: inline (block false) or a block. */
struct Item {
  // The item's name inside its group, such as allocMapLength.
  std::string name;
  // Raw bytes as stored in the file; numbers are made with Word, and the bytes may include zeros.
  std::string data;
  bool block;
};

/* A checkpoint with the groups given, each with its items. */
bool WriteCheckpoint(const std::string &path,
                     const std::vector<std::pair<std::string, std::vector<Item>>> &groups) {
  // The number of groups is announced when the save begins and given again when it ends, so both
  // come from the same vector. Once a step fails, ok stays false and the && chains skip the dumper
  // calls that remain in the loops.
  DumperPtr dumper(Dumper_Create());
  bool ok =
      Dumper_BeginSave(dumper.get(), static_cast<uint32_t>(groups.size()), path.c_str(), 0, 9);
  for (const auto &[group, items] : groups) {
    ok = ok && Dumper_BeginGroup(dumper.get(), group.c_str());
    for (const Item &item : items) {
      // A block announces its size before its data, while an inline item hands over both in one
      // call. An empty block is begun and ended without a write.
      if (item.block) {
        ok = ok &&
             Dumper_BeginBlock(dumper.get(), item.name.c_str(), -1, -1, 0, item.data.size(),
                               false) &&
             (item.data.empty() ||
              Dumper_WriteBlockData(dumper.get(), item.data.data(), item.data.size())) &&
             Dumper_EndBlock(dumper.get());
      } else {
        ok = ok && Dumper_WriteItem(dumper.get(), item.name.c_str(), -1, -1, item.data.data(),
                                    item.data.size());
      }
    }
    ok = ok && Dumper_EndGroup(dumper.get());
  }
  // EndSave stands to the left of && so that it runs even when an earlier step failed; the other
  // way round, a failed save would be left open.
  return Dumper_EndSave(dumper.get(), static_cast<uint32_t>(groups.size())) && ok;
}

// The four bytes of the value in the machine's own order, which is how the tests store numeric
// items. On a little-endian machine Word(2) is 02 00 00 00.
std::string Word(uint32_t value) {
  return std::string(reinterpret_cast<const char *>(&value), 4);
}

// Tests lay out a VM in three steps: Touch, Sparse or WriteCheckpoint make its files, WriteVm
// writes the configuration and the snapshot database, and then the function under test is called
// with configPath_. Info reads the result back from disk, so a check made through it sees what was
// really saved.
class SnapshotStateTest : public SnapshotVmTest {
 protected:
  // Makes a file whose content does not matter to the test. The default text is no checkpoint, so
  // a test that needs readable state writes the file with WriteCheckpoint instead.
  std::string Touch(const std::string &name, const std::string &text = "state") {
    WriteFile(In(name), text);
    return In(name);
  }
  // A sparse disk of 2048 sectors, that is 2048 * 512 = 1048576 bytes. It checks with EXPECT
  // because a fatal ASSERT does not compile in a function that returns a value.
  std::string Sparse(const std::string &name) {
    EXPECT_TRUE(
        DivuVov_IsSuccess(TestCreateDisk(In(name), DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 2048)));
    return In(name);
  }
  // Writes both files whole, so a second call within a test replaces the VM's configuration and
  // database. It also sets configPath_, so it has to come before Info and before any call that
  // takes the path.
  void WriteVm(const Keys &config, const Keys &database) {
    configPath_ = dir_.WriteKeys("vm/vm.zox", config);
    dir_.WriteKeys("vm/vm.quen", database);
  }
  /* Snapshot uid (number) of the given type with one disk on scsi0:0. */
  static Keys Snapshot(int number, int uid, int parent, int type, const std::string &disk = "") {
    // The keys are numbered by position in the database, the state file by uid, and the two
    // usually differ. Snapshot(1, 2, 1, 2) gives snapshot1.uid = "2", snapshot1.parent = "1",
    // snapshot1.filename = "vm-Snapshot2.tavo" and snapshot1.type = "2". A parent of 0 is used for
    // a snapshot at the top of the tree.
    std::string prefix = "snapshot" + std::to_string(number) + ".";
    Keys keys = {{prefix + "uid", std::to_string(uid)},
                 {prefix + "parent", std::to_string(parent)},
                 {prefix + "filename", "vm-Snapshot" + std::to_string(uid) + ".tavo"},
                 {prefix + "type", std::to_string(type)},
                 {prefix + "numDisks", disk.empty() ? "0" : "1"}};
    if (!disk.empty()) {
      keys = With(keys, {{prefix + "disk0.fileName", disk}, {prefix + "disk0.node", "scsi0:0"}});
    }
    return keys;
  }
  // Reads the VM afresh from its two files. A failed read is recorded but does not stop the test,
  // so callers check for NULL before they use the result.
  InfoPtr Info(int lockMode = SNAPSHOT_LOCK_NONE) {
    SnapshotConfigInfo *info = nullptr;
    EXPECT_EQ(SnapshotConfigInfoReadAndExpand(configPath_.c_str(), nullptr, nullptr, lockMode, true,
                                              &info)
                  .kind,
              SNAPSHOT_ERROR_SUCCESS);
    return InfoPtr(info);
  }

  std::string configPath_;
};

// The snapshot has type 1, for which the map comes from the group of the disk's node in the state
// file. Each case writes that group with a different set of items: all four give a map, none at
// all is a success without a map, and a partial set is an error that names what is missing.
TEST_F(SnapshotStateTest, AllocationMapFromTheStateFile) {
  Sparse("disk.plax");
  Touch("cur.plax");
  Keys database = With({{"snapshot.numSnapshots", "1"}, {"snapshot.current", "1"}},
                       Snapshot(0, 1, 0, 1, "disk.plax"));
  WriteVm(OneDiskConfig("disk.plax"), database);
  // Two words make 8 bytes, which is the value that the allocMapLength item carries in the
  // complete case.
  std::string bitmap = Word(0xF0F0F0F0) + Word(0x1);
  const Item version{"allocMapVersion", Word(2), false};
  const Item kbPerBit{"allocMapKbPerBit", Word(64), false};
  const Item length{"allocMapLength", Word(8), false};
  const Item map{"allocMap", bitmap, true};
  struct Case {
    const char *name;
    std::vector<Item> items;
    uint32_t kind;
    const char *missing; /* text the log names, NULL: complete or absent */
  };
  // In the last case the length says 12 while the block holds the 8 bytes of bitmap, hence "8 of
  // 12 bytes" in the log.
  const std::vector<Case> cases = {
      {"complete", {version, kbPerBit, length, map}, SNAPSHOT_ERROR_SUCCESS, nullptr},
      {"absent", {}, SNAPSHOT_ERROR_SUCCESS, nullptr},
      {"no version", {kbPerBit, length, map}, SNAPSHOT_ERROR_DUMPER, "(missing allocMapVersion)"},
      {"no kb per bit",
       {version, length, map},
       SNAPSHOT_ERROR_DUMPER,
       "(missing allocMapKbPerBit)"},
      {"no length", {version, kbPerBit, map}, SNAPSHOT_ERROR_DUMPER, "(missing allocMapLength)"},
      {"no bitmap", {version, kbPerBit, length}, SNAPSHOT_ERROR_DUMPER, "(missing allocMap)"},
      {"short bitmap",
       {version, kbPerBit, {"allocMapLength", Word(12), false}, map},
       SNAPSHOT_ERROR_DUMPER,
       "allocMap (8 of 12 bytes)"},
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(each.name);
    // The unrelated group comes first, so the lookup has to pass it to reach scsi0:0. In the
    // absent case the scsi0:0 group does exist but is empty.
    ASSERT_TRUE(WriteCheckpoint(In("vm-Snapshot1.tavo"), {{"other", {}}, {"scsi0:0", each.items}}));
    InfoPtr info = Info();
    ASSERT_NE(info, nullptr);
    // Zeroed for each case, so a pointer from the case before cannot pass for a result of this
    // one.
    SnapshotAllocMap result{};
    // Started after the configuration is read, so that the count of one below concerns the lookup
    // alone.
    LogCapture log;
    SnapshotError error =
        SnapshotGetAllocMapForDisk(info.get(), 1, In("disk.plax").c_str(), &result);
    EXPECT_EQ(error.kind, each.kind);
    if (each.missing != nullptr) {
      EXPECT_EQ(log.Count("Incomplete allocmap"), 1u);
      EXPECT_TRUE(log.Saw(each.missing));
      EXPECT_EQ(result.bitmap, nullptr);
    } else if (each.items.empty()) {
      EXPECT_TRUE(log.Saw("No allocation bitmap available"));
      EXPECT_EQ(result.bitmap, nullptr);
    } else {
      ASSERT_NE(result.bitmap, nullptr);
      EXPECT_EQ(result.version, 2u);
      EXPECT_EQ(result.kbPerBit, 64u);
      EXPECT_EQ(result.length, 8u);
      // Compared with an explicit length because the bitmap contains zero bytes, at which a string
      // comparison would stop.
      EXPECT_EQ(std::string(reinterpret_cast<char *>(result.bitmap), 8), bitmap);
      EXPECT_STREQ(result.deviceName, "scsi0:0");
      EXPECT_EQ(result.diskPath, In("disk.plax"));
    }
    // Called after failures too: a result without a bitmap can be given to the free function like
    // a full one.
    Snapshot_FreeAllocMap(&result);
  }
  // The database holds uid 1 alone; 9 must be refused before any state file comes into play.
  InfoPtr info = Info();
  SnapshotAllocMap result{};
  EXPECT_EQ(SnapshotGetAllocMapForDisk(info.get(), 9, In("disk.plax").c_str(), &result).kind,
            SNAPSHOT_ERROR_UNKNOWNUID);
}

// With type 0 the snapshot has no map in its state file, and the map is worked out from the disk
// named in the call. The plain text in the state file does not disturb this. Which result comes
// back depends on the disk's format: a sparse disk yields a bitmap, a flat one a success without
// any.
TEST_F(SnapshotStateTest, AllocationMapOfAPoweredOffSnapshotReadsTheDisk) {
  Sparse("disk.plax");
  EXPECT_TRUE(
      DivuVov_IsSuccess(TestCreateDisk(In("flat.plax"), DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 2048)));
  Touch("vm-Snapshot1.tavo");
  Keys database = With({{"snapshot.numSnapshots", "1"}, {"snapshot.current", "1"}},
                       Snapshot(0, 1, 0, 0, "disk.plax"));
  WriteVm(OneDiskConfig("disk.plax"), database);
  InfoPtr info = Info();
  ASSERT_NE(info, nullptr);
  SnapshotAllocMap result{};
  /* An empty sparse disk: nothing allocated, so nothing to give back, but a bitmap. */
  ASSERT_EQ(SnapshotGetAllocMapForDisk(info.get(), 1, In("disk.plax").c_str(), &result).kind,
            SNAPSHOT_ERROR_SUCCESS);
  // A map read from the state file in the test above carries version 2; the one built from the
  // disk carries 0.
  EXPECT_EQ(result.version, 0u);
  EXPECT_NE(result.bitmap, nullptr);
  EXPECT_GT(result.kbPerBit, 0u);
  EXPECT_EQ(result.diskPath, In("disk.plax"));
  Snapshot_FreeAllocMap(&result);
  LogCapture log;
  ASSERT_EQ(SnapshotGetAllocMapForDisk(info.get(), 1, In("flat.plax").c_str(), &result).kind,
            SNAPSHOT_ERROR_SUCCESS);
  // For the flat disk the missing bitmap is an answer and not a failure, and the log gives the
  // reason.
  EXPECT_EQ(result.bitmap, nullptr);
  EXPECT_TRUE(log.Saw("(not sparse) has 0 recoverable bytes"));
}

// Snapshot_SetConfig has to build a new state file and put it in the old one's place. The test
// therefore checks three things: the old file survives a failed attempt, the parts that were not
// replaced are carried over, and files it cannot carry over in full are refused.
TEST_F(SnapshotStateTest, ConfigurationSavedInTheStateFileIsReplacedWhole) {
  Touch("cur.plax");
  Keys database =
      With({{"snapshot.numSnapshots", "1"}, {"snapshot.current", "1"}}, Snapshot(0, 1, 0, 0));
  WriteVm(OneDiskConfig("cur.plax"), database);
  InfoPtr info = Info();
  ASSERT_NE(info, nullptr);
  // Long enough to be recognised when it comes back; it must survive the change of the
  // configuration text.
  std::string nvram(3000, 'n');
  // The text is 10 bytes long without its terminator. A null pointer with size -1 marks a part as
  // absent, which is different from a part of size 0, and the read further down expects -1 again.
  // The cast is needed because the field is not const; the literal itself must not be written to.
  SnapshotConfigData saved{const_cast<char *>("old = \"1\"\n"), 10, nullptr, -1, nvram.data(),
                           static_cast<int64_t>(nvram.size())};
  std::string state = In("vm-Snapshot1.tavo");
  ASSERT_FALSE(SnapshotFailed(SnapshotDumperData(info.get(), state.c_str(), &saved, true, false)));
  info.reset();

  /* A write cut short leaves the old state file. */
  std::string before = Bytes(state);
  // Twice the limit of 100000 bytes set below, so the write begins and then fails on the way.
  std::string big(200000, 'x');
  {
    // Lives in its own block so that the limit is lifted before the successful replacement further
    // down.
    FileSizeLimit limit(100000);
    EXPECT_EQ(Snapshot_SetConfig(configPath_.c_str(), nullptr, nullptr, 1, big.c_str()).kind,
              SNAPSHOT_ERROR_DUMPER);
  }
  EXPECT_EQ(Bytes(state), before);
  // Any temporary file of the failed write would carry the snapshot's name, so the state file must
  // be the one name in the directory that contains "Snapshot1".
  for (const auto &entry : std::filesystem::directory_iterator(vm_)) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "vm-Snapshot1.tavo" || name.find("Snapshot1") == std::string::npos)
        << name << " was left behind";
  }

  ASSERT_EQ(Snapshot_SetConfig(configPath_.c_str(), nullptr, nullptr, 1, "new = \"2\"\n").kind,
            SNAPSHOT_ERROR_SUCCESS);
  // Read back through the public path and not from the raw file, which shows that the rewritten
  // file is still a readable checkpoint.
  SnapshotConfigData read{};
  ASSERT_EQ(SnapshotGetConfigData(configPath_.c_str(), nullptr, nullptr, 1, false, &read).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_STREQ(read.configText, "new = \"2\"\n");
  // The new text happens to be as long as the old one, 10 bytes, so the size alone would not show
  // the replacement; the text comparison before it does.
  EXPECT_EQ(read.configSize, 10);
  ASSERT_EQ(read.nvramSize, static_cast<int64_t>(nvram.size()));
  EXPECT_EQ(std::string(static_cast<char *>(read.nvram), nvram.size()), nvram);
  EXPECT_EQ(read.extendedConfigSize, -1);
  SnapshotFreeConfigData(&read);

  /* A state file holding a running VM's state as well is not rewritten. */
  ASSERT_TRUE(WriteCheckpoint(state, {{"Snapshot", {{"cfgFile", "a", true}}}, {"cpu", {}}}));
  // Taken again because WriteCheckpoint has just replaced the file. The cpu group next to Snapshot
  // is what makes the call refuse.
  before = Bytes(state);
  EXPECT_EQ(Snapshot_SetConfig(configPath_.c_str(), nullptr, nullptr, 1, "x").kind,
            SNAPSHOT_ERROR_DUMPER);
  EXPECT_EQ(Bytes(state), before);

  // Uid 7 is not in the database. Uid 0, used next, stands for the VM itself and is an invalid
  // argument here instead of an unknown snapshot.
  EXPECT_EQ(Snapshot_SetConfig(configPath_.c_str(), nullptr, nullptr, 7, "x").kind,
            SNAPSHOT_ERROR_UNKNOWNUID);
  EXPECT_EQ(SnapshotGetConfigData(configPath_.c_str(), nullptr, nullptr, 0, false, &read).kind,
            SNAPSHOT_ERROR_INVAL);
  // Comes last because it changes global state: while another snapshot is uncommitted, even the
  // replacement that succeeded above would be refused.
  snapshotUncommittedUID = 5;
  EXPECT_EQ(Snapshot_SetConfig(configPath_.c_str(), nullptr, nullptr, 1, "x").kind,
            SNAPSHOT_ERROR_UNCOMMITTED);
}

// What a missing image means depends on the snapshot. Snapshot 1 has type 0, so having none is a
// success with NULL and 0; snapshot 2 has type 2, so a state file without the image is a dumper
// error, and a state file that is gone is reported as not found.
TEST_F(SnapshotStateTest, Screenshots) {
  Touch("cur.plax");
  Keys database =
      With({{"snapshot.numSnapshots", "2"}, {"snapshot.current", "2"}}, Snapshot(0, 1, 0, 0));
  database = With(database, Snapshot(1, 2, 1, 2));
  WriteVm(OneDiskConfig("cur.plax"), database);
  Touch("vm-Snapshot1.tavo");
  std::string image(20000, 'i');
  // The image is looked up as the block imageData of the group MKSZOX.
  ASSERT_TRUE(WriteCheckpoint(In("vm-Snapshot2.tavo"), {{"MKSZOX", {{"imageData", image, true}}}}));
  void *data = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(Snapshot_GetScreenshot(configPath_.c_str(), nullptr, nullptr, 2, &data, &size).kind,
            SNAPSHOT_ERROR_SUCCESS);
  ASSERT_EQ(size, image.size());
  EXPECT_EQ(std::string(static_cast<char *>(data), size), image);
  // The returned buffer belongs to the caller and is released with free.
  free(data);
  /* The same from the two texts, the VM directory named in the configuration. */
  std::string configText =
      DictionaryText(With(OneDiskConfig("cur.plax"), {{"vmPath", vm_},
                                                      {"cfgFilename", configPath_},
                                                      {"vmName", "vm"},
                                                      {"quenFilename", In("vm.quen")}}));
  std::string databaseText = DictionaryText(database);
  ASSERT_EQ(
      Snapshot_GetScreenshotFromBuffers(configText.c_str(), databaseText.c_str(), 2, &data, &size)
          .kind,
      SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(std::string(static_cast<char *>(data), size), image);
  free(data);
  // Uid 0 is the VM itself, which has no snapshot state file to take an image from.
  EXPECT_EQ(
      Snapshot_GetScreenshotFromBuffers(configText.c_str(), databaseText.c_str(), 0, &data, &size)
          .kind,
      SNAPSHOT_ERROR_INVAL);
  EXPECT_EQ(Snapshot_GetScreenshot(configPath_.c_str(), nullptr, nullptr, 1, &data, &size).kind,
            SNAPSHOT_ERROR_SUCCESS);
  // data still held the pointer freed above, and size the old length, so these checks prove that
  // the call sets both outputs even when there is no image.
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(Snapshot_GetScreenshot(configPath_.c_str(), nullptr, nullptr, 3, &data, &size).kind,
            SNAPSHOT_ERROR_UNKNOWNUID);
  // Replaces the file with a valid checkpoint that lacks the group, to separate "no image inside"
  // from "no file", which follows.
  ASSERT_TRUE(WriteCheckpoint(In("vm-Snapshot2.tavo"), {{"other", {}}}));
  EXPECT_EQ(Snapshot_GetScreenshot(configPath_.c_str(), nullptr, nullptr, 2, &data, &size).kind,
            SNAPSHOT_ERROR_DUMPER);
  std::filesystem::remove(In("vm-Snapshot2.tavo"));
  EXPECT_EQ(Snapshot_GetScreenshot(configPath_.c_str(), nullptr, nullptr, 2, &data, &size).kind,
            SNAPSHOT_ERROR_NOTFOUND);
}

// Powering off turns a snapshot into type 0 and drops its memory file, .kelv, but keeps its state
// file, .tavo. For uid 0, the VM itself, the suspend state is cleared from the configuration, and
// its files are deleted only when they belong to the VM. The steps build on each other, so their
// order matters.
TEST_F(SnapshotStateTest, PowerOffASnapshotOrTheSuspendedVM) {
  Touch("cur.plax");
  Keys database =
      With({{"snapshot.numSnapshots", "2"}, {"snapshot.current", "2"}}, Snapshot(0, 1, 0, 1));
  database = With(database, Snapshot(1, 2, 1, 2));
  Touch("vm-Snapshot1.tavo");
  Touch("vm-Snapshot1.kelv");
  Touch("vm-Snapshot2.tavo");
  Touch("vm-Snapshot2.kelv");
  /* The VM is suspended on snapshot 2's state file, which the snapshot owns. */
  std::string elsewhere = dir_ / "elsewhere";
  // Outside the VM directory but on its search path, so that the suspend state used at the end can
  // be found and is still not the VM's own.
  std::filesystem::create_directories(elsewhere);
  WriteVm(With(OneDiskConfig("cur.plax"), {{"checkpoint.vmState", "vm-Snapshot2.tavo"},
                                           {"checkpoint.vmState.readOnly", "TRUE"},
                                           {"fileSearchPath", ".;" + elsewhere}}),
          database);

  ASSERT_EQ(Snapshot_PowerOff(configPath_.c_str(), nullptr, nullptr, 1).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(Exists(In("vm-Snapshot1.tavo")));
  EXPECT_FALSE(Exists(In("vm-Snapshot1.kelv")));
  ASSERT_EQ(Snapshot_PowerOff(configPath_.c_str(), nullptr, nullptr, 2).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(Exists(In("vm-Snapshot2.kelv"))); /* the suspended VM still needs it */
  // The types are read from disk again: both snapshots are now powered off, although the memory
  // file of the second one had to stay.
  InfoPtr info = Info();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 1)->type, 0);
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 2)->type, 0);
  info.reset();
  // A snapshot that is already powered off is an invalid argument. The VM in the same situation is
  // a success with a log line, as checked below.
  EXPECT_EQ(Snapshot_PowerOff(configPath_.c_str(), nullptr, nullptr, 1).kind, SNAPSHOT_ERROR_INVAL);
  EXPECT_EQ(Snapshot_PowerOff(configPath_.c_str(), nullptr, nullptr, 9).kind,
            SNAPSHOT_ERROR_UNKNOWNUID);

  /* The read-only checkpoint stays with its snapshot when the VM powers off. */
  ASSERT_EQ(Snapshot_PowerOff(configPath_.c_str(), nullptr, nullptr, 0).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(Exists(In("vm-Snapshot2.tavo")));
  EXPECT_TRUE(Exists(In("vm-Snapshot2.kelv")));
  info = Info();
  EXPECT_TRUE(info->checkpointFile.empty());
  EXPECT_FALSE(info->vmStateReadOnly);
  info.reset();
  LogCapture log;
  ASSERT_EQ(Snapshot_PowerOff(configPath_.c_str(), nullptr, nullptr, 0).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(log.Saw("is already powered off"));

  /* A suspend state of its own goes with its memory file. */
  Touch("vm.tavo");
  Touch("vm.kelv");
  // The last argument false makes the state the VM's own, in contrast to the readOnly entry in the
  // first configuration, so this power-off may delete it.
  ASSERT_EQ(
      Snapshot_SetSuspendState(configPath_.c_str(), nullptr, nullptr, In("vm.tavo").c_str(), false)
          .kind,
      SNAPSHOT_ERROR_SUCCESS);
  ASSERT_EQ(Snapshot_PowerOff(configPath_.c_str(), nullptr, nullptr, 0).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_FALSE(Exists(In("vm.tavo")));
  EXPECT_FALSE(Exists(In("vm.kelv")));

  /* Found outside the VM, the suspend state is forgotten but not deleted. */
  std::string outside = elsewhere + "/outside.tavo";
  // Both files are written so that the test can tell whether either the state or the memory file
  // beside it is touched.
  WriteFile(outside, "theirs");
  WriteFile(elsewhere + "/outside.kelv", "theirs");
  ASSERT_EQ(
      Snapshot_SetSuspendState(configPath_.c_str(), nullptr, nullptr, outside.c_str(), false).kind,
      SNAPSHOT_ERROR_SUCCESS);
  LogCapture refusals;
  ASSERT_EQ(Snapshot_PowerOff(configPath_.c_str(), nullptr, nullptr, 0).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(Exists(outside));
  EXPECT_TRUE(Exists(elsewhere + "/outside.kelv"));
  EXPECT_TRUE(refusals.Saw("Not deleting '" + outside + "'"));
  // The temporary that Info returns lives until the end of the full expression, so checkpointFile
  // is still valid while it is tested.
  EXPECT_TRUE(Info()->checkpointFile.empty());
}

// With no uncommitted snapshot every uid is refused, and the refusal must leave the database file
// as it was. Once one is pending, its own uid is the one accepted.
TEST_F(SnapshotStateTest, BackupManifestOnlyForTheUncommittedSnapshot) {
  Touch("cur.plax");
  Touch("vm-Snapshot1.tavo");
  Touch("manifest.zip");
  Keys database =
      With({{"snapshot.numSnapshots", "1"}, {"snapshot.current", "1"}}, Snapshot(0, 1, 0, 0));
  WriteVm(OneDiskConfig("cur.plax"), database);
  EXPECT_EQ(
      Snapshot_SetBackupManifest(configPath_.c_str(), nullptr, nullptr, 1, "manifest.zip").kind,
      SNAPSHOT_ERROR_INVAL);
  // Cutting the last three letters of "vm.zox" leaves "vm.", to which "quen" is added: the path of
  // the database next to the configuration.
  EXPECT_EQ(Bytes(configPath_.substr(0, configPath_.size() - 3) + "quen"),
            DictionaryText(database));

  /* The uncommitted snapshot 2 lives in the mirror database, which alone takes the manifest. */
  Touch("vm-Snapshot2.tavo");
  // The mirror lists both snapshots but keeps snapshot 1 as the current one, since snapshot 2 is
  // not committed yet.
  Keys mirror = With(
      {{"snapshot.numSnapshots", "2"}, {"snapshot.current", "1"}, {"snapshot.uncommittedUID", "2"}},
      With(Snapshot(0, 1, 0, 0), Snapshot(1, 2, 1, 0)));
  dir_.WriteKeys("vm/vm.quen.usd", mirror);
  // The process-wide uid has to agree with snapshot.uncommittedUID in the mirror just written.
  snapshotUncommittedUID = 2;
  EXPECT_EQ(
      Snapshot_SetBackupManifest(configPath_.c_str(), nullptr, nullptr, 1, "manifest.zip").kind,
      SNAPSHOT_ERROR_INVAL);
  // The right snapshot with a manifest file that is not there: the uid is accepted, the file is
  // not.
  EXPECT_EQ(Snapshot_SetBackupManifest(configPath_.c_str(), nullptr, nullptr, 2, "absent.zip").kind,
            SNAPSHOT_ERROR_NOTFOUND);
  ASSERT_EQ(
      Snapshot_SetBackupManifest(configPath_.c_str(), nullptr, nullptr, 2, "manifest.zip").kind,
      SNAPSHOT_ERROR_SUCCESS);
  // The key says snapshot1 because keys go by position from 0; the entry at that position has uid
  // 2.
  EXPECT_NE(Bytes(In("vm.quen.usd")).find("snapshot1.backupManifest = \"manifest.zip\""),
            std::string::npos)
      << Bytes(In("vm.quen.usd"));
  // The main database must be byte for byte what it was before the manifest was set.
  EXPECT_EQ(Bytes(In("vm.quen")), DictionaryText(database));
}

TEST_F(SnapshotStateTest, CloneSpaceHelperUidAndSnapshotsAtAll) {
  Sparse("cur.plax");
  Touch("vm-Snapshot1.tavo");
  Keys database =
      With({{"snapshot.numSnapshots", "1"}, {"snapshot.current", "1"}, {"snapshot.helperUID", "4"}},
           Snapshot(0, 1, 0, 0));
  WriteVm(OneDiskConfig("cur.plax"), database);
  InfoPtr info = Info();
  ASSERT_NE(info, nullptr);
  // Starts at 1 so that the 0 expected for snapshot 1, which has no disks, must have been written
  // by the call.
  uint64_t bytes = 1;
  ASSERT_EQ(SnapshotGetSpaceRequiredForClone(info.get(), 1, 0, &bytes).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(bytes, 0u);
  // Uid 0 measures the VM's current disk, a sparse one without data, which still takes some space.
  ASSERT_EQ(SnapshotGetSpaceRequiredForClone(info.get(), 0, 0, &bytes).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_GT(bytes, 0u);
  uint64_t flat = 0;
  // The third argument is 1 here and 0 above. Now the full capacity counts even though the disk is
  // empty: at least 2048 * 512 = 1048576 bytes.
  ASSERT_EQ(SnapshotGetSpaceRequiredForClone(info.get(), 0, 1, &flat).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_GE(flat, 2048u * 512); /* preallocated */
  EXPECT_EQ(SnapshotGetSpaceRequiredForClone(info.get(), 8, 0, &bytes).kind,
            SNAPSHOT_ERROR_UNKNOWNUID);
  info.reset();

  // Starts at -1 so that the 0 for "no helper snapshot" cannot be a leftover.
  int32_t helper = -1;
  ASSERT_EQ(Snapshot_GetHelperUID(configPath_.c_str(), nullptr, nullptr, &helper).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(helper, 0); /* snapshot 4 is gone */
  info = Info();
  EXPECT_EQ(info->helperUID, 0);
  info.reset();

  bool has = false;
  ASSERT_EQ(Snapshot_HasSnapshots(configPath_.c_str(), nullptr, nullptr, &has).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(has);
  // An empty database means no snapshots.
  WriteVm(OneDiskConfig("cur.plax"), {});
  ASSERT_EQ(Snapshot_HasSnapshots(configPath_.c_str(), nullptr, nullptr, &has).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_FALSE(has);
  // Here the database has no snapshot either, but a pending consolidation counts as having some,
  // so callers treat such a VM as one with snapshots.
  WriteVm(OneDiskConfig("cur.plax"), {{"snapshot.needConsolidate", "TRUE"}});
  ASSERT_EQ(Snapshot_HasSnapshots(configPath_.c_str(), nullptr, nullptr, &has).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(has);
}

// The same call repairs links in both directions: the VM's own parent in cloneOf, and the clones
// listed under a snapshot. The matching entry is found by its old path and replaced in place; its
// neighbours stay as they are.
TEST_F(SnapshotStateTest, CloneReferencesFollowAMove) {
  Touch("cur.plax");
  Touch("vm-Snapshot1.tavo");
  std::string moved = dir_ / "moved";
  std::filesystem::create_directories(moved);
  std::string newPath = moved + "/other.zox";
  // The new path has to name an existing file, as the refusals at the end show.
  WriteFile(newPath, "config.version = \"8\"\n");
  Keys database = With({{"snapshot.numSnapshots", "1"},
                        {"snapshot.current", "1"},
                        {"numCloneOf", "1"},
                        {"cloneOf0", "/old/parent.zox"},
                        {"snapshot0.numClones", "2"},
                        {"snapshot0.clone0", "/old/clone.zox"},
                        {"snapshot0.clone1", "/old/kept.zox"}},
                       Snapshot(0, 1, 0, 0));
  WriteVm(OneDiskConfig("cur.plax"), database);

  // The first field selects the direction: this constant for a moved parent, or the uid of the
  // snapshot whose clone moved, 1 in the second reference.
  SnapshotCloneReference parentMoved{SNAPSHOT_CLONE_PARENT_MOVED, "/old/parent.zox"};
  ASSERT_EQ(Snapshot_UpdateCloneReference(configPath_.c_str(), nullptr, nullptr, &parentMoved,
                                          newPath.c_str())
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  SnapshotCloneReference cloneMoved{1, "/old/clone.zox"};
  ASSERT_EQ(Snapshot_UpdateCloneReference(configPath_.c_str(), nullptr, nullptr, &cloneMoved,
                                          newPath.c_str())
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  InfoPtr info = Info();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->cloneOf, std::vector<std::string>{newPath});
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 1)->clones,
            (std::vector<std::string>{newPath, "/old/kept.zox"}));
  // rfind with position 0 looks for a match at the very start, so this checks that the new
  // directory was put in front of the search path.
  EXPECT_EQ(info->configuredSearchPath.rfind(moved + ";", 0), 0u) << info->configuredSearchPath;
  info.reset();
  // One path is not absolute, the other is absolute but leads nowhere; both give the same error.
  for (const char *bad : {"relative.zox", "/no/such/file.zox"}) {
    EXPECT_EQ(
        Snapshot_UpdateCloneReference(configPath_.c_str(), nullptr, nullptr, &cloneMoved, bad).kind,
        SNAPSHOT_ERROR_NOTPATH);
  }
}

// Three disks cover the choices: a.plax is persistent, b.plax has mode 1 and is independent, and
// gone.plax has no file. The lists come back in reverse of the database order, so disk2 is first
// and disk0 last.
TEST_F(SnapshotStateTest, DiskListsOfASnapshot) {
  Touch("cur.plax");
  dir_.FlatDisk("vm/a.plax");
  dir_.FlatDisk("vm/b.plax");
  Touch("vm-Snapshot1.tavo");
  Keys database = {{"snapshot.numSnapshots", "1"},
                   {"snapshot.current", "1"},
                   {"snapshot0.uid", "1"},
                   {"snapshot0.filename", "vm-Snapshot1.tavo"},
                   {"snapshot0.numDisks", "3"},
                   {"snapshot0.disk0.fileName", "a.plax"},
                   {"snapshot0.disk0.node", "scsi0:0"},
                   {"snapshot0.disk1.fileName", "b.plax"},
                   {"snapshot0.disk1.node", "scsi0:1"},
                   {"snapshot0.disk1.mode", "1"},
                   {"snapshot0.disk2.fileName", "gone.plax"},
                   {"snapshot0.disk2.node", "ide0:0"}};
  WriteVm(OneDiskConfig("cur.plax"), database);
  struct Case {
    int option;
    bool withMissing;
    std::vector<std::string> devices;
    int missing;
  };
  // A missing disk is counted when it fits the option, even if withMissing is false and it is left
  // out of the lists. gone.plax has no mode and counts as persistent, so the count is 1 for all
  // and for persistent disks but 0 for independent ones.
  for (const Case &each :
       std::vector<Case>{{SNAPSHOT_DISKS_ALL, true, {"ide0:0", "scsi0:1", "scsi0:0"}, 1},
                         {SNAPSHOT_DISKS_ALL, false, {"scsi0:1", "scsi0:0"}, 1},
                         {SNAPSHOT_DISKS_PERSISTENT, false, {"scsi0:0"}, 1},
                         {SNAPSHOT_DISKS_INDEPENDENT, false, {"scsi0:1"}, 0}}) {
    // Gives each case its own number, since withMissing adds 0 or 1 to twice the option.
    SCOPED_TRACE(each.option * 2 + each.withMissing);
    SnapshotFileList *devices = nullptr;
    SnapshotFileList *files = nullptr;
    int count = 0;
    // Starts at -1 so that the expected 0 in the independent case must come from the call.
    int missing = -1;
    ASSERT_EQ(Snapshot_GetSnapshotDisksEx(configPath_.c_str(), nullptr, nullptr, 1, each.option,
                                          each.withMissing, &devices, &files, &count, &missing)
                  .kind,
              SNAPSHOT_ERROR_SUCCESS);
    EXPECT_EQ(Strings(devices), each.devices);
    EXPECT_EQ(count, static_cast<int>(each.devices.size()));
    EXPECT_EQ(missing, each.missing);
    // Devices and files run in step, so when scsi0:0 ends the one list, the full path of its disk
    // ends the other.
    if (!each.devices.empty() && each.devices.back() == "scsi0:0") {
      EXPECT_EQ(Strings(files).back(), In("a.plax"));
    }
    Snapshot_FreeStringList(devices);
    Snapshot_FreeStringList(files);
  }
  SnapshotFileList *devices = nullptr;
  SnapshotFileList *files = nullptr;
  int count = 0;
  EXPECT_EQ(
      Snapshot_GetSnapshotDisks(configPath_.c_str(), nullptr, nullptr, 0, &devices, &files, &count)
          .kind,
      SNAPSHOT_ERROR_INVAL);
  EXPECT_EQ(
      Snapshot_GetSnapshotDisks(configPath_.c_str(), nullptr, nullptr, 5, &devices, &files, &count)
          .kind,
      SNAPSHOT_ERROR_UNKNOWNUID);
}

// First a complete VM, for which the call succeeds and leaves missing NULL; then three VMs that
// each lack one thing. The error is NOTFOUND in all three, and the returned record says what kind
// of file it was.
TEST_F(SnapshotStateTest, MissingFilesAreNamed) {
  Sparse("cur.plax");
  Touch("vm-Snapshot1.tavo");
  Keys database =
      With({{"snapshot.numSnapshots", "1"}, {"snapshot.current", "1"}}, Snapshot(0, 1, 0, 0));
  WriteVm(OneDiskConfig("cur.plax"), database);
  SnapshotMissingFile *missing = nullptr;
  ASSERT_EQ(Snapshot_CheckMissingFiles(configPath_.c_str(), nullptr, nullptr, false, &missing).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(missing, nullptr);

  struct Case {
    const char *name;
    Keys config;
    Keys database;
    int32_t kind;
    std::string path;
  };
  // Each path is expected as the configuration or database spells it, not as a full path. The
  // state file case uses uid 2 because vm-Snapshot1.tavo exists while vm-Snapshot2.tavo was not
  // made.
  const std::vector<Case> cases = {
      {"state file", OneDiskConfig("cur.plax"),
       With({{"snapshot.numSnapshots", "1"}, {"snapshot.current", "2"}}, Snapshot(0, 2, 0, 0)),
       SNAPSHOT_MISSING_STATE_FILE, "vm-Snapshot2.tavo"},
      {"clone parent",
       With(OneDiskConfig("cur.plax"), {{"numCloneOf", "1"}, {"cloneOf0", "/no/p.zox"}}), database,
       SNAPSHOT_MISSING_CLONE_PARENT, "/no/p.zox"},
      {"disk", OneDiskConfig("lost.plax"), database, SNAPSHOT_MISSING_DISK, "lost.plax"},
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(each.name);
    WriteVm(each.config, each.database);
    ASSERT_EQ(
        Snapshot_CheckMissingFiles(configPath_.c_str(), nullptr, nullptr, false, &missing).kind,
        SNAPSHOT_ERROR_NOTFOUND);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->kind, each.kind);
    EXPECT_STREQ(missing->path, each.path.c_str());
    Snapshot_FreeMissingFile(missing);
    // Cleared after the free so that the NULL check of the next case judges a new record and not
    // the old address.
    missing = nullptr;
  }
}

TEST_F(SnapshotStateTest, DiskChainsOpenAndAttach) {
  std::string base = Sparse("base.plax");
  std::string child = In("child.plax");
  ASSERT_TRUE(DivuVov_IsSuccess(TestCreateChild(base, child)));
  // The chain runs from the base to the youngest child, the order in which the links build on each
  // other.
  const char *paths[] = {base.c_str(), child.c_str()};
  SnapshotDiskChain chain{paths, 2, nullptr, 0, false};
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(SnapshotOpenDiskChain(&chain, OPEN_RDONLY, true, &handle)));
  ASSERT_NE(handle, nullptr);
  DivuVovInfo *info = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_GetInfo(handle, &info)));
  // Base and child count as two links of one open disk, which shows that the child was attached
  // and not merely opened.
  EXPECT_EQ(info->numLinks, 2);
  DivuVov_FreeInfo(info);
  DivuVov_Close(handle);

  struct Case {
    const char *name;
    SnapshotDiskChain chain;
    uint32_t flags;
  };
  // The first path is good and the second is not, so the failure comes after base.plax could
  // already be open and has to be closed again.
  const char *missing[] = {base.c_str(), "/no/such.plax"};
  // Copied by value because the call stores its error in the chain's lastError, which is compared
  // with the returned error below.
  for (Case each : std::vector<Case>{{"parents", {paths, 2, nullptr, 0, false}, OPEN_PARENT},
                                     {"stopped", {paths, 2, nullptr, 0, true}, OPEN_RDONLY},
                                     {"empty", {paths, 0, nullptr, 0, false}, OPEN_RDONLY},
                                     {"missing", {missing, 2, nullptr, 0, false}, OPEN_RDONLY}}) {
    SCOPED_TRACE(each.name);
    handle = nullptr;
    DivuVovError error = SnapshotOpenDiskChain(&each.chain, each.flags, true, &handle);
    EXPECT_TRUE(DivuVov_IsFailure(error));
    EXPECT_EQ(each.chain.lastError, error);
    EXPECT_EQ(handle, nullptr);
  }
  /* Nothing was left open: the disks open for writing again. */
  DiskHandle *writer = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(base.c_str(), OPEN_LOCK, nullptr, &writer)));
  DivuVov_Close(writer);
}

// Kind and subcode have to agree. DIVUVOV_CANCELLED under SNAPSHOT_ERROR_INVAL is no cancel,
// because a subcode has a meaning only together with its kind.
TEST(SnapshotErrorIsCancel, OnlyTheCancelErrors) {
  struct Case {
    SnapshotError error;
    bool cancel;
  };
  for (const Case &each : std::vector<Case>{{{SNAPSHOT_ERROR_DIVUVOV, DIVUVOV_CANCELLED}, true},
                                            {{SNAPSHOT_ERROR_FILEIO, FILEIO_CANCELLED}, true},
                                            {{SNAPSHOT_ERROR_DIVUVOV, DIVUVOV_INVAL}, false},
                                            {{SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR}, false},
                                            {{SNAPSHOT_ERROR_INVAL, DIVUVOV_CANCELLED}, false},
                                            {{SNAPSHOT_ERROR_SUCCESS, 0}, false}}) {
    EXPECT_EQ(Snapshot_ErrorIsCancel(each.error), each.cancel)
        << each.error.kind << "/" << each.error.subCode;
  }
}

TEST(SnapshotNodeInfo, NamesFlagsAndTiers) {
  // Built from two texts in memory, so the test needs no VM directory. The snapshot starts with
  // one tier, 3, which the later calls replace and then clear.
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(SnapshotConfigInfoReadFromBuffers(
                "config.version = \"8\"\n",
                "snapshot.numSnapshots = \"1\"\nsnapshot.current = \"1\"\nsnapshot0.uid = "
                "\"1\"\nsnapshot0.filename = \"s.tavo\"\nsnapshot0.numTiers = \"1\"\n"
                "snapshot0.tiers0 = \"3\"\n",
                &info)
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  // Takes over the freeing; info stays in use below as a plain pointer to the same object.
  InfoPtr owner(info);
  const int32_t tiers[] = {5, 6};
  ASSERT_FALSE(SnapshotFailed(SnapshotSetNodeInfo(info, 1, "name", "text", 7, -1, nullptr)));
  // Looked up once and kept: later calls change the node in place, so the same pointer shows their
  // effect.
  SnapshotNode *node = SnapshotTreeFindUID(info->root, 1);
  EXPECT_EQ(node->displayName, "name");
  EXPECT_EQ(node->clientFlags, 7);
  // The count governs the tiers: 2 copies that many from the array in place of the old ones, while
  // 0 in the next call empties the list although an array is passed.
  ASSERT_FALSE(SnapshotFailed(SnapshotSetNodeInfo(info, 1, "n", "d", 0, 2, tiers)));
  EXPECT_EQ(node->tierUids, (std::vector<int32_t>{5, 6}));
  ASSERT_FALSE(SnapshotFailed(SnapshotSetNodeInfo(info, 1, "n", "d", 0, 0, tiers)));
  EXPECT_TRUE(node->tierUids.empty());
  EXPECT_EQ(SnapshotSetNodeInfo(info, 2, "n", "d", 0, 0, tiers).kind, SNAPSHOT_ERROR_UNKNOWNUID);
}

}  // namespace

namespace {

// Permission bits including set-id and sticky, without the file type. The zeroed structure makes a
// failed stat read as mode 0, which matches none of the modes expected here.
mode_t ModeOf(const std::string &path) {
  struct stat status {};
  stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

TEST(SnapshotInit, NewDiskFilesFollowTheVmsSharing) {
  VmDirectory dir;
  // The mask belongs to the whole process, so it is saved here and put back at the end. With 022,
  // a plain creation would turn 0660 into 0640 and 0666 into 0644, which is how the test would
  // notice a file that did not follow its hint.
  mode_t saved = umask(022);
  // Paired with Snapshot_Exit at the end; the disk library calls between them rely on it.
  ASSERT_TRUE(Snapshot_Init(false));
  struct Case {
    mode_t hintMode;
    mode_t created;
  };
  /* A VM shared with its group or everyone gets files it can share, whatever the umask. */
  for (const Case &each : std::vector<Case>{{0600, 0600}, {0660, 0660}, {0666, 0666}}) {
    SCOPED_TRACE(each.hintMode);
    std::string hint = dir.Write("hint.zox", "");
    // Set with chmod because the mask applies to creation and not to chmod, so the hint really has
    // the mode of the case.
    chmod(hint.c_str(), each.hintMode);
    // Each case needs a new name since this creation refuses existing files. The mode is printed
    // in decimal: 0600 gives disk384.img.
    std::string path = dir / ("disk" + std::to_string(each.hintMode) + ".img");
    ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_CreateObjectFile(path.c_str(), hint.c_str())));
    EXPECT_EQ(ModeOf(path), each.created);
  }
  /* An existing file is refused to an exclusive creation only. */
  std::string existing = dir.Write("existing.img", "data");
  EXPECT_TRUE(DivuVov_IsFailure(DivuVov_CreateObjectFile(existing.c_str(), nullptr)));
  ObjLibExtParams params = {};
  params.objectType = OBJLIB_TYPE_DEFAULT;
  params.objectClass = 1;
  ObjLibCreateParams record = {};
  // Borrows the string's buffer, so existing must outlive the record.
  record.path = existing.c_str();
  record.extParams = &params;
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_CreateObjectWithPermissions(&record, nullptr, false)));
  // The permissive creation succeeded on the existing file and must not have emptied it.
  EXPECT_EQ(Bytes(existing), "data");
  Snapshot_Exit();
  umask(saved);
}

}  // namespace

namespace {

// Two separate helpers share one VM here. The working directory differs from the VM directory and
// a.plax lies in the latter, so the two ways of resolving a name give different paths.
TEST(SnapshotHelpers, DiskPathsAndCaches) {
  VmDirectory dir;
  DiskLibrary library;
  std::string config =
      dir.WriteKeys("vm/vm.zox", With(OneDiskConfig("a.plax"), {{"workingDir", "work"}}));
  dir.Write("vm/a.plax", "");
  std::filesystem::create_directories(dir / "vm/work");
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(
      SnapshotConfigInfoRead(config.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_NONE, &info).kind,
      SNAPSHOT_ERROR_SUCCESS);
  InfoPtr owner(info);
  SnapshotDiskInfo disk;
  disk.fileName = "a.plax";
  char *stored = nullptr;
  char *full = nullptr;
  // Returns the name as stored and the full path as two strings for the caller to free. The stored
  // name is optional: the later calls pass NULL for it.
  ASSERT_FALSE(SnapshotFailed(SnapshotResolveDiskPath(info, &disk, true, &stored, &full)));
  EXPECT_STREQ(stored, "a.plax");
  EXPECT_EQ(std::string(full), dir / "vm/a.plax");
  free(stored);
  free(full);
  /* Without the search, the name is placed in the working directory. */
  ASSERT_FALSE(SnapshotFailed(SnapshotResolveDiskPath(info, &disk, false, nullptr, &full)));
  // No such file exists there, which shows that without the search the path is put together and
  // not looked for. With the search, as in the next step, a name found nowhere is an error.
  EXPECT_EQ(std::string(full), dir / "vm/work/a.plax");
  free(full);
  disk.fileName = "none.plax";
  EXPECT_EQ(SnapshotResolveDiskPath(info, &disk, true, nullptr, &full).kind,
            SNAPSHOT_ERROR_NOTFOUND);
  owner.reset();

  // Caching the configuration is refused unless the process is marked as the VM's own.
  EXPECT_EQ(Snapshot_CachesOn(config.c_str(), nullptr, nullptr).kind, SNAPSHOT_ERROR_INVAL);
  snapshotInVMProcess = true;
  ASSERT_EQ(Snapshot_CachesOn(config.c_str(), nullptr, nullptr).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_NE(snapshotConfigInfo, nullptr);
  // Turning the caches off drops the shared configuration. The flag is cleared after that, because
  // as a global it would otherwise carry over into later tests.
  Snapshot_CachesOff();
  EXPECT_EQ(snapshotConfigInfo, nullptr);
  snapshotInVMProcess = false;
}

}  // namespace
