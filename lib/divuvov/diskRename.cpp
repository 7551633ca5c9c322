/*
 * Renaming a disk inside one file system: the files are moved, not copied, and the descriptor is
 * written under the new name with the new names of its extents.
 *
 * Each file first gets its new name as a second link where the file system has links (else it is
 * renamed, and renamed back on failure), the new descriptor is written, and only then do the old
 * names go. Until that last step the disk opens whole under its old name; a failure before it
 * removes every new name again.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "changeTrackerInt.h"
#include "ddb.h"
#include "descriptor.h"
#include "diskCreateInt.h"
#include "diskHandleInt.h"
#include "diskLink.h"
#include "divuVovInt.h"
#include "file.h"
#include "fileIO.h"
#include "growBuf.h"
#include "log.h"
#include "random.h"
#include "util.h"

namespace {

constexpr const char *kName = "DivuVov_Rename";

bool IsRemote(const std::string &path) {
  return path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0;
}

std::string TakeString(char *text) {
  std::string result = text != nullptr ? text : "";
  free(text);
  return result;
}

std::string DirectoryOf(const std::string &fullPath) {
  char *directory = nullptr;
  File_GetPathName(fullPath.c_str(), &directory, nullptr);
  return TakeString(directory);
}

std::string BaseOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* A name of the descriptor (relative to its directory, or absolute) as a full path. */
std::string Resolve(const std::string &directory, const std::string &name) {
  if (name.empty() || name[0] == '/' || directory.empty()) {
    return name;
  }
  return directory + "/" + name;
}

/* Create types renamed in place; custom is INVAL, the rest is not offered. */
DivuVovError CheckCreateType(uint32_t createType) {
  switch (createType) {
    case DIVUVOV_CREATETYPE_CUSTOM:
      return Fail(DIVUVOV_INVAL);
    case DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE:
    case DIVUVOV_CREATETYPE_MONOLITHIC_FLAT:
    case DIVUVOV_CREATETYPE_LEGACY_PLAIN:
    case DIVUVOV_CREATETYPE_LEGACY_SAFE_RAW:
    case DIVUVOV_CREATETYPE_TWOGB_SPARSE:
    case DIVUVOV_CREATETYPE_TWOGB_FLAT:
    case DIVUVOV_CREATETYPE_FULL_DEVICE:
    case DIVUVOV_CREATETYPE_PARTITIONED_DEVICE:
    case DIVUVOV_CREATETYPE_ZELT:
    case DIVUVOV_CREATETYPE_ZELT_SPARSE:
    case DIVUVOV_CREATETYPE_ZELT_LEGACY:
    case DIVUVOV_CREATETYPE_ZELT_LEGACY_SPARSE:
    case DIVUVOV_CREATETYPE_ZELT_RDM:
    case DIVUVOV_CREATETYPE_ZELT_PASSTHROUGH_RDM:
    case DIVUVOV_CREATETYPE_ZELT_RAW:
    case DIVUVOV_CREATETYPE_STREAM_OPTIMIZED:
    case DIVUVOV_CREATETYPE_SESPARSE:
      return Success();
    default:
      return Fail(DIVUVOV_NOTSUPPORTED);
  }
}

/* A parent hint of the renamed disk, re-made for its new place when it was relative. */
DivuVovError MoveHint(const std::string &oldFull, const std::string &newFull, std::string *hint) {
  if (hint->empty() || IsRemote(*hint) || (*hint)[0] == '/' ||
      DirectoryOf(oldFull) == DirectoryOf(newFull)) {
    return Success();
  }
  char *parentFull = nullptr;
  DivuVovError error = DivuVov_GetParentFullPath(oldFull.c_str(), hint->c_str(), &parentFull);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  char *newHint = nullptr;
  error = DivuVovParentHint(newFull.c_str(), parentFull, &newHint);
  free(parentFull);
  if (DivuVov_IsSuccess(error)) {
    *hint = TakeString(newHint);
  }
  return error;
}

/* A name as the rename acts on it: for a caller working under a judge, the last name within the
 * directory the judge held for it (placed once, before anything changes), else the path. */
struct PlacedName {
  int dirFd = AT_FDCWD;
  std::string at;

  PlacedName() = default;
  PlacedName(const PlacedName &) = delete;
  PlacedName &operator=(const PlacedName &) = delete;
  PlacedName(PlacedName &&other) noexcept
      : dirFd(std::exchange(other.dirFd, AT_FDCWD)), at(std::move(other.at)) {}
  ~PlacedName() {
    if (dirFd != AT_FDCWD) {
      close(dirFd);
    }
  }
  bool Held() const { return dirFd != AT_FDCWD; }
  const char *c_str() const { return at.c_str(); }
};

/* The full name of path as the rename works with it. For a caller under a judge an absolute
 * name is kept as it was judged: every name made from it (the extents', the staging names) is
 * placed again in the folder the judge holds under that text. The kernel's text for that folder
 * at some later moment (what a real path gives) is no such hold: with the folder exchanged at that
 * moment it names another place, and every name made from it would be judged and acted on there. */
std::string FullName(const char *path) {
  if (path[0] == '/' && FileIO_CurrentPlacer() != nullptr) {
    return path;
  }
  return TakeString(File_FullPath(path));
}

/* Places path for a change; 0, or the judge's refusal (an errno). */
int Place(const std::string &path, PlacedName *placed) {
  // A thread serving a peer with no judge in scope names nothing as given.
  if (FileIO_RefusesByName()) {
    return EACCES;
  }
  FilePlacedName name;
  int refused = FileIO_Place(path.c_str(), true, false, &name);
  if (refused != 0) {
    return refused;
  }
  if (name.dirFd >= 0) {
    placed->dirFd = std::exchange(name.dirFd, -1);
    placed->at = name.base;
  } else {
    placed->at = path;
  }
  FileIO_ReleasePlaced(&name);
  return 0;
}

/* A rename between two placed names, never over an existing file when either is held
 * (File_RenameNoReplaceAt); 0 or an errno. */
int RenamePlaced(const PlacedName &from, const std::string &fromPath, const PlacedName &to,
                 const std::string &toPath) {
  if (!from.Held() && !to.Held()) {
    return FileRename(fromPath.c_str(), toPath.c_str());
  }
  return File_RenameNoReplaceAt(from.dirFd, from.c_str(), to.dirFd, to.c_str());
}

/* Gives the staged file at from the name to, replacing nothing (File_RenameNoReplaceAt). 0 or an
 * errno. */
int TakeNewName(const PlacedName &from, const PlacedName &to) {
  return File_RenameNoReplaceAt(from.dirFd, from.c_str(), to.dirFd, to.c_str());
}

/* The identity of what stands at a placed name now (no link followed when held); false when
 * nothing does. */
bool IdentityOf(const PlacedName &name, struct stat *info) {
  return fstatat(name.dirFd, name.c_str(), info, name.Held() ? AT_SYMLINK_NOFOLLOW : 0) == 0;
}

/* Puts the file at from in the place of the file at to in one step, and removes what stood at to
 * (now at from's name) when it is still the file seen there before (expected): an exchange, so
 * that a file put at to since is given back its name, never removed. Where the file system takes
 * no rename flags, a plain rename, which replaces whatever stands at to. 0 or an errno. */
int ReplaceWith(const PlacedName &from, const PlacedName &to, const struct stat &expected) {
  FileIO_BeforeNamedStepAt("renameat2", to.dirFd, to.c_str(), to.c_str());
  if (renameat2(from.dirFd, from.c_str(), to.dirFd, to.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return errno;
    }
    if (renameat(from.dirFd, from.c_str(), to.dirFd, to.c_str()) != 0) {
      return errno;
    }
    // Two names of one file: the rename did nothing, and the name from goes.
    struct stat still;
    if (IdentityOf(from, &still) && still.st_dev == expected.st_dev &&
        still.st_ino == expected.st_ino) {
      unlinkat(from.dirFd, from.c_str(), 0);
    }
    return 0;
  }
  // Each step after the exchange is named as well: the process may end between any two of them.
  struct stat out;
  FileIO_BeforeNamedStepAt("fstatat", from.dirFd, from.c_str(), from.c_str());
  if (!IdentityOf(from, &out) || out.st_dev != expected.st_dev || out.st_ino != expected.st_ino) {
    // Another file took the name meanwhile: it gets it back, and nothing is replaced.
    renameat2(from.dirFd, from.c_str(), to.dirFd, to.c_str(), RENAME_EXCHANGE);
    return EBUSY;
  }
  FileIO_BeforeNamedStepAt("unlinkat", from.dirFd, from.c_str(), from.c_str());
  unlinkat(from.dirFd, from.c_str(), 0);
  return 0;
}

struct FileMove {
  FileMove(std::string fromPath, std::string toPath)
      : from(std::move(fromPath)), to(std::move(toPath)) {}
  std::string from;
  std::string to;
  bool linked = false; /* a second link: the old name goes at the end */
  bool done = false;
  PlacedName fromAt;
  PlacedName toAt;
};

/* Gives the file its new name as a second link, or, where that fails, by a rename. linksOnly: the
 * old name must go on naming the file until the end, so nothing is renamed, and *noLinks tells a
 * file system that makes no links at all. */
DivuVovError MoveOne(FileMove *move, bool *crossDevice, bool linksOnly, bool *noLinks = nullptr) {
  if (linkat(move->fromAt.dirFd, move->fromAt.c_str(), move->toAt.dirFd, move->toAt.c_str(), 0) ==
      0) {
    move->linked = true;
    move->done = true;
    return Success();
  }
  int linkErrno = errno;
  if (linkErrno == EEXIST) {
    return Fail(DIVUVOV_FILEEXISTS);
  }
  if (linksOnly) {
    if (noLinks != nullptr) {
      *noLinks = File_LinksRefused(linkErrno);
    }
    return DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(linkErrno));
  }
  /* No links here: a rename, which a roll-back undoes. The target was checked to be free. Named as
   * a step: the process may end between any two of a disk's renames. */
  FileIO_BeforeNamedStepAt("rename", move->fromAt.dirFd, move->fromAt.c_str(), move->from.c_str());
  int renameErrno = RenamePlaced(move->fromAt, move->from, move->toAt, move->to);
  /* One file system seen through two mounts: neither links nor renames cross them. */
  *crossDevice = renameErrno == EXDEV;
  if (renameErrno != 0) {
    return DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(renameErrno));
  }
  move->done = true;
  return Success();
}

void UndoMoves(std::vector<FileMove> *moves) {
  for (auto move = moves->rbegin(); move != moves->rend(); ++move) {
    if (!move->done) {
      continue;
    }
    int failed = !move->linked ? RenamePlaced(move->toAt, move->to, move->fromAt, move->from)
                 : unlinkat(move->toAt.dirFd, move->toAt.c_str(), 0) == 0 ? 0
                                                                          : errno;
    if (failed != 0) {
      DivuVovError error = DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(failed));
      Log(CREATE_LIB_PREFIX "%s: failed to replace '%s': %s (%d).\n", kName, move->from.c_str(),
          DivuVov_Err2String(error), static_cast<int>(error));
    }
    move->done = false;
  }
}

/* The directory of the name flushed: its held directory, else the one its path names. */
void SyncDirectory(const PlacedName &name, const std::string &path) {
  if (name.Held()) {
    FileIO_SyncDirectoryAt(name.dirFd);
    return;
  }
  std::string directory = DirectoryOf(path);
  int fd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

DivuVovError ComposeText(Descriptor *descriptor, std::string *text) {
  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  DivuVovError error = DescriptorComposeNormal(descriptor, &buffer);
  if (DivuVov_IsSuccess(error)) {
    text->assign(reinterpret_cast<const char *>(buffer.data), buffer.length);
  }
  GrowBuf_Destroy(&buffer);
  return error;
}

/* What the rename does, worked out while the disk is open and locked. */
struct RenamePlan {
  std::vector<FileMove> moves;
  std::string oldDescriptor; /* empty when the descriptor lives in the first extent */
  std::string newDescriptor;
  uint64_t embeddedOffset = 0;
  uint64_t embeddedSize = 0;
  std::string newText;
  std::string oldText;  /* to restore an embedded text that could not be replaced */
  bool replace = false; /* a descriptor at the new name is replaced in the step that shows it */
  bool keepOld = false; /* the old name keeps naming the disk, at its new files */
};

DivuVovError Plan(DiskHandle *handle, const std::string &oldFull, const std::string &newFull,
                  RenamePlan *plan, bool *inPlace) {
  Descriptor *original = handle->chain->top->link->descriptor;
  if (original->kind != DESCRIPTOR_KIND_NORMAL) {
    *inPlace = false; /* made-up and encrypted descriptors move by copy */
    return Success();
  }
  DivuVovError error = CheckCreateType(original->createType);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  std::string oldDirectory = DirectoryOf(oldFull);
  std::string newDirectory = DirectoryOf(newFull);
  Descriptor *copy = nullptr;
  DescriptorCopy(original, &copy);
  error = ComposeText(copy, &plan->oldText);

  std::string oldTable = TakeString(DivuVovExtentFileName(oldFull.c_str(), -1, "pt"));
  bool embedded = original->embeddedOffset != 0;
  for (uint32_t index = 0; index < copy->numExtents && DivuVov_IsSuccess(error); index++) {
    DescriptorExtent *extent = &copy->extents[index];
    std::string name;
    std::string rest;
    if (!DivuVovSplitExtentFileText(extent->fileText, &name, &rest) || IsRemote(name)) {
      continue;
    }
    std::string oldFile = Resolve(oldDirectory, name);
    std::string newFile =
        DivuVovNewExtentPath(original->createType, newFull, index, oldFile, oldTable);
    std::string written;
    if (!newFile.empty()) {
      /* Extents that share a file (a partition table) move it once. */
      bool moved = false;
      for (const FileMove &move : plan->moves) {
        moved = moved || move.from == oldFile;
      }
      if (!moved) {
        plan->moves.push_back({oldFile, newFile});
      }
      written = newFile.substr(0, newDirectory.size() + 1) == newDirectory + "/"
                    ? newFile.substr(newDirectory.size() + 1)
                    : newFile;
    } else if (name[0] != '/' && oldDirectory != newDirectory) {
      written = oldFile; /* it stays where it is: name it from anywhere */
    } else {
      continue;
    }
    free(extent->fileText);
    extent->fileText = Util_SafeStrdup(("\"" + written + "\"" + rest).c_str());
  }
  if (embedded && (plan->moves.empty() || plan->moves[0].to != newFull)) {
    error = Fail(DIVUVOV_INVAL); /* the file holding the descriptor must move with it */
  }

  /* The change-tracking file goes along under the new disk's name. */
  if (DivuVov_IsSuccess(error) && copy->changeTrackPath != nullptr &&
      copy->changeTrackPath[0] != '\0') {
    std::string oldTracker = Resolve(oldDirectory, copy->changeTrackPath);
    if (File_Exists(oldTracker.c_str())) {
      std::string newTracker = ChangeTrackerFileName(newFull.c_str());
      plan->moves.push_back({oldTracker, newTracker});
      free(copy->changeTrackPath);
      copy->changeTrackPath = Util_SafeStrdup(BaseOf(newTracker).c_str());
    }
  }

  /* Relative parent hints are made again for the new place. */
  if (DivuVov_IsSuccess(error) && copy->parentFileNameHint != nullptr) {
    std::string hint = copy->parentFileNameHint;
    error = MoveHint(oldFull, newFull, &hint);
    free(copy->parentFileNameHint);
    copy->parentFileNameHint = Util_SafeStrdup(hint.c_str());
  }
  char *native = DivuVov_IsSuccess(error) ? DDB_Get(copy->ddb, "nativeParentHint") : nullptr;
  if (native != nullptr) {
    std::string hint = TakeString(native);
    error = MoveHint(oldFull, newFull, &hint);
    DDB_Set(copy->ddb, "nativeParentHint", "%s", hint.c_str());
  }

  /* The digest disk stays where it is: a relative name of it must still find it. */
  char *digest = DivuVov_IsSuccess(error) ? DDB_Get(copy->ddb, "digestFilename") : nullptr;
  if (digest != nullptr) {
    std::string name = TakeString(digest);
    if (!name.empty() && name[0] != '/' && oldDirectory != newDirectory) {
      DDB_Set(copy->ddb, "digestFilename", "%s", Resolve(oldDirectory, name).c_str());
    }
  }

  if (DivuVov_IsSuccess(error)) {
    error = ComposeText(copy, &plan->newText);
  }
  DescriptorFree(copy);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  if (embedded) {
    plan->embeddedOffset = original->embeddedOffset;
    plan->embeddedSize = original->embeddedSize;
  } else {
    plan->oldDescriptor = oldFull;
  }
  plan->newDescriptor = newFull;

  // A descriptor replaced in one step stands at the new name, and is no obstacle.
  std::vector<const char *> names;
  if (!embedded && !plan->replace) {
    names.push_back(plan->newDescriptor.c_str());
  }
  for (const FileMove &move : plan->moves) {
    if (!(plan->replace && embedded && &move == &plan->moves[0])) {
      names.push_back(move.to.c_str());
    }
  }
  return DivuVovCheckNewNamesFree(static_cast<uint32_t>(names.size()), names.data());
}

/* Makes the new, empty file base in the directory held for at (path where none is held) that a
 * descriptor is written in, with the access bits of the descriptor at old when one stands there
 * (never a set-ID bit: the file is made by whoever runs the rename). Made by root, it takes that
 * descriptor's owner and group on the held file before any name shows it, then its mode (a change
 * of owner drops set-ID bits, and none are given); not root, it stays this user's. */
DivuVovError MakeStage(const PlacedName &at, const std::string &base, const std::string &path,
                       const PlacedName &old) {
  struct stat oldInfo = {};
  bool oldSeen = !old.at.empty() && fstatat(old.dirFd, old.c_str(), &oldInfo,
                                            old.Held() ? AT_SYMLINK_NOFOLLOW : 0) == 0;
  mode_t mode = oldSeen ? (oldInfo.st_mode & 0777) : 0600;
  FileIODescriptor stage;
  FileIO_Init(&stage);
  FileIOResult made = at.Held() ? FileIO_CreateAt(&stage, at.dirFd, base.c_str(), path.c_str(),
                                                  FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE,
                                                  static_cast<int>(mode))
                                : FileIO_Create(&stage, path.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                                                FILEIO_OPEN_CREATE_SAFE, static_cast<int>(mode));
  if (made != FILEIO_SUCCESS) {
    DivuVovError error =
        made == FILEIO_OPEN_ERROR_EXIST
            ? Fail(DIVUVOV_FILEEXISTS)
            : DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(errno ? errno : EIO));
    FileIO_Cleanup(&stage);
    return error;
  }
  if (oldSeen && geteuid() == 0 &&
      (fchown(stage.fd, oldInfo.st_uid, oldInfo.st_gid) != 0 || fchmod(stage.fd, mode) != 0)) {
    Log(CREATE_LIB_PREFIX "%s: the descriptor could not keep its owner: %s\n", kName,
        strerror(errno));
  }
  FileIO_Close(&stage);
  FileIO_Cleanup(&stage);
  return Success();
}

/* A new file base beside at (MakeStage) holding text whole, flushed. */
DivuVovError WriteStaged(const PlacedName &at, const std::string &base, const std::string &path,
                         const PlacedName &old, const std::string &text) {
  DivuVovError error = MakeStage(at, base, path, old);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  FileIODescriptor holder;
  FileIO_Init(&holder);
  FileIO_SetFileName(&holder, path.c_str());
  if (at.Held() && !FileIO_HoldAt(&holder, at.dirFd, base.c_str(), path.c_str())) {
    error = DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(errno));
  } else {
    error = DescriptorWriteFileHeld(&holder, 0, 0, text.data(), text.size());
  }
  FileIO_Cleanup(&holder);
  return error;
}

/* Moves the files, writes the new descriptor, then drops the old names. *crossDevice: the files
 * cannot be moved between the two places at all, and nothing was changed. */
DivuVovError Carry(RenamePlan *plan, bool *crossDevice) {
  // Every name is placed before anything changes: a refusal leaves all as it was, and each step
  // then acts in the directory held for its name, never through the path again.
  PlacedName oldDescriptor;
  PlacedName newDescriptor;
  int refused = plan->oldDescriptor.empty() ? 0 : Place(plan->oldDescriptor, &oldDescriptor);
  if (refused == 0) {
    refused = Place(plan->newDescriptor, &newDescriptor);
  }
  for (FileMove &move : plan->moves) {
    if (refused == 0) {
      refused = Place(move.from, &move.fromAt);
    }
    if (refused == 0) {
      refused = Place(move.to, &move.toAt);
    }
  }
  if (refused != 0) {
    Log(CREATE_LIB_PREFIX "%s: a name of the disk is refused.\n", kName);
    return DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(refused));
  }
  // What the replaced and the kept descriptor names show now: each is replaced only while it
  // still shows that file.
  bool embedded = plan->embeddedOffset != 0;
  bool embeddedReplace = plan->replace && embedded;
  struct stat replacedAtStart = {};
  struct stat oldAtStart = {};
  if (plan->replace &&
      !IdentityOf(embeddedReplace ? plan->moves[0].toAt : newDescriptor, &replacedAtStart)) {
    return DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(errno));
  }
  if (plan->keepOld && !plan->oldDescriptor.empty() && !IdentityOf(oldDescriptor, &oldAtStart)) {
    return DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(errno));
  }
  // Where the file system makes no links, a file that must not be renamed before the new
  // descriptor is whole takes its new name in a later step: the file holding an embedded
  // descriptor, written first, in one step last (so the new name never shows it half done); the
  // old files of a rename keeping its old name, once their new descriptor is there.
  bool embeddedLast = embeddedReplace;
  bool oldFilesLater = false;
  DivuVovError error = Success();
  for (FileMove &move : plan->moves) {
    bool first = &move == &plan->moves[0];
    if (embeddedLast && first) {
      continue; /* the file holding the descriptor takes the name last, in one step */
    }
    bool noLinks = false;
    error = MoveOne(&move, crossDevice, plan->keepOld || (embedded && first), &noLinks);
    if (DivuVov_IsFailure(error) && first && !embedded && plan->keepOld && noLinks) {
      oldFilesLater = true;
      error = Success();
      break;
    }
    if (DivuVov_IsFailure(error) && first && embedded && !plan->keepOld) {
      if (noLinks) {
        embeddedLast = true;
        error = Success();
        continue;
      }
      error = MoveOne(&move, crossDevice, false);
    }
    if (DivuVov_IsFailure(error)) {
      Log(CREATE_LIB_PREFIX "%s: failed to replace '%s': %s (%d).\n", kName, move.from.c_str(),
          DivuVov_Err2String(error), static_cast<int>(error));
      break;
    }
  }
  bool wroteDescriptor = false;
  /* A separate descriptor is written whole under a name of its own beside the new one, flushed,
   * and only then takes the new name, replacing nothing: the disk shows at its new name only
   * once its descriptor names every extent there, and an interruption at any step leaves either
   * no file at that name or the whole disk. The staging file is made with the access bits of the
   * old descriptor (never a set-ID bit: the file is made by whoever runs the rename). */
  bool staged = !embedded;
  std::string stageBase;
  std::string stagePath;
  if (staged) {
    uint32_t random = 0;
    Random_Crypto(sizeof random, &random);
    char suffix[16];
    snprintf(suffix, sizeof suffix, "~%08x", random);
    stageBase = (newDescriptor.Held() ? newDescriptor.at : plan->newDescriptor) + suffix;
    stagePath = plan->newDescriptor + suffix;
  }
  // An embedded descriptor that takes the name last is written in its own file before that file
  // takes the name.
  const PlacedName &written = embeddedLast ? plan->moves[0].fromAt : newDescriptor;
  const std::string &writtenPath = embeddedLast ? plan->moves[0].from : plan->newDescriptor;
  FileIODescriptor holder;
  FileIO_Init(&holder);
  FileIO_SetFileName(&holder, writtenPath.c_str());
  bool madeStage = false;
  if (DivuVov_IsSuccess(error) && staged) {
    // The descriptor stays its owner's (MakeStage).
    error = MakeStage(newDescriptor, stageBase, stagePath, oldDescriptor);
    madeStage = DivuVov_IsSuccess(error);
    FileIO_SetFileName(&holder, stagePath.c_str());
  }
  if (DivuVov_IsSuccess(error) && written.Held() &&
      !FileIO_HoldAt(&holder, written.dirFd, staged ? stageBase.c_str() : written.c_str(),
                     staged ? stagePath.c_str() : writtenPath.c_str())) {
    error = DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(errno));
  }
  if (DivuVov_IsSuccess(error)) {
    wroteDescriptor = true;
    error = DescriptorWriteFileHeld(&holder, plan->embeddedOffset, plan->embeddedSize,
                                    plan->newText.data(), plan->newText.size());
    if (DivuVov_IsFailure(error)) {
      Log(CREATE_LIB_PREFIX "%s: failed to rename descriptor: %s (%d)\n", kName,
          DivuVov_Err2String(error), static_cast<int>(error));
    }
  }
  if (DivuVov_IsSuccess(error) && staged) {
    PlacedName stageAt;
    stageAt.at = stageBase;
    if (newDescriptor.Held()) {
      stageAt.dirFd = fcntl(newDescriptor.dirFd, F_DUPFD_CLOEXEC, 0);
    }
    int failed = newDescriptor.Held() && stageAt.dirFd < 0 ? errno
                 : plan->replace ? ReplaceWith(stageAt, newDescriptor, replacedAtStart)
                                 : TakeNewName(stageAt, newDescriptor);
    if (failed != 0) {
      error = failed == EEXIST ? Fail(DIVUVOV_FILEEXISTS)
                               : DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(failed));
      Log(CREATE_LIB_PREFIX "%s: failed to rename descriptor: %s (%d)\n", kName,
          DivuVov_Err2String(error), static_cast<int>(error));
    } else {
      madeStage = false;
    }
  }
  if (DivuVov_IsSuccess(error) && embeddedLast) {
    FileMove &file = plan->moves[0];
    int failed = embeddedReplace ? ReplaceWith(file.fromAt, file.toAt, replacedAtStart)
                                 : RenamePlaced(file.fromAt, file.from, file.toAt, file.to);
    if (failed != 0) {
      error = DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(failed));
      Log(CREATE_LIB_PREFIX "%s: failed to rename descriptor: %s (%d)\n", kName,
          DivuVov_Err2String(error), static_cast<int>(error));
    }
  }
  if (DivuVov_IsFailure(error)) {
    if (wroteDescriptor && plan->embeddedOffset != 0) {
      /* The text is shared with the old name (or was moved with it): put the old one back. */
      DivuVovError restored =
          DescriptorWriteFileHeld(&holder, plan->embeddedOffset, plan->embeddedSize,
                                  plan->oldText.data(), plan->oldText.size());
      if (DivuVov_IsFailure(restored)) {
        Log(CREATE_LIB_PREFIX "%s: failed to roll back descriptor: %s (%d)\n", kName,
            DivuVov_Err2String(restored), static_cast<int>(restored));
      }
    } else if (madeStage) {
      if (newDescriptor.Held()) {
        unlinkat(newDescriptor.dirFd, stageBase.c_str(), 0);
      } else {
        File_UnlinkIfExists(stagePath.c_str());
      }
    }
    FileIO_Cleanup(&holder);
    UndoMoves(&plan->moves);
    return error;
  }
  FileIO_Cleanup(&holder);
  SyncDirectory(newDescriptor, plan->newDescriptor);
  /* The disk is whole under its new name; what follows only tidies the old one away, its
   * descriptor first, so that an interruption leaves no old name that opens half a disk. Where
   * the old name is kept, its descriptor is first replaced in one step by a second link of the
   * new one (naming the new files), and an embedded one already names them: the old name opens
   * the whole disk at every moment. Where that cannot be, every old name stays as it was. Where
   * the file system makes no links, the old files are renamed only now, their new descriptor
   * whole beside them, and a copy of it, written first, replaces the old name's: from the first
   * rename to that replacement the old name opens no disk, and the new name names each file at
   * the name it then has or is about to take. A failure there renames them back. */
  bool keptOld = true;
  if (plan->keepOld && !plan->oldDescriptor.empty()) {
    PlacedName link;
    link.at = stageBase + "k";
    if (newDescriptor.Held()) {
      link.dirFd = fcntl(newDescriptor.dirFd, F_DUPFD_CLOEXEC, 0);
    } else {
      link.at = stagePath + "k";
    }
    if (oldFilesLater) {
      int failed = 0;
      error = newDescriptor.Held() && link.dirFd < 0
                  ? DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(errno))
                  : WriteStaged(link, link.at, stagePath + "k", oldDescriptor, plan->newText);
      for (FileMove &move : plan->moves) {
        if (DivuVov_IsSuccess(error)) {
          error = MoveOne(&move, crossDevice, false);
        }
      }
      if (DivuVov_IsSuccess(error) &&
          (failed = ReplaceWith(link, oldDescriptor, oldAtStart)) != 0) {
        error = DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(failed));
      }
      if (DivuVov_IsFailure(error)) {
        Log(CREATE_LIB_PREFIX "%s: the old name '%s' keeps its own files: %s (%d).\n", kName,
            plan->oldDescriptor.c_str(), DivuVov_Err2String(error), static_cast<int>(error));
        UndoMoves(&plan->moves);
        unlinkat(link.dirFd, link.c_str(), 0);
        unlinkat(newDescriptor.dirFd, newDescriptor.c_str(), 0);
        return error;
      }
    }
    int failed =
        oldFilesLater                            ? 0
        : newDescriptor.Held() && link.dirFd < 0 ? errno
        : linkat(newDescriptor.dirFd, newDescriptor.c_str(), link.dirFd, link.c_str(), 0) != 0
            ? errno
            : ReplaceWith(link, oldDescriptor, oldAtStart);
    if (failed != 0) {
      unlinkat(link.dirFd, link.c_str(), 0);
      Log(CREATE_LIB_PREFIX "%s: the old name '%s' keeps its own files: %s.\n", kName,
          plan->oldDescriptor.c_str(), strerror(failed));
      keptOld = false;
    }
  } else if (!plan->keepOld && !plan->oldDescriptor.empty() &&
             unlinkat(oldDescriptor.dirFd, oldDescriptor.c_str(), 0) != 0) {
    Log(CREATE_LIB_PREFIX "%s: failed to remove the old name '%s': %s.\n", kName,
        plan->oldDescriptor.c_str(), strerror(errno));
  }
  for (const FileMove &move : plan->moves) {
    if (!keptOld || (plan->keepOld && plan->oldDescriptor.empty() && &move == &plan->moves[0])) {
      continue; /* the old name's own files, or the file holding its embedded descriptor */
    }
    if (move.linked && unlinkat(move.fromAt.dirFd, move.fromAt.c_str(), 0) != 0) {
      Log(CREATE_LIB_PREFIX "%s: failed to remove the old name '%s': %s.\n", kName,
          move.from.c_str(), strerror(errno));
    }
  }
  if (plan->oldDescriptor.empty()) {
    SyncDirectory(plan->moves[0].fromAt, plan->moves[0].from);
  } else {
    SyncDirectory(oldDescriptor, plan->oldDescriptor);
  }
  return Success();
}

}  // namespace

/* The quoted file name at the start of an extent's file text and whatever follows it. */
bool DivuVovSplitExtentFileText(const char *text, std::string *name, std::string *rest) {
  if (text == nullptr) {
    return false;
  }
  const char *open = strchr(text, '"');
  const char *close = open != nullptr ? strchr(open + 1, '"') : nullptr;
  if (close == nullptr) {
    return false;
  }
  name->assign(open + 1, close);
  rest->assign(close + 1);
  return !name->empty();
}

/* The new full name of extent index of a disk of createType renamed to newFull; empty when the
 * extent keeps its file. */
std::string DivuVovNewExtentPath(uint32_t createType, const std::string &newFull, uint32_t index,
                                 const std::string &oldFile, const std::string &oldTableFile) {
  auto role = [&](uint32_t which) {
    return TakeString(DivuVovRoleFileName(newFull.c_str(), -1, which));
  };
  switch (createType) {
    case DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE:
    case DIVUVOV_CREATETYPE_STREAM_OPTIMIZED:
      return newFull;
    case DIVUVOV_CREATETYPE_MONOLITHIC_FLAT:
      return TakeString(DivuVovExtentFileName(newFull.c_str(), -1, "flat"));
    case DIVUVOV_CREATETYPE_ZELT:
      return role(DIVUVOV_ROLE_FLAT);
    case DIVUVOV_CREATETYPE_ZELT_SPARSE:
      return role(DIVUVOV_ROLE_DELTA);
    case DIVUVOV_CREATETYPE_SESPARSE:
      return role(DIVUVOV_ROLE_SESPARSE);
    case DIVUVOV_CREATETYPE_ZELT_RDM:
      return role(DIVUVOV_ROLE_RDM);
    case DIVUVOV_CREATETYPE_ZELT_PASSTHROUGH_RDM:
      return role(DIVUVOV_ROLE_RDMP);
    case DIVUVOV_CREATETYPE_TWOGB_SPARSE:
      return TakeString(DivuVovExtentFileName(newFull.c_str(), static_cast<int32_t>(index), "s"));
    case DIVUVOV_CREATETYPE_TWOGB_FLAT:
      return TakeString(DivuVovExtentFileName(newFull.c_str(), static_cast<int32_t>(index), "f"));
    case DIVUVOV_CREATETYPE_PARTITIONED_DEVICE:
      return oldFile == oldTableFile ? TakeString(DivuVovExtentFileName(newFull.c_str(), -1, "pt"))
                                     : std::string();
    default:
      return std::string(); /* only the descriptor moves */
  }
}

DivuVovError DivuVovCheckNewNamesFree(uint32_t count, const char *const *names) {
  for (uint32_t index = 0; index < count; index++) {
    if (names[index] != nullptr && File_Exists(names[index])) {
      Log(CREATE_LIB_PREFIX "File %s already exists.\n", names[index]);
      return Fail(DIVUVOV_FILEEXISTS);
    }
  }
  return Success();
}

DivuVovError DivuVovRenameInPlace(const char *oldPath, const char *newPath, KeySafeUserRing *ring,
                                  bool *inPlace, uint32_t flags) {
  *inPlace = true;
  std::string oldFull = FullName(oldPath);
  std::string newFull = FullName(newPath);
  if (oldFull.empty() || newFull.empty()) {
    return Fail(DIVUVOV_INVAL);
  }
  DiskHandle *handle = nullptr;
  DivuVovError error = DivuVov_Open(oldPath, OPEN_NOIO | OPEN_LOCK, ring, &handle);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  RenamePlan plan;
  plan.replace = (flags & DIVUVOV_RENAME_REPLACE) != 0;
  plan.keepOld = (flags & DIVUVOV_RENAME_KEEP_OLD_NAME) != 0;
  error = Plan(handle, oldFull, newFull, &plan, inPlace);
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "%s: failed to rename descriptor: %s (%d)\n", kName,
        DivuVov_Err2String(error), static_cast<int>(error));
  }
  DivuVovError closed = DivuVov_Close(handle);
  if (DivuVov_IsSuccess(error)) {
    error = closed;
  }
  if (DivuVov_IsFailure(error) || !*inPlace) {
    return error;
  }
  bool crossDevice = false;
  error = Carry(&plan, &crossDevice);
  if (crossDevice) {
    *inPlace = false; /* rolled back: the copy takes over */
  }
  return error;
}
