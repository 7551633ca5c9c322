/*
 * Deleting a whole VM over fixture VMs whose disks the disk library makes: what goes, what stays
 * because it lies outside the VM directory or behind a link, the name patterns, a locked disk
 * that stops everything, kept disks, a device filter, a linked clone leaving its parent's list,
 * and the VM-process take bookkeeping.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "diskCreateTestSupport.h"
#include "fileLock.h"
#include "snapshotStateInt.h"
#include "snapshotTestSupport.h"

namespace {

namespace fs = std::filesystem;

bool Exists(const std::string &path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// Direct entries only, with links listed under their own names. The directory must exist, because
// the iterator throws otherwise.
std::set<std::string> Names(const std::string &directory) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Compares by path and size, so a rewrite at the same length would go unnoticed. A link to a
// directory counts as a directory here and is left out.
std::map<std::string, uintmax_t> Files(const std::string &directory) {
  std::map<std::string, uintmax_t> files;
  for (const auto &entry : fs::recursive_directory_iterator(directory)) {
    if (!entry.is_directory()) {
      // Asking a link for its size would follow it and throw when the target is missing, so links
      // are entered with 0.
      files[entry.path().string()] = entry.is_symlink() ? 0 : entry.file_size();
    }
  }
  return files;
}

// Fixture for deleting a whole VM. The directories vm and shared lie side by side under one
// temporary root, so whatever is in shared is outside the VM. WriteVm has to run before Delete,
// since it sets configPath_.
class SnapshotDeleteVMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.initialised());
    vm_ = dir_ / "vm";
    shared_ = dir_ / "shared";
    fs::create_directories(vm_);
    fs::create_directories(shared_);
  }
  void TearDown() override {
    // Both variables are global and outlive a test. They are reset here because a failed ASSERT
    // would skip a reset at the end of the test body, and the next test would then be refused or
    // run as the VM process.
    snapshotUncommittedUID = 0;
    snapshotInVMProcess = false;
  }

  std::string In(const std::string &name) const { return vm_ + "/" + name; }
  std::string Touch(const std::string &path, const std::string &text = "x") {
    // Creates the directories on the way, so names such as stats-5/data can be passed directly.
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, text);
    return path;
  }
  std::string Sparse(const std::string &path) {
    EXPECT_TRUE(
        DivuVov_IsSuccess(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 2048)));
    return path;
  }

  /*
   * base.plax <- cur.plax on scsi0:0, snapshot 1 on base.plax with its state, memory and replay
   * files; scsi0:1 a disk in another directory; scsi0:2 a link to a disk elsewhere.
   */
  void WriteVm(const Keys &moreConfig = {}, bool linkedDisk = true) {
    // The base has to exist before cur.plax can be created on top of it.
    Sparse(In("base.plax"));
    ASSERT_TRUE(DivuVov_IsSuccess(TestCreateChild(In("base.plax"), In("cur.plax"))));
    Sparse(shared_ + "/shared.plax");
    Sparse(shared_ + "/other.plax");
    if (linkedDisk) {
      fs::create_symlink(shared_ + "/other.plax", In("linked.plax"));
    }
    Touch(In("vm-Snapshot1.tavo"));
    Touch(In("vm-Snapshot1.kelv"));
    Touch(In("vm-state1.daff"));
    Keys config =
        With(OneDiskConfig("cur.plax"), {{"scsi0:1.present", "TRUE"},
                                         {"scsi0:1.fileName", shared_ + "/shared.plax"},
                                         {"scsi0:2.present", linkedDisk ? "TRUE" : "FALSE"},
                                         {"scsi0:2.fileName", "linked.plax"},
                                         {"nvram", "vm.nvram"}});
    // The caller's extra keys join the standard ones here, which is how a test adds a working
    // directory, a clone parent or a replay log.
    configPath_ = dir_.WriteKeys("vm/vm.zox", With(config, moreConfig));
    dir_.WriteKeys("vm/vm.quen", {{"snapshot.numSnapshots", "1"},
                                  {"snapshot.current", "1"},
                                  {"snapshot0.uid", "1"},
                                  {"snapshot0.filename", "vm-Snapshot1.tavo"},
                                  {"snapshot0.numDisks", "1"},
                                  {"snapshot0.disk0.fileName", "base.plax"},
                                  {"snapshot0.disk0.node", "scsi0:0"},
                                  {"snapshot0.numTovans", "1"},
                                  {"snapshot0.tovan0.fileName", "vm-state1.daff"}});
    Touch(In("vm.nvram"));
  }

  SnapshotError Delete(bool keepDisks = false) {
    // Has to be null on entry, since a slot that already holds a pointer is refused. On return the
    // caller owns the string, and free accepts null when there was no parent.
    char *parent = nullptr;
    SnapshotError error =
        SnapshotDeleteVM(configPath_.c_str(), keepDisks, nullptr, nullptr, &parent);
    free(parent);
    return error;
  }

  // Declared before the directories, so the library is up before any disk is made and is taken
  // down after the directory object.
  DiskLibrary library_;
  VmDirectory dir_;
  std::string vm_;
  std::string shared_;
  std::string configPath_;
};

TEST_F(SnapshotDeleteVMTest, EverythingOfTheVmGoesAndNothingElse) {
  std::string victim = Touch(dir_ / "victim.txt", "keep me");
  Touch(dir_ / "victimdir/inside.txt", "keep me");
  // The three settings name files outside the VM by a full path, by ".." and by a path that need
  // not exist. A name in the config must not be enough to have a file outside deleted.
  WriteVm({{"sched.swap.derivedName", dir_ / "outside.vswp"},
           {"migrate.hostlog", "../host.log"},
           {"applianceView.coverPage.logo", "/elsewhere/logo.png"}});
  Touch(dir_ / "outside.vswp", "keep me");
  Touch(dir_ / "host.log", "keep me");
  // Examples of names that count as the VM's own leftovers: logs with and without a number, dumps,
  // swap and statistics files, and whole directories with what is in them.
  const std::vector<std::string> doomed = {"ostrel.log",
                                           "ostrel-1.log",
                                           "ostrel-22.log",
                                           "ostrel-stats.log",
                                           "ostrel-stats-3.log",
                                           "zevtmp.1.2",
                                           "stats32-4",
                                           "callstacks.vcpu0.1.2",
                                           "samples.vcpu1.2.3",
                                           ".ft-generation7",
                                           "shared.lurm",
                                           "vm-screenshot-4.png",
                                           "core",
                                           "core.1234",
                                           "ostrel-core.gz",
                                           "ostrel64-core",
                                           "vmmcores-1.gz",
                                           "zox-zdump.1",
                                           "zox-debug-zdump.2",
                                           "crash.dmp",
                                           "zox-vm-12ab.vswp",
                                           "gmon.perf",
                                           "status",
                                           "autoinst.iso",
                                           "vm.zoxf",
                                           "stats-5/data",
                                           "stats/data",
                                           "caches/c",
                                           "Packages/p",
                                           "Tarn Resources/r",
                                           "scripts/a.xml",
                                           "scripts/b.GANX",
                                           "logo.png"};
  // Near misses of the names above. ostrel-x.log has a letter where ostrel-1.log has a number,
  // ostrel-.log has no digits, core2 lacks the dot of core.1234, and zevtmp.1 has one number where
  // zevtmp.1.2 has two.
  const std::vector<std::string> kept = {
      "notes.txt", "ostrel-x.log", "ostrel-.log",      "vm-screenshot-.png", "core2",
      "zevtmp.1",  "stats-x",      "scripts/keep.txt", "zox-other-1.vswp"};
  for (const std::string &name : doomed) {
    Touch(In(name));
  }
  for (const std::string &name : kept) {
    Touch(In(name));
  }
  /* Links lead nowhere the deletion may go. */
  fs::create_symlink(victim, In("core.link"));
  // The name fits the pattern of stats-5, so the link is removed, but the directory it leads to
  // must keep its contents. The name caches2 does not fit caches, so that link stays.
  fs::create_symlink(dir_ / "victimdir", In("stats-9"));
  fs::create_symlink(dir_ / "victimdir", In("caches2"));
  auto sharedBefore = Files(shared_);

  // Has to exist before the deletion starts in order to catch its messages.
  LogCapture log;
  ASSERT_EQ(Delete().kind, SNAPSHOT_ERROR_SUCCESS);
  std::set<std::string> left = Names(vm_);
  /* The linked disk is the other directory's disk: the link is left, and what it leads to. */
  std::set<std::string> expected = {"caches2",      "linked.plax",     "notes.txt",
                                    "ostrel-x.log", "ostrel-.log",     "vm-screenshot-.png",
                                    "core2",        "zevtmp.1",        "stats-x",
                                    "scripts",      "zox-other-1.vswp"};
  // The sets must be equal, so this also proves that the config, the database, the disks and the
  // snapshot files are gone, though no line names them.
  EXPECT_EQ(left, expected);
  // The two scripts were removed and keep.txt was not, which is why the scripts directory is still
  // among the names left.
  EXPECT_EQ(Names(In("scripts")), std::set<std::string>{"keep.txt"});
  /* Outside the VM: the other directory's disks, the link targets, the configured files. */
  EXPECT_EQ(Files(shared_), sharedBefore);
  EXPECT_TRUE(Exists(victim));
  EXPECT_TRUE(Exists(dir_ / "victimdir/inside.txt"));
  EXPECT_TRUE(Exists(dir_ / "outside.vswp"));
  EXPECT_TRUE(Exists(dir_ / "host.log"));
  EXPECT_TRUE(log.Saw("Not deleting disk '" + shared_ + "/shared.plax' because it's outside"));
  // The leftovers keep the directory from being empty. That is logged, and the call still reports
  // success.
  EXPECT_TRUE(log.Saw("Couldn't remove directory '" + vm_ + "'"));
}

TEST_F(SnapshotDeleteVMTest, AWorkingDirectoryElsewhereIsLeftAlone) {
  // The database names its snapshot files without a directory, so with workingDir set they belong
  // to work and no longer to the VM directory.
  WriteVm({{"workingDir", dir_ / "work"}}, false);
  fs::create_directories(dir_ / "work");
  for (const char *name : {"vm-Snapshot1.tavo", "vm-Snapshot1.kelv", "vm-state1.daff"}) {
    // Moves the files to where those names now lead. If they stayed in the VM directory, the test
    // would say nothing about work.
    fs::rename(In(name), dir_ / ("work/" + std::string(name)));
  }
  auto before = Files(dir_ / "work");
  ASSERT_EQ(Delete().kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(Files(dir_ / "work"), before);
  // What remains in work does not hold up the removal of the VM directory itself.
  EXPECT_FALSE(Exists(vm_));
}

TEST_F(SnapshotDeleteVMTest, AllGoesWhenNothingElseIsThere) {
  // Leaving out the linked disk matters: the link would stay behind and keep the directory from
  // being removed.
  WriteVm({}, false);
  ASSERT_EQ(Delete().kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_FALSE(Exists(vm_));
  // The config names this disk, yet it lies outside the VM directory and survives.
  EXPECT_TRUE(Exists(shared_ + "/shared.plax"));
  EXPECT_TRUE(Exists(shared_ + "/other.plax"));
}

TEST_F(SnapshotDeleteVMTest, ALockedDiskStopsEverything) {
  WriteVm();
  // Listed before locking and compared after unlocking, so anything the lock itself puts beside
  // the disk does not count as a difference.
  auto before = Files(vm_);
  int error = 0;
  // Locks the base and not the disk the VM runs on. The check therefore has to cover the whole
  // chain before the first file goes, or the VM would be left half deleted.
  FileLockToken *lock = FileLock_Lock(In("base.plax").c_str(), false, 0, &error, nullptr);
  ASSERT_NE(lock, nullptr);
  LogCapture log;
  EXPECT_EQ(Delete().kind, SNAPSHOT_ERROR_LOCKED);
  FileLock_Unlock(lock, nullptr, nullptr);
  EXPECT_TRUE(log.Saw("is locked, aborting deletion"));
  EXPECT_EQ(Files(vm_), before);
}

TEST_F(SnapshotDeleteVMTest, KeptDisksKeepTheDirectory) {
  WriteVm();
  // With the disks kept, the VM's own files still go: config, database, snapshot state, memory,
  // replay log and nvram.
  ASSERT_EQ(Delete(true).kind, SNAPSHOT_ERROR_SUCCESS);
  std::set<std::string> left = Names(vm_);
  for (const char *name : {"base.plax", "cur.plax", "linked.plax"}) {
    EXPECT_EQ(left.count(name), 1u) << name;
  }
  for (const char *name : {"vm.zox", "vm.quen", "vm-Snapshot1.tavo", "vm-Snapshot1.kelv",
                           "vm-state1.daff", "vm.nvram"}) {
    EXPECT_EQ(left.count(name), 0u) << name;
  }
}

TEST_F(SnapshotDeleteVMTest, DeviceFilterSelectsTheDisks) {
  for (int count : {0, 1}) {
    SCOPED_TRACE(count);
    // The first pass deletes the config but leaves disks and a link, and creating them again over
    // the old ones would fail.
    fs::remove_all(vm_);
    fs::remove_all(shared_);
    fs::create_directories(vm_);
    fs::create_directories(shared_);
    WriteVm();
    const char *names[] = {"scsi0:0"};
    // A filter with no names selects no disk, which is not the same as having no filter. With one
    // name it selects the disk on scsi0:0.
    SnapshotDeviceFilter filter{count, names};
    ASSERT_EQ(SnapshotDeleteVMFiltered(configPath_.c_str(), nullptr, nullptr, &filter).kind,
              SNAPSHOT_ERROR_SUCCESS);
    // With count 0 both disks stay. With count 1 cur.plax goes and takes base.plax, the disk below
    // it, along.
    EXPECT_EQ(Exists(In("cur.plax")), count == 0);
    EXPECT_EQ(Exists(In("base.plax")), count == 0);
    // This disk is on scsi0:2, which the filter does not name in either pass.
    EXPECT_TRUE(Exists(In("linked.plax")));
    EXPECT_FALSE(Exists(configPath_));
  }
}

TEST_F(SnapshotDeleteVMTest, ALinkedCloneLeavesItsParentsList) {
  WriteVm({{"numCloneOf", "1"}, {"cloneOf0", dir_ / "parent/parent.zox"}});
  std::string parent = dir_.WriteKeys("parent/parent.zox", {{"config.version", "8"}});
  // The parent's snapshot lists two clones, a foreign one and this VM. The foreign entry shows
  // that just one entry is taken out and not the whole list.
  dir_.WriteKeys("parent/parent.quen", {{"snapshot.numSnapshots", "1"},
                                        {"snapshot.current", "1"},
                                        {"snapshot0.uid", "1"},
                                        {"snapshot0.filename", "p.tavo"},
                                        {"snapshot0.numClones", "2"},
                                        {"snapshot0.clone0", "/other/clone.zox"},
                                        {"snapshot0.clone1", configPath_}});
  char *parentPath = nullptr;
  ASSERT_EQ(SnapshotDeleteVM(configPath_.c_str(), false, nullptr, nullptr, &parentPath).kind,
            SNAPSHOT_ERROR_SUCCESS);
  // Must stop the test on null, because building a string from a null pointer is undefined.
  ASSERT_NE(parentPath, nullptr);
  EXPECT_EQ(std::string(parentPath), parent);
  free(parentPath);
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(
      SnapshotConfigInfoRead(parent.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_NONE, &info).kind,
      SNAPSHOT_ERROR_SUCCESS);
  // Read from the parent's files after the deletion, so the shortened list has been stored there
  // and not just changed in memory.
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 1)->clones,
            std::vector<std::string>{"/other/clone.zox"});
  SnapshotConfigInfoFree(info);
}

TEST_F(SnapshotDeleteVMTest, RefusalsDeleteNothing) {
  WriteVm();
  auto before = Files(vm_);
  char filled[] = "x";
  // The slot points to an array on the stack. A callee that freed or replaced the old value would
  // do harm, so a slot that is not null is turned down, as is a missing slot below.
  char *slot = filled;
  EXPECT_EQ(SnapshotDeleteVM(configPath_.c_str(), false, nullptr, nullptr, &slot).kind,
            SNAPSHOT_ERROR_INVAL);
  EXPECT_EQ(SnapshotDeleteVM(configPath_.c_str(), false, nullptr, nullptr, nullptr).kind,
            SNAPSHOT_ERROR_INVAL);
  SnapshotDeviceFilter filter{0, nullptr};
  // Asks to keep the disks and passes a device filter in the same call.
  EXPECT_EQ(SnapshotDeleteVMInt(configPath_.c_str(), true, nullptr, nullptr, &filter, nullptr).kind,
            SNAPSHOT_ERROR_INVAL);
  // While a snapshot is waiting to be committed, the VM may not be deleted.
  snapshotUncommittedUID = 3;
  EXPECT_EQ(Delete().kind, SNAPSHOT_ERROR_UNCOMMITTED);
  // Cleared again, so the next refusal comes from the template flag and not from this one.
  snapshotUncommittedUID = 0;
  std::string text = DictionaryText({{"config.version", "8"}, {"templateVM", "TRUE"}});
  // The template lies in a directory of its own, so the listing taken of the first VM stays valid
  // for the comparison at the end.
  std::string config = Touch(dir_ / "template/t.zox", text);
  char *parent = nullptr;
  EXPECT_EQ(SnapshotDeleteVM(config.c_str(), false, nullptr, nullptr, &parent).kind,
            SNAPSHOT_ERROR_TEMPLATE);
  EXPECT_TRUE(Exists(config));
  /* A snapshot database naming a missing current snapshot is inconsistent, not "not found". */
  EXPECT_EQ(Files(vm_), before);
}

TEST_F(SnapshotDeleteVMTest, OrphanScreenshotGoes) {
  WriteVm();
  Touch(In("vm-Screenshot2.png"));
  Touch(In("vm-Screenshot3.png"));
  // Replaces the database from WriteVm. Screenshot 2 names gone.daff, which no snapshot uses, so
  // it is an orphan. Screenshot 3 names vm-state1.daff, which snapshot 1 still uses.
  dir_.WriteKeys("vm/vm.quen", {{"snapshot.numSnapshots", "1"},
                                {"snapshot.current", "1"},
                                {"snapshot0.uid", "1"},
                                {"snapshot0.filename", "vm-Snapshot1.tavo"},
                                {"snapshot0.numTovans", "1"},
                                {"snapshot0.tovan0.fileName", "vm-state1.daff"},
                                {"screenshot.numScreenshots", "2"},
                                {"screenshot0.uid", "2"},
                                {"screenshot0.snapshot", "1"},
                                {"screenshot0.filename", "vm-Screenshot2.png"},
                                {"screenshot0.numTovans", "1"},
                                {"screenshot0.tovan.fileName", "gone.daff"},
                                {"screenshot1.uid", "3"},
                                {"screenshot1.snapshot", "1"},
                                {"screenshot1.filename", "vm-Screenshot3.png"},
                                {"screenshot1.numTovans", "1"},
                                {"screenshot1.tovan.fileName", "vm-state1.daff"}});
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(SnapshotConfigInfoReadAndExpand(configPath_.c_str(), nullptr, nullptr,
                                            SNAPSHOT_LOCK_READWRITE, true, &info)
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  // Both screenshots go through the same call, which has to decide by itself that 2 may go and 3
  // must stay.
  for (int32_t uid : {2, 3}) {
    SnapshotDeleteOrphanScreenshot(SnapshotTreeFindUID(info->root, uid), info);
  }
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 2), nullptr);
  EXPECT_NE(SnapshotTreeFindUID(info->root, 3), nullptr);
  // The tree lookups come before this line because they need the record. It is freed without a
  // write, so the picture files were already handled during the call above.
  SnapshotConfigInfoFree(info);
  EXPECT_FALSE(Exists(In("vm-Screenshot2.png")));
  EXPECT_TRUE(Exists(In("vm-Screenshot3.png")));
}

TEST_F(SnapshotDeleteVMTest, TakeDoneAndReplayRecordsOnlyInTheVmProcess) {
  WriteVm({{"replay.filename", "vm-state1.daff"}});
  // Sets up a take that is under way: the record open for writing, a new node under the current
  // snapshot and its state file on disk, with nothing stored in the database yet.
  auto begin = [this](int32_t uid) {
    SnapshotConfigInfo *info = nullptr;
    EXPECT_EQ(SnapshotConfigInfoReadAndExpand(configPath_.c_str(), nullptr, nullptr,
                                              SNAPSHOT_LOCK_READWRITE, true, &info)
                  .kind,
              SNAPSHOT_ERROR_SUCCESS);
    // The node is handed to the tree and the record to the pending take, so the test frees neither
    // of them on its own.
    auto *node = new SnapshotNode;
    node->uid = uid;
    node->fileName = "vm-Snapshot" + std::to_string(uid) + ".tavo";
    node->type = 0;
    SnapshotNodeAddChild(info->currentSnapshot, node);
    Touch(In(node->fileName));
    return new SnapshotPendingCreate{info, node, 0};
  };
  int32_t uid = 0;
  SnapshotPendingCreate *take = begin(5);
  // Outside the VM process both calls are refused. A refused take is not used up, so the test
  // still has to free it, and uid 5 can be used again because nothing was stored.
  EXPECT_EQ(Snapshot_TakeDone(take, true, &uid).kind, SNAPSHOT_ERROR_INVAL);
  EXPECT_EQ(Snapshot_AddTovanRecord(take, 1, 2, 3, 4, false, true).kind, SNAPSHOT_ERROR_INVAL);
  SnapshotPendingCreateFree(take);

  snapshotInVMProcess = true;
  take = begin(5);
  ASSERT_EQ(Snapshot_AddTovanRecord(take, 1, 2, 3, 4, true, true).kind, SNAPSHOT_ERROR_SUCCESS);
  // The same values with the fifth flag false are refused, although the call before has just
  // succeeded.
  EXPECT_EQ(Snapshot_AddTovanRecord(take, 1, 2, 3, 4, false, true).kind, SNAPSHOT_ERROR_INVAL);
  char *fileName = nullptr;
  SnapshotTovanData data{};
  ASSERT_EQ(SnapshotTakeGetTovanData(take, &fileName, &data).kind, SNAPSHOT_ERROR_SUCCESS);
  // The log is named after the uid of the new snapshot, so 5 gives vm-state5.daff. The third
  // number passed in, 3, comes back as the instruction pointer.
  EXPECT_STREQ(fileName, "vm-state5.daff");
  EXPECT_EQ(data.instructionPointer, 3u);
  // The caller owns the name and has to free it before the variable is used for the next one.
  free(fileName);
  // Finishing the take stores the snapshot and reports its uid. The test does not use the pending
  // object after this.
  ASSERT_EQ(Snapshot_TakeDone(take, true, &uid).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(uid, 5);
  // Looks the snapshot up by uid through the config path, without the pending take, so the replay
  // data must have reached the database.
  ASSERT_EQ(Snapshot_GetTovanData(configPath_.c_str(), nullptr, nullptr, 5, &fileName, &data).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_STREQ(fileName, "vm-state5.daff");
  EXPECT_EQ(data.counterRegister, 4u);
  free(fileName);

  /* A take that failed leaves no node and no state file. */
  take = begin(6);
  // A file already has the name that uid 6 would lead to. With the last argument false the call
  // reports that and does not take the file over.
  Touch(In("vm-state6.daff"));
  EXPECT_EQ(Snapshot_AddTovanRecord(take, 1, 2, 3, 4, true, false).kind, SNAPSHOT_ERROR_EXISTS);
  // Success here means that the undo worked, not that a snapshot was taken.
  EXPECT_EQ(Snapshot_TakeDone(take, false, &uid).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_FALSE(Exists(In("vm-Snapshot6.tavo")));
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(
      SnapshotConfigInfoRead(configPath_.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_NONE, &info).kind,
      SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 6), nullptr);
  // Undoing take 6 must leave the finished snapshot 5 in the database.
  EXPECT_NE(SnapshotTreeFindUID(info->root, 5), nullptr);
  SnapshotConfigInfoFree(info);
}

}  // namespace
