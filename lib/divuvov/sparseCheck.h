/*
 * Consistency checks of sparse extents: the checker of the current format and the one of the
 * legacy format, both run by the open of a writable or uncleanly closed extent and by the
 * disk-level check, and their repairs.
 *
 * Both checkers read the file through the extent's storage object and the sparse metadata I/O;
 * they need the extent's header and handle, not its caches. Their repairs expect an extent
 * opened without I/O (no grain metadata): they rewrite tables on disk.
 */
#pragma once

#include <cstdint>

#include "divuVovError.h"

struct DivuVovCheckInfo;
struct SparseExtent;
struct SparseCheckerResult;
struct LegacyCheckRecord;

/* The caller's summary, filled while a check runs. */
struct SparseCheckSummary {
  bool errorsFound;
  bool notRepairable;
  bool repairNeeded;
  bool headerUnusable; /* the rest of the check was skipped */
  uint64_t sectorsAffected;
};

/* Adds what one extent's check found to a summary (none when summary is NULL). */
inline void SparseCheckMergeSummary(const SparseCheckSummary &found, SparseCheckSummary *summary) {
  if (summary == nullptr) {
    return;
  }
  summary->errorsFound |= found.errorsFound;
  summary->notRepairable |= found.notRepairable;
  summary->repairNeeded |= found.repairNeeded;
  summary->headerUnusable |= found.headerUnusable;
  summary->sectorsAffected += found.sectorsAffected;
}

/* Success with *result NULL when nothing is wrong; the caller frees a result it is handed.
 * INVAL without a storage object; a directory or table that cannot be read fails the check. */
DivuVovError SparseCheckerCheck(SparseExtent *extent, SparseCheckSummary *summary,
                                SparseCheckerResult **result);
/* Applies what the check found: success only when the extent checks clean afterwards;
 * NEEDSREPAIR for findings that cannot be mended. */
DivuVovError SparseCheckerRepairHeader(SparseExtent *extent, SparseCheckerResult *result);
void SparseCheckerFreeResult(SparseCheckerResult *result);

/* The record is handed out when errors were found (or the header is corrupt). A directory or
 * table that cannot be read fails the check; so does a file of 2^32 sectors or more. */
DivuVovError LegacyCheckerCheck(SparseExtent *extent, SparseCheckSummary *summary,
                                LegacyCheckRecord **record);
/* NEEDSREPAIR for a record the check found unrepairable. */
DivuVovError LegacyCheckerRepair(SparseExtent *extent, LegacyCheckRecord *record);
void LegacyCheckRecord_Free(LegacyCheckRecord *record);
/* Where the last block of a legacy delta extent ends, when the record's only finding is that this
 * lies past the header's freeSector (what a crash leaves); 0 otherwise. */
uint64_t LegacyCheckRecord_BlocksEndIfOnlyFinding(const LegacyCheckRecord *record);

/* Adds one extent's findings to the disk-level check record (which may be NULL). */
void SparseCheckSummaryAddToInfo(const SparseCheckSummary *summary, DivuVovCheckInfo *info);
