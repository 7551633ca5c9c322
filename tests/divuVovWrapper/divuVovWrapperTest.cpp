/*
 * The exported wrapper: error bit-fields, life cycle and the exports that answer without a disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "aioMgr.h"
#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "divuVovWrapper.h"
#include "flatImage.h"

namespace {

// The low byte alone decides success and type; the file I/O code is the four bits from bit 12 and
// the system code the sixteen from bit 16. The row 0xFFFFFF00 has all upper bits set and still
// counts as success with type 0, while its two detail fields read 0xF and 0xFFFF.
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
    // Names the error value in any failure below, as the rows share the same expectations.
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
  // The option lives in the library's global settings, so it is read there directly after the
  // call.
  ASSERT_TRUE(DivuVovWrap_Init());
  EXPECT_EQ(divuVovMiscOptions.copyChunkSectors, 512u);
  EXPECT_EQ(DivuVovWrap_Exit(), 0u);
}

/* Without a registered "Generic" manager the names stay, so plain files still open. */
TEST(DivuVovWrapLife, InitAsyncKeepsRegisteredManagerNames) {
  ASSERT_TRUE(DivuVovWrap_Init());
  // Precondition of this test: with a "Generic" manager registered, the names could rightly
  // change. The names are then compared as text, and both must still refer to registered managers.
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

namespace {

// Starts the library before each test and shuts it down afterwards. The directory is a member, so
// it is destroyed with the fixture, after TearDown has run.
class DivuVovWrap : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DivuVovWrap_Init()); }
  void TearDown() override { DivuVovWrap_Exit(); }

  /* A small flat disk, open for I/O. */
  DiskHandle *OpenFlatDisk(const std::string &path) {
    // EXPECT is used because gtest's ASSERT macros need a function returning void. A failed open
    // therefore shows as a null handle, which callers must check before using it.
    EXPECT_EQ(DivuVov_ErrorCode(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 2048)),
              DIVUVOV_SUCCESS);
    DiskHandle *handle = nullptr;
    EXPECT_EQ(DivuVov_ErrorCode(DivuVovWrap_Open(path.c_str(), 0, nullptr, &handle)),
              DIVUVOV_SUCCESS);
    return handle;
  }

  TempDir dir_;
};

/* Each create and clone export, by the parameters its create log shows. */
TEST_F(DivuVovWrap, CreateAndCloneExportsFillTheirParameters) {
  std::string base = dir_ / "source.plax";
  DiskHandle *source = OpenFlatDisk(base);
  ASSERT_NE(source, nullptr);
  // The grain of 16 given here is what the seSparse rows look for as cowGran=16.
  DivuVovWrapChildOptions seSparse = {nullptr, 16};
  std::string path = dir_ / "new.plax";
  const char *p = path.c_str();
  // A row pairs an export with part of the log line that its create must write, which shows how
  // the wrapper turned plain arguments into library parameters. Adapters 1, 2 and 3 appear as ide,
  // buslogic and lsilogic. Capacities are in sectors of 512 bytes, so 4096 is logged as 2 MB. For
  // the zelt creates, thin gives allocType=1 and thick 3, but the thick clone variant gives 2.
  struct Case {
    const char *name;
    std::function<DivuVovError()> call;
    const char *line;
  } cases[] = {
      {"MonoSparse",
       [&] { return DivuVovWrap_CreateMonoSparse(3, nullptr, p, 4096, 64, nullptr, nullptr); },
       "-- monolithicSparse capacity=4096 (2 MB) adapter=lsilogic grainSize=64"},
      {"MonoFlat thin",
       [&] { return DivuVovWrap_CreateMonoFlat(1, nullptr, p, 4096, false, nullptr, nullptr); },
       "-- monolithicFlat capacity=4096 (2 MB) adapter=ide allocateType=ON_DEMAND_ALLOCATE"},
      {"MonoFlat preallocated",
       [&] { return DivuVovWrap_CreateMonoFlat(2, nullptr, p, 4096, true, nullptr, nullptr); },
       "-- monolithicFlat capacity=4096 (2 MB) adapter=buslogic allocateType=ZERO_PRE_ALLOCATE"},
      {"TwoGBSparse",
       [&] { return DivuVovWrap_CreateTwoGBSparse(3, nullptr, p, 4096, 128, nullptr, nullptr); },
       "-- twoGbMaxExtentSparse capacity=4096 (2 MB) adapter=lsilogic grainSize=128"},
      {"TwoGBFlat",
       [&] { return DivuVovWrap_CreateTwoGBFlat(3, nullptr, p, 4096, true, nullptr, nullptr); },
       "-- twoGbMaxExtentFlat capacity=4096 (2 MB) adapter=lsilogic allocate=TRUE"},
      {"StreamOptimized",
       [&] {
         // The export has no argument for compression; the wrapper must ask for it itself, which
         // the word COMPRESSED in the log shows.
         return DivuVovWrap_CreateStreamOptimized(3, nullptr, p, 4096, 128, nullptr, nullptr);
       },
       "-- streamOptimized capacity=4096 (2 MB) adapter=lsilogic COMPRESSED grainSize=128"},
      {"SESparse",
       [&] { return DivuVovWrap_CreateSESparse(3, nullptr, p, 4096, 32, nullptr, nullptr); },
       "-- seSparse capacity=4096 (2 MB) adapter=lsilogic cowGran=32 allocType=1"},
      {"Zelt thin",
       [&] { return DivuVovWrap_CreateZelt(3, nullptr, p, 4096, true, nullptr, nullptr); },
       "-- zelt capacity=4096 (2 MB) adapter=lsilogic cowGran=128 allocType=1"},
      {"Zelt thick",
       [&] { return DivuVovWrap_CreateZelt(3, nullptr, p, 4096, false, nullptr, nullptr); },
       "cowGran=128 allocType=3"},
      {"ZeltClone thick",
       [&] { return DivuVovWrap_CreateZeltClone(3, nullptr, p, 4096, false, nullptr, nullptr); },
       "cowGran=128 allocType=2"},
      {"RDM passthrough",
       [&] { return DivuVovWrap_CreateRDM(3, nullptr, p, 0, nullptr, nullptr, true, "/dev/null"); },
       "-- zeltPassthroughRawDeviceMap capacity=0 (0 bytes) adapter=lsilogic "
       "devicePath='/dev/null'"},
      {"RDM",
       [&] {
         // The flag before the device path picks the kind of mapping: true gave the passthrough
         // type in the row above, and false gives the plain one. The capacity of 0 is passed on as
         // it is.
         return DivuVovWrap_CreateRDM(3, nullptr, p, 0, nullptr, nullptr, false, "/dev/null");
       },
       "-- zeltRawDeviceMap capacity=0"},
      {"CloneTwoGBSparse",
       [&] {
         // The clone exports take the open source first. The capacity is an argument of its own,
         // here equal to the source's 2048 sectors, which is 1 MB.
         return DivuVovWrap_CloneTwoGBSparse(source, 3, nullptr, p, 2048, 128, nullptr, nullptr);
       },
       "-- twoGbMaxExtentSparse capacity=2048 (1 MB) adapter=lsilogic grainSize=128"},
      {"CloneTwoGBFlat",
       [&] {
         return DivuVovWrap_CloneTwoGBFlat(source, 3, nullptr, p, 2048, true, nullptr, nullptr);
       },
       "-- twoGbMaxExtentFlat capacity=2048 (1 MB) adapter=lsilogic allocate=TRUE"},
      {"CloneMono flat preallocated",
       [&] {
         // The two flags mean flat and preallocated, in that order, and the number after them is
         // the grain size. Flat clones pass 0 there, and their log line has no grain size.
         return DivuVovWrap_CloneMono(source, 3, nullptr, p, 2048, true, true, 0, nullptr, nullptr);
       },
       "-- monolithicFlat capacity=2048 (1 MB) adapter=lsilogic allocateType=ZERO_PRE_ALLOCATE"},
      {"CloneMono flat thin",
       [&] {
         // Only the second flag differs from the row above, which turns ZERO_PRE_ALLOCATE into
         // ON_DEMAND_ALLOCATE.
         return DivuVovWrap_CloneMono(source, 3, nullptr, p, 2048, true, false, 0, nullptr,
                                      nullptr);
       },
       "-- monolithicFlat capacity=2048 (1 MB) adapter=lsilogic allocateType=ON_DEMAND_ALLOCATE"},
      {"CloneMono sparse",
       [&] {
         // With the first flag false the clone is sparse: the grain size of 64 now counts, and the
         // preallocation flag, though true, leaves no trace in the line.
         return DivuVovWrap_CloneMono(source, 3, nullptr, p, 2048, false, true, 64, nullptr,
                                      nullptr);
       },
       "-- monolithicSparse capacity=2048 (1 MB) adapter=lsilogic grainSize=64"},
      {"CloneStreamOptimized",
       [&] {
         return DivuVovWrap_CloneStreamOptimized(source, 3, nullptr, p, 2048, 64, nullptr, nullptr);
       },
       "-- streamOptimized capacity=2048 (1 MB) adapter=lsilogic COMPRESSED grainSize=64"},
      {"CloneZeltEx2 seSparse",
       [&] {
         // When the options are given with 0x4000, the disk becomes seSparse with the grain from
         // the options, and the allocation type is 1 even though 2 was passed.
         return DivuVovWrap_CloneZeltEx2(source, 3, nullptr, p, 2048, 2, 0x4000, &seSparse, nullptr,
                                         nullptr);
       },
       "-- seSparse capacity=2048 (1 MB) adapter=lsilogic cowGran=16 allocType=1"},
      {"CloneZeltEx2 without options",
       [&] {
         // The same arguments with null options fall back to a plain zelt disk, which keeps the
         // allocation type 2 that was passed and has a cowGran of 0.
         return DivuVovWrap_CloneZeltEx2(source, 3, nullptr, p, 2048, 2, 0x4000, nullptr, nullptr,
                                         nullptr);
       },
       "-- zelt capacity=2048 (1 MB) adapter=lsilogic cowGran=0 allocType=2"},
      {"CloneZeltExt thin",
       [&] {
         // Thin and thick map to allocation types 1 and 3 as in the zelt create, but the clone
         // leaves cowGran at 0 where the create set 128.
         return DivuVovWrap_CloneZeltExt(source, 3, nullptr, p, 2048, true, nullptr, nullptr);
       },
       "-- zelt capacity=2048 (1 MB) adapter=lsilogic cowGran=0 allocType=1"},
      {"CloneZeltExt thick",
       [&] {
         return DivuVovWrap_CloneZeltExt(source, 3, nullptr, p, 2048, false, nullptr, nullptr);
       },
       "cowGran=0 allocType=3"},
      {"CloneChildZelt",
       [&] { return DivuVovWrap_CloneChildZelt(source, 3, nullptr, p, 2048, nullptr, nullptr); },
       "-- zeltSparse capacity=2048 (1 MB) adapter=lsilogic cowGran=0 allocType=0"},
      {"CloneChildZeltExt seSparse",
       [&] {
         // The child clone follows the same rule as CloneZeltEx2: 0x4000 together with the options
         // selects seSparse and a grain of 16.
         return DivuVovWrap_CloneChildZeltExt(source, 3, nullptr, p, 2048, 0x4000, &seSparse,
                                              nullptr, nullptr);
       },
       "-- seSparse capacity=2048 (1 MB) adapter=lsilogic cowGran=16 allocType=1"},
      {"CreateChild",
       [&] { return DivuVovWrap_CreateChild(source, 3, nullptr, p, nullptr, nullptr); },
       "CREATE CHILD: \""},
      {"CreateChildExt seSparse",
       [&] {
         // A child takes no capacity argument, and the expected text accordingly goes from the
         // type straight to cowGran.
         return DivuVovWrap_CreateChildExt(source, 3, nullptr, p, 0x4000, &seSparse, nullptr,
                                           nullptr);
       },
       "-- seSparse cowGran=16 allocType=1"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Constructed anew for each row, which empties the captured lines, so a match cannot come from
    // an earlier row. The result of the call is ignored: the log line alone decides, so a create
    // that logs its parameters and then fails still passes.
    LogCapture log;
    c.call();
    EXPECT_TRUE(log.Saw(c.line));
    /* Whatever a create made is gone again before the next one. */
    DivuVov_Unlink(p, nullptr);
    // Just the source's descriptor and extent may remain. All rows share one path, so a leftover
    // would be in the way of the next create.
    std::vector<std::string> left = TestDirectoryNames(dir_.path());
    EXPECT_EQ(left, (std::vector<std::string>{"source-flat.plax", "source.plax"}));
  }
  // Closed after the loop because the clone and child rows use the source as their origin.
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovWrap_Close(source)), DIVUVOV_SUCCESS);
}

TEST_F(DivuVovWrap, MonoFlatWithoutPreallocationIsThinProvisioned) {
  std::string path = dir_ / "thin.plax";
  ASSERT_EQ(DivuVov_ErrorCode(DivuVovWrap_CreateMonoFlat(3, nullptr, path.c_str(), 2048, false,
                                                         nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  DiskHandle *handle = nullptr;
  // Only the disk database is read here, so the disk is opened without I/O.
  ASSERT_EQ(DivuVov_ErrorCode(DivuVovWrap_Open(path.c_str(), OPEN_NOIO, nullptr, &handle)),
            DIVUVOV_SUCCESS);
  char *value = nullptr;
  ASSERT_EQ(DivuVov_ErrorCode(DivuVovWrap_DBGet(handle, "thinProvisioned", &value)),
            DIVUVOV_SUCCESS);
  EXPECT_STREQ(value, "1");
  // The value is handed over as a heap string that the caller releases with free.
  free(value);
  DivuVovWrap_Close(handle);
}

/* The plain exports answer what the library answers. */
TEST_F(DivuVovWrap, PlainExportsForwardToTheLibrary) {
  std::string path = dir_ / "disk.plax";
  DiskHandle *handle = OpenFlatDisk(path);
  ASSERT_NE(handle, nullptr);

  // Four sectors of a nonzero pattern are written at sector 8 and read back into a zeroed buffer,
  // so a read that does nothing cannot pass.
  std::vector<uint8_t> data(4 * 512, 0x5A);
  ASSERT_EQ(DivuVovWrap_Write(handle, 8, 4, data.data(), nullptr, nullptr), 0u);
  std::vector<uint8_t> back(4 * 512);
  ASSERT_EQ(DivuVovWrap_Read(handle, 8, 4, back.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(back, data);
  // Two sectors from 2047 run past the end of the 2048-sector disk. The wrapper's answer is
  // compared with the library's own, so the test does not depend on which error that is.
  EXPECT_EQ(DivuVovWrap_Read(handle, 2047, 2, back.data(), nullptr, nullptr),
            DivuVov_Read(handle, 2047, 2, back.data(), nullptr, nullptr));

  ASSERT_EQ(DivuVovWrap_DBSet(handle, "wrapKey", "v1"), 0u);
  char *value = nullptr;
  ASSERT_EQ(DivuVovWrap_DBGet(handle, "wrapKey", &value), 0u);
  EXPECT_STREQ(value, "v1");
  free(value);
  ASSERT_EQ(DivuVovWrap_DBRemove(handle, "wrapKey"), 0u);
  // The keys come as an array ended by a null pointer. Each string and then the array itself are
  // released by the caller.
  char **keys = DivuVovWrap_DBEnum(handle);
  ASSERT_NE(keys, nullptr);
  bool found = false;
  // The loop goes on after a match, since the remaining keys still have to be freed.
  for (char **key = keys; *key != nullptr; key++) {
    found = found || strcmp(*key, "wrapKey") == 0;
    free(*key);
  }
  free(keys);
  EXPECT_FALSE(found);

  // The two content IDs get different values so that an export reading or setting the wrong one of
  // them is noticed.
  ASSERT_EQ(DivuVovWrap_SetContentID(handle, 0x1234), 0u);
  ASSERT_EQ(DivuVovWrap_SetParentContentID(handle, 0x5678), 0u);
  uint32_t id = 0;
  ASSERT_EQ(DivuVovWrap_GetContentID(handle, &id), 0u);
  EXPECT_EQ(id, 0x1234u);
  ASSERT_EQ(DivuVovWrap_GetParentContentID(handle, &id), 0u);
  EXPECT_EQ(id, 0x5678u);
  // A null output is accepted and still answers 0.
  EXPECT_EQ(DivuVovWrap_GetParentContentID(handle, nullptr), 0u);
  // Puts back the value of a disk without a parent, which a descriptor holds as
  // parentCID=ffffffff, before the disk is closed and later looked up again by its path.
  ASSERT_EQ(DivuVovWrap_SetParentContentID(handle, 0xffffffff), 0u);

  uint64_t capacity = 0;
  EXPECT_EQ(DivuVovWrap_GetSize(handle, &capacity, nullptr), 0u);
  EXPECT_EQ(capacity, 2048u);
  DivuVovInfo *info = nullptr;
  // The info is allocated by the call and must go back through FreeInfo, not through free.
  ASSERT_EQ(DivuVovWrap_GetInfo(handle, &info), 0u);
  EXPECT_EQ(info->capacity, 2048u);
  DivuVovWrap_FreeInfo(info);
  EXPECT_EQ(DivuVovWrap_SetPerformanceHint(handle, 0), DivuVov_SetPerformanceHint(handle, 0));
  EXPECT_EQ(DivuVovWrap_GetSparseDiskInfo(handle, nullptr), 0u);
  EXPECT_EQ(
      DivuVov_ErrorCode(DivuVovWrap_DigestGetHashByOffset(handle, 1, &capacity, nullptr, nullptr)),
      DIVUVOV_DIGEST)
      << "no digest disk is attached";
  EXPECT_EQ(DivuVovWrap_Close(handle), 0u);
  // Closing the same handle a second time must be answered with DIVUVOV_INVAL.
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovWrap_Close(handle)), DIVUVOV_INVAL);

  uint32_t count = 0;
  char **names = nullptr;
  // Works from the path alone, after the handle was closed. The descriptor is not counted, so a
  // flat disk has one extent, and its name comes with the directory. The count is asserted before
  // names[0] is read.
  ASSERT_EQ(DivuVovWrap_EnumerateExtents(path.c_str(), &count, &names), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::string(names[0]), dir_ / "disk-flat.plax");
  free(names[0]);
  free(names);
  // Unlinking the descriptor must take the extent with it, which the empty directory confirms.
  ASSERT_EQ(DivuVovWrap_Unlink(path.c_str(), nullptr), 0u);
  EXPECT_TRUE(TestDirectoryNames(dir_.path()).empty());
}

// The exported numbers differ from the library's create types. In these rows 1, 2, 3 and 6 stay
// the same, those from 7 to 22 and 26 are one higher, and 23 to 25 have no exported number and
// give 0.
TEST_F(DivuVovWrap, DiskTypesTakeTheExportedNumbering) {
  std::string path = dir_ / "disk.plax";
  DiskHandle *handle = OpenFlatDisk(path);
  ASSERT_NE(handle, nullptr);
  struct Case {
    uint32_t createType;
    uint32_t exported;
  } cases[] = {{1, 1},   {2, 2},   {3, 3},   {6, 6},   {7, 8},   {8, 9},   {11, 12},
               {12, 13}, {13, 14}, {14, 15}, {16, 17}, {17, 18}, {19, 20}, {20, 21},
               {21, 22}, {22, 23}, {23, 0},  {24, 0},  {25, 0},  {26, 27}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.createType);
    DivuVovInfo *info = nullptr;
    // The type is changed in the open handle's info, so a single flat disk stands in for all of
    // them and none has to be created. The files on disk do not match the type set here.
    ASSERT_EQ(DivuVov_GetInfo(handle, &info), 0u);
    info->createType = c.createType;
    ASSERT_EQ(DivuVov_SetInfo(handle, info), 0u);
    DivuVov_FreeInfo(info);
    // No row expects 99, so an output that was never written fails the comparison.
    uint32_t exported = 99;
    ASSERT_EQ(DivuVovWrap_GetDiskType(handle, &exported), 0u);
    EXPECT_EQ(exported, c.exported);
  }
  DivuVovWrap_Close(handle);
}

}  // namespace

namespace {

/* The files of a chain, as names; the array freed. */
std::vector<std::string> TakeNames(uint32_t count, char **names) {
  // Takes ownership: each name is copied before it is freed, and the caller must not use the array
  // afterwards. With a count of 0 the result is empty.
  std::vector<std::string> taken;
  for (uint32_t i = 0; i < count; i++) {
    taken.push_back(names[i]);
    free(names[i]);
  }
  free(names);
  return taken;
}

// Lists a child and its parent twice, first freely and then with a judge that refuses the parent.
TEST_F(DivuVovWrap, EveryFileOfAChainIsListedAndNothingUnjudgedIsOpened) {
  std::string directory = dir_.path();
  std::string parent = dir_ / "parent.plax";
  ASSERT_EQ(DivuVov_ErrorCode(TestCreateDisk(parent, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 2048)),
            DIVUVOV_SUCCESS);
  std::string child = dir_ / "child.plax";
  ASSERT_TRUE(DivuVov_IsSuccess(TestCreateChild(parent, child)));
  // The child's own files, then the parent's: descriptors and extents, every name absolute.
  uint32_t count = 0;
  uint32_t topCount = 0;
  char **names = nullptr;
  ASSERT_TRUE(
      DivuVov_IsSuccess(DivuVovWrap_ListDiskFiles(child.c_str(), &count, &topCount, &names)));
  std::vector<std::string> files = TakeNames(count, names);
  ASSERT_GE(topCount, 1u);
  // topCount is the number of files belonging to the child itself, so files[topCount] is the first
  // one of the parent. The parent adds at least a descriptor and an extent, hence more than
  // topCount + 1 in total. If the child had two files, the parent's would be at indexes 2 and 3.
  ASSERT_GT(files.size(), topCount + 1);
  EXPECT_EQ(files[0], child);
  EXPECT_EQ(files[topCount], parent);
  EXPECT_EQ(files.back(), directory + "/parent-flat.plax");
  for (const std::string &file : files) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(file.rfind(directory + "/", 0), 0u) << file;
  }

  // A judge sees each descriptor before it is read; refusing the parent's fails the listing.
  struct Seen {
    std::vector<std::string> paths;
    std::string refuse;
  } seen;
  seen.refuse = parent;
  // The lambda captures nothing, so it converts to a plain function pointer; its state travels
  // through the data pointer. It also refuses write access, so a listing that asked to write would
  // fail.
  auto judge = [](void *data, const char *path, bool write, bool, char **) {
    Seen *record = static_cast<Seen *>(data);
    record->paths.push_back(path);
    return !write && record->refuse != path;
  };
  DivuVovWrap_SetPathJudge(judge, &seen);
  DivuVovError error = DivuVovWrap_ListDiskFiles(child.c_str(), &count, &topCount, &names);
  // The judge is removed before anything is checked, so that it cannot be called later with a
  // pointer to the local record.
  DivuVovWrap_SetPathJudge(nullptr, nullptr);
  EXPECT_FALSE(DivuVov_IsSuccess(error));
  // Both outputs still hold values from the first listing, and names points to freed memory by
  // now, so a failed call has to reset them itself.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(names, nullptr);
  ASSERT_FALSE(seen.paths.empty());
  EXPECT_EQ(seen.paths.front(), child);
  // The refused parent is the last path asked about: nothing behind it, such as its extent, may be
  // looked at.
  EXPECT_EQ(seen.paths.back(), parent);
}

}  // namespace

namespace {

/* A judge that allows what lies under its directory and gives back the path it judged, links
 * resolved (the last name only when it is to be followed); every path it was asked about is
 * kept. */
struct TreeJudge {
  // Must be a canonical path, because it is compared as text with paths whose links are resolved.
  std::string tree;
  std::vector<std::string> asked;
  // Static so that it can be passed as a plain function, with the object coming in through data.
  // On success *resolved gets a strdup copy for the caller to release; on refusal it is left
  // alone.
  static bool Judge(void *data, const char *path, bool, bool followLast, char **resolved) {
    TreeJudge *judge = static_cast<TreeJudge *>(data);
    judge->asked.push_back(path);
    std::error_code error;
    std::filesystem::path name = path;
    // weakly_canonical also accepts names that do not exist yet, which a file about to be created
    // needs. When the last name is not to be followed, only its directory is resolved, so a link
    // there is judged as the link and not as its target.
    std::string canonical =
        followLast
            ? std::filesystem::weakly_canonical(name, error).string()
            : (std::filesystem::weakly_canonical(name.parent_path(), error) / name.filename())
                  .string();
    // The added slash keeps a sibling such as tree2 from passing as part of tree. A path that
    // cannot be resolved is refused.
    if (error || canonical.rfind(judge->tree + "/", 0) != 0) {
      return false;
    }
    *resolved = strdup(canonical.c_str());
    return true;
  }
};

TEST_F(DivuVovWrap, AChangeTrackingFileMeetsTheJudgeOfTheDisksFiles) {
  std::filesystem::create_directory(dir_ / "tree");
  std::filesystem::create_directory(dir_ / "elsewhere");
  // canonical needs the path to exist, so the directories are made first. Resolving them here
  // matters when the temporary directory is itself reached through a link, as the judge compares
  // resolved paths.
  std::string tree = std::filesystem::canonical(dir_ / "tree");
  std::string outside = std::filesystem::canonical(dir_ / "elsewhere") / "disk-ctk.plax";
  std::string disk = tree + "/disk.plax";
  // The name in the descriptor is taken from the disk's directory.
  for (std::string name : {"disk-ctk.plax", "../elsewhere/disk-ctk.plax"}) {
    SCOPED_TRACE(name);
    // The name starting with a dot leads out of the tree to the outside file; the other one stays
    // beside the disk.
    std::string tracking = name[0] == '.' ? outside : tree + "/disk-ctk.plax";
    // Clears what the previous round left in the tree, so that both rounds start from the same
    // files.
    std::filesystem::remove(tree + "/disk-ctk.plax");
    std::filesystem::remove(tree + "/disk-flat.plax");
    // The 8 sectors agree with the extent line RW 8 in the descriptor below.
    MakeFlatImage(tree + "/disk-flat.plax", 8);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // descriptor before the disk is opened.
    std::ofstream(disk, std::ios::binary | std::ios::trunc)
        << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
           "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\nchangeTrackPath=\""
        << name << "\"\n\n# Extent description\nRW 8 FLAT \"disk-flat.plax\" 0\n\n#DDB\n\n";
    // The outside file exists in both rounds with known bytes, so a read or replacement that went
    // there has something to hit and a change would show.
    WritePatternFile(outside, 512);
    std::string before = FileBytes(outside);
    TreeJudge judge{tree, {}};
    DivuVovWrap_SetPathJudge(&TreeJudge::Judge, &judge);
    DiskHandle *handle = nullptr;
    // Whether the open succeeds is not checked, as the test is about which paths were asked for
    // and what was touched. A handle is closed if there is one, after the judge has been removed.
    DivuVovError error = DivuVov_Open(disk.c_str(), 0, nullptr, &handle);
    DivuVovWrap_SetPathJudge(nullptr, nullptr);
    if (DivuVov_IsSuccess(error)) {
      DivuVov_Close(handle);
    }
    // The tracking file was put to the judge like every other file of the disk; the one
    // elsewhere is neither read nor replaced.
    EXPECT_NE(std::find_if(judge.asked.begin(), judge.asked.end(),
                           [&](const std::string &asked) {
                             // The path may reach the judge with .. still in it, as in
                             // tree/../elsewhere/disk-ctk.plax, so it is resolved before the
                             // comparison.
                             return std::filesystem::weakly_canonical(asked) == tracking;
                           }),
              judge.asked.end())
        << testing::PrintToString(judge.asked);
    EXPECT_EQ(FileBytes(outside), before);
    // A file of this name would mean that a replacement had been started beside the outside file.
    EXPECT_FALSE(std::filesystem::exists(outside + "-tmp"));
  }
}

}  // namespace
