/*
 * Looks into paths that do not answer: FUSE mounts whose daemon never answers (the test holds
 * their device and reads nothing from it), made in a mount namespace of the test's own. Every
 * look ends within its wait and says it did not answer; the shorter wait after one look was left
 * holds only for the file system that did not answer.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../lib/rireVuvur/fuseDaemon.h"
#include "../../lib/rireVuvur/rireVuvurInt.h"
#include "../partition/partitionFixtures.h"
#include "fileLock.h"
#include "partition.h"

namespace {

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/* A FUSE mount at path that never answers: its device is held and never read, so every request
 * (the first one included) waits until the device is closed. */
class SilentFuseMount {
 public:
  explicit SilentFuseMount(const std::string &path) : path_(path) {
    device_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device_ < 0) {
      return;
    }
    std::string options =
        "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    mounted_ = mount("silent", path.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SilentFuseMount() {
    if (mounted_) {
      umount2(path_.c_str(), MNT_DETACH);
    }
    if (device_ >= 0) {
      close(device_);
    }
  }
  SilentFuseMount(const SilentFuseMount &) = delete;
  SilentFuseMount &operator=(const SilentFuseMount &) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  int device_ = -1;
  bool mounted_ = false;
};

/* A FUSE mount of the test's own at path serving one file, "flat", with the sectors of disk, each
 * read answered after delayMs (direct I/O: every read of the table reaches it). */
class SlowFuseMount {
 public:
  SlowFuseMount(const std::string &path, const partitiontest::MemDisk &disk, int delayMs)
      : disk_(disk), delayMs_(delayMs) {
    static struct fuse_operations operations = {};
    operations.getattr = [](const char *name, struct stat *status, struct fuse_file_info *) {
      SlowFuseMount *self = static_cast<SlowFuseMount *>(fuse_get_context()->private_data);
      memset(status, 0, sizeof *status);
      if (strcmp(name, "/") == 0) {
        status->st_mode = S_IFDIR | 0755;
        status->st_nlink = 2;
        return 0;
      }
      if (strcmp(name, "/flat") != 0) {
        return -ENOENT;
      }
      status->st_mode = S_IFREG | 0644;
      status->st_nlink = 1;
      status->st_size = static_cast<off_t>(self->disk_.capacity * 512);
      return 0;
    };
    operations.open = [](const char *name, struct fuse_file_info *file) {
      file->direct_io = 1;
      return strcmp(name, "/flat") == 0 ? 0 : -ENOENT;
    };
    operations.read = [](const char *, char *buffer, size_t size, off_t offset,
                         struct fuse_file_info *) {
      SlowFuseMount *self = static_cast<SlowFuseMount *>(fuse_get_context()->private_data);
      usleep(static_cast<useconds_t>(self->delayMs_) * 1000);
      uint64_t total = self->disk_.capacity * 512;
      uint64_t start = static_cast<uint64_t>(offset);
      size_t length =
          start >= total ? 0 : static_cast<size_t>(std::min<uint64_t>(size, total - start));
      for (size_t done = 0; done < length;) {
        uint64_t lba = (start + done) / 512;
        size_t within = static_cast<size_t>((start + done) % 512);
        size_t piece = std::min(length - done, 512 - within);
        auto found = self->disk_.sectors.find(lba);
        if (found == self->disk_.sectors.end()) {
          memset(buffer + done, 0, piece);
        } else {
          memcpy(buffer + done, found->second.data() + within, piece);
        }
        done += piece;
      }
      return static_cast<int>(length);
    };
    char name[] = "slowTable";
    char *argv[] = {name, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_ = fuse_new(&args, &operations, sizeof operations, this);
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr || fuse_mount(fuse_, path.c_str()) != 0) {
      return;
    }
    mounted_ = true;
    loop_ = std::thread([this] { fuse_loop(fuse_); });
  }
  ~SlowFuseMount() {
    if (mounted_) {
      fuse_exit(fuse_);
      fuse_unmount(fuse_);
      loop_.join();
    }
    if (fuse_ != nullptr) {
      fuse_destroy(fuse_);
    }
  }
  SlowFuseMount(const SlowFuseMount &) = delete;
  SlowFuseMount &operator=(const SlowFuseMount &) = delete;
  bool mounted() const { return mounted_; }

 private:
  partitiontest::MemDisk disk_;
  int delayMs_;
  struct fuse *fuse_ = nullptr;
  bool mounted_ = false;
  std::thread loop_;
};

class LookAsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "FUSE mounts are made as root";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "/dev/fuse is missing: FUSE mounts cannot be made here";
    }
    static bool isolated =
        unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!isolated) {
      GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
    }
    char pattern[] = "/tmp/rvLook.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    RireVuvurSetLookBudget(0);
    silent_.clear();
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  /* A folder of the test with a silent mount on it. */
  std::string SilentFolder(const std::string &name) {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(path);
    silent_.push_back(std::make_unique<SilentFuseMount>(path));
    EXPECT_TRUE(silent_.back()->mounted()) << strerror(errno);
    return path;
  }

  std::string dir_;
  std::vector<std::unique_ptr<SilentFuseMount>> silent_;
};

TEST_F(LookAsideTest, ShorterWaitOnlyInTheFileSystemThatDidNotAnswer) {
  std::string first = SilentFolder("first");
  std::string second = SilentFolder("second");
  // A healthy file where the run does not look in itself (not a local disk's file system), so
  // that it too is looked at aside.
  std::string other = dir_ + "/other";
  std::filesystem::create_directories(other);
  ASSERT_EQ(mount("none", other.c_str(), "ramfs", 0, nullptr), 0) << strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{other};
  std::string healthy = other + "/healthy";
  { std::ofstream(healthy) << "here\n"; }
  // A link in a healthy folder that leads into the first mount: the way, not the text, counts.
  ASSERT_EQ(symlink(first.c_str(), (dir_ + "/way").c_str()), 0);
  struct Step {
    std::string path;
    bool answers;
    int waitMs; /* the wait the look is given */
  };
  const Step steps[] = {
      {first + "/disk.plax", false, RIREVUVUR_LOOK_WAIT_MS},
      {first + "/other.plax", false, 250},
      {dir_ + "/way/disk.plax", false, 250},
      {second + "/disk.plax", false, RIREVUVUR_LOOK_WAIT_MS},
      {healthy, true, RIREVUVUR_LOOK_WAIT_MS},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.path);
    int64_t start = NowMs();
    RireVuvurFileLook look = RireVuvurLookAtFile(step.path.c_str(), false);
    int64_t took = NowMs() - start;
    EXPECT_EQ(look.answered, step.answers);
    EXPECT_EQ(look.startError, 0);
    EXPECT_EQ(look.waitedMs, step.waitMs);
    if (!step.answers) {
      // It was given its whole wait: a look that waits is left at its deadline, not before.
      EXPECT_GE(took, step.waitMs);
    }
  }
}

/* A user's look at a file on a local file system whose way the kernel's caches hold is made in the
 * run itself, with her ids: it needs no process (her limit of processes is spent in these runs),
 * and answers as the look aside would, her access(2) included. What the caches cannot answer with
 * her ids (a file that is not there, a way she may not pass) is left to the look aside, as is any
 * look of a run whose real and effective ids differ: the look aside walks the way again with the
 * real ones, and says she may not write the file behind a folder she cannot pass. */
TEST_F(LookAsideTest, AUsersLookThroughTheCachesIsMadeInTheRunWithHerIds) {
  constexpr uid_t kHers = 65534;
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  std::string closed = dir_ + "/closed";
  std::filesystem::create_directories(closed);
  ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
  struct File {
    std::string path;
    uid_t owner;
    mode_t mode;
  };
  const File files[] = {{dir_ + "/hers", kHers, 0600},
                        {dir_ + "/readable", 0, 0644},
                        {dir_ + "/open", 0, 0666},
                        {closed + "/open", 0, 0666}};
  for (const File &file : files) {
    { std::ofstream(file.path) << "disk\n"; }
    ASSERT_EQ(chown(file.path.c_str(), file.owner, file.owner), 0);
    ASSERT_EQ(chmod(file.path.c_str(), file.mode), 0);
  }
  struct Case {
    std::string path;
    uid_t effective; /* her run's effective user: hers, or root's while it acts as root */
    /* With her own ids her limit of processes is spent, so that only a look made in the run
     * answers; acting as root, the run starts its look aside. */
    bool answered;
    bool readWrite;
  };
  const Case cases[] = {
      {dir_ + "/hers", kHers, true, true},       // hers
      {dir_ + "/readable", kHers, true, false},  // root's, that she may read only
      {dir_ + "/open", kHers, true, true},       // root's, open to everyone
      {dir_ + "/missing", kHers, false, false},  // not there
      {closed + "/open", kHers, false, false},   // behind a folder she may not pass
      {closed + "/open", 0, true, false},        // the same, her run acting as root
  };
  for (const Case &one : cases) {
    SCOPED_TRACE(one.path + (one.effective == 0 ? " (acting as root)" : ""));
    struct Answer {
      bool answered;
      int startError;
      bool readWrite;
      uid_t owner;
    } answer = {};
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
      // Her run as the set-uid program has it: her real user, root saved. A look through the
      // kernel's caches of her own is made first, as her earlier work would have.
      bool ready = syscall(SYS_setresgid, kHers, kHers, 0) == 0 &&
                   syscall(SYS_setresuid, kHers, one.effective, 0) == 0;
      struct stat status;
      stat(one.path.c_str(), &status);
      struct rlimit none = {0, 0};
      ready = ready && (one.effective == 0 || setrlimit(RLIMIT_NPROC, &none) == 0);
      RireVuvurFileLook look = RireVuvurLookAtFile(one.path.c_str(), false);
      Answer seen = {look.answered, look.startError, look.readWrite, look.status.st_uid};
      _exit(ready && write(pipeFds[1], &seen, sizeof seen) == sizeof seen ? 0 : 1);
    }
    close(pipeFds[1]);
    ASSERT_EQ(read(pipeFds[0], &answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(answer.answered, one.answered);
    EXPECT_EQ(answer.startError, one.answered ? 0 : EAGAIN);
    EXPECT_EQ(answer.readWrite, one.readWrite);
    if (one.answered) {
      EXPECT_EQ(answer.owner, one.path == dir_ + "/hers" ? kHers : 0u);
    }
  }
}

/* Every kind of look the run makes into a caller's path ends on a path that does not answer, and
 * tells so: none reports success or a plain refusal. */
TEST_F(LookAsideTest, EveryLookEndsWhereNothingAnswers) {
  std::string silent = SilentFolder("silent");
  std::string path = silent + "/folder";
  struct Look {
    const char *name;
    std::function<bool(RireVuvurFileLook *)> ends; /* true when it ended unanswered */
  };
  const Look looks[] = {
      {"real path",
       [&](RireVuvurFileLook *look) {
         char *real = RireVuvurLookRealPath(path.c_str(), look);
         free(real);
         return real == nullptr && !look->answered;
       }},
      {"mount point check",
       [&](RireVuvurFileLook *look) {
         return RireVuvurCheckMountPointAside(path.c_str(), look) == ETIMEDOUT && !look->answered;
       }},
      {"folder open",
       [&](RireVuvurFileLook *look) {
         int fd = RireVuvurOpenDirectoryAside(path.c_str(), look);
         if (fd >= 0) {
           close(fd);
         }
         return fd < 0 && !look->answered;
       }},
      {"flat file open",
       [&](RireVuvurFileLook *look) {
         int fd = RireVuvurOpenFileAsRootAside((path + "/flat").c_str(), O_RDONLY, look);
         if (fd >= 0) {
           close(fd);
         }
         return fd < 0 && !look->answered;
       }},
      {"disk lock",
       [&](RireVuvurFileLook *look) {
         return RireVuvurDiskLockedAside(path.c_str(), look) == -1 && !look->answered;
       }},
  };
  for (const Look &one : looks) {
    SCOPED_TRACE(one.name);
    RireVuvurFileLook look;
    RireVuvurRunWaits before = RireVuvurWaitsSoFar();
    EXPECT_TRUE(one.ends(&look));
    EXPECT_EQ(look.startError, 0);
    // One wait, and no more than a look's, as the run counts it.
    RireVuvurRunWaits after = RireVuvurWaitsSoFar();
    EXPECT_LE(after.ranOut - before.ranOut, 1);
    EXPECT_LE(after.givenMs - before.givenMs, RIREVUVUR_LOOK_WAIT_MS);
  }
  PartitionList *list = nullptr;
  EXPECT_EQ(RireVuvurReadPartitionsAside((path + "/flat").c_str(), &list), RIREVUVUR_SYSTEM);
  EXPECT_EQ(list, nullptr);
}

/* Every look of one run shares its budget, however many mounts that do not answer a user sets on
 * its way: the look that spends it is given what is left of it, and every later one (the partition
 * read too) is not made at all and says so. */
TEST_F(LookAsideTest, LooksOfARunShareOneBudget) {
  constexpr int kBudgetMs = 2000;
  RireVuvurSetLookBudget(kBudgetMs);
  std::vector<std::string> folders;
  for (int i = 0; i < 4; i++) {
    folders.push_back(SilentFolder("silent" + std::to_string(i)));
  }
  RireVuvurRunWaits before = RireVuvurWaitsSoFar();
  for (size_t i = 0; i < folders.size(); i++) {
    SCOPED_TRACE(folders[i]);
    RireVuvurFileLook look = RireVuvurLookAtFile((folders[i] + "/disk.plax").c_str(), true);
    EXPECT_FALSE(look.answered);
    EXPECT_EQ(look.startError, 0);
    EXPECT_EQ(look.skipped, i > 0);
    EXPECT_EQ(look.waitedMs, i == 0 ? kBudgetMs : 0);
  }
  PartitionList *list = nullptr;
  EXPECT_EQ(RireVuvurReadPartitionsAside((folders[0] + "/flat").c_str(), &list), RIREVUVUR_SYSTEM);
  EXPECT_EQ(list, nullptr);
  // The budget in all, as the run counts its waits: one wait that spent it, none after.
  RireVuvurRunWaits after = RireVuvurWaitsSoFar();
  EXPECT_EQ(after.ranOut - before.ranOut, 1);
  EXPECT_LE(after.givenMs - before.givenMs, kBudgetMs);
  EXPECT_EQ(RireVuvurLookBudgetLeftMs(), 0);
}

/* Another run's lock on an info file (one its user stopped) and the status reads of loop devices
 * draw on the run's one budget: two lock waits within it, a third only tried and named, and every
 * loop look-up charged. */
TEST_F(LookAsideTest, LockWaitsAndLoopLookUpsDrawOnTheRunsBudget) {
  // Three records another process holds: the waits for them draw on the run's budget until it is
  // spent; a record found held past its wait is not waited for again.
  std::vector<std::string> infos;
  for (int k = 0; k < 3; k++) {
    infos.push_back(dir_ + "/disk" + std::to_string(k) + ".info");
    std::ofstream(infos.back()) << "";
  }
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t holder = fork();
  if (holder == 0) {
    char locked = 'l';
    for (const std::string &info : infos) {
      int error = 0;
      if (FileLock_Lock(info.c_str(), false, 0, &error, nullptr) == nullptr) {
        locked = 'n';
      }
    }
    (void)!write(ready[1], &locked, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char locked = 0;
  ASSERT_EQ(read(ready[0], &locked, 1), 1);
  close(ready[0]);
  ASSERT_EQ(locked, 'l');

  constexpr int kBudgetMs = 3000;
  RireVuvurForgetRecordWaits();
  RireVuvurSetLookBudget(kBudgetMs);
  int error = 0;
  EXPECT_EQ(RireVuvurLockInfo(infos[0].c_str(), true, &error), nullptr);
  EXPECT_EQ(error, 0);
  int afterFirst = RireVuvurLookBudgetLeftMs();
  EXPECT_LT(afterFirst, kBudgetMs) << "the first wait was not charged";
  RireVuvurRunWaits again = RireVuvurWaitsSoFar();
  EXPECT_EQ(again.ranOut, 1);
  EXPECT_EQ(again.givenMs, static_cast<int64_t>(RIREVUVUR_INFO_LOCK_WAIT_MS));
  EXPECT_EQ(RireVuvurLockInfo(infos[0].c_str(), true, &error), nullptr);
  EXPECT_EQ(RireVuvurWaitsSoFar().ranOut, again.ranOut)
      << "a record found held was waited for again";
  for (int k = 1; k < 3; k++) {
    EXPECT_EQ(RireVuvurLockInfo(infos[k].c_str(), true, &error), nullptr) << k;
    EXPECT_EQ(error, 0);
  }
  // Two waits within the budget, as the run counts them, and the third only tried.
  RireVuvurRunWaits all = RireVuvurWaitsSoFar();
  EXPECT_LE(all.ranOut, 2);
  EXPECT_LE(all.givenMs, kBudgetMs);
  EXPECT_EQ(RireVuvurLookBudgetLeftMs(), 0);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  RireVuvurForgetRecordWaits();

  RireVuvurSetLookBudget(0);
  uint64_t device = 0;
  uint64_t inode = 0;
  RireVuvurLoopBackingFile("/dev/loop0", &device, &inode);
  EXPECT_LT(RireVuvurLookBudgetLeftMs(), RIREVUVUR_RUN_LOOK_BUDGET_MS)
      << "the loop look-up was not charged";
  RireVuvurSetLookBudget(1);
  usleep(5 * 1000);
  RireVuvurFileLook spent = RireVuvurLookAtFile(dir_.c_str(), true);
  ASSERT_EQ(RireVuvurLookBudgetLeftMs(), 0) << spent.answered;
  // A look-up made would be charged, a millisecond at least.
  int64_t spentBefore = RireVuvurWaitsSoFar().looksSpentMs;
  EXPECT_FALSE(RireVuvurLoopBackingFile("/dev/loop0", &device, &inode));
  EXPECT_EQ(RireVuvurWaitsSoFar().looksSpentMs, spentBefore)
      << "a loop look-up past the budget was made";
}

/* A partition table served slowly (each read answered after a delay, many logical partitions to
 * follow) is read within one deadline for the whole read, not one per read; the same table served
 * at once is read whole. */
TEST_F(LookAsideTest, APartitionTableReadEndsWithinOneDeadline) {
  constexpr int kLogical = 24;
  partitiontest::MemDisk disk(2048 + (kLogical + 1) * 4096);
  // An extended partition at 2048 whose chain of EBRs, 4096 sectors apart, holds kLogical logical
  // partitions.
  partitiontest::PutMbrEntry(disk.Sector(0), 0, 0x05, 2048, kLogical * 4096);
  partitiontest::PutMbrSignature(disk.Sector(0));
  for (int k = 0; k < kLogical; k++) {
    uint8_t *ebr = disk.Sector(2048 + static_cast<uint64_t>(k) * 4096);
    partitiontest::PutMbrEntry(ebr, 0, 0x83, 2048, 2048);
    if (k + 1 < kLogical) {
      partitiontest::PutMbrEntry(ebr, 1, 0x05, static_cast<uint32_t>((k + 1) * 4096), 4096);
    }
    partitiontest::PutMbrSignature(ebr);
  }
  struct Case {
    int delayMs;
    bool whole; /* the whole table read */
  };
  const Case cases[] = {{0, true}, {1000, false}};
  for (const Case &one : cases) {
    SCOPED_TRACE(one.delayMs);
    RireVuvurSetLookBudget(0);
    std::string folder = dir_ + "/slow" + std::to_string(one.delayMs);
    std::filesystem::create_directories(folder);
    SlowFuseMount slow(folder, disk, one.delayMs);
    ASSERT_TRUE(slow.mounted());
    PartitionList *list = nullptr;
    RireVuvurRunWaits before = RireVuvurWaitsSoFar();
    int result = RireVuvurReadPartitionsAside((folder + "/flat").c_str(), &list);
    RireVuvurRunWaits after = RireVuvurWaitsSoFar();
    if (one.whole) {
      ASSERT_EQ(result, RIREVUVUR_SUCCESS);
      int logical = 0;
      for (const PartitionItem *item = list->head; item != nullptr; item = item->next) {
        logical += Partition_IsExtended(item) ? 0 : 1;
      }
      EXPECT_EQ(logical, kLogical);
    } else {
      EXPECT_EQ(result, RIREVUVUR_SYSTEM);
      EXPECT_EQ(list, nullptr);
      // One deadline for the whole read, not one per read, as the run counts its waits.
      EXPECT_EQ(after.ranOut - before.ranOut, 1);
      EXPECT_LE(after.givenMs - before.givenMs, RIREVUVUR_TABLE_READ_WAIT_MS);
    }
    Partition_FreeList(list);
  }
}

}  // namespace

namespace {

/* What a process carries across exec besides its signals and limits, as a child of the run
 * reports it: nice value, scheduling policy, I/O priority, timer slack, the interval timers left,
 * and whether it leads a session of its own (away from the caller's terminal). */
std::string SchedulingOf(void) {
  struct itimerval real = {};
  struct itimerval virtualTimer = {};
  getitimer(ITIMER_REAL, &real);
  getitimer(ITIMER_VIRTUAL, &virtualTimer);
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  return "nice " + std::to_string(nice) + ", policy " + std::to_string(sched_getscheduler(0)) +
         ", I/O priority " + std::to_string(syscall(SYS_ioprio_get, 1, 0)) + ", timer slack " +
         std::to_string(prctl(PR_GET_TIMERSLACK)) + ", real timer " +
         std::to_string(real.it_value.tv_sec + real.it_interval.tv_sec) + ", virtual timer " +
         std::to_string(virtualTimer.it_value.tv_sec + virtualTimer.it_interval.tv_sec) +
         ", own session " + std::to_string(getsid(0) == getpid());
}

/* A caller who starts the run at nice 19, in the idle (or batch) scheduling class, the idle I/O
 * class, with interval timers set and an odd timer slack: none of it reaches root's children. */
TEST(RunStateTest, TheCallersSchedulingAndTimersReachNoChildOfTheRun) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the run resets its nice value as root";
  }
  // What a child of a process that set nothing reports (a session of its own besides).
  std::string expected = SchedulingOf();
  expected = expected.substr(0, expected.rfind(", own session")) + ", own session 1";
  struct Case {
    const char *name;
    int policy;
  };
  for (const Case &one : {Case{"idle", SCHED_IDLE}, Case{"batch", SCHED_BATCH}}) {
    SCOPED_TRACE(one.name);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t caller = fork();
    if (caller == 0) {
      struct sched_param none = {};
      sched_setscheduler(0, one.policy, &none);
      setpriority(PRIO_PROCESS, 0, 19);
      constexpr int kIdleClass = 3 << 13;
      syscall(SYS_ioprio_set, 1, 0, kIdleClass);
      prctl(PR_SET_TIMERSLACK, 12345678UL, 0UL, 0UL, 0UL);
      struct itimerval later = {{30, 0}, {30, 0}};
      setitimer(ITIMER_REAL, &later, nullptr);
      setitimer(ITIMER_VIRTUAL, &later, nullptr);
      RireVuvur_ResetRunState();
      RireVuvurAside aside;
      std::string output;
      bool waited = false;
      bool timedOut = false;
      if (RireVuvurStartAside(&aside, false, -1, [](int) {
            std::string seen = SchedulingOf();
            (void)!write(STDOUT_FILENO, seen.data(), seen.size());
            return 0;
          })) {
        RireVuvurAwaitAside(&aside, NowMs() + 10000, &output, &waited, &timedOut);
      }
      // Interval timers are not handed on by fork but across exec: the run's own are looked at.
      struct itimerval left = {};
      getitimer(ITIMER_REAL, &left);
      long seconds = left.it_value.tv_sec + left.it_interval.tv_sec;
      getitimer(ITIMER_VIRTUAL, &left);
      seconds += left.it_value.tv_sec + left.it_interval.tv_sec;
      output += "; the run's timers " + std::to_string(seconds);
      (void)!write(report[1], output.data(), output.size());
      _exit(0);
    }
    close(report[1]);
    std::string seen;
    char buffer[512];
    ssize_t got;
    while ((got = read(report[0], buffer, sizeof buffer)) > 0) {
      seen.append(buffer, static_cast<size_t>(got));
    }
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(WIFEXITED(status)) << "the caller's timer ended the run";
    EXPECT_EQ(seen, expected + "; the run's timers 0");
  }
}

/* What a child of the run printed (as mount(8) names a user's folder as she spelt it) reaches the
 * run's output escaped, a line at a time, even when a control's bytes come in two writes. */
TEST(AsideOutputTest, WhatAChildPrintsIsPassedOnEscaped) {
  std::string captured = testing::TempDir() + "/aside-output";
  int file = open(captured.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  fflush(stdout);
  fflush(stderr);
  int savedOut = dup(STDOUT_FILENO);
  int savedErr = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(file, STDOUT_FILENO), STDOUT_FILENO);
  ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);
  RireVuvurAside aside;
  bool started = RireVuvurStartAside(&aside, true, -1, [](int) {
    const char first[] = "mount: /home/x\x1b]2;owned\x07\x1b[2J\xc2\x9b\xe2";
    const char second[] = "\x80\xae/p: busy\n\tsecond line\\ \x7f";
    // The line on standard output comes first: lines of the two streams are passed on as each
    // ends, so one written while the other's last line is still open may come out before it.
    (void)!write(STDOUT_FILENO, "out\x1b[2J\n", 8);
    (void)!write(STDERR_FILENO, first, sizeof first - 1);
    usleep(100 * 1000);
    (void)!write(STDERR_FILENO, second, sizeof second - 1);
    return 0;
  });
  bool waited = false;
  bool timedOut = false;
  int code =
      started ? RireVuvurAwaitAside(&aside, NowMs() + 10000, nullptr, &waited, &timedOut) : -1;
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  close(file);
  EXPECT_EQ(code, 0);
  std::ifstream in(captured, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string expectedErrors =
      "mount: /home/x\\x1b]2;owned\\x07\\x1b[2J\\xc2\\x9b\\xe2\\x80\\xae/p: busy\n"
      "\\tsecond line\\\\ \\x7f";
  EXPECT_NE(text.find(expectedErrors), std::string::npos) << text;
  EXPECT_NE(text.find("out\\x1b[2J\n"), std::string::npos) << text;
  for (const char *raw : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae", "\x7f"}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << text;
  }
}

}  // namespace
