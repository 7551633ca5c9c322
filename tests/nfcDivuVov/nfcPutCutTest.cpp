/*
 * A disk put whose session ends at its time limit while one of its steps waits without using the
 * CPU (a folder on storage that stalls, a permission check waiting on a slow service): whichever
 * step waits, once the thread left behind returns the put's name holds the old disk whole or the
 * new one whole (a put over a disk), or no disk or the new one whole (a new disk); nothing of the
 * put is left under another name, and the log tells what was finished or taken back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "diskLibTestSupport.h"
#include "flatImage.h"
#include "hexText.h"
#include "logCollector.h"
#include "nfcDiskTestSupport.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcPutCut.h"
#include "nfcServerRoads.h"
#include "sparseDiskTestSupport.h"

namespace {

/* The name of the first file an ended put's entry in the journal folder says it made (a "made"
 * line: its identity, then the name in hexadecimal); empty where no entry says so. */
std::string FirstMadeName(const std::string &journal) {
  std::string made;
  for (const std::string &name : PutCutNames(journal)) {
    std::ifstream lines(journal + "/" + name);
    for (std::string line; made.empty() && std::getline(lines, line);) {
      std::istringstream words(line);
      std::string tag, dev, ino, gen, hex;
      if ((words >> tag >> dev >> ino >> gen >> hex) && tag == "made") {
        for (size_t at = 0; at + 1 < hex.size(); at += 2) {
          made += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
        }
      }
    }
  }
  return made;
}

/* Makes every ended put's entry in the journal folder name another process as its put's: its
 * first line's pid, pid namespace (kept where ns is empty) and start time. */
void NameEntriesProcess(const std::string &journal, const std::string &pid, const std::string &ns,
                        const std::string &start) {
  for (const std::string &name : PutCutNames(journal)) {
    std::ifstream in(journal + "/" + name);
    std::string text, line;
    for (bool head = true; std::getline(in, line); head = false) {
      if (head) {
        std::istringstream words(line);
        std::string tag, a, b;
        words >> tag >> a >> b;
        line = tag + " " + pid + " " + (ns.empty() ? b : ns) + " " + start;
      }
      text += line + "\n";
    }
    std::ofstream(journal + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }
}

class NfcPutCutTest : public NfcPutCutFixture,
                      public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(NfcPutCutTest, ASessionEndingAtAnyStepOfAPutLeavesAWholeDiskOrNoneAtItsName) {
  EveryPlacement({std::get<1>(GetParam()) ? "the permission check waits" : "a step on a name waits",
                  std::get<1>(GetParam())},
                 {std::get<0>(GetParam()) ? "over a disk" : "a new disk", std::get<0>(GetParam())});
}

/* A put over a disk whose caller refuses one file of the folder: once the session ended, the
 * owner of the folder points the old disk's descriptor (wherever it lies by then, its own file)
 * at that file. What the thread left behind finishes or takes back are the files judged and made,
 * never a file the caller refused. */
class NfcPutCutGuardedTest : public NfcPutCutTest {};

TEST_F(NfcPutCutGuardedTest, AFileTheCallerRefusesIsNeverRemovedAfterTheSessionEnds) {
  const Seam seam = {"the permission check waits", true};
  const Kind kind = {"over a disk", true};
  gWaiting.guard = true;
  std::filesystem::remove_all(sub_);
  std::filesystem::create_directory(sub_);
  MakeFlatDisk(sub_ + "/new.plax", 8, 3);
  EXPECT_FALSE(RunPut(seam, kind, 0));
  int steps = gWaiting.steps.load();
  ASSERT_GT(steps, 0);
  const std::string guarded = sub_ + "/guarded.bin";
  onCut_ = [&] {
    for (const auto &entry : std::filesystem::directory_iterator(sub_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      std::string descriptor = text.str();
      size_t flat = descriptor.find("FLAT \"");
      if (descriptor.rfind("# Disk DescriptorFile", 0) != 0 || flat == std::string::npos) {
        continue;
      }
      size_t from = flat + 6;
      descriptor.replace(from, descriptor.find('"', from) - from, "guarded.bin");
      std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << descriptor;
    }
  };
  int cuts = 0;
  for (int waitAt = 1; waitAt <= steps; waitAt++) {
    SCOPED_TRACE("the wait at step " + std::to_string(waitAt) + " of " + std::to_string(steps));
    std::filesystem::remove_all(sub_);
    std::filesystem::create_directory(sub_);
    MakeFlatDisk(sub_ + "/new.plax", 8, 3);
    std::vector<uint8_t> kept = MakeFlatImage(guarded, 8, 5);
    cuts += RunPut(seam, kind, waitAt) ? 1 : 0;
    EXPECT_TRUE(std::filesystem::exists(guarded) && ReadFileRange(guarded, 0, 8 * 512) == kept)
        << "the refused file was removed or changed";
  }
  EXPECT_GT(cuts, 0) << "no wait ended the session: nothing was tried";
}

/* A put over an old disk that is a child of another: the caller lets the put change the child's
 * files and only read its parent's. Once the session ended, the owner of the folder rewrites her
 * child's descriptor (her own file, wherever it lies by then) to name the parent's extent as the
 * child's own. What the thread left behind finishes or takes back never changes a file the
 * caller let it only read: the parent stays whole at its names, and the name holds the old child
 * whole or the new disk whole. The parent lies beside the child, or in a folder of base disks
 * apart. */
class NfcPutCutReadOnlyParentTest : public NfcPutCutFixture,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(NfcPutCutReadOnlyParentTest, AParentTheCallerLetsThePutOnlyReadIsNeverChangedAfterTheCut) {
  const Seam seam = {"the permission check waits", true};
  const Kind kind = {"over a disk", true};
  constexpr uint64_t kOldSectors = 256;
  const bool apart = GetParam(); /* the parent in a folder of base disks of its own */
  const std::string bases = apart ? root_ + "/bases" : sub_;
  const std::string parent = bases + "/base.plax";
  const std::string parentExtent = FlatDiskExtentPath(parent);
  const std::string child = sub_ + "/new.plax";
  const std::string childExtent = SparseTestSplitExtentName(child, 0);
  // Her child's descriptor, held open: she rewrites that very file, wherever it lies by then.
  int herDescriptor = -1;
  std::vector<uint8_t> parentBytes;
  std::string parentText;
  std::vector<uint8_t> childBytes;
  // The child and its parent as they stand before each put; the parent's files, byte for byte.
  auto make = [&] {
    EmptyFolder();
    if (apart) {
      std::filesystem::remove_all(bases);
      std::filesystem::create_directory(bases);
    }
    parentBytes = MakeFlatDisk(parent, kOldSectors, 4);
    ASSERT_FALSE(parentBytes.empty());
    parentText = FileBytes(parent);
    SparseTestDisk disk;
    disk.layout = SparseTestLayout::kSplit;
    disk.capacity = kOldSectors;
    disk.parentPath = apart ? "../bases/base.plax" : "base.plax";
    disk.parentContentID = 0xfffffffe;
    ASSERT_EQ(CreateSparseTestDisk(child, disk), "");
    childBytes = ReadFileRange(childExtent, 0, 1 << 20);
    close(herDescriptor);
    herDescriptor = open(child.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(herDescriptor, 0);
  };
  onCut_ = nullptr;
  ASSERT_NO_FATAL_FAILURE(make());
  std::vector<std::string> oldNames = PutCutNames(sub_);
  EXPECT_FALSE(RunPut(seam, kind, 0));
  int steps = gWaiting.steps.load();
  ASSERT_GT(steps, 0);
  ASSERT_TRUE(NfcWholeDiskContent(child) == sent_) << "the put over the child was not done";
  std::vector<std::string> newNames = PutCutNames(sub_);
  // Her child's descriptor, rewritten in place, names the parent's extent as its own.
  onCut_ = [&] {
    std::string text = FileBytes("/proc/self/fd/" + std::to_string(herDescriptor));
    size_t line = text.find("RW " + std::to_string(kOldSectors) + " SPARSE \"");
    ASSERT_NE(line, std::string::npos) << text;
    text.replace(line, text.find('\n', line) - line,
                 "RW " + std::to_string(kOldSectors) + " FLAT \"" + parentExtent + "\" 0");
    ASSERT_EQ(ftruncate(herDescriptor, 0), 0);
    ASSERT_EQ(pwrite(herDescriptor, text.data(), text.size(), 0),
              static_cast<ssize_t>(text.size()));
  };
  int cuts = 0;
  for (int waitAt = 1; waitAt <= steps; waitAt++) {
    SCOPED_TRACE("the wait at question " + std::to_string(waitAt) + " of " + std::to_string(steps));
    ASSERT_NO_FATAL_FAILURE(make());
    LogCollector log;
    cuts += RunPut(seam, kind, waitAt) ? 1 : 0;
    EXPECT_TRUE(std::filesystem::exists(parentExtent) &&
                ReadFileRange(parentExtent, 0, kOldSectors * 512) == parentBytes)
        << "the parent's extent was moved, removed or changed\n"
        << log.All();
    EXPECT_TRUE(std::filesystem::exists(parent) && FileBytes(parent) == parentText)
        << "the parent's descriptor was moved, removed or changed";
    bool isNew = NfcWholeDiskContent(child) == sent_ && PutCutNames(sub_) == newNames;
    bool isOld =
        PutCutNames(sub_) == oldNames && ReadFileRange(childExtent, 0, 1 << 20) == childBytes;
    EXPECT_TRUE(isNew || isOld) << "neither disk is whole at the name with its names alone: "
                                << ::testing::PrintToString(PutCutNames(sub_)) << "\n"
                                << log.All();
  }
  EXPECT_GT(cuts, 0) << "no wait ended the session: nothing was tried";
  onCut_ = nullptr;
  close(herDescriptor);
}

/* The parent beside the child, or in a folder of base disks apart. */
INSTANTIATE_TEST_SUITE_P(Parents, NfcPutCutReadOnlyParentTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "InAFolderOfBaseDisks"
                                                         : "BesideTheChild");
                         });

/* Over a disk or a new one; the caller's permission check waits, or a step on a name. */
INSTANTIATE_TEST_SUITE_P(KindsAndSeams, NfcPutCutTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>> &info) {
                           return std::string(std::get<0>(info.param) ? "OverADisk" : "ANewDisk") +
                                  (std::get<1>(info.param) ? "PermissionWaits" : "NamedStepWaits");
                         });

class NfcPutKilledTest : public NfcPutKilledFixture,
                         public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

using KilledParam = std::tuple<bool, bool>;

/* A kind and layout's rows dealt out to five shards in turn (the shard's number and every fifth
 * after it), so that a loaded machine runs them side by side. */
class NfcPutKilledShard : public NfcPutKilledFixture,
                          public ::testing::WithParamInterface<std::tuple<bool, bool, int>> {};

constexpr int kKilledShards = 5;

TEST_P(NfcPutKilledShard, NoEndOfTheServerLeavesAnUnfinishedDiskOrItsLeftovers) {
  bool over = std::get<0>(GetParam());
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | (std::get<1>(GetParam()) ? 0x40u : 0u);
  const size_t shard = static_cast<size_t>(std::get<2>(GetParam()));
  // A control run counts the steps and blocks and shows the names of the disk put.
  Fresh(over);
  std::vector<std::string> oldNames = PutCutNames(sub_);
  ASSERT_FALSE(RunKilledPut(over, 0, 0));
  int steps = gKill->steps.load();
  int blocks = gKill->blocks.load();
  ASSERT_GT(steps, 0);
  ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
  std::vector<std::string> newNames = PutCutNames(sub_);
  struct Row {
    int stepAt;
    int blockAt;
    bool returns;
  };
  // Up to its swap-in, every step up to 60 of them, else as many spread evenly; a put over's
  // swap-in (from where the old disk begins to step aside to the end) the same, killed there,
  // and up to 20 of its steps spread evenly with the caller returning while the thread left
  // behind waits there (each its last step among them).
  int swapIn = over ? gKill->stepsBeforeSwapIn.load() : steps;
  ASSERT_GT(swapIn, 0);
  int stride = (swapIn + 59) / 60;
  std::vector<Row> rows;
  for (int at = 1; at <= swapIn; at += stride) {
    rows.push_back({at, 0, false});
  }
  if (rows.back().stepAt != swapIn) {
    rows.push_back({swapIn, 0, false});
  }
  auto spread = [&](int first, int last, int most, bool returns) {
    int every = (last - first + most) / most;
    for (int at = first; at <= last; at += every) {
      rows.push_back({at, 0, returns});
    }
    if (rows.back().stepAt != last) {
      rows.push_back({last, 0, returns});
    }
  };
  if (swapIn < steps) {
    spread(swapIn + 1, steps, 60, false);
    spread(swapIn + 1, steps, 20, true);
  }
  for (int at = 1; at <= blocks; at++) {
    rows.push_back({0, at, false});
  }
  int killed = 0;
  for (size_t at = shard; at < rows.size(); at += kKilledShards) {
    const Row &row = rows[at];
    SCOPED_TRACE(row.stepAt != 0
                     ? std::string(row.returns ? "the caller returned while waiting" : "killed") +
                           " at step " + std::to_string(row.stepAt) + " of " +
                           std::to_string(steps) + (row.stepAt > swapIn ? " (in the swap-in)" : "")
                     : "killed at data block " + std::to_string(row.blockAt) + " of " +
                           std::to_string(blocks));
    Fresh(over);
    if (!RunKilledPut(over, row.stepAt, row.blockAt, row.returns)) {
      continue;
    }
    killed++;
    ExpectFinishedByTheNextPut(over, newNames);
  }
  EXPECT_GT(killed, 0) << "no row killed the server: nothing was tried";
  RecordProperty("killed", killed);
}

/* A put killed once its disk was given its name (at that step, before its entry noted it, at each
 * step after, and as its entry was about to go): the disk is its owner's from then on. She renames
 * it to a name of the same stem, as the disk library renames a disk (its files first, its
 * descriptor written anew), and neither a server's start (its sweep), nor the next put of the old
 * name, nor a put over the new one takes any of its files for the ended put's: it stays whole. */
TEST_P(NfcPutKilledTest, ADiskItsOwnerRenamedAfterTheKilledPutGaveItItsNameStaysWhole) {
  bool over = std::get<0>(GetParam());
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | (std::get<1>(GetParam()) ? 0x40u : 0u);
  std::vector<HandOverRow> rows = RowsAfterTheHandOver(over);
  ASSERT_FALSE(HasFailure());
  const std::string renamed = sub_ + "/new2.plax";
  int tried = 0;
  for (const HandOverRow &row : rows) {
    SCOPED_TRACE(row.stepAt != 0
                     ? "killed at step " + std::to_string(row.stepAt)
                     : "killed at the hand-over's step " + std::to_string(row.handOverAt));
    Fresh(over);
    handOverAt_ = row.handOverAt;
    bool killed = RunKilledPut(over, row.stepAt, 0);
    handOverAt_ = 0;
    if (!killed) {
      continue;
    }
    ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/" + putName_) == sent_)
        << "the disk put is not whole at its name";
    bool entryLeft = false;
    for (const std::string &name : PutCutNames(journal_)) {
      entryLeft = entryLeft || name.find(".put") != std::string::npos;
    }
    if (!entryLeft) {
      continue;  // nothing of the put is left to finish: not a row
    }
    tried++;
    ASSERT_TRUE(RenameAsItsOwner("new2.plax"));
    ASSERT_TRUE(NfcWholeDiskContent(renamed) == sent_);
    LogCollector log;
    SweepAsAServerStarts();
    EXPECT_TRUE(NfcWholeDiskContent(renamed) == sent_)
        << "the sweep took a file of the renamed disk\n"
        << log.All();
    EXPECT_EQ(PutAgain(false), PUTFILE_DONE) << log.All();
    EXPECT_TRUE(NfcWholeDiskContent(renamed) == sent_)
        << "the next put of the old name took a file of the renamed disk\n"
        << log.All();
    EXPECT_EQ(PutServed(true, NoDeletesNorRenames, "new2.plax"), PUTFILE_DONE) << log.All();
    EXPECT_TRUE(NfcWholeDiskContent(renamed) == sent_) << log.All();
    ExpectUsersFilesUntouched();
    ExpectOthersUntouched();
  }
  EXPECT_GT(tried, 0) << "no kill after the hand-over left the put's entry: nothing was tried";
  RecordProperty("tried", tried);
}

/* The killed put's rows of steps on files of its own (NfcPutKilledFixture::fileStepAt_), of the
 * kinds asked ("km": a file's name journalled before it is made, the file made before its line;
 * "fnebdru": each step of the disk library's locks in the put's folder, FileStepKind), each killed
 * there: the sweep (as at a server's start) then leaves a whole disk at the name, or none, and
 * nothing of the put at a temporary name, lock folders included; and the next put of the name,
 * where the killed one left anything, is done. With peers, a peer's file laid beside each row's
 * put instead at a name the put is about to make (as the put's check is asked of a temporary name
 * whose random part it has shown, or once a name is journalled before its file is made), the put
 * then killed there or going on: it is never touched. */
class NfcPutKilledAtOwnFilesTest : public NfcPutKilledTest {
 protected:
  void Rows(const std::string &asked, bool peers) {
    bool over = std::get<0>(GetParam());
    createFlags_ = NFC_DISK_CREATE_MONOLITHIC | (std::get<1>(GetParam()) ? 0x40u : 0u);
    Fresh(over);
    std::vector<std::string> oldNames = PutCutNames(sub_);
    gKill->layKind = 'j';
    ASSERT_FALSE(RunKilledPut(over, 0, 0));
    gKill->layKind = 0;
    int judged = gKill->layChances.load();
    int steps = std::min(gKill->fileSteps.load(), 255);
    std::string kinds(gKill->fileStepKinds + 1, static_cast<size_t>(steps));
    ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/" + putName_) == sent_);
    std::vector<std::string> newNames = PutCutNames(sub_);
    ASSERT_NE(kinds.find_first_of(asked), std::string::npos) << "no such step: " << kinds;
    int left = 0; /* rows whose put left something at a temporary name */
    for (int at = 1; at <= steps; at++) {
      if (asked.find(kinds[static_cast<size_t>(at - 1)]) == std::string::npos) {
        continue;
      }
      SCOPED_TRACE("killed at step " + std::to_string(at) + " on its own files (" +
                   kinds.substr(static_cast<size_t>(at - 1), 1) + " of " + kinds + ")");
      Fresh(over);
      fileStepAt_ = at;
      bool ended = RunKilledPut(over, 0, 0);
      fileStepAt_ = 0;
      if (!ended) {
        ADD_FAILURE() << "the server was not killed there";
        continue;
      }
      std::vector<std::string> names = PutCutNames(sub_);
      bool leftSome = names != oldNames && names != newNames;
      left += leftSome ? 1 : 0;
      LogCollector log;
      NfcSweepEndedPuts();
      ExpectSwept(over, oldNames, newNames, log.All());
      if (leftSome) {
        ExpectFinishedByTheNextPut(over, newNames);
      }
    }
    EXPECT_GT(left, 0) << "no killed put left anything: nothing was swept";
    if (!peers) {
      return;
    }
    // A peer's file at a name the put is about to make, of each chance: the put killed at once, or
    // going on (its create refused there); then the sweep.
    struct Chance {
      char kind;
      int at;
      bool kill;
    };
    std::vector<Chance> chances;
    for (int at = 1; at <= judged; at++) {
      chances.push_back({'j', at, true});
      chances.push_back({'j', at, false});
    }
    int making = static_cast<int>(std::count(kinds.begin(), kinds.end(), 'k'));
    for (int at = 1; at <= making; at++) {
      chances.push_back({'k', at, true});
      chances.push_back({'k', at, false});
    }
    int laid = 0;
    for (const Chance &chance : chances) {
      SCOPED_TRACE(
          std::string("a peer's file laid ") +
          (chance.kind == 'j' ? "as the check is asked of name " : "once journalled, name ") +
          std::to_string(chance.at) + (chance.kill ? ", the server killed" : ""));
      Fresh(over);
      gKill->layKind = chance.kind;
      gKill->layAt = chance.at;
      gKill->killAfterLaying = chance.kill;
      RunKilledPut(over, 0, 0);
      gKill->layKind = 0;
      gKill->layAt = 0;
      std::string peers = gKill->laid;
      if (peers.empty()) {
        continue;  // that name was not asked of this time
      }
      if (!chance.kill && peers.back() == '~') {
        // The scratch name of a rewrite of the put's descriptor, which every rewrite takes anew
        // (what stands there removed first): not a name a peer's file keeps while the put goes on.
        std::filesystem::remove(sub_ + "/" + peers);
        continue;
      }
      laid++;
      LogCollector log;
      NfcSweepEndedPuts();
      EXPECT_EQ(FileBytes(sub_ + "/" + peers), kPeersBytes) << peers << "\n" << log.All();
      std::filesystem::remove(sub_ + "/" + peers);
      ExpectSwept(over, oldNames, newNames, log.All());
    }
    EXPECT_GT(laid, 0) << "no peer's file was laid: nothing was tried";
  }
};

TEST_P(NfcPutKilledAtOwnFilesTest, APutKilledAsItMakesAFileLeavesNothingOnceSwept) {
  Rows("km", true);
}

TEST_P(NfcPutKilledAtOwnFilesTest, APutKilledAtEachStepOfItsLocksLeavesNothingOnceSwept) {
  Rows("fnebdru", false);
}

/* A lock member's record as the disk library writes it: the machine, the execution, its number
 * and kind, the start time and the location's checksum, padded to 512 bytes. */
std::string LockRecord(const std::string &machine, const std::string &execution) {
  int pid = 0;
  uint64_t start = 0;
  FileLock_ParseExecutionID(execution.c_str(), &pid, &start);
  std::string record = machine + " " + execution + " 1 X " + std::to_string(start) + " lc=1";
  record.resize(512, '\0');
  return record;
}

/* A put killed once its disk was given its name leaves the disk library's lock folder of its
 * temporary descriptor (gone by then) where the server was killed holding its member, or taking
 * it: a server's start (its sweep) removes it with what else the put left, as the library's own
 * cleaning of stale locks would (a member of a process of this host that has ended, or one it
 * discards as unreadable; an entry folder and file of a lock being taken as its taker ended), and
 * the disk's own lock folder and every other name stay. One that a holder may still hold (a
 * process of this host that runs, or another host), or that holds anything else, stays. */
TEST_F(NfcPutKilledTest, TheLockFolderOfAnEndedPutsTemporaryDescriptorGoesWithIt) {
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | 0x40u;
  // The execution of a process of this host that has ended, and this one's, which runs.
  int hold[2] = {-1, -1};
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = fork();
  if (child == 0) {
    char byte;
    _exit(read(hold[0], &byte, 1) == 1 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  char *execution = FileLock_GetExecutionID(child);
  std::string ended = execution != nullptr ? execution : "";
  free(execution);
  EXPECT_EQ(write(hold[1], "x", 1), 1);
  EXPECT_EQ(waitpid(child, nullptr, 0), child);
  close(hold[0]);
  close(hold[1]);
  ASSERT_FALSE(ended.empty());
  execution = FileLock_GetExecutionID(getpid());
  std::string living = execution != nullptr ? execution : "";
  free(execution);
  ASSERT_FALSE(living.empty());
  const std::string machine = FileLockGetMachineID();
  const std::string another =
      machine == "0123456789abcdef" ? "fedcba9876543210" : "0123456789abcdef";
  struct Row {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files; /* name, bytes ("/": a folder) */
    bool goes;
  };
  const std::vector<Row> rows = {
      {"a member of an ended process", {{"M12345.lck", LockRecord(machine, ended)}}, true},
      {"a member that cannot be read", {{"M12345.lck", "held"}}, true},
      {"a lock being taken, its entry folder and file",
       {{"D12345.lck", "/"}, {"E12345.lck", LockRecord(machine, ended)}},
       true},
      {"a lock being taken, its entry folder and member",
       {{"D12345.lck", "/"}, {"M12345.lck", LockRecord(machine, ended)}},
       true},
      {"a lock being taken, its entry folder alone", {{"D12345.lck", "/"}}, true},
      {"a member of a process that runs", {{"M12345.lck", LockRecord(machine, living)}}, false},
      {"a member of another host", {{"M12345.lck", LockRecord(another, ended)}}, false},
      {"a file of another name",
       {{"M12345.lck", LockRecord(machine, ended)}, {"hers", "hers"}},
       false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Fresh(false);
    handOverAt_ = 1;
    bool killed = RunKilledPut(false, 0, 0);
    handOverAt_ = 0;
    ASSERT_TRUE(killed);
    ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
    // The temporary descriptor the entry names (its first file made), gone since.
    std::string temporary = FirstMadeName(journal_);
    ASSERT_NE(temporary.find("-nfcpart-"), std::string::npos) << temporary;
    ASSERT_FALSE(std::filesystem::exists(sub_ + "/" + temporary));
    std::vector<std::string> names = PutCutNames(sub_);
    const std::string lockFolder = sub_ + "/" + temporary + ".lck";
    ASSERT_EQ(mkdir(lockFolder.c_str(), 0755), 0);
    for (const auto &[name, bytes] : row.files) {
      if (bytes == "/") {
        ASSERT_EQ(mkdir((lockFolder + "/" + name).c_str(), 0755), 0);
      } else {
        std::ofstream(lockFolder + "/" + name, std::ios::binary) << bytes;
      }
    }
    LogCollector log;
    SweepAsAServerStarts();
    EXPECT_EQ(std::filesystem::exists(lockFolder), !row.goes) << log.All();
    if (!row.goes) {
      std::filesystem::remove_all(lockFolder);
    }
    EXPECT_EQ(PutCutNames(sub_), names);
    EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
    ExpectUsersFilesUntouched();
    ExpectOthersUntouched();
  }
}

/* A lock taker held as it has made its entry folder in a lock folder, and released when asked. */
struct HeldTaker {
  std::string lockFolder;
  int reached[2] = {-1, -1};
  int release[2] = {-1, -1};
  std::atomic<bool> released{false};
  std::atomic<bool> done{false};
};
HeldTaker *gHeldTaker = nullptr;

void HoldTakerAtItsEntry(const char *step, const char *lockDirPath) {
  if (gHeldTaker != nullptr && strcmp(step, "entry") == 0 &&
      gHeldTaker->lockFolder == lockDirPath) {
    char byte;
    EXPECT_EQ(write(gHeldTaker->reached[1], "x", 1), 1);
    EXPECT_EQ(read(gHeldTaker->release[0], &byte, 1), 1);
  }
}

/* Lets the held taker go on and waits until its lock is taken, or refused. */
void LetTheTakerGoOn(const char * = nullptr) {
  if (gHeldTaker != nullptr && !gHeldTaker->released.exchange(true)) {
    EXPECT_EQ(write(gHeldTaker->release[1], "x", 1), 1);
    while (!gHeldTaker->done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

/* A process of this host takes a lock at the name of the killed put's temporary descriptor (gone
 * since), as any process may at any name: held as it has made its entry folder (the lock being
 * taken names no one yet), while a server's start sweeps what the put left. The sweep watches it
 * as the disk library's own scan does, and keeps its folder once it sees it change: the taker goes
 * on as the watch begins, and takes its lock (removing the folder from under it, its entry with
 * it, would refuse it). The folder goes once the lock is given back. */
TEST_F(NfcPutKilledTest, ALockBeingTakenAtAnEndedPutsNameIsLeftToItsTaker) {
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | 0x40u;
  Fresh(false);
  handOverAt_ = 1;
  ASSERT_TRUE(RunKilledPut(false, 0, 0));
  handOverAt_ = 0;
  std::string temporary = FirstMadeName(journal_);
  ASSERT_NE(temporary.find("-nfcpart-"), std::string::npos) << temporary;
  ASSERT_FALSE(std::filesystem::exists(sub_ + "/" + temporary));
  const std::string file = sub_ + "/" + temporary;
  HeldTaker taker;
  taker.lockFolder = file + ".lck";
  ASSERT_EQ(pipe2(taker.reached, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(taker.release, O_CLOEXEC), 0);
  gHeldTaker = &taker;
  fileLock_BeforeStepHook = HoldTakerAtItsEntry;
  FileLockToken *token = nullptr;
  int error = 0;
  std::thread locking([&] {
    token = FileLock_Lock(file.c_str(), false, 0, &error, nullptr);
    taker.done = true;
  });
  char byte;
  ASSERT_EQ(read(taker.reached[0], &byte, 1), 1);
  gNfcPutLockEnteringWatchMs = kLockEnteringWatchMs;
  gNfcPutLockEnteringWatched = LetTheTakerGoOn;
  LogCollector log;
  SweepAsAServerStarts();
  gNfcPutLockEnteringWatched = nullptr;
  LetTheTakerGoOn();
  locking.join();
  fileLock_BeforeStepHook = nullptr;
  gHeldTaker = nullptr;
  EXPECT_NE(token, nullptr) << "the lock was refused its taker: " << strerror(error) << "\n"
                            << log.All();
  if (token != nullptr) {
    EXPECT_TRUE(std::filesystem::exists(taker.lockFolder));
    EXPECT_TRUE(FileLock_Unlock(token, nullptr, nullptr));
  }
  EXPECT_FALSE(std::filesystem::exists(taker.lockFolder));
  EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
  ExpectUsersFilesUntouched();
  ExpectOthersUntouched();
  for (int fd : {taker.reached[0], taker.reached[1], taker.release[0], taker.release[1]}) {
    close(fd);
  }
}

/* A put that ends while its process runs on (its entry left for a later finisher, as a put whose
 * clean-up failed leaves it) is judged ended by its entry's lock alone: that process, serving
 * other sessions, may hold a lock at a name the put had used. The lock folder of the killed put's
 * temporary descriptor, gone since, holding a member of that very process (the entry here naming
 * this process, which runs), stays through a server's start (its sweep), as the library's own
 * cleaning of stale locks would keep it. */
TEST_F(NfcPutKilledTest, ALockFolderTheEndedPutsProcessHoldsStaysWhileItRuns) {
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | 0x40u;
  char *execution = FileLock_GetExecutionID(getpid());
  std::string living = execution != nullptr ? execution : "";
  free(execution);
  int pid = 0;
  uint64_t start = 0;
  ASSERT_TRUE(FileLock_ParseExecutionID(living.c_str(), &pid, &start)) << living;
  Fresh(false);
  handOverAt_ = 1;
  ASSERT_TRUE(RunKilledPut(false, 0, 0));
  handOverAt_ = 0;
  // The entry names this process as its put's; the temporary descriptor it names, gone since.
  NameEntriesProcess(journal_, std::to_string(pid), "", std::to_string(start));
  std::string temporary = FirstMadeName(journal_);
  ASSERT_NE(temporary.find("-nfcpart-"), std::string::npos) << temporary;
  ASSERT_FALSE(std::filesystem::exists(sub_ + "/" + temporary));
  const std::string lockFolder = sub_ + "/" + temporary + ".lck";
  ASSERT_EQ(mkdir(lockFolder.c_str(), 0755), 0);
  std::ofstream(lockFolder + "/M12345.lck", std::ios::binary)
      << LockRecord(FileLockGetMachineID(), living);
  LogCollector log;
  SweepAsAServerStarts();
  EXPECT_TRUE(std::filesystem::exists(lockFolder + "/M12345.lck")) << log.All();
  EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
  ExpectUsersFilesUntouched();
  ExpectOthersUntouched();
}

/* What a killed put left, finished by a sweep that is itself killed as it has taken one of those
 * files aside to remove it (".nfcgone-<number>"), at each such step: the next sweep finishes it,
 * and leaves only the disk's own names. Left by a put over killed as its new disk took the name
 * (the old disk's files at their aside names, to go), and by a put killed as it had made a file
 * and not yet journalled it. */
TEST_F(NfcPutKilledTest, ASweepKilledAsItRemovesAFileLeavesItToTheNext) {
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | 0x40u;
  struct Row {
    const char *what;
    bool over;
    int handOverAt;
    char killedAfter; /* the put killed at its first step on its own files of this kind, else 0 */
  };
  const Row rows[] = {
      {"a put over killed as its new disk took the name", true, 1, 0},
      {"a new put killed as it had made its first file", false, 0, 'm'},
  };
  std::atomic<int> *goings = static_cast<std::atomic<int> *>(
      mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
           -1, 0));
  ASSERT_NE(goings, MAP_FAILED);
  static std::atomic<int> *shared;
  static int killAt;
  shared = goings;
  gNfcPutFileStep = [](const char *step, const char *) {
    if (strcmp(step, "going") == 0 && ++*shared == killAt) {
      raise(SIGKILL);
    }
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // The names before the put and of the disk put whole, and where the put is killed.
    Fresh(row.over);
    std::vector<std::string> oldNames = PutCutNames(sub_);
    ASSERT_FALSE(RunKilledPut(row.over, 0, 0));
    std::vector<std::string> newNames = PutCutNames(sub_);
    std::string kinds(gKill->fileStepKinds + 1,
                      static_cast<size_t>(std::min(gKill->fileSteps.load(), 255)));
    int fileStepAt = row.killedAfter != 0 ? static_cast<int>(kinds.find(row.killedAfter)) + 1 : 0;
    auto killPut = [&] {
      Fresh(row.over);
      handOverAt_ = row.handOverAt;
      fileStepAt_ = fileStepAt;
      bool killed = RunKilledPut(row.over, 0, 0);
      handOverAt_ = 0;
      fileStepAt_ = 0;
      return killed;
    };
    // A sweep not killed counts its removals.
    ASSERT_TRUE(killPut());
    *goings = 0;
    killAt = 0;
    NfcSweepEndedPuts();
    int removals = goings->load();
    ASSERT_GT(removals, 0) << "the sweep removed nothing";
    for (int at = 1; at <= removals; at++) {
      SCOPED_TRACE("the sweep killed at its removal " + std::to_string(at) + " of " +
                   std::to_string(removals));
      ASSERT_TRUE(killPut());
      *goings = 0;
      killAt = at;
      pid_t sweep = fork();
      if (sweep == 0) {
        NfcSweepEndedPuts();
        _exit(0);
      }
      ASSERT_GT(sweep, 0);
      int status = 0;
      ASSERT_EQ(waitpid(sweep, &status, 0), sweep);
      killAt = 0;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed there";
      std::vector<std::string> names = PutCutNames(sub_);
      EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string &name) {
        return name.rfind(".nfcgone-", 0) == 0 && name != ".nfcgone-42";
      })) << "nothing was left taken aside";
      LogCollector log;
      NfcSweepEndedPuts();
      ExpectSwept(row.over, oldNames, newNames, log.All());
      if (row.over) {
        EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
      }
    }
  }
  gNfcPutFileStep = nullptr;
  munmap(goings, sizeof(std::atomic<int>));
}

/* A put killed as it had journalled the name of its first file, before making it: a peer lays an
 * empty file of her own there (of the server's user, as a put of hers makes it) and, holding it
 * open, writes her bytes into it as a sweep has taken it for the ended put's and taken it aside to
 * remove it, or once a sweep killed there has ended. Neither that sweep nor the next removes it:
 * a file with anything in it is never one the ended put made in the instant before its line, and
 * the sweep that took it for one proves it so to no later finisher. */
TEST_F(NfcPutKilledTest, APeersFileWrittenOnceTakenForAnEndedPutsIsNeverRemoved) {
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | 0x40u;
  static int peersFd;
  static bool killSweep;
  gNfcPutFileStep = [](const char *step, const char *) {
    if (strcmp(step, "going") != 0) {
      return;
    }
    if (killSweep) {
      raise(SIGKILL);
    }
    EXPECT_EQ(pwrite(peersFd, kPeersBytes, strlen(kPeersBytes), 0),
              static_cast<ssize_t>(strlen(kPeersBytes)));
  };
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "written once a sweep killed as it took the file aside has ended"
                      : "written as the sweep has taken the file aside");
    Fresh(false);
    gKill->layKind = 'k';
    gKill->layAt = 1;
    gKill->killAfterLaying = true;
    ASSERT_TRUE(RunKilledPut(false, 0, 0));
    gKill->layKind = 0;
    gKill->layAt = 0;
    const std::string laid = gKill->laid;
    ASSERT_FALSE(laid.empty());
    // Her file, empty, is what the put would have left had it been killed as it made the file.
    peersFd = open((sub_ + "/" + laid).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(peersFd, 0);
    struct stat hers = {};
    ASSERT_EQ(fstat(peersFd, &hers), 0);
    LogCollector log;
    if (kill) {
      killSweep = true;
      pid_t sweep = fork();
      if (sweep == 0) {
        NfcSweepEndedPuts();
        _exit(0);
      }
      ASSERT_GT(sweep, 0);
      int status = 0;
      ASSERT_EQ(waitpid(sweep, &status, 0), sweep);
      killSweep = false;
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed there";
      EXPECT_EQ(pwrite(peersFd, kPeersBytes, strlen(kPeersBytes), 0),
                static_cast<ssize_t>(strlen(kPeersBytes)));
    }
    NfcSweepEndedPuts();
    NfcSweepEndedPuts();
    close(peersFd);
    // Her file is at a name of the folder still, with her bytes, wherever the sweeps left it.
    bool kept = false;
    for (const std::string &name : PutCutNames(sub_)) {
      struct stat info = {};
      kept = kept || (stat((sub_ + "/" + name).c_str(), &info) == 0 && info.st_ino == hers.st_ino &&
                      FileBytes(sub_ + "/" + name) == kPeersBytes);
    }
    EXPECT_TRUE(kept) << "the peer's file was removed\n" << log.All();
    ExpectUsersFilesUntouched();
    ExpectOthersUntouched();
  }
  gNfcPutFileStep = nullptr;
}

/* A disk put at a name that itself reads as a temporary one of the server's
 * ("vm-nfcpart-0000abcd.plax": its temporaries are "vm-nfcpart-0000abcd-nfcpart-<8 hex>..."),
 * the put killed as its entry was about to go, its disk whole at the name: its owner renames it to
 * a name beginning alike, and a server's start (its sweep) takes none of its files for the ended
 * put's temporaries. */
TEST_F(NfcPutKilledTest, ADiskAtANameReadingAsATemporaryOneStaysWholeOnceRenamed) {
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | 0x40u;
  putName_ = "vm-nfcpart-0000abcd.plax";
  Fresh(false);
  handOverAt_ = 2;
  bool killed = RunKilledPut(false, 0, 0);
  handOverAt_ = 0;
  ASSERT_TRUE(killed);
  ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/" + putName_) == sent_);
  ASSERT_TRUE(RenameAsItsOwner("vm-nfcpart-0000abcd2.plax"));
  const std::string renamed = sub_ + "/vm-nfcpart-0000abcd2.plax";
  ASSERT_TRUE(NfcWholeDiskContent(renamed) == sent_);
  LogCollector log;
  SweepAsAServerStarts();
  EXPECT_TRUE(NfcWholeDiskContent(renamed) == sent_)
      << "the sweep took a file of the renamed disk\n"
      << log.All();
  ExpectUsersFilesUntouched();
  ExpectOthersUntouched();
}

/* A put over killed at each step of the descriptor's exchange into its place (the exchange
 * itself, the look at what it exchanged out, that file's removal) and at the step after each: the
 * name holds a whole disk, and the next put over is done and leaves only the new disk's names. */
TEST_P(NfcPutKilledTest, APutOverKilledAtTheDescriptorsExchangeIsFinishedByTheNextPut) {
  if (!std::get<0>(GetParam())) {
    GTEST_SKIP() << "a new disk takes its name replacing nothing: no exchange";
  }
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | (std::get<1>(GetParam()) ? 0x40u : 0u);
  Fresh(true);
  ASSERT_FALSE(RunKilledPut(true, 0, 0));
  int steps = gKill->exchangeSteps.load();
  ASSERT_GT(steps, 0) << "the put over made no exchange";
  ASSERT_LT(steps, static_cast<int>(sizeof gKill->exchangeKinds));
  std::string kinds(gKill->exchangeKinds + 1, static_cast<size_t>(steps));
  ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
  std::vector<std::string> newNames = PutCutNames(sub_);
  int killed = 0;
  for (int at = 1; at <= steps; at++) {
    for (bool after : {false, true}) {
      if (after && kinds[at - 1] != 'u') {
        continue;  // the step after any other is the next of the exchange's own, a row already
      }
      SCOPED_TRACE(std::string("killed ") + (after ? "after" : "at") + " step " +
                   std::to_string(at) + " of the exchanges' " + std::to_string(steps) + " (" +
                   kinds + ")");
      Fresh(true);
      if (!RunKilledPut(true, 0, 0, false, at, after)) {
        ADD_FAILURE() << "the server was not killed there";
        continue;
      }
      killed++;
      ExpectFinishedByTheNextPut(true, newNames);
    }
  }
  RecordProperty("killed", killed);
}

/* What a peer, the folder's owner or another user may lay beside a put the server's end cut, for
 * the next put of the name to take for the ended put's: each row lays it (before the put, or once
 * it was killed), and whatever step the put was killed at, nothing of another owner's is moved,
 * removed or changed, and the next put is done. */
class NfcPutKilledCounterTest : public NfcPutKilledFixture {
 protected:
  /* Another owner's file of text at name in the put's folder, kept among the files checked. */
  std::string Hers(const std::string &name, const std::string &text) {
    std::string path = sub_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    EXPECT_EQ(chown(path.c_str(), kOwner, kGroup), 0) << path;
    others_.emplace_back(path, text);
    return path;
  }
  /* A record in the old style naming the others' files by identity, the disk as the aside name. */
  std::string ForgedRecord() {
    std::string text = "nfcswap1 ne.plax\n";
    for (const auto &[path, bytes] : others_) {
      struct stat info = {};
      EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
      text += std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + "\n";
    }
    return text;
  }
  /* The journal entry the killed put left. */
  std::string EntryLeft() {
    for (const std::string &name : PutCutNames(journal_)) {
      if (name.find(".put") != std::string::npos) {
        return journal_ + "/" + name;
      }
    }
    return std::string();
  }
};

TEST_F(NfcPutKilledCounterTest, NothingOfAnotherOwnersIsTakenForAnEndedPutsWhateverTheFolderHolds) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "another owner's files need a server run as root";
  }
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | NFC_DISK_CREATE_PREALLOCATED;
  struct Row {
    const char *what;
    const char *name; /* the name put */
    bool over;
    std::function<void()> lay;       /* in each fresh folder */
    std::function<void()> afterKill; /* once the put was killed */
    std::vector<std::string> stays;  /* names laid after the kill that stay */
  };
  int edited = 0; /* entries given a line naming another owner's file */
  // A file's generation set anew stands for its inode number taken by another file.
  std::string probe = sub_ + "/probe";
  int probeFd = open(probe.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  int version = 0;
  bool renumbers = probeFd >= 0 && ioctl(probeFd, FS_IOC_GETVERSION, &version) == 0 &&
                   ioctl(probeFd, FS_IOC_SETVERSION, &version) == 0;
  if (probeFd >= 0) {
    close(probeFd);
  }
  unlink(probe.c_str());
  std::string taken;
  /* Names an afterKill laid that stay (a file of the put's renamed by a peer out of its names, or
   * another owner's), for the row at hand. */
  std::vector<std::string> laidAfterKill;
  int retaken = 0; /* files of the put's whose inode another owner's file took */
  std::vector<Row> rows = {
      {"a peer's put at a record's name whose data reads as a record naming her files",
       "new.nfcswap",
       false,
       [&] {
         // The source's first sector is the record: the put's extent begins with it.
         std::string record = ForgedRecord();
         std::fstream extent(FlatDiskExtentPath(source_),
                             std::ios::binary | std::ios::in | std::ios::out);
         extent.seekp(0);
         extent.write(record.data(), static_cast<std::streamsize>(record.size()));
         extent.close();
         sent_ = NfcWholeDiskContent(source_);
       },
       nullptr,
       {}},
      {"a file of the put renamed to a record's name and made to read as a record",
       "new.plax",
       true,
       nullptr,
       [&] {
         for (const std::string &name : PutCutNames(sub_)) {
           struct stat info = {};
           // A file the put made (the server's own; the old disk's stay its owner's).
           if (name.find("-nfcpart-") != std::string::npos && name != "new-nfcpart-0badf00d.plax" &&
               name.find(".nfcswap") == std::string::npos &&
               stat((sub_ + "/" + name).c_str(), &info) == 0 && info.st_uid == 0) {
             std::string path = sub_ + "/new-nfcpart-00000002.nfcswap";
             ASSERT_EQ(rename((sub_ + "/" + name).c_str(), path.c_str()), 0);
             std::ofstream(path, std::ios::binary | std::ios::trunc) << ForgedRecord();
             // At a name that is none of the put's own the entry proves nothing: it stays.
             laidAfterKill.push_back("new-nfcpart-00000002.nfcswap");
             return;
           }
         }
       },
       {}},
      {"another owner's file linked into the folder at a name of the put's",
       "new.plax",
       true,
       [&] {
         std::string path = sub_ + "/new-nfcpart-0000000a-flat.plax";
         ASSERT_EQ(link((sub_ + "/new-hers.bin").c_str(), path.c_str()), 0);
         others_.emplace_back(path, FileBytes(path));
       },
       nullptr,
       {}},
      {"another owner's file at an inode number the entry names with another generation",
       "new.plax",
       true,
       nullptr,
       [&] {
         std::string path = Hers("new-nfcpart-0000000b.plax", "hers, born later");
         std::string entry = EntryLeft();
         if (entry.empty()) {
           return;  // killed before its entry was begun
         }
         edited++;
         struct stat info = {};
         ASSERT_EQ(stat(path.c_str(), &info), 0);
         std::string hex;
         for (unsigned char c : std::string("new-nfcpart-0000000b.plax")) {
           static const char digits[] = "0123456789abcdef";
           hex += digits[c >> 4];
           hex += digits[c & 15];
         }
         // Its file went and this one took its inode number: the generations differ.
         std::ofstream(entry, std::ios::app)
             << "made " << info.st_dev << " " << info.st_ino << " 12345 " << hex << "\n";
       },
       {"new-nfcpart-0000000b.plax"}},
  };
  if (renumbers) {
    rows.push_back(
        {"another owner's file at the inode number of a file of the put's, born between the next "
         "put's proof of that file and its removal",
         "new.plax",
         true,
         nullptr,
         [&] {
           bool made = false;
           for (const std::string &name : PutCutNames(sub_)) {
             struct stat info = {};
             std::string path = sub_ + "/" + name;
             // A file the put made, at a temporary name of its own.
             if (!made && name.find("-nfcpart-") != std::string::npos &&
                 name != "new-nfcpart-0badf00d.plax" &&
                 name.find(".nfcswap") == std::string::npos && stat(path.c_str(), &info) == 0 &&
                 info.st_uid == 0 && S_ISREG(info.st_mode)) {
               taken = name;
               made = true;
             }
           }
           if (!made) {
             taken = "new-nfcpart-0000000c.plax";
             Hers(taken, "hers");  // none was left: hers stands there all along
           }
           laidAfterKill.push_back(taken);
           if (!made) {
             return;
           }
           // Its file goes as the next put asks to remove it, and hers takes its inode number.
           gBeforeJudged = [&](const std::string &path) {
             struct stat info = {};
             if (path != sub_ + "/" + taken || stat(path.c_str(), &info) != 0 ||
                 info.st_uid == kOwner) {
               return;
             }
             int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
             int generation = 0;
             EXPECT_TRUE(fd >= 0 && ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) << path;
             generation++;
             EXPECT_EQ(ioctl(fd, FS_IOC_SETVERSION, &generation), 0) << path;
             EXPECT_EQ(write(fd, "hers", 4), 4);
             close(fd);
             EXPECT_EQ(chown(path.c_str(), kOwner, kGroup), 0) << path;
             others_.emplace_back(path, "hers");
             retaken++;
           };
         },
         {}});
  } else {
    std::cout << "this file system sets no file's generation: no row gives another owner's file "
                 "the inode number of a file of the put's\n";
  }
  int killed = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    putName_ = row.name;
    sent_ = MakeFlatDisk(source_, kSectors, 6);  // as the fixture made it
    layMore_ = row.lay;
    Fresh(row.over);
    ASSERT_FALSE(RunKilledPut(row.over, 0, 0));
    int steps = gKill->steps.load();
    ASSERT_GT(steps, 0);
    std::vector<std::string> newNames = PutCutNames(sub_);
    for (int at = 1; at <= steps; at += (steps + 5) / 6) {
      SCOPED_TRACE("killed at step " + std::to_string(at) + " of " + std::to_string(steps));
      Fresh(row.over);
      if (!RunKilledPut(row.over, at, 0)) {
        continue;
      }
      killed++;
      laidAfterKill.clear();
      if (row.afterKill) {
        row.afterKill();
      }
      std::vector<std::string> expected = newNames;
      expected.insert(expected.end(), row.stays.begin(), row.stays.end());
      expected.insert(expected.end(), laidAfterKill.begin(), laidAfterKill.end());
      std::sort(expected.begin(), expected.end());
      // Every other kill, a server starts first: its sweep takes nothing of hers either (but in the
      // row where hers is born as the next put's judge is asked: the sweep asks no judge).
      if (killed % 2 == 0 && !gBeforeJudged) {
        SweepAsAServerStarts();
        ExpectOthersUntouched();
      }
      ExpectFinishedByTheNextPut(row.over, expected);
      gBeforeJudged = nullptr;
      if (putName_ != "new.plax") {
        // A put of the name whose stem the record's name begins with takes nothing either.
        std::string put = std::exchange(putName_, "new.plax");
        EXPECT_EQ(PutAgain(false), PUTFILE_DONE);
        putName_ = put;
        ExpectOthersUntouched();
      }
    }
  }
  layMore_ = nullptr;
  EXPECT_GT(killed, 0);
  EXPECT_GT(edited, 0) << "no killed put left an entry to give another owner's file";
  EXPECT_TRUE(!renumbers || retaken > 0)
      << "no killed put left a file of its own for another owner's to take the inode of";
}

/* The journal folder is made where missing (0700, with its parents), and refused where a link
 * leads to it or another user can change it: a put over then fails before it makes anything, the
 * old disk whole at the name. */
TEST_F(NfcPutKilledCounterTest,
       TheJournalFolderIsMadeWhereMissingAndRefusedWhereOthersCanChangeIt) {
  struct Row {
    const char *what;
    std::function<std::string()> lay; /* the journal folder set */
    bool done;
  };
  const std::string base = dir_ / "j";
  const std::vector<Row> rows = {
      {"missing, with its parents", [&] { return base + "/a/b/nfcput"; }, true},
      {"reached through a link",
       [&] {
         std::filesystem::create_directories(base + "/real");
         EXPECT_EQ(chmod((base + "/real").c_str(), 0700), 0);
         std::filesystem::create_directory_symlink(base + "/real", base + "/link");
         return base + "/link";
       },
       false},
      {"under a parent others can write",
       [&] {
         std::filesystem::create_directories(base + "/open");
         EXPECT_EQ(chmod((base + "/open").c_str(), 0777), 0);
         return base + "/open/nfcput";
       },
       false},
      {"open to others itself",
       [&] {
         std::filesystem::create_directories(base + "/wide");
         EXPECT_EQ(chmod((base + "/wide").c_str(), 0755), 0);
         return base + "/wide";
       },
       false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(base);
    std::filesystem::create_directory(base);
    std::string folder = row.lay();
    const char *saved = std::exchange(gNfcPutJournalFolder, folder.c_str());
    Fresh(true);
    EXPECT_EQ(PutAgain(true) == PUTFILE_DONE, row.done);
    gNfcPutJournalFolder = saved;
    EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == (row.done ? sent_ : old_));
    struct stat info = {};
    if (row.done) {
      ASSERT_EQ(lstat(folder.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0700u);
      EXPECT_EQ(info.st_uid, geteuid());
    }
  }
}

/* A marked file of an ended put that came to the disk's owner (root rewrote it with her ids) is
 * hers to rewrite: made to read as a swap record naming another file of the folder by identity,
 * it is never believed, and the file it names stays. */
TEST_F(NfcPutKilledTest, AMarkedFileThatCameToAUserIsNeverBelievedAsARecord) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the server's marks are root's own only when it runs as root";
  }
  Fresh(true);
  std::string victim = sub_ + "/new.plax~12345678";
  struct stat target = {};
  ASSERT_EQ(stat(victim.c_str(), &target), 0);
  // The mark of a put of this name by a process that has ended.
  std::string mark = EndedPutMark();
  ASSERT_FALSE(mark.empty());
  std::string forged = sub_ + "/new-nfcpart-00000001.nfcswap";
  std::ofstream(forged, std::ios::binary) << "nfcswap1 new-nfcpart-00000001.plax\n"
                                          << target.st_dev << " " << target.st_ino << "\n";
  ASSERT_EQ(setxattr(forged.c_str(), "trusted.ostrel.nfcput", mark.data(), mark.size(), 0), 0);
  ASSERT_EQ(chown(forged.c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(chmod(forged.c_str(), 0600), 0);

  EXPECT_EQ(PutAgain(true), PUTFILE_DONE);
  EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
  std::ifstream in(victim, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "hers: new.plax~12345678") << "the file the forged record named went";
}

/* A put killed at one of its steps or data blocks, and no put of its name since: a server that
 * starts (its first session, here a put of another name in another folder) finishes it. The name
 * holds a whole disk (a put over: the old one whole, or the new one), and nothing of the ended
 * put is left at a temporary name. */
TEST_P(NfcPutKilledTest, APutKilledMidWayIsFinishedByAServerStartWithNoPutOfItsName) {
  bool over = std::get<0>(GetParam());
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | (std::get<1>(GetParam()) ? 0x40u : 0u);
  Fresh(over);
  std::vector<std::string> oldNames = PutCutNames(sub_);
  ASSERT_FALSE(RunKilledPut(over, 0, 0));
  int steps = gKill->steps.load();
  int blocks = gKill->blocks.load();
  int swapIn = over ? gKill->stepsBeforeSwapIn.load() : steps;
  ASSERT_GT(steps, 0);
  ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
  std::vector<std::string> newNames = PutCutNames(sub_);
  // Steps spread evenly up to the swap-in and within it, each edge among them, and a data block.
  std::vector<std::pair<int, int>> rows; /* step, block */
  for (auto [first, last] : {std::pair{1, swapIn}, std::pair{swapIn + 1, steps}}) {
    for (int at = first; at <= last; at += std::max(1, (last - first) / 8)) {
      rows.emplace_back(at, 0);
    }
    if (first <= last && rows.back().first != last) {
      rows.emplace_back(last, 0);
    }
  }
  rows.emplace_back(0, std::max(1, blocks / 2));
  int killed = 0;
  int left = 0; /* rows whose ended put left something at a temporary name */
  for (auto [stepAt, blockAt] : rows) {
    SCOPED_TRACE(stepAt != 0
                     ? "killed at step " + std::to_string(stepAt) + " of " + std::to_string(steps) +
                           (stepAt > swapIn ? " (in the swap-in)" : "")
                     : "killed at data block " + std::to_string(blockAt));
    Fresh(over);
    if (!RunKilledPut(over, stepAt, blockAt)) {
      continue;
    }
    killed++;
    std::vector<std::string> names = PutCutNames(sub_);
    left += names != oldNames && names != newNames ? 1 : 0;
    LogCollector log;
    SweepAsAServerStarts();
    ExpectSwept(over, oldNames, newNames, log.All());
  }
  EXPECT_GT(killed, 0) << "no row killed the server: nothing was tried";
  EXPECT_GT(left, 0) << "no killed put left anything: nothing was swept";
}

/* The sweep on its own: a put that still runs (held at a step, in a process of its own) is never
 * swept, however its files stand, while an ended put of another name in the same folder is; the
 * put held then goes on and ends whole. */
class NfcPutSweptTest : public NfcPutKilledFixture {
 protected:
  /* Whether every entry of the journal has its lock free (its put has ended). */
  bool EntriesEnded() {
    for (const auto &entry : std::filesystem::directory_iterator(journal_)) {
      int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (fd >= 0) {
        close(fd);
      }
      if (!free) {
        return false;
      }
    }
    return true;
  }
  /* A control run of a put over the disk at new.plax: its steps, those before its swap-in, and
   * the names it leaves. */
  void Control(int *steps, int *swapIn, std::vector<std::string> *newNames) {
    Fresh(true);
    ASSERT_FALSE(RunKilledPut(true, 0, 0));
    *steps = gKill->steps.load();
    *swapIn = gKill->stepsBeforeSwapIn.load();
    ASSERT_GT(*swapIn, 0);
    ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
    *newNames = PutCutNames(sub_);
  }
};

TEST_F(NfcPutSweptTest, APutThatStillRunsIsNeverSweptAndEndsWhole) {
  int steps = 0;
  int swapIn = 0;
  std::vector<std::string> newNames;
  ASSERT_NO_FATAL_FAILURE(Control(&steps, &swapIn, &newNames));
  // The put held waits for the sweep run here, on this thread, to return, however long that takes
  // on a loaded machine (once seen at 30 s, the sessions' time limit): its session outlasts it.
  gNfcTimeouts.requestTimeoutMs = 120000;
  // Held where all its files stand at temporary names, and midway through its swap-in.
  for (int holdAt : {swapIn, swapIn + (steps - swapIn) / 2}) {
    SCOPED_TRACE("held at step " + std::to_string(holdAt) + " of " + std::to_string(steps));
    Fresh(true);
    putName_ = "gone.plax";
    ASSERT_TRUE(RunKilledPut(false, swapIn / 2, 0)) << "the put of gone.plax was not killed";
    putName_ = "new.plax";
    std::vector<std::string> ended = PutCutNames(sub_);
    ASSERT_TRUE(std::any_of(ended.begin(), ended.end(),
                            [](const std::string &name) { return name.rfind("gone", 0) == 0; }))
        << "the killed put left nothing to sweep: " << ::testing::PrintToString(ended);
    int hold[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    gKill->holdFd = hold[0];
    // The killed put above reached its step: that word must not pass for the held put's.
    gKill->reached = false;
    std::thread put([&] { RunKilledPut(true, holdAt, 0); });
    for (int i = 0; i < 30000 && !gKill->reached; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a bound on a hang only
    }
    EXPECT_TRUE(gKill->reached) << "the put never reached the step it is held at";
    std::vector<std::string> held = PutCutNames(sub_);
    NfcSweepEndedPuts();
    std::vector<std::string> expected;
    std::copy_if(held.begin(), held.end(), std::back_inserter(expected),
                 [](const std::string &name) { return name.rfind("gone", 0) != 0; });
    EXPECT_EQ(PutCutNames(sub_), expected)
        << "the sweep touched the put that runs, or left the ended one's files";
    EXPECT_EQ(write(hold[1], "x", 1), 1);
    put.join();
    gKill->holdFd = -1;
    close(hold[0]);
    close(hold[1]);
    EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_) << "the put held did not end";
    EXPECT_EQ(PutCutNames(sub_), newNames);
  }
}

/* Whether a process here can make a pid namespace of its own (a container may forbid it). */
bool PidSpacesCanBeMade(int kinds = CLONE_NEWPID) {
  pid_t probe = fork();
  if (probe == 0) {
    _exit(unshare(kinds) == 0 ? 0 : 1);
  }
  int status = 0;
  return probe > 0 && waitpid(probe, &status, 0) == probe && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

/* A put served from a process of a pid namespace of its own (a container's), killed: no later put
 * in this namespace can tell its process by pid, yet a server start here finishes it once its
 * process has ended. */
TEST_F(NfcPutSweptTest, APutKilledInAnotherPidNamespaceIsSweptOnceItHasEnded) {
  if (!PidSpacesCanBeMade()) {
    GTEST_SKIP() << "no pid namespace can be made here";
  }
  newPidSpace_ = true;
  Fresh(true);
  std::vector<std::string> oldNames = PutCutNames(sub_);
  int steps = 0;
  int swapIn = 0;
  std::vector<std::string> newNames;
  ASSERT_NO_FATAL_FAILURE(Control(&steps, &swapIn, &newNames));
  int killed = 0;
  for (int stepAt : {swapIn / 2, swapIn, swapIn + 1, (swapIn + steps) / 2, steps}) {
    SCOPED_TRACE("killed at step " + std::to_string(stepAt) + " of " + std::to_string(steps));
    Fresh(true);
    if (!RunKilledPut(true, stepAt, 0)) {
      continue;
    }
    killed++;
    // Its process is gone once the kernel has ended every process of its namespace, which may
    // come a moment after the one awaited: the entry's lock tells.
    for (int i = 0; i < 30000 && !EntriesEnded(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a bound on a hang only
    }
    LogCollector log;
    SweepAsAServerStarts();
    ExpectSwept(true, oldNames, newNames, log.All());
  }
  EXPECT_GT(killed, 0);
}

/* A put of a server in a pid namespace of its own ends while its process runs on (its entry left
 * for a later finisher, as a put whose clean-up failed leaves it), and that process takes a lock at
 * the name of the put's temporary descriptor, gone since. A server's start in this namespace (its
 * sweep) sees that process in its namespace and keeps the lock folder while it runs; once it has
 * ended, the folder goes, as it does where the process at its pid in a namespace at its
 * namespace's inode is another (started at another time: a namespace made since at the inode of
 * one ended). Its pid, as its entry and member name it, names another process here. A process of a
 * time namespace whose boot time is set apart reads its start time moved by as much: the entry and
 * the member name it so, and it is still seen. */
TEST_F(NfcPutKilledTest, ALockFolderTheEndedPutsProcessOfAnotherPidNamespaceHoldsStaysWhileItRuns) {
  if (!PidSpacesCanBeMade()) {
    GTEST_SKIP() << "no pid namespace can be made here";
  }
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | 0x40u;
  struct Row {
    const char *what;
    bool runs;     /* the process in the namespace runs through the sweep */
    bool itsStart; /* the entry and the member give its start time, else another */
    long
        bootApart; /* seconds its time namespace's boot time is set apart by (0: none of its own) */
  };
  const Row rows[] = {{"its process runs", true, true, 0},
                      {"its process has ended", false, true, 0},
                      {"another process runs at its pid in its namespace", true, false, 0},
                      {"its process runs, its boot time set later", true, true, 100000},
                      {"its process runs, its boot time set earlier", true, true, -1000},
                      {"its process has ended, its boot time set later", false, true, 100000}};
  bool timeSpaces = PidSpacesCanBeMade(CLONE_NEWPID | CLONE_NEWTIME);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    if (row.bootApart != 0 && !timeSpaces) {
      continue;  // no time namespace can be made here
    }
    bool runs = row.runs;
    // The first process of a pid namespace of its own (pid 1 there), held until released.
    int hold[2] = {-1, -1};
    int report[2] = {-1, -1};
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t parent = fork();
    if (parent == 0) {
      if (unshare(CLONE_NEWPID | (row.bootApart != 0 ? CLONE_NEWTIME : 0)) != 0) {
        _exit(90);
      }
      if (row.bootApart != 0) {
        char offsets[64];
        int length = snprintf(offsets, sizeof offsets, "boottime %ld 0\n", row.bootApart);
        int fd = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, offsets, static_cast<size_t>(length)) != length) {
          _exit(92);
        }
        close(fd);
      }
      pid_t apart = fork();
      if (apart == 0) {
        char byte;
        _exit(read(hold[0], &byte, 1) == 1 ? 0 : 1);
      }
      _exit(write(report[1], &apart, sizeof apart) == sizeof apart &&
                    waitpid(apart, nullptr, 0) == apart
                ? 0
                : 91);
    }
    ASSERT_GT(parent, 0);
    pid_t apart = 0;
    ASSERT_EQ(read(report[0], &apart, sizeof apart), static_cast<ssize_t>(sizeof apart));
    struct stat ns;
    ASSERT_EQ(stat(("/proc/" + std::to_string(apart) + "/ns/pid").c_str(), &ns), 0);
    char *execution = FileLock_GetExecutionID(apart);
    int pid = 0;
    uint64_t start = 0;
    ASSERT_TRUE(execution != nullptr && FileLock_ParseExecutionID(execution, &pid, &start));
    free(execution);
    start += row.itsStart ? 0 : 1;
    // As the process reads its own start time: moved by its boot time's offset, in clock ticks.
    start += static_cast<uint64_t>(row.bootApart * sysconf(_SC_CLK_TCK));
    if (!runs) {
      EXPECT_EQ(write(hold[1], "x", 1), 1);
      EXPECT_EQ(waitpid(parent, nullptr, 0), parent);
    }
    Fresh(false);
    handOverAt_ = 1;
    ASSERT_TRUE(RunKilledPut(false, 0, 0));
    handOverAt_ = 0;
    // The entry names that process, by its pid there, as its put's; the temporary descriptor it
    // names, gone since.
    NameEntriesProcess(journal_, "1", std::to_string(ns.st_ino), std::to_string(start));
    std::string temporary = FirstMadeName(journal_);
    ASSERT_NE(temporary.find("-nfcpart-"), std::string::npos) << temporary;
    ASSERT_FALSE(std::filesystem::exists(sub_ + "/" + temporary));
    const std::string lockFolder = sub_ + "/" + temporary + ".lck";
    ASSERT_EQ(mkdir(lockFolder.c_str(), 0755), 0);
    std::ofstream(lockFolder + "/M12345.lck", std::ios::binary)
        << LockRecord(FileLockGetMachineID(), "1-" + std::to_string(start));
    LogCollector log;
    SweepAsAServerStarts();
    EXPECT_EQ(std::filesystem::exists(lockFolder), runs && row.itsStart) << log.All();
    std::filesystem::remove_all(lockFolder);
    if (runs) {
      EXPECT_EQ(write(hold[1], "x", 1), 1);
      EXPECT_EQ(waitpid(parent, nullptr, 0), parent);
    }
    for (int fd : {hold[0], hold[1], report[0], report[1]}) {
      close(fd);
    }
    EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
    ExpectUsersFilesUntouched();
    ExpectOthersUntouched();
  }
}

/* A sweep run the moment a put of another name has judged an entry of the journal, once: on a
 * thread of its own, waited for there. */
struct SweepAtJudged {
  std::atomic<bool> due{false};
  std::string entry; /* the entry it is run at */
  uint64_t sweep = 0;
};
SweepAtJudged gSweepAtJudged;

void SweepAtTheJudgedEntry(const char *name) {
  if (!gSweepAtJudged.due.exchange(false)) {
    return;  // run already, or this is that sweep's own look
  }
  gSweepAtJudged.entry = name;
  std::thread([] {
    NfcSweepEndedPuts();
    gSweepAtJudged.sweep = NfcPutSweepsStarted();
  }).join();
}

/* A server starts and its first session puts a disk of another name: the sweep that start begins,
 * on a thread of its own, looks through the journal while that put looks for entries of its own
 * name. Whenever the sweep comes to a killed put's entry, even the moment the other put has just
 * judged it, it finishes that put: the put of another name never holds the entry from it. */
TEST_F(NfcPutSweptTest, ASweepFinishesAnEndedPutWhileAPutOfAnotherNameLooksAtItsEntry) {
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | 0x40u;
  Fresh(true);
  std::vector<std::string> oldNames = PutCutNames(sub_);
  int steps = 0;
  int swapIn = 0;
  std::vector<std::string> newNames;
  ASSERT_NO_FATAL_FAILURE(Control(&steps, &swapIn, &newNames));
  const std::string elsewhere = root_ + "/elsewhere";
  int killed = 0;
  for (int stepAt : {swapIn / 2, swapIn + 1, (swapIn + steps) / 2, steps}) {
    SCOPED_TRACE("killed at step " + std::to_string(stepAt) + " of " + std::to_string(steps));
    for (const std::string &entry : PutCutNames(journal_)) {
      std::filesystem::remove(journal_ + "/" + entry);  // an earlier row's, left on a failure
    }
    Fresh(true);
    if (!RunKilledPut(true, stepAt, 0)) {
      continue;
    }
    killed++;
    std::vector<std::string> entries = PutCutNames(journal_);
    ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
    std::filesystem::remove_all(elsewhere);
    std::filesystem::create_directory(elsewhere);
    LogCollector log;
    uint64_t before = NfcPutSweepsStarted();
    gSweepAtJudged.due = true;
    gNfcPutEntryJudged = SweepAtTheJudgedEntry;
    NfcPutSweepDue(false);  // the session's start sweeps nothing: the sweep comes at the look
    EXPECT_EQ(PutServed(false, NoDeletesNorRenames, "b.plax", elsewhere), PUTFILE_DONE);
    gNfcPutEntryJudged = nullptr;
    ASSERT_FALSE(gSweepAtJudged.due.exchange(false)) << "the put judged no entry of the journal";
    EXPECT_EQ(gSweepAtJudged.entry, entries[0]);
    ASSERT_GT(gSweepAtJudged.sweep, before) << "the sweep did not start";
    EXPECT_TRUE(NfcPutSweepDone(gSweepAtJudged.sweep));
    ExpectSwept(true, oldNames, newNames, log.All());
    EXPECT_TRUE(PutCutNames(journal_).empty()) << "the ended put's entry was kept";
  }
  EXPECT_GT(killed, 0);
}

/* The folder of a killed put moved away since, and at its name another folder holding second
 * links of the put's own files, or a link to the folder: neither is acted in, and the entry is
 * kept; once the folder is back at its name, a server start finishes the put there. */
TEST_F(NfcPutSweptTest, AFolderMovedOrReplacedSinceIsNotActedIn) {
  int steps = 0;
  int swapIn = 0;
  std::vector<std::string> newNames;
  ASSERT_NO_FATAL_FAILURE(Control(&steps, &swapIn, &newNames));
  const std::string moved = root_ + "/moved";
  struct Row {
    const char *what;
    std::function<void()> lay; /* at the folder's name, once it is moved */
  };
  const std::vector<Row> rows = {
      {"another folder with second links of the folder's files",
       [&] {
         std::filesystem::create_directory(sub_);
         for (const std::string &name : PutCutNames(moved)) {
           if (std::filesystem::is_regular_file(moved + "/" + name)) {
             ASSERT_EQ(link((moved + "/" + name).c_str(), (sub_ + "/" + name).c_str()), 0) << name;
           }
         }
       }},
      {"a link to the folder", [&] { std::filesystem::create_directory_symlink(moved, sub_); }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Fresh(true);
    std::vector<std::string> oldNames = PutCutNames(sub_);
    ASSERT_TRUE(RunKilledPut(true, swapIn, 0));
    std::vector<std::string> left = PutCutNames(sub_);
    ASSERT_NE(left, oldNames) << "the killed put left nothing";
    std::filesystem::remove_all(moved);
    ASSERT_EQ(rename(sub_.c_str(), moved.c_str()), 0);
    row.lay();
    std::vector<std::string> laid = PutCutNames(sub_);
    SweepAsAServerStarts();
    EXPECT_EQ(PutCutNames(moved), left) << "the folder moved away was acted in";
    EXPECT_EQ(PutCutNames(sub_), laid) << "the folder at its name now was acted in";
    // Back at its name, it is the entry's folder again.
    std::filesystem::remove_all(sub_);  // a link goes itself, never what it leads to
    ASSERT_EQ(rename(moved.c_str(), sub_.c_str()), 0);
    LogCollector log;
    SweepAsAServerStarts();
    ExpectSwept(true, oldNames, newNames, log.All());
  }
}

/* What the journal entry of a put shows as it gets its name, from which on a finisher may list it.
 */
struct SeenEntry {
  std::string journal;
  int named = 0;
  bool whole = false;  /* its head line was written whole */
  bool locked = false; /* its lock was held */
};
SeenEntry gSeenEntry;

void SeeNamedEntry(const char *name) {
  gSeenEntry.named++;
  int fd = open((gSeenEntry.journal + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  char head[512];
  ssize_t got = read(fd, head, sizeof head);
  std::string text(head, got > 0 ? static_cast<size_t>(got) : 0);
  gSeenEntry.whole = text.rfind("nfcput3 ", 0) == 0 && text.find('\n') != std::string::npos;
  gSeenEntry.locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);  // a lock taken here goes with it
}

/* A put's journal entry is made unnamed, locked and its head written before it is named: no
 * finisher ever lists a live put's entry unlocked or headless. Where the file system makes no
 * unnamed file, it is named first (and locked at once; a finisher that lists it meanwhile judges
 * it by its process): the put is done all the same, and its entry goes with its end. */
TEST_F(NfcPutSweptTest, APutsEntryIsListedOnlyLockedAndWholeWhereAnUnnamedFileCanBeMade) {
  struct Row {
    const char *what;
    bool namedFirst;
    bool lockedAndWhole;
  };
  const Row rows[] = {{"made unnamed, then named", false, true},
                      {"named first, as without unnamed files", true, false}};
  const std::string folder = root_ + "/named";
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    gSeenEntry = SeenEntry{journal_};
    gNfcPutJournalNamedFirst = row.namedFirst;
    gNfcPutJournalNamed = SeeNamedEntry;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    EXPECT_EQ(PutServed(false, NoDeletesNorRenames, "c.plax", folder), PUTFILE_DONE);
    gNfcPutJournalNamed = nullptr;
    gNfcPutJournalNamedFirst = false;
    EXPECT_EQ(gSeenEntry.named, 1);
    EXPECT_EQ(gSeenEntry.whole, row.lockedAndWhole);
    EXPECT_EQ(gSeenEntry.locked, row.lockedAndWhole);
    EXPECT_TRUE(PutCutNames(journal_).empty()) << "a finished put left its entry";
  }
}

/* The size of the entry named last, as it got its name (its head alone where it is made unnamed).
 */
std::atomic<long long> gNamedEntrySize{-1};
void SizeNamedEntry(const char *name) {
  struct stat info;
  gNamedEntrySize = stat((gSeenEntry.journal + "/" + name).c_str(), &info) == 0 ? info.st_size : -1;
}

/* An entry never grows past what a finisher reads of one (a disk of very many files, of long
 * names, would take it there): the put is journalled no further, as with a full journal. A put
 * over is then refused before its swap-in, the old disk whole at the name and nothing of the put
 * left; a new disk is put all the same. */
TEST_F(NfcPutSweptTest, AnEntryNeverGrowsPastWhatAFinisherReadsOfOne) {
  gSeenEntry = SeenEntry{journal_};
  gNfcPutJournalNamed = SizeNamedEntry;
  Fresh(true);
  EXPECT_EQ(PutServed(true, NoDeletesNorRenames), PUTFILE_DONE);
  gNfcPutJournalNamed = nullptr;
  long long head = gNamedEntrySize.load();
  ASSERT_GT(head, 0);
  std::vector<std::string> newNames = PutCutNames(sub_);
  for (bool over : {true, false}) {
    SCOPED_TRACE(over ? "a put over" : "a new disk");
    Fresh(over);
    std::vector<std::string> oldNames = PutCutNames(sub_);
    gNfcPutJournalEntryMax = static_cast<size_t>(head) + 8;  // its head, and no line of a file
    uint32_t type = PutServed(over, NoDeletesNorRenames);
    gNfcPutJournalEntryMax = 0;
    if (over) {
      EXPECT_NE(type, PUTFILE_DONE) << "a put over was done with a part of its entry";
      EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == old_);
      EXPECT_EQ(PutCutNames(sub_), oldNames) << "something of the refused put is left";
    } else {
      EXPECT_EQ(type, PUTFILE_DONE);
      EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
      EXPECT_EQ(PutCutNames(sub_), newNames);
    }
    EXPECT_TRUE(PutCutNames(journal_).empty()) << "the put left its entry";
    EXPECT_EQ(PutServed(true, NoDeletesNorRenames), PUTFILE_DONE) << "the next put over";
    EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
  }
}

/* An entry found before its head is whole (a put names it, then locks it, then writes its head)
 * is judged only in the boot its name gives (on another machine sharing the journal folder over
 * the network, or after a reboot, it is left), and there by the journal folder's naming lock:
 * while a put holds it shared (between naming and locking its entry) the entry stays, whatever
 * process its pid gives; once none does, it goes, whatever pid namespace its put ran in. Names
 * written by the builds before, which take no naming lock, are judged by the process they give,
 * in the pid namespace they give only. */
TEST_F(NfcPutSweptTest, AnEntryNotYetWholeIsJudgedByTheNamingLockOfItsBoot) {
  struct stat ownSpace = {};
  ASSERT_EQ(stat("/proc/self/ns/pid", &ownSpace), 0);
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; i++) {
  }
  const std::string ownStart = field;  // the 22nd field: this process's start time
  std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
  std::string boot;
  ASSERT_TRUE(std::getline(bootFile, boot));
  boot.erase(std::remove(boot.begin(), boot.end(), '-'), boot.end());
  std::string otherBoot = boot;
  otherBoot[0] = otherBoot[0] == 'a' ? 'b' : 'a';
  const std::string space = std::to_string(ownSpace.st_ino);
  const std::string otherSpace = std::to_string(ownSpace.st_ino + 1);
  const std::string running = std::to_string(getpid()) + "-" + ownStart;
  std::ifstream pidMax("/proc/sys/kernel/pid_max");
  std::string gone;  // a pid no process has: every pid is below the largest
  ASSERT_TRUE(pidMax >> gone);
  gone += "-1234";
  struct Row {
    const char *what;
    std::string name;
    bool naming; /* a put holds the naming lock meanwhile */
    bool stays;
    size_t bytes = 0; /* of lines, none of them a head */
  };
  const std::vector<Row> rows = {
      {"this boot, no put naming, its process gone", gone + "-" + space + "-" + boot + "-a1.put3",
       false, false},
      {"this boot, no put naming, its process running",
       running + "-" + space + "-" + boot + "-a2.put3", false, false},
      {"this boot, another pid namespace's, no put naming",
       gone + "-" + otherSpace + "-" + boot + "-a3.put3", false, false},
      {"this boot, a put naming meanwhile", gone + "-" + space + "-" + boot + "-a4.put3", true,
       true},
      {"this boot, too large to be cut before its head",
       gone + "-" + space + "-" + boot + "-a5.put3", false, true, 2u << 20},
      {"another machine's or boot's (a namespace's number repeats there)",
       gone + "-" + space + "-" + otherBoot + "-a6.put3", false, true},
      {"of a boot that could not be read", gone + "-" + space + "-0-a7.put3", false, true},
      {"the build before's, this namespace's, its process gone", gone + "-" + space + "-a8.put3",
       false, false},
      {"the build before's, this namespace's, its process running",
       running + "-" + space + "-a9.put3", false, true},
      {"the build before's, another namespace's", gone + "-" + otherSpace + "-aa.put3", false,
       true},
      {"the build before's, a namespace that could not be read", gone + "-0-ab.put3", false, true},
      {"older, no namespace in its name, its process gone", gone + "-ac.put3", false, false},
  };
  ASSERT_TRUE(std::filesystem::is_directory(journal_)) << journal_;
  for (bool naming : {false, true}) {
    int lock = -1;
    if (naming) {
      lock = open(journal_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(flock(lock, LOCK_SH), 0);
    }
    for (const Row &row : rows) {
      if (row.naming != naming) {
        continue;
      }
      std::string lines;
      while (lines.size() < row.bytes) {
        lines += "file 1 2 3 61\n";
      }
      std::ofstream(journal_ + "/" + row.name) << lines;
    }
    SweepAsAServerStarts();
    for (const Row &row : rows) {
      if (row.naming == naming) {
        EXPECT_EQ(std::filesystem::exists(journal_ + "/" + row.name), row.stays) << row.what;
        std::filesystem::remove(journal_ + "/" + row.name);
      }
    }
    if (lock >= 0) {
      close(lock);
    }
  }
}

/* A put killed before its swap-in: the journal's one entry, named. */
class NfcPutEntryTest : public NfcPutSweptTest {
 protected:
  void SetUp() override {
    NfcPutSweptTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    int steps = 0;
    int swapIn = 0;
    ASSERT_NO_FATAL_FAILURE(Control(&steps, &swapIn, &newNames_));
    swapIn_ = swapIn;
  }
  /* Kills a put before its swap-in: its entry's name. */
  std::string KilledEntry() {
    Fresh(true);
    oldNames_ = PutCutNames(sub_);
    EXPECT_TRUE(RunKilledPut(true, swapIn_ / 2, 0));
    EXPECT_NE(PutCutNames(sub_), newNames_) << "the killed put left nothing to finish";
    std::vector<std::string> entries = PutCutNames(journal_);
    EXPECT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
    return entries.empty() ? std::string() : entries[0];
  }
  /* Whether the next put of the name finished the killed put (its entry gone, nothing of it
   * left), else left it whole (the entry and every file the killed put made kept). */
  bool FinishedByTheNextPut(const std::string &entry) {
    std::vector<std::string> made;
    std::vector<std::string> left = PutCutNames(sub_);
    std::set_difference(left.begin(), left.end(), oldNames_.begin(), oldNames_.end(),
                        std::back_inserter(made));
    EXPECT_FALSE(made.empty()) << "the killed put made nothing";
    EXPECT_EQ(PutAgain(true), PUTFILE_DONE);
    EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
    std::vector<std::string> now = PutCutNames(sub_);
    bool kept = std::filesystem::exists(journal_ + "/" + entry);
    if (kept) {
      EXPECT_TRUE(std::includes(now.begin(), now.end(), made.begin(), made.end()))
          << "the entry was kept but a file of its put went: it made "
          << ::testing::PrintToString(made) << ", now " << ::testing::PrintToString(now);
    } else {
      EXPECT_EQ(now, newNames_) << "the entry went but something of its put was left";
    }
    return !kept;
  }
  std::vector<std::string> newNames_;
  std::vector<std::string> oldNames_; /* the folder's names before the killed put */
  int swapIn_ = 0;
};

/* The machine and boot an entry's head records, against its lock: an entry whose lock is held
 * (a put, or another finisher, at work) is never judged ended; another machine's entry (a journal
 * folder shared over the network, whose locks are each machine's own) is never judged ended here,
 * lock or not, but one of this very boot is this kernel's whatever machine it names (a container
 * with a machine id of its own); one of an earlier boot of this machine has ended once its lock is
 * had. */
TEST_F(NfcPutEntryTest, AnEntryEndsByItsMachineItsBootAndItsLock) {
  struct Row {
    const char *what;
    bool otherMachine;
    bool otherBoot;
    bool lockHeld;
    bool finished;
  };
  const std::vector<Row> rows = {
      {"another machine's name, this boot (a container), its lock free", true, false, false, true},
      {"another machine's name, this boot (a container), its lock held", true, false, true, false},
      {"another machine's, of another boot", true, true, false, false},
      {"this machine's, of another boot, its lock free", false, true, false, true},
      {"this machine's, of another boot, its lock held", false, true, true, false},
      {"this machine's, this boot, its lock free", false, false, false, true},
      {"this machine's, this boot, its lock held", false, false, true, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::string entry = KilledEntry();
    ASSERT_FALSE(entry.empty());
    const std::string path = journal_ + "/" + entry;
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    in.close();
    auto hex = [](const std::string &text) {
      return ToHex(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    };
    auto tagged = [&](const char *tag) {
      return std::find_if(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.rfind(std::string(tag) + " ", 0) == 0;
      });
    };
    ASSERT_NE(tagged("machine"), lines.end()) << "the entry names no machine";
    ASSERT_NE(tagged("boot"), lines.end()) << "the entry names no boot";
    if (row.otherMachine) {
      *tagged("machine") = "machine " + hex("another machine");
    }
    if (row.otherBoot) {
      *tagged("boot") = "boot " + hex("00000000-0000-4000-8000-000000000000");
    }
    std::string text;
    for (const std::string &line : lines) {
      text += line + "\n";
    }
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (row.lockHeld) {
      ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    EXPECT_EQ(FinishedByTheNextPut(entry), row.finished);
    close(fd);
    std::filesystem::remove(path);
  }
}

/* An entry is never named as the build before lists its entries (a name ending in ".put"): that
 * build would take one it cannot read for one cut before its head was whole, and remove it. One at
 * such a name, as the build before wrote it, is still finished here. */
TEST_F(NfcPutEntryTest, NoEntryIsNamedAsTheBuildBeforeListsThemAndThoseItNamedAreRead) {
  for (bool asBefore : {false, true}) {
    SCOPED_TRACE(asBefore ? "renamed as the build before names its entries" : "as written");
    std::string entry = KilledEntry();
    ASSERT_FALSE(entry.empty());
    EXPECT_FALSE(entry.size() >= 4 && entry.compare(entry.size() - 4, 4, ".put") == 0) << entry;
    if (asBefore) {
      std::string before = entry.substr(0, entry.rfind('.')) + ".put";
      ASSERT_EQ(rename((journal_ + "/" + entry).c_str(), (journal_ + "/" + before).c_str()), 0);
      entry = before;
    }
    EXPECT_TRUE(FinishedByTheNextPut(entry));
  }
}

/* The server's process is killed as its put's entry gets its name (the entry's head is whole
 * there where an unnamed file could be made, and none is yet where the entry is named first),
 * before the put made any file. */
pid_t gKillAtNamingIn = 0; /* the test's own process, which the seam never kills */
void KillAtNaming(const char *) {
  if (getpid() != gKillAtNamingIn) {
    raise(SIGKILL);
  }
}

/* An entry of a put killed as it was named proves no file: nothing stays of it for good, whether
 * named first in a pid namespace that has ended since, or named whole for a folder that is gone
 * since. */
TEST_F(NfcPutSweptTest, AnEntryOfAPutKilledAsItWasNamedStaysNotForGood) {
  bool spaces = PidSpacesCanBeMade();
  struct Row {
    const char *what;
    bool namedFirst;
    bool ownPidSpace;
    bool folderGone;
  };
  const Row rows[] = {
      {"named first, this pid namespace", true, false, false},
      {"named first, a pid namespace ended since", true, true, false},
      {"made unnamed, then named; its folder gone since", false, false, true},
      {"named first, its folder gone since", true, false, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    if (row.ownPidSpace && !spaces) {
      continue;
    }
    Fresh(true);
    newPidSpace_ = row.ownPidSpace;
    gNfcPutJournalNamedFirst = row.namedFirst;
    gKillAtNamingIn = getpid();
    gNfcPutJournalNamed = KillAtNaming;
    bool killed = RunKilledPut(true, 0, 0);
    gNfcPutJournalNamed = nullptr;
    gNfcPutJournalNamedFirst = false;
    newPidSpace_ = false;
    ASSERT_TRUE(killed) << "the put was not killed as its entry was named";
    for (int i = 0; i < 30000 && !EntriesEnded(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a bound on a hang only
    }
    std::vector<std::string> entries = PutCutNames(journal_);
    ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
    if (row.namedFirst) {
      // Its name gives the pid namespace its put ran in: the server's own, not its parent's.
      struct stat here = {};
      ASSERT_EQ(stat("/proc/self/ns/pid", &here), 0);
      unsigned long long pid = 0, start = 0, space = 0;
      ASSERT_EQ(sscanf(entries[0].c_str(), "%llu-%llu-%llu-", &pid, &start, &space), 3);
      EXPECT_EQ(space != here.st_ino, row.ownPidSpace) << entries[0];
    }
    if (row.folderGone) {
      std::filesystem::remove_all(sub_);
    }
    SweepAsAServerStarts();
    EXPECT_TRUE(PutCutNames(journal_).empty())
        << "left for good: " << ::testing::PrintToString(PutCutNames(journal_));
    for (const std::string &entry : PutCutNames(journal_)) {
      std::filesystem::remove(journal_ + "/" + entry);
    }
  }
}

/* A sweep finishing a put over killed in its swap-in, and a put over the same name that starts
 * meanwhile (the same server, another session): the put finds the ended put's entry locked by the
 * sweep. The sweep is held at each of its steps in the folder in turn while the new put runs to its
 * end, or the sweep runs to its end while the new put is held at each step of its own swap-in.
 * Whichever way they meet, the name holds a whole disk (the new put's where it answered done, else
 * the one that stood: the old disk or the killed put's), a later sweep leaves nothing at a
 * temporary name, and nothing of the folder's user or another owner is touched. */
struct RaceHold {
  std::atomic<int> sweepSteps{0};
  std::atomic<int> putSteps{0};
  std::atomic<int> sweepAt{0}; /* 0: the sweep is not held */
  std::atomic<int> putAt{0};   /* the step of its swap-in the put is held at (0: none) */
  std::atomic<bool> sweepReached{false};
  std::atomic<bool> putReached{false};
  std::atomic<bool> putWaits{false}; /* the put waits for the entry the sweep holds */
  std::atomic<int> putStepsAtSwapIn{-1};
  int sweepFd = -1;
  int putFd = -1;
};
RaceHold gRace;
thread_local bool tSweeping = false;

void RaceStep(const char *, const char *path) {
  if (path == nullptr || strncmp(path, gWaiting.folder.c_str(), gWaiting.folder.size()) != 0) {
    return;
  }
  char byte;
  if (tSweeping) {
    if (++gRace.sweepSteps == gRace.sweepAt) {
      gRace.sweepReached = true;
      EXPECT_EQ(read(gRace.sweepFd, &byte, 1), 1);
    }
    return;
  }
  int at = ++gRace.putSteps;
  int from = gRace.putStepsAtSwapIn;
  if (gRace.putAt != 0 && from >= 0 && at - from == gRace.putAt) {
    gRace.putReached = true;
    EXPECT_EQ(read(gRace.putFd, &byte, 1), 1);
  }
}

void RaceSwapIn(const char *, const char *) {
  gRace.putStepsAtSwapIn = gRace.putSteps.load();
}

void RacePutWaits(const char *) {
  gRace.putWaits = true;
}

/* Starts a sweep on a thread of its own, held at its step sweepAt (reading sweepFd to go on) and
 * the put at its swap-in's step putAt (reading putFd), the counts of both afresh and the tests'
 * hooks set. */
std::thread StartHeldSweep(int sweepAt, int sweepFd, int putAt, int putFd) {
  gRace.sweepSteps = 0;
  gRace.putSteps = 0;
  gRace.sweepReached = false;
  gRace.putReached = false;
  gRace.putWaits = false;
  gRace.putStepsAtSwapIn = -1;
  gRace.sweepFd = sweepFd;
  gRace.putFd = putFd;
  gRace.sweepAt = sweepAt;
  gRace.putAt = putAt;
  fileIO_BeforeNamedStepHook = RaceStep;
  nfcFileDskBeforeSwapInHook = RaceSwapIn;
  gNfcPutWaitsForEntry = RacePutWaits;
  NfcPutSweepDue(false);
  return std::thread([] {
    tSweeping = true;
    NfcSweepEndedPuts();
  });
}

template <typename Done>
bool AwaitBounded(Done done) {
  for (int i = 0; i < 60000 && !done(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a bound on a hang only
  }
  return done();
}

TEST_F(NfcPutSweptTest, APutOverWhileASweepFinishesTheEndedPutOfItsNameEndsWhole) {
  int steps = 0;
  int swapIn = 0;
  std::vector<std::string> newNames;
  ASSERT_NO_FATAL_FAILURE(Control(&steps, &swapIn, &newNames));
  Fresh(true);
  std::vector<std::string> oldNames = PutCutNames(sub_);
  // The later put sends a disk of its own bytes: what stands tells whose it is.
  const std::string theirSource = source_;
  const std::vector<uint8_t> theirs = sent_;
  const std::string laterSource = dir_ / "later.plax";
  const std::vector<uint8_t> later = MakeFlatDisk(laterSource, kSectors, 7);
  ASSERT_FALSE(later.empty());
  ASSERT_FALSE(later == theirs);
  gNfcTimeouts.requestTimeoutMs = 120000;  // no session here is cut
  struct Row {
    int killAt;  /* the killed put's step, in its swap-in */
    int sweepAt; /* the sweep's step held while the later put runs to its end (0: none) */
    int putAt;   /* the later put's step held while the sweep runs to its end (0: none) */
  };
  // One run of a row; false when a hold asked was never reached (nothing to try there).
  auto run = [&](const Row &row, int *sweepSteps, int *putSteps) -> bool {
    Fresh(true);
    if (!RunKilledPut(true, row.killAt, 0)) {
      ADD_FAILURE() << "the put over was not killed at step " << row.killAt;
      return false;
    }
    int sweepHold[2];
    int putHold[2];
    EXPECT_EQ(pipe2(sweepHold, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(putHold, O_CLOEXEC), 0);
    LogCollector log;
    // A sweep that has taken the ended put's entry: held at its first step in the folder at least
    // until the later put has begun, when it is held at all.
    std::thread sweep = StartHeldSweep(row.sweepAt != 0 ? row.sweepAt
                                       : row.putAt != 0 ? 1
                                                        : 0,
                                       sweepHold[0], row.putAt, putHold[0]);
    bool tried = true;
    uint32_t answer = 0;
    std::atomic<bool> answered{false};
    std::thread put;
    if (gRace.sweepAt == 0) {
      sweep.join();  // the sweep alone, then the later put
    }
    if (gRace.sweepAt != 0 && !AwaitBounded([] { return gRace.sweepReached.load(); })) {
      tried = false;  // the sweep has fewer steps: nothing held
    } else {
      source_ = laterSource;
      put = std::thread([&] {
        answer = PutAgain(true);
        answered = true;
      });
      // The later put runs as far as it goes: to its end, to the step it is held at, or to
      // the wait for the entry the sweep holds.
      if (row.putAt != 0) {
        tried = AwaitBounded([&] { return gRace.putReached || gRace.putWaits || answered; }) &&
                (gRace.putReached || gRace.putWaits);
        EXPECT_EQ(write(sweepHold[1], "x", 1), 1);
        sweep.join();
        EXPECT_EQ(write(putHold[1], "x", 1), 1);
      } else {
        EXPECT_TRUE(AwaitBounded([&] { return gRace.putWaits || answered; }))
            << "the later put neither ended nor waited for the sweep held";
        EXPECT_EQ(write(sweepHold[1], "x", 1), 1);
      }
      put.join();
    }
    EXPECT_EQ(write(sweepHold[1], "x", 1), 1);
    if (sweep.joinable()) {
      sweep.join();
    }
    source_ = theirSource;
    fileIO_BeforeNamedStepHook = nullptr;
    nfcFileDskBeforeSwapInHook = nullptr;
    gNfcPutWaitsForEntry = nullptr;
    *sweepSteps = gRace.sweepSteps;
    *putSteps = gRace.putStepsAtSwapIn >= 0 ? gRace.putSteps - gRace.putStepsAtSwapIn : 0;
    gRace.sweepAt = 0;
    gRace.putAt = 0;
    for (int fd : {sweepHold[0], sweepHold[1], putHold[0], putHold[1]}) {
      close(fd);
    }
    if (!tried) {
      return false;
    }
    // What stands: the later put's disk where it answered done, else the one that stood.
    const std::string name = sub_ + "/" + putName_;
    auto standing = [&] {
      return std::filesystem::exists(name) ? NfcWholeDiskContent(name) : std::vector<uint8_t>();
    };
    std::vector<uint8_t> now = standing();
    bool done = answer == PUTFILE_DONE;
    EXPECT_TRUE(done ? now == later : (now == old_ || now == theirs))
        << "the later put answered " << answer << "; what is at the name is "
        << (now.empty()     ? "no whole disk"
            : now == later  ? "the later put's"
            : now == theirs ? "the killed put's"
            : now == old_   ? "the old disk"
                            : "another")
        << "\n"
        << log.All();
    // A later sweep leaves that disk's names alone.
    NfcSweepEndedPuts();
    EXPECT_TRUE(standing() == now) << "the later sweep changed the disk at the name\n" << log.All();
    std::vector<std::string> names = PutCutNames(sub_);
    names.erase(std::remove(names.begin(), names.end(), putName_ + ".lck"), names.end());
    EXPECT_EQ(names, now == later || now == theirs ? newNames : oldNames)
        << "something is left at a temporary name; the later put answered " << answer << "\n"
        << log.All();
    EXPECT_TRUE(PutCutNames(journal_).empty())
        << "entries left: " << ::testing::PrintToString(PutCutNames(journal_));
    ExpectUsersFilesUntouched();
    ExpectOthersUntouched();
    for (const std::string &entry : PutCutNames(journal_)) {
      std::filesystem::remove(journal_ + "/" + entry);
    }
    return true;
  };
  // Killed at the swap-in's first step (the old disk barely aside) and its last (the new disk in,
  // the old one's removal under way).
  std::vector<int> kills = {swapIn + 1};
  if (steps > swapIn + 1) {
    kills.push_back(steps);
  }
  int tried = 0;
  for (int killAt : kills) {
    // The sweep alone: its steps in the folder, and the later put's in its swap-in.
    int sweepSteps = 0;
    int putSteps = 0;
    {
      SCOPED_TRACE("killed at step " + std::to_string(killAt) + " of " + std::to_string(steps) +
                   ", the sweep alone");
      ASSERT_TRUE(run({killAt, 0, 0}, &sweepSteps, &putSteps));
    }
    if (sweepSteps == 0) {
      continue;  // the killed put left nothing for the sweep to do
    }
    int unused = 0;
    int laterSwapIn = putSteps;
    for (int sweepAt = 1; sweepAt <= sweepSteps; sweepAt++) {
      SCOPED_TRACE("killed at step " + std::to_string(killAt) + " of " + std::to_string(steps) +
                   "; the sweep held at its step " + std::to_string(sweepAt) + " of " +
                   std::to_string(sweepSteps) + " while the later put runs");
      int putStepsHere = 0;
      tried += run({killAt, sweepAt, 0}, &unused, &putStepsHere) ? 1 : 0;
      laterSwapIn = std::max(laterSwapIn, putStepsHere);
    }
    for (int putAt = 1; putAt <= laterSwapIn; putAt++) {
      SCOPED_TRACE("killed at step " + std::to_string(killAt) + " of " + std::to_string(steps) +
                   "; the later put held at its swap-in's step " + std::to_string(putAt) +
                   " while the sweep runs");
      tried += run({killAt, 0, putAt}, &unused, &unused) ? 1 : 0;
    }
  }
  EXPECT_GT(tried, 0) << "no row held the sweep and the later put together";
}

/* A sweep left waiting in the folder of an ended put over (a file system there that never answers
 * one of its steps) holds that put's entry for as long as it waits. Once it is known stuck (a later
 * sweep may enter), puts of that name are not refused for it: each ends whole, and the disk at the
 * name is the latest put's, also after the sweep left waiting has returned. */
TEST_F(NfcPutSweptTest, PutsOfANameWhoseSweepIsLeftWaitingAreNotRefusedForGood) {
  int steps = 0;
  int swapIn = 0;
  std::vector<std::string> newNames;
  ASSERT_NO_FATAL_FAILURE(Control(&steps, &swapIn, &newNames));
  Fresh(true);
  const std::string theirSource = source_;
  const std::string laterSource = dir_ / "later.plax";
  const std::vector<uint8_t> later = MakeFlatDisk(laterSource, kSectors, 7);
  ASSERT_FALSE(later.empty());
  // Long enough for any put here to answer on a loaded machine; short enough for the sweep to be
  // left waiting soon. The puts after keep it: a sweep is judged left waiting by it.
  gNfcTimeouts.requestTimeoutMs = 30000;
  servedKeepsLimit_ = true;
  ASSERT_TRUE(RunKilledPut(true, swapIn + 1, 0)) << "the put over was not killed in its swap-in";
  int hold[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  LogCollector log;
  std::thread sweep = StartHeldSweep(1, hold[0], 0, -1);
  const std::string name = sub_ + "/" + putName_;
  bool reached = AwaitBounded([] { return gRace.sweepReached.load(); });
  EXPECT_TRUE(reached) << "the sweep never reached the killed put's folder";
  if (reached) {
    // Known stuck: a later sweep enters (and leaves the entry the first one holds).
    uint64_t first = NfcPutSweepsStarted();
    EXPECT_TRUE(AwaitBounded([&] {
      NfcSweepEndedPuts();
      return NfcPutSweepsStarted() > first;
    })) << "the sweep held was never left waiting";
    source_ = laterSource;
    for (int put = 1; put <= 2; put++) {
      SCOPED_TRACE("put " + std::to_string(put) + " after the sweep was left waiting");
      EXPECT_EQ(PutAgain(true), PUTFILE_DONE) << log.All();
      EXPECT_TRUE(NfcWholeDiskContent(name) == later) << log.All();
    }
    source_ = theirSource;
  }
  EXPECT_EQ(write(hold[1], "x", 1), 1);
  sweep.join();
  fileIO_BeforeNamedStepHook = nullptr;
  nfcFileDskBeforeSwapInHook = nullptr;
  gNfcPutWaitsForEntry = nullptr;
  gRace.sweepAt = 0;
  close(hold[0]);
  close(hold[1]);
  if (reached) {
    EXPECT_TRUE(NfcWholeDiskContent(name) == later)
        << "the sweep left waiting changed the latest put's disk when it returned\n"
        << log.All();
  }
  ExpectUsersFilesUntouched();
  ExpectOthersUntouched();
  for (const std::string &entry : PutCutNames(journal_)) {
    std::filesystem::remove(journal_ + "/" + entry);
  }
}

/* A new disk or over one; a single-file disk or one with its descriptor apart from its data. */
std::string KilledParamName(const ::testing::TestParamInfo<KilledParam> &info) {
  return std::string(std::get<0>(info.param) ? "OverADisk" : "ANewDisk") +
         (std::get<1>(info.param) ? "DescriptorApart" : "OneFile");
}
INSTANTIATE_TEST_SUITE_P(KindsAndLayouts, NfcPutKilledTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()), KilledParamName);
INSTANTIATE_TEST_SUITE_P(
    KindsAndLayouts, NfcPutKilledShard,
    ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Range(0, kKilledShards)),
    [](const ::testing::TestParamInfo<std::tuple<bool, bool, int>> &info) {
      return KilledParamName(
                 {std::make_tuple(std::get<0>(info.param), std::get<1>(info.param)), info.index}) +
             "Shard" + std::to_string(std::get<2>(info.param));
    });
INSTANTIATE_TEST_SUITE_P(KindsAndLayouts, NfcPutKilledAtOwnFilesTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()), KilledParamName);

}  // namespace
