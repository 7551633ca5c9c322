/*
 * The disk operations that puts, copies and renames need on the local host: the creation flags
 * that make a disk of an existing disk's kind, digest files, the "deletable" entry, reparenting,
 * and the steps that carry a disk onto another file system.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "divuVov.h"
#include "file.h"
#include "fileIO.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcLocalInt.h"
#include "str.h"
#include "util.h"

namespace {

using OwnedText = std::unique_ptr<char, decltype(&free)>;

// Used for the open that reads the thin setting and the disk type; kMatchReopenFlags is used only
// for the second open in FlagsOfDiskType.
constexpr uint32_t kMatchOpenFlags = 29;
constexpr uint32_t kMatchReopenFlags = 31;
constexpr uint32_t kSeSparseDiskType = 27;

// A null path gives an empty holder without a call to NfcFileLocalizePath. The holder frees the
// localized text, so callers keep it in a local variable for as long as they use its get()
// pointer.
OwnedText Localized(const char *path) {
  return OwnedText(path != nullptr ? NfcFileLocalizePath(path) : nullptr, free);
}

// A null or empty directory part becomes ".", because callers join the result as directory + "/" +
// name: with an empty directory, "d.vmdk" would turn into the absolute "/d.vmdk", while "." gives
// "./d.vmdk".
std::string DirectoryOf(const char *path) {
  char *directory = nullptr;
  File_GetPathName(path, &directory, nullptr);
  std::string result = directory != nullptr && directory[0] != '\0' ? directory : ".";
  free(directory);
  return result;
}

/* The creation flags of a disk type, by the table of the exported disk types. */
uint32_t FlagsOfDiskType(uint32_t diskType, bool thin, const char *path) {
  // The results are bit sets: 68 is 64 + 4, 136 is 128 + 8 and 32776 is 32768 + 8. The thin
  // argument matters only for 12, 14, 19 and 20, where it adds the 128 bit; 13 and 15 carry that
  // bit whatever thin says.
  switch (diskType) {
    case 2:
    case 4:
    case 7:
    case 8:
      return 4;
    case 3:
    case 5:
    case 6:
    case 9:
    case 10:
    case 11:
      return 68;
    case 12:
    case 14:
    case 19:
    case 20:
      return thin ? 136 : 8;
    case 13:
    case 15:
      return 136;
    case 16:
    case 17:
    case 18:
      return 32776;
    case kSeSparseDiskType: {
      // Its grain travels with it only when the disk opens the same way again.
      DiskHandle *again = nullptr;
      uint32_t againType = 0;
      // The calls are chained so that the type is read only from a disk that did open. A failure
      // here is no error for the caller: it just leaves the grain flag out, and the result is
      // plain 8.
      bool same = DivuVov_IsSuccess(Nfc_DivuVov_Open(path, kMatchReopenFlags, nullptr, &again)) &&
                  DivuVov_IsSuccess(Nfc_DivuVov_GetDiskType(again, &againType)) &&
                  againType == kSeSparseDiskType;
      if (again != nullptr) {
        Nfc_DivuVov_Close(again);
      }
      return 8 | (same ? NFC_FILE_CREATE_GRAIN : 0);
    }
    default:
      // An unlisted type is logged but not refused: NfcLocalMatchingFlags still returns
      // NFC_SUCCESS with flags 0, and passes the type itself back through diskType when that was
      // given.
      NfcError("%s: Unknown disk type %d;", "NfcFile_GetMatchingCreationFlags",
               static_cast<int>(diskType));
      return 0;
  }
}

/* Whether the value is a non-zero decimal number. */
bool NonZeroNumber(const char *value) {
  // Text that is missing or empty counts as no, and so does text with anything after the digits:
  // "1" is true, while "0" and "1x" are false.
  if (value == nullptr || value[0] == '\0') {
    return false;
  }
  char *end = nullptr;
  unsigned long long number = strtoull(value, &end, 10);
  return *end == '\0' && number != 0;
}

}  // namespace

// Both outputs are set to 0 before anything else, so every early return leaves 0 in them. The type
// is read from the open disk, then turned into flags by FlagsOfDiskType. The flags pointer must
// not be null; diskType may be.
NfcErrorCode NfcLocalMatchingFlags(const char *path, uint32_t type, uint32_t *flags,
                                   uint32_t *diskType) {
  const char *who = "NfcFile_GetMatchingCreationFlags";
  *flags = 0;
  if (diskType != nullptr) {
    *diskType = 0;
  }
  switch (type) {
    case NFC_FILE_RAW:
    case NFC_FILE_TEXT:
      return NFC_SUCCESS;
    // These kinds are logged and then treated like raw and text files: success with flags 0, and
    // the disk is never opened.
    case NFC_FILE_DELTA_DISK:
    case NFC_FILE_DISK_DIGEST:
    case NFC_FILE_DELTA_DISK_DIGEST:
      NfcError("%s: Unknown file type %d; ignored", who, static_cast<int>(type));
      return NFC_SUCCESS;
    case NFC_FILE_DISK:
    case NFC_FILE_DISK_RDM:
      break;
    default:
      return NFC_INVALID_ARGUMENT;
  }
  DiskHandle *disk = nullptr;
  DivuVovError error = Nfc_DivuVov_Open(path, kMatchOpenFlags, nullptr, &disk);
  if (!DivuVov_IsSuccess(error)) {
    NfcError("Failed to open '%s': %s (%d)", path, Nfc_DivuVov_Err2String(error),
             static_cast<int>(error));
    // A file that the disk library rejects as an invalid disk is reported as a bad argument, so
    // the caller can tell it from a disk that could not be opened for another reason.
    return Nfc_DivuVov_GetErrorType(error) == DIVUVOV_INVALIDDISK ? NFC_INVALID_ARGUMENT
                                                                  : NFC_FILE_ERROR;
  }
  char *thin = nullptr;
  // A disk without a "thinProvisioned" entry, or one whose entry cannot be read, counts as not
  // thin.
  bool thinProvisioned =
      DivuVov_IsSuccess(Nfc_DivuVov_DBGet(disk, "thinProvisioned", &thin)) && NonZeroNumber(thin);
  free(thin);
  uint32_t exported = 0;
  error = Nfc_DivuVov_GetDiskType(disk, &exported);
  // Closed before the error check so that both outcomes release the handle, and before
  // FlagsOfDiskType, which may open the same path again.
  Nfc_DivuVov_Close(disk);
  if (!DivuVov_IsSuccess(error)) {
    NfcError("Failed to get disk-type for %s - error-code %d", path, static_cast<int>(error));
    return Nfc_DivuVovErrToNfcErr(error);
  }
  *flags = FlagsOfDiskType(exported, thinProvisioned, path);
  if (diskType != nullptr) {
    *diskType = exported;
  }
  return NFC_SUCCESS;
}

// Reads the "uuid" entry from the source, closes the source, and only then opens the destination,
// reusing the same handle variable. The two disks are never open together here.
DivuVovError NfcLocalCopyIdentity(const char *source, const char *dest) {
  DiskHandle *disk = nullptr;
  DivuVovError error = Nfc_DivuVov_Open(source, OPEN_RDONLY, nullptr, &disk);
  if (!DivuVov_IsSuccess(error)) {
    return error;
  }
  char *uuid = nullptr;
  bool hasUuid = DivuVov_IsSuccess(Nfc_DivuVov_DBGet(disk, "uuid", &uuid)) && uuid != nullptr;
  Nfc_DivuVov_Close(disk);
  // Takes over the text returned by the disk library, so each return below frees it.
  OwnedText owned(uuid, free);
  if (!hasUuid) {
    // The error still holds the successful open at this point, so a source whose "uuid" cannot be
    // read ends as success with the destination untouched.
    return error;
  }
  error = Nfc_DivuVov_Open(dest, 0, nullptr, &disk);
  if (!DivuVov_IsSuccess(error)) {
    return error;
  }
  error = Nfc_DivuVov_DBSet(disk, "uuid", uuid);
  DivuVovError closed = Nfc_DivuVov_Close(disk);
  // A failed set takes precedence over the close result. When the set worked, a failing close is
  // still returned, so the caller does not take the identity as stored.
  return DivuVov_IsSuccess(error) ? closed : error;
}

namespace {

/* Opens the regular file at a placed name to sync it: in its held folder, no link followed,
 * never waiting on what is no regular file (a FIFO or a device put at the name is closed
 * unread); -1 when there is no regular file there. A local caller's name (AT_FDCWD) is opened as
 * given, with the same care. */
int OpenToSync(const NfcResolvedName &placed) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // The link check applies only to names placed in a held folder; a local caller's path may end in
  // a symbolic link, which is followed.
  int fd = openat(placed.dirFd, placed.base.c_str(),
                  placed.dirFd == AT_FDCWD ? flags : flags | O_NOFOLLOW);
  struct stat info;
  // The kind is checked on the open descriptor and not on the name, so the file that was checked
  // is the very file that gets synced, even if the name is changed in between.
  if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Collects the extents and the descriptor, syncs each file, then syncs the folder. The folder has
// to be synced as well because fsync on a file does not make its directory entry durable. The
// first refused name or failed sync ends the work with DIVUVOV_FILEIO.
DivuVovError NfcLocalSyncDisk(const char *path) {
  uint32_t count = 0;
  char **names = nullptr;
  DivuVovError error = Nfc_DivuVov_EnumerateExtents(path, &count, &names);
  if (!DivuVov_IsSuccess(error)) {
    return error;
  }
  std::string directory = DirectoryOf(path);
  std::vector<std::string> files;
  for (uint32_t i = 0; i < count; i++) {
    if (names[i] != nullptr && names[i][0] != '\0') {
      // Extent names without a leading slash are relative to the descriptor's folder: for
      // "/v/d.vmdk", the extent "d-flat.vmdk" becomes "/v/d-flat.vmdk". Absolute names are kept as
      // they are.
      files.push_back(names[i][0] == '/' ? names[i] : directory + "/" + names[i]);
    }
    free(names[i]);
  }
  free(names);
  // The descriptor must stay last in the list, since the loop recognises it by its position.
  files.push_back(path);
  // Each name the listing gave is placed as the thread's judge places it (for a peer, in the
  // folder it holds) and only a regular file found there is synced.
  NfcResolvedName descriptor;
  for (const std::string &file : files) {
    NfcResolvedName placed;
    int refused = NfcDiskJudge::Place(file.c_str(), false, &placed);
    if (refused == ENOENT) {
      continue;  // a name the disk does not use: nothing of it to keep
    }
    if (refused != 0) {
      NfcError("%s: '%s' refused\n", __func__, file.c_str());
      return static_cast<DivuVovError>(DIVUVOV_FILEIO);
    }
    int fd = OpenToSync(placed);
    if (fd < 0) {
      continue;
    }
    int synced = fsync(fd);
    // Saved before close, which may overwrite errno and so spoil the logged reason.
    int savedErrno = errno;
    close(fd);
    if (synced != 0) {
      NfcError("%s: Failed to sync '%s': %s\n", __func__, file.c_str(), strerror(savedErrno));
      return static_cast<DivuVovError>(DIVUVOV_FILEIO);
    }
    // Compares addresses, not text, so an extent that has the same name as the descriptor is not
    // mistaken for it. This works because the loop variable is a reference into the vector.
    if (&file == &files.back()) {
      descriptor = std::move(placed);
    }
  }
  // The descriptor's folder, where its name and its extents' names were made.
  int folder = descriptor.dirFd;
  if (folder == AT_FDCWD) {
    // A local caller's disk: its folder as named.
    folder = openat(descriptor.dirFd, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  int synced = folder >= 0 ? FileIO_SyncDirectoryAt(folder) : 0;
  // Only a folder opened just above is closed here; the one that came with the placed name is left
  // alone.
  if (folder >= 0 && folder != descriptor.dirFd) {
    close(folder);
  }
  if (synced != 0) {
    NfcError("%s: Failed to sync the folder of '%s': %s\n", __func__, path, strerror(synced));
    return static_cast<DivuVovError>(DIVUVOV_FILEIO);
  }
  return error;
}

// Stores the flag as the text "true" or "false" under "deletable". The path must already be
// localized. After a failed set the disk is still closed, and the set error is the one returned;
// otherwise the close result decides.
NfcErrorCode NfcLocalSetDeletable(const char *path, bool deletable) {
  DiskHandle *disk = nullptr;
  DivuVovError error = Nfc_DivuVov_Open(path, 0, nullptr, &disk);
  if (!DivuVov_IsSuccess(error)) {
    NfcError("%s: Failed to open parent disk %s (errno=%d)\n", "NfcFile_SetDeletableFlag", path,
             static_cast<int>(error));
    return Nfc_DivuVovErrToNfcErr(error);
  }
  error = Nfc_DivuVov_DBSet(disk, "deletable", deletable ? "true" : "false");
  if (!DivuVov_IsSuccess(error)) {
    NfcError("%s: Failed to set deletable flag for disk %s (errno=%d).\n",
             "NfcFile_SetDeletableFlag", path, static_cast<int>(error));
  }
  DivuVovError closed = Nfc_DivuVov_Close(disk);
  return Nfc_DivuVovErrToNfcErr(DivuVov_IsSuccess(error) ? closed : error);
}

// The null checks belong here because NfcLocalMatchingFlags writes through flags at once and
// expects a localized path.
NfcErrorCode NfcFile_GetMatchingCreationFlags(const char *path, uint32_t type, uint32_t *flags) {
  if (path == nullptr || flags == nullptr) {
    return NFC_INVALID_ARGUMENT;
  }
  OwnedText local = Localized(path);
  return NfcLocalMatchingFlags(local.get(), type, flags);
}

// Opens the disk as a source and asks the disk library for its digest file name. On true,
// *digestPath is a newly allocated string that the caller must free; on false it is null.
bool NfcFile_IsDigestEnabled(NfcSession *session, const char *diskPath, char **digestPath,
                             uint32_t type) {
  const char *who = "NfcFile_IsDigestEnabled";
  *digestPath = nullptr;
  // Only the disk kinds have a disk-library handle to ask.
  if (type < NFC_FILE_DISK || type > NFC_FILE_DISK_RDM) {
    return false;
  }
  OwnedText local = Localized(diskPath);
  NfcFileHandle handle = {};
  handle.options.source = true;
  if (NfcFileOpenLocal(session, local.get(), 0, type, &handle) != NFC_SUCCESS) {
    NfcError("%s: Could not open the disk file to get digest info.\n", who);
    NfcFile_DestroyHandle(&handle);
    return false;
  }
  DiskHandle *disk = static_cast<DiskHandle *>(handle.ops->diskHandle(handle.backend));
  DivuVovInfo *info = nullptr;
  bool enabled = false;
  if (!DivuVov_IsSuccess(Nfc_DivuVov_GetInfo(disk, &info)) || info == nullptr) {
    NfcError("%s: Could not get divuVov info.\n", who);
  } else if (info->digestFilename != nullptr && info->digestFilename[0] != '\0') {
    // A relative digest name is resolved against the disk's own folder, not the working directory:
    // the disk "/v/a.vmdk" with the digest "a-digest.vmdk" gives "/v/a-digest.vmdk".
    if (info->digestFilename[0] == '/') {
      *digestPath = Util_SafeStrdup(info->digestFilename);
      NfcDebug("%s: Getting a full digest file path %s\n", who, *digestPath);
    } else {
      *digestPath = Str_SafeAsprintf(nullptr, "%s/%s", DirectoryOf(local.get()).c_str(),
                                     info->digestFilename);
      NfcDebug("%s: Getting a relative digest file path %s\n", who, *digestPath);
    }
    enabled = true;
    NfcDebug("%s: Get a digest enabled disk (%s) with digest file (%s).\n", who, local.get(),
             *digestPath);
  }
  // Freed only now because digestFilename was read out of this structure; *digestPath holds its
  // own copy.
  if (info != nullptr) {
    Nfc_DivuVov_FreeInfo(info);
  }
  // A failed close is logged but does not change the answer, which was already settled from the
  // disk information.
  if (NfcFileCloseBackend(&handle) != NFC_SUCCESS) {
    NfcError("%s: Could not close the disk file after getting digest info.\n", who);
  }
  NfcFile_DestroyHandle(&handle);
  return enabled;
}

// The test is whether the path opens as a disk. Any failure to open gives 0, whatever the cause,
// and success gives the value NFC_FILE_DISK, not 1.
uint32_t NfcFile_IsDisk(NfcSession *session, const char *path) {
  OwnedText local = Localized(path);
  NfcFileHandle handle = {};
  handle.options.source = true;
  bool disk = NfcFileOpenLocal(session, local.get(), 0, NFC_FILE_DISK, &handle) == NFC_SUCCESS;
  NfcFileCloseBackend(&handle);
  NfcFile_DestroyHandle(&handle);
  return disk ? static_cast<uint32_t>(NFC_FILE_DISK) : 0;
}

// Both paths are localized first, and the disk library's own error is returned without being
// mapped to an NfcErrorCode.
DivuVovError NfcFile_DigestDiskAttach(const char *diskPath, const char *digestPath) {
  OwnedText disk = Localized(diskPath);
  OwnedText digest = Localized(digestPath);
  DivuVovError error = Nfc_DivuVov_DigestDiskAttach(disk.get(), digest.get());
  if (!DivuVov_IsSuccess(error)) {
    NfcError("%s: Failed to attach digest file %s to disk file %s\n", __func__, digest.get(),
             disk.get());
  }
  return error;
}

NfcErrorCode NfcFile_SetDeletableFlag(const char *diskPath, bool deletable) {
  OwnedText local = Localized(diskPath);
  return NfcLocalSetDeletable(local.get(), deletable);
}

// The disk is attached to its new parent first, and only then is "deletable" set to "false", on
// the parent and not on the disk itself. If that second step fails, its error is returned although
// the reparenting has already taken place.
NfcErrorCode NfcFile_Reparent(const char *diskPath, const char *newParent, bool clearDeletable) {
  OwnedText disk = Localized(diskPath);
  OwnedText parent = Localized(newParent);
  DivuVovError error = Nfc_DivuVov_Reparent(disk.get(), parent.get(), nullptr);
  if (!DivuVov_IsSuccess(error)) {
    NfcError("%s: Failed to reparent file %s to %s.\n", __func__, disk.get(), parent.get());
    return Nfc_DivuVovErrToNfcErr(error);
  }
  if (!clearDeletable) {
    return NFC_SUCCESS;
  }
  return NfcLocalSetDeletable(parent.get(), false);
}
