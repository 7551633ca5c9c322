/*
 * The disk library's process-wide state: init count, locks, handle list, options, the shared
 * zero buffer, the last file that failed to open and the request counters.
 */
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "diskHandleInt.h"
#include "divuVovInt.h"
#include "err.h"
#include "file.h"
#include "log.h"
#include "objLib.h"
#include "panic.h"
#include "pluginInt.h"
#include "transportPlugin.h"
#include "userlock.h"
#include "util.h"

namespace {

struct HandleListNode {
  DiskHandle *handle;
  HandleListNode *next;
};

std::atomic<MXUserRecLock *> gDivuVovLock{nullptr};
std::atomic<int32_t> gInitCount{0};
MXUserExclLock *gShrinkLock = nullptr;
HandleListNode *gHandleList = nullptr;
void *gZeroBuffer = nullptr;
/* Swapped under its own small lock, so that no reader copies a string a writer frees. */
std::mutex gLastFailedFileMutex;
char *gLastFailedFile = nullptr;
std::atomic<uint32_t> gRequestCounter{0};
std::atomic<uint32_t> gCompletionCounter{0};

MXUserRecLock *DivuVovLock() {
  return MXUser_CreateSingletonRecLock(&gDivuVovLock, "divuVovLock", 0xF0005001);
}

/* Hooks that a build may fill; always success here. */
bool DivuVovInitHook() {
  return true;
}
void DivuVovExitHook() {}

}  // namespace

/* [[gnu::hot]]: on the synchronous disk read path (why: lib/divuvov/diskIO.cpp, CountUp). */
[[gnu::hot]] bool DivuVovIsInitialized(void) {
  return gInitCount.load(std::memory_order_acquire) > 0;
}

const void *DivuVovGetZeroBuffer(void) {
  return gZeroBuffer;
}

MXUserExclLock *DivuVovGetShrinkLock(void) {
  return gShrinkLock;
}

[[gnu::hot]] uint32_t DivuVovNextRequestId(void) {
  return gRequestCounter.fetch_add(1) + 1;
}

[[gnu::hot]] void DivuVovCountCompletion(void) {
  gCompletionCounter.fetch_add(1);
}

uint32_t DivuVovGetCompletionCount(void) {
  return gCompletionCounter.load();
}

bool DivuVov_Init(void) {
  MXUserRecLock *lock = DivuVovLock();
  if (lock == nullptr) {
    return false;
  }
  MXUser_AcquireRecLock(lock);
  if (gInitCount.fetch_add(1) != 0) {
    MXUser_ReleaseRecLock(lock);
    return true;
  }

  divuVovMiscOptions = defaultDivuVovMiscOptions;

  bool pluginLockMade = false;
  bool objLibUp = false;
  gShrinkLock = MXUser_CreateExclLock("divuVovShrinkLock", 0xFF000000);
  bool ok = gShrinkLock != nullptr;
  if (ok) {
    pluginLockMade = ok = DivuVovPluginInitLock();
  }
  if (ok) {
    objLibUp = ok = ObjLib_Init();
  }
  if (ok) {
    divuVovMiscOptions.openParam57 = 256;
    divuVovMiscOptions.openParam58 = 300;
    divuVovMiscOptions.openParam59 = 1;
    divuVovMiscOptions.openParam60 = 1;
    void *zeros =
        mmap(nullptr, DIVUVOV_ZERO_BUFFER_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (zeros == MAP_FAILED) {
      Log("DIVUVOV-LIB   : Failed to allocate zero buffer: %s\n", Err_ErrnoToString(errno));
      ok = false;
    } else {
      gZeroBuffer = zeros;
    }
  }
  if (ok) {
    ok = DivuVovInitHook();
    if (!ok) {
      munmap(gZeroBuffer, DIVUVOV_ZERO_BUFFER_SIZE);
      gZeroBuffer = nullptr;
    }
  }
  if (!ok) {
    if (objLibUp) {
      ObjLib_Exit();
    }
    if (pluginLockMade) {
      DivuVovPluginUnloadAll();
    }
    MXUser_DestroyExclLock(gShrinkLock);
    gShrinkLock = nullptr;
    gInitCount.fetch_sub(1);
  }
  MXUser_ReleaseRecLock(lock);
  return ok;
}

void DivuVov_Exit(void) {
  MXUserRecLock *lock = DivuVovLock();
  MXUser_AcquireRecLock(lock);
  if (gInitCount.load() == 0) {
    Warning("DivuVov_Exit called on uninitialized VovaDur\n");
    MXUser_ReleaseRecLock(lock);
    return;
  }
  if (gInitCount.load() > 1) {
    gInitCount.fetch_sub(1);
    MXUser_ReleaseRecLock(lock);
    return;
  }

  DivuVovNasPluginExit();
  /* Closing goes through the public close path, which still needs the library initialised; the
   * count drops to 0 only after every handle is gone. */
  while (gHandleList != nullptr) {
    /* A disk closes its own digest disk, which is on the list too: the disks that own one go
     * first, so that no digest disk is closed under a disk that still uses it. */
    HandleListNode **link = &gHandleList;
    for (HandleListNode **at = &gHandleList; *at != nullptr; at = &(*at)->next) {
      if ((*at)->handle->digest != nullptr) {
        link = at;
        break;
      }
    }
    HandleListNode *node = *link;
    *link = node->next;
    DiskHandle *handle = node->handle;
    free(node);
    DivuVovError error = DivuVovHandleCloseChain(handle);
    if (DivuVov_IsFailure(error)) {
      Log("DIVUVOV-LIB   : Failed to close a disk: %s (%d).\n", DivuVov_Err2String(error),
          static_cast<int>(error & 0xFFFFFFFF));
    }
  }
  DivuVovExitHook();
  DivuVovPluginUnloadAll();
  ObjLib_Exit();
  DivuVov_SetLastFailedFile(nullptr);
  if (gZeroBuffer != nullptr) {
    munmap(gZeroBuffer, DIVUVOV_ZERO_BUFFER_SIZE);
    gZeroBuffer = nullptr;
  }
  MXUser_DestroyExclLock(gShrinkLock);
  gShrinkLock = nullptr;
  gInitCount.store(0);
  MXUser_ReleaseRecLock(lock);
}

/*
 * The handle list.
 */

void DivuVovHandleListAdd(DiskHandle *handle) {
  auto *node = static_cast<HandleListNode *>(Util_SafeMalloc(sizeof(HandleListNode)));
  MXUserRecLock *lock = DivuVovLock();
  MXUser_AcquireRecLock(lock);
  node->handle = handle;
  node->next = gHandleList;
  gHandleList = node;
  MXUser_ReleaseRecLock(lock);
}

bool DivuVovHandleIsValid(const void *pointer) {
  if (pointer == nullptr) {
    return false;
  }
  MXUserRecLock *lock = DivuVovLock();
  MXUser_AcquireRecLock(lock);
  bool found = false;
  for (HandleListNode *node = gHandleList; node != nullptr; node = node->next) {
    if (node->handle == pointer) {
      found = true;
      break;
    }
  }
  MXUser_ReleaseRecLock(lock);
  return found;
}

void DivuVovHandleListRemove(DiskHandle *handle) {
  MXUserRecLock *lock = DivuVovLock();
  MXUser_AcquireRecLock(lock);
  for (HandleListNode **link = &gHandleList; *link != nullptr; link = &(*link)->next) {
    if ((*link)->handle == handle) {
      HandleListNode *node = *link;
      *link = node->next;
      MXUser_ReleaseRecLock(lock);
      free(node);
      return;
    }
  }
  MXUser_ReleaseRecLock(lock);
  Panic("NOT_REACHED %s:%d\n", "lib/divuvov/divuVovLib", __LINE__);
}

void DivuVov_ForEachHandle(void) {
  MXUserRecLock *lock = DivuVovLock();
  MXUser_AcquireRecLock(lock);
  if (gInitCount.load() > 0) {
    for (HandleListNode *node = gHandleList; node != nullptr; node = node->next) {
      DivuVovHandleDropCaches(node->handle);
    }
  }
  MXUser_ReleaseRecLock(lock);
}

void DivuVov_DumpStats(uint32_t /* id */, DivuVovStatsPrinter /* printer */, void * /* data */) {
  /* The disk-handle statistics block has no named counters. */
}

/*
 * The last file that failed to open.
 */

void DivuVov_SetLastFailedFile(const char *path) {
  char *copy = Util_SafeStrdup(path);
  char *previous;
  {
    std::lock_guard<std::mutex> guard(gLastFailedFileMutex);
    previous = gLastFailedFile;
    gLastFailedFile = copy;
  }
  free(previous);
}

char *DivuVov_GetLastFailedFile(void) {
  std::lock_guard<std::mutex> guard(gLastFailedFileMutex);
  return Util_SafeStrdup(gLastFailedFile);
}

/*
 * Plugins.
 */

DivuVovError DivuVov_LoadPlugins(const char *path) {
  if (path == nullptr) {
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  if (!File_IsDirectory(path)) {
    DivuVovPluginLoad(path);
    return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
  }
  char **names = nullptr;
  int count = File_ListDirectory(path, &names);
  for (int i = 0; i < count; i++) {
    char *full = File_PathJoin(path, names[i]);
    DivuVovPluginLoad(full);
    free(full);
    free(names[i]);
  }
  free(names);
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

DivuVovError DivuVov_RegisterPlugins(void *libraryHandle) {
  return DivuVovPluginRegisterBuiltin(libraryHandle);
}

char *DivuVov_GetTransportModes(void) {
  return TransportPluginGetModes();
}

void DivuVovCompletionNotReached(void * /* data */, DivuVovError /* error */) {
  Panic("NOT_REACHED %s:%d\n", "lib/divuvov/divuVovLib", __LINE__);
}
