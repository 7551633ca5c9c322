/*
 * The server's process ends at one step of a put on a file system that keeps no extended
 * attributes (a FUSE file system of the test's own passing every request through, rename flags
 * too, that takes none): nothing of the put can be marked there, and still the next put of the
 * name finishes what the ended one left, from the server's own journal, and leaves no file at a
 * temporary name.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nfcPutOnPassThrough.h"

namespace {

class NfcPutKilledNoXattrsTest : public NfcPutOnPassThrough<NfcPutKilledFixture>,
                                 public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    NfcPutOnPassThrough::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    std::string probe = sub_ + "/probe";
    std::ofstream(probe) << "probe";
    ASSERT_NE(setxattr(probe.c_str(), "trusted.probe", "x", 1, 0), 0)
        << "the file system takes extended attributes: nothing to try";
    ASSERT_EQ(errno, ENOTSUP);
    std::filesystem::remove(probe);
  }
};

TEST_P(NfcPutKilledNoXattrsTest, AnEndedPutLeavesNothingAtATemporaryNameOnceTheNextPutIsDone) {
  bool over = GetParam();
  Fresh(over);
  ASSERT_FALSE(RunKilledPut(over, 0, 0));
  int steps = gKill->steps.load();
  ASSERT_GT(steps, 0);
  ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
  std::vector<std::string> newNames = PutCutNames(sub_);
  // Up to 16 steps spread evenly over the whole put, its last among them.
  std::vector<int> rows;
  for (int at = 1; at <= steps; at += (steps + 15) / 16) {
    rows.push_back(at);
  }
  if (rows.back() != steps) {
    rows.push_back(steps);
  }
  int killed = 0;
  int leftBehind = 0;
  for (int at : rows) {
    SCOPED_TRACE("killed at step " + std::to_string(at) + " of " + std::to_string(steps));
    Fresh(over);
    std::vector<std::string> before = PutCutNames(sub_);
    if (!RunKilledPut(over, at, 0)) {
      continue;
    }
    killed++;
    leftBehind += PutCutNames(sub_).size() > before.size() ? 1 : 0;
    ExpectFinishedByTheNextPut(over, newNames);
  }
  EXPECT_GT(killed, 0) << "no row killed the server: nothing was tried";
  EXPECT_GT(leftBehind, 0) << "no killed put left a file behind: nothing was finished";
  RecordProperty("killed", killed);
}

/* A put killed once its disk was given its name (before its entry noted it, and as its entry was
 * about to go), on a file system that keeps neither generations nor birth times: its owner renames
 * the disk to a name of the same stem, as the disk library renames a disk (its files first, its
 * descriptor written anew), and writes a file of her own beside it; the file system gives her new
 * descriptor and her file inode numbers that files the put made had (gone since). Neither a
 * server's start (its sweep) nor the next put of the old name takes any of them for the ended
 * put's. */
TEST_P(NfcPutKilledNoXattrsTest, ARenamedDiskAndNumbersReusedByHerFilesAreNeverTheEndedPuts) {
  bool over = GetParam();
  // Its descriptor apart: the put removes files it made (its temporary descriptor), whose numbers
  // are then free.
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | 0x40u;
  std::vector<HandOverRow> rows = RowsAfterTheHandOver(over);
  ASSERT_FALSE(HasFailure());
  rows.resize(2);  // the hand-over's own steps: before the entry notes it, and as it goes
  const std::string renamed = sub_ + "/new2.plax";
  const std::string hers = sub_ + "/new2-notes.bin";
  int tried = 0;
  for (const HandOverRow &row : rows) {
    SCOPED_TRACE("killed at the hand-over's step " + std::to_string(row.handOverAt));
    Fresh(over);
    handOverAt_ = row.handOverAt;
    bool killed = RunKilledPut(over, row.stepAt, 0);
    handOverAt_ = 0;
    ASSERT_TRUE(killed);
    ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/" + putName_) == sent_);
    // The numbers of the files the entry says the put made that no file of the folder has now.
    std::string entry;
    for (const std::string &name : PutCutNames(journal_)) {
      if (name.find(".put") != std::string::npos) {
        entry = journal_ + "/" + name;
      }
    }
    ASSERT_FALSE(entry.empty()) << "the killed put left no entry";
    ASSERT_TRUE(RenameAsItsOwner("new2.plax"));
    std::ofstream(hers, std::ios::binary) << "hers alone";
    std::vector<ino_t> present;
    for (const std::string &name : PutCutNames(sub_)) {
      struct stat info = {};
      if (lstat((sub_ + "/" + name).c_str(), &info) == 0) {
        present.push_back(info.st_ino);
      }
    }
    std::vector<ino_t> gone;
    std::ifstream lines(entry);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string tag;
      unsigned long long dev = 0;
      unsigned long long ino = 0;
      if ((words >> tag >> dev >> ino) && tag == "made" &&
          std::find(present.begin(), present.end(), ino) == present.end()) {
        gone.push_back(static_cast<ino_t>(ino));
      }
    }
    ASSERT_FALSE(gone.empty()) << "no file the put made has gone: no number to hand out again";
    tried++;
    mount_->ReportInode("/new2.plax", gone.front());
    mount_->ReportInode("/new2-notes.bin", gone.back());
    ASSERT_TRUE(NfcWholeDiskContent(renamed) == sent_);
    LogCollector log;
    SweepAsAServerStarts();
    EXPECT_TRUE(NfcWholeDiskContent(renamed) == sent_)
        << "the sweep took a file of the renamed disk\n"
        << log.All();
    EXPECT_EQ(FileBytes(hers), "hers alone") << log.All();
    EXPECT_EQ(PutAgain(false), PUTFILE_DONE) << log.All();
    EXPECT_TRUE(NfcWholeDiskContent(renamed) == sent_)
        << "the next put of the old name took a file of the renamed disk\n"
        << log.All();
    EXPECT_EQ(FileBytes(hers), "hers alone") << log.All();
  }
  EXPECT_GT(tried, 0);
}

/* A put over a disk, or of a new one. */
INSTANTIATE_TEST_SUITE_P(Kinds, NfcPutKilledNoXattrsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "OverADisk" : "ANewDisk");
                         });

}  // namespace
