/*
 * Native clones of a link: through the extent kind's own clone operation, or through the NAS
 * offload plugin of the store that holds the files (into an existing link, or into a new link
 * whose descriptor is a copy of the source's). Every file a clone makes is removed again when a
 * later step fails, and nothing is made over an existing file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ddb.h"
#include "descriptor.h"
#include "descriptorInt.h"
#include "diskCreateInt.h"
#include "diskLinkInt.h"
#include "divuVovInt.h"
#include "file.h"
#include "log.h"
#include "nasPlugin.h"
#include "util.h"

// Clones a link's extents with help from the storage and builds a descriptor that fits the result.
// One path pairs the files of two existing links by extent index, another derives new file names
// from the destination, clones each file and then writes an edited copy of the source descriptor,
// and a third hands a single extent to its type's own clone operation. The new-link path records
// each file it makes in a list owned by its caller, which removes them if any step fails. It
// writes the descriptor after the extents, and opens the finished link as a last test.
#define LINK_PREFIX "DIVUVOV-LINK  : "

namespace {

constexpr const char *kExisting = "DiskLinkNativeZeltCloneExisting";
constexpr const char *kNew = "DiskLinkNativeZeltCloneNew";

/* Flag of the new-link form: leave the source's native delta figure alone. */
constexpr uint32_t kKeepSourceDelta = 0x4;

// Takes over a string from malloc: it is copied and freed here, so the caller must not use the
// pointer again. Null becomes an empty string, which callers test as failure.
std::string TakeText(char *text) {
  std::string result = text != nullptr ? text : "";
  free(text);
  return result;
}

std::string DirectoryOf(const std::string &fullPath) {
  char *directory = nullptr;
  File_GetPathName(fullPath.c_str(), &directory, nullptr);
  std::string result = TakeText(directory);
  return result.empty() ? std::string("/") : result;
}

// "/disks/a.bin" gives "a.bin", and a path without a slash comes back whole.
std::string BaseOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Resolve(const std::string &directory, const std::string &name) {
  return name.empty() || name[0] == '/' ? name : directory + "/" + name;
}

/* The full names of the link's extent files, in descriptor order; empty for an extent without
 * a file of its own (a zero extent). */
std::vector<std::string> ExtentFiles(const Descriptor *descriptor) {
  // Relative names count from the descriptor's directory, not from the working directory. An entry
  // is added for every extent, even one without a file, so position i in the list always matches
  // extent i of the descriptor; both clone forms index by that.
  std::string directory = DirectoryOf(TakeText(File_FullPath(descriptor->path)));
  std::vector<std::string> files;
  for (uint32_t index = 0; index < descriptor->numExtents; index++) {
    std::string name;
    std::string rest;
    files.push_back(DivuVovSplitExtentFileText(descriptor->extents[index].fileText, &name, &rest)
                        ? Resolve(directory, name)
                        : std::string());
  }
  return files;
}

/* Only the copy modes reach the plugin: its refused bit would stop the process. */
uint32_t PluginFlags(uint32_t flags, uint32_t allowed) {
  return flags & allowed;
}

// Frees the info on every return, including the early ones. It must not be copied, as both copies
// would free the same pointer.
struct LinkInfo {
  DiskLinkInfo *info = nullptr;
  ~LinkInfo() {
    if (info != nullptr) {
      DiskLinkFreeInfo(info);
    }
  }
};

// Clones file by file onto the files of an existing link. The first failure stops the loop, and
// files cloned before it stay, because they belong to the destination link and are not on any list
// for removal.
DivuVovError NativeZeltCloneExisting(DiskLink *source, DiskLink *destination, uint32_t flags,
                                     DivuVovProgress *progress) {
  LinkInfo sourceInfo;
  LinkInfo destinationInfo;
  DivuVovError error = DiskLinkGetInfo(source, &sourceInfo.info);
  if (DivuVov_IsSuccess(error)) {
    error = DiskLinkGetInfo(destination, &destinationInfo.info);
  }
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // Extents are paired by position alone, so both links need the same create type and the same
  // number of extents before any file is touched.
  if (sourceInfo.info->createType != destinationInfo.info->createType ||
      sourceInfo.info->numExtents != destinationInfo.info->numExtents) {
    return Fail(DIVUVOV_INVAL);
  }
  std::vector<std::string> from = ExtentFiles(source->descriptor);
  std::vector<std::string> to = ExtentFiles(destination->descriptor);
  if (from.size() != to.size()) {
    return Fail(DIVUVOV_INVAL);
  }
  for (size_t index = 0; index < from.size(); index++) {
    // An extent without a file on either side has nothing to copy, so the pair is skipped.
    if (from[index].empty() || to[index].empty()) {
      continue;
    }
    error = DivuVovNasPluginClone(
        from[index].c_str(), to[index].c_str(),
        PluginFlags(flags, DIVUVOV_NAS_CLONE_FULL | DIVUVOV_NAS_CLONE_DRY_RUN), progress);
    if (DivuVov_IsFailure(error)) {
      Log(LINK_PREFIX "%s: Failed to create native clone. (%d).\n", kExisting,
          static_cast<int>(DivuVov_ErrorCode(error)));
      return error;
    }
    Log(LINK_PREFIX "%s: Natively cloned from '%s' to '%s' successfully.\n", kExisting,
        from[index].c_str(), to[index].c_str());
  }
  Log(LINK_PREFIX "%s: Native clone created successfully.\n", kExisting);
  return Success();
}

/* Records on the source how much it holds that the new clone shares, unless it knows already. */
void RecordSourceDelta(DiskLink *source, uint64_t spaceUsed) {
  // Reloads first, so that the figure is judged and written on top of what the descriptor file
  // holds now. Nothing here is reported to the caller: a failure is logged and the clone goes on.
  DivuVovError error = DiskLinkReloadDescriptor(source);
  if (DivuVov_IsFailure(error)) {
    Log(LINK_PREFIX
        "%s(): Failed to refresh the descriptor (%s) before any attempt to update "
        "DDB_NATIVEDELTA, will try updating anyway: %s(%d)\n",
        kNew, source->descriptor->path, DivuVov_Err2String(error),
        static_cast<int>(DivuVov_ErrorCode(error)));
    /* The link now holds an empty stand-in descriptor: writing it would wipe the source. */
    return;
  }
  char *held = nullptr;
  DiskLinkDBGet(source, "nativeDeltaBytes", &held);
  uint64_t recorded = 0;
  bool present = held != nullptr;
  if (present) {
    recorded = strtoull(held, nullptr, 10);
    free(held);
  }
  // A recorded 8192 is kept whatever the new figure is. A recorded 0 is replaced by 4096 but left
  // alone when the new figure is 0 too. With no entry at all the figure is written, even if it is
  // 0.
  if (present && (recorded != 0 || spaceUsed == 0)) {
    return;
  }
  // The largest 64-bit value has 20 digits, so it fits with its terminator.
  char text[32];
  snprintf(text, sizeof text, "%" PRIu64, spaceUsed);
  error = DiskLinkDBSet(source, "nativeDeltaBytes", text, true);
  char *estimate = nullptr;
  DiskLinkDBGet(source, "nativeDeltaBytesIsEstimate", &estimate);
  // An entry that already says whether the figure is an estimate is left alone; "no" is added only
  // where none exists.
  if (DivuVov_IsSuccess(error) && estimate == nullptr) {
    error = DiskLinkDBSet(source, "nativeDeltaBytesIsEstimate", "no", true);
  }
  free(estimate);
  if (DivuVov_IsSuccess(error)) {
    error = DescriptorWrite(source->descriptor, source->extents);
  }
  if (DivuVov_IsFailure(error)) {
    Log(LINK_PREFIX "%s(): Failed to write NATIVEDELTA to '%s'.\n", kNew, source->descriptor->path);
  }
}

/* The copy of the source's descriptor becomes the new link's: the native-parent entries name
 * the source, and what belonged to the source alone goes. */
DivuVovError MakeCloneEntries(DiskLink *source, Descriptor *copy, const std::string &sourceFull,
                              const std::string &destinationFull) {
  std::string sourceDirectory = DirectoryOf(sourceFull);
  std::string destinationDirectory = DirectoryOf(destinationFull);
  // A relative parent name is read from the descriptor's own directory, so it breaks when the
  // clone lives elsewhere. For a source in "/a" with parent "base.bin" and a clone in "/b", it
  // becomes "/a/base.bin". In the same directory, or with an absolute name, it stays valid as it
  // is.
  if (copy->parentFileNameHint != nullptr && copy->parentFileNameHint[0] != '/' &&
      copy->parentFileNameHint[0] != '\0' && sourceDirectory != destinationDirectory) {
    std::string parent = Resolve(sourceDirectory, copy->parentFileNameHint);
    char *full = File_FullPath(parent.c_str());
    if (full == nullptr) {
      Log(LINK_PREFIX "%s: Failed to compute full path to parent for '%s': %s (%d)\n", kNew,
          copy->parentFileNameHint, DivuVov_Err2String(Fail(DIVUVOV_INVAL)), DIVUVOV_INVAL);
      return Fail(DIVUVOV_INVAL);
    }
    free(copy->parentFileNameHint);
    copy->parentFileNameHint = full;
  }
  // Beside the source a bare file name is enough and still holds if the whole directory is moved;
  // from another directory the full path is needed.
  std::string hint =
      sourceDirectory == destinationDirectory ? BaseOf(sourceFull) : std::string(sourceFull);
  DDB_Set(copy->ddb, "nativeParentHint", "%s", hint.c_str());
  // The CID is written as eight hexadecimal digits with leading zeros, so 0x1a2b becomes 00001a2b.
  DDB_Set(copy->ddb, "nativeParentCID", "%08x", source->descriptor->CID);
  if (copy->createType == DIVUVOV_CREATETYPE_SESPARSE) {
    DDB_Set(copy->ddb, "immutableLength", "%" PRIu64, source->capacity);
  }
  // The recorded delta describes the source and not the new clone, so it must not be inherited.
  DDB_Remove(copy->ddb, "nativeDeltaBytes");
  DDB_Remove(copy->ddb, "deletable");
  DDB_Set(copy->ddb, "nativeDeltaBytesIsEstimate", "%s", "no");
  // Only the presence of the entry matters. When there is one, it is replaced by a digest name
  // built from the clone's own path, so that the clone does not point at the source's digest file.
  char *digest = DDB_Get(copy->ddb, "digestFilename");
  if (digest != nullptr) {
    free(digest);
    DDB_Set(copy->ddb, "digestFilename", "%s",
            BaseOf(TakeText(DivuVovExtentFileName(destinationFull.c_str(), -1, "digest"))).c_str());
  }
  return Success();
}

// Fills made with every file it is about to make or has made, and leaves removal to the caller, so
// each error can simply return. Names are worked out and checked for all extents before the first
// clone, which means a clash on the last name is found while there is nothing to undo.
DivuVovError NativeZeltCloneNew(DiskLink *source, const char *destinationPath, uint32_t flags,
                                DivuVovProgress *progress, std::vector<std::string> *made) {
  DiskLinkSpaceUsed space = {};
  DivuVovError error = DiskLinkGetSpaceUsed(source, &space);
  if (DivuVov_IsFailure(error)) {
    Log(LINK_PREFIX "%s(): Failed to get size info of '%s'.\n", kNew, source->descriptor->path);
    return error;
  }
  std::string sourceFull = TakeText(File_FullPath(source->descriptor->path));
  std::string destinationFull =
      destinationPath != nullptr ? TakeText(File_FullPath(destinationPath)) : std::string();
  if (sourceFull.empty() || destinationFull.empty() ||
      source->descriptor->kind != DESCRIPTOR_KIND_NORMAL ||
      source->descriptor->embeddedOffset != 0) {
    /* Only a descriptor in a file of its own is copied beside clones of its extents. */
    return Fail(DIVUVOV_INVAL);
  }

  Descriptor *copy = nullptr;
  DescriptorCopy(source->descriptor, &copy);
  // Frees the copied descriptor on each return. The extent texts, parent hint and path replaced
  // below are therefore allocated with malloc-style calls, as the copy owns them.
  struct CopyGuard {
    Descriptor *descriptor;
    ~CopyGuard() { DescriptorFree(descriptor); }
  } copyGuard{copy};
  std::vector<std::string> from = ExtentFiles(source->descriptor);
  std::vector<std::string> to(from.size());
  std::string destinationDirectory = DirectoryOf(destinationFull);
  for (uint32_t index = 0; index < copy->numExtents; index++) {
    std::string name;
    std::string rest;
    if (from[index].empty() ||
        !DivuVovSplitExtentFileText(copy->extents[index].fileText, &name, &rest)) {
      continue;
    }
    to[index] =
        DivuVovNewExtentPath(copy->createType, destinationFull, index, from[index], std::string());
    // An extent with the same path as the descriptor would leave two kinds of content competing
    // for one file.
    if (to[index].empty() || to[index] == destinationFull) {
      return Fail(DIVUVOV_INVAL);
    }
    // The line holds a bare name when the file sits beside the new descriptor and the full path
    // otherwise, which is how ExtentFiles will resolve it later.
    std::string written =
        DirectoryOf(to[index]) == destinationDirectory ? BaseOf(to[index]) : to[index];
    free(copy->extents[index].fileText);
    // Only the quoted name changes. Whatever followed it is added back directly, without a blank
    // in between, so rest has to bring its own separator.
    copy->extents[index].fileText = Util_SafeStrdup(("\"" + written + "\"" + rest).c_str());
  }

  /* Nothing is made over an existing file. */
  for (size_t index = 0; index <= to.size(); index++) {
    const std::string &file = index < to.size() ? to[index] : destinationFull;
    if (!file.empty() && File_Exists(file.c_str())) {
      Log(LINK_PREFIX "Failed to clone '%s' -> '%s'. The destination file already exists.\n",
          index < to.size() ? from[index].c_str() : sourceFull.c_str(), file.c_str());
      return Fail(DIVUVOV_FILEEXISTS);
    }
  }

  for (size_t index = 0; index < to.size(); index++) {
    if (to[index].empty()) {
      continue;
    }
    // Listed before the plugin runs, so that a file left half made by a failing clone is removed
    // as well.
    made->push_back(to[index]);
    error = DivuVovNasPluginClone(from[index].c_str(), to[index].c_str(),
                                  PluginFlags(flags, DIVUVOV_NAS_CLONE_FULL), progress);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    Log(LINK_PREFIX "%s(): Created snapfile '%s' successfully.\n", kNew, to[index].c_str());
  }

  if ((flags & kKeepSourceDelta) == 0) {
    RecordSourceDelta(source, space.counters[2]);
  }

  error = MakeCloneEntries(source, copy, sourceFull, destinationFull);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  free(copy->path);
  copy->path = Util_SafeStrdup(destinationFull.c_str());
  copy->dirty = true;
  /* The descriptor writer rewrites a file in place: make it first, with the source's mode. */
  struct stat sourceStat = {};
  // Only the permission bits are taken over, with 0644 when the source cannot be examined. The
  // process umask still applies to the result.
  mode_t mode = stat(sourceFull.c_str(), &sourceStat) == 0 ? (sourceStat.st_mode & 0777) : 0644;
  // O_EXCL makes the check and the creation one step, so a file that appeared since the earlier
  // check gives an error instead of being overwritten.
  int fd = open(destinationFull.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    return errno == EEXIST ? Fail(DIVUVOV_FILEEXISTS)
                           : DivuVov_MakeError(DIVUVOV_SYSTEM, static_cast<uint32_t>(errno), 0);
  }
  close(fd);
  // Listed only after the exclusive open has succeeded, the other way round from the extents: if
  // the name was taken, the file is another's and must stay.
  made->push_back(destinationFull);
  error = DescriptorWriteNormal(copy);
  if (DivuVov_IsFailure(error)) {
    return error;
  }

  /* The new link must open whole before it counts as made. */
  DiskLink *clone = nullptr;
  error = DiskLinkOpen(destinationFull.c_str(), 0, 0, nullptr, nullptr, &clone);
  if (DivuVov_IsFailure(error)) {
    Log(LINK_PREFIX "Cannot open snapfile '%s': %s (%d)\n", destinationFull.c_str(),
        DivuVov_Err2String(error), static_cast<int>(DivuVov_ErrorCode(error)));
    return error;
  }
  LinkInfo cloneInfo;
  error = DiskLinkGetInfo(clone, &cloneInfo.info);
  if (DivuVov_IsFailure(error)) {
    Log(LINK_PREFIX "Cannot get info for snapfile '%s': %s (%d)\n", destinationFull.c_str(),
        DivuVov_Err2String(error), static_cast<int>(DivuVov_ErrorCode(error)));
  }
  // The clone is closed even when reading its info failed. That first error is then returned in
  // preference to the one from closing.
  DivuVovError closed = DiskLinkClose(clone);
  return DivuVov_IsFailure(error) ? error : closed;
}

}  // namespace

// An open destination link takes precedence, and destinationPath is then ignored. Removal on
// failure happens only in the new-link form, as the other makes no list of files.
DivuVovError DiskLinkNativeZeltClone(DiskLink *source, DiskLink *destination,
                                     const char *destinationPath, uint32_t flags,
                                     DiskLinkProgressFunc progressCallback, void *progressData) {
  if (source == nullptr || (destination == nullptr && destinationPath == nullptr)) {
    return Fail(DIVUVOV_INVAL);
  }
  DivuVovProgress *progress = DivuVov_NewProgress(source->capacity, progressCallback, progressData);
  DivuVovError error;
  if (destination != nullptr) {
    error = NativeZeltCloneExisting(source, destination, flags, progress);
  } else {
    std::vector<std::string> made;
    error = NativeZeltCloneNew(source, destinationPath, flags, progress, &made);
    if (DivuVov_IsFailure(error)) {
      Log(LINK_PREFIX "%s: Failed to create native clone '%s' (%d).\n", kNew, destinationPath,
          static_cast<int>(DivuVov_ErrorCode(error)));
      DivuVovRemoveFiles(made);
    } else {
      Log(LINK_PREFIX "%s: Native clone %s created successfully.\n", kNew, destinationPath);
    }
  }
  free(progress);
  return error;
}

// Clones a link of exactly one extent through the extent type's own operation and then writes a
// new descriptor for it. The parameters must be of the custom kind with a single description,
// which gives the type and file name of the clone.
DivuVovError DiskLinkNativeClone(DiskLink *source, DivuVovCreateParam *params,
                                 DiskLinkProgressFunc progressCallback, void *progressData) {
  constexpr const char *kName = "DiskLinkNativeClone";
  if (source == nullptr || params == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  LinkInfo info;
  DivuVovError error = DiskLinkGetInfo(source, &info.info);
  if (DivuVov_IsFailure(error)) {
    Log("DIVUVOV-LINK  :%s: Failed to get info of source: %s\n", kName, DivuVov_Err2String(error));
    return error;
  }
  DivuVovCreateParamQuery query = {};
  query.bits = DIVUVOV_CREATE_GET_FILENAME;
  DivuVov_ApplyCreateOptions(params, &query);
  if (query.fileName != nullptr && File_Exists(query.fileName)) {
    Log(LINK_PREFIX "File '%s' already exists.\n", query.fileName);
    return DivuVov_MakeErrorFromFileIO(FILEIO_OPEN_ERROR_EXIST);
  }
  // More than one extent is refused here and none just below, so the later uses of extentInfo[0]
  // and of the link's first extent have something to refer to.
  if (info.info->numExtents > 1) {
    Log("DIVUVOV-LINK  :%s: Multiple extents are not supported : %d\n", kName,
        static_cast<int>(info.info->numExtents));
    return Fail(DIVUVOV_INVAL);
  }
  if (info.info->numExtents == 0 || source->extents == nullptr ||
      params->createType != DIVUVOV_CREATETYPE_CUSTOM || params->custom.numExtents != 1 ||
      params->custom.extents == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  DivuVovProgress *progress =
      DivuVov_NewProgress(info.info->extentInfo[0]->numSectors, progressCallback, progressData);
  free(progress); /* no kind reports clone progress through it yet */

  char *full = query.fileName != nullptr ? File_FullPath(query.fileName) : nullptr;
  if (full == nullptr) {
    Log(LINK_PREFIX "%s: Could not get the full path for '%s'.\n", kName,
        query.fileName != nullptr ? query.fileName : "");
    return Fail(DIVUVOV_INVAL);
  }
  std::string fullPath = TakeText(full);
  std::string directory = DirectoryOf(fullPath);

  // A copy is edited, so the caller's description keeps its name and length. The length always
  // comes from the source, whatever the caller asked for, because the clone covers the whole
  // extent.
  DivuVovExtentCreateParam description = params->custom.extents[0];
  std::string extentFile =
      Resolve(directory, description.fileName != nullptr ? description.fileName : "");
  description.fileName = extentFile.empty() ? nullptr : extentFile.data();
  description.length = info.info->extentInfo[0]->numSectors;
  // The type comes from the caller, so it is checked against the number of types before it is used
  // for the lookup.
  const ExtentInterface *kind =
      description.type < EXTENT_TYPE_COUNT ? ExtentInterfaceForType(description.type) : nullptr;
  if (kind == nullptr || kind->nativeClone == nullptr) {
    Log(LINK_PREFIX "%s: Object Clone not get the base path for '%s'.\n", kName, fullPath.c_str());
    return Fail(DIVUVOV_INVAL);
  }
  error = kind->nativeClone(source->extents->extent, &description);
  if (DivuVov_IsFailure(error)) {
    Log("DIVUVOV-LINK  ::Clone failed : %s\n", DivuVov_Err2String(error));
    return error;
  }
  DescriptorCreateExtent described = {};
  described.fileName = description.fileName;
  described.access = description.access;
  described.size = description.length;
  described.typeId = description.type;
  // A sparse extent is described without a backing offset, the same distinction that the
  // descriptions of newly created links follow.
  described.backingOffset =
      description.type == EXTENT_TYPE_SPARSE ? 0 : description.backingFileOffset;
  DescriptorCreateParams descriptorParams = {};
  descriptorParams.descriptorPath = fullPath.c_str();
  descriptorParams.permissionHint = params->permissionHint;
  descriptorParams.encodingInHeader = params->custom.encodingInHeader;
  descriptorParams.encoding = static_cast<StringEncoding>(params->custom.encoding);
  descriptorParams.numExtents = 1;
  descriptorParams.extents = &described;
  error = DescriptorComposeFromCreateParam(&descriptorParams, params->encryption, nullptr, nullptr,
                                           false);
  if (DivuVov_IsFailure(error)) {
    Log("DIVUVOV-LINK  :%s :Clone failed to write descriptor: %s\n", kName,
        DivuVov_Err2String(error));
    // Without a descriptor the cloned extent file would be left with nothing naming it, so it is
    // removed and the descriptor's error is returned.
    DivuVovRemoveFiles({extentFile});
  }
  return error;
}
