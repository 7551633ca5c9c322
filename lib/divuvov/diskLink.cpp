/*
 * Disk links: one virtual-disk file of a chain with its descriptor and extents; the read-write
 * path that checks access and range and cuts a vector at the extents' boundaries; the link's disk
 * data base, information and the operations that walk its extents.
 */
#include <strings.h>
#include <x86intrin.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bitvector.h"
#include "cryptoSector.h"
#include "descriptor.h"
#include "descriptorInt.h"
#include "descriptorKinds.h"
#include "diskChain.h"
#include "diskLinkInt.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "extentInterface.h"
#include "file.h"
#include "iovector.h"
#include "log.h"
#include "panic.h"
#include "random.h"
#include "strutil.h"
#include "transportPlugin.h"
#include "util.h"

// Serves one link through a table of functions, diskLinkInterface, which DiskLinkOpen stores in
// the links it makes. A request enters DiskLinkRWv in sectors of the link, is checked by
// CheckRequest and is cut per extent, with sectors then counted from the extent's start; its
// result comes back through the shared request counter, not the return value. The walks for
// defragmenting, shrinking and syncing use such a counter with one spare unit held until the walk
// is over. Closing writes the descriptor before the extents go away.
#define LINK_PREFIX "DIVUVOV-LINK  : "

namespace {

constexpr uint32_t kSectorSize = 512;

bool ReadOnly(const DiskLink *link) {
  return (link->openFlags & DISKLINK_OPEN_RDONLY) != 0;
}

size_t RecordSize() {
  // Rounds the record size up to the strictest alignment, so that the owner area placed after it
  // can hold ordinary types: with an alignment of 16, 200 bytes become 208.
  return (sizeof(DiskLink) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
}

DivuVovError WriteDescriptor(DiskLink *link) {
  return DescriptorWrite(link->descriptor, link->extents);
}

/* Sets a DDB value where the link keeps them: on the server for a remote disk. */
DivuVovError SetLinkValue(DiskLink *link, const char *key, const char *value) {
  if (link->remoteHandle != nullptr) {
    return DiskLinkSetRemoteDDB(link->remoteHandle, key, value);
  }
  // The "%s" format keeps a percent sign in the value as plain text. For a local disk this changes
  // memory only: the caller marks the descriptor dirty and writes it.
  DDB_Set(link->descriptor->ddb, key, "%s", value);
  return Success();
}

void LogOpenFailure(const char *displayName, DivuVovError error, const char *note) {
  Log(LINK_PREFIX "\"%s\" : failed to open (%s).  %s\n", displayName, DivuVov_Err2String(error),
      note);
}

/* Everything a link open made, undone. */
void DestroyLink(DiskLink *link) {
  // The extents are not closed here: both callers, DiskLinkOpen on failure and DiskLinkClose, must
  // do that first. The owner area lies in the same block as the link and goes with it.
  free(link->changeTrackPath);
  if (link->keys != nullptr) {
    CryptoSectorKey_Release(link->keys);
  }
  DescriptorFree(link->descriptor);
  PoolCtx_Destroy(&link->entryPool);
  free(link);
}

/* Access, range, and for a write the content-ID renewal and the resume reset, before any data
 * moves. */
DivuVovError CheckRequest(DiskLink *link, const IOV *iov, uint32_t *flags) {
  if ((link->openFlags & DISKLINK_OPEN_NOIO) != 0) {
    return Fail(DIVUVOV_NOIO);
  }
  if (iov->read && (link->openFlags & DISKLINK_OPEN_WRONLY) != 0) {
    return Fail(DIVUVOV_WRONLY);
  }
  if (!iov->read && ReadOnly(link)) {
    return Fail(DIVUVOV_RDONLY);
  }
  uint64_t start = iov->startSector;
  uint64_t count = iov->numSectors;
  // Compares by subtraction so that a huge start or count cannot wrap around: with a capacity of
  // 100, start 98 and count 3, 3 is more than 100 - 98 and is refused. A start equal to the
  // capacity is refused even for a count of 0.
  if (start >= link->capacity || count > link->capacity || count > link->capacity - start) {
    return Fail(DIVUVOV_OUTOFRANGE);
  }
  // An empty write changes no data, so it renews nothing and keeps the resume sector.
  if (iov->read || count == 0) {
    return Success();
  }
  Descriptor *descriptor = link->descriptor;
  // The content ID changes once per open link, at the first write that asks for it. Children
  // record their parent's ID, so a new one lets DiskLinkIsAttachPossible notice that this disk was
  // written after they were made.
  if (!link->contentIdRenewed && (*flags & DISKLINK_IO_RENEW_CID) != 0) {
    link->contentIdRenewed = true;
    descriptor->CID = DivuVovNewContentID();
    std::string longContentID = DivuVovGenerateLongContentID(descriptor->CID);
    // A remote disk whose transport offers no data base keeps its content ID on the server's
    // side: that is no reason to refuse the write.
    if (link->remoteHandle != nullptr && !DiskLinkRemoteDDBOffered(link->remoteHandle)) {
      Log(LINK_PREFIX "The remote data base is not offered: the content ID is not renewed.\n");
    } else {
      DivuVovError error = SetLinkValue(link, "longContentID", longContentID.c_str());
      if (DivuVov_IsFailure(error)) {
        return error;
      }
    }
    descriptor->dirty = true;
    // With a resume sector pending, the reset further down writes the descriptor, so one write
    // covers both changes. A read-cache write skips that reset and leaves the descriptor dirty.
    if (link->resumeSector == 0) {
      DivuVovError error = WriteDescriptor(link);
      if (DivuVov_IsFailure(error)) {
        return error;
      }
    }
  }
  *flags &= ~DISKLINK_IO_RENEW_CID;
  /* A read-cache write stores data the chain already reads that way, so where a combine stands
   * in this link does not change. */
  if (link->resumeSector != 0 && (*flags & DISKLINK_IO_READ_CACHE_WRITE) == 0) {
    // A combine could not go on from its old place, since data it had already passed may change
    // now. The value is cleared in the data base too, because DiskLinkOpen reads it from there,
    // and a failure to store it stops the write.
    link->resumeSector = 0;
    DivuVovError error = SetLinkValue(link, "resumeConsolidateSector", "0");
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    descriptor->dirty = true;
    error = WriteDescriptor(link);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  return Success();
}

/* Legacy sparse files keep their content ID in their own header (its generation). */
bool ContentIDInExtent(uint32_t createType) {
  return DivuVov_CreateTypeHasAttribute(createType, DIVUVOV_CTA_LEGACY) &&
         DivuVov_IsSparseCreateType(createType);
}

/* Create types whose content ID means nothing, and those that keep it in their extent. */
uint32_t LinkContentID(const DiskLink *link, ExtentInfo *const *extentInfo) {
  uint32_t createType = link->descriptor->createType;
  if (DivuVov_CreateTypeHasAttribute(createType, DIVUVOV_CTA_LINK_INFO)) {
    return 0;
  }
  // The array ends in a null slot, so a link without extents falls through to the descriptor's ID.
  if (ContentIDInExtent(createType) && extentInfo != nullptr && extentInfo[0] != nullptr) {
    return extentInfo[0]->contentId;
  }
  return link->descriptor->CID;
}

/* Sets the parent content ID a child records, through its information (which writes it), and
 * drops the data-base key given with it. */
DivuVovError SetRecordedParentCID(DiskLink *child, uint32_t parentCID, const char *dropKey) {
  DiskLinkInfo *childInfo = nullptr;
  DivuVovError error = DiskLinkGetInfo(child, &childInfo);
  if (DivuVov_IsFailure(error)) {
    Log(LINK_PREFIX "%s: Failed to get child link info.\n", "DiskLinkIsAttachPossible");
    return error;
  }
  childInfo->parentCID = parentCID;
  // The key is removed before DiskLinkSetInfo, whose descriptor write then stores both changes
  // together.
  if (dropKey != nullptr) {
    DDB_Remove(child->descriptor->ddb, dropKey);
  }
  error = DiskLinkSetInfo(child, childInfo);
  DiskLinkFreeInfo(childInfo);
  if (DivuVov_IsFailure(error)) {
    Log(LINK_PREFIX "%s: Failed to set child link info.\n", "DiskLinkIsAttachPossible");
  }
  return error;
}

/* The per-extent requests of DiskLinkSyncAsync: one unit of the link's token per extent, since an
 * empty completion moves no byte. */
struct SyncExtentRequest {
  DiskLinkRequest request;
  // The token is shared by the requests of all extents, while each request is freed on its own
  // completion.
  DiskLinkRequest *token;
};

void SyncExtentDone(void *data, DivuVovError error) {
  auto *extentRequest = static_cast<SyncExtentRequest *>(data);
  DiskLink_RequestDone(extentRequest->token, 1, static_cast<uint32_t>(error));
}

/* Completes a per-extent walk that was given a guard byte, once the walk is over. */
DiskLinkRequest *NewWalkRequest(uint64_t outstanding, DiskLinkRequestCallback callback,
                                void *callbackData) {
  auto *request = static_cast<DiskLinkRequest *>(Util_SafeCalloc(1, sizeof(DiskLinkRequest)));
  // The extra unit is the guard: extents that finish during the walk cannot bring the count to
  // zero, so the request lives until the walker releases that unit itself.
  request->outstanding = outstanding + 1;
  request->callback = callback;
  request->callbackData = callbackData;
  request->freeWhenDone = 1;
  return request;
}

// Carries a shrink from start to completion. The request is embedded, so its freeWhenDone stays 0
// and ShrinkDone frees it along with the state.
struct ShrinkState {
  DiskLinkRequestCallback callback;
  void *callbackData;
  DivuVovProgress *progress;
  DiskLinkRequest request;
};

void ShrinkDone(void *data, DivuVovError error) {
  auto *state = static_cast<ShrinkState *>(data);
  // Copied out first, because the state is freed before the callback runs.
  DiskLinkRequestCallback callback = state->callback;
  void *callbackData = state->callbackData;
  free(state->progress);
  free(state);
  if (callback != nullptr) {
    callback(callbackData, error);
  }
}

}  // namespace

/*
 * Content IDs.
 */

uint32_t DivuVovNewContentID(void) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // Fuzzing builds only: the fixed sequence of Random_Crypto, so that a run repeats itself.
  uint32_t fixed = 0;
  if (Random_Crypto(sizeof fixed, &fixed)) {
    return fixed;
  }
#endif
  // Folds the 64-bit time-stamp counter into 32 bits: a counter of 0x0000000512345678 gives
  // 0x12345678 ^ 0x5, which is 0x1234567d.
  uint64_t counter = __rdtsc();
  return static_cast<uint32_t>(counter) ^ static_cast<uint32_t>(counter >> 32);
}

std::string DivuVovGenerateLongContentID(uint32_t contentID) {
  uint32_t words[3] = {};
  if (!Random_Crypto(sizeof words, words)) {
    Log("%s: Random_Crypto() failed\n", "DivuVovGenerateLongContentID");
    // Without random words DivuVovNewContentID fills in, so the call still gives an ID of full
    // length.
    for (uint32_t &word : words) {
      word = DivuVovNewContentID();
    }
  }
  // Four words of eight hex digits and the terminator need 33 bytes. The short ID forms the last
  // eight digits, so 0x1a2b ends the text with "00001a2b".
  char text[33];
  snprintf(text, sizeof text, "%08x%08x%08x%08x", words[0], words[1], words[2], contentID);
  return text;
}

/*
 * Open and close.
 */

DivuVovError DiskLinkOpen(const char *path, uint32_t openFlags, size_t ownerAreaSize,
                          KeySafeUserRing *ring, DivuVovKeyList *keyList, DiskLink **linkOut) {
  *linkOut = nullptr;
  char *displayName = DivuVov_DisplayPath(path);
  if (File_Exists(path) && File_IsCharDevice(path)) {
    DivuVovError error = Fail(DIVUVOV_INVAL);
    LogOpenFailure(displayName, error, " Target fileName is a character device.");
    free(displayName);
    return error;
  }
  // A probe reads the descriptor alone: no extents are asked for, no link is made, and *linkOut
  // stays null even on success.
  bool probe = (openFlags & DISKLINK_OPEN_PROBE) != 0;
  Descriptor *descriptor = nullptr;
  ExtentListNode *extents = nullptr;
  CryptoSectorKey *key = nullptr;
  DivuVovError error =
      DescriptorOpen(path, &descriptor, openFlags, ring, keyList, probe ? nullptr : &extents, &key);
  if (DivuVov_IsFailure(error)) {
    free(displayName);
    return error;
  }
  if (probe) {
    // Relies on the order of the kind constants: the kinds from legacy sparse to not-a-disk must
    // stay next to each other.
    bool invalid = descriptor->kind >= DESCRIPTOR_KIND_LEGACY_SPARSE &&
                   descriptor->kind <= DESCRIPTOR_KIND_NOT_A_DISK;
    DescriptorFree(descriptor);
    if (key != nullptr) {
      CryptoSectorKey_Release(key);
    }
    if (invalid) {
      error = Fail(DIVUVOV_INVALIDDISK);
      LogOpenFailure(displayName, error, " Invalid descriptor file");
    }
    free(displayName);
    return error;
  }

  // Record and owner area share one allocation. The area is at least a pointer wide because its
  // first word is set to the link itself, which gives a way back from the area to the link.
  size_t ownerBytes = ownerAreaSize < sizeof(void *) ? sizeof(void *) : ownerAreaSize;
  auto *block = static_cast<uint8_t *>(Util_SafeCalloc(1, RecordSize() + ownerBytes));
  auto *link = reinterpret_cast<DiskLink *>(block);
  link->interface = &diskLinkInterface;
  link->ownerArea = block + RecordSize();
  *static_cast<DiskLink **>(link->ownerArea) = link;
  link->descriptor = descriptor;
  link->extents = extents;
  link->openFlags = openFlags;
  link->keys = key;
  // remoteHandle and pluginHandle must be set before the data base is read below, since
  // DiskLinkDBGet chooses its source by them.
  if (descriptor->kind == DESCRIPTOR_KIND_NBD && extents != nullptr) {
    link->remoteHandle = NbdExtentGetConnection(extents->extent);
  }
  if (descriptor->kind == DESCRIPTOR_KIND_PLUGIN) {
    link->pluginHandle = descriptor->pluginReference;
  }
  if (descriptor->changeTrackPath != nullptr) {
    link->changeTrackPath = Util_SafeStrdup(descriptor->changeTrackPath);
  }
  PoolCtx_Init(&link->entryPool, DISKLINK_POOLED_ENTRIES * sizeof(struct iovec));

  char *resume = nullptr;
  error = DiskLinkDBGet(link, "resumeConsolidateSector", &resume);
  // Text that is not a number, like an absent key, leaves resumeSector at 0 from the zeroed
  // allocation; 0 means that no combine is pending.
  if (DivuVov_IsSuccess(error) && resume != nullptr) {
    unsigned long long sector = 0;
    if (sscanf(resume, "%llu", &sector) == 1) {
      link->resumeSector = sector;
    }
  }
  free(resume);
  const char *note = "";
  if (DivuVov_IsSuccess(error)) {
    for (ExtentListNode *node = extents; node != nullptr; node = node->next) {
      // An extent without sectors makes the disk invalid. The others add up to the capacity:
      // extents of 100 and 200 sectors give 300.
      if (node->extent->info.numSectors == 0) {
        error = Fail(DIVUVOV_INVALIDDISK);
        note = " Extent of length 0.";
        break;
      }
      link->capacity += node->extent->info.numSectors;
    }
  }
  if (DivuVov_IsFailure(error)) {
    LogOpenFailure(displayName, error, note);
    // Extents first, then the link, in the same order as in DiskLinkClose.
    DescriptorCloseExtents(link->extents);
    DestroyLink(link);
    free(displayName);
    return error;
  }

  if ((openFlags & DISKLINK_OPEN_NOIO) == 0) {
    char *typeName = DivuVov_CreateTypeNameUnchecked(descriptor->createType);
    char *size = StrUtil_FormatSize(link->capacity * kSectorSize);
    Log(LINK_PREFIX "Opened '%s' (%#x): %s, %" PRIu64 " sectors / %s.\n", displayName, openFlags,
        typeName != nullptr ? typeName : "", link->capacity, size != nullptr ? size : "");
    free(typeName);
    free(size);
  }
  free(displayName);
  *linkOut = link;
  return Success();
}

DivuVovError DiskLinkClose(DiskLink *link) {
  DivuVovError result = Success();
  if (!ReadOnly(link)) {
    // Written while the extents are still open, because DescriptorWrite is handed them.
    result = WriteDescriptor(link);
  }
  if (link->extents == nullptr) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/divuvov/diskLink", __LINE__);
  }
  DivuVovError closeError = DescriptorCloseExtents(link->extents);
  if (DivuVov_IsFailure(closeError)) {
    // If both steps fail, the error of closing replaces that of writing; the link is freed in
    // either case.
    result = closeError;
  }
  DestroyLink(link);
  return result;
}

/*
 * Reads and writes.
 */

DivuVovError DiskLinkExtentIOToChain(DiskLink *link, void *requester, Extent *extent, IOV *iov,
                                     DiskLinkRequest *request, uint32_t sourceCode, void *hook,
                                     uint32_t flags) {
  // From extent sectors back to link sectors: sector 24 of an extent starting at 1000 becomes
  // 1024. DiskLinkExtentRWv does the reverse, and both change the caller's vector in place.
  iov->startSector += extent->info.startSector;
  auto *chain = static_cast<DiskChain *>(requester);
  return chain->interface->rwv(chain, link, extent, iov, request, sourceCode, hook, flags);
}

DivuVovError DiskLinkExtentRWv(DiskLink * /* link */, void *requester, Extent *extent, IOV *iov,
                               DiskLinkRequest *request, uint32_t /* flags */) {
  iov->startSector -= extent->info.startSector;
  return extent->interface->rwv(extent, requester, iov, request);
}

// Errors are reported through the request, and the return value is Async on every path. The bytes
// of the vector must be taken off the request once: by the extent for a piece it took, here for
// the rest.
DivuVovError DiskLinkRWv(DiskLink *link, void *requester, IOV *iov, DiskLinkRequest *request,
                         void *hook, uint32_t flags) {
  DivuVovError error = CheckRequest(link, iov, &flags);
  if (DivuVov_IsFailure(error)) {
    Log(LINK_PREFIX "%s failed : %s (%d).\n", "DiskLinkRWv", DivuVov_Err2String(error),
        static_cast<int>(error));
    DiskLink_RequestDone(request, iov->numBytes, static_cast<uint32_t>(error));
    return Async();
  }
  if (iov->numSectors == 0) {
    /* Nothing to queue, so nothing else would ever complete the request. */
    DiskLink_RequestDone(request, iov->numBytes, DIVUVOV_SUCCESS);
    return Async();
  }

  /* Splitting moves the entries: work on a copy, from the pool when it fits. */
  IOV local = *iov;
  local.ownedEntries = nullptr;
  size_t entryBytes = static_cast<size_t>(iov->numEntries) * sizeof(struct iovec);
  bool pooled = iov->numEntries <= DISKLINK_POOLED_ENTRIES;
  void *entryBuffer =
      pooled ? PoolCtx_Get(&link->entryPool) : Util_SafeMalloc(entryBytes == 0 ? 1 : entryBytes);
  if (entryBytes != 0) {
    memcpy(entryBuffer, iov->entries, entryBytes);
  }
  local.entries = static_cast<struct iovec *>(entryBuffer);
  // Runs at whichever exit comes first and sets the pointer to null, so that later calls do
  // nothing and the buffer goes back once.
  auto releaseEntries = [&]() {
    if (entryBuffer == nullptr) {
      return;
    }
    if (pooled) {
      PoolCtx_Put(entryBuffer);
    } else {
      free(entryBuffer);
    }
    entryBuffer = nullptr;
  };

  bool checkAccess = divuVovMiscOptions.extentAccessChecksOff == 0;
  uint64_t position = iov->startSector;
  uint64_t remaining = iov->numSectors;
  for (ExtentListNode *node = link->extents; node != nullptr && remaining != 0; node = node->next) {
    Extent *extent = node->extent;
    uint64_t extentStart = extent->info.startSector;
    uint64_t extentEnd = extentStart + extent->info.numSectors;
    // Extents that end at or before the position are passed over, so the first one left holds it.
    // The list must be in ascending order without gaps, or the subtraction of extentStart below
    // would wrap.
    if (extentEnd <= position) {
      continue;
    }
    // For extents covering 0 to 99 and 100 to 299, a request of 20 sectors at 90 gives 10 sectors
    // at 90 to the first and 10 at 100, which is sector 0 of the second.
    uint64_t pieceSectors = extentEnd - position < remaining ? extentEnd - position : remaining;
    IOV *piece = IOV_Split(&local, pieceSectors, kSectorSize);
    piece->startSector -= extentStart;
    position += pieceSectors;
    remaining -= pieceSectors;
    // What IOV_Split left in the copy: if this piece is not taken, these bytes will not be sent
    // either and must be completed with it.
    uint64_t bytesLeft = local.numBytes;
    if (remaining == 0) {
      // Nothing is left to split after the last piece, so the copy goes back before the extent is
      // asked, not after its completion may have run.
      releaseEntries();
    }
    DivuVovError result;
    uint32_t access = extent->info.access;
    // An access of 3 refuses both directions and 1 refuses writes; extentAccessChecksOff lifts
    // both refusals.
    if (checkAccess && (access == 3 || (access == 1 && !piece->read))) {
      result = Fail(DIVUVOV_PERMISSIONS);
    } else {
      result = extent->interface->queueIO(extent, link, requester, piece, request, hook, flags);
    }
    if (!IsAsync(result)) {
      /* The piece was not taken: it and everything not yet split off end here. */
      uint64_t bytes = piece->numBytes + bytesLeft;
      IOV_Free(piece);
      releaseEntries();
      DiskLink_RequestDone(request, bytes, static_cast<uint32_t>(result));
      return Async();
    }
  }
  uint64_t unplaced = local.numBytes;
  releaseEntries();
  // Reached when the extents end before the request does; the pieces already queued complete on
  // their own.
  if (remaining != 0) {
    DiskLink_RequestDone(request, unplaced, DIVUVOV_OUTOFRANGE);
  }
  return Async();
}

/* [[gnu::hot]]: on the synchronous disk read path (why: lib/divuvov/diskIO.cpp, CountUp). */
[[gnu::hot]] uint32_t DiskLinkReadDirect(DiskLink *link, const IOV *iov) {
  constexpr uint32_t kNoRead = DISKLINK_OPEN_NOIO | DISKLINK_OPEN_WRONLY;
  uint64_t start = iov->startSector;
  uint64_t count = iov->numSectors;
  // Whatever cannot be answered at once returns EXTENT_DIRECT_QUEUE and is neither logged nor
  // completed here. That leaves it to the queued path, where CheckRequest finds the exact error.
  if (!iov->read || (link->openFlags & kNoRead) != 0 || count == 0 || start >= link->capacity ||
      count > link->capacity - start) {
    return EXTENT_DIRECT_QUEUE;
  }
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    Extent *extent = node->extent;
    uint64_t extentStart = extent->info.startSector;
    uint64_t extentEnd = extentStart + extent->info.numSectors;
    if (extentEnd <= start) {
      continue;
    }
    /* Only a range inside one extent that its kind reads at once, with access to read it. */
    bool noAccess = divuVovMiscOptions.extentAccessChecksOff == 0 && extent->info.access == 3;
    // There is no splitting here: 20 sectors at 90 of an extent ending at 100 exceed the 10 that
    // are left and go to the queue.
    if (count > extentEnd - start || noAccess || extent->interface->readDirect == nullptr) {
      return EXTENT_DIRECT_QUEUE;
    }
    IOV piece = *iov;
    piece.startSector = start - extentStart;
    return extent->interface->readDirect(extent, &piece);
  }
  return EXTENT_DIRECT_QUEUE;
}

/*
 * Disk data base.
 */

DivuVovError DiskLinkDBGet(DiskLink *link, const char *key, char **value) {
  *value = nullptr;
  // A remote disk is answered by its server alone. For others the descriptor wins, and a plugin is
  // asked only for a key the descriptor lacks. A key absent from a local disk is success with a
  // null value; callers free the text they get.
  if (link->remoteHandle != nullptr) {
    return DiskLinkGetRemoteDDB(link->remoteHandle, key, value);
  }
  *value = DDB_Get(link->descriptor->ddb, key);
  if (*value == nullptr && link->pluginHandle != nullptr) {
    return TransportPluginGetMetadata(static_cast<TransportPluginRef *>(link->pluginHandle), key,
                                      value);
  }
  return Success();
}

DivuVovError DiskLinkDBSet(DiskLink *link, const char *key, const char *value, bool deferWrite) {
  if (ReadOnly(link)) {
    return Fail(DIVUVOV_RDONLY);
  }
  if (link->remoteHandle != nullptr) {
    return DiskLinkSetRemoteDDB(link->remoteHandle, key, value);
  }
  DDB ddb = link->descriptor->ddb;
  if (link->pluginHandle != nullptr) {
    auto *ref = static_cast<TransportPluginRef *>(link->pluginHandle);
    // With a plugin, a key goes where it already lives: one held in the descriptor is changed
    // there and passed on through the geometry call, and another goes to the plugin's metadata.
    // The held text is fetched just to see that it exists.
    char *held = DDB_Get(ddb, key);
    if (held == nullptr) {
      return TransportPluginSetMetadata(ref, key, value);
    }
    free(held);
    DDB_Set(ddb, key, "%s", value);
    return TransportPluginSetGeometry(ref, ddb);
  }
  DDB_Set(ddb, key, "%s", value);
  link->descriptor->dirty = true;
  // With deferWrite the change stays in memory, marked dirty, until a later descriptor write.
  return deferWrite ? Success() : WriteDescriptor(link);
}

DivuVovError DiskLinkDBRemove(DiskLink *link, const char *key) {
  if (ReadOnly(link)) {
    return Fail(DIVUVOV_RDONLY);
  }
  DDB_Remove(link->descriptor->ddb, key);
  link->descriptor->dirty = true;
  return WriteDescriptor(link);
}

char **DiskLinkDBEnum(DiskLink *link) {
  if (link->remoteHandle != nullptr) {
    return DiskLinkEnumRemoteDDB(link->remoteHandle);
  }
  char **keys = DDB_EnumKeys(link->descriptor->ddb);
  if (link->pluginHandle == nullptr) {
    return keys;
  }
  char **pluginKeys =
      TransportPluginGetMetadataKeys(static_cast<TransportPluginRef *>(link->pluginHandle));
  if (pluginKeys == nullptr) {
    return keys;
  }
  size_t count = 0;
  size_t pluginCount = 0;
  while (keys[count] != nullptr) {
    count++;
  }
  while (pluginKeys[pluginCount] != nullptr) {
    pluginCount++;
  }
  // Joins the two null-ended lists: 3 and 2 keys need 6 slots, and copying pluginCount + 1 entries
  // brings the terminator along. The key strings move to the joined list, so just the plugin's
  // array is freed. A key present in both is listed twice.
  keys = static_cast<char **>(Util_SafeRealloc(keys, (count + pluginCount + 1) * sizeof(char *)));
  memcpy(keys + count, pluginKeys, (pluginCount + 1) * sizeof(char *));
  free(pluginKeys);
  return keys;
}

/*
 * Information.
 */

void DiskLinkFreeInfo(DiskLinkInfo *info) {
  // Also takes records that DiskLinkGetInfo left half filled. The detail pointer is not freed, as
  // it is borrowed from the first extent record.
  if (info == nullptr) {
    return;
  }
  free(info->fileName);
  free(info->changeTrackPath);
  free(info->parentFileNameHint);
  ObjLib_FreeExtParams(&info->objParams);
  free(info->nativeParentHint);
  free(info->digestFileName);
  free(info->digestType);
  for (uint32_t index = 0; index < info->numExtents; index++) {
    ExtentFreeInfo(info->extentInfo[index]);
  }
  free(info->extentInfo);
  if (info->keys != nullptr) {
    CryptoSectorKey_Release(info->keys);
  }
  free(info);
}

DivuVovError DiskLinkGetInfo(DiskLink *link, DiskLinkInfo **infoOut) {
  *infoOut = nullptr;
  Descriptor *descriptor = link->descriptor;
  auto *info = static_cast<DiskLinkInfo *>(Util_SafeCalloc(1, sizeof(DiskLinkInfo)));
  info->createType = descriptor->createType;
  uint32_t count = 0;
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    count++;
  }
  info->extentInfo = static_cast<ExtentInfo **>(Util_SafeCalloc(count + 1, sizeof(ExtentInfo *)));
  uint32_t firstType = 0;
  uint32_t index = 0;
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next, index++) {
    Extent *extent = node->extent;
    ExtentInfo *record = nullptr;
    DivuVovError error = extent->interface->getInfo(extent, &record);
    if (DivuVov_IsFailure(error)) {
      DiskLinkFreeInfo(info);
      return error;
    }
    info->extentInfo[index] = record;
    // Raised with each record, not set once at the end, so that a failure on the next extent frees
    // exactly the records stored.
    info->numExtents = index + 1;
    // An extent that states no grain takes the "grain" value of the data base, if that is a
    // positive number.
    if (record->grainSize == 0) {
      int32_t grain = 0;
      if (DDB_GetInt(descriptor->ddb, "grain", &grain) && grain > 0) {
        record->grainSize = static_cast<uint64_t>(grain);
      }
    }
    // Placement and access come from the open extent and replace whatever getInfo put there.
    record->startSector = extent->info.startSector;
    record->numSectors = extent->info.numSectors;
    record->access = extent->info.access;
    uint32_t objectType = record->objParams != nullptr ? record->objParams->objectType : 0;
    if (index == 0) {
      firstType = objectType;
      if (record->objParams != nullptr) {
        ObjLibError objError = ObjLib_CopyExtParams(record->objParams, &info->objParams);
        if (!ObjLib_IsSuccess(objError)) {
          DiskLinkFreeInfo(info);
          return DivuVov_MakeErrorFromObjLib(objError);
        }
      }
    } else if (objectType != firstType && record->typeId != 2) {
      // The first extent sets the object type for the link; a record without parameters counts as
      // type 0, and a typeId of 2 is exempt from the match.
      Log(LINK_PREFIX "Disk extents backed by different object types.\n");
      DiskLinkFreeInfo(info);
      return Fail(DIVUVOV_INVALIDDISK);
    }
  }
  info->fileName = Util_SafeStrdup(descriptor->path);
  if (link->changeTrackPath != nullptr) {
    info->changeTrackPath = Util_SafeStrdup(link->changeTrackPath);
  }
  info->encodingGiven = descriptor->encodingGiven;
  info->encoding = descriptor->encoding;
  info->capacity = link->capacity;
  if (descriptor->parentFileNameHint != nullptr && descriptor->parentFileNameHint[0] != '\0') {
    info->parentFileNameHint = Util_SafeStrdup(descriptor->parentFileNameHint);
  }
  // A remote disk's metadata comes over its connection: a lost connection fails the info rather
  // than passing for absent keys.
  char *nativeParentCIDText = nullptr;
  char *deletableText = nullptr;
  char *immutableLengthText = nullptr;
  const struct {
    const char *key;
    char **value;
  } reads[] = {
      {"nativeParentHint", &info->nativeParentHint},
      {"digestFilename", &info->digestFileName},
      {"digestType", &info->digestType},
      {"nativeParentCID", &nativeParentCIDText},
      {"deletable", &deletableText},
      {"immutableLength", &immutableLengthText},
  };
  // Values read straight into info are freed by DiskLinkFreeInfo; the three texts held in local
  // variables must be freed here as well.
  for (const auto &read : reads) {
    DivuVovError error = DiskLinkDBGet(link, read.key, read.value);
    if (DivuVov_IsFailure(error)) {
      free(nativeParentCIDText);
      free(deletableText);
      free(immutableLengthText);
      DiskLinkFreeInfo(info);
      return error;
    }
  }
  info->CID = LinkContentID(link, info->extentInfo);
  info->parentCID = descriptor->parentCID;
  unsigned int nativeParentCID = 0;
  if (nativeParentCIDText != nullptr &&
      sscanf(nativeParentCIDText, "%08x", &nativeParentCID) == 1) {
    // Stays 0 when the key is absent or unreadable, and DiskLinkSetInfo takes 0 as nothing to
    // write.
    info->nativeParentCID = nativeParentCID;
  }
  free(nativeParentCIDText);
  // An absent key means deletable; a present one must read "true", in upper or lower case.
  info->deletable = deletableText == nullptr || strcasecmp(deletableText, "true") == 0;
  free(deletableText);
  unsigned long long immutableLength = 0;
  if (immutableLengthText != nullptr &&
      sscanf(immutableLengthText, "%llu", &immutableLength) == 1) {
    info->immutableLength = immutableLength;
  }
  free(immutableLengthText);
  info->keyID = descriptor->keyID;
  if (link->keys != nullptr) {
    // The record takes its own reference, released by DiskLinkFreeInfo, so the key stays alive as
    // long as the record.
    info->keys = CryptoSectorKey_Ref(link->keys);
  }
  info->detail = info->numExtents != 0 ? info->extentInfo[0]->detail : nullptr;
  info->encryptedDescriptor = descriptor->kind == DESCRIPTOR_KIND_ENCRYPTED;
  // This follows the safe, not the keys: a link with a safe but no unlocked keys is the case in
  // which DiskChainRekey refuses.
  info->encrypted = descriptor->keySafe != nullptr;
  *infoOut = info;
  return Success();
}

// Writes a record, such as one from DiskLinkGetInfo with some fields changed, back to the
// descriptor. The caller keeps the record, but its extent records are replaced by fresh ones.
DivuVovError DiskLinkSetInfo(DiskLink *link, DiskLinkInfo *info) {
  Descriptor *descriptor = link->descriptor;
  uint32_t index = 0;
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next, index++) {
    Extent *extent = node->extent;
    if (index < info->numExtents) {
      ExtentInfo *record = nullptr;
      DivuVovError error = extent->interface->getInfo(extent, &record);
      if (DivuVov_IsFailure(error)) {
        return error;
      }
      record->contentId = info->CID;
      ExtentFreeInfo(info->extentInfo[index]);
      info->extentInfo[index] = record;
    }
    // The descriptor's text for an extent is taken anew from the open extent, so a changed file
    // name reaches the disk with this write.
    if (index < descriptor->numExtents) {
      char *quoted = extent->interface->getQuotedFileName(extent);
      free(descriptor->extents[index].fileText);
      descriptor->extents[index].fileText = quoted;
    }
  }
  free(descriptor->parentFileNameHint);
  descriptor->parentFileNameHint =
      info->parentFileNameHint != nullptr ? Util_SafeStrdup(info->parentFileNameHint) : nullptr;
  // A null hint or a content ID of 0 leaves the stored value alone; these keys cannot be cleared
  // through this call.
  if (info->nativeParentHint != nullptr) {
    DDB_Set(descriptor->ddb, "nativeParentHint", "%s", info->nativeParentHint);
  }
  if (info->nativeParentCID != 0) {
    DDB_Set(descriptor->ddb, "nativeParentCID", "%08x", info->nativeParentCID);
  }
  if (info->digestFileName != nullptr) {
    DDB_Set(descriptor->ddb, "digestFilename", "%s", info->digestFileName);
  }
  descriptor->createType = info->createType;
  descriptor->CID = info->CID;
  descriptor->parentCID = info->parentCID;
  descriptor->keyID = info->keyID;
  descriptor->dirty = true;
  return WriteDescriptor(link);
}

/*
 * Operations that walk the extents.
 */

void DiskLinkPrint(DiskLink *link) {
  Log("DIVUVOV-LINK  :  | %s\n", link->descriptor->path);
}

DivuVovError DiskLinkGetFragmentation(DiskLink *link, uint32_t *first, uint32_t *second) {
  *first = 0;
  *second = 0;
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    uint32_t a = 0;
    uint32_t b = 0;
    DivuVovError error = node->extent->interface->getFragmentation(node->extent, &a, &b);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    *first += a;
    *second += b;
  }
  return Success();
}

DivuVovError DiskLinkDefragment(DiskLink *link, DivuVovProgress *progress,
                                DiskLinkRequestCallback callback, void *callbackData,
                                const char *label) {
  // A link that cannot be written has nothing to do, and the callback reports success.
  if ((link->openFlags & (DISKLINK_OPEN_NOIO | DISKLINK_OPEN_RDONLY)) != 0) {
    callback(callbackData, Success());
    return Async();
  }
  std::vector<uint64_t> bytes;
  uint64_t total = 0;
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    ExtentInfo *record = nullptr;
    DivuVovError error = node->extent->interface->getInfo(node->extent, &record);
    if (DivuVov_IsFailure(error)) {
      Log("DIVUVOV-LINK  :Failed to get extent info.\n");
      callback(callbackData, error);
      return Async();
    }
    // Sizes are gathered before any extent is asked, so a failure here can still call back with
    // nothing in flight. The list later gives the share to take off for an extent that ends
    // without queueing.
    bytes.push_back(record->numSectors * kSectorSize);
    total += bytes.back();
    ExtentFreeInfo(record);
  }
  if (total == 0) {
    callback(callbackData, Success());
    return Async();
  }
  // Extents of 100 and 200 sectors make 51200 + 102400 = 153600 bytes, and the guard unit makes
  // 153601.
  DiskLinkRequest *request = NewWalkRequest(total, callback, callbackData);
  size_t index = 0;
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next, index++) {
    DivuVovError result =
        node->extent->interface->defragment(node->extent, request, progress, label);
    if (!IsAsync(result)) {
      DiskLink_RequestDone(request, bytes[index], static_cast<uint32_t>(result));
    }
  }
  DiskLink_RequestDone(request, 1, DIVUVOV_SUCCESS);
  return Async();
}

DivuVovError DiskLinkShrink(DiskLink *link, DiskLinkProgressFunc progressCallback,
                            void *progressData, DiskLinkRequestCallback callback,
                            void *callbackData, uintptr_t wordA, uintptr_t wordB) {
  // A parentCID of 0xFFFFFFFF marks a link without a parent; DiskLinkIsAttachPossible uses the
  // same value.
  bool hasParent = link->descriptor->parentCID != 0xFFFFFFFF;
  if (link->descriptor->kind == DESCRIPTOR_KIND_LEGACY_SPARSE && hasParent) {
    callback(callbackData, Fail(DIVUVOV_CANTSHRINK));
    return Async();
  }
  if ((link->openFlags & (DISKLINK_OPEN_NOIO | DISKLINK_OPEN_RDONLY)) != 0) {
    // This refusal is the return value alone: the callback is not called, whereas the other early
    // exits call it and return Async.
    return Fail(DIVUVOV_RDONLY);
  }
  if (link->capacity == 0) {
    callback(callbackData, Success());
    return Async();
  }
  uint64_t work = 0;
  // The sectors in use size the progress report, while completion is counted in bytes of the whole
  // capacity.
  DiskLinkSumUsedSectors(1, link, 0, 0, 0, 0, &work);
  auto *state = static_cast<ShrinkState *>(Util_SafeCalloc(1, sizeof(ShrinkState)));
  state->callback = callback;
  state->callbackData = callbackData;
  if (progressCallback != nullptr) {
    state->progress = DivuVov_NewProgress(work, progressCallback, progressData);
  }
  /* One more byte than the data keeps the state alive until every extent was asked. */
  state->request.outstanding = link->capacity * kSectorSize + 1;
  state->request.callback = ShrinkDone;
  state->request.callbackData = state;
  DiskLinkRequest *request = &state->request;
  DivuVovProgress *progress = state->progress;
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    Extent *extent = node->extent;
    DivuVovError result =
        extent->interface->inPlaceShrink(extent, request, progress, hasParent, wordA, wordB);
    // An extent that ends without queueing will not complete its share itself, so it is taken off
    // here.
    if (!IsAsync(result)) {
      DiskLink_RequestDone(request, extent->info.numSectors * kSectorSize,
                           static_cast<uint32_t>(result));
    }
  }
  DiskLink_RequestDone(request, 1, DIVUVOV_SUCCESS);
  return Async();
}

bool DiskLinkSumUsedSectors(uint32_t kind, DiskLink *link, uintptr_t word1, uintptr_t word2,
                            uintptr_t word3, uintptr_t word4, uint64_t *sectors) {
  *sectors = 0;
  if (kind == 0 && (link->openFlags & (DISKLINK_OPEN_NOIO | DISKLINK_OPEN_RDONLY)) != 0) {
    return false;
  }
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    uint64_t used = 0;
    node->extent->interface->getDataSectorsInUse(kind, node->extent, word1, word2, word3, word4,
                                                 &used);
    *sectors += used;
  }
  return true;
}

DivuVovError DiskLinkCheck(DiskLink *link, DivuVovCheckInfo *summary,
                           DiskLinkCheckResult **listOut) {
  DiskLinkCheckResult *head = nullptr;
  DiskLinkCheckResult **tail = &head;
  bool anyResult = false;
  DivuVovError error = Success();
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    // There is one entry per extent, in the extents' order and with a null result where nothing
    // was found, because DiskLinkRepair pairs entries and extents by position. The entry is linked
    // before the check so that the failure path frees it too.
    auto *entry =
        static_cast<DiskLinkCheckResult *>(Util_SafeCalloc(1, sizeof(DiskLinkCheckResult)));
    entry->interface = node->extent->interface;
    *tail = entry;
    tail = &entry->next;
    error = node->extent->interface->check(node->extent, summary, &entry->result);
    if (DivuVov_IsFailure(error)) {
      break;
    }
    anyResult = anyResult || entry->result != nullptr;
  }
  // The output is left untouched both on failure and when no extent had a result, so callers must
  // set it to null beforehand.
  if (DivuVov_IsFailure(error) || !anyResult) {
    DiskLinkFreeCheckResult(head);
    return error;
  }
  *listOut = head;
  return Success();
}

DivuVovError DiskLinkRepair(DiskLink *link, DiskLinkCheckResult *list) {
  if (ReadOnly(link)) {
    return Fail(DIVUVOV_RDONLY);
  }
  ExtentListNode *node = link->extents;
  for (; list != nullptr && node != nullptr; list = list->next, node = node->next) {
    if (list->result == nullptr) {
      continue;
    }
    DivuVovError error = node->extent->interface->repair(node->extent, list->result);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  return Success();
}

void DiskLinkFreeCheckResult(DiskLinkCheckResult *list) {
  while (list != nullptr) {
    DiskLinkCheckResult *next = list->next;
    if (list->result != nullptr) {
      // A result is freed through the interface of the extent kind that made it; the entry carries
      // that pointer, so no extent is needed here.
      list->interface->freeCheckResult(list->result);
    }
    free(list);
    list = next;
  }
}

bool DiskLinkFlush(DiskLink *link, DivuVovError *failure) {
  bool any = false;
  bool again = true;
  // While one extent is waited for, another may be given new requests, so passes repeat until
  // waitForIO returns 0 for all extents in one pass.
  while (again) {
    again = false;
    for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      if (node->extent->interface->waitForIO(node->extent) != 0) {
        again = true;
        any = true;
      }
    }
  }
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    // With several failures the last extent in the list wins; with none, the caller's value is
    // kept.
    if (DivuVov_IsFailure(node->extent->flushFailure)) {
      *failure = node->extent->flushFailure;
    }
  }
  return any;
}

DivuVovError DiskLinkSetPerformanceHint(DiskLink *link, uint32_t mode) {
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    DivuVovError error = node->extent->interface->setCachingMode(node->extent, mode);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  return Success();
}

void DiskLinkDropCaches(DiskLink *link) {
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    node->extent->interface->dropCaches(node->extent);
  }
}

namespace {

/*
 * The part of a disk-wide chunk vector that covers one extent, in units of the extent's own
 * sectors. An extent that does not start on a chunk boundary gets units small enough that each
 * lies inside one chunk of the disk (the largest power of two dividing both its start and the
 * chunk size), so no grain is judged by a chunk it does not touch. Null when the slice cannot be
 * held in a vector.
 */
BitVector *InvalidateSliceOf(const Extent *extent, uint64_t chunkSectors, const BitVector *chunks,
                             uint64_t *unitOut) {
  uint64_t start = extent->info.startSector;
  // Isolates the lowest set bit: for 96 that is 32. With a start of 96 and chunks of 128 the unit
  // is 32, so a 200-sector extent has 7 units, the last one partial.
  uint64_t lowest = start & (~start + 1);
  uint64_t unit = start == 0 || lowest >= chunkSectors ? chunkSectors : lowest;
  uint64_t numUnits = extent->info.numSectors / unit + (extent->info.numSectors % unit != 0);
  if (numUnits > BitVector_MaxBits()) {
    return nullptr;
  }
  BitVector *slice = BitVector_AllocOrPanic(static_cast<uint32_t>(numUnits));
  uint64_t end = start + extent->info.numSectors;
  // The last sector, not the end, names the last chunk: for sectors 96 to 295 that is 295 / 128 =
  // 2. An empty extent uses its start, so the result does not fall below the first chunk.
  uint64_t lastChunk = end == start ? start / chunkSectors : (end - 1) / chunkSectors;
  uint32_t bit = 0;
  for (uint64_t from = start / chunkSectors; from <= lastChunk && from < chunks->numBits;
       from = static_cast<uint64_t>(bit) + 1) {
    // Jumps from one set chunk to the next. Chunks past the end of the vector count as not set.
    if (!BitVector_NextBit(chunks, static_cast<uint32_t>(from), true, &bit) || bit > lastChunk) {
      break;
    }
    // Clips the chunk to the extent and counts from the extent's start. In the example above,
    // chunk 1 covers 128 to 255, which gives a piece from 32 up to 160 and so units 1 to 4.
    uint64_t pieceStart = std::max<uint64_t>(bit * chunkSectors, start) - start;
    uint64_t pieceEnd = std::min<uint64_t>((bit + 1) * chunkSectors, end) - start;
    uint64_t firstUnit = pieceStart / unit;
    uint64_t endUnit = pieceEnd / unit + (pieceEnd % unit != 0);
    BitVector_SetRange(slice, static_cast<uint32_t>(firstUnit),
                       static_cast<uint32_t>(endUnit - firstUnit));
  }
  *unitOut = unit;
  return slice;
}

}  // namespace

DivuVovError DiskLinkInvalidate(DiskLink *link, uint64_t chunkSectors, DivuVovProgress *progress,
                                BitVector *chunks) {
  if ((link->openFlags & (DISKLINK_OPEN_NOIO | DISKLINK_OPEN_RDONLY)) != 0) {
    return Fail(DIVUVOV_INVAL);
  }
  if (chunkSectors == 0 || chunks == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    Extent *extent = node->extent;
    /* The vector covers the disk; each extent is handed the part over its own sectors. */
    uint64_t unit = 0;
    BitVector *slice = InvalidateSliceOf(extent, chunkSectors, chunks, &unit);
    if (slice == nullptr) {
      return Fail(DIVUVOV_INVAL);
    }
    // The extent gets unit instead of chunkSectors, since the bits of the slice may be finer than
    // the disk's chunks. The slice belongs to this loop and is freed before the error is looked
    // at.
    DivuVovError error = extent->interface->invalidateGrains(extent, unit, progress, slice);
    BitVector_Free(slice);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  return Success();
}

DivuVovError DiskLinkSetChangeTrackPath(DiskLink *link, const char *path) {
  Descriptor *descriptor = link->descriptor;
  if (path != nullptr) {
    free(link->changeTrackPath);
    // The link keeps the path as given; the descriptor stores its file name alone.
    link->changeTrackPath = Util_SafeStrdup(path);
    char *base = nullptr;
    File_GetPathName(path, nullptr, &base);
    if (descriptor->changeTrackPath == nullptr) {
      descriptor->changeTrackPath = base;
      // A descriptor that gains a change-track path is raised to at least version 3; clearing the
      // path takes version 3 back to 2.
      if (descriptor->version <= 2) {
        descriptor->version = 3;
      }
      descriptor->dirty = true;
    } else if (strcmp(descriptor->changeTrackPath, base) != 0) {
      free(descriptor->changeTrackPath);
      descriptor->changeTrackPath = base;
      descriptor->dirty = true;
    } else {
      // The other two branches hand base to the descriptor; here the name is unchanged and the
      // copy has no owner.
      free(base);
    }
  } else {
    free(link->changeTrackPath);
    link->changeTrackPath = nullptr;
    if (descriptor->changeTrackPath != nullptr) {
      free(descriptor->changeTrackPath);
      descriptor->changeTrackPath = nullptr;
      descriptor->dirty = true;
    }
    if (descriptor->version == 3) {
      descriptor->version = 2;
      descriptor->dirty = true;
    }
  }
  return WriteDescriptor(link);
}

DivuVovError DiskLinkReloadDescriptor(DiskLink *link) {
  if ((link->openFlags & DISKLINK_OPEN_RELOADABLE) == 0) {
    return Success();
  }
  // Copied because the descriptor is freed before its path is used to open it again.
  std::string path = link->descriptor->path;
  DescriptorFree(link->descriptor);
  link->descriptor = nullptr;
  CryptoSectorKey *key = nullptr;
  DivuVovError error = DescriptorOpen(path.c_str(), &link->descriptor, link->openFlags, nullptr,
                                      nullptr, nullptr, &key);
  if (key != nullptr) {
    // The link keeps the key it got in DiskLinkOpen, so the reference that comes with this reading
    // is given back.
    CryptoSectorKey_Release(key);
  }
  if (DivuVov_IsFailure(error)) {
    /* The link keeps a descriptor to close with: a fresh, empty one of the same path. */
    link->descriptor = DescriptorNew(path.c_str());
  }
  return error;
}

DivuVovError DiskLinkSync(DiskLink *link) {
  DivuVovError result = Success();
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    // A failing extent does not stop the others from being synced; the last failure is returned.
    DivuVovError error = node->extent->interface->sync(node->extent);
    if (DivuVov_IsFailure(error)) {
      result = error;
    }
  }
  return result;
}

uint64_t DiskLinkGetResumeSector(DiskLink *link, uint64_t *sector) {
  if (sector != nullptr) {
    *sector = link->resumeSector;
  }
  return link->resumeSector;
}

void DiskLinkSetResumeSector(DiskLink *link, uint64_t sector) {
  link->resumeSector = sector;
}

DivuVovError DiskLinkSyncAsync(DiskLink *link, DiskLinkRequestCallback callback,
                               void *callbackData) {
  uint32_t count = 0;
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    count++;
  }
  /* One unit per extent and a guard unit released after the walk: the token is freed once,
   * after the last extent has reported. */
  DiskLinkRequest *token = NewWalkRequest(count, callback, callbackData);
  uint32_t asked = 0;
  for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
    auto *extentRequest =
        static_cast<SyncExtentRequest *>(Util_SafeCalloc(1, sizeof(SyncExtentRequest)));
    extentRequest->request.callback = SyncExtentDone;
    extentRequest->request.callbackData = extentRequest;
    extentRequest->request.freeWhenDone = 1;
    extentRequest->token = token;
    asked++;
    DivuVovError result =
        node->extent->interface->completeEmpty(node->extent, &extentRequest->request);
    // Any other outcome, plain success included, must lead to SyncExtentDone, which releases the
    // extent's unit.
    if (!IsAsync(result) && DivuVov_IsFailure(result)) {
      /* This extent will not report: its unit and those of the extents not asked end here. */
      free(extentRequest);
      // Of 4 extents with the third failing, asked is 3 and 1 + (4 - 3) = 2 units end here; the
      // first two extents and the guard account for the other 3 of 5.
      DiskLink_RequestDone(token, 1 + (count - asked), static_cast<uint32_t>(result));
      break;
    }
  }
  DiskLink_RequestDone(token, 1, DIVUVOV_SUCCESS);
  return Async();
}

DivuVovError DiskLinkIsAttachPossible(DiskLink *parent, DiskLink *child) {
  if (parent->capacity != child->capacity) {
    Log(LINK_PREFIX "%s: the capacity of each link is different (%" PRIu64 " != %" PRIu64 ").\n",
        "DiskLinkIsAttachPossible", parent->capacity, child->capacity);
    return Fail(DIVUVOV_CAPACITY_MISMATCH);
  }
  // The ID is taken through DiskLinkGetInfo and not from the descriptor, because a legacy sparse
  // parent keeps it in its extent.
  DiskLinkInfo *parentInfo = nullptr;
  DivuVovError error = DiskLinkGetInfo(parent, &parentInfo);
  if (DivuVov_IsFailure(error)) {
    Log(LINK_PREFIX "%s: failed to get parent CID %s (%d).\n", "DiskLinkIsAttachPossible",
        DivuVov_Err2String(error), static_cast<int>(error));
    return error;
  }
  uint32_t parentCID = parentInfo->CID;
  uint32_t parentType = parentInfo->createType;
  DiskLinkFreeInfo(parentInfo);
  if (!DivuVov_CreateTypeHasAttribute(parentType, DIVUVOV_CTA_PARENT)) {
    Log(LINK_PREFIX "%s: base disk type %d not allowed as parent.\n", "DiskLinkIsAttachPossible",
        static_cast<int>(parentType));
    return Fail(DIVUVOV_PARENT_NOTALLOWED);
  }
  Descriptor *childDescriptor = child->descriptor;
  if (childDescriptor->parentCID == 0xFFFFFFFF) {
    Log(LINK_PREFIX "%s: can't attach 2 root links.\n", "DiskLinkIsAttachPossible");
    return Fail(DIVUVOV_ATTACH_ROOTLINK);
  }
  if (childDescriptor->parentCID == parentCID) {
    return Success();
  }
  /* Children made before a legacy sparse parent's generation was read as its content ID
   * recorded 0 for it: 0 stands for "not known" there, and a child opened for writing records
   * the parent's generation from now on, so that a later change of the parent is seen. */
  if (childDescriptor->parentCID == 0 && ContentIDInExtent(parentType)) {
    Log(LINK_PREFIX "%s: \"%s\" records no content ID for its legacy parent \"%s\" (%08x).\n",
        "DiskLinkIsAttachPossible", childDescriptor->path, parent->descriptor->path, parentCID);
    // Recording is an extra: links that are read-only, remote or on a plugin are skipped, and a
    // failed write does not prevent the attach.
    if ((child->openFlags & (DISKLINK_OPEN_RDONLY | DISKLINK_OPEN_NOIO)) == 0 &&
        child->remoteHandle == nullptr && child->pluginHandle == nullptr &&
        DivuVov_IsSuccess(SetRecordedParentCID(child, parentCID, nullptr))) {
      Log(LINK_PREFIX "%s: \"%s\" now records %08x.\n", "DiskLinkIsAttachPossible",
          childDescriptor->path, parentCID);
    }
    return Success();
  }
  char *alternate = nullptr;
  // The result is not tested, since a failed read without a value ends in the mismatch below.
  DiskLinkDBGet(child, "alternateParentCID", &alternate);
  unsigned int alternateCID = 0;
  bool matches = alternate != nullptr && sscanf(alternate, "%08x", &alternateCID) == 1 &&
                 alternateCID == parentCID;
  free(alternate);
  if (matches) {
    /* A combine that stopped before it updated the child: its parent is the combined one. */
    uint32_t oldParentCID = childDescriptor->parentCID;
    // The old ID was saved first because this call overwrites it in the descriptor and the log
    // below still needs it. The alternate is dropped in the same write that makes it the parent
    // ID.
    error = SetRecordedParentCID(child, alternateCID, "alternateParentCID");
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    Log(LINK_PREFIX
        "%s: Content ID mismatch (parentCID %08X != %08x) butparentCID == "
        "alternateParentCID. parentCID has been set to%08x. Disk open should not "
        "fail.\n",
        "DiskLinkIsAttachPossible", oldParentCID, parentCID, alternateCID);
    return Success();
  }
  Log(LINK_PREFIX "%s: Content ID mismatch (parentCID %08x != %08x) %s %s.\n",
      "DiskLinkIsAttachPossible", childDescriptor->parentCID, parentCID, childDescriptor->path,
      parent->descriptor->path);
  return Fail(DIVUVOV_CID_MISMATCH);
}

// Callers such as DiskChainRekey reach a link through this table. Designated initialisers must
// follow the order in which the struct declares its members, and a pointer left out here would be
// null unless the struct gives it a default.
const DiskLinkInterface diskLinkInterface = {
    .name = "link",
    .open = DiskLinkOpen,
    .close = DiskLinkClose,
    .extentIOToChain = DiskLinkExtentIOToChain,
    .rwv = DiskLinkRWv,
    .extentRWv = DiskLinkExtentRWv,
    .validateCustomExtents = DiskLinkValidateCustomExtents,
    .checkCreateSpace = DiskLinkCheckCreateSpace,
    .create = DiskLinkCreate,
    .grow = DiskLinkGrow,
    .print = DiskLinkPrint,
    .isAttachPossible = DiskLinkIsAttachPossible,
    .getInfo = DiskLinkGetInfo,
    .setInfo = DiskLinkSetInfo,
    .freeInfo = DiskLinkFreeInfo,
    .dbGet = DiskLinkDBGet,
    .dbSet = DiskLinkDBSet,
    .dbRemove = DiskLinkDBRemove,
    .getFragmentation = DiskLinkGetFragmentation,
    .defragment = DiskLinkDefragment,
    .shrink = DiskLinkShrink,
    .rekey = DiskLinkRekey,
    .reencryptDescriptor = DiskLinkReencryptDescriptor,
    .sumUsedSectors = DiskLinkSumUsedSectors,
    .dbEnum = DiskLinkDBEnum,
    .check = DiskLinkCheck,
    .repair = DiskLinkRepair,
    .freeCheckResult = DiskLinkFreeCheckResult,
    .flush = DiskLinkFlush,
    .setPerformanceHint = DiskLinkSetPerformanceHint,
    .dropCaches = DiskLinkDropCaches,
    .invalidate = DiskLinkInvalidate,
    .getAllocatedChunks = DiskLinkGetAllocatedChunks,
    .nativeZeltClone = DiskLinkNativeZeltClone,
    .setChangeTrackPath = DiskLinkSetChangeTrackPath,
    .reloadDescriptor = DiskLinkReloadDescriptor,
    .sync = DiskLinkSync,
    .updateConsolidateInfo = DiskLinkUpdateConsolidateInfo,
    .getResumeSector = DiskLinkGetResumeSector,
    .setResumeSector = DiskLinkSetResumeSector,
    .getSpaceUsed = DiskLinkGetSpaceUsed,
    .getSpaceUsedInfo = DiskLinkGetSpaceUsedInfo,
    .freeSpaceUsedInfo = DiskLinkFreeSpaceUsedInfo,
    .cloneFileCopy = DiskLinkCloneFileCopy,
    .syncAsync = DiskLinkSyncAsync,
    .unmap = DiskLinkUnmap,
    .nativeClone = DiskLinkNativeClone,
    .end = nullptr,
};
