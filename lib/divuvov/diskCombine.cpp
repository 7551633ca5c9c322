/*
 * Moving data between the links of a chain: combining a run of links into one of them in
 * resumable chunks, copying one chain into another, and renewing the content ID of a chain.
 *
 * Both read through a link with a hook in the request path, so every extent piece reaches the
 * hook with its source code and the hook decides what moves. Sources are never changed: until
 * the combine has finished (and the destination is synced) the chain reads exactly what it read
 * before, whatever point an interruption hits.
 */
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diskChain.h"
#include "diskLinkInt.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "extentInterface.h"
#include "iovector.h"
#include "log.h"
#include "memaligned.h"
#include "util.h"

#define CHAIN_PREFIX "DIVUVOV-CHAIN : "
#define LINK_PREFIX "DIVUVOV-LINK  : "

namespace {

constexpr uint64_t kSectorSize = 512;
constexpr uint64_t kSaveInterval = 0x1FFFFF;
/* Without chunks the range still moves in pieces of at most this many sectors, so that no piece
 * needs a buffer the size of the disk. */
constexpr uint64_t kUnchunkedSectors = 16384;
constexpr const char *kResumeKey = "resumeConsolidateSector";
constexpr const char *kDestinationKey = "consolidateDestFileName";
constexpr const char *kAlternateKey = "alternateParentCID";

const DiskLinkInterface *Ops(const DiskLink *link) {
  return link->interface;
}

DiskLinkNode *NodeAt(DiskChain *chain, uint32_t index) {
  DiskLinkNode *node = chain->top;
  while (node != nullptr && index-- > 0) {
    node = node->parent;
  }
  return node;
}

uint32_t LinkCount(const DiskChain *chain) {
  uint32_t count = 0;
  for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
    count++;
  }
  return count;
}

DivuVovProgress *NewProgress(uint64_t total, DiskLinkProgressFunc callback, void *data) {
  return callback != nullptr ? DivuVov_NewProgress(total, callback, data) : nullptr;
}

/* A vector over sectors without any buffer: the hook gives it one where data moves. */
IOV *NoDataVector(uint64_t start, uint64_t sectors) {
  IOV *iov = IOV_Allocate(1);
  iov->startSector = start;
  iov->numSectors = sectors;
  iov->numBytes = sectors * kSectorSize;
  iov->read = true;
  iov->entries[0].iov_base = IOV_NO_DATA_BASE;
  iov->entries[0].iov_len = 0;
  return iov;
}

/* A vector of the same range over a new aligned buffer. */
IOV *BufferVector(const IOV *range, void **buffer) {
  *buffer = Aligned_Malloc(range->numBytes == 0 ? kSectorSize : range->numBytes);
  IOV *iov = IOV_Allocate(1);
  iov->startSector = range->startSector;
  iov->numSectors = range->numSectors;
  iov->numBytes = range->numBytes;
  iov->read = true;
  iov->entries[0].iov_base = *buffer;
  iov->entries[0].iov_len = range->numBytes;
  return iov;
}

/*
 * One step that completes either inside the call that issues it or later: the issuer and the
 * completion each give up one of two turns, and whichever comes second carries on.
 */
struct Handoff {
  std::atomic<int> turns{0};
  void Arm() { turns.store(2, std::memory_order_relaxed); }
  /* True for the side that comes second. */
  bool Second() { return turns.fetch_sub(1, std::memory_order_acq_rel) == 1; }
};

DivuVovError SetCID(DiskLink *link, bool parent, uint32_t value) {
  DiskLinkInfo *info = nullptr;
  DivuVovError error = Ops(link)->getInfo(link, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  if (parent) {
    info->parentCID = value;
  } else {
    info->CID = value;
  }
  error = Ops(link)->setInfo(link, info);
  Ops(link)->freeInfo(info);
  return error;
}

}  // namespace

/*
 * A piece on its way from a source link into a destination (a link, or a whole chain): read into
 * a buffer of its own (or zeros), written, then accounted to the request it belongs to.
 */
struct MovedPiece {
  DiskChain *chain;
  DiskLink *destinationLink;   /* or NULL: */
  DiskChain *destinationChain; /* the whole chain takes the write */
  DiskLink *cacheLink;         /* or NULL: the read-cache link that takes the same data */
  void *cacheHook;
  DivuVovProgress *progress;
  DiskLinkRequest *owner;
  IOV *iov;
  void *buffer;
  uint64_t bytes;
  DiskLinkRequest request;
};

void EndPiece(MovedPiece *piece, DivuVovError error) {
  if (DivuVov_IsSuccess(error)) {
    DivuVov_ProgressUpdate(piece->progress, piece->bytes);
    if (piece->progress != nullptr && piece->progress->cancelled) {
      error = Fail(DIVUVOV_CANCELLED);
    }
  }
  DiskLinkRequest *owner = piece->owner;
  uint64_t bytes = piece->bytes;
  IOV_Free(piece->iov);
  Aligned_Free(piece->buffer);
  free(piece);
  DiskLink_RequestDone(owner, bytes, static_cast<uint32_t>(error));
}

void PieceWritten(void *data, DivuVovError error) {
  EndPiece(static_cast<MovedPiece *>(data), error);
}

void WritePiece(MovedPiece *piece) {
  piece->iov->read = false;
  piece->request = {};
  DiskLink *cacheLink = piece->cacheLink;
  /* The request counts both writes, so the piece lands only when both have. */
  piece->request.outstanding = piece->bytes * (cacheLink != nullptr ? 2 : 1);
  piece->request.callback = PieceWritten;
  piece->request.callbackData = piece;
  if (piece->destinationLink != nullptr) {
    DiskLink *destination = piece->destinationLink;
    DiskChain *chain = piece->chain;
    IOV *iov = piece->iov;
    DiskLinkRequest *request = &piece->request;
    void *cacheHook = piece->cacheHook;
    /* Either write may complete the piece, so nothing of it is read after the last issue. */
    Ops(destination)->rwv(destination, chain, iov, request, nullptr, 0);
    if (cacheLink != nullptr) {
      /* The cache half is still outstanding, so the piece is alive here. */
      if (request->error != DIVUVOV_SUCCESS) {
        /* The destination failed already: the cache keeps what it has. */
        DiskLink_RequestDone(request, iov->numBytes, request->error);
        return;
      }
      Ops(cacheLink)->rwv(cacheLink, chain, iov, request, cacheHook, DISKLINK_IO_READ_CACHE_WRITE);
    }
  } else {
    DiskChain *destination = piece->destinationChain;
    destination->interface->queueIO(destination, piece->iov, &piece->request, 0);
  }
}

void PieceRead(void *data, DivuVovError error) {
  auto *piece = static_cast<MovedPiece *>(data);
  if (DivuVov_IsFailure(error)) {
    EndPiece(piece, error);
    return;
  }
  WritePiece(piece);
}

/* Moves the extent piece of the range iov (which it frees): the extent's data for source code
 * 0, zeros otherwise. */
void MovePiece(DiskChain *chain, DiskLink *link, Extent *extent, IOV *iov, uint32_t sourceCode,
               DiskLinkRequest *owner, DivuVovProgress *progress, DiskLink *destinationLink,
               DiskChain *destinationChain, DiskLink *cacheLink = nullptr,
               void *cacheHook = nullptr) {
  auto *piece = static_cast<MovedPiece *>(Util_SafeCalloc(1, sizeof(MovedPiece)));
  piece->chain = chain;
  piece->destinationLink = destinationLink;
  piece->destinationChain = destinationChain;
  piece->cacheLink = cacheLink;
  piece->cacheHook = cacheHook;
  piece->progress = progress;
  piece->owner = owner;
  piece->bytes = iov->numBytes;
  piece->iov = BufferVector(iov, &piece->buffer);
  IOV_Free(iov);
  if (sourceCode != EXTENT_SOURCE_THIS) {
    memset(piece->buffer, 0, piece->bytes);
    WritePiece(piece);
    return;
  }
  piece->request.outstanding = piece->bytes;
  piece->request.callback = PieceRead;
  piece->request.callbackData = piece;
  /* The extent reads into its own copy of the range; ours stays for the write. */
  IOV *readIov = IOV_Duplicate(piece->iov);
  DivuVovError result = Ops(link)->extentRWv(link, chain, extent, readIov, &piece->request, 0);
  IOV_Free(readIov);
  if (!IsAsync(result)) {
    DiskLink_RequestDone(&piece->request, piece->bytes, static_cast<uint32_t>(result));
  }
}

/* A piece that needs no move counts as done; one of a request that failed already ends with
 * that failure. Either way the hook is done with it. */
DivuVovError SkipPiece(IOV *iov, DiskLinkRequest *request, DivuVovProgress *progress) {
  uint32_t error = request->error;
  if (error == DIVUVOV_SUCCESS) {
    DivuVov_ProgressUpdate(progress, iov->numBytes);
  }
  DiskLink_RequestDone(request, iov->numBytes, error);
  IOV_Free(iov);
  return Async();
}

/*
 * Combine.
 */

/* The hook of the second write of a piece, into the read-cache link. */
struct ReadCacheWriteHook {
  DiskChainHook head;
  bool skipUnallocated;
};

struct DiskChainCombineHook {
  DiskChainHook head;
  DiskLinkNode *destination;
  DiskLinkNode *bottom;
  DiskLinkNode *top;
  DivuVovProgress *progress;
  bool updateReadCache;
  bool skipUnallocated;
  bool upward;
  char *destinationName;
  uint64_t sinceSave;
  /* The read-cache link when it is one of the sources below another source (else NULL): the data
   * of the sources above it also goes into it, so that it reads as the combined chain. */
  DiskLinkNode *readCache;
  ReadCacheWriteHook readCacheHook;
};

struct DiskChainCombineState {
  DiskLinkNode *rangeTop;
  uint64_t position;
  DivuVovProgress *progress;
  DiskChainCallback callback;
  void *callbackData;
  DiskChainCallback chunkReady;
  void *chunkReadyData;
  uint32_t topCID;
  DiskChainCombineHook *hook;
  uint64_t chunkSectors;
  DiskLinkRequest request;
  uint32_t deferred;
  Handoff inFlight;
  bool cancelled;
  bool upward;
  bool offloaded;
  bool chunked;
  bool finishing;
  uint64_t chunkEnd;
  DiskChain *chain;
};

namespace {

/* Flushes and syncs a link that takes the combine's data. */
DivuVovError FlushAndSync(DiskLink *link) {
  DivuVovError failure = Success();
  Ops(link)->flush(link, &failure);
  if (DivuVov_IsFailure(failure)) {
    return failure;
  }
  return Ops(link)->sync(link);
}

/* The destination and, when it takes the data too, the read-cache link. */
DivuVovError FlushAndSyncTargets(const DiskChainCombineHook *hook) {
  DivuVovError error = FlushAndSync(hook->destination->link);
  if (DivuVov_IsSuccess(error) && hook->readCache != nullptr) {
    error = FlushAndSync(hook->readCache->link);
  }
  return error;
}

/* Flushes and syncs the destination (and the read-cache link it feeds), then records in every
 * source link how far the data has landed, so that a later combine to the same destination starts
 * there. */
void WriteConsolidateInfo(DiskChainCombineState *state) {
  DiskChainCombineHook *hook = state->hook;
  DivuVovError error = FlushAndSyncTargets(hook);
  if (DivuVov_IsFailure(error)) {
    /* What is not on disk must not be skipped later. */
    Log(CHAIN_PREFIX "%s: destination sync failed, resume point not saved.\n",
        "DiskChainWriteConsolidateInfo");
    return;
  }
  for (DiskLinkNode *node = hook->top; node != nullptr && node != hook->destination;
       node = node->parent) {
    DiskLink *link = node->link;
    uint64_t sector = Ops(link)->getResumeSector(link, nullptr);
    if (sector == 0) {
      continue;
    }
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64, sector);
    error = Ops(link)->dbSet(link, kResumeKey, text, true);
    if (DivuVov_IsFailure(error)) {
      Log(CHAIN_PREFIX "%s: DDB_RESUME_CONSOLIDATE_SECTOR set failed:%s (%d)\n",
          "DiskChainWriteConsolidateInfo", DivuVov_Err2String(error), static_cast<int>(error));
      continue;
    }
    error = Ops(link)->dbSet(link, kDestinationKey, hook->destinationName, false);
    if (DivuVov_IsFailure(error)) {
      Log(CHAIN_PREFIX "%s: DDB_CONSOLIDATE_DEST_FILENAME set failed:%s (%d)\n",
          "DiskChainWriteConsolidateInfo", DivuVov_Err2String(error), static_cast<int>(error));
    }
  }
}

/* The destination takes the range top's content ID and its child names it as parent. The child
 * carries the ID as its alternate parent first, so an interruption between the two writes leaves
 * a chain that still opens. */
DivuVovError UpdateCIDsAfterCombine(DiskChainCombineState *state) {
  DiskChainCombineHook *hook = state->hook;
  DiskLink *destination = hook->destination->link;
  /* Nothing may name the destination by its new ID before its data is durable. */
  DivuVovError error = FlushAndSyncTargets(hook);
  if (DivuVov_IsFailure(error)) {
    Log(CHAIN_PREFIX "%s: Failed to sync the destination: %s (%d).\n",
        "DiskChainUpdateCIDsAfterCombine", DivuVov_Err2String(error), static_cast<int>(error));
    return error;
  }
  DiskLink *child = hook->destination->child->link;
  char text[16];
  snprintf(text, sizeof text, "%08x", state->topCID);
  error = Ops(child)->dbSet(child, kAlternateKey, text, false);
  if (DivuVov_IsFailure(error)) {
    Log(CHAIN_PREFIX "%s: Failed to update alternateParentCID of destinations childto DDB.\n",
        "DiskChainUpdateCIDsAfterCombine");
    return error;
  }
  error = SetCID(destination, false, state->topCID);
  if (DivuVov_IsFailure(error)) {
    Log(CHAIN_PREFIX "%s: Failed to update cid of the destination.",
        "DiskChainUpdateCIDsAfterCombine");
    return error;
  }
  error = SetCID(child, true, state->topCID);
  if (DivuVov_IsFailure(error)) {
    Log(CHAIN_PREFIX "%s: Failed to update parentCID of the destination's child.",
        "DiskChainUpdateCIDsAfterCombine");
    return error;
  }
  error = Ops(child)->dbRemove(child, kAlternateKey);
  if (DivuVov_IsFailure(error)) {
    Log(CHAIN_PREFIX "%s: Failed to remove alternateParentCID from DDB ofdestination's child.\n",
        "DiskChainUpdateCIDsAfterCombine");
  }
  return error;
}

void FinishCombine(DiskChain *chain, DivuVovError result) {
  DiskChainCombineState *state = chain->combine;
  if (state == nullptr || state->finishing) {
    return;
  }
  state->finishing = true;
  if (!state->upward) {
    if (DivuVov_ErrorCode(result) == DIVUVOV_CANCELLED) {
      WriteConsolidateInfo(state);
    } else if (DivuVov_IsSuccess(result)) {
      result = UpdateCIDsAfterCombine(state);
    }
  }
  chain->combine = nullptr;
  DiskChainCombineHook *hook = state->hook;
  DiskChainCallback callback = state->callback;
  void *callbackData = state->callbackData;
  free(hook->destinationName);
  free(hook);
  free(state->progress);
  free(state);
  if (callback != nullptr) {
    callback(callbackData, result);
  }
}

/* A chunk has landed in the destination: everything below its end is there. */
void ChunkLanded(DiskChainCombineState *state) {
  DiskChainCombineHook *hook = state->hook;
  if (hook->upward) {
    return;
  }
  for (DiskLinkNode *node = hook->top; node != nullptr && node != hook->destination;
       node = node->parent) {
    DiskLink *link = node->link;
    if (Ops(link)->getResumeSector(link, nullptr) < state->chunkEnd) {
      Ops(link)->setResumeSector(link, state->chunkEnd);
    }
  }
  if (hook->sinceSave > kSaveInterval) {
    WriteConsolidateInfo(state);
    hook->sinceSave = 0;
  }
}

void NextChunkDone(void *data, DivuVovError error) {
  auto *chain = static_cast<DiskChain *>(data);
  DiskChainCombineState *state = chain->combine;
  if (state == nullptr) {
    Log(CHAIN_PREFIX "%s: Combine state has already been torn apart.\n",
        "DiskChainCombineNextChunkDone");
    return;
  }
  if (DivuVov_IsFailure(error)) {
    Log(CHAIN_PREFIX "Combine failed due to %s (0x%x). Aborting.\n", DivuVov_Err2String(error),
        static_cast<unsigned>(error));
    /* The issuer must not go on with a state that is gone. */
    state->inFlight.Second();
    FinishCombine(chain, error);
    return;
  }
  ChunkLanded(state);
  if (state->position >= chain->capacity) {
    state->inFlight.Second();
    FinishCombine(chain, Success());
    return;
  }
  if (!state->inFlight.Second()) {
    return; /* the issuing loop goes on */
  }
  if (state->cancelled) {
    return;
  }
  if (state->chunked) {
    if (state->chunkReady != nullptr) {
      state->chunkReady(state->chunkReadyData, Success());
    }
  } else {
    DiskChainCombineNextChunk(chain);
  }
}

DivuVovError CombineHookIO(DiskChain *chain, DiskLink *link, Extent *extent, IOV *iov,
                           DiskLinkRequest *request, uint32_t sourceCode, void *hookData) {
  auto *hook = static_cast<DiskChainCombineHook *>(hookData);
  if (request->error != DIVUVOV_SUCCESS) {
    return SkipPiece(iov, request, hook->progress);
  }
  DiskLinkNode *node = static_cast<DiskLinkNode *>(link->ownerArea);
  if (!hook->upward) {
    hook->sinceSave += iov->numSectors;
  }
  if (sourceCode == EXTENT_SOURCE_PARENT) {
    bool nothingBelow = hook->upward ? node == hook->bottom : node->parent == hook->destination;
    if (nothingBelow || node->parent == nullptr) {
      /* Nothing above the destination holds this range. */
      return SkipPiece(iov, request, hook->progress);
    }
    DiskLink *parent = node->parent->link;
    Ops(parent)->rwv(parent, chain, iov, request, hook, DISKLINK_IO_RENEW_CID);
    IOV_Free(iov);
    return Async();
  }
  uint64_t end = iov->startSector + iov->numSectors;
  bool copy =
      hook->upward ? node != hook->destination : end > Ops(link)->getResumeSector(link, nullptr);
  if (!copy) {
    return SkipPiece(iov, request, hook->progress);
  }
  /* A source above the read-cache link feeds it too (the link's own data is in it already). */
  bool feedsCache = false;
  for (DiskLinkNode *below = node->parent;
       hook->readCache != nullptr && below != nullptr && below != hook->destination;
       below = below->parent) {
    feedsCache = feedsCache || below == hook->readCache;
  }
  MovePiece(chain, link, extent, iov, sourceCode, request, hook->progress, hook->destination->link,
            nullptr, feedsCache ? hook->readCache->link : nullptr,
            feedsCache ? &hook->readCacheHook : nullptr);
  return Async();
}

/* The second write of a piece: each extent piece of the read-cache link is written straight into
 * its extent; with skip unallocated, only what the cache holds already is replaced. */
DivuVovError ReadCacheWriteHookIO(DiskChain *chain, DiskLink *link, Extent *extent, IOV *iov,
                                  DiskLinkRequest *request, uint32_t sourceCode, void *hookData) {
  const auto *hook = static_cast<const ReadCacheWriteHook *>(hookData);
  if (request->error != DIVUVOV_SUCCESS ||
      (hook->skipUnallocated && sourceCode != EXTENT_SOURCE_THIS)) {
    uint32_t error = request->error;
    uint64_t bytes = iov->numBytes;
    IOV_Free(iov);
    DiskLink_RequestDone(request, bytes, error);
    return Async();
  }
  DivuVovError result =
      Ops(link)->extentRWv(link, chain, extent, iov, request, DISKLINK_IO_READ_CACHE_WRITE);
  IOV_Free(iov);
  return result;
}

/* The read-cache link is about to take data of the links above it: it gets the range top's
 * content ID first, and its child names that ID as parent (through the alternate parent ID, so
 * that an interruption in between leaves a chain that opens). Any other child of the read-cache
 * link no longer matches it and refuses to open, instead of reading data that changed below it. */
DivuVovError RenameReadCache(DiskLinkNode *readCache, uint32_t topCID) {
  DiskLink *cache = readCache->link;
  DiskLink *child = readCache->child->link;
  char text[16];
  snprintf(text, sizeof text, "%08x", topCID);
  DivuVovError error = Ops(child)->dbSet(child, kAlternateKey, text, false);
  if (DivuVov_IsSuccess(error)) {
    error = SetCID(cache, false, topCID);
    if (DivuVov_IsFailure(error)) {
      Log(CHAIN_PREFIX "%s: Failed to update cid of the readCache.",
          "DiskChainUpdateCIDsAfterCombine");
    }
  }
  if (DivuVov_IsSuccess(error)) {
    error = SetCID(child, true, topCID);
    if (DivuVov_IsFailure(error)) {
      Log(CHAIN_PREFIX "%s: Failed to update parentCID of the readCache's child.",
          "DiskChainUpdateCIDsAfterCombine");
    }
  }
  if (DivuVov_IsSuccess(error)) {
    error = Ops(child)->dbRemove(child, kAlternateKey);
  }
  return error;
}

}  // namespace

DivuVovError DiskChainCombine(DiskChain *chain, uint32_t firstLink, uint32_t numLinks,
                              uintptr_t /* ignored */, DiskLinkProgressFunc progress,
                              void *progressData, DiskChainCallback callback, void *callbackData,
                              DiskChainCallback chunkReady, void *chunkReadyData, bool chunked,
                              bool updateReadCache, bool skipUnallocated, bool upward) {
  if (chain->combine != nullptr) {
    Log(CHAIN_PREFIX "combine is already in progress.\n");
    return Fail(DIVUVOV_INVAL);
  }
  uint32_t count = LinkCount(chain);
  if (numLinks < 2 || numLinks > count || firstLink > count - numLinks) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskLinkNode *rangeTop = NodeAt(chain, firstLink);
  DiskLinkNode *rangeBottom = NodeAt(chain, firstLink + numLinks - 1);
  DiskLinkNode *destination = upward ? rangeTop : rangeBottom;
  uint32_t topCID = 0;
  if (!upward) {
    DiskLinkInfo *info = nullptr;
    DivuVovError error = Ops(rangeTop->link)->getInfo(rangeTop->link, &info);
    if (DivuVov_IsFailure(error)) {
      Log(CHAIN_PREFIX "%s: Failed to get link info of bottommost link.\n", "DiskChainCombine");
      return error;
    }
    topCID = info->CID;
    Ops(rangeTop->link)->freeInfo(info);
  }
  if ((destination->link->openFlags & (DISKLINK_OPEN_RDONLY | DISKLINK_OPEN_NOIO)) != 0) {
    return Fail(DIVUVOV_RDONLY);
  }
  /* The read-cache link takes the data only as a source with another source above it: as the
   * destination it gets the data anyway, and below the destination or above the range what it
   * caches does not change. */
  DiskLinkNode *readCache = nullptr;
  if (updateReadCache && !upward && chain->readCache != nullptr) {
    for (DiskLinkNode *node = rangeTop->parent; node != nullptr && node != destination;
         node = node->parent) {
      if (node == chain->readCache) {
        readCache = node;
      }
    }
  }
  if (readCache != nullptr &&
      (readCache->link->openFlags & (DISKLINK_OPEN_RDONLY | DISKLINK_OPEN_NOIO)) != 0) {
    return Fail(DIVUVOV_RDONLY);
  }

  /* The destination takes the sources' DDB entries, nearest its range top last. */
  DiskLinkNode *from = upward ? rangeBottom : destination->child;
  DiskLinkNode *stop = upward ? rangeTop : rangeTop->child;
  for (DiskLinkNode *node = from; node != stop; node = node->child) {
    char **keys = Ops(node->link)->dbEnum(node->link);
    if (keys == nullptr) {
      continue;
    }
    DivuVovError error = Success();
    for (char **key = keys; *key != nullptr; key++) {
      static const char *const kSkipped[] = {kResumeKey, kDestinationKey, "digestFilename",
                                             "digestType", "grain"};
      bool skip = false;
      for (const char *name : kSkipped) {
        skip = skip || strcmp(*key, name) == 0;
      }
      char *value = nullptr;
      if (!skip && DivuVov_IsSuccess(error) &&
          DivuVov_IsSuccess(Ops(node->link)->dbGet(node->link, *key, &value)) && value != nullptr) {
        error = Ops(destination->link)->dbSet(destination->link, *key, value, false);
        if (DivuVov_IsFailure(error)) {
          Log(CHAIN_PREFIX "%s: Failed to set DDB entry: %s (%d).\n", "DiskChainCombineCopyDDB",
              DivuVov_Err2String(error), static_cast<int>(error));
        }
      }
      free(value);
      free(*key);
    }
    free(keys);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }

  auto *hook =
      static_cast<DiskChainCombineHook *>(Util_SafeCalloc(1, sizeof(DiskChainCombineHook)));
  hook->head.kind = 0;
  hook->head.callback = CombineHookIO;
  hook->destination = destination;
  hook->bottom = rangeBottom;
  hook->top = rangeTop;
  hook->updateReadCache = updateReadCache;
  hook->skipUnallocated = skipUnallocated;
  hook->upward = upward;
  hook->readCache = readCache;
  hook->readCacheHook.head.kind = 0;
  hook->readCacheHook.head.callback = ReadCacheWriteHookIO;
  hook->readCacheHook.skipUnallocated = skipUnallocated;
  if (!upward) {
    DiskLinkInfo *info = nullptr;
    DivuVovError error = Ops(destination->link)->getInfo(destination->link, &info);
    if (DivuVov_IsFailure(error)) {
      Log(CHAIN_PREFIX "%s: Failed to get link info of destination link.\n", "DiskChainCombine");
      free(hook);
      return error;
    }
    hook->destinationName = Util_SafeStrdup(info->fileName);
    Ops(destination->link)->freeInfo(info);
    for (DiskLinkNode *node = rangeTop; node != destination; node = node->parent) {
      Ops(node->link)->updateConsolidateInfo(node->link, hook->destinationName);
    }
  }
  if (readCache != nullptr) {
    /* Done before the first write rather than after the last one, so that no child of the
     * read-cache link reads changed data under an unchanged ID, even after a failed combine. */
    DivuVovError error = RenameReadCache(readCache, topCID);
    if (DivuVov_IsFailure(error)) {
      free(hook->destinationName);
      free(hook);
      return error;
    }
  }
  auto *state =
      static_cast<DiskChainCombineState *>(Util_SafeCalloc(1, sizeof(DiskChainCombineState)));
  state->rangeTop = rangeTop;
  state->progress = NewProgress(chain->capacity, progress, progressData);
  hook->progress = state->progress;
  state->callback = callback;
  state->callbackData = callbackData;
  state->chunkReady = chunkReady;
  state->chunkReadyData = chunkReadyData;
  state->topCID = topCID;
  state->hook = hook;
  state->chunked = chunked;
  uint64_t option = divuVovMiscOptions.combineChunkSectors;
  state->chunkSectors =
      chunked ? (option == 0 ? 1280 : option)
              : (chain->capacity < kUnchunkedSectors ? chain->capacity : kUnchunkedSectors);
  if (state->chunkSectors == 0) {
    state->chunkSectors = 1;
  }
  state->upward = upward;
  state->chain = chain;
  chain->combine = state;
  DivuVovError result = DiskChainCombineNextChunk(chain);
  if (DivuVov_IsFailure(result) && !IsAsync(result) && chain->combine == state) {
    FinishCombine(chain, result);
  }
  return Success();
}

DivuVovError DiskChainCombineNextChunk(DiskChain *chain) {
  DiskChainCombineState *state = chain->combine;
  if (state == nullptr) {
    Log(CHAIN_PREFIX
        "either combine is not set-up for asynchronous mode or hasbeen completed or "
        "aborted or cancelled.\n");
    return Fail(DIVUVOV_INVAL);
  }
  if (chain->flushing) {
    state->deferred++;
    return Async();
  }
  if (state->position >= chain->capacity) {
    Log(CHAIN_PREFIX
        "either combine has already been completed or enough workhas been started to complete "
        "the operation.\n ");
    return Fail(DIVUVOV_INVAL);
  }
  DivuVovError result = Async();
  while (true) {
    uint64_t remaining = chain->capacity - state->position;
    uint64_t chunk = remaining < state->chunkSectors ? remaining : state->chunkSectors;
    IOV *iov = NoDataVector(state->position, chunk);
    state->position += chunk;
    state->chunkEnd = state->position;
    state->request = {};
    state->request.outstanding = chunk * kSectorSize;
    state->request.callback = NextChunkDone;
    state->request.callbackData = chain;
    state->inFlight.Arm();
    DiskLink *top = state->rangeTop->link;
    result = Ops(top)->rwv(top, chain, iov, &state->request, state->hook, DISKLINK_IO_RENEW_CID);
    IOV_Free(iov);
    /* The completion may have finished and freed the combine. */
    if (chain->combine != state) {
      break;
    }
    if (!state->inFlight.Second()) {
      break; /* the chunk completes later */
    }
    if (state->position >= chain->capacity || state->cancelled) {
      break;
    }
  }
  return result;
}

DivuVovError DiskChainCombineCancel(DiskChain *chain) {
  DiskChainCombineState *state = chain->combine;
  if (state == nullptr) {
    Log(CHAIN_PREFIX
        "Either combine has already completed or been aborted or is not cancellable.\n");
    return Fail(DIVUVOV_INVAL);
  }
  state->cancelled = true;
  DiskChainFlush(chain);
  FinishCombine(chain, Fail(DIVUVOV_CANCELLED));
  return Success();
}

void DiskChainCombineAbort(DiskChain *chain) {
  if (chain->combine != nullptr) {
    chain->combine->cancelled = true;
    FinishCombine(chain, Fail(DIVUVOV_CANCELLED));
  }
}

void DiskChainCombineReplayDeferred(DiskChain *chain) {
  while (!chain->flushing && chain->combine != nullptr && chain->combine->deferred != 0) {
    chain->combine->deferred--;
    DiskChainCombineNextChunk(chain);
  }
}

DivuVovError DiskLinkUpdateConsolidateInfo(DiskLink *link, const char *destinationName) {
  Ops(link)->setResumeSector(link, 0);
  char *text = nullptr;
  DivuVovError error = Ops(link)->dbGet(link, kResumeKey, &text);
  unsigned long long sector = 0;
  if (DivuVov_IsFailure(error) || text == nullptr || sscanf(text, "%llu", &sector) != 1 ||
      sector == 0) {
    free(text);
    return Success();
  }
  free(text);
  char *name = nullptr;
  Ops(link)->dbGet(link, kDestinationKey, &name);
  bool same = name != nullptr && destinationName != nullptr && strcmp(name, destinationName) == 0;
  free(name);
  if (same) {
    Ops(link)->setResumeSector(link, sector);
    return Success();
  }
  error = Ops(link)->dbSet(link, kResumeKey, "0", false);
  if (DivuVov_IsFailure(error)) {
    Log(LINK_PREFIX "%s: DDB_RESUME_CONSOLIDATE_SECTOR set failed:%s (%d)\n",
        "DiskLinkUpdateConsolidateInfo", DivuVov_Err2String(error), static_cast<int>(error));
  }
  return Success();
}

/*
 * Content ID.
 */

DivuVovError DiskChainUpdateContentID(DiskChain *chain) {
  DiskLink *link = chain->top->link;
  DiskLinkInfo *info = nullptr;
  DivuVovError error = Ops(link)->getInfo(link, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  uint32_t oldCID = info->CID;
  uint32_t newCID = DivuVovNewContentID();
  std::string longID = DivuVovGenerateLongContentID(newCID);
  error = Ops(link)->dbSet(link, "longContentID", longID.c_str(), true);
  if (DivuVov_IsFailure(error)) {
    Log(CHAIN_PREFIX "%s: Failed to DBSet long content id: %s (0x%x)\n", "DiskChainUpdateContentID",
        DivuVov_Err2String(error), static_cast<unsigned>(error));
    Ops(link)->freeInfo(info);
    return error;
  }
  info->CID = newCID;
  char *resume = nullptr;
  error = Ops(link)->dbGet(link, kResumeKey, &resume);
  if (DivuVov_IsFailure(error)) {
    Log(CHAIN_PREFIX "%s: Get Resume Consolidate fields Failed %s (%d)\n",
        "DiskChainUpdateContentID", DivuVov_Err2String(error), static_cast<int>(error));
    Ops(link)->freeInfo(info);
    return error;
  }
  if (resume != nullptr) {
    unsigned long long sector = 0;
    if (sscanf(resume, "%llu", &sector) == 1 && sector != 0) {
      error = Ops(link)->dbSet(link, kResumeKey, "0", true);
      if (DivuVov_IsFailure(error)) {
        Log(CHAIN_PREFIX "%s: Update Resume Consolidate fields Falied %s (%d)\n",
            "DiskChainUpdateContentID", DivuVov_Err2String(error), static_cast<int>(error));
        free(resume);
        Ops(link)->freeInfo(info);
        return error;
      }
    }
    Ops(link)->setResumeSector(link, 0);
    free(resume);
  }
  error = Ops(link)->setInfo(link, info);
  Ops(link)->freeInfo(info);
  if (DivuVov_IsFailure(error)) {
    Log(CHAIN_PREFIX "%s: failed: %s (%d)\n", "DiskChainUpdateContentID", DivuVov_Err2String(error),
        static_cast<int>(error));
    return error;
  }
  Log(CHAIN_PREFIX "%s: old=0x%x, new=0x%x (%s)\n", "DiskChainUpdateContentID", oldCID, newCID,
      longID.c_str());
  return Success();
}

/*
 * Copy of one chain into another.
 */

namespace {

/* Sectors read per step of a copy: bounds the buffers a flat source's pieces need. */
constexpr uint64_t kCopySectors = 16384;

struct CopyState {
  DiskChainHook head;
  DiskChain *source;
  DiskChain *destination;
  DivuVovProgress *progress;
  DiskChainCallback callback;
  void *callbackData;
  bool followParents;
  bool writeZeros; /* the destination has no parent: unallocated source areas become zeros */
  uint64_t position;
  DivuVovError failure;
  DiskLinkRequest request;
  Handoff inFlight;
};

DivuVovError CopyHookIO(DiskChain *chain, DiskLink *link, Extent *extent, IOV *iov,
                        DiskLinkRequest *request, uint32_t sourceCode, void *hookData) {
  auto *state = static_cast<CopyState *>(hookData);
  if (request->error != DIVUVOV_SUCCESS) {
    return SkipPiece(iov, request, state->progress);
  }
  DiskLinkNode *parent = static_cast<DiskLinkNode *>(link->ownerArea)->parent;
  if (sourceCode == EXTENT_SOURCE_PARENT && parent != nullptr && state->followParents) {
    Ops(parent->link)->rwv(parent->link, chain, iov, request, state, DISKLINK_IO_RENEW_CID);
    IOV_Free(iov);
    return Async();
  }
  if (sourceCode != EXTENT_SOURCE_THIS && !state->writeZeros) {
    return SkipPiece(iov, request, state->progress);
  }
  /* Unallocated areas are written as zeros, so that whatever the destination held there reads
   * as the source does. */
  MovePiece(chain, link, extent, iov, sourceCode, request, state->progress, nullptr,
            state->destination);
  return Async();
}

void CopyFinish(CopyState *state) {
  DiskChainCallback callback = state->callback;
  void *callbackData = state->callbackData;
  DivuVovError result = state->failure;
  free(state->progress);
  free(state);
  if (callback != nullptr) {
    callback(callbackData, result);
  }
}

void CopyPump(CopyState *state);

void CopyStepDone(void *data, DivuVovError error) {
  auto *state = static_cast<CopyState *>(data);
  if (DivuVov_IsFailure(error)) {
    state->failure = error;
  }
  if (state->inFlight.Second()) {
    CopyPump(state);
  }
}

void CopyPump(CopyState *state) {
  uint64_t capacity = state->source->capacity;
  while (DivuVov_IsSuccess(state->failure) && state->position < capacity) {
    uint64_t remaining = capacity - state->position;
    uint64_t step = remaining < kCopySectors ? remaining : kCopySectors;
    IOV *iov = NoDataVector(state->position, step);
    state->position += step;
    state->request = {};
    state->request.outstanding = step * kSectorSize;
    state->request.callback = CopyStepDone;
    state->request.callbackData = state;
    state->inFlight.Arm();
    DiskLink *top = state->source->top->link;
    Ops(top)->rwv(top, state->source, iov, &state->request, state, 0);
    IOV_Free(iov);
    if (!state->inFlight.Second()) {
      return; /* the step completes later and carries on */
    }
  }
  CopyFinish(state);
}

}  // namespace

DivuVovError DiskChainCopy(DiskChain *source, DiskChain *destination, DiskLinkProgressFunc progress,
                           void *progressData, DiskChainCallback callback, void *callbackData,
                           bool followParents) {
  if (destination->capacity < source->capacity) {
    return Fail(DIVUVOV_CAPACITY_MISMATCH);
  }
  auto *state = static_cast<CopyState *>(Util_SafeCalloc(1, sizeof(CopyState)));
  state->head.kind = 0;
  state->head.callback = CopyHookIO;
  state->source = source;
  state->destination = destination;
  state->progress = NewProgress(source->capacity, progress, progressData);
  state->callback = callback;
  state->callbackData = callbackData;
  state->followParents = followParents;
  state->writeZeros = followParents && destination->top->parent == nullptr;
  state->failure = Success();
  CopyPump(state);
  return Async();
}
