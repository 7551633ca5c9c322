/*
 * Storage objects: files (and, by path prefix, other object kinds) opened by path and served
 * through a backend's operation table, each known to its users by a 32-bit handle id.
 */
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fileIO.h"

/* code | detail << 16: the code is the low byte (bits 8..15 are zero), the detail is the lower
 * layer's value (an AIO error for code 1, a FileIO result for 2, an errno for 3). Success is a
 * zero low byte. */
typedef uint64_t ObjLibError;

enum ObjLibErrorCode : uint32_t {
  OBJLIB_SUCCESS = 0,
  OBJLIB_AIOMGR = 1,
  OBJLIB_FILEIO = 2,
  OBJLIB_ERRNO = 3,
  OBJLIB_READEOF = 4,
  OBJLIB_READONLY = 5,
  OBJLIB_INVALOBJID = 6,
  OBJLIB_INVALID = 7,
  OBJLIB_INVALIDBE = 8,
  OBJLIB_UNSUPPORTED = 9,
  OBJLIB_UNSUPPORTEDVERSION = 10,
  OBJLIB_UNINIT = 11,
};

/* The asynchronous answer: code 1 carrying the AIO "asynchronous" class; the completion carries
 * the result. */
constexpr ObjLibError OBJLIB_ASYNC = 0x10001;

inline uint32_t ObjLib_ErrorCode(ObjLibError error) {
  return static_cast<uint32_t>(error & 0xFF);
}
inline uint64_t ObjLib_ErrorDetail(ObjLibError error) {
  return error >> 16;
}
inline bool ObjLib_IsSuccess(ObjLibError error) {
  return (error & 0xFF) == 0;
}

/* Builds an error so that equal conditions give equal values. Code 2 (FileIO result): success,
 * the generic result becomes code 3 with the current errno, end of file code 4. Code 3 (errno):
 * 0 is success. Code 1 (AIO error): success, errno and FileIO classes as above, end of file code
 * 4, unsupported code 9. Any other code: code | detail << 16. */
ObjLibError ObjLib_MakeError(uint32_t code, uint64_t detail);

/* The code's text with its message id (static); codes 1 to 3 give the lower layer's text. */
const char *ObjLib_Err2MsgString(ObjLibError error);
/* The same text without the message id. */
const char *ObjLib_Err2String(ObjLibError error);

/*
 * Objects, backends and requests.
 */
struct ObjLibBackend;
struct ObjLibHandleRecord;

/* Called once per request, possibly before the call that queued it returns. */
typedef void (*ObjLibCompletion)(void *completionData, uint32_t token, uint64_t bytesTransferred,
                                 ObjLibError error);

/* The head of every backend's object: its backend and its handle record, which the backend keeps
 * inside the same allocation. */
struct ObjLibObject {
  const ObjLibBackend *backend;
  ObjLibHandleRecord *record;
};

/* The registry's value for a handle id. The use count is raised while an operation runs on the
 * handle and, for I/O with a completion, until the completion has run. */
struct ObjLibHandleRecord {
  ObjLibObject *object;
  uint32_t openFlags;
  std::atomic<int32_t> useCount;
};

struct ObjLibOpenParams {
  const char *path;
  uint32_t access;         /* FileIO access flags */
  uint32_t openAction;     /* FileIO open action */
  uint32_t lockRetries;    /* retries of an open refused by a file lock */
  const char *managerName; /* AIO manager; NULL: "Simple" */
  uint32_t extra[3];       /* callers' further words; no backend reads them */
};

/* Extension parameters of an object. */
struct ObjLibExtParams {
  char *text;           /* owned, or NULL */
  uint32_t objectType;  /* 1 to 4 */
  uint32_t objectClass; /* 1 to 3 */
  uint32_t wordA;
  uint32_t wordB;
  uintptr_t backendWords[2];
};

struct ObjLibCreateParams {
  const char *path;
  uint32_t unused[4];
  uint32_t openAction; /* FileIO open action: create-safe (3) or create-empty (4) */
  uint32_t unused2;
  uint32_t access; /* FileIO access flags */
  uint32_t mode;   /* permission bits */
  uint32_t chmodAfterCreate;
  ObjLibExtParams *extParams;
};

/* A vectored transfer. ObjLib_Queue replaces the completion and its data with its own wrapper. */
struct ObjLibIORequest {
  const struct iovec *entries;
  uint32_t numEntries;
  uint32_t isWrite; /* non-zero: write */
  uint64_t offset;  /* bytes into the object */
  uint64_t numBytes;
  uint32_t token; /* handed back to the completion */
  ObjLibCompletion completion;
  void *completionData;
};

/* Callers zero it before filling what they use. */
struct ObjLibIoctlRequest {
  uint32_t unused[2];
  uint32_t token;
  ObjLibCompletion completion;
  void *completionData;
  uint32_t command;
  void *argument;
  uint32_t unused2[2];
};

/* A backend's operations; an empty slot (NULL) answers "not supported" unless the operation says
 * otherwise. */
struct ObjLibBackendOps {
  ObjLibError (*init)(void) = nullptr;
  void (*exit)(void) = nullptr;
  ObjLibError (*create)(ObjLibCreateParams *params, const FilePlacedName *placed) = nullptr;
  /* Makes the object with a handle record area of recordSize bytes whose first word it sets. The
   * create, open and unlink of a name a judge placed get it as placed (else NULL): they act on
   * that name in its held directory, no link followed, and never through params->path. */
  ObjLibError (*open)(ObjLibOpenParams *params, const FilePlacedName *placed, size_t recordSize,
                      ObjLibObject **object) = nullptr;
  ObjLibError (*close)(ObjLibObject *object) = nullptr;
  uint32_t (*getOpenFlags)(ObjLibObject *object) = nullptr;
  ObjLibError (*unlink)(const char *path, const FilePlacedName *placed, void *argument) = nullptr;
  ObjLibError (*queue)(ObjLibObject *object, ObjLibIORequest *request) = nullptr;
  ObjLibError (*ioctl)(ObjLibObject *object, ObjLibIoctlRequest *request) = nullptr;
  bool (*wait)(ObjLibObject *object, void *argument, void *pointer) = nullptr;
  ObjLibError (*truncate)(ObjLibObject *object, uint64_t length) = nullptr;
  ObjLibError (*getAllocSize)(ObjLibObject *object, uint64_t *size, uint64_t *allocated) = nullptr;
  ObjLibError (*getAllocSizeByPath)(const char *path, uint64_t *size,
                                    uint64_t *allocated) = nullptr;
  ObjLibError (*setAllocSize)(ObjLibObject *object, uint64_t size, ObjLibCompletion completion,
                              void *completionData) = nullptr;
  ObjLibError (*supportsSize)(ObjLibObject *object, uint64_t size) = nullptr;
  ObjLibError (*isHandleAsync)(ObjLibObject *object, bool *isAsync) = nullptr;
  ObjLibError (*sync)(ObjLibObject *object) = nullptr;
  ObjLibError (*forceSyncMode)(ObjLibObject *object, bool on) = nullptr;
  bool (*pathExists)(const char *path) = nullptr;
  void (*unused19)(void) = nullptr;
  void (*unused20)(void) = nullptr;
  ObjLibError (*translatePath)(const char *path, void *inputA, void *inputB, void **outputA,
                               void **outputB, void **outputC, char **newPath) = nullptr;
  ObjLibError (*createExtParams)(const char *path, void *argument,
                                 ObjLibExtParams *params) = nullptr;
  ObjLibError (*getExtParams)(const char *path, ObjLibExtParams *params) = nullptr;
  ObjLibError (*copyExtParams)(const ObjLibExtParams *source, ObjLibExtParams *copy) = nullptr;
  ObjLibError (*cloneExtParams)(const ObjLibExtParams *source, const char *destinationPath,
                                void *argument, ObjLibExtParams *params) = nullptr;
  void (*freeExtParams)(ObjLibExtParams *params) = nullptr;
  ObjLibError (*handleExtOp)(ObjLibObject *object, void *request) = nullptr;
};

/* Backend types. */
enum ObjLibObjectType : uint32_t {
  OBJLIB_TYPE_DEFAULT = 1, /* files: every path without another type's prefix */
  OBJLIB_TYPE_VBLOB = 2,
  OBJLIB_TYPE_QUIL = 3,
  OBJLIB_TYPE_FERL = 4,
  OBJLIB_TYPE_INVALID = 5,
};

struct ObjLibBackend {
  uint32_t type;
  const ObjLibBackendOps *ops;
  uint8_t extentFileRequired;
};

/* The four backends; only the file backend has operations. */
extern const ObjLibBackend fileBE;
extern const ObjLibBackend vblobBE;
extern const ObjLibBackend quilObjBE;
extern const ObjLibBackend ferlObjBE;

/* Counted: only the first init and the last exit do anything. The first init also initialises
 * the AIO managers. */
bool ObjLib_Init(void);
void ObjLib_Exit(void);

/* Opens the path through its backend and gives a new handle id (from 1, never 0). */
ObjLibError ObjLib_Open(ObjLibOpenParams *params, uint32_t *handleId);
/* Removes the id and closes the object; the id is left in *handleId. */
ObjLibError ObjLib_Close(uint32_t *handleId);
ObjLibError ObjLib_Create(ObjLibCreateParams *params);
ObjLibError ObjLib_Unlink(const char *path, void *argument);

/* A judge of the paths the calling thread opens, creates or removes through this library (write
 * is set for every change: a writable open, a creating or emptying action, a create, an unlink).
 * With followLast it judges the name as it resolves, a last name that is a link followed; without
 * it the name itself (its directory resolved, the last name as written), for a step on the name
 * such as its removal. A judge that gives back (in *resolved, allocated) the absolute path it
 * judged has that path placed and nothing else (see ObjLib_JudgePath). A refusal fails the call
 * with errno EACCES before the path is touched. A server that opens disks on a peer's behalf sets
 * one for the time of that work; NULL removes it. The previous judge and its data are given back
 * in the out arguments when these are not NULL. While a judge is set, ObjLib_JudgePath is the
 * file layer's placer too (FileIO_SetPlacer), so the locks and by-name steps of the file layer on
 * a disk's files are made in what the judge placed. */
typedef bool (*ObjLibPathJudge)(void *data, const char *path, bool write, bool followLast,
                                char **resolved);
void ObjLib_SetPathJudge(ObjLibPathJudge judge, void *data, ObjLibPathJudge *previous,
                         void **previousData);

/* Judges path (write for a change, followLast as the judge takes it) by the calling thread's
 * judge and places what it judged: 0 with *judged the judged directory held open (O_PATH) and
 * confirmed through that descriptor to be the judged one, and the last name within it (a value
 * the caller releases with FileIO_ReleasePlaced); 0 with *judged empty when the thread has no
 * judge or the judge left the path as given; else an errno (EACCES when refused or when the
 * judged directory changed). Code that opens, creates or removes files of a disk outside this
 * library calls it too, so that every file of a disk meets the same judge. */
int ObjLib_JudgePath(const char *path, bool write, bool followLast, FilePlacedName *judged);
/* After a step on a judged name failed: true when its last name is now a link (a swap). */
bool ObjLib_JudgedIsLink(const FilePlacedName *judged);
/* The same for files of a disk opened, removed or renamed without this library (a change
 * tracker, a digest): judged first, then reached as judged, through the value the judge placed.
 * The open takes the name as the judge follows it, or with FILEIO_OPEN_ACCESS_NOFOLLOW the name
 * itself (a link there fails it, FILEIO_ERROR with errno ELOOP); the removal and the move take the
 * names themselves (a link goes, or is replaced, as a link). Results as FileIO_Open, File_Unlink
 * and File_Move (with errno EACCES for a refusal). */
struct FileIODescriptor;
int ObjLib_JudgedFileOpen(struct FileIODescriptor *file, const char *path, uint32_t access,
                          int action);
int ObjLib_JudgedUnlink(const char *path);
bool ObjLib_JudgedMove(const char *from, const char *to, bool *asRename);
/* ObjLib_JudgedMove of the file open in file, which stands at from (File_MoveHeldPlaced): from
 * showing another file is refused, and across file systems the open file's content is copied,
 * never from's name opened again; file then holds the copy, opened read-write. */
bool ObjLib_JudgedMoveHeld(struct FileIODescriptor *file, const char *from, const char *to,
                           bool *asRename);
/* Test seam: called between a judge's check and the open of what it judged, with the path. */
extern void (*objLib_BeforeJudgedOpenHook)(const char *path);

/* Per-handle operations. An id not in the registry gives INVALID; an empty slot UNSUPPORTED.
 * Queue, ioctl and set-allocation-size with a completion answer OBJLIB_ASYNC and report through
 * the completion (also their failures to start); without one they answer the result. */
ObjLibError ObjLib_Queue(uint32_t handleId, ObjLibIORequest *request);
/* Reads of an object that its manager does on the calling thread, found once instead of in the
 * registry at every request: NULL when the object's reads must be queued (a backend other than
 * files, a manager that completes on its own threads). Valid while the object stays open. */
struct ObjLibSyncReader;
ObjLibSyncReader *ObjLib_GetSyncReader(uint32_t handleId);
/* Reads numBytes at offset into the entries, as ObjLib_Queue without a completion does; true
 * only when all of them arrived. */
bool ObjLib_ReadSync(ObjLibSyncReader *reader, const struct iovec *entries, uint32_t numEntries,
                     uint64_t offset, uint64_t numBytes);
ObjLibError ObjLib_Ioctl(uint32_t handleId, ObjLibIoctlRequest *request);
bool ObjLib_Wait(uint32_t handleId, void *argument, void *pointer);
ObjLibError ObjLib_Truncate(uint32_t handleId, uint64_t length);
ObjLibError ObjLib_GetAllocSize(uint32_t handleId, uint64_t *size, uint64_t *allocated);
ObjLibError ObjLib_GetSize(uint32_t handleId, uint64_t *size);
/* The id of the file system holding an open file object (File_GetUniqueFileSystemID's text),
 * found through its open descriptor; a new string, or NULL for other objects or when unknown. */
char *ObjLib_GetFileSystemID(uint32_t handleId);
ObjLibError ObjLib_SetAllocSize(uint32_t handleId, uint64_t size, ObjLibCompletion completion,
                                void *completionData);
/* The file backend answers UNSUPPORTED when the object can be positioned at size and success
 * when it cannot. */
ObjLibError ObjLib_SupportsSize(uint32_t handleId, uint64_t size);
ObjLibError ObjLib_IsHandleAsync(uint32_t handleId, bool *isAsync);
ObjLibError ObjLib_Sync(uint32_t handleId);
ObjLibError ObjLib_ForceSyncMode(uint32_t handleId, bool on);
ObjLibError ObjLib_HandleExtOp(uint32_t handleId, void *request);

/* By path. */
ObjLibError ObjLib_GetAllocSizeByPath(const char *path, uint64_t *size, uint64_t *allocated);
bool ObjLib_PathExists(const char *path);
/* TRUE when the path has none of the other types' prefixes. */
bool ObjLib_IsDefaultType(const char *path);
ObjLibError ObjLib_GetObjectType(const char *path, uint32_t *type);
/* No backend translates: *newPath becomes NULL. */
ObjLibError ObjLib_TranslatePath(const char *path, void *inputA, void *inputB, void **outputA,
                                 void **outputB, void **outputC, char **newPath);

/* By type. */
ObjLibError ObjLib_IsExtentFileRequired(uint32_t type, bool *required);
/* Type 1 for every directory once initialised. */
ObjLibError ObjLib_GetDefaultObjectType(const char *directory, uint32_t *type);
/* The type's name ("default", "vblob", "quil", "ferl"), "invalid" for any other. */
const char *ObjLib_GetTypeName(uint32_t type);
/* New text of the type's path prefix: its name and "://". */
char *ObjLib_GetTypePrefix(uint32_t type);
/* 1 to 4 by name ignoring case; 5 for any other name or none. */
uint32_t ObjLib_TypeFromName(const char *name);

/* Extension parameters: new records, released with ObjLib_FreeExtParams. */
ObjLibError ObjLib_CreateExtParams(const char *path, uint32_t type, uint32_t objectClass,
                                   const char *text, uint32_t wordA, uint32_t wordB, void *argument,
                                   ObjLibExtParams **params);
ObjLibError ObjLib_GetExtParams(const char *path, ObjLibExtParams **params);
ObjLibError ObjLib_CopyExtParams(const ObjLibExtParams *source, ObjLibExtParams **copy);
ObjLibError ObjLib_CloneExtParams(const ObjLibExtParams *source, const char *sourcePath,
                                  const char *destinationPath, uint32_t type, const char *text,
                                  uint32_t wordA, uint32_t wordB, void *argument,
                                  ObjLibExtParams **params);
void ObjLib_FreeExtParams(ObjLibExtParams **params);

/* The completion the library puts in place of a caller's; data is its wrapper. */
void ObjLibCmplFn(void *wrapper, uint32_t token, uint64_t bytesTransferred, ObjLibError error);
/* The completion the file backend hands to the AIO managers; data is its wrapper. */
void FileBEAIOMgrCmplFn(void *wrapper, uint32_t token, uint64_t bytesTransferred,
                        uint64_t aioError);
