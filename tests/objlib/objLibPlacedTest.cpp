/*
 * What the object layer's judge placed is handed down as a value, never as a text: a
 * "/proc/self/fd/N/name" text is judged like any path under the judge, so a descriptor number the
 * judge held once and the process later reuses for a directory outside leads nowhere.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "diskLibTestSupport.h"
#include "file.h"
#include "fileIO.h"
#include "objLib.h"
#include "treeJudge.h"

namespace {

namespace fs = std::filesystem;

TEST(ObjLibPlaced, ADescriptorNumberReusedForADirectoryOutsideIsNoPassUnderTheJudge) {
  ASSERT_TRUE(ObjLib_Init());
  TempDir dir;
  fs::create_directory(dir / "tree");
  fs::create_directory(dir / "outside");
  std::string tree = fs::canonical(dir / "tree");
  std::string outside = fs::canonical(dir / "outside");
  WritePatternFile(tree + "/file", 512);
  WritePatternFile(outside + "/victim", 512);
  ObjLib_SetPathJudge(TreeJudge, &tree, nullptr, nullptr);
  // The lowest free number: the judge's placement below holds its directory there, and lets it go.
  int probe = open("/", O_PATH | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  close(probe);
  EXPECT_EQ(File_GetSize((tree + "/file").c_str()), 512);
  int held = open(outside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(held, probe) << "the number the judge held was not reused: the case shows nothing";
  std::string named = "/proc/self/fd/" + std::to_string(held) + "/victim";
  errno = 0;
  EXPECT_EQ(File_UnlinkNoFollow(named.c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(ObjLib_JudgedUnlink(named.c_str()), -1);
  EXPECT_FALSE(ObjLib_IsSuccess(ObjLib_Unlink(named.c_str(), nullptr)));
  EXPECT_EQ(File_GetSize(named.c_str()), -1);
  ObjLib_SetPathJudge(nullptr, nullptr, nullptr, nullptr);
  close(held);
  EXPECT_EQ(FileBytes(outside + "/victim"), PatternBytes(0, 512));
  ObjLib_Exit();
}

/* A judged move takes a link at either name as the link itself: a link at the target is replaced
 * and what it points at (in the tree) left whole; a link at the source is moved as a link. A
 * tracking file's re-make and a plain move alike. */
TEST(ObjLibPlaced, AJudgedMoveReplacesALinkAtTheTargetAndMovesALinkAtTheSourceAsItself) {
  ASSERT_TRUE(ObjLib_Init());
  TempDir dir;
  fs::create_directory(dir / "tree");
  std::string tree = fs::canonical(dir / "tree");
  fs::create_directory(tree + "/other");
  struct Case {
    const char *name;
    bool held;  // the mover holds the source open
  };
  for (const Case &c : {Case{"a move by name", false}, Case{"a move of the held file", true}}) {
    SCOPED_TRACE(c.name);
    WritePatternFile(tree + "/other/kept", 320);
    fs::remove(tree + "/name");
    fs::create_symlink(tree + "/other/kept", tree + "/name");
    std::string from = tree + "/name-tmp";
    WritePatternFile(from, 1024);
    FileIODescriptor file;
    FileIO_Init(&file);
    if (c.held) {
      ASSERT_EQ(FileIO_Open(&file, from.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN),
                FILEIO_SUCCESS);
    }
    ObjLib_SetPathJudge(TreeJudge, &tree, nullptr, nullptr);
    bool asRename = false;
    bool moved =
        c.held ? ObjLib_JudgedMoveHeld(&file, from.c_str(), (tree + "/name").c_str(), &asRename)
               : ObjLib_JudgedMove(from.c_str(), (tree + "/name").c_str(), &asRename);
    ObjLib_SetPathJudge(nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(moved);
    EXPECT_TRUE(asRename);
    EXPECT_FALSE(fs::is_symlink(tree + "/name"));
    EXPECT_EQ(FileBytes(tree + "/name"), PatternBytes(0, 1024));
    EXPECT_EQ(FileBytes(tree + "/other/kept"), PatternBytes(0, 320));
    if (c.held) {
      FileIO_Close(&file);
    }
  }
  // A link at the source goes as the link.
  fs::remove(tree + "/name");
  fs::create_symlink(tree + "/other/kept", tree + "/link-tmp");
  ObjLib_SetPathJudge(TreeJudge, &tree, nullptr, nullptr);
  EXPECT_TRUE(ObjLib_JudgedMove((tree + "/link-tmp").c_str(), (tree + "/name").c_str(), nullptr));
  ObjLib_SetPathJudge(nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(fs::is_symlink(tree + "/name"));
  EXPECT_EQ(FileBytes(tree + "/other/kept"), PatternBytes(0, 320));
  ObjLib_Exit();
}

/* The move of a held file refuses a source name that shows another file since: what was put
 * there is neither moved nor copied. Under a judge and for a local caller with none alike. */
TEST(ObjLibPlaced, AJudgedMoveOfAHeldFileRefusesAnotherFilePutAtItsName) {
  ASSERT_TRUE(ObjLib_Init());
  TempDir dir;
  fs::create_directory(dir / "tree");
  std::string tree = fs::canonical(dir / "tree");
  std::string from = tree + "/name-tmp";
  for (bool judged : {true, false}) {
    SCOPED_TRACE(judged ? "under a judge" : "a local caller, no judge");
    fs::remove(tree + "/name");
    WritePatternFile(from, 1024);
    FileIODescriptor file;
    FileIO_Init(&file);
    ASSERT_EQ(FileIO_Open(&file, from.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN), FILEIO_SUCCESS);
    WritePatternFile(tree + "/theirs", 64);
    fs::rename(tree + "/theirs", from);
    if (judged) {
      ObjLib_SetPathJudge(TreeJudge, &tree, nullptr, nullptr);
    }
    errno = 0;
    EXPECT_FALSE(ObjLib_JudgedMoveHeld(&file, from.c_str(), (tree + "/name").c_str(), nullptr));
    EXPECT_EQ(errno, ESTALE);
    ObjLib_SetPathJudge(nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(fs::exists(tree + "/name"));
    EXPECT_EQ(FileBytes(from), PatternBytes(0, 64));
    FileIO_Close(&file);
  }
  ObjLib_Exit();
}

/* The tree judge, holding the directory it judged and handing it over as a server's judge does. */
bool HoldingJudge(void *data, const char *path, bool write, bool followLast, char **resolved) {
  if (!TreeJudge(data, path, write, followLast, resolved)) {
    return false;
  }
  std::string judged = *resolved;
  size_t slash = judged.rfind('/');
  int held = open(judged.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (held >= 0) {
    FileIO_HandJudgedPlace(held, judged.c_str() + slash + 1);
  }
  return true;
}

std::function<void()> afterJudgement;
void AfterJudgement(const char *) {
  if (afterJudgement) {
    afterJudgement();
  }
}

/* The directory a judge held at its judgement is the one acted in: a folder exchanged for another
 * of the same name right after the judgement is not reached, its file of the same name stays. */
TEST(ObjLibPlaced, TheDirectoryHeldByTheJudgementIsActedInNotItsTextResolvedAgain) {
  ASSERT_TRUE(ObjLib_Init());
  TempDir dir;
  fs::create_directory(dir / "tree");
  std::string tree = fs::canonical(dir / "tree");
  fs::create_directory(tree + "/a");
  fs::create_directory(tree + "/b");
  WritePatternFile(tree + "/a/file", 100);
  WritePatternFile(tree + "/b/file", 200);
  afterJudgement = [&] {
    fs::rename(tree + "/a", tree + "/judged");
    fs::rename(tree + "/b", tree + "/a");
  };
  objLib_BeforeJudgedOpenHook = AfterJudgement;
  ObjLib_SetPathJudge(HoldingJudge, &tree, nullptr, nullptr);
  EXPECT_EQ(ObjLib_JudgedUnlink((tree + "/a/file").c_str()), 0);
  ObjLib_SetPathJudge(nullptr, nullptr, nullptr, nullptr);
  objLib_BeforeJudgedOpenHook = nullptr;
  afterJudgement = nullptr;
  EXPECT_FALSE(fs::exists(tree + "/judged/file"));
  EXPECT_EQ(FileBytes(tree + "/a/file"), PatternBytes(0, 200));
  ObjLib_Exit();
}

/* The number of descriptors the process has open. */
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    count++;
  }
  return count;
}

/* What a judge hands over goes to the judgement that asked for it and nowhere else: a judge
 * called outside one (as a server calls its own judge to check a name) keeps no descriptor
 * behind on the thread, and a judgement that follows places only what its own judge handed. */
TEST(ObjLibPlaced, AJudgeCalledOutsideAJudgementLeavesNoDescriptorBehind) {
  ASSERT_TRUE(ObjLib_Init());
  TempDir dir;
  fs::create_directory(dir / "tree");
  std::string tree = fs::canonical(dir / "tree");
  WritePatternFile(tree + "/file", 100);
  size_t before = OpenDescriptors();
  for (int i = 0; i < 3; i++) {
    char *resolved = nullptr;
    ASSERT_TRUE(HoldingJudge(&tree, (tree + "/file").c_str(), false, true, &resolved));
    free(resolved);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  ObjLib_SetPathJudge(TreeJudge, &tree, nullptr, nullptr);
  FilePlacedName placed;
  EXPECT_EQ(ObjLib_JudgePath((tree + "/file").c_str(), false, true, &placed), 0);
  ObjLib_SetPathJudge(nullptr, nullptr, nullptr, nullptr);
  ASSERT_GE(placed.dirFd, 0);
  EXPECT_STREQ(placed.base, "file");
  FileIO_ReleasePlaced(&placed);
  EXPECT_EQ(OpenDescriptors(), before);
  ObjLib_Exit();
}

}  // namespace
