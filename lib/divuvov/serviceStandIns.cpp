/*
 * Stand-ins for the data cache of an open disk, until that service is built: no cache is kept
 * (requests go straight to the chain).
 */
#include "dataCache.h"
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
