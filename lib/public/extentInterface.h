/*
 * Extent kinds: every extent of a disk is served through its kind's operation table, a name and
 * 33 slots, with shared defaults for the slots a kind leaves alone.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "diskLink.h"
#include "divuVov.h"
#include "divuVovError.h"
#include "objLib.h"

struct BitVector;
struct CryptoSectorKey;
struct ExtentInterface;
struct ExtentLegacyInfo;

/* Where the data of a piece handed back to the link lies. */
enum ExtentSourceCode : uint32_t {
  EXTENT_SOURCE_THIS = 0,   /* in this extent */
  EXTENT_SOURCE_PARENT = 1, /* unallocated: the parent link, zeros without one */
  EXTENT_SOURCE_ZEROED = 2, /* zeros */
};

/* What the descriptor hands to an open for one extent line; kept whole in the extent. */
struct ExtentLineInfo {
  uint32_t openFlags;   /* the disk's open flags */
  uint32_t access;      /* the line's access code (1 read-only, 2 read-write, 3 none) */
  uint64_t startSector; /* first disk sector of the extent */
  uint64_t numSectors;  /* size; an open may put the size it finds here */
};

struct Extent;

/* Lives in the extraBytes at the end of an extent; the descriptor chains extents with it. */
struct ExtentListNode {
  Extent *extent;
  ExtentListNode *next;
};

/* The common head of every open extent; the kind's own state follows it. */
struct Extent {
  const ExtentInterface *interface;
  ExtentListNode *listNode;
  ExtentLineInfo info;
  /* A failure of work that no request waits for (tables whose writes were deferred, a plugin's
   * own flush), met while the extent's I/O was waited for; the disk's flush reports it. */
  DivuVovError flushFailure;
};

/* Information record of an extent (slot 11), freed with ExtentFreeInfo. */
struct ExtentInfo {
  char *fileName; /* or NULL */
  uint64_t numSectors;
  uint32_t typeId;            /* flat 1, Zero 2, vpcSparse 4, nbd 5, vpcFlat 6, ... plugin 17 */
  ObjLibExtParams *objParams; /* storage-object information; its object class is 1 */
  char *text1;                /* further texts of a kind, freed when set */
  char *text2;
  void *detail;       /* a kind's detail record, freed when set */
  uint64_t grainSize; /* sectors; 0 for kinds without grains */
  uint32_t contentId;
  uint32_t access;
  uint64_t startSector;
};
void ExtentFreeInfo(ExtentInfo *info);

/* Space record of an extent's file (slot 29). */
struct ExtentSpaceInfo {
  uint64_t sizeBytes;
  uint64_t allocatedBytes;
  uint64_t usedBytes;
};

/* New record of an extent's file (slot 30), freed with ExtentFreeFileInfo. */
struct ExtentFileInfo {
  char *fileName; /* or NULL */
  uint64_t sizeBytes;
  /* The id of the file system holding the file, found through the extent's open file; NULL
   * when the kind does not hold it open (then it is found by the file's name). */
  char *fileSystemId;
};
void ExtentFreeFileInfo(ExtentFileInfo *info);

/* The description of one extent to create (built by disk creation). */
struct DivuVovExtentCreateParam {
  char *fileName;             /* backing file */
  uint32_t access;            /* 1 read-only, 2 read-write, 3 no access */
  char *permissionHint;       /* file whose permission bits new files copy, or NULL */
  uint64_t length;            /* sectors */
  bool create;                /* create the file */
  uint32_t type;              /* extent type id */
  ObjLibExtParams *objParams; /* the object backing, or NULL */
  bool useObjParams;          /* create with the extended storage parameters */
  union {
    uint64_t grainSize;         /* SPARSE: sectors per grain */
    uint64_t backingFileOffset; /* FLAT: first sector of the extent in its file */
  };
  uint32_t allocation;       /* FLAT: allocation type 0 to 5 */
  bool noEndWrite;           /* FLAT: a clone fills the file itself; no last-sector write */
  uint64_t embeddedDescSize; /* SPARSE: descriptor area, sectors */
  uint32_t sparseLegacyType; /* SPARSE: 1 new, 2 legacy */
  void *legacyMagic;         /* SPARSE: legacy header record, or NULL */
  bool dynamicAllocGT;       /* SPARSE */
  uint32_t copyGranularity;  /* cluster kinds */
  char *devicePath;          /* cluster kinds */
  bool streamOptimized;      /* SPARSE: compressed grains, written as a stream */
  void *extentHint;          /* SPARSE: the create parameters' pointer word, unchanged */
};

typedef DivuVovError (*ExtentOpenFn)(const ExtentLineInfo *info, const char *line,
                                     const char *directory, size_t extraBytes, CryptoSectorKey *key,
                                     Extent **extent);

/* A kind's operation table. A slot may be NULL only where the kind's callers never reach it. */
struct ExtentInterface {
  const char *name;
  /* 1: open the extent of one extent line (the text after the type word). */
  ExtentOpenFn open;
  /* 2: close the extent's objects and free it. */
  DivuVovError (*close)(Extent *extent);
  /* 3: one piece of a request, the start sector relative to the extent; ASYNC when queued. */
  DivuVovError (*queueIO)(Extent *extent, DiskLink *link, void *requester, IOV *iov,
                          DiskLinkRequest *request, void *hook, uint32_t flags);
  /* 4: read or write the vector (its read flag decides), completing through
   * DiskLink_RequestDone; ASYNC. */
  DivuVovError (*rwv)(Extent *extent, void *parent, IOV *iov, DiskLinkRequest *request);
  /* 5: refuse what the kind cannot create. */
  DivuVovError (*validateCreateParams)(const DivuVovExtentCreateParam *param);
  /* 6: whether the file system takes the file; adds the space still needed to the tally. */
  DivuVovError (*isFileSizeSupported)(const DivuVovExtentCreateParam *param,
                                      DivuVovFileSystemSpace **tally, bool *supported);
  /* 7: create the extent's file (handleId: an open storage object to use, or NULL). */
  DivuVovError (*create)(DivuVovExtentCreateParam *param, CryptoSectorKey *key, uintptr_t wordA,
                         uintptr_t wordB, DivuVovProgress *progress, const uint32_t *handleId);
  /* 8: new text of the descriptor's extent line (type word, file, fields, newline). */
  char *(*getExtentLine)(const DivuVovExtentCreateParam *param, const char *directory);
  /* 9: new text of the quoted file name and the kind's fields. */
  char *(*getQuotedFileName)(Extent *extent);
  /* 10: metadata sectors at the head of the file. */
  uint64_t (*getHeaderSectors)(const DivuVovExtentCreateParam *param);
  /* 11: a new information record. */
  DivuVovError (*getInfo)(Extent *extent, ExtentInfo **info);
  /* 12: the extent's file has a new name. */
  DivuVovError (*setFileName)(Extent *extent, const char *fileName);
  /* 13: fragmentation statistics. */
  DivuVovError (*getFragmentation)(Extent *extent, uint32_t *first, uint32_t *second);
  /* 14, 15: defragment, or shrink in place, completing through the request; ASYNC. */
  DivuVovError (*defragment)(Extent *extent, DiskLinkRequest *request, DivuVovProgress *progress,
                             const char *label);
  DivuVovError (*inPlaceShrink)(Extent *extent, DiskLinkRequest *request, DivuVovProgress *progress,
                                bool hasParent, uintptr_t wordA, uintptr_t wordB);
  /* 16: sectors of the file that hold data. */
  bool (*getDataSectorsInUse)(uint32_t kind, Extent *extent, uintptr_t word1, uintptr_t word2,
                              uintptr_t word3, uintptr_t word4, uint64_t *sectors);
  /* 17 to 19: consistency check, repair of what it found, and freeing its result. The check
   * adds what it finds to the disk-level summary (which may be NULL) and hands out a result
   * only when it found something. */
  DivuVovError (*check)(Extent *extent, DivuVovCheckInfo *summary, void **result);
  DivuVovError (*repair)(Extent *extent, void *result);
  void (*freeCheckResult)(void *result);
  /* 20, 21: legacy information of foreign-format disks. */
  DivuVovError (*getLegacyInfo)(Extent *extent, ExtentLegacyInfo **info);
  DivuVovError (*setLegacyInfo)(Extent *extent, const ExtentLegacyInfo *info);
  /* 22: waits for the extent's queued I/O; 0 when done. */
  uint8_t (*waitForIO)(Extent *extent);
  /* 23: caching mode (2 forced synchronous mode off, 3 on). */
  DivuVovError (*setCachingMode)(Extent *extent, uint32_t mode);
  /* 24: drop the kind's caches. */
  void (*dropCaches)(Extent *extent);
  /* 25: discard allocated data by chunks marked in the bit vector. */
  DivuVovError (*invalidateGrains)(Extent *extent, uint64_t chunkSectors, DivuVovProgress *progress,
                                   BitVector *chunks);
  /* 26: mark the allocated chunks of a range; 27 the same after one leading word. */
  DivuVovError (*getAllocatedChunks)(Extent *extent, uint64_t chunkSectors, uint64_t startSector,
                                     uint64_t numSectors, uint32_t word, BitVector *chunks,
                                     uint64_t *out);
  DivuVovError (*getAllocatedChunksAt)(uintptr_t leading, Extent *extent, uint64_t chunkSectors,
                                       uint64_t startSector, uint64_t numSectors, uint32_t word,
                                       BitVector *chunks, uint64_t *out);
  /* 28: flush the extent's file. */
  DivuVovError (*sync)(Extent *extent);
  /* 29: space used and size of the file. */
  DivuVovError (*getSpaceInfo)(Extent *extent, ExtentSpaceInfo *space);
  /* 30: a new record of the file. */
  DivuVovError (*getFileInfo)(Extent *extent, ExtentFileInfo **info);
  /* 31: reserved; every table holds the trap. */
  void (*unimplemented)(void);
  /* 32: complete a request that moves no data; ASYNC. */
  DivuVovError (*completeEmpty)(Extent *extent, DiskLinkRequest *request);
  /* 33: complete a request with its whole byte count done; ASYNC. */
  DivuVovError (*completeRange)(Extent *extent, uint64_t startSector, uint64_t numBytes,
                                DiskLinkRequest *request);
  /* Optional native clone; NULL in every table. */
  DivuVovError (*nativeClone)(Extent *extent, void *argument);
  /* Optional: a read of a range wholly inside the extent (start sector extent-relative) done at
   * once, on the caller's thread, without a request. Answers where the data lies: THIS when it
   * is in the buffers now, PARENT or ZEROED when the whole range lies there, or
   * EXTENT_DIRECT_QUEUE when the kind cannot serve it so (the read is then queued as usual; the
   * buffers may hold anything meanwhile). NULL: every read is queued. */
  uint32_t (*readDirect)(Extent *extent, const IOV *iov);
};

/* What readDirect answers when the read must be queued. */
constexpr uint32_t EXTENT_DIRECT_QUEUE = 3;

/* Allocates an extent of kindSize bytes (at least the head) with room for extraBytes at its
 * end, zeroed; fills the head (table, line info) and places the list node in the extra bytes,
 * pointing back at the extent. Freed with free(). */
Extent *ExtentAllocate(size_t kindSize, const ExtentInterface *interface,
                       const ExtentLineInfo *info, size_t extraBytes);

/* The table that opens extents of a descriptor type id. Ids above 18 and 9, 12, 17 are a Panic;
 * NULL for a kind that this build does not have yet. */
const ExtentInterface *ExtentInterfaceForType(uint32_t typeId);
/* The table of a type id that a disk can be made of, or NULL for an id no kind makes (unknown
 * ids, EMPTY, the flat delta and plugin extents). */
const ExtentInterface *ExtentInterfaceForCreateType(uint32_t typeId);
/* Serves a type id through another table (NULL restores the built-in kind); for kinds that are
 * registered while the program runs, and for tests. */
void ExtentInterfaceSetForType(uint32_t typeId, const ExtentInterface *kind);

/* The kinds. */
extern const ExtentInterface flatExtentInterface;
extern const ExtentInterface sparseExtentInterface;
extern const ExtentInterface zeroExtentInterface;
extern const ExtentInterface vpcSparseExtentInterface;
extern const ExtentInterface vpcFlatExtentInterface;
extern const ExtentInterface parallelsSparseExtentInterface;

/*
 * Shared defaults of the slots a kind does not serve itself.
 */
DivuVovError DoNothingOk(const DivuVovExtentCreateParam *param);
DivuVovError DoNothingOk(DivuVovExtentCreateParam *param, CryptoSectorKey *key, uintptr_t wordA,
                         uintptr_t wordB, DivuVovProgress *progress, const uint32_t *handleId);
DivuVovError DoNothingOk(Extent *extent, const char *fileName);
DivuVovError DoNothingOk(Extent *extent, DivuVovCheckInfo *summary, void **result);
DivuVovError DoNothingOk(Extent *extent, void *result);
DivuVovError DoNothingOk(Extent *extent, uint32_t mode);
DivuVovError DoNothingOk(Extent *extent);
DivuVovError DoNothingFileSystemOk(const DivuVovExtentCreateParam *param,
                                   DivuVovFileSystemSpace **tally, bool *supported);
bool DoNothingDataSectors(uint32_t kind, Extent *extent, uintptr_t word1, uintptr_t word2,
                          uintptr_t word3, uintptr_t word4, uint64_t *sectors);
void DoNothingVoid(void *result);
void DoNothingVoid(Extent *extent);
DivuVovError DoNothingFail(Extent *extent, uint64_t chunkSectors, DivuVovProgress *progress,
                           BitVector *chunks);
DivuVovError DoNothingFail(Extent *extent, ExtentSpaceInfo *space);
DivuVovError DoNothingFail(Extent *extent, ExtentFileInfo **info);
char *DoNothingEmptyName(Extent *extent);
DivuVovError DoNothingFragmentation(Extent *extent, uint32_t *first, uint32_t *second);
DivuVovError DoNothingDefragment(Extent *extent, DiskLinkRequest *request,
                                 DivuVovProgress *progress, const char *label);
DivuVovError DoNothingDefragment(Extent *extent, DiskLinkRequest *request,
                                 DivuVovProgress *progress, bool hasParent, uintptr_t wordA,
                                 uintptr_t wordB);
DivuVovError DoNothingAllocatedChunks(Extent *extent, uint64_t chunkSectors, uint64_t startSector,
                                      uint64_t numSectors, uint32_t word, BitVector *chunks,
                                      uint64_t *out);
DivuVovError DoNothingAllocatedChunksAt(uintptr_t leading, Extent *extent, uint64_t chunkSectors,
                                        uint64_t startSector, uint64_t numSectors, uint32_t word,
                                        BitVector *chunks, uint64_t *out);
DivuVovError DoNothingCompleteRange(Extent *extent, uint64_t startSector, uint64_t numBytes,
                                    DiskLinkRequest *request);
DivuVovError DoNothingCompleteEmpty(Extent *extent, DiskLinkRequest *request);
[[noreturn]] void DoNothingNotImplemented(void);
/* One trap per slot that a kind must never be asked. */
[[noreturn]] DivuVovError DoNothingNotReached(const ExtentLineInfo *info, const char *line,
                                              const char *directory, size_t extraBytes,
                                              CryptoSectorKey *key, Extent **extent);
[[noreturn]] char *DoNothingNotReached(const DivuVovExtentCreateParam *param,
                                       const char *directory);
[[noreturn]] uint64_t DoNothingNotReached(const DivuVovExtentCreateParam *param);
[[noreturn]] DivuVovError DoNothingNotReached(Extent *extent, ExtentLegacyInfo **info);
[[noreturn]] DivuVovError DoNothingNotReached(Extent *extent, const ExtentLegacyInfo *info);
