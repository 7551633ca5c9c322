/*
 * What the storage behind a disk holds and needs: allocated chunks of links, the space their files
 * use, the space a combine or clone needs, unmap of a sector range, the grain invalidation of a
 * run of links, and the combine of links through an open disk.
 */
#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bitvector.h"
#include "changeTracker.h"
#include "descriptor.h"
#include "diskChain.h"
#include "diskHandleInt.h"
#include "diskLinkInt.h"
#include "diskSpaceInt.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "dynarray.h"
#include "extentInterface.h"
#include "file.h"
#include "iovector.h"
#include "log.h"
#include "memaligned.h"
#include "panic.h"
#include "util.h"

#define LIB_PREFIX "DIVUVOV-LIB   : "
#define LINK_PREFIX "DIVUVOV-LINK  : "

namespace {

constexpr uint64_t kSectorSize = 512;
/* Chunks counted per window of the space-needed walks. */
constexpr uint64_t kWindowChunks = 0x2000000;

// Rounds up without forming value + unit - 1, which could wrap for a value near the top of the
// range. CeilDiv(1000, 128) is 7 + 1 = 8, and CeilDiv(1024, 128) is exactly 8. The unit must not
// be 0.
uint64_t CeilDiv(uint64_t value, uint64_t unit) {
  return value / unit + (value % unit != 0 ? 1 : 0);
}

// Subtracting 1 clears the lowest set bit and sets the bits below it, so the AND is 0 only when a
// single bit was set: 128 & 127 is 0, while 96 & 95 is 64. Zero is ruled out first because it
// would pass the AND too.
bool IsPowerOfTwo(uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

/* Calls visit(extent, first sector, end sector) for the part of each extent inside [start, end),
 * in order, until one fails. */
template <typename Visit>
DivuVovError ForEachExtentPiece(DiskLink *link, uint64_t start, uint64_t end, Visit visit) {
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    Extent *extent = node->extent;
    uint64_t extentStart = extent->info.startSector;
    uint64_t extentEnd = extentStart + extent->info.numSectors;
    // Both ranges are half-open, so an extent that merely touches the range is skipped. With
    // extents [0, 1000) and [1000, 2000), the range [900, 1100) gives the pieces [900, 1000) and
    // [1000, 1100). Pieces are in disk sectors; a visitor subtracts the extent's startSector to
    // get the extent's own.
    if (extentEnd <= start || extentStart >= end) {
      continue;
    }
    DivuVovError error =
        visit(extent, extentStart > start ? extentStart : start, extentEnd < end ? extentEnd : end);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  return Success();
}

/* The digest disk of an open disk. Its handle is opened with the disk and closed with it, so one
 * that is not on the handle list is a broken handle. */
DiskHandle *ListedDigestDisk(DiskHandle *handle) {
  DiskHandle *digest = DivuVov_GetDigestDiskHandle(handle);
  if (digest != nullptr && !DivuVovHandleIsValid(digest)) {
    Panic("NOT_REACHED %s:%d\n", "lib/divuvov/diskSpace", __LINE__);
  }
  return digest;
}

}  // namespace

/*
 * Link operations.
 */

struct DiskLinkSpaceUsedInfo {
  // Number of filled entries in both arrays. The arrays are allocated for every extent of the
  // link, but extents without file information are skipped, so entries are packed at the front and
  // their index is not the extent's index.
  uint32_t count;
  ExtentFileInfo **files;
  char **fileSystems; /* per file: the id of its file system, "remote" when unknown */
};

namespace {

/* The native parent of a link, opened read-only, or none. */
DivuVovError OpenNativeParent(DiskLink *link, DiskLink **parentOut) {
  *parentOut = nullptr;
  char *hint = nullptr;
  // A hint that cannot be read, or that is empty, counts as having no native parent: the result is
  // success with a null link. Callers therefore have to test the pointer as well as the error.
  if (DivuVov_IsFailure(DiskLinkDBGet(link, "nativeParentHint", &hint)) || hint == nullptr ||
      hint[0] == '\0') {
    free(hint);
    return Success();
  }
  const char *path = link->descriptor->path;
  char *full = File_FullPath(path);
  if (full == nullptr) {
    DivuVovError error = Fail(DIVUVOV_INVAL);
    Log(LINK_PREFIX "Couldn't get full path for '%s': %s (%d)\n", path, DivuVov_Err2String(error),
        static_cast<int>(error));
    free(hint);
    return error;
  }
  char *parentPath = nullptr;
  // The hint is resolved against the link's own full path. It is freed only after the failure
  // message below has printed it, and full is no longer needed once this call returns.
  DivuVovError error = DivuVov_GetParentFullPath(full, hint, &parentPath);
  free(full);
  if (DivuVov_IsFailure(error)) {
    Log(LINK_PREFIX "Failed to get full parent path for '%s': %s (%d)\n", hint,
        DivuVov_Err2String(error), static_cast<int>(error));
    free(hint);
    return error;
  }
  free(hint);
  // On success the opened parent belongs to the caller, which has to close it;
  // DiskLinkGetAllocatedChunks does so when its walk is over.
  error = DiskLinkOpen(parentPath, DISKLINK_OPEN_RDONLY, 48, nullptr, nullptr, parentOut);
  if (DivuVov_IsFailure(error)) {
    Log(LINK_PREFIX "Cannot open parent '%s': %s (%d)\n", parentPath, DivuVov_Err2String(error),
        static_cast<int>(error));
    *parentOut = nullptr;
  }
  free(parentPath);
  return error;
}

/* One extent's chunks over [first, end) of the disk, numbered from the start of that range. A
 * native parent's extent, when given, is handed to the positioned query first; only its
 * NOTSUPPORTED falls back to the plain one. */
DivuVovError ExtentChunks(Extent *extent, Extent *parentExtent, uint64_t chunkSectors,
                          uint64_t first, uint64_t end, BitVector **out, uint64_t *bytes) {
  // A partial chunk at the end still gets a bit: 1000 sectors in chunks of 128 take 8 bits. The
  // limit is checked before the count is narrowed to 32 bits for the allocation, so an oversized
  // range fails instead of getting a truncated vector.
  uint64_t numChunks = CeilDiv(end - first, chunkSectors);
  if (numChunks > BitVector_MaxBits()) {
    return Fail(DIVUVOV_INVAL);
  }
  BitVector *piece = BitVector_AllocOrPanic(static_cast<uint32_t>(numChunks));
  // The caller's range is in disk sectors while the extent queries count from the extent's own
  // start. The subtraction relies on first not lying before the extent, which ForEachExtentPiece
  // ensures by clipping.
  uint64_t start = first - extent->info.startSector;
  // Starting from NOTSUPPORTED makes the plain query below run both when there was no positioned
  // query to ask and when that query declined. Any other failure of the positioned query skips the
  // plain one and is returned.
  DivuVovError error = Fail(DIVUVOV_NOTSUPPORTED);
  /* The shared default of the positioned query counts every chunk as the extent's own: a kind
   * that does not know its map beside the parent's answers with its own map instead, or every
   * native child would hold its whole capacity. */
  if (parentExtent != nullptr && extent->interface->getAllocatedChunksAt != nullptr &&
      extent->interface->getAllocatedChunksAt != DoNothingAllocatedChunksAt) {
    error =
        extent->interface->getAllocatedChunksAt(reinterpret_cast<uintptr_t>(parentExtent), extent,
                                                chunkSectors, start, end - first, 0, piece, bytes);
  }
  if (DivuVov_ErrorCode(error) == DIVUVOV_NOTSUPPORTED) {
    error = extent->interface->getAllocatedChunks(extent, chunkSectors, start, end - first, 0,
                                                  piece, bytes);
  }
  // The vector is handed to the caller only on success; on failure it is freed here and *out is
  // not written.
  if (DivuVov_IsFailure(error)) {
    BitVector_Free(piece);
    return error;
  }
  *out = piece;
  return Success();
}

// Merges a piece, whose bit 0 stands for chunk number offset, into the result. Bits are only set
// and never cleared, so two pieces that share a chunk combine correctly. A bit that would land at
// or past the end of the result ends the copy.
void OrAt(const BitVector *piece, uint64_t offset, BitVector *chunks) {
  uint32_t index = 0;
  while (BitVector_NextBit(piece, index, true, &index) && offset + index < chunks->numBits) {
    BitVector_Set(chunks, static_cast<uint32_t>(offset + index));
    index++;
  }
}

}  // namespace

// Bit 0 of chunks stands for the chunk that begins at startSector, not for sector 0 of the disk.
// Bits are only added, so the caller supplies a cleared vector. The byte total is the sum of what
// the extents report, and bytes may be null when it is not wanted.
DivuVovError DiskLinkGetAllocatedChunks(DiskLink *link, uint64_t chunkSectors, uint64_t startSector,
                                        uint64_t numSectors, uintptr_t /* wordA */,
                                        uintptr_t /* wordB */, uint32_t flags, BitVector *chunks,
                                        uint64_t *bytes) {
  if (bytes != nullptr) {
    *bytes = 0;
  }
  // Rejects a chunk size that would divide by zero, and a range whose end would wrap past the
  // 64-bit limit: startSector + numSectors is formed further down without another test.
  if (chunkSectors == 0 || numSectors > UINT64_MAX - startSector) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskLink *nativeParent = nullptr;
  // Flag 0x1 leaves the native parent unopened, so each extent then answers through its plain
  // query. Without the flag a parent that is named but cannot be opened fails the whole query.
  if ((flags & 0x1) == 0) {
    DivuVovError error = OpenNativeParent(link, &nativeParent);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  ExtentListNode *parentNode = nativeParent != nullptr ? nativeParent->extents : nullptr;
  DivuVovError result = ForEachExtentPiece(
      link, startSector, startSector + numSectors,
      [&](Extent *extent, uint64_t pieceStart, uint64_t pieceEnd) {
        /* The native parent's extent at the same place; past its last one, none. */
        Extent *parentExtent = nullptr;
        if (parentNode != nullptr) {
          parentExtent = parentNode->extent;
          parentNode = parentNode->next;
        }
        /*
         * An extent that does not begin on a chunk of the disk is asked for its head (up to the
         * next chunk boundary) apart, so every chunk it marks lies on the disk's chunks: a chunk
         * is set exactly when an allocated sector of an extent falls in it.
         */
        uint64_t boundary =
            startSector + CeilDiv(pieceStart - startSector, chunkSectors) * chunkSectors;
        // With startSector 0 and chunks of 128, a piece [1000, 2000) has its boundary at 1024. The
        // head [1000, 1024) goes to chunk 7 and the rest [1024, 2000) starts at chunk 8. Asked for
        // in one go, the extent would count its chunks from sector 1000 and each bit would
        // straddle two chunks of the disk.
        uint64_t pieces[][2] = {{pieceStart, std::min(boundary, pieceEnd)},
                                {std::max(boundary, pieceStart), pieceEnd}};
        for (const auto &range : pieces) {
          // One of the two ranges is often empty. A piece that starts on a boundary has no head,
          // and one that ends before the next boundary has no rest: [1000, 1010) yields the head
          // [1000, 1010) and the reversed range [1024, 1010), which is dropped here.
          if (range[0] >= range[1]) {
            continue;
          }
          BitVector *piece = nullptr;
          uint64_t pieceBytes = 0;
          DivuVovError error = ExtentChunks(extent, parentExtent, chunkSectors, range[0], range[1],
                                            &piece, &pieceBytes);
          if (DivuVov_IsFailure(error)) {
            return error;
          }
          // The division rounds down, so a head that starts inside a chunk is credited to that
          // chunk. The rest starts on a boundary and divides evenly.
          OrAt(piece, (range[0] - startSector) / chunkSectors, chunks);
          BitVector_Free(piece);
          if (bytes != nullptr) {
            *bytes += pieceBytes;
          }
        }
        return Success();
      });
  // Reached after a failed walk as well as a successful one, so the parent opened above is closed
  // on both paths.
  if (nativeParent != nullptr) {
    nativeParent->interface->close(nativeParent);
  }
  return result;
}

DivuVovError DiskLinkGetSpaceUsed(DiskLink *link, DiskLinkSpaceUsed *space) {
  *space = {};
  space->mask = 0xFFFFFFFF;
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    Extent *extent = node->extent;
    // An extent kind without a space query adds nothing to the totals, whereas one whose query
    // fails ends the whole call with that error.
    if (extent->interface->getSpaceInfo == nullptr) {
      continue;
    }
    ExtentSpaceInfo info = {};
    DivuVovError error = extent->interface->getSpaceInfo(extent, &info);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    space->counters[0] += info.sizeBytes;
    space->counters[1] += info.allocatedBytes;
    space->counters[2] += info.usedBytes;
  }
  // Holds the low 32 bits of the third counter as summed from the extents, so it must be taken
  // before the stored delta is added below. A sum of 0x100000200 is kept as 0x200.
  space->thirdCounterLow = static_cast<uint32_t>(space->counters[2]);
  char *text = nullptr;
  unsigned long long delta = 0;
  // The delta is optional: a missing or unparsable entry leaves the sums as they are. When it is
  // added, the used bytes are held to the allocated bytes, so 900 used plus a delta of 200 with
  // 1000 allocated gives 1000 and not 1100.
  if (DivuVov_IsSuccess(link->interface->dbGet(link, "nativeDeltaBytes", &text)) &&
      text != nullptr && sscanf(text, "%llu", &delta) == 1) {
    space->counters[2] += delta;
    if (space->counters[2] > space->counters[1]) {
      space->counters[2] = space->counters[1];
    }
  }
  free(text);
  return Success();
}

DivuVovError DiskLinkGetSpaceUsedInfo(DiskLink *link, DiskLinkSpaceUsedInfo **infoOut) {
  *infoOut = nullptr;
  uint32_t count = 0;
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    count++;
  }
  auto *info =
      static_cast<DiskLinkSpaceUsedInfo *>(Util_SafeCalloc(1, sizeof(DiskLinkSpaceUsedInfo)));
  // One slot more than there are extents keeps the allocation from being of size zero for a link
  // without extents. Some slots may stay unused, since the loop below skips extents.
  info->files = static_cast<ExtentFileInfo **>(Util_SafeCalloc(count + 1, sizeof(void *)));
  info->fileSystems = static_cast<char **>(Util_SafeCalloc(count + 1, sizeof(char *)));
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    Extent *extent = node->extent;
    if (extent->info.numSectors == 0 || extent->interface->getFileInfo == nullptr) {
      continue;
    }
    ExtentFileInfo *file = nullptr;
    DivuVovError error = extent->interface->getFileInfo(extent, &file);
    if (DivuVov_IsFailure(error)) {
      if (DivuVov_ErrorCode(error) == DIVUVOV_NOTSUPPORTED) {
        continue; /* a kind without a file of its own */
      }
      // Works on a partly filled structure because count is raised only after both entries of a
      // file are stored, so just the finished entries are released.
      DiskLinkFreeSpaceUsedInfo(info);
      return error;
    }
    // Through the file the extent holds open where it has one: its name may since lead elsewhere.
    char *id = file->fileSystemId != nullptr ? Util_SafeStrdup(file->fileSystemId)
               : file->fileName != nullptr   ? File_GetUniqueFileSystemID(file->fileName)
                                             : nullptr;
    if (id == nullptr) {
      Log(LINK_PREFIX
          "%s: Failed to get the file system unique id for file %s, using id as \"remote\"\n",
          "DiskLinkGetSpaceUsedInfo", file->fileName != nullptr ? file->fileName : "");
      id = Util_SafeStrdup("remote");
    }
    // The file information now belongs to info and is released together with the id by
    // DiskLinkFreeSpaceUsedInfo.
    info->files[info->count] = file;
    info->fileSystems[info->count] = id;
    info->count++;
  }
  *infoOut = info;
  return Success();
}

// Releases the entries below count, then both arrays and the structure itself. Passing null is
// allowed and does nothing.
void DiskLinkFreeSpaceUsedInfo(DiskLinkSpaceUsedInfo *info) {
  if (info == nullptr) {
    return;
  }
  for (uint32_t index = 0; index < info->count; index++) {
    ExtentFreeFileInfo(info->files[index]);
    free(info->fileSystems[index]);
  }
  free(info->files);
  free(info->fileSystems);
  free(info);
}

namespace {

// Lives on the heap because the request inside it must outlast DiskLinkUnmap, which can return
// while extents are still working. UnmapDone frees it.
struct UnmapState {
  DiskLinkRequestCallback callback;
  void *callbackData;
  DivuVovProgress *progress;
  DiskLinkRequest request;
};

void UnmapDone(void *data, DivuVovError error) {
  auto *state = static_cast<UnmapState *>(data);
  // The callback and its data are copied out before the state is freed. The caller's callback then
  // runs last, when nothing of this request remains that it could find half released.
  DiskLinkRequestCallback callback = state->callback;
  void *callbackData = state->callbackData;
  free(state->progress);
  free(state);
  callback(callbackData, error);
}

}  // namespace

// A failure returned from here means that the callback was not called. Once Async is returned the
// outcome arrives through the callback alone, which may already have run before the return, as it
// does for a range of zero sectors.
DivuVovError DiskLinkUnmap(DiskLink *link, uint64_t startSector, uint64_t numSectors,
                           DiskLinkProgressFunc progress, void *progressData,
                           DiskLinkRequestCallback callback, void *callbackData) {
  if ((link->openFlags & (DISKLINK_OPEN_NOIO | DISKLINK_OPEN_RDONLY)) != 0) {
    return Fail(DIVUVOV_RDONLY);
  }
  if (numSectors == 0) {
    callback(callbackData, Success());
    return Async();
  }
  // Comparing numSectors with what is left after startSector avoids a sum that could wrap. With a
  // capacity of 1000 and a start of 900, a count of 100 passes and 101 is refused.
  if (startSector >= link->capacity || numSectors > link->capacity - startSector) {
    Log(LINK_PREFIX "Cannot unmap beyond disk size\n");
    return Fail(DIVUVOV_INVAL);
  }
  auto *state = static_cast<UnmapState *>(Util_SafeCalloc(1, sizeof(UnmapState)));
  state->callback = callback;
  state->callbackData = callbackData;
  if (progress != nullptr) {
    state->progress = DivuVov_NewProgress(numSectors, progress, progressData);
  }
  // The request starts out owing the bytes of the whole range, before any extent is asked. It must
  // not be set piece by piece: an early extent that finished at once could then complete the
  // request, and free the state, while later pieces still use it.
  state->request.outstanding = numSectors * kSectorSize;
  state->request.callback = UnmapDone;
  state->request.callbackData = state;
  ForEachExtentPiece(link, startSector, startSector + numSectors,
                     [&](Extent *extent, uint64_t pieceStart, uint64_t pieceEnd) {
                       uint64_t bytes = (pieceEnd - pieceStart) * kSectorSize;
                       DivuVovError result = extent->interface->completeRange(
                           extent, pieceStart - extent->info.startSector, bytes, &state->request);
                       // An extent that finished at once, with success or with an error, has its
                       // bytes reported here. One that answered Async reports them itself later,
                       // so reporting here too would count them twice.
                       if (!IsAsync(result)) {
                         DiskLink_RequestDone(&state->request, bytes,
                                              static_cast<uint32_t>(result));
                       }
                       // Success is returned even when the extent failed, because the walk must
                       // reach every piece: the request waits for the bytes of all of them. The
                       // failure travels through DiskLink_RequestDone instead.
                       return Success();
                     });
  return Async();
}

namespace {

/* One request of an extent, waited for: the extent may complete it on a manager's thread. */
class ExtentTransfer {
 public:
  // Turns an extent's asynchronous transfer into a blocking one. The object can be used again for
  // the next transfer once Run has returned, but it serves one at a time, because the request and
  // the done flag are overwritten here. The sector counts from the start of the extent.
  DivuVovError Run(Extent *extent, uint64_t sector, uint64_t sectors, uint8_t *buffer, bool read) {
    done_ = false;
    request_ = {};
    request_.outstanding = sectors * kSectorSize;
    request_.callback = Done;
    request_.callbackData = this;
    IOV local;
    struct iovec entry;
    IOV_Init(&local, &entry, sector, sectors, kSectorSize, buffer, read);
    IOV *iov = IOV_Duplicate(&local);
    /* No requester: the extent's own data only, never its parent's. */
    DivuVovError result = extent->interface->rwv(extent, nullptr, iov, &request_);
    IOV_Free(iov);
    // A transfer that finished at once is put through the same completion as one that finishes
    // later, so the wait below covers both cases and error_ is set by Done either way.
    if (!IsAsync(result)) {
      DiskLink_RequestDone(&request_, request_.outstanding, static_cast<uint32_t>(result));
    }
    std::unique_lock<std::mutex> lock(lock_);
    // The predicate covers a completion that came before the wait began, which the signal alone
    // would miss, and spurious wakeups too.
    done_signal_.wait(lock, [this] { return done_; });
    return error_;
  }

 private:
  static void Done(void *data, DivuVovError error) {
    auto *self = static_cast<ExtentTransfer *>(data);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->error_ = error;
    self->done_ = true;
    // Signalled while the lock is still held: the waiter cannot leave Run, and its owner cannot
    // destroy this object, until the guard is released, so the condition variable still exists
    // during the call.
    self->done_signal_.notify_all();
  }

  DiskLinkRequest request_ = {};
  std::mutex lock_;
  std::condition_variable done_signal_;
  bool done_ = false;
  DivuVovError error_ = 0;
};

/* Whether the extent holds data of its own in every sector of the range: only then is a read
 * of it answered by the extent alone. */
bool HoldsAll(Extent *extent, uint64_t first, uint64_t sectors) {
  uint64_t grain = 0;
  ExtentInfo *info = nullptr;
  if (DivuVov_IsSuccess(extent->interface->getInfo(extent, &info)) && info != nullptr) {
    grain = info->grainSize;
  }
  ExtentFreeInfo(info);
  // Each grain of the range gets its own bit, and all of them must be set: 2048 sectors at a grain
  // of 128 need 16 set bits. An extent that reports no grain is asked about the whole range as a
  // single chunk.
  uint64_t unit = grain != 0 ? grain : sectors;
  uint64_t count = CeilDiv(sectors, unit);
  BitVector *held = BitVector_AllocOrPanic(static_cast<uint32_t>(count));
  uint64_t ignored = 0;
  // A query that fails counts as not holding everything. CopyExtentData then writes the run
  // without comparing first, which costs a write but loses no data.
  bool all = DivuVov_IsSuccess(extent->interface->getAllocatedChunks(extent, unit, first, sectors,
                                                                     0, held, &ignored)) &&
             BitVector_Count(held) == count;
  BitVector_Free(held);
  return all;
}

/* Sectors moved per request of an extent copy. */
constexpr uint64_t kCopySectors = 2048;

/*
 * The source extent's own data into the destination extent, over the length both have: the
 * chunks the source holds (at its grain, so that no read reaches past its own data), read and
 * written in runs. A destination that already reads the same is left alone, so a fresh one
 * gains no blocks of zeros.
 */
DivuVovError CopyExtentData(Extent *from, Extent *to) {
  uint64_t length = std::min(from->info.numSectors, to->info.numSectors);
  if (length == 0) {
    return Success();
  }
  uint64_t chunk = 0;
  ExtentInfo *info = nullptr;
  if (DivuVov_IsSuccess(from->interface->getInfo(from, &info)) && info != nullptr) {
    chunk = info->grainSize;
  }
  ExtentFreeInfo(info);
  // The chunk may not exceed one request, or the run loop below would never accept its first chunk
  // and would make no progress. A grain of 4096 sectors is therefore walked in chunks of 2048.
  if (chunk == 0 || chunk > kCopySectors) {
    chunk = kCopySectors;
  }
  uint64_t numChunks = CeilDiv(length, chunk);
  if (numChunks > BitVector_MaxBits()) {
    return Fail(DIVUVOV_INVAL);
  }
  BitVector *held = BitVector_AllocOrPanic(static_cast<uint32_t>(numChunks));
  uint64_t ignored = 0;
  DivuVovError error =
      from->interface->getAllocatedChunks(from, chunk, 0, length, 0, held, &ignored);
  // Two buffers of 2048 * 512 = 1048576 bytes, one for the source's data and one for what the
  // destination already reads. They are allocated once and shared by every run.
  size_t bytes = kCopySectors * kSectorSize;
  auto *data = static_cast<uint8_t *>(Aligned_Malloc(bytes));
  auto *there = static_cast<uint8_t *>(Aligned_Malloc(bytes));
  ExtentTransfer transfer;
  uint32_t index = 0;
  // Chunks the source does not hold are passed over, so the destination keeps whatever it has
  // there. An error from the query above or from a transfer ends the loop, and the buffers are
  // still freed below.
  while (DivuVov_IsSuccess(error) && BitVector_NextBit(held, index, true, &index)) {
    /* A run of held chunks, as long as one request carries. */
    uint64_t first = index * chunk;
    uint64_t end = first;
    // Extends the run over neighbouring held chunks while the next one still fits. At a chunk of
    // 128 sectors a run takes at most 16 chunks; a longer stretch is continued by the next pass,
    // since index is left on the first chunk not taken.
    while (index < numChunks && BitVector_Test(held, index) &&
           end - first + chunk <= kCopySectors) {
      end += chunk;
      index++;
    }
    // The last chunk may reach past the common length. For a length of 1000 and chunks of 128,
    // chunk 7 would end at 1024 and is cut back to 1000.
    end = std::min(end, length);
    uint64_t sectors = end - first;
    error = transfer.Run(from, first, sectors, data, true);
    bool same = false;
    // The destination is compared only where it holds all of the run itself. Elsewhere its own
    // read would not settle what the range contains, so the run is written.
    if (DivuVov_IsSuccess(error) && HoldsAll(to, first, sectors)) {
      error = transfer.Run(to, first, sectors, there, true);
      same = DivuVov_IsSuccess(error) && memcmp(data, there, sectors * kSectorSize) == 0;
    }
    if (DivuVov_IsSuccess(error) && !same) {
      error = transfer.Run(to, first, sectors, data, false);
    }
  }
  Aligned_Free(data);
  Aligned_Free(there);
  BitVector_Free(held);
  return error;
}

}  // namespace

// Extents are paired by their position in the two lists and not by their sectors, so source and
// destination need the same layout. The walk ends with the shorter list. The first failing pair
// stops the copy, and extents copied before it stay written.
DivuVovError DiskLinkCloneFileCopy(DiskLink *source, DiskLink *destination, bool /* flag */,
                                   uintptr_t /* word1 */, uintptr_t /* word2 */,
                                   uintptr_t /* word3 */) {
  if ((source->openFlags & DISKLINK_OPEN_NOIO) != 0 ||
      (destination->openFlags & DISKLINK_OPEN_NOIO) != 0) {
    Log(LINK_PREFIX "%s: Link is not opened for IO\n", "DiskLinkCloneFileCopy");
    return Fail(DIVUVOV_NOIO);
  }
  if ((source->openFlags & DISKLINK_OPEN_WRONLY) != 0) {
    Log(LINK_PREFIX "%s: Source link is opened in write-only mode\n", "DiskLinkCloneFileCopy");
    return Fail(DIVUVOV_WRONLY);
  }
  if ((destination->openFlags & DISKLINK_OPEN_RDONLY) != 0) {
    Log(LINK_PREFIX "%s: Destination link is opened in read-only mode\n", "DiskLinkCloneFileCopy");
    return Fail(DIVUVOV_RDONLY);
  }
  ExtentListNode *to = destination->extents;
  for (ExtentListNode *from = source->extents; from != nullptr && to != nullptr;
       from = from->next, to = to->next) {
    DivuVovError error = CopyExtentData(from->extent, to->extent);
    if (DivuVov_IsFailure(error)) {
      Log(LINK_PREFIX "%s: Failed to copy extent %" PRIu64 "+%" PRIu64 ": %s (%d).\n",
          "DiskLinkCloneFileCopy", from->extent->info.startSector, from->extent->info.numSectors,
          DivuVov_Err2String(error), static_cast<int>(error));
      return error;
    }
  }
  return Success();
}

/*
 * Chunk sizes and allocation bitmaps.
 */

uint64_t DivuVovChunkSizeOfLinks(const DiskChainInfo *info, uint32_t firstLink, uint32_t numLinks) {
  // Zero stands for no grain found yet, and it is also the result when no extent in the range
  // reports one, so callers must handle it before dividing. Grains of 128, 0 and 16 give 16.
  uint64_t smallest = 0;
  for (uint32_t index = firstLink; index < firstLink + numLinks && index < info->numLinks;
       index++) {
    const DiskLinkInfo *link = info->linkInfo[index];
    for (uint32_t extent = 0; extent < link->numExtents; extent++) {
      uint64_t grain = link->extentInfo[extent]->grainSize;
      if (grain != 0 && (smallest == 0 || grain < smallest)) {
        smallest = grain;
      }
    }
  }
  return smallest;
}

namespace {

bool ValidHandle(DiskHandle *handle) {
  return DivuVovIsInitialized() && DivuVovHandleIsValid(handle);
}

/* Checks the library, the handle and the range (a count of 0: from the first link to the bottom);
 * info, when given, receives the chain's information. */
DivuVovError CheckRange(DiskHandle *handle, uint32_t firstLink, uint32_t *numLinks,
                        DiskChainInfo **info) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle)) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskChainInfo *chainInfo = nullptr;
  DivuVovError error = handle->chain->interface->getInfo(handle->chain, &chainInfo);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  uint32_t total = chainInfo->numLinks;
  // The caller's count is rewritten in place, so later code gets the real number: first link 1 of
  // 4 with a count of 0 becomes 3.
  if (firstLink < total && *numLinks == 0) {
    *numLinks = total - firstLink;
  }
  // The first test keeps total - firstLink from wrapping in the second, and comparing with the
  // difference avoids an overflowing firstLink + numLinks.
  if (firstLink >= total || *numLinks > total - firstLink) {
    error = Fail(DIVUVOV_INVAL);
  }
  // The information passes to the caller only on success, and the caller then frees it. On
  // failure, or when it was not asked for, it is freed here and *info is not written.
  if (info != nullptr && DivuVov_IsSuccess(error)) {
    *info = chainInfo;
  } else {
    DiskChainFreeInfo(chainInfo);
  }
  return error;
}

// The last link of the range decides. When it is sparse, the smallest grain of all the links
// counts. When it is flat it is left out, so links with grains 128 and 16 over a flat one give 16.
// A flat link on its own gets 128 sectors, which is 64 KiB. The result can still be 0 if no link
// counted reports a grain.
uint64_t ChunkSizeOfRange(const DiskChainInfo *info, uint32_t firstLink, uint32_t numLinks) {
  uint32_t last = firstLink + numLinks - 1;
  if (DivuVov_IsSparseCreateType(info->linkInfo[last]->createType)) {
    return DivuVovChunkSizeOfLinks(info, firstLink, numLinks);
  }
  if (numLinks == 1) {
    return 128;
  }
  return DivuVovChunkSizeOfLinks(info, firstLink, numLinks - 1);
}

}  // namespace

DivuVovError DivuVov_GetSectorChunkSize(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                                        uint64_t *chunkSize) {
  if (chunkSize != nullptr) {
    *chunkSize = 0;
  }
  if (chunkSize == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskChainInfo *info = nullptr;
  DivuVovError error = CheckRange(handle, firstLink, &numLinks, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  *chunkSize = ChunkSizeOfRange(info, firstLink, numLinks);
  DiskChainFreeInfo(info);
  return Success();
}

// The caller must already have checked the handle and the link range, as only the chunk size and
// the start are tested here. numBits is the most bits wanted on entry and the number returned on
// success; a failure leaves it unchanged. The bitmap returned belongs to the caller.
DivuVovError DivuVovGetAllocatedSectorChunksInRangeInt(DiskHandle *handle, uint32_t firstLink,
                                                       uint32_t numLinks, uint64_t chunkSize,
                                                       uint64_t startSector, uint64_t *numBits,
                                                       BitVector **bitmap, uint32_t flags) {
  *bitmap = nullptr;
  if (!IsPowerOfTwo(chunkSize) || startSector % chunkSize != 0) {
    Log(LIB_PREFIX "%s : invalid parameter, chunkSize=%" PRIu64 ", nbBits=%" PRIu64
                   ", offset=%" PRIu64 "\n",
        "DivuVovGetAllocatedSectorChunksInRangeInt", chunkSize, *numBits, startSector);
    return Fail(DIVUVOV_INVAL);
  }
  DiskChain *chain = handle->chain;
  uint64_t capacity = chain->capacity;
  // A start at or past the end succeeds with no bits and a null bitmap, so callers have to check
  // the count or the pointer before using it.
  if (startSector >= capacity) {
    *numBits = 0;
    return Success();
  }
  uint64_t chunks = CeilDiv(capacity - startSector, chunkSize);
  if (chunks > *numBits) {
    chunks = *numBits;
  }
  if (chunks > BitVector_MaxBits()) {
    return Fail(DIVUVOV_INVAL);
  }
  // With a capacity of 1000, chunks of 128 and a start of 256, 744 sectors remain and make 6
  // chunks. Six chunks span 768 sectors, so the query is cut to 744. If the caller asked for only
  // 4 bits, it covers 512 sectors.
  uint64_t sectors = chunks * chunkSize;
  if (sectors > capacity - startSector) {
    sectors = capacity - startSector;
  }
  BitVector *vector = BitVector_AllocOrPanic(static_cast<uint32_t>(chunks));
  DivuVovError error = chain->interface->getAllocatedChunks(
      chain, firstLink, numLinks, chunkSize, startSector, sectors, 0, 0, flags, vector, nullptr);
  if (DivuVov_IsFailure(error)) {
    Log(LIB_PREFIX "%s: failed to get allocated sector bitmap with '%s' (%d).\n",
        "DivuVovGetAllocatedSectorChunksInRangeInt", DivuVov_Err2String(error),
        static_cast<int>(error));
    BitVector_Free(vector);
    return error;
  }
  *numBits = CeilDiv(sectors, chunkSize);
  *bitmap = vector;
  return Success();
}

DivuVovError DivuVov_GetAllocatedSectorChunksInRange(DiskHandle *handle, uint32_t firstLink,
                                                     uint32_t numLinks, uint64_t chunkSize,
                                                     uint64_t startSector, uint64_t *numBits,
                                                     BitVector **bitmap) {
  if (bitmap != nullptr) {
    *bitmap = nullptr;
  }
  if (numBits == nullptr || bitmap == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DivuVovError error = CheckRange(handle, firstLink, &numLinks, nullptr);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  return DivuVovGetAllocatedSectorChunksInRangeInt(handle, firstLink, numLinks, chunkSize,
                                                   startSector, numBits, bitmap, 0);
}

DivuVovError DivuVov_GetAllocatedSectorChunks(DiskHandle *handle, uint32_t firstLink,
                                              uint32_t numLinks, uint64_t *chunkSize,
                                              BitVector **bitmap) {
  if (bitmap != nullptr) {
    *bitmap = nullptr;
  }
  // numLinks is passed by value, so a count of 0 is still 0 here and is resolved again by the
  // range call below. That call also rejects a null bitmap.
  DivuVovError error = DivuVov_GetSectorChunkSize(handle, firstLink, numLinks, chunkSize);
  if (DivuVov_IsFailure(error)) {
    Log(LIB_PREFIX "%s: failed to get chunk size with '%s' (%d).\n",
        "DivuVov_GetAllocatedSectorChunks", DivuVov_Err2String(error), static_cast<int>(error));
    return error;
  }
  uint64_t capacity = handle->chain->capacity;
  // A chunk size of 0 is a possible successful answer when no link reports a grain. It has to be
  // caught before the division, and the test order does that.
  if (*chunkSize == 0 || capacity / *chunkSize > BitVector_MaxBits()) {
    Log(LIB_PREFIX "%s: the disk capacity [%" PRIu64
                   "] is too big. Can't return the bitmap for the full disk.\n",
        "DivuVov_GetAllocatedSectorChunks", capacity);
    return Fail(DIVUVOV_INVAL);
  }
  uint64_t numBits = CeilDiv(capacity, *chunkSize);
  error = DivuVov_GetAllocatedSectorChunksInRange(handle, firstLink, numLinks, *chunkSize, 0,
                                                  &numBits, bitmap);
  if (DivuVov_IsFailure(error)) {
    Log(LIB_PREFIX "%s: failed to get allocated sector chunks with '%s' (%d).\n",
        "DivuVov_GetAllocatedSectorChunks", DivuVov_Err2String(error), static_cast<int>(error));
  }
  return error;
}

/*
 * Space used and needed.
 */

DivuVovError DivuVov_GetLinksSpaceUsed(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                                       DiskLinkSpaceUsed *space) {
  if (space == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DivuVovError error = CheckRange(handle, firstLink, &numLinks, nullptr);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // The digest is measured before the disk, so a failure there returns with the caller's structure
  // untouched. Only the four counters are added up; the mask and thirdCounterLow remain those of
  // the disk itself.
  DiskHandle *digest = ListedDigestDisk(handle);
  DiskLinkSpaceUsed digestSpace = {};
  if (digest != nullptr) {
    error =
        digest->chain->interface->getSpaceUsed(digest->chain, firstLink, numLinks, &digestSpace);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  error = handle->chain->interface->getSpaceUsed(handle->chain, firstLink, numLinks, space);
  if (DivuVov_IsSuccess(error)) {
    for (int i = 0; i < 4; i++) {
      space->counters[i] += digestSpace.counters[i];
    }
  }
  return error;
}

DivuVovError DivuVov_GetSpaceUsedInfo(DiskHandle *handle, uint32_t linkOffset, uint32_t numLinks,
                                      bool skipDigest, DynArray *list) {
  if (!ValidHandle(handle) || list == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskChain *chain = handle->chain;
  DiskChainSpaceUsedInfo *info = nullptr;
  DivuVovError error = chain->interface->getSpaceUsedInfo(chain, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  DiskHandle *digest = skipDigest ? nullptr : ListedDigestDisk(handle);
  DiskChainSpaceUsedInfo *digestInfo = nullptr;
  if (digest != nullptr) {
    error = digest->chain->interface->getSpaceUsedInfo(digest->chain, &digestInfo);
    if (DivuVov_IsFailure(error)) {
      chain->interface->freeSpaceUsedInfo(info);
      return error;
    }
  }
  // Both structures are released through the interface of the chain that produced them. From here
  // on every return has to call this first.
  auto release = [&]() {
    chain->interface->freeSpaceUsedInfo(info);
    if (digestInfo != nullptr) {
      digest->chain->interface->freeSpaceUsedInfo(digestInfo);
    }
  };
  // This test comes first so that info->count - linkOffset cannot wrap in the next one. Unlike the
  // calls that use CheckRange, a count of 0 is not expanded here and gives an empty list.
  if (linkOffset >= info->count) {
    Log(LIB_PREFIX "Bogus linkOffset: %d. Total number of links: %d\n",
        static_cast<int>(linkOffset), static_cast<int>(info->count));
    release();
    return Fail(DIVUVOV_INVAL);
  }
  if (numLinks > info->count - linkOffset) {
    Log(LIB_PREFIX "Bogus numLinks:%d\n", static_cast<int>(numLinks));
    release();
    return Fail(DIVUVOV_INVAL);
  }
  // The list is set up only now, after every check has passed. After a failure the caller holds an
  // uninitialised list and must not free it; after success the caller releases it with
  // DivuVov_FreeNamedSpace.
  DynArray_Init(list, 0, sizeof(DivuVovNamedSpace));
  for (uint32_t index = linkOffset; index < linkOffset + numLinks; index++) {
    // The digest's link with the same index is counted beside the disk's. A digest with fewer
    // links supplies null for the rest, which the file loop treats as empty.
    const DiskLinkSpaceUsedInfo *links[] = {
        info->linkInfo[index],
        digestInfo != nullptr && index < digestInfo->count ? digestInfo->linkInfo[index] : nullptr};
    for (const DiskLinkSpaceUsedInfo *link : links) {
      for (uint32_t file = 0; link != nullptr && file < link->count; file++) {
        DivuVov_AddNamedSpace(link->fileSystems[file], link->files[file]->sizeBytes, list);
      }
    }
  }
  release();
  return Success();
}

DivuVovError DivuVov_BottomLinkSpaceUsed(DiskHandle *handle, bool /* flag */, uint64_t *bytes) {
  if (bytes != nullptr) {
    *bytes = 0;
  }
  if (!ValidHandle(handle) || bytes == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DynArray list;
  // Measures link 0 alone and leaves the digest out. The list is freed only on the success path,
  // because a failed call has not initialised it.
  DivuVovError error = DivuVov_GetSpaceUsedInfo(handle, 0, 1, true, &list);
  if (DivuVov_IsFailure(error)) {
    Log(LIB_PREFIX "%s: Failed to get the space used: %s (%d).\n", "DivuVov_BottomLinkSpaceUsed",
        DivuVov_Err2String(error), static_cast<int>(error));
    return error;
  }
  // A link whose files lie on several file systems uses what they use together.
  uint32_t count = DynArray_Count(&list);
  for (uint32_t index = 0; index < count; index++) {
    *bytes += static_cast<DivuVovNamedSpace *>(DynArray_AddressOf(&list, index))->bytes;
  }
  DivuVov_FreeNamedSpace(&list);
  return Success();
}

namespace {

/* Counts, window by window, the chunks the sources hold and the target does not. */
DivuVovError CountChunksToMove(DiskChain *chain, uint64_t chunkSize, uint32_t sourceFirst,
                               uint32_t sourceCount, uint32_t target, bool withTarget,
                               uint64_t *bytes) {
  *bytes = 0;
  uint64_t capacity = chain->capacity;
  // Working in windows keeps the vectors at 0x2000000 bits, or 4 MiB each, however large the disk
  // is. At 128 sectors per chunk one window spans 2 TiB.
  uint64_t windowSectors = kWindowChunks * chunkSize;
  BitVector *sources = BitVector_AllocOrPanic(static_cast<uint32_t>(kWindowChunks));
  BitVector *targets =
      withTarget ? BitVector_AllocOrPanic(static_cast<uint32_t>(kWindowChunks)) : nullptr;
  DivuVovError error = Success();
  for (uint64_t start = 0; start < capacity; start += windowSectors) {
    uint64_t sectors = capacity - start < windowSectors ? capacity - start : windowSectors;
    uint64_t chunks = CeilDiv(sectors, chunkSize);
    // The vectors are reused for each window and the query only adds bits, so the part about to be
    // used has to be cleared of the previous window's result.
    BitVector_AssignRange(sources, 0, static_cast<uint32_t>(chunks), false);
    uint64_t extra = 0;
    error = chain->interface->getAllocatedChunks(chain, sourceFirst, sourceCount, chunkSize, start,
                                                 sectors, 0, 0, 0, sources, &extra);
    if (DivuVov_IsSuccess(error) && targets != nullptr) {
      BitVector_AssignRange(targets, 0, static_cast<uint32_t>(chunks), false);
      error = chain->interface->getAllocatedChunks(chain, target, 1, chunkSize, start, sectors, 0,
                                                   0, 0, targets, nullptr);
    }
    if (DivuVov_IsFailure(error)) {
      break;
    }
    uint32_t index = 0;
    uint64_t moved = 0;
    // The last window is usually shorter, and only its own chunks were cleared. Bits beyond them
    // may remain from the window before, so an index at or past chunks ends the count.
    while (index < chunks && BitVector_NextBit(sources, index, true, &index) && index < chunks) {
      // Only chunks the target lacks make it grow. If the sources hold chunks 0, 1 and 5 and the
      // target holds 1, two chunks count, which at 128 sectors is 2 * 128 * 512 = 131072 bytes.
      // Without a target every source chunk counts, and the bytes the query reported are added in
      // whole sectors.
      if (targets == nullptr || !BitVector_Test(targets, index)) {
        moved++;
      }
      index++;
    }
    *bytes += (moved * chunkSize + (targets == nullptr ? extra / kSectorSize : 0)) * kSectorSize;
  }
  BitVector_Free(sources);
  BitVector_Free(targets);
  return error;
}

}  // namespace

DivuVovError DivuVovSpaceNeededForCombineInt(DiskHandle *handle, uint32_t firstLink,
                                             uint32_t numLinks, bool downward, bool precise,
                                             uint64_t *bytes) {
  *bytes = 0;
  DiskChain *chain = handle->chain;
  DiskChainInfo *info = nullptr;
  DivuVovError error = chain->interface->getInfo(chain, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  uint32_t total = info->numLinks;
  if (downward && DivuVov_CreateTypeHasAttribute(info->linkInfo[0]->createType, DIVUVOV_CTA_ZELT)) {
    Log(LIB_PREFIX "Cannot downward combine zelt disks.\n");
    DiskChainFreeInfo(info);
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  if (numLinks < 2 || numLinks > total || firstLink > total - numLinks) {
    Log(LIB_PREFIX "bogus numLinks, linkOffset or their sum:%d %d, chainLen = %d\n",
        static_cast<int>(numLinks), static_cast<int>(firstLink), static_cast<int>(total));
    DiskChainFreeInfo(info);
    return Fail(DIVUVOV_INVAL);
  }
  uint32_t last = firstLink + numLinks - 1;
  // For links 1 to 3, a downward combine writes into link 3 and takes links 1 and 2 as sources,
  // while an upward one writes into link 1 and takes links 2 and 3.
  uint32_t target = downward ? last : firstLink;
  uint32_t targetType = info->linkInfo[target]->createType;
  uint32_t lastType = info->linkInfo[last]->createType;
  uint64_t capacityBytes = chain->capacity * kSectorSize;
  if (DivuVov_IsSparseCreateType(targetType)) {
    // A handle opened without IO cannot have the chunks of such create types counted, so the full
    // capacity is returned as the upper bound, even when a precise answer was asked for.
    bool noIO = (handle->flags & OPEN_NOIO) != 0;
    if (noIO && (DivuVov_CreateTypeHasAttribute(targetType, DIVUVOV_CTA_SPACE_NEEDED) ||
                 DivuVov_CreateTypeHasAttribute(lastType, DIVUVOV_CTA_SPACE_NEEDED))) {
      *bytes = capacityBytes;
    } else if (precise && targetType != DIVUVOV_CREATETYPE_SESPARSE &&
               lastType != DIVUVOV_CREATETYPE_SESPARSE) {
      uint64_t chunkSize = DivuVovChunkSizeOfLinks(info, firstLink, numLinks);
      if (chunkSize == 0) {
        chunkSize = 128;
      }
      uint32_t sourceFirst = downward ? firstLink : firstLink + 1;
      error = CountChunksToMove(chain, chunkSize, sourceFirst, numLinks - 1, target, true, bytes);
      if (DivuVov_IsFailure(error)) {
        Log(LIB_PREFIX "%s: Failed to get allocated chunks for source disk(s).\n",
            "DivuVovSpaceNeededForCombineInt");
      }
    } else {
      // The cheaper estimate sums the allocated bytes of all the links, the target's own included,
      // and so can exceed what the combine really adds. It is capped at the capacity. SESPARSE
      // links take this path even for a precise request.
      DiskLinkSpaceUsed space = {};
      error = chain->interface->getSpaceUsed(chain, firstLink, numLinks, &space);
      if (DivuVov_IsSuccess(error)) {
        *bytes = space.counters[1] < capacityBytes ? space.counters[1] : capacityBytes;
      }
    }
  } else {
    /* A flat target holds every sector already: it grows by nothing. */
    *bytes = 0;
  }
  DiskChainFreeInfo(info);
  return error;
}

DivuVovError DivuVov_SpaceNeededForCombine(DiskHandle *handle, uint32_t firstLink,
                                           uint32_t numLinks, bool downward, bool precise,
                                           uint64_t *bytes) {
  if (!ValidHandle(handle) || bytes == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  *bytes = 0;
  /* The digest disks are combined with the disk; a digest that cannot tell counts as nothing. */
  uint64_t digestBytes = 0;
  // The digest's links are addressed with the same first link and count as the disk's, so its
  // chain has to run parallel to the disk's.
  DiskHandle *digest = ListedDigestDisk(handle);
  if (digest != nullptr) {
    DivuVovError digestError = DivuVovSpaceNeededForCombineInt(digest, firstLink, numLinks,
                                                               downward, precise, &digestBytes);
    if (DivuVov_IsFailure(digestError)) {
      Log(LIB_PREFIX "%s: failed to get space for digest combine operation: %s (%d).\n",
          "DivuVov_SpaceNeededForCombine", DivuVov_Err2String(digestError),
          static_cast<int>(digestError));
      digestBytes = 0;
    }
  }
  DivuVovError error =
      DivuVovSpaceNeededForCombineInt(handle, firstLink, numLinks, downward, precise, bytes);
  if (DivuVov_IsFailure(error)) {
    Log(LIB_PREFIX "%s: failed to get space for combine operation: %s (%d).\n",
        "DivuVov_SpaceNeededForCombine", DivuVov_Err2String(error), static_cast<int>(error));
    return error;
  }
  *bytes += digestBytes;
  return error;
}

DivuVovError DivuVovSpaceNeededForCloneInt(DiskHandle *handle, uint32_t destinationType,
                                           uint64_t *bytes) {
  *bytes = 0;
  DiskChain *chain = handle->chain;
  DiskChainInfo *info = nullptr;
  DivuVovError error = chain->interface->getInfo(chain, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // The source is judged by the create type of its last link, and a destination type of 0 means
  // the same type as that.
  uint32_t sourceType = info->linkInfo[info->numLinks - 1]->createType;
  if (destinationType == 0) {
    destinationType = sourceType;
  }
  uint64_t margin = divuVovMiscOptions.freeSpaceMarginSectors * kSectorSize;
  uint64_t capacityBytes = chain->capacity * kSectorSize;
  bool noIO = (handle->flags & OPEN_NOIO) != 0;
  // If either side is not sparse the clone is charged the full capacity, whatever is allocated.
  // The margin is added in every branch that succeeds.
  if (!DivuVov_IsSparseCreateType(sourceType) || !DivuVov_IsSparseCreateType(destinationType) ||
      (noIO && DivuVov_CreateTypeHasAttribute(sourceType, DIVUVOV_CTA_SPACE_NEEDED))) {
    *bytes = capacityBytes + margin;
  } else if (sourceType == DIVUVOV_CREATETYPE_SESPARSE ||
             destinationType == DIVUVOV_CREATETYPE_SESPARSE) {
    DiskLinkSpaceUsed space = {};
    error = chain->interface->getSpaceUsed(chain, 0, info->numLinks, &space);
    *bytes = space.counters[1] + margin;
  } else {
    uint64_t chunkSize = DivuVovChunkSizeOfLinks(info, 0, info->numLinks);
    if (chunkSize == 0) {
      chunkSize = 128;
    }
    // A clone has no target that already holds data, so all links are sources and the target index
    // is ignored.
    error = CountChunksToMove(chain, chunkSize, 0, info->numLinks, 0, false, bytes);
    if (DivuVov_IsFailure(error)) {
      Log(LIB_PREFIX "%s: Failed to get allocated chunks in cloned disk.\n",
          "DivuVovSpaceNeededForCloneInt");
    } else {
      *bytes += margin;
    }
  }
  DiskChainFreeInfo(info);
  return error;
}

DivuVovError DivuVov_SpaceNeededForClone(DiskHandle *handle, uint32_t destinationType,
                                         uint64_t *bytes) {
  if (!ValidHandle(handle) || bytes == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  /* A clone carries the digest disk along; a digest that cannot tell counts as nothing. */
  uint64_t digestBytes = 0;
  DiskHandle *digest = ListedDigestDisk(handle);
  if (digest != nullptr) {
    // The digest's figure includes a margin of its own, so the total for a disk with a digest
    // contains the margin twice.
    DivuVovError digestError = DivuVovSpaceNeededForCloneInt(digest, destinationType, &digestBytes);
    if (DivuVov_IsFailure(digestError)) {
      Log(LIB_PREFIX "%s: failed to get space for digest clone operation: %s (%d).\n",
          "DivuVov_SpaceNeededForClone", DivuVov_Err2String(digestError),
          static_cast<int>(digestError));
      digestBytes = 0;
    }
  }
  DivuVovError error = DivuVovSpaceNeededForCloneInt(handle, destinationType, bytes);
  if (DivuVov_IsFailure(error)) {
    Log(LIB_PREFIX "%s: failed to get space for clone operation: %s (%d).\n",
        "DivuVov_SpaceNeededForClone", DivuVov_Err2String(error), static_cast<int>(error));
    return error;
  }
  *bytes += digestBytes;
  return error;
}

/*
 * Attach test and fragmentation.
 */

DivuVovError DivuVov_IsAttachPossible(DiskHandle *child, DiskHandle *parent) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(child) || !DivuVovHandleIsValid(parent)) {
    return Fail(DIVUVOV_INVAL);
  }
  // The question goes to the parent's chain with the child's as the argument, so swapping the two
  // handles asks something different.
  return parent->chain->interface->isAttachPossible(parent->chain, child->chain);
}

DivuVovError DivuVov_GetFragmentation(DiskHandle *handle, uint32_t *percent) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle) || percent == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  return handle->chain->interface->getFragmentation(handle->chain, percent);
}

/*
 * Grain invalidation of a run of links.
 */

DivuVovError DivuVov_ScanAllocatedChunks(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                                         DivuVovProgressFunc progress, void *progressData,
                                         uint64_t chunkSize, BitVector *chunks) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle) || !IsPowerOfTwo(chunkSize) || chunks == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskChain *chain = handle->chain;
  DiskChainInfo *info = nullptr;
  DivuVovError error = DiskChainGetInfo(chain, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  uint32_t total = info->numLinks;
  // Written without a sum that could overflow. With 4 links and first link 1, a count of 3 passes
  // because 2 < 3, and a count of 4 fails. A count of 0 passes and is expanded below.
  if (firstLink >= total || (numLinks != 0 && numLinks - 1 >= total - firstLink)) {
    DiskChainFreeInfo(info);
    return Fail(DIVUVOV_INVAL);
  }
  if (numLinks == 0) {
    numLinks = total - firstLink;
  }
  uint32_t last = firstLink + numLinks - 1;
  uint64_t unit = 0;
  bool asGiven = false;
  if (DivuVov_IsSparseCreateType(info->linkInfo[last]->createType)) {
    unit = DivuVovChunkSizeOfLinks(info, firstLink, numLinks);
  } else if (numLinks == 1) {
    // A single flat link has no grain to convert to, so the caller's bitmap and chunk size are
    // used unchanged. The same happens when the links report no grain or one equal to chunkSize.
    asGiven = true;
  } else {
    unit = DivuVovChunkSizeOfLinks(info, firstLink, numLinks - 1);
  }
  BitVector *vector = chunks;
  uint64_t size = chunkSize;
  if (!asGiven && unit != 0 && unit != chunkSize) {
    uint64_t capacity = info->linkInfo[0]->capacity;
    uint64_t units = CeilDiv(capacity, unit);
    if (units > BitVector_MaxBits()) {
      DiskChainFreeInfo(info);
      return Fail(DIVUVOV_INVAL);
    }
    vector = BitVector_AllocOrPanic(static_cast<uint32_t>(units));
    uint32_t wordCount = (chunks->numBits + 31) / 32;
    for (uint32_t word = 0; word < wordCount; word++) {
      uint32_t bits = chunks->words[word];
      // Visits the set bits of a word from the lowest up, clearing each in turn. Bits past numBits
      // in the last word are padding and must not be taken for chunks.
      while (bits != 0) {
        uint32_t bit = static_cast<uint32_t>(__builtin_ctz(bits));
        bits &= bits - 1;
        uint64_t caller = static_cast<uint64_t>(word) * 32 + bit;
        if (caller >= chunks->numBits) {
          break;
        }
        if (unit > chunkSize) {
          /* A unit is dropped only when every chunk of it is marked: data another chunk of the
           * unit still holds must survive. */
          uint64_t per = unit / chunkSize;
          uint64_t target = caller / per;
          uint64_t first = target * per;
          bool whole = true;
          for (uint64_t other = first; other < first + per && whole; other++) {
            // With chunks of 16 and a unit of 128, chunks 8 to 15 must all be marked before unit 1
            // is. Chunks beyond the caller's bitmap count as unmarked, so a unit it covers only in
            // part is kept. The test runs again for each marked chunk of a unit, which merely sets
            // the same bit again.
            whole = other < chunks->numBits && BitVector_Test(chunks, static_cast<uint32_t>(other));
          }
          if (whole && target < units) {
            BitVector_Set(vector, static_cast<uint32_t>(target));
          }
        } else {
          // The opposite case splits a chunk into whole units: chunk 3 of 128 sectors at a unit of
          // 16 marks units 24 to 31. Units past the end of the disk are cut off.
          uint64_t per = chunkSize / unit;
          for (uint64_t target = caller * per; target < caller * per + per && target < units;
               target++) {
            BitVector_Set(vector, static_cast<uint32_t>(target));
          }
        }
      }
    }
    size = unit;
  }
  error = chain->interface->invalidate(chain, firstLink, numLinks, size, progress, progressData,
                                       vector);
  if (vector != chunks) {
    BitVector_Free(vector);
  }
  DiskChainFreeInfo(info);
  return error;
}

/*
 * Combine through an open disk.
 */

namespace {

struct CombineRun {
  // The run is allocated zeroed, so the flags start false and destTracker null. An asynchronous
  // run is freed by CombineFinished. A synchronous one, or one that failed to start, is freed by
  // DivuVovCombine. done, chunkReady and result are used only by synchronous runs.
  DiskHandle *handle;
  DivuVovCompletionFunc completion;
  void *completionData;
  bool synchronous;
  bool done;
  bool chunkReady;
  DivuVovError result;
  DivuVovCompletionFunc callerChunkReady;
  void *callerChunkReadyData;
  /* The destination's tracker while a combine that takes in the top link runs. */
  ChangeTracker *destTracker;
};

void RestoreHints(DiskChain *chain) {
  chain->interface->setPerformanceHint(chain, 0);
  chain->interface->setPerformanceHint(chain, 2);
}

/* The destination takes over the top link's change history, so that the combined disk opens with
 * a tracker that still answers for every change made to the chain's data. */
DivuVovError FinishCombineTracker(CombineRun *run, DivuVovError error) {
  // No tracker was prepared, or it was already handed over. Clearing destTracker below means that
  // EndCombine is called once per run at most.
  if (run->destTracker == nullptr) {
    return error;
  }
  ChangeTracker *tracker = run->handle->changeTracker;
  // The top's history is flushed before it is handed over, and only after a combine that
  // succeeded. In the other cases EndCombine still runs, with success false, so the destination's
  // tracker does not stay open.
  bool success = !DivuVov_IsFailure(error) && tracker != nullptr &&
                 ChangeTracker_Flush(tracker, true) == CTK_OK;
  uint32_t code = ChangeTracker_EndCombine(run->destTracker, tracker, success);
  run->destTracker = nullptr;
  if (success && code != CTK_OK) {
    Log(LIB_PREFIX "Combine: Failed to hand the change tracker to the destination (%u).\n", code);
    return DivuVov_MakeErrorFromChangeTracker(code);
  }
  return error;
}

void CombineFinished(void *data, DivuVovError error) {
  auto *run = static_cast<CombineRun *>(data);
  // Done before anyone is told the result, so a failed tracker hand-over is reported as the result
  // of the combine.
  error = FinishCombineTracker(run, error);
  // The synchronous caller is still looping on this run in DivuVovCombine, so the result is only
  // recorded and the run must not be freed here.
  if (run->synchronous) {
    RestoreHints(run->handle->chain);
    run->result = error;
    run->done = true;
    return;
  }
  DivuVovCompletionFunc completion = run->completion;
  void *completionData = run->completionData;
  free(run);
  if (completion != nullptr) {
    completion(completionData, error);
  }
}

void CombineChunkReady(void *data, DivuVovError error) {
  auto *run = static_cast<CombineRun *>(data);
  if (run->synchronous) {
    // Only sets a flag; the loop in DivuVovCombine asks for the next chunk. Asking from inside
    // this callback could nest one call deeper for every chunk.
    run->chunkReady = true;
  } else if (run->callerChunkReady != nullptr) {
    run->callerChunkReady(run->callerChunkReadyData, error);
  }
}

}  // namespace

// Without a completion function the call blocks until the combine is over and returns its result.
// With one it returns Async once the combine has started, and the result goes to the callback.
// Failures before the start are returned directly and the callback is not called.
DivuVovError DivuVovCombine(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                            DivuVovProgressFunc progress, void *progressData,
                            DivuVovCompletionFunc completion, void *completionData,
                            DivuVovCompletionFunc chunkReady, void *chunkReadyData, uint32_t flags,
                            bool downward) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle) || numLinks < 2) {
    Log(LIB_PREFIX "Invalid handle or numLinksToCombine.\n");
    return Fail(DIVUVOV_INVAL);
  }
  DiskChain *chain = handle->chain;
  DiskChainInfo *info = nullptr;
  DivuVovError error = chain->interface->getInfo(chain, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  if (numLinks > info->numLinks || firstLink > info->numLinks - numLinks) {
    DiskChainFreeInfo(info);
    Log(LIB_PREFIX "Invalid handle or numLinksToCombine.\n");
    return Fail(DIVUVOV_INVAL);
  }
  uint32_t target = downward ? firstLink + numLinks - 1 : firstLink;
  const char *targetFile = info->linkInfo[target]->fileName;
  // Free space is measured where the target's file lies, since that is the file that grows.
  // targetFile points into info, so info is freed only after its last use in the message below.
  uint64_t freeBytes = File_GetFreeSpace(targetFile, false);
  if (freeBytes == UINT64_MAX) {
    Log(LIB_PREFIX "Combine: Could not get free space on disk using %s.\n", targetFile);
    DiskChainFreeInfo(info);
    return Fail(DIVUVOV_INVAL);
  }
  DiskChainFreeInfo(info);

  uint64_t needed = 0;
  // The cheap estimate may be too high but is enough when the space suffices. Only when it does
  // not is the slower chunk count made, so a combine is refused on the precise figure alone.
  error = DivuVov_SpaceNeededForCombine(handle, firstLink, numLinks, downward, false, &needed);
  if (DivuVov_IsFailure(error)) {
    Log(LIB_PREFIX "Combine: Failed to get (imprecise) space requirements.\n");
    return error;
  }
  if (freeBytes < needed) {
    Log(LIB_PREFIX "Free disk space is less than imprecise space neeeded for combine (0x%" PRIx64
                   " < 0x%" PRIx64 ", in sectors). Getting precise space needed for combine...\n",
        freeBytes / kSectorSize, needed / kSectorSize);
    error = DivuVov_SpaceNeededForCombine(handle, firstLink, numLinks, downward, true, &needed);
    if (DivuVov_IsFailure(error)) {
      Log(LIB_PREFIX "Combine: Failed to get (precise) space requirements.\n");
      return error;
    }
    if (freeBytes < needed) {
      Log(LIB_PREFIX "Insufficient space for combine. Have %" PRIu64 " bytes, need %" PRIu64
                     " bytes.\n",
          freeBytes, needed);
      // The error carries the space needed in units of 65536 bytes, rounded up: 100000 bytes
      // become 2. The coarser unit lets larger amounts fit in its 32-bit field.
      uint64_t units = CeilDiv(needed, 65536);
      return DivuVov_MakeError(DIVUVOV_NOSPACE, static_cast<uint32_t>(units), 0);
    }
  }
  Log(LIB_PREFIX "%s Combine %u links at %u. Need %" PRIu64 " MB of free space (%" PRIu64
                 " MB available)\n",
      downward ? "Downward" : "Upward", numLinks, firstLink, needed >> 20, freeBytes >> 20);
  // The digest's links are combined before the disk's own, and a failure there returns before any
  // of the disk's links are changed.
  if (handle->digest != nullptr) {
    error = DivuVovDigestCombine(handle, firstLink, numLinks,
                                 completion != nullptr && chunkReady != nullptr, flags, downward);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }

  bool synchronous = completion == nullptr;
  if (synchronous) {
    // CombineFinished resets these hints at the end of a synchronous run, and the failure paths
    // below do it when that callback will not run. A new early return after this point has to
    // restore them too.
    error = chain->interface->setPerformanceHint(chain, 1);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    chain->interface->setPerformanceHint(chain, 3);
  }
  auto *run = static_cast<CombineRun *>(Util_SafeCalloc(1, sizeof(CombineRun)));
  run->handle = handle;
  run->completion = completion;
  run->completionData = completionData;
  run->synchronous = synchronous;
  run->callerChunkReady = chunkReady;
  run->callerChunkReadyData = chunkReadyData;
  /* A downward combine that takes in the top link makes the destination the disk's new top once
   * the sources are gone; it gets a tracking file of its own, named in its descriptor, that the
   * completion fills with the top's history. */
  if (handle->changeTracker != nullptr && downward && firstLink == 0 &&
      ChangeTracker_GetFileName(handle->changeTracker) != nullptr) {
    // The information fetched earlier has been freed, so it is read again. As firstLink is 0 here,
    // numLinks - 1 is the destination's index in the chain.
    DiskChainInfo *destInfo = nullptr;
    error = chain->interface->getInfo(chain, &destInfo);
    if (!DivuVov_IsFailure(error)) {
      uint32_t code = ChangeTracker_CreateForNewDisk(handle->changeTracker,
                                                     destInfo->linkInfo[numLinks - 1]->fileName,
                                                     true, false, &run->destTracker);
      if (code != CTK_OK) {
        error = DivuVov_MakeErrorFromChangeTracker(code);
      } else if (run->destTracker != nullptr) {
        error = chain->interface->setChangeTrackPath(chain, numLinks - 1,
                                                     ChangeTracker_GetFileName(run->destTracker));
        if (DivuVov_IsFailure(error)) {
          // A tracking file that the destination's descriptor does not name would be left
          // orphaned, so it is removed. The pointer is cleared because the run no longer has a
          // tracker to finish.
          ChangeTracker_Unlink(run->destTracker);
          run->destTracker = nullptr;
        }
      }
      DiskChainFreeInfo(destInfo);
    }
    if (DivuVov_IsFailure(error)) {
      if (synchronous) {
        RestoreHints(chain);
      }
      free(run);
      Log(LIB_PREFIX "Combine: Failed to prepare the change tracker: %s (%d).\n",
          DivuVov_Err2String(error), static_cast<int>(error));
      return error;
    }
  }
  // A synchronous run is always chunked, with the loop below asking for each chunk. An
  // asynchronous one is chunked only when the caller gave a chunkReady function and can ask for
  // them.
  bool chunked = synchronous || chunkReady != nullptr;
  error = chain->interface->combine(chain, firstLink, numLinks, 0, progress, progressData,
                                    CombineFinished, run, CombineChunkReady, run, chunked,
                                    (flags & DIVUVOV_COMBINE_UPDATE_READ_CACHE) != 0,
                                    (flags & DIVUVOV_COMBINE_SKIP_UNALLOCATED) != 0, !downward);
  if (DivuVov_IsFailure(error) && !IsAsync(error)) {
    if (synchronous) {
      RestoreHints(chain);
    }
    // The combine did not start, so the clean-up CombineFinished would have done happens here. The
    // tracker is finished before the run is freed, because it is reached through the run.
    FinishCombineTracker(run, error);
    free(run);
    Log(LIB_PREFIX "Failed to combine : %s (%d).\n", DivuVov_Err2String(error),
        static_cast<int>(error));
    return error;
  }
  // Tests the local copy and not the run's field: an asynchronous combine may already have
  // completed, and CombineFinished has then freed the run.
  if (!synchronous) {
    return Async();
  }
  /* Chunks that complete later ask for the next one; without a caller the loop here does. */
  while (!run->done) {
    chain->interface->flush(chain);
    if (run->done) {
      break;
    }
    if (run->chunkReady) {
      // Cleared before the next chunk is requested, because that request may finish at once and
      // set the flag again. Clearing it afterwards would lose that signal.
      run->chunkReady = false;
      chain->interface->combineNextChunk(chain);
    } else if (chain->combine == nullptr) {
      break;
    } else {
      /* A flush that left the chunk neither done nor ready: nothing more will move it. */
      chain->interface->combineCancel(chain);
    }
  }
  error = run->result;
  free(run);
  if (DivuVov_IsFailure(error)) {
    Log(LIB_PREFIX "Failed to combine : %s (%d).\n", DivuVov_Err2String(error),
        static_cast<int>(error));
  }
  return error;
}

/*
 * The public forms of the combine.
 */

DivuVovError DivuVov_Combine(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                             DivuVovProgressFunc progress, void *progressData) {
  // With neither callback given, DivuVovCombine takes its synchronous path, so the result returned
  // is that of the finished combine.
  return DivuVov_CombineAsync(handle, firstLink, numLinks, progress, progressData, nullptr, nullptr,
                              nullptr, nullptr);
}

DivuVovError DivuVov_CombineAsync(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                                  DivuVovProgressFunc progress, void *progressData,
                                  DivuVovCompletionFunc chunkReady, void *chunkReadyData,
                                  DivuVovCompletionFunc completion, void *completionData) {
  // The callback pairs change places: this function takes chunkReady before completion, while
  // DivuVovCombine takes completion first. Both have the same type, so the compiler would not
  // notice a mix-up. The final true selects the downward direction.
  return DivuVovCombine(handle, firstLink, numLinks, progress, progressData, completion,
                        completionData, chunkReady, chunkReadyData, 0, true);
}

DivuVovError DivuVov_CombineEx(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                               DivuVovProgressFunc progress, void *progressData,
                               DivuVovCompletionFunc chunkReady, void *chunkReadyData,
                               DivuVovCompletionFunc completion, void *completionData,
                               bool skipUnallocated) {
  // This form always asks for the read cache to be updated, and skipping unallocated data is the
  // caller's choice. It combines downward, as DivuVov_CombineAsync does.
  uint32_t flags =
      DIVUVOV_COMBINE_UPDATE_READ_CACHE | (skipUnallocated ? DIVUVOV_COMBINE_SKIP_UNALLOCATED : 0);
  return DivuVovCombine(handle, firstLink, numLinks, progress, progressData, completion,
                        completionData, chunkReady, chunkReadyData, flags, true);
}

DivuVovError DivuVov_CombineEx2(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                                DivuVovProgressFunc progress, void *progressData,
                                DivuVovCompletionFunc chunkReady, void *chunkReadyData,
                                DivuVovCompletionFunc completion, void *completionData) {
  // The final false makes this the upward form: the data moves into firstLink, which is the
  // target, and not into the last link of the run.
  return DivuVovCombine(handle, firstLink, numLinks, progress, progressData, completion,
                        completionData, chunkReady, chunkReadyData, 0, false);
}

namespace {

/* NOINIT or INVAL before a combine call on the handle, else success. */
DivuVovError CheckCombineHandle(DiskHandle *handle) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  return DivuVovHandleIsValid(handle) ? Success() : Fail(DIVUVOV_INVAL);
}

}  // namespace

// For a caller that drives a chunked combine through its own chunkReady function. A synchronous
// combine asks for its chunks itself.
DivuVovError DivuVov_CombineNextChunk(DiskHandle *handle) {
  DivuVovError error = CheckCombineHandle(handle);
  return DivuVov_IsSuccess(error) ? DivuVovCombineNextChunk(handle) : error;
}

DivuVovError DivuVov_CombineCancel(DiskHandle *handle) {
  DivuVovError error = CheckCombineHandle(handle);
  return DivuVov_IsSuccess(error) ? DivuVovCombineCancel(handle) : error;
}
