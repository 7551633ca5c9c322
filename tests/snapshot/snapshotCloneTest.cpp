/*
 * Cloning a VM (full and linked, of the current state and of a snapshot), reverting to a
 * snapshot and committing an uncommitted snapshot, on fixture VMs whose disks the disk library
 * makes and whose snapshot state files keep a configuration and an NVRAM image.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diskCreateTestSupport.h"
#include "divuVovEncryption.h"
#include "keySafeTestSupport.h"
#include "snapshotInfo.h"
#include "snapshotInt.h"
#include "snapshotStateInt.h"
#include "snapshotTestSupport.h"

namespace {

// Gives the information block to a unique_ptr, which calls this only for a non-null pointer, so a
// failed read needs no special care.
struct InfoDeleter {
  void operator()(SnapshotConfigInfo *info) const { SnapshotConfigInfoFree(info); }
};
using InfoPtr = std::unique_ptr<SnapshotConfigInfo, InfoDeleter>;

// Maps the path of each regular file below path to its bytes, so comparing two results shows files
// that were added, removed or changed. Directories are not entered in the map, and a new empty one
// would go unnoticed.
std::map<std::string, std::string> Files(const std::string &path) {
  std::map<std::string, std::string> files;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(path)) {
    if (entry.is_regular_file()) {
      files[entry.path().string()] = FileBytes(entry.path().string());
    }
  }
  return files;
}

// The capacity of the fixture's disks: 256 * 512 bytes = 128 KiB, small enough to read and compare
// whole.
constexpr uint64_t kSectors = 256;

// Records every call and returns true to let the clone continue. The data pointer must be a vector
// of exactly this pair type, as progress_ is.
bool Progress(void *data, uint64_t done, uint64_t total) {
  auto *calls = static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(data);
  calls->emplace_back(done, total);
  return true;
}

/* The sectors of the disk (and its parents) at path, or "" when it does not open. */
std::string DiskBytes(const std::string &path, KeySafeUserRing *ring = nullptr) {
  // OPEN_PARENT brings in the parent links, so sectors the top link never wrote come from below
  // it. A good read has 131072 bytes and cannot be confused with the "" of a failure.
  DiskHandle *handle = nullptr;
  if (DivuVov_IsFailure(DivuVov_Open(path.c_str(), OPEN_RDONLY | OPEN_PARENT, ring, &handle))) {
    return "";
  }
  std::string bytes(kSectors * 512, '\0');
  DivuVovError error = DivuVov_Read(handle, 0, kSectors, reinterpret_cast<uint8_t *>(bytes.data()),
                                    nullptr, nullptr);
  // Closed before the result is looked at, so a failed read does not leave the disk open.
  DivuVov_Close(handle);
  return DivuVov_IsSuccess(error) ? bytes : "";
}

/* What the library logged, to explain a failure. */
std::string Logged(const LogCapture &log) {
  std::string text;
  for (const std::string &line : log.lines()) {
    text += line;
  }
  return text;
}

// Fills 8 sectors (4096 bytes) from the given sector on. The disk is opened without OPEN_PARENT,
// so only this link is involved. A failed ASSERT here ends this helper, not the test that called
// it.
void WriteDisk(const std::string &path, char fill, uint64_t sector = 0,
               KeySafeUserRing *ring = nullptr) {
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(path.c_str(), 0, ring, &handle))) << path;
  std::string bytes(8 * 512, fill);
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Write(
      handle, sector, 8, reinterpret_cast<const uint8_t *>(bytes.data()), nullptr, nullptr)));
  DivuVov_Close(handle);
}

/*
 * A VM "vm" with disk base.plax and one snapshot (uid 1) of it taken powered off: its state file
 * keeps the configuration of that time and an NVRAM image; the current state runs on a redo log
 * base-000001.plax written after the snapshot.
 */
class SnapshotCloneTest : public ::testing::Test {
 protected:
  // The order follows the life of a real VM: make and fill the base disk, branch it, write to the
  // redo log, save the snapshot, then move the current state on. Snapshot and current state end up
  // differing in disk data, display name and NVRAM, which lets the tests tell from the result
  // which of the two was used.
  void SetUp() override {
    ASSERT_TRUE(library_.initialised());
    std::string base = dir_ / "base.plax";
    DivuVovCreateParam param =
        TestDiskCreateParam(base, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kSectors);
    DivuVovEncryption *encryption = nullptr;
    // Only the encrypted fixture has a ring by now. Without one, encryption stays null and the
    // disk is created plain.
    if (ring_ != nullptr) {
      encryption = DivuVovEncryption_Create(1);
      ASSERT_NE(encryption, nullptr);
      DivuVovEncryption_SetUserRing(encryption, ring_.get());
      param.encryption = encryption;
    }
    ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Create(&param, nullptr, nullptr)));
    // Freed only after the create, since param points to it until then.
    DivuVovEncryption_Free(encryption);
    // Sectors 0 to 7 of the base hold 'b'. The redo log later gets 'c' in sectors 8 to 15, so the
    // two ranges do not overlap and 'c' appears only in the current state.
    WriteDisk(base, 'b', 0, ring_.get());
    configPath_ = dir_.WriteKeys("vm.zox", With(OneDiskConfig("base.plax"),
                                                {{"displayName", "then"}, {"nvram", "vm.nvram"}}));
    dir_.WriteKeys("vm.quen", {});
    dir_.Write("vm.nvram", "nvram then");
    // Makes base-000001.plax, which the next write needs. The ring is passed so that the child of
    // an encrypted disk can be encrypted too.
    ASSERT_EQ(Snapshot_Branch(configPath_.c_str(), nullptr, ring_.get(), 0).kind,
              SNAPSHOT_ERROR_SUCCESS);
    WriteDisk(dir_ / "base-000001.plax", 'c', 8, ring_.get());
    SaveSnapshot(1, "nvram then");
    /* The current state moved on. */
    Keys now =
        With(OneDiskConfig("base-000001.plax"), {{"displayName", "now"}, {"nvram", "vm.nvram"}});
    // Replaces the configuration of the snapshot's time. The old one lives on only in the state
    // file that SaveSnapshot wrote.
    dir_.WriteKeys("vm.zox", now);
    dir_.Write("vm.nvram", "nvram now");
  }

  /* Snapshot uid of the VM's current disks, its state file keeping the configuration of the
   * time it was taken (base.plax) and nvram (none: "" without an NVRAM image). */
  void SaveSnapshot(int uid, const std::string &nvram) {
    // The snapshot is later looked up by this name: a revert after the file is deleted reports
    // NOTFOUND.
    std::string stateName = "vm-Snapshot" + std::to_string(uid) + ".tavo";
    // The database goes first, because the information read next, and handed to the dumper, must
    // already contain the snapshot.
    dir_.WriteKeys("vm.quen", With(SnapshotWithDisk(0, uid, 0, "base.plax"),
                                   {{"snapshot.numSnapshots", "1"},
                                    {"snapshot.lastUID", std::to_string(uid)},
                                    {"snapshot.current", std::to_string(uid)}}));
    InfoPtr info = Read(SNAPSHOT_LOCK_NONE);
    ASSERT_NE(info, nullptr);
    // Built anew rather than read from vm.zox, which may already name the redo log and carry the
    // new display name.
    std::string config = DictionaryText(
        With(OneDiskConfig("base.plax"), {{"displayName", "then"}, {"nvram", "vm.nvram"}}));
    std::string image = nvram;
    // A null pointer with size -1 marks a part as absent, so an empty nvram is stored as no image
    // and not as one of 0 bytes. The struct only points into config and image, which must live
    // until the dumper returns.
    SnapshotConfigData data{config.data(),
                            static_cast<int64_t>(config.size()),
                            nullptr,
                            -1,
                            image.empty() ? nullptr : image.data(),
                            image.empty() ? -1 : static_cast<int64_t>(image.size())};
    std::string state = dir_ / stateName;
    std::filesystem::remove(state); /* a state file is only ever made anew */
    ASSERT_FALSE(SnapshotFailed(SnapshotDumperData(info.get(), state.c_str(), &data, true, false)));
  }

  // Without a path it reads the VM's own configuration. The result can be null after a failure, so
  // callers check it before use.
  InfoPtr Read(int lock = SNAPSHOT_LOCK_NONE, const std::string &path = "") {
    SnapshotConfigInfo *info = nullptr;
    SnapshotError error = SnapshotConfigInfoReadAndExpand(
        (path.empty() ? configPath_ : path).c_str(), nullptr, nullptr, lock, true, &info);
    EXPECT_EQ(error.kind, SNAPSHOT_ERROR_SUCCESS);
    return InfoPtr(info);
  }

  // Uid 0 means the current state and any other value a snapshot; type 0 is a full clone and type
  // 1 a linked one. The ring is null for a plain VM.
  SnapshotError Clone(int uid, int type, const std::string &destination,
                      const SnapshotCloneCryptoSpec *spec = nullptr) {
    return Snapshot_Clone(configPath_.c_str(), nullptr, ring_.get(), uid, type, destination.c_str(),
                          "the clone", spec, Progress, &progress_);
  }

  DiskLibrary library_;
  RingPtr ring_; /* set before SetUp for a VM whose disks are encrypted */
  VmDirectory dir_;
  // Clones go to a directory of their own, so a refused or failed clone can be checked by finding
  // it empty.
  TempDir other_;
  std::string configPath_;
  std::vector<std::pair<uint64_t, uint64_t>> progress_;
};

TEST_F(SnapshotCloneTest, FullCloneOfTheCurrentStateCopiesEverythingAndLeavesTheSource) {
  std::map<std::string, std::string> before = Files(dir_.path());
  std::string destination = other_ / "copy.zox";
  ASSERT_EQ(Clone(0, 0, destination).kind, SNAPSHOT_ERROR_SUCCESS);

  InfoPtr clone = Read(SNAPSHOT_LOCK_NONE, destination);
  ASSERT_NE(clone, nullptr);
  ASSERT_EQ(clone->currentState->disks.size(), 1u);
  std::string disk = clone->currentState->disks[0].fileName;
  // The copy keeps the file name of the source's top link, although it no longer has a parent.
  EXPECT_EQ(disk, other_ / "base-000001.plax");
  EXPECT_EQ(ParentHint(disk), "") << "a full clone stands alone";
  // Compared inside EXPECT_TRUE so that a mismatch does not print 128 KiB of disk data.
  EXPECT_TRUE(DiskBytes(disk) == DiskBytes(dir_ / "base-000001.plax"));
  // NVRAM and snapshot database take their names from the destination: copy.zox gets copy.nvram
  // and copy.quen.
  EXPECT_EQ(FileBytes(other_ / "copy.nvram"), "nvram now");
  EXPECT_EQ(clone->displayName, "the clone");
  EXPECT_EQ(clone->configuredSearchPath, ".");
  EXPECT_TRUE(clone->cloneOf.empty());
  EXPECT_TRUE(std::filesystem::exists(other_ / "copy.quen"));
  EXPECT_FALSE(progress_.empty());
  // The last report must say that all the work is done.
  EXPECT_EQ(progress_.back().first, progress_.back().second);

  std::map<std::string, std::string> after = Files(dir_.path());
  after.erase(dir_ / "vm.quen"); /* read under its lock, never changed in content */
  before.erase(dir_ / "vm.quen");
  EXPECT_EQ(after, before);
}

TEST_F(SnapshotCloneTest, LinkedCloneOfASnapshotBranchesItsDisksAndRecordsTheRelation) {
  std::string destination = other_ / "linked.zox";
  LogCapture log;
  ASSERT_EQ(Clone(1, 1, destination).kind, SNAPSHOT_ERROR_SUCCESS) << Logged(log);

  InfoPtr clone = Read(SNAPSHOT_LOCK_NONE, destination);
  ASSERT_NE(clone, nullptr);
  ASSERT_EQ(clone->currentState->disks.size(), 1u);
  std::string child = clone->currentState->disks[0].fileName;
  // Searching backwards from position 0 can match only there, so this tests that the path starts
  // with the clone's directory.
  EXPECT_EQ(child.rfind(other_.path() + "/", 0), 0u) << child;
  // The parent lies in another directory, so the hint is a full path, unlike the bare name inside
  // one VM.
  EXPECT_EQ(ParentHint(child), dir_ / "base.plax");
  std::string bytes = DiskBytes(child);
  // Shows that the disk could be read at all, since a failed read gives "". Had the child been
  // made from the redo log, the comparison below would find 'c' in sectors 8 to 15.
  EXPECT_EQ(bytes.substr(0, 16), std::string(16, 'b')) << Logged(log);
  EXPECT_TRUE(bytes == DiskBytes(dir_ / "base.plax")) << "the snapshot's data, not now's";
  EXPECT_EQ(FileBytes(other_ / "linked.nvram"), "nvram then");
  EXPECT_EQ(clone->displayName, "the clone");
  // The relation is kept on both sides: the clone names its source here, and the source's snapshot
  // lists the clone below. Unlike a full clone, a linked one therefore changes the source's
  // database.
  EXPECT_EQ(clone->cloneOf, std::vector<std::string>{configPath_});
  EXPECT_TRUE(clone->checkpointFile.empty()) << "a powered-off snapshot has no state to resume";

  InfoPtr source = Read();
  ASSERT_NE(source, nullptr);
  SnapshotNode *node = SnapshotTreeFindUID(source->root, 1);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->clones, std::vector<std::string>{destination});
}

/* The space a full clone needs is what the disk library needs for each disk of the state; the
 * snapshot's kept configuration and NVRAM image come back as saved. */
TEST_F(SnapshotCloneTest, SpaceForACloneAndTheSnapshotsConfigData) {
  // The state with uid 0 runs on the redo log and snapshot 1 on the base. Each has a single disk,
  // so the sum for the state must equal the figure for that one disk.
  struct Case {
    int uid;
    std::string disk;
  } cases[] = {{0, dir_ / "base-000001.plax"}, {1, dir_ / "base.plax"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uid);
    DiskHandle *handle = nullptr;
    ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(c.disk.c_str(), OPEN_RDONLY, nullptr, &handle)));
    uint64_t expected = 0;
    ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_SpaceNeededForClone(handle, 0, &expected)));
    DivuVov_Close(handle);
    uint64_t bytes = 0;
    ASSERT_EQ(Snapshot_GetSpaceRequiredForClone(configPath_.c_str(), nullptr, nullptr, c.uid,
                                                nullptr, &bytes)
                  .kind,
              SNAPSHOT_ERROR_SUCCESS);
    // Two zeros would also be equal, so the expected size must be above 0.
    EXPECT_GT(expected, 0u);
    EXPECT_EQ(bytes, expected);
  }
  uint64_t bytes = 0;
  EXPECT_EQ(
      Snapshot_GetSpaceRequiredForClone(configPath_.c_str(), nullptr, nullptr, 7, nullptr, &bytes)
          .kind,
      SNAPSHOT_ERROR_UNKNOWNUID);
  EXPECT_EQ(Snapshot_GetSpaceRequiredForClone(nullptr, nullptr, nullptr, 0, nullptr, &bytes).kind,
            SNAPSHOT_ERROR_INVAL);

  SnapshotConfigData data{};
  ASSERT_EQ(Snapshot_GetConfigData(configPath_.c_str(), nullptr, nullptr, 1, &data).kind,
            SNAPSHOT_ERROR_SUCCESS);
  ASSERT_NE(data.configText, nullptr);
  // Built from pointer and size, which does not rely on a terminating zero. The NVRAM image is
  // treated the same way.
  std::string config(data.configText, static_cast<size_t>(data.configSize));
  EXPECT_NE(config.find("displayName = \"then\""), std::string::npos) << config;
  // The state file was saved without an extended configuration, and the absent part comes back as
  // -1.
  EXPECT_EQ(data.extendedConfigSize, -1);
  // "nvram then" is 10 bytes long.
  ASSERT_EQ(data.nvramSize, 10);
  EXPECT_EQ(std::string(static_cast<const char *>(data.nvram), 10), "nvram then");
  SnapshotFreeConfigData(&data);
  EXPECT_TRUE(
      SnapshotFailed(Snapshot_GetConfigData(configPath_.c_str(), nullptr, nullptr, 7, &data)));
}

/* The same VM with its disks encrypted: branching at the snapshot encrypted the current
 * state's redo log like its parent, and a linked clone's children are encrypted alike and read
 * the snapshot's data with the VM's ring. */
class EncryptedSnapshotCloneTest : public SnapshotCloneTest {
 protected:
  // The ring must exist before the base class runs, because that is where the disks are created,
  // branched and written with it.
  void SetUp() override {
    ring_ = RingOfPassphrase("vm ring");
    SnapshotCloneTest::SetUp();
  }
  /* The key id of the top link of the disk at path, opened without its keys. */
  static uint32_t KeyIdOf(const std::string &path) {
    // Returns 0 both for an unencrypted disk and for one that does not open, so a nonzero result
    // proves that it opened and is encrypted. OPEN_NOIO allows this without the ring.
    DiskHandle *handle = nullptr;
    uint32_t keyID = 0;
    if (DivuVov_IsSuccess(DivuVov_Open(path.c_str(), OPEN_NOIO | OPEN_RDONLY, nullptr, &handle))) {
      EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_GetKeyID(handle, &keyID)));
      DivuVov_Close(handle);
    }
    return keyID;
  }
};

TEST_F(EncryptedSnapshotCloneTest, BranchAndLinkedCloneEncryptTheChildren) {
  std::string redo = dir_ / "base-000001.plax";
  EXPECT_NE(KeyIdOf(dir_ / "base.plax"), 0u);
  EXPECT_NE(KeyIdOf(redo), 0u) << "the redo log is encrypted like its parent";
  std::string now = DiskBytes(redo, ring_.get());
  // Must be fatal: on the "" of a failed read, substr at offset 4096 would throw.
  ASSERT_EQ(now.size(), kSectors * 512);
  /* The fixture wrote the redo log alone, so its first grain holds no data of the parent. */
  EXPECT_EQ(now.substr(8 * 512, 8 * 512), std::string(8 * 512, 'c'));
  EXPECT_EQ(ParentHint(redo), "base.plax");
  EXPECT_EQ(DiskBytes(redo), "") << "nothing reads without the ring";
  // Looks at the raw file: a full sector of 'c' in it would mean that the data was stored in plain
  // form.
  EXPECT_EQ(FileBytes(redo).find(std::string(512, 'c')), std::string::npos);

  std::string destination = other_ / "linked.zox";
  LogCapture log;
  ASSERT_EQ(Clone(1, 1, destination).kind, SNAPSHOT_ERROR_SUCCESS) << Logged(log);
  InfoPtr clone = Read(SNAPSHOT_LOCK_NONE, destination);
  ASSERT_NE(clone, nullptr);
  ASSERT_EQ(clone->currentState->disks.size(), 1u);
  std::string child = clone->currentState->disks[0].fileName;
  EXPECT_EQ(ParentHint(child), dir_ / "base.plax");
  EXPECT_NE(KeyIdOf(child), 0u);
  EXPECT_TRUE(DiskBytes(child, ring_.get()) == DiskBytes(dir_ / "base.plax", ring_.get()));
  // Writing shows that the child has a usable key of its own and does not merely pass reads on to
  // the parent. Sectors 16 to 23 lie beyond the ranges the fixture filled. The new data must come
  // back through the ring and must not appear in the raw file.
  WriteDisk(child, 'd', 16, ring_.get());
  EXPECT_EQ(DiskBytes(child, ring_.get()).substr(16 * 512, 8 * 512), std::string(8 * 512, 'd'));
  EXPECT_EQ(FileBytes(child).find(std::string(512, 'd')), std::string::npos);
}

TEST_F(SnapshotCloneTest, RefusalsLeaveNothingBehind) {
  dir_.Write("taken.zox", "kept = \"yes\"\n");
  // The third member asks for a clone without encryption and the fourth for another disk type. A
  // linked clone must refuse both.
  SnapshotCloneCryptoSpec decrypt{0, 0, 1, 0};
  SnapshotCloneCryptoSpec otherType{0, 0, 0, 1};
  struct Case {
    const char *name;
    int uid;
    int type;
    std::string destination;
    const SnapshotCloneCryptoSpec *spec;
    uint32_t kind;
  } cases[] = {
      {"linked clone of the current state", 0, 1, other_ / "a.zox", nullptr, SNAPSHOT_ERROR_INVAL},
      {"type 2", 1, 2, other_ / "a.zox", nullptr, SNAPSHOT_ERROR_INVAL},
      {"type 3", 1, 3, other_ / "a.zox", nullptr, SNAPSHOT_ERROR_INVAL},
      {"existing destination", 0, 0, dir_ / "taken.zox", nullptr, SNAPSHOT_ERROR_EXISTS},
      {"linked clone without encryption", 1, 1, other_ / "a.zox", &decrypt, SNAPSHOT_ERROR_INVAL},
      {"linked clone of another disk type", 1, 1, other_ / "a.zox", &otherType,
       SNAPSHOT_ERROR_INVAL},
      {"unknown snapshot", 7, 0, other_ / "a.zox", nullptr, SNAPSHOT_ERROR_UNKNOWNUID},
      {"unwritable directory", 0, 0, "/proc/a.zox", nullptr, SNAPSHOT_ERROR_FILEIO},
  };
  // Taken after taken.zox is written, so the comparison at the end also proves that the existing
  // destination was not overwritten.
  std::map<std::string, std::string> before = Files(dir_.path());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotError error = Clone(c.uid, c.type, c.destination, c.spec);
    // For the unwritable directory any failure will do; FILEIO in the table only marks that case.
    if (c.kind == SNAPSHOT_ERROR_FILEIO) {
      EXPECT_NE(error.kind, SNAPSHOT_ERROR_SUCCESS);
    } else {
      EXPECT_EQ(error.kind, c.kind);
    }
    // Checked after every case, because most of them share the destination a.zox and a leftover
    // could change the outcome of the next one.
    EXPECT_TRUE(std::filesystem::is_empty(other_.path()));
  }
  EXPECT_EQ(Snapshot_Clone(configPath_.c_str(), nullptr, nullptr, 0, 0, (other_ / "a.zox").c_str(),
                           "x", nullptr, nullptr, nullptr)
                .kind,
            SNAPSHOT_ERROR_INVAL)
      << "a clone needs a progress callback";
  // The same full clone as above, now with a callback but with flag value 2, so only the flag can
  // cause the refusal.
  EXPECT_EQ(Snapshot_CloneWithFlags(configPath_.c_str(), nullptr, nullptr, 0, 0, 2,
                                    (other_ / "a.zox").c_str(), "x", nullptr, Progress, &progress_)
                .kind,
            SNAPSHOT_ERROR_INVAL)
      << "only a linked clone may overwrite";
  std::map<std::string, std::string> after = Files(dir_.path());
  after.erase(dir_ / "vm.quen");
  before.erase(dir_ / "vm.quen");
  EXPECT_EQ(after, before);
}

TEST_F(SnapshotCloneTest, AFullCloneThatFailsOnALaterDiskRemovesWhatItMade) {
  std::string second = dir_ / "second.plax";
  ASSERT_TRUE(
      DivuVov_IsSuccess(TestCreateDisk(second, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kSectors)));
  // The intact redo log comes first and the disk to be damaged second, so the clone has already
  // made files when it fails.
  dir_.WriteKeys("vm.zox",
                 With(OneDiskConfig("base-000001.plax"), {{"nvram", "vm.nvram"},
                                                          {"scsi0:1.present", "TRUE"},
                                                          {"scsi0:1.fileName", "second.plax"}}));
  /* The second disk's data file goes: its descriptor still names it. */
  for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().filename() == "second.plax") {
      std::string descriptor = FileBytes(entry.path());
      // Keeps only the first 512 bytes: the file is still there under its name, but the disk can
      // no longer be copied.
      WriteFile(entry.path(), descriptor.substr(0, 512));
    }
  }
  // The first member leaves out the check of free space, so the broken disk is met during the
  // cloning itself.
  SnapshotCloneCryptoSpec skipSpace{1, 0, 0, 0};
  EXPECT_NE(Clone(0, 0, other_ / "copy.zox", &skipSpace).kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_empty(other_.path())) << "no configuration, NVRAM or disk";
}

TEST_F(SnapshotCloneTest, RevertMakesTheSnapshotCurrentAgain) {
  std::string oldChild = dir_ / "base-000001.plax";
  // A value the call must replace; a powered-off snapshot gives 0.
  int type = -1;
  LogCapture log;
  ASSERT_EQ(Snapshot_Revert(configPath_.c_str(), nullptr, nullptr, 1, 0, &type).kind,
            SNAPSHOT_ERROR_SUCCESS)
      << Logged(log);
  EXPECT_EQ(type, 0);
  InfoPtr info = Read();
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->currentState->disks.size(), 1u);
  std::string child = info->currentState->disks[0].fileName;
  // The new child needs a name of its own, otherwise the check that the old redo log is gone would
  // have no meaning.
  EXPECT_NE(child, oldChild);
  EXPECT_EQ(ParentHint(child), "base.plax");
  // The 'c' sectors written after the snapshot are gone, and the new child shows just the base.
  EXPECT_TRUE(DiskBytes(child) == DiskBytes(dir_ / "base.plax"));
  EXPECT_FALSE(std::filesystem::exists(oldChild)) << "the old current state's redo log goes";
  EXPECT_EQ(FileBytes(dir_ / "vm.nvram"), "nvram then");
  EXPECT_EQ(info->displayName, "now") << "the display name stays the VM's";
  EXPECT_TRUE(info->checkpointFile.empty());
  ASSERT_NE(info->currentSnapshot, nullptr);
  EXPECT_EQ(info->currentSnapshot->uid, 1);
  // The revert works with temporary files beside the configuration, and none may remain after
  // success.
  for (const char *left :
       {"vm.tmpRevert", "vm.tmpRevert.nvram", "vm.tmpRevert.zoxf", "vm.tmpRevert.quen"}) {
    EXPECT_FALSE(std::filesystem::exists(dir_ / left)) << left;
  }
}

TEST_F(SnapshotCloneTest, RevertToASnapshotWithoutNvramDeletesTheVmsNvram) {
  // Saves snapshot 1 again, this time without an image. Both configurations still name vm.nvram
  // and the file from SetUp still exists, so only the missing image can cause its removal.
  SaveSnapshot(1, "");
  int type = -1;
  ASSERT_EQ(Snapshot_Revert(configPath_.c_str(), nullptr, nullptr, 1, 0, &type).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vm.nvram"));
}

TEST_F(SnapshotCloneTest, AFailedRevertLeavesTheVmsFilesAlone) {
  std::map<std::string, std::string> before = Files(dir_.path());
  int type = -1;
  EXPECT_EQ(Snapshot_Revert(configPath_.c_str(), nullptr, nullptr, 9, 0, &type).kind,
            SNAPSHOT_ERROR_UNKNOWNUID);
  // The test deletes this file itself, so it also leaves the expected set. The snapshot is still
  // in the database, which is why the error is NOTFOUND and not UNKNOWNUID.
  std::filesystem::remove(dir_ / "vm-Snapshot1.tavo");
  before.erase(dir_ / "vm-Snapshot1.tavo");
  EXPECT_EQ(Snapshot_Revert(configPath_.c_str(), nullptr, nullptr, 1, 0, &type).kind,
            SNAPSHOT_ERROR_NOTFOUND);
  // Uid 0 stands for the current state, which is nothing to revert to.
  EXPECT_EQ(Snapshot_Revert(configPath_.c_str(), nullptr, nullptr, 0, 0, &type).kind,
            SNAPSHOT_ERROR_INVAL);
  std::map<std::string, std::string> after = Files(dir_.path());
  after.erase(dir_ / "vm.quen");
  before.erase(dir_ / "vm.quen");
  EXPECT_EQ(after, before);
}

TEST_F(SnapshotCloneTest, CommitMakesTheMirrorTheDatabase) {
  std::string mirror = dir_ / "vm.quen.usd";
  // The mirror is a complete database with the pending snapshot in it. The display name "pending"
  // exists only here, so reading it back later proves that the mirror became the database.
  WriteFile(mirror, DictionaryText(With(SnapshotWithDisk(0, 1, 0, "base.plax"),
                                        {{"snapshot.numSnapshots", "1"},
                                         {"snapshot.lastUID", "1"},
                                         {"snapshot.uncommittedUID", "1"},
                                         {"snapshot0.displayName", "pending"}})));
  // Puts the process into the state of having taken snapshot 1 without committing it.
  snapshotUncommittedUID = 1;
  ASSERT_EQ(Snapshot_CommitSnapshot(configPath_.c_str(), nullptr, nullptr, 1).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(snapshotUncommittedUID, 0);
  EXPECT_FALSE(std::filesystem::exists(mirror));
  InfoPtr info = Read();
  ASSERT_NE(info, nullptr);
  SnapshotNode *node = SnapshotTreeFindUID(info->root, 1);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->displayName, "pending");
  // The mirror said 1, so the commit must also clear this entry in the file, not just the global.
  EXPECT_EQ(info->uncommittedUID, 0);

  /* A real database that cannot be opened still ends the pending snapshot. */
  WriteFile(mirror, DictionaryText(With(SnapshotWithDisk(0, 1, 0, "base.plax"),
                                        {{"snapshot.numSnapshots", "1"},
                                         {"snapshot.lastUID", "1"},
                                         {"snapshot.uncommittedUID", "1"}})));
  std::filesystem::remove(dir_ / "vm.quen");
  // A directory in place of the database makes opening it fail whatever rights the test runs with.
  std::filesystem::create_directory(dir_ / "vm.quen");
  // The successful commit above cleared the global, so it has to be set again.
  snapshotUncommittedUID = 1;
  EXPECT_NE(Snapshot_CommitSnapshot(configPath_.c_str(), nullptr, nullptr, 1).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(snapshotUncommittedUID, 0);
  EXPECT_EQ(Snapshot_CommitSnapshot(configPath_.c_str(), nullptr, nullptr, 0).kind,
            SNAPSHOT_ERROR_INVAL);
}

TEST_F(SnapshotCloneTest, CommitRefusesAMirrorWithoutThePendingSnapshot) {
  std::string mirror = dir_ / "vm.quen.usd";
  /* A mirror holding snapshot 1 and, when second is not 0, a snapshot of that uid under it. */
  auto Mirror = [](int second, int uncommitted) {
    // With second 0 the count stays at 1 while lastUID is still 2, max(0, 2): uid 2 was given out,
    // but its snapshot is missing. With second 3, lastUID is 3.
    Keys keys = With(SnapshotWithDisk(0, 1, 0, "base.plax"),
                     {{"snapshot.numSnapshots", second == 0 ? "1" : "2"},
                      {"snapshot.lastUID", std::to_string(std::max(second, 2))},
                      {"snapshot.current", "1"},
                      {"snapshot.uncommittedUID", std::to_string(uncommitted)}});
    return DictionaryText(second == 0 ? keys
                                      : With(keys, SnapshotWithDisk(1, second, 1, "base.plax")));
  };
  struct Case {
    const char *name;
    std::optional<std::string> mirrorText; /* none: no mirror */
    uint32_t kind;
  };
  // Cutting at 40 characters leaves text that does not parse, hence DICTIONARY. The other mirrors
  // are absent, empty or readable but lack uid 2, hence INCONSISTENT. In the last one the pending
  // snapshot is 3, although 2 is being committed.
  for (const Case &test : {
           Case{"no mirror", std::nullopt, SNAPSHOT_ERROR_INCONSISTENT},
           Case{"an empty mirror", "", SNAPSHOT_ERROR_INCONSISTENT},
           Case{"a mirror cut mid-line", Mirror(2, 2).substr(0, 40), SNAPSHOT_ERROR_DICTIONARY},
           Case{"a mirror that lost the snapshot", Mirror(0, 2), SNAPSHOT_ERROR_INCONSISTENT},
           Case{"a mirror of another take", Mirror(3, 3), SNAPSHOT_ERROR_INCONSISTENT},
       }) {
    SCOPED_TRACE(test.name);
    // A refused mirror stays on disk, so the one from the previous case has to go first.
    std::filesystem::remove(mirror);
    if (test.mirrorText.has_value()) {
      WriteFile(mirror, *test.mirrorText);
    }
    std::string database = FileBytes(dir_ / "vm.quen");
    // Needed in every round, because a refused commit also ends the pending state and resets this
    // to 0.
    snapshotUncommittedUID = 2;
    LogCapture log;
    EXPECT_EQ(Snapshot_CommitSnapshot(configPath_.c_str(), nullptr, nullptr, 2).kind, test.kind);
    EXPECT_EQ(log.Saw("does not hold uncommitted snapshot 2"),
              test.kind == SNAPSHOT_ERROR_INCONSISTENT);
    EXPECT_EQ(snapshotUncommittedUID, 0);
    // Here even vm.quen must keep its exact bytes, since a refused mirror may not replace any of
    // it.
    EXPECT_EQ(FileBytes(dir_ / "vm.quen"), database);
    EXPECT_EQ(std::filesystem::exists(mirror), test.mirrorText.has_value());
    InfoPtr info = Read();
    ASSERT_NE(info, nullptr);
    EXPECT_NE(SnapshotTreeFindUID(info->root, 1), nullptr);
  }
  /* The mirror that holds the pending snapshot is taken. */
  WriteFile(mirror, Mirror(2, 2));
  // The same uid as in the refused cases, so only the content of the mirror makes the difference.
  snapshotUncommittedUID = 2;
  ASSERT_EQ(Snapshot_CommitSnapshot(configPath_.c_str(), nullptr, nullptr, 2).kind,
            SNAPSHOT_ERROR_SUCCESS);
  InfoPtr info = Read();
  ASSERT_NE(info, nullptr);
  EXPECT_NE(SnapshotTreeFindUID(info->root, 1), nullptr);
  // Both the older snapshot and the pending one must be in the tree after the mirror is taken.
  EXPECT_NE(SnapshotTreeFindUID(info->root, 2), nullptr);
  EXPECT_EQ(info->uncommittedUID, 0);
  EXPECT_FALSE(std::filesystem::exists(mirror));
}

}  // namespace
