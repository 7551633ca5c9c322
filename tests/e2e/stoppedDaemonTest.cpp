/*
 * A user's disk daemon that stops answering holds up nothing of the host's beyond its bound on
 * the wait for answers: with her partition mounted and written to and her daemon stopped, root's
 * sync and an open of her loop device end, what is left goes with her unmount and root's, and her
 * disk mounts again. A daemon only slow (every answer within the bound) loses no write.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2eFixture.h"

namespace e2e {
namespace {

/* Her daemon's bound asked for by the cases: the kernel takes no less than 15 s. */
constexpr char kShortBound[] = "RIREVUVUR_DAEMON_ANSWER_WAIT_MS=1000";
/* The kill timer of each of root's commands: many times the bound and the kernel's checks. */
constexpr int kCommandKillSeconds = 180;

class StoppedDaemon : public E2eTest {
 protected:
  /* Her run of the set-uid program, her daemon's bound set short. */
  ProgramResult RunAsHer(const std::vector<std::string> &arguments) const {
    std::vector<std::string> environment = Environment(true);
    environment.push_back(kShortBound);
    return RunProgram(setUidProgram_, arguments, environment,
                      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }

  static std::string RunFilesOf(const std::string &disk) {
    return std::string(kRunDirectory) + "/" +
           std::to_string(RireVuvurComputeDiskID(std::filesystem::canonical(disk).c_str()));
  }

  static pid_t DaemonOf(const std::string &disk) {
    std::ifstream mark(RunFilesOf(disk) + ".daemon");
    std::string pid;
    std::getline(mark, pid);
    return pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos
               ? -1
               : static_cast<pid_t>(std::stoi(pid));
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

/* Her partition mounted and written to, her daemon stopped: root's sync and an open of her loop
 * device (that sync holds) end, neither killed by its timer; once her daemon goes on, her unmount
 * and root's leave nothing, and her disk mounts again with what it held before. */
TEST_F(StoppedDaemon, HoldsUpNeitherTheHostsSyncNorAnOpenOfHerLoopDevice) {
  std::string disk = MakeFlatExt4Disk("hers", {{"a.txt", "a\n"}}, true, 64);
  std::string part = MakeDirectory("herPart", true);
  ProgramResult mounted = RunAsHer({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::string loop = LoopDeviceOf(disk);
  ASSERT_FALSE(loop.empty());
  pid_t daemon = DaemonOf(disk);
  ASSERT_GT(daemon, 0);

  // Her file reaches her disk and its file system's journal; what the file system still writes in
  // place waits in her loop device's cache, as after any write.
  int fd = open((part + "/dirty").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string bytes(8 << 20, 'd');
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(fsync(fd), 0);
  close(fd);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  GoesOnAtTheEnd resume{daemon};
  RootCommand synced({"/usr/bin/sync"}, daemon);
  // The open comes once the sync is under way, which holds her loop device while it waits for
  // its cache to be written.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  RootCommand opened({"/usr/sbin/blockdev", "--getsize64", loop}, daemon);
  EXPECT_NE(opened.End(), -1) << "an open of her loop device waited for her stopped daemon";
  EXPECT_NE(synced.End(), -1) << "root's sync waited for her stopped daemon";

  kill(daemon, SIGCONT);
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

/* Her daemon only slow: stopped for 3 s at a time (well within the bound) and let go on in
 * between while a file is written, flushed and her file system synced through it. Nothing is lost:
 * her unmount says nothing failed, and the file reads back whole after the disk is mounted again.
 */
TEST_F(StoppedDaemon, OnlySlowLosesNoWrite) {
  std::string disk = MakeFlatExt4Disk("hers", {{"a.txt", "a\n"}}, true, 64);
  std::string part = MakeDirectory("herPart", true);
  ProgramResult mounted = RunAsHer({disk, part});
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
    // At least the kernel's 15 s of checking, so that a bound that took the pauses for a stop
    // would be seen.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(17);
    while (!done || std::chrono::steady_clock::now() < until) {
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

  ProgramResult closed = RunAsHer({"-d", part});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  EXPECT_EQ(closed.err, "");
  mounted = RunAsHer({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_TRUE(ReadWholeFile(part + "/slow") == bytes) << "the file did not read back whole";
  closed = RunAsHer({"-d", part});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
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
  std::string disk = MakeFlatExt4Disk("hers", {{"a.txt", "a\n"}}, true);
  std::string part = MakeDirectory("herPart", true);
  ProgramResult mounted = RunAsHer({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  pid_t daemon = DaemonOf(disk);
  ASSERT_GT(daemon, 0);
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
