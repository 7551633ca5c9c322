/*
 * The places a user mounts on, each with every way a mount of hers ends: a partition and a flat
 * mount made by her on a folder of each kind of place, listed, then unmounted by her -d, her -k or
 * root's -x, and nothing of the disk left (no mount, no loop, no run file, no process).
 */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2eFixture.h"

namespace e2e {
namespace {

enum class Place {
  kExt4Folder,        // a folder of an ext4 file system
  kXfsFolder,         // a folder of an xfs file system
  kBtrfsFolder,       // a folder of a btrfs file system
  kTmpfsFolder,       // a folder of a tmpfs
  kOverlayFolder,     // a folder of an overlay file system (no file handles)
  kTmpfsRoot,         // the root of a tmpfs of hers
  kBindRoot,          // the root of a bind-mounted folder
  kPeerFolder,        // a folder of a shared mount with a peer (a bind) in the same namespace
  kBindInside,        // an ext4 folder, with a bind mount made and removed inside her mount
  kUserNamespaceCopy  // an ext4 folder, her mount copied into a namespace of hers meanwhile
};

enum class Ending {
  kPartitionByD,  // a partition mount, unmounted by her -d of the folder
  kPartitionByK,  // by her -k of the disk
  kPartitionByX,  // by root's -x
  kFlatByD,       // a flat mount (-f), unmounted by her -d
  kFlatByK,       // by her -k
  kFlatByX,       // by root's -x
};

struct PlaceCase {
  Place place;
  Ending ending;
};

const char *PlaceName(Place place) {
  switch (place) {
    case Place::kExt4Folder:
      return "Ext4Folder";
    case Place::kXfsFolder:
      return "XfsFolder";
    case Place::kBtrfsFolder:
      return "BtrfsFolder";
    case Place::kTmpfsFolder:
      return "TmpfsFolder";
    case Place::kOverlayFolder:
      return "OverlayFolder";
    case Place::kTmpfsRoot:
      return "TmpfsRoot";
    case Place::kBindRoot:
      return "BindRoot";
    case Place::kPeerFolder:
      return "FolderWithPeer";
    case Place::kBindInside:
      return "BindInsideTheMount";
    case Place::kUserNamespaceCopy:
      return "UserNamespaceCopy";
  }
  return "?";
}

const char *EndingName(Ending ending) {
  switch (ending) {
    case Ending::kPartitionByD:
      return "PartitionByD";
    case Ending::kPartitionByK:
      return "PartitionByK";
    case Ending::kPartitionByX:
      return "PartitionByRootX";
    case Ending::kFlatByD:
      return "FlatByD";
    case Ending::kFlatByK:
      return "FlatByK";
    case Ending::kFlatByX:
      return "FlatByRootX";
  }
  return "?";
}

bool IsPartition(Ending ending) {
  return ending == Ending::kPartitionByD || ending == Ending::kPartitionByK ||
         ending == Ending::kPartitionByX;
}

/* The mounts whose mount point is path, bottom first. */
std::vector<MountSeen> MountsAt(const std::string &path) {
  std::vector<MountSeen> at;
  for (const MountSeen &mount : AllMounts()) {
    if (mount.mountPoint == path) {
      at.push_back(mount);
    }
  }
  return at;
}

/* Sets places up and takes them down again. */
class PlaceFixture : public E2eTest {
 protected:
  static void SetUpTestSuite() {
    // One disk image for every row: each row copies it (mkfs once, not once a row).
    char pattern[] = "/tmp/rvPlaces.XXXXXX";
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

  void TearDown() override {
    // The place's own mounts go before the guard, which takes anything left under the test's
    // directory for the program's.
    for (auto mount = placeMounts_.rbegin(); mount != placeMounts_.rend(); ++mount) {
      if (umount2(mount->c_str(), 0) != 0) {
        ADD_FAILURE() << "the place's mount " << *mount
                      << " could not be removed: " << strerror(errno);
        umount2(mount->c_str(), MNT_DETACH);
      }
    }
    E2eTest::TearDown();
  }

  /* The user's disk: a copy of the shared image behind a flat descriptor, in a folder of hers
   * (named folder). */
  std::string MakeDisk(const std::string &folder = "user") {
    std::string directory = MakeDirectory(folder, true);
    std::string raw = directory + "/disk.raw";
    std::filesystem::copy_file(imageDir_ + "/disk.raw", raw);
    std::string disk = directory + "/disk.plax";
    WriteFlatDisk(disk, raw);
    GiveToUser({disk, FlatExtent(disk)});
    return disk;
  }

  /* A mount the place is made of (root's, undone by the test's tear-down). */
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

  /* A file system image of the tool's making, mounted at a new folder: its path, "" when the
   * tool is missing (*skip says why). */
  std::string LoopFileSystem(const std::string &tool, const std::string &name, std::string *skip) {
    if (access(("/usr/sbin/" + tool).c_str(), X_OK) != 0 &&
        access(("/sbin/" + tool).c_str(), X_OK) != 0) {
      *skip = tool + " is missing: no " + name + " file system can be made here";
      return "";
    }
    std::string image = dir_ + "/" + name + ".img";
    int fd = open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, 320 << 20), 0);
    close(fd);
    ToolResult made = RunTool({tool, "-q", image}, "", true);
    if (made.status != 0) {
      made = RunTool({tool, image}, "", true);
    }
    EXPECT_EQ(made.status, 0) << tool;
    std::string top = MakeDirectory(name);
    return PlaceMount({"-o", "loop", image}, top) ? top : "";
  }

  /* A folder of hers in a folder of hers ("<under>/her/<name>"): she may rename anything in it. */
  std::string HerFolder(const std::string &under, const std::string &name = "point") {
    MakeDirectory(under + "/her", true);
    return MakeDirectory(under + "/her/" + name, true);
  }

  /* Sets the place up: the folder she mounts on, owned by her; "" (with *skip) when the place
   * cannot be had here. */
  std::string MakePlace(Place place, std::string *skip) {
    switch (place) {
      case Place::kExt4Folder:
      case Place::kBindInside:
      case Place::kUserNamespaceCopy:
        return HerFolder("ext4");  // the test's directory lies on ext4 or so
      case Place::kXfsFolder:
      case Place::kBtrfsFolder: {
        bool xfs = place == Place::kXfsFolder;
        std::string top =
            LoopFileSystem(xfs ? "mkfs.xfs" : "mkfs.btrfs", xfs ? "xfs" : "btrfs", skip);
        return top.empty() ? "" : HerFolder(xfs ? "xfs" : "btrfs");
      }
      case Place::kTmpfsFolder: {
        std::string top = MakeDirectory("tmpfs");
        if (!PlaceMount({"-t", "tmpfs", "-o", "size=1m", "placeTmpfs"}, top)) {
          return "";
        }
        return HerFolder("tmpfs");
      }
      case Place::kOverlayFolder: {
        for (const char *name : {"lower", "upper", "work", "overlay"}) {
          MakeDirectory(name);
        }
        std::string top = dir_ + "/overlay";
        if (!PlaceMount({"-t", "overlay", "-o",
                         "lowerdir=" + dir_ + "/lower,upperdir=" + dir_ + "/upper,workdir=" + dir_ +
                             "/work",
                         "placeOverlay"},
                        top)) {
          return "";
        }
        return HerFolder("overlay");
      }
      case Place::kTmpfsRoot: {
        std::string point = HerFolder("roots", "tmpfsRoot");
        std::string owner = "uid=" + std::to_string(kNobody) + ",gid=" + std::to_string(kNobody);
        return PlaceMount({"-t", "tmpfs", "-o", "size=1m,mode=0755," + owner, "hers"}, point)
                   ? point
                   : "";
      }
      case Place::kBindRoot: {
        std::string source = MakeDirectory("bindSource", true);
        std::string point = HerFolder("roots", "bindRoot");
        return PlaceMount({"--bind", source}, point) ? point : "";
      }
      case Place::kPeerFolder: {
        std::string top = MakeDirectory("shared");
        std::string peer = MakeDirectory("peer");
        if (!PlaceMount({"-t", "tmpfs", "-o", "size=1m", "placeShared"}, top) ||
            RunTool({"mount", "--make-shared", top}).status != 0 ||
            !PlaceMount({"--bind", top}, peer)) {
          return "";
        }
        return HerFolder("shared");
      }
    }
    return "";
  }

  static std::string imageDir_;
  std::vector<std::string> placeMounts_;
};

std::string PlaceFixture::imageDir_;

class Places : public PlaceFixture, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(Places, MountListUnmountLeaveNothing) {
  const PlaceCase &c = GetParam();
  ASSERT_FALSE(imageDir_.empty()) << "the shared disk image could not be made";
  std::string skip;
  std::string point = MakePlace(c.place, &skip);
  if (!skip.empty()) {
    GTEST_SKIP() << skip;
  }
  ASSERT_FALSE(point.empty());
  std::string disk = MakeDisk();
  std::vector<MountSeen> before = MountsAt(point);
  bool partition = IsPartition(c.ending);

  ProgramResult mounted = partition ? RunAsUser({disk, point}) : RunAsUser({"-f", disk, point});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  if (partition) {
    EXPECT_EQ(ReadWholeFile(point + "/a.txt"), "a\n");
    ProgramResult listed = RunAsUser({"-l", disk});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "Mountpoints for partitions from disk '" + disk + "':\n\t" + point + "\n");
  } else {
    EXPECT_TRUE(std::filesystem::exists(point + "/flat")) << "no flat file in the mount";
  }
  // The kernel copied the mount onto the folder's peer.
  std::string copyAt = dir_ + "/peer/her/point";
  if (c.place == Place::kPeerFolder) {
    EXPECT_EQ(MountsAt(copyAt).size(), 1u) << "no copy of the mount at the peer";
  }
  ProgramResult all = RunAsUser({"-L"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find(disk), std::string::npos) << all.out;

  if (c.place == Place::kBindInside && partition) {
    // Root binds a folder of her partition elsewhere and removes the bind again.
    std::string inside = MakeDirectory("ext4/her/point/inside");
    std::string elsewhere = MakeDirectory("elsewhere");
    ASSERT_EQ(mount(inside.c_str(), elsewhere.c_str(), nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    EXPECT_EQ(ReadWholeFile(point + "/a.txt"), "a\n");
    ASSERT_EQ(umount2(elsewhere.c_str(), 0), 0) << strerror(errno);
  }
  pid_t copy = -1;
  int letGo[2] = {-1, -1};
  if (c.place == Place::kUserNamespaceCopy) {
    // She copies her mount into a user and mount namespace of her own, and lets it go only once
    // her unmount has run: the unmount here leaves the record, the next run clears it.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(letGo), 0);
    copy = fork();
    if (copy == 0) {
      close(ready[0]);
      close(letGo[1]);
      char ok = setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
                        setresuid(kNobody, kNobody, kNobody) == 0 &&
                        unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0
                    ? 1
                    : 0;
      (void)!write(ready[1], &ok, 1);
      char byte = 0;
      (void)!read(letGo[0], &byte, 1);
      _exit(0);
    }
    close(ready[1]);
    close(letGo[0]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    if (ok != 1) {
      close(letGo[1]);
      AwaitExit(copy, 5000);
      RunAsUser({"-k", disk});
      GTEST_SKIP() << "she cannot make a user and mount namespace here";
    }
  }

  ProgramResult ended;
  switch (c.ending) {
    case Ending::kPartitionByD:
    case Ending::kFlatByD:
      ended = RunAsUser({"-d", point});
      break;
    case Ending::kPartitionByK:
    case Ending::kFlatByK:
      ended = RunAsUser({"-k", disk});
      break;
    case Ending::kPartitionByX:
    case Ending::kFlatByX:
      ended = Run({"-x"});
      break;
  }
  if (copy >= 0) {
    // Her copy lives on: a partition's record stays until it goes; then her next run clears it.
    if (partition) {
      EXPECT_NE(ended.err.find("still in use elsewhere"), std::string::npos)
          << ended.out << ended.err;
    } else {
      // A flat mount has no loop device: what stays is its disk.
      EXPECT_NE(ended.err.find("still in use elsewhere: its disk stays open"), std::string::npos)
          << ended.out << ended.err;
      EXPECT_EQ(ended.err.find("loop device"), std::string::npos) << ended.out << ended.err;
    }
    ASSERT_EQ(write(letGo[1], "g", 1), 1);
    close(letGo[1]);
    EXPECT_TRUE(AwaitExit(copy, 60000));
    ProgramResult cleared = RunAsUser({"-k", disk});
    if (partition) {
      EXPECT_EQ(cleared.status, 0) << cleared.out << cleared.err;
    }
  } else {
    EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
    EXPECT_EQ(ended.err.find("not unmounted"), std::string::npos) << ended.err;
  }

  // Nothing of the disk is left: the place is as it was, no loop, no run file, no process.
  std::vector<MountSeen> after = MountsAt(point);
  ASSERT_EQ(after.size(), before.size()) << "a mount of the disk stays at " << point;
  for (size_t i = 0; i < after.size(); i++) {
    EXPECT_EQ(after[i].id, before[i].id);
  }
  EXPECT_TRUE(MountsUnder("/run/ostrel").empty()) << "the disk's own mount stays";
  EXPECT_TRUE(MountsAt(copyAt).empty()) << "the copy at the peer stays";
  EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
  EXPECT_EQ(RunFiles(), std::vector<std::string>{});
  for (pid_t child : Children()) {
    EXPECT_TRUE(AwaitExit(child, 60000)) << "a process of the run stays: " << child;
  }
  ProgramResult none = RunAsUser({"-L"});
  EXPECT_EQ(none.out, "No mounted disks.\n") << none.err;
}

/* The processes the run files name as holders of covered folders ("held:<pid>:..."). */
std::vector<pid_t> HoldersNamed() {
  std::vector<pid_t> holders;
  if (!std::filesystem::exists(kRunDirectory)) {
    return holders;
  }
  for (const auto &entry : std::filesystem::directory_iterator(kRunDirectory)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    std::string text = ReadWholeFile(entry.path());
    for (size_t at = text.find("held:"); at != std::string::npos; at = text.find("held:", at + 1)) {
      holders.push_back(static_cast<pid_t>(atol(text.c_str() + at + strlen("held:"))));
    }
  }
  return holders;
}

/* Her partition on a folder of hers on overlayfs (no file handles there), with a user and mount
 * namespace of hers made before the mount, where that folder is no mount point: there she renames
 * it away and makes a new folder in its place, on which root then mounts a file system of his.
 * The holder of her folder is root's: she can neither stop nor end it. Her -k unmounts her
 * partition wherever the rename took it and never root's mount at the name. */
TEST_F(PlaceFixture, RenamesInHerOwnNamespaceNeverTurnTheUnmountOfAHeldFolder) {
  ASSERT_FALSE(imageDir_.empty()) << "the shared disk image could not be made";
  std::string skip;
  std::string point = MakePlace(Place::kOverlayFolder, &skip);
  ASSERT_FALSE(point.empty()) << skip;
  std::string moved = point + "-moved";
  std::string disk = MakeDisk();
  int ask[2];
  int done[2];
  ASSERT_EQ(pipe(ask), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t her = fork();
  if (her == 0) {
    close(ask[1]);
    close(done[0]);
    char ok = setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
                      setresuid(kNobody, kNobody, kNobody) == 0 &&
                      unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
                      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                  ? 1
                  : 0;
    (void)!write(done[1], &ok, 1);
    char byte = 0;
    (void)!read(ask[0], &byte, 1);
    ok = rename(point.c_str(), moved.c_str()) == 0 && mkdir(point.c_str(), 0755) == 0 ? 1 : 0;
    (void)!write(done[1], &ok, 1);
    (void)!read(ask[0], &byte, 1);
    _exit(0);
  }
  close(ask[0]);
  close(done[1]);
  char ok = 0;
  ASSERT_EQ(read(done[0], &ok, 1), 1);
  if (ok != 1) {
    close(ask[1]);
    AwaitExit(her, 5000);
    GTEST_SKIP() << "she cannot make a user and mount namespace here";
  }
  ProgramResult mounted = RunAsUser({disk, point});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::vector<pid_t> holders = HoldersNamed();
  ASSERT_EQ(holders.size(), 1u) << "no holder named for a folder with no handle";
  pid_t tries = fork();
  if (tries == 0) {
    bool refused = setresgid(kNobody, kNobody, kNobody) == 0 &&
                   setresuid(kNobody, kNobody, kNobody) == 0 && kill(holders[0], SIGSTOP) != 0 &&
                   errno == EPERM && kill(holders[0], SIGKILL) != 0 && errno == EPERM;
    _exit(refused ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(tries, &status, 0), tries);
  EXPECT_EQ(status, 0) << "she could signal the holder of her folder";

  ASSERT_EQ(write(ask[1], "r", 1), 1);
  ASSERT_EQ(read(done[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1) << "she could not rename her folder in her namespace";
  EXPECT_EQ(ReadWholeFile(moved + "/a.txt"), "a\n") << "her partition did not go with the rename";
  ASSERT_TRUE(PlaceMount({"-t", "tmpfs", "-o", "size=64k", "rootsOwn"}, point));

  ProgramResult closed = RunAsUser({"-k", disk});
  std::vector<MountSeen> at = MountsAt(point);
  ASSERT_EQ(at.size(), 1u) << closed.out << closed.err;
  EXPECT_EQ(at[0].source, "rootsOwn") << "root's mount at the name was taken: " << closed.err;
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  EXPECT_TRUE(MountsAt(moved).empty()) << "her partition stays: " << closed.err;
  ASSERT_EQ(write(ask[1], "e", 1), 1);
  close(ask[1]);
  close(done[0]);
  EXPECT_TRUE(AwaitExit(her, 60000));
  for (pid_t child : Children()) {
    EXPECT_TRUE(AwaitExit(child, 60000)) << "a process of the run stays: " << child;
  }
  if (!MountsAt(moved).empty()) {
    RunAsUser({"-d", moved});
    Run({"-x"});
  }
}

/* Her partition mount on the root of a tmpfs of hers (a folder held by a process of root's for
 * its unmount), made from a shell whose working folder lies in another partition of hers: the
 * holder keeps the folder it holds and nothing of the run's, so that other partition is not
 * busy and unmounts at once. */
TEST_F(PlaceFixture, AHolderKeepsNoOtherMountOfHersBusy) {
  ASSERT_FALSE(imageDir_.empty()) << "the shared disk image could not be made";
  std::string skip;
  std::string point = MakePlace(Place::kTmpfsRoot, &skip);
  ASSERT_FALSE(point.empty()) << skip;
  std::string first = MakeDisk();
  std::string second = MakeDisk("user2");
  std::string working = MakeDirectory("working", true);
  ProgramResult mountedFirst = RunAsUser({first, working});
  ASSERT_EQ(mountedFirst.status, 0) << mountedFirst.out << mountedFirst.err;

  // Her shell stands in her first partition while she mounts the second.
  ProgramResult mountedSecond = RunProgram(setUidProgram_, {second, point}, Environment(true),
                                           {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups", "/usr/bin/env", "-C", working});
  ASSERT_EQ(mountedSecond.status, 0) << mountedSecond.out << mountedSecond.err;
  ASSERT_EQ(HoldersNamed().size(), 1u) << "no holder named for the root of a mount";

  ProgramResult unmountedFirst = RunAsUser({"-d", working});
  EXPECT_EQ(unmountedFirst.status, 0) << unmountedFirst.out << unmountedFirst.err;
  EXPECT_TRUE(MountsAt(working).empty()) << "her first partition stays mounted";
  ProgramResult unmountedSecond = RunAsUser({"-d", point});
  EXPECT_EQ(unmountedSecond.status, 0) << unmountedSecond.out << unmountedSecond.err;
  if (!MountsAt(working).empty()) {
    EXPECT_EQ(RunAsUser({"-d", working}).status, 0);
  }
  for (pid_t child : Children()) {
    EXPECT_TRUE(AwaitExit(child, 60000)) << "a process of the run stays: " << child;
  }
}

/* The holder of her tmpfs root ended while her partition stands on it (root's kill, the kernel's
 * out-of-memory killer): nothing reaches the folder it covers any more. Her -d and root's -x say
 * so, not that an earlier version made the mount, and leave it; once root has unmounted it by
 * hand, her -k takes the rest. */
TEST_F(PlaceFixture, AnEndedHolderIsNamedAsTheCause) {
  ASSERT_FALSE(imageDir_.empty()) << "the shared disk image could not be made";
  std::string skip;
  std::string point = MakePlace(Place::kTmpfsRoot, &skip);
  ASSERT_FALSE(point.empty()) << skip;
  std::string disk = MakeDisk();
  ProgramResult mounted = RunAsUser({disk, point});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::vector<pid_t> holders = HoldersNamed();
  ASSERT_EQ(holders.size(), 1u) << "no holder named for the root of a mount";
  ASSERT_EQ(kill(holders[0], SIGKILL), 0);
  EXPECT_TRUE(AwaitExit(holders[0], 60000));

  const std::string ended =
      "'" + point + "' was held for its unmount by a process that has ended: it is not unmounted";
  ProgramResult hers = RunAsUser({"-d", point});
  EXPECT_NE(hers.status, 0) << hers.out << hers.err;
  EXPECT_NE(hers.err.find(ended), std::string::npos) << hers.err;
  EXPECT_EQ(hers.err.find("earlier version"), std::string::npos) << hers.err;
  ProgramResult roots = Run({"-x"});
  EXPECT_NE(roots.err.find(ended), std::string::npos) << roots.err;
  EXPECT_EQ(MountsAt(point).size(), 2u) << "her partition went without its way back";

  ASSERT_EQ(umount2(point.c_str(), 0), 0) << strerror(errno);
  ProgramResult closed = RunAsUser({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  for (pid_t child : Children()) {
    EXPECT_TRUE(AwaitExit(child, 60000)) << "a process of the run stays: " << child;
  }
}

/* Runs started at once on one place: eight of hers, each with a disk of its own, all waiting on
 * one pipe and let go together: all partition mounts, or flat mounts (-f) and partition mounts
 * in turn. With late daemons, half the runs (of each kind) have a daemon that answers its start
 * and then nothing more until the test continues it once every run has ended, as a loaded
 * machine's daemon answers after the run's wait has given up: whatever each run says, what it
 * leaves agrees with it, then and once the late daemons go on. */
struct RaceCase {
  Place place;
  Ending ending;  // how the one mount that stands afterwards is taken down; a flat ending: the
                  // runs are flat and partition mounts in turn
  bool lateDaemons = false;
};

/* Whether run i of a race has a late daemon. */
bool RunIsLate(const RaceCase &c, int i) {
  return c.lateDaemons && i % 4 < 2;
}

class RacingRuns : public PlaceFixture, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(RacingRuns, LeaveOneMountAtMostAndEveryFailedRunNothing) {
  constexpr int kRuns = 8;
  const RaceCase &c = GetParam();
  ASSERT_FALSE(imageDir_.empty()) << "the shared disk image could not be made";
  std::string skip;
  std::string point = MakePlace(c.place, &skip);
  if (!skip.empty()) {
    GTEST_SKIP() << skip;
  }
  ASSERT_FALSE(point.empty());
  bool partition = IsPartition(c.ending);
  std::vector<std::string> disks;
  for (int i = 0; i < kRuns; i++) {
    disks.push_back(MakeDisk("user" + std::to_string(i)));
  }
  std::vector<MountSeen> before = MountsAt(point);

  // Late daemons are armed by a file of root's that the runs' variable names: the variable
  // alone arms nothing.
  std::string lateToken = "late-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
  std::string hooks = "/run/ostrel-test-hooks";
  if (c.lateDaemons) {
    mkdir(hooks.c_str(), 0755);
    WriteWholeFile(hooks + "/" + lateToken, "after-status");
  }
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  std::vector<pid_t> runners;
  for (int i = 0; i < kRuns; i++) {
    pid_t runner = fork();
    if (runner == 0) {
      close(gate[1]);
      char byte;
      (void)!read(gate[0], &byte, 1);
      std::vector<std::string> environment = Environment(true);
      if (RunIsLate(c, i)) {
        environment.push_back("RIREVUVUR_TEST_DAEMON_STOPS=" + lateToken);
      }
      std::vector<std::string> arguments = {disks[i], point};
      if (!partition && i % 2 == 0) {
        arguments.insert(arguments.begin(), "-f");
      }
      ProgramResult result =
          RunProgram(setUidProgram_, arguments, environment,
                     {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
      std::string said = std::to_string(result.status) + "\n" + result.out + result.err;
      WriteWholeFile(dir_ + "/race" + std::to_string(i), said);
      _exit(0);
    }
    ASSERT_GT(runner, 0);
    runners.push_back(runner);
  }
  close(gate[0]);
  close(gate[1]);  // every run goes at once
  for (pid_t runner : runners) {
    int status = 0;
    while (waitpid(runner, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::vector<int> succeeded;
  std::string sayings;  // what every run said, shown with a failure
  for (int i = 0; i < kRuns; i++) {
    std::string said = ReadWholeFile(dir_ + "/race" + std::to_string(i));
    sayings += "\nrun " + std::to_string(i) + ": " + said;
    if (atoi(said.c_str()) == 0 && !said.empty()) {
      succeeded.push_back(i);
    } else {
      // A run that failed says why and leaves nothing of its disk.
      EXPECT_NE(said.find('\n'), said.size() - 1) << "run " << i << " failed, saying nothing";
      EXPECT_EQ(LoopsOfDisk(disks[i]), std::vector<std::string>{}) << said;
    }
  }
  std::vector<MountSeen> after = MountsAt(point);
  if (c.lateDaemons) {
    // A run whose daemon is late fails; one of the others may have had the place.
    EXPECT_LE(succeeded.size(), 1u) << "runs that said they mounted";
    for (int i : succeeded) {
      EXPECT_FALSE(RunIsLate(c, i)) << "run " << i << " said it mounted with a late daemon";
    }
  } else {
    EXPECT_EQ(succeeded.size(), 1u) << "runs that said they mounted:" << sayings;
  }
  EXPECT_EQ(after.size(), before.size() + succeeded.size())
      << "mounts stacked on " << point << " by " << succeeded.size()
      << " successful runs:" << sayings;
  ProgramResult listed = RunAsUser({"-L"});
  for (int i = 0; i < kRuns; i++) {
    bool ok = std::find(succeeded.begin(), succeeded.end(), i) != succeeded.end();
    EXPECT_EQ(listed.out.find(disks[i]) != std::string::npos, ok)
        << "run " << i << (ok ? " mounted" : " failed") << ": " << listed.out;
  }
  // Each run that failed leaves no process (daemon, holder); the one that mounted keeps its
  // disk's daemon and, on a place without file handles, its folder's holder.
  bool held = c.place != Place::kExt4Folder;
  size_t kept = succeeded.size() * (held ? 2 : 1);
  std::vector<pid_t> living;
  for (int waited = 0; waited < 20000; waited += 50) {
    living.clear();
    for (pid_t child : Children()) {
      if (!AwaitExit(child, 0)) {
        living.push_back(child);
      }
    }
    if (living.size() <= kept) {
      break;
    }
    usleep(50000);
  }
  std::string stay;
  for (pid_t child : living) {
    std::string line = ReadWholeFile("/proc/" + std::to_string(child) + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    stay += "\n" + std::to_string(child) + ": " + line;
  }
  EXPECT_LE(living.size(), kept) << "processes of failed runs stay:" << stay;
  if (c.lateDaemons) {
    // The late daemons go on now, after every run has ended: none of them mounts or keeps
    // anything of a run that said it failed.
    for (pid_t child : Children()) {
      kill(child, SIGCONT);
    }
    for (pid_t child : living) {
      AwaitExit(child, 5000);
    }
    for (int i = 0; i < kRuns; i++) {
      if (std::find(succeeded.begin(), succeeded.end(), i) == succeeded.end()) {
        EXPECT_EQ(LoopsOfDisk(disks[i]), std::vector<std::string>{}) << "run " << i;
      }
    }
    EXPECT_EQ(MountsAt(point).size(), before.size() + succeeded.size())
        << "a late daemon mounted on " << point;
    ProgramResult relisted = RunAsUser({"-L"});
    for (int i = 0; i < kRuns; i++) {
      bool ok = std::find(succeeded.begin(), succeeded.end(), i) != succeeded.end();
      EXPECT_EQ(relisted.out.find(disks[i]) != std::string::npos, ok)
          << "run " << i << (ok ? " mounted" : " failed") << ": " << relisted.out;
    }
  }

  for (int i : succeeded) {
    ProgramResult ended;
    switch (c.ending) {
      case Ending::kPartitionByD:
      case Ending::kFlatByD:
        ended = RunAsUser({"-d", point});
        break;
      case Ending::kPartitionByK:
      case Ending::kFlatByK:
        ended = RunAsUser({"-k", disks[i]});
        break;
      case Ending::kPartitionByX:
      case Ending::kFlatByX:
        ended = Run({"-x"});
        break;
    }
    EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
  }
  // Whatever stands is taken down by her -k and root's -x; nothing of any disk is left.
  for (const std::string &disk : disks) {
    RunAsUser({"-k", disk});
  }
  ProgramResult all = Run({"-x"});
  std::vector<MountSeen> left = MountsAt(point);
  ASSERT_EQ(left.size(), before.size()) << "mounts stay on " << point << ": " << all.err;
  for (size_t i = 0; i < left.size(); i++) {
    EXPECT_EQ(left[i].id, before[i].id);
  }
  EXPECT_TRUE(MountsUnder("/run/ostrel").empty()) << "a disk's own mount stays";
  for (const std::string &disk : disks) {
    EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{}) << disk;
  }
  EXPECT_EQ(RunFiles(), std::vector<std::string>{});
  for (pid_t child : Children()) {
    EXPECT_TRUE(AwaitExit(child, 60000)) << "a process of a run stays: " << child;
  }
  if (c.lateDaemons) {
    unlink((hooks + "/" + lateToken).c_str());
  }
  ProgramResult none = RunAsUser({"-L"});
  EXPECT_EQ(none.out, "No mounted disks.\n") << none.err;
}

INSTANTIATE_TEST_SUITE_P(OnePlace, RacingRuns,
                         ::testing::Values(RaceCase{Place::kTmpfsRoot, Ending::kPartitionByK},
                                           RaceCase{Place::kTmpfsRoot, Ending::kFlatByX},
                                           RaceCase{Place::kOverlayFolder, Ending::kPartitionByX},
                                           RaceCase{Place::kOverlayFolder, Ending::kFlatByD},
                                           RaceCase{Place::kExt4Folder, Ending::kPartitionByD},
                                           RaceCase{Place::kExt4Folder, Ending::kFlatByK},
                                           RaceCase{Place::kOverlayFolder, Ending::kFlatByD, true},
                                           RaceCase{Place::kTmpfsRoot, Ending::kPartitionByK, true},
                                           RaceCase{Place::kExt4Folder, Ending::kFlatByX, true}),
                         [](const ::testing::TestParamInfo<RaceCase> &info) {
                           return std::string(PlaceName(info.param.place)) +
                                  (IsPartition(info.param.ending) ? "_" : "_WithPartitions_") +
                                  EndingName(info.param.ending) +
                                  (info.param.lateDaemons ? "_LateDaemons" : "");
                         });

std::vector<PlaceCase> AllCases() {
  std::vector<PlaceCase> cases;
  for (Place place :
       {Place::kExt4Folder, Place::kXfsFolder, Place::kBtrfsFolder, Place::kTmpfsFolder,
        Place::kOverlayFolder, Place::kTmpfsRoot, Place::kBindRoot, Place::kPeerFolder,
        Place::kBindInside, Place::kUserNamespaceCopy}) {
    for (Ending ending : {Ending::kPartitionByD, Ending::kPartitionByK, Ending::kPartitionByX,
                          Ending::kFlatByD, Ending::kFlatByK, Ending::kFlatByX}) {
      // A bind inside the mount is a partition's matter.
      if (place == Place::kBindInside && !IsPartition(ending)) {
        continue;
      }
      cases.push_back({place, ending});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryPlace, Places, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<PlaceCase> &info) {
                           return std::string(PlaceName(info.param.place)) + "_" +
                                  EndingName(info.param.ending);
                         });

}  // namespace
}  // namespace e2e
