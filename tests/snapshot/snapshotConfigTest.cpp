/*
 * Reading a VM's configuration and snapshot database into one record: the version rule, the
 * disks of the current state by adapter kind, the snapshot tree with its screenshots, rolling
 * tiers, expansion through the search path, writing back, the in-memory texts, and refusal of
 * corrupt or hostile files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dictionary.h"
#include "fileLock.h"
#include "snapshotInt.h"
#include "snapshotTestSupport.h"

namespace {

// Lets a unique_ptr release a record through SnapshotConfigInfoFree, so a test that stops at a
// failed ASSERT still frees it.
struct InfoDeleter {
  void operator()(SnapshotConfigInfo *info) const { SnapshotConfigInfoFree(info); }
};
using InfoPtr = std::unique_ptr<SnapshotConfigInfo, InfoDeleter>;

// Pairs the error with ownership of the record. When a test uses only `.error` of a returned
// temporary, the record is freed at the end of that statement, which also ends its hold on the
// database before the next line runs.
struct ReadResult {
  SnapshotError error;
  InfoPtr info;
};

// Reads a configuration from disk without expanding its paths, and by default without a lock.
// `info` starts as null, so a failed read that leaves it alone yields an empty InfoPtr, for which
// the deleter is not called.
ReadResult Read(const std::string &config, int lockMode = SNAPSHOT_LOCK_NONE) {
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = SnapshotConfigInfoRead(config.c_str(), nullptr, nullptr, lockMode, &info);
  return {error, InfoPtr(info)};
}

// Turns both key lists into dictionary text and parses that text, so tests of content need no
// files. The strings are locals because the pointers passed to the reader must stay valid for the
// whole call.
ReadResult ReadBuffers(const Keys &config, const Keys &database) {
  std::string configText = DictionaryText(config);
  std::string databaseText = DictionaryText(database);
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error =
      SnapshotConfigInfoReadFromBuffers(configText.c_str(), databaseText.c_str(), &info);
  return {error, InfoPtr(info)};
}

// Keeps the order of `node->disks`, so comparing the result with a literal list checks the probing
// order as well as the set of devices.
std::vector<std::string> DeviceNames(const SnapshotNode *node) {
  std::vector<std::string> names;
  for (const SnapshotDiskInfo &disk : node->disks) {
    names.push_back(disk.deviceName);
  }
  return names;
}

/* A database with a chain of snapshots 1 <- 2 and a sibling 3 of 2, and a screenshot on 2. */
const Keys kTreeDatabase = {
    {"snapshot.lastUID", "4"},
    {"snapshot.numSnapshots", "3"},
    {"snapshot.current", "2"},
    {"snapshot0.uid", "1"},
    {"snapshot0.filename", "vm-Snapshot1.tavo"},
    {"snapshot0.displayName", "first"},
    {"snapshot0.numDisks", "1"},
    {"snapshot0.disk0.fileName", "base.plax"},
    {"snapshot0.disk0.node", "scsi0:0"},
    {"snapshot1.uid", "2"},
    {"snapshot1.parent", "1"},
    {"snapshot1.filename", "vm-Snapshot2.tavo"},
    {"snapshot1.createTimeHigh", "-1"},
    {"snapshot1.createTimeLow", "7"},
    {"snapshot1.numDisks", "1"},
    {"snapshot1.disk0.fileName", "delta1.plax"},
    {"snapshot1.disk0.node", "scsi0:0"},
    {"snapshot1.disk0.mode", "1"},
    {"snapshot1.numTovans", "1"},
    {"snapshot1.tovan0.fileName", "replay.rec"},
    {"snapshot1.tovan0.elapsedTime", "123456789012"},
    {"snapshot2.uid", "3"},
    {"snapshot2.parent", "1"},
    {"snapshot2.filename", "vm-Snapshot3.tavo"},
    {"screenshot.numScreenshots", "1"},
    {"screenshot0.uid", "4"},
    {"screenshot0.snapshot", "2"},
    {"screenshot0.filename", "vm-Screenshot4.png"},
};

// A configuration version of 8 or more is accepted by itself. An older or absent one is refused
// unless snapshot.version is 2: "7" with "1" fails, "7" with "2" passes. "7.9.9" still counts as
// older than 8, so the comparison does not round up.
TEST(SnapshotConfigRead, VersionRule) {
  const struct {
    const char *configVersion; /* NULL: absent */
    const char *snapshotVersion;
    uint32_t kind;
  } cases[] = {
      {"8", nullptr, SNAPSHOT_ERROR_SUCCESS}, {"9.1", nullptr, SNAPSHOT_ERROR_SUCCESS},
      {"7", nullptr, SNAPSHOT_ERROR_VERSION}, {nullptr, nullptr, SNAPSHOT_ERROR_VERSION},
      {"7", "1", SNAPSHOT_ERROR_VERSION},     {"7", "2", SNAPSHOT_ERROR_SUCCESS},
      {"7.9.9", "0", SNAPSHOT_ERROR_VERSION},
  };
  for (const auto &each : cases) {
    Keys config;
    // A null case leaves the key out altogether, which is not the same input as a key with an
    // empty value.
    if (each.configVersion != nullptr) {
      config.push_back({"config.version", each.configVersion});
    }
    if (each.snapshotVersion != nullptr) {
      config.push_back({"snapshot.version", each.snapshotVersion});
    }
    ReadResult result = ReadBuffers(config, {});
    EXPECT_EQ(result.error.kind, each.kind)
        << (each.configVersion ? each.configVersion : "-") << "/"
        << (each.snapshotVersion ? each.snapshotVersion : "-");
  }
}

// The same key has another meaning in the database: there 2 is too new and is refused even beside
// a configuration of version 8, while in the configuration 2 is what makes version 7 acceptable.
TEST(SnapshotConfigRead, DatabaseVersionAboveOneIsRefused) {
  EXPECT_EQ(ReadBuffers({{"config.version", "8"}}, {{"snapshot.version", "1"}}).error.kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(ReadBuffers({{"config.version", "8"}}, {{"snapshot.version", "2"}}).error.kind,
            SNAPSHOT_ERROR_VERSION);
}

// An unlocked read must not touch the directory. The database path is still worked out from the
// configuration's name (vm.zox gives vm.quen), but no file is opened or created. The current
// snapshot is then the root node and not null, so callers can follow it without a check.
TEST(SnapshotConfigRead, MissingDatabaseGivesAnEmptyTree) {
  VmDirectory dir;
  std::string config = dir.WriteKeys("vm.zox", {{"config.version", "8"}});
  ReadResult result = Read(config);
  ASSERT_EQ(result.error.kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(result.info->root->firstChild, nullptr);
  EXPECT_EQ(result.info->currentSnapshot, result.info->root);
  EXPECT_EQ(result.info->databasePath, dir / "vm.quen");
  EXPECT_EQ(result.info->vmName, "vm");
  EXPECT_EQ(result.info->vmDirectory, dir.path());
  EXPECT_FALSE(FileIO_IsValid(&result.info->databaseFile));
  EXPECT_FALSE(std::filesystem::exists(dir / "vm.quen"));
}

TEST(SnapshotConfigRead, LockedReadsCreateTheDatabaseUnlessAskedNotTo) {
  for (int lockMode : {SNAPSHOT_LOCK_READ, SNAPSHOT_LOCK_READWRITE}) {
    VmDirectory dir;
    std::string config = dir.WriteKeys("vm.zox", {{"config.version", "8"}});
    // Sets the mode explicitly, because the mode a new file gets depends on the umask. The
    // database's mode is compared with this one below.
    ASSERT_EQ(chmod(config.c_str(), 0660), 0);

    SnapshotConfigInfo *info = nullptr;
    // With both flags false, a locked read of a machine without a database succeeds and leaves
    // neither the database nor a lock file behind. It runs first, in the same directory, so that
    // the file found later can only come from the ordinary read.
    ASSERT_EQ(
        SnapshotConfigInfoReadWork(config.c_str(), nullptr, nullptr, lockMode, false, false, &info)
            .kind,
        SNAPSHOT_ERROR_SUCCESS);
    SnapshotConfigInfoFree(info);
    EXPECT_FALSE(std::filesystem::exists(dir / "vm.quen")) << lockMode;
    EXPECT_FALSE(std::filesystem::exists(dir / "vm.quen.lck")) << lockMode;

    // The ordinary locked read creates the missing database, since it needs a file to hold open
    // and lock. Reading adds no content, hence the size of 0 checked below.
    ReadResult result = Read(config, lockMode);
    ASSERT_EQ(result.error.kind, SNAPSHOT_ERROR_SUCCESS);
    EXPECT_TRUE(FileIO_IsValid(&result.info->databaseFile));
    struct stat status {};
    ASSERT_EQ(stat((dir / "vm.quen").c_str(), &status), 0) << lockMode;
    EXPECT_EQ(status.st_size, 0);
    /* The group-shared configuration gives its database mode 0660. */
    EXPECT_EQ(status.st_mode & 0777, 0660u);
  }
}

// Each kind of bad input has its own error: a missing file is NOTFOUND, a line that does not parse
// is DICTIONARY, and something that is not a regular file is FILEIO. Callers can therefore tell an
// absent machine from a damaged one.
TEST(SnapshotConfigRead, ConfigurationProblems) {
  VmDirectory dir;
  EXPECT_EQ(Read(dir / "missing.zox").error.kind, SNAPSHOT_ERROR_NOTFOUND);
  std::string broken = dir.Write("broken.zox", "config.version = \"8\"\nthis is no entry\n");
  EXPECT_EQ(Read(broken).error.kind, SNAPSHOT_ERROR_DICTIONARY);
  std::filesystem::create_directory(dir / "directory.zox");
  EXPECT_EQ(Read(dir / "directory.zox").error.kind, SNAPSHOT_ERROR_FILEIO);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A reader
  // that lost its check would hang this test instead of failing it.
  ASSERT_EQ(mkfifo((dir / "fifo.zox").c_str(), 0600), 0);
  EXPECT_EQ(Read(dir / "fifo.zox").error.kind, SNAPSHOT_ERROR_FILEIO);
  /* A database that is a FIFO is refused without blocking. */
  std::string config = dir.WriteKeys("vm.zox", {{"config.version", "8"}});
  ASSERT_EQ(mkfifo((dir / "vm.quen").c_str(), 0600), 0);
  EXPECT_EQ(Read(config).error.kind, SNAPSHOT_ERROR_FILEIO);
}

TEST(SnapshotConfigRead, ExclusivelyLockedDatabaseFailsTheLockedRead) {
  VmDirectory dir;
  std::string config = dir.WriteKeys("vm.zox", {{"config.version", "8"}});
  dir.Write("vm.quen", "");
  // Shows that the locked read works while nobody else holds the file. Its record is a temporary,
  // freed at the end of the statement, so it does not stand in the way of the exclusive lock taken
  // next.
  ASSERT_EQ(Read(config, SNAPSHOT_LOCK_READ).error.kind, SNAPSHOT_ERROR_SUCCESS);
  int error = 0;
  FileLockToken *lock = FileLock_Lock((dir / "vm.quen").c_str(), false, 0, &error, nullptr);
  ASSERT_NE(lock, nullptr);
  // The sub-code tells a lock conflict from any other I/O failure, as both arrive as FILEIO. The
  // unlocked read after it succeeds while the lock is still held, because it does not ask for one.
  SnapshotError result = Read(config, SNAPSHOT_LOCK_READ).error;
  EXPECT_EQ(result.kind, SNAPSHOT_ERROR_FILEIO);
  EXPECT_EQ(result.subCode, FILEIO_LOCK_FAILED);
  EXPECT_EQ(Read(config, SNAPSHOT_LOCK_NONE).error.kind, SNAPSHOT_ERROR_SUCCESS);
  FileLock_Unlock(lock, &error, nullptr);
}

// The keys are given out of order to show that the result follows adapter and unit numbers. Four
// entries must drop out: ide0:1 is a CD-ROM, ide1:0 is not present, scsi0:0 sits on an adapter
// that is not declared present, and scsi2:16 lies beyond units 0 to 15. The mixed case in
// "Independent-Persistent" shows that mode words are matched without regard to case.
TEST(SnapshotConfigRead, CurrentStateDisksInDeviceOrder) {
  Keys config = {
      {"config.version", "8"},
      {"ide1:1.present", "TRUE"},
      {"ide1:1.fileName", "d.plax"},
      {"ide0:0.present", "TRUE"},
      {"ide0:0.fileName", "a.plax"},
      {"ide0:1.present", "TRUE"},
      {"ide0:1.deviceType", "cdrom"},
      {"ide0:1.fileName", "x.iso"},
      {"ide1:0.present", "FALSE"},
      {"ide1:0.fileName", "off.plax"},
      {"scsi1.present", "TRUE"},
      {"scsi1.hostedEmulation", "TRUE"},
      {"scsi1:3.present", "TRUE"},
      {"scsi1:3.fileName", "s13.plax"},
      {"scsi1:3.deviceType", "SCSI-HARDDISK"},
      {"scsi1:3.mode", "Independent-Persistent"},
      {"scsi0:0.present", "TRUE"},
      {"scsi0:0.fileName", "adapter-absent.plax"},
      {"scsi2.present", "TRUE"},
      {"scsi2:15.present", "TRUE"},
      {"scsi2:15.fileName", "s215.plax"},
      {"scsi2:15.redo", "r"},
      {"scsi2:15.Digest", "TRUE"},
      {"scsi2:15.mode", "independent-nonpersistent"},
      {"scsi2:16.present", "TRUE"},
      {"scsi2:16.fileName", "beyond.plax"},
  };
  ReadResult result = ReadBuffers(config, {});
  ASSERT_EQ(result.error.kind, SNAPSHOT_ERROR_SUCCESS);
  const SnapshotNode *current = result.info->currentState;
  EXPECT_EQ(DeviceNames(current),
            (std::vector<std::string>{"ide0:0", "ide1:1", "scsi1:3", "scsi2:15"}));
  // The comparison above only records a failure and goes on. This one stops the test, so the
  // indexes up to 3 below cannot run past the end of a shorter list.
  ASSERT_EQ(current->disks.size(), 4u);
  EXPECT_EQ(current->disks[0].fileName, "a.plax");
  EXPECT_FALSE(current->disks[0].hostedEmulation);
  // Hosted emulation is set on the adapter scsi1 and has to reach its disk scsi1:3. The IDE disk
  // checked before it keeps false.
  EXPECT_TRUE(current->disks[2].hostedEmulation);
  EXPECT_EQ(current->disks[2].mode, SNAPSHOT_DISK_INDEPENDENT_PERSISTENT);
  EXPECT_EQ(current->disks[3].mode, SNAPSHOT_DISK_INDEPENDENT_NONPERSISTENT);
  EXPECT_EQ(current->disks[3].redo, "r");
  EXPECT_TRUE(current->disks[3].digest);
}

// The number of targets on a PVSCSI adapter is held between 16 and 255, and the last unit probed
// is one less. So "300" gives 255 targets and last unit 254, "64" gives 63, and both "8" and "-5"
// are raised to 16 targets and last unit 15.
TEST(SnapshotConfigRead, PvscsiTargetsAreClamped) {
  const struct {
    const char *maxTargets;
    int lastProbed;
  } cases[] = {{"300", 254}, {"256", 254}, {"255", 254}, {"64", 63}, {"8", 15}, {"-5", 15}};
  for (const auto &each : cases) {
    Keys config = {{"config.version", "8"},
                   {"scsi0.present", "TRUE"},
                   {"scsi0.virtualDev", "PVSCSI"},
                   {"scsi0.maxTargets", each.maxTargets}};
    // Puts one disk on the last unit that should be probed and one just after it. Finding exactly
    // the first pins the limit from both sides: for "64", scsi0:63 is found and scsi0:64 is not.
    for (int unit : {each.lastProbed, each.lastProbed + 1}) {
      std::string device = "scsi0:" + std::to_string(unit);
      config.push_back({device + ".present", "TRUE"});
      config.push_back({device + ".fileName", device + ".plax"});
    }
    ReadResult result = ReadBuffers(config, {});
    ASSERT_EQ(result.error.kind, SNAPSHOT_ERROR_SUCCESS) << each.maxTargets;
    EXPECT_EQ(DeviceNames(result.info->currentState),
              std::vector<std::string>{"scsi0:" + std::to_string(each.lastProbed)})
        << each.maxTargets;
  }
  /* Another adapter kind has 16 targets whatever maxTargets says. */
  ReadResult result = ReadBuffers({{"config.version", "8"},
                                   {"scsi0.present", "TRUE"},
                                   {"scsi0.virtualDev", "lsilogic"},
                                   {"scsi0.maxTargets", "64"},
                                   {"scsi0:20.present", "TRUE"},
                                   {"scsi0:20.fileName", "x.plax"}},
                                  {});
  ASSERT_EQ(result.error.kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(result.info->currentState->disks.empty());
}

// The first case shows that the base keys are sound once a file name is added, so the two refusals
// come from the missing name and from the unknown mode. A present disk without a file name is an
// error and is not skipped.
TEST(SnapshotConfigRead, DiskDeviceErrors) {
  Keys base = {{"config.version", "8"}, {"ide0:0.present", "TRUE"}};
  EXPECT_EQ(ReadBuffers(With(base, {{"ide0:0.fileName", "a.plax"}}), {}).error.kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(ReadBuffers(base, {}).error.kind, SNAPSHOT_ERROR_CONFIG);
  EXPECT_EQ(
      ReadBuffers(With(base, {{"ide0:0.fileName", "a.plax"}, {"ide0:0.mode", "undoable"}}), {})
          .error.kind,
      SNAPSHOT_ERROR_CONFIG);
}

// Walks the tree link by link, so a node hung in the wrong place is caught as well as a wrong
// field. Snapshot 1 names no parent and lands under the root; 2 and 3 both name 1 and become
// siblings in the order of the database.
TEST(SnapshotConfigRead, SnapshotTreeAndScreenshots) {
  ReadResult result = ReadBuffers({{"config.version", "8"}}, kTreeDatabase);
  ASSERT_EQ(result.error.kind, SNAPSHOT_ERROR_SUCCESS);
  SnapshotConfigInfo *info = result.info.get();
  SnapshotNode *first = info->root->firstChild;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->uid, 1);
  EXPECT_EQ(first->nextSibling, nullptr);
  EXPECT_EQ(first->displayName, "first");
  ASSERT_EQ(first->disks.size(), 1u);
  EXPECT_EQ(first->disks[0].fileName, "base.plax");
  EXPECT_EQ(first->disks[0].deviceName, "scsi0:0");

  SnapshotNode *second = first->firstChild;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->uid, 2);
  EXPECT_EQ(second->parent, first);
  // The database stores the halves of the time as signed numbers, while the record holds them
  // unsigned: "-1" must become 0xffffffff with its bits kept.
  EXPECT_EQ(second->createTimeHigh, 0xffffffffu);
  EXPECT_EQ(second->createTimeLow, 7u);
  // In the database a disk mode is a number, unlike the words used in the configuration; "1" is
  // independent-persistent.
  EXPECT_EQ(second->disks[0].mode, SNAPSHOT_DISK_INDEPENDENT_PERSISTENT);
  ASSERT_EQ(second->tovans.size(), 1u);
  // 123456789012 does not fit in 32 bits, so this fails if the value passes through an int
  // anywhere on the way.
  EXPECT_EQ(second->tovans[0].elapsedTime, 123456789012);
  // The record counts how often a path is referred to; this file name occurs once in the database.
  EXPECT_EQ(info->pathRefs.at("replay.rec"), 1);
  ASSERT_NE(second->nextSibling, nullptr);
  EXPECT_EQ(second->nextSibling->uid, 3);

  // A screenshot is an ordinary tree node with its own type, placed below the snapshot it was
  // taken of. It shares the uid space with snapshots, so a lookup by uid can return one.
  SnapshotNode *screenshot = second->firstChild;
  ASSERT_NE(screenshot, nullptr);
  EXPECT_EQ(screenshot->uid, 4);
  EXPECT_EQ(screenshot->type, SNAPSHOT_TYPE_SCREENSHOT);
  EXPECT_EQ(screenshot->fileName, "vm-Screenshot4.png");

  // Compares pointers, not uids: the current snapshot is the node inside the tree and not a copy,
  // so it lives only as long as that node.
  EXPECT_EQ(info->currentSnapshot, second);
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 3), second->nextSibling);
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 99), nullptr);
}

// A parent has to be listed before its children, since a node is attached while the list is read:
// in the first case uid 2 asks for parent 1 before 1 exists. Both "uid 0" cases simply leave the
// uid out, which reads as 0 and is refused. A current snapshot that does not exist gives INVAL,
// where the other cases give CONFIG.
TEST(SnapshotConfigRead, TreeRefusals) {
  const struct {
    const char *what;
    Keys database;
    uint32_t kind;
  } cases[] = {
      {"parent after child",
       {{"snapshot.numSnapshots", "2"},
        {"snapshot0.uid", "2"},
        {"snapshot0.parent", "1"},
        {"snapshot1.uid", "1"}},
       SNAPSHOT_ERROR_CONFIG},
      {"duplicate uid",
       {{"snapshot.numSnapshots", "2"}, {"snapshot0.uid", "1"}, {"snapshot1.uid", "1"}},
       SNAPSHOT_ERROR_CONFIG},
      {"uid 0", {{"snapshot.numSnapshots", "1"}}, SNAPSHOT_ERROR_CONFIG},
      {"screenshot of a missing snapshot",
       {{"screenshot.numScreenshots", "1"},
        {"screenshot0.uid", "5"},
        {"screenshot0.snapshot", "9"}},
       SNAPSHOT_ERROR_CONFIG},
      {"screenshot uid 0", {{"screenshot.numScreenshots", "1"}}, SNAPSHOT_ERROR_CONFIG},
      {"current snapshot missing", {{"snapshot.current", "5"}}, SNAPSHOT_ERROR_INVAL},
      {"snapshot disk mode out of range",
       {{"snapshot.numSnapshots", "1"},
        {"snapshot0.uid", "1"},
        {"snapshot0.numDisks", "1"},
        {"snapshot0.disk0.fileName", "a.plax"},
        {"snapshot0.disk0.mode", "7"}},
       SNAPSHOT_ERROR_CONFIG},
  };
  for (const auto &each : cases) {
    EXPECT_EQ(ReadBuffers({{"config.version", "8"}}, each.database).error.kind, each.kind)
        << each.what;
  }
}

// A count taken from the file must be checked before it sizes a list or bounds a loop. The test
// checks only the error kind; a reader that believed 2147483647 would show itself by a very long
// run or by using up memory.
TEST(SnapshotConfigRead, HostileCountsAreRefusedQuickly) {
  // Proves the unmodified database is good, so that each refusal below is due to the one count
  // that was changed.
  ASSERT_EQ(ReadBuffers({{"config.version", "8"}}, kTreeDatabase).error.kind,
            SNAPSHOT_ERROR_SUCCESS);
  const struct {
    const char *key;
    const char *value;
  } cases[] = {
      {"snapshot.numSnapshots", "2147483647"}, {"screenshot.numScreenshots", "2000000000"},
      {"snapshot0.numDisks", "2147483647"},    {"snapshot1.numTovans", "2147483647"},
      {"snapshot0.numClones", "2147483647"},   {"snapshot0.numTiers", "1000000000"},
      {"numSentinels", "2147483647"},          {"numCloneOf", "2147483647"},
      {"snapshot.mru.maxNum", "2147483647"},   {"snapshot.mru.maxNum", "-1"},
  };
  for (const auto &each : cases) {
    Keys database;
    for (const auto &entry : kTreeDatabase) {
      // Some of the keys, such as snapshot0.numDisks, already occur in the database. The old entry
      // is left out so that the key appears once and the hostile value is certain to be the one
      // read.
      if (entry.first != each.key) {
        database.push_back(entry);
      }
    }
    database.push_back({each.key, each.value});
    EXPECT_EQ(ReadBuffers({{"config.version", "8"}}, database).error.kind, SNAPSHOT_ERROR_CONFIG)
        << each.key << " = " << each.value;
  }
  // The count of rolling tiers comes from the configuration and not the database, so it needs its
  // own check.
  EXPECT_EQ(ReadBuffers({{"config.version", "8"}, {"snapshot.numRollingTiers", "2147483647"}}, {})
                .error.kind,
            SNAPSHOT_ERROR_CONFIG);
}

// A chain of a million levels would overflow a usual stack if iterating, finding or freeing took
// one call frame for each level. These functions therefore have to follow the node links in a
// loop; a recursive rewrite would crash here.
TEST(SnapshotTree, DeepChainCostsNoStack) {
  constexpr int kDepth = 1000000;
  auto *root = new SnapshotNode;
  SnapshotNode *tip = root;
  for (int uid = 1; uid <= kDepth; uid++) {
    auto *node = new SnapshotNode;
    node->uid = uid;
    // Each new node goes under the previous one, giving a single path with no siblings, the
    // deepest shape this number of nodes can take.
    SnapshotNodeAddChild(tip, node);
    tip = node;
  }
  int visited = 0;
  SnapshotTreeIterate(
      root,
      [](SnapshotNode *, void *data) {
        // The callback captures nothing, because it is passed as a plain function with a data
        // pointer; the counter travels through `data`. It returns true so that the walk goes on.
        ++*static_cast<int *>(data);
        return true;
      },
      &visited);
  // The starting node is visited too, hence one more than the nodes added.
  EXPECT_EQ(visited, kDepth + 1);
  EXPECT_EQ(SnapshotTreeFindUID(root, kDepth), tip);
  SnapshotNodeFree(root);
}

// Iteration from snapshot 2 must not follow that node's own sibling link to 3. It yields 2 and
// then its screenshot 4, the parent before the child.
TEST(SnapshotTree, IterateStaysInTheSubtreeAndRemoveUnlinks) {
  ReadResult result = ReadBuffers({{"config.version", "8"}}, kTreeDatabase);
  ASSERT_EQ(result.error.kind, SNAPSHOT_ERROR_SUCCESS);
  SnapshotNode *second = SnapshotTreeFindUID(result.info->root, 2);
  std::vector<int32_t> uids;
  SnapshotTreeIterate(
      second,
      [](SnapshotNode *node, void *data) {
        static_cast<std::vector<int32_t> *>(data)->push_back(node->uid);
        return true;
      },
      &uids);
  EXPECT_EQ(uids, (std::vector<int32_t>{2, 4}));
  // Removal takes out the node together with everything below it, so 4 can no longer be found
  // either, and 3 moves up to be the first child of 1.
  SnapshotNodeRemove(second);
  EXPECT_EQ(SnapshotTreeFindUID(result.info->root, 4), nullptr);
  EXPECT_EQ(SnapshotTreeFindUID(result.info->root, 3)->parent->firstChild->uid, 3);
  // After removal the record no longer reaches this subtree, so the test has to free it. The
  // current snapshot still pointed at the freed node; it is set to the root so that no dangling
  // pointer is left in the record.
  SnapshotNodeFree(second);
  result.info->currentSnapshot = result.info->root;
}

// Takes a long chain through text, record, text and record again. Entry n has uid n + 1 and parent
// n, so snapshot0 is uid 1 with parent 0, which stands for the root, and snapshot2999 is uid 3000
// with parent 2999.
TEST(SnapshotConfigRead, DeepChainRoundTrip) {
  constexpr int kDepth = 3000;
  std::string database = "snapshot.numSnapshots = \"" + std::to_string(kDepth) + "\"\n";
  for (int n = 0; n < kDepth; n++) {
    std::string prefix = "snapshot" + std::to_string(n);
    database += prefix + ".uid = \"" + std::to_string(n + 1) + "\"\n";
    database += prefix + ".parent = \"" + std::to_string(n) + "\"\n";
  }
  database += "snapshot.current = \"" + std::to_string(kDepth) + "\"\n";
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(
      SnapshotConfigInfoReadFromBuffers("config.version = \"8\"\n", database.c_str(), &info).kind,
      SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(info->currentSnapshot->uid, kDepth);
  char *configText = nullptr;
  char *databaseText = nullptr;
  size_t configLength = 0;
  size_t databaseLength = 0;
  ASSERT_EQ(
      SnapshotConfigInfoToBuffers(info, &configText, &configLength, &databaseText, &databaseLength)
          .kind,
      SNAPSHOT_ERROR_SUCCESS);
  // The texts belong to the caller and do not depend on the record, so it can go before they are
  // parsed again. They are released with free, not delete.
  SnapshotConfigInfoFree(info);
  ASSERT_EQ(SnapshotConfigInfoReadFromBuffers(configText, databaseText, &info).kind,
            SNAPSHOT_ERROR_SUCCESS);
  free(configText);
  free(databaseText);
  int depth = 0;
  // Climbs from the current snapshot to the root and expects 3000, 2999 and so on down to 1.
  // Together with the final depth this shows that no level was lost, doubled or reordered.
  for (SnapshotNode *node = info->currentSnapshot; node != info->root; node = node->parent) {
    EXPECT_EQ(node->uid, kDepth - depth);
    depth++;
  }
  EXPECT_EQ(depth, kDepth);
  SnapshotConfigInfoFree(info);
}

/* A list whose count exceeds its items keeps the items present, and what is written from it
 * reads back: the entries that once made its count look plausible may not be written again. */
TEST(SnapshotConfigRead, ListWithMissingItemsReadsBackOnceWritten) {
  const std::string config = "config.version = \"8\"\n";
  // Stray snapshot entries (there is no snapshot count) are not written back.
  std::string stray;
  // Makes six entries, numbered 4 to 9, as many as the sentinel count of 6 below claims, though
  // none of them is a sentinel.
  for (int n = 4; n < 10; n++) {
    stray += "snapshot" + std::to_string(n) + ".uid = \"" + std::to_string(n) + "\"\n";
  }
  // The first pass has no sentinel at all. The second has only number 1, so the gap at number 0
  // must not end the list: one name is expected, not an empty list.
  for (const char *sentinels : {"", "sentinel1 = \"vm-Snapshot1.tavo\"\n"}) {
    const std::string database = "numSentinels = \"6\"\n" + stray + sentinels;
    SnapshotConfigInfo *info = nullptr;
    ASSERT_EQ(SnapshotConfigInfoReadFromBuffers(config.c_str(), database.c_str(), &info).kind,
              SNAPSHOT_ERROR_SUCCESS)
        << sentinels;
    std::vector<std::string> expected;
    if (*sentinels != '\0') {
      expected.push_back("vm-Snapshot1.tavo");
    }
    EXPECT_EQ(info->sentinels, expected);
    char *configText = nullptr;
    char *databaseText = nullptr;
    size_t configLength = 0;
    size_t databaseLength = 0;
    ASSERT_EQ(SnapshotConfigInfoToBuffers(info, &configText, &configLength, &databaseText,
                                          &databaseLength)
                  .kind,
              SNAPSHOT_ERROR_SUCCESS);
    SnapshotConfigInfoFree(info);
    // The pointer has just been freed. Without this reset a failed second read could leave the old
    // address in place, and the check further down would then use and free it again.
    info = nullptr;
    // Only records a failure, so that the two texts are still freed. It also prints the written
    // database, which must happen before that release.
    EXPECT_EQ(SnapshotConfigInfoReadFromBuffers(configText, databaseText, &info).kind,
              SNAPSHOT_ERROR_SUCCESS)
        << databaseText;
    free(configText);
    free(databaseText);
    if (info != nullptr) {
      EXPECT_EQ(info->sentinels, expected);
      SnapshotConfigInfoFree(info);
    }
  }
}

// Two tiers, the second built on the first. Then each refusal changes one thing in this valid set;
// one of them shows that a base tier may not have a base tier itself.
TEST(SnapshotConfigRead, RollingTiers) {
  Keys tiers = {{"config.version", "8"},
                {"snapshot.numRollingTiers", "2"},
                {"rollingTier0.uid", "10"},
                {"rollingTier0.interval", "60"},
                {"rollingTier1.uid", "11"},
                {"rollingTier1.interval", "600"},
                {"rollingTier1.baseTier", "10"},
                {"rollingTier1.baseTierInterval", "3"},
                {"rollingTier1.displayName", "hourly"}};
  Keys database = {{"snapshot.numSnapshots", "1"},
                   {"snapshot0.uid", "1"},
                   {"snapshot0.numTiers", "2"},
                   {"snapshot0.tiers0", "11"},
                   {"snapshot0.tiers1", "77"}};
  ReadResult result = ReadBuffers(tiers, database);
  ASSERT_EQ(result.error.kind, SNAPSHOT_ERROR_SUCCESS);
  ASSERT_EQ(result.info->rollingTiers.size(), 2u);
  /* 600 is not 3 x 60: the base-tier interval follows the interval. */
  EXPECT_EQ(result.info->rollingTiers[1].baseTierInterval, 10);
  EXPECT_EQ(result.info->rollingTiers[1].displayName, "hourly");
  // The snapshot lists tiers 11 and 77. No tier has uid 77, so that reference is dropped without
  // failing the read.
  EXPECT_EQ(result.info->root->firstChild->tierUids, std::vector<int32_t>{11});

  const struct {
    const char *what;
    Keys change;
  } refusals[] = {
      {"interval 0", {{"rollingTier0.interval", "0"}}},
      {"uid 0", {{"rollingTier0.uid", "0"}}},
      {"base tier without its interval", {{"rollingTier1.baseTierInterval", "0"}}},
      {"duplicate uids", {{"rollingTier1.uid", "10"}}},
      {"base tier with a base tier",
       {{"rollingTier0.baseTier", "11"}, {"rollingTier0.baseTierInterval", "1"}}},
      {"fewer tiers than counted", {{"snapshot.numRollingTiers", "3"}}},
  };
  for (const auto &each : refusals) {
    // Rebuilds the configuration without the keys about to change and then appends their new
    // values, so that no key is given twice. In the last refusal the count of 3 has no third tier
    // behind it: unlike the sentinel list, this list may not have missing items.
    Keys config;
    for (const auto &entry : tiers) {
      bool replaced = false;
      for (const auto &change : each.change) {
        replaced = replaced || change.first == entry.first;
      }
      if (!replaced) {
        config.push_back(entry);
      }
    }
    config.insert(config.end(), each.change.begin(), each.change.end());
    EXPECT_EQ(ReadBuffers(config, database).error.kind, SNAPSHOT_ERROR_CONFIG) << each.what;
  }
}

// Holds the disk library and a fresh directory for tests that open real disks. Members are
// destroyed in reverse order, so the directory goes before the library; tests that need disks
// first check that the library came up.
class SnapshotConfigExpand : public ::testing::Test {
 protected:
  DiskLibrary library_;
  VmDirectory dir_;
};

TEST_F(SnapshotConfigExpand, DisksResolveThroughTheSearchPath) {
  ASSERT_TRUE(library_.initialised());
  dir_.FlatDisk("disks/current.plax");
  dir_.FlatDisk("work/base.plax");
  dir_.FlatDisk("delta1.plax");
  dir_.Write("suspend/vm.lumo", "");
  std::string config = dir_.WriteKeys(
      "vm.zox", With(OneDiskConfig("current.plax"), {{"fileSearchPath", "disks;/nowhere"},
                                                     {"workingDir", "work"},
                                                     {"checkpoint.vmState", "vm.lumo"},
                                                     {"suspend.directory", "suspend"},
                                                     {"nvram", "vm.nvram"},
                                                     {"namespaceMgr.dbFile", "/abs/ns.db"}}));
  dir_.WriteKeys("vm.quen", {{"snapshot.numSnapshots", "2"},
                             {"snapshot0.uid", "1"},
                             {"snapshot0.numDisks", "1"},
                             {"snapshot0.disk0.fileName", "base.plax"},
                             {"snapshot1.uid", "2"},
                             {"snapshot1.parent", "1"},
                             {"snapshot1.numDisks", "1"},
                             {"snapshot1.disk0.fileName", "delta1.plax"}});
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(SnapshotConfigInfoGet(config.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_NONE, &info).kind,
            SNAPSHOT_ERROR_SUCCESS);
  InfoPtr owner(info);
  // The working directory is put in front of the configured path, so a file there wins over one of
  // the same name further along.
  EXPECT_EQ(info->searchPath, "work;disks;/nowhere");
  EXPECT_EQ(info->currentState->disks[0].fileName, dir_ / "disks/current.plax");
  EXPECT_TRUE(info->currentState->disks[0].found);
  EXPECT_EQ(info->root->firstChild->disks[0].fileName, dir_ / "work/base.plax");
  EXPECT_EQ(info->root->firstChild->firstChild->disks[0].fileName, dir_ / "delta1.plax");
  /* The working directory exists, so the suspend directory is not searched. */
  EXPECT_TRUE(info->checkpointFile.empty());
  // These paths are made absolute without looking for the files: neither exists here. A name that
  // is already absolute is kept, and the journal's name is the database's with "-journal" added.
  EXPECT_EQ(info->nvramPath, dir_ / "vm.nvram");
  EXPECT_EQ(info->namespaceDatabasePath, "/abs/ns.db");
  EXPECT_EQ(info->namespaceJournalPath, "/abs/ns.db-journal");
}

// The working directory named here does not exist, so it stays out of the search path and the
// suspend directory takes the front place. That is why the checkpoint file is found here and not
// in the test before.
TEST_F(SnapshotConfigExpand, SuspendDirectoryIsSearchedWithoutAWorkingDirectory) {
  dir_.Write("suspend/vm.lumo", "");
  std::string config = dir_.WriteKeys("vm.zox", {{"config.version", "8"},
                                                 {"checkpoint.vmState", "vm.lumo"},
                                                 {"suspend.directory", "suspend"},
                                                 {"workingDir", "missing"}});
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(SnapshotConfigInfoGet(config.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_NONE, &info).kind,
            SNAPSHOT_ERROR_SUCCESS);
  InfoPtr owner(info);
  EXPECT_EQ(info->searchPath, "suspend;.");
  EXPECT_EQ(info->checkpointFile, dir_ / "suspend/vm.lumo");
}

TEST_F(SnapshotConfigExpand, MissingFilesFailUnlessTolerated) {
  ASSERT_TRUE(library_.initialised());
  std::string present = dir_.FlatDisk("present.plax");
  std::string extentless = dir_.FlatDisk("extentless.plax");
  // Leaves the disk's descriptor in place and removes the data file it refers to, so that the disk
  // itself is found but cannot be opened completely.
  std::filesystem::remove(dir_ / "extentless-flat.img");
  const struct {
    const char *disk;
    uint32_t kind;
    std::string missing;
  } cases[] = {
      {"present.plax", SNAPSHOT_ERROR_SUCCESS, ""},
      {"absent.plax", SNAPSHOT_ERROR_NOTFOUND, "absent.plax"},
      /* The disk library opens a disk's extents to list them: a missing extent fails the
       * listing. Tolerated, it ends that node's disks. */
      {"extentless.plax", SNAPSHOT_ERROR_DIVUVOV, ""},
  };
  for (const auto &each : cases) {
    std::string config = dir_.WriteKeys("vm.zox", OneDiskConfig(each.disk));
    // Each disk is tried strictly and tolerantly. The record is read anew each time, because
    // expansion replaces the file names in it and a second run would start from changed data.
    for (bool tolerate : {false, true}) {
      SnapshotConfigInfo *info = nullptr;
      ASSERT_EQ(
          SnapshotConfigInfoRead(config.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_NONE, &info).kind,
          SNAPSHOT_ERROR_SUCCESS);
      InfoPtr owner(info);
      char *missing = nullptr;
      SnapshotError error = SnapshotConfigInfoExpand(info, tolerate, &missing);
      EXPECT_EQ(error.kind, tolerate ? SNAPSHOT_ERROR_SUCCESS : each.kind)
          << each.disk << " tolerate " << tolerate;
      // The name is reported as it stands in the configuration, not as a full path, and it is
      // reported even when the missing file is tolerated. The caller owns the string; freeing null
      // is harmless.
      EXPECT_EQ(missing == nullptr ? "" : std::string(missing), each.missing) << each.disk;
      free(missing);
    }
  }
}

// Reading accepts the entry, and only expansion, which has to resolve a file, refuses it.
// Tolerating missing files does not help, because an entry with no file to look for is malformed
// rather than missing.
TEST_F(SnapshotConfigExpand, DiskWithNeitherNameNorUrlIsRefused) {
  ReadResult result = ReadBuffers({{"config.version", "8"}}, {{"snapshot.numSnapshots", "1"},
                                                              {"snapshot0.uid", "1"},
                                                              {"snapshot0.numDisks", "1"},
                                                              {"snapshot0.disk0.node", "scsi0:0"}});
  ASSERT_EQ(result.error.kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(SnapshotConfigInfoExpand(result.info.get(), true).kind, SNAPSHOT_ERROR_CONFIG);
}

// Adds nothing to the fixture; the separate type gives the write-back tests a suite name of their
// own.
class SnapshotConfigWriteBack : public SnapshotConfigExpand {};

TEST_F(SnapshotConfigWriteBack, UnchangedRecordWritesNoFile) {
  dir_.FlatDisk("child.plax");
  dir_.FlatDisk("base.plax");
  std::string config = dir_.WriteKeys("vm.zox", OneDiskConfig("child.plax"));
  dir_.WriteKeys("vm.quen", {{"snapshot.lastUID", "1"},
                             {"snapshot.numSnapshots", "1"},
                             {"snapshot.current", "1"},
                             {"snapshot0.uid", "1"},
                             {"snapshot0.filename", "vm-Snapshot1.tavo"},
                             {"snapshot0.numDisks", "1"},
                             {"snapshot0.disk0.fileName", "base.plax"},
                             {"snapshot0.disk0.node", "scsi0:0"}});
  auto before = dir_.Listing();
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(
      SnapshotConfigInfoGet(config.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_READWRITE, &info).kind,
      SNAPSHOT_ERROR_SUCCESS);
  InfoPtr owner(info);
  ASSERT_EQ(SnapshotConfigInfoWrite(info).kind, SNAPSHOT_ERROR_SUCCESS);
  // Frees the record before the directory is listed again, so that whatever the locked read kept
  // in the directory is released first and the comparison sees only lasting changes.
  owner.reset();
  EXPECT_EQ(dir_.Listing(), before);
}

TEST_F(SnapshotConfigWriteBack, ChangesAreWrittenAndReadBack) {
  std::string config = dir_.WriteKeys(
      "vm.zox", {{"config.version", "7"}, {"snapshot.version", "2"}, {"displayName", "old"}});
  dir_.WriteKeys("vm.quen", {{"snapshot.numSnapshots", "1"},
                             {"snapshot0.uid", "1"},
                             {"snapshot0.displayName", "one"},
                             {"obsolete.key", "dropped"}});
  {
    // The inner block ends the life of this record, and with it the read-write lock, before the
    // files are read again below.
    ReadResult result = Read(config, SNAPSHOT_LOCK_READWRITE);
    ASSERT_EQ(result.error.kind, SNAPSHOT_ERROR_SUCCESS);
    SnapshotConfigInfo *info = result.info.get();
    info->displayName = "new name";
    // The test picks the new uid itself, so it has to raise the last uid used as well; writing the
    // record does not do this for it here.
    info->lastUID = 2;
    auto *child = new SnapshotNode;
    child->uid = 2;
    child->displayName = "two";
    // From here on the tree owns the node, so the test does not delete it. The current snapshot
    // may then point to it, as it now belongs to the record's tree.
    SnapshotNodeAddChild(info->root->firstChild, child);
    info->currentSnapshot = child;
    ASSERT_EQ(SnapshotConfigInfoWrite(info).kind, SNAPSHOT_ERROR_SUCCESS);
  }
  ReadResult result = Read(config);
  ASSERT_EQ(result.error.kind, SNAPSHOT_ERROR_SUCCESS);
  // The file began as version 7 with snapshot.version 2; writing brings it up to 8.
  EXPECT_EQ(result.info->configVersion, "8");
  EXPECT_EQ(result.info->displayName, "new name");
  EXPECT_EQ(result.info->lastUID, 2);
  EXPECT_EQ(result.info->currentSnapshot->uid, 2);
  EXPECT_EQ(result.info->currentSnapshot->parent->displayName, "one");
  Dictionary *database = Dictionary_Create();
  // Loads the file as a bare dictionary, because the record has no field that would show an
  // unknown key. The key is gone: the database is written from the record and not patched line by
  // line.
  ASSERT_TRUE(Dictionary_Load(database, (dir_ / "vm.quen").c_str()));
  EXPECT_FALSE(Dictionary_IsDefined(database, "obsolete.key"));
  Dictionary_Free(database);
}

TEST_F(SnapshotConfigWriteBack, TreeIsWrittenParentsFirst) {
  ReadResult result = ReadBuffers({{"config.version", "8"}}, kTreeDatabase);
  ASSERT_EQ(result.error.kind, SNAPSHOT_ERROR_SUCCESS);
  /* A child added under the first snapshot after its siblings still follows its parent. */
  auto *late = new SnapshotNode;
  // The path below goes from the root to snapshot 1, its first child 2 and that one's sibling 3,
  // so the late node hangs under 3. The reader refuses a child listed before its parent, hence the
  // writer has to emit 3 before 9, or the read back below fails.
  late->uid = 9;
  SnapshotNodeAddChild(result.info->root->firstChild->firstChild->nextSibling, late);
  char *configText = nullptr;
  char *databaseText = nullptr;
  size_t configLength = 0;
  size_t databaseLength = 0;
  ASSERT_EQ(SnapshotConfigInfoToBuffers(result.info.get(), &configText, &configLength,
                                        &databaseText, &databaseLength)
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  // The length reported leaves out the terminating null, while the text does carry one and can be
  // used as a C string.
  EXPECT_EQ(strlen(configText), configLength);
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(SnapshotConfigInfoReadFromBuffers(configText, databaseText, &info).kind,
            SNAPSHOT_ERROR_SUCCESS);
  InfoPtr owner(info);
  free(configText);
  free(databaseText);
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 9)->parent->uid, 3);
  // The screenshot must come back as a screenshot under snapshot 2 and not as one more snapshot,
  // so the writer has to keep the two kinds in separate lists.
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 4)->type, SNAPSHOT_TYPE_SCREENSHOT);
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 4)->parent->uid, 2);
  EXPECT_EQ(info->currentSnapshot->uid, 2);
  EXPECT_EQ(SnapshotTreeFindUID(info->root, 2)->tovans[0].elapsedTime, 123456789012);
}

// A setter compares the new value with the one stored, or with the given default when the key is
// undefined, and marks the holder changed only when they differ. That flag is what lets an
// unchanged record be written without touching a file.
TEST(SnapshotConfigHolders, SetsOnlyWhatDiffers) {
  SnapshotConfigHolder holder{Dictionary_Create(), false};
  SnapshotConfigSetInt32(&holder, 4, 4, "snapshot.mru.maxNum");
  SnapshotConfigSetString(&holder, nullptr, nullptr, "a.%s", "b");
  SnapshotConfigSetBool(&holder, true, true, "x");
  EXPECT_FALSE(holder.changed);
  SnapshotConfigSetString(&holder, "value", nullptr, "a.%s", "b");
  EXPECT_TRUE(holder.changed);
  // "A.B" finds what was stored as "a.b", so key names ignore case. The string returned is a copy
  // that the caller frees.
  char *value = SnapshotConfigGetString(&holder, "default", "A.B");
  EXPECT_STREQ(value, "value");
  free(value);
  value = SnapshotConfigGetString(&holder, "", "missing");
  EXPECT_EQ(value, nullptr);
  // Cleared by hand so that the next check sees only the effect of SnapshotConfigSetPath, which
  // must also recognise an equal value.
  holder.changed = false;
  SnapshotConfigSetPath(&holder, "value", "a.b");
  EXPECT_FALSE(holder.changed);

  std::vector<std::string> list = {"one", "two"};
  SnapshotConfigSetStringList(&holder, list, "numItems", "item");
  std::vector<std::string> readBack;
  ASSERT_TRUE(SnapshotConfigGetStringList(&holder, "numItems", "item", &readBack));
  EXPECT_EQ(readBack, list);
  // Raises the count to a million while two items exist. The getter has to fail and also empty the
  // output, which still holds the two items from the successful call.
  SnapshotConfigSetInt32(&holder, 1000000, 0, "numItems");
  EXPECT_FALSE(SnapshotConfigGetStringList(&holder, "numItems", "item", &readBack));
  EXPECT_TRUE(readBack.empty());
  // The holder only points to the dictionary and does not free it.
  Dictionary_Free(holder.dict);
}

// The statement runs in a child process, so the panic does not end the test program; the child's
// error output must contain the given text. Setting without a dictionary is a programming error
// and not one that is returned.
TEST(SnapshotConfigHoldersDeathTest, SettingWithoutADictionaryPanics) {
  SnapshotConfigHolder holder{nullptr, false};
  EXPECT_DEATH(SnapshotConfigSetInt32(&holder, 1, 0, "x"), "NOT_REACHED");
}

TEST(SnapshotConfigCache, CachedRecordIsSharedUntilTurnedOff) {
  VmDirectory dir;
  std::string config = dir.WriteKeys("vm.zox", {{"config.version", "8"}});
  std::string other = dir.WriteKeys("other.zox", {{"config.version", "8"}});
  // Turning the cache on twice counts twice, so it takes two calls to turn it off.
  ASSERT_EQ(SnapshotConfigCacheOn(config.c_str(), nullptr, nullptr).kind, SNAPSHOT_ERROR_SUCCESS);
  ASSERT_EQ(SnapshotConfigCacheOn(config.c_str(), nullptr, nullptr).kind, SNAPSHOT_ERROR_SUCCESS);
  SnapshotConfigInfo *info = nullptr;
  ASSERT_EQ(SnapshotConfigInfoRead(other.c_str(), nullptr, nullptr, 0, &info).kind,
            SNAPSHOT_ERROR_SUCCESS);
  // While the cache is on, a read returns the cached record whatever path is asked for: here
  // other.zox yields the record of vm.zox.
  EXPECT_EQ(info, snapshotConfigInfo);
  // A record from a read that may be cached goes back through Release, which drops a reference.
  // Freeing it directly would pull the shared record away from the other holders.
  SnapshotConfigInfoRelease(info);
  // With the flag set, the caller does not accept the shared record, and the read is refused for
  // as long as the cache is on.
  EXPECT_EQ(SnapshotConfigInfoReadEx(other.c_str(), nullptr, nullptr, 0, true, &info).kind,
            SNAPSHOT_ERROR_LOCKED);
  SnapshotConfigCacheOff();
  // One of the two uses is left, so the record has to survive the first call. The second call
  // drops it and brings the count to 0.
  EXPECT_NE(snapshotConfigInfo, nullptr);
  SnapshotConfigCacheOff();
  EXPECT_EQ(snapshotConfigInfo, nullptr);
  EXPECT_EQ(snapshotConfigInfoRefCount, 0);
  ASSERT_EQ(SnapshotConfigInfoRead(other.c_str(), nullptr, nullptr, 0, &info).kind,
            SNAPSHOT_ERROR_SUCCESS);
  // With the cache off the path counts again, and the record is really that of other.zox.
  EXPECT_EQ(info->vmName, "other");
  SnapshotConfigInfoRelease(info);
}

}  // namespace
