/*
 * The options a partition mount hands to mount(8): root keeps what it asked for; anyone else
 * loses "suid" and "dev" in any letter case and always gets "nosuid" and "nodev" last, spelt as
 * mount(8) knows them; -r adds "ro" and refuses "rw".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuseMnt.h"

namespace {

struct OptionCase {
  const char *name;
  const char *mountOptions; /* -o, or none */
  bool readOnly;            /* -r */
  bool realRoot;
  std::vector<std::string> expected;
};

const OptionCase kCases[] = {
    {"NoOptionsRoot", nullptr, false, true, {"nosuid", "nodev"}},
    {"NoOptionsUser", nullptr, false, false, {"nosuid", "nodev"}},
    {"NoOptionsReadOnly", nullptr, true, false, {"nosuid", "nodev", "ro"}},
    {"RootKeepsItsOwn", "suid,dev,noatime", false, true, {"suid", "dev", "noatime"}},
    {"RootReadOnly", "noatime", true, true, {"noatime", "ro"}},
    {"UserLosesSuidAndDevInAnyCase",
     "SUID,noatime,Dev",
     false,
     false,
     {"noatime", "nosuid", "nodev"}},
    {"UserOtherCaseDoesNotStandIn",
     "NOSUID,NoDev",
     false,
     false,
     {"NOSUID", "NoDev", "nosuid", "nodev"}},
    {"UserOwnNosuidStaysSafeLast",
     "nosuid,nodev,sync",
     false,
     false,
     {"nosuid", "nodev", "sync", "nosuid", "nodev"}},
    {"EmptyTokensSkipped", ",noatime,,", false, true, {"noatime"}},
    {"ReadOnlyNotTwice", "RO,noatime", true, false, {"RO", "noatime", "nosuid", "nodev"}},
};

class MountOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(MountOptions, AreBuiltForTheCaller) {
  const OptionCase &each = GetParam();
  std::vector<std::string> options = {"left over"};
  ASSERT_TRUE(FuseMntBuildMountOptions(each.mountOptions, each.readOnly, each.realRoot, &options));
  EXPECT_EQ(options, each.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MountOptions, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OptionCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(MountOptionsRefusal, ReadOnlyWithRwInAnyCase) {
  std::vector<std::string> options;
  ASSERT_TRUE(FuseMntBuildMountOptions("noatime,rw", false, false, &options));
  for (const char *text : {"rw", "noatime,RW", "Rw,ro"}) {
    EXPECT_FALSE(FuseMntBuildMountOptions(text, true, true, &options)) << text;
    EXPECT_FALSE(FuseMntBuildMountOptions(text, true, false, &options)) << text;
  }
}

}  // namespace
