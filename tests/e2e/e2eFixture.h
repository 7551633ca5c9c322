/*
 * Test support for whole-program runs: the built program run as root and, installed set-uid root,
 * as another user through setpriv, with real FUSE, loop devices and mount(8).
 *
 * The test process enters a mount namespace of its own with a fresh /run: the program's run
 * directory ("/var/run/ostrel/fuse") starts empty, its end-of-run clean-up and -x meet only the
 * disks of this test, and no mount of the host is seen or touched. A guard undoes whatever a
 * test left behind (its own mounts, loop devices bound to its own files, its daemons, run files)
 * and reports it as a failure.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../../lib/rireVuvur/rireVuvurInt.h"
#include "../rireVuvurApp/programRun.h"
#include "mountTable.h"

extern char **environ;

namespace e2e {

/* In a forked child: runs arguments[0] with those arguments and that environment; never returns. */
[[noreturn]] inline void ExecInChild(std::vector<std::string> &arguments,
                                     std::vector<std::string> &environment) {
  std::vector<char *> argv;
  for (std::string &argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (std::string &entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

constexpr uid_t kNobody = 65534;
constexpr char kRunDirectory[] = "/run/ostrel/fuse";

/* Runs a system tool (no shell) with input on its standard input; its exit status and output
 * (standard error too unless quiet). */
struct ToolResult {
  int status = -1;
  std::string output;
};

inline ToolResult RunTool(const std::vector<std::string> &args, const std::string &input = "",
                          bool quiet = false) {
  ToolResult result;
  std::string path;
  for (const char *directory : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string candidate = std::string(directory) + "/" + args[0];
    if (access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      break;
    }
  }
  int inPipe[2];
  int outPipe[2];
  if (path.empty() || pipe2(inPipe, O_CLOEXEC) != 0) {
    return result;
  }
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
  }
  std::vector<char *> argv;
  for (const std::string &arg : args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t child;
  int spawned = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(inPipe[0]);
  close(outPipe[1]);
  if (spawned == 0 && !input.empty()) {
    (void)!write(inPipe[1], input.data(), input.size());
  }
  close(inPipe[1]);
  char buffer[4096];
  ssize_t count;
  while ((count = read(outPipe[0], buffer, sizeof buffer)) > 0) {
    result.output.append(buffer, static_cast<size_t>(count));
  }
  close(outPipe[0]);
  if (spawned == 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

/*
 * The kernel's view of mounts and loop devices.
 */

inline std::vector<MountSeen> MountsUnder(const std::string &directory) {
  std::vector<MountSeen> found;
  for (const MountSeen &mount : AllMounts()) {
    if (mount.mountPoint == directory || mount.mountPoint.rfind(directory + "/", 0) == 0) {
      found.push_back(mount);
    }
  }
  return found;
}

inline bool IsMountPoint(const std::string &path) {
  for (const MountSeen &mount : AllMounts()) {
    if (mount.mountPoint == path) {
      return true;
    }
  }
  return false;
}

inline bool HasOption(const std::string &options, const std::string &option) {
  std::istringstream list(options);
  for (std::string item; std::getline(list, item, ',');) {
    if (item == option) {
      return true;
    }
  }
  return false;
}

/* Bound loop devices and their backing files, as sysfs tells. */
inline std::vector<std::pair<std::string, std::string>> BoundLoops() {
  std::vector<std::pair<std::string, std::string>> loops;
  for (const auto &entry : std::filesystem::directory_iterator("/sys/block")) {
    std::string name = entry.path().filename();
    std::ifstream backing(entry.path() / "loop" / "backing_file");
    std::string file;
    if (name.rfind("loop", 0) == 0 && std::getline(backing, file)) {
      loops.emplace_back("/dev/" + name, file);
    }
  }
  return loops;
}

/* The file system a loop device's file lies on, as "major:minor" (empty when it cannot tell). */
inline std::string LoopFileDevice(const std::string &device) {
  std::string text;
  int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct loop_info64 info = {};
    if (ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
      dev_t dev = static_cast<dev_t>(info.lo_device);
      text = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    }
    close(fd);
  }
  return text;
}

/* The run files of disk: its daemon's folder in the run directory, named by the disk's ID. */
inline std::string RunFilesOf(const std::string &disk) {
  return std::string(kRunDirectory) + "/" +
         std::to_string(RireVuvurComputeDiskID(std::filesystem::canonical(disk).c_str()));
}

/* The daemon of disk by the pid its mark names, -1 when none is named. */
inline pid_t DaemonOf(const std::string &disk) {
  std::ifstream mark(RunFilesOf(disk) + ".daemon");
  std::string pid;
  std::getline(mark, pid);
  return pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos
             ? -1
             : static_cast<pid_t>(std::stoi(pid));
}

/* The loop devices bound now to the run files of disk (its daemon's folder in the run directory,
 * named by the disk's ID), waiting a little for one detached that another process still holds
 * open to go. Other runs on the host have run directories of the same name in their own mount
 * namespaces, and the loop driver names their files the same way: only the disk's ID tells a
 * test's own loops from theirs. */
inline std::vector<std::string> LoopsOfDisk(const std::string &disk) {
  std::string ownRunFiles =
      std::string(kRunDirectory) + "/" +
      std::to_string(RireVuvurComputeDiskID(std::filesystem::canonical(disk).c_str())) + "/";
  auto bound = [&ownRunFiles] {
    std::vector<std::string> found;
    for (const auto &[device, file] : BoundLoops()) {
      if (file.rfind(ownRunFiles, 0) == 0) {
        found.push_back(device + " bound to " + file);
      }
    }
    return found;
  };
  for (int look = 0; look < 200 && !bound().empty(); look++) {
    usleep(50 * 1000);
  }
  return bound();
}

inline void ClearLoop(const std::string &device) {
  int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ioctl(fd, LOOP_CLR_FD, 0);
    close(fd);
  }
}

/* The processes whose parent is of, by default this one (daemons adopted through the child
 * subreaper). */
inline std::vector<pid_t> Children(pid_t of = getpid()) {
  std::vector<pid_t> children;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream statFile(entry.path() / "stat");
    std::string text;
    std::getline(statFile, text);
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == of) {
      children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return children;
}

/* Reaps the child once it has exited, looking every 10 ms for at most waitMs; whether it did. */
inline bool AwaitExit(pid_t child, int waitMs) {
  for (int waited = 0; waited <= waitMs; waited += 10) {
    int status = 0;
    pid_t got = waitpid(child, &status, WNOHANG);
    if (got == child || (got < 0 && errno == ECHILD)) {
      return true;
    }
    usleep(10000);
  }
  return false;
}

/*
 * Disks with a file system: a raw image with an MBR whose partition 1 holds ext4 with the given
 * files, then the same bytes in the disk formats the project reads.
 */
struct ImageFile {
  std::string name;
  std::string text;
};

constexpr uint64_t kPartitionStart = 2048; /* sectors */

/* A raw image of megabytes MiB: partition 1 from kPartitionStart to the end, ext4 with files. */
inline bool MakeRawImage(const std::string &path, uint64_t megabytes,
                         const std::vector<ImageFile> &files) {
  { std::ofstream image(path); }
  if (truncate(path.c_str(), static_cast<off_t>(megabytes << 20)) != 0) {
    return false;
  }
  ToolResult table =
      RunTool({"sfdisk", "-q", path},
              "label: dos\nstart=" + std::to_string(kPartitionStart) + ", type=83\n");
  if (table.status != 0) {
    ADD_FAILURE() << "sfdisk: " << table.output;
    return false;
  }
  std::string content = path + ".content";
  std::filesystem::create_directories(content);
  for (const ImageFile &file : files) {
    std::ofstream(content + "/" + file.name) << file.text;
  }
  uint64_t blocks = ((megabytes << 20) - kPartitionStart * 512) / 1024;
  ToolResult fileSystem =
      RunTool({"mkfs.ext4", "-q", "-F", "-b", "1024", "-d", content, "-E",
               "offset=" + std::to_string(kPartitionStart * 512), path, std::to_string(blocks)});
  std::filesystem::remove_all(content);
  if (fileSystem.status != 0) {
    ADD_FAILURE() << "mkfs.ext4: " << fileSystem.output;
    return false;
  }
  return true;
}

constexpr uint64_t kSecondStart = 18432; /* sectors */
constexpr uint64_t kFirstSectors = kSecondStart - kPartitionStart;

/* A raw image of 24 MiB at path with partitions 1 (kFirstSectors from kPartitionStart) and 2
 * (from kSecondStart to the end), each with ext4 and a file of its own ("one.txt", "two.txt",
 * holding their names); false (reported) when a tool failed. */
inline bool MakeTwoPartitionImage(const std::string &path) {
  { std::ofstream image(path); }
  if (truncate(path.c_str(), 24 << 20) != 0) {
    ADD_FAILURE() << "truncate: " << strerror(errno);
    return false;
  }
  ToolResult table =
      RunTool({"sfdisk", "-q", path}, "label: dos\nstart=" + std::to_string(kPartitionStart) +
                                          ", size=" + std::to_string(kFirstSectors) +
                                          ", type=83\nstart=" + std::to_string(kSecondStart) +
                                          ", type=83\n");
  if (table.status != 0) {
    ADD_FAILURE() << table.output;
    return false;
  }
  struct Partition {
    uint64_t start;
    uint64_t blocks;
    const char *file;
  };
  for (const Partition &partition :
       {Partition{kPartitionStart, kFirstSectors / 2, "one.txt"},
        Partition{kSecondStart, ((24ull << 20) - kSecondStart * 512) / 1024, "two.txt"}}) {
    std::string content = path + ".content-" + partition.file;
    std::filesystem::create_directories(content);
    std::ofstream(content + "/" + partition.file) << partition.file;
    ToolResult fileSystem = RunTool({"mkfs.ext4", "-q", "-F", "-b", "1024", "-d", content, "-E",
                                     "offset=" + std::to_string(partition.start * 512), path,
                                     std::to_string(partition.blocks)});
    std::filesystem::remove_all(content);
    if (fileSystem.status != 0) {
      ADD_FAILURE() << fileSystem.output;
      return false;
    }
  }
  return true;
}

inline std::string ReadWholeFile(const std::string &path) {
  std::ifstream stream(path, std::ios::binary);
  std::stringstream text;
  text << stream.rdbuf();
  return text.str();
}

/* The children of each thread of process, as the kernel lists them: quick enough to see a child
 * that lives a few milliseconds. */
inline std::vector<pid_t> ChildrenOfTasks(pid_t process) {
  std::vector<pid_t> children;
  std::string tasks = "/proc/" + std::to_string(process) + "/task";
  std::error_code error;
  for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
    std::istringstream list(ReadWholeFile(task.path().string() + "/children"));
    for (pid_t child; list >> child;) {
      children.push_back(child);
    }
  }
  return children;
}

/* The processes below process (its children, theirs, and so on). */
inline std::vector<pid_t> DescendantsOf(pid_t process) {
  std::vector<pid_t> below = ChildrenOfTasks(process);
  for (size_t at = 0; at < below.size(); at++) {
    std::vector<pid_t> deeper = ChildrenOfTasks(below[at]);
    below.insert(below.end(), deeper.begin(), deeper.end());
  }
  return below;
}

/* The name the kernel keeps for the process (its comm), "" once it is gone. */
inline std::string ProcessName(pid_t process) {
  std::string name = ReadWholeFile("/proc/" + std::to_string(process) + "/comm");
  return name.substr(0, name.find('\n'));
}

/* Whether the process is stopped by a signal (as a hook of the tests' build stops one, which then
 * stays so until it is continued). */
inline bool ProcessStopped(pid_t process) {
  std::string stat = ReadWholeFile("/proc/" + std::to_string(process) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 4, ") T ") == 0;
}

/* Whether the child of this process has ended (or is none of its children); it is left to be
 * reaped. */
inline bool ChildEnded(pid_t child) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == child;
}

/* Awaits the end of a process, a child of this one or not (reaped here when it is one), looking
 * every 10 ms for at most waitMs; whether it ended. */
inline bool AwaitGone(pid_t process, int waitMs) {
  for (int waited = 0; waited <= waitMs; waited += 10) {
    int status = 0;
    pid_t got = waitpid(process, &status, WNOHANG);
    if (got == process) {
      return true;
    }
    bool notOurs = got < 0 && errno == ECHILD;
    std::string stat = ReadWholeFile("/proc/" + std::to_string(process) + "/stat");
    size_t close = stat.rfind(')');
    if (notOurs &&
        (close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z'))) {
      return true;  // gone, or ended and left for its own parent to reap
    }
    usleep(10000);
  }
  return false;
}

/* Whether the process holds the FUSE device open, as a disk daemon does. */
inline bool HoldsFuseDevice(pid_t process) {
  std::error_code error;
  const std::string fds = "/proc/" + std::to_string(process) + "/fd";
  for (const auto &entry : std::filesystem::directory_iterator(fds, error)) {
    std::error_code unread;
    if (std::filesystem::read_symlink(entry.path(), unread) == "/dev/fuse") {
      return true;
    }
  }
  return false;
}

/* Awaits the end of the work a run cut short left below this process: each mount(8), each
 * supervisor of one, and each child of the run still under the program's own name (a child the
 * run had just started names itself, or takes the FUSE device as a disk daemon, only once it
 * runs, which on a loaded machine may be well after the run was cut). A disk daemon, a watcher and
 * a holder live on. Looks again until nothing of that is left (waitMs, a bound on a hang only);
 * whether nothing is. */
inline bool AwaitCutRunsWork(int waitMs) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    bool working = false;
    for (pid_t process : DescendantsOf(getpid())) {
      const std::string name = ProcessName(process);
      const bool work = name == "mount" || name == "rireVuvur-mount" ||
                        (name == "rireVuvur" && !HoldsFuseDevice(process));
      working = working || (work && !AwaitGone(process, 0));
    }
    if (!working) {
      return true;
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      return false;
    }
    usleep(10000);
  }
}

/* Awaits the end of each mount(8) below this process, and of each supervisor of one (that keeps
 * the place of its folder until mount(8) is done): whether all ended within waitMs each. */
inline bool AwaitMountsRunning(int waitMs) {
  bool ended = true;
  for (pid_t process : DescendantsOf(getpid())) {
    std::string name = ProcessName(process);
    if (name == "mount" || name == "rireVuvur-mount") {
      ended = AwaitGone(process, waitMs) && ended;
    }
  }
  return ended;
}

inline void WriteWholeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

/* Arms the hook of the tests' build that variable names, for the runs given the "variable=token"
 * returned: root's file of that token in root's folder of hooks, which lies in the test's own
 * /run and goes with it. */
inline std::string ArmTestHook(const std::string &variable) {
  static int made = 0;
  std::string hooks = "/run/ostrel-test-hooks";
  std::string token = "hook-" + std::to_string(getpid()) + "-" + std::to_string(++made);
  mkdir(hooks.c_str(), 0755);
  WriteWholeFile(hooks + "/" + token, "armed");
  return variable + "=" + token;
}

/* A monolithic flat disk over the raw image: descriptorPath and "<stem>-flat.plax" beside it. */
inline void WriteFlatDisk(const std::string &descriptorPath, const std::string &rawPath,
                          const std::string &ddbLines = "") {
  std::string stem = descriptorPath.substr(0, descriptorPath.rfind('.'));
  std::string extent = stem + "-flat.plax";
  std::filesystem::rename(rawPath, extent);
  uint64_t sectors = std::filesystem::file_size(extent) / 512;
  WriteWholeFile(descriptorPath,
                 "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
                 "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n# Extent description\n"
                 "RW " +
                     std::to_string(sectors) + " FLAT \"" + extent.substr(extent.rfind('/') + 1) +
                     "\" 0\n\n# The Disk Data Base \n#DDB\n\n" + ddbLines);
}

/* What a run said of its waits as it ended (RireVuvur_LogRunsWaits): the waits that ran to their
 * deadlines, how many and what they were given, and what its looks and its unmounts spent. A
 * promise about a run's time is judged by these: load stretches a run's work, not the waits it
 * gives. */
struct RunWaits {
  bool found = false;
  int ranOut = 0;
  long long givenMs = 0;
  long long longestMs = 0;
  long long looksMs = 0;
  long long unmountsMs = 0;
  std::string line;
};

/* The waits the last run that wrote log (a log's text) said it made. */
inline RunWaits ReadRunWaits(const std::string &log) {
  RunWaits waits;
  constexpr char kMark[] = "The run's waits: ";
  size_t at = log.rfind(kMark);
  if (at == std::string::npos) {
    return waits;
  }
  waits.line = log.substr(at, log.find('\n', at) - at);
  int looksOf = 0;
  int unmountsOf = 0;
  waits.found = sscanf(waits.line.c_str() + strlen(kMark),
                       "%d ran to their deadlines, given %lld ms in all, the longest %lld ms; its "
                       "looks spent %lld ms of %d, its unmounts %lld ms of %d.",
                       &waits.ranOut, &waits.givenMs, &waits.longestMs, &waits.looksMs, &looksOf,
                       &waits.unmountsMs, &unmountsOf) == 7;
  return waits;
}

inline std::ostream &operator<<(std::ostream &out, const RunWaits &waits) {
  return out << (waits.found ? waits.line : std::string("no line of the run's waits"));
}

/* Root's run of the program in environment, killed after seconds, its output read through a pipe
 * as a caller's `$(...)` reads it: how long until that pipe was closed (all the caller waits for),
 * and what came through it. A process the run left behind that keeps the pipe open holds the
 * reader up to seconds + 20 at most; the output then ends with a mark. */
struct BoundedRun {
  int status = -1; /* exit status, -1 when killed */
  std::string output;
  std::chrono::steady_clock::duration took{};
};

inline BoundedRun RunBounded(std::vector<std::string> environment,
                             const std::vector<std::string> &arguments, int seconds) {
  std::vector<std::string> all = {"/usr/bin/timeout", "-s", "KILL", std::to_string(seconds),
                                  RIREVUVUR_PROGRAM};
  all.insert(all.end(), arguments.begin(), arguments.end());
  BoundedRun run;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return run;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    dup2(ends[1], 1);
    dup2(ends[1], 2);
    ExecInChild(all, environment);
  }
  close(ends[1]);
  auto giveUp = start + std::chrono::seconds(seconds + 20);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        giveUp - std::chrono::steady_clock::now());
    struct pollfd readable = {ends[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      run.output += "\n<the output was still open>";
      break;
    }
    char buffer[4096];
    ssize_t got = read(ends[0], buffer, sizeof buffer);
    if (got <= 0 && !(got < 0 && errno == EINTR)) {
      break;
    }
    run.output.append(buffer, static_cast<size_t>(got > 0 ? got : 0));
  }
  run.took = std::chrono::steady_clock::now() - start;
  close(ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // timeout(1) exits with 128 + 9 when it had to kill the program.
  run.status = WIFEXITED(status) && WEXITSTATUS(status) != 137 ? WEXITSTATUS(status) : -1;
  return run;
}

/*
 * Undoes, when it goes, whatever a test left behind and reports each piece as a failure: only
 * what lies under the test's directory or the namespace's own run directory, and only loop
 * devices bound since the guard was made. First the file systems on loop devices, then the loop
 * devices (known by their files while these are still reachable), then the FUSE mounts of the
 * daemons, then the daemons (adopted by the test through the child subreaper) and run files.
 */
class LeftoverGuard {
 public:
  explicit LeftoverGuard(std::string directory) : directory_(std::move(directory)) {
    for (const auto &[device, file] : BoundLoops()) {
      loopsBefore_.insert(device);
    }
  }
  LeftoverGuard(const LeftoverGuard &) = delete;
  LeftoverGuard &operator=(const LeftoverGuard &) = delete;

  ~LeftoverGuard() {
    std::vector<MountSeen> mounts = MountsUnder(directory_);
    std::set<std::string> runDevices;
    for (const MountSeen &mount : MountsUnder("/run/ostrel")) {
      mounts.push_back(mount);
      runDevices.insert(mount.device);
    }
    /* Every test namespace has a run directory of the same name: a loop on a file there is ours
     * only when that file lies on one of this namespace's own mounts. The loop driver's status
     * asks the file's file system, which another test may have stopped: it is asked only of a
     * loop whose file is named inside one of our mounts. */
    auto insideOurRunMount = [&mounts](const std::string &file) {
      return std::any_of(mounts.begin(), mounts.end(), [&file](const MountSeen &mount) {
        return mount.mountPoint.rfind(kRunDirectory, 0) == 0 &&
               file.rfind(mount.mountPoint + "/", 0) == 0;
      });
    };
    std::vector<std::string> ourLoops;
    for (const auto &[device, file] : BoundLoops()) {
      bool ours = file.rfind(directory_ + "/", 0) == 0 ||
                  (insideOurRunMount(file) && runDevices.count(LoopFileDevice(device)) != 0);
      if (ours && loopsBefore_.count(device) == 0) {
        ourLoops.push_back(device);
      }
    }
    std::reverse(mounts.begin(), mounts.end());
    std::stable_partition(mounts.begin(), mounts.end(),
                          [](const MountSeen &mount) { return mount.type != "fuse"; });
    for (const MountSeen &mount : mounts) {
      ADD_FAILURE() << "left mounted: " << mount.mountPoint << " (" << mount.type << ")";
      if (mount.type == "fuse") {
        for (const std::string &loop : ourLoops) {
          ClearLoop(loop);
        }
      }
      if (umount2(mount.mountPoint.c_str(), 0) != 0) {
        umount2(mount.mountPoint.c_str(), MNT_DETACH);
      }
    }
    std::set<std::string> stillBound;
    for (const auto &[device, file] : BoundLoops()) {
      stillBound.insert(device);
    }
    for (const std::string &loop : ourLoops) {
      if (stillBound.count(loop) != 0) {
        ADD_FAILURE() << "left bound: " << loop;
        ClearLoop(loop);
      }
    }
    // With their mounts gone the daemons end; one that does not is ended and reported.
    for (pid_t child : Children()) {
      if (!AwaitExit(child, 20000)) {
        ADD_FAILURE() << "a daemon is still running: " << child;
        kill(child, SIGKILL);
        AwaitExit(child, 20000);
      }
    }
    if (std::filesystem::exists(kRunDirectory)) {
      for (const auto &entry : std::filesystem::directory_iterator(kRunDirectory)) {
        ADD_FAILURE() << "left in the run directory: " << entry.path();
      }
      std::filesystem::remove_all("/run/ostrel");
    }
  }

 private:
  std::string directory_;
  std::set<std::string> loopsBefore_;
};

/*
 * A tool the program runs (mount(8) by default) that stops itself as it starts and goes on as the
 * real one once continued: put, in the test's own mount namespace, where the program finds the
 * tool, until PutBack (or until this goes). The real one runs by a path of its own in a folder
 * made in directory, named as before still, as the program's child is.
 */
class StoppingTool {
 public:
  StoppingTool() = default;
  StoppingTool(const StoppingTool &) = delete;
  StoppingTool &operator=(const StoppingTool &) = delete;
  ~StoppingTool() { PutBack(); }

  /* Whether it was put in place (a failure is reported). */
  bool Place(const std::string &directory, const std::string &program = "mount") {
    std::string found;
    for (const char *folder :
         {"/sbin", "/bin", "/usr/sbin", "/usr/bin", "/usr/local/bin", "/usr/local/sbin"}) {
      std::string candidate = std::string(folder) + "/" + program;
      if (access(candidate.c_str(), X_OK) == 0) {
        found = std::filesystem::canonical(candidate);
        break;
      }
    }
    if (found.empty()) {
      ADD_FAILURE() << "no " << program << " where the program looks for it";
      return false;
    }
    std::string realFolder = directory + "/real-" + program;
    std::filesystem::create_directories(realFolder);
    std::string real = realFolder + "/" + program;
    std::filesystem::copy_file(found, real, std::filesystem::copy_options::overwrite_existing);
    std::string stopping = directory + "/stopping-" + program;
    WriteWholeFile(stopping, "#!/bin/sh\nkill -STOP $$\nexec " + real + " \"$@\"\n");
    if (chmod(real.c_str(), 0755) != 0 || chmod(stopping.c_str(), 0755) != 0 ||
        mount(stopping.c_str(), found.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "the stopping " << program
                    << " could not be put in place: " << strerror(errno);
      return false;
    }
    boundOver_.push_back(found);
    return true;
  }

  /* The real tool where the program finds it again; one stopped meanwhile keeps running the file
   * it opened. */
  void PutBack() {
    for (const std::string &over : boundOver_) {
      EXPECT_EQ(umount2(over.c_str(), MNT_DETACH), 0) << strerror(errno);
    }
    boundOver_.clear();
  }

 private:
  std::vector<std::string> boundOver_;
};

/*
 * A partition mount of another run of the program on the host, as a run in another container or
 * another test makes it: root mounts partition 1 of disk on folder from a mount namespace of its
 * own whose run directory is its own. Its loop device is bound to a file named like this test's
 * run files ("/var/run/ostrel/fuse/<ID>/flat"), which a test must not take for its own. It stays
 * until this goes, then its disk is closed (-k) in that namespace. Its holder is no child of the
 * test (the test's own daemons are the children it judges); it closes the disk and ends as well
 * when the test process ends without this going.
 */
class PartitionOfAnotherRun {
 public:
  PartitionOfAnotherRun(const std::string &disk, const std::string &folder,
                        const std::vector<std::string> &environment) {
    int ready[2];
    int control[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0) {
      failure_ = "pipe2";
      return;
    }
    // Its holder goes to the host's reaper, not to the test, while the test reaps no orphans.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    pid_t middle = fork();
    if (middle == 0) {
      if (fork() == 0) {
        close(ready[0]);
        close(control[1]);
        Hold(disk, folder, environment, ready[1], control[0]);
      }
      _exit(0);
    }
    while (middle > 0 && waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    close(ready[1]);
    close(control[0]);
    done_ = ready[0];
    control_ = control[1];
    char buffer[4096];
    ssize_t got;
    std::string said;
    while ((got = read(done_, buffer, sizeof buffer)) > 0) {
      said.append(buffer, static_cast<size_t>(got));
      if (said.find('\n') != std::string::npos) {
        break;
      }
    }
    if (said != "mounted\n") {
      failure_ = said.empty() ? "the holder ended" : said;
    }
  }
  PartitionOfAnotherRun(const PartitionOfAnotherRun &) = delete;
  PartitionOfAnotherRun &operator=(const PartitionOfAnotherRun &) = delete;

  ~PartitionOfAnotherRun() {
    if (control_ >= 0) {
      close(control_);
    }
    if (done_ >= 0) {
      // The holder's end closes its side: its -k and its daemon's end are awaited.
      struct pollfd end = {done_, POLLIN, 0};
      char buffer[256];
      while (poll(&end, 1, 60000) > 0 && read(done_, buffer, sizeof buffer) > 0) {
      }
      close(done_);
    }
  }

  /* Empty once the partition is mounted, else what went wrong. */
  const std::string &failure() const { return failure_; }

 private:
  [[noreturn]] static void Hold(const std::string &disk, const std::string &folder,
                                const std::vector<std::string> &environment, int ready,
                                int control) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string said = "mounted\n";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("anotherRun", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      said = std::string("no mount namespace of its own: ") + strerror(errno) + "\n";
    } else {
      ProgramResult mounted = RunProgram(RIREVUVUR_PROGRAM, {disk, folder}, environment);
      if (mounted.status != 0) {
        said = "its partition mount failed: " + mounted.out + mounted.err + "\n";
      }
    }
    (void)!write(ready, said.data(), said.size());
    char byte;
    while (read(control, &byte, 1) < 0 && errno == EINTR) {
    }
    RunProgram(RIREVUVUR_PROGRAM, {"-k", disk}, environment);
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    _exit(0);
  }

  std::string failure_;
  int control_ = -1;
  int done_ = -1;
};

/*
 * The fixture.
 */
class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the program mounts as root: these cases run as root";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "/dev/fuse is missing: FUSE mounts cannot be made here";
    }
    if (access("/dev/loop-control", F_OK) != 0 && access("/dev/loop0", F_OK) != 0) {
      GTEST_SKIP() << "no loop devices on this host";
    }
    for (const char *tool : {"/usr/sbin/sfdisk", "/usr/sbin/mkfs.ext4", "/usr/bin/setpriv"}) {
      if (access(tool, X_OK) != 0) {
        GTEST_SKIP() << tool << " is needed to make the test disks or to change user";
      }
    }
    std::string namespaceFailure = EnterPrivateRunNamespace();
    if (!namespaceFailure.empty()) {
      GTEST_SKIP() << "no private mount namespace: " << namespaceFailure;
    }
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    char pattern[] = "/tmp/rvE2e.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    guard_.emplace(dir_);
    // The other user reaches the disks and directories of the test through it.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    std::filesystem::create_directories(dir_ + "/home");
    ASSERT_EQ(chown((dir_ + "/home").c_str(), kNobody, kNobody), 0);
    setUidProgram_ = dir_ + "/rireVuvur";
    std::filesystem::copy_file(RIREVUVUR_PROGRAM, setUidProgram_);
    ASSERT_EQ(chown(setUidProgram_.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(setUidProgram_.c_str(), 04755), 0);
  }

  void TearDown() override {
    // The guard goes first: it needs the test's directory to tell its own mounts and loops.
    guard_.reset();
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  std::vector<std::string> Environment(bool setUid) const {
    std::vector<std::string> environment = {"HOME=" + dir_ + "/home", "TMPDIR=" + dir_ + "/home",
                                            "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      const char *value = getenv(name);
      if (value != nullptr && !(setUid && strcmp(name, "ASAN_OPTIONS") == 0)) {
        environment.push_back(std::string(name) + "=" + value);
      }
    }
    if (setUid) {
      // A set-uid process may not be traced, so its leaks cannot be looked for.
      environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    return environment;
  }

  /* The waits root's last run said it made (its log, in the home the fixture gives root). */
  RunWaits RootsLastRunWaits() const {
    return ReadRunWaits(ReadWholeFile(dir_ + "/home/ostrel-root/rireVuvur.log"));
  }

  /* The waits the user's last run (RunAsUser) said it made: the log written last in the home the
   * fixture gives her, other than root's. */
  RunWaits UsersLastRunWaits() const {
    std::filesystem::path newest;
    std::filesystem::file_time_type newestTime{};
    for (const auto &entry : std::filesystem::recursive_directory_iterator(
             dir_ + "/home", std::filesystem::directory_options::skip_permission_denied)) {
      if (entry.path().filename() == "rireVuvur.log" &&
          entry.path().parent_path().filename() != "ostrel-root" &&
          (newest.empty() || entry.last_write_time() > newestTime)) {
        newest = entry.path();
        newestTime = entry.last_write_time();
      }
    }
    return newest.empty() ? RunWaits() : ReadRunWaits(ReadWholeFile(newest));
  }

  /* The program run by root. */
  ProgramResult Run(const std::vector<std::string> &arguments) const {
    return RunProgram(RIREVUVUR_PROGRAM, arguments, Environment(false));
  }

  /* The set-uid program run by nobody. */
  ProgramResult RunAsUser(const std::vector<std::string> &arguments) const {
    return RunProgram(setUidProgram_, arguments, Environment(true),
                      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }

  ProgramResult RunAs(bool asUser, const std::vector<std::string> &arguments) const {
    return asUser ? RunAsUser(arguments) : Run(arguments);
  }

  /* A directory of the test, owned by the user when asUser is set. */
  std::string MakeDirectory(const std::string &name, bool asUser = false) const {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(path);
    if (asUser) {
      EXPECT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }
    return path;
  }

  /* Gives the user the files named. */
  static void GiveToUser(const std::vector<std::string> &paths) {
    for (const std::string &path : paths) {
      EXPECT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
    }
  }

  /* A flat disk "<name>.plax" holding files in the ext4 file system of partition 1, in the
   * directory of the test or, for the user, in a directory of the user's (the disk library
   * locks a disk beside its files). */
  std::string MakeFlatExt4Disk(const std::string &name, const std::vector<ImageFile> &files,
                               bool asUser = false, uint64_t megabytes = 16) const {
    std::string directory = asUser ? MakeDirectory("user", true) : dir_;
    std::string raw = directory + "/" + name + ".raw";
    EXPECT_TRUE(MakeRawImage(raw, megabytes, files));
    std::string disk = directory + "/" + name + ".plax";
    WriteFlatDisk(disk, raw);
    if (asUser) {
      GiveToUser({disk, FlatExtent(disk)});
    }
    return disk;
  }

  /* A flat disk "<name>.plax" beside disk (made by MakeFlatExt4Disk and never mounted), its bytes
   * copied: a disk of its own without a file system made again, and the user's when asUser is
   * set. */
  std::string CopyFlatDisk(const std::string &disk, const std::string &name,
                           bool asUser = false) const {
    std::string directory = disk.substr(0, disk.rfind('/'));
    std::string raw = directory + "/" + name + ".raw";
    EXPECT_TRUE(std::filesystem::copy_file(FlatExtent(disk), raw)) << raw;
    std::string copy = directory + "/" + name + ".plax";
    WriteFlatDisk(copy, raw);
    if (asUser) {
      GiveToUser({copy, FlatExtent(copy)});
    }
    return copy;
  }

  /* The descriptor's extent file of a flat disk made by MakeFlatExt4Disk. */
  static std::string FlatExtent(const std::string &disk) {
    return disk.substr(0, disk.rfind('.')) + "-flat.plax";
  }

  /* The files in the run directory now. */
  static std::vector<std::string> RunFiles() {
    std::vector<std::string> names;
    if (std::filesystem::exists(kRunDirectory)) {
      for (const auto &entry : std::filesystem::directory_iterator(kRunDirectory)) {
        names.push_back(entry.path().filename());
      }
    }
    return names;
  }

  std::string dir_;
  std::string setUidProgram_;
  std::optional<LeftoverGuard> guard_;
};

}  // namespace e2e
