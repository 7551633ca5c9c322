/*
 * The disk tree over fixture VMs whose disks the disk library makes: parent hints followed,
 * found by search or refused, owners and duplicate claims, the "deletable" entry, the cache's
 * reference counts, the printout, and the engine utilities that walk both trees.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "diskCreateTestSupport.h"
#include "file.h"
#include "snapshotInt.h"
#include "snapshotTestSupport.h"

namespace {

// Lets a unique_ptr release the info through its own free function instead of delete.
struct InfoDeleter {
  void operator()(SnapshotConfigInfo *info) const { SnapshotConfigInfoFree(info); }
};
using InfoPtr = std::unique_ptr<SnapshotConfigInfo, InfoDeleter>;

constexpr uint64_t kCapacity = 2048;

/* Replaces text in a disk file by text of the same length (the embedded descriptor keeps its
 * size). */
void PatchFile(const std::string &path, const std::string &from, const std::string &to) {
  // An ASSERT in a helper returns from the helper only; the calling test goes on, which is why
  // callers that depend on the patch check the hint afterwards.
  ASSERT_EQ(from.size(), to.size());
  std::string bytes = FileBytes(path);
  size_t at = bytes.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  // Only the first occurrence is replaced, and equal lengths keep every later byte of the file at
  // its offset.
  bytes.replace(at, from.size(), to);
  WriteFile(path, bytes);
}

// Writes the entry into the disk's own database and closes the handle, so that the next tree build
// finds it when it opens the disk.
void SetDeletable(const std::string &path, const char *value) {
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(path.c_str(), 0, nullptr, &handle)));
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_DBSet(handle, "deletable", value)));
  DivuVov_Close(handle);
}

// Each test writes a VM directory, then builds a tree from it. Every build reads the files again,
// so a test may change them between two builds.
class SnapshotDiskTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(library_.initialised()); }

  std::string Base(const std::string &name) {
    std::string path = dir_ / name;
    // The name may contain a directory, as in "old/base.plax", which has to exist before the disk
    // is made.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(
        DivuVov_IsSuccess(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kCapacity)));
    return path;
  }
  // The child records its parent's name as a hint, and that hint is what the tree build follows
  // later.
  std::string Child(const std::string &parent, const std::string &name) {
    std::string path = dir_ / name;
    EXPECT_TRUE(DivuVov_IsSuccess(TestCreateChild(parent, path)));
    return path;
  }
  /* base <- delta1 <- delta2: snapshot 1 holds base, snapshot 2 delta1, the current state
   * delta2. */
  void WriteChain(const Keys &moreConfig = {}) {
    std::string base = Base("base.plax");
    std::string delta1 = Child(base, "delta1.plax");
    Child(delta1, "delta2.plax");
    Keys database = {{"snapshot.numSnapshots", "2"}, {"snapshot.current", "2"}};
    // The numbers are the entry's index, its uid and its parent's uid; 0 stands for no parent
    // snapshot. Entry 1 below is thus snapshot 2 under snapshot 1.
    database = With(database, SnapshotWithDisk(0, 1, 0, "base.plax"));
    database = With(database, SnapshotWithDisk(1, 2, 1, "delta1.plax"));
    WriteVm(With(OneDiskConfig("delta2.plax"), moreConfig), database);
  }
  void WriteVm(const Keys &config, const Keys &database) {
    // The path is remembered for Info(), so a VM must be written before anything is read or built.
    configPath_ = dir_.WriteKeys("vm.zox", config);
    dir_.WriteKeys("vm.quen", database);
  }
  /* Reads the VM, tolerating missing files so that a test may remove one. */
  SnapshotConfigInfo *Info() {
    SnapshotConfigInfo *info = nullptr;
    // An EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(SnapshotConfigInfoReadAndExpand(configPath_.c_str(), nullptr, nullptr,
                                              SNAPSHOT_LOCK_NONE, true, &info)
                  .kind,
              SNAPSHOT_ERROR_SUCCESS);
    // Frees the info of the previous call, so pointers taken from it, and the owners held by an
    // earlier tree, are invalid from here on.
    info_.reset(info);
    return info;
  }
  // Options are given by position. As the tests show, the first flag skips independent disks, the
  // third concerns http parents, the fifth goes on past a missing or unreadable disk, and the last
  // takes the error detail.
  SnapshotError Build(const SnapshotDiskTreeOptions &options, SnapshotDiskNode **tree) {
    return SnapshotDiskTreeBuild(Info(), &options, tree);
  }

  // Members are destroyed in reverse order, so the info goes first and the library outlives
  // everything that was made with it.
  DiskLibrary library_;
  VmDirectory dir_;
  std::string configPath_;
  InfoPtr info_;
};

TEST_F(SnapshotDiskTreeTest, ChainFollowsParentHints) {
  WriteChain();
  SnapshotConfigInfo *info = Info();
  SnapshotDiskNode *tree = nullptr;
  ASSERT_EQ(SnapshotDiskTreeGet(info, &tree).kind, SNAPSHOT_ERROR_SUCCESS);
  ASSERT_NE(tree, nullptr);
  // The root is a nameless node without an owner that only holds the top disks together; real
  // disks start at its first child.
  EXPECT_TRUE(tree->fileName.empty());
  EXPECT_EQ(tree->owner, nullptr);

  SnapshotDiskNode *base = tree->firstChild;
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->nextSibling, nullptr);
  EXPECT_EQ(base->fileName, dir_ / "base.plax");
  ASSERT_NE(base->firstChild, nullptr);
  SnapshotDiskNode *delta1 = base->firstChild;
  EXPECT_EQ(delta1->fileName, dir_ / "delta1.plax");
  ASSERT_NE(delta1->firstChild, nullptr);
  SnapshotDiskNode *delta2 = delta1->firstChild;
  EXPECT_EQ(delta2->fileName, dir_ / "delta2.plax");
  EXPECT_EQ(delta2->firstChild, nullptr);

  // Ownership follows the VM files, not the parent hints: each disk belongs to the snapshot or
  // current state that lists it.
  EXPECT_EQ(delta2->owner, info->currentState);
  EXPECT_EQ(delta1->owner, SnapshotTreeFindUID(info->root, 2));
  EXPECT_EQ(base->owner, SnapshotTreeFindUID(info->root, 1));
  // The link runs both ways: a node names its owner, and the owner's disk entry points back to the
  // node.
  EXPECT_EQ(info->currentState->disks[0].treeNode, delta2);
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 1)->disks[0].treeNode, base);
  for (SnapshotDiskNode *node : {base, delta1, delta2}) {
    SCOPED_TRACE(node->fileName);
    EXPECT_EQ(node->deviceName, "scsi0:0");
    // No "deletable" entry was ever written to these disks, so 1 is the default.
    EXPECT_EQ(node->deletable, 1);
    EXPECT_EQ(node->fileFound, 1);
    EXPECT_EQ(node->native, 0);
    // The cache is off, so the caller's hold is the only one.
    EXPECT_EQ(node->refCount, 1u);
  }

  EXPECT_EQ(SnapshotDiskTreeFind(tree, (dir_ / "delta1.plax").c_str()), delta1);
  EXPECT_EQ(SnapshotDiskTreeFind(tree, (dir_ / "nothing.plax").c_str()), nullptr);
  int visited = 0;
  ASSERT_EQ(SnapshotDiskTreeWalk(
                tree,
                [](SnapshotDiskNode *, void *data) {
                  ++*static_cast<int *>(data);
                  return SnapshotError{SNAPSHOT_ERROR_SUCCESS, 0};
                },
                &visited)
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  // Three disks and the nameless root.
  EXPECT_EQ(visited, 4);
  /* A failing callback ends the walk with its error. */
  visited = 0;
  EXPECT_EQ(SnapshotDiskTreeWalk(
                tree,
                [](SnapshotDiskNode *, void *data) {
                  // Succeeds for the first node and fails for the second, so the count must stop
                  // at 2 although the tree has four nodes.
                  return ++*static_cast<int *>(data) == 2 ? SnapshotError{SNAPSHOT_ERROR_INUSE, 0}
                                                          : SnapshotError{0, 0};
                },
                &visited)
                .kind,
            SNAPSHOT_ERROR_INUSE);
  EXPECT_EQ(visited, 2);
  SnapshotDiskTreeFree(tree, false);
}

TEST_F(SnapshotDiskTreeTest, CacheFilesHangBelowTheirDisk) {
  WriteChain({{"scsi0:0.wcFileName", "write.cache"}, {"scsi0:0.rcFileName", "read.cache"}});
  SnapshotConfigInfo *info = Info();
  SnapshotDiskNode *tree = nullptr;
  ASSERT_EQ(SnapshotDiskTreeGet(info, &tree).kind, SNAPSHOT_ERROR_SUCCESS);
  SnapshotDiskNode *delta2 = SnapshotDiskTreeFind(tree, (dir_ / "delta2.plax").c_str());
  ASSERT_NE(delta2, nullptr);
  ASSERT_NE(delta2->firstChild, nullptr);
  // The cache name stays as the configuration spells it, whereas disk names are expanded to full
  // paths.
  EXPECT_EQ(delta2->firstChild->fileName, "read.cache");
  EXPECT_EQ(delta2->firstChild->cacheFile, 1);
  ASSERT_NE(delta2->firstChild->firstChild, nullptr);
  // The order is fixed by kind, not by the configuration: the read cache hangs below the disk and
  // the write cache below the read cache.
  EXPECT_EQ(delta2->firstChild->firstChild->fileName, "write.cache");
  // The disk entry points at the lowest node of the branch, here the write cache and not delta2
  // itself.
  EXPECT_EQ(info->currentState->disks[0].treeNode, delta2->firstChild->firstChild);
  EXPECT_EQ(delta2->cacheFile, 0);
  SnapshotDiskTreeFree(tree, false);
}

/* The parent moved: its hint no longer leads anywhere, its name is found in the search path, and
 * the child is re-pointed at the file found. */
TEST_F(SnapshotDiskTreeTest, MovedParentIsFoundBySearchAndReparented) {
  std::string oldBase = Base("old/base.plax");
  std::string delta = Child(oldBase, "delta.plax");
  std::filesystem::create_directories(dir_ / "store");
  ASSERT_EQ(rename(oldBase.c_str(), (dir_ / "store/base.plax").c_str()), 0);
  // The search path is relative; it leads to the "store" directory beside the configuration.
  WriteVm(With(OneDiskConfig("delta.plax"), {{"fileSearchPath", "store"}}), {});

  SnapshotDiskNode *tree = nullptr;
  LogCapture log;
  SnapshotError error = Build({1, 1, 1, 0, 0, nullptr}, &tree);
  EXPECT_TRUE(log.Saw("stripped to 'base.plax'"));
  EXPECT_FALSE(log.Saw("Couldn't find"));
  ASSERT_EQ(error.kind, SNAPSHOT_ERROR_SUCCESS);
  ASSERT_NE(tree->firstChild, nullptr);
  // Compares the files and not the strings, since a path put together from the search path may be
  // spelled differently.
  EXPECT_TRUE(
      File_IsSameFile(tree->firstChild->fileName.c_str(), (dir_ / "store/base.plax").c_str()));
  ASSERT_NE(tree->firstChild->firstChild, nullptr);
  EXPECT_EQ(tree->firstChild->firstChild->fileName, delta);
  // Neither a snapshot nor the current state lists the base; it is in the tree only because delta
  // names it as parent.
  EXPECT_EQ(tree->firstChild->owner, nullptr);
  SnapshotDiskTreeFree(tree, false);
  // The build changed delta on disk as well: its stored hint now leads to the new place, so a
  // later build needs no search.
  EXPECT_NE(ParentHint(delta).find("store/base.plax"), std::string::npos) << ParentHint(delta);
}

/* A hint in drive-letter form is searched for by its last backslash-separated component. */
TEST_F(SnapshotDiskTreeTest, DriveLetterHintIsSearchedByItsLastComponent) {
  std::string base = Base("base.plax");
  std::string delta = Child(base, "delta.plax");
  std::string hint = ParentHint(delta);
  // A parent in the same directory is stored by its bare name. The patch below relies on this
  // exact text.
  ASSERT_EQ(hint, "base.plax");
  std::filesystem::create_directories(dir_ / "store");
  ASSERT_EQ(rename(base.c_str(), (dir_ / "store/base.plax").c_str()), 0);
  /* Same length as "base.plax" would not fit a drive path; the descriptor has room to spare in
   * the quoted value's padding only when the length is kept, so the drive form replaces the line
   * with one of equal length. */
  PatchFile(delta, "parentFileNameHint=\"base.plax\"", "parentFileNameHint=\"C:\\base.p\"");
  ASSERT_EQ(ParentHint(delta), "C:\\base.p");
  // The file takes the shortened name, so it can be found only if "C:\base.p" is cut at the
  // backslash. A slash-only split would search for the whole hint.
  ASSERT_EQ(rename((dir_ / "store/base.plax").c_str(), (dir_ / "store/base.p").c_str()), 0);
  WriteVm(With(OneDiskConfig("delta.plax"), {{"fileSearchPath", "store"}}), {});
  SnapshotDiskTreeErrorDetail detail{nullptr, 0};
  SnapshotDiskNode *tree = nullptr;
  LogCapture log;
  SnapshotError error = Build({1, 1, 1, 0, 0, &detail}, &tree);
  EXPECT_TRUE(log.Saw("stripped to 'base.p'"));
  EXPECT_FALSE(log.Saw("Couldn't find"));
  // The name in the detail belongs to the caller. It stays null when the build succeeds, and free
  // accepts null.
  free(detail.name);
  ASSERT_EQ(error.kind, SNAPSHOT_ERROR_SUCCESS);
  ASSERT_NE(tree->firstChild, nullptr);
  EXPECT_TRUE(File_IsSameFile(tree->firstChild->fileName.c_str(), (dir_ / "store/base.p").c_str()));
  SnapshotDiskTreeFree(tree, false);
}

TEST_F(SnapshotDiskTreeTest, HttpParentLeavesTheDiskUnderTheRoot) {
  std::string base = Base("basedisk.plax");
  std::string delta = Child(base, "delta.plax");
  PatchFile(delta, "parentFileNameHint=\"basedisk.plax\"", "parentFileNameHint=\"http://h/b.px\"");
  WriteVm(OneDiskConfig("delta.plax"), {});
  // Both settings of the flag must give the same tree: delta directly under the root, with no node
  // for the parent.
  for (uint8_t ignoreHttp : {1, 0}) {
    SCOPED_TRACE(static_cast<int>(ignoreHttp));
    SnapshotDiskNode *tree = nullptr;
    ASSERT_EQ(Build({1, 1, ignoreHttp, 0, 0, nullptr}, &tree).kind, SNAPSHOT_ERROR_SUCCESS);
    ASSERT_NE(tree->firstChild, nullptr);
    EXPECT_EQ(tree->firstChild->fileName, delta);
    EXPECT_EQ(tree->firstChild->nextSibling, nullptr);
    EXPECT_EQ(tree->firstChild->firstChild, nullptr);
    SnapshotDiskTreeFree(tree, false);
  }
}

TEST_F(SnapshotDiskTreeTest, MissingParentFailsUnlessToldToContinue) {
  WriteChain();
  // The file goes away after the chain was built, so delta1 keeps a hint that leads nowhere.
  ASSERT_EQ(remove((dir_ / "base.plax").c_str()), 0);
  /* Only the current state, so that no snapshot names the missing file itself. */
  WriteVm(OneDiskConfig("delta2.plax"), {});
  // The word starts at 7 so that the 0 expected below proves the build wrote the field.
  SnapshotDiskTreeErrorDetail detail{nullptr, 7};
  SnapshotDiskNode *tree = nullptr;
  LogCapture log;
  SnapshotError error = Build({1, 1, 1, 0, 0, &detail}, &tree);
  EXPECT_EQ(error.kind, SNAPSHOT_ERROR_NOTFOUND);
  EXPECT_EQ(tree, nullptr);
  ASSERT_NE(detail.name, nullptr);
  // The name is the hint as stored in the child, not a full path, because no file was found to
  // give one.
  EXPECT_STREQ(detail.name, "base.plax");
  EXPECT_EQ(detail.word, 0u);
  EXPECT_TRUE(log.Saw("Couldn't find 'base.plax', parent of"));
  // A failed build frees its nodes, so the disk entries must not keep pointers to them.
  EXPECT_EQ(info_->currentState->disks[0].treeNode, nullptr);
  free(detail.name);

  ASSERT_EQ(Build({1, 1, 1, 0, 1, nullptr}, &tree).kind, SNAPSHOT_ERROR_SUCCESS);
  ASSERT_NE(tree->firstChild, nullptr);
  // Told to go on, the build treats the orphaned delta1 as a top disk.
  EXPECT_EQ(tree->firstChild->fileName, dir_ / "delta1.plax");
  SnapshotDiskTreeFree(tree, false);
}

/* A file the disk library cannot open fails the build with its name, unless told to go on. */
TEST_F(SnapshotDiskTreeTest, UnreadableDiskFailsWithItsName) {
  // The file exists but holds only the letter j, so the failure comes from opening it and the
  // error is of the disk library's kind, not "not found".
  std::string junk = dir_.Write("junk.plax", std::string(4096, 'j'));
  WriteVm(OneDiskConfig("junk.plax"), {});
  SnapshotDiskTreeErrorDetail detail{nullptr, 0};
  SnapshotDiskNode *tree = nullptr;
  SnapshotError error = Build({1, 1, 1, 0, 0, &detail}, &tree);
  EXPECT_EQ(error.kind, SNAPSHOT_ERROR_DIVUVOV);
  EXPECT_EQ(tree, nullptr);
  ASSERT_NE(detail.name, nullptr);
  EXPECT_NE(std::string(detail.name).find("junk.plax"), std::string::npos);
  free(detail.name);

  ASSERT_EQ(Build({1, 1, 1, 0, 1, nullptr}, &tree).kind, SNAPSHOT_ERROR_SUCCESS);
  ASSERT_NE(tree->firstChild, nullptr);
  EXPECT_EQ(tree->firstChild->fileName, junk);
  // The disk could not be opened to read the entry, so the node keeps the default of 1.
  EXPECT_EQ(tree->firstChild->deletable, 1);
  EXPECT_EQ(tree->firstChild->firstChild, nullptr);
  SnapshotDiskTreeFree(tree, false);
}

/* Disks whose hints lead back to one another are refused, not followed for ever. */
TEST_F(SnapshotDiskTreeTest, ParentLoopIsRefused) {
  std::string first = Base("first.plax");
  std::string second = Child(first, "second.plax");
  std::string third = Child(second, "third.plax");
  /* third's hint names second, second's names first: make first be third. */
  ASSERT_EQ(rename(third.c_str(), first.c_str()), 0);
  // first.plax now holds what was third, whose hint names second.plax, and second.plax names
  // first.plax: following the hints from either one would never end.
  WriteVm(OneDiskConfig("second.plax"), {});
  SnapshotDiskNode *tree = nullptr;
  SnapshotError error = Build({1, 1, 1, 0, 0, nullptr}, &tree);
  EXPECT_EQ(error.kind, SNAPSHOT_ERROR_DIVUVOV);
  // Only the low byte of the sub-code is compared with the library's error code.
  EXPECT_EQ(error.subCode & 0xFF, static_cast<uint32_t>(DIVUVOV_INVALIDDISK));
  EXPECT_EQ(tree, nullptr);
}

TEST_F(SnapshotDiskTreeTest, PersistentDiskClaimedTwiceIsADuplicate) {
  std::string base = Base("base.plax");
  Child(base, "delta.plax");
  Keys database = {{"snapshot.numSnapshots", "2"}};
  database = With(database, SnapshotWithDisk(0, 1, 0, "base.plax"));
  // Snapshot 2 claims the same file as snapshot 1. The disks are not independent, so one file
  // cannot belong to both.
  database = With(database, SnapshotWithDisk(1, 2, 1, "base.plax"));
  WriteVm(OneDiskConfig("delta.plax"), database);
  SnapshotDiskTreeErrorDetail detail{nullptr, 0};
  SnapshotDiskNode *tree = nullptr;
  LogCapture log;
  EXPECT_EQ(Build({1, 1, 1, 0, 0, &detail}, &tree).kind, SNAPSHOT_ERROR_DUPLICATEDISK);
  EXPECT_EQ(tree, nullptr);
  ASSERT_NE(detail.name, nullptr);
  EXPECT_EQ(std::string(detail.name), dir_ / "base.plax");
  // The message names the earlier claimant, the snapshot with uid 1.
  EXPECT_TRUE(log.Saw("which already has snapshot vm-Snapshot1.tavo"));
  free(detail.name);
}

/* An independent disk listed by the current state and a snapshot is owned by the first. */
TEST_F(SnapshotDiskTreeTest, IndependentDiskMayBeListedTwice) {
  Base("data.plax");
  Keys database = {{"snapshot.numSnapshots", "1"}};
  database = With(database, SnapshotWithDisk(0, 1, 0, "data.plax", "1"));
  WriteVm(With(OneDiskConfig("data.plax"), {{"scsi0:0.mode", "independent-persistent"}}), database);
  SnapshotDiskNode *tree = nullptr;
  // The first flag is 0 here, which keeps independent disks in the tree.
  ASSERT_EQ(Build({0, 1, 1, 0, 0, nullptr}, &tree).kind, SNAPSHOT_ERROR_SUCCESS);
  ASSERT_NE(tree->firstChild, nullptr);
  EXPECT_EQ(tree->firstChild->nextSibling, nullptr);
  // The current state wins over the snapshot; both list the file, but there is a single node for
  // it.
  EXPECT_EQ(tree->firstChild->owner, info_->currentState);
  SnapshotDiskTreeFree(tree, false);

  /* Skipping independent disks leaves them out altogether. */
  ASSERT_EQ(Build({1, 1, 1, 0, 0, nullptr}, &tree).kind, SNAPSHOT_ERROR_SUCCESS);
  // The build still succeeds and returns a root, only without children.
  EXPECT_EQ(tree->firstChild, nullptr);
  SnapshotDiskTreeFree(tree, false);
}

TEST_F(SnapshotDiskTreeTest, DeletableEntryIsRead) {
  struct Case {
    const char *value; /* NULL: the entry is absent */
    uint32_t kind;
    uint8_t deletable;
  };
  // The absent case must come first: all rows use the same disk, and once an entry is set it is
  // only overwritten, never removed. In the "maybe" row the last column is not looked at, as the
  // build fails.
  const Case cases[] = {
      {nullptr, SNAPSHOT_ERROR_SUCCESS, 1}, {"FALSE", SNAPSHOT_ERROR_SUCCESS, 0},
      {"false", SNAPSHOT_ERROR_SUCCESS, 0}, {"True", SNAPSHOT_ERROR_SUCCESS, 1},
      {"maybe", SNAPSHOT_ERROR_DIVUVOV, 1},
  };
  std::string disk = Base("disk.plax");
  WriteVm(OneDiskConfig("disk.plax"), {});
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.value == nullptr ? "(absent)" : testCase.value);
    if (testCase.value != nullptr) {
      SetDeletable(disk, testCase.value);
    }
    SnapshotDiskNode *tree = nullptr;
    SnapshotError error = Build({1, 1, 1, 0, 0, nullptr}, &tree);
    EXPECT_EQ(error.kind, testCase.kind);
    if (error.kind == SNAPSHOT_ERROR_SUCCESS) {
      ASSERT_NE(tree->firstChild, nullptr);
      EXPECT_EQ(tree->firstChild->deletable, testCase.deletable);
      SnapshotDiskTreeFree(tree, false);
    } else {
      // A value that is neither true nor false is reported as an invalid disk rather than replaced
      // by the default.
      EXPECT_EQ(error.subCode & 0xFF, static_cast<uint32_t>(DIVUVOV_INVALIDDISK));
    }
  }
}

/* A sentinel disk joins without being opened: its parent is not followed. */
TEST_F(SnapshotDiskTreeTest, SentinelIsNotOpened) {
  WriteChain();
  // Replaces the database of the chain, so the snapshots are gone and only the three disk files
  // with their hints remain.
  WriteVm(OneDiskConfig("delta2.plax"), {{"numSentinels", "1"}, {"sentinel0", "delta2.plax"}});
  SnapshotDiskNode *tree = nullptr;
  ASSERT_EQ(Build({1, 1, 1, 0, 0, nullptr}, &tree).kind, SNAPSHOT_ERROR_SUCCESS);
  ASSERT_NE(tree->firstChild, nullptr);
  EXPECT_EQ(tree->firstChild->fileName, dir_ / "delta2.plax");
  // The hint of delta2 still leads to delta1, as in the chain test; opening the disk would have
  // put delta1 and base above it.
  EXPECT_EQ(tree->firstChild->firstChild, nullptr);
  SnapshotDiskTreeFree(tree, false);
  EXPECT_TRUE(SnapshotDiskIsSentinel(info_.get(), (dir_ / "delta2.plax").c_str()));
  EXPECT_FALSE(SnapshotDiskIsSentinel(info_.get(), (dir_ / "delta1.plax").c_str()));
}

TEST_F(SnapshotDiskTreeTest, CacheHandsOutOneTreeWithCountedHolds) {
  WriteChain();
  SnapshotConfigInfo *info = Info();
  SnapshotDiskTreeCacheOn();
  // Uses of the cache are counted: two calls to turn it on need two to turn it off.
  SnapshotDiskTreeCacheOn();
  SnapshotDiskNode *first = nullptr;
  SnapshotDiskNode *second = nullptr;
  ASSERT_EQ(SnapshotDiskTreeGet(info, &first).kind, SNAPSHOT_ERROR_SUCCESS);
  ASSERT_EQ(SnapshotDiskTreeGet(info, &second).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(first, second);
  /* The cache's hold and one per build. */
  EXPECT_EQ(first->refCount, 3u);
  // Every node carries the count, not just the root; this one is delta1. One hold for the cache
  // and two for the builds make 3.
  EXPECT_EQ(first->firstChild->firstChild->refCount, 3u);
  SnapshotDiskTreeFree(second, false);
  EXPECT_EQ(first->refCount, 2u);
  /* Dropping the cache makes the next build a new tree. */
  SnapshotDiskTreeFree(first, true);
  SnapshotDiskNode *fresh = nullptr;
  ASSERT_EQ(SnapshotDiskTreeGet(info, &fresh).kind, SNAPSHOT_ERROR_SUCCESS);
  // The true argument above gave up the cache's hold together with the caller's, so this tree is
  // new: one hold for the cache and one for this build.
  EXPECT_EQ(fresh->refCount, 2u);
  SnapshotDiskTreeFree(fresh, false);
  SnapshotDiskTreeCacheOff();
  /* Still on: one user remains. The last one frees the cached tree (the leak check sees it). */
  SnapshotDiskNode *again = nullptr;
  ASSERT_EQ(SnapshotDiskTreeGet(info, &again).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(again->refCount, 2u);
  SnapshotDiskTreeFree(again, false);
  LogCapture log;
  // The second call matches the second use, so only now is the cache really turned off and the
  // message logged.
  SnapshotDiskTreeCacheOff();
  EXPECT_TRUE(log.Saw("Turning off snapshot disk cache."));
  SnapshotDiskNode *uncached = nullptr;
  ASSERT_EQ(SnapshotDiskTreeGet(info, &uncached).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(uncached->refCount, 1u);
  SnapshotDiskTreeFree(uncached, false);
}

TEST_F(SnapshotDiskTreeTest, PrintListsEveryNode) {
  WriteChain();
  SnapshotConfigInfo *info = Info();
  SnapshotDiskNode *tree = nullptr;
  ASSERT_EQ(SnapshotDiskTreeGet(info, &tree).kind, SNAPSHOT_ERROR_SUCCESS);
  // Starts after the build, so that the build's own messages do not mix with the printout.
  LogCapture log;
  SnapshotDiskTreePrint(tree);
  SnapshotDiskTreeFree(tree, false);
  EXPECT_TRUE(log.Saw("Disks:"));
  EXPECT_TRUE(
      log.Saw("index  Filename                       Device     Snapshot Native Deletable "
              "refs"));
  EXPECT_TRUE(log.Saw("0:     <No File Name>"));
  // Nodes are numbered from the root downwards, which gives delta2 index 3. The current state
  // appears as "YAH (*)" where a snapshot would show its uid.
  EXPECT_TRUE(
      log.Saw("3:     delta2.plax                    scsi0:0    YAH (*)  No     Yes       1"));
  EXPECT_TRUE(log.Saw("2:     delta1.plax                    scsi0:0    2        No     Yes"));
  EXPECT_TRUE(log.Saw("Disk_Tree:"));
  // The drawing does not use the index of the table: delta2 is 3 there but appears as 0 with the
  // star here.
  EXPECT_TRUE(log.Saw("0       1 [1]   2 [2]   0 (*)   "));
}

/*
 * Engine utilities.
 */

TEST_F(SnapshotDiskTreeTest, AllFlagKeepsAFlagOnlyWhenEveryChildHasIt) {
  WriteChain();
  SnapshotDiskNode *tree = nullptr;
  ASSERT_EQ(Build({1, 1, 1, 0, 0, nullptr}, &tree).kind, SNAPSHOT_ERROR_SUCCESS);
  SnapshotDiskNode *base = tree->firstChild;
  SnapshotDiskNode *delta2 = base->firstChild->firstChild;
  delta2->deletable = 0;
  // The root is set to 1 beforehand, so the 0 expected below must have come up from the leaf.
  tree->deletable = 1;
  // The pointer to member chooses the flag. Children are settled before their parent, so the
  // single 0 in delta2 climbs through delta1 and base to the root.
  SnapshotDiskTreeAllFlag(tree, &SnapshotDiskNode::deletable);
  EXPECT_EQ(base->firstChild->deletable, 0);
  EXPECT_EQ(base->deletable, 0);
  EXPECT_EQ(tree->deletable, 0);
  EXPECT_EQ(delta2->deletable, 0);

  SnapshotFileList *names = nullptr;
  // A null list means no filter and matches every node, while a pointer to an empty list matches
  // none.
  SnapshotDiskTreeFilter noList{nullptr};
  SnapshotDiskTreeFilter emptyList{&names};
  EXPECT_TRUE(SnapshotDiskTreeNameListed(base, &noList));
  EXPECT_FALSE(SnapshotDiskTreeNameListed(base, &emptyList));
  // The filter holds the address of the list head, so the pushed name is seen without building the
  // filter again.
  SnapshotFileListPush(&names, (dir_ / "base.plax").c_str());
  EXPECT_TRUE(SnapshotDiskTreeNameListed(base, &emptyList));
  EXPECT_FALSE(SnapshotDiskTreeNameListed(delta2, &emptyList));
  SnapshotFreeStringList(names);

  // Both start as true to prove that the call writes them; it reports success even though its
  // answer is false.
  bool compatible = true;
  bool checked = true;
  EXPECT_EQ(SnapshotDiskCompatCheck(base, &compatible, &checked).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_FALSE(compatible);
  EXPECT_FALSE(checked);
  SnapshotDiskTreeFree(tree, false);
}

TEST(SnapshotEngineUtil, CountsPrunesAndLooksUp) {
  VmDirectory dir;
  Keys database = {{"snapshot.numSnapshots", "3"},
                   {"screenshot.numScreenshots", "1"},
                   {"screenshot0.uid", "9"},
                   {"screenshot0.snapshot", "5"},
                   {"screenshot0.filename", "shot.png"},
                   {"snapshot2.numTovans", "1"},
                   {"snapshot2.tovan0.fileName", "r.rec"},
                   {"snapshot2.numTiers", "2"},
                   {"snapshot2.tiers0", "11"},
                   {"snapshot2.tiers1", "12"}};
  database = With(database, SnapshotWithDisk(0, 5, 0, "a.plax"));
  database = With(database, SnapshotWithDisk(1, 6, 5, "b.plax"));
  database = With(database, SnapshotWithDisk(2, 7, 0, "c.plax"));
  // The two tiers declared here have the uids that snapshot entry 2 lists, 11 and 12.
  std::string config = dir.WriteKeys("vm.zox", {{"config.version", "8"},
                                                {"snapshot.numRollingTiers", "2"},
                                                {"rollingTier0.uid", "11"},
                                                {"rollingTier0.interval", "60"},
                                                {"rollingTier1.uid", "12"},
                                                {"rollingTier1.interval", "60"}});
  dir.WriteKeys("vm.quen", database);
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(
      SnapshotConfigInfoRead(config.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_NONE, &info).kind,
      SNAPSHOT_ERROR_SUCCESS);
  // Takes ownership once the read has succeeded; the nodes and records looked up below belong to
  // this info and must not be freed separately.
  InfoPtr owner(info);

  EXPECT_EQ(SnapshotTreeCount(info->root, false), 3);
  EXPECT_EQ(SnapshotTreeCountAll(info->root), 4);
  /* From a node: its subtree and its later siblings'. */
  EXPECT_EQ(SnapshotTreeCount(info->root->firstChild->firstChild, true), 2);

  int32_t uids[] = {5, 9, 8, 7};
  // 5 and 7 are snapshots and 9 is the screenshot, so only 8 is unknown. The survivors move left
  // in order and the freed place becomes 0; the result is 4 although three uids remain.
  EXPECT_EQ(SnapshotPruneUIDs(info, 4, uids), 4);
  EXPECT_EQ(std::vector<int32_t>(uids, uids + 4), (std::vector<int32_t>{5, 9, 7, 0}));
  int32_t mru[] = {5, 3, 7};
  SnapshotPruneUIDs(info, 3, mru);
  EXPECT_EQ(std::vector<int32_t>(mru, mru + 3), (std::vector<int32_t>{5, 7, 0}));

  // The record was written for entry 2, whose uid is 7; the lookup goes by uid, not by index.
  SnapshotTovanRecord *tovan = SnapshotTovanForSnapshot(info, 7);
  ASSERT_NE(tovan, nullptr);
  EXPECT_EQ(tovan->fileName, "r.rec");
  LogCapture log;
  // Snapshot 5 exists but has no such record, so null is an ordinary answer; the next call names
  // no snapshot at all, and that one is logged.
  EXPECT_EQ(SnapshotTovanForSnapshot(info, 5), nullptr);
  EXPECT_EQ(SnapshotTovanForSnapshot(info, 99), nullptr);
  EXPECT_TRUE(log.Saw("Could not look up Tovan (snapshot 99)."));

  SnapshotNode *seven = SnapshotTreeFindUID(info->root, 7);
  EXPECT_EQ(SnapshotRemoveTierFromNode(seven, 11).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(seven->tierUids, (std::vector<int32_t>{12}));
  // Removing a tier the node does not have succeeds and changes nothing.
  EXPECT_EQ(SnapshotRemoveTierFromNode(seven, 99).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(seven->tierUids, (std::vector<int32_t>{12}));

  int32_t uid = 0;
  EXPECT_TRUE(SnapshotNodeUID(seven, &uid));
  EXPECT_EQ(uid, 7);
  // The uid pointer is optional, so a caller may ask without taking the value.
  EXPECT_TRUE(SnapshotNodeUID(seven, nullptr));
  SnapshotWalkRef ref{seven};
  EXPECT_EQ(SnapshotRefUID(&ref), 7);
}

TEST(SnapshotEngineUtil, ShrinkProgressSpreadsOverTheDisks) {
  struct Seen {
    std::vector<int> percents;
    bool answer = true;
  } seen;
  // The callback stores each percentage and returns seen.answer, which lets the test decide what
  // the callback replies. The 4 is the number of disks the progress is spread over.
  SnapshotProgressRecord record{[](void *data, int percent) {
                                  auto *seen = static_cast<Seen *>(data);
                                  seen->percents.push_back(percent);
                                  return seen->answer;
                                },
                                &seen, 4, 1};
  struct Case {
    uint32_t unitsDone;
    uint64_t done, total;
    int percent;
  };
  // The percentage is the finished disks plus the fraction of the current one, divided by 4 and
  // rounded down: 1 and 50/100 give 1.5 of 4, or 37. The last row gives 2.5 of 4, or 62, with
  // sizes beyond 32 bits.
  const Case cases[] = {
      {1, 50, 100, 37},
      {0, 0, 100, 0},
      {3, 100, 100, 100},
      {2, uint64_t{1} << 40, uint64_t{1} << 41, 62},
  };
  for (const Case &testCase : cases) {
    record.unitsDone = testCase.unitsDone;
    EXPECT_TRUE(SnapshotShrinkProgress(&record, testCase.done, testCase.total));
    EXPECT_EQ(seen.percents.back(), testCase.percent);
  }
  seen.answer = false;
  // The callback's refusal must reach the caller, which is how a shrink is told to stop.
  EXPECT_FALSE(SnapshotShrinkProgress(&record, 1, 2));
}

TEST(SnapshotEngineUtil, ReleaseFunctionsTakeNull) {
  SnapshotFreeStringArrays(nullptr);
  SnapshotFreeStringPairArray(nullptr);
  SnapshotFreeOneString(nullptr);
  SnapshotFreeThreeStrings(nullptr, true);
  SnapshotFreeStringPairList(nullptr);
  SnapshotFreeInfoHolder(nullptr);

  // calloc leaves the unset pointers null. The second node below has no strings, so freeing must
  // cope with null members as well as follow the next links.
  auto *pairs = static_cast<SnapshotStringPairNode *>(calloc(1, sizeof(SnapshotStringPairNode)));
  pairs->first = strdup("a");
  pairs->second = strdup("b");
  pairs->next = static_cast<SnapshotStringPairNode *>(calloc(1, sizeof(SnapshotStringPairNode)));
  SnapshotFreeStringPairList(pairs); /* the leak check sees anything left */
  auto *three = static_cast<SnapshotThreeStrings *>(calloc(1, sizeof(SnapshotThreeStrings)));
  three->strings[1] = strdup("x");
  // With false only the strings go and their pointers are cleared; the structure stays valid, so
  // it can be read below and then released with true.
  SnapshotFreeThreeStrings(three, false);
  EXPECT_EQ(three->strings[1], nullptr);
  SnapshotFreeThreeStrings(three, true);
}

}  // namespace
