/*
 * File locks between real processes: shared and exclusive holders, waiting, stale members of
 * ended processes, members of other hosts, the older layouts, planted links and the umask.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "fileLock.h"
#include "fileLockTestSupport.h"
#include "hostileNames.h"
#include "logCollector.h"
#include "msgList.h"
#include "zombieProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsecSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class FileLockTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "disk.img"; }
  std::string LockDir() const { return Path() + ".lck"; }

  /* A member record of this host for a process and its start time. */
  std::string OwnHostRecord(pid_t pid, uint64_t startTime, uint32_t number,
                            const char *type) const {
    return MemberRecord(std::string(FileLockGetMachineID()) + " " + std::to_string(pid) + "-" +
                        std::to_string(startTime) + "(test) " + std::to_string(number) + " " +
                        type + " " + std::to_string(startTime) + " lc=" + LocationHash(LockDir()));
  }

  void PlantMember(const std::string &name, const std::string &record) const {
    mkdir(LockDir().c_str(), 0755);
    WriteBytes(LockDir() + "/" + name, record);
  }

  void AwaitWaiterPolling(FileWatch *holderReads);

  LockScratchDir dir_;
};

/* Shared holders do not wait for each other; an exclusive request waits for every one. */
TEST_F(FileLockTest, SharedLocksCoexistAndExcludeExclusive) {
  LockHolder holder;
  ASSERT_EQ(holder.Start(Path(), true), 0);

  int err = -1;
  FileLockToken *shared = FileLock_Lock(Path().c_str(), true, 0, &err, nullptr);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(Members(LockDir()).size(), 2u);

  MsgList *msgs = nullptr;
  FileLockToken *exclusive = FileLock_Lock(Path().c_str(), false, 0, &err, &msgs);
  EXPECT_EQ(exclusive, nullptr);
  EXPECT_EQ(err, 0) << "an expired wait is not an error";
  ASSERT_NE(msgs, nullptr);
  EXPECT_STREQ(MsgList_GetLastId(msgs), "msg.fileLock.posix");
  char *text = MsgList_ToString(msgs);
  EXPECT_NE(strstr(text, "A file locking error (11) has occurred"), nullptr) << text;
  free(text);
  MsgList_Free(msgs);
  EXPECT_EQ(Members(LockDir()).size(), 2u) << "the refused request left its member behind";

  EXPECT_TRUE(FileLock_Unlock(shared, &err, nullptr));
  EXPECT_EQ(holder.Release(), 0);
  EXPECT_FALSE(Exists(LockDir())) << "the last release removes the lock directory";
}

TEST_F(FileLockTest, ExclusiveHolderExcludesEveryone) {
  LockHolder holder;
  ASSERT_EQ(holder.Start(Path(), false), 0);
  for (bool readOnly : {true, false}) {
    int err = -1;
    EXPECT_EQ(FileLock_Lock(Path().c_str(), readOnly, 0, &err, nullptr), nullptr) << readOnly;
    EXPECT_EQ(err, 0);
  }
  LockHolder second;
  EXPECT_EQ(second.Start(Path(), false), EAGAIN) << "another process is refused as well";
  second.Reap();
  EXPECT_EQ(holder.Release(), 0);

  int err = -1;
  FileLockToken *token = FileLock_Lock(Path().c_str(), false, 0, &err, nullptr);
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
}

TEST_F(FileLockTest, WaiterTimesOutWithNoTokenAndErrorZero) {
  LockHolder holder;
  ASSERT_EQ(holder.Start(Path(), false), 0);
  std::vector<std::string> before = Members(LockDir());

  auto start = Clock::now();
  int err = -1;
  EXPECT_EQ(FileLock_Lock(Path().c_str(), true, 500, &err, nullptr), nullptr);
  long waited = MsecSince(start);
  EXPECT_EQ(err, 0);
  EXPECT_GE(waited, 500);
  // The wait asked for, not one without end: thirty times it is a margin no load crosses.
  EXPECT_LT(waited, 15000);
  EXPECT_EQ(Members(LockDir()), before) << "the holder's member stays, the waiter's goes";
  EXPECT_EQ(holder.Release(), 0);
}

TEST_F(FileLockTest, WaiterGetsTheLockWhenTheHolderReleases) {
  // Timed from before the holder starts: its 400 ms only begin once it holds the lock.
  auto start = Clock::now();
  LockHolder holder;
  ASSERT_EQ(holder.Start(Path(), false, 0, 400), 0);
  int err = -1;
  // Got as the holder lets go: the waiter's own limit is a bound on a hang only.
  FileLockToken *token = FileLock_Lock(Path().c_str(), false, 120000, &err, nullptr);
  ASSERT_NE(token, nullptr);
  EXPECT_GE(MsecSince(start), 400);
  EXPECT_EQ(holder.Reap(), 0);
  EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
}

TEST_F(FileLockTest, HolderKilledIsCleanedByTheNextLocker) {
  LockHolder holder;
  ASSERT_EQ(holder.Start(Path(), false), 0);
  std::vector<std::string> dead = Members(LockDir());
  ASSERT_EQ(dead.size(), 1u);
  holder.Kill();

  int err = -1;
  EXPECT_TRUE(FileLock_IsLocked(Path().c_str(), &err, nullptr)) << "no liveness check";
  FileLockToken *token = FileLock_Lock(Path().c_str(), false, 0, &err, nullptr);
  ASSERT_NE(token, nullptr);
  EXPECT_FALSE(Exists(LockDir() + "/" + dead[0]));
  EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
  EXPECT_FALSE(Exists(LockDir()));
}

/* Returns once a waiter has its member in place and reads the holder's member again and
 * again: after its member appears it reads the holder's once to learn its number, then once per
 * poll, so two reads seen from then on mean it polls. */
void FileLockTest::AwaitWaiterPolling(FileWatch *holderReads) {
  for (int i = 0; i < 12000 && Members(LockDir()).size() < 2; i++) {
    usleep(10000);
  }
  ASSERT_EQ(Members(LockDir()).size(), 2u) << "the waiter never entered";
  holderReads->Drain();
  ASSERT_TRUE(holderReads->Await(2, 120000)) << "the waiter never read the holder's member";
}

/* A waiter whose holder released and ended while a later requester took the same member name
 * leaves the newcomer's member alone. */
TEST_F(FileLockTest, WaiterLeavesALaterMemberUnderTheReleasedNameAlone) {
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "same file rewritten (a reused inode)" : "another file renamed over it");
    LockHolder holder;
    ASSERT_EQ(holder.Start(Path(), false), 0);
    std::vector<std::string> held = Members(LockDir());
    ASSERT_EQ(held.size(), 1u);
    std::string heldPath = LockDir() + "/" + held[0];

    FileWatch holderReads(heldPath);
    ASSERT_TRUE(holderReads.Valid());
    FileLockToken *token = nullptr;
    int err = -1;
    std::thread waiter(
        [&] { token = FileLock_Lock(Path().c_str(), false, 240000, &err, nullptr); });
    AwaitWaiterPolling(&holderReads);

    /* The later requester's member: a live process of this host with a later number. */
    std::string later = OwnHostRecord(getpid(), StartTimeOf(getpid()), 1000, "X");
    if (inPlace) {
      int fd = open(heldPath.c_str(), O_WRONLY);
      EXPECT_EQ(pwrite(fd, later.data(), later.size(), 0), static_cast<ssize_t>(later.size()));
      close(fd);
    } else {
      std::string staged = dir_ / "staged";
      WriteBytes(staged, later);
      EXPECT_EQ(rename(staged.c_str(), heldPath.c_str()), 0);
    }
    holder.Kill();

    waiter.join();
    ASSERT_NE(token, nullptr) << err;
    EXPECT_EQ(ReadBytes(heldPath), later) << "the later member was removed";
    EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
    unlink(heldPath.c_str());
  }
}

/* A live holder's member released and taken again under the same name and inode by a later
 * request: the waiter goes first, instead of waiting on a request that waits for it. */
TEST_F(FileLockTest, WaiterPassesALaterRequestInTheReleasedMembersInode) {
  LockHolder holder;
  ASSERT_EQ(holder.Start(Path(), false), 0);
  std::vector<std::string> held = Members(LockDir());
  ASSERT_EQ(held.size(), 1u);
  std::string heldPath = LockDir() + "/" + held[0];

  FileWatch holderReads(heldPath);
  ASSERT_TRUE(holderReads.Valid());
  FileLockToken *token = nullptr;
  int err = -1;
  long waited = 0;
  std::thread waiter([&] {
    auto start = Clock::now();
    // A waiter that waited for the later request would wait all of this, and fail.
    token = FileLock_Lock(Path().c_str(), false, 120000, &err, nullptr);
    waited = MsecSince(start);
  });
  AwaitWaiterPolling(&holderReads);

  struct stat before;
  ASSERT_EQ(stat(heldPath.c_str(), &before), 0);
  std::string later = OwnHostRecord(getpid(), StartTimeOf(getpid()), 1000, "X");
  int fd = open(heldPath.c_str(), O_WRONLY);
  EXPECT_EQ(pwrite(fd, later.data(), later.size(), 0), static_cast<ssize_t>(later.size()));
  close(fd);
  struct stat after;
  ASSERT_EQ(stat(heldPath.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);

  waiter.join();
  ASSERT_NE(token, nullptr) << err;
  EXPECT_LT(waited, 60000) << "the waiter waited for the later request";
  EXPECT_EQ(ReadBytes(heldPath), later) << "the later member was removed";
  EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
  EXPECT_EQ(holder.Release(), 0);
}

/* A waiter whose member is removed meanwhile is refused: nobody else could see its lock. */
TEST_F(FileLockTest, WaiterWhoseMemberWasRemovedIsRefused) {
  LockHolder holder;
  ASSERT_EQ(holder.Start(Path(), false), 0);
  std::vector<std::string> held = Members(LockDir());
  ASSERT_EQ(held.size(), 1u);

  FileLockToken *token = reinterpret_cast<FileLockToken *>(1);
  int err = -1;
  // The waiter waits until released: its member is awaited, not a moment (a bound on a hang only).
  std::thread waiter([&] { token = FileLock_Lock(Path().c_str(), false, 240000, &err, nullptr); });
  for (int i = 0; i < 12000 && Members(LockDir()).size() < 2; i++) {
    usleep(10000);
  }
  EXPECT_EQ(Members(LockDir()).size(), 2u) << "the waiter never entered";
  for (const std::string &name : Members(LockDir())) {
    if (name != held[0]) {
      EXPECT_EQ(unlink((LockDir() + "/" + name).c_str()), 0);
    }
  }
  EXPECT_EQ(holder.Release(), 0);
  waiter.join();
  EXPECT_EQ(token, nullptr);
  EXPECT_EQ(err, ENOENT);
  EXPECT_FALSE(Exists(LockDir()));
}

/* No number is left above the largest one: the request is refused rather than numbered first. */
TEST_F(FileLockTest, HighestLamportNumberRefusesNewRequests) {
  PlantMember("M00001.lck", MemberRecord("uuid=elsewhere 77-1(x) 4294967295 S 1 lc=1"));
  int err = -1;
  MsgList *msgs = nullptr;
  EXPECT_EQ(FileLock_Lock(Path().c_str(), true, 0, &err, &msgs), nullptr);
  EXPECT_EQ(err, EOVERFLOW);
  EXPECT_NE(msgs, nullptr);
  MsgList_Free(msgs);
  EXPECT_EQ(Entries(LockDir()), std::vector<std::string>{"M00001.lck"});
}

/* A holder whose command name has blanks writes a record that reads back whole. */
TEST_F(FileLockTest, HolderWithBlanksInItsCommandNameStays) {
  char ownName[32] = {};
  ASSERT_EQ(prctl(PR_GET_NAME, ownName), 0);
  ASSERT_EQ(prctl(PR_SET_NAME, "lock holder 1"), 0);
  LockHolder holder;
  int started = holder.Start(Path(), false);
  prctl(PR_SET_NAME, ownName);
  ASSERT_EQ(started, 0);
  std::vector<std::string> held = Members(LockDir());
  ASSERT_EQ(held.size(), 1u);
  std::string text = ReadBytes(LockDir() + "/" + held[0]).c_str();
  EXPECT_NE(text.find("(lock_holder_1) "), std::string::npos) << text;

  int err = -1;
  EXPECT_EQ(FileLock_Lock(Path().c_str(), false, 0, &err, nullptr), nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(Members(LockDir()), held);
  EXPECT_EQ(holder.Release(), 0);
}

TEST_F(FileLockTest, LiveHolderIsNeverCleanedAsStale) {
  LockHolder holder;
  ASSERT_EQ(holder.Start(Path(), false), 0);
  std::vector<std::string> live = Members(LockDir());

  int err = -1;
  EXPECT_EQ(FileLock_Lock(Path().c_str(), false, 300, &err, nullptr), nullptr);
  MsgList *msgs = nullptr;
  EXPECT_FALSE(FileLock_CleanStale(Path().c_str(), &err, &msgs));
  EXPECT_EQ(err, EBUSY);
  EXPECT_NE(msgs, nullptr);
  MsgList_Free(msgs);
  EXPECT_EQ(Members(LockDir()), live);
  EXPECT_TRUE(FileLock_IsLocked(Path().c_str(), &err, nullptr));

  EXPECT_TRUE(FileLock_ForceClean(Path().c_str(), &err, nullptr));
  EXPECT_FALSE(Exists(LockDir()));
  EXPECT_NE(holder.Release(), 0) << "the forced-away holder's release reports the loss";
}

TEST_F(FileLockTest, CleanStaleRemovesMembersOfEndedProcesses) {
  pid_t dead = DeadPid();
  PlantMember("M00001.lck", OwnHostRecord(dead, 0, 3, "X"));
  int err = -1;
  EXPECT_TRUE(FileLock_IsLocked(Path().c_str(), &err, nullptr));
  EXPECT_TRUE(FileLock_CleanStale(Path().c_str(), &err, nullptr));
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(FileLock_IsLocked(Path().c_str(), &err, nullptr));
  EXPECT_EQ(err, 0);
}

/* The in-use question that leaves out what the stale cleaning would remove: members of ended
 * processes of this host, also under a reused process id; another host's member counts. */
TEST_F(FileLockTest, IsLockedByLivingLeavesOutEndedProcessesOfThisHost) {
  struct Case {
    const char *label;
    std::string record;
    bool living;
  };
  const uint64_t ownStart = StartTimeOf(getpid());
  ZombieProcess zombie;
  ASSERT_EQ(zombie.State(), 'Z');
  const Case cases[] = {
      {"ended process", OwnHostRecord(DeadPid(), 0, 3, "X"), false},
      {"ended process not yet reaped",
       OwnHostRecord(zombie.pid(), StartTimeOf(zombie.pid()), 3, "X"), false},
      {"reused process id", OwnHostRecord(getpid(), ownStart + 1, 3, "S"), false},
      {"living process", OwnHostRecord(getpid(), ownStart, 3, "X"), true},
      {"other host", MemberRecord("uuid=otherhost 5-9(x) 1 X 9 lc=1"), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    PlantMember("M00001.lck", c.record);
    int err = -1;
    EXPECT_TRUE(FileLock_IsLocked(Path().c_str(), &err, nullptr));
    err = -1;
    EXPECT_EQ(FileLock_IsLockedByLiving(Path().c_str(), &err, nullptr), c.living);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(Exists(LockDir() + "/M00001.lck")) << "only looked at, never removed";
  }
  char *zombieID = FileLock_GetExecutionID(zombie.pid());
  EXPECT_EQ(zombieID, nullptr) << zombieID;
  free(zombieID);
  // A living member beside an ended one: in use.
  PlantMember("M00002.lck", OwnHostRecord(DeadPid(), 0, 4, "X"));
  PlantMember("M00001.lck", OwnHostRecord(getpid(), ownStart, 3, "S"));
  EXPECT_TRUE(FileLock_IsLockedByLiving(Path().c_str(), nullptr, nullptr));
}

/* A process whose id was reused is told apart by its start time. */
TEST_F(FileLockTest, ReusedProcessIdWithAnotherStartTimeIsStale) {
  uint64_t ownStart = StartTimeOf(getpid());
  PlantMember("M00001.lck", OwnHostRecord(getpid(), ownStart + 1, 3, "X"));
  int err = -1;
  FileLockToken *token = FileLock_Lock(Path().c_str(), false, 0, &err, nullptr);
  ASSERT_NE(token, nullptr);
  EXPECT_FALSE(Exists(LockDir() + "/M00001.lck"));
  EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));

  PlantMember("M00001.lck", OwnHostRecord(getpid(), ownStart, 3, "X"));
  EXPECT_EQ(FileLock_Lock(Path().c_str(), false, 0, &err, nullptr), nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(Exists(LockDir() + "/M00001.lck"));
}

TEST_F(FileLockTest, MemberRecordLayout) {
  int err = -1;
  FileLockToken *token = FileLock_Lock(Path().c_str(), false, 0, &err, nullptr);
  ASSERT_NE(token, nullptr);
  std::vector<std::string> members = Members(LockDir());
  ASSERT_EQ(members.size(), 1u);
  std::string record = ReadBytes(LockDir() + "/" + members[0]);
  ASSERT_EQ(record.size(), 512u);
  std::string text = record.c_str();
  EXPECT_EQ(record.find_first_not_of('\0', text.size()), std::string::npos);

  char *executionID = FileLock_GetExecutionID(getpid());
  ASSERT_NE(executionID, nullptr);
  std::string expected = std::string(FileLockGetMachineID()) + " " + executionID + " 1 X " +
                         std::to_string(StartTimeOf(getpid())) + " lc=" + LocationHash(LockDir());
  free(executionID);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(strlen(FileLockGetMachineID()), 16u);
  EXPECT_EQ(strchr(FileLockGetMachineID(), '/'), nullptr);
  EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
}

/* Every request takes a number above the highest one present. */
TEST_F(FileLockTest, LamportNumberFollowsTheHighestMember) {
  PlantMember("M00001.lck",
              MemberRecord("uuid=elsewhere 77-1(x) 41 S 1 lc=" + LocationHash(LockDir())));
  int err = -1;
  FileLockToken *token = FileLock_Lock(Path().c_str(), true, 0, &err, nullptr);
  ASSERT_NE(token, nullptr) << "two shared requests never wait";
  for (const std::string &name : Members(LockDir())) {
    if (name != "M00001.lck") {
      std::string text = ReadBytes(LockDir() + "/" + name).c_str();
      EXPECT_NE(text.find(" 42 S "), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));

  EXPECT_EQ(FileLock_Lock(Path().c_str(), false, 0, &err, nullptr), nullptr)
      << "an exclusive request waits for the earlier member of another host";
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(Exists(LockDir() + "/M00001.lck")) << "members of other hosts are left alone";
}

TEST_F(FileLockTest, CleanStaleRemovesOtherHostsMembersBesideThePath) {
  std::string other = "uuid=otherhost";
  PlantMember("M00001.lck", MemberRecord(other + " 5-9(x) 1 X 9 lc=1"));
  std::string sibling = dir_ / "other.img.lck";
  mkdir(sibling.c_str(), 0755);
  WriteBytes(sibling + "/M00002.lck", MemberRecord(other + " 6-9(x) 1 S 9 lc=1"));
  std::string thirdHost = dir_ / "third.img.lck";
  mkdir(thirdHost.c_str(), 0755);
  WriteBytes(thirdHost + "/M00003.lck", MemberRecord("uuid=thirdhost 6-9(x) 1 S 9 lc=1"));

  int err = -1;
  EXPECT_TRUE(FileLock_CleanStale(Path().c_str(), &err, nullptr));
  EXPECT_FALSE(Exists(LockDir()));
  EXPECT_FALSE(Exists(sibling));
  EXPECT_TRUE(Exists(thirdHost + "/M00003.lck")) << "a host not seen on this path is kept";
}

struct ProblemCase {
  const char *label;
  std::string content;
};

/* Problematic members are removed and never block. */
TEST_F(FileLockTest, ProblematicMembersAreRemoved) {
  const ProblemCase cases[] = {
      {"511 bytes", std::string(511, 'a')},
      {"too few fields", MemberRecord("a b 1 X")},
      {"bad type", MemberRecord("uuid=x 1-1(a) 1 Q 1 lc=1")},
      {"bad number", MemberRecord("uuid=x 1-1(a) 1x X 1 lc=1")},
      {"pair without =", MemberRecord("uuid=x 1-1(a) 1 X 1 lc")},
      {"pair with = first", MemberRecord("uuid=x 1-1(a) 1 X 1 =5")},
      {"pair with empty value", MemberRecord("uuid=x 1-1(a) 1 X 1 lc=")},
      {"17 fields", MemberRecord("uuid=x 1-1(a) 1 X 1 a=1 b=1 c=1 d=1 e=1 f=1 g=1 h=1 i=1 j=1 "
                                 "k=1 l=1")},
  };
  for (const ProblemCase &problem : cases) {
    SCOPED_TRACE(problem.label);
    PlantMember("M00009.lck", problem.content);
    int err = -1;
    FileLockToken *token = FileLock_Lock(Path().c_str(), false, 0, &err, nullptr);
    ASSERT_NE(token, nullptr);
    EXPECT_FALSE(Exists(LockDir() + "/M00009.lck"));
    EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
  }
}

/* The warning about a problematic member names its path as every message names a path a user may
 * have chosen: escaped, on one line. */
TEST_F(FileLockTest, WarningsShowHostileFolderNamesEscaped) {
  for (const HostileName &name : HostileNames()) {
    if (!name.utf8) {
      continue;  // the lock refuses a path that is no UTF-8 before it writes anything
    }
    SCOPED_TRACE(name.what);
    std::string folder = dir_ / name.bytes;
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string path = folder + "/disk.img";
    std::string lockDir = path + ".lck";
    ASSERT_EQ(mkdir(lockDir.c_str(), 0755), 0);
    WriteBytes(lockDir + "/M00009.lck", std::string(511, 'a'));
    LogCollector log;
    int err = -1;
    FileLockToken *token = FileLock_Lock(path.c_str(), false, 0, &err, nullptr);
    ASSERT_NE(token, nullptr);
    EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
    std::string all = log.All();
    EXPECT_NE(all.find("removing problematic lock file '" + dir_.path() + "/" + name.escaped +
                       "/disk.img.lck/M00009.lck'\n"),
              std::string::npos)
        << all;
    EXPECT_EQ(RawControlIn(all, true), "") << all;
  }
}

TEST_F(FileLockTest, InvalidNamesAreRemovedByTheScanner) {
  PlantMember("junk", "x");
  mkdir((LockDir() + "/M1.lck").c_str(), 0755);
  int err = -1;
  FileLockToken *token = FileLock_Lock(Path().c_str(), false, 0, &err, nullptr);
  ASSERT_NE(token, nullptr);
  EXPECT_FALSE(Exists(LockDir() + "/junk"));
  EXPECT_FALSE(Exists(LockDir() + "/M1.lck"));
  EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
}

/* The six-field record of older writers: machine, pid, number, type, start time, location. */
TEST_F(FileLockTest, OlderSixFieldRecordIsRead) {
  uint64_t ownStart = StartTimeOf(getpid());
  std::string lc = " lc=" + LocationHash(LockDir());
  PlantMember("M00001.lck",
              MemberRecord(std::string(FileLockGetMachineID()) + " " + std::to_string(getpid()) +
                           " 4 X " + std::to_string(ownStart) + lc));
  int err = -1;
  EXPECT_EQ(FileLock_Lock(Path().c_str(), true, 0, &err, nullptr), nullptr)
      << "the living process holds it";
  EXPECT_TRUE(Exists(LockDir() + "/M00001.lck"));

  PlantMember("M00001.lck", MemberRecord(std::string(FileLockGetMachineID()) + " " +
                                         std::to_string(DeadPid()) + " 4 X 0" + lc));
  FileLockToken *token = FileLock_Lock(Path().c_str(), true, 0, &err, nullptr);
  ASSERT_NE(token, nullptr);
  EXPECT_FALSE(Exists(LockDir() + "/M00001.lck"));
  EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
}

/* The single lock file of the older layout. */
TEST_F(FileLockTest, OlderSingleFileLayout) {
  WriteBytes(LockDir(), "old");
  std::string otherOld = dir_ / "other.img.lck";
  WriteBytes(otherOld, "old");
  std::string unrelated = dir_ / "keep.txt";
  WriteBytes(unrelated, "keep");

  int err = -1;
  EXPECT_EQ(FileLock_Lock(Path().c_str(), true, 0, &err, nullptr), nullptr);
  EXPECT_EQ(err, EBUSY);
  EXPECT_TRUE(FileLock_IsLocked(Path().c_str(), &err, nullptr));

  EXPECT_TRUE(FileLock_ForceClean(Path().c_str(), &err, nullptr));
  EXPECT_FALSE(Exists(LockDir()));
  EXPECT_TRUE(Exists(otherOld)) << "forcing removes only this path's file";

  WriteBytes(LockDir(), "old");
  EXPECT_TRUE(FileLock_CleanStale(Path().c_str(), &err, nullptr));
  EXPECT_FALSE(Exists(LockDir()));
  EXPECT_FALSE(Exists(otherOld)) << "every old lock file of the directory goes";
  EXPECT_TRUE(Exists(unrelated));

  FileLockToken *token = FileLock_Lock(Path().c_str(), false, 0, &err, nullptr);
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
}

/* Links planted in a lock directory, or in its place, never reach the files they name. */
TEST_F(FileLockTest, PlantedLinksAreNeverFollowed) {
  LockScratchDir elsewhere;
  std::string target = elsewhere / "precious";
  std::string record = OwnHostRecord(DeadPid(), 0, 1, "X");
  WriteBytes(target, record);

  auto plant = [&] {
    mkdir(LockDir().c_str(), 0755);
    symlink(target.c_str(), (LockDir() + "/M00005.lck").c_str());
    symlink(target.c_str(), (LockDir() + "/planted").c_str());
  };

  plant();
  int err = -1;
  EXPECT_TRUE(FileLock_CleanStale(Path().c_str(), &err, nullptr)) << err;
  EXPECT_EQ(ReadBytes(target), record);
  EXPECT_TRUE(Exists(LockDir() + "/planted")) << "cleaning touches member files only";

  plant();
  FileLockToken *token = FileLock_Lock(Path().c_str(), false, 0, &err, nullptr);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(ReadBytes(target), record);
  EXPECT_FALSE(Exists(LockDir() + "/M00005.lck")) << "the link itself is removed";
  EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));

  plant();
  EXPECT_TRUE(FileLock_ForceClean(Path().c_str(), &err, nullptr));
  EXPECT_EQ(ReadBytes(target), record);
  EXPECT_FALSE(Exists(LockDir()));

  /* A link in place of the lock directory. */
  ASSERT_EQ(symlink(elsewhere.path().c_str(), LockDir().c_str()), 0);
  token = FileLock_Lock(Path().c_str(), false, 0, &err, nullptr);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(Entries(elsewhere.path()), std::vector<std::string>{"precious"});
  EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
  EXPECT_EQ(ReadBytes(target), record);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), LockDir().c_str()), 0);
  EXPECT_FALSE(FileLock_ForceClean(Path().c_str(), &err, nullptr));
  EXPECT_EQ(err, EINVAL);
  EXPECT_EQ(ReadBytes(target), record);
}

TEST_F(FileLockTest, LockDirectoryHonoursTheUmask) {
  for (mode_t mask : {022, 077}) {
    mode_t saved = umask(mask);
    int err = -1;
    FileLockToken *token = FileLock_Lock(Path().c_str(), false, 0, &err, nullptr);
    struct stat info = {};
    stat(LockDir().c_str(), &info);
    umask(saved);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(info.st_mode & 0777, 0777 & ~mask);
    EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
  }
}

TEST_F(FileLockTest, IsLockedAgreesWithTheHolders) {
  int err = -1;
  EXPECT_FALSE(FileLock_IsLocked(Path().c_str(), &err, nullptr));
  EXPECT_EQ(err, 0);
  for (bool readOnly : {true, false}) {
    LockHolder holder;
    ASSERT_EQ(holder.Start(Path(), readOnly), 0);
    EXPECT_TRUE(FileLock_IsLocked(Path().c_str(), &err, nullptr));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_FALSE(FileLock_IsLocked(Path().c_str(), &err, nullptr));
  }
  mkdir(LockDir().c_str(), 0755);
  mkdir((LockDir() + "/D00001.lck").c_str(), 0755);
  EXPECT_FALSE(FileLock_IsLocked(Path().c_str(), &err, nullptr)) << "an entering requester";
  rmdir((LockDir() + "/D00001.lck").c_str());

  EXPECT_FALSE(FileLock_IsLocked("", &err, nullptr));
  EXPECT_EQ(err, EINVAL);
}

/* A requester that died while entering is cleaned after 8 s by the next scanner. */
TEST_F(FileLockTest, RequesterThatDiedEnteringIsDiscarded) {
  PlantMember("E00003.lck", "partial");
  mkdir((LockDir() + "/D00003.lck").c_str(), 0755);
  WriteBytes(LockDir() + "/D00005.lck", "a file in place of an entry directory");
  auto start = Clock::now();
  int err = -1;
  FileLockToken *token = FileLock_Lock(Path().c_str(), false, 0, &err, nullptr);
  ASSERT_NE(token, nullptr);
  EXPECT_GE(MsecSince(start), 8000);
  EXPECT_FALSE(Exists(LockDir() + "/D00003.lck"));
  EXPECT_FALSE(Exists(LockDir() + "/E00003.lck"));
  EXPECT_FALSE(Exists(LockDir() + "/D00005.lck"));
  EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
}

/* A live requester stopped in its entry directory beyond the limit is discarded like a dead
 * one: the scanner gets the lock, and the resumed requester is refused with an error, neither
 * waiting on nor sharing a lock that nobody else can see. */
TEST_F(FileLockTest, RequesterStoppedWhileEnteringIsDiscardedAndRefused) {
  /* Shared members of another host, which every scan reads and which stay. */
  mkdir(LockDir().c_str(), 0755);
  for (int i = 0; i < 3000; i++) {
    char name[16];
    snprintf(name, sizeof name, "M%05d.lck", 10000 + i);
    WriteBytes(LockDir() + "/" + name, MemberRecord("uuid=elsewhere 77-1(x) 5 S 1 lc=1"));
  }
  /* An entry directory whose number has no member yet: the requester is taking its number. */
  auto entering = [this] {
    for (const std::string &name : Entries(LockDir())) {
      if (name[0] == 'D' && !Exists(LockDir() + "/M" + name.substr(1))) {
        return true;
      }
    }
    return false;
  };

  // The requester stops itself while entering, its entry written and about to become its
  // member, and is seen stopped: caught in the act by its own step, not by a look at a moment.
  int report[2] = {-1, -1};
  ASSERT_EQ(pipe(report), 0);
  pid_t requester = fork();
  if (requester == 0) {
    close(report[0]);
    fileLock_BeforeStepHook = [](const char *step, const char *) {
      if (strcmp(step, "member") == 0) {
        raise(SIGSTOP);
      }
    };
    int err = -1;
    FileLockToken *token = FileLock_Lock(Path().c_str(), true, 0, &err, nullptr);
    int result[2] = {token != nullptr, err};
    if (token != nullptr) {
      FileLock_Unlock(token, &err, nullptr);
    }
    _exit(write(report[1], result, sizeof result) == sizeof result ? 0 : 1);
  }
  close(report[1]);
  int stopped = 0;
  ASSERT_EQ(waitpid(requester, &stopped, WUNTRACED), requester);
  ASSERT_TRUE(WIFSTOPPED(stopped)) << "the requester ended before its entry: " << stopped;
  EXPECT_TRUE(entering()) << "the stopped requester has no entry directory";

  auto start = Clock::now();
  int err = -1;
  FileLockToken *token = FileLock_Lock(Path().c_str(), true, 0, &err, nullptr);
  EXPECT_NE(token, nullptr) << err;
  EXPECT_GE(MsecSince(start), 8000);
  for (const std::string &name : Entries(LockDir())) {
    EXPECT_EQ(name[0], 'M') << name;
  }

  kill(requester, SIGCONT);
  int result[2] = {-1, -1};
  EXPECT_EQ(read(report[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
  close(report[0]);
  int status = 0;
  waitpid(requester, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "wait status " << status << (WIFSIGNALED(status) ? ", killed by a signal" : "");
  EXPECT_EQ(result[0], 0) << "a lock nobody else can see was granted";
  EXPECT_EQ(result[1], ENOENT);
  if (token != nullptr) {
    EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
  }
  EXPECT_EQ(Members(LockDir()).size(), 3000u) << "only the other host's members are left";
}

/* An entry directory that cannot be removed ends the request instead of being waited for
 * forever. */
TEST_F(FileLockTest, EntryDirectoryThatCannotBeRemovedEndsTheRequest) {
  mkdir(LockDir().c_str(), 0755);
  mkdir((LockDir() + "/D00004.lck").c_str(), 0755);
  WriteBytes(LockDir() + "/D00004.lck/left", "x");
  int err = -1;
  MsgList *msgs = nullptr;
  EXPECT_EQ(FileLock_Lock(Path().c_str(), false, 0, &err, &msgs), nullptr);
  EXPECT_EQ(err, ENOTEMPTY);
  EXPECT_NE(msgs, nullptr);
  MsgList_Free(msgs);
  EXPECT_EQ(Members(LockDir()).size(), 0u) << "the request's own member goes too";
}

/* Shared requests in a directory that cannot be written hold an implicit lock. */
TEST_F(FileLockTest, ImplicitSharedLockInAReadOnlyDirectory) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // searchable by the unprivileged user
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) {
        _exit(10);
      }
    } else if (chmod(dir_.path().c_str(), 0555) != 0) {
      _exit(11);
    }
    int err = -1;
    FileLockToken *token = FileLock_Lock(Path().c_str(), true, 0, &err, nullptr);
    if (token == nullptr || err != 0) {
      _exit(12);
    }
    if (Exists(LockDir())) {
      _exit(13);
    }
    if (!FileLock_Unlock(token, &err, nullptr) || err != 0) {
      _exit(14);
    }
    MsgList *msgs = nullptr;
    if (FileLock_Lock(Path().c_str(), false, 0, &err, &msgs) != nullptr || err != EACCES) {
      _exit(15);
    }
    MsgList_Free(msgs);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(Exists(LockDir()));
}

/* Mutual exclusion under contention: unguarded read-modify-write cycles lose no update. */
TEST_F(FileLockTest, ExclusiveLocksSerialiseProcesses) {
  std::string counter = dir_ / "counter";
  WriteBytes(counter, "0");
  constexpr int kProcesses = 4;
  constexpr int kRounds = 5;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int round = 0; round < kRounds; round++) {
        int err = 0;
        FileLockToken *token = FileLock_Lock(Path().c_str(), false, 60000, &err, nullptr);
        if (token == nullptr) {
          _exit(1);
        }
        int value = std::stoi(ReadBytes(counter));
        usleep(2000);
        WriteBytes(counter, std::to_string(value + 1));
        if (!FileLock_Unlock(token, &err, nullptr)) {
          _exit(2);
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(ReadBytes(counter), std::to_string(kProcesses * kRounds));
  EXPECT_FALSE(Exists(LockDir()));
}

/* Mixed shared and exclusive holders in several processes never overlap wrongly, on a path with
 * blanks and non-ASCII characters. */
TEST_F(FileLockTest, SharedAndExclusiveHoldersNeverOverlap) {
  constexpr int kProcesses = 5;
  constexpr int kRounds = 8;
  /* What each child last did, so that a failure says which call failed, how, and how late. */
  struct ChildReport {
    std::atomic<int> round;
    std::atomic<int> readOnly;
    std::atomic<int> failedCall; /* 0 none, 1 lock, 2 unlock */
    std::atomic<int> err;
    std::atomic<long> callMsec;
    std::atomic<long> sinceStartMsec;
  };
  struct Census {
    std::atomic<int> readers;
    std::atomic<int> writers;
    std::atomic<int> overlaps;
    std::atomic<int> taken;
    ChildReport child[kProcesses];
  };
  void *mapped =
      mmap(nullptr, sizeof(Census), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  Census *census = new (mapped) Census{};
  std::string path = dir_ / "disk image \xc3\xa9t\xc3\xa9 \xe2\x82\xac.vmdk";
  auto testStart = Clock::now();
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      ChildReport &report = census->child[i];
      for (int round = 0; round < kRounds; round++) {
        bool readOnly = (i + round) % 3 != 0;
        report.round = round;
        report.readOnly = readOnly;
        int err = 0;
        auto callStart = Clock::now();
        FileLockToken *token = FileLock_Lock(path.c_str(), readOnly, 60000, &err, nullptr);
        if (token == nullptr) {
          report.err = err;
          report.callMsec = MsecSince(callStart);
          report.sinceStartMsec = MsecSince(testStart);
          report.failedCall = 1;
          _exit(1);
        }
        census->taken++;
        std::atomic<int> &mine = readOnly ? census->readers : census->writers;
        mine++;
        for (int check = 0; check < 3; check++) {
          if (census->writers.load() > (readOnly ? 0 : 1) ||
              (!readOnly && census->readers.load() != 0)) {
            census->overlaps++;
          }
          usleep(1000);
        }
        mine--;
        callStart = Clock::now();
        if (!FileLock_Unlock(token, &err, nullptr)) {
          report.err = err;
          report.callMsec = MsecSince(callStart);
          report.sinceStartMsec = MsecSince(testStart);
          report.failedCall = 2;
          _exit(2);
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (int i = 0; i < kProcesses; i++) {
    int status = 0;
    waitpid(children[i], &status, 0);
    const ChildReport &report = census->child[i];
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child " << i << ": "
        << (WIFEXITED(status)     ? "exit " + std::to_string(WEXITSTATUS(status))
            : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                  : "status " + std::to_string(status))
        << "; round " << report.round.load() << " ("
        << (report.readOnly.load() != 0 ? "shared" : "exclusive") << "), "
        << (report.failedCall.load() == 1   ? "lock"
            : report.failedCall.load() == 2 ? "unlock"
                                            : "no call")
        << " failed with error " << report.err.load() << " (" << strerror(report.err.load())
        << ") after " << report.callMsec.load() << " ms, " << report.sinceStartMsec.load()
        << " ms into the test";
  }
  EXPECT_EQ(census->overlaps.load(), 0);
  EXPECT_EQ(census->taken.load(), kProcesses * kRounds);
  EXPECT_FALSE(Exists(path + ".lck"));
  munmap(mapped, sizeof(Census));
}

/* Requests are served in order of entry: a shared request behind a waiting exclusive one waits
 * too, even though the current holder is shared. */
TEST_F(FileLockTest, LaterSharedRequestWaitsBehindAnEarlierExclusiveOne) {
  LockHolder reader;
  ASSERT_EQ(reader.Start(Path(), true), 0);
  pid_t writer = fork();
  if (writer == 0) {
    int err = 0;
    FileLockToken *token = FileLock_Lock(Path().c_str(), false, 240000, &err, nullptr);
    _exit(token != nullptr && FileLock_Unlock(token, &err, nullptr) ? 0 : 1);
  }
  auto deadline = Clock::now() + std::chrono::seconds(120);  // a bound on a hang only
  while (Members(LockDir()).size() < 2 && Clock::now() < deadline) {
    usleep(10000);
  }
  ASSERT_EQ(Members(LockDir()).size(), 2u) << "the writer is waiting";

  int err = -1;
  EXPECT_EQ(FileLock_Lock(Path().c_str(), true, 0, &err, nullptr), nullptr);
  EXPECT_EQ(err, 0);

  EXPECT_EQ(reader.Release(), 0);
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer got its turn";
  FileLockToken *token = FileLock_Lock(Path().c_str(), true, 0, &err, nullptr);
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
}

/* Threads of one process exclude each other as processes do. */
TEST_F(FileLockTest, ThreadsOfOneProcessExcludeEachOther) {
  int err = -1;
  FileLockToken *held = FileLock_Lock(Path().c_str(), false, 0, &err, nullptr);
  ASSERT_NE(held, nullptr);
  FileLockToken *other = reinterpret_cast<FileLockToken *>(1);
  int otherErr = -1;
  std::thread thread([&] { other = FileLock_Lock(Path().c_str(), true, 0, &otherErr, nullptr); });
  thread.join();
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(otherErr, 0);

  std::vector<std::string> members = Members(LockDir());
  ASSERT_EQ(members.size(), 1u);
  FileWatch holderReads(LockDir() + "/" + members[0]);
  ASSERT_TRUE(holderReads.Valid());
  std::thread waiter(
      [&] { other = FileLock_Lock(Path().c_str(), true, 240000, &otherErr, nullptr); });
  AwaitWaiterPolling(&holderReads);
  EXPECT_TRUE(FileLock_Unlock(held, &err, nullptr));
  waiter.join();
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(FileLock_Unlock(other, &err, nullptr));
}

TEST_F(FileLockTest, UnlockAfterForcedCleanReportsTheMissingMember) {
  int err = -1;
  FileLockToken *token = FileLock_Lock(Path().c_str(), false, 0, &err, nullptr);
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(FileLock_ForceClean(Path().c_str(), &err, nullptr));
  MsgList *msgs = nullptr;
  EXPECT_FALSE(FileLock_Unlock(token, &err, &msgs));
  EXPECT_EQ(err, ENOENT);
  EXPECT_NE(msgs, nullptr);
  MsgList_Free(msgs);
}

TEST_F(FileLockTest, PathThatCannotBeNormalisedIsEINVAL) {
  int err = -1;
  MsgList *msgs = nullptr;
  EXPECT_EQ(FileLock_Lock("", false, 0, &err, &msgs), nullptr);
  EXPECT_EQ(err, EINVAL);
  EXPECT_NE(msgs, nullptr);
  MsgList_Free(msgs);
  EXPECT_FALSE(FileLock_Unlock(nullptr, &err, nullptr));
  EXPECT_EQ(err, EINVAL);
}

}  // namespace
