/*
 * Children and siblings: delta disks over an open parent, sized from it and then told their
 * parent's name, content id and entries.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "changeTracker.h"
#include "digestLib.h"
#include "diskCreateInt.h"
#include "diskHandleInt.h"
#include "divuVovEncryption.h"
#include "divuVovInt.h"
#include "file.h"
#include "log.h"
#include "util.h"

namespace {

DivuVovError Inval() {
  return Fail(DIVUVOV_INVAL);
}

bool IsHttp(const char *path) {
  return strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0;
}

/* The parent as its child names it: its bare file name beside the child, else its full path. */
DivuVovError ParentHint(const char *childPath, const char *parentPath, std::string *hint) {
  // DivuVovParentHint hands back a malloc'd string that is copied and freed here. When it yields
  // no text, *hint keeps its old value, so callers must look at the returned error as well.
  char *text = nullptr;
  DivuVovError error = DivuVovParentHint(childPath, parentPath, &text);
  if (text != nullptr) {
    *hint = text;
  }
  free(text);
  return error;
}

// Derives the digest disk's file name from the child's own name. The buffer is copied into a
// string and freed, so the caller has nothing to release.
std::string DigestName(const std::string &path) {
  char *name = DivuVovExtentFileName(path.c_str(), -1, "digest");
  std::string result = name;
  free(name);
  return result;
}

/* Opens the tracker the top link names, if any, also on a handle opened without I/O. */
DivuVovError ResumeTracking(DiskHandle *handle, const char *path) {
  // The chain info is needed by the tracker open and is released once that is done, whatever the
  // outcome.
  DiskChainInfo *chainInfo = nullptr;
  DivuVovError error = handle->chain->interface->getInfo(handle->chain, &chainInfo);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // The no-I/O bit is dropped because the tracker file has to be read, and read-only is forced so
  // the parent stays unmodified. A parent opened by DivuVovCreateSiblingInt with OPEN_NOIO |
  // OPEN_RDONLY thus ends up with OPEN_RDONLY alone.
  uint32_t flags = (handle->flags & ~OPEN_NOIO) | OPEN_RDONLY;
  error = DivuVovOpenChangeTracker(handle, path, flags, chainInfo);
  handle->chain->interface->freeInfo(chainInfo);
  return error;
}

}  // namespace

// Collects the known keys of a chain into a new list that the caller must free. On failure
// *keyList is null, and count is meaningful only on success. A chain of two encrypted links with
// known keys over a plain base gives a list of two and a count of 2.
DivuVovError DivuVovChainKeyList(DiskHandle *parent, DivuVovKeyList **keyList, uint32_t *count) {
  *keyList = nullptr;
  if (count != nullptr) {
    *count = 0;
  }
  DiskChainInfo *chainInfo = nullptr;
  DivuVovError error = parent->chain->interface->getInfo(parent->chain, &chainInfo);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  DivuVovKeyList *list = DivuVovKeyList_Create();
  for (uint32_t index = 0; index < chainInfo->numLinks; index++) {
    const DiskLinkInfo *link = chainInfo->linkInfo[index];
    // A plain link without keys is passed over. An encrypted link without its key ends the walk
    // with NEEDKEY, since a list lacking that key could not open the whole chain later.
    if (link->keys != nullptr) {
      DivuVovKeyList_Add(list, link->keyID, link->keys);
      if (count != nullptr) {
        (*count)++;
      }
    } else if (link->encrypted) {
      Log(CREATE_LIB_PREFIX
          "%s: the key of '%s' is not known; open the parent with its key "
          "ring.\n",
          "DivuVovCreateChildUnlink", link->fileName != nullptr ? link->fileName : "");
      error = Fail(DIVUVOV_NEEDKEY);
      break;
    }
  }
  parent->chain->interface->freeInfo(chainInfo);
  // The partial list is dropped on failure, so the caller never receives one that misses a link.
  if (DivuVov_IsFailure(error)) {
    DivuVovKeyList_Free(list);
    list = nullptr;
  }
  *keyList = list;
  return error;
}

namespace {

/* The child's files and descriptor, finished; removed again when a step fails. */
DivuVovError CreateChildUnlink(DiskHandle *parent, DivuVovCreateParam *param,
                               DivuVovProgressFunc progress, void *progressData) {
  DivuVovLogCreateParam(param, true);
  if (!DivuVovHandleIsValid(parent) || param == nullptr || param->fileName == nullptr) {
    Log(CREATE_LIB_PREFIX "Invalid disk handle\n");
    return Inval();
  }
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_GetInfo(parent, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // Releases the parent's info on each return below. It must outlive the rest of the function
  // because parentPath points into it.
  struct InfoGuard {
    DivuVovInfo *info;
    ~InfoGuard() { DivuVov_FreeInfo(info); }
  } infoGuard{info};
  uint32_t childType = param->createType;
  // The type of the parent's top link decides what may sit on it; the general create type stands
  // in when the top type is 0.
  uint32_t parentType = info->topCreateType != 0 ? info->topCreateType : info->createType;
  // The type checks run before any file is made: the child type must be able to be a child, the
  // pair must be allowed, and the parent type must be able to be a parent. A legacy child
  // additionally needs a legacy parent.
  if (!DivuVov_CreateTypeHasAttribute(childType, DIVUVOV_CTA_CHILD)) {
    Log(CREATE_LIB_PREFIX "Child type makes no sense (%d)\n", static_cast<int>(childType));
    return Inval();
  }
  if (!DivuVov_ChildTypeAllowed(childType, parentType)) {
    char *childName = DivuVov_CreateTypeNameUnchecked(childType);
    char *parentName = DivuVov_CreateTypeNameUnchecked(parentType);
    Log(CREATE_LIB_PREFIX "%s cannot be a child of %s\n", childName != nullptr ? childName : "",
        parentName != nullptr ? parentName : "");
    free(childName);
    free(parentName);
    return Inval();
  }
  if (!DivuVov_CreateTypeHasAttribute(parentType, DIVUVOV_CTA_PARENT)) {
    Log(CREATE_LIB_PREFIX "Parent type makes no sense (%d)\n", static_cast<int>(parentType));
    return Inval();
  }
  bool legacyChild = DivuVov_CreateTypeHasAttribute(childType, DIVUVOV_CTA_LEGACY);
  if (legacyChild && !DivuVov_CreateTypeHasAttribute(parentType, DIVUVOV_CTA_LEGACY)) {
    Log(CREATE_LIB_PREFIX "Invalid child type (%d)\n", static_cast<int>(childType));
    return Inval();
  }
  /* An encrypted child takes its parent's cipher unless told otherwise, and seals with its own
   * new key the key of every link below it: its key safe alone then opens the whole chain. */
  DivuVovKeyList *madeKeyList = nullptr;
  if (param->encryption != nullptr) {
    if (param->encryption->cipher == nullptr) {
      param->encryption->cipher = info->cipher;
    }
    // A key list supplied by the caller is used as it is. Otherwise one is gathered from the
    // parent's chain and lent to the caller's record for the duration of the create.
    if (param->encryption->keyList == nullptr) {
      error = DivuVovChainKeyList(parent, &madeKeyList, nullptr);
      if (DivuVov_IsFailure(error)) {
        return error;
      }
      param->encryption->keyList = madeKeyList;
    }
  }
  // Takes the gathered key list out of the caller's record before freeing it, so the record is not
  // left pointing at freed memory. A list the caller supplied is not touched.
  struct KeyListGuard {
    DivuVovEncryption *encryption;
    DivuVovKeyList *made;
    ~KeyListGuard() {
      if (made != nullptr) {
        encryption->keyList = nullptr;
        DivuVovKeyList_Free(made);
      }
    }
  } keyListGuard{param->encryption, madeKeyList};
  // The caller's adapter type is overwritten in either case. A legacy sparse child takes its
  // parent's adapter, falling back to IDE when that is unknown or none; other child types get IDE.
  if (childType == DIVUVOV_CREATETYPE_LEGACY_SPARSE) {
    uint32_t adapter = DIVUVOV_ADAPTER_IDE;
    if (DivuVov_IsSuccess(DivuVov_GetAdapterType(parent, &adapter)) &&
        adapter != DIVUVOV_ADAPTER_NONE) {
      param->adapterType = adapter;
    } else {
      param->adapterType = DIVUVOV_ADAPTER_IDE;
    }
  } else {
    param->adapterType = DIVUVOV_ADAPTER_IDE;
  }
  // Accepted values are 0 to 3. DivuVovPostCreateChild starts new tracking for 2, carries over the
  // parent's tracker for 0 and 3, and does nothing for 1. A value of 4 is refused here, before
  // files exist.
  if (param->changeTracking > 3) {
    Log(CREATE_LIB_PREFIX "Requested change tracking type %d is not supported\n",
        static_cast<int>(param->changeTracking));
    return Inval();
  }
  if (param->changeTracking == 2 &&
      !DivuVov_CreateTypeHasAttribute(childType, DIVUVOV_CTA_CHANGE_TRACKING)) {
    Log(CREATE_LIB_PREFIX "Change tracking not supported for disk type %d\n",
        static_cast<int>(childType));
    return Inval();
  }

  // Link names run from the top of the chain down, so index 0 is the link the new child will sit
  // on.
  const char *parentPath = info->numLinks > 0 ? info->linkNames[0] : nullptr;
  // Carrying the history over needs the parent's tracker open, because DivuVovPostCreateChild
  // copies from parent->changeTracker. It is resumed now, so that a failure stops the create
  // before it has made files.
  if ((param->changeTracking == 0 || param->changeTracking == 3) &&
      parent->changeTracker == nullptr && parentPath != nullptr) {
    error = ResumeTracking(parent, parentPath);
    if (DivuVov_IsFailure(error)) {
      Log(CREATE_LIB_PREFIX "Could not resume change tracking on parent: %s.\n",
          DivuVov_Err2String(error));
      return error;
    }
  }
  bool madeObjParams = false;
  if (param->objParams == nullptr) {
    // The error starts as a failure so that the fallback below also runs when the parent has no
    // object parameters to clone. Cloning is tried first, and new parameters are built if it
    // fails.
    error = Fail(DIVUVOV_INVAL);
    if (info->objParams != nullptr && parentPath != nullptr) {
      error = DivuVov_CloneObjExtParams(info, param->fileName, childType, 0, &param->objParams);
    }
    if (DivuVov_IsFailure(error)) {
      error = DivuVovCreateObjExtParams(param->fileName, childType, 0, &param->objParams);
      if (DivuVov_IsFailure(error)) {
        return error;
      }
    }
    madeObjParams = true;
  }
  // Frees the object parameters at the end only if they were made here; the caller's own stay. It
  // has to live past the create, because linkParam copies the pointer and not the parameters.
  DivuVovMadeObjParams objParamsGuard(param, madeObjParams);
  uint32_t objectType = param->objParams->objectType;
  Log("CREATE-CHILD: Creating disk backed by '%s'\n",
      objectType == OBJLIB_TYPE_DEFAULT ? "file" : ObjLib_GetTypeName(objectType));

  // A child always has the size of its parent, so a capacity set by the caller is replaced. Types
  // not listed are refused even if they passed the attribute checks above.
  switch (childType) {
    case DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE:
    case DIVUVOV_CREATETYPE_LEGACY_SPARSE:
    case DIVUVOV_CREATETYPE_TWOGB_SPARSE:
    case DIVUVOV_CREATETYPE_STREAM_OPTIMIZED:
    case DIVUVOV_CREATETYPE_ZELT_SPARSE:
    case DIVUVOV_CREATETYPE_SESPARSE:
    case DIVUVOV_CREATETYPE_PVFS:
      param->capacity = info->capacity;
      break;
    default:
      Log(CREATE_LIB_PREFIX "Child type makes no sense (%d)\n", static_cast<int>(childType));
      return Inval();
  }
  // The child's descriptor is written in the parent's text encoding, not in one chosen by the
  // caller.
  bool encodingInHeader = info->encodingInHeader;
  int32_t encoding = info->encoding;

  char *fullText = File_FullPath(param->fileName);
  if (fullText == nullptr) {
    return Inval();
  }
  std::string fullPath = fullText;
  free(fullText);
  // Declared outside the branch because legacyOrigin points at it until the extents are built. For
  // a child that is not legacy the pointer stays null.
  DivuVovLegacyParent legacyParent;
  const DivuVovLegacyParent *legacyOrigin = nullptr;
  if (legacyChild && parentPath != nullptr) {
    std::string hint;
    ParentHint(fullPath.c_str(), parentPath, &hint);
    legacyParent.fileName = hint;
    legacyParent.capacity = info->capacity;
    legacyOrigin = &legacyParent;
  }
  DivuVovExtentList extents;
  std::string descriptorPath;
  error = DivuVovBuildExtents(param, fullPath, false, &extents, &descriptorPath, legacyOrigin);
  if (DivuVov_IsSuccess(error)) {
    // The create runs on a copy typed as custom, so the caller's record keeps its real type. The
    // extent array is borrowed from extents, which must therefore outlive the create call.
    DivuVovCreateParam linkParam = *param;
    linkParam.createType = DIVUVOV_CREATETYPE_CUSTOM;
    memset(&linkParam.custom, 0, sizeof linkParam.custom);
    linkParam.custom.numExtents = extents.size();
    linkParam.custom.extents = extents.data();
    linkParam.custom.encodingInHeader = encodingInHeader;
    linkParam.custom.encoding = encoding;
    // An empty descriptor path means the descriptor lives inside the first extent, so no separate
    // name is passed.
    linkParam.fileName = descriptorPath.empty() ? nullptr : descriptorPath.c_str();
    // The names are gathered before the create so that a failure in the finishing step can remove
    // exactly these files.
    std::vector<std::string> made = DivuVovFilesOf(&extents, descriptorPath);
    error = DivuVovCreateWithChecks(&linkParam, progress, progressData);
    if (DivuVov_IsSuccess(error)) {
      // This is the file the finishing step opens as the child: the descriptor if there is a
      // separate one, else the disk file that holds it.
      std::string childPath = descriptorPath.empty() ? fullPath : descriptorPath;
      // A grain of 0 tells DivuVovPostCreateChild to write no "grain" entry, which is the case for
      // types other than SESPARSE.
      uint64_t grain = childType == DIVUVOV_CREATETYPE_SESPARSE ? param->zelt.grainSize : 0;
      error = DivuVovPostCreateChild(
          childPath.c_str(), childType, parent, param->changeTracking, grain,
          (param->createFlags & DIVUVOV_CREATE_NO_DIGEST_CHILD) != 0,
          param->encryption != nullptr ? param->encryption->userRing : nullptr);
      if (DivuVov_IsFailure(error)) {
        Log(CREATE_LIB_PREFIX "Encountered error in DivuVovPostCreateChild: %s.\n",
            DivuVov_Err2String(error));
        /* By name: the child may be too broken to open, and only its own files go. */
        DivuVovRemoveFiles(made);
      }
    }
  }
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "Failed to create link: %s (%d)\n", DivuVov_Err2String(error),
        static_cast<int>(error));
  }
  return error;
}

}  // namespace

// Turns a freshly made custom disk into a child of parent. The files must already exist, and so
// must the digest child unless skipDigest is set. Each step runs only if the ones before it
// succeeded, and the files are left in place on failure for the caller to remove.
DivuVovError DivuVovPostCreateChild(const char *childPath, uint32_t createType, DiskHandle *parent,
                                    uint32_t changeTracking, uint64_t grain, bool skipDigest,
                                    KeySafeUserRing *ring) {
  const char *operation = "DivuVovPostCreateChild";
  DivuVovInfo *parentInfo = nullptr;
  DivuVovError error = DivuVov_GetInfo(parent, &parentInfo);
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "%s: %s\n", operation, DivuVov_Err2String(error));
    return error;
  }
  struct InfoGuard {
    DivuVovInfo *info;
    ~InfoGuard() { DivuVov_FreeInfo(info); }
  } parentGuard{parentInfo};
  // Borrowed from parentInfo, so it is valid until parentGuard releases that.
  const char *parentPath = parentInfo->linkNames[0];

  DiskHandle *child = nullptr;
  // Opened without I/O since the steps below change the descriptor rather than disk data.
  // Read-only is not requested, because that descriptor is rewritten.
  error = DivuVovOpenInt(childPath, true, OPEN_NOIO, ring, &child, nullptr, nullptr);
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "%s: cannot open '%s': %s\n", operation, childPath,
        DivuVov_Err2String(error));
    return error;
  }
  DivuVovInfo *info = nullptr;
  error = DivuVov_GetInfo(child, &info);
  if (DivuVov_IsSuccess(error)) {
    std::string hint;
    error = ParentHint(childPath, parentPath, &hint);
    if (DivuVov_IsSuccess(error)) {
      // The info record owns its hint, so the old string is freed and a heap copy put in its place
      // for DivuVov_FreeInfo to release.
      free(info->parentFileNameHint);
      info->parentFileNameHint = Util_SafeStrdup(hint.c_str());
      // Replaces the custom type the files were created with by the type the caller asked for.
      info->createType = createType;
      // A new child holds no changes, so its content equals the parent's and both ids start the
      // same. With a parent content id of 0x1234, parentContentID and contentID both become
      // 0x1234.
      info->parentContentID = parentInfo->contentID;
      info->contentID = parentInfo->contentID;
      error = DivuVov_SetInfo(child, info);
    }
    DivuVov_FreeInfo(info);
  }
  // For a parent reached over HTTP the adapter entry is copied into the child. A missing entry is
  // no error, but failing to write a found one is.
  if (DivuVov_IsSuccess(error) && IsHttp(parentPath)) {
    char *adapter = nullptr;
    if (DivuVov_IsSuccess(DivuVov_DBGet(parent, "adapterType", &adapter)) && adapter != nullptr) {
      error = DivuVov_DBSet(child, "adapterType", adapter);
      if (DivuVov_IsFailure(error)) {
        Log(CREATE_LIB_PREFIX "Failed to DBSet child id '%s': %s\n", "adapterType",
            DivuVov_Err2String(error));
      }
    }
    free(adapter);
  }
  if (DivuVov_IsSuccess(error) && createType == DIVUVOV_CREATETYPE_SESPARSE && grain != 0) {
    // Stored as decimal text after narrowing to 32 bits, so a grain of 8 becomes "8".
    error = DivuVov_DBSet(child, "grain", std::to_string(static_cast<uint32_t>(grain)).c_str());
  }
  // Links the child to the digest child that DivuVov_CreateChild made beforehand. A digest disk's
  // own child is created with the no-digest flag and skips this step.
  if (DivuVov_IsSuccess(error) && parent->digest != nullptr && !skipDigest) {
    error = DivuVovDigestInitChild(child, childPath, parent);
  }
  if (DivuVov_IsSuccess(error) && changeTracking == 2) {
    error = DivuVov_EnableChangeTracking(child, 0, true);
  } else if (DivuVov_IsSuccess(error) && (changeTracking == 0 || changeTracking == 3) &&
             parent->changeTracker != nullptr) {
    /* The child takes over the parent's history under a file of its own. */
    ChangeTracker *copy = nullptr;
    uint32_t code = ChangeTracker_Copy(parent->changeTracker, childPath, &copy);
    if (code != CTK_OK) {
      error = DivuVov_MakeErrorFromChangeTracker(code);
    } else {
      const char *trackName = ChangeTracker_GetFileName(copy);
      // The copied tracker's file name is recorded on link 0, the child itself. A copy without a
      // file name leaves the link as it is and counts as success.
      error = trackName != nullptr
                  ? child->chain->interface->setChangeTrackPath(child->chain, 0, trackName)
                  : Success();
      // If the link could not record the copy, its file is deleted so that it does not stay behind
      // unreferenced. Otherwise the copy is just closed and its file kept.
      if (DivuVov_IsFailure(error)) {
        ChangeTracker_Unlink(copy);
      } else {
        ChangeTracker_Close(copy);
      }
    }
  }
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "%s: %s\n", operation, DivuVov_Err2String(error));
  }
  // The child is closed after success and failure alike. An earlier error takes precedence over
  // one from closing.
  DivuVovError closed = DivuVov_Close(child);
  return DivuVov_IsFailure(error) ? error : closed;
}

DivuVovError DivuVov_CreateChild(DiskHandle *parent, DivuVovCreateParam *param,
                                 DivuVovProgressFunc progress, void *progressData) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(parent) || param == nullptr) {
    Log(CREATE_LIB_PREFIX "Invalid disk handle\n");
    return Inval();
  }
  // Stays empty unless a digest child is wanted; the cleanup at the end relies on that to know
  // whether there is one to delete.
  std::string digestChild;
  if (parent->digest != nullptr && (param->createFlags & DIVUVOV_CREATE_NO_DIGEST_CHILD) == 0 &&
      param->fileName != nullptr) {
    // The digest is a disk with a handle of its own, so its child is made by the same routine as a
    // data child. This comes first because finishing the main child attaches to it.
    DiskHandle *digestDisk = DigestLib_FileGetDiskHandle(parent->digest);
    digestChild = DigestName(param->fileName);
    DivuVovCreateParam digestParam;
    DivuVovError error =
        DivuVov_InitChildCreateParam(digestDisk, digestChild.c_str(), &digestParam);
    if (DivuVov_IsSuccess(error)) {
      // Keeps the digest's child from being given a digest in turn. No progress function is passed
      // on, so the caller hears about the main child alone.
      digestParam.createFlags = DIVUVOV_CREATE_NO_DIGEST_CHILD;
      error = CreateChildUnlink(digestDisk, &digestParam, nullptr, nullptr);
    }
    if (DivuVov_IsFailure(error)) {
      Log(CREATE_LIB_PREFIX "%s : failed to create digest child disk: %s (%d).\n", param->fileName,
          DivuVov_Err2String(error), static_cast<int>(error));
      return error;
    }
  }
  DivuVovError error;
  if ((param->createFlags & DIVUVOV_CREATE_NATIVE_SNAPSHOT_CHILD) != 0) {
    error = DivuVovCreateChildNativeSnap(parent, param, progress, progressData);
  } else {
    error = CreateChildUnlink(parent, param, progress, progressData);
  }
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "%s: failed to create child disk: %s (%d).\n",
        param->fileName != nullptr ? param->fileName : "", DivuVov_Err2String(error),
        static_cast<int>(error));
    // The main child failed after its digest child was made, so the digest child is removed rather
    // than left without a disk to belong to.
    if (!digestChild.empty()) {
      DivuVov_Unlink(digestChild.c_str(), nullptr);
    }
  }
  return error;
}

// Creates another child of the disk below the handle's top link. With the chain top, middle, base,
// the new disk becomes a second child of middle. Unless keepDigest is set, no digest child is made
// for it.
DivuVovError DivuVovCreateSiblingInt(DiskHandle *handle, DivuVovCreateParam *param,
                                     DivuVovProgressFunc progress, void *progressData,
                                     bool keepDigest) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle) || param == nullptr) {
    return Inval();
  }
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_GetInfo(handle, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // A chain of one link has no parent to share, so at least two links are required.
  if (info->numLinks < 2) {
    DivuVov_FreeInfo(info);
    Log(CREATE_LIB_PREFIX "Cannot create a sibling for a child link in a single-link chain.\n");
    return Inval();
  }
  // Copied into a string because the info that owns the name is freed on the next line.
  std::string parentPath = info->linkNames[1];
  DivuVov_FreeInfo(info);
  DiskHandle *parent = nullptr;
  // A second, read-only handle without I/O is opened on the parent; the caller's handle stays as
  // it is. If tracking must be carried over, ResumeTracking lifts the no-I/O bit for the tracker
  // alone.
  error = DivuVov_Open(parentPath.c_str(), OPEN_NOIO | OPEN_RDONLY, nullptr, &parent);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // The flag is added to the caller's own record, so the original flags are put back after the
  // create whether or not it worked.
  uint32_t savedFlags = param->createFlags;
  if (!keepDigest) {
    param->createFlags |= DIVUVOV_CREATE_NO_DIGEST_CHILD;
  }
  error = DivuVov_CreateChild(parent, param, progress, progressData);
  param->createFlags = savedFlags;
  DivuVovError closed = DivuVov_Close(parent);
  if (DivuVov_IsFailure(closed)) {
    Log(CREATE_LIB_PREFIX "%s: failed to close '%s': %s (%d).\n", "DivuVovCreateSiblingInt",
        parentPath.c_str(), DivuVov_Err2String(closed), static_cast<int>(closed));
  }
  // A failed close is reported even when the sibling was created, so an error here does not prove
  // that the new disk is absent.
  return DivuVov_IsFailure(error) ? error : closed;
}

DivuVovError DivuVov_CreateSibling(DiskHandle *handle, DivuVovCreateParam *param,
                                   DivuVovProgressFunc progress, void *progressData) {
  return DivuVovCreateSiblingInt(handle, param, progress, progressData, true);
}
