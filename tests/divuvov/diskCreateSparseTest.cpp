/*
 * Disk creation of the sparse create types, and children and siblings over parents of every
 * layout.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "divuVovEncryption.h"
#include "keySafeTestSupport.h"

namespace {

// Reduces an error to its bare code. DivuVovError carries more than the code, so comparing whole
// errors with a constant such as DIVUVOV_SUCCESS would not be the same check.
uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

class DiskCreateSparse : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so no test calls the library
  // without a successful init.
  void SetUp() override { ASSERT_TRUE(DivuVov_Init()); }
  void TearDown() override { DivuVov_Exit(); }

  // The lookup is expected to succeed even when the key is missing: absence shows as a null value,
  // which becomes "<absent>". The value belongs to the caller and is released with free, which
  // accepts null.
  std::string Entry(DiskHandle *handle, const char *key) {
    char *value = nullptr;
    EXPECT_EQ(Code(DivuVov_DBGet(handle, key, &value)), DIVUVOV_SUCCESS);
    std::string text = value != nullptr ? value : "<absent>";
    free(value);
    return text;
  }

  TempDir dir_;
};

// Writes bytes of i * 31 + seed, modulo 256, and expects the same bytes back through the same
// handle. The first byte is always the seed itself, which callers can use to recognise the data
// later. An ASSERT failing in here leaves this helper but not the calling test, which goes on.
void ExpectReadsBack(DiskHandle *handle, uint64_t sector, uint64_t count, uint8_t seed) {
  std::vector<uint8_t> data(count * 512);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<uint8_t>(i * 31 + seed);
  }
  ASSERT_EQ(Code(DivuVov_Write(handle, sector, count, data.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  // The buffer starts as 0xEE bytes so that a read which reports success without filling it does
  // not match the pattern.
  std::vector<uint8_t> back(count * 512, 0xEE);
  ASSERT_EQ(Code(DivuVov_Read(handle, sector, count, back.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(back, data);
}

}  // namespace

namespace {

/*
 * Sparse create types and children.
 */

struct SparseCase {
  // Becomes the last part of the generated test name, so it must be unique in the list and hold no
  // spaces or punctuation.
  const char *name;
  uint32_t createType;
  uint64_t capacity;
  // Counted in sectors. The single-file cases pass 0 and the split case passes a small value, so
  // several extents come out of a small disk.
  uint64_t maxExtentSize;
  // The complete directory listing, descriptor included, in the sorted order of
  // TestDirectoryNames, because it is compared as it stands. "disk-s001.plax" comes before
  // "disk.plax" since '-' sorts before '.'.
  std::vector<const char *> files;
};

class SparseCreate : public DiskCreateSparse, public ::testing::WithParamInterface<SparseCase> {};

TEST_P(SparseCreate, MakesItsFilesAndOpensBackEmptyAndWritable) {
  const SparseCase &c = GetParam();
  std::string path = dir_ / "disk.plax";
  TestDiskOptions options;
  options.maxExtentSize = c.maxExtentSize;
  // The legacy type refuses the LSI Logic adapter, so that case has to ask for IDE to get as far
  // as making a disk.
  options.adapterType = c.createType == DIVUVOV_CREATETYPE_LEGACY_SPARSE ? DIVUVOV_ADAPTER_IDE
                                                                         : DIVUVOV_ADAPTER_LSILOGIC;
  ASSERT_EQ(Code(TestCreateDisk(path, c.createType, c.capacity, options)), DIVUVOV_SUCCESS);
  std::vector<std::string> expected(c.files.begin(), c.files.end());
  EXPECT_EQ(TestDirectoryNames(dir_.path()), expected);

  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_GetInfo(handle, &info)), DIVUVOV_SUCCESS);
  EXPECT_EQ(info->createType, c.createType);
  // The capacity is taken from the disk and not from the case, because a legacy base disk is cut
  // to whole cylinders of 16 * 63 = 1008 sectors: 20000 becomes 19 * 1008 = 19152. Reading at
  // 20000 - 8 would then lie beyond its end. The value is copied out before the info is freed.
  uint64_t capacity = info->capacity;
  DivuVov_FreeInfo(info);
  // The last eight sectors are read before anything is written, so they have no stored data behind
  // them and must come back as zeros over the 0xEE fill.
  std::vector<uint8_t> zeros(8 * 512, 0xEE);
  ASSERT_EQ(Code(DivuVov_Read(handle, capacity - 8, 8, zeros.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(zeros, std::vector<uint8_t>(8 * 512, 0));
  ExpectReadsBack(handle, 0, 128, 5);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  // A second, read-only handle is opened after the first is closed, so the bytes must come from
  // the files and not from state held by the writing handle.
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle)), DIVUVOV_SUCCESS);
  std::vector<uint8_t> back(128 * 512);
  ASSERT_EQ(Code(DivuVov_Read(handle, 0, 128, back.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  EXPECT_EQ(back[0], 5) << "the data written survives a reopen";
  // Entry gives "<absent>", eight characters, for a missing key, so the length check of 32 also
  // fails when the entry was never stamped.
  if (c.createType != DIVUVOV_CREATETYPE_LEGACY_SPARSE) {
    /* A legacy disk has no data base to keep it in. */
    EXPECT_EQ(Entry(handle, "longContentID").size(), 32u);
  }
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

// The split case divides 20000 sectors by 8192 into extents of 8192, 8192 and 3616, hence three
// numbered files beside the descriptor. The other three cases keep everything in the one named
// file.
INSTANTIATE_TEST_SUITE_P(
    Types, SparseCreate,
    ::testing::Values(
        SparseCase{"Monolithic", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 20000, 0, {"disk.plax"}},
        SparseCase{"Split",
                   DIVUVOV_CREATETYPE_TWOGB_SPARSE,
                   20000,
                   8192,
                   {"disk-s001.plax", "disk-s002.plax", "disk-s003.plax", "disk.plax"}},
        SparseCase{"StreamOptimized", DIVUVOV_CREATETYPE_STREAM_OPTIMIZED, 20000, 0, {"disk.plax"}},
        SparseCase{"Legacy", DIVUVOV_CREATETYPE_LEGACY_SPARSE, 20000, 0, {"disk.plax"}}),
    [](const ::testing::TestParamInfo<SparseCase> &info) { return info.param.name; });

/* Children of each parent layout read their parent's data until they write their own. */
TEST_F(DiskCreateSparse, AChildReadsItsParentsDataAndKeepsItsOwnWrites) {
  // childType is not handed to the create. It is the type DivuVov_InitChildCreateParam must choose
  // by itself from the open parent: a split parent leads to a split sparse child, the two
  // monolithic parents to a monolithic sparse one.
  struct Case {
    const char *name;
    uint32_t parentType;
    uint32_t childType;
  } cases[] = {
      {"flat parent", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE},
      {"split flat parent", DIVUVOV_CREATETYPE_TWOGB_FLAT, DIVUVOV_CREATETYPE_TWOGB_SPARSE},
      {"sparse parent", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, since all of them use the names base.plax and child.plax and a
    // create refuses files that exist.
    TempDir dir;
    std::string parentPath = dir / "base.plax";
    ASSERT_EQ(Code(TestCreateDisk(parentPath, c.parentType, 4096)), DIVUVOV_SUCCESS);
    std::vector<uint8_t> data(4096 * 512);
    for (size_t i = 0; i < data.size(); i++) {
      // i * 3 alone repeats every 256 bytes and would make all sectors equal. Adding the sector
      // number makes neighbours differ: sector 0 starts with 0, sector 1 with 1, and the sequence
      // repeats after 256 sectors, so data returned from a neighbouring sector is noticed.
      data[i] = static_cast<uint8_t>(i / 512 + i * 3);
    }
    DiskHandle *parent = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(parentPath.c_str(), 0, nullptr, &parent)), DIVUVOV_SUCCESS);
    ASSERT_EQ(Code(DivuVov_Write(parent, 0, 4096, data.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
    uint32_t parentCID = 0;
    ASSERT_EQ(Code(DivuVov_GetContentID(parent, &parentCID)), DIVUVOV_SUCCESS);

    std::string childPath = dir / "child.plax";
    DivuVovCreateParam param;
    ASSERT_EQ(Code(DivuVov_InitChildCreateParam(parent, childPath.c_str(), &param)),
              DIVUVOV_SUCCESS);
    EXPECT_EQ(param.createType, c.childType);
    EXPECT_EQ(param.sparse.grainSize, 128u);
    LogCapture log;
    ASSERT_EQ(Code(DivuVov_CreateChild(parent, &param, nullptr, nullptr)), DIVUVOV_SUCCESS);
    EXPECT_TRUE(log.Saw("DIVUVOV-LIB   : CREATE CHILD: \""));
    // The parent's handle is closed before the child is opened, so the reads below reach the
    // parent through the chain that the child's own open builds. That chain is the two links
    // counted in numLinks.
    ASSERT_EQ(Code(DivuVov_Close(parent)), DIVUVOV_SUCCESS);

    DiskHandle *child = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(childPath.c_str(), OPEN_PARENT, nullptr, &child)), DIVUVOV_SUCCESS);
    DivuVovInfo *info = nullptr;
    ASSERT_EQ(Code(DivuVov_GetInfo(child, &info)), DIVUVOV_SUCCESS);
    EXPECT_EQ(info->numLinks, 2);
    EXPECT_EQ(info->capacity, 4096u);
    DivuVov_FreeInfo(info);
    std::vector<uint8_t> back(4096 * 512);
    ASSERT_EQ(Code(DivuVov_Read(child, 0, 4096, back.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
    EXPECT_TRUE(back == data) << "an empty child reads its parent";
    // With grains of 128 sectors, the range 1000 to 1199 starts inside grain 7 and ends inside
    // grain 9, so the write covers two grains partly and grain 8 wholly.
    ExpectReadsBack(child, 1000, 200, 7);
    ASSERT_EQ(Code(DivuVov_Close(child)), DIVUVOV_SUCCESS);

    // The parent is opened alone, without the child in the chain. Sectors 1000 to 1199 must still
    // hold the parent's pattern there, although the child has its own data for them.
    ASSERT_EQ(Code(DivuVov_Open(parentPath.c_str(), OPEN_RDONLY, nullptr, &parent)),
              DIVUVOV_SUCCESS);
    ASSERT_EQ(Code(DivuVov_Read(parent, 0, 4096, back.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
    EXPECT_TRUE(back == data) << "the child's writes stay in the child";
    DivuVov_Close(parent);
  }
}

TEST_F(DiskCreateSparse, AChildNamesItsParentBareBesideItAndByFullPathElsewhere) {
  std::string parentPath = dir_ / "base.plax";
  ASSERT_EQ(Code(TestCreateDisk(parentPath, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 2048)),
            DIVUVOV_SUCCESS);
  // The directory must exist before the second case, which puts its child there while the parent
  // stays one level up.
  mkdir((dir_ / "elsewhere").c_str(), 0700);
  struct Case {
    std::string child;
    // The expected parentFileNameHint: the bare file name when both descriptors share a directory,
    // the parent's full path when they do not.
    std::string hint;
  } cases[] = {{dir_ / "near.plax", "base.plax"}, {dir_ / "elsewhere/far.plax", parentPath}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.child);
    ASSERT_EQ(Code(TestCreateChild(parentPath, c.child)), DIVUVOV_SUCCESS);
    DiskHandle *child = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(c.child.c_str(), OPEN_NOIO, nullptr, &child)), DIVUVOV_SUCCESS);
    DivuVovInfo *info = nullptr;
    ASSERT_EQ(Code(DivuVov_GetInfo(child, &info)), DIVUVOV_SUCCESS);
    ASSERT_NE(info->parentFileNameHint, nullptr);
    EXPECT_EQ(std::string(info->parentFileNameHint), c.hint);
    // 0xfffffffe is the content id a newly created disk carries. The parent has not been written
    // since its creation, so the child must record exactly that value.
    EXPECT_EQ(info->parentContentID, 0xfffffffeu) << "the parent's content id";
    DivuVov_FreeInfo(info);
    DivuVov_Close(child);
  }
}

TEST_F(DiskCreateSparse, ChildTypesMustSuitTheirParent) {
  std::string parentPath = dir_ / "base.plax";
  ASSERT_EQ(Code(TestCreateDisk(parentPath, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 2048)),
            DIVUVOV_SUCCESS);
  DiskHandle *parent = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(parentPath.c_str(), OPEN_NOIO, nullptr, &parent)), DIVUVOV_SUCCESS);
  std::string childPath = dir_ / "child.plax";
  struct Case {
    uint32_t childType;
    // The number in brackets is the refused create type, so the text changes with the enumeration.
    // All three cases return the same code, and the line is what shows which check refused.
    const char *line;
  } cases[] = {
      {DIVUVOV_CREATETYPE_LEGACY_SPARSE, "Invalid child type (4)"},
      {DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, "Child type makes no sense (3)"},
      {DIVUVOV_CREATETYPE_SESPARSE, "seSparse cannot be a child of monolithicFlat"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    DivuVovCreateParam param;
    // The record is filled anew for each case and then only its type is changed, so the type is
    // the one thing that can cause the refusal.
    ASSERT_EQ(Code(DivuVov_InitChildCreateParam(parent, childPath.c_str(), &param)),
              DIVUVOV_SUCCESS);
    param.createType = c.childType;
    LogCapture log;
    EXPECT_EQ(Code(DivuVov_CreateChild(parent, &param, nullptr, nullptr)), DIVUVOV_INVAL);
    EXPECT_TRUE(log.Saw(c.line));
    EXPECT_EQ(TestDirectoryNames(dir_.path()),
              (std::vector<std::string>{"base-flat.plax", "base.plax"}));
  }
  DivuVov_Close(parent);
}

/* A sibling is a second child of the top link's parent. */
TEST_F(DiskCreateSparse, ASiblingSharesItsParent) {
  std::string parentPath = dir_ / "base.plax";
  ASSERT_EQ(Code(TestCreateDisk(parentPath, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 2048)),
            DIVUVOV_SUCCESS);
  std::string firstPath = dir_ / "first.plax";
  ASSERT_EQ(Code(TestCreateChild(parentPath, firstPath)), DIVUVOV_SUCCESS);
  DiskHandle *first = nullptr;
  // The first child is opened together with its parent, because the sibling is attached to the
  // link below the top one and that link has to be in the chain.
  ASSERT_EQ(Code(DivuVov_Open(firstPath.c_str(), OPEN_PARENT, nullptr, &first)), DIVUVOV_SUCCESS);
  std::string siblingPath = dir_ / "second.plax";
  DivuVovCreateParam param;
  ASSERT_EQ(Code(DivuVov_InitChildCreateParam(first, siblingPath.c_str(), &param)),
            DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_CreateSibling(first, &param, nullptr, nullptr)), DIVUVOV_SUCCESS);
  DivuVov_Close(first);
  DiskHandle *sibling = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(siblingPath.c_str(), OPEN_PARENT, nullptr, &sibling)),
            DIVUVOV_SUCCESS);
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_GetInfo(sibling, &info)), DIVUVOV_SUCCESS);
  EXPECT_EQ(info->numLinks, 2);
  // Link 0 is the sibling and link 1 its parent. Had the new disk been made as a child of
  // first.plax, the chain would have three links and first.plax would stand here.
  EXPECT_EQ(std::string(info->linkNames[1]), parentPath);
  DivuVov_FreeInfo(info);
  DivuVov_Close(sibling);
}

}  // namespace

namespace {

/* A child of a tracked parent keeps the parent's history in a tracking file of its own. */
TEST_F(DiskCreateSparse, AChildOfATrackedParentTakesOverItsTracking) {
  std::string parentPath = dir_ / "base.plax";
  ASSERT_EQ(Code(TestCreateDisk(parentPath, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 2048,
                                TestDiskOptions{.changeTracking = 2})),
            DIVUVOV_SUCCESS);
  std::string childPath = dir_ / "child.plax";
  // No tracking is asked for in this call. The child-ctk.plax expected below exists because the
  // parent is tracked.
  ASSERT_EQ(Code(TestCreateChild(parentPath, childPath)), DIVUVOV_SUCCESS);
  EXPECT_EQ(TestDirectoryNames(dir_.path()),
            (std::vector<std::string>{"base-ctk.plax", "base-flat.plax", "base.plax",
                                      "child-ctk.plax", "child.plax"}));
  DiskHandle *child = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(childPath.c_str(), OPEN_PARENT, nullptr, &child)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(DivuVov_BlockTrackIsActive(child));
  DivuVov_Close(child);
}

}  // namespace

namespace {

/* An encrypted disk is made with a new data key sealed for the caller's ring. */
TEST_F(DiskCreateSparse, EncryptedDisksOpenOnlyWithTheirKeys) {
  // Both rings outlive the loop and are lent as raw pointers. The first one is used for opens
  // after the encryption record is freed, and again in the next case, so freeing the record must
  // leave the ring usable.
  RingPtr ring = RingOfPassphrase("create passphrase");
  RingPtr other = RingOfPassphrase("another passphrase");
  struct Case {
    const char *name;
    uint32_t createType;
    TestDiskOptions options;
  } cases[] = {
      {"monolithic flat, preallocated", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT,
       TestDiskOptions{.preallocate = true}},
      {"split sparse", DIVUVOV_CREATETYPE_TWOGB_SPARSE, TestDiskOptions{.maxExtentSize = 2048}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "secret.plax";
    DivuVovEncryption *encryption = DivuVovEncryption_Create(1);
    ASSERT_NE(encryption, nullptr);
    DivuVovEncryption_SetUserRing(encryption, ring.get());
    DivuVovCreateParam param = TestDiskCreateParam(path, c.createType, 4096, c.options);
    param.encryption = encryption;
    ASSERT_EQ(Code(DivuVov_Create(&param, nullptr, nullptr)), DIVUVOV_SUCCESS);
    // The data key belongs to the disk once it is made. The caller's record must come back without
    // a key list or data key, while the ring it was given stays the means to open the disk.
    EXPECT_EQ(encryption->keyList, nullptr) << "the create's own key list is gone";
    EXPECT_EQ(encryption->dataKey, nullptr);
    DivuVovEncryption_Free(encryption);

    DiskHandle *handle = nullptr;
    // No ring and a ring of another passphrase give the same answer, so a caller cannot tell the
    // two situations apart by the code.
    EXPECT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_NEEDKEY);
    EXPECT_EQ(Code(DivuVov_Open(path.c_str(), 0, other.get(), &handle)), DIVUVOV_NEEDKEY);
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, ring.get(), &handle)), DIVUVOV_SUCCESS);
    std::vector<uint8_t> zeros(64 * 512, 0xEE);
    // Sectors 4000 to 4063 have never been written. In the split case, cut at 2048 sectors, they
    // lie in the second extent, so the zeros are checked beyond the first file too.
    ASSERT_EQ(Code(DivuVov_Read(handle, 4000, 64, zeros.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    EXPECT_EQ(zeros, std::vector<uint8_t>(64 * 512, 0)) << "a new encrypted disk reads zeros";
    std::string secret(512, '\0');
    // Copies the 33 characters without their terminator. The rest of the sector stays zero, and
    // the whole sector is compared after the reopen.
    memcpy(secret.data(), "PLAINTEXT-THAT-MUST-NOT-BE-STORED", 33);
    ASSERT_EQ(Code(DivuVov_Write(handle, 10, 1, secret.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    // The files are searched after the close, when the write has reached them. Descriptor and
    // extents are all scanned for the first 23 characters of the marker.
    for (const std::string &name : TestDirectoryNames(dir.path())) {
      EXPECT_EQ(FileBytes(dir / name).find("PLAINTEXT-THAT-MUST-NOT"), std::string::npos) << name;
    }
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_RDONLY, ring.get(), &handle)), DIVUVOV_SUCCESS);
    std::string back(512, '\0');
    ASSERT_EQ(Code(DivuVov_Read(handle, 10, 1, back.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
    EXPECT_EQ(back, secret);
    DivuVov_Close(handle);
  }
}

TEST_F(DiskCreateSparse, EncryptionWithoutKeysIsRefusedBeforeAnythingIsMade) {
  RingPtr empty = NewRing();
  // The cast gives both list elements the same pointer type; a plain nullptr beside a ring pointer
  // would not deduce. No ring and a ring without keys must be treated alike.
  for (KeySafeUserRing *ring : {static_cast<KeySafeUserRing *>(nullptr), empty.get()}) {
    DivuVovEncryption *encryption = DivuVovEncryption_Create(1);
    DivuVovEncryption_SetUserRing(encryption, ring);
    std::string path = dir_ / "secret.plax";
    DivuVovCreateParam param = TestDiskCreateParam(path, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 64);
    param.encryption = encryption;
    // A create that has no key to seal with reports NOKEY, while opening an encrypted disk without
    // a fitting key reports NEEDKEY.
    EXPECT_EQ(Code(DivuVov_Create(&param, nullptr, nullptr)), DIVUVOV_NOKEY);
    DivuVovEncryption_Free(encryption);
    EXPECT_TRUE(TestDirectoryNames(dir_.path()).empty());
  }
}

}  // namespace
