/*
 * Until the checkers exist every extent checks clean: no result, nothing to repair.
 */
#include "divuVovInt.h"
#include "sparseCheck.h"

// Each check hands out a null result with success and leaves the summary untouched, and each
// repair returns success without looking at the extent, so the free functions have nothing to
// release.
DivuVovError SparseCheckerCheck(SparseExtent *, SparseCheckSummary *,
                                SparseCheckerResult **result) {
  *result = nullptr;
  return Success();
}

DivuVovError SparseCheckerRepairHeader(SparseExtent *, SparseCheckerResult *) {
  return Success();
}

void SparseCheckerFreeResult(SparseCheckerResult *) {}

DivuVovError LegacyCheckerCheck(SparseExtent *, SparseCheckSummary *, LegacyCheckRecord **record) {
  *record = nullptr;
  return Success();
}

DivuVovError LegacyCheckerRepair(SparseExtent *, LegacyCheckRecord *) {
  return Success();
}

void LegacyCheckRecord_Free(LegacyCheckRecord *) {}
