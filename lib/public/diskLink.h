/*
 * Disk links: one virtual-disk file of a chain, and the request token through which every
 * asynchronous piece of disk I/O completes.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "divuVovError.h"
#include "objLib.h"
#include "poolCtx.h"

struct BitVector;
struct CryptoSectorKey;
struct Descriptor;
struct DiskLink;
struct DivuVovCheckInfo;
struct DivuVovCreateParam;
struct DivuVovExtentCreateParam;
struct DivuVovFileSystemSpace;
struct DivuVovKeyList;
struct DivuVovProgress;
struct Extent;
struct ExtentInfo;
struct ExtentInterface;
struct ExtentListNode;
struct IOV;
struct KeySafeUserRing;

typedef void (*DiskLinkRequestCallback)(void *callbackData, DivuVovError error);

/* A request: its builder sets outstanding to the whole byte count before the first piece is
 * queued, since pieces may complete inside the call that queues them. */
struct DiskLinkRequest {
  uint64_t outstanding;             /* bytes not yet completed */
  uint32_t error;                   /* the low word of the last failure reported */
  DiskLinkRequestCallback callback; /* or NULL */
  void *callbackData;
  uint8_t freeWhenDone; /* freed (with free()) after its callback */
  uint8_t flags[2];     /* cleared by every builder */
};

/* A piece handed to the storage layer; DiskLink_RequestPieceDone is its completion. */
struct DiskLinkRequestPiece {
  uint64_t numBytes;
  DiskLinkRequest *request;
};

/* Accounts bytes of the request: a failure replaces the stored error; when nothing is
 * outstanding any more the callback runs once with the stored error, then the request is freed
 * when it asks to be. */
void DiskLink_RequestDone(DiskLinkRequest *request, uint64_t numBytes, uint32_t error);
/* A new piece of numBytes of the request. */
DiskLinkRequestPiece *DiskLink_NewRequestPiece(DiskLinkRequest *request, uint64_t numBytes);
/* Storage-object completion of a piece (data is the piece): the error is converted, the piece's
 * bytes are accounted and the piece is freed. */
void DiskLink_RequestPieceDone(void *piece, uint32_t token, uint64_t bytesTransferred,
                               ObjLibError error);

/* The hand-back of an extent kind: the extent's piece (start sector relative to the extent) goes
 * to the requester, which moves the data by the source code: 0 the data is in this extent, 1 the
 * parent decides (zeros without one), 2 zeros. */
DivuVovError DiskLinkExtentIOToChain(DiskLink *link, void *requester, Extent *extent, IOV *iov,
                                     DiskLinkRequest *request, uint32_t sourceCode, void *hook,
                                     uint32_t flags);

/*
 * The link record and its operation table.
 */

/* Open flags the link reads (the rest belong to the disk library). */
constexpr uint32_t DISKLINK_OPEN_NOIO = 0x1;
constexpr uint32_t DISKLINK_OPEN_RDONLY = 0x4;
constexpr uint32_t DISKLINK_OPEN_RELOADABLE = 0x40; /* the descriptor may be re-read */
constexpr uint32_t DISKLINK_OPEN_WRONLY = 0x20000;
constexpr uint32_t DISKLINK_OPEN_PROBE = 0x1000000; /* recognise the descriptor, keep nothing */

/* I/O flags of the read-write operations of chain and link. */
constexpr uint32_t DISKLINK_IO_NO_READ_CACHE = 0x1;    /* a read is not copied to the read cache */
constexpr uint32_t DISKLINK_IO_RENEW_CID = 0x2;        /* a write may renew the content ID */
constexpr uint32_t DISKLINK_IO_READ_CACHE_WRITE = 0x4; /* the write into the read-cache link */

/* Entries of a vector that the link copies into its pool instead of allocating. */
constexpr uint32_t DISKLINK_POOLED_ENTRIES = 128;

/* One open virtual-disk file: its descriptor and extents. Allocated as one block with the owner
 * area behind it; the owner area's first word points back at the link. */
struct DiskLink {
  const struct DiskLinkInterface *interface;
  void *ownerArea;
  ExtentListNode *extents; /* in descriptor order */
  uint64_t capacity;       /* sectors: the sum of the extent lengths */
  Descriptor *descriptor;
  char *changeTrackPath; /* own copy of "changeTrackPath", or NULL */
  uint32_t openFlags;
  bool contentIdRenewed;
  CryptoSectorKey *keys; /* the sector key of an encrypted link, or NULL */
  void *remoteHandle;    /* the connection of a remote (NBD) disk, or NULL */
  void *pluginHandle;    /* the transport-plugin reference of a plugin disk, or NULL */
  PoolCtx entryPool;     /* DISKLINK_POOLED_ENTRIES vector entries per buffer */
  uint64_t resumeSector; /* combine resume point; 0 when none */
};

/* What the link tells about itself; built by getInfo, freed by freeInfo. */
struct DiskLinkInfo {
  char *fileName;
  char *changeTrackPath; /* or NULL */
  bool encodingGiven;
  int32_t encoding;
  uint64_t capacity;
  uint32_t createType;
  char *parentFileNameHint; /* NULL when none or empty */
  ObjLibExtParams *objParams;
  char *nativeParentHint; /* DDB "nativeParentHint", or NULL */
  char *digestFileName;   /* DDB "digestFilename", or NULL */
  char *digestType;       /* DDB "digestType", or NULL */
  uint32_t CID;
  uint32_t parentCID; /* 0xFFFFFFFF: no parent */
  uint32_t nativeParentCID;
  bool deletable;
  uint64_t immutableLength;
  uint32_t keyID;
  uint32_t numExtents;
  ExtentInfo **extentInfo; /* one record per extent, with its start, length and access */
  CryptoSectorKey *keys;   /* a reference of its own, or NULL */
  const void *detail;      /* the first extent's kind-specific detail (owned by its record) */
  bool encryptedDescriptor;
  bool encrypted;
};

/* One node per extent that checked something. */
struct DiskLinkCheckResult {
  const ExtentInterface *interface;
  DiskLinkCheckResult *next;
  void *result;
};

/* Space figures of a link (four counters as the extents' getSpaceInfo define them). */
struct DiskLinkSpaceUsed {
  uint64_t counters[4];
  uint32_t mask;
  uint32_t thirdCounterLow;
};
struct DiskLinkSpaceUsedInfo;

typedef bool (*DiskLinkProgressFunc)(void *data, uint64_t done, uint64_t total);

/* The link layer's operations, in table order; the chain and the disk library reach a link only
 * through it. Slots that later layers fill answer NOTSUPPORTED until then. */
struct DiskLinkInterface {
  const char *name; /* "link" */
  /* 1 */ DivuVovError (*open)(const char *path, uint32_t openFlags, size_t ownerAreaSize,
                               KeySafeUserRing *ring, DivuVovKeyList *keyList, DiskLink **link);
  /* 2 */ DivuVovError (*close)(DiskLink *link);
  /* 3 */ DivuVovError (*extentIOToChain)(DiskLink *link, void *requester, Extent *extent, IOV *iov,
                                          DiskLinkRequest *request, uint32_t sourceCode, void *hook,
                                          uint32_t flags);
  /* 4 */ DivuVovError (*rwv)(DiskLink *link, void *requester, IOV *iov, DiskLinkRequest *request,
                              void *hook, uint32_t flags);
  /* 5 */ DivuVovError (*extentRWv)(DiskLink *link, void *requester, Extent *extent, IOV *iov,
                                    DiskLinkRequest *request, uint32_t flags);
  /* 6 */ DivuVovError (*validateCustomExtents)(DivuVovCreateParam *params);
  /* 7 */ uint32_t (*checkCreateSpace)(DivuVovCreateParam *params, DivuVovFileSystemSpace **list,
                                       bool *allSupported);
  /* 8 */ DivuVovError (*create)(DivuVovCreateParam *params, DiskLinkProgressFunc progress,
                                 void *progressData);
  /* 9 */ DivuVovError (*grow)(DiskLink *link, KeySafeUserRing *ring,
                               DivuVovExtentCreateParam *extents, uint32_t numExtents,
                               DivuVovKeyList *keyList, bool growLast,
                               DiskLinkProgressFunc progress, void *progressData);
  /* 10 */ void (*print)(DiskLink *link);
  /* 11 */ DivuVovError (*isAttachPossible)(DiskLink *parent, DiskLink *child);
  /* 12 */ DivuVovError (*getInfo)(DiskLink *link, DiskLinkInfo **info);
  /* 13 */ DivuVovError (*setInfo)(DiskLink *link, DiskLinkInfo *info);
  /* 14 */ void (*freeInfo)(DiskLinkInfo *info);
  /* 15 */ DivuVovError (*dbGet)(DiskLink *link, const char *key, char **value);
  /* 16 */ DivuVovError (*dbSet)(DiskLink *link, const char *key, const char *value,
                                 bool deferWrite);
  /* 17 */ DivuVovError (*dbRemove)(DiskLink *link, const char *key);
  /* 18 */ DivuVovError (*getFragmentation)(DiskLink *link, uint32_t *first, uint32_t *second);
  /* 19 */ DivuVovError (*defragment)(DiskLink *link, DivuVovProgress *progress,
                                      DiskLinkRequestCallback callback, void *callbackData,
                                      const char *label);
  /* 20 */ DivuVovError (*shrink)(DiskLink *link, DiskLinkProgressFunc progress, void *progressData,
                                  DiskLinkRequestCallback callback, void *callbackData,
                                  uintptr_t wordA, uintptr_t wordB);
  /* 21 */ DivuVovError (*rekey)(DiskLink *link, uintptr_t ignored, DivuVovKeyList *keyList,
                                 KeySafeUserRing *ring);
  /* 22 */ DivuVovError (*reencryptDescriptor)(DiskLink *link, KeySafeUserRing *ring);
  /* 23 */ bool (*sumUsedSectors)(uint32_t kind, DiskLink *link, uintptr_t word1, uintptr_t word2,
                                  uintptr_t word3, uintptr_t word4, uint64_t *sectors);
  /* 24 */ char **(*dbEnum)(DiskLink *link);
  /* 25 */ DivuVovError (*check)(DiskLink *link, DivuVovCheckInfo *summary,
                                 DiskLinkCheckResult **list);
  /* 26 */ DivuVovError (*repair)(DiskLink *link, DiskLinkCheckResult *list);
  /* 27 */ void (*freeCheckResult)(DiskLinkCheckResult *list);
  /* 28 */ bool (*flush)(DiskLink *link, DivuVovError *failure);
  /* 29 */ DivuVovError (*setPerformanceHint)(DiskLink *link, uint32_t mode);
  /* 30 */ void (*dropCaches)(DiskLink *link);
  /* 31 */ DivuVovError (*invalidate)(DiskLink *link, uint64_t chunkSectors,
                                      DivuVovProgress *progress, BitVector *chunks);
  /* 32 */ DivuVovError (*getAllocatedChunks)(DiskLink *link, uint64_t chunkSectors,
                                              uint64_t startSector, uint64_t numSectors,
                                              uintptr_t wordA, uintptr_t wordB, uint32_t flags,
                                              BitVector *chunks, uint64_t *bytes);
  /* 33 */ DivuVovError (*nativeZeltClone)(DiskLink *source, DiskLink *destination,
                                           const char *destinationPath, uint32_t flags,
                                           DiskLinkProgressFunc progress, void *progressData);
  /* 34 */ DivuVovError (*setChangeTrackPath)(DiskLink *link, const char *path);
  /* 35 */ DivuVovError (*reloadDescriptor)(DiskLink *link);
  /* 36 */ DivuVovError (*sync)(DiskLink *link);
  /* 37 */ DivuVovError (*updateConsolidateInfo)(DiskLink *link, const char *destinationName);
  /* 38 */ uint64_t (*getResumeSector)(DiskLink *link, uint64_t *sector);
  /* 39 */ void (*setResumeSector)(DiskLink *link, uint64_t sector);
  /* 40 */ DivuVovError (*getSpaceUsed)(DiskLink *link, DiskLinkSpaceUsed *space);
  /* 41 */ DivuVovError (*getSpaceUsedInfo)(DiskLink *link, DiskLinkSpaceUsedInfo **info);
  /* 42 */ void (*freeSpaceUsedInfo)(DiskLinkSpaceUsedInfo *info);
  /* 43 */ DivuVovError (*cloneFileCopy)(DiskLink *source, DiskLink *destination, bool flag,
                                         uintptr_t word1, uintptr_t word2, uintptr_t word3);
  /* 44 */ DivuVovError (*syncAsync)(DiskLink *link, DiskLinkRequestCallback callback,
                                     void *callbackData);
  /* 45 */ DivuVovError (*unmap)(DiskLink *link, uint64_t startSector, uint64_t numSectors,
                                 DiskLinkProgressFunc progress, void *progressData,
                                 DiskLinkRequestCallback callback, void *callbackData);
  /* 46 */ DivuVovError (*nativeClone)(DiskLink *source, DivuVovCreateParam *params,
                                       DiskLinkProgressFunc progress, void *progressData);
  void *end; /* NULL */
};

extern const DiskLinkInterface diskLinkInterface;

/* Opens the link of a descriptor path with its extents. The owner area (ownerAreaSize bytes,
 * zeroed) follows the record; its first word points back at the link. With DISKLINK_OPEN_PROBE
 * only the descriptor is recognised and nothing stays open. */
DivuVovError DiskLinkOpen(const char *path, uint32_t openFlags, size_t ownerAreaSize,
                          KeySafeUserRing *ring, DivuVovKeyList *keyList, DiskLink **link);
/* Writes a changed descriptor (unless read-only) and closes every extent; the last extent close
 * failure, else the descriptor write result. */
DivuVovError DiskLinkClose(DiskLink *link);
/* Checks access and range, renews the content ID at the first write that carries
 * DISKLINK_IO_RENEW_CID, cuts the vector at the extents' boundaries and queues each piece on its
 * extent. Always ASYNC: the outcome (also a refusal) travels only through the request, and the
 * caller's vector is left as it was. */
DivuVovError DiskLinkRWv(DiskLink *link, void *requester, IOV *iov, DiskLinkRequest *request,
                         void *hook, uint32_t flags);
/* A read inside one extent done at once through the extent's readDirect (see there for the
 * answer); EXTENT_DIRECT_QUEUE for anything the queued path must do or refuse. */
uint32_t DiskLinkReadDirect(DiskLink *link, const IOV *iov);
/* The extent's rwv with the vector's start made extent-relative; consumes nothing. */
DivuVovError DiskLinkExtentRWv(DiskLink *link, void *requester, Extent *extent, IOV *iov,
                               DiskLinkRequest *request, uint32_t flags);
/* Whether child may sit on parent: equal capacities, a parent type allowed as parent, a child
 * with a parent, and matching content IDs (a child whose "alternateParentCID" matches is
 * repaired and written). */
DivuVovError DiskLinkIsAttachPossible(DiskLink *parent, DiskLink *child);
DivuVovError DiskLinkGetInfo(DiskLink *link, DiskLinkInfo **info);
DivuVovError DiskLinkSetInfo(DiskLink *link, DiskLinkInfo *info);
void DiskLinkFreeInfo(DiskLinkInfo *info);
DivuVovError DiskLinkDBGet(DiskLink *link, const char *key, char **value);
DivuVovError DiskLinkDBSet(DiskLink *link, const char *key, const char *value, bool deferWrite);
DivuVovError DiskLinkDBRemove(DiskLink *link, const char *key);
char **DiskLinkDBEnum(DiskLink *link);
/* Waits for the extents' I/O; a failure an extent met goes to *failure. */
bool DiskLinkFlush(DiskLink *link, DivuVovError *failure);
DivuVovError DiskLinkSync(DiskLink *link);
/* Completes the callback once, after every extent has reported its completeEmpty. */
DivuVovError DiskLinkSyncAsync(DiskLink *link, DiskLinkRequestCallback callback,
                               void *callbackData);
void DiskLinkPrint(DiskLink *link);
DivuVovError DiskLinkGetFragmentation(DiskLink *link, uint32_t *first, uint32_t *second);
DivuVovError DiskLinkDefragment(DiskLink *link, DivuVovProgress *progress,
                                DiskLinkRequestCallback callback, void *callbackData,
                                const char *label);
DivuVovError DiskLinkShrink(DiskLink *link, DiskLinkProgressFunc progress, void *progressData,
                            DiskLinkRequestCallback callback, void *callbackData, uintptr_t wordA,
                            uintptr_t wordB);
bool DiskLinkSumUsedSectors(uint32_t kind, DiskLink *link, uintptr_t word1, uintptr_t word2,
                            uintptr_t word3, uintptr_t word4, uint64_t *sectors);
DivuVovError DiskLinkCheck(DiskLink *link, DivuVovCheckInfo *summary, DiskLinkCheckResult **list);
DivuVovError DiskLinkRepair(DiskLink *link, DiskLinkCheckResult *list);
void DiskLinkFreeCheckResult(DiskLinkCheckResult *list);
DivuVovError DiskLinkSetPerformanceHint(DiskLink *link, uint32_t mode);
void DiskLinkDropCaches(DiskLink *link);
DivuVovError DiskLinkInvalidate(DiskLink *link, uint64_t chunkSectors, DivuVovProgress *progress,
                                BitVector *chunks);
DivuVovError DiskLinkSetChangeTrackPath(DiskLink *link, const char *path);
DivuVovError DiskLinkReloadDescriptor(DiskLink *link);
uint64_t DiskLinkGetResumeSector(DiskLink *link, uint64_t *sector);
void DiskLinkSetResumeSector(DiskLink *link, uint64_t sector);
