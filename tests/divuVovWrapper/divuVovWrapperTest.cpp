/*
 * The exported wrapper: error bit-fields, life cycle and the exports that answer without a disk.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "aioMgr.h"
#include "divuVov.h"
#include "divuVovWrapper.h"

namespace {

TEST(DivuVovWrapErrorBits, SplitTheFieldsOfAnError) {
  struct Case {
    DivuVovError error;
    bool success;
    uint32_t type;
    uint32_t fileIO;
    uint32_t system;
  } cases[] = {
      {0, true, 0, 0, 0},
      {0xFFFFFF00ull, true, 0, 0xF, 0xFFFF},
      {DIVUVOV_FILEIO | 6u << 12, false, DIVUVOV_FILEIO, 6, 0},
      {DIVUVOV_SYSTEM | 28u << 16, false, DIVUVOV_SYSTEM, 0, 28},
      {DivuVov_MakeError(DIVUVOV_NOTSUPPORTED, 0, 0), false, DIVUVOV_NOTSUPPORTED, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(DivuVovWrap_IsSuccess(c.error), c.success);
    EXPECT_EQ(DivuVovWrap_GetErrorType(c.error), c.type);
    EXPECT_EQ(DivuVovWrap_ExtractFileIOErr(c.error), c.fileIO);
    EXPECT_EQ(DivuVovWrap_ExtractSystemErr(c.error), c.system);
  }
  EXPECT_STREQ(DivuVovWrap_Err2String(DivuVov_MakeError(DIVUVOV_NOSPACE, 0, 0)),
               DivuVov_Err2String(DivuVov_MakeError(DIVUVOV_NOSPACE, 0, 0)));
}

TEST(DivuVovWrapLife, InitRaisesTheCopyChunkAndExitAnswersZero) {
  ASSERT_TRUE(DivuVovWrap_Init());
  EXPECT_EQ(divuVovMiscOptions.copyChunkSectors, 512u);
  EXPECT_EQ(DivuVovWrap_Exit(), 0u);
}

/* Without a registered "Generic" manager the names stay, so plain files still open. */
TEST(DivuVovWrapLife, InitAsyncKeepsRegisteredManagerNames) {
  ASSERT_TRUE(DivuVovWrap_Init());
  ASSERT_FALSE(AIOMgr_IsRegistered("Generic"));
  const char *before = divuVovMiscOptions.defaultAIOMgrName;
  const char *beforeUnbuffered = divuVovMiscOptions.unbufferedAIOMgrName;
  DivuVovWrap_InitAsync();
  EXPECT_STREQ(divuVovMiscOptions.defaultAIOMgrName, before);
  EXPECT_STREQ(divuVovMiscOptions.unbufferedAIOMgrName, beforeUnbuffered);
  EXPECT_TRUE(AIOMgr_IsRegistered(divuVovMiscOptions.defaultAIOMgrName));
  EXPECT_TRUE(AIOMgr_IsRegistered(divuVovMiscOptions.unbufferedAIOMgrName));
  DivuVovWrap_Exit();
}

TEST(DivuVovWrapSize, BothOutputsAbsentSucceedsWithoutTouchingTheDisk) {
  /* Not even a handle is needed. */
  EXPECT_EQ(DivuVovWrap_GetSize(nullptr, nullptr, nullptr), 0u);
}

}  // namespace
