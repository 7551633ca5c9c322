/*
 * The "Unbuf" AIO manager: "Simple" with its own I/O routine, kept in its private area, and
 * opens that drop the FileIO unbuffered flag.
 */
#include <new>

#include "aioMgrInt.h"
#include "fileIO.h"
#include "panic.h"

namespace {

// Supplies the slots in which "Unbuf" differs from "Simple" and fills the rest of its table with
// the shared SimpleIO functions. UnbufInit builds the private area and stores the I/O routine
// there, UnbufQueue fetches it through the handle's node, and the routine ends in
// SimpleIOTransfer. Init therefore has to run before a file is opened or a request is queued.
typedef AIOMgrError (*UnbufIORoutine)(SimpleIOFile *file, const struct iovec *entries,
                                      uint32_t numEntries, bool isWrite, uint64_t offset,
                                      uint64_t numBytes, uint64_t *transferred);

struct UnbufPrivate {
  AIOMgrStats stats; /* first: the handles' statistics pointer points here */
  UnbufIORoutine io;
};

AIOMgrError UnbufIO(SimpleIOFile *file, const struct iovec *entries, uint32_t numEntries,
                    bool isWrite, uint64_t offset, uint64_t numBytes, uint64_t *transferred) {
  // The routine repeats the limit that UnbufQueue has already checked, so it also holds for a call
  // that comes through the stored pointer by another way.
  if (numBytes >= 0xFFFFFFFF) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/aiomgr/unbuf", 142);
  }
  return SimpleIOTransfer(&file->file, entries, numEntries, isWrite, offset, numBytes, transferred);
}

void UnbufSizes(size_t *privateSize, size_t *handleSize) {
  *privateSize = sizeof(UnbufPrivate);
  *handleSize = sizeof(SimpleIOFile);
}

bool UnbufInit(AIOMgrNode *node) {
  // The braces zero the statistics, and the routine is set right after, since UnbufQueue calls it
  // without testing for null.
  auto *unbuf = new (node->privateArea) UnbufPrivate{};
  unbuf->io = UnbufIO;
  return true;
}

void UnbufExit(AIOMgrNode *node) {
  SimpleIOLogStats(&static_cast<const UnbufPrivate *>(node->privateArea)->stats, "AIOMGR-U");
}

AIOMgrError UnbufOpenPlaced(AIOMgrNode *node, AIOMgrHandle *handle, const FilePlacedName *placed,
                            const char *path, uint32_t access, uint32_t openAction) {
  // The flag is masked out before FileIO sees it, so these files are opened like those of
  // "Simple", and getFlags works on a descriptor opened without it.
  return SimpleIOOpenFile(node, handle, placed, path, access & ~FILEIO_OPEN_UNBUFFERED, openAction);
}

AIOMgrError UnbufOpen(AIOMgrNode *node, AIOMgrHandle *handle, const char *path, uint32_t access,
                      uint32_t openAction) {
  return UnbufOpenPlaced(node, handle, nullptr, path, access, openAction);
}

AIOMgrError UnbufQueue(AIOMgrHandle *handle, const struct iovec *entries, uint32_t numEntries,
                       bool isWrite, uint64_t offset, uint64_t numBytes, uint32_t token,
                       AIOMgrCompletion completion, void *completionData) {
  SimpleIOFile *file = SimpleIOFileOf(handle);
  SimpleIOCount(file->stats, isWrite, numBytes);
  if (numBytes >= 0xFFFFFFFF) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/aiomgr/unbuf", 665);
  }
  // The routine is shared by all handles of the node, whereas the descriptor and the statistics
  // pointer come from the handle itself.
  auto *unbuf = static_cast<UnbufPrivate *>(handle->node->privateArea);
  uint64_t transferred = 0;
  AIOMgrError error = unbuf->io(file, entries, numEntries, isWrite, offset, numBytes, &transferred);
  return SimpleIOComplete(completion, completionData, token, transferred, error);
}

void UnbufUnused7(AIOMgrHandle *) {
  Panic("NOT_IMPLEMENTED %s:%d\n", "lib/aiomgr/unbuf", 713);
}

}  // namespace

const AIOMgrOps aioMgrUnbufOps = {
    .name = "Unbuf",
    .sizes = UnbufSizes,
    .init = UnbufInit,
    .exit = UnbufExit,
    .open = UnbufOpen,
    .close = SimpleIOClose,
    .queue = UnbufQueue,
    .unused7 = UnbufUnused7,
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
    .openPlaced = UnbufOpenPlaced,
};
