/*
 * What an open disk tells about itself: the information record built from its chain's
 * information, and the getters of single fields.
 */
#include <cstdlib>
#include <cstring>

#include "cryptoSector.h"
#include "deviceCreate.h"
#include "digestLib.h"
#include "diskHandleInt.h"
#include "divuVovInt.h"
#include "extentInterface.h"
#include "file.h"
#include "log.h"
#include "objLib.h"
#include "transportPlugin.h"
#include "util.h"

// Builds one caller-owned record from the chain's own information and hands it out whole or one
// field at a time. DivuVovGetInfoInt does the work: it asks the chain for its per-link
// information, takes some fields from the top link and others from the bottom one, adds digest and
// device details, and frees the record again if a step fails. The getters of single fields build
// such a record, copy out their value and release it with DivuVov_FreeInfo. Device partitions are
// looked up only when the caller asks for device details, which those getters do not.
#define LIB_PREFIX "DIVUVOV-LIB   : "

namespace {

// A top link carrying this content ID counts as unchanged in DivuVovGetInfoInt, whatever parent it
// records.
constexpr uint32_t kNewDiskCID = 0xfffffffe;
/* Open flag that leaves the partitions of a partitioned device unread. */
constexpr uint32_t kOpenSkipPartitions = 0x10000;

bool StartsWith(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* A remote name holds "@" with a ":" somewhere after it. */
bool IsRemoteName(const char *name) {
  // The colon is searched from the "@" on, so "user@host:disk" is remote while "a:b@c" is not.
  const char *at = strchr(name, '@');
  return at != nullptr && strchr(at, ':') != nullptr;
}

/* Names that are not local files stay as they are; local ones become full paths. */
char *LinkName(const char *name) {
  if (name == nullptr) {
    return nullptr;
  }
  if (IsRemoteName(name) || StartsWith(name, "http://") || StartsWith(name, "https://")) {
    return Util_SafeStrdup(name);
  }
  // The plugin is acquired just to learn whether one claims the name, so the reference is given
  // back at once.
  TransportPluginRef *plugin = TransportPluginAcquire(name);
  if (plugin != nullptr) {
    TransportPluginRelease(plugin);
    return Util_SafeStrdup(name);
  }
  char *full = File_FullPath(name);
  // If no full path can be made, the name is copied as it stands, so a non-null name gives a heap
  // string that DivuVov_FreeInfo can free.
  return full != nullptr ? full : Util_SafeStrdup(name);
}

/* The kind-specific detail record begins with these two words. */
struct ExtentDetailHead {
  // DivuVovGetInfoInt casts an untyped detail pointer to this struct, so the order and width of
  // both fields must match the start of the detail records.
  uint32_t detail;
  int32_t allocKind;
};

const char *FirstExtentFileName(const DiskLinkInfo *link) {
  // With no extents there is no first record to read, so the result is null.
  return link->numExtents != 0 ? link->extentInfo[0]->fileName : nullptr;
}

}  // namespace

// On success the caller owns the record and, if it passed chainInfoOut, the chain information too;
// on failure it owns neither. The outputs are cleared only after the library and handle checks, so
// a caller that frees the record without looking at the error must start with a null pointer.
DivuVovError DivuVovGetInfoInt(DiskHandle *handle, bool deviceDetails, DivuVovInfo **infoOut,
                               DiskChainInfo **chainInfoOut) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (infoOut == nullptr || !DivuVovHandleIsValid(handle)) {
    return Fail(DIVUVOV_INVAL);
  }
  *infoOut = nullptr;
  if (chainInfoOut != nullptr) {
    *chainInfoOut = nullptr;
  }
  DiskChain *chain = handle->chain;
  DiskChainInfo *chainInfo = nullptr;
  DivuVovError error = chain->interface->getInfo(chain, &chainInfo);
  if (DivuVov_IsFailure(error)) {
    Log(LIB_PREFIX "Failed to get info : %s (%d).\n", DivuVov_Err2String(error),
        static_cast<int>(error));
    return error;
  }

  // Zeroed memory lets DivuVov_FreeInfo run on a record that is only partly filled, which the
  // failure path below relies on.
  auto *info = static_cast<DivuVovInfo *>(Util_SafeCalloc(1, sizeof(DivuVovInfo)));
  info->numIOs = static_cast<uint32_t>(handle->numIOs);
  info->numMergedIOs = static_cast<uint32_t>(handle->numMergedIOs);
  info->numSplitIOs = static_cast<uint32_t>(handle->numSplitIOs);
  info->numLinks = static_cast<int32_t>(chainInfo->numLinks);
  // The extra slot stays null and ends the array: three links take four slots.
  info->linkNames = static_cast<char **>(Util_SafeCalloc(chainInfo->numLinks + 1, sizeof(char *)));
  info->openFlags = handle->flags;
  for (uint32_t i = 0; i < chainInfo->numLinks; i++) {
    info->linkNames[i] = LinkName(chainInfo->linkInfo[i]->fileName);
  }

  // Index 0 is the top link and the last index the bottom one; with a single link both names point
  // to the same entry. The chain must report at least one link.
  const DiskLinkInfo *top = chainInfo->linkInfo[0];
  const DiskLinkInfo *bottom = chainInfo->linkInfo[chainInfo->numLinks - 1];
  info->capacity = top->capacity;
  info->childUnchanged =
      top->CID == top->parentCID || top->CID == top->nativeParentCID || top->CID == kNewDiskCID;
  info->encodingInHeader = top->encodingGiven;
  info->encoding = top->encoding;
  info->contentID = top->CID;
  // Stays -1 when the top link has no detail record, which tells that case from an allocation kind
  // of 0.
  info->extentAllocKind = -1;
  if (top->detail != nullptr) {
    const auto *head = static_cast<const ExtentDetailHead *>(top->detail);
    info->extentDetail = head->detail;
    info->extentAllocKind = head->allocKind;
    if (handle->digest != nullptr) {
      DiskHandle *digestHandle = DigestLib_FileGetDiskHandle(handle->digest);
      if (DivuVovHandleIsValid(digestHandle)) {
        DiskChainInfo *digestInfo = nullptr;
        error = digestHandle->chain->interface->getInfo(digestHandle->chain, &digestInfo);
        // A digest disk that fails to report makes the whole call fail, since error is tested
        // again below; an invalid digest handle is just logged and leaves digestExtentDetail at 0.
        if (DivuVov_IsFailure(error)) {
          Log(LIB_PREFIX "Failed to get info for digest disk.\n");
        } else {
          const void *detail = digestInfo->linkInfo[0]->detail;
          if (detail != nullptr) {
            info->digestExtentDetail = static_cast<const ExtentDetailHead *>(detail)->detail;
          }
          digestHandle->chain->interface->freeInfo(digestInfo);
        }
      } else {
        Log(LIB_PREFIX "Invalid digest handle %p.\n", static_cast<void *>(digestHandle));
      }
    }
  }
  if (DivuVov_IsSuccess(error)) {
    info->createType = bottom->createType;
    info->topCreateType = top->createType;
    if (top->objParams != nullptr) {
      ObjLibError copied = ObjLib_CopyExtParams(top->objParams, &info->objParams);
      if (!ObjLib_IsSuccess(copied)) {
        error = DivuVov_MakeErrorFromObjLib(copied);
      }
    }
  }
  if (DivuVov_IsSuccess(error)) {
    // The parent fields come from the bottom link, as the links above it have their parents inside
    // the opened chain.
    info->parentContentID = bottom->parentCID;
    info->nativeParentCID = bottom->nativeParentCID;
    info->parentFileNameHint = Util_SafeStrdup(bottom->parentFileNameHint);
    info->nativeParentHint = Util_SafeStrdup(bottom->nativeParentHint);
    info->immutableLength = bottom->immutableLength;
    info->keyID = top->keyID;
    info->digestFilename = Util_SafeStrdup(top->digestFileName);
    info->digestType = Util_SafeStrdup(top->digestType);
    info->encryptedDescriptor = top->encryptedDescriptor;
    info->hasEncryptionKeys = top->encrypted;
    info->encryptionParams = nullptr; /* no extent kind of this build keeps any */
    info->deletable = top->deletable;
    if (top->keys != nullptr) {
      info->cipher = CryptoSectorKey_GetCipher(top->keys);
    }
    switch (info->createType) {
      case DIVUVOV_CREATETYPE_LEGACY_SAFE_RAW:
      case DIVUVOV_CREATETYPE_FULL_DEVICE:
      case DIVUVOV_CREATETYPE_ZELT_RAW:
        info->devicePath = Util_SafeStrdup(FirstExtentFileName(bottom));
        break;
      case DIVUVOV_CREATETYPE_PARTITIONED_DEVICE:
        // The getters of single fields pass deviceDetails as false, so reading one value does not
        // run the partition check.
        if (deviceDetails && (handle->flags & kOpenSkipPartitions) == 0) {
          error = DeviceCreate_CheckPartitions(bottom, &info->partitionList);
          if (DivuVov_IsFailure(error)) {
            Log(LIB_PREFIX "Failed to get partition list\n");
          } else {
            info->devicePath = Util_SafeStrdup(info->partitionList->devicePath);
          }
        }
        break;
      default:
        break;
    }
  }

  if (DivuVov_IsFailure(error)) {
    Log(LIB_PREFIX "Failed to get info : %s (%d).\n", DivuVov_Err2String(error),
        static_cast<int>(error));
    // Both the half-built record and the chain's information are released here, so nothing is left
    // to the caller.
    DivuVov_FreeInfo(info);
    chain->interface->freeInfo(chainInfo);
    return error;
  }
  if (chainInfoOut != nullptr) {
    *chainInfoOut = chainInfo;
  } else {
    chain->interface->freeInfo(chainInfo);
  }
  *infoOut = info;
  return error;
}

DivuVovError DivuVov_GetInfo(DiskHandle *handle, DivuVovInfo **info) {
  return DivuVovGetInfoInt(handle, true, info, nullptr);
}

// Null is accepted, which DivuVov_GetEncryptionParams needs because it frees without testing the
// error.
void DivuVov_FreeInfo(DivuVovInfo *info) {
  if (info == nullptr) {
    return;
  }
  if (info->linkNames != nullptr) {
    for (int32_t i = 0; i < info->numLinks; i++) {
      free(info->linkNames[i]);
    }
    free(info->linkNames);
  }
  free(info->parentFileNameHint);
  free(info->nativeParentHint);
  free(info->digestFilename);
  free(info->digestType);
  free(info->devicePath);
  if (info->partitionList != nullptr) {
    DeviceCreate_FreePartitionList(info->partitionList);
  }
  ObjLib_FreeExtParams(&info->objParams);
  free(info->reserved);
  free(info);
}

DivuVovError DivuVov_GetContentID(DiskHandle *handle, uint32_t *contentID) {
  if (contentID == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVovGetInfoInt(handle, false, &info, nullptr);
  // The output is written on success only; on failure the caller's variable keeps its value.
  if (DivuVov_IsSuccess(error)) {
    *contentID = info->contentID;
    DivuVov_FreeInfo(info);
  }
  return error;
}

DivuVovError DivuVov_GetEncryptionParams(DiskHandle *handle, const void **params) {
  if (params == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVovGetInfoInt(handle, false, &info, nullptr);
  *params = DivuVov_IsSuccess(error) ? info->encryptionParams : nullptr;
  DivuVov_FreeInfo(info);
  return error;
}

DivuVovError DivuVov_GetCipher(DiskHandle *handle, const CryptoCipher **cipher) {
  if (cipher == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVovGetInfoInt(handle, false, &info, nullptr);
  if (DivuVov_IsSuccess(error)) {
    *cipher = info->cipher;
    DivuVov_FreeInfo(info);
  }
  return error;
}

DivuVovError DivuVov_GetKeyID(DiskHandle *handle, uint32_t *keyID) {
  if (keyID == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVovGetInfoInt(handle, false, &info, nullptr);
  if (DivuVov_IsSuccess(error)) {
    *keyID = info->keyID;
    DivuVov_FreeInfo(info);
  }
  return error;
}

bool DivuVov_HasDigest(DiskHandle *handle) {
  return DivuVov_GetDigestDiskHandle(handle) != nullptr;
}

DiskHandle *DivuVov_GetDigestDiskHandle(DiskHandle *handle) {
  if (!DivuVovHandleIsValid(handle) || handle->digest == nullptr) {
    return nullptr;
  }
  return DigestLib_FileGetDiskHandle(handle->digest);
}

// With no digest the outcome depends on infoOut: null gives success with a null digestInfo,
// whereas a caller that also wants the record gets DIVUVOV_INVAL.
DivuVovError DivuVov_DigestGetInfo(DiskHandle *handle, DivuVovInfo **infoOut, void **digestInfo) {
  if (digestInfo == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  *digestInfo = nullptr;
  if (infoOut == nullptr && DivuVovHandleIsValid(handle) && handle->digest == nullptr) {
    return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
  }
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVovGetInfoInt(handle, true, &info, nullptr);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // The successful call above has proved the handle valid, so its digest field can be read here
  // without another check.
  if (handle->digest == nullptr || DigestLib_DigestGetInfo(handle->digest, info, digestInfo) != 0) {
    *digestInfo = nullptr;
    DivuVov_FreeInfo(info);
    return Fail(DIVUVOV_INVAL);
  }
  // The record was needed to ask the digest, so it is dropped here if the caller did not want it.
  if (infoOut != nullptr) {
    *infoOut = info;
  } else {
    DivuVov_FreeInfo(info);
  }
  return error;
}

DivuVovError DivuVovGetEncoding(DiskHandle *handle, bool *encodingInHeader, int32_t *encoding) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle) || encodingInHeader == nullptr || encoding == nullptr) {
    Log(LIB_PREFIX "Invalid handle or parameters.\n");
    return Fail(DIVUVOV_INVAL);
  }
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVovGetInfoInt(handle, false, &info, nullptr);
  if (DivuVov_IsFailure(error)) {
    Log(LIB_PREFIX "%s Failed to get lib info : %s (%d).\n", "DivuVovGetEncoding",
        DivuVov_Err2String(error), static_cast<int>(error));
    return error;
  }
  *encodingInHeader = info->encodingInHeader;
  *encoding = info->encoding;
  DivuVov_FreeInfo(info);
  return error;
}
