/*
 * The exported disk-library wrapper: thin adapters from plain arguments to the disk library.
 */
#include "divuVovWrapper.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aioMgr.h"
#include "bitvector.h"
#include "digestLib.h"
#include "diskChain.h"
#include "diskLink.h"
#include "divuVov.h"
#include "extentInterface.h"
#include "log.h"
#include "objLib.h"
#include "util.h"

namespace {

// Exports C functions over the disk library. Many hand their arguments straight on; the rest build
// a creation record, read or change fields of an info record, or gather lists for the caller.
// Creating and cloning start from NewCreateParam or, for a child of an open disk, from the
// library's own defaults; the fields of the disk kind are then set, and ApplyFlags may adjust the
// record before the library call. Errors are codes whose low byte is 0 on success.
// DivuVovWrap_Init starts the library, and DivuVovWrap_InitAsync has an effect only once its I/O
// manager is registered.
constexpr uint32_t kDefaultCopyChunkSectors = 128;
constexpr uint32_t kWrapperCopyChunkSectors = 512;
constexpr uint32_t kZeltCopyGranularity = 128;
constexpr const char *kGenericAIOMgr = "Generic";

/* A zeroed record with the fields every create export sets. */
DivuVovCreateParam NewCreateParam(uint32_t adapterType, uint32_t createType,
                                  DivuVovEncryption *encryption, const char *path,
                                  uint64_t capacity) {
  // The whole record is zeroed before a field is set, so a field that an export leaves alone
  // reaches the library as 0 or null. Path and encryption go in as pointers, so both must outlive
  // the library call.
  DivuVovCreateParam param;
  memset(&param, 0, sizeof(param));
  param.adapterType = adapterType;
  param.createType = createType;
  param.encryption = encryption;
  param.fileName = path;
  param.capacity = capacity;
  return param;
}

/* A clone into a new disk of a sparse kind (createType) with grains of grainSize sectors. */
DivuVovError CloneSparse(DiskHandle *handle, uint32_t adapterType, uint32_t createType,
                         DivuVovEncryption *encryption, const char *path, uint64_t capacity,
                         uint64_t grainSize, DivuVovProgressFunc progress, void *progressData) {
  DivuVovCreateParam param = NewCreateParam(adapterType, createType, encryption, path, capacity);
  param.sparse.grainSize = grainSize;
  return DivuVov_Clone(handle, &param, progress, progressData);
}

/* The wrapper flags, in their order: seSparse (only with options), uuid copy, no digest child,
 * native-snapshot child. */
void ApplyFlags(DivuVovCreateParam *param, uint32_t flags, const DivuVovWrapChildOptions *options) {
  // Without options the seSparse flag is passed over, and the record keeps the type it came with.
  if ((flags & DIVUVOVWRAP_SESPARSE) != 0 && options != nullptr) {
    param->createType = DIVUVOV_CREATETYPE_SESPARSE;
    // The zelt fields may already hold an allocation, as in DivuVovWrap_CloneZeltEx2; clearing
    // them leaves only what the next two lines set.
    memset(&param->zelt, 0, sizeof(param->zelt));
    param->zelt.allocation = DIVUVOV_ALLOC_ON_DEMAND;
    param->zelt.grainSize = options->grainSize;
  }
  if ((flags & DIVUVOVWRAP_COPY_UUID) != 0) {
    param->ddbCopySelection = 2;
  }
  // createFlags is assigned, not combined: with both this flag and the native-snapshot flag given,
  // the second assignment wins and only the snapshot flag remains.
  if ((flags & DIVUVOVWRAP_NO_DIGEST) != 0) {
    param->createFlags = DIVUVOV_CREATE_NO_DIGEST_CHILD;
  }
  if ((flags & DIVUVOVWRAP_NATIVE_SNAP) != 0) {
    param->createFlags = DIVUVOV_CREATE_NATIVE_SNAPSHOT_CHILD;
  }
}

// Gathers the extents of one DivuVov_EnumExtents run. The names belong to the collector until
// DivuVovWrap_EnumerateExtents gives them to its caller or frees them.
struct ExtentCollector {
  uint32_t count;
  char **names;
};

// The callback for DivuVov_EnumExtents. The first call fixes the size of the array from its count,
// and the counts of later calls are not looked at.
void CollectExtent(void *data, const char *name, uint32_t count, uint32_t index) {
  auto *collector = static_cast<ExtentCollector *>(data);
  if (collector->names == nullptr) {
    collector->count = count;
    // Zeroed, so that an extent which is never reported shows as null.
    collector->names = static_cast<char **>(Util_SafeCalloc(count, sizeof(char *)));
  }
  // An index past the size fixed by the first call is dropped rather than written outside the
  // array. The name is copied, so it need only last for the call.
  if (index < collector->count) {
    collector->names[index] = Util_SafeStrdup(name);
  }
}

}  // namespace

extern "C" {

bool DivuVovWrap_Init(void) {
  if (!DivuVov_Init()) {
    return false;
  }
  // Raised from 128 to 512 only if still at the default, so another value already chosen for
  // copyChunkSectors stays. A second call finds 512 and changes nothing.
  if (divuVovMiscOptions.copyChunkSectors == kDefaultCopyChunkSectors) {
    divuVovMiscOptions.copyChunkSectors = kWrapperCopyChunkSectors;
  }
  return true;
}

// The manager must be registered before this runs. Both names change together or not at all, and
// since there is no result, a caller learns of the second case only from the log.
void DivuVovWrap_InitAsync(void) {
  /* Naming a manager that is not registered would make every later open of a plain file fail. */
  if (!AIOMgr_IsRegistered(kGenericAIOMgr)) {
    Log("DIVUVOV-LIB   : No \"%s\" I/O manager; keeping \"%s\" and \"%s\".\n", kGenericAIOMgr,
        divuVovMiscOptions.defaultAIOMgrName, divuVovMiscOptions.unbufferedAIOMgrName);
    return;
  }
  divuVovMiscOptions.defaultAIOMgrName = kGenericAIOMgr;
  divuVovMiscOptions.unbufferedAIOMgrName = kGenericAIOMgr;
}

// Gives 0, the success code, whatever happens in DivuVov_Exit.
DivuVovError DivuVovWrap_Exit(void) {
  DivuVov_Exit();
  return 0;
}

// An error packs several numbers into one value. In 0x00021004 the low byte is type 4, bits 12 to
// 15 hold file error 1 and bits 16 to 31 hold system error 2. Only the type decides success; the
// other parts are not looked at here.
bool DivuVovWrap_IsSuccess(DivuVovError error) {
  return (error & 0xFF) == 0;
}

uint32_t DivuVovWrap_GetErrorType(DivuVovError error) {
  return static_cast<uint32_t>(error & 0xFF);
}

// For 0x00021004 the shift gives 0x21 and the mask leaves 1; without the mask the system error
// would show through.
uint32_t DivuVovWrap_ExtractFileIOErr(DivuVovError error) {
  return static_cast<uint32_t>((error >> 12) & 0xF);
}

uint32_t DivuVovWrap_ExtractSystemErr(DivuVovError error) {
  return static_cast<uint32_t>((error >> 16) & 0xFFFF);
}

const char *DivuVovWrap_Err2String(DivuVovError error) {
  return DivuVov_Err2String(error);
}

DivuVovError DivuVovWrap_Open(const char *path, uint32_t flags, KeySafeUserRing *ring,
                              DiskHandle **handle) {
  return DivuVov_Open(path, flags, ring, handle);
}

DivuVovError DivuVovWrap_Close(DiskHandle *handle) {
  return DivuVov_Close(handle);
}

DivuVovError DivuVovWrap_Read(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                              void *buffer, DivuVovCompletionFunc completion,
                              void *completionData) {
  return DivuVov_Read(handle, startSector, numSectors, buffer, completion, completionData);
}

DivuVovError DivuVovWrap_Write(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                               const void *buffer, DivuVovCompletionFunc completion,
                               void *completionData) {
  return DivuVov_Write(handle, startSector, numSectors, buffer, completion, completionData);
}

DivuVovError DivuVovWrap_Unmap(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                               DivuVovProgressFunc progress, void *progressData,
                               DivuVovCompletionFunc completion, void *completionData) {
  return DivuVov_Unmap(handle, startSector, numSectors, progress, progressData, completion,
                       completionData);
}

// The caller gives the record back through DivuVovWrap_FreeInfo once done with it.
DivuVovError DivuVovWrap_GetInfo(DiskHandle *handle, DivuVovInfo **info) {
  return DivuVov_GetInfo(handle, info);
}

void DivuVovWrap_FreeInfo(DivuVovInfo *info) {
  DivuVov_FreeInfo(info);
}

DivuVovError DivuVovWrap_GetContentID(DiskHandle *handle, uint32_t *contentID) {
  return DivuVov_GetContentID(handle, contentID);
}

// Reads the whole info record, changes one field and writes the record back, so the other fields
// go back as they were read.
DivuVovError DivuVovWrap_SetContentID(DiskHandle *handle, uint32_t contentID) {
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_GetInfo(handle, &info);
  if (!DivuVov_IsSuccess(error)) {
    return error;
  }
  info->contentID = contentID;
  error = DivuVov_SetInfo(handle, info);
  // Freed whether or not the write worked; error keeps the result of DivuVov_SetInfo for the
  // caller.
  DivuVov_FreeInfo(info);
  return error;
}

// Takes the value from the info record and then frees the record. parentContentID may be null, in
// which case the result only tells whether the info could be read.
DivuVovError DivuVovWrap_GetParentContentID(DiskHandle *handle, uint32_t *parentContentID) {
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_GetInfo(handle, &info);
  if (!DivuVov_IsSuccess(error)) {
    return error;
  }
  if (parentContentID != nullptr) {
    *parentContentID = info->parentContentID;
  }
  DivuVov_FreeInfo(info);
  return error;
}

// The same read, change and write back as in DivuVovWrap_SetContentID, but on the parent's ID; the
// disk's own content ID is written back as it was read.
DivuVovError DivuVovWrap_SetParentContentID(DiskHandle *handle, uint32_t parentContentID) {
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_GetInfo(handle, &info);
  if (!DivuVov_IsSuccess(error)) {
    return error;
  }
  info->parentContentID = parentContentID;
  error = DivuVov_SetInfo(handle, info);
  DivuVov_FreeInfo(info);
  return error;
}

DivuVovError DivuVovWrap_DBGet(DiskHandle *handle, const char *key, char **value) {
  return DivuVov_DBGet(handle, key, value);
}

DivuVovError DivuVovWrap_DBSet(DiskHandle *handle, const char *key, const char *value) {
  return DivuVov_DBSet(handle, key, value);
}

DivuVovError DivuVovWrap_DBRemove(DiskHandle *handle, const char *key) {
  return DivuVov_DBRemove(handle, key);
}

char **DivuVovWrap_DBEnum(DiskHandle *handle) {
  return DivuVov_DBEnum(handle);
}

DivuVovError DivuVovWrap_SetPerformanceHint(DiskHandle *handle, uint32_t hint) {
  return DivuVov_SetPerformanceHint(handle, hint);
}

DivuVovError DivuVovWrap_GetAllocatedSectorChunks(DiskHandle *handle, uint32_t firstLink,
                                                  uint32_t numLinks, uint64_t *chunkSize,
                                                  BitVector **bitmap) {
  return DivuVov_GetAllocatedSectorChunks(handle, firstLink, numLinks, chunkSize, bitmap);
}

// Takes the chunk size as a value, where DivuVovWrap_GetAllocatedSectorChunks takes a pointer, so
// the caller has to settle on one beforehand.
DivuVovError DivuVovWrap_GetAllocatedSectorChunksInRange(DiskHandle *handle, uint32_t firstLink,
                                                         uint32_t numLinks, uint64_t chunkSize,
                                                         uint64_t startSector, uint64_t *numBits,
                                                         BitVector **bitmap) {
  return DivuVov_GetAllocatedSectorChunksInRange(handle, firstLink, numLinks, chunkSize,
                                                 startSector, numBits, bitmap);
}

DivuVovError DivuVovWrap_GetSectorChunkSize(DiskHandle *handle, uint32_t firstLink,
                                            uint32_t numLinks, uint64_t *chunkSize) {
  return DivuVov_GetSectorChunkSize(handle, firstLink, numLinks, chunkSize);
}

DivuVovError DivuVovWrap_GetSparseDiskInfo(DiskHandle *handle, void *info) {
  return DivuVov_GetSparseDiskInfo(handle, info);
}

DivuVovError DivuVovWrap_Reparent(const char *path, const char *newParent, KeySafeUserRing *ring) {
  return DivuVov_Reparent(path, newParent, ring);
}

DivuVovError DivuVovWrap_Rename(const char *oldPath, const char *newPath, KeySafeUserRing *ring) {
  return DivuVov_Rename(oldPath, newPath, ring);
}

DivuVovError DivuVovWrap_RenameOver(const char *oldPath, const char *newPath, uint32_t flags) {
  return DivuVov_RenameOver(oldPath, newPath, flags);
}

DivuVovError DivuVovWrap_Unlink(const char *path, KeySafeUserRing *ring) {
  return DivuVov_Unlink(path, ring);
}

// CollectExtent gathers the names while the library goes through the extents. Both count and names
// may be null. If names is given, the caller receives the array and must free each string and then
// the array itself.
DivuVovError DivuVovWrap_EnumerateExtents(const char *path, uint32_t *count, char ***names) {
  // If the callback never runs, the caller sees a count of 0 and a null array.
  ExtentCollector collector = {0, nullptr};
  DivuVovError error = DivuVov_EnumExtents(path, nullptr, CollectExtent, &collector);
  // The outputs are filled in even when error is a failure, so names gathered before it still
  // reach the caller, who has to free them as after a success.
  if (count != nullptr) {
    *count = collector.count;
  }
  if (names != nullptr) {
    *names = collector.names;
  } else if (collector.names != nullptr) {
    // The caller did not ask for the names, so they are released here, strings first and then the
    // array. Slots that were never filled are null, which free accepts.
    for (uint32_t index = 0; index < collector.count; index++) {
      free(collector.names[index]);
    }
    free(collector.names);
  }
  return error;
}

// Offers only the judge and its data; the last two arguments of ObjLib_SetPathJudge are left null.
void DivuVovWrap_SetPathJudge(DivuVovWrapPathJudge judge, void *data) {
  ObjLib_SetPathJudge(judge, data, nullptr, nullptr);
}

// Lists the files of a whole disk chain, the opened disk's first. The first *topCount names belong
// to that disk and the rest to the links after it. The outputs are cleared at the start, so a
// failed open leaves 0, 0 and null. On success the caller owns the array and its strings.
DivuVovError DivuVovWrap_ListDiskFiles(const char *path, uint32_t *count, uint32_t *topCount,
                                       char ***names) {
  *count = 0;
  *topCount = 0;
  *names = nullptr;
  // The whole chain, read-only and without I/O: the descriptors are parsed, no data is read and
  // nothing written.
  constexpr uint32_t kSkipPartitions = 0x10000;
  DiskHandle *handle = nullptr;
  DiskChainInfo *chainInfo = nullptr;
  DivuVovError error = DivuVov_OpenWithChainInfo(
      path, OPEN_NOIO | OPEN_RDONLY | OPEN_PARENT | kSkipPartitions, nullptr, &handle, &chainInfo);
  if (!DivuVov_IsSuccess(error)) {
    return error;
  }
  // The disk need not stay open: from here on only chainInfo is used, which is released separately
  // after the loop.
  DivuVov_Close(handle);
  // Cut down to what stands before the last slash: "/d/a/x" gives "/d/a". Relative link names are
  // completed with it below.
  std::string topDirectory = path;
  topDirectory.resize(
      topDirectory.find_last_of('/') == std::string::npos ? 0 : topDirectory.find_last_of('/'));
  std::vector<std::string> files;
  for (uint32_t l = 0; l < chainInfo->numLinks; l++) {
    const DiskLinkInfo *link = chainInfo->linkInfo[l];
    if (link == nullptr) {
      continue;
    }
    // A link without a name of its own is taken to be path if it is the first; for a later one the
    // name stays empty and add skips it.
    std::string linkPath = link->fileName != nullptr ? link->fileName : (l == 0 ? path : "");
    // A relative link name counts from the opened disk's directory. With "/d/a/x" opened, "../b/y"
    // becomes "/d/a/../b/y"; the dots are kept.
    if (!linkPath.empty() && linkPath[0] != '/') {
      linkPath = topDirectory + "/" + linkPath;
    }
    std::string directory = topDirectory;
    // The other files of a link are looked for next to that link, not next to the opened disk: for
    // "/d/a/../b/y" the directory is "/d/a/../b".
    if (linkPath.find_last_of('/') != std::string::npos) {
      directory = linkPath.substr(0, linkPath.find_last_of('/'));
    }
    // Absolute names are kept as they are, and null or empty ones are skipped. Repeats are not
    // removed, so a file named both as a link and as its extent is listed twice.
    auto add = [&](const char *name) {
      if (name != nullptr && name[0] != '\0') {
        files.push_back(name[0] == '/' ? std::string(name) : directory + "/" + name);
      }
    };
    add(linkPath.c_str());
    for (uint32_t e = 0; e < link->numExtents; e++) {
      if (link->extentInfo[e] != nullptr) {
        add(link->extentInfo[e]->fileName);
      }
    }
    add(link->changeTrackPath);
    add(link->digestFileName);
    // Taken after the last file of the first link has been added. If that link has no info record,
    // the count stays 0.
    if (l == 0) {
      *topCount = static_cast<uint32_t>(files.size());
    }
  }
  // Has to wait until after the loop, where link points into chainInfo; files holds its own copies
  // of the names.
  diskChainInterface.freeInfo(chainInfo);
  *names = static_cast<char **>(Util_SafeCalloc(files.size() + 1, sizeof(char *)));
  // The array is zeroed and has one slot more than there are files, so a null follows the last
  // name and even an empty list gives an array to free.
  for (size_t i = 0; i < files.size(); i++) {
    (*names)[i] = Util_SafeStrdup(files[i].c_str());
  }
  *count = static_cast<uint32_t>(files.size());
  return error;
}

DivuVovError DivuVovWrap_DigestDiskAttach(const char *path, const char *digestPath,
                                          KeySafeUserRing *ring, uint32_t options) {
  return DivuVov_DigestDiskAttach(path, digestPath, ring, options);
}

// Either output may be null and is then not worked out; with both null the disk is not asked and 0
// comes back. *capacity is written first, so it can be set even when finding the used space fails.
DivuVovError DivuVovWrap_GetSize(DiskHandle *handle, uint64_t *capacity, uint64_t *spaceUsed) {
  DivuVovError error = 0;
  if (capacity != nullptr) {
    DivuVovInfo *info = nullptr;
    error = DivuVov_GetInfo(handle, &info);
    if (!DivuVov_IsSuccess(error)) {
      return error;
    }
    *capacity = info->capacity;
    DivuVov_FreeInfo(info);
  }
  if (spaceUsed != nullptr) {
    return DivuVov_BottomLinkSpaceUsed(handle, false, spaceUsed);
  }
  return error;
}

// Translates the library's creation type into the number handed to callers: 1 to 6 stay as they
// are, while 7 to 17, 19 to 22 and seSparse move up by one, so 7 becomes 8 and 22 becomes 23. A
// type outside these gives 0, which is not reported as an error.
DivuVovError DivuVovWrap_GetDiskType(DiskHandle *handle, uint32_t *diskType) {
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_GetInfo(handle, &info);
  if (!DivuVov_IsSuccess(error)) {
    return error;
  }
  // Copied out because the record is gone after the next line.
  uint32_t createType = info->createType;
  DivuVov_FreeInfo(info);
  uint32_t exported = 0;
  if (createType >= 1 && createType <= 6) {
    exported = createType;
  } else if ((createType >= 7 && createType <= 17) || (createType >= 19 && createType <= 22) ||
             createType == DIVUVOV_CREATETYPE_SESPARSE) {
    exported = createType + 1;
  }
  if (diskType != nullptr) {
    *diskType = exported;
  }
  return error;
}

// Gives one hash per offset, packed one after another in a single buffer, each *hashLength bytes
// long. An offset without a valid hash gets zeros. If hashes is given the caller must free the
// buffer; otherwise it is freed here.
DivuVovError DivuVovWrap_DigestGetHashByOffset(DiskHandle *handle, uint32_t count,
                                               const uint64_t *offsets, uint32_t *hashLength,
                                               uint8_t **hashes) {
  void *digestInfo = nullptr;
  DivuVovError error = DivuVov_DigestGetInfo(handle, nullptr, &digestInfo);
  if (!DivuVov_IsSuccess(error)) {
    return error;
  }
  // The query can succeed and still bring no digest info; that becomes a DIVUVOV_DIGEST error
  // before a hash is asked for.
  if (digestInfo == nullptr) {
    return DivuVov_MakeError(DIVUVOV_DIGEST, 0, 0);
  }
  // Only the presence of the info mattered, so it is freed at once.
  DigestLib_FreeInfo(digestInfo);
  uint32_t length = 0;
  uint8_t *buffer = nullptr;
  BitVector *valid = nullptr;
  error = DivuVov_DigestGetHashByOffset(handle, count, offsets, &length, &buffer, &valid);
  // Both pointers start as null and may have been set before the call failed, so they are released
  // on this path too.
  if (!DivuVov_IsSuccess(error)) {
    free(buffer);
    BitVector_Free(valid);
    return error;
  }
  // Without the bit vector there is no telling which hashes are valid, so the whole buffer is
  // thrown away.
  if (valid == nullptr) {
    free(buffer);
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  // Bit n of valid belongs to hash n: with 20-byte hashes, a clear bit 3 zeroes bytes 60 to 79.
  // The index is widened first so that the product is not cut to 32 bits. A null buffer skips the
  // loop.
  for (uint32_t index = 0; index < count && buffer != nullptr; index++) {
    if (!BitVector_Test(valid, index)) {
      memset(buffer + static_cast<size_t>(index) * length, 0, length);
    }
  }
  BitVector_Free(valid);
  if (hashLength != nullptr) {
    *hashLength = length;
  }
  if (hashes != nullptr) {
    *hashes = buffer;
  } else {
    free(buffer);
  }
  return error;
}

DivuVovError DivuVovWrap_CreateMonoSparse(uint32_t adapterType, DivuVovEncryption *encryption,
                                          const char *path, uint64_t capacity, uint64_t grainSize,
                                          DivuVovProgressFunc progress, void *progressData) {
  DivuVovCreateParam param =
      NewCreateParam(adapterType, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, encryption, path, capacity);
  param.sparse.grainSize = grainSize;
  return DivuVov_Create(&param, progress, progressData);
}

DivuVovError DivuVovWrap_CreateMonoFlat(uint32_t adapterType, DivuVovEncryption *encryption,
                                        const char *path, uint64_t capacity, bool preallocate,
                                        DivuVovProgressFunc progress, void *progressData) {
  DivuVovCreateParam param =
      NewCreateParam(adapterType, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, encryption, path, capacity);
  // preallocate selects the zeroed kind of preallocation; without it space is allocated on demand.
  param.monolithicFlat.allocation =
      preallocate ? DIVUVOV_ALLOC_ZERO_PREALLOCATED : DIVUVOV_ALLOC_ON_DEMAND;
  return DivuVov_Create(&param, progress, progressData);
}

DivuVovError DivuVovWrap_CreateTwoGBSparse(uint32_t adapterType, DivuVovEncryption *encryption,
                                           const char *path, uint64_t capacity, uint64_t grainSize,
                                           DivuVovProgressFunc progress, void *progressData) {
  DivuVovCreateParam param =
      NewCreateParam(adapterType, DIVUVOV_CREATETYPE_TWOGB_SPARSE, encryption, path, capacity);
  param.sparse.grainSize = grainSize;
  return DivuVov_Create(&param, progress, progressData);
}

DivuVovError DivuVovWrap_CreateTwoGBFlat(uint32_t adapterType, DivuVovEncryption *encryption,
                                         const char *path, uint64_t capacity, bool preallocate,
                                         DivuVovProgressFunc progress, void *progressData) {
  DivuVovCreateParam param =
      NewCreateParam(adapterType, DIVUVOV_CREATETYPE_TWOGB_FLAT, encryption, path, capacity);
  // This disk kind takes the flag itself, where the monolithic flat one needs it turned into an
  // allocation kind.
  param.twoGbFlat.preallocate = preallocate;
  return DivuVov_Create(&param, progress, progressData);
}

DivuVovError DivuVovWrap_CreateStreamOptimized(uint32_t adapterType, DivuVovEncryption *encryption,
                                               const char *path, uint64_t capacity,
                                               uint64_t grainSize, DivuVovProgressFunc progress,
                                               void *progressData) {
  DivuVovCreateParam param =
      NewCreateParam(adapterType, DIVUVOV_CREATETYPE_STREAM_OPTIMIZED, encryption, path, capacity);
  param.sparse.grainSize = grainSize;
  return DivuVov_Create(&param, progress, progressData);
}

// Allocation is fixed to on demand, so the caller chooses only the grain size, which is 32 bits
// wide here and not 64 as in the other sparse creation exports.
DivuVovError DivuVovWrap_CreateSESparse(uint32_t adapterType, DivuVovEncryption *encryption,
                                        const char *path, uint64_t capacity, uint32_t grainSize,
                                        DivuVovProgressFunc progress, void *progressData) {
  DivuVovCreateParam param =
      NewCreateParam(adapterType, DIVUVOV_CREATETYPE_SESPARSE, encryption, path, capacity);
  param.zelt.allocation = DIVUVOV_ALLOC_ON_DEMAND;
  param.zelt.grainSize = grainSize;
  param.zelt.devicePath = nullptr;
  return DivuVov_Create(&param, progress, progressData);
}

// A disk that is not thin gets scrubbed allocation here, and the grain size is fixed at 128 in
// both cases.
DivuVovError DivuVovWrap_CreateZelt(uint32_t adapterType, DivuVovEncryption *encryption,
                                    const char *path, uint64_t capacity, bool thin,
                                    DivuVovProgressFunc progress, void *progressData) {
  DivuVovCreateParam param =
      NewCreateParam(adapterType, DIVUVOV_CREATETYPE_ZELT, encryption, path, capacity);
  param.zelt.allocation = thin ? DIVUVOV_ALLOC_ON_DEMAND : DIVUVOV_ALLOC_SCRUBBED;
  param.zelt.grainSize = kZeltCopyGranularity;
  param.zelt.devicePath = nullptr;
  return DivuVov_Create(&param, progress, progressData);
}

// Copies nothing itself: it takes no source handle and ends in DivuVov_Create. It differs from
// DivuVovWrap_CreateZelt only for a disk that is not thin, which is preallocated instead of
// scrubbed.
DivuVovError DivuVovWrap_CreateZeltClone(uint32_t adapterType, DivuVovEncryption *encryption,
                                         const char *path, uint64_t capacity, bool thin,
                                         DivuVovProgressFunc progress, void *progressData) {
  DivuVovCreateParam param =
      NewCreateParam(adapterType, DIVUVOV_CREATETYPE_ZELT, encryption, path, capacity);
  param.zelt.allocation = thin ? DIVUVOV_ALLOC_ON_DEMAND : DIVUVOV_ALLOC_PREALLOCATED;
  param.zelt.grainSize = kZeltCopyGranularity;
  return DivuVov_Create(&param, progress, progressData);
}

// passthrough only selects the creation type; both kinds give the library the same devicePath,
// which must stay valid during the call. No allocation or grain size is set, so these keep their
// zeros from NewCreateParam.
DivuVovError DivuVovWrap_CreateRDM(uint32_t adapterType, DivuVovEncryption *encryption,
                                   const char *path, uint64_t capacity,
                                   DivuVovProgressFunc progress, void *progressData,
                                   bool passthrough, const char *devicePath) {
  DivuVovCreateParam param = NewCreateParam(
      adapterType,
      passthrough ? DIVUVOV_CREATETYPE_ZELT_PASSTHROUGH_RDM : DIVUVOV_CREATETYPE_ZELT_RDM,
      encryption, path, capacity);
  param.zelt.devicePath = devicePath;
  return DivuVov_Create(&param, progress, progressData);
}

// Starts from a record that the library fills in for a child of handle at childPath, not from
// NewCreateParam, which is why the caller is asked for neither a capacity nor a disk type.
DivuVovError DivuVovWrap_CreateChildExt(DiskHandle *handle, uint32_t adapterType,
                                        DivuVovEncryption *encryption, const char *childPath,
                                        uint32_t flags, const DivuVovWrapChildOptions *options,
                                        DivuVovProgressFunc progress, void *progressData) {
  DivuVovCreateParam param;
  DivuVovError error = DivuVov_InitChildCreateParam(handle, childPath, &param);
  if (!DivuVov_IsSuccess(error)) {
    return error;
  }
  // These fields must be set after DivuVov_InitChildCreateParam, which fills in the record.
  // ApplyFlags comes last because its flags may replace the creation type and createFlags.
  param.adapterType = adapterType;
  param.encryption = encryption;
  ApplyFlags(&param, flags, options);
  return DivuVov_CreateChild(handle, &param, progress, progressData);
}

// With flags 0 and null options ApplyFlags changes nothing, so the child keeps the type and
// creation flags the library filled in.
DivuVovError DivuVovWrap_CreateChild(DiskHandle *handle, uint32_t adapterType,
                                     DivuVovEncryption *encryption, const char *childPath,
                                     DivuVovProgressFunc progress, void *progressData) {
  return DivuVovWrap_CreateChildExt(handle, adapterType, encryption, childPath, 0, nullptr,
                                    progress, progressData);
}

DivuVovError DivuVovWrap_CloneTwoGBSparse(DiskHandle *handle, uint32_t adapterType,
                                          DivuVovEncryption *encryption, const char *path,
                                          uint64_t capacity, uint64_t grainSize,
                                          DivuVovProgressFunc progress, void *progressData) {
  return CloneSparse(handle, adapterType, DIVUVOV_CREATETYPE_TWOGB_SPARSE, encryption, path,
                     capacity, grainSize, progress, progressData);
}

DivuVovError DivuVovWrap_CloneTwoGBFlat(DiskHandle *handle, uint32_t adapterType,
                                        DivuVovEncryption *encryption, const char *path,
                                        uint64_t capacity, bool preallocate,
                                        DivuVovProgressFunc progress, void *progressData) {
  DivuVovCreateParam param =
      NewCreateParam(adapterType, DIVUVOV_CREATETYPE_TWOGB_FLAT, encryption, path, capacity);
  param.twoGbFlat.preallocate = preallocate;
  return DivuVov_Clone(handle, &param, progress, progressData);
}

// One export covers two disk kinds: grainSize counts only for a sparse copy and preallocate only
// for a flat one, and the argument that does not apply is ignored.
DivuVovError DivuVovWrap_CloneMono(DiskHandle *handle, uint32_t adapterType,
                                   DivuVovEncryption *encryption, const char *path,
                                   uint64_t capacity, bool flat, bool preallocate,
                                   uint64_t grainSize, DivuVovProgressFunc progress,
                                   void *progressData) {
  if (!flat) {
    return CloneSparse(handle, adapterType, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, encryption, path,
                       capacity, grainSize, progress, progressData);
  }
  DivuVovCreateParam param =
      NewCreateParam(adapterType, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, encryption, path, capacity);
  param.monolithicFlat.allocation =
      preallocate ? DIVUVOV_ALLOC_ZERO_PREALLOCATED : DIVUVOV_ALLOC_ON_DEMAND;
  return DivuVov_Clone(handle, &param, progress, progressData);
}

DivuVovError DivuVovWrap_CloneStreamOptimized(DiskHandle *handle, uint32_t adapterType,
                                              DivuVovEncryption *encryption, const char *path,
                                              uint64_t capacity, uint64_t grainSize,
                                              DivuVovProgressFunc progress, void *progressData) {
  return CloneSparse(handle, adapterType, DIVUVOV_CREATETYPE_STREAM_OPTIMIZED, encryption, path,
                     capacity, grainSize, progress, progressData);
}

// The caller names the allocation kind directly. With the seSparse flag and options, ApplyFlags
// replaces both the disk type and this allocation; otherwise the grain size stays 0.
DivuVovError DivuVovWrap_CloneZeltEx2(DiskHandle *handle, uint32_t adapterType,
                                      DivuVovEncryption *encryption, const char *path,
                                      uint64_t capacity, uint32_t allocation, uint32_t flags,
                                      const DivuVovWrapChildOptions *options,
                                      DivuVovProgressFunc progress, void *progressData) {
  DivuVovCreateParam param =
      NewCreateParam(adapterType, DIVUVOV_CREATETYPE_ZELT, encryption, path, capacity);
  param.zelt.allocation = allocation;
  ApplyFlags(&param, flags, options);
  return DivuVov_Clone(handle, &param, progress, progressData);
}

// Reduces the choice of allocation to thin or scrubbed and sets no flags, so the copy keeps the
// zelt type.
DivuVovError DivuVovWrap_CloneZeltExt(DiskHandle *handle, uint32_t adapterType,
                                      DivuVovEncryption *encryption, const char *path,
                                      uint64_t capacity, bool thin, DivuVovProgressFunc progress,
                                      void *progressData) {
  return DivuVovWrap_CloneZeltEx2(handle, adapterType, encryption, path, capacity,
                                  thin ? DIVUVOV_ALLOC_ON_DEMAND : DIVUVOV_ALLOC_SCRUBBED, 0,
                                  nullptr, progress, progressData);
}

// Copies into a child disk. options serves two ends: parentPath is read whenever options is given,
// even with no flags, while grainSize counts only together with the seSparse flag.
DivuVovError DivuVovWrap_CloneChildZeltExt(DiskHandle *handle, uint32_t adapterType,
                                           DivuVovEncryption *encryption, const char *path,
                                           uint64_t capacity, uint32_t flags,
                                           const DivuVovWrapChildOptions *options,
                                           DivuVovProgressFunc progress, void *progressData) {
  DivuVovCreateParam param =
      NewCreateParam(adapterType, DIVUVOV_CREATETYPE_ZELT_SPARSE, encryption, path, capacity);
  // Runs after the type is set, since the seSparse flag has to replace the ZELT_SPARSE type chosen
  // above.
  ApplyFlags(&param, flags, options);
  return DivuVov_CloneChild(handle, options != nullptr ? options->parentPath : nullptr, &param,
                            progress, progressData, false);
}

// Null options mean that DivuVov_CloneChild gets a null parent path; a caller who wants to name
// the parent needs DivuVovWrap_CloneChildZeltExt.
DivuVovError DivuVovWrap_CloneChildZelt(DiskHandle *handle, uint32_t adapterType,
                                        DivuVovEncryption *encryption, const char *path,
                                        uint64_t capacity, DivuVovProgressFunc progress,
                                        void *progressData) {
  return DivuVovWrap_CloneChildZeltExt(handle, adapterType, encryption, path, capacity, 0, nullptr,
                                       progress, progressData);
}

}  // extern "C"
