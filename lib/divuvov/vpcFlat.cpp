/*
 * Fixed virtual hard disks: the disk's sectors one to one from the start of the file, followed by
 * the footer.
 */
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "descriptor.h"
#include "descriptorKinds.h"
#include "divuVovInt.h"
#include "extentCommon.h"
#include "extentInterface.h"
#include "foreignExtentInt.h"
#include "iovector.h"
#include "log.h"
#include "memaligned.h"
#include "objLib.h"
#include "util.h"
#include "vpcInt.h"

namespace {

// Serves a fixed disk from one file, where a disk sector's byte position equals its position in
// the file. The open finds the footer at the file's end, checks its kind and size, and only then
// builds the extent that owns the object handle. Reads and writes are checked against the capacity
// from that footer and queued on the handle; their outcome travels through the link request, not
// the return value. Close gives up the handle and the memory. The rest of the library reaches all
// this through the function table at the end, apart from the probe, which shares the footer check
// with the open.
#define VPC_FLAT_PREFIX "DIVUVOV-VPCFLAT: "

constexpr uint32_t kVpcFlatTypeId = 6;
constexpr uint64_t kSectorSize = 512;

// The head must stay the first member: AsVpcFlat casts between the Extent pointer that callers
// hold and this struct. The path and directory are the extent's own copies, freed at close.
struct VpcFlatExtent {
  Extent head;
  uint32_t objHandle;
  char *path;
  char *directory;
  VpcFooter footer;
  uint64_t capacity; /* sectors */
};

VpcFlatExtent *AsVpcFlat(Extent *extent) {
  return reinterpret_cast<VpcFlatExtent *>(extent);
}

/* The trailing footer of a fixed disk; INVAL for a file smaller than a footer. The data ends where
 * the footer starts. */
DivuVovError LoadFooter(uint32_t handleId, VpcFooter *footer, uint64_t *dataBytes) {
  uint64_t fileSize = 0;
  DivuVovError error = ForeignExtentFileSize(handleId, &fileSize);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  if (fileSize < VPC_FOOTER_SIZE) {
    return Fail(DIVUVOV_INVAL);
  }
  auto *bytes = static_cast<uint8_t *>(Aligned_Malloc(VPC_FOOTER_SIZE));
  // The footer's offset is also the number of data bytes before it. A file of 1049088 bytes gives
  // 1048576, and so does one of 1049087, whose footer is read as 511 bytes.
  error = VpcReadTrailingFooter(handleId, fileSize, bytes, dataBytes);
  if (DivuVov_IsSuccess(error)) {
    VpcFooterDecode(bytes, footer);
    // The cookie alone does not tell the kinds apart, since dynamic disks carry the same one. Only
    // one type is accepted here, so it is passed twice.
    if (!VpcFooterIsOfType(footer, VPC_DISK_TYPE_FIXED, VPC_DISK_TYPE_FIXED)) {
      error = Fail(DIVUVOV_INVALIDDISK);
    }
  }
  Aligned_Free(bytes);
  return error;
}

// Parses the file name from the extent line, opens the object and checks its footer. The out
// pointer stays NULL unless everything succeeds.
DivuVovError VpcFlatExtentOpen(const ExtentLineInfo *info, const char *line, const char *directory,
                               size_t extraBytes, CryptoSectorKey * /* key */, Extent **extentOut) {
  *extentOut = nullptr;
  std::string name;
  const char *failureText = "";
  DivuVovError error = ForeignExtentLineFileName(line, &name, &failureText);
  if (DivuVov_IsFailure(error)) {
    ForeignExtentLogFailure(VPC_FLAT_PREFIX, line, "parse", error, failureText);
    return error;
  }
  std::string path = ForeignExtentJoinPath(name, directory);
  uint32_t handleId = 0;
  error = ForeignExtentOpenObject(VPC_FLAT_PREFIX, path.c_str(), info->openFlags, &handleId,
                                  &failureText);
  if (DivuVov_IsFailure(error)) {
    ForeignExtentLogFailure(VPC_FLAT_PREFIX, path.c_str(), "open", error, failureText);
    return error;
  }
  VpcFooter footer = {};
  uint64_t dataBytes = 0;
  // The size is compared in whole sectors: a footer naming 1048576 bytes needs 2048 sectors of
  // data, so 1048576 bytes before the footer pass and 1048064 bytes, 2047 sectors, are refused.
  // Whatever made the footer load fail, the caller hears INVALIDDISK.
  error = LoadFooter(handleId, &footer, &dataBytes);
  if (DivuVov_IsFailure(error)) {
    error = Fail(DIVUVOV_INVALIDDISK);
    failureText = "Failed to load header.";
  } else if (footer.currentSize / kSectorSize > dataBytes / kSectorSize) {
    /* Sectors beyond the data would be the footer itself: reads would return it, writes would
     * destroy it. */
    error = Fail(DIVUVOV_INVALIDDISK);
    failureText = "Disk size larger than the data before the footer.";
  }
  // No extent owns the handle yet, so both failures above must close it here.
  if (DivuVov_IsFailure(error)) {
    ForeignExtentLogFailure(VPC_FLAT_PREFIX, path.c_str(), "open", error, failureText);
    ObjLib_Close(&handleId);
    return error;
  }
  // Allocated after the last check, so no later step has to undo it.
  auto *flat =
      AsVpcFlat(ExtentAllocate(sizeof(VpcFlatExtent), &vpcFlatExtentInterface, info, extraBytes));
  flat->objHandle = handleId;
  flat->path = Util_SafeStrdup(path.c_str());
  flat->directory = Util_SafeStrdup(directory != nullptr ? directory : "");
  flat->footer = footer;
  flat->capacity = footer.currentSize / kSectorSize;
  // An extent line that gives no size takes the whole disk.
  if (flat->head.info.numSectors == 0) {
    flat->head.info.numSectors = flat->capacity;
  }
  *extentOut = &flat->head;
  return Success();
}

DivuVovError VpcFlatExtentClose(Extent *extent) {
  VpcFlatExtent *flat = AsVpcFlat(extent);
  DivuVovError result = Success();
  // The close gets the address of a copy, so the log below can still name the original handle.
  uint32_t handleId = flat->objHandle;
  ObjLibError error = ObjLib_Close(&handleId);
  if (!ObjLib_IsSuccess(error)) {
    Log("DIVUVOV-VPCFLAT:%s: Failed to close objhandle %d: %s (%" PRIx64 ")\n",
        "VpcFlatExtentClose", static_cast<int>(flat->objHandle), ObjLib_Err2String(error), error);
    // The 64-bit library error is split into its low and high halves: 0x0000000500000002 becomes 2
    // and 5.
    result = DivuVov_MakeError(DIVUVOV_OBJLIB, static_cast<uint32_t>(error),
                               static_cast<uint32_t>(error >> 32));
  }
  // Runs even when the close failed; the extent is gone either way and must not be closed again.
  free(flat->path);
  free(flat->directory);
  free(flat);
  return result;
}

DivuVovError VpcFlatExtentRWv(Extent *extent, void * /* parent */, IOV *iov,
                              DiskLinkRequest *request) {
  VpcFlatExtent *flat = AsVpcFlat(extent);
  // Subtracting instead of adding keeps a huge start or count from wrapping around. With a
  // capacity of 2048, 8 sectors from 2040 pass and 9 do not. Without this test a request could run
  // into the footer behind the data.
  if (iov->startSector > flat->capacity || iov->numSectors > flat->capacity - iov->startSector) {
    DiskLink_RequestDone(request, iov->numBytes, DIVUVOV_OUTOFRANGE);
    return Async();
  }
  DiskLinkRequestPiece *piece = DiskLink_NewRequestPiece(request, iov->numBytes);
  ObjLibIORequest io = {};
  io.entries = iov->entries;
  io.numEntries = iov->numEntries;
  io.isWrite = iov->read ? 0 : 1;
  // Sector 10 lies at byte 5120; no header or table shifts it.
  io.offset = iov->startSector * kSectorSize;
  io.numBytes = iov->numBytes;
  io.completion = DiskLink_RequestPieceDone;
  io.completionData = piece;
  ObjLibError answer = ObjLib_Queue(flat->objHandle, &io);
  // Only an OBJLIB_ASYNC answer leaves the completion to the object library. For any other the
  // piece is ended here, or the request would wait for it forever.
  if (answer != OBJLIB_ASYNC) {
    DiskLink_RequestPieceDone(piece, 0, 0, answer);
  }
  return Async();
}

DivuVovError VpcFlatExtentGetInfo(Extent *extent, ExtentInfo **info) {
  VpcFlatExtent *flat = AsVpcFlat(extent);
  return ExtentNewInfo(extent, flat->path, Util_SafeStrdup(flat->path), flat->capacity,
                       kVpcFlatTypeId, info);
}

// Changes only the remembered name; the handle stays on the object already open. The comparison
// also matters when the extent's own path is passed in, which would otherwise be freed before it
// is copied.
DivuVovError VpcFlatExtentSetFileName(Extent *extent, const char *fileName) {
  VpcFlatExtent *flat = AsVpcFlat(extent);
  if (fileName != nullptr && strcmp(fileName, flat->path) != 0) {
    free(flat->path);
    flat->path = Util_SafeStrdup(fileName);
  }
  return Success();
}

DivuVovError VpcFlatExtentGetLegacyInfo(Extent *extent, ExtentLegacyInfo **infoOut) {
  uint64_t capacity = AsVpcFlat(extent)->capacity;
  uint32_t cylinders = 0;
  uint32_t heads = 0;
  uint32_t sectors = 0;
  // The geometry is computed from the capacity, not taken from the footer's own field. 2048
  // sectors give 30 cylinders, 4 heads and 17 sectors, which cover 2040 of them.
  VpcComputeGeometry(capacity, &cylinders, &heads, &sectors);
  *infoOut = ExtentNewOneMemberLegacyInfo(capacity, cylinders, heads, sectors);
  return Success();
}

uint8_t VpcFlatExtentWaitForIO(Extent *extent) {
  return static_cast<uint8_t>(ObjLib_Wait(AsVpcFlat(extent)->objHandle, nullptr, nullptr));
}

DivuVovError VpcFlatExtentSync(Extent *extent) {
  return DivuVov_MakeErrorFromObjLib(ObjLib_Sync(AsVpcFlat(extent)->objHandle));
}

DivuVovError VpcFlatExtentGetSpaceInfo(Extent *extent, ExtentSpaceInfo *space) {
  VpcFlatExtent *flat = AsVpcFlat(extent);
  uint64_t fileSize = 0;
  DivuVovError error = ForeignExtentFileSize(flat->objHandle, &fileSize);
  if (DivuVov_IsFailure(error)) {
    Log(VPC_FLAT_PREFIX "Failed to calculate extent size : %s (%" PRIx64 ")\n",
        DivuVov_Err2String(error), error);
    return error;
  }
  // The size is the disk's, the other two are the file's with its footer: 2048 sectors report
  // 1048576 and 1049088 bytes. After a failed size query the struct is left untouched.
  space->sizeBytes = flat->capacity * kSectorSize;
  space->allocatedBytes = fileSize;
  space->usedBytes = fileSize;
  return Success();
}

DivuVovError VpcFlatExtentGetFileInfo(Extent *extent, ExtentFileInfo **info) {
  VpcFlatExtent *flat = AsVpcFlat(extent);
  return ForeignExtentGetFileInfo(flat->objHandle, flat->path, info);
}

}  // namespace

// Accepts a file by its footer alone; the comparison of disk size and data is left to the open,
// which may still refuse it. The handle stays with the caller.
bool VpcFlatExtentProbe(uint32_t handleId) {
  VpcFooter footer = {};
  uint64_t dataBytes = 0;
  return DivuVov_IsSuccess(LoadFooter(handleId, &footer, &dataBytes));
}

// Only the slots with a VpcFlat function have behaviour of their own; creating, checking and
// shrinking go to the shared DoNothing functions. The entries must keep the order in which
// ExtentInterface declares its members, as C++ requires of designated initializers.
const ExtentInterface vpcFlatExtentInterface = {
    .name = "vpcFlat",
    .open = VpcFlatExtentOpen,
    .close = VpcFlatExtentClose,
    .queueIO = ExtentQueueIOThis,
    .rwv = VpcFlatExtentRWv,
    .validateCreateParams = DoNothingOk,
    .isFileSizeSupported = DoNothingFileSystemOk,
    .create = DoNothingOk,
    .getExtentLine = DoNothingNotReached,
    .getQuotedFileName = DoNothingEmptyName,
    .getHeaderSectors = DoNothingNotReached,
    .getInfo = VpcFlatExtentGetInfo,
    .setFileName = VpcFlatExtentSetFileName,
    .getFragmentation = DoNothingFragmentation,
    .defragment = DoNothingDefragment,
    .inPlaceShrink = DoNothingDefragment,
    .getDataSectorsInUse = DoNothingDataSectors,
    .check = DoNothingOk,
    .repair = DoNothingOk,
    .freeCheckResult = DoNothingVoid,
    .getLegacyInfo = VpcFlatExtentGetLegacyInfo,
    .setLegacyInfo = DoNothingNotReached,
    .waitForIO = VpcFlatExtentWaitForIO,
    .setCachingMode = DoNothingOk,
    .dropCaches = DoNothingVoid,
    .invalidateGrains = DoNothingFail,
    .getAllocatedChunks = DoNothingAllocatedChunks,
    .getAllocatedChunksAt = DoNothingAllocatedChunksAt,
    .sync = VpcFlatExtentSync,
    .getSpaceInfo = VpcFlatExtentGetSpaceInfo,
    .getFileInfo = VpcFlatExtentGetFileInfo,
    .unimplemented = DoNothingNotImplemented,
    .completeEmpty = DoNothingCompleteEmpty,
    .completeRange = DoNothingCompleteRange,
    .nativeClone = nullptr,
    .readDirect = nullptr,
};
