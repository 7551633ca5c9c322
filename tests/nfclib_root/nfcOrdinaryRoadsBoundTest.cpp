/*
 * The ordinary roads table (nfcOrdinaryRoads.h) on a tree served through a bind mount of it (in a
 * mount namespace of the test's own), the extent named by its absolute text.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "nfcOrdinaryRoads.h"
#include "smallFileSystem.h"

namespace {

using ordinary_roads::AllRoads;
using ordinary_roads::CellName;
using ordinary_roads::LinkKind;

class OrdinaryRoadsBoundTest : public ordinary_roads::OrdinaryRoadsTest {
 protected:
  void SetUp() override {
    // Before anything of the server is held: it resolves in the namespace the mount is made in.
    std::string reason = EnterPrivateMounts();
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    OrdinaryRoadsTest::SetUp();
  }
  std::string BindTree(const std::string &real, const std::string &at) override {
    if (mount(real.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "cannot bind " << real << " at " << at << ": " << strerror(errno);
    }
    return "";
  }
};

TEST_P(OrdinaryRoadsBoundTest, TheRoadWorksAsOnAPlainDisk) {
  RunCell();
}

INSTANTIATE_TEST_SUITE_P(Links, OrdinaryRoadsBoundTest,
                         ::testing::Combine(::testing::Values(LinkKind::kBoundTree),
                                            ::testing::ValuesIn(AllRoads())),
                         CellName);

}  // namespace
