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

}  // namespace
