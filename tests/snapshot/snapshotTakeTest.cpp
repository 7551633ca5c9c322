/*
 * Taking snapshots and screenshots of fixture VMs whose disks the disk library makes: the tree,
 * the state files and the configuration read back; the checks that refuse a snapshot; UID
 * allocation; and a failure at each step that must leave the VM as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "checkpointDumper.h"
#include "cryptoKeyTestSupport.h"
#include "diskCreateTestSupport.h"
#include "file.h"
#include "snapshotInfoTestSupport.h"
#include "snapshotInt.h"
#include "snapshotStateInt.h"
#include "snapshotTestSupport.h"

namespace {

/* Text that does not compress: it makes files larger than a size limit. */
std::string Incompressible(size_t length) {
  std::mt19937 random(7);
  std::string text(length, '0');
  for (char &c : text) {
    c = "0123456789abcdef"[random() % 16];
  }
  return text;
}

/* A suspend checkpoint holding a screen image. */
void WriteImageCheckpoint(const std::string &path, const std::string &image) {
  Dumper *dumper = Dumper_Create();
  ASSERT_TRUE(Dumper_BeginSave(dumper, 1, path.c_str(), 0, 9));
  ASSERT_TRUE(Dumper_BeginGroup(dumper, "MKSZOX"));
  ASSERT_TRUE(Dumper_BeginBlock(dumper, "imageData", -1, -1, 0, image.size(), false));
  ASSERT_TRUE(image.empty() || Dumper_WriteBlockData(dumper, image.data(), image.size()));
  ASSERT_TRUE(Dumper_EndBlock(dumper));
  ASSERT_TRUE(Dumper_EndGroup(dumper));
  ASSERT_TRUE(Dumper_EndSave(dumper, 1));
  Dumper_Free(dumper);
}

/* What a state file keeps of the VM's configuration files; absent ones are nullopt. */
struct Restored {
  SnapshotError error;
  std::string config;
  std::optional<std::string> nvram;
  std::optional<std::string> extendedConfig;
};
Restored Restore(SnapshotConfigInfo *info, const std::string &path, bool keepSizes = false) {
  SnapshotConfigData data{};
  Restored restored{SnapshotDumperData(info, path.c_str(), &data, false, keepSizes), "", {}, {}};
  if (!SnapshotFailed(restored.error)) {
    restored.config.assign(data.configText, static_cast<size_t>(data.configSize));
    if (data.nvramSize != -1) {
      restored.nvram.emplace(static_cast<char *>(data.nvram), static_cast<size_t>(data.nvramSize));
    }
    if (data.extendedConfigSize != -1) {
      restored.extendedConfig.emplace(data.extendedConfig,
                                      static_cast<size_t>(data.extendedConfigSize));
    }
  }
  SnapshotFreeConfigData(&data);
  return restored;
}

class SnapshotTakeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(library_.initialised()); }
  void TearDown() override { snapshotUncommittedUID = 0; }

  std::string Disk(const std::string &name, uint64_t capacity = 2048) {
    std::string path = dir_ / name;
    EXPECT_TRUE(
        DivuVov_IsSuccess(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, capacity)));
    return path;
  }
  /* Two persistent disks a.plax and b.plax (b's mode given). */
  Keys TwoDisks(const std::string &secondMode = "persistent") {
    return With(OneDiskConfig("a.plax"), {{"scsi0:1.present", "TRUE"},
                                          {"scsi0:1.fileName", "b.plax"},
                                          {"scsi0:1.mode", secondMode},
                                          {"nvram", "vm.nvram"}});
  }
  /* Written as the dictionary writer writes it, so that a configuration written back with the
   * same values has the same bytes. */
  void WriteVm(const Keys &config, const Keys &database = {}) {
    configPath_ = dir_.WriteKeys("vm.zox", With({{".encoding", "UTF-8"}}, config));
    dir_.WriteKeys("vm.quen", database);
  }
  /* The suspend checkpoint and (unless told otherwise) its memory file. */
  Keys Suspended(Keys config, bool memory = true) {
    dir_.Write("vm-1a2b.lumo", "suspended state");
    if (memory) {
      dir_.Write("vm-1a2b.kelv", "main memory");
    }
    config.emplace_back("checkpoint.vmState", "vm-1a2b.lumo");
    return config;
  }
  InfoPtr Read() { return ReadForUpdate(configPath_); }
  SnapshotError Take(uint32_t flags = 0, int32_t *uid = nullptr) {
    int32_t ignored = 0;
    return Snapshot_Take(configPath_.c_str(), nullptr, nullptr, "first", "taken by a test", 5,
                         flags, uid == nullptr ? &ignored : uid);
  }

  DiskLibrary library_;
  VmDirectory dir_;
  std::string configPath_;
};

TEST_F(SnapshotTakeTest, PoweredOffVmKeepsItsConfigurationFilesInTheStateFile) {
  Disk("a.plax");
  Disk("b.plax");
  dir_.Write("vm.nvram", std::string("\0nvram\xff", 7));
  WriteVm(TwoDisks());
  int32_t uid = 0;
  ASSERT_EQ(Take(0, &uid).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(uid, 1);

  InfoPtr info = Read();
  ASSERT_NE(info, nullptr);
  SnapshotNode *node = SnapshotTreeFindUID(info->root, 1);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->parent, info->root);
  EXPECT_EQ(info->currentSnapshot, node);
  EXPECT_EQ(info->lastUID, 1);
  EXPECT_EQ(node->type, 0);
  EXPECT_EQ(node->fileName, "vm-Snapshot1.tavo");
  EXPECT_EQ(node->displayName, "first");
  EXPECT_EQ(node->description, "taken by a test");
  EXPECT_EQ(node->clientFlags, 5);
  EXPECT_NE(node->createTimeHigh, 0u);
  /* The snapshot keeps the parents; the VM runs on new redo logs of them. */
  ASSERT_EQ(node->disks.size(), 2u);
  EXPECT_EQ(node->disks[0].fileName, dir_ / "a.plax");
  EXPECT_EQ(node->disks[1].fileName, dir_ / "b.plax");
  EXPECT_EQ(node->disks[1].deviceName, "scsi0:1");
  EXPECT_EQ(info->currentState->disks[0].fileName, dir_ / "a-000001.plax");
  EXPECT_EQ(info->currentState->disks[1].fileName, dir_ / "b-000001.plax");
  EXPECT_EQ(ParentHint(dir_ / "a-000001.plax"), "a.plax");

  Restored data = Restore(info.get(), dir_ / "vm-Snapshot1.tavo");
  ASSERT_EQ(data.error.kind, SNAPSHOT_ERROR_SUCCESS);
  /* The configuration as it was when the snapshot was taken: it names the parents. */
  EXPECT_NE(data.config.find("scsi0:0.fileName = \"a.plax\""), std::string::npos) << data.config;
  EXPECT_EQ(data.nvram, std::string("\0nvram\xff", 7));
  EXPECT_FALSE(data.extendedConfig.has_value());
  info.reset();

  /* A second snapshot goes under the first, and the VM moves on to the next redo logs. */
  ASSERT_EQ(Take(0, &uid).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(uid, 2);
  info = Read();
  SnapshotNode *second = SnapshotTreeFindUID(info->root, 2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->parent->uid, 1);
  EXPECT_EQ(second->disks[0].fileName, dir_ / "a-000001.plax");
  EXPECT_EQ(info->currentState->disks[0].fileName, dir_ / "a-000002.plax");
}

TEST_F(SnapshotTakeTest, ExtendedConfigurationIsKeptWhenItExists) {
  Disk("a.plax");
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "present" : "missing");
    std::filesystem::remove(dir_ / "vm.zoxf");
    if (present) {
      dir_.Write("vm.zoxf", "extended = \"1\"\n");
    }
    WriteVm(With(OneDiskConfig("a.plax"), {{"extendedConfigFile", "vm.zoxf"}}));
    int32_t uid = 0;
    ASSERT_EQ(Take(0, &uid).kind, SNAPSHOT_ERROR_SUCCESS);
    InfoPtr info = Read();
    std::string state = dir_ / ("vm-Snapshot" + std::to_string(uid) + ".tavo");
    Restored data = Restore(info.get(), state);
    ASSERT_EQ(data.error.kind, SNAPSHOT_ERROR_SUCCESS);
    EXPECT_EQ(data.extendedConfig.has_value(), present);
    if (present) {
      EXPECT_EQ(*data.extendedConfig, "extended = \"1\"\n");
    }
    EXPECT_FALSE(data.nvram.has_value());
    /* The configuration alone when the sizes are kept. */
    data = Restore(info.get(), state, true);
    ASSERT_EQ(data.error.kind, SNAPSHOT_ERROR_SUCCESS);
    EXPECT_FALSE(data.extendedConfig.has_value());
    EXPECT_NE(data.config.find("extendedConfigFile"), std::string::npos);
  }
}

TEST_F(SnapshotTakeTest, EncryptedVmKeepsItsStateFileEncrypted) {
  Disk("a.plax");
  KeyPtr key = GenerateKey("AES-256");
  char *exported = nullptr;
  size_t length = 0;
  ASSERT_EQ(CryptoKey_Export(key.get(), nullptr, &exported, &length), CRYPTO_ERROR_SUCCESS);
  WriteVm(With(OneDiskConfig("a.plax"), {{"dataFileKey", std::string(exported, length)}}));
  free(exported);
  ASSERT_EQ(Take().kind, SNAPSHOT_ERROR_SUCCESS);
  std::string state = dir_ / "vm-Snapshot1.tavo";
  EXPECT_EQ(FileBytes(state).find("a.plax"), std::string::npos);
  InfoPtr info = Read();
  Restored data = Restore(info.get(), state);
  ASSERT_EQ(data.error.kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_NE(data.config.find("scsi0:0.fileName = \"a.plax\""), std::string::npos);
  /* Without the VM's key the state file does not open. */
  std::string plainConfig = dir_.WriteKeys("plain.zox", OneDiskConfig("a.plax"));
  SnapshotConfigInfo *plain = nullptr;
  ASSERT_EQ(
      SnapshotConfigInfoRead(plainConfig.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_NONE, &plain)
          .kind,
      SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(Restore(plain, state).error.kind, SNAPSHOT_ERROR_DUMPER);
  SnapshotConfigInfoFree(plain);
}

TEST_F(SnapshotTakeTest, SuspendedVmTurnsItsCheckpointIntoTheStateFile) {
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "with memory file" : "without memory file");
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    Disk("a.plax");
    Disk("b.plax");
    WriteVm(Suspended(TwoDisks(), memory));
    ASSERT_EQ(Take().kind, SNAPSHOT_ERROR_SUCCESS);
    EXPECT_EQ(FileBytes(dir_ / "vm-Snapshot1.tavo"), "suspended state");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "vm-1a2b.lumo"));
    EXPECT_EQ(std::filesystem::exists(dir_ / "vm-Snapshot1.kelv"), memory);
    if (memory) {
      EXPECT_EQ(FileBytes(dir_ / "vm-Snapshot1.kelv"), "main memory");
      EXPECT_FALSE(std::filesystem::exists(dir_ / "vm-1a2b.kelv"));
    }
    InfoPtr info = Read();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(SnapshotTreeFindUID(info->root, 1)->type, 2);
    EXPECT_EQ(info->checkpointFile, dir_ / "vm-Snapshot1.tavo");
    EXPECT_TRUE(info->vmStateReadOnly);
    EXPECT_EQ(info->currentState->disks[0].fileName, dir_ / "a-000001.plax");
    info.reset();
    /* The state is now the snapshot's: nothing changed since. */
    auto before = Files(dir_.path());
    EXPECT_EQ(Take().kind, SNAPSHOT_ERROR_NOCHANGE);
    EXPECT_EQ(Files(dir_.path()), before);
  }
}

TEST_F(SnapshotTakeTest, RefusalsChangeNothing) {
  struct Case {
    const char *name;
    Keys config;
    bool suspended;
    uint32_t flags;
    uint32_t expectedKind;
  };
  Disk("a.plax");
  Disk("b.plax");
  dir_.Write("vm-Snapshot9.tavo", "x");
  dir_.Write("vm-Screenshot10.png", "x");
  /* One snapshot and one screenshot below it: screenshots do not count. */
  Keys database =
      With(SnapshotWithDisk(0, 9, 0, "a.plax"), {{"snapshot.numSnapshots", "1"},
                                                 {"snapshot.lastUID", "10"},
                                                 {"snapshot.current", "9"},
                                                 {"screenshot.numScreenshots", "1"},
                                                 {"screenshot0.uid", "10"},
                                                 {"screenshot0.snapshot", "9"},
                                                 {"screenshot0.filename", "vm-Screenshot10.png"}});
  for (const Case &test : {
           Case{"roaming", With(TwoDisks(), {{"roamingVM.enabled", "TRUE"}}), false, 0,
                SNAPSHOT_ERROR_INVAL},
           Case{"independent disk, suspended", TwoDisks("independent-persistent"), true, 0,
                SNAPSHOT_ERROR_INDEPDISK},
           Case{"no free space",
                With(TwoDisks(), {{"snapshot.minFreeSpace", "4611686018427387904"}}), false, 0,
                SNAPSHOT_ERROR_MINFREESPACE},
           Case{"a negative minimum is a huge one",
                With(TwoDisks(), {{"snapshot.minFreeSpace", "-1"}}), false, 0,
                SNAPSHOT_ERROR_MINFREESPACE},
           Case{"maximum reached", With(TwoDisks(), {{"snapshot.maxSnapshots", "1"}}), false, 0,
                SNAPSHOT_ERROR_MAXSNAPSHOTS},
           Case{"maximum 0", With(TwoDisks(), {{"snapshot.maxSnapshots", "0"}}), false, 0,
                SNAPSHOT_ERROR_MAXSNAPSHOTS},
           Case{"native required", TwoDisks(), false, SNAPSHOT_TAKE_NATIVE_REQUIRED,
                SNAPSHOT_ERROR_INVAL},
           Case{"suspended while recording", With(TwoDisks(), {{"replay.filename", "vm.daff"}}),
                true, 0, SNAPSHOT_ERROR_RRSUSPEND},
       }) {
    SCOPED_TRACE(test.name);
    WriteVm(test.suspended ? Suspended(test.config) : test.config, database);
    auto before = Files(dir_.path());
    EXPECT_EQ(Take(test.flags).kind, test.expectedKind);
    EXPECT_EQ(Files(dir_.path()), before);
  }
  /* The same independent disk does not stop a snapshot of the powered-off VM, nor does a
   * maximum above the count. */
  WriteVm(With(TwoDisks("independent-persistent"), {{"snapshot.maxSnapshots", "2"}}), database);
  int32_t uid = 0;
  ASSERT_EQ(Take(0, &uid).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(uid, 11);
  InfoPtr info = Read();
  EXPECT_EQ(info->currentState->disks[1].fileName, dir_ / "b.plax");
  info.reset();
  EXPECT_EQ(Take().kind, SNAPSHOT_ERROR_MAXSNAPSHOTS);
}

TEST_F(SnapshotTakeTest, FreeSpaceEqualToTheMinimumPasses) {
  Disk("a.plax");
  WriteVm(OneDiskConfig("a.plax"));
  InfoPtr info = Read();
  ASSERT_NE(info, nullptr);
  /* A working directory whose free space stands still: /proc has none at all. */
  info->workingDir = "/proc";
  info->minFreeSpace = 0;
  EXPECT_EQ(SnapshotCheckSpaceAndSnapshotNum(info.get()).kind, SNAPSHOT_ERROR_SUCCESS);
  info->minFreeSpace = 1;
  EXPECT_EQ(SnapshotCheckSpaceAndSnapshotNum(info.get()).kind, SNAPSHOT_ERROR_MINFREESPACE);
}

TEST_F(SnapshotTakeTest, UidsSkipFilesThatExist) {
  Disk("a.plax");
  dir_.Write("vm-Snapshot5.tavo", "someone's");
  dir_.Write("vm-state6.daff", "someone's");
  dir_.Write("vm-Screenshot7.png", "someone's");
  WriteVm(OneDiskConfig("a.plax"), {{"snapshot.lastUID", "4"}});
  std::map<std::string, std::string> before;
  for (const char *name : {"vm-Snapshot5.tavo", "vm-state6.daff", "vm-Screenshot7.png"}) {
    before[dir_ / name] = FileBytes(dir_ / name);
  }
  int32_t uid = 0;
  ASSERT_EQ(Take(0, &uid).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(uid, 7);
  InfoPtr info = Read();
  EXPECT_EQ(info->lastUID, 7);
  /* A screenshot's uid clashes only with screenshot images. */
  int32_t screenshotUid = 0;
  EXPECT_EQ(SnapshotAllocUID(info.get(), SNAPSHOT_TYPE_SCREENSHOT, &screenshotUid).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(screenshotUid, 8);
  info->lastUID = 6;
  EXPECT_EQ(SnapshotAllocUID(info.get(), SNAPSHOT_TYPE_SCREENSHOT, &screenshotUid).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(screenshotUid, 8);
  for (const auto &[path, bytes] : before) {
    EXPECT_EQ(FileBytes(path), bytes) << path;
  }
}

TEST_F(SnapshotTakeTest, HelperAndUncommittedSnapshots) {
  Disk("a.plax");
  WriteVm(OneDiskConfig("a.plax"));
  int32_t uid = 0;
  ASSERT_EQ(Take(SNAPSHOT_TAKE_HELPER, &uid).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(Read()->helperUID, uid);
  auto before = Files(dir_.path());
  EXPECT_EQ(Take(SNAPSHOT_TAKE_HELPER).kind, SNAPSHOT_ERROR_INVAL);
  EXPECT_EQ(Files(dir_.path()), before);

  ASSERT_EQ(Take(SNAPSHOT_TAKE_UNCOMMITTED, &uid).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(snapshotUncommittedUID, uid);
  EXPECT_EQ(Read()->uncommittedUID, uid);
  /* The database knows the pending uid; the snapshot itself is in the mirror only. */
  EXPECT_EQ(SnapshotTreeFindUID(Read()->root, uid), nullptr);
  SnapshotConfigInfo *mirror = nullptr;
  ASSERT_EQ(SnapshotConfigInfoReadEx(configPath_.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_NONE,
                                     true, &mirror)
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_NE(SnapshotTreeFindUID(mirror->root, uid), nullptr);
  SnapshotConfigInfoFree(mirror);
  /* While it is pending a take is refused once, and the pending uid is forgotten. */
  EXPECT_EQ(Take().kind, SNAPSHOT_ERROR_UNCOMMITTED);
  EXPECT_EQ(snapshotUncommittedUID, 0);
}

TEST_F(SnapshotTakeTest, UncommittedTakeFailsWhenItsMirrorCannotBeWritten) {
  Disk("a.plax");
  dir_.Write("vm-Snapshot1.tavo", "earlier");
  WriteVm(OneDiskConfig("a.plax"), With(SnapshotWithDisk(0, 1, 0, "a.plax"),
                                        {{"snapshot.numSnapshots", "1"},
                                         {"snapshot.lastUID", "1"},
                                         {"snapshot.current", "1"},
                                         {"snapshot0.description", Incompressible(64 * 1024)}}));
  {
    /* The database as the library writes it, so that its size is known. */
    InfoPtr info = Read();
    ASSERT_NE(info, nullptr);
    SnapshotConfigInfoWriteToDict(info.get(), &info->config, &info->database);
    info->database.changed = true;
    ASSERT_FALSE(SnapshotFailed(SnapshotConfigWrite(info.get(), false)));
  }
  auto before = Files(dir_.path());
  std::string database = dir_ / "vm.quen";
  LogCapture log;
  SnapshotError error;
  {
    /* Room for the database with its pending mark, not for the mirror that holds the new
     * snapshot too. */
    FileSizeLimit limit(std::filesystem::file_size(database) + 100);
    error = Take(SNAPSHOT_TAKE_UNCOMMITTED);
  }
  EXPECT_EQ(error.kind, SNAPSHOT_ERROR_DICTIONARY);
  EXPECT_TRUE(log.Saw("Failed to write mirror database"));
  EXPECT_FALSE(log.Saw("Could not clean up"));
  EXPECT_EQ(snapshotUncommittedUID, 0);
  /* Everything as it was; the database was written back with the same values. */
  auto after = Files(dir_.path());
  after.erase(database);
  before.erase(database);
  EXPECT_EQ(after, before);
  {
    InfoPtr info = Read();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->uncommittedUID, 0);
    EXPECT_EQ(info->lastUID, 1);
    EXPECT_EQ(SnapshotTreeCount(info->root, false), 1);
    EXPECT_EQ(info->currentState->disks[0].fileName, dir_ / "a.plax");
  }
  /* A commit of the failed take finds no pending snapshot and leaves the database alone. */
  std::string databaseBytes = FileBytes(database);
  snapshotUncommittedUID = 2;
  EXPECT_EQ(Snapshot_CommitSnapshot(configPath_.c_str(), nullptr, nullptr, 2).kind,
            SNAPSHOT_ERROR_INCONSISTENT);
  EXPECT_EQ(FileBytes(database), databaseBytes);
  EXPECT_FALSE(std::filesystem::exists(database + ".usd"));
}

TEST_F(SnapshotTakeTest, NativePreferredFallsBackToARedoLog) {
  Disk("a.plax");
  WriteVm(OneDiskConfig("a.plax"));
  ASSERT_EQ(Take(SNAPSHOT_TAKE_NATIVE_PREFERRED).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(Read()->currentState->disks[0].fileName, dir_ / "a-000001.plax");
}

TEST_F(SnapshotTakeTest, ExtraRedoLogsKeepTheCurrentSnapshot) {
  Disk("a.plax");
  WriteVm(OneDiskConfig("a.plax"));
  int32_t uid = 0;
  ASSERT_EQ(Take(SNAPSHOT_TAKE_EXTRA_REDO, &uid).kind, SNAPSHOT_ERROR_SUCCESS);
  InfoPtr info = Read();
  SnapshotNode *node = SnapshotTreeFindUID(info->root, uid);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(info->currentSnapshot, info->root);
  EXPECT_EQ(info->currentState->disks[0].fileName, dir_ / "a-000001.plax");
  EXPECT_EQ(node->disks[0].fileName, dir_ / "a-000002.plax");
  EXPECT_EQ(ParentHint(dir_ / "a-000002.plax"), "a.plax");
}

TEST_F(SnapshotTakeTest, FailuresLeaveTheVmAsItWas) {
  enum Setup : unsigned {
    kSuspended = 1,
    kBigConfig = 2,       /* the configuration (and so the state file) outgrows the limit */
    kBigDatabase = 4,     /* the snapshot database outgrows the limit */
    kBigSecondDisk = 8,   /* its redo log outgrows the limit */
    kTakenRedoNames = 16, /* the names of the snapshot's own redo logs are taken */
    kTakenMemoryName = 32,
    kMissingWorkDir = 64, /* the state file's directory is missing */
  };
  struct Case {
    const char *name;
    unsigned setup;
    uint32_t flags;
    uint32_t expectedKind; /* 0: any failure */
    const char *failedStep;
    bool databaseWrittenBack; /* the same values, maybe not the same bytes */
  };
  for (const Case &test : {
           Case{"state file not written", kBigConfig, 0, SNAPSHOT_ERROR_DUMPER,
                "SnapshotCreate failed", false},
           Case{"second disk not branched", kBigSecondDisk, 0, 0, "SnapshotBranch: Unlinking",
                false},
           Case{"snapshot's own disks not branched", kTakenRedoNames, SNAPSHOT_TAKE_EXTRA_REDO, 0,
                "Unlinking previous redo log", false},
           Case{"suspend file not moved", kSuspended | kMissingWorkDir, 0, SNAPSHOT_ERROR_NOTFOUND,
                "Failed to rename suspend file", false},
           Case{"memory file not moved", kSuspended | kTakenMemoryName, 0, SNAPSHOT_ERROR_NOPERM,
                "Failed to rename MainMem file", false},
           Case{"configuration not written", kSuspended | kBigConfig, 0, SNAPSHOT_ERROR_DICTIONARY,
                "Dictionary failed to write config file", false},
           Case{"database not written after the configuration", kBigDatabase, 0,
                SNAPSHOT_ERROR_DICTIONARY, "Failed to write quen file", false},
           Case{"uncommitted mark not written", kBigDatabase, SNAPSHOT_TAKE_UNCOMMITTED,
                SNAPSHOT_ERROR_DICTIONARY, "Failed to write quen file", false},
           Case{"state file not written after the uncommitted mark", kBigConfig,
                SNAPSHOT_TAKE_UNCOMMITTED, SNAPSHOT_ERROR_DUMPER, "SnapshotCreate failed", true},
       }) {
    SCOPED_TRACE(test.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    Disk("a.plax");
    Disk("b.plax", (test.setup & kBigSecondDisk) != 0 ? 8u * 1024 * 1024 : 2048);
    Keys config = TwoDisks();
    if ((test.setup & kBigConfig) != 0) {
      config.emplace_back("padding", Incompressible(400 * 1024));
    }
    if ((test.setup & kMissingWorkDir) != 0) {
      config.emplace_back("workingDir", "gone");
    }
    Keys database;
    if ((test.setup & kBigDatabase) != 0) {
      dir_.Write("vm-Snapshot1.tavo", "earlier");
      database = With(SnapshotWithDisk(0, 1, 0, "a.plax"),
                      {{"snapshot.numSnapshots", "1"},
                       {"snapshot.lastUID", "1"},
                       {"snapshot.current", "1"},
                       {"snapshot0.description", Incompressible(400 * 1024)}});
    }
    if ((test.setup & kTakenRedoNames) != 0) {
      for (int n = 2; n <= 6; n++) {
        std::filesystem::create_symlink(dir_ / "nowhere",
                                        dir_ / ("a-00000" + std::to_string(n) + ".plax"));
      }
    }
    if ((test.setup & kTakenMemoryName) != 0) {
      std::filesystem::create_directories(dir_ / "vm-Snapshot1.kelv");
    }
    bool suspended = (test.setup & kSuspended) != 0;
    WriteVm(suspended ? Suspended(config) : config, database);
    auto before = Files(dir_.path());
    InfoPtr expected = Read();
    ASSERT_NE(expected, nullptr);
    char *configText = nullptr;
    char *databaseText = nullptr;
    size_t length = 0;
    ASSERT_EQ(
        SnapshotConfigInfoToBuffers(expected.get(), &configText, &length, &databaseText, &length)
            .kind,
        SNAPSHOT_ERROR_SUCCESS);
    expected.reset();
    LogCapture log;
    SnapshotError error;
    {
      FileSizeLimit limit(150 * 1024);
      error = Take(test.flags);
    }
    EXPECT_TRUE(SnapshotFailed(error));
    if (test.expectedKind != 0) {
      EXPECT_EQ(error.kind, test.expectedKind);
    }
    EXPECT_TRUE(log.Saw(test.failedStep));
    auto after = Files(dir_.path());
    if (test.databaseWrittenBack) {
      after.erase(dir_ / "vm.quen");
      before.erase(dir_ / "vm.quen");
    }
    EXPECT_EQ(after, before);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "vm.quen.usd"));
    EXPECT_EQ(snapshotUncommittedUID, 0);
    EXPECT_FALSE(log.Saw("Could not clean up"));
    InfoPtr info = Read();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->currentState->disks[0].fileName, dir_ / "a.plax");
    char *configAfter = nullptr;
    char *databaseAfter = nullptr;
    ASSERT_EQ(
        SnapshotConfigInfoToBuffers(info.get(), &configAfter, &length, &databaseAfter, &length)
            .kind,
        SNAPSHOT_ERROR_SUCCESS);
    EXPECT_STREQ(configAfter, configText);
    EXPECT_STREQ(databaseAfter, databaseText);
    free(configText);
    free(databaseText);
    free(configAfter);
    free(databaseAfter);
  }
}

TEST_F(SnapshotTakeTest, ScreenshotKeepsTheImageOfTheSuspendedState) {
  Disk("a.plax");
  std::string image = "\x89PNG\r\n" + std::string(3000, 'i');
  WriteImageCheckpoint(dir_ / "vm-1a2b.lumo", image);
  WriteVm(With(OneDiskConfig("a.plax"), {{"checkpoint.vmState", "vm-1a2b.lumo"}}),
          {{"snapshot.lastUID", "2"}});
  int32_t uid = 0;
  ASSERT_EQ(
      SnapshotScreenshotCreate(configPath_.c_str(), nullptr, nullptr, "shot", "desc", 3, &uid).kind,
      SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(uid, 3);
  EXPECT_EQ(FileBytes(dir_ / "vm-Screenshot3.png"), image);
  InfoPtr info = Read();
  SnapshotNode *node = SnapshotTreeFindUID(info->root, 3);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->type, SNAPSHOT_TYPE_SCREENSHOT);
  EXPECT_EQ(node->fileName, "vm-Screenshot3.png");
  EXPECT_EQ(node->displayName, "shot");
  EXPECT_EQ(node->parent, info->root);
  EXPECT_EQ(info->currentSnapshot, info->root);
  EXPECT_EQ(info->lastUID, 3);
  info.reset();

  /* An image that cannot be written, no image and no suspended state change nothing. */
  struct Case {
    const char *name;
    std::string image;
    bool suspended;
    uint64_t limit;
    uint32_t expectedKind;
  };
  for (const Case &test : {
           Case{"image not written", Incompressible(300 * 1024), true, 150 * 1024,
                SNAPSHOT_ERROR_FILEIO},
           Case{"empty image", "", true, 1u << 30, SNAPSHOT_ERROR_INVAL},
           Case{"not suspended", image, false, 1u << 30, SNAPSHOT_ERROR_INVAL},
       }) {
    SCOPED_TRACE(test.name);
    std::filesystem::remove(dir_ / "vm-1a2b.lumo");
    Keys config = OneDiskConfig("a.plax");
    if (test.suspended) {
      WriteImageCheckpoint(dir_ / "vm-1a2b.lumo", test.image);
      config.emplace_back("checkpoint.vmState", "vm-1a2b.lumo");
    }
    configPath_ = dir_.WriteKeys("vm.zox", config);
    auto before = Files(dir_.path());
    SnapshotError error;
    {
      FileSizeLimit limit(test.limit);
      error = SnapshotScreenshotCreate(configPath_.c_str(), nullptr, nullptr, "shot", "", 0, &uid);
    }
    EXPECT_EQ(error.kind, test.expectedKind);
    EXPECT_EQ(Files(dir_.path()), before);
  }
}

TEST_F(SnapshotTakeTest, VmProcessTakesWithItsOwnStateFile) {
  Disk("a.plax");
  WriteVm(OneDiskConfig("a.plax"));
  char *statePath = nullptr;
  SnapshotPendingCreate *pending = nullptr;
  EXPECT_EQ(Snapshot_BeginCreate(configPath_.c_str(), nullptr, nullptr, "vm", "", 0, 0, 0,
                                 &statePath, &pending)
                .kind,
            SNAPSHOT_ERROR_INVAL); /* outside the VM process */
  snapshotInVMProcess = true;
  ASSERT_EQ(Snapshot_BeginCreate(configPath_.c_str(), nullptr, nullptr, "vm", "", 0, 0, 0,
                                 &statePath, &pending)
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_STREQ(statePath, (dir_ / "vm-Snapshot1.tavo").c_str());
  /* The VM process writes the state file with the configuration items itself. */
  Dumper *dumper = Dumper_Create();
  ASSERT_TRUE(Dumper_BeginSave(dumper, 1, statePath, 0, 9));
  ASSERT_TRUE(Dumper_BeginGroup(dumper, "Snapshot"));
  EXPECT_EQ(Snapshot_DumpConfigData(configPath_.c_str(), nullptr, nullptr, dumper).kind,
            SNAPSHOT_ERROR_SUCCESS);
  ASSERT_TRUE(Dumper_EndGroup(dumper));
  ASSERT_TRUE(Dumper_EndSave(dumper, 1));
  Dumper_Free(dumper);
  int32_t uid = 0;
  ASSERT_EQ(Snapshot_TakeDone(pending, true, &uid).kind, SNAPSHOT_ERROR_SUCCESS);
  snapshotInVMProcess = false;
  EXPECT_EQ(uid, 1);
  InfoPtr info = Read();
  EXPECT_NE(SnapshotTreeFindUID(info->root, 1), nullptr);
  EXPECT_EQ(info->currentState->disks[0].fileName, dir_ / "a-000001.plax");
  Restored data = Restore(info.get(), statePath);
  ASSERT_EQ(data.error.kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_NE(data.config.find("scsi0:0.fileName = \"a.plax\""), std::string::npos);
  free(statePath);
}

}  // namespace
