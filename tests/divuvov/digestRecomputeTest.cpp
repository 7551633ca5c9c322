/*
 * Recomputing a disk's digest with parameters: the digest is made again with them, parameters
 * the enable would refuse keep the old digest, and a recompute that is not full takes none.
 */
#include <gtest/gtest.h>

#include <string>

#include "digestLib.h"
#include "digestTestSupport.h"
#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "sparseDiskTestSupport.h"

namespace {

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

/* The block size of the digest of the disk at path, 0 without one. */
uint32_t DigestBlockSize(const std::string &path) {
  DiskHandle *handle = nullptr;
  EXPECT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  void *raw = nullptr;
  uint32_t blockSize = 0;
  if (DivuVov_IsSuccess(DivuVov_DigestGetInfo(handle, nullptr, &raw)) && raw != nullptr) {
    blockSize = static_cast<DigestLibInfo *>(raw)->blockSize;
  }
  DigestLib_FreeInfo(raw);
  DivuVov_Close(handle);
  return blockSize;
}

TEST(DigestRecompute, ParametersMakeTheDigestAgain) {
  ASSERT_TRUE(DivuVov_Init());
  TempDir dir;
  std::string path = dir / "disk.plax";
  ASSERT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 8192)),
            DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(WriteSparseTestDisk(path, 0, PatternBytes(0, 4096 * 512))), DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_DigestEnable(path.c_str(), nullptr, nullptr, nullptr)), DIVUVOV_SUCCESS);
  uint32_t defaultBlock = DigestBlockSize(path);
  ASSERT_NE(defaultBlock, 0u);

  DigestLibParams params;
  DigestLib_SetDefaultParams(&params);
  params.algorithm = DIGESTLIB_ALG_SHA1;
  params.journalCoverage = 0x100000;
  params.blockSize = defaultBlock == 8192 ? 16384 : 8192;
  uint32_t wanted = params.blockSize;
  ASSERT_EQ(Code(DivuVov_DigestRecompute(path.c_str(), nullptr, nullptr, nullptr, &params)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(DigestBlockSize(path), wanted);
  uint32_t blocks = 0;
  EXPECT_EQ(ValidOf(path, &blocks), blocks) << "every hash is computed";
  EXPECT_EQ(blocks, 8192u * 512 / wanted);
  EXPECT_EQ(MismatchesOf(path), 0u);

  /* 16 blocks of 20 bytes do not fill whole sectors of the journal: refused, and the digest
   * stays as it was. */
  DigestLibParams bad = params;
  bad.blockSize = 65536;
  EXPECT_EQ(Code(DivuVov_DigestRecompute(path.c_str(), nullptr, nullptr, nullptr, &bad)),
            DIVUVOV_INVAL);
  EXPECT_EQ(DigestBlockSize(path), wanted);
  EXPECT_EQ(MismatchesOf(path), 0u);

  /* Without parameters: the invalid hashes only, the digest's own parameters stay. */
  ASSERT_EQ(Code(WriteSparseTestDisk(path, 6000, PatternBytes(7, 64 * 512))), DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_DigestRecompute(path.c_str(), nullptr, nullptr, nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(DigestBlockSize(path), wanted);
  EXPECT_EQ(ValidOf(path, &blocks), blocks);
  EXPECT_EQ(MismatchesOf(path), 0u);

  EXPECT_EQ(
      Code(DivuVovDigestRecomputeInt(path.c_str(), nullptr, nullptr, nullptr, false, &params)),
      DIVUVOV_INVAL)
      << "parameters belong to a full recompute";
  EXPECT_EQ(DigestBlockSize(path), wanted);
  DivuVov_Exit();
}

}  // namespace
