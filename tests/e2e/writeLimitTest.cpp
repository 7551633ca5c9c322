/*
 * A caller's file-size limit seen from the command line: her disk's daemon writes her files
 * within her limit, so a write that would grow a dynamic virtual hard disk past it fails with its
 * error, whether she ignores SIGXFSZ or not; the daemon lives on and the disk keeps what it had.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "../divuvov/vhdTestSupport.h"
#include "e2eFixture.h"

namespace e2e {
namespace {

constexpr uint64_t kDiskSectors = 4096; /* 2 MiB: four 512 KiB blocks */
constexpr uint64_t kWrittenSector = 1;  /* in block 0, allocated */
constexpr uint64_t kEmptySector = 2051; /* in block 2, not allocated */

struct LimitCase {
  const char *name;
  bool ignoresXfsz; /* the caller's SIGXFSZ disposition */
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LimitCase &limit, std::ostream *out) {
  *out << limit.name;
}

class WriteLimit : public E2eTest, public ::testing::WithParamInterface<LimitCase> {
 protected:
  /* The set-uid program run by nobody with a file-size limit of limitBytes (soft and hard) and
   * SIGXFSZ ignored or at its default, as the caller hands them across exec. */
  ProgramResult RunAsLimitedUser(uint64_t limitBytes, bool ignoresXfsz,
                                 const std::vector<std::string> &arguments) const {
    struct sigaction ignore = {};
    ignore.sa_handler = ignoresXfsz ? SIG_IGN : SIG_DFL;
    struct sigaction saved;
    EXPECT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
    ProgramResult result =
        RunProgram(setUidProgram_, arguments, Environment(true),
                   {"/usr/bin/prlimit", "--fsize=" + std::to_string(limitBytes), "/usr/bin/setpriv",
                    "--reuid=65534", "--regid=65534", "--clear-groups"});
    sigaction(SIGXFSZ, &saved, nullptr);
    return result;
  }
};

TEST_P(WriteLimit, AGrowthPastTheCallersLimitFailsAndTheDiskKeepsItsData) {
  if (access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "/usr/bin/prlimit is needed to run the program under a file-size limit";
  }
  std::string directory = MakeDirectory("user", true);
  std::string disk = directory + "/disk.vhd";
  vhdtest::DynamicVhd vhd(kDiskSectors);
  vhd.SetSector(kWrittenSector, vhdtest::SectorOf(1));
  const std::string before = vhd.Bytes();
  WriteWholeFile(disk, before);
  GiveToUser({disk});
  std::string flatDir = MakeDirectory("flat", true);

  // Just above the file's size: a new block (bitmap, 512 KiB, footer) does not fit.
  ProgramResult mounted =
      RunAsLimitedUser(before.size() + 1024, GetParam().ignoresXfsz, {"-f", disk, flatDir});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;

  int fd = open((flatDir + "/flat").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string sector = vhdtest::SectorOf(2);
  ssize_t wrote = pwrite(fd, sector.data(), sector.size(), kEmptySector * 512);
  int writeError = wrote < 0 ? errno : 0;
  int syncError = wrote == static_cast<ssize_t>(sector.size()) && fsync(fd) != 0 ? errno : 0;
  close(fd);
  EXPECT_TRUE(writeError != 0 || syncError != 0) << "the write past the limit was acknowledged";
  EXPECT_EQ(writeError != 0 ? writeError : syncError, EFBIG) << "the daemon died inside the write";
  EXPECT_TRUE(IsMountPoint(flatDir)) << "the daemon is gone";

  ProgramResult closed = RunAsUser({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  EXPECT_TRUE(ReadWholeFile(disk) == before) << "the disk's file changed";

  // The disk mounts again with what it held.
  ProgramResult again = RunAsUser({"-f", disk, flatDir});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  std::string flat = ReadWholeFile(flatDir + "/flat");
  ASSERT_EQ(flat.size(), kDiskSectors * 512);
  EXPECT_TRUE(flat.compare(kWrittenSector * 512, 512, vhdtest::SectorOf(1)) == 0);
  EXPECT_TRUE(flat.compare(kEmptySector * 512, 512, std::string(512, '\0')) == 0);
  ProgramResult closedAgain = RunAsUser({"-k", disk});
  EXPECT_EQ(closedAgain.status, 0) << closedAgain.out << closedAgain.err;
}

/* A daemon killed inside a growth leaves the block torn behind the old data and no footer at the
 * file's end (the bitmap and 1.5 KiB of the block went where the footer stood): the disk mounts
 * again with its data, and once unmounted the file ends in its footer as before. */
TEST_F(E2eTest, ADiskWhoseDaemonWasKilledInsideAGrowthMountsAgain) {
  std::string directory = MakeDirectory("user", true);
  std::string disk = directory + "/disk.vhd";
  vhdtest::DynamicVhd vhd(kDiskSectors);
  vhd.SetSector(kWrittenSector, vhdtest::SectorOf(1));
  const std::string before = vhd.Bytes();
  std::string torn =
      before.substr(0, before.size() - 512) + std::string(512, '\x80') + std::string(1536, '\x5a');
  WriteWholeFile(disk, torn);
  GiveToUser({disk});
  std::string flatDir = MakeDirectory("flat", true);

  ProgramResult mounted = RunAsUser({"-f", disk, flatDir});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::string flat = ReadWholeFile(flatDir + "/flat");
  ASSERT_EQ(flat.size(), kDiskSectors * 512);
  EXPECT_TRUE(flat.compare(kWrittenSector * 512, 512, vhdtest::SectorOf(1)) == 0);
  EXPECT_TRUE(flat.compare(kEmptySector * 512, 512, std::string(512, '\0')) == 0);
  ProgramResult closed = RunAsUser({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  EXPECT_TRUE(ReadWholeFile(disk) == before) << "the footer is not back at the end";
}

const LimitCase kLimits[] = {
    {"CallerIgnoresSigxfsz", true},
    {"CallerKeepsSigxfszDefault", false},
};

INSTANTIATE_TEST_SUITE_P(Callers, WriteLimit, ::testing::ValuesIn(kLimits),
                         [](const ::testing::TestParamInfo<LimitCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
