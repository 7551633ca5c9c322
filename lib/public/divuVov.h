/*
 * The disk library: its process-wide option record, the disk data base of an open disk, and the
 * names of adapter and create types.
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

/* Creates an empty plain file (exclusively) with the permission the options ask for: 0600, 0666,
 * or the hint file's mode masked with 0666. */
DivuVovError DivuVov_CreateObjectFile(const char *path, const char *hintPath);
