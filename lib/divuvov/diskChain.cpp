/*
 * Disk chains: the links of a disk from the named child down to its base, opened by following
 * parent hints; the routing of every extent piece by where its data lies; and the operations
 * that fan out over the links.
 */
#include "diskChain.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "bitvector.h"
#include "descriptor.h"
#include "diskLinkInt.h"
#include "divuVov.h"
#include "divuVovEncryption.h"
#include "divuVovInt.h"
#include "extentInterface.h"
#include "file.h"
#include "iovector.h"
#include "log.h"
#include "memaligned.h"
#include "util.h"

// Opens a disk and its parents as a list of nodes, top (child) first, and runs reads, writes and
// maintenance over that list. Each node lives in the owner area of its own link, so closing a link
// takes the node with it and the parent pointer must be read before. I/O enters at the top link; a
// piece that a link does not hold moves to the parent's link, and becomes zeros where no parent is
// left. Lower layers either return a result, which is completed here, or Async, which means they
// complete the request themselves. Maintenance calls either walk all links or go to the top one
// alone.
#define CHAIN_PREFIX "DIVUVOV-CHAIN : "

namespace {

constexpr uint32_t kSectorSize = 512;
// Value of parentCID in a link that has no parent; a chain whose lowest link has it is complete.
constexpr uint32_t kParentCIDNone = 0xFFFFFFFF;

bool IsHttpPath(const char *path) {
  return strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0;
}

// Size of the chain record rounded up so that the owner area placed right behind it is aligned for
// any type. With a size of 72 and an alignment of 16 this gives 80.
size_t RecordSize() {
  return (sizeof(DiskChain) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
}

// Works because DiskChainOpen asks each link for an owner area of sizeof(DiskLinkNode). The node
// lives exactly as long as its link.
DiskLinkNode *NodeOf(DiskLink *link) {
  return static_cast<DiskLinkNode *>(link->ownerArea);
}

// The chain must have at least one link.
DiskLinkNode *BottomOf(DiskChain *chain) {
  DiskLinkNode *node = chain->top;
  while (node->parent != nullptr) {
    node = node->parent;
  }
  return node;
}

uint32_t LinkCount(DiskChain *chain) {
  uint32_t count = 0;
  for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
    count++;
  }
  return count;
}

// Index 0 is the top link. Gives null when the index lies past the bottom, which callers use as
// the end of their loop.
DiskLinkNode *NodeAt(DiskChain *chain, uint32_t index) {
  DiskLinkNode *node = chain->top;
  while (node != nullptr && index-- > 0) {
    node = node->parent;
  }
  return node;
}

const DiskLinkInterface *LinkOps(const DiskLink *link) {
  return link->interface;
}

// Recognises a vector that carries a marker in place of a buffer. Its base must not be read or
// written, so callers test this before they touch the data.
bool IsNoData(const IOV *iov) {
  return iov->numEntries == 1 && iov->entries[0].iov_base == IOV_NO_DATA_BASE;
}

/* The piece leaves the chain: unless a lower layer took it, it is completed with the result. */
DivuVovError Finish(IOV *iov, DiskLinkRequest *request, DivuVovError result) {
  // An Async result means the layer below completes these bytes; completing them here too would
  // count them twice. The caller gets Async in both cases, so it does not complete them either.
  if (!IsAsync(result)) {
    DiskLink_RequestDone(request, iov->numBytes, static_cast<uint32_t>(result));
  }
  IOV_Free(iov);
  return Async();
}

/* Points the vector at the shared zero buffer, in entries of at most its size. */
bool PointAtZeros(IOV *iov) {
  void *zeros = const_cast<void *>(DivuVovGetZeroBuffer());
  if (zeros == nullptr) {
    return false;
  }
  uint64_t bytes = iov->numBytes;
  // Many entries may point at the same zero buffer, so a short buffer serves a request of any
  // length.
  uint64_t count = (bytes + DIVUVOV_ZERO_BUFFER_SIZE - 1) / DIVUVOV_ZERO_BUFFER_SIZE;
  // The existing entries are reused when there are enough of them; otherwise a larger array
  // replaces the one the vector owned.
  if (count > iov->numEntries) {
    auto *entries = static_cast<struct iovec *>(Util_SafeCalloc(count, sizeof(struct iovec)));
    free(iov->ownedEntries);
    iov->ownedEntries = entries;
    iov->entries = entries;
  }
  for (uint64_t index = 0; index < count; index++) {
    iov->entries[index].iov_base = zeros;
    iov->entries[index].iov_len = DIVUVOV_ZERO_BUFFER_SIZE;
  }
  // The odd remainder goes into the first entry. With a 64 KB buffer and 150 KB, count is 3 and
  // the first entry gets 22 KB, followed by two of 64 KB. The - 1 and + 1 give a full 64 KB, not
  // 0, when the length divides evenly. Zero bytes are left out because bytes - 1 would wrap.
  if (count != 0) {
    iov->entries[0].iov_len = ((bytes - 1) % DIVUVOV_ZERO_BUFFER_SIZE) + 1;
  }
  iov->numEntries = static_cast<uint32_t>(count);
  return true;
}

/*
 * The read-cache fill: a piece read from a link below the read-cache link is read in whole
 * aligned spans, handed to the caller, and then written into the read-cache link.
 */
struct ReadCacheFill {
  DiskChain *chain;
  // Owned by the fill from here on and released in FreeFill. The request next to it stays the
  // caller's and is completed once, when the span read ends.
  IOV *callerIov;
  DiskLinkRequest *callerRequest;
  IOV *spanIov;
  void *buffer;
  uint64_t spanStart;
  // Used twice, first for reading the span and then for writing it to the read-cache link.
  DiskLinkRequest request;
};

// Ends the fill. Called from SpanRead when the read failed, otherwise from SpanWritten, so exactly
// one of them releases it.
void FreeFill(ReadCacheFill *fill) {
  Aligned_Free(fill->buffer);
  IOV_Free(fill->spanIov);
  IOV_Free(fill->callerIov);
  free(fill);
}

// The caller has had its data since SpanRead, so a failed cache write is logged and not reported;
// the same data can still be read from the lower link.
void SpanWritten(void *data, DivuVovError error) {
  auto *fill = static_cast<ReadCacheFill *>(data);
  if (DivuVov_IsFailure(error)) {
    Log(CHAIN_PREFIX "Failed to write to the read-cache link: %s (%d)\n", DivuVov_Err2String(error),
        static_cast<int>(error));
  }
  FreeFill(fill);
}

void SpanRead(void *data, DivuVovError error) {
  auto *fill = static_cast<ReadCacheFill *>(data);
  if (DivuVov_IsFailure(error)) {
    // A failed span read fails the caller's request with the same error, even if the bad sectors
    // lie outside what the caller asked for.
    DiskLink_RequestDone(fill->callerRequest, fill->callerIov->numBytes,
                         static_cast<uint32_t>(error));
    FreeFill(fill);
    return;
  }
  // The caller's data begins inside the span: with the span at sector 128 and the request at
  // sector 130, it is at byte 1024 of the buffer.
  uint64_t offset = (fill->callerIov->startSector - fill->spanStart) * kSectorSize;
  IOV_WriteBufToIov(static_cast<uint8_t *>(fill->buffer) + offset, fill->callerIov->numBytes,
                    fill->callerIov->entries, fill->callerIov->numEntries);
  // The caller is completed before the cache write starts and does not wait for it. Its data is
  // already copied out, so the span buffer is now needed for the write alone.
  DiskLink_RequestDone(fill->callerRequest, fill->callerIov->numBytes, DIVUVOV_SUCCESS);
  DiskChain *chain = fill->chain;
  // The same vector and buffer now serve as the source of the write.
  fill->spanIov->read = false;
  fill->request = {};
  // Must be set anew, since the read has used up the count, and completion is tracked against this
  // number of bytes.
  fill->request.outstanding = fill->spanIov->numBytes;
  fill->request.callback = SpanWritten;
  fill->request.callbackData = fill;
  DiskLink *cacheLink = chain->readCache->link;
  LinkOps(cacheLink)->rwv(cacheLink, chain, fill->spanIov, &fill->request, nullptr,
                          DISKLINK_IO_READ_CACHE_WRITE);
}

// Takes over iov and answers Async; the caller's request is completed from SpanRead. The extent
// must be one of link's, as the span is read from it directly.
DivuVovError FillReadCache(DiskChain *chain, DiskLink *link, Extent *extent, IOV *iov,
                           DiskLinkRequest *request, uint32_t flags) {
  /* The span stays inside the extent, which holds all of it. */
  uint64_t extentStart = extent->info.startSector;
  uint64_t extentEnd = extentStart + extent->info.numSectors;
  // Rounds the request outward to span borders, then cuts it to the extent. With a span of 128
  // sectors, sectors 200 to 299 become 128 to 383; if the extent ends at 350, the end is 350. The
  // outer remainder below keeps an end that is already aligned where it is.
  uint64_t start = iov->startSector - iov->startSector % DISKCHAIN_READ_CACHE_SPAN;
  uint64_t end = iov->startSector + iov->numSectors;
  end += (DISKCHAIN_READ_CACHE_SPAN - end % DISKCHAIN_READ_CACHE_SPAN) % DISKCHAIN_READ_CACHE_SPAN;
  start = start < extentStart ? extentStart : start;
  end = end > extentEnd ? extentEnd : end;
  uint64_t spanBytes = (end - start) * kSectorSize;

  auto *fill = static_cast<ReadCacheFill *>(Util_SafeCalloc(1, sizeof(ReadCacheFill)));
  fill->chain = chain;
  fill->callerIov = iov;
  fill->callerRequest = request;
  fill->spanStart = start;
  fill->buffer = Aligned_Malloc(spanBytes);
  fill->spanIov = IOV_Allocate(1);
  fill->spanIov->startSector = start;
  fill->spanIov->numSectors = end - start;
  fill->spanIov->numBytes = spanBytes;
  fill->spanIov->read = true;
  fill->spanIov->entries[0].iov_base = fill->buffer;
  fill->spanIov->entries[0].iov_len = spanBytes;
  // Covers the whole span, not the caller's part, so SpanRead runs when all of the buffer is
  // filled.
  fill->request.outstanding = spanBytes;
  fill->request.callback = SpanRead;
  fill->request.callbackData = fill;
  DivuVovError result =
      LinkOps(link)->extentRWv(link, chain, extent, fill->spanIov, &fill->request, flags);
  // A result given at once is sent through the same callback as a later one. Nothing may touch
  // fill after this, since SpanRead and SpanWritten may already have freed it.
  if (!IsAsync(result)) {
    DiskLink_RequestDone(&fill->request, spanBytes, static_cast<uint32_t>(result));
  }
  return Async();
}

/* True when the read-cache node is the link's node or one of its parents. */
bool ReadCacheAtOrBelow(const DiskChain *chain, DiskLinkNode *node) {
  // Walks down from the given node. A link at or above the cache needs no fill, because the cache
  // does not sit between it and the caller.
  for (; node != nullptr; node = node->parent) {
    if (node == chain->readCache) {
      return true;
    }
  }
  return false;
}

// Clean-up for a failed open, where the first error is the one to report, so results of close are
// dropped. The parent is read first because the node goes away with its link.
void CloseLinks(DiskLinkNode *top) {
  DiskLinkNode *node = top;
  while (node != nullptr) {
    DiskLinkNode *parent = node->parent;
    DiskLink *link = node->link;
    LinkOps(link)->close(link);
    node = parent;
  }
}

/* The chain-wide defragment: one link after the other, top first. */
struct DefragmentState {
  // Link being defragmented now; DefragmentNext moves it down by one each time.
  DiskLinkNode *node;
  // Shared by all links, so that the caller sees one run over the summed work. Null when no
  // progress was asked for.
  DivuVovProgress *progress;
  DiskChainCallback callback;
  void *callbackData;
  // Own copy, as the caller's string need not outlive the call that started the run.
  char *label;
};

// Completion callback of each link's defragment, which starts the next one down. The first error,
// or the end of the chain, finishes the run and hands its result to the caller.
void DefragmentNext(void *data, DivuVovError error) {
  auto *state = static_cast<DefragmentState *>(data);
  if (DivuVov_IsSuccess(error) && state->node->parent != nullptr) {
    state->node = state->node->parent;
    DiskLink *link = state->node->link;
    // The result is not looked at: the outcome of this link arrives through DefragmentNext again.
    LinkOps(link)->defragment(link, state->progress, DefragmentNext, state, state->label);
    return;
  }
  // Copied out because state is freed before the call, which leaves nothing of the run behind when
  // the caller's code takes over.
  DiskChainCallback callback = state->callback;
  void *callbackData = state->callbackData;
  free(state->label);
  free(state->progress);
  free(state);
  if (callback != nullptr) {
    callback(callbackData, error);
  }
}

DivuVovError NotSupported() {
  return Fail(DIVUVOV_NOTSUPPORTED);
}

}  // namespace

/*
 * Open and close.
 */

DivuVovError DiskChainOpen(const char *path, uint32_t openFlags, size_t ownerAreaSize,
                           KeySafeUserRing *ring, DiskChain **chainOut) {
  *chainOut = nullptr;
  // Parents are opened read-only unless the caller asks otherwise, since other children may depend
  // on their contents.
  const uint32_t parentFlags =
      openFlags | ((openFlags & DISKCHAIN_OPEN_PARENTS_WRITABLE) != 0 ? 0 : DISKLINK_OPEN_RDONLY);
  char *displayName = DivuVov_DisplayPath(path);
  // Names opened so far. A name that comes up twice means the parent hints lead back into the
  // chain and the loop below would not end.
  std::unordered_set<std::string> names;
  std::string current = path;
  DiskLinkNode *top = nullptr;
  DiskLinkNode *bottom = nullptr;
  DivuVovError error = Success();
  uint32_t depth = 0;
  /* The keys each link's safe opens: a parent's key may be sealed only in its child's safe. */
  DivuVovKeyList *keyList = DivuVovKeyList_Create();

  // Opens one link per round and joins it below the last. Leaving with error still at success
  // means the chain ends here; leaving with a failure closes all links opened so far.
  for (;; depth++) {
    uint32_t flags = depth == 0 ? openFlags : parentFlags;
    // Gives the first parent the access of the top link, but without DESCRIPTOR_OPEN_LOCK; links
    // further down get parentFlags again. It cannot be combined with a read-only open or with
    // writable parents.
    if (depth == 1 && (openFlags & DISKCHAIN_OPEN_FIRST_PARENT) != 0) {
      if ((openFlags & (DISKLINK_OPEN_RDONLY | DISKCHAIN_OPEN_PARENTS_WRITABLE)) != 0) {
        error = Fail(DIVUVOV_INVAL);
        break;
      }
      flags = openFlags & ~DESCRIPTOR_OPEN_LOCK;
    }
    /* Names are compared as full paths, so that a relative top name meets its own hint. */
    bool local = (openFlags & OPEN_LOCAL_FILE) != 0;
    // Only the top name can be relative, as later ones come out of DivuVov_GetParentFullPath. If
    // no full path can be made, the name is compared as given.
    char *fullName = depth == 0 && (local || !IsHttpPath(path)) ? File_FullPath(path) : nullptr;
    bool fresh = names.insert(fullName != nullptr ? fullName : current).second;
    free(fullName);
    if (!fresh) {
      Log(CHAIN_PREFIX "\"%s\": parent hints form a loop.\n", current.c_str());
      error = Fail(DIVUVOV_INVALIDDISK);
      break;
    }
    DiskLink *link = nullptr;
    error =
        diskLinkInterface.open(current.c_str(), flags, sizeof(DiskLinkNode), ring, keyList, &link);
    // A probe wants just the outcome of opening the top link, so no chain is built and *chainOut
    // stays null.
    if ((openFlags & DISKLINK_OPEN_PROBE) != 0) {
      DivuVovKeyList_Free(keyList);
      free(displayName);
      return error;
    }
    if (DivuVov_IsFailure(error)) {
      // A failing parent is reported as DIVUVOV_OPENPARENT with the real cause in the log. A
      // missing key and too many open files keep their own codes, so the caller can tell these two
      // apart. Errors of the top link pass unchanged.
      uint32_t code = DivuVov_ErrorCode(error);
      if (depth != 0 && code != DIVUVOV_NEEDKEY && code != DIVUVOV_TOOMANYOPENFILES) {
        char *parentDisplay = DivuVov_DisplayPath(current.c_str());
        Log(CHAIN_PREFIX "\"%s\": Failed to open parent \"%s\": %s.\n", displayName, parentDisplay,
            DivuVov_Err2String(error));
        free(parentDisplay);
        error = Fail(DIVUVOV_OPENPARENT);
      }
      break;
    }
    DiskLinkNode *node = NodeOf(link);
    // The node is memory inside the link just opened, so it needs no allocation and no free of its
    // own.
    node->link = link;
    node->parent = nullptr;
    node->child = nullptr;
    if (top == nullptr) {
      top = node;
    } else {
      bottom->parent = node;
      node->child = bottom;
    }
    DiskLinkNode *child = bottom;
    bottom = node;
    if (child != nullptr) {
      // Asks the new parent whether the child above it fits. The node is already in the list at
      // this point, so after a refusal CloseLinks closes this link with the others.
      error = LinkOps(link)->isAttachPossible(link, child->link);
      if (DivuVov_IsFailure(error)) {
        break;
      }
    }
    if ((flags & DISKCHAIN_OPEN_FOLLOW_PARENT) == 0) {
      break;
    }
    const char *hint = link->descriptor->parentFileNameHint;
    // No hint marks the lowest link that can be found. Whether it is really the base is decided
    // later from its parentCID.
    if (hint == nullptr || hint[0] == '\0') {
      break;
    }
    std::string childFull;
    // A hint may be relative to the place of the child, so the child's full path is needed first.
    // A web address is already complete.
    if (!local && IsHttpPath(current.c_str())) {
      childFull = current;
    } else {
      char *full = File_FullPath(current.c_str());
      if (full == nullptr) {
        Log(CHAIN_PREFIX "%s: Failed to get full path for '%s'.\n", "DiskChainOpen",
            current.c_str());
        error = Fail(DIVUVOV_INVALIDDISK);
        break;
      }
      childFull = full;
      free(full);
    }
    char *parentPath = nullptr;
    error = DivuVov_GetParentFullPath(childFull.c_str(), hint, &parentPath);
    if (DivuVov_IsFailure(error)) {
      Log(CHAIN_PREFIX "%s: Failed to get full path for '%s'.\n", "DiskChainOpen", hint);
      break;
    }
    // A parent on the web is not opened when no I/O is wanted. The chain ends here without an
    // error.
    if (IsHttpPath(hint) && (flags & DISKLINK_OPEN_NOIO) != 0) {
      free(parentPath);
      break;
    }
    // Catches the shortest loop with its own message; longer ones are caught by the set of names
    // in a later round.
    if (childFull == parentPath) {
      Log(CHAIN_PREFIX "Disk '%s' points to itself as parent\n", childFull.c_str());
      free(parentPath);
      error = Fail(DIVUVOV_INVALIDDISK);
      break;
    }
    current = parentPath;
    free(parentPath);
  }
  DivuVovKeyList_Free(keyList);

  if (DivuVov_IsFailure(error)) {
    // With no link open there is nothing to close, and the top link's error is returned without a
    // log line here.
    if (top != nullptr) {
      char *failedDisplay = DivuVov_DisplayPath(current.c_str());
      Log(CHAIN_PREFIX "\"%s\" : failed to open (%s).\n", depth == 0 ? displayName : failedDisplay,
          DivuVov_Err2String(error));
      free(failedDisplay);
      CloseLinks(top);
    }
    free(displayName);
    return error;
  }
  free(displayName);

  // The owner area is never smaller than its head, because the back pointer to the chain is
  // written there below.
  size_t ownerBytes =
      ownerAreaSize < sizeof(DiskChainOwnerHead) ? sizeof(DiskChainOwnerHead) : ownerAreaSize;
  // Record and owner area are one zeroed block, so freeing the chain releases both, and ownerArea
  // must not be freed by itself.
  auto *block = static_cast<uint8_t *>(Util_SafeCalloc(1, RecordSize() + ownerBytes));
  auto *chain = reinterpret_cast<DiskChain *>(block);
  chain->interface = &diskChainInterface;
  chain->ownerArea = block + RecordSize();
  static_cast<DiskChainOwnerHead *>(chain->ownerArea)->chain = chain;
  chain->top = top;
  chain->capacity = top->link->capacity;
  // Incomplete when the lowest opened link still names a parent, for instance because parents were
  // not followed.
  chain->complete = bottom->link->descriptor->parentCID == kParentCIDNone;
  if ((openFlags & DISKCHAIN_OPEN_READ_CACHE) != 0) {
    // The top link serves as the cache: data read from links below it is copied into it.
    chain->readCache = top;
  }
  *chainOut = chain;
  return Success();
}

// Frees the chain whatever the links return, so the pointer is dead after this call even on
// failure.
DivuVovError DiskChainClose(DiskChain *chain) {
  if (chain->combine != nullptr) {
    Log(CHAIN_PREFIX "Closing handle while combine in progress. Aborting combine.\n");
    // Must come before the links are closed, as the combine works on them.
    DiskChainCombineAbort(chain);
  }
  DivuVovError result = Success();
  DiskLinkNode *node = chain->top;
  while (node != nullptr) {
    DiskLinkNode *parent = node->parent;
    DiskLink *link = node->link;
    DivuVovError error = LinkOps(link)->close(link);
    if (DivuVov_IsFailure(error)) {
      // Goes on closing after a failure. If several links fail, the last error is returned.
      result = error;
    }
    node = parent;
  }
  free(chain);
  return result;
}

/*
 * Reads and writes.
 */

DivuVovError DiskChainQueueIO(DiskChain *chain, IOV *iov, DiskLinkRequest *request,
                              uint32_t flags) {
  const auto *owner = static_cast<const DiskChainOwnerHead *>(chain->ownerArea);
  // Unless the owner opened the disk with DISKCHAIN_OPEN_NO_CID_RENEW, each request carries the
  // flag that allows the content ID to be renewed.
  if ((owner->openFlags & DISKCHAIN_OPEN_NO_CID_RENEW) == 0) {
    flags |= DISKLINK_IO_RENEW_CID;
  }
  DiskLink *top = chain->top->link;
  return LinkOps(top)->rwv(top, chain, iov, request, nullptr, flags);
}

// Routes one piece of a request by sourceCode, which tells where its data lies as seen from link.
// It takes over iov and completes the piece on the shared request, or leaves that to the layer
// that answered Async. Its own answer is Async in all cases, so callers must not look for an error
// in it.
DivuVovError DiskChainRWv(DiskChain *chain, DiskLink *link, Extent *extent, IOV *iov,
                          DiskLinkRequest *request, uint32_t sourceCode, void *hook,
                          uint32_t flags) {
  if (hook != nullptr) {
    // Saved first because the hook takes the piece over and may have freed iov by the time it
    // returns. No IOV_Free follows here for the same reason.
    uint64_t bytes = iov->numBytes;
    DivuVovError result = static_cast<DiskChainHook *>(hook)->callback(chain, link, extent, iov,
                                                                       request, sourceCode, hook);
    if (!IsAsync(result)) {
      DiskLink_RequestDone(request, bytes, static_cast<uint32_t>(result));
    }
    return Async();
  }
  DiskLinkNode *parent = NodeOf(link)->parent;
  if (sourceCode == EXTENT_SOURCE_PARENT || sourceCode == EXTENT_SOURCE_ZEROED) {
    // Parent data with no parent open is treated as zeros, the same as a zeroed extent.
    bool fromParent = parent != nullptr && sourceCode == EXTENT_SOURCE_PARENT;
    if (iov->read) {
      if (fromParent) {
        /* The parent's extents decide in turn; the same request covers the fall-through. */
        DiskLink *parentLink = parent->link;
        LinkOps(parentLink)
            ->rwv(parentLink, chain, iov, request, nullptr, flags | DISKLINK_IO_RENEW_CID);
        // Freed as soon as the call returns, so rwv of a link may not keep iov for later work.
        IOV_Free(iov);
        return Async();
      }
      // A vector without a buffer has nothing to clear, but its bytes are still completed.
      if (!IsNoData(iov)) {
        IOV_Zero(iov);
      }
      return Finish(iov, request, Success());
    }
    // Real data is stored in this link, even where the sectors came from the parent before. A
    // write without a buffer counts as zeros and goes on below.
    if (!IsNoData(iov) && !IOV_IsZero(iov)) {
      return Finish(iov, request,
                    LinkOps(link)->extentRWv(link, chain, extent, iov, request, flags));
    }
    if (!fromParent) {
      /* Zeros over nothing: nothing to store. */
      return Finish(iov, request, Success());
    }
    /* Zeros that must hide the parent's data are stored, from the shared zero buffer. */
    if (!PointAtZeros(iov)) {
      // Without the zero buffer the write has to fail; dropping it would let the parent's old data
      // show through.
      return Finish(iov, request, Fail(DIVUVOV_NOINIT));
    }
    return Finish(iov, request, LinkOps(link)->extentRWv(link, chain, extent, iov, request, flags));
  }
  // A fill is made just for reads with a real buffer, from a link below the cache, and when the
  // caller has not opted out. Anything else goes straight to the extent.
  if (chain->readCache != nullptr && iov->read && (flags & DISKLINK_IO_NO_READ_CACHE) == 0 &&
      !IsNoData(iov) && !ReadCacheAtOrBelow(chain, NodeOf(link))) {
    return FillReadCache(chain, link, extent, iov, request, flags);
  }
  return Finish(iov, request, LinkOps(link)->extentRWv(link, chain, extent, iov, request, flags));
}

/* [[gnu::hot]]: on the synchronous disk read path (why: lib/divuvov/diskIO.cpp, CountUp). */
[[gnu::hot]] bool DiskChainReadDirect(DiskChain *chain, const IOV *iov) {
  /* A read cache is filled by queued reads. */
  if (chain->readCache != nullptr || IsNoData(iov)) {
    // False means that the read was not served here and the caller has to queue it.
    return false;
  }
  for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
    // DiskLinkReadDirect belongs to the ordinary link implementation, so a link with another
    // method table cannot be asked this way.
    if (LinkOps(node->link) != &diskLinkInterface) {
      return false;
    }
    uint32_t source = DiskLinkReadDirect(node->link, iov);
    // The link itself held the data and has read it into the buffers.
    if (source == EXTENT_SOURCE_THIS) {
      return true;
    }
    if (source == EXTENT_SOURCE_ZEROED ||
        (source == EXTENT_SOURCE_PARENT && node->parent == nullptr)) {
      // Copied because iov is const. The copy shares the buffers, so clearing through it fills the
      // caller's memory.
      IOV zeroed = *iov;
      IOV_Zero(&zeroed);
      return true;
    }
    // Any other answer cannot be served directly, so the whole request is left to the queued path.
    if (source != EXTENT_SOURCE_PARENT) {
      return false;
    }
  }
  return false;
}

/*
 * Information and the disk data base.
 */

DivuVovError DiskChainGetInfo(DiskChain *chain, DiskChainInfo **infoOut) {
  *infoOut = nullptr;
  uint32_t count = LinkCount(chain);
  auto *info = static_cast<DiskChainInfo *>(Util_SafeCalloc(1, sizeof(DiskChainInfo)));
  info->linkInfo = static_cast<DiskLinkInfo **>(Util_SafeCalloc(count, sizeof(DiskLinkInfo *)));
  for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
    // The slot is the one at numLinks, which is raised only after success. On a failure
    // DiskChainFreeInfo therefore releases just the entries that were filled.
    DivuVovError error = LinkOps(node->link)->getInfo(node->link, &info->linkInfo[info->numLinks]);
    if (DivuVov_IsFailure(error)) {
      DiskChainFreeInfo(info);
      return error;
    }
    info->numLinks++;
  }
  info->complete = info->linkInfo[count - 1]->parentCID == kParentCIDNone;
  *infoOut = info;
  return Success();
}

// Entries are matched to links by position, top first, so the list has to be in the order
// DiskChainGetInfo gives. The first failure ends it, and links handled before keep their new
// values.
DivuVovError DiskChainSetInfo(DiskChain *chain, DiskChainInfo *info) {
  uint32_t index = 0;
  for (DiskLinkNode *node = chain->top; node != nullptr && index < info->numLinks;
       node = node->parent, index++) {
    DiskLinkInfo *member = info->linkInfo[index];
    // A link on the web is not written to, and neither are the links below it.
    if (member->fileName != nullptr && IsHttpPath(member->fileName)) {
      break;
    }
    DivuVovError error = LinkOps(node->link)->setInfo(node->link, member);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  // The values kept in the chain must follow those just given to the links, as both were copied at
  // open.
  if (info->numLinks != 0) {
    chain->capacity = info->linkInfo[0]->capacity;
    chain->complete = info->linkInfo[info->numLinks - 1]->parentCID == kParentCIDNone;
  }
  return Success();
}

void DiskChainFreeInfo(DiskChainInfo *info) {
  if (info == nullptr) {
    return;
  }
  for (uint32_t index = 0; index < info->numLinks; index++) {
    diskLinkInterface.freeInfo(info->linkInfo[index]);
  }
  free(info->linkInfo);
  free(info);
}

// Searches from the top down, so a value in a child hides the one in its parents. On success
// *value may still be null, which means that no link has the key.
DivuVovError DiskChainDBGet(DiskChain *chain, const char *key, char **value, bool partialCheck) {
  *value = nullptr;
  // These two keys describe the top link alone. Its answer is final even when it has no value, and
  // parents are not asked.
  bool topOnly =
      strcmp(key, "resumeConsolidateSector") == 0 || strcmp(key, "consolidateDestFileName") == 0;
  DivuVovError result = Success();
  for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
    result = LinkOps(node->link)->dbGet(node->link, key, value);
    if ((DivuVov_IsSuccess(result) && *value != nullptr) || topOnly) {
      return result;
    }
    if (DivuVov_IsFailure(result)) {
      return result;
    }
  }
  // For these three keys a missing value is an ordinary answer, also on an incomplete chain.
  if (strcmp(key, "deletable") == 0 || strcmp(key, "longContentID") == 0 ||
      strcmp(key, "isDigest") == 0) {
    return result;
  }
  // On an incomplete chain the key might be set in a parent that is not open, so absence cannot be
  // claimed.
  if (partialCheck && !chain->complete) {
    return Fail(DIVUVOV_PARTIALCHAIN);
  }
  return result;
}

// Writes to the top link only, so a parent's entry is hidden and not changed. With partialCheck,
// an incomplete chain accepts just the six keys listed below.
DivuVovError DiskChainDBSet(DiskChain *chain, const char *key, const char *value, bool partialCheck,
                            bool deferWrite) {
  if (partialCheck && !chain->complete) {
    static const char *const kAllowed[] = {"deletable",      "longContentID", "grain",
                                           "digestFilename", "digestType",    "isDigest"};
    bool allowed = false;
    for (const char *name : kAllowed) {
      allowed = allowed || strcmp(key, name) == 0;
    }
    if (!allowed) {
      return Fail(DIVUVOV_PARTIALCHAIN);
    }
  }
  DiskLink *top = chain->top->link;
  return LinkOps(top)->dbSet(top, key, value, deferWrite);
}

DivuVovError DiskChainDBRemove(DiskChain *chain, const char *key) {
  DiskLink *top = chain->top->link;
  return LinkOps(top)->dbRemove(top, key);
}

// Gives the keys of all links in one array that ends with a null pointer. A key set in several
// links appears once for each. The caller owns the array and the strings.
char **DiskChainDBEnum(DiskChain *chain) {
  std::vector<char *> names;
  for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
    char **keys = LinkOps(node->link)->dbEnum(node->link);
    if (keys == nullptr) {
      continue;
    }
    for (char **key = keys; *key != nullptr; key++) {
      names.push_back(*key);
    }
    // Frees the link's array but not its strings, which now belong to the result.
    free(keys);
  }
  auto **result = static_cast<char **>(Util_SafeCalloc(names.size() + 1, sizeof(char *)));
  for (size_t index = 0; index < names.size(); index++) {
    result[index] = names[index];
  }
  return result;
}

/*
 * Fan-outs over the links.
 */

DivuVovError DiskChainValidateCustomExtents(DivuVovCreateParam *params) {
  // No chain exists yet at this stage, so this and the next two calls use the link method table
  // directly and not the one of an opened link.
  return diskLinkInterface.validateCustomExtents(params);
}

uint32_t DiskChainCheckCreateSpace(DivuVovCreateParam *params, DivuVovFileSystemSpace **list,
                                   bool *allSupported) {
  return diskLinkInterface.checkCreateSpace(params, list, allSupported);
}

DivuVovError DiskChainCreateLink(DivuVovCreateParam *params, DiskLinkProgressFunc progress,
                                 void *progressData) {
  return diskLinkInterface.create(params, progress, progressData);
}

DivuVovError DiskChainGrowLink(DiskChain *chain, KeySafeUserRing *ring,
                               DivuVovExtentCreateParam *extents, uint32_t numExtents,
                               DivuVovKeyList *keyList, bool growLast,
                               DiskLinkProgressFunc progress, void *progressData) {
  DiskLink *top = chain->top->link;
  return LinkOps(top)->grow(top, ring, extents, numExtents, keyList, growLast, progress,
                            progressData);
}

// The join is between the top of the parent chain and the bottom of the child chain, so those two
// links are compared.
DivuVovError DiskChainIsAttachPossible(DiskChain *parent, DiskChain *child) {
  DiskLink *parentTop = parent->top->link;
  return LinkOps(parentTop)->isAttachPossible(parentTop, BottomOf(child)->link);
}

// On success the parent chain is used up: its links belong to child, and its record and owner area
// are freed. If the links do not fit, both chains stay as they were.
DivuVovError DiskChainAttach(DiskChain *parent, DiskChain *child) {
  DivuVovError error = DiskChainIsAttachPossible(parent, child);
  if (DivuVov_IsFailure(error)) {
    Log(CHAIN_PREFIX "%s: Failed to attach: %s (%s, 0x%x)\n", "DiskChainAttach", "",
        DivuVov_Err2String(error), static_cast<unsigned>(error));
    return error;
  }
  DiskLinkNode *bottom = BottomOf(child);
  bottom->parent = parent->top;
  parent->top->child = bottom;
  // The joined chain now ends where the parent chain ended, so completeness comes from there.
  child->complete = parent->complete;
  // A cache of the child lies higher and is kept; otherwise the parent's cache goes on working
  // from its place further down.
  if (child->readCache == nullptr) {
    child->readCache = parent->readCache;
  }
  parent->top = nullptr;
  free(parent);
  return Success();
}

DivuVovError DiskChainNativeZeltClone(DiskChain *chain, DiskChain *other,
                                      const char *destinationPath, uint32_t flags,
                                      DiskLinkProgressFunc progress, void *progressData) {
  DiskLink *top = chain->top->link;
  return LinkOps(top)->nativeZeltClone(top, other != nullptr ? other->top->link : nullptr,
                                       destinationPath, flags, progress, progressData);
}

// Sums both counts over all links before dividing, so large links weigh more. Links with 10 of 100
// and 30 of 60 give 100 * 40 / 160 = 25, not the average of 10 and 50. With nothing counted the
// result is 0.
DivuVovError DiskChainGetFragmentation(DiskChain *chain, uint32_t *percent) {
  uint64_t first = 0;
  uint64_t second = 0;
  *percent = 0;
  for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
    uint32_t a = 0;
    uint32_t b = 0;
    DivuVovError error = LinkOps(node->link)->getFragmentation(node->link, &a, &b);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    first += a;
    second += b;
  }
  *percent = second == 0 ? 0 : static_cast<uint32_t>(100 * first / second);
  return Success();
}

DivuVovError DiskChainDefragment(DiskChain *chain, DiskLinkProgressFunc progress,
                                 void *progressData, DiskChainCallback callback, void *callbackData,
                                 const char *label) {
  uint64_t work = 0;
  bool anyWritable = false;
  for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
    uint64_t used = 0;
    // The return value tells whether the link can be worked on, and only such links add to the
    // total for progress.
    if (LinkOps(node->link)->sumUsedSectors(0, node->link, 0, 0, 0, 0, &used)) {
      anyWritable = true;
      work += used;
    }
  }
  // The refusal is delivered through the callback, like any later error, and Async tells the
  // caller to wait for it there.
  if (!anyWritable) {
    callback(callbackData, Fail(DIVUVOV_RDONLY));
    return Async();
  }
  auto *state = static_cast<DefragmentState *>(Util_SafeCalloc(1, sizeof(DefragmentState)));
  state->node = chain->top;
  if (progress != nullptr) {
    state->progress = DivuVov_NewProgress(work, progress, progressData);
  }
  state->callback = callback;
  state->callbackData = callbackData;
  state->label = label != nullptr ? Util_SafeStrdup(label) : nullptr;
  DiskLink *top = chain->top->link;
  // Starts with the top link; DefragmentNext carries on from its completion and frees state at the
  // end.
  return LinkOps(top)->defragment(top, state->progress, DefragmentNext, state, state->label);
}

DivuVovError DiskChainShrink(DiskChain *chain, DiskLinkProgressFunc progress, void *progressData,
                             DiskChainCallback callback, void *callbackData, uintptr_t wordA,
                             uintptr_t wordB) {
  DiskLink *top = chain->top->link;
  return LinkOps(top)->shrink(top, progress, progressData, callback, callbackData, wordA, wordB);
}

// Builds one entry per link in chain order, with an empty result for a link that has nothing to
// report, because DiskChainRepair pairs entries with links by position. *listOut is written only
// when some link has a result, so the caller sets it to null beforehand.
DivuVovError DiskChainCheck(DiskChain *chain, DivuVovCheckInfo *summary,
                            DiskChainCheckResult **listOut) {
  DiskChainCheckResult *head = nullptr;
  DiskChainCheckResult **tail = &head;
  bool anyResult = false;
  for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
    auto *entry =
        static_cast<DiskChainCheckResult *>(Util_SafeCalloc(1, sizeof(DiskChainCheckResult)));
    *tail = entry;
    // The entry is in the list before the check runs, so a failure frees it with the rest.
    tail = &entry->next;
    DivuVovError error = LinkOps(node->link)->check(node->link, summary, &entry->result);
    if (DivuVov_IsFailure(error)) {
      diskChainInterface.freeCheckResult(head);
      return error;
    }
    anyResult = anyResult || entry->result != nullptr;
  }
  if (!anyResult) {
    diskChainInterface.freeCheckResult(head);
    return Success();
  }
  *listOut = head;
  return Success();
}

// Expects the list from DiskChainCheck on the same chain, with its links unchanged since. The
// first failure stops the repair, leaving the links below as they are.
DivuVovError DiskChainRepair(DiskChain *chain, DiskChainCheckResult *list) {
  DiskLinkNode *node = chain->top;
  for (; list != nullptr && node != nullptr; list = list->next, node = node->parent) {
    if (list->result == nullptr) {
      continue;
    }
    DivuVovError error = LinkOps(node->link)->repair(node->link, list->result);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  return Success();
}

void DiskChainFreeCheckResult(DiskChainCheckResult *list) {
  while (list != nullptr) {
    DiskChainCheckResult *next = list->next;
    diskLinkInterface.freeCheckResult(list->result);
    free(list);
    list = next;
  }
}

// Passes over all links again and again until one whole pass finds no link with more to do, as
// flushing one link may leave work in another. An error goes into failure and does not end the
// loop.
DivuVovError DiskChainFlush(DiskChain *chain) {
  chain->flushing = true;
  DivuVovError failure = Success();
  bool again = true;
  while (again) {
    again = false;
    for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
      // The call stands to the left of || on purpose: the other way round, the first link that
      // answers true would keep the links below it from being flushed in that pass.
      again = LinkOps(node->link)->flush(node->link, &failure) || again;
    }
  }
  chain->flushing = false;
  return failure;
}

DivuVovError DiskChainSetPerformanceHint(DiskChain *chain, uint32_t mode) {
  for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
    DivuVovError error = LinkOps(node->link)->setPerformanceHint(node->link, mode);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  return Success();
}

void DiskChainDropCaches(DiskChain *chain) {
  for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
    LinkOps(node->link)->dropCaches(node->link);
  }
  // Comes after all links have dropped their caches.
  DiskChainCombineReplayDeferred(chain);
}

// Works on numLinks links from firstLink downward and stops early at the bottom of the chain. A
// firstLink past the bottom does nothing and succeeds.
DivuVovError DiskChainInvalidate(DiskChain *chain, uint32_t firstLink, uint32_t numLinks,
                                 uint64_t chunkSectors, DiskLinkProgressFunc progressCallback,
                                 void *progressData, BitVector *chunks) {
  DivuVovProgress *progress = nullptr;
  if (progressCallback != nullptr) {
    // Widened before multiplying, so that many large chunks do not overflow 32 bits: 12 chunks of
    // 128 sectors make 1536.
    uint64_t total = static_cast<uint64_t>(BitVector_Count(chunks)) * chunkSectors;
    progress = DivuVov_NewProgress(total, progressCallback, progressData);
  }
  DivuVovError result = Success();
  DiskLinkNode *node = NodeAt(chain, firstLink);
  for (uint32_t index = 0; index < numLinks && node != nullptr; index++, node = node->parent) {
    result = LinkOps(node->link)->invalidate(node->link, chunkSectors, progress, chunks);
    if (DivuVov_IsFailure(result)) {
      break;
    }
  }
  // Reached after success and failure alike; without a callback progress is null, which free
  // accepts.
  free(progress);
  return result;
}

// All links of the range get the same bitmap to work on. The byte figure is the largest of any one
// link and not the sum: links with 5 MB and 8 MB give 8 MB. Pass null for bytes when it is not
// needed.
DivuVovError DiskChainGetAllocatedChunks(DiskChain *chain, uint32_t firstLink, uint32_t numLinks,
                                         uint64_t chunkSectors, uint64_t startSector,
                                         uint64_t numSectors, uintptr_t wordA, uintptr_t wordB,
                                         uint32_t flags, BitVector *chunks, uint64_t *bytes) {
  uint64_t largest = 0;
  DiskLinkNode *node = NodeAt(chain, firstLink);
  for (uint32_t index = 0; index < numLinks && node != nullptr; index++, node = node->parent) {
    uint64_t linkBytes = 0;
    DivuVovError error = LinkOps(node->link)
                             ->getAllocatedChunks(node->link, chunkSectors, startSector, numSectors,
                                                  wordA, wordB, flags, chunks, &linkBytes);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    largest = linkBytes > largest ? linkBytes : largest;
  }
  if (bytes != nullptr) {
    *bytes = largest;
  }
  return Success();
}

DivuVovError DiskChainSetChangeTrackPath(DiskChain *chain, uint32_t linkIndex, const char *path) {
  DiskLinkNode *node = NodeAt(chain, linkIndex);
  if (node == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  // This method may be missing from a link's table, so it is tested before the call.
  if (LinkOps(node->link)->setChangeTrackPath == nullptr) {
    return NotSupported();
  }
  return LinkOps(node->link)->setChangeTrackPath(node->link, path);
}

// Stops at the first failure, so links above it have been reloaded and those below have not.
DivuVovError DiskChainReloadDescriptors(DiskChain *chain, uintptr_t /* ignored */) {
  for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
    DivuVovError error = LinkOps(node->link)->reloadDescriptor(node->link);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  return Success();
}

DivuVovError DiskChainGetSpaceUsed(DiskChain *chain, uint32_t firstLink, uint32_t numLinks,
                                   DiskLinkSpaceUsed *space) {
  *space = {};
  // Starts with all bits set because the masks are combined with AND: a bit survives only if each
  // link in the range sets it, so 0x7 and 0x5 give 0x5. The counters are added up instead.
  space->mask = 0xFFFFFFFF;
  DiskLinkNode *node = NodeAt(chain, firstLink);
  for (uint32_t index = 0; index < numLinks && node != nullptr; index++, node = node->parent) {
    DiskLinkSpaceUsed linkSpace = {};
    DivuVovError error = LinkOps(node->link)->getSpaceUsed(node->link, &linkSpace);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    for (int counter = 0; counter < 4; counter++) {
      space->counters[counter] += linkSpace.counters[counter];
    }
    space->mask &= linkSpace.mask;
  }
  return Success();
}

// Goes on after a failure, so that one bad link does not leave the others unsynced. The last error
// is returned.
DivuVovError DiskChainSyncLinks(DiskChain *chain) {
  DivuVovError result = Success();
  for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
    DivuVovError error = LinkOps(node->link)->sync(node->link);
    if (DivuVov_IsFailure(error)) {
      result = error;
    }
  }
  return result;
}

DivuVovError DiskChainGetSpaceUsedInfo(DiskChain *chain, DiskChainSpaceUsedInfo **infoOut) {
  *infoOut = nullptr;
  uint32_t count = LinkCount(chain);
  auto *info =
      static_cast<DiskChainSpaceUsedInfo *>(Util_SafeCalloc(1, sizeof(DiskChainSpaceUsedInfo)));
  info->linkInfo = static_cast<DiskLinkSpaceUsedInfo **>(
      Util_SafeCalloc(count, sizeof(DiskLinkSpaceUsedInfo *)));
  for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
    DivuVovError error =
        LinkOps(node->link)->getSpaceUsedInfo(node->link, &info->linkInfo[info->count]);
    if (DivuVov_IsFailure(error)) {
      diskChainInterface.freeSpaceUsedInfo(info);
      return error;
    }
    // Raised only after success, so that the release on failure covers just the filled entries.
    info->count++;
  }
  *infoOut = info;
  return Success();
}

void DiskChainFreeSpaceUsedInfo(DiskChainSpaceUsedInfo *info) {
  if (info == nullptr) {
    return;
  }
  for (uint32_t index = 0; index < info->count; index++) {
    diskLinkInterface.freeSpaceUsedInfo(info->linkInfo[index]);
  }
  free(info->linkInfo);
  free(info);
}

// Works on the two top links; parents of either chain are not passed on.
DivuVovError DiskChainCloneFileCopy(DiskChain *chain, DiskChain *other, bool flag, uintptr_t word1,
                                    uintptr_t word2, uintptr_t word3) {
  DiskLink *top = chain->top->link;
  return LinkOps(top)->cloneFileCopy(top, other->top->link, flag, word1, word2, word3);
}

DivuVovError DiskChainSyncAsync(DiskChain *chain, DiskChainCallback callback, void *data) {
  DiskLink *top = chain->top->link;
  return LinkOps(top)->syncAsync(top, callback, data);
}

DivuVovError DiskChainUnmap(DiskChain *chain, uint64_t startSector, uint64_t numSectors,
                            DiskLinkProgressFunc progress, void *progressData,
                            DiskChainCallback callback, void *callbackData) {
  DiskLink *top = chain->top->link;
  return LinkOps(top)->unmap(top, startSector, numSectors, progress, progressData, callback,
                             callbackData);
}

DivuVovError DiskChainNativeClone(DiskChain *chain, DivuVovCreateParam *params,
                                  DiskLinkProgressFunc progress, void *progressData) {
  // Only the top link is handed to the clone, so a chain with parents is refused: their data would
  // be missing from the copy.
  if (LinkCount(chain) != 1) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskLink *top = chain->top->link;
  return LinkOps(top)->nativeClone(top, params, progress, progressData);
}

// Method table that DiskChainOpen stores in each chain. C++ wants designated initializers in the
// order in which the members are declared, so a new method has to go in at the place it has in the
// struct.
const DiskChainInterface diskChainInterface = {
    .name = "chain",
    .open = DiskChainOpen,
    .close = DiskChainClose,
    .queueIO = DiskChainQueueIO,
    .rwv = DiskChainRWv,
    .validateCustomExtents = DiskChainValidateCustomExtents,
    .checkCreateSpace = DiskChainCheckCreateSpace,
    .createLink = DiskChainCreateLink,
    .growLink = DiskChainGrowLink,
    .isAttachPossible = DiskChainIsAttachPossible,
    .attach = DiskChainAttach,
    .combine = DiskChainCombine,
    .combineNextChunk = DiskChainCombineNextChunk,
    .combineCancel = DiskChainCombineCancel,
    .copy = DiskChainCopy,
    .nativeZeltClone = DiskChainNativeZeltClone,
    .getInfo = DiskChainGetInfo,
    .setInfo = DiskChainSetInfo,
    .freeInfo = DiskChainFreeInfo,
    .dbGet = DiskChainDBGet,
    .dbSet = DiskChainDBSet,
    .dbRemove = DiskChainDBRemove,
    .getFragmentation = DiskChainGetFragmentation,
    .defragment = DiskChainDefragment,
    .shrink = DiskChainShrink,
    .rekey = DiskChainRekey,
    .reencryptDescriptor = DiskChainReencryptDescriptor,
    .dbEnum = DiskChainDBEnum,
    .check = DiskChainCheck,
    .repair = DiskChainRepair,
    .freeCheckResult = DiskChainFreeCheckResult,
    .flush = DiskChainFlush,
    .setPerformanceHint = DiskChainSetPerformanceHint,
    .dropCaches = DiskChainDropCaches,
    .updateContentID = DiskChainUpdateContentID,
    .invalidate = DiskChainInvalidate,
    .getAllocatedChunks = DiskChainGetAllocatedChunks,
    .setChangeTrackPath = DiskChainSetChangeTrackPath,
    .reloadDescriptors = DiskChainReloadDescriptors,
    .getSpaceUsed = DiskChainGetSpaceUsed,
    .syncLinks = DiskChainSyncLinks,
    .getSpaceUsedInfo = DiskChainGetSpaceUsedInfo,
    .freeSpaceUsedInfo = DiskChainFreeSpaceUsedInfo,
    .cloneFileCopy = DiskChainCloneFileCopy,
    .syncAsync = DiskChainSyncAsync,
    .unmap = DiskChainUnmap,
    .nativeClone = DiskChainNativeClone,
    .end = nullptr,
};
