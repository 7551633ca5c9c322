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

/* A partition's file system writes back what it cached after the writes were acknowledged: a
 * write-back the daemon refuses under its user's file-size limit reaches no writer, so the unmount
 * says that the disk refused written data, naming the partition and the limit, and fails. The
 * disk's flat extent is 64 MiB and the limit 16 MiB: the last of 40 files of 1 MiB, written past
 * it, cannot reach the disk. */
TEST_F(E2eTest, AnUnmountAfterARefusedWriteBackSaysSoAndFails) {
  if (access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "/usr/bin/prlimit is needed to run the program under a file-size limit";
  }
  std::string part = MakeDirectory("part", true);
  int disks = 0;
  // A disk of its own for each case: the file system of one whose write-back was refused is not
  // what it was.
  auto newDisk = [this, &disks]() {
    return MakeFlatExt4Disk("limited" + std::to_string(disks++), {{"keep.txt", "kept"}}, true, 64);
  };
  const std::string megabyte(1 << 20, 'w');
  struct Unmount {
    const char *name;
    char operation; /* 'd' of the partition, 'k' of the disk (both by the user), root's 'x' */
    bool syncFirst; /* the writer's sync -f, which fails, comes before the unmount */
  };
  const Unmount kUnmounts[] = {
      {"-d", 'd', false},
      {"-d after sync -f", 'd', true},
      {"-k", 'k', false},
      {"root's -x", 'x', false},
  };
  for (const Unmount &unmount : kUnmounts) {
    SCOPED_TRACE(unmount.name);
    std::string disk = newDisk();
    ProgramResult mounted =
        RunProgram(setUidProgram_, {disk, "1", part}, Environment(true),
                   {"/usr/bin/prlimit", "--fsize=" + std::to_string(16 << 20), "/usr/bin/setpriv",
                    "--reuid=65534", "--regid=65534", "--clear-groups"});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    std::string files = part + "/files";
    std::filesystem::create_directories(files);
    for (int file = 0; file < 40; file++) {
      // Acknowledged by the page cache: the file system writes it back later.
      WriteWholeFile(files + "/" + std::to_string(file), megabyte);
    }
    if (unmount.syncFirst) {
      EXPECT_NE(RunTool({"sync", "-f", files}).status, 0) << "the write-back was not refused";
    }
    ProgramResult unmounted = unmount.operation == 'd'   ? RunAsUser({"-d", part})
                              : unmount.operation == 'k' ? RunAsUser({"-k", disk})
                                                         : Run({"-x"});
    EXPECT_EQ(unmounted.status, 1) << unmounted.out << unmounted.err;
    // Said of the partition unmounted first, once.
    std::string said = "The partition at '" + part + "' is unmounted, but disk '" + disk +
                       "' refused data written to it (File too large, past the file-size limit "
                       "of the user who mounted it): some of what was written to its partitions "
                       "is lost.\n";
    size_t where = unmounted.err.find(said);
    EXPECT_NE(where, std::string::npos) << unmounted.err;
    EXPECT_EQ(unmounted.err.find("refused", where + said.size()), std::string::npos)
        << unmounted.err;
    EXPECT_FALSE(IsMountPoint(part));
    EXPECT_TRUE(RunFiles().empty());
  }

  // Without a limit the same writes are all kept, and the unmount says nothing of the kind.
  ProgramResult mounted = RunAsUser({newDisk(), "1", part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  for (int file = 0; file < 40; file++) {
    WriteWholeFile(part + "/" + std::to_string(file), megabyte);
  }
  ProgramResult unmounted = RunAsUser({"-d", part});
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  EXPECT_EQ(unmounted.err.find("refused"), std::string::npos) << unmounted.err;
  EXPECT_TRUE(RunFiles().empty());
}

/* Her partition mount under a file-size limit of nothing (`ulimit -f 0`): the run never dies of
 * SIGXFSZ, whatever her disposition of it. It mounts (root lifts the limit), or, where the host
 * denies root that, is refused at once saying why and leaves nothing; the disk mounts after. */
TEST_P(WriteLimit, APartitionMountUnderALimitOfNothingEndsWithItsWord) {
  if (access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "/usr/bin/prlimit is needed to run the program under a file-size limit";
  }
  std::string disk = MakeFlatExt4Disk("nothing", {{"keep.txt", "kept"}}, true);
  std::string part = MakeDirectory("part", true);
  ProgramResult mounted = RunAsLimitedUser(0, GetParam().ignoresXfsz, {disk, "1", part});
  ASSERT_NE(mounted.status, -1) << "the run died of a signal: " << mounted.out << mounted.err;
  if (mounted.status == 0) {
    EXPECT_EQ(ReadWholeFile(part + "/keep.txt"), "kept");
    ProgramResult unmounted = RunAsUser({"-d", part});
    EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  } else {
    // Where root may not lift her limit: refused before anything is made, for that reason.
    EXPECT_EQ(mounted.err,
              "The file-size limit leaves this program files smaller than the 64 KiB it needs: "
              "File too large\n");
    EXPECT_FALSE(IsMountPoint(part));
  }
  EXPECT_TRUE(RunFiles().empty());
  ProgramResult again = RunAsUser({disk, "1", part});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(ReadWholeFile(part + "/keep.txt"), "kept");
  ProgramResult unmounted = RunAsUser({"-d", part});
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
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
