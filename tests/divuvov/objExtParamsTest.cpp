/*
 * The object backing of new disks: the type a new disk or a clone gets for its path and create
 * type, and the refusals when the two do not suit each other.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "objLib.h"

namespace {

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

class ObjExtParams : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    ASSERT_EQ(Code(TestCreateDisk(source_, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 2048)), 0u);
  }
  void TearDown() override { DivuVov_Exit(); }

  TempDir dir_;
  std::string source_ = dir_ / "source.plax";
};

/* Both operations work the type out when none is given, take a given type the create type
 * suits, and refuse one it does not. */
TEST_F(ObjExtParams, TypeWorkedOutOrChecked) {
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_OpenWithInfo(source_.c_str(), OPEN_RDONLY, nullptr, &handle, &info)), 0u);
  ASSERT_NE(info->objParams, nullptr);
  const std::string destination = dir_ / "new.plax";
  struct Case {
    const char *name;
    uint32_t createType;
    uint32_t objectType;
    uint32_t code;
    uint32_t madeType;
  } cases[] = {
      {"worked out for sparse", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 0, 0, OBJLIB_TYPE_DEFAULT},
      {"worked out past the last type", DIVUVOV_CREATETYPE_TWOGB_FLAT, 9, 0, OBJLIB_TYPE_DEFAULT},
      {"file given", DIVUVOV_CREATETYPE_STREAM_OPTIMIZED, OBJLIB_TYPE_DEFAULT, 0,
       OBJLIB_TYPE_DEFAULT},
      {"type 2 does not take sparse", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 2, DIVUVOV_NOTSUPPORTED,
       0},
      {"type 3 does not take flat", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 3, DIVUVOV_NOTSUPPORTED, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ObjLibExtParams *made = nullptr;
    EXPECT_EQ(
        Code(DivuVov_CreateObjExtParams(destination.c_str(), c.createType, c.objectType, &made)),
        c.code);
    EXPECT_EQ(made != nullptr, c.code == 0);
    if (made != nullptr) {
      EXPECT_EQ(made->objectType, c.madeType);
    }
    ObjLib_FreeExtParams(&made);
    EXPECT_EQ(Code(DivuVov_CloneObjExtParams(info, destination.c_str(), c.createType, c.objectType,
                                             &made)),
              c.code);
    EXPECT_EQ(made != nullptr, c.code == 0);
    if (made != nullptr) {
      EXPECT_EQ(made->objectType, c.madeType);
      EXPECT_EQ(made->objectClass, info->objParams->objectClass);
    }
    ObjLib_FreeExtParams(&made);
  }
  DivuVov_FreeInfo(info);
  DivuVov_Close(handle);
}

TEST_F(ObjExtParams, CloneFailuresAreLoggedAndLeaveNothing) {
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_OpenWithInfo(source_.c_str(), OPEN_RDONLY, nullptr, &handle, &info)), 0u);
  ObjLibExtParams *made = reinterpret_cast<ObjLibExtParams *>(&made);
  {
    LogCapture log;
    /* No create type suits any backing. */
    EXPECT_EQ(Code(DivuVov_CloneObjExtParams(info, (dir_ / "a.plax").c_str(), 0, 0, &made)),
              DIVUVOV_NOTSUPPORTED);
    EXPECT_EQ(made, nullptr);
    EXPECT_TRUE(
        log.Saw("DIVUVOV-LIB   : Could not get default Object Type lib/divuvov/diskCreate:"));
  }
  {
    /* The storage layer cannot tell the file systems apart when the working directory is gone
     * and the destination is relative: the clone of the parameters fails, is logged, and
     * leaves nothing. */
    char *saved = getcwd(nullptr, 0);
    ASSERT_NE(saved, nullptr);
    std::string gone = dir_ / "gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    LogCapture log;
    made = reinterpret_cast<ObjLibExtParams *>(&made);
    DivuVovError error = DivuVov_CloneObjExtParams(
        info, "a.plax", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, OBJLIB_TYPE_DEFAULT, &made);
    EXPECT_EQ(chdir(saved), 0);
    free(saved);
    EXPECT_EQ(Code(error), DIVUVOV_OBJLIB);
    EXPECT_EQ(made, nullptr);
    EXPECT_TRUE(log.Saw("DIVUVOV-LIB   : CloneExtParams failed lib/divuvov/diskCreate:"));
  }
  /* A source without object parameters has nothing to carry over. */
  DivuVovInfo bare = *info;
  bare.objParams = nullptr;
  EXPECT_EQ(Code(DivuVov_CloneObjExtParams(&bare, (dir_ / "a.plax").c_str(),
                                           DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 0, &made)),
            DIVUVOV_INVAL);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(Code(DivuVov_CloneObjExtParams(nullptr, "a.plax", 2, 0, &made)), DIVUVOV_INVAL);
  EXPECT_EQ(Code(DivuVov_CreateObjExtParams(nullptr, 2, 0, &made)), DIVUVOV_INVAL);
  DivuVov_FreeInfo(info);
  DivuVov_Close(handle);
}

}  // namespace
