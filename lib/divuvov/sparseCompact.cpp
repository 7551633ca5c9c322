/*
 * Making a sparse file smaller or better ordered: defragment and shrink by copying every grain
 * into a fresh file in disk-sector order, in-place shrink that drops all-zero grains and moves
 * the last grains into the holes, and dropping the grains of chunks no longer needed.
 *
 * All of them work on the file rather than through the data path: the extent's tables are
 * written out first, its table caches dropped, and once the file is done the open extent takes
 * up the file's new state. A copy is written to a temporary file beside the old one, synced and
 * renamed over it, so a crash or a cancel at any moment leaves either the old file or the new
 * one, whole. In place, a grain is written to its new place before its table entry points
 * there, and the file is cut only after every entry is final.
 */
#include "sparseCompact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bitvector.h"
#include "cryptoSector.h"
#include "divuVovInt.h"
#include "file.h"
#include "fileIO.h"
#include "grainCompress.h"
#include "grainCompressInt.h"
#include "log.h"
#include "memaligned.h"
#include "sparseExtentInt.h"
#include "util.h"

#define SPARSE_PREFIX "DIVUVOV-SPARSE: "

namespace {

constexpr uint64_t kSector = 512;

/* One allocated grain: where its table entry is and where its data lies. */
struct Grain {
  uint64_t table;
  uint32_t entry;
  uint64_t sector;  /* in the file */
  uint64_t sectors; /* of its data in the file: a whole grain, or its compressed record */
};

/* What the file holds about its grains. */
struct Layout {
  uint64_t grainSectors;
  uint32_t entriesPerTable;
  uint64_t tableSectors;
  std::vector<uint32_t> directory; /* table sectors, 0: none */
  std::vector<uint32_t> redundant; /* empty without redundant tables */
  std::vector<std::vector<uint32_t>> tables;
  std::vector<Grain> grains; /* entries of 2 and above, in table order */
  /* Grains lie one after the other at any sector, each as long as its record (compressed or
   * stream-optimized files); otherwise every grain takes a whole grain's sectors. */
  bool packed;
  bool compressed;
  bool markers;
};

/* The extents being rewritten, each with the flag a cancel sets. */
struct RunningRewrite {
  Extent *extent;
  std::atomic<bool> *cancel;
};
std::mutex runningLock;
std::vector<RunningRewrite> running;

/* Lists an extent as being rewritten while it lives. */
class RewriteScope {
 public:
  explicit RewriteScope(Extent *extent) {
    std::lock_guard<std::mutex> guard(runningLock);
    running.push_back({extent, &cancel_});
  }
  ~RewriteScope() {
    std::lock_guard<std::mutex> guard(runningLock);
    std::erase_if(running, [this](const RunningRewrite &r) { return r.cancel == &cancel_; });
  }
  RewriteScope(const RewriteScope &) = delete;
  RewriteScope &operator=(const RewriteScope &) = delete;

 private:
  std::atomic<bool> cancel_{false};
};

/* Whether the caller's progress record or a cancel of the extent's rewrite asks to stop. */
bool StopAsked(const SparseOpenExtent *open, const DivuVovProgress *progress) {
  if (progress != nullptr && progress->cancelled) {
    return true;
  }
  std::lock_guard<std::mutex> guard(runningLock);
  for (const RunningRewrite &r : running) {
    if (r.extent == &open->sparse.extent && r.cancel->load()) {
      return true;
    }
  }
  return false;
}

const char *NameOf(const SparseExtent *sparse) {
  return sparse->fileName != nullptr ? sparse->fileName : "";
}

DivuVovError ReadDirectory(SparseExtent *sparse, bool redundant, std::vector<uint32_t> *out) {
  uint64_t numTables = SparseExtentNumGTs(sparse);
  size_t bytes = (numTables * 4 + kSector - 1) / kSector * kSector;
  auto *buffer = static_cast<uint8_t *>(Aligned_Calloc(1, bytes));
  DivuVovError error = SparseExtentReadGD(sparse, redundant, buffer);
  out->resize(numTables);
  for (uint64_t i = 0; i < numTables; i++) {
    uint32_t value;
    memcpy(&value, buffer + i * 4, 4);
    (*out)[i] = value;
  }
  Aligned_Free(buffer);
  return error;
}

/* Disk sector of a grain's first sector: what the record of a stream-optimized file names. */
uint64_t DiskSectorOf(const Layout &layout, const Grain &grain) {
  return (grain.table * layout.entriesPerTable + grain.entry) * layout.grainSectors;
}

/* Sectors each compressed record takes, from its header. A record that names another grain or
 * reaches past the data is damage: nothing is moved on its account. */
DivuVovError ReadRecordLengths(SparseExtent *sparse, Layout *layout) {
  size_t headerBytes = SparseGrainRecord_HeaderSize(layout->markers);
  auto *sector = static_cast<uint8_t *>(Aligned_Malloc(kSector));
  DivuVovError error = Success();
  for (Grain &grain : layout->grains) {
    error = SparseExtentReadBytes(sparse->objHandle, grain.sector * kSector, sector, kSector);
    if (DivuVov_IsFailure(error)) {
      break;
    }
    SparseGrainRecordHeader header;
    SparseGrainRecord_DecodeHeader(sector, layout->markers, &header);
    uint64_t bytes =
        headerBytes + header.size +
        (sparse->sectorKey != nullptr ? CryptoSectorKey_GetOverhead(sparse->sectorKey, header.size)
                                      : 0);
    grain.sectors = (bytes + kSector - 1) / kSector;
    if (header.size == 0 || (layout->markers && header.lba != DiskSectorOf(*layout, grain)) ||
        grain.sector + grain.sectors > sparse->endOfDataSector) {
      Log(SPARSE_PREFIX "\"%s\": the record at sector %" PRIu64 " does not hold grain %" PRIu64
                        ".\n",
          sparse->fileName != nullptr ? sparse->fileName : "", grain.sector,
          DiskSectorOf(*layout, grain) / layout->grainSectors);
      error = DivuVov_MakeErrorFromObjLib(CompressionCorruptError());
      break;
    }
  }
  Aligned_Free(sector);
  return error;
}

/* Reads directory and tables from the file (the extent's dirty tables were written first). */
DivuVovError ReadLayout(SparseExtent *sparse, Layout *layout) {
  layout->grainSectors = SparseExtentGrainSize(sparse);
  layout->entriesPerTable = SparseExtentGTEsPerGT(sparse);
  size_t tableBytes = SparseExtentGTBytes(sparse);
  layout->tableSectors = (tableBytes + kSector - 1) / kSector;
  DivuVovError error = ReadDirectory(sparse, false, &layout->directory);
  if (DivuVov_IsSuccess(error) && !sparse->isLegacy &&
      (sparse->header.flags & SPARSE_FLAG_REDUNDANT) != 0) {
    error = ReadDirectory(sparse, true, &layout->redundant);
  }
  uint64_t numTables = layout->directory.size();
  layout->tables.assign(numTables, {});
  auto *buffer = static_cast<uint8_t *>(Aligned_Calloc(1, layout->tableSectors * kSector));
  for (uint64_t t = 0; t < numTables && DivuVov_IsSuccess(error); t++) {
    if (layout->directory[t] == 0) {
      continue;
    }
    error = SparseExtentReadGT(sparse, layout->directory[t], buffer);
    std::vector<uint32_t> &table = layout->tables[t];
    table.resize(layout->entriesPerTable);
    memcpy(table.data(), buffer, layout->entriesPerTable * 4);
    for (uint32_t e = 0; e < layout->entriesPerTable; e++) {
      if (table[e] >= 2) {
        layout->grains.push_back({t, e, table[e], layout->grainSectors});
      }
    }
  }
  Aligned_Free(buffer);
  layout->compressed = sparse->compression != nullptr;
  layout->markers = !sparse->isLegacy && (sparse->header.flags & SPARSE_FLAG_MARKERS) != 0;
  layout->packed = layout->compressed || layout->markers;
  if (DivuVov_IsSuccess(error) && layout->compressed) {
    error = ReadRecordLengths(sparse, layout);
  }
  if (DivuVov_IsFailure(error)) {
    Log(SPARSE_PREFIX "%s: could not iterate GTEs\n", "SparseExtentLookupInfoInit");
  }
  return error;
}

/* The first sector after every table of the file, primary and redundant. */
uint64_t EndOfTables(const Layout &layout) {
  uint64_t end = 0;
  for (const std::vector<uint32_t> *directory : {&layout.directory, &layout.redundant}) {
    for (uint32_t sector : *directory) {
      if (sector != 0) {
        end = std::max<uint64_t>(end, sector + layout.tableSectors);
      }
    }
  }
  return end;
}

enum class Work { kCopy, kShrinkInPlace, kInvalidate };

/* The kinds of file these operations rewrite: sparse files open for I/O and writing. A legacy
 * file is not shrunk in place; the legacy delta kind, whose allocation point lies ahead of its
 * data, is not rewritten at all. */
DivuVovError CheckRewritable(SparseOpenExtent *open, Work work) {
  SparseExtent *sparse = &open->sparse;
  if (sparse->legacyDelta) {
    Log(SPARSE_PREFIX
        "\"%s\": a legacy delta disk cannot be defragmented, shrunk or have grains "
        "invalidated.\n",
        NameOf(sparse));
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  if (sparse->isLegacy && work == Work::kShrinkInPlace) {
    Log("DIVUVOV-SPARSE:Shrink: \"%s\": in-place shrink not supported for legacy disks.\n",
        NameOf(sparse));
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  if (!open->forIO || !open->writable || sparse->objHandle == 0) {
    return Fail(DIVUVOV_RDONLY);
  }
  return Success();
}

/* Writes the end-of-stream marker that grains appended since the open still lack, as a close
 * would: the file is then whole as it stands. */
DivuVovError EndStream(SparseOpenExtent *open) {
  SparseExtent *sparse = &open->sparse;
  if (!sparse->endOfStreamPending) {
    return Success();
  }
  auto *marker = static_cast<uint8_t *>(Aligned_Calloc(1, kSector));
  DivuVovError error =
      SparseExtentWriteBytes(sparse->objHandle, sparse->endOfDataSector * kSector, marker, kSector);
  Aligned_Free(marker);
  uint64_t size = 0;
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_MakeErrorFromObjLib(ObjLib_GetSize(sparse->objHandle, &size));
  }
  /* A rewritten last grain may have left the old record's tail behind the marker. */
  if (DivuVov_IsSuccess(error) && size > (sparse->endOfDataSector + 1) * kSector) {
    error = DivuVov_MakeErrorFromObjLib(
        ObjLib_Truncate(sparse->objHandle, (sparse->endOfDataSector + 1) * kSector));
  }
  if (DivuVov_IsSuccess(error)) {
    sparse->endOfStreamPending = false;
    open->endMarkerSector = sparse->endOfDataSector;
  }
  return error;
}

/* Writes out the extent's tables and drops its caches before the file changes under them. */
DivuVovError Quiesce(SparseOpenExtent *open) {
  DivuVovError error = SparseExtentFlush(open);
  if (DivuVov_IsSuccess(error)) {
    error = EndStream(open);
  }
  if (DivuVov_IsSuccess(error)) {
    SparseExtentFreeGrainMD(open);
  }
  return error;
}

/* The open extent takes up its file's state again, after the file changed. */
DivuVovError Resume(SparseOpenExtent *open) {
  SparseExtent *sparse = &open->sparse;
  DivuVovError error = sparse->isLegacy
                           ? SparseExtentReadLegacyHeader(sparse->objHandle, &sparse->legacyHeader)
                           : SparseExtentReadHeader(sparse->objHandle, &sparse->header);
  uint64_t size = 0;
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_MakeErrorFromObjLib(ObjLib_GetSize(sparse->objHandle, &size));
  }
  if (DivuVov_IsSuccess(error)) {
    open->openFileSizeBytes = size;
    sparse->endOfDataSector = size / kSector;
    sparse->preallocatedTo = 0;
    if (!sparse->isLegacy && (sparse->header.flags & SPARSE_FLAG_MARKERS) != 0) {
      /* As the open takes it: new records overwrite the end-of-stream marker; without one the
       * data ends with the file. */
      open->endMarkerSector = 0;
      if (size % kSector == 0 && SparseExtentEndsWithMarker(sparse->objHandle, size)) {
        open->endMarkerSector = size / kSector - 1;
        sparse->endOfDataSector = open->endMarkerSector;
      } else {
        sparse->endOfDataSector = (size + kSector - 1) / kSector;
      }
    }
    if (sparse->grainMD == nullptr) {
      error = SparseExtentInitGrainMD(open);
    }
  }
  if (DivuVov_IsFailure(error)) {
    Log(SPARSE_PREFIX "\"%s\": could not take up the rewritten file: %s (%d).\n", NameOf(sparse),
        DivuVov_Err2String(error), static_cast<int>(error));
  }
  return error;
}

bool IsZero(const uint8_t *bytes, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

bool HasRedundantEntry(const Layout &layout, const Grain &grain) {
  return !layout.redundant.empty() && layout.redundant[grain.table] != 0;
}

/* Writes one copy of a grain's table entry in the file. */
DivuVovError WriteEntryCopy(SparseExtent *sparse, const Layout &layout, const Grain &grain,
                            bool redundant, uint32_t value) {
  uint64_t table = redundant ? layout.redundant[grain.table] : layout.directory[grain.table];
  return SparseExtentWriteBytes(sparse->objHandle, table * kSector + grain.entry * 4ULL, &value, 4);
}

/*
 * Sets a table entry in the file, primary and redundant copy, so that a stop after any of the
 * writes leaves two copies the check settles by its rules, never two that name different
 * places: the redundant copy is cleared first, then the primary one takes the value, then the
 * redundant one. In between, the primary entry with a cleared copy is a half-written entry the
 * check resolves to the primary one, which names whole data either way.
 */
DivuVovError SetEntry(SparseExtent *sparse, Layout &layout, const Grain &grain, uint32_t value) {
  layout.tables[grain.table][grain.entry] = value;
  bool redundant = HasRedundantEntry(layout, grain);
  DivuVovError error = redundant ? WriteEntryCopy(sparse, layout, grain, true, 0) : Success();
  if (DivuVov_IsSuccess(error)) {
    error = WriteEntryCopy(sparse, layout, grain, false, value);
  }
  if (DivuVov_IsSuccess(error) && redundant && value != 0) {
    error = WriteEntryCopy(sparse, layout, grain, true, value);
  }
  return error;
}

DivuVovError SyncFile(SparseExtent *sparse) {
  return DivuVov_MakeErrorFromObjLib(ObjLib_Sync(sparse->objHandle));
}

/* The log line of a grain that could not be read or written. */
void LogGrainFailure(bool write, const char *what, size_t index, SparseExtent *sparse,
                     DivuVovError error) {
  if (write) {
    Log(SPARSE_PREFIX "%s: Could not write grain %d in \"%s\": %s (%d).\n", what,
        static_cast<int>(index), NameOf(sparse), DivuVov_Err2String(error),
        static_cast<int>(error));
  } else {
    Log(SPARSE_PREFIX "%s: Could not read grain %d in \"%s\": %s (%d).\n", what,
        static_cast<int>(index), NameOf(sparse), DivuVov_Err2String(error),
        static_cast<int>(error));
  }
}

/* Copies bytes of the file from one sector to another through buffer; a failure is logged as
 * one of grain index when grain is set. */
DivuVovError MoveBytes(SparseExtent *sparse, uint64_t from, uint64_t to, uint8_t *buffer,
                       size_t bytes, bool grain, size_t index, const char *what) {
  DivuVovError error = SparseExtentReadBytes(sparse->objHandle, from * kSector, buffer, bytes);
  if (DivuVov_IsSuccess(error)) {
    error = SparseExtentWriteBytes(sparse->objHandle, to * kSector, buffer, bytes);
    if (DivuVov_IsFailure(error) && grain) {
      LogGrainFailure(true, what, index, sparse, error);
    }
  } else if (grain) {
    LogGrainFailure(false, what, index, sparse, error);
  }
  return error;
}

void LogTruncateFailure(const char *what, SparseExtent *sparse, DivuVovError error) {
  Log(SPARSE_PREFIX "%s: Could not truncate extent \"%s\": %s (%" PRIx64 ").\n", what,
      NameOf(sparse), DivuVov_Err2String(error), static_cast<uint64_t>(error));
}

void SortBySector(std::vector<Grain> &grains) {
  std::sort(grains.begin(), grains.end(),
            [](const Grain &a, const Grain &b) { return a.sector < b.sector; });
}

/*
 * Files whose grains are records of their own length (compressed or stream-optimized): a grain
 * is moved whole, record header and all, and the tables and the directory may lie anywhere
 * after the header (another writer puts them after the grains), so they move as well. The file
 * keeps its ending: its end-of-stream marker when it had one (after a footer when it had one),
 * or none.
 */

/* Reads a grain and tells whether all its bytes are zero. A keyed grain that is not compressed
 * holds ciphertext, whose zeros do not show: it counts as data. */
DivuVovError GrainIsZero(SparseExtent *sparse, const Layout &layout, const Grain &grain,
                         size_t index, const char *what, bool *zero) {
  *zero = false;
  if (!layout.compressed && sparse->sectorKey != nullptr) {
    return Success();
  }
  size_t grainBytes = layout.grainSectors * kSector;
  size_t readBytes = layout.compressed ? grain.sectors * kSector : grainBytes;
  auto *data = static_cast<uint8_t *>(Aligned_Malloc(readBytes));
  DivuVovError error =
      SparseExtentReadBytes(sparse->objHandle, grain.sector * kSector, data, readBytes);
  if (DivuVov_IsSuccess(error) && layout.compressed) {
    auto *inflated = static_cast<uint8_t *>(Aligned_Malloc(grainBytes));
    struct iovec entry = {inflated, grainBytes};
    ObjLibError result = Compression_InflateRecord(sparse->compression, sparse->sectorKey,
                                                   DiskSectorOf(layout, grain), layout.markers,
                                                   data, readBytes, grainBytes, 0, &entry, 1);
    error = DivuVov_MakeErrorFromObjLib(result);
    Aligned_Free(data);
    data = inflated;
  }
  if (DivuVov_IsSuccess(error)) {
    *zero = IsZero(data, grainBytes);
  } else {
    LogGrainFailure(false, what, index, sparse, error);
  }
  Aligned_Free(data);
  return error;
}

/* Whether the sector before the end-of-stream marker holds a footer: a copy of the header. */
bool HasFooter(SparseOpenExtent *open) {
  SparseExtent *sparse = &open->sparse;
  if (open->endMarkerSector < 2) {
    return false;
  }
  auto *bytes = static_cast<uint8_t *>(Aligned_Malloc(kSector));
  bool footer = false;
  if (DivuVov_IsSuccess(SparseExtentReadBytes(
          sparse->objHandle, (open->endMarkerSector - 1) * kSector, bytes, kSector))) {
    SparseExtentHeader header;
    SparseHeader_Decode(bytes, &header);
    footer = header.magicNumber == SPARSE_MAGICNUMBER &&
             (header.flags & SPARSE_FLAG_MARKERS) != 0 && header.gdOffset != SPARSE_GD_AT_END;
  }
  Aligned_Free(bytes);
  return footer;
}

/* What the end of a stream-optimized file holds after its data: a footer when it had one, then
 * the end-of-stream marker. */
std::vector<uint8_t> StreamTail(const SparseExtentHeader &header, bool footer) {
  std::vector<uint8_t> tail((footer ? 2 : 1) * kSector, 0);
  if (footer) {
    SparseExtentHeader copy = header;
    copy.uncleanShutdown = 0;
    SparseHeader_Encode(&copy, tail.data());
  }
  return tail;
}

/* Something a packed file holds at a place of its own, found through one pointer. */
struct Piece {
  enum Kind { kGrain, kTable, kDirectory, kFixed };
  uint64_t sector;
  uint64_t sectors;
  Kind kind;
  size_t index; /* of the grain or the table */
};

/* The free runs of a file, lowest first, that only ever shrink from their start: the lowest
 * one that holds a given length is found in log time. */
class FreeRuns {
 public:
  static constexpr size_t kNone = SIZE_MAX;
  explicit FreeRuns(std::vector<std::pair<uint64_t, uint64_t>> runs) : runs_(std::move(runs)) {
    while (leaves_ < runs_.size()) {
      leaves_ *= 2;
    }
    longest_.assign(2 * leaves_, 0);
    for (size_t i = 0; i < runs_.size(); i++) {
      longest_[leaves_ + i] = runs_[i].second;
    }
    for (size_t i = leaves_; i-- > 1;) {
      longest_[i] = std::max(longest_[2 * i], longest_[2 * i + 1]);
    }
  }
  size_t Lowest(uint64_t length) const {
    if (runs_.empty() || longest_[1] < length) {
      return kNone;
    }
    size_t i = 1;
    while (i < leaves_) {
      i = longest_[2 * i] >= length ? 2 * i : 2 * i + 1;
    }
    return i - leaves_;
  }
  uint64_t Start(size_t run) const { return runs_[run].first; }
  void Take(size_t run, uint64_t length) {
    runs_[run].first += length;
    runs_[run].second -= length;
    size_t i = leaves_ + run;
    longest_[i] = runs_[run].second;
    for (i /= 2; i >= 1; i /= 2) {
      longest_[i] = std::max(longest_[2 * i], longest_[2 * i + 1]);
    }
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> runs_; /* start, length */
  std::vector<uint64_t> longest_;
  size_t leaves_ = 1;
};

/* Moves a piece to a free place: its bytes first, then the one pointer to it. */
DivuVovError MovePiece(SparseExtent *sparse, Layout &layout, const Piece &piece, uint64_t to,
                       const char *what) {
  size_t bytes = piece.sectors * kSector;
  auto *buffer = static_cast<uint8_t *>(Aligned_Malloc(bytes));
  DivuVovError error = MoveBytes(sparse, piece.sector, to, buffer, bytes,
                                 piece.kind == Piece::kGrain, piece.index, what);
  Aligned_Free(buffer);
  if (DivuVov_IsSuccess(error)) {
    error = SyncFile(sparse);
  }
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  switch (piece.kind) {
    case Piece::kGrain:
      error = SetEntry(sparse, layout, layout.grains[piece.index], static_cast<uint32_t>(to));
      layout.grains[piece.index].sector = to;
      break;
    case Piece::kTable: {
      uint32_t value = static_cast<uint32_t>(to);
      error = SparseExtentWriteBytes(
          sparse->objHandle, sparse->header.gdOffset * kSector + piece.index * 4, &value, 4);
      layout.directory[piece.index] = value;
      break;
    }
    case Piece::kDirectory: {
      uint64_t old = sparse->header.gdOffset;
      sparse->header.gdOffset = to;
      error = SparseExtentWriteHeader(sparse);
      if (DivuVov_IsFailure(error)) {
        sparse->header.gdOffset = old;
      }
      break;
    }
    case Piece::kFixed:
      break;
  }
  return error;
}

/* In-place compaction of a packed file: the grains drop() rejects are cleared first; then,
 * again and again, the piece nearest the end moves into the lowest free run below it that
 * holds it whole (never onto itself, so its old place stays whole until the pointer moves);
 * then the file ends after the last piece, with its marker. */
template <typename Drop>
DivuVovError CompactPacked(SparseOpenExtent *open, Layout &layout, DivuVovProgress *progress,
                           const char *what, Drop drop) {
  SparseExtent *sparse = &open->sparse;
  std::vector<Grain> &grains = layout.grains;
  SortBySector(grains);
  const uint64_t overHead = sparse->header.overHead;
  bool footer = layout.markers && HasFooter(open);
  uint64_t gdSectors = Sparse_GDSectors(layout.directory.size());
  std::vector<Piece> pieces;
  for (size_t i = 0; i < grains.size(); i++) {
    pieces.push_back({grains[i].sector, grains[i].sectors, Piece::kGrain, i});
  }
  for (size_t t = 0; t < layout.directory.size(); t++) {
    if (layout.directory[t] != 0) {
      pieces.push_back({layout.directory[t], layout.tableSectors, Piece::kTable, t});
    }
    if (!layout.redundant.empty() && layout.redundant[t] != 0) {
      pieces.push_back({layout.redundant[t], layout.tableSectors, Piece::kFixed, t});
    }
  }
  pieces.push_back({sparse->header.gdOffset, gdSectors, Piece::kDirectory, 0});
  if ((sparse->header.flags & SPARSE_FLAG_REDUNDANT) != 0) {
    pieces.push_back({sparse->header.rgdOffset, gdSectors, Piece::kFixed, 0});
  }
  auto bySector = [](const Piece &a, const Piece &b) { return a.sector < b.sector; };
  std::sort(pieces.begin(), pieces.end(), bySector);
  for (size_t i = 1; i < pieces.size(); i++) {
    if (pieces[i - 1].sector + pieces[i - 1].sectors > pieces[i].sector) {
      Log(SPARSE_PREFIX "%s: \"%s\": data at sector %" PRIu64 " lies in other data.\n", what,
          NameOf(sparse), pieces[i].sector);
      return Fail(DIVUVOV_NEEDSREPAIR);
    }
  }

  DivuVovError error = Success();
  std::vector<bool> dropped(grains.size(), false);
  bool stopped = false;
  for (size_t i = 0; i < grains.size() && DivuVov_IsSuccess(error); i++) {
    if (StopAsked(open, progress)) {
      stopped = true;
      break;
    }
    bool goes = false;
    error = drop(i, grains[i], &goes);
    if (DivuVov_IsSuccess(error) && goes) {
      dropped[i] = true;
      error = SetEntry(sparse, layout, grains[i], 0);
    }
    DivuVov_ProgressUpdate(progress, layout.grainSectors * kSector);
  }
  std::erase_if(pieces,
                [&](const Piece &p) { return p.kind == Piece::kGrain && dropped[p.index]; });
  if (DivuVov_IsSuccess(error) &&
      std::find(dropped.begin(), dropped.end(), true) != dropped.end()) {
    error = SyncFile(sparse);
  }

  std::vector<std::pair<uint64_t, uint64_t>> runs;
  uint64_t cursor = overHead;
  for (const Piece &piece : pieces) {
    if (piece.sector > cursor) {
      runs.push_back({cursor, piece.sector - cursor});
    }
    cursor = std::max(cursor, piece.sector + piece.sectors);
  }
  FreeRuns free(std::move(runs));
  std::set<std::pair<uint64_t, size_t>> order;
  for (size_t i = 0; i < pieces.size(); i++) {
    order.insert({pieces[i].sector, i});
  }
  while (!stopped && DivuVov_IsSuccess(error) && !order.empty()) {
    if (StopAsked(open, progress)) {
      break;
    }
    auto last = *order.rbegin();
    Piece &piece = pieces[last.second];
    size_t run = free.Lowest(piece.sectors);
    if (piece.kind == Piece::kFixed || run == FreeRuns::kNone || free.Start(run) >= piece.sector) {
      break;
    }
    uint64_t to = free.Start(run);
    error = MovePiece(sparse, layout, piece, to, what);
    if (DivuVov_IsSuccess(error)) {
      free.Take(run, piece.sectors);
      order.erase(last);
      piece.sector = to;
      order.insert({to, last.second});
    }
  }
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  uint64_t end = overHead;
  for (const Piece &piece : pieces) {
    end = std::max(end, piece.sector + piece.sectors);
  }
  uint64_t size = end * kSector;
  if (layout.markers && open->endMarkerSector != 0) {
    /* The new end is written before the file is cut: whenever it stops, the file is whole. */
    std::vector<uint8_t> tail = StreamTail(sparse->header, footer);
    error = SparseExtentWriteBytes(sparse->objHandle, size, tail.data(), tail.size());
    size += tail.size();
  } else {
    /* A file that ends with its last record keeps that ending, and never grows. */
    uint64_t now = 0;
    error = DivuVov_MakeErrorFromObjLib(ObjLib_GetSize(sparse->objHandle, &now));
    size = std::min(size, now);
  }
  if (DivuVov_IsSuccess(error)) {
    ObjLibError truncated = ObjLib_Truncate(sparse->objHandle, size);
    error = DivuVov_MakeErrorFromObjLib(truncated);
  }
  if (DivuVov_IsFailure(error)) {
    LogTruncateFailure(what, sparse, error);
  }
  return error;
}

/*
 * In-place compaction of a legacy file. Its check at every open takes unused space after the
 * last grain, and a grain before its own table, for damage: so a grain moves only into a hole
 * after its table, the last grain first, and the file is cut after the last grain in use even
 * when a move failed or a stop was asked (a cut that spares every grain an entry names). The
 * header then names the new end as the next free sector.
 */
template <typename Drop>
DivuVovError CompactLegacy(SparseOpenExtent *open, Layout &layout, DivuVovProgress *progress,
                           const char *what, Drop drop) {
  SparseExtent *sparse = &open->sparse;
  std::vector<Grain> &grains = layout.grains;
  SortBySector(grains);
  size_t grainBytes = layout.grainSectors * kSector;
  DivuVovError error = Success();
  std::vector<bool> dropped(grains.size(), false);
  std::set<uint64_t> holes;
  bool stopped = false;
  for (size_t i = 0; i < grains.size() && DivuVov_IsSuccess(error); i++) {
    if (StopAsked(open, progress)) {
      stopped = true;
      break;
    }
    bool goes = false;
    error = drop(i, grains[i], &goes);
    if (DivuVov_IsSuccess(error) && goes) {
      error = SetEntry(sparse, layout, grains[i], 0);
      if (DivuVov_IsSuccess(error)) {
        dropped[i] = true;
        holes.insert(grains[i].sector);
      }
    }
    DivuVov_ProgressUpdate(progress, grainBytes);
  }
  /* The cleared entries reach the disk before their places take other grains. */
  if (DivuVov_IsSuccess(error) && !holes.empty()) {
    error = SyncFile(sparse);
  }
  auto *buffer = static_cast<uint8_t *>(Aligned_Malloc(grainBytes));
  for (size_t i = grains.size(); i-- > 0 && !stopped && DivuVov_IsSuccess(error);) {
    if (dropped[i]) {
      continue;
    }
    if (StopAsked(open, progress)) {
      break;
    }
    Grain &grain = grains[i];
    auto hole = holes.lower_bound(layout.directory[grain.table] + layout.tableSectors);
    if (hole == holes.end() || *hole >= grain.sector) {
      break; /* this grain stays, and the file ends after it */
    }
    /* The data first, then the entry: either points at whole data. */
    error = MoveBytes(sparse, grain.sector, *hole, buffer, grainBytes, true, i, what);
    if (DivuVov_IsSuccess(error)) {
      error = SyncFile(sparse);
    }
    if (DivuVov_IsFailure(error)) {
      break;
    }
    error = SetEntry(sparse, layout, grain, static_cast<uint32_t>(*hole));
    if (DivuVov_IsSuccess(error)) {
      grain.sector = *hole;
      holes.erase(hole);
    }
  }
  Aligned_Free(buffer);
  uint64_t end = std::max<uint64_t>(
      sparse->legacyHeader.rootOffset + Sparse_GDSectors(layout.directory.size()),
      EndOfTables(layout));
  for (size_t i = 0; i < grains.size(); i++) {
    if (!dropped[i]) {
      end = std::max(end, grains[i].sector + layout.grainSectors);
    }
  }
  ObjLibError truncated = ObjLib_Truncate(sparse->objHandle, end * kSector);
  DivuVovError cut = DivuVov_MakeErrorFromObjLib(truncated);
  if (!ObjLib_IsSuccess(truncated)) {
    LogTruncateFailure(what, sparse, cut);
  } else {
    sparse->endOfDataSector = end;
    cut = SparseExtentWriteHeader(sparse);
  }
  return DivuVov_IsFailure(error) ? error : cut;
}

/*
 * In-place compaction of a file whose grains are whole grains each, with or without redundant
 * tables. The grains that go are known first; the last grains kept then fill the lowest holes,
 * from the end of the file down, in batches: the entries of the batch's holes (and of grains
 * that go from the end) are cleared, the file synced, the grains' bytes copied into the holes,
 * the file synced again, and only then do the grains' entries name their new places. So no
 * entry ever names bytes that are not whole on the disk, no place is written while an entry
 * names it, and whatever no entry names lies after every place an entry names, except the holes
 * of the batch in hand. When the work stops or fails, those holes take back their grains (a
 * hole that may hold part of a copy is zeroed first: its grain held zeros, or data no longer
 * needed), a grain whose entry was being changed is settled on its old or new place, and the
 * file is cut after the last place still named, as after success.
 */
class PlainCompaction {
 public:
  PlainCompaction(SparseOpenExtent *open, Layout &layout, const char *what)
      : open_(open),
        sparse_(&open->sparse),
        layout_(layout),
        grains_(layout.grains),
        what_(what),
        grainBytes_(layout.grainSectors * kSector),
        entries_(layout.grains.size()),
        goes_(layout.grains.size(), false),
        target_(layout.grains.size(), kNone),
        mover_(layout.grains.size(), kNone),
        filled_(layout.grains.size(), false),
        written_(layout.grains.size(), false) {
    for (size_t i = 0; i < grains_.size(); i++) {
      entries_[i].primary.value = static_cast<uint32_t>(grains_[i].sector);
      entries_[i].hasRedundant = HasRedundantEntry(layout_, grains_[i]);
      entries_[i].redundant.value =
          entries_[i].hasRedundant ? static_cast<uint32_t>(grains_[i].sector) : 0;
    }
  }

  /* Which grains go: drop(index, grain, &goes), called for every grain in sector order. */
  template <typename Drop>
  DivuVovError Decide(DivuVovProgress *progress, Drop drop, bool *stopped) {
    for (size_t i = 0; i < grains_.size(); i++) {
      if (StopAsked(open_, progress)) {
        *stopped = true;
        return Success();
      }
      bool goes = false;
      DivuVovError error = drop(i, grains_[i], &goes);
      if (DivuVov_IsFailure(error)) {
        return error;
      }
      goes_[i] = goes;
      DivuVov_ProgressUpdate(progress, grainBytes_);
    }
    return Success();
  }

  /* Moves and clears, from the end of the file down, until done, stopped or failed. */
  DivuVovError Move(DivuVovProgress *progress) {
    Plan();
    AlignedBytes buffer = Allocate(grainBytes_, false);
    size_t next = 0;
    while (next < steps_.size()) {
      if (StopAsked(open_, progress)) {
        return Success();
      }
      size_t end = next;
      size_t moves = 0;
      while (end < steps_.size() && moves < kBatchMoves) {
        moves += goes_[steps_[end]] ? 0 : 1;
        end++;
      }
      DivuVovError error = Success();
      for (size_t k = next; k < end && DivuVov_IsSuccess(error); k++) {
        size_t step = steps_[k];
        error = Settle(goes_[step] ? step : target_[step], 0);
      }
      if (DivuVov_IsSuccess(error) && moves != 0) {
        error = SyncFile(sparse_);
      }
      for (size_t k = next; k < end && DivuVov_IsSuccess(error); k++) {
        size_t step = steps_[k];
        if (goes_[step]) {
          continue;
        }
        size_t hole = target_[step];
        written_[hole] = true;
        error = MoveBytes(sparse_, grains_[step].sector, grains_[hole].sector, buffer.get(),
                          grainBytes_, true, step, what_);
      }
      if (DivuVov_IsSuccess(error) && moves != 0) {
        error = SyncFile(sparse_);
      }
      for (size_t k = next; k < end && DivuVov_IsSuccess(error); k++) {
        size_t step = steps_[k];
        if (!goes_[step]) {
          error = Settle(step, static_cast<uint32_t>(grains_[target_[step]].sector));
          filled_[target_[step]] = DivuVov_IsSuccess(error);
        }
      }
      if (DivuVov_IsFailure(error)) {
        return error;
      }
      next = end;
    }
    return Success();
  }

  /* Settles what a stop or a failure left half done and cuts the file after the last place
   * named. Returns the first failure. */
  DivuVovError Finish() {
    DivuVovError error = Success();
    auto keep = [&error](DivuVovError result) {
      if (DivuVov_IsSuccess(error)) {
        error = result;
      }
    };
    /* A grain whose primary entry names its new place has its bytes there, synced: the move is
     * completed; any other goes back to its old place. */
    for (size_t i = 0; i < grains_.size(); i++) {
      if (goes_[i] || target_[i] == kNone || filled_[target_[i]]) {
        continue;
      }
      uint32_t to = static_cast<uint32_t>(grains_[target_[i]].sector);
      bool there = entries_[i].primary.Certainly(to);
      keep(Settle(i, there ? to : static_cast<uint32_t>(grains_[i].sector)));
      filled_[target_[i]] = there && entries_[i].Certainly(to);
    }
    /* The cleared grains below the last place still named take their places back. */
    uint64_t named = NamedEnd([this](size_t i) { return !Touched(i); });
    for (size_t i = 0; i < grains_.size(); i++) {
      if (!Touched(i) || filled_[i]) {
        continue;
      }
      if (mover_[i] != kNone &&
          !entries_[mover_[i]].Certainly(static_cast<uint32_t>(grains_[mover_[i]].sector))) {
        continue; /* the grain meant for it may name it: neither is touched again */
      }
      uint32_t sector = static_cast<uint32_t>(grains_[i].sector);
      if (grains_[i].sector >= named) {
        keep(Settle(i, 0));
        continue;
      }
      if (written_[i]) {
        DivuVovError zeroed = Zero(sector);
        keep(zeroed);
        if (DivuVov_IsFailure(zeroed)) {
          continue; /* a hole that may hold part of a copy is named by nothing */
        }
      }
      keep(Settle(i, sector));
    }
    /* Nothing named is cut: a value an entry may hold after a failed write counts as named. */
    uint64_t end = std::max<uint64_t>(sparse_->header.overHead, EndOfTables(layout_));
    end = std::max(end, NamedEnd([](size_t) { return true; }));
    DivuVovError result = SyncFile(sparse_);
    if (DivuVov_IsSuccess(result)) {
      result = DivuVov_MakeErrorFromObjLib(ObjLib_Truncate(sparse_->objHandle, end * kSector));
      if (DivuVov_IsFailure(result)) {
        LogTruncateFailure(what_, sparse_, result);
      }
    }
    keep(result);
    return error;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  /* Moves per batch: two syncs each. */
  static constexpr size_t kBatchMoves = 256;

  struct AlignedFree {
    void operator()(uint8_t *bytes) const { Aligned_Free(bytes); }
  };
  using AlignedBytes = std::unique_ptr<uint8_t, AlignedFree>;
  static AlignedBytes Allocate(size_t bytes, bool zeroed) {
    return AlignedBytes(
        static_cast<uint8_t *>(zeroed ? Aligned_Calloc(1, bytes) : Aligned_Malloc(bytes)));
  }

  /* One copy of an entry as the file holds it: its value, and the values of writes that failed
   * since, which may have reached the file as well. */
  struct Copy {
    uint32_t value = 0;
    std::vector<uint32_t> maybe;
    bool Certainly(uint32_t v) const { return value == v && maybe.empty(); }
  };
  struct Entry {
    Copy primary;
    Copy redundant; /* stays 0 without a redundant table */
    bool hasRedundant = false;
    bool Certainly(uint32_t v) const {
      return primary.Certainly(v) && redundant.Certainly(hasRedundant ? v : 0);
    }
  };

  /* The lowest holes take the last grains kept, as long as they lie below them; the grains
   * that then leave their places (moved, or going, from the end of the file) are the steps,
   * taken from the end down. */
  void Plan() {
    std::vector<size_t> kept;
    std::vector<size_t> holes;
    for (size_t i = 0; i < grains_.size(); i++) {
      (goes_[i] ? holes : kept).push_back(i);
    }
    std::vector<bool> filling(grains_.size(), false);
    size_t hole = 0;
    for (size_t k = kept.size(); k-- > 0 && hole < holes.size();) {
      if (grains_[holes[hole]].sector >= grains_[kept[k]].sector) {
        break;
      }
      target_[kept[k]] = holes[hole];
      mover_[holes[hole]] = kept[k];
      filling[holes[hole]] = true;
      hole++;
    }
    for (size_t i = grains_.size(); i-- > 0;) {
      if (goes_[i] ? !filling[i] : target_[i] != kNone) {
        steps_.push_back(i);
      }
    }
  }

  /* Zeroes the grain at sector where a copy into it may have written: the sectors from the
   * first to the last one that do not read as zeros (a copy cut short wrote only its start). */
  DivuVovError Zero(uint64_t sector) {
    AlignedBytes bytes = Allocate(grainBytes_, false);
    DivuVovError error =
        SparseExtentReadBytes(sparse_->objHandle, sector * kSector, bytes.get(), grainBytes_);
    uint64_t first = layout_.grainSectors;
    uint64_t last = 0;
    for (uint64_t at = 0; DivuVov_IsSuccess(error) && at < layout_.grainSectors; at++) {
      if (!IsZero(bytes.get() + at * kSector, kSector)) {
        first = std::min(first, at);
        last = at + 1;
      }
    }
    if (DivuVov_IsFailure(error) || first >= last) {
      return error;
    }
    memset(bytes.get(), 0, grainBytes_);
    error = SparseExtentWriteBytes(sparse_->objHandle, (sector + first) * kSector, bytes.get(),
                                   (last - first) * kSector);
    return DivuVov_IsSuccess(error) ? SyncFile(sparse_) : error;
  }

  DivuVovError WriteCopy(size_t i, bool redundant, uint32_t value) {
    Copy &copy = redundant ? entries_[i].redundant : entries_[i].primary;
    if (copy.Certainly(value)) {
      return Success();
    }
    DivuVovError error = WriteEntryCopy(sparse_, layout_, grains_[i], redundant, value);
    if (DivuVov_IsSuccess(error)) {
      copy.value = value;
      copy.maybe.clear();
    } else {
      copy.maybe.push_back(value);
    }
    return error;
  }

  /* SetEntry's order of writes, skipping the copies that already hold what they must. */
  DivuVovError Settle(size_t i, uint32_t value) {
    layout_.tables[grains_[i].table][grains_[i].entry] = value;
    bool redundant = entries_[i].hasRedundant;
    DivuVovError error = Success();
    if (redundant && !entries_[i].redundant.Certainly(value)) {
      error = WriteCopy(i, true, 0);
    }
    if (DivuVov_IsSuccess(error)) {
      error = WriteCopy(i, false, value);
    }
    if (DivuVov_IsSuccess(error) && redundant) {
      error = WriteCopy(i, true, value);
    }
    return error;
  }

  /* A grain that goes whose entry may no longer name its place. */
  bool Touched(size_t i) const {
    return goes_[i] && !entries_[i].Certainly(static_cast<uint32_t>(grains_[i].sector));
  }

  /* The end of the last place that an entry of a grain counted by counts(i) names or may
   * name. */
  template <typename Counts>
  uint64_t NamedEnd(Counts counts) const {
    uint64_t end = 0;
    for (size_t i = 0; i < grains_.size(); i++) {
      if (!counts(i)) {
        continue;
      }
      for (const Copy *copy : {&entries_[i].primary, &entries_[i].redundant}) {
        auto note = [&](uint32_t value) {
          if (value >= 2) {
            end = std::max<uint64_t>(end, value + layout_.grainSectors);
          }
        };
        note(copy->value);
        std::for_each(copy->maybe.begin(), copy->maybe.end(), note);
      }
    }
    return end;
  }

  SparseOpenExtent *open_;
  SparseExtent *sparse_;
  Layout &layout_;
  std::vector<Grain> &grains_;
  const char *what_;
  size_t grainBytes_;
  std::vector<Entry> entries_;
  std::vector<bool> goes_;
  std::vector<size_t> target_; /* of a grain kept that moves: the grain whose place it takes */
  std::vector<size_t> mover_;  /* of a hole: the grain that moves into it */
  std::vector<bool> filled_;   /* of a hole: the grain moved into it is named there */
  std::vector<bool> written_;  /* of a hole: a copy into it began */
  std::vector<size_t> steps_;
};

/* In-place compaction: grains that drop() rejects leave holes, which the last kept grains
 * fill; then the file is cut after the last grain kept. */
template <typename Drop>
DivuVovError CompactInPlace(SparseOpenExtent *open, DivuVovProgress *progress, const char *what,
                            Drop drop) {
  SparseExtent *sparse = &open->sparse;
  Layout layout;
  DivuVovError error = ReadLayout(sparse, &layout);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  auto dropGrain = [&](size_t index, const Grain &grain, bool *goes) {
    return drop(layout, index, grain, goes);
  };
  if (sparse->isLegacy) {
    return CompactLegacy(open, layout, progress, what, dropGrain);
  }
  if (layout.packed) {
    return CompactPacked(open, layout, progress, what, dropGrain);
  }
  SortBySector(layout.grains);
  PlainCompaction compaction(open, layout, what);
  bool stopped = false;
  error = compaction.Decide(progress, dropGrain, &stopped);
  if (DivuVov_IsFailure(error) || stopped) {
    return error; /* nothing was written */
  }
  error = compaction.Move(progress);
  DivuVovError finished = compaction.Finish();
  return DivuVov_IsFailure(error) ? error : finished;
}

/*
 * Copy into a temporary file.
 */

DivuVovError ErrnoError(int number) {
  return DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(number));
}

DivuVovError WriteAll(int fd, const void *buffer, size_t length, uint64_t offset) {
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  while (length != 0) {
    ssize_t n = pwrite(fd, bytes, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return ErrnoError(n < 0 ? errno : ENOSPC);
    }
    bytes += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return Success();
}

DivuVovError SyncDirectoryOf(const std::string &path) {
  std::string directory =
      path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  int fd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return ErrnoError(errno);
  }
  int result = fsync(fd);
  int number = errno;
  close(fd);
  return result == 0 ? Success() : ErrnoError(number);
}

/* Whether the file system of path's directory has room for bytes more. */
bool HasRoom(const std::string &path, uint64_t bytes) {
  std::string directory = path.substr(0, path.find_last_of('/'));
  struct statvfs fs;
  if (statvfs(directory.empty() ? "." : directory.c_str(), &fs) != 0) {
    return true; /* unknown: the writes will tell */
  }
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= bytes;
}

/* The new file's header flags: a shrunk child marks its zero grains so that they hide the
 * parent's data; a base disk has no parent to hide, and its zeroed entries become plain
 * unallocated ones. */
void CopyFlags(SparseExtentHeader *header, bool shrink, bool hasParent) {
  if (shrink && hasParent) {
    header->flags |= SPARSE_FLAG_ZEROED_GTE;
  } else if (shrink && (header->flags & SPARSE_FLAG_ZEROED_GTE) != 0) {
    header->flags &= ~static_cast<uint32_t>(SPARSE_FLAG_ZEROED_GTE);
    Log(SPARSE_PREFIX "Removed MAGIC_GTE from older sparse base disk.\n");
  }
  header->version = std::max(header->version, Sparse_VersionFromFlags(header->flags));
}

/* Copies sectors [0, sectors) of the old file into the new one. */
DivuVovError CopyPrefix(SparseExtent *sparse, int fd, uint64_t sectors) {
  uint64_t prefix = sectors * kSector;
  size_t chunk =
      static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(prefix, kSector), 1 << 20));
  auto *buffer = static_cast<uint8_t *>(Aligned_Malloc(chunk));
  DivuVovError error = Success();
  for (uint64_t at = 0; at < prefix && DivuVov_IsSuccess(error); at += chunk) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, prefix - at));
    error = SparseExtentReadBytes(sparse->objHandle, at, buffer, n);
    if (DivuVov_IsSuccess(error)) {
      error = WriteAll(fd, buffer, n, at);
    }
  }
  Aligned_Free(buffer);
  return error;
}

/* Ends a new file: its header at the start, its length next sectors, and all of it synced. */
DivuVovError EndCopy(int fd, const std::vector<uint8_t> &header, uint64_t next) {
  DivuVovError error = WriteAll(fd, header.data(), header.size(), 0);
  if (DivuVov_IsSuccess(error) && ftruncate(fd, static_cast<off_t>(next * kSector)) != 0) {
    error = ErrnoError(errno);
  }
  if (DivuVov_IsSuccess(error) && fsync(fd) != 0) {
    error = ErrnoError(errno);
  }
  return error;
}

/* Writes the new file of a packed extent in the layout this library writes: header, descriptor
 * area, directory and tables, then every kept record in disk-sector order, each copied as it
 * is (a keyed record is sealed to its grain, not to its place), and the end-of-stream marker
 * when the old file had one (after a footer when it had one). Whoever wrote the old file, with its
 * tables at either end, the new one has them in front, and its header names them. */
DivuVovError WriteCopyPacked(SparseOpenExtent *open, Layout &layout, int fd, bool shrink,
                             bool hasParent, DivuVovProgress *progress) {
  SparseExtent *sparse = &open->sparse;
  SparseExtentHeader header = sparse->header;
  bool footer = layout.markers && HasFooter(open);
  CopyFlags(&header, shrink, hasParent);
  /* Redundant copies are not kept: the stream layout has none. */
  header.flags &= ~static_cast<uint32_t>(SPARSE_FLAG_REDUNDANT);
  header.rgdOffset = 0;
  uint64_t start = 1;
  if (header.descriptorSize != 0) {
    start = std::max<uint64_t>(start, header.descriptorOffset + header.descriptorSize);
  }
  DivuVovError error = CopyPrefix(sparse, fd, start);
  uint64_t numTables = layout.directory.size();
  uint64_t gdSectors = Sparse_GDSectors(numTables);
  std::vector<uint32_t> directory(numTables, 0);
  uint64_t next = start + gdSectors;
  /* Without the stream layout every table is preallocated, as the format has it. */
  for (uint64_t t = 0; t < numTables; t++) {
    if (layout.directory[t] != 0 || !layout.markers) {
      directory[t] = static_cast<uint32_t>(next);
      next += layout.tableSectors;
    }
  }
  header.gdOffset = start;
  header.overHead = (next + layout.grainSectors - 1) / layout.grainSectors * layout.grainSectors;
  next = header.overHead;
  bool zeroedEntries = (header.flags & SPARSE_FLAG_ZEROED_GTE) != 0;
  if (shrink && !zeroedEntries) {
    for (std::vector<uint32_t> &table : layout.tables) {
      std::replace(table.begin(), table.end(), 1u, 0u);
    }
  }
  std::vector<uint8_t> record;
  for (size_t i = 0; i < layout.grains.size() && DivuVov_IsSuccess(error); i++) {
    const Grain &grain = layout.grains[i];
    if (StopAsked(open, progress)) {
      error = Fail(DIVUVOV_CANCELLED);
      break;
    }
    uint32_t &entry = layout.tables[grain.table][grain.entry];
    bool zero = false;
    if (shrink) {
      error = GrainIsZero(sparse, layout, grain, i, "Shrink", &zero);
    }
    if (DivuVov_IsSuccess(error) && zero) {
      entry = zeroedEntries ? 1 : 0;
    } else if (DivuVov_IsSuccess(error)) {
      record.resize(grain.sectors * kSector);
      error = SparseExtentReadBytes(sparse->objHandle, grain.sector * kSector, record.data(),
                                    record.size());
      if (DivuVov_IsSuccess(error)) {
        error = WriteAll(fd, record.data(), record.size(), next * kSector);
      }
      entry = static_cast<uint32_t>(next);
      next += grain.sectors;
    }
    DivuVov_ProgressUpdate(progress, layout.grainSectors * kSector);
  }
  if (DivuVov_IsSuccess(error) && StopAsked(open, progress)) {
    error = Fail(DIVUVOV_CANCELLED);
  }
  std::vector<uint8_t> table(layout.tableSectors * kSector, 0);
  for (uint64_t t = 0; t < numTables && DivuVov_IsSuccess(error); t++) {
    if (directory[t] != 0) {
      std::fill(table.begin(), table.end(), 0);
      if (!layout.tables[t].empty()) {
        memcpy(table.data(), layout.tables[t].data(), layout.entriesPerTable * 4);
      }
      error = WriteAll(fd, table.data(), table.size(), directory[t] * kSector);
    }
  }
  if (DivuVov_IsSuccess(error)) {
    std::vector<uint8_t> bytes(gdSectors * kSector, 0);
    memcpy(bytes.data(), directory.data(), numTables * 4);
    error = WriteAll(fd, bytes.data(), bytes.size(), start * kSector);
  }
  /* The new file ends as the old one did: with an end-of-stream marker only when it had one. */
  if (DivuVov_IsSuccess(error) && layout.markers && open->endMarkerSector != 0) {
    std::vector<uint8_t> tail = StreamTail(header, footer);
    error = WriteAll(fd, tail.data(), tail.size(), next * kSector);
    next += tail.size() / kSector;
  }
  if (DivuVov_IsSuccess(error)) {
    std::vector<uint8_t> bytes(SPARSE_HEADER_SIZE);
    SparseHeader_Encode(&header, bytes.data());
    error = EndCopy(fd, bytes, next);
  }
  return error;
}

/*
 * Writes the new file of a legacy extent as a legacy file of the old header's fields: the
 * header, the directory right after it, the tables the old file had, then every kept grain in
 * disk-sector order, with nothing between them, which the check at every open asks of a legacy
 * file; the next free sector is the end of the file. A legacy file has no zeroed-grain entry:
 * an unallocated grain of a child reads the parent's data, so a child's zero grains are copied
 * as data, and only a base disk's leave the file in a shrink.
 */
DivuVovError WriteCopyLegacy(SparseOpenExtent *open, Layout &layout, int fd, bool shrink,
                             bool hasParent, DivuVovProgress *progress) {
  SparseExtent *sparse = &open->sparse;
  SparseLegacyHeader header = sparse->legacyHeader;
  bool child = hasParent || (header.flags & SPARSE_LEGACY_FLAG_ROOT) == 0;
  bool dropZeros = shrink && !child && sparse->sectorKey == nullptr;
  uint64_t numTables = layout.directory.size();
  uint64_t gdSectors = Sparse_GDSectors(numTables);
  std::vector<uint32_t> directory(numTables, 0);
  uint64_t next = SPARSE_LEGACY_HEADER_SECTORS + gdSectors;
  for (uint64_t t = 0; t < numTables; t++) {
    if (layout.directory[t] != 0) {
      directory[t] = static_cast<uint32_t>(next);
      next += layout.tableSectors;
    }
  }
  size_t grainBytes = layout.grainSectors * kSector;
  auto *buffer = static_cast<uint8_t *>(Aligned_Malloc(grainBytes));
  DivuVovError error = Success();
  /* The old file's order of disk sectors is the table order. */
  for (const Grain &grain : layout.grains) {
    if (StopAsked(open, progress)) {
      error = Fail(DIVUVOV_CANCELLED);
      break;
    }
    uint32_t &entry = layout.tables[grain.table][grain.entry];
    error = SparseExtentReadBytes(sparse->objHandle, grain.sector * kSector, buffer, grainBytes);
    if (DivuVov_IsSuccess(error) && dropZeros && IsZero(buffer, grainBytes)) {
      entry = 0;
    } else if (DivuVov_IsSuccess(error)) {
      error = WriteAll(fd, buffer, grainBytes, next * kSector);
      entry = static_cast<uint32_t>(next);
      next += layout.grainSectors;
    }
    if (DivuVov_IsFailure(error)) {
      break;
    }
    DivuVov_ProgressUpdate(progress, grainBytes);
  }
  Aligned_Free(buffer);
  if (DivuVov_IsSuccess(error) && StopAsked(open, progress)) {
    error = Fail(DIVUVOV_CANCELLED);
  }
  std::vector<uint8_t> table(layout.tableSectors * kSector, 0);
  for (uint64_t t = 0; t < numTables && DivuVov_IsSuccess(error); t++) {
    if (directory[t] != 0) {
      memcpy(table.data(), layout.tables[t].data(), layout.entriesPerTable * 4);
      error = WriteAll(fd, table.data(), table.size(), directory[t] * kSector);
    }
  }
  if (DivuVov_IsSuccess(error)) {
    std::vector<uint8_t> bytes(gdSectors * kSector, 0);
    memcpy(bytes.data(), directory.data(), numTables * 4);
    error = WriteAll(fd, bytes.data(), bytes.size(), SPARSE_LEGACY_HEADER_SECTORS * kSector);
  }
  if (DivuVov_IsSuccess(error)) {
    header.rootOffset = SPARSE_LEGACY_HEADER_SECTORS;
    header.freeSector = static_cast<uint32_t>(next);
    std::vector<uint8_t> bytes(SPARSE_LEGACY_HEADER_SIZE, 0);
    SparseLegacyHeader_Encode(&header, bytes.data());
    error = EndCopy(fd, bytes, next);
  }
  return error;
}

/* Writes the new file: the old file's metadata area, then every kept grain in table order, the
 * tables pointing at the new places, and the header. */
DivuVovError WriteCopy(SparseOpenExtent *open, Layout &layout, int fd, bool shrink, bool hasParent,
                       DivuVovProgress *progress) {
  if (open->sparse.isLegacy) {
    return WriteCopyLegacy(open, layout, fd, shrink, hasParent, progress);
  }
  if (layout.packed) {
    return WriteCopyPacked(open, layout, fd, shrink, hasParent, progress);
  }
  SparseExtent *sparse = &open->sparse;
  SparseExtentHeader header = sparse->header;
  size_t grainBytes = layout.grainSectors * kSector;
  size_t chunk = std::max<size_t>(grainBytes, 1 << 20);
  DivuVovError error = CopyPrefix(sparse, fd, header.overHead);
  CopyFlags(&header, shrink, hasParent);
  auto *buffer = static_cast<uint8_t *>(Aligned_Malloc(chunk));
  bool zeroedEntries = (header.flags & SPARSE_FLAG_ZEROED_GTE) != 0;
  if (shrink && !zeroedEntries) {
    for (std::vector<uint32_t> &table : layout.tables) {
      std::replace(table.begin(), table.end(), 1u, 0u);
    }
  }
  uint64_t next = std::max<uint64_t>(header.overHead, EndOfTables(layout));
  /* The old file's order of disk sectors is the table order. */
  for (const Grain &grain : layout.grains) {
    if (DivuVov_IsFailure(error)) {
      break;
    }
    if (StopAsked(open, progress)) {
      error = Fail(DIVUVOV_CANCELLED);
      break;
    }
    error = SparseExtentReadBytes(sparse->objHandle, grain.sector * kSector, buffer, grainBytes);
    uint32_t &entry = layout.tables[grain.table][grain.entry];
    if (DivuVov_IsSuccess(error) && shrink && sparse->sectorKey == nullptr &&
        IsZero(buffer, grainBytes)) {
      entry = zeroedEntries ? 1 : 0;
    } else if (DivuVov_IsSuccess(error)) {
      error = WriteAll(fd, buffer, grainBytes, next * kSector);
      entry = static_cast<uint32_t>(next);
      next += layout.grainSectors;
    }
    DivuVov_ProgressUpdate(progress, grainBytes);
    if (DivuVov_IsSuccess(error) && StopAsked(open, progress)) {
      error = Fail(DIVUVOV_CANCELLED);
    }
  }
  Aligned_Free(buffer);
  size_t tableBytes = layout.tableSectors * kSector;
  std::vector<uint8_t> table(tableBytes, 0);
  for (uint64_t t = 0; t < layout.tables.size() && DivuVov_IsSuccess(error); t++) {
    if (layout.directory[t] == 0) {
      continue;
    }
    memcpy(table.data(), layout.tables[t].data(), layout.entriesPerTable * 4);
    error = WriteAll(fd, table.data(), tableBytes, layout.directory[t] * kSector);
    if (DivuVov_IsSuccess(error) && !layout.redundant.empty() && layout.redundant[t] != 0) {
      error = WriteAll(fd, table.data(), tableBytes, layout.redundant[t] * kSector);
    }
  }
  if (DivuVov_IsSuccess(error)) {
    std::vector<uint8_t> bytes(SPARSE_HEADER_SIZE);
    SparseHeader_Encode(&header, bytes.data());
    error = EndCopy(fd, bytes, next);
  }
  return error;
}

/* Reopens the extent's storage object on the file now at its name, in synchronous mode. */
DivuVovError ReopenObject(SparseExtent *sparse) {
  uint32_t flags = sparse->extent.info.openFlags;
  ObjLibOpenParams params = {};
  params.path = sparse->fileName;
  params.access = DivuVov_OpenFlagsToObjLib(flags) | FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  params.managerName = (flags & OPEN_BUFFERED) != 0 ? divuVovMiscOptions.defaultAIOMgrName
                                                    : divuVovMiscOptions.unbufferedAIOMgrName;
  uint32_t handle = 0;
  ObjLibError opened = ObjLib_Open(&params, &handle);
  if (!ObjLib_IsSuccess(opened)) {
    params.managerName = divuVovMiscOptions.defaultAIOMgrName;
    opened = ObjLib_Open(&params, &handle);
  }
  if (!ObjLib_IsSuccess(opened)) {
    return DivuVov_MakeErrorFromObjLib(opened);
  }
  uint32_t old = sparse->objHandle;
  ObjLibError closed = ObjLib_Close(&sparse->objHandle);
  if (!ObjLib_IsSuccess(closed)) {
    Log("DIVUVOV-SPARSE:%s: Failed to close objhandle %d: %s (%" PRIu64 ")\n",
        "SparseExtentDefragmentShrinkDone", static_cast<int>(old), ObjLib_Err2String(closed),
        static_cast<uint64_t>(closed));
  }
  sparse->objHandle = handle;
  ObjLib_ForceSyncMode(handle, true);
  return Success();
}

/* A new file at path (a stale one there goes first) that takes the old file's place whole: its
 * owner and group where this process may set them, then its access bits, which the umask cut at
 * the create; never a set-ID bit, as this process wrote the bytes. -1 with errno on failure. */
int CreateLike(const std::string &path, const std::string &old, const struct stat *like) {
  mode_t mode = like != nullptr ? (like->st_mode & 0777) : 0600;
  unlink(path.c_str());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    return fd;
  }
  if (like != nullptr && fchown(fd, like->st_uid, like->st_gid) != 0 && errno != EPERM) {
    Log(SPARSE_PREFIX "Could not give '%s' the owner of '%s': %s\n", path.c_str(), old.c_str(),
        strerror(errno));
  }
  if (fchmod(fd, mode) != 0) {
    Log(SPARSE_PREFIX "Could not give '%s' the mode of '%s': %s\n", path.c_str(), old.c_str(),
        strerror(errno));
  }
  return fd;
}

void Remove(const std::string &path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    Log(SPARSE_PREFIX "Failed to unlink '%s': %s\n", path.c_str(), strerror(errno));
  }
}

/* Copies the new file written on another file system into a new file beside the old one,
 * synced: a rename cannot cross file systems, and the old file stays until the copy is whole. */
DivuVovError CopyBack(const std::string &from, const std::string &to, const std::string &old,
                      const struct stat *like) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return ErrnoError(errno);
  }
  struct stat st;
  if (fstat(in, &st) != 0) {
    int number = errno;
    close(in);
    return ErrnoError(number);
  }
  uint64_t bytes = static_cast<uint64_t>(st.st_size);
  if (!HasRoom(to, bytes)) {
    Log(SPARSE_PREFIX "Not enough space.  You need %" PRIu64 " bytes free.\n", bytes);
    close(in);
    return Fail(DIVUVOV_NOSPACE);
  }
  int out = CreateLike(to, old, like);
  if (out < 0) {
    int number = errno;
    close(in);
    return ErrnoError(number);
  }
  constexpr size_t kChunk = 1 << 20;
  std::vector<uint8_t> buffer(kChunk);
  DivuVovError error = Success();
  for (uint64_t at = 0; at < bytes && DivuVov_IsSuccess(error);) {
    ssize_t n =
        pread(in, buffer.data(), static_cast<size_t>(std::min<uint64_t>(kChunk, bytes - at)),
              static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error = ErrnoError(n < 0 ? errno : EIO);
      break;
    }
    error = WriteAll(out, buffer.data(), static_cast<size_t>(n), at);
    at += static_cast<uint64_t>(n);
  }
  if (DivuVov_IsSuccess(error) && fsync(out) != 0) {
    error = ErrnoError(errno);
  }
  if (close(out) != 0 && DivuVov_IsSuccess(error)) {
    error = ErrnoError(errno);
  }
  close(in);
  return error;
}

/* The name of the new file in another directory: the directory, a slash unless it ends in one,
 * the old file's base name and the suffix. */
std::string InDirectory(const char *directory, const std::string &path, const char *suffix) {
  std::string name = directory;
  if (name.back() != '/') {
    name += '/';
  }
  size_t slash = path.find_last_of('/');
  name += slash == std::string::npos ? path : path.substr(slash + 1);
  return name + suffix;
}

/*
 * The copy is written beside the old file; when that file system has no room for it and the
 * caller named another directory, it is written there and then copied back beside the old file.
 * Either way the old file is replaced only by a rename of a whole, synced copy in its own
 * directory, so that a failure at any step leaves it as it was.
 */
DivuVovError CopyAndReplace(SparseOpenExtent *open, bool shrink, bool hasParent,
                            DivuVovProgress *progress, const char *what,
                            const char *otherDirectory) {
  SparseExtent *sparse = &open->sparse;
  Layout layout;
  DivuVovError error = ReadLayout(sparse, &layout);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  std::string path = sparse->fileName;
  const char *suffix = divuVovMiscOptions.tempFileSuffix != nullptr
                           ? divuVovMiscOptions.tempFileSuffix
                           : ".dfgshkgrw-tmp";
  std::string beside = path + suffix;
  std::string temporary = beside;
  uint64_t needed = open->openFileSizeBytes;
  ObjLib_GetSize(sparse->objHandle, &needed);
  if (!HasRoom(beside, needed)) {
    Log(SPARSE_PREFIX "Not enough space for '%s'\n", beside.c_str());
    if (otherDirectory == nullptr || otherDirectory[0] == '\0') {
      return Fail(DIVUVOV_NOSPACE);
    }
    temporary = InDirectory(otherDirectory, path, suffix);
    if (!HasRoom(temporary, needed)) {
      Log(SPARSE_PREFIX "Not enough space.  You need %" PRIu64 " bytes free.\n", needed);
      return Fail(DIVUVOV_NOSPACE);
    }
  }
  struct stat old;
  const struct stat *like = stat(path.c_str(), &old) == 0 ? &old : nullptr;
  int fd = CreateLike(temporary, path, like);
  if (fd < 0) {
    error = ErrnoError(errno);
    Log(SPARSE_PREFIX "failed to create extent from extent.\n");
    return error;
  }
  error = WriteCopy(open, layout, fd, shrink, hasParent, progress);
  if (close(fd) != 0 && DivuVov_IsSuccess(error)) {
    error = ErrnoError(errno);
  }
  bool away = temporary != beside;
  if (DivuVov_IsSuccess(error) && away) {
    error = CopyBack(temporary, beside, path, like);
  }
  if (DivuVov_IsSuccess(error) && rename(beside.c_str(), path.c_str()) != 0) {
    error = ErrnoError(errno);
    Log(SPARSE_PREFIX "Failed to rename from '%s' to '%s': %s (%d)\n", beside.c_str(), path.c_str(),
        DivuVov_Err2String(error), static_cast<int>(error));
  }
  if (away) {
    Remove(temporary);
  }
  if (DivuVov_IsFailure(error)) {
    Remove(beside);
    Log(SPARSE_PREFIX "%s of \"%s\" failed: %s (%d).\n", what, path.c_str(),
        DivuVov_Err2String(error), static_cast<int>(error));
    return error;
  }
  /* The rename is only durable once the directory is. */
  SyncDirectoryOf(path);
  return ReopenObject(sparse);
}

/* Runs one rewrite between Quiesce and Resume. */
template <typename Steps>
DivuVovError Rewrite(Extent *extent, Work kind, Steps work) {
  SparseOpenExtent *open = SparseOpenExtentOf(extent);
  DivuVovError error = CheckRewritable(open, kind);
  if (DivuVov_IsSuccess(error)) {
    error = Quiesce(open);
  }
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  {
    RewriteScope scope(extent);
    error = work(open);
  }
  DivuVovError resumed = Resume(open);
  return DivuVov_IsFailure(error) ? error : resumed;
}

}  // namespace

DivuVovError SparseExtentDefragment(Extent *extent, DiskLinkRequest * /* request */,
                                    DivuVovProgress *progress, const char *otherDirectory) {
  return Rewrite(extent, Work::kCopy, [&](SparseOpenExtent *open) {
    return CopyAndReplace(open, false, false, progress, "Defragment", otherDirectory);
  });
}

DivuVovError SparseExtentShrink(Extent *extent, DiskLinkRequest * /* request */,
                                DivuVovProgress *progress, bool hasParent, uintptr_t mode,
                                uintptr_t otherDirectory) {
  SparseOpenExtent *open = SparseOpenExtentOf(extent);
  if (mode > SPARSE_SHRINK_COPY_OTHER) {
    Log("DIVUVOV-SPARSE:Shrink: \"%s\": invalid mode parameter.\n", NameOf(&open->sparse));
    return Fail(DIVUVOV_INVAL);
  }
  if (mode == SPARSE_SHRINK_IN_PLACE) {
    if (!open->sparse.isLegacy && hasParent) {
      Log(SPARSE_PREFIX "Shrink: \"%s\": SHRINK_IN_PLACE not implemented for child links.\n",
          NameOf(&open->sparse));
      return Success();
    }
    return Rewrite(extent, Work::kShrinkInPlace, [&](SparseOpenExtent *rewritten) {
      SparseExtent *sparse = &rewritten->sparse;
      return CompactInPlace(
          rewritten, progress, "SparseExtentInPlaceShrink",
          [&](const Layout &layout, size_t index, const Grain &grain, bool *goes) {
            return GrainIsZero(sparse, layout, grain, index, "SparseExtentInPlaceShrink", goes);
          });
    });
  }
  return Rewrite(extent, Work::kCopy, [&](SparseOpenExtent *rewritten) {
    return CopyAndReplace(rewritten, true, hasParent, progress, "Shrink",
                          reinterpret_cast<const char *>(otherDirectory));
  });
}

DivuVovError SparseExtentInvalidateGrains(Extent *extent, uint64_t chunkSectors,
                                          DivuVovProgress *progress, BitVector *chunks) {
  SparseOpenExtent *open = SparseOpenExtentOf(extent);
  if (open->sparse.objHandle == 0) {
    return Fail(DIVUVOV_INVAL);
  }
  if (chunkSectors == 0 || chunks == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  return Rewrite(extent, Work::kInvalidate, [&](SparseOpenExtent *rewritten) {
    uint64_t grainSectors = SparseExtentGrainSize(&rewritten->sparse);
    uint32_t entriesPerTable = SparseExtentGTEsPerGT(&rewritten->sparse);
    return CompactInPlace(
        rewritten, progress, "SparseExtentInvalidateGrains",
        [&](const Layout &, size_t, const Grain &grain, bool *goes) {
          /* A grain goes only when every chunk it touches is no longer needed. */
          uint64_t first = (grain.table * entriesPerTable + grain.entry) * grainSectors;
          uint64_t firstChunk = first / chunkSectors;
          uint64_t lastChunk = (first + grainSectors - 1) / chunkSectors;
          *goes = true;
          for (uint64_t c = firstChunk; c <= lastChunk; c++) {
            if (c >= chunks->numBits || !BitVector_Test(chunks, static_cast<uint32_t>(c))) {
              *goes = false;
              break;
            }
          }
          return Success();
        });
  });
}

bool SparseExtentCancelRewrite(Extent *extent) {
  std::lock_guard<std::mutex> guard(runningLock);
  bool found = false;
  for (const RunningRewrite &r : running) {
    if (r.extent == extent) {
      r.cancel->store(true);
      found = true;
    }
  }
  return found;
}
