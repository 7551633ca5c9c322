/*
 * The file backend: every storage object without another backend's prefix is a file opened
 * through an AIO manager. Manager errors become storage-object errors here, and queued I/O and
 * ioctls pass through with the backend's own completion wrapper.
 */
#include <cerrno>
#include <cstdlib>
#include <new>

#include <sys/stat.h>

#include "aioMgr.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "objLibInt.h"
#include "poolCtx.h"
#include "posix.h"
#include "util.h"

namespace {

// One open file. The header must stay the first member, because the library holds only a pointer
// to it and FileBEOf casts that back. The struct and its handle record share a single allocation,
// so freeing the struct frees both.
struct FileBEObject {
  ObjLibObject header; /* backend descriptor, handle record */
  // The flags the manager reports after the open, or the access asked for if it reports 0.
  uint32_t openFlags;
  uint32_t reserved; /* 0 */
  // Owned by the object from a successful open until FileBEClose.
  AIOMgrHandle *aioHandle;
  // The object's own copy of the name, used for log lines and freed on close.
  char *path;
  /* the handle record area follows */
};

// Rounds the struct's size up so that the record behind it is aligned for any type. With an
// alignment of 16, a size of 41 gives (41 + 15) / 16 * 16 = 48, and a size of 48 stays 48.
constexpr size_t RecordOffset() {
  constexpr size_t alignment = alignof(std::max_align_t);
  return (sizeof(FileBEObject) + alignment - 1) / alignment * alignment;
}

/* What the backend keeps while a caller's completion is outstanding. */
struct FileBECmplWrapper {
  ObjLibCompletion completion;
  void *completionData;
};

/* Wrappers are reused rather than allocated per request. */
PoolCtx &FileBEWrapperPool() {
  // A function-local static is built on first use, and C++ makes that safe between threads, so the
  // pool doesn't depend on the order in which global objects are set up.
  static PoolCtx pool{sizeof(FileBECmplWrapper), 0, nullptr};
  return pool;
}

// Valid only for objects that FileBEOpen made. The operations rely on being called through this
// backend's table; the two handle functions at the end check the backend first.
FileBEObject *FileBEOf(ObjLibObject *object) {
  return reinterpret_cast<FileBEObject *>(object);
}

ObjLibError FromAIO(AIOMgrError error) {
  return ObjLib_MakeError(OBJLIB_AIOMGR, error);
}

// The log formats print with %Lu, which takes an unsigned long long; on some platforms uint64_t is
// a different type, and a variadic call wouldn't convert it.
unsigned long long Value(uint64_t value) {
  return static_cast<unsigned long long>(value);
}

// A request without a completion gets no wrapper, and callers then pass the manager a null
// function as well. Once made, a wrapper is returned to the pool exactly once: by the completion
// if the answer was asynchronous, otherwise by the function that submitted the request.
FileBECmplWrapper *FileBEWrap(ObjLibCompletion completion, void *completionData) {
  if (completion == nullptr) {
    return nullptr;
  }
  auto *wrapper = static_cast<FileBECmplWrapper *>(PoolCtx_Get(&FileBEWrapperPool()));
  wrapper->completion = completion;
  wrapper->completionData = completionData;
  return wrapper;
}

/* A manager that did not answer "asynchronous" did not call the completion: the wrapper goes. */
ObjLibError FileBEFinish(AIOMgrError answer, FileBECmplWrapper *wrapper, const char *format,
                         const char *operation, const char *path) {
  // After an asynchronous answer the wrapper belongs to the completion, which may already have run
  // and returned it, so it must not be touched here.
  if (AIOMgr_ErrorClass(answer) != AIOMGR_ERROR_ASYNC) {
    // An answer of 0 means the request finished at once, which needs no log line, but the wrapper
    // still has to go back.
    if (answer != 0) {
      Log(format, operation, path, AIOMgr_Err2String(answer), Value(answer));
    }
    if (wrapper != nullptr) {
      PoolCtx_Put(wrapper);
    }
  }
  return FromAIO(answer);
}

// Only creates the file and closes it again; no object comes out of it, and using the file takes a
// separate open. A placed name, when given, is used to create it, and the plain path then serves
// for the log too.
ObjLibError FileBECreate(ObjLibCreateParams *params, const FilePlacedName *placed) {
  FileIODescriptor file;
  FileIO_Init(&file);
  auto action = static_cast<FileIOOpenAction>(params->openAction);
  int mode = static_cast<int>(params->mode);
  FileIOResult result =
      placed != nullptr
          ? FileIO_CreatePlaced(&file, placed, params->path, params->access, action, mode)
          : FileIO_Create(&file, params->path, params->access, action, mode);
  if (result != FILEIO_SUCCESS) {
    return ObjLib_MakeError(OBJLIB_FILEIO, result);
  }
  // The mode given at creation is reduced by the process's umask, while fchmod sets it exactly:
  // 0666 under a umask of 022 would give 0644 without this step.
  if (params->chmodAfterCreate) {
    // On the open file: the name may no longer be the file just created.
    fchmod(file.fd, static_cast<mode_t>(params->mode));
  }
  ObjLibError error = 0;
  // A true result means that the close failed. The file exists by then, yet the create is reported
  // as failed.
  if (FileIO_Close(&file)) {
    Log("OBJLIB-FILEBE :Failed to close the file '%s' (%d)", params->path, 1);
    error = ObjLib_MakeError(OBJLIB_FILEIO, 1);
  }
  return error;
}

// Opens the manager's handle first and allocates the object last, so an early failure has at most
// the handle to undo. *object is written only on success.
ObjLibError FileBEOpen(ObjLibOpenParams *params, const FilePlacedName *placed, size_t recordSize,
                       ObjLibObject **object) {
  AIOMgrHandle *aioHandle = nullptr;
  AIOMgrError aioError =
      AIOMgr_OpenPlacedWithRetry(&aioHandle, placed, params->path, params->access,
                                 params->openAction, params->managerName, params->lockRetries);
  if (!AIOMgr_IsSuccess(aioError)) {
    ObjLibError error = FromAIO(aioError);
    Log("OBJLIB-FILEBE : %s: can't open '%s' : %s (%Lu).\n", "FileBEOpen", params->path,
        ObjLib_Err2String(error), Value(error));
    return error;
  }
  uint32_t flags = 0;
  aioError = AIOMgr_GetFlags(aioHandle, &flags);
  if (!AIOMgr_IsSuccess(aioError)) {
    ObjLibError error = FromAIO(aioError);
    Log("OBJLIB-FILEBE : %s: can't get the open flags '%s' : %s (%Lu).\n", "FileBEOpen",
        params->path, ObjLib_Err2String(error), Value(error));
    // No object owns the handle yet, so it has to be closed here or it would leak.
    AIOMgr_Close(aioHandle);
    return error;
  }
  // A manager that reports no flags leaves the requested access as the best answer for
  // FileBEGetOpenFlags.
  if (flags == 0) {
    flags = params->access;
  }
  // The record area is recordSize bytes long and must have room for at least an
  // ObjLibHandleRecord, which is constructed in it next.
  auto *made = static_cast<FileBEObject *>(Util_SafeCalloc(1, RecordOffset() + recordSize));
  auto *record = new (reinterpret_cast<char *>(made) + RecordOffset()) ObjLibHandleRecord{};
  // Object and record point at each other, so either can be reached from the other; both addresses
  // stay fixed, since the block is never moved.
  record->object = &made->header;
  // This pointer marks the object as a file object; FileBEAIOHandle and FileBESyncReadHandle test
  // it before they cast.
  made->header.backend = &fileBE;
  made->header.record = record;
  made->openFlags = flags;
  made->reserved = 0;
  made->aioHandle = aioHandle;
  made->path = Util_SafeStrdup(params->path);
  *object = &made->header;
  return 0;
}

// The object is freed even when the manager reports an error, so the caller must not use it or
// close it again after either result. The handle record lies in the same block and goes with it.
ObjLibError FileBEClose(ObjLibObject *object) {
  FileBEObject *file = FileBEOf(object);
  ObjLibError error = FromAIO(AIOMgr_Close(file->aioHandle));
  if (!ObjLib_IsSuccess(error)) {
    Log("OBJLIB-FILEBE : %s: could not close handle: %Lu\n", "FileBEClose", Value(error));
  }
  free(file->path);
  free(file);
  return error;
}

uint32_t FileBEGetOpenFlags(ObjLibObject *object) {
  return FileBEOf(object)->openFlags;
}

ObjLibError FileBEUnlink(const char *path, const FilePlacedName *placed, void *) {
  if ((placed != nullptr ? File_UnlinkPlaced(placed) : File_Unlink(path)) == -1) {
    // Saved before any other call can overwrite errno. If it is 0 although the unlink failed, EIO
    // takes its place, so the error never carries an errno of 0.
    int savedErrno = errno;
    ObjLibError error =
        ObjLib_MakeError(OBJLIB_ERRNO, static_cast<uint32_t>(savedErrno != 0 ? savedErrno : EIO));
    Log("OBJLIB-FILEBE :%s : Failed to unlink the file '%s' : %Lu\n", "FileBEUnlink", path,
        Value(error));
    return error;
  }
  return 0;
}

ObjLibError FileBEQueue(ObjLibObject *object, ObjLibIORequest *request) {
  FileBEObject *file = FileBEOf(object);
  /* The completion may close the object inside the call: keep what the log line needs. */
  const char *path = file->path;
  // If this is null, the manager is given neither function nor data: FileBEAIOMgrCmplFn reads its
  // wrapper without a test and must not be called with a null one.
  FileBECmplWrapper *wrapper = FileBEWrap(request->completion, request->completionData);
  AIOMgrError answer =
      AIOMgr_Queue(file->aioHandle, request->entries, request->numEntries, request->isWrite != 0,
                   request->offset, request->numBytes, request->token,
                   wrapper != nullptr ? FileBEAIOMgrCmplFn : nullptr, wrapper);
  return FileBEFinish(answer, wrapper,
                      "OBJLIB-FILEBE : %s: could not queue the operation on '%s' : %s (%Lu)\n",
                      "FileBEQueue", path);
}

// Follows the same course as FileBEQueue, including who returns the wrapper; only the manager's
// call and the log text differ.
ObjLibError FileBEIoctl(ObjLibObject *object, ObjLibIoctlRequest *request) {
  FileBEObject *file = FileBEOf(object);
  const char *path = file->path;
  FileBECmplWrapper *wrapper = FileBEWrap(request->completion, request->completionData);
  AIOMgrError answer =
      AIOMgr_Ioctl(file->aioHandle, request->command, request->argument, request->token,
                   wrapper != nullptr ? FileBEAIOMgrCmplFn : nullptr, wrapper);
  return FileBEFinish(answer, wrapper,
                      "OBJLIB-FILEBE : %s: ioctl operation failed on '%s' : %s (%Lu)\n",
                      "FileBEIoctl", path);
}

bool FileBEWait(ObjLibObject *object, void *argument, void *pointer) {
  return AIOMgr_Wait(FileBEOf(object)->aioHandle, argument, pointer);
}

ObjLibError FileBETruncate(ObjLibObject *object, uint64_t length) {
  FileBEObject *file = FileBEOf(object);
  AIOMgrError answer = AIOMgr_Truncate(file->aioHandle, length);
  if (!AIOMgr_IsSuccess(answer)) {
    Log("OBJLIB-FILEBE : %s: could not truncate the file '%s' : (%Lu)\n", "FileBETruncate",
        file->path, Value(answer));
  }
  return FromAIO(answer);
}

ObjLibError FileBEGetAllocSize(ObjLibObject *object, uint64_t *size, uint64_t *allocated) {
  FileBEObject *file = FileBEOf(object);
  AIOMgrError answer = AIOMgr_GetAllocSize(file->aioHandle, size, allocated);
  if (!AIOMgr_IsSuccess(answer)) {
    Log("OBJLIB-FILEBE : %s: could not get size for '%s' : (%Lu)\n", "FileBEGetAllocSize",
        file->path, Value(answer));
  }
  return FromAIO(answer);
}

// Works on a name without an open object, so no manager is involved and the error is reported as a
// file I/O one, unlike in FileBEGetAllocSize.
ObjLibError FileBEGetAllocSizeByPath(const char *path, uint64_t *size, uint64_t *allocated) {
  FileIOResult result = FileIO_GetAllocSizeByPath(path, size, allocated);
  if (result != FILEIO_SUCCESS) {
    Log("OBJLIB-FILEBE : %s: could not get size for '%s' : %d\n", "FileBEGetAllocSizeByPath", path,
        result);
  }
  return ObjLib_MakeError(OBJLIB_FILEIO, result);
}

ObjLibError FileBESetAllocSize(ObjLibObject *object, uint64_t size, ObjLibCompletion completion,
                               void *completionData) {
  FileBEObject *file = FileBEOf(object);
  FileBECmplWrapper *wrapper = FileBEWrap(completion, completionData);
  AIOMgrError answer = AIOMgr_SetAllocSize(
      file->aioHandle, size, wrapper != nullptr ? FileBEAIOMgrCmplFn : nullptr, wrapper);
  // The same rule for the wrapper as in FileBEFinish, written out here because this log line has
  // neither the path nor the error text which that function passes to its format.
  if (AIOMgr_ErrorClass(answer) != AIOMGR_ERROR_ASYNC) {
    if (answer != 0) {
      Log("OBJLIB-FILEBE : %s: could not set alloc size (%Lu)\n", "FileBESetAllocSize",
          Value(answer));
    }
    if (wrapper != nullptr) {
      PoolCtx_Put(wrapper);
    }
  }
  return FromAIO(answer);
}

ObjLibError FileBESupportsSize(ObjLibObject *object, uint64_t size) {
  /* The answer is "not supported" when the file CAN be positioned at size; callers rely on it. */
  return AIOMgr_SupportsSize(FileBEOf(object)->aioHandle, size) ? ObjLibError{OBJLIB_UNSUPPORTED}
                                                                : ObjLibError{0};
}

ObjLibError FileBEIsHandleAsync(ObjLibObject *object, bool *isAsync) {
  *isAsync = AIOMgr_IsAsync(FileBEOf(object)->aioHandle);
  return 0;
}

ObjLibError FileBESync(ObjLibObject *object) {
  FileBEObject *file = FileBEOf(object);
  ObjLibError error = FromAIO(AIOMgr_Sync(file->aioHandle));
  if (!ObjLib_IsSuccess(error)) {
    Log("OBJLIB-FILEBE :Failed to sync '%s': %s (%Lu).\n", file->path, ObjLib_Err2String(error),
        Value(error));
  }
  return error;
}

ObjLibError FileBEForceSyncMode(ObjLibObject *object, bool on) {
  AIOMgr_ForceSyncMode(FileBEOf(object)->aioHandle, on);
  return 0;
}

bool FileBEPathExists(const char *path) {
  return File_Exists(path);
}

}  // namespace

// Called by the manager when an asynchronous request ends. It turns the manager's error into a
// storage-object one and passes the token and byte count on unchanged.
void FileBEAIOMgrCmplFn(void *wrapperData, uint32_t token, uint64_t bytesTransferred,
                        uint64_t aioError) {
  auto *wrapper = static_cast<FileBECmplWrapper *>(wrapperData);
  // Both fields are copied out before the wrapper goes back to the pool, since another request may
  // take it at once. Returning it before the call also lets a completion that queues more I/O
  // reuse it.
  ObjLibCompletion completion = wrapper->completion;
  void *completionData = wrapper->completionData;
  PoolCtx_Put(wrapper);
  if (completion != nullptr) {
    completion(completionData, token, bytesTransferred, FromAIO(aioError));
  }
}

// The functions above have no linkage outside this file, so the library reaches them through this
// table. A new operation has to be entered here to take effect.
const ObjLibBackendOps fileBEOps = {
    .create = FileBECreate,
    .open = FileBEOpen,
    .close = FileBEClose,
    .getOpenFlags = FileBEGetOpenFlags,
    .unlink = FileBEUnlink,
    .queue = FileBEQueue,
    .ioctl = FileBEIoctl,
    .wait = FileBEWait,
    .truncate = FileBETruncate,
    .getAllocSize = FileBEGetAllocSize,
    .getAllocSizeByPath = FileBEGetAllocSizeByPath,
    .setAllocSize = FileBESetAllocSize,
    .supportsSize = FileBESupportsSize,
    .isHandleAsync = FileBEIsHandleAsync,
    .sync = FileBESync,
    .forceSyncMode = FileBEForceSyncMode,
    .pathExists = FileBEPathExists,
};

// Null tells the caller that the object belongs to another backend. The handle stays owned by the
// object and must not be closed or kept past its close.
AIOMgrHandle *FileBEAIOHandle(ObjLibObject *object) {
  return object->backend == &fileBE ? FileBEOf(object)->aioHandle : nullptr;
}

// Gives the handle only for a file whose manager is not asynchronous. Null covers both another
// backend and an asynchronous handle, and the caller can't tell which.
AIOMgrHandle *FileBESyncReadHandle(ObjLibObject *object) {
  if (object->backend != &fileBE) {
    return nullptr;
  }
  AIOMgrHandle *handle = FileBEOf(object)->aioHandle;
  return AIOMgr_IsAsync(handle) ? nullptr : handle;
}
