/*
 * The other vendor's sparse images: a 64-byte header and a table of the file sector where each
 * block's data begins (0 for a block the image does not hold). The kind reads; it has no way to
 * allocate blocks, so writes are refused.
 */
#include <sys/stat.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bitvector.h"
#include "descriptor.h"
#include "descriptorKinds.h"
#include "divuVovInt.h"
#include "endianness.h"
#include "extentCommon.h"
#include "extentInterface.h"
#include "file.h"
#include "foreignExtentInt.h"
#include "iovector.h"
#include "log.h"
#include "memaligned.h"
#include "objLib.h"
#include "parallelsInt.h"
#include "util.h"

namespace {

// Reads sparse disk images by translating extent sectors through a block table that is loaded and
// checked once at open. The queueing method cuts a request at block boundaries and sends each
// piece to this image or to its parent, depending on whether the table entry is zero. The read
// method then turns pieces into object reads and reports each one to the shared request. Both add
// the extent's sector bias before the lookup, so their arithmetic must stay the same. Separate
// probe functions decide from a header or a path whether an image is of this kind.
#define PARALLELS_PREFIX "DIVUVOV-PARALLELSSPARSE: "

constexpr uint32_t kParallelsTypeId = 15;
constexpr uint64_t kSectorSize = 512;
// The table starts at this byte offset. LoadHeader decodes only the first 40 of these bytes.
constexpr size_t kHeaderSize = 64;
// Used until the legacy-information setter supplies another value, because the decoded header
// fields include no sectors per track.
constexpr uint32_t kDefaultSectorsPerTrack = 63;
constexpr uint32_t kAdapterBuslogic = 2;
// Added to the caller's open flags whatever they are.
constexpr uint32_t kOpenReadOnly = 0x4;

struct ParallelsHeader {
  char signature[16]; /* "WithoutFreeSpace" */
  uint32_t version;
  uint32_t heads;
  uint32_t cylinders;
  uint32_t sectorsPerBlock;
  uint32_t blockCount;
  uint32_t totalSectors;
};

struct ParallelsSparseExtent {
  // Must stay the first member, since AsParallels casts a pointer to it into a pointer to the
  // whole structure.
  Extent head;
  uint32_t objHandle;
  char *path;
  char *directory;
  uint32_t sectorsPerTrack;
  // This and memberIndex are reported only for images with isV3 set; others are reported as member
  // 0 of 1.
  int32_t memberCount;
  int32_t memberIndex;
  char *parentFileName; /* set through the legacy-information setter */
  bool isV3;
  ParallelsHeader header;
  uint32_t *blockTable; /* host order */
  // Entries in blockTable; one more than the header's blockCount when the extent begins inside a
  // block.
  uint32_t numEntries;
  uint32_t nonZeroEntries;
  // Whole sectors only: a partial sector at the end of the file is not counted.
  uint64_t fileSectors;
  // Added to each extent sector before the table lookup, so that an extent can begin at some
  // distance into the table.
  uint64_t sectorBias;
};

ParallelsSparseExtent *AsParallels(Extent *extent) {
  return reinterpret_cast<ParallelsSparseExtent *>(extent);
}

// Leaves *header untouched unless the read succeeds and the signature matches. Block size and
// counts are not judged here; callers must test them before dividing.
DivuVovError LoadHeader(uint32_t handleId, ParallelsHeader *header) {
  uint8_t bytes[kHeaderSize];
  DivuVovError error = ForeignExtentReadSync(handleId, 0, bytes, sizeof bytes);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // Compares exactly 16 bytes, as the signature has no terminating zero in the file.
  if (memcmp(bytes, "WithoutFreeSpace", 16) != 0) {
    return Fail(DIVUVOV_INVALIDDISK);
  }
  memcpy(header->signature, bytes, 16);
  // The numbers are decoded one at a time as little-endian values, so the result does not depend
  // on the host's byte order.
  header->version = Endian_LoadLE32(bytes + 16);
  header->heads = Endian_LoadLE32(bytes + 20);
  header->cylinders = Endian_LoadLE32(bytes + 24);
  header->sectorsPerBlock = Endian_LoadLE32(bytes + 28);
  header->blockCount = Endian_LoadLE32(bytes + 32);
  header->totalSectors = Endian_LoadLE32(bytes + 36);
  return Success();
}

/* The extension of the last path component, from its last dot. */
std::string Extension(const char *path) {
  std::string text(path);
  // The directory is cut off first so that a dot in its name does not count: "/a.b/disk" has no
  // extension, and "/a.b/disk.hds" has ".hds".
  size_t slash = text.rfind('/');
  std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

bool IsRegularFile(const char *path) {
  return File_IsFile(path);
}

// LoadBlockTable recognises this case by comparing the pointer, so EntryMisfit must return this
// very constant and not an equal text.
constexpr const char *kBeyondEnd = "points beyond the end of the file";

/* Why an entry (host order) does not fit the file: its block must lie in the file, behind the
 * header and the table; NULL when it fits. */
const char *EntryMisfit(uint32_t entry, uint32_t sectorsPerBlock, uint64_t metadataSectors,
                        uint64_t fileSectors) {
  // Zero means that the image does not hold the block, so there is no position to check.
  if (entry == 0) {
    return nullptr;
  }
  // Widened to 64 bits so that the sum cannot wrap. With blocks of 63 sectors, entry 100 needs a
  // file of at least 163 sectors.
  if (static_cast<uint64_t>(entry) + sectorsPerBlock > fileSectors) {
    return kBeyondEnd;
  }
  if (entry < metadataSectors) {
    return "overlaps the header";
  }
  return nullptr;
}

/* Reads entries table entries (host order, into an aligned buffer the caller frees) after
 * checking that the table lies in a file of fileSize bytes. */
DivuVovError ReadTable(uint32_t handleId, uint64_t entries, uint64_t fileSize, uint32_t **table) {
  uint64_t tableBytes = entries * 4;
  *table = nullptr;
  // Done before the allocation, so a wrong count in the header cannot ask for more memory than the
  // file has bytes.
  if (kHeaderSize + tableBytes > fileSize) {
    Log(PARALLELS_PREFIX "blockTable pointing beyond EOF \n");
    return Fail(DIVUVOV_INVALIDDISK);
  }
  *table = static_cast<uint32_t *>(
      Aligned_Malloc(static_cast<size_t>(tableBytes == 0 ? 4 : tableBytes)));
  // An empty table still gets a small buffer, but there is nothing to read into it.
  if (tableBytes != 0) {
    DivuVovError error =
        ForeignExtentReadSync(handleId, kHeaderSize, *table, static_cast<size_t>(tableBytes));
    if (DivuVov_IsFailure(error)) {
      Log(PARALLELS_PREFIX "ObjLib_Queue at offset=%" PRIu64 ", size=%" PRIu64
                           " failed with error %d.\n",
          static_cast<uint64_t>(kHeaderSize), tableBytes, static_cast<int>(error & 0xFF));
      // The buffer stays in *table after a failed read, so the caller has to free it on failure as
      // well.
      return error;
    }
  }
  // Converts in place; from here on the entries are ordinary host numbers.
  for (uint64_t index = 0; index < entries; index++) {
    (*table)[index] = Endian_LoadLE32(&(*table)[index]);
  }
  return Success();
}

// Rounds the header and table up to whole sectors. 112 entries make 64 + 448 = 512 bytes, one
// sector; 113 make 516 bytes and so two.
uint64_t MetadataSectors(uint64_t entries) {
  return (kHeaderSize + entries * 4 + kSectorSize - 1) / kSectorSize;
}

/* The block table, checked against the file: every block an entry names must lie in the file,
 * behind the header and the table. */
DivuVovError LoadBlockTable(ParallelsSparseExtent *parallels) {
  const ParallelsHeader &header = parallels->header;
  uint64_t firstSector = parallels->head.info.startSector + parallels->sectorBias;
  uint64_t entries = header.blockCount;
  // With blocks of 63 sectors and a first sector of 100, the remainder is 37, so the extent begins
  // inside a block and one entry beyond blockCount is read.
  if (firstSector % header.sectorsPerBlock != 0) {
    entries++;
  }
  uint64_t fileSize = 0;
  DivuVovError error = ForeignExtentFileSize(parallels->objHandle, &fileSize);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  parallels->fileSectors = fileSize / kSectorSize;
  error = ReadTable(parallels->objHandle, entries, fileSize, &parallels->blockTable);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  parallels->numEntries = static_cast<uint32_t>(entries);
  // Uses the same entry count as the read above, so the extra entry, if there is one, counts as
  // metadata that block data must not overlap.
  uint64_t metadataSectors = MetadataSectors(entries);
  for (uint32_t index = 0; index < parallels->numEntries; index++) {
    uint32_t entry = parallels->blockTable[index];
    const char *misfit =
        EntryMisfit(entry, header.sectorsPerBlock, metadataSectors, parallels->fileSectors);
    if (misfit == kBeyondEnd) {
      Log(PARALLELS_PREFIX "blockTable pointing beyond EOF \n");
      return Fail(DIVUVOV_INVALIDDISK);
    }
    if (misfit != nullptr) {
      Log(PARALLELS_PREFIX "blockTable entry %u (sector %u) %s.\n", index, entry, misfit);
      return Fail(DIVUVOV_INVALIDDISK);
    }
    // Counted once here so that the space report need not walk the table.
    parallels->nonZeroEntries += entry != 0 ? 1 : 0;
  }
  return Success();
}

/* Whether an image whose geometry does not give its block count can still be read by its table:
 * the table covers the whole disk and every block it names lies in this file. Other writers
 * record a geometry of their own; a piece of a split disk misses blocks of the disk. */
bool TableDescribesDisk(uint32_t handleId, const ParallelsHeader &header) {
  uint64_t fileSize = 0;
  // Tested from cheap to costly: the two header checks come before the file size is asked for. Ten
  // blocks of 63 sectors cover a disk of up to 630 sectors.
  if (header.sectorsPerBlock == 0 ||
      static_cast<uint64_t>(header.blockCount) * header.sectorsPerBlock < header.totalSectors ||
      DivuVov_IsFailure(ForeignExtentFileSize(handleId, &fileSize))) {
    return false;
  }
  uint32_t *table = nullptr;
  // When the read fails, fits is false and the loop below never touches the table, which may be
  // null.
  bool fits = DivuVov_IsSuccess(ReadTable(handleId, header.blockCount, fileSize, &table));
  uint64_t metadataSectors = MetadataSectors(header.blockCount);
  for (uint32_t index = 0; fits && index < header.blockCount; index++) {
    fits = EntryMisfit(table[index], header.sectorsPerBlock, metadataSectors,
                       fileSize / kSectorSize) == nullptr;
  }
  // Reached on success and on failure alike, since ReadTable may leave a buffer behind either way.
  Aligned_Free(table);
  return fits;
}

// Also cleans up after an open that failed halfway, so it has to cope with members not yet filled.
// Memory is released even if closing the object fails, and that failure is still returned.
DivuVovError ParallelsSparseExtentClose(Extent *extent) {
  ParallelsSparseExtent *parallels = AsParallels(extent);
  DivuVovError result = Success();
  if (parallels->objHandle != 0) {
    // A copy is passed because the close takes the handle's address; the log line below still
    // needs the original number.
    uint32_t handleId = parallels->objHandle;
    ObjLibError error = ObjLib_Close(&handleId);
    if (!ObjLib_IsSuccess(error)) {
      Log("DIVUVOV-PARALLELSSPARSE:%s: Failed to close objhandle %d: %s (%d)\n",
          "ParallelsSparseExtentClose", static_cast<int>(parallels->objHandle),
          ObjLib_Err2String(error), static_cast<int>(ObjLib_ErrorDetail(error)));
      // The 64-bit object error is carried in two halves, the low 32 bits first.
      result = DivuVov_MakeError(DIVUVOV_OBJLIB, static_cast<uint32_t>(error),
                                 static_cast<uint32_t>(error >> 32));
    }
  }
  Aligned_Free(parallels->blockTable);
  free(parallels->parentFileName);
  free(parallels->path);
  free(parallels->directory);
  free(parallels);
  return result;
}

// Only logs and makes the error. How it reaches the requester is up to the caller:
// ParallelsSparseExtentQueueIO returns it, ParallelsSparseExtentRWv completes the request with it.
DivuVovError RefuseWrite(ParallelsSparseExtent *parallels) {
  Log(PARALLELS_PREFIX "\"%s\" : the disk is read-only; write refused.\n", parallels->path);
  return Fail(DIVUVOV_RDONLY);
}

/* The table entry of the block that holds extent sector sector; false beyond the table. */
bool EntryOf(ParallelsSparseExtent *parallels, uint64_t sector, uint32_t *entry,
             uint64_t *offsetInBlock, uint64_t *sectorsLeftInBlock) {
  // With a bias of 10 and blocks of 63 sectors, sector 60 becomes 70: table index 1, offset 7, and
  // 56 sectors left in the block.
  uint64_t biased = sector + parallels->sectorBias;
  uint64_t sectorsPerBlock = parallels->header.sectorsPerBlock;
  uint64_t index = biased / sectorsPerBlock;
  // A biased value smaller than sector means that the addition wrapped, so it is refused along
  // with indexes past the table. The outputs are not set then.
  if (biased < sector || index >= parallels->numEntries) {
    Log(PARALLELS_PREFIX "\"%s\" : sector %" PRIu64 " lies beyond the block table.\n",
        parallels->path, sector);
    return false;
  }
  *entry = parallels->blockTable[index];
  *offsetInBlock = biased % sectorsPerBlock;
  *sectorsLeftInBlock = sectorsPerBlock - *offsetInBlock;
  return true;
}

// Decides for each block where its data comes from. This kind's own pieces are read later in
// ParallelsSparseExtentRWv; nothing is read here.
DivuVovError ParallelsSparseExtentQueueIO(Extent *extent, DiskLink *link, void *requester, IOV *iov,
                                          DiskLinkRequest *request, void *hook, uint32_t flags) {
  ParallelsSparseExtent *parallels = AsParallels(extent);
  if (!iov->read) {
    // The error is returned directly, with the vector and the request left as they were.
    return RefuseWrite(parallels);
  }
  while (iov->numSectors != 0) {
    uint32_t entry = 0;
    uint64_t offset = 0;
    uint64_t left = 0;
    if (!EntryOf(parallels, iov->startSector, &entry, &offset, &left)) {
      // Saved before the vector is freed. Only the sectors not yet handed on are completed with
      // the error; pieces sent earlier report for themselves.
      uint64_t bytes = iov->numBytes;
      IOV_Free(iov);
      DiskLink_RequestDone(request, bytes, DIVUVOV_INVALIDDISK);
      return Async();
    }
    // The final piece is the vector itself and not a split, so it is handed on and must not be
    // touched or freed afterwards. A split happens only when sectors remain after it.
    bool last = left >= iov->numSectors;
    IOV *piece = last ? iov : IOV_Split(iov, left, kSectorSize);
    // A zero entry sends the piece to the parent, which is how blocks missing from this image show
    // the older contents.
    link->interface->extentIOToChain(link, requester, extent, piece, request,
                                     entry == 0 ? EXTENT_SOURCE_PARENT : EXTENT_SOURCE_THIS, hook,
                                     flags);
    if (last) {
      return Async();
    }
  }
  // Reached only when the vector held no sectors from the start, so no piece took it over.
  IOV_Free(iov);
  return Async();
}

// The piece must lie within one block, because a single table entry gives its position. Each path
// accounts for the piece's bytes on the request, and freeing the piece is left to the caller.
void ReadPiece(ParallelsSparseExtent *parallels, IOV *piece, DiskLinkRequest *request) {
  uint32_t entry = 0;
  uint64_t offset = 0;
  uint64_t left = 0;
  // The offset is needed for the position in the file; left is not used here because the caller
  // has already cut at the block's end.
  if (!EntryOf(parallels, piece->startSector, &entry, &offset, &left)) {
    DiskLink_RequestDone(request, piece->numBytes, DIVUVOV_INVALIDDISK);
    return;
  }
  if (entry == 0) {
    /* Not handed here by the classification: the image has nothing of this block. */
    IOV_Zero(piece);
    DiskLink_RequestDone(request, piece->numBytes, DIVUVOV_SUCCESS);
    return;
  }
  // Each piece gets a record of its own, so pieces may finish in any order and still count toward
  // the one request.
  DiskLinkRequestPiece *record = DiskLink_NewRequestPiece(request, piece->numBytes);
  ObjLibIORequest io = {};
  io.entries = piece->entries;
  io.numEntries = piece->numEntries;
  io.isWrite = 0;
  // The entry is a file sector, not a block number. Entry 200 with offset 7 gives sector 207 and
  // byte 105984.
  io.offset = (entry + offset) * kSectorSize;
  io.numBytes = piece->numBytes;
  io.completion = DiskLink_RequestPieceDone;
  io.completionData = record;
  ObjLibError answer = ObjLib_Queue(parallels->objHandle, &io);
  // With any other answer the completion is called from here, so that the piece's bytes do not
  // stay outstanding on the request.
  if (answer != OBJLIB_ASYNC) {
    DiskLink_RequestPieceDone(record, 0, 0, answer);
  }
}

// Cuts at block boundaries again, so it does not depend on being given one block at a time. Errors
// go through the request, and the return value is Async in each case.
DivuVovError ParallelsSparseExtentRWv(Extent *extent, void * /* parent */, IOV *iov,
                                      DiskLinkRequest *request) {
  ParallelsSparseExtent *parallels = AsParallels(extent);
  if (!iov->read) {
    DiskLink_RequestDone(request, iov->numBytes, static_cast<uint32_t>(RefuseWrite(parallels)));
    return Async();
  }
  // The single entry is a marker without a buffer, so there is nowhere to put data and the request
  // succeeds without a read.
  if (iov->numEntries == 1 && iov->entries[0].iov_base == IOV_NO_DATA_BASE) {
    DiskLink_RequestDone(request, iov->numBytes, DIVUVOV_SUCCESS);
    return Async();
  }
  /* The caller frees its vector when this returns: pieces split off it are freed here. */
  while (iov->numSectors != 0) {
    uint64_t sectorsPerBlock = parallels->header.sectorsPerBlock;
    // With blocks of 63 sectors and no bias, a read of 10 sectors from sector 60 is cut into 3 and
    // then 7.
    uint64_t left = sectorsPerBlock - (iov->startSector + parallels->sectorBias) % sectorsPerBlock;
    if (left >= iov->numSectors) {
      // The rest fits in one block, so the caller's own vector is used. It is not freed here,
      // unlike the split pieces below.
      ReadPiece(parallels, iov, request);
      break;
    }
    IOV *piece = IOV_Split(iov, left, kSectorSize);
    ReadPiece(parallels, piece, request);
    IOV_Free(piece);
  }
  return Async();
}

DivuVovError ParallelsSparseExtentGetInfo(Extent *extent, ExtentInfo **info) {
  ParallelsSparseExtent *parallels = AsParallels(extent);
  // The second copy of the path serves as the display name; here both texts are the same.
  return ExtentNewInfo(extent, parallels->path, Util_SafeStrdup(parallels->path),
                       extent->info.numSectors, kParallelsTypeId, info);
}

DivuVovError ParallelsSparseExtentGetLegacyInfo(Extent *extent, ExtentLegacyInfo **infoOut) {
  ParallelsSparseExtent *parallels = AsParallels(extent);
  // Zero-filled, so members not set below read as 0 or null.
  auto *info = static_cast<ExtentLegacyInfo *>(Util_SafeCalloc(1, sizeof(ExtentLegacyInfo)));
  info->memberCount = parallels->isV3 ? parallels->memberCount : 1;
  info->memberIndex = parallels->isV3 ? parallels->memberIndex : 0;
  // The size of the whole disk from the header, which can differ from the extent's own length.
  info->capacity = parallels->header.totalSectors;
  info->largestMemberSize = parallels->header.totalSectors;
  // This and the next three values are constants; nothing in the decoded header supplies them.
  info->CID = 1;
  info->toolsVersion = 1;
  info->virtualHWVersion = 9;
  info->adapterType = kAdapterBuslogic;
  // An image with a parent is described by the parent's name and leaves the geometry at 0; one
  // without a parent gives the geometry instead.
  if (parallels->isV3 && parallels->parentFileName != nullptr) {
    info->hasParent = true;
    info->parentFileName = Util_SafeStrdup(parallels->parentFileName);
  } else {
    info->hasParent = false;
    info->cylinders = parallels->header.cylinders;
    info->heads = parallels->header.heads;
    info->sectors = parallels->sectorsPerTrack;
  }
  *infoOut = info;
  return Success();
}

// Stores what the image file itself does not tell. The values live in the extent only; nothing is
// written to disk.
DivuVovError ParallelsSparseExtentSetLegacyInfo(Extent *extent, const ExtentLegacyInfo *info) {
  ParallelsSparseExtent *parallels = AsParallels(extent);
  parallels->memberCount = info->memberCount;
  parallels->memberIndex = info->memberIndex;
  if (info->hasParent) {
    free(parallels->parentFileName);
    // A missing name is kept as an empty string, because a null parentFileName would make the
    // getter report an image without a parent.
    parallels->parentFileName =
        Util_SafeStrdup(info->parentFileName != nullptr ? info->parentFileName : "");
  } else {
    parallels->sectorsPerTrack = info->sectors;
  }
  return Success();
}

uint8_t ParallelsSparseExtentWaitForIO(Extent *extent) {
  // Needed because reads may still be under way in the object after ParallelsSparseExtentRWv has
  // returned.
  return static_cast<uint8_t>(ObjLib_Wait(AsParallels(extent)->objHandle, nullptr, nullptr));
}

// Marks the chunks of blocks present in this image. Bits are set but never cleared, so the vector
// must come in with the other bits as the caller wants them.
DivuVovError ParallelsSparseExtentGetAllocatedChunks(Extent *extent, uint64_t chunkSectors,
                                                     uint64_t startSector, uint64_t numSectors,
                                                     uint32_t /* word */, BitVector *chunks,
                                                     uint64_t *out) {
  ParallelsSparseExtent *parallels = AsParallels(extent);
  // Only a query for the whole extent is answered, so table index 0 can stand for bit 0.
  if (startSector != 0 || numSectors != extent->info.numSectors) {
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  if (chunkSectors == 0) {
    return Fail(DIVUVOV_INVAL);
  }
  uint64_t sectorsPerBlock = parallels->header.sectorsPerBlock;
  // Meant for a chunk size that divides the block. With blocks of 128 sectors and chunks of 64
  // there are 2 bits per block, and block 3 owns bits 6 and 7.
  uint64_t bitsPerBlock = sectorsPerBlock / chunkSectors;
  for (uint64_t index = 0; index < parallels->numEntries; index++) {
    if (parallels->blockTable[index] == 0) {
      continue;
    }
    uint64_t first = index * bitsPerBlock;
    uint64_t count = bitsPerBlock;
    /* Bits beyond the caller's vector are not written. */
    if (first >= chunks->numBits) {
      // first grows with index, so no later block can fall inside the vector either.
      break;
    }
    // In a vector of 7 bits, the block that owns bits 6 and 7 sets only bit 6.
    if (count > chunks->numBits - first) {
      count = chunks->numBits - first;
    }
    BitVector_SetRange(chunks, static_cast<uint32_t>(first), static_cast<uint32_t>(count));
  }
  *out = 0;
  return Success();
}

DivuVovError ParallelsSparseExtentSync(Extent *extent) {
  return DivuVov_MakeErrorFromObjLib(ObjLib_Sync(AsParallels(extent)->objHandle));
}

DivuVovError ParallelsSparseExtentGetSpaceInfo(Extent *extent, ExtentSpaceInfo *space) {
  ParallelsSparseExtent *parallels = AsParallels(extent);
  // Counts whole blocks and leaves out the header and table: 3 blocks of 63 sectors give 96768
  // bytes. The widening cast keeps the product from wrapping in 32 bits.
  uint64_t used = static_cast<uint64_t>(parallels->header.sectorsPerBlock) *
                  parallels->nonZeroEntries * kSectorSize;
  space->sizeBytes = parallels->fileSectors * kSectorSize;
  space->allocatedBytes = used;
  space->usedBytes = used;
  return Success();
}

DivuVovError ParallelsSparseExtentGetFileInfo(Extent *extent, ExtentFileInfo **info) {
  ParallelsSparseExtent *parallels = AsParallels(extent);
  return ForeignExtentGetFileInfo(parallels->objHandle, parallels->path, info);
}

}  // namespace

// The order matters: the object is opened before the extent exists, and its handle is stored in
// the extent before the checks that may fail, so that a single close call can undo everything.
DivuVovError ParallelsSparseExtentOpen(const ExtentLineInfo *info, const char *fileName,
                                       const char *directory, size_t extraBytes,
                                       uint64_t sectorBias, Extent **extentOut) {
  *extentOut = nullptr;
  std::string path = ForeignExtentJoinPath(fileName != nullptr ? fileName : "", directory);
  uint32_t handleId = 0;
  const char *failureText = "";
  /* The kind never writes: its file is opened for reading only. */
  DivuVovError error = ForeignExtentOpenObject(
      PARALLELS_PREFIX, path.c_str(), info->openFlags | kOpenReadOnly, &handleId, &failureText);
  // There is no extent yet at this point, so this path frees only the display name.
  if (DivuVov_IsFailure(error)) {
    char *display = DivuVov_DisplayPath(path.c_str());
    Log(PARALLELS_PREFIX "\"%s\" : failed to open (%d): %s\n", display,
        static_cast<int>(error & 0xFFFFFFFF), failureText);
    free(display);
    return error;
  }
  auto *parallels = AsParallels(ExtentAllocate(sizeof(ParallelsSparseExtent),
                                               &parallelsSparseExtentInterface, info, extraBytes));
  parallels->objHandle = handleId;
  parallels->path = Util_SafeStrdup(path.c_str());
  parallels->directory = Util_SafeStrdup(directory != nullptr ? directory : "");
  parallels->sectorsPerTrack = kDefaultSectorsPerTrack;
  parallels->memberCount = 1;
  parallels->isV3 = ParallelsSparseIsV3Image(path.c_str());
  parallels->sectorBias = sectorBias;

  error = LoadHeader(handleId, &parallels->header);
  if (DivuVov_IsFailure(error)) {
    // Replaces the actual cause: a file that cannot be read and one with a wrong signature both
    // come back as an invalid disk.
    error = Fail(DIVUVOV_INVALIDDISK);
    failureText = "Failed to load header.";
  } else if (parallels->header.sectorsPerBlock == 0) {
    // Must be ruled out before LoadBlockTable and any later lookup, since they divide by the block
    // size.
    error = Fail(DIVUVOV_INVALIDDISK);
    failureText = "Blocks of 0 sectors.";
  } else {
    error = LoadBlockTable(parallels);
    if (DivuVov_IsFailure(error)) {
      // Chooses only the text for the log; the error itself is returned as LoadBlockTable gave it.
      failureText = DivuVov_ErrorCode(error) == DIVUVOV_INVALIDDISK
                        ? "blockTable pointing beyond EOF"
                        : "ParallelsSparseCacheBlockTable Failed.";
    }
  }
  if (DivuVov_IsFailure(error)) {
    char *display = DivuVov_DisplayPath(path.c_str());
    Log(PARALLELS_PREFIX "\"%s\" : failed to open (%d): %s\n", display,
        static_cast<int>(error & 0xFFFFFFFF), failureText);
    free(display);
    // Its result is ignored so that the caller gets the reason why the open failed.
    ParallelsSparseExtentClose(&parallels->head);
    return error;
  }
  // A line that gives no length means the whole disk as the header states it; a length that was
  // given is kept.
  if (parallels->head.info.numSectors == 0) {
    parallels->head.info.numSectors = parallels->header.totalSectors;
  }
  *extentOut = &parallels->head;
  return Success();
}

// Accepts an image when heads times cylinders equals the block count, for example 16 * 100 = 1600.
// Otherwise the table has to show that this file holds the whole disk. No extent is created and
// the handle stays open.
bool ParallelsSparseExtentProbe(uint32_t handleId) {
  ParallelsHeader header = {};
  if (DivuVov_IsFailure(LoadHeader(handleId, &header))) {
    return false;
  }
  // Multiplied in 64 bits, so a product that would wrap in 32 bits cannot match the block count by
  // chance.
  uint64_t expected = static_cast<uint64_t>(header.heads) * header.cylinders;
  if (expected != header.blockCount) {
    Log(PARALLELS_PREFIX
        "Parallels 2.x sparse disk seems to be split. Expected blocks =%u "
        "numBlocks=%u \n",
        static_cast<uint32_t>(expected), header.blockCount);
    if (!TableDescribesDisk(handleId, header)) {
      Log(PARALLELS_PREFIX
          "The block table does not hold the whole disk in this file; the "
          "image is refused.\n");
      return false;
    }
    Log(PARALLELS_PREFIX
        "The block table holds the whole disk in this file; it is read by its "
        "table.\n");
  }
  return true;
}

// Weaker than ParallelsSparseExtentProbe: geometry and table are not looked at. A read error also
// counts as no signature.
bool ParallelsSparseHasSignature(uint32_t handleId) {
  ParallelsHeader header = {};
  return DivuVov_IsSuccess(LoadHeader(handleId, &header));
}

bool ParallelsSparseIsV3Image(const char *path) {
  if (path == nullptr || !IsRegularFile(path)) {
    return false;
  }
  char *directory = nullptr;
  File_GetPathName(path, &directory, nullptr);
  // A path without a directory part looks for the descriptor relative to the current directory.
  std::string descriptorPath = directory != nullptr && directory[0] != '\0'
                                   ? std::string(directory) + "/DiskDescriptor.xml"
                                   : std::string("DiskDescriptor.xml");
  free(directory);
  return File_Exists(descriptorPath.c_str()) && Extension(path) == ".hds";
}

// The extension is compared case-sensitively, and a directory with such a name is refused because
// the path must be a regular file.
bool ParallelsSparseIsHddFile(const char *path) {
  return path != nullptr && IsRegularFile(path) && Extension(path) == ".hdd";
}

// The open slot is not used: ParallelsSparseExtentOpen takes a sector bias that the common
// signature has no room for, so it is called directly. queueIO and rwv belong together, the first
// choosing the source and the second reading from this image.
const ExtentInterface parallelsSparseExtentInterface = {
    .name = "parallelsSprase",
    .open = DoNothingNotReached,
    .close = ParallelsSparseExtentClose,
    .queueIO = ParallelsSparseExtentQueueIO,
    .rwv = ParallelsSparseExtentRWv,
    .validateCreateParams = DoNothingOk,
    .isFileSizeSupported = DoNothingFileSystemOk,
    .create = DoNothingOk,
    .getExtentLine = DoNothingNotReached,
    .getQuotedFileName = DoNothingEmptyName,
    .getHeaderSectors = DoNothingNotReached,
    .getInfo = ParallelsSparseExtentGetInfo,
    .setFileName = DoNothingOk,
    .getFragmentation = DoNothingFragmentation,
    .defragment = DoNothingDefragment,
    .inPlaceShrink = DoNothingDefragment,
    .getDataSectorsInUse = DoNothingDataSectors,
    .check = DoNothingOk,
    .repair = DoNothingOk,
    .freeCheckResult = DoNothingVoid,
    .getLegacyInfo = ParallelsSparseExtentGetLegacyInfo,
    .setLegacyInfo = ParallelsSparseExtentSetLegacyInfo,
    .waitForIO = ParallelsSparseExtentWaitForIO,
    .setCachingMode = DoNothingOk,
    .dropCaches = DoNothingVoid,
    .invalidateGrains = DoNothingFail,
    .getAllocatedChunks = ParallelsSparseExtentGetAllocatedChunks,
    .getAllocatedChunksAt = DoNothingAllocatedChunksAt,
    .sync = ParallelsSparseExtentSync,
    .getSpaceInfo = ParallelsSparseExtentGetSpaceInfo,
    .getFileInfo = ParallelsSparseExtentGetFileInfo,
    .unimplemented = DoNothingNotImplemented,
    .completeEmpty = DoNothingCompleteEmpty,
    .completeRange = DoNothingCompleteRange,
    .nativeClone = nullptr,
    .readDirect = nullptr,
};
