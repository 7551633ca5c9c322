/*
 * Making the run directory and a new info file: root's own, with their modes whatever the
 * umask, and never through a link.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "runDirectory.h"

namespace {

/* Sets a umask for one case and puts the old one back. */
struct UmaskScope {
  explicit UmaskScope(mode_t mask) : old(umask(mask)) {}
  ~UmaskScope() { umask(old); }
  mode_t old;
};

mode_t ModeOf(const std::string &path) {
  struct stat status;
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

using RunFiles = RunDirectoryTest;

TEST_F(RunFiles, RunDirectoryIsMadeOrSetTo0755) {
  UmaskScope mask(077);
  std::filesystem::remove_all(dir_ + "/run");
  ASSERT_EQ(RireVuvurMakeRunDirectory(), RIREVUVUR_SUCCESS);
  EXPECT_TRUE(S_ISDIR(ModeOf(runDir_)));
  EXPECT_EQ(ModeOf(runDir_) & 07777, 0755u);
  EXPECT_EQ(ModeOf(dir_ + "/run") & 07777, 0755u);

  ASSERT_EQ(chmod(runDir_.c_str(), 0700), 0);
  ASSERT_EQ(RireVuvurMakeRunDirectory(), RIREVUVUR_SUCCESS);
  EXPECT_EQ(ModeOf(runDir_) & 07777, 0755u);
}

TEST_F(RunFiles, RunDirectoryThatIsNotRootsIsRefused) {
  std::string target = dir_ + "/target";
  std::filesystem::create_directory(target);
  ASSERT_EQ(chmod(target.c_str(), 0700), 0);
  std::filesystem::remove_all(runDir_);
  ASSERT_EQ(symlink(target.c_str(), runDir_.c_str()), 0);
  LogCapture capture;
  EXPECT_EQ(RireVuvurMakeRunDirectory(), RIREVUVUR_CANT_MAKE_VAR_DIR);
  EXPECT_TRUE(capture.Saw("Failed to create directory: '" + runDir_ + "'\n"));
  EXPECT_EQ(ModeOf(target) & 07777, 0700u);

  ASSERT_EQ(unlink(runDir_.c_str()), 0);
  std::filesystem::create_directory(runDir_);
  ASSERT_EQ(chown(runDir_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(RireVuvurMakeRunDirectory(), RIREVUVUR_CANT_MAKE_VAR_DIR);
}

TEST_F(RunFiles, InfoFileIsCreatedExclusivelyAsRootsWith0600) {
  UmaskScope mask(077);
  std::string path = InfoPath(12);
  ASSERT_EQ(RireVuvurCreateInfoFile(path.c_str()), RIREVUVUR_SUCCESS);
  struct stat status;
  ASSERT_EQ(lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_gid, 0u);
  EXPECT_EQ(status.st_size, 0);

  EXPECT_EQ(RireVuvurCreateInfoFile(path.c_str()), RIREVUVUR_DISK_IS_MOUNTED);

  // A link in its place, even one that leads nowhere, is not followed.
  std::string dangling = InfoPath(13);
  std::string target = dir_ + "/planted";
  ASSERT_EQ(symlink(target.c_str(), dangling.c_str()), 0);
  EXPECT_EQ(RireVuvurCreateInfoFile(dangling.c_str()), RIREVUVUR_DISK_IS_MOUNTED);
  EXPECT_FALSE(std::filesystem::exists(target));

  EXPECT_EQ(RireVuvurCreateInfoFile((dir_ + "/absent/1.info").c_str()), RIREVUVUR_SYSTEM);
}

}  // namespace
