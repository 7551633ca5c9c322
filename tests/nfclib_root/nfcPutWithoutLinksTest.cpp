/*
 * Disk puts on file systems without hard links: a vfat file system on a loop device of the test's
 * own (rename flags taken), and the test's FUSE pass-through refusing links and every rename with
 * flags, each mounted at the put's folder in a mount namespace of the test's own. New puts and
 * puts over a disk are done, a disk in one file or its descriptor apart, and their data reads back
 * whole; a put over whose server is killed at any of its steps leaves the old disk whole at the
 * name, or the new one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "nfcPutOnPassThrough.h"
#include "nfcPutOverMoved.h"

namespace {

/* A vfat file system in an image file, on a loop device attached here, mounted at a folder; all
 * undone when it goes. */
class VfatMount {
 public:
  VfatMount(const std::string &image, const std::string &mountPoint) : mountPoint_(mountPoint) {
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 64 << 20) != 0) {
      reason_ = std::string("cannot make the image: ") + strerror(errno);
      if (fd >= 0) {
        close(fd);
      }
      return;
    }
    close(fd);
    pid_t child = fork();
    if (child == 0) {
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(null, 1);
      dup2(null, 2);
      const char *argv[] = {"mkfs.vfat", "-F", "32", image.c_str(), nullptr};
      execvp(argv[0], const_cast<char *const *>(argv));
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      reason_ = "mkfs.vfat (dosfstools) cannot make a vfat file system here";
      return;
    }
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    // Other processes take free devices too: a device taken in between is busy.
    for (int attempt = 0; control >= 0 && backing >= 0 && loop_ < 0 && attempt < 20; attempt++) {
      int number = ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) {
        break;
      }
      device_ = "/dev/loop" + std::to_string(number);
      loop_ = open(device_.c_str(), O_RDWR | O_CLOEXEC);
      struct loop_config config;
      memset(&config, 0, sizeof config);
      config.fd = static_cast<uint32_t>(backing);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (loop_ >= 0 && ioctl(loop_, LOOP_CONFIGURE, &config) != 0) {
        close(loop_);
        loop_ = -1;
      }
    }
    if (control >= 0) {
      close(control);
    }
    if (backing >= 0) {
      close(backing);
    }
    if (loop_ < 0) {
      reason_ = "no loop device can be had here";
      return;
    }
    if (mount(device_.c_str(), mountPoint_.c_str(), "vfat", MS_NOSUID | MS_NODEV, nullptr) != 0) {
      reason_ = std::string("cannot mount vfat: ") + strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~VfatMount() {
    if (mounted_) {
      umount2(mountPoint_.c_str(), 0);
    }
    if (loop_ >= 0) {
      close(loop_);  // the device detaches itself as its last user goes
    }
  }
  VfatMount(const VfatMount &) = delete;
  VfatMount &operator=(const VfatMount &) = delete;
  const std::string &reason() const { return reason_; }

 private:
  std::string mountPoint_;
  std::string device_;
  std::string reason_;
  int loop_ = -1;
  bool mounted_ = false;
};

/* The step the server's process kills itself at: shared with that process. */
struct KillAt {
  std::atomic<int> steps{0};
  int stepAt = 0; /* 0: none */
  /* The steps that were renames of a disk's file, by count. */
  std::atomic<int> renames{0};
  int renameSteps[64] = {};
  /* The put's steps on files of its own that no step on a name counts (a file's name journalled
   * before it is made, the file made before its line, each step of a lock in the put's folder),
   * and their kinds by count (FileStepKind); killed at fileStepAt (0: none). */
  std::atomic<int> fileSteps{0};
  char fileStepKinds[256] = {};
  int fileStepAt = 0;
};
KillAt *gKill = nullptr;

/* The step's count (0: not one of the folder's). */
int KillingStep(const char *path) {
  if (gKill == nullptr || path == nullptr ||
      strncmp(path, gWaiting.folder.c_str(), gWaiting.folder.size()) != 0) {
    return 0;
  }
  int at = ++gKill->steps;
  if (at == gKill->stepAt) {
    raise(SIGKILL);
  }
  return at;
}
void KillingNamedStep(const char *step, const char *path) {
  int at = KillingStep(path);
  if (at != 0 && strcmp(step, "rename") == 0) {
    int count = gKill->renames++;
    if (count < 64) {
      gKill->renameSteps[count] = at;
    }
  }
}
bool KillingPermission(void *data, const char *path, uint32_t access) {
  KillingStep(path);
  return NfcServerPeerFixture::AllowUnderTree(data, path, access);
}
void CountFileStep(const char *step) {
  int at = ++gKill->fileSteps;
  if (at < static_cast<int>(sizeof gKill->fileStepKinds)) {
    gKill->fileStepKinds[at] = FileStepKind(step);
  }
  if (at == gKill->fileStepAt) {
    raise(SIGKILL);
  }
}
void KillingFileStep(const char *step, const char *) {
  if (gKill != nullptr && strcmp(step, "going") != 0) {
    CountFileStep(step);
  }
}
void KillingLockStep(const char *step, const char *lockDirPath) {
  if (gKill != nullptr &&
      strncmp(lockDirPath, gWaiting.folder.c_str(), gWaiting.folder.size()) == 0) {
    CountFileStep(step);
  }
}

/* Where the puts are made: vfat (no links, rename flags taken), the FUSE pass-through refusing
 * links alone (as vfat and exFAT do, where the kernel has no vfat), or links and rename flags. */
enum class Place { kVfat, kNoLinks, kNoLinksNoFlags };
using Param = std::tuple<Place, bool>; /* where; a disk in one file, else its descriptor apart */
/* Where, the layout, and the shard of a long case's points. */
using ShardParam = std::tuple<Place, bool, int>;

/* A long case's points dealt out to five shards in turn (the shard's number and every fifth after
 * it), so that a loaded machine runs them side by side. */
constexpr int kShards = 5;

/* The names of the put's folder but the disk's own lock folder (the disk's next open breaks a
 * stale one). */
std::vector<std::string> NamesButTheDisksLock(const std::string &folder) {
  std::vector<std::string> names = PutCutNames(folder);
  names.erase(std::remove(names.begin(), names.end(), "new.plax.lck"), names.end());
  return names;
}

/* The puts of a place and layout (P: Param, or ShardParam). */
template <typename P>
class NfcPutWithoutLinksOn : public NfcPutCutFixture, public ::testing::WithParamInterface<P> {
 protected:
  void SetUp() override {
    std::string reason = NoMountsOfOurOwn(std::get<0>(this->GetParam()) != Place::kVfat);
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    NfcPutCutFixture::SetUp();
    fixtureUp_ = true;
    gNfcTimeouts.requestTimeoutMs = 30000;  // no session here is cut
    createFlags_ = std::get<1>(this->GetParam()) ? NFC_DISK_CREATE_MONOLITHIC : 0;
    if (std::get<0>(this->GetParam()) == Place::kVfat) {
      vfat_ = std::make_unique<VfatMount>(dir_ / "vfat.img", sub_);
      if (!vfat_->reason().empty()) {
        GTEST_SKIP() << vfat_->reason();
      }
    } else {
      backing_ = dir_ / "backing";
      std::filesystem::create_directory(backing_);
      fuse_ = std::make_unique<PassThroughMount>(backing_, sub_,
                                                 std::get<0>(this->GetParam()) == Place::kNoLinks);
      ASSERT_TRUE(fuse_->mounted()) << "the FUSE file system could not be mounted";
      fuse_->SetLinks(false);
    }
    // The file system refuses links, as the rows below need.
    std::string a = sub_ + "/probe";
    close(open(a.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_NE(link(a.c_str(), (sub_ + "/probe2").c_str()), 0);
    ASSERT_EQ(errno, EPERM);
    unlink(a.c_str());
    void *shared =
        mmap(nullptr, sizeof(KillAt), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    gKill = new (shared) KillAt;
  }
  void TearDown() override {
    if (gKill != nullptr) {
      munmap(gKill, sizeof(KillAt));
      gKill = nullptr;
    }
    if (fixtureUp_) {
      EmptyFolder();
      NfcPutCutFixture::TearDown();
    }
    fuse_.reset();
    vfat_.reset();
  }
  /* The put's folder is the mount's root: emptied, never removed. */
  void EmptyFolder() override {
    for (const auto &entry : std::filesystem::directory_iterator(sub_)) {
      std::filesystem::remove_all(entry.path());
    }
  }

  /* A put to the name served here; its answer (and the log, when not done). */
  uint32_t Put(bool over) {
    LogCollector log;
    uint32_t type = PutServed(over, AllowUnderTree);
    EXPECT_EQ(type, PUTFILE_DONE) << (over ? "over a disk" : "a new disk") << "\n" << log.All();
    return type;
  }

  /* One put (over the disk at the name when over) served by a process of its own that kills itself
   * at step stepAt, or at step fileStepAt on its own files (0: none); whether it was killed. */
  bool RunKilledPut(int stepAt, bool over = true, int fileStepAt = 0) {
    gKill->steps = 0;
    gKill->stepAt = stepAt;
    gKill->renames = 0;
    gKill->fileSteps = 0;
    gKill->fileStepAt = fileStepAt;
    NewPair();
    Nfc_SetPermissionCallback(server_, KillingPermission, &root_);
    NfcFileHandle in = {};
    in.options.source = true;
    EXPECT_EQ(NfcFile_Open(client_, source_.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
    pid_t child = fork();
    if (child == 0) {
      Nfc_FreeSession(client_);
      fileIO_BeforeNamedStepHook = KillingNamedStep;
      gNfcPutFileStep = KillingFileStep;
      fileLock_BeforeStepHook = KillingLockStep;
      NfcServerLoop(server_, nullptr, nullptr);
      _exit(0);
    }
    EXPECT_GT(child, 0);
    Nfc_FreeSession(server_);
    server_ = nullptr;
    PutWholeDisk(in, sub_ + "/new.plax", over);
    Nfc_FreeSession(client_);
    client_ = nullptr;
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    MakeNfcSessionPair(&client_, &server_);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  /* A put over killed at one of its steps (a permission check or a step on a name in its
   * folder): the name holds the old disk whole or the new one, and the next put over is done and
   * leaves only the new disk's names: nothing of the ended put is left at a temporary name. The
   * rows from shard on, every shards-th. */
  void KilledAtAnyStep(int shard, int shards) {
    // The old disk, put here, and the new one, of other data, put over it.
    std::vector<uint8_t> old;
    auto fresh = [&] {
      EmptyFolder();
      old = MakeFlatDisk(source_, kSectors, 6);
      EXPECT_EQ(Put(false), PUTFILE_DONE);
      sent_ = MakeFlatDisk(source_, kSectors, 9);
    };
    fresh();
    ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == old);
    ASSERT_FALSE(RunKilledPut(0));
    int steps = gKill->steps.load();
    ASSERT_GT(steps, 0);
    ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_) << "the control put over";
    std::vector<std::string> newNames = PutCutNames(sub_);
    // Each of the last 30 steps (the swap-in and what leads to it), and 10 of the rest spread
    // evenly.
    std::vector<int> rows;
    int last = std::max(1, steps - 29);
    for (int at = 1; at < last; at += std::max(1, last / 10)) {
      rows.push_back(at);
    }
    for (int at = last; at <= steps; at++) {
      rows.push_back(at);
    }
    int killed = 0;
    for (size_t row = static_cast<size_t>(shard); row < rows.size();
         row += static_cast<size_t>(shards)) {
      int at = rows[row];
      SCOPED_TRACE("killed at step " + std::to_string(at) + " of " + std::to_string(steps));
      fresh();
      if (!RunKilledPut(at)) {
        continue;
      }
      killed++;
      bool there = std::filesystem::exists(sub_ + "/new.plax");
      std::vector<uint8_t> now =
          there ? NfcWholeDiskContent(sub_ + "/new.plax") : std::vector<uint8_t>();
      if (there && now.empty()) {
        // Killed while the old disk's files were being renamed to their aside names (or back):
        // the one window where the name opens no disk, which the sweep finishes from the journal.
        LogCollector log;
        NfcSweepEndedPuts();
        now = NfcWholeDiskContent(sub_ + "/new.plax");
        EXPECT_TRUE(!now.empty() && (now == old || now == sent_))
            << "the sweep left no whole disk at the name\n"
            << log.All();
      }
      EXPECT_TRUE(!now.empty() && (now == old || now == sent_))
          << "what is at the name is " << (there ? "no whole disk" : "nothing");
      EXPECT_EQ(Put(true), PUTFILE_DONE) << "the next put over";
      EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_) << "the next put over";
      EXPECT_EQ(NamesButTheDisksLock(sub_), newNames)
          << "something of the ended put is left at a temporary name";
    }
    EXPECT_GT(killed, 0) << "no row killed the server: nothing was tried";
    RecordProperty("killed", killed);
  }

  /* A put (over a disk when over) killed at each of its steps on files of its own that no step on
   * a name counts, of the kinds asked ("km": as a file's name is journalled before the file is
   * made, as the file is made before its line; "fnebdru": at each step of the disk library's
   * locks in the put's folder, FileStepKind); of those steps, the one at shard and every
   * shards-th after it. The sweep then leaves a whole disk at the name (a put over: the old one
   * or the new one), or none, and nothing of the put at a temporary name, lock folders included;
   * and the next put of the name, where the killed one left anything, is done. */
  void KilledOnItsOwnFiles(bool over, const std::string &asked, int shard = 0, int shards = 1) {
    std::vector<uint8_t> old;
    auto fresh = [&] {
      EmptyFolder();
      if (over) {
        old = MakeFlatDisk(sub_ + "/new.plax", 8, 3);
      }
    };
    fresh();
    std::vector<std::string> oldNames = PutCutNames(sub_);
    ASSERT_FALSE(RunKilledPut(0, over));
    int steps = std::min(gKill->fileSteps.load(), 255);
    std::string kinds(gKill->fileStepKinds + 1, static_cast<size_t>(steps));
    ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_) << "the control put";
    std::vector<std::string> newNames = PutCutNames(sub_);
    ASSERT_NE(kinds.find_first_of(asked), std::string::npos) << "no such step: " << kinds;
    std::vector<int> rows;
    for (int at = 1; at <= steps; at++) {
      if (asked.find(kinds[static_cast<size_t>(at - 1)]) != std::string::npos) {
        rows.push_back(at);
      }
    }
    int left = 0;
    for (size_t row = static_cast<size_t>(shard); row < rows.size();
         row += static_cast<size_t>(shards)) {
      int at = rows[row];
      SCOPED_TRACE("killed at step " + std::to_string(at) + " on its own files (" +
                   kinds.substr(static_cast<size_t>(at - 1), 1) + " of " + kinds + ")");
      fresh();
      if (!RunKilledPut(0, over, at)) {
        ADD_FAILURE() << "the server was not killed there";
        continue;
      }
      std::vector<std::string> names = NamesButTheDisksLock(sub_);
      bool leftSome = names != oldNames && names != newNames;
      left += leftSome ? 1 : 0;
      LogCollector log;
      NfcSweepEndedPuts();
      bool there = std::filesystem::exists(sub_ + "/new.plax");
      std::vector<uint8_t> now =
          there ? NfcWholeDiskContent(sub_ + "/new.plax") : std::vector<uint8_t>();
      bool isNew = !now.empty() && now == sent_;
      EXPECT_TRUE(isNew || (over && !now.empty() && now == old) || (!over && !there))
          << "what is at the name after the sweep is " << (there ? "no whole disk" : "nothing")
          << "\n"
          << log.All();
      EXPECT_EQ(NamesButTheDisksLock(sub_), isNew ? newNames : oldNames)
          << "something of the ended put is left at a temporary name\n"
          << log.All();
      if (leftSome) {
        EXPECT_EQ(Put(over || there), PUTFILE_DONE) << "the next put";
        EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_) << "the next put";
      }
    }
    EXPECT_GT(left, 0) << "no killed put left anything: nothing was swept";
  }

  bool fixtureUp_ = false;
  std::string backing_;
  std::unique_ptr<VfatMount> vfat_;
  std::unique_ptr<PassThroughMount> fuse_;
};

class NfcPutWithoutLinksTest : public NfcPutWithoutLinksOn<Param> {};

/* Puts killed on files of their own (KilledOnItsOwnFiles). */
class NfcPutWithoutLinksKilledTest : public NfcPutWithoutLinksTest {};

/* The long cases, a shard of their points each. */
class NfcPutWithoutLinksShard : public NfcPutWithoutLinksOn<ShardParam> {};

/* A new put, then a put over it, then one over a disk of another layout: each done, and the name
 * reads back the data put. */
TEST_P(NfcPutWithoutLinksTest, NewPutsAndPutsOverAreDone) {
  EmptyFolder();
  EXPECT_EQ(Put(false), PUTFILE_DONE);
  EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_) << "the new put";
  std::vector<std::string> names = PutCutNames(sub_);
  EXPECT_EQ(Put(true), PUTFILE_DONE);
  EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_) << "the put over";
  EXPECT_EQ(PutCutNames(sub_), names) << "the put over left names of its own";
  // Over an old disk of the other layout (a flat disk: its descriptor apart, or in one file).
  EmptyFolder();
  std::vector<uint8_t> old = MakeFlatDisk(sub_ + "/new.plax", 8, 3);
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(Put(true), PUTFILE_DONE);
  EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_) << "the put over a flat disk";
}

TEST_P(NfcPutWithoutLinksKilledTest, ANewPutKilledAsItMakesAFileLeavesNothingOnceSwept) {
  KilledOnItsOwnFiles(false, "km");
}

TEST_P(NfcPutWithoutLinksKilledTest, ANewPutKilledAtEachStepOfItsLocksLeavesNothingOnceSwept) {
  KilledOnItsOwnFiles(false, "fnebdru");
}

TEST_P(NfcPutWithoutLinksKilledTest, APutOverKilledAsItMakesAFileLeavesNothingOnceSwept) {
  KilledOnItsOwnFiles(true, "km");
}

TEST_P(NfcPutWithoutLinksShard, APutOverKilledAtAnyStepLeavesAWholeDiskAtItsName) {
  KilledAtAnyStep(std::get<2>(GetParam()), kShards);
}

TEST_P(NfcPutWithoutLinksShard, APutOverKilledAtEachStepOfItsLocksLeavesNothingOnceSwept) {
  KilledOnItsOwnFiles(true, "fnebdru", std::get<2>(GetParam()), kShards);
}

/* A put over an old disk whose descriptor is apart, killed at each of its last 30 steps (its
 * swap-in among them), after which the folder's owner moves the disk she sees at the name: its
 * descriptor alone renamed, copied elsewhere and removed, or renamed with its extents as the disk
 * library renames a disk. A sweep then leaves the disk she moved whole with the data it had; where
 * the name opened no disk as she renamed its descriptor (its files being renamed aside), that
 * descriptor opens whole once swept. The rows from the shard on, every kShards-th. */
TEST_P(NfcPutWithoutLinksShard, APutOverKilledInItsSwapInLeavesTheDiskItsOwnerMovedWhole) {
  const int shard = std::get<2>(GetParam());
  std::vector<uint8_t> old;
  auto fresh = [&] {
    EmptyFolder();
    old = MakeFlatDisk(sub_ + "/new.plax", 8, 3);
    ASSERT_FALSE(old.empty());
  };
  fresh();
  ASSERT_FALSE(RunKilledPut(0));
  int steps = gKill->steps.load();
  ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_) << "the control put over";
  std::vector<std::pair<int, OwnersMove>> rows;
  for (int at = std::max(1, steps - 29); at <= steps; at++) {
    for (OwnersMove move :
         {OwnersMove::Descriptor, OwnersMove::CopyThenRemoved, OwnersMove::Both}) {
      rows.emplace_back(at, move);
    }
  }
  int moved = 0;
  for (size_t row = static_cast<size_t>(shard); row < rows.size(); row += kShards) {
    auto [at, move] = rows[row];
    SCOPED_TRACE("killed at step " + std::to_string(at) + " of " + std::to_string(steps) +
                 ", then " + OwnersMoveName(move));
    fresh();
    if (!RunKilledPut(at)) {
      continue;
    }
    std::string target = MoveDiskAsItsOwner(sub_, "new.plax", move);
    if (target.empty()) {
      continue;
    }
    std::vector<uint8_t> hers = NfcWholeDiskContent(target);
    moved++;
    LogCollector log;
    NfcSweepEndedPuts();
    std::vector<uint8_t> now = NfcWholeDiskContent(target);
    if (!hers.empty()) {
      EXPECT_TRUE(now == hers) << "the disk she moved does not open whole with its data\n"
                               << log.All();
    } else if (move == OwnersMove::Descriptor) {
      EXPECT_TRUE(!now.empty() && (now == old || now == sent_))
          << "what she moved as the name opened no disk does not open whole once swept; "
          << ::testing::PrintToString(PutCutNames(sub_)) << "\n"
          << log.All();
    }
  }
  EXPECT_GT(moved, 0) << "no row moved a disk: nothing was tried";
}

/* An old disk whose descriptor is apart from its extents, count of them, of seeded data, at
 * new.plax (a split flat disk: "new-f001.plax" and on); its bytes. */
std::vector<uint8_t> MakeSplitFlatDisk(const std::string &folder, int count, uint32_t seed) {
  constexpr size_t kExtentSectors = 16;
  std::vector<uint8_t> bytes;
  std::string extents;
  for (int i = 1; i <= count; i++) {
    char name[32];
    snprintf(name, sizeof name, "new-f%03d.plax", i);
    std::vector<uint8_t> part = MakeFlatImage(folder + "/" + name, kExtentSectors, seed + i);
    bytes.insert(bytes.end(), part.begin(), part.end());
    extents += "RW " + std::to_string(kExtentSectors) + " FLAT \"" + name + "\" 0\n";
  }
  std::ofstream out(folder + "/new.plax", std::ios::binary | std::ios::trunc);
  out << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
         "parentCID=ffffffff\ncreateType=\"twoGbMaxExtentFlat\"\n\n# Extent description\n"
      << extents << "\n# The Disk Data Base \n#DDB\n\n";
  out.close();
  return out ? bytes : std::vector<uint8_t>();
}

/* A put over an old disk whose descriptor is apart (one extent, or several) killed at each rename
 * of a disk's file and at the step after the last of them (where the file system makes no links,
 * the old disk's files take their aside names by renames before the descriptor at the name is
 * replaced): a sweep finishes it into a whole disk at the name, old or new, with no file of
 * either left at a name nothing names, and the next put over is done. */
TEST_P(NfcPutWithoutLinksTest, APutOverKilledAtEachRenameIsFinishedByTheSweepIntoAWholeDisk) {
  if (std::get<1>(GetParam())) {
    GTEST_SKIP() << "an old disk in one file skips the aside names: no renames before the swap-in";
  }
  for (int extents : {1, 3}) {
    SCOPED_TRACE(std::to_string(extents) + " extent(s)");
    std::vector<uint8_t> old;
    auto fresh = [&] {
      EmptyFolder();
      old = MakeSplitFlatDisk(sub_, extents, 3);
      ASSERT_FALSE(old.empty());
      ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == old);
    };
    fresh();
    std::vector<std::string> oldNames = PutCutNames(sub_);
    ASSERT_FALSE(RunKilledPut(0));
    ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_) << "the control put over";
    std::vector<std::string> newNames = PutCutNames(sub_);
    int renames = std::min(gKill->renames.load(), 64);
    ASSERT_GT(renames, 0) << "the put over renamed nothing";
    std::vector<int> rows(gKill->renameSteps, gKill->renameSteps + renames);
    rows.push_back(rows.back() + 1);
    int killed = 0;
    for (int at : rows) {
      SCOPED_TRACE("killed at step " + std::to_string(at));
      fresh();
      if (!RunKilledPut(at)) {
        continue;
      }
      killed++;
      LogCollector log;
      NfcSweepEndedPuts();
      bool there = std::filesystem::exists(sub_ + "/new.plax");
      std::vector<uint8_t> now =
          there ? NfcWholeDiskContent(sub_ + "/new.plax") : std::vector<uint8_t>();
      bool isNew = !now.empty() && now == sent_;
      EXPECT_TRUE(isNew || (!now.empty() && now == old))
          << "what is at the name after the sweep is " << (there ? "no whole disk" : "nothing")
          << "\n"
          << log.All();
      EXPECT_EQ(PutCutNames(sub_), isNew ? newNames : oldNames)
          << "a file of either disk is left that nothing names\n"
          << log.All();
      EXPECT_EQ(Put(true), PUTFILE_DONE) << "the next put over";
      EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_) << "the next put over";
    }
    EXPECT_GT(killed, 0) << "no row killed the server: nothing was tried";
  }
}

/* A put over an old disk whose descriptor is apart, on a file system without links, whose new disk
 * cannot take its names (a file of hers stands at a name of its extent that the old disk does not
 * use): the put gives the old disk its own names back, by renames. Killed at each of those renames
 * (the descriptor at the name then names the aside files, some already back at their own names),
 * a sweep finishes it into the old disk whole at the name, her file untouched, no file of the old
 * disk left that nothing names, and the next put over (her file gone) is done. */
TEST_P(NfcPutWithoutLinksTest, APutOverKilledAsItGivesTheOldDiskItsNamesBackIsFinishedByTheSweep) {
  if (std::get<1>(GetParam())) {
    GTEST_SKIP() << "an old disk in one file skips the aside names: nothing to give back";
  }
  std::vector<uint8_t> old;
  auto fresh = [&] {
    EmptyFolder();
    old = MakeSplitFlatDisk(sub_, 3, 3);
    ASSERT_FALSE(old.empty());
  };
  // The new disk's own names, from a put over done.
  fresh();
  std::vector<std::string> oldNames = PutCutNames(sub_);
  ASSERT_FALSE(RunKilledPut(0));
  ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_) << "the control put over";
  std::string blocked;
  for (const std::string &name : PutCutNames(sub_)) {
    if (std::find(oldNames.begin(), oldNames.end(), name) == oldNames.end()) {
      blocked = name;
    }
  }
  ASSERT_FALSE(blocked.empty()) << "the new disk uses no name the old one does not";
  auto hers = [&] {
    std::ofstream(sub_ + "/" + blocked, std::ios::binary | std::ios::trunc) << "hers alone";
  };
  fresh();
  hers();
  std::vector<std::string> withHers = PutCutNames(sub_);
  ASSERT_FALSE(RunKilledPut(0));
  ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == old) << "the put over failing";
  ASSERT_EQ(PutCutNames(sub_), withHers);
  int renames = std::min(gKill->renames.load(), 64);
  ASSERT_GE(renames, 6) << "the old disk's files were not renamed aside and back";
  // The last three renames give the old disk's files their own names back.
  std::vector<int> rows(gKill->renameSteps + renames - 3, gKill->renameSteps + renames);
  int killed = 0;
  for (int at : rows) {
    SCOPED_TRACE("killed at step " + std::to_string(at));
    fresh();
    hers();
    if (!RunKilledPut(at)) {
      continue;
    }
    killed++;
    LogCollector log;
    NfcSweepEndedPuts();
    bool there = std::filesystem::exists(sub_ + "/new.plax");
    std::vector<uint8_t> now =
        there ? NfcWholeDiskContent(sub_ + "/new.plax") : std::vector<uint8_t>();
    EXPECT_TRUE(!now.empty() && now == old) << "what is at the name after the sweep is "
                                            << (there ? "no whole disk" : "nothing") << "\n"
                                            << log.All();
    EXPECT_EQ(PutCutNames(sub_), withHers) << "a file of the old disk is left that nothing names\n"
                                           << log.All();
    EXPECT_EQ(FileBytes(sub_ + "/" + blocked), "hers alone");
    std::filesystem::remove(sub_ + "/" + blocked);
    EXPECT_EQ(Put(true), PUTFILE_DONE) << "the next put over";
    EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_) << "the next put over";
  }
  EXPECT_GT(killed, 0) << "no row killed the server: nothing was tried";
}

std::string ParamName(const ::testing::TestParamInfo<Param> &info) {
  static const char *const kPlaces[] = {"Vfat", "NoLinks", "NoLinksNoRenameFlags"};
  return std::string(kPlaces[static_cast<int>(std::get<0>(info.param))]) +
         (std::get<1>(info.param) ? "OneFile" : "DescriptorApart");
}

INSTANTIATE_TEST_SUITE_P(PlacesAndLayouts, NfcPutWithoutLinksTest,
                         ::testing::Combine(::testing::Values(Place::kVfat, Place::kNoLinks,
                                                              Place::kNoLinksNoFlags),
                                            ::testing::Bool()),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(PlacesAndLayouts, NfcPutWithoutLinksKilledTest,
                         ::testing::Combine(::testing::Values(Place::kVfat, Place::kNoLinks,
                                                              Place::kNoLinksNoFlags),
                                            ::testing::Bool()),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(
    PlacesAndLayouts, NfcPutWithoutLinksShard,
    ::testing::Combine(::testing::Values(Place::kVfat, Place::kNoLinks, Place::kNoLinksNoFlags),
                       ::testing::Bool(), ::testing::Range(0, kShards)),
    [](const ::testing::TestParamInfo<ShardParam> &info) {
      return ParamName(
                 {std::make_tuple(std::get<0>(info.param), std::get<1>(info.param)), info.index}) +
             "Shard" + std::to_string(std::get<2>(info.param));
    });

}  // namespace
