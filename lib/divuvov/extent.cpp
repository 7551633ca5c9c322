/*
 * The common head of open extents and their information records.
 */
#include <cstdlib>

#include "descriptor.h"
#include "divuVovInt.h"
#include "extentCommon.h"
#include "extentInterface.h"
#include "util.h"

// Builds and releases the memory that the extent kinds share: the open extent, one zeroed block
// with the kind's state in front and the list node behind it, and the records handed out about an
// extent. A kind allocates through ExtentAllocate and then fills in its own fields behind the
// common head. The record makers take over the file name they are given, and the matching free
// functions release it with the record. The small request functions pass a vector on to the link's
// chain, complete one that carries no data, or report that nothing is pending.
Extent *ExtentAllocate(size_t kindSize, const ExtentInterface *interface,
                       const ExtentLineInfo *info, size_t extraBytes) {
  if (kindSize < sizeof(Extent)) {
    kindSize = sizeof(Extent);
  }
  /* The list node goes behind the kind's state, aligned for its pointers. */
  size_t nodeOffset = (kindSize + alignof(ExtentListNode) - 1) & ~(alignof(ExtentListNode) - 1);
  // The node needs its full size even when the caller asks for no extra bytes; a larger request
  // leaves the surplus behind the node.
  if (extraBytes < sizeof(ExtentListNode)) {
    extraBytes = sizeof(ExtentListNode);
  }
  // With 8-byte alignment, a kind of 100 bytes gets its node at offset 104. One block means that
  // one free of the extent releases the node too.
  auto *bytes = static_cast<uint8_t *>(Util_SafeCalloc(1, nodeOffset + extraBytes));
  auto *extent = reinterpret_cast<Extent *>(bytes);
  extent->interface = interface;
  // The extent gets its own copy, so an open function can adjust numSectors there without changing
  // the caller's record.
  extent->info = *info;
  extent->listNode = reinterpret_cast<ExtentListNode *>(bytes + nodeOffset);
  extent->listNode->extent = extent;
  return extent;
}

DivuVovError ExtentQueueIOThis(Extent *extent, DiskLink *link, void *requester, IOV *iov,
                               DiskLinkRequest *request, void *hook, uint32_t flags) {
  return link->interface->extentIOToChain(link, requester, extent, iov, request, EXTENT_SOURCE_THIS,
                                          hook, flags);
}

bool ExtentCompleteIfNoData(const IOV *iov, DiskLinkRequest *request) {
  if (iov->numEntries != 1 || iov->entries[0].iov_base != IOV_NO_DATA_BASE) {
    return false;
  }
  DiskLink_RequestDone(request, iov->numBytes, DIVUVOV_SUCCESS);
  return true;
}

DivuVovError ExtentNewInfo(const Extent *extent, const char *storagePath, char *fileName,
                           uint64_t numSectors, uint32_t typeId, ExtentInfo **info) {
  *info = nullptr;
  ObjLibExtParams *params = nullptr;
  // Fetched before the record is allocated, so a failure here has only the file name to release,
  // and *info stays null.
  ObjLibError error = ObjLib_GetExtParams(storagePath, &params);
  if (!ObjLib_IsSuccess(error)) {
    free(fileName);
    return DivuVov_MakeErrorFromObjLib(error);
  }
  params->objectClass = 1;
  auto *record = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof(ExtentInfo)));
  record->fileName = fileName;
  record->numSectors = numSectors;
  record->typeId = typeId;
  record->objParams = params;
  record->access = extent->info.access;
  record->startSector = extent->info.startSector;
  *info = record;
  return Success();
}

uint8_t ExtentNothingPending(Extent * /* extent */) {
  return 0;
}

ExtentFileInfo *ExtentNewFileInfo(char *fileName, uint64_t sizeBytes) {
  auto *record = static_cast<ExtentFileInfo *>(Util_SafeCalloc(1, sizeof(ExtentFileInfo)));
  record->fileName = fileName;
  record->sizeBytes = sizeBytes;
  return record;
}

ExtentLegacyInfo *ExtentNewOneMemberLegacyInfo(uint64_t capacity, uint32_t cylinders,
                                               uint32_t heads, uint32_t sectors) {
  constexpr uint32_t kAdapterBuslogic = 2;
  auto *info = static_cast<ExtentLegacyInfo *>(Util_SafeCalloc(1, sizeof(ExtentLegacyInfo)));
  info->memberCount = 1;
  info->memberIndex = 0;
  info->capacity = capacity;
  // With a single member, the largest member is the whole disk.
  info->largestMemberSize = capacity;
  info->CID = 1;
  info->toolsVersion = 1;
  info->virtualHWVersion = 9;
  info->adapterType = kAdapterBuslogic;
  info->hasParent = false;
  info->cylinders = cylinders;
  info->heads = heads;
  info->sectors = sectors;
  return info;
}

void ExtentFreeInfo(ExtentInfo *info) {
  if (info == nullptr) {
    return;
  }
  free(info->fileName);
  ObjLib_FreeExtParams(&info->objParams);
  // Texts that were not filled in are still null from the zeroed allocation, which free accepts.
  free(info->text1);
  free(info->text2);
  free(info->detail);
  free(info);
}

void ExtentFreeFileInfo(ExtentFileInfo *info) {
  if (info == nullptr) {
    return;
  }
  free(info->fileName);
  free(info->fileSystemId);
  free(info);
}
