#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "childSteps.h"
#include "id.h"

namespace {

constexpr uid_t kUser = 12345;
constexpr gid_t kGroup = 23456;
constexpr uid_t kNone = static_cast<uid_t>(-1);

/* Id changes would leak into later tests: each case changes ids only in a child process, which
 * reports the first step that went wrong (nothing when all went right). The child leaves with
 * _exit: the leak checker cannot inspect a process whose threads run under other ids. */
class IdRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root: the cases switch between root and another user";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

std::string Ids() {
  uid_t r, e, s;
  gid_t gr, ge, gs;
  getresuid(&r, &e, &s);
  getresgid(&gr, &ge, &gs);
  std::string ids = "uids ";
  ids += std::to_string(r) + "/" + std::to_string(e) + "/" + std::to_string(s);
  ids += " gids " + std::to_string(gr) + "/" + std::to_string(ge) + "/" + std::to_string(gs);
  return ids;
}

bool ResUidIs(uid_t real, uid_t effective, uid_t saved) {
  uid_t r, e, s;
  return getresuid(&r, &e, &s) == 0 && r == real && e == effective && s == saved;
}

TEST_F(IdRootTest, BeginRootAsRootChangesNothing) {
  uid_t saved = Id_BeginRoot();
  EXPECT_EQ(saved, kNone);
  EXPECT_EQ(geteuid(), 0u);
  Id_EndRoot(saved);
  EXPECT_EQ(geteuid(), 0u);
}

std::string BracketRestoresTheUser() {
  if (Id_SetRESUid(kNone, kUser, kNone) != 0 || !ResUidIs(0, kUser, 0)) {
    return "set the effective user: " + Ids();
  }
  uid_t saved = Id_BeginRoot();
  if (saved != kUser || !ResUidIs(0, 0, 0)) {
    return "begin root returned " + std::to_string(saved) + ": " + Ids();
  }
  uid_t inner = Id_BeginRoot();  // nested bracket: root is held already
  if (inner != kNone) {
    return "nested begin root returned " + std::to_string(inner);
  }
  Id_EndRoot(inner);
  if (geteuid() != 0) {
    return "nested end root dropped root: " + Ids();
  }
  Id_EndRoot(saved);
  if (!ResUidIs(0, kUser, 0)) {
    return "end root: " + Ids();
  }
  Id_EndRoot(kUser);  // already that user: nothing to do
  return ResUidIs(0, kUser, 0) ? "" : "second end root: " + Ids();
}

TEST_F(IdRootTest, BeginAndEndRootRestoreTheEffectiveUser) {
  EXPECT_CHILD_SUCCEEDS(BracketRestoresTheUser);
}

/* As a set-uid program sees it: the caller's group, root as the saved user. What the bracket
 * creates belongs to group root; afterwards the caller's group is back. */
std::string BracketTakesGroupRootForItsSteps() {
  if (Id_SetRESGid(kGroup, kGroup, kNone) != 0 || Id_SetRESUid(kUser, kUser, 0) != 0) {
    return "become the caller: " + Ids();
  }
  uid_t saved = Id_BeginRoot();
  if (saved != kUser || geteuid() != 0 || getegid() != 0) {
    return "begin root: " + Ids();
  }
  uid_t inner = Id_BeginRoot();
  Id_EndRoot(inner);
  if (geteuid() != 0 || getegid() != 0) {
    return "nested bracket: " + Ids();
  }
  Id_EndRoot(saved);
  if (!ResUidIs(kUser, kUser, 0) || getegid() != kGroup || getgid() != kGroup) {
    return "end root: " + Ids();
  }
  return "";
}

TEST_F(IdRootTest, BracketTakesGroupRootAndGivesItBack) {
  EXPECT_CHILD_SUCCEEDS(BracketTakesGroupRootForItsSteps);
}

std::string OnlyTheCallingThreadChanges() {
  if (Id_SetRESUid(kNone, kUser, kNone) != 0) {
    return "set the effective user: " + Ids();
  }
  uid_t otherThreadUid = kNone;
  std::thread([&] { otherThreadUid = geteuid(); }).join();  // new threads copy the creator
  if (otherThreadUid != kUser) {
    return "new thread has euid " + std::to_string(otherThreadUid);
  }
  std::thread([] { Id_EndRoot(0); }).join();  // a thread's change stays its own
  return geteuid() == kUser ? "" : "another thread's change reached this one: " + Ids();
}

TEST_F(IdRootTest, WrappersChangeOnlyTheCallingThread) {
  EXPECT_CHILD_SUCCEEDS(OnlyTheCallingThreadChanges);
}

std::string GroupAndPairWrappers() {
  if (Id_SetRESGid(kNone, kGroup, kNone) != 0 || getegid() != kGroup || getgid() != 0) {
    return "Id_SetRESGid: " + Ids();
  }
  if (Id_SetREGid(kGroup + 1, kNone) != 0 || getgid() != kGroup + 1) {
    return "Id_SetREGid: " + Ids();
  }
  if (Id_SetGid(kGroup + 2) != 0 || getgid() != kGroup + 2 || getegid() != kGroup + 2) {
    return "Id_SetGid: " + Ids();
  }
  if (Id_SetREUid(kNone, kUser) != 0 || geteuid() != kUser || getuid() != 0) {
    return "Id_SetREUid: " + Ids();
  }
  return "";
}

TEST_F(IdRootTest, GroupAndPairWrappers) {
  EXPECT_CHILD_SUCCEEDS(GroupAndPairWrappers);
}

std::string RootLostForGood() {
  if (Id_SetUid(kUser) != 0 || !ResUidIs(kUser, kUser, kUser)) {
    return "Id_SetUid: " + Ids();
  }
  // Root cannot be regained: the bracket goes on without it and the step fails on its own.
  uid_t saved = Id_BeginRoot();
  if (saved != kUser || geteuid() != kUser) {
    return "begin root returned " + std::to_string(saved) + ": " + Ids();
  }
  Id_EndRoot(saved);
  errno = 0;
  if (Id_SetUid(0) != -1 || errno != EPERM) {
    return "Id_SetUid(0) as a user did not fail with EPERM";
  }
  return geteuid() == kUser ? "" : "end root: " + Ids();
}

TEST_F(IdRootTest, WithoutASavedRootTheBracketGoesOnWithoutIt) {
  EXPECT_CHILD_SUCCEEDS(RootLostForGood);
}

}  // namespace
