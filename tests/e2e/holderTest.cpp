/*
 * The holder of a folder that gives no file handle (a folder of an overlay file system) or is the
 * root of a mount: a process of root's that keeps the folder while her mount stands on it, for
 * the unmount to take it from. Nothing of hers reaches it (her cgroups, limits, out-of-memory
 * choice), it says in `ps` what it is, one user's holders are counted, it sleeps through mount
 * changes that are not its own, and it outlives a run killed while mount(8) runs, so that the
 * mount that lands afterwards is removed by the next run.
 */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2eFixture.h"

namespace e2e {
namespace {

/* The folders that need a holder. */
enum class HeldPlace {
  kTmpfsRoot,     // the root of a tmpfs of hers
  kOverlayFolder  // a folder of hers on an overlay file system (no file handles)
};

const char *HeldPlaceName(HeldPlace place) {
  return place == HeldPlace::kTmpfsRoot ? "TmpfsRoot" : "OverlayFolder";
}

/* The number in a "Name:\tnumber" line of a /proc status file, -1 when it is not there. */
long StatusNumber(pid_t process, const std::string &name) {
  std::istringstream status(ReadWholeFile("/proc/" + std::to_string(process) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      return atol(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

/* The CPU time the process spent so far (user and system), in clock ticks; -1 when unknown. */
long CpuTicks(pid_t process) {
  std::string stat = ReadWholeFile("/proc/" + std::to_string(process) + "/stat");
  size_t close = stat.rfind(')');
  std::istringstream fields(close == std::string::npos ? "" : stat.substr(close + 2));
  std::vector<std::string> words;
  for (std::string word; fields >> word;) {
    words.push_back(word);
  }
  // utime and stime are the 14th and 15th fields of the line, the 12th and 13th after the name.
  return words.size() > 12 ? std::stol(words[11]) + std::stol(words[12]) : -1;
}

/* Whether the process is there (not yet reaped, not a zombie). */
bool Alive(pid_t process) {
  std::string stat = ReadWholeFile("/proc/" + std::to_string(process) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

/* The mount(8) that the run started, at any depth below it, once it has stopped itself; -1 until
 * then. */
pid_t StoppedMountOf(pid_t run) {
  for (pid_t process : DescendantsOf(run)) {
    if (ReadWholeFile("/proc/" + std::to_string(process) + "/stat").find("(mount) T") !=
        std::string::npos) {
      return process;
    }
  }
  return -1;
}

/* A process's resource limits, as /proc/<pid>/limits shows them: each row's name, soft and hard
 * limit (UINT64_MAX for "unlimited"). */
struct LimitRow {
  std::string name;
  uint64_t soft;
  uint64_t hard;
};

std::vector<LimitRow> LimitsOf(pid_t process) {
  std::vector<LimitRow> rows;
  std::istringstream table(ReadWholeFile("/proc/" + std::to_string(process) + "/limits"));
  auto value = [](const std::string &text) {
    return text == "unlimited" ? UINT64_MAX : std::stoull(text);
  };
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // Columns of 26, 21 and 21 characters: the name holds spaces, the limits none.
    std::istringstream limits(line.size() > 26 ? line.substr(26) : "");
    std::string soft;
    std::string hard;
    if (limits >> soft >> hard) {
      rows.push_back({line.substr(0, 26), value(soft), value(hard)});
    }
  }
  return rows;
}

/* Whether this process may raise a hard resource limit (CAP_SYS_RESOURCE in its effective set):
 * the holder may then take any of pid 1's; without it, no process of the run can lift a hard limit
 * the user set, and the holder's soft limits go as far as its hard ones. */
bool RootRaisesHardLimits() {
  constexpr int kSysResource = 24;
  std::istringstream status(ReadWholeFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> kSysResource & 1) != 0;
    }
  }
  return false;
}

/* The process's limits are pid 1's (a hard one lower only where root may not raise it, the soft
 * one then at most at it), none of the caller's. */
void ExpectRootsLimits(pid_t process, const std::string &what) {
  std::vector<LimitRow> limits = LimitsOf(process);
  std::vector<LimitRow> rootLimits = LimitsOf(1);
  ASSERT_EQ(limits.size(), rootLimits.size()) << what;
  bool raises = RootRaisesHardLimits();
  for (size_t i = 0; i < rootLimits.size(); i++) {
    const LimitRow &held = limits[i];
    const LimitRow &root = rootLimits[i];
    SCOPED_TRACE(what + ": " + root.name);
    if (raises) {
      EXPECT_EQ(held.hard, root.hard);
    } else {
      EXPECT_LE(held.hard, root.hard);
    }
    EXPECT_EQ(held.soft, std::min(root.soft, held.hard));
  }
}

/* The parent of a process, -1 once it is gone. */
pid_t ParentOf(pid_t process) {
  std::string stat = ReadWholeFile("/proc/" + std::to_string(process) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

/* Makes and removes folders that need holders, and runs her program in ways a shell cannot. */
class Holders : public E2eTest {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/rvHolders.XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      imageDir_ = pattern;
      if (!MakeRawImage(imageDir_ + "/disk.raw", 16, {{"a.txt", "a\n"}})) {
        imageDir_.clear();
      }
    }
  }
  static void TearDownTestSuite() {
    if (!imageDir_.empty()) {
      std::filesystem::remove_all(imageDir_);
    }
  }

  void SetUp() override {
    E2eTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) {
      ASSERT_FALSE(imageDir_.empty()) << "the shared disk image could not be made";
    }
  }

  void TearDown() override {
    for (auto mount = placeMounts_.rbegin(); mount != placeMounts_.rend(); ++mount) {
      if (umount2(mount->c_str(), 0) != 0) {
        ADD_FAILURE() << "the place's mount " << *mount
                      << " could not be removed: " << strerror(errno);
        umount2(mount->c_str(), MNT_DETACH);
      }
    }
    for (auto group = cgroups_.rbegin(); group != cgroups_.rend(); ++group) {
      // Emptied by its cgroup.kill or by the ends of what ran in it; a moment for the kernel.
      for (int tries = 0; tries < 200 && rmdir(group->c_str()) != 0 && errno == EBUSY; tries++) {
        usleep(50 * 1000);
      }
    }
    E2eTest::TearDown();
  }

  /* Her disk: a copy of an image behind a flat descriptor, in a folder of hers. */
  std::string MakeDisk(const std::string &folder = "user", const std::string &image = "") {
    std::string directory = MakeDirectory(folder, true);
    std::string raw = directory + "/disk.raw";
    std::filesystem::copy_file(image.empty() ? imageDir_ + "/disk.raw" : image, raw);
    std::string disk = directory + "/disk.plax";
    WriteFlatDisk(disk, raw);
    GiveToUser({disk, FlatExtent(disk)});
    return disk;
  }

  /* A mount the place is made of (root's, undone by the tear-down). */
  bool PlaceMount(const std::vector<std::string> &mountArgs, const std::string &at) {
    std::vector<std::string> args = {"mount"};
    args.insert(args.end(), mountArgs.begin(), mountArgs.end());
    args.push_back(at);
    ToolResult result = RunTool(args);
    if (result.status != 0) {
      ADD_FAILURE() << "mount of the place at " << at << ": " << result.output;
      return false;
    }
    placeMounts_.push_back(at);
    return true;
  }

  /* A folder she mounts on that needs a holder, named name; "" when it cannot be made. */
  std::string HeldFolder(HeldPlace place, const std::string &name = "point") {
    if (place == HeldPlace::kTmpfsRoot) {
      MakeDirectory("roots/her", true);
      std::string point = MakeDirectory("roots/her/" + name, true);
      std::string owner = "uid=" + std::to_string(kNobody) + ",gid=" + std::to_string(kNobody);
      return PlaceMount({"-t", "tmpfs", "-o", "size=1m,mode=0755," + owner, "hers"}, point) ? point
                                                                                            : "";
    }
    if (OverlayTop().empty()) {
      return "";
    }
    MakeDirectory("overlay/her", true);
    return MakeDirectory("overlay/her/" + name, true);
  }

  /* The test's overlay file system (no file handles), mounted at "overlay" when first asked for;
   * "" when it cannot be. */
  std::string OverlayTop() {
    std::string top = dir_ + "/overlay";
    if (!std::filesystem::exists(top)) {
      for (const char *folder : {"lower", "upper", "work", "overlay"}) {
        MakeDirectory(folder);
      }
      if (!PlaceMount(
              {"-t", "overlay", "-o",
               "lowerdir=" + dir_ + "/lower,upperdir=" + dir_ + "/upper,workdir=" + dir_ + "/work",
               "holderOverlay"},
              top)) {
        return "";
      }
    }
    return top;
  }

  /* The processes the run files name as holders of covered folders ("held:<pid>:..."). */
  static std::vector<pid_t> HoldersNamed() {
    std::vector<pid_t> holders;
    if (!std::filesystem::exists(kRunDirectory)) {
      return holders;
    }
    for (const auto &entry : std::filesystem::directory_iterator(kRunDirectory)) {
      if (!entry.is_regular_file()) {
        continue;
      }
      std::string text = ReadWholeFile(entry.path());
      for (size_t at = text.find("held:"); at != std::string::npos;
           at = text.find("held:", at + 1)) {
        pid_t holder = static_cast<pid_t>(atol(text.c_str() + at + strlen("held:")));
        if (std::find(holders.begin(), holders.end(), holder) == holders.end()) {
          holders.push_back(holder);
        }
      }
    }
    return holders;
  }

  /* Her set-uid program, started in a child of the test that first runs setUp as root (to put
   * itself in a cgroup, take on a limit or an out-of-memory choice of hers) and then becomes her:
   * what it printed and its exit status. */
  ProgramResult RunAsUserAfter(const std::function<bool()> &setUp,
                               const std::vector<std::string> &arguments) const {
    ProgramResult result;
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2";
      return result;
    }
    std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                    "--clear-groups", setUidProgram_};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = Environment(true);
    pid_t child = fork();
    if (child == 0) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(outPipe[1], 1);
      dup2(errPipe[1], 2);
      if (!setUp()) {
        _exit(126);
      }
      ExecInChild(all, environment);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    for (auto [fd, text] : {std::pair{outPipe[0], &result.out}, {errPipe[0], &result.err}}) {
      char buffer[4096];
      ssize_t got;
      while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        text->append(buffer, static_cast<size_t>(got));
      }
      close(fd);
    }
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
      result.status = WEXITSTATUS(status);
    }
    return result;
  }

  /* Nothing of the disk is left at point (only the mounts that were there before), nor a loop of
   * it, a run file or a process. */
  void ExpectNothingLeft(const std::string &disk, const std::string &point, size_t mountsBefore) {
    EXPECT_EQ(MountsAt(point).size(), mountsBefore) << "a mount of the disk stays at " << point;
    EXPECT_TRUE(MountsUnder("/run/ostrel").empty()) << "the disk's own mount stays";
    EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
    EXPECT_EQ(RunFiles(), std::vector<std::string>{});
    for (pid_t child : Children()) {
      EXPECT_TRUE(AwaitExit(child, 60000)) << "a process of the run stays: " << child;
    }
  }

  /* A disk of user's own (h.txt, "h\n", on its partition) in a folder "his" of his; "" when it
   * could not be made. */
  std::string HisDisk(uid_t user) {
    std::string folder = MakeDirectory("his");
    std::string raw = folder + "/his.raw";
    if (!MakeRawImage(raw, 16, {{"h.txt", "h\n"}})) {
      return "";
    }
    std::string disk = folder + "/his.plax";
    WriteFlatDisk(disk, raw);
    for (const std::string &his : {folder, disk, FlatExtent(disk)}) {
      if (chown(his.c_str(), user, user) != 0) {
        return "";
      }
    }
    return disk;
  }

  /* The set-uid program run as user (with her environment); RunAs(bool) runs it as her or
   * root. */
  using E2eTest::RunAs;
  ProgramResult RunAs(uid_t user, const std::vector<std::string> &arguments) const {
    return RunProgram(setUidProgram_, arguments, Environment(true),
                      {"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
                       "--regid=" + std::to_string(user), "--clear-groups"});
  }

  /* Every log of the program under the test's home folder, read whole. */
  std::string Logs() const {
    std::string all;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_ + "/home")) {
      std::string name = entry.path().filename();
      if (name.rfind("rireVuvur", 0) == 0 && name.find(".log") != std::string::npos) {
        all += ReadWholeFile(entry.path());
      }
    }
    return all;
  }

  static std::string imageDir_;
  std::vector<std::string> placeMounts_;
  std::vector<std::string> cgroups_;
};

std::string Holders::imageDir_;

/*
 * A run killed while mount(8) runs on a held folder.
 */

enum class Remover { kHerUnmount, kHerClose, kRootClear };

struct KilledCase {
  HeldPlace place;
  Remover remover;
};

void PrintTo(const KilledCase &killed, std::ostream *out) {
  *out << HeldPlaceName(killed.place) << " " << static_cast<int>(killed.remover);
}

/* Stops mount(8) as the program starts it, for a run to be killed meanwhile. */
class MountStopper : public Holders {
 protected:
  /* Her mount on point, of disk, removed the way remover names. */
  ProgramResult RemoveHers(Remover remover, const std::string &point, const std::string &disk) {
    switch (remover) {
      case Remover::kHerUnmount:
        return RunAsUser({"-d", point});
      case Remover::kHerClose:
        return RunAsUser({"-k", disk});
      case Remover::kRootClear:
        return Run({"-x"});
    }
    return {};
  }

  void TearDown() override {
    stopping_.PutBack();
    Holders::TearDown();
  }

  /* Puts, in the test's own mount namespace, a mount(8) that stops itself as it starts (and goes
   * on as the real one when it is continued) where the program finds mount(8). */
  bool StopMountAtItsStart(const std::string &program = "mount") {
    return stopping_.Place(dir_, program);
  }

  /* The real mount(8) where the program finds it again; the stopped one keeps running the file
   * it opened. */
  void PutBackMount() { stopping_.PutBack(); }

  /* Starts her run of disk on point, silent, from the cgroup when one is named, with the more
   * variables given: its process, or -1 when it could not be started. */
  pid_t StartHerRun(const std::string &disk, const std::string &point, const std::string &cgroup,
                    const std::vector<std::string> &more = {},
                    const std::function<bool()> &setUp = nullptr) {
    std::vector<std::string> all = {"/usr/bin/setpriv",
                                    "--reuid=65534",
                                    "--regid=65534",
                                    "--clear-groups",
                                    setUidProgram_,
                                    disk,
                                    point};
    std::vector<std::string> environment = Environment(true);
    environment.insert(environment.end(), more.begin(), more.end());
    pid_t run = fork();
    if (run == 0) {
      if (!cgroup.empty()) {
        std::ofstream(cgroup + "/cgroup.procs") << getpid() << std::flush;
      }
      if (setUp && !setUp()) {
        _exit(126);
      }
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      ExecInChild(all, environment);
    }
    return run;
  }

  /* Starts her run of disk on point, silent, and finds its mount(8) stopped as it starts: the
   * stopped mount(8) (-1 when never seen, the run then killed and awaited). The real mount(8) is
   * put back either way. */
  pid_t StartRunStoppedAtMount(const std::string &disk, const std::string &point, pid_t *run,
                               const std::vector<std::string> &more = {},
                               const std::function<bool()> &setUp = nullptr) {
    *run = StartHerRun(disk, point, "", more, setUp);
    if (*run < 0) {
      ADD_FAILURE() << "fork: " << strerror(errno);
      PutBackMount();
      return -1;
    }
    pid_t stopped = -1;
    for (int looks = 0; looks < 6000 && stopped < 0; looks++) {
      stopped = StoppedMountOf(*run);
      if (stopped < 0) {
        usleep(10000);
      }
    }
    PutBackMount();
    if (stopped < 0) {
      kill(*run, SIGKILL);
      AwaitExit(*run, 60000);
    }
    return stopped;
  }

  /* Starts her run of disk on point, silent (from the cgroup when one is named), and finds the
   * file-system helper mount(8) starts stopped as it starts (see StopMountAtItsStart), and her
   * disk's daemon. False when either is never seen: the run is then killed and awaited. The real
   * mount(8) is put back either way. */
  bool StartRunStoppedAtHelper(const std::string &disk, const std::string &point,
                               const std::string &cgroup, pid_t *run, pid_t *stopped,
                               pid_t *daemon) {
    *stopped = -1;
    *daemon = -1;
    *run = StartHerRun(disk, point, cgroup);
    if (*run < 0) {
      PutBackMount();
      return false;
    }
    for (int looks = 0; looks < 6000 && *stopped < 0; looks++) {
      for (pid_t process : DescendantsOf(*run)) {
        if (ReadWholeFile("/proc/" + std::to_string(process) + "/stat").find("(mount.ntfs) T") !=
            std::string::npos) {
          *stopped = process;
        }
      }
      if (*stopped < 0) {
        usleep(10000);
      }
    }
    PutBackMount();
    for (pid_t process : Children()) {
      std::string line = ReadWholeFile("/proc/" + std::to_string(process) + "/cmdline");
      if (process != *run && line.find(disk) != std::string::npos &&
          line.find("holder") == std::string::npos) {
        *daemon = process;
      }
    }
    if (*stopped < 0 || *daemon < 0) {
      kill(*run, SIGKILL);
      AwaitExit(*run, 60000);
      return false;
    }
    return true;
  }

  /* The pending partition-mount records the run files of disk hold now (its info file, named by
   * the disk's ID). */
  static int PendingRecordsOf(const std::string &disk) {
    std::string text = ReadWholeFile(
        std::string(kRunDirectory) + "/" +
        std::to_string(RireVuvurComputeDiskID(std::filesystem::canonical(disk).c_str())) + ".info");
    int records = 0;
    for (size_t at = text.find("pendingMountPath"); at != std::string::npos;
         at = text.find("pendingMountPath", at + 1)) {
      records++;
    }
    return records;
  }

  StoppingTool stopping_;
};

class KilledWhileMountRuns : public MountStopper,
                             public ::testing::WithParamInterface<KilledCase> {};

/* Her partition mount on a held folder, killed while its mount(8) runs (stopped as it starts,
 * then let go on once the run is gone): the mount lands after the run's end. Her unmount of the
 * folder, her close of the disk or root's clearing of everything removes it, as on a folder that
 * gives a handle, and nothing is left. */
TEST_P(KilledWhileMountRuns, TheNextRunRemovesTheMount) {
  const KilledCase &c = GetParam();
  std::string point = HeldFolder(c.place);
  ASSERT_FALSE(point.empty());
  size_t before = MountsAt(point).size();
  std::string disk = MakeDisk();
  ASSERT_TRUE(StopMountAtItsStart());

  pid_t run = -1;
  pid_t stopped = StartRunStoppedAtMount(disk, point, &run);
  ASSERT_GT(stopped, 0) << "the run's mount(8) was never seen";
  std::vector<pid_t> holders = HoldersNamed();
  ASSERT_EQ(holders.size(), 1u) << "no holder named in the pending record";

  ASSERT_EQ(kill(run, SIGKILL), 0);
  ASSERT_TRUE(AwaitExit(run, 60000));
  // Time for a holder that took the run's end for its cue to end (one that waits for mount(8)
  // stays).
  AwaitExit(holders[0], 2000);
  ASSERT_EQ(kill(stopped, SIGCONT), 0);
  ASSERT_TRUE(AwaitGone(stopped, 60000) && AwaitMountsRunning(60000)) << "mount(8) did not end";
  ASSERT_EQ(MountsAt(point).size(), before + 1) << "mount(8) made no mount once let go on";
  EXPECT_EQ(ReadWholeFile(point + "/a.txt"), "a\n");

  ProgramResult removed = RemoveHers(c.remover, point, disk);
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.err.find("not unmounted"), std::string::npos) << removed.err;
  EXPECT_EQ(MountsAt(point).size(), before) << "the mount stays: " << removed.err;
  if (MountsAt(point).size() > before) {
    umount2(point.c_str(), MNT_DETACH);  // what no run could remove, for the rest to go
  }
  if (c.remover != Remover::kRootClear) {
    ProgramResult closed = RunAsUser({"-k", disk});
    EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{}) << "her -k left: " << closed.err;
  }
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  ExpectNothingLeft(disk, point, before);
}

std::string KilledCaseName(const ::testing::TestParamInfo<KilledCase> &info) {
  const char *removers[] = {"HerUnmount", "HerClose", "RootClear"};
  return std::string(HeldPlaceName(info.param.place)) + "_" +
         removers[static_cast<int>(info.param.remover)];
}

INSTANTIATE_TEST_SUITE_P(
    HeldFolders, KilledWhileMountRuns,
    ::testing::Values(KilledCase{HeldPlace::kTmpfsRoot, Remover::kHerUnmount},
                      KilledCase{HeldPlace::kTmpfsRoot, Remover::kHerClose},
                      KilledCase{HeldPlace::kTmpfsRoot, Remover::kRootClear},
                      KilledCase{HeldPlace::kOverlayFolder, Remover::kHerUnmount},
                      KilledCase{HeldPlace::kOverlayFolder, Remover::kHerClose},
                      KilledCase{HeldPlace::kOverlayFolder, Remover::kRootClear}),
    KilledCaseName);

/*
 * A run killed while its mount(8) is held up, and her second run on the same folder meanwhile.
 */

enum class SecondRemover { kHerUnmount, kHerCloseOfTheKilled, kHerCloseOfTheSecond, kRootClear };

struct SecondRunCase {
  HeldPlace place;
  SecondRemover remover;
};

void PrintTo(const SecondRunCase &second, std::ostream *out) {
  *out << HeldPlaceName(second.place) << " " << static_cast<int>(second.remover);
}

class KilledBesideASecondRun : public MountStopper,
                               public ::testing::WithParamInterface<SecondRunCase> {};

/* Her partition mount on a held folder whose mount(8) is held up by her own stopped daemon (it
 * reads the disk through it), the run killed meanwhile, and her run of another disk on the same
 * folder before that mount(8) goes on and lands. Whatever the second run says, no mount is left
 * that no run can remove: her -d of the folder, her -k of either disk or root's -x, then the
 * others, take everything down. */
TEST_P(KilledBesideASecondRun, LeavesNothingNoRunCanRemove) {
  const SecondRunCase &c = GetParam();
  std::string point = HeldFolder(c.place);
  ASSERT_FALSE(point.empty());
  size_t before = MountsAt(point).size();
  std::string killedDisk = MakeDisk();
  std::string secondDisk = MakeDisk("second");
  ASSERT_TRUE(StopMountAtItsStart());

  pid_t run = -1;
  pid_t mounter = StartRunStoppedAtMount(killedDisk, point, &run);
  ASSERT_GT(mounter, 0) << "the run's mount(8) was never seen";
  // Her daemon of the disk: a process of the run's, left to the test, that is not the holder.
  pid_t daemon = -1;
  for (pid_t child : Children()) {
    std::string line = ReadWholeFile("/proc/" + std::to_string(child) + "/cmdline");
    if (child != run && line.find(killedDisk) != std::string::npos &&
        line.find("holder") == std::string::npos) {
      daemon = child;
    }
  }
  ASSERT_GT(daemon, 0) << "her daemon of the disk was not found";
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  // mount(8) goes on into a read of the disk that her stopped daemon holds up, and stays there.
  ASSERT_EQ(kill(mounter, SIGCONT), 0);
  for (int looks = 0; looks < 6000 && Alive(mounter); looks++) {
    std::string stat = ReadWholeFile("/proc/" + std::to_string(mounter) + "/stat");
    if (stat.find(") D") != std::string::npos) {
      break;
    }
    usleep(10000);
  }
  ASSERT_EQ(kill(run, SIGKILL), 0);
  ASSERT_TRUE(AwaitExit(run, 60000));

  ProgramResult second = RunAsUser({secondDisk, point});
  ASSERT_EQ(kill(daemon, SIGCONT), 0);
  ASSERT_TRUE(AwaitGone(mounter, 60000) && AwaitMountsRunning(60000)) << "mount(8) did not end";

  ProgramResult removed;
  switch (c.remover) {
    case SecondRemover::kHerUnmount:
      removed = RunAsUser({"-d", point});
      break;
    case SecondRemover::kHerCloseOfTheKilled:
      removed = RunAsUser({"-k", killedDisk});
      break;
    case SecondRemover::kHerCloseOfTheSecond:
      removed = RunAsUser({"-k", secondDisk});
      break;
    case SecondRemover::kRootClear:
      removed = Run({"-x"});
      break;
  }
  std::string said = "second run (" + std::to_string(second.status) + "): " + second.out +
                     second.err + "\nfirst removal (" + std::to_string(removed.status) +
                     "): " + removed.out + removed.err;
  EXPECT_EQ(removed.err.find("Other mounts stand on"), std::string::npos) << said;
  ProgramResult unmounted = RunAsUser({"-d", point});
  ProgramResult closedKilled = RunAsUser({"-k", killedDisk});
  ProgramResult closedSecond = RunAsUser({"-k", secondDisk});
  ProgramResult cleared = Run({"-x"});
  said += "\n-d: " + unmounted.err + "\n-k: " + closedKilled.err + "\n-k: " + closedSecond.err +
          "\n-x: " + cleared.err;
  EXPECT_EQ(cleared.status, 0) << said;
  EXPECT_EQ(MountsAt(point).size(), before) << "mounts no run removed stay: " << said;
  while (MountsAt(point).size() > before) {
    if (umount2(point.c_str(), MNT_DETACH) != 0) {
      break;  // what no run could remove, for the rest to go
    }
  }
  ExpectNothingLeft(killedDisk, point, before);
  EXPECT_EQ(LoopsOfDisk(secondDisk), std::vector<std::string>{});
}

std::string SecondRunCaseName(const ::testing::TestParamInfo<SecondRunCase> &info) {
  const char *removers[] = {"HerUnmount", "HerCloseOfTheKilled", "HerCloseOfTheSecond",
                            "RootClear"};
  return std::string(HeldPlaceName(info.param.place)) + "_" +
         removers[static_cast<int>(info.param.remover)];
}

INSTANTIATE_TEST_SUITE_P(
    HeldFolders, KilledBesideASecondRun,
    ::testing::Values(SecondRunCase{HeldPlace::kTmpfsRoot, SecondRemover::kHerUnmount},
                      SecondRunCase{HeldPlace::kTmpfsRoot, SecondRemover::kHerCloseOfTheSecond},
                      SecondRunCase{HeldPlace::kOverlayFolder, SecondRemover::kHerCloseOfTheKilled},
                      SecondRunCase{HeldPlace::kOverlayFolder, SecondRemover::kRootClear}),
    SecondRunCaseName);

/*
 * Her partition mount cut while its record is pending, the folder above it renamed by her.
 */

/* Renames from to to as user (as she may in a sticky folder, her folder); whether it was done. */
bool RenameAs(uid_t user, const std::string &from, const std::string &to) {
  pid_t child = fork();
  if (child == 0) {
    _exit(setresgid(user, user, user) == 0 && setresuid(user, user, user) == 0 &&
                  rename(from.c_str(), to.c_str()) == 0
              ? 0
              : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

struct RenamedPendingCase {
  const char *name;
  bool byRoot;      // the new folder of her old name, and its mount, are root's (else his)
  bool flat;        // a flat mount (-f) there, else a partition mount
  Remover remover;  // what takes her mount down (her -d names it at its new name)
  bool whileHeld;   // the mount on the old name is made while her mount(8) is still held (else
                    // her own second mount on the new name is tried then)
  bool keepsDisk;   // her disk has a second partition mounted elsewhere: it stays after her -d
  bool onOverlay = false;  // the shared folder lies on an overlay (no file handles), else on the
                           // test's own file system
};

void PrintTo(const RenamedPendingCase &renamed, std::ostream *out) {
  *out << renamed.name;
}

class RenamedPending : public MountStopper,
                       public ::testing::WithParamInterface<RenamedPendingCase> {};

/* Her partition mount on d/x in a sticky shared folder, her run killed while its mount(8) is held
 * (its pending record stands, naming d/x), then she renames d to dA. What is in use is the folder
 * that mount(8) lands on, dA/x: her own second mount there is refused while that mount(8) may
 * still land, and once it has. Another user's (or root's) own new d/x is free, also while her
 * mount(8) still holds its place: his or root's mount there is made and unmounted. Then her mount
 * is taken down (her -d at its new name leaves no pending record of it) and nothing is left. */
TEST_P(RenamedPending, TheOldNameIsFreeAndTheFolderStaysInUse) {
  constexpr uid_t kOther = 23456;
  const RenamedPendingCase &c = GetParam();
  ASSERT_TRUE(!c.onOverlay || !OverlayTop().empty());
  std::string under = c.onOverlay ? "overlay/shared" : "shared";
  std::string shared = MakeDirectory(under);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  MakeDirectory(under + "/d", true);
  std::string point = MakeDirectory(under + "/d/x", true);
  std::string moved = shared + "/dA/x";
  size_t before = MountsAt(point).size();
  std::string twoPartitions = dir_ + "/two.raw";
  ASSERT_TRUE(!c.keepsDisk || MakeTwoPartitionImage(twoPartitions));
  std::string disk = MakeDisk("user", c.keepsDisk ? twoPartitions : "");
  std::string herFile = c.keepsDisk ? "/one.txt" : "/a.txt";
  std::string herText = c.keepsDisk ? "one.txt" : "a\n";
  std::string elsewhere = MakeDirectory("elsewhere", true);
  if (c.keepsDisk) {
    ProgramResult other = RunAsUser({disk, "2", elsewhere});
    ASSERT_EQ(other.status, 0) << other.out << other.err;
  }
  std::string second = MakeDisk("second");
  std::string hisDisk = HisDisk(kOther);
  ASSERT_FALSE(hisDisk.empty()) << "his disk could not be made";
  std::string rootsDisk = MakeFlatExt4Disk("roots", {{"h.txt", "h\n"}});
  ASSERT_TRUE(StopMountAtItsStart());

  pid_t run = -1;
  pid_t mounter = StartRunStoppedAtMount(disk, point, &run);
  ASSERT_GT(mounter, 0) << "her run's mount(8) was never seen";
  ASSERT_EQ(kill(run, SIGKILL), 0);
  ASSERT_TRUE(AwaitExit(run, 60000));
  ASSERT_TRUE(RenameAs(kNobody, shared + "/d", shared + "/dA"));

  // The old name, made anew by another: free, also while her mount(8) holds its place. Her held
  // mount(8) is ended at the run's deadline: while it is held, only this is done.
  uid_t maker = c.byRoot ? 0 : kOther;
  std::string fresh = shared + "/d/x";
  auto runByMaker = [&](std::vector<std::string> arguments) {
    return c.byRoot ? Run(arguments) : RunAs(kOther, arguments);
  };
  auto mountOnTheOldName = [&] {
    MakeDirectory(under + "/d/x");
    for (const std::string &made : {shared + "/d", fresh}) {
      ASSERT_EQ(chown(made.c_str(), maker, maker), 0) << made;
    }
    std::vector<std::string> arguments = {c.byRoot ? rootsDisk : hisDisk, fresh};
    if (c.flat) {
      arguments.insert(arguments.begin(), "-f");
    }
    ProgramResult made = runByMaker(arguments);
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_TRUE(IsMountPoint(fresh));
    if (c.flat) {
      EXPECT_TRUE(std::filesystem::is_regular_file(fresh + "/flat"));
    } else {
      EXPECT_EQ(ReadWholeFile(fresh + "/h.txt"), "h\n");
    }
  };
  if (c.whileHeld) {
    mountOnTheOldName();
  } else {
    // Her own mount on the folder her held mount(8) lands on: refused, as it would lie under hers.
    ProgramResult underHers = RunAsUser({second, moved});
    EXPECT_NE(underHers.status, 0) << underHers.out << underHers.err;
    EXPECT_EQ(MountsAt(moved).size(), before) << "her second mount was made under the held one";
    EXPECT_EQ(LoopsOfDisk(second), std::vector<std::string>{});
  }

  ASSERT_EQ(kill(mounter, SIGCONT), 0);
  ASSERT_TRUE(AwaitGone(mounter, 60000) && AwaitMountsRunning(60000)) << "mount(8) did not end";
  // It landed on the folder it was given, not on the name.
  ASSERT_EQ(MountsAt(moved).size(), before + 1) << "mount(8) made no mount on her folder";
  EXPECT_EQ(ReadWholeFile(moved + herFile), herText);
  ProgramResult onHers = RunAsUser({second, moved});
  EXPECT_NE(onHers.status, 0) << onHers.out << onHers.err;
  EXPECT_EQ(MountsAt(moved).size(), before + 1) << "her second mount was made on the first";

  if (!c.whileHeld) {
    mountOnTheOldName();
  }
  ProgramResult unmounted = runByMaker({"-d", fresh});
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  EXPECT_FALSE(IsMountPoint(fresh));
  EXPECT_EQ(ReadWholeFile(moved + herFile), herText) << "her mount was taken with his";

  ProgramResult removed = RemoveHers(c.remover, moved, disk);
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(MountsAt(moved).size(), before) << "her mount stays: " << removed.err;
  if (MountsAt(moved).size() > before) {
    umount2(moved.c_str(), MNT_DETACH);  // what no run could remove, for the rest to go
  }
  if (c.remover == Remover::kHerUnmount) {
    EXPECT_EQ(PendingRecordsOf(disk), 0) << "her -d at " << moved << " left its pending record";
  }
  EXPECT_EQ(IsMountPoint(elsewhere), c.keepsDisk && c.remover != Remover::kRootClear)
      << "her other partition's mount";
  ProgramResult closed = RunAsUser({"-k", disk});
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << closed.err << cleared.out << cleared.err;
  ExpectNothingLeft(disk, moved, before);
  EXPECT_FALSE(IsMountPoint(elsewhere));
  for (const std::string &other : {second, hisDisk, rootsDisk}) {
    EXPECT_EQ(LoopsOfDisk(other), std::vector<std::string>{}) << other;
  }
}

const RenamedPendingCase kRenamedPending[] = {
    {"HisPartitionThenHerUnmount", false, false, Remover::kHerUnmount, false, false},
    {"HisFlatThenHerClose", false, true, Remover::kHerClose, false, false},
    {"RootsPartitionThenRootsClear", true, false, Remover::kRootClear, false, false},
    {"HisPartitionWhileHersIsHeld", false, false, Remover::kHerUnmount, true, true},
    {"HisFlatWhileHersIsHeld", false, true, Remover::kHerClose, true, false},
    {"RootsPartitionWhileHersIsHeld", true, false, Remover::kRootClear, true, false},
    {"RootsFlatWhileHersIsHeld", true, true, Remover::kHerUnmount, true, true},
    {"HisPartitionOnAnOverlayWhileHersIsHeld", false, false, Remover::kHerUnmount, true, false,
     true},
    {"HisFlatOnAnOverlayWhileHersIsHeld", false, true, Remover::kRootClear, true, false, true},
};

INSTANTIATE_TEST_SUITE_P(HeldFolders, RenamedPending, ::testing::ValuesIn(kRenamedPending),
                         [](const ::testing::TestParamInfo<RenamedPendingCase> &info) {
                           return std::string(info.param.name);
                         });

/*
 * Her flat mount standing on a folder whose parent she renamed.
 */

struct RenamedFlatCase {
  const char *name;
  bool onOverlay;  // the shared folder lies on an overlay (no file handles), else on a tmpfs
  bool hisFlat;    // his mount on the old name is a flat one (-f), else a partition mount
};

void PrintTo(const RenamedFlatCase &renamed, std::ostream *out) {
  *out << renamed.name;
}

class RenamedFlat : public MountStopper, public ::testing::WithParamInterface<RenamedFlatCase> {};

/* Her flat mount (-f) on d/x in a shared sticky folder, then her rename of d to dA: what is in use
 * is dA/x, where her mount stands now. His own new d/x is free: his mount there is made and
 * unmounted by his -d. Her -d at dA/x finds her mount there and unmounts it, and nothing is
 * left. */
TEST_P(RenamedFlat, HisNewFolderOfTheOldNameMountsAndHersUnmountsWhereItStands) {
  constexpr uid_t kOther = 23456;
  const RenamedFlatCase &c = GetParam();
  std::string under = "tmpfs";
  if (c.onOverlay) {
    ASSERT_FALSE(OverlayTop().empty());
    under = "overlay";
  } else {
    ASSERT_TRUE(PlaceMount({"-t", "tmpfs", "-o", "size=1m", "renamedTmpfs"}, MakeDirectory(under)));
  }
  std::string shared = MakeDirectory(under + "/shared");
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  MakeDirectory(under + "/shared/d", true);
  std::string point = MakeDirectory(under + "/shared/d/x", true);
  std::string moved = shared + "/dA/x";
  size_t before = MountsAt(point).size();
  std::string disk = MakeDisk();
  std::string hisDisk = HisDisk(kOther);
  ASSERT_FALSE(hisDisk.empty()) << "his disk could not be made";

  ProgramResult mounted = RunAsUser({"-f", disk, point});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  ASSERT_TRUE(RenameAs(kNobody, shared + "/d", shared + "/dA"));
  ASSERT_TRUE(std::filesystem::is_regular_file(moved + "/flat")) << "her mount did not move";

  std::string fresh = MakeDirectory(under + "/shared/d/x");
  for (const std::string &made : {shared + "/d", fresh}) {
    ASSERT_EQ(chown(made.c_str(), kOther, kOther), 0) << made;
  }
  std::vector<std::string> arguments = {hisDisk, fresh};
  if (c.hisFlat) {
    arguments.insert(arguments.begin(), "-f");
  }
  ProgramResult his = RunAs(kOther, arguments);
  EXPECT_EQ(his.status, 0) << his.out << his.err;
  EXPECT_EQ(his.err.find("already in use"), std::string::npos) << his.err;
  if (c.hisFlat) {
    EXPECT_TRUE(std::filesystem::is_regular_file(fresh + "/flat"));
  } else {
    EXPECT_EQ(ReadWholeFile(fresh + "/h.txt"), "h\n");
  }
  ProgramResult hisGone = RunAs(kOther, {"-d", fresh});
  EXPECT_EQ(hisGone.status, 0) << hisGone.out << hisGone.err;
  EXPECT_EQ(MountsAt(fresh).size(), before) << "his mount stays";
  EXPECT_TRUE(std::filesystem::is_regular_file(moved + "/flat")) << "her mount went with his";

  ProgramResult hers = RunAsUser({"-d", moved});
  EXPECT_EQ(hers.status, 0) << hers.out << hers.err;
  EXPECT_EQ(MountsAt(moved).size(), before) << "her mount stays: " << hers.err;
  if (MountsAt(moved).size() > before) {
    RunAsUser({"-k", disk});  // for the rest to go
  }
  RunAs(kOther, {"-k", hisDisk});
  ExpectNothingLeft(disk, moved, before);
  EXPECT_EQ(LoopsOfDisk(hisDisk), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(HeldFolders, RenamedFlat,
                         ::testing::Values(RenamedFlatCase{"TmpfsHisFlat", false, true},
                                           RenamedFlatCase{"TmpfsHisPartition", false, false},
                                           RenamedFlatCase{"OverlayHisFlat", true, true},
                                           RenamedFlatCase{"OverlayHisPartition", true, false}),
                         [](const ::testing::TestParamInfo<RenamedFlatCase> &info) {
                           return std::string(info.param.name);
                         });

/*
 * Two runs on one folder, by two names of it.
 */

enum class OtherName { kSymlink, kBindMount };

void PrintTo(OtherName name, std::ostream *out) {
  *out << (name == OtherName::kSymlink ? "a symbolic link" : "a bind mount");
}

class TwoNames : public MountStopper, public ::testing::WithParamInterface<OtherName> {};

/* Her partition mount on d/x, her run killed while its mount(8) is held, and her run of another
 * disk on the same folder by another name of it (a path through a symbolic link to d, or through a
 * bind mount of d): it meets the first on the folder's place, waits and is refused, mounting
 * nothing. Once the held mount(8) goes on its mount lands, and everything is removed. */
TEST_P(TwoNames, MeetOnTheFoldersPlace) {
  std::string folder = MakeDirectory("two/d", true);
  std::string point = MakeDirectory("two/d/x", true);
  std::string other;
  if (GetParam() == OtherName::kSymlink) {
    ASSERT_EQ(symlink(folder.c_str(), (dir_ + "/two/link").c_str()), 0) << strerror(errno);
    other = dir_ + "/two/link/x";
  } else {
    std::string view = MakeDirectory("two/view");
    ASSERT_TRUE(PlaceMount({"--bind", folder}, view));
    other = view + "/x";
  }
  size_t before = MountsAt(point).size();
  size_t otherBefore = MountsAt(other).size();
  std::string disk = MakeDisk();
  std::string second = MakeDisk("second");
  ASSERT_TRUE(StopMountAtItsStart());

  pid_t run = -1;
  pid_t mounter = StartRunStoppedAtMount(disk, point, &run);
  ASSERT_GT(mounter, 0) << "her run's mount(8) was never seen";
  ASSERT_EQ(kill(run, SIGKILL), 0);
  ASSERT_TRUE(AwaitExit(run, 60000));

  ProgramResult meanwhile = RunAsUser({second, other});
  EXPECT_NE(meanwhile.status, 0) << meanwhile.out << meanwhile.err;
  EXPECT_NE(meanwhile.err.find("Another run is mounting on"), std::string::npos) << meanwhile.err;
  EXPECT_EQ(MountsAt(other).size(), otherBefore) << "a second mount was made on her folder";
  EXPECT_EQ(LoopsOfDisk(second), std::vector<std::string>{});

  ASSERT_EQ(kill(mounter, SIGCONT), 0);
  ASSERT_TRUE(AwaitGone(mounter, 60000) && AwaitMountsRunning(60000)) << "mount(8) did not end";
  ASSERT_EQ(MountsAt(point).size(), before + 1) << "mount(8) made no mount on her folder";
  EXPECT_EQ(ReadWholeFile(point + "/a.txt"), "a\n");

  ProgramResult removed = RunAsUser({"-d", point});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  if (MountsAt(point).size() > before) {
    umount2(point.c_str(), MNT_DETACH);  // what no run could remove, for the rest to go
  }
  ProgramResult closed = RunAsUser({"-k", disk});
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << closed.err << cleared.out << cleared.err;
  ExpectNothingLeft(disk, point, before);
  EXPECT_EQ(LoopsOfDisk(second), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(HeldFolders, TwoNames,
                         ::testing::Values(OtherName::kSymlink, OtherName::kBindMount),
                         [](const ::testing::TestParamInfo<OtherName> &info) {
                           return info.param == OtherName::kSymlink ? "Symlink" : "BindMount";
                         });

/*
 * Her partition mount cut while its record is pending, its folder seen through another mount.
 */

struct PendingViewCase {
  const char *name;
  bool onARoot;     // her folder is the root of a tmpfs of hers (held by her run), else a folder
  Remover remover;  // what takes her mount down once it has landed
};

void PrintTo(const PendingViewCase &view, std::ostream *out) {
  *out << view.name;
}

class PendingSeenThroughABind : public MountStopper,
                                public ::testing::WithParamInterface<PendingViewCase> {};

/* Her partition mount on d/x of a shared tmpfs (or on the root of a tmpfs of hers there, which
 * her run holds), her run killed while its mount(8) is held (its pending record stands, naming
 * d/x). d is bound at e with what stands under it: a peer of each mount, which the kernel copies
 * her mount onto as it lands. e/x is the very folder, in use: his partition or flat mount there
 * would lie under hers, and is refused. y, another folder of the same file system seen through the
 * bind, is free. Once her mount has landed and is taken down, nothing stands at d/x nor e/x, and
 * e/x is free. Her folders are writable by all (not sticky), as his mounts on them need. */
TEST_P(PendingSeenThroughABind, TheFolderIsInUseThroughEveryMountOfIt) {
  constexpr uid_t kOther = 23456;
  const PendingViewCase &c = GetParam();
  std::string shared = MakeDirectory("shared");
  ASSERT_TRUE(PlaceMount({"-t", "tmpfs", "-o", "size=1m,mode=1777", "pendingShared"}, shared));
  ASSERT_EQ(RunTool({"mount", "--make-shared", shared}).status, 0);
  MakeDirectory("shared/d", true);
  std::string point = MakeDirectory("shared/d/x", true);
  ASSERT_EQ(chmod(point.c_str(), 0777), 0);
  if (c.onARoot) {
    std::string hers =
        "size=1m,mode=0777,uid=" + std::to_string(kNobody) + ",gid=" + std::to_string(kNobody);
    ASSERT_TRUE(PlaceMount({"-t", "tmpfs", "-o", hers, "hersShared"}, point));
  }
  std::string other = MakeDirectory(c.onARoot ? "shared/d/x/y" : "shared/d/y", true);
  ASSERT_EQ(chmod(other.c_str(), 0777), 0);
  ASSERT_TRUE(PlaceMount({"--rbind", shared + "/d"}, MakeDirectory("e")));
  if (c.onARoot) {
    // Her tmpfs goes first at the tear-down, and its copy on the bind with it.
    std::swap(placeMounts_[placeMounts_.size() - 1], placeMounts_[placeMounts_.size() - 2]);
  }
  std::string view = dir_ + "/e/x";
  std::string elsewhere = dir_ + (c.onARoot ? "/e/x/y" : "/e/y");
  size_t before = MountsAt(point).size();
  size_t beforeView = MountsAt(view).size();
  std::string disk = MakeDisk();
  std::string hisDisk = HisDisk(kOther);
  ASSERT_FALSE(hisDisk.empty()) << "his disk could not be made";
  ASSERT_TRUE(StopMountAtItsStart());

  pid_t run = -1;
  pid_t mounter = StartRunStoppedAtMount(disk, point, &run);
  ASSERT_GT(mounter, 0) << "her run's mount(8) was never seen";
  // Its keeper ends mount(8) at the run's deadline: stopped meanwhile, it lets the runs below
  // take what time a loaded machine gives them, and goes on once mount(8) has ended.
  pid_t keeper = ParentOf(mounter);
  struct GoesOn {
    pid_t process;
    ~GoesOn() { kill(process, SIGCONT); }
  } keeperGoesOn{keeper};
  ASSERT_EQ(ProcessName(keeper), "rireVuvur-mount");
  ASSERT_EQ(kill(keeper, SIGSTOP), 0);
  ASSERT_EQ(kill(run, SIGKILL), 0);
  ASSERT_TRUE(AwaitExit(run, 60000));

  struct Ask {
    const char *what;
    std::string at;
    bool flat;
    bool inUse;
  };
  const Ask asks[] = {
      {"his partition on e/x", view, false, true},
      {"his flat mount on e/x", view, true, true},
      {"his partition on y", elsewhere, false, false},
      {"his flat mount on y", elsewhere, true, false},
  };
  for (const Ask &ask : asks) {
    SCOPED_TRACE(ask.what);
    size_t had = MountsAt(ask.at).size();
    std::vector<std::string> arguments = {hisDisk, ask.at};
    if (ask.flat) {
      arguments.insert(arguments.begin(), "-f");
    }
    ProgramResult made = RunAs(kOther, arguments);
    if (ask.inUse) {
      EXPECT_EQ(made.status, 1) << made.out << made.err;
      EXPECT_NE(made.err.find(": The mountpoint is already in use\n"), std::string::npos)
          << made.err;
      EXPECT_EQ(MountsAt(ask.at).size(), had) << "his mount was made where hers lands";
    } else {
      EXPECT_EQ(made.status, 0) << made.out << made.err;
      EXPECT_TRUE(ask.flat ? std::filesystem::is_regular_file(ask.at + "/flat")
                           : ReadWholeFile(ask.at + "/h.txt") == "h\n")
          << "his mount is not there";
    }
    if (made.status == 0) {
      ProgramResult gone = RunAs(kOther, {"-d", ask.at});
      EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
      EXPECT_EQ(MountsAt(ask.at).size(), had) << gone.err;
    }
    EXPECT_EQ(LoopsOfDisk(hisDisk), std::vector<std::string>{});
  }

  ASSERT_EQ(kill(mounter, SIGCONT), 0);
  ASSERT_TRUE(AwaitGone(mounter, 60000)) << "mount(8) did not end";
  ASSERT_EQ(kill(keeper, SIGCONT), 0);
  ASSERT_TRUE(AwaitGone(keeper, 60000) && AwaitMountsRunning(60000)) << "its keeper did not end";
  ASSERT_EQ(MountsAt(point).size(), before + 1) << "mount(8) made no mount on her folder";
  EXPECT_EQ(MountsAt(view).size(), beforeView + 1) << "the kernel copied no mount onto the bind";
  EXPECT_EQ(ReadWholeFile(view + "/a.txt"), "a\n");

  ProgramResult removed = RemoveHers(c.remover, point, disk);
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(MountsAt(point).size(), before) << "her mount stays: " << removed.err;
  EXPECT_EQ(MountsAt(view).size(), beforeView) << "her mount stays on the bind";
  // What no run could remove goes, for the rest to go.
  while (MountsAt(point).size() > before && umount2(point.c_str(), MNT_DETACH) == 0) {
  }
  while (MountsAt(view).size() > beforeView && umount2(view.c_str(), MNT_DETACH) == 0) {
  }
  ProgramResult closed = RunAsUser({"-k", disk});
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << closed.err << cleared.out << cleared.err;
  ExpectNothingLeft(disk, point, before);

  // The view is free again.
  ProgramResult made = RunAs(kOther, {hisDisk, view});
  EXPECT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_EQ(ReadWholeFile(view + "/h.txt"), "h\n");
  ProgramResult unmounted = RunAs(kOther, {"-d", view});
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  EXPECT_EQ(MountsAt(view).size(), beforeView);
  EXPECT_EQ(MountsAt(point).size(), before);
  EXPECT_EQ(LoopsOfDisk(hisDisk), std::vector<std::string>{});
}

const PendingViewCase kPendingViews[] = {
    {"FolderThenHerUnmount", false, Remover::kHerUnmount},
    {"FolderThenRootsClear", false, Remover::kRootClear},
    {"RootOfAMountThenHerUnmount", true, Remover::kHerUnmount},
    {"RootOfAMountThenRootsClear", true, Remover::kRootClear},
};

INSTANTIATE_TEST_SUITE_P(HeldFolders, PendingSeenThroughABind, ::testing::ValuesIn(kPendingViews),
                         [](const ::testing::TestParamInfo<PendingViewCase> &info) {
                           return std::string(info.param.name);
                         });

/*
 * A mount standing on a folder, and a second run on that folder by the name a bind gives it.
 */

struct StackedCase {
  const char *name;
  bool flat;    // both mounts are flat ones, else partition mounts
  bool asUser;  // both runs are hers, else root's
};

void PrintTo(const StackedCase &stacked, std::ostream *out) {
  *out << stacked.name;
}

class StandingThroughABind : public Holders, public ::testing::WithParamInterface<StackedCase> {};

/* A mount of disk a on d/x of a shared tmpfs, d bound at e with what stands under it: the kernel
 * copies the mount onto e/x, recorded nowhere. A mount of disk b on e/x would lie on a's at both
 * names, and is refused as one on d/x is, for root too; nothing of b is made. One removal of a's
 * (root's -x, her -d on d/x) then leaves nothing at either name. */
TEST_P(StandingThroughABind, TheSecondMountByAnotherNameIsRefused) {
  const StackedCase &c = GetParam();
  std::string shared = MakeDirectory("shared");
  ASSERT_TRUE(PlaceMount({"-t", "tmpfs", "-o", "size=1m,mode=0755", "standingShared"}, shared));
  ASSERT_EQ(RunTool({"mount", "--make-shared", shared}).status, 0);
  MakeDirectory("shared/d", c.asUser);
  std::string point = MakeDirectory("shared/d/x", c.asUser);
  ASSERT_TRUE(PlaceMount({"--rbind", shared + "/d"}, MakeDirectory("e")));
  std::string view = dir_ + "/e/x";
  size_t before = MountsAt(point).size();
  size_t beforeView = MountsAt(view).size();
  std::string first = MakeDisk();
  std::string second = MakeDisk("second");
  auto mountOf = [&](const std::string &disk, const std::string &at) {
    std::vector<std::string> arguments = {disk, at};
    if (c.flat) {
      arguments.insert(arguments.begin(), "-f");
    }
    return RunAs(c.asUser, arguments);
  };

  ProgramResult mounted = mountOf(first, point);
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  ASSERT_EQ(MountsAt(view).size(), beforeView + 1) << "the kernel copied no mount onto the bind";

  ProgramResult refused = mountOf(second, view);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find(": The mountpoint is already in use\n"), std::string::npos)
      << refused.err;
  EXPECT_EQ(MountsAt(view).size(), beforeView + 1) << "a second mount stacked on the bind";
  EXPECT_EQ(MountsAt(point).size(), before + 1) << "a second mount stacked on the folder";
  EXPECT_EQ(LoopsOfDisk(second), std::vector<std::string>{});
  EXPECT_TRUE(c.flat ? std::filesystem::is_regular_file(view + "/flat")
                     : ReadWholeFile(view + "/a.txt") == "a\n")
      << "the first mount is not what is seen through the bind";

  ProgramResult removed = c.asUser ? RunAsUser({"-d", point}) : Run({"-x"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(MountsAt(view).size(), beforeView) << "a mount stays on the bind: " << removed.err;
  // What no run could remove goes, for the rest to go.
  while (MountsAt(view).size() > beforeView && umount2(view.c_str(), MNT_DETACH) == 0) {
  }
  while (MountsAt(point).size() > before && umount2(point.c_str(), MNT_DETACH) == 0) {
  }
  ExpectNothingLeft(first, point, before);
  EXPECT_EQ(LoopsOfDisk(second), std::vector<std::string>{});
}

const StackedCase kStacked[] = {
    {"RootsFlat", true, false},
    {"RootsPartition", false, false},
    {"HerFlat", true, true},
    {"HerPartition", false, true},
};

INSTANTIATE_TEST_SUITE_P(HeldFolders, StandingThroughABind, ::testing::ValuesIn(kStacked),
                         [](const ::testing::TestParamInfo<StackedCase> &info) {
                           return std::string(info.param.name);
                         });

/*
 * A mount(8) held in the kernel past the run's deadline whose keeper answers late.
 */

/* Whether a process of the test's below it, named name, is there and not yet a zombie. */
bool ProcessNamedAlive(const std::string &name) {
  for (pid_t process : DescendantsOf(getpid())) {
    if (ProcessName(process) == name && Alive(process)) {
      return true;
    }
  }
  return false;
}

class AnsweredLate : public MountStopper, public ::testing::WithParamInterface<KilledCase> {};

/* Her partition mount on a held folder whose mount(8) is held in the kernel past the run's
 * deadline (it reads the disk through her stopped daemon), its keeper's answer coming after its
 * supervisor stopped waiting for it (the tests' build delays it, as a loaded machine may). The
 * keeper lives on, keeping the folder's place, for as long as mount(8) does; once her daemon goes
 * on, her -d, her -k or root's -x, then the others, leave nothing. Slow: the run waits out its
 * whole deadline. */
TEST_P(AnsweredLate, TheKeeperKeepsThePlaceWhileMountLives) {
  const KilledCase &c = GetParam();
  std::string point = HeldFolder(c.place);
  ASSERT_FALSE(point.empty());
  size_t before = MountsAt(point).size();
  std::string disk = MakeDisk();
  std::string token = "late-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
  std::string hook = "/run/ostrel-test-hooks/" + token;
  mkdir("/run/ostrel-test-hooks", 0755);
  WriteWholeFile(hook, "late");
  ASSERT_TRUE(StopMountAtItsStart());

  pid_t run = -1;
  pid_t mounter =
      StartRunStoppedAtMount(disk, point, &run, {"RIREVUVUR_TEST_KEEPER_ANSWERS_LATE=" + token});
  if (mounter <= 0) {
    unlink(hook.c_str());
    FAIL() << "the run's mount(8) was never seen";
  }
  pid_t daemon = -1;
  for (pid_t child : Children()) {
    std::string line = ReadWholeFile("/proc/" + std::to_string(child) + "/cmdline");
    if (child != run && line.find(disk) != std::string::npos &&
        line.find("holder") == std::string::npos) {
      daemon = child;
    }
  }
  if (daemon <= 0) {
    unlink(hook.c_str());
    kill(mounter, SIGCONT);
    AwaitExit(run, 120000);
    FAIL() << "her daemon of the disk was not found";
  }
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  // mount(8) goes on into a read of the disk that her stopped daemon holds up, and stays there.
  ASSERT_EQ(kill(mounter, SIGCONT), 0);
  for (int looks = 0; looks < 6000 && Alive(mounter); looks++) {
    if (ReadWholeFile("/proc/" + std::to_string(mounter) + "/stat").find(") D") !=
        std::string::npos) {
      break;
    }
    usleep(10000);
  }
  // The run waits out its deadline, and its supervisor's wait for the keeper's answer.
  bool runEnded = AwaitExit(run, 120000);
  // Past the keeper's late answer: whether mount(8) was ever left with no process of root's
  // keeping its folder's place.
  bool keeperless = false;
  for (int looks = 0; looks < 500 && !keeperless; looks++) {
    keeperless = Alive(mounter) && !ProcessNamedAlive("rireVuvur-mount");
    usleep(10000);
  }
  bool held = Alive(mounter);
  unlink(hook.c_str());
  kill(daemon, SIGCONT);
  EXPECT_TRUE(runEnded) << "the run did not end";
  EXPECT_TRUE(held || keeperless) << "mount(8) was not held past the keeper's answer";
  EXPECT_FALSE(keeperless) << "mount(8) lived on with no process of root's keeping its folder";
  ASSERT_TRUE(AwaitGone(mounter, 60000) && AwaitMountsRunning(60000)) << "mount(8) did not end";

  ProgramResult removed = RemoveHers(c.remover, point, disk);
  ProgramResult unmounted = RunAsUser({"-d", point});
  ProgramResult closed = RunAsUser({"-k", disk});
  ProgramResult cleared = Run({"-x"});
  std::string said = "first removal: " + removed.err + "\n-d: " + unmounted.err +
                     "\n-k: " + closed.err + "\n-x: " + cleared.out + cleared.err;
  EXPECT_EQ(cleared.status, 0) << said;
  EXPECT_EQ(MountsAt(point).size(), before) << "a mount no run removed stays: " << said;
  while (MountsAt(point).size() > before) {
    if (umount2(point.c_str(), MNT_DETACH) != 0) {
      break;  // what no run could remove, for the rest to go
    }
  }
  ExpectNothingLeft(disk, point, before);
}

INSTANTIATE_TEST_SUITE_P(HeldFolders, AnsweredLate,
                         ::testing::Values(KilledCase{HeldPlace::kTmpfsRoot, Remover::kHerUnmount},
                                           KilledCase{HeldPlace::kOverlayFolder,
                                                      Remover::kHerClose},
                                           KilledCase{HeldPlace::kTmpfsRoot, Remover::kRootClear}),
                         KilledCaseName);

/* Her partition mount under limits of hers (soft ones she may set, and a CPU time as `ulimit -t`
 * sets it), its mount(8) stopped as it starts: mount(8), its keeper and its supervisor, root's
 * processes all, have pid 1's limits, none of hers (the disk's daemon, which runs as her, keeps
 * hers). */
TEST_F(MountStopper, RootsProcessesOfHerMountTakeNoneOfHerLimits) {
  std::string point = MakeDirectory("point", true);
  size_t before = MountsAt(point).size();
  std::string disk = MakeDisk();
  ASSERT_TRUE(StopMountAtItsStart());
  pid_t run = -1;
  pid_t mounter = StartRunStoppedAtMount(disk, point, &run, {}, [] {
    struct rlimit processes = {};
    struct rlimit signals = {};
    struct rlimit seconds = {30, 30};
    if (getrlimit(RLIMIT_NPROC, &processes) != 0 || getrlimit(RLIMIT_SIGPENDING, &signals) != 0) {
      return false;
    }
    processes.rlim_cur = 512;
    signals.rlim_cur = 64;
    return setrlimit(RLIMIT_NPROC, &processes) == 0 &&
           setrlimit(RLIMIT_SIGPENDING, &signals) == 0 && setrlimit(RLIMIT_CPU, &seconds) == 0;
  });
  ASSERT_GT(mounter, 0) << "the run's mount(8) was never seen";
  pid_t keeper = ParentOf(mounter);
  pid_t supervisor = ParentOf(keeper);
  EXPECT_EQ(ProcessName(keeper), "rireVuvur-mount");
  EXPECT_EQ(ProcessName(supervisor), "rireVuvur-mount");
  ExpectRootsLimits(mounter, "mount(8)");
  ExpectRootsLimits(keeper, "its keeper");
  ExpectRootsLimits(supervisor, "its supervisor");
  ASSERT_EQ(kill(mounter, SIGCONT), 0);
  ASSERT_TRUE(AwaitExit(run, 120000));
  ProgramResult unmounted = RunAsUser({"-d", point});
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  RunAsUser({"-k", disk});
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  ExpectNothingLeft(disk, point, before);
}

/*
 * Her mount child stopped by her before it takes root as its real user.
 */

/* The process below run stopped in its own hand (state T) that is not mount(8); -1 until then. */
pid_t StoppedChildOf(pid_t run) {
  for (pid_t process : DescendantsOf(run)) {
    std::string stat = ReadWholeFile("/proc/" + std::to_string(process) + "/stat");
    if (stat.find(") T") != std::string::npos && stat.find("(mount)") == std::string::npos) {
      return process;
    }
  }
  return -1;
}

/* Whether a process of hers (uid 65534) may send the signal to process: her kill's verdict. */
bool SheSignals(pid_t process, int signal) {
  pid_t sender = fork();
  if (sender == 0) {
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(2);
    }
    _exit(kill(process, signal) == 0 ? 0 : 1);
  }
  int status = 0;
  return sender > 0 && waitpid(sender, &status, 0) == sender && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

/* Her partition run's mount child, its real user still hers, stopped by her (the tests' build
 * stops it at the one point it reaches while she may) for longer than the run's wait exceeds its
 * supervisor's, then continued by her; mount(8) then reads the disk through her stopped daemon.
 * For as long as mount(8) runs, a process of root's keeps the folder's place (its supervisor, or
 * the keeper it leaves): the run's own wait never ends the supervisor while mount(8) lives. */
TEST_F(MountStopper, AMountChildStoppedBeforeRootNeverLeavesMountWithoutItsKeeper) {
  std::string point = HeldFolder(HeldPlace::kTmpfsRoot);
  ASSERT_FALSE(point.empty());
  size_t before = MountsAt(point).size();
  std::string disk = MakeDisk();
  std::string token = "child-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
  std::string hooks = "/run/ostrel-test-hooks";
  mkdir(hooks.c_str(), 0755);
  WriteWholeFile(hooks + "/" + token, "stop");

  std::vector<std::string> all = {"/usr/bin/setpriv",
                                  "--reuid=65534",
                                  "--regid=65534",
                                  "--clear-groups",
                                  setUidProgram_,
                                  disk,
                                  point};
  std::vector<std::string> environment = Environment(true);
  environment.push_back("RIREVUVUR_TEST_MOUNT_CHILD_STOPS=" + token);
  pid_t run = fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    ExecInChild(all, environment);
  }
  pid_t child = -1;
  for (int looks = 0; looks < 6000 && child < 0; looks++) {
    child = StoppedChildOf(run);
    if (child < 0) {
      usleep(10000);
    }
  }
  unlink((hooks + "/" + token).c_str());
  if (child < 0) {
    kill(run, SIGKILL);
    AwaitExit(run, 60000);
    FAIL() << "the run's mount child was never seen stopped";
  }
  pid_t daemon = -1;
  for (pid_t process : Children()) {
    std::string line = ReadWholeFile("/proc/" + std::to_string(process) + "/cmdline");
    if (process != run && line.find(disk) != std::string::npos &&
        line.find("holder") == std::string::npos) {
      daemon = process;
    }
  }
  ASSERT_GT(daemon, 0) << "her disk's daemon was not found";
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  // Well past what the run's wait exceeds its supervisor's (3 s) less the second the supervisor
  // gives a killed mount(8).
  usleep(4500 * 1000);
  bool continued = SheSignals(child, SIGCONT);
  // Until mount(8) is done (her daemon is let go on once it has been looked at for long enough
  // for both waits to run out): whether it ever ran with no process of root's keeping the place.
  bool keeperless = false;
  bool mountSeen = false;
  bool runEnded = false;
  for (int looks = 0; continued && looks < 9000 && !runEnded; looks++) {
    bool mountRuns = ProcessNamedAlive("mount");
    mountSeen = mountSeen || mountRuns;
    if (mountRuns && !ProcessNamedAlive("rireVuvur-mount")) {
      keeperless = true;
    }
    if ((mountSeen && !mountRuns) || keeperless) {
      break;
    }
    int status = 0;
    runEnded = waitpid(run, &status, WNOHANG) == run;
    usleep(10000);
  }
  kill(daemon, SIGCONT);
  ASSERT_TRUE(continued) << "she cannot continue her own mount child";
  EXPECT_TRUE(mountSeen) << "mount(8) was never seen running";
  EXPECT_FALSE(keeperless) << "mount(8) ran on with no process of root's keeping its folder";
  EXPECT_TRUE(runEnded || AwaitExit(run, 60000));
  EXPECT_TRUE(AwaitMountsRunning(60000)) << "mount(8) did not end";
  ProgramResult closed = RunAsUser({"-k", disk});
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << closed.err << cleared.out << cleared.err;
  while (MountsAt(point).size() > before) {
    if (umount2(point.c_str(), MNT_DETACH) != 0) {
      break;
    }
  }
  ExpectNothingLeft(disk, point, before);
}

/* Her partition mount whose disk daemon she stops while mount(8) reads the loop device: at the
 * run's deadline mount(8) is killed, and its last close of her loop device then waits in the
 * kernel on her stopped daemon, holding the device. Partition mounts of root's and of another
 * user's own disks, started then, each find a loop device of their own and end within their own
 * deadlines, mounted, and say so; nothing of hers holds them up. */
TEST_F(MountStopper, HerLoopHeldInTheKernelHoldsUpNoOtherPartitionMount) {
  constexpr uid_t kOther = 23456;
  // Each run ends within its own deadline (its looks at her stuck disk included) far sooner;
  // one that waits on her device waits until she lets her daemon go on.
  constexpr int kOuterGuardMs = 150000;
  std::string disk = MakeDisk();
  std::string point = MakeDirectory("point", true);
  size_t before = MountsAt(point).size();
  // Root's disk and his, each with a folder of its owner's, made first: while her device is
  // held, the kernel's sync of every block device (as the tools that make them ask) waits on it.
  std::string rootDisk = MakeFlatExt4Disk("roots", {{"r.txt", "r\n"}});
  std::string rootPoint = MakeDirectory("root-point");
  std::string hisFolder = MakeDirectory("his");
  std::string hisRaw = hisFolder + "/his.raw";
  EXPECT_TRUE(MakeRawImage(hisRaw, 16, {{"h.txt", "h\n"}}));
  std::string hisDisk = hisFolder + "/his.plax";
  WriteFlatDisk(hisDisk, hisRaw);
  std::string hisPoint = hisFolder + "/point";
  std::filesystem::create_directories(hisPoint);
  for (const std::string &his : {hisFolder, hisDisk, FlatExtent(hisDisk), hisPoint}) {
    EXPECT_EQ(chown(his.c_str(), kOther, kOther), 0) << his;
  }
  ASSERT_TRUE(StopMountAtItsStart());
  pid_t run = -1;
  pid_t mounter = StartRunStoppedAtMount(disk, point, &run);
  ASSERT_GT(mounter, 0) << "her run's mount(8) was never seen";
  pid_t daemon = -1;
  for (pid_t process : Children()) {
    std::string line = ReadWholeFile("/proc/" + std::to_string(process) + "/cmdline");
    if (process != run && line.find(disk) != std::string::npos &&
        line.find("holder") == std::string::npos) {
      daemon = process;
    }
  }
  if (daemon < 0) {
    kill(run, SIGKILL);
    AwaitExit(run, 60000);
    FAIL() << "her disk's daemon was not found";
  }
  // Whatever ends the test, her daemon goes on: until then every sync of the host waits on it.
  struct GoesOn {
    pid_t daemon;
    ~GoesOn() { kill(daemon, SIGCONT); }
  } goesOn{daemon};
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  ASSERT_EQ(kill(mounter, SIGCONT), 0);
  // Her run ends at its deadline; her mount(8), killed then, stays in the kernel.
  bool herRunEnded = AwaitExit(run, kOuterGuardMs);
  bool mounterHeld = Alive(mounter);

  // His own home and temporary folder for his runs.
  auto HisEnvironment = [this, &hisFolder](bool his) {
    std::vector<std::string> environment;
    for (const std::string &entry : Environment(his)) {
      if (!his || (entry.rfind("HOME=", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0)) {
        environment.push_back(entry);
      }
    }
    if (his) {
      environment.push_back("HOME=" + hisFolder);
      environment.push_back("TMPDIR=" + hisFolder);
    }
    return environment;
  };
  struct Mount {
    const char *whose;
    std::vector<std::string> prefix;
    std::string program;
    std::string disk;
    std::string point;
    std::string file;
    std::string text;
  };
  const Mount mounts[] = {
      {"root's", {}, RIREVUVUR_PROGRAM, rootDisk, rootPoint, "r.txt", "r\n"},
      {"his",
       {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOther),
        "--regid=" + std::to_string(kOther), "--clear-groups"},
       setUidProgram_,
       hisDisk,
       hisPoint,
       "h.txt",
       "h\n"},
  };
  for (const Mount &mount : mounts) {
    std::string said = dir_ + "/said-" + std::to_string(&mount - mounts);
    std::vector<std::string> all = mount.prefix;
    all.insert(all.end(), {mount.program, mount.disk, mount.point});
    std::vector<std::string> environment = HisEnvironment(!mount.prefix.empty());
    pid_t started = fork();
    ASSERT_GE(started, 0);
    if (started == 0) {
      int null = open("/dev/null", O_RDONLY);
      int out = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null, 0);
      dup2(out, 1);
      dup2(out, 2);
      ExecInChild(all, environment);
    }
    bool ended = false;
    int status = -1;
    for (int waited = 0; waited <= kOuterGuardMs && !ended; waited += 10) {
      ended = waitpid(started, &status, WNOHANG) == started;
      if (!ended) {
        usleep(10000);
      }
    }
    if (!ended) {
      // Held in the kernel on her device: only her daemon going on ends it.
      kill(started, SIGKILL);
      kill(daemon, SIGCONT);
      AwaitExit(started, 60000);
    }
    EXPECT_TRUE(ended) << mount.whose << " partition mount waited on her loop device";
    // What it says of its own work is that it was done, and its status with it: no failure of
    // its mount, no wait of its own left unfinished. (A clean-up of her stuck disk at the run's
    // end may warn of that disk, and fails nothing of its own.)
    std::string words = ReadWholeFile(said);
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << mount.whose << ": " << words;
    for (const char *untrue : {"Failed to mount", "mount did not end"}) {
      EXPECT_EQ(words.find(untrue), std::string::npos) << mount.whose << ": " << words;
    }
    EXPECT_EQ(MountsAt(mount.point).size(), 1u) << mount.whose << ": " << ReadWholeFile(said);
    EXPECT_EQ(ReadWholeFile(mount.point + "/" + mount.file), mount.text) << mount.whose;
  }
  kill(daemon, SIGCONT);
  EXPECT_TRUE(herRunEnded || AwaitExit(run, 60000)) << "her run did not end";
  EXPECT_TRUE(mounterHeld) << "her mount(8) was not held in the kernel past her run";
  EXPECT_TRUE(AwaitGone(mounter, 60000) && AwaitMountsRunning(60000)) << "mount(8) did not end";
  RunAsUser({"-d", point});
  RunAsUser({"-k", disk});
  // Their own mounts go by their own unmounts once her disk has gone.
  ProgramResult rootUnmounted = Run({"-d", rootPoint});
  EXPECT_EQ(rootUnmounted.status, 0) << rootUnmounted.out << rootUnmounted.err;
  ProgramResult hisUnmounted =
      RunProgram(setUidProgram_, {"-d", hisPoint}, HisEnvironment(true), mounts[1].prefix);
  EXPECT_EQ(hisUnmounted.status, 0) << hisUnmounted.out << hisUnmounted.err;
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  while (MountsAt(point).size() > before) {
    if (umount2(point.c_str(), MNT_DETACH) != 0) {
      break;
    }
  }
  ExpectNothingLeft(disk, point, before);
  for (const Mount &mount : mounts) {
    EXPECT_EQ(MountsAt(mount.point).size(), 0u) << mount.whose;
    EXPECT_EQ(LoopsOfDisk(mount.disk), std::vector<std::string>{}) << mount.whose;
  }
}

/*
 * A partition whose file system mount(8) serves through a daemon of its own (NTFS): the daemon
 * lives as long as the mount, and nothing of the run's locks goes with it.
 */

enum class HelperEnd {
  kKilledThenHerUnmount,  // the run killed while its mount(8) runs; her -d of the folder
  kKilledThenHerClose,    // the same; her -k of the disk
  kKilledThenRootClear,   // the same; root's -x
  kMountedThenAgain       // the run not killed: mounted, unmounted, mounted again, unmounted
};

void PrintTo(HelperEnd end, std::ostream *out) {
  *out << static_cast<int>(end);
}

class HelperDaemonMount : public MountStopper, public ::testing::WithParamInterface<HelperEnd> {
 protected:
  void SetUp() override {
    MountStopper::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    if (access("/usr/sbin/mkntfs", X_OK) != 0 && access("/sbin/mkntfs", X_OK) != 0) {
      GTEST_SKIP() << "mkntfs is needed to make the partition";
    }
    if (access("/sbin/mount.ntfs", X_OK) != 0 && access("/usr/sbin/mount.ntfs", X_OK) != 0) {
      GTEST_SKIP() << "mount(8) has no NTFS helper here";
    }
  }

  /* A raw image with partition 1 holding NTFS with a.txt ("a\n"); "" (reported) on failure. */
  std::string MakeNtfsImage() {
    std::string work = MakeDirectory("ntfs");
    std::string part = work + "/part.img";
    std::string raw = work + "/disk.raw";
    constexpr uint64_t kMiB = 16;
    WriteWholeFile(work + "/a.txt", "a\n");
    { std::ofstream file(part); }
    { std::ofstream file(raw); }
    if (truncate(part.c_str(), static_cast<off_t>(kMiB << 20)) != 0 ||
        truncate(raw.c_str(), static_cast<off_t>((kMiB + 2) << 20)) != 0) {
      ADD_FAILURE() << "truncate: " << strerror(errno);
      return "";
    }
    ToolResult made =
        RunTool({"mkntfs", "-q", "-F", "-Q", "-p", std::to_string(kPartitionStart), part});
    if (made.status == 0) {
      made = RunTool({"ntfscp", "-f", part, work + "/a.txt", "a.txt"});
    }
    if (made.status == 0) {
      made =
          RunTool({"sfdisk", "-q", raw}, "label: dos\nstart=" + std::to_string(kPartitionStart) +
                                             ", size=" + std::to_string(kMiB << 11) + ", type=7\n");
    }
    if (made.status != 0) {
      ADD_FAILURE() << "making the NTFS disk: " << made.output;
      return "";
    }
    std::string bytes = ReadWholeFile(part);
    int fd = open(raw.c_str(), O_WRONLY | O_CLOEXEC);
    bool written = fd >= 0 && pwrite(fd, bytes.data(), bytes.size(),
                                     static_cast<off_t>(kPartitionStart * 512)) ==
                                  static_cast<ssize_t>(bytes.size());
    if (fd >= 0) {
      close(fd);
    }
    if (!written) {
      ADD_FAILURE() << "the NTFS partition could not be written into the disk";
      return "";
    }
    return raw;
  }

  /* The processes of this test's mount namespace, but the test, that hold open a lock file of
   * the run directory (its own: the one of another namespace is named alike). */
  static std::vector<std::string> LockHolders() {
    std::vector<std::string> found;
    std::error_code error;
    std::filesystem::path ours = std::filesystem::read_symlink("/proc/self/ns/mnt", error);
    for (const auto &process : std::filesystem::directory_iterator("/proc")) {
      std::string pid = process.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos ||
          pid == std::to_string(getpid()) ||
          std::filesystem::read_symlink(process.path() / "ns/mnt", error) != ours) {
        continue;
      }
      for (const auto &fd : std::filesystem::directory_iterator(process.path() / "fd", error)) {
        std::string target = std::filesystem::read_symlink(fd.path(), error);
        if (target.rfind(kRunDirectory, 0) == 0 && target.find(".lock") != std::string::npos) {
          std::string name = ReadWholeFile(process.path() / "comm");
          found.push_back(pid + " " + name.substr(0, name.find('\n')) + ": " + target);
        }
      }
    }
    return found;
  }
};

/* Killed while its mount(8) runs (stopped as it starts, let go on once the run is gone), the
 * NTFS mount lands with its daemon: that daemon keeps no lock of the run's, and her -d, her -k
 * or root's -x removes the mount. Not killed, the folder mounts and unmounts again and again. */
TEST_P(HelperDaemonMount, KeepsNoLockAndTheMountIsRemovable) {
  HelperEnd end = GetParam();
  std::string image = MakeNtfsImage();
  ASSERT_FALSE(image.empty());
  std::string disk = MakeDisk("user", image);
  std::string point = MakeDirectory("point", true);
  size_t before = MountsAt(point).size();

  if (end == HelperEnd::kMountedThenAgain) {
    for (int round = 0; round < 2; round++) {
      ProgramResult mounted = RunAsUser({disk, point});
      ASSERT_EQ(mounted.status, 0) << "round " << round << ": " << mounted.out << mounted.err;
      EXPECT_EQ(ReadWholeFile(point + "/a.txt"), "a\n");
      EXPECT_EQ(LockHolders(), std::vector<std::string>{}) << "round " << round;
      ProgramResult unmounted = RunAsUser({"-d", point});
      EXPECT_EQ(unmounted.status, 0) << "round " << round << ": " << unmounted.err;
      EXPECT_EQ(MountsAt(point).size(), before) << "round " << round;
    }
    RunAsUser({"-k", disk});  // the disk went with its last mount already, or goes now
    ExpectNothingLeft(disk, point, before);
    return;
  }

  ASSERT_TRUE(StopMountAtItsStart());
  std::vector<std::string> all = {"/usr/bin/setpriv",
                                  "--reuid=65534",
                                  "--regid=65534",
                                  "--clear-groups",
                                  setUidProgram_,
                                  disk,
                                  point};
  std::vector<std::string> environment = Environment(true);
  pid_t run = fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    ExecInChild(all, environment);
  }
  pid_t stopped = -1;
  for (int looks = 0; looks < 6000 && stopped < 0; looks++) {
    stopped = StoppedMountOf(run);
    if (stopped < 0) {
      usleep(10000);
    }
  }
  PutBackMount();
  if (stopped < 0) {
    kill(run, SIGKILL);
    AwaitExit(run, 60000);
    FAIL() << "the run's mount(8) was never seen";
  }
  ASSERT_EQ(kill(run, SIGKILL), 0);
  ASSERT_TRUE(AwaitExit(run, 60000));
  ASSERT_EQ(kill(stopped, SIGCONT), 0);
  ASSERT_TRUE(AwaitGone(stopped, 60000) && AwaitMountsRunning(60000)) << "mount(8) did not end";
  ASSERT_EQ(MountsAt(point).size(), before + 1) << "mount(8) made no mount once let go on";
  EXPECT_EQ(ReadWholeFile(point + "/a.txt"), "a\n");
  EXPECT_EQ(LockHolders(), std::vector<std::string>{}) << "once mount(8) ended";

  ProgramResult removed;
  switch (end) {
    case HelperEnd::kKilledThenHerUnmount:
      removed = RunAsUser({"-d", point});
      break;
    case HelperEnd::kKilledThenHerClose:
      removed = RunAsUser({"-k", disk});
      break;
    default:
      removed = Run({"-x"});
      break;
  }
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(MountsAt(point).size(), before) << "the mount stays: " << removed.err;
  // The folder is free for her next mount.
  ProgramResult again = RunAsUser({disk, point});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  ProgramResult unmounted = RunAsUser({"-d", point});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  while (MountsAt(point).size() > before) {
    if (umount2(point.c_str(), MNT_DETACH) != 0) {
      break;  // what no run could remove, for the rest to go
    }
  }
  RunAsUser({"-k", disk});
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  ExpectNothingLeft(disk, point, before);
}

/* mount(8)'s NTFS helpers alive below this test that no process of the program's keeping the
 * folder's place (named rireVuvur-mount) has above it. */
std::vector<pid_t> HelpersWithoutKeeper() {
  std::vector<pid_t> found;
  for (pid_t process : DescendantsOf(getpid())) {
    std::string name = ProcessName(process);
    if ((name.rfind("mount.ntfs", 0) != 0 && name.rfind("ntfs-3g", 0) != 0) || !Alive(process)) {
      continue;
    }
    bool kept = false;
    for (pid_t above = ParentOf(process); above > 1 && above != getpid() && !kept;
         above = ParentOf(above)) {
      kept = ProcessName(above) == "rireVuvur-mount";
    }
    if (!kept) {
      found.push_back(process);
    }
  }
  return found;
}

/* Her NTFS partition mount whose disk daemon she stops once mount(8) has started its helper: the
 * helper reads the disk through her stopped daemon, and the run's deadline passes. No helper is
 * left running, orphaned, with nothing of the program's keeping the place (it could mount after
 * the place was let go); once she continues her daemon, her -d, her -k and root's -x leave
 * nothing on the folder. Slow: the run waits out its whole deadline. */
TEST_F(HelperDaemonMount, HeldPastTheDeadlineLeavesNoHelperWithoutItsKeeper) {
  std::string image = MakeNtfsImage();
  ASSERT_FALSE(image.empty());
  std::string disk = MakeDisk("user", image);
  std::string point = MakeDirectory("point", true);
  size_t before = MountsAt(point).size();
  // The helper stops as it starts, past mount(8)'s own look at the disk, for her daemon to be
  // stopped before the helper reads the disk.
  ASSERT_TRUE(StopMountAtItsStart("mount.ntfs"));
  pid_t run = -1;
  pid_t stopped = -1;
  pid_t daemon = -1;
  ASSERT_TRUE(StartRunStoppedAtHelper(disk, point, "", &run, &stopped, &daemon))
      << "mount(8)'s helper or her disk's daemon was never seen";
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  ASSERT_EQ(kill(stopped, SIGCONT), 0);
  // Until the run ends (its deadline passed): whether a helper ever ran unkept.
  std::vector<pid_t> unkept;
  bool runEnded = false;
  for (int looks = 0; looks < 12000 && !runEnded && unkept.empty(); looks++) {
    unkept = HelpersWithoutKeeper();
    int status = 0;
    runEnded = waitpid(run, &status, WNOHANG) == run;
    usleep(10000);
  }
  // And a while after, as the one orphaned goes on.
  for (int looks = 0; looks < 100 && unkept.empty(); looks++) {
    unkept = HelpersWithoutKeeper();
    usleep(10000);
  }
  kill(daemon, SIGCONT);
  EXPECT_TRUE(runEnded || AwaitExit(run, 60000));
  EXPECT_EQ(unkept, std::vector<pid_t>{}) << "a helper of mount(8)'s ran on with no keeper";
  EXPECT_TRUE(AwaitMountsRunning(60000)) << "mount(8) did not end";
  for (pid_t helper : HelpersWithoutKeeper()) {
    AwaitGone(helper, 60000);
  }
  ProgramResult unmounted = RunAsUser({"-d", point});
  ProgramResult closed = RunAsUser({"-k", disk});
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << unmounted.err << closed.err << cleared.out << cleared.err;
  EXPECT_EQ(MountsAt(point).size(), before) << "a mount no run removes stays";
  while (MountsAt(point).size() > before) {
    if (umount2(point.c_str(), MNT_DETACH) != 0) {
      break;
    }
  }
  ExpectNothingLeft(disk, point, before);
}

/* A cgroup of the unified hierarchy made for her and handed to her, as a login's manager
 * hands each user one of her own; removed again (what is still in it moved out first). */
class DelegatedCgroup {
 public:
  /* "" (with *why set) when none can be made here. */
  std::string Make(uid_t user, std::string *why) {
    std::string unified;
    std::istringstream table(ReadWholeFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(table, line) && unified.empty();) {
      std::istringstream fields(line);
      std::vector<std::string> field;
      for (std::string one; fields >> one;) {
        field.push_back(one);
      }
      auto dash = std::find(field.begin(), field.end(), "-");
      if (dash != field.end() && dash + 1 != field.end() && *(dash + 1) == "cgroup2" &&
          field.size() > 4 && field[3] == "/") {
        unified = field[4];
      }
    }
    if (unified.empty()) {
      *why = "no cgroup v2 hierarchy is mounted here";
      return "";
    }
    path_ = unified + "/rireVuvur-test-" + std::to_string(getpid());
    if (mkdir(path_.c_str(), 0755) != 0) {
      *why = "a cgroup could not be made: " + std::string(strerror(errno));
      path_.clear();
      return "";
    }
    if (access((path_ + "/cgroup.kill").c_str(), F_OK) != 0) {
      *why = "this kernel's cgroups have no cgroup.kill";
      Remove();
      return "";
    }
    for (const char *name : {"", "/cgroup.procs", "/cgroup.threads", "/cgroup.subtree_control",
                             "/cgroup.kill", "/cgroup.freeze"}) {
      if (chown((path_ + name).c_str(), user, user) != 0) {
        *why = "the cgroup could not be handed to her: " + std::string(strerror(errno));
        Remove();
        return "";
      }
    }
    return path_;
  }

  ~DelegatedCgroup() { Remove(); }

 private:
  void Remove() {
    if (path_.empty()) {
      return;
    }
    std::string parent = path_.substr(0, path_.rfind('/'));
    for (const char *below : {"/ended", "/held", ""}) {
      std::string group = path_ + below;
      std::istringstream procs(ReadWholeFile(group + "/cgroup.procs"));
      for (pid_t process; procs >> process;) {
        std::ofstream(parent + "/cgroup.procs") << process << std::flush;
      }
      rmdir(group.c_str());
    }
    path_.clear();
  }

  std::string path_;
};

/* Her NTFS mount run from a cgroup of her own, its helper held (as her stopped daemon would hold
 * it) before it mounts: she cannot end the processes of root's that keep the folder's place while
 * the helper lives. Moved out of her cgroup's reach, they keep it; left in it, she would move the
 * helper aside and kill the rest through the cgroup (no signal of hers needed), and the helper,
 * orphaned, would mount after the place was let go. */
TEST_F(HelperDaemonMount, HerCgroupCannotEndTheKeeperOfAHeldHelper) {
  constexpr uid_t kHer = 65534;
  DelegatedCgroup delegated;
  std::string why;
  std::string cgroup = delegated.Make(kHer, &why);
  if (cgroup.empty()) {
    GTEST_SKIP() << why;
  }
  std::string image = MakeNtfsImage();
  ASSERT_FALSE(image.empty());
  std::string disk = MakeDisk("user", image);
  std::string point = MakeDirectory("point", true);
  size_t before = MountsAt(point).size();
  ASSERT_TRUE(StopMountAtItsStart("mount.ntfs"));
  pid_t run = -1;
  pid_t stopped = -1;
  pid_t daemon = -1;
  // Started from her own cgroup, as every program of hers is.
  ASSERT_TRUE(StartRunStoppedAtHelper(disk, point, cgroup, &run, &stopped, &daemon))
      << "mount(8)'s helper or her disk's daemon was never seen";
  // Her daemon stopped, the helper goes on and waits in the kernel for the disk.
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  ASSERT_EQ(kill(stopped, SIGCONT), 0);
  usleep(300000);
  // She, through her cgroup alone: the helper and her daemon aside, everything else in it killed.
  pid_t her = fork();
  ASSERT_GE(her, 0);
  if (her == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kHer, kHer, kHer) != 0 ||
        setresuid(kHer, kHer, kHer) != 0) {
      _exit(2);
    }
    mkdir((cgroup + "/held").c_str(), 0755);
    mkdir((cgroup + "/ended").c_str(), 0755);
    std::ofstream(cgroup + "/held/cgroup.procs") << stopped << std::flush;
    std::ofstream(cgroup + "/held/cgroup.procs") << daemon << std::flush;
    std::istringstream procs(ReadWholeFile(cgroup + "/cgroup.procs"));
    for (pid_t process; procs >> process;) {
      std::ofstream(cgroup + "/ended/cgroup.procs") << process << std::flush;
    }
    std::ofstream(cgroup + "/ended/cgroup.kill") << 1 << std::flush;
    _exit(0);
  }
  EXPECT_TRUE(AwaitExit(her, 60000));
  // Until the run ends: whether the helper, still waiting for her disk, was left unkept.
  std::vector<pid_t> unkept;
  for (int looks = 0; looks < 300 && unkept.empty() && Alive(stopped); looks++) {
    unkept = HelpersWithoutKeeper();
    usleep(10000);
  }
  kill(daemon, SIGCONT);
  EXPECT_EQ(unkept, std::vector<pid_t>{}) << "a helper of mount(8)'s ran on with no keeper";
  kill(run, SIGKILL);
  AwaitExit(run, 60000);
  EXPECT_TRUE(AwaitMountsRunning(60000)) << "mount(8) did not end";
  for (pid_t helper : HelpersWithoutKeeper()) {
    AwaitGone(helper, 60000);
  }
  RunAsUser({"-d", point});
  RunAsUser({"-k", disk});
  Run({"-x"});
  while (MountsAt(point).size() > before) {
    if (umount2(point.c_str(), MNT_DETACH) != 0) {
      break;
    }
  }
  ExpectNothingLeft(disk, point, before);
}

std::string HelperEndName(const ::testing::TestParamInfo<HelperEnd> &info) {
  const char *names[] = {"KilledThenHerUnmount", "KilledThenHerClose", "KilledThenRootClear",
                         "MountedThenAgain"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ntfs, HelperDaemonMount,
                         ::testing::Values(HelperEnd::kKilledThenHerUnmount,
                                           HelperEnd::kKilledThenHerClose,
                                           HelperEnd::kKilledThenRootClear,
                                           HelperEnd::kMountedThenAgain),
                         HelperEndName);

/*
 * A flat mount whose daemon finds, as it places its mount, that another mount was made on the
 * folder meanwhile (as a second run's would be): it takes back its own mount and nothing else,
 * and its run says that the folder is in use.
 */

enum class MadeMeanwhile {
  kUnder,      // a mount made on the folder before the daemon places its own
  kUnderAndOn  // that, and one more on the daemon's mount before it looks at what it landed on
};

struct MeanwhileCase {
  HeldPlace place;
  MadeMeanwhile made;
};

void PrintTo(const MeanwhileCase &meanwhile, std::ostream *out) {
  *out << HeldPlaceName(meanwhile.place) << " " << static_cast<int>(meanwhile.made);
}

/* Runs whose daemon the tests' hooks hold up at a step of its start. */
class HookedDaemon : public Holders {
 protected:
  void TearDown() override {
    for (const std::string &hook : hooks_) {
      unlink(hook.c_str());
    }
    Holders::TearDown();
  }

  /* Arms the tests' hook the daemon's variable names (by a file of root's): the entry for the
   * run's environment. */
  std::string ArmHook(const std::string &variable) {
    std::string folder = "/run/ostrel-test-hooks";
    mkdir(folder.c_str(), 0755);
    std::string token = variable.substr(variable.rfind('_') + 1) + "-" + std::to_string(getpid()) +
                        "-" + std::to_string(time(nullptr));
    WriteWholeFile(folder + "/" + token, "armed");
    hooks_.push_back(folder + "/" + token);
    return variable + "=" + token;
  }

  /* The daemon of disk once it has stopped itself at a hook; -1 when it never does. */
  static pid_t StoppedDaemonOf(const std::string &disk) {
    for (int looks = 0; looks < 6000; looks++) {
      for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
          continue;
        }
        std::string line = ReadWholeFile(entry.path() / "cmdline");
        std::string stat = ReadWholeFile(entry.path() / "stat");
        size_t close = stat.rfind(')');
        if (line.find(disk) != std::string::npos && line.find("holder") == std::string::npos &&
            close != std::string::npos && stat.compare(close, 4, ") T ") == 0) {
          return static_cast<pid_t>(std::stoi(name));
        }
      }
      usleep(10000);
    }
    return -1;
  }

  /* The holders of point, found by what they say they are (a record names one only once the
   * mount is placed). */
  static std::vector<pid_t> HoldersOf(const std::string &point) {
    std::vector<pid_t> holders;
    std::string title = "rireVuvur holder for uid 65534's mount on " + point;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      std::string line = ReadWholeFile(entry.path() / "cmdline");
      if (name.find_first_not_of("0123456789") == std::string::npos &&
          line.compare(0, title.size() + 1, title + std::string(1, '\0')) == 0) {
        holders.push_back(static_cast<pid_t>(std::stoi(name)));
      }
    }
    return holders;
  }

  /* A tmpfs of root's put on point with a file named name, as another mount made meanwhile. */
  static bool MountMeanwhile(const std::string &point, const std::string &name) {
    if (mount(name.c_str(), point.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      ADD_FAILURE() << "the mount " << name << " was not made: " << strerror(errno);
      return false;
    }
    WriteWholeFile(point + "/" + name + ".txt", name + "\n");
    return true;
  }

  std::vector<std::string> hooks_;
};

/* The daemon of her flat mount stopped (by her, at any instant of its start) right once its mount
 * is placed: whatever reaches the mount from then on waits on it, so a watcher of root's watches
 * its connection already. Her run, which gives a silent daemon up, is no net: she may kill it. */
TEST_F(HookedDaemon, APlacedMountIsWatchedFromItsFirstInstant) {
  std::string point = MakeDirectory("watchedFromPlacing", true);
  std::string disk = MakeDisk();
  std::vector<std::string> environment = Environment(true);
  environment.push_back(ArmHook("RIREVUVUR_TEST_DAEMON_STOPS_PLACED"));
  pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    RunProgram(setUidProgram_, {"-f", disk, point}, environment,
               {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    _exit(0);
  }
  pid_t daemon = StoppedDaemonOf(disk);
  bool watched = false;
  std::string title = "rireVuvur watcher of uid 65534's disk daemon " + std::to_string(daemon);
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    std::string line = ReadWholeFile(entry.path() / "cmdline");
    watched = watched || (name.find_first_not_of("0123456789") == std::string::npos &&
                          line.compare(0, title.size() + 1, title + std::string(1, '\0')) == 0);
  }
  if (daemon > 0) {
    kill(daemon, SIGCONT);
  }
  while (waitpid(runner, nullptr, 0) < 0 && errno == EINTR) {
  }
  ASSERT_GT(daemon, 0) << "her daemon never stopped once its mount was placed";
  EXPECT_TRUE(watched) << "her placed mount stood unwatched while its daemon was stopped";
  ProgramResult closed = RunAsUser({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
}

/* What befalls her daemon's watcher before it has said it started, while it is still hers. */
enum class LateWatcher { kSlow, kStopped, kKilled };

class WatcherStart : public HookedDaemon, public ::testing::WithParamInterface<LateWatcher> {
 protected:
  /* The watcher held at its start by the tests' hook (it names itself so) that armed names in
   * its environment; -1 when none shows. */
  static pid_t LateWatcherProcess(const std::string &armed) {
    std::string entryOf = std::string(1, '\0') + armed + std::string(1, '\0');
    for (int looks = 0; looks < 6000; looks++) {
      for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            ReadWholeFile(entry.path() / "comm") == "watcherLate\n" &&
            (std::string(1, '\0') + ReadWholeFile(entry.path() / "environ")).find(entryOf) !=
                std::string::npos) {
          return static_cast<pid_t>(std::stoi(name));
        }
      }
      usleep(10000);
    }
    return -1;
  }
};

/* Her flat mount's daemon starts its watcher before the mount is placed. A watcher only slow to
 * start (held past the ten seconds a daemon once gave it) is awaited, and watches her mount. One
 * she stops or kills before it has said it started (while it is still hers) is given up with the
 * mount: nothing is placed, as nothing would end its connection should she then stop her
 * daemon. */
TEST_P(WatcherStart, OnlyAWatcherThatSaidItStartedLetsTheMountBePlaced) {
  std::string point = MakeDirectory("lateWatcher", true);
  std::string disk = MakeDisk();
  std::vector<std::string> environment = Environment(true);
  environment.push_back(ArmHook("RIREVUVUR_TEST_WATCHER_STARTS_LATE"));
  std::string said = MakeDirectory("lateWatcherSaid", false) + "/run";
  pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ProgramResult run =
        RunProgram(setUidProgram_, {"-f", disk, point}, environment,
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    WriteWholeFile(said, run.out + run.err);
    _exit(run.status == 0 ? 0 : 1);
  }
  pid_t watcher = LateWatcherProcess(environment.back());
  if (watcher > 0 && GetParam() == LateWatcher::kSlow) {
    std::this_thread::sleep_for(std::chrono::seconds(11));
  } else if (watcher > 0) {
    kill(watcher, GetParam() == LateWatcher::kStopped ? SIGSTOP : SIGKILL);
  }
  unlink(hooks_.back().c_str());
  int status = -1;
  while (waitpid(runner, &status, 0) < 0 && errno == EINTR) {
  }
  std::string output = ReadWholeFile(said);
  ASSERT_GT(watcher, 0) << "her daemon's watcher never came to its start's hook";
  if (GetParam() == LateWatcher::kSlow) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_TRUE(IsMountPoint(point)) << output;
    std::string title = "rireVuvur watcher of uid 65534's disk daemon ";
    EXPECT_EQ(ReadWholeFile("/proc/" + std::to_string(watcher) + "/cmdline")
                  .compare(0, title.size(), title),
              0)
        << "the watcher slow to start was given up: " << output;
  } else {
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_FALSE(IsMountPoint(point)) << "a mount stands that no watcher watches: " << output;
    EXPECT_TRUE(AwaitGone(watcher, 60000)) << "the watcher given up still stands";
  }
  ProgramResult closed = RunAsUser({"-k", disk});
  if (GetParam() == LateWatcher::kSlow) {
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  }
  EXPECT_FALSE(IsMountPoint(point));
}

INSTANTIATE_TEST_SUITE_P(Starts, WatcherStart,
                         ::testing::Values(LateWatcher::kSlow, LateWatcher::kStopped,
                                           LateWatcher::kKilled),
                         [](const ::testing::TestParamInfo<LateWatcher> &info) {
                           return info.param == LateWatcher::kSlow      ? std::string("Slow")
                                  : info.param == LateWatcher::kStopped ? std::string("Stopped")
                                                                        : std::string("Killed");
                         });

class PlacedMeanwhile : public HookedDaemon, public ::testing::WithParamInterface<MeanwhileCase> {};

/* The daemon of her flat mount is held up before it places its mount, a mount is made on the
 * folder meanwhile, and, in one row, one more on hers once it is placed. Her run takes back its
 * own mount only where nothing stands on it: a mount made on it stays, with its files, and hers
 * under it then stays and is served. Her run's holder, which would wait for the other mount to
 * go, goes once her mount is taken back; whatever stays, her -d, her -k and root's -x take
 * down. */
TEST_P(PlacedMeanwhile, TheRunTakesBackOnlyItsOwnMount) {
  const MeanwhileCase &c = GetParam();
  std::string point = HeldFolder(c.place);
  ASSERT_FALSE(point.empty());
  size_t before = MountsAt(point).size();
  std::string disk = MakeDisk();
  std::vector<std::string> environment = Environment(true);
  environment.push_back(ArmHook("RIREVUVUR_TEST_DAEMON_STOPS_PLACING"));
  if (c.made == MadeMeanwhile::kUnderAndOn) {
    environment.push_back(ArmHook("RIREVUVUR_TEST_DAEMON_STOPS_PLACED"));
  }
  std::string saidFile = dir_ + "/said";
  pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ProgramResult result =
        RunProgram(setUidProgram_, {"-f", disk, point}, environment,
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    WriteWholeFile(saidFile, std::to_string(result.status) + "\n" + result.out + result.err);
    _exit(0);
  }
  pid_t daemon = StoppedDaemonOf(disk);
  std::vector<pid_t> holders = HoldersOf(point);
  bool under = daemon > 0 && MountMeanwhile(point, "under");
  if (daemon > 0) {
    kill(daemon, SIGCONT);
  }
  bool on = false;
  if (c.made == MadeMeanwhile::kUnderAndOn && under) {
    daemon = StoppedDaemonOf(disk);
    on = daemon > 0 && MountMeanwhile(point, "on");
    if (daemon > 0) {
      kill(daemon, SIGCONT);
    }
  }
  int status = 0;
  while (waitpid(runner, &status, 0) < 0 && errno == EINTR) {
  }
  std::string said = ReadWholeFile(saidFile);
  ASSERT_TRUE(under) << "her daemon never stopped before placing its mount: " << said;
  EXPECT_EQ(holders.size(), 1u) << "her run's holder was not seen";

  if (c.made == MadeMeanwhile::kUnder) {
    EXPECT_EQ(said.substr(0, 2), "1\n") << said;
    EXPECT_NE(said.find("Another mount was made on '" + point + "' meanwhile"), std::string::npos)
        << said;
    // Her run failed for the folder, taken meanwhile, not for her daemon, which did its part.
    EXPECT_NE(said.find("Failed to mount disk '" + disk + "': The mountpoint is already in use"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("failed to start"), std::string::npos) << said;
    EXPECT_EQ(MountsAt(point).size(), before + 1) << said;
    for (pid_t holder : holders) {
      // Reaped when it is the test's (adopted), else looked for as any process.
      for (int looks = 0; looks < 6000 && Alive(holder); looks++) {
        waitpid(holder, nullptr, WNOHANG);
        usleep(10000);
      }
      EXPECT_FALSE(Alive(holder))
          << "the holder of her taken-back mount waits for the other mount to go";
    }
  } else {
    EXPECT_TRUE(on) << "her daemon never stopped once its mount was placed: " << said;
    EXPECT_EQ(MountsAt(point).size(), before + 3) << "the mount made on hers was taken: " << said;
  }
  // The top mount made meanwhile stands with its file.
  EXPECT_EQ(ReadWholeFile(point + (on ? "/on.txt" : "/under.txt")), on ? "on\n" : "under\n");

  // The test's mounts and whatever of hers stands between them go; nothing else is left.
  if (on) {
    EXPECT_EQ(umount2(point.c_str(), 0), 0) << strerror(errno);
    RunAsUser({"-k", disk});
    while (MountsAt(point).size() > before + 1 && umount2(point.c_str(), MNT_DETACH) == 0) {
    }
    // Her holder would look at its folder again only in a while: what the test took by hand is
    // no unmount of hers.
    for (pid_t holder : HoldersOf(point)) {
      kill(holder, SIGKILL);
      AwaitExit(holder, 10000);
    }
  }
  EXPECT_EQ(umount2(point.c_str(), 0), 0) << strerror(errno);
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  ExpectNothingLeft(disk, point, before);
}

std::string MeanwhileCaseName(const ::testing::TestParamInfo<MeanwhileCase> &info) {
  return std::string(HeldPlaceName(info.param.place)) +
         (info.param.made == MadeMeanwhile::kUnder ? "_Under" : "_UnderAndOn");
}

INSTANTIATE_TEST_SUITE_P(
    HeldFolders, PlacedMeanwhile,
    ::testing::Values(MeanwhileCase{HeldPlace::kOverlayFolder, MadeMeanwhile::kUnder},
                      MeanwhileCase{HeldPlace::kTmpfsRoot, MadeMeanwhile::kUnder},
                      MeanwhileCase{HeldPlace::kOverlayFolder, MadeMeanwhile::kUnderAndOn}),
    MeanwhileCaseName);

/*
 * A start of which nothing stands yet: a record, a daemon that lives and has mounted nothing.
 */

enum class StartLeft {
  kUnderWay,  // her run awaits its daemon, held up before it places its mount
  kRunCut     // that, and her run killed: the daemon's start is left half made
};

class HalfMadeStart : public HookedDaemon, public ::testing::WithParamInterface<StartLeft> {};

/* While her flat mount's daemon is held up before it places its mount, -L (hers and root's)
 * lists nothing as mounted, whether her run still awaits the daemon or was killed. A start let
 * go on ends mounted; a cut one is taken down by the next runs once its daemon is gone. */
TEST_P(HalfMadeStart, IsNotListedAsMounted) {
  std::string point = MakeDirectory("half", true);
  size_t before = MountsAt(point).size();
  std::string disk = MakeDisk();
  std::vector<std::string> environment = Environment(true);
  environment.push_back(ArmHook("RIREVUVUR_TEST_DAEMON_STOPS_PLACING"));
  std::string saidFile = dir_ + "/said";
  pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ProgramResult result =
        RunProgram(setUidProgram_, {"-f", disk, point}, environment,
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    WriteWholeFile(saidFile, std::to_string(result.status) + "\n" + result.out + result.err);
    _exit(0);
  }
  pid_t daemon = StoppedDaemonOf(disk);
  if (daemon > 0 && GetParam() == StartLeft::kRunCut) {
    // The run is the runner's child (setpriv executes it in place). The runner reads its output
    // until the daemon, which shares it, ends.
    for (pid_t run : Children(runner)) {
      kill(run, SIGKILL);
      EXPECT_TRUE(AwaitGone(run, 60000)) << "her killed run did not end";
    }
  }
  int status = 0;
  if (daemon <= 0) {
    while (waitpid(runner, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ASSERT_GT(daemon, 0) << "her daemon never stopped before placing its mount: "
                       << ReadWholeFile(saidFile);
  EXPECT_FALSE(RunFiles().empty()) << "the start left no record to list";

  ProgramResult hers = RunAsUser({"-L"});
  EXPECT_EQ(hers.status, 0) << hers.err;
  EXPECT_EQ(hers.out, "No mounted disks.\n") << hers.err;
  ProgramResult roots = Run({"-L"});
  EXPECT_EQ(roots.status, 0) << roots.err;
  EXPECT_EQ(roots.out, "No mounted disks.\n") << roots.err;

  if (GetParam() == StartLeft::kUnderWay) {
    kill(daemon, SIGCONT);
    while (waitpid(runner, &status, 0) < 0 && errno == EINTR) {
    }
    std::string said = ReadWholeFile(saidFile);
    EXPECT_EQ(said.substr(0, 2), "0\n") << said;
    ProgramResult listed = RunAsUser({"-L"});
    EXPECT_EQ(listed.out, "Disks with mounted partitions:\n\t" + disk + "\t" + point + "/flat\n")
        << listed.err;
    ProgramResult closed = RunAsUser({"-k", disk});
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  } else {
    kill(daemon, SIGKILL);
    EXPECT_TRUE(AwaitGone(daemon, 60000)) << "her stopped daemon did not end";
    while (waitpid(runner, &status, 0) < 0 && errno == EINTR) {
    }
    ProgramResult cleared = Run({"-x"});
    EXPECT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  }
  ExpectNothingLeft(disk, point, before);
}

INSTANTIATE_TEST_SUITE_P(Starts, HalfMadeStart,
                         ::testing::Values(StartLeft::kUnderWay, StartLeft::kRunCut),
                         [](const ::testing::TestParamInfo<StartLeft> &info) {
                           return info.param == StartLeft::kUnderWay ? "UnderWay" : "RunCut";
                         });

/*
 * A flat start under way on a folder whose parent she renamed.
 */

struct RenamedStartCase {
  const char *name;
  bool onOverlay;  // the shared folder lies on an overlay (no file handles), else on the test's
                   // own file system
  bool hisFlat;    // his mount on the old name is a flat one (-f), else a partition mount
};

void PrintTo(const RenamedStartCase &renamed, std::ostream *out) {
  *out << renamed.name;
}

class RenamedStart : public HookedDaemon, public ::testing::WithParamInterface<RenamedStartCase> {};

/* Her flat mount (-f) on d/x in a shared sticky folder, its daemon held up before it places its
 * mount (her run awaits it), and her rename of d to dA: what her start will mount on, and so what
 * is in use, is the folder her run judged, now dA/x. His own new d/x is free: his mount there is
 * made and unmounted. Her second disk on dA/x is refused while her start is under way. Let go
 * on, her daemon mounts on dA/x, her -d there unmounts it, and nothing is left. */
TEST_P(RenamedStart, HisNewFolderOfTheOldNameMountsAndHersStaysInUse) {
  constexpr uid_t kOther = 23456;
  const RenamedStartCase &c = GetParam();
  ASSERT_TRUE(!c.onOverlay || !OverlayTop().empty());
  std::string under = c.onOverlay ? "overlay/shared" : "shared";
  std::string shared = MakeDirectory(under);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  MakeDirectory(under + "/d", true);
  std::string point = MakeDirectory(under + "/d/x", true);
  std::string moved = shared + "/dA/x";
  size_t before = MountsAt(point).size();
  std::string disk = MakeDisk();
  std::string second = MakeDisk("second");
  std::string hisDisk = HisDisk(kOther);
  ASSERT_FALSE(hisDisk.empty()) << "his disk could not be made";
  std::vector<std::string> environment = Environment(true);
  environment.push_back(ArmHook("RIREVUVUR_TEST_DAEMON_STOPS_PLACING"));
  std::string saidFile = dir_ + "/said";
  pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ProgramResult result =
        RunProgram(setUidProgram_, {"-f", disk, point}, environment,
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    WriteWholeFile(saidFile, std::to_string(result.status) + "\n" + result.out + result.err);
    _exit(0);
  }
  pid_t daemon = StoppedDaemonOf(disk);
  int status = 0;
  if (daemon <= 0) {
    while (waitpid(runner, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ASSERT_GT(daemon, 0) << "her daemon never stopped before placing its mount: "
                       << ReadWholeFile(saidFile);
  bool renamed = RenameAs(kNobody, shared + "/d", shared + "/dA");

  std::string fresh = MakeDirectory(under + "/d/x");
  for (const std::string &made : {shared + "/d", fresh}) {
    EXPECT_EQ(chown(made.c_str(), kOther, kOther), 0) << made;
  }
  std::vector<std::string> arguments = {hisDisk, fresh};
  if (c.hisFlat) {
    arguments.insert(arguments.begin(), "-f");
  }
  ProgramResult his = RunAs(kOther, arguments);
  EXPECT_EQ(his.status, 0) << his.out << his.err;
  EXPECT_EQ(his.err.find("already in use"), std::string::npos) << his.err;
  EXPECT_EQ(MountsAt(fresh).size(), before + 1) << his.err;
  ProgramResult hisGone = RunAs(kOther, {"-d", fresh});
  EXPECT_EQ(hisGone.status, 0) << hisGone.out << hisGone.err;
  EXPECT_EQ(MountsAt(fresh).size(), before) << "his mount stays";
  // Her own second disk on the folder her start will mount on lies under it: refused.
  ProgramResult underHers = RunAsUser({second, moved});
  EXPECT_EQ(underHers.status, 1) << underHers.out << underHers.err;
  EXPECT_NE(underHers.err.find("The mountpoint is already in use"), std::string::npos)
      << underHers.err;
  EXPECT_EQ(MountsAt(moved).size(), before) << "her second disk was mounted there";

  kill(daemon, SIGCONT);
  while (waitpid(runner, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(renamed) << "she could not rename her folder";
  std::string said = ReadWholeFile(saidFile);
  EXPECT_EQ(said.substr(0, 2), "0\n") << said;
  EXPECT_TRUE(std::filesystem::is_regular_file(moved + "/flat")) << said;
  ProgramResult hers = RunAsUser({"-d", moved});
  EXPECT_EQ(hers.status, 0) << hers.out << hers.err;
  if (MountsAt(moved).size() > before) {
    RunAsUser({"-k", disk});  // for the rest to go
  }
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  ExpectNothingLeft(disk, moved, before);
  for (const std::string &other : {second, hisDisk}) {
    EXPECT_EQ(LoopsOfDisk(other), std::vector<std::string>{}) << other;
  }
}

INSTANTIATE_TEST_SUITE_P(
    HeldFolders, RenamedStart,
    ::testing::Values(RenamedStartCase{"HisFlatOnTheTestsFileSystem", false, true},
                      RenamedStartCase{"HisPartitionOnAnOverlay", true, false}),
    [](const ::testing::TestParamInfo<RenamedStartCase> &info) {
      return std::string(info.param.name);
    });

/*
 * A flat start whose daemon has recorded its mount in its mark and not yet placed it.
 */

struct RecordedStartCase {
  const char *name;
  bool his;   // the second mount there is another user's (the folder is open to him), else hers
  bool flat;  // the second mount is a flat one (-f), else a partition mount
};

void PrintTo(const RecordedStartCase &recorded, std::ostream *out) {
  *out << recorded.name;
}

class RecordedStart : public HookedDaemon,
                      public ::testing::WithParamInterface<RecordedStartCase> {};

/* Her flat mount (-f) on her folder, its daemon held up after it recorded its new mount in its
 * mark and before it placed it (her run awaits it): the folder is in use, as it is before the
 * record and after the placing. A second disk there (his, on her folder open to him, or her own;
 * flat, or a partition) is refused, lying neither under nor on hers, and her own second run's
 * clean-up leaves her start's record alone. Let go on, her start ends mounted there, her -d
 * unmounts it, and nothing is left. */
TEST_P(RecordedStart, TheFolderStaysInUseUntilItsMountIsPlaced) {
  constexpr uid_t kOther = 23456;
  const RecordedStartCase &c = GetParam();
  std::string point = MakeDirectory("point", true);
  ASSERT_EQ(chmod(point.c_str(), 0777), 0);
  size_t before = MountsAt(point).size();
  std::string disk = MakeDisk();
  std::string second = c.his ? HisDisk(kOther) : MakeDisk("second");
  ASSERT_FALSE(second.empty()) << "the second disk could not be made";
  std::vector<std::string> environment = Environment(true);
  environment.push_back(ArmHook("RIREVUVUR_TEST_DAEMON_STOPS_RECORDED"));
  std::string saidFile = dir_ + "/said";
  pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ProgramResult result =
        RunProgram(setUidProgram_, {"-f", disk, point}, environment,
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    WriteWholeFile(saidFile, std::to_string(result.status) + "\n" + result.out + result.err);
    _exit(0);
  }
  pid_t daemon = StoppedDaemonOf(disk);
  int status = 0;
  if (daemon <= 0) {
    while (waitpid(runner, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ASSERT_GT(daemon, 0) << "her daemon never stopped after recording its mount: "
                       << ReadWholeFile(saidFile);

  std::vector<std::string> arguments = {second, point};
  if (c.flat) {
    arguments.insert(arguments.begin(), "-f");
  }
  ProgramResult onHers = c.his ? RunAs(kOther, arguments) : RunAsUser(arguments);
  EXPECT_EQ(onHers.status, 1) << onHers.out << onHers.err;
  EXPECT_NE(onHers.err.find("The mountpoint is already in use"), std::string::npos) << onHers.err;
  EXPECT_EQ(MountsAt(point).size(), before) << "the second disk was mounted there";

  kill(daemon, SIGCONT);
  while (waitpid(runner, &status, 0) < 0 && errno == EINTR) {
  }
  std::string said = ReadWholeFile(saidFile);
  EXPECT_EQ(said.substr(0, 2), "0\n") << said;
  EXPECT_EQ(MountsAt(point).size(), before + 1) << said;
  for (int round = 0; round < 2 && MountsAt(point).size() > before; round++) {
    ProgramResult hers = RunAsUser({"-d", point});
    EXPECT_EQ(hers.status, 0) << hers.out << hers.err;
    if (c.his && MountsAt(point).size() > before) {
      RunAs(kOther, {"-d", point});
    }
  }
  RunAsUser({"-k", disk});
  if (c.his) {
    RunAs(kOther, {"-k", second});
  } else {
    RunAsUser({"-k", second});
  }
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  ExpectNothingLeft(disk, point, before);
  EXPECT_EQ(LoopsOfDisk(second), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(HeldFolders, RecordedStart,
                         ::testing::Values(RecordedStartCase{"HisFlat", true, true},
                                           RecordedStartCase{"HisPartition", true, false},
                                           RecordedStartCase{"HerFlat", false, true},
                                           RecordedStartCase{"HerPartition", false, false}),
                         [](const ::testing::TestParamInfo<RecordedStartCase> &info) {
                           return std::string(info.param.name);
                         });

/*
 * What is hers and could end the holder.
 */

enum class HerWay {
  kCgroupKill,        // her run in a cgroup delegated to her, which she then kills whole
  kCpuTimeLimit,      // her `ulimit -t 10`, and many mount changes beside the holder
  kOutOfMemoryChoice  // her oom_score_adj of 1000: the first the kernel ends when short
};

const char *HerWayName(HerWay way) {
  switch (way) {
    case HerWay::kCgroupKill:
      return "CgroupKill";
    case HerWay::kCpuTimeLimit:
      return "CpuTimeLimit";
    case HerWay::kOutOfMemoryChoice:
      return "OutOfMemoryChoice";
  }
  return "?";
}

/* The mount point of the namespace's cgroup2 file system, "" when there is none. */
std::string UnifiedCgroupMount() {
  for (const MountSeen &mount : AllMounts()) {
    if (mount.type == "cgroup2") {
      return mount.mountPoint;
    }
  }
  return "";
}

/* Writes text to the file at path, as the user when asUser; whether all of it was written. */
bool WriteAs(bool asUser, const std::string &path, const std::string &text) {
  pid_t writer = fork();
  if (writer == 0) {
    if (asUser &&
        (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)) {
      _exit(1);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    _exit(fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                              : 1);
  }
  int status = -1;
  return writer > 0 && waitpid(writer, &status, 0) == writer && status == 0;
}

/* A process's cgroup in one hierarchy, as its /proc cgroup file shows it. */
struct CgroupLine {
  std::string hierarchy;   /* the hierarchy's number */
  std::string controllers; /* "" for the unified hierarchy */
  std::string path;
};

std::vector<CgroupLine> CgroupsOf(const std::string &file) {
  std::vector<CgroupLine> groups;
  std::istringstream lines(ReadWholeFile(file));
  for (std::string line; std::getline(lines, line);) {
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second != std::string::npos) {
      groups.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                        line.substr(second + 1)});
    }
  }
  return groups;
}

/* Where the hierarchy of a cgroup line is mounted whole (its root shown as "/"), "" if nowhere. */
std::string CgroupMountOf(const CgroupLine &group) {
  std::istringstream lines(ReadWholeFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      fields.push_back(word);
    }
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4 || fields[3] != "/") {
      continue;
    }
    if (group.controllers.empty()
            ? *(dash + 1) == "cgroup2"
            : *(dash + 1) == "cgroup" &&
                  ("," + *(dash + 3) + ",").find("," + group.controllers + ",") !=
                      std::string::npos) {
      return Unescape(fields[4]);
    }
  }
  return "";
}

/* Whether a user may act on the cgroup at path (of the hierarchy mounted at place) or on one above
 * it: a file there owned by anyone but root, or writable by its group or others. */
bool CgroupChainIsUsers(const std::string &place, std::string path) {
  for (;; path = path.substr(0, path.rfind('/'))) {
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(place + path, error)) {
      struct stat status;
      if (lstat(entry.path().c_str(), &status) != 0 ||
          (!S_ISDIR(status.st_mode) &&
           (status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0))) {
        return true;
      }
    }
    if (error) {
      return true;
    }
    if (path.empty() || path == "/") {
      return false;
    }
  }
}

/* The process is in pid 1's cgroup in every hierarchy, or, where the test's own cgroup is one of
 * root's alone (a container's memory limit, say), may stay in that one: none a user may act on. */
void ExpectCgroupsOutOfHerReach(pid_t process) {
  std::vector<CgroupLine> first = CgroupsOf("/proc/1/cgroup");
  std::vector<CgroupLine> ours = CgroupsOf("/proc/self/cgroup");
  std::vector<CgroupLine> its = CgroupsOf("/proc/" + std::to_string(process) + "/cgroup");
  ASSERT_EQ(its.size(), first.size()) << "the process has ended";
  for (const CgroupLine &group : its) {
    auto same = [&group](const CgroupLine &other) { return other.hierarchy == group.hierarchy; };
    auto pid1 = std::find_if(first.begin(), first.end(), same);
    auto own = std::find_if(ours.begin(), ours.end(), same);
    ASSERT_NE(pid1, first.end()) << group.hierarchy;
    if (group.path == pid1->path) {
      continue;
    }
    std::string place = CgroupMountOf(group);
    EXPECT_TRUE(own != ours.end() && group.path == own->path && !place.empty() &&
                !CgroupChainIsUsers(place, group.path))
        << "in hierarchy " << group.hierarchy << " (" << group.controllers << ") the process is in "
        << group.path << ", neither pid 1's " << pid1->path
        << " nor a cgroup of root's alone that the test runs in";
  }
}

class HerWays : public Holders, public ::testing::WithParamInterface<HerWay> {};

/* Her partition on the root of a tmpfs of hers, mounted by a run that carries something of hers
 * that could end the holder: none of it shows in the holder (its cgroups are those of pid 1, its
 * limits pid 1's, its oom_score_adj 0), and after she used it her -d removes her mount. */
TEST_P(HerWays, NoneReachesTheHolder) {
  HerWay way = GetParam();
  std::string point = HeldFolder(HeldPlace::kTmpfsRoot);
  ASSERT_FALSE(point.empty());
  size_t before = MountsAt(point).size();
  std::string disk = MakeDisk();

  std::string group;
  if (way == HerWay::kCgroupKill) {
    std::string unified = UnifiedCgroupMount();
    if (unified.empty()) {
      GTEST_SKIP() << "no cgroup2 file system is mounted here";
    }
    // A cgroup delegated to her (its folder and the files that move and kill processes), with
    // one of her own made inside.
    std::string delegated = unified + "/rvHolders." + std::to_string(getpid());
    ASSERT_EQ(mkdir(delegated.c_str(), 0755), 0) << strerror(errno);
    cgroups_.push_back(delegated);
    for (const char *file : {"", "/cgroup.procs", "/cgroup.threads", "/cgroup.subtree_control"}) {
      ASSERT_EQ(chown((delegated + file).c_str(), kNobody, kNobody), 0) << file;
    }
    pid_t maker = fork();
    if (maker == 0) {
      _exit(setresgid(kNobody, kNobody, kNobody) == 0 &&
                    setresuid(kNobody, kNobody, kNobody) == 0 &&
                    mkdir((delegated + "/hers").c_str(), 0755) == 0
                ? 0
                : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(maker, &status, 0), maker);
    ASSERT_EQ(status, 0) << "she could not make a cgroup in the one delegated to her";
    group = delegated + "/hers";
    cgroups_.push_back(group);
    if (access((group + "/cgroup.kill").c_str(), F_OK) != 0) {
      GTEST_SKIP() << "this kernel's cgroups have no cgroup.kill";
    }
  }
  auto setUp = [way, &group]() {
    switch (way) {
      case HerWay::kCgroupKill: {
        std::string self = std::to_string(getpid());
        int fd = open((group + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        return fd >= 0 && write(fd, self.data(), self.size()) == static_cast<ssize_t>(self.size());
      }
      case HerWay::kCpuTimeLimit: {
        // As `ulimit -t 10` sets it: a hard limit that root may not be able to lift (the run
        // itself, sanitised, forks past a second or two of its own).
        struct rlimit seconds = {10, 10};
        return setrlimit(RLIMIT_CPU, &seconds) == 0;
      }
      case HerWay::kOutOfMemoryChoice: {
        int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        return fd >= 0 && write(fd, "1000", 4) == 4;
      }
    }
    return false;
  };
  ProgramResult mounted = RunAsUserAfter(setUp, {disk, point});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::vector<pid_t> holders = HoldersNamed();
  ASSERT_EQ(holders.size(), 1u) << "no holder named for the root of a mount";
  std::string holder = "/proc/" + std::to_string(holders[0]);

  ExpectCgroupsOutOfHerReach(holders[0]);
  EXPECT_EQ(ReadWholeFile(holder + "/oom_score_adj"), "0\n");
  ExpectRootsLimits(holders[0], "the holder");

  switch (way) {
    case HerWay::kCgroupKill:
      ASSERT_TRUE(WriteAs(true, group + "/cgroup.kill", "1")) << "she could not kill her cgroup";
      for (int waited = 0; waited < 10000 && ReadWholeFile(group + "/cgroup.procs") != "";
           waited += 10) {
        usleep(10000);
      }
      EXPECT_EQ(ReadWholeFile(group + "/cgroup.procs"), "") << "her cgroup.kill left a process";
      break;
    case HerWay::kCpuTimeLimit: {
      // Mount changes of the namespace, none of them the holder's, for some seconds: a holder that
      // woke for each spent its time on them all along, and so her limit's seconds.
      std::string churn = MakeDirectory("churn");
      long before = CpuTicks(holders[0]);
      for (int change = 0; change < 5000; change++) {
        ASSERT_EQ(mount("churn", churn.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
        ASSERT_EQ(umount2(churn.c_str(), 0), 0) << strerror(errno);
      }
      long spent = CpuTicks(holders[0]) - before;
      EXPECT_LT(spent, sysconf(_SC_CLK_TCK))
          << "the holder spent " << spent << " ticks of its CPU time on others' mount changes";
      // Where root may not lift her hard limit, the log says that the holder keeps it.
      bool said = Logs().find("The holder of '" + point +
                              "' keeps the caller's hard limit of CPU time (seconds): root may "
                              "not raise it here.") != std::string::npos;
      EXPECT_EQ(said, !RootRaisesHardLimits()) << Logs();
      break;
    }
    case HerWay::kOutOfMemoryChoice:
      break;  // the kernel's choice when short of memory is the score read above
  }
  EXPECT_TRUE(Alive(holders[0])) << "the holder was ended";

  ProgramResult unmounted = RunAsUser({"-d", point});
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  EXPECT_EQ(MountsAt(point).size(), before) << "her mount stays: " << unmounted.err;
  if (MountsAt(point).size() > before) {
    umount2(point.c_str(), MNT_DETACH);
  }
  ProgramResult closed = RunAsUser({"-k", disk});
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  ExpectNothingLeft(disk, point, before);
}

INSTANTIATE_TEST_SUITE_P(Hers, HerWays,
                         ::testing::Values(HerWay::kCgroupKill, HerWay::kCpuTimeLimit,
                                           HerWay::kOutOfMemoryChoice),
                         [](const ::testing::TestParamInfo<HerWay> &info) {
                           return std::string(HerWayName(info.param));
                         });

/*
 * Her login session's scope, a cgroup of root's alone, killed whole (as a login manager ends a
 * session at her logout or at her word).
 */

/* A cgroup of root's alone under one the test makes, as a login manager makes a session's scope
 * (nothing in it a user may write): its folder, or "" (with *why set) where none can be made or
 * the kernel has no cgroup.kill. Removed by the tear-down. */
std::string MakeSessionScope(std::vector<std::string> *cgroups, std::string *why) {
  std::string unified = UnifiedCgroupMount();
  if (unified.empty()) {
    *why = "no cgroup2 file system is mounted here";
    return "";
  }
  std::string sessions = unified + "/rvSessions." + std::to_string(getpid());
  std::string scope = sessions + "/session-1.scope";
  for (const std::string &group : {sessions, scope}) {
    if (mkdir(group.c_str(), 0755) != 0) {
      *why = "a cgroup could not be made: " + std::string(strerror(errno));
      return "";
    }
    cgroups->push_back(group);
  }
  if (access((scope + "/cgroup.kill").c_str(), F_OK) != 0) {
    *why = "this kernel's cgroups have no cgroup.kill";
    return "";
  }
  return scope;
}

/* Kills every process in the cgroup (root's word, as the login manager's) and waits until it is
 * empty; whether it emptied. */
bool KillCgroup(const std::string &group) {
  if (!WriteAs(false, group + "/cgroup.kill", "1")) {
    return false;
  }
  for (int waited = 0; waited < 10000 && ReadWholeFile(group + "/cgroup.procs") != "";
       waited += 10) {
    usleep(10000);
  }
  return ReadWholeFile(group + "/cgroup.procs").empty();
}

/* Puts this process in the cgroup at group (the child that becomes her run, as root still). */
bool JoinCgroup(const std::string &group) {
  std::string self = std::to_string(getpid());
  int fd = open((group + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  bool joined = fd >= 0 && write(fd, self.data(), self.size()) == static_cast<ssize_t>(self.size());
  if (fd >= 0) {
    close(fd);
  }
  return joined;
}

class SessionKilled : public Holders, public ::testing::WithParamInterface<bool> {};

/* Her flat or partition mount on the root of a tmpfs of hers, run from her session's scope; the
 * scope killed whole once it is mounted, her daemon with it. The holder, root's, is none of her
 * session's and lives on: her -d and root's -x remove everything (a holder ended with her session
 * left her mount to be unmounted by hand, root's -x failing too). */
TEST_P(SessionKilled, HerMountIsRemovedAfterwards) {
  bool partition = GetParam();
  std::string why;
  std::string scope = MakeSessionScope(&cgroups_, &why);
  if (scope.empty()) {
    GTEST_SKIP() << why;
  }
  std::string point = HeldFolder(HeldPlace::kTmpfsRoot);
  ASSERT_FALSE(point.empty());
  size_t before = MountsAt(point).size();
  std::string disk = MakeDisk();
  std::vector<std::string> arguments = {disk, point};
  if (!partition) {
    arguments.insert(arguments.begin(), "-f");
  }
  ProgramResult mounted = RunAsUserAfter([&scope] { return JoinCgroup(scope); }, arguments);
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::vector<pid_t> holders = HoldersNamed();
  ASSERT_EQ(holders.size(), 1u) << "no holder named for the root of a mount";
  ExpectCgroupsOutOfHerReach(holders[0]);

  ASSERT_TRUE(KillCgroup(scope)) << "her session's scope did not empty";
  EXPECT_TRUE(Alive(holders[0])) << "the holder was ended with her session";

  ProgramResult unmounted = RunAsUser({"-d", point});
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  EXPECT_EQ(MountsAt(point).size(), before) << "her mount stays: " << cleared.err;
  while (MountsAt(point).size() > before) {
    if (umount2(point.c_str(), MNT_DETACH) != 0) {
      break;
    }
  }
  ExpectNothingLeft(disk, point, before);
}

INSTANTIATE_TEST_SUITE_P(Scopes, SessionKilled, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Partition" : "Flat");
                         });

/* Her partition mount on the root of a tmpfs of hers, run from her session's scope, the scope
 * killed whole while mount(8) runs (stopped as it starts): the run and her daemon end, and none
 * of root's processes (the holder, mount(8)'s supervisor and keeper, mount(8)) goes with them;
 * mount(8) then ends of itself, and her -d and root's -x leave nothing. */
TEST_F(MountStopper, HerSessionKilledWhileMountRunsEndsNoneOfRoots) {
  std::string why;
  std::string scope = MakeSessionScope(&cgroups_, &why);
  if (scope.empty()) {
    GTEST_SKIP() << why;
  }
  std::string point = HeldFolder(HeldPlace::kTmpfsRoot);
  ASSERT_FALSE(point.empty());
  size_t before = MountsAt(point).size();
  std::string disk = MakeDisk();
  ASSERT_TRUE(StopMountAtItsStart());
  pid_t run = -1;
  pid_t mounter =
      StartRunStoppedAtMount(disk, point, &run, {}, [&scope] { return JoinCgroup(scope); });
  ASSERT_GT(mounter, 0) << "the run's mount(8) was never seen";
  pid_t keeper = ParentOf(mounter);
  pid_t supervisor = ParentOf(keeper);
  std::vector<pid_t> holders = HoldersNamed();
  ASSERT_EQ(holders.size(), 1u) << "no holder named in the pending record";

  ASSERT_TRUE(KillCgroup(scope)) << "her session's scope did not empty";
  EXPECT_TRUE(AwaitExit(run, 60000));
  for (auto [process, what] : {std::pair{mounter, "mount(8)"},
                               {keeper, "its keeper"},
                               {supervisor, "its supervisor"},
                               {holders[0], "the holder"}}) {
    EXPECT_TRUE(Alive(process)) << what << " was ended with her session";
  }
  kill(mounter, SIGCONT);
  EXPECT_TRUE(AwaitGone(mounter, 60000) && AwaitMountsRunning(60000)) << "mount(8) did not end";

  RunAsUser({"-d", point});
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  EXPECT_EQ(MountsAt(point).size(), before) << "a mount stays: " << cleared.err;
  while (MountsAt(point).size() > before) {
    if (umount2(point.c_str(), MNT_DETACH) != 0) {
      break;
    }
  }
  ExpectNothingLeft(disk, point, before);
}

/* Her run in a cgroup delegated to her, while she moves every process of root's that shows in it
 * into a frozen cgroup of hers beside it (as her own cgroup.procs lets her, whoever owns the
 * process): the holder of her mount on the root of a tmpfs never shows there, for it starts in
 * pid 1's cgroup; her run mounts and her -d removes it (a holder that left her cgroup only after
 * it started was caught there, frozen, and her run waited for its word for ever). */
TEST_F(Holders, ARootProcessOfHerRunIsNeverInHerDelegatedCgroup) {
  std::string unified = UnifiedCgroupMount();
  if (unified.empty()) {
    GTEST_SKIP() << "no cgroup2 file system is mounted here";
  }
  std::string delegated = unified + "/rvTrap." + std::to_string(getpid());
  ASSERT_EQ(mkdir(delegated.c_str(), 0755), 0) << strerror(errno);
  cgroups_.push_back(delegated);
  for (const char *file : {"", "/cgroup.procs", "/cgroup.threads", "/cgroup.subtree_control"}) {
    ASSERT_EQ(chown((delegated + file).c_str(), kNobody, kNobody), 0) << file;
  }
  std::string runs = delegated + "/runs";
  std::string trap = delegated + "/trap";
  pid_t maker = fork();
  if (maker == 0) {
    _exit(setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0 &&
                  mkdir(runs.c_str(), 0755) == 0 && mkdir(trap.c_str(), 0755) == 0
              ? 0
              : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(maker, &status, 0), maker);
  ASSERT_EQ(status, 0) << "she could not make her cgroups in the one delegated to her";
  cgroups_.push_back(runs);
  cgroups_.push_back(trap);
  if (access((trap + "/cgroup.freeze").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "this kernel's cgroups have no cgroup.freeze";
  }
  ASSERT_TRUE(WriteAs(true, trap + "/cgroup.freeze", "1"));
  std::string point = HeldFolder(HeldPlace::kTmpfsRoot);
  ASSERT_FALSE(point.empty());
  size_t before = MountsAt(point).size();
  std::string disk = MakeDisk();

  // Her catcher: any process of root's in her cgroup goes to the frozen one, and is counted.
  int caughtPipe[2];
  ASSERT_EQ(pipe2(caughtPipe, O_CLOEXEC), 0);
  pid_t catcher = fork();
  if (catcher == 0) {
    close(caughtPipe[0]);
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(1);
    }
    for (;;) {
      std::istringstream pids(ReadWholeFile(runs + "/cgroup.procs"));
      for (std::string pid; std::getline(pids, pid);) {
        std::string status = ReadWholeFile("/proc/" + pid + "/status");
        if (status.find("\nUid:\t0\t0\t0\t0\n") == std::string::npos ||
            status.rfind("Name:\ttest_e2e\n", 0) == 0 || status.rfind("Name:\tsetpriv\n", 0) == 0) {
          continue;  // hers, or the test's child that becomes her run
        }
        int fd = open((trap + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0 && write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size())) {
          std::string what = pid + " " + status.substr(0, status.find('\n')) + ";";
          (void)!write(caughtPipe[1], what.data(), what.size());
        }
        if (fd >= 0) {
          close(fd);
        }
      }
    }
  }
  close(caughtPipe[1]);
  ASSERT_GT(catcher, 0);

  std::vector<std::string> all = {"/usr/bin/setpriv",
                                  "--reuid=65534",
                                  "--regid=65534",
                                  "--clear-groups",
                                  setUidProgram_,
                                  disk,
                                  point};
  std::vector<std::string> environment = Environment(true);
  pid_t run = fork();
  if (run == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (!JoinCgroup(runs)) {
      _exit(126);
    }
    ExecInChild(all, environment);
  }
  ASSERT_GT(run, 0);
  // Until her run ends, or she caught one (her run then waits for it for ever): it is thawed at
  // once, and goes on.
  struct pollfd said = {caughtPipe[0], POLLIN, 0};
  bool caught = false;
  bool ended = false;
  for (int waited = 0; !caught && !ended && waited < 120000; waited += 50) {
    caught = poll(&said, 1, 50) > 0;
    ended = AwaitExit(run, 0);
  }
  kill(catcher, SIGKILL);
  waitpid(catcher, nullptr, 0);
  std::string names;
  char buffer[512];
  ssize_t got = caught ? read(caughtPipe[0], buffer, sizeof buffer) : 0;
  names.assign(buffer, got > 0 ? static_cast<size_t>(got) : 0);
  close(caughtPipe[0]);
  WriteAs(false, trap + "/cgroup.freeze", "0");
  EXPECT_TRUE(AwaitExit(run, 60000)) << "her run did not end";
  EXPECT_FALSE(caught) << "a process of root's of her run was in her cgroup, where she froze it: "
                       << names;
  EXPECT_TRUE(ended || caught) << "her run did not end";

  RunAsUser({"-d", point});
  RunAsUser({"-k", disk});
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  while (MountsAt(point).size() > before) {
    if (umount2(point.c_str(), MNT_DETACH) != 0) {
      break;
    }
  }
  ExpectNothingLeft(disk, point, before);
}

/* Mounts and unmounts of others in the holder's namespace, 200 of each: they do not wake it (a
 * holder that watched the whole table woke for nearly every one), and her -d still ends it. */
TEST_F(Holders, MountChangesNotItsOwnDoNotWakeIt) {
  std::string point = HeldFolder(HeldPlace::kTmpfsRoot);
  ASSERT_FALSE(point.empty());
  size_t before = MountsAt(point).size();
  std::string disk = MakeDisk();
  ProgramResult mounted = RunAsUser({disk, point});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::vector<pid_t> holders = HoldersNamed();
  ASSERT_EQ(holders.size(), 1u);

  std::string churn = MakeDirectory("churn");
  long wakeUps = StatusNumber(holders[0], "voluntary_ctxt_switches");
  ASSERT_GE(wakeUps, 0);
  for (int change = 0; change < 200; change++) {
    ASSERT_EQ(mount("churn", churn.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    ASSERT_EQ(umount2(churn.c_str(), 0), 0) << strerror(errno);
  }
  long grown = StatusNumber(holders[0], "voluntary_ctxt_switches") - wakeUps;
  EXPECT_LT(grown, 20) << "the holder woke " << grown << " times for 400 mount changes";

  ProgramResult unmounted = RunAsUser({"-d", point});
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  ExpectNothingLeft(disk, point, before);
}

/* The holder, a process of root's that her mount starts, says in `ps` what it is and whose mount
 * it serves: its name and its command line are its own, not the run's. */
TEST_F(Holders, SaysWhatItIsAndForWhom) {
  std::string point = HeldFolder(HeldPlace::kOverlayFolder);
  ASSERT_FALSE(point.empty());
  size_t before = MountsAt(point).size();
  std::string disk = MakeDisk();
  ProgramResult mounted = RunAsUser({"-f", disk, point});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::vector<pid_t> holders = HoldersNamed();
  ASSERT_EQ(holders.size(), 1u);
  std::string holder = "/proc/" + std::to_string(holders[0]);

  EXPECT_EQ(ReadWholeFile(holder + "/comm"), "rireVuvur-hold\n");
  std::string title = ReadWholeFile(holder + "/cmdline");
  while (!title.empty() && title.back() == '\0') {
    title.pop_back();
  }
  EXPECT_EQ(title, "rireVuvur holder for uid 65534's mount on " + point);

  EXPECT_EQ(RunAsUser({"-k", disk}).status, 0);
  ExpectNothingLeft(disk, point, before);
}

/* A raw image of partitions partitions of 4 MiB each (from 1 MiB on), each ext4 holding a.txt. */
bool MakePartitionedImage(const std::string &path, int partitions) {
  constexpr uint64_t kPartitionSectors = 8192;
  uint64_t sectors = kPartitionStart + kPartitionSectors * static_cast<uint64_t>(partitions);
  { std::ofstream image(path); }
  if (truncate(path.c_str(), static_cast<off_t>(sectors * 512)) != 0) {
    return false;
  }
  std::string table = "label: dos\n";
  for (int i = 0; i < partitions; i++) {
    table += "start=" + std::to_string(kPartitionStart + kPartitionSectors * i) +
             ", size=" + std::to_string(kPartitionSectors) + ", type=83\n";
  }
  ToolResult made = RunTool({"sfdisk", "-q", path}, table);
  if (made.status != 0) {
    ADD_FAILURE() << "sfdisk: " << made.output;
    return false;
  }
  std::string content = path + ".content";
  std::filesystem::create_directories(content);
  std::ofstream(content + "/a.txt") << "a\n";
  for (int i = 0; i < partitions && made.status == 0; i++) {
    uint64_t offset = (kPartitionStart + kPartitionSectors * i) * 512;
    made =
        RunTool({"mkfs.ext4", "-q", "-F", "-b", "1024", "-d", content, "-E",
                 "offset=" + std::to_string(offset), path, std::to_string(kPartitionSectors / 2)});
    EXPECT_EQ(made.status, 0) << "mkfs.ext4: " << made.output;
  }
  std::filesystem::remove_all(content);
  return made.status == 0;
}

/* Takes count of her bytes of the holders' lock (the last ones), as that many live holders of
 * hers would: the kernel counts a user's holders by those bytes. The lock's descriptor, -1 when
 * it could not be had. */
int TakeHolderBytesOfHers(int count) {
  const int cap = RIREVUVUR_HOLDERS_PER_USER;
  int fd = open((std::string(kRunDirectory) + "/holders.lock").c_str(), O_RDWR | O_CLOEXEC);
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(kNobody) * cap + (cap - count);
  range.l_len = count;
  if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &range) != 0) {
    ADD_FAILURE() << "her bytes of the holders' lock: " << strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

/* Her partition mounts under way, as many as one user may have (taken as their keepers would
 * take her bytes of the kept mounts' lock: a stopped daemon of hers holds each up): the next is
 * refused before mount(8) runs, says why, and leaves nothing of its disk; once they are done, it
 * mounts. */
TEST_F(Holders, OneUsersMountsUnderWayAreCounted) {
  const int cap = RIREVUVUR_KEPT_MOUNTS_PER_USER;
  std::string disk = MakeDisk();
  std::string point = MakeDirectory("point", true);
  // An ordinary mount and unmount first: the run directory stands, and nothing of it is left.
  ProgramResult first = RunAsUser({disk, point});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_EQ(RunAsUser({"-d", point}).status, 0);
  RunAsUser({"-k", disk});  // the disk went with its last mount already, or goes now

  std::string lock = std::string(kRunDirectory) + "/keepers.lock";
  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(kNobody) * cap;
  range.l_len = cap;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &range), 0) << strerror(errno);
  ProgramResult refused = RunAsUser({disk, point});
  close(fd);
  unlink(lock.c_str());
  EXPECT_NE(refused.status, 0) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("Nothing is mounted on '" + point + "': " + std::to_string(cap) +
                             " partition mounts of yours are under way already, the most one "
                             "user may have"),
            std::string::npos)
      << refused.err;
  // Said once, whole, with nothing contradicting it after.
  EXPECT_EQ(refused.err.find("Insufficient permissions"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("A system call has failed"), std::string::npos) << refused.err;
  EXPECT_TRUE(MountsAt(point).empty()) << "the refused mount stands";
  EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});

  ProgramResult mounted = RunAsUser({disk, point});
  EXPECT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_EQ(MountsAt(point).size(), 1u);
  EXPECT_EQ(RunAsUser({"-d", point}).status, 0);
  RunAsUser({"-k", disk});
  ExpectNothingLeft(disk, point, 0);
}

/* Her mounts on folders that need holders: as many as one user may have stand (16 of them real
 * mounts, the rest of the count taken as their holders would take it); the next is refused
 * before anything is mounted, says why, and leaves nothing of its disk; once one of hers is
 * unmounted, it mounts. */
TEST_F(Holders, OneUsersHoldersAreCounted) {
  constexpr int kPartitions = 4;
  constexpr int kReal = 16;
  constexpr int kDisks = kReal / kPartitions;
  const int cap = RIREVUVUR_HOLDERS_PER_USER;
  std::string image = dir_ + "/partitions.raw";
  ASSERT_TRUE(MakePartitionedImage(image, kPartitions));
  std::vector<std::string> disks;
  std::vector<std::string> points;
  for (int made = 0; made < kReal; made++) {
    if (made % kPartitions == 0) {
      disks.push_back(MakeDisk("disk" + std::to_string(disks.size()), image));
    }
    std::string point = HeldFolder(HeldPlace::kOverlayFolder, "p" + std::to_string(made));
    ASSERT_FALSE(point.empty());
    points.push_back(point);
  }
  // Mount made (of disk made / kPartitions, partition made % kPartitions + 1) at points[made].
  auto mount = [&](int made) {
    return RunAsUser(
        {disks[made / kPartitions], std::to_string(made % kPartitions + 1), points[made]});
  };
  ProgramResult first = mount(0);
  ASSERT_EQ(first.status, 0) << "mount 0: " << first.out << first.err;
  // The lock stands now, held by her first holder.
  int others = TakeHolderBytesOfHers(cap - kReal);
  ASSERT_GE(others, 0);
  // The rest a partition of each disk at a time, the disks side by side (as her script may run
  // them: each run holds its own disk alone).
  for (int partition = 0; partition < kPartitions; partition++) {
    std::vector<ProgramResult> results(kDisks);
    std::vector<std::thread> runners;
    for (int disk = partition == 0 ? 1 : 0; disk < kDisks; disk++) {
      runners.emplace_back([&, disk] { results[disk] = mount(disk * kPartitions + partition); });
    }
    for (std::thread &runner : runners) {
      runner.join();
    }
    for (int disk = partition == 0 ? 1 : 0; disk < kDisks; disk++) {
      int made = disk * kPartitions + partition;
      ASSERT_EQ(results[disk].status, 0)
          << "mount " << made << ": " << results[disk].out << results[disk].err;
    }
  }
  EXPECT_EQ(HoldersNamed().size(), static_cast<size_t>(kReal));

  std::string extra = MakeDisk("extra");
  std::string point = HeldFolder(HeldPlace::kOverlayFolder, "extra");
  ASSERT_FALSE(point.empty());
  ProgramResult refused = RunAsUser({extra, point});
  EXPECT_NE(refused.status, 0) << refused.out << refused.err;
  // One whole message, nothing after it that contradicts it.
  size_t failure =
      refused.err.find("Failed to mount partition 1 of disk '" + extra + "' on '" + point + "': '" +
                       point + "' cannot be held for its unmount: " + std::to_string(cap) +
                       " holders of yours live already, the most one user may have");
  ASSERT_NE(failure, std::string::npos) << refused.err;
  std::string said = refused.err.substr(failure);
  const std::string end =
      "Nothing is mounted on it; unmount one of those first, or end a run of yours that is "
      "mounting.\n";
  EXPECT_TRUE(said.size() >= end.size() &&
              said.compare(said.size() - end.size(), end.size(), end) == 0 &&
              said.find('\n') == said.size() - 1)
      << refused.err;
  for (const char *contradiction : {"Insufficient permissions", "A system call has failed"}) {
    EXPECT_EQ(refused.err.find(contradiction), std::string::npos) << refused.err;
  }
  EXPECT_TRUE(MountsAt(point).empty()) << "the refused mount stands";
  EXPECT_EQ(LoopsOfDisk(extra), std::vector<std::string>{});
  EXPECT_EQ(RunAsUser({"-L"}).out.find(extra), std::string::npos) << "the refused disk stays";
  // Her flat mount there is refused so too, and nothing said before it blames its daemon.
  ProgramResult flatRefused = RunAsUser({"-f", extra, point});
  EXPECT_NE(flatRefused.status, 0) << flatRefused.out << flatRefused.err;
  EXPECT_NE(flatRefused.err.find("'" + point + "' cannot be held for its unmount: " +
                                 std::to_string(cap) + " holders of yours live already"),
            std::string::npos)
      << flatRefused.err;
  for (const char *contradiction :
       {"Fuse daemon exited with error", "Insufficient permissions", "A system call has failed"}) {
    EXPECT_EQ(flatRefused.err.find(contradiction), std::string::npos) << flatRefused.err;
  }
  EXPECT_TRUE(MountsAt(point).empty()) << "the refused flat mount stands";
  EXPECT_EQ(RunAsUser({"-L"}).out.find(extra), std::string::npos) << "the refused disk stays";

  // One of hers unmounted: its holder is gone, and the next mount is held.
  ProgramResult unmounted = RunAsUser({"-d", points.front()});
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  ProgramResult mounted = RunAsUser({extra, point});
  EXPECT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_EQ(MountsAt(point).size(), 1u);

  close(others);
  disks.push_back(extra);
  for (const std::string &disk : disks) {
    ProgramResult closed = RunAsUser({"-k", disk});
    EXPECT_EQ(closed.status, 0) << disk << ": " << closed.out << closed.err;
    EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
  }
  points.push_back(point);
  for (const std::string &at : points) {
    EXPECT_TRUE(MountsAt(at).empty()) << at;
  }
  EXPECT_EQ(RunFiles(), std::vector<std::string>{});
  for (pid_t child : Children()) {
    EXPECT_TRUE(AwaitExit(child, 60000)) << "a process of the run stays: " << child;
  }
}

/* A user's ordinary work of many mounts on folders that need holders: 64 flat mounts, half on
 * folders of an overlay file system and half on the roots of tmpfs mounts of hers, each of its own
 * small disk. Every one mounts, her listing names them all, and each unmounts, leaving nothing. */
TEST_F(Holders, SixtyFourHeldMountsOfOneUserMountListAndUnmount) {
  constexpr int kMounts = 64;
  // Her mounts go several at a time, as a user's script that mounts many disks may start them:
  // the count is what the case is about, and runs one after another would take it past its time
  // on a loaded machine.
  constexpr int kAtOnce = 8;
  std::vector<std::string> disks;
  std::vector<std::string> points;
  std::vector<size_t> before;
  for (int made = 0; made < kMounts; made++) {
    std::string name = "m" + std::to_string(made);
    std::string point =
        HeldFolder(made % 2 == 0 ? HeldPlace::kOverlayFolder : HeldPlace::kTmpfsRoot, name);
    ASSERT_FALSE(point.empty());
    before.push_back(MountsAt(point).size());
    // A disk of 1 MiB whose bytes nothing reads: a flat mount serves it as it is.
    std::string directory = MakeDirectory("disks/" + name, true);
    std::string raw = directory + "/disk.raw";
    { std::ofstream(raw).put('\0'); }
    ASSERT_EQ(truncate(raw.c_str(), 1 << 20), 0) << strerror(errno);
    std::string disk = directory + "/disk.plax";
    WriteFlatDisk(disk, raw);
    GiveToUser({disk, FlatExtent(disk)});
    disks.push_back(disk);
    points.push_back(point);
  }
  // Runs arguments(i) for every i, kAtOnce at a time; their results by i.
  auto runAll = [this](const std::function<std::vector<std::string>(int)> &arguments) {
    std::vector<ProgramResult> results(kMounts);
    std::atomic<int> next{0};
    std::vector<std::thread> runners;
    for (int runner = 0; runner < kAtOnce; runner++) {
      runners.emplace_back([&] {
        for (int i = next++; i < kMounts; i = next++) {
          results[i] = RunAsUser(arguments(i));
        }
      });
    }
    for (std::thread &runner : runners) {
      runner.join();
    }
    return results;
  };

  std::vector<ProgramResult> mounted = runAll([&](int i) {
    return std::vector<std::string>{"-f", disks[i], points[i]};
  });
  for (int i = 0; i < kMounts; i++) {
    ASSERT_EQ(mounted[i].status, 0) << "mount " << i << ": " << mounted[i].out << mounted[i].err;
    ASSERT_EQ(MountsAt(points[i]).size(), before[i] + 1) << points[i];
  }

  ProgramResult listed = RunAsUser({"-L"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  for (int i = 0; i < kMounts; i++) {
    EXPECT_NE(listed.out.find(disks[i]), std::string::npos) << disks[i] << " is not listed";
    EXPECT_NE(listed.out.find(points[i]), std::string::npos) << points[i] << " is not listed";
  }

  // Her unmounts go several at a time as well: each run holds its own disk alone.
  std::vector<ProgramResult> unmounted = runAll([&](int i) {
    return std::vector<std::string>{"-d", points[i]};
  });
  for (int i = 0; i < kMounts; i++) {
    EXPECT_EQ(unmounted[i].status, 0) << points[i] << ": " << unmounted[i].out << unmounted[i].err;
    EXPECT_EQ(MountsAt(points[i]).size(), before[i]) << "a mount stays at " << points[i];
  }
  EXPECT_EQ(RunAsUser({"-L"}).out, "No mounted disks.\n");
  EXPECT_TRUE(MountsUnder("/run/ostrel").empty()) << "a disk's own mount stays";
  EXPECT_EQ(RunFiles(), std::vector<std::string>{});
  for (pid_t child : Children()) {
    EXPECT_TRUE(AwaitExit(child, 60000)) << "a process of the run stays: " << child;
  }
}

}  // namespace
}  // namespace e2e
