/*
 * The zero extent: no file; reads give zeros and writes are dropped.
 */
#include <cstdlib>

#include "diskLink.h"
#include "extentInterface.h"
#include "iovector.h"
#include "log.h"
#include "util.h"

namespace {

// Serves an extent that has no storage behind it. ZeroExtentOpen ties a bare Extent to the table
// at the end, ZeroExtentQueueIO hands requests to the chain code, and ZeroExtentRWv completes a
// request on the spot without any device work. Since no state is kept between calls, close only
// has memory to release, and the wait and file information calls have nothing to report.
constexpr uint32_t kZeroTypeId = 2;

// The line and directory are ignored because there is no file name to resolve. The extent needs no
// fields beyond the common ones, so the plain Extent size is enough, plus whatever extra bytes the
// caller asks for.
DivuVovError ZeroExtentOpen(const ExtentLineInfo *info, const char * /* line */,
                            const char * /* directory */, size_t extraBytes,
                            CryptoSectorKey * /* key */, Extent **extent) {
  *extent = ExtentAllocate(sizeof(Extent), &zeroExtentInterface, info, extraBytes);
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

// No file is open and no data is cached, so freeing the extent is the whole of closing it.
DivuVovError ZeroExtentClose(Extent *extent) {
  free(extent);
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

// The request is marked EXTENT_SOURCE_THIS, naming this extent itself as the source of the data.
DivuVovError ZeroExtentQueueIO(Extent *extent, DiskLink *link, void *requester, IOV *iov,
                               DiskLinkRequest *request, void *hook, uint32_t flags) {
  return DiskLinkExtentIOToChain(link, requester, extent, iov, request, EXTENT_SOURCE_THIS, hook,
                                 flags);
}

DivuVovError ZeroExtentRWv(Extent * /* extent */, void * /* parent */, IOV *iov,
                           DiskLinkRequest *request) {
  // A write is dropped with a warning but still counts as done below, so the writer sees success
  // for its full length.
  if (iov->read) {
    IOV_Zero(iov);
  } else {
    Warning("DIVUVOV-ZERO  : Writing to Zero extent!\n");
  }
  // The outcome travels through the request, with the full byte count for reads and writes alike.
  // The return value is DIVUVOV_ASYNC although the completion has already run, so a caller must
  // not complete the request a second time.
  DiskLink_RequestDone(request, iov->numBytes, DIVUVOV_SUCCESS);
  return DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0);
}

// Nothing is written to the vector here; the answer itself tells the caller that the content is
// zeros.
uint32_t ZeroExtentReadDirect(Extent * /* extent */, const IOV * /* iov */) {
  return EXTENT_SOURCE_ZEROED;
}

// The line is the type word alone, since there is no name or offset to record. It is duplicated so
// that the caller can free it like the line of another kind.
char *ZeroExtentGetExtentLine(const DivuVovExtentCreateParam * /* param */,
                              const char * /* directory */) {
  return Util_SafeStrdup("ZERO\n");
}

// The caller receives two allocations, the record and the objParams it points to, and both need
// releasing. Fields not set here stay zero from the calloc.
DivuVovError ZeroExtentGetInfo(Extent *extent, ExtentInfo **info) {
  auto *record = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof(ExtentInfo)));
  record->numSectors = extent->info.numSectors;
  record->typeId = kZeroTypeId;
  record->objParams = static_cast<ObjLibExtParams *>(Util_SafeCalloc(1, sizeof(ObjLibExtParams)));
  record->objParams->objectType = 1;
  record->objParams->objectClass = 1;
  record->access = extent->info.access;
  record->startSector = extent->info.startSector;
  *info = record;
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

// Requests are finished before ZeroExtentRWv returns, so there is nothing left to wait for.
uint8_t ZeroExtentWaitForIO(Extent * /* extent */) {
  return 0;
}

// The record is all zeros, as no file exists to describe, and the caller owns it.
DivuVovError ZeroExtentGetFileInfo(Extent * /* extent */, ExtentFileInfo **info) {
  *info = static_cast<ExtentFileInfo *>(Util_SafeCalloc(1, sizeof(ExtentFileInfo)));
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

}  // namespace

// getSpaceInfo and nativeClone are null and must be tested before a call. setFileName succeeds
// without effect because the extent has no name.
const ExtentInterface zeroExtentInterface = {
    .name = "Zero",
    .open = ZeroExtentOpen,
    .close = ZeroExtentClose,
    .queueIO = ZeroExtentQueueIO,
    .rwv = ZeroExtentRWv,
    .validateCreateParams = DoNothingOk,
    .isFileSizeSupported = DoNothingFileSystemOk,
    .create = DoNothingOk,
    .getExtentLine = ZeroExtentGetExtentLine,
    .getQuotedFileName = DoNothingEmptyName,
    .getHeaderSectors = DoNothingNotReached,
    .getInfo = ZeroExtentGetInfo,
    .setFileName = DoNothingOk,
    .getFragmentation = DoNothingFragmentation,
    .defragment = DoNothingDefragment,
    .inPlaceShrink = DoNothingDefragment,
    .getDataSectorsInUse = DoNothingDataSectors,
    .check = DoNothingOk,
    .repair = DoNothingOk,
    .freeCheckResult = DoNothingVoid,
    .getLegacyInfo = DoNothingNotReached,
    .setLegacyInfo = DoNothingNotReached,
    .waitForIO = ZeroExtentWaitForIO,
    .setCachingMode = DoNothingOk,
    .dropCaches = DoNothingVoid,
    .invalidateGrains = DoNothingFail,
    .getAllocatedChunks = DoNothingAllocatedChunks,
    .getAllocatedChunksAt = DoNothingAllocatedChunksAt,
    .sync = DoNothingOk,
    .getSpaceInfo = nullptr,
    .getFileInfo = ZeroExtentGetFileInfo,
    .unimplemented = DoNothingNotImplemented,
    .completeEmpty = DoNothingCompleteEmpty,
    .completeRange = DoNothingCompleteRange,
    .nativeClone = nullptr,
    .readDirect = ZeroExtentReadDirect,
};
