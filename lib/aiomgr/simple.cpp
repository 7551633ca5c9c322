/*
 * The "Simple" AIO manager: synchronous I/O through FileIO, one positioned vectored call per
 * request (the seek and the transfer in one system call), the completion run before the call
 * returns. Its slots other than open, queue and exit also serve "Unbuf".
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <new>

#include "aioMgrInt.h"
#include "fileIO.h"
#include "id.h"
#include "log.h"
#include "panic.h"

/* [[gnu::hot]]: on the synchronous disk read path (why: lib/divuvov/diskIO.cpp, CountUp). */
[[gnu::hot]] void SimpleIOCount(AIOMgrStats *stats, bool isWrite, uint64_t numBytes) {
  // SimpleQueue and UnbufQueue count before the transfer with the size asked for, so a failed or
  // short request adds its full numBytes. Relaxed order is enough, because no other data is
  // published through these counters.
  if (isWrite) {
    stats->writes.fetch_add(1, std::memory_order_relaxed);
    stats->bytesWritten.fetch_add(numBytes, std::memory_order_relaxed);
  } else {
    stats->reads.fetch_add(1, std::memory_order_relaxed);
    stats->bytesRead.fetch_add(numBytes, std::memory_order_relaxed);
  }
}

// With a completion, the real error goes to the callback alone and the caller sees ASYNC, even
// though the request is already over. Whatever the callback releases is gone by the time this
// returns.
[[gnu::hot]] AIOMgrError SimpleIOComplete(AIOMgrCompletion completion, void *completionData,
                                          uint32_t token, uint64_t bytesTransferred,
                                          AIOMgrError error) {
  if (completion == nullptr) {
    return error;
  }
  completion(completionData, token, bytesTransferred, error);
  return AIOMGR_ERROR_ASYNC;
}

[[gnu::hot]] AIOMgrError SimpleIOTransfer(FileIODescriptor *file, const struct iovec *entries,
                                          uint32_t numEntries, bool isWrite, uint64_t offset,
                                          uint64_t numBytes, uint64_t *transferred) {
  /* One positioned call does the seek and the transfer in a single system call. */
  FileIOResult result = isWrite ? FileIO_Pwritev(file, entries, static_cast<int>(numEntries),
                                                 offset, static_cast<size_t>(numBytes))
                                : FileIO_Preadv(file, entries, static_cast<int>(numEntries), offset,
                                                static_cast<size_t>(numBytes));
  // The three cases set *transferred to the full size, the part before the end of the file, or 0
  // after another failure. No call that could change errno follows a plain FileIO failure before
  // AIOMgr_MakeError reads it.
  if (result == FILEIO_SUCCESS) {
    *transferred = numBytes;
  } else if (result == FILEIO_READ_ERROR_EOF && !isWrite) {
    /* The read stopped at the end of the file: everything up to it arrived. */
    int64_t size = FileIO_GetSize(file);
    // With a size of 1000, a read of 512 bytes at offset 900 reports 100 bytes. At offset 1000 or
    // beyond, or when the size cannot be read, it reports 0. The subtraction is reached when size
    // is above offset, so it cannot wrap.
    uint64_t available =
        size > 0 && static_cast<uint64_t>(size) > offset ? static_cast<uint64_t>(size) - offset : 0;
    *transferred = available < numBytes ? available : numBytes;
  } else {
    *transferred = 0;
  }
  // A read cut short by the end of the file still answers ENDOFFILE, together with the bytes that
  // did arrive.
  return AIOMgr_MakeError(AIOMGR_ERROR_FILEIO, result);
}

AIOMgrError SimpleIOOpenFile(AIOMgrNode *node, AIOMgrHandle *handle, const FilePlacedName *placed,
                             const char *path, uint32_t access, uint32_t openAction) {
  // Built in place in the memory the handle carries, which is why the managers report
  // sizeof(SimpleIOFile) as their handle size.
  SimpleIOFile *file = new (handle->handleArea) SimpleIOFile;
  // The private area is read as AIOMgrStats whichever manager opens the file, so a manager's
  // private structure must begin with its statistics.
  file->stats = static_cast<AIOMgrStats *>(node->privateArea);
  file->syncModeCount.store(0, std::memory_order_relaxed);
  FileIO_Init(&file->file);
  // Counted before the attempt, so failed opens are in the total too.
  file->stats->opens.fetch_add(1, std::memory_order_relaxed);
  /* Opened without blocking, so that a FIFO planted where a disk file should be cannot hang the
   * open; only regular files and devices hold disk data. */
  auto action = static_cast<FileIOOpenAction>(openAction);
  FileIOResult result = placed != nullptr
                            ? FileIO_CreatePlaced(&file->file, placed, path,
                                                  access | FILEIO_OPEN_NONBLOCK, action, 0600)
                            : FileIO_Open(&file->file, path, access | FILEIO_OPEN_NONBLOCK, action);
  if (result != FILEIO_SUCCESS) {
    return AIOMgr_MakeError(AIOMGR_ERROR_FILEIO, result);
  }
  struct stat info;
  // The check is made on the open descriptor and not on the path, so it judges the very file that
  // later I/O will use. A refused file is closed again before the error is returned.
  if (fstat(file->file.fd, &info) != 0 ||
      !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode) || S_ISCHR(info.st_mode))) {
    FileIO_Close(&file->file);
    Log("AIOMGR: '%s' is neither a file nor a device.\n", path);
    return AIOMgr_MakeError(AIOMGR_ERROR_ERRNO, EINVAL);
  }
  int flags = fcntl(file->file.fd, F_GETFL);
  // The flag was added for the open alone, so it is removed again unless the caller asked for it.
  // If the flags cannot be read, the descriptor is left as it is.
  if (flags >= 0 && (access & FILEIO_OPEN_NONBLOCK) == 0) {
    fcntl(file->file.fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return AIOMgr_MakeError(AIOMGR_ERROR_FILEIO, result);
}

AIOMgrError SimpleIOClose(AIOMgrHandle *handle) {
  // FileIO_Close answers true on failure, the reverse of FileIO_Truncate below, so the two
  // conditionals have their results the other way round.
  return FileIO_Close(&SimpleIOFileOf(handle)->file) ? AIOMgrErrnoError() : AIOMgrError{0};
}

AIOMgrError SimpleIOIoctl(AIOMgrHandle *handle, uint32_t command, void *argument, uint32_t token,
                          AIOMgrCompletion completion, void *completionData) {
  SimpleIOFile *file = SimpleIOFileOf(handle);
  file->stats->ioctls.fetch_add(1, std::memory_order_relaxed);
  // Root is taken just for the ioctl itself, and for descriptors opened with the privileged flag.
  // It is given up before the completion runs, so the callback does not run as root.
  bool asRoot = (FileIO_GetFlags(&file->file) & FILEIO_OPEN_PRIVILEGED_IOCTL) != 0;
  uid_t savedUid = asRoot ? Id_BeginRoot() : static_cast<uid_t>(-1);
  int result = AIOMgrRunIoctl(file->file.fd, command, argument);
  // The errno is turned into an error before Id_EndRoot, whose own system calls could overwrite
  // it. A result of zero or more travels as the detail of SUCCESS, so a positive one makes the
  // whole value nonzero: callers have to look at the class.
  AIOMgrError error = result < 0
                          ? AIOMgrErrnoError()
                          : AIOMgr_MakeError(AIOMGR_ERROR_SUCCESS, static_cast<uint32_t>(result));
  if (asRoot) {
    Id_EndRoot(savedUid);
  }
  return SimpleIOComplete(completion, completionData, token, 0, error);
}

// There is nothing to wait for, because a request is finished before its queue call returns.
bool SimpleIOWait(AIOMgrHandle *, void *, void *) {
  return false;
}

AIOMgrError SimpleIOGetSize(AIOMgrHandle *handle, uint64_t *size) {
  int64_t fileSize = FileIO_GetSize(&SimpleIOFileOf(handle)->file);
  // On failure *size is left untouched.
  if (fileSize < 0) {
    return AIOMgrErrnoError();
  }
  *size = static_cast<uint64_t>(fileSize);
  return 0;
}

AIOMgrError SimpleIOTruncate(AIOMgrHandle *handle, uint64_t length) {
  return FileIO_Truncate(&SimpleIOFileOf(handle)->file, length) ? AIOMgrError{0}
                                                                : AIOMgrErrnoError();
}

AIOMgrError SimpleIOSync(AIOMgrHandle *handle) {
  return FileIO_Sync(&SimpleIOFileOf(handle)->file) == 0 ? AIOMgrError{0} : AIOMgrErrnoError();
}

bool SimpleIOIsAsync(AIOMgrHandle *) {
  return false;
}

AIOMgrError SimpleIOForceSyncMode(AIOMgrHandle *handle, bool on) {
  // A count and not a flag, so nested requests add up and each "on" needs its own "off".
  SimpleIOFileOf(handle)->syncModeCount.fetch_add(on ? 1 : -1, std::memory_order_relaxed);
  return 0;
}

void SimpleIOCallAll(AIOMgrNode *) {}

bool SimpleIOSupportsSize(AIOMgrHandle *handle, uint64_t offset) {
  return FileIO_SupportsFileSize(&SimpleIOFileOf(handle)->file, offset);
}

AIOMgrError SimpleIOGetAllocSize(AIOMgrHandle *handle, uint64_t *size, uint64_t *allocated) {
  return AIOMgr_MakeError(AIOMGR_ERROR_FILEIO,
                          FileIO_GetAllocSize(&SimpleIOFileOf(handle)->file, size, allocated));
}

AIOMgrError SimpleIOGetFlags(AIOMgrHandle *handle, uint32_t *flags) {
  *flags = FileIO_GetFlags(&SimpleIOFileOf(handle)->file);
  return 0;
}

void SimpleIOLogStats(const AIOMgrStats *stats, const char *prefix) {
  int32_t opens = stats->opens.load();
  // A manager that opened no file stays silent at exit.
  if (opens == 0) {
    return;
  }
  Log("%s : stat o=%d r=%d w=%d i=%d br=%Ld bw=%Ld\n", prefix, opens, stats->reads.load(),
      stats->writes.load(), stats->ioctls.load(), static_cast<long long>(stats->bytesRead.load()),
      static_cast<long long>(stats->bytesWritten.load()));
}

namespace {

void SimpleSizes(size_t *privateSize, size_t *handleSize) {
  *privateSize = sizeof(AIOMgrStats);
  *handleSize = sizeof(SimpleIOFile);
}

bool SimpleInit(AIOMgrNode *node) {
  // Value initialisation sets the counters to zero, which has to happen before the first open adds
  // to them.
  new (node->privateArea) AIOMgrStats{};
  return true;
}

void SimpleExit(AIOMgrNode *node) {
  SimpleIOLogStats(static_cast<const AIOMgrStats *>(node->privateArea), "AIOMGR-S");
}

AIOMgrError SimpleOpenPlaced(AIOMgrNode *node, AIOMgrHandle *handle, const FilePlacedName *placed,
                             const char *path, uint32_t access, uint32_t openAction) {
  // "Simple" does not accept unbuffered opens and panics on one. "Unbuf" removes the flag and
  // calls SimpleIOOpenFile directly, so it does not pass through this check.
  if (access & FILEIO_OPEN_UNBUFFERED) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/aiomgr/simple", 217);
  }
  return SimpleIOOpenFile(node, handle, placed, path, access, openAction);
}

AIOMgrError SimpleOpen(AIOMgrNode *node, AIOMgrHandle *handle, const char *path, uint32_t access,
                       uint32_t openAction) {
  return SimpleOpenPlaced(node, handle, nullptr, path, access, openAction);
}

[[gnu::hot]] AIOMgrError SimpleQueue(AIOMgrHandle *handle, const struct iovec *entries,
                                     uint32_t numEntries, bool isWrite, uint64_t offset,
                                     uint64_t numBytes, uint32_t token, AIOMgrCompletion completion,
                                     void *completionData) {
  SimpleIOFile *file = SimpleIOFileOf(handle);
  SimpleIOCount(file->stats, isWrite, numBytes);
  // The largest request that passes is 4294967294 bytes. The request has already been counted at
  // this point.
  if (numBytes >= 0xFFFFFFFF) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/aiomgr/simple", 348);
  }
  uint64_t transferred = 0;
  AIOMgrError error =
      SimpleIOTransfer(&file->file, entries, numEntries, isWrite, offset, numBytes, &transferred);
  return SimpleIOComplete(completion, completionData, token, transferred, error);
}

void SimpleUnused7(AIOMgrHandle *) {
  Panic("NOT_IMPLEMENTED %s:%d\n", "lib/aiomgr/simple", 414);
}

}  // namespace

const AIOMgrOps aioMgrSimpleOps = {
    .name = "Simple",
    .sizes = SimpleSizes,
    .init = SimpleInit,
    .exit = SimpleExit,
    .open = SimpleOpen,
    .close = SimpleIOClose,
    .queue = SimpleQueue,
    .unused7 = SimpleUnused7,
    .ioctl = SimpleIOIoctl,
    .wait = SimpleIOWait,
    .getSize = SimpleIOGetSize,
    .truncate = SimpleIOTruncate,
    .sync = SimpleIOSync,
    .isAsync = SimpleIOIsAsync,
    .forceSyncMode = SimpleIOForceSyncMode,
    .callAll = SimpleIOCallAll,
    .supportsSize = SimpleIOSupportsSize,
    .getAllocSize = SimpleIOGetAllocSize,
    .setAllocSize = nullptr,
    .getFlags = SimpleIOGetFlags,
    .openPlaced = SimpleOpenPlaced,
};

// The position in this array is the manager's number: 0 is "Simple", 1 is "Unbuf".
const AIOMgrOps *const gAIOMgrs[2] = {&aioMgrSimpleOps, &aioMgrUnbufOps};
