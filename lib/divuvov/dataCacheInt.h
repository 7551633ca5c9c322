/*
 * What the library and diagnosis see of a disk's data cache besides its three public
 * operations: dropping every cached page when something below the cache changes the disk, and
 * the cache's figures and page flags.
 */
#pragma once

#include <cstdint>

struct DiskHandle;

/* Page flags. */
constexpr uint32_t DATACACHE_PAGE_USED = 0x01;   /* used by a request: on the cache list */
constexpr uint32_t DATACACHE_PAGE_HASHED = 0x02; /* in the hash table */
constexpr uint32_t DATACACHE_PAGE_BUSY = 0x04;   /* being filled */
constexpr uint32_t DATACACHE_PAGE_VALID = 0x08;
constexpr uint32_t DATACACHE_PAGE_READ_AHEAD = 0x10; /* brought in by read-ahead */
constexpr uint32_t DATACACHE_PAGE_SHORT = 0x20;      /* the disk's shorter last page */
constexpr uint32_t DATACACHE_PAGE_QUEUED = 0x40;     /* waiting in the read-ahead queue */

struct DataCacheFigures {
  uint32_t pageSectors;
  uint64_t numPages;
  uint64_t cachedPages;    /* on the cache list */
  uint64_t readAheadPages; /* on the read-ahead list */
  uint64_t window;         /* current read-ahead window in pages */
  uint64_t windowMax;
  uint64_t pageHits;      /* pages whose bytes were copied from the cache at once */
  uint64_t chainReads;    /* fills and read-ahead reads sent to the chain */
  uint64_t bypassedReads; /* reads sent to the chain uncached */
  uint64_t writesInFlight;
};

/* Drops every cached page that no request is using; called when an operation below the cache
 * (unmap, shrink, grow, combine, copy) may have changed what the disk holds. */
void DataCacheInvalidate(DiskHandle *handle);
/* False when the handle has no cache. */
bool DataCacheGetFigures(DiskHandle *handle, DataCacheFigures *figures);
/* The flags of a cached page and its size in sectors; false when the page is not cached. */
bool DataCacheGetPage(DiskHandle *handle, uint64_t pageNumber, uint32_t *flags,
                      uint64_t *numSectors);
/* Writes the page lists to the log. */
void DataCacheDump(DiskHandle *handle);
/* As DataCacheDump, only on the calls a process-wide counter admits (every 1000th). */
void DataCacheDumpThrottled(DiskHandle *handle);
