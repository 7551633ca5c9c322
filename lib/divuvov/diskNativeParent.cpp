/*
 * The accounting of native snapshot children ("nativeDeltaBytes": the bytes a child holds beyond
 * its native parent), the removal of a native parent, and the "uuid" of a base disk.
 */
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bitvector.h"
#include "diskChain.h"
#include "diskCreateInt.h"
#include "diskHandleInt.h"
#include "diskLink.h"
#include "divuVovInt.h"
#include "file.h"
#include "log.h"

namespace {

// Keeps a stored byte count for disks that sit on a native parent, and edits the few descriptor
// entries tied to that. A count is either estimated by adding up the stored counts along the
// parent chain, or measured from the disk's own allocation. Every count is written together with a
// yes/no flag saying whether it is an estimate. Removing a native parent stores the chain's sum
// flagged as an estimate, and a later refresh measures only disks so flagged and clears the flag.
// Base disks can also be given an identifier here.
constexpr uint32_t kParentCIDNone = 0xFFFFFFFF;
// Stands for "no number to store": DivuVovSetDeltaBytes then leaves the stored count alone and
// writes only the estimate flag.
constexpr uint64_t kUnknownDeltaBytes = ~0ULL;
// Chunks asked for in one bitmap query. With chunks of 128 sectors a window spans 32768 * 128 =
// 4194304 sectors, or 2 GiB, which bounds the bitmap's size and sets how often progress is
// reported.
constexpr uint64_t kRefreshWindowChunks = 32768;
/* Native parents that never end form a loop. */
constexpr uint32_t kMaxNativeDepth = 4096;
constexpr const char *kDeltaKey = "nativeDeltaBytes";
constexpr const char *kEstimateKey = "nativeDeltaBytesIsEstimate";

bool IsRemote(const char *path) {
  return strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0;
}

// A failed read, a missing entry and an empty one all come back as "", so callers can't tell them
// apart. The value is copied before it is freed, and the null start makes the free harmless when
// nothing was returned.
std::string Entry(DiskHandle *handle, const char *key) {
  char *value = nullptr;
  DivuVovError error = DivuVov_DBGet(handle, key, &value);
  std::string text = DivuVov_IsSuccess(error) && value != nullptr ? value : "";
  free(value);
  return text;
}

// A disk without the entry counts as 0 bytes, so it adds nothing to a chain's sum instead of
// failing it.
uint64_t DeltaBytesOf(DiskHandle *handle) {
  std::string text = Entry(handle, kDeltaKey);
  return text.empty() ? 0 : strtoull(text.c_str(), nullptr, 10);
}

/* The file name of the handle's top link. */
std::string TopFileName(DiskHandle *handle) {
  DiskChainInfo *info = nullptr;
  if (DivuVov_IsFailure(handle->chain->interface->getInfo(handle->chain, &info))) {
    return std::string();
  }
  // The name is copied out because freeInfo ends the life of the structure it is read from.
  std::string name = info->linkInfo[0]->fileName != nullptr ? info->linkInfo[0]->fileName : "";
  handle->chain->interface->freeInfo(info);
  return name;
}

// Goes from the cheapest test to the dearest: equal text, then equal full paths, then the file
// system's own answer, which is asked only when the first file exists.
bool SameFile(const std::string &a, const std::string &b) {
  if (a == b) {
    return true;
  }
  char *fullA = File_FullPath(a.c_str());
  char *fullB = File_FullPath(b.c_str());
  bool same = fullA != nullptr && fullB != nullptr && strcmp(fullA, fullB) == 0;
  free(fullA);
  free(fullB);
  return same || (File_Exists(a.c_str()) && File_IsSameFile(a.c_str(), b.c_str()));
}

void LogNamed(const char *format, const char *name, const char *path, DivuVovError error) {
  Log(format, name, path, DivuVov_Err2String(error), static_cast<int>(error));
}

}  // namespace

// Sums the stored counts from the handle's disk down its native parents, stopping before stopPath,
// whose own count is left out. With child 100, middle 40 and base 1000, stopping at the base gives
// 140, and a null stopPath gives 1140. On failure *bytes stays 0.
DivuVovError DivuVovGetEstimateDeltaBytes(DiskHandle *handle, const char *stopPath,
                                          KeySafeUserRing *ring, uint64_t *bytes) {
  constexpr const char *kName = "DivuVovGetEstimateDeltaBytes";
  *bytes = 0;
  if (!DivuVovHandleIsValid(handle)) {
    return Fail(DIVUVOV_INVAL);
  }
  uint64_t total = DeltaBytesOf(handle);
  std::string current = TopFileName(handle);
  std::string hint = Entry(handle, "nativeParentHint");
  for (uint32_t depth = 0; !hint.empty(); depth++) {
    // Up to 4096 parents are opened; a hint still left after that fails the call.
    if (depth == kMaxNativeDepth) {
      return Fail(DIVUVOV_INVALIDDISK);
    }
    std::string parent = hint;
    // A remote hint is already a complete address. Any other is resolved against the disk that
    // holds it, which is why current must follow the walk.
    if (!IsRemote(hint.c_str())) {
      char *full = nullptr;
      DivuVovError error = DivuVov_GetParentFullPath(current.c_str(), hint.c_str(), &full);
      if (DivuVov_IsFailure(error)) {
        LogNamed(CREATE_LIB_PREFIX "%s: Failed to get the full path of '%s': %s (%d)\n", kName,
                 hint.c_str(), error);
        return error;
      }
      parent = full;
      free(full);
    }
    // Compared before the parent is opened, so its count never enters the total and the stop disk
    // itself need not be openable.
    if (stopPath != nullptr && SameFile(parent, stopPath)) {
      *bytes = total;
      Log(CREATE_LIB_PREFIX "%s: Estimate of delta bytes %" PRIu64 "\n", kName, total);
      return Success();
    }
    DiskHandle *link = nullptr;
    DivuVovError error = DivuVov_Open(parent.c_str(), OPEN_NOIO, ring, &link);
    if (DivuVov_IsFailure(error)) {
      LogNamed(CREATE_LIB_PREFIX "%s: Failed to open '%s': %s (%d)\n", kName, parent.c_str(),
               error);
      return error;
    }
    total += DeltaBytesOf(link);
    // Read into a string of our own before the link is closed, since it drives the next round.
    hint = Entry(link, "nativeParentHint");
    DivuVov_Close(link);
    current = parent;
  }
  // The chain ended without meeting the disk asked for, so the total covers more than the caller
  // wanted and is not handed out.
  if (stopPath != nullptr) {
    Log(CREATE_LIB_PREFIX "%s: Cannot find '%s' in disk chain\n", kName, stopPath);
    return Fail(DIVUVOV_INVAL);
  }
  *bytes = total;
  Log(CREATE_LIB_PREFIX "%s: Estimate of delta bytes %" PRIu64 "\n", kName, total);
  return Success();
}

DivuVovError DivuVovSetDeltaBytes(DiskHandle *handle, uint64_t bytes, bool estimate) {
  if (!DivuVovHandleIsValid(handle)) {
    return Fail(DIVUVOV_INVAL);
  }
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_GetInfo(handle, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // A redo log has a file parent but no native one. A base disk has neither and is accepted, which
  // lets a child be updated after its native parent has been removed.
  bool redoLog = info->parentFileNameHint != nullptr && info->nativeParentHint == nullptr;
  DivuVov_FreeInfo(info);
  if (redoLog) {
    Log(CREATE_LIB_PREFIX
        "%s: Cannot set ddb.nativeDeltaBytesIsEstimate or ddb.nativeDeltaBytes for redo log\n",
        "DivuVovSetDeltaBytes");
    return Fail(DIVUVOV_INVAL);
  }
  // The number goes in before the flag, and a failed write skips the flag, so a new flag is not
  // put beside a number that was never stored.
  if (bytes != kUnknownDeltaBytes) {
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64, bytes);
    error = DivuVov_DBSet(handle, kDeltaKey, text);
  }
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_DBSet(handle, kEstimateKey, estimate ? "yes" : "no");
  }
  return error;
}

namespace {

/* The bytes the top link holds: beside a native parent its allocated chunks, else its files'
 * space counters. */
DivuVovError AccurateDeltaBytes(DiskHandle *handle, bool nativeParent, DivuVovProgressFunc progress,
                                void *progressData, uint64_t *bytes) {
  *bytes = 0;
  if (!nativeParent) {
    DiskLinkSpaceUsed space = {};
    DivuVovError error = DivuVov_GetLinksSpaceUsed(handle, 0, 1, &space);
    if (DivuVov_IsSuccess(error)) {
      *bytes = space.counters[0];
    }
    return error;
  }
  uint64_t chunkSize = 0;
  DivuVovError error = DivuVov_GetSectorChunkSize(handle, 0, 1, &chunkSize);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  DivuVovInfo *info = nullptr;
  error = DivuVov_GetInfo(handle, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  uint64_t capacity = info->capacity;
  DivuVov_FreeInfo(info);
  uint64_t allocated = 0;
  for (uint64_t sector = 0; sector < capacity;) {
    // Passed in as the number of chunks wanted. The call may change it, and the loop advances by
    // what it holds afterwards.
    uint64_t numBits = kRefreshWindowChunks;
    BitVector *bitmap = nullptr;
    error =
        DivuVov_GetAllocatedSectorChunksInRange(handle, 0, 1, chunkSize, sector, &numBits, &bitmap);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    // No bitmap for a window counts as no allocated chunks there.
    if (bitmap != nullptr) {
      allocated += BitVector_Count(bitmap);
      BitVector_Free(bitmap);
    }
    // Without this a window that covers nothing would leave sector unchanged and the loop would
    // never end.
    if (numBits == 0) {
      break;
    }
    // Chunks become sectors here and bytes only at the end: 10 allocated chunks of 128 sectors
    // make 10 * 128 * 512 = 655360 bytes. The last window can pass the capacity, so progress is
    // clamped to it.
    sector += numBits * chunkSize;
    /* Done and total both in sectors, so that the caller's fraction means something. */
    if (progress != nullptr &&
        !progress(progressData, sector < capacity ? sector : capacity, capacity)) {
      return Fail(DIVUVOV_CANCELLED);
    }
  }
  *bytes = allocated * chunkSize * 512;
  Log(CREATE_LIB_PREFIX "%s: Accurate delta bytes %" PRIu64 "\n", "DivuVovGetAccurateDeltaBytes",
      *bytes);
  return Success();
}

}  // namespace

DivuVovError DivuVov_RefreshDeltaBytes(const char *path, KeySafeUserRing *ring,
                                       DivuVovProgressFunc progress, void *progressData) {
  constexpr const char *kName = "DivuVov_RefreshDeltaBytes";
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (path == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskHandle *handle = nullptr;
  DivuVovError error = DivuVov_Open(path, 0, ring, &handle);
  if (DivuVov_IsFailure(error)) {
    LogNamed(CREATE_LIB_PREFIX "%s: Failed to open '%s': %s (%d)\n", kName, path, error);
    return error;
  }
  // Any other value, or no entry, leaves the disk untouched and the call succeeds. If measuring
  // fails or is cancelled, the flag stays "yes", so a later refresh tries again.
  if (Entry(handle, kEstimateKey) == "yes") {
    bool nativeParent = !Entry(handle, "nativeParentHint").empty();
    uint64_t bytes = 0;
    error = AccurateDeltaBytes(handle, nativeParent, progress, progressData, &bytes);
    if (DivuVov_IsSuccess(error)) {
      error = DivuVovSetDeltaBytes(handle, bytes, false);
    }
    if (DivuVov_IsFailure(error)) {
      LogNamed(CREATE_LIB_PREFIX "%s: Failed to refresh delta bytes of '%s': %s (%d)\n", kName,
               path, error);
    }
  }
  DivuVovError closed = DivuVov_Close(handle);
  // The handle is closed on failure too, and the earlier error takes precedence over the one from
  // closing.
  return DivuVov_IsFailure(error) ? error : closed;
}

DivuVovError DivuVov_RemoveNativeParent(const char *path, KeySafeUserRing *ring,
                                        bool updateDeltaBytes) {
  constexpr const char *kName = "DivuVov_RemoveNativeParent";
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (path == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskHandle *handle = nullptr;
  DivuVovError error = DivuVov_Open(path, OPEN_NOIO, ring, &handle);
  if (DivuVov_IsFailure(error)) {
    LogNamed(CREATE_LIB_PREFIX "%s: Failed to open '%s': %s (%d)\n", kName, path, error);
    return error;
  }
  uint64_t estimate = kUnknownDeltaBytes;
  if (updateDeltaBytes) {
    /* Without its parent the child stands for the whole native chain. */
    DivuVovError estimated = DivuVovGetEstimateDeltaBytes(handle, nullptr, ring, &estimate);
    if (DivuVov_IsFailure(estimated)) {
      LogNamed(CREATE_LIB_PREFIX "%s: Failed to estimate delta bytes '%s': %s (%d)\n", kName, path,
               estimated);
      // The failed estimate has already set the variable to 0. Without this reset, 0 would be
      // stored as if it were the count; now the old number stays and only the flag changes. The
      // removal itself goes on.
      estimate = kUnknownDeltaBytes;
    }
  }
  if (Entry(handle, "nativeParentHint").empty() || Entry(handle, "nativeParentCID").empty()) {
    Log(CREATE_LIB_PREFIX "%s: '%s' is not a native snapshot child disk\n", kName, path);
    error = Fail(DIVUVOV_INVAL);
  }
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_DBRemove(handle, "nativeParentCID");
    if (DivuVov_IsFailure(error)) {
      LogNamed(CREATE_LIB_PREFIX "%s: failed to remove nativeParentCID for '%s': %s (%d)\n", kName,
               path, error);
    }
  }
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_DBRemove(handle, "nativeParentHint");
    if (DivuVov_IsFailure(error)) {
      LogNamed(CREATE_LIB_PREFIX "%s: failed to remove nativeParentHint for '%s': %s (%d)\n", kName,
               path, error);
    }
  }
  if (DivuVov_IsSuccess(error) && updateDeltaBytes) {
    // Flagged as an estimate so that DivuVov_RefreshDeltaBytes will later replace the sum with a
    // measured count.
    error = DivuVovSetDeltaBytes(handle, estimate, true);
    if (DivuVov_IsFailure(error)) {
      Log(CREATE_LIB_PREFIX "%s: Failed to set delta bytes %" PRIu64 " for '%s': %s (%d)\n", kName,
          estimate, path, DivuVov_Err2String(error), static_cast<int>(error));
    }
  }
  DivuVovError closed = DivuVov_Close(handle);
  return DivuVov_IsFailure(error) ? error : closed;
}

// With a null uuid a new one is generated. Without replace, a valid identifier already stored is
// kept and the call still succeeds; a missing or malformed one is filled in.
DivuVovError DivuVov_SetUUID(const char *path, const char *uuid, bool replace) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (path == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  if (uuid != nullptr && !DivuVov_IsValidUUIDText(uuid)) {
    Log(CREATE_LIB_PREFIX "UUID is invalid\n");
    return Fail(DIVUVOV_INVAL);
  }
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVovOpenInt(path, false, OPEN_NOIO, nullptr, &handle, &info, nullptr);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // Both kinds of parent rule a disk out: a parent content ID other than the "none" value, or a
  // native parent hint.
  if (info->parentContentID != kParentCIDNone || info->nativeParentHint != nullptr) {
    Log(CREATE_LIB_PREFIX "UUID can be added to base disks only\n");
    error = Fail(DIVUVOV_INVAL);
  }
  // Freed on both paths, after its last use; the error set above only skips the steps up to the
  // close.
  DivuVov_FreeInfo(info);
  std::string existing = DivuVov_IsSuccess(error) ? Entry(handle, "uuid") : std::string();
  if (DivuVov_IsSuccess(error) && (replace || !DivuVov_IsValidUUIDText(existing.c_str()))) {
    char *made = uuid == nullptr ? DivuVov_NewDiskUUIDText() : nullptr;
    error = DivuVov_DBSet(handle, "uuid", uuid != nullptr ? uuid : made);
    free(made);
    if (DivuVov_IsFailure(error)) {
      Log(CREATE_LIB_PREFIX "Failed to set UUID in the DDB.\n");
    }
  }
  DivuVovError closed = DivuVov_Close(handle);
  if (DivuVov_IsFailure(closed)) {
    Log(CREATE_LIB_PREFIX "Failed to close disk '%s' after check: %s (%d).\n", path,
        DivuVov_Err2String(closed), static_cast<int>(closed));
  }
  return DivuVov_IsFailure(error) ? error : closed;
}
