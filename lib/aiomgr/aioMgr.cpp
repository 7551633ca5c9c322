/*
 * The AIO manager registry (registration, lookup by name, reference counts) and the per-handle
 * calls, each the slot of the handle's manager.
 */
#include "aioMgr.h"

#include <strings.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "aioMgrInt.h"
#include "file.h"
#include "log.h"
#include "panic.h"
#include "userlock.h"
#include "util.h"

namespace {

constexpr MX_Rank aioMgrLockRank = 0xff000000;

// Guards the ring of nodes, their reference counts and their enabled and deleted flags. It exists
// only between AIOMgr_Init and AIOMgr_Exit, and those two touch the list head without it, so
// neither may run beside other calls.
MXUserExclLock *aioMgrLock;
AIOMgrNode *aioMgrHead; /* first node in registration order, NULL when empty */

// Null means that the real ioctl is called.
std::atomic<AIOMgrIoctlFn> aioMgrIoctlFunction{nullptr};
std::atomic<AIOMgrSleepFn> aioMgrSleepFunction{nullptr};

// The kind of error is in the low 16 bits and the file layer's code above them; the shift binds
// tighter than the or. AIOMgr_OpenPlacedWithRetry compares the whole value, so only this exact
// pair leads to another try.
constexpr uint32_t lockedOpenError = AIOMGR_ERROR_FILEIO | FILEIO_LOCK_FAILED << 16;

/* Areas behind a node or handle start on this boundary. */
constexpr size_t AreaOffset(size_t headerSize) {
  // Rounds up to the next multiple of the strictest ordinary alignment, so an area can hold any
  // ordinary type. With an alignment of 16, a header of 40 bytes gives 55 / 16 = 3 and an offset
  // of 48, while a header of 48 stays at 48.
  constexpr size_t alignment = alignof(std::max_align_t);
  return (headerSize + alignment - 1) / alignment * alignment;
}

// The line is a parameter so that the message can name the place of the check that failed and not
// this helper.
[[noreturn]] void AIOMgrAssert(int line, int bugNumber) {
  Panic("ASSERT %s:%d bugNr=%d\n", "lib/aiomgr/aioMgr", line, bugNumber);
}

/* [[gnu::hot]]: on the synchronous disk read path (why: lib/divuvov/diskIO.cpp, CountUp). */
[[gnu::hot]] AIOMgrHandle *AIOMgrCheckHandle(AIOMgrHandle *handle, int line) {
  // Only null is caught. A handle that was already closed passes this test, so callers must not
  // use one after AIOMgr_Close.
  if (handle == nullptr) {
    AIOMgrAssert(line, 21986);
  }
  return handle;
}

// The list is a ring, so the last node is the head's prev and appending needs no walk. The head
// stays put, which keeps registration order: adding C to A, B sets B's next and A's prev to C.
// Call it under the lock.
void AIOMgrLink(AIOMgrNode *node) {
  if (aioMgrHead == nullptr) {
    node->next = node->prev = node;
    aioMgrHead = node;
    return;
  }
  AIOMgrNode *last = aioMgrHead->prev;
  node->prev = last;
  node->next = aioMgrHead;
  last->next = node;
  aioMgrHead->prev = node;
}

// A node that is its own next is the only one, so the ring becomes empty. Otherwise the neighbours
// are joined, and the head moves on if it was the node taken out. The node itself is not freed.
void AIOMgrUnlink(AIOMgrNode *node) {
  if (node->next == node) {
    aioMgrHead = nullptr;
  } else {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    if (aioMgrHead == node) {
      aioMgrHead = node->next;
    }
  }
  node->next = node->prev = nullptr;
}

/* Under aioMgrLock. */
AIOMgrNode *AIOMgrFind(const char *name, bool usableOnly) {
  AIOMgrNode *node = aioMgrHead;
  if (node == nullptr) {
    return nullptr;
  }
  do {
    // Names match without regard to case. With usableOnly false, disabled nodes and nodes marked
    // deleted but still held by handles count too, which is what AIOMgr_AddMgr needs to keep names
    // unique.
    if ((!usableOnly || (node->enabled && !node->deleted)) &&
        strcasecmp(node->ops->name, name) == 0) {
      return node;
    }
    node = node->next;
  } while (node != aioMgrHead);
  return nullptr;
}

/* Under aioMgrLock. */
AIOMgrNode *AIOMgrFindOps(const AIOMgrOps *ops) {
  AIOMgrNode *node = aioMgrHead;
  if (node == nullptr) {
    return nullptr;
  }
  do {
    // Compares the address of the table, not its name, so a manager must be deleted or enabled
    // with the same table it was added with. Disabled and deleted nodes are found as well.
    if (node->ops == ops) {
      return node;
    }
    node = node->next;
  } while (node != aioMgrHead);
  return nullptr;
}

// The node must be out of the ring by now. The exit slot runs before the free because it is given
// the node, whose private area lies in the same allocation.
void AIOMgrEndNode(AIOMgrNode *node) {
  if (node->ops->exit != nullptr) {
    node->ops->exit(node);
  }
  free(node);
}

}  // namespace

// Reads the replacement once into a local, so a change by another thread between the test and the
// call cannot turn it into null.
int AIOMgrRunIoctl(int fd, unsigned long command, void *argument) {
  AIOMgrIoctlFn function = aioMgrIoctlFunction.load(std::memory_order_acquire);
  return function != nullptr ? function(fd, command, argument) : ioctl(fd, command, argument);
}

// Returns the function set before, so a caller can put it back later; null restores the real
// ioctl.
AIOMgrIoctlFn AIOMgr_SetIoctlFunction(AIOMgrIoctlFn function) {
  return aioMgrIoctlFunction.exchange(function);
}

AIOMgrSleepFn AIOMgr_SetSleepFunction(AIOMgrSleepFn function) {
  return aioMgrSleepFunction.exchange(function);
}

AIOMgrError AIOMgrErrnoError(void) {
  // errno is saved before anything else can overwrite it, so callers should come here straight
  // after the failing call.
  int error = errno;
  /* A failure whose errno was lost is still a failure. */
  return AIOMgr_MakeError(AIOMGR_ERROR_ERRNO, static_cast<uint32_t>(error != 0 ? error : EIO));
}

bool AIOMgr_Init(void) {
  aioMgrHead = nullptr;
  aioMgrLock = MXUser_CreateExclLock("aioMgrLock", aioMgrLockRank);
  if (aioMgrLock == nullptr) {
    return false;
  }
  // The result of each add is not looked at: a built-in manager whose init slot declines is left
  // out, and the registry still starts.
  for (const AIOMgrOps *ops : gAIOMgrs) {
    AIOMgr_AddMgr(ops);
  }
  return true;
}

// Ends the nodes whatever their reference counts are. AIOMgr_Close goes back to the handle's node,
// so handles must be closed before this.
void AIOMgr_Exit(void) {
  while (aioMgrHead != nullptr) {
    AIOMgrNode *node = aioMgrHead;
    AIOMgrUnlink(node);
    AIOMgrEndNode(node);
  }
  MXUser_DestroyExclLock(aioMgrLock);
  aioMgrLock = nullptr;
}

bool AIOMgr_AddMgr(const AIOMgrOps *ops) {
  MXUser_AcquireExclLock(aioMgrLock);
  // Names are checked before the manager's own slots run, so a duplicate panics before its init
  // has had effects. A deleted manager still held by open handles also counts as present.
  if (AIOMgrFind(ops->name, false) != nullptr) {
    Panic("%s: Attempt to insert AIOMgr %s twice.\n", "AIOMgr_AddMgr", ops->name);
  }
  MXUser_ReleaseExclLock(aioMgrLock);

  size_t privateSize = 0;
  size_t handleSize = 0;
  if (ops->sizes != nullptr) {
    ops->sizes(&privateSize, &handleSize);
  }
  size_t allocationSize = AreaOffset(sizeof(AIOMgrNode)) + privateSize;
  // Node and private area are one zeroed block: the area starts at the aligned offset after the
  // header, and a single free releases both. Without a sizes slot both sizes are 0.
  auto *node = static_cast<AIOMgrNode *>(Util_SafeCalloc(1, allocationSize));
  node->allocationSize = allocationSize;
  node->reserved = 0;
  node->privateArea = reinterpret_cast<char *>(node) + AreaOffset(sizeof(AIOMgrNode));
  node->ops = ops;
  node->handleAreaSize = handleSize;
  // This first reference belongs to the registration itself and is given back by AIOMgr_DelMgr.
  // Each open handle adds one more.
  node->refCount = 1;
  node->enabled = true;
  node->deleted = false;
  // Runs without the lock and before the node is linked, so nobody else can find a half-made
  // manager. If it declines, the node is freed without calling the exit slot.
  if (ops->init != nullptr && !ops->init(node)) {
    free(node);
    return false;
  }

  MXUser_AcquireExclLock(aioMgrLock);
  // The lock was dropped for the allocation and the init slot, and another thread may have added
  // the same name meanwhile, so the check is repeated in the same locked section as the linking.
  if (AIOMgrFind(ops->name, false) != nullptr) {
    Panic("%s: Attempt to insert AIOMgr %s twice.\n", "AIOMgr_AddMgr", ops->name);
  }
  AIOMgrLink(node);
  MXUser_ReleaseExclLock(aioMgrLock);
  return true;
}

// Gives back one reference and can be entered with or without the lock; in both cases the lock is
// free on return, so a caller that held it must not release it again.
void AIOMgr_Release(AIOMgrNode *node) {
  if (!MXUser_IsCurThreadHoldingExclLock(aioMgrLock)) {
    MXUser_AcquireExclLock(aioMgrLock);
  }
  bool last = --node->refCount == 0;
  if (last) {
    AIOMgrUnlink(node);
  }
  MXUser_ReleaseExclLock(aioMgrLock);
  // The node is already unlinked and no longer referenced, so its exit slot can run outside the
  // lock.
  if (last) {
    AIOMgrEndNode(node);
  }
}

void AIOMgr_DelMgr(const AIOMgrOps *ops) {
  MXUser_AcquireExclLock(aioMgrLock);
  AIOMgrNode *node = AIOMgrFindOps(ops);
  if (node == nullptr) {
    Panic("%s: Attempt to delete non-existent AIOMgr %s.\n", "AIOMgr_DelMgr", ops->name);
  }
  // From here on a lookup for an open skips the node. If handles still hold references, it stays
  // in the ring and is ended by the close of the last one.
  node->deleted = true;
  AIOMgr_Release(node); /* releases the lock */
}

void AIOMgr_EnableMgr(bool enable, const AIOMgrOps *ops) {
  MXUser_AcquireExclLock(aioMgrLock);
  AIOMgrNode *node = AIOMgrFindOps(ops);
  if (node == nullptr) {
    Panic("%s: Attempt to %s non-existent AIOMgr %s.\n", "AIOMgr_EnableMgr",
          enable ? "enable" : "disable", ops->name);
  }
  // Affects only lookups by name for an open or AIOMgr_IsRegistered. Handles already open keep
  // working, since their calls go through the table stored in the handle, and AIOMgr_CallAll still
  // visits the node.
  node->enabled = enable;
  MXUser_ReleaseExclLock(aioMgrLock);
}

// Calls the callAll slot of the nodes in ring order with the lock released, so a slot may itself
// use the registry. Each node is held by an extra reference while it is being visited.
void AIOMgr_CallAll(void) {
  MXUser_AcquireExclLock(aioMgrLock);
  AIOMgrNode *node = aioMgrHead;
  if (node == nullptr) {
    MXUser_ReleaseExclLock(aioMgrLock);
    return;
  }
  AIOMgrNode *first = node;
  node->refCount++;
  for (;;) {
    AIOMgrNode *next = node->next;
    bool more = next != first;
    if (more) {
      // The next node is pinned before the lock is dropped. Without this, a delete during the
      // callback could free it, and the walk would continue from freed memory.
      next->refCount++;
    }
    MXUser_ReleaseExclLock(aioMgrLock);
    if (node->ops->callAll != nullptr) {
      node->ops->callAll(node);
    }
    // The lock is not held here, so the release takes it and drops it again. It may end the node
    // if it was deleted during the callback, hence next was read beforehand.
    AIOMgr_Release(node);
    if (!more) {
      return;
    }
    MXUser_AcquireExclLock(aioMgrLock);
    node = next;
  }
}

bool AIOMgr_IsRegistered(const char *name) {
  // Before AIOMgr_Init and after AIOMgr_Exit there is no lock to take, and the answer is simply
  // false.
  if (name == nullptr || aioMgrLock == nullptr) {
    return false;
  }
  MXUser_AcquireExclLock(aioMgrLock);
  bool found = AIOMgrFind(name, true) != nullptr;
  MXUser_ReleaseExclLock(aioMgrLock);
  return found;
}

namespace {

// The common path of all opens. It finds the manager by name, pins it, builds a handle and lets
// the manager's slot fill it in. The caller's pointer is written only on success.
AIOMgrError AIOMgrOpen(AIOMgrHandle **handle, const FilePlacedName *placed, const char *path,
                       uint32_t access, uint32_t openAction, const char *managerName) {
  if (path == nullptr) {
    AIOMgrAssert(510, 34742);
  }
  const char *name = managerName != nullptr ? managerName : "Simple";
  MXUser_AcquireExclLock(aioMgrLock);
  AIOMgrNode *node = AIOMgrFind(name, true);
  if (node == nullptr) {
    MXUser_ReleaseExclLock(aioMgrLock);
    Log("AIOMGR: Failed to open \"%s\": aiomgr \"%s\" not found.\n", path, name);
    return AIOMGR_ERROR_INVALID;
  }
  // Taken in the same locked section as the lookup, so a delete from another thread cannot free
  // the node before it is used. On success the handle keeps this reference until AIOMgr_Close.
  node->refCount++;
  MXUser_ReleaseExclLock(aioMgrLock);

  size_t allocationSize = AreaOffset(sizeof(AIOMgrHandle)) + node->handleAreaSize;
  auto *newHandle = static_cast<AIOMgrHandle *>(Util_SafeCalloc(1, allocationSize));
  newHandle->allocationSize = allocationSize;
  newHandle->reserved = 1;
  newHandle->handleArea = reinterpret_cast<char *>(newHandle) + AreaOffset(sizeof(AIOMgrHandle));
  newHandle->node = node;
  newHandle->ops = node->ops;
  // Stays in place if the manager lacks the slot asked for. A placed open does not fall back to
  // the plain one.
  AIOMgrError error = AIOMGR_ERROR_UNSUPPORTED;
  if (placed != nullptr) {
    if (node->ops->openPlaced != nullptr) {
      error = node->ops->openPlaced(node, newHandle, placed, path, access, openAction);
    }
  } else if (node->ops->open != nullptr) {
    error = node->ops->open(node, newHandle, path, access, openAction);
  }
  if (!AIOMgr_IsSuccess(error)) {
    // A failed open gives back the reference and frees the handle without calling the close slot,
    // so an open slot has to undo its own partial work.
    AIOMgr_Release(node);
    free(newHandle);
    return error;
  }
  *handle = newHandle;
  return error;
}

}  // namespace

AIOMgrError AIOMgr_Open(AIOMgrHandle **handle, const char *path, uint32_t access,
                        uint32_t openAction, const char *managerName) {
  return AIOMgrOpen(handle, nullptr, path, access, openAction, managerName);
}

AIOMgrError AIOMgr_OpenWithRetry(AIOMgrHandle **handle, const char *path, uint32_t access,
                                 uint32_t openAction, const char *managerName, uint32_t retries) {
  return AIOMgr_OpenPlacedWithRetry(handle, nullptr, path, access, openAction, managerName,
                                    retries);
}

AIOMgrError AIOMgr_OpenPlacedWithRetry(AIOMgrHandle **handle, const FilePlacedName *placed,
                                       const char *path, uint32_t access, uint32_t openAction,
                                       const char *managerName, uint32_t retries) {
  AIOMgrError error = AIOMgrOpen(handle, placed, path, access, openAction, managerName);
  // Only a lock failure is tried again; success and other errors return at once. With retries at 3
  // there are at most four opens and three waits, and with 0 a single open. The manager is looked
  // up afresh each time.
  for (uint32_t retry = 0; error == lockedOpenError && retry < retries; retry++) {
    Log("AIOMGR: %s: Descriptor file '%s' locked (try %u)\n", "AIOMgr_OpenWithRetry", path, retry);
    AIOMgrSleepFn sleepFunction = aioMgrSleepFunction.load(std::memory_order_acquire);
    if (sleepFunction != nullptr) {
      sleepFunction(300000);
    } else {
      Util_Usleep(300000);
    }
    error = AIOMgrOpen(handle, placed, path, access, openAction, managerName);
  }
  return error;
}

// The handle is freed even if the close slot reports an error, so a failed close cannot be
// repeated.
AIOMgrError AIOMgr_Close(AIOMgrHandle *handle) {
  AIOMgrCheckHandle(handle, __LINE__);
  AIOMgrError error = handle->ops->close != nullptr ? handle->ops->close(handle)
                                                    : AIOMgrError{AIOMGR_ERROR_SUCCESS};
  // Comes after the close slot because this may be the last reference, in which case the manager's
  // exit slot runs and its node is freed.
  AIOMgr_Release(handle->node);
  free(handle);
  return error;
}

[[gnu::hot]] AIOMgrError AIOMgr_Queue(AIOMgrHandle *handle, const struct iovec *entries,
                                      uint32_t numEntries, bool isWrite, uint64_t offset,
                                      uint64_t numBytes, uint32_t token,
                                      AIOMgrCompletion completion, void *completionData) {
  AIOMgrCheckHandle(handle, __LINE__);
  // No lock is needed, as the handle's reference keeps the manager alive. Without the slot the
  // completion is not called, so the caller learns of it from the return value alone.
  if (handle->ops->queue == nullptr) {
    return AIOMGR_ERROR_UNSUPPORTED;
  }
  return handle->ops->queue(handle, entries, numEntries, isWrite, offset, numBytes, token,
                            completion, completionData);
}

AIOMgrError AIOMgr_Ioctl(AIOMgrHandle *handle, uint32_t command, void *argument, uint32_t token,
                         AIOMgrCompletion completion, void *completionData) {
  AIOMgrCheckHandle(handle, __LINE__);
  if (handle->ops->ioctl == nullptr) {
    return AIOMGR_ERROR_UNSUPPORTED;
  }
  return handle->ops->ioctl(handle, command, argument, token, completion, completionData);
}

AIOMgrError AIOMgr_IoctlSync(AIOMgrHandle *handle, uint32_t command, void *argument) {
  // The null completion is what marks the request as synchronous for the slot.
  return AIOMgr_Ioctl(handle, command, argument, 0, nullptr, nullptr);
}

bool AIOMgr_Wait(AIOMgrHandle *handle, void *argument, void *pointer) {
  AIOMgrCheckHandle(handle, __LINE__);
  // False can mean either that the slot said so or that the manager has no wait at all.
  return handle->ops->wait != nullptr && handle->ops->wait(handle, argument, pointer);
}

AIOMgrError AIOMgr_GetSize(AIOMgrHandle *handle, uint64_t *size) {
  AIOMgrCheckHandle(handle, __LINE__);
  return handle->ops->getSize != nullptr ? handle->ops->getSize(handle, size)
                                         : AIOMgrError{AIOMGR_ERROR_UNSUPPORTED};
}

AIOMgrError AIOMgr_Truncate(AIOMgrHandle *handle, uint64_t length) {
  AIOMgrCheckHandle(handle, __LINE__);
  return handle->ops->truncate != nullptr ? handle->ops->truncate(handle, length)
                                          : AIOMgrError{AIOMGR_ERROR_UNSUPPORTED};
}

AIOMgrError AIOMgr_Sync(AIOMgrHandle *handle) {
  AIOMgrCheckHandle(handle, 1015);
  return handle->ops->sync != nullptr ? handle->ops->sync(handle)
                                      : AIOMgrError{AIOMGR_ERROR_UNSUPPORTED};
}

bool AIOMgr_IsAsync(AIOMgrHandle *handle) {
  AIOMgrCheckHandle(handle, 1048);
  return handle->ops->isAsync != nullptr && handle->ops->isAsync(handle);
}

AIOMgrError AIOMgr_ForceSyncMode(AIOMgrHandle *handle, bool on) {
  AIOMgrCheckHandle(handle, __LINE__);
  return handle->ops->forceSyncMode != nullptr ? handle->ops->forceSyncMode(handle, on)
                                               : AIOMgrError{AIOMGR_ERROR_UNSUPPORTED};
}

bool AIOMgr_SupportsSize(AIOMgrHandle *handle, uint64_t offset) {
  AIOMgrCheckHandle(handle, __LINE__);
  return handle->ops->supportsSize != nullptr && handle->ops->supportsSize(handle, offset);
}

AIOMgrError AIOMgr_GetAllocSize(AIOMgrHandle *handle, uint64_t *size, uint64_t *allocated) {
  AIOMgrCheckHandle(handle, __LINE__);
  return handle->ops->getAllocSize != nullptr ? handle->ops->getAllocSize(handle, size, allocated)
                                              : AIOMgrError{AIOMGR_ERROR_UNSUPPORTED};
}

AIOMgrError AIOMgr_SetAllocSize(AIOMgrHandle *handle, uint64_t size, AIOMgrCompletion completion,
                                void *completionData) {
  AIOMgrCheckHandle(handle, __LINE__);
  if (handle->ops->setAllocSize != nullptr) {
    return handle->ops->setAllocSize(handle, size, completion, completionData);
  }
  // A caller with a completion gets the error through it, and the return value says only that the
  // completion carries the result. The callback runs before this function returns, so the caller
  // must be ready for it by then. Without a completion the error is returned directly.
  if (completion != nullptr) {
    completion(completionData, 0, 0, AIOMGR_ERROR_UNSUPPORTED);
    return AIOMGR_ERROR_ASYNC;
  }
  return AIOMGR_ERROR_UNSUPPORTED;
}

AIOMgrError AIOMgr_GetFlags(AIOMgrHandle *handle, uint32_t *flags) {
  AIOMgrCheckHandle(handle, __LINE__);
  return handle->ops->getFlags != nullptr ? handle->ops->getFlags(handle, flags)
                                          : AIOMgrError{AIOMGR_ERROR_UNSUPPORTED};
}

char *AIOMgr_GetFileSystemID(AIOMgrHandle *handle) {
  AIOMgrCheckHandle(handle, __LINE__);
  // Only the built-in managers keep their file in a descriptor of their own.
  for (const AIOMgrOps *ops : gAIOMgrs) {
    // The table's address proves the layout of the handle area. For a manager from elsewhere the
    // cast would read foreign data as a descriptor, so those get null.
    if (handle->ops == ops) {
      return File_GetUniqueFileSystemIDOfDescriptor(
          static_cast<SimpleIOFile *>(handle->handleArea)->file.fd);
    }
  }
  return nullptr;
}
