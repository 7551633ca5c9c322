/*
 * The NFC library: its error values, process-wide settings (time-outs, path callbacks, memory
 * limits, log writers), its initialisation, and its binding to the disk library's exported
 * wrapper functions.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "divuVov.h"
#include "divuVovError.h"

/* The library's error values. */
enum NfcErrorCode : uint32_t {
  NFC_SUCCESS = 0,
  NFC_HANDSHAKE_FAILED = 1,
  NFC_INVALID_REQUEST = 2,
  NFC_NETWORK_ERROR = 3,
  NFC_FILE_ERROR = 4,
  NFC_NO_MEMORY = 5,
  NFC_NOT_CONNECTED = 6,
  NFC_CANCELLED = 7,
  NFC_SESSION_ERROR = 8,
  NFC_TIMEOUT = 9,
  NFC_DIVUVOV_ERROR = 10,
  NFC_NO_PERMISSION = 11,
  NFC_TOOMANY_FILES = 12,
  NFC_FILE_LOCKED = 13,
  NFC_NO_DISKSPACE = 14,
  NFC_WOULD_OVERWRITE = 15,
  NFC_FILE_MISSING = 16,
  NFC_NOT_VDISK = 17,
  NFC_PATH_EXISTS = 18,
  NFC_INVALID_ARGUMENT = 19,
  NFC_NOT_SUPPORTED = 20,
  NFC_COMPRESSION_ERROR = 21,
  NFC_MUTEX_ERROR = 22,
  NFC_ASYNC = 23,
  NFC_THREAD_ERROR = 24,
  NFC_COND_ERROR = 25,
  NFC_CHECKSUM_ERROR = 26,
};

/*
 * Settings.
 */

/* The time-outs every session reads. */
struct NfcTimeouts {
  uint32_t acceptTimeoutMs;      /* 180000 */
  uint32_t requestTimeoutMs;     /* idle time-out, 180000 */
  uint32_t readTimeoutMs;        /* 60000 */
  uint32_t writeTimeoutSlice;    /* write time-out in ms / 100, 6000 */
  uint32_t fssrvrTimeoutMs;      /* file server, 0 */
  uint32_t fssrvrWriteTimeoutMs; /* file-server writes, 0 */
  uint32_t pingsOnReadTimeout;   /* 1 */
};
extern NfcTimeouts gNfcTimeouts;

/* A path translation: a new string the caller frees. */
typedef char *(*NfcFilePathFunc)(const char *path);
/* The path translations; the first localises every path the file layer receives. */
struct NfcFilePathCBs {
  NfcFilePathFunc localizePath;
  NfcFilePathFunc secondPath;
};
/* Allocated by Nfc_Init: the caller's callbacks, or plain copies. */
extern NfcFilePathCBs *gFilePathCBs;

/* Sets the log level, the time-outs given as 0 or more (write in ms, stored divided by 100; pings
 * only above 0), the path callbacks (NULL: plain copies), the memory counters and limits, and the
 * legal session-state transitions; initialises SSL; with initDivuVov binds the disk library and
 * returns the result of Nfc_DivuVov_Init, else true. */
bool Nfc_Init(uint32_t logLevel, int32_t acceptTimeoutMs, int32_t requestTimeoutMs,
              int32_t readTimeoutMs, int32_t writeTimeoutMs, int32_t fssrvrTimeoutMs,
              int32_t fssrvrWriteTimeoutMs, int32_t pingsOnReadTimeout,
              const NfcFilePathCBs *pathCallbacks, bool initDivuVov);

/* Limits of the memory sessions reserve for streaming; 0 selects the default (32 MiB, 10 MiB). A
 * stream limit above the total is cut to the total. */
void Nfc_SetServerMemoryLimits(uint32_t maxMemory, uint32_t maxStreamMemory);
/* Reserves size bytes on counter (the stream counter or the total counter) within its limit;
 * NFC_NO_MEMORY leaves the counter as it was. */
NfcErrorCode NfcCheckAndReserveMem(std::atomic<uint32_t> *counter, uint32_t size);
/* Reserves on the total counter, then on the stream counter (undoing the first on failure). */
NfcErrorCode NfcReserveStreamMem(uint32_t size);
void NfcUnreserveStreamMem(uint32_t size);

/* "[NFC ERROR] " lines at the warning level, unless the NFC log level is 0; "[NFC DEBUG] " lines
 * at the informational level when it is above 3. At most 1024 bytes each. */
void NfcError(const char *format, ...) __attribute__((format(printf, 1, 2)));
void NfcDebug(const char *format, ...) __attribute__((format(printf, 1, 2)));

/*
 * The disk-library binding: a table of the disk library's exported wrapper functions
 * (DivuVovWrap_*), bound entry by entry on first use. A program without the wrappers leaves the
 * entries empty: a forwarder then answers the disk library's NOTSUPPORTED (code 24).
 */

struct BitVector;
struct DiskHandle;
struct DivuVovInfo;
struct KeySafeUserRing;

/* The flag added to disk open flags once Nfc_DivuVov_InitAsync has run. */
constexpr uint32_t NFC_DIVUVOV_FORCE_DIRECT = 0x8000;

/* Flags of NfcDiskCreateParams. */
constexpr uint32_t NFC_DISK_CREATE_ZELT = 0x08;           /* the cluster-file-system family */
constexpr uint32_t NFC_DISK_CREATE_PREALLOCATED = 0x40;   /* flat */
constexpr uint32_t NFC_DISK_CREATE_NOT_ZEROED = 0x80;     /* inverse of the flat kinds' boolean */
constexpr uint32_t NFC_DISK_CREATE_LSILOGIC = 0x100;      /* adapter 3 */
constexpr uint32_t NFC_DISK_CREATE_MONOLITHIC = 0x400;    /* a single-file disk */
constexpr uint32_t NFC_DISK_CREATE_STREAM = 0x800;        /* stream-optimized */
constexpr uint32_t NFC_DISK_CREATE_SCRUBBED = 0x1000;     /* scrubbed preallocation */
constexpr uint32_t NFC_DISK_CREATE_IDE = 0x2000;          /* adapter 1 (without 0x100) */
constexpr uint32_t NFC_DISK_CREATE_SESPARSE = 0x4000;     /* with the request's grain size */
constexpr uint32_t NFC_DISK_CREATE_RDM = 0x8000;          /* raw device mapping */
constexpr uint32_t NFC_DISK_CREATE_KEEP_PARENT = 0x40000; /* the child's parent: not deletable */

/* A disk the file layer asks to create. */
struct NfcDiskCreateParams {
  uint64_t capacity; /* bytes; created as capacity / 512 sectors */
  uint32_t flags;    /* NFC_DISK_CREATE_* */
  const char *parentPath;
  bool deviceFlag; /* raw device mapping: pass-through */
  const char *devicePath;
  uint32_t grainSize;
};

/* Allocates the table, binds and calls DivuVovWrap_Init; false (and no table) when that fails. */
bool Nfc_DivuVov_Init(void);
/* Binds and calls DivuVovWrap_InitAsync; from then on opens get NFC_DIVUVOV_FORCE_DIRECT. */
void Nfc_DivuVov_InitAsync(void);
/* Nfc_DivuVov_InitAsync; 0. */
int Nfc_InitAsync(void);
/* Binds and calls DivuVovWrap_Exit, then frees the table. */
void Nfc_DivuVov_Exit(void);

/* The forwarders: the wrapper's own arguments and result. */
DivuVovError Nfc_DivuVov_Open(const char *path, uint32_t flags, KeySafeUserRing *ring,
                              DiskHandle **handle);
DivuVovError Nfc_DivuVov_Close(DiskHandle *handle);
DivuVovError Nfc_DivuVov_Read(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                              void *buffer, DivuVovCompletionFunc completion, void *completionData);
DivuVovError Nfc_DivuVov_Write(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                               const void *buffer, DivuVovCompletionFunc completion,
                               void *completionData);
DivuVovError Nfc_DivuVov_Unmap(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                               DivuVovProgressFunc progress, void *progressData,
                               DivuVovCompletionFunc completion, void *completionData);
DivuVovError Nfc_DivuVov_GetSize(DiskHandle *handle, uint64_t *capacity, uint64_t *spaceUsed);
DivuVovError Nfc_DivuVov_GetDiskType(DiskHandle *handle, uint32_t *diskType);
DivuVovError Nfc_DivuVov_Reparent(const char *path, const char *newParent, KeySafeUserRing *ring);
DivuVovError Nfc_DivuVov_Unlink(const char *path, KeySafeUserRing *ring);
DivuVovError Nfc_DivuVov_Rename(const char *oldPath, const char *newPath, KeySafeUserRing *ring);
/* See DivuVovWrap_RenameOver: 0x1 replaces a disk at newPath in one step, 0x2 keeps oldPath. */
DivuVovError Nfc_DivuVov_RenameOver(const char *oldPath, const char *newPath, uint32_t flags);
DivuVovError Nfc_DivuVov_DBGet(DiskHandle *handle, const char *key, char **value);
DivuVovError Nfc_DivuVov_DBSet(DiskHandle *handle, const char *key, const char *value);
DivuVovError Nfc_DivuVov_DBRemove(DiskHandle *handle, const char *key);
char **Nfc_DivuVov_DBEnum(DiskHandle *handle);
DivuVovError Nfc_DivuVov_EnumerateExtents(const char *path, uint32_t *count, char ***names);
/* Every file of a disk's chain, top link's first (see DivuVovWrap_ListDiskFiles). */
DivuVovError Nfc_DivuVov_ListDiskFiles(const char *path, uint32_t *count, uint32_t *topCount,
                                       char ***names);
/* Sets the judge of the calling thread's disk-library opens; false when the program has no disk
 * library (then nothing of it can open a disk either). */
typedef bool (*NfcDivuVovPathJudge)(void *data, const char *path, bool write, bool followLast,
                                    char **resolved);
bool Nfc_DivuVov_SetPathJudge(NfcDivuVovPathJudge judge, void *data);
DivuVovError Nfc_DivuVov_GetContentID(DiskHandle *handle, uint32_t *contentID);
DivuVovError Nfc_DivuVov_SetContentID(DiskHandle *handle, uint32_t contentID);
DivuVovError Nfc_DivuVov_GetParentContentID(DiskHandle *handle, uint32_t *parentContentID);
DivuVovError Nfc_DivuVov_SetParentContentID(DiskHandle *handle, uint32_t parentContentID);
DivuVovError Nfc_DivuVov_GetAllocatedSectorChunks(DiskHandle *handle, uint32_t firstLink,
                                                  uint32_t numLinks, uint64_t *chunkSize,
                                                  BitVector **bitmap);
DivuVovError Nfc_DivuVov_GetAllocatedSectorChunksInRange(DiskHandle *handle, uint32_t firstLink,
                                                         uint32_t numLinks, uint64_t chunkSize,
                                                         uint64_t startSector, uint64_t *numBits,
                                                         BitVector **bitmap);
DivuVovError Nfc_DivuVov_GetSectorChunkSize(DiskHandle *handle, uint32_t firstLink,
                                            uint32_t numLinks, uint64_t *chunkSize);
DivuVovError Nfc_DivuVov_DigestGetHashByOffset(DiskHandle *handle, uint32_t count,
                                               const uint64_t *offsets, uint32_t *hashLength,
                                               uint8_t **hashes);
DivuVovError Nfc_DivuVov_GetSparseDiskInfo(DiskHandle *handle, void *info);
DivuVovError Nfc_DivuVov_GetInfo(DiskHandle *handle, DivuVovInfo **info);
void Nfc_DivuVov_FreeInfo(DivuVovInfo *info);
/* "unavailable" without the wrapper. */
const char *Nfc_DivuVov_Err2String(DivuVovError error);
bool Nfc_DivuVov_IsSuccess(DivuVovError error);
uint32_t Nfc_DivuVov_GetErrorType(DivuVovError error);
uint32_t Nfc_DivuVov_ExtractFileIOErr(DivuVovError error);
uint32_t Nfc_DivuVov_ExtractSystemErr(DivuVovError error);
/* Attaches digestPath to the disk at path (mode 2, no key ring). */
DivuVovError Nfc_DivuVov_DigestDiskAttach(const char *path, const char *digestPath);
DivuVovError Nfc_DivuVov_SetPerformanceHint(DiskHandle *handle, uint32_t hint);

/* The error is a file I/O failure of the disk library. */
bool Nfc_DivuVov_IsFileIOError(DivuVovError error);
/* Binds the two cluster-file-system clone entries; true. */
bool Nfc_DivuVov_HasClone(void);
/* The NFC error of a disk-library error. */
NfcErrorCode Nfc_DivuVovErrToNfcErr(DivuVovError error);

/* Creates the disk the request describes at path, in the variant its flags choose. */
DivuVovError Nfc_DivuVov_Create(const NfcDiskCreateParams *request, const char *path);
/* Clones source to path in the variant the request's flags choose. */
DivuVovError Nfc_DivuVov_Clone(DiskHandle *source, DivuVovProgressFunc progress, void *progressData,
                               const char *path, const NfcDiskCreateParams *request);
/* A child of source at path; only for the cluster-file-system family (else NOTSUPPORTED). */
DivuVovError Nfc_DivuVov_CloneChild(DiskHandle *source, const char *path,
                                    const NfcDiskCreateParams *request,
                                    DivuVovProgressFunc progress, void *progressData);
