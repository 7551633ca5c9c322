/*
 * The open disk: the handle that lives in its chain's owner area, the request records of its
 * reads and writes, and the open, information and queueing functions the library's layers share.
 */
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "dataCache.h"
#include "diskChain.h"
#include "diskLink.h"
#include "divuVov.h"
#include "iovector.h"
#include "poolCtx.h"

struct ChangeTracker;
struct DigestLibFile;

/* One per open disk, in the owner area of its chain: the chain and the open flags come first,
 * where the chain layer looks for them. */
struct DiskHandle {
  DiskChain *chain;
  uint32_t flags; /* after the OPEN_NOIO adjustment */
  int32_t numIOs;
  int32_t numSplitIOs;
  int32_t numMergedIOs;
  void *dataCache;
  DataCacheParams cacheParams; /* what the cache was set up with, when there is one */
  PoolCtx requestPool;         /* of DivuVovRequest records */
  ChangeTracker *changeTracker;
  DigestLibFile *digest;
  /* Serialises the requests of callers on several threads: the chain's layers (grain tables,
   * caches, allocation) keep state that one request at a time may change. A request's
   * completion may queue another on the same thread. */
  std::recursive_mutex ioLock;
  /* Synchronous callers whose request completes on another thread sleep here. */
  std::atomic<uint32_t> sleepers;
  std::mutex waitLock;
  std::condition_variable waitDone;
};
static_assert(offsetof(DiskHandle, chain) == offsetof(DiskChainOwnerHead, chain));
static_assert(offsetof(DiskHandle, flags) == offsetof(DiskChainOwnerHead, openFlags));

/* Vector entries a request record holds without allocating. */
constexpr uint32_t DIVUVOV_REQUEST_INLINE_ENTRIES = 128;

/* Where a waiting caller expects the result of its request. */
struct DivuVovResultSlot;

/* One queued request, taken from the handle's pool. */
struct DivuVovRequest {
  DivuVovCompletionFunc completion; /* or NULL */
  void *completionData;
  IOV iov; /* the caller's vector, copied */
  struct iovec entries[DIVUVOV_REQUEST_INLINE_ENTRIES];
  DivuVovResultSlot *result; /* of a waiting caller, or NULL */
  uint32_t ioId;
  DiskLinkRequest token; /* flags[0]: split, flags[1]: merged */
  DiskHandle *handle;
};

/* The open behind DivuVov_Open and its relatives; info and chainInfo are optional outputs. */
DivuVovError DivuVovOpenInt(const char *path, bool skipCheck, uint32_t flags, KeySafeUserRing *ring,
                            DiskHandle **handle, DivuVovInfo **info, DiskChainInfo **chainInfo);
/* The open that checks and, with OPEN_FORCE_REPAIR, repairs a disk that needs it. */
DivuVovError DivuVovOpenWithRepair(const char *path, uint32_t flags, KeySafeUserRing *ring,
                                   DiskHandle **handle, DivuVovInfo **info,
                                   DiskChainInfo **chainInfo);
/* Resumes change tracking of an open disk (flags override the handle's when non-zero). */
DivuVovError DivuVovOpenChangeTracker(DiskHandle *handle, const char *diskPath,
                                      uint32_t flagsOverride, const DiskChainInfo *chainInfo);
/* The handle's tracker: INVAL for an unknown handle, RDONLY for a read-only one unless
 * allowReadOnly, change-tracker code 2 without a tracker. */
DivuVovError DivuVovGetChangeTracker(DiskHandle *handle, bool allowReadOnly,
                                     ChangeTracker **tracker);

/* DivuVov_DBSet that may leave the descriptor unwritten until a later set or the close. */
DivuVovError DivuVovDBSetInt(DiskHandle *handle, const char *key, const char *value,
                             bool deferWrite);

/* Builds the information record; chainInfo (optional) receives the chain's own. */
DivuVovError DivuVovGetInfoInt(DiskHandle *handle, bool deviceDetails, DivuVovInfo **info,
                               DiskChainInfo **chainInfo);
/* The encoding of the top descriptor. */
DivuVovError DivuVovGetEncoding(DiskHandle *handle, bool *encodingInHeader, int32_t *encoding);

/* Queues a vector on the handle (see DivuVov_Read). */
DivuVovError DivuVovQueueIO(DiskHandle *handle, const IOV *iov, DivuVovCompletionFunc completion,
                            void *completionData);
/* Whether a vector's entries, byte count and sector count agree. */
bool DivuVovIOVIsValid(const IOV *iov);
/* Traces a finished (or refused) request at the library's trace level and counts it. */
void DivuVovTraceIO(DivuVovError result, IOV *iov, uint32_t ioId, const char *note);
/* Copies a chain between two open disks, waiting by flushing both. */
DivuVovError DivuVovCopyChain(DiskHandle *source, DiskHandle *destination,
                              DivuVovProgressFunc progress, void *progressData, bool followParents);
/* Chain operations called without any check. */
DivuVovError DivuVovCombineNextChunk(DiskHandle *handle);
DivuVovError DivuVovCombineCancel(DiskHandle *handle);
DivuVovError DivuVovReloadDescriptors(DiskHandle *handle);

/* Closes an open disk that is no longer on the handle list. */
DivuVovError DivuVovCloseUnlisted(DiskHandle *handle);
/* Starts and ends the request pool of a handle. */
void DivuVovHandleInitPool(DiskHandle *handle);
void DivuVovHandleExitPool(DiskHandle *handle);

/* Before a write reaches the chain: the digest's journal records the range (digestDisk.cpp). */
DivuVovError DivuVovDigestBeforeWrite(DiskHandle *handle, uint64_t sector, uint64_t count);
/* The digest's hashes of the blocks at the sectors, in the caller's order (digestDisk.cpp). */
struct BitVector;
DivuVovError DivuVovDigestHashesByOffset(DiskHandle *handle, uint32_t count,
                                         const uint64_t *sectors, uint32_t *hashLength,
                                         uint8_t **hashes, BitVector **valid);
/* The grow of a disk with a digest: the digest disk, the disk, then the digest's layout
 * (digestDisk.cpp). */
DivuVovError DivuVovDigestGrow(DiskHandle *handle, KeySafeUserRing *ring, uint64_t capacity,
                               bool forceGeometry, DivuVovProgressFunc progress, void *progressData,
                               DiskHandle **newHandle);
/* A new child's digest: the digest child disk beside it (already made) is marked and given its
 * parent digest's header; the child names it (digestDisk.cpp). */
DivuVovError DivuVovDigestInitChild(DiskHandle *child, const char *childPath, DiskHandle *parent);
/* The clone behind DivuVov_Clone: a stand-alone copy of a disk with a digest takes a copy of the
 * digest along, named after the copy (digestDisk.cpp). */
DivuVovError DivuVovCloneGrowDigest(DiskHandle *handle, const char *parentPath,
                                    DivuVovCreateParam *param, DivuVovProgressFunc progress,
                                    void *progressData, KeySafeUserRing *ring, bool grow,
                                    bool standAlone, bool encodingInHeader, int32_t encoding);
/* Before a combine of a disk with a digest: the same links of the digest disk are combined
 * first; asynchronous combines are refused (digestDisk.cpp). */
DivuVovError DivuVovDigestCombine(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                                  bool asynchronous, uint32_t flags, bool downward);
/* A renamed disk's digest disk moves to the digest name of the new path (digestDisk.cpp). */
DivuVovError DivuVovDigestFollowRename(const char *oldPath, const char *newPath,
                                       KeySafeUserRing *ring);
/* A reparented disk's digest disk is pointed at the new parent's digest disk (digestDisk.cpp). */
DivuVovError DivuVovDigestFollowReparent(const char *path, const char *newParent,
                                         KeySafeUserRing *ring, bool native);
/* Attach of two disks with digests: the parent's digest disk goes under the child's, whose
 * digest then stands for both (digestDisk.cpp). */
DivuVovError DivuVovDigestAttach(DiskHandle *parent, DiskHandle *child);
/* Makes the file's data durable (fsync); false when it cannot (diskGrow.cpp). */
bool DivuVovSyncPath(const char *path);
