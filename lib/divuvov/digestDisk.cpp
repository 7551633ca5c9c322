/*
 * Digest disks of a disk: enabling (create, initialise and hash), recomputing and removing them.
 */
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bitvector.h"
#include "digestLib.h"
#include "diskCreateInt.h"
#include "diskHandleInt.h"
#include "diskSpaceInt.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "file.h"
#include "log.h"
#include "objLib.h"

namespace {

// Keeps a digest disk of block hashes beside a disk and records it in the disk's database under
// digestFilename and digestType. Enabling walks the chain from the base up, so that a link's
// digest disk can be a child of the one below, and CreateAndProcess makes, fills and names one
// digest at a time; disabling walks from the top down. Functions that take a path open and close
// the disks themselves, while those that take a handle work on its open digest and store its state
// before the digest disk is grown, cloned or combined. Entries are written after the digest they
// name is in place.
#define DIGEST_PREFIX "DIVUVOV-LIB   : "

DivuVovError Error(uint32_t code) {
  return DivuVov_MakeError(code, 0, 0);
}

// Zero is refused explicitly, because the bit test alone would accept it. For 8 the test gives 8 &
// 7 = 0, for 6 it gives 6 & 5 = 4.
bool PowerOfTwo(uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// The standard place of a disk's digest, derived from the disk's path alone, so it can be found
// without opening the disk. The name comes back as an allocated string, which is copied and freed
// here.
std::string DigestPathOf(const char *path) {
  char *name = DivuVovExtentFileName(path, -1, "digest");
  std::string result = name;
  free(name);
  return result;
}

// The database entry holds this bare name, which is resolved against the disk's own path when it
// is read. "/a/b" gives "b", and a path without a slash is returned whole.
std::string BaseName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string &path) {
  return File_GetAttributes(path.c_str(), nullptr) == 0;
}

// The two entries are removed independently and a failure is only logged, so a missing first entry
// does not keep the second one from going.
void RemoveEntries(DiskHandle *handle, const char *op) {
  if (DivuVov_IsFailure(DivuVov_DBRemove(handle, "digestFilename"))) {
    Log(DIGEST_PREFIX "%s: could not remove DDB_DIGEST.\n", op);
  }
  if (DivuVov_IsFailure(DivuVov_DBRemove(handle, "digestType"))) {
    Log(DIGEST_PREFIX "%s: could not remove DDB_DIGEST_TYPE.\n", op);
  }
}

/* Makes, hashes and records the digest of one link of a chain: the base link's digest disk is a
 * disk of its own, a higher link's a child of the digest disk below (lowerDigest). */
DivuVovError CreateAndProcess(const char *path, KeySafeUserRing *ring, DivuVovProgressFunc progress,
                              void *progressData, const DigestLibParams *params, uint32_t options,
                              uint32_t adapter, const std::string &lowerDigest, uint32_t linkIndex,
                              uint32_t linkCount) {
  // An empty lowerDigest is the sole mark of a base link. It decides below between a disk of its
  // own and a child, and it is passed on to the digest's initialisation and hashing.
  const bool isBase = lowerDigest.empty();
  const char *op = "DivuVovDigestDiskCreateAndProcess";
  // Bit 2 of options leaves the hashes uncomputed: 0 hashes, 2 and 3 do not. Without hashing the
  // allocation bitmap is not fetched either.
  const bool hash = (options & 2) == 0;
  DiskHandle *handle = nullptr;
  DivuVovError error = DivuVov_Open(path, OPEN_RDONLY | OPEN_LOCK, ring, &handle);
  if (DivuVov_IsFailure(error)) {
    Log(DIGEST_PREFIX "%s: '%s' failed to open with OPEN_RDONLY %s (%d)\n", op, path,
        DivuVov_Err2String(error), static_cast<int>(error));
    return error;
  }
  DivuVovInfo *info = nullptr;
  error = DivuVov_GetInfo(handle, &info);
  BitVector *allocated = nullptr;
  uint64_t capacity = 0;
  uint32_t cid = 0;
  if (DivuVov_IsSuccess(error)) {
    capacity = info->capacity;
    cid = info->contentID;
    DivuVov_FreeInfo(info);
    if (hash) {
      // One bit stands for 2048 sectors, rounded up so that a partial last chunk has its own: 5000
      // sectors give (5000 + 2047) / 2048 = 3 bits.
      uint64_t numBits = (capacity + 2047) / 2048;
      // A failure here does not touch error; the null bitmap carries it past the close of the
      // handle to the check that follows.
      if (DivuVov_IsFailure(DivuVov_GetAllocatedSectorChunksInRange(handle, 0, 0, 2048, 0, &numBits,
                                                                    &allocated))) {
        allocated = nullptr;
      }
    }
  }
  // The read-only handle is done once capacity, content ID and bitmap are known. It is reset to
  // null because the cleanup at the end closes whatever handle is then set, which must be the
  // second one.
  DivuVov_Close(handle);
  handle = nullptr;
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  if (hash && allocated == nullptr) {
    Log(DIGEST_PREFIX "%s: '%s' cannot retrieve bitmap %s (%d)\n", op, path, "", 0);
    return Error(DIVUVOV_DIGEST);
  }

  const std::string digestPath = DigestPathOf(path);
  uint64_t size = 0;
  // From here on nothing returns early. Each step runs only while result is a success, so that
  // every path reaches the closing, freeing and unlinking at the end.
  DivuVovError result = Success();
  if (DigestLib_FileGetCreateSize(capacity, params, &size) != 0) {
    result = Error(DIVUVOV_DIGEST);
  }
  // A file left under the standard name would stand in the way of the new digest disk, so it goes
  // first; if it cannot be removed, nothing is created.
  if (DivuVov_IsSuccess(result) && Exists(digestPath) &&
      DivuVov_IsFailure(DivuVov_Unlink(digestPath.c_str(), nullptr))) {
    Log(DIGEST_PREFIX "%s: could not delete pre-existing disk '%s': %s (%d).\n", op,
        digestPath.c_str(), strerror(errno), errno);
    result = Error(DIVUVOV_DIGEST);
  }
  bool created = false;
  if (DivuVov_IsSuccess(result)) {
    // The computed size serves the base digest alone. A higher link's digest takes its parameters
    // from the digest disk below it through DivuVov_InitChildCreateParam.
    if (isBase) {
      DivuVovCreateParam create;
      memset(&create, 0, sizeof create);
      create.createType = DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE;
      create.adapterType = adapter;
      create.capacity = size;
      create.fileName = digestPath.c_str();
      create.sparse.grainSize = 128;
      error = DivuVov_Create(&create, nullptr, nullptr);
    } else {
      DiskHandle *lower = nullptr;
      error = DivuVov_Open(lowerDigest.c_str(), OPEN_NOIO | OPEN_RDONLY, nullptr, &lower);
      if (DivuVov_IsSuccess(error)) {
        Log(DIGEST_PREFIX " %s: creating child '%s'.\n", op, digestPath.c_str());
        DivuVovCreateParam create;
        error = DivuVov_InitChildCreateParam(lower, digestPath.c_str(), &create);
        if (DivuVov_IsSuccess(error)) {
          create.createFlags |= DIVUVOV_CREATE_NO_DIGEST_CHILD;
          error = DivuVov_CreateChild(lower, &create, nullptr, nullptr);
        }
        DivuVov_Close(lower);
      }
    }
    if (DivuVov_IsFailure(error)) {
      Log(DIGEST_PREFIX "%s: failed to create child disk: %s (%d).\n", op,
          DivuVov_Err2String(error), static_cast<int>(error));
      result = Error(DIVUVOV_DIGEST);
    } else {
      // Set before the marking and initialising that can still fail, so that the cleanup removes a
      // digest disk made by this call and does not unlink one it failed to create.
      created = true;
      DiskHandle *digestDisk = nullptr;
      error = DivuVov_Open(digestPath.c_str(), 0, nullptr, &digestDisk);
      if (DivuVov_IsFailure(error)) {
        Log(DIGEST_PREFIX "%s: cannot open newly created digest disk: %s (%d).\n", op,
            DivuVov_Err2String(error), static_cast<int>(error));
        result = Error(DIVUVOV_DIGEST);
      } else {
        error = DivuVov_DBSet(digestDisk, "isDigest", "true");
        if (DivuVov_IsFailure(error)) {
          Log(DIGEST_PREFIX "%s: failed to set ddb: %s (%d).\n", op, DivuVov_Err2String(error),
              static_cast<int>(error));
          result = Error(DIVUVOV_DIGEST);
        }
        // The mark is written through a handle of its own, closed before DigestLib_FileInit is
        // given the same path.
        DivuVov_Close(digestDisk);
      }
    }
  }
  if (DivuVov_IsSuccess(result)) {
    // The second open is without OPEN_RDONLY, since the database entries are written through it,
    // and takes in the parents. It stays open until the digest has been filled and closed.
    error = DivuVov_Open(path, OPEN_LOCK | OPEN_PARENT, ring, &handle);
    if (DivuVov_IsFailure(error)) {
      result = error;
    }
  }
  DigestLibFile *digest = nullptr;
  if (DivuVov_IsSuccess(result)) {
    uint32_t code =
        DigestLib_FileInit(digestPath.c_str(), params, capacity, cid, isBase, 0, handle, &digest);
    if (code != 0) {
      Log(DIGEST_PREFIX "%s: could not initialize digest meta data: %s (%d).\n", op,
          DigestLib_Err2String(code), static_cast<int>(code));
      result = Error(DIVUVOV_DIGEST);
    }
  }
  if (DivuVov_IsSuccess(result) && hash) {
    // The journal coverage is in bytes, the capacity in sectors of 512 bytes, so the coverage is
    // converted before the number of digest chunks is rounded up.
    const uint64_t coverage = params->journalCoverage / 512;
    const uint64_t chunks = (capacity + coverage - 1) / coverage;
    std::vector<uint32_t> bits(chunks / 32 + 1, 0);
    // Folds the bitmap of 2048-sector chunks into one bit per coverage chunk, which is set when at
    // least one allocated piece lies in it. With a coverage of 4 MiB, or 8192 sectors, piece 5
    // starts at sector 10240 and sets bit 10240 / 8192 = 1. Accepted coverages are multiples of 1
    // MiB, so a piece does not straddle two chunks.
    for (uint64_t i = 0; i * 2048 < capacity; i++) {
      if (BitVector_Test(allocated, static_cast<uint32_t>(i))) {
        uint64_t k = i * 2048 / coverage;
        bits[k / 32] |= 1U << (k % 32);
      }
    }
    uint32_t code = DigestLib_FileProcessLink(digest, progress, progressData, isBase, linkIndex,
                                              linkCount, bits.data());
    if (code != 0) {
      Log(DIGEST_PREFIX "%s: could not compute hashes for '%s': %s (%d).\n", op, path,
          DigestLib_Err2String(code), static_cast<int>(code));
      // Cancelling keeps its own code so that the caller can tell it from a failure; other digest
      // errors become DIVUVOV_DIGEST.
      result = Error(code == DIGESTLIB_CANCELLED ? DIVUVOV_CANCELLED : DIVUVOV_DIGEST);
    }
  }
  // The digest is closed even after a failed hash run, but the close error counts only when
  // nothing failed before, which keeps the first error as the result.
  if (digest != nullptr) {
    uint32_t code = DigestLib_FileClose(digest);
    if (code != 0 && DivuVov_IsSuccess(result)) {
      Log(DIGEST_PREFIX "%s: could not close digest disk '%s': %s (%d).\n", op, digestPath.c_str(),
          DigestLib_Err2String(code), static_cast<int>(code));
      result = Error(DIVUVOV_DIGEST);
    }
  }
  if (DivuVov_IsSuccess(result)) {
    std::string name = BaseName(digestPath);
    // The disk names its digest only now, with the digest initialised, hashed if asked and closed.
    // A failure further up therefore leaves no new entry pointing at an unfinished digest.
    error = DivuVov_DBSet(handle, "digestFilename", name.c_str());
    if (DivuVov_IsSuccess(error)) {
      error = DivuVov_DBSet(handle, "digestType", "file");
    }
    if (DivuVov_IsFailure(error)) {
      Log(DIGEST_PREFIX "%s: cannot process the digestfile: %s plax %s error %s\n", op,
          digestPath.c_str(), path, DivuVov_Err2String(error));
      // The first entry may have been stored when the second one failed; both are taken out so
      // that the disk is not left half described.
      RemoveEntries(handle, op);
      result = Error(DIVUVOV_DIGEST);
    } else {
      Log("%s: '%s' Digest disk created successfully\n", op, path);
    }
  }
  if (handle != nullptr) {
    DivuVov_Close(handle);
  }
  if (allocated != nullptr) {
    BitVector_Free(allocated);
  }
  // The unlink comes after both the digest and the disk are closed, and only for a digest disk
  // this call created.
  if (DivuVov_IsFailure(result) && created) {
    DivuVov_Unlink(digestPath.c_str(), nullptr);
  }
  return result;
}

}  // namespace

// Records the range in the digest's journal before the write itself. A handle without digest or an
// empty range needs nothing. The lock spans the renewal of the content ID and the note, so that no
// other holder of it comes between the two; being recursive, it can be taken again by a thread
// that already has it.
DivuVovError DivuVovDigestBeforeWrite(DiskHandle *handle, uint64_t sector, uint64_t count) {
  if (handle->digest == nullptr || count == 0) {
    return Success();
  }
  std::lock_guard<std::recursive_mutex> serial(handle->ioLock);
  DiskChain *chain = handle->chain;
  DiskLink *top = chain->top->link;
  // The flag on the top link limits the renewal to once. A disk opened with
  // DISKCHAIN_OPEN_NO_CID_RENEW keeps its ID, and its journal is noted under the one it already
  // has.
  if (!top->contentIdRenewed && (handle->flags & DISKCHAIN_OPEN_NO_CID_RENEW) == 0) {
    /* The write would renew the content ID on its way down; renewed first, the journal can be
     * stored under the ID the disk will carry, so a crash leaves a journal that still applies. */
    DivuVovError error = chain->interface->updateContentID(chain);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    top->contentIdRenewed = true;
  }
  DivuVovInfo *info = nullptr;
  // The information is read after the renewal, because the content ID in it is the one the journal
  // must carry.
  DivuVovError error = DivuVov_GetInfo(handle, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  uint32_t cid = info->contentID;
  DivuVov_FreeInfo(info);
  if (DigestLib_FileNoteWrite(handle->digest, cid, sector, count) != 0) {
    return Error(DIVUVOV_DIGEST);
  }
  return Success();
}

// Result i belongs to sectors[i], whatever the order or repetition of the input. An offset without
// a stored hash leaves zeros and a clear bit in valid. On success the caller owns the hashes,
// allocated with calloc, and the bit vector if it asked for one; on failure the outputs are not
// written.
DivuVovError DivuVovDigestHashesByOffset(DiskHandle *handle, uint32_t count,
                                         const uint64_t *sectors, uint32_t *hashLength,
                                         uint8_t **hashes, BitVector **valid) {
  DigestLibFileHeader header;
  DigestLib_FileGetHeader(handle->digest, &header);
  const uint32_t length = header.hashLength;
  /* The lookup works on a sorted list; the caller gets its entries in its own order. */
  std::vector<std::pair<uint64_t, uint32_t>> order(count);
  for (uint32_t i = 0; i < count; i++) {
    order[i] = {sectors[i], i};
  }
  // Pairs sort by sector and then by index. Sectors 40, 8, 24 become (8, 1), (24, 2), (40, 0), so
  // the hash of rank 0 goes to slot 1. Equal sectors keep a rank each, and each slot is served on
  // its own.
  std::sort(order.begin(), order.end());
  std::vector<uint64_t> sorted(count);
  for (uint32_t i = 0; i < count; i++) {
    sorted[i] = order[i].first;
  }
  // The spare word and the spare byte keep both buffers non-empty for a count of 0; 33 entries get
  // (33 + 31) / 32 + 1 = 3 words.
  std::vector<uint32_t> found((count + 31) / 32 + 1, 0);
  std::vector<uint8_t> byRank(static_cast<size_t>(count) * length + 1, 0);
  uint32_t code =
      DigestLib_FileGetHashByOffset(handle->digest, count, sorted.data(), found.data(),
                                    static_cast<uint32_t>(found.size() * 32), byRank.data());
  if (code != 0) {
    Log(DIGEST_PREFIX "%s: could not retrieve crypto-hash codes.\n",
        "DivuVov_DigestGetHashByOffset");
    return Error(DIVUVOV_DIGEST);
  }
  auto *out = static_cast<uint8_t *>(calloc(static_cast<size_t>(count) * length + 1, 1));
  BitVector *bits = BitVector_AllocOrPanic(count == 0 ? 1 : count);
  for (uint32_t rank = 0; rank < count; rank++) {
    if (((found[rank / 32] >> (rank % 32)) & 1) != 0) {
      uint32_t index = order[rank].second;
      memcpy(out + static_cast<size_t>(index) * length,
             byRank.data() + static_cast<size_t>(rank) * length, length);
      BitVector_SetRange(bits, index, 1);
    }
  }
  *hashLength = length;
  *hashes = out;
  // The bits are built whether or not they are wanted, and freed here when the caller passed no
  // place for them.
  if (valid != nullptr) {
    *valid = bits;
  } else {
    BitVector_Free(bits);
  }
  return Success();
}

// Grows in three steps whose order matters: first the digest disk, so that there is room for more
// hashes, then the disk itself, then the digest's layout to the new size. newHandle starts as the
// old handle, so a failure before the disk's own grow leaves the caller with the handle it came
// with.
DivuVovError DivuVovDigestGrow(DiskHandle *handle, KeySafeUserRing *ring, uint64_t capacity,
                               bool forceGeometry, DivuVovProgressFunc progress, void *progressData,
                               DiskHandle **newHandle) {
  const char *op = "DivuVovGrowWithHandleInt";
  *newHandle = handle;
  DigestLibFile *digest = handle->digest;
  DigestLibFileHeader header;
  DigestLib_FileGetHeader(digest, &header);
  // The digest covers the disk from startSector on: a capacity of 1000 with a start of 63 gives
  // 937 sectors. The comparison keeps a smaller capacity from wrapping around in the unsigned
  // subtraction.
  const uint64_t covered = capacity > header.startSector ? capacity - header.startSector : 0;
  uint64_t size = 0;
  if (DigestLib_FileGetCreateSizeLike(digest, covered, &size) != 0) {
    return Error(DIVUVOV_DIGEST);
  }
  /* Stored first, so that the digest disk copied by its own grow holds every bit. */
  if (DigestLib_FileResync(digest) != 0) {
    Log(DIGEST_PREFIX "%s: could not grow digest disk\n", op);
    return Error(DIVUVOV_DIGEST);
  }
  // A digest disk that is large enough already is left as it is. This also holds when a grow is
  // repeated after its second step failed, as the first step has then made the room.
  if (DigestLib_FileGetCapacity(digest) < size) {
    DiskHandle *digestDisk = DigestLib_FileGetDiskHandle(digest);
    DiskHandle *grownDigest = nullptr;
    DivuVovError error = DivuVovGrowMonoSparseDisks(digestDisk, nullptr, size, false, nullptr,
                                                    nullptr, &grownDigest);
    // The handle that came out of the grow is stored before the error is looked at, since the
    // digest must not go on using the one it replaced.
    DigestLib_FileSetDiskHandle(digest, grownDigest);
    if (DivuVov_IsFailure(error)) {
      Log(DIGEST_PREFIX "%s: could not grow digest disk\n", op);
      if (grownDigest == nullptr) {
        /* Neither the old nor the new digest disk is open: the disk goes on without digest. */
        DigestLib_FileFree(digest);
        handle->digest = nullptr;
      }
      return error;
    }
  }
  DivuVovError error = DivuVovGrowMonoSparseDisks(handle, ring, capacity, forceGeometry, progress,
                                                  progressData, newHandle);
  if (DivuVov_IsFailure(error)) {
    Log(DIGEST_PREFIX "%s: could not grow plax\n", op);
    return error;
  }
  // The grow may have replaced the disk's handle, so the digest is taken from the new one; the
  // pointer fetched at the start is not used past this point.
  DigestLibFile *grown = (*newHandle)->digest;
  if (grown == nullptr) {
    return Error(DIVUVOV_DIGEST);
  }
  /* The disk may have grown past the asked capacity to a whole grain. */
  DivuVovInfo *info = nullptr;
  error = DivuVov_GetInfo(*newHandle, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // The covered range is worked out again from the capacity the disk really got, not from the one
  // asked for.
  uint64_t grownCovered =
      info->capacity > header.startSector ? info->capacity - header.startSector : 0;
  DivuVov_FreeInfo(info);
  DigestLib_FileGetHeader(grown, &header);
  // The first sector after the old hash array, rounded up to a whole sector. With a start of 16
  // and 1000 hashes of 20 bytes it is 16 + (20000 + 511) / 512 = 56. The cast makes the product 64
  // bits wide, so large block counts do not overflow.
  uint64_t oldEnd = header.hashArrayStart +
                    (static_cast<uint64_t>(header.blockCount) * header.hashLength + 511) / 512;
  uint32_t code =
      DigestLibFileGrowDisk(grown, DigestLib_FileGetPath(grown), grownCovered, 0, oldEnd);
  if (code != 0) {
    Log(DIGEST_PREFIX "%s: could not grow the digest: %s (%d).\n", op, DigestLib_Err2String(code),
        static_cast<int>(code));
    return Error(DIVUVOV_DIGEST);
  }
  return Success();
}

// Expects the child's digest disk to exist already at the standard path. It is marked as a digest
// and initialised under the child's content ID with the parent's ID beside it, and only then named
// in the child's database.
DivuVovError DivuVovDigestInitChild(DiskHandle *child, const char *childPath, DiskHandle *parent) {
  const char *op = "DivuVovPostCreateChild";
  const std::string digestPath = DigestPathOf(childPath);
  DiskHandle *digestDisk = nullptr;
  DivuVovError error = DivuVov_Open(digestPath.c_str(), 0, nullptr, &digestDisk);
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_DBSet(digestDisk, "isDigest", "true");
    DivuVovError closed = DivuVov_Close(digestDisk);
    // A close can fail too: its error is returned when the work before it succeeded, and otherwise
    // the earlier error stays.
    error = DivuVov_IsSuccess(error) ? closed : error;
  }
  DivuVovInfo *info = nullptr;
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_GetInfo(child, &info);
  }
  uint32_t code = 0;
  if (DivuVov_IsSuccess(error)) {
    /* The child's content is its parent's: the parent digest's header and bitmaps carry over,
     * sector 0 included. */
    DigestLibFile *digest = nullptr;
    DivuVovInfo *parentInfo = nullptr;
    // Stays 0xFFFFFFFF when the parent's information cannot be read, the value that
    // DivuVovDigestAttach takes to mean a disk without parent. The initialisation goes on with it.
    uint32_t parentCid = 0xFFFFFFFF;
    if (DivuVov_IsSuccess(DivuVov_GetInfo(parent, &parentInfo))) {
      parentCid = parentInfo->contentID;
    }
    DivuVov_FreeInfo(parentInfo);
    // Null parameters go with the false for a base digest: the settings are not chosen anew here,
    // and no disk handle is handed over either.
    code = DigestLib_FileInit(digestPath.c_str(), nullptr, info->capacity, info->contentID, false,
                              parentCid, nullptr, &digest);
    if (code == 0) {
      code = DigestLib_FileClose(digest);
    }
    DivuVov_FreeInfo(info);
  }
  if (DivuVov_IsFailure(error) || code != 0) {
    // The log gets the error that really occurred, while the caller sees DIVUVOV_DIGEST for any of
    // them.
    DivuVovError failed = DivuVov_IsFailure(error) ? error : Error(DIVUVOV_DIGEST);
    Log(DIGEST_PREFIX "%s: could not init child digest disk: %s (%d).\n", op,
        DivuVov_Err2String(failed), static_cast<int>(failed));
    return Error(DIVUVOV_DIGEST);
  }
  error = DivuVov_DBSet(child, "digestFilename", BaseName(digestPath).c_str());
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_DBSet(child, "digestType", "file");
  }
  return error;
}

// Clones the digest first and the disk second, then names the digest in the copy and, if the copy
// covers more, extends the digest's layout. Whatever fails from the disk's clone on, the digest
// copy is removed at the end.
DivuVovError DivuVovCloneGrowDigest(DiskHandle *handle, const char *parentPath,
                                    DivuVovCreateParam *param, DivuVovProgressFunc progress,
                                    void *progressData, KeySafeUserRing *ring, bool grow,
                                    bool standAlone, bool encodingInHeader, int32_t encoding) {
  const char *op = "DivuVovCloneGrowDigest";
  DigestLibFile *digest = handle->digest;
  // A digest is cloned along only for a copy that stands alone, has a file name and names no
  // parent. DIVUVOV_CREATE_NO_DIGEST_CHILD turns it off as well; every other case is the plain
  // clone.
  const bool withDigest = digest != nullptr && parentPath == nullptr && standAlone &&
                          param != nullptr && param->fileName != nullptr &&
                          (param->createFlags & DIVUVOV_CREATE_NO_DIGEST_CHILD) == 0;
  if (!withDigest) {
    return DivuVovCloneGrowInt(handle, parentPath, param, progress, progressData, ring, grow,
                               standAlone, encodingInHeader, encoding);
  }
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_GetInfo(handle, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  uint64_t capacity = info->capacity;
  DivuVov_FreeInfo(info);
  if (grow && param->createType != DIVUVOV_CREATETYPE_CUSTOM) {
    DivuVovCreateParamQuery query = {};
    // The bits say what is wanted and, after the call, what was answered. The destination's
    // capacity replaces the source's only when the bit is still set and the value is not 0.
    query.bits = DIVUVOV_CREATE_GET_CAPACITY;
    DivuVov_ApplyCreateOptions(param, &query);
    if ((query.bits & DIVUVOV_CREATE_GET_CAPACITY) != 0 && query.capacity != 0) {
      capacity = query.capacity;
    }
  }
  DigestLibFileHeader header;
  DigestLib_FileGetHeader(digest, &header);
  const uint64_t covered = capacity > header.startSector ? capacity - header.startSector : 0;
  uint64_t digestCapacity = 0;
  /* What is copied must be what the digest holds. */
  if (DigestLib_FileResync(digest) != 0 ||
      DigestLib_FileGetCreateSizeLike(digest, covered, &digestCapacity) != 0) {
    return Error(DIVUVOV_DIGEST);
  }
  // The copy is not made smaller than the digest disk it is taken from: if 5000 sectors would do
  // but the source has 8192, the copy gets 8192.
  digestCapacity = std::max(digestCapacity, DigestLib_FileGetCapacity(digest));
  const std::string digestPath = DigestPathOf(param->fileName);
  // The digest copy uses a grain of 128 unless the destination is sparse itself and states a grain
  // of its own.
  uint64_t grain = 128;
  if (DivuVov_IsSparseCreateType(param->createType)) {
    DivuVovCreateParamQuery query = {};
    query.bits = DIVUVOV_CREATE_GET_GRAIN;
    DivuVov_ApplyCreateOptions(param, &query);
    if ((query.bits & DIVUVOV_CREATE_GET_GRAIN) != 0 && query.grainSize != 0) {
      grain = query.grainSize;
    }
  }
  Log(DIGEST_PREFIX "%s: cloning digest with name='%s', grain=%u, capacity=%llu, digest=%llu.\n",
      op, digestPath.c_str(), static_cast<unsigned>(grain),
      static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(digestCapacity));
  DivuVovCreateParam digestParam;
  memset(&digestParam, 0, sizeof digestParam);
  digestParam.adapterType = param->adapterType;
  // The digest copy is monolithic sparse whatever type the disk's copy has; of the caller's
  // parameters it takes over the adapter type and, for a sparse copy, the grain.
  digestParam.createType = DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE;
  digestParam.createFlags = DIVUVOV_CREATE_NO_DIGEST_CHILD;
  digestParam.changeTracking = 1;
  digestParam.fileName = digestPath.c_str();
  digestParam.capacity = digestCapacity;
  digestParam.sparse.grainSize = grain;
  // Cloned without progress function and key ring: the caller's progress is reported by the disk's
  // own clone alone. An error here returns before the disk's copy has been started.
  error = DivuVovCloneGrowInt(DigestLib_FileGetDiskHandle(digest), nullptr, &digestParam, nullptr,
                              nullptr, nullptr, true, true, false, 0);
  if (DivuVov_IsFailure(error)) {
    Log(DIGEST_PREFIX "%s: cloning of the digest failed: %s (%d).\n", op, DivuVov_Err2String(error),
        static_cast<int>(error));
    return error;
  }
  error = DivuVovCloneGrowInt(handle, parentPath, param, progress, progressData, ring, grow,
                              standAlone, encodingInHeader, encoding);
  // A dry run leaves no copy to open and name, so both follow-up steps are skipped and the digest
  // copy is removed again below.
  const bool dryRun = (param->createFlags & DIVUVOV_CREATE_DRY_RUN_CLONE) != 0;
  if (DivuVov_IsSuccess(error) && !dryRun) {
    /* The copy names its own digest, marked as one. */
    DiskHandle *copy = nullptr;
    error = DivuVov_Open(digestPath.c_str(), OPEN_NOIO, nullptr, &copy);
    if (DivuVov_IsSuccess(error)) {
      error = DivuVov_DBSet(copy, "isDigest", "true");
      DivuVovError closed = DivuVov_Close(copy);
      error = DivuVov_IsSuccess(error) ? closed : error;
    }
    if (DivuVov_IsSuccess(error)) {
      // The handle variable is used twice, first for the digest copy and now for the disk's copy;
      // the first has been closed by then.
      error = DivuVov_Open(param->fileName, OPEN_NOIO, ring, &copy);
    }
    if (DivuVov_IsSuccess(error)) {
      error = DivuVov_DBSet(copy, "digestFilename", BaseName(digestPath).c_str());
      if (DivuVov_IsSuccess(error)) {
        error = DivuVov_DBSet(copy, "digestType", "file");
      }
      DivuVovError closed = DivuVov_Close(copy);
      error = DivuVov_IsSuccess(error) ? closed : error;
      if (DivuVov_IsFailure(error)) {
        // A copy whose entries could not be stored is deleted, and its digest follows through the
        // unlink at the end, so no copy is left without the digest it should have.
        DivuVov_Unlink(param->fileName, ring);
      }
    }
  }
  // Needed only when the copy covers more sectors than the source digest did. The disk is opened
  // anew after its entries have been written, as the digest is expected to come with this open.
  if (DivuVov_IsSuccess(error) && !dryRun && covered > header.coveredSectors) {
    /* A grown copy: its digest takes the layout of the larger disk. */
    DiskHandle *copy = nullptr;
    error = DivuVov_Open(param->fileName, OPEN_LOCK, ring, &copy);
    if (DivuVov_IsSuccess(error)) {
      if (copy->digest == nullptr ||
          DigestLibFileGrowDisk(
              copy->digest, DigestLib_FileGetPath(copy->digest), covered, 0,
              header.hashArrayStart +
                  (static_cast<uint64_t>(header.blockCount) * header.hashLength + 511) / 512) !=
              0) {
        error = Error(DIVUVOV_DIGEST);
      }
      DivuVovError closed = DivuVov_Close(copy);
      error = DivuVov_IsSuccess(error) ? closed : error;
    }
    if (DivuVov_IsFailure(error)) {
      DivuVov_Unlink(param->fileName, ring);
    }
  }
  if (DivuVov_IsFailure(error) || dryRun) {
    DivuVov_Unlink(digestPath.c_str(), nullptr);
  }
  return error;
}

// Hands the same link range, flags and direction to the digest's own chain, so it relies on that
// chain matching the disk's link for link.
DivuVovError DivuVovDigestCombine(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                                  bool asynchronous, uint32_t flags, bool downward) {
  const char *op = "DivuVovCombine";
  if (asynchronous) {
    Log(DIGEST_PREFIX "%s: async mode is not supported with digest disks.\n", op);
    return Error(DIVUVOV_NOTSUPPORTED);
  }
  /* The digest disks' links hold what the digest knows once it is stored; combined like the
   * disk's, the destination's digest is the range top's, under the content ID the destination
   * takes over. */
  if (DigestLib_FileResync(handle->digest) != 0) {
    return Error(DIVUVOV_DIGEST);
  }
  DivuVovError error =
      DivuVovCombine(DigestLib_FileGetDiskHandle(handle->digest), firstLink, numLinks, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, flags, downward);
  if (DivuVov_IsFailure(error)) {
    Log(DIGEST_PREFIX "%s: failed to combine the digest disks: %s (%d).\n", op,
        DivuVov_Err2String(error), static_cast<int>(error));
  }
  return error;
}

// The checks build on each other: the coverage is known to be a non-zero multiple of 1 MiB before
// the block size is measured against it, and the block size is known to be non-zero before it
// divides. A refusal is logged under the caller's name.
bool DivuVovVerifyDigestOptions(const char *name, const DigestLibParams *p) {
  if (p->algorithm != DIGESTLIB_ALG_SHA1 && p->algorithm != DIGESTLIB_ALG_SHA256) {
    Log(DIGEST_PREFIX "%s: invalid algorithm (%d).\n", name, p->algorithm);
    return false;
  }
  const uint32_t mib = 1024 * 1024;
  // A power of two in MiB: 1, 2 and 4 MiB pass and 3 MiB fails. 0 passes the remainder test but is
  // refused by PowerOfTwo.
  if (p->journalCoverage % mib != 0 || !PowerOfTwo(p->journalCoverage / mib)) {
    Log(DIGEST_PREFIX "%s: invalid journal coverage (%d).\n", name,
        static_cast<int>(p->journalCoverage));
    return false;
  }
  // Block sizes are 4096 times a power of two, so 8192 passes and 12288 does not. The test for 0
  // comes first because the last one divides by the block size.
  if (p->blockSize == 0 || p->blockSize % 4096 != 0 || !PowerOfTwo(p->blockSize / 4096) ||
      p->journalCoverage % p->blockSize != 0) {
    Log(DIGEST_PREFIX "%s: invalid block size (%d).\n", name, static_cast<int>(p->blockSize));
    return false;
  }
  /* Each chunk's hashes must fill whole sectors of the hash array. */
  uint64_t bytes = static_cast<uint64_t>(p->journalCoverage / p->blockSize) *
                   (p->bothHashes != 0 ? 52 : (p->algorithm == DIGESTLIB_ALG_SHA1 ? 20 : 32));
  if (bytes % 512 != 0) {
    Log(DIGEST_PREFIX "%s: invalid block size (%d) with journal (%d).\n", name,
        static_cast<int>(p->blockSize), static_cast<int>(p->journalCoverage));
    return false;
  }
  return true;
}

// Bit 1 of options turns an existing digest of the disk into a success instead of
// DIVUVOV_FILEEXISTS, and bit 2 creates digests without hashing. Null parameters mean the
// library's defaults; given ones are checked before the disk is opened. When a link fails, the
// digests made by this run are taken back.
DivuVovError DivuVovDigestEnableInt(const char *path, KeySafeUserRing *ring,
                                    DivuVovProgressFunc progress, void *progressData,
                                    const DigestLibParams *params, uint32_t options) {
  const char *op = "DivuVovDigestEnableInt";
  if (path == nullptr) {
    return Error(DIVUVOV_INVAL);
  }
  DigestLibParams defaults;
  DigestLib_SetDefaultParams(&defaults);
  if (params == nullptr) {
    params = &defaults;
  } else if (!DivuVovVerifyDigestOptions(op, params)) {
    return Error(DIVUVOV_INVAL);
  }
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_OpenWithInfo(path, OPEN_PARENT, ring, &handle, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // Refusals are collected in result rather than returned, because the information and the handle
  // have still to be released.
  DivuVovError result = Success();
  bool exists = false;
  if (!DivuVov_CreateTypeHasAttribute(info->createType, DIVUVOV_CTA_DIGEST)) {
    Log(DIGEST_PREFIX "%s: cannot enable digest for this type of disk (%s).\n", op, path);
    result = Error(DIVUVOV_INVAL);
  } else if (info->digestFilename != nullptr) {
    char *digestPath = DivuVov_GetRelativePath(path, info->digestFilename);
    if (Exists(digestPath)) {
      exists = true;
      if ((options & 1) == 0) {
        Log(DIGEST_PREFIX "%s: disk '%s' is associated with a digest disk '%s'.\n", op, path,
            digestPath);
        result = Error(DIVUVOV_FILEEXISTS);
      }
    } else {
      // The disk names a digest whose file is gone. The stale entries are dropped and the enable
      // carries on as for a disk without digest.
      RemoveEntries(handle, op);
    }
    free(digestPath);
  }
  uint32_t adapter = DIVUVOV_ADAPTER_IDE;
  if (DivuVov_IsFailure(DivuVov_GetAdapterType(handle, &adapter))) {
    adapter = DIVUVOV_ADAPTER_IDE;
  }
  // The names are copied because the information that holds them is freed, and the handle closed,
  // before CreateAndProcess opens the links again. Index 0 is the top link.
  std::vector<std::string> links;
  for (int32_t i = 0; i < info->numLinks; i++) {
    links.push_back(info->linkNames[i]);
  }
  DivuVov_FreeInfo(info);
  DivuVov_Close(handle);
  if (DivuVov_IsFailure(result) || exists) {
    return result;
  }
  // An adapter type outside 1 to 5 is refused before a single digest disk is made.
  if (adapter < 1 || adapter > 5) {
    return Error(DIVUVOV_INVAL);
  }
  /* From the base upward: each link's digest disk is a child of the one below. A link that has
   * a digest already (a shared base of linked clones) keeps it. */
  std::vector<std::string> made;
  std::string lower;
  // The decrement sits in the condition so that the unsigned index can reach 0 without wrapping:
  // three links are visited as 2, 1, 0. The first failure ends the walk.
  for (size_t i = links.size(); i-- > 0 && DivuVov_IsSuccess(result);) {
    const std::string &link = links[i];
    std::string kept;
    // With a single link the check above has already found that it has no usable digest, so only
    // longer chains are asked link by link.
    if (links.size() > 1) {
      DiskHandle *linkHandle = nullptr;
      DivuVovInfo *linkInfo = nullptr;
      if (DivuVov_IsSuccess(
              DivuVov_OpenWithInfo(link.c_str(), OPEN_NOIO, ring, &linkHandle, &linkInfo))) {
        if (linkInfo->digestFilename != nullptr) {
          char *existing = DivuVov_GetRelativePath(link.c_str(), linkInfo->digestFilename);
          // A link that names a digest whose file is missing is not kept; it gets a new digest
          // like a link without one.
          if (Exists(existing)) {
            kept = existing;
          }
          free(existing);
        }
        DivuVov_FreeInfo(linkInfo);
        DivuVov_Close(linkHandle);
      }
    }
    if (!kept.empty()) {
      Log(DIGEST_PREFIX " %s: %s\n", op,
          i == links.size() - 1 ? "found a digest on a base disk - assuming linked clone."
                                : "found a digest on a redo disk");
      // The next link's digest becomes a child of the kept one. The link is not entered in made,
      // so a later failure does not take its digest away.
      lower = kept;
      continue;
    }
    // The path in lower is still empty for the bottom link, which is how CreateAndProcess
    // recognises the base.
    result = CreateAndProcess(link.c_str(), ring, progress, progressData, params, options, adapter,
                              lower, static_cast<uint32_t>(i), static_cast<uint32_t>(links.size()));
    if (DivuVov_IsSuccess(result)) {
      made.push_back(link);
      lower = DigestPathOf(link.c_str());
    }
  }
  if (DivuVov_IsFailure(result)) {
    /* The digests this run made go again, the newest first. */
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      DivuVov_DigestDisable(it->c_str(), ring);
    }
  }
  if (DivuVov_IsFailure(result)) {
    Log(DIGEST_PREFIX "%s: error %s (%d).\n", op, DivuVov_Err2String(result),
        static_cast<int>(result));
  }
  return result;
}

DivuVovError DivuVov_DigestEnable(const char *path, KeySafeUserRing *ring,
                                  DivuVovProgressFunc progress, void *progressData) {
  return DivuVovDigestEnableInt(path, ring, progress, progressData, nullptr, 0);
}

// Options 3 sets both bits: a digest that exists already counts as success, and new ones are made
// without hashes.
DivuVovError DivuVov_DigestEnableNoCompute(const char *path, KeySafeUserRing *ring,
                                           DivuVovProgressFunc progress, void *progressData) {
  return DivuVovDigestEnableInt(path, ring, progress, progressData, nullptr, 3);
}

DivuVovError DivuVov_DigestEnableWithParams(const char *path, KeySafeUserRing *ring,
                                            DivuVovProgressFunc progress, void *progressData,
                                            const DigestLibParams *params) {
  return DivuVovDigestEnableInt(path, ring, progress, progressData, params, 0);
}

// Without allLinks only the top link is treated, and a disk without digest is an error; with it
// every link is visited and those without digest are passed over. The first failure ends the walk,
// with the digests handled before it already gone.
DivuVovError DivuVov_DigestDisable(const char *path, KeySafeUserRing *ring, bool allLinks) {
  const char *op = "DivuVov_DigestDisable";
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  DivuVovError error =
      DivuVov_OpenWithInfo(path, OPEN_NOIO | (allLinks ? OPEN_PARENT : 0), ring, &handle, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  const bool hasDigest = info->digestFilename != nullptr;
  std::vector<std::string> links;
  // The names are copied out so that the chain can be closed; each link is then opened on its own,
  // which makes the entries that are removed its own.
  for (int32_t i = 0; i < info->numLinks && (allLinks || i == 0); i++) {
    links.push_back(info->linkNames[i]);
  }
  DivuVov_FreeInfo(info);
  DivuVov_Close(handle);
  if (!hasDigest && !allLinks) {
    Log(DIGEST_PREFIX "%s: no digest disk associated.\n", op);
    return Error(DIVUVOV_INVAL);
  }
  /* The top link's digest first: each digest disk is the parent of the one above. */
  for (const std::string &link : links) {
    DivuVovInfo *linkInfo = nullptr;
    error = DivuVov_OpenWithInfo(link.c_str(), OPEN_NOIO, ring, &handle, &linkInfo);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    char *deletable = nullptr;
    DivuVovError got = DivuVov_DBGet(handle, "deletable", &deletable);
    if (DivuVov_IsFailure(got)) {
      Log(DIGEST_PREFIX "%s : failed to get deletable flag : %s (%d)\n", op,
          DivuVov_Err2String(got), static_cast<int>(got));
    }
    // An entry of "false" in any case keeps this link's digest and moves on to the next link,
    // "true" or no entry lets it go, and any other text ends the call with DIVUVOV_INVALIDDISK. A
    // failed lookup is merely logged.
    bool skip = deletable != nullptr && strcasecmp(deletable, "false") == 0;
    bool invalid = deletable != nullptr && !skip && strcasecmp(deletable, "true") != 0;
    free(deletable);
    std::string digestPath;
    if (!skip && !invalid && linkInfo->digestFilename != nullptr) {
      char *full = DivuVov_GetRelativePath(link.c_str(), linkInfo->digestFilename);
      digestPath = full;
      free(full);
      // The entries go before the file does. If the unlink then fails, the disk no longer names
      // the digest, and at no moment does it name one that has just been deleted.
      RemoveEntries(handle, op);
    }
    DivuVov_FreeInfo(linkInfo);
    DivuVov_Close(handle);
    if (invalid) {
      return Error(DIVUVOV_INVALIDDISK);
    }
    if (!digestPath.empty() && Exists(digestPath)) {
      error = DivuVov_Unlink(digestPath.c_str(), nullptr);
      if (DivuVov_IsFailure(error)) {
        Log(DIGEST_PREFIX "%s: unlink failed for '%s': %s (%d).\n", op, digestPath.c_str(),
            DivuVov_Err2String(error), static_cast<int>(error));
        return error;
      }
    }
  }
  return Success();
}

// A full run throws the digest away and enables a new one, which is why parameters are accepted
// only with it. Otherwise the hashes are computed again within the digest disk that exists, with
// the settings it has.
DivuVovError DivuVovDigestRecomputeInt(const char *path, KeySafeUserRing *ring,
                                       DivuVovProgressFunc progress, void *progressData, bool full,
                                       const DigestLibParams *params) {
  if (!full && params != nullptr) {
    return Error(DIVUVOV_INVAL);
  }
  if (full) {
    /* Parameters the enable would refuse are refused before the old digest goes. */
    if (params != nullptr && !DivuVovVerifyDigestOptions("DivuVovDigestRecomputeFull", params)) {
      return Error(DIVUVOV_INVAL);
    }
    DivuVovError error = DivuVov_DigestDisable(path, ring);
    if (DivuVov_IsSuccess(error)) {
      error = DivuVovDigestEnableInt(path, ring, progress, progressData, params, 0);
    }
    if (DivuVov_IsFailure(error)) {
      Log(DIGEST_PREFIX "%s: could not disable digest: %s (%d).\n", "DivuVovDigestRecomputeFull",
          DivuVov_Err2String(error), static_cast<int>(error));
    }
    return error;
  }
  const char *op = "DivuVovDigestRecomputeInt";
  DiskHandle *handle = nullptr;
  // The digest comes with the opened disk, so the whole chain is opened, locked and writable, and
  // the hashing goes through that handle.
  DivuVovError error = DivuVov_Open(path, OPEN_LOCK | OPEN_PARENT, ring, &handle);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  DigestLibFile *digest = handle->digest;
  if (digest == nullptr) {
    Log(DIGEST_PREFIX "%s: no digest disk associated.\n", op);
    error = Error(DIVUVOV_DIGEST);
  } else {
    uint32_t code = DigestLib_FileRecompute(digest, progress, progressData);
    if (code != 0) {
      Log(DIGEST_PREFIX "%s: could not recompute hash codes for digest disk '%s': %s (%d).\n", op,
          path, DigestLib_Err2String(code), static_cast<int>(code));
      error = Error(DIVUVOV_DIGEST);
    }
  }
  // The close error is logged in any case, but returned only if the recompute itself succeeded.
  DivuVovError closed = DivuVov_Close(handle);
  if (DivuVov_IsFailure(closed)) {
    Log(DIGEST_PREFIX "%s: failed to close disk '%s': %s (%d).\n", op, path,
        DivuVov_Err2String(closed), static_cast<int>(closed));
    if (DivuVov_IsSuccess(error)) {
      error = closed;
    }
  }
  return error;
}

// Passing parameters is what asks for a full recompute here; without them the hashes are renewed
// in place.
DivuVovError DivuVov_DigestRecompute(const char *path, KeySafeUserRing *ring,
                                     DivuVovProgressFunc progress, void *progressData,
                                     const DigestLibParams *params) {
  return DivuVovDigestRecomputeInt(path, ring, progress, progressData, params != nullptr, params);
}

DivuVovError DivuVov_DigestRecomputeEx(const char *path, KeySafeUserRing *ring,
                                       DivuVovProgressFunc progress, void *progressData,
                                       bool full) {
  return DivuVovDigestRecomputeInt(path, ring, progress, progressData, full, nullptr);
}

namespace {

// Full paths are compared, so different spellings of one file match. If either cannot be resolved,
// the strings are compared as they are.
bool SamePath(const std::string &a, const std::string &b) {
  char *fullA = File_FullPath(a.c_str());
  char *fullB = File_FullPath(b.c_str());
  bool same = fullA != nullptr && fullB != nullptr ? strcmp(fullA, fullB) == 0 : a == b;
  free(fullA);
  free(fullB);
  return same;
}

/* The digest disk of a child names the digest disk of its parent as its own parent. */
DivuVovError LinkToParentDigest(const char *op, const std::string &digestPath,
                                const std::string &parentPath, KeySafeUserRing *ring) {
  DiskHandle *parent = nullptr;
  DivuVovInfo *parentInfo = nullptr;
  DivuVovError error =
      DivuVov_OpenWithInfo(parentPath.c_str(), OPEN_NOIO, ring, &parent, &parentInfo);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  std::string parentDigest;
  if (parentInfo->digestFilename != nullptr) {
    char *full = DivuVov_GetRelativePath(parentPath.c_str(), parentInfo->digestFilename);
    parentDigest = full;
    free(full);
  }
  DivuVov_FreeInfo(parentInfo);
  DivuVov_Close(parent);
  // A parent without digest leaves nothing to link to, and the child's digest keeps its header as
  // it is.
  if (parentDigest.empty()) {
    return Success();
  }
  DiskHandle *digest = nullptr;
  DivuVovInfo *digestInfo = nullptr;
  DivuVovInfo *parentDigestInfo = nullptr;
  error =
      DivuVov_OpenWithInfo(parentDigest.c_str(), OPEN_NOIO, nullptr, &parent, &parentDigestInfo);
  if (DivuVov_IsSuccess(error)) {
    // The parent's digest is needed only for its content ID, which stays in parentDigestInfo, so
    // its handle is closed before the child's digest is opened.
    DivuVov_Close(parent);
    error = DivuVov_OpenWithInfo(digestPath.c_str(), OPEN_NOIO, nullptr, &digest, &digestInfo);
  }
  if (DivuVov_IsSuccess(error)) {
    // The hint belongs to the information structure: the old string is freed and an allocated copy
    // put in its place, for DivuVov_FreeInfo to release. The content ID set with it ties the child
    // digest to the parent's present state.
    free(digestInfo->parentFileNameHint);
    digestInfo->parentFileNameHint = strdup(BaseName(parentDigest).c_str());
    digestInfo->parentContentID = parentDigestInfo->contentID;
    error = DivuVov_SetInfo(digest, digestInfo);
    DivuVov_Close(digest);
  }
  DivuVov_FreeInfo(digestInfo);
  DivuVov_FreeInfo(parentDigestInfo);
  if (DivuVov_IsFailure(error)) {
    Log(DIGEST_PREFIX "%s: could not set info for the digest disk '%s'.\n", op, digestPath.c_str());
  }
  return error;
}

}  // namespace

// Bit 1 attaches only if the disk names no digest yet, bit 2 clears the standard path for the
// given digest, and bit 4 drops the standard digest and makes new ones. A null digestPath is
// accepted only when options is exactly 4. The given digest is moved to the standard path before
// the disk names it.
DivuVovError DivuVov_DigestDiskAttach(const char *path, const char *digestPath,
                                      KeySafeUserRing *ring, uint32_t options) {
  const char *op = "DivuVov_DigestDiskAttach";
  if (path == nullptr || (options & 7) == 0 || (digestPath == nullptr && options != 4)) {
    Log(DIGEST_PREFIX "%s: invalid option 0x%x\n", op, options);
    return Error(DIVUVOV_INVAL);
  }
  uint32_t digestType = 0;
  // With options exactly 4 a given digest is not opened, so digestType stays 0 and the comparison
  // of types below is skipped.
  if (digestPath != nullptr && (options & ~4U) != 0) {
    DiskHandle *digest = nullptr;
    DivuVovInfo *digestInfo = nullptr;
    if (DivuVov_IsFailure(DivuVov_OpenWithInfo(digestPath, 0, nullptr, &digest, &digestInfo))) {
      Log(DIGEST_PREFIX "%s: could not open the digest disk '%s'.\n", op, digestPath);
      return Error(DIVUVOV_INVAL);
    }
    digestType = digestInfo->createType;
    DivuVov_FreeInfo(digestInfo);
    DivuVovError error = DivuVov_DBSet(digest, "isDigest", "true");
    DivuVov_Close(digest);
    if (DivuVov_IsFailure(error)) {
      Log(DIGEST_PREFIX "%s: could not set DDB_DIGEST_FLAG: '%s'.\n", op, digestPath);
      return Error(DIVUVOV_INVAL);
    }
  }
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_OpenWithInfo(path, OPEN_NOIO | OPEN_PARENT, ring, &handle, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  const bool attached = info->digestFilename != nullptr;
  // Link 0 is the disk itself and link 1 its parent. An empty string stands for no parent and
  // later skips the linking of the digest disks.
  const std::string parentPath =
      info->numLinks > 1 && info->linkNames[1] != nullptr ? info->linkNames[1] : "";
  const uint32_t createType = info->createType;
  DivuVov_FreeInfo(info);
  DivuVov_Close(handle);
  const std::string standard = DigestPathOf(path);
  if (digestPath != nullptr && digestType != 0 && createType != digestType) {
    Log(DIGEST_PREFIX "%s: digest disk '%s' type does not match disk type.\n", op, digestPath);
    return Error(DIVUVOV_INVAL);
  }
  if ((options & 1) != 0 && attached) {
    Log(DIGEST_PREFIX "%s: a digest disk is already attached '%s'.\n", op, path);
    return Error(DIVUVOV_INVAL);
  }
  // A digest that already lies at the standard path needs no move, and option 2 must not delete
  // it.
  const bool isStandard = digestPath != nullptr && SamePath(digestPath, standard);
  if (isStandard && attached && Exists(standard)) {
    Log(DIGEST_PREFIX "%s : this digest is already attached '%s'.\n", op, digestPath);
    return Error(DIVUVOV_INVAL);
  }
  if ((((options & 2) != 0 && !isStandard) || (options & 4) != 0) && Exists(standard) &&
      ObjLib_JudgedUnlink(standard.c_str()) != 0) {
    // The value of errno is saved at once, because the logging that follows could change it before
    // it becomes the result.
    int saved = errno;
    Log(DIGEST_PREFIX "%s : could not unlink '%s': %s (%d).\n", op, standard.c_str(),
        strerror(saved), saved);
    return DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(saved));
  }
  if ((options & 4) != 0) {
    /* New digest disks for every link, marked and named; their hashes wait for a recompute. */
    return DivuVovDigestEnableInt(path, ring, nullptr, nullptr, nullptr, 2);
  }
  bool renamed = false;
  if (!isStandard && !ObjLib_JudgedMove(digestPath, standard.c_str(), &renamed)) {
    int saved = errno;
    Log(DIGEST_PREFIX "%s: rename to '%s' failed: %s (%d).\n", op, standard.c_str(),
        strerror(saved), saved);
    return DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(saved));
  }
  error = DivuVov_Open(path, OPEN_NOIO, ring, &handle);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  const std::string name = BaseName(standard);
  error = DivuVov_DBSet(handle, "digestFilename", name.c_str());
  if (DivuVov_IsFailure(error)) {
    Log(DIGEST_PREFIX " %s: could not set DDB string '%s': %s (%d).\n", op, "digestFilename",
        DivuVov_Err2String(error), static_cast<int>(error));
  } else {
    error = DivuVov_DBSet(handle, "digestType", "file");
    if (DivuVov_IsFailure(error)) {
      Log(DIGEST_PREFIX " %s: could not set DDB string '%s': %s (%d).\n", op, "digestType",
          DivuVov_Err2String(error), static_cast<int>(error));
      // The name was stored but the type was not; both are removed so that no half description is
      // left.
      RemoveEntries(handle, op);
    }
  }
  DivuVov_Close(handle);
  // Done last, with the disk closed, as LinkToParentDigest opens the parent and both digests
  // itself.
  if (DivuVov_IsSuccess(error) && !parentPath.empty()) {
    error = LinkToParentDigest(op, standard, parentPath, ring);
  }
  return error;
}

namespace {

/* The digest disk the disk at path names (relative to base, or to path), or empty. */
std::string NamedDigest(const char *path, KeySafeUserRing *ring, const char *base = nullptr) {
  // A disk that cannot be opened gives an empty string just like one without digest, so callers
  // treat the two alike.
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  std::string digest;
  if (DivuVov_IsSuccess(DivuVov_OpenWithInfo(path, OPEN_NOIO, ring, &handle, &info))) {
    if (info->digestFilename != nullptr) {
      char *full = DivuVov_GetRelativePath(base != nullptr ? base : path, info->digestFilename);
      digest = full;
      free(full);
    }
    DivuVov_FreeInfo(info);
    DivuVov_Close(handle);
  }
  return digest;
}

}  // namespace

// Gives the digest the standard name that belongs to the new path and stores that name in the
// disk. It works before or after the disk's file has moved away from oldPath, and does nothing for
// a disk whose digest is absent.
DivuVovError DivuVovDigestFollowRename(const char *oldPath, const char *newPath,
                                       KeySafeUserRing *ring) {
  const char *op = "DivuVov_Rename";
  /* A disk renamed in place names its digest as it did in its old directory. */
  const bool moved = !Exists(oldPath);
  // The disk is opened where it is now, but the digest's name is resolved against the old path: a
  // disk moved from /old/a to /new/a still has its digest in /old at this point.
  const std::string oldDigest = NamedDigest(moved ? newPath : oldPath, ring, oldPath);
  if (oldDigest.empty() || !Exists(oldDigest)) {
    return Success();
  }
  const std::string newDigest = DigestPathOf(newPath);
  DivuVovError error = DivuVov_Rename(oldDigest.c_str(), newDigest.c_str(), nullptr);
  if (DivuVov_IsFailure(error)) {
    Log(DIGEST_PREFIX "%s: failed to rename digest descriptor: %s (%d)\n", op,
        DivuVov_Err2String(error), static_cast<int>(error));
    return error;
  }
  DiskHandle *handle = nullptr;
  error = DivuVov_Open(newPath, OPEN_NOIO, ring, &handle);
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_DBSet(handle, "digestFilename", BaseName(newDigest).c_str());
    if (DivuVov_IsSuccess(error)) {
      error = DivuVov_DBSet(handle, "digestType", "file");
    }
    DivuVovError closed = DivuVov_Close(handle);
    error = DivuVov_IsSuccess(error) ? closed : error;
  }
  if (DivuVov_IsFailure(error)) {
    /* The disk stays where it was, with its digest. */
    DivuVov_Rename(newDigest.c_str(), oldDigest.c_str(), nullptr);
  }
  return error;
}

DivuVovError DivuVovDigestFollowReparent(const char *path, const char *newParent,
                                         KeySafeUserRing *ring, bool native) {
  // A disk without digest, or one whose digest file is missing, has nothing to move and counts as
  // success.
  const std::string digest = NamedDigest(path, ring);
  if (digest.empty() || !Exists(digest)) {
    return Success();
  }
  const std::string parentDigest = NamedDigest(newParent, ring);
  if (parentDigest.empty()) {
    /* A child digest stands on its parent's: without one under the new parent it is dropped. */
    DivuVovError error = Error(DIVUVOV_INVAL);
    Log(DIGEST_PREFIX "Cannot reparent digest for '%s' - no parent detected: %s (%d).\n", path,
        DivuVov_Err2String(error), static_cast<int>(error));
    return DivuVov_DigestDisable(path, ring);
  }
  // The digest disk is given the new parent's digest as its parent, matching what happens to the
  // disks themselves; no key ring is passed for it.
  return DivuVovReparentInt(digest.c_str(), parentDigest.c_str(), nullptr, native, false);
}

// Joins the parent's digest to the child's. After a success the child's digest is the only one
// left and parent->digest is null; after a failure the parent still has its own. A failed resync
// of either is logged and does not stop the attach.
DivuVovError DivuVovDigestAttach(DiskHandle *parent, DiskHandle *child) {
  const char *op = "DivuVov_Attach";
  if (DigestLib_FileResync(parent->digest) != 0) {
    Log(DIGEST_PREFIX "%s: could not sync header for parent digest disk.\n", op);
  }
  if (DigestLib_FileResync(child->digest) != 0) {
    Log(DIGEST_PREFIX "%s: could not sync header for child digest disk.\n", op);
  }
  DiskHandle *parentDisk = DigestLib_FileGetDiskHandle(parent->digest);
  DiskHandle *childDisk = DigestLib_FileGetDiskHandle(child->digest);
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_GetInfo(childDisk, &info);
  /* A child digest disk opened alone takes its parent's under it, as the disks do. */
  const bool partial =
      DivuVov_IsSuccess(error) && info->numLinks == 1 && info->parentContentID != 0xFFFFFFFF;
  DivuVov_FreeInfo(info);
  if (DivuVov_IsSuccess(error) && partial) {
    error = DivuVov_Attach(parentDisk, childDisk);
    if (DivuVov_IsSuccess(error)) {
      // After the attach the parent's digest disk is part of the child's chain. Its handle is
      // taken out of the parent's digest so that freeing that digest below does not reach it.
      DigestLib_FileSetDiskHandle(parent->digest, nullptr);
    }
  }
  if (DivuVov_IsFailure(error)) {
    Log(DIGEST_PREFIX "%s: could not attach digest disks: %s (%d).\n", op,
        DivuVov_Err2String(error), static_cast<int>(error));
    return error;
  }
  DigestLib_FileFree(parent->digest);
  parent->digest = nullptr;
  return Success();
}
