/*
 * The disk library: its process-wide state and options, create types, the disk data base of an
 * open disk, the names of adapter and create types, and the helpers that its layers share.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "divuVovError.h"

/* The library's tuning options, field by field in their numbered order (1 to 60). Strings and the
 * creation word (53) are pointer-sized; every other field keeps its width. Where the role of a
 * field is known only by the code that reads it, its name says which reader. */
struct DivuVovMiscOptions {
  uint64_t flatZeroChunkSectors;            /* 1: flat extent creation */
  uint64_t freeSpaceMarginSectors;          /* 2: space-needed and free-space checks */
  uint64_t embeddedDescriptorSectors;       /* 3: descriptor area of monolithic sparse disks */
  uint64_t splitSparseExtentSectors;        /* 4: largest extent of the split sparse type */
  uint64_t splitFlatExtentSectors;          /* 5: largest extent of the split flat type */
  uint32_t numGTEsPerGT;                    /* 6: grain-table entries of new sparse extents */
  uint32_t sparseOpenOption7;               /* 7: sparse extent open */
  uint32_t unusedOption8;                   /* 8: no reader */
  const char *defaultAIOMgrName;            /* 9: "Simple" */
  const char *unbufferedAIOMgrName;         /* 10: "Unbuf" */
  const char *httpAIOMgrName;               /* 11: "Http" */
  const char *tempFileSuffix;               /* 12: temporary files of grow, shrink, defragment */
  uint8_t objLibLocking;                    /* 13: pass the lock open flag to storage objects */
  uint8_t sparseOption14;                   /* 14: sparse extent creation and open */
  uint8_t sparseCheckerDisabled;            /* 15: sparse checker switched off */
  uint8_t extentAccessChecksOff;            /* 16: link read-write skips extent access checks */
  uint32_t traceLevel;                      /* 17: request tracing, 0 (off) to 5 */
  uint32_t dataCachePageSectors;            /* 18 */
  uint32_t dataCacheReadAheadStartSectors;  /* 19 */
  uint32_t dataCacheReadAheadSectors;       /* 20: 0 turns read-ahead off */
  uint32_t dataCacheReadAheadPerCall;       /* 21 */
  uint32_t dataCacheReadAheadInFlight;      /* 22 */
  uint32_t dataCacheOption23;               /* 23 */
  uint32_t dataCacheExpectedRequestSectors; /* 24 */
  uint32_t dataCacheSectorsLow;             /* 25: cache size, low word; 0 with 26: no cache */
  uint32_t dataCacheSectorsHigh;            /* 26: cache size, high word */
  uint32_t dataCacheOption27;               /* 27 */
  uint32_t cloneFlags;                      /* 28: clone; bit 0 allows buffered destinations */
  uint32_t gtCachePolicy;                   /* 29: write-through set: grain-table policy */
  uint32_t rgtCachePolicy;                  /* 30: redundant grain-table policy */
  uint32_t gtCacheThreshold;                /* 31 */
  uint32_t deferredGTCachePolicy;           /* 32: deferred set: grain-table policy */
  uint32_t deferredRGTCachePolicy;          /* 33 */
  uint32_t deferredGTCacheThreshold;        /* 34 */
  uint32_t sparseOption35;                  /* 35: sparse extents */
  uint32_t sparseOption36;                  /* 36: sparse extents */
  uint32_t sparseCoalesceMaxGrains;         /* 37: coalescing limit in grains */
  uint32_t sparseSmallWriteSectors;         /* 38: small-write limit */
  uint32_t copyChunkSectors;                /* 39: create, chain and wrapper copies */
  uint32_t unusedOption40;                  /* 40: no reader */
  uint32_t unusedOption41;                  /* 41: no reader */
  const char *defaultCipherName;            /* 42: cipher of new encrypted disks */
  uint32_t sparseOption43;                  /* 43: sparse extents */
  uint32_t legacyCheckerIgnoreHoles;        /* 44: legacy checker */
  uint32_t defaultChildGrainSectors;        /* 45: create parameters, snapshots */
  uint8_t sparseOption46;                   /* 46: sparse extents */
  uint8_t sparseOption47;                   /* 47: sparse extents */
  uint32_t combineChunkSectors;             /* 48: chain combine */
  uint32_t preallocChunkSectors;            /* 49: sparse preallocation chunk */
  uint32_t sparseOption50;                  /* 50: sparse extents */
  const char *preallocMode;                 /* 51: "auto", "ondemand", "preempt" or "off" */
  uint32_t sparseOption52;                  /* 52: sparse extents */
  uintptr_t createPermissionMode;           /* 53: 0, 1, 2, or a creation callback */
  uint32_t flatOption54;                    /* 54: flat extents */
  uint32_t flatOption55;                    /* 55: flat extents */
  uint32_t openLockRetries;                 /* 56: lock retries of descriptor and extent opens */
  uint32_t openParam57;                     /* 57: set by init; passed with flat extent opens */
  uint32_t openParam58;                     /* 58: set by init */
  uint8_t openParam59;                      /* 59: set by init */
  uint8_t openParam60;                      /* 60: set by init */
};

/* The library's options and their defaults (copied into the former by the library's init). */
extern DivuVovMiscOptions divuVovMiscOptions;
extern const DivuVovMiscOptions defaultDivuVovMiscOptions;

/* The init copies the defaults up to field 57 and sets fields 57 to 60 itself. */
constexpr size_t DIVUVOV_MISC_OPTIONS_COPIED_SIZE = offsetof(DivuVovMiscOptions, openParam57);

/* The one map from option numbers to fields. */
enum DivuVovMiscOptionKind : uint32_t {
  DIVUVOV_OPTION_U64 = 0,
  DIVUVOV_OPTION_U32 = 1,
  DIVUVOV_OPTION_BYTE = 2,
  DIVUVOV_OPTION_STRING = 3,
  DIVUVOV_OPTION_WORD = 4, /* pointer-sized */
};

struct DivuVovMiscOptionField {
  uint32_t number; /* 1 to 60 */
  const char *name;
  size_t offset;
  DivuVovMiscOptionKind kind;
};

constexpr uint32_t DIVUVOV_MISC_OPTION_COUNT = 60;
/* Entry i describes option i + 1. */
extern const DivuVovMiscOptionField divuVovMiscOptionFields[DIVUVOV_MISC_OPTION_COUNT];

/* ---- Disk data base through a disk handle, adapter and create-type names. ---- */

struct DiskHandle;

/* Adapter types, the values of the DDB key "adapterType" (DIVUVOV_ADAPTER_NONE: no such key). */
constexpr uint32_t DIVUVOV_ADAPTER_IDE = 1;
constexpr uint32_t DIVUVOV_ADAPTER_BUSLOGIC = 2;
constexpr uint32_t DIVUVOV_ADAPTER_LSILOGIC = 3;
constexpr uint32_t DIVUVOV_ADAPTER_LEGACYORN = 4;
constexpr uint32_t DIVUVOV_ADAPTER_NONE = 5;

/* The adapter number of a name (any case); 0 when unknown. */
uint32_t DivuVov_AdapterTypeFromName(const char *name);
/* A new copy of the name of adapters 1 to 4; any other number ends in Panic. */
char *DivuVov_AdapterTypeName(uint32_t adapterType);
/* The create-type number whose name matches (any case); else logged and 27. */
uint32_t DivuVov_CreateTypeFromName(const char *name);

/* One DDB value of the open disk's chain: a new string, or NULL when the key is absent. An unknown
 * handle, a NULL key or a NULL out pointer is INVAL. */
DivuVovError DivuVov_DBGet(DiskHandle *handle, const char *key, char **value);
DivuVovError DivuVov_DBSet(DiskHandle *handle, const char *key, const char *value);
DivuVovError DivuVov_DBRemove(DiskHandle *handle, const char *key);
/* A NULL-terminated array of new key strings; NULL for an unknown handle. */
char **DivuVov_DBEnum(DiskHandle *handle);
/* The value as a base-10 number; defaultValue when the key is absent. The get's error is
 * returned. */
DivuVovError DivuVov_DBGetInt(DiskHandle *handle, const char *key, int32_t *value,
                              int32_t defaultValue);
/* TRUE when "thinProvisioned" reads as 1. */
bool DivuVov_IsThinProvisioned(DiskHandle *handle);
/* The number of "adapterType": DIVUVOV_ADAPTER_NONE without the key, INVAL for an unknown name. */
DivuVovError DivuVov_GetAdapterType(DiskHandle *handle, uint32_t *adapterType);

/*
 * Open flags of the disk library (the low 24 bits may be set).
 */
constexpr uint32_t OPEN_NOIO = 0x1;
constexpr uint32_t OPEN_PARENT = 0x2;
constexpr uint32_t OPEN_RDONLY = 0x4;
constexpr uint32_t OPEN_LOCK = 0x8;
constexpr uint32_t OPEN_BUFFERED = 0x10;
constexpr uint32_t OPEN_DIRECT = 0x8000;
constexpr uint32_t OPEN_WRONLY = 0x20000;
/* The path names a local file whatever it holds ("@" and ":", "://"): never a remote disk, a URL
 * or a plugin path. The flag reaches the parents and the check and repair opens. */
constexpr uint32_t OPEN_LOCAL_FILE = 0x400000;

/* Storage-object (FileIO) access flags for an open with these flags: 0x20 gives sync, no
 * OPEN_RDONLY gives write, OPEN_DIRECT unbuffered, 0x40000 0x8000, and OPEN_LOCK the lock flag
 * when option 13 asks for it. */
uint32_t DivuVov_OpenFlagsToObjLib(uint32_t openFlags);

/*
 * Library state.
 */

/* Counted: nested calls only count, the last exit closes every open disk. */
bool DivuVov_Init(void);
void DivuVov_Exit(void);

/* Create types: index into the create-type table. */
enum DivuVovCreateType : uint32_t {
  DIVUVOV_CREATETYPE_CUSTOM = 1,
  DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE = 2,
  DIVUVOV_CREATETYPE_MONOLITHIC_FLAT = 3,
  DIVUVOV_CREATETYPE_LEGACY_SPARSE = 4,
  DIVUVOV_CREATETYPE_LEGACY_PLAIN = 5,
  DIVUVOV_CREATETYPE_LEGACY_SAFE_RAW = 6,
  DIVUVOV_CREATETYPE_TWOGB_SPARSE = 7,
  DIVUVOV_CREATETYPE_TWOGB_FLAT = 8,
  DIVUVOV_CREATETYPE_FULL_DEVICE = 9,
  DIVUVOV_CREATETYPE_PARTITIONED_DEVICE = 10,
  DIVUVOV_CREATETYPE_ZELT = 11,
  DIVUVOV_CREATETYPE_ZELT_SPARSE = 12,
  DIVUVOV_CREATETYPE_ZELT_LEGACY = 13,
  DIVUVOV_CREATETYPE_ZELT_LEGACY_SPARSE = 14,
  DIVUVOV_CREATETYPE_ZELT_RDM = 16,
  DIVUVOV_CREATETYPE_ZELT_PASSTHROUGH_RDM = 17,
  DIVUVOV_CREATETYPE_ZELT_RAW = 19,
  DIVUVOV_CREATETYPE_VPC_FLAT = 20,
  DIVUVOV_CREATETYPE_VPC_SPARSE = 21,
  DIVUVOV_CREATETYPE_STREAM_OPTIMIZED = 22,
  DIVUVOV_CREATETYPE_PARALLELS = 23,
  DIVUVOV_CREATETYPE_PLUGIN = 24,
  DIVUVOV_CREATETYPE_PVFS = 25,
  DIVUVOV_CREATETYPE_SESPARSE = 26,
};
constexpr uint32_t DIVUVOV_CREATETYPE_COUNT = 27; /* 0 to 26 */

/* Attributes of a create type, numbered in table order. */
enum DivuVovCreateTypeAttribute : uint32_t {
  DIVUVOV_CTA_LEGACY = 1,           /* legacy layout */
  DIVUVOV_CTA_CHILD = 2,            /* may be created as a child of another disk */
  DIVUVOV_CTA_SPARSE = 3,           /* data kept in grains */
  DIVUVOV_CTA_GROW = 4,             /* read by grow */
  DIVUVOV_CTA_UNLINK = 5,           /* read by unlink */
  DIVUVOV_CTA_CREATE_PARAMS = 6,    /* read by the create parameters */
  DIVUVOV_CTA_COMBINE = 7,          /* read by combine */
  DIVUVOV_CTA_ZELT = 8,             /* lives on the cluster file system */
  DIVUVOV_CTA_RAW_DEVICE = 9,       /* backed by a raw device */
  DIVUVOV_CTA_10 = 10,              /* no reader */
  DIVUVOV_CTA_11 = 11,              /* no reader */
  DIVUVOV_CTA_LINK_INFO = 12,       /* read by the link's information operation */
  DIVUVOV_CTA_PARENT = 13,          /* may be the parent of a child disk */
  DIVUVOV_CTA_CHANGE_TRACKING = 14, /* change tracking supported */
  DIVUVOV_CTA_CHAIN_COMBINE = 15,   /* read by chain combine */
  DIVUVOV_CTA_SPACE_NEEDED = 16,    /* read by the space-needed computations */
  DIVUVOV_CTA_CLONE = 17,           /* read by clone */
  DIVUVOV_CTA_DIGEST = 18,          /* read by digest-disk creation */
};
constexpr uint32_t DIVUVOV_CREATETYPE_ATTRIBUTE_COUNT = 18;

/* A new copy of the type's name (caller frees); NULL above 26 and for the unnamed 0, 15, 18. */
char *DivuVov_CreateTypeName(uint32_t type);
/* The same for log lines of open disks; a type outside the table gives NULL too. */
char *DivuVov_CreateTypeNameUnchecked(uint32_t type);
/* One attribute (1 to 18) of a type; false outside the table. */
bool DivuVov_CreateTypeHasAttribute(uint32_t type, uint32_t attribute);
/* Attribute 3. */
bool DivuVov_IsSparseCreateType(uint32_t type);
/* Kind 1: every type; 2: the flat types 3 and 8; 3 and 4: non-raw, non-legacy types of the
 * cluster file system; others false. A type outside 1..26 is logged and false. */
bool DivuVov_CreateTypeAllowsKind(uint32_t type, uint32_t kind);
/* Whether a disk of childType may be created over a parent of parentType. */
bool DivuVov_ChildTypeAllowed(uint32_t childType, uint32_t parentType);
/* a 25 needs b 25; otherwise b must not be 25. */
bool DivuVov_PvfsPairAllowed(uint32_t a, uint32_t b);

/* Loads one plugin library, or every entry of a directory; failures of single libraries are not
 * reported. NULL: INVAL. */
DivuVovError DivuVov_LoadPlugins(const char *path);
/* Registers the plugins of a library the caller loaded itself. */
DivuVovError DivuVov_RegisterPlugins(void *libraryHandle);
/* New text of the transport modes ("file:nbdssl:nbd" and the plugins'). */
char *DivuVov_GetTransportModes(void);

/* The path of the last descriptor or extent file that failed to open: a copy is stored (NULL
 * clears it); the getter returns a new copy or NULL. */
void DivuVov_SetLastFailedFile(const char *path);
char *DivuVov_GetLastFailedFile(void);

/* Drops the caches of every open disk, in list order. */
void DivuVov_ForEachHandle(void);

typedef void (*DivuVovStatsPrinter)(void *data, const char *format, ...);
/* Prints the disk-handle statistics block through printer (it has no named counters). */
void DivuVov_DumpStats(uint32_t id, DivuVovStatsPrinter printer, void *data);

/*
 * Helpers. Every string result is new and freed by the caller.
 */

/* A copy of path for messages: remote paths lose the passwords and tickets after "?" and "!". */
char *DivuVov_DisplayPath(const char *path);
/* The reference's directory, "/" and the name's last component, when the reference has a
 * directory and the name is relative; else a copy of the name. */
char *DivuVov_GetRelativePath(const char *referencePath, const char *name);
/* The full path of a parent named from a child's descriptor (INVAL for missing arguments or a
 * relative child path). */
DivuVovError DivuVov_GetParentFullPath(const char *childPath, const char *parentName,
                                       char **parentPath);
/* Directory (with any volume part, normalised) and base name of a path. */
void DivuVov_SplitPath(const char *path, char **directory, char **base);
/* A new random UUID text of 47 characters with the library's fixed 10-character prefix. */
char *DivuVov_NewDiskUUIDText(void);
/* 47 characters that parse as a UUID text. */
bool DivuVov_IsValidUUIDText(const char *text);
/* Static name of an allocation type of the cluster file system. */
const char *DivuVov_ZeltAllocTypeName(uint32_t allocType);

/* Progress of a long operation, in sectors. */
typedef bool (*DivuVovProgressFunc)(void *data, uint64_t done, uint64_t total);
struct DivuVovProgress {
  uint64_t total;
  uint64_t done;
  uint64_t step; /* the callback runs at least once per step */
  DivuVovProgressFunc callback;
  void *callbackData;
  bool cancelled; /* the callback answered false */
  bool finished;  /* done reached total */
};
/* Adds bytes / 512 to done (capped at total) and calls back when done reaches total, when the
 * amount is a step or more, or when done crosses into a new step; nothing for NULL or a record
 * that is cancelled or finished. */
void DivuVov_ProgressUpdate(DivuVovProgress *progress, uint64_t bytes);
/* A new record (free() it) over total sectors (1 when 0), reporting at least every thousandth. */
DivuVovProgress *DivuVov_NewProgress(uint64_t total, DivuVovProgressFunc callback, void *data);

/* One caller's callback across two passes: reports against twice the caller's total; the second
 * pass adds the total to what it reports. */
struct DivuVovProgressTwoPassState {
  DivuVovProgressFunc callback;
  void *callbackData;
  bool secondPass;
};
bool DivuVovProgressTwoPass(void *state, uint64_t done, uint64_t total);

/* One caller's callback across two phases: the total of the first report is kept, the first
 * phase counts for 20 per cent, reports never pass that total and snap to it within 5 units of
 * the end. */
struct DivuVovProgressSplitState {
  DivuVovProgressFunc callback;
  void *callbackData;
  uint64_t callerTotal; /* 0 until the first report */
  bool secondPhase;
};
bool DivuVovProgressSplit(void *state, uint64_t done, uint64_t total);

/* Space needed per file system, newest entry first. */
struct DivuVovFileSystemSpace {
  char *fileSystemId;
  char *fileName;
  uint64_t bytes;
  DivuVovFileSystemSpace *next;
};
/* Adds bytes to the entry of the file's file system (a new entry when there is none); a file
 * whose file system is unknown is logged and adds nothing. */
void DivuVov_AddFileSystemSpace(DivuVovFileSystemSpace **list, const char *fileName,
                                uint64_t bytes);
void DivuVov_FreeFileSystemSpace(DivuVovFileSystemSpace *list);

/* Space used per name, in a DynArray of these records. */
struct DivuVovNamedSpace {
  char *name;
  uint64_t bytes;
};
struct DynArray;
/* Adds bytes to the record of that name, or appends one. NULL arguments: INVAL. */
DivuVovError DivuVov_AddNamedSpace(const char *name, uint64_t bytes, DynArray *array);
/* Frees each name, then the array itself (DynArray_Destroy). NULL is ignored. */
void DivuVov_FreeNamedSpace(DynArray *array);
/* What the storage of the path can do for the disk library: *anyOffload when it clones or
 * reserves space, *canClone when it clones. NOTSUPPORTED (both FALSE) where no NAS plugin serves
 * the path. */
DivuVovError DivuVov_NasCapabilities(const char *path, bool *anyOffload, bool *canClone);

/*
 * Creation of storage objects for new disks.
 */
struct ObjLibCreateParams;
/* Creates the object of record: write access, open action 4 when exclusive else 3, the given
 * permission bits. */
DivuVovError DivuVov_CreateObject(ObjLibCreateParams *record, uint32_t permission, bool exclusive);
/* The same with the permission of option 53: 0 gives 0600, 1 gives 0666, 2 the hint file's mode
 * masked with 0666 (0600 when it cannot be read); any other value is a creation function
 * (DivuVovCreateObjectFunc) that creates the object itself. */
DivuVovError DivuVov_CreateObjectWithPermissions(ObjLibCreateParams *record, const char *hintPath,
                                                 bool exclusive);
typedef DivuVovError (*DivuVovCreateObjectFunc)(ObjLibCreateParams *record, const char *hintPath,
                                                bool exclusive);
/* An exclusive plain file at path. */
DivuVovError DivuVov_CreateObjectFile(const char *path, const char *hintPath);

/* Object extension parameters of a new disk of createType at path, freed with
 * ObjLib_FreeExtParams. An objectType outside 1 to 4 picks the type the path's directory gets,
 * if createType suits it; a given type createType does not suit is NOTSUPPORTED. */
struct ObjLibExtParams;
struct DivuVovInfo;
DivuVovError DivuVov_CreateObjExtParams(const char *path, uint32_t createType, uint32_t objectType,
                                        ObjLibExtParams **params);
/* The same for a clone of the open disk source describes: its parameters carried over to path
 * under the type worked out as above. */
DivuVovError DivuVov_CloneObjExtParams(const DivuVovInfo *source, const char *path,
                                       uint32_t createType, uint32_t objectType,
                                       ObjLibExtParams **params);

/* ---- Opening and closing disks, reads and writes, and what an open disk tells. ---- */

struct CryptoCipher;
struct DevicePartitionList;
struct DiskChain;
struct DiskChainInfo;
struct IOV;
struct KeySafeUserRing;
struct ObjLibExtParams;

/* Further open flags (the low 24 bits may be set by callers; the top 8 only by the library). */
constexpr uint32_t OPEN_PARENTS_WRITABLE = 0x40;   /* parents open without the added OPEN_RDONLY */
constexpr uint32_t OPEN_READ_CACHE_LINK = 0x80;    /* the top link is a read cache; needs writing */
constexpr uint32_t OPEN_CHECK = 0x800;             /* open through the check-and-repair road */
constexpr uint32_t OPEN_FORCE_REPAIR = 0x1000;     /* ... which may then repair the disk */
constexpr uint32_t OPEN_FIRST_PARENT = 0x2000;     /* handled by the chain layer */
constexpr uint32_t OPEN_PROBE = 0x1000000;         /* library only: recognise, keep nothing open */
constexpr uint32_t OPEN_PREFIX_CHANGE = 0x2000000; /* library only: with OPEN_NOIO */

/* A caller's completion of an asynchronous operation. */
typedef void (*DivuVovCompletionFunc)(void *data, DivuVovError error);

/* What an open disk tells, built fresh on every call and freed with DivuVov_FreeInfo. "Top" is the
 * link that receives writes, "bottom" the base of the chain (or its lowest opened link). */
struct DivuVovInfo {
  uint64_t capacity;          /* sectors, of the top link */
  uint32_t createType;        /* of the bottom link */
  ObjLibExtParams *objParams; /* owned copy, of the top link's first extent */
  bool encodingInHeader;      /* the top descriptor names its encoding in its header */
  int32_t encoding;           /* code page of the top descriptor */
  char *parentFileNameHint;   /* owned, of the bottom link, or NULL */
  char **linkNames;           /* owned, one per link, top first: full paths of local files */
  uint32_t contentID;         /* of the top link */
  uint32_t parentContentID;   /* of the bottom link; 0xffffffff without parent */
  bool nativeSnapshot;        /* always false */
  uint32_t keyID;             /* of the top descriptor, 0 when not encrypted */
  int32_t numLinks;           /* entries of linkNames */
  bool childUnchanged; /* the top CID equals its parent's, its native parent's or 0xfffffffe */
  DevicePartitionList *partitionList; /* owned, of a partitionedDevice disk, or NULL */
  char *devicePath;                   /* owned, of a raw-device disk, or NULL */
  char *reserved;                     /* owned, never filled */
  uint32_t openFlags;                 /* of the handle */
  const CryptoCipher *cipher;         /* of the top link's sector key, or NULL */
  uint32_t extentDetail;              /* first word of the top link's first extent's detail */
  int32_t extentAllocKind;            /* 0 to 3, -1 when the extent reports none */
  uint32_t numIOs;                    /* the handle's finished requests */
  uint32_t numMergedIOs;
  uint32_t numSplitIOs;
  bool encryptedDescriptor;     /* the top descriptor is an encrypted container */
  bool hasEncryptionKeys;       /* the top descriptor carries keys */
  const void *encryptionParams; /* of the top link's first extent, not owned, or NULL */
  char *nativeParentHint;       /* owned, of the bottom link, or NULL */
  char *digestFilename;         /* owned, of the top link, or NULL */
  char *digestType;             /* owned, of the top link, or NULL */
  uint64_t immutableLength;     /* of the bottom link, 0 when absent */
  bool deletable;               /* the top link's "deletable": absent or "true" */
  uint32_t digestExtentDetail;  /* extentDetail of the attached digest disk, 0 without */
  uint32_t nativeParentCID;     /* of the bottom link, 0 when absent */
  uint32_t topCreateType;
};

/* Opens the disk at path (descriptor, single-file disk, remote or plugin path). Flags with
 * OPEN_CHECK or OPEN_FORCE_REPAIR take the check-and-repair road. On success *handle is a new
 * handle; on failure it is left NULL. */
DivuVovError DivuVov_Open(const char *path, uint32_t flags, KeySafeUserRing *ring,
                          DiskHandle **handle);
/* The same, also handing back the information record (free it with DivuVov_FreeInfo). */
DivuVovError DivuVov_OpenWithInfo(const char *path, uint32_t flags, KeySafeUserRing *ring,
                                  DiskHandle **handle, DivuVovInfo **info);
/* The same, handing back the chain's own information (free it through the chain's freeInfo). */
DivuVovError DivuVov_OpenWithChainInfo(const char *path, uint32_t flags, KeySafeUserRing *ring,
                                       DiskHandle **handle, DiskChainInfo **chainInfo);
/* Closes an open handle; a handle that is not open (also one closed before) is INVAL. */
DivuVovError DivuVov_Close(DiskHandle *handle);
/* Whether the path's descriptor is recognised as a disk (nothing stays open). */
bool DivuVov_IsValidDisk(const char *path);
/* Attaches the child chain under the parent chain: on success the child handle stands for the
 * whole chain and the parent handle is gone. */
DivuVovError DivuVov_Attach(DiskHandle *parent, DiskHandle *child);
/* Rewrites the prefixes of the parent, native-parent and digest names of the disk at path (and,
 * with followParents, of its parents). On failure *failedPath is a new copy of the failing path. */
DivuVovError DivuVov_PathPrefixChange(const char *path, KeySafeUserRing *ring,
                                      const char **oldPrefixes, const char **newPrefixes,
                                      uint32_t numPrefixes, bool followParents, char **failedPath);
/* Writes the changeable fields of an information record back through the chain. */
DivuVovError DivuVov_SetInfo(DiskHandle *handle, const DivuVovInfo *info);

/* Reads or writes numSectors 512-byte sectors at startSector. Without a completion the call
 * returns the result once the transfer is complete; with one it returns ASYNC and the completion
 * gets the result. A NULL buffer is INVAL. */
DivuVovError DivuVov_Read(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                          void *buffer, DivuVovCompletionFunc completion, void *completionData);
DivuVovError DivuVov_Write(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                           const void *buffer, DivuVovCompletionFunc completion,
                           void *completionData);
/* Drives every queued request of the handle to completion. */
DivuVovError DivuVov_Flush(DiskHandle *handle);
/* Syncs the disk's files; asynchronous mode is not implemented (INVAL). */
DivuVovError DivuVov_FlushAsync(DiskHandle *handle, bool async);

/* Long operations: with a completion they answer ASYNC and report through it, without one they
 * wait for the result. */
DivuVovError DivuVov_Unmap(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                           DivuVovProgressFunc progress, void *progressData,
                           DivuVovCompletionFunc completion, void *completionData);
/* wordA is the shrink mode (0 or 2: into a copy of each file, 1: in place); wordB, for the
 * copying modes, a directory (const char *, or 0) for a copy whose own file system lacks room.
 * The label of DivuVov_Defragment is such a directory too. */
DivuVovError DivuVov_Shrink(DiskHandle *handle, DivuVovProgressFunc progress, void *progressData,
                            DivuVovCompletionFunc completion, void *completionData, uintptr_t wordA,
                            uintptr_t wordB);
DivuVovError DivuVov_ShrinkCancel(DiskHandle *handle, DivuVovCompletionFunc completion,
                                  void *completionData);
DivuVovError DivuVov_Defragment(DiskHandle *handle, DivuVovProgressFunc progress,
                                void *progressData, const char *label);
DivuVovError DivuVov_SetPerformanceHint(DiskHandle *handle, uint32_t hint);
DivuVovError DivuVov_UpdateContentID(DiskHandle *handle);
DivuVovError DivuVov_ReencryptDescriptor(DiskHandle *handle, KeySafeUserRing *ring);
/* Seals the data keys of the open disk's chain anew for the ring: NOINIT, INVAL for an unknown
 * handle, NOKEY for a NULL or empty ring, else the chain's rekey (a partial chain: PARTIALCHAIN).
 */
DivuVovError DivuVov_Rekey(DiskHandle *handle, KeySafeUserRing *ring);

/* The information record of an open disk; free it with DivuVov_FreeInfo (NULL is accepted). */
DivuVovError DivuVov_GetInfo(DiskHandle *handle, DivuVovInfo **info);
void DivuVov_FreeInfo(DivuVovInfo *info);
DivuVovError DivuVov_GetContentID(DiskHandle *handle, uint32_t *contentID);
DivuVovError DivuVov_GetEncryptionParams(DiskHandle *handle, const void **params);
DivuVovError DivuVov_GetCipher(DiskHandle *handle, const CryptoCipher **cipher);
DivuVovError DivuVov_GetKeyID(DiskHandle *handle, uint32_t *keyID);
/* Whether the open disk has a digest disk, and that disk's own handle (NULL for an unknown
 * handle or without a digest). */
bool DivuVov_HasDigest(DiskHandle *handle);
DiskHandle *DivuVov_GetDigestDiskHandle(DiskHandle *handle);
/* With info NULL and no digest attached, *digestInfo is NULL and the call succeeds. */
DivuVovError DivuVov_DigestGetInfo(DiskHandle *handle, DivuVovInfo **info, void **digestInfo);

/* Change tracking of an open disk. Stop modes: 0 nothing, 1 suspend (the file stays valid), 2
 * stop (the descriptor forgets the file). */
DivuVovError DivuVov_StopChangeTracking(DiskHandle *handle, uint32_t mode);
DivuVovError DivuVov_ResetChangeTracking(DiskHandle *handle);
DivuVovError DivuVov_DeactivateChangeTracking(DiskHandle *handle);
bool DivuVov_BlockTrackIsActive(DiskHandle *handle);

/* A tracker state as callers hold it. */
struct DivuVovChangeId {
  char changeId[48]; /* the tracker's change id text */
  uint32_t sequence;
  uint32_t reserved; /* 0 */
};
/* A pending change set started through DivuVov_ChangeTrackerNewSet. */
struct DivuVovChangeSetRecord {
  DivuVovChangeId id;
  uint32_t error; /* a failure the caller met with this set: the commit returns it instead */
};
/* The blocks changed between two states of one tracker. */
struct ChangeTrackerChangeSet;
struct DivuVovChangeQueryResult {
  DivuVovChangeId from;
  DivuVovChangeId to;
  uint64_t diskSize;               /* sectors */
  uint64_t changedSectors;         /* changed blocks x block size */
  ChangeTrackerChangeSet *changes; /* freed with ChangeTracker_FreeChangeSet */
};
/* What a change set tells. */
struct DivuVovChangeSetInfo {
  uint64_t diskSize;  /* sectors */
  uint64_t blockSize; /* sectors */
  uint32_t blockCount;
  uint32_t changedBlocks;
  uint64_t size; /* block count x block size */
};
/* The caller's side of DivuVov_TakeChangedBlocks: the sequence advances with every call, and a
 * failure sticks and is returned by every later call. */
struct DivuVovChangedBlocksQuery {
  char changeId[48];
  uint32_t sequence;
  uint32_t reserved;
  DivuVovError error;
};
struct DivuVovChangedBlocks {
  DivuVovChangeId from;
  DivuVovChangeId to;
  uint64_t unflushedSectors;       /* of the taken set's changes, those not yet in the file */
  uint64_t changedSectors;         /* changed blocks x block size */
  ChangeTrackerChangeSet *changes; /* freed with ChangeTracker_FreeChangeSet */
  uint32_t reserved[4];            /* 0 */
};
struct ChangeTrackerArea;

/* Starts tracking: a memory-only tracker, or with createFile a "-ctk" file beside the top link
 * that the descriptor then names. blockSize 0 chooses one from the capacity. RDONLY on a
 * read-only handle; change-tracker code 1 when tracking is active, 21 when the disk's type does
 * not track changes. */
DivuVovError DivuVov_EnableChangeTracking(DiskHandle *handle, uint64_t blockSize, bool createFile);
/* Advances the sequence by count (change-tracker code 11 at 0xFFFFFFFF and above). */
DivuVovError DivuVov_ChangeTrackerBumpEpoch(DiskHandle *handle, uint64_t count);
DivuVovError DivuVov_ChangeTrackerGetState(DiskHandle *handle, DivuVovChangeId *state);
/* A new record (freed by DivuVov_ChangeTrackerCommitSet) for a new pending change set. */
DivuVovError DivuVov_ChangeTrackerNewSet(DiskHandle *handle, DivuVovChangeSetRecord **record);
/* Commits the set and frees the record, also on failure. */
DivuVovError DivuVov_ChangeTrackerCommitSet(DiskHandle *handle, DivuVovChangeSetRecord *record);
/* The blocks changed after first and up to second, which must carry the same change id. */
DivuVovError DivuVov_ChangeTrackerQuery(DiskHandle *handle, const DivuVovChangeId *first,
                                        const DivuVovChangeId *second,
                                        DivuVovChangeQueryResult *result);
/* Whether other's tracker follows the same history: change-tracker code 5 for another change id,
 * 22 for another disk size, 6 when either does not know the sequence yet. */
DivuVovError DivuVov_ChangeTrackerCompare(DiskHandle *handle, uint32_t sequence, DiskHandle *other);
/* The tracker's block size in sectors. */
DivuVovError DivuVov_ChangeTrackerGetParams(DiskHandle *handle, uint64_t *blockSize);
DivuVovError DivuVov_GetChain(DiskHandle *handle, DiskChain **chain);
/* The tracker-level operations on a change set; NULL arguments are INVAL. */
DivuVovError DivuVov_ChangeTrackerGetChangedAreas(const ChangeTrackerChangeSet *changes,
                                                  uint64_t startSector, uint32_t maxAreas,
                                                  ChangeTrackerArea *areas, uint32_t *numAreas,
                                                  uint64_t *sectorsCovered);
DivuVovError DivuVov_ChangeTrackerGetInfo(const ChangeTrackerChangeSet *changes,
                                          DivuVovChangeSetInfo *info);
DivuVovError DivuVov_ChangeTrackerMarkAreas(ChangeTrackerChangeSet *changes,
                                            const ChangeTrackerArea *areas, uint32_t numAreas,
                                            bool set);
/* Succeeds and does nothing. */
DivuVovError DivuVov_GetSparseDiskInfo(DiskHandle *handle, void *info);
/* Takes the pending change set of the query's sequence number (every block written since the
 * previous call) and starts a new one; the query's sequence moves on to the set's upper number. */
DivuVovError DivuVov_TakeChangedBlocks(DiskHandle *handle, DivuVovChangedBlocksQuery *query,
                                       DivuVovChangedBlocks *blocks);

/* Digest checks of the disk at path. */
DivuVovError DivuVov_DigestCheck(const char *path, KeySafeUserRing *ring, uint32_t checkFlags,
                                 DivuVovProgressFunc progress, void *progressData, uint32_t *result,
                                 void **record);
DivuVovError DivuVov_DigestNeedRecompute(const char *path, KeySafeUserRing *ring, bool *need);

/* Creates the digest disk of the disk at path and hashes it; params NULL takes the defaults.
 * Option bit 1 counts an attached digest as success, bit 2 creates without hashing. */
struct DigestLibParams;
DivuVovError DivuVovDigestEnableInt(const char *path, KeySafeUserRing *ring,
                                    DivuVovProgressFunc progress, void *progressData,
                                    const DigestLibParams *params, uint32_t options);
DivuVovError DivuVov_DigestEnable(const char *path, KeySafeUserRing *ring,
                                  DivuVovProgressFunc progress, void *progressData);
DivuVovError DivuVov_DigestEnableNoCompute(const char *path, KeySafeUserRing *ring,
                                           DivuVovProgressFunc progress, void *progressData);
DivuVovError DivuVov_DigestEnableWithParams(const char *path, KeySafeUserRing *ring,
                                            DivuVovProgressFunc progress, void *progressData,
                                            const DigestLibParams *params);
/* Whether digest parameters are usable; name is for the log. */
bool DivuVovVerifyDigestOptions(const char *name, const DigestLibParams *params);
/* Recomputes the invalid hashes, or (full) drops the digest and makes it again with params
 * (NULL: the defaults); params with a recompute that is not full are INVAL. */
DivuVovError DivuVovDigestRecomputeInt(const char *path, KeySafeUserRing *ring,
                                       DivuVovProgressFunc progress, void *progressData, bool full,
                                       const DigestLibParams *params);
/* A full recompute with params when they are given, else the invalid hashes only. */
DivuVovError DivuVov_DigestRecompute(const char *path, KeySafeUserRing *ring,
                                     DivuVovProgressFunc progress, void *progressData,
                                     const DigestLibParams *params);
/* The recompute without parameters. */
DivuVovError DivuVov_DigestRecomputeEx(const char *path, KeySafeUserRing *ring,
                                       DivuVovProgressFunc progress, void *progressData, bool full);
/* Removes the digest of the disk at path (allLinks: of every link of its chain): the entries and
 * the digest disks; links marked not deletable keep theirs. */
DivuVovError DivuVov_DigestDisable(const char *path, KeySafeUserRing *ring, bool allLinks = false);

/* Check and repair of the disk at path. */
struct DiskChainCheckResult;
/* Filled by the extents as the chain and its links check them: thirdFlag says that some finding
 * asks for a repair (an unclean shutdown alone does not); the counters count the extents that
 * had findings, those whose header was unusable, and the sectors the findings touch (at most
 * 0xFFFFFFFF). */
struct DivuVovCheckInfo {
  bool errorsFound;
  bool unrepairable;
  bool thirdFlag;
  uint32_t counters[3];
  DiskChainCheckResult *list; /* per link, freed through the chain */
};
DivuVovError DivuVov_Check(const char *path, KeySafeUserRing *ring, DivuVovCheckInfo **info);
DivuVovError DivuVov_Repair(const char *path, KeySafeUserRing *ring, DivuVovCheckInfo *info);
/* The same with the caller's open flags; only OPEN_LOCAL_FILE is taken from them. */
DivuVovError DivuVov_CheckWithFlags(const char *path, uint32_t openFlags, KeySafeUserRing *ring,
                                    DivuVovCheckInfo **info);
DivuVovError DivuVov_RepairWithFlags(const char *path, uint32_t openFlags, KeySafeUserRing *ring,
                                     DivuVovCheckInfo *info);
void DivuVov_FreeCheckInfo(DivuVovCheckInfo *info);

/* ---- Creation of disks, children and siblings; clone; disk maintenance. ---- */

struct BitVector;
struct DivuVovEncryption;
struct DivuVovExtentCreateParam;

/* Bits of DivuVovCreateParam.createFlags. */
constexpr uint32_t DIVUVOV_CREATE_NATIVE_SNAPSHOT_CHILD = 0x2;
constexpr uint32_t DIVUVOV_CREATE_DRY_RUN_CLONE = 0x4;
constexpr uint32_t DIVUVOV_CREATE_NO_DIGEST_CHILD = 0x8;

/* Allocation words of the flat and cluster-file-system kinds. */
constexpr uint32_t DIVUVOV_ALLOC_ON_DEMAND = 1;
constexpr uint32_t DIVUVOV_ALLOC_PREALLOCATED = 2;      /* cluster kinds: not zeroed */
constexpr uint32_t DIVUVOV_ALLOC_SCRUBBED = 3;          /* cluster kinds: zeroed */
constexpr uint32_t DIVUVOV_ALLOC_ZERO_PREALLOCATED = 5; /* flat kinds */

struct DivuVovCreateGeometry {
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors; /* 0: computed from the capacity */
};

/* The geometry entries of an open disk ("geometry.*", or "geometry.bios*" with bios), each 0
 * when absent; the first failing get is returned. */
DivuVovError DivuVov_GetGeometry(DiskHandle *handle, DivuVovCreateGeometry *geometry, bool bios);
/* Writes the three entries in decimal; the descriptor is written with the third unless deferLast
 * leaves it to a later set or the close. The first failing set is returned. */
DivuVovError DivuVov_SetGeometry(DiskHandle *handle, const DivuVovCreateGeometry *geometry,
                                 bool bios, bool deferLast);

/* Everything a new disk is made from; zero it before use. Only the kind words of the create type
 * are read. */
struct DivuVovCreateParam {
  uint32_t adapterType;      /* DIVUVOV_ADAPTER_* (5: none) */
  uint32_t createType;       /* DivuVovCreateType */
  uint32_t ddbCopySelection; /* DDB keys a stand-alone clone copies */
  uint32_t reservedWord;
  uint32_t createFlags;          /* DIVUVOV_CREATE_* */
  uint32_t changeTracking;       /* 0, 1 none; 2 activate; 3 keep the parent's or source's */
  ObjLibExtParams *objParams;    /* NULL: chosen for the path */
  DivuVovEncryption *encryption; /* NULL: not encrypted */
  const char *permissionHint;    /* file whose mode new files copy, or NULL */
  DivuVovCreateGeometry geometry;
  const char *fileName;
  union {
    uint64_t capacity;                       /* sectors */
    const char *deviceName;                  /* fullDevice */
    DevicePartitionList *partitionSelection; /* partitionedDevice */
  };
  union {
    struct {
      uint32_t numExtents;
      bool encodingInHeader;
      int32_t encoding;
      DivuVovExtentCreateParam *extents;
    } custom;
    struct {                  /* monolithicSparse, streamOptimized, twoGbMaxExtentSparse */
      uint64_t grainSize;     /* sectors; 0 chooses */
      void *extentHint;       /* handed to the extent unchanged */
      bool singleExtent;      /* twoGbMaxExtentSparse only */
      uint64_t maxExtentSize; /* twoGbMaxExtentSparse only; 0 default */
    } sparse;
    struct {
      uint32_t allocation; /* DIVUVOV_ALLOC_ON_DEMAND or DIVUVOV_ALLOC_ZERO_PREALLOCATED */
    } monolithicFlat;
    struct {
      bool preallocate;
      uint64_t maxExtentSize; /* 0 default */
    } twoGbFlat;
    struct {
      uint8_t dynamicAllocGT;
    } legacySparse;
    struct {               /* the cluster-file-system kinds 11, 12, 16, 17, 19, 26 */
      uint32_t allocation; /* 0 invalid, then DIVUVOV_ALLOC_* 1 to 3 */
      uint32_t grainSize;  /* grain or copy granularity */
      const char *devicePath;
    } zelt;
    struct {
      uint64_t grainSize;
    } pvfs;
  };
};

/* Query record of DivuVov_ApplyCreateOptions. */
constexpr uint32_t DIVUVOV_CREATE_GET_CAPACITY = 0x1;
constexpr uint32_t DIVUVOV_CREATE_GET_FILENAME = 0x2;
constexpr uint32_t DIVUVOV_CREATE_GET_GRAIN = 0x4;
constexpr uint32_t DIVUVOV_CREATE_SET_CAPACITY = 0x8;
constexpr uint32_t DIVUVOV_CREATE_SET_FILENAME = 0x10;
constexpr uint32_t DIVUVOV_CREATE_SET_GRAIN = 0x20;
struct DivuVovCreateParamQuery {
  uint32_t bits; /* requests in; what was read or written out */
  uint64_t capacity;
  const char *fileName;
  uint64_t grainSize;
};
/* Reads or writes capacity, file name and grain of the parameters by create type; a set request
 * replaces the get of the same item, and its value reads 0 afterwards. */
void DivuVov_ApplyCreateOptions(DivuVovCreateParam *param, DivuVovCreateParamQuery *query);

/* Creates the disk the parameters describe; on failure every file it made is removed. */
DivuVovError DivuVov_Create(DivuVovCreateParam *param, DivuVovProgressFunc progress,
                            void *progressData);
/* Parameters of a child of the open parent at childPath: a legacy parent gives legacySparse,
 * else monolithicSparse when the file system takes the whole file, else twoGbMaxExtentSparse. */
DivuVovError DivuVov_InitChildCreateParam(DiskHandle *parent, const char *childPath,
                                          DivuVovCreateParam *param);
/* Parameters of a clone of the open disk: mode 1 keeps the source's types, 2 takes the given
 * ones, 3 is the child form. */
DivuVovError DivuVov_InitCloneCreateParam(DiskHandle *handle, uint32_t mode, const char *path,
                                          uint32_t adapterType, uint32_t createType,
                                          uint32_t allocation, DivuVovEncryption *encryption,
                                          DivuVovCreateParam *param);
/* A delta disk over the open parent. */
DivuVovError DivuVov_CreateChild(DiskHandle *parent, DivuVovCreateParam *param,
                                 DivuVovProgressFunc progress, void *progressData);
/* A second child of the parent of the handle's top link. */
DivuVovError DivuVov_CreateSibling(DiskHandle *handle, DivuVovCreateParam *param,
                                   DivuVovProgressFunc progress, void *progressData);
/* A stand-alone copy of the open disk into a new disk. */
DivuVovError DivuVov_Clone(DiskHandle *handle, DivuVovCreateParam *param,
                           DivuVovProgressFunc progress, void *progressData);
/* A copy of the top link made as a child of parentPath (NULL: a sibling of the top link). */
DivuVovError DivuVov_CloneChild(DiskHandle *handle, const char *parentPath,
                                DivuVovCreateParam *param, DivuVovProgressFunc progress,
                                void *progressData, bool grow);

/* Selection bits of DivuVov_CopyDDB and of DivuVovCreateParam.ddbCopySelection: keys copied only
 * when asked for. "grain" is copied only to a destination that cannot tell its own. */
constexpr uint32_t DIVUVOV_DDB_COPY_THIN_PROVISIONED = 0x1;
constexpr uint32_t DIVUVOV_DDB_COPY_UUID = 0x2;
constexpr uint32_t DIVUVOV_DDB_COPY_DIGEST = 0x4;        /* "digestFilename", "digestType" */
constexpr uint32_t DIVUVOV_DDB_COPY_NATIVE_PARENT = 0x8; /* "nativeParentHint", "nativeParentCID" */
/* Copies the source's disk data base entries to the destination. */
DivuVovError DivuVov_CopyDDB(DiskHandle *source, DiskHandle *destination, uint32_t selection);
/* Copies sector ranges between two open disks; the chunks may overlap neither in their source nor
 * in their destination ranges. With skipZero, all-zero pieces are not written. */
struct DivuVovCopyChunk {
  uint64_t sourceStart;
  uint64_t numSectors;
  uint64_t destinationStart;
};
DivuVovError DivuVovCopyDataInt(DiskHandle *source, DiskHandle *destination,
                                const DivuVovCopyChunk *chunks, uint32_t numChunks, bool skipZero,
                                DivuVovProgressFunc progress, void *progressData);

/* Deletes the disk at path with its files (a single-link chain, under its lock). */
DivuVovError DivuVov_Unlink(const char *path, KeySafeUserRing *ring);
DivuVovError DivuVov_Rename(const char *oldPath, const char *newPath, KeySafeUserRing *ring);
/* DivuVov_Rename within one file system only (NOTSUPPORTED where the files cannot be moved so),
 * with flags: DIVUVOV_RENAME_REPLACE, a disk's descriptor at newPath (the file itself for a disk
 * whose descriptor is embedded) is replaced in the one step that shows the disk there, its other
 * files staying where they are; DIVUVOV_RENAME_KEEP_OLD_NAME, oldPath goes on naming the disk
 * (at its new files) instead of being removed. */
constexpr uint32_t DIVUVOV_RENAME_REPLACE = 0x1;
constexpr uint32_t DIVUVOV_RENAME_KEEP_OLD_NAME = 0x2;
DivuVovError DivuVov_RenameOver(const char *oldPath, const char *newPath, uint32_t flags);
DivuVovError DivuVov_Reparent(const char *path, const char *newParent, KeySafeUserRing *ring);
/* The same for the native parent: nativeParentHint and nativeParentCID name newParent. */
DivuVovError DivuVov_ReparentNative(const char *path, const char *newParent, KeySafeUserRing *ring,
                                    bool updateDeltaBytes);
/* Makes the native snapshot child at path stand alone: its native parent's entries go; with
 * updateDeltaBytes its "nativeDeltaBytes" becomes the estimate over its former native chain. */
DivuVovError DivuVov_RemoveNativeParent(const char *path, KeySafeUserRing *ring,
                                        bool updateDeltaBytes);
/* Replaces an estimated "nativeDeltaBytes" of the disk at path by the bytes its top link holds
 * (progress in sectors). */
DivuVovError DivuVov_RefreshDeltaBytes(const char *path, KeySafeUserRing *ring,
                                       DivuVovProgressFunc progress, void *progressData);
/* Gives the base disk at path the "uuid" text (NULL: a new one); without replace a valid one it
 * has stays. */
DivuVovError DivuVov_SetUUID(const char *path, const char *uuid, bool replace);
/* Lists the extent files of the single-link disk at path: the callback runs once per extent that
 * is a file, with its name, the link's extent count and the extent's index from 0. A disk whose
 * chain holds more than one link is INVAL. */
typedef void (*DivuVovEnumExtentsFunc)(void *data, const char *name, uint32_t count,
                                       uint32_t index);
DivuVovError DivuVov_EnumExtents(const char *path, KeySafeUserRing *ring,
                                 DivuVovEnumExtentsFunc callback, void *data);
/* Grows the disk at path to capacity sectors (a sparse disk to whole grains), with its digest
 * and change tracking; geometry is computed anew when forced or unknown. Only a disk without
 * parent grows. */
DivuVovError DivuVov_Grow(const char *path, KeySafeUserRing *ring, uint64_t capacity,
                          bool forceGeometry, DivuVovProgressFunc progress, void *progressData);
/* The same for an open disk; *newHandle is the handle to go on with (a monolithic sparse disk is
 * replaced by a grown copy and opened anew, the old handle is then closed). */
DivuVovError DivuVov_GrowWithHandle(DiskHandle *handle, KeySafeUserRing *ring, uint64_t capacity,
                                    bool forceGeometry, DivuVovProgressFunc progress,
                                    void *progressData, DiskHandle **newHandle);
DivuVovError DivuVovGrowWithHandleInt(DiskHandle *handle, KeySafeUserRing *ring, uint64_t capacity,
                                      bool forceGeometry, DivuVovProgressFunc progress,
                                      void *progressData, DiskHandle **newHandle);
/* The grow of the disk alone, without its digest. */
DivuVovError DivuVovGrowMonoSparseDisks(DiskHandle *handle, KeySafeUserRing *ring,
                                        uint64_t capacity, bool forceGeometry,
                                        DivuVovProgressFunc progress, void *progressData,
                                        DiskHandle **newHandle);
/* Option bits: 1 refuse when a digest is attached, 2 replace, 4 create. */
DivuVovError DivuVov_DigestDiskAttach(const char *path, const char *digestPath,
                                      KeySafeUserRing *ring, uint32_t options);
/* The digest's hash codes of the blocks starting at the sectors: a new buffer of count entries of
 * *hashLength bytes in the order given and a new vector with one bit per entry that has a hash. */
DivuVovError DivuVov_DigestGetHashByOffset(DiskHandle *handle, uint32_t count,
                                           const uint64_t *offsets, uint32_t *hashLength,
                                           uint8_t **hashes, BitVector **valid);

/* Allocation and space queries over a range of links (count 0: to the top). */
DivuVovError DivuVov_GetSectorChunkSize(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                                        uint64_t *chunkSize);
DivuVovError DivuVov_GetAllocatedSectorChunks(DiskHandle *handle, uint32_t firstLink,
                                              uint32_t numLinks, uint64_t *chunkSize,
                                              BitVector **bitmap);
DivuVovError DivuVov_GetAllocatedSectorChunksInRange(DiskHandle *handle, uint32_t firstLink,
                                                     uint32_t numLinks, uint64_t chunkSize,
                                                     uint64_t startSector, uint64_t *numBits,
                                                     BitVector **bitmap);
DivuVovError DivuVov_BottomLinkSpaceUsed(DiskHandle *handle, bool flag, uint64_t *bytes);
/* The space-used counters of the links' files (see DiskLinkSpaceUsed). */
struct DiskLinkSpaceUsed;
DivuVovError DivuVov_GetLinksSpaceUsed(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                                       DiskLinkSpaceUsed *space);
/* The bytes the links' files hold per file system ("remote" when unknown): list receives a new
 * array of DivuVovNamedSpace records (free it with DivuVov_FreeNamedSpace). */
DivuVovError DivuVov_GetSpaceUsedInfo(DiskHandle *handle, uint32_t linkOffset, uint32_t numLinks,
                                      bool skipDigest, DynArray *list);
/* The bytes a combine of the links (precise: chunk by chunk) or a clone into destinationType (0:
 * the source's) needs on the target's file system. */
DivuVovError DivuVov_SpaceNeededForCombine(DiskHandle *handle, uint32_t firstLink,
                                           uint32_t numLinks, bool downward, bool precise,
                                           uint64_t *bytes);
DivuVovError DivuVov_SpaceNeededForClone(DiskHandle *handle, uint32_t destinationType,
                                         uint64_t *bytes);
/* Combines numLinks links from firstLink (0 is the top) into the bottom one of the range and
 * waits for it. The links above the bottom one are left for the caller to remove. */
DivuVovError DivuVov_Combine(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                             DivuVovProgressFunc progress, void *progressData);
/* The same, asynchronous with a completion (ASYNC): chunkReady, when given, asks the caller for
 * the next chunk (DivuVov_CombineNextChunk). */
DivuVovError DivuVov_CombineAsync(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                                  DivuVovProgressFunc progress, void *progressData,
                                  DivuVovCompletionFunc chunkReady, void *chunkReadyData,
                                  DivuVovCompletionFunc completion, void *completionData);
/* CombineAsync that also keeps a read-cache link among the sources reading the combined data
 * (with skipUnallocated, only where it holds data already). */
DivuVovError DivuVov_CombineEx(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                               DivuVovProgressFunc progress, void *progressData,
                               DivuVovCompletionFunc chunkReady, void *chunkReadyData,
                               DivuVovCompletionFunc completion, void *completionData,
                               bool skipUnallocated);
/* CombineAsync into the top link of the range instead of the bottom one. */
DivuVovError DivuVov_CombineEx2(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                                DivuVovProgressFunc progress, void *progressData,
                                DivuVovCompletionFunc chunkReady, void *chunkReadyData,
                                DivuVovCompletionFunc completion, void *completionData);
/* The next chunk of a combine whose chunkReady asked for it; cancelling ends it with CANCELLED
 * and saves where it stood. */
DivuVovError DivuVov_CombineNextChunk(DiskHandle *handle);
DivuVovError DivuVov_CombineCancel(DiskHandle *handle);
/* Whether the child disk may sit on the parent disk (see DiskLinkIsAttachPossible). */
DivuVovError DivuVov_IsAttachPossible(DiskHandle *child, DiskHandle *parent);
DivuVovError DivuVov_GetFragmentation(DiskHandle *handle, uint32_t *percent);
/* Drops the data of the chunks marked in the vector (chunkSize sectors each, a power of two) from
 * the links of the range (count 0: down to the bottom). The vector is not changed. */
DivuVovError DivuVov_ScanAllocatedChunks(DiskHandle *handle, uint32_t firstLink, uint32_t numLinks,
                                         DivuVovProgressFunc progress, void *progressData,
                                         uint64_t chunkSize, BitVector *chunks);
