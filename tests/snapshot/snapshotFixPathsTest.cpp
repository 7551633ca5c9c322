/*
 * Fixing a fixture VM's paths after its disks and state files moved: whole-path maps (through
 * the configuration, the database and the configurations saved in state files), the checks made
 * before anything is written, search-path pruning, prefix changes over every file, and fixes that
 * fail part-way putting back every file they changed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "checkpointDumper.h"
#include "diskCreateTestSupport.h"
#include "snapshotFixPathsInt.h"
#include "snapshotStateInt.h"
#include "snapshotTestSupport.h"

namespace {

// Lets a test leave early through an ASSERT without leaking the information; unique_ptr does not
// call the deleter for a null pointer.
struct InfoDeleter {
  void operator()(SnapshotConfigInfo *info) const { SnapshotConfigInfoFree(info); }
};
using InfoPtr = std::unique_ptr<SnapshotConfigInfo, InfoDeleter>;

// Each test works on three directories: the VM in vm/, disks first created in old/, and new/ as
// the place they move to. The tests move the files themselves, run a fix and then read the VM's
// files back to see which paths they name.
class SnapshotFixPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fatal in SetUp, so GoogleTest skips the test body when the disk library did not start.
    ASSERT_TRUE(library_.initialised());
    vm_ = dir_ / "vm";
    oldDisks_ = dir_ / "old";
    newDisks_ = dir_ / "new";
    for (const std::string &path : {vm_, oldDisks_, newDisks_}) {
      std::filesystem::create_directories(path);
    }
  }
  // The uid is a global that one test sets to 4. Left set, it would make fixes in later tests end
  // with SNAPSHOT_ERROR_UNCOMMITTED. TearDown runs even after an ASSERT has ended the test.
  void TearDown() override { snapshotUncommittedUID = 0; }

  std::string In(const std::string &name) const { return vm_ + "/" + name; }

  /* A flat disk under old/, named name. */
  std::string OldDisk(const std::string &name) { return dir_.FlatDisk("old/" + name); }
  /* Moves a flat disk (descriptor and extent) from old/ to new/. */
  std::string Move(const std::string &name) {
    // The descriptor one.plax comes with the extent one-flat.img, whose name is built from the
    // stem, and the two must stay in the same directory. The path returned is the new one; the old
    // path no longer exists.
    std::string stem = std::filesystem::path(name).stem().string();
    std::filesystem::rename(oldDisks_ + "/" + name, newDisks_ + "/" + name);
    std::filesystem::rename(oldDisks_ + "/" + stem + "-flat.img",
                            newDisks_ + "/" + stem + "-flat.img");
    return newDisks_ + "/" + name;
  }

  /* A state file holding the saved configuration text; withState adds a group of a running
   * VM's state (an image block and a large compressed block); broken leaves the configuration
   * out, so that nothing can fix the file. */
  enum StateKind { kConfigOnly, kWithState, kBroken };
  void WriteState(const std::string &name, const std::string &configText,
                  StateKind kind = kConfigOnly) {
    std::string path = In(name);
    std::unique_ptr<Dumper, void (*)(Dumper *)> dumper(Dumper_Create(), Dumper_Free);
    // One block is begun with its full size, written in one go and ended. The && chain stops at
    // the first step that fails.
    auto block = [&](const char *item, const std::string &data, bool compress) {
      return Dumper_BeginBlock(dumper.get(), item, -1, -1, 0, data.size(), compress) &&
             Dumper_WriteBlockData(dumper.get(), data.data(), data.size()) &&
             Dumper_EndBlock(dumper.get());
    };
    // The number of groups has to be known before the first is written, and is given again at the
    // end. A broken file has one group as well: the running state, without the configuration.
    const uint32_t groups = kind == kWithState ? 2 : 1;
    bool ok = Dumper_BeginSave(dumper.get(), groups, path.c_str(), 6, 9);
    if (kind != kBroken) {
      ok = ok && Dumper_BeginGroup(dumper.get(), "Snapshot") &&
           block("cfgFile", configText, false) && Dumper_EndGroup(dumper.get());
    }
    if (kind != kConfigOnly) {
      // The count item is a single byte, 0x2a, which is the character '*' that StateOf puts at the
      // end of its result.
      ok = ok && Dumper_BeginGroup(dumper.get(), "MKSZOX") &&
           block("imageData", StateImage(), false) && block("memory", StateMemory(), true) &&
           Dumper_WriteItem(dumper.get(), "count", 3, -1, "\x2a", 1) &&
           Dumper_EndGroup(dumper.get());
    }
    // Dumper_EndSave stands on the left so that the save is ended even when an earlier step
    // failed. The ASSERT returns from this helper only; the calling test goes on, marked as
    // failed.
    ASSERT_TRUE(Dumper_EndSave(dumper.get(), groups) && ok);
  }
  static std::string StateImage() { return "an image of the screen"; }
  // The different ending makes a block that was cut short or filled with a repeated byte compare
  // unequal; the total is 200003 bytes.
  static std::string StateMemory() { return std::string(200000, 'm') + "end"; }
  /* The running VM's state a state file holds: image, memory and count; "" when unreadable. */
  std::string StateOf(const std::string &name) {
    // The result has the form image|memory|*. An item that cannot be read is left out, so a partly
    // copied file shows up as a different string instead of stopping the test.
    std::unique_ptr<Dumper, void (*)(Dumper *)> dumper(Dumper_Create(), Dumper_Free);
    if (Dumper_BeginRestore(dumper.get(), In(name).c_str(), false, false) != DUMPER_ERROR_SUCCESS) {
      return "";
    }
    std::string result;
    uint64_t size = 0;
    char count = 0;
    for (const char *item : {"imageData", "memory"}) {
      // The block's size is known only after the read has begun, so the buffer is made after this
      // condition.
      if (Dumper_OpenGroup(dumper.get(), "MKSZOX") &&
          Dumper_BeginBlockRead(dumper.get(), item, -1, -1, &size)) {
        std::string data(size, '\0');
        if (Dumper_ReadBlockData(dumper.get(), data.data(), size)) {
          result += data + "|";
        }
        // Reached for a block that was begun, whether or not its data could be read.
        Dumper_EndBlockRead(dumper.get());
      }
    }
    if (Dumper_OpenGroup(dumper.get(), "MKSZOX") &&
        Dumper_ReadItem(dumper.get(), "count", 3, -1, &count, 1)) {
      result += std::string(1, count);
    }
    Dumper_EndRestore(dumper.get(), false);
    return result;
  }
  std::string SavedConfig(const std::string &name) {
    // Zeroed so that freeing it below works on defined values even when the read fails.
    SnapshotConfigData data{};
    SnapshotConfigInfo *info = nullptr;
    // SnapshotDumperData needs configuration information to work with, so a minimal one is made
    // from a single line of text instead of from the fixture's files.
    EXPECT_FALSE(SnapshotFailed(
        SnapshotConfigInfoReadFromBuffers("config.version = \"8\"\n", nullptr, &info)));
    std::string text;
    if (!SnapshotFailed(SnapshotDumperData(info, In(name).c_str(), &data, false, true))) {
      // Copied out here because the data is freed before the return. When the read fails the text
      // stays empty, and a search in it finds nothing.
      text = data.configText;
    }
    SnapshotFreeConfigData(&data);
    SnapshotConfigInfoFree(info);
    return text;
  }

  /*
   * The fixture: two snapshots (uids 1 and 2) each with a disk under old/, the current state on
   * a third; snapshot 2's state file also holds a running VM's state, or (broken) cannot be
   * fixed, so that a fix fails after snapshot 1's was fixed.
   */
  void MakeVm(StateKind second = kWithState, const Keys &moreConfig = {}) {
    disk1_ = OldDisk("one.plax");
    disk2_ = OldDisk("two.plax");
    current_ = OldDisk("cur.plax");
    // Snapshot 1's saved configuration has a search path of its own, "x", which lets a test see it
    // replaced by the VM's. Snapshot 2's has none.
    WriteState("vm-Snapshot1.tavo",
               "scsi0:0.fileName = \"" + disk1_ + "\"\nfileSearchPath = \"x\"\n");
    WriteState("vm-Snapshot2.tavo", "scsi0:0.fileName = \"" + disk2_ + "\"\n", second);
    configPath_ = dir_.WriteKeys("vm/vm.zox", With(OneDiskConfig(current_), moreConfig));
    Keys database = {{"snapshot.numSnapshots", "2"}, {"snapshot.current", "2"}};
    database = With(database, SnapshotWithDisk(0, 1, 0, disk1_));
    database = With(database, SnapshotWithDisk(1, 2, 1, disk2_));
    dir_.WriteKeys("vm/vm.quen", database);
  }
  // Names mapped to whole contents, so comparing two of these maps reveals a changed file, a lost
  // one and a leftover temporary one alike. It covers vm/ itself and does not go into
  // subdirectories.
  std::map<std::string, std::string> VmFiles() const {
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(vm_)) {
      files[entry.path().filename().string()] = FileBytes(entry.path().string());
    }
    return files;
  }
  // Reads the VM from disk again, so the tests see what a fix wrote and not what it held in
  // memory. A failed read is recorded but not fatal here, and the pointer may then be null.
  InfoPtr Info() {
    SnapshotConfigInfo *info = nullptr;
    EXPECT_FALSE(SnapshotFailed(
        SnapshotConfigInfoRead(configPath_.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_NONE, &info)));
    return InfoPtr(info);
  }
  std::vector<std::string> DiskNames(SnapshotNode *node) {
    std::vector<std::string> names;
    for (const SnapshotDiskInfo &disk : node->disks) {
      names.push_back(disk.fileName);
    }
    return names;
  }

  DiskLibrary library_;
  VmDirectory dir_;
  std::string vm_;
  std::string oldDisks_;
  std::string newDisks_;
  std::string configPath_;
  // These keep the original paths under old/ even after Move, which is why they can serve as the
  // old side of a map.
  std::string disk1_;
  std::string disk2_;
  std::string current_;
};

TEST_F(SnapshotFixPathsTest, MovedDisksAndStateFilesAreFixedEverywhere) {
  MakeVm();
  // The files are moved first: the fix rewrites references and moves nothing itself, and it
  // expects a new disk path to exist.
  const std::string new1 = Move("one.plax");
  const std::string new2 = Move("two.plax");
  const std::string newCurrent = Move("cur.plax");
  std::filesystem::rename(In("vm-Snapshot1.tavo"), In("renamed1.tavo"));
  // The old and new arrays are matched by position. They borrow the characters of the strings
  // above, which must therefore live until the call is over.
  const char *oldDisks[] = {disk1_.c_str(), disk2_.c_str(), current_.c_str()};
  const char *newDisks[] = {new1.c_str(), new2.c_str(), newCurrent.c_str()};
  const std::string oldState = In("vm-Snapshot1.tavo");
  const std::string newState = In("renamed1.tavo");
  const char *oldStates[] = {oldState.c_str()};
  const char *newStates[] = {newState.c_str()};
  SnapshotPathMaps maps{oldDisks, newDisks, 3, oldStates, newStates, 1};
  // Someone else's file already has this name. The fix must succeed without overwriting or
  // deleting it.
  WriteFile(In("vm.zox~fix"), "someone else's");
  ASSERT_EQ(Snapshot_FixPathsAlt(configPath_.c_str(), nullptr, nullptr, &maps, false).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(FileBytes(In("vm.zox~fix")), "someone else's");
  // Removed so that the later search for names with '~' can find only what the fix itself left
  // behind.
  std::filesystem::remove(In("vm.zox~fix"));

  InfoPtr info = Info();
  ASSERT_NE(info, nullptr);
  SnapshotNode *one = SnapshotTreeFindUID(info->root, 1);
  SnapshotNode *two = SnapshotTreeFindUID(info->root, 2);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  // The map gave a full path, but the database holds the bare name, as the file lies in the VM's
  // own directory.
  EXPECT_EQ(one->fileName, "renamed1.tavo");
  EXPECT_EQ(DiskNames(one), std::vector<std::string>{new1});
  EXPECT_EQ(DiskNames(two), std::vector<std::string>{new2});
  EXPECT_EQ(DiskNames(info->currentState), std::vector<std::string>{newCurrent});
  /* The configurations saved in the state files follow; the moved snapshot also takes the VM's
   * search path. */
  EXPECT_NE(SavedConfig("renamed1.tavo").find(new1), std::string::npos);
  // It was "x" before the fix; "." is the search path taken from the VM.
  EXPECT_NE(SavedConfig("renamed1.tavo").find("fileSearchPath = \".\""), std::string::npos);
  EXPECT_NE(SavedConfig("vm-Snapshot2.tavo").find(new2), std::string::npos);
  /* The running state kept beside the configuration is copied whole. */
  EXPECT_EQ(StateOf("vm-Snapshot2.tavo"), StateImage() + "|" + StateMemory() + "|*");
  for (const auto &[name, bytes] : VmFiles()) {
    EXPECT_EQ(name.find('~'), std::string::npos) << name;
  }

  /* Nothing left to change. */
  LogCapture log;
  // The same array serves as old and new side. Such a map succeeds without work, unlike an empty
  // one, which is refused as invalid. Null disk arrays are accepted together with a count of 0.
  const char *same[] = {newState.c_str()};
  SnapshotPathMaps identical{nullptr, nullptr, 0, same, same, 1};
  EXPECT_EQ(Snapshot_FixPathsAlt(configPath_.c_str(), nullptr, nullptr, &identical, false).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(log.Saw("All identical disks and snapshot paths were passed"));
}

TEST_F(SnapshotFixPathsTest, BadMapsAreRefusedBeforeAnythingIsWritten) {
  MakeVm();
  const std::string new1 = Move("one.plax");
  // Taken once; the single comparison further down covers the refused calls and the check-only
  // call together.
  const auto before = VmFiles();
  const char *relative[] = {"one.plax"};
  const char *newDisks[] = {new1.c_str()};
  SnapshotPathMaps relativeMap{relative, newDisks, 1, nullptr, nullptr, 0};
  EXPECT_EQ(Snapshot_FixPathsAlt(configPath_.c_str(), nullptr, nullptr, &relativeMap, false).kind,
            SNAPSHOT_ERROR_INVAL);
  SnapshotPathMaps empty{nullptr, nullptr, 0, nullptr, nullptr, 0};
  EXPECT_EQ(Snapshot_FixPathsAlt(configPath_.c_str(), nullptr, nullptr, &empty, false).kind,
            SNAPSHOT_ERROR_INVAL);

  /* A state file outside the VM and working directories. */
  std::filesystem::copy_file(In("vm-Snapshot1.tavo"), newDisks_ + "/outside.tavo");
  // The entry names the snapshot by uid, then the new path. The file is a real copy of a good
  // state file, so its location is the reason for the refusal.
  SnapshotStateMapEntry outside{1, nullptr, false};
  std::string outsidePath = newDisks_ + "/outside.tavo";
  outside.newPath = outsidePath.c_str();
  EXPECT_EQ(Snapshot_FixPaths(configPath_.c_str(), nullptr, nullptr, nullptr, 0, &outside, 1).kind,
            SNAPSHOT_ERROR_INVAL);
  /* A new disk path that does not exist. */
  SnapshotPathPair pair{disk2_.c_str(), "/nonexistent/two.plax", false};
  // Snapshot uid 2, with one pair of old and new path. The old path is right, which leaves the new
  // one as the cause.
  SnapshotDiskMapEntry entry{2, 1, &pair};
  EXPECT_EQ(Snapshot_FixPaths(configPath_.c_str(), nullptr, nullptr, &entry, 1, nullptr, 0).kind,
            SNAPSHOT_ERROR_INVAL);
  /* Checking only writes nothing. */
  SnapshotPathPair good{disk1_.c_str(), new1.c_str(), false};
  SnapshotDiskMapEntry goodEntry{1, 1, &good};
  // The true after the state map asks for the checks alone. This entry passes them, so the
  // unchanged files below are not merely the effect of a refusal.
  EXPECT_EQ(SnapshotFixPathsInt(configPath_.c_str(), nullptr, nullptr, &goodEntry, 1, nullptr, 0,
                                true, nullptr, nullptr)
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(VmFiles(), before);
  // The same entry that has just passed the checks is now refused, because a snapshot is marked
  // uncommitted. TearDown clears the mark.
  snapshotUncommittedUID = 4;
  EXPECT_EQ(
      Snapshot_FixPaths(configPath_.c_str(), nullptr, nullptr, &goodEntry, 1, nullptr, 0).kind,
      SNAPSHOT_ERROR_UNCOMMITTED);
}

TEST_F(SnapshotFixPathsTest, APairThatMatchesNothingFailsAfterTheRestIsWritten) {
  MakeVm();
  const std::string new1 = Move("one.plax");
  // The third field is the used flag, which the fix sets in the caller's array for a pair that
  // matched a disk. The second pair's old path belongs to no disk of the VM.
  SnapshotPathPair pairs[] = {{disk1_.c_str(), new1.c_str(), false},
                              {"/nowhere/else.plax", new1.c_str(), false}};
  SnapshotDiskMapEntry entry{1, 2, pairs};
  LogCapture log;
  // Here SNAPSHOT_ERROR_INVAL does not mean that nothing was written: the pair that matched is
  // already on disk, as the last check shows. A caller has to look at the used flags to tell the
  // cases apart.
  EXPECT_EQ(Snapshot_FixPaths(configPath_.c_str(), nullptr, nullptr, &entry, 1, nullptr, 0).kind,
            SNAPSHOT_ERROR_INVAL);
  EXPECT_TRUE(pairs[0].used);
  EXPECT_FALSE(pairs[1].used);
  // Both pairs share the new path, so this message does not tell which one failed; the flags do.
  EXPECT_TRUE(log.Saw("Failed to fix path for '" + new1 + "'"));
  InfoPtr info = Info();
  EXPECT_EQ(DiskNames(SnapshotTreeFindUID(info->root, 1)), std::vector<std::string>{new1});
}

/* A fix failing after some files were changed puts every one of them back. */
TEST_F(SnapshotFixPathsTest, AFixFailingPartWayPutsBackEveryFile) {
  struct Case {
    const char *name;
    StateKind second;
    uint64_t sizeLimit; /* 0: none; else the configuration (written last) cannot be */
    bool alt;
  };
  // The broken state file makes the fix fail at snapshot 2, through both entry points. In the last
  // case an annotation of 80000 characters pushes the configuration over the limit of 60000, while
  // the files written before it still fit.
  const Case cases[] = {
      {"state file, FixPaths", kBroken, 0, false},
      {"state file, FixPathsAlt", kBroken, 0, true},
      {"configuration cut short", kWithState, 60000, true},
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(each.name);
    // The fixture is made once for the whole test, so the directories are emptied by hand;
    // otherwise moved disks and half-fixed files of one case would reach the next.
    std::filesystem::remove_all(vm_);
    std::filesystem::remove_all(oldDisks_);
    std::filesystem::remove_all(newDisks_);
    std::filesystem::create_directories(vm_);
    std::filesystem::create_directories(oldDisks_);
    std::filesystem::create_directories(newDisks_);
    Keys padding;
    if (each.sizeLimit != 0) {
      padding.push_back({"annotation", std::string(80000, 'p')});
    }
    MakeVm(each.second, padding);
    const std::string new1 = Move("one.plax");
    const std::string new2 = Move("two.plax");
    const std::string newCurrent = Move("cur.plax");
    // Taken after the disks have moved and before the limit is set, so it is exactly the state the
    // fix starts from.
    const auto before = VmFiles();
    SnapshotError error;
    {
      // The limit lives in this inner block and ends with it, so that it does not hinder the files
      // written for a later case.
      std::unique_ptr<FileSizeLimit> limit;
      if (each.sizeLimit != 0) {
        limit = std::make_unique<FileSizeLimit>(each.sizeLimit);
      }
      if (each.alt) {
        const char *oldDisks[] = {disk1_.c_str(), disk2_.c_str(), current_.c_str()};
        const char *newDisks[] = {new1.c_str(), new2.c_str(), newCurrent.c_str()};
        SnapshotPathMaps maps{oldDisks, newDisks, 3, nullptr, nullptr, 0};
        error = Snapshot_FixPathsAlt(configPath_.c_str(), nullptr, nullptr, &maps, false);
      } else {
        SnapshotPathPair one{disk1_.c_str(), new1.c_str(), false};
        SnapshotPathPair two{disk2_.c_str(), new2.c_str(), false};
        // Snapshot 1 comes first and can be fixed, so there is a changed file to put back when
        // snapshot 2 fails.
        SnapshotDiskMapEntry entries[] = {{1, 1, &one}, {2, 1, &two}};
        error = Snapshot_FixPaths(configPath_.c_str(), nullptr, nullptr, entries, 2, nullptr, 0);
      }
    }
    EXPECT_TRUE(SnapshotFailed(error));
    EXPECT_EQ(VmFiles(), before);
  }
}

TEST_F(SnapshotFixPathsTest, RenamingADiskReachesEverySnapshotNamingIt) {
  MakeVm();
  InfoPtr info = Info();
  ASSERT_NE(info, nullptr);
  // Gives snapshot 2 the same disk in memory, so that the rename has two places to reach. Nothing
  // in this test is written back to the VM's files.
  SnapshotTreeFindUID(info->root, 2)->disks.push_back(SnapshotTreeFindUID(info->root, 1)->disks[0]);
  // The new name need not exist: this callback replaces names and does not look for the file.
  SnapshotDiskRename rename{disk1_.c_str(), "/elsewhere/one.plax"};
  SnapshotTreeIterate(info->root, SnapshotRenameDiskInSnapshot, &rename);
  EXPECT_EQ(DiskNames(SnapshotTreeFindUID(info->root, 1)),
            std::vector<std::string>{"/elsewhere/one.plax"});
  // The snapshot's own disk keeps its name and its place; only the entry equal to the old path
  // changes.
  EXPECT_EQ(DiskNames(SnapshotTreeFindUID(info->root, 2)),
            (std::vector<std::string>{disk2_, "/elsewhere/one.plax"}));
}

TEST_F(SnapshotFixPathsTest, SearchPathIsPrunedOfEmptyDirectories) {
  for (const char *name : {"a", "b", "c"}) {
    std::filesystem::create_directories(In(name));
  }
  // a and c each get a file and b stays empty, which is what makes b the one to be dropped.
  WriteFile(In("a/file"), "x");
  WriteFile(In("c/file"), "x");
  MakeVm(kWithState, {{"fileSearchPath", "a;b;c"}});
  const std::string new1 = Move("one.plax");
  // Any valid fix would do here: the pruning happens as part of writing the configuration.
  SnapshotPathPair pair{disk1_.c_str(), new1.c_str(), false};
  SnapshotDiskMapEntry entry{1, 1, &pair};
  ASSERT_EQ(Snapshot_FixPaths(configPath_.c_str(), nullptr, nullptr, &entry, 1, nullptr, 0).kind,
            SNAPSHOT_ERROR_SUCCESS);
  InfoPtr info = Info();
  // From "a;b;c" the empty b is gone, the rest stand in reverse order, and the VM's own directory
  // "." is added at the end.
  EXPECT_EQ(info->configuredSearchPath, "c;a;.");
}

TEST_F(SnapshotFixPathsTest, PrefixChangeReachesEveryFileOrNone) {
  MakeVm();
  const std::string oldPrefix = oldDisks_;
  const std::string newPrefix = newDisks_;
  const char *oldPrefixes[] = {oldPrefix.c_str()};
  const char *newPrefixes[] = {newPrefix.c_str()};
  char *report = nullptr;
  // Starts at 7 so that the 0 checked below must have been written by the call.
  uint32_t failures = 7;
  LogCapture log;
  // No disk was moved, so new/ is empty. A prefix change rewrites the paths as text and succeeds
  // all the same, whereas a whole-path fix refuses a new disk path that does not exist.
  ASSERT_EQ(Snapshot_PathPrefixChange(configPath_.c_str(), nullptr, nullptr, oldPrefixes,
                                      newPrefixes, 1, false, &report, &failures)
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  // A report is handed out when something failed. It is then the caller's to release with free, as
  // done below.
  EXPECT_EQ(report, nullptr);
  EXPECT_EQ(failures, 0u);
  // The absence of this file is logged and not counted as a failure.
  EXPECT_TRUE(log.Saw("shared.lurm not found."));
  InfoPtr info = Info();
  EXPECT_EQ(DiskNames(info->currentState), std::vector<std::string>{newDisks_ + "/cur.plax"});
  EXPECT_EQ(DiskNames(SnapshotTreeFindUID(info->root, 2)),
            std::vector<std::string>{newDisks_ + "/two.plax"});
  EXPECT_NE(SavedConfig("vm-Snapshot1.tavo").find(newDisks_ + "/one.plax"), std::string::npos);
  info.reset();

  /* Back again, with snapshot 2's state file unchangeable: nothing changes, and it is named. */
  std::filesystem::remove_all(vm_);
  std::filesystem::create_directories(vm_);
  MakeVm(kBroken);
  const auto original = VmFiles();
  ASSERT_EQ(Snapshot_PathPrefixChange(configPath_.c_str(), nullptr, nullptr, oldPrefixes,
                                      newPrefixes, 1, false, &report, &failures)
                .kind,
            SNAPSHOT_ERROR_INVAL);
  ASSERT_NE(report, nullptr);
  // Counts the files that could not be changed, here one, and not those put back because of it.
  EXPECT_EQ(failures, 1u);
  EXPECT_NE(std::string(report).find("vm-Snapshot2.tavo"), std::string::npos);
  free(report);
  EXPECT_EQ(VmFiles(), original);
  EXPECT_EQ(Snapshot_PathPrefixChange(configPath_.c_str(), nullptr, nullptr, oldPrefixes,
                                      newPrefixes, 0, false, &report, &failures)
                .kind,
            SNAPSHOT_ERROR_INVAL);
}

/* The database (changed after the configuration) cannot be written: the configuration goes
 * back. The search path keeps its order. */
TEST_F(SnapshotFixPathsTest, PrefixChangeCutShortPutsBackWhatItChanged) {
  MakeVm(kConfigOnly, {{"fileSearchPath", oldDisks_ + "/a;b;" + oldDisks_ + "/c"}});
  const std::string database = In("vm.quen");
  // The extra key makes the database larger than the 60000 allowed below, while the configuration
  // stays small enough to be changed first.
  WriteFile(database, FileBytes(database) + "padding = \"" + std::string(80000, 'p') + "\"\n");
  const auto before = VmFiles();
  const std::string oldPrefix = oldDisks_;
  const std::string newPrefix = newDisks_;
  const char *oldPrefixes[] = {oldPrefix.c_str()};
  const char *newPrefixes[] = {newPrefix.c_str()};
  char *report = nullptr;
  uint32_t failures = 0;
  {
    // Ends with this block, so the comparison and the second attempt run without a limit.
    FileSizeLimit limit(60000);
    EXPECT_EQ(Snapshot_PathPrefixChange(configPath_.c_str(), nullptr, nullptr, oldPrefixes,
                                        newPrefixes, 1, false, &report, &failures)
                  .kind,
              SNAPSHOT_ERROR_INVAL);
  }
  ASSERT_NE(report, nullptr);
  EXPECT_NE(std::string(report).find(database), std::string::npos);
  EXPECT_EQ(failures, 1u);
  free(report);
  EXPECT_EQ(VmFiles(), before);

  // The same call on the same files now succeeds, which shows that the limit alone caused the
  // failure and that the files put back are usable.
  ASSERT_EQ(Snapshot_PathPrefixChange(configPath_.c_str(), nullptr, nullptr, oldPrefixes,
                                      newPrefixes, 1, false, &report, &failures)
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  // The prefix is replaced inside each entry and b stays as it is. Nothing is pruned here,
  // although these directories do not exist, in contrast to the whole-path fix, which gave
  // "c;a;.".
  EXPECT_EQ(Info()->configuredSearchPath, newDisks_ + "/a;b;" + newDisks_ + "/c");
}

/* The disks' parent references change with the rest, and go back when a later disk fails. */
TEST_F(SnapshotFixPathsTest, PrefixChangeOfDisksIsUndoneWhenADiskFails) {
  const std::string base = oldDisks_ + "/base.plax";
  ASSERT_TRUE(DivuVov_IsSuccess(TestCreateDisk(base, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 2048)));
  const std::string child = In("cur.plax");
  ASSERT_TRUE(DivuVov_IsSuccess(TestCreateChild(base, child)));
  // The parent lies in another directory: the child names it by its full path.
  ASSERT_EQ(ParentHint(child), base);
  // The parent is moved before the change, so the new reference leads to a real file and the
  // child's present one does not.
  std::filesystem::rename(base, newDisks_ + "/base.plax");
  const std::string oldPrefix = oldDisks_;
  const std::string newPrefix = newDisks_;
  const char *oldPrefixes[] = {oldPrefix.c_str()};
  const char *newPrefixes[] = {newPrefix.c_str()};
  char *report = nullptr;
  uint32_t failures = 0;
  struct Case {
    const char *name;
    Keys config;
    uint32_t kind;
    std::string hint;
  };
  // The failing case has to come first: it must leave the child pointing at the old base, which is
  // what the second case then starts from. In the other order the reference would already be
  // changed.
  const std::vector<Case> cases = {
      {"a second disk is missing",
       With(OneDiskConfig(child), {{"scsi0:1.present", "TRUE"}, {"scsi0:1.fileName", "gone.plax"}}),
       SNAPSHOT_ERROR_INVAL, base},
      {"all there", OneDiskConfig(child), SNAPSHOT_ERROR_SUCCESS, newDisks_ + "/base.plax"},
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(each.name);
    configPath_ = dir_.WriteKeys("vm/vm.zox", each.config);
    // Without snapshots there are no state files to change, which leaves the configuration, the
    // database and the disks.
    dir_.WriteKeys("vm/vm.quen", {{"snapshot.numSnapshots", "0"}});
    // The true after the count extends the change to the parent references inside the disks; the
    // other prefix tests pass false.
    EXPECT_EQ(Snapshot_PathPrefixChange(configPath_.c_str(), nullptr, nullptr, oldPrefixes,
                                        newPrefixes, 1, true, &report, &failures)
                  .kind,
              each.kind);
    // Null after a success, which free accepts. It is cleared so that the pointer is not released
    // twice.
    free(report);
    report = nullptr;
    EXPECT_EQ(ParentHint(child), each.hint);
  }
}

}  // namespace
