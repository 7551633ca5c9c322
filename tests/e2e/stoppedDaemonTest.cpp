/*
 * A user's disk daemon that is stopped, traced or frozen holds up nothing of the host's beyond its
 * bound in all: with her partition mounted and written to and her daemon held (once, or again and
 * again a little under the bound), root's sync and an open of her loop device end, its watcher
 * says so in her log, what is left goes with her unmount and root's, and her disk mounts again. A
 * daemon only slow (a drive that takes long to make a write durable) is never cut off and loses
 * no write.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2eFixture.h"

namespace e2e {
namespace {

/* Her daemon's bound asked for by the cases that hold it once: the shortest. */
constexpr char kShortBound[] = "RIREVUVUR_DAEMON_ANSWER_WAIT_MS=1000";
/* The bound of the cases that hold it in cycles, or that wait on a slow drive for longer. */
constexpr char kCycledBound[] = "RIREVUVUR_DAEMON_ANSWER_WAIT_MS=15000";
/* The kill timer of each of root's commands: many times the bound and the kernel's checks. */
constexpr int kCommandKillSeconds = 180;

class StoppedDaemon : public E2eTest {
 protected:
  /* Her run of the set-uid program, her daemon's bound set short (or as bound sets it, nothing
   * for the default). */
  ProgramResult RunAsHer(const std::vector<std::string> &arguments,
                         const char *bound = kShortBound) const {
    std::vector<std::string> environment = Environment(true);
    if (bound != nullptr) {
      environment.push_back(bound);
    }
    return RunProgram(setUidProgram_, arguments, environment,
                      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }

  /* Her disk "hers" (an ext4 file system holding a.txt) with its partition mounted by her on her
   * folder "herPart", her daemon's bound as bound sets it: *disk, *part and *daemon. */
  void MountHerPartition(const char *bound, std::string *disk, std::string *part, pid_t *daemon) {
    *disk = MakeFlatExt4Disk("hers", {{"a.txt", "a\n"}}, true);
    *part = MakeDirectory("herPart", true);
    ProgramResult mounted = RunAsHer({*disk, *part}, bound);
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    *daemon = DaemonOf(*disk);
    ASSERT_GT(*daemon, 0);
  }

  /* Her log as her daemon writes it, opened through the daemon's own descriptor (the file may be
   * renamed or removed by her later runs meanwhile): -1 when it has none. */
  static int OpenDaemonLog(pid_t daemon) {
    std::string fds = "/proc/" + std::to_string(daemon) + "/fd";
    for (const auto &entry : std::filesystem::directory_iterator(fds)) {
      std::error_code error;
      std::string target = std::filesystem::read_symlink(entry.path(), error);
      if (!error && target.find("rireVuvur") != std::string::npos &&
          target.find(".log") != std::string::npos) {
        return open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      }
    }
    return -1;
  }

  /* A listing (-L) started as her (asHer) or as root, its output to be read on *output: the
   * run's pid, -1 when it could not be started. */
  pid_t StartListing(bool asHer, int *output) const {
    int ends[2];
    *output = -1;
    if (pipe2(ends, O_CLOEXEC) != 0) {
      return -1;
    }
    pid_t run = fork();
    if (run == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(ends[1], 1);
      dup2(null, 2);
      std::vector<std::string> all =
          asHer ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups",   setUidProgram_,  "-L"}
                : std::vector<std::string>{RIREVUVUR_PROGRAM, "-L"};
      std::vector<std::string> environment = Environment(asHer);
      ExecInChild(all, environment);
    }
    close(ends[1]);
    if (run < 0) {
      close(ends[0]);
      return -1;
    }
    *output = ends[0];
    return run;
  }

  /* All that is left to read on fd, which is then closed. */
  static std::string ReadToEnd(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno != EINTR) {
        break;
      }
      text.append(buffer, static_cast<size_t>(std::max<ssize_t>(got, 0)));
    }
    close(fd);
    return text;
  }

  static std::string ReadFrom(int fd) {
    std::string text;
    char buffer[65536];
    off_t at = 0;
    for (ssize_t got; (got = pread(fd, buffer, sizeof buffer, at)) > 0; at += got) {
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }

  /* How many writes her daemon has made (to her disk and to the kernel, each answer one): -1 when
   * it cannot be told. */
  static long long WritesOf(pid_t daemon) {
    std::string io = ReadWholeFile("/proc/" + std::to_string(daemon) + "/io");
    size_t at = io.find("syscw: ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
  }

  static std::string LoopDeviceOf(const std::string &disk) {
    std::string files = RunFilesOf(disk) + "/";
    for (const auto &[device, file] : BoundLoops()) {
      if (file.rfind(files, 0) == 0) {
        return device;
      }
    }
    return "";
  }
};

/* Her daemon's FUSE connection as the kernel's control file system shows it, found by her mount
 * (served, asked while her daemon answers) and read through a mount of that file system the case
 * alone holds, whatever her daemon does later. */
class HerConnection {
 public:
  explicit HerConnection(const std::string &served) {
    struct stat status;
    if (stat(served.c_str(), &status) != 0) {
      return;
    }
    // Its number is its file system's device number as the kernel counts it.
    name_ = std::to_string((static_cast<unsigned long>(major(status.st_dev)) << 20) |
                           minor(status.st_dev));
    int system = fsopen("fusectl", FSOPEN_CLOEXEC);
    if (system >= 0 && fsconfig(system, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
      controls_ = fsmount(system, FSMOUNT_CLOEXEC, 0);
    }
    if (system >= 0) {
      close(system);
    }
  }
  ~HerConnection() {
    if (controls_ >= 0) {
      close(controls_);
    }
  }
  HerConnection(const HerConnection &) = delete;
  HerConnection &operator=(const HerConnection &) = delete;

  /* The requests waiting on her daemon now; -1 when the count cannot be read (her connection
   * gone). */
  long Waiting() const {
    int fd = controls_ < 0 || name_.empty()
                 ? -1
                 : openat(controls_, (name_ + "/waiting").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return -1;
    }
    char count[32] = {};
    ssize_t got = read(fd, count, sizeof count - 1);
    close(fd);
    return got > 0 ? std::atol(count) : -1;
  }

 private:
  std::string name_;
  int controls_ = -1;
};

/* What she writes to fd once her daemon is held (megabytes of it), from a thread of its own: a
 * write may itself come to wait on her daemon (another's sync commits her file system's journal
 * meanwhile, and her file's next change waits for that commit to be written), and what was written
 * by then waits to be written back through her daemon too. */
class HeldWrites {
 public:
  HeldWrites(int fd, int megabytes)
      : writer_([this, fd, megabytes] {
          std::string bytes(1 << 20, 'h');
          bool all = true;
          for (int i = 0; all && i < megabytes; i++) {
            all = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
          }
          error_ = all ? 0 : errno;
          done_ = true;
        }) {}
  ~HeldWrites() { End(); }

  /* Awaits the end of the writes, or requests waiting on her connection, whichever comes first:
   * what waits for her daemon from then on is what the sync waits for. The kill timer of root's
   * commands bounds the wait. */
  void AwaitWrittenOrWaiting(const HerConnection &connection) const {
    for (int looked = 0; !done_ && connection.Waiting() <= 0 && looked < kCommandKillSeconds * 1000;
         looked++) {
      usleep(1000);
    }
  }

  /* Awaits the writer, once her daemon is let go or its connection is ended: what the writes
   * failed with (0: nothing). */
  int End() {
    if (writer_.joinable()) {
      writer_.join();
    }
    return error_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> error_{0};
  std::thread writer_;
};

/* A command of root's started with its own kill timer. End() is its exit status, or -1 when the
 * timer killed it or it had not ended 20 s past its timer (a process held in the kernel outlives
 * its kill): the case's stopped daemon (heldBy) is then let go on, which frees it, and it is
 * reaped. */
struct RootCommand {
  pid_t child = -1;
  pid_t heldBy = -1;

  RootCommand(const std::vector<std::string> &command, pid_t stoppedDaemon)
      : heldBy(stoppedDaemon) {
    std::vector<std::string> all = {"/usr/bin/timeout", "-s", "KILL",
                                    std::to_string(kCommandKillSeconds)};
    all.insert(all.end(), command.begin(), command.end());
    std::vector<char *> argv;
    for (std::string &argument : all) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      child = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  int End() {
    if (child < 0) {
      return -2;
    }
    int status = 0;
    bool ended = false;
    for (int waited = 0; !ended && waited < (kCommandKillSeconds + 20) * 10; waited++) {
      ended = waitpid(child, &status, WNOHANG) == child;
      if (!ended) {
        usleep(100 * 1000);
      }
    }
    if (!ended) {
      kill(heldBy, SIGCONT);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
    child = -1;
    // timeout(1) exits with 124 (or 128 + 9) when it had to kill the command.
    bool byItself =
        ended && WIFEXITED(status) && WEXITSTATUS(status) != 124 && WEXITSTATUS(status) != 137;
    return byItself ? WEXITSTATUS(status) : -1;
  }

  ~RootCommand() { End(); }

  /* Awaits the moment the command is seen not ended while requests wait on her connection: true
   * then, false when it ended first (nothing of it waited on her daemon). Its kill timer bounds
   * the wait. */
  bool SeenWaitingOn(const HerConnection &connection) const {
    for (int looked = 0; child >= 0 && looked < (kCommandKillSeconds + 20) * 1000; looked++) {
      // The count is read first: the command had not ended when it was read.
      bool waiting = connection.Waiting() > 0;
      if (ChildEnded(child)) {
        return false;
      }
      if (waiting) {
        return true;
      }
      usleep(1000);
    }
    return false;
  }
};

/* A daemon stopped by the case goes on when the case ends, however it ends. */
struct GoesOnAtTheEnd {
  pid_t pid;
  ~GoesOnAtTheEnd() { kill(pid, SIGCONT); }
};

/* Daemons stopped by the case go on when it ends, however it ends. */
struct AllGoOnAtTheEnd {
  std::vector<pid_t> pids;
  ~AllGoOnAtTheEnd() {
    for (pid_t pid : pids) {
      kill(pid, SIGCONT);
    }
  }
};

/* Her partition mounted and written to, her daemon stopped with more written after: root's sync,
 * seen waiting on her daemon, and an open of her loop device made meanwhile (a sync holds the
 * device while it writes its cache) end, neither killed by its timer; once her daemon goes on, her
 * unmount and root's leave nothing, and her disk mounts again with what it held before. */
TEST_F(StoppedDaemon, HoldsUpNeitherTheHostsSyncNorAnOpenOfHerLoopDevice) {
  std::string disk = MakeFlatExt4Disk("hers", {{"a.txt", "a\n"}}, true, 64);
  std::string part = MakeDirectory("herPart", true);
  ProgramResult mounted = RunAsHer({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::string loop = LoopDeviceOf(disk);
  ASSERT_FALSE(loop.empty());
  pid_t daemon = DaemonOf(disk);
  ASSERT_GT(daemon, 0);
  HerConnection connection(RunFilesOf(disk));
  ASSERT_GE(connection.Waiting(), 0) << "her daemon's connection cannot be seen";

  // Her file reaches her disk and its file system's journal.
  int fd = open((part + "/dirty").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string bytes(8 << 20, 'd');
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(fsync(fd), 0);
  close(fd);
  // Made and flushed now, written once her daemon is stopped: those writes make no name and read
  // nothing through it, and what they write waits for the sync to write it back through it.
  int late = open((part + "/late").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(late, 0) << strerror(errno);
  ASSERT_EQ(fsync(late), 0) << strerror(errno);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  GoesOnAtTheEnd resume{daemon};
  HeldWrites writes(late, 16);
  writes.AwaitWrittenOrWaiting(connection);
  RootCommand synced({"/usr/bin/sync"}, daemon);
  EXPECT_TRUE(synced.SeenWaitingOn(connection))
      << "root's sync ended before a request waited on her stopped daemon: it did not wait on "
         "her daemon, and the case shows nothing";
  RootCommand opened({"/usr/sbin/blockdev", "--getsize64", loop}, daemon);
  EXPECT_NE(opened.End(), -1) << "an open of her loop device waited for her stopped daemon";
  EXPECT_NE(synced.End(), -1) << "root's sync waited for her stopped daemon";

  kill(daemon, SIGCONT);
  writes.End();
  close(late);
  ProgramResult unmounted = RunAsHer({"-d", part});
  ProgramResult all = Run({"-x"});
  EXPECT_EQ(all.status, 0) << unmounted.out << unmounted.err << all.out << all.err;
  EXPECT_FALSE(IsMountPoint(part)) << unmounted.out << unmounted.err << all.out << all.err;
  EXPECT_TRUE(LoopsOfDisk(disk).empty());
  EXPECT_TRUE(AwaitGone(daemon, 30000));

  mounted = RunAsHer({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_EQ(ReadWholeFile(part + "/a.txt"), "a\n");
  // What was flushed before her daemon stopped is on her disk: the connection's end lost only
  // what was still to be written.
  EXPECT_TRUE(ReadWholeFile(part + "/dirty") == bytes) << "her flushed file did not read back";
  ProgramResult closed = RunAsHer({"-d", part});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
}

/*
 * The ways she holds her daemon, again and again, each used from one thread of the case: a stop
 * (SIGSTOP), a freeze of a cgroup it is put in (the unified hierarchy's cgroup.freeze), a tracer's
 * stop (the case traces it). Hold() and Release() return whether they did it.
 */
class DaemonHold {
 public:
  virtual ~DaemonHold() = default;
  virtual bool Hold() = 0;
  virtual bool Release() = 0;
};

class StopHold : public DaemonHold {
 public:
  explicit StopHold(pid_t daemon) : daemon_(daemon) {}
  ~StopHold() override { kill(daemon_, SIGCONT); }
  bool Hold() override { return kill(daemon_, SIGSTOP) == 0; }
  bool Release() override { return kill(daemon_, SIGCONT) == 0; }

 private:
  pid_t daemon_;
};

class FreezeHold : public DaemonHold {
 public:
  explicit FreezeHold(pid_t daemon) : daemon_(daemon) {
    std::ifstream table("/proc/self/mountinfo");
    std::string place;
    for (std::string line; std::getline(table, line) && place.empty();) {
      std::istringstream fields(line);
      std::vector<std::string> words;
      for (std::string word; fields >> word;) {
        words.push_back(word);
      }
      auto dash = std::find(words.begin(), words.end(), "-");
      if (dash != words.end() && dash + 1 != words.end() && *(dash + 1) == "cgroup2" &&
          words[3] == "/") {
        place = words[4];
      }
    }
    std::ifstream own("/proc/" + std::to_string(daemon) + "/cgroup");
    for (std::string line; std::getline(own, line);) {
      if (line.rfind("0::", 0) == 0) {
        before_ = place + line.substr(3);
      }
    }
    if (place.empty() || before_.empty()) {
      return;
    }
    folder_ = place + "/rvHeld" + std::to_string(daemon);
    if (mkdir(folder_.c_str(), 0755) != 0) {
      folder_.clear();
      return;
    }
    WriteWholeFile(folder_ + "/cgroup.procs", std::to_string(daemon));
  }
  ~FreezeHold() override {
    if (folder_.empty()) {
      return;
    }
    Release();
    WriteWholeFile(before_ + "/cgroup.procs", std::to_string(daemon_));
    rmdir(folder_.c_str());
  }
  bool Usable() const {
    return !folder_.empty() && std::filesystem::exists(folder_ + "/cgroup.freeze");
  }
  bool Hold() override { return Freeze("1"); }
  bool Release() override { return Freeze("0"); }

 private:
  bool Freeze(const char *value) {
    int fd = open((folder_ + "/cgroup.freeze").c_str(), O_WRONLY | O_CLOEXEC);
    bool done = fd >= 0 && write(fd, value, 1) == 1;
    if (fd >= 0) {
      close(fd);
    }
    return done;
  }
  pid_t daemon_;
  std::string before_;
  std::string folder_;
};

class TraceHold : public DaemonHold {
 public:
  explicit TraceHold(pid_t daemon) : daemon_(daemon) {
    traced_ = ptrace(PTRACE_SEIZE, daemon, nullptr, nullptr) == 0;
  }
  ~TraceHold() override {
    if (traced_ && (stopped_ || Hold())) {
      ptrace(PTRACE_DETACH, daemon_, nullptr, nullptr);
    }
  }
  bool Hold() override {
    if (!traced_ || ptrace(PTRACE_INTERRUPT, daemon_, nullptr, nullptr) != 0) {
      return false;
    }
    int status = 0;
    stopped_ = waitpid(daemon_, &status, __WALL) == daemon_ && WIFSTOPPED(status);
    return stopped_;
  }
  bool Release() override {
    stopped_ = !(traced_ && ptrace(PTRACE_CONT, daemon_, nullptr, nullptr) == 0);
    return !stopped_;
  }

 private:
  pid_t daemon_;
  bool traced_ = false;
  bool stopped_ = false;
};

enum class HoldKind { kStopped, kFrozen, kTraced };

class HeldInCycles : public StoppedDaemon, public ::testing::WithParamInterface<HoldKind> {};

/* Her daemon's bound in the cycles below (kCycledBound), the least length of each hold, and how
 * many holds root's sync may span: the one it starts in and those that add up to the bound after
 * it (the case allows one more, for the watcher's looks, which a loaded machine makes late). */
constexpr int kCycledBoundSeconds = 15;
constexpr int kHoldSeconds = 5;
constexpr int kHoldsTheBoundAllows = 1 + (kCycledBoundSeconds + kHoldSeconds - 1) / kHoldSeconds;
/* The holds after which the case lets her daemon go for good: many more than the bound allows, and
 * far fewer than what she writes takes at an answer or so a hold. */
constexpr int kHoldCap = 12;

/* Her partition mounted, her daemon held again and again, each hold at least kHoldSeconds (a third
 * of her bound) and each let-go lasting only until it has answered once: what she wrote meanwhile
 * would take dozens of holds to write back. Root's sync of her file system, seen waiting on her
 * daemon, ends within the holds her bound allows and one more, as her daemon's watcher ends its
 * connection, and her log says so. Once she lets it go, her unmount and root's leave nothing. The
 * sync is of her file system alone (sync -f): the host's sync waits on her daemon only through it,
 * and would wait on any daemon held beside the case too. */
TEST_P(HeldInCycles, RootsSyncEndsWithinTheBoundInAll) {
  std::string disk = MakeFlatExt4Disk("hers", {{"a.txt", "a\n"}}, true, 256);
  std::string part = MakeDirectory("herPart", true);
  ProgramResult mounted = RunAsHer({disk, part}, kCycledBound);
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  pid_t daemon = DaemonOf(disk);
  ASSERT_GT(daemon, 0);
  HerConnection connection(RunFilesOf(disk));
  ASSERT_GE(connection.Waiting(), 0) << "her daemon's connection cannot be seen";
  // Made and flushed while her daemon answers: what is written to it below makes no name and
  // reads nothing through her daemon, and all of it waits to be written back through it.
  int fd = open((part + "/dirty").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(fsync(fd), 0) << strerror(errno);
  int log = OpenDaemonLog(daemon);
  ASSERT_GE(log, 0) << "her daemon has no log";

  std::atomic<pid_t> syncing{-1};
  std::atomic<bool> givenUp{false};
  std::atomic<int> holds{0};
  std::atomic<bool> held{false};
  std::atomic<bool> over{false};
  std::atomic<bool> usable{true};
  auto synced = [&] {
    pid_t sync = syncing;
    return givenUp || (sync > 0 && ChildEnded(sync));
  };
  std::thread cycles([&] {
    std::unique_ptr<DaemonHold> hold;
    if (GetParam() == HoldKind::kFrozen) {
      auto freeze = std::make_unique<FreezeHold>(daemon);
      usable = freeze->Usable();
      hold = std::move(freeze);
    } else if (GetParam() == HoldKind::kTraced) {
      hold = std::make_unique<TraceHold>(daemon);
    } else {
      hold = std::make_unique<StopHold>(daemon);
    }
    if (usable && hold->Hold()) {
      holds = 1;
      held = true;
      // The first hold lasts until root's sync is under way: all she wrote is still to be written
      // back then.
      for (int tenth = 0; syncing < 0 && !givenUp && tenth < kHoldCap * kHoldSeconds * 10;
           tenth++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      while (holds < kHoldCap) {
        for (int tenth = 0; tenth < kHoldSeconds * 10 && !synced(); tenth++) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        long long before = WritesOf(daemon);
        if (synced() || !hold->Release()) {
          break;
        }
        // Let go on until it has answered once, or has nothing to answer.
        auto net = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (WritesOf(daemon) == before && connection.Waiting() > 0 &&
               std::chrono::steady_clock::now() < net) {
        }
        // Gone when it is not held again: its connection ended, it ended with it.
        if (synced() || !hold->Hold()) {
          break;
        }
        holds++;
      }
    }
    // Let go for good as the hold goes.
    over = true;
  });
  while (!held && !over) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!held) {
    cycles.join();
    close(fd);
    close(log);
    RunAsHer({"-d", part});
    if (!usable) {
      GTEST_SKIP() << "no cgroup of the unified hierarchy freezes here";
    }
    FAIL() << "her daemon could not be held";
  }
  // A few dozen of her daemon's answers at the least (each takes 1 MiB at most).
  HeldWrites writes(fd, 64);
  writes.AwaitWrittenOrWaiting(connection);
  RootCommand sync({"/usr/bin/sync", "--file-system", part}, daemon);
  syncing = sync.child;
  bool waitedOnHer = sync.SeenWaitingOn(connection);
  int ended = sync.End();
  givenUp = true;
  cycles.join();
  kill(daemon, SIGCONT);
  int writeError = writes.End();
  close(fd);
  EXPECT_TRUE(waitedOnHer) << "root's sync ended before a request waited on her held daemon: it "
                              "did not wait on her daemon, and the case shows nothing (her writes: "
                           << strerror(writeError) << ")";
  EXPECT_NE(ended, -1) << "root's sync waited for her held daemon past its kill timer";
  EXPECT_LE(holds, kHoldsTheBoundAllows + 1)
      << "root's sync went on through " << holds << " holds of her daemon, each of " << kHoldSeconds
      << " s at least: more than the " << kHoldsTheBoundAllows << " that its bound of "
      << kCycledBoundSeconds << " s in all allows, and one";
  std::string said = ReadFrom(log);
  close(log);
  std::string cut = "The daemon (process " + std::to_string(daemon) +
                    ") was stopped, traced or frozen while requests waited on it for ";
  size_t at = said.find(cut);
  long long heldSeconds = at == std::string::npos ? -1 : std::atoll(said.c_str() + at + cut.size());
  EXPECT_GE(heldSeconds, kCycledBoundSeconds)
      << "her log does not say her daemon's watcher ended its connection past the bound: " << said;

  ProgramResult unmounted = RunAsHer({"-d", part});
  ProgramResult all = Run({"-x"});
  EXPECT_EQ(all.status, 0) << unmounted.out << unmounted.err << all.out << all.err;
  EXPECT_FALSE(IsMountPoint(part)) << unmounted.out << unmounted.err << all.out << all.err;
  EXPECT_TRUE(LoopsOfDisk(disk).empty());
  EXPECT_TRUE(AwaitGone(daemon, 30000));
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldInCycles,
                         ::testing::Values(HoldKind::kStopped, HoldKind::kFrozen,
                                           HoldKind::kTraced),
                         [](const ::testing::TestParamInfo<HoldKind> &info) {
                           return info.param == HoldKind::kStopped  ? std::string("Stopped")
                                  : info.param == HoldKind::kFrozen ? std::string("Frozen")
                                                                    : std::string("Traced");
                         });

/* Her daemon put in a cgroup of hers whose CPU bandwidth she sets to the least the kernel takes
 * (1 ms each second: cgroup v1's cpu controller, or the unified one's cpu.max): it is never
 * stopped, traced or frozen, yet it answers next to nothing, as held as a stopped one. With her
 * partition written to, root's sync ends within the bound in all as when she stops it, and her
 * log says its watcher ended the connection (a sync that ends late by itself is no proof).
 * Not run: the watcher judges a daemon held only when stopped, traced or frozen, and a throttled
 * one runs. What the kernel counts of a throttle (cpu.stat) is the whole cgroup's, summed over the
 * processors, and the same for a daemon that is only slow beside her busy build in a capped slice:
 * a cut on it would end a slow daemon's connection and lose a read-write disk's dirty data. Run it
 * with --gtest_also_run_disabled_tests once a throttle can be told from slowness. */
TEST_F(StoppedDaemon, DISABLED_HerCgroupsLeastCpuHoldsUpNotTheHostsSync) {
  std::string disk = MakeFlatExt4Disk("throttled", {{"a.txt", "a\n"}}, true, 256);
  std::string part = MakeDirectory("throttledPart", true);
  ProgramResult mounted = RunAsHer({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  pid_t daemon = DaemonOf(disk);
  ASSERT_GT(daemon, 0);
  int log = OpenDaemonLog(daemon);
  ASSERT_GE(log, 0) << "her daemon has no log";

  // Her cgroup: under cgroup v1's cpu hierarchy where it is mounted, else the unified one.
  std::string folder;
  std::string before;
  bool unified = false;
  {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line) && folder.empty();) {
      std::istringstream fields(line);
      std::vector<std::string> words;
      for (std::string word; fields >> word;) {
        words.push_back(word);
      }
      auto dash = std::find(words.begin(), words.end(), "-");
      if (dash == words.end() || words.end() - dash < 4 || words[3] != "/") {
        continue;
      }
      std::string options = "," + *(dash + 3) + ",";
      if (*(dash + 1) == "cgroup" && options.find(",cpu,") != std::string::npos) {
        folder = words[4];
      } else if (*(dash + 1) == "cgroup2" &&
                 (" " + ReadWholeFile(words[4] + "/cgroup.subtree_control")).find(" cpu") !=
                     std::string::npos) {
        folder = words[4];
        unified = true;
      }
    }
  }
  if (folder.empty()) {
    RunAsHer({"-d", part});
    GTEST_SKIP() << "no cgroup hierarchy with the cpu controller here";
  }
  before = folder;
  folder += "/rvThrottled" + std::to_string(daemon);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << strerror(errno);
  WriteWholeFile(folder + "/cgroup.procs", std::to_string(daemon));
  if (unified) {
    WriteWholeFile(folder + "/cpu.max", "1000 1000000");
  } else {
    WriteWholeFile(folder + "/cpu.cfs_period_us", "1000000");
    WriteWholeFile(folder + "/cpu.cfs_quota_us", "1000");
  }
  auto unthrottle = [&] {
    WriteWholeFile(folder + (unified ? "/cpu.max" : "/cpu.cfs_quota_us"), unified ? "max" : "-1");
    WriteWholeFile(before + "/cgroup.procs", std::to_string(daemon));
    rmdir(folder.c_str());
  };

  int fd = open((part + "/dirty").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string bytes(1 << 20, 'd');
  for (int i = 0; i < 160; i++) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  close(fd);
  RootCommand synced({"/usr/bin/sync"}, daemon);
  // Its timer's kill reaches the sync only once its wait ends: the throttle goes first.
  int status = 0;
  bool ended = false;
  for (int waited = 0; !ended && waited < (kCommandKillSeconds + 20) * 10; waited++) {
    ended = waitpid(synced.child, &status, WNOHANG) == synced.child;
    if (!ended) {
      usleep(100 * 1000);
    }
  }
  unthrottle();
  if (!ended) {
    while (waitpid(synced.child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  synced.child = -1;
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) != 124 &&
              WEXITSTATUS(status) != 137)
      << "root's sync waited on her throttled daemon past its bound";
  // However long her throttled daemon took over it, it was held past the bound: its watcher
  // says the cut, as for a stop.
  std::string said = ReadFrom(log);
  close(log);
  EXPECT_NE(said.find("The daemon (process " + std::to_string(daemon) + ")"), std::string::npos)
      << said;

  ProgramResult unmounted = RunAsHer({"-d", part});
  ProgramResult all = Run({"-x"});
  EXPECT_EQ(all.status, 0) << unmounted.out << unmounted.err << all.out << all.err;
  EXPECT_FALSE(IsMountPoint(part)) << unmounted.out << unmounted.err << all.out << all.err;
  EXPECT_TRUE(LoopsOfDisk(disk).empty());
  EXPECT_TRUE(AwaitGone(daemon, 30000));
}

/* Her daemon stopped for 3 s at a time and let go on in between while a file is written, flushed
 * and her file system synced through it, its stops adding up to well under its bound (the
 * default). Nothing is lost: her unmount says nothing failed, and the file reads back whole after
 * the disk is mounted again. */
TEST_F(StoppedDaemon, StopsUnderTheBoundInAllLoseNoWrite) {
  std::string disk = MakeFlatExt4Disk("hers", {{"a.txt", "a\n"}}, true, 64);
  std::string part = MakeDirectory("herPart", true);
  ProgramResult mounted = RunAsHer({disk, part}, nullptr);
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  pid_t daemon = DaemonOf(disk);
  ASSERT_GT(daemon, 0);

  std::string bytes(8 << 20, '\0');
  for (size_t at = 0; at < bytes.size(); at++) {
    bytes[at] = static_cast<char>((at * 131 + at / 4096) & 0xFF);
  }
  std::atomic<bool> done{false};
  GoesOnAtTheEnd resume{daemon};
  std::thread slow([&] {
    // At most 5 stops, 15 s in all, a quarter of the bound.
    for (int stops = 0; !done && stops < 5; stops++) {
      kill(daemon, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::seconds(3));
      kill(daemon, SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  int fd = open((part + "/slow").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = fd >= 0;
  for (size_t at = 0; written && at < bytes.size(); at += 2 << 20) {
    written = write(fd, bytes.data() + at, 2 << 20) == 2 << 20 && fsync(fd) == 0;
  }
  // All of her file system written to her disk, its journal too: her own, not the host's.
  written = written && syncfs(fd) == 0;
  if (fd >= 0) {
    written = close(fd) == 0 && written;
  }
  done = true;
  slow.join();
  kill(daemon, SIGCONT);
  EXPECT_TRUE(written) << strerror(errno);

  ProgramResult closed = RunAsHer({"-d", part}, nullptr);
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  EXPECT_EQ(closed.err, "");
  mounted = RunAsHer({disk, part}, nullptr);
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_TRUE(ReadWholeFile(part + "/slow") == bytes) << "the file did not read back whole";
  closed = RunAsHer({"-d", part}, nullptr);
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
}

/*
 * A drive of the test's own under her disk's files: a FUSE file system passing through to a
 * folder, whose fsync takes kSlowFsyncMs while the case asks (as a USB stick or a slow share
 * behind a large cache makes a write durable). Her daemon answers a flush of her disk only once
 * the drive has: it waits on the drive, runs meanwhile, and is never cut off.
 */
constexpr int kSlowFsyncMs = 40000;

/* The whole of bytes written at (or read into it from) offset at of fd, as many calls as it takes:
 * whether all of it was. */
bool WriteAllAt(int fd, const std::string &bytes, off_t at) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t put =
        pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (put <= 0) {
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

bool ReadAllAt(int fd, std::string *bytes, off_t at) {
  for (size_t done = 0; done < bytes->size();) {
    ssize_t got =
        pread(fd, bytes->data() + done, bytes->size() - done, at + static_cast<off_t>(done));
    if (got <= 0) {
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

class SlowDrive {
 public:
  SlowDrive(const std::string &backing, const std::string &mountPoint, const std::string &dir)
      : mountPoint_(mountPoint), slow_(dir + "/drive.slow"), told_(dir + "/drive.told") {
    std::vector<std::string> arguments = {E2E_SLOW_DRIVE_FS, mountPoint, "-f", "-o",
                                          "allow_other,default_permissions"};
    std::vector<std::string> environment = {
        "SLOWDRIVE_BACKING=" + backing, "SLOWDRIVE_SLOW=" + slow_, "SLOWDRIVE_TOLD=" + told_,
        "SLOWDRIVE_FSYNC_MS=" + std::to_string(kSlowFsyncMs), "PATH=/usr/bin:/bin"};
    child_ = fork();
    if (child_ == 0) {
      ExecInChild(arguments, environment);
    }
    for (int look = 0; child_ > 0 && look < 1000 && !IsMountPoint(mountPoint); look++) {
      usleep(10 * 1000);
    }
  }
  ~SlowDrive() {
    unlink(slow_.c_str());
    if (umount2(mountPoint_.c_str(), 0) != 0) {
      umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    if (child_ > 0 && !AwaitExit(child_, 20000)) {
      kill(child_, SIGKILL);
      AwaitExit(child_, 20000);
    }
  }
  SlowDrive(const SlowDrive &) = delete;
  SlowDrive &operator=(const SlowDrive &) = delete;

  bool Mounted() const { return IsMountPoint(mountPoint_); }

  /* Makes the next fsync slow, and awaits its start: the fsyncs after it are quick again. */
  bool SlowNextFsync(const std::function<void()> &start) {
    WriteWholeFile(slow_, "");
    start();
    bool held = false;
    // A cap many times the fsync's own time, on an event of the drive's.
    for (int look = 0; look < 6000 && !held; look++) {
      held = ReadWholeFile(told_).find("fsync held\n") != std::string::npos;
      if (!held) {
        usleep(20 * 1000);
      }
    }
    unlink(slow_.c_str());
    return held;
  }

  /* Whether the slow fsync was answered. */
  bool SlowFsyncDone() const {
    return ReadWholeFile(told_).find("fsync done\n") != std::string::npos;
  }

  /* The drive's server. */
  pid_t Server() const { return child_; }

 private:
  std::string mountPoint_;
  std::string slow_;
  std::string told_;
  pid_t child_ = -1;
};

/* Her disk's extent on the slow drive, its bound short (15 s): a write to her flat file (-f) or to
 * a file of her ext4 partition, flushed while the drive takes 40 s over it. The flush ends well,
 * the mount still serves, and every written byte reads back after the disk is mounted again. */
TEST_F(StoppedDaemon, ASlowDriveCutsNoConnectionAndLosesNoWrite) {
  for (bool flat : {true, false}) {
    SCOPED_TRACE(flat ? "flat" : "partition");
    std::string name = flat ? "flatOnDrive" : "partOnDrive";
    std::string backing = MakeDirectory(name + "Files", true);
    // The disk's descriptor stays where it was made; its extent lies on the drive, beside.
    std::string disk = MakeFlatExt4Disk(name, {{"a.txt", "a\n"}}, true, 64);
    std::string extent = FlatExtent(disk).substr(FlatExtent(disk).rfind('/') + 1);
    std::filesystem::rename(FlatExtent(disk), backing + "/" + extent);
    std::string drive = MakeDirectory(name + "Drive", true);
    std::string descriptor = ReadWholeFile(disk);
    size_t named = descriptor.find("\"" + extent + "\"");
    ASSERT_NE(named, std::string::npos) << descriptor;
    descriptor.replace(named + 1, extent.size(), "../" + name + "Drive/" + extent);
    WriteWholeFile(disk, descriptor);
    GiveToUser({disk});
    ASSERT_EQ(std::filesystem::path(disk).parent_path(), std::filesystem::path(dir_ + "/user"));
    SlowDrive slow(backing, drive, dir_);
    ASSERT_TRUE(slow.Mounted());
    std::string folder = MakeDirectory(name + "Mount", true);
    std::vector<std::string> mount = {disk, folder};
    if (flat) {
      mount.insert(mount.begin(), "-f");
    }
    ProgramResult mounted = RunAsHer(mount, kCycledBound);
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;

    std::string bytes(4 << 20, '\0');
    for (size_t at = 0; at < bytes.size(); at++) {
      bytes[at] = static_cast<char>((at * 7 + at / 4093) & 0xFF);
    }
    constexpr off_t kFlatAt = 40 << 20;
    std::string file = flat ? folder + "/flat" : folder + "/written";
    int fd = flat ? open(file.c_str(), O_RDWR | O_CLOEXEC)
                  : open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(WriteAllAt(fd, bytes, flat ? kFlatAt : 0)) << strerror(errno);
    int synced = -1;
    int syncError = 0;
    std::thread flush;
    EXPECT_TRUE(slow.SlowNextFsync([&] {
      flush = std::thread([&] {
        synced = fsync(fd);
        syncError = errno;
      });
    })) << "the drive was never asked to make the write durable";
    flush.join();
    EXPECT_EQ(synced, 0) << strerror(syncError);
    EXPECT_TRUE(slow.SlowFsyncDone());
    // The mount still serves.
    struct statvfs status;
    EXPECT_EQ(fstatvfs(fd, &status), 0) << strerror(errno);
    std::string again(bytes.size(), '\0');
    EXPECT_TRUE(ReadAllAt(fd, &again, flat ? kFlatAt : 0)) << strerror(errno);
    EXPECT_TRUE(again == bytes);
    close(fd);

    ProgramResult closed = RunAsHer({flat ? "-k" : "-d", flat ? disk : folder}, kCycledBound);
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
    mounted = RunAsHer(mount, kCycledBound);
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << strerror(errno);
    std::string back(bytes.size(), '\0');
    EXPECT_TRUE(ReadAllAt(fd, &back, flat ? kFlatAt : 0)) << strerror(errno);
    EXPECT_TRUE(back == bytes) << "what was flushed did not read back";
    if (fd >= 0) {
      close(fd);
    }
    closed = RunAsHer({flat ? "-k" : "-d", flat ? disk : folder}, kCycledBound);
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  }
}

/* Her disk's extent on a drive whose server is stopped: a drive she serves herself (where users
 * may mount FUSE file systems of their own through fusermount3; the tests' drive stands for hers)
 * holds her daemon in its write as surely as a stop of the daemon itself, though the daemon is
 * neither stopped, traced nor frozen. With her partition written to, root's sync ends within the
 * bound in all, as when her daemon is stopped; once the drive goes on, her unmount and root's leave
 * nothing.
 * Not run: her daemon waits on her drive as it waits on a slow one, which is never cut; the
 * kernel's bound on each answer cut it before. A server of hers that only sleeps holds it as
 * surely as a stopped one and cannot be told from a slow drive; a stopped process of hers holding
 * the FUSE device may serve another drive (a suspended job). Judging either would cut daemons
 * that are only slow. Run it with --gtest_also_run_disabled_tests once a drive a user serves can
 * be judged without that. */
TEST_F(StoppedDaemon, DISABLED_HerDrivesServerStoppedHoldsUpNotTheHostsSync) {
  std::string backing = MakeDirectory("heldDriveFiles", true);
  std::string disk = MakeFlatExt4Disk("heldDrive", {{"a.txt", "a\n"}}, true, 64);
  std::string extent = FlatExtent(disk).substr(FlatExtent(disk).rfind('/') + 1);
  std::filesystem::rename(FlatExtent(disk), backing + "/" + extent);
  std::string driveFolder = MakeDirectory("heldDriveDrive", true);
  std::string descriptor = ReadWholeFile(disk);
  size_t named = descriptor.find("\"" + extent + "\"");
  ASSERT_NE(named, std::string::npos) << descriptor;
  descriptor.replace(named + 1, extent.size(), "../heldDriveDrive/" + extent);
  WriteWholeFile(disk, descriptor);
  GiveToUser({disk});
  SlowDrive drive(backing, driveFolder, dir_);
  ASSERT_TRUE(drive.Mounted());
  std::string part = MakeDirectory("heldDrivePart", true);
  ProgramResult mounted = RunAsHer({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  pid_t daemon = DaemonOf(disk);
  ASSERT_GT(daemon, 0);

  // Left in her loop device's cache: root's sync writes it back through her daemon.
  int fd = open((part + "/dirty").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string bytes(8 << 20, 'd');
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  ASSERT_EQ(kill(drive.Server(), SIGSTOP), 0);
  GoesOnAtTheEnd resume{drive.Server()};
  RootCommand synced({"/usr/bin/sync"}, drive.Server());
  EXPECT_NE(synced.End(), -1) << "root's sync waited for her stopped drive past her daemon's bound";

  kill(drive.Server(), SIGCONT);
  ProgramResult unmounted = RunAsHer({"-d", part});
  ProgramResult all = Run({"-x"});
  EXPECT_EQ(all.status, 0) << unmounted.out << unmounted.err << all.out << all.err;
  EXPECT_FALSE(IsMountPoint(part)) << unmounted.out << unmounted.err << all.out << all.err;
  EXPECT_TRUE(LoopsOfDisk(disk).empty());
  EXPECT_TRUE(AwaitGone(daemon, 30000));
}

/* Her disks, three partition mounts and a flat mount, the daemons of two of the partitions' disks
 * and of the flat one stopped: root's -L lists every disk, those whose daemons are stopped as not
 * answering and the other one as it is, having asked all of them side by side for one wait in all
 * (its log tells one wait, with three daemons silent). Once they go on, each unmounts. */
TEST_F(StoppedDaemon, RootsListingSaysWhichDaemonsDoNotAnswerForOneWaitInAll) {
  struct Mount {
    std::string disk;
    std::string folder;
    bool flat;
    bool stopped;
  };
  std::vector<Mount> mounts;
  for (const auto &[name, flat, stopped] :
       std::vector<std::tuple<std::string, bool, bool>>{{"one", false, true},
                                                        {"two", false, false},
                                                        {"three", false, true},
                                                        {"four", true, true}}) {
    Mount mount{MakeFlatExt4Disk(name, {{"a.txt", "a\n"}}, true), MakeDirectory(name, true), flat,
                stopped};
    std::vector<std::string> arguments = {mount.disk, mount.folder};
    if (flat) {
      arguments.insert(arguments.begin(), "-f");
    }
    ProgramResult mounted = RunAsUser(arguments);
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    mounts.push_back(mount);
  }
  AllGoOnAtTheEnd resume;
  for (const Mount &mount : mounts) {
    pid_t daemon = DaemonOf(mount.disk);
    ASSERT_GT(daemon, 0);
    if (mount.stopped) {
      ASSERT_EQ(kill(daemon, SIGSTOP), 0);
      resume.pids.push_back(daemon);
    }
  }

  ProgramResult listed = Run({"-L"});
  for (pid_t daemon : resume.pids) {
    kill(daemon, SIGCONT);
  }
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("Disks with mounted partitions:\n", 0), 0u) << listed.out;
  for (const Mount &mount : mounts) {
    std::string line = "\t" + mount.disk + (mount.flat ? "\t" + mount.folder + "/flat" : "") +
                       (mount.stopped ? "\t(its daemon did not answer within 5 seconds: its files "
                                        "wait until it does)\n"
                                      : "\n");
    EXPECT_NE(listed.out.find(line), std::string::npos) << line << " is not in " << listed.out;
  }
  // One wait for the three of them: the daemons were asked together.
  std::istringstream log(ReadWholeFile(dir_ + "/home/ostrel-root/rireVuvur.log"));
  std::vector<std::string> waits;
  for (std::string line; std::getline(log, line);) {
    if (line.find("looks at disk daemons made side by side") != std::string::npos) {
      waits.push_back(line);
    }
  }
  EXPECT_EQ(waits.size(), 1u) << "the daemons were not asked together";
  for (const std::string &wait : waits) {
    EXPECT_NE(wait.find("4 looks at disk daemons"), std::string::npos) << wait;
    EXPECT_NE(wait.find("3 of them did not answer"), std::string::npos) << wait;
  }

  for (const Mount &mount : mounts) {
    ProgramResult unmounted = RunAsUser(mount.flat ? std::vector<std::string>{"-k", mount.disk}
                                                   : std::vector<std::string>{"-d", mount.folder});
    EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
    EXPECT_FALSE(IsMountPoint(mount.folder));
  }
}

/* Her daemon, given the kernel's shortest bound, stopped while a look at its mount waits on it:
 * once the kernel has ended its connection (the look then fails), root's -L lists her disk as cut
 * off and says to unmount it, and her unmount and root's leave nothing. */
TEST_F(StoppedDaemon, RootsListingSaysWhenTheKernelEndedADaemonsConnection) {
  std::string disk, part;
  pid_t daemon = -1;
  ASSERT_NO_FATAL_FAILURE(MountHerPartition(kShortBound, &disk, &part, &daemon));
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  GoesOnAtTheEnd resume{daemon};
  // Asked of the stopped daemon, it ends once the kernel has ended the daemon's connection.
  RootCommand looked({"/usr/bin/stat", "-f", RunFilesOf(disk)}, daemon);
  if (looked.End() == -1) {
    GTEST_SKIP() << "this kernel does not end the connection of a daemon that does not answer";
  }

  ProgramResult listed = Run({"-L"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "Disks with mounted partitions:\n\t" + disk +
                            "\t(its daemon did not answer in time and its connection was ended: "
                            "its partitions fail every access; unmount them with -d, or the disk "
                            "with -k)\n")
      << listed.err;

  kill(daemon, SIGCONT);
  ProgramResult unmounted = RunAsHer({"-d", part});
  ProgramResult all = Run({"-x"});
  EXPECT_EQ(all.status, 0) << unmounted.out << unmounted.err << all.out << all.err;
  EXPECT_FALSE(IsMountPoint(part)) << unmounted.out << unmounted.err << all.out << all.err;
  EXPECT_TRUE(AwaitGone(daemon, 30000));
}

/* Her listing asks her stopped daemon in a child of the run's: her signal to that child (sent once
 * a thread of it waits on her daemon) neither ends it nor takes its ask away: every thread of the
 * child holds it blocked, and once her daemon goes on her listing has its answer. (Were the case
 * itself too slow to let her daemon go on within the listing's wait, the listing says her daemon
 * did not answer, as it would of any daemon stopped that long.) */
TEST_F(StoppedDaemon, HerSignalToTheChildAskingHerDaemonTakesNoAskAway) {
  std::string disk, part;
  pid_t daemon = -1;
  // Her daemon's default bound: its connection stays while her listing waits for it.
  ASSERT_NO_FATAL_FAILURE(MountHerPartition(nullptr, &disk, &part, &daemon));
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  GoesOnAtTheEnd resume{daemon};

  int output = -1;
  pid_t run = StartListing(true, &output);
  ASSERT_GT(run, 0);
  // The asking child: the run's child one of whose threads waits on a FUSE request.
  bool signalled = false;
  bool blockedInAll = false;
  while (!signalled && !ChildEnded(run)) {
    for (pid_t child : ChildrenOfTasks(run)) {
      std::error_code error;
      std::string tasks = "/proc/" + std::to_string(child) + "/task";
      bool asking = false;
      for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        std::string waitsIn = ReadWholeFile(task.path().string() + "/wchan");
        asking = asking || waitsIn.find("request_wait_answer") != std::string::npos ||
                 waitsIn.find("fuse") != std::string::npos;
      }
      if (asking) {
        // Held blocked by each of its threads, read before it is sent: a signal that ends the
        // child ends its reading too.
        blockedInAll = true;
        for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
          std::string status = ReadWholeFile(task.path().string() + "/status");
          size_t at = status.find("\nSigBlk:\t");
          unsigned long long blocked =
              at == std::string::npos ? 0 : strtoull(status.c_str() + at + 9, nullptr, 16);
          blockedInAll = blockedInAll && (blocked & (1ULL << (SIGTERM - 1))) != 0;
        }
        // As her: a signal she may send to a child of her run.
        pid_t sender = fork();
        if (sender == 0) {
          _exit(setresuid(65534, 65534, 65534) == 0 && kill(child, SIGTERM) == 0 ? 0 : 1);
        }
        int status = 0;
        signalled = sender > 0 && waitpid(sender, &status, 0) == sender && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
      }
    }
    if (!signalled) {
      usleep(10000);
    }
  }
  ASSERT_TRUE(signalled) << "her listing ended before its child was seen asking";
  kill(daemon, SIGCONT);
  ASSERT_TRUE(AwaitExit(run, 90000)) << "her listing did not end";
  std::string listed = ReadToEnd(output);
  EXPECT_TRUE(blockedInAll) << "her signal reaches the child that asks her daemon";
  const std::string listedAs = "Disks with mounted partitions:\n\t" + disk;
  EXPECT_TRUE(listed == listedAs + "\n" ||
              (listed.rfind(listedAs + "\t(its daemon did not answer within", 0) == 0 &&
               listed.find("connection was ended") == std::string::npos))
      << listed;

  ProgramResult unmounted = RunAsHer({"-d", part}, nullptr);
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  EXPECT_FALSE(IsMountPoint(part));
}

/* Her setting of the daemon's wait that is not taken, on a flat mount and on a partition mount:
 * her run says so once on her terminal, naming the value and the wait used instead, and mounts. */
TEST_F(StoppedDaemon, HerSettingOfTheWaitThatIsNotTakenIsSaidOnHerTerminal) {
  std::string disk = MakeFlatExt4Disk("hers", {{"a.txt", "a\n"}}, true);
  std::string folder = MakeDirectory("herFolder", true);
  const std::string used = "60 seconds.\n";
  struct Row {
    bool flat;
    const char *setting;
    const char *why;
  } rows[] = {
      {true, "30000ms", "it is not a whole number of milliseconds (digits alone)"},
      {false, "120000", "only a wait shorter than 60 seconds is taken"},
  };
  for (const Row &row : rows) {
    std::vector<std::string> environment = Environment(true);
    environment.push_back(std::string("RIREVUVUR_DAEMON_ANSWER_WAIT_MS=") + row.setting);
    std::vector<std::string> arguments = {disk, folder};
    if (row.flat) {
      arguments.insert(arguments.begin(), "-f");
    }
    ProgramResult mounted =
        RunProgram(setUidProgram_, arguments, environment,
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    std::string said = std::string("RIREVUVUR_DAEMON_ANSWER_WAIT_MS='") + row.setting +
                       "' is not taken: " + row.why + "; the wait for the disk's daemon is " + used;
    size_t at = mounted.err.find(said);
    EXPECT_NE(at, std::string::npos) << said << " is not in " << mounted.err;
    EXPECT_EQ(mounted.err.find(said, at + 1), std::string::npos) << "said twice: " << mounted.err;
    ProgramResult unmounted = RunAsUser(row.flat ? std::vector<std::string>{"-k", disk}
                                                 : std::vector<std::string>{"-d", folder});
    EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  }
}

/* Her disks, one mounted for its flat file and one for a partition, each daemon stopped and its
 * connection ended by root: root's -L marks both as cut off and tells her how to unmount what she
 * has there, the flat one's disk with -k, the other's partitions with -d (or its disk with -k).
 * Killed, the daemons leave what root's next run removes. */
TEST_F(StoppedDaemon, RootsListingOfEndedConnectionsSaysHowToUnmountWhatStands) {
  struct Mount {
    std::string disk;
    std::string folder;
    bool flat;
    pid_t daemon;
  };
  std::vector<Mount> mounts;
  // The connections' folders, where the host shows none, in this case's own namespace.
  constexpr char kConnections[] = "/sys/fs/fuse/connections";
  bool shown = ReadWholeFile("/proc/self/mountinfo").find(" - fusectl ") != std::string::npos;
  if (!shown && ::mount("fusectl", kConnections, "fusectl", 0, nullptr) != 0) {
    GTEST_SKIP() << "no FUSE connections to end here: " << strerror(errno);
  }
  AllGoOnAtTheEnd resume;
  for (bool flat : {true, false}) {
    Mount mount{MakeFlatExt4Disk(flat ? "flat" : "parted", {{"a.txt", "a\n"}}, true),
                MakeDirectory(flat ? "flatFolder" : "partFolder", true), flat, -1};
    ProgramResult mounted =
        RunAsUser(flat ? std::vector<std::string>{"-f", mount.disk, mount.folder}
                       : std::vector<std::string>{mount.disk, mount.folder});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    mount.daemon = DaemonOf(mount.disk);
    ASSERT_GT(mount.daemon, 0);
    // The connection is the one of the daemon's own mount, numbered by its device's minor.
    struct stat served;
    ASSERT_EQ(stat((flat ? mount.folder : RunFilesOf(mount.disk)).c_str(), &served), 0);
    std::string connection = std::string(kConnections) + "/" + std::to_string(minor(served.st_dev));
    ASSERT_EQ(kill(mount.daemon, SIGSTOP), 0);
    resume.pids.push_back(mount.daemon);
    std::ofstream abort(connection + "/abort");
    abort << "1\n";
    abort.close();
    ASSERT_TRUE(abort.good()) << "the connection of " << mount.disk << " could not be ended";
    mounts.push_back(mount);
  }

  ProgramResult listed = Run({"-L"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  const std::string cutOff = "\t(its daemon did not answer in time and its connection was ended: ";
  for (const Mount &mount : mounts) {
    std::string line =
        "\t" + mount.disk +
        (mount.flat ? "\t" + mount.folder + "/flat" + cutOff +
                          "its flat file fails every access; unmount the disk with -k)\n"
                    : cutOff +
                          "its partitions fail every access; unmount them with -d, or the disk "
                          "with -k)\n");
    EXPECT_NE(listed.out.find(line), std::string::npos) << line << " is not in " << listed.out;
  }

  for (const Mount &mount : mounts) {
    kill(mount.daemon, SIGKILL);
    EXPECT_TRUE(AwaitGone(mount.daemon, 30000));
  }
  ProgramResult all = Run({"-x"});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  for (const Mount &mount : mounts) {
    EXPECT_FALSE(IsMountPoint(mount.folder)) << all.out << all.err;
  }
}

/* Her daemon stopped with a request of hers waiting on it, and its connection then aborted (as
 * root's abort does, through the connection's own file), while its mount still stands; then it
 * goes on, sees its connection ended and ends. A listing before says the connection was ended;
 * whatever of the disk still stands afterwards is hers to unmount with -d or -k and root's with
 * -x, nothing of it is left, and the folder takes a new mount of the disk. (Once such a daemon
 * took the ended connection for an unmount and ended without unmounting or keeping its record:
 * its flat mount then stood where no run found it, and a new mount there was refused.) */
struct AbortedCase {
  const char *name;
  bool flat;           /* a flat mount on her folder, else partition 1 mounted there */
  const char *unmount; /* "-d", "-k" or "-x" (root's) */
  bool stillStopped;   /* the unmount comes while her daemon is still stopped */
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AbortedCase &aborted, std::ostream *out) {
  *out << aborted.name;
}

class AbortedConnection : public StoppedDaemon, public ::testing::WithParamInterface<AbortedCase> {
 protected:
  /* The kernel's number of the FUSE connection of the mount at path (the minor of its device),
   * read while its daemon answers; -1 when it cannot be told. */
  static long ConnectionOf(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<long>(minor(status.st_dev)) : -1;
  }

  /* The file named of the connection's folder in the kernel's file system of FUSE connections,
   * reached in a child of a mount namespace of its own where that file system is mounted (the
   * host need not have it mounted, and is left as it was): what it holds, or (with text given)
   * whether text was written to it. */
  static std::string ConnectionFile(long connection, const char *name, const char *text = nullptr) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      return "";
    }
    pid_t child = fork();
    if (child == 0) {
      close(ends[0]);
      const char *folder = "/sys/fs/fuse/connections";
      std::string path = std::string(folder) + "/" + std::to_string(connection) + "/" + name;
      bool reached = access(path.c_str(), F_OK) == 0 ||
                     (unshare(CLONE_NEWNS) == 0 &&
                      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      mount("fusectl", folder, "fusectl", 0, nullptr) == 0);
      std::string said;
      if (reached && text != nullptr) {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        said = fd >= 0 && write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text))
                   ? "written"
                   : "";
        if (fd >= 0) {
          close(fd);
        }
      } else if (reached) {
        said = ReadWholeFile(path);
      }
      (void)!write(ends[1], said.data(), said.size());
      _exit(0);
    }
    close(ends[1]);
    std::string said;
    char buffer[256];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        break;
      }
      said.append(buffer, static_cast<size_t>(got));
    }
    close(ends[0]);
    while (child > 0 && waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return said;
  }

  /* How many requests wait on the connection (its daemon has not answered them). */
  static long Waiting(long connection) {
    std::string text = ConnectionFile(connection, "waiting");
    return text.empty() ? -1 : atol(text.c_str());
  }
};

/* Root's listing asks her stopped daemon, and her daemon's connection is ended while that ask
 * waits (as her watcher ends it): the ask fails "connection aborted", not "not connected", and
 * the listing marks the disk as one whose connection was ended, not as one that answers. */
TEST_F(AbortedConnection, AConnectionEndedWhileRootsListingAsksIsMarkedEnded) {
  std::string disk, part;
  pid_t daemon = -1;
  // Her daemon's default bound: the case ends the connection itself, once it sees the ask wait.
  ASSERT_NO_FATAL_FAILURE(MountHerPartition(nullptr, &disk, &part, &daemon));
  long connection = ConnectionOf(RunFilesOf(disk));
  ASSERT_GT(connection, 0);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  GoesOnAtTheEnd resume{daemon};

  int output = -1;
  pid_t run = StartListing(false, &output);
  ASSERT_GT(run, 0);
  // The listing's ask is the one request that waits on her stopped daemon.
  bool waits = false;
  while (!waits && !ChildEnded(run)) {
    waits = Waiting(connection) > 0;
  }
  ASSERT_TRUE(waits) << "root's listing ended before its ask was seen waiting";
  ASSERT_EQ(ConnectionFile(connection, "abort", "1"), "written");
  ASSERT_TRUE(AwaitExit(run, 90000)) << "root's listing did not end";
  std::string listed = ReadToEnd(output);
  EXPECT_EQ(listed, "Disks with mounted partitions:\n\t" + disk +
                        "\t(its daemon did not answer in time and its connection was ended: "
                        "its partitions fail every access; unmount them with -d, or the disk "
                        "with -k)\n");

  kill(daemon, SIGCONT);
  ProgramResult unmounted = RunAsHer({"-d", part}, nullptr);
  ProgramResult all = Run({"-x"});
  EXPECT_EQ(all.status, 0) << unmounted.out << unmounted.err << all.out << all.err;
  EXPECT_FALSE(IsMountPoint(part));
  EXPECT_TRUE(AwaitGone(daemon, 30000));
}

TEST_P(AbortedConnection, LeavesWhatHerRunsAndRootsRemove) {
  const AbortedCase &row = GetParam();
  std::string disk = MakeFlatExt4Disk("hers", {{"a.txt", "a\n"}}, true);
  std::string folder = MakeDirectory("herMount", true);
  std::vector<std::string> mount = row.flat ? std::vector<std::string>{"-f", disk, folder}
                                            : std::vector<std::string>{disk, folder};
  ProgramResult mounted = RunAsHer(mount);
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  pid_t daemon = DaemonOf(disk);
  ASSERT_GT(daemon, 0);
  int daemonEnd = static_cast<int>(syscall(SYS_pidfd_open, daemon, 0));
  ASSERT_GE(daemonEnd, 0) << strerror(errno);
  // The daemon's own mount: on her folder, or the disk's private one under the run directory.
  std::string fuseMount = row.flat ? folder : RunFilesOf(disk);
  long connection = ConnectionOf(fuseMount);
  ASSERT_GT(connection, 0);

  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  GoesOnAtTheEnd resume{daemon};
  // Her request, which waits on the stopped daemon until the connection is aborted.
  pid_t asker = fork();
  ASSERT_GE(asker, 0);
  if (asker == 0) {
    struct statfs figures;
    _exit(statfs(fuseMount.c_str(), &figures) == 0 ? 0 : 1);
  }
  bool waits = false;
  for (int looked = 0; !waits && looked < 60000; looked += 10) {
    waits = Waiting(connection) > 0;
    if (!waits) {
      usleep(20 * 1000);
    }
  }
  EXPECT_TRUE(waits) << "no request of hers waited on her stopped daemon";
  // Root's abort of the connection, as a watcher of root's makes it.
  ASSERT_EQ(ConnectionFile(connection, "abort", "1"), "written");
  EXPECT_TRUE(AwaitExit(asker, 60000)) << "her request still waits once the connection is ended";

  ProgramResult listed = Run({"-L"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  size_t line = listed.out.find("\t" + disk);
  ASSERT_NE(line, std::string::npos) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("connection was ended", line), std::string::npos) << listed.out;

  auto goOn = [&] {
    kill(daemon, SIGCONT);
    struct pollfd ended = {daemonEnd, POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, 60000), 1) << "her daemon did not end once it went on";
  };
  if (!row.stillStopped) {
    goOn();
  }
  // Her daemon's log, kept with her runs' own, says that and why.
  std::string logs;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_ + "/home")) {
    if (entry.path().filename() == "rireVuvur.log") {
      logs += ReadWholeFile(entry.path().string());
    }
  }
  EXPECT_EQ(logs.find("connection to the kernel was ended (aborted) while the mount stood") !=
                std::string::npos,
            !row.stillStopped)
      << logs;
  bool stood = IsMountPoint(folder);
  std::string name = row.unmount;
  ProgramResult unmounted = name == "-x"   ? Run({"-x"})
                            : name == "-k" ? RunAsHer({"-k", disk})
                                           : RunAsHer({"-d", folder});
  std::string said = unmounted.out + unmounted.err;
  // What stood was hers to remove; a mount her daemon took down itself leaves nothing to do.
  if (stood || name == "-x") {
    EXPECT_EQ(unmounted.status, 0) << said;
  }
  EXPECT_EQ(said.find("failed"), std::string::npos) << said;
  if (row.stillStopped) {
    // Its mount gone, it goes on, finds its connection ended and ends.
    goOn();
  }
  close(daemonEnd);
  EXPECT_FALSE(IsMountPoint(folder)) << said;
  EXPECT_FALSE(IsMountPoint(RunFilesOf(disk))) << said;
  EXPECT_TRUE(LoopsOfDisk(disk).empty()) << said;
  EXPECT_TRUE(RunFiles().empty()) << said;

  mounted = RunAsHer(mount);
  EXPECT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_EQ(ReadWholeFile(row.flat ? folder + "/flat" : folder + "/a.txt").empty(), false);
  ProgramResult closed = RunAsHer({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  EXPECT_FALSE(IsMountPoint(folder));
}

const AbortedCase kAborted[] = {
    // clang-format off
    {"FlatThenHerUnmount", true, "-d", false},
    {"FlatThenHerClose", true, "-k", false},
    {"FlatThenRootsUnmountAll", true, "-x", false},
    {"PartitionThenHerUnmount", false, "-d", false},
    {"PartitionThenHerClose", false, "-k", false},
    {"PartitionThenRootsUnmountAll", false, "-x", false},
    {"FlatStillStoppedHerUnmount", true, "-d", true},
    {"FlatStillStoppedHerClose", true, "-k", true},
    {"FlatStillStoppedRootsUnmountAll", true, "-x", true},
    {"PartitionStillStoppedHerUnmount", false, "-d", true},
    {"PartitionStillStoppedHerClose", false, "-k", true},
    {"PartitionStillStoppedRootsUnmountAll", false, "-x", true},
    // clang-format on
};

INSTANTIATE_TEST_SUITE_P(Mounts, AbortedConnection, ::testing::ValuesIn(kAborted),
                         [](const ::testing::TestParamInfo<AbortedCase> &info) {
                           return std::string(info.param.name);
                         });

/* Her flat mount unmounted by her while its daemon is stopped: the mount goes, and the run says
 * so and that the stopped daemon holds her disk open until it goes on, without waiting on it and
 * without calling the unmount failed; once it goes on it closes the disk and nothing is left. */
TEST_F(StoppedDaemon, AnUnmountWhileItIsStoppedSaysWhatItRemovedAndWhatStays) {
  std::string disk = MakeFlatExt4Disk("hers", {{"a.txt", "a\n"}}, true);
  std::string folder = MakeDirectory("herFlat", true);
  ProgramResult mounted = RunAsHer({"-f", disk, folder});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  pid_t daemon = DaemonOf(disk);
  ASSERT_GT(daemon, 0);
  int daemonEnd = static_cast<int>(syscall(SYS_pidfd_open, daemon, 0));
  ASSERT_GE(daemonEnd, 0) << strerror(errno);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  GoesOnAtTheEnd resume{daemon};
  // Stopped for certain before the run looks at it.
  bool stopped = false;
  for (int looked = 0; !stopped && looked < 60000; looked += 10) {
    std::string stat = ReadWholeFile("/proc/" + std::to_string(daemon) + "/stat");
    size_t close = stat.rfind(')');
    stopped = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
    if (!stopped) {
      usleep(10 * 1000);
    }
  }
  ASSERT_TRUE(stopped);

  ProgramResult closed = RunAsHer({"-k", disk});
  std::string said = closed.out + closed.err;
  EXPECT_EQ(closed.status, 0) << said;
  EXPECT_FALSE(IsMountPoint(folder)) << said;
  EXPECT_EQ(said.find("The unmount failed"), std::string::npos) << said;
  EXPECT_NE(said.find("is unmounted, but its fuse daemon (process " + std::to_string(daemon) +
                      ") is stopped and holds the disk open"),
            std::string::npos)
      << said;

  kill(daemon, SIGCONT);
  struct pollfd ended = {daemonEnd, POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 60000), 1) << "her daemon did not end once it went on";
  close(daemonEnd);
  EXPECT_TRUE(RunFiles().empty());
  mounted = RunAsHer({"-f", disk, folder});
  EXPECT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  closed = RunAsHer({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
}

/* Her partition, written to, unmounted by her while its daemon is stopped (her own wait for
 * answers, not the short one): the partition goes at once but its write-back waits on the daemon.
 * Her run says the partition is unmounted, that its write-back waits on her stopped daemon and
 * what stays until then, and does not call the unmount failed; once the daemon goes on and the
 * write-back is done, her close of the disk finishes and nothing is left. (It said "The unmount
 * failed" though the partition was gone.) */
TEST_F(StoppedDaemon, HerPartitionUnmountedBesideHerStoppedDaemonIsSaidUnmountedAndALaterRunEnds) {
  std::string disk = MakeFlatExt4Disk("hers", {{"a.txt", "a\n"}}, true, 64);
  std::string part = MakeDirectory("herPart", true);
  ProgramResult mounted = RunAsUser({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  pid_t daemon = DaemonOf(disk);
  ASSERT_GT(daemon, 0);
  std::string loop = LoopDeviceOf(disk);
  ASSERT_FALSE(loop.empty());
  int fd = open((part + "/dirty").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string bytes(4 << 20, 'd');
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  GoesOnAtTheEnd resume{daemon};
  bool stopped = false;
  for (int looked = 0; !stopped && looked < 60000; looked += 10) {
    std::string stat = ReadWholeFile("/proc/" + std::to_string(daemon) + "/stat");
    size_t close = stat.rfind(')');
    stopped = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
    if (!stopped) {
      usleep(10 * 1000);
    }
  }
  ASSERT_TRUE(stopped);

  ProgramResult unmounted = RunAsUser({"-d", part});
  std::string said = unmounted.out + unmounted.err;
  kill(daemon, SIGCONT);
  EXPECT_EQ(unmounted.status, 0) << said;
  EXPECT_FALSE(IsMountPoint(part)) << said;
  EXPECT_EQ(said.find("The unmount failed"), std::string::npos) << said;
  EXPECT_NE(said.find("process " + std::to_string(daemon) + ", is stopped"), std::string::npos)
      << said;

  // Its write-back done, the loop device is no file system's any more.
  bool free = false;
  for (int looked = 0; !free && looked < 120000; looked += 20) {
    int held = open(loop.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    free = held >= 0;
    if (held >= 0) {
      close(held);
    } else {
      usleep(20 * 1000);
    }
  }
  EXPECT_TRUE(free) << "the write-back did not end once her daemon went on";
  ProgramResult closed = RunAsUser({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  EXPECT_TRUE(AwaitGone(daemon, 30000));
  EXPECT_TRUE(LoopsOfDisk(disk).empty());
  EXPECT_TRUE(RunFiles().empty());
  mounted = RunAsUser({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_TRUE(ReadWholeFile(part + "/dirty") == bytes) << "her written file did not read back";
  closed = RunAsUser({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
}

}  // namespace
}  // namespace e2e
