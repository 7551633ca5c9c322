/*
 * The least local file operations the server needs until the full ones (tree copies, renames
 * across file systems, disk clones) are here.
 */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "nfcFile.h"
#include "nfcLibInt.h"

namespace {

using LocalPath = std::unique_ptr<char, decltype(&free)>;

LocalPath Localize(const char *path) {
  return LocalPath(NfcFileLocalizePath(path), free);
}

}  // namespace

// Bit 0 of flags allows an existing destination to be replaced; without it the destination is
// looked up first, because rename would silently replace a file. A rename across file systems
// fails and gives NFC_FILE_ERROR.
NfcErrorCode Nfc_LocalRename(NfcSession *, const char *source, const char *dest, uint32_t,
                             uint32_t flags, const NfcFileCallbacks *) {
  LocalPath from = Localize(source);
  LocalPath to = Localize(dest);
  if ((flags & 1) == 0 && access(to.get(), F_OK) == 0) {
    return NFC_PATH_EXISTS;
  }
  return rename(from.get(), to.get()) == 0 ? NFC_SUCCESS : NFC_FILE_ERROR;
}

// For raw and text files a name that is already gone counts as deleted. Other types go through the
// disk library, whose result alone decides.
bool NfcFile_DeleteByType(const char *path, uint32_t type) {
  LocalPath local = Localize(path);
  if (type == NFC_FILE_RAW || type == NFC_FILE_TEXT) {
    return unlink(local.get()) == 0 || errno == ENOENT;
  }
  return DivuVov_IsSuccess(Nfc_DivuVov_Unlink(local.get(), nullptr));
}

// Without hierarchy, the parent must exist and an existing directory is a failure. With it,
// missing parents are created and an existing directory is fine.
bool NfcFile_MakeDirectory(const char *path, bool hierarchy) {
  LocalPath local = Localize(path);
  if (!hierarchy) {
    return mkdir(local.get(), 0777) == 0;
  }
  std::error_code error;
  std::filesystem::create_directories(local.get(), error);
  return !error;
}

// Without overwrite, an existing destination makes copy_file report an error, so the result is
// false. The error_code form reports file system errors without throwing.
bool NfcFile_CopyByName(const char *source, const char *dest, bool overwrite) {
  LocalPath from = Localize(source);
  LocalPath to = Localize(dest);
  std::error_code error;
  return std::filesystem::copy_file(from.get(), to.get(),
                                    overwrite ? std::filesystem::copy_options::overwrite_existing
                                              : std::filesystem::copy_options::none,
                                    error) &&
         !error;
}

bool NfcFile_IsDigestEnabled(NfcSession *, const char *, char **digestPath, uint32_t) {
  *digestPath = nullptr;
  return false;
}

// Being able to open the path as a disk is the whole test, so the handle is closed at once.
uint32_t NfcFile_IsDisk(NfcSession *, const char *path) {
  LocalPath local = Localize(path);
  DiskHandle *disk = nullptr;
  if (!DivuVov_IsSuccess(Nfc_DivuVov_Open(local.get(), OPEN_NOIO | OPEN_RDONLY, nullptr, &disk))) {
    return 0;
  }
  Nfc_DivuVov_Close(disk);
  return NFC_FILE_DISK;
}

DivuVovError NfcFile_DigestDiskAttach(const char *diskPath, const char *digestPath) {
  return Nfc_DivuVov_DigestDiskAttach(diskPath, digestPath);
}

// Clears the way for a file at path. A missing name is fine, a directory is refused, an empty file
// is removed, and a file with content is left in place, accepted only with
// NFC_FILE_CREATE_OVERWRITE.
NfcErrorCode NfcUndoNameReservation(NfcSession *session, const char *path, uint32_t flags,
                                    uint32_t) {
  LocalPath local = Localize(path);
  struct stat info;
  // lstat looks at a symbolic link itself, so the size tested below is the link's and not its
  // target's.
  if (lstat(local.get(), &info) != 0) {
    return NFC_SUCCESS;
  }
  if (S_ISDIR(info.st_mode)) {
    return NfcSetError(session, NFC_WOULD_OVERWRITE, "Cannot overwrite directory with file", "");
  }
  if (info.st_size == 0) {
    return unlink(local.get()) == 0
               ? NFC_SUCCESS
               : NfcSetError(session, NFC_FILE_ERROR, "Unable to remove destination file", "");
  }
  if ((flags & NFC_FILE_CREATE_OVERWRITE) == 0) {
    return NfcSetError(session, NFC_PATH_EXISTS, "destination file exists with non-zero size", "");
  }
  return NFC_SUCCESS;
}
