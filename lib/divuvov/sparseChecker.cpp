/*
 * The consistency check of sparse extents and its repair: header fields, the directories
 * against their computed places, every table entry against its redundant copy, grains that
 * several entries share and grains that none uses.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "cryptoSector.h"
#include "divuVovInt.h"
#include "log.h"
#include "memaligned.h"
#include "sparseCheck.h"
#include "sparseInt.h"

/* One entry the repair sets, in its table and in the redundant copy. */
struct SparseCheckFix {
  uint32_t gtIndex;
  uint32_t entryIndex;
  // A sector number, not a grain index; 0 leaves the entry without a grain.
  uint32_t value;
};

// An entry with no copy that names usable data. The repair writes 0 over it in the table and, with
// redundant metadata, in the copy.
struct SparseCheckZero {
  uint32_t gtIndex;
  uint32_t entryIndex;
  bool cleanShutdown;
};

/* An entry that claims a grain other entries claim too. */
struct SparseCheckConflict {
  uint32_t gtIndex;
  uint32_t entryIndex;
  uint32_t gte;
  uint32_t rgte;
  // Tells which of the two values claims the grain. An entry with two different shared grains is
  // listed twice, once with true under gte's grain and once with false under rgte's.
  bool gteSide;
  uint32_t code;
  // The lowest number has the strongest claim.
  uint32_t priority;
  uint32_t gteClass;
  uint32_t rgteClass;
};

struct SparseCheckerResult {
  // Bytes past the last whole grain, or past the last whole sector for compressed grains.
  uint64_t excessBytes = 0;
  uint32_t flags = 0;
  bool zeroRGT = false;
  uint64_t orphansToRemove = 0;
  SparseCheckSummary *summary = nullptr; /* the caller's, while the check runs */
  // One bit for each unit after overHead. RemoveOrphans compares the size with its own layout to
  // notice a file that has changed.
  std::vector<bool> used;
  std::vector<bool> multiple;
  std::vector<uint64_t> orphans; /* grain indices, ascending */
  std::vector<SparseCheckFix> fixes;
  std::vector<SparseCheckZero> zeros;
  // Lists stay here after they are settled, so a shared grain by itself already makes the result
  // count as not empty.
  std::map<uint64_t, std::vector<SparseCheckConflict>> conflicts; /* by grain index */
  SparseCheckSummary found = {};                                  /* this extent's findings */
};

namespace {

#define CHK "DIVUVOV-SPARSECHK: "

struct AlignedFree {
  void operator()(void *buffer) const { Aligned_Free(buffer); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, AlignedFree>;

AlignedBuffer NewAligned(size_t bytes) {
  return AlignedBuffer(static_cast<uint8_t *>(Aligned_Malloc(bytes)));
}

constexpr uint64_t kSector = SPARSE_SECTOR_SIZE;
/* Tables are read in batches of 32, fewer when the tables are very large. */
constexpr uint64_t kWalkBatchTables = 32;
constexpr uint64_t kWalkBatchMaxBytes = 4 * 1024 * 1024;
/* Grains are moved in pieces of at most this many bytes. */
constexpr uint64_t kMoveChunkBytes = 1024 * 1024;
/* Flags a file of this format may carry. */
constexpr uint32_t kKnownFlags = 0x30007;
/* Grains above this many sectors are refused: their byte counts would not fit the arithmetic. */
constexpr uint64_t kMaxGrainSectors = 1ull << 32;

// The numbers are factors in CodeOf, so their order must match the rows and columns of
// CompareCode. kEnd is a grain past the last whole unit, and kInvalid a value that is misaligned
// or lies in the metadata.
enum EntryClass : uint32_t {
  kGood = 0,
  kZero = 1,
  kEnd = 2,
  kDuplicate = 3,
  kInvalid = 4,
};

// The code is 6 * class of the table entry + class of the redundant entry, so DE is 6 * 3 + 2 =
// 20. Five classes leave the sixth place of each row free for two values of the same class that
// differ, as in GG2. That place in the Z row is INVALID_CODE, because two empty entries count as
// equal whatever their values.
enum CompareCode : uint32_t {
  GG = 0,
  GZ,
  GE,
  GD,
  GX,
  GG2,
  ZG,
  ZZ,
  ZE,
  ZD,
  ZX,
  INVALID_CODE,
  EG,
  EZ,
  EE,
  ED,
  EX,
  EE2,
  DG,
  DZ,
  DE,
  DD,
  DX,
  DD2,
  XG,
  XZ,
  XE,
  XD,
  XX,
  XX2,
};

// Indexed by CompareCode, so a change to one order must be made in the other.
const char *const GTECompareResultString[30] = {
    "GG", "GZ",      "GE", "GD",  "GX", "GG2", "ZG", "ZZ",  "ZE", "ZD",
    "ZX", "INVALID", "EG", "EZ",  "EE", "ED",  "EX", "EE2", "DG", "DZ",
    "DE", "DD",      "DX", "DD2", "XG", "XZ",  "XE", "XD",  "XX", "XX2",
};

enum ResultFlag : uint32_t {
  kUnclean = 1u << 0,
  kCompressedWithoutCompression = 1u << 1,
  kInvalidCapacity = 1u << 2,
  kInvalidGrainSize = 1u << 3,
  kInvalidDescriptor = 1u << 4,
  kInvalidNumGTEs = 1u << 5,
  kInvalidRgdOffset = 1u << 6,
  kInvalidGdOffset = 1u << 7,
  kNewlineConversion = 1u << 8,
  kRewriteDirectories = 1u << 9,
  /* Not in the header's list: an overHead that would let grains lie in the metadata. */
  kInvalidOverhead = 1u << 10,
  /* Entries the rules cannot settle (two good but different copies, a grain claimed by
   * several entries of equal standing). */
  kUnresolved = 1u << 11,
};
// Holds the flags except kUnclean, kCompressedWithoutCompression and kRewriteDirectories. With one
// of the listed flags set, SparseCheckerRepairHeader stops before it touches directories or
// tables.
constexpr uint32_t kUnrepairable = kInvalidCapacity | kInvalidGrainSize | kInvalidDescriptor |
                                   kInvalidNumGTEs | kInvalidRgdOffset | kInvalidGdOffset |
                                   kNewlineConversion | kInvalidOverhead | kUnresolved;

unsigned long long U64(uint64_t value) {
  return static_cast<unsigned long long>(value);
}

bool IsPowerOfTwo(uint64_t value) {
  // A power of two has a single bit set: 8 & 7 is 0, while 12 & 11 is 8. Zero is refused apart,
  // since the mask test alone would pass it.
  return value != 0 && (value & (value - 1)) == 0;
}

bool GrainSizeValid(uint64_t grainSize) {
  return IsPowerOfTwo(grainSize) && grainSize >= 8 && grainSize <= kMaxGrainSectors;
}

const char *NameOf(const SparseExtent *extent) {
  return extent->fileName != nullptr ? extent->fileName : "";
}

bool Writable(const SparseExtent *extent) {
  return (extent->extent.info.openFlags & OPEN_RDONLY) == 0;
}

/* Where everything lies, from a header that passed the checks. */
struct Layout {
  uint64_t fileSectors; /* without excess bytes */
  uint64_t unit;        /* grain size, or one sector for compressed grains */
  uint64_t overHead;
  uint64_t numUnits; /* whole units between overHead and the end of the file */
  uint64_t numGTs;
  uint32_t numGTEsPerGT;
  uint64_t gdSectors;
  uint64_t gtSectors;
  uint64_t gdOffset;
  uint64_t rgdOffset;
  bool redundant; /* flag bit 1: the redundant copy takes part in the codes */
  // A set redundant flag implies readRGT but not the other way round: an area may exist in a file
  // whose flags do not count on it, and it is then read to see whether it is empty.
  bool readRGT;   /* a redundant area exists (rgdOffset not 0) */
  bool unclean;
};

// The tables follow their directory without a gap. With base 21, one directory sector and four
// sectors per table, table 2 starts at 21 + 1 + 2 * 4 = 30.
uint64_t GTSector(const Layout &layout, uint64_t base, uint64_t table) {
  return base + layout.gdSectors + table * layout.gtSectors;
}

/* Reads the tables (and their redundant copies) at their computed places in batches and calls
 * visit(gtIndex, entryIndex, gte, rgte) for every entry in order; a failing visit stops the
 * walk. */
template <typename Visit>
DivuVovError SparseCheckerWalkTables(SparseExtent *extent, const Layout &layout, Visit &&visit) {
  uint64_t tableBytes = layout.gtSectors * kSector;
  // A 2 MiB table gives batches of 4 / 2 = 2 tables, and a table above 4 MiB still gives 1,
  // without which the loop would not advance.
  uint64_t batch = std::clamp<uint64_t>(kWalkBatchMaxBytes / tableBytes, 1, kWalkBatchTables);
  AlignedBuffer tables = NewAligned(static_cast<size_t>(batch * tableBytes));
  AlignedBuffer redundant =
      NewAligned(layout.readRGT ? static_cast<size_t>(batch * tableBytes) : 0);
  for (uint64_t first = 0; first < layout.numGTs; first += batch) {
    uint64_t count = std::min(batch, layout.numGTs - first);
    size_t bytes = static_cast<size_t>(count * tableBytes);
    // The tables of a batch are contiguous, so one read fetches them; the directory's entries play
    // no part in finding them.
    DivuVovError error = SparseExtentReadBytes(
        extent->objHandle, GTSector(layout, layout.gdOffset, first) * kSector, tables.get(), bytes);
    if (DivuVov_IsFailure(error)) {
      Log(CHK "[%s] Couldn't read GT\n", NameOf(extent));
      return error;
    }
    if (layout.readRGT) {
      error = SparseExtentReadBytes(extent->objHandle,
                                    GTSector(layout, layout.rgdOffset, first) * kSector,
                                    redundant.get(), bytes);
      if (DivuVov_IsFailure(error)) {
        Log(CHK "[%s] Couldn't read RGT\n", NameOf(extent));
        return error;
      }
    }
    for (uint64_t k = 0; k < count; k++) {
      const uint8_t *table = tables.get() + k * tableBytes;
      const uint8_t *copy = layout.readRGT ? redundant.get() + k * tableBytes : nullptr;
      for (uint32_t entry = 0; entry < layout.numGTEsPerGT; entry++) {
        uint32_t gte = Sparse_GetEntry(table, entry);
        // Without a redundant area the copy reads as 0, which Classify takes for an empty entry.
        uint32_t rgte = copy != nullptr ? Sparse_GetEntry(copy, entry) : 0;
        error = visit(static_cast<uint32_t>(first + k), entry, gte, rgte);
        if (DivuVov_IsFailure(error)) {
          return error;
        }
      }
    }
  }
  return Success();
}

// Compares the table entries of one extent with their copies and writes its findings to the
// result; it reads the file but does not change it. The bitmaps must be complete before Decide
// runs, and Decide must have seen all entries before orphans and conflicts are settled. The layout
// is held by reference and has to outlive the object.
class Checker {
 public:
  Checker(SparseExtent *extent, SparseCheckerResult *result, const Layout &layout)
      : extent_(extent), result_(result), layout_(layout), name_(NameOf(extent)) {}

  DivuVovError Run() {
    result_->used.assign(layout_.numUnits, false);
    result_->multiple.assign(layout_.numUnits, false);
    /* Every entry is marked before any is decided, so that all the entries that share a grain
     * are known as sharers when they are decided. */
    DivuVovError error = SparseCheckerWalkTables(
        extent_, layout_, [this](uint32_t gt, uint32_t entry, uint32_t gte, uint32_t rgte) {
          MarkEntry(gt, entry, gte, rgte);
          return Success();
        });
    if (DivuVov_IsSuccess(error)) {
      error = SparseCheckerWalkTables(
          extent_, layout_, [this](uint32_t gt, uint32_t entry, uint32_t gte, uint32_t rgte) {
            Decide(gt, entry, gte, rgte, Classify(gte), Classify(rgte), true);
            return Success();
          });
    }
    if (DivuVov_IsFailure(error)) {
      Log(CHK "[%s] Unable to generate bitmaps and classify\n", name_);
      return error;
    }
    // Has to follow the second walk, because Decide gives up the spare copy of a half-moved grain
    // by clearing its used bit.
    FindOrphans();
    ResolveConflicts();
    if (!result_->orphans.empty()) {
      Log(CHK "[%s] %u orphan(s) detected\n", name_,
          static_cast<unsigned>(result_->orphans.size()));
      // The number of units the repair cuts from the end, not the number of grains it moves.
      result_->orphansToRemove = result_->orphans.size();
    }
    if (!result_->zeros.empty()) {
      Log(CHK " This is bug 34624.\n");
      NoteError(true);
    }
    return Success();
  }

 private:
  // With overHead 128, unit 128 and 9 units, 256 is unit 1 and usable, 300 is misaligned and
  // invalid, and 1280 is unit 9 and so past the end. A usable grain turns from kGood to kDuplicate
  // once Mark has seen a second claim, so the answer is final only after the marking walk.
  EntryClass Classify(uint32_t value) const {
    if (value <= MAGIC_GTE) {
      return kZero;
    }
    if (value % layout_.unit != 0 || value < layout_.overHead) {
      return kInvalid;
    }
    uint64_t index = (value - layout_.overHead) / layout_.unit;
    if (index >= layout_.numUnits) {
      return kEnd;
    }
    return result_->multiple[index] ? kDuplicate : kGood;
  }

  // Differing values matter only when both sides have the same class, and not for two empty ones.
  // Two shared grains give 6 * 3 + 3 = 21, DD, when the values match and 23, DD2, when they do
  // not.
  static uint32_t CodeOf(EntryClass gteClass, EntryClass rgteClass, bool differ) {
    uint32_t code = 6 * gteClass + rgteClass;
    if (differ) {
      switch (code) {
        case GG:
          return GG2;
        case EE:
          return EE2;
        case DD:
          return DD2;
        case XX:
          return XX2;
        default:
          break;
      }
    }
    return code;
  }

  // Takes values that Classify found good or duplicate; one below overHead would wrap around.
  uint64_t GrainIndex(uint32_t value) const { return (value - layout_.overHead) / layout_.unit; }

  // The first claim sets the used bit, the second the multiple bit. Later claims do not get here,
  // since Classify no longer calls the grain good.
  void Mark(uint32_t value) {
    uint64_t index = GrainIndex(value);
    if (!result_->used[index]) {
      result_->used[index] = true;
      return;
    }
    Log(CHK "[%s] Grain #%u @%u is pointed to by multiple GTEs\n", name_,
        static_cast<unsigned>(index), value);
    result_->multiple[index] = true;
  }

  void MarkEntry(uint32_t, uint32_t, uint32_t gte, uint32_t rgte) {
    EntryClass gteClass = Classify(gte);
    EntryClass rgteClass = Classify(rgte);
    if (gteClass == kGood) {
      Mark(gte);
    }
    if (!layout_.redundant || rgteClass != kGood) {
      return;
    }
    // A copy that names the same grain as its table entry is not a second claim: GG is left out,
    // or each healthy grain would be marked as shared. Where the values differ, the copy's good
    // grain is claimed as well.
    switch (CodeOf(gteClass, rgteClass, gte != rgte)) {
      case GE:
      case GG2:
      case ZG:
      case ZE:
      case EG:
      case ED:
      case DG:
      case XG:
      case XE:
        Mark(rgte);
        break;
      default:
        break;
    }
  }

  // With needsRepair false the finding is reported but does not ask for a repair.
  void NoteError(bool needsRepair) {
    result_->found.errorsFound = true;
    if (needsRepair) {
      result_->found.repairNeeded = true;
    }
  }

  // Only queues the value; WriteEntries puts it on disk during a repair.
  void Fix(uint32_t gt, uint32_t entry, uint32_t value) {
    Log(CHK "[%s] Resolving      GT[%d][%d] = %u\n", name_, static_cast<int>(gt),
        static_cast<int>(entry), value);
    result_->fixes.push_back({gt, entry, value});
  }

  void Unresolved(uint32_t gt, uint32_t entry, uint32_t gte, uint32_t rgte) {
    Log(CHK "[%s] Cannot resolve GT[%d][%d] = %u / %u\n", name_, static_cast<int>(gt),
        static_cast<int>(entry), gte, rgte);
    // One unresolved entry is enough to keep the repair away from all tables, including entries
    // that have an answer.
    result_->flags |= kUnresolved;
    result_->found.notRepairable = true;
  }

  void AddConflict(uint32_t value, uint32_t gt, uint32_t entry, uint32_t gte, uint32_t rgte,
                   bool gteSide, uint32_t code, EntryClass gteClass, EntryClass rgteClass) {
    // An entry whose copies agree on the grain (DD) has the best claim and one that names two
    // different shared grains (DD2) the weakest. Between them the order follows what the other
    // copy holds: nothing, an invalid value, or a place past the end.
    uint32_t priority = 0;
    switch (code) {
      case DD:
        priority = 0;
        break;
      case ZD:
      case DZ:
        priority = 1;
        break;
      case DX:
      case XD:
        priority = 2;
        break;
      case ED:
      case DE:
        priority = 3;
        break;
      default: /* DD2 */
        priority = 4;
        break;
    }
    result_->conflicts[GrainIndex(value)].push_back(
        {gt, entry, gte, rgte, gteSide, code, priority, gteClass, rgteClass});
  }

  /* The rules for one entry, with its two classes as they stand now. */
  void Decide(uint32_t gt, uint32_t entry, uint32_t gte, uint32_t rgte, EntryClass gteClass,
              EntryClass rgteClass, bool firstPass) {
    uint32_t code;
    // Without redundant metadata the table entry is decided alone: 7 * class is the code for both
    // sides being of that class, such as 14 for EE. Contents found in the unused copy are reported
    // in the first pass only, since ResolveConflicts comes back for the same entry.
    if (!layout_.redundant) {
      if (firstPass && rgteClass != kZero) {
        Log(CHK "[%s] Non-zero RGTE[%d][%d] = %u\n", name_, static_cast<int>(gt),
            static_cast<int>(entry), rgte);
        result_->zeroRGT = true;
        NoteError(true);
      }
      code = 7 * gteClass;
    } else {
      code = CodeOf(gteClass, rgteClass, gte != rgte);
    }
    if (code == GG || code == ZZ) {
      return;
    }
    Log(CHK "[%s] GT Error (%s): GT[%d][%d] = %u / %u\n", name_, GTECompareResultString[code],
        static_cast<int>(gt), static_cast<int>(entry), gte, rgte);
    /* Two good entries that name two copies of the same bytes: a grain move stopped between
     * its two entries. Either copy serves; the primary one, which the data path reads, stays. */
    bool sameCopies = code == GG2 && firstPass && SameBytes(gte, rgte);
    // On an extent that was not closed cleanly these codes count as the trace of a write that
    // stopped halfway: the error is noted and a value queued, but repairNeeded is not set for it.
    // On a cleanly closed extent they do set it.
    bool halfWritten =
        code == GZ || code == ZG || code == ZE || code == EZ || code == EE || sameCopies;
    NoteError(!(layout_.unclean && halfWritten));
    if (sameCopies) {
      /* The copy no entry names any longer is an orphan for the repair to remove. */
      result_->used[GrainIndex(rgte)] = false;
      Fix(gt, entry, gte);
      return;
    }
    switch (code) {
      // The table entry stands: it names a good grain, or it is empty while the copy is unusable.
      // Its value goes into both places.
      case GZ:
      case GE:
      case GD:
      case GX:
      case ZE:
      case ZX:
        Fix(gt, entry, gte);
        break;
      case EE:
        // Both copies name the same place past the last whole unit, where there is no data to
        // keep.
        Fix(gt, entry, 0);
        break;
      case EX:
      case EE2:
      case XE:
        // Neither copy leads to data, so the entry is cleared although the two disagree.
        result_->zeros.push_back({gt, entry, !layout_.unclean});
        break;
      case XX:
      case XX2:
        result_->zeros.push_back({gt, entry, false});
        break;
      case ZD:
      case ED:
      case XD:
        // The copy's grain is shared, so this entry waits until all claims on that grain are
        // known.
        AddConflict(rgte, gt, entry, gte, rgte, false, code, gteClass, rgteClass);
        break;
      case DZ:
      case DE:
      case DD:
      case DX:
        AddConflict(gte, gt, entry, gte, rgte, true, code, gteClass, rgteClass);
        break;
      case DD2:
        // Listed under both grains; ResolveConflicts decides once it knows the outcome of each.
        AddConflict(gte, gt, entry, gte, rgte, true, code, gteClass, rgteClass);
        AddConflict(rgte, gt, entry, gte, rgte, false, code, gteClass, rgteClass);
        break;
      case GG2:
      case INVALID_CODE:
        // Two good grains whose bytes differ or could not be compared, or which were both won in
        // conflicts: no rule prefers one.
        Unresolved(gt, entry, gte, rgte);
        break;
      default:
        // What is left is ZG, EG, DG and XG, where the copy has the good grain, and EZ and XZ,
        // where the copy is empty. The copy's value is taken.
        Fix(gt, entry, rgte);
        break;
    }
  }

  /* Sectors of the grain data at value: a whole grain, or a compressed grain's record. 0 when
   * the record cannot be read or does not end within the file. */
  uint64_t DataSectors(uint32_t value) {
    if (extent_->header.compressAlgorithm == SPARSE_COMPRESSION_NONE) {
      return layout_.unit;
    }
    AlignedBuffer sector = NewAligned(kSector);
    if (DivuVov_IsFailure(
            SparseExtentReadBytes(extent_->objHandle, value * kSector, sector.get(), kSector))) {
      return 0;
    }
    SparseGrainRecordHeader header;
    SparseGrainRecord_DecodeHeader(sector.get(), false, &header);
    uint64_t bytes = SparseGrainRecord_HeaderSize(false) + header.size +
                     (extent_->sectorKey != nullptr
                          ? CryptoSectorKey_GetOverhead(extent_->sectorKey, header.size)
                          : 0);
    // Rounds up to whole sectors: a record one byte longer than a sector takes two.
    uint64_t sectors = (bytes + kSector - 1) / kSector;
    return header.size != 0 && value + sectors <= layout_.fileSectors ? sectors : 0;
  }

  /* Whether the grains at two places hold the same bytes, as the file holds them (a moved grain
   * is copied byte for byte: a keyed one is sealed to its disk sector, not to its place). */
  bool SameBytes(uint32_t first, uint32_t second) {
    uint64_t sectors = DataSectors(first);
    // A length that is unknown or different counts as different data, which leaves the entry
    // unresolved instead of giving up one copy.
    if (sectors == 0 || DataSectors(second) != sectors) {
      return false;
    }
    uint64_t total = sectors * kSector;
    size_t chunk = static_cast<size_t>(std::min(total, kMoveChunkBytes));
    AlignedBuffer one = NewAligned(chunk);
    AlignedBuffer other = NewAligned(chunk);
    for (uint64_t done = 0; done < total; done += chunk) {
      size_t bytes = static_cast<size_t>(std::min<uint64_t>(chunk, total - done));
      if (DivuVov_IsFailure(SparseExtentReadBytes(extent_->objHandle, first * kSector + done,
                                                  one.get(), bytes)) ||
          DivuVov_IsFailure(SparseExtentReadBytes(extent_->objHandle, second * kSector + done,
                                                  other.get(), bytes)) ||
          memcmp(one.get(), other.get(), bytes) != 0) {
        return false;
      }
    }
    return true;
  }

  void FindOrphans() {
    // For compressed grains a unit is one sector and an entry names just the first sector of a
    // record, so the record's other sectors would pass for orphans.
    if (extent_->header.compressAlgorithm != SPARSE_COMPRESSION_NONE) {
      return;
    }
    for (uint64_t index = 0; index < layout_.numUnits; index++) {
      if (result_->used[index]) {
        continue;
      }
      Log(CHK "[%s] Grain #%u @%Lu is orphaned.\n", name_, static_cast<unsigned>(index),
          U64(layout_.overHead + index * layout_.unit));
      result_->orphans.push_back(index);
      // After an unclean close an orphan is noted without asking for a repair, but it stays on the
      // list, so a repair that is run anyway removes it.
      NoteError(!layout_.unclean);
    }
  }

  /* In each shared grain's list the entries of the best priority keep the grain; every other
   * entry loses its claim. An entry that claims two grains is decided once both are settled. */
  void ResolveConflicts() {
    // Collects the two outcomes of an entry coded DD2, which stands in two lists.
    struct TwoSided {
      SparseCheckConflict entry;
      int gteWins = -1; /* -1 unknown, 0 lost, 1 kept */
      int rgteWins = -1;
    };
    std::map<std::pair<uint32_t, uint32_t>, TwoSided> twoSided;
    for (auto &[grain, list] : result_->conflicts) {
      std::stable_sort(list.begin(), list.end(),
                       [](const SparseCheckConflict &a, const SparseCheckConflict &b) {
                         return a.priority < b.priority;
                       });
      size_t best = 0;
      // Counts the entries that share the best priority. Two entries coded DD on one grain make it
      // 2, and the grain then has no single owner.
      while (best < list.size() && list[best].priority == list[0].priority) {
        best++;
      }
      if (best > 1) {
        for (size_t k = 0; k < best; k++) {
          Unresolved(list[k].gtIndex, list[k].entryIndex, list[k].gte, list[k].rgte);
        }
        // The entries of lower priority are left undecided as well, and a two-sided entry keeps -1
        // for this grain.
        continue;
      }
      for (size_t k = 0; k < list.size(); k++) {
        const SparseCheckConflict &conflict = list[k];
        bool keeps = k == 0;
        if (conflict.code == DD2) {
          TwoSided &sides = twoSided[{conflict.gtIndex, conflict.entryIndex}];
          sides.entry = conflict;
          (conflict.gteSide ? sides.gteWins : sides.rgteWins) = keeps ? 1 : 0;
          continue;
        }
        // The winner's claim becomes kGood and the losers' kInvalid, so Decide can apply its
        // normal rules. Say one entry has DD and another ZD on the same grain: the first becomes
        // GG and stays, the second becomes ZX and its copy is set to the empty table value.
        EntryClass side = keeps ? kGood : kInvalid;
        EntryClass gteClass = static_cast<EntryClass>(conflict.gteClass);
        EntryClass rgteClass = static_cast<EntryClass>(conflict.rgteClass);
        if (conflict.code == DD) {
          gteClass = side;
          rgteClass = side;
        } else if (conflict.gteSide) {
          gteClass = side;
        } else {
          rgteClass = side;
        }
        // No class is kDuplicate any more at this point, so the call cannot add to the map that is
        // being walked.
        Decide(conflict.gtIndex, conflict.entryIndex, conflict.gte, conflict.rgte, gteClass,
               rgteClass, false);
      }
    }
    for (const auto &[key, sides] : twoSided) {
      if (sides.gteWins < 0 || sides.rgteWins < 0) {
        continue; /* the other grain could not be settled: already reported */
      }
      // Kept and lost gives GX, and the table value is used; lost and kept gives XG, and the
      // copy's value is used; both lost gives XX2, and the entry is cleared; both kept gives GG2,
      // which stays unresolved.
      Decide(sides.entry.gtIndex, sides.entry.entryIndex, sides.entry.gte, sides.entry.rgte,
             sides.gteWins == 1 ? kGood : kInvalid, sides.rgteWins == 1 ? kGood : kInvalid, false);
    }
  }

  SparseExtent *extent_;
  SparseCheckerResult *result_;
  const Layout &layout_;
  const char *name_;
};

bool ResultIsEmpty(const SparseCheckerResult *result) {
  // Decides whether the caller gets a result at all, and without one there is nothing to repair,
  // so a new kind of finding has to be added here. The unclean mark alone is enough, through
  // flags.
  return result->excessBytes == 0 && result->flags == 0 && !result->zeroRGT &&
         result->orphansToRemove == 0 && result->fixes.empty() && result->zeros.empty() &&
         result->conflicts.empty();
}

/* [start, start + length) and the other range share a sector. */
bool Overlaps(uint64_t start, uint64_t length, uint64_t otherStart, uint64_t otherLength) {
  // Ranges that only touch do not overlap: 10 to 14 and 15 to 19 give 15 < 15, which is false.
  return start < otherStart + otherLength && otherStart < start + length;
}

/* The header checks; false when the header cannot be used for the rest of the check. */
bool CheckHeader(SparseExtent *extent, SparseCheckerResult *result, uint64_t fileSectors,
                 Layout *layout) {
  /* The header as the file holds it, with what a read-only open set aside. */
  SparseExtentHeader header = extent->header;
  header.flags |= extent->setAsideFlags;
  const char *name = NameOf(extent);
  SparseCheckSummary &found = result->found;
  if (header.uncleanShutdown != 0) {
    result->flags |= kUnclean;
    found.errorsFound = true;
  }
  if ((header.flags & ~kKnownFlags) != 0) {
    Log(CHK "[%s] Unknown flags: %08x -ok\n", name, header.flags);
  }
  if ((header.flags & SPARSE_FLAG_COMPRESSED) != 0 &&
      header.compressAlgorithm == SPARSE_COMPRESSION_NONE) {
    Log(CHK "[%s] Compressed flag set but extent not compressed\n", name);
    result->flags |= kCompressedWithoutCompression;
    found.errorsFound = true;
    found.repairNeeded = true;
  }
  // Unrepairable and unusable are kept separate: a bad descriptor place cannot be mended, yet the
  // tables can still be checked.
  bool usable = true;
  auto invalid = [&](uint32_t flag) {
    result->flags |= flag;
    found.errorsFound = true;
    found.notRepairable = true;
  };
  // Entries hold 32-bit sector numbers, and the capacity has to stay in that range.
  if (header.capacity >= (1ull << 32)) {
    Log(CHK "[%s] Invalid capacity: %Lu\n", name, U64(header.capacity));
    invalid(kInvalidCapacity);
    usable = false;
  }
  if (!GrainSizeValid(header.grainSize)) {
    Log(CHK "[%s] Invalid grainsize: %Lu\n", name, U64(header.grainSize));
    invalid(kInvalidGrainSize);
    usable = false;
  }
  bool noDescriptor = header.descriptorOffset == 0 && header.descriptorSize == 0;
  // Compares the size with what is left after the offset instead of adding the two, because the
  // sum of two large header fields could wrap.
  bool descriptorInFile = header.descriptorOffset >= 1 && header.descriptorSize != 0 &&
                          header.descriptorOffset <= fileSectors &&
                          header.descriptorSize <= fileSectors - header.descriptorOffset;
  if (!noDescriptor && !descriptorInFile) {
    Log(CHK "[%s] Invalid descriptor offset (%Lu) or size (%Lu)\n", name,
        U64(header.descriptorOffset), U64(header.descriptorSize));
    invalid(kInvalidDescriptor);
  }
  if (!IsPowerOfTwo(header.numGTEsPerGT) || header.numGTEsPerGT > SPARSE_MAX_GTES_PER_GT) {
    Log(CHK "[%s] Invalid numGTEsPerGT %d\n", name, static_cast<int>(header.numGTEsPerGT));
    invalid(kInvalidNumGTEs);
    usable = false;
  }
  bool markers = (header.flags & SPARSE_FLAG_MARKERS) != 0;
  SparseGeometry geometry = {};
  if (usable && !Sparse_ComputeGeometry(header.capacity, header.grainSize, header.numGTEsPerGT,
                                        false, &geometry)) {
    invalid(kInvalidGrainSize);
    usable = false;
  }
  bool redundant = (header.flags & SPARSE_FLAG_REDUNDANT) != 0;
  /* A file without redundant metadata may have no place for it at all. */
  bool hasRedundantArea = redundant || header.rgdOffset != 0;
  // With the markers flag the places of directories and grains are not checked here, and
  // SparseCheckerCheck skips the tables too.
  if (usable && !markers) {
    uint64_t metadata = geometry.metadataSectors;
    auto inFile = [&](uint64_t offset) {
      return offset >= 1 && offset <= fileSectors && metadata <= fileSectors - offset;
    };
    /* Rewriting a directory area must never overwrite the other one or the descriptor. */
    auto clashes = [&](uint64_t offset) {
      return descriptorInFile &&
             Overlaps(offset, metadata, header.descriptorOffset, header.descriptorSize);
    };
    // The overlap of the two areas is tested only when gdOffset is in the file; a wild value could
    // wrap the sums in Overlaps.
    if (hasRedundantArea && (!inFile(header.rgdOffset) || clashes(header.rgdOffset) ||
                             (inFile(header.gdOffset) &&
                              Overlaps(header.rgdOffset, metadata, header.gdOffset, metadata)))) {
      Log(CHK "[%s] Invalid rgdOffset %Lu\n", name, U64(header.rgdOffset));
      invalid(kInvalidRgdOffset);
      usable = false;
    }
    if (!inFile(header.gdOffset) || clashes(header.gdOffset)) {
      Log(CHK "[%s] Invalid gdOffset %Lu\n", name, U64(header.gdOffset));
      invalid(kInvalidGdOffset);
      usable = false;
    }
    if (usable) {
      uint64_t unit = header.compressAlgorithm != SPARSE_COMPRESSION_NONE ? 1 : header.grainSize;
      uint64_t metadataEnd =
          std::max(header.gdOffset, hasRedundantArea ? header.rgdOffset : 0) + metadata;
      // overHead must lie behind both areas and on a unit boundary: Classify tests alignment from
      // sector 0 while GrainIndex counts from overHead, and the two agree only then.
      if (header.overHead < metadataEnd || header.overHead > fileSectors ||
          header.overHead % unit != 0) {
        Log(CHK "[%s] Invalid overHead %Lu\n", name, U64(header.overHead));
        invalid(kInvalidOverhead);
        usable = false;
      }
    }
  }
  if (!usable) {
    found.headerUnusable = true;
    return false;
  }
  layout->fileSectors = fileSectors;
  layout->unit = header.compressAlgorithm != SPARSE_COMPRESSION_NONE ? 1 : header.grainSize;
  layout->overHead = header.overHead;
  // 1280 file sectors with overHead 128 and unit 128 give (1280 - 128) / 128 = 9 units. With the
  // markers flag overHead was not checked above, so it is compared first to keep the subtraction
  // from wrapping.
  layout->numUnits =
      fileSectors > header.overHead ? (fileSectors - header.overHead) / layout->unit : 0;
  layout->numGTs = geometry.numGTs;
  layout->numGTEsPerGT = header.numGTEsPerGT;
  layout->gdSectors = geometry.gdSectors;
  layout->gtSectors = geometry.gtSectors;
  layout->gdOffset = header.gdOffset;
  layout->rgdOffset = hasRedundantArea ? header.rgdOffset : 0;
  layout->redundant = redundant;
  layout->readRGT = hasRedundantArea;
  layout->unclean = header.uncleanShutdown != 0;
  return true;
}

/* The computed directory: entry i is the sector of table i in the area at base. */
AlignedBuffer ComputedDirectory(const Layout &layout, uint64_t base) {
  size_t bytes = static_cast<size_t>(layout.gdSectors * kSector);
  AlignedBuffer directory = NewAligned(bytes);
  memset(directory.get(), 0, bytes);
  for (uint64_t table = 0; table < layout.numGTs; table++) {
    Sparse_SetEntry(directory.get(), table, static_cast<uint32_t>(GTSector(layout, base, table)));
  }
  return directory;
}

DivuVovError CheckDirectories(SparseExtent *extent, SparseCheckerResult *result,
                              const Layout &layout) {
  const char *name = NameOf(extent);
  size_t bytes = static_cast<size_t>(layout.gdSectors * kSector);
  AlignedBuffer primary = NewAligned(bytes);
  AlignedBuffer redundant = NewAligned(bytes);
  // Without a redundant area the zeros here match the computed value of 0, so no difference is
  // reported.
  memset(redundant.get(), 0, bytes);
  DivuVovError error = SparseExtentReadBytes(extent->objHandle, layout.gdOffset * kSector,
                                             primary.get(), static_cast<size_t>(layout.numGTs * 4));
  if (DivuVov_IsFailure(error)) {
    Log(CHK "[%s] Couldn't read GD\n", name);
    return error;
  }
  if (layout.readRGT) {
    error = SparseExtentReadBytes(extent->objHandle, layout.rgdOffset * kSector, redundant.get(),
                                  static_cast<size_t>(layout.numGTs * 4));
    if (DivuVov_IsFailure(error)) {
      Log(CHK "[%s] Couldn't read RGD\n", name);
      return error;
    }
  }
  for (uint64_t table = 0; table < layout.numGTs; table++) {
    uint32_t gd = Sparse_GetEntry(primary.get(), table);
    uint32_t rgd = Sparse_GetEntry(redundant.get(), table);
    uint32_t computedGD = static_cast<uint32_t>(GTSector(layout, layout.gdOffset, table));
    uint32_t computedRGD =
        layout.readRGT ? static_cast<uint32_t>(GTSector(layout, layout.rgdOffset, table)) : 0;
    if (gd != computedGD || rgd != computedRGD) {
      Log(CHK "[%s] Invalid GD or RGD [%d]: %u,%u vs. %u,%u\n", name, static_cast<int>(table), gd,
          rgd, computedGD, computedRGD);
      // One wrong entry is enough to have the directories rewritten as a whole. The table walks
      // use computed places, so they find the tables even then.
      result->flags |= kRewriteDirectories;
      result->found.errorsFound = true;
      result->found.repairNeeded = true;
    }
  }
  return Success();
}

}  // namespace

DivuVovError SparseCheckerCheck(SparseExtent *extent, SparseCheckSummary *summary,
                                SparseCheckerResult **resultOut) {
  if (resultOut == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  *resultOut = nullptr;
  if (extent == nullptr || extent->objHandle == 0 || extent->isLegacy) {
    return Fail(DIVUVOV_INVAL);
  }
  // Switched off, the check reports success without a result and leaves the summary untouched.
  if (divuVovMiscOptions.sparseCheckerDisabled != 0) {
    Log(CHK " Sparse checker has been disabled\n");
    return Success();
  }
  const char *name = NameOf(extent);
  const SparseExtentHeader &header = extent->header;
  uint64_t fileBytes = 0;
  ObjLibError objError = ObjLib_GetSize(extent->objHandle, &fileBytes);
  if (!ObjLib_IsSuccess(objError)) {
    return DivuVov_MakeErrorFromObjLib(objError);
  }

  auto result = std::make_unique<SparseCheckerResult>();
  result->summary = summary;
  // A grain size that is not valid cannot serve as a divisor; CheckHeader reports it later, and
  // until then one sector is used.
  uint64_t unitSectors =
      header.compressAlgorithm != SPARSE_COMPRESSION_NONE || !GrainSizeValid(header.grainSize)
          ? 1
          : header.grainSize;
  // With 128-sector grains a file of 1400 sectors has 1400 % 128 = 120 sectors of excess, and the
  // rest of the check sees 1280.
  result->excessBytes = fileBytes % (unitSectors * kSector);
  if (result->excessBytes != 0) {
    Log(CHK "[%s] %Lu excess bytes at end of file\n", name, U64(result->excessBytes));
    result->found.errorsFound = true;
    result->found.repairNeeded = true;
  }
  uint64_t fileSectors = (fileBytes - result->excessBytes) / kSector;

  DivuVovError error = Success();
  // A newline conversion changes and moves bytes all over a file, so nothing else in it is
  // checked.
  if ((header.flags & SPARSE_FLAG_VALID_NEWLINE_TEST) != 0 &&
      memcmp(header.newlineTest, SPARSE_NEWLINE_TEST, sizeof SPARSE_NEWLINE_TEST) != 0) {
    Log(CHK
        "[%s] The file appears to have been copied in text mode, with newline "
        "conversion.\n",
        name);
    result->flags |= kNewlineConversion;
    result->found.errorsFound = true;
    result->found.notRepairable = true;
    result->found.headerUnusable = true;
  } else {
    Layout layout = {};
    if (CheckHeader(extent, result.get(), fileSectors, &layout) &&
        (header.flags & SPARSE_FLAG_MARKERS) == 0) {
      error = CheckDirectories(extent, result.get(), layout);
      if (DivuVov_IsSuccess(error)) {
        error = Checker(extent, result.get(), layout).Run();
      }
    }
  }
  result->summary = nullptr;
  // A check that could not finish hands out nothing, not even what it had found so far.
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  SparseCheckMergeSummary(result->found, summary);
  // Ownership passes to the caller, who returns it to SparseCheckerFreeResult.
  if (!ResultIsEmpty(result.get())) {
    *resultOut = result.release();
  }
  return Success();
}

void SparseCheckerFreeResult(SparseCheckerResult *result) {
  delete result;
}

namespace {

/* Sets entries of the tables and, with redundant metadata, of their copies; one read and one
 * write per table touched. */
DivuVovError WriteEntries(SparseExtent *extent, const Layout &layout,
                          std::vector<SparseCheckFix> entries) {
  // Brings the entries of one table together, so tables 2, 0, 2 become one pass for table 0 and
  // one for table 2.
  std::sort(entries.begin(), entries.end(), [](const SparseCheckFix &a, const SparseCheckFix &b) {
    return a.gtIndex != b.gtIndex ? a.gtIndex < b.gtIndex : a.entryIndex < b.entryIndex;
  });
  const char *name = NameOf(extent);
  size_t tableBytes = static_cast<size_t>(layout.gtSectors * kSector);
  AlignedBuffer table = NewAligned(tableBytes);
  size_t first = 0;
  while (first < entries.size()) {
    size_t end = first;
    while (end < entries.size() && entries[end].gtIndex == entries[first].gtIndex) {
      end++;
    }
    uint64_t gtIndex = entries[first].gtIndex;
    // Each copy is read and changed by itself, so entries that are not in the list keep their own
    // value in each. The table goes first, the redundant copy second.
    for (int copy = 0; copy < (layout.redundant ? 2 : 1); copy++) {
      bool isRedundant = copy == 1;
      uint64_t sector = GTSector(layout, isRedundant ? layout.rgdOffset : layout.gdOffset, gtIndex);
      DivuVovError error =
          SparseExtentReadBytes(extent->objHandle, sector * kSector, table.get(), tableBytes);
      if (DivuVov_IsFailure(error)) {
        Log("DIVUVOV-SPUTIL: [%s] Unable to read in %s.\n", name, isRedundant ? "RGT" : "GT");
        return error;
      }
      for (size_t k = first; k < end; k++) {
        Sparse_SetEntry(table.get(), entries[k].entryIndex, entries[k].value);
      }
      error = SparseExtentWriteBytes(extent->objHandle, sector * kSector, table.get(), tableBytes);
      if (DivuVov_IsFailure(error)) {
        Log("DIVUVOV-SPUTIL: [%s] Unable to write out %s.\n", name, isRedundant ? "RGT" : "GT");
        return error;
      }
    }
    first = end;
  }
  return Success();
}

DivuVovError TruncateTo(SparseExtent *extent, uint64_t bytes) {
  ObjLibError objError = ObjLib_Truncate(extent->objHandle, bytes);
  if (!ObjLib_IsSuccess(objError)) {
    return DivuVov_MakeErrorFromObjLib(objError);
  }
  uint64_t sectors = bytes / kSector;
  // Can only go down, since the new size may be larger when SparseCheckerRepairHeader pads the
  // file.
  extent->endOfDataSector = std::min(extent->endOfDataSector, sectors);
  if (extent->fileSizeBytes != 0) {
    extent->fileSizeBytes = bytes;
  }
  return Success();
}

DivuVovError SyncObject(SparseExtent *extent) {
  ObjLibError objError = ObjLib_Sync(extent->objHandle);
  return ObjLib_IsSuccess(objError) ? Success() : DivuVov_MakeErrorFromObjLib(objError);
}

DivuVovError CopySectors(SparseExtent *extent, uint64_t from, uint64_t to, uint64_t sectors) {
  uint64_t total = sectors * kSector;
  size_t chunk = static_cast<size_t>(std::min(total, kMoveChunkBytes));
  AlignedBuffer buffer = NewAligned(chunk);
  for (uint64_t done = 0; done < total; done += chunk) {
    size_t bytes = static_cast<size_t>(std::min<uint64_t>(chunk, total - done));
    DivuVovError error =
        SparseExtentReadBytes(extent->objHandle, from * kSector + done, buffer.get(), bytes);
    if (DivuVov_IsSuccess(error)) {
      error = SparseExtentWriteBytes(extent->objHandle, to * kSector + done, buffer.get(), bytes);
    }
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  return Success();
}

/* Moves the live grains of the last n units into the lowest orphan holes, then cuts the n
 * units off. The moved data is on disk before any entry points at it, and every entry points
 * at its new place before the file is cut. */
DivuVovError RemoveOrphans(SparseExtent *extent, const SparseCheckerResult *result,
                           const Layout &layout) {
  const char *name = NameOf(extent);
  uint64_t count = result->orphansToRemove;
  uint64_t fileBytes = 0;
  ObjLibError objError = ObjLib_GetSize(extent->objHandle, &fileBytes);
  if (!ObjLib_IsSuccess(objError)) {
    return DivuVov_MakeErrorFromObjLib(objError);
  }
  uint64_t fileSectors = fileBytes / kSector;
  // The orphan list and the bitmaps count units of the file as it was checked, and a different
  // size would make them name other grains.
  if (count > layout.numUnits || layout.numUnits != result->used.size() ||
      fileSectors != layout.overHead + layout.numUnits * layout.unit) {
    Log(CHK "[%s] The file changed since it was checked\n", name);
    return Fail(DIVUVOV_NEEDSREPAIR);
  }
  // The tail to cut is as long as the number of orphans, so it holds as many live grains as there
  // are holes before it. With 10 units and orphans 3, 7 and 9 the tail is units 7 to 9; unit 8
  // moves to 3 and 7 units remain.
  uint64_t tailStart = fileSectors - count * layout.unit;
  size_t nextHole = 0;
  std::vector<SparseCheckFix> moved;
  DivuVovError error = SparseCheckerWalkTables(
      extent, layout, [&](uint32_t gt, uint32_t entry, uint32_t gte, uint32_t) {
        // Entries that are empty, misaligned or past the end, and grains in front of the tail,
        // stay as they are.
        if (gte < tailStart || gte % layout.unit != 0 || gte >= fileSectors) {
          return Success();
        }
        if (nextHole >= result->orphans.size()) {
          Log(CHK "[%s] No hole left for GT[%d][%d] = %u\n", name, static_cast<int>(gt),
              static_cast<int>(entry), gte);
          return Fail(DIVUVOV_NEEDSREPAIR);
        }
        uint64_t hole = layout.overHead + result->orphans[nextHole] * layout.unit;
        // The holes are in ascending order, so the first one inside the tail means that no usable
        // hole is left; a grain moved there would be cut off.
        if (hole >= tailStart) {
          Log(CHK "[%s] No hole left for GT[%d][%d] = %u\n", name, static_cast<int>(gt),
              static_cast<int>(entry), gte);
          return Fail(DIVUVOV_NEEDSREPAIR);
        }
        Log(CHK "[%s] Moving grain GT[%d][%d] = %u to @%Lu to fill hole\n", name,
            static_cast<int>(gt), static_cast<int>(entry), gte, U64(hole));
        DivuVovError copied = CopySectors(extent, gte, hole, layout.unit);
        if (DivuVov_IsFailure(copied)) {
          return copied;
        }
        nextHole++;
        moved.push_back({gt, entry, static_cast<uint32_t>(hole)});
        return Success();
      });
  if (DivuVov_IsSuccess(error) && !moved.empty()) {
    error = SyncObject(extent);
    if (DivuVov_IsSuccess(error)) {
      error = WriteEntries(extent, layout, moved);
    }
  }
  if (DivuVov_IsSuccess(error)) {
    // Also runs when no grain moved, so that entries written earlier by RepairTables are on disk
    // before the file is cut.
    error = SyncObject(extent);
  }
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  Log(CHK "[%s] Truncating %d grain(s) for orphan removal\n", name, static_cast<int>(count));
  return TruncateTo(extent, tailStart * kSector);
}

DivuVovError RepairTables(SparseExtent *extent, SparseCheckerResult *result) {
  const char *name = NameOf(extent);
  // Takes the findings of the second header check, which is run only for its layout; the caller's
  // result keeps its own flags.
  SparseCheckerResult scratch;
  uint64_t fileBytes = 0;
  ObjLibError objError = ObjLib_GetSize(extent->objHandle, &fileBytes);
  if (!ObjLib_IsSuccess(objError)) {
    return DivuVov_MakeErrorFromObjLib(objError);
  }
  Layout layout = {};
  // The layout is computed anew from the mended header and the file's present size.
  if (!CheckHeader(extent, &scratch, fileBytes / kSector, &layout)) {
    return Fail(DIVUVOV_NEEDSREPAIR);
  }
  if ((result->flags & kRewriteDirectories) != 0) {
    Log(CHK "[%s] Rewriting GD/RGD to pregenerated values\n", name);
    AlignedBuffer directory = ComputedDirectory(layout, layout.gdOffset);
    DivuVovError error = SparseExtentWriteBytes(extent->objHandle, layout.gdOffset * kSector,
                                                directory.get(), layout.numGTs * 4);
    if (DivuVov_IsFailure(error)) {
      Log(CHK "[%s] Unable to write out corrected GD\n", name);
      return error;
    }
    if (layout.readRGT) {
      directory = ComputedDirectory(layout, layout.rgdOffset);
      error = SparseExtentWriteBytes(extent->objHandle, layout.rgdOffset * kSector, directory.get(),
                                     layout.numGTs * 4);
      if (DivuVov_IsFailure(error)) {
        Log(CHK "[%s] Unable to write out corrected RGD\n", name);
        return error;
      }
    }
  }
  // The whole redundant area is cleared, not just the entries found filled; the result keeps no
  // list of them.
  if (result->zeroRGT && layout.readRGT) {
    uint64_t tableBytes = layout.gtSectors * kSector;
    uint64_t batch = std::clamp<uint64_t>(kWalkBatchMaxBytes / tableBytes, 1, kWalkBatchTables);
    AlignedBuffer zeros = NewAligned(static_cast<size_t>(batch * tableBytes));
    memset(zeros.get(), 0, static_cast<size_t>(batch * tableBytes));
    for (uint64_t first = 0; first < layout.numGTs; first += batch) {
      uint64_t count = std::min(batch, layout.numGTs - first);
      DivuVovError error = SparseExtentWriteBytes(
          extent->objHandle, GTSector(layout, layout.rgdOffset, first) * kSector, zeros.get(),
          static_cast<size_t>(count * tableBytes));
      if (DivuVov_IsFailure(error)) {
        Log(CHK "[%s] Unable to write out corrected RGT\n", name);
        return error;
      }
    }
  }
  /* Entries marked for zeroing point nowhere usable: they are cleared with the fixes, before
   * any grain moves, so that no such entry is taken for a grain in the part that is cut. */
  std::vector<SparseCheckFix> entries = result->fixes;
  for (const SparseCheckZero &zero : result->zeros) {
    entries.push_back({zero.gtIndex, zero.entryIndex, 0});
  }
  if (!entries.empty()) {
    DivuVovError error = WriteEntries(extent, layout, std::move(entries));
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  if (result->orphansToRemove != 0) {
    return RemoveOrphans(extent, result, layout);
  }
  return Success();
}

}  // namespace

DivuVovError SparseCheckerRepairHeader(SparseExtent *extent, SparseCheckerResult *result) {
  // A check without findings hands out a null result, which counts as already repaired.
  if (result == nullptr) {
    return Success();
  }
  if (extent == nullptr || extent->objHandle == 0 || extent->isLegacy) {
    return Fail(DIVUVOV_INVAL);
  }
  const char *name = NameOf(extent);
  if (!Writable(extent)) {
    return Fail(DIVUVOV_RDONLY);
  }
  if (extent->grainMD != nullptr) {
    /* The caches would go on serving the tables as they were before the repair. */
    Log(CHK "[%s] Cannot repair an extent open for I/O\n", name);
    return Fail(DIVUVOV_INVAL);
  }
  // The tail goes first, since RemoveOrphans needs a file of whole units.
  if (result->excessBytes != 0) {
    uint64_t fileBytes = 0;
    ObjLibError objError = ObjLib_GetSize(extent->objHandle, &fileBytes);
    if (!ObjLib_IsSuccess(objError)) {
      return DivuVov_MakeErrorFromObjLib(objError);
    }
    if (fileBytes < result->excessBytes) {
      return Fail(DIVUVOV_NEEDSREPAIR);
    }
    uint64_t newSize = fileBytes - result->excessBytes;
    if ((extent->header.flags & SPARSE_FLAG_MARKERS) != 0 &&
        !SparseExtentEndsWithMarker(extent->objHandle, fileBytes)) {
      /* A stream-optimized file that another writer ended right after its last record: the
       * bytes are that record's end, and the file is padded to a whole sector instead. */
      newSize += kSector;
      Log(CHK "[%s] Padding the last record to a whole sector (newsize: %Lu)\n", name,
          U64(newSize));
    } else {
      Log(CHK "[%s] Truncating %Lu bytes from EOF (newsize: %Lu)\n", name, U64(result->excessBytes),
          U64(newSize));
    }
    DivuVovError error = TruncateTo(extent, newSize);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  bool headerChanged = false;
  if ((result->flags & kCompressedWithoutCompression) != 0) {
    extent->header.flags &= ~static_cast<uint32_t>(SPARSE_FLAG_COMPRESSED);
    // The version is derived from the flags, so it has to follow them.
    extent->header.version = Sparse_VersionFromFlags(extent->header.flags);
    headerChanged = true;
  }
  if ((result->flags & kUnclean) != 0) {
    extent->header.uncleanShutdown = 0;
    headerChanged = true;
  }
  if (headerChanged) {
    // Written before the unrepairable findings are looked at, so the mended tail and header remain
    // even when the repair then gives up.
    DivuVovError error = SparseExtentWriteHeader(extent);
    if (DivuVov_IsFailure(error)) {
      Log(CHK "%s: failed to write out header: %s (%d).\n", "SparseCheckerRepairHeader",
          DivuVov_Err2String(error), static_cast<int>(DivuVov_ErrorCode(error)));
      return error;
    }
  }
  if ((result->flags & kUnrepairable) != 0) {
    return Fail(DIVUVOV_NEEDSREPAIR);
  }
  if ((extent->header.flags & SPARSE_FLAG_MARKERS) == 0) {
    DivuVovError error = RepairTables(extent, result);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  /* Success only for an extent that now checks clean. */
  SparseCheckSummary summary = {};
  SparseCheckerResult *again = nullptr;
  // Reads the tables from the file again, now with the unclean mark cleared, so a leftover
  // half-written entry counts in full.
  DivuVovError error = SparseCheckerCheck(extent, &summary, &again);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // Any finding at all, down to one orphan, makes the repair fail.
  if (again != nullptr) {
    SparseCheckerFreeResult(again);
    Log(CHK "[%s] The extent is still inconsistent after its repair\n", name);
    return Fail(DIVUVOV_NEEDSREPAIR);
  }
  return Success();
}

void SparseCheckSummaryAddToInfo(const SparseCheckSummary *summary, DivuVovCheckInfo *info) {
  if (info == nullptr || summary == nullptr) {
    return;
  }
  // The flags are or-ed in, so one extent's finding stays set whatever later ones report.
  info->errorsFound |= summary->errorsFound;
  info->unrepairable |= summary->notRepairable;
  info->thirdFlag |= summary->repairNeeded;
  // The counters stop at the 32-bit maximum instead of wrapping, as several extents may add to one
  // record: 4294967290 + 10 gives 4294967295.
  auto add = [](uint32_t *counter, uint64_t value) {
    *counter = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{*counter} + value, UINT32_MAX));
  };
  // Counts extents, adding one per extent however many errors it had.
  add(&info->counters[0], summary->errorsFound ? 1 : 0);
  add(&info->counters[1], summary->headerUnusable ? 1 : 0);
  add(&info->counters[2], summary->sectorsAffected);
}
