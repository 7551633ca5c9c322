/*
 * AIO managers: named tables of file operations (open, vectored queue, ioctl, size, sync) that
 * the storage objects' file backend opens every file through. Both built-in managers ("Simple",
 * the default, and "Unbuf") are synchronous: they run the completion before they return and
 * answer "asynchronous" to the caller.
 */
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fileIO.h"

/* class | detail << 16; the class is the low byte and success is a zero class. */
typedef uint64_t AIOMgrError;

enum AIOMgrErrorClass : uint32_t {
  AIOMGR_ERROR_SUCCESS = 0,
  AIOMGR_ERROR_ASYNC = 1,   /* the completion carries the result */
  AIOMGR_ERROR_ERRNO = 2,   /* detail: errno */
  AIOMGR_ERROR_FILEIO = 3,  /* detail: FileIO result */
  AIOMGR_ERROR_INVALID = 5, /* no such manager */
  AIOMGR_ERROR_SECTORCHECK = 6,
  AIOMGR_ERROR_ENDOFFILE = 9,
  AIOMGR_ERROR_CORRUPT = 10,
  AIOMGR_ERROR_RDONLY = 11,
  AIOMGR_ERROR_AUTHD = 12,
  AIOMGR_ERROR_HTTP = 13, /* detail: HTTP library error */
  AIOMGR_ERROR_UNSUPPORTED = 14,
};

inline uint32_t AIOMgr_ErrorClass(AIOMgrError error) {
  return static_cast<uint32_t>(error & 0xFF);
}
inline uint32_t AIOMgr_ErrorDetail(AIOMgrError error) {
  return static_cast<uint32_t>(error >> 16);
}
inline bool AIOMgr_IsSuccess(AIOMgrError error) {
  return (error & 0xFF) == 0;
}

/* Builds an error so that equal conditions give equal values: a FileIO success is success, the
 * generic FileIO result becomes the current errno, end of file becomes ENDOFFILE, errno 0 and an
 * HTTP error 0 are success. */
AIOMgrError AIOMgr_MakeError(uint32_t errorClass, uint32_t detail);

/* The class's text with its message id (static). */
const char *AIOMgr_Err2MsgString(AIOMgrError error);
/* The same text without the message id. */
const char *AIOMgr_Err2String(AIOMgrError error);

struct AIOMgrNode;
struct AIOMgrHandle;

/* Called once per request, possibly before the call that queued it returns. */
typedef void (*AIOMgrCompletion)(void *completionData, uint32_t token, uint64_t bytesTransferred,
                                 AIOMgrError error);

/* A manager: its name, then its operations; an empty slot is NULL. */
struct AIOMgrOps {
  const char *name = nullptr;
  /* 1: sizes of the manager's private area and of each handle's area. */
  void (*sizes)(size_t *privateSize, size_t *handleSize) = nullptr;
  /* 2: FALSE refuses the registration. */
  bool (*init)(AIOMgrNode *node) = nullptr;
  /* 3: the manager's last reference is gone. */
  void (*exit)(AIOMgrNode *node) = nullptr;
  AIOMgrError (*open)(AIOMgrNode *node, AIOMgrHandle *handle, const char *path, uint32_t access,
                      uint32_t openAction) = nullptr;
  AIOMgrError (*close)(AIOMgrHandle *handle) = nullptr;
  /* 6: a vectored transfer of numBytes at the byte offset. */
  AIOMgrError (*queue)(AIOMgrHandle *handle, const struct iovec *entries, uint32_t numEntries,
                       bool isWrite, uint64_t offset, uint64_t numBytes, uint32_t token,
                       AIOMgrCompletion completion, void *completionData) = nullptr;
  void (*unused7)(AIOMgrHandle *handle) = nullptr;
  AIOMgrError (*ioctl)(AIOMgrHandle *handle, uint32_t command, void *argument, uint32_t token,
                       AIOMgrCompletion completion, void *completionData) = nullptr;
  bool (*wait)(AIOMgrHandle *handle, void *argument, void *pointer) = nullptr;
  AIOMgrError (*getSize)(AIOMgrHandle *handle, uint64_t *size) = nullptr;
  AIOMgrError (*truncate)(AIOMgrHandle *handle, uint64_t length) = nullptr;
  AIOMgrError (*sync)(AIOMgrHandle *handle) = nullptr;
  bool (*isAsync)(AIOMgrHandle *handle) = nullptr;
  AIOMgrError (*forceSyncMode)(AIOMgrHandle *handle, bool on) = nullptr;
  /* 15: visited by AIOMgr_CallAll. */
  void (*callAll)(AIOMgrNode *node) = nullptr;
  /* 16: TRUE when the file can be positioned exactly at offset. */
  bool (*supportsSize)(AIOMgrHandle *handle, uint64_t offset) = nullptr;
  AIOMgrError (*getAllocSize)(AIOMgrHandle *handle, uint64_t *size, uint64_t *allocated) = nullptr;
  AIOMgrError (*setAllocSize)(AIOMgrHandle *handle, uint64_t size, AIOMgrCompletion completion,
                              void *completionData) = nullptr;
  AIOMgrError (*getFlags)(AIOMgrHandle *handle, uint32_t *flags) = nullptr;
  /* 20: the open of a name a judge placed (FilePlacedName), known as path for messages and its
   * lock, made in its held directory with no link followed; NULL: such an open is UNSUPPORTED. */
  AIOMgrError (*openPlaced)(AIOMgrNode *node, AIOMgrHandle *handle, const FilePlacedName *placed,
                            const char *path, uint32_t access, uint32_t openAction) = nullptr;
};

/* A registered manager, followed in its allocation by the manager's private area. Lives while its
 * reference count (one for the registration, one per open handle) is above 0. */
struct AIOMgrNode {
  size_t allocationSize;
  uint32_t reserved; /* 0 */
  void *privateArea;
  AIOMgrNode *next; /* circular, registration order */
  AIOMgrNode *prev;
  const AIOMgrOps *ops;
  size_t handleAreaSize;
  int32_t refCount;
  bool enabled;
  bool deleted;
};

/* An open file, followed in its allocation by the manager's per-handle area. */
struct AIOMgrHandle {
  size_t allocationSize;
  uint32_t reserved; /* 1 */
  void *handleArea;
  AIOMgrNode *node;
  const AIOMgrOps *ops;
};

/* The private area of "Simple" and the first part of that of "Unbuf"; shared by every handle of
 * the manager, hence atomic. Byte counts are the requested ones. */
struct AIOMgrStats {
  std::atomic<int32_t> opens;
  std::atomic<int32_t> reads;
  std::atomic<int32_t> writes;
  std::atomic<int32_t> ioctls;
  std::atomic<uint64_t> bytesRead;
  std::atomic<uint64_t> bytesWritten;
};

/* The per-handle area of both built-in managers. */
struct SimpleIOFile {
  FileIODescriptor file;
  AIOMgrStats *stats;
  std::atomic<int32_t> syncModeCount;
};

/* The built-in managers, "Simple" then "Unbuf", registered by AIOMgr_Init. */
extern const AIOMgrOps *const gAIOMgrs[2];

/* Creates the registry and registers the built-in managers; FALSE when its lock cannot be made. */
bool AIOMgr_Init(void);
/* Unlinks and ends every manager (open handles must be closed first) and destroys the registry. */
void AIOMgr_Exit(void);
/* Registers a manager; registering one name twice (ignoring case) panics. FALSE when its init
 * refuses. */
bool AIOMgr_AddMgr(const AIOMgrOps *ops);
/* Marks the manager deleted and drops the registration's reference; open handles keep it. */
void AIOMgr_DelMgr(const AIOMgrOps *ops);
/* Disabled managers are not found by the opens. */
void AIOMgr_EnableMgr(bool enable, const AIOMgrOps *ops);
/* Slot 15 of every manager. */
void AIOMgr_CallAll(void);
/* Drops one reference of the node (handing over aioMgrLock when the caller holds it); the last
 * one unlinks and ends the manager. */
void AIOMgr_Release(AIOMgrNode *node);

/* Whether an enabled manager of that name (ignoring case) is registered. */
bool AIOMgr_IsRegistered(const char *name);
/* Opens path with the manager of that name (ignoring case; NULL: "Simple") and FileIO access
 * flags and open action. INVALID when no enabled manager has the name. */
AIOMgrError AIOMgr_Open(AIOMgrHandle **handle, const char *path, uint32_t access,
                        uint32_t openAction, const char *managerName);
/* AIOMgr_Open, tried again after 300 ms while the file is locked by another holder (FileIO
 * class, lock result), at most retries more times. */
AIOMgrError AIOMgr_OpenWithRetry(AIOMgrHandle **handle, const char *path, uint32_t access,
                                 uint32_t openAction, const char *managerName, uint32_t retries);
/* AIOMgr_OpenWithRetry of a name a judge placed (placed NULL: of path as given). */
AIOMgrError AIOMgr_OpenPlacedWithRetry(AIOMgrHandle **handle, const FilePlacedName *placed,
                                       const char *path, uint32_t access, uint32_t openAction,
                                       const char *managerName, uint32_t retries);
/* Closes and frees the handle whatever the close answers. */
AIOMgrError AIOMgr_Close(AIOMgrHandle *handle);

/* The operations of the handle's manager. With a completion the answer is ASYNC and the
 * completion carries the result (both built-in managers call it before they return); without
 * one the answer is the result. An empty slot answers UNSUPPORTED (FALSE for the predicates). */
AIOMgrError AIOMgr_Queue(AIOMgrHandle *handle, const struct iovec *entries, uint32_t numEntries,
                         bool isWrite, uint64_t offset, uint64_t numBytes, uint32_t token,
                         AIOMgrCompletion completion, void *completionData);
/* The ioctl's return value is the detail of a success. */
AIOMgrError AIOMgr_Ioctl(AIOMgrHandle *handle, uint32_t command, void *argument, uint32_t token,
                         AIOMgrCompletion completion, void *completionData);
AIOMgrError AIOMgr_IoctlSync(AIOMgrHandle *handle, uint32_t command, void *argument);
bool AIOMgr_Wait(AIOMgrHandle *handle, void *argument, void *pointer);
AIOMgrError AIOMgr_GetSize(AIOMgrHandle *handle, uint64_t *size);
AIOMgrError AIOMgr_Truncate(AIOMgrHandle *handle, uint64_t length);
AIOMgrError AIOMgr_Sync(AIOMgrHandle *handle);
bool AIOMgr_IsAsync(AIOMgrHandle *handle);
AIOMgrError AIOMgr_ForceSyncMode(AIOMgrHandle *handle, bool on);
bool AIOMgr_SupportsSize(AIOMgrHandle *handle, uint64_t offset);
AIOMgrError AIOMgr_GetAllocSize(AIOMgrHandle *handle, uint64_t *size, uint64_t *allocated);
AIOMgrError AIOMgr_SetAllocSize(AIOMgrHandle *handle, uint64_t size, AIOMgrCompletion completion,
                                void *completionData);
/* The FileIO flags of the open file. */
AIOMgrError AIOMgr_GetFlags(AIOMgrHandle *handle, uint32_t *flags);
/* The id of the file system holding the handle's open file (as File_GetUniqueFileSystemID
 * names it), found through the manager's descriptor: a new string, or NULL when the manager keeps
 * no descriptor or the id cannot be had. */
char *AIOMgr_GetFileSystemID(AIOMgrHandle *handle);

/*
 * Seams for tests and for the file layer.
 */
/* The ioctl the built-in managers run (as root for files opened with the privileged-ioctl
 * flag): ioctl(2) unless replaced. Returns the previous function; NULL restores ioctl(2). */
typedef int (*AIOMgrIoctlFn)(int fd, unsigned long command, void *argument);
AIOMgrIoctlFn AIOMgr_SetIoctlFunction(AIOMgrIoctlFn function);
/* The sleep between lock retries of AIOMgr_OpenWithRetry: Util_Usleep unless replaced. Returns
 * the previous function; NULL restores Util_Usleep. */
typedef void (*AIOMgrSleepFn)(uint64_t microseconds);
AIOMgrSleepFn AIOMgr_SetSleepFunction(AIOMgrSleepFn function);
