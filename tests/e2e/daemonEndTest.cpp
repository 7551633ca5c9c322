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
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <ostream>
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

  /* A flat start of the disk on directory, by the user when asUser is set, whose daemon answers
   * its start and then nothing more (late, as a loaded machine's daemon is) until the run kills
   * it: armed by a file of root's (*hook, to be removed once the run has ended) that the run's
   * variable names. The process of the run, which writes its status and all it said to "said" in
   * the test's directory, or -1. */
  pid_t StartWithLateDaemon(const std::string &disk, const std::string &directory, bool asUser,
                            std::string *hook) const {
    std::string hooks = "/run/ostrel-test-hooks";
    std::string token = "late-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
    mkdir(hooks.c_str(), 0755);
    *hook = hooks + "/" + token;
    WriteWholeFile(*hook, "after-status");
    std::vector<std::string> environment = Environment(asUser);
    environment.push_back("RIREVUVUR_TEST_DAEMON_STOPS=" + token);
    std::vector<std::string> prefix;
    if (asUser) {
      prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    pid_t runner = fork();
    if (runner == 0) {
      ProgramResult result = RunProgram(asUser ? setUidProgram_ : RIREVUVUR_PROGRAM,
                                        {"-f", disk, directory}, environment, prefix);
      WriteWholeFile(dir_ + "/said",
                     std::to_string(result.status) + "\n" + result.out + result.err);
      _exit(0);
    }
    return runner;
  }

  /* The daemon of the user's start run by runner: it has given up root for her ids, and it is
   * the only child of hers here; -1 when none is seen within 20 seconds. */
  static pid_t UsersDaemon(pid_t runner) {
    for (int waited = 0; waited < 20000; waited += 10) {
      for (pid_t child : Children()) {
        if (child != runner &&
            ReadWholeFile("/proc/" + std::to_string(child) + "/status").find("\nUid:\t65534\t") !=
                std::string::npos) {
          return child;
        }
      }
      usleep(10 * 1000);
    }
    return -1;
  }

  /* An open of the folder that watch watches (IN_OPEN), itself and not a name in it, before until
   * (a process descriptor) is readable: whether one came. */
  static bool AwaitOpen(int watch, int until) {
    for (;;) {
      struct pollfd ready[2] = {{watch, POLLIN, 0}, {until, POLLIN, 0}};
      if (poll(ready, 2, 120000) <= 0 || (ready[0].revents & POLLIN) == 0) {
        return false;
      }
      alignas(struct inotify_event) char events[4096];
      ssize_t got = read(watch, events, sizeof events);
      for (ssize_t at = 0; at < got;) {
        const auto *event = reinterpret_cast<const struct inotify_event *>(events + at);
        if ((event->mask & IN_OPEN) != 0 && event->len == 0) {
          return true;
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
  }

  /* The run's child at work now (a take-down's tries, once its daemon has ended): the child of
   * the program, itself the runner's own, that has not ended; -1 when there is none. */
  static pid_t RunsChildAtWork(pid_t runner) {
    std::vector<pid_t> programs = Children(runner);
    pid_t working = -1;
    for (pid_t child : programs.size() == 1 ? Children(programs[0]) : std::vector<pid_t>()) {
      std::string stat = ReadWholeFile("/proc/" + std::to_string(child) + "/stat");
      size_t close = stat.rfind(')');
      if (close != std::string::npos && stat.compare(close, 4, ") Z ") != 0) {
        working = child;
      }
    }
    return working;
  }

  /* Passes over the events of watch until the process of end (its descriptor) has ended: opens
   * made while it lived. */
  static void SkipOpensUntil(int watch, int end) {
    for (;;) {
      struct pollfd ready[2] = {{end, POLLIN, 0}, {watch, POLLIN, 0}};
      if (poll(ready, 2, 120000) <= 0 || (ready[0].revents & POLLIN) != 0) {
        return;
      }
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
    }
  }

  /* Whether the daemon's mount stands on directory within a minute. */
  static bool AwaitPlaced(const std::string &directory) {
    for (int waited = 0; waited < 60000; waited += 20) {
      if (IsMountPoint(directory)) {
        return true;
      }
      usleep(20 * 1000);
    }
    return false;
  }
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
  std::string hook;
  pid_t runner = StartWithLateDaemon(disk, directory, false, &hook);
  ASSERT_GE(runner, 0);
  // Once the daemon's mount stands, a look into it waits for the daemon, as the run's own does.
  bool placed = AwaitPlaced(directory);
  pid_t looker = placed ? fork() : -1;
  if (looker == 0) {
    struct stat status;
    _exit(stat((directory + "/flat").c_str(), &status) == 0 ? 0 : 1);
  }
  int runStatus = 0;
  while (waitpid(runner, &runStatus, 0) < 0 && errno == EINTR) {
  }
  unlink(hook.c_str());
  ASSERT_TRUE(placed) << "the daemon's mount was never placed";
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
 * as the run reaches it, and lets go. The run follows the mount to where the rename took it and
 * takes it down there: nothing stands after it, and it says that nothing stays. (Once the mount
 * could not be held at its first place the run said that it stayed there, and its own end then
 * took it down and its record with it.) */
TEST_F(DaemonEnd, AStartGivenUpTakesItsMountDownWhereARenameTookIt) {
  std::string disk = MakeSparseDisk("disk", true);
  std::string parent = MakeDirectory("parent", true);
  std::string directory = MakeDirectory("parent/flat", true);
  std::string moved = dir_ + "/moved";
  std::string hook;
  pid_t runner = StartWithLateDaemon(disk, directory, true, &hook);
  ASSERT_GE(runner, 0);
  bool placed = AwaitPlaced(directory);
  int look = placed ? open(directory.c_str(), O_PATH | O_CLOEXEC) : -1;
  // Each try of the run's reaches the mount from the folder above it, which it opens.
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  bool watched = watch >= 0 && inotify_add_watch(watch, parent.c_str(), IN_OPEN | IN_ONLYDIR) >= 0;
  pid_t daemon = placed ? UsersDaemon(runner) : -1;
  int daemonEnd = daemon > 0 ? static_cast<int>(syscall(SYS_pidfd_open, daemon, 0)) : -1;
  int runEnd = static_cast<int>(syscall(SYS_pidfd_open, runner, 0));
  bool renamed = false;
  if (watched && daemonEnd >= 0 && runEnd >= 0 && look >= 0) {
    // The opens while the daemon lives are the run's first try, before it awaits the daemon's end.
    SkipOpensUntil(watch, daemonEnd);
    // The first open after it is a try of the take-down once the daemon has ended; the mount is
    // in use then. The folder is renamed at once, and let go at the take-down's next try; one
    // that tries no more keeps it in use past the run's end.
    pid_t tries = AwaitOpen(watch, runEnd) ? RunsChildAtWork(runner) : -1;
    int triesEnd = tries > 0 ? static_cast<int>(syscall(SYS_pidfd_open, tries, 0)) : -1;
    if (triesEnd >= 0) {
      renamed = rename(parent.c_str(), moved.c_str()) == 0;
      if (AwaitOpen(watch, triesEnd)) {
        close(look);
        look = -1;
      }
      close(triesEnd);
    }
  }
  for (int fd : {watch, daemonEnd, runEnd}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  int runStatus = 0;
  while (waitpid(runner, &runStatus, 0) < 0 && errno == EINTR) {
  }
  if (look >= 0) {
    close(look);
  }
  unlink(hook.c_str());
  ASSERT_TRUE(placed) << "the daemon's mount was never placed";
  ASSERT_GT(daemon, 0) << "no daemon of the user's was found";
  ASSERT_TRUE(watched) << strerror(errno);
  ASSERT_TRUE(renamed) << "the run never opened the folder above its mount once its daemon ended";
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
  std::string parent = MakeDirectory("parent", true);
  std::string directory = MakeDirectory("parent/flat", true);
  std::string hook;
  pid_t runner = StartWithLateDaemon(disk, directory, true, &hook);
  ASSERT_GE(runner, 0);
  bool placed = AwaitPlaced(directory);
  int look = placed ? open(directory.c_str(), O_PATH | O_CLOEXEC) : -1;
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  bool watched = watch >= 0 && inotify_add_watch(watch, parent.c_str(), IN_OPEN | IN_ONLYDIR) >= 0;
  pid_t daemon = placed ? UsersDaemon(runner) : -1;
  int daemonEnd = daemon > 0 ? static_cast<int>(syscall(SYS_pidfd_open, daemon, 0)) : -1;
  int runEnd = static_cast<int>(syscall(SYS_pidfd_open, runner, 0));
  // The process that tries the take-down, found at its first try.
  pid_t tries = -1;
  if (watched && daemonEnd >= 0 && runEnd >= 0 && look >= 0) {
    SkipOpensUntil(watch, daemonEnd);
    tries = AwaitOpen(watch, runEnd) ? RunsChildAtWork(runner) : -1;
  }
  bool interrupted = false;
  if (tries > 0 && GetParam().interrupted) {
    std::vector<pid_t> programs = Children(runner);
    interrupted = programs.size() == 1 && kill(programs[0], SIGINT) == 0;
  }
  int triesEnd = tries > 0 ? static_cast<int>(syscall(SYS_pidfd_open, tries, 0)) : -1;
  if (triesEnd >= 0) {
    struct pollfd over = {triesEnd, POLLIN, 0};
    poll(&over, 1, 120000);
    close(triesEnd);
  }
  if (look >= 0 && letGo) {
    close(look);
  }
  for (int fd : {watch, daemonEnd, runEnd}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  int runStatus = 0;
  while (waitpid(runner, &runStatus, 0) < 0 && errno == EINTR) {
  }
  unlink(hook.c_str());
  bool stands = IsMountPoint(directory);
  bool recorded = !RunFiles().empty();
  if (look >= 0 && !letGo) {
    close(look);
  }
  ASSERT_TRUE(placed) << "the daemon's mount was never placed";
  ASSERT_GT(daemon, 0) << "no daemon of the user's was found";
  ASSERT_TRUE(watched) << strerror(errno);
  ASSERT_GT(tries, 0) << "no take-down was seen once the daemon had ended";
  ASSERT_EQ(interrupted, GetParam().interrupted) << "the run could not be interrupted";
  std::string said = ReadWholeFile(dir_ + "/said");
  EXPECT_NE(atoi(said.c_str()), 0) << "a start with a late daemon succeeded: " << said;
  EXPECT_EQ(stands, !letGo) << said;
  EXPECT_EQ(said.find("could not be taken down") != std::string::npos, stands) << said;
  EXPECT_EQ(recorded, stands) << said;
  if (interrupted) {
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
