/*
 * Sparse metadata I/O: synchronous byte I/O with bounce buffers, headers, directories and
 * tables, table walks in contiguous runs, and the diagnostic dumps.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "divuVovInt.h"
#include "log.h"
#include "memaligned.h"
#include "sparseInt.h"

namespace {

// Memory from Aligned_Malloc has to go back through Aligned_Free, so the unique_ptr carries this
// deleter; every early return below then releases its bounce buffer or table without extra code.
struct AlignedFree {
  void operator()(void *buffer) const { Aligned_Free(buffer); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, AlignedFree>;

// The buffer is not cleared here. Callers either fill it completely from a read or an encode, or
// memset it first, as the table walk does for its table of zeros.
AlignedBuffer NewAligned(size_t bytes) {
  return AlignedBuffer(static_cast<uint8_t *>(Aligned_Malloc(bytes)));
}

constexpr uint64_t kSector = SPARSE_SECTOR_SIZE;

// Lives on the stack of QueueSync and is filled by the completion callback, so it has to outlive
// the request that points at it.
struct SyncTransfer {
  bool done = false;
  uint64_t bytes = 0;
  ObjLibError error = 0;
};

void SyncTransferDone(void *data, uint32_t, uint64_t bytes, ObjLibError error) {
  SyncTransfer *transfer = static_cast<SyncTransfer *>(data);
  transfer->bytes = bytes;
  transfer->error = error;
  // Set last, so that whoever sees done also finds the byte count and the error in place.
  transfer->done = true;
}

DivuVovError FromObjLib(ObjLibError error) {
  return DivuVov_MakeErrorFromObjLib(error);
}

/* The bytes of the directory as the file holds it (numGTs entries, whole sectors). */
size_t DirectoryBytes(uint64_t numGTs) {
  return static_cast<size_t>(Sparse_GDSectors(numGTs) * kSector);
}

// The log formats use %Lu, which takes an unsigned long long, while uint64_t may be a plain
// unsigned long on the platform. The cast keeps the variadic argument in step with the format.
unsigned long long U64(uint64_t value) {
  return static_cast<unsigned long long>(value);
}

}  // namespace

// The hosted header states its own table size; legacy files have one of two fixed sizes, chosen by
// whether the extent is a delta. Table sizes, index checks and geometry below all go through this
// value, so the three cases need no further handling there.
uint32_t SparseExtentGTEsPerGT(const SparseExtent *extent) {
  if (!extent->isLegacy) {
    return extent->header.numGTEsPerGT;
  }
  return extent->legacyDelta ? SPARSE_LEGACY_DELTA_GTES_PER_GT : SPARSE_LEGACY_GTES_PER_GT;
}

// Entries are 4 bytes each, so 512 entries make 2048 bytes. The result need not be a multiple of
// the sector size, which is why the table walk tests for that before it joins tables into one
// read.
size_t SparseExtentGTBytes(const SparseExtent *extent) {
  return static_cast<size_t>(SparseExtentGTEsPerGT(extent)) * 4;
}

uint64_t SparseExtentGrainSize(const SparseExtent *extent) {
  return extent->isLegacy ? extent->legacyHeader.grainSize : extent->header.grainSize;
}

// A legacy header stores the count, while the other kind derives it from capacity, grain size and
// entries per table. A header whose geometry cannot be computed yields 0, which the walk treats as
// nothing to visit and SparseExtentSetGTEOnDisk as every index out of range.
uint64_t SparseExtentNumGTs(const SparseExtent *extent) {
  if (extent->isLegacy) {
    return extent->legacyHeader.numRootEntries;
  }
  SparseGeometry geometry;
  if (!Sparse_ComputeGeometry(extent->header.capacity, extent->header.grainSize,
                              extent->header.numGTEsPerGT, false, &geometry)) {
    return 0;
  }
  return geometry.numGTs;
}

uint64_t SparseExtentGDOffset(const SparseExtent *extent) {
  return extent->isLegacy ? extent->legacyHeader.rootOffset : extent->header.gdOffset;
}

namespace {

/* One request run to its end; the storage object's own error. */
ObjLibError QueueSync(uint32_t objHandle, const struct iovec *entries, uint32_t numEntries,
                      bool isWrite, uint64_t offset, uint64_t numBytes, uint64_t *transferred) {
  SyncTransfer transfer;
  ObjLibIORequest request = {};
  request.entries = entries;
  request.numEntries = numEntries;
  request.isWrite = isWrite ? 1 : 0;
  request.offset = offset;
  request.numBytes = numBytes;
  request.completion = SyncTransferDone;
  request.completionData = &transfer;
  // Any answer but OBJLIB_ASYNC is final: the result is taken from it directly, with numBytes
  // counted as moved on success and 0 on failure, and the transfer structure is not consulted.
  // Only the asynchronous answer relies on the callback.
  ObjLibError answer = ObjLib_Queue(objHandle, &request);
  if (answer != OBJLIB_ASYNC) {
    *transferred = ObjLib_IsSuccess(answer) ? numBytes : 0;
    return answer;
  }
  // The callback may already have run inside ObjLib_Queue, in which case there is nothing left to
  // wait for.
  if (!transfer.done) {
    ObjLib_Wait(objHandle, nullptr, nullptr);
  }
  if (!transfer.done) {
    /* A manager that neither completes nor waits cannot serve synchronous metadata I/O. */
    *transferred = 0;
    return ObjLib_MakeError(OBJLIB_UNSUPPORTED, 0);
  }
  *transferred = transfer.bytes;
  return transfer.error;
}

}  // namespace

// Runs the request through QueueSync and converts the storage error to the library's own kind. The
// transferred count is optional; a caller that passes null learns only whether the request
// succeeded.
DivuVovError SparseExtentQueueSync(uint32_t objHandle, const struct iovec *entries,
                                   uint32_t numEntries, bool isWrite, uint64_t offset,
                                   uint64_t numBytes, uint64_t *transferred) {
  uint64_t moved = 0;
  ObjLibError error = QueueSync(objHandle, entries, numEntries, isWrite, offset, numBytes, &moved);
  if (transferred != nullptr) {
    *transferred = moved;
  }
  return FromObjLib(error);
}

// Reads any byte range although the storage request is made in whole sectors. Aligned calls go
// straight into the caller's buffer; the rest read the enclosing sectors into a bounce buffer and
// copy out the wanted part. A length of 0 succeeds without touching the object.
DivuVovError SparseExtentReadBytes(uint32_t objHandle, uint64_t offset, void *buffer,
                                   size_t length) {
  if (length == 0) {
    return Success();
  }
  // All three of address, length and offset must be sector multiples for the direct path; one that
  // is not sends the call through the bounce buffer.
  if (reinterpret_cast<uintptr_t>(buffer) % kSector == 0 && length % kSector == 0 &&
      offset % kSector == 0) {
    struct iovec entry = {buffer, length};
    return SparseExtentQueueSync(objHandle, &entry, 1, false, offset, length, nullptr);
  }
  // With 512-byte sectors, offset 700 and length 1000 give spanStart 512 and head 188; 188 + 1000
  // rounds up to a span of 1536 bytes, and the copy starts 188 bytes into it.
  uint64_t spanStart = offset / kSector * kSector;
  uint64_t head = offset - spanStart;
  if (length > UINT64_MAX - offset - kSector) {
    return FromObjLib(ObjLib_MakeError(OBJLIB_INVALID, 0));
  }
  size_t spanBytes = static_cast<size_t>((head + length + kSector - 1) / kSector * kSector);
  AlignedBuffer bounce = NewAligned(spanBytes);
  struct iovec entry = {bounce.get(), spanBytes};
  uint64_t transferred = 0;
  ObjLibError error = QueueSync(objHandle, &entry, 1, false, spanStart, spanBytes, &transferred);
  /* The rounding may reach past the end of the object; only the asked bytes must be there. */
  if (!ObjLib_IsSuccess(error) &&
      (ObjLib_ErrorCode(error) != OBJLIB_READEOF || transferred < head + length)) {
    return FromObjLib(error);
  }
  memcpy(buffer, bounce.get() + head, length);
  return Success();
}

// Writes any byte range in whole sectors. When the range does not start and end on sector
// boundaries this is a read, a patch in memory and a write back, so calls that touch the same
// sector must not overlap. An unaligned write near the end of the object can also extend it to the
// next sector boundary.
DivuVovError SparseExtentWriteBytes(uint32_t objHandle, uint64_t offset, const void *buffer,
                                    size_t length) {
  if (length == 0) {
    return Success();
  }
  if (reinterpret_cast<uintptr_t>(buffer) % kSector == 0 && length % kSector == 0 &&
      offset % kSector == 0) {
    struct iovec entry = {const_cast<void *>(buffer), length};
    return SparseExtentQueueSync(objHandle, &entry, 1, true, offset, length, nullptr);
  }
  uint64_t spanStart = offset / kSector * kSector;
  uint64_t head = offset - spanStart;
  if (length > UINT64_MAX - offset - kSector) {
    return FromObjLib(ObjLib_MakeError(OBJLIB_INVALID, 0));
  }
  size_t spanBytes = static_cast<size_t>((head + length + kSector - 1) / kSector * kSector);
  AlignedBuffer bounce = NewAligned(spanBytes);
  // If only the caller's address is misaligned, the span is exactly the caller's bytes and the
  // read is skipped. A 4-byte write at offset 1022 with 512-byte sectors has head 510 and covers
  // two sectors, so 1024 bytes are read before the 4 are replaced.
  if (head != 0 || length % kSector != 0) {
    /* Keep what the file holds around the caller's bytes in the sectors they touch. */
    memset(bounce.get(), 0, spanBytes);
    struct iovec entry = {bounce.get(), spanBytes};
    uint64_t transferred = 0;
    ObjLibError error = QueueSync(objHandle, &entry, 1, false, spanStart, spanBytes, &transferred);
    if (!ObjLib_IsSuccess(error)) {
      /* Past the end of the object everything reads as zeros; any other failure stands. */
      if (ObjLib_ErrorCode(error) != OBJLIB_READEOF || transferred > spanBytes) {
        return FromObjLib(error);
      }
      // The part the object did hold is kept, and the part beyond its end is zeroed before the
      // caller's bytes are laid over it.
      memset(bounce.get() + transferred, 0, spanBytes - transferred);
    }
  }
  memcpy(bounce.get() + head, buffer, length);
  struct iovec entry = {bounce.get(), spanBytes};
  return SparseExtentQueueSync(objHandle, &entry, 1, true, spanStart, spanBytes, nullptr);
}

// Tells whether the last whole sector within the given byte count is all zeros. A count below one
// sector and a failed read both answer false.
bool SparseExtentEndsWithMarker(uint32_t objHandle, uint64_t bytes) {
  // A partial sector at the end is ignored: 1300 bytes with 512-byte sectors give end 1024, so
  // bytes 512 to 1023 are examined.
  uint64_t end = bytes / SPARSE_SECTOR_SIZE * SPARSE_SECTOR_SIZE;
  if (end == 0) {
    return false;
  }
  uint8_t *sector = static_cast<uint8_t *>(Aligned_Malloc(SPARSE_SECTOR_SIZE));
  // Comparing the sector with itself shifted by one byte shows that each byte equals its
  // neighbour; together with a first byte of 0 that makes the whole sector zero. The read comes
  // first in the chain, so the buffer is looked at only after it was filled.
  bool marker = DivuVov_IsSuccess(SparseExtentReadBytes(objHandle, end - SPARSE_SECTOR_SIZE, sector,
                                                        SPARSE_SECTOR_SIZE)) &&
                sector[0] == 0 && memcmp(sector, sector + 1, SPARSE_SECTOR_SIZE - 1) == 0;
  Aligned_Free(sector);
  return marker;
}

// The header is decoded only after a successful read; on failure the caller's structure is left as
// it was and the read error is returned.
DivuVovError SparseExtentReadHeader(uint32_t objHandle, SparseExtentHeader *header) {
  AlignedBuffer bytes = NewAligned(SPARSE_HEADER_SIZE);
  DivuVovError error = SparseExtentReadBytes(objHandle, 0, bytes.get(), SPARSE_HEADER_SIZE);
  if (DivuVov_IsSuccess(error)) {
    SparseHeader_Decode(bytes.get(), header);
  }
  return error;
}

DivuVovError SparseExtentReadLegacyHeader(uint32_t objHandle, SparseLegacyHeader *header) {
  AlignedBuffer bytes = NewAligned(SPARSE_LEGACY_HEADER_SIZE);
  DivuVovError error = SparseExtentReadBytes(objHandle, 0, bytes.get(), SPARSE_LEGACY_HEADER_SIZE);
  if (DivuVov_IsSuccess(error)) {
    SparseLegacyHeader_Decode(bytes.get(), header);
  }
  return error;
}

// Encodes the in-memory header of the matching kind and writes it at offset 0. For a legacy extent
// that is not a delta this also changes the in-memory header, since freeSector is refreshed first.
DivuVovError SparseExtentWriteHeader(SparseExtent *extent) {
  if (!extent->isLegacy) {
    AlignedBuffer bytes = NewAligned(SPARSE_HEADER_SIZE);
    SparseHeader_Encode(&extent->header, bytes.get());
    return SparseExtentWriteBytes(extent->objHandle, 0, bytes.get(), SPARSE_HEADER_SIZE);
  }
  // Data is tracked in endOfDataSector while the extent is in use, so the header field has to be
  // brought up to date before encoding. For a delta the field keeps the value it already has.
  if (!extent->legacyDelta) {
    extent->legacyHeader.freeSector = static_cast<uint32_t>(extent->endOfDataSector);
  }
  AlignedBuffer bytes = NewAligned(SPARSE_LEGACY_HEADER_SIZE);
  SparseLegacyHeader_Encode(&extent->legacyHeader, bytes.get());
  return SparseExtentWriteBytes(extent->objHandle, 0, bytes.get(), SPARSE_LEGACY_HEADER_SIZE);
}

// The table buffer must hold SparseExtentGTBytes. Sector 0 in a directory means there is no table,
// so callers sort that case out first; here it would read the start of the file.
DivuVovError SparseExtentReadGT(SparseExtent *extent, uint64_t sector, uint8_t *table) {
  return SparseExtentReadBytes(extent->objHandle, sector * kSector, table,
                               SparseExtentGTBytes(extent));
}

DivuVovError SparseExtentWriteGT(SparseExtent *extent, uint64_t sector, const uint8_t *table) {
  return SparseExtentWriteBytes(extent->objHandle, sector * kSector, table,
                                SparseExtentGTBytes(extent));
}

// Sectors taken by metadata ahead of the data. The legacy header has no such field, so the figure
// is the header sectors plus the metadata computed from totalSectors; if the geometry cannot be
// computed, only the header sectors are counted.
uint64_t SparseExtentOverhead(const SparseExtent *extent) {
  if (!extent->isLegacy) {
    return extent->header.overHead;
  }
  SparseGeometry geometry;
  if (!Sparse_ComputeGeometry(extent->legacyHeader.totalSectors, extent->legacyHeader.grainSize,
                              SparseExtentGTEsPerGT(extent), false, &geometry)) {
    return SPARSE_LEGACY_HEADER_SECTORS;
  }
  return SPARSE_LEGACY_HEADER_SECTORS + geometry.metadataSectors;
}

// Checks that the directory, and the redundant one where the header flags it, lies wholly inside
// the file. The walk calls this before it allocates and reads a directory whose size comes from
// the header, so an impossible count is refused first.
DivuVovError SparseExtentCheckDirectoryInFile(SparseExtent *extent) {
  uint64_t size = 0;
  ObjLibError objError = ObjLib_GetSize(extent->objHandle, &size);
  if (!ObjLib_IsSuccess(objError)) {
    return FromObjLib(objError);
  }
  uint64_t fileSectors = size / kSector;
  uint64_t gdSectors = Sparse_GDSectors(SparseExtentNumGTs(extent));
  bool redundant = !extent->isLegacy && (extent->header.flags & SPARSE_FLAG_REDUNDANT) != 0;
  uint64_t offsets[2] = {SparseExtentGDOffset(extent), redundant ? extent->header.rgdOffset : 0};
  for (uint64_t offset : offsets) {
    // Comparing with the remaining sectors avoids adding offset and size, a sum that could
    // overflow. In a file of 100 sectors a 4-sector directory at 98 fails, as only 2 sectors
    // remain.
    if (offset > fileSectors || gdSectors > fileSectors - offset) {
      Log("DIVUVOV-SPUTIL: [%s] Grain directory at %Lu lies beyond the file (%Lu sectors).\n",
          extent->fileName != nullptr ? extent->fileName : "", U64(offset), U64(fileSectors));
      return DivuVov_MakeError(DIVUVOV_INVALIDDISK, 0, 0);
    }
    // Without a redundant directory the second offset is just a filler 0 and must not be checked.
    if (!redundant) {
      break;
    }
  }
  return Success();
}

// Reads exactly numGTs entries of 4 bytes, which may end inside a sector; buffers made with
// DirectoryBytes have room for the rounded size. Pass redundant only for an extent whose header
// has the redundant flag, since the offset then comes from rgdOffset.
DivuVovError SparseExtentReadGD(SparseExtent *extent, bool redundant, uint8_t *directory) {
  uint64_t sector = redundant ? extent->header.rgdOffset : SparseExtentGDOffset(extent);
  return SparseExtentReadBytes(extent->objHandle, sector * kSector, directory,
                               static_cast<size_t>(SparseExtentNumGTs(extent) * 4));
}

DivuVovError SparseExtentWriteGD(SparseExtent *extent, bool redundant, const uint8_t *directory) {
  uint64_t sector = redundant ? extent->header.rgdOffset : SparseExtentGDOffset(extent);
  return SparseExtentWriteBytes(extent->objHandle, sector * kSector, directory,
                                static_cast<size_t>(SparseExtentNumGTs(extent) * 4));
}

// Changes one table entry in the file, and in the redundant table if there is one, by reading,
// patching and writing each table. It works on the file alone and does not update the extent's
// cached tables.
DivuVovError SparseExtentSetGTEOnDisk(SparseExtent *extent, uint64_t gtIndex, uint32_t gteIndex,
                                      uint32_t value) {
  uint64_t numGTs = SparseExtentNumGTs(extent);
  if (gtIndex >= numGTs || gteIndex >= SparseExtentGTEsPerGT(extent)) {
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  // The table is found by position, not through the directory: tables are taken to follow the
  // directory in index order. With a 2-sector directory and 4-sector tables, table 3 starts 2 + 3
  // * 4 = 14 sectors after the directory.
  uint64_t tableOffset =
      Sparse_GDSectors(numGTs) + gtIndex * Sparse_GTSectors(SparseExtentGTEsPerGT(extent));
  AlignedBuffer table = NewAligned(SparseExtentGTBytes(extent));
  const char *name = extent->fileName != nullptr ? extent->fileName : "";

  uint64_t sector = SparseExtentGDOffset(extent) + tableOffset;
  DivuVovError error = SparseExtentReadGT(extent, sector, table.get());
  if (DivuVov_IsFailure(error)) {
    Log("DIVUVOV-SPUTIL: [%s] Unable to read in GT.\n", name);
    return error;
  }
  Sparse_SetEntry(table.get(), gteIndex, value);
  error = SparseExtentWriteGT(extent, sector, table.get());
  if (DivuVov_IsFailure(error)) {
    Log("DIVUVOV-SPUTIL: [%s] Unable to write out GT.\n", name);
    return error;
  }
  if (extent->isLegacy || (extent->header.flags & SPARSE_FLAG_REDUNDANT) == 0) {
    return Success();
  }
  // The redundant table sits at the same distance from its own directory. It is read anew instead
  // of being copied from the primary, so its other entries stay as they are; a failure from here
  // on returns with the primary table already written.
  sector = extent->header.rgdOffset + tableOffset;
  error = SparseExtentReadGT(extent, sector, table.get());
  if (DivuVov_IsFailure(error)) {
    Log("DIVUVOV-SPUTIL: [%s] Unable to read in RGT.\n", name);
    return error;
  }
  Sparse_SetEntry(table.get(), gteIndex, value);
  error = SparseExtentWriteGT(extent, sector, table.get());
  if (DivuVov_IsFailure(error)) {
    Log("DIVUVOV-SPUTIL: [%s] Unable to write out RGT.\n", name);
  }
  return error;
}

// Calls the visitor for every entry of each table that the sector range touches, in ascending
// order; numSectors 0 means the whole extent. A table comes from a buffer of zeros, the cache or
// the file, and neighbouring tables are read together. The entry bytes are only good during the
// call, as the scratch buffer is reused. A read error ends the walk, with earlier tables already
// visited.
DivuVovError SparseExtentWalkGTs(SparseExtent *extent, uint64_t startSector, uint64_t numSectors,
                                 SparseGTVisitor visitor, void *context, bool loadIntoCache) {
  const uint32_t numEntries = SparseExtentGTEsPerGT(extent);
  const uint64_t grainSize = SparseExtentGrainSize(extent);
  const uint64_t numGTs = SparseExtentNumGTs(extent);
  const size_t gtBytes = SparseExtentGTBytes(extent);
  const uint64_t gtSectors = Sparse_GTSectors(numEntries);
  if (numGTs == 0 || grainSize == 0 || numEntries == 0) {
    return Success();
  }
  uint64_t first = 0;
  uint64_t last = numGTs - 1;
  if (numSectors != 0) {
    first = Sparse_GTIndex(startSector, grainSize, numEntries);
    // The end is the last sector of the range, not the one after it: start 100 with 50 sectors
    // gives 149. A sum that would overflow is held at UINT64_MAX, and last is then cut to the
    // final table. A start beyond the final table leaves first above last, which succeeds without
    // a visit.
    uint64_t end =
        numSectors - 1 > UINT64_MAX - startSector ? UINT64_MAX : startSector + numSectors - 1;
    last = std::min(last, Sparse_GTIndex(end, grainSize, numEntries));
    if (first > last) {
      return Success();
    }
  }

  SparseGrainMD *grainMD = extent->grainMD;
  GTCache *cache = grainMD != nullptr ? grainMD->gtCache : nullptr;
  const uint8_t *directory = nullptr;
  AlignedBuffer directoryCopy;
  // A directory already in memory is used as it is. Otherwise a copy is read, and directoryCopy
  // owns it until the walk returns.
  if (grainMD != nullptr && grainMD->gdCache != nullptr) {
    directory = grainMD->gdCache->entries;
  } else {
    DivuVovError error = SparseExtentCheckDirectoryInFile(extent);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    directoryCopy = NewAligned(DirectoryBytes(numGTs));
    error = SparseExtentReadGD(extent, false, directoryCopy.get());
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    directory = directoryCopy.get();
  }
  // When loading, tables are read straight into cache buffers and stay there; otherwise they pass
  // through scratch. Without a cache the request to load is simply ignored.
  bool loading = loadIntoCache && cache != nullptr;
  /* Runs need tables of whole sectors, so that each lies right after the one before. */
  uint64_t maxRun = gtBytes % kSector == 0 ? SPARSE_WALK_MAX_RUN : 1;
  AlignedBuffer scratch;
  if (!loading) {
    scratch = NewAligned(static_cast<size_t>(maxRun * gtSectors * kSector));
  }
  AlignedBuffer zeros = NewAligned(gtBytes);
  memset(zeros.get(), 0, gtBytes);

  auto visitTable = [&](uint64_t table, const uint8_t *bytes) {
    for (uint32_t entry = 0; entry < numEntries; entry++) {
      visitor(context, table, entry, bytes);
    }
  };

  uint64_t table = first;
  while (table <= last) {
    uint64_t sector = Sparse_GetEntry(directory, table);
    // A directory entry of 0 means the table was never allocated; the visitor still gets all its
    // entries, each read as 0.
    if (sector == 0) {
      visitTable(table, zeros.get());
      table++;
      continue;
    }
    if (cache != nullptr && GTCacheIsPresent(cache, table)) {
      visitTable(table, GTCacheGetTable(cache, table));
      table++;
      continue;
    }
    uint64_t run = 1;
    // A run grows while the next directory entry points right behind the previous table. With
    // 4-sector tables and entries 100, 104, 108, 200 the run is 3, and the fourth table starts a
    // new one. It also stops before a table that is in the cache, so that one is served from
    // there. The maxRun bound keeps the run within the iovec array.
    while (run < maxRun && table + run <= last &&
           Sparse_GetEntry(directory, table + run) == sector + run * gtSectors &&
           !(cache != nullptr && GTCacheIsPresent(cache, table + run))) {
      run++;
    }
    struct iovec entries[SPARSE_WALK_MAX_RUN];
    for (uint64_t k = 0; k < run; k++) {
      uint8_t *buffer =
          loading ? GCacheFill(cache->buffers, table + k) : scratch.get() + k * gtSectors * kSector;
      entries[k] = {buffer, gtBytes};
    }
    uint64_t transferred = 0;
    DivuVovError error =
        SparseExtentQueueSync(extent->objHandle, entries, static_cast<uint32_t>(run), false,
                              sector * kSector, run * gtBytes, &transferred);
    // A short read can still be reported as success, so the count is checked too; a partly filled
    // table must not reach the visitor or be marked as loaded.
    if (DivuVov_IsSuccess(error) && transferred != run * gtBytes) {
      error = DivuVov_MakeErrorFromObjLib(ObjLib_MakeError(OBJLIB_READEOF, 0));
    }
    if (DivuVov_IsFailure(error)) {
      Log("DIVUVOV-SPUTIL:  failed to read %d GTs, starting from #%d\n", static_cast<int>(run),
          static_cast<int>(table));
      if (loading) {
        // The cache buffers were already claimed for this run, so every table of it is dropped;
        // otherwise the cache could hold tables without valid contents.
        for (uint64_t k = 0; k < run; k++) {
          GTCacheDrop(cache, table + k);
        }
      }
      return error;
    }
    for (uint64_t k = 0; k < run; k++) {
      if (loading) {
        // Marked as loaded only now, after the whole run has been read and its length confirmed.
        GTCacheSetLoaded(cache, table + k);
      }
      visitTable(table + k, static_cast<const uint8_t *>(entries[k].iov_base));
    }
    table += run;
  }
  return Success();
}

namespace {

void DumpEntries(const uint8_t *entries, uint64_t numEntries) {
  std::string line;
  for (uint64_t i = 0; i < numEntries; i++) {
    // A row is logged when the next one begins, and the last one after the loop. Each row starts
    // with its own newline and the index of its first entry, so 20 entries give rows at 0, 8 and
    // 16.
    if (i % 8 == 0) {
      if (!line.empty()) {
        Log("%s", line.c_str());
      }
      char start[16];
      snprintf(start, sizeof start, "\n%4d: ", static_cast<int>(i));
      line = start;
    }
    char entry[16];
    snprintf(entry, sizeof entry, " %8u", Sparse_GetEntry(entries, i));
    line += entry;
  }
  line += "\n";
  Log("%s", line.c_str());
}

}  // namespace

void SparseExtentDumpGT(const uint8_t *table, uint32_t numEntries, uint64_t gtIndex,
                        uint64_t sector) {
  Log("DIVUVOV-SPUTIL: ****** Dumping Grain Table (%d @ %d)******\n", static_cast<int>(gtIndex),
      static_cast<int>(sector));
  DumpEntries(table, numEntries);
  Log("DIVUVOV-SPUTIL: ****** End of grain table dump ******\n");
}

void SparseExtentDumpGD(const uint8_t *directory, uint64_t numEntries) {
  Log("DIVUVOV-SPUTIL: ****** Dumping Grain Directory ******\n");
  DumpEntries(directory, numEntries);
  Log("DIVUVOV-SPUTIL: ****** End of grain directory dump ******\n");
}

void SparseExtentDumpHeader(const char *fileName, const SparseExtentHeader *header) {
  Log("DIVUVOV-SPUTIL: ****** Dumping sparse header of \"%s\" ******\n", fileName);
  Log("DIVUVOV-SPUTIL: \tmagicNumber:      %#x\n", header->magicNumber);
  Log("DIVUVOV-SPUTIL: \tversion:          %u\n", header->version);
  Log("DIVUVOV-SPUTIL: \tflags:            %#x\n", header->flags);
  Log("DIVUVOV-SPUTIL: \tcapacity:         %Lu\n", U64(header->capacity));
  Log("DIVUVOV-SPUTIL: \tgrainSize:        %Lu\n", U64(header->grainSize));
  Log("DIVUVOV-SPUTIL: \tdescriptorOffset: %Lu\n", U64(header->descriptorOffset));
  Log("DIVUVOV-SPUTIL: \tdescriptorSize:   %Lu\n", U64(header->descriptorSize));
  Log("DIVUVOV-SPUTIL: \tnumGTEsPerGT:     %u\n", header->numGTEsPerGT);
  Log("DIVUVOV-SPUTIL: \trgdOffset:        %Lu\n", U64(header->rgdOffset));
  Log("DIVUVOV-SPUTIL: \tgdOffset:         %Lu\n", U64(header->gdOffset));
  Log("DIVUVOV-SPUTIL: \toverHead:         %Lu\n", U64(header->overHead));
  Log("DIVUVOV-SPUTIL: ****** end of sparse header dump ******\n");
}

void SparseExtentDumpLegacyHeader(const SparseLegacyHeader *header) {
  // Shows one byte of the magic number as a character, lowest byte first, so 0x44434241 prints as
  // ABCD. Bytes outside printable ASCII become a dot to keep the log readable.
  auto letter = [&](int shift) {
    char c = static_cast<char>(header->magicNumber >> shift);
    return c >= 0x20 && c < 0x7F ? c : '.';
  };
  Log("\tmagicNumber: %#x (%c%c%c%c)\n", header->magicNumber, letter(0), letter(8), letter(16),
      letter(24));
  Log("\tversion: %u\n", header->version);
  uint32_t flags = header->flags;
  Log("\tflags: %#x : %s%s%s%s%s\n", flags, (flags & SPARSE_LEGACY_FLAG_ROOT) ? "ROOT " : "",
      (flags & SPARSE_LEGACY_FLAG_BIG) ? "BIG " : "",
      (flags & SPARSE_LEGACY_FLAG_VERSIONED) ? "VERSIONED " : "",
      (flags & SPARSE_LEGACY_FLAG_CHECKCAPABLE) ? "CHECKCAPABLE " : "",
      (flags & SPARSE_LEGACY_FLAG_INCONSISTENT) ? "INCONSISTENT" : "");
  Log("\tnumSectors: %u\n", header->numSectors);
  Log("\tgrainSize: %u\n", header->grainSize);
  Log("\trootOffset: %u\n", header->rootOffset);
  Log("\tnumRootEntries: %u\n", header->numRootEntries);
  Log("\tfreeSector: %u\n", header->freeSector);
  // The root flag decides which group is logged: disk geometry for a root, the parent's name and
  // generation for anything else.
  if ((flags & SPARSE_LEGACY_FLAG_ROOT) != 0) {
    Log("\t  cylinders: %u\n", header->cylinders);
    Log("\t  heads: %u\n", header->heads);
    Log("\t  sectors: %u\n", header->sectors);
  } else {
    // The precision limits the output to the size of the array, so a name that fills it without a
    // terminating zero is not read past its end.
    Log("\t  parentFileName: %.*s\n", static_cast<int>(sizeof header->parentFileName),
        header->parentFileName);
    Log("\t  parentGeneration: %u\n", header->parentGeneration);
  }
  Log("\tgeneration: %u\n", header->generation);
  Log("\tname: %.*s\n", static_cast<int>(sizeof header->name), header->name);
  Log("\tdescription: %.*s\n", static_cast<int>(sizeof header->description), header->description);
  Log("\tsavedGeneration: %u\n", header->savedGeneration);
  Log("\tdriveType: %.*s\n", static_cast<int>(sizeof header->driveType), header->driveType);
  Log("\tdiskNum: %u\n", header->diskNum);
  Log("\tnumDisks: %u\n", header->numDisks);
  Log("\ttotalCylinders: %u\n", header->totalCylinders);
  Log("\ttotalHeads: %u\n", header->totalHeads);
  Log("\ttotalSectors: %u\n", header->totalSectors);
  Log("\ttotalCapacity: %u\n", header->totalCapacity);
  Log("\tsequenceNumber: %u\n", header->sequenceNumber);
  Log("\tsingleCOWDiskSize: %u\n", header->singleCOWDiskSize);
  Log("\tvirtualHWVersion: %u\n", header->virtualHWVersion);
  Log("\ttoolsVersion: %u\n", header->toolsVersion);
}

// Logs the file size, the directory and each allocated table, then the same for the redundant
// copies if the header has them. Everything is read from the file, not from the caches, and a
// failed read is logged and skipped so that the rest still appears.
void SparseExtentDumpExtent(SparseExtent *extent) {
  const char *name = extent->fileName != nullptr ? extent->fileName : "";
  Log("DIVUVOV-SPUTIL: ===== Extent dump (%s) =====\n", name);
  uint64_t size = 0;
  if (ObjLib_IsSuccess(ObjLib_GetSize(extent->objHandle, &size))) {
    Log("DIVUVOV-SPUTIL:  Filesize=%Lu\n", U64(size));
  } else {
    Log("DIVUVOV-SPUTIL:  Unable to get filesize.\n");
  }
  uint64_t numGTs = SparseExtentNumGTs(extent);
  uint32_t numEntries = SparseExtentGTEsPerGT(extent);
  bool redundant = !extent->isLegacy && (extent->header.flags & SPARSE_FLAG_REDUNDANT) != 0;
  AlignedBuffer directory = NewAligned(DirectoryBytes(numGTs));
  AlignedBuffer table = NewAligned(SparseExtentGTBytes(extent));
  // The second pass runs only with the redundant flag set. Both passes share the directory and
  // table buffers, so each read replaces what the previous one left.
  for (int pass = 0; pass < (redundant ? 2 : 1); pass++) {
    bool rgd = pass == 1;
    if (rgd) {
      Log("DIVUVOV-SPUTIL: = Redundant =\n");
    }
    if (DivuVov_IsFailure(SparseExtentReadGD(extent, rgd, directory.get()))) {
      Log("DIVUVOV-SPUTIL:  Unable to read the %s.\n", rgd ? "RGD" : "GD");
      continue;
    }
    SparseExtentDumpGD(directory.get(), numGTs);
    for (uint64_t i = 0; i < numGTs; i++) {
      uint64_t sector = Sparse_GetEntry(directory.get(), i);
      if (sector == 0) {
        continue;
      }
      if (DivuVov_IsFailure(SparseExtentReadGT(extent, sector, table.get()))) {
        Log("DIVUVOV-SPUTIL:  Unable to read %s %u!\n", rgd ? "RGT" : "GT",
            static_cast<unsigned>(i));
        continue;
      }
      SparseExtentDumpGT(table.get(), numEntries, i, sector);
    }
  }
  Log("DIVUVOV-SPUTIL: ===== End of extent dump =====\n");
}
