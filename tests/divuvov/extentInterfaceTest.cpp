/*
 * The extent-kind table: shared defaults, the choice of a kind by type id, request accounting,
 * and the zero extent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bitvector.h"
#include "diskLibTestSupport.h"
#include "diskLink.h"
#include "divuVov.h"
#include "extentInterface.h"
#include "extentRequester.h"
#include "iovector.h"

namespace {

/* Records what a request reported. */
struct Outcome {
  // Starts at 0 so that a test can tell a request that has not reported yet from one that reported
  // once or more.
  int calls = 0;
  DivuVovError error = 0;
};

// Overwrites the error but keeps adding to the count, so a request completed twice shows up as
// calls == 2 instead of passing unnoticed.
void Done(void *data, DivuVovError error) {
  auto *outcome = static_cast<Outcome *>(data);
  outcome->calls++;
  outcome->error = error;
}

// The request keeps only a pointer to the outcome, so the outcome must outlive it. The empty
// initializer zeroes the fields not set here, which leaves freeWhenDone off, as a token held on
// the stack needs.
DiskLinkRequest Request(uint64_t bytes, Outcome *outcome) {
  DiskLinkRequest request = {};
  request.outstanding = bytes;
  request.callback = Done;
  request.callbackData = outcome;
  return request;
}

class DivuVovTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test runs without the
  // library set up; TearDown still runs.
  void SetUp() override { ASSERT_TRUE(DivuVov_Init()); }
  void TearDown() override { DivuVov_Exit(); }
};

/*
 * Request accounting.
 */

TEST(DiskLinkRequest, CallbackRunsOnceWhenTheLastByteIsAccountedWithTheLastFailure) {
  Outcome outcome;
  DiskLinkRequest request = Request(3000, &outcome);
  DiskLink_RequestDone(&request, 1000, DIVUVOV_SUCCESS);
  DiskLink_RequestDone(&request, 1000, DIVUVOV_PERMISSIONS);
  // 3000 - 1000 - 1000 leaves 1000 bytes outstanding, so the failure just reported is remembered
  // but not delivered.
  EXPECT_EQ(outcome.calls, 0);
  DiskLink_RequestDone(&request, 500, DIVUVOV_OUTOFRANGE);
  DiskLink_RequestDone(&request, 500, DIVUVOV_SUCCESS);
  EXPECT_EQ(outcome.calls, 1);
  // The second failure replaced DIVUVOV_PERMISSIONS, and the success that brought the count to 0
  // did not clear it.
  EXPECT_EQ(DivuVov_ErrorCode(outcome.error), DIVUVOV_OUTOFRANGE);
}

TEST(DiskLinkRequest, FreeWhenDoneReleasesTheTokenAfterItsCallback) {
  Outcome outcome;
  auto *request = static_cast<DiskLinkRequest *>(calloc(1, sizeof(DiskLinkRequest)));
  *request = Request(512, &outcome);
  // The library frees this token once the callback has run, which is why it comes from calloc and
  // why the test neither reads nor frees it after the last piece is done.
  request->freeWhenDone = 1;
  DiskLinkRequestPiece *piece = DiskLink_NewRequestPiece(request, 512);
  // The one piece covers all 512 bytes, so finishing it finishes the request. The object library
  // error has to arrive as a DivuVov failure.
  DiskLink_RequestPieceDone(piece, 0, 512, ObjLib_MakeError(OBJLIB_READEOF, 0));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_TRUE(DivuVov_IsFailure(outcome.error));
}

/*
 * Defaults.
 */

DivuVovError InfoOfTenSectors(Extent *, ExtentInfo **info) {
  *info = static_cast<ExtentInfo *>(calloc(1, sizeof(ExtentInfo)));
  (*info)->numSectors = 10;
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

DivuVovError InfoFails(Extent *, ExtentInfo **info) {
  *info = nullptr;
  return DivuVov_MakeError(DIVUVOV_INVALIDDISK, 0, 0);
}

TEST(DivuVovDefaults, DefragmentReportsTheExtentSizeOrTheInfoFailure) {
  // A private copy lets the test swap getInfo without changing the shared table. The extent refers
  // to this copy, so the second assignment below also takes effect on the same extent.
  ExtentInterface kind = zeroExtentInterface;
  ExtentLineInfo line = {0, 2, 0, 10};
  Extent *extent = ExtentAllocate(sizeof(Extent), &kind, &line, 0);

  kind.getInfo = InfoOfTenSectors;
  Outcome outcome;
  // 10 sectors of 512 bytes make 5120, exactly what the default reports from the info, so the
  // request drops to 0 and its callback runs before the call returns DIVUVOV_ASYNC.
  DiskLinkRequest request = Request(5120, &outcome);
  EXPECT_EQ(DivuVov_ErrorCode(DoNothingDefragment(extent, &request, nullptr, "label")),
            DIVUVOV_ASYNC);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_TRUE(DivuVov_IsSuccess(outcome.error));

  kind.getInfo = InfoFails;
  Outcome failed;
  // Without the info there is no size to report, so the request starts at 0 bytes and the failure
  // travels through the callback, not the return value.
  DiskLinkRequest failing = Request(0, &failed);
  EXPECT_EQ(DivuVov_ErrorCode(kind.inPlaceShrink(extent, &failing, nullptr, false, 0, 0)),
            DIVUVOV_ASYNC);
  EXPECT_EQ(failed.calls, 1) << "0 bytes completed with the error";
  EXPECT_EQ(DivuVov_ErrorCode(failed.error), DIVUVOV_INVALIDDISK);
  free(extent);
}

TEST(DivuVovDefaults, AllocatedChunksMarksEveryChunkOfTheRange) {
  // With chunks of 128 sectors a partly covered chunk counts as a whole one: 129 sectors touch
  // chunks 0 and 1 and give 2 bits, while 0 sectors give none.
  struct Case {
    uint64_t sectors;
    uint32_t bits;
  } cases[] = {{0, 0}, {1, 1}, {128, 1}, {129, 2}, {128 * 7, 7}};
  for (const Case &c : cases) {
    BitVector *chunks = BitVector_AllocOrPanic(16);
    // A nonzero start value proves that the call itself stores the 0 checked below.
    uint64_t out = 99;
    EXPECT_TRUE(DivuVov_IsSuccess(
        DoNothingAllocatedChunksAt(1234, nullptr, 128, 0, c.sectors, 0, chunks, &out)));
    EXPECT_EQ(BitVector_Count(chunks), c.bits) << c.sectors;
    uint32_t first = 0;
    // The count alone would accept the right number of bits in the wrong place. An empty range has
    // no set bit to look for.
    if (c.bits > 0) {
      EXPECT_TRUE(BitVector_NextBit(chunks, 0, true, &first));
      EXPECT_EQ(first, 0u);
    }
    EXPECT_EQ(out, 0u);
    BitVector_Free(chunks);
  }
  // A range beyond the caller's vector is refused, never written past it.
  BitVector *small = BitVector_AllocOrPanic(2);
  uint64_t out = 0;
  // 384 sectors need 3 bits and the vector holds 2. The size is checked before any bit is set, so
  // the vector stays empty on refusal.
  EXPECT_EQ(DivuVov_ErrorCode(DoNothingAllocatedChunks(nullptr, 128, 0, 3 * 128, 0, small, &out)),
            DIVUVOV_INVAL);
  EXPECT_EQ(BitVector_Count(small), 0u);
  // A chunk size of 0 cannot divide the range, so it is refused as well.
  EXPECT_EQ(DivuVov_ErrorCode(DoNothingAllocatedChunks(nullptr, 0, 0, 1, 0, small, &out)),
            DIVUVOV_INVAL);
  BitVector_Free(small);
}

TEST(DivuVovDefaults, CompleteRangeAndEmpty) {
  Outcome range;
  DiskLinkRequest request = Request(4096, &range);
  EXPECT_EQ(DivuVov_ErrorCode(DoNothingCompleteRange(nullptr, 8, 4096, &request)), DIVUVOV_ASYNC);
  EXPECT_EQ(range.calls, 1);
  EXPECT_EQ(request.outstanding, 0u);

  Outcome empty;
  // A request of 0 bytes must still get its one callback, or its owner would never learn that it
  // ended.
  DiskLinkRequest nothing = Request(0, &empty);
  EXPECT_EQ(DivuVov_ErrorCode(DoNothingCompleteEmpty(nullptr, &nothing)), DIVUVOV_ASYNC);
  EXPECT_EQ(empty.calls, 1);
  EXPECT_TRUE(DivuVov_IsSuccess(empty.error));
}

TEST(DivuVovDefaults, SmallDefaults) {
  // The outputs in this test start at values other than the expected ones, so a default that
  // forgot to store its result would fail.
  bool supported = false;
  EXPECT_TRUE(DivuVov_IsSuccess(DoNothingFileSystemOk(nullptr, nullptr, &supported)));
  EXPECT_TRUE(supported);
  uint64_t sectors = 7;
  EXPECT_TRUE(DoNothingDataSectors(0, nullptr, 0, 0, 0, 0, &sectors));
  EXPECT_EQ(sectors, 0u);
  uint32_t first = 5;
  uint32_t second = 6;
  EXPECT_TRUE(DivuVov_IsSuccess(DoNothingFragmentation(nullptr, &first, &second)));
  EXPECT_EQ(first + second, 0u);
  // Even the empty name is a heap string that the caller frees.
  char *name = DoNothingEmptyName(nullptr);
  EXPECT_STREQ(name, "");
  free(name);
  ExtentSpaceInfo space = {};
  EXPECT_EQ(DivuVov_ErrorCode(DoNothingFail(nullptr, &space)), DIVUVOV_INVAL);
  EXPECT_TRUE(DivuVov_IsSuccess(DoNothingOk(static_cast<Extent *>(nullptr))));
}

TEST(DivuVovDefaultsDeathTest, TrapsNameTheirModule) {
  // This style runs the test binary afresh for each death check instead of only forking, which
  // holds up when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(zeroExtentInterface.unimplemented(), "NOT_IMPLEMENTED lib/divuvov/doNothing:");
  EXPECT_DEATH(zeroExtentInterface.getLegacyInfo(nullptr, nullptr),
               "NOT_REACHED lib/divuvov/doNothing:");
  EXPECT_DEATH(flatExtentInterface.getHeaderSectors(nullptr), "NOT_REACHED lib/divuvov/doNothing:");
}

TEST(DivuVovKinds, TypeIdsPickTheirTables) {
  // Comparing addresses shows that the choice hands out the shared table itself, not a copy.
  EXPECT_EQ(ExtentInterfaceForType(1), &flatExtentInterface);
  EXPECT_EQ(ExtentInterfaceForType(2), &zeroExtentInterface);
  EXPECT_STREQ(ExtentInterfaceForType(1)->name, "flat");
  EXPECT_STREQ(ExtentInterfaceForType(2)->name, "Zero");
  EXPECT_EQ(ExtentInterfaceForType(0), &sparseExtentInterface);
  EXPECT_STREQ(ExtentInterfaceForType(0)->name, "sparse");
  EXPECT_STREQ(ExtentInterfaceForType(18)->name, "seSparse");
}

TEST(DivuVovKindsDeathTest, IdsWithoutAKindPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An id without a kind stops the process instead of returning null, so callers must pass a valid
  // id and cannot probe for support.
  for (uint32_t id : {9u, 12u, 17u, 19u}) {
    EXPECT_DEATH(ExtentInterfaceForType(id), "NOT_REACHED lib/divuvov/linkInt:") << id;
  }
}

TEST(DivuVovKinds, EveryTableFillsTheSlotsItsCallersReach) {
  for (const ExtentInterface *kind : {&flatExtentInterface, &zeroExtentInterface}) {
    EXPECT_NE(kind->open, nullptr);
    EXPECT_NE(kind->close, nullptr);
    EXPECT_NE(kind->queueIO, nullptr);
    EXPECT_NE(kind->rwv, nullptr);
    EXPECT_NE(kind->getInfo, nullptr);
    EXPECT_NE(kind->waitForIO, nullptr);
    EXPECT_NE(kind->getFileInfo, nullptr);
    EXPECT_NE(kind->completeEmpty, nullptr);
    EXPECT_NE(kind->completeRange, nullptr);
    EXPECT_EQ(kind->nativeClone, nullptr);
  }
  // This slot differs between the two kinds, so a caller has to test it for null before calling
  // through it.
  EXPECT_EQ(zeroExtentInterface.getSpaceInfo, nullptr);
  EXPECT_NE(flatExtentInterface.getSpaceInfo, nullptr);
}

/*
 * The zero extent.
 */

class ZeroExtentTest : public DivuVovTest {
 protected:
  Extent *Open(uint64_t start, uint64_t size) {
    ExtentLineInfo line = {OPEN_RDONLY, 2, start, size};
    Extent *extent = nullptr;
    // EXPECT is used because the fatal ASSERT form does not compile in a function that returns a
    // value; callers check the pointer where it matters.
    EXPECT_TRUE(DivuVov_IsSuccess(
        zeroExtentInterface.open(&line, "ignored", "/nowhere", 16, nullptr, &extent)));
    return extent;
  }
  /* Queues the vector through the kind's hand-back and waits for its outcome. */
  Outcome Transfer(Extent *extent, uint64_t start, std::vector<uint8_t> &buffer, bool read) {
    struct iovec entry;
    IOV iov;
    // The length is counted in whole sectors, so the buffer size must be a multiple of 512.
    IOV_Init(&iov, &entry, start, buffer.size() / 512, 512, buffer.data(), read);
    Outcome outcome;
    DiskLinkRequest request = Request(iov.numBytes, &outcome);
    // The kind receives a duplicate because the vector and its entry live in this stack frame. The
    // request does too, so this helper suits only kinds that complete it before queueIO returns.
    EXPECT_EQ(DivuVov_ErrorCode(extent->interface->queueIO(
                  extent, nullptr, &testRequester, IOV_Duplicate(&iov), &request, nullptr, 0)),
              DIVUVOV_ASYNC);
    return outcome;
  }
};

TEST_F(ZeroExtentTest, ReadsZerosAndDropsWritesWithOneWarningPerRequest) {
  Extent *extent = Open(100, 64);
  ASSERT_NE(extent, nullptr);
  EXPECT_EQ(extent->listNode->extent, extent);
  EXPECT_EQ(extent->info.startSector, 100u);
  EXPECT_EQ(extent->info.numSectors, 64u);

  // The nonzero fill shows that the read wrote all 4096 bytes.
  std::vector<uint8_t> buffer(8 * 512, 0xAB);
  Outcome read = Transfer(extent, 3, buffer, true);
  EXPECT_EQ(read.calls, 1);
  EXPECT_TRUE(DivuVov_IsSuccess(read.error));
  EXPECT_EQ(std::vector<uint8_t>(buffer.size(), 0), buffer);

  LogCapture log;
  std::vector<uint8_t> data(16 * 512, 0x5A);
  Outcome written = Transfer(extent, 0, data, false);
  EXPECT_EQ(written.calls, 1);
  EXPECT_TRUE(DivuVov_IsSuccess(written.error));
  // The write spans 16 sectors yet logs one line, so the warning is per request and not per
  // sector.
  EXPECT_EQ(log.Count("DIVUVOV-ZERO  : Writing to Zero extent!\n"), 1u);

  // The first read left the buffer zeroed, so it is filled again to make the second read prove
  // something.
  std::fill(buffer.begin(), buffer.end(), 0xCD);
  Transfer(extent, 0, buffer, true);
  EXPECT_EQ(std::vector<uint8_t>(buffer.size(), 0), buffer) << "a write leaves zeros";

  EXPECT_TRUE(DivuVov_IsSuccess(zeroExtentInterface.close(extent)));
}

TEST_F(ZeroExtentTest, InformationSlots) {
  Extent *extent = Open(0, 2048);
  ExtentInfo *info = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(zeroExtentInterface.getInfo(extent, &info)));
  // The name given to open is not kept, so users of this info must accept a null file name.
  EXPECT_EQ(info->fileName, nullptr);
  EXPECT_EQ(info->numSectors, 2048u);
  EXPECT_EQ(info->typeId, 2u);
  ASSERT_NE(info->objParams, nullptr);
  EXPECT_EQ(info->objParams->objectType, 1u);
  EXPECT_EQ(info->objParams->objectClass, 1u);
  ExtentFreeInfo(info);

  ExtentFileInfo *file = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(zeroExtentInterface.getFileInfo(extent, &file)));
  EXPECT_EQ(file->fileName, nullptr);
  // The extent spans 2048 sectors but takes up no file space, so its file size is 0.
  EXPECT_EQ(file->sizeBytes, 0u);
  ExtentFreeFileInfo(file);

  char *line = zeroExtentInterface.getExtentLine(nullptr, "/d");
  EXPECT_STREQ(line, "ZERO\n");
  free(line);
  EXPECT_EQ(zeroExtentInterface.waitForIO(extent), 0);
  EXPECT_TRUE(DivuVov_IsSuccess(zeroExtentInterface.sync(extent)));
  EXPECT_TRUE(DivuVov_IsSuccess(zeroExtentInterface.setCachingMode(extent, 3)));

  Outcome outcome;
  // The byte count must match the 2048 sectors that getInfo returns, or the request would not end
  // at exactly 0.
  DiskLinkRequest request = Request(2048 * 512, &outcome);
  EXPECT_EQ(DivuVov_ErrorCode(zeroExtentInterface.defragment(extent, &request, nullptr, "")),
            DIVUVOV_ASYNC);
  EXPECT_EQ(outcome.calls, 1) << "defragment reports the whole extent through its info";
  zeroExtentInterface.close(extent);
}

}  // namespace
