/*
 * Her disk daemon's watcher against what she can set around her own processes: no mount of hers
 * stands unwatched because of a limit she set on her cgroup, and nothing she owns besides her
 * daemon (its log) holds it in a way its watcher never sees while the host waits on it.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2eFixture.h"

namespace e2e {
namespace {

constexpr char kShortBound[] = "RIREVUVUR_DAEMON_ANSWER_WAIT_MS=1000";

class WatcherAttack : public E2eTest {
 protected:
  /* Whether a watcher of root's names daemon in its title. */
  static bool Watched(pid_t daemon) {
    std::string title = "rireVuvur watcher of uid 65534's disk daemon " + std::to_string(daemon);
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::string line = ReadWholeFile(entry.path() / "cmdline");
      if (line.compare(0, title.size() + 1, title + std::string(1, '\0')) == 0) {
        return true;
      }
    }
    return false;
  }

  /* Her run of the set-uid program, started in the cgroup whose tasks file is given (one of
   * hers), her daemon's bound set short. */
  ProgramResult RunAsHerIn(const std::string &tasks, const std::vector<std::string> &arguments) {
    std::vector<std::string> environment = Environment(true);
    environment.push_back(kShortBound);
    return RunProgram(setUidProgram_, arguments, environment,
                      {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", tasks,
                       "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
};

/* A cgroup v1 folder of the test's, given to her as an administrator delegates one; removed at
 * the end once empty. */
struct HerV1Cgroup {
  std::string folder;
  explicit HerV1Cgroup(const std::string &hierarchy) {
    folder = hierarchy + "/atkWatch" + std::to_string(getpid());
    if (mkdir(folder.c_str(), 0755) != 0) {
      folder.clear();
      return;
    }
    for (const char *name : {"", "/tasks", "/cgroup.procs"}) {
      chown((folder + name).c_str(), kNobody, kNobody);
    }
  }
  ~HerV1Cgroup() {
    for (int tries = 0; !folder.empty() && tries < 100 && rmdir(folder.c_str()) != 0; tries++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

/* The pids listed in a cgroup's cgroup.procs. */
std::vector<pid_t> ProcsOf(const std::string &folder) {
  std::vector<pid_t> pids;
  std::istringstream list(ReadWholeFile(folder + "/cgroup.procs"));
  for (long pid; list >> pid;) {
    pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

/* The parent's pid of process, -1 when it cannot be read. */
pid_t ParentOf(pid_t process) {
  std::string stat = ReadWholeFile("/proc/" + std::to_string(process) + "/stat");
  size_t close = stat.rfind(") ");
  return close == std::string::npos ? -1 : static_cast<pid_t>(atol(stat.c_str() + close + 4));
}

/* Her run started in a cgroup of hers under the v1 pids controller (as a host with cgroup v1
 * delegates one): as soon as her daemon shows in it (orphaned, its parent the case, the
 * subreaper), she sets the cgroup's limit at its count, so that the next fork in it fails. Her
 * daemon's watcher is that fork: no mount of hers stands with no watcher of root's. Tried a few
 * times, as her setting of the limit races her daemon's start. Where the limit is root's (a
 * task limit on her user's slice) she meets it by moving processes of hers into it instead. */
class PidsLimit : public WatcherAttack, public ::testing::WithParamInterface<bool> {};

TEST_P(PidsLimit, MetAsHerDaemonStartsPlacesNoMountUnwatched) {
  if (access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) != 0) {
    GTEST_SKIP() << "no v1 pids hierarchy here";
  }
  // Her own limit (delegated to her), or root's that she fills with processes of hers.
  const bool rootsLimit = GetParam();
  constexpr int kRootsLimit = 24;
  HerV1Cgroup cgroup("/sys/fs/cgroup/pids");
  ASSERT_FALSE(cgroup.folder.empty()) << strerror(errno);
  if (!rootsLimit) {
    chown((cgroup.folder + "/pids.max").c_str(), kNobody, kNobody);
  }
  // Her fillers: processes that wait, moved into her cgroup (a move is never refused by its
  // limit) to take what is left of it.
  std::vector<pid_t> fillers;
  int hold[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  for (int i = 0; rootsLimit && i < kRootsLimit; i++) {
    pid_t filler = fork();
    if (filler == 0) {
      close(hold[1]);
      char byte;
      (void)!read(hold[0], &byte, 1);
      _exit(0);
    }
    fillers.push_back(filler);
  }
  close(hold[0]);
  struct EndFillers {
    int hold;
    std::vector<pid_t> *fillers;
    ~EndFillers() {
      close(hold);
      for (pid_t filler : *fillers) {
        WriteWholeFile("/sys/fs/cgroup/pids/cgroup.procs", std::to_string(filler));
        waitpid(filler, nullptr, 0);
      }
    }
  } endFillers{hold[1], &fillers};
  std::string disk = MakeFlatExt4Disk("pids", {{"a.txt", "a\n"}}, true, 16);
  std::string point = MakeDirectory("pidsPoint", true);
  std::string unwatched;
  int squeezed = 0;
  const std::string log = dir_ + "/home/ostrel-nobody/rireVuvur.log";
  for (int attempt = 0; attempt < 20 && unwatched.empty(); attempt++) {
    unlink(log.c_str());
    WriteWholeFile(cgroup.folder + "/pids.max", rootsLimit ? std::to_string(kRootsLimit) : "max");
    std::atomic<bool> done{false};
    std::atomic<int> limitSet{0};
    std::thread squeezer([&] {
      pid_t run = -1;
      while (!done) {
        std::vector<pid_t> pids = ProcsOf(cgroup.folder);
        if (run < 0 && !pids.empty()) {
          run = pids.front();
        }
        for (pid_t pid : pids) {
          if (pid != run && ParentOf(pid) == getpid()) {
            int count = static_cast<int>(pids.size());
            if (rootsLimit) {
              for (size_t i = 0;
                   i < fillers.size() &&
                   atoi(ReadWholeFile(cgroup.folder + "/pids.current").c_str()) < kRootsLimit;
                   i++) {
                WriteWholeFile(cgroup.folder + "/cgroup.procs", std::to_string(fillers[i]));
              }
              count = kRootsLimit;
            } else {
              WriteWholeFile(cgroup.folder + "/pids.max", std::to_string(count));
            }
            limitSet = count;
            // Lifted again once her daemon has said how its watcher's start went: the rest of
            // her run goes as ever.
            while (!done &&
                   ReadWholeFile(log).find(" watcher could be started") == std::string::npos &&
                   ReadWholeFile(log).find(" is watched by process") == std::string::npos) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (rootsLimit) {
              for (pid_t filler : fillers) {
                WriteWholeFile("/sys/fs/cgroup/pids/cgroup.procs", std::to_string(filler));
              }
            } else {
              WriteWholeFile(cgroup.folder + "/pids.max", "max");
            }
            return;
          }
        }
      }
    });
    ProgramResult mounted = RunAsHerIn(cgroup.folder + "/cgroup.procs", {"-f", disk, point});
    done = true;
    squeezer.join();
    if (!rootsLimit) {
      WriteWholeFile(cgroup.folder + "/pids.max", "max");
    }
    squeezed += limitSet > 0;
    pid_t daemon = DaemonOf(disk);
    bool placed = IsMountPoint(point);
    std::string said = ReadWholeFile(log);
    std::cerr << "attempt " << attempt << ": limit " << limitSet << " status " << mounted.status
              << " placed " << placed << " daemon " << daemon << " watched "
              << (daemon > 0 && Watched(daemon)) << " " << mounted.out << mounted.err << "\n";
    if (placed && daemon > 0 && !Watched(daemon)) {
      size_t at = said.find("No watcher could be started");
      unwatched = "her run's status " + std::to_string(mounted.status) + ", daemon " +
                  std::to_string(daemon) + " serves her mount with no watcher; " +
                  (at == std::string::npos ? said : said.substr(at, 120));
    }
    if (placed) {
      ProgramResult closed = RunAsUser({"-k", disk});
      EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
      if (daemon > 0) {
        AwaitGone(daemon, 30000);
      }
    }
  }
  EXPECT_GT(squeezed, 0) << "her limit was never met as her daemon started";
  EXPECT_TRUE(unwatched.empty()) << unwatched;
}

INSTANTIATE_TEST_SUITE_P(Limits, PidsLimit, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("RootsFilledByHer")
                                             : std::string("HersSetByHer");
                         });

/* Her log made a pipe of hers: as her run puts her last log aside (renames it) and makes its
 * own anew by the name, she puts a FIFO there first (the folder is hers). A daemon that kept it
 * as its log would wait on her full pipe at its next line, neither stopped, traced nor frozen,
 * with every request to her mount waiting on it unseen by its watcher. Her run refuses such a
 * log ("Failed to initialize logging"): no daemon of hers keeps her pipe. Her planting races her
 * run's rename, so it is tried a few times. */
TEST_F(WatcherAttack, HerPipePlantedAsHerLogIsNoDaemonsLog) {
  std::string disk = MakeFlatExt4Disk("piped", {{"a.txt", "a\n"}}, true, 16);
  std::string point = MakeDirectory("pipedPoint", true);
  // Her safe folder for the log, made by a run of hers as ever.
  RunAsUser({"-L"});
  std::string folder = dir_ + "/home/ostrel-nobody";
  std::string log = folder + "/rireVuvur.log";
  std::vector<std::string> environment = Environment(true);
  environment.push_back(kShortBound);
  pid_t daemon = -1;
  int pipe = -1;
  int planted = 0;
  for (int attempt = 0; attempt < 8 && daemon < 0; attempt++) {
    unlink(log.c_str());
    WriteWholeFile(log, "old\n");
    chown(log.c_str(), kNobody, kNobody);
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 && errno == EMFILE) {
      // Root's inotify instances are shared by every process of root's on the host.
      GTEST_SKIP() << "no inotify instance left for root on this host";
    }
    ASSERT_GE(watch, 0) << strerror(errno);
    ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_MOVED_FROM), 0);
    std::atomic<bool> running{true};
    std::atomic<int> reader{-1};
    std::thread planter([&] {
      char events[4096];
      struct pollfd ready = {watch, POLLIN, 0};
      while (running) {
        if (poll(&ready, 1, 10) <= 0) {
          continue;
        }
        ssize_t got = read(watch, events, sizeof events);
        bool moved = false;
        for (ssize_t at = 0; at < got;) {
          auto *event = reinterpret_cast<struct inotify_event *>(events + at);
          moved = moved || (event->len > 0 && strcmp(event->name, "rireVuvur.log") == 0);
          at += static_cast<ssize_t>(sizeof *event + event->len);
        }
        if (moved && mkfifo(log.c_str(), 0600) == 0) {
          chown(log.c_str(), kNobody, kNobody);
          reader = open(log.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
          break;
        }
      }
      char buffer[65536];
      while (running) {
        if (reader < 0 || read(reader, buffer, sizeof buffer) <= 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
    });
    ProgramResult mounted =
        RunProgram(setUidProgram_, {"-f", disk, point}, environment,
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    running = false;
    planter.join();
    close(watch);
    planted += reader >= 0;
    if (mounted.status != 0) {
      std::cerr << "attempt " << attempt << ": planted " << (reader >= 0)
                << ", her run failed: " << mounted.out << mounted.err << "\n";
      if (reader >= 0) {
        close(reader);
      }
      continue;
    }
    pid_t started = DaemonOf(disk);
    struct stat logStatus;
    bool piped = false;
    for (int fd = 0; started > 0 && fd < 64 && !piped; fd++) {
      std::string at = "/proc/" + std::to_string(started) + "/fd/" + std::to_string(fd);
      std::error_code error;
      piped = std::filesystem::read_symlink(at, error) == log &&
              stat(at.c_str(), &logStatus) == 0 && S_ISFIFO(logStatus.st_mode);
    }
    std::cerr << "attempt " << attempt << ": her log planted " << (reader >= 0)
              << ", her daemon's log a pipe " << piped << "\n";
    if (piped) {
      daemon = started;
      pipe = reader;
    } else {
      if (reader >= 0) {
        close(reader);
      }
      RunAsUser({"-k", disk});
      AwaitGone(started, 30000);
    }
  }
  if (pipe >= 0) {
    close(pipe);
  }
  if (daemon > 0) {
    RunAsUser({"-k", disk});
    AwaitGone(daemon, 30000);
  }
  EXPECT_EQ(daemon, -1) << "her daemon keeps her pipe as its log";
  if (planted == 0) {
    // Her planting races her run's rename: a run faster than her here leaves the case nothing
    // to show, which is no fault of the run's.
    GTEST_SKIP() << "her pipe was never in place as her run opened its log (her planting lost "
                    "every race with her run's rename)";
  }
}

/* Runs command as her (uid and gid 65534), with no shell of the product's: the case's own. */
int AsHer(const std::string &command) {
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      _exit(126);
    }
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = -1;
  while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Her daemon put (by her) in a cgroup of hers under the v1 freezer, and frozen there, the cgroup
 * itself or the one above it: root's stat of her flat file waits on it, and its watcher ends
 * the connection after her bound (1 s), so that the stat ends long before many bounds. */
class V1Freeze : public WatcherAttack, public ::testing::WithParamInterface<bool> {};

TEST_P(V1Freeze, HerFrozenDaemonIsCutAfterItsBound) {
  if (access("/sys/fs/cgroup/freezer/cgroup.procs", W_OK) != 0) {
    GTEST_SKIP() << "no v1 freezer hierarchy here";
  }
  HerV1Cgroup above("/sys/fs/cgroup/freezer");
  ASSERT_FALSE(above.folder.empty()) << strerror(errno);
  chown((above.folder + "/freezer.state").c_str(), kNobody, kNobody);
  std::string below = above.folder + "/below";
  ASSERT_EQ(AsHer("mkdir " + below), 0);
  struct Below {
    std::string folder;
    ~Below() {
      for (int tries = 0; tries < 100 && rmdir(folder.c_str()) != 0; tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  } removeBelow{below};
  std::string frozen = GetParam() ? above.folder : below;
  std::string disk = MakeFlatExt4Disk("frozen", {{"a.txt", "a\n"}}, true, 16);
  std::string point = MakeDirectory("frozenPoint", true);
  std::vector<std::string> environment = Environment(true);
  environment.push_back(kShortBound);
  ProgramResult mounted =
      RunProgram(setUidProgram_, {"-f", disk, point}, environment,
                 {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  pid_t daemon = DaemonOf(disk);
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(Watched(daemon));
  ASSERT_EQ(AsHer("echo " + std::to_string(daemon) + " > " + below + "/cgroup.procs"), 0);
  ASSERT_EQ(AsHer("echo FROZEN > " + frozen + "/freezer.state"), 0);
  pid_t looker = fork();
  ASSERT_GE(looker, 0);
  if (looker == 0) {
    int fd = open((point + "/flat").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    char *buffer = static_cast<char *>(aligned_alloc(4096, 4096));
    _exit(fd >= 0 && pread(fd, buffer, 4096, 0) == 4096 ? 0 : 1);
  }
  bool ended = false;
  int status = -1;
  for (int tenth = 0; tenth < 300 && !ended; tenth++) {
    ended = waitpid(looker, &status, WNOHANG) == looker;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string state = ReadWholeFile("/proc/" + std::to_string(daemon) + "/stat");
  std::string freezer = ReadWholeFile(below + "/freezer.state");
  AsHer("echo THAWED > " + frozen + "/freezer.state");
  if (!ended) {
    waitpid(looker, &status, 0);
  }
  // Her daemon, going on, ends (its connection was ended) and takes its flat mount down; what
  // would stay goes with her -k.
  bool daemonGone = AwaitGone(daemon, 30000);
  if (!daemonGone) {
    WriteWholeFile("/sys/fs/cgroup/freezer/cgroup.procs", std::to_string(daemon));
  }
  bool stood = IsMountPoint(point);
  std::vector<std::string> before = RunFiles();
  ProgramResult closed = RunAsUser({"-k", disk});
  if (stood) {
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  }
  EXPECT_TRUE(RunFiles().empty()) << "her -k left her ended disk's records; before it: "
                                  << before.size() << " (" << closed.out << closed.err << ")";
  EXPECT_TRUE(ended) << "root's read of her frozen daemon's flat file waited 30 s (its state: "
                     << state.substr(0, 40) << ", its freezer: " << freezer << ")";
  EXPECT_FALSE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the read was answered by a frozen daemon";
  EXPECT_TRUE(daemonGone);
  EXPECT_FALSE(IsMountPoint(point));
}

INSTANTIATE_TEST_SUITE_P(Freezes, V1Freeze, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("TheCgroupAbove")
                                             : std::string("ItsOwnCgroup");
                         });

}  // namespace
}  // namespace e2e
