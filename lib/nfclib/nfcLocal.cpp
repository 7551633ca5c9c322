/*
 * Local file operations of the NFC library: copies and moves of files and directory trees with
 * progress, renames with their fall-backs, clones through a file's kind, deletion by kind and
 * directories. The public operations localize their paths once; everything below works on local
 * paths.
 *
 * A destination takes its name only when it is whole (the kinds write under a temporary name and
 * sync before the rename), so a failure leaves what was there before; a move removes its source
 * only after that.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcLocalInt.h"
#include "str.h"
#include "util.h"

namespace {

using OwnedText = std::unique_ptr<char, decltype(&free)>;

OwnedText Localized(const char *path) {
  return OwnedText(path != nullptr ? NfcFileLocalizePath(path) : nullptr, free);
}

bool Accepts(const NfcFileCallbacks *callbacks, const char *dest) {
  return callbacks == nullptr || callbacks->accept == nullptr ||
         callbacks->accept(callbacks->acceptData, dest);
}

bool Reports(const NfcFileCallbacks *callbacks, uint32_t percent) {
  return callbacks == nullptr || callbacks->progress == nullptr ||
         callbacks->progress(callbacks->progressData, percent);
}

enum class PathKind { Missing, File, Directory, Link, Special, Unknown };

PathKind KindOfType(int type) {
  switch (type) {
    case FILE_TYPE_REGULAR:
      return PathKind::File;
    case FILE_TYPE_DIRECTORY:
      return PathKind::Directory;
    case FILE_TYPE_SYMLINK:
      return PathKind::Link;
    default:
      return PathKind::Special; /* a device, pipe or socket */
  }
}

/* What is at path, without following a last symbolic link; Unknown when it cannot be looked at
 * (refused, for one). Looked at through the file layer, so that for a peer the name is placed
 * under the thread's judge. */
PathKind KindAt(const char *path, uint64_t *size = nullptr) {
  if (File_IsSymLink(path)) {
    return PathKind::Link;
  }
  FileAttributes attributes;
  int error = File_GetAttributes(path, &attributes);
  if (error != 0) {
    return error == ENOENT || error == ENOTDIR ? PathKind::Missing : PathKind::Unknown;
  }
  if (size != nullptr) {
    *size = attributes.fileSize;
  }
  return KindOfType(attributes.fileType);
}

/* The kind a copy sees at path: a symbolic link counts as what it points to. */
PathKind FollowedKindAt(const char *path) {
  FileAttributes attributes;
  int error = File_GetAttributes(path, &attributes);
  if (error != 0) {
    PathKind own = KindAt(path);
    return own == PathKind::Link || own == PathKind::Unknown ? own : PathKind::Missing;
  }
  return KindOfType(attributes.fileType);
}

/* Whether the directory tree at inner lies inside (or is) the one at outer. */
bool InsideTree(const char *inner, const char *outer) {
  OwnedText outerFull(realpath(outer, nullptr), free);
  if (outerFull == nullptr) {
    return false;
  }
  // The inner path may not exist yet: its nearest existing ancestor decides.
  std::string probe = inner;
  OwnedText innerFull(nullptr, free);
  while (!probe.empty()) {
    innerFull.reset(realpath(probe.c_str(), nullptr));
    if (innerFull != nullptr) {
      break;
    }
    size_t slash = probe.find_last_of('/');
    if (slash == std::string::npos) {
      innerFull.reset(realpath(".", nullptr));
      break;
    }
    probe.resize(slash == 0 ? 1 : slash);
  }
  if (innerFull == nullptr) {
    return false;
  }
  std::string base = outerFull.get();
  std::string candidate = innerFull.get();
  return candidate == base ||
         (candidate.size() > base.size() && candidate.compare(0, base.size(), base) == 0 &&
          (base == "/" || candidate[base.size()] == '/'));
}

/* Copies a symbolic link as a link (its target is never read): made under a temporary name and
 * renamed into place. */
NfcErrorCode CopyLink(NfcSession *session, const char *source, const char *dest, bool overwrite) {
  std::vector<char> target(PATH_MAX + 1);
  ssize_t length = readlink(source, target.data(), target.size() - 1);
  if (length < 0) {
    return NfcSetError(session, NFC_FILE_ERROR, "Failed to read the link", source);
  }
  target[static_cast<size_t>(length)] = '\0';
  for (int attempt = 0; attempt < 16; attempt++) {
    OwnedText temp(
        Str_SafeAsprintf(nullptr, "%s.nfcpart-%d-%d", dest, static_cast<int>(getpid()), attempt),
        free);
    if (symlink(target.data(), temp.get()) != 0) {
      if (errno == EEXIST) {
        continue;
      }
      break;
    }
    if (NfcFileCommitTemp(AT_FDCWD, temp.get(), dest, overwrite) == NFC_SUCCESS) {
      return NFC_SUCCESS;
    }
    return NfcSetError(session, overwrite ? NFC_FILE_ERROR : NFC_WOULD_OVERWRITE,
                       "Failed to write to the target file", dest);
  }
  return NfcSetError(session, NFC_FILE_ERROR, "Failed to write to the target file", dest);
}

/* The code of a failed read or write by the kind, or NFC_FILE_ERROR when it has none. */
NfcErrorCode KindError(const NfcFileHandle *handle) {
  return handle->ops->translateError != nullptr ? handle->ops->translateError(handle->backend)
                                                : NFC_FILE_ERROR;
}

/* The byte-moving loop of a copy; NFC_SUCCESS once the source is at its end. */
NfcErrorCode CopyBlocks(NfcSession *session, NfcFileHandle *in, NfcFileHandle *out,
                        const NfcFileCallbacks *callbacks) {
  uint32_t capacity = 0;
  void *buffer = NfcFileAllocStreamBuf(session->streamBlockSize, &capacity);
  if (buffer == nullptr) {
    return NfcSetError(session, NFC_NO_MEMORY, "NfcFile_LocalCopy", "No stream buffer");
  }
  NfcFileProgressFunc progress = callbacks != nullptr ? callbacks->progress : nullptr;
  void *progressData = callbacks != nullptr ? callbacks->progressData : nullptr;
  NfcErrorCode code = NFC_SUCCESS;
  for (;;) {
    ssize_t got = in->ops->read(in->backend, buffer, capacity);
    if (got < 0) {
      NfcError("%s: read failed\n", "NfcFile_LocalCopy");
      uint64_t subCode = 0;
      code = NfcSetError(session, KindError(in), "Failed to read the file",
                         in->ops->errorText(in->backend, &subCode));
      break;
    }
    if (got == 0) {
      NfcDebug("%s: got eof\n", "NfcFile_LocalCopy");
      break;
    }
    uint32_t limit = NfcRateWaitTurn(session);
    ssize_t wrote =
        out->ops->write(out->backend, buffer, static_cast<size_t>(got), progress, progressData);
    if (wrote != got) {
      NfcError("%s: write failed. expected %d, got  %d\n", "NfcFile_LocalCopy",
               static_cast<int>(got), static_cast<int>(wrote));
      uint64_t subCode = 0;
      code = NfcSetError(session, KindError(out), "Failed to write to the target file",
                         out->ops->errorText(out->backend, &subCode));
      break;
    }
    NfcRateRecord(session, static_cast<size_t>(got), limit);
    if (!Reports(callbacks, out->ops->progress(out->backend))) {
      code =
          NfcSetError(session, NFC_CANCELLED, "NfcFile_LocalCopy", "Request cancelled by caller");
      break;
    }
  }
  NfcFileFreeStreamBuf(buffer, capacity);
  return code;
}

uint32_t KeptGrain(uint32_t flags, uint32_t grain) {
  return (flags & NFC_FILE_CREATE_GRAIN) != 0 && grain >= 8 && grain <= 2048 ? grain : 0;
}

/* Copies one file by its kind. */
NfcErrorCode CopyFile(NfcSession *session, const char *source, uint32_t sourceAccess,
                      const char *dest, uint32_t type, uint32_t flags,
                      const NfcFileCallbacks *callbacks) {
  NfcFileHandle in = {};
  in.options.source = true;
  NfcErrorCode code = NfcFileOpenLocal(session, source, sourceAccess, type, &in);
  if (code != NFC_SUCCESS) {
    NfcError("NfcFile_LocalCopy: Failed to open file\n");
    NfcSetError(session, code, "Failed to open source file", in.errorText);
    NfcFile_DestroyHandle(&in);
    return code;
  }
  NfcFileHandle out = {};
  out.options.size = in.options.size;
  out.options.spaceUsed = in.options.spaceUsed;
  out.options.option1 = in.options.option1;
  out.options.option2 = in.options.option2;
  out.options.createFlags = flags;
  out.options.grainSize = KeptGrain(flags, in.options.grainSize);
  code = NfcFileOpenLocal(session, dest, 0, type, &out);
  if (code != NFC_SUCCESS) {
    NfcError("NfcFile_LocalCopy: Open failed:\n");
    NfcSetError(session, code, "Failed to open destination file", out.errorText);
  } else if (!Accepts(callbacks, out.localPath != nullptr ? out.localPath : dest)) {
    code = NfcSetError(session, NFC_CANCELLED, "NfcFile_LocalCopy", "Request cancelled by caller");
  } else {
    code = CopyBlocks(session, &in, &out, callbacks);
  }
  if (code == NFC_SUCCESS) {
    // Only now the destination takes its name (synced), or replaces the file that had it.
    out.options.complete = true;
    code = NfcFileCloseBackend(&out);
  } else {
    NfcFile_Delete(&out);
  }
  NfcDebug("%s: copy to '%s' %s.\n", "NfcFile_LocalCopy", dest,
           code == NFC_SUCCESS ? "succeeded" : "failed");
  NfcFileCloseBackend(&in);
  NfcFile_DestroyHandle(&in);
  NfcFile_DestroyHandle(&out);
  return code;
}

/* The progress of a whole tree, from the progress of the item in work. */
struct TreeProgress {
  uint64_t done;
  uint64_t itemSize;
  uint64_t total;
  const NfcFileCallbacks *caller;
};

uint32_t TreePercent(const TreeProgress *tree, uint32_t itemPercent) {
  if (tree->total == 0) {
    return 100;
  }
  unsigned __int128 moved =
      tree->done + static_cast<unsigned __int128>(itemPercent) * tree->itemSize / 100;
  unsigned __int128 percent = moved * 100 / tree->total;
  return percent > 100 ? 100 : static_cast<uint32_t>(percent);
}

bool TreeProgressCb(void *data, uint32_t percent) {
  const TreeProgress *tree = static_cast<const TreeProgress *>(data);
  return Reports(tree->caller, TreePercent(tree, percent));
}

/* The local move or copy of a file or tree. */
NfcErrorCode MoveLocal(NfcSession *session, const char *source, const char *dest, uint32_t flags,
                       bool copy, const NfcFileCallbacks *callbacks);

NfcErrorCode MoveOneFile(NfcSession *session, const char *source, const char *dest, uint32_t flags,
                         bool copy, const NfcFileCallbacks *callbacks) {
  uint32_t copyFlags = flags | ((flags & 1) != 0 ? NFC_FILE_CREATE_OVERWRITE : 0);
  NfcErrorCode code = NFC_SUCCESS;
  switch (KindAt(source)) {
    case PathKind::Link:
      code = Accepts(callbacks, dest)
                 ? CopyLink(session, source, dest, (copyFlags & NFC_FILE_CREATE_OVERWRITE) != 0)
                 : NFC_CANCELLED;
      break;
    case PathKind::File:
      code = NfcLocalCopyLocal(session, source, 0, dest, NFC_FILE_RAW, copyFlags, callbacks);
      break;
    case PathKind::Missing:
      return NfcSetError(session, NFC_FILE_MISSING, "Source file is missing", source);
    default:
      // A device, pipe or socket has no content a copy could take.
      return NfcSetError(session, NFC_FILE_ERROR, "Not a regular file", source);
  }
  if (code != NFC_SUCCESS || copy) {
    return code;
  }
  if (unlink(source) != 0) {
    NfcError("%s: Copy succeeded, but failed to remove %s", "NfcFile_MoveExplicit", source);
    return NfcSetError(session, NFC_FILE_ERROR, "Failed to remove the source", source);
  }
  return NFC_SUCCESS;
}

struct TreeFile {
  std::string path;
  uint64_t size;
};

/* Lists the tree under root: its directories (root first, parents before children) and files. */
NfcErrorCode ListTree(NfcSession *session, const char *root, std::vector<std::string> *dirs,
                      std::vector<TreeFile> *files, uint64_t *total) {
  dirs->push_back(root);
  for (size_t i = 0; i < dirs->size(); i++) {
    char **names = nullptr;
    int count = File_ListDirectory((*dirs)[i].c_str(), &names);
    if (count < 0) {
      return NfcSetError(session, NFC_FILE_ERROR, "Failed to list the directory",
                         (*dirs)[i].c_str());
    }
    for (int n = 0; n < count; n++) {
      std::string path = (*dirs)[i] + "/" + names[n];
      free(names[n]);
      uint64_t size = 0;
      if (KindAt(path.c_str(), &size) == PathKind::Directory) {
        dirs->push_back(path);
        *total += 1;
      } else {
        files->push_back({path, size});
        *total += size;
      }
    }
    free(names);
  }
  return NFC_SUCCESS;
}

/* What a tree copy made, taken back when it fails: the files it added (a copy only; a move's
 * files are the only ones left) and the directories it made, if empty. */
struct TreeMade {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  void TakeBack(bool copy) const {
    if (copy) {
      for (const std::string &file : files) {
        unlink(file.c_str());
      }
    }
    for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir) {
      rmdir(dir->c_str());
    }
  }
};

NfcErrorCode CopyTreeInto(NfcSession *session, const std::string &root, size_t prefix,
                          const char *dest, uint32_t flags, bool copy,
                          const NfcFileCallbacks *callbacks, std::vector<std::string> *dirs,
                          TreeMade *made);

NfcErrorCode MoveTree(NfcSession *session, const char *source, const char *dest, uint32_t flags,
                      bool copy, const NfcFileCallbacks *callbacks) {
  const char *who = "NfcFile_MoveExplicit";
  size_t prefix = strlen(source);
  while (prefix > 1 && source[prefix - 1] == '/') {
    prefix--;
  }
  std::string root(source, prefix);
  // A tree copied into itself would grow while it is walked, and a move would then remove it.
  if (InsideTree(dest, root.c_str())) {
    return NfcSetError(session, NFC_INVALID_ARGUMENT, "Destination lies inside the source", dest);
  }
  if (!Accepts(callbacks, dest)) {
    return NfcSetError(session, NFC_CANCELLED, who, "Request cancelled by caller");
  }
  std::vector<std::string> dirs;
  TreeMade made;
  NfcErrorCode code =
      CopyTreeInto(session, root, prefix, dest, flags, copy, callbacks, &dirs, &made);
  if (code != NFC_SUCCESS) {
    made.TakeBack(copy);
    return code;
  }
  if (!copy) {
    // Only the directories are left, each emptied by the move; one that is not empty now holds
    // something that arrived meanwhile, and stays.
    for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir) {
      if (rmdir(dir->c_str()) != 0) {
        NfcError("%s: Failed to remove source directory-tree %s", who, root.c_str());
        return NfcSetError(session, NFC_FILE_ERROR, "Failed to remove source directory-tree",
                           dir->c_str());
      }
    }
    NfcDebug("%s: Deleted source directory-tree", who);
  }
  Reports(callbacks, 100);
  return NFC_SUCCESS;
}

NfcErrorCode CopyTreeInto(NfcSession *session, const std::string &root, size_t prefix,
                          const char *dest, uint32_t flags, bool copy,
                          const NfcFileCallbacks *callbacks, std::vector<std::string> *dirsOut,
                          TreeMade *made) {
  const char *who = "NfcFile_MoveExplicit";
  std::vector<std::string> &dirs = *dirsOut;
  std::vector<TreeFile> files;
  TreeProgress tree = {0, 0, 0, callbacks};
  NfcErrorCode code = ListTree(session, root.c_str(), &dirs, &files, &tree.total);
  if (code != NFC_SUCCESS) {
    return code;
  }
  NfcDebug("%s: Finished directory traversal. Files=%d, Directories=%d\n", who,
           static_cast<int>(files.size()), static_cast<int>(dirs.size()));
  for (const std::string &dir : dirs) {
    std::string target = std::string(dest) + dir.substr(prefix);
    tree.itemSize = 1;
    PathKind kind = KindAt(target.c_str());
    if (kind != PathKind::Missing && kind != PathKind::Directory) {
      NfcError("%s: Cannot overwrite non-directory file %s", who, target.c_str());
      return NfcSetError(session, NFC_WOULD_OVERWRITE, "Cannot overwrite non-directory file",
                         target.c_str());
    }
    if (kind == PathKind::Missing) {
      if (mkdir(target.c_str(), 0777) != 0) {
        NfcError("%s: Failed to create target directory %s", who, target.c_str());
        return NfcSetError(session, NFC_FILE_ERROR, "Failed to create target directory",
                           target.c_str());
      }
      made->dirs.push_back(target);
    }
    if (!TreeProgressCb(&tree, 100)) {
      NfcError("%s: Callback requested a cancel", who);
      return NfcSetError(session, NFC_CANCELLED, who, "Request cancelled by caller");
    }
    tree.done += 1;
  }
  NfcDebug("%s: Completed making target directories", who);
  NfcFileCallbacks perFile = {nullptr, nullptr, TreeProgressCb, &tree};
  for (const TreeFile &file : files) {
    std::string target = std::string(dest) + file.path.substr(prefix);
    tree.itemSize = file.size;
    bool added = KindAt(target.c_str()) == PathKind::Missing;
    code = MoveOneFile(session, file.path.c_str(), target.c_str(), flags, copy, &perFile);
    if (code != NFC_SUCCESS) {
      NfcError("%s: %s failed for file %s", who, copy ? "Copy" : "Move", file.path.c_str());
      return code;
    }
    if (added) {
      made->files.push_back(target);
    }
    tree.done += file.size;
  }
  NfcDebug("%s: Completed %s files", who, copy ? "copying" : "moving");
  return NFC_SUCCESS;
}

NfcErrorCode MoveLocal(NfcSession *session, const char *source, const char *dest, uint32_t flags,
                       bool copy, const NfcFileCallbacks *callbacks) {
  if (KindAt(source) != PathKind::Directory) {
    return MoveOneFile(session, source, dest, flags, copy, callbacks);
  }
  return MoveTree(session, source, dest, flags, copy, callbacks);
}

/* The device path a clone request of type 6 maps: its name must stay a name. */
char *DevicePath(const char *name) {
  if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr ||
      strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    return nullptr;
  }
  return Str_SafeAsprintf(nullptr, "/zelt/devices/disks/%s", name);
}

/* Syncs the directory holding path, so that a name made or removed there lasts. */
bool SyncDirectoryOf(const char *path) {
  char *directory = nullptr;
  File_GetPathName(path, &directory, nullptr);
  OwnedText dir(directory, free);
  int fd = open(dir != nullptr && dir.get()[0] != '\0' ? dir.get() : ".",
                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

/* Whether both paths (the second one, or for a path not made yet its nearest existing
 * directory) lie on one file system, as the file layer tells it (placed for a peer); false when
 * either cannot be told. */
bool FileSystemsOf(const char *from, const char *to, bool *same) {
  OwnedText fromId(File_GetUniqueFileSystemID(from), free);
  OwnedText toId(File_GetUniqueFileSystemID(to), free);
  if (fromId == nullptr || toId == nullptr) {
    return false;
  }
  *same = strcmp(fromId.get(), toId.get()) == 0;
  return true;
}

/* A disk moved onto another file system: cloned (beside an existing destination, then swapped
 * in), its identity carried over and its files synced, and only then the source removed. */
NfcErrorCode MoveDiskAcross(NfcSession *session, const char *source, const char *dest,
                            uint32_t type, const NfcFileCallbacks *callbacks) {
  const char *who = "NfcFile_Rename";
  NfcFileCloneRequest request = {};
  request.type = type;
  uint32_t diskType = 0;
  NfcErrorCode code = NfcLocalMatchingFlags(source, type, &request.flags, &diskType);
  if (code != NFC_SUCCESS) {
    return NfcSetError(session, code, "Failed to read the disk's kind", source);
  }
  // The matching flags give the single-file kinds as the split ones; a rename keeps the disk's
  // own kind, as it does on one file system.
  if (diskType == kMonolithicFlatDiskType || diskType == kMonolithicSparseDiskType) {
    request.flags |= NFC_DISK_CREATE_MONOLITHIC;
  } else if (diskType == kStreamOptimizedDiskType) {
    request.flags |= NFC_DISK_CREATE_MONOLITHIC | NFC_DISK_CREATE_STREAM;
  }
  bool replaces = KindAt(dest) != PathKind::Missing;
  OwnedText temp(replaces ? NfcFileDskTempName(dest) : nullptr, free);
  const char *clonePath = replaces ? temp.get() : dest;
  code = NfcLocalCloneLocal(session, source, 0, clonePath, &request, callbacks);
  if (code != NFC_SUCCESS) {
    return code;
  }
  DivuVovError error = NfcLocalCopyIdentity(source, clonePath);
  if (DivuVov_IsSuccess(error)) {
    error = NfcLocalSyncDisk(clonePath);
  }
  if (DivuVov_IsSuccess(error) && replaces) {
    error = NfcFileDskSwapIn(clonePath, dest);
  }
  if (!DivuVov_IsSuccess(error)) {
    Nfc_DivuVov_Unlink(clonePath, nullptr);
    return NfcSetError(session, Nfc_DivuVovErrToNfcErr(error), "Failed to place the copy", dest);
  }
  error = Nfc_DivuVov_Unlink(source, nullptr);
  if (!DivuVov_IsSuccess(error)) {
    NfcError("%s: failed to remove %s after copy : %s", who, source, Nfc_DivuVov_Err2String(error));
    return NfcSetError(session, NFC_DIVUVOV_ERROR, "Failed to remove the source", source);
  }
  return NFC_SUCCESS;
}

/* A disk renamed on its file system, through the disk library (beside an existing destination,
 * then swapped in). */
NfcErrorCode RenameDisk(NfcSession *session, const char *source, const char *dest) {
  bool replaces = KindAt(dest) != PathKind::Missing;
  OwnedText temp(replaces ? NfcFileDskTempName(dest) : nullptr, free);
  DivuVovError error = Nfc_DivuVov_Rename(source, replaces ? temp.get() : dest, nullptr);
  if (DivuVov_IsSuccess(error) && replaces) {
    error = NfcFileDskSwapIn(temp.get(), dest);
    if (!DivuVov_IsSuccess(error)) {
      // The disk goes back under its own name.
      Nfc_DivuVov_Rename(temp.get(), source, nullptr);
    }
  }
  if (!DivuVov_IsSuccess(error)) {
    NfcError("Can't rename Virtual Disk %s->%s, %s", source, dest,
             NfcFileErrorText(NFC_FILE_DISK, error));
    return NfcSetError(session, Nfc_DivuVovErrToNfcErr(error), "Failed to rename the disk", source);
  }
  return NFC_SUCCESS;
}

NfcErrorCode UndoReservationLocal(NfcSession *session, const char *path, uint32_t flags) {
  const char *who = "NfcUndoNameReservation";
  // For a peer the name is looked at and removed in the directory the server resolved.
  NfcResolvedName placed;
  int refused = NfcDiskJudge::Place(path, true, &placed);
  struct stat st;
  if (refused == ENOENT ||
      (refused == 0 && fstatat(placed.dirFd, placed.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)) {
    return NFC_SUCCESS;
  }
  if (refused != 0) {
    return NfcSetError(session, NFC_NO_PERMISSION, "Unable to remove destination file", path);
  }
  if (S_ISDIR(st.st_mode)) {
    NfcError("%s: Cannot overwrite directory with file", who);
    return NfcSetError(session, NFC_WOULD_OVERWRITE, "Cannot overwrite directory with file", path);
  }
  if (st.st_size == 0) {
    if (unlinkat(placed.dirFd, placed.base.c_str(), 0) != 0) {
      return NfcSetError(session, NFC_FILE_ERROR, "Unable to remove destination file", path);
    }
    return NFC_SUCCESS;
  }
  if ((flags & NFC_FILE_CREATE_OVERWRITE) == 0) {
    NfcError("%s: Destination file exists with non-zero size", who);
    return NfcSetError(session, NFC_PATH_EXISTS, "destination file exists with non-zero size",
                       path);
  }
  // What may be overwritten stays until the new file replaces it whole.
  return NFC_SUCCESS;
}

}  // namespace

NfcErrorCode NfcLocalCopyLocal(NfcSession *session, const char *source, uint32_t sourceAccess,
                               const char *dest, uint32_t type, uint32_t flags,
                               const NfcFileCallbacks *callbacks) {
  if (NfcFileGetOps(type) == nullptr || source == nullptr || dest == nullptr) {
    return NfcSetError(session, NFC_INVALID_ARGUMENT, "NfcFile_LocalCopy", "Invalid argument");
  }
  if (strcmp(source, dest) == 0) {
    return NFC_SUCCESS;
  }
  PathKind sourceKind = FollowedKindAt(source);
  if (sourceKind == PathKind::Missing) {
    return NfcSetError(session, NFC_FILE_MISSING, "Source file is missing", source);
  }
  PathKind destKind = FollowedKindAt(dest);
  if (destKind != PathKind::Missing) {
    if ((sourceKind == PathKind::Directory) != (destKind == PathKind::Directory)) {
      return NfcSetError(session, NFC_PATH_EXISTS,
                         "Either source or destination is a directory and other is not", source);
    }
    if (sourceKind != PathKind::Directory && (flags & NFC_FILE_CREATE_OVERWRITE) == 0) {
      return NfcSetError(session, NFC_WOULD_OVERWRITE, "Cannot overwrite existing file", dest);
    }
  }
  if (sourceKind == PathKind::Directory) {
    return MoveTree(session, source, dest, flags, true, callbacks);
  }
  return CopyFile(session, source, sourceAccess, dest, type, flags, callbacks);
}

NfcErrorCode NfcLocalCloneLocal(NfcSession *session, const char *source, uint32_t sourceAccess,
                                const char *dest, const NfcFileCloneRequest *request,
                                const NfcFileCallbacks *callbacks) {
  const char *who = "NfcFile_Clone";
  if (NfcFileGetOps(request->type) == nullptr) {
    return NfcSetError(session, NFC_INVALID_ARGUMENT, who, "Unknown file type");
  }
  OwnedText device(nullptr, free);
  if (request->type == NFC_FILE_DISK_RDM) {
    device.reset(DevicePath(request->deviceName));
    if (device == nullptr) {
      return NfcSetError(session, NFC_INVALID_ARGUMENT, who, "Invalid device name");
    }
  }
  NfcFileHandle in = {};
  in.options.source = true;
  in.options.option2 = true;
  NfcErrorCode code = NfcFileOpenLocal(session, source, sourceAccess, request->type, &in);
  if (code != NFC_SUCCESS) {
    NfcError("NfcFile_Clone: Failed to open source file\n");
    NfcSetError(session, code, "Failed to open source file", in.errorText);
    NfcFile_DestroyHandle(&in);
    return code;
  }
  if (!Accepts(callbacks, dest)) {
    code = NfcSetError(session, NFC_CANCELLED, who, "Request cancelled by caller");
  } else {
    NfcFileOptions options = {};
    options.size = in.options.size;
    options.spaceUsed = in.options.spaceUsed;
    options.createFlags = request->flags;
    if (request->type == NFC_FILE_DELTA_DISK || request->type == NFC_FILE_DELTA_DISK_DIGEST) {
      options.parentPath = const_cast<char *>(request->parent);
    }
    options.grainSize = KeptGrain(
        request->flags, request->grainSize != 0 ? request->grainSize : in.options.grainSize);
    options.diskFlag = request->deviceFlag;
    options.diskText = device.get();
    code = in.ops->clone(in.backend, dest, &options,
                         callbacks != nullptr ? callbacks->progress : nullptr,
                         callbacks != nullptr ? callbacks->progressData : nullptr);
    if (code != NFC_SUCCESS) {
      uint64_t subCode = 0;
      NfcSetError(session, code, "Failed to clone the file",
                  in.ops->errorText(in.backend, &subCode));
    }
  }
  NfcDebug("%s: copy from %s -> %s %s.\n", who, source, dest,
           code == NFC_SUCCESS ? "succeeded" : "failed");
  // A device clone has closed the source's disk itself; its record goes here as every other.
  NfcFileCloseBackend(&in);
  NfcFile_DestroyHandle(&in);
  return code;
}

NfcErrorCode NfcFile_LocalCopy(NfcSession *session, const char *source, uint32_t sourceAccess,
                               const char *dest, uint32_t type, uint32_t flags,
                               const NfcFileCallbacks *callbacks) {
  OwnedText localSource = Localized(source);
  OwnedText localDest = Localized(dest);
  return NfcLocalCopyLocal(session, localSource.get(), sourceAccess, localDest.get(), type, flags,
                           callbacks);
}

NfcErrorCode NfcFile_MoveExplicit(NfcSession *session, const char *source, const char *dest,
                                  uint32_t flags, bool copy, const NfcFileCallbacks *callbacks) {
  if (source == nullptr || dest == nullptr) {
    return NfcSetError(session, NFC_INVALID_ARGUMENT, "NfcFile_MoveExplicit", "Invalid argument");
  }
  OwnedText localSource = Localized(source);
  OwnedText localDest = Localized(dest);
  return MoveLocal(session, localSource.get(), localDest.get(), flags, copy, callbacks);
}

NfcErrorCode Nfc_LocalRename(NfcSession *session, const char *source, const char *dest,
                             uint32_t type, uint32_t flags, const NfcFileCallbacks *callbacks) {
  const char *who = "NfcFile_Rename";
  if (source == nullptr || dest == nullptr) {
    return NfcSetError(session, NFC_INVALID_ARGUMENT, who, "Invalid argument");
  }
  OwnedText localSource = Localized(source);
  OwnedText localDest = Localized(dest);
  const char *from = localSource.get();
  const char *to = localDest.get();
  if (strcmp(from, to) == 0) {
    return NFC_SUCCESS;
  }
  PathKind sourceKind = KindAt(from);
  if (sourceKind == PathKind::Missing) {
    return NfcSetError(session, NFC_FILE_MISSING, "Source file is missing", from);
  }
  bool overwrite = (flags & 1) != 0;
  PathKind destKind = KindAt(to);
  if (sourceKind == PathKind::Unknown || destKind == PathKind::Unknown) {
    return NfcSetError(session, NFC_NO_PERMISSION, "Cannot look at the file",
                       sourceKind == PathKind::Unknown ? from : to);
  }
  if (destKind != PathKind::Missing) {
    if ((sourceKind == PathKind::Directory) != (destKind == PathKind::Directory)) {
      return NfcSetError(session, NFC_INVALID_ARGUMENT, who, "Source and destination differ");
    }
    if (sourceKind == PathKind::Directory || !overwrite) {
      return NfcSetError(session, NFC_WOULD_OVERWRITE, "Cannot overwrite existing file", to);
    }
  }
  NfcErrorCode code = UndoReservationLocal(session, to, overwrite ? NFC_FILE_CREATE_OVERWRITE : 0);
  if (code != NFC_SUCCESS) {
    NfcError("Nfc_LocalRename: failed to removed reserved file %s\n", to);
    return code;
  }
  switch (type) {
    case NFC_FILE_RAW:
    case NFC_FILE_TEXT:
      if (renameat2(AT_FDCWD, from, AT_FDCWD, to, overwrite ? 0 : RENAME_NOREPLACE) == 0) {
        SyncDirectoryOf(to);
        SyncDirectoryOf(from);
        Reports(callbacks, 100);
        return NFC_SUCCESS;
      }
      NfcDebug("NfcFile_Rename: rename() failed; trying explicit move ...");
      return MoveLocal(session, from, to, flags, false, callbacks);
    case NFC_FILE_DISK:
    case NFC_FILE_DISK_RDM: {
      // A disk is copied across file systems only when both are known to differ: a look that
      // fails (refused, for one) never makes a copy.
      bool same = true;
      if (!FileSystemsOf(from, to, &same)) {
        NfcError("%s: unable to get the file systems of %s and %s", who, from, to);
        return NfcSetError(session, NFC_FILE_ERROR, "Failed to find the file systems", from);
      }
      if (!same) {
        return MoveDiskAcross(session, from, to, type, callbacks);
      }
      return RenameDisk(session, from, to);
    }
    default:
      return NfcSetError(session, NFC_INVALID_ARGUMENT, who, "Unknown file type");
  }
}

NfcErrorCode NfcFile_Clone(NfcSession *session, const char *source, uint32_t sourceAccess,
                           const char *dest, const NfcFileCloneRequest *request,
                           NfcFileAcceptFunc accept, void *acceptData, NfcFileProgressFunc progress,
                           void *progressData) {
  if (source == nullptr || dest == nullptr || request == nullptr) {
    return NfcSetError(session, NFC_INVALID_ARGUMENT, "NfcFile_Clone", "Invalid argument");
  }
  OwnedText localSource = Localized(source);
  OwnedText localDest = Localized(dest);
  NfcFileCallbacks callbacks = {accept, acceptData, progress, progressData};
  return NfcLocalCloneLocal(session, localSource.get(), sourceAccess, localDest.get(), request,
                            &callbacks);
}

bool NfcFile_DeleteByType(const char *path, uint32_t type) {
  if (path == nullptr) {
    return false;
  }
  OwnedText local = Localized(path);
  PathKind kind = KindAt(local.get());
  if (kind == PathKind::Missing) {
    return true;
  }
  if (kind == PathKind::Unknown) {
    return false;
  }
  if (type == NFC_FILE_RAW || type == NFC_FILE_TEXT) {
    return unlink(local.get()) == 0;
  }
  if (type <= NFC_FILE_DISK_RDM) {
    return DivuVov_IsSuccess(Nfc_DivuVov_Unlink(local.get(), nullptr));
  }
  NfcError("Can't delete file, unknown file type %d for file %s", static_cast<int>(type),
           local.get());
  return false;
}

bool NfcFile_MakeDirectory(const char *path, bool hierarchy) {
  if (path == nullptr) {
    return false;
  }
  OwnedText local = Localized(path);
  return hierarchy ? File_CreateDirectoryHierarchy(local.get(), nullptr)
                   : File_CreateDirectory(local.get());
}

bool NfcFile_CopyByName(const char *source, const char *dest, bool overwrite) {
  if (source == nullptr || dest == nullptr) {
    return false;
  }
  OwnedText localSource = Localized(source);
  OwnedText localDest = Localized(dest);
  if (strcmp(localSource.get(), localDest.get()) == 0) {
    return true;
  }
  // Through the binary kind: the copy takes its name only when whole.
  NfcFileOptions options = {};
  options.source = true;
  void *in = nullptr;
  char *opened = nullptr;
  if (rawFileOps.open(localSource.get(), 0, &in, &options, &opened) != NFC_SUCCESS) {
    if (in != nullptr) {
      rawFileOps.close(in);
    }
    return false;
  }
  free(opened);
  options.createFlags = overwrite ? NFC_FILE_CREATE_OVERWRITE : 0;
  NfcErrorCode code = NfcFileCopyByBlocks(&rawFileOps, in, localDest.get(), &options, nullptr,
                                          nullptr, "NfcFile_CopyByName");
  rawFileOps.close(in);
  return code == NFC_SUCCESS;
}

NfcErrorCode NfcUndoNameReservation(NfcSession *session, const char *path, uint32_t flags,
                                    uint32_t /* type */) {
  // A server's session undoes a reservation for its peer: by-name work with no judge is refused.
  NfcServingSession serving(session);
  return NfcUndoReservation(session, path, flags);
}

NfcErrorCode NfcUndoReservation(NfcSession *session, const char *path, uint32_t flags) {
  OwnedText local = Localized(path);
  return UndoReservationLocal(session, local.get(), flags);
}
