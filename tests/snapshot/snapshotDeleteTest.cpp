/*
 * Deleting snapshots over fixture VMs whose disks the disk library makes: leaves with and without
 * the chain above them, the current snapshot, shared replay logs and the screenshots that hang on
 * them, refusals that delete nothing, names that point outside the VM, and a record that cannot
 * be written.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "diskCreateTestSupport.h"
#include "snapshotInt.h"
#include "snapshotTestSupport.h"
#include "snapshotVmTest.h"

namespace {

// Lets InfoPtr release a record through the library's own free function, so a test that leaves
// early on a failed ASSERT still gives it back.
struct InfoDeleter {
  void operator()(SnapshotConfigInfo *info) const { SnapshotConfigInfoFree(info); }
};
using InfoPtr = std::unique_ptr<SnapshotConfigInfo, InfoDeleter>;

constexpr uint64_t kCapacity = 2048;

// Looks at the entry itself and not at what it points to, so a link whose target is gone still
// counts as present.
bool Exists(const std::string &path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

/* Every entry below path with its size and modification time. */
std::map<std::string, std::pair<uintmax_t, int64_t>> ListingOf(const std::string &path) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> entries;
  // The iterator lists a link to a directory but does not descend into it, so files behind such a
  // link are missing from the result unless path itself leads there.
  for (const auto &entry : std::filesystem::recursive_directory_iterator(path)) {
    // Zeroed first, so an entry that disappears before lstat is recorded with zeros and not with
    // stray memory.
    struct stat status {};
    lstat(entry.path().c_str(), &status);
    // Seconds are scaled to nanoseconds and the remainder added: 2 s and 5 ns become 2000000005. A
    // file rewritten at the same size therefore still compares as changed.
    entries[entry.path().string()] = {
        static_cast<uintmax_t>(status.st_size),
        static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
  }
  return entries;
}

/* keys with each name of more set to its value (replaced in place, else appended). */
Keys Override(Keys keys, const Keys &more) {
  for (const auto &[name, value] : more) {
    // The first entry with the name is the one replaced. Overriding {a=1} with {a=2, b=3} gives
    // {a=2, b=3}, so a key that Snapshot already wrote does not end up in the file twice.
    auto found = std::find_if(keys.begin(), keys.end(),
                              [&name](const auto &entry) { return entry.first == name; });
    if (found == keys.end()) {
      keys.emplace_back(name, value);
    } else {
      found->second = value;
    }
  }
  return keys;
}

/* The files below path (directories left out: lock files come and go in them). */
std::map<std::string, std::pair<uintmax_t, int64_t>> FilesOf(const std::string &path) {
  auto entries = ListingOf(path);
  // The link itself is examined here, so a link to a directory stays in the result while real
  // directories are dropped.
  std::erase_if(entries, [](const auto &entry) {
    return std::filesystem::is_directory(std::filesystem::symlink_status(entry.first));
  });
  return entries;
}

// Builds the database keys of one snapshot. The number is its position in the file and the uid its
// identity, and the two differ: Snapshot(1, 2, 1, {"d2.plax"}) writes snapshot1.uid=2,
// snapshot1.parent=1 and snapshot1.filename=vm-Snapshot2.tavo. The tests pass parent 0 for a
// snapshot at the top of the tree.
Keys Snapshot(int number, int uid, int parent, const std::vector<std::string> &disks = {}) {
  std::string prefix = "snapshot" + std::to_string(number) + ".";
  Keys keys = {{prefix + "uid", std::to_string(uid)},
               {prefix + "parent", std::to_string(parent)},
               {prefix + "filename", "vm-Snapshot" + std::to_string(uid) + ".tavo"},
               {prefix + "numDisks", std::to_string(disks.size())}};
  for (size_t index = 0; index < disks.size(); index++) {
    std::string disk = prefix + "disk" + std::to_string(index) + ".";
    // Every disk gets the same node, scsi0:0, which fits the callers here because they pass one
    // disk at most.
    keys = With(keys, {{disk + "fileName", disks[index]}, {disk + "node", "scsi0:0"}});
  }
  return keys;
}

// Fixture for deletions by uid. A test first creates disks and state files, then calls WriteVm,
// which sets the path that Info, Delete and ReadBack all depend on. ReadBack goes to the files
// again, so its result shows what was really stored.
class SnapshotDeleteTest : public SnapshotVmTest {
 protected:
  std::string Base(const std::string &name) {
    std::string path = In(name);
    EXPECT_TRUE(
        DivuVov_IsSuccess(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kCapacity)));
    return path;
  }
  // The parent must already exist on disk, and both paths must be complete, because no directory
  // is put in front of them here.
  std::string Child(const std::string &parent, const std::string &path) {
    EXPECT_TRUE(DivuVov_IsSuccess(TestCreateChild(parent, path)));
    return path;
  }
  std::string Touch(const std::string &path) {
    WriteFile(path, "state");
    return path;
  }
  void WriteVm(const Keys &config, const Keys &database) {
    configPath_ = dir_.WriteKeys("vm/vm.zox", config);
    dir_.WriteKeys("vm/vm.quen", database);
  }
  // Opens the record for writing. The returned pointer is borrowed: info_ owns the record, and the
  // next call to Info or a reset of info_ makes the pointer invalid.
  SnapshotConfigInfo *Info() {
    SnapshotConfigInfo *info = nullptr;
    EXPECT_EQ(
        SnapshotConfigInfoGet(configPath_.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_READWRITE, &info)
            .kind,
        SNAPSHOT_ERROR_SUCCESS);
    info_.reset(info);
    return info;
  }
  /* Deletes, writes the record as the callers do, and reads it back. */
  SnapshotError Delete(std::vector<int32_t> uids, bool withChildren = false) {
    SnapshotConfigInfo *info = Info();
    if (info == nullptr) {
      // Without a record there is nothing to delete from. Returning an error kind lets the
      // caller's own check fail in place of a null pointer being used.
      return SnapshotKind(SNAPSHOT_ERROR_CONFIG);
    }
    SnapshotError error =
        SnapshotDelete(info, uids.data(), static_cast<int>(uids.size()), withChildren, true);
    // A refused deletion skips the write, so the refusal tests can require that the database file
    // is unchanged as well.
    if (!SnapshotFailed(error)) {
      EXPECT_FALSE(SnapshotFailed(SnapshotConfigInfoWrite(info)));
    }
    // The record is given up before returning, so a ReadBack that follows does not run while this
    // one is still open for writing.
    info_.reset();
    return error;
  }
  InfoPtr ReadBack() {
    SnapshotConfigInfo *info = nullptr;
    EXPECT_EQ(SnapshotConfigInfoReadAndExpand(configPath_.c_str(), nullptr, nullptr,
                                              SNAPSHOT_LOCK_NONE, true, &info)
                  .kind,
              SNAPSHOT_ERROR_SUCCESS);
    return InfoPtr(info);
  }

  /* base <- d1 <- d2 and base <- cur: snapshot 1 holds base, snapshot 2 (a leaf under 1) holds
   * d2, nothing owns d1, the VM runs from snapshot 1 on cur. */
  void WriteLeafChain() {
    // Each disk has to be created after the one it builds on. Two branches leave base.plax: d1
    // with d2 on it, and cur.
    std::string base = Base("base.plax");
    std::string d1 = Child(base, In("d1.plax"));
    Child(d1, In("d2.plax"));
    Child(base, In("cur.plax"));
    Touch(In("vm-Snapshot1.tavo"));
    Touch(In("vm-Snapshot2.tavo"));
    Touch(In("vm-Snapshot2.kelv"));
    // Neither this archive nor the .kelv file is named in the database below. Deletion has to find
    // them by name, here from the config file name and the uid 2.
    Touch(In("vm.zox-vss_manifests2.zip"));
    Keys database = {{"snapshot.numSnapshots", "2"}, {"snapshot.current", "1"}};
    database = With(database, Snapshot(0, 1, 0, {"base.plax"}));
    database = With(database, Snapshot(1, 2, 1, {"d2.plax"}));
    WriteVm(OneDiskConfig("cur.plax"), database);
  }

  std::string configPath_;
  InfoPtr info_;
};

TEST_F(SnapshotDeleteTest, LeafGoesWithItsChainOfUnownedRedoLogs) {
  WriteLeafChain();
  // Removing snapshot 2 frees d2.plax. Going up from there, d1.plax belongs to no snapshot and no
  // running disk, so it goes too, and the walk ends at base.plax, which snapshot 1 holds.
  ASSERT_EQ(Delete({2}).kind, SNAPSHOT_ERROR_SUCCESS);
  for (const char *gone : {"d2.plax", "d1.plax", "vm-Snapshot2.tavo", "vm-Snapshot2.kelv",
                           "vm.zox-vss_manifests2.zip"}) {
    EXPECT_FALSE(Exists(In(gone))) << gone;
  }
  for (const char *kept : {"base.plax", "cur.plax", "vm-Snapshot1.tavo"}) {
    EXPECT_TRUE(Exists(In(kept))) << kept;
  }
  InfoPtr info = ReadBack();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 2), nullptr);
  EXPECT_NE(SnapshotTreeFindUID(info->root, 1), nullptr);
  EXPECT_EQ(info->currentSnapshot->uid, 1);
  EXPECT_TRUE(info->needConsolidate);
}

TEST_F(SnapshotDeleteTest, CurrentDisksWithAndWithoutWalkUp) {
  for (bool walkUp : {false, true}) {
    SCOPED_TRACE(walkUp);
    // The first pass leaves base.plax and d1.plax behind, so the directory is emptied before the
    // same disks are created again.
    std::filesystem::remove_all(vm_);
    std::filesystem::create_directories(vm_);
    std::string base = Base("base.plax");
    std::string d1 = Child(base, In("d1.plax"));
    Child(d1, In("cur.plax"));
    Touch(In("vm-Snapshot1.tavo"));
    Keys database = {{"snapshot.numSnapshots", "1"}, {"snapshot.current", "1"}};
    WriteVm(OneDiskConfig("cur.plax"), With(database, Snapshot(0, 1, 0, {"base.plax"})));
    ASSERT_EQ(Snapshot_DeleteCurrentDisks(configPath_.c_str(), nullptr, nullptr, walkUp).kind,
              SNAPSHOT_ERROR_SUCCESS);
    EXPECT_FALSE(Exists(In("cur.plax")));
    // The middle disk d1.plax belongs to no snapshot. It stays when only the current disk is
    // dropped and goes when the walk up the chain is asked for.
    EXPECT_EQ(Exists(In("d1.plax")), !walkUp);
    // Snapshot 1 owns base.plax, so the walk must stop below it in both passes.
    EXPECT_TRUE(Exists(In("base.plax")));
  }
}

TEST_F(SnapshotDeleteTest, CurrentSnapshotHandsOverToItsParentAndKeepsItsDisks) {
  std::string base = Base("base.plax");
  std::string d1 = Child(base, In("d1.plax"));
  Child(d1, In("cur.plax"));
  Touch(In("vm-Snapshot1.tavo"));
  Touch(In("vm-Snapshot2.tavo"));
  Keys database = {{"snapshot.numSnapshots", "2"}, {"snapshot.current", "2"}};
  database = With(database, Snapshot(0, 1, 0, {"base.plax"}));
  database = With(database, Snapshot(1, 2, 1, {"d1.plax"}));
  WriteVm(OneDiskConfig("cur.plax"), database);

  // Snapshot 2 owns d1.plax, but the running disk cur.plax is built on it. Deleting that file with
  // the snapshot would break the VM's own chain, so only the state file may go.
  ASSERT_EQ(Delete({2}).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_FALSE(Exists(In("vm-Snapshot2.tavo")));
  for (const char *kept : {"base.plax", "d1.plax", "cur.plax"}) {
    EXPECT_TRUE(Exists(In(kept))) << kept;
  }
  InfoPtr info = ReadBack();
  ASSERT_NE(info, nullptr);
  // The current snapshot was 2. Once it is gone the position moves to its parent, uid 1.
  EXPECT_EQ(info->currentSnapshot->uid, 1);
}

TEST_F(SnapshotDeleteTest, MiddleSnapshotLeavesItsChildrenToItsParent) {
  Touch(In("vm-Snapshot1.tavo"));
  Touch(In("vm-Snapshot2.tavo"));
  Touch(In("vm-Snapshot3.tavo"));
  Keys database = {{"snapshot.numSnapshots", "3"}, {"snapshot.current", "3"}};
  database = With(database, Snapshot(0, 1, 0));
  database = With(database, Snapshot(1, 2, 1));
  database = With(database, Snapshot(2, 3, 2));
  WriteVm({{"config.version", "8"}}, database);
  ASSERT_EQ(Delete({2}).kind, SNAPSHOT_ERROR_SUCCESS);
  InfoPtr info = ReadBack();
  ASSERT_NE(info, nullptr);
  SnapshotNode *three = SnapshotTreeFindUID(info->root, 3);
  ASSERT_NE(three, nullptr);
  // Snapshot 3 was stored with parent 2. After the deletion its stored parent has to be 1, or it
  // would point to a uid that no longer exists.
  EXPECT_EQ(three->parent->uid, 1);
  EXPECT_TRUE(Exists(In("vm-Snapshot3.tavo")));
  EXPECT_FALSE(Exists(In("vm-Snapshot2.tavo")));
}

TEST_F(SnapshotDeleteTest, SharedReplayLogGoesWithItsLastSnapshotAndItsScreenshot) {
  Touch(In("vm-Snapshot1.tavo"));
  Touch(In("vm-Snapshot2.tavo"));
  Touch(In("vm-Snapshot3.tavo"));
  Touch(In("shared.daff"));
  Touch(In("vm-Screenshot10.png"));
  // Screenshot 10 hangs on snapshot 1 and names shared.daff, the same log that snapshots 2 and 3
  // name below.
  Keys database = {
      {"snapshot.numSnapshots", "3"},     {"snapshot.current", "1"},
      {"screenshot.numScreenshots", "1"}, {"screenshot0.uid", "10"},
      {"screenshot0.snapshot", "1"},      {"screenshot0.filename", "vm-Screenshot10.png"},
      {"screenshot0.numTovans", "1"},     {"screenshot0.tovan.fileName", "shared.daff"}};
  database = With(database, Snapshot(0, 1, 0));
  for (int uid : {2, 3}) {
    // Positions start at 0 and uids at 1, so uid 2 is written as snapshot1 and uid 3 as snapshot2.
    std::string prefix = "snapshot" + std::to_string(uid - 1) + ".";
    database = With(database, Snapshot(uid - 1, uid, 1));
    database =
        With(database, {{prefix + "numTovans", "1"}, {prefix + "tovan0.fileName", "shared.daff"}});
  }
  WriteVm({{"config.version", "8"}}, database);

  ASSERT_EQ(Delete({2}).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(Exists(In("shared.daff")));
  EXPECT_TRUE(Exists(In("vm-Screenshot10.png")));
  // After snapshot 2 is gone one reference is left, that of snapshot 3. The screenshot names the
  // log too but is not counted, otherwise this would be 2 and the log could outlive its last
  // snapshot.
  EXPECT_EQ(ReadBack()->pathRefs["shared.daff"], 1);

  ASSERT_EQ(Delete({3}).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_FALSE(Exists(In("shared.daff")));
  EXPECT_FALSE(Exists(In("vm-Screenshot10.png")));
  InfoPtr info = ReadBack();
  // Screenshots are found in the same tree by uid, so the lookup of 10 shows that its node went
  // along with its picture.
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 10), nullptr);
  EXPECT_NE(SnapshotTreeFindUID(info->root, 1), nullptr);
}

TEST_F(SnapshotDeleteTest, RefusalsDeleteNothing) {
  WriteLeafChain();
  struct Case {
    std::vector<int32_t> uids;
    uint32_t kind;
  };
  // In {2, 99} and {2, 0} a valid uid comes first. The whole list therefore has to be checked
  // before anything is deleted, or snapshot 2 would be lost before the bad uid is reached.
  for (const Case &test : {Case{{2, 99}, SNAPSHOT_ERROR_UNKNOWNUID},
                           Case{{0}, SNAPSHOT_ERROR_INVAL}, Case{{2, 0}, SNAPSHOT_ERROR_INVAL}}) {
    auto before = FilesOf(vm_);
    EXPECT_EQ(Delete(test.uids).kind, test.kind);
    EXPECT_EQ(FilesOf(vm_), before);
  }
  // The same VM and snapshots, now with the template flag set. Snapshot 2 could be deleted
  // otherwise, so the refusal can be put down to the flag.
  WriteVm(With(OneDiskConfig("cur.plax"), {{"templateVM", "TRUE"}}),
          With(With({{"snapshot.numSnapshots", "2"}, {"snapshot.current", "1"}},
                    Snapshot(0, 1, 0, {"base.plax"})),
               Snapshot(1, 2, 1, {"d2.plax"})));
  // Listed again because WriteVm has just rewritten the config and the database.
  auto before = FilesOf(vm_);
  EXPECT_EQ(Delete({2}).kind, SNAPSHOT_ERROR_TEMPLATE);
  EXPECT_EQ(FilesOf(vm_), before);
}

TEST_F(SnapshotDeleteTest, NamesOutsideTheVmDeleteNothingThere) {
  TempDir outside;
  std::string victim = Touch(outside / "victim.tavo");
  Touch(outside / "victim.kelv");
  std::string log = Touch(outside / "victim.daff");
  std::string beside = Touch(dir_ / "beside.tavo");
  Touch(dir_ / "beside.zip");
  // A link inside the VM directory that leads out of it, so a name such as link/linked.tavo looks
  // local but is not.
  std::filesystem::create_symlink(outside.path(), In("link"));
  Touch(outside / "linked.tavo");
  std::string outsideBase = outside / "obase.plax";
  ASSERT_TRUE(DivuVov_IsSuccess(
      TestCreateDisk(outsideBase, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kCapacity)));
  std::string outsideRedo = Child(outsideBase, outside / "oredo.plax");
  std::string base = Base("base.plax");
  Child(base, In("cur.plax"));

  Keys database = {{"snapshot.numSnapshots", "5"}, {"snapshot.current", "1"}};
  database = With(database, Snapshot(0, 1, 0, {"base.plax"}));
  // Snapshots 2 to 5 each reach outside in their own way: 2 by full paths for disk, state and log,
  // 3 by "..", 4 through the link, and 5 by the full path of a system file.
  database = With(database, Snapshot(1, 2, 1, {outsideRedo}));
  database = Override(database, {{"snapshot1.filename", victim},
                                 {"snapshot1.numTovans", "1"},
                                 {"snapshot1.tovan0.fileName", log}});
  database = With(database, Snapshot(2, 3, 1));
  database = Override(database, {{"snapshot2.filename", "../beside.tavo"},
                                 {"snapshot2.backupManifest", "../beside.zip"}});
  database = With(database, Snapshot(3, 4, 1));
  database = Override(database, {{"snapshot3.filename", "link/linked.tavo"}});
  database = With(database, Snapshot(4, 5, 1));
  database = Override(database, {{"snapshot4.filename", "/etc/hostname"}});
  WriteVm(With(OneDiskConfig("cur.plax"), {{"snapshot.redoNotWithParent", "FALSE"}}), database);

  auto outsideBefore = FilesOf(outside.path());
  // The call succeeds although the files stay: the snapshots leave the record, and names leading
  // outside are passed over without an error.
  ASSERT_EQ(Delete({2, 3, 4, 5}).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(FilesOf(outside.path()), outsideBefore);
  EXPECT_TRUE(Exists(beside));
  EXPECT_TRUE(Exists(dir_ / "beside.zip"));
  EXPECT_TRUE(Exists("/etc/hostname"));
  InfoPtr info = ReadBack();
  for (int uid : {2, 3, 4, 5}) {
    EXPECT_EQ(SnapshotTreeFindUID(info->root, uid), nullptr) << uid;
  }

  // Opened afresh after the deletion, to put the same names directly to the check that decides
  // whether a file may go.
  SnapshotConfigInfo *record = Info();
  for (const std::string &path : {victim, std::string("../beside.tavo"),
                                  std::string("link/linked.tavo"), std::string("/etc/hostname")}) {
    EXPECT_FALSE(SnapshotMayDelete(record, path)) << path;
  }
  // The relative and the full form of a name inside the VM are both accepted. This test creates no
  // such file, so the answer does not depend on the file being there.
  EXPECT_TRUE(SnapshotMayDelete(record, "vm-Snapshot1.tavo"));
  EXPECT_TRUE(SnapshotMayDelete(record, In("vm-Snapshot1.tavo")));
  /* ".." after a linked directory climbs from where the link leads. */
  EXPECT_FALSE(SnapshotMayDelete(record, In("link/../vm/vm-Snapshot1.tavo")));
}

TEST_F(SnapshotDeleteTest, UnwritableRecordKeepsEveryFile) {
  WriteLeafChain();
  SnapshotConfigInfo *info = Info();
  ASSERT_NE(info, nullptr);
  auto before = dir_.Listing();
  int32_t uid = 2;
  SnapshotError error;
  {
    // The limit lasts for this block, so the deletion runs under it while the reads and checks
    // afterwards do not.
    FileSizeLimit limit(64);
    error = SnapshotDelete(info, &uid, 1, false, true);
  }
  EXPECT_TRUE(SnapshotFailed(error));
  // Files may go only once the new record is stored. Otherwise the old database would still name
  // disks and state files that no longer exist.
  for (const char *kept : {"d2.plax", "d1.plax", "vm-Snapshot2.tavo", "vm-Snapshot2.kelv"}) {
    EXPECT_TRUE(Exists(In(kept))) << kept;
  }
  /* The record in memory is whole again. */
  SnapshotNode *node = SnapshotTreeFindUID(info->root, 2);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->parent->uid, 1);
  // The in-memory record is dropped first, so the last check is about what the database on disk
  // says.
  info_.reset();
  InfoPtr back = ReadBack();
  ASSERT_NE(back, nullptr);
  EXPECT_NE(SnapshotTreeFindUID(back->root, 2), nullptr);
}

// The value 0 means that the lock call failed without a system error, which stands for a lock held
// elsewhere. EPERM and EACCES share one kind, while the other two become file errors told apart by
// their sub-code.
TEST(SnapshotLockError, MapsLockErrors) {
  struct Case {
    int lockError;
    SnapshotError expected;
  };
  for (const Case &test :
       {Case{0, {SNAPSHOT_ERROR_LOCKED, 0}}, Case{EPERM, {SNAPSHOT_ERROR_NOPERM, 0}},
        Case{EACCES, {SNAPSHOT_ERROR_NOPERM, 0}},
        Case{ENAMETOOLONG, {SNAPSHOT_ERROR_FILEIO, FILEIO_FILE_NAME_TOO_LONG}},
        Case{EIO, {SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR}}}) {
    SnapshotError error = SnapshotLockError(test.lockError);
    EXPECT_EQ(error.kind, test.expected.kind) << test.lockError;
    EXPECT_EQ(error.subCode, test.expected.subCode) << test.lockError;
  }
}

}  // namespace
