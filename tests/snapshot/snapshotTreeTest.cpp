/*
 * The snapshot tree handed to callers: its index links over fixture databases, the copy, the
 * drawing, the most-recently-used list and the database's modification time.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dictionary.h"
#include "snapshot.h"
#include "snapshotInt.h"
#include "snapshotTestSupport.h"

namespace {

// The tests turn fixture databases into the caller's SnapshotTree, a flat array of records that
// refer to each other by index, and check its links, fields, copy and ownership. Others go through
// the internal reader, for the text drawing and for the most-recently-used list as it is stored.
// GetTree writes both files and returns an owned tree. SnapshotMruTest builds on the same fixture
// and adds disks on file and an initialised disk library for calls that change the database. The
// uncommitted uid is a global, so a test that sets it also has to clear it.
struct TreeDeleter {
  void operator()(SnapshotTree *tree) const { Snapshot_FreeTree(tree); }
};
using TreePtr = std::unique_ptr<SnapshotTree, TreeDeleter>;

struct InfoDeleter {
  void operator()(SnapshotConfigInfo *info) const { SnapshotConfigInfoFree(info); }
};
using InfoPtr = std::unique_ptr<SnapshotConfigInfo, InfoDeleter>;

// Copies a linked list into a vector in list order. A null list gives an empty vector, so absent
// and empty look the same here.
std::vector<std::string> Strings(const SnapshotFileList *list) {
  std::vector<std::string> strings;
  for (; list != nullptr; list = list->next) {
    strings.emplace_back(list->string);
  }
  return strings;
}

// The array carries no length and ends at the first 0, which is therefore never a tier uid. Null
// also gives an empty vector, so tests that care about null check the pointer itself.
std::vector<int32_t> Tiers(const int32_t *tiers) {
  std::vector<int32_t> uids;
  for (; tiers != nullptr && *tiers != 0; tiers++) {
    uids.push_back(*tiers);
  }
  return uids;
}

/* keys with the values of more replacing those of the same name, the others appended. */
Keys Override(Keys keys, const Keys &more) {
  for (const auto &[name, value] : more) {
    // Replaces the first key of that name where it stands. Plain With would append a second entry
    // instead: snapshot0.numDisks has to change from 1 to 2 here, not appear twice.
    auto it =
        std::find_if(keys.begin(), keys.end(), [&](const auto &key) { return key.first == name; });
    if (it != keys.end()) {
      it->second = value;
    } else {
      keys.emplace_back(name, value);
    }
  }
  return keys;
}

/*
 * 1 ─┬─ 2 ─── 4
 *    └─ 3 (with a screenshot 6)
 * 5 (a second top-level snapshot)
 */
Keys TreeDatabase() {
  // The key numbers are one lower than the uids: snapshot0 is uid 1. The screenshot is counted
  // separately, so numSnapshots is 5 while the finished tree has six records. The recently used
  // list is 5, 9, 3, where 9 exists nowhere and has to be dropped by the reader.
  Keys keys = {{"snapshot.lastUID", "6"},
               {"snapshot.numSnapshots", "5"},
               {"snapshot.current", "4"},
               {"snapshot.helperUID", "3"},
               {"snapshot.needConsolidate", "TRUE"},
               {"snapshot.mru.maxNum", "3"},
               {"snapshot.mru0.uid", "5"},
               {"snapshot.mru1.uid", "9"},
               {"snapshot.mru2.uid", "3"},
               {"numCloneOf", "1"},
               {"cloneOf0", "/vms/origin/origin.zox"},
               {"screenshot.numScreenshots", "1"},
               {"screenshot0.uid", "6"},
               {"screenshot0.snapshot", "3"},
               {"screenshot0.filename", "vm-Screenshot6.png"}};
  keys = With(keys, SnapshotWithDisk(0, 1, 0, "base.plax"));
  // Mode 1 marks the disk of snapshot 2 as non-persistent; the other snapshots use the default 0.
  keys = With(keys, SnapshotWithDisk(1, 2, 1, "delta2.plax", "1"));
  keys = With(keys, SnapshotWithDisk(2, 3, 1, "delta3.plax"));
  keys = With(keys, SnapshotWithDisk(3, 4, 2, "delta4.plax"));
  keys = With(keys, SnapshotWithDisk(4, 5, 0, "other.plax"));
  // Snapshot 1 gets a value for nearly every optional field, so the tests can check each one on
  // record 0. The split create time of high 1 and low 2 stands for 4294967298, which fails to come
  // through if the high half is lost.
  keys = Override(keys, {{"snapshot0.displayName", "first"},
                         {"snapshot0.description", "the very first"},
                         {"snapshot0.backupManifest", "manifest.zip"},
                         {"snapshot0.numClones", "2"},
                         {"snapshot0.clone0", "/vms/a/a.zox"},
                         {"snapshot0.clone1", "/vms/b/b.zox"},
                         {"snapshot0.createTimeHigh", "1"},
                         {"snapshot0.createTimeLow", "2"},
                         {"snapshot0.clientFlags", "12"},
                         {"snapshot0.numDisks", "2"},
                         {"snapshot0.disk1.fileName", "second.plax"},
                         {"snapshot0.disk1.node", "scsi0:1"},
                         {"snapshot0.numTiers", "1"},
                         {"snapshot0.tiers0", "11"},
                         {"snapshot0.numTovans", "1"},
                         {"snapshot0.tovan0.fileName", "replay.rec"},
                         {"snapshot0.tovan0.sessionName", "session"},
                         {"snapshot0.tovan0.elapsedTime", "77"},
                         {"snapshot0.tovan0.brCnt", "88"}});
  return keys;
}

// Tier 11 is declared here because snapshot 1 names it in the database. The vmState key names
// vm.lumo, which this function does not create; a test that expects a suspended VM writes that
// file first.
Keys TreeConfig() {
  return With(OneDiskConfig("current.plax"), {{"snapshot.numRollingTiers", "1"},
                                              {"rollingTier0.uid", "11"},
                                              {"rollingTier0.interval", "60"},
                                              {"checkpoint.vmState", "vm.lumo"}});
}

class SnapshotTreeTest : public ::testing::Test {
 protected:
  // Writes the configuration and the database side by side, then loads them by the configuration
  // path alone. If the load fails the tree may be null, so callers check it before use.
  TreePtr GetTree(const Keys &config, const Keys &database) {
    configPath_ = dir_.WriteKeys("vm.zox", config);
    dir_.WriteKeys("vm.quen", database);
    SnapshotTree *tree = nullptr;
    SnapshotError error = Snapshot_GetTree(configPath_.c_str(), nullptr, nullptr, &tree);
    EXPECT_EQ(error.kind, SNAPSHOT_ERROR_SUCCESS);
    return TreePtr(tree);
  }
  int IndexOf(const SnapshotTree *tree, int32_t uid) {
    for (int32_t index = 0; index < tree->count; index++) {
      if (tree->records[index].uid == uid) {
        return index;
      }
    }
    // A value other than -1, because -1 already means "no record" in the links and in
    // currentIndex. An unknown uid thus cannot pass for a missing link.
    return -2;
  }

  VmDirectory dir_;
  std::string configPath_;
};

TEST_F(SnapshotTreeTest, RecordsAreLinkedByIndexInPreOrder) {
  // An empty state file is enough for the suspended flag checked below.
  dir_.Write("vm.lumo", "");
  TreePtr tree = GetTree(TreeConfig(), TreeDatabase());
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->count, 6);
  std::vector<int32_t> order;
  for (int32_t index = 0; index < tree->count; index++) {
    order.push_back(tree->records[index].uid);
  }
  // A parent comes before its children, and a whole branch before the next sibling: 4 follows 2
  // before 3 is reached. Screenshot 6 takes its place as a child of snapshot 3.
  EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 4, 3, 6, 5}));

  struct Links {
    int32_t uid, parent, nextSibling, firstChild;
  };
  // Written as uids so that the table reads like the drawing above TreeDatabase. In {1, -1, 5, 2}
  // snapshot 1 has no parent, its next sibling is 5 and its first child is 2.
  const Links expected[] = {
      {1, -1, 5, 2}, {2, 1, 3, 4}, {4, 2, -1, -1}, {3, 1, -1, 6}, {6, 3, -1, -1}, {5, -1, -1, -1},
  };
  // Turns a link back into a uid and passes -1 through, since that is no valid index into the
  // records.
  auto uidAt = [&](int32_t index) { return index == -1 ? -1 : tree->records[index].uid; };
  for (const Links &links : expected) {
    SCOPED_TRACE(links.uid);
    const SnapshotTreeRecord &record = tree->records[IndexOf(tree.get(), links.uid)];
    EXPECT_EQ(uidAt(record.parent), links.parent);
    EXPECT_EQ(uidAt(record.nextSibling), links.nextSibling);
    EXPECT_EQ(uidAt(record.firstChild), links.firstChild);
  }

  EXPECT_EQ(tree->currentIndex, IndexOf(tree.get(), 4));
  EXPECT_EQ(tree->records[IndexOf(tree.get(), 6)].type, SNAPSHOT_TYPE_SCREENSHOT);
  EXPECT_EQ(tree->suspended, 1);
  // The tree's own flag follows the disks of the current configuration, which are persistent here.
  // The non-persistent disk of snapshot 2 shows only in that snapshot's record, checked further
  // down.
  EXPECT_EQ(tree->hasNonPersistentDisk, 0);
  EXPECT_EQ(tree->needConsolidate, 1);
  EXPECT_EQ(tree->helperUID, 3);
  EXPECT_EQ(tree->databasePath, dir_ / "vm.quen");
  EXPECT_EQ(Strings(tree->cloneOf), (std::vector<std::string>{"/vms/origin/origin.zox"}));
  /* 9 names no snapshot: the list keeps its size with the gap closed. */
  EXPECT_EQ(std::vector<int32_t>(tree->mru, tree->mru + tree->mruCount),
            (std::vector<int32_t>{5, 3, 0}));
  EXPECT_EQ(tree->records[IndexOf(tree.get(), 2)].hasNonPersistentDisk, 1);

  const SnapshotTreeRecord &first = tree->records[0];
  EXPECT_STREQ(first.fileName, "vm-Snapshot1.tavo");
  EXPECT_STREQ(first.displayName, "first");
  EXPECT_STREQ(first.description, "the very first");
  EXPECT_STREQ(first.backupManifest, "manifest.zip");
  EXPECT_EQ(Strings(first.clones), (std::vector<std::string>{"/vms/a/a.zox", "/vms/b/b.zox"}));
  // The two stored halves join into one 64-bit value: 1 shifted up by 32 bits, plus 2. The cast
  // comes first because shifting a 32-bit 1 by 32 would be undefined.
  EXPECT_EQ(first.createTime, (uint64_t{1} << 32) | 2);
  EXPECT_EQ(first.clientFlags, 12);
  EXPECT_EQ(Tiers(first.tiers), (std::vector<int32_t>{11}));
  // Record 1 is snapshot 2, which is in no tier: it gets a null pointer, not an array holding just
  // the closing 0.
  EXPECT_EQ(tree->records[1].tiers, nullptr);
  // The disk list comes out in reverse, disk1 before disk0, while the clones above keep their
  // stored order.
  EXPECT_EQ(Strings(first.disks), (std::vector<std::string>{"second.plax", "base.plax"}));
  ASSERT_NE(first.tovans, nullptr);
  EXPECT_STREQ(first.tovans->fileName, "replay.rec");
  EXPECT_STREQ(first.tovans->sessionName, "session");
  EXPECT_EQ(first.tovans->elapsedTime, 77u);
  EXPECT_EQ(first.tovans->branchCount, 88u);
  EXPECT_EQ(first.tovans->next, nullptr);
}

// Even without snapshots a tree is returned, with no records and a current index of -1. The
// non-persistent mode in the configuration sets the tree's flag, and the one recently used uid
// names nothing, so the list of two becomes {0, 0}.
TEST_F(SnapshotTreeTest, AVmWithoutSnapshotsHasAnEmptyTree) {
  TreePtr tree =
      GetTree(With(OneDiskConfig("current.plax"), {{"scsi0:0.mode", "independent-nonpersistent"}}),
              {{"snapshot.mru.maxNum", "2"}, {"snapshot.mru0.uid", "3"}});
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->count, 0);
  EXPECT_EQ(tree->currentIndex, -1);
  EXPECT_EQ(tree->suspended, 0);
  EXPECT_EQ(tree->hasNonPersistentDisk, 1);
  EXPECT_EQ(std::vector<int32_t>(tree->mru, tree->mru + tree->mruCount),
            (std::vector<int32_t>{0, 0}));
}

TEST_F(SnapshotTreeTest, NullArgumentsAreRefused) {
  SnapshotTree *tree = nullptr;
  EXPECT_EQ(Snapshot_GetTree(nullptr, nullptr, nullptr, &tree).kind, SNAPSHOT_ERROR_INVAL);
  // The file need not exist: what is refused here is the missing place for the result.
  EXPECT_EQ(Snapshot_GetTree("/x.zox", nullptr, nullptr, nullptr).kind, SNAPSHOT_ERROR_INVAL);
  EXPECT_EQ(Snapshot_GetTreeFromBuffers("", nullptr, &tree).kind, SNAPSHOT_ERROR_INVAL);
  // None of the refused calls wrote to the result pointer. Copying null gives null, and freeing
  // null has to be harmless, since callers may clean up after a failed load.
  EXPECT_EQ(tree, nullptr);
  EXPECT_EQ(Snapshot_CopyTree(nullptr), nullptr);
  Snapshot_FreeTree(nullptr);
}

TEST_F(SnapshotTreeTest, BuffersGiveTheSameTree) {
  // Text buffers carry no location, so the configuration names its directory and both file names
  // itself. The test writes neither file, so the snapshots can only come from the text.
  std::string configText = DictionaryText(With(TreeConfig(), {{"vmPath", dir_.path()},
                                                              {"cfgFilename", "vm.zox"},
                                                              {"vmName", "vm"},
                                                              {"quenFilename", "vm.quen"}}));
  std::string databaseText = DictionaryText(TreeDatabase());
  SnapshotTree *tree = nullptr;
  ASSERT_EQ(Snapshot_GetTreeFromBuffers(configText.c_str(), databaseText.c_str(), &tree).kind,
            SNAPSHOT_ERROR_SUCCESS);
  // Takes ownership at once, so the tree is also released if a later check fails.
  TreePtr owner(tree);
  EXPECT_EQ(tree->count, 6);
  EXPECT_EQ(tree->records[tree->currentIndex].uid, 4);
}

/* The copy is a separate allocation holding every field, the helper UID and the backup
 * manifests included. */
TEST_F(SnapshotTreeTest, CopyKeepsEveryField) {
  dir_.Write("vm.lumo", "");
  TreePtr tree = GetTree(TreeConfig(), TreeDatabase());
  ASSERT_NE(tree, nullptr);
  TreePtr copy(Snapshot_CopyTree(tree.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->helperUID, 3);
  EXPECT_EQ(copy->suspended, tree->suspended);
  EXPECT_EQ(copy->needConsolidate, tree->needConsolidate);
  EXPECT_EQ(copy->currentIndex, tree->currentIndex);
  EXPECT_EQ(Strings(copy->cloneOf), Strings(tree->cloneOf));
  EXPECT_STREQ(copy->databasePath, tree->databasePath);
  // Equal text at a different address: the string was duplicated, not shared.
  EXPECT_NE(copy->databasePath, tree->databasePath);
  EXPECT_EQ(std::vector<int32_t>(copy->mru, copy->mru + copy->mruCount),
            std::vector<int32_t>(tree->mru, tree->mru + tree->mruCount));
  ASSERT_EQ(copy->count, tree->count);
  // The records sit directly behind the tree structure in the same allocation, so code that copies
  // or frees a tree must not treat the array as a separate block.
  EXPECT_EQ(copy->records, reinterpret_cast<SnapshotTreeRecord *>(copy.get() + 1));
  for (int32_t index = 0; index < tree->count; index++) {
    SCOPED_TRACE(index);
    const SnapshotTreeRecord &from = tree->records[index];
    const SnapshotTreeRecord &to = copy->records[index];
    EXPECT_EQ(to.uid, from.uid);
    EXPECT_STREQ(to.fileName, from.fileName);
    EXPECT_STREQ(to.displayName, from.displayName);
    EXPECT_STREQ(to.description, from.description);
    EXPECT_STREQ(to.backupManifest, from.backupManifest);
    EXPECT_EQ(Strings(to.clones), Strings(from.clones));
    EXPECT_EQ(to.type, from.type);
    EXPECT_EQ(to.clientFlags, from.clientFlags);
    EXPECT_EQ(Tiers(to.tiers), Tiers(from.tiers));
    // Tiers gives an empty vector for both null and an empty array, so the null state is compared
    // on its own.
    EXPECT_EQ(to.tiers == nullptr, from.tiers == nullptr);
    EXPECT_EQ(to.createTime, from.createTime);
    EXPECT_EQ(to.hasNonPersistentDisk, from.hasNonPersistentDisk);
    EXPECT_EQ(Strings(to.disks), Strings(from.disks));
    EXPECT_EQ(to.tovans == nullptr, from.tovans == nullptr);
    EXPECT_EQ(to.parent, from.parent);
    EXPECT_EQ(to.nextSibling, from.nextSibling);
    EXPECT_EQ(to.firstChild, from.firstChild);
  }
  EXPECT_STREQ(copy->records[0].backupManifest, "manifest.zip");
  ASSERT_NE(copy->records[0].tovans, nullptr);
  EXPECT_NE(copy->records[0].tovans, tree->records[0].tovans);
  EXPECT_EQ(copy->records[0].tovans->elapsedTime, 77u);
  /* Freeing the original leaves the copy whole (the sanitizer sees any shared pointer). */
  tree.reset();
  EXPECT_STREQ(copy->records[0].displayName, "first");
}

// Each uid is padded to eight columns, and a first child continues its parent's row. A later
// sibling opens a new row with an eight-column arrow under its parent: 3 is drawn below snapshot
// 1, and 5 below the root, which prints as 0. The leaves 4, 6 and 5 therefore give three rows.
TEST_F(SnapshotTreeTest, PrintDrawsOneLinePerLeaf) {
  configPath_ = dir_.WriteKeys("vm.zox", TreeConfig());
  dir_.WriteKeys("vm.quen", TreeDatabase());
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(
      SnapshotConfigInfoRead(configPath_.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_NONE, &info).kind,
      SNAPSHOT_ERROR_SUCCESS);
  InfoPtr owner(info);
  std::string text;
  SnapshotTreePrint(info->root, &text, 0);
  EXPECT_EQ(text,
            "0       1       2       4       \n"
            "        +------>3       6       \n"
            "+------>5       \n");
}

class SnapshotMruTest : public SnapshotTreeTest {
 protected:
  // Members of a derived class are destroyed before those of its base, so the library shuts down
  // while the VM directory in the base fixture still exists.
  DiskLibrary library_;
  // Reads the list from the files again and returns it as stored, including the zeros that fill it
  // up to its maximum. A failed read gives an empty list after the reported failure.
  std::vector<int32_t> StoredMru() {
    SnapshotConfigInfo *info = nullptr;
    EXPECT_EQ(
        SnapshotConfigInfoRead(configPath_.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_NONE, &info)
            .kind,
        SNAPSHOT_ERROR_SUCCESS);
    InfoPtr owner(info);
    return info == nullptr ? std::vector<int32_t>{} : info->mruUids;
  }
  // Sets up three unrelated top-level snapshots with uids 5, 7 and 9, whose disks really exist in
  // the directory. An empty mru argument leaves the database without any recently used keys.
  void WriteVm(const Keys &mru) {
    Keys database = {{"snapshot.numSnapshots", "3"}};
    database = With(database, SnapshotWithDisk(0, 5, 0, "a.plax"));
    database = With(database, SnapshotWithDisk(1, 7, 0, "b.plax"));
    database = With(database, SnapshotWithDisk(2, 9, 0, "c.plax"));
    for (const char *disk : {"a.plax", "b.plax", "c.plax"}) {
      dir_.FlatDisk(disk);
    }
    configPath_ = dir_.WriteKeys("vm.zox", {{"config.version", "8"}});
    dir_.WriteKeys("vm.quen", With(database, mru));
  }
};

TEST_F(SnapshotMruTest, PushPutsTheUidFirstAndKeepsTheMaximum) {
  WriteVm({{"snapshot.mru.maxNum", "3"},
           {"snapshot.mru0.uid", "5"},
           {"snapshot.mru1.uid", "7"},
           {"snapshot.mru2.uid", "9"}});
  // The list 5, 7, 9 becomes 7, 5, 9 and is then cut to the new maximum of 2, so 9 drops out.
  ASSERT_EQ(Snapshot_PushMRU(configPath_.c_str(), nullptr, nullptr, 7, 2).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(StoredMru(), (std::vector<int32_t>{7, 5}));
  ASSERT_EQ(Snapshot_PushMRU(configPath_.c_str(), nullptr, nullptr, 9, 4).kind,
            SNAPSHOT_ERROR_SUCCESS);
  // Uid 9 comes back at the front, and the larger maximum of 4 leaves one slot, filled with 0.
  EXPECT_EQ(StoredMru(), (std::vector<int32_t>{9, 7, 5, 0}));
  /* A uid without a snapshot is compacted away at once. */
  ASSERT_EQ(Snapshot_PushMRU(configPath_.c_str(), nullptr, nullptr, 42, 3).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(StoredMru(), (std::vector<int32_t>{9, 7, 0}));
}

TEST_F(SnapshotMruTest, SetCompactsTheCallersArray) {
  WriteVm({});
  int32_t uids[] = {5, 9, 8, 7};
  ASSERT_EQ(Snapshot_SetMRU(configPath_.c_str(), nullptr, nullptr, 4, uids).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(StoredMru(), (std::vector<int32_t>{5, 9, 7, 0}));
  // The caller's own array is rewritten as well: 8 names no snapshot, so 7 moves up and the last
  // place becomes 0. Callers must pass writable memory and not rely on their old order.
  EXPECT_EQ(std::vector<int32_t>(uids, uids + 4), (std::vector<int32_t>{5, 9, 7, 0}));
  // A null array is accepted with a count of 0 and empties the list; with a count of 1 it is
  // refused, as RefusalsLeaveTheDatabaseAlone checks.
  ASSERT_EQ(Snapshot_SetMRU(configPath_.c_str(), nullptr, nullptr, 0, nullptr).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(StoredMru(), (std::vector<int32_t>{}));
}

TEST_F(SnapshotMruTest, RefusalsLeaveTheDatabaseAlone) {
  WriteVm({{"snapshot.mru.maxNum", "1"}, {"snapshot.mru0.uid", "5"}});
  std::string before = FileBytes(dir_ / "vm.quen");
  int32_t uids[] = {7};
  struct Case {
    const char *name;
    int32_t uncommitted;
    // Held as a function so that the call runs inside the loop, after the uncommitted uid for its
    // case has been set. A stored result would have been computed too early.
    std::function<SnapshotError()> call;
    uint32_t kind;
  };
  const char *path = configPath_.c_str();
  // The first two cases use arguments that are otherwise valid, so only the pending uid can cause
  // their refusal. The rest run with nothing pending and have one bad argument each.
  const Case cases[] = {
      {"push uncommitted", 3, [&] { return Snapshot_PushMRU(path, nullptr, nullptr, 7, 2); },
       SNAPSHOT_ERROR_UNCOMMITTED},
      {"set uncommitted", 3, [&] { return Snapshot_SetMRU(path, nullptr, nullptr, 1, uids); },
       SNAPSHOT_ERROR_UNCOMMITTED},
      {"push uid 0", 0, [&] { return Snapshot_PushMRU(path, nullptr, nullptr, 0, 2); },
       SNAPSHOT_ERROR_INVAL},
      {"push count 0", 0, [&] { return Snapshot_PushMRU(path, nullptr, nullptr, 7, 0); },
       SNAPSHOT_ERROR_INVAL},
      {"push no path", 0, [&] { return Snapshot_PushMRU(nullptr, nullptr, nullptr, 7, 2); },
       SNAPSHOT_ERROR_INVAL},
      {"set no path", 0, [&] { return Snapshot_SetMRU(nullptr, nullptr, nullptr, 1, uids); },
       SNAPSHOT_ERROR_INVAL},
      {"set no array", 0, [&] { return Snapshot_SetMRU(path, nullptr, nullptr, 1, nullptr); },
       SNAPSHOT_ERROR_INVAL},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    snapshotUncommittedUID = testCase.uncommitted;
    EXPECT_EQ(testCase.call().kind, testCase.kind);
    // Cleared within the loop because this fixture, unlike the one for tiers, has no TearDown to
    // do it; a value left behind would block changes in later tests.
    snapshotUncommittedUID = 0;
    EXPECT_EQ(FileBytes(dir_ / "vm.quen"), before);
  }
}

/* A write cut short by the file-size limit leaves the database as it was. */
TEST_F(SnapshotMruTest, FailedWriteKeepsTheOldList) {
  WriteVm({{"snapshot.mru.maxNum", "2"}, {"snapshot.mru0.uid", "5"}});
  /* The database as the writer writes it; the push below makes it longer by one entry. */
  ASSERT_EQ(Snapshot_PushMRU(configPath_.c_str(), nullptr, nullptr, 9, 2).kind,
            SNAPSHOT_ERROR_SUCCESS);
  std::string before = FileBytes(dir_ / "vm.quen");
  // Room for the old database and four bytes more. A third list entry needs a whole further key
  // line, so the longer file cannot fit.
  rlim_t size = before.size() + 4;
  // The limit applies to a whole process and, once the hard limit is lowered, an ordinary process
  // cannot raise it again. A child takes it on so that the test process keeps its own.
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Writing past the limit raises SIGXFSZ, which would end the child by default. When it is
    // ignored, the write fails with an error that the library can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {size, size};
    setrlimit(RLIMIT_FSIZE, &limit);
    SnapshotError error = Snapshot_PushMRU(configPath_.c_str(), nullptr, nullptr, 7, 3);
    // Leaves without running exit handlers or flushing output buffers inherited from the parent,
    // which could print test output twice. The error kind travels as the exit status, which keeps
    // only the low eight bits.
    _exit(static_cast<int>(error.kind));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The status is meaningful only after a normal exit; a child ended by a signal would have no
  // error kind to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(SNAPSHOT_ERROR_DICTIONARY));
  EXPECT_EQ(FileBytes(dir_ / "vm.quen"), before);
  // Read in the parent, where no limit applies: the list from the first push is intact and 7 is
  // not in it.
  EXPECT_EQ(StoredMru(), (std::vector<int32_t>{9, 5}));
}

TEST_F(SnapshotTreeTest, ModifiedTimeIsTheDatabasesMtime) {
  configPath_ = dir_.WriteKeys("vm.zox", {{"config.version", "8"}});
  // Without a database file there is no time to report, and the answer is -1. An empty database is
  // enough for the check below.
  EXPECT_EQ(Snapshot_GetModifiedTime(configPath_.c_str()), -1);
  std::string database = dir_.WriteKeys("vm.quen", {});
  // The first value is the access time and the second the modification time. They differ so that
  // returning the wrong one would fail the test.
  struct utimbuf times = {1000000000, 1234567890};
  ASSERT_EQ(utime(database.c_str(), &times), 0);
  EXPECT_EQ(Snapshot_GetModifiedTime(configPath_.c_str()), 1234567890);
  EXPECT_EQ(Snapshot_GetModifiedTime(nullptr), -1);
}

}  // namespace
