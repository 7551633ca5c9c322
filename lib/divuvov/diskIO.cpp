/*
 * Reads and writes of an open disk: every request is copied into a record from the handle's pool
 * and queued on the data cache or the chain; a caller without a completion waits for its result.
 * Also flush, the long maintenance operations and the operations that only forward to the chain.
 */
#include <sys/uio.h>

#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "changeTracker.h"
#include "dataCacheInt.h"
#include "diskHandleInt.h"
#include "divuVovInt.h"
#include "extentInterface.h"
#include "log.h"
#include "panic.h"
#include "sparseCompact.h"
#include "util.h"

#define LIB_PREFIX "DIVUVOV-LIB   : "

/* A waiting caller's result. The completion may run on another thread: it stores the result, then
 * sets done, and after that touches only the handle, which outlives the call. */
struct DivuVovResultSlot {
  DivuVovError result;
  std::atomic<bool> done{false};
};

namespace {

constexpr uint32_t kSectorSize = 512;

void StoreResult(DiskHandle *handle, DivuVovResultSlot *slot, DivuVovError result) {
  slot->result = result;
  slot->done.store(true, std::memory_order_seq_cst);
  if (handle->sleepers.load(std::memory_order_seq_cst) != 0) {
    std::lock_guard<std::mutex> guard(handle->waitLock);
    handle->waitDone.notify_all();
  }
}

/* Waits for a request that a manager completes on its own thread. */
void WaitForResult(DiskHandle *handle, DivuVovResultSlot *slot) {
  if (slot->done.load(std::memory_order_acquire)) {
    return;
  }
  std::unique_lock<std::mutex> lock(handle->waitLock);
  handle->sleepers.fetch_add(1, std::memory_order_seq_cst);
  while (!slot->done.load(std::memory_order_seq_cst)) {
    handle->waitDone.wait(lock);
  }
  handle->sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

/* Flush without the handle-list check: the caller holds an open handle. The result is the
 * failure the chain met while it waited, if any. */
DivuVovError FlushHandle(DiskHandle *handle) {
  std::lock_guard<std::recursive_mutex> serial(handle->ioLock);
  DivuVovError result = handle->chain->interface->flush(handle->chain);
  if (handle->changeTracker != nullptr) {
    ChangeTracker_Flush(handle->changeTracker, false);
  }
  return result;
}

/* [[gnu::hot]] marks the functions that a synchronous read of a flat disk runs: the linker
 * keeps them together in a few pages. Where every system call empties the TLB (page-table
 * isolation without PCID, as on many virtual machines), each page the path touches costs a
 * page walk per read. */
[[gnu::hot]] int32_t CountUp(int32_t *counter) {
  return std::atomic_ref<int32_t>(*counter).fetch_add(1, std::memory_order_relaxed) + 1;
}

/* What every finished request counts: the trace, and the handle's request totals. */
[[gnu::hot]] void CountRequest(DiskHandle *handle, IOV *iov, uint32_t ioId, DivuVovError error,
                               bool split, bool merged) {
  DivuVovTraceIO(error, iov, ioId, nullptr);
  int32_t numIOs = CountUp(&handle->numIOs);
  if (split) {
    CountUp(&handle->numSplitIOs);
  } else if (merged) {
    CountUp(&handle->numMergedIOs);
  }
  if (numIOs % 50000 == 0) {
    Log(LIB_PREFIX "numIOs = %d numMergedIOs = %d numSplitIOs = %d\n", numIOs, handle->numMergedIOs,
        handle->numSplitIOs);
  }
}

/* The token's completion: runs once, on whatever thread completes the last byte. */
void DivuVovRequestDone(void *data, DivuVovError error) {
  auto *request = static_cast<DivuVovRequest *>(data);
  DiskHandle *handle = request->handle;
  uint32_t code = DivuVov_ErrorCode(error);
  if (!request->iov.read && code != DIVUVOV_RDONLY && code != DIVUVOV_OUTOFRANGE &&
      handle->changeTracker != nullptr) {
    ChangeTracker_RecordWrite(handle->changeTracker, request->iov.startSector,
                              request->iov.numSectors);
  }
  CountRequest(handle, &request->iov, request->ioId, error, request->token.flags[0] != 0,
               request->token.flags[1] != 0);

  /* The record goes back before the caller hears of the result: a caller may close the disk (and
   * with it the pool) as soon as it knows. */
  DivuVovCompletionFunc completion = request->completion;
  void *completionData = request->completionData;
  DivuVovResultSlot *slot = request->result;
  PoolCtx_Put(request);
  if (completion != nullptr) {
    completion(completionData, error);
  } else {
    StoreResult(handle, slot, error);
  }
}

void HexDumpSector(const uint8_t *sector) {
  for (uint32_t line = 0; line < kSectorSize / 16; line++) {
    char hex[16 * 3 + 1];
    char text[16 + 1];
    const uint8_t *bytes = sector + line * 16;
    for (uint32_t i = 0; i < 16; i++) {
      snprintf(hex + i * 3, 4, "%02x ", bytes[i]);
      text[i] = bytes[i] >= 32 && bytes[i] <= 126 ? static_cast<char>(bytes[i]) : '.';
    }
    text[16] = '\0';
    Log(LIB_PREFIX "%s%s\n", hex, text);
  }
}

/* A synchronous read that the chain's extents do at once, on this thread (see
 * DiskChainReadDirect): no request record, no completion chain and nothing to flush. The handle's
 * lock orders it against other requests as a queued one would be. */
[[gnu::hot]] bool ReadDirect(DiskHandle *handle, const IOV *iov, uint32_t ioId) {
  {
    std::lock_guard<std::recursive_mutex> serial(handle->ioLock);
    if (handle->dataCache != nullptr || handle->chain->interface != &diskChainInterface ||
        !DiskChainReadDirect(handle->chain, iov)) {
      return false;
    }
    /* The periodic change-tracking flush counts every synchronous request's flush. */
    if (handle->changeTracker != nullptr) {
      ChangeTracker_Flush(handle->changeTracker, false);
    }
  }
  IOV counted = *iov;
  counted.ownedEntries = nullptr;
  CountRequest(handle, &counted, ioId, Success(), false, false);
  return true;
}

/* A long operation without a caller completion stores its result here. */
struct MaintenanceWait {
  DivuVovError result = DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0);
};

void MaintenanceDone(void *data, DivuVovError error) {
  static_cast<MaintenanceWait *>(data)->result = error;
}

/* The common end of a long operation: with a caller completion the chain's answer is returned;
 * without one an ASYNC answer is waited for by flushing. */
DivuVovError FinishMaintenance(DiskHandle *handle, DivuVovError error, const MaintenanceWait &wait,
                               bool synchronous) {
  if (!synchronous || !IsAsync(error)) {
    return error;
  }
  FlushHandle(handle);
  if (IsAsync(wait.result)) {
    Panic("NOT_REACHED %s:%d bugNr=%d\n", "lib/divuvov/diskIO", __LINE__, 24092);
  }
  return wait.result;
}

const char *ModeText(bool synchronous) {
  return synchronous ? "Synchronous" : "Asynchronous";
}

}  // namespace

[[gnu::hot]] void DivuVovTraceIO(DivuVovError result, IOV *iov, uint32_t ioId, const char *note) {
  uint32_t level = divuVovMiscOptions.traceLevel;
  if (level >= 1 && level <= 5) {
    const char *direction = iov->read ? "read " : "write";
    size_t size = static_cast<size_t>(iov->numSectors) * kSectorSize;
    auto *buffer = static_cast<uint8_t *>(Util_SafeCalloc(1, size == 0 ? 1 : size));
    IOV_WriteIovToBuf(iov->entries, iov->numEntries, buffer,
                      size < iov->numBytes ? size : static_cast<size_t>(iov->numBytes));
    Log(LIB_PREFIX "TRACE: %s s: %" PRIu64 "    n: %" PRIu64 " : %d\n", direction, iov->startSector,
        iov->numSectors, static_cast<int>(iov->numEntries));
    if (level >= 2) {
      for (uint32_t i = 0; i < iov->numEntries; i++) {
        Log(LIB_PREFIX "TRACE: [%d]: %p:%zu\n", static_cast<int>(i), iov->entries[i].iov_base,
            iov->entries[i].iov_len);
      }
    }
    if (level >= 3) {
      Log(LIB_PREFIX "CHECKSUM: %s s: %" PRIu64 "    n: %" PRIu64 " : %#08x\n", direction,
          iov->startSector, iov->numSectors, Util_XorChecksum(buffer, size));
    }
    if (level >= 4) {
      for (uint64_t s = 0; s < iov->numSectors; s++) {
        const uint8_t *sector = buffer + s * kSectorSize;
        Log(LIB_PREFIX "CHECKSUM:  sector: %" PRIu64 "     :     %#08x\n", iov->startSector + s,
            Util_XorChecksum(sector, kSectorSize));
        if (level >= 5) {
          HexDumpSector(sector);
        }
      }
    }
    free(buffer);
  }
  DivuVovCountCompletion();
  free(iov->ownedEntries);
  iov->ownedEntries = nullptr;
  if (DivuVov_IsFailure(result)) {
    Log(LIB_PREFIX "RWv failed ioId: #%d (%d) (%d) %s.\n", static_cast<int>(ioId),
        static_cast<int>(result), static_cast<int>(DivuVov_ErrorCode(result)),
        note != nullptr ? note : "");
  }
}

[[gnu::hot]] DivuVovError DivuVovQueueIO(DiskHandle *handle, const IOV *iov,
                                         DivuVovCompletionFunc completion, void *completionData) {
  DivuVovResultSlot slot;
  uint32_t ioId = DivuVovNextRequestId();
  DivuVovError result;
  if (!DivuVovIsInitialized()) {
    result = Fail(DIVUVOV_NOINIT);
  } else if (iov->numSectors == 0) {
    result = Success();
  } else if (completion == nullptr && iov->read && ReadDirect(handle, iov, ioId)) {
    result = Success();
  } else if (!iov->read && handle->digest != nullptr &&
             DivuVov_IsFailure(
                 result = DivuVovDigestBeforeWrite(handle, iov->startSector, iov->numSectors))) {
    /* Refused: the digest could not record the write. */
  } else {
    // Held until a synchronous caller has its result.
    std::lock_guard<std::recursive_mutex> serial(handle->ioLock);
    auto *request = static_cast<DivuVovRequest *>(PoolCtx_Get(&handle->requestPool));
    request->completion = completion;
    request->completionData = completionData;
    request->result = &slot;
    request->ioId = ioId;
    request->handle = handle;
    IOV_DuplicateInto(iov, DIVUVOV_REQUEST_INLINE_ENTRIES, request->entries, &request->iov);
    request->token.outstanding = iov->numBytes;
    request->token.error = DIVUVOV_SUCCESS;
    request->token.callback = DivuVovRequestDone;
    request->token.callbackData = request;
    request->token.freeWhenDone = 0;
    request->token.flags[0] = 0;
    request->token.flags[1] = 0;

    DivuVovError queued =
        handle->dataCache != nullptr
            ? DataCache_RWv(handle, &request->iov, &request->token)
            : handle->chain->interface->queueIO(handle->chain, &request->iov, &request->token, 0);
    if (IsAsync(queued)) {
      if (completion != nullptr) {
        return queued;
      }
      FlushHandle(handle);
      /* A manager that completes on its own thread may report after the flush: the request
       * is the caller's until then, so wait for it rather than leave it writing into a
       * finished call. */
      WaitForResult(handle, &slot);
      return slot.result;
    }
    /* Not taken: its completion will not run. */
    DivuVovTraceIO(queued, &request->iov, DivuVovGetCompletionCount(), nullptr);
    PoolCtx_Put(request);
    result = queued;
  }
  if (completion == nullptr) {
    return result;
  }
  completion(completionData, result);
  return DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0);
}

namespace {

[[gnu::hot]] DivuVovError ReadWrite(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                                    void *buffer, bool read, DivuVovCompletionFunc completion,
                                    void *completionData) {
  DivuVovError error = Success();
  if (buffer == nullptr) {
    error = Fail(DIVUVOV_INVAL);
  } else if (numSectors > UINT64_MAX / kSectorSize) {
    /* Its byte count would not fit the vector. */
    error = Fail(DIVUVOV_OUTOFRANGE);
  }
  if (DivuVov_IsFailure(error)) {
    if (completion == nullptr) {
      return error;
    }
    completion(completionData, error);
    return DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0);
  }
  struct iovec entry;
  IOV iov;
  IOV_Init(&iov, &entry, startSector, numSectors, kSectorSize, buffer, read);
  return DivuVovQueueIO(handle, &iov, completion, completionData);
}

}  // namespace

[[gnu::hot]] DivuVovError DivuVov_Read(DiskHandle *handle, uint64_t startSector,
                                       uint64_t numSectors, void *buffer,
                                       DivuVovCompletionFunc completion, void *completionData) {
  return ReadWrite(handle, startSector, numSectors, buffer, true, completion, completionData);
}

DivuVovError DivuVov_Write(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                           const void *buffer, DivuVovCompletionFunc completion,
                           void *completionData) {
  /* The vector of a write only reads its buffer. */
  return ReadWrite(handle, startSector, numSectors, const_cast<void *>(buffer), false, completion,
                   completionData);
}

DivuVovError DivuVov_Flush(DiskHandle *handle) {
  if (!DivuVovHandleIsValid(handle)) {
    return Fail(DIVUVOV_INVAL);
  }
  DivuVovError error = FlushHandle(handle);
  if (DivuVov_IsFailure(error)) {
    Log(LIB_PREFIX "Failed to flush disk: %s(%d).\n", DivuVov_Err2String(error),
        static_cast<int>(error));
  }
  return error;
}

DivuVovError DivuVov_FlushAsync(DiskHandle *handle, bool async) {
  if (!DivuVovHandleIsValid(handle)) {
    Log(LIB_PREFIX "Invalid disk handle.\n");
    return Fail(DIVUVOV_INVAL);
  }
  if (async) {
    Log(LIB_PREFIX "Asynchronous mode not implemented yet.");
    return Fail(DIVUVOV_INVAL);
  }
  std::lock_guard<std::recursive_mutex> serial(handle->ioLock);
  DivuVovError error = handle->chain->interface->syncLinks(handle->chain);
  if (DivuVov_IsFailure(error)) {
    Log(LIB_PREFIX "Failed to flush disk: %s(%d).\n", DivuVov_Err2String(error),
        static_cast<int>(error));
  }
  return error;
}

/*
 * Long operations.
 */

DivuVovError DivuVov_Unmap(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                           DivuVovProgressFunc progress, void *progressData,
                           DivuVovCompletionFunc completion, void *completionData) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle)) {
    return Fail(DIVUVOV_INVAL);
  }
  if ((handle->flags & (OPEN_NOIO | OPEN_RDONLY)) != 0) {
    return Fail(DIVUVOV_RDONLY);
  }
  bool synchronous = completion == nullptr;
  MaintenanceWait wait;
  Log(LIB_PREFIX "(%s) unmap from sector %" PRIu64 " for %" PRIu64 " sectors chain %p.\n",
      ModeText(synchronous), startSector, numSectors, static_cast<void *>(handle->chain));
  DivuVovError error = handle->chain->interface->unmap(
      handle->chain, startSector, numSectors, progress, progressData,
      synchronous ? MaintenanceDone : completion, synchronous ? &wait : completionData);
  /* Unmapped sectors read differently now. */
  DataCacheInvalidate(handle);
  return FinishMaintenance(handle, error, wait, synchronous);
}

namespace {

/* A shrink's completion: the hints go back to normal before the caller hears. */
struct ShrinkState {
  DiskHandle *handle;
  DivuVovCompletionFunc completion;
  void *completionData;
};

void ShrinkDone(void *data, DivuVovError error) {
  auto *state = static_cast<ShrinkState *>(data);
  DiskChain *chain = state->handle->chain;
  DivuVovError hint = chain->interface->setPerformanceHint(chain, 0);
  if (DivuVov_IsSuccess(hint)) {
    hint = chain->interface->setPerformanceHint(chain, 2);
  }
  DivuVovCompletionFunc completion = state->completion;
  void *completionData = state->completionData;
  free(state);
  completion(completionData, DivuVov_IsFailure(error) ? error : hint);
}

}  // namespace

DivuVovError DivuVov_Shrink(DiskHandle *handle, DivuVovProgressFunc progress, void *progressData,
                            DivuVovCompletionFunc completion, void *completionData, uintptr_t wordA,
                            uintptr_t wordB) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle)) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskChain *chain = handle->chain;
  DivuVovError error = chain->interface->setPerformanceHint(chain, 1);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  bool synchronous = completion == nullptr;
  MaintenanceWait wait;
  Log(LIB_PREFIX "Shrink (%s) chain %p.\n", ModeText(synchronous), static_cast<void *>(chain));
  chain->interface->setPerformanceHint(chain, 3);
  auto *state = static_cast<ShrinkState *>(Util_SafeMalloc(sizeof(ShrinkState)));
  *state = {handle, synchronous ? MaintenanceDone : completion,
            synchronous ? &wait : completionData};
  error = chain->interface->shrink(chain, progress, progressData, ShrinkDone, state, wordA, wordB);
  if (!IsAsync(error)) {
    /* Not started: its completion will not run. */
    free(state);
    chain->interface->setPerformanceHint(chain, 0);
    chain->interface->setPerformanceHint(chain, 2);
    return error;
  }
  return FinishMaintenance(handle, error, wait, synchronous);
}

DivuVovError DivuVov_ShrinkCancel(DiskHandle *handle, DivuVovCompletionFunc completion,
                                  void *completionData) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle)) {
    return Fail(DIVUVOV_INVAL);
  }
  Log(LIB_PREFIX "Shrink cancel (%s) chain %p.\n", ModeText(completion == nullptr),
      static_cast<void *>(handle->chain));
  /* Shrinks run on the top link; only sparse extents shrink. */
  bool told = false;
  DiskLinkNode *top = handle->chain->top;
  for (ExtentListNode *node = top != nullptr ? top->link->extents : nullptr; node != nullptr;
       node = node->next) {
    told = SparseExtentCancelRewrite(node->extent) || told;
  }
  DivuVovError result = told ? Success() : Fail(DIVUVOV_NOTSUPPORTED);
  if (completion == nullptr) {
    return result;
  }
  completion(completionData, result);
  return Async();
}

DivuVovError DivuVov_Defragment(DiskHandle *handle, DivuVovProgressFunc progress,
                                void *progressData, const char *label) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle)) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskChain *chain = handle->chain;
  DivuVovError error = chain->interface->setPerformanceHint(chain, 1);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  Log(LIB_PREFIX "Defragment chain %p.\n", static_cast<void *>(chain));
  MaintenanceWait wait;
  error =
      chain->interface->defragment(chain, progress, progressData, MaintenanceDone, &wait, label);
  error = FinishMaintenance(handle, error, wait, true);
  chain->interface->setPerformanceHint(chain, 0);
  return error;
}

namespace {

struct CopyWait {
  MaintenanceWait wait;
  DiskHandle *destination;
  ChangeTracker *sourceTracker;
};

void CopyDone(void *data, DivuVovError error) {
  static_cast<CopyWait *>(data)->wait.result = error;
}

}  // namespace

DivuVovError DivuVovCopyChain(DiskHandle *source, DiskHandle *destination,
                              DivuVovProgressFunc progress, void *progressData,
                              bool followParents) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(source) || !DivuVovHandleIsValid(destination)) {
    return Fail(DIVUVOV_INVAL);
  }
  CopyWait copy;
  copy.destination = destination;
  copy.sourceTracker = source->changeTracker;
  DivuVovError error = source->chain->interface->copy(source->chain, destination->chain, progress,
                                                      progressData, CopyDone, &copy, followParents);
  if (!IsAsync(error)) {
    return error;
  }
  FlushHandle(source);
  FlushHandle(destination);
  DataCacheInvalidate(destination);
  if (IsAsync(copy.wait.result)) {
    Panic("NOT_REACHED %s:%d bugNr=%d\n", "lib/divuvov/diskIO", __LINE__, 24092);
  }
  return copy.wait.result;
}

/*
 * Forwards to the chain.
 */

DivuVovError DivuVov_SetPerformanceHint(DiskHandle *handle, uint32_t hint) {
  if (!DivuVovHandleIsValid(handle)) {
    Log(LIB_PREFIX "%s called on invalid disk handle.\n", "DivuVov_SetPerformanceHint");
    return Fail(DIVUVOV_INVAL);
  }
  return handle->chain->interface->setPerformanceHint(handle->chain, hint);
}

DivuVovError DivuVov_UpdateContentID(DiskHandle *handle) {
  if (!DivuVovHandleIsValid(handle)) {
    Log(LIB_PREFIX "%s called on invalid disk handle.\n", "DivuVov_UpdateContentID");
    return Fail(DIVUVOV_INVAL);
  }
  if ((handle->flags & DISKCHAIN_OPEN_NO_CID_RENEW) != 0) {
    return Success();
  }
  return handle->chain->interface->updateContentID(handle->chain);
}

DivuVovError DivuVovCombineNextChunk(DiskHandle *handle) {
  return handle->chain->interface->combineNextChunk(handle->chain);
}

DivuVovError DivuVovCombineCancel(DiskHandle *handle) {
  return handle->chain->interface->combineCancel(handle->chain);
}

DivuVovError DivuVovReloadDescriptors(DiskHandle *handle) {
  DataCacheInvalidate(handle);
  return handle->chain->interface->reloadDescriptors(handle->chain, 0);
}

DivuVovError DivuVov_ReencryptDescriptor(DiskHandle *handle, KeySafeUserRing *ring) {
  if (!DivuVovHandleIsValid(handle)) {
    Log(LIB_PREFIX "incorrect ReencryptDescriptor operation\n");
    return Fail(DIVUVOV_INVAL);
  }
  return handle->chain->interface->reencryptDescriptor(handle->chain, ring);
}

bool DivuVovIOVIsValid(const IOV *iov) {
  bool valid = true;
  bool marker = false;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < iov->numEntries; i++) {
    const struct iovec &entry = iov->entries[i];
    if (entry.iov_base == nullptr) {
      valid = false;
      break;
    }
    if (reinterpret_cast<uintptr_t>(entry.iov_base) == 0xF0F0 && entry.iov_len == 0) {
      marker = true;
    }
    bytes += entry.iov_len;
  }
  if (valid && !marker) {
    valid = bytes == iov->numBytes &&
            (iov->numBytes + kSectorSize - 1) / kSectorSize == iov->numSectors;
  }
  if (!valid) {
    Log(LIB_PREFIX "iov not valid:\n");
    IOV_Log(iov);
  }
  return valid;
}
