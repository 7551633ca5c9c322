/*
 * The server's journal of puts on a file system that fills part-way through a put (a FUSE file
 * system of the test's own that cuts a write short once its budget is spent, then refuses every
 * one): a new disk is put all the same, unjournalled; a put over fails before its swap-in and the
 * old disk stays at its name whole; nothing of either put is left beside the disk, no entry is
 * left in the journal, and the next put of the name, with room again, is done.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "nfcPutOnPassThrough.h"

namespace {

class NfcPutJournalFullTest : public NfcPutOnPassThrough<NfcPutCutFixture>,
                              public ::testing::WithParamInterface<bool> {
 protected:
  bool JournalOnMount() const override { return true; }

  /* The journal's entries in the backing folder: a file removed while still open is kept there
   * under a hidden name by the FUSE library until its last close, which reaches it after the put
   * has answered; such a file is no entry. */
  std::vector<std::string> Entries() {
    std::vector<std::string> names = PutCutNames(backing_);
    names.erase(
        std::remove_if(names.begin(), names.end(),
                       [](const std::string &name) { return name.rfind(".fuse_hidden", 0) == 0; }),
        names.end());
    return names;
  }

  /* A whole disk put of the source at the name, over the disk there when over; its answer. */
  uint32_t Put(bool over) { return PutServed(over, AllowUnderTree); }
};

TEST_P(NfcPutJournalFullTest, AJournalThatCannotBeWrittenWholeLeavesAWholeDiskAtTheName) {
  bool over = GetParam();
  std::vector<uint8_t> old;
  auto fresh = [&] {
    EmptyFolder();
    if (over) {
      old = MakeFlatDisk(sub_ + "/new.plax", 8, 3);
    }
  };
  // A control run with room: the bytes one put writes to its journal.
  fresh();
  std::vector<std::string> oldNames = PutCutNames(sub_);
  long long before = mount_->Written();
  ASSERT_EQ(Put(over), PUTFILE_DONE);
  long long total = mount_->Written() - before;
  ASSERT_GT(total, 0) << "the put wrote no journal";
  ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
  std::vector<std::string> newNames = PutCutNames(sub_);
  EXPECT_TRUE(Entries().empty()) << "a finished put left its entry: "
                                 << ::testing::PrintToString(Entries());
  // The file system fills after each of 16 budgets spread over what the put writes there, and
  // at every 24th byte of the entry's first 480, its head (the put's process, folder, machine,
  // boot and the folder's text) and first lines.
  std::vector<long long> budgets;
  for (long long budget = 0; budget < std::min(total, 480LL); budget += 24) {
    budgets.push_back(budget);
  }
  for (long long budget = 480; budget < total; budget += (total + 15) / 16) {
    budgets.push_back(budget);
  }
  int failed = 0;
  for (long long budget : budgets) {
    SCOPED_TRACE("room for " + std::to_string(budget) + " of the journal's " +
                 std::to_string(total) + " bytes");
    fresh();
    mount_->SetWriteBudget(budget);
    uint32_t type = Put(over);
    mount_->SetWriteBudget(-1);
    bool done = type == PUTFILE_DONE;
    failed += done ? 0 : 1;
    EXPECT_TRUE(done || over) << "a new disk is put without its entry";
    EXPECT_TRUE(!done || !over || budget > 0) << "a put over was done without its entry";
    std::vector<uint8_t> now = NfcWholeDiskContent(sub_ + "/new.plax");
    EXPECT_TRUE(done ? now == sent_ : now == old)
        << (done ? "done" : "failed") << ": the name holds no whole disk of its word";
    EXPECT_EQ(PutCutNames(sub_), done ? newNames : oldNames) << "something of the put is left";
    EXPECT_TRUE(Entries().empty())
        << "the put left an entry: " << ::testing::PrintToString(Entries());
    // With room again, the next put over is done.
    EXPECT_EQ(Put(true), PUTFILE_DONE);
    EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
    EXPECT_EQ(PutCutNames(sub_), newNames);
  }
  if (over) {
    EXPECT_GT(failed, 0) << "no put over met a full journal";
  }
}

/* A put over a disk, or of a new one. */
INSTANTIATE_TEST_SUITE_P(Kinds, NfcPutJournalFullTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "OverADisk" : "ANewDisk");
                         });

}  // namespace
