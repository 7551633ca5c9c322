/*
 * Deleting a disk with its files.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "digestLib.h"
#include "diskCreateInt.h"
#include "diskHandleInt.h"
#include "divuVovInt.h"
#include "file.h"
#include "fileLock.h"
#include "log.h"
#include "util.h"

namespace {

/* A removal that found nothing to remove: the name is gone, as the delete wants. */
bool ObjLibNotFound(ObjLibError error) {
  return ObjLib_ErrorCode(error) == OBJLIB_ERRNO && ObjLib_ErrorDetail(error) == ENOENT;
}

/* The open flag with which a delete opens the disk it removes. */
constexpr uint32_t kOpenForDelete = 0x400;
constexpr uint32_t kDeleteLockWaitMs = 2500;

bool IsRemote(const char *path) {
  return strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0 ||
         strstr(path, "://") != nullptr;
}

std::string DirectoryOf(const char *path) {
  char *full = File_FullPath(path);
  char *directory = nullptr;
  if (full != nullptr) {
    File_GetPathName(full, &directory, nullptr);
  }
  std::string result = directory != nullptr ? directory : "";
  free(directory);
  free(full);
  return result;
}

std::string InDirectory(const char *name, const std::string &directory) {
  if (name[0] == '/' || directory.empty()) {
    return name;
  }
  return directory + "/" + name;
}

}  // namespace

DivuVovError DivuVov_Unlink(const char *path, KeySafeUserRing *ring) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (path == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskHandle *handle = nullptr;
  DiskChainInfo *chainInfo = nullptr;
  DivuVovError error =
      DivuVovOpenInt(path, true, OPEN_NOIO | kOpenForDelete, ring, &handle, nullptr, &chainInfo);
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "Unlink() : Failed to open '%s' : %s\n", path, DivuVov_Err2String(error));
    return error;
  }
  DiskChain *chain = handle->chain;
  char *deletable = nullptr;
  DivuVovError flag = DivuVov_DBGet(handle, "deletable", &deletable);
  if (DivuVov_IsFailure(flag)) {
    Log(CREATE_LIB_PREFIX "Unlink() : Failed to DBGet deletable flag : %s\n",
        DivuVov_Err2String(flag));
  } else if (deletable != nullptr && strcmp(deletable, "false") == 0) {
    error = Fail(DIVUVOV_MARKEDASNODELETE);
  } else if (deletable != nullptr && strcmp(deletable, "true") != 0) {
    error = Fail(DIVUVOV_INVALIDDISK);
  }
  free(deletable);
  if (DivuVov_IsSuccess(error) && chainInfo->numLinks != 1) {
    error = Fail(DIVUVOV_INVAL);
  }

  /* What goes: each extent file of types that own their files, a device disk's table, then the
   * descriptor. The names are taken while the disk is open. */
  std::vector<std::string> files;
  std::string descriptorPath;
  if (DivuVov_IsSuccess(error)) {
    const DiskLinkInfo *link = chainInfo->linkInfo[0];
    descriptorPath = link->fileName != nullptr ? link->fileName : path;
    std::string directory = DirectoryOf(descriptorPath.c_str());
    if (DivuVov_CreateTypeHasAttribute(link->createType, DIVUVOV_CTA_UNLINK)) {
      for (uint32_t index = 0; index < link->numExtents; index++) {
        const ExtentInfo *extent = link->extentInfo[index];
        if (extent != nullptr && extent->fileName != nullptr && extent->fileName[0] != '\0') {
          std::string name = InDirectory(extent->fileName, directory);
          if (name != descriptorPath) {
            files.push_back(name);
          }
        }
      }
    }
    /* The tracking file goes with the disk, removed as the name it has (a link as the link): it
     * is not opened, so a damaged one is never made again, and the descriptor that goes anyway
     * is not rewritten first. */
    if (link->changeTrackPath != nullptr && link->changeTrackPath[0] != '\0') {
      files.push_back(InDirectory(link->changeTrackPath, directory));
    }
    if (link->createType == DIVUVOV_CREATETYPE_PARTITIONED_DEVICE) {
      char *table = DivuVovExtentFileName(descriptorPath.c_str(), -1, "pt");
      files.push_back(table);
      free(table);
    }
  }
  /* The digest disk goes with the disk it describes. */
  std::string digestPath;
  if (DivuVov_IsSuccess(error)) {
    char *digestName = nullptr;
    if (DivuVov_IsSuccess(DivuVov_DBGet(handle, "digestFilename", &digestName)) &&
        digestName != nullptr && digestName[0] != '\0') {
      char *full = DivuVov_GetRelativePath(descriptorPath.c_str(), digestName);
      digestPath = full;
      free(full);
    }
    free(digestName);
  }

  /* No file of the disk goes while another process may hold it. */
  FileLockToken *lock = nullptr;
  if (DivuVov_IsSuccess(error) && !IsRemote(descriptorPath.c_str())) {
    int lockError = 0;
    lock = FileLock_Lock(descriptorPath.c_str(), false, kDeleteLockWaitMs, &lockError, nullptr);
    if (lock == nullptr) {
      Log(CREATE_LIB_PREFIX "Unlink() : Failed to lock '%s' : %s\n", descriptorPath.c_str(),
          strerror(lockError != 0 ? lockError : EAGAIN));
      error = DivuVov_MakeError(DIVUVOV_FILEIO, FILEIO_LOCK_FAILED << 4, 0);
    }
  }
  chain->interface->freeInfo(chainInfo);
  DivuVovError closed = DivuVov_Close(handle);
  if (DivuVov_IsSuccess(error)) {
    error = closed;
  }
  if (DivuVov_IsSuccess(error)) {
    for (const std::string &name : files) {
      // Only a file found missing counts as removed: a look by name after a failure may see
      // another directory than the one the removal was refused in.
      ObjLibError removed = ObjLib_Unlink(name.c_str(), nullptr);
      if (!ObjLib_IsSuccess(removed) && !ObjLibNotFound(removed)) {
        Log(CREATE_LIB_PREFIX "Cannot remove extent `%s': %s\n", name.c_str(),
            ObjLib_Err2String(removed));
        error = DivuVov_MakeErrorFromObjLib(removed);
      }
    }
    if (DivuVov_IsSuccess(error)) {
      ObjLibError removed = ObjLib_Unlink(descriptorPath.c_str(), nullptr);
      if (!ObjLib_IsSuccess(removed) && !ObjLibNotFound(removed)) {
        Log(CREATE_LIB_PREFIX "Cannot remove disk descriptor `%s': %s\n", descriptorPath.c_str(),
            ObjLib_Err2String(removed));
        error = DivuVov_MakeErrorFromObjLib(removed);
      }
    }
    /* A digest disk that is already gone is not an error: there is nothing left to delete. */
    if (DivuVov_IsSuccess(error) && !digestPath.empty() && File_Exists(digestPath.c_str()) &&
        DigestLib_FileUnlink(digestPath.c_str()) != 0) {
      Log(CREATE_LIB_PREFIX "%s: failed to unlink digest disk '%s'.\n", "DivuVov_Unlink",
          digestPath.c_str());
      error = DivuVov_MakeError(DIVUVOV_DIGEST, 0, 0);
    }
  }
  if (lock != nullptr) {
    int unlockError = 0;
    FileLock_Unlock(lock, &unlockError, nullptr);
  }
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "Failed to delete disk '%s' or one of its components: %s\n", path,
        DivuVov_Err2String(error));
  }
  return error;
}
