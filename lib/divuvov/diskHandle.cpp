/*
 * Opening and closing disks: flag checks, the chain open, the handle list, the information read at
 * open, the attach points of the data cache, digest disk and change tracker; the open that checks
 * and repairs; attaching chains, path prefix changes, writing information back, the change-tracking
 * switches and the digest checks of a disk at a path.
 */
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "changeTracker.h"
#include "deviceCreate.h"
#include "digestLib.h"
#include "diskHandleInt.h"
#include "divuVovInt.h"
#include "file.h"
#include "log.h"
#include "util.h"

// Opens a disk as a chain whose memory also holds the handle, then hangs on it a request pool,
// data cache, digest disk and change tracker, and closes in an order that keeps the chain alive
// until last. Outside callers come in through flag checks, while prefix changes enter the inner
// open directly. The handle list decides whether a handle is valid, so a handle is listed as soon
// as it is built and unlisted before it is torn down. Information changes are read from the chain,
// edited and written back. Check and repair open the disk themselves by path.
#define LIB_PREFIX "DIVUVOV-LIB   : "

namespace {

// Callers may not set these bits: 0x01000000 is refused by CheckOpenFlags, while 0x00000100 gets
// past this test.
constexpr uint32_t kTopByteMask = 0xFF000000;
// Parent content ID written to a link whose parent is remote, so that no local parent is matched
// by ID.
constexpr uint32_t kParentCIDNone = 0xFFFFFFFF;

// Null text counts as no match, so optional file names can be passed in unchecked. The comparison
// is case-sensitive.
bool StartsWith(const char *text, const char *prefix) {
  return text != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

bool IsHttp(const char *name) {
  return StartsWith(name, "http://") || StartsWith(name, "https://");
}

// The name arrives as a malloc'd string, possibly null. Copying it into a std::string lets it be
// freed here and used inside a log call.
std::string CreateTypeText(uint32_t type) {
  char *name = DivuVov_CreateTypeNameUnchecked(type);
  std::string text = name != nullptr ? name : "(null)";
  free(name);
  return text;
}

// The values are positional: their order must follow the field order of DataCacheParams, or limits
// silently change places.
DataCacheParams CacheParamsFromOptions() {
  const DivuVovMiscOptions &o = divuVovMiscOptions;
  return {o.dataCacheSectorsLow,        o.dataCacheSectorsHigh,
          o.dataCachePageSectors,       o.dataCacheReadAheadStartSectors,
          o.dataCacheReadAheadSectors,  o.dataCacheReadAheadPerCall,
          o.dataCacheReadAheadInFlight, o.dataCacheExpectedRequestSectors,
          o.dataCacheOption23,          o.dataCacheOption27};
}

DivuVovError SetUpCache(DiskHandle *handle, const DivuVovInfo *info,
                        const DataCacheParams &params) {
  // Remembered on the handle before the cache starts, because DivuVov_Attach tears caches down and
  // needs the same values to build them again. Attach has no disk information at hand and passes a
  // null info.
  handle->cacheParams = params;
  DivuVovError error = DataCache_Init(handle, info, &params);
  if (DivuVov_IsFailure(error)) {
    Log(LIB_PREFIX "Initializing data-cache failed.\n");
  }
  return error;
}

// Clearing the pointer makes a second call harmless, and lets callers use it on handles that never
// had a cache.
void TearDownCache(DiskHandle *handle) {
  if (handle->dataCache != nullptr) {
    DataCache_Exit(handle);
    handle->dataCache = nullptr;
  }
}

/* The checks of the caller's flags, before anything is opened. */
DivuVovError CheckOpenFlags(uint32_t flags) {
  // The top byte is kept for flags the library sets itself. Internal callers that need such bits
  // call OpenChecked directly.
  if ((flags & kTopByteMask) != 0) {
    Log(LIB_PREFIX "Special flags overlap (0x%x)?\n", flags);
    return Fail(DIVUVOV_INVAL);
  }
  // OPEN_READ_CACHE_LINK needs a writable open, so it is refused with either OPEN_NOIO or
  // OPEN_RDONLY.
  if ((flags & OPEN_READ_CACHE_LINK) != 0 && (flags & (OPEN_NOIO | OPEN_RDONLY)) != 0) {
    Log(LIB_PREFIX "Need write access to read cache link.\n");
    return Fail(DIVUVOV_INVAL);
  }
  if ((flags & OPEN_DIRECT) != 0 && (flags & OPEN_BUFFERED) != 0) {
    Log(LIB_PREFIX "OPEN_DIRECT and OPEN_BUFFERED are mutually exclusive.\n");
    return Fail(DIVUVOV_INVAL);
  }
  if ((flags & OPEN_RDONLY) != 0 && (flags & OPEN_WRONLY) != 0) {
    Log(LIB_PREFIX "OPEN_RDONLY and OPEN_WRONLY are mutually exclusive.\n");
    return Fail(DIVUVOV_INVAL);
  }
  return Success();
}

/* The open after the flag checks; flags may hold the library's own top bits. */
DivuVovError OpenChecked(const char *path, bool /* skipCheck */, uint32_t flags,
                         KeySafeUserRing *ring, DiskHandle **handleOut, DivuVovInfo **infoOut,
                         DiskChainInfo **chainInfoOut) {
  // An open without I/O is turned into a buffered one. This runs after the exclusivity check, so
  // OPEN_NOIO with OPEN_DIRECT is accepted and OPEN_DIRECT is simply dropped. The changed flags
  // are the ones stored in the handle and logged.
  if ((flags & OPEN_NOIO) != 0) {
    flags = (flags | OPEN_BUFFERED) & ~OPEN_DIRECT;
  }
  // Used for log lines only and freed on both ways out; the chain is opened with the real path.
  char *displayName = DivuVov_DisplayPath(path);
  DiskChain *chain = nullptr;
  // The size asks the chain for an owner area large enough for a DiskHandle. The handle is built
  // inside that area, so it has no allocation of its own and its memory ends with the chain.
  DivuVovError error = diskChainInterface.open(path, flags, sizeof(DiskHandle), ring, &chain);
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  DiskChainInfo *chainInfo = nullptr;
  if (DivuVov_IsSuccess(error)) {
    handle = new (chain->ownerArea) DiskHandle();
    handle->chain = chain;
    handle->flags = flags;
    // Listing comes this early because the failure path below uses DivuVov_Close, which refuses a
    // handle that is not on the list. The pool must exist by then too, since closing destroys it.
    DivuVovHandleListAdd(handle);
    DivuVovHandleInitPool(handle);
    error = DivuVovGetInfoInt(handle, true, &info, &chainInfo);
  }
  /* The extra check of the first extent always passes in this system. */
  if (DivuVov_IsSuccess(error) && (flags & OPEN_NOIO) == 0) {
    error = DeviceCreate_CheckDevice(handle, chainInfo);
    // The cache is wanted if either limit is non-zero; with both at 0 the disk runs without one. A
    // cache that fails to start fails the whole open.
    if (DivuVov_IsSuccess(error) && (divuVovMiscOptions.dataCacheSectorsLow != 0 ||
                                     divuVovMiscOptions.dataCacheSectorsHigh != 0)) {
      error = SetUpCache(handle, info, CacheParamsFromOptions());
    }
  }
  // The digest name is resolved against the path of the disk. Failure here is logged but leaves
  // error untouched, so the disk still opens, with a null digest.
  if (DivuVov_IsSuccess(error) && info->digestFilename != nullptr) {
    char *digestPath = DivuVov_GetRelativePath(path, info->digestFilename);
    uint32_t digestError = DigestLib_FileOpen(digestPath, handle, flags, &handle->digest);
    if (digestError != 0) {
      DivuVovError digest = DivuVov_MakeError(DIVUVOV_DIGEST, digestError, 0);
      Log(LIB_PREFIX "%s: could not open digest disk: %s (%d).\n", "DivuVovOpenInt",
          DivuVov_Err2String(digest), static_cast<int>(digest));
      handle->digest = nullptr;
    }
    free(digestPath);
  }
  if (DivuVov_IsSuccess(error) && (info->createType == DIVUVOV_CREATETYPE_PVFS ||
                                   info->topCreateType == DIVUVOV_CREATETYPE_PVFS)) {
    /* That type's operations do not exist in this system. */
    error = Fail(DIVUVOV_NOTSUPPORTED);
  }
  if (DivuVov_IsSuccess(error)) {
    // Unlike a digest that will not open, a change tracker that is named but cannot be opened
    // fails the open.
    error = DivuVovOpenChangeTracker(handle, path, 0, chainInfo);
  }

  // Every failure after the chain open ends here. The chain information is freed first, because
  // the interface that frees it is reached through the chain, which DivuVov_Close then closes. The
  // caller's output pointers are not written on this path.
  if (DivuVov_IsFailure(error)) {
    if (chainInfo != nullptr) {
      chain->interface->freeInfo(chainInfo);
    }
    DivuVov_FreeInfo(info);
    if (handle != nullptr) {
      DivuVov_Close(handle);
    }
    Log(LIB_PREFIX "Failed to open '%s' with flags %#x %s (%d).\n", displayName, flags,
        DivuVov_Err2String(error), static_cast<int>(error));
    free(displayName);
    return error;
  }
  // The caller takes ownership if it passed a pointer; otherwise the information is released here.
  if (chainInfoOut != nullptr) {
    *chainInfoOut = chainInfo;
  } else {
    chain->interface->freeInfo(chainInfo);
  }
  // Must run before info is freed or handed over below, since it reads the create type. Opens
  // without I/O are not logged.
  if ((flags & OPEN_NOIO) == 0) {
    Log(LIB_PREFIX "Opened \"%s\" (flags %#x, type %s).\n", displayName, flags,
        CreateTypeText(info->createType).c_str());
  }
  if (infoOut != nullptr) {
    *infoOut = info;
  } else {
    DivuVov_FreeInfo(info);
  }
  *handleOut = handle;
  free(displayName);
  return error;
}

/* What closing does after the handle left the list. */
DivuVovError CloseOffList(DiskHandle *handle) {
  DivuVovError result = Success();
  // A digest that fails to close does not stop the teardown. The error is kept and returned unless
  // closing the chain fails as well.
  if (handle->digest != nullptr) {
    if (DigestLib_FileClose(handle->digest) != 0) {
      result = Fail(DIVUVOV_DIGEST);
    }
    handle->digest = nullptr;
  }
  // Mode 1 closes the tracker but keeps its file and its name in the descriptor, so that the next
  // open can resume it. Its result is not passed on; a failure is only logged.
  DivuVov_StopChangeTracking(handle, 1);
  // Cache and pool go while the handle and its chain still exist, as both are reached through the
  // handle.
  TearDownCache(handle);
  DivuVovHandleExitPool(handle);
  // The chain pointer is copied out because the handle is destroyed next. The destructor is called
  // by hand since the handle was built in the chain's owner area; closing the chain then gives
  // back the memory.
  DiskChain *chain = handle->chain;
  handle->~DiskHandle();
  DivuVovError closed = chain->interface->close(chain);
  // A chain error replaces an earlier digest error, so the caller sees the more basic failure.
  if (DivuVov_IsFailure(closed)) {
    result = closed;
  }
  if (DivuVov_IsFailure(result)) {
    /* Names the handle that is gone; nothing is read through it. */
    Log(LIB_PREFIX "Failed to close handle \"%p\".\n", static_cast<void *>(handle));
  }
  return result;
}

}  // namespace

// Sizes the pool for DivuVovRequest items. Each call is paired with DivuVovHandleExitPool;
// DivuVov_Attach takes the pool down and sets it up again around the chain change.
void DivuVovHandleInitPool(DiskHandle *handle) {
  PoolCtx_Init(&handle->requestPool, sizeof(DivuVovRequest));
}

void DivuVovHandleExitPool(DiskHandle *handle) {
  PoolCtx_Destroy(&handle->requestPool);
}

// Adds the library, argument and flag checks in front of OpenChecked. Once the arguments pass,
// *handle is null until the open succeeds. The info and chainInfo targets are written on success
// only, so a caller that inspects them after a failure must clear them first. Both may be null, in
// which case the information is freed.
DivuVovError DivuVovOpenInt(const char *path, bool skipCheck, uint32_t flags, KeySafeUserRing *ring,
                            DiskHandle **handle, DivuVovInfo **info, DiskChainInfo **chainInfo) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (path == nullptr || handle == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  *handle = nullptr;
  DivuVovError error = CheckOpenFlags(flags);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  return OpenChecked(path, skipCheck, flags, ring, handle, info, chainInfo);
}

// Opens, and on DIVUVOV_NEEDSREPAIR checks the disk, repairs it if allowed and opens again. At
// most one repair is made. For example, a repairable disk opened with OPEN_FORCE_REPAIR goes open,
// check, repair, open; without that flag it stops after the check and returns NEEDSREPAIR.
DivuVovError DivuVovOpenWithRepair(const char *path, uint32_t flags, KeySafeUserRing *ring,
                                   DiskHandle **handle, DivuVovInfo **info,
                                   DiskChainInfo **chainInfo) {
  bool repaired = false;
  for (;;) {
    DivuVovError error = DivuVovOpenInt(path, false, flags, ring, handle, info, chainInfo);
    // Reduced to the bare code for the comparisons, while the full error is kept for the return.
    uint32_t code = DivuVov_ErrorCode(error);
    if (code == DIVUVOV_NEEDSREPAIR && repaired) {
      /* A repair that did not mend what the open trips over is not tried again. */
      return error;
    }
    if (code == DIVUVOV_NEEDSREPAIR) {
      DivuVovCheckInfo *check = nullptr;
      // The check opens the disk by itself through DivuVovOpenInt, not through this function, so a
      // damaged disk cannot send it round in circles.
      DivuVovError checked = DivuVov_CheckWithFlags(path, flags, ring, &check);
      if (DivuVov_IsFailure(checked)) {
        Log(LIB_PREFIX "Cannot check disk '%s' : %s.\n", path, DivuVov_Err2String(checked));
        return checked;
      }
      if (!check->errorsFound) {
        DivuVov_FreeCheckInfo(check);
        /* Nothing to mend: open again, once, and report what that open says. */
        return DivuVovOpenInt(path, false, flags, ring, handle, info, chainInfo);
      }
      // Tested before the force flag: OPEN_FORCE_REPAIR does not override a disk the check calls
      // unrepairable. The check result is freed on each way out of this block.
      if (check->unrepairable) {
        DivuVov_FreeCheckInfo(check);
        Log(LIB_PREFIX
            "The disk %s has one or more internal errors that cannot be fixed. Restore "
            "from a backup copy of this disk. This is bug 1683.\n",
            path);
        return Fail(DIVUVOV_NEEDSREPAIR);
      }
      if ((flags & OPEN_FORCE_REPAIR) == 0) {
        DivuVov_FreeCheckInfo(check);
        Log(LIB_PREFIX
            "Disk \"%s\" needs repair. Either restore from the backup copy of the disk "
            "or pass OPEN_FORCE_REAPIR flag which might cause data loss.\n",
            path);
        return Fail(DIVUVOV_NEEDSREPAIR);
      }
      Log(LIB_PREFIX "Attempting to repair the disk \"%s\"\n", path);
      DivuVovError repairError = DivuVov_RepairWithFlags(path, flags, ring, check);
      DivuVov_FreeCheckInfo(check);
      // The caller gets NEEDSREPAIR whatever went wrong in the repair, because that is still the
      // state of the disk.
      if (DivuVov_IsFailure(repairError)) {
        return Fail(DIVUVOV_NEEDSREPAIR);
      }
      // Makes a second NEEDSREPAIR final, which bounds the loop.
      repaired = true;
      continue;
    }
    if (code == DIVUVOV_OPENPARENT) {
      /* The child alone opens to tell whether the child itself is sound; the caller still gets
       * the failure, never a success without a handle. */
      DiskHandle *child = nullptr;
      DivuVovInfo *childInfo = nullptr;
      // Without OPEN_PARENT the child is opened on its own. If that fails too, the child's error
      // replaces the parent error, as it names the nearer cause.
      DivuVovError childError =
          DivuVovOpenInt(path, false, flags & ~OPEN_PARENT, ring, &child, &childInfo, nullptr);
      Log(LIB_PREFIX "Cannot open child disk '%s' : %s.\n", path, DivuVov_Err2String(childError));
      if (DivuVov_IsFailure(childError)) {
        return childError;
      }
      // The child was opened only as a test, so its information and handle are both given back
      // before the original error is returned.
      DivuVov_FreeInfo(childInfo);
      DivuVov_Close(child);
      return error;
    }
    return error;
  }
}

DivuVovError DivuVov_Open(const char *path, uint32_t flags, KeySafeUserRing *ring,
                          DiskHandle **handle) {
  return DivuVov_OpenWithInfo(path, flags, ring, handle, nullptr);
}

// Either OPEN_CHECK or OPEN_FORCE_REPAIR selects the open that checks. With OPEN_CHECK alone
// damage is examined and reported but not repaired.
DivuVovError DivuVov_OpenWithInfo(const char *path, uint32_t flags, KeySafeUserRing *ring,
                                  DiskHandle **handle, DivuVovInfo **info) {
  // Cleared here because the inner open leaves it alone on failure; callers can then rely on null.
  if (info != nullptr) {
    *info = nullptr;
  }
  if ((flags & (OPEN_CHECK | OPEN_FORCE_REPAIR)) != 0) {
    return DivuVovOpenWithRepair(path, flags, ring, handle, info, nullptr);
  }
  return DivuVovOpenInt(path, false, flags, ring, handle, info, nullptr);
}

// Goes straight to the plain open, so OPEN_CHECK and OPEN_FORCE_REPAIR start no check or repair on
// this route.
DivuVovError DivuVov_OpenWithChainInfo(const char *path, uint32_t flags, KeySafeUserRing *ring,
                                       DiskHandle **handle, DiskChainInfo **chainInfo) {
  return DivuVovOpenInt(path, false, flags, ring, handle, nullptr, chainInfo);
}

// Asks the chain layer alone: no handle is built or listed, and no cache, digest or tracker is
// attached. The reason for a failure is lost in the yes or no answer.
bool DivuVov_IsValidDisk(const char *path) {
  if (path == nullptr) {
    return false;
  }
  DiskChain *chain = nullptr;
  return DivuVov_IsSuccess(
      diskChainInterface.open(path, OPEN_NOIO | OPEN_PROBE, sizeof(DiskHandle), nullptr, &chain));
}

DivuVovError DivuVov_Close(DiskHandle *handle) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  // Validity means being on the handle list. A null, foreign or already closed pointer is turned
  // away here before anything is read through it.
  if (!DivuVovHandleIsValid(handle)) {
    return Fail(DIVUVOV_INVAL);
  }
  /* Off the list first, so that a second close of the same handle answers INVAL. */
  DivuVovHandleListRemove(handle);
  return CloseOffList(handle);
}

// Makes no list check and does not unlist. The handle must already be off the list, or the list
// would keep a pointer into memory that goes away with the chain.
DivuVovError DivuVovCloseUnlisted(DiskHandle *handle) {
  return CloseOffList(handle);
}

// Same teardown and same precondition as DivuVovCloseUnlisted: the handle must be off the list
// before the call.
DivuVovError DivuVovHandleCloseChain(DiskHandle *handle) {
  return CloseOffList(handle);
}

// Acts on the chain's own caches; the data cache attached to the handle is not touched here.
void DivuVovHandleDropCaches(DiskHandle *handle) {
  handle->chain->interface->dropCaches(handle->chain);
}

/*
 * Change tracking of an open disk.
 */

DivuVovError DivuVovOpenChangeTracker(DiskHandle *handle, const char *diskPath,
                                      uint32_t flagsOverride, const DiskChainInfo *chainInfo) {
  // An override of 0 means the flags the handle was opened with.
  uint32_t flags = flagsOverride != 0 ? flagsOverride : handle->flags;
  // Success here does not mean that a tracker is attached: opens without I/O, and disks that name
  // no tracker file, return with changeTracker still null.
  if ((flags & OPEN_NOIO) != 0) {
    return Success();
  }
  // Only the top link, index 0, is looked at, since tracking belongs to the link that receives the
  // writes.
  const char *name = chainInfo->linkInfo[0]->changeTrackPath;
  if (name == nullptr || name[0] == '\0') {
    return Success();
  }
  Log(LIB_PREFIX "Resuming change tracking.\n");
  char *directory = nullptr;
  File_GetPathName(diskPath, &directory, nullptr);
  // The tracker name is taken relative to the disk's directory. A bare disk name has no directory
  // part, so the tracker name is used as it stands. A full path is joined even if its directory
  // part comes back empty, as it can for a file directly under the root.
  bool joined = File_IsFullPath(diskPath) || (directory != nullptr && directory[0] != '\0');
  char *trackPath = joined ? File_PathJoin(directory, name) : Util_SafeStrdup(name);
  free(directory);
  ChangeTracker *tracker = nullptr;
  // A disk opened read-only gets a read-only tracker. The capacity is that of the top link, the
  // same link the tracker name came from.
  uint32_t code = ChangeTracker_Open(trackPath, diskPath, (flags & OPEN_RDONLY) != 0,
                                     chainInfo->linkInfo[0]->capacity, &tracker);
  DivuVovError error = Success();
  if (code != CTK_OK) {
    Log(LIB_PREFIX "Could not open change tracker %s: %s.\n", trackPath,
        ChangeTracker_Err2String(code));
    error = DivuVov_MakeErrorFromChangeTracker(code);
  } else {
    handle->changeTracker = tracker;
  }
  free(trackPath);
  return error;
}

// Lends out the tracker; the handle keeps ownership, so the caller must not close it. Failures are
// told apart in this order: invalid handle, handle without write access when allowReadOnly is
// false, no tracker attached.
DivuVovError DivuVovGetChangeTracker(DiskHandle *handle, bool allowReadOnly,
                                     ChangeTracker **tracker) {
  *tracker = nullptr;
  if (!DivuVovHandleIsValid(handle)) {
    return Fail(DIVUVOV_INVAL);
  }
  if (!allowReadOnly && (handle->flags & (OPEN_NOIO | OPEN_RDONLY)) != 0) {
    return Fail(DIVUVOV_RDONLY);
  }
  if (handle->changeTracker == nullptr) {
    return DivuVov_MakeErrorFromChangeTracker(CTK_NOT_ACTIVE);
  }
  *tracker = handle->changeTracker;
  return Success();
}

// Mode 0 changes nothing, mode 1 suspends and mode 2 ends tracking for good. Suspending keeps the
// tracker file and its name in the descriptor; ending removes the file and clears the name of link
// 0. A handle that is null or has no tracker is a success.
DivuVovError DivuVov_StopChangeTracking(DiskHandle *handle, uint32_t mode) {
  if (handle == nullptr || handle->changeTracker == nullptr || mode == 0) {
    return Success();
  }
  uint32_t code = CTK_OK;
  DivuVovError descriptorError = Success();
  if (mode == 1) {
    code = ChangeTracker_Close(handle->changeTracker);
    if (code != CTK_OK) {
      Log(LIB_PREFIX "Warning: could not %s change tracking info: %s (%d).\n", "suspend",
          ChangeTracker_Err2String(code), static_cast<int>(code));
    }
  } else if (mode == 2) {
    code = ChangeTracker_Unlink(handle->changeTracker);
    if (code != CTK_OK) {
      Log(LIB_PREFIX "Warning: could not %s change tracking info: %s (%d).\n", "stop",
          ChangeTracker_Err2String(code), static_cast<int>(code));
    }
    // Done even if the unlink failed, so that the descriptor stops naming a tracker that is no
    // longer in use.
    descriptorError = handle->chain->interface->setChangeTrackPath(handle->chain, 0, nullptr);
    if (DivuVov_IsFailure(descriptorError)) {
      Log(LIB_PREFIX "Warning: Could not update disk descriptor.");
    }
  }
  // The tracker was given up by the call above whether or not that call succeeded, so the pointer
  // must not be used again.
  handle->changeTracker = nullptr;
  // A descriptor failure wins over a tracker failure, as only one of them can be returned.
  if (DivuVov_IsFailure(descriptorError)) {
    return descriptorError;
  }
  return code == CTK_OK ? Success() : DivuVov_MakeErrorFromChangeTracker(code);
}

// Starts tracking afresh: the current tracker file is removed and a new one is created with the
// same block size for the same disk. Changes recorded so far are lost. Tracking must already be
// active or named in the descriptor.
DivuVovError DivuVov_ResetChangeTracking(DiskHandle *handle) {
  if (!DivuVovHandleIsValid(handle)) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskChain *chain = handle->chain;
  DiskChainInfo *chainInfo = nullptr;
  DivuVovError error = chain->interface->getInfo(chain, &chainInfo);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  const DiskLinkInfo *top = chainInfo->linkInfo[0];
  // Name and capacity are copied out because the chain information is freed before they are used.
  std::string diskName = top->fileName != nullptr ? top->fileName : "";
  uint64_t capacity = top->capacity;
  bool named = top->changeTrackPath != nullptr && top->changeTrackPath[0] != '\0';
  // The descriptor can name a tracker that this handle does not hold, for instance after a
  // suspend. It is opened first so that its block size can be read and its file removed.
  if (named && handle->changeTracker == nullptr) {
    error = DivuVovOpenChangeTracker(handle, diskName.c_str(), 0, chainInfo);
    if (DivuVov_IsFailure(error)) {
      Log(LIB_PREFIX
          "Could not reset change tracking because existing change tracking info "
          "cannot be accessed for disk %s: %s (%d).\n",
          diskName.c_str(), DivuVov_Err2String(error), static_cast<int>(error));
    }
  }
  chain->interface->freeInfo(chainInfo);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // Also catches handles opened with OPEN_NOIO, for which the tracker open above reports success
  // without attaching anything.
  if (handle->changeTracker == nullptr) {
    return DivuVov_MakeErrorFromChangeTracker(CTK_NOT_ACTIVE);
  }
  // Must be read before the unlink, which ends the tracker; the new one is created with this
  // value.
  uint64_t blockSize = ChangeTracker_GetBlockSize(handle->changeTracker);
  uint32_t code = ChangeTracker_Unlink(handle->changeTracker);
  handle->changeTracker = nullptr;
  if (code != CTK_OK) {
    error = DivuVov_MakeErrorFromChangeTracker(code);
    Log(LIB_PREFIX "Could not deactivate change tracking for disk %s: %s (%d).\n", diskName.c_str(),
        DivuVov_Err2String(error), static_cast<int>(error));
    return error;
  }
  ChangeTracker *tracker = nullptr;
  code = ChangeTracker_Create(diskName.c_str(), capacity, blockSize, &tracker);
  // The old tracker is already gone, so this is logged as a warning and the call still returns
  // success. DivuVov_BlockTrackIsActive then answers false.
  if (code != CTK_OK) {
    error = DivuVov_MakeErrorFromChangeTracker(code);
    Log(LIB_PREFIX "Warning: Could not restart change tracking for disk %s: %s (%d).\n",
        diskName.c_str(), DivuVov_Err2String(error), static_cast<int>(error));
    return Success();
  }
  handle->changeTracker = tracker;
  /* The descriptor names the new file, which need not be the one it named before. */
  error = handle->chain->interface->setChangeTrackPath(handle->chain, 0,
                                                       ChangeTracker_GetFileName(tracker));
  if (DivuVov_IsFailure(error)) {
    Log(LIB_PREFIX "Warning: Could not update disk descriptor.");
  }
  return Success();
}

DivuVovError DivuVov_DeactivateChangeTracking(DiskHandle *handle) {
  ChangeTracker *tracker = nullptr;
  // Called for its checks: it refuses invalid handles, handles without write access and disks
  // without a tracker. The stop call alone would report success for a missing tracker.
  DivuVovError error = DivuVovGetChangeTracker(handle, false, &tracker);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  return DivuVov_StopChangeTracking(handle, 2);
}

bool DivuVov_BlockTrackIsActive(DiskHandle *handle) {
  return DivuVovHandleIsValid(handle) && handle->changeTracker != nullptr;
}

/*
 * Attach, prefix changes and information written back.
 */

DivuVovError DivuVov_Attach(DiskHandle *parent, DiskHandle *child) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  // Worked out once, because the digest checks below read through both handles and may run only
  // when both are valid. An invalid pair falls through to the log line and INVAL.
  bool parentValid = DivuVovHandleIsValid(parent);
  bool childValid = DivuVovHandleIsValid(child);
  // Digests must be present on both disks or on neither.
  if (parentValid && childValid && ((parent->digest == nullptr) != (child->digest == nullptr))) {
    Log(LIB_PREFIX "%s: digest disks absent on one of the chain.\n", "DivuVov_Attach");
    return Fail(DIVUVOV_INVAL);
  }
  if (parentValid && childValid && parent->digest != nullptr) {
    DivuVovError digestError = DivuVovDigestAttach(parent, child);
    if (DivuVov_IsFailure(digestError)) {
      return digestError;
    }
  }
  if (!parentValid || !childValid) {
    Log(LIB_PREFIX "Failed to attach %p to %p: %s.\n", static_cast<void *>(child),
        static_cast<void *>(parent), "One of the handles passed in is invalid");
    return Fail(DIVUVOV_INVAL);
  }
  // Mode 0 leaves the child's tracker attached, as the child handle lives on. The parent's tracker
  // is suspended, because the parent handle disappears when the attach succeeds.
  DivuVov_StopChangeTracking(child, 0);
  DivuVov_StopChangeTracking(parent, 1);
  // Remembered before the teardown so that the caches can be rebuilt, on both handles after a
  // failure or on the child after success.
  bool parentCached = parent->dataCache != nullptr;
  bool childCached = child->dataCache != nullptr;
  DataCacheParams parentParams = parent->cacheParams;
  DataCacheParams childParams = child->cacheParams;
  TearDownCache(parent);
  TearDownCache(child);
  DivuVovHandleExitPool(parent);
  DivuVovHandleExitPool(child);
  // Unlisted before the attach, so that no lookup can find the parent handle once its memory has
  // gone with its chain record. A failed attach lists it again.
  DivuVovHandleListRemove(parent);
  DiskChain *parentChain = parent->chain;
  DivuVovError error = parentChain->interface->attach(parentChain, child->chain);
  if (DivuVov_IsFailure(error)) {
    DivuVovHandleListAdd(parent);
    Log(LIB_PREFIX "Failed to attach %p to %p: %s.\n", static_cast<void *>(child),
        static_cast<void *>(parent), "Chain->attach failed");
    DivuVovHandleInitPool(parent);
    DivuVovHandleInitPool(child);
    // The original attach error is what the caller gets; a cache that does not come back is only
    // logged by SetUpCache.
    if (parentCached) {
      SetUpCache(parent, nullptr, parentParams);
    }
    if (childCached) {
      SetUpCache(child, nullptr, childParams);
    }
    return error;
  }
  /* The parent's handle went with its chain record (its lock and condition hold no
   * resources that outlive their memory). */
  if (childCached || parentCached) {
    // The joined chain has a cache if either side had one, and the child's settings win. With a
    // cached parent and an uncached child, the child is given a cache with the parent's settings.
    SetUpCache(child, nullptr, childCached ? childParams : parentParams);
  }
  DivuVovHandleInitPool(child);
  return error;
}

// Reads the chain's current information, overlays the caller's values and writes it all back.
// Content ID and key ID go to the top link; create type, parent hints, parent IDs and immutable
// length go to the bottom link. In a one-link chain these are the same link.
DivuVovError DivuVov_SetInfo(DiskHandle *handle, const DivuVovInfo *info) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle) || info == nullptr) {
    DivuVovError error = Fail(DIVUVOV_INVAL);
    Log(LIB_PREFIX "Failed to set info : %s (%d).\n", DivuVov_Err2String(error),
        static_cast<int>(error));
    return error;
  }
  DiskChain *chain = handle->chain;
  DiskChainInfo *chainInfo = nullptr;
  DivuVovError error = chain->interface->getInfo(chain, &chainInfo);
  if (DivuVov_IsFailure(error)) {
    Log(LIB_PREFIX "Failed to set info : %s (%d).\n", DivuVov_Err2String(error),
        static_cast<int>(error));
    return error;
  }
  uint32_t count = chainInfo->numLinks;
  // Links are ordered from the top, index 0, down to the base at count - 1.
  DiskLinkInfo *top = chainInfo->linkInfo[0];
  DiskLinkInfo *bottom = chainInfo->linkInfo[count - 1];
  bottom->createType = info->createType;

  if (IsHttp(bottom->fileName) && info->parentFileNameHint == nullptr &&
      info->nativeParentHint == nullptr) {
    /* A remote base below local links: the local links name each other by path. */
    uint32_t firstRemote = 0;
    // Ends at the bottom link at the latest, since that one is known to be remote. With two local
    // links above a remote base, firstRemote is 2.
    while (firstRemote < count && !IsHttp(chainInfo->linkInfo[firstRemote]->fileName)) {
      firstRemote++;
    }
    for (uint32_t i = 0; i < firstRemote; i++) {
      DiskLinkInfo *link = chainInfo->linkInfo[i];
      free(link->parentFileNameHint);
      link->parentFileNameHint = nullptr;
      // The lowest local link gets no path hint and the no-parent ID. With firstRemote 2, link 0
      // is given a hint to link 1, and link 1 ends up here.
      if (i + 1 == firstRemote) {
        link->parentCID = kParentCIDNone;
        continue;
      }
      char *parentFull = File_FullPath(chainInfo->linkInfo[i + 1]->fileName);
      // The child's path is looked up only once the parent's is known. In either failure childFull
      // is therefore null, and parentFull is the one string to free.
      char *childFull = parentFull != nullptr ? File_FullPath(link->fileName) : nullptr;
      if (parentFull == nullptr || childFull == nullptr) {
        Log(parentFull == nullptr ? LIB_PREFIX "SetInfo: Failed to get parent disk full path.\n"
                                  : LIB_PREFIX "SetInfo: Failed to get child disk full path\n");
        free(parentFull);
        error = Fail(DIVUVOV_INVAL);
        Log(LIB_PREFIX "Failed to set info : %s (%d).\n", DivuVov_Err2String(error),
            static_cast<int>(error));
        chain->interface->freeInfo(chainInfo);
        return error;
      }
      char *parentDirectory = nullptr;
      char *parentBase = nullptr;
      char *childDirectory = nullptr;
      File_GetPathName(parentFull, &parentDirectory, &parentBase);
      File_GetPathName(childFull, &childDirectory, nullptr);
      // Parent and child in one directory are linked by file name alone, so the directory can be
      // moved as a whole. For /d/child over /d/base the hint is "base"; for /d/child over /e/base
      // it is "/e/base".
      bool sameDirectory = parentDirectory != nullptr && childDirectory != nullptr &&
                           strcmp(parentDirectory, childDirectory) == 0;
      link->parentFileNameHint = Util_SafeStrdup(sameDirectory ? parentBase : parentFull);
      free(parentDirectory);
      free(parentBase);
      free(childDirectory);
      free(parentFull);
      free(childFull);
    }
  } else {
    // The old string is freed before the replacement because the information record owns its
    // strings, and freeInfo releases the new copy later.
    free(bottom->parentFileNameHint);
    bottom->parentFileNameHint = Util_SafeStrdup(info->parentFileNameHint);
  }
  free(bottom->nativeParentHint);
  bottom->nativeParentHint = Util_SafeStrdup(info->nativeParentHint);
  top->CID = info->contentID;
  top->keyID = info->keyID;
  bottom->parentCID = info->parentContentID;
  bottom->nativeParentCID = info->nativeParentCID;
  bottom->immutableLength = info->immutableLength;
  error = chain->interface->setInfo(chain, chainInfo);
  chain->interface->freeInfo(chainInfo);
  return error;
}

// Rewrites path prefixes in one disk or, with followParents, in each disk up its line of parents.
// The disks are changed one after another, so a failure leaves the earlier ones already rewritten.
// On failures past the library check failedPath, if given, receives a copy of the path or hint at
// fault, which the caller frees.
DivuVovError DivuVov_PathPrefixChange(const char *path, KeySafeUserRing *ring,
                                      const char **oldPrefixes, const char **newPrefixes,
                                      uint32_t numPrefixes, bool followParents, char **failedPath) {
  if (failedPath != nullptr) {
    *failedPath = nullptr;
  }
  if (path == nullptr || oldPrefixes == nullptr || newPrefixes == nullptr) {
    if (failedPath != nullptr) {
      *failedPath = Util_SafeStrdup(path);
    }
    return Fail(DIVUVOV_INVAL);
  }
  // Needed here because OpenChecked, called below, does not test it.
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  std::string current = path;
  /* Each parent is named relative to its child. */
  for (uint32_t depth = 0; depth < 4096; depth++) {
    DiskHandle *handle = nullptr;
    DivuVovInfo *info = nullptr;
    // Opened without OPEN_PARENT, so each round handles a single link and works even while the
    // parent's recorded path is out of date.
    DivuVovError error = OpenChecked(current.c_str(), true, OPEN_NOIO | OPEN_PREFIX_CHANGE, ring,
                                     &handle, &info, nullptr);
    std::string nextHint;
    if (DivuVov_IsSuccess(error)) {
      bool changed = false;
      char **fields[] = {&info->parentFileNameHint, &info->nativeParentHint, &info->digestFilename};
      for (char **field : fields) {
        if (*field == nullptr) {
          continue;
        }
        // Null means that no prefix matched, and the field keeps its old string.
        char *replaced = File_ReplacePrefix(*field, numPrefixes, oldPrefixes, newPrefixes);
        if (replaced != nullptr) {
          free(*field);
          *field = replaced;
          changed = true;
        }
      }
      // An untouched disk is not written to.
      if (changed) {
        error = DivuVov_SetInfo(handle, info);
      }
      // Taken after the replacement, so the walk goes on to the parent's new location and not the
      // old one. It is copied because info is freed next.
      if (info->parentFileNameHint != nullptr) {
        nextHint = info->parentFileNameHint;
      }
      DivuVov_FreeInfo(info);
      DivuVovError closed = DivuVov_Close(handle);
      // A failed close counts as a failure of this disk, but does not hide an earlier error.
      if (DivuVov_IsSuccess(error)) {
        error = closed;
      }
    }
    if (DivuVov_IsFailure(error)) {
      Log(LIB_PREFIX "%s failed on file '%s': %s (%d).\n", "DivuVov_PathPrefixChange",
          current.c_str(), DivuVov_Err2String(error), static_cast<int>(error));
      if (failedPath != nullptr) {
        *failedPath = Util_SafeStrdup(current.c_str());
      }
      return error;
    }
    if (!followParents || nextHint.empty()) {
      return Success();
    }
    // The parent is resolved against a full path where one can be had; otherwise the path is used
    // as given.
    char *full = File_FullPath(current.c_str());
    char *parentPath = nullptr;
    error = DivuVov_GetParentFullPath(full != nullptr ? full : current.c_str(), nextHint.c_str(),
                                      &parentPath);
    free(full);
    if (DivuVov_IsFailure(error)) {
      // The parent's path could not be built, so the hint itself is reported.
      if (failedPath != nullptr) {
        *failedPath = Util_SafeStrdup(nextHint.c_str());
      }
      return error;
    }
    current = parentPath;
    free(parentPath);
  }
  /* Parent hints that never end form a loop. */
  if (failedPath != nullptr) {
    *failedPath = Util_SafeStrdup(current.c_str());
  }
  return Fail(DIVUVOV_INVALIDDISK);
}

/*
 * Digest checks, and check and repair of a disk at a path.
 */

DivuVovError DivuVov_DigestCheck(const char *path, KeySafeUserRing *ring, uint32_t checkFlags,
                                 DivuVovProgressFunc progress, void *progressData, uint32_t *result,
                                 void **record) {
  DiskHandle *handle = nullptr;
  DivuVovError error = DivuVovOpenInt(path, true, OPEN_PARENT, ring, &handle, nullptr, nullptr);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // A disk without a digest is logged and counts as success, with the caller's result left as it
  // was. DivuVov_DigestNeedRecompute answers INVAL in the same case.
  if (handle->digest == nullptr) {
    Log(LIB_PREFIX "%s: no digest disk associated.\n", "DivuVov_DigestCheck");
  } else {
    // Both outputs are optional for the caller; these locals stand in so that the digest library
    // is given real targets.
    uint32_t ignoredResult = 0;
    void *ignoredRecord = nullptr;
    if (DigestLib_DiskCheck(handle->digest, handle, checkFlags, progress, progressData,
                            result != nullptr ? result : &ignoredResult,
                            record != nullptr ? record : &ignoredRecord) != 0) {
      Log(LIB_PREFIX "%s: failed to check digest disk.\n", "DivuVov_DigestCheck");
      error = Fail(DIVUVOV_DIGEST);
    }
  }
  DivuVov_Close(handle);
  return error;
}

// Writes *need only on success; after an error the caller's value is unchanged.
DivuVovError DivuVov_DigestNeedRecompute(const char *path, KeySafeUserRing *ring, bool *need) {
  if (need == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskHandle *handle = nullptr;
  DivuVovError error = DivuVovOpenInt(path, false, 0, ring, &handle, nullptr, nullptr);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  if (handle->digest == nullptr) {
    Log(LIB_PREFIX "%s: no digest disk associated.\n", "DivuVov_DigestNeedRecompute");
    error = Fail(DIVUVOV_INVAL);
  } else {
    *need = DigestLib_FileNeedRecompute(handle->digest);
  }
  DivuVov_Close(handle);
  return error;
}

namespace {
/* Open flag of the check and repair opens. */
constexpr uint32_t kOpenMaintenance = 0x100;
}  // namespace

DivuVovError DivuVov_Check(const char *path, KeySafeUserRing *ring, DivuVovCheckInfo **infoOut) {
  return DivuVov_CheckWithFlags(path, 0, ring, infoOut);
}

// Opens the disk read-only and locked, without I/O, and lets the chain check itself. Of the
// caller's flags only OPEN_LOCAL_FILE is carried over. On success the caller owns the result and
// releases it with DivuVov_FreeCheckInfo; on failure *infoOut stays null if infoOut was given.
DivuVovError DivuVov_CheckWithFlags(const char *path, uint32_t openFlags, KeySafeUserRing *ring,
                                    DivuVovCheckInfo **infoOut) {
  if (infoOut == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  *infoOut = nullptr;
  DiskHandle *handle = nullptr;
  DivuVovError error = DivuVovOpenInt(
      path, true,
      OPEN_NOIO | OPEN_RDONLY | OPEN_LOCK | kOpenMaintenance | (openFlags & OPEN_LOCAL_FILE), ring,
      &handle, nullptr, nullptr);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // Zeroed memory matters: the list must be null and errorsFound false unless the chain's check
  // sets them.
  auto *info = static_cast<DivuVovCheckInfo *>(Util_SafeCalloc(1, sizeof(DivuVovCheckInfo)));
  error = handle->chain->interface->check(handle->chain, info, &info->list);
  /* Every link that produced a result found something. */
  info->errorsFound = info->errorsFound || info->list != nullptr;
  DivuVovError closed = DivuVov_Close(handle);
  // The check has finished by now, so a failed close is logged and its result still returned.
  if (DivuVov_IsFailure(closed)) {
    Log(LIB_PREFIX "Failed to close disk '%s' after check: %s (%d).\n", path,
        DivuVov_Err2String(closed), static_cast<int>(closed));
  }
  if (DivuVov_IsFailure(error)) {
    DivuVov_FreeCheckInfo(info);
    return error;
  }
  *infoOut = info;
  return error;
}

DivuVovError DivuVov_Repair(const char *path, KeySafeUserRing *ring, DivuVovCheckInfo *info) {
  return DivuVov_RepairWithFlags(path, 0, ring, info);
}

// Applies the findings of an earlier check. No result, an empty list or no errors found means
// nothing to do and is a success. The info stays with the caller, who frees it afterwards.
DivuVovError DivuVov_RepairWithFlags(const char *path, uint32_t openFlags, KeySafeUserRing *ring,
                                     DivuVovCheckInfo *info) {
  if (info == nullptr || info->list == nullptr || !info->errorsFound) {
    return Success();
  }
  if (info->unrepairable) {
    Log(LIB_PREFIX "Can't repair unrepairable disk\n");
    return Fail(DIVUVOV_INVAL);
  }
  DiskHandle *handle = nullptr;
  // Same open as for the check but without OPEN_RDONLY and OPEN_LOCK, since the repair has to
  // write.
  DivuVovError error =
      DivuVovOpenInt(path, true, OPEN_NOIO | kOpenMaintenance | (openFlags & OPEN_LOCAL_FILE), ring,
                     &handle, nullptr, nullptr);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  error = handle->chain->interface->repair(handle->chain, info->list);
  DivuVovError closed = DivuVov_Close(handle);
  // Logged only; the returned error is that of the repair itself.
  if (DivuVov_IsFailure(closed)) {
    Log(LIB_PREFIX "Failed to close disk '%s' after repair : %s (%d).\n", path,
        DivuVov_Err2String(closed), static_cast<int>(closed));
  }
  return error;
}

void DivuVov_FreeCheckInfo(DivuVovCheckInfo *info) {
  if (info == nullptr) {
    return;
  }
  // The list came from the chain layer and goes back through it, before the record that points to
  // it is freed.
  if (info->list != nullptr) {
    diskChainInterface.freeCheckResult(info->list);
  }
  free(info);
}

/*
 * The disk data base of an open disk.
 */

DivuVovError DivuVov_DBGet(DiskHandle *handle, const char *key, char **value) {
  // Cleared ahead of the checks, so the caller finds null after a refused call.
  if (value != nullptr) {
    *value = nullptr;
  }
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle)) {
    Log(LIB_PREFIX "DB: invalid handle\n");
    return Fail(DIVUVOV_INVAL);
  }
  if (key == nullptr || value == nullptr) {
    Log(LIB_PREFIX "DB: incorrect query id = '%s'.\n", key != nullptr ? key : "(null)");
    return Fail(DIVUVOV_INVAL);
  }
  return handle->chain->interface->dbGet(handle->chain, key, value, true);
}

DivuVovError DivuVov_DBSet(DiskHandle *handle, const char *key, const char *value) {
  return DivuVovDBSetInt(handle, key, value, false);
}

// The deferWrite choice is handed on to the chain; DivuVov_DBSet passes false. Neither key nor
// value may be null, so an entry is taken out with DivuVov_DBRemove and not by setting null.
DivuVovError DivuVovDBSetInt(DiskHandle *handle, const char *key, const char *value,
                             bool deferWrite) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle) || key == nullptr || value == nullptr) {
    Log(LIB_PREFIX "DB: incorrect set operation '%s' = '%s'.\n", key != nullptr ? key : "(null)",
        value != nullptr ? value : "(null)");
    return Fail(DIVUVOV_INVAL);
  }
  return handle->chain->interface->dbSet(handle->chain, key, value, true, deferWrite);
}

DivuVovError DivuVov_DBRemove(DiskHandle *handle, const char *key) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle) || key == nullptr) {
    Log(LIB_PREFIX "DB: incorrect remove operation '%s'.\n", key != nullptr ? key : "(null)");
    return Fail(DIVUVOV_INVAL);
  }
  return handle->chain->interface->dbRemove(handle->chain, key);
}

// Has no error code: null is the answer for an invalid handle.
char **DivuVov_DBEnum(DiskHandle *handle) {
  if (!DivuVovHandleIsValid(handle)) {
    return nullptr;
  }
  return handle->chain->interface->dbEnum(handle->chain);
}
