/*
 * The NBD extent kind: the one extent of a remote disk. Its sectors move through the NBD
 * client over the connection the extent opens from its connection string.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "descriptor.h"
#include "descriptorKinds.h"
#include "diskLinkInt.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "extentCommon.h"
#include "extentInterface.h"
#include "iovector.h"
#include "nbdClient.h"
#include "panic.h"
#include "util.h"

namespace {

// Serves a whole remote disk as one extent by passing its I/O to a replaceable table of client
// functions. Opening connects through that table and keeps the returned context and disk facts,
// which the transfer, information and close methods then use. Transfers finish inside the call:
// the client's answer completes the request before the method returns. The exported functions work
// on the same client table, and their connection argument is the context handed out by
// NbdExtentGetConnection. Client errors are translated at each boundary, with different rules for
// transfers than for open and close.
constexpr uint32_t kNbdTypeId = 5;

// Created by NbdExtentOpen only after the connection succeeded, so context comes from a successful
// open in each extent of this kind. NbdExtentClose releases both the context and the connection
// string.
struct NbdExtent {
  // Must stay the first member: AsNbd casts between a pointer to this head and a pointer to the
  // whole structure.
  Extent head;
  NBD_Context *context;
  NbdOpenInfo diskInfo;
  char *connection; /* the extent's "file name"; may hold credentials */
};

NbdExtent *AsNbd(Extent *extent) {
  return reinterpret_cast<NbdExtent *>(extent);
}

const NbdExtentClient kNbdClient = {
    .open = NBD_ClientOpen,
    .read = NBDReadWrapper,
    .write = NBDWriteWrapper,
    .close = NBD_ClientClose,
    .ddbGet = NBD_ClientDDBGet,
    .ddbSet = NBD_ClientDDBSet,
    .ddbEnum = NBD_ClientDDBEnum,
    .ddbOffered = NBD_ClientOffersDDB,
};
// Each call of Client() loads this pointer anew, and a context made by one client's open goes to
// whichever client is set later. Change the client only while no extent is open.
std::atomic<const NbdExtentClient *> gClient{&kNbdClient};

const NbdExtentClient &Client() {
  return *gClient.load();
}

/* The result of an open or close: NBD_ERR_DIVUVOV hands over the client's own error, any other
 * failure is NBD with the code. A client that claims a cause but leaves it empty still fails. */
DivuVovError FromClientResult(NBDError result, DivuVovError error) {
  if (result == NBD_ERR_SUCCESS) {
    return Success();
  }
  // Both conditions are needed. With NBD_ERR_DIVUVOV and an empty cause, returning error would
  // report success for a failed call, so that case falls through to the NBD error below.
  if (result == NBD_ERR_DIVUVOV && DivuVov_IsFailure(error)) {
    return error;
  }
  return DivuVov_MakeErrorFromNbd(static_cast<uint32_t>(result));
}

/* A transfer's outcome: only an I/O-manager failure passes through as it is. */
DivuVovError FromTransferResult(NBDError result, DivuVovError error) {
  if (result == NBD_ERR_SUCCESS) {
    return Success();
  }
  // Stricter than FromClientResult: a cause with a code other than DIVUVOV_IOMGR is dropped and
  // the caller sees an NBD error that carries NBD_ERR_DIVUVOV.
  if (result == NBD_ERR_DIVUVOV && DivuVov_ErrorCode(error) == DIVUVOV_IOMGR) {
    return error;
  }
  return DivuVov_MakeErrorFromNbd(static_cast<uint32_t>(result));
}

/* Names in records hide the credentials a connection string may carry. */
char *DisplayName(const NbdExtent *nbd) {
  return DivuVov_DisplayPath(nbd->connection);
}

// Connects first and allocates afterwards, so a failed connection leaves nothing to free and
// *extentOut stays null.
DivuVovError NbdExtentOpen(const ExtentLineInfo *info, const char *line,
                           const char * /* directory */, size_t extraBytes, CryptoSectorKey *key,
                           Extent **extentOut) {
  *extentOut = nullptr;
  /* The descriptor makes NBD extents only for a whole remote disk, without a key. */
  if (info->startSector != 0 || info->numSectors != 0 || key != nullptr) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/divuvov/nbd", __LINE__);
  }
  NBD_Context *context = nullptr;
  NbdOpenInfo diskInfo = {};
  DivuVovError clientError = Success();
  NBDError result = Client().open(line, 0, info->openFlags, &context, &diskInfo, &clientError);
  if (result != NBD_ERR_SUCCESS) {
    return FromClientResult(result, clientError);
  }
  auto *nbd = AsNbd(ExtentAllocate(sizeof(NbdExtent), &nbdExtentInterface, info, extraBytes));
  // The line's length was required to be 0 above, so the extent gets its length from the capacity
  // the client reported.
  nbd->head.info.numSectors = diskInfo.capacity;
  nbd->context = context;
  nbd->diskInfo = diskInfo;
  nbd->connection = Util_SafeStrdup(line);
  *extentOut = &nbd->head;
  return Success();
}

// The extent is freed even when the client's close fails; the returned error is only a report, and
// the pointer must not be used again.
DivuVovError NbdExtentClose(Extent *extent) {
  NbdExtent *nbd = AsNbd(extent);
  DivuVovError clientError = Success();
  NBDError result = Client().close(nbd->context, &clientError);
  free(nbd->connection);
  free(nbd);
  return FromClientResult(result, clientError);
}

// Runs the transfer to its end on the calling thread. The outcome travels through the request, so
// the return value is Async for failed transfers too.
DivuVovError NbdExtentRWv(Extent *extent, void * /* parent */, IOV *iov, DiskLinkRequest *request) {
  if (ExtentCompleteIfNoData(iov, request)) {
    return Async();
  }
  NbdExtent *nbd = AsNbd(extent);
  DivuVovError clientError = Success();
  auto transfer = iov->read ? Client().read : Client().write;
  NBDError result =
      transfer(nbd->context, iov->startSector, iov->numEntries, iov->entries, &clientError);
  // Reports the full byte count on failure as well; the status beside it tells whether the bytes
  // were moved.
  DiskLink_RequestDone(request, iov->numBytes,
                       static_cast<uint32_t>(FromTransferResult(result, clientError)));
  return Async();
}

DivuVovError NbdExtentGetInfo(Extent *extent, ExtentInfo **info) {
  NbdExtent *nbd = AsNbd(extent);
  return ExtentNewInfo(extent, nbd->connection, DisplayName(nbd), nbd->diskInfo.capacity,
                       kNbdTypeId, info);
}

// Changes only the stored name. The open connection and its context stay as they are, so later
// transfers still go to the disk that was opened.
DivuVovError NbdExtentSetFileName(Extent *extent, const char *fileName) {
  NbdExtent *nbd = AsNbd(extent);
  // A null name leaves the old one in place. The comparison also covers a caller that passes the
  // stored string itself, which would otherwise be freed before it is copied.
  if (fileName != nullptr && strcmp(fileName, nbd->connection) != 0) {
    free(nbd->connection);
    nbd->connection = Util_SafeStrdup(fileName);
  }
  return Success();
}

// The geometry is what the client reported at open; nothing is asked of the server again.
DivuVovError NbdExtentGetLegacyInfo(Extent *extent, ExtentLegacyInfo **infoOut) {
  const NbdOpenInfo &disk = AsNbd(extent)->diskInfo;
  *infoOut = ExtentNewOneMemberLegacyInfo(disk.capacity, disk.cylinders, disk.heads, disk.sectors);
  return Success();
}

DivuVovError NbdExtentGetFileInfo(Extent *extent, ExtentFileInfo **info) {
  NbdExtent *nbd = AsNbd(extent);
  *info = ExtentNewFileInfo(DisplayName(nbd), nbd->diskInfo.sizeBytes);
  return Success();
}

}  // namespace

// Wants a colon somewhere after the first at sign: "a@b:1" matches, while "a:b@c" and "b:1" do
// not. The text must not be null.
bool NbdExtentIsNbdPath(const char *text) {
  const char *at = strchr(text, '@');
  return at != nullptr && strchr(at, ':') != nullptr;
}

// The context still belongs to the extent, so the returned pointer is good only until
// NbdExtentClose.
void *NbdExtentGetConnection(Extent *extent) {
  return AsNbd(extent)->context;
}

/*
 * The disk data base of a remote disk lives on the server.
 */

DivuVovError DiskLinkGetRemoteDDB(void *connection, const char *key, char **value) {
  *value = nullptr;
  NBDError result = Client().ddbGet(static_cast<NBD_Context *>(connection), key, value);
  if (result != NBD_ERR_SUCCESS) {
    // The client may have set a value before it failed. It is freed here so that a failing call
    // gives the caller nothing to release.
    free(*value);
    *value = nullptr;
    return DivuVov_MakeErrorFromNbd(static_cast<uint32_t>(result));
  }
  return Success();
}

DivuVovError DiskLinkSetRemoteDDB(void *connection, const char *key, const char *value) {
  NBDError result = Client().ddbSet(static_cast<NBD_Context *>(connection), key, value);
  return result == NBD_ERR_SUCCESS ? Success()
                                   : DivuVov_MakeErrorFromNbd(static_cast<uint32_t>(result));
}

bool DiskLinkRemoteDDBOffered(void *connection) {
  // A client without this function counts as offering the data base; only a function that is
  // present can say no.
  return Client().ddbOffered == nullptr ||
         Client().ddbOffered(static_cast<const NBD_Context *>(connection));
}

char **DiskLinkEnumRemoteDDB(void *connection) {
  char **keys = nullptr;
  if (Client().ddbEnum(static_cast<NBD_Context *>(connection), &keys) != NBD_ERR_SUCCESS ||
      keys == nullptr) {
    /* No keys is an empty list. */
    return static_cast<char **>(Util_SafeCalloc(1, sizeof(char *)));
  }
  return keys;
}

// A null client brings back the built-in table. Only the pointer is stored, so the caller's table
// must outlive its use here.
void NbdExtentSetClient(const NbdExtentClient *client) {
  gClient.store(client != nullptr ? client : &kNbdClient);
}

// Since rwv completes its request before it returns, waitForIO and sync need no client call. The
// slots for operations this kind does not have hold shared stock functions or null.
const ExtentInterface nbdExtentInterface = {
    .name = "nbd",
    .open = NbdExtentOpen,
    .close = NbdExtentClose,
    .queueIO = ExtentQueueIOThis,
    .rwv = NbdExtentRWv,
    .validateCreateParams = DoNothingOk,
    .isFileSizeSupported = DoNothingFileSystemOk,
    .create = DoNothingOk,
    .getExtentLine = DoNothingNotReached,
    .getQuotedFileName = DoNothingEmptyName,
    .getHeaderSectors = DoNothingNotReached,
    .getInfo = NbdExtentGetInfo,
    .setFileName = NbdExtentSetFileName,
    .getFragmentation = DoNothingFragmentation,
    .defragment = DoNothingDefragment,
    .inPlaceShrink = DoNothingDefragment,
    .getDataSectorsInUse = DoNothingDataSectors,
    .check = DoNothingOk,
    .repair = DoNothingOk,
    .freeCheckResult = DoNothingVoid,
    .getLegacyInfo = NbdExtentGetLegacyInfo,
    .setLegacyInfo = DoNothingNotReached,
    .waitForIO = ExtentNothingPending,
    .setCachingMode = DoNothingOk,
    .dropCaches = DoNothingVoid,
    .invalidateGrains = DoNothingFail,
    .getAllocatedChunks = DoNothingAllocatedChunks,
    .getAllocatedChunksAt = DoNothingAllocatedChunksAt,
    .sync = DoNothingOk,
    .getSpaceInfo = nullptr,
    .getFileInfo = NbdExtentGetFileInfo,
    .unimplemented = DoNothingNotImplemented,
    .completeEmpty = DoNothingCompleteEmpty,
    .completeRange = DoNothingCompleteRange,
    .nativeClone = nullptr,
    .readDirect = nullptr,
};
