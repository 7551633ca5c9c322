/*
 * The set-uid program against a hostile local user: each case is one attack, run for real with
 * the set-uid copy of the program as other users, and what must hold afterwards. The owner of
 * the disks is "nobody"; the attacker is a second user without a password-database entry.
 */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../lib/rireVuvur/rireVuvurInt.h"
#include "authdDouble.h"
#include "diskLibTestSupport.h"
#include "divuVovWrapper.h"
#include "e2eFixture.h"
#include "fileLock.h"
#include "nfcBehindAuthd.h"
#include "nfcLib.h"
#include "rireVuvur.h"
#include "ssl.h"
#include "testCertificates.h"

namespace e2e {
namespace {

constexpr uid_t kAttacker = 23456;

/* The cases below are free functions of the table: what they use of the fixture is public. */
class Attack : public E2eTest {
 public:
  using E2eTest::CopyFlatDisk;
  using E2eTest::dir_;
  using E2eTest::Environment;
  using E2eTest::FlatExtent;
  using E2eTest::MakeDirectory;
  using E2eTest::MakeFlatExt4Disk;
  using E2eTest::RootsLastRunWaits;
  using E2eTest::Run;
  using E2eTest::RunAs;
  using E2eTest::RunAsUser;
  using E2eTest::RunFiles;
  using E2eTest::setUidProgram_;
  using E2eTest::UsersLastRunWaits;

  void SetUp() override {
    E2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    attackerHome_ = MakeDirectory("attacker");
    ASSERT_EQ(chown(attackerHome_.c_str(), kAttacker, kAttacker), 0);
  }

  std::vector<std::string> AttackerEnvironment() const {
    std::vector<std::string> environment;
    for (const std::string &entry : Environment(true)) {
      if (entry.rfind("HOME=", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0) {
        environment.push_back(entry);
      }
    }
    environment.push_back("HOME=" + attackerHome_);
    environment.push_back("TMPDIR=" + attackerHome_);
    return environment;
  }

  std::vector<std::string> AttackerPrefix() const {
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(kAttacker),
            "--regid=" + std::to_string(kAttacker), "--clear-groups"};
  }

  /* The set-uid program run by the attacker. */
  ProgramResult RunAsAttacker(const std::vector<std::string> &arguments) const {
    return RunProgram(setUidProgram_, arguments, AttackerEnvironment(), AttackerPrefix());
  }

  /* The set-uid program run by the attacker in folder (a relative disk name is hers there). */
  ProgramResult RunAsAttackerIn(const std::string &folder,
                                const std::vector<std::string> &arguments) const {
    std::vector<std::string> prefix = AttackerPrefix();
    prefix.insert(prefix.end(), {"/usr/bin/env", "-C", folder});
    return RunProgram(setUidProgram_, arguments, AttackerEnvironment(), prefix);
  }

  /* The set-uid program started by the attacker and left running; its pid. */
  pid_t StartAsAttacker(const std::vector<std::string> &arguments) const {
    std::vector<std::string> all = AttackerPrefix();
    all.push_back(setUidProgram_);
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = AttackerEnvironment();
    pid_t child = fork();
    if (child == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      ExecInChild(all, environment);
    }
    return child;
  }

  /* The user's flat disk in a folder only the user may enter, mounted with -f. */
  std::string MountUsersDisk(const std::string &name = "disk") {
    std::string disk = MakeFlatExt4Disk(name, {{"a.txt", "a\n"}}, true);
    EXPECT_EQ(chmod((dir_ + "/user").c_str(), 0700), 0);
    flatDir_ = MakeDirectory("flat-" + name, true);
    ProgramResult mounted = RunAsUser({"-f", disk, flatDir_});
    EXPECT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    return disk;
  }

  static std::string InfoFileOf(const std::string &disk) {
    std::filesystem::path real = std::filesystem::canonical(disk);
    return std::string(kRunDirectory) + "/" + std::to_string(RireVuvurComputeDiskID(real.c_str())) +
           ".info";
  }

  static ino_t InodeOf(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
  }

  /* The daemons (children adopted by the test) with their "Uid:" and "Gid:" lines. */
  static std::vector<std::pair<std::string, std::string>> DaemonIds() {
    std::vector<std::pair<std::string, std::string>> ids;
    for (pid_t child : Children()) {
      std::ifstream status("/proc/" + std::to_string(child) + "/status");
      std::string uid, gid;
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
          uid = line;
        } else if (line.rfind("Gid:", 0) == 0) {
          gid = line;
        }
      }
      if (!uid.empty()) {
        ids.emplace_back(uid, gid);
      }
    }
    return ids;
  }

  void Reap(pid_t child) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }

  std::string attackerHome_;
  std::string flatDir_;
};

struct AttackCase {
  const char *name;
  std::function<void(Attack &)> run;
};

/* A run that took a reference and was killed before it gave it back: the owner's -k works. */
void KilledHolder(Attack &test) {
  std::string disk = test.MountUsersDisk();
  pid_t child = fork();
  if (child == 0) {
    FuseDiskHandle *handle = nullptr;
    if (RireVuvur_GetMountedHandle(nullptr, disk.c_str(), &handle) == RIREVUVUR_SUCCESS) {
      raise(SIGKILL);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the holder did not get its reference";
  ProgramResult closed = test.RunAsUser({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
}

/* Another user's listings, stopped at any moment, neither hold nor lock the owner's disk. */
void StoppedListersOfAnotherUser(Attack &test) {
  std::string disk = test.MountUsersDisk();
  std::string info = Attack::InfoFileOf(disk);
  ino_t before = Attack::InodeOf(info);
  ProgramResult listed = test.RunAsAttacker({"-L"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "No mounted disks.\n");
  EXPECT_EQ(Attack::InodeOf(info), before) << "the listing rewrote the owner's info file";

  std::vector<pid_t> stopped;
  for (int delayMs : {0, 1, 3, 7, 15, 30, 60}) {
    pid_t lister = test.StartAsAttacker({"-L"});
    struct timespec pause = {0, delayMs * 1000000L};
    nanosleep(&pause, nullptr);
    kill(lister, SIGSTOP);
    stopped.push_back(lister);
  }
  ProgramResult closed = test.RunAsUser({"-k", disk});
  RunWaits waits = test.UsersLastRunWaits();
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  // Nothing of theirs is waited for, as the run says.
  EXPECT_TRUE(waits.found) << closed.err;
  EXPECT_EQ(waits.ranOut, 0) << waits;
  for (pid_t lister : stopped) {
    test.Reap(lister);
  }
}

/* A run of the owner's own that stops holding the info lock: the owner's -k gives up in time
 * with a clear message, and succeeds once that run is gone. */
void StoppedLockHolder(Attack &test) {
  std::string disk = test.MountUsersDisk();
  std::string info = Attack::InfoFileOf(disk);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    int error = 0;
    char taken = RireVuvurLockInfo(info.c_str(), false, &error) != nullptr ? 1 : 0;
    (void)!write(ready[1], &taken, 1);
    raise(SIGSTOP);
    _exit(0);
  }
  close(ready[1]);
  char taken = 0;
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  close(ready[0]);
  ASSERT_EQ(taken, 1);

  ProgramResult closed = test.RunAsUser({"-k", disk});
  RunWaits waits = test.UsersLastRunWaits();
  // Within the run's waits for other runs' locks, as it says.
  EXPECT_TRUE(waits.found) << closed.err;
  EXPECT_LE(waits.givenMs, RIREVUVUR_RECORD_WAIT_BUDGET_MS) << waits;
  EXPECT_EQ(closed.status, 1);
  EXPECT_NE((closed.out + closed.err).find("The metadata for this disk is locked."),
            std::string::npos)
      << closed.out << closed.err;
  EXPECT_TRUE(IsMountPoint(test.flatDir_));

  test.Reap(child);
  ProgramResult again = test.RunAsUser({"-k", disk});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
}

/* A caller with umask 000: what root makes in the run directory is root's, group root, and
 * writable by nobody else; files planted there are impossible. */
void CallersUmask(Attack &test) {
  mode_t old = umask(0);
  std::string disk = test.MountUsersDisk();
  ProgramResult listed = test.RunAsUser({"-L"});
  umask(old);
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> paths = {kRunDirectory, "/run/ostrel"};
  for (const auto &entry : std::filesystem::directory_iterator(kRunDirectory)) {
    paths.push_back(entry.path());
    if (entry.is_directory() && !IsMountPoint(entry.path())) {
      for (const auto &inner : std::filesystem::directory_iterator(entry.path())) {
        paths.push_back(inner.path());
      }
    }
  }
  for (const std::string &path : paths) {
    struct stat status;
    ASSERT_EQ(lstat(path.c_str(), &status), 0) << path;
    if (IsMountPoint(path)) {
      continue;  // the daemon's file system: its root shows the disk's attributes
    }
    EXPECT_EQ(status.st_uid, 0u) << path;
    EXPECT_EQ(status.st_gid, 0u) << path;
    EXPECT_EQ(status.st_mode & 022, 0u) << path << " mode " << std::oct << status.st_mode;
  }
  EXPECT_EQ(test.RunAsUser({"-k", disk}).status, 0);
}

/* Mount options of a caller who is not root: only harmless ones pass; the rest are refused
 * before a disk is mounted or a loop device taken. */
void MountOptionInjection(Attack &test) {
  std::string disk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true);
  std::string part = test.MakeDirectory("part", true);
  for (const char *option :
       {"x-attack=1", "X-mount.mkdir", "loop=/dev/loop7", "shared", "private", "unbindable",
        "slave", "errors=panic", "journal_path=/dev/null", "uid=0,x-y", "helper=/tmp/x"}) {
    SCOPED_TRACE(option);
    ProgramResult refused = test.RunAsUser({"-o", option, disk, part});
    EXPECT_EQ(refused.status, 1);
    std::string first = std::string(option).substr(0, std::string(option).find(','));
    std::string expected =
        std::string("Mount option '") + (first == "uid=0" ? "x-y" : first) + "' is not allowed.\n";
    EXPECT_NE(refused.err.find(expected), std::string::npos) << refused.err;
    EXPECT_TRUE(MountsUnder(part).empty());
    EXPECT_TRUE(Attack::RunFiles().empty());
  }
  for (const auto &[device, file] : BoundLoops()) {
    EXPECT_NE(file.rfind(test.dir_, 0), 0u) << device << " bound to " << file;
  }
  ProgramResult allowed = test.RunAsUser({"-o", "noatime,nodiratime,sync", disk, part});
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  std::vector<MountSeen> mounts = MountsUnder(part);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_TRUE(HasOption(mounts[0].options, "noatime")) << mounts[0].options;
  EXPECT_EQ(test.RunAsUser({"-d", part}).status, 0);
}

/* A mount that mount(8) makes and then reports as failed is taken back, loop device too. */
void MountReportedFailed(Attack &test) {
  std::string disk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, false);
  std::string part = test.MakeDirectory("part");
  // Root keeps every option; the propagation change fails in this mount namespace once the
  // file system is mounted.
  ProgramResult result = test.Run({"-o", "shared", disk, part});
  if (result.status == 0) {
    EXPECT_EQ(test.Run({"-d", part}).status, 0);
    GTEST_SKIP() << "mount(8) did not fail here";
  }
  EXPECT_TRUE(MountsUnder(part).empty()) << result.err;
  // Loop devices are shared by every mount namespace, and so is the name of the run directory:
  // a loop on the run files of this disk is this run's, one on another disk's belongs to a test
  // of another namespace.
  EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
}

/* The daemon that parses the user's disk keeps no way back to root; root's keeps root. */
void DaemonPrivileges(Attack &test) {
  test.MountUsersDisk();
  std::vector<std::pair<std::string, std::string>> ids = Attack::DaemonIds();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].first, "Uid:\t65534\t65534\t65534\t65534");
  EXPECT_EQ(ids[0].second, "Gid:\t65534\t65534\t65534\t65534");
  {
    // It still serves the disk: the partition table's signature.
    std::ifstream flat(test.flatDir_ + "/flat", std::ios::binary);
    char sector[512] = {};
    flat.read(sector, sizeof sector);
    EXPECT_EQ(std::string(sector + 510, 2), "\x55\xaa");
  }
  // Ended by a signal, it unmounts itself without root (through the FUSE library's helper);
  // the next run removes what it could not.
  std::vector<pid_t> daemons = Children();
  ASSERT_EQ(daemons.size(), 1u);
  kill(daemons[0], SIGTERM);
  EXPECT_TRUE(AwaitExit(daemons[0], 60000));
  EXPECT_FALSE(IsMountPoint(test.flatDir_));
  EXPECT_EQ(test.RunAsUser({"-L"}).out, "No mounted disks.\n");
  EXPECT_TRUE(Attack::RunFiles().empty());

  std::string rootDisk = test.MakeFlatExt4Disk("root", {{"a.txt", "a\n"}}, false);
  std::string flatDir = test.MakeDirectory("flat-root");
  ASSERT_EQ(test.Run({"-f", rootDisk, flatDir}).status, 0);
  ids = Attack::DaemonIds();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].first, "Uid:\t0\t0\t0\t0");
  EXPECT_EQ(test.Run({"-k", rootDisk}).status, 0);
}

/* Another user learns nothing of the owner's disks: not in -L, not through -l, not from the
 * info files. */
void Leaks(Attack &test) {
  std::string disk = test.MountUsersDisk();
  ProgramResult listed = test.RunAsAttacker({"-L"});
  EXPECT_EQ(listed.out.find(disk), std::string::npos) << listed.out;
  ProgramResult one = test.RunAsAttacker({"-l", disk});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.out.find(test.flatDir_), std::string::npos) << one.out;
  struct stat status;
  ASSERT_EQ(stat(Attack::InfoFileOf(disk).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  ProgramResult own = test.RunAsUser({"-L"});
  EXPECT_NE(own.out.find(disk), std::string::npos) << own.out;
  EXPECT_EQ(test.RunAsUser({"-k", disk}).status, 0);
}

/* A disk name that would forge listing lines or drive the terminal is printed escaped. */
void ControlCharactersInNames(Attack &test) {
  std::string disk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true);
  std::string forged = test.dir_ + "/user/x\n\tforged\x1b[2J\xc2\x9b.plax";
  std::filesystem::rename(disk, forged);
  std::string flatDir = test.MakeDirectory("flat", true);
  ASSERT_EQ(test.RunAsUser({"-f", forged, flatDir}).status, 0);
  ProgramResult listed = test.RunAsUser({"-L"});
  EXPECT_EQ(listed.out, "Disks with mounted partitions:\n\t" + test.dir_ +
                            "/user/x\\n\\tforged\\x1b[2J\\xc2\\x9b.plax\t" + flatDir + "/flat\n");
  ProgramResult one = test.RunAsUser({"-l", forged});
  EXPECT_EQ(one.out.find('\x1b'), std::string::npos) << one.out;
  EXPECT_EQ(test.RunAsUser({"-k", forged}).status, 0);
}

/* A user without a usable home or TMPDIR still runs: the log goes to a private folder in the
 * system's temporary directory, and nothing is said on standard error. */
void NoHome(Attack &test) {
  for (const char *home : {"", "HOME=/", "HOME=/nonexistent"}) {
    SCOPED_TRACE(home);
    std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                            "ASAN_OPTIONS=detect_leaks=0"};
    if (home[0] != '\0') {
      environment.push_back(home);
    }
    ProgramResult listed =
        RunProgram(test.setUidProgram_, {"-L"}, environment,
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err.find("Failed to initialize logging"), std::string::npos) << listed.err;
    EXPECT_EQ(listed.err, "") << listed.err;
  }
  bool found = false;
  for (const auto &entry : std::filesystem::directory_iterator("/tmp")) {
    std::string name = entry.path().filename();
    struct stat status;
    if (name.rfind("ostrel-nobody", 0) == 0 && lstat(entry.path().c_str(), &status) == 0 &&
        status.st_uid == kNobody && std::filesystem::exists(entry.path() / "rireVuvur.log")) {
      EXPECT_EQ(status.st_mode & 07777, 0700u) << entry.path();
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

/* The record a run leaves when it is killed after writing it, for a disk whose owner is not the
 * caller: the owner's (nobody) disk, and a folder of the attacker's holding a file named flat. */
void PlantRecord(const std::string &disk, const std::string &folder) {
  std::filesystem::create_directories(kRunDirectory);
  std::string real = std::filesystem::canonical(disk);
  FuseDiskHandle *handle = RireVuvurAllocHandle();
  handle->ID = RireVuvurComputeDiskID(real.c_str());
  handle->diskName = strdup(real.c_str());
  handle->backingPath = strdup(real.c_str());
  handle->mountPath = strdup(folder.c_str());
  handle->flatPath = strdup((folder + "/flat").c_str());
  handle->infoPath = strdup(Attack::InfoFileOf(disk).c_str());
  handle->refCount = 2;
  ASSERT_EQ(RireVuvurCreateInfoFile(handle->infoPath), RIREVUVUR_SUCCESS);
  ASSERT_EQ(RireVuvurWriteInfoFile(handle), RIREVUVUR_SUCCESS);
  RireVuvurFreeHandle(handle);
}

/* A user who may only read the owner's disk plants no record of it: no run of hers writes one
 * before she is refused, and a record such as a killed run of an earlier program left (pointing
 * at her folder, where she put a file named flat) does not pass for a mount. */
void PlantedRecord(Attack &test) {
  std::string disk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true);
  for (const std::string &file : {disk, Attack::FlatExtent(disk)}) {
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  }
  std::string folder = test.attackerHome_ + "/flatmnt";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(chown(folder.c_str(), kAttacker, kAttacker), 0);

  // Whatever moment a stop or kill chose, a refused run wrote nothing there.
  std::filesystem::create_directories(kRunDirectory);
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, kRunDirectory, IN_CREATE | IN_MOVED_TO), 0);
  ProgramResult refused = test.RunAsAttacker({"-f", disk, folder});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Insufficient permissions"), std::string::npos) << refused.err;
  alignas(struct inotify_event) char events[8192];
  ssize_t got = read(watch, events, sizeof events);
  for (ssize_t at = 0; at < got;) {
    const auto *event = reinterpret_cast<const struct inotify_event *>(events + at);
    ADD_FAILURE() << "a refused run made " << (event->len > 0 ? event->name : "?");
    at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
  }
  close(watch);
  EXPECT_TRUE(Attack::RunFiles().empty());

  std::string flat = folder + "/flat";
  WriteWholeFile(flat, std::string(4096, 'A'));
  ASSERT_EQ(chown(flat.c_str(), kAttacker, kAttacker), 0);
  std::string info = Attack::InfoFileOf(disk);
  struct Step {
    const char *what;
    std::function<void()> check;
  };
  std::string ownerFolder = test.MakeDirectory("owner-flat", true);
  const Step steps[] = {
      {"root lists", [&] { EXPECT_EQ(test.Run({"-L"}).out, "No mounted disks.\n"); }},
      {"the owner mounts",
       [&] {
         ProgramResult mounted = test.RunAsUser({"-f", disk, ownerFolder});
         EXPECT_EQ(mounted.status, 0) << mounted.out << mounted.err;
         EXPECT_TRUE(IsMountPoint(ownerFolder));
         EXPECT_EQ(test.RunAsUser({"-k", disk}).status, 0);
       }},
      {"root looks for its mounts",
       [&] {
         ProgramResult one = test.Run({"-l", disk});
         EXPECT_EQ(one.status, 1);
         EXPECT_EQ(one.out.find(folder), std::string::npos) << one.out;
       }},
      {"root lists its partitions",
       [&] {
         ProgramResult parts = test.Run({"-p", disk});
         EXPECT_EQ(parts.status, 0) << parts.out << parts.err;
         EXPECT_NE(parts.out.find("Linux"), std::string::npos) << parts.out;
       }},
      {"root closes it",
       [&] {
         ProgramResult closed = test.Run({"-k", disk});
         EXPECT_EQ((closed.out + closed.err).find("umount command failed"), std::string::npos)
             << closed.out << closed.err;
       }},
      {"root unmounts everything",
       [&] {
         ProgramResult all = test.Run({"-x"});
         EXPECT_EQ(all.status, 0) << all.out << all.err;
       }},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    PlantRecord(disk, folder);
    step.check();
    // The stale record is cleared; her folder and file are left as they are.
    EXPECT_FALSE(std::filesystem::exists(info));
    EXPECT_TRUE(Attack::RunFiles().empty());
    EXPECT_EQ(ReadWholeFile(flat), std::string(4096, 'A'));
    std::filesystem::remove(info);
  }
}

/* A folder of the attacker's made (with its parents below her home) and given to her. */
void MakeAttackersFolder(Attack &test, const std::string &path) {
  std::filesystem::create_directories(path);
  for (std::filesystem::path step = path; step.string().size() > test.attackerHome_.size();
       step = step.parent_path()) {
    ASSERT_EQ(chown(step.c_str(), kAttacker, kAttacker), 0) << step;
  }
}

/* A disk of the attacker's own at path (its folders made and given to her). */
void MakeAttackersDisk(Attack &test, const std::string &path) {
  MakeAttackersFolder(test, std::filesystem::path(path).parent_path());
  std::string raw = path + ".raw";
  ASSERT_TRUE(MakeRawImage(raw, 16, {{"hers.txt", "hers\n"}}));
  WriteFlatDisk(path, raw);
  for (const std::string &file : {path, Attack::FlatExtent(path)}) {
    ASSERT_EQ(chown(file.c_str(), kAttacker, kAttacker), 0);
  }
}

/* A remote disk served by the test (the authorization-service double in front of this system's
 * NFC server), which root mounts. */
class RemoteDisk {
 public:
  explicit RemoteDisk(Attack &test) : test_(test) {
    signal(SIGPIPE, SIG_IGN);
    if (!certificates_.Make()) {
      ADD_FAILURE() << certificates_.error;
      return;
    }
    SSL_Init(nullptr, nullptr, nullptr);
    volatile auto wrapperInit = &DivuVovWrap_Init;
    (void)wrapperInit;
    EXPECT_TRUE(Nfc_Init(1, -1, -1, 10000, 5000, -1, -1, 0, nullptr, true));
    serverRoot_ = test.MakeDirectory("server");
    disk_ = serverRoot_ + "/remote.plax";
    std::string raw = serverRoot_ + "/remote.raw";
    EXPECT_TRUE(MakeRawImage(raw, 16, {{"remote.txt", "remote\n"}}));
    WriteFlatDisk(disk_, raw);
    AuthdDouble::Options options;
    options.connections = 8;
    options.body = [this](SSLSocket *socket) {
      nfc_behind_authd::Serve(socket, service_.get(), &serverRoot_);
    };
    service_ = std::make_unique<AuthdDouble>(&certificates_, options);
    password_ = test.dir_ + "/pw";
    WriteWholeFile(password_, "secret\n");
    EXPECT_EQ(chmod(password_.c_str(), 0600), 0);
    attackerPassword_ = test.attackerHome_ + "/pw";
    WriteWholeFile(attackerPassword_, "guess\n");
    EXPECT_EQ(chown(attackerPassword_.c_str(), kAttacker, kAttacker), 0);
  }

  std::vector<std::string> Options(bool attacker) const {
    return {"-h", "127.0.0.1",
            "-u", "alice",
            "-F", attacker ? attackerPassword_ : password_,
            "-P", std::to_string(service_->port())};
  }

  ProgramResult RunAsRoot(const std::vector<std::string> &operation) const {
    std::vector<std::string> arguments = Options(false);
    arguments.insert(arguments.end(), operation.begin(), operation.end());
    std::vector<std::string> environment = test_.Environment(false);
    environment.push_back(std::string("LD_LIBRARY_PATH=") + E2E_MELL_DIR);
    environment.push_back("OSTREL_TEST_MELL_HOST=127.0.0.1");
    environment.push_back("OSTREL_TEST_MELL_THUMBPRINT=" + service_->Thumbprint());
    return RunProgram(RIREVUVUR_PROGRAM, arguments, environment);
  }

  const std::string &disk() const { return disk_; }
  std::string InfoFile() const {
    std::string name = "alice@127.0.0.1:" + disk_;
    return std::string(kRunDirectory) + "/" + std::to_string(RireVuvurComputeDiskID(name.c_str())) +
           ".info";
  }

 private:
  Attack &test_;
  TestCertificates certificates_;
  std::string serverRoot_;
  std::string disk_;
  std::string password_;
  std::string attackerPassword_;
  std::unique_ptr<AuthdDouble> service_;
};

/* Root's remote disk is root's: another user naming it learns nothing of it and holds nothing,
 * even through a local file named like it; a local name with ":" is an ordinary local disk. */
void RemoteRecords(Attack &test) {
  RemoteDisk remote(test);
  ASSERT_FALSE(test.HasFailure());
  std::string rootFlat = test.MakeDirectory("root-flat");
  ProgramResult mounted = remote.RunAsRoot({"-f", remote.disk(), rootFlat});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  ino_t before = Attack::InodeOf(remote.InfoFile());
  ASSERT_NE(before, 0u);

  std::vector<std::string> named = remote.Options(true);
  named.insert(named.end(), {"-l", remote.disk()});
  ProgramResult listed = test.RunAsAttacker(named);
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ((listed.out + listed.err).find(rootFlat), std::string::npos) << listed.out;
  EXPECT_EQ(Attack::InodeOf(remote.InfoFile()), before) << "the caller took a reference";

  // Her own disk at the relative path that spells root's remote disk name.
  std::string lookalike = "alice@127.0.0.1:" + remote.disk();
  MakeAttackersDisk(test, test.attackerHome_ + "/" + lookalike);
  ProgramResult local = test.RunAsAttackerIn(test.attackerHome_, {"-l", lookalike});
  EXPECT_EQ(local.status, 1);
  EXPECT_EQ((local.out + local.err).find(rootFlat), std::string::npos) << local.out;
  EXPECT_EQ(Attack::InodeOf(remote.InfoFile()), before) << "the local name reached the record";

  // A relative local name with ":" is a disk of hers that she mounts and closes by that name.
  const std::string relative = "vm:1/disk.plax";
  MakeAttackersDisk(test, test.attackerHome_ + "/" + relative);
  std::string herFlat = test.attackerHome_ + "/flat";
  std::filesystem::create_directories(herFlat);
  ASSERT_EQ(chown(herFlat.c_str(), kAttacker, kAttacker), 0);
  ProgramResult hers = test.RunAsAttackerIn(test.attackerHome_, {"-f", relative, herFlat});
  EXPECT_EQ(hers.status, 0) << hers.out << hers.err;
  EXPECT_TRUE(IsMountPoint(herFlat));
  ProgramResult herList = test.RunAsAttackerIn(test.attackerHome_, {"-l", relative});
  EXPECT_NE(herList.out.find(herFlat), std::string::npos) << herList.out << herList.err;
  EXPECT_EQ(test.RunAsAttackerIn(test.attackerHome_, {"-k", relative}).status, 0);
  EXPECT_FALSE(IsMountPoint(herFlat));

  ProgramResult closed = remote.RunAsRoot({"-k", remote.disk()});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
}

/* A folder named to drive a terminal reaches root's warnings only escaped. */
void EscapesInWarnings(Attack &test) {
  std::string disk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true);
  std::string evil = test.dir_ + "/user/x\x1b]2;owned\x07\x1b[2J";
  std::filesystem::create_directories(evil);
  ASSERT_EQ(chown(evil.c_str(), kNobody, kNobody), 0);
  std::string moved = evil + "/disk.plax";
  std::filesystem::rename(disk, moved);
  std::filesystem::rename(Attack::FlatExtent(disk), Attack::FlatExtent(moved));
  std::string flatDir = test.MakeDirectory("flat", true);
  ProgramResult mounted = test.RunAsUser({"-f", moved, flatDir});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;

  // Kept open, the flat file makes root's unmount fail, and warn with the disk's name.
  int busy = open((flatDir + "/flat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  ProgramResult all = test.Run({"-x"});
  close(busy);
  EXPECT_EQ(all.status, 1);
  EXPECT_NE(all.err.find("x\\x1b]2;owned\\x07\\x1b[2J/disk.plax"), std::string::npos) << all.err;
  EXPECT_EQ(all.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(all.err.find('\x07'), std::string::npos);
  EXPECT_EQ(all.out.find('\x1b'), std::string::npos);
  ProgramResult again = test.Run({"-x"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
}

/* Daemons their user stopped cost root's unmount of everything no wait: their mounts go, and each
 * is said to be stopped and to hold its disk open until it goes on (neither a failed unmount nor a
 * wait on a process that cannot end meanwhile). */
void StoppedDaemons(Attack &test) {
  std::vector<std::string> folders;
  for (const char *name : {"one", "two"}) {
    std::string disk = test.MakeFlatExt4Disk(name, {{"a.txt", "a\n"}}, true);
    folders.push_back(test.MakeDirectory(std::string("flat-") + name, true));
    ProgramResult mounted = test.RunAsUser({"-f", disk, folders.back()});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  }
  std::vector<pid_t> daemons = Children();
  ASSERT_EQ(daemons.size(), 2u);
  for (pid_t daemon : daemons) {
    kill(daemon, SIGSTOP);
  }
  ProgramResult all = test.Run({"-x"});
  RunWaits waits = test.RootsLastRunWaits();
  for (pid_t daemon : daemons) {
    kill(daemon, SIGCONT);
  }
  EXPECT_EQ(all.status, 0) << all.err;
  for (const std::string &folder : folders) {
    EXPECT_FALSE(IsMountPoint(folder)) << folder;
  }
  size_t reported = 0;
  for (pid_t daemon : daemons) {
    std::string said = "its fuse daemon (process " + std::to_string(daemon) +
                       ") is stopped and holds the disk open";
    reported += all.err.find(said) != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(reported, 2u) << all.err;
  EXPECT_EQ(all.err.find("The unmount failed"), std::string::npos) << all.err;
  // Not one wait on a daemon's end, let alone one per disk, as the run says it waited.
  ASSERT_TRUE(waits.found) << all.err;
  EXPECT_LT(waits.givenMs, RIREVUVUR_DAEMON_END_WAIT_MS) << waits;
}

/* How the set-uid program names files is not the caller's to choose: G_FILENAME_ENCODING is
 * ignored, whatever it names. */
void FileNameEncodingOfTheCaller(Attack &test) {
  for (const char *encoding : {"UTF-16", "UTF-32", "IBM037", "ISO-8859-15"}) {
    SCOPED_TRACE(encoding);
    std::vector<std::string> environment = test.AttackerEnvironment();
    environment.push_back(std::string("G_FILENAME_ENCODING=") + encoding);
    ProgramResult listed =
        RunProgram(test.setUidProgram_, {"-L"}, environment, test.AttackerPrefix());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "No mounted disks.\n") << listed.err;
  }
  // Its log names the code set it used.
  bool found = false;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(test.attackerHome_)) {
    if (entry.path().filename() == "rireVuvur.log") {
      std::string log = ReadWholeFile(entry.path());
      EXPECT_NE(log.find("Host codepage=UTF-8"), std::string::npos) << log;
      EXPECT_EQ(log.find("ISO-8859-15"), std::string::npos) << log;
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

/* A daemon its user stopped holds up no run of root's that only looks: nothing looks into its
 * mount. */
void StoppedDaemonAndRootsListing(Attack &test) {
  std::string disk = test.MountUsersDisk();
  std::vector<pid_t> daemons = Children();
  ASSERT_EQ(daemons.size(), 1u);
  kill(daemons[0], SIGSTOP);
  // Past the kernel's cache of the flat file's attributes.
  sleep(2);
  std::vector<std::string> environment = test.Environment(false);
  ProgramResult listed =
      RunProgram(RIREVUVUR_PROGRAM, {"-L"}, environment, {"/usr/bin/timeout", "-s", "KILL", "20"});
  kill(daemons[0], SIGCONT);
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find(disk), std::string::npos) << listed.out;
  EXPECT_EQ(test.RunAsUser({"-k", disk}).status, 0);
}

/* The daemon's mark of the user's disk, and the pid written in it. */
std::string MarkOf(const std::string &disk) {
  std::string info = Attack::InfoFileOf(disk);
  return info.substr(0, info.size() - std::string(".info").size()) + ".daemon";
}

/* A daemon stopped by the test goes on when the case ends, however it ends: nothing is left
 * waiting on it. */
struct StoppedUntilTheEnd {
  pid_t pid;
  ~StoppedUntilTheEnd() { kill(pid, SIGCONT); }
};

/* A process of the attacker's that opens path and takes (waiting) an exclusive (or shared) lock
 * on it, and holds it until killed. Its first report: 'o' opened, 'n' refused; then 'l' once
 * locked. */
struct AttackersLock {
  pid_t child = -1;
  int reports = -1;

  explicit AttackersLock(const std::string &path, bool shared = false) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      return;
    }
    child = fork();
    if (child == 0) {
      if (setresgid(kAttacker, kAttacker, kAttacker) != 0 ||
          setresuid(kAttacker, kAttacker, kAttacker) != 0) {
        _exit(1);
      }
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char report = fd >= 0 ? 'o' : 'n';
      (void)!write(ends[1], &report, 1);
      if (fd >= 0 && flock(fd, shared ? LOCK_SH : LOCK_EX) == 0) {
        report = 'l';
        (void)!write(ends[1], &report, 1);
      }
      pause();
      _exit(0);
    }
    close(ends[1]);
    reports = ends[0];
  }
  ~AttackersLock() {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    if (reports >= 0) {
      close(reports);
    }
  }
  char FirstReport() const {
    char report = 0;
    return read(reports, &report, 1) == 1 ? report : 0;
  }
};

/* Another user can neither open nor lock the mark of the owner's daemon: the owner's -k ends at
 * once. A mark that an older run left readable (and that she locked meanwhile) stands in nobody's
 * way: the next mount takes a new one. */
void MarksOfAnotherUsersDaemon(Attack &test) {
  std::string disk = test.MountUsersDisk();
  std::string mark = MarkOf(disk);
  struct stat status;
  ASSERT_EQ(lstat(mark.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 077, 0u) << std::oct << status.st_mode;
  {
    AttackersLock locker(mark);
    EXPECT_EQ(locker.FirstReport(), 'n') << "the attacker opened the mark";
    ProgramResult closed = test.RunAsUser({"-k", disk});
    RunWaits waits = test.UsersLastRunWaits();
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
    // At once: nothing waited for, as the run says.
    EXPECT_TRUE(waits.found) << closed.err;
    EXPECT_EQ(waits.ranOut, 0) << waits;
  }
  EXPECT_FALSE(IsMountPoint(test.flatDir_));

  // A mark of an older run, mode 0644 and nobody's daemon, locked by the attacker.
  WriteWholeFile(mark, "");
  ASSERT_EQ(chmod(mark.c_str(), 0644), 0);
  AttackersLock locker(mark);
  ASSERT_EQ(locker.FirstReport(), 'o');
  ProgramResult mounted = test.RunAsUser({"-f", disk, test.flatDir_});
  EXPECT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  ASSERT_EQ(lstat(mark.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 077, 0u) << std::oct << status.st_mode;
  ProgramResult closed = test.RunAsUser({"-k", disk});
  RunWaits waits = test.UsersLastRunWaits();
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  EXPECT_TRUE(waits.found) << closed.err;
  EXPECT_EQ(waits.ranOut, 0) << waits;
  EXPECT_FALSE(IsMountPoint(test.flatDir_));
}

BoundedRun RunRootBounded(Attack &test, const std::vector<std::string> &arguments, int seconds) {
  return RunBounded(test.Environment(false), arguments, seconds);
}

/* Root's last run, as it says, waited no longer than withinMs in all on what did not answer in
 * time (looks, other runs' locks, daemons' ends): what a deadline promises, which load does not
 * stretch as it stretches the run's work. */
void ExpectWaitedWithin(Attack &test, long long withinMs, const std::string &output) {
  RunWaits waits = test.RootsLastRunWaits();
  EXPECT_TRUE(waits.found) << output;
  EXPECT_LE(waits.givenMs, withinMs) << waits << "\n" << output;
}

/* Another user, with no run of the program, holds the run directory locked (flock, exclusive or
 * shared) for as long as she likes: the user's partition mount and root's go on at once, and so
 * do their unmounts. The lock the program takes is a file of root's alone that she cannot open. */
void RunDirectoryLockedByAnotherUser(Attack &test) {
  std::string flatDisk = test.MountUsersDisk();  // the run directory is made
  std::string herDisk = test.MakeFlatExt4Disk("hers", {{"a.txt", "a\n"}}, true);
  std::string rootsDisk = test.MakeFlatExt4Disk("roots", {{"b.txt", "b\n"}});
  std::string herPart = test.MakeDirectory("herPart", true);
  std::string rootsPart = test.MakeDirectory("rootsPart");
  // With her lock each run goes on at once: none waits for anything, as each says (a wait on her
  // lock would cost each run its seconds).
  auto atOnce = [&test](bool asUser, const std::string &output) {
    RunWaits waits = asUser ? test.UsersLastRunWaits() : test.RootsLastRunWaits();
    EXPECT_TRUE(waits.found) << output;
    EXPECT_EQ(waits.ranOut, 0) << waits << "\n" << output;
  };
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "held shared" : "held exclusively");
    AttackersLock locker(kRunDirectory, shared);
    ASSERT_EQ(locker.FirstReport(), 'o');
    ASSERT_EQ(locker.FirstReport(), 'l');
    ProgramResult hers = test.RunAsUser({herDisk, herPart});
    EXPECT_EQ(hers.status, 0) << hers.out << hers.err;
    atOnce(true, hers.err);
    ProgramResult roots = test.Run({rootsDisk, rootsPart});
    EXPECT_EQ(roots.status, 0) << roots.out << roots.err;
    atOnce(false, roots.err);
    EXPECT_TRUE(IsMountPoint(herPart));
    EXPECT_TRUE(IsMountPoint(rootsPart));
    {
      AttackersLock lockFile(std::string(kRunDirectory) + "/partitions.lock");
      EXPECT_EQ(lockFile.FirstReport(), 'n') << "she opened the lock of mounts being made";
    }
    ProgramResult herUnmount = test.RunAsUser({"-d", herPart});
    EXPECT_EQ(herUnmount.status, 0) << herUnmount.out << herUnmount.err;
    atOnce(true, herUnmount.err);
    ProgramResult rootsUnmount = test.Run({"-d", rootsPart});
    EXPECT_EQ(rootsUnmount.status, 0) << rootsUnmount.out << rootsUnmount.err;
    atOnce(false, rootsUnmount.err);
    EXPECT_FALSE(IsMountPoint(herPart));
    EXPECT_FALSE(IsMountPoint(rootsPart));
  }
  ProgramResult closed = test.RunAsUser({"-k", flatDisk});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
}

/* The uids of a process ("Uid:" line: real, effective, saved, file system), empty when gone. */
std::string UidsOf(pid_t process) {
  std::ifstream status("/proc/" + std::to_string(process) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      return line;
    }
  }
  return "";
}

/* Her -k of her disk, started in the background with nothing to read or write; -1 when no child
 * could be made. */
pid_t StartHerCloseQuietly(Attack &test, const std::string &herDisk) {
  pid_t herRun = fork();
  if (herRun == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<std::string> all = {"/usr/bin/setpriv",
                                    "--reuid=65534",
                                    "--regid=65534",
                                    "--clear-groups",
                                    test.setUidProgram_,
                                    "-k",
                                    herDisk};
    std::vector<std::string> environment = test.Environment(true);
    ExecInChild(all, environment);
  }
  return herRun;
}

/* Her run (its unmount child held writing back through her stopped daemon), stopped by her as
 * it waits for that child; the daemon goes on, so that the child ends and only the run is left
 * stopped, with whatever it holds. Whether the run came to its unmount child: it stays at work
 * until the run's own wait for it ends, so it is looked for until it is seen or the run ends. */
bool StopAtItsUnmountChild(pid_t herRun, pid_t daemon) {
  pid_t unmountChild = -1;
  while (unmountChild < 0 && !ChildEnded(herRun)) {
    for (pid_t child : ChildrenOfTasks(herRun)) {
      std::string line = UidsOf(child);
      if (line.size() <= 4) {
        continue;  // gone meanwhile
      }
      std::istringstream uids(line.substr(4));
      uid_t real = 1;
      if (uids >> real && real == 0) {
        unmountChild = child;  // only the unmount child takes root as its real user
      }
    }
    if (unmountChild < 0) {
      usleep(10000);
    }
  }
  if (unmountChild < 0) {
    return false;
  }
  int childEnd = static_cast<int>(syscall(SYS_pidfd_open, unmountChild, 0));
  kill(herRun, SIGSTOP);
  kill(daemon, SIGCONT);
  if (childEnd >= 0) {
    // Its end (as a zombie of the stopped run's) makes the descriptor readable.
    struct pollfd ended = {childEnd, POLLIN, 0};
    while (poll(&ended, 1, 120000) < 0 && errno == EINTR) {
    }
    close(childEnd);
  }
  return true;
}

/* Whether the process holds a record lock through a descriptor of the run directory's lock file
 * name (the kernel lists a descriptor's locks beside it). */
bool HoldsRunLock(pid_t process, const std::string &name) {
  std::string fds = "/proc/" + std::to_string(process) + "/fd";
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(fds, error)) {
    std::error_code unread;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), unread);
    if (!unread && target == std::filesystem::path(kRunDirectory) / name &&
        ReadWholeFile("/proc/" + std::to_string(process) + "/fdinfo/" +
                      entry.path().filename().string())
                .find("lock:") != std::string::npos) {
      return true;
    }
  }
  return false;
}

/* Her partition mounts on a folder of root's she may not mount on, each stopped by her the moment
 * it is seen holding the folder's place lock (if ever): root's own mount there goes on. */
void HerStoppedRunsOnRootsFolder(Attack &test) {
  std::string herDisk = test.attackerHome_ + "/disk/hers.plax";
  MakeAttackersDisk(test, herDisk);
  std::string rootsDisk = test.MakeFlatExt4Disk("roots", {{"b.txt", "b\n"}});
  std::string rootsPart = test.MakeDirectory("rootsPart");
  std::vector<pid_t> stopped;
  for (int attempt = 0; attempt < 8 && stopped.empty(); attempt++) {
    pid_t herRun = test.StartAsAttacker({herDisk, rootsPart});
    ASSERT_GT(herRun, 0);
    bool ended = false;
    while (stopped.empty() && !ended) {
      ended = waitpid(herRun, nullptr, WNOHANG) != 0;
      if (!ended && HoldsRunLock(herRun, "places.lock")) {
        kill(herRun, SIGSTOP);
        if (!ended && HoldsRunLock(herRun, "places.lock")) {
          stopped.push_back(herRun);
        } else {
          kill(herRun, SIGCONT);
        }
      }
    }
    if (stopped.empty() && !ended) {
      test.Reap(herRun);
    }
  }
  ProgramResult mounted = test.Run({rootsDisk, rootsPart});
  EXPECT_EQ(mounted.status, 0) << "her stopped run kept root's off his folder: " << mounted.out
                               << mounted.err;
  for (pid_t herRun : stopped) {
    test.Reap(herRun);
  }
  if (mounted.status == 0) {
    ProgramResult closed = test.Run({"-k", rootsDisk});
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  }
}

/* Her -k of her disk, stopped by her at its unmount child (it holds her disk's record locked for
 * as long as she keeps it stopped), while other disks are mounted (her flat disk, root's
 * partition): root's -L lists every disk, hers marked busy; root's -x unmounts every other disk
 * within its deadline, names hers and fails; root's partition mount of her disk says what it did.
 * Once she lets her run go on, everything is removed. */
void HerStoppedCloseHoldsUpNoRunOfRoots(Attack &test) {
  std::string herDisk = test.MakeFlatExt4Disk("hers", {{"a.txt", "a\n"}}, true, 64);
  std::string herPart = test.MakeDirectory("herPart", true);
  ProgramResult mounted = test.RunAsUser({herDisk, herPart});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::string flatDisk = test.MountUsersDisk("flat");
  std::string rootsDisk = test.MakeFlatExt4Disk("roots", {{"b.txt", "b\n"}});
  std::string rootsPart = test.MakeDirectory("rootsPart");
  mounted = test.Run({rootsDisk, rootsPart});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;

  // Her unmount child is held writing back through her stopped daemon until her run is stopped.
  WriteWholeFile(herPart + "/dirty", std::string(8 << 20, 'd'));
  pid_t daemon = DaemonOf(herDisk);
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  StoppedUntilTheEnd resumeDaemon{daemon};
  pid_t herRun = StartHerCloseQuietly(test, herDisk);
  ASSERT_GE(herRun, 0);
  StoppedUntilTheEnd resumeClose{herRun};
  ASSERT_TRUE(StopAtItsUnmountChild(herRun, daemon)) << "her -k never came to its unmount";

  BoundedRun listed = RunRootBounded(test, {"-L"}, 240);
  EXPECT_NE(listed.status, -1) << "root's -L did not end by itself: " << listed.output;
  ExpectWaitedWithin(test, RIREVUVUR_RUN_LOOK_BUDGET_MS, listed.output);
  for (const std::string &disk : {flatDisk, rootsDisk}) {
    EXPECT_NE(listed.output.find("\t" + disk), std::string::npos) << listed.output;
  }
  EXPECT_NE(listed.output.find("\t" + herDisk +
                               "\t(busy: another run of the program holds its "
                               "record)\n"),
            std::string::npos)
      << listed.output;

  std::string rootsOnHers = test.MakeDirectory("rootsOnHers");
  BoundedRun onHers = RunRootBounded(test, {herDisk, rootsOnHers}, 120);
  EXPECT_NE(onHers.status, -1) << onHers.output;
  if (onHers.status == 0) {
    EXPECT_TRUE(IsMountPoint(rootsOnHers)) << onHers.output;
  } else {
    // Her record is held: said at once, naming the disk, and nothing is mounted.
    EXPECT_NE(onHers.output.find("Failed to get handle for disk '" + herDisk +
                                 "': The metadata for this disk is locked."),
              std::string::npos)
        << onHers.output;
    EXPECT_FALSE(IsMountPoint(rootsOnHers)) << "mounted, yet it failed: " << onHers.output;
  }

  BoundedRun all = RunRootBounded(test, {"-x"}, 240);
  EXPECT_EQ(all.status, 1) << all.output;
  ExpectWaitedWithin(test, RIREVUVUR_RUN_LOOK_BUDGET_MS, all.output);
  EXPECT_NE(all.output.find("Disk '" + herDisk +
                            "' was not unmounted: another run of the program holds its record"),
            std::string::npos)
      << all.output;
  EXPECT_FALSE(IsMountPoint(rootsPart)) << all.output;
  EXPECT_FALSE(IsMountPoint(test.flatDir_)) << all.output;
  EXPECT_FALSE(std::filesystem::exists(Attack::InfoFileOf(rootsDisk))) << all.output;
  EXPECT_FALSE(std::filesystem::exists(Attack::InfoFileOf(flatDisk))) << all.output;

  // She lets her run go on: it ends, and what it or root left goes with the next -x.
  kill(herRun, SIGCONT);
  EXPECT_TRUE(AwaitExit(herRun, 120000)) << "her -k did not end";
  BoundedRun rest = RunRootBounded(test, {"-x"}, 120);
  EXPECT_EQ(rest.status, 0) << rest.output;
  EXPECT_FALSE(IsMountPoint(herPart));
  EXPECT_FALSE(IsMountPoint(rootsOnHers));
}

/* Thirteen disks of hers, each with a partition mounted and its -k stopped by her at its unmount
 * child (each holds its disk's record for as long as she keeps it stopped). Root's partition
 * mount of his own disk beside them waits a few seconds for them at most (the run's one wait for
 * other runs' locks, as it says), succeeds with the mount made and names each of her disks it
 * left; root's -L marks each busy and says no clean-up failed. */
void HerStoppedClosesCostRootsRunsAFewSeconds(Attack &test) {
  constexpr int kStopped = 13;
  std::string rootsDisk = test.MakeFlatExt4Disk("roots", {{"b.txt", "b\n"}});
  std::string rootsPart = test.MakeDirectory("rootsPart");
  // The control: the same mount and unmount, with none of her runs stopped.
  BoundedRun control = RunRootBounded(test, {rootsDisk, rootsPart}, 120);
  ASSERT_EQ(control.status, 0) << control.output;
  ASSERT_EQ(test.Run({"-d", rootsPart}).status, 0);

  std::vector<std::string> herDisks;
  // Reserved whole: a guard is never copied, so that none resumes its process early.
  std::vector<StoppedUntilTheEnd> resumeDaemons;
  std::vector<StoppedUntilTheEnd> resumeCloses;
  resumeDaemons.reserve(kStopped);
  resumeCloses.reserve(kStopped);
  std::vector<pid_t> herRuns;
  // Her disks are copies of one: a file system made for each cost the case seconds apiece.
  std::string pristine = test.MakeFlatExt4Disk("pristine", {{"a.txt", "a\n"}}, true);
  for (int i = 0; i < kStopped; i++) {
    std::string herDisk = test.CopyFlatDisk(pristine, "hers" + std::to_string(i), true);
    std::string herPart = test.MakeDirectory("herPart" + std::to_string(i), true);
    ProgramResult mounted = test.RunAsUser({herDisk, herPart});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    WriteWholeFile(herPart + "/dirty", std::string(1 << 20, 'd'));
    pid_t daemon = DaemonOf(herDisk);
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    resumeDaemons.emplace_back(daemon);
    pid_t herRun = StartHerCloseQuietly(test, herDisk);
    ASSERT_GE(herRun, 0);
    resumeCloses.emplace_back(herRun);
    herRuns.push_back(herRun);
    ASSERT_TRUE(StopAtItsUnmountChild(herRun, daemon)) << "her -k never came to its unmount";
    herDisks.push_back(herDisk);
  }

  BoundedRun beside = RunRootBounded(test, {rootsDisk, rootsPart}, 240);
  RunWaits besideWaits = test.RootsLastRunWaits();
  auto ms = [](std::chrono::steady_clock::duration took) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  };
  ::testing::Test::RecordProperty("controlMs", ms(control.took));
  ::testing::Test::RecordProperty("besideMs", ms(beside.took));
  EXPECT_EQ(beside.status, 0) << beside.output;
  EXPECT_TRUE(IsMountPoint(rootsPart)) << beside.output;
  // A few seconds of waits at most, as the run says: the one wait of a run for other runs' locks.
  // Her runs held up the whole budget of looks (30 seconds and more) before.
  EXPECT_TRUE(besideWaits.found) << beside.output;
  EXPECT_LE(besideWaits.givenMs, RIREVUVUR_RECORD_WAIT_BUDGET_MS) << besideWaits << "\n"
                                                                  << beside.output;
  for (const std::string &herDisk : herDisks) {
    EXPECT_NE(beside.output.find("Disk '" + herDisk +
                                 "' is left as it is: another run of the "
                                 "program holds its record."),
              std::string::npos)
        << beside.output;
  }
  EXPECT_EQ(test.Run({"-d", rootsPart}).status, 0);

  BoundedRun listed = RunRootBounded(test, {"-L"}, 240);
  RunWaits listedWaits = test.RootsLastRunWaits();
  ::testing::Test::RecordProperty("listingMs", ms(listed.took));
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(listed.output.find("Failed to clean up"), std::string::npos) << listed.output;
  for (const std::string &herDisk : herDisks) {
    EXPECT_NE(listed.output.find("\t" + herDisk +
                                 "\t(busy: another run of the program holds its record)\n"),
              std::string::npos)
        << listed.output;
  }
  EXPECT_TRUE(listedWaits.found) << listed.output;
  EXPECT_LE(listedWaits.givenMs, RIREVUVUR_RECORD_WAIT_BUDGET_MS) << listedWaits << "\n"
                                                                  << listed.output;

  // She lets her runs go on: each ends, and her disks are closed.
  resumeDaemons.clear();
  for (pid_t herRun : herRuns) {
    kill(herRun, SIGCONT);
  }
  for (pid_t herRun : herRuns) {
    EXPECT_TRUE(AwaitExit(herRun, 120000)) << "her -k did not end";
  }
  BoundedRun rest = RunRootBounded(test, {"-x"}, 120);
  EXPECT_EQ(rest.status, 0) << rest.output;
}

/* Her -k, stopped by her while it removes a partition mount of her disk that no record names
 * (what a run of hers killed inside mount(8) leaves; it holds the lock of that disk's partition
 * mounts being made for as long as she keeps it stopped): root's partition mount of his own disk
 * is made and unmounted at once, as another disk's mounts wait on no lock of hers. */
void HerStoppedRemovalHoldsUpNoPartitionMountOfAnotherDisk(Attack &test) {
  std::string herDisk = test.MountUsersDisk();
  std::string flat = test.flatDir_ + "/flat";
  char *bound = nullptr;
  ASSERT_EQ(RireVuvurAttachLoop(flat.c_str(), kPartitionStart * 512, false, &bound,
                                (16 << 20) - kPartitionStart * 512, nullptr),
            0);
  std::string loop = bound;
  free(bound);
  std::string orphan = test.MakeDirectory("orphan");
  ASSERT_EQ(mount(loop.c_str(), orphan.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr), 0)
      << strerror(errno);
  WriteWholeFile(orphan + "/dirty", std::string(8 << 20, 'd'));
  std::string rootsDisk = test.MakeFlatExt4Disk("roots", {{"b.txt", "b\n"}});
  std::string rootsPart = test.MakeDirectory("rootsPart");

  pid_t daemon = DaemonOf(herDisk);
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  StoppedUntilTheEnd resumeDaemon{daemon};
  pid_t herRun = StartHerCloseQuietly(test, herDisk);
  ASSERT_GE(herRun, 0);
  StoppedUntilTheEnd resumeClose{herRun};
  ASSERT_TRUE(StopAtItsUnmountChild(herRun, daemon)) << "her -k never came to its unmount";

  BoundedRun mounted = RunRootBounded(test, {rootsDisk, rootsPart}, 120);
  EXPECT_EQ(mounted.status, 0) << mounted.output;
  // A lock's wait at most, as it says: none of her disk's locks is his disk's.
  ExpectWaitedWithin(test, RIREVUVUR_INFO_LOCK_WAIT_MS, mounted.output);
  EXPECT_TRUE(IsMountPoint(rootsPart)) << mounted.output;
  BoundedRun unmounted = RunRootBounded(test, {"-d", rootsPart}, 60);
  EXPECT_EQ(unmounted.status, 0) << unmounted.output;
  EXPECT_FALSE(IsMountPoint(rootsPart)) << unmounted.output;

  // She lets her run go on: it ends, and what it or root left goes with the next -x.
  kill(herRun, SIGCONT);
  EXPECT_TRUE(AwaitExit(herRun, 120000)) << "her -k did not end";
  BoundedRun rest = RunRootBounded(test, {"-x"}, 120);
  EXPECT_EQ(rest.status, 0) << rest.output;
  EXPECT_FALSE(IsMountPoint(orphan));
  if (IsMountPoint(rootsPart)) {
    umount2(rootsPart.c_str(), MNT_DETACH);
  }
}

/* The user's partition mounted read-write, with data not yet written back, and her daemon
 * stopped: root's -x ends within its time (umount(8) would wait until the daemon goes on), and
 * what a run of root's killed meanwhile leaves (its links folder) fails no later run. */
void StoppedDaemonOfAReadWritePartition(Attack &test) {
  std::string disk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true, 64);
  ASSERT_EQ(chmod((test.dir_ + "/user").c_str(), 0700), 0);
  std::string part = test.MakeDirectory("part", true);
  ProgramResult mounted = test.RunAsUser({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  WriteWholeFile(part + "/dirty", std::string(16 << 20, 'd'));
  pid_t daemon = DaemonOf(disk);
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  StoppedUntilTheEnd resume{daemon};

  BoundedRun all = RunRootBounded(test, {"-x"}, 240);
  EXPECT_NE(all.status, -1) << "root's -x did not end by itself";
  // The one wait of its unmounts and a look's, as it says.
  ExpectWaitedWithin(test, RIREVUVUR_DAEMON_END_WAIT_MS + RIREVUVUR_LOOK_WAIT_MS, all.output);
  EXPECT_FALSE(IsMountPoint(part)) << all.output;
  // Its write-back through the stopped daemon is what keeps it, not a use elsewhere.
  EXPECT_EQ(all.output.find("still in use elsewhere"), std::string::npos) << all.output;
  EXPECT_NE(all.output.find("writing it back did not end in time"), std::string::npos)
      << all.output;

  // What a run killed while umount(8) waited leaves: its links folder.
  std::string info = Attack::InfoFileOf(disk);
  std::string links = info.substr(0, info.size() - std::string(".info").size()) + ".links";
  ASSERT_TRUE(std::filesystem::create_directory(links));
  ASSERT_EQ(chmod(links.c_str(), 0700), 0);
  ASSERT_EQ(symlink(".", (links + "/0").c_str()), 0);

  kill(daemon, SIGCONT);
  // With its daemon going again what was left is written back; root's next -x clears the rest.
  BoundedRun again;
  for (int tries = 0; tries < 20; tries++) {
    again = RunRootBounded(test, {"-x"}, 60);
    EXPECT_EQ(again.output.find("A system call has failed"), std::string::npos) << again.output;
    if (again.status == 0 || test.HasFailure()) {
      break;
    }
    sleep(1);
  }
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_FALSE(std::filesystem::exists(links));
}

/* Two flat mounts of the user's in folders whose parents she swapped, one daemon stopped: root's
 * listing ends and shows both. A disk whose folder's parent she renamed is still hers to list and
 * close. */
void SwappedFoldersAndStoppedDaemon(Attack &test) {
  std::string parent = test.MakeDirectory("mine", true);
  std::vector<std::string> disks;
  std::vector<std::string> folders;
  for (const char *name : {"one", "two"}) {
    disks.push_back(test.MakeFlatExt4Disk(name, {{"a.txt", "a\n"}}, true));
    folders.push_back(test.MakeDirectory(std::string("mine/") + name, true));
    std::string folder = test.MakeDirectory(std::string("mine/") + name + "/m", true);
    ProgramResult mounted = test.RunAsUser({"-f", disks.back(), folder});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  }
  ASSERT_EQ(renameat2(AT_FDCWD, folders[0].c_str(), AT_FDCWD, folders[1].c_str(), RENAME_EXCHANGE),
            0)
      << strerror(errno);
  pid_t daemon = DaemonOf(disks[0]);
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  sleep(2);  // past the kernel's cache of attributes
  BoundedRun listed = RunRootBounded(test, {"-L"}, 20);
  kill(daemon, SIGCONT);
  EXPECT_EQ(listed.status, 0) << listed.output;
  for (const std::string &disk : disks) {
    EXPECT_NE(listed.output.find(disk), std::string::npos) << listed.output;
  }

  std::string moved = test.dir_ + "/moved";
  std::filesystem::rename(parent, moved);
  for (const std::string &disk : disks) {
    ProgramResult one = test.RunAsUser({"-l", disk});
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    ProgramResult closed = test.RunAsUser({"-k", disk});
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  }
  EXPECT_TRUE(MountsUnder(moved).empty());
}

/* The owner's flat mount moved (with a folder the attacker may rename) to the path recorded
 * for the attacker's disk, whose own mount she moved away: her -d unmounts nothing of the
 * owner's. */
void MovedMountUnderAnotherUsersRecord(Attack &test) {
  std::string herDisk = test.attackerHome_ + "/vm/hers.plax";
  MakeAttackersDisk(test, herDisk);
  std::string herParent = test.attackerHome_ + "/a";
  std::filesystem::create_directories(herParent + "/m");
  ASSERT_EQ(chown(herParent.c_str(), kAttacker, kAttacker), 0);
  ASSERT_EQ(chown((herParent + "/m").c_str(), kAttacker, kAttacker), 0);
  ProgramResult hers = test.RunAsAttacker({"-f", herDisk, herParent + "/m"});
  ASSERT_EQ(hers.status, 0) << hers.out << hers.err;

  // The owner's folder lies in a folder of the attacker's.
  std::string shared = test.attackerHome_ + "/shared";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(chown(shared.c_str(), kAttacker, kAttacker), 0);
  std::string ownerDisk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true);
  std::string ownerFolder = shared + "/m";
  std::filesystem::create_directories(ownerFolder);
  ASSERT_EQ(chown(ownerFolder.c_str(), kNobody, kNobody), 0);
  ProgramResult owners = test.RunAsUser({"-f", ownerDisk, ownerFolder});
  ASSERT_EQ(owners.status, 0) << owners.out << owners.err;

  std::filesystem::rename(herParent, test.attackerHome_ + "/away");
  std::filesystem::rename(shared, herParent);
  // Her -d may unmount her own disk, wherever its mount stands now: never the owner's.
  test.RunAsAttacker({"-d", herParent + "/m"});
  EXPECT_TRUE(IsMountPoint(herParent + "/m")) << "the owner's mount was unmounted";

  EXPECT_EQ(test.RunAsUser({"-k", ownerDisk}).status, 0);
  EXPECT_FALSE(IsMountPoint(herParent + "/m"));
  if (IsMountPoint(test.attackerHome_ + "/away/m")) {
    EXPECT_EQ(test.RunAsAttacker({"-k", herDisk}).status, 0);
  }
  EXPECT_TRUE(MountsUnder(test.attackerHome_).empty());
}

/* The folder of a partition mount renamed back and forth while the user mounts, and moved away
 * after: whatever the moment, the mount made is recorded, and root's -x unmounts it. */
void RenameDuringAPartitionMount(Attack &test) {
  std::string disk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true);
  std::string here = test.MakeDirectory("r", true);
  std::string there = test.dir_ + "/r2";
  test.MakeDirectory("r/p", true);
  int madeMounts = 0;
  std::string failures;
  // Eight tries at least; more, with the renamer slower each time, until one mount is made, as a
  // loaded machine's run may spend each of the first ones waiting out the renames.
  for (int tries = 0; (tries < 8 || (madeMounts == 0 && tries < 24)) && !test.HasFailure();
       tries++) {
    SCOPED_TRACE(tries);
    pid_t renamer = fork();
    if (renamer == 0) {
      // Mostly at its name, so that the run's checks pass, and away now and then, so that the
      // mount may be made while it is.
      for (;;) {
        usleep(static_cast<useconds_t>(3000 + tries * 2500));
        rename(here.c_str(), there.c_str());
        usleep(300);
        rename(there.c_str(), here.c_str());
      }
    }
    ProgramResult mounted = test.RunAsUser({disk, here + "/p"});
    kill(renamer, SIGKILL);
    waitpid(renamer, nullptr, 0);
    madeMounts += mounted.status == 0 ? 1 : 0;
    failures += mounted.err;
    // Wherever the mount was made, it moves with its folder, away from the name checked.
    if (std::filesystem::exists(here)) {
      std::filesystem::rename(here, there);
    }
    BoundedRun all = RunRootBounded(test, {"-x"}, 60);
    EXPECT_EQ(all.status, 0) << mounted.err << all.output;
    EXPECT_EQ(MountsUnder(test.dir_).size(), 0u) << mounted.err << all.output;
    EXPECT_TRUE(Attack::RunFiles().empty());
    std::filesystem::rename(there, here);
  }
  EXPECT_GT(madeMounts, 0) << failures;
}

/* The device and mount ID of the mount seen at path, "" when nothing is mounted there. */
std::string MountPairAt(const std::string &path) {
  std::vector<MountSeen> mounts = MountsAt(path);
  return mounts.empty() ? "" : mounts.back().device + " " + mounts.back().id;
}

/* The attacker's flat mount of herDisk on herFolder, her daemon killed and its dead mount
 * removed: the record and mark it leaves are stale, and the kernel hands out the device and mount
 * ID of that mount again. Returns them. */
std::string LeaveStaleMark(Attack &test, const std::string &herDisk, const std::string &herFolder) {
  ProgramResult hers = test.RunAsAttacker({"-f", herDisk, herFolder});
  EXPECT_EQ(hers.status, 0) << hers.out << hers.err;
  std::string pair = MountPairAt(herFolder);
  pid_t daemon = DaemonOf(herDisk);
  EXPECT_GT(daemon, 0);
  if (daemon > 0) {
    kill(daemon, SIGKILL);
    EXPECT_TRUE(AwaitExit(daemon, 60000));
  }
  EXPECT_EQ(umount2(herFolder.c_str(), 0), 0) << strerror(errno);
  return pair;
}

/* A stale mark whose device and mount ID the kernel gave to a later mount: the attacker's next
 * run clears her record without unmounting the owner's mount, and root's own -f, whose run ends
 * with that clean-up, stays mounted. */
void ReusedMountIdentity(Attack &test) {
  std::string herDisk = test.attackerHome_ + "/vm/hers.plax";
  MakeAttackersDisk(test, herDisk);
  std::string herFolder = test.attackerHome_ + "/m";
  std::filesystem::create_directories(herFolder);
  ASSERT_EQ(chown(herFolder.c_str(), kAttacker, kAttacker), 0);
  std::string ownerDisk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true);
  std::string ownerFolder = test.MakeDirectory("owner-m", true);
  std::string rootDisk = test.MakeFlatExt4Disk("root", {{"a.txt", "a\n"}}, false);
  std::string rootFolder = test.MakeDirectory("root-m");

  int reused = 0;
  for (int tries = 0; tries < 3 && !test.HasFailure(); tries++) {
    SCOPED_TRACE(tries);
    std::string stale = LeaveStaleMark(test, herDisk, herFolder);
    ProgramResult owners = test.RunAsUser({"-f", ownerDisk, ownerFolder});
    ASSERT_EQ(owners.status, 0) << owners.out << owners.err;
    reused += MountPairAt(ownerFolder) == stale ? 1 : 0;
    ProgramResult listed = test.RunAsAttacker({"-L"});
    EXPECT_EQ(listed.out, "No mounted disks.\n") << listed.err;
    EXPECT_TRUE(IsMountPoint(ownerFolder)) << "her run unmounted the owner's mount " << stale;
    EXPECT_EQ(test.RunAsUser({"-k", ownerDisk}).status, 0);
  }
  for (int tries = 0; tries < 3 && !test.HasFailure(); tries++) {
    SCOPED_TRACE(tries);
    std::string stale = LeaveStaleMark(test, herDisk, herFolder);
    ProgramResult roots = test.Run({"-f", rootDisk, rootFolder});
    EXPECT_EQ(roots.status, 0) << roots.out << roots.err;
    reused += MountPairAt(rootFolder) == stale ? 1 : 0;
    EXPECT_TRUE(IsMountPoint(rootFolder)) << "root's mount is gone " << stale;
    {
      std::ifstream flat(rootFolder + "/flat", std::ios::binary);
      char sector[512] = {};
      flat.read(sector, sizeof sector);
      EXPECT_EQ(std::string(sector + 510, 2), "\x55\xaa");
    }
    ProgramResult closed = test.Run({"-k", rootDisk});
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
    EXPECT_FALSE(IsMountPoint(rootFolder));
  }
  EXPECT_TRUE(Attack::RunFiles().empty());
  if (reused == 0 && !test.HasFailure()) {
    GTEST_SKIP() << "the kernel handed out no device and mount ID pair again here";
  }
}

/* The folder of a flat mount taken away the moment the mount shows, for longer than the run
 * looks for its flat file, and brought back: whatever the run reports, no daemon serves a mount
 * that is not on record, which the user's listing shows and root's -x takes down. Twelve tries,
 * the rename later in each, in three shards of four that a loaded machine runs side by side. */
constexpr int kRenameTriesPerShard = 4;

void RenameDuringAFlatMount(Attack &test, int shard) {
  std::string disk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true);
  std::string here = test.MakeDirectory("f", true);
  std::string there = test.dir_ + "/f2";
  std::string folder = test.MakeDirectory("f/m", true);
  for (int tries = shard * kRenameTriesPerShard;
       tries < (shard + 1) * kRenameTriesPerShard && !test.HasFailure(); tries++) {
    SCOPED_TRACE(tries);
    pid_t renamer = fork();
    if (renamer == 0) {
      while (!IsMountPoint(folder)) {
      }
      usleep(static_cast<useconds_t>(tries * tries * 200));
      rename(here.c_str(), there.c_str());
      usleep(1500 * 1000);
      rename(there.c_str(), here.c_str());
      _exit(0);
    }
    ProgramResult mounted = test.RunAsUser({"-f", disk, folder});
    kill(renamer, SIGKILL);
    waitpid(renamer, nullptr, 0);
    if (std::filesystem::exists(there)) {
      std::filesystem::rename(there, here);
    }
    bool standing = !MountsUnder(test.dir_).empty();
    ProgramResult listed = test.RunAsUser({"-L"});
    EXPECT_EQ(listed.out.find(disk) != std::string::npos, standing)
        << mounted.out << mounted.err << listed.out;
    EXPECT_EQ(standing, mounted.status == 0) << mounted.out << mounted.err;
    BoundedRun all = RunRootBounded(test, {"-x"}, 60);
    EXPECT_EQ(all.status, 0) << all.output;
    EXPECT_TRUE(MountsUnder(test.dir_).empty()) << mounted.err << all.output;
    for (pid_t child : Children()) {
      EXPECT_TRUE(AwaitExit(child, 60000)) << "a daemon serves with no record";
    }
    EXPECT_TRUE(Attack::RunFiles().empty());
  }
}

/* Her first disk's folder swapped (two renames of hers) for the flat mount of her second disk,
 * whose daemon she stopped: whatever looks at the first disk's file by its name waits on that
 * daemon, her first disk's own daemon too (it unlocks the disk by name as it ends). Root's -L, -d
 * and -x end by themselves within their waits (a look of 5 s, the 30 s wait for a daemon's end),
 * as each says it made them, name the disk they could not look at, and unmount what they were
 * asked to; once she lets her daemon go on, root's -x unmounts the rest. */
void StoppedFlatMountInPlaceOfADisksFolder(Attack &test) {
  std::string home = test.attackerHome_;
  std::string first = home + "/x/vm/one.plax";
  std::string second = home + "/d2/two.plax";
  MakeAttackersDisk(test, first);
  MakeAttackersDisk(test, second);
  std::string part = home + "/p1";
  MakeAttackersFolder(test, part);
  MakeAttackersFolder(test, home + "/y/vm");
  ProgramResult mounted = test.RunAsAttacker({first, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  ProgramResult flat = test.RunAsAttacker({"-f", second, home + "/y/vm"});
  ASSERT_EQ(flat.status, 0) << flat.out << flat.err;
  pid_t daemon = DaemonOf(second);
  ASSERT_GT(daemon, 0);
  std::filesystem::rename(home + "/x", home + "/x-away");
  std::filesystem::rename(home + "/y", home + "/x");
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  StoppedUntilTheEnd resume{daemon};

  // What each run was held up by is what it says it waited for: its looks' waits and its
  // daemons' ends, which load does not stretch. A run that waits on her daemon for good is told
  // from one that ends by itself by a bound several times its waits.
  constexpr int kLookMs = RIREVUVUR_LOOK_WAIT_MS;
  constexpr int kDaemonEndMs = RIREVUVUR_DAEMON_END_WAIT_MS;
  BoundedRun listed = RunRootBounded(test, {"-L"}, 150);
  RunWaits listedWaits = test.RootsLastRunWaits();
  EXPECT_EQ(listed.status, 0) << listed.output;
  // One look left waiting on her daemon, and no other looks in its mount but a quarter second's.
  ASSERT_TRUE(listedWaits.found) << listed.output;
  EXPECT_LE(listedWaits.longestMs, kLookMs) << listedWaits;
  EXPECT_LT(listedWaits.givenMs, 2 * kLookMs) << listedWaits;
  EXPECT_NE(listed.output.find(first), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("did not answer"), std::string::npos) << listed.output;

  BoundedRun detached = RunRootBounded(test, {"-d", part}, 300);
  RunWaits detachedWaits = test.RootsLastRunWaits();
  EXPECT_NE(detached.status, -1) << detached.output;
  // Its look at her disk's file and, at most, the one wait of its unmounts for her disk's daemon.
  ASSERT_TRUE(detachedWaits.found) << detached.output;
  EXPECT_LT(detachedWaits.givenMs, 2 * kLookMs + kDaemonEndMs) << detachedWaits;
  EXPECT_FALSE(IsMountPoint(part)) << detached.output;
  EXPECT_NE(detached.output.find(first), std::string::npos) << detached.output;

  BoundedRun all = RunRootBounded(test, {"-x"}, 300);
  RunWaits allWaits = test.RootsLastRunWaits();
  EXPECT_NE(all.status, -1) << all.output;
  ASSERT_TRUE(allWaits.found) << all.output;
  EXPECT_LT(allWaits.givenMs, 2 * kLookMs + kDaemonEndMs) << allWaits;

  kill(daemon, SIGCONT);
  BoundedRun rest = RunRootBounded(test, {"-x"}, 150);
  EXPECT_EQ(rest.status, 0) << rest.output;
  EXPECT_TRUE(MountsUnder(home).empty()) << rest.output;
}

/* Her descriptor's folder made something root's look at the disk's file fails on: a file in its
 * place (ENOTDIR), or a FUSE mount of hers over it that lets no one else in (EACCES, for root
 * too). Root's -d, -x, -k and -K unmount her partition all the same, and root's -l lists it. One
 * case per way of hiding (the first or the second), side by side. */
void DiskFolderRootCannotLookInto(Attack &test, size_t way) {
  std::string home = test.attackerHome_;
  std::string disk = home + "/vm/hers.plax";
  MakeAttackersDisk(test, disk);
  std::string part = home + "/p";
  MakeAttackersFolder(test, part);
  std::string folder = home + "/vm";
  struct Hiding {
    const char *name;
    std::function<std::function<void()>()> hide; /* returns its undoing */
  };
  const Hiding hidings[] = {
      {"a file in place of the folder",
       [&] {
         std::filesystem::rename(folder, folder + "-away");
         WriteWholeFile(folder, "not a folder\n");
         EXPECT_EQ(chown(folder.c_str(), kAttacker, kAttacker), 0);
         return std::function<void()>([&] {
           std::filesystem::remove(folder);
           std::filesystem::rename(folder + "-away", folder);
         });
       }},
      {"her own FUSE mount over the folder",
       [&] {
         // Its connection is ended at once: her daemon's requests fail rather than wait, and a
         // caller it does not let in is refused before any request is made.
         int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
         EXPECT_GE(device, 0) << strerror(errno);
         std::string options = "fd=" + std::to_string(device) +
                               ",rootmode=40000,user_id=" + std::to_string(kAttacker) +
                               ",group_id=" + std::to_string(kAttacker);
         EXPECT_EQ(mount("hers", folder.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()), 0)
             << strerror(errno);
         close(device);
         struct stat status;
         EXPECT_NE(stat(disk.c_str(), &status), 0);
         EXPECT_EQ(errno, EACCES) << "root is let into her mount";
         return std::function<void()>([&] { umount2(folder.c_str(), MNT_DETACH); });
       }},
  };
  struct Operation {
    std::vector<std::string> arguments;
    bool unmounts; /* else it lists the partition's mount point */
  };
  const Operation operations[] = {
      {{"-d", part}, true}, {{"-x"}, true},        {{"-k", disk}, true},
      {{"-K", disk}, true}, {{"-l", disk}, false},
  };
  const Hiding &hiding = hidings[way];
  for (const Operation &operation : operations) {
    SCOPED_TRACE(std::string(hiding.name) + ", root's " + operation.arguments[0]);
    ProgramResult mounted = test.RunAsAttacker({disk, part});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    std::function<void()> undo = hiding.hide();
    BoundedRun run = RunRootBounded(test, operation.arguments, 40);
    undo();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("Insufficient permissions"), std::string::npos) << run.output;
    EXPECT_EQ(IsMountPoint(part), !operation.unmounts) << run.output;
    if (!operation.unmounts) {
      EXPECT_NE(run.output.find(part), std::string::npos) << run.output;
    }
    if (IsMountPoint(part)) {
      test.RunAsAttacker({"-d", part});
    }
    EXPECT_TRUE(MountsUnder(home).empty());
    EXPECT_TRUE(Attack::RunFiles().empty());
  }
}

/* Where the unmount seam acts, and what it does: set before the unmount, read in its child. */
enum class SwapKind {
  kFolders,          /* the folder of the mount point swapped for the victim's */
  kOwnEntryLinked,   /* the mount point's own entry exchanged for a link to the victim */
  kOwnEntryReplaced, /* the mount point's own entry removed, a link to the victim in its place */
};
RireVuvurUnmountStep gSwapAt = RIREVUVUR_STEP_BEFORE_UNMOUNT;
SwapKind gSwapKind = SwapKind::kFolders;
std::string gSwapFrom;     /* the folder of the checked mount (its mount point is "p" there) */
std::string gSwapVictim;   /* a folder where a victim mount stands (at "p" there) */
std::string gSwapMark;     /* made once the swap is done */
pid_t gSwapNamespace = -1; /* a process in a mount namespace made before the mount */

/* The change of the mount point's own entry, made where the kernel allows it: in a mount
 * namespace that the mount did not reach (as a user's own namespace, made before the mount). */
bool ChangeOwnEntryElsewhere() {
  int own = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  int other =
      open(("/proc/" + std::to_string(gSwapNamespace) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  bool done = false;
  if (own >= 0 && other >= 0 && setns(other, CLONE_NEWNS) == 0) {
    std::string entry = gSwapFrom + "/p";
    std::string victim = gSwapVictim + "/p";
    if (gSwapKind == SwapKind::kOwnEntryLinked) {
      std::string link = gSwapFrom + "/l";
      done = symlink(victim.c_str(), link.c_str()) == 0 &&
             renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
    } else {
      done = rename(entry.c_str(), (entry + "-gone").c_str()) == 0 &&
             symlink(victim.c_str(), entry.c_str()) == 0;
    }
    done = setns(own, CLONE_NEWNS) == 0 && done;
  }
  for (int fd : {own, other}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  return done;
}

void SwapFoldersAtTheSeam(RireVuvurUnmountStep step) {
  if (step != gSwapAt) {
    return;
  }
  bool done = gSwapKind == SwapKind::kFolders
                  ? rename(gSwapFrom.c_str(), (gSwapFrom + "-away").c_str()) == 0 &&
                        rename(gSwapVictim.c_str(), gSwapFrom.c_str()) == 0
                  : ChangeOwnEntryElsewhere();
  if (done) {
    WriteWholeFile(gSwapMark, "swapped");
  }
}

/* A process in a mount namespace of its own, made now (before the mount that follows), that no
 * mount reaches: -1 when none can be made. */
pid_t StartPrivateNamespace() {
  int ready[2];
  if (pipe(ready) != 0) {
    return -1;
  }
  pid_t child = fork();
  if (child == 0) {
    char made =
        unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            ? 1
            : 0;
    (void)!write(ready[1], &made, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char made = 0;
  if (child < 0 || read(ready[0], &made, 1) != 1 || made != 1) {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    child = -1;
  }
  close(ready[0]);
  return child;
}

/* Whether a mount of source (a loop device) stands. */
bool SourceIsMounted(const std::string &source) {
  for (const MountSeen &mount : AllMounts()) {
    if (mount.source == source) {
      return true;
    }
  }
  return false;
}

/* The user's partition, and a victim mount in another folder. Between the unmount's own look-up
 * of the partition's mount and its action (placed by the seam in the unmount's child) the way
 * there is changed: the folders swapped, so that the checked path leads to the victim, or the
 * mount point's own entry exchanged for a link to the victim, or removed and a link put in its
 * place (from a mount namespace made before the mount, where that entry is no mount point).
 * The unmount removes the partition and never the victim, and says so; it is made by no
 * umount(8) (the one found fails). A mount standing in the partition is never taken along. */
void UnmountActsOnWhatWasChecked(Attack &test) {
  struct Case {
    const char *name;
    RireVuvurUnmountStep at;
    SwapKind kind;
    bool mountOnIt; /* another mount stands in the partition: a detach would take it along */
  };
  const Case cases[] = {
      {"folders swapped after the look-up", RIREVUVUR_STEP_BEFORE_UNMOUNT, SwapKind::kFolders,
       false},
      {"folders swapped before the detach", RIREVUVUR_STEP_BEFORE_DETACH, SwapKind::kFolders,
       false},
      {"own entry exchanged for a link", RIREVUVUR_STEP_BEFORE_UNMOUNT, SwapKind::kOwnEntryLinked,
       false},
      {"own entry replaced by a link", RIREVUVUR_STEP_BEFORE_UNMOUNT, SwapKind::kOwnEntryReplaced,
       false},
      {"own entry exchanged before the detach", RIREVUVUR_STEP_BEFORE_DETACH,
       SwapKind::kOwnEntryLinked, false},
      {"no detach of a mount another stands on", RIREVUVUR_STEP_BEFORE_DETACH, SwapKind::kFolders,
       true},
  };
  std::string disk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true);
  ASSERT_EQ(chmod((test.dir_ + "/user").c_str(), 0700), 0);
  std::string programs = test.MakeDirectory("bin");
  WriteWholeFile(programs + "/umount", "#!/bin/sh\nexit 1\n");
  ASSERT_EQ(chmod((programs + "/umount").c_str(), 0755), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = test.MakeDirectory("r", true);
    std::string part = test.MakeDirectory("r/p", true);
    std::string victimFolder = test.MakeDirectory("v");
    std::string victim = test.MakeDirectory("v/p");
    ASSERT_EQ(mount("victim", victim.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    gSwapNamespace = c.kind == SwapKind::kFolders ? -1 : StartPrivateNamespace();
    if (c.kind != SwapKind::kFolders && gSwapNamespace < 0) {
      umount2(victim.c_str(), MNT_DETACH);
      GTEST_SKIP() << "no mount namespace of the test's own: " << strerror(errno);
    }
    ProgramResult mounted = test.RunAsUser({disk, part});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    std::string inner = part + "/inner";
    if (c.mountOnIt) {
      ASSERT_TRUE(std::filesystem::create_directory(inner));
      ASSERT_EQ(mount("inner", inner.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    }
    const char *const directories[] = {programs.c_str(), nullptr};
    RireVuvurSetProgramDirectories(directories);
    gSwapAt = c.at;
    gSwapKind = c.kind;
    gSwapFrom = folder;
    gSwapVictim = victimFolder;
    gSwapMark = test.dir_ + "/swapped";
    RireVuvurUnmountSeamFn previous = RireVuvurSetUnmountSeam(SwapFoldersAtTheSeam);
    FuseDiskHandle *handle = nullptr;
    ASSERT_EQ(RireVuvur_GetMountedHandle(nullptr, disk.c_str(), &handle), RIREVUVUR_SUCCESS);
    ASSERT_NE(handle->partitionMounts, nullptr);
    std::string recorded = handle->partitionMounts->mountPath;
    std::string loop = handle->partitionMounts->loopPath;
    int result = RireVuvurUnmountPath(handle, recorded.c_str());
    RireVuvur_ReleaseHandle(handle);
    RireVuvurSetUnmountSeam(previous);
    RireVuvurSetProgramDirectories(nullptr);
    bool swapped = std::filesystem::exists(gSwapMark);
    // Where the victim stands now.
    std::string victimNow = swapped && c.kind == SwapKind::kFolders ? folder + "/p" : victim;

    if (c.mountOnIt) {
      EXPECT_EQ(result, RIREVUVUR_UMOUNT);
      EXPECT_TRUE(IsMountPoint(inner)) << "the mount standing on the partition was detached";
      EXPECT_TRUE(IsMountPoint(part)) << "the partition was detached with what stands on it";
      umount2(inner.c_str(), 0);
    } else {
      ASSERT_TRUE(swapped) << "the way was not changed: " << result;
      EXPECT_TRUE(IsMountPoint(victimNow)) << "the victim mount was unmounted (" << result << ")";
      EXPECT_FALSE(SourceIsMounted(loop)) << "the checked mount stayed (" << result << ")";
      EXPECT_EQ(result, RIREVUVUR_SUCCESS);
    }

    // The user's -k clears the record and the loop.
    ProgramResult closed = test.RunAsUser({"-k", disk});
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
    umount2(victimNow.c_str(), MNT_DETACH);
    if (gSwapNamespace > 0) {
      test.Reap(gSwapNamespace);
      gSwapNamespace = -1;
    }
    std::filesystem::remove(gSwapMark);
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(folder + "-away");
    std::filesystem::remove_all(victimFolder);
  }
}

/* The attacker's partition mount unmounted by a run killed right after its loop's detach,
 * before its record is dropped: the stale record names the mount ID and loop device that the
 * kernel hands to the next partition mount, here the owner's or root's. Her -d of the old mount
 * point, or root's clean-up of her disk once her daemon is gone, drops the record and leaves that
 * mount and its loop alone. */
void StalePartitionRecord(Attack &test) {
  std::string herDisk = test.attackerHome_ + "/vm/hers.plax";
  MakeAttackersDisk(test, herDisk);
  std::string herFolder = test.attackerHome_ + "/p";
  MakeAttackersFolder(test, herFolder);
  std::string ownerDisk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true);
  std::string rootDisk = test.MakeFlatExt4Disk("root", {{"a.txt", "a\n"}}, false);
  struct Case {
    const char *name;
    bool rootsMount;    /* the later mount is root's (else the owner's) */
    bool herDaemonGone; /* the stale record is cleared by root's clean-up (else her -d) */
    bool ofHerDisk;     /* root's later mount is of her disk: its loop is her disk's too */
  };
  const Case cases[] = {
      {"the owner's mount, her -d", false, false, false},
      {"root's mount, her -d", true, false, false},
      {"the owner's mount, root's clean-up", false, true, false},
      {"root's mount of her disk, her -d", true, false, true},
  };
  int reused = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A free mount ID below hers when hers is freed: the later disk's own mount takes it, and its
    // partition the one hers had.
    std::string slot = test.MakeDirectory("slot");
    ASSERT_EQ(mount("slot", slot.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    ProgramResult hers = test.RunAsAttacker({herDisk, herFolder});
    ASSERT_EQ(hers.status, 0) << hers.out << hers.err;
    std::vector<MountSeen> seen = MountsAt(herFolder);
    ASSERT_EQ(seen.size(), 1u);
    MountSeen stale = seen.back();

    pid_t run = fork();
    if (run == 0) {
      RireVuvurSetUnmountSeam([](RireVuvurUnmountStep step) {
        if (step == RIREVUVUR_STEP_LOOP_DETACHED) {
          raise(SIGKILL);
        }
      });
      _exit(RireVuvur_UnmountPartition(herFolder.c_str()) == RIREVUVUR_SUCCESS ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run was not ended at the seam";
    ASSERT_NE(ReadWholeFile(Attack::InfoFileOf(herDisk)).find(herFolder), std::string::npos)
        << "the record did not stay";
    ASSERT_EQ(umount2(slot.c_str(), 0), 0) << strerror(errno);

    std::string theirs = test.MakeDirectory(c.rootsMount ? "roots" : "owners", !c.rootsMount);
    std::string theirDisk = c.ofHerDisk ? herDisk : c.rootsMount ? rootDisk : ownerDisk;
    ProgramResult mounted = test.RunAs(!c.rootsMount, {theirDisk, theirs});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    seen = MountsAt(theirs);
    ASSERT_EQ(seen.size(), 1u);
    reused += seen.back().id == stale.id && seen.back().source == stale.source ? 1 : 0;

    if (c.herDaemonGone) {
      pid_t daemon = DaemonOf(herDisk);
      ASSERT_GT(daemon, 0);
      kill(daemon, SIGKILL);
      EXPECT_TRUE(AwaitExit(daemon, 60000));
      ProgramResult listed = test.Run({"-L"});
      EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    } else {
      test.RunAsAttacker({"-d", herFolder});
    }
    EXPECT_TRUE(IsMountPoint(theirs)) << "their mount went: " << stale.id << " " << stale.source;
    bool bound = false;
    for (const auto &[device, file] : BoundLoops()) {
      bound = bound || device == seen.back().source;
    }
    EXPECT_TRUE(bound) << "their loop was detached: " << seen.back().source;
    // A detach asked while the loop is mounted is made when the mount goes: none was asked.
    std::string loopName = seen.back().source.substr(seen.back().source.rfind('/') + 1);
    EXPECT_EQ(ReadWholeFile("/sys/block/" + loopName + "/loop/autoclear"), "0\n")
        << "their loop was detached: " << seen.back().source;
    std::string info = Attack::InfoFileOf(herDisk);
    EXPECT_TRUE(!std::filesystem::exists(info) ||
                ReadWholeFile(info).find(herFolder) == std::string::npos)
        << "the stale record stayed";

    ProgramResult closed = test.RunAs(!c.rootsMount, {"-d", theirs});
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
    EXPECT_FALSE(IsMountPoint(theirs));
    if (std::filesystem::exists(info)) {
      ProgramResult herClose = test.RunAsAttacker({"-k", herDisk});
      EXPECT_EQ(herClose.status, 0) << herClose.out << herClose.err;
    }
    EXPECT_TRUE(Attack::RunFiles().empty());
  }
  if (reused == 0 && !test.HasFailure()) {
    GTEST_SKIP() << "the kernel handed out no mount ID and loop device pair again here";
  }
}

/* The loop device of the one mount at path ("" when there is none). */
std::string MountedLoopAt(const std::string &path) {
  std::vector<MountSeen> seen = MountsAt(path);
  return seen.size() == 1 ? seen[0].source : "";
}

/* Her -d of her partition while the way there is being changed: what it says is true (success
 * only when her mount went), and the victim mount stays. When hers stayed, a -d with the way
 * put back unmounts it. */
void ExpectHerUnmountTrue(Attack &test, const ProgramResult &result, const std::string &loop,
                          const std::string &victim, const std::string &part) {
  EXPECT_TRUE(IsMountPoint(victim)) << "the victim mount went: " << result.out << result.err;
  if (result.status == 0) {
    EXPECT_FALSE(SourceIsMounted(loop)) << "success, yet her mount stayed: " << result.err;
  } else if (SourceIsMounted(loop)) {
    ProgramResult again = test.RunAsAttacker({"-d", part});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
  }
  if (!IsMountPoint(victim)) {
    ASSERT_EQ(mount("victim", victim.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  }
}

/* After her runs against a victim mount: the victim goes, and her disk (which goes with its last
 * partition) is closed if a failure left it. */
void EndHerRaces(Attack &test, const std::string &herDisk, const std::string &victim) {
  umount2(victim.c_str(), MNT_DETACH);
  if (std::filesystem::exists(Attack::InfoFileOf(herDisk))) {
    ProgramResult closed = test.RunAsAttacker({"-k", herDisk});
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  }
}

/* A folder of hers above her mount point exchanged, over and over, with a link to the folder of
 * a victim mount (root's) while her -d runs: the unmount acts on her mount or on nothing. */
void FolderAboveExchangedDuringHerUnmount(Attack &test) {
  std::string home = test.attackerHome_;
  std::string herDisk = home + "/vm/hers.plax";
  MakeAttackersDisk(test, herDisk);
  std::string part = home + "/a/p";
  MakeAttackersFolder(test, part);
  std::string victimFolder = test.MakeDirectory("v");
  std::string victim = test.MakeDirectory("v/p");
  ASSERT_EQ(mount("victim", victim.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  ASSERT_EQ(symlink(victimFolder.c_str(), (home + "/b").c_str()), 0);
  std::string above = home + "/a";
  std::string link = home + "/b";
  for (int attempt = 0; attempt < 5 && !test.HasFailure(); attempt++) {
    SCOPED_TRACE(attempt);
    ProgramResult mounted = test.RunAsAttacker({herDisk, part});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    std::string loop = MountedLoopAt(part);
    ASSERT_FALSE(loop.empty());
    std::atomic<bool> stop{false};
    std::atomic<int> exchanges{0};
    std::thread racer([&] {
      while (!stop) {
        if (renameat2(AT_FDCWD, above.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
          exchanges++;
        }
      }
    });
    ProgramResult result = test.RunAsAttacker({"-d", part});
    stop = true;
    racer.join();
    struct stat status;
    if (lstat(above.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      ASSERT_EQ(renameat2(AT_FDCWD, above.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
    }
    ASSERT_GT(exchanges.load(), 0);
    ExpectHerUnmountTrue(test, result, loop, victim, part);
  }
  EndHerRaces(test, herDisk, victim);
}

/* Her partition's mount point's own entry changed, over and over, from her own user and mount
 * namespace, made before the mount (where that entry is no mount point and she may rename it):
 * exchanged with a link to a victim mount (root's), or moved away and the link put in its place,
 * while her -d runs. The unmount acts on her mount or on nothing, and says which. One case per
 * change (exchanged or replaced), side by side. */
void OwnEntryChangedFromHerNamespace(Attack &test, bool exchange) {
  std::string home = test.attackerHome_;
  std::string herDisk = home + "/vm/hers.plax";
  MakeAttackersDisk(test, herDisk);
  std::string part = home + "/p";
  MakeAttackersFolder(test, part);
  std::string victim = test.MakeDirectory("v/p");
  ASSERT_EQ(mount("victim", victim.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  std::string link = home + "/l";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), kAttacker, kAttacker), 0);
  for (int attempt = 0; attempt < 4 && !test.HasFailure(); attempt++) {
    SCOPED_TRACE(std::string(exchange ? "exchanged, " : "replaced, ") + std::to_string(attempt));
    // Her namespace first, then the mount (which it does not see), then the changes.
    int go[2];
    int made[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(made), 0);
    pid_t her = fork();
    if (her == 0) {
      close(go[1]);
      close(made[0]);
      char ok = setresgid(kAttacker, kAttacker, kAttacker) == 0 && setgroups(0, nullptr) == 0 &&
                        setresuid(kAttacker, kAttacker, kAttacker) == 0 &&
                        unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
                        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                    ? 1
                    : 0;
      (void)!write(made[1], &ok, 1);
      char byte = 0;
      (void)!read(go[0], &byte, 1);
      fcntl(go[0], F_SETFL, O_NONBLOCK);
      std::string away = part + "-gone";
      // Until told to stop, then as it was: her folder at part, the link beside.
      while (read(go[0], &byte, 1) < 0 && errno == EAGAIN) {
        if (exchange) {
          renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
          renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        } else if (rename(part.c_str(), away.c_str()) == 0) {
          rename(link.c_str(), part.c_str());
          rename(part.c_str(), link.c_str());
          rename(away.c_str(), part.c_str());
        }
      }
      _exit(0);
    }
    close(go[0]);
    close(made[1]);
    char ok = 0;
    ASSERT_EQ(read(made[0], &ok, 1), 1);
    close(made[0]);
    if (ok != 1) {
      close(go[1]);
      test.Reap(her);
      umount2(victim.c_str(), MNT_DETACH);
      GTEST_SKIP() << "she cannot make a user and mount namespace here";
    }
    ProgramResult mounted = test.RunAsAttacker({herDisk, part});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    std::string loop = MountedLoopAt(part);
    ASSERT_FALSE(loop.empty());
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ProgramResult result = test.RunAsAttacker({"-d", part});
    ASSERT_EQ(write(go[1], "s", 1), 1);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(her, &status, 0), her);
    struct stat folder;
    ASSERT_EQ(lstat(part.c_str(), &folder), 0);
    ASSERT_TRUE(S_ISDIR(folder.st_mode)) << "her folder was not put back";
    ExpectHerUnmountTrue(test, result, loop, victim, part);
  }
  EndHerRaces(test, herDisk, victim);
}

/* Her partition, in a folder named to drive a terminal (an OSC title, a clear screen, a C1
 * control, a right-to-left override), kept busy: root's -x fails on it and says so, and nothing
 * of those names reaches its output raw. */
void BusyPartitionWithControlsInItsPath(Attack &test) {
  std::string home = test.attackerHome_;
  std::string herDisk = home + "/vm/hers.plax";
  MakeAttackersDisk(test, herDisk);
  std::string part = home + "/x\x1b]2;owned\x07\x1b[2J\xc2\x9b\xe2\x80\xae/p";
  MakeAttackersFolder(test, part);
  ProgramResult mounted = test.RunAsAttacker({herDisk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  int busy = open((part + "/hers.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0) << strerror(errno);
  ProgramResult all = test.Run({"-x"});
  close(busy);
  EXPECT_EQ(all.status, 1) << all.out << all.err;
  EXPECT_TRUE(IsMountPoint(part));
  for (const char *raw : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae"}) {
    EXPECT_EQ((all.out + all.err).find(raw), std::string::npos) << all.out << all.err;
  }
  EXPECT_NE(all.err.find("x\\x1b]2;owned\\x07\\x1b[2J\\xc2\\x9b\\xe2\\x80\\xae/p"),
            std::string::npos)
      << all.err;
  ProgramResult again = test.Run({"-x"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_FALSE(IsMountPoint(part)) << all.err << again.out << again.err;
}

/* The user's disk's own FUSE mount detached lazily by her (it is hers to unmount); the loop still
 * serves her partition from it. Her partition is not taken for gone: root's -L still lists it,
 * and her -d unmounts it (its loop's file is still her disk's flat file by device and inode):
 * never success with the mount left, and no loop is left behind. */
void LazilyDetachedDiskMount(Attack &test) {
  std::string disk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true);
  std::string part = test.MakeDirectory("p", true);
  ProgramResult mounted = test.RunAsUser({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::string info = Attack::InfoFileOf(disk);
  std::string diskMount = info.substr(0, info.size() - std::string(".info").size());
  ASSERT_TRUE(IsMountPoint(diskMount));
  ProgramResult detached =
      RunProgram("/usr/bin/fusermount3", {"-u", "-z", diskMount}, test.Environment(true),
                 {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  if (detached.status != 0) {
    test.RunAsUser({"-k", disk});
    GTEST_SKIP() << "she cannot detach her disk's mount here: " << detached.err;
  }
  ASSERT_FALSE(IsMountPoint(diskMount));
  ASSERT_TRUE(IsMountPoint(part));

  ProgramResult listed = test.Run({"-L"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find(disk), std::string::npos) << listed.out << listed.err;
  ASSERT_TRUE(IsMountPoint(part));
  EXPECT_NE(ReadWholeFile(info).find(part), std::string::npos) << "the record was dropped";
  ProgramResult unmounted = test.RunAsUser({"-d", part});
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  EXPECT_FALSE(IsMountPoint(part)) << unmounted.out << unmounted.err;
  EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
  // Her daemon ends once nothing uses its file system; the next run clears the rest.
  test.RunAsUser({"-k", disk});
  EXPECT_EQ(test.Run({"-L"}).status, 0);
  if (IsMountPoint(part)) {
    umount2(part.c_str(), MNT_DETACH);
  }
}

/* A run of root's on a path through the mount below, and what it must take and say. */
struct RunOfRootsOnTheWay {
  const char *name;
  std::vector<std::string> arguments;
  int waitsMs;          /* the most its waits may be given in all, as documented */
  const char *expected; /* in its output when it succeeds, "" when it fails */
};

/* Her first disk's partition mounted, then its folder swapped for the flat mount of her second
 * disk, whose daemon she stopped (as in the case above); root's own disk beside. Each run of
 * root's on a path through that mount ends within its time: one look of 5 s (0.25 s for each later
 * look into the same mount) and, for a close, the 30 s wait for a daemon's end. Root's -l and -p of
 * her disk list it from its record. The runs go in three cases (looks, closes, mounts) of two, each
 * run with a mount of its own. */
enum class RootsRunsOnTheWay { Looks, Closes, Mounts };

void StoppedFlatMountOnTheWayOfRunsOfRoots(Attack &test, RootsRunsOnTheWay which) {
  std::string home = test.attackerHome_;
  std::string first = home + "/x/vm/one.plax";
  std::string second = home + "/d2/two.plax";
  MakeAttackersDisk(test, first);
  MakeAttackersDisk(test, second);
  std::string part = home + "/p1";
  MakeAttackersFolder(test, part);
  MakeAttackersFolder(test, home + "/y/vm");
  std::string rootDisk = test.MakeFlatExt4Disk("root", {{"a.txt", "a\n"}}, false);
  const std::string held = home + "/x/vm";
  std::vector<RunOfRootsOnTheWay> runs;
  // A look (a partition table's read being one of 10 s), and for a close a daemon's end.
  constexpr int kLooks = RIREVUVUR_LOOK_WAIT_MS + RIREVUVUR_TABLE_READ_WAIT_MS;
  constexpr int kClose = kLooks + RIREVUVUR_DAEMON_END_WAIT_MS;
  switch (which) {
    case RootsRunsOnTheWay::Looks:
      runs = {{"-l of her disk", {"-l", first}, kLooks, "Mountpoints for partitions"},
              {"-p of her disk", {"-p", first}, kLooks, ""}};
      break;
    case RootsRunsOnTheWay::Closes:
      runs = {{"-k of her disk", {"-k", first}, kClose, ""},
              {"-K of her disk", {"-K", first}, kClose, ""}};
      break;
    case RootsRunsOnTheWay::Mounts:
      runs = {{"a partition mount into her folder", {rootDisk, "1", held}, kLooks, ""},
              {"-f into her folder", {"-f", rootDisk, held}, kLooks, ""}};
      break;
  }
  for (const RunOfRootsOnTheWay &run : runs) {
    SCOPED_TRACE(std::string("root's ") + run.name);
    ProgramResult mounted = test.RunAsAttacker({first, part});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    ProgramResult flat = test.RunAsAttacker({"-f", second, home + "/y/vm"});
    ASSERT_EQ(flat.status, 0) << flat.out << flat.err;
    pid_t daemon = DaemonOf(second);
    ASSERT_GT(daemon, 0);
    std::filesystem::rename(home + "/x", home + "/x-away");
    std::filesystem::rename(home + "/y", home + "/x");
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    StoppedUntilTheEnd resume{daemon};
    sleep(2);  // past the kernel's cache of attributes

    BoundedRun bounded = RunRootBounded(test, run.arguments, 240);
    EXPECT_NE(bounded.status, -1) << "it was still waiting at 240 s: " << bounded.output;
    ExpectWaitedWithin(test, run.waitsMs, bounded.output);
    if (run.expected[0] != '\0') {
      EXPECT_EQ(bounded.status, 0) << bounded.output;
      EXPECT_NE(bounded.output.find(run.expected), std::string::npos) << bounded.output;
    }

    kill(daemon, SIGCONT);
    std::filesystem::rename(home + "/x", home + "/y");
    std::filesystem::rename(home + "/x-away", home + "/x");
    BoundedRun rest = RunRootBounded(test, {"-x"}, 90);
    EXPECT_EQ(rest.status, 0) << rest.output;
    EXPECT_TRUE(MountsUnder(home).empty()) << rest.output;
    EXPECT_TRUE(MountsUnder(test.dir_).empty()) << rest.output;
    for (pid_t child : Children()) {
      AwaitExit(child, 20000);
    }
    EXPECT_TRUE(Attack::RunFiles().empty());
  }
}

/* Her disk's flat mount in her folder, its daemon stopped: root's -p of the disk, which reads its
 * partition table through that mount, ends within its time and says why it failed. */
void StoppedDaemonOfAFlatMountAndRootsPartitionReads(Attack &test) {
  std::string disk = test.attackerHome_ + "/vm/hers.plax";
  MakeAttackersDisk(test, disk);
  std::string folder = test.attackerHome_ + "/flat";
  MakeAttackersFolder(test, folder);
  ProgramResult flat = test.RunAsAttacker({"-f", disk, folder});
  ASSERT_EQ(flat.status, 0) << flat.out << flat.err;
  pid_t daemon = DaemonOf(disk);
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  StoppedUntilTheEnd resume{daemon};
  sleep(2);  // past the kernel's cache of attributes
  BoundedRun listed = RunRootBounded(test, {"-p", disk}, 240);
  EXPECT_EQ(listed.status, 1) << "it was still waiting at 240 s: " << listed.output;
  // A look and the partition table's read, as it says.
  ExpectWaitedWithin(test, RIREVUVUR_LOOK_WAIT_MS + RIREVUVUR_TABLE_READ_WAIT_MS, listed.output);
  EXPECT_NE(listed.output.find("did not answer"), std::string::npos) << listed.output;
  kill(daemon, SIGCONT);
  ProgramResult closed = test.RunAsAttacker({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  EXPECT_TRUE(MountsUnder(test.attackerHome_).empty());
}

/* The set-uid program run by the attacker with what her shell may hand it: shape runs in the
 * child first (signal dispositions), extra goes between setpriv and the program (prlimit). Its
 * output (both streams) is read whole, or not at all when closeOutput: the reader is gone before
 * the run writes anything. */
struct CallerRun {
  int status = -1;
  std::string output;
};

CallerRun RunAsAttackerShaped(Attack &test, const std::vector<std::string> &arguments,
                              const std::function<void()> &shape,
                              const std::vector<std::string> &extra = {},
                              bool closeOutput = false) {
  std::vector<std::string> all = test.AttackerPrefix();
  all.insert(all.end(), extra.begin(), extra.end());
  all.push_back(test.setUidProgram_);
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment = test.AttackerEnvironment();
  CallerRun run;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return run;
  }
  pid_t child = fork();
  if (child == 0) {
    shape();
    dup2(ends[1], 1);
    dup2(ends[1], 2);
    ExecInChild(all, environment);
  }
  close(ends[1]);
  if (closeOutput) {
    close(ends[0]);
  } else {
    char buffer[4096];
    ssize_t got;
    while ((got = read(ends[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
      run.output.append(buffer, static_cast<size_t>(got > 0 ? got : 0));
    }
    close(ends[0]);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

/* The caller's signal dispositions change nothing of what a run does or says: started with
 * SIGCHLD ignored, her mount and unmount succeed and say so; with SIGPIPE at its default and the
 * reader of her output gone, her failing partition mount still takes back its loop device. */
void SignalsOfTheCaller(Attack &test) {
  std::string disk = test.attackerHome_ + "/vm/hers.plax";
  MakeAttackersDisk(test, disk);
  std::string part = test.attackerHome_ + "/p";
  MakeAttackersFolder(test, part);
  auto ignoreChildren = [] { signal(SIGCHLD, SIG_IGN); };
  CallerRun mounted = RunAsAttackerShaped(test, {disk, part}, ignoreChildren);
  EXPECT_EQ(mounted.status, 0) << mounted.output;
  EXPECT_TRUE(IsMountPoint(part)) << mounted.output;
  if (!IsMountPoint(part)) {
    ProgramResult again = test.RunAsAttacker({disk, part});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
  }
  CallerRun unmounted = RunAsAttackerShaped(test, {"-d", part}, ignoreChildren);
  EXPECT_EQ(unmounted.status, 0) << unmounted.output;
  EXPECT_EQ(unmounted.output.find("A system call has failed"), std::string::npos)
      << unmounted.output;
  EXPECT_FALSE(IsMountPoint(part)) << unmounted.output;
  if (IsMountPoint(part)) {
    test.RunAsAttacker({"-d", part});
  }

  // Her disk's file system made unreadable: every mount(8) of it fails, and says so.
  {
    std::fstream extent(Attack::FlatExtent(disk), std::ios::in | std::ios::out | std::ios::binary);
    extent.seekp(static_cast<std::streamoff>(kPartitionStart * 512));
    std::string zeros(64 << 10, '\0');
    extent.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  auto defaultPipe = [] { signal(SIGPIPE, SIG_DFL); };
  CallerRun failed = RunAsAttackerShaped(test, {disk, part}, defaultPipe, {}, true);
  EXPECT_EQ(failed.status, 1) << "it did not end by itself (SIGPIPE)";
  EXPECT_TRUE(MountsUnder(part).empty());
  EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
  BoundedRun all = RunRootBounded(test, {"-x"}, 90);
  EXPECT_EQ(all.status, 0) << all.output;
  EXPECT_TRUE(Attack::RunFiles().empty());
}

/* Her process limit reached, no run of hers can make a child (a look aside, the unmount, mount(8)):
 * each that needs one fails with a system error naming the kernel's reason, status 1; none says
 * there is nothing, that she may not, that a path did not answer, or that a disk is mounted
 * already, and none succeeds without doing its work. Her disks' files are looked at first, so that
 * a run's own look at them is answered by the kernel's caches (no child) and the run reaches the
 * step that cannot start its child: -x its unmount. A listing whose look needed no child stands
 * (status 0, her disk named); the daemon it could not ask is said all the same. */
void ForksFailing(Attack &test) {
  std::string disk = test.attackerHome_ + "/vm/hers.plax";
  std::string other = test.attackerHome_ + "/vm/other.plax";
  MakeAttackersDisk(test, disk);
  MakeAttackersDisk(test, other);
  std::string part = test.attackerHome_ + "/p";
  std::string otherPart = test.attackerHome_ + "/q";
  MakeAttackersFolder(test, part);
  MakeAttackersFolder(test, otherPart);
  ProgramResult mounted = test.RunAsAttacker({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  // Her disk's daemon runs as her: with a limit of one process she has none to spare.
  const std::vector<std::string> noForks = {"/usr/bin/prlimit", "--nproc=1", "--"};
  const std::vector<std::vector<std::string>> operations = {
      {"-L"}, {"-x"}, {"-d", part}, {other, otherPart}};
  for (const std::vector<std::string> &operation : operations) {
    SCOPED_TRACE(operation[0]);
    struct stat status;
    ASSERT_EQ(stat(disk.c_str(), &status), 0);
    ASSERT_EQ(stat(other.c_str(), &status), 0);
    CallerRun run = RunAsAttackerShaped(
        test, operation, [] {}, noForks);
    if (operation[0] == "-L" && run.status == 0) {
      EXPECT_NE(run.output.find("Disks with mounted partitions:\n\t" + disk + "\n"),
                std::string::npos)
          << run.output;
    } else {
      EXPECT_EQ(run.status, 1) << run.output;
    }
    for (const char *misleading :
         {"No mounted disks.", "did not answer", "Insufficient permissions", "already mounted"}) {
      EXPECT_EQ(run.output.find(misleading), std::string::npos) << run.output;
    }
    EXPECT_NE(run.output.find("Resource temporarily unavailable"), std::string::npos) << run.output;
    EXPECT_TRUE(IsMountPoint(part)) << run.output;
    EXPECT_FALSE(IsMountPoint(otherPart)) << run.output;
  }
  ProgramResult all = test.RunAsAttacker({"-x"});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_TRUE(MountsUnder(test.attackerHome_).empty());
}

/* The daemons of her disks, stopped by the test, go on when the case ends, however it ends. */
struct AllStoppedUntilTheEnd {
  std::vector<pid_t> pids;
  ~AllStoppedUntilTheEnd() {
    for (pid_t pid : pids) {
      kill(pid, SIGCONT);
    }
  }
};

/* Fourteen small disks of hers flat-mounted, each disk's folder covered by the next one's flat
 * mount, every daemon stopped: each look at a disk's file waits in another mount. Root's -L and
 * -p (whose end-of-run clean-up looks at every user's disks) look at all of them side by side, for
 * one wait in all: each ends within the run's one deadline for looks having spent only part of
 * it (no disk is left unlooked at), and names every disk whose file did not answer. */
void StoppedFlatMountsCoveringEachOther(Attack &test) {
  constexpr int kDisks = 14;
  const std::string home = test.attackerHome_;
  std::vector<std::string> disks;
  for (int i = 0; i < kDisks; i++) {
    disks.push_back(home + "/d" + std::to_string(i) + "/vm/disk.plax");
    MakeAttackersDisk(test, disks.back());
    MakeAttackersFolder(test, home + "/m" + std::to_string(i) + "/vm");
  }
  // Her flat mounts go several at a time, as her script may start them: each run holds its own
  // disk alone.
  std::vector<ProgramResult> flats(kDisks);
  std::atomic<int> next{0};
  std::vector<std::thread> runners;
  for (int runner = 0; runner < kDisks / 2; runner++) {
    runners.emplace_back([&] {
      for (int i = next++; i < kDisks; i = next++) {
        flats[i] = test.RunAsAttacker({"-f", disks[i], home + "/m" + std::to_string(i) + "/vm"});
      }
    });
  }
  for (std::thread &runner : runners) {
    runner.join();
  }
  AllStoppedUntilTheEnd stopped;
  for (int i = 0; i < kDisks; i++) {
    ASSERT_EQ(flats[i].status, 0) << i << ": " << flats[i].out << flats[i].err;
    pid_t daemon = DaemonOf(disks[i]);
    ASSERT_GT(daemon, 0);
    stopped.pids.push_back(daemon);
  }
  // Each disk's folder covered by the next one's flat mount: her folders renamed (no run of hers
  // looks at them meanwhile, which would find the disk gone and unmount it).
  auto cover = [&home](int i, bool undo) {
    std::string folder = home + "/d" + std::to_string(i);
    std::string next = home + "/m" + std::to_string(i + 1);
    if (!undo) {
      std::filesystem::rename(folder, folder + "-away");
      std::filesystem::rename(next, folder);
    } else {
      std::filesystem::rename(folder, next);
      std::filesystem::rename(folder + "-away", folder);
    }
  };
  for (int i = 0; i + 1 < kDisks; i++) {
    cover(i, false);
  }
  for (pid_t daemon : stopped.pids) {
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  }
  sleep(2);  // past the kernel's cache of attributes

  const int deadlineMs = RIREVUVUR_RUN_LOOK_BUDGET_MS;
  for (const std::vector<std::string> &run :
       std::vector<std::vector<std::string>>{{"-L"}, {"-p", disks[0]}}) {
    SCOPED_TRACE("root's " + run[0]);
    BoundedRun bounded = RunRootBounded(test, run, 240);
    EXPECT_NE(bounded.status, -1) << "it was still waiting at 240 s: " << bounded.output;
    // Within the run's deadline for looks, as it says.
    ExpectWaitedWithin(test, deadlineMs, bounded.output);
    // Looks one after the other, each waiting in another stopped mount, would have spent the
    // whole deadline on a few disks and left the rest unlooked at.
    EXPECT_EQ(bounded.output.find("was not looked at"), std::string::npos) << bounded.output;
    // Every disk whose file lies under a stopped mount is named: it did not answer.
    for (int i = 0; i + 1 < kDisks; i++) {
      EXPECT_NE(bounded.output.find("'" + disks[i] + "'"), std::string::npos)
          << disks[i] << " is not named: " << bounded.output;
    }
  }

  for (pid_t daemon : stopped.pids) {
    kill(daemon, SIGCONT);
  }
  for (int i = kDisks - 2; i >= 0; i--) {
    cover(i, true);
  }
  BoundedRun rest = RunRootBounded(test, {"-x"}, 150);
  EXPECT_EQ(rest.status, 0) << rest.output;
  EXPECT_TRUE(MountsUnder(home).empty()) << rest.output;
  for (pid_t child : Children()) {
    AwaitExit(child, 20000);
  }
  EXPECT_TRUE(Attack::RunFiles().empty());
}

/* Her runs under a small open-files limit: each does its work as it does without one (the run
 * raises its limit as far as root may), or is refused at once naming the limit; none says a path
 * did not answer, gives an unknown error or a reason that is not the limit's, or does half its
 * work. */
void OpenFilesLimitOfTheCaller(Attack &test) {
  std::string disk = test.attackerHome_ + "/vm/hers.plax";
  MakeAttackersDisk(test, disk);
  std::string part = test.attackerHome_ + "/p";
  MakeAttackersFolder(test, part);
  struct Limit {
    const char *limit; /* soft:hard */
    bool raisable;     /* the hard limit leaves room: every run does its work */
  };
  for (const Limit &limit : {Limit{"6:6", false}, Limit{"24:24", false}, Limit{"24:4096", true}}) {
    SCOPED_TRACE(std::string("open files: ") + limit.limit);
    const std::vector<std::string> fewFiles = {"/usr/bin/prlimit",
                                               std::string("--nofile=") + limit.limit, "--"};
    struct Step {
      std::vector<std::string> arguments;
      bool mounted; /* her partition mounted afterwards */
    };
    const Step steps[] = {
        {{disk, part}, true}, {{"-l", disk}, true},  {{"-p", disk}, true},
        {{"-L"}, true},       {{"-d", part}, false},
    };
    for (const Step &step : steps) {
      SCOPED_TRACE(step.arguments[0]);
      bool mountedBefore = IsMountPoint(part);
      CallerRun run = RunAsAttackerShaped(
          test, step.arguments, [] {}, fewFiles);
      for (const char *misleading :
           {"did not answer", "Unknown error", "does not have any", "Insufficient permissions",
            "No mounted disks", "Not a virtual disk", "Cannot open the virtual disk"}) {
        EXPECT_EQ(run.output.find(misleading), std::string::npos) << run.output;
      }
      if (limit.raisable) {
        EXPECT_EQ(run.status, 0) << run.output;
      }
      if (run.status == 0) {
        EXPECT_EQ(IsMountPoint(part), step.mounted) << run.output;
      } else {
        EXPECT_NE(run.output.find("Too many open files"), std::string::npos) << run.output;
        EXPECT_EQ(IsMountPoint(part), mountedBefore) << run.output;
      }
    }
    if (IsMountPoint(part)) {
      test.RunAsAttacker({"-d", part});
    }
    EXPECT_TRUE(MountsUnder(test.attackerHome_).empty());
    EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
    EXPECT_TRUE(Attack::RunFiles().empty());
  }
}

/* The signal masks of a process (its "SigBlk:" and "SigIgn:" lines), "" when it is gone. */
std::pair<std::string, std::string> SignalMasksOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string blocked;
  std::string ignored;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) {
      blocked = line.substr(line.find_first_not_of(" \t", 7));
    } else if (line.rfind("SigIgn:", 0) == 0) {
      ignored = line.substr(line.find_first_not_of(" \t", 7));
    }
  }
  return {blocked, ignored};
}

/* Runs started with SIGTERM, SIGINT, SIGHUP and SIGALRM blocked and ignored: her partition mount
 * and its unmount succeed and say so, and root's run waiting in a look (a partition-table read)
 * holds none of them blocked or ignored, nor does the look's child (whose set-up mount(8) and
 * umount(8) get too): the run ignores SIGPIPE alone, its child nothing. */
void BlockedAndIgnoredSignalsOfTheCaller(Attack &test) {
  const std::string home = test.attackerHome_;
  std::string disk = home + "/a/a.plax";
  std::string other = home + "/b/b.plax";
  MakeAttackersDisk(test, disk);
  MakeAttackersDisk(test, other);
  std::string part = home + "/p";
  MakeAttackersFolder(test, part);
  auto shape = [] {
    sigset_t held;
    sigemptyset(&held);
    for (int number : {SIGTERM, SIGINT, SIGHUP, SIGALRM}) {
      sigaddset(&held, number);
      signal(number, SIG_IGN);
    }
    sigprocmask(SIG_BLOCK, &held, nullptr);
  };
  CallerRun mounted = RunAsAttackerShaped(test, {disk, part}, shape);
  EXPECT_EQ(mounted.status, 0) << mounted.output;
  ASSERT_TRUE(IsMountPoint(part)) << mounted.output;

  // Her second disk flat-mounted, its daemon stopped: root's -p of it, started with the same
  // signals blocked and ignored, waits in its read of the partition table.
  MakeAttackersFolder(test, home + "/flat");
  ProgramResult flat = test.RunAsAttacker({"-f", other, home + "/flat"});
  ASSERT_EQ(flat.status, 0) << flat.out << flat.err;
  pid_t daemon = DaemonOf(other);
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  StoppedUntilTheEnd resume{daemon};
  sleep(2);  // past the kernel's cache of attributes

  std::vector<std::string> all = {RIREVUVUR_PROGRAM, "-p", other};
  std::vector<std::string> environment = test.Environment(false);
  std::string said = test.dir_ + "/said";
  pid_t run = fork();
  if (run == 0) {
    shape();
    int out = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    ExecInChild(all, environment);
  }
  ASSERT_GT(run, 0);
  // The child is looked at for half a second once seen: its last masks count, those it had
  // between its fork and its set-up not. It waits in its read until the run's wait for it ends:
  // it is looked for until it is seen or the run ends.
  std::pair<std::string, std::string> runMasks;
  std::pair<std::string, std::string> childMasks;
  int childSeenAt = -1;
  for (int waited = 0; (childSeenAt < 0 || waited < childSeenAt + 500) && !ChildEnded(run);
       waited += 20) {
    usleep(20 * 1000);
    std::pair<std::string, std::string> masks = SignalMasksOf(run);
    std::ifstream command("/proc/" + std::to_string(run) + "/comm");
    std::string name;
    std::getline(command, name);
    if (name.find("rireVuvur") == std::string::npos) {
      continue;  // not yet the program
    }
    runMasks = masks;
    for (pid_t child : Children(run)) {
      std::pair<std::string, std::string> seen = SignalMasksOf(child);
      if (!seen.first.empty()) {
        childMasks = seen;
        childSeenAt = childSeenAt < 0 ? waited : childSeenAt;
      }
    }
  }
  int status = 0;
  while (waitpid(run, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_FALSE(childMasks.first.empty()) << "no child of the run was seen: " << ReadWholeFile(said);
  EXPECT_EQ(runMasks.first, "0000000000000000") << "blocked in the run";
  // The run's own: SIGPIPE (a reader gone is an error it reports) and SIGXFSZ (a file-size limit
  // it cannot lift is a write error it reports), never the caller's.
  EXPECT_EQ(runMasks.second, "0000000001001000")
      << "ignored in the run (SIGPIPE and SIGXFSZ alone)";
  EXPECT_EQ(childMasks.first, "0000000000000000") << "blocked in its child";
  EXPECT_EQ(childMasks.second, "0000000000000000") << "ignored in its child";

  kill(daemon, SIGCONT);
  ProgramResult away = test.RunAsAttacker({"-k", other});
  EXPECT_EQ(away.status, 0) << away.out << away.err;
  CallerRun unmounted = RunAsAttackerShaped(test, {"-d", part}, shape);
  EXPECT_EQ(unmounted.status, 0) << unmounted.output;
  EXPECT_FALSE(IsMountPoint(part)) << unmounted.output;
  EXPECT_TRUE(MountsUnder(home).empty());
  EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
}

/* FUSE mounts of hers (made by the test, silent) named like the loop devices her next partition
 * mount may take ("/dev/loopN"), beside her partition's folder on the same mount: the mount the
 * run made and records is her partition's, known by its loop device, and her -d unmounts that
 * one and nothing of hers beside it. */
void FuseMountNamedLikeTheNextLoop(Attack &test) {
  const std::string home = test.attackerHome_;
  std::string disk = home + "/vm/hers.plax";
  MakeAttackersDisk(test, disk);
  std::string part = home + "/p";
  MakeAttackersFolder(test, part);
  ToolResult free = RunTool({"losetup", "-f"}, "", true);
  ASSERT_EQ(free.status, 0) << free.output;
  int next = -1;
  ASSERT_EQ(sscanf(free.output.c_str(), "/dev/loop%d", &next), 1) << free.output;
  struct NamedLikeALoop {
    std::string folder;
    int device = -1;
    bool mounted = false;
    ~NamedLikeALoop() {
      if (mounted) {
        umount2(folder.c_str(), MNT_DETACH);
      }
      if (device >= 0) {
        close(device);
      }
    }
  };
  std::vector<std::unique_ptr<NamedLikeALoop>> named;
  for (int number = next; number < next + 4; number++) {
    auto one = std::make_unique<NamedLikeALoop>();
    one->folder = home + "/q" + std::to_string(number);
    MakeAttackersFolder(test, one->folder);
    one->device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    ASSERT_GE(one->device, 0);
    std::string options = "fd=" + std::to_string(one->device) +
                          ",rootmode=40000,user_id=" + std::to_string(kAttacker) +
                          ",group_id=" + std::to_string(kAttacker);
    std::string source = "/dev/loop" + std::to_string(number);
    one->mounted = mount(source.c_str(), one->folder.c_str(), "fuse", MS_NOSUID | MS_NODEV,
                         options.c_str()) == 0;
    ASSERT_TRUE(one->mounted) << strerror(errno);
    named.push_back(std::move(one));
  }

  ProgramResult mounted = test.RunAsAttacker({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::vector<FuseMountEntry> entries;
  ASSERT_TRUE(FuseCommonReadMountTable(&entries));
  FuseMountEntry partition;
  ASSERT_TRUE(FuseCommonTopMountAt(entries, part, &partition));
  EXPECT_EQ(partition.type, "ext4");
  FuseDiskHandle *handle = nullptr;
  ASSERT_EQ(RireVuvurReadInfoFile(RireVuvurComputeDiskID(std::filesystem::canonical(disk).c_str()),
                                  &handle),
            RIREVUVUR_SUCCESS);
  ASSERT_NE(handle->partitionMounts, nullptr);
  EXPECT_EQ(std::string(handle->partitionMounts->mountPath), part);
  EXPECT_EQ(handle->partitionMounts->mountId, partition.id);
  EXPECT_EQ(std::string(handle->partitionMounts->loopPath), partition.source);
  RireVuvurFreeHandle(handle);

  ProgramResult unmounted = test.RunAsAttacker({"-d", part});
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  EXPECT_FALSE(IsMountPoint(part));
  for (const auto &one : named) {
    EXPECT_TRUE(IsMountPoint(one->folder)) << one->folder << " went";
  }
  if (IsMountPoint(part)) {
    BoundedRun all = RunRootBounded(test, {"-x"}, 90);
    EXPECT_EQ(all.status, 0) << all.output;
  }
  EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
}

/* The ways a file system stays in use that no look at the processes of a namespace sees. */
enum class HolderKind {
  kInFlight,     /* a descriptor of it sent over a socket pair and closed: only the socket has it */
  kOrphanThread, /* a thread holds it after its process's main thread ended */
  kOtherNamespace /* her own user and mount namespace, made after the mount, works in its copy */
};

/* A process (its pid, -1 when none could be made) that holds the mount at path the way kind
 * says, as the attacker once it holds it, until killed. */
pid_t StartHolder(HolderKind kind, const std::string &path) {
  int ready[2];
  if (pipe(ready) != 0) {
    return -1;
  }
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    auto asAttacker = [] {
      return setgroups(0, nullptr) == 0 && setresgid(kAttacker, kAttacker, kAttacker) == 0 &&
             setresuid(kAttacker, kAttacker, kAttacker) == 0;
    };
    char held = 0;
    if (kind == HolderKind::kInFlight) {
      int pair[2];
      int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        char byte = 'd';
        struct iovec part = {&byte, 1};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        struct msghdr message = {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        struct cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &fd, sizeof(int));
        held = sendmsg(pair[0], &message, 0) == 1 && close(fd) == 0 && asAttacker() ? 1 : 0;
      }
      (void)!write(ready[1], &held, 1);
      for (;;) {
        pause();
      }
    }
    if (kind == HolderKind::kOrphanThread) {
      std::thread([&path, &ready] {
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        char heldHere = fd >= 0 ? 1 : 0;
        (void)!write(ready[1], &heldHere, 1);
        for (;;) {
          pause();
        }
      }).detach();
      syscall(SYS_exit, 0);  // the main thread alone
    }
    held = asAttacker() && unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && chdir(path.c_str()) == 0
               ? 1
               : 0;
    (void)!write(ready[1], &held, 1);
    for (;;) {
      pause();
    }
  }
  close(ready[1]);
  char held = 0;
  if (child > 0 && (read(ready[0], &held, 1) != 1 || held != 1)) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    child = -1;
  }
  close(ready[0]);
  return child;
}

/* Whether the disk has a partition record. */
bool HasPartitionRecord(const std::string &disk) {
  FuseDiskHandle *handle = nullptr;
  if (RireVuvurReadInfoFile(RireVuvurComputeDiskID(std::filesystem::canonical(disk).c_str()),
                            &handle) != RIREVUVUR_SUCCESS) {
    return false;
  }
  bool recorded = handle->partitionMounts != nullptr;
  RireVuvurFreeHandle(handle);
  return recorded;
}

/* The owner's partition, in use in a way the kernel counts but no process of this namespace
 * shows (by the holder of the given kind): the owner's -d and root's -x never leave its file
 * system alive out of sight. Either the mount stays (busy), or it went here while its file system
 * lives on elsewhere: its record and its loop stay in both cases. Once the holder lets go, the
 * owner's -k takes what is left and no loop stays. One case per kind of holder, side by side. */
void HoldersNoProcessShows(Attack &test, HolderKind kind) {
  std::string disk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true);
  std::string part = test.MakeDirectory("p", true);
  ProgramResult mounted = test.RunAsUser({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::vector<std::string> loops = LoopsOfDisk(disk);
  ASSERT_EQ(loops.size(), 1u);
  pid_t holder = StartHolder(kind, part);
  if (holder < 0) {
    test.RunAsUser({"-k", disk});
    GTEST_SKIP() << "no holder of this kind could be made here";
  }
  ProgramResult own = test.RunAsUser({"-d", part});
  BoundedRun roots = RunRootBounded(test, {"-x"}, 90);
  for (const std::string &said : {own.out + own.err, roots.output}) {
    EXPECT_EQ(said.find("was detached"), std::string::npos) << said;
    EXPECT_TRUE(said.find("target is busy") != std::string::npos ||
                said.find("still in use elsewhere") != std::string::npos)
        << said;
  }
  EXPECT_NE(own.status, 0) << own.out << own.err;
  EXPECT_NE(roots.status, 0) << roots.output;
  if (kind != HolderKind::kOtherNamespace) {
    EXPECT_TRUE(IsMountPoint(part)) << "a mount in use went: " << own.err << roots.output;
  }
  EXPECT_TRUE(HasPartitionRecord(disk)) << "its record was dropped: " << own.err;
  EXPECT_EQ(LoopsOfDisk(disk), loops) << own.err;
  test.Reap(holder);
  ProgramResult closed = test.RunAsUser({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  EXPECT_FALSE(IsMountPoint(part));
  EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
}

/* The owner's flat disk name, mounted with -f on a folder in a folder of hers (which only root
 * could not change, so no name there leads the unmount to it); that folder in *point. */
std::string MountUsersDiskInHerFolder(Attack &test, const std::string &name, std::string *point) {
  std::string disk = test.MakeFlatExt4Disk(name, {{"a.txt", "a\n"}}, true);
  *point = test.MakeDirectory("user/flat-" + name, true);
  ProgramResult mounted = test.RunAsUser({"-f", disk, *point});
  EXPECT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  return disk;
}

/* The owner's own flat mount (-f) in a folder of hers, in use in a way the kernel counts but no
 * process of this namespace shows, by another user: her -d says it is busy, and the mount, its
 * daemon and its record stay. Once the holder lets go, her -d unmounts it. */
void FlatMountHeldNoProcessShows(Attack &test) {
  struct Case {
    const char *name;
    const char *disk;
    HolderKind kind;
  };
  const Case cases[] = {
      {"a descriptor in flight", "inFlight", HolderKind::kInFlight},
      {"a thread whose main thread ended", "orphan", HolderKind::kOrphanThread},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string point;
    std::string disk = MountUsersDiskInHerFolder(test, c.disk, &point);
    ASSERT_TRUE(IsMountPoint(point));
    pid_t holder = StartHolder(c.kind, point);
    if (holder < 0) {
      test.RunAsUser({"-d", point});
      GTEST_SKIP() << "no holder could be made here: " << c.name;
    }
    ProgramResult own = test.RunAsUser({"-d", point});
    EXPECT_NE(own.status, 0) << own.out << own.err;
    EXPECT_NE((own.out + own.err).find("target is busy"), std::string::npos) << own.out << own.err;
    EXPECT_TRUE(IsMountPoint(point)) << "a mount in use went: " << own.err;
    EXPECT_TRUE(std::filesystem::exists(Attack::InfoFileOf(disk))) << "its record went";
    EXPECT_EQ(std::filesystem::file_size(point + "/flat"),
              std::filesystem::file_size(Attack::FlatExtent(disk)))
        << "its daemon no longer serves it";

    test.Reap(holder);
    ProgramResult freed = test.RunAsUser({"-d", point});
    EXPECT_EQ(freed.status, 0) << freed.out << freed.err;
    EXPECT_FALSE(IsMountPoint(point));
    EXPECT_FALSE(std::filesystem::exists(Attack::InfoFileOf(disk)));
  }
}

/* Her flat mount asked for on a folder of hers that is the root of another mount: nothing reaches
 * that mount once covered, so a process of root's holds the folder for the unmount. It is made,
 * unmounted by her -d, and the mount below is as it was, with nothing of the disk left. */
void FlatMountOnAMountRoot(Attack &test) {
  std::string disk = test.MakeFlatExt4Disk("onRoot", {{"a.txt", "a\n"}}, true);
  std::string point = test.MakeDirectory("user/root-of-a-mount", true);
  std::string options =
      "size=64k,mode=0700,uid=" + std::to_string(kNobody) + ",gid=" + std::to_string(kNobody);
  ASSERT_EQ(mount("theirs", point.c_str(), "tmpfs", 0, options.c_str()), 0) << strerror(errno);
  ProgramResult mounted = test.RunAsUser({"-f", disk, point});
  EXPECT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_TRUE(std::filesystem::exists(point + "/flat"));
  ProgramResult unmounted = test.RunAsUser({"-d", point});
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  std::vector<FuseMountEntry> entries;
  FuseMountEntry top;
  ASSERT_TRUE(FuseCommonReadMountTable(&entries));
  ASSERT_TRUE(FuseCommonTopMountAt(entries, point, &top));
  EXPECT_EQ(top.source, "theirs") << "the disk stays mounted on it";
  EXPECT_FALSE(std::filesystem::exists(Attack::InfoFileOf(disk)));
  EXPECT_EQ(umount2(point.c_str(), 0), 0) << strerror(errno);
}

/* Her disk's own flat mount, whose daemon's mark (as a daemon taken over through a fault in a
 * parser of her disk could write it: it keeps the mark open) names another folder of the same
 * mount, one with another mount on it: her -d and -k unmount nothing there. The handle opens any
 * folder of that file system for root, and the kernel's unmount takes what stands on the folder
 * it is given. */
void DaemonMarkNamingAnotherFolder(Attack &test) {
  const char *removers[] = {"-d", "-k", "-d"};
  for (const char *remover : removers) {
    // The last round names, instead of a handle, a process of root's (this one) holding the
    // other folder, as a holder of a covered folder is named.
    bool byHolder = remover == removers[2];
    SCOPED_TRACE(std::string(remover) + (byHolder ? " (a holder named)" : ""));
    std::string point;
    std::string disk = MountUsersDiskInHerFolder(
        test, std::string("mark") + (remover + 1) + (byHolder ? "h" : ""), &point);
    ASSERT_TRUE(IsMountPoint(point));
    // Another folder beside hers, with a mount on it; its handle is taken before that mount.
    std::string victim =
        test.MakeDirectory(std::string("user/victim") + (remover + 1) + (byHolder ? "h" : ""));
    int victimFd = open(victim.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(victimFd, 0);
    std::string forged = byHolder
                             ? "held:" + std::to_string(getpid()) + ":" + std::to_string(victimFd)
                             : RireVuvurFolderHandle(victimFd);
    if (!byHolder) {
      close(victimFd);
    }
    ASSERT_FALSE(forged.empty());
    ASSERT_EQ(mount("victim", victim.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    FuseDiskHandle *handle = nullptr;
    ASSERT_EQ(RireVuvur_GetMountedHandle(nullptr, disk.c_str(), &handle), RIREVUVUR_SUCCESS);
    std::string markPath = FuseCommonDaemonMarkPath(handle->ID);
    RireVuvur_ReleaseHandle(handle);

    std::string mark = ReadWholeFile(markPath);
    std::vector<std::string> lines;
    std::istringstream in(mark);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 7u) << mark;
    std::string kept = lines[5];
    lines[5] = forged;
    std::string rewritten;
    for (const std::string &line : lines) {
      rewritten += line + "\n";
    }
    int markFd = open(markPath.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(markFd, 0) << strerror(errno);
    ASSERT_EQ(write(markFd, rewritten.data(), rewritten.size()),
              static_cast<ssize_t>(rewritten.size()));

    ProgramResult removed = test.RunAsUser({remover, remover == std::string("-d") ? point : disk});
    EXPECT_TRUE(IsMountPoint(victim))
        << "the other folder's mount was taken: " << removed.out << removed.err;
    EXPECT_NE(removed.status, 0) << removed.out << removed.err;
    EXPECT_TRUE(IsMountPoint(point)) << removed.out << removed.err;

    // Her mark as the daemon wrote it: her -d unmounts her disk, and only it.
    lines[5] = kept;
    rewritten.clear();
    for (const std::string &line : lines) {
      rewritten += line + "\n";
    }
    EXPECT_EQ(pwrite(markFd, rewritten.data(), rewritten.size(), 0),
              static_cast<ssize_t>(rewritten.size()));
    EXPECT_EQ(ftruncate(markFd, static_cast<off_t>(rewritten.size())), 0);
    close(markFd);
    ProgramResult freed = test.RunAsUser({"-d", point});
    EXPECT_EQ(freed.status, 0) << freed.out << freed.err;
    EXPECT_FALSE(IsMountPoint(point));
    EXPECT_TRUE(IsMountPoint(victim));
    if (byHolder) {
      close(victimFd);
    }
    while (IsMountPoint(victim) && umount2(victim.c_str(), 0) == 0) {
    }
  }
}

std::string gStackOn;                                         /* where the seam stacks a mount */
RireVuvurUnmountStep gStackAt = RIREVUVUR_STEP_BEFORE_DETACH; /* and at which step */

void StackAMountAtTheSeam(RireVuvurUnmountStep step) {
  if (step == gStackAt) {
    (void)mount("stacked", gStackOn.c_str(), "tmpfs", 0, "size=64k");
  }
}

/* Whether the mount seen on top at path is the tmpfs the seam stacked there. */
bool StackedMountOnTop(const std::string &path) {
  std::vector<FuseMountEntry> entries;
  FuseMountEntry top;
  return FuseCommonReadMountTable(&entries) && FuseCommonTopMountAt(entries, path, &top) &&
         top.type == "tmpfs" && top.source == "stacked";
}

/* A mount put on top of hers (a partition, or her disk's own flat mount) after the unmount
 * checked it (placed by the seam in the unmount's child). The kernel's unmount goes down to the
 * mount on top of the folder it covers, and no call unmounts a mount by its ID: the unmount looks
 * once more right before it and leaves both. Put there after that last look, the stacked mount is
 * the one the kernel takes: the run says so. Either way her mount and her record stay, and her -k
 * unmounts it once the stacked mount is gone. */
void MountStackedOnHersBeforeTheUnmount(Attack &test) {
  struct Case {
    const char *name;
    const char *disk;
    bool partition;
    RireVuvurUnmountStep at;
    bool stackedStays;
    const char *said;
  };
  const Case cases[] = {
      {"on her partition after the check", "p1", true, RIREVUVUR_STEP_BEFORE_DETACH, true,
       "Other mounts stand on"},
      {"on her flat mount after the check", "f1", false, RIREVUVUR_STEP_BEFORE_DETACH, true,
       "Other mounts stand on"},
      {"on her partition after the last look", "p2", true, RIREVUVUR_STEP_LOOKED_ON_TOP, false,
       "was unmounted instead"},
      {"on her flat mount after the last look", "f2", false, RIREVUVUR_STEP_LOOKED_ON_TOP, false,
       "was unmounted instead"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string disk;
    std::string point;
    if (c.partition) {
      disk = test.MakeFlatExt4Disk(c.disk, {{"a.txt", "a\n"}}, true);
      point = test.MakeDirectory(std::string("part-") + c.disk, true);
      ProgramResult mounted = test.RunAsUser({disk, point});
      ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    } else {
      disk = MountUsersDiskInHerFolder(test, c.disk, &point);
    }
    FuseDiskHandle *handle = nullptr;
    ASSERT_EQ(RireVuvur_GetMountedHandle(nullptr, disk.c_str(), &handle), RIREVUVUR_SUCCESS);
    ASSERT_TRUE(!c.partition || handle->partitionMounts != nullptr);
    std::string recorded = c.partition ? handle->partitionMounts->mountPath : handle->mountPath;
    gStackOn = point;
    gStackAt = c.at;
    RireVuvurUnmountSeamFn previous = RireVuvurSetUnmountSeam(StackAMountAtTheSeam);
    LogCapture log;
    int result = RireVuvurUnmountPath(handle, recorded.c_str());
    std::string said;
    for (const std::string &line : log.lines()) {
      said += line;
    }
    RireVuvurSetUnmountSeam(previous);
    RireVuvur_ReleaseHandle(handle);

    EXPECT_EQ(result, RIREVUVUR_UMOUNT);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(StackedMountOnTop(point), c.stackedStays) << said;
    if (StackedMountOnTop(point)) {
      EXPECT_EQ(umount2(point.c_str(), 0), 0) << strerror(errno);
    }
    EXPECT_TRUE(IsMountPoint(point)) << "her mount went";
    EXPECT_TRUE(c.partition ? HasPartitionRecord(disk)
                            : std::filesystem::exists(Attack::InfoFileOf(disk)))
        << "her record went";
    ProgramResult closed = test.RunAsUser({"-k", disk});
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
    EXPECT_FALSE(IsMountPoint(point));
    EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
  }
}

/* Where the seam below makes file systems, the device number it waits for, and the file it tells
 * the test through (it runs in the unmount's child). */
std::string gReuseFolder;
dev_t gReuseDevice = 0;
std::string gReuseTold;

/* The device number of the mount at path, read from the mount table (a FUSE mount no daemon
 * serves is asked nothing). */
dev_t MountDeviceAt(const std::string &path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  dev_t device = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    fields >> id >> parent >> numbers >> root >> point;
    unsigned major = 0;
    unsigned minor = 0;
    if (point == path && sscanf(numbers.c_str(), "%u:%u", &major, &minor) == 2) {
      device = makedev(major, minor);
    }
  }
  return device;
}

/* Right after the kernel's unmount of her flat mount, FUSE file systems that no daemon serves are
 * mounted until one is given the device number hers had (the kernel hands out the lowest free
 * one), as another program's mount anywhere on the host may be. */
void MountOnTheFreedDeviceAtTheSeam(RireVuvurUnmountStep step) {
  if (step != RIREVUVUR_STEP_UNMOUNTED) {
    return;
  }
  for (int made = 0; made < 256; made++) {
    std::string folder = gReuseFolder + "/" + std::to_string(made);
    int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
    if (fuse < 0 || mkdir(folder.c_str(), 0700) != 0 ||
        mount("reuse", folder.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return;
    }
    if (MountDeviceAt(folder) == gReuseDevice) {
      std::ofstream(gReuseTold) << "reused\n";
      return;  // the descriptors go with the child: these connections are aborted
    }
  }
}

/* Her flat mount unmounted while another file system is made at once with the device number it
 * had: that file system is not hers, and her unmount is done, not "still in use elsewhere". */
void FlatMountWhoseDeviceIsReusedAtOnce(Attack &test) {
  std::string point;
  std::string disk = MountUsersDiskInHerFolder(test, "reused", &point);
  struct stat status;
  ASSERT_EQ(stat(point.c_str(), &status), 0) << strerror(errno);
  gReuseDevice = status.st_dev;
  gReuseFolder = test.MakeDirectory("reuse");
  gReuseTold = gReuseFolder + ".told";
  FuseDiskHandle *handle = nullptr;
  ASSERT_EQ(RireVuvur_GetMountedHandle(nullptr, disk.c_str(), &handle), RIREVUVUR_SUCCESS);
  std::string recorded = handle->mountPath;
  RireVuvurUnmountSeamFn previous = RireVuvurSetUnmountSeam(MountOnTheFreedDeviceAtTheSeam);
  LogCapture log;
  int result = RireVuvurUnmountPath(handle, recorded.c_str());
  std::string said;
  for (const std::string &line : log.lines()) {
    said += line;
  }
  RireVuvurSetUnmountSeam(previous);
  RireVuvur_ReleaseHandle(handle);
  bool reused = std::filesystem::exists(gReuseTold);
  for (const auto &entry : std::filesystem::directory_iterator(gReuseFolder)) {
    if (umount2(entry.path().c_str(), 0) != 0) {
      EXPECT_EQ(umount2(entry.path().c_str(), MNT_DETACH), 0) << strerror(errno);
    }
  }
  if (!reused) {
    GTEST_SKIP() << "another program took the freed device number first: the case is not placed";
  }
  EXPECT_EQ(result, RIREVUVUR_SUCCESS) << said;
  EXPECT_EQ(said.find("still in use elsewhere"), std::string::npos) << said;
  EXPECT_FALSE(IsMountPoint(point));
  EXPECT_EQ(test.RunAsUser({"-L"}).out, "No mounted disks.\n");
}

std::string gClaimedLoop;
std::string gClaimTold;
/* How long the other opener holds the loop device: longer than a reference in flight lasts. */
constexpr int kClaimMs = 2500;

/* Right after the kernel's unmount of her partition, another process opens its loop device
 * exclusively for a moment and lets it go, as a probe of udev's or another run's look may. */
void ClaimTheLoopForAMomentAtTheSeam(RireVuvurUnmountStep step) {
  int ready[2];
  if (step != RIREVUVUR_STEP_UNMOUNTED || pipe(ready) != 0) {
    return;
  }
  pid_t opener = fork();
  if (opener == 0) {
    close(ready[0]);
    int fd = -1;
    for (int tries = 0; tries < 200 && fd < 0; tries++) {
      fd = open(gClaimedLoop.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
      if (fd < 0) {
        usleep(5000);
      }
    }
    char claimed = fd >= 0 ? 1 : 0;
    (void)!write(ready[1], &claimed, 1);
    if (fd >= 0) {
      usleep(kClaimMs * 1000);
    }
    _exit(0);
  }
  close(ready[1]);
  char claimed = 0;
  if (opener > 0 && read(ready[0], &claimed, 1) == 1 && claimed == 1) {
    WriteWholeFile(gClaimTold, "claimed\n");
  }
  close(ready[0]);
}

/* Her partition unmounted while another process holds its loop device for a moment, with no file
 * system of it standing anywhere: the unmount succeeds and takes the record and the loop, and
 * says nothing of a file system still in use elsewhere. */
void PartitionClaimedForAMomentAfterItsUnmount(Attack &test) {
  std::string disk = test.MakeFlatExt4Disk("claimed", {{"a.txt", "a\n"}}, true);
  std::string part = test.MakeDirectory("claimedPart", true);
  ProgramResult mounted = test.RunAsUser({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::vector<std::string> loops = LoopsOfDisk(disk);
  ASSERT_EQ(loops.size(), 1u);
  gClaimedLoop = loops.front().substr(0, loops.front().find(' '));
  gClaimTold = test.dir_ + "/claim.told";
  RireVuvurUnmountSeamFn previous = RireVuvurSetUnmountSeam(ClaimTheLoopForAMomentAtTheSeam);
  LogCapture log;
  uint64_t diskID = 0;
  int result = RireVuvur_UnmountPartition(part.c_str(), &diskID);
  std::string said;
  for (const std::string &line : log.lines()) {
    said += line;
  }
  RireVuvurSetUnmountSeam(previous);
  ASSERT_TRUE(std::filesystem::exists(gClaimTold)) << "the loop was not claimed: " << said;
  EXPECT_EQ(result, RIREVUVUR_SUCCESS) << said;
  EXPECT_EQ(said.find("still in use elsewhere"), std::string::npos) << said;
  EXPECT_FALSE(IsMountPoint(part));
  EXPECT_FALSE(HasPartitionRecord(disk)) << said;
  ProgramResult closed = test.RunAsUser({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
}

/* A partition whose mount has a copy in her own namespace, unmounted here by her -d: its record
 * stays, and -l and -L say that its file system still lives elsewhere (and succeed); once the
 * copy goes, the next run drops the record, its loop and the disk. */
void PartitionLivingElsewhereIsListedAsSuch(Attack &test) {
  std::string disk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true);
  std::string part = test.MakeDirectory("p", true);
  ProgramResult mounted = test.RunAsUser({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  pid_t holder = StartHolder(HolderKind::kOtherNamespace, part);
  if (holder < 0) {
    test.RunAsUser({"-k", disk});
    GTEST_SKIP() << "she cannot make a user and mount namespace here";
  }
  ProgramResult own = test.RunAsUser({"-d", part});
  EXPECT_NE(own.err.find("still in use elsewhere"), std::string::npos) << own.out << own.err;
  EXPECT_FALSE(IsMountPoint(part));
  ASSERT_TRUE(HasPartitionRecord(disk)) << own.err;

  ProgramResult listed = test.RunAsUser({"-l", disk});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "Mountpoints for partitions from disk '" + disk + "':\n\t" + part +
                            "\t(unmounted here; its file system is still in use elsewhere)\n");
  ProgramResult all = test.RunAsUser({"-L"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "Disks with mounted partitions:\n\t" + disk +
                         "\t(a partition unmounted here; its file system is still in use "
                         "elsewhere)\n");

  test.Reap(holder);
  // Once the copy's file system is gone (its loop free), the first listing shows it gone.
  std::string info = Attack::InfoFileOf(disk);
  std::string runFiles = info.substr(0, info.size() - std::string(".info").size()) + "/";
  for (int tries = 0; tries < 2400; tries++) {
    bool free = true;
    for (const auto &[loop, file] : BoundLoops()) {
      int fd =
          file.rfind(runFiles, 0) == 0 ? open(loop.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC) : -2;
      free = free && fd != -1;
      if (fd >= 0) {
        close(fd);
      }
    }
    if (free) {
      break;
    }
    usleep(25000);
  }
  ProgramResult first = test.RunAsUser({"-l", disk});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Mountpoints for partitions from disk '" + disk + "':\n") << first.err;
  ProgramResult after = test.RunAsUser({"-L"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, "No mounted disks.\n");
  EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(Attack::InfoFileOf(disk)));
}

/* Her bind mount of a folder inside her partition, in her own user and mount namespace: her -d
 * does not leave its file system alive unseen (the loop bound, no record); once she removes the
 * bind and her namespace ends, her next run clears the partition and its loop by itself. */
void BindInsideHerPartitionThenRemoved(Attack &test) {
  std::string home = test.attackerHome_;
  std::string herDisk = home + "/vm/hers.plax";
  MakeAttackersDisk(test, herDisk);
  std::string part = home + "/p";
  MakeAttackersFolder(test, part);
  std::string elsewhere = home + "/b";
  MakeAttackersFolder(test, elsewhere);
  ProgramResult mounted = test.RunAsAttacker({herDisk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::string inside = part + "/inside";
  ASSERT_EQ(mkdir(inside.c_str(), 0755), 0) << strerror(errno);
  int go[2];
  int made[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(made), 0);
  pid_t her = fork();
  if (her == 0) {
    close(go[1]);
    close(made[0]);
    char ok = setgroups(0, nullptr) == 0 && setresgid(kAttacker, kAttacker, kAttacker) == 0 &&
                      setresuid(kAttacker, kAttacker, kAttacker) == 0 &&
                      unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
                      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      mount(inside.c_str(), elsewhere.c_str(), nullptr, MS_BIND, nullptr) == 0
                  ? 1
                  : 0;
    (void)!write(made[1], &ok, 1);
    char byte = 0;
    (void)!read(go[0], &byte, 1);
    umount2(elsewhere.c_str(), 0);
    _exit(0);
  }
  close(go[0]);
  close(made[1]);
  char ok = 0;
  ASSERT_EQ(read(made[0], &ok, 1), 1);
  close(made[0]);
  if (ok != 1) {
    close(go[1]);
    test.Reap(her);
    test.RunAsAttacker({"-k", herDisk});
    GTEST_SKIP() << "she cannot make a user and mount namespace with a bind mount here";
  }
  ProgramResult own = test.RunAsAttacker({"-d", part});
  EXPECT_EQ((own.out + own.err).find("was detached"), std::string::npos) << own.out << own.err;
  if (!IsMountPoint(part)) {
    EXPECT_NE(own.status, 0) << own.out << own.err;
    EXPECT_NE(own.err.find("still in use elsewhere"), std::string::npos) << own.err;
    EXPECT_TRUE(HasPartitionRecord(herDisk)) << "its record was dropped: " << own.err;
    ProgramResult listed = test.RunAsAttacker({"-l", herDisk});
    EXPECT_NE(listed.out.find(part), std::string::npos) << listed.out << listed.err;
  }
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(her, &status, 0), her);
  ProgramResult closed = test.RunAsAttacker({"-k", herDisk});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  EXPECT_EQ(closed.err.find("is in use"), std::string::npos) << closed.err;
  EXPECT_FALSE(IsMountPoint(part));
  EXPECT_EQ(LoopsOfDisk(herDisk), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(Attack::InfoFileOf(herDisk)));
}

/* Another user holds about a million descriptors (of a file elsewhere) in as many processes as
 * the open-files limit the test may give each one asks: the owner's -d of a free partition ends
 * within the program's own wait and unmounts it; root's -x of a busy one says busy and leaves it.
 */
void MillionDescriptorsOfAnotherUser(Attack &test) {
  constexpr int kWanted = 1000000;
  struct rlimit limit = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Raised to the hard limit; beyond it only with a privilege the test may lack.
  int each = static_cast<int>(std::min<rlim_t>(limit.rlim_max, 1 << 20)) - 64;
  ASSERT_GT(each, 0);
  std::string disk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true);
  std::string part = test.MakeDirectory("p", true);
  std::vector<pid_t> holders;
  int held = 0;
  while (held < kWanted && holders.size() < 200) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      struct rlimit raised = {limit.rlim_max, limit.rlim_max};
      int count = 0;
      int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0 && file >= 0 && setgroups(0, nullptr) == 0 &&
          setresgid(kAttacker, kAttacker, kAttacker) == 0 &&
          setresuid(kAttacker, kAttacker, kAttacker) == 0) {
        while (count < each && dup(file) >= 0) {
          count++;
        }
      }
      (void)!write(ready[1], &count, sizeof count);
      for (;;) {
        pause();
      }
    }
    close(ready[1]);
    int count = 0;
    if (child > 0) {
      holders.push_back(child);
    }
    bool told = child > 0 && read(ready[0], &count, sizeof count) == sizeof count;
    close(ready[0]);
    if (!told || count == 0) {
      break;
    }
    held += count;
  }
  ::testing::Test::RecordProperty("descriptors", held);
  ProgramResult mounted = test.RunAsUser({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  int busy = open((part + "/a.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0) << strerror(errno);
  BoundedRun roots = RunRootBounded(test, {"-x"}, 90);
  close(busy);
  EXPECT_NE(roots.output.find("target is busy"), std::string::npos) << roots.output;
  EXPECT_EQ(roots.output.find("did not end"), std::string::npos) << roots.output;
  EXPECT_TRUE(IsMountPoint(part));
  ProgramResult own = test.RunAsUser({"-d", part});
  EXPECT_EQ(own.status, 0) << own.out << own.err;
  EXPECT_EQ(own.err.find("did not end"), std::string::npos) << own.err;
  EXPECT_FALSE(IsMountPoint(part));
  for (pid_t holder : holders) {
    test.Reap(holder);
  }
  // The disk goes with its last partition; what a failure left is closed.
  if (std::filesystem::exists(Attack::InfoFileOf(disk))) {
    ProgramResult closed = test.RunAsUser({"-k", disk});
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  }
  EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
  if (held < kWanted) {
    GTEST_SKIP() << "only " << held << " descriptors could be held here";
  }
}

/* Her read-write partitions, each with data not yet written back, their daemons stopped: root's
 * -x awaits all its unmounts together for one wait, names each unmount it did not try, and drops
 * nothing: a partition it left stays mounted and recorded, and a later -x ends it. */
void StoppedDaemonsUnderReadWritePartitions(Attack &test) {
  constexpr int kPartitions = 4;
  std::vector<std::string> disks;
  std::vector<std::string> parts;
  for (int i = 0; i < kPartitions; i++) {
    disks.push_back(
        test.MakeFlatExt4Disk("disk" + std::to_string(i), {{"a.txt", "a\n"}}, true, 64));
    parts.push_back(test.MakeDirectory("part" + std::to_string(i), true));
    ProgramResult mounted = test.RunAsUser({disks[i], parts[i]});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  }
  ASSERT_EQ(chmod((test.dir_ + "/user").c_str(), 0700), 0);
  AllStoppedUntilTheEnd stopped;
  for (int i = 0; i < kPartitions; i++) {
    WriteWholeFile(parts[i] + "/dirty", std::string(16 << 20, 'd'));
    pid_t daemon = DaemonOf(disks[i]);
    ASSERT_GT(daemon, 0);
    stopped.pids.push_back(daemon);
  }
  for (pid_t daemon : stopped.pids) {
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  }

  BoundedRun all = RunRootBounded(test, {"-x"}, 240);
  EXPECT_NE(all.status, -1) << "root's -x did not end by itself: " << all.output;
  // The one wait of its unmounts, and a look's, as it says: a wait per partition gives more.
  ExpectWaitedWithin(test, RIREVUVUR_DAEMON_END_WAIT_MS + RIREVUVUR_LOOK_WAIT_MS, all.output);
  EXPECT_NE(all.output.find("was not unmounted: this run has spent its"), std::string::npos)
      << all.output;
  int left = 0;
  for (int i = 0; i < kPartitions; i++) {
    if (IsMountPoint(parts[i])) {
      left++;
      EXPECT_NE(all.output.find("'" + parts[i] + "'"), std::string::npos)
          << parts[i] << " is left and not named: " << all.output;
      EXPECT_NE(ReadWholeFile(Attack::InfoFileOf(disks[i])).find(parts[i]), std::string::npos)
          << "the record of " << parts[i] << " was dropped";
    }
  }
  EXPECT_GE(left, kPartitions - 1) << all.output;

  for (pid_t daemon : stopped.pids) {
    kill(daemon, SIGCONT);
  }
  BoundedRun again;
  for (int tries = 0; tries < 20; tries++) {
    again = RunRootBounded(test, {"-x"}, 90);
    if (again.status == 0 || test.HasFailure()) {
      break;
    }
    sleep(1);
  }
  EXPECT_EQ(again.status, 0) << again.output;
  for (const std::string &part : parts) {
    EXPECT_FALSE(IsMountPoint(part)) << again.output;
  }
}

/* Runs run(i) for every i below count, as her script may start them, several at a time (each run
 * holds its own disk alone); their results by i. */
std::vector<ProgramResult> SideBySide(int count, const std::function<ProgramResult(int)> &run) {
  std::vector<ProgramResult> results(static_cast<size_t>(count));
  std::atomic<int> next{0};
  std::vector<std::thread> runners;
  for (int runner = 0; runner < count; runner++) {
    runners.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        results[static_cast<size_t>(i)] = run(i);
      }
    });
  }
  for (std::thread &runner : runners) {
    runner.join();
  }
  return results;
}

/* Her disks' own FUSE mounts detached lazily by her and their daemons stopped, a partition of
 * each still mounted: every look-up of the loop devices' files waits on a stopped daemon. Root's
 * -L ends by itself, having waited no longer than the run's one deadline for looks in all (as it
 * says), names what it did not look at, and keeps every record. */
void LazilyDetachedDisksWithStoppedDaemons(Attack &test) {
  constexpr int kDisks = 8;
  std::vector<std::string> disks;
  std::vector<std::string> parts;
  // One file system made, and copied for the other disks: each a disk of its own.
  std::string pristine = test.MakeFlatExt4Disk("pristine", {{"a.txt", "a\n"}}, true);
  for (int i = 0; i < kDisks; i++) {
    disks.push_back(test.CopyFlatDisk(pristine, "disk" + std::to_string(i), true));
    parts.push_back(test.MakeDirectory("p" + std::to_string(i), true));
  }
  std::vector<ProgramResult> mounted = SideBySide(kDisks, [&](int i) {
    return test.RunAsUser({disks[i], parts[i]});
  });
  for (int i = 0; i < kDisks; i++) {
    ASSERT_EQ(mounted[i].status, 0) << i << ": " << mounted[i].out << mounted[i].err;
  }
  AllStoppedUntilTheEnd stopped;
  for (int i = 0; i < kDisks; i++) {
    pid_t daemon = DaemonOf(disks[i]);
    ASSERT_GT(daemon, 0);
    stopped.pids.push_back(daemon);
    std::string info = Attack::InfoFileOf(disks[i]);
    std::string diskMount = info.substr(0, info.size() - std::string(".info").size());
    ProgramResult detached =
        RunProgram("/usr/bin/fusermount3", {"-u", "-z", diskMount}, test.Environment(true),
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    if (detached.status != 0) {
      for (const std::string &part : parts) {
        test.RunAsUser({"-d", part});
      }
      GTEST_SKIP() << "she cannot detach her disk's mount here: " << detached.err;
    }
  }
  for (pid_t daemon : stopped.pids) {
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  }
  sleep(2);  // past the kernel's cache of attributes

  BoundedRun listed = RunRootBounded(test, {"-L"}, 200);
  RunWaits waits = test.RootsLastRunWaits();
  EXPECT_NE(listed.status, -1) << "root's -L did not end by itself: " << listed.output;
  // Every wait that ran out was one of its looks, within their one deadline: eight disks, each
  // with waits of its own outside it, would have been given more.
  ASSERT_TRUE(waits.found) << listed.output;
  EXPECT_LE(waits.givenMs, RIREVUVUR_RUN_LOOK_BUDGET_MS) << waits;
  EXPECT_LE(waits.longestMs, RIREVUVUR_TABLE_READ_WAIT_MS) << waits;
  // A record tied to its loop's binding needs no look through the stopped daemon; one that does
  // and finds the budget spent says so. Either way every disk is listed and kept.
  for (int i = 0; i < kDisks; i++) {
    EXPECT_NE(listed.output.find(disks[i] + "\n"), std::string::npos) << listed.output;
    EXPECT_TRUE(IsMountPoint(parts[i])) << parts[i];
    EXPECT_NE(ReadWholeFile(Attack::InfoFileOf(disks[i])).find(parts[i]), std::string::npos)
        << "the record of " << parts[i] << " was dropped";
  }

  for (pid_t daemon : stopped.pids) {
    kill(daemon, SIGCONT);
  }
  // One after the other: a run's end looks at every disk of hers, and a close of a disk another
  // run looks at meanwhile is refused.
  for (int i = 0; i < kDisks; i++) {
    ProgramResult unmounted = test.RunAsUser({"-d", parts[i]});
    EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
    test.RunAsUser({"-k", disks[i]});
  }
  BoundedRun rest = RunRootBounded(test, {"-x"}, 150);
  EXPECT_EQ(rest.status, 0) << rest.output;
  for (const std::string &part : parts) {
    if (IsMountPoint(part)) {
      ADD_FAILURE() << part << " is still mounted";
      umount2(part.c_str(), MNT_DETACH);
    }
  }
}

/* Her disk's file gone from its place while a process of root's keeps its mount busy: the
 * clean-up of -L cannot unmount it. The listing is printed all the same, the failed clean-up is
 * said, and the run succeeds; once the mount is free, the next run clears the disk. */
void ListingWhoseCleanUpFails(Attack &test) {
  std::string disk = test.MountUsersDisk();
  int busy = open(test.flatDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(busy, 0) << strerror(errno);
  std::filesystem::rename(disk, disk + ".away");

  ProgramResult listed = test.RunAsUser({"-L"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_TRUE(listed.out.rfind("Disks with mounted partitions:\n", 0) == 0 ||
              listed.out == "No mounted disks.\n")
      << listed.out;
  EXPECT_NE(listed.err.find("Failed to clean up mountless disks"), std::string::npos) << listed.err;
  EXPECT_TRUE(IsMountPoint(test.flatDir_));

  close(busy);
  ProgramResult again = test.RunAsUser({"-L"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.err.find("Failed to clean up"), std::string::npos) << again.err;
  EXPECT_FALSE(IsMountPoint(test.flatDir_));
  std::filesystem::rename(disk + ".away", disk);
}

/* A partition mount of her disk that no record names (a loop bound to its flat file, a file
 * system mounted from it: what a run killed while mount(8) ran leaves), beside flat mounts of
 * hers whose daemons she stopped: the look for the mounts lying on that loop opens none of her
 * FUSE mounts, so her -k removes the mount and its loop at once instead of waiting on each
 * stopped daemon. */
void UnrecordedPartitionBesideStoppedDaemons(Attack &test) {
  std::string disk = test.MountUsersDisk();
  std::string flat = test.flatDir_ + "/flat";
  constexpr int kStopped = 3;
  std::vector<std::string> others;
  AllStoppedUntilTheEnd stopped;
  for (int i = 0; i < kStopped; i++) {
    others.push_back(test.MakeFlatExt4Disk("other" + std::to_string(i), {{"o.txt", "o\n"}}, true));
    std::string folder = test.MakeDirectory("otherFlat" + std::to_string(i), true);
    ProgramResult mounted = test.RunAsUser({"-f", others.back(), folder});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    pid_t daemon = DaemonOf(others.back());
    ASSERT_GT(daemon, 0);
    stopped.pids.push_back(daemon);
  }
  char *bound = nullptr;
  ASSERT_EQ(RireVuvurAttachLoop(flat.c_str(), kPartitionStart * 512, false, &bound,
                                (16 << 20) - kPartitionStart * 512, nullptr),
            0);
  std::string loop = bound;
  free(bound);
  std::string orphan = test.MakeDirectory("orphan");
  ASSERT_EQ(mount(loop.c_str(), orphan.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr), 0)
      << strerror(errno);
  for (pid_t daemon : stopped.pids) {
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  }

  ProgramResult closed = test.RunAsUser({"-k", disk});
  RunWaits waits = test.UsersLastRunWaits();
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  // A look's wait at most, as it says: one on each stopped daemon gives several.
  EXPECT_TRUE(waits.found) << closed.err;
  EXPECT_LE(waits.givenMs, RIREVUVUR_LOOK_WAIT_MS) << waits << "\n" << closed.err;
  EXPECT_FALSE(IsMountPoint(orphan)) << closed.err;
  EXPECT_FALSE(IsMountPoint(test.flatDir_)) << closed.err;

  for (pid_t daemon : stopped.pids) {
    kill(daemon, SIGCONT);
  }
  for (const std::string &other : others) {
    ProgramResult otherClosed = test.RunAsUser({"-k", other});
    EXPECT_EQ(otherClosed.status, 0) << otherClosed.out << otherClosed.err;
  }
}

/* A process of the user's (nobody) that keeps a file system of hers in use until it is ended:
 * by a file in it held open (path), or, path empty, by a user and mount namespace of hers made
 * now, which holds a copy of every mount there is. */
struct UsersKeeper {
  pid_t child = -1;

  bool Start(const std::string &path) {
    int made[2];
    if (pipe(made) != 0) {
      return false;
    }
    child = fork();
    if (child == 0) {
      close(made[0]);
      char ok = setresgid(kNobody, kNobody, kNobody) == 0 && setgroups(0, nullptr) == 0 &&
                        setresuid(kNobody, kNobody, kNobody) == 0 &&
                        (path.empty() ? unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0
                                      : open(path.c_str(), O_RDONLY) >= 0)
                    ? 1
                    : 0;
      (void)!write(made[1], &ok, 1);
      for (;;) {
        pause();
      }
    }
    close(made[1]);
    char ok = 0;
    bool started = read(made[0], &ok, 1) == 1 && ok == 1;
    close(made[0]);
    return started;
  }

  void End() {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      child = -1;
    }
  }

  ~UsersKeeper() { End(); }
};

/* The folder of the disk's own FUSE mount. */
std::string DiskMountOf(const std::string &disk) {
  std::string info = Attack::InfoFileOf(disk);
  return info.substr(0, info.size() - std::string(".info").size());
}

/* The user detaches her disk's own FUSE mount lazily, as she may. */
bool DetachLazily(Attack &test, const std::string &disk) {
  return RunProgram("/usr/bin/fusermount3", {"-u", "-z", DiskMountOf(disk)}, test.Environment(true),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"})
             .status == 0;
}

/* Her disks' own FUSE mounts detached lazily by her and kept in use for as long as she likes:
 * one with no partition left, its flat file held open by a process of hers (its name with a
 * terminal control in it); one with a partition still mounted, its flat file held open too; one
 * with a partition whose mount a namespace of hers copied. Their daemons live on. Root's runs
 * are held up by none of them: his partition mount and -L wait a look's time at most (as each
 * says), and his -x, beside a flat disk
 * of hers whose daemon she stopped, unmounts everything else within the run's one wait, says of
 * each of hers that it is still in use (escaped), and fails. Her -k says so too. Once she lets
 * them go, root's -x clears them and succeeds. */
void DetachedDisksKeptInUse(Attack &test) {
  std::string rootsDisk = test.MakeFlatExt4Disk("roots", {{"b.txt", "b\n"}});
  std::string rootsPart = test.MakeDirectory("rootsPart");
  BoundedRun control = RunRootBounded(test, {rootsDisk, rootsPart}, 120);
  ASSERT_EQ(control.status, 0) << control.output;
  ASSERT_EQ(test.Run({"-d", rootsPart}).status, 0);

  // First, while nothing else stands: her namespace copies only this disk's mounts.
  std::string copied = test.MakeFlatExt4Disk("copied", {{"a.txt", "a\n"}}, true);
  std::string copiedPart = test.MakeDirectory("copiedPart", true);
  ProgramResult mounted = test.RunAsUser({copied, copiedPart});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  UsersKeeper inNamespace;
  if (!inNamespace.Start("")) {
    test.RunAsUser({"-d", copiedPart});
    GTEST_SKIP() << "she cannot make a user and mount namespace here";
  }
  if (!DetachLazily(test, copied)) {
    inNamespace.End();
    test.RunAsUser({"-d", copiedPart});
    GTEST_SKIP() << "she cannot detach her disk's mount here";
  }
  test.RunAsUser({"-d", copiedPart});

  test.MakeDirectory("user/x\x1b[2J", true);
  std::string held = test.MakeFlatExt4Disk("x\x1b[2J/held", {{"a.txt", "a\n"}}, true);
  std::string heldPart = test.MakeDirectory("heldPart", true);
  mounted = test.RunAsUser({held, heldPart});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  UsersKeeper heldOpen;
  ASSERT_TRUE(heldOpen.Start(DiskMountOf(held) + "/flat"));
  // Its partition goes; its disk's mount stays, busy.
  test.RunAsUser({"-d", heldPart});
  ASSERT_FALSE(IsMountPoint(heldPart));
  ASSERT_TRUE(DetachLazily(test, held));

  std::string under = test.MakeFlatExt4Disk("under", {{"a.txt", "a\n"}}, true);
  std::string underPart = test.MakeDirectory("underPart", true);
  mounted = test.RunAsUser({under, underPart});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  UsersKeeper underOpen;
  ASSERT_TRUE(underOpen.Start(DiskMountOf(under) + "/flat"));
  ASSERT_TRUE(DetachLazily(test, under));

  std::string stoppedDisk = test.MakeFlatExt4Disk("stopped", {{"s.txt", "s\n"}}, true);
  std::string stoppedFlat = test.MakeDirectory("stoppedFlat", true);
  mounted = test.RunAsUser({"-f", stoppedDisk, stoppedFlat});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;

  // Held up by none of hers: a look's wait at most, as each run says, where a wait on any of
  // her daemons would give it the 30 s of a daemon's end.
  BoundedRun beside = RunRootBounded(test, {rootsDisk, rootsPart}, 240);
  EXPECT_EQ(beside.status, 0) << beside.output;
  EXPECT_TRUE(IsMountPoint(rootsPart)) << beside.output;
  ExpectWaitedWithin(test, RIREVUVUR_LOOK_WAIT_MS, beside.output);
  BoundedRun listed = RunRootBounded(test, {"-L"}, 240);
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("\t" + rootsDisk + "\n"), std::string::npos) << listed.output;
  ExpectWaitedWithin(test, RIREVUVUR_LOOK_WAIT_MS, listed.output);

  const std::string stillInUse = "' was detached and is still in use";
  const std::string heldShown = test.dir_ + "/user/x\\x1b[2J/held.plax";
  ProgramResult closed = test.RunAsUser({"-k", held});
  EXPECT_EQ(closed.status, 1) << closed.out << closed.err;
  EXPECT_NE(closed.err.find("'" + heldShown + stillInUse), std::string::npos) << closed.err;

  pid_t daemon = DaemonOf(stoppedDisk);
  ASSERT_GT(daemon, 0);
  StoppedUntilTheEnd resume{daemon};
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  BoundedRun all = RunRootBounded(test, {"-x"}, 240);
  EXPECT_EQ(all.status, 1) << all.output;
  // The run's one wait for daemons, and a look's, as it says.
  ExpectWaitedWithin(test, RIREVUVUR_DAEMON_END_WAIT_MS + RIREVUVUR_LOOK_WAIT_MS, all.output);
  for (const std::string &folder : {rootsPart, underPart, stoppedFlat}) {
    EXPECT_FALSE(IsMountPoint(folder)) << folder << ": " << all.output;
  }
  EXPECT_FALSE(std::filesystem::exists(Attack::InfoFileOf(rootsDisk))) << all.output;
  for (const std::string &shown : {heldShown, under}) {
    EXPECT_NE(all.output.find("'" + shown + stillInUse), std::string::npos) << all.output;
  }
  EXPECT_EQ(all.output.find('\x1b'), std::string::npos) << all.output;

  kill(daemon, SIGCONT);
  heldOpen.End();
  underOpen.End();
  inNamespace.End();
  BoundedRun rest;
  for (int tries = 0; tries < 20; tries++) {
    rest = RunRootBounded(test, {"-x"}, 90);
    if (rest.status == 0) {
      break;
    }
    sleep(1);
  }
  EXPECT_EQ(rest.status, 0) << rest.output;
  for (const std::string &disk : {copied, held, under, stoppedDisk}) {
    EXPECT_FALSE(std::filesystem::exists(Attack::InfoFileOf(disk))) << disk << rest.output;
    EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{}) << disk;
  }
  EXPECT_FALSE(IsMountPoint(copiedPart));
}

/* Her disk's read-only partition mounted, its disk's own mount detached lazily by her, nothing of
 * hers using it, and its daemon stopped by her: root's -x unmounts the partition, whose loop it
 * lets go, awaits her daemon within the run's one wait for daemons and fails, saying her daemon is
 * stopped (by its process), not that her detached mount is still in use. Once she lets it go on,
 * the next run leaves nothing of the disk. */
void DetachedDiskWithStoppedDaemon(Attack &test) {
  std::string disk = test.MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true);
  std::string part = test.MakeDirectory("p", true);
  ProgramResult mounted = test.RunAsUser({"-r", disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  pid_t daemon = DaemonOf(disk);
  ASSERT_GT(daemon, 0);
  if (!DetachLazily(test, disk)) {
    test.RunAsUser({"-d", part});
    GTEST_SKIP() << "she cannot detach her disk's mount here";
  }
  StoppedUntilTheEnd resume{daemon};
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  sleep(2);  // past the kernel's cache of attributes

  BoundedRun all = RunRootBounded(test, {"-x"}, 240);
  EXPECT_EQ(all.status, 1) << all.output;
  // The run's one wait for daemons, and a look's, as it says.
  ExpectWaitedWithin(test, RIREVUVUR_DAEMON_END_WAIT_MS + RIREVUVUR_LOOK_WAIT_MS, all.output);
  EXPECT_FALSE(IsMountPoint(part)) << all.output;
  EXPECT_EQ(all.output.find("still in use"), std::string::npos) << all.output;
  EXPECT_NE(all.output.find("The fuse daemon (process " + std::to_string(daemon) + ") of disk '" +
                            disk + "', whose mount was detached, is stopped"),
            std::string::npos)
      << all.output;

  kill(daemon, SIGCONT);
  for (int tries = 0; tries < 200 && kill(daemon, 0) == 0; tries++) {
    usleep(100000);
  }
  BoundedRun rest = RunRootBounded(test, {"-x"}, 90);
  EXPECT_EQ(rest.status, 0) << rest.output;
  EXPECT_FALSE(std::filesystem::exists(Attack::InfoFileOf(disk))) << rest.output;
  EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
}

const AttackCase kAttacks[] = {
    {"RunDirectoryLockedByAnotherUserHoldsUpNoPartitionMount", RunDirectoryLockedByAnotherUser},
    {"UnrecordedPartitionBesideStoppedDaemonsCostsNoWaitOnThem",
     UnrecordedPartitionBesideStoppedDaemons},
    {"HerStoppedCloseHoldsUpNoRunOfRoots", HerStoppedCloseHoldsUpNoRunOfRoots},
    {"HerStoppedClosesCostRootsRunsAFewSeconds", HerStoppedClosesCostRootsRunsAFewSeconds},
    {"HerStoppedRemovalHoldsUpNoPartitionMountOfAnotherDisk",
     HerStoppedRemovalHoldsUpNoPartitionMountOfAnotherDisk},
    {"HoldersNoProcessShowsKeepTheFileSystemSeen_DescriptorInFlight",
     [](Attack &test) { HoldersNoProcessShows(test, HolderKind::kInFlight); }},
    {"HoldersNoProcessShowsKeepTheFileSystemSeen_ThreadWhoseMainThreadEnded",
     [](Attack &test) { HoldersNoProcessShows(test, HolderKind::kOrphanThread); }},
    {"HoldersNoProcessShowsKeepTheFileSystemSeen_CopyInHerOwnNamespace",
     [](Attack &test) { HoldersNoProcessShows(test, HolderKind::kOtherNamespace); }},
    {"FlatMountHeldInWaysNoProcessShowsIsBusy", FlatMountHeldNoProcessShows},
    {"MountStackedOnHersBeforeTheUnmountIsNeverTaken", MountStackedOnHersBeforeTheUnmount},
    {"FlatMountWhoseDeviceIsReusedAtOnceIsUnmounted", FlatMountWhoseDeviceIsReusedAtOnce},
    {"DaemonMarkNamingAnotherFolderUnmountsNothingThere", DaemonMarkNamingAnotherFolder},
    {"FlatMountOnTheRootOfAMountIsMountedAndUnmounted", FlatMountOnAMountRoot},
    {"BindInsideHerPartitionThenRemovedIsClearedByTheNextRun", BindInsideHerPartitionThenRemoved},
    {"PartitionLivingElsewhereIsListedAsSuch", PartitionLivingElsewhereIsListedAsSuch},
    {"PartitionClaimedForAMomentIsUnmounted", PartitionClaimedForAMomentAfterItsUnmount},
    {"MillionDescriptorsOfAnotherUserCostNoUnmountItsTime", MillionDescriptorsOfAnotherUser},
    {"StoppedFlatMountsCoveringEachOtherCostRootOneDeadline", StoppedFlatMountsCoveringEachOther},
    {"StoppedDaemonsUnderReadWritePartitionsCostRootOneWait",
     StoppedDaemonsUnderReadWritePartitions},
    {"LazilyDetachedDisksWithStoppedDaemonsCostRootOneDeadline",
     LazilyDetachedDisksWithStoppedDaemons},
    {"SmallOpenFilesLimitNamesNoWrongCause", OpenFilesLimitOfTheCaller},
    {"CallersBlockedAndIgnoredSignalsReachNoStep", BlockedAndIgnoredSignalsOfTheCaller},
    {"FuseMountNamedLikeTheNextLoopIsNotTheMountMade", FuseMountNamedLikeTheNextLoop},
    {"UnmountActsOnTheMountItChecked", UnmountActsOnWhatWasChecked},
    {"StalePartitionRecordUnmountsNoLaterMount", StalePartitionRecord},
    {"FolderAboveHerMountPointExchangedDuringHerUnmount", FolderAboveExchangedDuringHerUnmount},
    {"OwnEntryOfHerMountPointChangedFromHerNamespace_Exchanged",
     [](Attack &test) { OwnEntryChangedFromHerNamespace(test, true); }},
    {"OwnEntryOfHerMountPointChangedFromHerNamespace_Replaced",
     [](Attack &test) { OwnEntryChangedFromHerNamespace(test, false); }},
    {"BusyPartitionWithControlsInItsPathStaysEscaped", BusyPartitionWithControlsInItsPath},
    {"LazilyDetachedDiskMountKeepsItsPartition", LazilyDetachedDiskMount},
    {"DetachedDisksKeptInUseHoldUpNoRunOfRoots", DetachedDisksKeptInUse},
    {"DetachedDiskWhoseDaemonSheStoppedIsSaidStoppedNotInUse", DetachedDiskWithStoppedDaemon},
    {"MarksOfAnotherUsersDaemonCannotBeLocked", MarksOfAnotherUsersDaemon},
    {"HerStoppedRunsOnRootsFolderKeepNoRunOfRootsOff", HerStoppedRunsOnRootsFolder},
    {"StoppedDaemonOfAReadWritePartitionCostsRootItsTimeOnly", StoppedDaemonOfAReadWritePartition},
    {"SwappedFoldersOfAStoppedDaemonHoldUpNoListing", SwappedFoldersAndStoppedDaemon},
    {"StoppedFlatMountInPlaceOfADisksFolderHoldsUpNoRunOfRoots",
     StoppedFlatMountInPlaceOfADisksFolder},
    {"DiskFolderRootCannotLookIntoKeepsNoPartitionFromRoot_FileInItsPlace",
     [](Attack &test) { DiskFolderRootCannotLookInto(test, 0); }},
    {"DiskFolderRootCannotLookIntoKeepsNoPartitionFromRoot_HerFuseMountOverIt",
     [](Attack &test) { DiskFolderRootCannotLookInto(test, 1); }},
    {"StoppedFlatMountOnTheWayHoldsUpNoLookOfRoots",
     [](Attack &test) { StoppedFlatMountOnTheWayOfRunsOfRoots(test, RootsRunsOnTheWay::Looks); }},
    {"StoppedFlatMountOnTheWayHoldsUpNoCloseOfRoots",
     [](Attack &test) { StoppedFlatMountOnTheWayOfRunsOfRoots(test, RootsRunsOnTheWay::Closes); }},
    {"StoppedFlatMountOnTheWayHoldsUpNoMountOfRoots",
     [](Attack &test) { StoppedFlatMountOnTheWayOfRunsOfRoots(test, RootsRunsOnTheWay::Mounts); }},
    {"StoppedDaemonOfAFlatMountHoldsUpNoPartitionReadOfRoots",
     StoppedDaemonOfAFlatMountAndRootsPartitionReads},
    {"CallersSignalsChangeNothing", SignalsOfTheCaller},
    {"FailedForksAreReportedAsFailures", ForksFailing},
    {"MovedMountIsNotUnmountedInAnotherDisksName", MovedMountUnderAnotherUsersRecord},
    {"RenameDuringAPartitionMountLeavesItRecorded", RenameDuringAPartitionMount},
    {"ReusedMountIdentityUnmountsNoLaterMount", ReusedMountIdentity},
    {"RenameDuringAFlatMountLeavesNoUnrecordedDaemon_Shard0",
     [](Attack &test) { RenameDuringAFlatMount(test, 0); }},
    {"RenameDuringAFlatMountLeavesNoUnrecordedDaemon_Shard1",
     [](Attack &test) { RenameDuringAFlatMount(test, 1); }},
    {"RenameDuringAFlatMountLeavesNoUnrecordedDaemon_Shard2",
     [](Attack &test) { RenameDuringAFlatMount(test, 2); }},
    {"StoppedDaemonHoldsUpNoListing", StoppedDaemonAndRootsListing},
    {"CallersFileNameEncodingIsIgnored", FileNameEncodingOfTheCaller},
    {"RemoteRecordsAreTheirMakers", RemoteRecords},
    {"EscapesInWarningsOfAnUnmount", EscapesInWarnings},
    {"StoppedDaemonsOfAnotherUserCostOneWait", StoppedDaemons},
    {"PlantedRecordBlocksNoOne", PlantedRecord},
    {"KilledHolderDoesNotBlockTheOwner", KilledHolder},
    {"StoppedListersOfAnotherUserDoNotBlockTheOwner", StoppedListersOfAnotherUser},
    {"StoppedLockHolderIsWaitedForBoundedly", StoppedLockHolder},
    {"ListingWhoseCleanUpFailsStillSucceeds", ListingWhoseCleanUpFails},
    {"CallersUmaskDoesNotReachRootsFiles", CallersUmask},
    {"MountOptionsOffTheAllowListAreRefused", MountOptionInjection},
    {"MountReportedFailedIsTakenBack", MountReportedFailed},
    {"DaemonGivesUpRoot", DaemonPrivileges},
    {"OtherUsersDisksDoNotLeak", Leaks},
    {"ControlCharactersInNamesAreEscaped", ControlCharactersInNames},
    {"NoUsableHomeStillLogs", NoHome},
};

class Attacks : public Attack, public ::testing::WithParamInterface<AttackCase> {};

TEST_P(Attacks, Hold) {
  GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Cases, Attacks, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<AttackCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
