/*
 * Branching disks: every persistent disk of a snapshot node gets a new child (a redo log) and the
 * node is pointed at the children. The children are named without clashing, encrypted like their
 * parents (or as the caller chooses), and a branch that fails anywhere removes every child it
 * made and gives each disk its old name back.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "changeTracker.h"
#include "divuVov.h"
#include "divuVovEncryption.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "snapshotInt.h"
#include "util.h"

namespace {

// Bounds how often SnapshotBranchDisk retries when the name it picked turns out to exist at
// creation time. Other failures end the loop at once.
constexpr int kMaxAttempts = 5;
constexpr uint32_t kParentOpenFlags = OPEN_NOIO | OPEN_RDONLY | OPEN_LOCK; /* 13 */
// Has no read-only flag because the child's descriptor may be re-encrypted and its change-tracking
// epoch bumped through this handle.
constexpr uint32_t kChildOpenFlags = OPEN_BUFFERED;                        /* 16 */

// Takes ownership of a malloc'ed string: the text is copied and the original freed, so the caller
// must not use the pointer again. Null becomes an empty string.
std::string TakeString(char *text) {
  std::string copy = text == nullptr ? "" : text;
  free(text);
  return copy;
}

// Empty text answers false, so a name that ends right after "-cl" is not mistaken for a numbered
// clone.
bool AllDigits(const std::string &text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Only the yes or no matters here; the path that the search hands back is freed unread.
bool FoundIn(const std::string &searchPath, const std::string &directory, const std::string &name) {
  char *found = nullptr;
  bool result =
      File_FindFileInSearchPath(name.c_str(), searchPath.c_str(), directory.c_str(), &found);
  free(found);
  return result;
}

/* Where a child goes: the working directory (the VM directory without one) or the parent's. */
std::string ChildPath(const SnapshotChildNameRequest &request, bool beside,
                      const std::string &parentDirectory, const std::string &name) {
  if (beside) {
    return TakeString(
        Snapshot_MakeFullPath(parentDirectory.c_str(), request.vmDirectory, name.c_str()));
  }
  return TakeString(
      Snapshot_MakeFullPath(request.workingDirectory, request.vmDirectory, name.c_str()));
}

// A failed delete is logged and otherwise dropped, because the callers are already undoing an
// earlier error and that is the one to report.
void Unlink(const SnapshotConfigInfo *info, const std::string &path) {
  DivuVovError error = DivuVov_Unlink(path.c_str(), info->userRing);
  if (DivuVov_IsFailure(error)) {
    Log(SNAPSHOT_PREFIX "%s: Couldn't delete disk '%s': %s.\n", "SnapshotBranch", path.c_str(),
        DivuVov_Err2String(error));
  }
}

// The close result goes into *error only while that still holds success, so an earlier failure on
// the same disk is not hidden by a later close failure. Callers must therefore pass an initialised
// value.
void CloseDisk(DiskHandle *handle, const std::string &path, DivuVovError *error) {
  DivuVovError closeError = DivuVov_Close(handle);
  if (DivuVov_IsFailure(closeError)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to close '%s': %s (%d).\n", "SnapshotBranchDisk", path.c_str(),
        DivuVov_Err2String(closeError), static_cast<int>(DivuVov_ErrorCode(closeError)));
    if (DivuVov_IsSuccess(*error)) {
      *error = closeError;
    }
  }
}

/* The whether-encrypted answers of a choice: absent or 0 as the parent. */
void EncryptionOf(const int *choice, const DivuVovInfo *parent, bool *data, bool *descriptor) {
  int mode = choice == nullptr ? 0 : *choice;
  switch (mode) {
    case 1:
      *data = false;
      *descriptor = false;
      break;
    case 2:
      *data = false;
      *descriptor = true;
      break;
    case 3:
      *data = true;
      *descriptor = true;
      break;
    // Numbers outside 1 to 3 land here too, so an unknown choice follows the parent. Data and
    // descriptor are judged separately: a parent without a cipher can still have an encrypted
    // descriptor.
    default:
      *data = parent->cipher != nullptr;
      *descriptor = parent->encryptedDescriptor;
      break;
  }
}

SnapshotError FromDisk(DivuVovError error) {
  return SnapshotErrorFromDivuVov(error);
}

}  // namespace

// Builds a free name for a child from the parent's name and returns its full path, or an empty
// string when all numbers are used up. Nothing is created or reserved, so another process can take
// the name before the caller uses it; SnapshotBranchDisk handles that by asking again with a
// higher skip.
std::string SnapshotChildName(const SnapshotChildNameRequest &request) {
  std::string parent = request.parentPath;
  size_t slash = parent.rfind('/');
  std::string directory = slash == std::string::npos ? "." : parent.substr(0, slash);
  std::string base = slash == std::string::npos ? parent : parent.substr(slash + 1);
  // SnapshotSplitExtension needs a writable C string, so the name is copied into a buffer with its
  // own terminator. The base is read back from that buffer after the call, without the extension.
  std::vector<char> buffer(base.begin(), base.end());
  buffer.push_back('\0');
  std::string extension = TakeString(SnapshotSplitExtension(buffer.data()));
  base = buffer.data();

  // An old six-digit suffix is cut off so that numbers do not pile up: a child of "data-000003" is
  // named from "data" and may become "data-000004", not "data-000003-000001". A suffix of another
  // length, as in "data-12", belongs to the name and stays.
  size_t dash = base.rfind('-');
  if (dash != std::string::npos && base.size() - dash - 1 == 6 &&
      AllDigits(base.substr(dash + 1))) {
    base.erase(dash);
  }
  const char *searchPath = request.searchPath == nullptr ? "." : request.searchPath;
  // The child goes next to its parent unless it is a linked clone or the configuration asks for
  // redo logs elsewhere.
  bool beside = !request.linkedClone && !request.redoNotWithParent;

  if (request.linkedClone) {
    // Clone numbers continue from the parent's: "web-cl2" gives base "web" and number 2, so the
    // first name tried is "web-cl3". A name without such a suffix starts at "-cl1".
    long number = 0;
    size_t clone = base.rfind("-cl");
    if (clone != std::string::npos && AllDigits(base.substr(clone + 3))) {
      number = strtol(base.c_str() + clone + 3, nullptr, 10);
      base.erase(clone);
    }
    for (long next = number + 1; next <= number + 999999; next++) {
      std::string name = base + "-cl" + std::to_string(next) + "." + extension;
      std::string full = ChildPath(request, false, directory, name);
      // With overwrite, a name already present in the VM directory is accepted as it is.
      // SnapshotBranchDisk then removes that file before creating the child, if SnapshotMayDelete
      // agrees.
      if (request.overwrite && FoundIn(".", request.vmDirectory, name)) {
        return full;
      }
      if (!FoundIn(searchPath, request.vmDirectory, name) && !File_Exists(full.c_str())) {
        return full;
      }
    }
    return "";
  }

  // The parent's directory joins the search list even when the child goes to the working
  // directory, so a file beside the parent also blocks a name.
  std::string withParent = TakeString(File_PrependToSearchList(directory.c_str(), searchPath));
  int skip = request.skip;
  for (int n = 1; n <= 999999; n++) {
    char number[16];
    snprintf(number, sizeof number, "%06d", n);
    std::string name = base + "-" + number + "." + extension;
    std::string full = ChildPath(request, beside, directory, name);
    /* A name in use anywhere the VM looks, or at the very place the child would go, is never
     * taken: a child is not made over a file. */
    if (FoundIn(withParent, request.vmDirectory, name) || File_Exists(full.c_str())) {
      continue;
    }
    // Passes over as many free names as the caller asked for. With skip 1 and "data-000001" in
    // use, "data-000002" is free but passed over, and "data-000003" is returned. A retry thus
    // moves on even when the search does not see the file that caused the clash.
    if (skip-- > 0) {
      continue;
    }
    return full;
  }
  return "";
}

// Creates one child for one disk and points the disk at it. The parent stays open throughout
// because the child's parameters are derived from its handle. disk->fileName changes only once the
// child is complete, and SnapshotBranchUndo relies on this: a changed name means there is a child
// to delete.
SnapshotError SnapshotBranchDisk(SnapshotConfigInfo *info, SnapshotDiskInfo *disk, uint32_t flags,
                                 bool linkedClone, const int *encryptionChoice) {
  const char *function = "SnapshotBranchDisk";
  // The two native flags contradict each other, so the pair is refused before any disk is opened.
  if ((flags & SNAPSHOT_BRANCH_NATIVE_REQUIRED) != 0 &&
      (flags & SNAPSHOT_BRANCH_NATIVE_PREFERRED) != 0) {
    Log(SNAPSHOT_PREFIX "%s invalid snapshot branch %d flags\n", function, flags);
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  DiskHandle *parent = nullptr;
  DivuVovInfo *parentInfo = nullptr;
  DivuVovError diskError = DivuVov_OpenWithInfo(disk->fileName.c_str(), kParentOpenFlags,
                                                info->userRing, &parent, &parentInfo);
  if (DivuVov_IsFailure(diskError)) {
    Log(SNAPSHOT_PREFIX "%s Failed to open and get info for disk '%s': %s (%d).\n", function,
        disk->fileName.c_str(), DivuVov_Err2String(diskError),
        static_cast<int>(DivuVov_ErrorCode(diskError)));
    return FromDisk(diskError);
  }
  SnapshotError error = kSnapshotSuccess;
  /* No disk here can take a native snapshot: "preferred" falls back to a child, "required"
   * fails. */
  if ((flags & SNAPSHOT_BRANCH_NATIVE_REQUIRED) != 0) {
    Log(SNAPSHOT_PREFIX "%s cannot create native snapshot on redo log '%s'.\n", function,
        disk->fileName.c_str());
    error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  // Skipped once an error is set, so a refused native request leaves the parent's change tracking
  // alone.
  if (!SnapshotFailed(error) && (flags & SNAPSHOT_BRANCH_RESET_CTK) != 0) {
    diskError = DivuVov_ResetChangeTracking(parent);
    /* A disk that does not track has nothing to reset: the library answers "not active". */
    bool notTracking = diskError == DivuVov_MakeErrorFromChangeTracker(CTK_NOT_ACTIVE) ||
                       diskError == DivuVov_MakeErrorFromChangeTracker(CTK_NOT_SUPPORTED) ||
                       DivuVov_ErrorCode(diskError) == DIVUVOV_NOTSUPPORTED;
    if (DivuVov_IsFailure(diskError) && !notTracking) {
      Log(SNAPSHOT_PREFIX "%s: Failed to reset change tracking for '%s' during revert: %s (%d)\n",
          function, disk->fileName.c_str(), DivuVov_Err2String(diskError),
          static_cast<int>(DivuVov_ErrorCode(diskError)));
      error = FromDisk(diskError);
    }
  }
  bool encryptData = false;
  bool encryptDescriptor = false;
  // Settled once before the loop, since the answer depends on the parent and the caller's choice
  // and not on the name being tried.
  EncryptionOf(encryptionChoice, parentInfo, &encryptData, &encryptDescriptor);

  std::string child;
  // There are three ways round this loop: success breaks out at the end, a failure sets an error
  // and breaks, and a name taken in the meantime continues with the next attempt.
  for (int attempt = 0; attempt < kMaxAttempts && !SnapshotFailed(error); attempt++) {
    SnapshotChildNameRequest request{disk->fileName.c_str(),
                                     info->workingDir.empty() ? nullptr : info->workingDir.c_str(),
                                     info->searchPath.c_str(),
                                     info->vmDirectory.c_str(),
                                     (flags & SNAPSHOT_BRANCH_OVERWRITE) != 0,
                                     linkedClone,
                                     info->redoNotWithParent,
                                     attempt};
    child = SnapshotChildName(request);
    if (child.empty()) {
      Log(SNAPSHOT_PREFIX "%s: Failed to generate new non-clashing disk name.\n", function);
      error = {SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR};
      break;
    }
    if ((flags & SNAPSHOT_BRANCH_OVERWRITE) != 0) {
      // The file of that name in the VM directory is removed, which need not be where the child
      // itself goes. Without a slash in the path, rfind gives npos and npos + 1 wraps to 0, so the
      // whole text is the name.
      std::string inVM = info->vmDirectory + "/" + child.substr(child.rfind('/') + 1);
      if (File_Exists(inVM.c_str()) && SnapshotMayDelete(info, inVM)) {
        DivuVov_Unlink(inVM.c_str(), info->userRing);
      }
    }
    DivuVovCreateParam param;
    memset(&param, 0, sizeof param);
    diskError = DivuVov_InitChildCreateParam(parent, child.c_str(), &param);
    if (DivuVov_IsFailure(diskError)) {
      Log(SNAPSHOT_PREFIX "%s: Failed to get createParam for '%s': %s (%d).", function,
          disk->fileName.c_str(), DivuVov_Err2String(diskError),
          static_cast<int>(DivuVov_ErrorCode(diskError)));
      error = FromDisk(diskError);
      break;
    }
    // Only the flags in the pass-on mask reach the disk library; the remaining branch flags are
    // handled in this function.
    param.createFlags |= flags & SNAPSHOT_BRANCH_PASS_ON;
    DivuVovEncryption *encryption = nullptr;
    // Data encryption must be settled before the child is created, while the descriptor is
    // encrypted afterwards through an open handle. The cipher is the one that suits the user ring.
    if (encryptData) {
      encryption = DivuVovEncryption_Create(1);
      const CryptoCipher *cipher = nullptr;
      KeySafeError keyError = KeySafeUserRing_GetAppropriateCipher(info->userRing, &cipher);
      if (encryption == nullptr || keyError != KEYSAFE_ERROR_SUCCESS) {
        Log(SNAPSHOT_PREFIX "%s: Failed to determine cipher type for '%s': %s.\n", function,
            disk->fileName.c_str(), KeySafeError_ToString(keyError));
        DivuVovEncryption_Free(encryption);
        error = FromDisk(DivuVov_MakeError(DIVUVOV_KEYSAFE, static_cast<uint32_t>(keyError), 0));
        break;
      }
      DivuVovEncryption_SetUserRing(encryption, info->userRing);
      DivuVovEncryption_SetCipher(encryption, cipher);
      param.encryption = encryption;
    }
    diskError = DivuVov_CreateChild(parent, &param, nullptr, nullptr);
    // Freed before the result is looked at, so the retry, the failure and the success path all
    // leave nothing behind. param.encryption must not be used after this.
    DivuVovEncryption_Free(encryption);
    if (DivuVov_ErrorCode(diskError) == DIVUVOV_FILEEXISTS) {
      continue; /* someone took the name meanwhile: the next free one */
    }
    if (DivuVov_IsFailure(diskError)) {
      Log(SNAPSHOT_PREFIX "%s: Failed to branch disk%s: '%s' -> '%s' : %s (%d)\n", function, "",
          disk->fileName.c_str(), child.c_str(), DivuVov_Err2String(diskError),
          static_cast<int>(DivuVov_ErrorCode(diskError)));
      error = FromDisk(diskError);
      break;
    }
    // The child is reopened only if there is work to do on it. Both steps share one handle, and
    // the epoch is bumped only if the descriptor step succeeded.
    if (encryptDescriptor || (flags & SNAPSHOT_BRANCH_BUMP_CTK_EPOCH) != 0) {
      DiskHandle *handle = nullptr;
      diskError = DivuVov_Open(child.c_str(), kChildOpenFlags, info->userRing, &handle);
      if (DivuVov_IsFailure(diskError)) {
        Log(SNAPSHOT_PREFIX "%s: Failed to open child disk '%s': %s (%d)\n", function,
            child.c_str(), DivuVov_Err2String(diskError),
            static_cast<int>(DivuVov_ErrorCode(diskError)));
      } else {
        if (encryptDescriptor) {
          diskError = DivuVov_ReencryptDescriptor(handle, info->userRing);
          if (DivuVov_IsFailure(diskError)) {
            Log(SNAPSHOT_PREFIX "%s: Failed to encrypt descriptor on child disk '%s' : %s (%d)\n",
                function, child.c_str(), DivuVov_Err2String(diskError),
                static_cast<int>(DivuVov_ErrorCode(diskError)));
          }
        }
        if (DivuVov_IsSuccess(diskError) && (flags & SNAPSHOT_BRANCH_BUMP_CTK_EPOCH) != 0 &&
            DivuVov_BlockTrackIsActive(handle)) {
          diskError = DivuVov_ChangeTrackerBumpEpoch(handle, 4);
          if (DivuVov_IsFailure(diskError)) {
            Log(SNAPSHOT_PREFIX "%s: Failed to bump epoch counter for disk '%s': %s (%d)\n",
                function, child.c_str(), DivuVov_Err2String(diskError),
                static_cast<int>(DivuVov_ErrorCode(diskError)));
          }
        }
        CloseDisk(handle, child, &diskError);
      }
      // Covers open, descriptor, epoch and close failures alike. The child is deleted here because
      // disk->fileName still names the parent, so SnapshotBranchUndo would not find it.
      if (DivuVov_IsFailure(diskError)) {
        Unlink(info, child);
        error = FromDisk(diskError);
        break;
      }
    }
    disk->fileName = child;
    // Only the bare file name is recorded; Snapshot_CloneWithFlags puts the destination directory
    // in front of it when it has to delete the children again.
    if (linkedClone) {
      info->newCloneDisks.push_back(child.substr(child.rfind('/') + 1));
    }
    break;
  }
  // child holds the last name tried and the disk takes it only on success, so a difference without
  // an error means that the attempts ran out. diskError then still holds the "file exists" answer
  // of the last one.
  if (!SnapshotFailed(error) && disk->fileName != child) {
    /* Every attempt met a name taken meanwhile. */
    error = FromDisk(diskError);
  }
  if (SnapshotFailed(error) && error.kind != SNAPSHOT_ERROR_DIVUVOV) {
    Log(SNAPSHOT_PREFIX "%s failed for '%s' : %s (%d).\n", function, disk->fileName.c_str(),
        Snapshot_Err2String(error), error.kind);
  }
  DivuVov_FreeInfo(parentInfo);
  DivuVovError closeError = 0;
  CloseDisk(parent, disk->fileName, &closeError);
  // The disk may already name its child here. The error still makes SnapshotBranch undo the
  // branch, and that child is removed through the changed name.
  if (!SnapshotFailed(error) && DivuVov_IsFailure(closeError)) {
    error = FromDisk(closeError);
  }
  return error;
}

// savedNames must have been taken from the same node in the same disk order, before branching,
// since entries are matched by index. A disk whose name did not change has no child and is passed
// over, so this also works after a branch that stopped halfway.
void SnapshotBranchUndo(SnapshotConfigInfo *info, SnapshotNode *node,
                        const std::vector<std::string> &savedNames) {
  for (size_t index = 0; index < node->disks.size() && index < savedNames.size(); index++) {
    SnapshotDiskInfo &disk = node->disks[index];
    if (disk.fileName == savedNames[index]) {
      continue;
    }
    Log(SNAPSHOT_PREFIX "%s: Unlinking '%s'.\n", "SnapshotBranch", disk.fileName.c_str());
    Unlink(info, disk.fileName);
    disk.fileName = savedNames[index];
  }
  SnapshotDiskTreeFree(nullptr, true);
}

// Branches the disks one after another and stops at the first failure, undoing those already done.
// The new names exist only in memory afterwards; the caller must write the configuration. A null
// node stands for the current state.
SnapshotError SnapshotBranch(SnapshotConfigInfo *info, uint32_t flags, bool linkedClone,
                             const int *encryptionChoice, SnapshotNode *node) {
  if (node == nullptr) {
    node = info->currentState;
  }
  std::vector<std::string> saved;
  for (const SnapshotDiskInfo &disk : node->disks) {
    saved.push_back(disk.fileName);
  }
  // Remembers the length so that a failure drops just the entries added by this call and keeps
  // earlier ones.
  size_t cloneDisks = info->newCloneDisks.size();
  SnapshotError error = kSnapshotSuccess;
  for (SnapshotDiskInfo &disk : node->disks) {
    // Disks in other modes get no child and keep their file, except that a linked clone cannot be
    // made with them at all.
    if (disk.mode == SNAPSHOT_DISK_PERSISTENT) {
      error = SnapshotBranchDisk(info, &disk, flags, linkedClone, encryptionChoice);
    } else if (linkedClone) {
      Log(SNAPSHOT_PREFIX "%s: No linked clone of VMs with independent disks\n", "SnapshotBranch");
      error = SnapshotKind(SNAPSHOT_ERROR_INDEPDISK);
    }
    if (SnapshotFailed(error)) {
      break;
    }
  }
  if (SnapshotFailed(error)) {
    SnapshotBranchUndo(info, node, saved);
    info->newCloneDisks.resize(cloneDisks);
    SnapshotLogFailure("SnapshotBranch", error);
  }
  SnapshotDiskTreeFree(nullptr, true);
  return error;
}

SnapshotError Snapshot_Branch(const char *configPath, KeyLocatorCache *keyData,
                              KeySafeUserRing *ring, uint32_t flags) {
  SnapshotError error = SnapshotChangeRefusal(configPath);
  if (SnapshotFailed(error)) {
    return error;
  }
  SnapshotConfigInfo *info = nullptr;
  error = SnapshotConfigInfoGet(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  if (!SnapshotFailed(error)) {
    // SnapshotBranch keeps its own copy of the names and undoes its own failures. This second copy
    // is for a failure that comes later, when the configuration is written.
    std::vector<std::string> saved;
    for (const SnapshotDiskInfo &disk : info->currentState->disks) {
      saved.push_back(disk.fileName);
    }
    error = SnapshotBranch(info, flags, false, nullptr, info->currentState);
    if (!SnapshotFailed(error)) {
      error = SnapshotConfigInfoWrite(info);
      if (SnapshotFailed(error)) {
        /* The configuration still names the parents: the children go again. */
        SnapshotBranchUndo(info, info->currentState, saved);
      }
    }
  }
  if (SnapshotFailed(error)) {
    SnapshotLogFailure("Snapshot_Branch", error);
  }
  SnapshotConfigInfoRelease(info);
  return error;
}
