/*
 * Disk-library entry points the consolidation needs that the library does not export yet: the
 * plain synchronous combine and the removal of a native parent. Both go through the library's
 * own operations and stay the least they can be; the library's own versions replace them.
 */
#include "divuVov.h"
#include "log.h"
#include "snapshotConsolidateInt.h"

/* The library's combine (its flags word 0: no read-cache update, allocated chunks only). */
DivuVovError DivuVovCombine(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                            DivuVovProgressFunc progress, void *progressData,
                            DivuVovCompletionFunc completion, void *completionData,
                            DivuVovCompletionFunc chunkReady, void *chunkReadyData, uint32_t flags,
                            bool downward);

DivuVovError DivuVov_Combine(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                             DivuVovProgressFunc progress, void *progressData) {
  return DivuVovCombine(handle, firstLink, numLinks, progress, progressData, nullptr, nullptr,
                        nullptr, nullptr, 0, true);
}

DivuVovError DivuVov_RemoveNativeParent(const char *path, KeySafeUserRing *ring,
                                        bool /* updateDeltaBytes */) {
  if (path == nullptr) {
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_OpenWithInfo(path, OPEN_NOIO, ring, &handle, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  if (info->nativeParentHint == nullptr || info->nativeParentCID == 0) {
    Log("DIVUVOV-LIB   : %s: '%s' is not a native snapshot child disk\n",
        "DivuVov_RemoveNativeParent", path);
    error = DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_DBRemove(handle, "nativeParentCID");
  }
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_DBRemove(handle, "nativeParentHint");
  }
  DivuVov_FreeInfo(info);
  DivuVovError closed = DivuVov_Close(handle);
  return DivuVov_IsFailure(error) ? error : closed;
}
