/*
 * A put over a disk whose session ends at its time limit, on a file system that keeps no birth
 * times (a FUSE file system of the test's own passing every request through, rename flags too):
 * whichever step waits, the name holds the old disk whole or the new one whole, and nothing of
 * either is left at a temporary name. The old disk's files the swap-in writes as it steps aside
 * are known for the put's own by the descriptors that made them, not by when they were born.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>

#include "nfcPutOnPassThrough.h"

namespace {

/* The caller's permission check waits, else a step on a name; the shard of the steps (every fifth
 * from it), so that a loaded machine runs them side by side. */
using SeamShard = std::tuple<bool, int>;
constexpr int kSeamShards = 5;

class NfcPutCutNoBirthTimesTest : public NfcPutOnPassThrough<NfcPutCutFixture>,
                                  public ::testing::WithParamInterface<SeamShard> {
 protected:
  void SetUp() override {
    NfcPutOnPassThrough::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    std::ofstream(sub_ + "/probe") << "probe";
    struct statx probe;
    ASSERT_EQ(statx(AT_FDCWD, (sub_ + "/probe").c_str(), AT_SYMLINK_NOFOLLOW,
                    STATX_INO | STATX_BTIME, &probe),
              0);
    if ((probe.stx_mask & STATX_BTIME) != 0) {
      GTEST_SKIP() << "this kernel and FUSE library give birth times: no file system without "
                      "them to try";
    }
  }
};

TEST_P(NfcPutCutNoBirthTimesTest, APutOverCutAtAnyStepLeavesOneWholeDiskAndNoTemporaryName) {
  bool permission = std::get<0>(GetParam());
  EveryPlacement({permission ? "the permission check waits" : "a step on a name waits", permission},
                 {"over a disk", true}, std::get<1>(GetParam()), kSeamShards);
}

INSTANTIATE_TEST_SUITE_P(Seams, NfcPutCutNoBirthTimesTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, kSeamShards)),
                         [](const ::testing::TestParamInfo<SeamShard> &info) {
                           return std::string(std::get<0>(info.param) ? "PermissionWaits"
                                                                      : "NamedStepWaits") +
                                  "Shard" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
