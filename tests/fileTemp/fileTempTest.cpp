/*
 * Checks, on a real file system, which per-user temporary directory is chosen and how uniquely
 * named entries are created inside one. The fixture points TMPDIR at a fresh directory and works
 * out the path expected for the current user; tests then plant something at that path, or loosen
 * what is there, and look at which directory comes back. TMPDIR belongs to the whole process, so
 * the fixture restores its old state afterwards.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "file.h"

namespace {

// The returned paths are malloc'd text and must be released with free; the default delete of
// unique_ptr would not match.
struct FreeDeleter {
  void operator()(char *text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

std::string UserName() {
  struct passwd *entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "uid-" + std::to_string(geteuid());
}

// lstat reports a symbolic link itself, not its target. The mask 07777 keeps the set-id and sticky
// bits, so mode 01700 does not compare equal to 0700.
mode_t ModeOf(const std::string &path) {
  struct stat status;
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

/* TMPDIR points at a private base directory for each case. */
class SafeTmpDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/safeTmpTest.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    // The value is copied before setenv, which may invalidate the pointer from getenv. hadTmpDir_
    // tells an unset variable from an empty one, so TearDown can unset it again.
    const char *old = getenv("TMPDIR");
    hadTmpDir_ = old != nullptr;
    oldTmpDir_ = hadTmpDir_ ? old : "";
    setenv("TMPDIR", base_.c_str(), 1);
    expected_ = base_ + "/ostrel-" + UserName();
  }
  void TearDown() override {
    if (hadTmpDir_) {
      setenv("TMPDIR", oldTmpDir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(base_);
  }

  // A null result becomes an empty string; the text is copied into the returned string before dir
  // frees it.
  std::string Get() {
    Text dir(File_GetSafeTmpDir(false));
    return dir ? dir.get() : "";
  }

  std::string base_;
  std::string expected_;
  std::string oldTmpDir_;
  bool hadTmpDir_ = false;
};

TEST_F(SafeTmpDirTest, CreatesThePrivateDirectory) {
  std::string dir = Get();
  EXPECT_EQ(dir, expected_);
  EXPECT_EQ(ModeOf(dir), 0700u);
  struct stat status;
  ASSERT_EQ(stat(dir.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, geteuid());
  EXPECT_EQ(Get(), expected_);  // kept and still acceptable
}

TEST_F(SafeTmpDirTest, SetGroupIdBitIsAccepted) {
  ASSERT_EQ(mkdir(expected_.c_str(), 0700), 0);
  // On Linux mkdir ignores a set-group-id bit in its mode, so chmod has to add it.
  ASSERT_EQ(chmod(expected_.c_str(), 02700), 0);
  EXPECT_EQ(Get(), expected_);
}

enum class Plant { kWideMode, kOtherOwner, kSymbolicLink, kStickyBit };

class SafeTmpDirRefusalTest : public SafeTmpDirTest, public ::testing::WithParamInterface<Plant> {};

TEST_P(SafeTmpDirRefusalTest, PlantedDirectoryIsNotUsed) {
  switch (GetParam()) {
    case Plant::kWideMode:
      ASSERT_EQ(mkdir(expected_.c_str(), 0700), 0);
      // chmod is not subject to the umask: under umask 077, mkdir with 0755 would give 0700, which
      // is an acceptable mode.
      ASSERT_EQ(chmod(expected_.c_str(), 0755), 0);
      break;
    case Plant::kOtherOwner:
      if (geteuid() != 0) {
        GTEST_SKIP() << "giving a directory to another user needs root";
      }
      ASSERT_EQ(mkdir(expected_.c_str(), 0700), 0);
      ASSERT_EQ(chown(expected_.c_str(), 65534, 65534), 0);
      break;
    case Plant::kSymbolicLink: {
      // The target has the right owner and mode, so only the link itself can be the reason to
      // refuse it; a check that followed links would see a good directory.
      std::string target = base_ + "/elsewhere";
      ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
      ASSERT_EQ(symlink(target.c_str(), expected_.c_str()), 0);
      break;
    }
    case Plant::kStickyBit:
      ASSERT_EQ(mkdir(expected_.c_str(), 0700), 0);
      ASSERT_EQ(chmod(expected_.c_str(), 01700), 0);
      break;
  }
  std::string dir = Get();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir, expected_);
  // A directory of its own: "<base>/ostrel-<user>-<number>".
  std::string prefix = expected_ + "-";
  ASSERT_EQ(dir.compare(0, prefix.size(), prefix), 0) << dir;
  std::string number = dir.substr(prefix.size());
  EXPECT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << dir;
  EXPECT_EQ(ModeOf(dir), 0700u);

  // The next call finds the same fallback directory.
  EXPECT_EQ(Get(), dir);
}

INSTANTIATE_TEST_SUITE_P(Plants, SafeTmpDirRefusalTest,
                         ::testing::Values(Plant::kWideMode, Plant::kOtherOwner,
                                           Plant::kSymbolicLink, Plant::kStickyBit));

TEST_F(SafeTmpDirTest, EarlierFallbackDirectoryIsReused) {
  ASSERT_EQ(mkdir(expected_.c_str(), 0777), 0);
  ASSERT_EQ(chmod(expected_.c_str(), 0777), 0);
  // Two fallbacks already exist: 17 is open to the group and must be passed over, 42 is private
  // and must be returned instead of a new one.
  std::string wide = expected_ + "-17";
  std::string good = expected_ + "-42";
  ASSERT_EQ(mkdir(wide.c_str(), 0700), 0);
  ASSERT_EQ(chmod(wide.c_str(), 0770), 0);
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  EXPECT_EQ(Get(), good);
}

TEST_F(SafeTmpDirTest, KeptDirectoryIsCheckedAgain) {
  std::string first = Get();
  ASSERT_EQ(first, expected_);
  ASSERT_EQ(chmod(first.c_str(), 0755), 0);
  std::string second = Get();
  EXPECT_NE(second, first);
  EXPECT_EQ(ModeOf(second), 0700u);
}

TEST_F(SafeTmpDirTest, UserWithoutPasswordEntryGetsNumericName) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "running as a user without a password entry needs root";
  }
  constexpr uid_t kStranger = 54321;
  ASSERT_EQ(getpwuid(kStranger), nullptr) << "uid 54321 has a password entry here";
  // mkdtemp made the base with mode 0700, for its owner alone; the other user must be able to
  // create a directory there.
  ASSERT_EQ(chmod(base_.c_str(), 01777), 0);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeEnds[0]);
    // This runs in a child because a process that drops all three ids cannot take root back. The
    // child leaves through _exit, which skips exit handlers, and its codes 2, 3 and 4 tell which
    // step failed.
    if (setresuid(kStranger, kStranger, kStranger) != 0) {
      _exit(2);
    }
    char *dir = File_GetSafeTmpDir(false);
    if (dir == nullptr) {
      _exit(3);
    }
    ssize_t written = write(pipeEnds[1], dir, strlen(dir));
    _exit(written > 0 ? 0 : 4);
  }
  // Without this close the read below would wait forever if the child ended without writing, since
  // the parent itself would still hold a write end.
  close(pipeEnds[1]);
  // The child sends no terminating NUL; the zeroed buffer and the byte held back supply it.
  char buffer[4096] = {};
  ssize_t got = read(pipeEnds[0], buffer, sizeof buffer - 1);
  close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer), base_ + "/ostrel-uid-54321");
}

TEST_F(SafeTmpDirTest, TemporaryFileNamesAreOddAndDirectoryNamesEven) {
  std::string dir = Get();
  ASSERT_FALSE(dir.empty());
  for (int round = 0; round < 8; round++) {
    char *path = nullptr;
    int fd = File_MakeTempCreate(dir.c_str(), "probe", &path);
    ASSERT_GE(fd, 0);
    Text owned(path);
    close(fd);
    std::string name = std::filesystem::path(path).filename();
    ASSERT_EQ(name.rfind("probe", 0), 0u);
    unsigned long number = std::stoul(name.substr(5));
    EXPECT_EQ(number % 2, 1u) << name;
    EXPECT_EQ(ModeOf(path), 0600u);
  }
  auto directoryName = [](uint32_t number, void *) -> char * {
    char *name = nullptr;
    EXPECT_GE(asprintf(&name, "d%u", number), 0);
    return name;
  };
  for (int round = 0; round < 8; round++) {
    char *path = nullptr;
    ASSERT_EQ(File_MakeTempEx(dir.c_str(), false, directoryName, nullptr, &path), 0);
    Text owned(path);
    std::string name = std::filesystem::path(path).filename();
    EXPECT_EQ(std::stoul(name.substr(1)) % 2, 0u) << name;
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(ModeOf(path), 0700u);
  }
}

TEST_F(SafeTmpDirTest, ExistingNameIsSkippedNeverOpened) {
  std::string dir = Get();
  std::string planted = dir + "/taken";
  {
    FILE *file = fopen(planted.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("planted", file);
    fclose(file);
  }
  int calls = 0;
  auto takenFirst = [](uint32_t number, void *data) -> char * {
    int *count = static_cast<int *>(data);
    char *name = nullptr;
    if ((*count)++ == 0) {
      return strdup("taken");
    }
    EXPECT_GE(asprintf(&name, "fresh%u", number), 0);
    return name;
  };
  char *path = nullptr;
  int fd = File_MakeTempEx(dir.c_str(), true, takenFirst, &calls, &path);
  ASSERT_GE(fd, 0);
  close(fd);
  Text owned(path);
  // The first name collides with the planted file and the second is fresh, hence two calls. The
  // unchanged size of 7 bytes below shows that the planted file was not truncated.
  EXPECT_EQ(calls, 2);
  EXPECT_NE(std::string(path), planted);
  EXPECT_EQ(std::filesystem::file_size(planted), strlen("planted"));
}

TEST_F(SafeTmpDirTest, OtherFailuresStopAtOnce) {
  std::string dir = Get();
  // The name is fixed and its parent does not exist, so this is no name collision and another
  // attempt could not help: the call has to fail with ENOENT and leave path null.
  auto inMissingDir = [](uint32_t, void *) -> char * { return strdup("missing/fixed"); };
  char *path = nullptr;
  errno = 0;
  EXPECT_EQ(File_MakeTempEx(dir.c_str(), true, inMissingDir, nullptr, &path), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(File_MakeTempEx(nullptr, true, inMissingDir, nullptr, &path), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(File_MakeTempEx(dir.c_str(), true, nullptr, nullptr, &path), -1);
  EXPECT_EQ(errno, EFAULT);
}

TEST_F(SafeTmpDirTest, MakeTempPlacesFilesByTag) {
  struct Case {
    std::string tag;
    // Separates a null tag from an empty one: the first case passes null and expects the default
    // prefix.
    bool hasTag;
    std::string directory;
    std::string prefix;
  };
  std::string absoluteDir = base_ + "/own";
  ASSERT_TRUE(std::filesystem::create_directory(absoluteDir));
  const Case cases[] = {
      {"", false, expected_, "ostrel"},
      {"scratch", true, expected_, "scratch"},
      {absoluteDir + "/note", true, absoluteDir, "note"},
  };
  for (const Case &c : cases) {
    char *path = nullptr;
    int fd = File_MakeTemp(c.hasTag ? c.tag.c_str() : nullptr, &path);
    ASSERT_GE(fd, 0) << c.tag;
    close(fd);
    Text owned(path);
    std::filesystem::path made(path);
    EXPECT_EQ(made.parent_path().string(), c.directory);
    EXPECT_EQ(made.filename().string().rfind(c.prefix, 0), 0u) << path;
  }
}

}  // namespace
