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

#include <filesystem>
#include <fstream>
#include <memory>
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

/* A put over a disk, or of a new one. */
INSTANTIATE_TEST_SUITE_P(Kinds, NfcPutKilledNoXattrsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "OverADisk" : "ANewDisk");
                         });

}  // namespace
