/*
 * The folder a record says a mount covers, when a process of root's holds it ("held:<pid>:<fd>"):
 * the folder is taken from that process only while it is a holder. The pid is a record's text,
 * and once the holder ends the kernel may give it to any user's process.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../../lib/rireVuvur/rireVuvurInt.h"

namespace {

constexpr uid_t kHers = 65534;

/* A process that holds the folder fd (inherited, at the same number) under the name and ids
 * given, until the pipe it waits on is closed. */
class FakeHolder {
 public:
  FakeHolder(const char *name, uid_t uid, uid_t euid, gid_t gid) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(end_, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(end_[1]);
      bool set = prctl(PR_SET_NAME, name, 0, 0, 0) == 0 && setgroups(0, nullptr) == 0 &&
                 setresgid(gid, gid, gid) == 0 && setresuid(uid, euid, euid) == 0;
      char byte = set ? 'r' : 'x';
      (void)!write(ready[1], &byte, 1);
      (void)!read(end_[0], &byte, 1);
      _exit(0);
    }
    close(ready[1]);
    close(end_[0]);
    end_[0] = -1;
    char byte = 0;
    ready_ = pid_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 'r';
    close(ready[0]);
  }
  ~FakeHolder() {
    if (end_[1] >= 0) {
      close(end_[1]);
    }
    if (pid_ > 0) {
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int end_[2] = {-1, -1};
  bool ready_ = false;
};

class CoveredFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "a holder is a process of root's, and her ids are set by root";
    }
    char pattern[] = "/tmp/rvcovered.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/held");
    std::filesystem::create_directories(dir_ + "/beside");
    held_ = open((dir_ + "/held").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    beside_ = open((dir_ + "/beside").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held_, 0);
    ASSERT_GE(beside_, 0);
    parent_ = FuseCommonUniqueMountIdOf(held_);
    if (parent_ == 0) {
      GTEST_SKIP() << "this kernel gives no unique mount ID";
    }
  }

  void TearDown() override {
    for (int fd : {held_, beside_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  /* What the judgement says of folder, for a record whose covered folder is held by pid at
   * held_'s number. */
  int Covered(int folder, pid_t pid) const {
    std::string text = "held:" + std::to_string(pid) + ":" + std::to_string(held_);
    return RireVuvurFolderIsCovered(folder, text.c_str(), parent_);
  }

  std::string dir_;
  int held_ = -1;
  int beside_ = -1;
  uint64_t parent_ = 0;
};

/* A holder is believed: the folder it holds is the covered one, and another folder is not. */
TEST_F(CoveredFolderTest, AHolderIsAskedForTheFolderItHolds) {
  int go = -1;
  RireVuvurHoldRefusal refusal;
  std::string text = RireVuvurHoldCoveredFolder(held_, &go, &refusal);
  ASSERT_FALSE(text.empty()) << "no holder was started";
  EXPECT_EQ(RireVuvurFolderIsCovered(held_, text.c_str(), parent_), 1);
  EXPECT_EQ(RireVuvurFolderIsCovered(beside_, text.c_str(), parent_), 0);
  // Once nothing can mount on its folder (and nothing stands there) the holder ends.
  long pid = strtol(text.c_str() + strlen("held:"), nullptr, 10);
  int process = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  close(go);
  if (process >= 0) {
    struct pollfd ended = {process, POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, 60000), 1) << "the holder lives on with nothing to hold";
    close(process);
  }
}

/* A process that answers at a holder's pid with a descriptor of the very folder, but is no
 * holder (a pid the kernel gave again, to a user's process or to another of root's): it is not
 * asked, and nothing is told of the folder. */
TEST_F(CoveredFolderTest, OnlyAHolderIsAskedAtItsPid) {
  const struct {
    const char *name;
    const char *comm;
    uid_t uid;
    uid_t euid;
    gid_t gid;
  } cases[] = {
      {"hers, named as a holder", "rireVuvur-hold", kHers, kHers, kHers},
      {"root's user ids, her group", "rireVuvur-hold", 0, 0, kHers},
      {"her real user id, root's effective one", "rireVuvur-hold", kHers, 0, 0},
      {"root's, named otherwise", "rireVuvur-hol", 0, 0, 0},
  };
  // Its undamaged start: a process of root's with a holder's name is asked.
  {
    FakeHolder like("rireVuvur-hold", 0, 0, 0);
    ASSERT_TRUE(like.Ready());
    EXPECT_EQ(Covered(held_, like.Pid()), 1);
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeHolder other(c.comm, c.uid, c.euid, c.gid);
    ASSERT_TRUE(other.Ready());
    EXPECT_EQ(Covered(held_, other.Pid()), -1);
  }
}

}  // namespace
