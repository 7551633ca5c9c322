/*
 * Host information: OS detection from presented release files and lsb_release, the kernel
 * version, timers, processes, the process reset and the stdio line reader.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hostinfo.h"
#include "log.h"
#include "zombieProcess.h"

namespace {

void ResetAndCheck();

// A directory standing for the root of another system's release files.
class HostinfoDistroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/hostinfoTest.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_EQ(mkdir((root_ + "/etc").c_str(), 0755), 0);
  }
  void TearDown() override {
    for (const std::string &file : written_) {
      unlink((root_ + file).c_str());
    }
    rmdir((root_ + "/etc").c_str());
    rmdir(root_.c_str());
  }
  void Write(const std::string &file, const std::string &contents) {
    FILE *stream = fopen((root_ + file).c_str(), "w");
    ASSERT_NE(stream, nullptr);
    fwrite(contents.data(), 1, contents.size(), stream);
    fclose(stream);
    written_.push_back(file);
  }
  bool Detect(const char *release, const char *machine, const char *lsbRelease,
              std::string *shortName, std::string *fullName) {
    HostinfoOSSources sources = {"Linux", release, machine, root_.c_str(), lsbRelease};
    char shortBuffer[128];
    char fullBuffer[512];
    if (!HostinfoOSDetect(&sources, shortBuffer, fullBuffer)) {
      return false;
    }
    *shortName = shortBuffer;
    *fullName = fullBuffer;
    return true;
  }

  std::string root_;
  std::vector<std::string> written_;
};

TEST_F(HostinfoDistroTest, NoReleaseFileGivesNoName) {
  std::string shortName;
  std::string fullName;
  EXPECT_FALSE(Detect("2.6.32", "x86_64", nullptr, &shortName, &fullName));
}

TEST_F(HostinfoDistroTest, DebianVersionNamesNoDistribution) {
  Write("/etc/debian_version", "6.0.4\n");
  std::string shortName;
  std::string fullName;
  ASSERT_TRUE(Detect("2.6.32", "x86_64", nullptr, &shortName, &fullName));
  EXPECT_EQ(fullName, "Linux 2.6.32 6.0.4");
  EXPECT_EQ(shortName, "other26xlinux-64");
  ASSERT_TRUE(Detect("2.4.20", "i686", nullptr, &shortName, &fullName));
  EXPECT_EQ(shortName, "other24xlinux");
  ASSERT_TRUE(Detect("2.2.1", "i686", nullptr, &shortName, &fullName));
  EXPECT_EQ(shortName, "otherlinux");
}

TEST_F(HostinfoDistroTest, LsbReleaseFileKeys) {
  Write("/etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=10.04\n");
  std::string shortName;
  std::string fullName;
  ASSERT_TRUE(Detect("6.1.0", "i686", nullptr, &shortName, &fullName));
  EXPECT_EQ(fullName, "Linux 6.1.0 Ubuntu 10.04 ");
  EXPECT_EQ(shortName, "ubuntu");
}

TEST_F(HostinfoDistroTest, QuotedDescriptionAndFileOrder) {
  // An empty file earlier in the order is passed over; oracle comes before lsb.
  Write("/etc/redhat-release", "");
  Write("/etc/lsb-release",
        "DISTRIB_ID=Ubuntu\nDISTRIB_DESCRIPTION=\"Ubuntu 12.04 LTS\"\nDISTRIB_CODENAME=precise\n");
  std::string shortName;
  std::string fullName;
  ASSERT_TRUE(Detect("3.2.0", "x86_64", nullptr, &shortName, &fullName));
  EXPECT_EQ(fullName, "Linux 3.2.0 Ubuntu precise Ubuntu 12.04 LTS ");
  EXPECT_EQ(shortName, "ubuntu-64");
  Write("/etc/oracle-release", "Oracle Linux Server release 6.3\n");
  ASSERT_TRUE(Detect("3.2.0", "x86_64", nullptr, &shortName, &fullName));
  EXPECT_EQ(shortName, "oraclelinux-64");
}

TEST_F(HostinfoDistroTest, OversizedFileIsPassedOver) {
  Write("/etc/redhat-release", std::string(300, 'r') + "\n");
  std::string shortName;
  std::string fullName;
  EXPECT_FALSE(Detect("3.2.0", "x86_64", nullptr, &shortName, &fullName));
  Write("/etc/debian_version", "wheezy/sid\n");
  ASSERT_TRUE(Detect("3.2.0", "x86_64", nullptr, &shortName, &fullName));
  EXPECT_EQ(fullName, "Linux 3.2.0 wheezy/sid");
}

struct DistroCase {
  const char *file;
  const char *contents;
  const char *shortName;
};

TEST_F(HostinfoDistroTest, ShortNames) {
  const DistroCase cases[] = {
      {"/etc/redhat-release", "Red Hat Enterprise Linux Server release 5.4 (Tikanga)\n", "rhel5"},
      {"/etc/redhat-release", "Red Hat Enterprise Linux Server\n", "rhel"},
      {"/etc/redhat-release", "Red Hat Linux release 9 (Shrike)\n", "redhat"},
      {"/etc/redhat-release", "CentOS release 5.8 (Final)\n", "centos"},
      {"/etc/SuSE-release", "SUSE Linux Enterprise Server 11 (x86_64)\n", "sles11"},
      {"/etc/SuSE-release", "SUSE Linux Enterprise Desktop 12\n", "sles12"},
      {"/etc/SuSE-release", "openSUSE 12.1 (x86_64)\n", "opensuse"},
      {"/etc/SuSE-release", "SuSE Linux 9.3\n", "suse"},
      {"/etc/debian_release", "Debian GNU/Linux 5.0\n", "debian5"},
      {"/etc/debian_release", "Debian GNU/Linux 8\n", "other26xlinux"},
      {"/etc/fedora-release", "Fedora release 17 (Beefy Miracle)\n", "Fedora"},
      {"/etc/gentoo-release", "Gentoo Base System release 2.1\n", "Gentoo"},
      {"/etc/slackware-version", "Slackware 13.37.0\n", "Slackware"},
      {"/etc/mandriva-release", "Mandriva Linux release 2010.2\n", "mandriva"},
      {"/etc/release", "Asianux Server 3 (Quasar)\n", "asianux3"},
      {"/etc/release", "Yellow Dog Linux release 6.2\n", "Yellow Dog"},
      {"/etc/release", "Asianux Client 4\n", "asianux4"},
      {"/etc/release", "Mandrake Linux release 10.0\n", "mandrake"},
      {"/etc/release", "Sun Java Desktop System\n", "sjds"},
      {"/etc/release", "Arch Linux\n", "Arch"},
      // Some names count only at the start of the text.
      {"/etc/release", "The CentOS Project\n", "other26xlinux"},
      {"/etc/release", "Enterprise Linux Enterprise Linux Server release 5.3\n", "oraclelinux"},
  };
  for (const DistroCase &testCase : cases) {
    Write(testCase.file, testCase.contents);
    std::string shortName;
    std::string fullName;
    ASSERT_TRUE(Detect("2.6.18", "i686", nullptr, &shortName, &fullName)) << testCase.contents;
    EXPECT_EQ(shortName, testCase.shortName) << testCase.contents;
    unlink((root_ + testCase.file).c_str());
  }
}

TEST_F(HostinfoDistroTest, LsbReleaseProgramRunsWithAnArgumentVector) {
  Write("/etc/debian_version", "6.0.4\n");
  std::string shortName;
  std::string fullName;
  // echo prints its arguments back: the program got "-sd" as its own argument, no shell.
  ASSERT_TRUE(Detect("3.2.0", "i686", "/bin/echo", &shortName, &fullName));
  EXPECT_EQ(fullName, "Linux 3.2.0 -sd");
  // A program that prints nothing, or none at all: the release files answer.
  ASSERT_TRUE(Detect("3.2.0", "i686", "/bin/true", &shortName, &fullName));
  EXPECT_EQ(fullName, "Linux 3.2.0 6.0.4");
  ASSERT_TRUE(Detect("3.2.0", "i686", "/no/such/lsb_release", &shortName, &fullName));
  EXPECT_EQ(fullName, "Linux 3.2.0 6.0.4");
}

/* Where os-release names the system, its PRETTY_NAME is the text without starting a program:
 * echo would print "-sd". Quotes of either kind are removed; a file without the key leaves the
 * program to answer. */
TEST_F(HostinfoDistroTest, OsReleaseNameSparesTheProgram) {
  Write("/etc/debian_version", "12.1\n");
  Write("/etc/os-release",
        "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
        "(bookworm)\"\nID=debian\n");
  std::string shortName;
  std::string fullName;
  ASSERT_TRUE(Detect("6.1.0", "x86_64", "/bin/echo", &shortName, &fullName));
  EXPECT_EQ(fullName, "Linux 6.1.0 Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(shortName, "other26xlinux-64");
  Write("/etc/os-release", "PRETTY_NAME='Fedora Linux 39'\n");
  ASSERT_TRUE(Detect("6.1.0", "x86_64", "/bin/echo", &shortName, &fullName));
  EXPECT_EQ(fullName, "Linux 6.1.0 Fedora Linux 39");
  Write("/etc/os-release", "ID=debian\n");
  ASSERT_TRUE(Detect("6.1.0", "x86_64", "/bin/echo", &shortName, &fullName));
  EXPECT_EQ(fullName, "Linux 6.1.0 -sd");
}

std::vector<std::string> loggedLines;

void CollectLogLine(int /*level*/, const char *text) {
  loggedLines.emplace_back(text);
}

bool Logged(const std::string &line) {
  for (const std::string &logged : loggedLines) {
    if (logged == line) {
      return true;
    }
  }
  return false;
}

TEST_F(HostinfoDistroTest, OnlyAProgramThatCannotRunIsReported) {
  Write("/etc/debian_version", "6.0.4\n");
  std::string shortName;
  std::string fullName;
  const std::string report = "Unable to get output of command \"lsb_release -sd 2>/dev/null\"\n";
  loggedLines.clear();
  Log_SetCallback(CollectLogLine);
  ASSERT_TRUE(Detect("3.2.0", "i686", "/no/such/lsb_release", &shortName, &fullName));
  EXPECT_TRUE(Logged(report));
  loggedLines.clear();
  // It ran and printed nothing: the release files answer without a report.
  ASSERT_TRUE(Detect("3.2.0", "i686", "/bin/true", &shortName, &fullName));
  Log_SetCallback(nullptr);
  EXPECT_FALSE(Logged(report));
  EXPECT_EQ(fullName, "Linux 3.2.0 6.0.4");
}

TEST(HostinfoTest, OtherSystems) {
  HostinfoOSSources sources = {"SunOS", "5.10", "i86pc", "/nonexistent", nullptr};
  char shortName[128];
  char fullName[512];
  ASSERT_TRUE(HostinfoOSDetect(&sources, shortName, fullName));
  EXPECT_STREQ(shortName, "solaris10");
  EXPECT_STREQ(fullName, "SunOS 5.10");
  sources = {"FreeBSD", "9.0-RELEASE", "amd64", "/nonexistent", nullptr};
  ASSERT_TRUE(HostinfoOSDetect(&sources, shortName, fullName));
  EXPECT_STREQ(shortName, "FreeBSD");
}

TEST(HostinfoTest, ThisHost) {
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  int major = 0;
  int minor = 0;
  sscanf(names.release, "%d.%d", &major, &minor);
  EXPECT_EQ(Hostinfo_OSVersion(0), major);
  EXPECT_EQ(Hostinfo_OSVersion(1), minor);
  EXPECT_EQ(Hostinfo_OSVersion(4), 0);
  EXPECT_STREQ(Hostinfo_OSVersionString(), names.release);

  char *fullName = Hostinfo_GetOSFullName();
  if (fullName != nullptr) {  // a host without release files has no name
    EXPECT_EQ(strncmp(fullName, "Linux ", 6), 0);
    char *shortName = Hostinfo_GetOSName();
    ASSERT_NE(shortName, nullptr);
    EXPECT_STREQ(shortName, HostinfoCachedOSName);
    free(shortName);
  }
  free(fullName);

  char *hostName = Hostinfo_HostName();
  ASSERT_NE(hostName, nullptr);
  EXPECT_GT(strlen(hostName), 0u);
  free(hostName);
  uint32_t hash1, hash2;
  uint64_t hardware1, hardware2;
  Hostinfo_MachineID(&hash1, &hardware1);
  Hostinfo_MachineID(&hash2, &hardware2);
  EXPECT_EQ(hash1, hash2);
  EXPECT_EQ(hardware1, hardware2);
  EXPECT_EQ(hardware1 >> 48, 0u);  // six address bytes, then two zero bytes

  HostinfoCpuIdInfo cpu = {};
  ASSERT_TRUE(Hostinfo_GetCpuid(&cpu));
  EXPECT_EQ(cpu.stepping, cpu.version & 0xF);
  char *cpuText = Hostinfo_GetCpuidText();
  ASSERT_NE(cpuText, nullptr);
  EXPECT_EQ(strncmp(cpuText, "00000000:", 9), 0);
  EXPECT_NE(cpuText[strlen(cpuText) - 1], '-');
  free(cpuText);

  EXPECT_FALSE(HostType_OSIsHypervisorKernel());
  EXPECT_FALSE(HostType_OSIsHypervisorHost());
  EXPECT_FALSE(HostType_OSIsKernelType3Or4());
}

// A network namespace of its own holds no eth0 to eth7; false when one cannot be had.
bool CanUnshareNetwork() {
  pid_t child = fork();
  if (child == 0) {
    _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(HostinfoTest, MachineIdWithoutEthernetSaysWhy) {
  if (!CanUnshareNetwork()) {
    GTEST_SKIP() << "needs a network namespace of its own (root or user namespaces)";
  }
  // A fresh process: the identifier is computed once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (unshare(CLONE_NEWNET) != 0) {
          _exit(2);
        }
        loggedLines.clear();
        Log_SetCallback(CollectLogLine);
        uint32_t hash;
        uint64_t hardware;
        Hostinfo_MachineID(&hash, &hardware);
        Log_SetCallback(nullptr);
        std::string expected = std::string("Hostinfo_MachineID ObtainHardwareID failure (") +
                               strerror(ENODEV) + "); providing default.\n";
        _exit(hardware == 0 && Logged(expected) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HostinfoTest, TimersAndPaths) {
  uint64_t previous = HostinfoSystemTimerPosix();
  for (int step = 0; step < 1000; step++) {
    uint64_t now = HostinfoSystemTimerPosix();
    ASSERT_GE(now, previous);
    previous = now;
  }
  EXPECT_GT(Hostinfo_SystemUpTime(), 0u);
  EXPECT_GT(Hostinfo_GetTimeOfDay(), int64_t{1600000000} * 1000000);

  char *path = Hostinfo_GetModulePath(HGMP_NO_PRIVILEGE);
  ASSERT_NE(path, nullptr);
  EXPECT_NE(strstr(path, "test_misc"), nullptr);
  free(path);
  EXPECT_EQ(Hostinfo_GetModulePath(7), nullptr);
  char *library = Hostinfo_GetLibraryPath(reinterpret_cast<const void *>(&ResetAndCheck));
  ASSERT_NE(library, nullptr);
  EXPECT_NE(strstr(library, "test_misc"), nullptr);
  free(library);
}

TEST(HostinfoTest, ProcessExists) {
  EXPECT_EQ(Hostinfo_ProcessExists(getpid()), HOSTINFO_PROCESS_ALIVE);
  EXPECT_EQ(Hostinfo_ProcessExists(1), HOSTINFO_PROCESS_ALIVE);
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    _exit(0);
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(Hostinfo_ProcessExists(child), HOSTINFO_PROCESS_GONE);
}

// A process that has ended is gone though nobody reaps it (a daemon's parent may never do so):
// what it held is held no more.
TEST(HostinfoTest, AnEndedProcessNotYetReapedIsGone) {
  ZombieProcess zombie;
  ASSERT_EQ(zombie.State(), 'Z');
  EXPECT_EQ(Hostinfo_ProcessExists(zombie.pid()), HOSTINFO_PROCESS_GONE);
}

/* How a user's look judges pid behind a /proc that hides it (hidepid=2 hides other users'
 * processes), in a mount namespace of its own: 0 when judged alive, 1 when gone, 2 with nothing
 * hidden from it (the case cannot be made here). */
int JudgedBehindHidingProc(pid_t pid) {
  pid_t child = fork();
  if (child < 0) {
    return -1;
  }
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0 ||
        setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      _exit(2);
    }
    std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    if (access(stat.c_str(), F_OK) == 0 || errno != ENOENT) {
      _exit(2);
    }
    _exit(Hostinfo_ProcessExists(pid) == HOSTINFO_PROCESS_ALIVE ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

/* A process that /proc hides from the caller lives: a user's look at root's living process. */
TEST(HostinfoTest, AProcessThatProcHidesLives) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a proc of its own is mounted as root";
  }
  int judged = JudgedBehindHidingProc(getpid());
  if (judged == 2) {
    GTEST_SKIP() << "no proc that hides processes could be had";
  }
  EXPECT_EQ(judged, 0) << "a hidden process was taken for gone";
}

/* A process that /proc hides and that has ended, though its parent has not reaped it (one that
 * never reaps keeps it so for good), is gone: a user's look at root's ended process. */
TEST(HostinfoTest, AnEndedProcessThatProcHidesIsGone) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a proc of its own is mounted as root";
  }
  ZombieProcess zombie;
  ASSERT_EQ(zombie.State(), 'Z');
  int judged = JudgedBehindHidingProc(zombie.pid());
  if (judged == 2) {
    GTEST_SKIP() << "no proc that hides processes could be had";
  }
  EXPECT_EQ(judged, 1) << "an ended process hidden by /proc was taken for alive";
}

/* A process whose first thread ended while another of its threads runs shows the state of an
 * ended one, and still lives: what it holds is not free. */
TEST(HostinfoTest, AProcessWhoseFirstThreadEndedWhileAnotherRunsLives) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pthread_t runner;
    if (pthread_create(
            &runner, nullptr,
            [](void *) -> void * {
              for (;;) {
                pause();
              }
            },
            nullptr) != 0) {
      _exit(1);
    }
    syscall(SYS_exit, 0);  // the first thread alone
  }
  char state = 0;
  std::string path = "/proc/" + std::to_string(child) + "/stat";
  for (int tries = 0; tries < 120000 && state != 'Z'; tries++) {  // a bound on a hang only
    std::ifstream stat(path);
    std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = line.rfind(')');
    state = end != std::string::npos && end + 2 < line.size() ? line[end + 2] : 0;
    if (state != 'Z') {
      usleep(1000);
    }
  }
  EXPECT_EQ(state, 'Z');
  EXPECT_EQ(Hostinfo_ProcessExists(child), HOSTINFO_PROCESS_ALIVE);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// Exits 0 when the reset closed what it had to and kept the rest: the descriptors to keep come
// in any order, and one above the descriptor limit (opened before the limit was lowered) goes
// too.
void ResetAndCheck() {
  int kept = open("/dev/null", O_RDONLY);
  int dropped = open("/dev/null", O_RDONLY);
  int keptHigh = dup2(kept, 300);
  int droppedBetween = dup2(dropped, 200);
  int droppedAboveLimit = dup2(dropped, 900);
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 512;
  if (keptHigh != 300 || droppedBetween != 200 || droppedAboveLimit != 900 ||
      setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    exit(4);
  }
  signal(SIGUSR1, SIG_IGN);
  const int keep[] = {keptHigh, kept};
  Hostinfo_ResetProcessState(keep, 2);
  if (fcntl(kept, F_GETFD) == -1 || fcntl(keptHigh, F_GETFD) == -1 ||
      fcntl(STDERR_FILENO, F_GETFD) == -1) {
    exit(1);
  }
  for (int descriptor : {dropped, droppedBetween, droppedAboveLimit}) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) {
      exit(2);
    }
  }
  struct sigaction action;
  sigaction(SIGUSR1, nullptr, &action);
  exit(action.sa_handler == SIG_DFL ? 0 : 3);
}

TEST(HostinfoTest, ResetProcessState) {
  EXPECT_EXIT(ResetAndCheck(), ::testing::ExitedWithCode(0), "");
  char *const arguments[] = {const_cast<char *>("false"), nullptr};
  int status = Hostinfo_Execute("/bin/false", arguments, true, nullptr, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(HostinfoTest, DaemonizeHoldsThePidFile) {
  char pattern[] = "/tmp/hostinfoDaemon.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string pidPath = std::string(pattern) + "/daemon.pid";
  // Alive past every check below however slow the machine (it is ended at the end).
  char *const arguments[] = {const_cast<char *>("sleep"), const_cast<char *>("120"), nullptr};
  ASSERT_TRUE(Hostinfo_Daemonize("/bin/sleep", arguments, HOSTINFO_DAEMONIZE_DEFAULT,
                                 pidPath.c_str(), nullptr, 0));
  // The daemon writes its pid once it has the lock: awaited (a bound on a hang only).
  int daemonPid = 0;
  for (int attempt = 0; attempt < 6000 && daemonPid == 0; attempt++) {
    FILE *pidFile = fopen(pidPath.c_str(), "r");
    if (pidFile != nullptr) {
      if (fscanf(pidFile, "%d", &daemonPid) != 1) {
        daemonPid = 0;
      }
      fclose(pidFile);
    }
    if (daemonPid == 0) {
      usleep(20000);
    }
  }
  ASSERT_GT(daemonPid, 0);
  EXPECT_EQ(Hostinfo_ProcessExists(daemonPid), HOSTINFO_PROCESS_ALIVE);
  // A second daemon over the same pid file is refused while the first holds it.
  EXPECT_FALSE(Hostinfo_Daemonize("/bin/sleep", arguments, HOSTINFO_DAEMONIZE_DEFAULT,
                                  pidPath.c_str(), nullptr, 0));
  EXPECT_FALSE(Hostinfo_Daemonize("/no/such/program", arguments, HOSTINFO_DAEMONIZE_DEFAULT,
                                  nullptr, nullptr, 0));
  kill(daemonPid, SIGTERM);
  unlink(pidPath.c_str());
  rmdir(pattern);
}

struct LineCase {
  std::string input;
  std::vector<std::string> lines;
};

TEST(StdIOTest, ReadNextLineEndings) {
  const LineCase cases[] = {
      {"a\nb\r\nc\rd\r", {"a", "b", "c", "d"}},
      {"last without end", {"last without end"}},
      {"\n\n", {"", ""}},
      {"\r\r\n", {"", ""}},
      {"", {}},
  };
  for (const LineCase &testCase : cases) {
    FILE *stream = fmemopen(const_cast<char *>(testCase.input.data()), testCase.input.size(), "r");
    if (testCase.input.empty()) {
      stream = fopen("/dev/null", "r");
    }
    ASSERT_NE(stream, nullptr);
    std::vector<std::string> lines;
    char *line = nullptr;
    size_t length = 0;
    StdIO_Status status;
    while ((status = StdIO_ReadNextLine(stream, &line, 0, &length)) == StdIO_Success) {
      EXPECT_EQ(strlen(line), length);
      lines.emplace_back(line);
      free(line);
    }
    EXPECT_EQ(status, StdIO_EOF);
    EXPECT_EQ(lines, testCase.lines);
    fclose(stream);
  }
}

TEST(StdIOTest, ReadNextLineLimit) {
  char input[] = "12345\n123456\n";
  FILE *stream = fmemopen(input, strlen(input), "r");
  ASSERT_NE(stream, nullptr);
  char *line = nullptr;
  size_t length = 0;
  ASSERT_EQ(StdIO_ReadNextLine(stream, &line, 5, &length), StdIO_Success);
  EXPECT_STREQ(line, "12345");
  free(line);
  errno = 0;
  EXPECT_EQ(StdIO_ReadNextLine(stream, &line, 5, &length), StdIO_Error);
  EXPECT_EQ(errno, E2BIG);
  fclose(stream);
}

}  // namespace
