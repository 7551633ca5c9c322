/*
 * Consistency checks of sparse extents: the legacy checker for legacy files, the sparse checker
 * for the others, and the check slots of the sparse kind's table.
 */
#include <cstdlib>

#include "divuVovInt.h"
#include "sparseCheck.h"
#include "sparseExtentInt.h"
#include "util.h"

namespace {

/* What the check slot hands out: the result of whichever checker ran. */
struct SparseExtentCheckResult {
  // Says which pointer below is in use: true means legacyRecord is set and sparseResult is null,
  // false the reverse. SparseExtentCheck fills the chosen side with a non-null pointer, so repair
  // and free branch on this flag alone.
  bool legacy;
  SparseCheckerResult *sparseResult;
  LegacyCheckRecord *legacyRecord;
};

}  // namespace

// A null result and one of the sparse checker both give 0, so a caller can pass whatever the check
// left in its result pointer.
uint64_t SparseExtentCheckStaleAllocationEnd(const void *result) {
  const auto *found = static_cast<const SparseExtentCheckResult *>(result);
  return found != nullptr && found->legacy
             ? LegacyCheckRecord_BlocksEndIfOnlyFinding(found->legacyRecord)
             : 0;
}

DivuVovError SparseExtentCheck(SparseExtent *extent, SparseCheckSummary *summary, void **result) {
  *result = nullptr;
  *summary = {};
  if (extent->isLegacy) {
    LegacyCheckRecord *record = nullptr;
    DivuVovError error = LegacyCheckerCheck(extent, summary, &record);
    // A record may come back together with a failure; it is freed here, since a caller gets a
    // result only from a check that succeeded and found something.
    if (DivuVov_IsFailure(error) || record == nullptr) {
      LegacyCheckRecord_Free(record);
      return error;
    }
    *result = new SparseExtentCheckResult{true, nullptr, record};
    return error;
  }
  // Switches off the sparse checker only; legacy files have been handled above. The summary stays
  // zeroed.
  if (divuVovMiscOptions.sparseCheckerDisabled != 0) {
    return Success();
  }
  SparseCheckerResult *found = nullptr;
  DivuVovError error = SparseCheckerCheck(extent, summary, &found);
  if (DivuVov_IsFailure(error) || found == nullptr) {
    SparseCheckerFreeResult(found);
    return error;
  }
  *result = new SparseExtentCheckResult{false, found, nullptr};
  return error;
}

DivuVovError SparseExtentCheckSlot(Extent *extent, DivuVovCheckInfo *info, void **result) {
  SparseCheckSummary summary = {};
  DivuVovError error = SparseExtentCheck(&SparseOpenExtentOf(extent)->sparse, &summary, result);
  // Added on failure too, so info receives whatever was counted before the check stopped.
  SparseCheckSummaryAddToInfo(&summary, info);
  return error;
}

DivuVovError SparseExtentRepair(Extent *extent, void *result) {
  auto *found = static_cast<SparseExtentCheckResult *>(result);
  if (found == nullptr) {
    return Success();
  }
  SparseExtent *sparse = &SparseOpenExtentOf(extent)->sparse;
  // A legacy result repairs through its record, while for other files only the header is repaired.
  return found->legacy ? LegacyCheckerRepair(sparse, found->legacyRecord)
                       : SparseCheckerRepairHeader(sparse, found->sparseResult);
}

void SparseExtentFreeCheckResult(void *result) {
  auto *found = static_cast<SparseExtentCheckResult *>(result);
  if (found == nullptr) {
    return;
  }
  if (found->legacy) {
    LegacyCheckRecord_Free(found->legacyRecord);
  } else {
    SparseCheckerFreeResult(found->sparseResult);
  }
  delete found;
}
