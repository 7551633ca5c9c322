/*
 * Creation of new sparse and legacy extent files, and the header-only queries other layers make
 * of a sparse file.
 */
#include <algorithm>
#include <cstring>
#include <memory>

#include "divuVov.h"
#include "fileIO.h"
#include "log.h"
#include "memaligned.h"
#include "sparseInt.h"

namespace {

// Lets a unique_ptr give its memory back through Aligned_Free, which has to pair with the
// Aligned_Malloc in NewZeroed; a plain delete would not match that allocation.
struct AlignedFree {
  void operator()(void *buffer) const { Aligned_Free(buffer); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, AlignedFree>;

// Returns an aligned, zero-filled buffer owned by the caller. The fill matters because whole
// sectors are written from it: a directory entry that nobody sets must reach the disk as zero, not
// as leftover memory.
AlignedBuffer NewZeroed(size_t bytes) {
  AlignedBuffer buffer(static_cast<uint8_t *>(Aligned_Malloc(bytes)));
  memset(buffer.get(), 0, bytes);
  return buffer;
}

constexpr uint64_t kSector = SPARSE_SECTOR_SIZE;
/* Zeros are written in pieces of this many sectors. */
constexpr uint64_t kZeroChunkSectors = 2048;

DivuVovError Inval() {
  return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
}

// Zero is excluded explicitly, since 0 & (0 - 1) is 0 too and would pass the bit test. 128 & 127
// is 0, so 128 passes; 96 & 95 is 64, so 96 does not.
bool IsPowerOfTwo(uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// Rounds by integer division: 150 to a multiple of 128 gives 277 / 128 = 2, hence 256, while 256
// stays 256. The multiple must not be zero, and value + multiple - 1 must fit in 64 bits;
// SparseExtentCreateGeometry checks that before any size gets here.
uint64_t RoundUp(uint64_t value, uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// One zero buffer, as large as the first piece, serves every write: 5000 sectors go out as 2048,
// 2048 and 904. A failed write ends the loop and leaves the earlier pieces in the file; zero
// sectors write nothing and succeed.
DivuVovError WriteZeros(uint32_t handle, uint64_t sector, uint64_t numSectors) {
  AlignedBuffer zeros = NewZeroed(std::min(numSectors, kZeroChunkSectors) * kSector);
  while (numSectors > 0) {
    uint64_t chunk = std::min(numSectors, kZeroChunkSectors);
    DivuVovError error =
        SparseExtentWriteBytes(handle, sector * kSector, zeros.get(), chunk * kSector);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    sector += chunk;
    numSectors -= chunk;
  }
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

/* One directory at start with its tables behind it (or, directory-only, all zero). */
DivuVovError WriteDirectoryArea(uint32_t handle, uint64_t start, const SparseGeometry &geometry,
                                bool directoryOnly) {
  if (geometry.numGTs == 0) {
    return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
  }
  AlignedBuffer directory = NewZeroed(geometry.gdSectors * kSector);
  if (!directoryOnly) {
    for (uint64_t i = 0; i < geometry.numGTs; i++) {
      // The tables follow the directory back to back. With start 21, a one-sector directory and
      // four-sector tables, the entries are 22, 26 and 30. Since start differs for each copy, each
      // directory points at its own tables.
      Sparse_SetEntry(directory.get(), i,
                      static_cast<uint32_t>(start + geometry.gdSectors + i * geometry.gtSectors));
    }
  }
  DivuVovError error = SparseExtentWriteBytes(handle, start * kSector, directory.get(),
                                              geometry.gdSectors * kSector);
  // In directory-only mode the zero entries say that no table exists yet, so there is nothing to
  // write behind the directory.
  if (DivuVov_IsFailure(error) || directoryOnly) {
    return error;
  }
  return WriteZeros(handle, start + geometry.gdSectors, geometry.numGTs * geometry.gtSectors);
}

// Fills a fixed-size header field. strnlen keeps the read inside the source even when it has no
// terminator, and the memset zeroes the rest of the field. A text that fills the field completely
// is stored without a terminator, so readers must bound their reads by the field size.
void CopyText(char *to, size_t toSize, const char *from, size_t fromSize) {
  memset(to, 0, toSize);
  memcpy(to, from, std::min(toSize, strnlen(from, fromSize)));
}

SparseLegacyHeader NewLegacyHeader(const SparseExtentCreateParams *params,
                                   const SparseGeometry &geometry, uint64_t overhead) {
  const SparseLegacyCreateInfo *info = params->legacy;
  SparseLegacyHeader header;
  memset(&header, 0, sizeof header);
  header.magicNumber = SPARSE_LEGACY_MAGICNUMBER;
  header.version = 3;
  header.flags = info->isRoot ? 0x1B : 0x1A;
  // A root counts its own capacity here, while a child records the capacity of its parent. The
  // 32-bit casts lose nothing because SparseExtentValidateCreateParams refused larger values.
  header.numSectors = static_cast<uint32_t>(info->isRoot ? params->capacity : info->parentCapacity);
  header.grainSize = static_cast<uint32_t>(params->grainSize);
  header.rootOffset = static_cast<uint32_t>(SPARSE_LEGACY_HEADER_SECTORS);
  header.numRootEntries = static_cast<uint32_t>(geometry.numGTs);
  header.freeSector = static_cast<uint32_t>(overhead);
  if (info->isRoot) {
    // With one head and one sector per track, cylinders * heads * sectors comes out as exactly the
    // capacity: 204800 * 1 * 1 is 204800. SparseExtentGetLegacyInfo computes that product for a
    // root without the big flag.
    header.cylinders = static_cast<uint32_t>(params->capacity);
    header.heads = 1;
    header.sectors = 1;
    header.totalCylinders = info->totalCylinders;
    header.totalHeads = info->totalHeads;
    header.totalSectors = info->totalSectors;
  } else {
    CopyText(header.parentFileName, sizeof header.parentFileName, info->parentFileName,
             sizeof info->parentFileName);
    header.parentGeneration = info->parentGeneration;
  }
  header.totalCapacity = info->totalCapacity;
  header.generation = info->generation;
  // Equal generations mark the file as consistent. UpdateLegacyConsistency sets them apart when a
  // check finds damage, so a new file must start with the pair in step.
  header.savedGeneration = info->generation;
  CopyText(header.driveType, sizeof header.driveType, info->driveType, sizeof info->driveType);
  header.diskNum = info->diskNum;
  header.numDisks = info->numDisks;
  header.sequenceNumber = 0;
  // Zero in the creation info means "not given", both here and for virtualHWVersion below, and is
  // replaced by a default before it reaches the header.
  header.singleCOWDiskSize =
      info->singleCOWDiskSize != 0 ? info->singleCOWDiskSize : SPARSE_LEGACY_SINGLE_DISK_SIZE;
  header.virtualHWVersion = info->virtualHWVersion != 0 ? info->virtualHWVersion : 2;
  header.toolsVersion = info->toolsVersion;
  return header;
}

SparseExtentHeader NewSparseHeader(const SparseExtentCreateParams *params,
                                   const SparseGeometry &geometry, uint64_t overhead) {
  SparseExtentHeader header;
  memset(&header, 0, sizeof header);
  uint32_t flags = SPARSE_FLAG_VALID_NEWLINE_TEST;
  if (params->streamOptimized) {
    flags |= SPARSE_FLAG_MARKERS;
  }
  if (params->compressAlgorithm != SPARSE_COMPRESSION_NONE) {
    flags |= SPARSE_FLAG_COMPRESSED;
  } else if (divuVovMiscOptions.sparseOption14 != 0 && !params->streamOptimized) {
    /* A stream-optimized file has no redundant directory to point the flag at. */
    flags |= SPARSE_FLAG_REDUNDANT;
  }
  header.magicNumber = SPARSE_MAGICNUMBER;
  header.flags = flags;
  // The version is derived from the flags, so every flag has to be decided before this call.
  header.version = Sparse_VersionFromFlags(flags);
  header.capacity = params->capacity;
  header.grainSize = params->grainSize;
  header.numGTEsPerGT = geometry.numGTEsPerGT;
  if (params->descriptorSectors != 0) {
    header.descriptorOffset = 1;
    header.descriptorSize = params->descriptorSectors;
  }
  uint64_t afterDescriptor = 1 + params->descriptorSectors;
  // These offsets must match the order in which WriteNewExtent lays the areas out. With a
  // 20-sector descriptor and metadata of 5 sectors per copy, the redundant directory is at 1 + 20
  // = 21 and the main one at 26; a stream-optimized file points its only directory offset at 21.
  if (params->streamOptimized) {
    header.rgdOffset = 0;
    header.gdOffset = afterDescriptor;
  } else {
    header.rgdOffset = afterDescriptor;
    header.gdOffset = afterDescriptor + geometry.metadataSectors;
  }
  header.overHead = overhead;
  header.uncleanShutdown = 0;
  memcpy(header.newlineTest, SPARSE_NEWLINE_TEST, sizeof header.newlineTest);
  header.compressAlgorithm = params->compressAlgorithm;
  return header;
}

/* Writes everything after the file was opened; logs the step that failed. */
DivuVovError WriteNewExtent(uint32_t handle, const SparseExtentCreateParams *params,
                            const SparseGeometry &geometry, uint64_t overhead) {
  bool legacy = params->headerMode == SPARSE_HEADER_MODE_LEGACY;
  // The next free sector. Each step below advances it by exactly what it wrote, so it passes
  // through the same offsets that the header already on disk announces.
  uint64_t position = 0;
  DivuVovError error;
  if (legacy) {
    SparseLegacyHeader header = NewLegacyHeader(params, geometry, overhead);
    AlignedBuffer bytes = NewZeroed(SPARSE_LEGACY_HEADER_SIZE);
    SparseLegacyHeader_Encode(&header, bytes.get());
    error = SparseExtentWriteBytes(handle, 0, bytes.get(), SPARSE_LEGACY_HEADER_SIZE);
    if (DivuVov_IsFailure(error)) {
      Log("DIVUVOV-SPARSE: Failed to create legacy sparse header: %d\n",
          static_cast<int>(DivuVov_ErrorCode(error)));
      return error;
    }
    position += SPARSE_LEGACY_HEADER_SECTORS;
  } else {
    SparseExtentHeader header = NewSparseHeader(params, geometry, overhead);
    AlignedBuffer bytes = NewZeroed(SPARSE_HEADER_SIZE);
    SparseHeader_Encode(&header, bytes.get());
    error = SparseExtentWriteBytes(handle, 0, bytes.get(), SPARSE_HEADER_SIZE);
    if (DivuVov_IsFailure(error)) {
      Log("DIVUVOV-SPARSE: Failed to create sparse header: %d\n",
          static_cast<int>(DivuVov_ErrorCode(error)));
      return error;
    }
    position += 1;
  }

  // The descriptor area is only reserved as zeros here. For a legacy file the size is zero, as
  // validation demands, and nothing is written.
  error = WriteZeros(handle, position, params->descriptorSectors);
  if (DivuVov_IsFailure(error)) {
    Log("DIVUVOV-SPARSE: Failed to create embedded descriptor: %d\n",
        static_cast<int>(DivuVov_ErrorCode(error)));
    return error;
  }
  position += params->descriptorSectors;

  // A legacy file has a single directory; the other format gets two areas of the same size, the
  // first of which is the redundant one when the header has a redundant offset.
  int copies = legacy ? 1 : 2;
  for (int copy = 0; copy < copies; copy++) {
    error = WriteDirectoryArea(handle, position, geometry, params->directoryOnly);
    if (DivuVov_IsFailure(error)) {
      if (copy == 0 && copies == 2) {
        Log("DIVUVOV-SPARSE: Failed to create primary GD: %d\n",
            static_cast<int>(DivuVov_ErrorCode(error)));
      } else {
        Log("DIVUVOV-SPARSE: Failed to create secondary GD: %d\n",
            static_cast<int>(DivuVov_ErrorCode(error)));
      }
      return error;
    }
    position += geometry.metadataSectors;
  }

  if (params->streamOptimized) {
    // The rounded position equals the overhead stored in the header. The zero sector written there
    // is the end-of-stream marker, which a later open finds at the end of the file and lets new
    // records overwrite.
    position = RoundUp(position, params->grainSize);
    AlignedBuffer marker = NewZeroed(kSector);
    error = SparseExtentWriteBytes(handle, position * kSector, marker.get(), kSector);
    if (DivuVov_IsFailure(error)) {
      Log("DIVUVOV-SPARSE: Failed to grow file: %d\n", static_cast<int>(DivuVov_ErrorCode(error)));
    }
  } else if (!legacy) {
    position = RoundUp(position, params->grainSize);
    const uint8_t zero = 0;
    // Writing the last byte before the rounded position stretches the file to exactly the
    // overhead, so the first grain can start on a grain boundary. The position is at least one
    // grain by now, so the subtraction cannot wrap.
    error = SparseExtentWriteBytes(handle, position * kSector - 1, &zero, 1);
    if (DivuVov_IsFailure(error)) {
      Log("DIVUVOV-SPARSE: Failed to grow file: %d\n", static_cast<int>(DivuVov_ErrorCode(error)));
    }
  }
  return error;
}

}  // namespace

// Works out the table layout and the number of sectors before the first grain. The overhead is the
// header, the descriptor and one metadata area for legacy or two otherwise, rounded up to a grain
// except for legacy. The outputs are written only on success.
bool SparseExtentCreateGeometry(const SparseExtentCreateParams *params, SparseGeometry *geometry,
                                uint64_t *overheadSectors) {
  bool legacy = params->headerMode == SPARSE_HEADER_MODE_LEGACY;
  uint32_t numGTEsPerGT = legacy ? SPARSE_LEGACY_GTES_PER_GT : divuVovMiscOptions.numGTEsPerGT;
  SparseGeometry result;
  if (!Sparse_ComputeGeometry(params->capacity, params->grainSize, numGTEsPerGT,
                              params->directoryOnly, &result)) {
    return false;
  }
  /* Metadata is at most 2^45 sectors; only the descriptor size and the rounding can overflow. */
  uint64_t fixed = legacy ? SPARSE_LEGACY_HEADER_SECTORS : 1;
  uint64_t metadata = legacy ? result.metadataSectors : 2 * result.metadataSectors;
  // Leaving room for a whole grain on top of the sum keeps the later RoundUp from wrapping as
  // well.
  if (params->descriptorSectors > UINT64_MAX - fixed - metadata - params->grainSize) {
    return false;
  }
  uint64_t overhead = fixed + params->descriptorSectors + metadata;
  if (!legacy) {
    overhead = RoundUp(overhead, params->grainSize);
  }
  // Guarantees that overhead + capacity fits in 64 bits, which SparseExtentIsFileSizeSupported
  // relies on when it adds the two.
  if (overhead > UINT64_MAX - params->capacity) {
    return false;
  }
  *geometry = result;
  *overheadSectors = overhead;
  return true;
}

// Checks the parameters without touching the file system. The grain size must be a power of two of
// at least 8 sectors. The sparse mode takes neither legacy information nor directory-only
// creation; the legacy mode needs its information and has no place for an embedded descriptor.
DivuVovError SparseExtentValidateCreateParams(const SparseExtentCreateParams *params) {
  if (params == nullptr || !IsPowerOfTwo(params->grainSize) || params->grainSize < 8) {
    return Inval();
  }
  bool legacy = params->headerMode == SPARSE_HEADER_MODE_LEGACY;
  if (params->headerMode == SPARSE_HEADER_MODE_SPARSE) {
    if (params->legacy != nullptr || params->directoryOnly) {
      return Inval();
    }
  } else if (legacy) {
    if (params->legacy == nullptr || params->descriptorSectors != 0) {
      return Inval();
    }
  } else {
    return Inval();
  }
  SparseGeometry geometry;
  uint64_t overhead = 0;
  if (!SparseExtentCreateGeometry(params, &geometry, &overhead)) {
    return Inval();
  }
  /* The legacy header counts sectors, grains and tables in 32 bits. */
  if (legacy && (params->capacity > UINT32_MAX || params->grainSize > UINT32_MAX ||
                 geometry.numGTs > UINT32_MAX || overhead > UINT32_MAX ||
                 (!params->legacy->isRoot && params->legacy->parentCapacity > UINT32_MAX))) {
    return Inval();
  }
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

// Creates the file, opens it and writes its metadata. What can be refused from the parameters
// alone is refused before the file exists; once it has been created, any failure removes it again,
// so a caller finds either a complete extent or an error.
DivuVovError SparseExtentCreate(const SparseExtentCreateParams *params) {
  DivuVovError error = SparseExtentValidateCreateParams(params);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  if (params->headerMode == SPARSE_HEADER_MODE_SPARSE &&
      params->compressAlgorithm != SPARSE_COMPRESSION_NONE &&
      params->compressAlgorithm != SPARSE_COMPRESSION_DEFLATE) {
    Log("DIVUVOV-SPARSE: Unsupported compression algorithm %d.\n", params->compressAlgorithm);
    return DivuVov_MakeError(DIVUVOV_CMPUNSUP, 0, 0);
  }
  SparseGeometry geometry;
  uint64_t overhead = 0;
  // The result needs no test: the validation above made the same call with the same parameters and
  // succeeded.
  SparseExtentCreateGeometry(params, &geometry, &overhead);

  error = DivuVov_CreateObjectFile(params->fileName, params->permissionHint);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  ObjLibOpenParams openParams = {};
  openParams.path = params->fileName;
  openParams.access = FILEIO_OPEN_ACCESS_RW;
  openParams.openAction = FILEIO_OPEN;
  openParams.lockRetries = divuVovMiscOptions.openLockRetries;
  openParams.managerName = divuVovMiscOptions.defaultAIOMgrName;
  uint32_t handle = 0;
  ObjLibError objError = ObjLib_Open(&openParams, &handle);
  int failedLine = 0;
  if (!ObjLib_IsSuccess(objError)) {
    Log("DIVUVOV-SPARSE: failed to open backing file \"%s\" (%d)\n", params->fileName,
        ObjLib_ErrorCode(objError) == OBJLIB_FILEIO ? static_cast<int>(ObjLib_ErrorDetail(objError))
                                                    : static_cast<int>(ObjLib_ErrorCode(objError)));
    error = DivuVov_MakeErrorFromObjLib(objError);
    failedLine = __LINE__;
  } else {
    error = WriteNewExtent(handle, params, geometry, overhead);
    if (DivuVov_IsFailure(error)) {
      failedLine = __LINE__;
    }
    objError = ObjLib_Close(&handle);
    if (!ObjLib_IsSuccess(objError)) {
      Log("DIVUVOV-SPARSE: Error while closing descriptor for \"%s\": %s (%d)\n", params->fileName,
          ObjLib_Err2String(objError), static_cast<int>(objError));
      // An earlier write error is the cause worth reporting, so a close error replaces only a
      // success.
      if (DivuVov_IsSuccess(error)) {
        error = DivuVov_MakeErrorFromObjLib(objError);
        failedLine = __LINE__;
      }
    }
  }
  if (DivuVov_IsFailure(error)) {
    Log("DIVUVOV-SPARSE: line %d\n", failedLine);
    // Reached only after this call created the file itself, so no file that was there before is
    // removed. A failed unlink is logged and the original error is still returned.
    ObjLibError unlinkError = ObjLib_Unlink(params->fileName, nullptr);
    if (!ObjLib_IsSuccess(unlinkError)) {
      Log("DIVUVOV-SPARSE: Failed to unlink '%s': %s\n", params->fileName,
          ObjLib_Err2String(unlinkError));
    }
  }
  return error;
}

// Decodes the header from the caller's buffer when there is one, otherwise reads it from the file
// at the given sector. Each output may be NULL to skip it, and none is written when the result is
// false. Offset and size are converted from sectors to bytes.
bool SparseExtentGetDescriptorInfo(uint32_t objHandle, uint64_t sector, const uint8_t *buffer,
                                   size_t bufferLength, uint64_t *descriptorOffsetBytes,
                                   uint64_t *descriptorSizeBytes, uint64_t *capacity) {
  SparseExtentHeader header;
  if (buffer != nullptr) {
    if (bufferLength < SPARSE_HEADER_SIZE) {
      return false;
    }
    SparseHeader_Decode(buffer, &header);
  } else {
    AlignedBuffer bytes = NewZeroed(SPARSE_HEADER_SIZE);
    if (sector > UINT64_MAX / kSector ||
        DivuVov_IsFailure(
            SparseExtentReadBytes(objHandle, sector * kSector, bytes.get(), SPARSE_HEADER_SIZE))) {
      return false;
    }
    SparseHeader_Decode(bytes.get(), &header);
  }
  // Both fields come from the file, so they are bounded before the multiplication by the sector
  // size could wrap into a small, plausible number.
  if (header.magicNumber != SPARSE_MAGICNUMBER || header.descriptorOffset > UINT64_MAX / kSector ||
      header.descriptorSize > UINT64_MAX / kSector) {
    return false;
  }
  if (descriptorOffsetBytes != nullptr) {
    *descriptorOffsetBytes = header.descriptorOffset * kSector;
  }
  if (descriptorSizeBytes != nullptr) {
    *descriptorSizeBytes = header.descriptorSize * kSector;
  }
  if (capacity != nullptr) {
    *capacity = header.capacity;
  }
  return true;
}

// Reads the legacy header afresh. False means that it could not be read or that the magic number
// is another one, and the outputs are then left alone; unlike above, they must not be NULL.
bool SparseExtentGetLegacyDiskNumbers(uint32_t objHandle, uint32_t *diskNum, uint32_t *numDisks) {
  SparseLegacyHeader header;
  if (DivuVov_IsFailure(SparseExtentReadLegacyHeader(objHandle, &header)) ||
      header.magicNumber != SPARSE_LEGACY_MAGICNUMBER) {
    return false;
  }
  *diskNum = header.diskNum;
  *numDisks = header.numDisks;
  return true;
}

namespace {

SparseExtentCreateParams ParamsFromDescription(const DivuVovExtentCreateParam *param) {
  SparseExtentCreateParams params = {};
  params.fileName = param->fileName;
  params.permissionHint = param->permissionHint;
  params.capacity = param->length;
  params.grainSize = param->grainSize;
  params.descriptorSectors = param->embeddedDescSize;
  params.headerMode = param->sparseLegacyType;
  // The pointer is taken over only in legacy mode. SparseExtentValidateCreateParams refuses a
  // sparse description that carries legacy information, so a leftover pointer must not get
  // through.
  params.legacy = param->sparseLegacyType == SPARSE_HEADER_MODE_LEGACY
                      ? static_cast<const SparseLegacyCreateInfo *>(param->legacyMagic)
                      : nullptr;
  params.directoryOnly = param->dynamicAllocGT;
  params.streamOptimized = param->streamOptimized;
  // Descriptions do not choose an algorithm: stream-optimized means deflate and everything else is
  // uncompressed.
  params.compressAlgorithm =
      param->streamOptimized ? SPARSE_COMPRESSION_DEFLATE : SPARSE_COMPRESSION_NONE;
  return params;
}

}  // namespace

DivuVovError SparseExtentValidateDescription(const DivuVovExtentCreateParam *param) {
  SparseExtentCreateParams params = ParamsFromDescription(param);
  return SparseExtentValidateCreateParams(&params);
}

// Fits SparseExtentCreate to the creation slot of the kind's table. The unnamed parameters belong
// to the slot's signature and have no effect here.
DivuVovError SparseExtentCreateFromDescription(DivuVovExtentCreateParam *param,
                                               CryptoSectorKey * /* key */, uintptr_t /* wordA */,
                                               uintptr_t /* wordB */,
                                               DivuVovProgress * /* progress */,
                                               const uint32_t * /* handleId */) {
  SparseExtentCreateParams params = ParamsFromDescription(param);
  return SparseExtentCreate(&params);
}

uint64_t SparseExtentGetHeaderSectors(const DivuVovExtentCreateParam *param) {
  return param->sparseLegacyType == SPARSE_HEADER_MODE_LEGACY ? SPARSE_LEGACY_HEADER_SECTORS + 1
                                                              : 1;
}
