/*
 * Cloning an open disk into a new disk of any create type, the copy of a disk data base between
 * two disks, and the native clone this host does not offer.
 */
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "changeTracker.h"
#include "diskChain.h"
#include "diskCreateInt.h"
#include "diskHandleInt.h"
#include "diskLink.h"
#include "divuVovEncryption.h"
#include "divuVovInt.h"
#include "fileIO.h"
#include "log.h"
#include "objLib.h"

namespace {

// Parent content ID of a disk that needs no parent beyond the links already open.
// DivuVovCloneGrowInt refuses a source whose parentContentID is anything else.
constexpr uint32_t kParentCIDNone = 0xFFFFFFFF;
/* Open flag with which a new clone destination is opened for its copy. */
constexpr uint32_t kOpenCloneDestination = 0x200;
// Hints for DivuVov_SetPerformanceHint. During a clone the destination goes from copy target to
// sequential and back to default, while the source goes to sequential and ends at done.
constexpr uint32_t kPerfHintDefault = 0;
constexpr uint32_t kPerfHintCopyTarget = 1;
constexpr uint32_t kPerfHintDone = 2;
constexpr uint32_t kPerfHintSequential = 3;

DivuVovError CloneInval() {
  return Fail(DIVUVOV_INVAL);
}

// Both names are heap strings owned by this function. A null name is logged as an empty string,
// because passing null for %s is undefined.
void LogCannotClone(uint32_t sourceType, uint32_t targetType) {
  char *sourceName = DivuVov_CreateTypeNameUnchecked(sourceType);
  char *targetName = DivuVov_CreateTypeNameUnchecked(targetType);
  Log(CREATE_LIB_PREFIX "%s cannot be cloned as %s\n", sourceName != nullptr ? sourceName : "",
      targetName != nullptr ? targetName : "");
  free(sourceName);
  free(targetName);
}

/* Copies one DDB entry from source to destination. */
DivuVovError CopyEntry(DiskHandle *source, DiskHandle *destination, const char *key) {
  char *value = nullptr;
  DivuVovError error = DivuVov_DBGet(source, key, &value);
  if (DivuVov_IsSuccess(error) && value != nullptr) {
    error = DivuVov_DBSet(destination, key, value);
  }
  free(value);
  return error;
}

// A failed lookup counts as an absent entry, so callers cannot tell a read error from a missing
// key.
bool HasEntry(DiskHandle *handle, const char *key) {
  char *value = nullptr;
  DivuVovError error = DivuVov_DBGet(handle, key, &value);
  bool has = DivuVov_IsSuccess(error) && value != nullptr;
  free(value);
  return has;
}

/* Steps 3 to 6 of a clone: the parameters checked and completed against the source. */
DivuVovError PrepareParams(DiskHandle *handle, const DivuVovInfo *info, DivuVovCreateParam *param,
                           bool grow) {
  // Adapter types 1 to 5 are kept as given. Any other value is replaced by the source's type, and
  // by 5 if that is out of range too: a request of 0 over a source reporting 9 ends as 5.
  if (param->adapterType < 1 || param->adapterType > 5) {
    uint32_t adapter = 0;
    DivuVovError error = DivuVov_GetAdapterType(handle, &adapter);
    if (DivuVov_IsFailure(error)) {
      Log(CREATE_LIB_PREFIX "Invalid adapter type\n");
      return error;
    }
    param->adapterType = adapter >= 1 && adapter <= 5 ? adapter : 5;
  }
  if (!DivuVov_PvfsPairAllowed(info->createType, param->createType)) {
    LogCannotClone(info->createType, param->createType);
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  // A custom layout fixes its own size, so the extent lengths must add up to exactly the source's
  // capacity, even when growing is allowed. Extents of 600 and 400 suit a source of 1000, but 600
  // and 500 are refused.
  if (param->createType == DIVUVOV_CREATETYPE_CUSTOM) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < param->custom.numExtents; i++) {
      total += param->custom.extents[i].length;
    }
    if (total != info->capacity) {
      Log(CREATE_LIB_PREFIX "The total capacity of your disk is different than the source.\n");
      return CloneInval();
    }
  } else if (!grow) {
    // Without grow, the source's capacity is applied over whatever the caller put in the record.
    // With grow, the caller's value stays and is checked against the source once the destination
    // is open.
    DivuVovCreateParamQuery query = {};
    query.bits = DIVUVOV_CREATE_SET_CAPACITY;
    query.capacity = info->capacity;
    DivuVov_ApplyCreateOptions(param, &query);
  }
  // Allocation 4 does not reach the creation code for these types: the request is turned into a
  // scrubbed allocation first.
  if (DivuVov_CreateTypeHasAttribute(param->createType, DIVUVOV_CTA_ZELT) &&
      param->zelt.allocation == 4) {
    param->zelt.allocation = DIVUVOV_ALLOC_SCRUBBED;
  }
  // Requests run from 0 to 3. As FinishChangeTracking reads them, 0 follows the source, 1 asks for
  // no tracking, 2 for a new tracking file and 3 for a copy of the source's.
  if (param->changeTracking > 3) {
    Log(CREATE_LIB_PREFIX "Requested change tracking type %d is not supported\n",
        param->changeTracking);
    return CloneInval();
  }
  bool sourceTracks = handle->changeTracker != nullptr;
  // Request 3 over an untracked source passes even for a type without change tracking, because
  // there is nothing to copy and FinishChangeTracking then does nothing.
  if (!DivuVov_CreateTypeHasAttribute(param->createType, DIVUVOV_CTA_CHANGE_TRACKING) &&
      (param->changeTracking == 2 || (param->changeTracking == 3 && sourceTracks))) {
    Log(CREATE_LIB_PREFIX "Change tracking not supported for disk type %d\n", param->createType);
    return CloneInval();
  }
  return Success();
}

/* The tracking the caller asked for, started on the destination once its data is copied: 2 (or 0
 * over a tracked source) a new tracking file, which continues the source's epoch when both disks
 * have one size; 3 a copy of the source's tracking file with its history. */
DivuVovError FinishChangeTracking(DiskHandle *source, DiskHandle *destination, uint32_t request,
                                  const char *destinationPath, uint64_t sourceCapacity,
                                  uint64_t destinationCapacity) {
  ChangeTracker *sourceTracker = source->changeTracker;
  bool sourceTracks =
      sourceTracker != nullptr && ChangeTracker_GetFileName(sourceTracker) != nullptr;
  // Request 1 stops here, and so do 0 and 3 when the source has no tracker with a file name.
  // Request 2 goes on whether or not the source tracks.
  if (!(request == 2 || (sourceTracks && (request == 0 || request == 3)))) {
    return Success();
  }
  // Only request 2 gets here with an untracked source. There is no block size or epoch to carry
  // over, so tracking is simply enabled on the destination.
  if (!sourceTracks) {
    return DivuVov_EnableChangeTracking(destination, 0, true);
  }
  ChangeTracker *tracker = nullptr;
  uint32_t code = CTK_OK;
  if (request == 3) {
    code = ChangeTracker_Copy(sourceTracker, destinationPath, &tracker);
    // The copied file still describes the source's size, so it is resized when the destination's
    // capacity differs.
    if (code == CTK_OK && sourceCapacity != destinationCapacity) {
      code = ChangeTracker_Resize(tracker, destinationCapacity);
    }
  } else {
    code = ChangeTracker_Create(destinationPath, destinationCapacity,
                                ChangeTracker_GetBlockSize(sourceTracker), &tracker);
    char changeId[CHANGE_TRACKER_ID_SIZE];
    uint32_t sourceSequence = 0;
    uint32_t sequence = 0;
    // The new tracker is moved forward to the source's sequence: with the source at 7 and the new
    // file at 1, the epoch is bumped by 6. If either change ID cannot be read, the bump is skipped
    // without failing the clone. The ID text itself is not used, so both calls can share one
    // buffer.
    if (code == CTK_OK && sourceCapacity == destinationCapacity &&
        ChangeTracker_GetChangeId(sourceTracker, changeId, &sourceSequence) == CTK_OK &&
        ChangeTracker_GetChangeId(tracker, changeId, &sequence) == CTK_OK &&
        sourceSequence > sequence) {
      code = ChangeTracker_BumpEpoch(tracker, sourceSequence - sequence);
    }
  }
  // The tracker may already exist when a later step such as the resize or the bump fails, so it is
  // unlinked before the error is converted.
  if (code != CTK_OK) {
    if (tracker != nullptr) {
      ChangeTracker_Unlink(tracker);
    }
    return DivuVov_MakeErrorFromChangeTracker(code);
  }
  DiskChain *chain = destination->chain;
  // The path is recorded in the chain before the handle takes the tracker. If recording fails, the
  // tracker is unlinked and the destination handle is left without one.
  DivuVovError error =
      chain->interface->setChangeTrackPath(chain, 0, ChangeTracker_GetFileName(tracker));
  if (DivuVov_IsFailure(error)) {
    ChangeTracker_Unlink(tracker);
    return error;
  }
  // From here the destination handle holds the tracker, so this function must no longer unlink it.
  destination->changeTracker = tracker;
  return Success();
}

/* The clone's progress: a copy into a type that writes its data twice (attribute 7, the cluster
 * file-system flat and seSparse kinds) counts the creation as a first pass. Each pass maps its
 * own fraction onto its share of the total, the used sectors of the copied links. */
struct CloneProgress {
  DivuVovProgressFunc callback;
  void *callbackData;
  uint64_t total; /* sectors, counted twice with two passes */
  // Highest value reported so far. Later reports are not allowed to fall below it.
  uint64_t done;
  bool twoPass;
  // Must be set between the creation and the copy. Without it a single-pass clone would report
  // nothing, and a two-pass clone would count the copy as the first half again.
  bool inProgress; /* the copy, after the creation */
};

// Called for both the creation and the copy, with done and total in that pass's own units. With a
// total of 2000 over two passes, a half-finished creation reports 500 and a half-finished copy
// reports 1000 + 500 = 1500. The callback is called without a null check, so this function is only
// installed when the caller supplied one.
bool CloneProgressReport(void *data, uint64_t done, uint64_t total) {
  auto *progress = static_cast<CloneProgress *>(data);
  if (!progress->inProgress && !progress->twoPass) {
    return true; /* the creation is not counted */
  }
  uint64_t share = progress->twoPass ? progress->total / 2 : progress->total;
  uint64_t start = progress->twoPass && progress->inProgress ? share : 0;
  // A pass with a total of zero, or with done past its total, counts as its full share. The
  // product is taken in long double because done times share could overflow 64 bits.
  uint64_t part =
      total == 0
          ? share
          : (done >= total ? share
                           : static_cast<uint64_t>(static_cast<long double>(done) * share / total));
  uint64_t now = start + part;
  // A pass that reports a smaller value than before repeats the old one, so the caller's progress
  // does not run backwards.
  progress->done = now > progress->done ? now : progress->done;
  return progress->callback(progress->callbackData, progress->done, progress->total);
}

/* The used sectors of the links a clone copies (all of them, or the top one). */
uint64_t UsedSectors(DiskHandle *handle, bool allLinks, uint32_t numLinks) {
  DiskLinkSpaceUsed space = {};
  if (DivuVov_IsFailure(DivuVov_GetLinksSpaceUsed(handle, 0, allLinks ? numLinks : 1, &space))) {
    return 0;
  }
  return space.counters[0] / 512;
}

}  // namespace

// The arguments are ignored and the call cannot succeed: it returns DIVUVOV_NOINIT before the
// library is initialized and DIVUVOV_UNSUPPORTEDFEATURE afterwards.
DivuVovError DivuVovNativeClone(DiskHandle * /* source */, DiskHandle * /* destination */,
                                const char * /* destinationPath */, uint32_t /* flags */,
                                DivuVovProgressFunc /* progress */, void * /* progressData */) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  /* Native clones are made by the hypervisor host's own file system, which this host is not. */
  Log(CREATE_LIB_PREFIX "Failed to native clone on non-ORN platform.\n");
  return Fail(DIVUVOV_UNSUPPORTEDFEATURE);
}

// The caller must have set the native snapshot child flag, otherwise the request is refused as
// invalid. No destination handle is passed on, only the file name, and the error of
// DivuVovNativeClone is logged and returned unchanged.
DivuVovError DivuVovCreateChildNativeSnap(DiskHandle *parent, DivuVovCreateParam *param,
                                          DivuVovProgressFunc progress, void *progressData) {
  if (param == nullptr || (param->createFlags & DIVUVOV_CREATE_NATIVE_SNAPSHOT_CHILD) == 0) {
    return CloneInval();
  }
  DivuVovCreateParam local = *param;
  local.createFlags |= DIVUVOV_CREATE_NATIVE_SNAPSHOT_CHILD;
  // A dry run adds bit 4 to the basic flag 1, which gives 5.
  uint32_t flags = (param->createFlags & DIVUVOV_CREATE_DRY_RUN_CLONE) != 0 ? 5 : 1;
  DivuVovError error =
      DivuVovNativeClone(parent, nullptr, local.fileName, flags, progress, progressData);
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "%s: Failed to create native snapshot child disk '%s' : %s (%d).\n",
        "DivuVovCreateChildNativeSnap", local.fileName != nullptr ? local.fileName : "",
        DivuVov_Err2String(error), static_cast<int>(error));
  }
  return error;
}

// Copies entry by entry and stops at the first failure, so entries copied before it stay in the
// destination. Entries the destination has under other keys are left as they are.
DivuVovError DivuVov_CopyDDB(DiskHandle *source, DiskHandle *destination, uint32_t selection) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(source) || !DivuVovHandleIsValid(destination)) {
    return CloneInval();
  }
  // The result is an array of heap strings ended by a null pointer. Strings and array belong to
  // this function, which frees them even after a failed copy.
  char **keys = DivuVov_DBEnum(source);
  if (keys == nullptr) {
    return CloneInval();
  }
  struct Selected {
    const char *key;
    uint32_t bit;
  };
  // Keys in this table are copied only if their bit is set in selection; a key outside it is
  // copied, with grain as the exception below. With only DIVUVOV_DDB_COPY_UUID set, uuid is copied
  // and digestFilename is skipped, while longContentID still goes across. Key pairs that belong
  // together share one bit.
  static const Selected kSelected[] = {
      {"thinProvisioned", DIVUVOV_DDB_COPY_THIN_PROVISIONED},
      {"uuid", DIVUVOV_DDB_COPY_UUID},
      {"digestFilename", DIVUVOV_DDB_COPY_DIGEST},
      {"digestType", DIVUVOV_DDB_COPY_DIGEST},
      {"nativeParentHint", DIVUVOV_DDB_COPY_NATIVE_PARENT},
      {"nativeParentCID", DIVUVOV_DDB_COPY_NATIVE_PARENT},
  };
  DivuVovError error = Success();
  for (char **key = keys; *key != nullptr && DivuVov_IsSuccess(error); key++) {
    bool copy = true;
    for (const Selected &entry : kSelected) {
      if (strcasecmp(*key, entry.key) == 0) {
        copy = (selection & entry.bit) != 0;
      }
    }
    if (strcasecmp(*key, "grain") == 0) {
      /* A destination that knows its own grain keeps it. */
      copy = !HasEntry(destination, "grain");
    }
    if (copy) {
      error = CopyEntry(source, destination, *key);
    }
  }
  for (char **key = keys; *key != nullptr; key++) {
    free(*key);
  }
  free(keys);
  return error;
}

// Creates the destination's files, reopens them, copies the data base and then the data, and last
// sets the content ID and change tracking. standAlone copies the whole chain into an independent
// disk. Otherwise only the top link is copied, into a child of parentPath or, when that is null,
// into a sibling of the source's top link. error is carried from step to step, so after the
// reopening a failure skips the remaining work but still reaches the closing and removal at the
// end.
DivuVovError DivuVovCloneGrowInt(DiskHandle *handle, const char *parentPath,
                                 DivuVovCreateParam *param, DivuVovProgressFunc progress,
                                 void *progressData, KeySafeUserRing *ring, bool grow,
                                 bool standAlone, bool encodingInHeader, int32_t encoding) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle) || param == nullptr || param->fileName == nullptr) {
    Log(CREATE_LIB_PREFIX "Invalid handle\n");
    return CloneInval();
  }
  if (param->createType < 1 || param->createType > 26) {
    Log(CREATE_LIB_PREFIX "Invalid type (%d)\n", param->createType);
    return CloneInval();
  }
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_GetInfo(handle, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // A sibling shares the parent of the source's top link, so the source needs at least two links
  // or a native parent. The check also applies when parentPath is given.
  if (!standAlone && info->numLinks < 2 && info->nativeParentHint == nullptr) {
    Log(CREATE_LIB_PREFIX "Cannot create a sibling for a child link in a single-link chain.\n");
    DivuVov_FreeInfo(info);
    return CloneInval();
  }
  if (info->parentContentID != kParentCIDNone) {
    /* The chain is open without the parents it needs: its reads would be incomplete. */
    DivuVov_FreeInfo(info);
    return Fail(DIVUVOV_PARTIALCHAIN);
  }
  // With an explicit parent, grow is passed as true whatever the caller said, so the source's
  // capacity is not forced on the new child. The size check after the reopening still refuses a
  // child that is too small.
  if (standAlone || parentPath == nullptr) {
    error = PrepareParams(handle, info, param, grow);
  } else {
    error = PrepareParams(handle, info, param, true);
  }
  // These values are needed long after info is freed, so they are copied out here.
  uint64_t sourceCapacity = info->capacity;
  bool encryptedDescriptor = info->encryptedDescriptor;
  uint32_t sourceCID = info->contentID;
  uint32_t sourceType = info->createType;
  uint32_t numLinks = info->numLinks;

  /* Step 7: the source's object parameters serve the destination unless it has its own. */
  bool madeObjParams = false;
  if (DivuVov_IsSuccess(error) && param->objParams == nullptr && info->objParams != nullptr &&
      info->numLinks > 0) {
    error =
        DivuVov_CloneObjExtParams(info, param->fileName, param->createType, 0, &param->objParams);
    if (DivuVov_IsFailure(error)) {
      Log(CREATE_LIB_PREFIX "%s Failed to clone object params: %s %d.\n", "DivuVovCloneGrowInt",
          DivuVov_Err2String(error), static_cast<int>(error));
    } else {
      madeObjParams = true;
    }
  }
  DivuVov_FreeInfo(info);
  /* The caller's record gets back what it gave once the clone is over. */
  DivuVovMadeObjParams objParamsGuard(param, madeObjParams);
  if (DivuVov_IsFailure(error)) {
    return error;
  }

  /* Step 8: a cluster-kind copy of a cluster flat disk would first be tried as an object clone
   * of the storage, which this host's storage does not offer; the copy below does the work. */
  if (sourceType == DIVUVOV_CREATETYPE_ZELT &&
      DivuVov_CreateTypeHasAttribute(param->createType, DIVUVOV_CTA_ZELT)) {
    Log(CREATE_LIB_PREFIX "Failed to object clone on non-ORN platform.\n");
    Log(CREATE_LIB_PREFIX "Failed to clone disk using Object Cloning\n");
  }

  CloneProgress cloneProgress = {};
  cloneProgress.callback = progress;
  cloneProgress.callbackData = progressData;
  // These kinds report progress during creation as well as during the copy, so their total is
  // doubled.
  cloneProgress.twoPass = DivuVov_CreateTypeHasAttribute(param->createType, DIVUVOV_CTA_COMBINE) ||
                          param->createType == DIVUVOV_CREATETYPE_ZELT ||
                          param->createType == DIVUVOV_CREATETYPE_SESPARSE;
  if (progress != nullptr) {
    // Space is measured only when someone listens. 1000 used sectors give a total of 1000, or 2000
    // with two passes; an empty source counts as 1 so that the total is not zero.
    uint64_t used = UsedSectors(handle, standAlone, numLinks);
    cloneProgress.total = (used == 0 ? 1 : used) * (cloneProgress.twoPass ? 2 : 1);
  }
  DivuVovProgressFunc passProgress = progress != nullptr ? CloneProgressReport : nullptr;
  void *passData = progress != nullptr ? &cloneProgress : nullptr;
  uint32_t trackingRequest = param->changeTracking;
  uint32_t savedTracking = param->changeTracking;
  // The destination is created with tracking off, so that the clone's own copy is not recorded as
  // changes. The caller's request is kept aside for FinishChangeTracking.
  param->changeTracking = 1;

  /* Step 9: the destination's files. */
  if (standAlone) {
    error = DivuVovCreateInt(param, true, encodingInHeader, encoding, passProgress, passData);
  } else if (parentPath != nullptr) {
    DiskHandle *parent = nullptr;
    // The parent is needed only while the child is created, so it is opened read-only and without
    // data access, then closed whether or not the creation worked.
    error = DivuVov_Open(parentPath, OPEN_NOIO | OPEN_RDONLY, ring, &parent);
    if (DivuVov_IsSuccess(error)) {
      error = DivuVov_CreateChild(parent, param, passProgress, passData);
      DivuVov_Close(parent);
    }
  } else {
    error = DivuVovCreateSiblingInt(handle, param, passProgress, passData, false);
  }
  // Restored before the error check, so the caller's record is right after a failed creation too.
  param->changeTracking = savedTracking;
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "Failed to clone : %s (%d).\n", DivuVov_Err2String(error),
        static_cast<int>(error));
    // Unlike later failures, this one leaves the path alone, since a file found there may not be
    // one this clone made.
    return error;
  }

  /* From here on a failure removes the destination again. */
  DiskHandle *destination = nullptr;
  uint64_t destinationCapacity = 0;
  // A child or sibling is opened together with its parent links, while a stand-alone copy has none
  // to open.
  uint32_t openFlags = OPEN_LOCK | kOpenCloneDestination | (standAlone ? 0 : OPEN_PARENT);
  size_t sectorSize = 0;
  // Buffered access needs both the option bit and a sector size of at most 512 bytes. If the size
  // cannot be read, the flag is left out.
  if ((divuVovMiscOptions.cloneFlags & 1) != 0 &&
      FileIO_GetSectorSize(param->fileName, &sectorSize) && sectorSize <= 512) {
    openFlags |= OPEN_BUFFERED;
  }
  /* A destination encrypted for other keys than the source's opens with those keys. */
  KeySafeUserRing *destinationRing =
      param->encryption != nullptr && param->encryption->userRing != nullptr
          ? param->encryption->userRing
          : ring;
  error = DivuVov_Open(param->fileName, openFlags, destinationRing, &destination);
  if (DivuVov_IsSuccess(error)) {
    DivuVovInfo *destinationInfo = nullptr;
    error = DivuVov_GetInfo(destination, &destinationInfo);
    destinationCapacity = destinationInfo != nullptr ? destinationInfo->capacity : 0;
    // Matters when the caller chose the capacity or an explicit parent was used. A destination of
    // 1500 for a source of 2000 fails here before any data is copied; a larger one is accepted.
    if (DivuVov_IsSuccess(error) && destinationInfo->capacity < sourceCapacity) {
      Log(CREATE_LIB_PREFIX "The destination disk isn't large enough: %Lu < %Lu\n",
          static_cast<unsigned long long>(destinationInfo->capacity),
          static_cast<unsigned long long>(sourceCapacity));
      error = Fail(DIVUVOV_RAWTOOSMALL);
    }
    DivuVov_FreeInfo(destinationInfo);
  }
  if (DivuVov_IsSuccess(error) && ring != nullptr && encryptedDescriptor) {
    error = DivuVov_ReencryptDescriptor(destination, ring);
  }
  if (DivuVov_IsSuccess(error)) {
    DivuVov_SetPerformanceHint(destination, kPerfHintCopyTarget);
    if (standAlone) {
      // The copy brings the source's own deletable entry along, so the value true has to be set
      // after it.
      error = DivuVov_CopyDDB(handle, destination, param->ddbCopySelection);
      if (DivuVov_IsSuccess(error)) {
        error = DivuVov_DBSet(destination, "deletable", "true");
      }
    } else {
      // A child or sibling keeps the data base it was created with. It takes over only the grain,
      // if it has none, and the long content ID, which must match the content ID set after the
      // copy.
      if (!HasEntry(destination, "grain") && HasEntry(handle, "grain")) {
        error = CopyEntry(handle, destination, "grain");
      }
      if (DivuVov_IsSuccess(error) && HasEntry(handle, "longContentID")) {
        error = CopyEntry(handle, destination, "longContentID");
      }
    }
  }
  if (DivuVov_IsSuccess(error)) {
    /* The digest is not cloned here: the destination must not name the source's. */
    DivuVov_DBRemove(destination, "digestFilename");
    DivuVov_DBRemove(destination, "digestType");
    DivuVov_SetPerformanceHint(handle, kPerfHintSequential);
    DivuVov_SetPerformanceHint(destination, kPerfHintSequential);
    // From here reports belong to the copy: the second half of a two-pass clone, or the whole of a
    // single-pass one.
    cloneProgress.inProgress = true;
    error = DivuVovCopyChain(handle, destination, passProgress, passData, standAlone);
  }
  if (DivuVov_IsSuccess(error)) {
    DivuVov_SetPerformanceHint(destination, kPerfHintDefault);
    DivuVovInfo *destinationInfo = nullptr;
    error = DivuVov_GetInfo(destination, &destinationInfo);
    if (DivuVov_IsSuccess(error)) {
      // Gives the destination the source's content ID, marking both as holding the same content.
      // It is set only after the whole copy succeeded, so a partial copy does not get it.
      destinationInfo->contentID = sourceCID;
      error = DivuVov_SetInfo(destination, destinationInfo);
    }
    DivuVov_FreeInfo(destinationInfo);
  }
  if (DivuVov_IsSuccess(error)) {
    // Uses the request saved before the creation. Tracking starts after the data is written, so
    // the copy itself does not show up as changed blocks.
    error = FinishChangeTracking(handle, destination, trackingRequest, param->fileName,
                                 sourceCapacity, destinationCapacity);
  }
  DivuVov_SetPerformanceHint(handle, kPerfHintDone);
  if (destination != nullptr) {
    // The destination is closed before it can be unlinked below. A failed close counts as a failed
    // clone, but does not hide an earlier error.
    DivuVovError closed = DivuVov_Close(destination);
    if (DivuVov_IsSuccess(error)) {
      error = closed;
    }
  }
  // A dry run performs the complete clone and then deletes it, so it needs the same space and time
  // as a real one. If the deletion fails, that error is returned and the block below tries once
  // more.
  if (DivuVov_IsSuccess(error) && (param->createFlags & DIVUVOV_CREATE_DRY_RUN_CLONE) != 0) {
    DivuVovError removed = DivuVov_Unlink(param->fileName, ring);
    if (DivuVov_IsFailure(removed)) {
      Log(CREATE_LIB_PREFIX
          "Failed to delete the destination '%s' during the dry run clone : %s (%d).\n",
          param->fileName, DivuVov_Err2String(removed), static_cast<int>(removed));
      error = removed;
    }
  }
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "Failed to clone : %s (%d).\n", DivuVov_Err2String(error),
        static_cast<int>(error));
    // The result of this removal is ignored, so the caller gets the error that made the clone
    // fail.
    DivuVov_Unlink(param->fileName, ring);
  }
  return error;
}

namespace {

/* Both public clones: the destination takes the source's encoding. */
DivuVovError CloneWithSourceEncoding(DiskHandle *handle, const char *parentPath,
                                     DivuVovCreateParam *param, DivuVovProgressFunc progress,
                                     void *progressData, bool grow, bool standAlone) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  DivuVovLogCreateParam(param, false);
  bool encodingInHeader = false;
  int32_t encoding = 0;
  DivuVovError error = DivuVovGetEncoding(handle, &encodingInHeader, &encoding);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  return DivuVovCloneGrowDigest(handle, parentPath, param, progress, progressData, nullptr, grow,
                                standAlone, encodingInHeader, encoding);
}

}  // namespace

DivuVovError DivuVov_Clone(DiskHandle *handle, DivuVovCreateParam *param,
                           DivuVovProgressFunc progress, void *progressData) {
  // Passes grow as false and standAlone as true: an independent disk with the source's capacity.
  return CloneWithSourceEncoding(handle, nullptr, param, progress, progressData, false, true);
}

DivuVovError DivuVov_CloneChild(DiskHandle *handle, const char *parentPath,
                                DivuVovCreateParam *param, DivuVovProgressFunc progress,
                                void *progressData, bool grow) {
  // Passes standAlone as false, while parentPath and grow go through as the caller gave them.
  return CloneWithSourceEncoding(handle, parentPath, param, progress, progressData, grow, false);
}

DivuVovError DivuVov_DigestGetHashByOffset(DiskHandle *handle, uint32_t count,
                                           const uint64_t *offsets, uint32_t *hashLength,
                                           uint8_t **hashes, BitVector **valid) {
  // Outputs are cleared before any check, so after a refused call the caller finds zero and null
  // instead of stale values. valid may be null, but hashLength, hashes and offsets are required.
  if (hashLength != nullptr) {
    *hashLength = 0;
  }
  if (hashes != nullptr) {
    *hashes = nullptr;
  }
  if (valid != nullptr) {
    *valid = nullptr;
  }
  if (!DivuVovHandleIsValid(handle)) {
    Log(CREATE_LIB_PREFIX "Invalid disk handle.\n");
    return CloneInval();
  }
  if (offsets == nullptr || hashLength == nullptr || hashes == nullptr) {
    return CloneInval();
  }
  // Hashes come from the digest attached to the handle, so a disk opened without one is refused
  // instead of having its data hashed here.
  if (handle->digest == nullptr) {
    Log(CREATE_LIB_PREFIX "%s: no digest disk associated.\n", "DivuVov_DigestGetHashByOffset");
    return CloneInval();
  }
  return DivuVovDigestHashesByOffset(handle, count, offsets, hashLength, hashes, valid);
}
