/*
 * Consolidation over fixture VMs whose disks the disk library makes and the test fills: the runs
 * found in disk trees, work items and space estimates, combining with the repair of links and
 * owners, the native branch, the two-phase form, and failures injected at every step (and a
 * write that fails part-way) that must leave every snapshot reading what it read before.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "diskCreateTestSupport.h"
#include "file.h"
#include "snapshotConsolidate.h"
#include "snapshotConsolidateInt.h"
#include "snapshotInt.h"
#include "snapshotTestSupport.h"
#include "snapshotVmTest.h"

namespace {

constexpr uint64_t kCapacity = 2048;

bool Exists(const std::string &path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

struct InfoDeleter {
  void operator()(SnapshotConfigInfo *info) const { SnapshotConfigInfoFree(info); }
};
using InfoPtr = std::unique_ptr<SnapshotConfigInfo, InfoDeleter>;

struct ItemsDeleter {
  void operator()(SnapshotConsolidateWorkItemArray *array) const {
    Snapshot_FreeConsolidateWorkItemArray(array);
  }
};
using ItemsPtr = std::unique_ptr<SnapshotConsolidateWorkItemArray, ItemsDeleter>;

/* What the chain of the disk at path reads, read through its parents, as runs of sectors
 * ("a*64 0*1984"); "<no disk>" when it does not open. */
std::string ReadChain(const std::string &path) {
  DiskHandle *handle = nullptr;
  if (DivuVov_IsFailure(DivuVov_Open(path.c_str(), OPEN_PARENT | OPEN_RDONLY, nullptr, &handle))) {
    return "<no disk>";
  }
  std::string bytes(kCapacity * 512, '\0');
  DivuVovError error = DivuVov_Read(handle, 0, kCapacity, bytes.data(), nullptr, nullptr);
  DivuVov_Close(handle);
  if (DivuVov_IsFailure(error)) {
    return "<read fails>";
  }
  std::string runs;
  for (uint64_t sector = 0; sector < kCapacity;) {
    std::string content = bytes.substr(sector * 512, 512);
    uint64_t end = sector + 1;
    while (end < kCapacity && bytes.compare(end * 512, 512, content) == 0) {
      end++;
    }
    bool uniform = content.find_first_not_of(content[0]) == std::string::npos;
    runs += (uniform ? std::string(1, content[0] == '\0' ? '0' : content[0]) : std::string("?")) +
            "*" + std::to_string(end - sector) + " ";
    sector = end;
  }
  return runs;
}

/* count sectors of value at sector, written into the top of the chain at path. */
void Fill(const std::string &path, uint64_t sector, uint64_t count, char value) {
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(path.c_str(), OPEN_PARENT, nullptr, &handle)));
  std::string bytes(count * 512, value);
  EXPECT_TRUE(
      DivuVov_IsSuccess(DivuVov_Write(handle, sector, count, bytes.data(), nullptr, nullptr)));
  DivuVov_Close(handle);
}

/* The native parent hint of the disk at path ("<none>" without, "<no disk>" when it fails). */
std::string NativeParentHint(const std::string &path) {
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  if (DivuVov_IsFailure(
          DivuVov_OpenWithInfo(path.c_str(), OPEN_NOIO | OPEN_RDONLY, nullptr, &handle, &info))) {
    return "<no disk>";
  }
  std::string hint = info->nativeParentHint != nullptr ? info->nativeParentHint : "<none>";
  DivuVov_FreeInfo(info);
  DivuVov_Close(handle);
  return hint;
}

/* Fails the n-th step that changes a file (counted from 1). */
int faultAt = 0;
int faultCount = 0;
std::vector<std::string> faultSteps;
SnapshotError FailNth(const char *step) {
  faultSteps.emplace_back(step);
  return ++faultCount == faultAt ? SnapshotKind(SNAPSHOT_ERROR_FILEIO) : kSnapshotSuccess;
}

class SnapshotConsolidateTest : public SnapshotVmTest {
 protected:
  void TearDown() override {
    SnapshotVmTest::TearDown();
    snapshotConsolidateFault = nullptr;
    faultAt = faultCount = 0;
    faultSteps.clear();
  }

  std::string Base(const std::string &name) {
    std::string path = In(name);
    EXPECT_TRUE(
        DivuVov_IsSuccess(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kCapacity)));
    return path;
  }
  std::string Child(const std::string &parent, const std::string &name) {
    EXPECT_TRUE(DivuVov_IsSuccess(TestCreateChild(parent, In(name))));
    return In(name);
  }
  /* Snapshot 1 on base.plax and snapshot 2 (under it) on disk2; the VM runs from current. */
  void WriteVmWithSnapshots(const std::string &current, const std::string &disk2,
                            int currentSnapshot, const Keys &more = {}) {
    Keys database = {{"snapshot.numSnapshots", "2"},
                     {"snapshot.current", std::to_string(currentSnapshot)}};
    database = With(database, more);
    database = With(database, SnapshotWithDisk(0, 1, 0, "base.plax"));
    WriteVm(current, With(database, SnapshotWithDisk(1, 2, 1, disk2)));
  }
  void WriteVm(const std::string &current, const Keys &database) {
    WriteFile(In("vm-Snapshot1.tavo"), "state");
    WriteFile(In("vm-Snapshot2.tavo"), "state");
    configPath_ = dir_.WriteKeys("vm/vm.zox", OneDiskConfig(current));
    dir_.WriteKeys("vm/vm.quen", database);
  }
  InfoPtr ReadBack() {
    SnapshotConfigInfo *info = nullptr;
    EXPECT_EQ(SnapshotConfigInfoReadAndExpand(configPath_.c_str(), nullptr, nullptr,
                                              SNAPSHOT_LOCK_NONE, true, &info)
                  .kind,
              SNAPSHOT_ERROR_SUCCESS);
    return InfoPtr(info);
  }

  /*
   * base (snapshot 1) <- d1 <- d2 (snapshot 2) <- d3 <- cur (the current state), each layer with
   * data of its own: two runs, {d2, d1} and {cur, d3}.
   */
  void WriteTwoRuns(const Keys &more = {}) {
    std::string base = Base("base.plax");
    Fill(base, 0, 64, 'a');
    std::string d1 = Child(base, "d1.plax");
    Fill(d1, 32, 64, 'b');
    std::string d2 = Child(d1, "d2.plax");
    Fill(d2, 80, 64, 'c');
    std::string d3 = Child(d2, "d3.plax");
    Fill(d3, 128, 200, 'd');
    std::string cur = Child(d3, "cur.plax");
    Fill(cur, 300, 16, 'e');
    WriteVmWithSnapshots("cur.plax", "d2.plax", 2, more);
  }

  /* base (1) <- d1 <- d2 (2), with cur on d2 (the run {d2, d1} under the running disk) or on
   * base (the run off the running chain). */
  void WriteShortRun(bool curOnRun) {
    std::string base = Base("base.plax");
    std::string d1 = Child(base, "d1.plax");
    std::string d2 = Child(d1, "d2.plax");
    Fill(d2, 0, 100, 'z');
    Child(curOnRun ? d2 : base, "cur.plax");
    WriteVmWithSnapshots("cur.plax", "d2.plax", curOnRun ? 2 : 1,
                         {{"snapshot.needConsolidate", "TRUE"}});
  }

  void FreshVm() {
    std::filesystem::remove_all(vm_);
    std::filesystem::create_directories(vm_);
  }
  /* Consolidates with the step numbered faultAt failing; faultSteps names the steps met. */
  SnapshotError ConsolidateFailingAtFaultAt() {
    faultCount = 0;
    faultSteps.clear();
    snapshotConsolidateFault = FailNth;
    SnapshotError error =
        Snapshot_Consolidate(configPath_.c_str(), nullptr, nullptr, nullptr, nullptr);
    snapshotConsolidateFault = nullptr;
    return error;
  }
  /* The VM's one work item (NULL, with a failure, when it has none or several). */
  SnapshotConsolidateWorkItem *SingleItem() {
    SnapshotConsolidateWorkItem *item = nullptr;
    EXPECT_EQ(Snapshot_ConsolidateWorkItemGet(configPath_.c_str(), nullptr, nullptr, &item).kind,
              SNAPSHOT_ERROR_SUCCESS);
    EXPECT_NE(item, nullptr);
    return item;
  }

  /* What every snapshot and the current state read, by uid (0: the current state). */
  std::map<int, std::string> Reads() {
    std::map<int, std::string> reads;
    InfoPtr info = ReadBack();
    if (info == nullptr) {
      return reads;
    }
    reads[0] = ReadChain(info->currentState->disks.at(0).fileName);
    for (int uid : {1, 2}) {
      SnapshotNode *node = SnapshotTreeFindUID(info->root, uid);
      if (node != nullptr) {
        reads[uid] = ReadChain(node->disks.at(0).fileName);
      }
    }
    return reads;
  }

  std::string configPath_;
};

/*
 * Runs in disk trees made of nodes: each case a chain below the root, which nodes something
 * owns, and what the runs are.
 */
struct RangeCase {
  const char *name;
  std::vector<int> owned; /* chain positions (0 the base) with an owner */
  int branchAt;           /* a second child at this position, -1 none */
  int notDeletable;       /* -1 none */
  int clonesAt;           /* the owner of this position has linked clones, -1 none */
  int cacheAt;            /* a cache file, -1 none */
  std::vector<std::pair<int, int>> ranges; /* {from, to} */
};

TEST(SnapshotConsolidateRanges, RunsEndAtReferencedBranchingAndProtectedDisks) {
  const std::vector<RangeCase> cases = {
      {"all owned", {0, 1, 2, 3}, -1, -1, -1, -1, {}},
      {"one run", {0, 3}, -1, -1, -1, -1, {{3, 1}}},
      {"two runs", {0, 2, 4}, -1, -1, -1, -1, {{2, 1}, {4, 3}}},
      {"branch stops", {0, 4}, 2, -1, -1, -1, {{2, 1}, {4, 3}}},
      {"not deletable", {0, 4}, -1, 2, -1, -1, {{4, 3}}},
      {"linked clones", {0, 4}, -1, -1, 4, -1, {{3, 1}}},
      {"cache file", {0, 4}, -1, -1, -1, 2, {{2, 1}, {4, 3}}},
      {"unowned base", {4}, -1, -1, -1, -1, {{4, 0}}},
  };
  for (const RangeCase &test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::unique_ptr<SnapshotDiskNode>> nodes;
    std::vector<std::unique_ptr<SnapshotNode>> owners;
    SnapshotDiskNode root;
    SnapshotDiskNode *parent = &root;
    std::vector<SnapshotDiskNode *> chain;
    for (int position = 0; position < 5; position++) {
      nodes.push_back(std::make_unique<SnapshotDiskNode>());
      SnapshotDiskNode *node = nodes.back().get();
      node->fileName = "d" + std::to_string(position);
      node->parent = parent;
      parent->firstChild = node;
      if (std::find(test.owned.begin(), test.owned.end(), position) != test.owned.end()) {
        owners.push_back(std::make_unique<SnapshotNode>());
        node->owner = owners.back().get();
        if (position == test.clonesAt) {
          node->owner->clones = {"clone.zox"};
        }
      }
      node->deletable = position == test.notDeletable ? 0 : 1;
      node->cacheFile = position == test.cacheAt ? 1 : 0;
      chain.push_back(node);
      parent = node;
    }
    SnapshotDiskNode sibling;
    if (test.branchAt >= 0) {
      sibling.fileName = "other";
      sibling.parent = chain[test.branchAt];
      chain[test.branchAt]->firstChild->nextSibling = &sibling;
    }
    std::vector<SnapshotConsolidateRange> ranges;
    ASSERT_EQ(SnapshotConsolidateFillArray(nullptr, &root, nullptr, &ranges).kind,
              SNAPSHOT_ERROR_SUCCESS);
    std::vector<std::pair<int, int>> found;
    for (const SnapshotConsolidateRange &range : ranges) {
      auto position = [&](SnapshotDiskNode *node) {
        return static_cast<int>(std::find(chain.begin(), chain.end(), node) - chain.begin());
      };
      found.emplace_back(position(range.from), position(range.to));
    }
    EXPECT_EQ(found, test.ranges);
  }
}

TEST(SnapshotConsolidateRanges, SplitAtANativeSnapshot) {
  /* chain n0 <- n1 <- n2 <- n3; the run is {from n3, to n0}. */
  struct Case {
    const char *name;
    int native;
    bool hasRedo;
    std::pair<int, int> redo;
    bool hasNative;
    std::pair<int, int> nativePart;
  };
  const std::vector<Case> cases = {
      {"none", -1, true, {3, 0}, false, {}},
      {"from native", 3, false, {}, true, {3, 0}},
      {"middle native", 1, true, {3, 1}, true, {1, 0}},
      {"to native", 0, true, {3, 0}, false, {}},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    SnapshotDiskNode nodes[4];
    for (int index = 1; index < 4; index++) {
      nodes[index].parent = &nodes[index - 1];
    }
    if (test.native >= 0) {
      nodes[test.native].native = 1;
    }
    SnapshotConsolidateRange redo{}, native{};
    bool hasRedo = false, hasNative = false;
    SnapshotConsolidateSplitRange({&nodes[3], &nodes[0]}, &redo, &hasRedo, &native, &hasNative);
    EXPECT_EQ(hasRedo, test.hasRedo);
    EXPECT_EQ(hasNative, test.hasNative);
    if (hasRedo) {
      EXPECT_EQ(
          std::make_pair(static_cast<int>(redo.from - nodes), static_cast<int>(redo.to - nodes)),
          test.redo);
    }
    if (hasNative) {
      EXPECT_EQ(std::make_pair(static_cast<int>(native.from - nodes),
                               static_cast<int>(native.to - nodes)),
                test.nativePart);
    }
  }
}

TEST(SnapshotConsolidateRanges, ChargingANeedUsesTheFreedBytesFirst) {
  std::vector<SnapshotConsolidateInfo> estimate = {{"fs1", 0, 4}, {"fs2", 1, 20}};
  SnapshotConsolidateCharge(&estimate, "fs1", 10);
  SnapshotConsolidateCharge(&estimate, "fs2", 5);
  SnapshotConsolidateCharge(&estimate, "fs3", 7);
  ASSERT_EQ(estimate.size(), 3u);
  EXPECT_EQ(estimate[0].bytesRequired, 6u);
  EXPECT_EQ(estimate[0].bytesFreed, 0u);
  EXPECT_EQ(estimate[1].bytesRequired, 1u);
  EXPECT_EQ(estimate[1].bytesFreed, 15u);
  EXPECT_EQ(estimate[2].fileSystemID, "fs3");
  EXPECT_EQ(estimate[2].bytesRequired, 7u);
  EXPECT_EQ(estimate[2].bytesFreed, 0u);
}

TEST_F(SnapshotConsolidateTest, WorkItemsOnlineWithOffsets) {
  WriteTwoRuns();
  EXPECT_EQ(Snapshot_NumConsolidateWorkItems(configPath_.c_str(), nullptr, nullptr), 2);
  SnapshotConsolidateWorkItemArray *raw = nullptr;
  ASSERT_EQ(Snapshot_ConsolidateWorkItemArrayGet(configPath_.c_str(), nullptr, nullptr, &raw).kind,
            SNAPSHOT_ERROR_SUCCESS);
  ItemsPtr items(raw);
  ASSERT_EQ(items->size(), 2u);
  /* Both runs lie under the running disk: {d2, d1} two disks below it, {cur, d3} at it. */
  const SnapshotConsolidateWorkItem &deep = *items->at(0);
  EXPECT_EQ(deep.configPath, configPath_);
  EXPECT_EQ(deep.diskPaths, (std::vector<std::string>{In("cur.plax"), In("d3.plax"), In("d2.plax"),
                                                      In("d1.plax")}));
  EXPECT_EQ(deep.linkCount, 2u);
  EXPECT_EQ(deep.online, 1);
  EXPECT_EQ(deep.linkOffset, 2u);
  EXPECT_EQ(deep.deviceName, "scsi0:0");
  EXPECT_EQ(deep.native, 0);
  const SnapshotConsolidateWorkItem &top = *items->at(1);
  EXPECT_EQ(top.diskPaths, (std::vector<std::string>{In("cur.plax"), In("d3.plax")}));
  EXPECT_EQ(top.online, 1);
  EXPECT_EQ(top.linkOffset, 0u);
  EXPECT_EQ(top.linkCount, 2u);

  SnapshotConsolidateWorkItem *item = nullptr;
  EXPECT_EQ(Snapshot_ConsolidateWorkItemGet(configPath_.c_str(), nullptr, nullptr, &item).kind,
            SNAPSHOT_ERROR_INVAL);
  EXPECT_EQ(item, nullptr);

  snapshotUncommittedUID = 7;
  EXPECT_EQ(Snapshot_NumConsolidateWorkItems(configPath_.c_str(), nullptr, nullptr), -1);
  raw = nullptr;
  EXPECT_EQ(Snapshot_ConsolidateWorkItemArrayGet(configPath_.c_str(), nullptr, nullptr, &raw).kind,
            SNAPSHOT_ERROR_UNCOMMITTED);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(Snapshot_Consolidate(configPath_.c_str(), nullptr, nullptr, nullptr, nullptr).kind,
            SNAPSHOT_ERROR_UNCOMMITTED);
}

TEST_F(SnapshotConsolidateTest, OfflineItemOfASideBranch) {
  /* base (1) <- d1 <- d2 (2), and base <- cur: the run {d2, d1} is off the running chain. */
  WriteShortRun(false);
  std::string d1 = In("d1.plax"), d2 = In("d2.plax");
  SnapshotConsolidateWorkItem *item = SingleItem();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->diskPaths, (std::vector<std::string>{d2, d1}));
  EXPECT_EQ(item->online, 0);
  EXPECT_EQ(item->linkOffset, 0u);
  EXPECT_EQ(item->linkCount, 2u);
  EXPECT_EQ(item->deviceName, "");
  /* A handle belongs to online items only. */
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(
      DivuVov_IsSuccess(DivuVov_Open(d2.c_str(), OPEN_PARENT | OPEN_RDONLY, nullptr, &handle)));
  std::vector<SnapshotConsolidateInfo> estimate;
  EXPECT_EQ(Snapshot_EstimateWorkItemConsolidate(item, handle, &estimate).kind,
            SNAPSHOT_ERROR_INVAL);
  DivuVov_Close(handle);
  EXPECT_EQ(Snapshot_EstimateWorkItemConsolidate(item, nullptr, &estimate).kind,
            SNAPSHOT_ERROR_SUCCESS);
  ASSERT_EQ(estimate.size(), 1u);
  EXPECT_GT(estimate[0].bytesFreed, 0u);
  Snapshot_FreeConsolidateWorkItem(item);
}

TEST_F(SnapshotConsolidateTest, OnlineItemCountsTheDisksAboveTheRun) {
  /* base (1) <- d1 <- d2 (2) <- cur: the run {d2, d1} lies one disk below the running one. */
  WriteShortRun(true);
  std::string d1 = In("d1.plax"), d2 = In("d2.plax");
  SnapshotConsolidateWorkItem *item = SingleItem();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->diskPaths, (std::vector<std::string>{In("cur.plax"), d2, d1}));
  EXPECT_EQ(item->online, 1);
  EXPECT_EQ(item->linkOffset, 1u);
  EXPECT_EQ(item->linkCount, 2u);
  EXPECT_EQ(item->deviceName, "scsi0:0");

  /* Another process combines the run on the running chain, then the repair follows. */
  std::string before = ReadChain(In("cur.plax"));
  DiskHandle *chain = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(
      DivuVov_Open(In("cur.plax").c_str(), OPEN_PARENT | OPEN_PARENTS_WRITABLE, nullptr, &chain)));
  std::vector<SnapshotConsolidateInfo> estimate;
  EXPECT_EQ(Snapshot_EstimateWorkItemConsolidate(item, chain, &estimate).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(estimate.size(), 1u);
  EXPECT_TRUE(DivuVov_IsSuccess(
      DivuVov_Combine(chain, item->linkOffset, item->linkCount, nullptr, nullptr)));
  DivuVov_Close(chain);
  ASSERT_EQ(Snapshot_ConsolidateWorkItemDone(item, nullptr).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_FALSE(Exists(d2));
  EXPECT_EQ(ParentHint(In("cur.plax")), "d1.plax");
  EXPECT_EQ(ReadChain(In("cur.plax")), before);
  InfoPtr info = ReadBack();
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 2)->disks.at(0).fileName, d1);
  EXPECT_TRUE(info->needConsolidate); /* the mark waits for the online finish */
  EXPECT_EQ(Snapshot_NumConsolidateWorkItems(configPath_.c_str(), nullptr, nullptr), 0);
  /* Done twice: the run's disks are no longer in the tree. */
  EXPECT_EQ(Snapshot_ConsolidateWorkItemDone(item, nullptr).kind, SNAPSHOT_ERROR_NOTFOUND);
  Snapshot_FreeConsolidateWorkItem(item);
  ASSERT_EQ(Snapshot_OnlineConsolidateDone(configPath_.c_str(), nullptr, nullptr).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_FALSE(ReadBack()->needConsolidate);
}

TEST_F(SnapshotConsolidateTest, NothingToDoWhenEveryDiskIsNamed) {
  std::string base = Base("base.plax");
  Child(base, "cur.plax");
  WriteVm("cur.plax", With({{"snapshot.numSnapshots", "1"}, {"snapshot.current", "1"}},
                           SnapshotWithDisk(0, 1, 0, "base.plax")));
  EXPECT_EQ(Snapshot_NumConsolidateWorkItems(configPath_.c_str(), nullptr, nullptr), 0);
  SnapshotConsolidateWorkItem *item = nullptr;
  EXPECT_EQ(Snapshot_ConsolidateWorkItemGet(configPath_.c_str(), nullptr, nullptr, &item).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(item, nullptr);
  std::vector<SnapshotConsolidateInfo> estimate;
  EXPECT_EQ(
      Snapshot_SpaceNeededForConsolidate(configPath_.c_str(), nullptr, nullptr, &estimate).kind,
      SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(estimate.empty());
}

/* A linked clone's disks hang on its source VM's: those are never combined into or deleted. */
TEST_F(SnapshotConsolidateTest, ParentsInAnotherVmAreLeftAlone) {
  std::string source = dir_ / "source";
  std::filesystem::create_directories(source);
  std::string base = source + "/base.plax";
  ASSERT_TRUE(
      DivuVov_IsSuccess(TestCreateDisk(base, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kCapacity)));
  Fill(base, 0, 16, 'a');
  std::string a1 = source + "/a1.plax";
  ASSERT_TRUE(DivuVov_IsSuccess(TestCreateChild(base, a1)));
  Fill(a1, 8, 16, 'b');
  Fill(Child(a1, "cur.plax"), 4, 4, 'c');
  WriteVm("cur.plax", {});
  auto sourceListing = [&] {
    auto entries = dir_.Listing();
    std::erase_if(entries, [&](const auto &entry) { return entry.first.rfind(source, 0) != 0; });
    return entries;
  };
  auto sourceFiles = sourceListing();
  std::string before = ReadChain(In("cur.plax"));
  EXPECT_EQ(Snapshot_NumConsolidateWorkItems(configPath_.c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(Snapshot_Consolidate(configPath_.c_str(), nullptr, nullptr, nullptr, nullptr).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(sourceListing(), sourceFiles);
  EXPECT_EQ(ReadChain(In("cur.plax")), before);
}

TEST_F(SnapshotConsolidateTest, SpaceEstimatePerFileSystem) {
  WriteTwoRuns();
  std::vector<SnapshotConsolidateInfo> estimate;
  ASSERT_EQ(
      Snapshot_SpaceNeededForConsolidate(configPath_.c_str(), nullptr, nullptr, &estimate).kind,
      SNAPSHOT_ERROR_SUCCESS);
  ASSERT_EQ(estimate.size(), 1u);
  char *id = File_GetUniqueFileSystemID(vm_.c_str());
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(estimate[0].fileSystemID, id);
  free(id);
  /* The combines need room in d1 and d3 and give back d2 and cur. */
  uint64_t given =
      std::filesystem::file_size(In("d2.plax")) + std::filesystem::file_size(In("cur.plax"));
  EXPECT_GT(estimate[0].bytesRequired + given - estimate[0].bytesFreed, 0u);
  EXPECT_LE(estimate[0].bytesFreed, given);

  /* The items add up to the same. */
  SnapshotConsolidateWorkItemArray *raw = nullptr;
  ASSERT_EQ(Snapshot_ConsolidateWorkItemArrayGet(configPath_.c_str(), nullptr, nullptr, &raw).kind,
            SNAPSHOT_ERROR_SUCCESS);
  ItemsPtr items(raw);
  std::vector<SnapshotConsolidateInfo> byItems;
  for (const SnapshotConsolidateWorkItem *item : *items) {
    ASSERT_EQ(Snapshot_EstimateWorkItemConsolidate(item, nullptr, &byItems).kind,
              SNAPSHOT_ERROR_SUCCESS);
  }
  ASSERT_EQ(byItems.size(), 1u);
  EXPECT_EQ(byItems[0].bytesRequired, estimate[0].bytesRequired);
  EXPECT_EQ(byItems[0].bytesFreed, estimate[0].bytesFreed);

  /* The VM process may not estimate. */
  snapshotInVMProcess = true;
  EXPECT_EQ(
      Snapshot_SpaceNeededForConsolidate(configPath_.c_str(), nullptr, nullptr, &estimate).kind,
      SNAPSHOT_ERROR_INVAL);
  snapshotInVMProcess = false;
}

TEST_F(SnapshotConsolidateTest, ConsolidateCombinesRepairsAndDeletes) {
  WriteTwoRuns();
  WriteVmWithSnapshots("cur.plax", "d2.plax", 2,
                       {{"snapshot.needConsolidate", "TRUE"}, {"snapshot.helperUID", "99"}});
  std::map<int, std::string> before = Reads();
  ASSERT_EQ(before.size(), 3u);
  std::vector<int> percents;
  auto progress = [](void *data, int percent) {
    static_cast<std::vector<int> *>(data)->push_back(percent);
    return true;
  };
  ASSERT_EQ(Snapshot_Consolidate(configPath_.c_str(), nullptr, nullptr, progress, &percents).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_FALSE(Exists(In("d2.plax")));
  EXPECT_FALSE(Exists(In("cur.plax")));
  EXPECT_TRUE(Exists(In("d1.plax")));
  EXPECT_TRUE(Exists(In("d3.plax")));
  EXPECT_EQ(ParentHint(In("d3.plax")), "d1.plax");
  InfoPtr info = ReadBack();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 2)->disks.at(0).fileName, In("d1.plax"));
  EXPECT_EQ(info->currentState->disks.at(0).fileName, In("d3.plax"));
  EXPECT_FALSE(info->needConsolidate);
  EXPECT_EQ(info->helperUID, 0);
  EXPECT_EQ(Reads(), before);
  ASSERT_FALSE(percents.empty());
  EXPECT_LE(percents.back(), 100);
  for (size_t index = 1; index < percents.size(); index++) {
    EXPECT_GE(percents[index], percents[index - 1]);
  }
  EXPECT_EQ(Snapshot_NumConsolidateWorkItems(configPath_.c_str(), nullptr, nullptr), 0);
}

/* Every step that changes a file fails in turn: until the configuration naming the survivors is
 * written, no file goes and every snapshot reads as before; a later run finishes the job. */
TEST_F(SnapshotConsolidateTest, FailureAtEveryStepLeavesEverySnapshotReadable) {
  for (faultAt = 1;; faultAt++) {
    SCOPED_TRACE(faultAt);
    FreshVm();
    WriteTwoRuns();
    std::map<int, std::string> before = Reads();
    SnapshotError error = ConsolidateFailingAtFaultAt();
    EXPECT_EQ(Reads(), before);
    InfoPtr info = ReadBack();
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(Exists(info->currentState->disks.at(0).fileName));
    EXPECT_TRUE(Exists(SnapshotTreeFindUID(info->root, 2)->disks.at(0).fileName));
    if (faultAt > static_cast<int>(faultSteps.size())) {
      EXPECT_FALSE(SnapshotFailed(error));
      break;
    }
    std::string step = faultSteps[faultAt - 1];
    SCOPED_TRACE(step);
    if (step != "delete") {
      EXPECT_TRUE(SnapshotFailed(error));
    }
    /* The run the failure hit keeps all its files. */
    if (faultAt <= 3) {
      EXPECT_TRUE(Exists(In("d2.plax")));
      EXPECT_EQ(ParentHint(In("d3.plax")), "d2.plax");
    }
    ASSERT_EQ(Snapshot_Consolidate(configPath_.c_str(), nullptr, nullptr, nullptr, nullptr).kind,
              SNAPSHOT_ERROR_SUCCESS);
    EXPECT_EQ(Reads(), before);
  }
  EXPECT_GE(faultAt, 7); /* combine, reparent, write, delete: twice */
}

/* A combine whose writes fail part-way (the file-size limit) or that is cancelled fails, and
 * everything reads as before. */
/* Consolidates with files limited to limit bytes (writes beyond fail, SIGXFSZ ignored). */
SnapshotError ConsolidateWithSizeLimit(const std::string &configPath, rlim_t limit) {
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  limited.rlim_cur = limit;
  setrlimit(RLIMIT_FSIZE, &limited);
  SnapshotError error =
      Snapshot_Consolidate(configPath.c_str(), nullptr, nullptr, nullptr, nullptr);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  return error;
}

/* A combine whose writes fail part-way or that is cancelled, and a snapshot database whose
 * write fails part-way after the combine: each fails, keeps the run's files, and everything
 * reads as before; a later run completes. */
TEST_F(SnapshotConsolidateTest, WritesStoppedPartWayKeepTheChains) {
  for (const char *stop : {"combine write", "cancel", "database write"}) {
    SCOPED_TRACE(stop);
    FreshVm();
    std::string stopText = stop;
    Keys padding;
    if (stopText == "database write") {
      /* A database larger than any disk of the VM: only its write meets the limit. */
      padding.emplace_back("snapshot0.description", std::string(3 * 1024 * 1024, 'p'));
    }
    WriteTwoRuns(padding);
    Fill(In("d2.plax"), 400, 1500, 'x');
    std::map<int, std::string> before = Reads();
    SnapshotError error;
    if (stopText == "cancel") {
      auto stopAt20 = [](void *, int percent) { return percent < 20; };
      error = Snapshot_Consolidate(configPath_.c_str(), nullptr, nullptr, stopAt20, nullptr);
      EXPECT_EQ(error.kind, SNAPSHOT_ERROR_DIVUVOV);
      EXPECT_EQ(error.subCode & 0xFF, static_cast<uint32_t>(DIVUVOV_CANCELLED));
    } else if (stopText == "combine write") {
      error = ConsolidateWithSizeLimit(configPath_,
                                       std::filesystem::file_size(In("d1.plax")) + 64 * 1024);
    } else {
      error = ConsolidateWithSizeLimit(configPath_, 2 * 1024 * 1024);
      EXPECT_EQ(ParentHint(In("d3.plax")), "d2.plax"); /* the re-pointed child went back */
    }
    EXPECT_TRUE(SnapshotFailed(error));
    EXPECT_TRUE(Exists(In("d2.plax")));
    EXPECT_EQ(Reads(), before);
    ASSERT_EQ(Snapshot_Consolidate(configPath_.c_str(), nullptr, nullptr, nullptr, nullptr).kind,
              SNAPSHOT_ERROR_SUCCESS);
    EXPECT_FALSE(Exists(In("d2.plax")));
    EXPECT_EQ(Reads(), before);
  }
}

TEST_F(SnapshotConsolidateTest, TwoPhaseDeleteListsThenDeletes) {
  WriteTwoRuns();
  std::map<int, std::string> before = Reads();
  SnapshotFileList *list = nullptr;
  ASSERT_EQ(
      SnapshotDeleteUnusedDisks(configPath_.c_str(), nullptr, nullptr, nullptr, nullptr, &list)
          .kind,
      SNAPSHOT_ERROR_SUCCESS);
  std::vector<std::string> listed;
  for (SnapshotFileList *item = list; item != nullptr; item = item->next) {
    listed.emplace_back(item->string);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{In("cur.plax"), In("d2.plax")}));
  /* Between the phases: nothing gone, the VM reads as before from the survivors. */
  EXPECT_TRUE(Exists(In("d2.plax")));
  EXPECT_TRUE(Exists(In("cur.plax")));
  EXPECT_EQ(Reads(), before);
  EXPECT_FALSE(ReadBack()->needConsolidate);

  /* A list naming a disk still in use deletes nothing. */
  SnapshotFileList *wrong = nullptr;
  SnapshotFileListPush(&wrong, In("d2.plax").c_str());
  SnapshotFileListPush(&wrong, In("d1.plax").c_str());
  EXPECT_EQ(
      SnapshotDeleteUnusedDisks(configPath_.c_str(), nullptr, nullptr, nullptr, nullptr, &wrong)
          .kind,
      SNAPSHOT_ERROR_INCONSISTENT);
  Snapshot_FreeStringList(wrong);
  EXPECT_TRUE(Exists(In("d2.plax")));

  /* A listed file that cannot be deleted fails the second phase, the others still go. */
  SnapshotFileListPush(&list, In("missing.plax").c_str());
  EXPECT_EQ(
      SnapshotDeleteUnusedDisks(configPath_.c_str(), nullptr, nullptr, nullptr, nullptr, &list)
          .kind,
      SNAPSHOT_ERROR_DIVUVOV);
  Snapshot_FreeStringList(list);
  EXPECT_FALSE(Exists(In("d2.plax")));
  EXPECT_FALSE(Exists(In("cur.plax")));
  EXPECT_EQ(Reads(), before);
}

/*
 * Native snapshots of the cluster file system: whole disks of their own whose native parent hint
 * names the disk they were taken of. Three VMs, each with snapshot 1 on base and the VM running
 * on cur, a child of base:
 *   redo: base <- r1 <- n (2): n takes r1's place and name, r1 goes, nothing is combined;
 *   native: base <- t (native) <- n (2): the same, n's native parent becomes base;
 *   middle: base <- r1 <- n (native) <- d (2): d is combined into n first, then n takes r1's
 *   place and name.
 */
struct NativeCase {
  const char *name;
  std::vector<std::pair<uint8_t, std::vector<std::string>>> items; /* native flag, paths */
  std::string survivor;   /* the file snapshot 2 names afterwards */
  std::string nativeHint; /* of the survivor afterwards */
  std::vector<std::string> gone;
};

const std::vector<NativeCase> kNativeCases = {
    {"redo", {{1, {"n.plax", "r1.plax"}}}, "r1.plax", "<none>", {"n.plax"}},
    {"native", {{1, {"n.plax", "t.plax"}}}, "t.plax", "base.plax", {"n.plax"}},
    {"middle",
     {{1, {"n.plax", "r1.plax"}}, {0, {"d.plax", "n.plax"}}},
     "r1.plax",
     "<none>",
     {"n.plax", "d.plax"}},
};

class SnapshotConsolidateNativeTest : public SnapshotConsolidateTest {
 protected:
  /* A whole disk of its own, filled with value, that is a native snapshot of parent. */
  std::string Native(const std::string &name, const std::string &parent, char value) {
    std::string path = Base(name);
    Fill(path, 0, 40, value);
    DiskHandle *handle = nullptr;
    EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Open(path.c_str(), 0, nullptr, &handle)));
    EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_DBSet(handle, "nativeParentHint", parent.c_str())));
    EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_DBSet(handle, "nativeParentCID", "12345678")));
    DivuVov_Close(handle);
    return path;
  }
  void WriteNativeVm(const std::string &variant) {
    std::string base = Base("base.plax");
    Fill(base, 0, 16, 'a');
    Child(base, "cur.plax");
    if (variant == "native") {
      Native("t.plax", "base.plax", 't');
      Native("n.plax", "t.plax", 'n');
      WriteVmWithSnapshots("cur.plax", "n.plax", 1);
      return;
    }
    Fill(Child(base, "r1.plax"), 8, 16, 'b');
    std::string n = Native("n.plax", "r1.plax", 'n');
    if (variant == "middle") {
      Fill(Child(n, "d.plax"), 30, 20, 'd');
    }
    WriteVmWithSnapshots("cur.plax", variant == "middle" ? "d.plax" : "n.plax", 1);
  }
  std::string Snapshot2Disk() {
    InfoPtr info = ReadBack();
    return info == nullptr ? "" : SnapshotTreeFindUID(info->root, 2)->disks.at(0).fileName;
  }
};

TEST_F(SnapshotConsolidateNativeTest, NativeSnapshotTakesTheRunsPlaceAndName) {
  for (const NativeCase &test : kNativeCases) {
    SCOPED_TRACE(test.name);
    FreshVm();
    WriteNativeVm(test.name);
    SnapshotConsolidateWorkItemArray *raw = nullptr;
    ASSERT_EQ(
        Snapshot_ConsolidateWorkItemArrayGet(configPath_.c_str(), nullptr, nullptr, &raw).kind,
        SNAPSHOT_ERROR_SUCCESS);
    ItemsPtr items(raw);
    ASSERT_EQ(items->size(), test.items.size());
    for (size_t index = 0; index < items->size(); index++) {
      EXPECT_EQ(items->at(index)->native, test.items[index].first);
      std::vector<std::string> paths;
      for (const std::string &name : test.items[index].second) {
        paths.push_back(In(name));
      }
      EXPECT_EQ(items->at(index)->diskPaths, paths);
      /* A native item combines nothing: it needs no space. */
      std::vector<SnapshotConsolidateInfo> estimate;
      EXPECT_EQ(Snapshot_EstimateWorkItemConsolidate(items->at(index), nullptr, &estimate).kind,
                SNAPSHOT_ERROR_SUCCESS);
      ASSERT_EQ(estimate.size(), 1u);
      if (items->at(index)->native) {
        EXPECT_EQ(estimate[0].bytesRequired, 0u);
        EXPECT_EQ(estimate[0].bytesFreed, 0u);
      }
    }

    std::string data = ReadChain(Snapshot2Disk());
    ASSERT_EQ(Snapshot_Consolidate(configPath_.c_str(), nullptr, nullptr, nullptr, nullptr).kind,
              SNAPSHOT_ERROR_SUCCESS);
    EXPECT_EQ(Snapshot2Disk(), In(test.survivor));
    EXPECT_EQ(ReadChain(In(test.survivor)), data);
    EXPECT_EQ(NativeParentHint(In(test.survivor)), test.nativeHint);
    for (const std::string &gone : test.gone) {
      EXPECT_FALSE(Exists(In(gone))) << gone;
    }
    EXPECT_EQ(Snapshot_NumConsolidateWorkItems(configPath_.c_str(), nullptr, nullptr), 0);
  }
}

TEST_F(SnapshotConsolidateNativeTest, FailuresKeepTheNativeSnapshotReadable) {
  for (const NativeCase &test : kNativeCases) {
    SCOPED_TRACE(test.name);
    for (faultAt = 1;; faultAt++) {
      SCOPED_TRACE(faultAt);
      FreshVm();
      WriteNativeVm(test.name);
      std::string data = ReadChain(Snapshot2Disk());
      auto files = dir_.Listing();
      SnapshotError error = ConsolidateFailingAtFaultAt();
      std::string named = Snapshot2Disk();
      EXPECT_EQ(ReadChain(named), data) << named;
      if (faultAt > static_cast<int>(faultSteps.size())) {
        EXPECT_FALSE(SnapshotFailed(error));
        break;
      }
      /* The configuration is written before any file of the run goes: when that first write
       * fails, every file is still there. */
      if (faultSteps[faultAt - 1] == "write" &&
          std::count(faultSteps.begin(), faultSteps.begin() + faultAt, "write") == 1) {
        for (const auto &entry : files) {
          EXPECT_TRUE(Exists(entry.first)) << entry.first;
        }
      }
    }
    EXPECT_GE(faultAt, 5); /* reparent, write, delete, rename, write */
  }
}

}  // namespace
