/*
 * The object layer's by-name entries on a thread that serves a peer with no judge in scope:
 * refused with EACCES, nothing opened, made or removed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "diskLibTestSupport.h"
#include "fileIO.h"
#include "objLib.h"

namespace {

TEST(ObjLibPeerMark, AThreadServingAPeerWithNoJudgeOpensCreatesAndRemovesNothing) {
  ASSERT_TRUE(ObjLib_Init());
  TempDir dir;
  std::string file = dir / "file.bin";
  WritePatternFile(file, 4096);
  std::string made = dir / "made.bin";
  std::thread serving([&] {
    FileIO_SetServingPeer(true);
    ObjLibOpenParams params = {};
    params.path = file.c_str();
    params.access = FILEIO_OPEN_ACCESS_READ;
    params.openAction = FILEIO_OPEN;
    uint32_t id = 0;
    EXPECT_EQ(ObjLib_Open(&params, &id), ObjLib_MakeError(OBJLIB_ERRNO, EACCES));
    params.path = made.c_str();
    params.access = FILEIO_OPEN_ACCESS_RW;
    params.openAction = FILEIO_OPEN_CREATE;
    EXPECT_EQ(ObjLib_Open(&params, &id), ObjLib_MakeError(OBJLIB_ERRNO, EACCES));
    EXPECT_EQ(ObjLib_Unlink(file.c_str(), nullptr), ObjLib_MakeError(OBJLIB_ERRNO, EACCES));
    EXPECT_EQ(ObjLib_JudgedUnlink(file.c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    // With a judge in scope the open goes ahead.
    FileIO_SetJudgeInScope(true);
    params.path = file.c_str();
    params.access = FILEIO_OPEN_ACCESS_READ;
    params.openAction = FILEIO_OPEN;
    EXPECT_EQ(ObjLib_Open(&params, &id), 0u);
    EXPECT_EQ(ObjLib_Close(&id), 0u);
    FileIO_SetJudgeInScope(false);
    FileIO_SetServingPeer(false);
  });
  serving.join();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(made));
  ObjLib_Exit();
}

}  // namespace
