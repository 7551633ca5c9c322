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
#include <vector>

#include "diskLibTestSupport.h"
#include "fileIO.h"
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

/* The step a test's hook swaps at, and what it does there. */
std::function<void(const char *, const char *)> atNamedStep;
void AtNamedStep(const char *step, const char *path) {
  if (atNamedStep) {
    atNamedStep(step, path);
  }
}

/* A set-user-ID file of another user renamed over the source of a move across file systems, just
 * before the rename or just before the copy, is never what the copy takes: the copy is made from
 * the file judged, and no file the move makes carries a set-ID bit. */
TEST_F(JudgedMoveAcross, ASetIdFileRenamedOverTheSourceIsNeverCopied) {
  constexpr uid_t kOther = 65534;
  struct Case {
    const char *name;
    std::string from;
    std::string to;
    const char *step;
    bool held;
  };
  std::vector<Case> cases;
  for (const char *step : {"rename", "copy"}) {
    for (bool held : {false, true}) {
      cases.push_back({"onto the tree's file system", mounted_ + "/tracking-tmp",
                       tree_ + "/tracking", step, held});
      cases.push_back(
          {"onto the mounted one", tree_ + "/tracking-tmp", mounted_ + "/tracking", step, held});
    }
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", before the " + c.step + (c.held ? ", held" : ""));
    std::string program = fs::path(c.from).parent_path() / "program";
    std::ofstream(program, std::ios::binary | std::ios::trunc) << "#!/bin/sh\nexec /bin/sh\n";
    ASSERT_EQ(chown(program.c_str(), kOther, kOther), 0);
    ASSERT_EQ(chmod(program.c_str(), 04755), 0);
    std::ofstream(c.from, std::ios::binary | std::ios::trunc) << "the moved data";
    ASSERT_EQ(chmod(c.from.c_str(), 0640), 0);
    fs::remove(c.to);
    FileIODescriptor file;
    FileIO_Init(&file);
    if (c.held) {
      ASSERT_EQ(FileIO_Open(&file, c.from.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN),
                FILEIO_SUCCESS);
    }
    bool swapped = false;
    atNamedStep = [&](const char *step, const char *) {
      if (!swapped && strcmp(step, c.step) == 0) {
        swapped = rename(program.c_str(), c.from.c_str()) == 0;
      }
    };
    fileIO_BeforeNamedStepHook = AtNamedStep;
    ObjLib_SetPathJudge(TreeJudge, &tree_, nullptr, nullptr);
    bool moved = c.held ? ObjLib_JudgedMoveHeld(&file, c.from.c_str(), c.to.c_str(), nullptr)
                        : ObjLib_JudgedMove(c.from.c_str(), c.to.c_str(), nullptr);
    ObjLib_SetPathJudge(nullptr, nullptr, nullptr, nullptr);
    fileIO_BeforeNamedStepHook = nullptr;
    atNamedStep = nullptr;
    EXPECT_TRUE(swapped);
    if (moved) {
      EXPECT_EQ(FileBytes(c.to), "the moved data");
    }
    for (const std::string &where : {tree_, mounted_}) {
      for (const auto &entry : fs::recursive_directory_iterator(where)) {
        struct stat info;
        ASSERT_EQ(lstat(entry.path().c_str(), &info), 0);
        if ((info.st_mode & (S_ISUID | S_ISGID)) != 0) {
          EXPECT_EQ(info.st_uid, kOther) << entry.path() << " is a set-ID file the move made";
        }
      }
    }
    if (c.held) {
      FileIO_Close(&file);
    }
    fs::remove(c.from);
    fs::remove(c.to);
    fs::remove(program);
  }
}

}  // namespace
