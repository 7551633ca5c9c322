/*
 * The consistency check of legacy ("COWD") sparse extents and its repair: the header's fields,
 * then a map of every table and grain the directory and tables point to, sorted by sector, in
 * which entries outside the file, holes between blocks and overlapping blocks show.
 */
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "divuVovInt.h"
#include "log.h"
#include "memaligned.h"
#include "sparseCheck.h"
#include "sparseInt.h"

namespace {

// Checks a legacy extent in one pass and hands the caller a record of what is wrong, which the
// repair then works from. The check judges the header first and stops there if it is corrupt;
// otherwise it reads the directory and tables into two maps, one of entries in range and one of
// entries out of range, sorts them by sector and looks for holes, overlaps and blocks past
// freeSector. The repair zeroes the out-of-range entries, drops a trailing hole, writes the header
// and runs the check again. The record is tied to the file size seen by the check, so the repair
// must follow on an unchanged file.
#define LEGCHK "DIVUVOV-LEGCHK: "

constexpr uint64_t kSector = SPARSE_SECTOR_SIZE;
/* The table index of a block that is a grain table itself. */
constexpr uint32_t kTableBlock = 0xFFFFFFFFu;
// Records added to the capacity each time a map is full, so a map grows in fixed steps.
constexpr size_t kBackmapGrowth = 32768;

/* One block the directory or a table points to. Indices are 32 bits wide: a directory may
 * have more entries than 16 bits count. */
struct BackmapRecord {
  uint32_t sector;
  // For a grain, this is the directory entry of the table that names it, so a grain is identified
  // by both indices.
  uint32_t gdIndex;
  uint32_t gtIndex; /* kTableBlock for a grain table */
  // Set by the repair once the entry is dealt with, so that a later turn of its loop skips it.
  bool cleared;
  // Set for entries out of range when the maps are built, and later also for blocks on the valid
  // map that are found to overlap.
  bool invalid;
};

struct Backmap {
  std::vector<BackmapRecord> records;
};

void Backmap_Init(Backmap *map) {
  map->records.clear();
}

// Growing may move the records, so a pointer from Backmap_Get must not be used after an add.
void Backmap_Add(Backmap *map, const BackmapRecord &record) {
  if (map->records.size() == map->records.capacity()) {
    map->records.reserve(map->records.size() + kBackmapGrowth);
  }
  map->records.push_back(record);
}

void Backmap_Sort(Backmap *map) {
  // Blocks at the same sector end up next to each other in no defined order, so nothing may depend
  // on which of them comes first.
  std::sort(map->records.begin(), map->records.end(),
            [](const BackmapRecord &a, const BackmapRecord &b) { return a.sector < b.sector; });
}

size_t Backmap_Count(const Backmap *map) {
  return map->records.size();
}

// Gives null past the end. The loops here keep the index below the count and dereference without a
// test.
BackmapRecord *Backmap_Get(Backmap *map, size_t index) {
  return index < map->records.size() ? &map->records[index] : nullptr;
}

void Backmap_Destroy(Backmap *map) {
  // Swapping with an empty vector gives the storage back, whereas clear() would keep the capacity.
  std::vector<BackmapRecord>().swap(map->records);
}

bool IsTable(const BackmapRecord &record) {
  return record.gtIndex == kTableBlock;
}

}  // namespace

// The findings of one check. LegacyCheckerCheck passes ownership to its caller, who frees it with
// LegacyCheckRecord_Free; the repair changes the directory copy and the cleared marks in it but
// does not free it.
struct LegacyCheckRecord {
  std::vector<uint8_t> directory; /* the copy the repair writes back */
  uint64_t gdSectors = 0;
  uint64_t gtSectors = 0;
  // Whole sectors only. A partial sector at the end of the file is not counted.
  uint64_t fileSectors = 0;
  // Entries whose block lies within the allowed range; holes and overlaps are searched among
  // these.
  Backmap valid;
  // Entries whose block starts too early or ends past the file; the repair sets these to 0.
  Backmap invalid;
  bool headerCorrupt = false;
  // Entries out of range, plus one if there is a trailing hole. They can be repaired as long as
  // there are no holes between blocks.
  uint32_t unambiguousErrors = 0;
  // Blocks that share sectors with another block. The maps cannot tell which owner is right, so
  // one such error rules out a repair.
  uint32_t ambiguousErrors = 0;
  uint64_t trailingHole = 0;
  /* Where the last block ends, when that is past the header's freeSector (legacy delta kind,
   * whose freeSector is its allocation point); 0 otherwise. */
  uint64_t blocksEnd = 0;
  // The number of gaps between blocks, not their size in sectors.
  uint32_t holes = 0;
  bool unrepairable = false;
  SparseCheckSummary found = {};
};

namespace {

unsigned long long U64(uint64_t value) {
  return static_cast<unsigned long long>(value);
}

const char *NameOf(const SparseExtent *extent) {
  return extent->fileName != nullptr ? extent->fileName : "";
}

/* A header text field that holds "nothing" in any letter case (it need not be terminated). */
bool SaysNothing(const char *text, size_t size) {
  static const char kNothing[] = "nothing";
  // The length is bounded by the field, and it must match as well as the letters, so "Nothing"
  // passes while "nothing else" does not.
  size_t length = strnlen(text, size);
  return length == sizeof kNothing - 1 && strncasecmp(text, kNothing, length) == 0;
}

/* The header checks; true when the header is corrupt. */
bool HeaderCorrupt(const SparseExtent *extent, const LegacyCheckRecord &record) {
  const SparseLegacyHeader &header = extent->legacyHeader;
  bool delta = extent->legacyDelta;
  bool corrupt = false;
  if (header.version < 1 || header.version > 3) {
    Log(LEGCHK "Invalid header version %d\n", static_cast<int>(header.version));
    corrupt = true;
  }
  // Logged only: odd flags alone do not make the header corrupt.
  if (header.flags > 31) {
    Log(LEGCHK "Invalid flags %d found during virtual disk header analysis.\n",
        static_cast<int>(header.flags));
  }
  // Geometry is examined only with this flag set. Too many heads or sectors per track is just
  // logged, while a capacity or root entry count that does not add up makes the header corrupt.
  if ((header.flags & SPARSE_LEGACY_FLAG_ROOT) != 0) {
    if (header.heads > 255) {
      Log(LEGCHK "Number of heads too large: %d\n", static_cast<int>(header.heads));
    }
    if (header.sectors > 63) {
      Log(LEGCHK "Number of sectors too large: %d\n", static_cast<int>(header.sectors));
    }
    if (!delta) {
      // Multiplied in 64 bits so that a large geometry cannot wrap around and match by accident.
      // For example, 1024 cylinders, 16 heads and 63 sectors must give a numSectors of 1032192.
      uint64_t product = static_cast<uint64_t>(header.cylinders) * header.heads * header.sectors;
      if (product != header.numSectors) {
        Log(LEGCHK "Capacity/Geometry mismatch %d vs. %d (%d/%d/%d)\n", static_cast<int>(product),
            static_cast<int>(header.numSectors), static_cast<int>(header.cylinders),
            static_cast<int>(header.heads), static_cast<int>(header.sectors));
        corrupt = true;
      }
      // The sectors one table covers. The entry count must be the capacity divided by this,
      // rounded up: with a span of 4096, 10000 sectors need (10000 + 4095) / 4096 = 3 entries. A
      // span of 0 is skipped to avoid dividing by zero; the grain size test below rejects it.
      uint64_t span = static_cast<uint64_t>(header.grainSize) * SPARSE_LEGACY_GTES_PER_GT;
      if (span != 0 && header.numRootEntries != (header.numSectors + span - 1) / span) {
        Log(LEGCHK "Invalid number of root entries: %d\n", static_cast<int>(header.numRootEntries));
        corrupt = true;
      }
    }
  }
  /* A grain size of 0 would make every block empty and every hole endless. */
  if (header.grainSize > 128 || header.grainSize == 0) {
    Log(LEGCHK "Cannot handle grainSize: %d\n", static_cast<int>(header.grainSize));
    corrupt = true;
  }
  // Another offset is accepted as long as the directory passes the range test below.
  if (header.rootOffset != SPARSE_LEGACY_HEADER_SECTORS) {
    Log(LEGCHK "Non-default offset to the grain directory: %d -ok\n",
        static_cast<int>(header.rootOffset));
  }
  /* The directory is read into memory and may be written back: it must lie in the file,
   * after the header. */
  if (header.rootOffset < SPARSE_LEGACY_HEADER_SECTORS || header.rootOffset > record.fileSectors ||
      record.gdSectors > record.fileSectors - header.rootOffset) {
    // The condition compares rootOffset with the file size before subtracting, so the unsigned
    // difference cannot wrap.
    Log(LEGCHK "The grain directory (%u entries at %u) does not lie in the file\n",
        header.numRootEntries, header.rootOffset);
    corrupt = true;
  }
  // Not a corruption, since the repair sets the field from the file size. The delta kind is left
  // out because its freeSector is an allocation point and may differ from the file size.
  if (!delta && header.freeSector != record.fileSectors) {
    Log(LEGCHK "Invalid offset of next sector to allocate: %d (should be %d) -ok\n",
        static_cast<int>(header.freeSector), static_cast<int>(record.fileSectors));
  }
  if (header.freeSector == 0 && (!SaysNothing(header.name, sizeof header.name) ||
                                 !SaysNothing(header.description, sizeof header.description))) {
    Log(LEGCHK
        "Invalid freeSector, non-default node file name and\nnode description in header "
        "-ok\n");
  }
  return corrupt;
}

/* Puts every directory entry and every entry of the tables it points to on the maps. */
DivuVovError BuildMaps(SparseExtent *extent, LegacyCheckRecord *record) {
  const SparseLegacyHeader &header = extent->legacyHeader;
  uint32_t numEntries = SparseExtentGTEsPerGT(extent);
  DivuVovError error = SparseExtentReadGD(extent, false, record->directory.data());
  if (DivuVov_IsFailure(error)) {
    Log(LEGCHK "Unable to read the grain directory.\n");
    return error;
  }
  uint32_t directoryErrors = 0;
  // The first sector after the directory. A table that starts lower would lie over the header or
  // the directory.
  uint64_t tablesStart = static_cast<uint64_t>(header.rootOffset) + record->gdSectors;
  for (uint32_t gdIndex = 0; gdIndex < header.numRootEntries; gdIndex++) {
    uint32_t sector = Sparse_GetEntry(record->directory.data(), gdIndex);
    // An entry of 0 points to nothing and goes on neither map.
    if (sector == 0) {
      continue;
    }
    BackmapRecord block = {sector, gdIndex, kTableBlock, false, false};
    if (sector < tablesStart) {
      Log(LEGCHK " The root offset [%u] points to an invalid block of sectors\n", gdIndex);
      block.invalid = true;
    } else if (sector + record->gtSectors > record->fileSectors) {
      Log(LEGCHK " The root offset [%u] points to a block of sectors beyond EOF\n", gdIndex);
      block.invalid = true;
    }
    if (block.invalid) {
      Log(LEGCHK "The GDE [%u] is invalid (%u)\n", gdIndex, sector);
      directoryErrors++;
      record->unambiguousErrors++;
      Backmap_Add(&record->invalid, block);
    } else {
      Backmap_Add(&record->valid, block);
    }
  }

  // One aligned buffer serves all tables in turn, so its contents hold only until the next read.
  std::unique_ptr<uint8_t, void (*)(void *)> table(
      static_cast<uint8_t *>(Aligned_Malloc(SparseExtentGTBytes(extent))), Aligned_Free);
  uint32_t tablesWithErrors = 0;
  // Taken before any grain is added. At this point the valid map holds tables only, so the first
  // numTables records are the tables and the loop does not run into the grains it appends.
  size_t numTables = Backmap_Count(&record->valid);
  for (size_t n = 0; n < numTables; n++) {
    // A copy, because adding grains to the same map below may move its records.
    BackmapRecord tableBlock = *Backmap_Get(&record->valid, n);
    error = SparseExtentReadGT(extent, tableBlock.sector, table.get());
    if (DivuVov_IsFailure(error)) {
      Log(LEGCHK "Unable to read a GT.\n");
      return error;
    }
    uint32_t tableErrors = 0;
    for (uint32_t gtIndex = 0; gtIndex < numEntries; gtIndex++) {
      uint32_t sector = Sparse_GetEntry(table.get(), gtIndex);
      if (sector == 0) {
        continue;
      }
      BackmapRecord grain = {sector, tableBlock.gdIndex, gtIndex, false, false};
      // A grain has to lie after the table that names it. With a table at sector 100 and gtSectors
      // of 32, a grain at 131 is invalid and one at 132 is accepted.
      if (sector < tableBlock.sector + record->gtSectors) {
        Log(LEGCHK " The leaf offset [%u] points to an invalid block of sectors\n", gtIndex);
        grain.invalid = true;
      } else if (static_cast<uint64_t>(sector) + header.grainSize > record->fileSectors) {
        Log(LEGCHK " The leaf offset [%u] points to a block of sectors beyond EOF\n", gtIndex);
        grain.invalid = true;
      }
      if (grain.invalid) {
        Log(LEGCHK "The GTE [%u] in GT [%u] is invalid (%u)\n", gtIndex, tableBlock.gdIndex,
            sector);
        tableErrors++;
        Backmap_Add(&record->invalid, grain);
      } else {
        Backmap_Add(&record->valid, grain);
      }
    }
    if (tableErrors != 0) {
      record->unambiguousErrors += tableErrors;
      tablesWithErrors++;
      Log(LEGCHK "Found %d unambiguous errors in GT [%u]\n", static_cast<int>(tableErrors),
          tableBlock.gdIndex);
    }
  }
  if (tablesWithErrors != 0) {
    Log(LEGCHK "Found unambiguous errors in %d leafBlocks\n", static_cast<int>(tablesWithErrors));
  }
  if (directoryErrors != 0) {
    Log(LEGCHK "Found %d unambiguous errors in grain directory\n",
        static_cast<int>(directoryErrors));
  }
  return Success();
}

uint64_t BlockLength(const LegacyCheckRecord &record, const BackmapRecord &block,
                     uint64_t grainSize) {
  return IsTable(block) ? record.gtSectors : grainSize;
}

// Needs the valid map sorted, as it compares each block with its next neighbour. It runs before
// FindOverlaps, which marks blocks invalid and would make this loop pass over them.
void FindHoles(const SparseExtent *extent, LegacyCheckRecord *record) {
  const SparseLegacyHeader &header = extent->legacyHeader;
  Backmap *map = &record->valid;
  size_t count = Backmap_Count(map);
  for (size_t n = 0; n + 1 < count; n++) {
    const BackmapRecord &a = *Backmap_Get(map, n);
    const BackmapRecord &b = *Backmap_Get(map, n + 1);
    if (a.invalid || b.invalid || a.sector == 0 || b.sector == 0) {
      continue;
    }
    // With a grain of 16 sectors at 200 the end is 216: a next block at 216 leaves no hole, one at
    // 225 leaves a hole of 9 sectors, and one below 216 overlaps.
    uint64_t end = a.sector + BlockLength(*record, a, header.grainSize);
    if (end == b.sector) {
      continue;
    }
    if (IsTable(a)) {
      if (b.sector > end) {
        record->holes++;
        Log(LEGCHK "There is a hole of %d sectors after GT [%u]\n",
            static_cast<int>(b.sector - end), a.gdIndex);
      }
    } else if (a.sector == b.sector) {
      // Only logged here; FindOverlaps does the counting.
      Log(LEGCHK "Block [%u][%u] and [%u][%u] point to same offset (%u)\n", a.gdIndex, a.gtIndex,
          b.gdIndex, b.gtIndex, a.sector);
    } else if (b.sector > end) {
      record->holes++;
      Log(LEGCHK "There is a hole of %d sectors after grain [%u][%u]\n",
          static_cast<int>(b.sector - end), a.gdIndex, a.gtIndex);
    }
  }
  if (count != 0) {
    const BackmapRecord &last = *Backmap_Get(map, count - 1);
    // The end of the data that the last block should reach: the allocation point for the delta
    // kind, the end of the file otherwise.
    uint64_t expected = extent->legacyDelta ? header.freeSector : record->fileSectors;
    uint64_t end = static_cast<uint64_t>(last.sector) + header.grainSize;
    if (!IsTable(last) && end < expected) {
      // With a last grain at 1000 of 16 sectors and an expected end of 1040, the hole is 1040 -
      // 1016 = 24 sectors. When the last block is a table, no trailing hole is recorded.
      record->trailingHole = expected - end;
      // Counting the trailing hole as an error means that it, too, cannot be repaired together
      // with holes between blocks.
      record->unambiguousErrors++;
      Log(LEGCHK "Repairable hole of %d sectors after the last block.\n",
          static_cast<int>(record->trailingHole));
    }
  }
  if (record->holes != 0) {
    Log(LEGCHK "Found %d hole%s\n", static_cast<int>(record->holes), record->holes >= 2 ? "s" : "");
  }
}

/* The legacy delta kind allocates at freeSector, which reaches the file with the header only:
 * after a crash it may lie before blocks the tables name, where new grains would overwrite
 * them. */
void FindBlocksPastFreeSector(const SparseExtent *extent, LegacyCheckRecord *record) {
  if (!extent->legacyDelta) {
    return;
  }
  const SparseLegacyHeader &header = extent->legacyHeader;
  // The furthest end of the blocks still valid; those that FindOverlaps has marked are left out.
  uint64_t end = 0;
  for (const BackmapRecord &block : record->valid.records) {
    if (!block.invalid && block.sector != 0) {
      end = std::max(end, block.sector + BlockLength(*record, block, header.grainSize));
    }
  }
  if (end > header.freeSector) {
    Log(LEGCHK "Blocks end at sector %Lu, past the next sector to allocate (%u)\n", U64(end),
        header.freeSector);
    record->blocksEnd = end;
  }
}

// Changes the copy in memory only. The file changes when the repair writes the directory.
void ClearDirectoryEntry(LegacyCheckRecord *record, uint32_t gdIndex) {
  Sparse_SetEntry(record->directory.data(), gdIndex, 0);
}

void FindOverlaps(const SparseExtent *extent, LegacyCheckRecord *record) {
  uint64_t grainSize = extent->legacyHeader.grainSize;
  Backmap *map = &record->valid;
  // Neighbours can be compared only in sector order; the loop relies on b not starting before a.
  Backmap_Sort(map);
  size_t count = Backmap_Count(map);
  for (size_t n = 0; n + 1 < count; n++) {
    BackmapRecord &a = *Backmap_Get(map, n);
    BackmapRecord &b = *Backmap_Get(map, n + 1);
    if (b.invalid || b.sector >= a.sector + BlockLength(*record, a, grainSize)) {
      continue;
    }
    // Counts each block once in a chain of overlaps. If A overlaps B and B overlaps C, the first
    // pair adds 2 and the second adds 1, as B is already marked: 3 in all.
    uint32_t both = a.invalid ? 1 : 2;
    if (IsTable(a) && IsTable(b)) {
      Log(LEGCHK "The GDEs [%u] and [%u] overlap with the same GT (%u and %u)\n", a.gdIndex,
          b.gdIndex, a.sector, b.sector);
      // Where a table takes part in an overlap, its directory entry is dropped from the copy. The
      // error count set here also makes the extent unrepairable, so the repair returns before it
      // writes that copy.
      ClearDirectoryEntry(record, a.gdIndex);
      ClearDirectoryEntry(record, b.gdIndex);
      record->ambiguousErrors += both;
    } else if (IsTable(a)) {
      Log(LEGCHK "The GDE [%u] and the GTE [%u] of block [%u] overlap (%u and %u)\n", a.gdIndex,
          b.gtIndex, b.gdIndex, a.sector, b.sector);
      ClearDirectoryEntry(record, a.gdIndex);
      record->ambiguousErrors += both;
    } else if (IsTable(b)) {
      Log(LEGCHK "The GTE [%u] of block [%u] and the GDE [%u] overlap (%u and %u)\n", a.gtIndex,
          a.gdIndex, b.gdIndex, a.sector, b.sector);
      ClearDirectoryEntry(record, b.gdIndex);
      record->ambiguousErrors += both;
    } else {
      Log(LEGCHK "The GTE [%u] of block [%u] and GTE [%u] of block [%u] overlap (%u and %u)\n",
          a.gtIndex, a.gdIndex, b.gtIndex, b.gdIndex, a.sector, b.sector);
      // Two grains in conflict are counted, but no entry is changed for them.
      record->ambiguousErrors += both;
    }
    a.invalid = true;
    b.invalid = true;
  }
}

}  // namespace

// Success with a null *recordOut means nothing was found; a record means there are findings, which
// the caller must free. A failure is returned only when the check itself could not be carried out,
// and then *recordOut stays null as well.
DivuVovError LegacyCheckerCheck(SparseExtent *extent, SparseCheckSummary *summary,
                                LegacyCheckRecord **recordOut) {
  if (recordOut == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  *recordOut = nullptr;
  if (extent == nullptr || extent->objHandle == 0 || !extent->isLegacy) {
    return Fail(DIVUVOV_INVAL);
  }
  const SparseLegacyHeader &header = extent->legacyHeader;
  uint64_t fileBytes = 0;
  ObjLibError objError = ObjLib_GetSize(extent->objHandle, &fileBytes);
  if (!ObjLib_IsSuccess(objError)) {
    return DivuVov_MakeErrorFromObjLib(objError);
  }
  auto record = std::make_unique<LegacyCheckRecord>();
  record->fileSectors = fileBytes / kSector;
  // Entries are 32-bit sector numbers. This limit also lets the repair store the file size in the
  // 32-bit freeSector without loss.
  if (record->fileSectors >= (1ull << 32)) {
    Log(LEGCHK "[%s] A file of %Lu sectors cannot be checked\n", NameOf(extent),
        U64(record->fileSectors));
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  // Both sizes must be set before the header check, which uses gdSectors to test that the
  // directory fits in the file.
  record->gdSectors = Sparse_GDSectors(header.numRootEntries);
  record->gtSectors = Sparse_GTSectors(SparseExtentGTEsPerGT(extent));
  Backmap_Init(&record->valid);
  Backmap_Init(&record->invalid);
  SparseCheckSummary &found = record->found;

  // The maps depend on the grain size and the directory's position, so a corrupt header ends the
  // check here. That is a finding, not a failed call, hence Success with a record.
  if (HeaderCorrupt(extent, *record)) {
    Log(LEGCHK "Corrupt legacy header\n");
    SparseExtentDumpLegacyHeader(&header);
    record->headerCorrupt = true;
    record->unrepairable = true;
    found.errorsFound = true;
    found.repairNeeded = true;
    found.notRepairable = true;
    found.headerUnusable = true;
    SparseCheckMergeSummary(found, summary);
    *recordOut = record.release();
    return Success();
  }

  // Sized in whole sectors for reading and writing back. The header check has already bounded
  // gdSectors by the size of the file.
  record->directory.assign(static_cast<size_t>(record->gdSectors * kSector), 0);
  DivuVovError error = BuildMaps(extent, record.get());
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // The valid map is still in directory and table order here; FindHoles needs it by sector.
  Backmap_Sort(&record->valid);
  Backmap_Sort(&record->invalid);
  FindHoles(extent, record.get());
  FindOverlaps(extent, record.get());
  FindBlocksPastFreeSector(extent, record.get());

  // With this option holes count as none from here on, so they neither produce a record nor stand
  // in the way of a repair.
  if (record->holes != 0 && divuVovMiscOptions.legacyCheckerIgnoreHoles != 0) {
    Log(LEGCHK " Ignoring holes in extent. --Ok\n");
    record->holes = 0;
  }
  if (record->unambiguousErrors == 0 && record->ambiguousErrors == 0 && record->trailingHole == 0 &&
      record->holes == 0 && record->blocksEnd == 0) {
    // The record is destroyed on return and *recordOut is still null, which tells the caller that
    // the extent is consistent.
    return Success();
  }
  found.errorsFound = true;
  found.repairNeeded = true;
  bool dumped = false;
  // Both reasons below may apply. Each is logged, but the extent is dumped just once.
  auto unrepairable = [&](const char *why) {
    Log("%s", why);
    record->unrepairable = true;
    found.notRepairable = true;
    if (!dumped) {
      SparseExtentDumpExtent(extent);
      dumped = true;
    }
  };
  if (record->unambiguousErrors != 0 && record->holes != 0) {
    unrepairable(LEGCHK "Unrepairable disk due to unambiguous errors with holes\n");
  }
  if (record->ambiguousErrors != 0) {
    unrepairable(LEGCHK "Unrepairable disk due to ambiguous errors\n");
  }
  // Counts every error as one grain: a single bad entry with a grain size of 16 adds 16 sectors.
  found.sectorsAffected +=
      record->trailingHole + static_cast<uint64_t>(record->unambiguousErrors) * header.grainSize;
  SparseCheckMergeSummary(found, summary);
  *recordOut = record.release();
  return Success();
}

// Works through the record in a fixed order: tables, directory, trailing hole, header, then a new
// check. A null record means the check found nothing, so there is nothing to do. The record still
// belongs to the caller afterwards.
DivuVovError LegacyCheckerRepair(SparseExtent *extent, LegacyCheckRecord *record) {
  if (record == nullptr) {
    return Success();
  }
  if (extent == nullptr || extent->objHandle == 0 || !extent->isLegacy) {
    return Fail(DIVUVOV_INVAL);
  }
  if ((extent->extent.info.openFlags & OPEN_RDONLY) != 0) {
    return Fail(DIVUVOV_RDONLY);
  }
  if (extent->grainMD != nullptr) {
    /* The caches would go on serving the tables as they were before the repair. */
    Log(LEGCHK "[%s] Cannot repair an extent open for I/O\n", NameOf(extent));
    return Fail(DIVUVOV_INVAL);
  }
  if (record->unrepairable || record->headerCorrupt) {
    return Fail(DIVUVOV_NEEDSREPAIR);
  }
  uint64_t fileBytes = 0;
  ObjLibError objError = ObjLib_GetSize(extent->objHandle, &fileBytes);
  if (!ObjLib_IsSuccess(objError)) {
    return DivuVov_MakeErrorFromObjLib(objError);
  }
  // The maps and the trailing hole were worked out for the old size, and cutting the file by them
  // now could remove live data.
  if (fileBytes / kSector != record->fileSectors) {
    Log(LEGCHK "[%s] The file changed since it was checked\n", NameOf(extent));
    return Fail(DIVUVOV_NEEDSREPAIR);
  }
  // Holes are left as they are. Unless they are ignored by option, the closing check reports them
  // again and the repair ends with DIVUVOV_NEEDSREPAIR.
  if (record->holes != 0) {
    Log(LEGCHK "Unable to fix internal holes.  Please run defragment.\n");
  }

  std::unique_ptr<uint8_t, void (*)(void *)> table(
      static_cast<uint8_t *>(Aligned_Malloc(SparseExtentGTBytes(extent))), Aligned_Free);
  uint32_t directoryCleared = 0;
  Backmap *invalid = &record->invalid;
  size_t count = Backmap_Count(invalid);
  for (size_t n = 0; n < count; n++) {
    BackmapRecord &block = *Backmap_Get(invalid, n);
    if (block.cleared) {
      continue;
    }
    if (IsTable(block)) {
      // Only the copy changes here; the directory is written once, after the loop.
      ClearDirectoryEntry(record, block.gdIndex);
      block.cleared = true;
      directoryCleared++;
      Log(LEGCHK "Clearing GDE [%u]\n", block.gdIndex);
      continue;
    }
    // Looked up in the copy as edited so far, so that a table already dropped shows as 0 and is
    // not read.
    uint32_t tableSector = Sparse_GetEntry(record->directory.data(), block.gdIndex);
    if (tableSector == 0) {
      block.cleared = true; /* its table is dropped from the directory */
      continue;
    }
    DivuVovError error = SparseExtentReadGT(extent, tableSector, table.get());
    if (DivuVov_IsFailure(error)) {
      Log(LEGCHK "Unable to read a GT.\n");
      return error;
    }
    // Clears all bad entries of this table in one read and one write. If table 2 has bad entries
    // at map positions 0 and 3, the turn for position 0 clears both and position 3 is skipped
    // later.
    for (size_t k = n; k < count; k++) {
      BackmapRecord &other = *Backmap_Get(invalid, k);
      if (other.cleared || IsTable(other) || other.gdIndex != block.gdIndex) {
        continue;
      }
      Sparse_SetEntry(table.get(), other.gtIndex, 0);
      other.cleared = true;
      Log(LEGCHK "Clearing GTE [%u] in GT [%u]\n", other.gtIndex, other.gdIndex);
    }
    // Must be written before the next turn, which reads another table into the same buffer.
    error = SparseExtentWriteGT(extent, tableSector, table.get());
    if (DivuVov_IsFailure(error)) {
      Log(LEGCHK "Unable to write GT after repairing it.\n");
      return error;
    }
  }
  if (directoryCleared != 0) {
    Log(LEGCHK "Repaired %d unambiguous errors in the grain directory.\n",
        static_cast<int>(directoryCleared));
    DivuVovError error = SparseExtentWriteGD(extent, false, record->directory.data());
    if (DivuVov_IsFailure(error)) {
      Log(LEGCHK "Unable to write grain directory after repairing it.\n");
      return error;
    }
  }

  uint64_t fileSectors = record->fileSectors;
  if (record->trailingHole != 0) {
    if (extent->legacyDelta) {
      /* This kind allocates at freeSector, not at the end of the file. */
      extent->legacyHeader.freeSector -= static_cast<uint32_t>(record->trailingHole);
    } else {
      // The other kind loses the hole by cutting the file: 1040 sectors with a hole of 24 become
      // 1016.
      fileSectors -= record->trailingHole;
      objError = ObjLib_Truncate(extent->objHandle, fileSectors * kSector);
      if (!ObjLib_IsSuccess(objError)) {
        return DivuVov_MakeErrorFromObjLib(objError);
      }
      // A size of 0 is left alone; any other value has to follow the truncation.
      if (extent->fileSizeBytes != 0) {
        extent->fileSizeBytes = fileSectors * kSector;
      }
    }
  }
  if (!extent->legacyDelta) {
    // Done even without a trailing hole, which also corrects a freeSector that did not match the
    // file size.
    extent->endOfDataSector = fileSectors;
    extent->legacyHeader.freeSector = static_cast<uint32_t>(fileSectors);
  } else if (record->blocksEnd != 0) {
    // Moves the allocation point past the last block, so that new grains do not overwrite blocks
    // the tables already name.
    extent->legacyHeader.freeSector = static_cast<uint32_t>(record->blocksEnd);
  }
  // Written after the tables, the directory and the truncation, so the new freeSector reaches the
  // file only once those steps have succeeded.
  DivuVovError error = SparseExtentWriteHeader(extent);
  if (DivuVov_IsFailure(error)) {
    return error;
  }

  /* Success only for an extent that now checks clean. */
  LegacyCheckRecord *again = nullptr;
  // Reads the directory and tables from the extent again, so the result rests on what was written
  // and not on the copies used above.
  error = LegacyCheckerCheck(extent, nullptr, &again);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  if (again != nullptr) {
    // This second record belongs to the repair and has to be freed here; the caller's own record
    // is untouched.
    LegacyCheckRecord_Free(again);
    Log(LEGCHK "[%s] The extent is still inconsistent after its repair\n", NameOf(extent));
    return Fail(DIVUVOV_NEEDSREPAIR);
  }
  return Success();
}

// Gives the sector where the blocks end if a freeSector lying too low is the sole finding, and 0
// for a null record or when anything else was found.
uint64_t LegacyCheckRecord_BlocksEndIfOnlyFinding(const LegacyCheckRecord *record) {
  bool only = record != nullptr && record->blocksEnd != 0 && !record->headerCorrupt &&
              !record->unrepairable && record->unambiguousErrors == 0 &&
              record->ambiguousErrors == 0 && record->trailingHole == 0 && record->holes == 0;
  return only ? record->blocksEnd : 0;
}

// Accepts null, so a caller can pass on whatever the check returned.
void LegacyCheckRecord_Free(LegacyCheckRecord *record) {
  if (record != nullptr) {
    Backmap_Destroy(&record->valid);
    Backmap_Destroy(&record->invalid);
  }
  delete record;
}
