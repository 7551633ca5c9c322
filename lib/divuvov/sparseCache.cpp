/*
 * Grain directory and grain table caches: the whole directory in memory, one buffer per touched
 * table with its loaded flag, and the I/O that waits for a table being read.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "memaligned.h"
#include "panic.h"
#include "sparseInt.h"
#include "util.h"

namespace {

// A slot has three states: null is absent, this value is present with all bytes zero, and anything
// else is a buffer the slot owns. The address is a tag that must not be read, written or freed, so
// code that uses a slot's bytes compares with it first.
uint8_t *const kZeroMarker = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(0xdeadbeef));

uint8_t *NewZeroedBuffer(size_t bytes) {
  uint8_t *buffer = static_cast<uint8_t *>(Aligned_Malloc(bytes));
  memset(buffer, 0, bytes);
  return buffer;
}

}  // namespace

/*
 * Buffer cache.
 */
uint8_t *GCacheZeroMarker() {
  return kZeroMarker;
}

GCache *GCacheCreate(uint64_t numSlots, size_t bufferBytes) {
  GCache *cache = static_cast<GCache *>(Util_SafeCalloc(1, sizeof(GCache)));
  cache->numSlots = numSlots;
  cache->bufferBytes = bufferBytes;
  // With no slots the arrays still get one element each, while numSlots stays 0 so that the free
  // loop visits none.
  size_t count = numSlots == 0 ? 1 : static_cast<size_t>(numSlots);
  cache->slots = static_cast<uint8_t **>(Util_SafeCalloc(count, sizeof(uint8_t *)));
  cache->useCounts = static_cast<uint8_t *>(Util_SafeCalloc(count, 1));
  return cache;
}

void GCacheFree(GCache *cache) {
  if (cache == nullptr) {
    return;
  }
  Aligned_Free(cache->zeroBuffer);
  for (uint64_t i = 0; i < cache->numSlots; i++) {
    if (cache->slots[i] != nullptr && cache->slots[i] != kZeroMarker) {
      Aligned_Free(cache->slots[i]);
    }
  }
  free(cache->slots);
  free(cache->useCounts);
  free(cache);
}

// True for the marker as well as for a real buffer. It does not tell whether the contents have
// arrived; the table cache keeps its loaded flags for that.
bool GCacheIsPresent(const GCache *cache, uint64_t slot) {
  return cache->slots[slot] != nullptr;
}

bool GCacheIsMarker(const GCache *cache, uint64_t slot) {
  return cache->slots[slot] == kZeroMarker;
}

const uint8_t *GCacheZeroBuffer(GCache *cache) {
  if (cache->zeroBuffer == nullptr) {
    cache->zeroBuffer = NewZeroedBuffer(cache->bufferBytes);
  }
  return cache->zeroBuffer;
}

// The slot must be present. A marker slot yields the shared zero buffer, so the pointer goes stale
// when GCacheGetForWrite later gives the slot a buffer of its own.
const uint8_t *GCacheGetForRead(GCache *cache, uint64_t slot) {
  uint8_t *buffer = cache->slots[slot];
  VERIFY(buffer != nullptr);
  return buffer == kZeroMarker ? GCacheZeroBuffer(cache) : buffer;
}

uint8_t *GCacheGetForWrite(GCache *cache, uint64_t slot) {
  // Writing through the shared zero buffer would change all marker slots at once, so the slot
  // first gets private zeroed memory.
  if (cache->slots[slot] == kZeroMarker) {
    cache->slots[slot] = NewZeroedBuffer(cache->bufferBytes);
  }
  VERIFY(cache->slots[slot] != nullptr);
  return cache->slots[slot];
}

uint8_t *GCacheFill(GCache *cache, uint64_t slot) {
  VERIFY(cache->slots[slot] == nullptr);
  cache->slots[slot] = NewZeroedBuffer(cache->bufferBytes);
  return cache->slots[slot];
}

// Returns true only when this call turned a real buffer into the marker. Pointers handed out
// earlier for that buffer are dangling afterwards.
bool GCacheReleaseIfZero(GCache *cache, uint64_t slot) {
  uint8_t *buffer = cache->slots[slot];
  if (buffer == nullptr || buffer == kZeroMarker) {
    return false;
  }
  for (size_t i = 0; i < cache->bufferBytes; i++) {
    if (buffer[i] != 0) {
      return false;
    }
  }
  GCacheZeroBuffer(cache);
  Aligned_Free(buffer);
  cache->slots[slot] = kZeroMarker;
  return true;
}

void GCacheDrop(GCache *cache, uint64_t slot) {
  if (cache->slots[slot] != nullptr && cache->slots[slot] != kZeroMarker) {
    Aligned_Free(cache->slots[slot]);
  }
  cache->slots[slot] = nullptr;
  // Clearing the count lets an unpin that arrives after the drop find 0 and leave it there.
  cache->useCounts[slot] = 0;
}

void GCachePin(GCache *cache, uint64_t slot) {
  cache->useCounts[slot]++;
}

void GCacheUnpin(GCache *cache, uint64_t slot) {
  // At 0 the byte would wrap to 255 and the slot would look pinned.
  if (cache->useCounts[slot] > 0) {
    cache->useCounts[slot]--;
  }
}

/*
 * Grain table cache.
 */
GTCache *GTCacheCreate(uint64_t numSlots, size_t bufferBytes) {
  GTCache *cache = static_cast<GTCache *>(Util_SafeCalloc(1, sizeof(GTCache)));
  cache->buffers = GCacheCreate(numSlots, bufferBytes);
  cache->numSlots = numSlots;
  // Kept apart from presence because a table's buffer is in its slot from the start of its read,
  // while the flag is set when the bytes have arrived.
  cache->loaded =
      static_cast<uint8_t *>(Util_SafeCalloc(numSlots == 0 ? 1 : static_cast<size_t>(numSlots), 1));
  return cache;
}

// Waiters still on the list are freed without a call to their callbacks.
void GTCacheFree(GTCache *cache) {
  if (cache == nullptr) {
    return;
  }
  GTCacheWaiter *waiter = cache->waitersHead;
  while (waiter != nullptr) {
    GTCacheWaiter *next = waiter->next;
    free(waiter);
    waiter = next;
  }
  GCacheFree(cache->buffers);
  free(cache->loaded);
  free(cache);
}

bool GTCacheIsLoaded(const GTCache *cache, uint64_t table) {
  return cache->loaded[table] != 0;
}

void GTCacheSetLoaded(GTCache *cache, uint64_t table) {
  cache->loaded[table] = 1;
}

void GTCacheClearLoaded(GTCache *cache, uint64_t table) {
  cache->loaded[table] = 0;
}

void GTCachePin(GTCache *cache, uint64_t table) {
  GCachePin(cache->buffers, table);
}

void GTCacheUnpin(GTCache *cache, uint64_t table) {
  GCacheUnpin(cache->buffers, table);
}

bool GTCacheIsPresent(const GTCache *cache, uint64_t table) {
  return GCacheIsPresent(cache->buffers, table);
}

// Does not look at the loaded flag: while a read is under way this returns the buffer being
// filled, so GTCacheIsLoaded has to be asked first.
const uint8_t *GTCacheGetTable(GTCache *cache, uint64_t table) {
  return GCacheGetForRead(cache->buffers, table);
}

uint8_t *GTCacheGetTableForWrite(GTCache *cache, uint64_t table) {
  return GCacheGetForWrite(cache->buffers, table);
}

uint32_t GTCacheGetEntry(GTCache *cache, uint64_t table, uint32_t entry) {
  return Sparse_GetEntry(GCacheGetForRead(cache->buffers, table), entry);
}

void GTCacheSetEntry(GTCache *cache, uint64_t table, uint32_t entry, uint32_t value) {
  Sparse_SetEntry(GCacheGetForWrite(cache->buffers, table), entry, value);
}

// The slot already holds the zeroed buffer when fill runs, so the table counts as present inside
// the callback. Fill may start a read, and may also finish it and drop the table before this
// returns.
void GTCacheFill(GTCache *cache, uint64_t table, void (*fill)(void *data, uint8_t *buffer),
                 void *data) {
  fill(data, GCacheFill(cache->buffers, table));
}

bool GTCacheReleaseIfZero(GTCache *cache, uint64_t table) {
  return GCacheReleaseIfZero(cache->buffers, table);
}

void GTCacheDrop(GTCache *cache, uint64_t table) {
  GCacheDrop(cache->buffers, table);
  cache->loaded[table] = 0;
}

// All tables share one list, and appending at its tail makes the waiters of one table run in the
// order they came. The data pointer is passed on as it is and is not freed with the waiter.
void GTCacheAddWaiter(GTCache *cache, uint64_t table, GTCacheWaiterFn callback, void *data) {
  GTCacheWaiter *waiter = static_cast<GTCacheWaiter *>(Util_SafeMalloc(sizeof(GTCacheWaiter)));
  waiter->tableIndex = table;
  waiter->callback = callback;
  waiter->data = data;
  waiter->next = nullptr;
  if (cache->waitersTail != nullptr) {
    cache->waitersTail->next = waiter;
  } else {
    cache->waitersHead = waiter;
  }
  cache->waitersTail = waiter;
}

bool GTCacheHasWaiters(const GTCache *cache, uint64_t table) {
  for (const GTCacheWaiter *waiter = cache->waitersHead; waiter != nullptr; waiter = waiter->next) {
    if (waiter->tableIndex == table) {
      return true;
    }
  }
  return false;
}

void GTCacheWakeWaiters(GTCache *cache, uint64_t table) {
  /* A table being read again (present, not loaded) keeps its waiters for that read. */
  while (GTCacheIsLoaded(cache, table) || !GTCacheIsPresent(cache, table)) {
    GTCacheWaiter *previous = nullptr;
    GTCacheWaiter *waiter = cache->waitersHead;
    while (waiter != nullptr && waiter->tableIndex != table) {
      previous = waiter;
      waiter = waiter->next;
    }
    if (waiter == nullptr) {
      return;
    }
    if (previous != nullptr) {
      previous->next = waiter->next;
    } else {
      cache->waitersHead = waiter->next;
    }
    if (cache->waitersTail == waiter) {
      cache->waitersTail = previous;
    }
    // The waiter is unlinked and freed before its callback runs, so a callback that queues a new
    // waiter or starts a new read finds a consistent list. The search then starts again from the
    // head.
    GTCacheWaiterFn callback = waiter->callback;
    void *data = waiter->data;
    free(waiter);
    callback(data);
  }
}

/*
 * Grain directory cache.
 */
void GDCacheFree(GDCache *cache) {
  if (cache != nullptr) {
    Aligned_Free(cache->entries);
    free(cache);
  }
}

uint32_t GDCacheGetEntry(const GDCache *cache, uint64_t table) {
  return Sparse_GetEntry(cache->entries, table);
}

void GDCacheSetEntry(GDCache *cache, uint64_t table, uint32_t sector) {
  Sparse_SetEntry(cache->entries, table, sector);
}

bool GDCacheIsAllocated(const GDCache *cache, uint64_t table) {
  return GDCacheGetEntry(cache, table) != 0;
}

// Relies on each redundant table lying as far from its directory as the primary table from its
// own. With gdOffset 21, rgdOffset 1 and a primary entry of 30 the answer is 30 + 1 - 21 = 10.
uint64_t SparseExtentRGTSector(const SparseExtent *extent, uint64_t table) {
  return GDCacheGetEntry(extent->grainMD->gdCache, table) + extent->header.rgdOffset -
         extent->header.gdOffset;
}

// Sets the fields of grainMD only after the directory has been read, so a failure leaves them as
// they were and frees the new cache. Expects no directory to be loaded yet, since the pointer is
// simply replaced.
DivuVovError GTCacheLoadGD(SparseExtent *extent) {
  SparseGrainMD *grainMD = extent->grainMD;
  /* The directory's size comes from the header: it must be in the file before it is allocated. */
  DivuVovError bounds = SparseExtentCheckDirectoryInFile(extent);
  if (DivuVov_IsFailure(bounds)) {
    return bounds;
  }
  uint64_t numGTs = SparseExtentNumGTs(extent);
  size_t bytes = static_cast<size_t>(Sparse_GDSectors(numGTs) * SPARSE_SECTOR_SIZE);
  GDCache *cache = static_cast<GDCache *>(Util_SafeCalloc(1, sizeof(GDCache)));
  cache->numEntries = numGTs;
  cache->bytes = bytes;
  cache->entries = static_cast<uint8_t *>(Aligned_Malloc(bytes == 0 ? SPARSE_SECTOR_SIZE : bytes));
  memset(cache->entries, 0, bytes == 0 ? SPARSE_SECTOR_SIZE : bytes);
  DivuVovError error = SparseExtentReadGD(extent, false, cache->entries);
  if (DivuVov_IsFailure(error)) {
    GDCacheFree(cache);
    return error;
  }
  grainMD->gdCache = cache;
  grainMD->gdOffset = SparseExtentGDOffset(extent);
  grainMD->grainSize = SparseExtentGrainSize(extent);
  grainMD->numGTEsPerGT = SparseExtentGTEsPerGT(extent);
  grainMD->gtBytes = SparseExtentGTBytes(extent);
  grainMD->numGTs = numGTs;
  return error;
}

/*
 * Loading one table into its slot.
 */
namespace {

// The state of one table read, alive from SparseExtentLoadGTAllocated to SparseExtentLoadGTDone,
// which frees it. The I/O request points at entry, so the record must stay at its address until
// the read completes.
struct LoadGTContext {
  SparseExtent *extent;
  uint64_t table;
  bool causedByRead;
  SparseLoadGTDoneFn done;
  void *data;
  struct iovec entry;
};

// The single end of a table read, reached as the storage completion or by a direct call when the
// read ended at once. It unpins the slot, marks the table loaded or drops it, frees the context,
// answers the requester and then wakes the waiters.
void SparseExtentLoadGTDone(void *contextData, uint32_t, uint64_t bytes, ObjLibError objError) {
  LoadGTContext *context = static_cast<LoadGTContext *>(contextData);
  SparseExtent *extent = context->extent;
  GTCache *cache = extent->grainMD->gtCache;
  uint64_t table = context->table;
  GTCacheUnpin(cache, table);

  DivuVovError error = DivuVov_MakeErrorFromObjLib(objError);
  // A short read is an error too, because the rest of the buffer would pass for empty entries.
  if (DivuVov_IsSuccess(error) && bytes != context->entry.iov_len) {
    error = DivuVov_MakeErrorFromErrno(EIO);
  }
  if (DivuVov_IsFailure(error)) {
    Log("DIVUVOV-SPARSE: \"%s\" : failed to load GT cache entry %d.\n",
        extent->fileName != nullptr ? extent->fileName : "", static_cast<int>(table));
    /* Whatever the read left in the buffer is not the table: the next I/O reads it again. */
    GTCacheDrop(cache, table);
  } else {
    GTCacheSetLoaded(cache, table);
    // A table loaded for a write keeps its buffer even when it is all zero, since setting an entry
    // would have to turn the marker back into one.
    if (context->causedByRead) {
      GTCacheReleaseIfZero(cache, table);
    }
  }
  SparseLoadGTDoneFn done = context->done;
  void *data = context->data;
  free(context);
  // The requester runs before the waiters and may start new I/O, but it must not free the table
  // cache, which is used once more below.
  done(data, error);
  // Waiters are woken after a failure too. The slot is then empty, and the first one that starts a
  // new read keeps the rest waiting for that read.
  GTCacheWakeWaiters(cache, table);
}

void LoadGTFill(void *contextData, uint8_t *buffer) {
  LoadGTContext *context = static_cast<LoadGTContext *>(contextData);
  SparseExtent *extent = context->extent;
  GTCache *cache = extent->grainMD->gtCache;
  GTCachePin(cache, context->table);
  GTCacheClearLoaded(cache, context->table);
  context->entry = {buffer, extent->grainMD->gtBytes};
  if (extent->objHandle == 0) {
    Log("DIVUVOV-SPARSE:Obj handle closed unexpectedly at %s\n", "SparseExtentLoadGTAllocated");
    SparseExtentLoadGTDone(context, 0, 0, ObjLib_MakeError(OBJLIB_INVALOBJID, 0));
    return;
  }
  uint64_t sector = GDCacheGetEntry(extent->grainMD->gdCache, context->table);
  ObjLibIORequest request = {};
  request.entries = &context->entry;
  request.numEntries = 1;
  request.isWrite = 0;
  request.offset = sector * SPARSE_SECTOR_SIZE;
  request.numBytes = context->entry.iov_len;
  request.completion = SparseExtentLoadGTDone;
  request.completionData = context;
  ObjLibError answer = ObjLib_Queue(extent->objHandle, &request);
  // Any answer but OBJLIB_ASYNC is final and is completed here. A success passes the full byte
  // count so that it is not taken for a short read.
  if (answer != OBJLIB_ASYNC) {
    SparseExtentLoadGTDone(context, 0, ObjLib_IsSuccess(answer) ? request.numBytes : 0, answer);
  }
}

}  // namespace

// The table must have a nonzero directory entry, as 0 would read the start of the file, and its
// slot must be empty. The done callback may run before this returns, when the read ends at once.
void SparseExtentLoadGTAllocated(SparseExtent *extent, uint64_t table, bool causedByRead,
                                 SparseLoadGTDoneFn done, void *data) {
  LoadGTContext *context = static_cast<LoadGTContext *>(Util_SafeCalloc(1, sizeof(LoadGTContext)));
  context->extent = extent;
  context->table = table;
  context->causedByRead = causedByRead;
  context->done = done;
  context->data = data;
  GTCacheFill(extent->grainMD->gtCache, table, LoadGTFill, context);
}
