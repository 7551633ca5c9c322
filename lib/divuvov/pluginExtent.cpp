/*
 * The plugin extent kind: the one extent of a plugin disk. Its sectors are read and written
 * through the plugin's readWrite operation on the disk handle the plugin's open returned.
 */
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "descriptor.h"
#include "divuVovInt.h"
#include "extentCommon.h"
#include "extentInterface.h"
#include "iovector.h"
#include "log.h"
#include "pluginInt.h"
#include "transportPlugin.h"
#include "util.h"

namespace {

// Presents an open plugin disk to the disk library as a single extent running from sector 0 to the
// plugin's reported capacity. PluginExtentCreate builds the extent around a TransportPluginRef
// whose disk handle is already open, and later calls arrive through the function table at the end.
// Requests, flush and close go through the ref to the plugin's disk operations and that handle.
// Close clears the handle in the shared ref, so it must come last.
constexpr uint32_t kPluginTypeId = 17;
constexpr uint64_t kSectorSize = 512;

// head must stay the first member: AsPlugin casts between Extent and PluginExtent, which works
// only while both start at the same address. ref is borrowed, since closing the extent frees this
// struct but not the ref.
struct PluginExtent {
  Extent head;
  TransportPluginRef *ref;
};

PluginExtent *AsPlugin(Extent *extent) {
  return reinterpret_cast<PluginExtent *>(extent);
}

const DivuVovPluginDiskOps &Ops(const PluginExtent *plugin) {
  return plugin->ref->node->descriptor->ops.disk;
}

DivuVovError PluginExtentClose(Extent *extent) {
  PluginExtent *plugin = AsPlugin(extent);
  TransportPluginRef *ref = plugin->ref;
  DivuVovPluginError answer = 0;
  if (ref->diskHandle != nullptr) {
    // The plugin is called while ref is still reachable through the struct. The handle is then
    // cleared even if close failed, so it cannot be closed twice, and the plugin's answer is still
    // returned.
    answer = Ops(plugin).close(ref->diskHandle);
    ref->diskHandle = nullptr;
  }
  free(plugin);
  return DivuVovPluginConvertError(answer);
}

/* The whole vector in one call: one entry is the plugin's buffer itself, several are gathered
 * into (or scattered from) one buffer. */
DivuVovError PluginExtentRWv(Extent *extent, void * /* parent */, IOV *iov,
                             DiskLinkRequest *request) {
  if (iov->numEntries == 0) {
    return Success();
  }
  if (ExtentCompleteIfNoData(iov, request)) {
    return Async();
  }
  PluginExtent *plugin = AsPlugin(extent);
  for (uint32_t index = 0; index < iov->numEntries; index++) {
    // Each entry must hold whole sectors, not just the total: entries of 700 and 324 bytes add up
    // to 1024 but are refused. The refusal travels through the request, and the return value stays
    // Async.
    if (iov->entries[index].iov_len % kSectorSize != 0) {
      DiskLink_RequestDone(
          request, iov->numBytes,
          static_cast<uint32_t>(DivuVovPluginConvertError(DIVUVOV_PLUGIN_E_DISK_INVAL)));
      return Async();
    }
  }
  DivuVovPluginDiskHandle *handle = plugin->ref->diskHandle;
  void *buffer = iov->entries[0].iov_base;
  bool gathered = iov->numEntries > 1;
  if (gathered) {
    // Zeroed memory means that sectors a plugin leaves untouched in a successful read reach the
    // caller as zeros, not as old heap content.
    buffer = calloc(1, iov->numBytes);
    if (buffer == nullptr) {
      DiskLink_RequestDone(
          request, iov->numBytes,
          static_cast<uint32_t>(DivuVovPluginConvertError(DIVUVOV_PLUGIN_E_OUT_OF_MEMORY)));
      return Async();
    }
    if (!iov->read) {
      IOV_WriteIovToBuf(iov->entries, iov->numEntries, buffer, iov->numBytes);
    }
  }
  // The plugin counts in sectors, so 8192 bytes become 16. The call is synchronous, which is why
  // the buffer can be freed and the request completed right after it.
  DivuVovPluginError answer = Ops(plugin).readWrite(handle, iov->read, iov->startSector,
                                                    iov->numBytes / kSectorSize, buffer);
  if (gathered) {
    // A failed gathered read leaves the caller's entries as they were. With a single entry the
    // plugin has written straight into the caller's memory, so no copy is needed.
    if (answer == 0 && iov->read) {
      IOV_WriteBufToIov(buffer, iov->numBytes, iov->entries, iov->numEntries);
    }
    free(buffer);
  }
  DiskLink_RequestDone(request, iov->numBytes,
                       static_cast<uint32_t>(DivuVovPluginConvertError(answer)));
  return Async();
}

DivuVovError PluginExtentGetInfo(Extent *extent, ExtentInfo **info) {
  const char *path = AsPlugin(extent)->ref->path;
  return ExtentNewInfo(extent, path, Util_SafeStrdup(path), extent->info.numSectors, kPluginTypeId,
                       info);
}

/* The plugin's flush is synchronous: once it returns nothing is pending, whatever it answers.
 * A failed flush is logged; answering "not done" would make the link wait for ever. */
uint8_t PluginExtentWaitForIO(Extent *extent) {
  PluginExtent *plugin = AsPlugin(extent);
  auto flush = Ops(plugin).flush;
  // flush is optional at registration, and the handle is null once closed. In either case
  // flushFailure keeps its earlier value.
  if (flush != nullptr && plugin->ref->diskHandle != nullptr) {
    /* The plugin's flush covers all it holds: its latest answer is the extent's state. */
    extent->flushFailure = Success();
    if (!flush(plugin->ref->diskHandle)) {
      Log("DIVUVOV-PLUGIN : %s: flush of %s failed.\n", "PluginExtentWaitForIO",
          plugin->ref->node->descriptor->name);
      extent->flushFailure = DivuVov_MakeErrorFromErrno(EIO);
    }
  }
  return 0;
}

DivuVovError PluginExtentGetFileInfo(Extent *extent, ExtentFileInfo **info) {
  PluginExtent *plugin = AsPlugin(extent);
  *info =
      ExtentNewFileInfo(Util_SafeStrdup(plugin->ref->path), extent->info.numSectors * kSectorSize);
  return Success();
}

}  // namespace

// ref->diskHandle must be open before this call, because the extent's size is read from it once,
// here. extraBytes is passed on to the allocation.
Extent *PluginExtentCreate(TransportPluginRef *ref, uint32_t openFlags, size_t extraBytes) {
  ExtentLineInfo info = {};
  info.openFlags = openFlags;
  info.access = DESCRIPTOR_ACCESS_RW;
  info.startSector = 0;
  info.numSectors = ref->diskHandle->capacity;
  auto *plugin =
      AsPlugin(ExtentAllocate(sizeof(PluginExtent), &pluginExtentInterface, &info, extraBytes));
  plugin->ref = ref;
  return &plugin->head;
}

TransportPluginRef *TransportPluginExtentGetHandle(Extent *extent) {
  return AsPlugin(extent)->ref;
}

// Only close, rwv, getInfo, waitForIO and getFileInfo have code of their own here. Creation does
// not go through this table: its create entry is a stub, and extents come from PluginExtentCreate.
const ExtentInterface pluginExtentInterface = {
    .name = "plugin",
    .open = DoNothingNotReached,
    .close = PluginExtentClose,
    .queueIO = ExtentQueueIOThis,
    .rwv = PluginExtentRWv,
    .validateCreateParams = DoNothingOk,
    .isFileSizeSupported = DoNothingFileSystemOk,
    .create = DoNothingOk,
    .getExtentLine = DoNothingNotReached,
    .getQuotedFileName = DoNothingEmptyName,
    .getHeaderSectors = DoNothingNotReached,
    .getInfo = PluginExtentGetInfo,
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
    .waitForIO = PluginExtentWaitForIO,
    .setCachingMode = DoNothingOk,
    .dropCaches = DoNothingVoid,
    .invalidateGrains = DoNothingFail,
    .getAllocatedChunks = DoNothingAllocatedChunks,
    .getAllocatedChunksAt = DoNothingAllocatedChunksAt,
    .sync = DoNothingOk,
    .getSpaceInfo = nullptr,
    .getFileInfo = PluginExtentGetFileInfo,
    .unimplemented = DoNothingNotImplemented,
    .completeEmpty = DoNothingCompleteEmpty,
    .completeRange = DoNothingCompleteRange,
    .nativeClone = nullptr,
    .readDirect = nullptr,
};
