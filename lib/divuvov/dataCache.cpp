/*
 * The data cache of an open disk: pages of recently read sectors with read-ahead of sequential
 * streams, in front of the disk's chain. Writes go through to the chain; pages they touch take
 * the new bytes at once, and a write's caller hears the chain's own result.
 *
 * All state changes happen under the cache's lock, which is never held while the chain or a
 * caller's completion runs: each entry point collects the chain requests to send and the
 * requests to finish, drops the lock, then does both. Completions often run inside the call
 * that sent the request, so they take the lock afresh.
 */
#include "dataCache.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dataCacheInt.h"
#include "diskChain.h"
#include "diskHandleInt.h"
#include "divuVovInt.h"
#include "extentInterface.h"
#include "iovector.h"
#include "log.h"
#include "memaligned.h"
#include "panic.h"
#include "util.h"

#define CACHE_PREFIX "DIVUVOV-CACHE :"

namespace {

constexpr uint32_t kSectorShift = 9;
constexpr uint32_t kMaxPageSectors = 128;
constexpr uint32_t kMaxRunPages = 128; /* pages of one chain read */
constexpr uint32_t kReadAheadIOSectors = 128;
constexpr uint64_t kFreeListLimit = 64;
constexpr uint32_t kHashFactor = 16308;
/* Internal: a write over the page failed while it was being filled; drop it once filled. */
constexpr uint32_t kDropAfterFill = 0x100;

struct Page;

struct PageList {
  Page *head = nullptr; /* oldest */
  Page *tail = nullptr;
  uint64_t count = 0;
  uint64_t limit = 0;
};

/* A read piece waiting for its page to be filled. */
struct Waiter {
  Waiter *next;
  IOV *iov;
  DiskLinkRequest *request;
  uint64_t firstSector;
  uint64_t numBytes;
};

/* Bytes a write brought while the page was being filled: laid over the page once it is. */
struct Overlay {
  Overlay *next;
  uint64_t firstSector;
  uint64_t numBytes;
  uint8_t *data;
};

struct Page {
  uint64_t number;
  uint32_t flags;
  uint32_t bufferBytes;
  uint64_t firstSector;
  uint64_t numSectors;
  PageList *list;
  Page *prev;
  Page *next;
  Page *hashNext;
  Page *queuePrev;
  Page *queueNext;
  Waiter *waiters;
  Overlay *overlays;
  uint32_t writesInFlight;
  uint8_t *buffer;
};

/* Writes in flight over a page that is not cached. */
struct Shadow {
  uint64_t number;
  uint32_t count;
  Shadow *hashNext;
};

struct Cache;

/* One chain read that fills a run of pages. */
struct Fill {
  DiskLinkRequest token;
  Cache *cache;
  bool readAhead;
  uint32_t numPages;
  Page *pages[kMaxRunPages];
  struct iovec entries[kMaxRunPages];
  IOV iov;
  Fill *nextFree;
};

/* One write sent to the chain on behalf of a caller's request. */
struct WriteOp {
  DiskLinkRequest token;
  Cache *cache;
  DiskLinkRequest *caller;
  uint64_t firstPage;
  uint64_t lastPage;
  uint64_t numBytes;
  WriteOp *nextFree;
};

/* A request to finish once the lock is dropped: all its other bytes are accounted. */
struct Finish {
  DiskLinkRequest *request;
  uint64_t numBytes;
};

/* What an entry point does after dropping the lock. */
struct Deferred {
  std::vector<Fill *> fills;
  std::vector<Finish> finishes;
};

struct Cache {
  std::mutex lock;
  char *name;
  DiskHandle *handle;
  DataCacheParams params;
  uint32_t shift;
  uint32_t pageSectors;
  uint64_t numPages;
  uint64_t capacity;
  uint64_t diskPages;
  uint64_t grainPages; /* 0: no grains */
  uint64_t bucketMask;
  Page **pageBuckets;
  Shadow **shadowBuckets;
  PageList cacheList;
  PageList readAheadList;
  PageList freeList;
  Page *queueHead;
  Page *queueTail;
  uint64_t queueCount;
  Waiter *freeWaiters;
  uint32_t numFreeWaiters;
  Fill *freeFills;
  WriteOp *freeWrites;
  uint64_t writesInFlight; /* over all pages */
  /* Read-ahead stream state. */
  bool readAheadOn;
  bool havePrevious;
  uint64_t previousStartByte;
  uint64_t previousEndByte;
  uint64_t previousPages;
  uint64_t predictedNext;
  uint64_t windowEnd;
  uint64_t window;
  uint64_t startWindow;
  uint64_t windowMax;
  uint64_t ioPages;
  uint64_t readAheadListMax;
  uint32_t readAheadInFlight;
  uint32_t readAheadInFlightLimit;
  uint32_t readAheadPerCall;
  /* Figures. */
  uint64_t requests;
  uint64_t pageHits;
  uint64_t chainReads;
  uint64_t bypassedReads;
};

Cache *CacheOf(DiskHandle *handle) {
  return static_cast<Cache *>(handle->dataCache);
}

uint64_t BucketOf(const Cache *cache, uint64_t number) {
  uint32_t lo = static_cast<uint32_t>(number);
  uint32_t hi = static_cast<uint32_t>(number >> 32);
  return (static_cast<uint64_t>(lo ^ hi) * kHashFactor) & cache->bucketMask;
}

/*
 * Copies between a request's vector and a buffer, at a byte offset into the vector.
 */

void CopyToIov(const IOV *iov, uint64_t offset, const uint8_t *source, uint64_t length) {
  for (uint32_t i = 0; i < iov->numEntries && length != 0; i++) {
    uint64_t entryLength = iov->entries[i].iov_len;
    if (offset >= entryLength) {
      offset -= entryLength;
      continue;
    }
    uint64_t n = entryLength - offset < length ? entryLength - offset : length;
    memcpy(static_cast<uint8_t *>(iov->entries[i].iov_base) + offset, source, n);
    source += n;
    length -= n;
    offset = 0;
  }
}

void CopyFromIov(const IOV *iov, uint64_t offset, uint8_t *destination, uint64_t length) {
  for (uint32_t i = 0; i < iov->numEntries && length != 0; i++) {
    uint64_t entryLength = iov->entries[i].iov_len;
    if (offset >= entryLength) {
      offset -= entryLength;
      continue;
    }
    uint64_t n = entryLength - offset < length ? entryLength - offset : length;
    memcpy(destination, static_cast<const uint8_t *>(iov->entries[i].iov_base) + offset, n);
    destination += n;
    length -= n;
    offset = 0;
  }
}

/* The part of a page that a request's vector covers: its first sector, the byte offset into the
 * vector and the byte count (the vector's byte count may end inside its last sector). */
struct Piece {
  uint64_t firstSector;
  uint64_t iovOffset;
  uint64_t numBytes;
};

Piece PieceOf(const Page *page, const IOV *iov) {
  uint64_t first = page->firstSector > iov->startSector ? page->firstSector : iov->startSector;
  uint64_t pageEnd = page->firstSector + page->numSectors;
  uint64_t iovEnd = iov->startSector + iov->numSectors;
  uint64_t end = pageEnd < iovEnd ? pageEnd : iovEnd;
  uint64_t startByte = (first - iov->startSector) << kSectorShift;
  uint64_t endByte = (end - iov->startSector) << kSectorShift;
  if (endByte > iov->numBytes) {
    endByte = iov->numBytes;
  }
  return {first, startByte, endByte > startByte ? endByte - startByte : 0};
}

/*
 * Request accounting under the lock: the last bytes of a request are finished after the lock is
 * dropped, so a caller's completion never runs under it, and no two threads account one request
 * at once.
 */
void Account(Deferred &deferred, DiskLinkRequest *request, uint64_t numBytes, uint32_t error) {
  if ((error & 0xFF) != 0) {
    request->error = error;
  }
  if (numBytes >= request->outstanding) {
    deferred.finishes.push_back({request, request->outstanding});
  } else {
    request->outstanding -= numBytes;
  }
}

/*
 * Lists, hash tables and the read-ahead queue.
 */

void ListRemove(Page *page) {
  PageList *list = page->list;
  if (list == nullptr) {
    return;
  }
  (page->prev != nullptr ? page->prev->next : list->head) = page->next;
  (page->next != nullptr ? page->next->prev : list->tail) = page->prev;
  page->prev = page->next = nullptr;
  page->list = nullptr;
  list->count--;
}

void ListAppend(PageList *list, Page *page) {
  ListRemove(page);
  page->list = list;
  page->prev = list->tail;
  page->next = nullptr;
  (list->tail != nullptr ? list->tail->next : list->head) = page;
  list->tail = page;
  list->count++;
}

/* The entry of a page number in a bucket's chain (pages and shadow entries alike). */
template <typename Entry>
Entry *FindInBucket(Entry *head, uint64_t number) {
  for (Entry *entry = head; entry != nullptr; entry = entry->hashNext) {
    if (entry->number == number) {
      return entry;
    }
  }
  return nullptr;
}

Page *Lookup(const Cache *cache, uint64_t number) {
  return FindInBucket(cache->pageBuckets[BucketOf(cache, number)], number);
}

void HashInsert(Cache *cache, Page *page) {
  Page *&bucket = cache->pageBuckets[BucketOf(cache, page->number)];
  page->hashNext = bucket;
  bucket = page;
  page->flags |= DATACACHE_PAGE_HASHED;
}

void HashRemove(Cache *cache, Page *page) {
  if ((page->flags & DATACACHE_PAGE_HASHED) == 0) {
    return;
  }
  for (Page **link = &cache->pageBuckets[BucketOf(cache, page->number)]; *link != nullptr;
       link = &(*link)->hashNext) {
    if (*link == page) {
      *link = page->hashNext;
      break;
    }
  }
  page->hashNext = nullptr;
  page->flags &= ~DATACACHE_PAGE_HASHED;
}

Shadow *ShadowLookup(const Cache *cache, uint64_t number) {
  return FindInBucket(cache->shadowBuckets[BucketOf(cache, number)], number);
}

void ShadowRaise(Cache *cache, uint64_t number, uint32_t count) {
  Shadow *shadow = ShadowLookup(cache, number);
  if (shadow == nullptr) {
    shadow = static_cast<Shadow *>(Util_SafeMalloc(sizeof(Shadow)));
    Shadow *&bucket = cache->shadowBuckets[BucketOf(cache, number)];
    *shadow = {number, 0, bucket};
    bucket = shadow;
  }
  shadow->count += count;
}

/* Lowers the shadow entry of a page; false when there is none. */
bool ShadowLower(Cache *cache, uint64_t number) {
  for (Shadow **link = &cache->shadowBuckets[BucketOf(cache, number)]; *link != nullptr;
       link = &(*link)->hashNext) {
    Shadow *shadow = *link;
    if (shadow->number == number) {
      if (--shadow->count == 0) {
        *link = shadow->hashNext;
        free(shadow);
      }
      return true;
    }
  }
  return false;
}

void QueueAppend(Cache *cache, Page *page) {
  page->flags |= DATACACHE_PAGE_QUEUED;
  page->queuePrev = cache->queueTail;
  page->queueNext = nullptr;
  (cache->queueTail != nullptr ? cache->queueTail->queueNext : cache->queueHead) = page;
  cache->queueTail = page;
  cache->queueCount++;
}

void QueueRemove(Cache *cache, Page *page) {
  if ((page->flags & DATACACHE_PAGE_QUEUED) == 0) {
    return;
  }
  (page->queuePrev != nullptr ? page->queuePrev->queueNext : cache->queueHead) = page->queueNext;
  (page->queueNext != nullptr ? page->queueNext->queuePrev : cache->queueTail) = page->queuePrev;
  page->queuePrev = page->queueNext = nullptr;
  page->flags &= ~DATACACHE_PAGE_QUEUED;
  cache->queueCount--;
}

/*
 * Pages.
 */

void FreePage(Page *page) {
  Aligned_Free(page->buffer);
  free(page);
}

/* A page for a page number, hashed, on no list yet. */
Page *NewPage(Cache *cache, uint64_t number) {
  uint64_t firstSector = number << cache->shift;
  uint64_t numSectors = cache->capacity - firstSector < cache->pageSectors
                            ? cache->capacity - firstSector
                            : cache->pageSectors;
  Page *page;
  if (numSectors == cache->pageSectors && cache->freeList.head != nullptr) {
    page = cache->freeList.head;
    ListRemove(page);
  } else {
    page = static_cast<Page *>(Util_SafeCalloc(1, sizeof(Page)));
    page->bufferBytes = static_cast<uint32_t>(numSectors << kSectorShift);
    page->buffer = static_cast<uint8_t *>(Aligned_Calloc(1, page->bufferBytes));
  }
  page->number = number;
  page->flags = numSectors < cache->pageSectors ? DATACACHE_PAGE_SHORT : 0;
  page->firstSector = firstSector;
  page->numSectors = numSectors;
  page->waiters = nullptr;
  page->overlays = nullptr;
  page->writesInFlight = 0;
  HashInsert(cache, page);
  return page;
}

void FreeOverlays(Page *page) {
  while (page->overlays != nullptr) {
    Overlay *overlay = page->overlays;
    page->overlays = overlay->next;
    Aligned_Free(overlay->data);
    free(overlay);
  }
}

void PutWaiter(Cache *cache, Waiter *waiter) {
  if (cache->numFreeWaiters < kFreeListLimit) {
    waiter->next = cache->freeWaiters;
    cache->freeWaiters = waiter;
    cache->numFreeWaiters++;
  } else {
    free(waiter);
  }
}

void AddWaiter(Cache *cache, Page *page, IOV *iov, DiskLinkRequest *request, const Piece &piece) {
  Waiter *waiter = cache->freeWaiters;
  if (waiter != nullptr) {
    cache->freeWaiters = waiter->next;
    cache->numFreeWaiters--;
  } else {
    waiter = static_cast<Waiter *>(Util_SafeMalloc(sizeof(Waiter)));
  }
  *waiter = {page->waiters, iov, request, piece.firstSector, piece.numBytes};
  page->waiters = waiter;
}

/* Takes a page out of the cache. Its waiters finish with INVAL; writes still in flight over it
 * are carried on by a shadow entry, so their completion finds them. */
void DropPage(Cache *cache, Page *page, Deferred &deferred) {
  QueueRemove(cache, page);
  HashRemove(cache, page);
  ListRemove(page);
  while (page->waiters != nullptr) {
    Waiter *waiter = page->waiters;
    page->waiters = waiter->next;
    Account(deferred, waiter->request, waiter->numBytes,
            static_cast<uint32_t>(Fail(DIVUVOV_INVAL)));
    PutWaiter(cache, waiter);
  }
  FreeOverlays(page);
  if (page->writesInFlight != 0) {
    ShadowRaise(cache, page->number, page->writesInFlight);
    page->writesInFlight = 0;
  }
  if ((page->flags & DATACACHE_PAGE_SHORT) == 0 && cache->freeList.count < cache->freeList.limit) {
    page->flags = 0;
    ListAppend(&cache->freeList, page);
  } else {
    FreePage(page);
  }
}

bool InWindow(const Cache *cache, const Page *page) {
  return cache->readAheadOn && page->number >= cache->predictedNext &&
         page->number <= cache->windowEnd;
}

void Trim(Cache *cache, PageList *list, bool spareWindow, Deferred &deferred) {
  Page *page = list->head;
  while (list->count > list->limit && page != nullptr) {
    Page *next = page->next;
    bool skip = (page->flags & (DATACACHE_PAGE_BUSY | DATACACHE_PAGE_QUEUED)) != 0 ||
                page->waiters != nullptr || (spareWindow && InWindow(cache, page));
    if (!skip) {
      DropPage(cache, page, deferred);
    }
    page = next;
  }
}

void TrimLists(Cache *cache, Deferred &deferred) {
  Trim(cache, &cache->cacheList, false, deferred);
  Trim(cache, &cache->readAheadList, cache->readAheadOn, deferred);
}

/* Whether any page of a range has a write in flight. */
bool RangeHasWrites(const Cache *cache, uint64_t firstPage, uint64_t lastPage) {
  if (cache->writesInFlight == 0) {
    return false;
  }
  for (uint64_t number = firstPage; number <= lastPage; number++) {
    const Page *page = Lookup(cache, number);
    if ((page != nullptr && page->writesInFlight != 0) || ShadowLookup(cache, number) != nullptr) {
      return true;
    }
  }
  return false;
}

/*
 * Chain reads.
 */

void FillDone(void *data, DivuVovError error);

/* Chain request records are recycled through free lists linked by nextFree. */
template <typename Record>
Record *TakeRecord(Record *&freeList) {
  Record *record = freeList;
  if (record != nullptr) {
    freeList = record->nextFree;
  } else {
    record = static_cast<Record *>(Util_SafeMalloc(sizeof(Record)));
  }
  return record;
}

template <typename Record>
void PutRecord(Record *&freeList, Record *record) {
  record->nextFree = freeList;
  freeList = record;
}

template <typename Record>
void FreeRecords(Record *&freeList) {
  while (freeList != nullptr) {
    Record *record = freeList;
    freeList = record->nextFree;
    free(record);
  }
}

Fill *NewFill(Cache *cache, bool readAhead) {
  Fill *fill = TakeRecord(cache->freeFills);
  fill->cache = cache;
  fill->readAhead = readAhead;
  fill->numPages = 0;
  return fill;
}

void SealFill(Cache *cache, Fill *fill) {
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < fill->numPages; i++) {
    fill->entries[i] = {fill->pages[i]->buffer, fill->pages[i]->bufferBytes};
    bytes += fill->pages[i]->bufferBytes;
  }
  fill->iov = {};
  fill->iov.startSector = fill->pages[0]->firstSector;
  fill->iov.numSectors = bytes >> kSectorShift;
  fill->iov.numBytes = bytes;
  fill->iov.numEntries = fill->numPages;
  fill->iov.read = true;
  fill->iov.entries = fill->entries;
  fill->token = {};
  fill->token.outstanding = bytes;
  fill->token.callback = FillDone;
  fill->token.callbackData = fill;
  cache->chainReads++;
}

/* Issues queued read-ahead while the in-flight limit allows; runs stop at the size of one
 * read-ahead read, at gaps and at grain boundaries. */
void IssueReadAhead(Cache *cache, Deferred &deferred) {
  uint32_t issued = 0;
  while (cache->queueHead != nullptr && cache->readAheadInFlight < cache->readAheadInFlightLimit &&
         (cache->readAheadPerCall == 0 || issued < cache->readAheadPerCall)) {
    Fill *fill = NewFill(cache, true);
    Page *page = cache->queueHead;
    while (page != nullptr && fill->numPages < cache->ioPages && fill->numPages < kMaxRunPages) {
      if (fill->numPages != 0 &&
          (page->number != fill->pages[fill->numPages - 1]->number + 1 ||
           (cache->grainPages != 0 && page->number % cache->grainPages == 0))) {
        break;
      }
      Page *next = page->queueNext;
      QueueRemove(cache, page);
      page->flags |= DATACACHE_PAGE_BUSY;
      fill->pages[fill->numPages++] = page;
      page = next;
    }
    SealFill(cache, fill);
    deferred.fills.push_back(fill);
    cache->readAheadInFlight++;
    issued++;
  }
}

/* Sends what an entry point collected: chain reads first, then the finished requests.
 * Read-ahead goes out before the fills that requests wait for: a caller may close the disk in
 * its completion, which runs with the last of them, so nothing may follow that. */
void RunDeferred(Cache *cache, Deferred &deferred) {
  DiskChain *chain = cache->handle->chain;
  std::stable_partition(deferred.fills.begin(), deferred.fills.end(),
                        [](const Fill *fill) { return fill->readAhead; });
  for (Fill *fill : deferred.fills) {
    uint64_t firstSector = fill->iov.startSector;
    uint64_t numSectors = fill->iov.numSectors;
    DivuVovError error = chain->interface->queueIO(chain, &fill->iov, &fill->token, 0);
    if (!IsAsync(error)) {
      Log(CACHE_PREFIX "DoRWv: '%s' %s(%" PRIu64 ":%" PRIu64 ") error %d\n", cache->name, "R",
          firstSector, numSectors, static_cast<int>(error));
      FillDone(fill, error);
    }
  }
  for (const Finish &finish : deferred.finishes) {
    DiskLink_RequestDone(finish.request, finish.numBytes, 0);
  }
  deferred.fills.clear();
  deferred.finishes.clear();
}

void FillDone(void *data, DivuVovError error) {
  auto *fill = static_cast<Fill *>(data);
  Cache *cache = fill->cache;
  Deferred deferred;
  {
    std::lock_guard<std::mutex> guard(cache->lock);
    bool failed = DivuVov_IsFailure(error);
    for (uint32_t i = 0; i < fill->numPages; i++) {
      Page *page = fill->pages[i];
      page->flags &= ~DATACACHE_PAGE_BUSY;
      if (failed) {
        while (page->waiters != nullptr) {
          Waiter *waiter = page->waiters;
          page->waiters = waiter->next;
          Account(deferred, waiter->request, waiter->numBytes, static_cast<uint32_t>(error));
          PutWaiter(cache, waiter);
        }
        DropPage(cache, page, deferred);
        continue;
      }
      page->flags |= DATACACHE_PAGE_VALID;
      /* Writes that came while the page was filled are newer than what the chain read. */
      for (Overlay *overlay = page->overlays; overlay != nullptr; overlay = overlay->next) {
        memcpy(page->buffer + ((overlay->firstSector - page->firstSector) << kSectorShift),
               overlay->data, overlay->numBytes);
      }
      FreeOverlays(page);
      while (page->waiters != nullptr) {
        Waiter *waiter = page->waiters;
        page->waiters = waiter->next;
        uint64_t offset = (waiter->firstSector - waiter->iov->startSector) << kSectorShift;
        CopyToIov(waiter->iov, offset,
                  page->buffer + ((waiter->firstSector - page->firstSector) << kSectorShift),
                  waiter->numBytes);
        Account(deferred, waiter->request, waiter->numBytes, 0);
        PutWaiter(cache, waiter);
      }
      if ((page->flags & kDropAfterFill) != 0) {
        DropPage(cache, page, deferred);
      }
    }
    if (fill->readAhead) {
      cache->readAheadInFlight--;
    }
    PutRecord(cache->freeFills, fill);
    if (cache->readAheadOn) {
      IssueReadAhead(cache, deferred);
    }
    TrimLists(cache, deferred);
  }
  RunDeferred(cache, deferred);
}

/*
 * Read-ahead policy.
 */

/* Drops queued (not yet issued) read-ahead pages outside [low, high]. */
void DropQueuedOutside(Cache *cache, uint64_t low, uint64_t high, Deferred &deferred) {
  Page *page = cache->queueHead;
  while (page != nullptr) {
    Page *next = page->queueNext;
    if (page->number < low || page->number > high) {
      DropPage(cache, page, deferred);
    }
    page = next;
  }
}

/* Updates the stream state for a read of pages [firstPage, lastPage]; returns how many pages
 * after lastPage to read ahead. */
uint64_t UpdateStream(Cache *cache, const IOV *iov, uint64_t firstPage, uint64_t lastPage,
                      Deferred &deferred) {
  uint64_t startByte = iov->startSector << kSectorShift;
  uint64_t endByte = startByte + iov->numBytes;
  if (cache->havePrevious && startByte >= cache->previousStartByte &&
      endByte <= cache->previousEndByte) {
    return 0;
  }
  uint64_t pages = lastPage - firstPage + 1;
  uint64_t distance = firstPage > cache->predictedNext ? firstPage - cache->predictedNext
                                                       : cache->predictedNext - firstPage;
  bool sequential = cache->havePrevious &&
                    ((firstPage >= cache->predictedNext && firstPage <= cache->windowEnd) ||
                     distance <= cache->previousPages);
  if (sequential) {
    if ((cache->window != cache->startWindow || pages >= cache->ioPages) &&
        cache->window < cache->windowMax) {
      uint64_t target = pages < cache->windowMax ? pages : cache->windowMax;
      if (cache->window == cache->startWindow) {
        cache->window++;
      }
      do {
        cache->window *= 2;
      } while (cache->window < target);
      if (cache->window > cache->windowMax) {
        cache->window = cache->windowMax;
      }
      /* A longer window needs room on the read-ahead list. */
      uint64_t wanted = cache->window * 2;
      if (wanted > cache->readAheadListMax) {
        wanted = cache->readAheadListMax;
      }
      if (cache->readAheadList.limit < wanted) {
        cache->readAheadList.limit = wanted;
      }
    } else if (cache->window == cache->startWindow && pages < cache->ioPages &&
               cache->window < cache->windowMax) {
      cache->window++;
    }
    uint64_t low = firstPage > cache->ioPages ? firstPage - cache->ioPages : 0;
    DropQueuedOutside(cache, low, UINT64_MAX, deferred);
  } else {
    uint64_t windowMax = cache->params.readAheadSectors >> cache->shift;
    cache->windowMax = windowMax == 0 ? 1 : windowMax;
    if (cache->window > cache->startWindow) {
      cache->window = cache->startWindow;
    }
    DropQueuedOutside(cache, firstPage, lastPage + 1 + cache->windowMax, deferred);
  }
  uint64_t previousWindowEnd = cache->windowEnd;
  cache->predictedNext = lastPage + 1;
  uint64_t windowEnd = cache->predictedNext + cache->window;
  if (cache->havePrevious && windowEnd < previousWindowEnd) {
    windowEnd = previousWindowEnd;
  }
  cache->windowEnd = windowEnd < cache->diskPages - 1 ? windowEnd : cache->diskPages - 1;
  cache->previousStartByte = startByte;
  cache->previousEndByte = endByte;
  cache->previousPages = pages;
  cache->havePrevious = true;
  uint64_t remaining = cache->diskPages - (lastPage + 1);
  return cache->window < remaining ? cache->window : remaining;
}

/* Puts the pages after a read into the read-ahead queue. */
void QueueReadAhead(Cache *cache, uint64_t firstPage, uint64_t count) {
  if (count == 0 || RangeHasWrites(cache, firstPage, firstPage + count - 1)) {
    return;
  }
  /* While half a window is still ahead of the stream, wait: read-ahead then goes out in runs
   * of many pages rather than one page per read. */
  uint64_t ahead = 0;
  while (ahead < count && Lookup(cache, firstPage + ahead) != nullptr) {
    ahead++;
  }
  if (ahead != 0 && ahead * 2 >= count) {
    return;
  }
  for (uint64_t number = firstPage + ahead; number < firstPage + count; number++) {
    Page *page = Lookup(cache, number);
    if (page != nullptr) {
      if ((page->flags & DATACACHE_PAGE_USED) == 0) {
        page->flags |= DATACACHE_PAGE_READ_AHEAD;
      }
      continue;
    }
    page = NewPage(cache, number);
    page->flags |= DATACACHE_PAGE_READ_AHEAD;
    ListAppend(&cache->readAheadList, page);
    QueueAppend(cache, page);
  }
}

/*
 * Reads and writes.
 */

void Read(Cache *cache, IOV *iov, DiskLinkRequest *request, uint64_t firstPage, uint64_t lastPage,
          Deferred &deferred) {
  uint64_t readAhead =
      cache->readAheadOn ? UpdateStream(cache, iov, firstPage, lastPage, deferred) : 0;
  uint64_t served = 0;
  Fill *fill = nullptr;
  for (uint64_t number = firstPage; number <= lastPage; number++) {
    Page *page = Lookup(cache, number);
    bool fillIt = false;
    if (page == nullptr) {
      page = NewPage(cache, number);
      page->flags |= DATACACHE_PAGE_BUSY;
      fillIt = true;
    } else if ((page->flags & DATACACHE_PAGE_QUEUED) != 0) {
      QueueRemove(cache, page);
      page->flags |= DATACACHE_PAGE_BUSY;
      fillIt = true;
    }
    page->flags |= DATACACHE_PAGE_USED;
    ListAppend(&cache->cacheList, page);
    Piece piece = PieceOf(page, iov);
    if ((page->flags & DATACACHE_PAGE_BUSY) != 0) {
      AddWaiter(cache, page, iov, request, piece);
    } else {
      CopyToIov(iov, piece.iovOffset,
                page->buffer + ((piece.firstSector - page->firstSector) << kSectorShift),
                piece.numBytes);
      served += piece.numBytes;
      cache->pageHits++;
    }
    if (!fillIt) {
      continue;
    }
    if (fill != nullptr &&
        (fill->numPages == kMaxRunPages || fill->pages[fill->numPages - 1]->number + 1 != number)) {
      SealFill(cache, fill);
      deferred.fills.push_back(fill);
      fill = nullptr;
    }
    if (fill == nullptr) {
      fill = NewFill(cache, false);
    }
    fill->pages[fill->numPages++] = page;
  }
  if (fill != nullptr) {
    SealFill(cache, fill);
    deferred.fills.push_back(fill);
  }
  QueueReadAhead(cache, lastPage + 1, readAhead);
  if (cache->readAheadOn && (!deferred.fills.empty() || cache->readAheadInFlight == 0)) {
    IssueReadAhead(cache, deferred);
  }
  TrimLists(cache, deferred);
  if (served != 0) {
    Account(deferred, request, served, 0);
  }
}

void WriteDone(void *data, DivuVovError error) {
  auto *op = static_cast<WriteOp *>(data);
  Cache *cache = op->cache;
  DiskLinkRequest *caller = op->caller;
  uint64_t numBytes = op->numBytes;
  Deferred deferred;
  {
    std::lock_guard<std::mutex> guard(cache->lock);
    bool failed = DivuVov_IsFailure(error);
    for (uint64_t number = op->firstPage; number <= op->lastPage; number++) {
      cache->writesInFlight--;
      Page *page = Lookup(cache, number);
      if (page != nullptr && page->writesInFlight != 0) {
        page->writesInFlight--;
        /* The cached bytes were never stored: the next read must go to the disk. */
        if (failed) {
          if ((page->flags & DATACACHE_PAGE_BUSY) != 0) {
            page->flags |= kDropAfterFill;
          } else {
            DropPage(cache, page, deferred);
          }
        }
      } else if (!ShadowLower(cache, number)) {
        Panic("ASSERT %s:%d bugNr=%d\n", "lib/divuvov/dataCache", __LINE__, 33326);
      }
    }
    PutRecord(cache->freeWrites, op);
  }
  RunDeferred(cache, deferred);
  /* The caller hears what the chain did with its write, whatever the cache did meanwhile. */
  DiskLink_RequestDone(caller, numBytes, static_cast<uint32_t>(error));
}

WriteOp *Write(Cache *cache, IOV *iov, DiskLinkRequest *request, uint64_t firstPage,
               uint64_t lastPage, Deferred &deferred) {
  if (cache->readAheadOn) {
    IssueReadAhead(cache, deferred);
  }
  for (uint64_t number = firstPage; number <= lastPage; number++) {
    cache->writesInFlight++;
    Page *page = Lookup(cache, number);
    if (page != nullptr && ((page->flags & DATACACHE_PAGE_QUEUED) != 0 ||
                            ((page->flags & (DATACACHE_PAGE_USED | DATACACHE_PAGE_BUSY)) == 0))) {
      /* Read-ahead nobody has used yet is cheaper to drop than to keep current. */
      DropPage(cache, page, deferred);
      page = nullptr;
    }
    if (page == nullptr) {
      ShadowRaise(cache, number, 1);
      continue;
    }
    page->writesInFlight++;
    Piece piece = PieceOf(page, iov);
    if ((page->flags & DATACACHE_PAGE_BUSY) != 0) {
      auto *overlay = static_cast<Overlay *>(Util_SafeMalloc(sizeof(Overlay)));
      overlay->next = nullptr;
      overlay->firstSector = piece.firstSector;
      overlay->numBytes = piece.numBytes;
      overlay->data = static_cast<uint8_t *>(Aligned_Calloc(1, piece.numBytes));
      CopyFromIov(iov, piece.iovOffset, overlay->data, piece.numBytes);
      Overlay **tail = &page->overlays;
      while (*tail != nullptr) {
        tail = &(*tail)->next;
      }
      *tail = overlay;
    } else {
      CopyFromIov(iov, piece.iovOffset,
                  page->buffer + ((piece.firstSector - page->firstSector) << kSectorShift),
                  piece.numBytes);
    }
  }
  WriteOp *op = TakeRecord(cache->freeWrites);
  op->cache = cache;
  op->caller = request;
  op->firstPage = firstPage;
  op->lastPage = lastPage;
  op->numBytes = iov->numBytes;
  op->token = {};
  op->token.outstanding = iov->numBytes;
  op->token.callback = WriteDone;
  op->token.callbackData = op;
  return op;
}

/* From one look at the chain: the smallest grain of its extents, or what the create type implies
 * (0 for none), and the name of its top disk (a new string). The look fails when the chain's
 * information cannot be had, as when a remote disk's connection is lost. */
DivuVovError ChainGrainAndName(DiskHandle *handle, const DivuVovInfo *info, uint64_t *grainOut,
                               char **nameOut) {
  DiskChain *chain = handle->chain;
  DiskChainInfo *chainInfo = nullptr;
  DivuVovError error = chain->interface->getInfo(chain, &chainInfo);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  uint64_t grain = 0;
  char *name = nullptr;
  if (chainInfo != nullptr) {
    for (uint32_t l = 0; l < chainInfo->numLinks; l++) {
      const DiskLinkInfo *link = chainInfo->linkInfo[l];
      for (uint32_t e = 0; link != nullptr && e < link->numExtents; e++) {
        uint64_t size = link->extentInfo[e]->grainSize;
        if (size != 0 && (grain == 0 || size < grain)) {
          grain = size;
        }
      }
    }
    if (chainInfo->numLinks != 0 && chainInfo->linkInfo[0]->fileName != nullptr) {
      name = Util_SafeStrdup(chainInfo->linkInfo[0]->fileName);
    }
    chain->interface->freeInfo(chainInfo);
  }
  if (grain == 0 && DivuVov_IsSparseCreateType(info->createType)) {
    grain = info->createType == 4 ? 64 : 128;
  }
  *grainOut = grain;
  *nameOut = name != nullptr ? name : Util_SafeStrdup("");
  return Success();
}

bool IsPowerOfTwo(uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

uint32_t Log2(uint64_t value) {
  uint32_t shift = 0;
  while ((1ULL << shift) < value) {
    shift++;
  }
  return shift;
}

/* Drops every page nobody uses; pages being filled stay. */
void DropAll(Cache *cache, Deferred &deferred) {
  for (PageList *list : {&cache->cacheList, &cache->readAheadList}) {
    Page *page = list->head;
    while (page != nullptr) {
      Page *next = page->next;
      if ((page->flags & DATACACHE_PAGE_BUSY) == 0) {
        DropPage(cache, page, deferred);
      }
      page = next;
    }
  }
}

void AppendPageLine(std::string &line, const Page *page, const Waiter *traced) {
  char text[96];
  snprintf(text, sizeof text, "%" PRIu64 " ", page->number);
  line += text;
  static const char kLetters[] = "CHBVRF";
  for (uint32_t bit = 0; bit < 6; bit++) {
    if ((page->flags & (1U << bit)) != 0) {
      line += kLetters[bit];
    }
  }
  for (const Waiter *waiter = page->waiters; waiter != nullptr; waiter = waiter->next) {
    snprintf(text, sizeof text, " %s%s:%" PRIu64 ":%" PRIu64, "R", waiter == traced ? "*" : "",
             waiter->firstSector, waiter->numBytes);
    line += text;
  }
}

void DumpList(const PageList &list) {
  constexpr size_t kLineBuffer = 4136;
  std::string line;
  for (const Page *page = list.head; page != nullptr; page = page->next) {
    std::string entry;
    AppendPageLine(entry, page, nullptr);
    if (line.size() + entry.size() + 2 > kLineBuffer) {
      Log(CACHE_PREFIX "%s\n", line.c_str());
      line.clear();
    }
    line += entry;
    line += "  ";
  }
  if (!line.empty()) {
    Log(CACHE_PREFIX "%s\n", line.c_str());
  }
}

/* Runs work on the handle's cache under its lock, then what work deferred; false without a
 * cache. */
template <typename Work>
bool UnderLock(DiskHandle *handle, Work work) {
  Cache *cache = CacheOf(handle);
  if (cache == nullptr) {
    return false;
  }
  Deferred deferred;
  {
    std::lock_guard<std::mutex> guard(cache->lock);
    work(cache, deferred);
  }
  RunDeferred(cache, deferred);
  return true;
}

}  // namespace

DivuVovError DataCache_Init(DiskHandle *handle, const DivuVovInfo *info,
                            const DataCacheParams *params) {
  DivuVovInfo *ownInfo = nullptr;
  if (info == nullptr) {
    DivuVovError error = DivuVovGetInfoInt(handle, false, &ownInfo, nullptr);
    if (DivuVov_IsFailure(error)) {
      Log(CACHE_PREFIX "%s: Failed to get info: %s (%d)\n", "DataCache_Init",
          DivuVov_Err2String(error), static_cast<int>(error));
      return error;
    }
    info = ownInfo;
  }
  uint64_t cacheSectors =
      (static_cast<uint64_t>(params->cacheSectorsHigh) << 32) | params->cacheSectorsLow;
  uint32_t pageSectors = params->pageSectors;
  DivuVovError result = Success();
  if (!IsPowerOfTwo(pageSectors) || pageSectors > kMaxPageSectors || cacheSectors < pageSectors ||
      (params->readAheadSectors != 0 &&
       (params->readAheadSectors < pageSectors || params->readAheadSectors > cacheSectors))) {
    result = Fail(DIVUVOV_INVAL);
  }
  uint64_t capacity = info->capacity;
  uint64_t grain = 0;
  char *name = nullptr;
  if (DivuVov_IsSuccess(result)) {
    result = ChainGrainAndName(handle, info, &grain, &name);
  }
  if (ownInfo != nullptr) {
    DivuVov_FreeInfo(ownInfo);
  }
  if (DivuVov_IsFailure(result)) {
    return result;
  }
  if (grain != 0 && grain < pageSectors && IsPowerOfTwo(grain)) {
    pageSectors = static_cast<uint32_t>(grain);
  }

  auto *cache = new Cache();
  cache->handle = handle;
  cache->name = name;
  cache->params = *params;
  cache->pageSectors = pageSectors;
  cache->shift = Log2(pageSectors);
  cache->numPages = cacheSectors >> cache->shift;
  cache->capacity = capacity;
  cache->diskPages = (capacity + pageSectors - 1) >> cache->shift;
  cache->grainPages = grain >> cache->shift;
  /* The hash keeps the low bits; a bucket count that is a power of two makes the mask exact. */
  uint64_t buckets = 1;
  while (buckets < 2 * cache->numPages) {
    buckets <<= 1;
  }
  cache->bucketMask = buckets - 1;
  cache->pageBuckets = static_cast<Page **>(Util_SafeCalloc(buckets, sizeof(Page *)));
  cache->shadowBuckets = static_cast<Shadow **>(Util_SafeCalloc(buckets, sizeof(Shadow *)));
  cache->cacheList.limit = cache->numPages;
  cache->readAheadList.limit = cache->numPages / 4 == 0 ? 1 : cache->numPages / 4;
  cache->freeList.limit = kFreeListLimit;
  cache->readAheadOn = params->readAheadSectors != 0;
  uint64_t windowMax = params->readAheadSectors >> cache->shift;
  cache->windowMax = windowMax == 0 ? 1 : windowMax;
  cache->startWindow = params->readAheadStartSectors >> cache->shift;
  if (cache->startWindow > cache->windowMax) {
    cache->startWindow = cache->windowMax;
  }
  cache->window = cache->startWindow;
  uint64_t ioPages = kReadAheadIOSectors >> cache->shift;
  cache->ioPages = ioPages < cache->windowMax ? ioPages : cache->windowMax;
  uint64_t listMax = 4 * cache->windowMax;
  cache->readAheadListMax = listMax < cache->numPages ? listMax : cache->numPages;
  cache->readAheadInFlightLimit = params->readAheadInFlight == 0 ? 1 : params->readAheadInFlight;
  cache->readAheadPerCall = params->readAheadPerCall;
  handle->dataCache = cache;
  return Success();
}

DivuVovError DataCache_RWv(DiskHandle *handle, IOV *iov, DiskLinkRequest *request) {
  Cache *cache = CacheOf(handle);
  if (iov->numSectors == 0 || iov->startSector >= cache->capacity ||
      iov->numSectors > cache->capacity - iov->startSector) {
    DiskLink_RequestDone(request, request->outstanding,
                         static_cast<uint32_t>(Fail(DIVUVOV_OUTOFRANGE)));
    return Async();
  }
  uint64_t firstPage = iov->startSector >> cache->shift;
  uint64_t lastPage = (iov->startSector + iov->numSectors - 1) >> cache->shift;
  Deferred deferred;
  bool bypass = false;
  WriteOp *write = nullptr;
  {
    std::lock_guard<std::mutex> guard(cache->lock);
    cache->requests++;
    if (!iov->read) {
      write = Write(cache, iov, request, firstPage, lastPage, deferred);
    } else if (RangeHasWrites(cache, firstPage, lastPage)) {
      /* A page with a write in flight may not be filled from the disk yet. */
      bypass = true;
      cache->bypassedReads++;
    } else {
      Read(cache, iov, request, firstPage, lastPage, deferred);
    }
  }
  if (!bypass && write == nullptr) {
    /* The read may be finished, and the disk closed, once this returns. */
    RunDeferred(cache, deferred);
    return Async();
  }
  RunDeferred(cache, deferred);
  DiskChain *chain = handle->chain;
  if (bypass) {
    DivuVovError error = chain->interface->queueIO(chain, iov, request, 0);
    if (!IsAsync(error)) {
      Log(CACHE_PREFIX "DoRWv: '%s' %s(%" PRIu64 ":%" PRIu64 ") error %d\n", cache->name, "R",
          iov->startSector, iov->numSectors, static_cast<int>(error));
      DiskLink_RequestDone(request, request->outstanding, static_cast<uint32_t>(error));
    }
  } else if (write != nullptr) {
    DivuVovError error = chain->interface->queueIO(chain, iov, &write->token, 0);
    if (!IsAsync(error)) {
      Log(CACHE_PREFIX "DoRWv: '%s' %s(%" PRIu64 ":%" PRIu64 ") error %d\n", cache->name, "W",
          iov->startSector, iov->numSectors, static_cast<int>(error));
      WriteDone(write, error);
    }
  }
  return Async();
}

void DataCache_Exit(DiskHandle *handle) {
  Cache *cache = CacheOf(handle);
  if (!UnderLock(handle, [](Cache *locked, Deferred &deferred) {
        while (locked->queueHead != nullptr) {
          DropPage(locked, locked->queueHead, deferred);
        }
      })) {
    return;
  }
  Deferred deferred;
  handle->chain->interface->flush(handle->chain);
  {
    std::lock_guard<std::mutex> guard(cache->lock);
    cache->freeList.limit = 0;
    cache->numFreeWaiters = kFreeListLimit;
    for (PageList *list : {&cache->readAheadList, &cache->cacheList}) {
      while (list->head != nullptr) {
        DropPage(cache, list->head, deferred);
      }
    }
    while (cache->freeList.head != nullptr) {
      Page *page = cache->freeList.head;
      ListRemove(page);
      FreePage(page);
    }
  }
  RunDeferred(cache, deferred);
  for (uint64_t b = 0; b <= cache->bucketMask; b++) {
    while (cache->shadowBuckets[b] != nullptr) {
      Shadow *shadow = cache->shadowBuckets[b];
      cache->shadowBuckets[b] = shadow->hashNext;
      free(shadow);
    }
  }
  while (cache->freeWaiters != nullptr) {
    Waiter *waiter = cache->freeWaiters;
    cache->freeWaiters = waiter->next;
    free(waiter);
  }
  FreeRecords(cache->freeFills);
  FreeRecords(cache->freeWrites);
  free(cache->name);
  free(cache->pageBuckets);
  free(cache->shadowBuckets);
  delete cache;
  handle->dataCache = nullptr;
}

void DataCacheInvalidate(DiskHandle *handle) {
  UnderLock(handle, [handle](Cache *cache, Deferred &deferred) {
    DropAll(cache, deferred);
    /* A grown disk has more pages, and its old last page may have been short. */
    cache->capacity = handle->chain->capacity;
    cache->diskPages = (cache->capacity + cache->pageSectors - 1) >> cache->shift;
    cache->havePrevious = false;
    cache->window = cache->startWindow;
  });
}

bool DataCacheGetFigures(DiskHandle *handle, DataCacheFigures *figures) {
  Cache *cache = CacheOf(handle);
  if (cache == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> guard(cache->lock);
  *figures = {cache->pageSectors,     cache->numPages,
              cache->cacheList.count, cache->readAheadList.count,
              cache->window,          cache->windowMax,
              cache->pageHits,        cache->chainReads,
              cache->bypassedReads,   cache->writesInFlight};
  return true;
}

bool DataCacheGetPage(DiskHandle *handle, uint64_t pageNumber, uint32_t *flags,
                      uint64_t *numSectors) {
  Cache *cache = CacheOf(handle);
  if (cache == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> guard(cache->lock);
  const Page *page = Lookup(cache, pageNumber);
  if (page == nullptr) {
    return false;
  }
  *flags = page->flags & 0xFF;
  *numSectors = page->numSectors;
  return true;
}

void DataCacheDump(DiskHandle *handle) {
  Cache *cache = CacheOf(handle);
  if (cache == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(cache->lock);
  Log(CACHE_PREFIX "%d: Page cache %s\n", static_cast<int>(cache->requests), cache->name);
  Log(CACHE_PREFIX "Page cache list\n");
  DumpList(cache->cacheList);
  Log(CACHE_PREFIX "Page read ahead list\n");
  DumpList(cache->readAheadList);
}

void DataCacheDumpThrottled(DiskHandle *handle) {
  static std::atomic<uint32_t> calls{0};
  if (calls.fetch_add(1, std::memory_order_relaxed) % 1000 == 0) {
    DataCacheDump(handle);
  }
}
