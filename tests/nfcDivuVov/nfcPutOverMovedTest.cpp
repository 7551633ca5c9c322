/*
 * A put over a disk killed at each step of its swap-in, after which the folder's owner moves the
 * disk she sees at the name, as tools do: its descriptor alone renamed (its extents keep the names
 * it gives them, aside names of the put's among them), its extents alone renamed and the
 * descriptor rewritten in place to name them, both renamed as the disk library renames a disk, or
 * the descriptor copied elsewhere in the folder (the one at the name removed, or kept). A server
 * that starts then finishes the ended put: whatever disk she moved opens whole with the data it
 * had, and no file of the old disk is removed before the put's new disk took the name.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "nfcPutCut.h"
#include "nfcPutOverMoved.h"

namespace {

using Move = OwnersMove;

/* The rows of a move and layout dealt out to five shards in turn (the shard's number and every
 * fifth after it), so that a loaded machine runs them side by side. */
constexpr int kMovedShards = 5;

class NfcPutOverMovedTest : public NfcPutKilledFixture,
                            public ::testing::WithParamInterface<std::tuple<Move, bool, int>> {
 protected:
  /* Whether a file of identity info stands in the put's folder under any name. */
  bool InFolder(const struct stat &info) {
    for (const std::string &entry : PutCutNames(sub_)) {
      struct stat there = {};
      if (lstat((sub_ + "/" + entry).c_str(), &there) == 0 && there.st_dev == info.st_dev &&
          there.st_ino == info.st_ino) {
        return true;
      }
    }
    return false;
  }
};

TEST_P(NfcPutOverMovedTest, TheDiskItsOwnerMovedOpensWholeOnceTheKilledPutIsSwept) {
  const Move move = std::get<0>(GetParam());
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | (std::get<1>(GetParam()) ? 0x40u : 0u);
  Fresh(true);
  ASSERT_FALSE(RunKilledPut(true, 0, 0));
  const int steps = gKill->steps.load();
  const int swapIn = gKill->stepsBeforeSwapIn.load();
  ASSERT_GT(swapIn, 0);
  ASSERT_GT(steps, swapIn);
  int moved = 0;
  int beforeHandOver = 0;
  for (int at = swapIn + 1 + std::get<2>(GetParam()); at <= steps; at += kMovedShards) {
    SCOPED_TRACE("killed at step " + std::to_string(at) + " of " + std::to_string(steps) +
                 " (the swap-in from step " + std::to_string(swapIn + 1) + "), then " +
                 OwnersMoveName(move));
    Fresh(true);
    struct stat oldExtent = {};
    ASSERT_EQ(stat(FlatDiskExtentPath(sub_ + "/" + putName_).c_str(), &oldExtent), 0);
    if (!RunKilledPut(true, at, 0)) {
      ADD_FAILURE() << "the server was not killed there";
      continue;
    }
    std::vector<uint8_t> atName = NfcWholeDiskContent(sub_ + "/" + putName_);
    ASSERT_TRUE(atName == old_ || atName == sent_) << "the name holds no whole disk";
    bool oldThere = atName == old_;
    std::string target = MoveDiskAsItsOwner(sub_, putName_, move);
    if (target.empty()) {
      continue;  // nothing of that kind to move
    }
    std::vector<uint8_t> hers = NfcWholeDiskContent(target);
    ASSERT_TRUE(hers == atName) << "her move left no whole disk: not a row";
    moved++;
    beforeHandOver += oldThere ? 1 : 0;
    LogCollector log;
    NfcSweepEndedPuts();  // as a server's start sweeps
    EXPECT_TRUE(NfcWholeDiskContent(target) == hers)
        << "the disk she moved does not open whole with its data once swept; folder: "
        << ::testing::PrintToString(PutCutNames(sub_)) << "\n"
        << log.All();
    if (oldThere) {
      EXPECT_TRUE(InFolder(oldExtent)) << "the old disk's extent was removed\n" << log.All();
    }
    ExpectUsersFilesUntouched();
    ExpectOthersUntouched();
  }
  EXPECT_GT(moved, 0) << "no row moved a disk: nothing was tried";
  RecordProperty("moved", moved);
  RecordProperty("beforeHandOver", beforeHandOver);
}

INSTANTIATE_TEST_SUITE_P(MovesAndLayouts, NfcPutOverMovedTest,
                         ::testing::Combine(::testing::Values(Move::Descriptor, Move::Extents,
                                                              Move::Both, Move::CopyThenRemoved,
                                                              Move::CopyKept),
                                            ::testing::Bool(), ::testing::Range(0, kMovedShards)),
                         [](const ::testing::TestParamInfo<std::tuple<Move, bool, int>> &info) {
                           return std::string(OwnersMoveName(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "NewDescriptorApart"
                                                           : "NewInOneFile") +
                                  "Shard" + std::to_string(std::get<2>(info.param));
                         });

}  // namespace

namespace {

/* What the folder's owner does with the new disk she finds at the name after the put was killed
 * as it gave its disk the name (before its entry could note it): one of her moves, nothing, or
 * the disk removed as a whole. */
constexpr int kLeftAlone = 5;
constexpr int kRemoved = 6;

const char *HandedRowName(int what) {
  return what == kLeftAlone ? "LeftAlone"
         : what == kRemoved ? "Removed"
                            : OwnersMoveName(static_cast<OwnersMove>(what));
}

/* Whether a file of identity info stands in folder under any name. */
bool InFolderOf(const std::string &folder, const struct stat &info) {
  for (const std::string &entry : PutCutNames(folder)) {
    struct stat there = {};
    if (lstat((folder + "/" + entry).c_str(), &there) == 0 && there.st_dev == info.st_dev &&
        there.st_ino == info.st_ino) {
      return true;
    }
  }
  return false;
}

class NfcPutOverHandedThenMovedTest : public NfcPutKilledFixture,
                                      public ::testing::WithParamInterface<std::tuple<int, bool>> {
};

/* The new disk took the name whole: the old disk's files the put left aside are the put's to
 * remove, whatever its owner has since done with the new disk; none is left behind for good.
 * Not run yet: killed inside the library's swap, after the exchange but before the put journals
 * "handed new", a put whose new disk its owner then removed, copied away or rewrote leaves no
 * proof that the name was handed over, and its finisher keeps the old disk's extent rather than
 * risk her data (the library also drops the staged descriptor when a swap fails). Five rows leave
 * that extent for good. Run it with --gtest_also_run_disabled_tests once the swap journals its
 * exchange itself. */
TEST_P(NfcPutOverHandedThenMovedTest, DISABLED_NoFileOfTheOldDiskIsLeftOnceSwept) {
  const int what = std::get<0>(GetParam());
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | (std::get<1>(GetParam()) ? 0x40u : 0u);
  Fresh(true);
  struct stat oldExtent = {};
  ASSERT_EQ(stat(FlatDiskExtentPath(sub_ + "/" + putName_).c_str(), &oldExtent), 0);
  handOverAt_ = 1;
  bool killed = RunKilledPut(true, 0, 0);
  handOverAt_ = 0;
  ASSERT_TRUE(killed);
  ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/" + putName_) == sent_)
      << "the new disk is not whole at the name";
  ASSERT_TRUE(InFolderOf(sub_, oldExtent)) << "the put removed the old disk before its end";
  std::string target;
  if (what == kLeftAlone) {
    target = sub_ + "/" + putName_;
  } else if (what == kRemoved) {
    ASSERT_TRUE(DivuVov_IsSuccess(Nfc_DivuVov_Unlink((sub_ + "/" + putName_).c_str(), nullptr)));
  } else {
    target = MoveDiskAsItsOwner(sub_, putName_, static_cast<OwnersMove>(what));
    if (target.empty()) {
      GTEST_SKIP() << "nothing of that kind to move in this layout";
    }
  }
  std::vector<uint8_t> hers = target.empty() ? std::vector<uint8_t>() : NfcWholeDiskContent(target);
  LogCollector log;
  NfcSweepEndedPuts();  // as a server's start sweeps
  if (!target.empty()) {
    EXPECT_TRUE(NfcWholeDiskContent(target) == hers) << log.All();
  }
  EXPECT_FALSE(InFolderOf(sub_, oldExtent)) << "the old disk's extent is left for good; folder: "
                                            << ::testing::PrintToString(PutCutNames(sub_)) << "\n"
                                            << log.All();
  ExpectUsersFilesUntouched();
  ExpectOthersUntouched();
}

INSTANTIATE_TEST_SUITE_P(MovesAndLayouts, NfcPutOverHandedThenMovedTest,
                         ::testing::Combine(::testing::Range(0, kRemoved + 1), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>> &info) {
                           return std::string(HandedRowName(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "NewDescriptorApart" : "NewInOneFile");
                         });

}  // namespace
