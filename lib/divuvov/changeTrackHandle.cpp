/*
 * Change tracking through an open disk: enabling it, the sequence and its change sets, queries
 * between two states, and the changed blocks handed out between two calls. Each operation finds
 * the handle's tracker through DivuVovGetChangeTracker and passes the tracker's code on as a
 * CHANGETRACK value.
 */
#include <cstdlib>
#include <cstring>

#include "bitvector.h"
#include "changeTracker.h"
#include "changeTrackerInt.h"
#include "diskHandleInt.h"
#include "divuVovInt.h"
#include "log.h"
#include "util.h"

// Checks arguments, turns a disk handle into its tracker, and hands the work to the tracker
// library, converting its codes into the library's own error type. Enabling must come first, as it
// stores the tracker on the handle. After that, NewSet and CommitSet work as a pair around a heap
// record, while Query and TakeChangedBlocks both yield a change set that the area, info and
// marking functions read or edit without needing the handle. TakeChangedBlocks also keeps its
// position and its last tracker failure in the caller's query, so repeated calls continue from one
// another.
#define LIB_PREFIX "DIVUVOV-LIB   : "

namespace {

// Callers often pass a tracker result straight through without testing it, so CTK_OK goes through
// this conversion too and has to come out as success.
DivuVovError FromTracker(uint32_t code) {
  return DivuVov_MakeErrorFromChangeTracker(code);
}

}  // namespace

// The handle receives the tracker only as the last step, so a failure at any earlier point leaves
// it without one and the call can be repeated. With createFile false no file name is given to the
// tracker and the disk type is not checked.
DivuVovError DivuVov_EnableChangeTracking(DiskHandle *handle, uint64_t blockSize, bool createFile) {
  if (!DivuVovHandleIsValid(handle)) {
    return Fail(DIVUVOV_INVAL);
  }
  if ((handle->flags & OPEN_RDONLY) != 0) {
    return Fail(DIVUVOV_RDONLY);
  }
  if (handle->changeTracker != nullptr) {
    return FromTracker(CTK_ALREADY_ACTIVE);
  }
  DiskChain *chain = handle->chain;
  DiskChainInfo *chainInfo = nullptr;
  DivuVovError error = chain->interface->getInfo(chain, &chainInfo);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // Link 0 is the one tracked, and the same index is used below to record the tracking path. The
  // link data belongs to chainInfo, so its file name and capacity must be used before freeInfo,
  // which each path from here on has to call once.
  const DiskLinkInfo *top = chainInfo->linkInfo[0];
  if (createFile &&
      (!DivuVov_CreateTypeHasAttribute(top->createType, DIVUVOV_CTA_CHANGE_TRACKING) ||
       top->createType == DIVUVOV_CREATETYPE_ZELT_PASSTHROUGH_RDM)) {
    chain->interface->freeInfo(chainInfo);
    return FromTracker(CTK_NOT_SUPPORTED);
  }
  ChangeTracker *tracker = nullptr;
  uint32_t code = ChangeTracker_Create(createFile ? top->fileName : nullptr, top->capacity,
                                       blockSize, &tracker);
  chain->interface->freeInfo(chainInfo);
  if (code != CTK_OK) {
    return FromTracker(code);
  }
  const char *fileName = ChangeTracker_GetFileName(tracker);
  // A tracker without a file name has nothing to record in the chain. With one, the path must be
  // stored before the tracker is attached; if that fails, the tracker is unlinked and the handle
  // stays untouched.
  if (fileName != nullptr) {
    error = chain->interface->setChangeTrackPath(chain, 0, fileName);
    if (DivuVov_IsFailure(error)) {
      ChangeTracker_Unlink(tracker);
      return error;
    }
  }
  handle->changeTracker = tracker;
  return Success();
}

DivuVovError DivuVov_ChangeTrackerBumpEpoch(DiskHandle *handle, uint64_t count) {
  ChangeTracker *tracker = nullptr;
  DivuVovError error = DivuVovGetChangeTracker(handle, false, &tracker);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // The tracker takes a 32-bit count, so the test must come before the cast: 0x100000001 would
  // otherwise be cut down to 1. The largest count let through is 0xFFFFFFFE.
  if (count >= 0xFFFFFFFF) {
    return FromTracker(CTK_INVALID_RANGE);
  }
  return FromTracker(ChangeTracker_BumpEpoch(tracker, static_cast<uint32_t>(count)));
}

DivuVovError DivuVov_ChangeTrackerGetState(DiskHandle *handle, DivuVovChangeId *state) {
  if (state == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  ChangeTracker *tracker = nullptr;
  DivuVovError error = DivuVovGetChangeTracker(handle, true, &tracker);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  state->reserved = 0;
  return FromTracker(ChangeTracker_GetChangeId(tracker, state->changeId, &state->sequence));
}

// On success the caller owns the record and gives it up through DivuVov_ChangeTrackerCommitSet. On
// a tracker failure the output is null, since it is cleared before the lookup.
DivuVovError DivuVov_ChangeTrackerNewSet(DiskHandle *handle, DivuVovChangeSetRecord **record) {
  if (record == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  *record = nullptr;
  ChangeTracker *tracker = nullptr;
  DivuVovError error = DivuVovGetChangeTracker(handle, false, &tracker);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // Zero filling matters because the push sets only the id and sequence; the error field that the
  // commit inspects must not hold garbage.
  auto *newRecord =
      static_cast<DivuVovChangeSetRecord *>(Util_SafeCalloc(1, sizeof(DivuVovChangeSetRecord)));
  uint32_t code = ChangeTracker_PushChangeSet(tracker, nullptr, newRecord->id.changeId,
                                              &newRecord->id.sequence);
  if (code != CTK_OK) {
    free(newRecord);
    return FromTracker(code);
  }
  *record = newRecord;
  return Success();
}

// Consumes the record: once it is non-null it is freed whatever the outcome, even when the tracker
// lookup fails, so the caller must not use it or commit it again.
DivuVovError DivuVov_ChangeTrackerCommitSet(DiskHandle *handle, DivuVovChangeSetRecord *record) {
  if (record == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  ChangeTracker *tracker = nullptr;
  DivuVovError error = DivuVovGetChangeTracker(handle, false, &tracker);
  if (DivuVov_IsSuccess(error)) {
    // A failure stored in the record takes precedence and the tracker is not asked to commit; the
    // caller gets that stored error back.
    error = DivuVov_IsFailure(record->error)
                ? record->error
                : FromTracker(ChangeTracker_CommitChangeSet(tracker, record->id.changeId,
                                                            record->id.sequence));
  }
  free(record);
  return error;
}

DivuVovError DivuVov_ChangeTrackerQuery(DiskHandle *handle, const DivuVovChangeId *first,
                                        const DivuVovChangeId *second,
                                        DivuVovChangeQueryResult *result) {
  if (first == nullptr || second == nullptr || result == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  // Clearing first means that each later error return leaves an empty result with a null changes
  // pointer.
  memset(result, 0, sizeof *result);
  ChangeTracker *tracker = nullptr;
  DivuVovError error = DivuVovGetChangeTracker(handle, true, &tracker);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // Sequence numbers are compared only within one change id. The length limit keeps the comparison
  // inside the array even if the id fills it without a terminator.
  if (strncmp(first->changeId, second->changeId, sizeof first->changeId) != 0) {
    return FromTracker(CTK_UUID_MISMATCH);
  }
  ChangeTrackerChangeSet *changes = nullptr;
  uint32_t code = ChangeTracker_GetChanges(tracker, first->changeId, first->sequence,
                                           second->sequence, &changes);
  if (code != CTK_OK) {
    return FromTracker(code);
  }
  result->from = *first;
  result->to = *second;
  // The copies above bring along whatever the caller had in reserved, so it is cleared in the
  // result while the inputs stay unchanged.
  result->from.reserved = 0;
  result->to.reserved = 0;
  result->diskSize = changes->diskSize;
  // Widened before multiplying so that large disks do not wrap at 32 bits: 70,000 blocks of 65,536
  // sectors make 4,587,520,000 sectors, above the 32-bit limit.
  result->changedSectors = uint64_t{changes->changedBlocks} * changes->blockSize;
  result->changes = changes;
  return Success();
}

DivuVovError DivuVov_ChangeTrackerCompare(DiskHandle *handle, uint32_t sequence,
                                          DiskHandle *other) {
  ChangeTracker *tracker = nullptr;
  DivuVovError error = DivuVovGetChangeTracker(handle, true, &tracker);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  ChangeTracker *otherTracker = nullptr;
  error = DivuVovGetChangeTracker(other, false, &otherTracker);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  return FromTracker(ChangeTrackerCompare(tracker, otherTracker, sequence));
}

DivuVovError DivuVov_ChangeTrackerGetParams(DiskHandle *handle, uint64_t *blockSize) {
  if (blockSize == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  ChangeTracker *tracker = nullptr;
  DivuVovError error = DivuVovGetChangeTracker(handle, true, &tracker);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  *blockSize = ChangeTracker_GetBlockSize(tracker);
  return Success();
}

// Hands out the handle's own chain pointer, not a copy, so the caller must not treat it as a
// separate object.
DivuVovError DivuVov_GetChain(DiskHandle *handle, DiskChain **chain) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (chain == nullptr || !DivuVovHandleIsValid(handle)) {
    return Fail(DIVUVOV_INVAL);
  }
  *chain = handle->chain;
  return Success();
}

DivuVovError DivuVov_ChangeTrackerGetChangedAreas(const ChangeTrackerChangeSet *changes,
                                                  uint64_t startSector, uint32_t maxAreas,
                                                  ChangeTrackerArea *areas, uint32_t *numAreas,
                                                  uint64_t *sectorsCovered) {
  // A null areas pointer is accepted when maxAreas is 0, but both output counters are required
  // even then.
  if (changes == nullptr || (areas == nullptr && maxAreas != 0) || numAreas == nullptr ||
      sectorsCovered == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  return FromTracker(ChangeTracker_GetChangedAreas(changes, startSector, maxAreas, areas, numAreas,
                                                   sectorsCovered));
}

DivuVovError DivuVov_ChangeTrackerGetInfo(const ChangeTrackerChangeSet *changes,
                                          DivuVovChangeSetInfo *info) {
  if (changes == nullptr || info == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  info->diskSize = changes->diskSize;
  info->blockSize = changes->blockSize;
  info->blockCount = changes->blocks->numBits;
  info->changedBlocks = changes->changedBlocks;
  // Derived from whole blocks, not from diskSize: 3 blocks of 128 sectors give 384.
  info->size = uint64_t{info->blockCount} * info->blockSize;
  return Success();
}

DivuVovError DivuVov_ChangeTrackerMarkAreas(ChangeTrackerChangeSet *changes,
                                            const ChangeTrackerArea *areas, uint32_t numAreas,
                                            bool set) {
  if (changes == nullptr || (areas == nullptr && numAreas != 0)) {
    return Fail(DIVUVOV_INVAL);
  }
  return FromTracker(ChangeTracker_MarkAreas(changes, areas, numAreas, set));
}

DivuVovError DivuVov_GetSparseDiskInfo(DiskHandle * /* handle */, void * /* info */) {
  return Success();
}

// Each successful call moves the query forward. If it holds sequence 5 and the set taken ends at
// 8, the query then holds 8 and the next call starts there.
DivuVovError DivuVov_TakeChangedBlocks(DiskHandle *handle, DivuVovChangedBlocksQuery *query,
                                       DivuVovChangedBlocks *blocks) {
  if (query == nullptr || blocks == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  memset(blocks, 0, sizeof *blocks);
  ChangeTracker *tracker = nullptr;
  DivuVovError error = DivuVovGetChangeTracker(handle, false, &tracker);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // A tracker failure saved by an earlier call is returned again without taking anything, until
  // the caller resets the field. Lookup failures above are not saved, so those can be retried with
  // the same query.
  if (DivuVov_IsFailure(query->error)) {
    return query->error;
  }
  ChangeTrackerChangeSet *changes = nullptr;
  uint32_t code = ChangeTracker_TakeChangeSet(tracker, query->changeId, query->sequence, &changes);
  if (code != CTK_OK) {
    query->error = FromTracker(code);
    return query->error;
  }
  memcpy(blocks->from.changeId, query->changeId, sizeof blocks->from.changeId);
  // Both ends of the range come from the set itself, so the caller sees what was actually taken.
  blocks->from.sequence = changes->sequence;
  memcpy(blocks->to.changeId, query->changeId, sizeof blocks->to.changeId);
  blocks->to.sequence = changes->upperSequence;
  blocks->unflushedSectors = uint64_t{changes->unflushedChanges} * changes->blockSize;
  blocks->changedSectors = uint64_t{changes->changedBlocks} * changes->blockSize;
  blocks->changes = changes;
  query->sequence = changes->upperSequence;
  return Success();
}
