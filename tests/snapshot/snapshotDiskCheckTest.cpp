/*
 * The disk modify safety check over fixture virtual machines written beside the disk: its answer,
 * its warnings, and that it leaves the directory exactly as it found it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fileLock.h"
#include "snapshot.h"
#include "snapshotInt.h"
#include "snapshotTestSupport.h"

namespace {

/* A chain: "base.plax" in snapshot 1, "child.plax" in the current state of "vm.zox". */
void WriteChain(const VmDirectory &dir, const std::string &config = "vm.zox",
                const std::string &database = "vm.quen", const Keys &moreConfig = {}) {
  // The two disks are written independently of each other; they form a chain only because the
  // database lists base.plax under a snapshot while the configuration lists child.plax.
  dir.FlatDisk("base.plax");
  dir.FlatDisk("child.plax");
  dir.WriteKeys(config, With(OneDiskConfig("child.plax"), moreConfig));
  // Snapshot entries are numbered from 0 but named by uid, so snapshot0 carries uid 1, and that
  // uid is what snapshot.current refers to.
  dir.WriteKeys(database, {{"snapshot.lastUID", "1"},
                           {"snapshot.numSnapshots", "1"},
                           {"snapshot.current", "1"},
                           {"snapshot0.uid", "1"},
                           {"snapshot0.filename", "vm-Snapshot1.tavo"},
                           {"snapshot0.numDisks", "1"},
                           {"snapshot0.disk0.fileName", "base.plax"},
                           {"snapshot0.disk0.node", "scsi0:0"}});
}

// Builds a version 7 configuration for disk.plax. A null redo leaves the redo key out altogether,
// which is a different state from an empty value.
Keys LegacyConfig(const char *mode, const char *redo) {
  Keys keys = {{"config.version", "7"},
               {"scsi0.present", "TRUE"},
               {"scsi0:0.present", "TRUE"},
               {"scsi0:0.fileName", "disk.plax"},
               {"scsi0:0.mode", mode}};
  if (redo != nullptr) {
    keys.push_back({"scsi0:0.redo", redo});
  }
  return keys;
}

// One row of the table: setup prepares a directory, the two flags go to IsDiskModifySafe
// unchanged, and the last two fields are what must come back.
struct CheckCase {
  // Becomes part of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char *name;
  /* Writes the directory; returns the name of the disk to check. */
  std::function<std::string(const VmDirectory &)> setup;
  bool baseDiskOnly;
  bool checkSuspended;
  bool safe;
  // Each entry must occur somewhere in the joined log output. Further output does not fail the
  // row, so an empty list by itself demands nothing.
  std::vector<std::string> warnings; /* "%d" stands for the directory */
};

const CheckCase kCases[] = {
    {"DiskAloneInItsDirectory",
     [](const VmDirectory &dir) {
       // No configuration exists beside the disk, so nothing can claim it and the answer is true.
       dir.FlatDisk("disk.plax");
       return std::string("disk.plax");
     },
     false,
     true,
     true,
     {}},
    {"CurrentDiskOfAVmWithoutSnapshots",
     [](const VmDirectory &dir) {
       dir.FlatDisk("disk.plax");
       dir.WriteKeys("vm.zox", OneDiskConfig("disk.plax"));
       return std::string("disk.plax");
     },
     false,
     true,
     true,
     {}},
    {"CurrentDiskOfAChain",
     [](const VmDirectory &dir) {
       WriteChain(dir);
       return std::string("child.plax");
     },
     false,
     true,
     true,
     {}},
    {"ParentInASnapshotChain",
     [](const VmDirectory &dir) {
       // The same directory as the row before, but asking about the parent. The refusal must also
       // name child.plax, the one disk of the chain that may be changed.
       WriteChain(dir);
       return std::string("base.plax");
     },
     false,
     true,
     false,
     {"This disk is read-only in the snapshot chain in '%d/vm.zox'.\n",
      "In this chain you may only modify the following disk(s):\n", "   - %d/child.plax\n"}},
    {"ParentListedAsIndependentDisk",
     [](const VmDirectory &dir) {
       /* The configuration names the disk on an adapter that is switched off, so it is no disk of
        * the current state, but its mode is independent. */
       WriteChain(dir, "vm.zox", "vm.quen",
                  {{"scsi1:0.present", "TRUE"},
                   {"scsi1:0.fileName", "base.plax"},
                   {"scsi1:0.mode", "independent-persistent"}});
       return std::string("base.plax");
     },
     false,
     true,
     true,
     {}},
    {"BaseOnlyRefusesACurrentDiskWithSnapshots",
     [](const VmDirectory &dir) {
       // With baseDiskOnly set, being the current disk is not enough: the snapshot in the database
       // turns the answer to false.
       WriteChain(dir);
       return std::string("child.plax");
     },
     true,
     false,
     false,
     {"This disk is part of a snapshot chain in '%d/vm.zox'.\nThe selected operation can only be "
      "executed on a disk with no snapshots.\n"}},
    {"BaseOnlyAcceptsAnIndependentCurrentDisk",
     [](const VmDirectory &dir) {
       // The independent mode lifts the refusal of the row before, and its upper-case spelling
       // shows that the mode is matched without regard to case.
       WriteChain(dir, "vm.zox", "vm.quen", {{"scsi0:0.mode", "INDEPENDENT-NONPERSISTENT"}});
       return std::string("child.plax");
     },
     true,
     false,
     true,
     {}},
    {"SuspendedVm",
     [](const VmDirectory &dir) {
       dir.FlatDisk("disk.plax");
       dir.WriteKeys("vm.zox",
                     With(OneDiskConfig("disk.plax"), {{"checkpoint.vmState", "vm.lumo"}}));
       return std::string("disk.plax");
     },
     false,
     true,
     false,
     {"The disk %d/disk.plax is attached to a suspended virtual machine.\n"}},
    {"SuspendedVmWithoutTheSuspendCheck",
     [](const VmDirectory &dir) {
       // Same files as the row before; only checkSuspended differs, which shows that the suspended
       // state alone caused the refusal.
       dir.FlatDisk("disk.plax");
       dir.WriteKeys("vm.zox",
                     With(OneDiskConfig("disk.plax"), {{"checkpoint.vmState", "vm.lumo"}}));
       return std::string("disk.plax");
     },
     false,
     false,
     true,
     {}},
    {"LegacyUndoableDiskWithRedoLog",
     [](const VmDirectory &dir) {
       // The redo entry makes the difference here: undoable mode with a redo log counts as a chain
       // whose parent is disk.plax, while the next row drops the entry and gets true.
       dir.FlatDisk("disk.plax");
       dir.WriteKeys("old.cfg", LegacyConfig("undoable", "disk.plax.REDO_a1"));
       return std::string("disk.plax");
     },
     false,
     true,
     false,
     {"This disk is read-only in the snapshot chain in '%d/old.cfg'.\n"}},
    {"LegacyUndoableDiskWithoutRedoLog",
     [](const VmDirectory &dir) {
       dir.FlatDisk("disk.plax");
       dir.WriteKeys("old.cfg", LegacyConfig("undoable", nullptr));
       return std::string("disk.plax");
     },
     false,
     true,
     true,
     {}},
    {"TwoVmsShareTheDisk",
     [](const VmDirectory &dir) {
       // Sharing is reported but does not refuse: the answer stays true although a warning is
       // expected.
       dir.FlatDisk("disk.plax");
       dir.WriteKeys("one.zox", OneDiskConfig("disk.plax"));
       dir.WriteKeys("two.zox", OneDiskConfig("disk.plax"));
       return std::string("disk.plax");
     },
     false,
     true,
     true,
     {"It appears that the disk '%d/disk.plax' may be shared by more than \none VM with "
      "different snapshot information.\n"}},
    {"UpperCaseExtensionIsConsidered",
     [](const VmDirectory &dir) {
       dir.FlatDisk("disk.plax");
       dir.WriteKeys("VM.ZOX",
                     With(OneDiskConfig("disk.plax"), {{"checkpoint.vmState", "vm.lumo"}}));
       return std::string("disk.plax");
     },
     false,
     true,
     false,
     {"is attached to a suspended virtual machine"}},
    {"MixedCaseLegacyConfiguration",
     [](const VmDirectory &dir) {
       // The extension is in mixed case and the redo value is a bare "r", so neither the spelling
       // of the suffix nor the form of the redo name may matter.
       dir.FlatDisk("disk.plax");
       dir.WriteKeys("old.Zoxa", LegacyConfig("undoable", "r"));
       return std::string("disk.plax");
     },
     false,
     true,
     false,
     {"read-only in the snapshot chain"}},
    {"UnparsableConfigurationFailsClosed",
     [](const VmDirectory &dir) {
       // The second line is no key and value pair. A configuration that cannot be read might claim
       // the disk, so the answer must be false.
       dir.FlatDisk("disk.plax");
       dir.Write("broken.zox", "config.version = \"8\"\nnot an entry at all\n");
       return std::string("disk.plax");
     },
     false,
     true,
     false,
     {"Failed to analyze snapshot chain '%d/broken.zox'. \nWill not be able to make an informed "
      "decision based on partial information.\n"}},
    {"ConfigurationThatIsAFifoFailsClosed",
     [](const VmDirectory &dir) {
       dir.FlatDisk("disk.plax");
       // Opening a FIFO for reading normally blocks until a writer appears, and none ever does
       // here, so a check that simply opened the file would hang instead of failing.
       mkfifo((dir / "trap.zox").c_str(), 0600);
       return std::string("disk.plax");
     },
     false,
     true,
     false,
     {"Failed to analyze snapshot chain"}},
    {"VmWhoseDiskIsMissingFailsClosed",
     [](const VmDirectory &dir) {
       // The configuration names gone.plax, not the disk being checked, yet a VM that cannot be
       // fully analyzed still turns the answer to false.
       dir.FlatDisk("disk.plax");
       dir.WriteKeys("vm.zox", OneDiskConfig("gone.plax"));
       return std::string("disk.plax");
     },
     false,
     true,
     false,
     {"Failed to analyze snapshot chain"}},
    {"UnrelatedVmLeavesTheAnswer",
     [](const VmDirectory &dir) {
       dir.FlatDisk("disk.plax");
       dir.FlatDisk("other.plax");
       dir.WriteKeys("vm.zox", OneDiskConfig("other.plax"));
       dir.Write("notes.txt", "not a configuration");
       return std::string("disk.plax");
     },
     false,
     true,
     true,
     {}},
};

// Replaces every "%d" by the directory: with "/tmp/x", "%d/vm.zox" becomes "/tmp/x/vm.zox".
std::string Expand(std::string text, const std::string &directory) {
  for (size_t at = text.find("%d"); at != std::string::npos; at = text.find("%d", at)) {
    text.replace(at, 2, directory);
    // Continues behind the inserted text; otherwise a directory whose own name contains "%d" would
    // be expanded for ever.
    at += directory.size();
  }
  return text;
}

class SnapshotDiskCheck : public ::testing::TestWithParam<CheckCase> {
 protected:
  // Each row gets a new fixture object, so the library is set up afresh for every case.
  DiskLibrary library_;
};

TEST_P(SnapshotDiskCheck, AnswersAndLeavesTheDirectoryAlone) {
  ASSERT_TRUE(library_.initialised());
  const CheckCase &each = GetParam();
  VmDirectory dir;
  std::string disk = dir / each.setup(dir);
  // Taken after setup has written its files, so that only changes made by the check itself show up
  // in the comparison below.
  auto before = dir.Listing();
  bool safe;
  std::vector<std::string> lines;
  {
    // The capture lasts only for this block, so the lines are copied out before it ends.
    LogCapture log;
    /* The first capture of the process is handed the lines logged before it: skip them. */
    size_t mark = log.lines().size();
    safe = IsDiskModifySafe(disk.c_str(), each.baseDiskOnly, each.checkSuspended);
    lines.assign(log.lines().begin() + static_cast<std::ptrdiff_t>(mark), log.lines().end());
  }
  EXPECT_EQ(safe, each.safe);
  // The lines are joined first because an expected text may run over several logged lines.
  std::string all;
  for (const std::string &line : lines) {
    all += line;
  }
  for (const std::string &warning : each.warnings) {
    EXPECT_NE(all.find(Expand(warning, dir.path())), std::string::npos)
        << Expand(warning, dir.path()) << "\nin:\n"
        << all;
  }
  // For a row without warnings the loop above checks nothing, so a failed analysis that still
  // answered true would go unnoticed without this.
  if (each.safe && each.warnings.empty()) {
    EXPECT_EQ(all.find("Failed to analyze"), std::string::npos) << all;
  }
  EXPECT_EQ(dir.Listing(), before) << "the check changed the directory";
  // Snapshot_CheckDiskModifySafe takes only the path, and it must agree with the two-flag form
  // when baseDiskOnly is false and checkSuspended is true, so other rows are left out.
  if (!each.baseDiskOnly && each.checkSuspended) {
    EXPECT_EQ(Snapshot_CheckDiskModifySafe(disk.c_str()), each.safe);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SnapshotDiskCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(SnapshotDiskCheckLocks, DatabaseLockedByAnotherHolderFailsClosed) {
  DiskLibrary library;
  ASSERT_TRUE(library.initialised());
  VmDirectory dir;
  WriteChain(dir);
  std::string disk = dir / "child.plax";
  // Establishes that the chain passes while unlocked, so that the refusal below can only come from
  // the lock.
  ASSERT_TRUE(Snapshot_CheckDiskModifySafe(disk.c_str()));
  int error = 0;
  FileLockToken *lock = FileLock_Lock((dir / "vm.quen").c_str(), false, 0, &error, nullptr);
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(Snapshot_CheckDiskModifySafe(disk.c_str()));
  FileLock_Unlock(lock, &error, nullptr);
  // The refusal must end with the lock; a lasting effect of the failed attempt would show here.
  EXPECT_TRUE(Snapshot_CheckDiskModifySafe(disk.c_str()));
}

TEST(SnapshotDiskCheckAccess, UnreadableDirectoryFailsClosed) {
  VmDirectory dir;
  std::string disk = dir.FlatDisk("disk.plax");
  ASSERT_TRUE(Snapshot_CheckDiskModifySafe(disk.c_str()));
  /* Anyone may pass through the directory and read the disk; nobody but root may list it. */
  ASSERT_EQ(chmod(dir.path().c_str(), 0311), 0);
  // The child below runs as a different user, so the disk must be readable by others.
  ASSERT_EQ(chmod(disk.c_str(), 0644), 0);
  // Starts at the failing value, so the final expectation holds only if a check really answered
  // false.
  bool safe = true;
  // Root is not bound by permission bits, so for root the check has to run in a child process that
  // has given up its privileges.
  if (geteuid() != 0) {
    safe = Snapshot_CheckDiskModifySafe(disk.c_str());
  } else {
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      const uid_t nobody = 65534;
      // The group ids go first: once the user id is dropped, the process may no longer change
      // them.
      if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) {
        _exit(3);
      }
      struct stat status {};
      // Proves that the disk is still reachable by path, so a false answer comes from the
      // directory that cannot be listed.
      if (stat(disk.c_str(), &status) != 0) {
        _exit(4);
      }
      // Exit status 1 means the check answered true and 0 that it answered false; 3 and 4 are kept
      // for a failed preparation. _exit keeps the child from running the parent's exit handlers.
      _exit(Snapshot_CheckDiskModifySafe(disk.c_str()) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Lets only the two real answers through; a preparation failure must not pass for a refusal.
    ASSERT_LT(WEXITSTATUS(status), 2) << "the child could not drop to another user";
    safe = WEXITSTATUS(status) == 1;
  }
  // Full access returns before the expectation, while dir is still in scope.
  chmod(dir.path().c_str(), 0700);
  EXPECT_FALSE(safe);
}

TEST(SnapshotDiskCheckAccess, PathsThatCannotBeCheckedAreNotSafe) {
  EXPECT_FALSE(Snapshot_CheckDiskModifySafe(nullptr));
  EXPECT_FALSE(Snapshot_CheckDiskModifySafe("/nonexistent-directory/disk.plax"));
}

}  // namespace
