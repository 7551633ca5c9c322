/*
 * A caller's CPU-time limit seen from the command line: her disk's daemon is held to it and, as
 * it reaches it, ends between two requests, takes its mount down and closes the disk, for every
 * caller (root too) and also where her soft limit is her hard one, at which the kernel would kill
 * it inside a request.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "e2eFixture.h"

namespace e2e {
namespace {

struct CpuCase {
  const char *name;
  bool asUser;
  const char *limit; /* prlimit's "soft:hard" in seconds */
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CpuCase &cpu, std::ostream *out) {
  *out << cpu.name;
}

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

class CpuLimit : public E2eTest, public ::testing::WithParamInterface<CpuCase> {};

TEST_P(CpuLimit, TheDaemonEndsCleanlyAtTheCallersLimit) {
  if (access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "/usr/bin/prlimit is needed to run the program under a CPU-time limit";
  }
  const CpuCase &cpu = GetParam();
  std::string disk = MakeFlatExt4Disk("busy", {{"a.txt", "a"}}, cpu.asUser);
  std::string before = ReadWholeFile(FlatExtent(disk));
  std::string flatDir = MakeDirectory("flat", cpu.asUser);
  std::vector<std::string> prefix = {"/usr/bin/prlimit", std::string("--cpu=") + cpu.limit};
  if (cpu.asUser) {
    prefix.insert(prefix.end(),
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  ProgramResult mounted = RunProgram(cpu.asUser ? setUidProgram_ : std::string(RIREVUVUR_PROGRAM),
                                     {"-f", disk, flatDir}, Environment(cpu.asUser), prefix);
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::vector<pid_t> daemons = Children();
  ASSERT_EQ(daemons.size(), 1u) << "the daemon is not known by its parent";

  // Direct reads pass the page cache: every one is a request the daemon spends time on. Two
  // seconds of its time take a few seconds of reads.
  int fd = open((flatDir + "/flat").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  constexpr size_t kChunk = 128 << 10;
  void *buffer = nullptr;
  ASSERT_EQ(posix_memalign(&buffer, 4096, kChunk), 0);
  const off_t size = 16 << 20;
  int64_t deadline = NowMs() + 30000;
  bool answered = true;
  for (off_t offset = 0; answered && NowMs() < deadline; offset = (offset + kChunk) % size) {
    answered = pread(fd, buffer, kChunk, offset) == static_cast<ssize_t>(kChunk);
  }
  free(buffer);
  close(fd);
  EXPECT_FALSE(answered) << "the daemon still serves after 30 s of reads";

  int status = 0;
  pid_t got = -1;
  for (int waited = 0; waited < 30000 && got == -1; waited += 10) {
    pid_t reaped = waitpid(daemons[0], &status, WNOHANG);
    if (reaped == daemons[0]) {
      got = reaped;
    } else {
      usleep(10000);
    }
  }
  if (got == -1) {
    // It serves on: taken down as a disk is, so that the case ends.
    RunAs(cpu.asUser, {"-k", disk});
    AwaitExit(daemons[0], 20000);
    FAIL() << "the daemon did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the daemon ended " << (WIFSIGNALED(status) ? "by signal " : "with status ")
      << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  EXPECT_FALSE(IsMountPoint(flatDir)) << "the daemon left its mount behind";
  if (IsMountPoint(flatDir)) {
    umount2(flatDir.c_str(), MNT_DETACH);
  }
  // What it left for root to clear goes with the next run; the disk is free and whole.
  ProgramResult listed = RunAs(cpu.asUser, {"-L"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_TRUE(RunFiles().empty());
  EXPECT_TRUE(ReadWholeFile(FlatExtent(disk)) == before);
  ProgramResult again = RunAs(cpu.asUser, {"-f", disk, flatDir});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(RunAs(cpu.asUser, {"-k", disk}).status, 0);
}

const CpuCase kCases[] = {
    {"UserSoftIsHard", true, "2:2"},
    {"RootSoftIsHard", false, "2:2"},
    {"RootSoftOnly", false, "1:unlimited"},
};

INSTANTIATE_TEST_SUITE_P(Callers, CpuLimit, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CpuCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
