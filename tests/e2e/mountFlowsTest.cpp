/*
 * Every operation of the program end to end, run by root and by another user through its
 * set-uid copy: partitions listed, mounted, read and written, flat files, the listings,
 * unmounting one partition, a disk or everything, and the clean-up that ends each run.
 */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../lib/rireVuvur/rireVuvurInt.h"
#include "e2eFixture.h"
#include "fileLock.h"
#include "rireVuvur.h"
#include "zombieProcess.h"

namespace e2e {
namespace {

constexpr char kGreeting[] = "hello from partition 1\n";

std::string FlowName(const ::testing::TestParamInfo<bool> &info) {
  return info.param ? "AsUser" : "AsRoot";
}

class Flows : public E2eTest {
 protected:
  /* A disk with the greeting in partition 1, the user's when asUser is set. */
  std::string MakeDisk(const std::string &name, bool asUser) {
    return MakeFlatExt4Disk(name, {{"greeting.txt", kGreeting}}, asUser);
  }

  /* A file of partition 1's file system, read from the disk's extent without mounting it. */
  static std::string ReadFromDisk(const std::string &disk, const std::string &name) {
    ToolResult result =
        RunTool({"debugfs", "-R", "cat /" + name,
                 FlatExtent(disk) + "?offset=" + std::to_string(kPartitionStart * 512)},
                "", true);
    return result.status == 0 ? result.output : "";
  }

  static void ExpectNothingMounted() {
    EXPECT_TRUE(MountsUnder("/run/ostrel").empty());
    EXPECT_TRUE(RunFiles().empty());
  }

  /* A flat disk of 1 MiB whose bytes nothing reads (a flat mount serves it as it is), the user's
   * when asUser is set, flat-mounted by its owner in a folder of hers named folder; its path. */
  std::string MountSmallFlatDisk(const std::string &name, const std::string &folder, bool asUser) {
    std::string directory = MakeDirectory("disks-" + name, asUser);
    std::string raw = directory + "/disk.raw";
    { std::ofstream(raw).put('\0'); }
    EXPECT_EQ(truncate(raw.c_str(), 1 << 20), 0) << strerror(errno);
    std::string disk = directory + "/disk.plax";
    WriteFlatDisk(disk, raw);
    if (asUser) {
      GiveToUser({disk, FlatExtent(disk)});
    }
    ProgramResult mounted = RunAs(asUser, {"-f", disk, folder});
    EXPECT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    return disk;
  }

  /* A listing (-L), the user's when asUser is set, held by the tests' build once its asks have
   * started, each of their mounts held, and stopped there until it is continued: its pid, and in
   * *asking its asking child's, stopped once it has asked (-1 when the listing ended first). */
  pid_t StartListingHeldAtItsAsks(bool asUser, pid_t *asking) {
    std::string held = ArmTestHook("RIREVUVUR_TEST_ASK_HOLDS_MOUNT");
    pid_t listing = fork();
    if (listing == 0) {
      int null = open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) {
        dup2(null, fd);
      }
      std::vector<std::string> all = {setUidProgram_, "-L"};
      if (asUser) {
        all.insert(all.begin(),
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
      }
      std::vector<std::string> environment = Environment(true);
      environment.push_back(held);
      ExecInChild(all, environment);
    }
    // The listing and its asking child both stopped: the child once it has asked.
    *asking = -1;
    while (listing > 0 && !ChildEnded(listing) && *asking < 0) {
      if (ProcessStopped(listing)) {
        // The child's first task starts its threads and ends: a thread of it is stopped.
        for (pid_t child : ChildrenOfTasks(listing)) {
          std::error_code error;
          for (const auto &task : std::filesystem::directory_iterator(
                   "/proc/" + std::to_string(child) + "/task", error)) {
            *asking = ProcessStopped(std::stoi(task.path().filename())) ? child : *asking;
          }
        }
      }
      usleep(10000);
    }
    return listing;
  }
};

class UserFlows : public Flows, public ::testing::WithParamInterface<bool> {};

TEST_P(UserFlows, ListsThePartitionsOfAnUnmountedDiskAndUnmountsItAgain) {
  bool asUser = GetParam();
  std::string disk = MakeDisk("disk", asUser);
  ProgramResult result = RunAs(asUser, {"-p", disk});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out,
            "Nr      Start       Size Type Id Sytem                   \n"
            "-- ---------- ---------- ---- -- ------------------------\n"
            " 1       2048      30720 BIOS 83 Linux\n");
  // The private read-only mount it made lasted for the run only.
  ExpectNothingMounted();
}

TEST_P(UserFlows, MountsAPartitionReadsAndWritesItAndUnmountsIt) {
  bool asUser = GetParam();
  std::string disk = MakeDisk("disk", asUser);
  std::string part = MakeDirectory("part", asUser);
  ProgramResult mounted = RunAs(asUser, {disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;

  std::vector<MountSeen> mounts = MountsUnder(part);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].type, "ext4");
  EXPECT_EQ(mounts[0].source.rfind("/dev/loop", 0), 0u) << mounts[0].source;
  // Without -o every caller gets these two.
  EXPECT_TRUE(HasOption(mounts[0].options, "nosuid")) << mounts[0].options;
  EXPECT_TRUE(HasOption(mounts[0].options, "nodev")) << mounts[0].options;
  EXPECT_EQ(ReadWholeFile(part + "/greeting.txt"), kGreeting);
  WriteWholeFile(part + "/written.txt", "written through the mount\n");

  ProgramResult mountList = RunAs(asUser, {"-l", disk});
  EXPECT_EQ(mountList.status, 0) << mountList.err;
  EXPECT_EQ(mountList.out,
            "Mountpoints for partitions from disk '" + disk + "':\n\t" + part + "\n");
  ProgramResult diskList = RunAs(asUser, {"-L"});
  EXPECT_EQ(diskList.status, 0) << diskList.err;
  EXPECT_EQ(diskList.out, "Disks with mounted partitions:\n\t" + disk + "\n");

  // The last partition of a privately mounted disk: the disk goes with it.
  ProgramResult unmounted = RunAs(asUser, {"-d", part});
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  EXPECT_FALSE(IsMountPoint(part));
  ExpectNothingMounted();
  EXPECT_EQ(RunAs(asUser, {"-L"}).out, "No mounted disks.\n");
  EXPECT_EQ(ReadFromDisk(disk, "written.txt"), "written through the mount\n");
}

TEST_P(UserFlows, FlatMountServesTheWholeDisk) {
  bool asUser = GetParam();
  std::string disk = MakeDisk("disk", asUser);
  std::string flatDir = MakeDirectory("flat", asUser);
  std::string part = MakeDirectory("part", asUser);
  ProgramResult mounted = RunAs(asUser, {"-f", disk, flatDir});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::string flat = flatDir + "/flat";
  std::string extentBytes = ReadWholeFile(FlatExtent(disk));
  EXPECT_EQ(ReadWholeFile(flat), extentBytes);

  // A sector written through flat lands in the extent.
  std::string sector(512, 'w');
  {
    int fd = open(flat.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(pwrite(fd, sector.data(), sector.size(), 100 * 512), 512);
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
  }
  EXPECT_EQ(ReadWholeFile(FlatExtent(disk)).substr(100 * 512, 512), sector);

  EXPECT_EQ(RunAs(asUser, {"-l", disk}).out,
            "Disk '" + disk + "' mounted as flat file at '" + flat + "'.\n");
  EXPECT_EQ(RunAs(asUser, {"-L"}).out,
            "Disks with mounted partitions:\n\t" + disk + "\t" + flat + "\n");

  ProgramResult again = RunAs(asUser, {"-f", disk, part});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Disk already mounted: " + disk + "\n"), std::string::npos) << again.err;
  ProgramResult partition = RunAs(asUser, {disk, part});
  EXPECT_EQ(partition.status, 1);
  EXPECT_NE(partition.err.find("Cannot mount partitions from flat-mounted disks: '" + disk + "'\n"),
            std::string::npos)
      << partition.err;
  EXPECT_FALSE(IsMountPoint(part));

  // -d on the directory of a flat file unmounts the whole disk.
  ProgramResult unmounted = RunAs(asUser, {"-d", flatDir});
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  EXPECT_FALSE(IsMountPoint(flatDir));
  ExpectNothingMounted();
}

INSTANTIATE_TEST_SUITE_P(Callers, UserFlows, ::testing::Bool(), FlowName);

TEST_F(Flows, RootKeepsItsMountOptionsAndAUserGetsSafeOnes) {
  std::string disk = MakeDisk("disk", true);
  std::string part = MakeDirectory("part", true);

  ProgramResult asRoot = Run({"-o", "noatime", disk, part});
  ASSERT_EQ(asRoot.status, 0) << asRoot.err;
  std::vector<MountSeen> mounts = MountsUnder(part);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_TRUE(HasOption(mounts[0].options, "noatime")) << mounts[0].options;
  EXPECT_FALSE(HasOption(mounts[0].options, "nosuid")) << mounts[0].options;
  EXPECT_FALSE(HasOption(mounts[0].options, "nodev")) << mounts[0].options;
  ASSERT_EQ(Run({"-d", part}).status, 0);

  ProgramResult asUser = RunAsUser({"-o", "suid,DEV,noatime", disk, part});
  ASSERT_EQ(asUser.status, 0) << asUser.err;
  mounts = MountsUnder(part);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_TRUE(HasOption(mounts[0].options, "noatime")) << mounts[0].options;
  EXPECT_TRUE(HasOption(mounts[0].options, "nosuid")) << mounts[0].options;
  EXPECT_TRUE(HasOption(mounts[0].options, "nodev")) << mounts[0].options;
  ASSERT_EQ(RunAsUser({"-d", part}).status, 0);
  ExpectNothingMounted();
}

TEST_F(Flows, ReadOnlyPartitionMountAndItsContradiction) {
  std::string disk = MakeDisk("disk", false);
  std::string part = MakeDirectory("part");

  ProgramResult refused = Run({"-r", "-o", "noatime,RW", disk, part});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(
      refused.err.find("You cannot specify both the read-only flag and the \"rw\" mount option.\n"),
      std::string::npos)
      << refused.err;
  EXPECT_FALSE(IsMountPoint(part));
  ExpectNothingMounted();

  ProgramResult mounted = Run({"-r", disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.err;
  std::vector<MountSeen> mounts = MountsUnder(part);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_TRUE(HasOption(mounts[0].options, "ro")) << mounts[0].options;
  EXPECT_EQ(ReadWholeFile(part + "/greeting.txt"), kGreeting);
  int fd = open((part + "/new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, EROFS);
  ASSERT_EQ(Run({"-d", part}).status, 0);
  ExpectNothingMounted();
}

TEST_F(Flows, AUserWithoutRootCannotMountAPartition) {
  std::string disk = MakeDisk("disk", true);
  std::string part = MakeDirectory("part", true);
  // A copy that is not set-uid: root cannot be had.
  std::string plain = dir_ + "/rireVuvurPlain";
  std::filesystem::copy_file(RIREVUVUR_PROGRAM, plain);
  ASSERT_EQ(chmod(plain.c_str(), 0755), 0);
  ProgramResult result =
      RunProgram(plain, {disk, part}, Environment(true),
                 {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("You must have root privileges to perform this action.\n"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(IsMountPoint(part));
  ExpectNothingMounted();
}

TEST_F(Flows, AnotherUsersDiskIsNotMountedForAUser) {
  std::string disk = MakeDisk("disk", false);
  ASSERT_EQ(chmod(disk.c_str(), 0644), 0);
  std::string flatDir = MakeDirectory("flat", true);
  ProgramResult result = RunAsUser({"-f", disk, flatDir});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Failed to mount disk '" + disk +
                            "': Insufficient permissions to perform this operation\n"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(IsMountPoint(flatDir));
  ExpectNothingMounted();
}

TEST_F(Flows, CloseRefusesWhileAnotherProcessHoldsTheDiskAndForceDoesNot) {
  std::string disk = MakeDisk("disk", false);
  std::string flatDir = MakeDirectory("flat");
  ASSERT_EQ(Run({"-f", disk, flatDir}).status, 0);
  // A handle of this process counts like one of another run of the program.
  FuseDiskHandle *held = nullptr;
  ASSERT_EQ(RireVuvur_GetMountedHandle(nullptr, disk.c_str(), &held), RIREVUVUR_SUCCESS);

  ProgramResult closed = Run({"-k", disk});
  EXPECT_EQ(closed.status, 1);
  EXPECT_NE(closed.err.find("Error unmounting disk '" + disk +
                            "': Another process is performing an operation on this mounted "
                            "virtual disk\n"),
            std::string::npos)
      << closed.err;
  EXPECT_TRUE(IsMountPoint(flatDir));

  ProgramResult forced = Run({"-K", disk});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_FALSE(IsMountPoint(flatDir));
  held->borrowed = true;  // its reference went with the info file
  RireVuvur_ReleaseHandle(held);
  ExpectNothingMounted();
}

/* The unmount of every disk, which lists them without holding them, holds each one it takes down:
 * a disk another run holds (one that mounts a partition of it now) is left to that run, as -k
 * leaves it, and -X takes it all the same. */
TEST_F(Flows, UnmountAllRefusesADiskAnotherProcessHoldsAndForceDoesNot) {
  std::string disk = MakeDisk("disk", false);
  std::string flatDir = MakeDirectory("flat");
  ASSERT_EQ(Run({"-f", disk, flatDir}).status, 0);
  FuseDiskHandle *held = nullptr;
  ASSERT_EQ(RireVuvur_GetMountedHandle(nullptr, disk.c_str(), &held), RIREVUVUR_SUCCESS);

  ProgramResult all = Run({"-x"});
  EXPECT_EQ(all.status, 1);
  EXPECT_NE(all.err.find("Error unmounting disk '" + disk +
                         "': Another process is performing an operation on this mounted "
                         "virtual disk\n"),
            std::string::npos)
      << all.err;
  EXPECT_TRUE(IsMountPoint(flatDir));

  ProgramResult forced = Run({"-X"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_FALSE(IsMountPoint(flatDir));
  held->borrowed = true;  // its reference went with the info file
  RireVuvur_ReleaseHandle(held);
  ExpectNothingMounted();
}

/* Another user's process holding her disk's lock, hidden from her by /proc (hidepid=2 hides
 * other users' processes): it lives, and her run says that the disk may be in use, for a flat
 * and a partition mount. Her runs see such a /proc in a mount namespace of their own. */
TEST_F(Flows, ALockHolderThatProcHidesKeepsTheDisk) {
  constexpr uid_t kOther = 65533;
  std::string disk = MakeDisk("disk", true);
  // A shared folder, as /tmp is: his lock is made beside her disk.
  std::string folder = disk.substr(0, disk.rfind('/'));
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  int locked[2];
  int release[2];
  ASSERT_EQ(pipe2(locked, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(locked[0]);
    close(release[1]);
    char byte = 'n';
    int error = 0;
    FileLockToken *token = nullptr;
    if (setresgid(kOther, kOther, kOther) == 0 && setresuid(kOther, kOther, kOther) == 0) {
      token = FileLock_Lock(disk.c_str(), false, 2500, &error, nullptr);
    }
    byte = token != nullptr ? 'y' : 'n';
    (void)!write(locked[1], &byte, 1);
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (token != nullptr) {
      FileLock_Unlock(token, &error, nullptr);
    }
    _exit(0);
  }
  close(locked[1]);
  close(release[0]);
  char byte = 'n';
  EXPECT_EQ(read(locked[0], &byte, 1), 1);
  close(locked[0]);
  if (byte == 'y') {
    std::string flatDir = MakeDirectory("flat", true);
    std::string part = MakeDirectory("part", true);
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"-f", disk, flatDir}, std::vector<std::string>{disk, part}}) {
      SCOPED_TRACE(arguments[0]);
      // Her run in a mount namespace of its own whose /proc hides his process.
      int said[2];
      ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
      pid_t run = fork();
      ASSERT_GE(run, 0);
      if (run == 0) {
        std::string text;
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0) {
          text = std::string("no proc that hides processes: ") + strerror(errno);
        } else {
          ProgramResult result = RunAsUser(arguments);
          text = std::to_string(result.status) + "\n" + result.out + result.err;
        }
        (void)!write(said[1], text.data(), text.size());
        _exit(0);
      }
      close(said[1]);
      std::string text;
      char buffer[4096];
      for (ssize_t got; (got = read(said[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0) {
          text.append(buffer, static_cast<size_t>(got));
        } else if (errno != EINTR) {
          break;
        }
      }
      close(said[0]);
      EXPECT_TRUE(AwaitExit(run, 60000));
      EXPECT_EQ(text.rfind("1\n", 0), 0u) << text;
      EXPECT_NE(text.find("It is not safe to mount the virtual disk.  It may be in use."),
                std::string::npos)
          << text;
      EXPECT_EQ(text.find("Insufficient permissions"), std::string::npos) << text;
    }
    EXPECT_FALSE(IsMountPoint(flatDir));
    EXPECT_FALSE(IsMountPoint(part));
  }
  close(release[1]);
  EXPECT_TRUE(AwaitExit(holder, 60000));
  EXPECT_EQ(byte, 'y') << "his lock of her disk could not be taken";
  ExpectNothingMounted();
}

/* Root's run started with its standard input and output closed, as a service or a detached
 * script may start it: what it opens first takes no standard descriptor's number, and its flat
 * mount and unmount work as with them open. */
TEST_F(Flows, RootsRunWithItsStandardDescriptorsClosedMountsAndUnmounts) {
  std::string disk = MakeDisk("disk", false);
  std::string flatDir = MakeDirectory("flat");
  auto runClosed = [this](const std::vector<std::string> &arguments) {
    ProgramResult result;
    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2";
      return result;
    }
    std::vector<std::string> all = {RIREVUVUR_PROGRAM};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = Environment(false);
    pid_t child = fork();
    if (child == 0) {
      dup2(errors[1], STDERR_FILENO);
      close(STDIN_FILENO);
      close(STDOUT_FILENO);
      ExecInChild(all, environment);
    }
    close(errors[1]);
    char buffer[4096];
    for (ssize_t got; (got = read(errors[0], buffer, sizeof buffer)) != 0;) {
      if (got > 0) {
        result.err.append(buffer, static_cast<size_t>(got));
      } else if (errno != EINTR) {
        break;
      }
    }
    close(errors[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
      result.status = WEXITSTATUS(status);
    }
    return result;
  };
  ProgramResult mounted = runClosed({"-f", disk, flatDir});
  EXPECT_EQ(mounted.status, 0) << mounted.err;
  EXPECT_TRUE(ReadWholeFile(flatDir + "/flat") == ReadWholeFile(FlatExtent(disk)))
      << "the flat file does not serve the disk";
  ProgramResult unmounted = runClosed({"-d", flatDir});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_FALSE(IsMountPoint(flatDir));
  if (IsMountPoint(flatDir)) {
    Run({"-x"});
  }
  ExpectNothingMounted();
}

TEST_F(Flows, ABusyPartitionStaysMountedUntilItIsFree) {
  std::string disk = MakeDisk("disk", false);
  std::string part = MakeDirectory("part");
  ASSERT_EQ(Run({disk, part}).status, 0);
  int busy = open((part + "/greeting.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0);

  for (const char *option : {"-k", "-K"}) {
    ProgramResult result = Run({option, disk});
    EXPECT_EQ(result.status, 1) << option;
    EXPECT_NE(result.err.find("Failed to unmount all partitions on disk '" + disk + "'"),
              std::string::npos)
        << option << ": " << result.err;
    // Nothing was lost: the partition is still served.
    EXPECT_TRUE(IsMountPoint(part)) << option;
    EXPECT_EQ(ReadWholeFile(part + "/greeting.txt"), kGreeting) << option;
  }
  char byte;
  EXPECT_EQ(read(busy, &byte, 1), 1);
  close(busy);

  ProgramResult closed = Run({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_FALSE(IsMountPoint(part));
  ExpectNothingMounted();
}

TEST_F(Flows, UnmountAllTakesEveryDiskAndForceOverridesAHolder) {
  std::string first = MakeDisk("first", false);
  std::string second = MakeDisk("second", false);
  std::string part = MakeDirectory("part");
  std::string flatDir = MakeDirectory("flat");
  ASSERT_EQ(Run({first, part}).status, 0);
  ASSERT_EQ(Run({"-f", second, flatDir}).status, 0);
  FuseDiskHandle *held = nullptr;
  ASSERT_EQ(RireVuvur_GetMountedHandle(nullptr, second.c_str(), &held), RIREVUVUR_SUCCESS);

  ProgramResult all = Run({"-x"});
  EXPECT_EQ(all.status, 1);
  EXPECT_FALSE(IsMountPoint(part));
  EXPECT_TRUE(IsMountPoint(flatDir)) << "held by another process";

  ProgramResult forced = Run({"-X"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_FALSE(IsMountPoint(flatDir));
  held->borrowed = true;
  RireVuvur_ReleaseHandle(held);
  ExpectNothingMounted();
  EXPECT_EQ(Run({"-x"}).status, 0) << "nothing to unmount is no failure";
}

TEST_F(Flows, DisksWhoseBackingFileIsGoneAreUnmountedByTheNextRun) {
  std::string partitioned = MakeDisk("partitioned", false);
  std::string flatOnly = MakeDisk("flatOnly", false);
  std::string part = MakeDirectory("part");
  std::string flatDir = MakeDirectory("flat");
  ASSERT_EQ(Run({partitioned, part}).status, 0);
  ASSERT_EQ(Run({"-f", flatOnly, flatDir}).status, 0);
  for (const std::string &disk : {partitioned, flatOnly}) {
    ASSERT_EQ(unlink(disk.c_str()), 0);
    ASSERT_EQ(unlink(FlatExtent(disk).c_str()), 0);
  }

  ProgramResult listed = Run({"-L"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "No mounted disks.\n");
  EXPECT_FALSE(IsMountPoint(part));
  EXPECT_FALSE(IsMountPoint(flatDir));
  ExpectNothingMounted();
}

TEST_F(Flows, AParentInASnapshotChainIsServedReadOnly) {
  std::string base = MakeDisk("base", false);
  std::string child = MakeDisk("child", false);
  WriteWholeFile(dir_ + "/vm.zox",
                 "config.version = \"8\"\nscsi0.present = \"TRUE\"\n"
                 "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"child.plax\"\n");
  WriteWholeFile(dir_ + "/vm.quen",
                 "snapshot.lastUID = \"1\"\nsnapshot.numSnapshots = \"1\"\n"
                 "snapshot.current = \"1\"\nsnapshot0.uid = \"1\"\n"
                 "snapshot0.filename = \"vm-Snapshot1.tavo\"\nsnapshot0.numDisks = \"1\"\n"
                 "snapshot0.disk0.fileName = \"base.plax\"\nsnapshot0.disk0.node = \"scsi0:0\"\n");
  std::string baseDir = MakeDirectory("baseFlat");
  std::string childDir = MakeDirectory("childFlat");

  ProgramResult parent = Run({"-f", base, baseDir});
  ASSERT_EQ(parent.status, 0) << parent.err;
  EXPECT_NE(
      parent.err.find("This disk is read-only in the snapshot chain in '" + dir_ + "/vm.zox'.\n"),
      std::string::npos)
      << parent.err;
  EXPECT_NE(parent.err.find("Mounting the disk read-only instead.\n"), std::string::npos)
      << parent.err;
  ProgramResult current = Run({"-f", child, childDir});
  ASSERT_EQ(current.status, 0) << current.err;
  EXPECT_EQ(current.err.find("read-only"), std::string::npos) << current.err;

  std::string listed = Run({"-L"}).out;
  EXPECT_NE(listed.find("\t" + base + "\t" + baseDir + "/flat\t(read-only)\n"), std::string::npos)
      << listed;
  EXPECT_NE(listed.find("\t" + child + "\t" + childDir + "/flat\n"), std::string::npos) << listed;
  struct stat status;
  ASSERT_EQ(stat((baseDir + "/flat").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0222, 0u);
  std::string before = ReadWholeFile(FlatExtent(base));
  EXPECT_LT(open((baseDir + "/flat").c_str(), O_WRONLY | O_CLOEXEC), 0);
  int childFd = open((childDir + "/flat").c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(childFd, 0) << strerror(errno);
  if (childFd >= 0) {
    close(childFd);
  }

  EXPECT_EQ(Run({"-x"}).status, 0);
  EXPECT_EQ(ReadWholeFile(FlatExtent(base)), before);
  ExpectNothingMounted();
}

/* A flat disk "two.plax" in directory made of MakeTwoPartitionImage's image; empty (reported)
 * when a tool failed. */
std::string MakeTwoPartitionDisk(const std::string &directory) {
  std::string raw = directory + "/two.raw";
  if (!MakeTwoPartitionImage(raw)) {
    return "";
  }
  std::string disk = directory + "/two.plax";
  WriteFlatDisk(disk, raw);
  return disk;
}

/* Whether each loop device bound to the run files of disk is read-only, by the device's name. */
std::map<std::string, bool> LoopsReadOnly(const std::string &disk) {
  std::string ownRunFiles =
      std::string(kRunDirectory) + "/" +
      std::to_string(RireVuvurComputeDiskID(std::filesystem::canonical(disk).c_str())) + "/";
  std::map<std::string, bool> loops;
  for (const auto &[device, file] : BoundLoops()) {
    if (file.rfind(ownRunFiles, 0) == 0) {
      loops[device] = ReadWholeFile("/sys/block/" + device.substr(5) + "/ro") == "1\n";
    }
  }
  return loops;
}

TEST_F(Flows, TwoPartitionsShareOneDaemonAndTheDiskGoesWithTheLast) {
  std::string disk = MakeTwoPartitionDisk(dir_);
  ASSERT_FALSE(disk.empty());
  std::string first = MakeDirectory("first");
  std::string second = MakeDirectory("second");

  ASSERT_EQ(Run({disk, "1", first}).status, 0);
  ASSERT_EQ(Run({disk, "2", second}).status, 0);
  EXPECT_EQ(ReadWholeFile(first + "/one.txt"), "one.txt");
  EXPECT_EQ(ReadWholeFile(second + "/two.txt"), "two.txt");
  // The second mount reused the daemon of the first: one disk, one flat file.
  EXPECT_EQ(MountsUnder("/run/ostrel").size(), 1u);
  EXPECT_EQ(RunFiles().size(), 3u) << "the info file, the private mount point, the daemon's mark";
  EXPECT_EQ(Run({"-L"}).out, "Disks with mounted partitions:\n\t" + disk + "\n");
  EXPECT_EQ(Run({"-l", disk}).out, "Mountpoints for partitions from disk '" + disk + "':\n\t" +
                                       first + "\n\t" + second + "\n");

  ASSERT_EQ(Run({"-d", first}).status, 0);
  EXPECT_FALSE(IsMountPoint(first));
  EXPECT_EQ(ReadWholeFile(second + "/two.txt"), "two.txt") << "the disk stays for partition 2";
  EXPECT_EQ(MountsUnder("/run/ostrel").size(), 1u);

  ProgramResult empty = Run({"-d", first});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("Failed to unmount partition '" + first +
                           "': Nothing mounted at the given mountpoint\n"),
            std::string::npos)
      << empty.err;
  EXPECT_TRUE(IsMountPoint(second));

  ASSERT_EQ(Run({"-d", second}).status, 0);
  ExpectNothingMounted();
}

/* Another disk of the same owner whose end-of-run clean-up fails: its last partition unmounted
 * while a process keeps its private flat mount in use, so that the unmount of that mount is
 * refused as busy. A run about the run's own disk says what it did and ends with 0 while its
 * work stands; the other disk is named in a warning. The clean-up of the disk a run was asked
 * to work on (the one whose last partition -d unmounted) that fails still fails that run. */
TEST_P(UserFlows, AnotherDisksFailedCleanUpIsAWarningNamingIt) {
  bool asUser = GetParam();
  std::string other = MakeDisk("other", asUser);
  std::string otherPart = MakeDirectory("otherPart", asUser);
  ProgramResult otherMounted = RunAs(asUser, {other, otherPart});
  ASSERT_EQ(otherMounted.status, 0) << otherMounted.out << otherMounted.err;
  std::vector<MountSeen> privateMounts = MountsUnder(kRunDirectory);
  ASSERT_EQ(privateMounts.size(), 1u);
  int busy = open(privateMounts[0].mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(busy, 0) << strerror(errno);

  ProgramResult detached = RunAs(asUser, {"-d", otherPart});
  EXPECT_EQ(detached.status, 1) << detached.out << detached.err;
  EXPECT_NE(detached.err.find("Failed to clean up disk '" + other + "'"), std::string::npos)
      << detached.err;
  EXPECT_FALSE(IsMountPoint(otherPart));
  ASSERT_TRUE(IsMountPoint(privateMounts[0].mountPoint)) << "its clean-up did not fail";

  std::string disk = MakeDisk("disk", asUser);
  std::string part = MakeDirectory("part", asUser);
  std::string named = "Disk '" + other + "' is left as it is: the end-of-run clean-up of it failed";
  const std::vector<std::string> runs[] = {{disk, part}, {"-k", disk}};
  for (const std::vector<std::string> &arguments : runs) {
    SCOPED_TRACE(arguments[0]);
    ProgramResult result = RunAs(asUser, arguments);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.err.find(named), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Failed to clean up"), std::string::npos) << result.err;
    bool mounts = arguments[0] == disk;
    EXPECT_EQ(IsMountPoint(part), mounts);
    if (mounts) {
      EXPECT_EQ(ReadWholeFile(part + "/greeting.txt"), kGreeting);
    }
  }

  close(busy);
  ProgramResult closed = RunAs(asUser, {"-k", other});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  ExpectNothingMounted();
}

/* Flat mounts of eight disks of one caller's, unmounted by runs all started at once, while two
 * more of the caller's runs list the disks over and over: a run takes down its own disk and holds
 * no other, and a listing holds none, so no unmount finds another run's hold on its disk
 * ("Another process is performing an operation on this mounted virtual disk"). Every run exits
 * 0, and nothing is left. */
TEST_P(UserFlows, UnmountsOfManyDisksAtOnceAndListingsBesideThemRefuseNone) {
  bool asUser = GetParam();
  constexpr int kDisks = 8;
  constexpr int kListers = 2;
  std::string directory = MakeDirectory("disks", asUser);
  std::vector<std::string> folders;
  for (int i = 0; i < kDisks; i++) {
    // A disk of 1 MiB whose bytes nothing reads: a flat mount serves it as it is.
    std::string raw = directory + "/disk" + std::to_string(i) + ".raw";
    { std::ofstream(raw).put('\0'); }
    ASSERT_EQ(truncate(raw.c_str(), 1 << 20), 0) << strerror(errno);
    std::string disk = directory + "/disk" + std::to_string(i) + ".plax";
    WriteFlatDisk(disk, raw);
    if (asUser) {
      GiveToUser({disk, FlatExtent(disk)});
    }
    folders.push_back(MakeDirectory("flat" + std::to_string(i), asUser));
    ProgramResult mounted = RunAs(asUser, {"-f", disk, folders[i]});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  }

  // Each run is started once every runner stands ready, so that their work overlaps; the
  // listings go on until every unmount has ended.
  std::vector<ProgramResult> unmounted(kDisks);
  std::vector<std::vector<ProgramResult>> listed(kListers);
  std::atomic<int> ready{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> runners;
  auto start = [&ready] {
    ready++;
    while (ready.load() < kDisks + kListers) {
      std::this_thread::yield();
    }
  };
  for (int i = 0; i < kDisks; i++) {
    runners.emplace_back([&, i] {
      start();
      unmounted[i] = RunAs(asUser, {"-d", folders[i]});
      ended++;
    });
  }
  for (int i = 0; i < kListers; i++) {
    runners.emplace_back([&, i] {
      start();
      do {
        listed[i].push_back(RunAs(asUser, {"-L"}));
      } while (ended.load() < kDisks);
    });
  }
  for (std::thread &runner : runners) {
    runner.join();
  }
  for (int i = 0; i < kDisks; i++) {
    EXPECT_EQ(unmounted[i].status, 0) << folders[i] << ": " << unmounted[i].out << unmounted[i].err;
    EXPECT_EQ(unmounted[i].err.find("Another process"), std::string::npos) << unmounted[i].err;
    EXPECT_FALSE(IsMountPoint(folders[i])) << folders[i];
  }
  for (const std::vector<ProgramResult> &listings : listed) {
    for (const ProgramResult &listing : listings) {
      EXPECT_EQ(listing.status, 0) << listing.out << listing.err;
    }
  }
  ExpectNothingMounted();
  EXPECT_EQ(RunAs(asUser, {"-L"}).out, "No mounted disks.\n");
}

/* Whether a lock request on the byte at offset of an open file description waits in the kernel
 * now (a line of /proc/locks marked "->"). */
bool OfdWriteLockWaitsAt(long offset) {
  std::istringstream lines(ReadWholeFile("/proc/locks"));
  std::string range = " " + std::to_string(offset) + " " + std::to_string(offset);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" -> OFDLCK ") != std::string::npos &&
        line.find(" WRITE ") != std::string::npos && line.size() >= range.size() &&
        line.compare(line.size() - range.size(), range.size(), range) == 0) {
      return true;
    }
  }
  return false;
}

/* A listing asks a disk's daemon through the disk's mount, which its ask holds until the answer:
 * an unmount of that mount meanwhile waits for the ask and is not refused as busy. The tests'
 * build holds the ask once it has asked, its mount held, and the listing with it; the unmount is
 * let go on once it waits for them. */
TEST_P(UserFlows, AnUnmountBesideAListingsAskWaitsForTheAskAndIsNotRefused) {
  bool asUser = GetParam();
  std::string folder = MakeDirectory("flat", asUser);
  MountSmallFlatDisk("disk", folder, asUser);
  ASSERT_FALSE(HasFailure());

  pid_t asking = -1;
  pid_t listing = StartListingHeldAtItsAsks(asUser, &asking);
  ASSERT_GT(listing, 0);
  ASSERT_GT(asking, 0) << "the listing ended before its ask was held";

  std::atomic<bool> ended{false};
  ProgramResult unmounted;
  std::thread unmount([&] {
    unmounted = RunAs(asUser, {"-d", folder});
    ended = true;
  });
  bool waited = false;
  while (!ended && !(waited = OfdWriteLockWaitsAt(1 << 19) || OfdWriteLockWaitsAt((1 << 19) + 1))) {
    usleep(10000);
  }
  kill(asking, SIGCONT);
  kill(listing, SIGCONT);
  unmount.join();
  int status = -1;
  ASSERT_EQ(waitpid(listing, &status, 0), listing);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(waited) << "the unmount never waited for the ask";
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  EXPECT_FALSE(IsMountPoint(folder));
  ExpectNothingMounted();
}

/* A process of the user's whose working folder is path, until killed; -1 when none could be
 * made. */
pid_t StartUsersProcessIn(const std::string &path) {
  int ready[2];
  if (pipe(ready) != 0) {
    return -1;
  }
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    char in = setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
                      setresuid(kNobody, kNobody, kNobody) == 0 && chdir(path.c_str()) == 0
                  ? 1
                  : 0;
    (void)!write(ready[1], &in, 1);
    for (;;) {
      pause();
    }
  }
  close(ready[1]);
  char in = 0;
  if (child > 0 && (read(ready[0], &in, 1) != 1 || in != 1)) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    child = -1;
  }
  close(ready[0]);
  return child;
}

/* Her disks' own mounts in use (a process of hers in each), and her listing stopped by her while
 * it asks their daemons: root's -x awaits her listing's asks for one wait of its own at most,
 * once in all, and every other disk's unmount keeps the run's wait for unmounts (root's own disk
 * goes, whichever comes first); each of hers is said to be in use, and stays. */
TEST_F(Flows, HerListingStoppedWhileItAsksCostsRootsUnmountOfAllOneWaitAndNoOtherDisk) {
  std::vector<std::string> hers = {MakeDirectory("her-flat0", true),
                                   MakeDirectory("her-flat1", true)};
  for (size_t i = 0; i < hers.size(); i++) {
    MountSmallFlatDisk("her" + std::to_string(i), hers[i], true);
  }
  std::string roots = MakeDirectory("roots-flat", false);
  MountSmallFlatDisk("roots", roots, false);
  ASSERT_FALSE(HasFailure());
  std::vector<pid_t> users;
  for (const std::string &folder : hers) {
    users.push_back(StartUsersProcessIn(folder));
    ASSERT_GT(users.back(), 0) << folder;
  }

  // Her listing holds both her daemons' asks; its asking child goes (the mounts stay in use by
  // her processes alone).
  pid_t asking = -1;
  pid_t listing = StartListingHeldAtItsAsks(true, &asking);
  ASSERT_GT(listing, 0);
  ASSERT_GT(asking, 0) << "the listing ended before its asks were held";
  ASSERT_EQ(kill(asking, SIGKILL), 0);

  ProgramResult all = Run({"-x"});
  RunWaits waits = RootsLastRunWaits();
  std::string said = all.out + all.err;
  kill(listing, SIGCONT);
  waitpid(listing, nullptr, 0);

  EXPECT_NE(all.status, 0) << said;
  EXPECT_EQ(said.find("this run has spent its"), std::string::npos) << said;
  EXPECT_FALSE(IsMountPoint(roots)) << said;
  for (const std::string &folder : hers) {
    EXPECT_TRUE(IsMountPoint(folder)) << folder;
    EXPECT_NE(said.find("'" + folder + "' is in use"), std::string::npos) << folder << "\n" << said;
  }
  // One wait on her listing, as the run says, whatever else it waited for.
  ASSERT_TRUE(waits.found) << said;
  EXPECT_LE(waits.givenMs, RIREVUVUR_DAEMON_END_WAIT_MS) << waits;

  for (pid_t user : users) {
    kill(user, SIGKILL);
    waitpid(user, nullptr, 0);
  }
  ProgramResult again = Run({"-x"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  ExpectNothingMounted();
}

/* The daemon of a disk serves all its partitions: one mounted -r keeps a read-only device
 * whether the other was mounted read-write before or after it, the read-write one is written,
 * and the read-only one's bytes stay as they were. */
TEST_F(Flows, AReadOnlyPartitionBesideAReadWriteOneOfTheSameDiskWritesNothing) {
  for (bool readOnlyFirst : {true, false}) {
    SCOPED_TRACE(readOnlyFirst ? "read-only first" : "read-write first");
    std::string name = readOnlyFirst ? "roFirst" : "rwFirst";
    std::string disk = MakeTwoPartitionDisk(MakeDirectory(name));
    ASSERT_FALSE(disk.empty());
    std::string first = MakeDirectory(name + "/first");
    std::string second = MakeDirectory(name + "/second");
    auto firstBytes = [&disk] {
      return ReadWholeFile(FlatExtent(disk)).substr(2048 * 512, 16384 * 512);
    };
    std::string firstBefore = firstBytes();

    std::vector<std::vector<std::string>> runs = {{"-r", disk, "1", first}, {disk, "2", second}};
    if (!readOnlyFirst) {
      std::swap(runs[0], runs[1]);
    }
    for (const std::vector<std::string> &run : runs) {
      ProgramResult mounted = Run(run);
      ASSERT_EQ(mounted.status, 0) << mounted.err;
    }
    EXPECT_EQ(ReadWholeFile(first + "/one.txt"), "one.txt");
    WriteWholeFile(second + "/new.txt", "written beside a read-only partition\n");
    EXPECT_EQ(ReadWholeFile(second + "/new.txt"), "written beside a read-only partition\n");
    std::map<std::string, bool> loops = LoopsReadOnly(disk);
    ASSERT_EQ(loops.size(), 2u);
    std::vector<MountSeen> firstMounts = MountsUnder(first);
    ASSERT_EQ(firstMounts.size(), 1u);
    for (const auto &[device, readOnly] : loops) {
      EXPECT_EQ(readOnly, RireVuvurLoopDeviceNumber(device.c_str()) == firstMounts[0].device)
          << device;
    }

    ProgramResult closed = Run({"-k", disk});
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_EQ(firstBytes(), firstBefore);
    ASSERT_EQ(Run({"-r", disk, "2", second}).status, 0);
    EXPECT_EQ(ReadWholeFile(second + "/new.txt"), "written beside a read-only partition\n");
    EXPECT_EQ(Run({"-k", disk}).status, 0);
  }
  ExpectNothingMounted();
}

TEST_F(Flows, AnExtendedPartitionIsRefusedAndItsLogicalPartitionMounts) {
  // Partition 1 primary, 2 extended, 5 logical inside it; ext4 in 1 and 5.
  constexpr uint64_t kExtendedStart = 18432;
  constexpr uint64_t kLogicalStart = 20480;
  std::string raw = dir_ + "/extended.raw";
  { std::ofstream image(raw); }
  ASSERT_EQ(truncate(raw.c_str(), 24 << 20), 0);
  ToolResult table = RunTool(
      {"sfdisk", "-q", raw},
      "label: dos\nstart=2048, size=16384, type=83\nstart=" + std::to_string(kExtendedStart) +
          ", type=5\nstart=" + std::to_string(kLogicalStart) + ", type=83\n");
  ASSERT_EQ(table.status, 0) << table.output;
  std::string content = dir_ + "/content";
  std::filesystem::create_directories(content);
  WriteWholeFile(content + "/logical.txt", "in the logical partition\n");
  uint64_t logicalBlocks = ((24ull << 20) - kLogicalStart * 512) / 1024;
  ToolResult fileSystem = RunTool({"mkfs.ext4", "-q", "-F", "-b", "1024", "-d", content, "-E",
                                   "offset=" + std::to_string(kLogicalStart * 512), raw,
                                   std::to_string(logicalBlocks)});
  ASSERT_EQ(fileSystem.status, 0) << fileSystem.output;
  std::string disk = dir_ + "/extended.plax";
  WriteFlatDisk(disk, raw);
  std::string part = MakeDirectory("part");

  ProgramResult listed = Run({"-p", disk});
  EXPECT_NE(listed.out.find("\n 5      20480"), std::string::npos) << listed.out;
  ProgramResult refused = Run({disk, "2", part});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(
                "Partition 2 is an extended partition: it holds other partitions, not a file "
                "system.\n"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("Failed to mount partition 2 of disk '" + disk + "' on '" + part +
                             "': An invalid partition number was specified\n"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(IsMountPoint(part));
  ExpectNothingMounted();

  ASSERT_EQ(Run({disk, "5", part}).status, 0);
  EXPECT_EQ(ReadWholeFile(part + "/logical.txt"), "in the logical partition\n");
  ASSERT_EQ(Run({"-d", part}).status, 0);
  ExpectNothingMounted();
}

/* Her partition mount interrupted (SIGINT, as a Ctrl-C sends it) at a step: the run ends by
 * itself with status 1, never in an abort, and says what it left done: the partition mounted (an
 * interrupt that comes while the mount and its record are made waits for them), or nothing
 * changed (a disk it mounted for the partition goes with the run's end). */
TEST_F(Flows, AnInterruptedRunSaysWhatItLeftDone) {
  std::string disk = MakeDisk("disk", true);
  std::string part = MakeDirectory("part", true);
  // The run's child is held (by the tests' build) as it starts: the interrupt comes then, while
  // the run waits for it, and the child goes on.
  const struct {
    const char *name;
    bool atMount; /* at its mount child (which runs mount(8)), else at its first child (a look) */
    const char *hook;
  } cases[] = {{"at mount(8)", true, "RIREVUVUR_TEST_MOUNT_CHILD_STOPS"},
               {"at the first look", false, "RIREVUVUR_TEST_FIRST_CHILD_STOPS"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string held = ArmTestHook(c.hook);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(ends[1], 1);
      dup2(ends[1], 2);
      std::vector<std::string> all = {"/usr/bin/setpriv",
                                      "--reuid=65534",
                                      "--regid=65534",
                                      "--clear-groups",
                                      setUidProgram_,
                                      disk,
                                      part};
      std::vector<std::string> environment = Environment(true);
      environment.push_back(held);
      ExecInChild(all, environment);
    }
    close(ends[1]);
    bool sent = false;
    while (!ChildEnded(run)) {
      for (pid_t child : ChildrenOfTasks(run)) {
        if (ProcessStopped(child)) {
          sent = sent || kill(run, SIGINT) == 0;
          kill(child, SIGCONT);
        }
      }
      usleep(10000);
    }
    ASSERT_TRUE(sent) << "the run ended before it was interrupted";
    ASSERT_TRUE(AwaitExit(run, 90000)) << "the interrupted run did not end";
    std::string output;
    for (;;) {
      struct pollfd readable = {ends[0], POLLIN, 0};
      char buffer[4096];
      ssize_t got = poll(&readable, 1, 1000) > 0 ? read(ends[0], buffer, sizeof buffer) : 0;
      if (got <= 0) {
        break;
      }
      output.append(buffer, static_cast<size_t>(got));
    }
    close(ends[0]);
    EXPECT_NE(output.find("Received signal 2.\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("Fatal"), std::string::npos) << output;
    if (c.atMount) {
      EXPECT_NE(output.find("Interrupted: partition 1 of disk '" + disk + "' was mounted on '" +
                            part + "'.\n"),
                std::string::npos)
          << output;
      EXPECT_TRUE(IsMountPoint(part));
      EXPECT_EQ(ReadWholeFile(part + "/greeting.txt"), kGreeting);
      ProgramResult unmounted = RunAsUser({"-d", part});
      EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
    } else {
      EXPECT_NE(output.find("Interrupted before anything was changed.\n"), std::string::npos)
          << output;
      EXPECT_FALSE(IsMountPoint(part));
    }
    ExpectNothingMounted();
    for (pid_t child : Children()) {
      EXPECT_TRUE(AwaitExit(child, 60000)) << "a daemon is still running: " << child;
    }
  }
}

/* Her -k interrupted (SIGINT) while it unmounts her partition: it says what it left done, and
 * whether the disk itself still stands once its end-of-run clean-up is done; the next -k and -L
 * find the disk as the interrupted run said. */
TEST_F(Flows, AnInterruptedCloseSaysWhetherItsDiskStillStands) {
  std::string disk = MakeDisk("disk", true);
  std::string part = MakeDirectory("part", true);
  ProgramResult mounted = RunAsUser({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::string unmountChildStops = ArmTestHook("RIREVUVUR_TEST_UNMOUNT_CHILD_STOPS");
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  pid_t run = fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(ends[1], 1);
    dup2(ends[1], 2);
    std::vector<std::string> all = {"/usr/bin/setpriv",
                                    "--reuid=65534",
                                    "--regid=65534",
                                    "--clear-groups",
                                    setUidProgram_,
                                    "-k",
                                    disk};
    std::vector<std::string> environment = Environment(true);
    environment.push_back(unmountChildStops);
    ExecInChild(all, environment);
  }
  close(ends[1]);
  // Her run's unmount child is held (by the tests' build) once it has checked her partition's
  // mount, before it unmounts it: the interrupt comes then, while the run waits for it, and the
  // child goes on. So does any later child held.
  bool sent = false;
  while (!ChildEnded(run)) {
    for (pid_t child : ChildrenOfTasks(run)) {
      if (ProcessStopped(child)) {
        sent = sent || kill(run, SIGINT) == 0;
        kill(child, SIGCONT);
      }
    }
    usleep(10000);
  }
  ASSERT_TRUE(sent) << "her -k ended before it was interrupted";
  ASSERT_TRUE(AwaitExit(run, 90000)) << "the interrupted run did not end";
  std::string output;
  for (;;) {
    struct pollfd readable = {ends[0], POLLIN, 0};
    char buffer[4096];
    ssize_t got = poll(&readable, 1, 1000) > 0 ? read(ends[0], buffer, sizeof buffer) : 0;
    if (got <= 0) {
      break;
    }
    output.append(buffer, static_cast<size_t>(got));
  }
  close(ends[0]);
  EXPECT_FALSE(IsMountPoint(part)) << output;
  bool stands = !RunFiles().empty();
  std::string said = "Interrupted: the partitions of disk '" + disk +
                     "' were unmounted (or reported above). The disk itself " +
                     (stands ? "is still mounted.\n" : "was then unmounted as well.\n");
  EXPECT_NE(output.find(said), std::string::npos) << output;
  ProgramResult listed = RunAsUser({"-L"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_EQ(listed.out.find("No mounted disks."), stands ? std::string::npos : 0u) << listed.out;
  ProgramResult closed = RunAsUser({"-k", disk});
  if (stands) {
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  } else {
    EXPECT_EQ(closed.out, "Not a virtual disk with mounted partitions: " + disk + "\n")
        << closed.err;
  }
  ExpectNothingMounted();
}

/* Runs that fail say what failed: a path with nothing there names no disk (not a lack of
 * permission), and a partition that mount(8) could not mount is said to be that partition's
 * failure, mount(8)'s own reason before it, not a disk without partitions. */
TEST_F(Flows, FailuresNameWhatFailed) {
  std::string disk = MakeDisk("disk", false);
  std::string part = MakeDirectory("part");
  std::string missing = dir_ + "/missing.plax";
  const struct {
    bool asUser;
    std::vector<std::string> arguments;
    std::string says;
    std::string saysNot;
  } cases[] = {
      {false,
       {"-l", missing},
       "Could not open disk '" + missing + "': Could not find the specified virtual disk\n",
       "Insufficient permissions"},
      {true,
       {"-l", missing},
       "Could not open disk '" + missing + "': Could not find the specified virtual disk\n",
       "Insufficient permissions"},
      {false,
       {"-k", missing},
       "Could not close disk '" + missing + "': Could not find the specified virtual disk\n",
       "Insufficient permissions"},
      {true,
       {"-k", missing},
       "Could not close disk '" + missing + "': Could not find the specified virtual disk\n",
       "Insufficient permissions"},
      {false,
       {"-o", "nosuchoption", disk, part},
       "Failed to mount partition 1 of disk '" + disk + "' on '" + part +
           "': mount could not mount it; its reason is given above.\n",
       "does not have any partitions"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE((c.asUser ? "hers: " : "root's: ") + c.arguments[0] + " " + c.arguments[1]);
    ProgramResult result = RunAs(c.asUser, c.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE((result.out + result.err).find(c.says), std::string::npos)
        << result.out << result.err;
    EXPECT_EQ((result.out + result.err).find(c.saysNot), std::string::npos)
        << result.out << result.err;
    EXPECT_FALSE(IsMountPoint(part));
  }
  ExpectNothingMounted();
}

/* In a user namespace of hers, where she is root, the set-uid program is not root: the kernel
 * does not give it its set-uid root there. Each run that needs root says so, not that a folder
 * could not be made, and leaves nothing. */
TEST_F(Flows, InAUserNamespaceARunSaysItIsNotRootThere) {
  const std::vector<std::string> inHerNamespace = {
      "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",   "--clear-groups",
      "/usr/bin/unshare", "--user",        "--map-root-user", "--"};
  ProgramResult probe = RunProgram("/usr/bin/true", {}, Environment(true), inHerNamespace);
  if (probe.status != 0) {
    GTEST_SKIP() << "she cannot make a user namespace here: " << probe.err;
  }
  std::string disk = MakeDisk("disk", true);
  std::string part = MakeDirectory("part", true);
  std::string flat = MakeDirectory("flat", true);
  const std::vector<std::string> cases[] = {{"-p", disk}, {"-f", disk, flat}, {disk, part}};
  for (const std::vector<std::string> &arguments : cases) {
    SCOPED_TRACE(arguments[0]);
    ProgramResult result = RunProgram(setUidProgram_, arguments, Environment(true), inHerNamespace);
    EXPECT_EQ(result.status, 1);
    std::string said = result.out + result.err;
    EXPECT_NE(said.find("This program runs in a user namespace, where it is not root: its set-uid "
                        "root is not in effect there"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("Cannot create directory"), std::string::npos) << said;
    EXPECT_FALSE(IsMountPoint(part));
    EXPECT_FALSE(IsMountPoint(flat));
  }
  ExpectNothingMounted();
}

/* Who removes what a cut run left: her own unmount of the folder (then her close of the disk),
 * her close of the disk, or root's clearing of everything. */
enum class Remover { kHerUnmount, kHerClose, kRootClear };

struct CutCase {
  bool herFolder; /* the folder lies in a folder of hers, not in one only root may change */
  int signal;
  Remover remover;
};

void PrintTo(const CutCase &cutCase, std::ostream *out) {
  *out << (cutCase.herFolder ? "her folder, " : "root's folder, ") << "signal " << cutCase.signal
       << ", remover " << static_cast<int>(cutCase.remover);
}

std::string CutCaseName(const ::testing::TestParamInfo<CutCase> &info) {
  static const char *const kRemovers[] = {"HerUnmount", "HerClose", "RootsClear"};
  return std::string(info.param.herFolder ? "InHerFolder" : "InRootsFolder") +
         (info.param.signal == SIGKILL ? "Killed" : "Terminated") + "_" +
         kRemovers[static_cast<int>(info.param.remover)];
}

class CutFlows : public Flows, public ::testing::WithParamInterface<CutCase> {};

/* Her partition mount, run by her and cut by a signal when its nth child starts (the looks aside,
 * mount(8), the loop and tie looks), or while mount(8) itself runs: whatever the run left, her
 * own -d of the folder, her -k, or root's -x removes it, and nothing stays "in use". A signal she
 * may send her own run (SIGTERM) waits while the mount and its record are made; one nobody can
 * hold off (SIGKILL) may leave a mount whose record is not finished. Her folder may lie where she
 * changes every name (where the mount can be reached by no name, only through what the run kept
 * of the folder it covers) or in a folder only root changes. The removers take the cuts in turn
 * (child n's cut goes to remover (n + 2) % 3), one row each, so that a loaded machine runs the
 * three side by side; each takes a cut while mount(8) runs too. */
TEST_P(CutFlows, ARunCutAtAnyChildOfHerPartitionMountLeavesNothingTheProgramCannotRemove) {
  const CutCase &cutCase = GetParam();
  // A partition of another run on the host: its loop is not this test's to judge.
  PartitionOfAnotherRun another(MakeDisk("another", false), MakeDirectory("another"),
                                Environment(false));
  ASSERT_EQ(another.failure(), "");
  std::string disk = MakeDisk("disk", true);
  std::string part = MakeDirectory(cutCase.herFolder ? "home/part" : "part", true);
  std::vector<std::string> environment = Environment(true);
  const Remover remover = cutCase.remover;
  // The row's remover gets a round cut while mount(8) runs (cut 0: mount(8) stops itself as it
  // starts, and goes on once the run is cut), then the children of its turn are cut.
  std::vector<size_t> cuts = {0};
  for (size_t child = 1; child <= 64; child++) {
    if ((child + 2) % 3 == static_cast<size_t>(remover)) {
      cuts.push_back(child);
    }
  }
  bool mountSeen = false;
  bool ranThrough = false;
  for (size_t round = 0; round < cuts.size() && !ranThrough; round++) {
    size_t cutAt = cuts[round];
    SCOPED_TRACE("round " + std::to_string(round) + ": cut at child " + std::to_string(cutAt));
    StoppingTool stopping;
    if (cutAt == 0) {
      ASSERT_TRUE(stopping.Place(dir_));
    }
    pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<std::string> all = {"/usr/bin/setpriv",
                                      "--reuid=65534",
                                      "--regid=65534",
                                      "--clear-groups",
                                      setUidProgram_,
                                      disk,
                                      part};
      ExecInChild(all, environment);
    }
    std::set<pid_t> seen;
    bool cut = false;
    int status = 0;
    if (cutAt == 0) {
      // mount(8) runs below a process of root's that keeps the folder: it is looked for at any
      // depth below the run, until it is seen stopped or the run ends.
      pid_t mounter = -1;
      while (mounter < 0 && !ChildEnded(run)) {
        for (pid_t below : DescendantsOf(run)) {
          mounter = ProcessName(below) == "mount" && ProcessStopped(below) ? below : mounter;
        }
        if (mounter < 0) {
          usleep(10000);
        }
      }
      stopping.PutBack();
      if (mounter > 0) {
        cut = kill(run, cutCase.signal) == 0;
        kill(mounter, SIGCONT);
      }
    }
    for (int spins = 0; cutAt > 0 && spins < 600000 && !cut; spins++) {
      if (waitpid(run, &status, WNOHANG) == run) {
        ranThrough = true;
        break;
      }
      for (pid_t child : ChildrenOfTasks(run)) {
        seen.insert(child);
      }
      if (seen.size() >= cutAt) {
        kill(run, cutCase.signal);
        cut = true;
      }
    }
    if (cut) {
      ASSERT_TRUE(AwaitExit(run, 60000)) << "the run did not end";
    }
    mountSeen = mountSeen || (cut && cutAt == 0);
    // mount(8) ends on its own (below the run that the cut run leaves), and its supervisor, and
    // so does every other child the run had started.
    EXPECT_TRUE(AwaitCutRunsWork(300000)) << "what the cut run started did not end";
    // Whatever is left, the remover of the round removes it by itself.
    if (remover == Remover::kHerUnmount && IsMountPoint(part)) {
      ProgramResult unmounted = RunAsUser({"-d", part});
      EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
      EXPECT_FALSE(IsMountPoint(part)) << "her -d left it";
    }
    if (remover != Remover::kRootClear) {
      ProgramResult closed = RunAsUser({"-k", disk});
      EXPECT_FALSE(IsMountPoint(part)) << "her -k left it: " << closed.err;
      EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{}) << "her -k left: " << closed.err;
    }
    ProgramResult cleared = Run({"-x"});
    EXPECT_EQ(cleared.status, 0) << cleared.out << cleared.err;
    EXPECT_FALSE(IsMountPoint(part));
    EXPECT_TRUE(MountsUnder("/run/ostrel").empty());
    EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
    EXPECT_TRUE(RunFiles().empty());
    for (pid_t child : Children()) {
      EXPECT_TRUE(AwaitExit(child, 60000)) << "a daemon is still running: " << child;
    }
    if (HasFailure()) {
      return;
    }
  }
  EXPECT_TRUE(ranThrough) << "the run never ran through";
  EXPECT_TRUE(mountSeen) << "mount(8) was never seen running";
}

std::vector<CutCase> CutCases() {
  std::vector<CutCase> cases;
  for (bool herFolder : {true, false}) {
    for (int signal : {SIGKILL, SIGTERM}) {
      for (Remover remover : {Remover::kHerUnmount, Remover::kHerClose, Remover::kRootClear}) {
        cases.push_back({herFolder, signal, remover});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(, CutFlows, ::testing::ValuesIn(CutCases()), CutCaseName);

/* Her partition mounted read-write, its disk's daemon then killed (as the out-of-memory killer
 * would). Her -L says what became of the partition: unmounted by its clean-up, said; or, in use
 * and so left standing, listed with its disk, saying that its daemon is gone and what to do. Once
 * free, her run takes it down by its record. */
struct GoneDaemonCase {
  const char *name;
  bool partitionInUse;
};

const GoneDaemonCase kGoneDaemon[] = {
    {"PartitionFree", false},
    {"PartitionInUse", true},
};

void PrintTo(const GoneDaemonCase &gone, std::ostream *out) {
  *out << gone.name;
}

class GoneDaemon : public Flows, public ::testing::WithParamInterface<GoneDaemonCase> {};

TEST_P(GoneDaemon, AListingSaysWhatBecameOfItsPartition) {
  const GoneDaemonCase &c = GetParam();
  std::string disk = MakeDisk("disk", true);
  std::string part = MakeDirectory("part", true);
  ProgramResult mounted = RunAsUser({disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  pid_t daemon = -1;
  for (pid_t child : Children()) {
    if (ReadWholeFile("/proc/" + std::to_string(child) + "/cmdline").find(disk) !=
        std::string::npos) {
      daemon = child;
    }
  }
  ASSERT_GT(daemon, 0) << "her disk's daemon was not found";
  int inUse = c.partitionInUse ? open(part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  ASSERT_EQ(inUse >= 0, c.partitionInUse);
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  AwaitExit(daemon, 20000);

  ProgramResult listed = RunAsUser({"-L"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  if (c.partitionInUse) {
    EXPECT_EQ(listed.out,
              "Disks with mounted partitions:\n\t" + disk +
                  "\t(its daemon is gone: unmount its partitions with -d once they are not in "
                  "use, or the disk with -k)\n")
        << listed.err;
    EXPECT_TRUE(IsMountPoint(part));
    close(inUse);
    ProgramResult unmounted = RunAsUser({"-d", part});
    EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  } else {
    EXPECT_EQ(listed.out, "No mounted disks.\n");
    EXPECT_NE(listed.err.find("The daemon of disk '" + disk + "' had ended: its partition at '" +
                              part + "' was unmounted.\n"),
              std::string::npos)
        << listed.err;
  }
  EXPECT_FALSE(IsMountPoint(part));
  ProgramResult cleared = Run({"-x"});
  EXPECT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
  ExpectNothingMounted();
}

INSTANTIATE_TEST_SUITE_P(Killed, GoneDaemon, ::testing::ValuesIn(kGoneDaemon),
                         [](const ::testing::TestParamInfo<GoneDaemonCase> &info) {
                           return std::string(info.param.name);
                         });

/* A child of the test that never reaps: the subreaper of what it runs, so that the daemon of a
 * mount it ran becomes its child when that run ends and, once killed, stays a zombie for as long
 * as this lives, as under a container's first process that never reaps. It ends when this goes;
 * its zombies then pass to the test (the subreaper above it), which reaps them. */
class UnreapingParent {
 public:
  /* Runs run in the child (whose result it reports) and keeps the child until this goes. */
  template <typename Run>
  explicit UnreapingParent(Run run) {
    int said[2];
    int control[2];
    if (pipe2(said, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0) {
      failure_ = "pipe2";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(said[0]);
      close(control[1]);
      std::string word;
      if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        word = "subreaper: " + std::string(strerror(errno)) + "\n";
      } else {
        // Only the run itself is awaited (by its pid), never the daemon it leaves.
        ProgramResult result = run();
        word = result.status == 0 ? "" : "the run failed: " + result.out + result.err;
      }
      (void)!write(said[1], word.data(), word.size());
      close(said[1]);
      char byte;
      while (read(control[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(said[1]);
    close(control[0]);
    control_ = control[1];
    char buffer[4096];
    for (ssize_t got; pid_ > 0;) {
      if ((got = read(said[0], buffer, sizeof buffer)) > 0) {
        failure_.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
    close(said[0]);
    if (pid_ < 0) {
      failure_ = "fork";
    }
  }
  UnreapingParent(const UnreapingParent &) = delete;
  UnreapingParent &operator=(const UnreapingParent &) = delete;
  ~UnreapingParent() {
    if (control_ >= 0) {
      close(control_);
    }
    while (pid_ > 0 && waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const { return pid_; }
  /* Empty once its run succeeded, else what went wrong. */
  const std::string &failure() const { return failure_; }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  std::string failure_;
};

/* Her flat or partition mount of a disk, its daemon killed (as the out-of-memory killer would)
 * under a parent that never reaps it: the zombie holds nothing. Her next run on the disk (a mount
 * of it again, her -d of the folder, her -k of the disk) is never refused as a disk in use, and
 * does and says what it does when the killed daemon was reaped (the control, on a disk and folder
 * of their own); root's -x then removes everything. */
enum class NextRun { kMountAgain, kHerUnmount, kHerClose };

struct ZombieCase {
  const char *name;
  bool flat;
  NextRun next;
};

const ZombieCase kZombieCases[] = {
    {"FlatMountedAgain", true, NextRun::kMountAgain},
    {"FlatUnmounted", true, NextRun::kHerUnmount},
    {"FlatClosed", true, NextRun::kHerClose},
    {"PartitionMountedAgain", false, NextRun::kMountAgain},
    {"PartitionUnmounted", false, NextRun::kHerUnmount},
    {"PartitionClosed", false, NextRun::kHerClose},
};

void PrintTo(const ZombieCase &zombie, std::ostream *out) {
  *out << zombie.name;
}

class ZombieDaemon : public Flows, public ::testing::WithParamInterface<ZombieCase> {
 protected:
  static constexpr char kDisksBytes[] = "the disk's bytes";

  /* What her next run did: its word (the disk and folder named alike) and what stood after. */
  struct Outcome {
    int status = -1;
    std::string said;
    bool mounted = false;
    std::string read;
  };

  /* The case on a disk and folder of its own named after name, its killed daemon reaped or left
   * a zombie. */
  void RunCase(const std::string &name, bool reaped, Outcome *outcome) {
    const ZombieCase &c = GetParam();
    std::string disk = MakeDisk(name, true);
    std::string folder = MakeDirectory(name + "-folder", true);
    std::vector<std::string> mount = {disk, folder};
    if (c.flat) {
      mount.insert(mount.begin(), "-f");
    }
    // The daemon becomes the child of the nearest subreaper above its run: the test, which
    // reaps, or a child of the test's that never does.
    std::optional<UnreapingParent> unreaping;
    pid_t parent = getpid();
    if (reaped) {
      ProgramResult mounted = RunAsUser(mount);
      ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    } else {
      unreaping.emplace([&] { return RunAsUser(mount); });
      ASSERT_EQ(unreaping->failure(), "");
      parent = unreaping->pid();
    }
    std::vector<pid_t> daemons;
    for (pid_t child : Children(parent)) {
      if (ReadWholeFile("/proc/" + std::to_string(child) + "/cmdline").find(disk) !=
          std::string::npos) {
        daemons.push_back(child);
      }
    }
    ASSERT_EQ(daemons.size(), 1u) << "her disk's daemon was not found";
    pid_t daemon = daemons[0];
    ASSERT_EQ(kill(daemon, SIGKILL), 0);
    if (reaped) {
      ASSERT_TRUE(AwaitExit(daemon, 60000));
    } else {
      ASSERT_TRUE(AwaitGone(daemon, 20000));
      ASSERT_EQ(ZombieProcess::ProcessState(daemon), 'Z') << "the daemon is not left a zombie";
    }

    ProgramResult next;
    switch (c.next) {
      case NextRun::kMountAgain:
        next = RunAsUser(mount);
        break;
      case NextRun::kHerUnmount:
        next = RunAsUser({"-d", folder});
        break;
      case NextRun::kHerClose:
        next = RunAsUser({"-k", disk});
        break;
    }
    EXPECT_EQ(next.err.find("It is not safe to mount the virtual disk.  It may be in use."),
              std::string::npos)
        << next.err;
    outcome->status = next.status;
    outcome->said = next.out + next.err;
    for (const auto &[named, as] : {std::pair{disk, "<disk>"}, std::pair{folder, "<folder>"}}) {
      for (size_t at; (at = outcome->said.find(named)) != std::string::npos;) {
        outcome->said.replace(at, named.size(), as);
      }
    }
    outcome->mounted = IsMountPoint(folder);
    if (outcome->mounted) {
      outcome->read = c.flat ? (ReadWholeFile(folder + "/flat") == ReadWholeFile(FlatExtent(disk))
                                    ? kDisksBytes
                                    : "other bytes")
                             : ReadWholeFile(folder + "/greeting.txt");
    }
    if (!reaped) {
      // What the run met was a zombie all along.
      EXPECT_EQ(ZombieProcess::ProcessState(daemon), 'Z');
    }

    ProgramResult cleared = Run({"-x"});
    EXPECT_EQ(cleared.status, 0) << cleared.out << cleared.err;
    EXPECT_FALSE(IsMountPoint(folder));
    EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
    ExpectNothingMounted();
  }
};

TEST_P(ZombieDaemon, HoldsNothingOfItsDisk) {
  const ZombieCase &c = GetParam();
  Outcome control;
  Outcome zombie;
  {
    SCOPED_TRACE("reaped");
    RunCase("reaped", true, &control);
  }
  if (HasFatalFailure()) {
    return;
  }
  {
    SCOPED_TRACE("unreaped");
    RunCase("unreaped", false, &zombie);
  }
  EXPECT_EQ(zombie.status, control.status) << zombie.said;
  EXPECT_EQ(zombie.said, control.said);
  EXPECT_EQ(zombie.mounted, control.mounted);
  EXPECT_EQ(zombie.read, control.read);
  // Her mount again stands and reads: the disk is hers to use again. Her -d takes the dead mount
  // down; her -k finds no mounted disk left (its run takes down a disk whose daemon has ended
  // before it looks) and says so, as the control does.
  EXPECT_EQ(zombie.mounted, c.next == NextRun::kMountAgain);
  if (c.next != NextRun::kHerClose) {
    EXPECT_EQ(zombie.status, 0) << zombie.said;
  }
  if (c.next == NextRun::kMountAgain) {
    EXPECT_EQ(zombie.read, c.flat ? kDisksBytes : kGreeting);
  }
}

INSTANTIATE_TEST_SUITE_P(Unreaped, ZombieDaemon, ::testing::ValuesIn(kZombieCases),
                         [](const ::testing::TestParamInfo<ZombieCase> &info) {
                           return std::string(info.param.name);
                         });

/* Her partition mount on d/x in a shared sticky folder, then her rename of d: root's own new d/x
 * is judged by what stands on it now (nothing), not by the name her mount was recorded with, for
 * a partition and a flat mount alike. Hers stays listed and is hers to unmount where it is. */
TEST_F(Flows, AFolderNamedAsARenamedMountWasIsFreeForAnother) {
  std::string hers = MakeDisk("hers", true);
  std::string mine = MakeDisk("mine", false);
  std::string shared = MakeDirectory("shared");
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  MakeDirectory("shared/d", true);
  std::string herPart = MakeDirectory("shared/d/x", true);
  ProgramResult mounted = RunAsUser({hers, herPart});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::filesystem::rename(shared + "/d", shared + "/d2");
  std::string herMoved = shared + "/d2/x";
  ASSERT_TRUE(IsMountPoint(herMoved));

  for (bool flat : {false, true}) {
    SCOPED_TRACE(flat ? "flat" : "partition");
    std::string mineAt = MakeDirectory("shared/d/x");
    std::vector<std::string> arguments = {mine, mineAt};
    if (flat) {
      arguments.insert(arguments.begin(), "-f");
    }
    ProgramResult result = Run(arguments);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(IsMountPoint(mineAt));
    if (flat) {
      EXPECT_TRUE(std::filesystem::is_regular_file(mineAt + "/flat"));
    } else {
      EXPECT_EQ(ReadWholeFile(mineAt + "/greeting.txt"), kGreeting);
    }
    ProgramResult unmounted = Run({"-d", mineAt});
    EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
    EXPECT_FALSE(IsMountPoint(mineAt));
    EXPECT_EQ(ReadWholeFile(herMoved + "/greeting.txt"), kGreeting);
    std::filesystem::remove_all(shared + "/d");
  }

  ProgramResult listed = RunAsUser({"-l", hers});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find(herMoved), std::string::npos) << listed.out;
  ProgramResult herOwn = RunAsUser({"-d", herMoved});
  EXPECT_EQ(herOwn.status, 0) << herOwn.out << herOwn.err;
  EXPECT_FALSE(IsMountPoint(herMoved));
  ExpectNothingMounted();
}

/* Her mount on d/x, then her rename of d: her -l and -L, and root's, show where the mount stands
 * now (d2/x), not the name it was made with, for a partition and a flat mount alike; she unmounts
 * it there. */
TEST_F(Flows, ListingsShowWhereARenamedMountStandsNow) {
  for (bool flat : {false, true}) {
    SCOPED_TRACE(flat ? "flat" : "partition");
    std::string disk = MakeDisk(flat ? "flat" : "part", true);
    std::string parent = MakeDirectory(flat ? "flatParent" : "partParent", true);
    std::string folder =
        MakeDirectory((flat ? "flatParent" : "partParent") + std::string("/d/x"), true);
    GiveToUser({parent + "/d"});
    std::vector<std::string> arguments = {disk, folder};
    if (flat) {
      arguments.insert(arguments.begin(), "-f");
    }
    ProgramResult mounted = RunAsUser(arguments);
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    std::filesystem::rename(parent + "/d", parent + "/d2");
    std::string moved = parent + "/d2/x";
    ASSERT_TRUE(IsMountPoint(moved));

    std::string one =
        flat ? "Disk '" + disk + "' mounted as flat file at '" + moved + "/flat'.\n"
             : "Mountpoints for partitions from disk '" + disk + "':\n\t" + moved + "\n";
    std::string all =
        "Disks with mounted partitions:\n\t" + disk + (flat ? "\t" + moved + "/flat" : "") + "\n";
    for (bool asUser : {true, false}) {
      SCOPED_TRACE(asUser ? "hers" : "root's");
      ProgramResult listed = RunAs(asUser, {"-l", disk});
      EXPECT_EQ(listed.status, 0) << listed.err;
      EXPECT_EQ(listed.out, one) << listed.err;
      ProgramResult every = RunAs(asUser, {"-L"});
      EXPECT_EQ(every.status, 0) << every.err;
      EXPECT_EQ(every.out, all) << every.err;
    }

    ProgramResult unmounted = RunAsUser({"-d", moved});
    EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
    EXPECT_FALSE(IsMountPoint(moved));
  }
  ExpectNothingMounted();
}

/* Her second run on a folder where her first run's mount stands: the folder her second run looks
 * at is the first mount's root, which she may not write (a partition's file system is root's), yet
 * what is true is that the folder is in use, and the run says so. */
struct SecondOnAFolderCase {
  const char *name;
  bool firstFlat;
  bool secondFlat;
};

const SecondOnAFolderCase kSecondOnAFolder[] = {
    {"PartitionOnPartition", false, false},
    {"FlatOnPartition", false, true},
};

void PrintTo(const SecondOnAFolderCase &second, std::ostream *out) {
  *out << second.name;
}

class SecondOnAFolder : public Flows, public ::testing::WithParamInterface<SecondOnAFolderCase> {};

TEST_P(SecondOnAFolder, SaysTheFolderIsInUse) {
  const SecondOnAFolderCase &c = GetParam();
  std::string first = MakeDisk("first", true);
  std::string second = MakeDisk("second", true);
  std::string part = MakeDirectory("part", true);
  std::vector<std::string> firstRun = {first, part};
  if (c.firstFlat) {
    firstRun.insert(firstRun.begin(), "-f");
  }
  ProgramResult mounted = RunAsUser(firstRun);
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;

  std::vector<std::string> secondRun = {second, part};
  if (c.secondFlat) {
    secondRun.insert(secondRun.begin(), "-f");
  }
  ProgramResult refused = RunAsUser(secondRun);
  EXPECT_EQ(refused.status, 1);
  std::string failed =
      c.secondFlat ? "Failed to mount disk '" + second + "'"
                   : "Failed to mount partition 1 of disk '" + second + "' on '" + part + "'";
  EXPECT_NE(refused.err.find(failed + ": The mountpoint is already in use\n"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("Insufficient permissions"), std::string::npos) << refused.err;
  EXPECT_EQ(LoopsOfDisk(second), std::vector<std::string>{});
  // The first mount stands as it was.
  EXPECT_EQ(ReadWholeFile(part + (c.firstFlat ? "/flat" : "/greeting.txt")).empty(), c.firstFlat);

  EXPECT_EQ(RunAsUser({"-k", first}).status, 0);
  EXPECT_FALSE(IsMountPoint(part));
  ExpectNothingMounted();
}

INSTANTIATE_TEST_SUITE_P(Folders, SecondOnAFolder, ::testing::ValuesIn(kSecondOnAFolder),
                         [](const ::testing::TestParamInfo<SecondOnAFolderCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
