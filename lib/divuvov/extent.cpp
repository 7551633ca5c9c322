/*
 * The common head of open extents and their information records.
 */
#include <cstdlib>

#include "extentInterface.h"
#include "util.h"

Extent *ExtentAllocate(size_t kindSize, const ExtentInterface *interface,
                       const ExtentLineInfo *info, size_t extraBytes) {
  if (kindSize < sizeof(Extent)) {
    kindSize = sizeof(Extent);
  }
  /* The list node goes behind the kind's state, aligned for its pointers. */
  size_t nodeOffset = (kindSize + alignof(ExtentListNode) - 1) & ~(alignof(ExtentListNode) - 1);
  if (extraBytes < sizeof(ExtentListNode)) {
    extraBytes = sizeof(ExtentListNode);
  }
  auto *bytes = static_cast<uint8_t *>(Util_SafeCalloc(1, nodeOffset + extraBytes));
  auto *extent = reinterpret_cast<Extent *>(bytes);
  extent->interface = interface;
  extent->info = *info;
  extent->listNode = reinterpret_cast<ExtentListNode *>(bytes + nodeOffset);
  extent->listNode->extent = extent;
  return extent;
}

void ExtentFreeInfo(ExtentInfo *info) {
  if (info == nullptr) {
    return;
  }
  free(info->fileName);
  ObjLib_FreeExtParams(&info->objParams);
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
  free(info);
}
