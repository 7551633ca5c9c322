/*
 * Consistency checks of sparse extents: the checker of the current format and the one of the
 * legacy format, both run by the open of a writable or uncleanly closed extent and by the
 * disk-level check, and their repairs.
 */
#pragma once

#include "divuVovError.h"

struct SparseExtent;
struct SparseCheckerResult;
struct LegacyCheckRecord;

/* The caller's summary, filled while a check runs. */
struct SparseCheckSummary {
  bool errorsFound;
  bool notRepairable;
  bool repairNeeded;
  bool headerUnusable; /* the rest of the check was skipped */
};

/* Success with *result NULL when nothing is wrong; the caller frees a result it is handed. */
DivuVovError SparseCheckerCheck(SparseExtent *extent, SparseCheckSummary *summary,
                                SparseCheckerResult **result);
DivuVovError SparseCheckerRepairHeader(SparseExtent *extent, SparseCheckerResult *result);
void SparseCheckerFreeResult(SparseCheckerResult *result);

/* The record is handed out when errors were found (or the header is corrupt). */
DivuVovError LegacyCheckerCheck(SparseExtent *extent, SparseCheckSummary *summary,
                                LegacyCheckRecord **record);
DivuVovError LegacyCheckerRepair(SparseExtent *extent, LegacyCheckRecord *record);
void LegacyCheckRecord_Free(LegacyCheckRecord *record);
