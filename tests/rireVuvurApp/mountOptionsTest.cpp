/*
 * The options a partition mount hands to mount(8): root keeps what it asked for; anyone else
 * loses "suid" and "dev" in any letter case and always gets "nosuid" and "nodev" last, spelt as
 * mount(8) knows them; -r adds "ro" and refuses "rw".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuseMnt.h"
#include "hostileNames.h"
#include "log.h"
#include "rireVuvur.h"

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

namespace {

std::vector<std::string> logLines;

void CollectLine(int, const char *text) {
  logLines.emplace_back(text);
}

bool Logged(const std::string &text) {
  for (const std::string &line : logLines) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

/* A caller who is not root gets only harmless options through; the first one off the list
 * refuses the mount with its name. Root keeps anything. */
TEST(MountOptionsRefusal, UserOptionsOffTheAllowList) {
  struct Case {
    const char *options;
    const char *refused; /* nullptr: accepted */
  };
  const Case cases[] = {
      {"ro,noatime,lazytime,dirsync,nodiratime", nullptr},
      {"uid=1000,gid=100,umask=077,fmask=0133,dmask=022,iocharset=utf8,utf8", nullptr},
      {"NOATIME,Sync", nullptr},
      {"noatime,x-gvfs-show", "x-gvfs-show"},
      {"loop=/dev/loop3", "loop=/dev/loop3"},
      {"shared", "shared"},
      {"rbind", "rbind"},
      {"errors=panic", "errors=panic"},
      {"journal_path=/dev/sda1", "journal_path=/dev/sda1"},
      {"uid=root", "uid=root"},
      {"umask=0x1ff", "umask=0x1ff"},
      {"iocharset=../../x", "iocharset=../../x"},
      {"context=system_u:object_r:x", "context=system_u:object_r:x"},
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(each.options);
    std::vector<std::string> options;
    logLines.clear();
    Log_SetCallback(CollectLine);
    bool accepted = FuseMntBuildMountOptions(each.options, false, false, &options);
    Log_SetCallback(nullptr);
    if (each.refused == nullptr) {
      EXPECT_TRUE(accepted);
    } else {
      EXPECT_FALSE(accepted);
      EXPECT_TRUE(Logged(std::string("Mount option '") + each.refused + "' is not allowed.\n"));
    }
    EXPECT_TRUE(FuseMntBuildMountOptions(each.options, false, true, &options));
  }
}

/* Options that leave a journal or log unreplayed only keep a mount from writing its device: a
 * caller who is not root may give them to a read-only mount (-r, or "ro" last), to no other. */
TEST(MountOptionsRefusal, NoReplayOnlyOnAReadOnlyMount) {
  struct Case {
    const char *options;
    bool readOnly;
    bool accepted;
  };
  const Case cases[] = {
      {"norecovery", true, true},           {"noload", true, true},
      {"ro,NoRecovery", false, true},       {"rw,noload,ro", false, true},
      {"norecovery", false, false},         {"ro,noload,rw", false, false},
      {"rescue=nologreplay", true, true},   {"nologreplay,ro", false, true},
      {"rescue=nologreplay", false, false}, {"ro,nologreplay,rw", false, false},
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(each.options);
    std::vector<std::string> options;
    logLines.clear();
    Log_SetCallback(CollectLine);
    bool accepted = FuseMntBuildMountOptions(each.options, each.readOnly, false, &options);
    Log_SetCallback(nullptr);
    EXPECT_EQ(accepted, each.accepted);
    if (!each.accepted) {
      EXPECT_TRUE(Logged("' is allowed only on a read-only mount (-r).\n"));
    }
    EXPECT_TRUE(FuseMntBuildMountOptions(each.options, each.readOnly, true, &options));
  }
}

/* Names in listings: nothing that ends a line or reaches the terminal passes raw. */
TEST(Printable, EscapesControlsAndKeepsText) {
  struct Case {
    const char *text;
    const char *printed;
  };
  const Case cases[] = {
      {"/vm/disk.plax", "/vm/disk.plax"},
      {"a\nb\tc\rd\\e", "a\\nb\\tc\\rd\\\\e"},
      {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe"},
      {"\xc2\x9b"
       "1m",
       "\\xc2\\x9b1m"},  // C1 control in UTF-8
      {"\x9b"
       "1m",
       "\\x9b1m"},                          // a lone byte that is not UTF-8
      {"\xe2\x82", "\\xe2\\x82"},           // a sequence cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xc0\xaf", "\\xc0\\xaf"},           // an overlong form
      {"", ""},
  };
  for (const Case &each : cases) {
    EXPECT_EQ(FuseMntPrintable(each.text), each.printed) << each.text;
  }
  EXPECT_EQ(FuseMntPrintable(nullptr), "(null)");
  // Names that steer a terminal, reorder the text around them or forge a line: escaped the same
  // way as the lock layer's warnings and the log escape them.
  for (const HostileName &name : HostileNames()) {
    EXPECT_EQ(FuseMntPrintable(name.bytes.c_str()), name.escaped) << name.what;
    EXPECT_EQ(RireVuvur_Printable(name.bytes), name.escaped) << name.what;
  }
}

}  // namespace
