/*
 * Stand-ins for the data cache and digest disks of an open disk, until those services are built.
 * Each does the least that lets disks open, read and write without them: no cache is kept
 * (requests go straight to the chain), and no digest disk can be opened. Each service's own
 * implementation replaces its part of this file.
 */
#include "dataCache.h"
#include "digestLib.h"
#include "diskHandleInt.h"

DivuVovError DataCache_Init(DiskHandle *handle, const DivuVovInfo * /* info */,
                            const DataCacheParams * /* params */) {
  handle->dataCache = nullptr;
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

DivuVovError DataCache_RWv(DiskHandle *handle, IOV *iov, DiskLinkRequest *request) {
  return handle->chain->interface->queueIO(handle->chain, iov, request, 0);
}

void DataCache_Exit(DiskHandle *handle) {
  handle->dataCache = nullptr;
}

namespace {
/* The digest library's "not supported" code. */
constexpr uint32_t kDigestNotSupported = 7;
}  // namespace

uint32_t DigestLib_FileOpen(const char * /* digestPath */, DiskHandle * /* dataDisk */,
                            uint32_t /* openFlags */, DigestLibFile **digest) {
  *digest = nullptr;
  return kDigestNotSupported;
}

uint32_t DigestLib_FileClose(DigestLibFile * /* digest */) {
  return 0;
}

bool DigestLib_FileNeedRecompute(DigestLibFile * /* digest */) {
  return false;
}

DiskHandle *DigestLib_FileGetDiskHandle(DigestLibFile * /* digest */) {
  return nullptr;
}

uint32_t DigestLib_DiskCheck(DigestLibFile * /* digest */, DiskHandle * /* dataDisk */,
                             uint32_t /* checkFlags */,
                             bool (* /* progress */)(void *, uint64_t, uint64_t),
                             void * /* progressData */, uint32_t *result, void **record) {
  *result = 0;
  *record = nullptr;
  return kDigestNotSupported;
}

uint32_t DigestLib_DigestGetInfo(DigestLibFile * /* digest */, const void * /* diskInfo */,
                                 void **info) {
  *info = nullptr;
  return kDigestNotSupported;
}

void DigestLib_FreeInfo(void * /* info */) {}
