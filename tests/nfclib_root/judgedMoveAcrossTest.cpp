/*
 * A judged move of a disk's file whose rename crosses file systems (a small tmpfs mounted inside
 * the judged tree, in a mount namespace of the test's own) is made as a copy. With a link to a file
 * outside planted at the target's name after the judge, the outside file is untouched: the copy
 * goes into a new file beside the target, which then takes the target's name.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "diskLibTestSupport.h"
#include "objLib.h"
#include "smallFileSystem.h"
#include "treeJudge.h"

namespace {

namespace fs = std::filesystem;

std::function<void(const char *)> afterJudge;
void AfterJudge(const char *path) {
  if (afterJudge) {
    afterJudge(path);
  }
}

class JudgedMoveAcross : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = EnterPrivateMounts();
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    ASSERT_TRUE(ObjLib_Init());
    fs::create_directory(dir_ / "tree");
    fs::create_directory(dir_ / "outside");
    tree_ = fs::canonical(dir_ / "tree");
    victim_ = fs::canonical(dir_ / "outside").string() + "/victim";
    mounted_ = tree_ + "/mnt";
    ASSERT_EQ(mkdir(mounted_.c_str(), 0700), 0);
    ASSERT_EQ(
        mount("tmpfs", mounted_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1048576,mode=0700"),
        0)
        << strerror(errno);
  }
  void TearDown() override {
    ObjLib_SetPathJudge(nullptr, nullptr, nullptr, nullptr);
    objLib_BeforeJudgedOpenHook = nullptr;
    afterJudge = nullptr;
    if (!mounted_.empty()) {
      umount2(mounted_.c_str(), MNT_DETACH);
      ObjLib_Exit();
    }
  }

  TempDir dir_;
  std::string tree_;
  std::string victim_;
  std::string mounted_;
};

TEST_F(JudgedMoveAcross, ALinkPlantedAtTheTargetAfterTheJudgeIsReplacedNeverWrittenThrough) {
  struct Case {
    const char *name;
    std::string from;
    std::string to;
  };
  const Case cases[] = {
      {"onto the tree's file system", mounted_ + "/tracking-tmp", tree_ + "/tracking"},
      {"onto the mounted one", tree_ + "/tracking-tmp", mounted_ + "/tracking"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WritePatternFile(victim_, 512);
    std::ofstream(c.from, std::ios::binary | std::ios::trunc) << "the moved data";
    fs::remove(c.to);
    bool planted = false;
    afterJudge = [&](const char *path) {
      if (c.to == path && !planted) {
        planted = true;
        fs::create_symlink(victim_, c.to);
      }
    };
    objLib_BeforeJudgedOpenHook = AfterJudge;
    ObjLib_SetPathJudge(TreeJudge, &tree_, nullptr, nullptr);
    bool asRename = true;
    bool moved = ObjLib_JudgedMove(c.from.c_str(), c.to.c_str(), &asRename);
    ObjLib_SetPathJudge(nullptr, nullptr, nullptr, nullptr);
    objLib_BeforeJudgedOpenHook = nullptr;
    EXPECT_TRUE(planted);
    EXPECT_EQ(FileBytes(victim_), PatternBytes(0, 512));
    EXPECT_TRUE(moved);
    EXPECT_FALSE(asRename);
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.from)));
    EXPECT_FALSE(fs::is_symlink(c.to));
    EXPECT_EQ(FileBytes(c.to), "the moved data");
    for (const std::string &where : {tree_, mounted_}) {
      for (const auto &entry : fs::directory_iterator(where)) {
        EXPECT_NE(entry.path().filename().string().rfind(".copy-", 0), 0u) << entry.path();
      }
    }
    fs::remove(c.to);
  }
}

}  // namespace
