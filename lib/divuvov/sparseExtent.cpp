/*
 * The sparse kind: open and close of sparse and legacy extent files, the redundant metadata
 * toggle, caching modes, information, space, allocation map, fragmentation, legacy information,
 * and the kind's operation table.
 */
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bitvector.h"
#include "cryptoSector.h"
#include "descriptor.h"
#include "divuVovInt.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "memaligned.h"
#include "sparseCheck.h"
#include "sparseCompact.h"
#include "sparseExtentInt.h"
#include "util.h"

namespace {

constexpr uint64_t kSector = SPARSE_SECTOR_SIZE;
constexpr uint32_t kTypeIdSparse = 0;
constexpr uint32_t kOpenNoLockRetries = 0x4000;
constexpr uint32_t kFileIOTooLarge = 9; /* FileIO result: the file system cannot hold the file */

unsigned long long U64(uint64_t value) {
  return static_cast<unsigned long long>(value);
}

const char *NameOf(const SparseExtent *sparse) {
  return sparse->fileName != nullptr ? sparse->fileName : "";
}

bool IsHttpPath(const char *path) {
  return strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0;
}

/* The options' readers, by the role the sparse kind gives them. */
bool CheckOptionOn() {
  return divuVovMiscOptions.sparseOption46 != 0;
}
bool FileSizeCheckOn() {
  return divuVovMiscOptions.sparseOption47 != 0;
}
bool RedundancyOn() {
  return divuVovMiscOptions.sparseOption14 != 0;
}

/* A failed open, as the open logs it. */
struct OpenFailure {
  DivuVovError error;
  const char *reason;
};

// The name goes through DivuVov_DisplayPath before it is logged; the string that returns belongs
// to this function and is freed here.
void LogOpenFailure(const char *name, const char *what, const OpenFailure &failure) {
  char *display = DivuVov_DisplayPath(name);
  Log("DIVUVOV-SPARSE: \"%s\" : failed to %s (%d): %s\n", display, what,
      static_cast<int>(DivuVov_ErrorCode(failure.error)), failure.reason);
  free(display);
}

// Read access is added whatever the flags say, because even a writer has to read the header and
// tables. Opens that ask not to wait for a lock get zero retries instead of the configured number.
DivuVovError OpenObject(const char *path, uint32_t openFlags, const char *manager,
                        uint32_t *handle) {
  ObjLibOpenParams params = {};
  params.path = path;
  params.access = DivuVov_OpenFlagsToObjLib(openFlags) | FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  params.lockRetries =
      (openFlags & kOpenNoLockRetries) != 0 ? 0 : divuVovMiscOptions.openLockRetries;
  params.managerName = manager;
  return DivuVov_MakeErrorFromObjLib(ObjLib_Open(&params, handle));
}

// Frees everything the open hung on the extent, then the extent itself. It does not close the
// object handle: both SparseExtentOpen and SparseExtentClose do that before they call it. It copes
// with a half-built extent, where the key may still be missing.
void FreeOpenExtent(SparseOpenExtent *open) {
  SparseExtent *sparse = &open->sparse;
  SparseExtentFreeGrainMD(open);
  if (sparse->sectorKey != nullptr) {
    CryptoSectorKey_Release(sparse->sectorKey);
  }
  free(sparse->fileName);
  free(sparse->directory);
  free(open);
}

uint64_t Capacity(const SparseExtent *sparse) {
  return sparse->isLegacy ? SparseLegacy_Capacity(&sparse->legacyHeader, 0)
                          : sparse->header.capacity;
}

/* Sectors the extent's tables can address. */
uint64_t Coverage(const SparseExtent *sparse) {
  // One table covers grain size times entries: 128 * 512 is 65536 sectors, so ten tables reach
  // 655360. A product that would overflow is reported as UINT64_MAX, which keeps an absurd header
  // from wrapping to a small coverage.
  uint64_t span = SparseExtentGrainSize(sparse) * SparseExtentGTEsPerGT(sparse);
  uint64_t numGTs = SparseExtentNumGTs(sparse);
  return span != 0 && numGTs > UINT64_MAX / span ? UINT64_MAX : numGTs * span;
}

bool IsPowerOfTwo(uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

/* A zero sector at the end of a stream-optimized file that lies in its metadata (a table made
 * by a write that never got its grain, say) is no marker: the data ends with the file. */
void KeepMetadataBeforeEndOfData(SparseOpenExtent *open) {
  SparseExtent *sparse = &open->sparse;
  SparseGrainMD *md = sparse->grainMD;
  uint64_t sector = open->endMarkerSector;
  if (sector == 0 || md == nullptr || sparse->endOfDataSector != sector) {
    return;
  }
  uint64_t gtSectors = Sparse_GTSectors(md->numGTEsPerGT);
  uint64_t gdSectors = Sparse_GDSectors(md->numGTs);
  bool inMetadata = sector < sparse->header.overHead ||
                    (sector >= md->gdOffset && sector - md->gdOffset < gdSectors);
  for (uint64_t table = 0; table < md->numGTs && !inMetadata; table++) {
    uint64_t at = GDCacheGetEntry(md->gdCache, table);
    inMetadata = at != 0 && sector >= at && sector - at < gtSectors;
  }
  if (inMetadata) {
    // New records now go behind the sector instead of over it, and zero records that there is no
    // marker to overwrite.
    sparse->endOfDataSector = sector + 1;
    open->endMarkerSector = 0;
  }
}

/* The header's checks of the open, in the open's order; the footer of a stream-optimized file
 * takes the leading header's place. */
bool LoadHeader(SparseOpenExtent *open, const std::string &lineRest, OpenFailure *failure) {
  SparseExtent *sparse = &open->sparse;
  uint32_t handle = sparse->objHandle;
  DivuVovError error = SparseExtentReadHeader(handle, &sparse->header);
  // The file is tried as sparse first. Only a header that was read but has a different magic
  // number leads to the legacy reading; a read error is reported as it is.
  if (DivuVov_IsSuccess(error) && sparse->header.magicNumber != SPARSE_MAGICNUMBER) {
    error = SparseExtentReadLegacyHeader(handle, &sparse->legacyHeader);
    if (DivuVov_IsSuccess(error) && sparse->legacyHeader.magicNumber != SPARSE_LEGACY_MAGICNUMBER) {
      error = Fail(DIVUVOV_INVALIDDISK);
    }
    sparse->isLegacy = true;
  }
  if (DivuVov_IsFailure(error)) {
    *failure = {error, "Failed to load header."};
    return false;
  }
  if (sparse->isLegacy) {
    sparse->legacyDelta = lineRest == "zeltSparse";
  } else {
    SparseExtentHeader *header = &sparse->header;
    if (header->version > 3) {
      *failure = {Fail(DIVUVOV_UNSUPPORTEDDISKVERSION), "Unsupported file header version."};
      return false;
    }
    // A version 3 header may use the two bits 0x10000 and 0x20000; any flag from 0x40000 up means
    // a feature this code cannot honour. Before version 3 the upper half had no meaning, so there
    // it is dropped instead of refused.
    if (header->version == 3 && header->flags >= 0x40000) {
      *failure = {Fail(DIVUVOV_UNSUPPORTEDFEATURE), "Unsupported incompatible flags."};
      return false;
    }
    if (header->version < 3 && header->flags >= 0x10000) {
      Log("DIVUVOV-SPARSE: Dropping incompatible flags from disk whose version pre-dates "
          "incompatible flags.\n");
      header->flags &= 0xFFFF;
    }
  }
  uint64_t grainSize = SparseExtentGrainSize(sparse);
  // Grain arithmetic relies on a power of two. Sizes below 8 pass only for an extent whose line
  // marked it as a legacy delta.
  if (!IsPowerOfTwo(grainSize) || (grainSize < 8 && !sparse->legacyDelta)) {
    *failure = {Fail(DIVUVOV_NEEDSREPAIR), "Failed to check header."};
    return false;
  }
  uint64_t size = 0;
  error = DivuVov_MakeErrorFromObjLib(ObjLib_GetSize(handle, &size));
  if (DivuVov_IsFailure(error)) {
    *failure = {error, "Failed to determine file size."};
    return false;
  }
  open->openFileSizeBytes = size;
  // Kept for SparseExtentGetFileInfo, which answers from this number when the extent is not open
  // for writing with I/O.
  if ((sparse->extent.info.openFlags & (OPEN_NOIO | OPEN_RDONLY)) != 0) {
    sparse->fileSizeBytes = size;
  }
  uint64_t fileSectors = size / kSector;
  // The starting value for any file; a file with markers gets a corrected one below. The division
  // drops a partial last sector.
  sparse->endOfDataSector = fileSectors;

  if (!sparse->isLegacy && (sparse->header.flags & SPARSE_FLAG_MARKERS) != 0) {
    // The writer of such a file did not know the directory's place when it wrote the first header,
    // so the real one is in a footer near the end. A footer that again says "at end" would lead
    // nowhere and is refused.
    if (sparse->header.gdOffset == SPARSE_GD_AT_END) {
      uint64_t footerOffset = 0;
      SparseExtentHeader footer = {};
      bool read = Sparse_FooterOffset(size, &footerOffset);
      if (read) {
        uint8_t *bytes = static_cast<uint8_t *>(Aligned_Malloc(SPARSE_HEADER_SIZE));
        read = DivuVov_IsSuccess(
            SparseExtentReadBytes(handle, footerOffset, bytes, SPARSE_HEADER_SIZE));
        SparseHeader_Decode(bytes, &footer);
        Aligned_Free(bytes);
      }
      if (!read || footer.magicNumber != SPARSE_MAGICNUMBER ||
          footer.gdOffset == SPARSE_GD_AT_END) {
        *failure = {Fail(DIVUVOV_INVALIDDISK), "Unable to read footer."};
        return false;
      }
      // The footer's flags get the same treatment as those of the leading header: before version 3
      // only the lower 16 bits count.
      footer.flags &= sparse->header.version < 3 ? 0xFFFF : 0xFFFFFFFF;
      sparse->header = footer;
    }
    if (sparse->header.gdOffset == 0) {
      *failure = {Fail(DIVUVOV_NEEDSREPAIR), "Failed to check header."};
      return false;
    }
    /* New records overwrite the end-of-stream marker. Another writer may end the file right
     * after its last record, without a marker (and maybe within a sector): the data then ends
     * with the file, and nothing of it may be overwritten. */
    open->endMarkerSector = 0;
    // With 1000 whole sectors and a marker, data ends at sector 999 and the next record replaces
    // the marker. Without one, a file of 1000 sectors and 10 bytes has its data end rounded up to
    // 1001, so the partial sector is preserved too.
    if (size % kSector == 0 && SparseExtentEndsWithMarker(handle, size)) {
      open->endMarkerSector = fileSectors - 1;
      sparse->endOfDataSector = fileSectors - 1;
    } else {
      sparse->endOfDataSector = (size + kSector - 1) / kSector;
    }
  }

  /* Nothing is sized by the header before its numbers are known to fit the file. */
  const char *reason = nullptr;
  uint64_t capacity = Capacity(sparse);
  uint64_t lineSectors = sparse->extent.info.numSectors;
  if (sparse->isLegacy) {
    // A legacy file is checked against the length from the extent line if the line has one,
    // otherwise against its own capacity.
    error = SparseLegacy_CheckHeaderBounds(&sparse->legacyHeader, SparseExtentGTEsPerGT(sparse),
                                           lineSectors != 0 ? lineSectors : capacity, fileSectors,
                                           &reason);
  } else {
    error = Sparse_CheckDirectoryBounds(&sparse->header, fileSectors, &reason);
    /* A reader uses neither the redundant directory nor the descriptor area: it reads the file
     * and leaves such findings to the checker. A writer, which updates the redundant tables
     * with every table, still asks for a check. */
    bool redundantBad = true;
    // A bad redundant directory is set aside and the check repeated without it, so that another
    // finding in the side areas still gets logged. A finding of another kind clears redundantBad
    // and ends the loop; a writer leaves at the first finding with its error.
    while (DivuVov_IsSuccess(error) && redundantBad) {
      DivuVovError side =
          Sparse_CheckSideAreaBounds(&sparse->header, fileSectors, &reason, &redundantBad);
      if (DivuVov_IsSuccess(side)) {
        break;
      }
      if (open->writable) {
        error = side;
        break;
      }
      Log("DIVUVOV-SPARSE: \"%s\" : %s Read-only: read without it; a check reports it.\n",
          NameOf(sparse), reason);
      if (redundantBad) {
        /* Set aside for this open only: a read-only open writes no header. */
        sparse->header.flags &= ~SPARSE_FLAG_REDUNDANT;
        // Remembers which flag was taken out of the in-memory header, since the header alone no
        // longer shows what the file says.
        sparse->setAsideFlags |= SPARSE_FLAG_REDUNDANT;
      }
    }
  }
  if (DivuVov_IsFailure(error)) {
    *failure = {error, reason};
    return false;
  }
  // An extent line without a length takes the header's capacity. This has to happen before the
  // coverage test below, which uses the final length.
  if (lineSectors == 0) {
    sparse->extent.info.numSectors = capacity;
  }
  if (sparse->extent.info.numSectors > Coverage(sparse)) {
    *failure = {Fail(DIVUVOV_INVALIDDISK), "Extent is larger than its grain tables."};
    return false;
  }
  // Compression needs both the flag and an algorithm. If either is absent, sparse->compression
  // stays NULL, which the other methods read as "grains are stored plain".
  if (!sparse->isLegacy && (sparse->header.flags & SPARSE_FLAG_COMPRESSED) != 0 &&
      sparse->header.compressAlgorithm != SPARSE_COMPRESSION_NONE) {
    sparse->compression = Compression_GetOps(sparse->header.compressAlgorithm);
    if (sparse->compression == nullptr) {
      Log("DIVUVOV-SPARSE: \"%s\" : unknown compression algorithm %d.\n", NameOf(sparse),
          sparse->header.compressAlgorithm);
      *failure = {Fail(DIVUVOV_CMPUNSUP), "Unknown compression algorithm."};
      return false;
    }
  }
  return true;
}

/* A writable legacy file records whether its last check found damage. */
void UpdateLegacyConsistency(SparseExtent *sparse, bool damaged) {
  SparseLegacyHeader *header = &sparse->legacyHeader;
  bool changed = false;
  if (damaged) {
    header->flags |= SPARSE_LEGACY_FLAG_INCONSISTENT;
    header->savedGeneration = header->generation + 1;
    changed = true;
  } else if ((header->flags & SPARSE_LEGACY_FLAG_INCONSISTENT) != 0 ||
             header->generation != header->savedGeneration) {
    header->flags &= ~SPARSE_LEGACY_FLAG_INCONSISTENT;
    header->savedGeneration = header->generation;
    changed = true;
  }
  if (changed && DivuVov_IsFailure(SparseExtentWriteHeader(sparse))) {
    Log("DIVUVOV-SPARSE: Failed to write header to update consistency info\n");
  }
}

// Decides whether the extent may be used. A read-only open of a sparse file marked clean skips the
// check unless the option asks for it; writers, legacy files and files marked unclean are always
// checked. Returns false when the check itself fails or when damage remains.
bool RunOpenCheck(SparseOpenExtent *open, OpenFailure *failure) {
  SparseExtent *sparse = &open->sparse;
  bool unclean = !sparse->isLegacy && sparse->header.uncleanShutdown != 0;
  if (!(open->writable || CheckOptionOn() || sparse->isLegacy || unclean)) {
    return true;
  }
  SparseCheckSummary summary = {};
  void *result = nullptr;
  DivuVovError error = SparseExtentCheck(sparse, &summary, &result);
  // For writers and legacy files any finding counts, even one that shows up only as a result
  // object.
  bool damaged = summary.errorsFound || result != nullptr;
  if (!open->writable && !sparse->isLegacy) {
    /* A reader changes nothing: what a crash leaves (the unclean mark, half-written allocations)
     * does not keep it from the data; damage that asks for a repair does. */
    damaged = summary.repairNeeded || summary.notRepairable || summary.headerUnusable;
  }
  // Read out of the result before that is freed below. A non-zero value is the sector after the
  // last block found, and it replaces the header's stale allocation point, so new grains cannot
  // land on existing ones.
  uint64_t blocksEnd = SparseExtentCheckStaleAllocationEnd(result);
  if (blocksEnd != 0 && open->forIO) {
    /* A crash kept the allocation point from the header: new grains go after the last block. */
    Log("DIVUVOV-SPARSE: \"%s\" : allocating from sector %Lu, after the last block.\n",
        NameOf(sparse), U64(blocksEnd));
    sparse->legacyHeader.freeSector = static_cast<uint32_t>(blocksEnd);
    damaged = false;
  }
  SparseExtentFreeCheckResult(result);
  if (DivuVov_IsFailure(error)) {
    *failure = {error, "Failed trying to check disk for errors."};
    return false;
  }
  // Runs before the refusal below, so the damage is recorded in the file even though this open
  // fails.
  if (sparse->isLegacy && open->writable) {
    UpdateLegacyConsistency(sparse, damaged);
  }
  if (damaged) {
    *failure = {Fail(DIVUVOV_NEEDSREPAIR), "Disk needs repair."};
    return false;
  }
  return true;
}

/* A redundant table lies in the metadata before the first grain, after the redundant
 * directory: an entry that points elsewhere is no place to write one. */
bool RedundantSectorUsable(const SparseExtent *sparse, uint64_t sector, uint64_t numGTs) {
  uint64_t gtSectors = Sparse_GTSectors(sparse->header.numGTEsPerGT);
  return sector != 0 && sector >= sparse->header.rgdOffset + Sparse_GDSectors(numGTs) &&
         sector + gtSectors <= sparse->header.overHead;
}

/* Adds or drops the redundant copies of the tables. Only tables that exist are copied, and only
 * to the places the redundant directory gives. */
DivuVovError SparseExtentToggleRedundant(SparseOpenExtent *open, bool add) {
  SparseExtent *sparse = &open->sparse;
  SparseGrainMD *md = sparse->grainMD;
  const char *name = NameOf(sparse);
  uint64_t numGTs = md->numGTs;
  uint64_t rgdBytes = Sparse_GDSectors(numGTs) * kSector;
  uint64_t fileSectors = open->openFileSizeBytes / kSector;
  // The subtraction form of the bounds test cannot wrap, because rgdOffset is known by then to be
  // no larger than the file.
  if (sparse->header.rgdOffset == 0 || sparse->header.rgdOffset > fileSectors ||
      Sparse_GDSectors(numGTs) > fileSectors - sparse->header.rgdOffset) {
    /* No redundant directory to hold them: the file stays as it is. */
    return Success();
  }
  uint8_t *directory = static_cast<uint8_t *>(Aligned_Malloc(rgdBytes == 0 ? kSector : rgdBytes));
  memset(directory, 0, rgdBytes == 0 ? kSector : rgdBytes);
  uint8_t *table = static_cast<uint8_t *>(Aligned_Malloc(md->gtBytes));
  memset(table, 0, md->gtBytes);
  DivuVovError error = SparseExtentReadGD(sparse, true, directory);
  for (uint64_t i = 0; i < numGTs && DivuVov_IsSuccess(error); i++) {
    uint64_t sector = GDCacheGetEntry(md->gdCache, i);
    uint64_t redundant = Sparse_GetEntry(directory, i);
    // A main entry of zero means the table was never allocated, so there is nothing to copy.
    if (sector == 0 || !RedundantSectorUsable(sparse, redundant, numGTs)) {
      continue;
    }
    // The buffer was zeroed once before the loop and is filled only here, so when dropping it is
    // still all zeros at each write.
    if (add) {
      error = SparseExtentReadGT(sparse, sector, table);
      if (DivuVov_IsFailure(error)) {
        Log("DIVUVOV-SPARSE: \"%s\" : toggle grain MD failed to read GT #%d (%d)\n", name,
            static_cast<int>(i), static_cast<int>(error));
        break;
      }
    }
    error = SparseExtentWriteGT(sparse, redundant, table);
    if (DivuVov_IsFailure(error)) {
      Log("DIVUVOV-SPARSE: \"%s\" : toggle grain MD failed to write RGT #%d (%d)\n", name,
          static_cast<int>(i), static_cast<int>(error));
    }
  }
  Aligned_Free(table);
  if (DivuVov_IsSuccess(error)) {
    if (add) {
      sparse->header.flags |= SPARSE_FLAG_REDUNDANT;
    } else {
      sparse->header.flags &= ~SPARSE_FLAG_REDUNDANT;
    }
    error = SparseExtentWriteHeader(sparse);
    if (DivuVov_IsFailure(error)) {
      Log("DIVUVOV-SPARSE: \"%s\" : ToggleRedundant failed to write header\n", name);
    }
  }
  // Only a successful add keeps the directory. In the other cases it is freed here, since nobody
  // takes it over.
  if (DivuVov_IsFailure(error) || !add) {
    Aligned_Free(directory);
    return error;
  }
  // Ownership of the new buffer passes to the open extent, and the one it replaces is released
  // first so that it does not leak.
  Aligned_Free(open->redundantDirectory);
  open->redundantDirectory = directory;
  open->redundantDirectoryBytes = rgdBytes;
  // From now on redundant tables have to be tracked for writing, which takes one byte per table.
  // At least one byte is allocated, so the pointer is non-NULL even without tables and can serve
  // as the "already set up" test.
  if (md->rgtDirty.dirty == nullptr) {
    md->rgtDirty.dirty =
        static_cast<uint8_t *>(Util_SafeCalloc(numGTs == 0 ? 1 : static_cast<size_t>(numGTs), 1));
    md->rgtDirty.lowest = numGTs == 0 ? 0 : numGTs - 1;
  }
  return error;
}

// Turns the configured word into a mode. Preallocation stays off for read-only or no-I/O opens,
// for a zero chunk size and on file systems the ext check does not accept. "auto" means the same
// as "ondemand", and an unknown word leaves it off.
void ChoosePreallocation(SparseOpenExtent *open) {
  SparseExtent *sparse = &open->sparse;
  sparse->preallocMode = SPARSE_PREALLOC_NONE;
  const char *mode =
      divuVovMiscOptions.preallocMode != nullptr ? divuVovMiscOptions.preallocMode : "off";
  if (divuVovMiscOptions.preallocChunkSectors == 0 || strcasecmp(mode, "off") == 0 ||
      !open->writable || !open->forIO) {
    return;
  }
  if (!File_IsExtFsOnRecentKernel(sparse->fileName, true)) {
    return;
  }
  if (strcasecmp(mode, "preempt") == 0) {
    sparse->preallocMode = SPARSE_PREALLOC_PREEMPT;
  } else if (strcasecmp(mode, "ondemand") == 0 || strcasecmp(mode, "auto") == 0) {
    sparse->preallocMode = SPARSE_PREALLOC_ONDEMAND;
  }
}

// Opens the file that an extent line names. The steps build on each other: parse the line, open
// the object, load and check the header, check the contents, load the grain metadata, mark the
// file unclean. Until success *extentOut stays NULL, and a failure after the allocation closes the
// handle and frees the extent.
DivuVovError SparseExtentOpen(const ExtentLineInfo *info, const char *line, const char *directory,
                              size_t extraBytes, CryptoSectorKey *key, Extent **extentOut) {
  *extentOut = nullptr;
  std::string_view text(line != nullptr ? line : "");
  // The name lies between the first and the last quote, so quotes inside it survive. A single
  // quote makes both searches return the same position, which is reported as a missing last quote.
  size_t firstQuote = text.find('"');
  size_t lastQuote = text.rfind('"');
  if (firstQuote == std::string_view::npos || lastQuote == firstQuote) {
    OpenFailure failure = {Fail(DIVUVOV_INVALIDDISK),
                           firstQuote == std::string_view::npos
                               ? "Failed to parse first quote in extent line."
                               : "Failed to parse last quote in extent line."};
    LogOpenFailure(std::string(text).c_str(), "parse", failure);
    return failure.error;
  }
  std::string name(text.substr(firstQuote + 1, lastQuote - firstQuote - 1));
  std::string lineRest(text.substr(lastQuote + 1));
  std::string path = name;
  // Only relative names are put under the directory; a full path or a URL is used as it stands.
  if (directory != nullptr && directory[0] != '\0' && !File_IsFullPath(name.c_str()) &&
      !IsHttpPath(name.c_str())) {
    path = std::string(directory) + "/" + name;
  }

  const uint32_t flags = info->openFlags;
  bool http = IsHttpPath(path.c_str());
  // URLs go to the HTTP manager whatever the flags say. Otherwise a buffered open takes the
  // default manager and the rest the unbuffered one.
  const char *manager = http                           ? divuVovMiscOptions.httpAIOMgrName
                        : (flags & OPEN_BUFFERED) != 0 ? divuVovMiscOptions.defaultAIOMgrName
                                                       : divuVovMiscOptions.unbufferedAIOMgrName;
  uint32_t handle = 0;
  DivuVovError error = OpenObject(path.c_str(), flags, manager, &handle);
  // The second attempt makes sense only when the first used another manager, and never for URLs,
  // which the default manager is not asked to serve.
  if (DivuVov_IsFailure(error) && !http &&
      strcasecmp(manager, divuVovMiscOptions.defaultAIOMgrName) != 0) {
    Log("DIVUVOV-SPARSE: Opening unbuffered failed; trying Simple.\n");
    // Buffered, as that manager serves: asked for direct access it would not answer.
    error = OpenObject(path.c_str(), flags & ~OPEN_DIRECT, divuVovMiscOptions.defaultAIOMgrName,
                       &handle);
  }
  if (DivuVov_IsFailure(error)) {
    LogOpenFailure(path.c_str(), "open", {error, "ObjLib_Open failed"});
    return error;
  }

  // From here on every failure must go through the cleanup at the end, because the handle and the
  // names now belong to the extent.
  auto *open = reinterpret_cast<SparseOpenExtent *>(
      ExtentAllocate(sizeof(SparseOpenExtent), &sparseExtentInterface, info, extraBytes));
  SparseExtent *sparse = &open->sparse;
  sparse->fileName = Util_SafeStrdup(path.c_str());
  sparse->directory = Util_SafeStrdup(directory != nullptr ? directory : "");
  sparse->objHandle = handle;
  open->writable = (flags & OPEN_RDONLY) == 0;
  open->forIO = (flags & OPEN_NOIO) == 0;
  bool isAsync = false;
  open->asyncHandle = ObjLib_IsSuccess(ObjLib_IsHandleAsync(handle, &isAsync)) && isAsync;
  ChoosePreallocation(open);

  OpenFailure failure = {Success(), ""};
  bool ok = LoadHeader(open, lineRest, &failure);
  if (ok && open->forIO) {
    if (FileSizeCheckOn()) {
      uint64_t needed = open->openFileSizeBytes;
      if (open->writable) {
        uint64_t sectors = Capacity(sparse) + SparseExtentOverhead(sparse);
        needed = sectors > UINT64_MAX / kSector ? UINT64_MAX : sectors * kSector;
      }
      if (ObjLib_IsSuccess(ObjLib_SupportsSize(handle, needed))) {
        failure = {DivuVov_MakeErrorFromFileIO(kFileIOTooLarge),
                   "Underlying file system does not support files that large."};
        ok = false;
      }
    }
    // Checked before the metadata caches are built: a file refused for damage never gets any, and
    // a corrected allocation point is in the header by then.
    ok = ok && RunOpenCheck(open, &failure);
    if (ok) {
      error = SparseExtentInitGrainMD(open);
      if (DivuVov_IsFailure(error)) {
        Log("DIVUVOV-SPARSE: \"%s\" : Grain MD init failed : %s\n", NameOf(sparse),
            DivuVov_Err2String(error));
        failure = {error, "Failed to init meta data cache."};
        ok = false;
      } else {
        KeepMetadataBeforeEndOfData(open);
      }
    }
    if (ok && open->writable && !sparse->isLegacy) {
      // The mark goes to disk before the caller gets the extent, hence before any grain is written
      // through it. If the process dies, the next open sees it and runs a check; SparseExtentClose
      // takes it away again.
      sparse->header.uncleanShutdown = 1;
      error = SparseExtentWriteHeader(sparse);
      if (DivuVov_IsFailure(error)) {
        Log("DIVUVOV-SPARSE: Failed to mark disk as unclean : %s (%d).\n",
            DivuVov_Err2String(error), static_cast<int>(error));
      }
      bool redundant = (sparse->header.flags & SPARSE_FLAG_REDUNDANT) != 0;
      // Brings the file in line with the current option, in either direction. Files with markers
      // are left out, as they are created without a redundant directory.
      if ((sparse->header.flags & SPARSE_FLAG_MARKERS) == 0 && RedundancyOn() != redundant) {
        error = SparseExtentToggleRedundant(open, RedundancyOn());
        if (DivuVov_IsFailure(error)) {
          failure = {error, "Failed to update the redundant metadata."};
          ok = false;
        }
      }
    }
  }
  if (!ok) {
    LogOpenFailure(path.c_str(), "open", failure);
    ObjLib_Close(&sparse->objHandle);
    FreeOpenExtent(open);
    return failure.error;
  }
  // The reference is taken only on success, so a failed open leaves the caller's key count
  // unchanged. FreeOpenExtent gives it back.
  if (key != nullptr) {
    sparse->sectorKey = CryptoSectorKey_Ref(key);
  }
  *extentOut = &sparse->extent;
  return Success();
}

// Writes out what is pending, closes the file and frees the extent. The extent is gone afterwards
// even when an error is returned, so the caller must not retry with it. An earlier failure is kept
// over a later one, except that a failed close of the handle replaces it.
DivuVovError SparseExtentClose(Extent *extent) {
  SparseOpenExtent *open = SparseOpenExtentOf(extent);
  SparseExtent *sparse = &open->sparse;
  DivuVovError result = Success();
  if (open->forIO && sparse->objHandle != 0) {
    /* Tables first: the file is marked clean only once its tables are on disk. */
    DivuVovError flushed = SparseExtentFlush(open);
    if (DivuVov_IsFailure(flushed)) {
      result = flushed;
    }
    if (open->writable) {
      // Set when records were appended over the old marker: the stream then needs a new one right
      // after the last record.
      if (sparse->endOfStreamPending) {
        uint8_t *marker = static_cast<uint8_t *>(Aligned_Malloc(kSector));
        memset(marker, 0, kSector);
        DivuVovError error = SparseExtentWriteBytes(
            sparse->objHandle, sparse->endOfDataSector * kSector, marker, kSector);
        Aligned_Free(marker);
        uint64_t size = 0;
        if (DivuVov_IsFailure(error)) {
          Log("DIVUVOV-SPARSE: Failed to write EOS marker: %s (%d).\n", DivuVov_Err2String(error),
              static_cast<int>(error));
          result = DivuVov_IsFailure(result) ? result : error;
        } else if (ObjLib_IsSuccess(ObjLib_GetSize(sparse->objHandle, &size)) &&
                   size > (sparse->endOfDataSector + 1) * kSector) {
          /* A rewritten last grain may have left the old record's tail behind the marker. */
          ObjLib_Truncate(sparse->objHandle, (sparse->endOfDataSector + 1) * kSector);
        }
      }
      if (!sparse->isLegacy) {
        // The file counts as clean only if its tables reached the disk; otherwise the mark stays
        // and the next open checks the file.
        sparse->header.uncleanShutdown = DivuVov_IsSuccess(flushed) ? 0 : 1;
      }
      DivuVovError error = SparseExtentWriteHeader(sparse);
      if (DivuVov_IsFailure(error)) {
        Log("DIVUVOV-SPARSE: Failed to write out header: %s (%d).\n", DivuVov_Err2String(error),
            static_cast<int>(error));
        result = DivuVov_IsFailure(result) ? result : error;
      }
    }
  }
  // Has to run while the handle is still open. Its findings do not change the return value; a
  // check that could not run is only logged.
  if (sparse->objHandle != 0 && ((open->writable && open->forIO) || CheckOptionOn())) {
    SparseCheckSummary summary = {};
    void *checkResult = nullptr;
    DivuVovError error = SparseExtentCheck(sparse, &summary, &checkResult);
    SparseExtentFreeCheckResult(checkResult);
    if (DivuVov_IsFailure(error)) {
      Log("Failed trying to check disk for errors on close.");
    }
  }
  if (sparse->objHandle != 0) {
    // Copied beforehand because the close gets a pointer to the field, and the log message wants
    // the old number.
    uint32_t handle = sparse->objHandle;
    ObjLibError closed = ObjLib_Close(&sparse->objHandle);
    if (!ObjLib_IsSuccess(closed)) {
      Log("DIVUVOV-SPARSE:%s: Failed to close objhandle %d: %s (%Lu)\n", "SparseExtentClose",
          static_cast<int>(handle), ObjLib_Err2String(closed), U64(closed));
      result = DivuVov_MakeErrorFromObjLib(closed);
    }
    sparse->objHandle = 0;
  }
  FreeOpenExtent(open);
  return result;
}

/*
 * Services.
 */
std::string QuotedName(const SparseExtent *sparse, const char *path) {
  std::string name = path;
  const char *directory = sparse != nullptr ? sparse->directory : nullptr;
  if (directory != nullptr && directory[0] != '\0') {
    char *fileDirectory = nullptr;
    char *base = nullptr;
    File_GetPathName(path, &fileDirectory, &base);
    if (fileDirectory != nullptr && base != nullptr && strcmp(fileDirectory, directory) == 0) {
      name = base;
    }
    free(fileDirectory);
    free(base);
  }
  return "\"" + name + "\"";
}

char *SparseExtentGetExtentLine(const DivuVovExtentCreateParam *param, const char *directory) {
  SparseExtent scratch = {};
  // A scratch extent only lends the directory to QuotedName, which does not modify it, so casting
  // away const does no harm. It is never freed through the extent.
  scratch.directory = const_cast<char *>(directory);
  std::string line = "SPARSE " + QuotedName(&scratch, param->fileName) + "\n";
  return Util_SafeStrdup(line.c_str());
}

char *SparseExtentGetQuotedFileName(Extent *extent) {
  SparseExtent *sparse = &SparseOpenExtentOf(extent)->sparse;
  return Util_SafeStrdup(QuotedName(sparse, sparse->fileName).c_str());
}

// Tests the largest size the new file can reach, with every grain allocated: an overhead of 128
// sectors and a length of 10000 make 10128 sectors. The same amount is added to the tally for the
// file system. Parameters without a valid layout give false together with an error.
DivuVovError SparseExtentIsFileSizeSupported(const DivuVovExtentCreateParam *param,
                                             DivuVovFileSystemSpace **tally, bool *supported) {
  SparseExtentCreateParams params = {};
  params.fileName = param->fileName;
  params.capacity = param->length;
  params.grainSize = param->grainSize;
  params.descriptorSectors = param->embeddedDescSize;
  params.headerMode = param->sparseLegacyType;
  params.legacy = static_cast<const SparseLegacyCreateInfo *>(param->legacyMagic);
  params.directoryOnly = param->dynamicAllocGT;
  SparseGeometry geometry;
  uint64_t overhead = 0;
  if (!SparseExtentCreateGeometry(&params, &geometry, &overhead) ||
      overhead + param->length > UINT64_MAX / kSector) {
    *supported = false;
    return Fail(DIVUVOV_INVAL);
  }
  uint64_t bytes = (overhead + param->length) * kSector;
  DivuVov_AddFileSystemSpace(tally, param->fileName, bytes);
  *supported = File_SupportsFileSize(param->fileName, bytes);
  return Success();
}

DivuVovError SparseExtentGetInfo(Extent *extent, ExtentInfo **info) {
  SparseExtent *sparse = &SparseOpenExtentOf(extent)->sparse;
  ObjLibExtParams *params = nullptr;
  // Queried first, so that on failure no record has been allocated yet. On success the record
  // takes over the returned parameters.
  ObjLibError error = ObjLib_GetExtParams(sparse->fileName, &params);
  if (!ObjLib_IsSuccess(error)) {
    return DivuVov_MakeErrorFromObjLib(error);
  }
  params->objectClass = 1;
  auto *record = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof(ExtentInfo)));
  record->fileName = Util_SafeStrdup(sparse->fileName);
  record->numSectors = Capacity(sparse);
  record->typeId = kTypeIdSparse;
  record->objParams = params;
  record->grainSize = SparseExtentGrainSize(sparse);
  record->access = extent->info.access;
  record->startSector = extent->info.startSector;
  /* A legacy file's content ID is its header's generation (its legacy information). */
  if (sparse->isLegacy) {
    record->contentId = sparse->legacyHeader.generation;
  }
  *info = record;
  return Success();
}

DivuVovError SparseExtentSetFileName(Extent *extent, const char *fileName) {
  SparseExtent *sparse = &SparseOpenExtentOf(extent)->sparse;
  // The comparison also protects a caller that passes the extent's own name back: the old string
  // would otherwise be freed before it is copied. NULL leaves the name unchanged.
  if (fileName != nullptr && strcmp(fileName, NameOf(sparse)) != 0) {
    free(sparse->fileName);
    sparse->fileName = Util_SafeStrdup(fileName);
  }
  return Success();
}

struct FragmentationCount {
  uint64_t grainSize;
  uint32_t numEntries;
  uint64_t allocated;
  uint64_t fragmented;
};

// Called for each table entry. A grain counts as fragmented when the next entry also has a grain
// but not directly behind it: with grain size 128 and entries 1000, 1128, 1400, three are
// allocated and one, 1128, is fragmented. The last entry of a table has no neighbour here and is
// never counted as fragmented.
void CountFragments(void *data, uint64_t, uint32_t gteIndex, const uint8_t *table) {
  auto *count = static_cast<FragmentationCount *>(data);
  uint32_t value = Sparse_GetEntry(table, gteIndex);
  if (value <= MAGIC_GTE) {
    return;
  }
  count->allocated++;
  if (gteIndex + 1 < count->numEntries) {
    uint32_t next = Sparse_GetEntry(table, gteIndex + 1);
    if (next > MAGIC_GTE && next != value + count->grainSize) {
      count->fragmented++;
    }
  }
}

DivuVovError SparseExtentGetFragmentation(Extent *extent, uint32_t *fragmented,
                                          uint32_t *allocated) {
  SparseExtent *sparse = &SparseOpenExtentOf(extent)->sparse;
  FragmentationCount count = {SparseExtentGrainSize(sparse), SparseExtentGTEsPerGT(sparse), 0, 0};
  DivuVovError error = SparseExtentWalkGTs(sparse, 0, 0, CountFragments, &count, true);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // The test avoids a division by zero on an extent without grains. One fragmented grain of three
  // gives 100 / 3 = 33 percent.
  uint64_t percent = count.allocated == 0 ? 0 : count.fragmented * 100 / count.allocated;
  Log("DIVUVOV-SPARSE: FRAGMENTATION=%d%% ngt=%d ngf=%d nga=%d\n", static_cast<int>(percent),
      static_cast<int>(SparseExtentNumGTs(sparse)), static_cast<int>(count.fragmented),
      static_cast<int>(count.allocated));
  *fragmented = sparse->compression != nullptr ? 0 : static_cast<uint32_t>(count.fragmented);
  *allocated = static_cast<uint32_t>(count.allocated);
  return Success();
}

void CountAllocated(void *data, uint64_t, uint32_t gteIndex, const uint8_t *table) {
  if (Sparse_GetEntry(table, gteIndex) > MAGIC_GTE) {
    (*static_cast<uint64_t *>(data))++;
  }
}

// Estimates data sectors in two ways. Compressed extents count allocated grains at full grain
// size, because their file size says little about the data they hold. Others subtract the metadata
// from the file size: 5000 sectors with an overhead of 128 give 4872.
bool SparseExtentGetDataSectorsInUse(uint32_t, Extent *extent, uintptr_t, uintptr_t, uintptr_t,
                                     uintptr_t, uint64_t *sectors) {
  SparseOpenExtent *open = SparseOpenExtentOf(extent);
  SparseExtent *sparse = &open->sparse;
  *sectors = 0;
  if (sparse->compression != nullptr) {
    uint64_t allocated = 0;
    if (DivuVov_IsFailure(SparseExtentWalkGTs(sparse, 0, 0, CountAllocated, &allocated, false))) {
      return false;
    }
    *sectors = allocated * SparseExtentGrainSize(sparse);
    return true;
  }
  uint64_t size = 0;
  if (sparse->objHandle == 0 || !ObjLib_IsSuccess(ObjLib_GetSize(sparse->objHandle, &size))) {
    return false;
  }
  uint64_t overhead = SparseExtentOverhead(sparse);
  // Tables of a legacy file may be missing or lie among the grains, so the overhead is added up
  // afresh: everything before the root directory, the directory itself and one table for each
  // non-zero entry.
  if (sparse->isLegacy) {
    uint64_t numGTs = SparseExtentNumGTs(sparse);
    overhead = sparse->legacyHeader.rootOffset + Sparse_GDSectors(numGTs);
    uint64_t gtSectors = Sparse_GTSectors(SparseExtentGTEsPerGT(sparse));
    const uint8_t *directory = nullptr;
    uint8_t *read = nullptr;
    // An extent open for I/O already has its directory in memory. Otherwise it is read from the
    // file, but only after its place has been checked against the file; without a directory the
    // tables are simply not subtracted.
    if (sparse->grainMD != nullptr) {
      directory = sparse->grainMD->gdCache->entries;
    } else if (DivuVov_IsSuccess(SparseExtentCheckDirectoryInFile(sparse))) {
      size_t bytes = static_cast<size_t>(Sparse_GDSectors(numGTs) * kSector);
      read = static_cast<uint8_t *>(Aligned_Malloc(bytes == 0 ? kSector : bytes));
      directory = DivuVov_IsSuccess(SparseExtentReadGD(sparse, false, read)) ? read : nullptr;
    }
    for (uint64_t i = 0; directory != nullptr && i < numGTs; i++) {
      overhead += Sparse_GetEntry(directory, i) != 0 ? gtSectors : 0;
    }
    Aligned_Free(read);
  }
  uint64_t fileSectors = size / kSector;
  *sectors = fileSectors > overhead ? fileSectors - overhead : 0;
  return true;
}

// What MarkChunks needs for each entry. start and end bound the queried range in sectors, end
// being exclusive, and chunk 0 begins at start, not at sector 0 of the extent.
struct ChunkMap {
  uint64_t grainSize;
  uint32_t numEntries;
  uint64_t chunkSectors;
  uint64_t start;
  uint64_t end;
  BitVector *chunks;
};

// Clips an allocated grain to the range and sets every chunk it touches. With start 100, chunks of
// 64 and a grain over sectors 128 to 255, the chunks are 28 / 64 = 0 through 155 / 64 = 2, so
// three bits. A grain outside the range sets none.
void MarkChunks(void *data, uint64_t gtIndex, uint32_t gteIndex, const uint8_t *table) {
  auto *map = static_cast<ChunkMap *>(data);
  if (Sparse_GetEntry(table, gteIndex) <= MAGIC_GTE) {
    return;
  }
  uint64_t grainStart = Sparse_GrainSector(0, gtIndex, gteIndex, map->grainSize, map->numEntries);
  uint64_t first = std::max(grainStart, map->start);
  uint64_t last = std::min(grainStart + map->grainSize, map->end);
  if (first >= last) {
    return;
  }
  uint64_t firstChunk = (first - map->start) / map->chunkSectors;
  // The last sector itself, not the one after it, picks the chunk; otherwise a grain ending on a
  // chunk boundary would mark the following chunk as well.
  uint64_t lastChunk = (last - 1 - map->start) / map->chunkSectors;
  BitVector_SetRange(map->chunks, static_cast<uint32_t>(firstChunk),
                     static_cast<uint32_t>(lastChunk - firstChunk + 1));
}

// Sets a bit for each chunk of the range that holds allocated data. Bits are only set here, never
// cleared, so the caller has to start with a cleared vector if it wants the result of this call
// alone.
DivuVovError SparseExtentGetAllocatedChunks(Extent *extent, uint64_t chunkSectors,
                                            uint64_t startSector, uint64_t numSectors, uint32_t,
                                            BitVector *chunks, uint64_t *out) {
  SparseExtent *sparse = &SparseOpenExtentOf(extent)->sparse;
  if (chunkSectors == 0 || chunks == nullptr || numSectors > UINT64_MAX - startSector) {
    return Fail(DIVUVOV_INVAL);
  }
  // A partial last chunk counts as a whole one: 130 sectors in chunks of 64 need 3 bits. Written
  // this way, the rounding cannot overflow, and the vector must be at least that long.
  uint64_t numChunks = numSectors / chunkSectors + (numSectors % chunkSectors != 0 ? 1 : 0);
  if (numChunks > chunks->numBits) {
    return Fail(DIVUVOV_INVAL);
  }
  *out = 0;
  // An empty range must not reach the walk, because the counting queries above pass 0, 0 when they
  // want the whole extent.
  if (numSectors == 0) {
    return Success();
  }
  ChunkMap map = {SparseExtentGrainSize(sparse),
                  SparseExtentGTEsPerGT(sparse),
                  chunkSectors,
                  startSector,
                  startSector + numSectors,
                  chunks};
  return SparseExtentWalkGTs(sparse, startSector, numSectors, MarkChunks, &map, true);
}

uint8_t SparseExtentWaitForIO(Extent *extent) {
  SparseOpenExtent *open = SparseOpenExtentOf(extent);
  SparseExtent *sparse = &open->sparse;
  /* Synchronous managers finish every request before it returns: nothing to wait for. */
  if (!open->asyncHandle || sparse->objHandle == 0) {
    return 0;
  }
  SparseGrainMD *md = sparse->grainMD;
  // Deferred tables are written first, so that the wait below covers these writes too.
  if (md != nullptr && (md->gtPolicy != 0 || md->rgtPolicy != 0)) {
    /* Tables that could not be written stay a failure of the disk's flushes. */
    DivuVovError error = SparseExtentFlush(open);
    if (DivuVov_IsFailure(error)) {
      // This slot returns only a yes or no, so the error is kept on the extent instead of being
      // lost.
      extent->flushFailure = error;
    }
  }
  return ObjLib_Wait(sparse->objHandle, nullptr, nullptr) ? 1 : 0;
}

// Flushes before anything changes, so tables deferred under the old policy are on disk before the
// new one applies. Modes 0 and 1 set the table policies, 2 and 3 switch forced syncing off and on,
// and any other number succeeds without an effect beyond the flush.
DivuVovError SparseExtentSetCachingMode(Extent *extent, uint32_t mode) {
  SparseOpenExtent *open = SparseOpenExtentOf(extent);
  SparseExtent *sparse = &open->sparse;
  if (sparse->objHandle == 0) {
    return Fail(DIVUVOV_INVAL);
  }
  DivuVovError error = SparseExtentFlush(open);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  switch (mode) {
    case 0:
    case 1:
      SparseExtentSetPolicies(open, mode);
      break;
    case 2:
    case 3:
      return DivuVov_MakeErrorFromObjLib(ObjLib_ForceSyncMode(sparse->objHandle, mode == 3));
    default:
      break;
  }
  return Success();
}

void SparseExtentDropCaches(Extent *extent) {
  SparseOpenExtent *open = SparseOpenExtentOf(extent);
  SparseGrainMD *md = open->sparse.grainMD;
  // Only policy 4 on either kind of table leads to a flush here; under the others the call does
  // nothing. The slot returns no value, so the result of the flush is not passed on.
  if (md != nullptr && (md->gtPolicy == 4 || md->rgtPolicy == 4)) {
    SparseExtentFlush(open);
  }
}

DivuVovError SparseExtentSync(Extent *extent) {
  SparseOpenExtent *open = SparseOpenExtentOf(extent);
  if (open->sparse.objHandle == 0) {
    return Success();
  }
  /* What a sync makes durable includes tables whose writes were deferred. */
  DivuVovError error = SparseExtentFlush(open);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  return DivuVov_MakeErrorFromObjLib(ObjLib_Sync(open->sparse.objHandle));
}

// Answers from memory without asking the file system. Preallocated space counts once it reaches
// beyond the end of data, and all three fields get the same number.
DivuVovError SparseExtentGetSpaceInfo(Extent *extent, ExtentSpaceInfo *space) {
  SparseExtent *sparse = &SparseOpenExtentOf(extent)->sparse;
  uint64_t sectors = std::max(sparse->endOfDataSector, sparse->preallocatedTo);
  space->sizeBytes = sectors * kSector;
  space->allocatedBytes = sectors * kSector;
  space->usedBytes = sectors * kSector;
  return Success();
}

DivuVovError SparseExtentGetFileInfo(Extent *extent, ExtentFileInfo **info) {
  SparseOpenExtent *open = SparseOpenExtentOf(extent);
  SparseExtent *sparse = &open->sparse;
  uint64_t size = sparse->fileSizeBytes;
  // These are the cases in which the size cannot be asked for, or cannot have changed through this
  // extent, so the size noted by LoadHeader is good enough. A writer's file may have grown and is
  // queried again.
  bool remembered = !open->forIO || !open->writable || sparse->objHandle == 0;
  if (!remembered) {
    ObjLibError error = ObjLib_GetSize(sparse->objHandle, &size);
    if (!ObjLib_IsSuccess(error)) {
      return DivuVov_MakeErrorFromObjLib(error);
    }
  }
  auto *record = static_cast<ExtentFileInfo *>(Util_SafeCalloc(1, sizeof(ExtentFileInfo)));
  record->fileName = Util_SafeStrdup(NameOf(sparse));
  record->sizeBytes = size;
  record->fileSystemId =
      sparse->objHandle != 0 ? ObjLib_GetFileSystemID(sparse->objHandle) : nullptr;
  *info = record;
  return Success();
}

DivuVovError SparseExtentCompleteEmpty(Extent *, DiskLinkRequest *) {
  return Fail(DIVUVOV_NOTSUPPORTED);
}

/*
 * Legacy information.
 */
DivuVovError SparseExtentGetLegacyInfo(Extent *extent, ExtentLegacyInfo **infoOut) {
  SparseExtent *sparse = &SparseOpenExtentOf(extent)->sparse;
  *infoOut = nullptr;
  if (!sparse->isLegacy) {
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  const SparseLegacyHeader *header = &sparse->legacyHeader;
  std::string driveType(header->driveType, strnlen(header->driveType, sizeof header->driveType));
  uint32_t adapter = 0;
  if (driveType == "scsi") {
    adapter = DIVUVOV_ADAPTER_BUSLOGIC;
  } else if (driveType == "ide" || driveType.empty()) {
    adapter = DIVUVOV_ADAPTER_IDE;
  } else {
    return Fail(DIVUVOV_INVAL);
  }
  auto *info = static_cast<ExtentLegacyInfo *>(Util_SafeCalloc(1, sizeof(ExtentLegacyInfo)));
  info->CID = header->generation;
  info->toolsVersion = static_cast<int32_t>(header->toolsVersion);
  info->virtualHWVersion = static_cast<int32_t>(header->virtualHWVersion);
  info->adapterType = adapter;
  bool root = (header->flags & SPARSE_LEGACY_FLAG_ROOT) != 0;
  bool big = (header->flags & SPARSE_LEGACY_FLAG_BIG) != 0;
  info->hasParent = !root;
  if (!root) {
    info->parentCID = header->parentGeneration;
    // One byte longer than the header field, since a name that fills the field has no terminator
    // there. The zeroed allocation supplies it.
    info->parentFileName =
        static_cast<char *>(Util_SafeCalloc(1, sizeof header->parentFileName + 1));
    memcpy(info->parentFileName, header->parentFileName,
           strnlen(header->parentFileName, sizeof header->parentFileName));
  }
  // A file with this flag is one member of a larger disk, so count, index and the total figures
  // come from the header. Without it the file is the whole disk, member 0 of 1.
  if (big) {
    info->memberCount = static_cast<int32_t>(header->numDisks);
    info->memberIndex = static_cast<int32_t>(header->diskNum);
    info->largestMemberSize =
        header->singleCOWDiskSize != 0 ? header->singleCOWDiskSize : SPARSE_LEGACY_SINGLE_DISK_SIZE;
    if (root) {
      info->cylinders = header->totalCylinders;
      info->heads = header->totalHeads;
      info->sectors = header->totalSectors;
      info->capacity = header->totalCapacity;
    } else {
      info->capacity = std::max<uint64_t>(header->totalCapacity, header->numSectors);
    }
  } else {
    info->memberCount = 1;
    info->memberIndex = 0;
    if (root) {
      info->cylinders = header->cylinders;
      info->heads = header->heads;
      info->sectors = header->sectors;
      // The cast comes first so that the product is computed in 64 bits; three 32-bit factors
      // could wrap.
      info->capacity = static_cast<uint64_t>(header->cylinders) * header->heads * header->sectors;
    } else {
      info->capacity = header->numSectors;
    }
    info->largestMemberSize = info->capacity;
  }
  *infoOut = info;
  return Success();
}

// Writes the general record back into the legacy header. The adapter is checked first, so an
// unsupported one is refused before any field has changed. Which geometry fields are used depends
// on the header's root and big flags, which this method does not alter.
DivuVovError SparseExtentSetLegacyInfo(Extent *extent, const ExtentLegacyInfo *info) {
  SparseExtent *sparse = &SparseOpenExtentOf(extent)->sparse;
  if (!sparse->isLegacy) {
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  SparseLegacyHeader *header = &sparse->legacyHeader;
  const char *driveType = nullptr;
  switch (info->adapterType) {
    case DIVUVOV_ADAPTER_IDE:
      driveType = "ide";
      break;
    case DIVUVOV_ADAPTER_BUSLOGIC:
      driveType = "scsi";
      break;
    // The header has only one word for SCSI, so the distinction is lost: SparseExtentGetLegacyInfo
    // will report this disk as BusLogic.
    case DIVUVOV_ADAPTER_LSILOGIC:
      Log("DIVUVOV-SPARSE: Using an lsilogic adapter with a legacy disk.\n");
      driveType = "scsi";
      break;
    default:
      return Fail(DIVUVOV_INVAL);
  }
  // Equal generations mean that no damage is recorded, so both move to the new CID together. If
  // they differ, the saved one stays, and changing the CID does not by itself turn a damaged file
  // into a consistent one.
  if (header->generation == header->savedGeneration) {
    header->savedGeneration = info->CID;
  }
  header->generation = info->CID;
  bool root = (header->flags & SPARSE_LEGACY_FLAG_ROOT) != 0;
  if (!root) {
    header->parentGeneration = info->parentCID;
    // Cleared first so that no tail of a longer old name remains. A NULL name leaves the field
    // empty, and a name as long as the field is stored without a terminator, which the readers
    // allow for with strnlen.
    memset(header->parentFileName, 0, sizeof header->parentFileName);
    if (info->parentFileName != nullptr) {
      memcpy(header->parentFileName, info->parentFileName,
             strnlen(info->parentFileName, sizeof header->parentFileName));
    }
  } else if ((header->flags & SPARSE_LEGACY_FLAG_BIG) != 0) {
    header->totalCylinders = info->cylinders;
    header->totalHeads = info->heads;
    header->totalSectors = info->sectors;
  } else {
    header->cylinders = info->cylinders;
    header->heads = info->heads;
    header->sectors = info->sectors;
  }
  memset(header->driveType, 0, sizeof header->driveType);
  memcpy(header->driveType, driveType, strlen(driveType));
  header->toolsVersion = static_cast<uint32_t>(info->toolsVersion);
  header->virtualHWVersion = static_cast<uint32_t>(info->virtualHWVersion);
  if (sparse->objHandle == 0) {
    return Fail(DIVUVOV_INVAL);
  }
  return SparseExtentWriteHeader(sparse);
}

}  // namespace

// SparseExtentOpen passes this table to ExtentAllocate, which ties each sparse extent to these
// operations. Most of the functions above are local to this file, so the table is how other layers
// reach them. A signature must therefore match its slot exactly.
const ExtentInterface sparseExtentInterface = {
    .name = "sparse",
    .open = SparseExtentOpen,
    .close = SparseExtentClose,
    .queueIO = SparseExtentQueueIO,
    .rwv = SparseExtentRWv,
    .validateCreateParams = SparseExtentValidateDescription,
    .isFileSizeSupported = SparseExtentIsFileSizeSupported,
    .create = SparseExtentCreateFromDescription,
    .getExtentLine = SparseExtentGetExtentLine,
    .getQuotedFileName = SparseExtentGetQuotedFileName,
    .getHeaderSectors = SparseExtentGetHeaderSectors,
    .getInfo = SparseExtentGetInfo,
    .setFileName = SparseExtentSetFileName,
    .getFragmentation = SparseExtentGetFragmentation,
    .defragment = SparseExtentDefragment,
    .inPlaceShrink = SparseExtentShrink,
    .getDataSectorsInUse = SparseExtentGetDataSectorsInUse,
    .check = SparseExtentCheckSlot,
    .repair = SparseExtentRepair,
    .freeCheckResult = SparseExtentFreeCheckResult,
    .getLegacyInfo = SparseExtentGetLegacyInfo,
    .setLegacyInfo = SparseExtentSetLegacyInfo,
    .waitForIO = SparseExtentWaitForIO,
    .setCachingMode = SparseExtentSetCachingMode,
    .dropCaches = SparseExtentDropCaches,
    .invalidateGrains = SparseExtentInvalidateGrains,
    .getAllocatedChunks = SparseExtentGetAllocatedChunks,
    .getAllocatedChunksAt = DoNothingAllocatedChunksAt,
    .sync = SparseExtentSync,
    .getSpaceInfo = SparseExtentGetSpaceInfo,
    .getFileInfo = SparseExtentGetFileInfo,
    .unimplemented = DoNothingNotImplemented,
    .completeEmpty = SparseExtentCompleteEmpty,
    .completeRange = DoNothingCompleteRange,
    .nativeClone = nullptr,
    .readDirect = SparseExtentReadDirect,
};
