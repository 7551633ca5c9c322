/*
 * The set-uid program against names a user chose: a folder named like a connection string holds
 * a local disk that opens as one, and a folder named to drive a terminal reaches root's terminal
 * and log only escaped. Each case runs the program for real, as the user and as root.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2eFixture.h"
#include "loopback.h"

namespace e2e {
namespace {

class AttackNames : public E2eTest {
 protected:
  /* The user's flat disk moved into folder (made for the user under her own folder). */
  std::string UsersDiskIn(const std::string &folder) {
    std::string disk = MakeFlatExt4Disk("disk", {{"a.txt", "a\n"}}, true);
    std::filesystem::create_directories(folder);
    for (std::filesystem::path at = folder; at.string().size() > (dir_ + "/user").size();
         at = at.parent_path()) {
      EXPECT_EQ(chown(at.c_str(), kNobody, kNobody), 0) << at;
    }
    std::string moved = folder + "/disk.plax";
    std::filesystem::rename(disk, moved);
    std::filesystem::rename(FlatExtent(disk), FlatExtent(moved));
    return moved;
  }

  /* Every log of the program under the test's home folder (the older ones kept beside the
   * newest), read whole. */
  std::string Logs() const {
    std::string all;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_ + "/home")) {
      std::string name = entry.path().filename();
      if (name.rfind("rireVuvur", 0) == 0 && name.find(".log") != std::string::npos) {
        all += ReadWholeFile(entry.path());
      }
    }
    return all;
  }
};

constexpr char kPartitionTable[] =
    "Nr      Start       Size Type Id Sytem                   \n"
    "-- ---------- ---------- ---- -- ------------------------\n"
    " 1       2048      30720 BIOS 83 Linux\n";

/* A local path holding "@" and then ":" is a local file: the user's -p and -f, and root's -p of
 * her disk, open it and connect to nobody (a socket of the test listens on the port the folder
 * names). */
TEST_F(AttackNames, AFolderNamedLikeAConnectionStringHoldsALocalDisk) {
  int port = 0;
  int listener = loopback::Listen(&port);
  ASSERT_GE(listener, 0);
  std::string disk = UsersDiskIn(dir_ + "/user/at/u@127.0.0.1:" + std::to_string(port));

  ProgramResult hers = RunAsUser({"-p", disk});
  EXPECT_EQ(hers.status, 0) << hers.out << hers.err;
  EXPECT_EQ(hers.out, kPartitionTable) << hers.err;
  ProgramResult roots = Run({"-p", disk});
  EXPECT_EQ(roots.status, 0) << roots.out << roots.err;
  EXPECT_EQ(roots.out, kPartitionTable) << roots.err;

  std::string flatDir = MakeDirectory("flat", true);
  ProgramResult mounted = RunAsUser({"-f", disk, flatDir});
  EXPECT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_TRUE(IsMountPoint(flatDir));
  EXPECT_EQ(ReadWholeFile(flatDir + "/flat").substr(510, 2), "\x55\xaa") << "the disk's own MBR";
  ProgramResult listed = RunAsUser({"-l", disk});
  EXPECT_NE(listed.out.find(flatDir), std::string::npos) << listed.out << listed.err;
  ProgramResult closed = RunAsUser({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  EXPECT_FALSE(IsMountPoint(flatDir));

  struct pollfd waitFor = {listener, POLLIN, 0};
  EXPECT_EQ(poll(&waitFor, 1, 0), 0) << "a run connected to 127.0.0.1:" << port;
  close(listener);
}

/* Bytes that drive a terminal or reorder what it shows, and where they may not appear raw. */
bool HasRawControl(const std::string &text, std::string *which) {
  const std::vector<std::pair<std::string, const char *>> raw = {
      {"\x1b", "ESC"},
      {"\x07", "BEL"},
      {"\xe2\x80\xae", "U+202E"},
      {"\xe2\x81\xa6", "U+2066"},
      {"\xc2\x9b", "CSI (C1)"},
  };
  for (const auto &[bytes, name] : raw) {
    if (text.find(bytes) != std::string::npos) {
      *which = name;
      return true;
    }
  }
  return false;
}

/* Root's -f of a user's disk in a folder named to set the terminal's title, clear it and turn the
 * text around: the lock layer's warning about a bad member in the disk's lock folder, and every
 * other message and log line, carry the name escaped. */
TEST_F(AttackNames, RootsFlatMountOfADiskInAHostileFolderEscapesItsName) {
  const std::string hostile =
      "x\x1b]2;owned\x07\x1b[2J\xe2\x80\xae"
      "fdp.exe";
  const std::string escaped =
      "x\\x1b]2;owned\\x07\\x1b[2J\\xe2\\x80\\xae"
      "fdp.exe";
  std::string disk = UsersDiskIn(dir_ + "/user/" + hostile);
  // A member of the disk's lock folder that no locker wrote: the lock layer warns and removes it.
  std::string lockFolder = disk + ".lck";
  std::filesystem::create_directories(lockFolder);
  WriteWholeFile(lockFolder + "/M00009.lck", std::string(511, 'a'));
  GiveToUser({lockFolder, lockFolder + "/M00009.lck"});

  std::string flatDir = MakeDirectory("flat");
  ProgramResult mounted = Run({"-f", disk, flatDir});
  EXPECT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  ProgramResult closed = Run({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
  EXPECT_FALSE(std::filesystem::exists(lockFolder + "/M00009.lck")) << "the bad member stays";

  std::string log = Logs();
  EXPECT_NE(log.find("removing problematic lock file '" + dir_ + "/user/" + escaped),
            std::string::npos)
      << log;
  std::string which;
  for (const auto &[road, text] :
       {std::pair{"-f output", mounted.out + mounted.err},
        std::pair{"-k output", closed.out + closed.err}, std::pair{"log", log}}) {
    EXPECT_FALSE(HasRawControl(text, &which)) << road << " holds a raw " << which << ":\n" << text;
  }
}

}  // namespace
}  // namespace e2e
