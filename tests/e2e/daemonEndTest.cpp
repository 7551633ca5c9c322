/*
 * The end of a disk's daemon seen from the command line: an unmount returns only once the
 * daemon has closed the disk (clean mark written, lock released), so a copy or a new mount may
 * follow at once; and a daemon killed while writing leaves a disk that mounts again and holds
 * every write that fsync acknowledged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "diskCreateTestSupport.h"
#include "divuVov.h"
#include "e2eFixture.h"

namespace e2e {
namespace {

constexpr uint64_t kDiskBytes = 16ull << 20;
constexpr size_t kBlock = 64 * 1024;
constexpr uint32_t kBlocks = kDiskBytes / kBlock;
/* The sparse header's byte that is 1 while the disk is open for writing. */
constexpr size_t kUncleanShutdownOffset = 72;

/* The bytes write number i puts in its block. */
std::string BlockBytes(uint32_t i) {
  std::string bytes(kBlock, '\0');
  uint64_t state = 0x9E3779B97F4A7C15ull * (i + 1);
  for (size_t at = 0; at < bytes.size(); at += 8) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    memcpy(&bytes[at], &state, 8);
  }
  return bytes;
}

/* Write i goes to its own block, never written again. */
uint64_t BlockOffset(uint32_t i) {
  return static_cast<uint64_t>((i * 37u) % kBlocks) * kBlock;
}

class DaemonEnd : public E2eTest {
 protected:
  /* An empty monolithic sparse disk made by the library's create; the user's, in a directory of
   * the user's (the disk library locks a disk beside it), when asUser is set. */
  std::string MakeSparseDisk(const std::string &name, bool asUser = false) const {
    std::string directory = asUser ? MakeDirectory("user", true) : dir_;
    std::string path = directory + "/" + name + ".plax";
    EXPECT_TRUE(DivuVov_Init());
    EXPECT_TRUE(DivuVov_IsSuccess(
        TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kDiskBytes / 512)));
    DivuVov_Exit();
    if (asUser) {
      GiveToUser({path});
    }
    return path;
  }

  /* Everything a closed disk shows: no lock of a holder beside it, the clean mark written, no
   * run file and no FUSE mount left. */
  void ExpectClosed(const std::string &disk, const std::string &directory) const {
    EXPECT_FALSE(std::filesystem::exists(disk + ".lck")) << "the disk is still locked";
    std::string header = ReadWholeFile(disk).substr(0, 512);
    ASSERT_EQ(header.size(), 512u);
    EXPECT_EQ(header[kUncleanShutdownOffset], 0) << "the disk is not marked clean";
    EXPECT_TRUE(RunFiles().empty());
    EXPECT_FALSE(IsMountPoint(directory));
  }

  /* Mounts the disk's flat file on directory; its daemon's process id, or -1. */
  pid_t MountFlat(const std::string &disk, const std::string &directory,
                  bool asUser = false) const {
    ProgramResult mounted = RunAs(asUser, {"-f", disk, directory});
    EXPECT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    return mounted.status == 0 ? DaemonPid() : -1;
  }

  /* The disk's daemon: it detached from the program, so this test, the subreaper, is its parent,
   * and it is the only child left once the program has ended. */
  static pid_t DaemonPid() {
    std::vector<pid_t> children = Children();
    return children.size() == 1 ? children[0] : -1;
  }

  void TearDown() override {
    // What a case that failed part-way still holds goes before the guard looks: its look, its
    // run (held by a hook), and what that run left (its mount, its record), which the program's
    // own clean-up takes down.
    LetGo();
    AwaitRunsEnd();
    if (HasFailure()) {
      // What the program logged tells which of its own waits ran out.
      std::error_code error;
      for (const auto &entry :
           std::filesystem::recursive_directory_iterator(dir_ + "/home", error)) {
        std::string name = entry.path().filename();
        if (name.rfind("rireVuvur", 0) == 0 && name.find(".log") != std::string::npos) {
          std::cerr << "The program's log, " << name << ":\n" << ReadWholeFile(entry.path());
        }
      }
    }
    if (HasFailure() && (!MountsUnder(dir_).empty() || !RunFiles().empty())) {
      RunAs(startAsUser_, {"-L"});
    }
    E2eTest::TearDown();
  }

  /* A flat start of the disk on directory, by the user when asUser is set, whose daemon answers
   * its start and then nothing more (late, as a loaded machine's daemon is) until the run kills
   * it; each hook of the tests' build named in alsoArmed is armed for it as well. Each is armed by
   * a file of root's that the run's variable names, removed once the run has ended. The run
   * writes its status and all it said to "said" in the test's directory; its runner is runner_,
   * awaited by AwaitRunsEnd. */
  void StartWithLateDaemon(const std::string &disk, const std::string &directory, bool asUser,
                           const std::vector<std::string> &alsoArmed = {}) {
    std::string hooks = "/run/ostrel-test-hooks";
    std::string token = "late-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
    mkdir(hooks.c_str(), 0755);
    hook_ = hooks + "/" + token;
    WriteWholeFile(hook_, "armed");
    startAsUser_ = asUser;
    std::vector<std::string> environment = Environment(asUser);
    environment.push_back("RIREVUVUR_TEST_DAEMON_STOPS=" + token);
    for (const std::string &variable : alsoArmed) {
      environment.push_back(variable + "=" + token);
    }
    std::vector<std::string> prefix;
    if (asUser) {
      prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    runner_ = fork();
    if (runner_ == 0) {
      ProgramResult result = RunProgram(asUser ? setUidProgram_ : RIREVUVUR_PROGRAM,
                                        {"-f", disk, directory}, environment, prefix);
      WriteWholeFile(dir_ + "/said",
                     std::to_string(result.status) + "\n" + result.out + result.err);
      _exit(0);
    }
    ASSERT_GT(runner_, 0) << strerror(errno);
  }

  /* The process of the run, or (child) a child of it, held up by a hook of the tests' build: it
   * stays stopped until it is continued. -1 once the run has ended without one. */
  pid_t AwaitHeld(bool child) const {
    int end = static_cast<int>(syscall(SYS_pidfd_open, runner_, 0));
    pid_t held = -1;
    for (struct pollfd over = {end, POLLIN, 0}; end >= 0 && held < 0;) {
      std::vector<pid_t> programs = Children(runner_);
      for (pid_t program : programs.size() == 1 ? programs : std::vector<pid_t>()) {
        for (pid_t process : child ? Children(program) : programs) {
          held = ProcessStopped(process) ? process : held;
        }
      }
      if (held < 0 && poll(&over, 1, 10) != 0) {
        break;  // the run has ended (or cannot be watched)
      }
    }
    if (end >= 0) {
      close(end);
    }
    return held;
  }

  /* A flat start of the disk on directory by the user, given up on its late daemon, with her look
   * keeping its mount in use: the run's process that tries to take the mount down once the daemon
   * has ended, held after its first try (-1, with the failure added, when it was not seen); *run,
   * the run's own process. */
  pid_t GivenUpStartHeldAtItsFirstTakeDown(const std::string &disk, const std::string &directory,
                                           pid_t *run = nullptr) {
    StartWithLateDaemon(disk, directory, true,
                        {"RIREVUVUR_TEST_GIVING_UP_STOPS", "RIREVUVUR_TEST_TAKE_DOWN_STOPS"});
    pid_t started = AwaitHeld(false);
    if (run != nullptr) {
      *run = started;
    }
    if (started <= 0) {
      ADD_FAILURE() << "the run never gave its start up: " << Said();
      return -1;
    }
    if (!IsMountPoint(directory)) {
      ADD_FAILURE() << "the daemon's mount was never placed";
      return -1;
    }
    if (!Look(directory)) {
      ADD_FAILURE() << strerror(errno);
      return -1;
    }
    if (kill(started, SIGCONT) != 0) {
      ADD_FAILURE() << strerror(errno);
      return -1;
    }
    pid_t tries = AwaitHeld(true);
    if (tries <= 0) {
      ADD_FAILURE() << "no take-down was seen to find the mount in use once its daemon ended: "
                    << Said();
    }
    return tries;
  }

  /* Continues whatever a hook holds until the run has ended, and removes the hooks. */
  void AwaitRunsEnd() {
    while (runner_ > 0) {
      int status = 0;
      pid_t got = waitpid(runner_, &status, WNOHANG);
      if (got == runner_ || (got < 0 && errno != EINTR)) {
        runner_ = -1;
        break;
      }
      for (pid_t process : DescendantsOf(runner_)) {
        if (ProcessStopped(process)) {
          kill(process, SIGCONT);
        }
      }
      usleep(10 * 1000);
    }
    if (!hook_.empty()) {
      unlink(hook_.c_str());
      hook_.clear();
    }
  }

  /* What the run said, once it has ended: its status, then its output. */
  std::string Said() const { return ReadWholeFile(dir_ + "/said"); }

  /* Her look into the mount on directory: held (look_) until LetGo. */
  bool Look(const std::string &directory) {
    look_ = open(directory.c_str(), O_PATH | O_CLOEXEC);
    return look_ >= 0;
  }

  void LetGo() {
    if (look_ >= 0) {
      close(look_);
      look_ = -1;
    }
  }

  /* Whether process (a look into a mount whose daemon answers nothing) waits in its stat, before
   * it ends. */
  static bool AwaitWaitingInStat(pid_t process) {
    int end = static_cast<int>(syscall(SYS_pidfd_open, process, 0));
    for (struct pollfd over = {end, POLLIN, 0}; end >= 0;) {
      // The number of the call it sleeps in, or "running".
      long call = -1;
      std::istringstream(ReadWholeFile("/proc/" + std::to_string(process) + "/syscall")) >> call;
      bool waits = call == SYS_newfstatat || call == SYS_statx || call == SYS_stat;
      if (waits || poll(&over, 1, 10) != 0) {
        close(end);
        return waits;
      }
    }
    return false;
  }

  pid_t runner_ = -1;
  std::string hook_;
  bool startAsUser_ = false;
  int look_ = -1;
};

struct UnmountCase {
  const char *name;
  std::vector<std::string> (*arguments)(const std::string &disk, const std::string &directory);
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UnmountCase &unmount, std::ostream *out) {
  *out << unmount.name;
}

class DaemonEndOfUnmount : public DaemonEnd, public ::testing::WithParamInterface<UnmountCase> {};

TEST_P(DaemonEndOfUnmount, ReturnsOnlyOnceTheDiskIsClosed) {
  std::string disk = MakeSparseDisk("disk");
  std::string directory = MakeDirectory("flat");
  for (uint32_t round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ProgramResult mounted = Run({"-f", disk, directory});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    {
      int fd = open((directory + "/flat").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << strerror(errno);
      std::string bytes = BlockBytes(round);
      EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), BlockOffset(round)),
                static_cast<ssize_t>(bytes.size()));
      EXPECT_EQ(fsync(fd), 0);
      close(fd);
    }
    ProgramResult unmounted = Run(GetParam().arguments(disk, directory));
    ASSERT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
    ExpectClosed(disk, directory);
  }
}

const UnmountCase kUnmounts[] = {
    {"CloseDisk",
     [](const std::string &disk, const std::string &) {
       return std::vector<std::string>{"-k", disk};
     }},
    {"ForcedCloseDisk",
     [](const std::string &disk, const std::string &) {
       return std::vector<std::string>{"-K", disk};
     }},
    {"UnmountDirectory",
     [](const std::string &, const std::string &directory) {
       return std::vector<std::string>{"-d", directory};
     }},
    {"UnmountEverything",
     [](const std::string &, const std::string &) { return std::vector<std::string>{"-x"}; }},
};

INSTANTIATE_TEST_SUITE_P(Operations, DaemonEndOfUnmount, ::testing::ValuesIn(kUnmounts),
                         [](const ::testing::TestParamInfo<UnmountCase> &info) {
                           return std::string(info.param.name);
                         });

/* A writer in a child process: each write goes to a block of its own and is fsynced; its
 * number is told through the pipe once fsync acknowledged it. Ends at the first failure. */
[[noreturn]] void WriteUntilFailure(const std::string &flat, int acknowledged) {
  int fd = open(flat.c_str(), O_WRONLY | O_CLOEXEC);
  for (uint32_t i = 0; fd >= 0 && i < kBlocks; i++) {
    std::string bytes = BlockBytes(i);
    if (pwrite(fd, bytes.data(), bytes.size(), BlockOffset(i)) !=
            static_cast<ssize_t>(bytes.size()) ||
        fsync(fd) != 0 || write(acknowledged, &i, sizeof i) != sizeof i) {
      break;
    }
  }
  _exit(0);
}

class KilledDaemon : public DaemonEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledDaemon, LeavesADiskThatMountsAgainWithEveryWriteThatFsyncAcknowledged) {
  const bool asUser = GetParam();
  std::string disk = MakeSparseDisk("disk", asUser);
  std::string directory = MakeDirectory("flat", asUser);
  pid_t daemon = MountFlat(disk, directory, asUser);
  ASSERT_GT(daemon, 0);

  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(pipeFds[0]);
    WriteUntilFailure(directory + "/flat", pipeFds[1]);
  }
  close(pipeFds[1]);
  std::vector<uint32_t> acknowledged;
  uint32_t number = 0;
  while (read(pipeFds[0], &number, sizeof number) == sizeof number) {
    acknowledged.push_back(number);
    if (acknowledged.size() == 20) {
      // In the middle of the writes, as the out-of-memory killer would.
      ASSERT_EQ(kill(daemon, SIGKILL), 0);
    }
  }
  close(pipeFds[0]);
  ASSERT_TRUE(AwaitExit(writer, 20000));
  AwaitExit(daemon, 20000);
  ASSERT_GE(acknowledged.size(), 20u);
  ASSERT_LT(acknowledged.size(), kBlocks) << "the writer outlived its daemon";

  // The disk is left open: its mark unclean, its lock member that of a dead process.
  ProgramResult again = RunAs(asUser, {"-f", disk, directory});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  std::string flat = ReadWholeFile(directory + "/flat");
  ASSERT_EQ(flat.size(), kDiskBytes);
  for (uint32_t i : acknowledged) {
    EXPECT_TRUE(flat.compare(BlockOffset(i), kBlock, BlockBytes(i)) == 0)
        << "write " << i << " was acknowledged but is lost";
  }

  ProgramResult closed = RunAs(asUser, {"-k", disk});
  ASSERT_EQ(closed.status, 0) << closed.out << closed.err;
  ExpectClosed(disk, directory);
}

INSTANTIATE_TEST_SUITE_P(Callers, KilledDaemon, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "AsUser" : "AsRoot");
                         });

/* The daemon is a fork of the run and outlives it: a descriptor the caller left open to the run
 * (a lock it holds, the writing end of a pipe it reads to its end) is not the daemon's to keep. */
class CallersDescriptors : public DaemonEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(CallersDescriptors, NoneIsKeptByTheDaemon) {
  const bool asUser = GetParam();
  std::string disk = MakeSparseDisk("disk", asUser);
  std::string directory = MakeDirectory("flat", asUser);
  std::string lockPath = dir_ + "/caller.lock";
  // Left open across the run's exec, as a caller's own lock or pipe would be.
  int held = open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(held, 0) << strerror(errno);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[0], F_SETFD, FD_CLOEXEC), 0);
  pid_t daemon = MountFlat(disk, directory, asUser);
  close(held);
  close(ends[1]);
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(IsMountPoint(directory));

  int probe = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0) << strerror(errno);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "the daemon holds the caller's lock";
  close(probe);
  struct pollfd end = {ends[0], POLLIN, 0};
  EXPECT_EQ(poll(&end, 1, 0), 1) << "the daemon holds the caller's pipe open";
  close(ends[0]);
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/fd")) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    EXPECT_NE(target.string(), lockPath) << entry.path();
  }

  ProgramResult closed = RunAs(asUser, {"-k", disk});
  ASSERT_EQ(closed.status, 0) << closed.out << closed.err;
  ExpectClosed(disk, directory);
}

INSTANTIATE_TEST_SUITE_P(Callers, CallersDescriptors, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "AsUser" : "AsRoot");
                         });

/* Killed while idle, the daemon's leftovers are also cleared by an unmount or a listing. */
TEST_F(DaemonEnd, AKilledDaemonsLeftoversGoWithTheNextRun) {
  std::string disk = MakeSparseDisk("disk");
  std::string directory = MakeDirectory("flat");
  pid_t daemon = MountFlat(disk, directory);
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  AwaitExit(daemon, 20000);

  ProgramResult listed = Run({"-L"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_EQ(listed.out, "No mounted disks.\n");
  EXPECT_TRUE(RunFiles().empty());
  EXPECT_FALSE(IsMountPoint(directory));
}

/* A flat mount whose daemon answers its start and then nothing more (late, as a loaded machine's
 * daemon is): the run gives the start up. A look of another process's, waiting in the mount for
 * that daemon, keeps the mount in use while the daemon lives; once the run has ended the daemon
 * the look fails and the mount goes. The run says that nothing of its start stays only where
 * something does: here nothing stands after it, neither mount nor record. */
TEST_F(DaemonEnd, AStartGivenUpSaysItsMountStaysOnlyWhereItDoes) {
  std::string disk = MakeSparseDisk("disk");
  std::string directory = MakeDirectory("flat");
  StartWithLateDaemon(disk, directory, false, {"RIREVUVUR_TEST_GIVING_UP_STOPS"});
  // Held as it gives its start up, before it takes anything down: the daemon's mount stands.
  pid_t run = AwaitHeld(false);
  ASSERT_GT(run, 0) << "the run never gave its start up: " << Said();
  ASSERT_TRUE(IsMountPoint(directory)) << "the daemon's mount was never placed";
  // A look into the mount waits for the daemon, as the run's own did, before the run goes on.
  pid_t looker = fork();
  if (looker == 0) {
    struct stat status;
    _exit(stat((directory + "/flat").c_str(), &status) == 0 ? 0 : 1);
  }
  ASSERT_GT(looker, 0) << strerror(errno);
  ASSERT_TRUE(AwaitWaitingInStat(looker)) << "the look ended without waiting in the mount";
  ASSERT_EQ(kill(run, SIGCONT), 0);
  AwaitRunsEnd();
  std::string said = ReadWholeFile(dir_ + "/said");
  EXPECT_NE(atoi(said.c_str()), 0) << "a start with a late daemon succeeded: " << said;
  EXPECT_EQ(said.find("could not be taken down"), std::string::npos) << said;
  EXPECT_FALSE(IsMountPoint(directory)) << said;
  EXPECT_TRUE(AwaitExit(looker, 20000)) << "the look still waits in the mount";
  ProgramResult listed = Run({"-L"});
  EXPECT_EQ(listed.out, "No mounted disks.\n") << listed.err;
  EXPECT_TRUE(RunFiles().empty());
}

/* Her look keeps the mount of her start given up in use until its late daemon has ended, and the
 * run takes the mount down then, trying again while it is in use; she renames the folder above it
 * once the run's first try has found it in use, and lets go. The run follows the mount to where
 * the rename took it and takes it down there: nothing stands after it, and it says that nothing
 * stays. (Once the mount could not be held at its first place the run said that it stayed there,
 * and its own end then took it down and its record with it.) */
TEST_F(DaemonEnd, AStartGivenUpTakesItsMountDownWhereARenameTookIt) {
  std::string disk = MakeSparseDisk("disk", true);
  std::string parent = MakeDirectory("parent", true);
  std::string directory = MakeDirectory("parent/flat", true);
  std::string moved = dir_ + "/moved";
  // The take-down once the daemon has ended is held after its first try, which her look kept
  // from taking the mount down.
  pid_t tries = GivenUpStartHeldAtItsFirstTakeDown(disk, directory);
  ASSERT_GT(tries, 0);
  ASSERT_EQ(rename(parent.c_str(), moved.c_str()), 0) << strerror(errno);
  LetGo();
  ASSERT_EQ(kill(tries, SIGCONT), 0);
  AwaitRunsEnd();
  std::string said = ReadWholeFile(dir_ + "/said");
  EXPECT_NE(atoi(said.c_str()), 0) << "a start with a late daemon succeeded: " << said;
  EXPECT_EQ(said.find("could not be taken down"), std::string::npos) << said;
  EXPECT_FALSE(IsMountPoint(moved + "/flat")) << said;
  ProgramResult listed = RunAsUser({"-L"});
  EXPECT_EQ(listed.out, "No mounted disks.\n") << listed.err;
  EXPECT_TRUE(RunFiles().empty());
}

/* Her look keeps the mount of her start given up in use through every try of the run's to take it
 * down once its daemon has ended; then she lets go the moment the last try is over (before the
 * run's end, whose clean-up takes the mount down with its record), or holds on past the run's end;
 * and she interrupts the run (SIGINT) at its first try, or lets it be. The run says that the mount
 * stays, and its record with it, exactly where they still stand once it ends; an interrupted run
 * that leaves one standing does not say that it changed nothing. (It said so as its tries were
 * over, which was false by its end where she let go; interrupted, it said that it had changed
 * nothing beside the mount it said stays.) */
struct GivenUpCase {
  const char *name;
  bool letGo;       /* her look is let go as the last try is over */
  bool interrupted; /* the run gets SIGINT at the take-down's first try */
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const GivenUpCase &givenUp, std::ostream *out) {
  *out << givenUp.name;
}

class StartGivenUp : public DaemonEnd, public ::testing::WithParamInterface<GivenUpCase> {};

TEST_P(StartGivenUp, SaysItsMountStaysOnlyWhereItStandsAtTheRunsEnd) {
  const bool letGo = GetParam().letGo;
  std::string disk = MakeSparseDisk("disk", true);
  MakeDirectory("parent", true);
  std::string directory = MakeDirectory("parent/flat", true);
  // The process that tries the take-down once the daemon has ended, held after its first try.
  pid_t run = -1;
  pid_t tries = GivenUpStartHeldAtItsFirstTakeDown(disk, directory, &run);
  ASSERT_GT(tries, 0);
  if (GetParam().interrupted) {
    ASSERT_EQ(kill(run, SIGINT), 0) << "the run could not be interrupted";
  }
  ASSERT_EQ(kill(tries, SIGCONT), 0);
  // Held again once its last try is over.
  ASSERT_EQ(AwaitHeld(true), tries) << "the take-down was not held after its last try: " << Said();
  if (letGo) {
    LetGo();
  }
  ASSERT_EQ(kill(tries, SIGCONT), 0);
  AwaitRunsEnd();
  bool stands = IsMountPoint(directory);
  bool recorded = !RunFiles().empty();
  LetGo();
  std::string said = ReadWholeFile(dir_ + "/said");
  EXPECT_NE(atoi(said.c_str()), 0) << "a start with a late daemon succeeded: " << said;
  EXPECT_EQ(stands, !letGo) << said;
  EXPECT_EQ(said.find("could not be taken down") != std::string::npos, stands) << said;
  EXPECT_EQ(recorded, stands) << said;
  if (GetParam().interrupted) {
    EXPECT_NE(said.find("Received signal 2.\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("Interrupted before anything was changed.") == std::string::npos, stands)
        << said;
  }
  // Let go at last, it goes with the next run.
  ProgramResult listed = RunAsUser({"-L"});
  EXPECT_EQ(listed.out, "No mounted disks.\n") << listed.err;
  EXPECT_FALSE(IsMountPoint(directory));
  EXPECT_TRUE(RunFiles().empty());
}

const GivenUpCase kGivenUps[] = {
    {"LetGoBeforeTheRunsEnd", true, false},
    {"HeldPastTheRunsEnd", false, false},
    {"InterruptedAndLetGoBeforeTheRunsEnd", true, true},
    {"InterruptedAndHeldPastTheRunsEnd", false, true},
};

INSTANTIATE_TEST_SUITE_P(Looks, StartGivenUp, ::testing::ValuesIn(kGivenUps),
                         [](const ::testing::TestParamInfo<GivenUpCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
