/*
 * Link creation and growth: the checks of custom extent descriptions, the space a new link needs,
 * the making of a new link's extent files and descriptor, and new extents at a link's end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cryptoSector.h"
#include "descriptorInt.h"
#include "diskCreateInt.h"
#include "diskLinkInt.h"
#include "divuVovEncryption.h"
#include "divuVovInt.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "util.h"

// Turns lists of extent descriptions into files on disk and the descriptor text that names them.
// The space, create and grow paths copy the caller's descriptions, resolve their names against the
// descriptor's directory and leave the real work to the operations of each extent's type. Creating
// and growing first check that new names are free, then make extents in disk order with a running
// start sector, and write the descriptor last, so it never names an extent whose making failed.
// Files made on the way are listed, and a later failure removes those. Validation is a separate
// call that neither of them runs itself.
#define LINK_PREFIX "DIVUVOV-LINK  : "

namespace {

/* Legacy usage classes of the descriptions of one link. */
enum LegacyClass { kClassNone, kClassNew, kClassLegacy };

DivuVovError Inval() {
  return Fail(DIVUVOV_INVAL);
}

/* Whether this create makes the file of the description. */
bool MakesFile(const DivuVovExtentCreateParam *extent) {
  // The answer is used twice: before anything is made, to refuse a name already taken, and
  // afterwards, to know which files to remove on failure. The types listed by name count only with
  // their create flag set. Any other type, sparse included, counts as soon as it has a name, which
  // agrees with DiskLinkCreate calling a sparse extent's create even when the flag is off.
  switch (extent->type) {
    case EXTENT_TYPE_ZERO:
    case EXTENT_TYPE_ZELTRAW:
      return false;
    case EXTENT_TYPE_FLAT:
    case EXTENT_TYPE_ZELT:
    case EXTENT_TYPE_LEGACYZELT:
    case EXTENT_TYPE_ZELTSPARSE:
    case EXTENT_TYPE_ZELTRDM:
    case EXTENT_TYPE_LEGACYZELTSPARSE:
    case EXTENT_TYPE_LEGACYZELTRDM:
    case EXTENT_TYPE_SESPARSE:
      return extent->fileName != nullptr && extent->fileName[0] != '\0' && extent->create;
    default:
      return extent->fileName != nullptr && extent->fileName[0] != '\0';
  }
}

/* Whether an extent's create failed with error for finding a file standing at its name (made
 * there since the name was checked absent): that file is another's, not the create's. */
bool FoundStanding(DivuVovError error) {
  return DivuVov_IsFailure(error) && DivuVov_ErrorCode(error) == DIVUVOV_FILEEXISTS;
}

/* A description's name resolved against the descriptor's directory. */
std::string ResolvedName(const char *fileName, const std::string &directory) {
  // An empty name stays empty instead of turning into the directory, so callers can map it to a
  // null name. With directory "/disks", "a.bin" becomes "/disks/a.bin", while "/other/a.bin" is
  // kept as it is.
  std::string name = fileName != nullptr ? fileName : "";
  if (name.empty() || name[0] == '/' || directory.empty()) {
    return name;
  }
  return directory + "/" + name;
}

/* The first sector of a flat extent in its file: the number after the quoted name of its
 * line, 0 when none is given. */
uint64_t FlatLineOffset(const char *fileText) {
  // The search runs from the right, so quotes inside the name do not end it early. In the text
  // "disk-flat" 2048 parsing starts behind the closing quote, skips the blank and gives 2048; with
  // no digits there, strtoull gives 0.
  const char *quote = fileText != nullptr ? strrchr(fileText, '"') : nullptr;
  if (quote == nullptr) {
    return 0;
  }
  return strtoull(quote + 1, nullptr, 10);
}

/* The descriptor writer's view of one description. */
DescriptorCreateExtent DescriptorExtentOf(const DivuVovExtentCreateParam *extent,
                                          const char *fileName) {
  // A sparse extent reports its embedded descriptor area in place of a backing offset: an
  // embeddedDescSize of 20 gives an area of 20 sectors at sector 1, and 0 leaves both values 0.
  // Every other type reports its offset in the backing file.
  DescriptorCreateExtent described = {};
  described.fileName = fileName;
  described.access = extent->access;
  described.size = extent->length;
  described.typeId = extent->type;
  if (extent->type == EXTENT_TYPE_SPARSE) {
    described.descriptorAreaSector = extent->embeddedDescSize != 0 ? 1 : 0;
    described.descriptorAreaSectors = extent->embeddedDescSize;
  } else {
    described.backingOffset = extent->backingFileOffset;
  }
  return described;
}

DivuVovProgress NewProgress(uint64_t total, DiskLinkProgressFunc callback, void *data) {
  // The step is a hundredth of the total, in whole numbers: 5000 gives 50, and a total below 100
  // gives 0.
  DivuVovProgress progress = {};
  progress.total = total;
  progress.step = total / 100;
  progress.callback = callback;
  progress.callbackData = data;
  return progress;
}

// The two outputs are written only on success. The directory is then never empty, since "/"
// replaces an empty one, so ResolvedName joins every relative name to it. Both C strings are freed
// here on each way out.
DivuVovError FullPathAndDirectory(const char *operation, const char *fileName,
                                  std::string *fullPath, std::string *directory) {
  char *full = fileName != nullptr ? File_FullPath(fileName) : nullptr;
  if (full == nullptr) {
    Log(LINK_PREFIX "%s: Could not get the full path for '%s'.\n", operation,
        fileName != nullptr ? fileName : "");
    return Inval();
  }
  char *dir = nullptr;
  File_GetPathName(full, &dir, nullptr);
  if (dir == nullptr) {
    Log(LINK_PREFIX "%s: Could not get the base path for '%s'.\n", operation, full);
    free(full);
    return Inval();
  }
  *fullPath = full;
  *directory = dir[0] != '\0' ? dir : "/";
  free(full);
  free(dir);
  return Success();
}

}  // namespace

// Goes through the descriptions in order and returns the first error found, without making any
// file. The class of the previous extent is carried in seen; comparing neighbours is enough to
// catch a mix, because all extents accepted so far share one class.
DivuVovError DiskLinkValidateCustomExtents(DivuVovCreateParam *params) {
  if (params == nullptr || params->createType != DIVUVOV_CREATETYPE_CUSTOM ||
      params->custom.numExtents == 0) {
    Log(LINK_PREFIX "Invalid # of custom extents\n");
    return Inval();
  }
  if (params->custom.extents == nullptr) {
    Log(LINK_PREFIX "Invalid custom extent descriptor list\n");
    return Inval();
  }
  // Without a file name for the link no separate descriptor file is asked for, so the first extent
  // has to be one that can carry the descriptor. That is why index 0 gets stricter rules below.
  bool noDescriptor = params->fileName == nullptr;
  LegacyClass seen = kClassNone;
  for (uint32_t index = 0; index < params->custom.numExtents; index++) {
    const DivuVovExtentCreateParam *extent = &params->custom.extents[index];
    uint32_t objectType =
        extent->objParams != nullptr ? extent->objParams->objectType : OBJLIB_TYPE_DEFAULT;
    // Whether a file name is needed depends on the object type behind the extent, so an extent
    // without a name passes if its object type needs no file. A zero extent passes without a name
    // in either case.
    bool fileRequired = true;
    ObjLibError objError = ObjLib_IsExtentFileRequired(objectType, &fileRequired);
    if (!ObjLib_IsSuccess(objError)) {
      Log(LINK_PREFIX "Cannot determine if the extent file is required: %s %Lu\n",
          ObjLib_Err2String(objError), static_cast<unsigned long long>(objError));
      return DivuVov_MakeErrorFromObjLib(objError);
    }
    if (fileRequired && extent->type != EXTENT_TYPE_ZERO &&
        (extent->fileName == nullptr || extent->fileName[0] == '\0')) {
      Log(LINK_PREFIX "Invalid backing file for extent %d\n", static_cast<int>(index));
      return Inval();
    }
    if (extent->access < 1 || extent->access > 3) {
      Log(LINK_PREFIX "Invalid permission for extent %d (%d)\n", static_cast<int>(index),
          static_cast<int>(extent->access));
      return Inval();
    }
    if (extent->length == 0) {
      Log(LINK_PREFIX "Invalid length for extent %d\n", static_cast<int>(index));
      return Inval();
    }
    const ExtentInterface *kind = ExtentInterfaceForCreateType(extent->type);
    if (kind == nullptr || kind->validateCreateParams == nullptr) {
      Log(LINK_PREFIX "Extent type %u cannot be created.\n", extent->type);
      return Fail(DIVUVOV_NOTSUPPORTED);
    }
    // The type's own check comes after the general ones, so it can count on an access value from 1
    // to 3, a length above 0 and, where a file is required, a name.
    DivuVovError error = kind->validateCreateParams(extent);
    if (DivuVov_IsFailure(error)) {
      return error;
    }

    /* Legacy rules: new-style and legacy-style sparse files do not mix in one link. */
    uint64_t legacyValue = extent->embeddedDescSize;
    uint32_t usage = extent->sparseLegacyType;
    LegacyClass current;
    // Sorts the extent that must hold the descriptor. A sparse one with embeddedDescSize 20 is
    // new-style when its usage is 1 and legacy otherwise. With a size of 0 or 1 only usage 2 is
    // accepted, as legacy. A legacy zelt extent counts as new-style, and any other combination is
    // refused as ambiguous.
    if (index == 0 && noDescriptor) {
      if (extent->type == EXTENT_TYPE_LEGACYZELT) {
        current = kClassNew;
      } else if (extent->type == EXTENT_TYPE_SPARSE && legacyValue > 1) {
        current = usage == 1 ? kClassNew : kClassLegacy;
      } else if (extent->type == EXTENT_TYPE_SPARSE && usage == 2) {
        current = kClassLegacy;
      } else {
        Log(LINK_PREFIX "Invalid/ambiguous descriptor specified (%d, %d)\n",
            static_cast<int>(extent->type), static_cast<int>(legacyValue));
        return Inval();
      }
    } else if (extent->type != EXTENT_TYPE_SPARSE) {
      // Types other than sparse count as new-style, so they cannot share a link with a legacy
      // sparse extent.
      current = kClassNew;
    } else if (legacyValue != 0) {
      // Only the first extent of a link without a descriptor file may reserve room for a
      // descriptor; anywhere else a nonzero size would describe a second one.
      Log(LINK_PREFIX "Invalid/ambiguous descriptor specified (%d)\n", static_cast<int>(index));
      return Inval();
    } else {
      current = usage == 1 ? kClassNew : kClassLegacy;
    }
    // Since seen starts as kClassNone, the first extent never conflicts. A flat extent followed by
    // a sparse one of usage 2 goes from new-style to legacy and is refused by the second test; the
    // reverse order is refused by this one.
    if (seen == kClassLegacy && current == kClassNew) {
      Log(LINK_PREFIX "Inconsistent legacy usage (%d, %d)\n", static_cast<int>(index),
          static_cast<int>(usage));
      return Inval();
    }
    if (seen == kClassNew && current == kClassLegacy) {
      Log(LINK_PREFIX "Inconsistent legacy usage\n");
      return Inval();
    }
    seen = current;
  }
  return Success();
}

// Asks each extent's type whether its file size is supported and lets it add its needs to the
// list. The return value is the number of descriptions looked at, not a success flag: 0 stands for
// bad parameters or an unusable path, and allSupported is false in those cases too.
uint32_t DiskLinkCheckCreateSpace(DivuVovCreateParam *params, DivuVovFileSystemSpace **list,
                                  bool *allSupported) {
  *allSupported = true;
  if (params == nullptr || params->createType != DIVUVOV_CREATETYPE_CUSTOM) {
    *allSupported = false;
    return 0;
  }
  std::string fullPath;
  std::string directory;
  DivuVovCreateParamQuery query = {};
  query.bits = DIVUVOV_CREATE_GET_FILENAME;
  DivuVov_ApplyCreateOptions(params, &query);
  if (DivuVov_IsFailure(FullPathAndDirectory("DiskLinkCheckCreateSpace", query.fileName, &fullPath,
                                             &directory))) {
    *allSupported = false;
    return 0;
  }
  // A descriptor kept inside an extent has no file of its own, so it adds no entry here.
  if (params->fileName != nullptr) {
    DivuVov_AddFileSystemSpace(list, fullPath.c_str(), 1);
  }
  uint32_t count = params->custom.extents != nullptr ? params->custom.numExtents : 0;
  for (uint32_t index = 0; index < count; index++) {
    // Works on a copy, because the resolved name points into a string that lives only for this
    // turn of the loop and must not end up in the caller's description.
    DivuVovExtentCreateParam extent = params->custom.extents[index];
    std::string name = ResolvedName(extent.fileName, directory);
    extent.fileName = name.empty() ? nullptr : name.data();
    const ExtentInterface *kind = ExtentInterfaceForCreateType(extent.type);
    bool supported = false;
    // A zero extent is asked even without a name, as it has no file. Any other nameless extent, an
    // unknown type or a failed query counts as unsupported, but the loop goes on so that the list
    // still covers the remaining extents.
    if (kind != nullptr && kind->isFileSizeSupported != nullptr &&
        (extent.fileName != nullptr || extent.type == EXTENT_TYPE_ZERO)) {
      if (DivuVov_IsFailure(kind->isFileSizeSupported(&extent, list, &supported))) {
        supported = false;
      }
    }
    if (!supported) {
      *allSupported = false;
    }
  }
  return count;
}

// Works in fixed order: resolve names, check that they are free, create the data key, make the
// extents, write the descriptor. Once extents are being made, errors leave the loop with break
// instead of return, so that the removal at the end is reached.
DivuVovError DiskLinkCreate(DivuVovCreateParam *params, DiskLinkProgressFunc progressCallback,
                            void *progressData) {
  if (params == nullptr || params->createType != DIVUVOV_CREATETYPE_CUSTOM ||
      params->custom.extents == nullptr || params->custom.numExtents == 0) {
    return Inval();
  }
  DivuVovCreateParamQuery query = {};
  query.bits = DIVUVOV_CREATE_GET_FILENAME;
  DivuVov_ApplyCreateOptions(params, &query);
  std::string fullPath;
  std::string directory;
  DivuVovError error =
      FullPathAndDirectory("DiskLinkCreate", query.fileName, &fullPath, &directory);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  uint32_t count = params->custom.numExtents;
  // The copies get name pointers into the names vector. That vector has its full size from the
  // start and is not changed after this loop; growing or editing it later could leave the pointers
  // dangling.
  std::vector<DivuVovExtentCreateParam> extents(params->custom.extents,
                                                params->custom.extents + count);
  std::vector<std::string> names(count);
  for (uint32_t index = 0; index < count; index++) {
    names[index] = ResolvedName(extents[index].fileName, directory);
    extents[index].fileName = names[index].empty() ? nullptr : names[index].data();
  }

  /* Nothing is made over an existing file. */
  for (const DivuVovExtentCreateParam &extent : extents) {
    if (MakesFile(&extent) && File_Exists(extent.fileName)) {
      Log(LINK_PREFIX "'%s' already exists.\n", extent.fileName);
      return DivuVov_MakeErrorFromFileIO(FILEIO_OPEN_ERROR_EXIST);
    }
  }
  if (params->fileName != nullptr && File_Exists(fullPath.c_str())) {
    Log(LINK_PREFIX "'%s' already exists.\n", fullPath.c_str());
    return DivuVov_MakeErrorFromFileIO(FILEIO_OPEN_ERROR_EXIST);
  }
  /* The new link's data key, sealed into its descriptor with the caller's keys. */
  CryptoSectorKey *dataKey = nullptr;
  DivuVovEncryption *encryption = params->encryption;
  if (encryption != nullptr) {
    CryptoError cryptoError = CryptoSectorKey_Create(encryption->cipher, &dataKey);
    if (cryptoError != CRYPTO_ERROR_SUCCESS) {
      return DivuVov_MakeError(DIVUVOV_CRYPTO, static_cast<uint32_t>(cryptoError), 0);
    }
    // The key is lent to the caller's encryption structure so that the descriptor writer finds it
    // there. The extents get the same key passed directly.
    encryption->dataKey = dataKey;
  }
  // Runs on every return after this point. It clears the borrowed pointer in the caller's
  // structure before giving up the key, so the caller is not left with a pointer to a released
  // key. A key exists only when encryption is non-null, so testing the key covers both.
  struct DataKeyGuard {
    DivuVovEncryption *encryption;
    CryptoSectorKey *key;
    ~DataKeyGuard() {
      if (key != nullptr) {
        encryption->dataKey = nullptr;
        CryptoSectorKey_Release(key);
      }
    }
  } dataKeyGuard{encryption, dataKey};

  uint64_t total = 0;
  for (const DivuVovExtentCreateParam &extent : extents) {
    total += extent.length;
  }
  DivuVovProgress progress = NewProgress(total, progressCallback, progressData);

  std::vector<std::string> made;
  // Start of the next extent on the disk, as the sum of the lengths before it. Lengths of 2048,
  // 4096 and 1000 sectors give starts of 0, 2048 and 6144, so skipped extents must be added as
  // well.
  uint64_t startSector = 0;
  for (DivuVovExtentCreateParam &extent : extents) {
    const ExtentInterface *kind = ExtentInterfaceForCreateType(extent.type);
    if (kind == nullptr || kind->create == nullptr) {
      Log(LINK_PREFIX "Extent type %u cannot be created.\n", extent.type);
      error = Fail(DIVUVOV_NOTSUPPORTED);
      break;
    }
    bool makesFile = MakesFile(&extent);
    // Sparse extents are left out of this shortcut and reach their create operation even with the
    // flag off. The factor 512 turns the length in sectors into bytes.
    if (!extent.create && extent.type != EXTENT_TYPE_SPARSE) {
      /* A device or a file made before: nothing to make, only its share of the progress. */
      DivuVov_ProgressUpdate(&progress, extent.length * 512);
      startSector += extent.length;
      continue;
    }
    error = kind->create(&extent, dataKey, startSector, 0, &progress, nullptr);
    /* Every file checked absent above and present now is this create's, but one its create found
     * standing at its name: put there by another since the check, it is never removed. */
    if (makesFile && !FoundStanding(error) && File_Exists(extent.fileName)) {
      // Noted before the error is looked at, so a file left half made by a failed create is
      // removed too.
      made.push_back(extent.fileName);
    }
    if (DivuVov_IsFailure(error)) {
      break;
    }
    startSector += extent.length;
  }

  if (DivuVov_IsSuccess(error)) {
    std::vector<DescriptorCreateExtent> described;
    for (const DivuVovExtentCreateParam &extent : extents) {
      described.push_back(DescriptorExtentOf(&extent, extent.fileName));
    }
    DescriptorCreateParams descriptorParams = {};
    // A null path tells the writer that the link has no descriptor file of its own.
    descriptorParams.descriptorPath = params->fileName != nullptr ? fullPath.c_str() : nullptr;
    descriptorParams.permissionHint = params->permissionHint;
    descriptorParams.encodingInHeader = params->custom.encodingInHeader;
    descriptorParams.encoding = static_cast<StringEncoding>(params->custom.encoding);
    descriptorParams.numExtents = count;
    descriptorParams.extents = described.data();
    bool objectBackend =
        params->objParams != nullptr && params->objParams->objectType != OBJLIB_TYPE_DEFAULT;
    error = DescriptorComposeFromCreateParam(&descriptorParams, encryption, nullptr, nullptr,
                                             objectBackend);
  }
  if (DivuVov_IsFailure(error)) {
    DivuVovRemoveFiles(made);
  }
  return error;
}

// Adds space at the end of the disk. With growLast, the first description stands for the link's
// present last extent and gives its new full length, and the others are appended after it; without
// it all are appended. The ring is only checked for presence, and the extents are made with the
// keys the link already holds. The descriptor changes only after every extent is made, and
// link->capacity is only read here.
DivuVovError DiskLinkGrow(DiskLink *link, KeySafeUserRing *ring, DivuVovExtentCreateParam *extents,
                          uint32_t numExtents, DivuVovKeyList * /* keyList */, bool growLast,
                          DiskLinkProgressFunc progressCallback, void *progressData) {
  if (link == nullptr || extents == nullptr || numExtents == 0) {
    return Inval();
  }
  if (link->keys != nullptr && ring == nullptr) {
    return Fail(DIVUVOV_NEEDKEY);
  }
  Descriptor *descriptor = link->descriptor;
  // The new extents are recorded by rewriting the descriptor file, so embedded, remote and other
  // special descriptors are turned away before anything is touched.
  if (descriptor->kind != DESCRIPTOR_KIND_NORMAL || descriptor->embeddedOffset != 0 ||
      descriptor->remoteText != nullptr) {
    Log(LINK_PREFIX "%s: cannot grow a link whose descriptor is not a file of its own.\n",
        descriptor->displayName != nullptr ? descriptor->displayName : "");
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  // The new length must be strictly larger: for a last extent of 2048 sectors, 2048 is refused and
  // 2049 accepted. This also keeps the later subtractions of the old size from wrapping around.
  if (growLast && (descriptor->numExtents == 0 ||
                   extents[0].length <= descriptor->extents[descriptor->numExtents - 1].size)) {
    return Inval();
  }
  std::string fullPath;
  std::string directory;
  DivuVovError error =
      FullPathAndDirectory("DiskLinkGrow", descriptor->path, &fullPath, &directory);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  std::vector<DivuVovExtentCreateParam> added(extents, extents + numExtents);
  std::vector<std::string> names(numExtents);
  for (uint32_t index = 0; index < numExtents; index++) {
    names[index] = ResolvedName(added[index].fileName, directory);
    added[index].fileName = names[index].empty() ? nullptr : names[index].data();
  }
  // With growLast the first name belongs to a file that should exist already, so the check for
  // free names starts at the second.
  for (uint32_t index = growLast ? 1 : 0; index < numExtents; index++) {
    if (added[index].create && added[index].fileName != nullptr &&
        File_Exists(added[index].fileName)) {
      Log(LINK_PREFIX "'%s' already exists. Aborting the process.\n", added[index].fileName);
      return DivuVov_MakeErrorFromFileIO(FILEIO_OPEN_ERROR_EXIST);
    }
  }

  uint64_t lastSize =
      descriptor->numExtents > 0 ? descriptor->extents[descriptor->numExtents - 1].size : 0;
  uint64_t total = 0;
  for (uint32_t index = 0; index < numExtents; index++) {
    // Only new sectors count as work. Growing a last extent from 1000 to 1500 and adding one of
    // 2000 gives 500 + 2000 = 2500.
    total += growLast && index == 0 ? added[0].length - lastSize : added[index].length;
  }
  DivuVovProgress progress = NewProgress(total, progressCallback, progressData);

  const uint32_t oldCount0 = descriptor->numExtents;
  std::vector<std::string> made;
  /* The last extent's file as it was, to be cut back to when the grow fails. */
  FileAttributes lastFile = {};
  // The size has to be read before the tail is written, or there would be nothing to cut back to.
  // Anything but a regular file, such as a device, is left out of the later truncation.
  bool lastFileKnown = growLast && added[0].fileName != nullptr &&
                       File_GetAttributes(added[0].fileName, &lastFile) == 0 &&
                       lastFile.fileType == FILE_TYPE_REGULAR;
  uint64_t position = link->capacity;
  for (uint32_t index = 0; index < numExtents; index++) {
    DivuVovExtentCreateParam extent = added[index];
    uint64_t start = position;
    if (growLast && index == 0) {
      /* Only the added tail of the last extent is made; its head holds the disk's data, from
       * the offset its line gives. */
      if (extent.type == EXTENT_TYPE_FLAT) {
        // For a flat extent the offset in the descriptor's line replaces the one the caller gave,
        // so the tail follows the data already in use.
        extent.backingFileOffset = FlatLineOffset(descriptor->extents[oldCount0 - 1].fileText);
      }
      // With a line offset of 128, an old size of 1000 and a new length of 1500, the tail starts
      // at sector 1128 of the file and is 500 long. Only this loop's copy is changed; added keeps
      // the full length for the descriptor.
      extent.backingFileOffset += lastSize;
      extent.length -= lastSize;
      extent.create = false;
      extent.useObjParams = false;
    }
    const ExtentInterface *kind = ExtentInterfaceForCreateType(extent.type);
    // The grown extent is never put on the list of made files. Its file holds existing data, and
    // being listed would get it unlinked when a later step fails.
    bool makesFile = !(growLast && index == 0) && MakesFile(&extent);
    if (kind == nullptr || kind->create == nullptr) {
      error = Fail(DIVUVOV_NOTSUPPORTED);
    } else {
      error = kind->create(&extent, link->keys, start, 0, &progress, nullptr);
    }
    if (makesFile && !FoundStanding(error) && File_Exists(extent.fileName)) {
      made.push_back(extent.fileName);
    }
    if (DivuVov_IsFailure(error)) {
      Log(LINK_PREFIX "Failed to grow/create '%s'\n.",
          extent.fileName != nullptr ? extent.fileName : "");
      break;
    }
    position += extent.length;
  }

  uint32_t oldCount = descriptor->numExtents;
  if (DivuVov_IsSuccess(error)) {
    std::vector<DescriptorCreateExtent> described;
    for (const DivuVovExtentCreateParam &extent : added) {
      described.push_back(DescriptorExtentOf(&extent, extent.fileName));
    }
    DescriptorCreateParams lineParams = {};
    lineParams.descriptorPath = fullPath.c_str();
    lineParams.numExtents = numExtents;
    lineParams.extents = described.data();
    std::vector<std::string> fileTexts;
    error = DescriptorComposeExtentLines(&lineParams, fullPath.c_str(), true, &fileTexts);
    if (DivuVov_IsSuccess(error)) {
      uint32_t first = 0;
      if (growLast) {
        // Only the size of the last extent changes. Its stored text, with name and offset, stays,
        // so the line composed for index 0 is not used.
        descriptor->extents[oldCount - 1].size = added[0].length;
        first = 1;
      }
      for (uint32_t index = first; index < numExtents; index++) {
        DescriptorAddExtent(descriptor, added[index].type, added[index].access, added[index].length,
                            fileTexts[index].c_str());
      }
      descriptor->dirty = true;
      /* The descriptor writer replaces the file atomically. */
      error = DescriptorWrite(descriptor, link->extents);
      if (DivuVov_IsFailure(error)) {
        // Puts the descriptor in memory back as it was: the texts of the appended extents are
        // freed, the count drops to the old one and the last size is restored. Otherwise the link
        // would go on listing files that are removed just below.
        for (uint32_t index = oldCount; index < descriptor->numExtents; index++) {
          free(descriptor->extents[index].fileText);
        }
        descriptor->numExtents = oldCount;
        if (growLast) {
          descriptor->extents[oldCount - 1].size = lastSize;
        }
        descriptor->dirty = false;
      }
    }
  }
  if (DivuVov_IsFailure(error)) {
    // A file that cannot be unlinked is only logged, so the caller still gets the error that
    // stopped the grow.
    for (const std::string &name : made) {
      ObjLibError unlinkError = ObjLib_Unlink(name.c_str(), nullptr);
      if (!ObjLib_IsSuccess(unlinkError)) {
        Log("Failed to unlink '%s': (%d)\n", name.c_str(), static_cast<int>(unlinkError));
      }
    }
    // Cut back through a descriptor the file layer opened (placed under a judge), never by
    // the name again.
    FileIODescriptor last;
    FileIO_Init(&last);
    if (lastFileKnown && FileIO_IsSuccess(FileIO_OpenPlaced(
                             &last, added[0].fileName, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN))) {
      int64_t now = FileIO_GetSize(&last);
      // Truncates only a file that has become longer. Cutting without this test could lengthen a
      // file that is now shorter than before.
      if (now > static_cast<int64_t>(lastFile.fileSize) &&
          !FileIO_Truncate(&last, lastFile.fileSize)) {
        Log(LINK_PREFIX "Failed to cut '%s' back to its size: %s\n", added[0].fileName,
            strerror(errno));
      }
      FileIO_Close(&last);
    }
  }
  return error;
}
