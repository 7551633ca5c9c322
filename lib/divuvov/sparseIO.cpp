/*
 * The sparse kind's data path. Pieces are split by grain table and classified grain by grain
 * (allocated, unallocated, zeroed); allocated grains are read and written in place, compressed
 * grains are inflated, and writes into grains without data allocate new grains at the end of the
 * file, taking the rest of a partly written grain from the parent link or from zeros.
 *
 * There is no lock. Metadata writes are synchronous, so the file's tables change in the order
 * the cache does; a piece that needs a table still being read or made waits on the table cache's
 * waiter list, and a piece that touches a grain being allocated waits on its pending range.
 */
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cryptoSector.h"
#include "diskChain.h"
#include "divuVovEncryption.h"
#include "divuVovInt.h"
#include "iovector.h"
#include "log.h"
#include "memaligned.h"
#include "sparseExtentInt.h"
#include "util.h"

/* A piece waiting for a pending range to be written. */
struct SparsePendingWaiter {
  // RunWaiters calls this after freeing the node, so the callback gets nothing but data, and data
  // must hold everything needed to go on.
  void (*callback)(void *data);
  void *data;
  SparsePendingWaiter *next;
};

namespace {

constexpr uint64_t kSector = SPARSE_SECTOR_SIZE;
/* Grain-table entries hold sectors in 32 bits. */
constexpr uint64_t kMaxEntrySector = UINT32_MAX;
/* Tables an extent may have: their slots are kept in memory. */
constexpr uint64_t kMaxTables = 1ull << 27;

SparseGrainMD *MD(SparseOpenExtent *open) {
  return open->sparse.grainMD;
}

const char *NameOf(const SparseOpenExtent *open) {
  return open->sparse.fileName != nullptr ? open->sparse.fileName : "";
}

unsigned long long U64(uint64_t value) {
  return static_cast<unsigned long long>(value);
}

// Sectors one table covers: 128-sector grains and 512 entries give 65,536. Dividing an extent
// sector by this yields its table number.
uint64_t TableSpan(const SparseGrainMD *md) {
  return md->grainSize * md->numGTEsPerGT;
}

bool IsCompressed(const SparseOpenExtent *open) {
  return open->sparse.compression != nullptr;
}

bool HasMarkers(const SparseOpenExtent *open) {
  return !open->sparse.isLegacy && (open->sparse.header.flags & SPARSE_FLAG_MARKERS) != 0;
}

bool UsesZeroedGTEs(const SparseOpenExtent *open) {
  return !open->sparse.isLegacy && (open->sparse.header.flags & SPARSE_FLAG_ZEROED_GTE) != 0;
}

// The flag alone is not enough: the redundant directory must have been loaded by
// SparseExtentInitGrainMD as well, because it says where the copies live.
bool HasRedundantTables(const SparseOpenExtent *open) {
  return !open->sparse.isLegacy && (open->sparse.header.flags & SPARSE_FLAG_REDUNDANT) != 0 &&
         open->redundantDirectory != nullptr;
}

// Reports part of a request as finished. Failed parts report their byte count too, since a request
// ends when its outstanding bytes are used up; a part reported twice or not at all would end it
// early or never.
void Complete(DiskLinkRequest *request, uint64_t bytes, DivuVovError error) {
  DiskLink_RequestDone(request, bytes, static_cast<uint32_t>(error));
}

DivuVovError HandleClosed(const char *where) {
  Log("DIVUVOV-SPARSE:Obj handle closed unexpectedly at %s\n", where);
  // Falls back to EBADF when errno is 0, so the answer cannot turn into a success.
  return DivuVov_MakeErrorFromErrno(errno != 0 ? static_cast<uint32_t>(errno) : EBADF);
}

/* The first numSectors of *iov as a vector of their own; when that is all of it, the vector
 * itself, and *iov becomes NULL. */
IOV *Front(IOV **iov, uint64_t numSectors) {
  // Ownership moves to the caller in both cases. A null *iov afterwards is how Classify knows that
  // the piece is used up.
  if (numSectors == (*iov)->numSectors) {
    IOV *whole = *iov;
    *iov = nullptr;
    return whole;
  }
  return IOV_Split(*iov, numSectors, kSector);
}

/* Where new data goes: the end of data, or the legacy allocation point of the legacy-delta
 * kind. */
uint64_t AllocationPoint(const SparseOpenExtent *open) {
  // The two kinds keep this number in different fields, so appends go through this function and
  // SetAllocationPoint instead of touching endOfDataSector themselves.
  return open->sparse.legacyDelta ? open->sparse.legacyHeader.freeSector
                                  : open->sparse.endOfDataSector;
}

void SetAllocationPoint(SparseOpenExtent *open, uint64_t sector) {
  SparseExtent *sparse = &open->sparse;
  if (!sparse->legacyDelta) {
    sparse->endOfDataSector = sector;
    return;
  }
  sparse->legacyHeader.freeSector = static_cast<uint32_t>(sector);
  /* The legacy-delta file grows in steps of 0x8000 sectors ahead of its data. */
  uint64_t fileSectors = open->openFileSizeBytes / kSector;
  if (sector > fileSectors) {
    // Rounds up to a full step: sector 0x8001 gives 0x10000, while 0x8000 stays 0x8000. If the
    // file cannot be grown, the remembered size stays as it was and the next call beyond it tries
    // again.
    uint64_t grown = (sector + 0x7FFF) / 0x8000 * 0x8000;
    if (ObjLib_IsSuccess(ObjLib_Truncate(sparse->objHandle, grown * kSector))) {
      open->openFileSizeBytes = grown * kSector;
    }
  }
  // For this kind the end of data only moves forward here, even when the allocation point is set
  // to a lower sector.
  if (sector > sparse->endOfDataSector) {
    sparse->endOfDataSector = sector;
  }
}

/* Takes back the space of an append that failed, when nothing was appended after it: the
 * allocation point moves back to start and the file is cut back to it, so that no grain or table
 * that no entry names stays behind. Space with later appends after it stays. */
void TakeBackAppend(SparseOpenExtent *open, uint64_t start, uint64_t end) {
  SparseExtent *sparse = &open->sparse;
  // The append is the last one exactly when the allocation point still equals its end. If sectors
  // 1000 to 1128 failed but a later append moved the point to 1256, moving back to 1000 would give
  // the later data's space away, so the range is just logged.
  if (AllocationPoint(open) != end || start > end) {
    Log("DIVUVOV-SPARSE: \"%s\" : sectors %Lu to %Lu of a failed append stay unused.\n",
        NameOf(open), U64(start), U64(end));
    return;
  }
  if (sparse->legacyDelta) {
    /* The file keeps its size: it grows in steps ahead of the data. */
    sparse->legacyHeader.freeSector = static_cast<uint32_t>(start);
    return;
  }
  sparse->endOfDataSector = start;
  uint64_t size = 0;
  // The file is cut only when it is longer than start, because truncating a shorter one would
  // extend it. A failed cut is merely logged: the end of data has already moved back, and the next
  // append reuses the space.
  if (sparse->objHandle != 0 && ObjLib_IsSuccess(ObjLib_GetSize(sparse->objHandle, &size)) &&
      size > start * kSector &&
      !ObjLib_IsSuccess(ObjLib_Truncate(sparse->objHandle, start * kSector))) {
    Log("DIVUVOV-SPARSE: \"%s\" : could not cut a failed append off the file.\n", NameOf(open));
  }
}

/*
 * Runs of grains.
 */
struct Run {
  uint64_t sectors;
  uint32_t state;      /* EXTENT_SOURCE_THIS, _PARENT or _ZEROED */
  uint32_t firstEntry; /* entry of the run's first grain */
  uint32_t value;      /* that entry */
};

// Maps an entry to the place its data comes from. The unallocated value defers to the parent and
// MAGIC_GTE reads as zeros; other values are the file sector where the grain starts.
uint32_t StateOf(uint32_t entry) {
  return entry == SPARSE_GTE_UNALLOCATED ? EXTENT_SOURCE_PARENT
         : entry == MAGIC_GTE            ? EXTENT_SOURCE_ZEROED
                                         : EXTENT_SOURCE_THIS;
}

/* From sector on, at most maxSectors (which stay inside one table): grains of one state, joined
 * while they are allocated and contiguous in the file, or hold the same unallocated value. */
Run RunLength(SparseGrainMD *md, uint64_t sector, uint64_t maxSectors, bool coalesce,
              uint32_t maxGrains) {
  const uint64_t grainSize = md->grainSize;
  const uint32_t numEntries = md->numGTEsPerGT;
  uint64_t table = Sparse_GTIndex(sector, grainSize, numEntries);
  uint32_t index = Sparse_GTEIndex(sector, grainSize, numEntries);
  const uint8_t *entries = GTCacheGetTable(md->gtCache, table);
  uint32_t value = Sparse_GetEntry(entries, index);
  // The first grain may be entered in the middle: with 128-sector grains, sector 130 leaves 128 -
  // 2 = 126 sectors up to the grain's end. The table must be present and loaded in the cache, as
  // its entries are read directly.
  Run run = {std::min(grainSize - sector % grainSize, maxSectors), StateOf(value), index, value};
  if (!coalesce) {
    return run;
  }
  uint32_t grains = 1;
  while (run.sectors < maxSectors && grains < maxGrains && index + grains < numEntries) {
    uint32_t next = Sparse_GetEntry(entries, index + grains);
    // An allocated run goes on only if the next entry is the next grain in the file: after 1000,
    // with 128-sector grains, it must be 1128, then 1256. The sum is taken in 64 bits, so an entry
    // near the 32-bit limit cannot wrap round to a small match. Runs without data need equal
    // entries.
    bool joins = run.state == EXTENT_SOURCE_THIS
                     ? next > MAGIC_GTE && next == static_cast<uint64_t>(value) + grains * grainSize
                     : next == value;
    if (!joins) {
      break;
    }
    // The last grain may be wanted only in part, so the length is capped at what was asked for.
    run.sectors = std::min(run.sectors + grainSize, maxSectors);
    grains++;
  }
  return run;
}

/*
 * Classification (slot 3).
 */
struct ClassifyContext {
  // The arguments of Classify, kept while a table is loaded. The context owns iov until
  // ClassifyResume passes it back or ClassifyLoadDone frees it on failure.
  SparseOpenExtent *open;
  DiskLink *link;
  void *requester;
  IOV *iov;
  DiskLinkRequest *request;
  void *hook;
  uint32_t flags;
};

void Classify(SparseOpenExtent *open, DiskLink *link, void *requester, IOV *iov,
              DiskLinkRequest *request, void *hook, uint32_t flags);

void HandBack(SparseOpenExtent *open, DiskLink *link, void *requester, IOV *piece,
              DiskLinkRequest *request, uint32_t state, void *hook, uint32_t flags,
              uint64_t splitSectors) {
  while (piece != nullptr) {
    // Cuts from the front while more than splitSectors remain: 300 sectors with a split of 128 go
    // out as 128, 128 and 44. The last part is the piece itself, which ends the loop.
    IOV *part = splitSectors != 0 && piece->numSectors > splitSectors
                    ? IOV_Split(piece, splitSectors, kSector)
                    : piece;
    if (part == piece) {
      piece = nullptr;
    }
    // Read before the call, because the chain takes the part over and it may be gone when the call
    // returns.
    uint64_t bytes = part->numBytes;
    DivuVovError result = link->interface->extentIOToChain(link, requester, &open->sparse.extent,
                                                           part, request, state, hook, flags);
    // An answer other than ASYNC means that nobody will complete this part later, so it is
    // completed here with its full byte count.
    if (!IsAsync(result)) {
      Complete(request, bytes, result);
    }
  }
}

void ClassifyResume(void *data) {
  auto *context = static_cast<ClassifyContext *>(data);
  // Starts classification afresh instead of trusting what was known before the wait, since the
  // table's entries may have changed. Classify takes the vector; only the context is deleted here.
  Classify(context->open, context->link, context->requester, context->iov, context->request,
           context->hook, context->flags);
  delete context;
}

void ClassifyLoadDone(void *data, DivuVovError error) {
  auto *context = static_cast<ClassifyContext *>(data);
  if (DivuVov_IsFailure(error)) {
    Complete(context->request, context->iov->numBytes, error);
    IOV_Free(context->iov);
    delete context;
    return;
  }
  ClassifyResume(context);
}

void Classify(SparseOpenExtent *open, DiskLink *link, void *requester, IOV *iov,
              DiskLinkRequest *request, void *hook, uint32_t flags) {
  SparseGrainMD *md = MD(open);
  const uint64_t span = TableSpan(md);
  const SparseTuning tuning = SparseExtentTuning();
  while (iov != nullptr && iov->numSectors != 0) {
    uint64_t sector = iov->startSector;
    uint64_t table = sector / span;
    if (table >= md->numGTs) {
      // The rest of the piece is failed as one. Leaving the loop with iov still set lets the free
      // after it release the vector.
      Complete(request, iov->numBytes, Fail(DIVUVOV_OUTOFRANGE));
      break;
    }
    // Stops at the table's end: with a span of 65,536, a piece of 100 sectors at 65,500 gives 36
    // here and 64 in the next round.
    uint64_t inTable = std::min(span - sector % span, iov->numSectors);
    // Without a table none of its grains can have data, so the whole stretch goes to the parent in
    // one step and nothing is read.
    if (!GDCacheIsAllocated(md->gdCache, table)) {
      HandBack(open, link, requester, Front(&iov, inTable), request, EXTENT_SOURCE_PARENT, hook,
               flags, tuning.splitSectors);
      continue;
    }
    GTCache *cache = md->gtCache;
    if (!GTCacheIsPresent(cache, table) || !GTCacheIsLoaded(cache, table)) {
      bool absent = !GTCacheIsPresent(cache, table);
      // Only this table's share of the piece waits; the loop goes on with the following tables.
      // Parts of one request can therefore finish out of order.
      auto *context =
          new ClassifyContext{open, link, requester, Front(&iov, inTable), request, hook, flags};
      if (absent) {
        // The first piece to need the table starts the load, and later ones find it present but
        // not loaded and queue up. The context must not be used after either call, because its
        // callback deletes it.
        SparseExtentLoadGTAllocated(&open->sparse, table, context->iov->read, ClassifyLoadDone,
                                    context);
      } else {
        GTCacheAddWaiter(cache, table, ClassifyResume, context);
      }
      continue;
    }
    // Joins grains whatever the coalesce option says; that option governs the transfers in
    // Process. Here only the longest run is limited.
    Run run = RunLength(md, sector, inTable, true, tuning.coalesceGrains);
    HandBack(open, link, requester, Front(&iov, run.sectors), request, run.state, hook, flags,
             tuning.splitSectors);
  }
  IOV_Free(iov);
}

/*
 * Table write policies and flushes.
 */
void MarkDirty(SparseDirtySet *set, uint64_t table) {
  // Skipping tables already marked keeps count equal to the number of set flags. The array is null
  // for the redundant set of an extent without redundant tables, and marking does nothing then.
  if (set->dirty == nullptr || set->dirty[table] != 0) {
    return;
  }
  set->dirty[table] = 1;
  set->count++;
  set->lowest = std::min(set->lowest, table);
}

void ClearDirty(SparseDirtySet *set, uint64_t table) {
  // Leaves lowest alone: it is a lower bound where FlushSet starts to search, not necessarily a
  // dirty table.
  if (set->dirty != nullptr && set->dirty[table] != 0) {
    set->dirty[table] = 0;
    set->count--;
  }
}

uint64_t TableSector(SparseOpenExtent *open, bool redundant, uint64_t table) {
  return redundant ? SparseExtentRedundantGTSector(open, table)
                   : GDCacheGetEntry(MD(open)->gdCache, table);
}

void LogTableWriteFailure(SparseOpenExtent *open, bool redundant, uint64_t table,
                          uint64_t requested, DivuVovError error) {
  Log("DIVUVOV-SPARSE: \"%s\" : Failed to write %sGT %d. Requested %Lu bytes, returned %Lu "
      "byte(s). %s (%Lx).\n",
      NameOf(open), redundant ? "R" : "", static_cast<int>(table), U64(requested), U64(0),
      DivuVov_Err2String(error), U64(error));
}

/* Writes tables first .. first + count - 1, which lie one after the other, in one request. */
DivuVovError WriteTables(SparseOpenExtent *open, bool redundant, uint64_t first, uint64_t count) {
  SparseGrainMD *md = MD(open);
  SparseDirtySet *set = redundant ? &md->rgtDirty : &md->gtDirty;
  uint64_t sector = TableSector(open, redundant, first);
  for (uint64_t k = 0; k < count; k++) {
    ClearDirty(set, first + k);
  }
  // Sector 0 means that the table has no place in the file. Its flag has just been cleared, so it
  // counts as done and flushes do not come back to it.
  if (sector == 0) {
    return Success();
  }
  DivuVovError error;
  if (count == 1) {
    error = SparseExtentWriteBytes(open->sparse.objHandle, sector * kSector,
                                   GTCacheGetTable(md->gtCache, first), md->gtBytes);
  } else {
    // Gathers the cached tables into one write without copying them. The const_cast is there
    // because iovec has no const form; a write only reads the buffers.
    std::vector<struct iovec> entries(count);
    for (uint64_t k = 0; k < count; k++) {
      entries[k] = {const_cast<uint8_t *>(GTCacheGetTable(md->gtCache, first + k)), md->gtBytes};
    }
    error =
        SparseExtentQueueSync(open->sparse.objHandle, entries.data(), static_cast<uint32_t>(count),
                              true, sector * kSector, count * md->gtBytes, nullptr);
  }
  if (DivuVov_IsFailure(error)) {
    LogTableWriteFailure(open, redundant, first, count * md->gtBytes, error);
    /* Still to be written: a later flush tries again. */
    for (uint64_t k = 0; k < count; k++) {
      MarkDirty(set, first + k);
    }
  }
  return error;
}

DivuVovError FlushSet(SparseOpenExtent *open, bool redundant, uint64_t batch) {
  SparseGrainMD *md = MD(open);
  SparseDirtySet *set = redundant ? &md->rgtDirty : &md->gtDirty;
  const uint64_t gtSectors = Sparse_GTSectors(md->numGTEsPerGT);
  // Tables can share a write only if each fills whole sectors; otherwise the second one's bytes
  // would start inside the first one's last sector.
  const bool joinable = md->gtBytes % kSector == 0;
  uint64_t table = set->lowest;
  while (set->count != 0 && table < md->numGTs) {
    if (set->dirty[table] == 0) {
      table++;
      continue;
    }
    // Recorded before the write, so that after a failure the next flush starts at this table
    // again.
    set->lowest = table;
    uint64_t sector = TableSector(open, redundant, table);
    uint64_t count = 1;
    // Extends the run while the next table number is dirty and also lies next in the file: with
    // 4-sector tables, one at sector 100 is joined by one at 104 and then 108. Neighbouring
    // numbers alone prove nothing, since tables are appended in the order they are first needed.
    while (joinable && count < batch && table + count < md->numGTs &&
           set->dirty[table + count] != 0 &&
           TableSector(open, redundant, table + count) == sector + count * gtSectors) {
      count++;
    }
    DivuVovError error = WriteTables(open, redundant, table, count);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    table += count;
  }
  // With nothing dirty the bound goes back to the last table, so the next MarkDirty can lower it
  // to its own table.
  if (set->count == 0) {
    set->lowest = md->numGTs == 0 ? 0 : md->numGTs - 1;
  }
  return Success();
}

// Decides what one update writes at once. Policies 1 and 4 write nothing and leave the table dirty
// for SparseExtentFlush, 2 writes a table when updates move on to another, 3 writes after a number
// of updates, and other values write immediately.
DivuVovError ApplyPolicy(SparseOpenExtent *open, bool redundant, uint32_t policy, uint64_t table) {
  SparseGrainMD *md = MD(open);
  SparseDirtySet *set = redundant ? &md->rgtDirty : &md->gtDirty;
  switch (policy) {
    case 1:
    case 4:
      return Success();
    case 2: {
      // Updates to tables 5, 5 and 6 write table 5 at the third one; table 6 stays dirty until a
      // later update leaves it or a flush comes.
      int64_t last = md->lastGTWritten;
      if (last >= 0 && static_cast<uint64_t>(last) != table &&
          set->dirty[static_cast<uint64_t>(last)] != 0) {
        return WriteTables(open, redundant, static_cast<uint64_t>(last), 1);
      }
      return Success();
    }
    case 3:
      // Below the threshold the tables just collect. At it, the whole set is written one table per
      // request. A threshold of 0 or 1 would collect nothing, so it falls through to
      // write-through.
      if (md->flushThreshold > 1) {
        return md->gtUpdates >= md->flushThreshold ? FlushSet(open, redundant, 1) : Success();
      }
      [[fallthrough]];
    default:
      /* Write-through, also for a policy this code does not know. */
      return set->dirty[table] != 0 ? WriteTables(open, redundant, table, 1) : Success();
  }
}

/* One update of table: marks it dirty and writes what the policies ask for now. */
DivuVovError UpdateTable(SparseOpenExtent *open, uint64_t table) {
  SparseGrainMD *md = MD(open);
  // Counts updates, not different tables: ten updates of one table move policy 3 ten steps towards
  // its threshold.
  md->gtUpdates++;
  MarkDirty(&md->gtDirty, table);
  DivuVovError result = Success();
  // The redundant copy is handled before the table itself, and a table without a place for one is
  // left out. A failure here does not stop the main table's turn; the first error is the one
  // returned.
  if (HasRedundantTables(open) && SparseExtentRedundantGTSector(open, table) != 0) {
    MarkDirty(&md->rgtDirty, table);
    result = ApplyPolicy(open, true, md->rgtPolicy, table);
  }
  DivuVovError error = ApplyPolicy(open, false, md->gtPolicy, table);
  if (DivuVov_IsSuccess(result)) {
    result = error;
  }
  // Reset only after both policies have seen the count. Were it cleared between them, the
  // redundant set would be flushed at the threshold and the main set would not.
  if ((md->gtPolicy == 3 || md->rgtPolicy == 3) && md->flushThreshold > 1 &&
      md->gtUpdates >= md->flushThreshold) {
    md->gtUpdates = 0;
  }
  // Set last, because policy 2 above compares the current table with the one before it.
  md->lastGTWritten = static_cast<int64_t>(table);
  return result;
}

/*
 * Pending ranges.
 */
SparsePendingRange *FindPending(SparseGrainMD *md, uint64_t sector, uint64_t numSectors) {
  for (SparsePendingRange *range = md->pending; range != nullptr; range = range->next) {
    // Both ranges exclude their end: a pending range of 128 sectors at 128 covers 128 to 255, so a
    // request from 256 on does not touch it.
    if (sector < range->firstSector + range->numSectors &&
        range->firstSector < sector + numSectors) {
      return range;
    }
  }
  return nullptr;
}

SparsePendingRange *AddPending(SparseGrainMD *md, uint64_t firstSector, uint64_t numSectors) {
  auto *range = static_cast<SparsePendingRange *>(Util_SafeCalloc(1, sizeof(SparsePendingRange)));
  range->firstSector = firstSector;
  range->numSectors = numSectors;
  range->next = md->pending;
  md->pending = range;
  return range;
}

void AddPendingWaiter(SparsePendingRange *range, void (*callback)(void *), void *data) {
  auto *waiter =
      static_cast<SparsePendingWaiter *>(Util_SafeCalloc(1, sizeof(SparsePendingWaiter)));
  waiter->callback = callback;
  waiter->data = data;
  // Appends at the tail, so waiters later run in the order they came and writes to the same
  // sectors keep their order.
  SparsePendingWaiter **tail = &range->waiters;
  while (*tail != nullptr) {
    tail = &(*tail)->next;
  }
  *tail = waiter;
}

/* Takes the range off the list; its waiters, oldest first, are handed back to run. */
SparsePendingWaiter *RemovePending(SparseGrainMD *md, SparsePendingRange *range) {
  // Unlinks and frees the range but does not run the waiters, which lets FinishGrainWrite complete
  // its own request first. After this call the range pointer is dead.
  for (SparsePendingRange **at = &md->pending; *at != nullptr; at = &(*at)->next) {
    if (*at == range) {
      *at = range->next;
      break;
    }
  }
  SparsePendingWaiter *waiters = range->waiters;
  free(range);
  return waiters;
}

void RunWaiters(SparsePendingWaiter *waiter) {
  while (waiter != nullptr) {
    // The node's contents are taken out and the node freed before the call. The callback re-enters
    // Process, which may queue the piece again on another range with a node of its own.
    SparsePendingWaiter *next = waiter->next;
    void (*callback)(void *) = waiter->callback;
    void *data = waiter->data;
    free(waiter);
    callback(data);
    waiter = next;
  }
}

/*
 * The data path (slot 4).
 */
void Process(SparseOpenExtent *open, void *requester, IOV *iov, bool owned,
             DiskLinkRequest *request);

/* The rest of a piece that waits for something; owns its vector. */
struct RestContext {
  SparseOpenExtent *open;
  void *requester;
  IOV *iov;
  DiskLinkRequest *request;
};

RestContext *NewRest(SparseOpenExtent *open, void *requester, IOV *iov, bool owned,
                     DiskLinkRequest *request) {
  // A vector the caller keeps is duplicated, since it may be gone by the time the wait ends. The
  // rest can therefore always be resumed as owned.
  return new RestContext{open, requester, owned ? iov : IOV_Duplicate(iov), request};
}

void RestResume(void *data) {
  auto *rest = static_cast<RestContext *>(data);
  // Looks everything up again from the piece's current start; the entries may have changed during
  // the wait. Process frees the vector, so only the context is deleted here.
  Process(rest->open, rest->requester, rest->iov, true, rest->request);
  delete rest;
}

void RestFail(RestContext *rest, DivuVovError error) {
  // Fails just the part still waiting; parts before it were split off and report for themselves.
  Complete(rest->request, rest->iov->numBytes, error);
  IOV_Free(rest->iov);
  delete rest;
}

void RestLoadDone(void *data, DivuVovError error) {
  if (DivuVov_IsFailure(error)) {
    RestFail(static_cast<RestContext *>(data), error);
    return;
  }
  RestResume(data);
}

/* A table for a write into a table that has none: a zeroed table appended at the end of data,
 * which moves past it, then its directory entry. Tables go to the file as plain bytes, the form
 * every table load reads; no redundant copy is written, since the redundant directory has no
 * place for one. */
void CreateTable(SparseOpenExtent *open, uint64_t table, RestContext *rest) {
  SparseGrainMD *md = MD(open);
  GTCache *cache = md->gtCache;
  uint64_t gtSectors = Sparse_GTSectors(md->numGTEsPerGT);
  uint64_t sector = AllocationPoint(open);
  // Checked before anything changes, so a table that 32-bit entries could not reach leaves cache,
  // directory and file as they were.
  if (sector + gtSectors > kMaxEntrySector) {
    Log("DIVUVOV-SPARSE: \"%s\" : failed to create GT #%d.\n", NameOf(open),
        static_cast<int>(table));
    RestFail(rest, Fail(DIVUVOV_OUTOFRANGE));
    return;
  }
  uint8_t *buffer = GCacheFill(cache->buffers, table);
  GTCachePin(cache, table);
  /* Loading until it is on disk: other pieces for it wait. */
  GTCacheClearLoaded(cache, table);
  // Set in memory before either write, because the directory write below takes its four bytes from
  // this cached copy. The failure branch puts it back to 0.
  GDCacheSetEntry(md->gdCache, table, static_cast<uint32_t>(sector));
  SetAllocationPoint(open, sector + gtSectors);
  DivuVovError error =
      SparseExtentWriteBytes(open->sparse.objHandle, sector * kSector, buffer, md->gtBytes);
  if (DivuVov_IsFailure(error)) {
    Log("DIVUVOV-SPARSE: \"%s\" : failed to create GT #%d.\n", NameOf(open),
        static_cast<int>(table));
  } else {
    // Only the one changed entry is written: table 300 lies 1,200 bytes into the directory. Doing
    // this after the table's own write means that the directory on disk never names a table that
    // has not been written.
    uint64_t entryOffset = SparseExtentGDOffset(&open->sparse) * kSector + table * 4;
    error = SparseExtentWriteBytes(open->sparse.objHandle, entryOffset,
                                   md->gdCache->entries + table * 4, 4);
    if (DivuVov_IsFailure(error)) {
      Log("DIVUVOV-SPARSE: \"%s\" : failed to write GD to disk. %Lu byte(s) processed. %s "
          "(%Lx).\n",
          NameOf(open), U64(0), DivuVov_Err2String(error), U64(error));
    }
  }
  GTCacheUnpin(cache, table);
  if (DivuVov_IsFailure(error)) {
    // Undoes entry, cached table and file space before any piece is woken. A woken waiter then
    // finds no table and starts over, rather than using one that never reached the file.
    GDCacheSetEntry(md->gdCache, table, 0);
    GTCacheDrop(cache, table);
    TakeBackAppend(open, sector, sector + gtSectors);
    RestFail(rest, error);
    GTCacheWakeWaiters(cache, table);
    return;
  }
  // Must precede the resume: a piece that finds the table present but not loaded would queue
  // itself as a waiter. The piece that made the table goes first, then those that came after it.
  GTCacheSetLoaded(cache, table);
  RestResume(rest);
  GTCacheWakeWaiters(cache, table);
}

/* Completion of a transfer whose token carries the piece's bytes. */
void TransferDone(void *data, uint32_t token, uint64_t bytes, ObjLibError objError) {
  DivuVovError error = DivuVov_MakeErrorFromObjLib(objError);
  // A transfer that reports success but moved too few bytes becomes EIO. The full count is still
  // reported, so the request can end.
  if (DivuVov_IsSuccess(error) && bytes != token) {
    error = DivuVov_MakeErrorFromErrno(EIO);
  }
  Complete(static_cast<DiskLinkRequest *>(data), token, error);
}

/* An allocated, uncompressed run: one transfer in place. */
void DirectIO(SparseOpenExtent *open, IOV *piece, DiskLinkRequest *request, const Run &run) {
  SparseExtent *sparse = &open->sparse;
  uint64_t grainSize = MD(open)->grainSize;
  // With 128-sector grains and an entry of 1000, a piece at sector 130 starts at file sector 1000
  // + 2. One offset serves the whole run because RunLength joins only grains that follow each
  // other in the file.
  uint64_t offset = (run.value + piece->startSector % grainSize) * kSector;
  uint64_t bytes = piece->numBytes;
  // The completion gets the byte count back through a 32-bit token, so larger pieces take the
  // other path along with encrypted ones; there a request piece record carries the count.
  if (sparse->sectorKey == nullptr && bytes <= UINT32_MAX) {
    ObjLibIORequest transfer = {};
    transfer.entries = piece->entries;
    transfer.numEntries = piece->numEntries;
    transfer.isWrite = piece->read ? 0 : 1;
    transfer.offset = offset;
    transfer.numBytes = bytes;
    transfer.token = static_cast<uint32_t>(bytes);
    transfer.completion = TransferDone;
    transfer.completionData = request;
    ObjLibError answer = ObjLib_Queue(sparse->objHandle, &transfer);
    // Any answer but ASYNC means the completion will not be called, so it is called here. A failed
    // answer counts 0 bytes.
    if (answer != OBJLIB_ASYNC) {
      TransferDone(request, transfer.token, ObjLib_IsSuccess(answer) ? bytes : 0, answer);
    }
    return;
  }
  // The last argument of the transfer is a disk sector, the extent's start plus the position in
  // the extent, and not a file sector. WriteNewGrains numbers its sectors the same way, so both
  // sides agree on a sector's number.
  DiskLinkRequestPiece *record = DiskLink_NewRequestPiece(request, bytes);
  ObjLibError answer =
      DivuVovEncryption_RWv(sparse->sectorKey, sparse->objHandle, piece->entries, piece->numEntries,
                            !piece->read, offset, bytes, DiskLink_RequestPieceDone, record,
                            sparse->extent.info.startSector + piece->startSector);
  if (answer != OBJLIB_ASYNC) {
    DiskLink_RequestPieceDone(record, 0, 0, answer);
  }
}

struct CompressedRead {
  DiskLinkRequest *request;
  IOV *piece; /* its entries receive the data */
};

void CompressedReadDone(void *data, uint32_t, uint64_t bytes, ObjLibError objError) {
  auto *context = static_cast<CompressedRead *>(data);
  DivuVovError error = DivuVov_MakeErrorFromObjLib(objError);
  // The vector holds the expected count, so it is freed only after the completion has been
  // reported.
  uint64_t expected = context->piece->numBytes;
  if (DivuVov_IsSuccess(error) && bytes != expected) {
    error = DivuVov_MakeErrorFromErrno(EIO);
  }
  Complete(context->request, expected, error);
  IOV_Free(context->piece);
  delete context;
}

/* A read inside one compressed grain. */
void CompressedReadIO(SparseOpenExtent *open, IOV *piece, bool owned, DiskLinkRequest *request,
                      const Run &run) {
  SparseExtent *sparse = &open->sparse;
  uint64_t grainSize = MD(open)->grainSize;
  // Rounds down to the grain: sector 300 with 128-sector grains gives 256, and the data starts 44
  // sectors into the inflated grain. Process does not join grains of compressed extents, so the
  // piece stays within this one.
  uint64_t grainStart = piece->startSector - piece->startSector % grainSize;
  auto *context = new CompressedRead{request, owned ? piece : IOV_Duplicate(piece)};
  Compression_ReadGrain(sparse->compression, sparse->sectorKey, sparse->objHandle,
                        context->piece->entries, context->piece->numEntries, grainStart, run.value,
                        grainSize, (piece->startSector - grainStart) * kSector,
                        sparse->endOfDataSector, CompressedReadDone, context, HasMarkers(open));
}

struct AlignedDeleter {
  void operator()(uint8_t *buffer) const { Aligned_Free(buffer); }
};
using AlignedBytes = std::unique_ptr<uint8_t, AlignedDeleter>;

AlignedBytes NewAligned(size_t bytes) {
  // A request for zero bytes still gets one sector.
  return AlignedBytes(static_cast<uint8_t *>(Aligned_Malloc(bytes == 0 ? kSector : bytes)));
}

/* Sectors of the compressed record whose first sector is record, from its header. */
uint64_t RecordSectorsOf(const SparseOpenExtent *open, const uint8_t *record) {
  const bool markers = HasMarkers(open);
  SparseGrainRecordHeader header;
  SparseGrainRecord_DecodeHeader(record, markers, &header);
  CryptoSectorKey *key = open->sparse.sectorKey;
  // Adds the record header, the compressed data and, with a key, the encryption overhead, then
  // rounds up. A 12-byte header and 1,000 bytes of data make 1,012 bytes, which is 2 sectors of
  // 512.
  uint64_t used = SparseGrainRecord_HeaderSize(markers) + header.size +
                  (key != nullptr ? CryptoSectorKey_GetOverhead(key, header.size) : 0);
  return (used + kSector - 1) / kSector;
}

/* A write into an allocated compressed grain: allowed only for the last record of the file,
 * which is read, changed and written again in its place. Synchronous. */
DivuVovError CompressedRewrite(SparseOpenExtent *open, IOV *piece, const Run &run) {
  SparseExtent *sparse = &open->sparse;
  const char *name = NameOf(open);
  bool async = false;
  // Refused on an asynchronous handle, because the read, the inflation and the write below run one
  // after the other within this call.
  if (ObjLib_IsSuccess(ObjLib_IsHandleAsync(sparse->objHandle, &async)) && async) {
    Log("DIVUVOV-SPARSE: \"%s\" : can't RMW compressed disk with async AIOMgr.\n", name);
    return Fail(DIVUVOV_RDONLY);
  }
  const uint64_t grainSize = MD(open)->grainSize;
  const uint64_t grainBytes = grainSize * kSector;
  const uint64_t grainStart = piece->startSector - piece->startSector % grainSize;
  const uint64_t recordSector = run.value;
  const bool markers = HasMarkers(open);
  uint64_t endOfData = sparse->endOfDataSector;
  if (recordSector >= endOfData) {
    return DivuVov_MakeErrorFromObjLib(ObjLib_MakeError(OBJLIB_READEOF, 0));
  }
  // The record's length is in its header, which is not read yet, so the longest possible record is
  // read, cut off at the end of data.
  uint64_t readSectors =
      std::min(Compression_MaxRecordSectors(sparse->compression, sparse->sectorKey, grainSize),
               endOfData - recordSector);
  AlignedBytes record = NewAligned(readSectors * kSector);
  DivuVovError error = SparseExtentReadBytes(sparse->objHandle, recordSector * kSector,
                                             record.get(), readSectors * kSector);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  uint64_t recordSectors = RecordSectorsOf(open, record.get());
  // The record must end exactly where the data ends: at sector 5000 with 10 sectors, the end of
  // data has to be 5010. An interior record could not grow without running into the next one.
  if (recordSector + recordSectors != endOfData) {
    Log("DIVUVOV-SPARSE: \"%s\" : can't RMW interior of compressed sparse disk.\n", name);
    return Fail(DIVUVOV_RDONLY);
  }
  AlignedBytes grain = NewAligned(grainBytes);
  struct iovec grainEntry = {grain.get(), grainBytes};
  ObjLibError inflated =
      Compression_InflateRecord(sparse->compression, sparse->sectorKey, grainStart, markers,
                                record.get(), readSectors * kSector, grainBytes, 0, &grainEntry, 1);
  if (!ObjLib_IsSuccess(inflated)) {
    return DivuVov_MakeErrorFromObjLib(inflated);
  }
  // The whole grain has been inflated, so the new data can be laid over its part of it and the
  // sectors around the piece keep their contents.
  IOV_WriteIovToBuf(piece->entries, piece->numEntries,
                    grain.get() + (piece->startSector - grainStart) * kSector, piece->numBytes);
  CompressionRecord *rewritten = nullptr;
  uint64_t newSectors = 0;
  error = Compression_CompressGrain(sparse->compression, sparse->sectorKey, grainStart, &grainEntry,
                                    1, grainSize, markers, &newSectors, &rewritten);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  sparse->endOfDataSector = recordSector;
  struct iovec entry = {rewritten->buffer, rewritten->recordBytes};
  error = SparseExtentQueueSync(sparse->objHandle, &entry, 1, true, recordSector * kSector,
                                rewritten->recordBytes, nullptr);
  Compression_FreeRecord(rewritten);
  /* Whatever reached the file, the end of data covers it. */
  sparse->endOfDataSector = recordSector + std::max(newSectors, recordSectors);
  if (DivuVov_IsSuccess(error)) {
    sparse->endOfDataSector = recordSector + newSectors;
  }
  sparse->endOfStreamPending = markers;
  return error;
}

/* The table entry of grain (extent-relative) as the cache has it, else as the file does; scratch
 * holds a table read from the file, *scratchTable its index. */
DivuVovError EntryOfGrain(SparseOpenExtent *open, uint64_t grain, AlignedBytes *scratch,
                          uint64_t *scratchTable, uint32_t *value) {
  SparseGrainMD *md = MD(open);
  uint64_t table = grain / md->numGTEsPerGT;
  uint32_t entry = static_cast<uint32_t>(grain % md->numGTEsPerGT);
  *value = SPARSE_GTE_UNALLOCATED;
  // A grain outside the tables, or in a table that does not exist, counts as unallocated and is no
  // error.
  if (table >= md->numGTs || !GDCacheIsAllocated(md->gdCache, table)) {
    return Success();
  }
  // Presence alone does not do: a table still being loaded has no usable entries, so it is read
  // from the file instead.
  if (GTCacheIsPresent(md->gtCache, table) && GTCacheIsLoaded(md->gtCache, table)) {
    *value = GTCacheGetEntry(md->gtCache, table, entry);
    return Success();
  }
  // Neighbouring grains mostly share a table, so the one read last is reused. Its index is invalid
  // while a read is under way, which keeps a buffer half filled by a failed read from passing for
  // that table.
  if (!*scratch || *scratchTable != table) {
    if (!*scratch) {
      *scratch = NewAligned(md->gtBytes);
    }
    *scratchTable = UINT64_MAX;
    DivuVovError error =
        SparseExtentReadGT(&open->sparse, GDCacheGetEntry(md->gdCache, table), scratch->get());
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    *scratchTable = table;
  }
  *value = Sparse_GetEntry(scratch->get(), entry);
  return Success();
}

/* Sectors of the compressed record at sector, from its header. */
DivuVovError RecordSectors(SparseOpenExtent *open, uint64_t sector, uint64_t *sectors) {
  SparseExtent *sparse = &open->sparse;
  // One sector is enough, as the record header stands at the record's start.
  AlignedBytes first = NewAligned(kSector);
  DivuVovError error =
      SparseExtentReadBytes(sparse->objHandle, sector * kSector, first.get(), kSector);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  *sectors = RecordSectorsOf(open, first.get());
  return Success();
}

/* A write into a compressed extent changes a grain that holds data only in its place as the
 * file's last record, before anything else of the write is appended: the request is checked
 * whole against that rule before any grain of it is written, so that a write refused part-way
 * changes nothing. */
DivuVovError CheckCompressedWrite(SparseOpenExtent *open, const IOV *iov) {
  SparseExtent *sparse = &open->sparse;
  SparseGrainMD *md = MD(open);
  // Leaves before the last grain is worked out, because with no sectors that formula would step
  // back one sector.
  if (md == nullptr || iov->numSectors == 0) {
    return Success();
  }
  const uint64_t firstGrain = iov->startSector / md->grainSize;
  const uint64_t lastGrain = (iov->startSector + iov->numSectors - 1) / md->grainSize;
  AlignedBytes scratch;
  uint64_t scratchTable = UINT64_MAX;
  for (uint64_t grain = firstGrain; grain <= lastGrain; grain++) {
    uint32_t value = 0;
    DivuVovError error = EntryOfGrain(open, grain, &scratch, &scratchTable, &value);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    // A grain without data needs no old record; its new one is appended.
    if (value <= MAGIC_GTE) {
      continue;
    }
    bool async = false;
    if (ObjLib_IsSuccess(ObjLib_IsHandleAsync(sparse->objHandle, &async)) && async) {
      Log("DIVUVOV-SPARSE: \"%s\" : can't RMW compressed disk with async AIOMgr.\n", NameOf(open));
      return Fail(DIVUVOV_RDONLY);
    }
    uint64_t sectors = 0;
    if (grain == firstGrain) {
      error = RecordSectors(open, value, &sectors);
      if (DivuVov_IsFailure(error)) {
        return error;
      }
    }
    // Only the first grain may be a rewrite. If a write covers grains 4 and 5 and grain 5 is the
    // file's last record, storing grain 4 first appends behind it, and grain 5 is then an interior
    // record.
    if (grain != firstGrain || value + sectors != sparse->endOfDataSector) {
      Log("DIVUVOV-SPARSE: \"%s\" : can't RMW interior of compressed sparse disk.\n", NameOf(open));
      return Fail(DIVUVOV_RDONLY);
    }
  }
  return Success();
}

/*
 * New grains.
 */
struct GrainWrite {
  // Carries one write into new grains from WriteUnallocated through an optional parent read and
  // the file write to FinishGrainWrite, which deletes it. The buffers must live that long, because
  // transfers point into them.
  SparseOpenExtent *open;
  void *requester;
  DiskLinkRequest *request;
  IOV *piece; /* owned */
  uint64_t table;
  uint32_t firstEntry;
  uint32_t numGrains;
  uint64_t grainStart; /* extent sector of the first grain */
  // Sectors of the first grain before the piece; tailSectors counts those of the last grain after
  // it. Together with the piece they fill numGrains whole grains.
  uint64_t headSectors;
  uint64_t tailSectors;
  SparsePendingRange *range;
  AlignedBytes whole; /* parent data of the whole span, the piece copied in */
  AlignedBytes head;  /* parent data before the piece */
  AlignedBytes tail;  /* parent data after the piece */
  // The entries as they were before the write, which RestoreEntries puts back if the data does not
  // reach the file.
  std::vector<uint32_t> previous;
  uint64_t expectedBytes;
  uint64_t appendStart; /* the allocation point before the append */
  uint64_t appendEnd;   /* and after it */
  // Embedded here, so the write must not be freed before the parent read has completed.
  DiskLinkRequest parentRequest;
};

void FinishGrainWrite(GrainWrite *write, DivuVovError error) {
  // The range is removed first and its waiters run last. They go through Process again and have to
  // find the range gone and the table entries settled.
  SparsePendingWaiter *waiters = RemovePending(MD(write->open), write->range);
  Complete(write->request, write->piece->numBytes, error);
  IOV_Free(write->piece);
  delete write;
  RunWaiters(waiters);
}

void AppendZeros(std::vector<struct iovec> *entries, uint64_t bytes) {
  void *zeros = const_cast<void *>(DivuVovGetZeroBuffer());
  while (bytes != 0) {
    // The same shared buffer is listed as often as needed: two and a half times its size makes
    // three entries. It serves only as the source of writes.
    uint64_t chunk = std::min<uint64_t>(bytes, DIVUVOV_ZERO_BUFFER_SIZE);
    entries->push_back({zeros, static_cast<size_t>(chunk)});
    bytes -= chunk;
  }
}

// Judges by address, not by content: zeros held in another buffer are not recognised. Testing the
// length first keeps the subtraction at the end from wrapping.
bool InZeroBuffer(const void *base, size_t length) {
  auto *zeros = static_cast<const uint8_t *>(DivuVovGetZeroBuffer());
  auto *at = static_cast<const uint8_t *>(base);
  return zeros != nullptr && at >= zeros && length <= DIVUVOV_ZERO_BUFFER_SIZE &&
         static_cast<size_t>(at - zeros) <= DIVUVOV_ZERO_BUFFER_SIZE - length;
}

bool AllZero(const uint8_t *bytes, size_t length) {
  // If the first byte is 0 and each byte equals the one after it, all of them are 0. For a single
  // byte memcmp compares nothing and the first test decides.
  return length == 0 || (bytes[0] == 0 && memcmp(bytes, bytes + 1, length - 1) == 0);
}

/* The piece's data is the shared zero buffer (or it has none), and what surrounds it is zero. */
bool WritesOnlyZeros(const GrainWrite *write) {
  const IOV *piece = write->piece;
  for (uint32_t i = 0; i < piece->numEntries; i++) {
    if (!InZeroBuffer(piece->entries[i].iov_base, piece->entries[i].iov_len)) {
      return false;
    }
  }
  uint64_t headBytes = write->headSectors * kSector;
  uint64_t tailBytes = write->tailSectors * kSector;
  // In the joined buffer only the two ends are examined, as the middle is the piece already judged
  // above. A missing head or tail buffer stands for zeros and passes.
  if (write->whole) {
    uint64_t spanBytes = headBytes + piece->numBytes + tailBytes;
    return AllZero(write->whole.get(), headBytes) &&
           AllZero(write->whole.get() + spanBytes - tailBytes, tailBytes);
  }
  return (!write->head || AllZero(write->head.get(), headBytes)) &&
         (!write->tail || AllZero(write->tail.get(), tailBytes));
}

// Entry k gets firstValue + k * step: 1000 with a step of 128 gives 1000, 1128 and 1256. A step of
// 0 repeats one value, used for MAGIC_GTE and for a single compressed grain.
void SetEntries(GrainWrite *write, uint64_t firstValue, uint64_t step) {
  GTCache *cache = MD(write->open)->gtCache;
  for (uint32_t k = 0; k < write->numGrains; k++) {
    GTCacheSetEntry(cache, write->table, write->firstEntry + k,
                    static_cast<uint32_t>(firstValue + k * step));
  }
}

void RestoreEntries(GrainWrite *write) {
  GTCache *cache = MD(write->open)->gtCache;
  for (uint32_t k = 0; k < write->numGrains; k++) {
    GTCacheSetEntry(cache, write->table, write->firstEntry + k, write->previous[k]);
  }
}

void GrainWritten(void *data, uint32_t, uint64_t bytes, ObjLibError objError) {
  auto *write = static_cast<GrainWrite *>(data);
  SparseOpenExtent *open = write->open;
  DivuVovError error = DivuVov_MakeErrorFromObjLib(objError);
  // expectedBytes was set by WriteNewGrains for the kind of grain written, so a short write is
  // treated as a failed one.
  if (DivuVov_IsSuccess(error) && bytes != write->expectedBytes) {
    error = DivuVov_MakeErrorFromErrno(EIO);
  }
  if (DivuVov_IsFailure(error)) {
    Log("DIVUVOV-SPARSE: \"%s\" : failed to grow disk: %s (%Lx).\n", NameOf(open),
        DivuVov_Err2String(error), U64(error));
    ObjLib_Wait(open->sparse.objHandle, nullptr, nullptr);
    /* The table never named the grain on disk: the cache forgets it too. */
    RestoreEntries(write);
    TakeBackAppend(open, write->appendStart, write->appendEnd);
    SparseGrainMD *md = MD(open);
    // The minimum keeps the unsigned counter from dropping below zero.
    md->appendedSectors -= std::min(md->appendedSectors, write->appendEnd - write->appendStart);
    FinishGrainWrite(write, error);
    return;
  }
  /* The table names the grain only once the grain's data is in the file. */
  FinishGrainWrite(write, UpdateTable(open, write->table));
}

void PreallocDone(void *data, uint32_t, uint64_t, ObjLibError objError);

/* Grows the file's allocation ahead of the data, as the preallocation mode asks. */
void Preallocate(SparseOpenExtent *open) {
  SparseExtent *sparse = &open->sparse;
  uint64_t chunk = divuVovMiscOptions.preallocChunkSectors;
  // Does nothing when switched off, when the file grows in its own steps, or while an earlier
  // growth is still under way, so there is one growth at a time.
  if (sparse->legacyDelta || chunk == 0 || sparse->preallocMode == SPARSE_PREALLOC_NONE ||
      sparse->preallocInFlight || sparse->objHandle == 0) {
    return;
  }
  uint64_t endOfData = sparse->endOfDataSector;
  uint64_t target = std::max(sparse->preallocatedTo, endOfData);
  // Preempt mode keeps at least one chunk ahead of the data. With chunks of 1,000 sectors and data
  // ending at 5000, an allocation up to 5400 grows to 6400; with no headroom left the chunk is
  // doubled, giving 7000. The other mode waits until the data has caught up with the allocation.
  if (sparse->preallocMode == SPARSE_PREALLOC_PREEMPT) {
    if (target >= endOfData + chunk) {
      return;
    }
    if (target == endOfData) {
      chunk *= 2;
    }
  } else if (endOfData < target) {
    return;
  }
  uint64_t limit = SparseExtentOverhead(sparse) + sparse->extent.info.numSectors;
  // Growth stops at the metadata plus the extent's full size. Taking the larger of limit and
  // target keeps the result from falling below what is already allocated.
  uint64_t newEnd = std::min(target + chunk, std::max(limit, target));
  if (newEnd <= target) {
    return;
  }
  sparse->preallocInFlight = true;
  sparse->preallocatedTo = newEnd;
  bool synchronous = divuVovMiscOptions.sparseOption50 != 0;
  if (synchronous) {
    ObjLibError answer = ObjLib_SetAllocSize(sparse->objHandle, newEnd * kSector, nullptr, nullptr);
    PreallocDone(open, 0, 0, answer);
  } else {
    ObjLib_SetAllocSize(sparse->objHandle, newEnd * kSector, PreallocDone, open);
  }
}

void PreallocDone(void *data, uint32_t, uint64_t, ObjLibError objError) {
  auto *open = static_cast<SparseOpenExtent *>(data);
  SparseExtent *sparse = &open->sparse;
  sparse->preallocInFlight = false;
  if (ObjLib_IsSuccess(objError)) {
    // A success returns to preempt mode if the options ask for it, which also ends the on-demand
    // mode chosen after an earlier lack of space.
    if (strcasecmp(divuVovMiscOptions.preallocMode, "preempt") == 0) {
      sparse->preallocMode = SPARSE_PREALLOC_PREEMPT;
    }
    return;
  }
  // A full file system only lowers the mode to growth on demand. Another error turns preallocation
  // off, because Preallocate returns at once in that mode.
  bool noSpace =
      ObjLib_ErrorCode(objError) == OBJLIB_ERRNO && ObjLib_ErrorDetail(objError) == ENOSPC;
  sparse->preallocMode = noSpace ? SPARSE_PREALLOC_ONDEMAND : SPARSE_PREALLOC_NONE;
  uint64_t size = 0;
  uint64_t allocated = 0;
  // The planned size was recorded before the outcome was known. It is replaced by what is really
  // allocated, rounded up to sectors, or by 0 if that cannot be asked; Preallocate then starts
  // from the end of data.
  sparse->preallocatedTo = 0;
  if (ObjLib_IsSuccess(ObjLib_GetAllocSize(sparse->objHandle, &size, &allocated))) {
    sparse->preallocatedTo = (allocated + kSector - 1) / kSector;
  }
}

/* Writes the grains of a GrainWrite whose surroundings (head and tail) are known. */
void WriteNewGrains(GrainWrite *write) {
  SparseOpenExtent *open = write->open;
  SparseExtent *sparse = &open->sparse;
  SparseGrainMD *md = MD(open);
  const uint64_t grainSize = md->grainSize;
  write->previous.resize(write->numGrains);
  // Every entry is checked and saved before the first one changes, so leaving here needs no
  // undoing. An entry that already names a sector is refused, since replacing it would lose that
  // grain's data.
  for (uint32_t k = 0; k < write->numGrains; k++) {
    uint32_t value = GTCacheGetEntry(md->gtCache, write->table, write->firstEntry + k);
    if (value > MAGIC_GTE) {
      Log("DIVUVOV-SPARSE: \"%s\" : grain %u of GT #%d is already allocated.\n", NameOf(open),
          write->firstEntry + k, static_cast<int>(write->table));
      FinishGrainWrite(write, Fail(DIVUVOV_INVAL));
      return;
    }
    write->previous[k] = value;
  }
  // Grains of nothing but zeros need no space: their entries become MAGIC_GTE and only the table
  // is written.
  if (UsesZeroedGTEs(open) && WritesOnlyZeros(write)) {
    SetEntries(write, MAGIC_GTE, 0);
    FinishGrainWrite(write, UpdateTable(open, write->table));
    return;
  }

  const uint64_t spanBytes = write->numGrains * grainSize * kSector;
  std::vector<struct iovec> entries;
  // Lays out whole grains in file order, either as the joined buffer or as head, piece and tail.
  // Head or tail sectors without a buffer are written as zeros, since neither file nor parent has
  // data for them.
  if (write->whole) {
    entries.push_back({write->whole.get(), static_cast<size_t>(spanBytes)});
  } else {
    uint64_t headBytes = write->headSectors * kSector;
    uint64_t tailBytes = write->tailSectors * kSector;
    if (write->head) {
      entries.push_back({write->head.get(), static_cast<size_t>(headBytes)});
    } else {
      AppendZeros(&entries, headBytes);
    }
    entries.insert(entries.end(), write->piece->entries,
                   write->piece->entries + write->piece->numEntries);
    if (write->tail) {
      entries.push_back({write->tail.get(), static_cast<size_t>(tailBytes)});
    } else {
      AppendZeros(&entries, tailBytes);
    }
  }

  // Handles a single grain, as runs are not joined in compressed extents; that is why SetEntries
  // gets a step of 0 below.
  if (IsCompressed(open)) {
    CompressionRecord *record = nullptr;
    uint64_t recordSectors = 0;
    DivuVovError error =
        Compression_CompressGrain(sparse->compression, sparse->sectorKey, write->grainStart,
                                  entries.data(), static_cast<uint32_t>(entries.size()), grainSize,
                                  HasMarkers(open), &recordSectors, &record);
    uint64_t sector = AllocationPoint(open);
    if (DivuVov_IsSuccess(error) && sector + recordSectors > kMaxEntrySector) {
      Compression_FreeRecord(record);
      error = Fail(DIVUVOV_OUTOFRANGE);
    }
    if (DivuVov_IsFailure(error)) {
      FinishGrainWrite(write, error);
      return;
    }
    SetEntries(write, sector, 0);
    SetAllocationPoint(open, sector + recordSectors);
    write->appendStart = sector;
    write->appendEnd = sector + recordSectors;
    md->appendedSectors += recordSectors;
    sparse->endOfStreamPending = HasMarkers(open);
    // Counts the grain's plain bytes, although the record that goes to the file has another
    // length.
    write->expectedBytes = grainSize * kSector;
    Compression_WriteRecord(record, sparse->objHandle, sector, GrainWritten, write);
    return;
  }

  /* Uncompressed grains sit on grain boundaries of the file; a table appended before them, or a
   * legacy header whose metadata ends elsewhere, leaves a gap. */
  uint64_t sector = (AllocationPoint(open) + grainSize - 1) / grainSize * grainSize;
  uint64_t spanSectors = write->numGrains * grainSize;
  // The 1 is added because the sum is the first sector after the grains: the last sector itself
  // may still be UINT32_MAX.
  if (sector + spanSectors > kMaxEntrySector + 1) {
    Log("DIVUVOV-SPARSE: \"%s\" : failed to grow disk: %s (%Lx).\n", NameOf(open),
        "grain beyond the reach of the grain tables", U64(sector));
    FinishGrainWrite(write, Fail(DIVUVOV_OUTOFRANGE));
    return;
  }
  // Taken before the rounding, so a failed write gives back the gap as well. With the point at
  // 1000 and 128-sector grains, the data starts at 1024 and TakeBackAppend returns to 1000.
  write->appendStart = AllocationPoint(open);
  write->appendEnd = sector + spanSectors;
  SetEntries(write, sector, grainSize);
  // Set twice on purpose: Preallocate measures its headroom from the end of data and should see
  // where this write begins. Afterwards the point moves past the grains, before the transfer
  // starts, so that no other append gets the same sectors.
  SetAllocationPoint(open, sector);
  Preallocate(open);
  SetAllocationPoint(open, sector + spanSectors);
  md->appendedSectors += spanSectors;
  write->expectedBytes = spanBytes;
  if (sparse->sectorKey == nullptr) {
    ObjLibIORequest transfer = {};
    transfer.entries = entries.data();
    transfer.numEntries = static_cast<uint32_t>(entries.size());
    transfer.isWrite = 1;
    transfer.offset = sector * kSector;
    transfer.numBytes = spanBytes;
    transfer.completion = GrainWritten;
    transfer.completionData = write;
    ObjLibError answer = ObjLib_Queue(sparse->objHandle, &transfer);
    if (answer != OBJLIB_ASYNC) {
      GrainWritten(write, 0, ObjLib_IsSuccess(answer) ? spanBytes : 0, answer);
    }
    return;
  }
  ObjLibError answer = DivuVovEncryption_RWv(sparse->sectorKey, sparse->objHandle, entries.data(),
                                             static_cast<uint32_t>(entries.size()), true,
                                             sector * kSector, spanBytes, GrainWritten, write,
                                             sparse->extent.info.startSector + write->grainStart);
  if (answer != OBJLIB_ASYNC) {
    GrainWritten(write, 0, ObjLib_IsSuccess(answer) ? spanBytes : 0, answer);
  }
}

void ParentReadDone(void *data, DivuVovError error) {
  auto *write = static_cast<GrainWrite *>(data);
  if (DivuVov_IsFailure(error)) {
    Log("DIVUVOV-SPARSE: Failed to read grain from parent: %s (%d)\n", DivuVov_Err2String(error),
        static_cast<int>(error));
    FinishGrainWrite(write, error);
    return;
  }
  if (write->whole) {
    // The new data goes in only now, after the parent read; copied earlier, it would be
    // overwritten by the parent's sectors.
    IOV_WriteIovToBuf(write->piece->entries, write->piece->numEntries,
                      write->whole.get() + write->headSectors * kSector, write->piece->numBytes);
  }
  WriteNewGrains(write);
}

/* The link below the extent's own in the requester's chain; NULL when there is none or the
 * requester is not a chain. */
DiskLink *ParentLinkOf(SparseOpenExtent *open, void *requester) {
  if (open->link == nullptr || requester == nullptr) {
    return nullptr;
  }
  auto *chain = static_cast<DiskChain *>(requester);
  // The requester arrives as a bare pointer, and its interface field tells whether it is a chain.
  if (chain->interface != &diskChainInterface) {
    return nullptr;
  }
  // Walks down from the top until it meets this extent's link; the next node below is the parent.
  // The bottom link has none, and its missing sectors become zeros.
  for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
    if (node->link == open->link) {
      return node->parent != nullptr ? node->parent->link : nullptr;
    }
  }
  return nullptr;
}

void ReadFromParent(DiskLink *parent, void *requester, uint64_t sector, uint64_t numSectors,
                    uint8_t *buffer, DiskLinkRequest *request) {
  IOV iov;
  struct iovec entry;
  IOV_Init(&iov, &entry, sector, numSectors, kSector, buffer, true);
  parent->interface->rwv(parent, requester, &iov, request, nullptr, DISKLINK_IO_NO_READ_CACHE);
}

/* A write into grains without data: their other sectors come from the parent or are zeros. */
void WriteUnallocated(SparseOpenExtent *open, void *requester, IOV *piece, bool owned,
                      DiskLinkRequest *request, uint64_t table, const Run &run) {
  SparseGrainMD *md = MD(open);
  const uint64_t grainSize = md->grainSize;
  const uint64_t start = piece->startSector;
  const uint64_t end = start + piece->numSectors;
  // Widens the piece to whole grains. 100 sectors at 300 with 128-sector grains become 256 to 512:
  // two grains, 44 head sectors and 112 tail sectors.
  const uint64_t grainStart = start - start % grainSize;
  const uint64_t grainEnd = (end + grainSize - 1) / grainSize * grainSize;

  auto *write = new GrainWrite{};
  write->open = open;
  write->requester = requester;
  write->request = request;
  write->piece = owned ? piece : IOV_Duplicate(piece);
  write->table = table;
  write->firstEntry = run.firstEntry;
  write->numGrains = static_cast<uint32_t>((grainEnd - grainStart) / grainSize);
  write->grainStart = grainStart;
  write->headSectors = start - grainStart;
  write->tailSectors = grainEnd - end;
  // Registered before any parent read starts, so another piece touching these grains waits instead
  // of allocating them a second time.
  write->range = AddPending(md, grainStart, grainEnd - grainStart);

  // Grains marked as zeroed do not ask the parent: the mark hides whatever the parent holds there.
  // A write that fills its grains completely needs no surroundings either.
  DiskLink *parent = run.state == EXTENT_SOURCE_PARENT ? ParentLinkOf(open, requester) : nullptr;
  if (parent == nullptr || (write->headSectors == 0 && write->tailSectors == 0)) {
    WriteNewGrains(write);
    return;
  }
  SparseExtent *sparse = &open->sparse;
  if (sparse->parentSize == 0) {
    sparse->parentSize = parent->capacity;
  }
  const uint64_t diskStart = sparse->extent.info.startSector + grainStart;
  const uint64_t diskEnd = sparse->extent.info.startSector + grainEnd;
  // The parent may be smaller than this disk. For a span from 1024 to 1280 and a parent of 1,100
  // sectors, 76 sectors are read and the rest are zeros; a parent that ends before the span
  // supplies nothing.
  const uint64_t parentEnd = std::min(diskEnd, sparse->parentSize);
  if (parentEnd <= diskStart) {
    WriteNewGrains(write);
    return;
  }
  const bool spanAligned = parentEnd == diskEnd;
  const bool smallWrite = write->headSectors != 0 && write->tailSectors != 0 &&
                          piece->numSectors < SparseExtentTuning().smallWriteSectors;
  DiskLinkRequest *parentRequest = &write->parentRequest;
  parentRequest->callback = ParentReadDone;
  parentRequest->callbackData = write;
  // Reads the whole span in one request when the piece is small and has sectors missing on both
  // sides, or when the parent ends within the span. Otherwise head and tail are read separately
  // and the sectors about to be replaced are not read.
  if (smallWrite || !spanAligned) {
    uint64_t spanBytes = (grainEnd - grainStart) * kSector;
    uint64_t parentBytes = (parentEnd - diskStart) * kSector;
    write->whole = NewAligned(spanBytes);
    memset(write->whole.get() + parentBytes, 0, spanBytes - parentBytes);
    uint8_t *buffer = write->whole.get();
    parentRequest->outstanding = parentBytes;
    /* The completion may run, and free the write, before this returns. */
    ReadFromParent(parent, requester, diskStart, parentEnd - diskStart, buffer, parentRequest);
    return;
  }
  // Copied out of the write, because the last read to finish may run ParentReadDone and free the
  // write before this function is done.
  uint64_t headSectors = write->headSectors;
  uint64_t tailSectors = write->tailSectors;
  if (headSectors != 0) {
    write->head = NewAligned(headSectors * kSector);
  }
  if (tailSectors != 0) {
    write->tail = NewAligned(tailSectors * kSector);
  }
  uint8_t *headBuffer = write->head.get();
  uint8_t *tailBuffer = write->tail.get();
  // Set to the sum before the first read, so the callback waits for both; counting each read on
  // its own could start the write with the tail still missing.
  parentRequest->outstanding = (headSectors + tailSectors) * kSector;
  if (headSectors != 0) {
    ReadFromParent(parent, requester, diskStart, headSectors, headBuffer, parentRequest);
  }
  if (tailSectors != 0) {
    ReadFromParent(parent, requester, diskEnd - tailSectors, tailSectors, tailBuffer,
                   parentRequest);
  }
}

/* No grain lies before this sector: the headers, directories and preallocated tables do. */
uint64_t FirstDataSector(const SparseOpenExtent *open) {
  const SparseExtent *sparse = &open->sparse;
  if (!sparse->isLegacy) {
    return sparse->header.overHead;
  }
  return sparse->legacyHeader.rootOffset + Sparse_GDSectors(sparse->legacyHeader.numRootEntries);
}

/* One run of a piece, by where its data lies. */
void DoRun(SparseOpenExtent *open, void *requester, IOV *piece, bool owned,
           DiskLinkRequest *request, uint64_t table, const Run &run) {
  if (run.state == EXTENT_SOURCE_THIS && !piece->read && run.value < FirstDataSector(open)) {
    /* A damaged table: writing there would overwrite the file's own metadata. */
    Log("DIVUVOV-SPARSE: \"%s\" : GT #%d names sector %u, inside the metadata.\n", NameOf(open),
        static_cast<int>(table), run.value);
    Complete(request, piece->numBytes, Fail(DIVUVOV_INVALIDDISK));
  } else if (run.state == EXTENT_SOURCE_THIS) {
    if (!IsCompressed(open)) {
      DirectIO(open, piece, request, run);
    } else if (piece->read) {
      CompressedReadIO(open, piece, owned, request, run);
      return;
    } else {
      Complete(request, piece->numBytes, CompressedRewrite(open, piece, run));
    }
  } else if (piece->read) {
    /* Asked directly (not through a chain): nothing here, so zeros. */
    IOV_Zero(piece);
    Complete(request, piece->numBytes, Success());
  } else {
    WriteUnallocated(open, requester, piece, owned, request, table, run);
    return;
  }
  if (owned) {
    IOV_Free(piece);
  }
}

void Process(SparseOpenExtent *open, void *requester, IOV *iov, bool owned,
             DiskLinkRequest *request) {
  SparseGrainMD *md = MD(open);
  // Covers an extent whose metadata or file handle is gone; the whole piece fails in one go.
  if (md == nullptr || open->sparse.objHandle == 0) {
    Complete(request, iov->numBytes, HandleClosed("SparseExtentRWv"));
    if (owned) {
      IOV_Free(iov);
    }
    return;
  }
  const uint64_t span = TableSpan(md);
  const SparseTuning tuning = SparseExtentTuning();
  // Compressed grains are handled one at a time, since each has its own record in the file.
  const bool coalesce = tuning.coalesce && !IsCompressed(open);
  GTCache *cache = md->gtCache;
  while (iov->numSectors != 0) {
    uint64_t sector = iov->startSector;
    uint64_t table = sector / span;
    if (table >= md->numGTs) {
      Complete(request, iov->numBytes, Fail(DIVUVOV_OUTOFRANGE));
      break;
    }
    uint64_t inTable = std::min(span - sector % span, iov->numSectors);
    if (!GDCacheIsAllocated(md->gdCache, table)) {
      if (iov->read) {
        // When the stretch is all that is left, the vector itself is used and the loop ends;
        // otherwise the front is split off and freed here. Reads do not create tables.
        bool whole = inTable == iov->numSectors;
        IOV *piece = whole ? iov : IOV_Split(iov, inTable, kSector);
        IOV_Zero(piece);
        Complete(request, piece->numBytes, Success());
        if (!whole) {
          IOV_Free(piece);
          continue;
        }
        break;
      }
      // The whole remainder goes along, not just this table's part. CreateTable resumes it when
      // the table exists, so this call has nothing more to do. The same holds for the two waits
      // below.
      CreateTable(open, table, NewRest(open, requester, iov, owned, request));
      return;
    }
    if (!GTCacheIsPresent(cache, table)) {
      SparseExtentLoadGTAllocated(&open->sparse, table, iov->read, RestLoadDone,
                                  NewRest(open, requester, iov, owned, request));
      return;
    }
    if (!GTCacheIsLoaded(cache, table)) {
      GTCacheAddWaiter(cache, table, RestResume, NewRest(open, requester, iov, owned, request));
      return;
    }
    Run run = RunLength(md, sector, inTable, coalesce, tuning.coalesceGrains);
    if (md->pending != nullptr) {
      uint64_t grainSize = md->grainSize;
      uint64_t first = sector - sector % grainSize;
      if (FindPending(md, first, sector + run.sectors - first) != nullptr) {
        // If the joined run touches a pending range, it is shortened to one grain and tested
        // again. With grains 4 to 7 wanted and 6 pending, 4 and 5 are done one by one, and the
        // remainder waits from 6 on.
        run = RunLength(md, sector, inTable, false, 1);
        SparsePendingRange *range = FindPending(md, first, sector + run.sectors - first);
        if (range != nullptr) {
          AddPendingWaiter(range, RestResume, NewRest(open, requester, iov, owned, request));
          return;
        }
      }
    }
    bool whole = run.sectors == iov->numSectors;
    IOV *piece = whole ? iov : IOV_Split(iov, run.sectors, kSector);
    // A piece split off here is always ours to give away, while the undivided vector keeps the
    // caller's ownership. After the undivided one the function returns without the free below,
    // because DoRun has dealt with it.
    DoRun(open, requester, piece, whole ? owned : true, request, table, run);
    if (whole) {
      return;
    }
  }
  if (owned) {
    IOV_Free(iov);
  }
}

}  // namespace

SparseTuning SparseExtentTuning(void) {
  SparseTuning tuning;
  tuning.splitSectors = divuVovMiscOptions.sparseOption43;
  tuning.coalesce = divuVovMiscOptions.sparseOption36 != 0;
  // At least one grain, so that an option set to 0 still describes a usable run.
  tuning.coalesceGrains = std::max<uint32_t>(1, divuVovMiscOptions.sparseCoalesceMaxGrains);
  tuning.smallWriteSectors = divuVovMiscOptions.sparseSmallWriteSectors;
  return tuning;
}

DivuVovError SparseExtentQueueIO(Extent *extent, DiskLink *link, void *requester, IOV *iov,
                                 DiskLinkRequest *request, void *hook, uint32_t flags) {
  SparseOpenExtent *open = SparseOpenExtentOf(extent);
  // Remembered for ParentLinkOf, which searches the chain for this link to find the one below it.
  open->link = link;
  DivuVovError refused = !open->forIO                       ? Fail(DIVUVOV_NOIO)
                         : !iov->read && IsCompressed(open) ? CheckCompressedWrite(open, iov)
                                                            : Success();
  // A refused piece is completed and freed here, and the answer is still ASYNC, so the caller
  // neither completes nor frees it again.
  if (DivuVov_IsFailure(refused)) {
    Complete(request, iov->numBytes, refused);
    IOV_Free(iov);
    return Async();
  }
  Classify(open, link, requester, iov, request, hook, flags);
  return Async();
}

uint32_t SparseExtentReadDirect(Extent *extent, const IOV *iov) {
  SparseOpenExtent *open = SparseOpenExtentOf(extent);
  SparseGrainMD *md = MD(open);
  /* Compressed and encrypted grains, tables not in memory yet and grains being written take the
   * queued path, which knows how to wait for them. */
  if (!open->forIO || md == nullptr || open->sparse.objHandle == 0 || IsCompressed(open) ||
      open->sparse.sectorKey != nullptr || iov->numBytes > UINT32_MAX) {
    return EXTENT_DIRECT_QUEUE;
  }
  const uint64_t span = TableSpan(md);
  uint64_t sector = iov->startSector;
  uint64_t table = sector / span;
  // The request must lie within one table, because RunLength looks at the entries of a single one.
  if (table >= md->numGTs || iov->numSectors > span - sector % span) {
    return EXTENT_DIRECT_QUEUE;
  }
  if (!GDCacheIsAllocated(md->gdCache, table)) {
    return EXTENT_SOURCE_PARENT;
  }
  GTCache *cache = md->gtCache;
  if (!GTCacheIsPresent(cache, table) || !GTCacheIsLoaded(cache, table)) {
    return EXTENT_DIRECT_QUEUE;
  }
  Run run = RunLength(md, sector, iov->numSectors, true, UINT32_MAX);
  // Anything short of one run covering the whole request would need more than one transfer, and
  // goes to the queue.
  if (run.sectors != iov->numSectors) {
    return EXTENT_DIRECT_QUEUE;
  }
  if (md->pending != nullptr) {
    uint64_t first = sector - sector % md->grainSize;
    if (FindPending(md, first, sector + run.sectors - first) != nullptr) {
      return EXTENT_DIRECT_QUEUE;
    }
  }
  // Nothing is read and the buffer is untouched; the returned state tells the caller to ask the
  // parent or to supply zeros.
  if (run.state != EXTENT_SOURCE_THIS) {
    return run.state;
  }
  // No completion is set. An answer that is not a success sends the caller to the queued path,
  // which does the read again and reports its own error.
  ObjLibIORequest transfer = {};
  transfer.entries = iov->entries;
  transfer.numEntries = iov->numEntries;
  transfer.offset = (run.value + sector % md->grainSize) * kSector;
  transfer.numBytes = iov->numBytes;
  return ObjLib_IsSuccess(ObjLib_Queue(open->sparse.objHandle, &transfer)) ? EXTENT_SOURCE_THIS
                                                                           : EXTENT_DIRECT_QUEUE;
}

DivuVovError SparseExtentRWv(Extent *extent, void *requester, IOV *iov, DiskLinkRequest *request) {
  SparseOpenExtent *open = SparseOpenExtentOf(extent);
  if (!open->forIO) {
    Complete(request, iov->numBytes, Fail(DIVUVOV_NOIO));
    return Async();
  }
  // Passed on as not owned: whatever has to wait duplicates the vector, so the caller's own is not
  // freed.
  Process(open, requester, iov, false, request);
  return Async();
}

uint64_t SparseExtentRedundantGTSector(const SparseOpenExtent *open, uint64_t table) {
  // Checks that all four bytes of the entry lie inside the loaded directory: table 127 needs 512
  // bytes. An entry of 0 is returned as it stands and means there is no copy.
  if (!HasRedundantTables(open) || table * 4 + 4 > open->redundantDirectoryBytes) {
    return 0;
  }
  return Sparse_GetEntry(open->redundantDirectory, table);
}

void SparseExtentSetPolicies(SparseOpenExtent *open, uint32_t mode) {
  SparseGrainMD *md = MD(open);
  if (md == nullptr) {
    return;
  }
  if (mode == 1) {
    // Changes only the policies and the threshold. Tables already dirty remain so until an update
    // or a flush writes them.
    md->gtPolicy = divuVovMiscOptions.deferredGTCachePolicy;
    md->rgtPolicy = divuVovMiscOptions.deferredRGTCachePolicy;
    md->flushThreshold = divuVovMiscOptions.deferredGTCacheThreshold;
  } else {
    md->gtPolicy = divuVovMiscOptions.gtCachePolicy;
    md->rgtPolicy = divuVovMiscOptions.rgtCachePolicy;
    md->flushThreshold = divuVovMiscOptions.gtCacheThreshold;
  }
}

DivuVovError SparseExtentInitGrainMD(SparseOpenExtent *open) {
  SparseExtent *sparse = &open->sparse;
  uint64_t numGTs = SparseExtentNumGTs(sparse);
  if (numGTs > kMaxTables) {
    Log("DIVUVOV-SPARSE: \"%s\" : %Lu grain tables are more than this system keeps.\n",
        NameOf(open), U64(numGTs));
    return Fail(DIVUVOV_INVALIDDISK);
  }
  auto *md = static_cast<SparseGrainMD *>(Util_SafeCalloc(1, sizeof(SparseGrainMD)));
  sparse->grainMD = md;
  // Needs grainMD in place, and provides the table count and table size that the allocations below
  // rely on.
  DivuVovError error = GTCacheLoadGD(sparse);
  if (DivuVov_IsFailure(error)) {
    free(md);
    sparse->grainMD = nullptr;
    return error;
  }
  // At least one element, so an extent without tables does not ask for an empty allocation.
  size_t count = md->numGTs == 0 ? 1 : static_cast<size_t>(md->numGTs);
  md->gtCache = GTCacheCreate(md->numGTs, md->gtBytes);
  md->gtDirty.dirty = static_cast<uint8_t *>(Util_SafeCalloc(count, 1));
  md->gtDirty.lowest = md->numGTs == 0 ? 0 : md->numGTs - 1;
  // Minus one means that no table has been updated yet, and policy 2 then has nothing to write.
  md->lastGTWritten = -1;
  SparseExtentSetPolicies(open, 0);
  if (!sparse->isLegacy && (sparse->header.flags & SPARSE_FLAG_REDUNDANT) != 0) {
    // Allocated only for extents with redundant tables; otherwise the array stays null and
    // MarkDirty and ClearDirty skip the set.
    md->rgtDirty.dirty = static_cast<uint8_t *>(Util_SafeCalloc(count, 1));
    md->rgtDirty.lowest = md->gtDirty.lowest;
    uint64_t bytes = Sparse_GDSectors(md->numGTs) * kSector;
    open->redundantDirectory = static_cast<uint8_t *>(Aligned_Malloc(bytes == 0 ? kSector : bytes));
    memset(open->redundantDirectory, 0, bytes == 0 ? kSector : bytes);
    open->redundantDirectoryBytes = bytes;
    error = SparseExtentReadGD(sparse, true, open->redundantDirectory);
    // The extent is returned to its state before the call, caches and directory freed and grainMD
    // null again.
    if (DivuVov_IsFailure(error)) {
      SparseExtentFreeGrainMD(open);
      return error;
    }
  }
  return Success();
}

void SparseExtentFreeGrainMD(SparseOpenExtent *open) {
  SparseGrainMD *md = MD(open);
  // Done before the null test, so a redundant directory is released even if the grain metadata is
  // already gone. Its pointer is cleared, which allows a second call.
  Aligned_Free(open->redundantDirectory);
  open->redundantDirectory = nullptr;
  open->redundantDirectoryBytes = 0;
  if (md == nullptr) {
    return;
  }
  while (md->pending != nullptr) {
    // Waiters still queued are dropped without running their callbacks, since the tables and
    // caches they would need are about to be freed. Dirty tables are not written here;
    // SparseExtentFlush has to come first.
    SparsePendingWaiter *waiter = RemovePending(md, md->pending);
    while (waiter != nullptr) {
      SparsePendingWaiter *next = waiter->next;
      free(waiter);
      waiter = next;
    }
  }
  GTCacheFree(md->gtCache);
  GDCacheFree(md->gdCache);
  free(md->gtDirty.dirty);
  free(md->rgtDirty.dirty);
  free(md);
  open->sparse.grainMD = nullptr;
}

DivuVovError SparseExtentFlush(SparseOpenExtent *open) {
  SparseGrainMD *md = MD(open);
  if (md == nullptr || (md->gtDirty.count == 0 && md->rgtDirty.count == 0)) {
    return Success();
  }
  if (open->sparse.objHandle == 0) {
    Log("DIVUVOV-SPARSE:Obj handle closed unexpectedly at %s\n", "SparseExtentFlushDirtyGTs");
    return Fail(DIVUVOV_OBJLIB);
  }
  // Aims at 128 sectors per write: 4-sector tables go in batches of up to 32. Tables larger than
  // 128 sectors give 0, which is raised to 1. The next step limits the batch to the larger number
  // of dirty tables.
  uint64_t batch = std::max<uint64_t>(1, 128 / Sparse_GTSectors(md->numGTEsPerGT));
  batch = std::min(batch, std::max(md->gtDirty.count, md->rgtDirty.count));
  DivuVovError result = Success();
  if (md->rgtDirty.count != 0) {
    result = FlushSet(open, true, batch);
  }
  // Runs even if the redundant copies failed, so one bad area does not hold back the main tables.
  // The redundant error is then the one returned.
  DivuVovError error = FlushSet(open, false, batch);
  md->gtUpdates = 0;
  return DivuVov_IsFailure(result) ? result : error;
}
