/*
 * Mounting, unmounting and changing owners through the UTF-8 wrappers: names are converted to
 * the local encoding on the way to the system, and a name the local encoding cannot hold is
 * refused before anything happens. Each case runs in a child with mounts of its own, so that
 * nothing it mounts is seen outside it.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "childSteps.h"
#include "posix.h"

namespace {

constexpr long kTmpfsMagic = 0x01021994;

class PosixRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root: the cases mount a file system and give files away";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char pattern[] = "/tmp/posixRootTest.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  std::string directory_;
};

bool IsTmpfs(const std::string &path) {
  struct statfs fs;
  return statfs(path.c_str(), &fs) == 0 && fs.f_type == kTmpfsMagic;
}

/* A directory named in UTF-8 (held as one Latin-1 byte on disk) becomes a tmpfs and goes back;
 * a name Latin-1 cannot hold is refused. */
TEST_F(PosixRootTest, MountAndUmountConvertTheirNames) {
  std::string directory = directory_;
  EXPECT_CHILD_SUCCEEDS(([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      return std::string("private mounts: ") + strerror(errno);
    }
    setenv("G_FILENAME_ENCODING", "ISO-8859-1", 1);
    std::string target = directory + "/caf\xc3\xa9";
    std::string onDisk = directory + "/caf\xe9";
    if (mkdir(onDisk.c_str(), 0700) != 0) {
      return "mkdir";
    }
    if (Posix_Mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=65536") != 0) {
      return std::string("mount: ") + strerror(errno);
    }
    if (!IsTmpfs(onDisk)) {
      return "not mounted where the Latin-1 name is";
    }
    if (Posix_Umount(target.c_str()) != 0) {
      return std::string("umount: ") + strerror(errno);
    }
    if (IsTmpfs(onDisk)) {
      return "still mounted";
    }
    std::string foreign = directory + "/\xe4\xb8\xad";
    errno = 0;
    if (Posix_Mount("tmpfs", foreign.c_str(), "tmpfs", 0, nullptr) != -1 || errno == 0) {
      return "an unrepresentable target was not refused";
    }
    if (Posix_Umount(foreign.c_str()) != -1 || Posix_Umount(target.c_str()) != -1) {
      return "umount of nothing succeeded";
    }
    return "";
  }));
}

TEST_F(PosixRootTest, ChownGivesTheFileAway) {
  std::string directory = directory_;
  EXPECT_CHILD_SUCCEEDS(([&]() -> std::string {
    setenv("G_FILENAME_ENCODING", "ISO-8859-1", 1);
    std::string name = directory + "/caf\xc3\xa9";
    std::string onDisk = directory + "/caf\xe9";
    FILE *file = fopen(onDisk.c_str(), "w");
    if (file == nullptr) {
      return "create";
    }
    fclose(file);
    struct Case {
      uid_t owner;
      gid_t group;
      uid_t expectedOwner;
      gid_t expectedGroup;
    } cases[] = {{12345, 23456, 12345, 23456},
                 {static_cast<uid_t>(-1), 0, 12345, 0},
                 {0, static_cast<gid_t>(-1), 0, 0}};
    for (const Case &c : cases) {
      if (Posix_Chown(name.c_str(), c.owner, c.group) != 0) {
        return std::string("chown: ") + strerror(errno);
      }
      struct stat st;
      if (stat(onDisk.c_str(), &st) != 0 || st.st_uid != c.expectedOwner ||
          st.st_gid != c.expectedGroup) {
        return "owner " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
      }
    }
    errno = 0;
    if (Posix_Chown((directory + "/missing").c_str(), 1, 1) != -1 || errno != ENOENT) {
      return "a missing file";
    }
    if (Posix_Chown((directory + "/\xe4\xb8\xad").c_str(), 1, 1) != -1) {
      return "an unrepresentable name";
    }
    return "";
  }));
}

}  // namespace
