/*
 * The host pieces of the file locks: execution ids, machine ids, path normalisation, the error
 * message, and the device locks (in a directory of the test's own).
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base64.h"
#include "fileLock.h"
#include "fileLockTestSupport.h"
#include "msgList.h"

namespace {

// Builds the expected id from the pid and start time, then parses the id back: a process 123
// started at 456 must give text beginning "123-456(" and ending in ")".
TEST(FileLockExecutionID, OwnProcess) {
  char *id = FileLock_GetExecutionID(getpid());
  ASSERT_NE(id, nullptr);
  std::string prefix = std::to_string(getpid()) + "-" + std::to_string(StartTimeOf(getpid())) + "(";
  EXPECT_EQ(std::string(id).rfind(prefix, 0), 0u) << id;
  EXPECT_EQ(std::string(id).back(), ')');
  // Member records separate their fields with blanks, so a blank inside the id would split it into
  // two fields.
  EXPECT_EQ(strchr(id, ' '), nullptr);
  // The prefix ends in "(", so taking one off its size counts that bracket in: the command with
  // both its brackets may be at most 64 characters.
  EXPECT_LE(strlen(id) - (prefix.size() - 1), 64u);

  int pid = -1;
  uint64_t startTime = 0;
  EXPECT_TRUE(FileLock_ParseExecutionID(id, &pid, &startTime));
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(startTime, StartTimeOf(getpid()));
  EXPECT_TRUE(FileLockValidExecutionID(id));
  free(id);

  EXPECT_EQ(FileLock_GetExecutionID(DeadPid()), nullptr);
}

/* A child process, killed and reaped when the test ends however it ends. */
struct ChildProcess {
  // Stays -1 until fork succeeds. The destructor's check for a positive pid matters, because kill
  // with -1 or 0 would signal whole sets of processes, the test's own included.
  pid_t pid = -1;
  ~ChildProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

/* Waits until a child has replaced itself with the program named command. */
bool WaitForExec(pid_t pid, int execPipe, const std::string &command) {
  // Takes over execPipe, the read end of a close-on-exec pipe. Nothing is ever written to it: read
  // returns 0 once the last write end closes, at the child's exec or its exit.
  char byte;
  while (read(execPipe, &byte, 1) == -1 && errno == EINTR) {
  }
  close(execPipe);
  // The descriptor closes on exec a moment before the kernel renames the process.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadBytes("/proc/" + std::to_string(pid) + "/comm") != command + "\n") {
    // With WNOHANG a running child gives 0, so any other answer means it has ended, for instance
    // through _exit(127), and the loop gives up without using its 30 seconds.
    if (waitpid(pid, nullptr, WNOHANG) != 0 || std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    usleep(1000);
  }
  return true;
}

// Asks for the id of another process. The exec must be over first, since until then the child
// still bears the test program's name and "(sleep)" would not be found.
TEST(FileLockExecutionID, CommandWithBlanksIsCutTo64) {
  int execPipe[2];
  ASSERT_EQ(pipe2(execPipe, O_CLOEXEC), 0);
  ChildProcess child;
  child.pid = fork();
  if (child.pid == 0) {
    char *const argv[] = {const_cast<char *>("sleep"), const_cast<char *>("60"), nullptr};
    execv("/bin/sleep", argv);
    // Reached only when execv fails. _exit keeps the forked copy from going on with the test or
    // running the parent's exit handlers.
    _exit(127);
  }
  // The parent's copy of the write end must go before WaitForExec, or its read would never see the
  // end of the pipe.
  close(execPipe[1]);
  ASSERT_NE(child.pid, -1);
  ASSERT_TRUE(WaitForExec(child.pid, execPipe[0], "sleep"));
  char *id = FileLock_GetExecutionID(child.pid);
  ASSERT_NE(id, nullptr);
  EXPECT_NE(strstr(id, "(sleep)"), nullptr) << id;
  free(id);
}

// pid and startTime are compared only for texts that parse.
struct ParseCase {
  const char *text;
  bool parses;
  int pid;
  uint64_t startTime;
};

TEST(FileLockExecutionID, Parse) {
  const ParseCase cases[] = {
      {"123-456(prog)", true, 123, 456},
      {"123-456", true, 123, 456},
      {"123", true, 123, 0},
      {"123-0", true, 123, 0},
      {"abc", false, 0, 0},
      {"", false, 0, 0},
      {"-5-3", false, 0, 0},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.text);
    int pid = -1;
    // 99 is a value no case expects, so "123" and "123-0" show that the parser really stores 0
    // when there is no start time.
    uint64_t startTime = 99;
    EXPECT_EQ(FileLock_ParseExecutionID(c.text, &pid, &startTime), c.parses);
    if (c.parses) {
      EXPECT_EQ(pid, c.pid);
      EXPECT_EQ(startTime, c.startTime);
    }
  }
}

TEST(FileLockExecutionID, Validity) {
  std::string own = std::to_string(getpid());
  uint64_t start = StartTimeOf(getpid());
  EXPECT_TRUE(FileLockValidExecutionID((own + "-" + std::to_string(start) + "(x)").c_str()));
  EXPECT_FALSE(FileLockValidExecutionID("0-5")) << "process 0 holds no lock";
  // A living pid with another start time stands for a process id used again by a later process.
  EXPECT_FALSE(FileLockValidExecutionID((own + "-" + std::to_string(start + 7)).c_str()));
  EXPECT_TRUE(FileLockValidExecutionID((own + "-0").c_str())) << "no start time to compare";
  EXPECT_TRUE(FileLockValidExecutionID(own.c_str()));
  EXPECT_FALSE(FileLockValidExecutionID((std::to_string(DeadPid()) + "-5").c_str()));
  EXPECT_TRUE(FileLockValidExecutionID("garbage")) << "what does not parse is assumed valid";
}

/* A machine id of the 16-character form with another hardware id. */
std::string MachineIDWithHardware(const char *base, uint8_t hardwareByte) {
  // A dash in the id stands for the base64 slash, so it is turned back before decoding and put in
  // again after encoding.
  std::string text = base;
  for (char &c : text) {
    if (c == '-') c = '/';
  }
  uint8_t bytes[16];
  size_t length = 0;
  EXPECT_TRUE(Base64_Decode(text.c_str(), bytes, sizeof bytes, &length));
  // 16 base64 characters of 6 bits each make 96 bits, which is 12 bytes; encoding them again gives
  // 16 characters without padding.
  EXPECT_EQ(length, 12u);
  // XOR with 0 keeps this host's hardware id, and with 1 flips one bit, enough to make it another
  // machine.
  bytes[4] ^= hardwareByte;
  bytes[0] ^= 0x55;  // another host-name hash never matters
  char encoded[32];
  EXPECT_TRUE(Base64_Encode(bytes, 12, encoded, sizeof encoded, &length));
  std::string result(encoded, length);
  for (char &c : result) {
    if (c == '/') c = '-';
  }
  return result;
}

TEST(FileLockMachineID, OldMachineIDMatch) {
  const char *own = FileLockGetMachineID();
  // Both sides are char pointers, so this compares addresses and not text.
  EXPECT_EQ(FileLockGetMachineID(), own) << "computed once and kept";
  EXPECT_TRUE(OldMachineIDMatch("uuid=abc", "uuid=abc"));
  EXPECT_FALSE(OldMachineIDMatch("uuid=abc", "uuid=abd"));
  EXPECT_TRUE(OldMachineIDMatch(own, own));
  // The order of the arguments counts: the 16-character form first and a uuid second do not match,
  // while the reverse below can.
  EXPECT_FALSE(OldMachineIDMatch(own, "uuid=abc"));
  EXPECT_TRUE(OldMachineIDMatch("uuid=abc", MachineIDWithHardware(own, 0).c_str()))
      << "only the hardware id decides";
  EXPECT_FALSE(OldMachineIDMatch("uuid=abc", MachineIDWithHardware(own, 1).c_str()));
  EXPECT_FALSE(OldMachineIDMatch("uuid=abc", "not*base64"));
}

// The file itself need not exist, as neither image is ever created. The working directory belongs
// to the whole process, so it is saved here and put back before the last cases.
TEST(FileLockPath, Normalize) {
  LockScratchDir dir;
  char *cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  char *normalized = FileLock_NormalizePath("disk.img");
  // The expected text starts from the resolved directory, because the scratch path may itself run
  // through a link.
  char *real = realpath(dir.path().c_str(), nullptr);
  ASSERT_NE(normalized, nullptr);
  EXPECT_EQ(std::string(normalized), std::string(real) + "/disk.img");
  free(normalized);
  // sub has to exist for "sub/.." to be resolved through the file system.
  ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0755), 0);
  normalized = FileLock_NormalizePath((dir.path() + "/./sub/../missing.img").c_str());
  ASSERT_NE(normalized, nullptr);
  EXPECT_EQ(std::string(normalized), std::string(real) + "/missing.img");
  free(normalized);
  free(real);
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);

  // With the root as parent the result must not gain a second slash.
  normalized = FileLock_NormalizePath("/x");
  EXPECT_STREQ(normalized, "/x");
  free(normalized);
  EXPECT_EQ(FileLock_NormalizePath(""), nullptr);
  EXPECT_EQ(FileLock_NormalizePath(nullptr), nullptr);
}

TEST(FileLockMessages, AppendErrorMsg) {
  // The list starts as null and the first message creates it; the test then frees both the text
  // and the list.
  MsgList *msgs = nullptr;
  FileLock_AppendErrorMsg(&msgs, EBUSY);
  ASSERT_NE(msgs, nullptr);
  EXPECT_STREQ(MsgList_GetLastId(msgs), "msg.fileLock.posix");
  char *text = MsgList_ToString(msgs);
  std::string expected = "A file locking error (16) has occurred: " + std::string(strerror(EBUSY));
  EXPECT_NE(strstr(text, expected.c_str()), nullptr) << text;
  free(text);
  MsgList_Free(msgs);
  FileLock_AppendErrorMsg(nullptr, EBUSY);  // no list: nothing happens
}

// Each test has a lock directory of its own. TearDown runs before dir_ is destroyed, so the device
// locks no longer point there by then.
class DeviceLockTest : public ::testing::Test {
 protected:
  void SetUp() override { FileLock_SetDeviceLockDirectory(dir_.path().c_str()); }
  void TearDown() override { FileLock_SetDeviceLockDirectory(nullptr); }
  std::string LockFile() const { return dir_ / "LCK..ttyS9"; }
  LockScratchDir dir_;
};

// DeviceLock answers 1 when the lock is taken, 0 when another holder has it and -1 for a name it
// refuses. A second call from the holding process itself also gets 0.
TEST_F(DeviceLockTest, TakeHoldAndRelease) {
  EXPECT_EQ(FileLock_DeviceLock("ttyS9"), 1);
  EXPECT_EQ(ReadBytes(LockFile()), std::to_string(getpid()) + " " + FileLockGetMachineID() + "\n");
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"LCK..ttyS9"}) << "no temporary left";
  EXPECT_EQ(FileLock_DeviceLock("ttyS9"), 0) << "held by a living process";
  EXPECT_TRUE(FileLock_DeviceUnlock("ttyS9"));
  EXPECT_FALSE(Exists(LockFile()));
  EXPECT_FALSE(FileLock_DeviceUnlock("ttyS9"));
  EXPECT_EQ(FileLock_DeviceLock("../etc"), -1);
}

struct DeviceCase {
  const char *label;
  std::string content;
  int result;
};

// The living holder is the parent process, so the refusal does not depend on the pid being the
// caller's own. The other host's record carries a dead pid, which shows that liveness is judged
// only for pids of this machine.
TEST_F(DeviceLockTest, ExistingLockFiles) {
  std::string own = FileLockGetMachineID();
  const DeviceCase cases[] = {
      {"ended process", std::to_string(DeadPid()) + " " + own + "\n", 1},
      {"badly formatted", "garbage\n", 1},
      {"empty", "", 1},
      {"living process", std::to_string(getppid()) + " " + own + "\n", 0},
      {"another host", std::to_string(DeadPid()) + " uuid=elsewhere\n", 0},
  };
  for (const DeviceCase &c : cases) {
    SCOPED_TRACE(c.label);
    WriteBytes(LockFile(), c.content);
    EXPECT_EQ(FileLock_DeviceLock("ttyS9"), c.result);
    if (c.result == 0) {
      EXPECT_EQ(ReadBytes(LockFile()), c.content) << "a held lock is left alone";
    } else {
      EXPECT_EQ(ReadBytes(LockFile()), std::to_string(getpid()) + " " + own + "\n");
    }
    unlink(LockFile().c_str());
  }
}

/* A lock file found empty may be one its creator has not written yet. */
TEST_F(DeviceLockTest, LockFileBeingWrittenIsNotTakenAsStale) {
  WriteBytes(LockFile(), "");
  // Built before the fork, so the pid is that of the test process, which is alive when the locker
  // reads the record.
  std::string content = std::to_string(getpid()) + " " + FileLockGetMachineID() + "\n";
  // The writer fills the file only once the locker has read it empty and closed it again.
  FileWatch emptyReads(LockFile(), IN_CLOSE_NOWRITE);
  // The watch exists before the fork and before DeviceLock runs, so the locker's first read cannot
  // be missed.
  ASSERT_TRUE(emptyReads.Valid());
  pid_t writer = fork();
  if (writer == 0) {
    if (!emptyReads.Await(1, 20000)) {
      _exit(2);
    }
    // Opened without O_CREAT: had the locker already removed the empty file, the open would fail
    // and the writer would exit with 1.
    int fd = open(LockFile().c_str(), O_WRONLY);
    bool written = fd >= 0 && write(fd, content.data(), content.size()) ==
                                  static_cast<ssize_t>(content.size());
    _exit(written ? 0 : 1);
  }
  // The locker must look again after an empty read to answer 0. A file that stays empty is taken
  // over, as the "empty" case above shows.
  EXPECT_EQ(FileLock_DeviceLock("ttyS9"), 0);
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadBytes(LockFile()), content);
}

TEST_F(DeviceLockTest, LinkInPlaceOfTheLockFileIsNotFollowed) {
  LockScratchDir elsewhere;
  std::string target = elsewhere / "precious";
  WriteBytes(target, "garbage\n");
  ASSERT_EQ(symlink(target.c_str(), LockFile().c_str()), 0);
  EXPECT_EQ(FileLock_DeviceLock("ttyS9"), 1) << "the link is removed as a bad lock file";
  // Had the new record been written through the link, the target would now hold this process's pid
  // in place of its old text.
  EXPECT_EQ(ReadBytes(target), "garbage\n");
  EXPECT_TRUE(FileLock_DeviceUnlock("ttyS9"));
}

}  // namespace
