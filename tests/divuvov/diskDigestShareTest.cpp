/*
 * A disk with digest disks: the digest's handle through the disk's, its share in the space the
 * disk uses and the space a combine or clone of the disk needs, and its removal with the disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "diskCreateTestSupport.h"
#include "diskHandleInt.h"
#include "diskLibTestSupport.h"
#include "diskSpaceInt.h"
#include "divuVov.h"
#include "dynarray.h"

namespace {

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

uint64_t SizeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

/* The bytes of every record of a space-used list (all test files lie on one file system). */
uint64_t ListBytes(DiskHandle *handle, uint32_t offset, uint32_t count, bool skipDigest) {
  DynArray list;
  LogCapture log;
  DivuVovError error = DivuVov_GetSpaceUsedInfo(handle, offset, count, skipDigest, &list);
  EXPECT_EQ(Code(error), 0u) << [&] {
    std::string text;
    for (const std::string &line : log.lines()) {
      text += line;
    }
    return text;
  }();
  if (DivuVov_IsFailure(error)) {
    return 0;
  }
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < DynArray_Count(&list); i++) {
    bytes += static_cast<DivuVovNamedSpace *>(DynArray_AddressOf(&list, i))->bytes;
  }
  DivuVov_FreeNamedSpace(&list);
  return bytes;
}

/* A base disk with data and a digest, and a child with its digest child and data of its own. */
class DigestShare : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    ASSERT_EQ(Code(TestCreateDisk(base_, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 20 * 2048)), 0u);
    Write(base_, 9 * 2048, 0x5C);
    ASSERT_EQ(Code(DivuVov_DigestEnable(base_.c_str(), nullptr, nullptr, nullptr)), 0u);
    ASSERT_EQ(Code(TestCreateChild(base_, child_)), 0u);
    ASSERT_TRUE(Exists(dir_ / "child-digest.plax"));
    Write(child_, 3 * 2048, 0x3C);
  }
  void TearDown() override { DivuVov_Exit(); }

  static void Write(const std::string &path, uint64_t sector, uint8_t fill) {
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), 0u);
    std::vector<uint8_t> data(64 * 1024, fill);
    ASSERT_EQ(Code(DivuVov_Write(handle, sector, 128, data.data(), nullptr, nullptr)), 0u);
    DivuVov_Close(handle);
  }

  TempDir dir_;
  std::string base_ = dir_ / "disk.plax";
  std::string child_ = dir_ / "child.plax";
};

TEST_F(DigestShare, TheDigestDiskIsReachedThroughTheDisk) {
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(child_.c_str(), 0, nullptr, &handle)), 0u);
  EXPECT_TRUE(DivuVov_HasDigest(handle));
  DiskHandle *digest = DivuVov_GetDigestDiskHandle(handle);
  ASSERT_NE(digest, nullptr);
  char *isDigest = nullptr;
  ASSERT_EQ(Code(DivuVov_DBGet(digest, "isDigest", &isDigest)), 0u);
  EXPECT_STREQ(isDigest, "true");
  free(isDigest);
  /* The digest disk has none of its own; unknown handles have none. */
  EXPECT_FALSE(DivuVov_HasDigest(digest));
  EXPECT_EQ(DivuVov_GetDigestDiskHandle(digest), nullptr);
  EXPECT_FALSE(DivuVov_HasDigest(nullptr));
  EXPECT_EQ(DivuVov_GetDigestDiskHandle(reinterpret_cast<DiskHandle *>(&digest)), nullptr);
  DivuVov_Close(handle);

  const std::string plain = dir_ / "plain.plax";
  ASSERT_EQ(Code(TestCreateDisk(plain, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 2048)), 0u);
  ASSERT_EQ(Code(DivuVov_Open(plain.c_str(), 0, nullptr, &handle)), 0u);
  EXPECT_FALSE(DivuVov_HasDigest(handle));
  EXPECT_EQ(DivuVov_GetDigestDiskHandle(handle), nullptr);
  DivuVov_Close(handle);
}

/* Every space query of a disk with digest disks adds the digest's share to the disk's own. */
TEST_F(DigestShare, SpaceQueriesCountTheDigestDisks) {
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(child_.c_str(), OPEN_PARENT, nullptr, &handle)), 0u);
  DiskHandle *digest = DivuVov_GetDigestDiskHandle(handle);
  ASSERT_NE(digest, nullptr);

  /* Files: what the list reports with and without the digest. */
  uint64_t dataFiles = SizeOf(base_) + SizeOf(child_);
  uint64_t digestFiles = SizeOf(dir_ / "disk-digest.plax") + SizeOf(dir_ / "child-digest.plax");
  ASSERT_GT(digestFiles, 0u);
  EXPECT_EQ(ListBytes(handle, 0, 2, true), dataFiles);
  EXPECT_EQ(ListBytes(handle, 0, 2, false), dataFiles + digestFiles);
  EXPECT_EQ(ListBytes(handle, 1, 1, false), SizeOf(base_) + SizeOf(dir_ / "disk-digest.plax"));

  /* Counters: the disk's chain plus the digest's chain, link range by link range. */
  struct Range {
    uint32_t first;
    uint32_t count;
  } ranges[] = {{0, 2}, {0, 1}, {1, 1}};
  for (const Range &r : ranges) {
    SCOPED_TRACE(testing::Message() << "links " << r.first << "+" << r.count);
    DiskLinkSpaceUsed own = {};
    ASSERT_EQ(Code(handle->chain->interface->getSpaceUsed(handle->chain, r.first, r.count, &own)),
              0u);
    DiskLinkSpaceUsed ofDigest = {};
    ASSERT_EQ(Code(DivuVov_GetLinksSpaceUsed(digest, r.first, r.count, &ofDigest)), 0u);
    DiskLinkSpaceUsed both = {};
    ASSERT_EQ(Code(DivuVov_GetLinksSpaceUsed(handle, r.first, r.count, &both)), 0u);
    ASSERT_GT(ofDigest.counters[1], 0u);
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(both.counters[i], own.counters[i] + ofDigest.counters[i]) << "counter " << i;
    }
  }

  /* Needs: the digest's need (computed on its own handle) joins the disk's. */
  for (uint32_t destination : {0u, static_cast<uint32_t>(DIVUVOV_CREATETYPE_MONOLITHIC_FLAT)}) {
    SCOPED_TRACE(destination);
    uint64_t own = 0;
    uint64_t ofDigest = 0;
    uint64_t total = 0;
    ASSERT_EQ(Code(DivuVovSpaceNeededForCloneInt(handle, destination, &own)), 0u);
    ASSERT_EQ(Code(DivuVovSpaceNeededForCloneInt(digest, destination, &ofDigest)), 0u);
    ASSERT_EQ(Code(DivuVov_SpaceNeededForClone(handle, destination, &total)), 0u);
    ASSERT_GT(ofDigest, 0u);
    EXPECT_EQ(total, own + ofDigest);
  }
  for (bool precise : {false, true}) {
    SCOPED_TRACE(precise ? "precise" : "imprecise");
    uint64_t own = 0;
    uint64_t ofDigest = 0;
    uint64_t total = 0;
    ASSERT_EQ(Code(DivuVovSpaceNeededForCombineInt(handle, 0, 2, true, precise, &own)), 0u);
    ASSERT_EQ(Code(DivuVovSpaceNeededForCombineInt(digest, 0, 2, true, precise, &ofDigest)), 0u);
    ASSERT_EQ(Code(DivuVov_SpaceNeededForCombine(handle, 0, 2, true, precise, &total)), 0u);
    ASSERT_GT(own, 0u);
    if (!precise) {
      /* Chunk by chunk the digest child may hold nothing its parent lacks. */
      ASSERT_GT(ofDigest, 0u);
    }
    EXPECT_EQ(total, own + ofDigest);
  }
  /* A bad range is still the disk's own refusal. */
  uint64_t bytes = 7;
  EXPECT_EQ(Code(DivuVov_SpaceNeededForCombine(handle, 1, 2, true, false, &bytes)), DIVUVOV_INVAL);
  DivuVov_Close(handle);
}

/* A disk with a digest left open is closed by the library's exit before its digest disk, which
 * it still uses while it closes. */
TEST_F(DigestShare, ExitClosesADiskLeftOpenBeforeItsDigestDisk) {
  for (const std::string &path : {child_, base_}) {
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_PARENT, nullptr, &handle)), 0u);
    ASSERT_TRUE(DivuVov_HasDigest(handle));
  }
  DivuVov_Exit();
  ASSERT_TRUE(DivuVov_Init());
  /* Both disks and their digests were closed whole: they open again, digests valid. */
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(child_.c_str(), OPEN_PARENT, nullptr, &handle)), 0u);
  EXPECT_TRUE(DivuVov_HasDigest(handle));
  bool need = true;
  DivuVov_Close(handle);
  ASSERT_EQ(Code(DivuVov_DigestNeedRecompute(base_.c_str(), nullptr, &need)), 0u);
  EXPECT_FALSE(need);
}

/* Deleting a disk deletes its digest disk; a digest disk already gone does not stop it. */
TEST_F(DigestShare, UnlinkTakesTheDigestDiskAlong) {
  ASSERT_EQ(Code(DivuVov_Unlink(child_.c_str(), nullptr)), 0u);
  EXPECT_FALSE(Exists(child_));
  EXPECT_FALSE(Exists(dir_ / "child-digest.plax"));
  EXPECT_TRUE(Exists(base_));
  EXPECT_TRUE(Exists(dir_ / "disk-digest.plax")) << "the parent keeps its digest";

  ASSERT_TRUE(std::filesystem::remove(dir_ / "disk-digest.plax"));
  ASSERT_EQ(Code(DivuVov_Unlink(base_.c_str(), nullptr)), 0u);
  EXPECT_FALSE(Exists(base_));
}

}  // namespace
