/*
 * The data cache of an open disk: pages of recently read sectors with read-ahead, in front of the
 * disk's chain.
 */
#pragma once

#include <cstdint>

#include "divuVovError.h"

struct DiskHandle;
struct DiskLinkRequest;
struct DivuVovInfo;
struct IOV;

/* The cache's parameters, in the order the open hands them over. */
struct DataCacheParams {
  uint32_t cacheSectorsLow;
  uint32_t cacheSectorsHigh;
  uint32_t pageSectors;
  uint32_t readAheadStartSectors;
  uint32_t readAheadSectors; /* 0: no read-ahead */
  uint32_t readAheadPerCall;
  uint32_t readAheadInFlight;
  uint32_t expectedRequestSectors;
  uint32_t option23;
  uint32_t option27;
};

/* Sets up the cache of an open disk (info may be NULL) and keeps it in the handle. */
DivuVovError DataCache_Init(DiskHandle *handle, const DivuVovInfo *info,
                            const DataCacheParams *params);
/* Serves a request through the cache; always ASYNC, the result arrives through the request. */
DivuVovError DataCache_RWv(DiskHandle *handle, IOV *iov, DiskLinkRequest *request);
void DataCache_Exit(DiskHandle *handle);
