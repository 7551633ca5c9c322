/*
 * The file lists of a virtual machine: configuration companions, suspend state, the files of one
 * snapshot, log files and the disks of the current state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snapshot.h"
#include "snapshotTestSupport.h"

namespace {

// What one query gave back. The count is kept as the query reported it, apart from the paths, so a
// test can notice when the two disagree.
struct Listed {
  SnapshotError error;
  std::vector<std::string> paths;
  int count;
};

// Takes over the list: the strings are copied first, then the whole list is freed, and the
// caller's pointer must not be used again. A null list gives an empty vector.
std::vector<std::string> Strings(SnapshotFileList *list) {
  std::vector<std::string> strings;
  for (SnapshotFileList *node = list; node != nullptr; node = node->next) {
    strings.emplace_back(node->string);
  }
  Snapshot_FreeStringList(list);
  return strings;
}

template <typename Query>
Listed List(Query query) {
  SnapshotFileList *list = nullptr;
  // Starts at -1 so that a query which leaves the count alone is not mistaken for one that found
  // nothing.
  int count = -1;
  SnapshotError error = query(&list, &count);
  return {error, Strings(list), count};
}

// GoogleTest builds a new fixture for each test, so files written by one test are not seen by
// another. Members are destroyed in reverse order: the directory goes before the disk library.
class SnapshotFileEnum : public ::testing::Test {
 protected:
  DiskLibrary library_;
  VmDirectory dir_;
};

TEST_F(SnapshotFileEnum, ConfigFilesListOnlyWhatExists) {
  std::string config = dir_.WriteKeys("vm.zox", {{"config.version", "8"}});
  // Holds config by reference and reads the directory anew on each call, so the same query can be
  // repeated after files have been added.
  auto configFiles = [&](SnapshotFileList **list, int *count) {
    return Snapshot_GetConfigFiles(config.c_str(), nullptr, nullptr, list, count);
  };
  Listed listed = List(configFiles);
  ASSERT_EQ(listed.error.kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(listed.count, 0);
  EXPECT_TRUE(listed.paths.empty());
  /* The query created nothing, not even the database its locked read would make. */
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vm.quen"));

  // Empty files are enough, as this query lists files by their existence; an empty database is
  // also accepted as readable.
  dir_.Write("vm.quen", "");
  dir_.Write("nvram", "");
  listed = List(configFiles);
  ASSERT_EQ(listed.error.kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(listed.count, 2);
  EXPECT_EQ(listed.paths, (std::vector<std::string>{dir_ / "vm.quen", dir_ / "nvram"}));

  EXPECT_EQ(Snapshot_GetConfigFiles(nullptr, nullptr, nullptr, nullptr, nullptr).kind,
            SNAPSHOT_ERROR_INVAL);
  // The configuration is valid here, so the null outputs alone cause the refusal.
  EXPECT_EQ(Snapshot_GetConfigFiles(config.c_str(), nullptr, nullptr, nullptr, nullptr).kind,
            SNAPSHOT_ERROR_INVAL);
}

TEST_F(SnapshotFileEnum, SuspendFiles) {
  std::string config =
      dir_.WriteKeys("vm.zox", {{"config.version", "8"}, {"checkpoint.vmState", "vm.lumo"}});
  auto suspendFiles = [&](SnapshotFileList **list, int *count) {
    return Snapshot_GetSuspendFiles(config.c_str(), nullptr, nullptr, list, count);
  };
  // The key names vm.lumo, but the file is not there yet. That counts as nothing to list, not as
  // an error.
  Listed listed = List(suspendFiles);
  ASSERT_EQ(listed.error.kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(listed.count, 0);

  dir_.Write("vm.lumo", "");
  listed = List(suspendFiles);
  EXPECT_EQ(listed.paths, std::vector<std::string>{dir_ / "vm.lumo"});
  EXPECT_EQ(listed.count, 1);

  // No key names vm.kelv. It is found beside the configured state file under the same stem, and is
  // listed in front of it.
  dir_.Write("vm.kelv", "");
  listed = List(suspendFiles);
  EXPECT_EQ(listed.paths, (std::vector<std::string>{dir_ / "vm.kelv", dir_ / "vm.lumo"}));
  EXPECT_EQ(listed.count, 2);
}

// Snapshot 1 covers disks, snapshot 2 recordings. The state file must exist for a snapshot to be
// listed at all, while the recordings of snapshot 2 are listed from the database without being
// created here.
TEST_F(SnapshotFileEnum, FilesOfOneSnapshot) {
  ASSERT_TRUE(library_.initialised());
  dir_.FlatDisk("current.plax");
  dir_.FlatDisk("a.plax");
  dir_.FlatDisk("b.plax");
  dir_.Write("vm-Snapshot1.tavo", "");
  dir_.Write("vm-Snapshot1.kelv", "");
  std::string config =
      dir_.WriteKeys("vm.zox", With(OneDiskConfig("current.plax"), {{"workingDir", "/elsewhere"}}));
  dir_.WriteKeys("vm.quen", {{"snapshot.numSnapshots", "2"},
                             {"snapshot0.uid", "1"},
                             {"snapshot0.filename", "vm-Snapshot1.tavo"},
                             {"snapshot0.numDisks", "2"},
                             {"snapshot0.disk0.fileName", "a.plax"},
                             {"snapshot0.disk1.fileName", "b.plax"},
                             {"snapshot1.uid", "2"},
                             {"snapshot1.filename", "vm-Snapshot2.tavo"},
                             {"snapshot1.numTovans", "2"},
                             {"snapshot1.tovan0.fileName", "rec.log"},
                             {"snapshot1.tovan1.fileName", "/abs/rec2.log"}});
  // uid is captured by value because it is a parameter of the outer lambda and is gone once that
  // returns; config outlives both lambdas, so a reference to it is enough.
  auto snapshotFiles = [&](int uid) {
    return [&config, uid](SnapshotFileList **list, int *count) {
      return Snapshot_GetSnapshotFiles(config.c_str(), nullptr, nullptr, uid, list, count);
    };
  };
  Listed listed = List(snapshotFiles(1));
  ASSERT_EQ(listed.error.kind, SNAPSHOT_ERROR_SUCCESS);
  // The lists come out with the state file last and the disks in reverse: b.plax (disk1) stands
  // before a.plax (disk0). The .kelv file is included though the database does not mention it.
  EXPECT_EQ(listed.paths,
            (std::vector<std::string>{dir_ / "b.plax", dir_ / "a.plax", dir_ / "vm-Snapshot1.kelv",
                                      dir_ / "vm-Snapshot1.tavo"}));
  EXPECT_EQ(listed.count, 4);

  /* The state file of snapshot 2 does not exist. */
  listed = List(snapshotFiles(2));
  // A state file that is not there fails the whole query, with no partial list, whereas absent
  // configuration companions are simply left out.
  EXPECT_EQ(listed.error.kind, SNAPSHOT_ERROR_NOTFOUND);
  EXPECT_TRUE(listed.paths.empty());
  dir_.Write("vm-Snapshot2.tavo", "");
  listed = List(snapshotFiles(2));
  ASSERT_EQ(listed.error.kind, SNAPSHOT_ERROR_SUCCESS);
  // The relative recording is resolved against workingDir and becomes /elsewhere/rec.log, and the
  // absolute one is kept as it stands. The state file is found in the configuration's own
  // directory, not under workingDir.
  EXPECT_EQ(listed.paths, (std::vector<std::string>{"/abs/rec2.log", "/elsewhere/rec.log",
                                                    dir_ / "vm-Snapshot2.tavo"}));

  // Uid 0 is refused as an argument, while 7 is a proper uid that the database does not hold,
  // hence the two different errors.
  EXPECT_EQ(List(snapshotFiles(0)).error.kind, SNAPSHOT_ERROR_INVAL);
  EXPECT_EQ(List(snapshotFiles(7)).error.kind, SNAPSHOT_ERROR_NOTFOUND);
}

// Neither vm.zox nor vm.quen is written: both are passed as text. The directory can therefore come
// only from the path keys in the configuration text, and the state file is the one thing that must
// be on disk.
TEST_F(SnapshotFileEnum, FilesOfOneSnapshotFromBuffers) {
  dir_.Write("vm-Snapshot1.tavo", "");
  std::string configText = DictionaryText({{"config.version", "8"},
                                           {"vmPath", dir_.path()},
                                           {"cfgFilename", dir_ / "vm.zox"},
                                           {"vmName", "vm"},
                                           {"quenFilename", dir_ / "vm.quen"}});
  std::string databaseText = DictionaryText({{"snapshot.numSnapshots", "1"},
                                             {"snapshot0.uid", "1"},
                                             {"snapshot0.filename", "vm-Snapshot1.tavo"}});
  Listed listed = List([&](SnapshotFileList **list, int *count) {
    return Snapshot_GetSnapshotFilesFromBuffers(configText.c_str(), databaseText.c_str(), 1, list,
                                                count);
  });
  ASSERT_EQ(listed.error.kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(listed.paths, std::vector<std::string>{dir_ / "vm-Snapshot1.tavo"});
}

// A copy's number goes before the extension (own-0.txt), or at the end of a name without one
// (vmlog-1). Copy n counts when n is below the keep count: with a count of 1, own-0.txt is listed
// and own-1.txt is not. Without the key, copies 0 to 2 are taken and 3 is left out. Numbers must
// be written plainly, so ostrel-01.log is no copy. The log itself may be absent while its copies
// are still listed.
TEST_F(SnapshotFileEnum, LogFilesAndTheirRotatedCopies) {
  const struct {
    const char *what;
    Keys keys;
    std::vector<std::string> existing;
    std::vector<std::string> expected; /* in the order found */
  } cases[] = {
      {"default name and rotation",
       {},
       {"ostrel.log", "ostrel-0.log", "ostrel-2.log", "ostrel-3.log"},
       {"ostrel.log", "ostrel-0.log", "ostrel-2.log"}},
      {"no copies kept", {{"log.keepold", "0"}}, {"ostrel.log", "ostrel-0.log"}, {"ostrel.log"}},
      {"own keys win",
       {{"zox.log.fileName", "own.txt"}, {"log.fileName", "other.log"}, {"zox.log.keepold", "1"}},
       {"own.txt", "own-0.txt", "own-1.txt", "other.log"},
       {"own.txt", "own-0.txt"}},
      {"a name without extension", {{"log.fileName", "vmlog"}}, {"vmlog-1"}, {"vmlog-1"}},
      {"a huge keep count",
       {{"log.keepold", "2000000000"}},
       {"ostrel-1.log", "ostrel-1999999999.log", "ostrel-2000000000.log", "ostrel-01.log"},
       {"ostrel-1.log", "ostrel-1999999999.log"}},
      {"a copy numbered beyond the directory's size",
       {{"log.keepold", "10"}},
       {"ostrel-9.log", "ostrel-10.log", "ostrel-x.log"},
       {"ostrel-9.log"}},
  };
  for (const auto &each : cases) {
    // A directory of its own for each case, since a log left by an earlier case would be listed by
    // the next.
    VmDirectory dir;
    std::string config = dir.WriteKeys("vm.zox", With({{"config.version", "8"}}, each.keys));
    for (const std::string &name : each.existing) {
      dir.Write(name, "");
    }
    Listed listed = List([&](SnapshotFileList **list, int *count) {
      return Snapshot_GetLogFiles(config.c_str(), nullptr, nullptr, list, count);
    });
    ASSERT_EQ(listed.error.kind, SNAPSHOT_ERROR_SUCCESS) << each.what;
    std::vector<std::string> expected;
    // The table gives names in the order found, but the query returns the last one found first, so
    // the expectation is built backwards.
    for (auto name = each.expected.rbegin(); name != each.expected.rend(); ++name) {
      expected.push_back(dir / *name);
    }
    EXPECT_EQ(listed.paths, expected) << each.what;
    EXPECT_EQ(listed.count, static_cast<int>(expected.size())) << each.what;
  }

  VmDirectory dir;
  // An absolute log name is used as it is, even though it points into a subdirectory, and is not
  // joined to the VM's directory.
  std::string config =
      dir.WriteKeys("vm.zox", {{"config.version", "8"}, {"log.fileName", dir / "logs/abs.log"}});
  dir.Write("logs/abs.log", "");
  Listed listed = List([&](SnapshotFileList **list, int *count) {
    return Snapshot_GetLogFiles(config.c_str(), nullptr, nullptr, list, count);
  });
  EXPECT_EQ(listed.paths, std::vector<std::string>{dir / "logs/abs.log"});
}

// Devices and files come as two parallel lists, matched by position. A disk that exists is given
// by its full path; one that does not keeps the name from the configuration, here gone.plax. An
// independent disk is included too.
TEST_F(SnapshotFileEnum, BaseDisksAreTheCurrentStateToleratingMissingFiles) {
  ASSERT_TRUE(library_.initialised());
  dir_.FlatDisk("a.plax");
  std::string config = dir_.WriteKeys("vm.zox", {{"config.version", "8"},
                                                 {"ide0:0.present", "TRUE"},
                                                 {"ide0:0.fileName", "a.plax"},
                                                 {"scsi0.present", "TRUE"},
                                                 {"scsi0:2.present", "TRUE"},
                                                 {"scsi0:2.fileName", "gone.plax"},
                                                 {"scsi0:2.mode", "independent-persistent"}});
  SnapshotFileList *devices = nullptr;
  SnapshotFileList *files = nullptr;
  int count = 0;
  ASSERT_EQ(Snapshot_GetBaseDisks(config.c_str(), nullptr, nullptr, &devices, &files, &count).kind,
            SNAPSHOT_ERROR_SUCCESS);
  // The number of disks, that is, the length of either list, not the sum of both.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Strings(devices), (std::vector<std::string>{"scsi0:2", "ide0:0"}));
  EXPECT_EQ(Strings(files), (std::vector<std::string>{"gone.plax", dir_ / "a.plax"}));
  // Strings has freed both lists but could not clear these two variables, so their old values must
  // not be followed from here on.
  EXPECT_EQ(Snapshot_GetBaseDisks(config.c_str(), nullptr, nullptr, &devices, nullptr, &count).kind,
            SNAPSHOT_ERROR_INVAL);
}

TEST_F(SnapshotFileEnum, ReadErrorsAreReturnedUnchanged) {
  std::string legacy = dir_.WriteKeys("old.zox", {{"config.version", "6"}});
  SnapshotFileList *list = nullptr;
  int count = 0;
  EXPECT_EQ(Snapshot_GetConfigFiles(legacy.c_str(), nullptr, nullptr, &list, &count).kind,
            SNAPSHOT_ERROR_VERSION);
  EXPECT_EQ(Snapshot_GetLogFiles((dir_ / "none.zox").c_str(), nullptr, nullptr, &list, &count).kind,
            SNAPSHOT_ERROR_NOTFOUND);
  // Both outputs still hold their starting values after the two failed calls, so there is no list
  // to free.
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0);
}

}  // namespace
