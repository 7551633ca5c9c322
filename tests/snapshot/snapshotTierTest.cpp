/*
 * Uncommitted snapshots (rollback and clean-up through the mirror database, the refusals while
 * one is pending), tier membership and trimming, and the rolling-tier records, over fixture VMs
 * read back through the library's own reader.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "snapshotInt.h"
#include "snapshotTestSupport.h"

namespace {

// Each fixture test writes a small VM as text, calls a snapshot function on its configuration path
// and then checks what is on disk, mostly by reading the files back. Tier records live in the
// configuration vm.zox, snapshots and their tier memberships in the database vm.quen, and a
// pending snapshot in the mirror vm.quen.usd. WriteVm sets the path that the other fixture helpers
// use, so it has to run before them. The process-wide snapshotUncommittedUID decides whether
// changes are allowed; tests set it by hand and the fixture clears it afterwards. The last test
// needs no files and works on a tree built in memory.
struct InfoDeleter {
  void operator()(SnapshotConfigInfo *info) const { SnapshotConfigInfoFree(info); }
};
using InfoPtr = std::unique_ptr<SnapshotConfigInfo, InfoDeleter>;

bool Exists(const std::string &path) {
  return std::filesystem::exists(path);
}

// The index is the record's place in the configuration and uid is its identity, and the two need
// not agree. Tier(1, 5, 60, 5, 2, 20, 50) writes rollingTier1 with uid 5, maximum 5, base tier 2
// at base interval 20, and 50 elapsed since its last snapshot.
Keys Tier(int index, int uid, int interval, int maximum, int baseTier = 0, int baseTierInterval = 0,
          int timeSinceLast = 0) {
  std::string prefix = "rollingTier" + std::to_string(index) + ".";
  return {{prefix + "uid", std::to_string(uid)},
          {prefix + "interval", std::to_string(interval)},
          {prefix + "maximum", std::to_string(maximum)},
          {prefix + "baseTier", std::to_string(baseTier)},
          {prefix + "baseTierInterval", std::to_string(baseTierInterval)},
          {prefix + "timeSincelast", std::to_string(timeSinceLast)},
          {prefix + "displayName", "tier" + std::to_string(uid)}};
}

/* A top-level snapshot with a state file, a create time and its tiers. */
Keys Snap(int number, int uid, int time, const std::vector<int> &tiers,
          const std::string &name = "") {
  // As in Tier, number is the position among the keys and uid the identity. No disk keys are
  // written, so tests need to supply only the state files.
  std::string prefix = "snapshot" + std::to_string(number) + ".";
  Keys keys = {{prefix + "uid", std::to_string(uid)},
               {prefix + "parent", "0"},
               {prefix + "filename", "vm-Snapshot" + std::to_string(uid) + ".tavo"},
               {prefix + "createTimeLow", std::to_string(time)},
               {prefix + "displayName", name.empty() ? "snap" + std::to_string(uid) : name},
               {prefix + "numTiers", std::to_string(tiers.size())}};
  // The membership keys are numbered from 0 and must agree with the numTiers value above: {1, 2}
  // gives numTiers 2, tiers0 = 1 and tiers1 = 2.
  for (size_t index = 0; index < tiers.size(); index++) {
    keys.emplace_back(prefix + "tiers" + std::to_string(index), std::to_string(tiers[index]));
  }
  return keys;
}

// Maps each regular file directly in the directory to its bytes. Comparing two such maps reveals a
// changed, added or removed file, but not a rewrite with identical contents, since times are not
// recorded.
std::map<std::string, std::string> Files(const std::string &path) {
  std::map<std::string, std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(path)) {
    if (entry.is_regular_file()) {
      files[entry.path().string()] = FileBytes(entry.path().string());
    }
  }
  return files;
}

class SnapshotTierTest : public ::testing::Test {
 protected:
  // The uid is a global that outlives the fixture. Clearing it here also covers a test that leaves
  // early through a failed ASSERT, which would otherwise make changes in later tests come back as
  // uncommitted.
  void TearDown() override { snapshotUncommittedUID = 0; }

  /* The tier count is taken from the tiers given. */
  void WriteVm(const Keys &config, const Keys &database) {
    // One tier is counted per key of the form rollingTier<index>.uid, so the count written below
    // cannot drift from the records given. Other tier keys, such as .interval, add 0.
    int tiers = 0;
    for (const auto &entry : config) {
      tiers += entry.first.starts_with("rollingTier") && entry.first.ends_with(".uid") ? 1 : 0;
    }
    Keys head = {{"config.version", "8"}, {"snapshot.numRollingTiers", std::to_string(tiers)}};
    configPath_ = dir_.WriteKeys("vm.zox", With(head, config));
    dir_.WriteKeys("vm.quen", database);
  }
  InfoPtr Read() {
    // EXPECT is used because gtest's ASSERT macros only work in functions returning void. After a
    // failed read the test goes on with whatever pointer was left here.
    SnapshotConfigInfo *info = nullptr;
    EXPECT_EQ(
        SnapshotConfigInfoRead(configPath_.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_NONE, &info)
            .kind,
        SNAPSHOT_ERROR_SUCCESS);
    return InfoPtr(info);
  }
  std::vector<SnapshotRollingTier> List() {
    SnapshotRollingTier *tiers = nullptr;
    int count = -1;
    EXPECT_EQ(Snapshot_ListRollingTiers(configPath_.c_str(), nullptr, nullptr, &tiers, &count).kind,
              SNAPSHOT_ERROR_SUCCESS);
    // The records are copied out before the library's array is released, so the returned list
    // stays usable afterwards.
    std::vector<SnapshotRollingTier> list(tiers, tiers + count);
    Snapshot_FreeRollingTiers(tiers);
    return list;
  }
  // Reads the files anew on each call, so it shows what was stored and not what some earlier tree
  // held. A missing snapshot gives {-1}, which keeps it apart from a snapshot that exists but is
  // in no tier, which gives {}.
  std::vector<int32_t> TiersOf(int32_t uid) {
    InfoPtr info = Read();
    SnapshotNode *node = SnapshotTreeFindUID(info->root, uid);
    return node == nullptr ? std::vector<int32_t>{-1} : node->tierUids;
  }
  SnapshotError AddTier(uint32_t interval, int32_t *uid, int32_t baseTier = 0,
                        uint32_t baseTierInterval = 0) {
    // The fixed arguments are maximum 4, clientFlags 9, recording on, replaying off and live on;
    // AddTakesTheSmallestFreeUid expects exactly these values back.
    return Snapshot_AddRollingTier(configPath_.c_str(), nullptr, nullptr, "new", "text", interval,
                                   baseTier, baseTierInterval, 4, 9, true, false, true, uid);
  }

  /* Snapshot 1 is committed; snapshot 2 was taken uncommitted and lives in the mirror only. */
  void WriteUncommitted() {
    // Both state files exist from the start, so a test can tell which of them a rollback or
    // clean-up removed.
    for (int uid : {1, 2}) {
      WriteFile(dir_ / ("vm-Snapshot" + std::to_string(uid) + ".tavo"), "state");
    }
    // The main database holds one snapshot but already names uid 2 as uncommitted and as the last
    // uid given out. Rollback is expected to reset the uncommitted entry, while clean-up is
    // expected to leave it.
    Keys committed = {{"snapshot.numSnapshots", "1"},
                      {"snapshot.current", "1"},
                      {"snapshot.lastUID", "2"},
                      {"snapshot.uncommittedUID", "2"}};
    WriteVm({}, With(committed, Snap(0, 1, 1, {})));
    Keys mirror = {{"snapshot.numSnapshots", "2"},
                   {"snapshot.current", "2"},
                   {"snapshot.lastUID", "2"},
                   {"snapshot.uncommittedUID", "2"}};
    mirror = With(With(mirror, Snap(0, 1, 1, {})), Snap(1, 2, 2, {}));
    // Snap makes every snapshot top-level, but snapshot 2 belongs under snapshot 1. The right
    // parent is appended and the pair with value 0 is erased, leaving one snapshot1.parent key.
    // The erase matches name and value together, so snapshot0.parent keeps its 0.
    mirror.emplace_back("snapshot1.parent", "1");
    std::erase(mirror, Keys::value_type{"snapshot1.parent", "0"});
    dir_.WriteKeys("vm.quen.usd", mirror);
  }

  VmDirectory dir_;
  std::string configPath_;
};

// The plain case: the uid passed, the process-wide uid and the mirror's uid are all 2. The mirror
// and the state file of snapshot 2 go, the database's uncommitted entry becomes 0, and the
// committed snapshot 1 keeps both its node and its file.
TEST_F(SnapshotTierTest, RollbackDropsTheMirrorSnapshotAndTheRecordedUid) {
  WriteUncommitted();
  snapshotUncommittedUID = 2;
  ASSERT_EQ(Snapshot_RollbackSnapshot(configPath_.c_str(), nullptr, nullptr, 2).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(snapshotUncommittedUID, 0);
  EXPECT_FALSE(Exists(dir_ / "vm.quen.usd"));
  EXPECT_FALSE(Exists(dir_ / "vm-Snapshot2.tavo"));
  EXPECT_TRUE(Exists(dir_ / "vm-Snapshot1.tavo"));
  InfoPtr info = Read();
  EXPECT_EQ(info->uncommittedUID, 0);
  EXPECT_NE(SnapshotTreeFindUID(info->root, 1), nullptr);
}

// The uid 3 agrees with the process-wide value but not with the 2 in the mirror. The call still
// succeeds, removes the mirror and the file of snapshot 2 and clears the global. What is kept is
// the uid in the main database, which still reads 2.
TEST_F(SnapshotTierTest, RollbackWithAnotherUidWarnsAndKeepsTheRecordedUid) {
  WriteUncommitted();
  snapshotUncommittedUID = 3;
  // The capture has to be in place before the call whose warning it should see.
  LogCapture log;
  EXPECT_EQ(Snapshot_RollbackSnapshot(configPath_.c_str(), nullptr, nullptr, 3).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(log.Saw("uncommitted id mismatch"));
  EXPECT_EQ(snapshotUncommittedUID, 0);
  EXPECT_FALSE(Exists(dir_ / "vm.quen.usd"));
  EXPECT_FALSE(Exists(dir_ / "vm-Snapshot2.tavo"));
  EXPECT_EQ(Read()->uncommittedUID, 2);
}

// Two ways to be refused although a mirror is waiting on disk: first the process-wide uid is still
// 0, so nothing counts as pending for uid 2; then it is 2 but the uid passed is 0. Neither attempt
// may alter a file.
TEST_F(SnapshotTierTest, RollbackWithoutPendingSnapshotIsRefused) {
  WriteUncommitted();
  auto before = Files(dir_.path());
  EXPECT_EQ(Snapshot_RollbackSnapshot(configPath_.c_str(), nullptr, nullptr, 2).kind,
            SNAPSHOT_ERROR_INVAL);
  snapshotUncommittedUID = 2;
  EXPECT_EQ(Snapshot_RollbackSnapshot(configPath_.c_str(), nullptr, nullptr, 0).kind,
            SNAPSHOT_ERROR_INVAL);
  EXPECT_EQ(Files(dir_.path()), before);
}

// Clean-up takes no uid and runs here with the process-wide one at 0, so it has to find the
// snapshot from the mirror itself. Unlike a rollback it leaves the main database byte for byte the
// same, the uncommitted uid 2 included.
TEST_F(SnapshotTierTest, CleanupRemovesALeftOverMirrorSnapshot) {
  WriteUncommitted();
  std::string database = FileBytes(dir_ / "vm.quen");
  SnapshotCleanupUncommitted(configPath_.c_str(), nullptr, nullptr);
  EXPECT_FALSE(Exists(dir_ / "vm.quen.usd"));
  EXPECT_FALSE(Exists(dir_ / "vm-Snapshot2.tavo"));
  EXPECT_TRUE(Exists(dir_ / "vm-Snapshot1.tavo"));
  EXPECT_EQ(FileBytes(dir_ / "vm.quen"), database);

  /* Without a mirror there is nothing to do and nothing is made. */
  auto before = Files(dir_.path());
  SnapshotCleanupUncommitted(configPath_.c_str(), nullptr, nullptr);
  EXPECT_EQ(Files(dir_.path()), before);
}

TEST_F(SnapshotTierTest, EveryChangeIsRefusedWhileASnapshotIsUncommitted) {
  WriteVm(Tier(0, 1, 60, 3),
          With({{"snapshot.numSnapshots", "1"}, {"snapshot.current", "1"}}, Snap(0, 1, 1, {1})));
  WriteFile(dir_ / "vm-Snapshot1.tavo", "state");
  auto before = Files(dir_.path());
  // No snapshot has uid 5; a nonzero value is enough to block changes. The arguments below name an
  // existing snapshot and tier where one is needed, so the refusals come from this value.
  snapshotUncommittedUID = 5;
  const char *path = configPath_.c_str();
  int32_t uid = 0;
  bool inNoTier = false;
  int deleted = -1;
  int32_t uids[] = {1};
  uint32_t times[] = {5};
  // The whole braced list is evaluated, left to right, before the loop body first runs. All the
  // calls have therefore been made by the time the first result is checked.
  for (SnapshotError error : {
           Snapshot_DeleteCurrentDisks(path, nullptr, nullptr, true),
           Snapshot_AddSnapshotToTier(path, nullptr, nullptr, 1, 1),
           Snapshot_RemoveSnapshotFromTier(path, nullptr, nullptr, 1, 1, &inNoTier),
           Snapshot_KillTier(path, nullptr, nullptr, 1),
           Snapshot_CleanUpTier(path, nullptr, nullptr, 1, true, &deleted),
           AddTier(60, &uid),
           Snapshot_UpdateRollingTier(path, nullptr, nullptr, 1, "a", "b", 30, 0, 0, 1, 0, false,
                                      false, false),
           Snapshot_RemoveRollingTier(path, nullptr, nullptr, 1),
           Snapshot_TimeStampTiers(path, nullptr, nullptr, uids, times, nullptr, 1),
           Snapshot_PushMRU(path, nullptr, nullptr, 1, 4),
           Snapshot_SetMRU(path, nullptr, nullptr, 1, uids),
       }) {
    EXPECT_EQ(error.kind, SNAPSHOT_ERROR_UNCOMMITTED);
  }
  // Started at -1, so 0 shows that the refused Snapshot_CleanUpTier still sets its output.
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(Files(dir_.path()), before);
  EXPECT_EQ(List().size(), 1u); /* reading is allowed */
}

// Tier 1 holds five snapshots, created at times 10 to 50, with a maximum of 3, so the two oldest
// must leave. Snapshot 1 is in no other tier and is deleted. Snapshot 2 is also in tier 2, so it
// only loses its membership of tier 1 and keeps its file. Hence the deleted count is 1, not 2.
TEST_F(SnapshotTierTest, CleanUpTrimsTheOldestAndKeepsSnapshotsOfOtherTiers) {
  Keys database = {{"snapshot.numSnapshots", "5"}, {"snapshot.current", "5"}};
  database = With(database, Snap(0, 1, 10, {1}, "one"));
  database = With(database, Snap(1, 2, 20, {1, 2}));
  for (int uid : {3, 4, 5}) {
    // Key numbers start at 0 and uids at 1: uid 3 becomes snapshot2 with create time 30.
    database = With(database, Snap(uid - 1, uid, uid * 10, {1}));
  }
  for (int uid = 1; uid <= 5; uid++) {
    WriteFile(dir_ / ("vm-Snapshot" + std::to_string(uid) + ".tavo"), "state");
  }
  WriteVm(With(Tier(0, 1, 60, 3), Tier(1, 2, 60, 0)), database);

  int deleted = -1;
  ASSERT_EQ(Snapshot_CleanUpTier(configPath_.c_str(), nullptr, nullptr, 1, true, &deleted).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(deleted, 1);
  EXPECT_FALSE(Exists(dir_ / "vm-Snapshot1.tavo"));
  EXPECT_TRUE(Exists(dir_ / "vm-Snapshot2.tavo"));
  EXPECT_EQ(TiersOf(1), std::vector<int32_t>{-1});
  EXPECT_EQ(TiersOf(2), std::vector<int32_t>{2});
  for (int uid : {3, 4, 5}) {
    EXPECT_EQ(TiersOf(uid), std::vector<int32_t>{1}) << uid;
  }
  /* The oldest left in the tier stands for what went before it. */
  EXPECT_EQ(SnapshotTreeFindUID(Read()->root, 3)->displayName, "one");
  EXPECT_TRUE(Read()->needConsolidate);

  /* A maximum of 0 keeps everything. */
  ASSERT_EQ(Snapshot_CleanUpTier(configPath_.c_str(), nullptr, nullptr, 2, true, &deleted).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(TiersOf(2), std::vector<int32_t>{2});
}

// Walks membership through its life on one VM: later steps build on what earlier ones stored, so
// their order matters. Snapshot 2 goes from no tier to {1, 2}, then to {2}, and keeps that when
// tier 1 is killed.
TEST_F(SnapshotTierTest, MembershipAddRemoveAndKill) {
  Keys database = {{"snapshot.numSnapshots", "2"}, {"snapshot.current", "2"}};
  database = With(With(database, Snap(0, 1, 10, {1})), Snap(1, 2, 20, {}));
  WriteVm(With(Tier(0, 1, 60, 3), Tier(1, 2, 60, 3)), database);
  const char *path = configPath_.c_str();

  EXPECT_EQ(Snapshot_AddSnapshotToTier(path, nullptr, nullptr, 2, 1).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(Snapshot_AddSnapshotToTier(path, nullptr, nullptr, 2, 2).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(TiersOf(2), (std::vector<int32_t>{1, 2}));
  // Refused in turn: a tier the snapshot is already in, a snapshot uid that does not exist, and
  // tier uid 0.
  EXPECT_EQ(Snapshot_AddSnapshotToTier(path, nullptr, nullptr, 2, 1).kind, SNAPSHOT_ERROR_INVAL);
  EXPECT_EQ(Snapshot_AddSnapshotToTier(path, nullptr, nullptr, 9, 1).kind, SNAPSHOT_ERROR_INVAL);
  EXPECT_EQ(Snapshot_AddSnapshotToTier(path, nullptr, nullptr, 2, 0).kind, SNAPSHOT_ERROR_INVAL);

  /* The removal reaches the database. */
  bool inNoTier = true;
  // Snapshot 2 is still in tier 2 after leaving tier 1, so inNoTier must turn false; it starts as
  // true to show that the call sets it.
  ASSERT_EQ(Snapshot_RemoveSnapshotFromTier(path, nullptr, nullptr, 2, 1, &inNoTier).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_FALSE(inNoTier);
  EXPECT_EQ(TiersOf(2), std::vector<int32_t>{2});
  EXPECT_EQ(Snapshot_RemoveSnapshotFromTier(path, nullptr, nullptr, 9, 1, &inNoTier).kind,
            SNAPSHOT_ERROR_INVAL);

  ASSERT_EQ(Snapshot_KillTier(path, nullptr, nullptr, 1).kind, SNAPSHOT_ERROR_SUCCESS);
  // An empty list, not {-1}: snapshot 1 lost its only tier but was not deleted.
  EXPECT_TRUE(TiersOf(1).empty());
  EXPECT_EQ(TiersOf(2), std::vector<int32_t>{2});
  EXPECT_EQ(List().size(), 2u); /* the tier record stays */
}

// With no tiers the first uid is 1. With uids 1, 2 and 4 taken, the gap gives 3, not 5.
TEST_F(SnapshotTierTest, AddTakesTheSmallestFreeUid) {
  struct Case {
    Keys tiers;
    int32_t expected;
  };
  for (const Case &test :
       {Case{{}, 1},
        Case{With(With(Tier(0, 1, 60, 3), Tier(1, 2, 60, 3)), Tier(2, 4, 60, 3)), 3}}) {
    WriteVm(test.tiers, {});
    int32_t uid = 0;
    ASSERT_EQ(AddTier(30, &uid).kind, SNAPSHOT_ERROR_SUCCESS);
    EXPECT_EQ(uid, test.expected);
    std::vector<SnapshotRollingTier> tiers = List();
    ASSERT_FALSE(tiers.empty());
    // The new record goes to the end of the list whatever its uid: uid 3 is stored after uid 4.
    // The check before this line matters because back() on an empty vector is undefined.
    const SnapshotRollingTier &added = tiers.back();
    EXPECT_EQ(added.uid, test.expected);
    EXPECT_EQ(added.interval, 30);
    EXPECT_EQ(added.maximum, 4);
    EXPECT_EQ(added.clientFlags, 9);
    EXPECT_TRUE(added.recording);
    EXPECT_FALSE(added.replaying);
    EXPECT_TRUE(added.live);
    EXPECT_EQ(added.displayName, "new");
    EXPECT_EQ(added.description, "text");
    EXPECT_EQ(added.baseTierSnapshotCount, 0);
  }
}

TEST_F(SnapshotTierTest, TiersTheReaderWouldThrowAwayAreNeverWritten) {
  // The second tier is itself valid, with interval 20 and base tier 1 at base interval 3. Both
  // records are listed at the end, so a refused call neither adds a record nor costs an existing
  // one.
  WriteVm(With(Tier(0, 1, 60, 3), Tier(1, 2, 20, 3, 1, 3)), {});
  auto before = Files(dir_.path());
  int32_t uid = 0;
  EXPECT_EQ(AddTier(0, &uid).kind, SNAPSHOT_ERROR_INVAL);         /* no interval */
  EXPECT_EQ(AddTier(60, &uid, 1, 0).kind, SNAPSHOT_ERROR_INVAL);  /* base without interval */
  // Tier 2 is already built on tier 1, and a chain of base tiers is not accepted.
  EXPECT_EQ(AddTier(120, &uid, 2, 2).kind, SNAPSHOT_ERROR_INVAL); /* base tier has a base */
  EXPECT_EQ(Snapshot_UpdateRollingTier(configPath_.c_str(), nullptr, nullptr, 1, "a", "b", 0, 0, 0,
                                       3, 0, false, false, false)
                .kind,
            SNAPSHOT_ERROR_INVAL);
  EXPECT_EQ(Files(dir_.path()), before);
  EXPECT_EQ(List().size(), 2u);
}

// The expected 16 matches the 50 elapsed on tier 5 divided by the base tier's interval of 3,
// rounded down. With base tier 0 there is nothing to count and the result is 0, even though a base
// interval of 20 is still passed.
TEST_F(SnapshotTierTest, UpdateRecountsForAKeptBaseTier) {
  WriteVm(With(Tier(0, 2, 3, 5), Tier(1, 5, 60, 5, 2, 20, 50)), {});
  struct Case {
    int32_t baseTier;
    int32_t expectedBase;
    int32_t expectedCount;
  };
  // The files are not rewritten between the cases, so the second update starts from what the first
  // one stored.
  for (const Case &test : {Case{2, 2, 16}, Case{0, 0, 0}}) {
    ASSERT_EQ(Snapshot_UpdateRollingTier(configPath_.c_str(), nullptr, nullptr, 5, "renamed", "",
                                         60, test.baseTier, 20, 7, 1, false, true, false)
                  .kind,
              SNAPSHOT_ERROR_SUCCESS);
    std::vector<SnapshotRollingTier> tiers = List();
    ASSERT_EQ(tiers.size(), 2u);
    EXPECT_EQ(tiers[1].uid, 5);
    EXPECT_EQ(tiers[1].baseTier, test.expectedBase);
    EXPECT_EQ(tiers[1].baseTierSnapshotCount, test.expectedCount);
    EXPECT_EQ(tiers[1].maximum, 7);
    EXPECT_EQ(tiers[1].displayName, "renamed");
    EXPECT_TRUE(tiers[1].replaying);
  }
  // Updating an unknown uid is an error, whereas RemoveAndTimeStamp expects removing one to
  // succeed.
  EXPECT_EQ(Snapshot_UpdateRollingTier(configPath_.c_str(), nullptr, nullptr, 9, "x", "", 60, 0, 0,
                                       7, 1, false, true, false)
                .kind,
            SNAPSHOT_ERROR_INVAL);
}

TEST_F(SnapshotTierTest, RemoveAndTimeStamp) {
  WriteVm(With(Tier(0, 1, 60, 3), Tier(1, 2, 30, 3)), {});
  const char *path = configPath_.c_str();
  // Tier 7 does not exist, and removing it succeeds both times without touching the two real
  // records.
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(Snapshot_RemoveRollingTier(path, nullptr, nullptr, 7).kind, SNAPSHOT_ERROR_SUCCESS);
  }
  EXPECT_EQ(List().size(), 2u);

  // The three arrays run in parallel. Tier 2 gets time 17 and count 3, while uid 9 matches no tier
  // and is passed over without an error, which is why the log reports 1 change for two entries.
  int32_t uids[] = {2, 9};
  uint32_t times[] = {17, 4};
  int32_t counts[] = {3, 1};
  LogCapture log;
  ASSERT_EQ(Snapshot_TimeStampTiers(path, nullptr, nullptr, uids, times, counts, 2).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(log.Saw("to write 1 changes"));
  std::vector<SnapshotRollingTier> tiers = List();
  ASSERT_EQ(tiers.size(), 2u);
  EXPECT_EQ(tiers[0].timeSincelast, 0);
  EXPECT_EQ(tiers[1].timeSincelast, 17);
  EXPECT_EQ(tiers[1].baseTierSnapshotCount, 3);
  EXPECT_EQ(Snapshot_TimeStampTiers(path, nullptr, nullptr, nullptr, times, counts, 2).kind,
            SNAPSHOT_ERROR_INVAL);

  ASSERT_EQ(Snapshot_RemoveRollingTier(path, nullptr, nullptr, 1).kind, SNAPSHOT_ERROR_SUCCESS);
  // Tier 2 was the second record and is now the only one, so the list closes up after a removal.
  tiers = List();
  ASSERT_EQ(tiers.size(), 1u);
  EXPECT_EQ(tiers[0].uid, 2);
}

TEST_F(SnapshotTierTest, UnwritableConfigurationLeavesTheTiersAsTheyWere) {
  WriteVm(Tier(0, 1, 60, 3), {});
  std::string config = FileBytes(configPath_);
  int32_t uid = 0;
  SnapshotError error;
  {
    // The limit leaves room for the old text and eight bytes more, far less than the keys of a new
    // tier need, so the write cannot complete. The block confines the limit to this one call.
    FileSizeLimit limit(config.size() + 8);
    error = AddTier(30, &uid);
  }
  EXPECT_TRUE(SnapshotFailed(error));
  EXPECT_EQ(FileBytes(configPath_), config);
  EXPECT_EQ(List().size(), 1u);
}

// Tier 3 is counted per entry, not per snapshot: {3, 3} adds 2 and {3} adds 1, making 3. The node
// with time 90 is the most recent of all but is only in tier 1, so it must not affect the newest
// time.
TEST(SnapshotTierCount, CountsEachOccurrenceAndKeepsTheNewest) {
  SnapshotNode root;
  auto *older = new SnapshotNode;
  older->uid = 1;
  older->createTimeLow = 50;
  older->tierUids = {3, 3};
  auto *newer = new SnapshotNode;
  newer->uid = 2;
  newer->createTimeLow = 50;
  newer->tierUids = {3};
  auto *other = new SnapshotNode;
  other->uid = 4;
  other->createTimeLow = 90;
  other->tierUids = {1};
  SnapshotNodeAddChild(&root, older);
  SnapshotNodeAddChild(&root, newer);
  SnapshotNodeAddChild(&root, other);
  // The first value is the tier to look for; the others are results that start at 0 and are filled
  // in as the iteration visits each node.
  SnapshotTierCount count{3, 0, 0, 0};
  SnapshotTreeIterate(&root, SnapshotTierCountSnapshot, &count);
  EXPECT_EQ(count.count, 3);
  EXPECT_EQ(count.newestUid, 2); /* equal times: the later one */
  EXPECT_EQ(count.newestTime, 50u);
  // Children are released last to first, because each expression walks from the root through the
  // siblings before it. Starting with the first child would make the later walks read freed
  // memory. The root is on the stack and is not freed here.
  SnapshotNodeFree(root.firstChild->nextSibling->nextSibling);
  SnapshotNodeFree(root.firstChild->nextSibling);
  SnapshotNodeFree(root.firstChild);
}

}  // namespace
