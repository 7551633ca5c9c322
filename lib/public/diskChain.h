/*
 * Disk chains: a disk as the list of its links from the child the caller named down to the base
 * disk, the routing of every extent piece by where its data lies, and the operations that fan out
 * over the links.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "diskLink.h"
#include "divuVovError.h"

struct BitVector;
struct DiskChain;
struct DiskChainCombineState;
struct DivuVovCreateParam;
struct DivuVovFileSystemSpace;
struct DivuVovKeyList;
struct Extent;
struct IOV;
struct KeySafeUserRing;

/* Chain open flags besides the disk library's (OPEN_PARENT and the rest, divuVov.h). */
constexpr uint32_t DISKCHAIN_OPEN_FOLLOW_PARENT = 0x2;
constexpr uint32_t DISKCHAIN_OPEN_PARENTS_WRITABLE = 0x40;
constexpr uint32_t DISKCHAIN_OPEN_READ_CACHE = 0x80;     /* the top link is the read cache */
constexpr uint32_t DISKCHAIN_OPEN_NO_CID_RENEW = 0x200;  /* read from the owner's flags */
constexpr uint32_t DISKCHAIN_OPEN_FIRST_PARENT = 0x2000; /* the first parent opens as the top */

/* The read-cache fill reads spans of this many sectors. */
constexpr uint64_t DISKCHAIN_READ_CACHE_SPAN = 128;

/* One link of the chain; lives in the link's owner area (its first word is the link). */
struct DiskLinkNode {
  DiskLink *link;
  DiskLinkNode *parent; /* NULL at the bottom */
  DiskLinkNode *child;  /* NULL at the top */
};

/* The head of the owner area behind a chain: the opener keeps its open flags in the second
 * word, where DiskChainQueueIO looks for DISKCHAIN_OPEN_NO_CID_RENEW. */
struct DiskChainOwnerHead {
  DiskChain *chain;
  uint32_t openFlags;
};

/* Allocated as one block with the owner area behind it. */
struct DiskChain {
  const struct DiskChainInterface *interface;
  void *ownerArea; /* begins with a DiskChainOwnerHead */
  DiskLinkNode *top;
  uint64_t capacity; /* the top link's */
  bool complete;     /* the bottom link has no parent */
  DiskLinkNode *readCache;
  DiskChainCombineState *combine;
  bool flushing;
};

/* A hook that rides with a request: every extent piece reaching DiskChainRWv goes to its
 * callback, which takes the piece's vector over. */
typedef DivuVovError (*DiskChainHookFunc)(DiskChain *chain, DiskLink *link, Extent *extent,
                                          IOV *iov, DiskLinkRequest *request, uint32_t sourceCode,
                                          void *hook);
struct DiskChainHook {
  uintptr_t kind; /* 0 */
  DiskChainHookFunc callback;
};

struct DiskChainInfo {
  uint32_t numLinks;
  bool complete;
  DiskLinkInfo **linkInfo; /* top first */
};

/* One node per link, with what that link's check found (or NULL). */
struct DiskChainCheckResult {
  DiskChainCheckResult *next;
  DiskLinkCheckResult *result;
};

struct DiskChainSpaceUsedInfo {
  uint32_t count;
  DiskLinkSpaceUsedInfo **linkInfo; /* top first */
};

typedef void (*DiskChainCallback)(void *callbackData, DivuVovError error);

/* The chain layer's operations, in table order. Slots 5 to 7 take no chain. Slots that later
 * layers fill answer NOTSUPPORTED until then. */
struct DiskChainInterface {
  const char *name; /* "chain" */
  /* 1 */ DivuVovError (*open)(const char *path, uint32_t openFlags, size_t ownerAreaSize,
                               KeySafeUserRing *ring, DiskChain **chain);
  /* 2 */ DivuVovError (*close)(DiskChain *chain);
  /* 3 */ DivuVovError (*queueIO)(DiskChain *chain, IOV *iov, DiskLinkRequest *request,
                                  uint32_t flags);
  /* 4 */ DivuVovError (*rwv)(DiskChain *chain, DiskLink *link, Extent *extent, IOV *iov,
                              DiskLinkRequest *request, uint32_t sourceCode, void *hook,
                              uint32_t flags);
  /* 5 */ DivuVovError (*validateCustomExtents)(DivuVovCreateParam *params);
  /* 6 */ uint32_t (*checkCreateSpace)(DivuVovCreateParam *params, DivuVovFileSystemSpace **list,
                                       bool *allSupported);
  /* 7 */ DivuVovError (*createLink)(DivuVovCreateParam *params, DiskLinkProgressFunc progress,
                                     void *progressData);
  /* 8 */ DivuVovError (*growLink)(DiskChain *chain, KeySafeUserRing *ring,
                                   DivuVovExtentCreateParam *extents, uint32_t numExtents,
                                   DivuVovKeyList *keyList, bool growLast,
                                   DiskLinkProgressFunc progress, void *progressData);
  /* 9 */ DivuVovError (*isAttachPossible)(DiskChain *parent, DiskChain *child);
  /* 10 */ DivuVovError (*attach)(DiskChain *parent, DiskChain *child);
  /* 11 */ DivuVovError (*combine)(DiskChain *chain, uint32_t firstLink, uint32_t numLinks,
                                   uintptr_t ignored, DiskLinkProgressFunc progress,
                                   void *progressData, DiskChainCallback callback,
                                   void *callbackData, DiskChainCallback chunkReady,
                                   void *chunkReadyData, bool chunked, bool updateReadCache,
                                   bool skipUnallocated, bool upward);
  /* 12 */ DivuVovError (*combineNextChunk)(DiskChain *chain);
  /* 13 */ DivuVovError (*combineCancel)(DiskChain *chain);
  /* 14 */ DivuVovError (*copy)(DiskChain *source, DiskChain *destination,
                                DiskLinkProgressFunc progress, void *progressData,
                                DiskChainCallback callback, void *callbackData, bool followParents);
  /* 15 */ DivuVovError (*nativeZeltClone)(DiskChain *chain, DiskChain *other,
                                           const char *destinationPath, uint32_t flags,
                                           DiskLinkProgressFunc progress, void *progressData);
  /* 16 */ DivuVovError (*getInfo)(DiskChain *chain, DiskChainInfo **info);
  /* 17 */ DivuVovError (*setInfo)(DiskChain *chain, DiskChainInfo *info);
  /* 18 */ void (*freeInfo)(DiskChainInfo *info);
  /* 19 */ DivuVovError (*dbGet)(DiskChain *chain, const char *key, char **value,
                                 bool partialCheck);
  /* 20 */ DivuVovError (*dbSet)(DiskChain *chain, const char *key, const char *value,
                                 bool partialCheck, bool deferWrite);
  /* 21 */ DivuVovError (*dbRemove)(DiskChain *chain, const char *key);
  /* 22 */ DivuVovError (*getFragmentation)(DiskChain *chain, uint32_t *percent);
  /* 23 */ DivuVovError (*defragment)(DiskChain *chain, DiskLinkProgressFunc progress,
                                      void *progressData, DiskChainCallback callback,
                                      void *callbackData, const char *label);
  /* 24 */ DivuVovError (*shrink)(DiskChain *chain, DiskLinkProgressFunc progress,
                                  void *progressData, DiskChainCallback callback,
                                  void *callbackData, uintptr_t wordA, uintptr_t wordB);
  /* 25 */ DivuVovError (*rekey)(DiskChain *chain, DivuVovKeyList *keyList, KeySafeUserRing *ring);
  /* 26 */ DivuVovError (*reencryptDescriptor)(DiskChain *chain, KeySafeUserRing *ring);
  /* 27 */ char **(*dbEnum)(DiskChain *chain);
  /* 28 */ DivuVovError (*check)(DiskChain *chain, DivuVovCheckInfo *summary,
                                 DiskChainCheckResult **list);
  /* 29 */ DivuVovError (*repair)(DiskChain *chain, DiskChainCheckResult *list);
  /* 30 */ void (*freeCheckResult)(DiskChainCheckResult *list);
  /* 31 */ DivuVovError (*flush)(DiskChain *chain);
  /* 32 */ DivuVovError (*setPerformanceHint)(DiskChain *chain, uint32_t mode);
  /* 33 */ void (*dropCaches)(DiskChain *chain);
  /* 34 */ DivuVovError (*updateContentID)(DiskChain *chain);
  /* 35 */ DivuVovError (*invalidate)(DiskChain *chain, uint32_t firstLink, uint32_t numLinks,
                                      uint64_t chunkSectors, DiskLinkProgressFunc progress,
                                      void *progressData, BitVector *chunks);
  /* 36 */ DivuVovError (*getAllocatedChunks)(DiskChain *chain, uint32_t firstLink,
                                              uint32_t numLinks, uint64_t chunkSectors,
                                              uint64_t startSector, uint64_t numSectors,
                                              uintptr_t wordA, uintptr_t wordB, uint32_t flags,
                                              BitVector *chunks, uint64_t *bytes);
  /* 37 */ DivuVovError (*setChangeTrackPath)(DiskChain *chain, uint32_t linkIndex,
                                              const char *path);
  /* 38 */ DivuVovError (*reloadDescriptors)(DiskChain *chain, uintptr_t ignored);
  /* 39 */ DivuVovError (*getSpaceUsed)(DiskChain *chain, uint32_t firstLink, uint32_t numLinks,
                                        DiskLinkSpaceUsed *space);
  /* 40 */ DivuVovError (*syncLinks)(DiskChain *chain);
  /* 41 */ DivuVovError (*getSpaceUsedInfo)(DiskChain *chain, DiskChainSpaceUsedInfo **info);
  /* 42 */ void (*freeSpaceUsedInfo)(DiskChainSpaceUsedInfo *info);
  /* 43 */ DivuVovError (*cloneFileCopy)(DiskChain *chain, DiskChain *other, bool flag,
                                         uintptr_t word1, uintptr_t word2, uintptr_t word3);
  /* 44 */ DivuVovError (*syncAsync)(DiskChain *chain, DiskChainCallback callback,
                                     void *callbackData);
  /* 45 */ DivuVovError (*unmap)(DiskChain *chain, uint64_t startSector, uint64_t numSectors,
                                 DiskLinkProgressFunc progress, void *progressData,
                                 DiskChainCallback callback, void *callbackData);
  /* 46 */ DivuVovError (*nativeClone)(DiskChain *chain, DivuVovCreateParam *params,
                                       DiskLinkProgressFunc progress, void *progressData);
  void *end; /* NULL */
};

extern const DiskChainInterface diskChainInterface;

/* Opens the link at path and, with DISKCHAIN_OPEN_FOLLOW_PARENT, its parents by their hints
 * (parents read-only unless DISKCHAIN_OPEN_PARENTS_WRITABLE). Loops and self-parenting are
 * INVALIDDISK; a parent that fails to open is OPENPARENT (NEEDKEY and TOOMANYOPENFILES pass
 * unchanged); parents named from a local descriptor must be local files. The owner area
 * (ownerAreaSize bytes, at least a DiskChainOwnerHead, zeroed) follows the record. With the probe
 * flag (DISKLINK_OPEN_PROBE) only the top descriptor is recognised and nothing stays open. */
DivuVovError DiskChainOpen(const char *path, uint32_t openFlags, size_t ownerAreaSize,
                           KeySafeUserRing *ring, DiskChain **chain);
/* Closes every link top first; the last failure, else success. Frees the block. */
DivuVovError DiskChainClose(DiskChain *chain);
/* The request to the top link; ASYNC. The builder of the request sets its outstanding count to
 * the vector's byte count first; a vector of 0 sectors completes at once. */
DivuVovError DiskChainQueueIO(DiskChain *chain, IOV *iov, DiskLinkRequest *request, uint32_t flags);
/* A read done at once on the caller's thread, without a request, when the extents that hold the
 * range read it so (see the extents' readDirect), through parents and zeros as the queued read
 * would go; false, with the buffers in any state, when the read must be queued instead. */
bool DiskChainReadDirect(DiskChain *chain, const IOV *iov);
/* Routes one extent piece (start sector link-relative) by its source code: 0 to the extent, 1 to
 * the parent link or zeros, 2 zeros; writes of zeros over nothing are dropped. Consumes the
 * vector (a hook takes it over). ASYNC: the outcome travels through the request. */
DivuVovError DiskChainRWv(DiskChain *chain, DiskLink *link, Extent *extent, IOV *iov,
                          DiskLinkRequest *request, uint32_t sourceCode, void *hook,
                          uint32_t flags);
DivuVovError DiskChainGetInfo(DiskChain *chain, DiskChainInfo **info);
void DiskChainFreeInfo(DiskChainInfo *info);
DivuVovError DiskChainDBGet(DiskChain *chain, const char *key, char **value, bool partialCheck);
DivuVovError DiskChainDBSet(DiskChain *chain, const char *key, const char *value, bool partialCheck,
                            bool deferWrite);
/* Waits for the links' I/O; the failure a link met while doing so, else success. */
DivuVovError DiskChainFlush(DiskChain *chain);
DivuVovError DiskChainSyncLinks(DiskChain *chain);
DivuVovError DiskChainIsAttachPossible(DiskChain *parent, DiskChain *child);
/* On success the child chain holds every link and the parent chain record is freed. */
DivuVovError DiskChainAttach(DiskChain *parent, DiskChain *child);
