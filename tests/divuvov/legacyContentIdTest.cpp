/*
 * The content ID of a legacy sparse disk is its header's generation: children name it, new
 * children record it, a write to the disk renews it (so that its children see the change), and
 * children made when it read as 0 keep opening.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <string>

#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "sparseDiskTestSupport.h"

namespace {

constexpr uint64_t kCapacity = 16 * 63 * 20; /* whole cylinders of the legacy geometry */
constexpr uint32_t kGeneration = 0x5EED0001;
constexpr std::streamoff kParentGenerationAt = 1056;
constexpr std::streamoff kGenerationAt = 1060;

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

uint32_t FileWord(const std::string &path, std::streamoff at) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(at);
  uint8_t bytes[4] = {};
  file.read(reinterpret_cast<char *>(bytes), 4);
  EXPECT_TRUE(file.good()) << path;
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void SetFileWord(const std::string &path, std::streamoff at, uint32_t value) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(at);
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  file.write(reinterpret_cast<const char *>(bytes), 4);
  ASSERT_TRUE(file.good()) << path;
}

/* Opens the disk with its parents and closes it again. */
uint32_t OpenChain(const std::string &path, uint32_t flags) {
  DiskHandle *handle = nullptr;
  DivuVovError error = DivuVov_Open(path.c_str(), flags | OPEN_PARENT, nullptr, &handle);
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_Close(handle);
  }
  return Code(error);
}

/* The content ID of the disk alone, and the one it records for its parent. */
void ContentIDs(const std::string &path, uint32_t *contentID, uint32_t *parentContentID) {
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(
      Code(DivuVov_OpenWithInfo(path.c_str(), OPEN_RDONLY | OPEN_NOIO, nullptr, &handle, &info)),
      0u)
      << path;
  *contentID = info->contentID;
  *parentContentID = info->parentContentID;
  DivuVov_FreeInfo(info);
  DivuVov_Close(handle);
}

uint32_t RecordedParentCID(const std::string &path) {
  uint32_t contentID = 0;
  uint32_t parentContentID = 0;
  ContentIDs(path, &contentID, &parentContentID);
  return parentContentID;
}

/* Rewrites the "parentCID=" of a descriptor held in the file, keeping its length. */
void SetDescriptorParentCID(const std::string &path, uint32_t value) {
  std::string bytes = FileBytes(path);
  size_t at = bytes.find("\nparentCID=");
  ASSERT_NE(at, std::string::npos) << path;
  std::string hex = sparse_test::Hex(value);
  bytes.replace(at + 11, 8, hex);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

enum class ChildKind { kText, kLegacy, kMadeHere };

const char *NameOf(ChildKind kind) {
  switch (kind) {
    case ChildKind::kText:
      return "text-descriptor child";
    case ChildKind::kLegacy:
      return "legacy child";
    case ChildKind::kMadeHere:
      return "legacy child made by this library";
  }
  return "?";
}

/* A legacy base disk (one file) with data in its first grain, as another writer leaves it. */
class LegacyContentID : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    SparseTestDisk base;
    base.layout = SparseTestLayout::kLegacy;
    base.capacity = kCapacity;
    base.generation = kGeneration;
    ASSERT_EQ(CreateSparseTestDisk(base_, base), "");
    ASSERT_EQ(FileWord(base_, kGenerationAt), kGeneration);
    /* The data goes in before the children are made: a write renews the generation. */
    data_ = PatternBytes(0, 8 * 512);
    ASSERT_EQ(Code(WriteSparseTestDisk(base_, 0, data_)), 0u);
    generation_ = FileWord(base_, kGenerationAt);
  }
  void TearDown() override { DivuVov_Exit(); }

  /* A child of the base that records parentCID for it. */
  std::string MakeChild(ChildKind kind, uint32_t parentCID) {
    std::string path = dir_ / (std::string("child-") + std::to_string(static_cast<int>(kind)) +
                               "-" + std::to_string(children_++) + ".dsk");
    if (kind == ChildKind::kMadeHere) {
      EXPECT_EQ(Code(TestCreateChild(base_, path)), 0u);
      SetFileWord(path, kParentGenerationAt, parentCID);
      return path;
    }
    SparseTestDisk child;
    child.layout =
        kind == ChildKind::kText ? SparseTestLayout::kMonolithic : SparseTestLayout::kLegacy;
    child.capacity = kCapacity;
    child.parentPath = base_;
    child.parentContentID = 0x0BADC1D0;
    EXPECT_EQ(CreateSparseTestDisk(path, child), "");
    if (kind == ChildKind::kText) {
      SetDescriptorParentCID(path, parentCID);
    } else {
      SetFileWord(path, kParentGenerationAt, parentCID);
    }
    EXPECT_EQ(RecordedParentCID(path), parentCID);
    return path;
  }

  /* The base's first sectors read through the child. */
  void ExpectBaseDataThrough(const std::string &child) {
    std::string read;
    ASSERT_EQ(Code(ReadSparseTestDisk(child, 0, 8, &read)), 0u);
    EXPECT_TRUE(read == data_) << "the base's data, read through " << child;
  }

  TempDir dir_;
  std::string base_ = dir_ / "base.dsk";
  std::string data_;
  uint32_t generation_ = 0;
  int children_ = 0;
};

TEST_F(LegacyContentID, IsTheGenerationOfTheHeader) {
  uint32_t contentID = 0;
  uint32_t parentContentID = 0;
  ASSERT_NO_FATAL_FAILURE(ContentIDs(base_, &contentID, &parentContentID));
  EXPECT_EQ(contentID, generation_);
  EXPECT_EQ(parentContentID, 0xFFFFFFFFu);

  SparseTestDisk fresh;
  fresh.layout = SparseTestLayout::kLegacy;
  fresh.capacity = kCapacity;
  fresh.generation = kGeneration;
  ASSERT_EQ(CreateSparseTestDisk(dir_ / "fresh.dsk", fresh), "");
  ASSERT_NO_FATAL_FAILURE(ContentIDs(dir_ / "fresh.dsk", &contentID, &parentContentID));
  EXPECT_EQ(contentID, kGeneration);

  /* This library's own legacy disks too. */
  TestDiskOptions ide;
  ide.adapterType = DIVUVOV_ADAPTER_IDE;
  ASSERT_EQ(
      Code(TestCreateDisk(dir_ / "own.dsk", DIVUVOV_CREATETYPE_LEGACY_SPARSE, kCapacity, ide)), 0u);
  ASSERT_NO_FATAL_FAILURE(ContentIDs(dir_ / "own.dsk", &contentID, &parentContentID));
  EXPECT_EQ(contentID, FileWord(dir_ / "own.dsk", kGenerationAt));
}

TEST_F(LegacyContentID, ChildrenNamingTheGenerationOpen) {
  for (ChildKind kind : {ChildKind::kText, ChildKind::kLegacy, ChildKind::kMadeHere}) {
    SCOPED_TRACE(NameOf(kind));
    std::string child = MakeChild(kind, generation_);
    EXPECT_EQ(OpenChain(child, OPEN_RDONLY), 0u);
    EXPECT_EQ(OpenChain(child, 0), 0u);
    ExpectBaseDataThrough(child);
    EXPECT_EQ(RecordedParentCID(child), generation_);
  }
}

TEST_F(LegacyContentID, NewChildrenRecordTheGeneration) {
  std::string child = dir_ / "new-child.dsk";
  ASSERT_EQ(Code(TestCreateChild(base_, child)), 0u);
  EXPECT_EQ(FileWord(child, kParentGenerationAt), generation_);
  EXPECT_EQ(RecordedParentCID(child), generation_);
  EXPECT_EQ(OpenChain(child, 0), 0u);
  ExpectBaseDataThrough(child);
}

TEST_F(LegacyContentID, AWriteToTheBaseIsSeenByItsChildren) {
  std::string madeHere = dir_ / "made-here.dsk";
  ASSERT_EQ(Code(TestCreateChild(base_, madeHere)), 0u);
  std::string text = MakeChild(ChildKind::kText, generation_);
  std::string legacy = MakeChild(ChildKind::kLegacy, generation_);
  ASSERT_EQ(OpenChain(madeHere, OPEN_RDONLY), 0u);

  ASSERT_EQ(Code(WriteSparseTestDisk(base_, 64, PatternBytes(7, 512))), 0u);
  uint32_t renewed = FileWord(base_, kGenerationAt);
  EXPECT_NE(renewed, generation_) << "a write renews the generation";
  uint32_t contentID = 0;
  uint32_t parentContentID = 0;
  ASSERT_NO_FATAL_FAILURE(ContentIDs(base_, &contentID, &parentContentID));
  EXPECT_EQ(contentID, renewed);
  for (const std::string &child : {madeHere, text, legacy}) {
    SCOPED_TRACE(child);
    EXPECT_EQ(OpenChain(child, OPEN_RDONLY), DIVUVOV_CID_MISMATCH);
    EXPECT_EQ(OpenChain(child, 0), DIVUVOV_CID_MISMATCH);
  }
}

/* Children this library made while a legacy parent's content ID read as 0 recorded 0. */
TEST_F(LegacyContentID, ChildrenThatRecordedZeroKeepOpeningAndAreBroughtUpToDate) {
  for (ChildKind kind : {ChildKind::kMadeHere, ChildKind::kText, ChildKind::kLegacy}) {
    SCOPED_TRACE(NameOf(kind));
    std::string child = MakeChild(kind, 0);
    std::string bytes = FileBytes(child);
    EXPECT_EQ(OpenChain(child, OPEN_RDONLY), 0u);
    ExpectBaseDataThrough(child);
    EXPECT_TRUE(FileBytes(child) == bytes) << "a read-only open changed the child";

    EXPECT_EQ(OpenChain(child, 0), 0u);
    EXPECT_EQ(RecordedParentCID(child), generation_) << "a writable open records the generation";
    EXPECT_EQ(OpenChain(child, OPEN_RDONLY), 0u);
    ExpectBaseDataThrough(child);
  }

  /* From then on a change of the base is seen. */
  std::string child = MakeChild(ChildKind::kMadeHere, 0);
  ASSERT_EQ(OpenChain(child, 0), 0u);
  ASSERT_EQ(Code(WriteSparseTestDisk(base_, 64, PatternBytes(7, 512))), 0u);
  EXPECT_EQ(OpenChain(child, OPEN_RDONLY), DIVUVOV_CID_MISMATCH);
}

TEST_F(LegacyContentID, ZeroStandsForUnknownOnlyUnderALegacyParent) {
  std::string base = dir_ / "plain.plax";
  SparseTestDisk plain;
  plain.capacity = kCapacity;
  ASSERT_EQ(CreateSparseTestDisk(base, plain), "");
  ASSERT_EQ(Code(WriteSparseTestDisk(base, 0, data_)), 0u);
  SparseTestDisk childDisk;
  childDisk.capacity = kCapacity;
  childDisk.parentPath = base;
  std::string child = dir_ / "plain-child.plax";
  ASSERT_EQ(CreateSparseTestDisk(child, childDisk), "");
  ASSERT_EQ(OpenChain(child, OPEN_RDONLY), 0u);
  ASSERT_NO_FATAL_FAILURE(SetDescriptorParentCID(child, 0));
  EXPECT_EQ(OpenChain(child, OPEN_RDONLY), DIVUVOV_CID_MISMATCH);
  EXPECT_EQ(OpenChain(child, 0), DIVUVOV_CID_MISMATCH);
}

/* The write that brings a child up to date fails (its descriptor file cannot be rewritten): the
 * child opens all the same, its descriptor stays as it was, and nothing is lost. */
TEST_F(LegacyContentID, AFailedUpdateOfAChildThatRecordedZeroLosesNothing) {
  SparseTestDisk split;
  split.layout = SparseTestLayout::kSplit;
  split.capacity = kCapacity;
  split.extentSectors = 16 * 63; /* 20 extent lines: a descriptor of well over 600 bytes */
  split.parentPath = base_;
  split.parentContentID = 0x0BADC1D0;
  std::string child = dir_ / "split-child.dsk";
  ASSERT_EQ(CreateSparseTestDisk(child, split), "");
  ASSERT_NO_FATAL_FAILURE(SetDescriptorParentCID(child, 0));
  std::string descriptor = FileBytes(child);
  ASSERT_GT(descriptor.size(), 600u);

  /* Room for the extents' headers, not for a new descriptor file. */
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  limited.rlim_cur = 600;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  DiskHandle *handle = nullptr;
  DivuVovError opened = DivuVov_Open(child.c_str(), OPEN_PARENT, nullptr, &handle);
  std::string during = FileBytes(child);
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_EQ(Code(opened), 0u) << "the open does not depend on the update";
  EXPECT_TRUE(during == descriptor) << "the descriptor is whole and as it was";
  std::string read(8 * 512, '\0');
  EXPECT_EQ(Code(DivuVov_Read(handle, 0, 8, read.data(), nullptr, nullptr)), 0u);
  EXPECT_TRUE(read == data_);
  EXPECT_EQ(Code(DivuVov_Close(handle)), 0u);
  EXPECT_EQ(OpenChain(child, OPEN_RDONLY), 0u);
  ExpectBaseDataThrough(child);
}

}  // namespace
