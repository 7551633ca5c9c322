/*
 * Partition mounts for real: loop devices, mount(8) and the unmount on a disk image of the
 * test's own.
 */
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>

#include "loopFixture.h"

namespace loopTest {
namespace {

TEST_F(LoopMountTest, PartitionsAreReadFromTheFlatFile) {
  PartitionList *list = nullptr;
  ASSERT_EQ(RireVuvur_GetPartitions(handle_, &list), RIREVUVUR_SUCCESS);
  ASSERT_NE(list, nullptr);
  std::vector<std::pair<uint32_t, uint64_t>> seen;
  for (const PartitionItem *item = list->head; item != nullptr; item = item->next) {
    seen.emplace_back(item->number, item->startSector);
  }
  Partition_FreeList(list);
  EXPECT_EQ(seen,
            (std::vector<std::pair<uint32_t, uint64_t>>{{1, kFirstStart}, {2, kSecondStart}}));

  // A disk without a table, and a flat file that is gone.
  ASSERT_EQ(truncate(flat_.c_str(), 0), 0);
  ASSERT_EQ(truncate(flat_.c_str(), 1 << 20), 0);
  EXPECT_EQ(RireVuvur_GetPartitions(handle_, &list), RIREVUVUR_CANT_READ_PARTS);
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(unlink(flat_.c_str()), 0);
  EXPECT_EQ(RireVuvur_GetPartitions(handle_, &list), RIREVUVUR_DISK_NOT_MOUNTED);
}

TEST_F(LoopMountTest, MountedPartitionKeepsWhatIsWrittenThroughIt) {
  std::string loop = MountSecondPartition();
  ASSERT_FALSE(loop.empty());
  EXPECT_EQ(Records(), (std::vector<std::pair<std::string, std::string>>{{partDir_, loop}}));
  EXPECT_EQ(LoopsBoundTo(flat_), std::vector<std::string>{loop});
  struct loop_info64 status;
  ASSERT_TRUE(LoopStatus(loop, &status));
  EXPECT_EQ(status.lo_offset, kSecondStart * 512);
  EXPECT_STREQ(reinterpret_cast<const char *>(status.lo_file_name), flat_.c_str());

  std::vector<MountSeen> mounts = MountsAt(partDir_);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].source, loop);
  EXPECT_EQ(mounts[0].type, "ext4");
  EXPECT_TRUE(HasOption(mounts[0].options, "nosuid")) << mounts[0].options;
  EXPECT_TRUE(HasOption(mounts[0].options, "nodev")) << mounts[0].options;

  std::ifstream made(partDir_ + "/" + kImageFileName);
  std::string madeText((std::istreambuf_iterator<char>(made)), std::istreambuf_iterator<char>());
  EXPECT_EQ(madeText, kImageFileText);
  made.close();

  const std::string text = "written through a loop device\n";
  {
    std::ofstream file(partDir_ + "/hello.txt");
    file << text;
  }
  UnmountSecondPartition(loop);
  EXPECT_TRUE(MountsAt(partDir_).empty());
  EXPECT_TRUE(LoopsBoundTo(flat_).empty());
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(std::filesystem::exists(runDir_ + "/" + std::to_string(DiskID()) + ".links"));
  EXPECT_EQ(ReadFromImage("hello.txt"), text);
}

/* A read-only mount of a disk opened read-write gets a device the kernel keeps from being
 * written: "ro" alone leaves some file systems free to write it. The last of "ro" and "rw" wins. */
TEST_F(LoopMountTest, AReadOnlyMountGetsAReadOnlyDevice) {
  static const char *const types[] = {"auto", nullptr};
  struct Case {
    std::vector<const char *> options;  // empty: the defaults
    int deviceReadOnly;
  };
  const Case cases[] = {
      {{}, 0},           {{"ro"}, 1},    {{"noatime", "ro"}, 1}, {{"ro,noatime"}, 1},
      {{"ro", "rw"}, 0}, {{"rw,ro"}, 1},
  };
  ASSERT_FALSE(handle_->readOnly);
  for (const Case &c : cases) {
    std::vector<const char *> options = c.options;
    SCOPED_TRACE(options.empty() ? "defaults" : options.back());
    options.push_back(nullptr);
    ASSERT_EQ(RireVuvur_MountPartition(handle_, 2, partDir_.c_str(), types,
                                       c.options.empty() ? nullptr : options.data()),
              RIREVUVUR_SUCCESS);
    std::vector<std::string> loops = LoopsBoundTo(flat_);
    ASSERT_EQ(loops.size(), 1u);
    int fd = open(loops[0].c_str(), O_RDONLY | O_CLOEXEC);
    int deviceReadOnly = -1;
    EXPECT_TRUE(fd >= 0 && ioctl(fd, BLKROGET, &deviceReadOnly) == 0) << strerror(errno);
    if (fd >= 0) {
      close(fd);
    }
    EXPECT_EQ(deviceReadOnly, c.deviceReadOnly);
    UnmountSecondPartition(loops[0]);
  }
}

TEST_F(LoopMountTest, FailedMountLeavesNothingBehind) {
  static const char *const autoOnly[] = {"auto", nullptr};
  struct Case {
    const char *name;
    int partition;
    std::string directory;
    int expected;
  };
  std::string busy = dir_ + "/busy";
  std::filesystem::create_directories(busy);
  ASSERT_EQ(RireVuvurRecordPartition(busy.c_str(), "/dev/loop-test", handle_), 0);
  const Case cases[] = {
      {"no such partition", 3, partDir_, RIREVUVUR_PARTITION_NOTFOUND},
      {"no file system", 1, partDir_, RIREVUVUR_NO_MOUNTABLE_PARTITIONS},
      {"missing directory", 2, dir_ + "/missing", RIREVUVUR_MOUNTPT_NOT_FOUND},
      {"directory in use", 2, busy, RIREVUVUR_MOUNTPT_IN_USE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        RireVuvur_MountPartition(handle_, c.partition, c.directory.c_str(), autoOnly, nullptr),
        c.expected);
    EXPECT_TRUE(LoopsBoundTo(flat_).empty());
    EXPECT_TRUE(MountsAt(c.directory).empty());
    EXPECT_EQ(Records(),
              (std::vector<std::pair<std::string, std::string>>{{busy, "/dev/loop-test"}}));
  }
}

TEST_F(LoopMountTest, MountThatCannotBeRecordedIsUndone) {
  char *infoPath = RireVuvurGetInfoPath(DiskID());
  ASSERT_EQ(unlink(infoPath), 0);
  free(infoPath);
  static const char *const types[] = {"auto", nullptr};
  EXPECT_EQ(RireVuvur_MountPartition(handle_, 2, partDir_.c_str(), types, nullptr),
            RIREVUVUR_DISK_NOT_MOUNTED);
  EXPECT_TRUE(MountsAt(partDir_).empty());
  EXPECT_TRUE(LoopsBoundTo(flat_).empty());
  EXPECT_EQ(handle_->partitionMounts, nullptr);
}

TEST_F(LoopMountTest, LaterTypeIsTriedWhenTheFirstFindsNoFileSystem) {
  static const char *const types[] = {"ntfs-3g", "ext4", nullptr};
  LogCapture log;
  ASSERT_EQ(RireVuvur_MountPartition(handle_, 2, partDir_.c_str(), types, nullptr),
            RIREVUVUR_SUCCESS);
  EXPECT_TRUE(log.Saw(" The disk was mounted successfully with fs type 'ext4'."));
  ASSERT_EQ(MountsAt(partDir_).size(), 1u);
  char *loop = nullptr;
  ASSERT_EQ(FuseCommonFindPartitionLoop(partDir_.c_str(), handle_, true, &loop), 0);
  UnmountSecondPartition(loop);
  free(loop);
}

/* The caller's options reach mount(8) for root; for anyone else set-uid programs and device
 * nodes stay off whatever was asked. The non-root caller runs as a set-uid program does: real
 * and effective id of another user, root kept as the saved id. */
TEST_F(LoopMountTest, OptionsOfACallerWhoIsNotRootCannotAllowSuidOrDevices) {
  ASSERT_EQ(chown(partDir_.c_str(), kNobody, kNobody), 0);
  static const char *const types[] = {"auto", nullptr};
  // mount(8) knows its options only in lower case; the rules drop any case.
  static const char *const rootOptions[] = {"suid", "dev", "defaults", nullptr};
  static const char *const userOptions[] = {"SUID", "dev", "defaults", nullptr};
  for (bool asRoot : {true, false}) {
    SCOPED_TRACE(asRoot ? "root" : "not root");
    const char *const *options = asRoot ? rootOptions : userOptions;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!asRoot && syscall(SYS_setresuid, kNobody, kNobody, 0) != 0) {
        _exit(99);
      }
      _exit(RireVuvur_MountPartition(handle_, 2, partDir_.c_str(), types, options));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), RIREVUVUR_SUCCESS);
    std::vector<MountSeen> mounts = MountsAt(partDir_);
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(HasOption(mounts[0].options, "nosuid"), !asRoot) << mounts[0].options;
    EXPECT_EQ(HasOption(mounts[0].options, "nodev"), !asRoot) << mounts[0].options;
    char *loop = nullptr;
    ASSERT_EQ(FuseCommonFindPartitionLoop(partDir_.c_str(), handle_, true, &loop), 0);
    UnmountSecondPartition(loop);
    free(loop);
  }
}

/* A missing mount(8) is reported; the unmount runs no program (it is made through the held
 * root), so it needs none. */
TEST_F(LoopMountTest, MissingMountProgramIsReportedAndTheUnmountNeedsNone) {
  std::string loop = MountSecondPartition();
  std::string empty = dir_ + "/nobin";
  std::filesystem::create_directories(empty);
  const char *const directories[] = {empty.c_str(), nullptr};
  RireVuvurSetProgramDirectories(directories);
  std::string other = dir_ + "/other";
  std::filesystem::create_directories(other);
  EXPECT_EQ(RireVuvurRunMountCommand(loop.c_str(), other.c_str(), false, nullptr, "ro"),
            RIREVUVUR_MOUNT_APP_NOT_FOUND);
  EXPECT_TRUE(MountsAt(other).empty());
  UnmountSecondPartition(loop);
  EXPECT_TRUE(MountsAt(partDir_).empty());
  RireVuvurSetProgramDirectories(nullptr);
}

/* Mounts a tmpfs of the test's own on path. */
void MountTmpfs(const std::string &path) {
  std::filesystem::create_directories(path);
  ASSERT_EQ(mount("rvloop-test", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k"), 0)
      << strerror(errno);
}

TEST_F(LoopMountTest, UnmountRefusesWhatIsNotThisDisksOwnMount) {
  std::string stranger = dir_ + "/stranger";
  MountTmpfs(stranger);
  std::string covered = dir_ + "/covered";
  MountTmpfs(covered);
  ASSERT_EQ(RireVuvurRecordPartition(covered.c_str(), "/dev/loop-test", handle_), 0);
  std::string idle = dir_ + "/idle";
  std::filesystem::create_directories(idle);
  ASSERT_EQ(RireVuvurRecordPartition(idle.c_str(), "/dev/loop-test", handle_), 0);

  // A recorded partition whose directory's parent was moved away and replaced by a link to a
  // directory where something else is mounted.
  std::string moved = dir_ + "/a";
  std::filesystem::create_directories(moved + "/mnt");
  std::filesystem::create_directories(dir_ + "/c");
  MountTmpfs(dir_ + "/c/mnt");
  std::string recorded = moved + "/mnt";
  ASSERT_EQ(RireVuvurRecordPartition(recorded.c_str(), "/dev/loop-test", handle_), 0);
  ASSERT_EQ(rename(moved.c_str(), (dir_ + "/b").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/c").c_str(), moved.c_str()), 0);
  ASSERT_EQ(RireVuvurRefreshInfo(handle_), 0);

  struct Case {
    const char *name;
    std::string target;
    int expected;
  };
  const Case cases[] = {
      {"not recorded for the disk", stranger, RIREVUVUR_PERM},
      {"another file system on top", covered, RIREVUVUR_PERM},
      {"path through a swapped-in link", recorded, RIREVUVUR_PERM},
      {"nothing mounted", idle, RIREVUVUR_UMOUNT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RireVuvurUnmountPath(handle_, c.target.c_str()), c.expected);
  }
  EXPECT_EQ(MountsAt(stranger).size(), 1u);
  EXPECT_EQ(MountsAt(covered).size(), 1u);
  EXPECT_EQ(MountsAt(dir_ + "/c/mnt").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(runDir_ + "/" + std::to_string(DiskID()) + ".links"));
  for (const std::string &path : {stranger, covered, dir_ + "/c/mnt"}) {
    EXPECT_EQ(umount(path.c_str()), 0);
  }
}

TEST_F(LoopMountTest, RecordsAreAddedFoundAndDropped) {
  char *loop = nullptr;
  EXPECT_EQ(FuseCommonFindPartitionLoop(partDir_.c_str(), handle_, true, &loop),
            RIREVUVUR_MOUNTPT_NOT_FOUND);
  EXPECT_EQ(loop, nullptr);
  ASSERT_EQ(RireVuvurRecordPartition(partDir_.c_str(), "/dev/loop-a", handle_), 0);
  ASSERT_EQ(RireVuvurRecordPartition((dir_ + "/x").c_str(), "/dev/loop-b", handle_), 0);
  ASSERT_EQ(FuseCommonFindPartitionLoop(partDir_.c_str(), handle_, false, &loop), 0);
  EXPECT_STREQ(loop, "/dev/loop-a");
  free(loop);
  ASSERT_EQ(RireVuvurForgetPartition(partDir_.c_str(), handle_), 0);
  EXPECT_EQ(Records(),
            (std::vector<std::pair<std::string, std::string>>{{dir_ + "/x", "/dev/loop-b"}}));
  EXPECT_EQ(FuseCommonFindPartitionLoop(partDir_.c_str(), handle_, true, &loop),
            RIREVUVUR_MOUNTPT_NOT_FOUND);

  char *infoPath = RireVuvurGetInfoPath(DiskID());
  ASSERT_EQ(unlink(infoPath), 0);
  free(infoPath);
  EXPECT_EQ(FuseCommonFindPartitionLoop(partDir_.c_str(), handle_, true, &loop),
            RIREVUVUR_DISK_NOT_MOUNTED);
}

TEST_F(LoopMountTest, VanishedMountsArePrunedAndOnlyThisDisksLoopsDetached) {
  std::string live = MountSecondPartition();
  ASSERT_FALSE(live.empty());
  char *ours = nullptr;
  ASSERT_EQ(RireVuvurAttachLoop(flat_.c_str(), 0, true, &ours), 0);
  std::string otherImage = dir_ + "/other.img";
  { std::ofstream create(otherImage); }
  ASSERT_EQ(truncate(otherImage.c_str(), 1 << 20), 0);
  char *theirs = nullptr;
  ASSERT_EQ(RireVuvurAttachLoop(otherImage.c_str(), 0, true, &theirs), 0);
  std::string goneOurs = dir_ + "/gone1";
  std::string goneTheirs = dir_ + "/gone2";
  ASSERT_EQ(RireVuvurRecordPartition(goneOurs.c_str(), ours, handle_), 0);
  ASSERT_EQ(RireVuvurRecordPartition(goneTheirs.c_str(), theirs, handle_), 0);

  LogCapture log;
  EXPECT_FALSE(FuseCommonPruneVanishedMounts(handle_));
  EXPECT_TRUE(log.Saw("Partition mounted at " + goneOurs + " disappeared from mtab.\n"));
  EXPECT_EQ(Records(), (std::vector<std::pair<std::string, std::string>>{{partDir_, live}}));
  EXPECT_TRUE(LoopsBoundTo(flat_) == std::vector<std::string>{live});
  EXPECT_EQ(LoopsBoundTo(otherImage), std::vector<std::string>{theirs});
  EXPECT_TRUE(FuseCommonPruneVanishedMounts(handle_));

  ClearLoop(theirs);
  free(ours);
  free(theirs);
  UnmountSecondPartition(live);
}

/* Paths longer than the kernel's 63-byte name field: two flat files whose names the kernel keeps
 * alike. Pruning still detaches the loop of this disk's file and only that one. */
TEST_F(LoopMountTest, PruningMatchesLoopsByFileNotByTheirCutName) {
  std::string longDir =
      dir_ + "/a-directory-whose-name-alone-fills-the-loop-name-field-of-the-kernel";
  std::filesystem::create_directories(longDir);
  std::string longFlat = longDir + "/flat";
  std::string sibling = longDir + "/flat-of-another-disk";
  ASSERT_GT(longFlat.size(), size_t{LO_NAME_SIZE});
  for (const std::string &path : {longFlat, sibling}) {
    { std::ofstream create(path); }
    ASSERT_EQ(truncate(path.c_str(), 1 << 20), 0);
  }
  char *ours = nullptr;
  ASSERT_EQ(RireVuvurAttachLoop(longFlat.c_str(), 0, true, &ours), 0);
  char *theirs = nullptr;
  ASSERT_EQ(RireVuvurAttachLoop(sibling.c_str(), 0, true, &theirs), 0);
  struct loop_info64 oursStatus;
  struct loop_info64 theirsStatus;
  ASSERT_TRUE(LoopStatus(ours, &oursStatus));
  ASSERT_TRUE(LoopStatus(theirs, &theirsStatus));
  ASSERT_EQ(memcmp(oursStatus.lo_file_name, theirsStatus.lo_file_name, LO_NAME_SIZE), 0)
      << "the kernel should keep both names alike";

  EXPECT_TRUE(FuseCommonLoopIsBoundTo(ours, longFlat.c_str()));
  EXPECT_FALSE(FuseCommonLoopIsBoundTo(theirs, longFlat.c_str()));
  EXPECT_TRUE(FuseCommonLoopIsBoundTo(theirs, sibling.c_str()));
  // A link in the flat file's place is not the flat file.
  std::string link = longDir + "/link";
  ASSERT_EQ(symlink(longFlat.c_str(), link.c_str()), 0);
  EXPECT_FALSE(FuseCommonLoopIsBoundTo(ours, link.c_str()));

  free(handle_->flatPath);
  handle_->flatPath = strdup(longFlat.c_str());
  std::string goneOurs = dir_ + "/gone1";
  std::string goneTheirs = dir_ + "/gone2";
  ASSERT_EQ(RireVuvurRecordPartition(goneOurs.c_str(), ours, handle_), 0);
  ASSERT_EQ(RireVuvurRecordPartition(goneTheirs.c_str(), theirs, handle_), 0);
  EXPECT_FALSE(FuseCommonPruneVanishedMounts(handle_));
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(LoopsBoundTo(longFlat).empty());
  EXPECT_EQ(LoopsBoundTo(sibling), std::vector<std::string>{theirs});

  ClearLoop(theirs);
  free(ours);
  free(theirs);
}

TEST_F(LoopMountTest, PruningReadsTheFallbackTableAndSparesFlatMountedDisks) {
  std::string gone = dir_ + "/gone";
  ASSERT_EQ(RireVuvurRecordPartition(gone.c_str(), "/dev/loop-test", handle_), 0);
  std::string mtab = dir_ + "/mtab";
  std::ofstream(mtab) << "/dev/loop-test " << gone << " ext2 rw 0 0\n";
  RireVuvurSetMountTables((dir_ + "/no-proc-mounts").c_str(), mtab.c_str());
  LogCapture log;
  EXPECT_TRUE(FuseCommonPruneVanishedMounts(handle_));
  EXPECT_TRUE(log.Saw("LIBFUSE   : Cannot open " + dir_ + "/no-proc-mounts, trying " + mtab));
  EXPECT_EQ(Records().size(), 1u);

  RireVuvurSetMountTables((dir_ + "/no-proc-mounts").c_str(), (dir_ + "/no-mtab").c_str());
  EXPECT_FALSE(FuseCommonPruneVanishedMounts(handle_));
  EXPECT_EQ(Records().size(), 1u);

  // A disk whose flat file is on a user directory keeps its records.
  RireVuvurSetMountTables(nullptr, nullptr);
  handle_->privateFlatFile = false;
  EXPECT_TRUE(FuseCommonPruneVanishedMounts(handle_));
  EXPECT_EQ(Records().size(), 1u);
}

/* A partition's file system that still lives out of this namespace's sight keeps its loop bound:
 * the partition is not mounted a second time (two file systems on one partition, each with its own
 * caches and journal, would damage it). Once it is gone, the record goes and the partition mounts
 * again. */
TEST_F(LoopMountTest, APartitionWhoseFileSystemLivesOnIsNotMountedTwice) {
  static const char *const types[] = {"auto", nullptr};
  enum class Holder { kOpenFileOfALazyDetach, kCopyInAnotherNamespace };
  const struct {
    const char *name;
    Holder holder;
  } cases[] = {
      {"a file open in it, its mount detached lazily", Holder::kOpenFileOfALazyDetach},
      {"a copy of its mount in another mount namespace", Holder::kCopyInAnotherNamespace},
  };
  std::string again = dir_ + "/again";
  std::filesystem::create_directories(again);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string loop = MountSecondPartition();
    ASSERT_FALSE(loop.empty());
    int file = -1;
    pid_t copy = -1;
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    if (c.holder == Holder::kOpenFileOfALazyDetach) {
      file = open((partDir_ + "/" + kImageFileName).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(file, 0);
      ASSERT_EQ(umount2(partDir_.c_str(), MNT_DETACH), 0);
    } else {
      copy = fork();
      ASSERT_GE(copy, 0);
      if (copy == 0) {
        // Private, so that the unmount here does not reach the copy.
        char byte = unshare(CLONE_NEWNS) == 0 &&
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                        ? 'y'
                        : 'n';
        (void)!write(ready[1], &byte, 1);
        pause();
        _exit(0);
      }
      char byte = 0;
      ASSERT_EQ(read(ready[0], &byte, 1), 1);
      ASSERT_EQ(byte, 'y');
      ASSERT_EQ(umount2(partDir_.c_str(), 0), 0);
    }
    close(ready[0]);
    close(ready[1]);
    ASSERT_TRUE(MountsAt(partDir_).empty());

    EXPECT_EQ(RireVuvur_MountPartition(handle_, 2, again.c_str(), types, nullptr),
              RIREVUVUR_LOOP_FAILED);
    EXPECT_TRUE(MountsAt(again).empty());
    EXPECT_EQ(LoopsBoundTo(flat_), std::vector<std::string>{loop});

    // The last holder goes: the file system with it, then its record and loop.
    if (file >= 0) {
      close(file);
    }
    if (copy > 0) {
      kill(copy, SIGKILL);
      waitpid(copy, nullptr, 0);
    }
    for (int tries = 0; tries < 100 && FuseCommonLoopIsMounted(loop.c_str()); tries++) {
      usleep(20000);
    }
    EXPECT_FALSE(FuseCommonPruneVanishedMounts(handle_));
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(LoopsBoundTo(flat_).empty());
  }
  // Then it mounts again.
  std::string loop = MountSecondPartition();
  ASSERT_FALSE(loop.empty());
  UnmountSecondPartition(loop);
}

/* A loop bound to the flat file without a size limit (by an older program, or where the kernel
 * took none) at the start of a partition serves that partition alone: a later partition of the
 * disk still mounts, while one bound so at that partition's own start still keeps it from being
 * mounted twice. */
TEST_F(LoopMountTest, ALoopWithoutASizeLimitServesOnlyThePartitionItStartsAt) {
  static const char *const types[] = {"auto", nullptr};
  for (uint64_t start : {kFirstStart, kSecondStart}) {
    SCOPED_TRACE("a loop from sector " + std::to_string(start) + " to the file's end");
    char *bound = nullptr;
    ASSERT_EQ(RireVuvurAttachLoop(flat_.c_str(), start * 512, true, &bound, 0, nullptr), 0);
    std::string unlimited = bound;
    free(bound);
    int result = RireVuvur_MountPartition(handle_, 2, partDir_.c_str(), types, nullptr);
    if (start == kFirstStart) {
      EXPECT_EQ(result, RIREVUVUR_SUCCESS) << RireVuvur_GetErrorText(result);
      EXPECT_EQ(MountsAt(partDir_).size(), 1u);
      char *loop = nullptr;
      EXPECT_EQ(FuseCommonFindPartitionLoop(partDir_.c_str(), handle_, true, &loop),
                RIREVUVUR_SUCCESS);
      if (loop != nullptr) {
        UnmountSecondPartition(loop);
        free(loop);
      }
    } else {
      EXPECT_EQ(result, RIREVUVUR_LOOP_FAILED) << RireVuvur_GetErrorText(result);
      EXPECT_TRUE(MountsAt(partDir_).empty());
    }
    ClearLoop(unlimited);
    EXPECT_TRUE(LoopsBoundTo(flat_).empty());
    EXPECT_TRUE(Records().empty());
  }
}

/* Another run that mounts the same partition at the same time: its loop is bound right as this
 * run binds its own, after both looked for a loop serving the partition and found none. */
std::string gRacingFlat;
char *gRacingLoop = nullptr;
bool gRaced = false;

int BindAnotherRunsLoop(int fd, unsigned long request, void *argument) {
  if (request == LOOP_SET_STATUS64 && !gRaced) {
    gRaced = true;
    RireVuvurSetLoopIoctl(nullptr);
    EXPECT_EQ(RireVuvurAttachLoop(gRacingFlat.c_str(), kSecondStart * 512, false, &gRacingLoop,
                                  kSecondSize * 512, nullptr),
              0);
  }
  return ioctl(fd, request, argument);
}

TEST_F(LoopMountTest, OfTwoRunsMountingOnePartitionAtOnceOnlyOneMountsIt) {
  static const char *const types[] = {"auto", nullptr};
  gRacingFlat = flat_;
  gRaced = false;
  gRacingLoop = nullptr;
  RireVuvurSetLoopIoctl(BindAnotherRunsLoop);
  int result = RireVuvur_MountPartition(handle_, 2, partDir_.c_str(), types, nullptr);
  RireVuvurSetLoopIoctl(nullptr);
  ASSERT_TRUE(gRaced);
  ASSERT_NE(gRacingLoop, nullptr);
  std::string other = gRacingLoop;
  free(gRacingLoop);
  EXPECT_EQ(result, RIREVUVUR_LOOP_FAILED) << "mounted while another loop serves the partition";
  if (result == RIREVUVUR_SUCCESS) {
    char *loop = nullptr;
    ASSERT_EQ(FuseCommonFindPartitionLoop(partDir_.c_str(), handle_, true, &loop),
              RIREVUVUR_SUCCESS);
    UnmountSecondPartition(loop);
    free(loop);
  }
  EXPECT_TRUE(MountsAt(partDir_).empty());
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(LoopsBoundTo(flat_), std::vector<std::string>{other});
  ClearLoop(other);
}

/* Between the run's look at its folder by name and the hold of the folder mount(8) is given,
 * the folder under that name is exchanged for one that another run's mount being made covers
 * (its pending record names that folder by its handle, under its old name). */
std::string gExchangeA;
std::string gExchangeB;
bool gExchanged = false;

int ExchangeFoldersAtTheBind(int fd, unsigned long request, void *argument) {
  if (request == LOOP_SET_FD && !gExchanged) {
    gExchanged = true;
    EXPECT_EQ(
        renameat2(AT_FDCWD, gExchangeA.c_str(), AT_FDCWD, gExchangeB.c_str(), RENAME_EXCHANGE), 0);
  }
  return ioctl(fd, request, argument);
}

/* The folder mount(8) gets is the folder the run judged, held from its first look: a folder that
 * another mount being made covers, brought under the name after that look, is neither mounted on
 * nor judged free (the judgement goes by the folder given, not by the name). The mount lands on
 * the folder judged, wherever the exchange took it, and the other run's folder stays as it was.
 * The run's own pending record, which covers its folder, does not count against it. */
TEST_F(LoopMountTest, AFolderBroughtUnderTheNameAfterTheLookIsJudgedAgainByItself) {
  static const char *const types[] = {"ext4", nullptr};
  const struct {
    const char *name;
    bool exchanged;
    int expected;
  } cases[] = {
      {"the folder the look saw", false, RIREVUVUR_SUCCESS},
      {"another mount's folder, brought there after the look", true, RIREVUVUR_SUCCESS},
  };
  int row = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string named = dir_ + "/named" + std::to_string(row);
    std::string covered = dir_ + "/covered" + std::to_string(row++);
    std::filesystem::create_directories(named);
    std::filesystem::create_directories(covered);
    // The other run: partition 1's loop bound, and its record of the folder it is mounting on.
    char *bound = nullptr;
    uint64_t seq = 0;
    ASSERT_EQ(
        RireVuvurAttachLoop(flat_.c_str(), kFirstStart * 512, true, &bound, 30000 * 512, &seq), 0);
    std::string otherLoop = bound;
    free(bound);
    int folder = open(covered.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::string folderHandle = RireVuvurFolderHandle(folder);
    uint64_t parent = FuseCommonUniqueMountIdOf(folder);
    if (folderHandle.empty() || parent == 0) {
      close(folder);
      ClearLoop(otherLoop);
      GTEST_SKIP() << "the file system of " << dir_
                   << " gives no file handle, or this kernel no unique mount ID";
    }
    FuseDiskHandle *records = LoadHandle();
    ASSERT_NE(records, nullptr);
    auto *pending = static_cast<FusePartitionMount *>(calloc(1, sizeof(FusePartitionMount)));
    pending->mountPath = strdup(covered.c_str());
    pending->loopPath = strdup(otherLoop.c_str());
    pending->mountId = -1;
    pending->loopSeq = seq;
    pending->coveredHandle = strdup(folderHandle.c_str());
    pending->parentUniqueId = parent;
    // The only one: an earlier row's other run is done.
    RireVuvurFreePartitionMounts(records->pendingMounts);
    records->pendingMounts = pending;
    ASSERT_EQ(RireVuvurWriteInfoFile(records), RIREVUVUR_SUCCESS);
    RireVuvurFreeHandle(records);
    // The judgement goes by the folder given, not by the folder the name leads to.
    EXPECT_FALSE(RireVuvurMountPointBusy(named.c_str(), handle_->ID));
    EXPECT_TRUE(RireVuvurMountPointBusy(named.c_str(), handle_->ID, folder));
    close(folder);
    // The folder covered is refused by its own name at the first look already.
    EXPECT_EQ(RireVuvur_MountPartition(handle_, 2, covered.c_str(), types, nullptr),
              RIREVUVUR_MOUNTPT_IN_USE);

    gExchangeA = named;
    gExchangeB = covered;
    gExchanged = !c.exchanged;
    RireVuvurSetLoopIoctl(ExchangeFoldersAtTheBind);
    int result = RireVuvur_MountPartition(handle_, 2, named.c_str(), types, nullptr);
    RireVuvurSetLoopIoctl(nullptr);
    EXPECT_TRUE(gExchanged);
    EXPECT_EQ(result, c.expected) << RireVuvur_GetErrorText(result);
    // The folder judged, at the name the exchange gave it; the other run's folder is untouched.
    std::string judged = c.exchanged ? covered : named;
    std::string others = c.exchanged ? named : covered;
    EXPECT_TRUE(MountsAt(others).empty()) << "a mount was made on the other run's folder";
    if (result == RIREVUVUR_SUCCESS) {
      EXPECT_EQ(MountsAt(judged).size(), 1u);
      char *loop = nullptr;
      ASSERT_EQ(FuseCommonFindPartitionLoop(judged.c_str(), handle_, true, &loop),
                RIREVUVUR_SUCCESS);
      EXPECT_EQ(RireVuvurUnmountPath(handle_, judged.c_str()), RIREVUVUR_SUCCESS);
      EXPECT_TRUE(FuseCommonDetachLoop(loop));
      free(loop);
      // Recorded where it stands.
      EXPECT_EQ(RireVuvurForgetPartition(judged.c_str(), handle_), RIREVUVUR_SUCCESS);
    }
    EXPECT_TRUE(MountsAt(named).empty());
    EXPECT_TRUE(MountsAt(covered).empty());
    for (const auto &[mountPath, loopPath] : Records()) {
      ADD_FAILURE() << "a record stays: " << mountPath << " on " << loopPath;
    }
    EXPECT_EQ(LoopsBoundTo(flat_), std::vector<std::string>{otherLoop});
    // The other run's record stays as it wrote it: the only one left.
    FuseDiskHandle *after = LoadHandle();
    ASSERT_NE(after, nullptr);
    ASSERT_NE(after->pendingMounts, nullptr);
    EXPECT_EQ(after->pendingMounts->loopPath, otherLoop);
    EXPECT_EQ(after->pendingMounts->next, nullptr);
    RireVuvurFreeHandle(after);
    ClearLoop(otherLoop);
    if (HasFailure()) {
      return;
    }
  }
}

/* A folder that is itself the root of a mount: the partition is either refused there or, once
 * mounted, unmounted again; never left standing where no run can take it down. */
TEST_F(LoopMountTest, APartitionIsNeverLeftWhereNoRunCanUnmountIt) {
  static const char *const types[] = {"auto", nullptr};
  std::string base = dir_ + "/base";
  std::filesystem::create_directories(base);
  ASSERT_EQ(mount("rvbase", base.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
  int result = RireVuvur_MountPartition(handle_, 2, base.c_str(), types, nullptr);
  if (result == RIREVUVUR_SUCCESS) {
    char *loop = nullptr;
    ASSERT_EQ(FuseCommonFindPartitionLoop(base.c_str(), handle_, true, &loop), RIREVUVUR_SUCCESS);
    int unmounted = RireVuvurUnmountPath(handle_, base.c_str());
    EXPECT_EQ(unmounted, RIREVUVUR_SUCCESS) << "mounted, and no unmount takes it down";
    if (unmounted != RIREVUVUR_SUCCESS) {
      EXPECT_EQ(umount2(base.c_str(), 0), 0);
    }
    EXPECT_TRUE(FuseCommonDetachLoop(loop));
    free(loop);
    EXPECT_EQ(RireVuvurForgetPartition(base.c_str(), handle_), RIREVUVUR_SUCCESS);
  } else {
    EXPECT_TRUE(LoopsBoundTo(flat_).empty());
  }
  std::vector<MountSeen> mounts = MountsAt(base);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].type, "tmpfs");
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(umount2(base.c_str(), 0), 0);
}

/* A record left by a mount that is gone names a loop device that the kernel has bound again since,
 * for a later disk whose flat file has the record's device and inode (an anonymous device handed
 * out again, the inode every flat file has). Only the record's own binding of the loop, told by
 * its sequence number, is detached with it. */
TEST_F(LoopMountTest, AStaleRecordDetachesOnlyItsOwnBindingOfTheLoop) {
  const struct {
    const char *name;
    int64_t seqOffset;
    bool detached;
  } cases[] = {
      {"the binding the record was made with", 0, true},
      {"a later binding of the same loop", -1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char *loop = nullptr;
    uint64_t seq = 0;
    ASSERT_EQ(RireVuvurAttachLoop(flat_.c_str(), 0, true, &loop, 0, &seq), 0);
    if (seq == 0) {
      ClearLoop(loop);
      free(loop);
      GTEST_SKIP() << "this kernel gives loop devices no sequence number";
    }
    EXPECT_EQ(RireVuvurLoopSeq(loop), seq);
    struct stat flat;
    ASSERT_EQ(stat(flat_.c_str(), &flat), 0);
    std::string gone = dir_ + "/gone";
    // A mount ID and a unique mount ID that name no mount: the record's mount is gone.
    ASSERT_EQ(RireVuvurRecordPartition(gone.c_str(), loop, handle_, 999999, uint64_t{1} << 60,
                                       flat.st_dev, flat.st_ino, seq + c.seqOffset),
              0);
    EXPECT_FALSE(FuseCommonPruneVanishedMounts(handle_));
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(LoopsBoundTo(flat_).empty(), c.detached);
    ClearLoop(loop);
    free(loop);
  }
}

/* Her run of partition 2's mount on a folder of hers (in a folder she owns: no name there is one
 * that only root may change), killed right after mount(8) made the mount and before the run could
 * record it. Whoever removes it next, her -d of the folder or the removal of a disk's partitions
 * (her -k, root's -x), finds the mount, unmounts it through the folder it covers, detaches the
 * loop and drops what the run kept of it. */
TEST_F(LoopMountTest, AMountWhoseRunWasKilledBeforeItsRecordIsRemovedByTheNextRun) {
  enum class Remover { kUnmountOfTheFolder, kUnmountOfTheDisk };
  const struct {
    const char *name;
    Remover remover;
  } cases[] = {
      {"her -d of the folder", Remover::kUnmountOfTheFolder},
      {"the removal of the disk's partitions", Remover::kUnmountOfTheDisk},
  };
  std::string home = dir_ + "/home";
  std::string part = home + "/part";
  std::filesystem::create_directories(part);
  ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(part.c_str(), kNobody, kNobody), 0);
  std::string programs = dir_ + "/bin";
  std::filesystem::create_directories(programs);
  const char *const directories[] = {programs.c_str(), nullptr};
  RireVuvurSetProgramDirectories(directories);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
      char started = 0;
      close(go[1]);
      if (read(go[0], &started, 1) != 1) {
        _exit(1);
      }
      static const char *const types[] = {"ext4", nullptr};
      RireVuvur_MountPartition(handle_, 2, part.c_str(), types, nullptr);
      _exit(0);
    }
    close(go[0]);
    // mount(8) makes the mount, then the run is killed before it records it.
    std::string fake = programs + "/mount";
    std::ofstream(fake) << "#!/bin/sh\n/usr/bin/mount \"$@\"\nmade=$?\nkill -KILL " << run
                        << "\nexit $made\n";
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(MountsAt(part).size(), 1u) << "mount(8) made no mount";
    ASSERT_TRUE(Records().empty()) << "the run recorded its mount before it was killed";
    ASSERT_EQ(LoopsBoundTo(flat_).size(), 1u);

    RireVuvurFreeHandle(handle_);
    handle_ = LoadHandle();
    ASSERT_NE(handle_, nullptr);
    int result = c.remover == Remover::kUnmountOfTheFolder
                     ? RireVuvur_UnmountPartition(part.c_str())
                     : RireVuvur_UnmountPartitions(handle_);
    EXPECT_EQ(result, RIREVUVUR_SUCCESS) << RireVuvur_GetErrorText(result);
    EXPECT_TRUE(MountsAt(part).empty());
    EXPECT_TRUE(LoopsBoundTo(flat_).empty());
    EXPECT_TRUE(Records().empty());
    FuseDiskHandle *after = LoadHandle();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->pendingMounts, nullptr) << "what the run kept of its mount stays";
    RireVuvurFreeHandle(after);
    if (HasFailure()) {
      return;
    }
  }
}

/* While another run holds the lock of mounts being made, the removal of mounts that no record
 * names removes nothing, says what it left and does not report success; once the lock is free it
 * removes them. A mount waiting for that lock (held by a removal) waits within the run's budget. */
TEST_F(LoopMountTest, WhileAnotherRunMakesAMountTheRemovalOfUnrecordedOnesNamesWhatItLeaves) {
  char *loop = nullptr;
  ASSERT_EQ(RireVuvurAttachLoop(flat_.c_str(), kSecondStart * 512, false, &loop, kSecondSize * 512,
                                nullptr),
            0);
  std::string orphan = loop;
  free(loop);
  // Another run's lock, taken as a run of the program takes it.
  int making = RireVuvurLockMountsBeingMade(handle_->ID, false);
  ASSERT_GE(making, 0);

  constexpr int kBudgetMs = 600;
  RireVuvurSetLookBudget(kBudgetMs);
  {
    LogCapture log;
    int result = RireVuvurRemoveUnrecordedPartitions(handle_);
    EXPECT_EQ(result, RIREVUVUR_DICT_LOCKED) << RireVuvur_GetErrorText(result);
    EXPECT_TRUE(log.Saw(
        "Partition mounts of disk " + std::string(handle_->diskName) + " that no record names (" +
        orphan +
        ") were not removed: another run is making or removing a partition mount of it now.\n"));
  }
  EXPECT_EQ(LoopsBoundTo(flat_), std::vector<std::string>{orphan});

  // The other side: a mount waits for a removal's lock within the run's budget, charged.
  RireVuvurUnlockMountsBeingMade(making);
  making = RireVuvurLockMountsBeingMade(handle_->ID, true);
  ASSERT_GE(making, 0);
  RireVuvurSetLookBudget(kBudgetMs);
  static const char *const types[] = {"ext4", nullptr};
  RireVuvurRunWaits before = RireVuvurWaitsSoFar();
  EXPECT_EQ(RireVuvur_MountPartition(handle_, 1, partDir_.c_str(), types, nullptr),
            RIREVUVUR_DICT_LOCKED);
  RireVuvurRunWaits after = RireVuvurWaitsSoFar();
  EXPECT_LE(after.givenMs - before.givenMs, kBudgetMs) << "the wait for the lock passed the budget";
  EXPECT_EQ(RireVuvurLookBudgetLeftMs(), 0) << "the wait for the lock was not charged";

  RireVuvurUnlockMountsBeingMade(making);
  RireVuvurSetLookBudget(0);
  EXPECT_EQ(RireVuvurRemoveUnrecordedPartitions(handle_), RIREVUVUR_SUCCESS);
  EXPECT_TRUE(LoopsBoundTo(flat_).empty());
  EXPECT_TRUE(MountsAt(partDir_).empty());
}

}  // namespace
}  // namespace loopTest
