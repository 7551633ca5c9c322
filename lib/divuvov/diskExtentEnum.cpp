/*
 * Listing the extent files of a disk.
 */
#include "diskChain.h"
#include "diskLink.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "extentInterface.h"
#include "log.h"

/* Skips reading the partitions of a partitioned device: only the extent names are wanted. */
static constexpr uint32_t kOpenSkipPartitions = 0x10000;

// The callback gets the extent's position and the total count, not a running number: with three
// extents of which the second has no name, it is called with 0 and 2, each time with a total of 3.
// The name belongs to the chain info, freed before the return, so a callback that keeps it must
// copy it.
DivuVovError DivuVov_EnumExtents(const char *path, KeySafeUserRing *ring,
                                 DivuVovEnumExtentsFunc callback, void *data) {
  if (path == nullptr || callback == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskHandle *handle = nullptr;
  DiskChainInfo *chainInfo = nullptr;
  DivuVovError error = DivuVov_OpenWithChainInfo(
      path, OPEN_NOIO | OPEN_RDONLY | kOpenSkipPartitions, ring, &handle, &chainInfo);
  if (DivuVov_IsFailure(error)) {
    Log("DIVUVOV-LIB   : Failed to enum '%s' : %d\n", path,
        static_cast<int>(DivuVov_ErrorCode(error)));
    return error;
  }
  // The chain info is separate from the handle and stays readable after the close, so callbacks
  // run with this handle already closed.
  DivuVov_Close(handle);
  if (chainInfo->numLinks != 1) {
    // Freed through the global interface, as the handle and its chain are gone by now.
    diskChainInterface.freeInfo(chainInfo);
    error = Fail(DIVUVOV_INVAL);
    Log("DIVUVOV-LIB   : Failed to enum '%s' : %d\n", path,
        static_cast<int>(DivuVov_ErrorCode(error)));
    return error;
  }
  const DiskLinkInfo *link = chainInfo->linkInfo[0];
  for (uint32_t index = 0; index < link->numExtents; index++) {
    const ExtentInfo *extent = link->extentInfo[index];
    if (extent != nullptr && extent->fileName != nullptr) {
      callback(data, extent->fileName, link->numExtents, index);
    }
  }
  diskChainInterface.freeInfo(chainInfo);
  return Success();
}
