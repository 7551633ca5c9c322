/*
 * Creation of new disks: the create parameters and their accessor, the create log, the extent
 * layout of every create type, and the stamps a new disk gets once its files exist.
 */
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "changeTracker.h"
#include "descriptor.h"
#include "deviceCreate.h"
#include "diskCreateInt.h"
#include "diskGeometry.h"
#include "diskHandleInt.h"
#include "diskLinkInt.h"
#include "divuVovEncryption.h"
#include "divuVovInt.h"
#include "file.h"
#include "fileIO.h"
#include "keySafe.h"
#include "log.h"
#include "partition.h"
#include "sparse.h"
#include "strutil.h"
#include "unicodeTypes.h"
#include "util.h"

namespace {

// Turns a create request into the files of a new disk and stamps the result with its identity.
// DivuVov_Create runs the checks in DivuVovCreateInt, which lets DivuVovBuildExtents translate the
// create type into a list of extents, hands that list to the link layer as a custom record, and
// then reopens the disk to write its content ids, uuid, geometry and adapter. The caller's param
// is shared state along the way: logging and layout may fill in its allocation or capacity, so
// later steps must read it again. DivuVovExtentList owns the names and legacy records the link
// record points to and has to outlive the create. If stamping fails, the files this create made
// are removed by name. The two Init functions prepare a param for a child or a clone of an open
// disk.
constexpr uint32_t kNewContentID = 0xfffffffe;
// Stamped as the parent content id by StampNewDisk, so a disk fresh from DivuVovCreateInt names no
// parent.
constexpr uint32_t kNoParentContentID = 0xffffffff;
// In sectors of 512 bytes, so 128 is 64 KiB. GrainOrDefault falls back to it when a caller leaves
// the grain at zero.
constexpr uint64_t kDefaultGrainSectors = 128;
constexpr uint64_t kSplitThresholdSectors = 0x76c00000; /* 950 GiB */
// 0xff000000 sectors are 2040 GiB. It is used for split disks above the threshold when the file
// system accepts a file of that size.
constexpr uint64_t kLargeSplitExtentSectors = 0xff000000;
// 0x1fc00000 sectors are 254 GiB, the extent size for split disks above the threshold when the
// file system refuses the large extent.
constexpr uint64_t kFallbackSplitExtentSectors = 0x1fc00000;
// 0x3ff800 sectors are 2047 MiB, one short of 2 GiB. Legacy sparse disks are cut at this fixed
// size whatever the caller's options say.
constexpr uint64_t kLegacyExtentSectors = 0x3ff800;
// A count of sectors, equal to 2 TiB. Both device layouts refuse a capacity at or above it, so the
// largest device they take has 4294967295 sectors.
constexpr uint64_t kDeviceCapacityLimit = 1ull << 32;
// 8192 sectors are 4 MiB. A passthrough mapping gets this capacity when neither the caller nor the
// device supplies one.
constexpr uint32_t kPassthroughRdmMinimumSectors = 8192;

/* Extent description access and the legacy usage codes. */
constexpr uint32_t kAccessReadWrite = 2;
constexpr uint32_t kSparseNew = SPARSE_HEADER_MODE_SPARSE;
constexpr uint32_t kSparseLegacy = SPARSE_HEADER_MODE_LEGACY;

DivuVovError Inval() {
  return Fail(DIVUVOV_INVAL);
}

/* Whether the file system under fileName takes a file of bytes. */
bool FileSystemTakes(const char *fileName, uint64_t bytes) {
  // Passed to DivuVovSplitExtentSize as its callback, which keeps the size arithmetic there apart
  // from the question to the file system.
  return File_SupportsFileSize(fileName, bytes);
}

}  // namespace

/*
 * The accessor.
 */

void DivuVov_ApplyCreateOptions(DivuVovCreateParam *param, DivuVovCreateParamQuery *query) {
  if (query == nullptr) {
    return;
  }
  // The inputs are copied out because the whole query is cleared next. On return the bits name the
  // requests that were served, so a caller can tell a field the create type lacks from one that is
  // zero. When both the set and the get bit of a field are given, the set wins and the get bit
  // stays clear.
  uint32_t requests = query->bits;
  uint64_t newCapacity = query->capacity;
  const char *newFileName = query->fileName;
  uint64_t newGrain = query->grainSize;
  *query = DivuVovCreateParamQuery{};
  // With no param the caller still gets the cleared query back: zero capacity, null name and no
  // bits.
  if (param == nullptr) {
    return;
  }
  bool hasCapacity = false;
  bool hasFileName = false;
  bool hasGrain64 = false;
  bool hasGrain32 = false;
  uint64_t customCapacity = 0;
  // Each create type keeps its fields in its own place. Types with the common layout raise flags
  // and share the code after the switch, while the others answer here and may return at once.
  switch (param->createType) {
    case DIVUVOV_CREATETYPE_CUSTOM:
      // A custom record has no capacity of its own, so the answer is the sum of its extent
      // lengths: extents of 4000 and 1000 sectors give 5000. For the same reason a request to set
      // the capacity goes unserved and its bit stays clear.
      for (uint32_t index = 0; index < param->custom.numExtents && param->custom.extents; index++) {
        customCapacity += param->custom.extents[index].length;
      }
      if ((requests & DIVUVOV_CREATE_GET_CAPACITY) != 0) {
        query->capacity = customCapacity;
        query->bits |= DIVUVOV_CREATE_GET_CAPACITY;
      }
      if ((requests & DIVUVOV_CREATE_SET_FILENAME) != 0) {
        param->fileName = newFileName;
        query->bits |= DIVUVOV_CREATE_SET_FILENAME;
      } else if ((requests & DIVUVOV_CREATE_GET_FILENAME) != 0) {
        query->fileName = param->fileName;
        // A custom record may come without a descriptor name. The first extent's name then stands
        // in for the disk, and CustomFiles has to allow for that when it lists the descriptor.
        if (query->fileName == nullptr && param->custom.numExtents > 0 &&
            param->custom.extents != nullptr) {
          query->fileName = param->custom.extents[0].fileName;
        }
        query->bits |= DIVUVOV_CREATE_GET_FILENAME;
      }
      return;
    case DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE:
    case DIVUVOV_CREATETYPE_TWOGB_SPARSE:
    case DIVUVOV_CREATETYPE_STREAM_OPTIMIZED:
      hasCapacity = hasFileName = hasGrain64 = true;
      break;
    case DIVUVOV_CREATETYPE_MONOLITHIC_FLAT:
    case DIVUVOV_CREATETYPE_LEGACY_SPARSE:
    case DIVUVOV_CREATETYPE_TWOGB_FLAT:
      hasCapacity = hasFileName = true;
      break;
    case DIVUVOV_CREATETYPE_FULL_DEVICE:
      hasFileName = true;
      break;
    case DIVUVOV_CREATETYPE_PARTITIONED_DEVICE:
      hasFileName = true;
      // The capacity of a partitioned-device disk comes from the facts gathered about the device,
      // so it can be read here but not set.
      if ((requests & DIVUVOV_CREATE_GET_CAPACITY) != 0 && param->partitionSelection != nullptr) {
        query->capacity = param->partitionSelection->facts.capacity;
        query->bits |= DIVUVOV_CREATE_GET_CAPACITY;
      }
      break;
    case DIVUVOV_CREATETYPE_PVFS:
      hasCapacity = hasFileName = true;
      // This type keeps its grain in the pvfs part of the param, which is why it is served here
      // and not by the shared grain code below.
      if ((requests & DIVUVOV_CREATE_SET_GRAIN) != 0) {
        param->pvfs.grainSize = newGrain;
        query->bits |= DIVUVOV_CREATE_SET_GRAIN;
      } else if ((requests & DIVUVOV_CREATE_GET_GRAIN) != 0) {
        query->grainSize = param->pvfs.grainSize;
        query->bits |= DIVUVOV_CREATE_GET_GRAIN;
      }
      break;
    // Returns with no bits set, so a plugin type has neither name nor capacity as far as callers
    // can see.
    case DIVUVOV_CREATETYPE_PLUGIN:
      return;
    default:
      // These types keep their grain in the zelt part of the param. A type matched by no case
      // returns with no bits set.
      if ((param->createType >= 11 && param->createType <= 17) || param->createType == 19 ||
          param->createType == DIVUVOV_CREATETYPE_SESPARSE) {
        hasCapacity = hasFileName = hasGrain32 = true;
        break;
      }
      return;
  }
  if (hasCapacity) {
    if ((requests & DIVUVOV_CREATE_SET_CAPACITY) != 0) {
      param->capacity = newCapacity;
      query->bits |= DIVUVOV_CREATE_SET_CAPACITY;
    } else if ((requests & DIVUVOV_CREATE_GET_CAPACITY) != 0) {
      query->capacity = param->capacity;
      query->bits |= DIVUVOV_CREATE_GET_CAPACITY;
    }
  }
  // The name is stored and returned as a bare pointer. After a set, the caller's string must live
  // as long as the param is in use.
  if (hasFileName) {
    if ((requests & DIVUVOV_CREATE_SET_FILENAME) != 0) {
      param->fileName = newFileName;
      query->bits |= DIVUVOV_CREATE_SET_FILENAME;
    } else if ((requests & DIVUVOV_CREATE_GET_FILENAME) != 0) {
      query->fileName = param->fileName;
      query->bits |= DIVUVOV_CREATE_GET_FILENAME;
    }
  }
  if (hasGrain64 || hasGrain32) {
    if ((requests & DIVUVOV_CREATE_SET_GRAIN) != 0) {
      if (hasGrain64) {
        param->sparse.grainSize = newGrain;
      } else {
        // The cast keeps the low 32 bits, so a grain of 2^32 sectors or more would not survive the
        // round trip through this field.
        param->zelt.grainSize = static_cast<uint32_t>(newGrain);
      }
      query->bits |= DIVUVOV_CREATE_SET_GRAIN;
    } else if ((requests & DIVUVOV_CREATE_GET_GRAIN) != 0) {
      query->grainSize = hasGrain64 ? param->sparse.grainSize : param->zelt.grainSize;
      query->bits |= DIVUVOV_CREATE_GET_GRAIN;
    }
  }
}

/*
 * The create log.
 */

void DivuVovDumpExtentCreateParam(const DivuVovExtentCreateParam *extent) {
  // Logs the pointer even when it is null, so the log shows that an extent was expected. The type
  // decides which further fields are printed, because fields of other types hold nothing
  // meaningful.
  Log("%s: %p\n", "DivuVovDumpExtentCreateParam", static_cast<const void *>(extent));
  Log("----------------------------------\n");
  if (extent == nullptr) {
    return;
  }
  static const char *const kAccessNames[] = {"*INVALID*", "Read Only", "Read/Write", "No Access"};
  Log("backingFile: %s\n", extent->fileName != nullptr ? extent->fileName : "(null)");
  // The bound check keeps an out-of-range access value from indexing past the four names.
  Log("perm: %s\n", extent->access <= 3 ? kAccessNames[extent->access] : "*INVALID*");
  Log("hintFile: %s\n", extent->permissionHint != nullptr ? extent->permissionHint : "(null)");
  Log("length: %Lu\n", static_cast<unsigned long long>(extent->length));
  const char *typeName = "*INVALID*";
  switch (extent->type) {
    case EXTENT_TYPE_SPARSE:
      typeName = "SPARSE";
      break;
    case EXTENT_TYPE_FLAT:
      typeName = "FLAT";
      break;
    case 3:
    case 7:
    case 8:
    case 10:
    case 11:
    case 13:
    case 14:
    case 18:
      typeName = "ZELT";
      break;
    default:
      break;
  }
  Log("type: %s", typeName);
  switch (extent->type) {
    case 3:
    case 8:
    case 10:
    case 11:
    case 13:
    case 14:
    case 18:
      Log("create: %s\n", extent->create ? "TRUE" : "FALSE");
      Log("allocateOnDemand: %d\n", extent->allocation == DIVUVOV_ALLOC_ON_DEMAND ? 1 : 0);
      Log("cowGran: %d\n", static_cast<int>(extent->copyGranularity));
      Log("devicePath: '%s'\n", extent->devicePath != nullptr ? extent->devicePath : "(null)");
      return;
    case EXTENT_TYPE_SPARSE: {
      Log("grainSize: %Lu\n", static_cast<unsigned long long>(extent->grainSize));
      Log("embeddedDescSize: %Lu\n", static_cast<unsigned long long>(extent->embeddedDescSize));
      Log("sparseLegacyType: %s\n", extent->sparseLegacyType == kSparseNew      ? "NEW"
                                    : extent->sparseLegacyType == kSparseLegacy ? "LEGACY"
                                                                                : "*INVALID*");
      Log("dynamicAllocGT: %s\n", extent->dynamicAllocGT ? "TRUE" : "FALSE");
      // The pointer is untyped in the extent. BuildLegacySparse stores a SparseLegacyCreateInfo
      // there, and ordinary sparse extents leave it null.
      const auto *legacy = static_cast<const SparseLegacyCreateInfo *>(extent->legacyMagic);
      if (legacy == nullptr) {
        Log("legacyMagic: (NULL)\n");
        return;
      }
      // The field has a fixed size and may be filled to its last byte without a terminator, since
      // BuildLegacySparse copies with the full field size. Bounding the length keeps the read
      // inside the field.
      std::string driveType(legacy->driveType,
                            strnlen(legacy->driveType, sizeof legacy->driveType));
      Log("legacyMagic.isRoot: %s\n", legacy->isRoot ? "TRUE" : "FALSE");
      Log("legacyMagic.generation: %d\n", static_cast<int>(legacy->generation));
      Log("legacyMagic.driveType: %s\n", driveType.c_str());
      Log("legacyMagic.virtualHWVersion: %d\n", static_cast<int>(legacy->virtualHWVersion));
      Log("legacyMagic.toolsVersion: %d\n", static_cast<int>(legacy->toolsVersion));
      Log("legacyMagic.diskNum: %d\n", static_cast<int>(legacy->diskNum));
      Log("legacyMagic.numDisks: %d\n", static_cast<int>(legacy->numDisks));
      // A root record carries the disk's geometry. A record with a parent carries the parent's
      // name instead, so just one of the two groups is printed.
      if (legacy->isRoot) {
        Log("legacyMagic.totalCylinders: %d\n", static_cast<int>(legacy->totalCylinders));
        Log("legacyMagic.totalHeads: %d\n", static_cast<int>(legacy->totalHeads));
        Log("legacyMagic.totalSectors: %d\n", static_cast<int>(legacy->totalSectors));
      } else {
        std::string parent(legacy->parentFileName,
                           strnlen(legacy->parentFileName, sizeof legacy->parentFileName));
        Log("legacyMagic.parentGeneration: %d\n", static_cast<int>(legacy->parentGeneration));
        Log("legacyMagic.parentFileName: %s\n", parent.c_str());
      }
      Log("legacyMagic.totalCapacity: %d\n", static_cast<int>(legacy->totalCapacity));
      Log("legacyMagic.singleCOWDiskSize: %d\n", static_cast<int>(legacy->singleCOWDiskSize));
      return;
    }
    case EXTENT_TYPE_FLAT:
      Log("allocate: %s\n", DivuVov_ZeltAllocTypeName(extent->allocation));
      Log("create: %s\n", extent->create ? "TRUE" : "FALSE");
      Log("backingFileOffset: %Lu\n", static_cast<unsigned long long>(extent->backingFileOffset));
      return;
    default:
      return;
  }
}

// Logs a create request in one line, after one block per extent for custom records. It can also
// change the param: a zero allocation of a monolithic flat disk is replaced here. DivuVovCreateInt
// depends on that, as DivuVovBuildExtents passes the value on unchecked. The child form leaves out
// capacity, adapter and object type.
void DivuVovLogCreateParam(DivuVovCreateParam *param, bool childForm) {
  if (param == nullptr) {
    return;
  }
  DivuVovCreateParamQuery query = {};
  query.bits = DIVUVOV_CREATE_GET_CAPACITY | DIVUVOV_CREATE_GET_FILENAME | DIVUVOV_CREATE_GET_GRAIN;
  // Going through the accessor gives name, capacity and grain for whatever the type is. Values the
  // type lacks stay zero or null, and the code below copes with both.
  DivuVov_ApplyCreateOptions(param, &query);
  char *typeName = DivuVov_CreateTypeNameUnchecked(param->createType);
  std::string typeText = typeName != nullptr ? typeName : "unknown";
  free(typeName);
  std::string adapterText = "Invalid";
  // Names are looked up just for adapter values in the range from IDE to LEGACYORN. NONE lies
  // outside it and gets its own word, and other values are logged as Invalid instead of being
  // passed to the lookup.
  if (param->adapterType >= DIVUVOV_ADAPTER_IDE &&
      param->adapterType <= DIVUVOV_ADAPTER_LEGACYORN) {
    char *name = DivuVov_AdapterTypeName(param->adapterType);
    adapterText = name;
    free(name);
  } else if (param->adapterType == DIVUVOV_ADAPTER_NONE) {
    adapterText = "none";
  }
  // The capacity is in sectors while the formatter takes bytes, hence the factor of 512. 2097152
  // sectors become 1073741824 bytes.
  char *sizeText = StrUtil_FormatSize(query.capacity * 512);

  if (param->createType == DIVUVOV_CREATETYPE_CUSTOM && param->custom.extents != nullptr) {
    for (uint32_t index = 0; index < param->custom.numExtents; index++) {
      DivuVovDumpExtentCreateParam(&param->custom.extents[index]);
    }
  }
  // The buffer is fixed, and snprintf cuts what does not fit, so a very long device path shows up
  // shortened in the log but does no harm.
  char kindText[256] = "";
  switch (param->createType) {
    case DIVUVOV_CREATETYPE_CUSTOM:
      snprintf(kindText, sizeof kindText, "numExtents=%d",
               static_cast<int>(param->custom.numExtents));
      break;
    case DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE:
    case DIVUVOV_CREATETYPE_TWOGB_SPARSE:
    case DIVUVOV_CREATETYPE_STREAM_OPTIMIZED:
      snprintf(kindText, sizeof kindText, "grainSize=%llu",
               static_cast<unsigned long long>(param->sparse.grainSize));
      break;
    case DIVUVOV_CREATETYPE_MONOLITHIC_FLAT:
      // Zero means that no allocation was chosen. The replacement is written into the caller's
      // param and so reaches the layout step and the thin flag in StampNewDisk, not just the log
      // line.
      if (param->monolithicFlat.allocation == 0) {
        Log(CREATE_LIB_PREFIX "Invalid allocation type: switching to zeroedthick.\n");
        param->monolithicFlat.allocation = DIVUVOV_ALLOC_SCRUBBED;
      }
      snprintf(kindText, sizeof kindText, "allocateType=%s",
               DivuVov_ZeltAllocTypeName(param->monolithicFlat.allocation));
      break;
    case DIVUVOV_CREATETYPE_LEGACY_SPARSE:
      snprintf(kindText, sizeof kindText, "dynamicAllocGT=%s",
               param->legacySparse.dynamicAllocGT != 0 ? "TRUE" : "FALSE");
      break;
    case DIVUVOV_CREATETYPE_TWOGB_FLAT:
      snprintf(kindText, sizeof kindText, "allocate=%s",
               param->twoGbFlat.preallocate ? "TRUE" : "FALSE");
      break;
    case DIVUVOV_CREATETYPE_FULL_DEVICE:
      snprintf(kindText, sizeof kindText, "device='%s'",
               param->deviceName != nullptr ? param->deviceName : "(null)");
      break;
    case DIVUVOV_CREATETYPE_ZELT:
    case DIVUVOV_CREATETYPE_ZELT_SPARSE:
    case DIVUVOV_CREATETYPE_SESPARSE:
      snprintf(kindText, sizeof kindText, "cowGran=%d allocType=%d",
               static_cast<int>(param->zelt.grainSize), static_cast<int>(param->zelt.allocation));
      break;
    case DIVUVOV_CREATETYPE_ZELT_RDM:
    case DIVUVOV_CREATETYPE_ZELT_PASSTHROUGH_RDM:
    case DIVUVOV_CREATETYPE_ZELT_RAW:
      snprintf(kindText, sizeof kindText, "devicePath='%s'",
               param->zelt.devicePath != nullptr ? param->zelt.devicePath : "(null)");
      break;
    case DIVUVOV_CREATETYPE_PVFS:
      snprintf(kindText, sizeof kindText, "cowGran=%llu",
               static_cast<unsigned long long>(query.grainSize));
      break;
    default:
      break;
  }
  // Sparse and split sparse disks count as compressed when they carry an extent hint.
  // Stream-optimized disks count as compressed without one.
  bool compressed = param->createType == DIVUVOV_CREATETYPE_STREAM_OPTIMIZED ||
                    ((param->createType == DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE ||
                      param->createType == DIVUVOV_CREATETYPE_TWOGB_SPARSE) &&
                     param->sparse.extentHint != nullptr);
  const char *compressionText = compressed ? "COMPRESSED " : "";
  const char *encryptionText = param->encryption != nullptr ? "ENCRYPTED " : "";
  std::string objectText;
  // The default object type is logged as "file", and other types by the name the object library
  // gives them.
  if (param->objParams != nullptr) {
    objectText = "objType=";
    objectText += param->objParams->objectType == OBJLIB_TYPE_DEFAULT
                      ? "file"
                      : ObjLib_GetTypeName(param->objParams->objectType);
  }
  // A null name is shown as an empty path, so a param without a name can still be logged before
  // DivuVovCreateInt rejects it.
  char *display = DivuVov_DisplayPath(query.fileName != nullptr ? query.fileName : "");
  if (childForm) {
    Log(CREATE_LIB_PREFIX "CREATE CHILD: \"%s\" -- %s %s%s%s\n", display, typeText.c_str(),
        compressionText, encryptionText, kindText);
  } else {
    Log(CREATE_LIB_PREFIX "CREATE: \"%s\" -- %s capacity=%Lu (%s) adapter=%s %s%s%s %s\n", display,
        typeText.c_str(), static_cast<unsigned long long>(query.capacity), sizeText,
        adapterText.c_str(), compressionText, encryptionText, kindText, objectText.c_str());
  }
  free(display);
  free(sizeText);
}

/*
 * Object backing.
 */

DivuVovError DivuVovDefaultObjectType(const char *path, uint32_t createType, uint32_t *type) {
  // The library is asked about the directory that will hold the disk, with "." in its place when
  // no full path can be formed. The answer is then checked against the create type, and the
  // caller's variable is written just on success.
  char *full = File_FullPath(path);
  char *directory = nullptr;
  if (full != nullptr) {
    File_GetPathName(full, &directory, nullptr);
  }
  uint32_t objectType = 0;
  ObjLibError error =
      ObjLib_GetDefaultObjectType(directory != nullptr ? directory : ".", &objectType);
  free(directory);
  free(full);
  // An object library error is converted to this library's error code here, so callers can pass it
  // up unchanged.
  if (!ObjLib_IsSuccess(error)) {
    Log(CREATE_LIB_PREFIX "Failed to get the deafult object type: %s %Lu.\n",
        ObjLib_Err2String(error), static_cast<unsigned long long>(error));
    return DivuVov_MakeErrorFromObjLib(error);
  }
  // The storage's default may be a kind the create type cannot live on. That is reported as not
  // supported; no other type is tried.
  if (!DivuVov_CreateTypeAllowsKind(createType, objectType)) {
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  *type = objectType;
  return Success();
}

// Builds the object parameters a disk file is created with. A type outside the range from DEFAULT
// to FERL leaves the choice to the storage. A type inside it is taken at its word and fails when
// the create type does not allow it, with no fallback to the default.
DivuVovError DivuVovCreateObjExtParams(const char *path, uint32_t createType, uint32_t objectType,
                                       ObjLibExtParams **params) {
  *params = nullptr;
  if (objectType < OBJLIB_TYPE_DEFAULT || objectType > OBJLIB_TYPE_FERL) {
    Log("Object backing type is invalid. Figuring out the most suitable backing type...\n");
    DivuVovError error = DivuVovDefaultObjectType(path, createType, &objectType);
    if (DivuVov_IsFailure(error)) {
      Log(CREATE_LIB_PREFIX "%s : failed to determine the object type : %s (%d)",
          "DivuVovCreateObjExtParams", DivuVov_Err2String(error), static_cast<int>(error));
      return error;
    }
  } else if (!DivuVov_CreateTypeAllowsKind(createType, objectType)) {
    Log("Object backing type '%s' not supported.\n", ObjLib_GetTypeName(objectType));
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  // What is returned through params belongs to the caller from here on. It was set to null at the
  // start, so the early failures leave null behind.
  ObjLibError error = ObjLib_CreateExtParams(path, objectType, 1, nullptr, 0, 0, nullptr, params);
  if (!ObjLib_IsSuccess(error)) {
    return DivuVov_MakeErrorFromObjLib(error);
  }
  return Success();
}

// Entry for outside callers. It checks the pointers, because the internal function writes through
// params before it looks at anything else.
DivuVovError DivuVov_CreateObjExtParams(const char *path, uint32_t createType, uint32_t objectType,
                                        ObjLibExtParams **params) {
  if (path == nullptr || params == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  return DivuVovCreateObjExtParams(path, createType, objectType, params);
}

DivuVovError DivuVov_CloneObjExtParams(const DivuVovInfo *source, const char *path,
                                       uint32_t createType, uint32_t objectType,
                                       ObjLibExtParams **params) {
  // The output is cleared before the other arguments are judged, so a caller finds null there even
  // when the call is refused as invalid.
  if (params != nullptr) {
    *params = nullptr;
  }
  // At least one link is required because the source's object is identified by its first link name
  // further down.
  if (source == nullptr || source->objParams == nullptr || source->numLinks == 0 ||
      path == nullptr || params == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  /* The destination's storage decides its type, not the source's. */
  if (objectType < OBJLIB_TYPE_DEFAULT || objectType > OBJLIB_TYPE_FERL) {
    DivuVovError error = DivuVovDefaultObjectType(path, createType, &objectType);
    if (DivuVov_IsFailure(error)) {
      Log(CREATE_LIB_PREFIX "Could not get default Object Type %s:%d.\n", "lib/divuvov/diskCreate",
          __LINE__);
      return error;
    }
  } else if (!DivuVov_CreateTypeAllowsKind(createType, objectType)) {
    Log("Object backing type '%s' not supported.\n", ObjLib_GetTypeName(objectType));
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  // The source's parameters serve as the template, while the path and the object type are those of
  // the destination. The type was settled above, either by the caller or by the destination's
  // directory.
  ObjLibError error = ObjLib_CloneExtParams(source->objParams, source->linkNames[0], path,
                                            objectType, nullptr, 0, 0, nullptr, params);
  if (!ObjLib_IsSuccess(error)) {
    Log(CREATE_LIB_PREFIX "CloneExtParams failed %s:%d.\n", "lib/divuvov/diskCreate", __LINE__);
    return DivuVov_MakeErrorFromObjLib(error);
  }
  return Success();
}

/*
 * The extent list.
 */

DivuVovExtentList::~DivuVovExtentList() {
  // Frees what Add and BuildCluster duplicated for an extent. The extent hint is left alone
  // because it is borrowed from the param, and the legacy records go with the list that owns them.
  for (DivuVovExtentCreateParam &extent : extents_) {
    free(extent.fileName);
    free(extent.permissionHint);
    free(extent.devicePath);
    ObjLib_FreeExtParams(&extent.objParams);
  }
}

// Appends an extent with the defaults shared by the layouts: read/write access, to be created, own
// copies of the strings. An empty name becomes a null fileName, which is how an extent without a
// file is expressed. Finish with the returned pointer before the next Add, since growing the list
// can move the elements.
DivuVovExtentCreateParam *DivuVovExtentList::Add(const std::string &fileName, uint32_t type,
                                                 uint64_t length, const DivuVovCreateParam *param) {
  DivuVovExtentCreateParam extent = {};
  extent.fileName = fileName.empty() ? nullptr : Util_SafeStrdup(fileName.c_str());
  extent.access = kAccessReadWrite;
  extent.permissionHint =
      param->permissionHint != nullptr ? Util_SafeStrdup(param->permissionHint) : nullptr;
  extent.length = length;
  // Extents are created unless the layout says otherwise. Layouts over existing devices, zero
  // ranges and the partition table file reset this, which also keeps them out of the list
  // DivuVovFilesOf makes for cleanup.
  extent.create = true;
  extent.type = type;
  if (param->objParams != nullptr) {
    // Each extent gets its own copy because the destructor frees it per extent. Sharing the
    // param's pointer would free it several times and under the caller's feet.
    ObjLib_CopyExtParams(param->objParams, &extent.objParams);
    extent.useObjParams = extent.objParams != nullptr;
  }
  extents_.push_back(extent);
  return &extents_.back();
}

SparseLegacyCreateInfo *DivuVovExtentList::AddLegacyRecord() {
  // Records are allocated one by one, so their addresses stay put while the list grows. Extents
  // keep a bare pointer to theirs in legacyMagic, and that must stay valid until the link layer is
  // done.
  legacyRecords_.push_back(std::make_unique<SparseLegacyCreateInfo>());
  *legacyRecords_.back() = SparseLegacyCreateInfo{};
  return legacyRecords_.back().get();
}

namespace {

DivuVovExtentCreateParam *AddSparse(DivuVovExtentList *extents, const std::string &name,
                                    uint64_t length, uint64_t grain, uint64_t embedded,
                                    const DivuVovCreateParam *param) {
  // Adds an extent of the new sparse layout. An embedded size of zero means that the descriptor is
  // a file of its own. The legacy layout starts from this too and then overrides the sparse type.
  DivuVovExtentCreateParam *extent = extents->Add(name, EXTENT_TYPE_SPARSE, length, param);
  extent->grainSize = grain;
  extent->embeddedDescSize = embedded;
  extent->sparseLegacyType = kSparseNew;
  // Borrowed, not copied: the hint must outlive the extent list, and the list's destructor does
  // not free it.
  extent->extentHint = param->sparse.extentHint;
  return extent;
}

DivuVovExtentCreateParam *AddFlat(DivuVovExtentList *extents, const std::string &name,
                                  uint64_t length, uint32_t allocation, bool flatExtentFlag,
                                  const DivuVovCreateParam *param) {
  // Adds a flat extent that begins at the start of its backing file. Layouts that point into a
  // device or into the table file set the offset afterwards.
  DivuVovExtentCreateParam *extent = extents->Add(name, EXTENT_TYPE_FLAT, length, param);
  extent->backingFileOffset = 0;
  extent->allocation = allocation;
  extent->noEndWrite = flatExtentFlag;
  return extent;
}

// These three wrappers move a name built by the C helpers into a std::string and free the
// original, so the layout code has no early return on which a name could leak. An index of -1 is
// passed for a disk with one such file.
std::string RoleName(const std::string &path, int32_t index, uint32_t role) {
  char *name = DivuVovRoleFileName(path.c_str(), index, role);
  std::string result = name;
  free(name);
  return result;
}

std::string RoleNameWord(const std::string &path, const char *word) {
  char *name = DivuVovExtentFileName(path.c_str(), -1, word);
  std::string result = name;
  free(name);
  return result;
}

std::string LetterName(const std::string &path, int32_t index, const char *letter) {
  char *name = DivuVovExtentFileName(path.c_str(), index, letter);
  std::string result = name;
  free(name);
  return result;
}

// Zero stands for "not given" and becomes 128 sectors, or 64 KiB. Other values pass through
// unchecked.
uint64_t GrainOrDefault(uint64_t grain) {
  return grain != 0 ? grain : kDefaultGrainSectors;
}

DivuVovError BuildSplit(DivuVovCreateParam *param, const std::string &fullPath, bool sparse,
                        bool flatExtentFlag, DivuVovExtentList *extents) {
  // Cuts a disk into files of equal size, with the remainder in the last one. The sparse and flat
  // forms differ just in where the size limit is read from, the letter in the file name and the
  // kind of extent added.
  uint64_t capacity = param->capacity;
  uint64_t maxExtent = sparse ? param->sparse.maxExtentSize : param->twoGbFlat.maxExtentSize;
  bool single = sparse && param->sparse.singleExtent;
  uint64_t size = DivuVovSplitExtentSize(param->createType, capacity, maxExtent, single,
                                         fullPath.c_str(), FileSystemTakes);
  // A capacity of zero gives a size of zero. It has to be stopped here, because the next step
  // divides by the size.
  if (size == 0) {
    return Inval();
  }
  // Rounds up so that a remainder gets its own extent. With 10000000 sectors and a size of 4000000
  // the count is 13999999 / 4000000 = 3, and the loop makes lengths of 4000000, 4000000 and
  // 2000000.
  uint64_t count = (capacity + size - 1) / size;
  // Checked before any extent is added. 1000000 sectors with a limit of 1000 per extent would need
  // 1000 files and is refused.
  if (count > 999) {
    Log(CREATE_LIB_PREFIX "Too many extents (%Lu) for a split disk.\n",
        static_cast<unsigned long long>(count));
    return Inval();
  }
  for (uint64_t index = 0; index < count; index++) {
    // The last extent takes what is left, so the lengths add up to the capacity exactly and the
    // last one is never empty.
    uint64_t length = index + 1 < count ? size : capacity - size * index;
    int32_t number = static_cast<int32_t>(index);
    if (sparse) {
      AddSparse(extents, LetterName(fullPath, number, "s"), length,
                GrainOrDefault(param->sparse.grainSize), 0, param);
    } else {
      // Without preallocation the files grow on demand. With it they are allocated and zeroed in
      // advance.
      AddFlat(
          extents, LetterName(fullPath, number, "f"), length,
          param->twoGbFlat.preallocate ? DIVUVOV_ALLOC_ZERO_PREALLOCATED : DIVUVOV_ALLOC_ON_DEMAND,
          flatExtentFlag, param);
    }
  }
  return Success();
}

DivuVovError BuildLegacySparse(DivuVovCreateParam *param, const std::string &fullPath,
                               DivuVovExtentList *extents, const DivuVovLegacyParent *parent) {
  // Lays out a legacy disk: fixed-size extents, each paired with a record that describes the whole
  // disk and its own place in it. With a parent the disk is a child and keeps the given capacity;
  // without one it is a root whose capacity is rounded to a geometry.
  uint64_t limit = 0;
  if (param->adapterType == DIVUVOV_ADAPTER_IDE) {
    // In sectors: 0x10000000 is 128 GiB for IDE, and 0x20000000 below is 256 GiB for BusLogic.
    // Other adapters have no legacy form and are refused.
    limit = 0x10000000;
  } else if (param->adapterType == DIVUVOV_ADAPTER_BUSLOGIC) {
    limit = 0x20000000;
  } else {
    Log(CREATE_LIB_PREFIX "Invalid adapter type (%d)\n", static_cast<int>(param->adapterType));
    return Inval();
  }
  // Besides refusing big disks, this keeps the capacity within the 32 bits of totalCapacity in the
  // records.
  if (param->capacity > limit) {
    Log(CREATE_LIB_PREFIX "Too big a disk for legacy use (%Lu)\n",
        static_cast<unsigned long long>(param->capacity));
    return Inval();
  }
  uint32_t adapterClass = param->adapterType == DIVUVOV_ADAPTER_IDE ? DISKGEOMETRY_ADAPTER_IDE
                                                                    : DISKGEOMETRY_ADAPTER_SCSI;
  uint32_t rounded = 0;
  DiskGeometry geometry = {};
  // Just a root is rounded. A child must match its parent's size, so its capacity stays as given
  // and the geometry in its records stays zero.
  if (parent == nullptr) {
    if (!DiskGeometry_RoundCapacity(adapterClass, param->capacity, &rounded, &geometry) ||
        rounded == 0) {
      Log(CREATE_LIB_PREFIX "Disk is too small\n");
      return Inval();
    }
    // The rounded size is written back to the caller's param. DivuVovCreateInt copies the param
    // again after the layout so that the link record carries this value too.
    param->capacity = rounded;
  }
  uint64_t capacity = param->capacity;
  // Rounds up. For 10000000 sectors the count is 3: two extents of 4192256 sectors and a last one
  // of 10000000 - 8384512 = 1615488.
  uint64_t count = (capacity + kLegacyExtentSectors - 1) / kLegacyExtentSectors;
  for (uint64_t index = 0; index < count; index++) {
    uint64_t length =
        index + 1 < count ? kLegacyExtentSectors : capacity - kLegacyExtentSectors * index;
    char *name = DivuVovLegacyExtentFileName(fullPath.c_str(), static_cast<int32_t>(index));
    DivuVovExtentCreateParam *extent =
        AddSparse(extents, name, length, kDefaultGrainSectors, 0, param);
    free(name);
    // Overrides the type AddSparse set. This is what marks the extent as one whose legacyMagic
    // record is to be used.
    extent->sparseLegacyType = kSparseLegacy;
    extent->dynamicAllocGT = param->legacySparse.dynamicAllocGT != 0;
    SparseLegacyCreateInfo *record = extents->AddLegacyRecord();
    record->isRoot = parent == nullptr;
    if (parent != nullptr) {
      // Copies at most one byte less than the field. The record starts out zeroed, so a parent
      // name that is too long is cut but still ends in a terminator.
      strncpy(record->parentFileName, parent->fileName.c_str(), sizeof record->parentFileName - 1);
      record->parentCapacity = parent->capacity;
    }
    // diskNum counts from zero, while numDisks is the total, so the last of three records holds 2
    // and 3.
    record->diskNum = static_cast<uint32_t>(index);
    record->numDisks = static_cast<uint32_t>(count);
    record->totalCylinders = geometry.cylinders;
    record->totalHeads = geometry.heads;
    record->totalSectors = geometry.sectors;
    record->totalCapacity = static_cast<uint32_t>(capacity);
    // The whole field may be used here, so a reader must not count on a terminator.
    // DivuVovDumpExtentCreateParam bounds its read for that reason.
    strncpy(record->driveType, adapterClass == DISKGEOMETRY_ADAPTER_IDE ? "ide" : "scsi",
            sizeof record->driveType);
    // The extent borrows the record, which stays with the extent list.
    extent->legacyMagic = record;
  }
  return Success();
}

DivuVovError BuildFullDevice(DivuVovCreateParam *param, DivuVovExtentList *extents,
                             bool flatExtentFlag) {
  // Makes one flat extent that covers the whole device. The capacity comes from the device itself,
  // and the capacity in the param is not consulted.
  const char *device = param->deviceName;
  if (device == nullptr) {
    return Inval();
  }
  uint64_t capacity = 0;
  DiskGeometry physical = {};
  DiskGeometry bios = {};
  bool isIDE = false;
  DivuVovError error = DeviceCreate_GetDeviceFacts(device, &capacity, &physical, &bios, &isIDE);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // The check runs before an extent is added, so a device of 4294967296 sectors or more leaves the
  // list empty.
  if (capacity >= kDeviceCapacityLimit) {
    Log(CREATE_LIB_PREFIX "Full device disk too big (%Lu, max: %Lu)\n",
        static_cast<unsigned long long>(capacity),
        static_cast<unsigned long long>(kDeviceCapacityLimit - 1));
    return Fail(DIVUVOV_RAWTOOBIG);
  }
  // A mismatch is logged but does not stop the create: the disk keeps the adapter the caller asked
  // for. With adapter NONE there is nothing to compare.
  if (param->adapterType != DIVUVOV_ADAPTER_NONE &&
      (param->adapterType == DIVUVOV_ADAPTER_IDE) != isIDE) {
    Log(CREATE_LIB_PREFIX "Mismatched adapter type (adapter is %s, device is %s)\n",
        param->adapterType == DIVUVOV_ADAPTER_IDE ? "IDE" : "SCSI", isIDE ? "IDE" : "SCSI");
  }
  DivuVovExtentCreateParam *extent = AddFlat(extents, device, capacity, 0, flatExtentFlag, param);
  // The device already exists, so it must not be created. This also keeps it out of the files
  // removed when a later step fails.
  extent->create = false;
  return Success();
}

/* No file: the name ZERO extents carry. */
constexpr const char *kNoFileName = "*!?\\/@#$";
// Sectors reserved for one partition table in the table file. Tables sit there back to back at
// this spacing, whatever the gaps between them on the device.
constexpr uint64_t kTableAreaSectors = PARTITION_TABLE_IMAGE_SIZE / 512;

/* The extents of a partitioned-device disk laid end to end over the device, and the partition
 * tables (unselected partitions hidden) that its table file holds. */
DivuVovError BuildPartitionedDevice(DivuVovCreateParam *param, const std::string &fullPath,
                                    bool flatExtentFlag, DivuVovExtentList *extents) {
  DevicePartitionList *selection = param->partitionSelection;
  // The selection must name the device and hold its partition list. The facts are taken as they
  // stand, and the device is not read again here.
  if (selection == nullptr || selection->devicePath == nullptr ||
      selection->facts.partitionList == nullptr) {
    return Inval();
  }
  const DeviceFacts &facts = selection->facts;
  uint64_t capacity = facts.capacity;
  if (capacity >= kDeviceCapacityLimit) {
    Log(CREATE_LIB_PREFIX "Partitioned device disk too big (%Lu, max: %Lu)\n",
        static_cast<unsigned long long>(capacity),
        static_cast<unsigned long long>(kDeviceCapacityLimit - 1));
    return Fail(DIVUVOV_RAWTOOBIG);
  }
  /* Hidden entries are marked in a copy of the device's tables. */
  PartitionList copy = *facts.partitionList;
  // The struct assignment above copied just the buffer's pointer. Starting with a fresh buffer
  // before copying gives this function its own bytes, so hiding a partition does not alter the
  // caller's selection, and the guard below frees the copy and not the original.
  GrowBuf_Init(&copy.rawTables);
  GrowBuf_Copy(&facts.partitionList->rawTables, &copy.rawTables);
  struct TablesGuard {
    GrowBuf *buffer;
    ~TablesGuard() { GrowBuf_Destroy(buffer); }
  } tablesGuard{&copy.rawTables};

  // Table extents refer to this file, but its contents are collected in memory here.
  // DivuVovCreateInt writes it before the link layer runs.
  std::string tableFile = RoleNameWord(fullPath, "pt");
  uint32_t nextTable = 0;
  uint32_t nextPartition = 0;
  uint64_t tableOffset = 0;
  uint64_t position = 0;
  // Covers the device from sector 0 to its end without gaps. Take 1000 sectors, a table at 0, a
  // selected partition at 100 of 400 and an unselected one at 500 of 300, with a table area of 63.
  // The extents are then 63 from the table file, 37 zero, 400 from the device, 300 zero and 200
  // zero, 1000 together.
  while (position < capacity) {
    // Drops tables that start inside a range already covered, so nextTable points at the first
    // start not before position. This relies on the starts being in ascending order.
    while (nextTable < facts.numPartitionTables &&
           facts.partitionTableStarts[nextTable] < position) {
      nextTable++;
    }
    // Past the last partition the rest of the device is one zero extent, and the walk ends.
    if (nextPartition >= selection->numPartitions) {
      extents->Add(kNoFileName, EXTENT_TYPE_ZERO, capacity - position, param)->create = false;
      break;
    }
    const DevicePartition &partition = selection->partitions[nextPartition];
    // Rejects partitions that are out of order, overlap the last one, are empty or reach past the
    // device. The end is tested by subtraction, which cannot wrap because the start is already
    // known to be below the capacity, while start plus length could.
    if (partition.startSector < position || partition.numSectors == 0 ||
        partition.startSector >= capacity ||
        partition.numSectors > capacity - partition.startSector) {
      Log(CREATE_LIB_PREFIX "Couldn't hide partition\n");
      return Inval();
    }
    if (position < partition.startSector) {
      uint64_t upTo = partition.startSector;
      if (nextTable < facts.numPartitionTables &&
          facts.partitionTableStarts[nextTable] == position) {
        // The area is cut short when a partition begins inside it, so the partition's own sectors
        // are not covered twice.
        uint64_t length = std::min(kTableAreaSectors, partition.startSector - position);
        DivuVovExtentCreateParam *extent =
            AddFlat(extents, tableFile, length, 0, flatExtentFlag, param);
        // The table file is written separately by WritePartitionTables, so the link layer must
        // find it and not make it.
        extent->create = false;
        extent->backingFileOffset = tableOffset;
        // Advances by a full area even when the extent was cut, which keeps the tables at fixed
        // places in the file: 0, one area, two areas and so on.
        tableOffset += kTableAreaSectors;
        nextTable++;
        position += length;
        continue;
      }
      if (nextTable < facts.numPartitionTables) {
        // The gap ends at the next table or partition, whichever comes first. A table starting at
        // position was handled above and earlier ones were skipped, so upTo lies beyond position
        // and the walk moves forward.
        upTo = std::min(upTo, facts.partitionTableStarts[nextTable]);
      }
      extents->Add(kNoFileName, EXTENT_TYPE_ZERO, upTo - position, param)->create = false;
      position = upTo;
      continue;
    }
    if (partition.selected != 0) {
      DivuVovExtentCreateParam *extent =
          AddFlat(extents, selection->devicePath, partition.numSectors, 0, flatExtentFlag, param);
      extent->create = false;
      // The extent maps the partition to the same sector it has on the device, so offsets within
      // the disk equal offsets within the device.
      extent->backingFileOffset = partition.startSector;
    } else {
      // An unselected partition reads as zeros and is also hidden in the copied tables. If it
      // cannot be hidden the layout fails, because the tables would otherwise show a partition
      // whose data is not there.
      extents->Add(kNoFileName, EXTENT_TYPE_ZERO, partition.numSectors, param)->create = false;
      if (partition.partition == nullptr || !Partition_Hide(&copy, partition.partition)) {
        Log(CREATE_LIB_PREFIX "Couldn't hide partition\n");
        return Inval();
      }
    }
    position += partition.numSectors;
    nextPartition++;
  }
  // The copy may hold fewer bytes than the areas in use, so the length is capped here and the
  // resize below pads the rest with zero bytes. With two areas of 63 sectors the file image is 126
  // * 512 = 64512 bytes.
  size_t tableBytes =
      std::min<size_t>(static_cast<size_t>(tableOffset) * 512, copy.rawTables.length);
  // Without a table extent the file name stays empty, which tells DivuVovCreateInt that there is
  // no table file to write or remove.
  if (tableOffset != 0) {
    extents->partitionTableFile = tableFile;
    extents->partitionTables.assign(reinterpret_cast<const char *>(copy.rawTables.data),
                                    tableBytes);
    extents->partitionTables.resize(static_cast<size_t>(tableOffset) * 512, '\0');
  }
  return Success();
}

DivuVovError BuildCluster(DivuVovCreateParam *param, const std::string &fullPath,
                          DivuVovExtentList *extents) {
  // Lays out the types made of a single extent on cluster storage, some of them mapped to a
  // device. It may fill in the allocation and the capacity in the caller's param.
  uint32_t createType = param->createType;
  if (createType == DIVUVOV_CREATETYPE_ZELT_LEGACY ||
      createType == DIVUVOV_CREATETYPE_ZELT_LEGACY_SPARSE) {
    Log(CREATE_LIB_PREFIX ":CreateZELT: creation of legacy disks not supported\n");
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  // DivuVovLogCreateParam repairs a zero allocation for monolithic flat disks just there, so these
  // types need their own replacement. Clone params can arrive with zero when the source's kind is
  // not known.
  if (param->zelt.allocation == 0) {
    Log(CREATE_LIB_PREFIX "Invalid allocation type: switching to zeroedthick.\n");
    param->zelt.allocation = DIVUVOV_ALLOC_SCRUBBED;
  }
  bool fileNeeded = true;
  if (createType == DIVUVOV_CREATETYPE_ZELT || createType == DIVUVOV_CREATETYPE_ZELT_SPARSE ||
      createType == DIVUVOV_CREATETYPE_SESPARSE) {
    // Some object types need no separate extent file. The extent then gets an empty name, which
    // Add turns into a null fileName. The other types handled here skip the question and keep
    // fileNeeded at true.
    uint32_t objectType = param->objParams != nullptr ? param->objParams->objectType : 1;
    ObjLibError error = ObjLib_IsExtentFileRequired(objectType, &fileNeeded);
    if (!ObjLib_IsSuccess(error)) {
      Log(CREATE_LIB_PREFIX "Cannot determine if the extent file is required : %s %Lu\n",
          ObjLib_Err2String(error), static_cast<unsigned long long>(error));
      return DivuVov_MakeErrorFromObjLib(error);
    }
  }
  const char *device = param->zelt.devicePath;
  if ((createType == DIVUVOV_CREATETYPE_ZELT_RDM ||
       createType == DIVUVOV_CREATETYPE_ZELT_PASSTHROUGH_RDM ||
       createType == DIVUVOV_CREATETYPE_ZELT_RAW)) {
    if (device == nullptr) {
      return Inval();
    }
    // A capacity given by the caller wins. Otherwise the device is asked, and a failure to get its
    // facts is not an error at this point: the capacity simply stays zero.
    if (param->capacity == 0) {
      uint64_t capacity = 0;
      DiskGeometry physical = {};
      DiskGeometry bios = {};
      bool isIDE = false;
      if (DivuVov_IsSuccess(
              DeviceCreate_GetDeviceFacts(device, &capacity, &physical, &bios, &isIDE))) {
        param->capacity = capacity;
      }
      // The fallback applies to passthrough mappings alone. For the other two device types a
      // capacity of zero goes on into the extent.
      if (param->capacity == 0 && createType == DIVUVOV_CREATETYPE_ZELT_PASSTHROUGH_RDM) {
        param->capacity = kPassthroughRdmMinimumSectors;
      }
    }
  }
  DivuVovExtentCreateParam *extent = nullptr;
  switch (createType) {
    case DIVUVOV_CREATETYPE_ZELT:
    case DIVUVOV_CREATETYPE_PVFS:
      extent = extents->Add(fileNeeded ? RoleName(fullPath, -1, DIVUVOV_ROLE_FLAT) : std::string(),
                            EXTENT_TYPE_ZELT, param->capacity, param);
      break;
    case DIVUVOV_CREATETYPE_ZELT_SPARSE:
      extent = extents->Add(fileNeeded ? RoleName(fullPath, -1, DIVUVOV_ROLE_DELTA) : std::string(),
                            EXTENT_TYPE_ZELTSPARSE, param->capacity, param);
      break;
    case DIVUVOV_CREATETYPE_SESPARSE:
      extent =
          extents->Add(fileNeeded ? RoleName(fullPath, -1, DIVUVOV_ROLE_SESPARSE) : std::string(),
                       EXTENT_TYPE_SESPARSE, param->capacity, param);
      break;
    case DIVUVOV_CREATETYPE_ZELT_RDM:
    case DIVUVOV_CREATETYPE_ZELT_PASSTHROUGH_RDM:
      // The extent's file is a mapping file next to the disk, and the device it leads to is kept
      // in devicePath. The device path is duplicated because the list's destructor frees it.
      extent = extents->Add(RoleName(fullPath, -1,
                                     createType == DIVUVOV_CREATETYPE_ZELT_RDM ? DIVUVOV_ROLE_RDM
                                                                               : DIVUVOV_ROLE_RDMP),
                            EXTENT_TYPE_ZELTRDM, param->capacity, param);
      extent->devicePath = Util_SafeStrdup(device);
      break;
    case DIVUVOV_CREATETYPE_ZELT_RAW:
      // Here the device itself is the extent's file. The create flag stays set, so the cleanup
      // lists have to leave this type out by name, or a failed create would try to remove the
      // device.
      extent = extents->Add(device, EXTENT_TYPE_ZELTRAW, param->capacity, param);
      extent->devicePath = Util_SafeStrdup(device);
      break;
    default:
      return Fail(DIVUVOV_NOTSUPPORTED);
  }
  // Set in one place for the types that got this far. The default case has returned already, so
  // the pointer cannot be null here.
  extent->allocation = param->zelt.allocation;
  extent->copyGranularity = param->zelt.grainSize;
  return Success();
}

}  // namespace

uint64_t DivuVovSplitExtentSize(uint32_t createType, uint64_t numSectors, uint64_t maxExtentSize,
                                bool singleExtent, const char *fileName,
                                DivuVovSupportsFileSizeFunc supportsFileSize) {
  // The rules are tried in order: one extent for the whole disk, then the caller's limit, then the
  // configured size up to 950 GiB, then a large size the file system must agree to. A result of
  // zero means that no layout is possible, and BuildSplit refuses it.
  if (singleExtent) {
    return numSectors;
  }
  if (maxExtentSize != 0) {
    // The limit is capped at the disk, so a disk of 1000 sectors with a limit of 4000 gets one
    // extent of 1000.
    return std::min(numSectors, maxExtentSize);
  }
  if (numSectors <= kSplitThresholdSectors) {
    // Sparse and flat disks have separate configured sizes. The threshold itself still belongs to
    // this branch.
    uint64_t option = createType == DIVUVOV_CREATETYPE_TWOGB_SPARSE
                          ? divuVovMiscOptions.splitSparseExtentSectors
                          : divuVovMiscOptions.splitFlatExtentSectors;
    return std::min(numSectors, option);
  }
  /* The large extent is counted in sectors, so the file system must take it in bytes. */
  if (supportsFileSize(fileName, kLargeSplitExtentSectors * 512)) {
    // For a disk of 4 TiB this gives extents of 2040 GiB, three files in total.
    return std::min(numSectors, kLargeSplitExtentSectors);
  }
  // The same 4 TiB disk is cut into 254 GiB extents here and needs 17 files, well under the 999
  // BuildSplit allows.
  return std::min(numSectors, kFallbackSplitExtentSectors);
}

DivuVovError DivuVovBuildExtents(DivuVovCreateParam *param, const std::string &fullPath,
                                 bool flatExtentFlag, DivuVovExtentList *extents,
                                 std::string *descriptorPath,
                                 const DivuVovLegacyParent *legacyParent) {
  // Chooses the layout for a create type and fills the extent list. An empty descriptor path on
  // return means that there is no separate descriptor file, as with the single-file sparse and the
  // legacy types. The param may be changed, and after a failure the list may hold some extents,
  // which its owner then frees.
  descriptorPath->clear();
  switch (param->createType) {
    case DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE:
    case DIVUVOV_CREATETYPE_STREAM_OPTIMIZED: {
      // One file holds both the data and the descriptor, so room for the descriptor is reserved
      // inside the extent and descriptorPath stays empty.
      DivuVovExtentCreateParam *extent =
          AddSparse(extents, fullPath, param->capacity, GrainOrDefault(param->sparse.grainSize),
                    divuVovMiscOptions.embeddedDescriptorSectors, param);
      extent->streamOptimized = param->createType == DIVUVOV_CREATETYPE_STREAM_OPTIMIZED;
      return Success();
    }
    case DIVUVOV_CREATETYPE_MONOLITHIC_FLAT:
      *descriptorPath = fullPath;
      // The given path goes to the descriptor, and the data file gets a name derived from it. The
      // allocation is passed on as it stands, after DivuVovLogCreateParam has replaced a zero.
      AddFlat(extents, RoleName(fullPath, -1, DIVUVOV_ROLE_FLAT), param->capacity,
              param->monolithicFlat.allocation, flatExtentFlag, param);
      return Success();
    case DIVUVOV_CREATETYPE_LEGACY_SPARSE:
      // No descriptor path is set, so the disk is later opened through its first extent.
      return BuildLegacySparse(param, fullPath, extents, legacyParent);
    case DIVUVOV_CREATETYPE_TWOGB_SPARSE:
      *descriptorPath = fullPath;
      return BuildSplit(param, fullPath, true, flatExtentFlag, extents);
    case DIVUVOV_CREATETYPE_TWOGB_FLAT:
      *descriptorPath = fullPath;
      return BuildSplit(param, fullPath, false, flatExtentFlag, extents);
    case DIVUVOV_CREATETYPE_FULL_DEVICE:
      *descriptorPath = fullPath;
      return BuildFullDevice(param, extents, flatExtentFlag);
    case DIVUVOV_CREATETYPE_PARTITIONED_DEVICE:
      *descriptorPath = fullPath;
      return BuildPartitionedDevice(param, fullPath, flatExtentFlag, extents);
    case DIVUVOV_CREATETYPE_ZELT:
    case DIVUVOV_CREATETYPE_ZELT_SPARSE:
    case DIVUVOV_CREATETYPE_ZELT_LEGACY:
    case DIVUVOV_CREATETYPE_ZELT_LEGACY_SPARSE:
    case DIVUVOV_CREATETYPE_ZELT_RDM:
    case DIVUVOV_CREATETYPE_ZELT_PASSTHROUGH_RDM:
    case DIVUVOV_CREATETYPE_ZELT_RAW:
    case DIVUVOV_CREATETYPE_SESPARSE:
    case DIVUVOV_CREATETYPE_PVFS:
      *descriptorPath = fullPath;
      return BuildCluster(param, fullPath, extents);
    case DIVUVOV_CREATETYPE_PLUGIN:
      // DivuVovCreateInt turns this type down earlier, so the case matters for callers that build
      // a layout directly.
      Log(CREATE_LIB_PREFIX "Creating disk types backed by plugins is not supported.\n");
      return Inval();
    default:
      Log(CREATE_LIB_PREFIX "Unsupported create type (%d)\n", static_cast<int>(param->createType));
      return Inval();
  }
}

/*
 * Free space.
 */

DivuVovError DivuVovCheckFreeSpace(DivuVovCreateParam *param) {
  // Free space of a file system says nothing about disks kept in other kinds of objects, so those
  // skip the check.
  if (param->objParams != nullptr && param->objParams->objectType != OBJLIB_TYPE_DEFAULT) {
    return Success();
  }
  // In a custom record a single extent backed by another kind of object is enough to skip the
  // check for the whole disk.
  for (uint32_t index = 0; param->createType == DIVUVOV_CREATETYPE_CUSTOM &&
                           index < param->custom.numExtents && param->custom.extents;
       index++) {
    const ObjLibExtParams *objParams = param->custom.extents[index].objParams;
    if (objParams != nullptr && objParams->objectType != OBJLIB_TYPE_DEFAULT) {
      return Success();
    }
  }
  DivuVovFileSystemSpace *list = nullptr;
  bool allSupported = false;
  // The link layer works out which file systems the disk touches and how many bytes each one
  // needs. The list it returns must be freed here on success and failure alike.
  diskChainInterface.checkCreateSpace(param, &list, &allSupported);
  DivuVovError result = Success();
  if (allSupported && list != nullptr) {
    uint64_t margin = divuVovMiscOptions.freeSpaceMarginSectors;
    // Stops at the first file system that fails. Several file systems are judged one by one, with
    // the margin applied to each.
    for (DivuVovFileSystemSpace *entry = list; entry != nullptr; entry = entry->next) {
      uint64_t freeBytes = File_GetFreeSpace(entry->fileName, false);
      // The largest value is the failure mark and not a size. Without this test it would pass as
      // nearly endless free space.
      if (freeBytes == UINT64_MAX) {
        Log(CREATE_LIB_PREFIX "%s: free space check failed on %s.\n", "DivuVovCheckFreeSpace",
            entry->fileName);
        result = Inval();
        break;
      }
      // The need is rounded up and the free space down, so the comparison errs toward refusing.
      // 1000 bytes need 2 sectors, and with a margin of 100 the file system must have at least 102
      // sectors free.
      uint64_t neededSectors = (entry->bytes + 511) / 512;
      if (neededSectors + margin > freeBytes / 512) {
        Log(CREATE_LIB_PREFIX "%s: %Lu sectors needed on %s, %Lu free.\n", "DivuVovCheckFreeSpace",
            static_cast<unsigned long long>(neededSectors), entry->fileName,
            static_cast<unsigned long long>(freeBytes / 512));
        result = Fail(DIVUVOV_NOSPACE);
        break;
      }
    }
  } else {
    /* Without a verdict of the file system, tell a missing directory from a file too big. */
    const char *name = list != nullptr ? list->fileName : nullptr;
    DivuVovCreateParamQuery query = {};
    query.bits = DIVUVOV_CREATE_GET_FILENAME;
    DivuVov_ApplyCreateOptions(param, &query);
    // Prefers the name the link layer reported and falls back on the disk's own name. It may point
    // into the list, which is why the list is freed last.
    if (name == nullptr) {
      name = query.fileName;
    }
    char *full = name != nullptr ? File_FullPath(name) : nullptr;
    char *directory = nullptr;
    if (full != nullptr) {
      File_GetPathName(full, &directory, nullptr);
    }
    // An empty directory part means that the file lies in the root. If the directory does not
    // exist the caller hears that, and otherwise the disk is taken to be too big for the file
    // system.
    if (directory == nullptr || !File_IsDirectory(directory[0] != '\0' ? directory : "/")) {
      result = DivuVov_MakeErrorFromErrno(ENOENT);
    } else {
      result = Fail(DIVUVOV_TOOBIGFORFS);
    }
    free(directory);
    free(full);
  }
  DivuVov_FreeFileSystemSpace(list);
  return result;
}

DivuVovError DivuVovCreateWithChecks(DivuVovCreateParam *param, DivuVovProgressFunc progress,
                                     void *progressData) {
  // Validation comes first because the free space check and the link layer both walk the extents
  // of the record.
  DivuVovError error = diskChainInterface.validateCustomExtents(param);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // Just the first extent is looked at. Sparse cluster extents skip the free space check, and the
  // create goes ahead whatever room is left.
  bool clusterSparse = param->createType == DIVUVOV_CREATETYPE_CUSTOM &&
                       param->custom.numExtents > 0 && param->custom.extents != nullptr &&
                       (param->custom.extents[0].type == EXTENT_TYPE_ZELTSPARSE ||
                        param->custom.extents[0].type == EXTENT_TYPE_SESPARSE);
  if (!clusterSparse) {
    error = DivuVovCheckFreeSpace(param);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  return diskChainInterface.createLink(param, progress, progressData);
}

// Cleanup does as much as it can: a file that cannot be removed is logged and the loop goes on, so
// the caller's original error is not replaced.
void DivuVovRemoveFiles(const std::vector<std::string> &names) {
  for (const std::string &name : names) {
    // Files may be listed before they are made, so a name without a file is normal and is passed
    // over.
    if (name.empty() || !File_Exists(name.c_str())) {
      continue;
    }
    ObjLibError error = ObjLib_Unlink(name.c_str(), nullptr);
    if (!ObjLib_IsSuccess(error)) {
      Log(CREATE_LIB_PREFIX "Cannot remove '%s': %s\n", name.c_str(), ObjLib_Err2String(error));
    }
  }
}

/*
 * The create.
 */

namespace {

/* The files a caller's custom record makes: extents named relative to the descriptor's
 * directory, then the descriptor. */
std::vector<std::string> CustomFiles(DivuVovCreateParam *param) {
  // Lists what a caller's own record will make, so that a failed stamping can remove it. For
  // layouts built here DivuVovFilesOf does the same job.
  DivuVovCreateParamQuery query = {};
  query.bits = DIVUVOV_CREATE_GET_FILENAME;
  DivuVov_ApplyCreateOptions(param, &query);
  std::vector<std::string> names;
  char *full = query.fileName != nullptr ? File_FullPath(query.fileName) : nullptr;
  char *directory = nullptr;
  if (full != nullptr) {
    File_GetPathName(full, &directory, nullptr);
  }
  std::string base = directory != nullptr ? directory : "";
  for (uint32_t index = 0; index < param->custom.numExtents && param->custom.extents; index++) {
    const DivuVovExtentCreateParam *extent = &param->custom.extents[index];
    // Extents that existed before, zero ranges and raw devices are left out, so the cleanup does
    // not touch what this create did not make.
    if (extent->fileName == nullptr || !extent->create || extent->type == EXTENT_TYPE_ZERO ||
        extent->type == EXTENT_TYPE_ZELTRAW) {
      continue;
    }
    std::string name = extent->fileName;
    // Extent names in a record are relative to the descriptor's directory. With a descriptor in
    // /vm, "a-flat" becomes /vm/a-flat, while a name that starts with a slash is kept.
    names.push_back(name[0] == '/' || base.empty() ? name : base + "/" + name);
  }
  // Tests the param's own name and not the accessor's answer, which may be the first extent's
  // name. Without this test that extent would be listed as a descriptor, even if it is one the
  // loop left out.
  if (param->fileName != nullptr && full != nullptr) {
    names.push_back(full);
  }
  free(directory);
  free(full);
  return names;
}

/* The table file of a partitioned-device disk: made new, holding the tables at its start. */
DivuVovError WritePartitionTables(const DivuVovExtentList &extents, const char *permissionHint) {
  // Creates the file, writes the prepared tables at offset 0 and closes it. If creating fails
  // nothing is removed, but once the file is made a later failure unlinks it again.
  const char *name = extents.partitionTableFile.c_str();
  DivuVovError error = DivuVov_CreateObjectFile(name, permissionHint);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  FileIODescriptor file;
  FileIO_Init(&file);
  FileIOResult result = FileIO_Open(&file, name, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN);
  if (result != FILEIO_SUCCESS) {
    Log(CREATE_LIB_PREFIX "Couldn't open partition table backing file `%s'.\n", name);
    File_Unlink(name);
    return DivuVov_MakeErrorFromFileIO(result);
  }
  result = FileIO_Pwrite(&file, extents.partitionTables.data(), extents.partitionTables.size(), 0);
  if (result != FILEIO_SUCCESS) {
    error = DivuVov_MakeErrorFromFileIO(result);
    Log(CREATE_LIB_PREFIX "Failed to write partition table: %s (%d)\n", DivuVov_Err2String(error),
        static_cast<int>(error));
  }
  // The close runs even after a failed write, and its error counts just when the write went well,
  // so the first cause is the one reported.
  if (FileIO_Close(&file) && DivuVov_IsSuccess(error)) {
    error = DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(errno));
    Log(CREATE_LIB_PREFIX "Error while closing descriptor for \"%s\": %s (%d)\n", name,
        DivuVov_Err2String(error), static_cast<int>(error));
  }
  if (DivuVov_IsFailure(error)) {
    File_Unlink(name);
  }
  return error;
}

DivuVovError SetEntry(DiskHandle *handle, const char *key, const std::string &value) {
  return DivuVov_DBSet(handle, key, value.c_str());
}

/* The identity of the new disk: create type, content ids, change tracking, long content id,
 * uuid, geometry, thin flag and adapter. */
DivuVovError StampNewDisk(DivuVovCreateParam *param, const char *openPath,
                          const DiskGeometry &geometry, const DiskGeometry *biosGeometry) {
  // Runs once the link layer has made the files, and works through a normal handle on the new
  // disk. Each step is skipped after a failure, and the handle is closed either way. The caller
  // decides what happens to the files.
  KeySafeUserRing *ring = param->encryption != nullptr ? param->encryption->userRing : nullptr;
  DiskHandle *handle = nullptr;
  DivuVovError error = DivuVovOpenInt(openPath, true, OPEN_NOIO, ring, &handle, nullptr, nullptr);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  DivuVovInfo *info = nullptr;
  error = DivuVov_GetInfo(handle, &info);
  if (DivuVov_IsSuccess(error)) {
    // The link layer was given a custom record, so the type the caller asked for has to be written
    // back here. The param still holds it because just the link copy was changed.
    info->createType = param->createType;
    info->contentID = kNewContentID;
    info->parentContentID = kNoParentContentID;
    error = DivuVov_SetInfo(handle, info);
    DivuVov_FreeInfo(info);
  }
  // A value of 2 asks for change tracking. DivuVovCreateInt has already checked that the create
  // type supports it.
  if (DivuVov_IsSuccess(error) && param->changeTracking == 2) {
    error = DivuVov_EnableChangeTracking(handle, 0, true);
  }
  if (DivuVov_IsSuccess(error)) {
    // Derived from the same content id that was stored above. Change one and the other has to
    // follow, or the short and long ids disagree.
    error = SetEntry(handle, "longContentID", DivuVovGenerateLongContentID(kNewContentID));
  }
  if (DivuVov_IsSuccess(error)) {
    char *uuid = DivuVov_NewDiskUUIDText();
    error = SetEntry(handle, "uuid", uuid);
    free(uuid);
  }
  if (DivuVov_IsSuccess(error)) {
    error = SetEntry(handle, "geometry.cylinders", std::to_string(geometry.cylinders));
  }
  if (DivuVov_IsSuccess(error)) {
    error = SetEntry(handle, "geometry.heads", std::to_string(geometry.heads));
  }
  if (DivuVov_IsSuccess(error)) {
    error = SetEntry(handle, "geometry.sectors", std::to_string(geometry.sectors));
  }
  // BIOS geometry is known for disks on devices alone, and for other disks the three entries are
  // left out.
  if (DivuVov_IsSuccess(error) && biosGeometry != nullptr) {
    error = SetEntry(handle, "geometry.biosCylinders", std::to_string(biosGeometry->cylinders));
    if (DivuVov_IsSuccess(error)) {
      error = SetEntry(handle, "geometry.biosHeads", std::to_string(biosGeometry->heads));
    }
    if (DivuVov_IsSuccess(error)) {
      error = SetEntry(handle, "geometry.biosSectors", std::to_string(biosGeometry->sectors));
    }
  }
  // Thin covers monolithic flat and zelt disks allocated on demand. It reads the param after
  // logging and layout have replaced a zero allocation, so a defaulted disk is not marked thin.
  bool thin = (param->createType == DIVUVOV_CREATETYPE_MONOLITHIC_FLAT &&
               param->monolithicFlat.allocation == DIVUVOV_ALLOC_ON_DEMAND) ||
              (param->createType == DIVUVOV_CREATETYPE_ZELT &&
               param->zelt.allocation == DIVUVOV_ALLOC_ON_DEMAND);
  if (DivuVov_IsSuccess(error) && thin) {
    error = SetEntry(handle, "thinProvisioned", "1");
  }
  // With adapter NONE the entry is left out and not written with a placeholder.
  if (DivuVov_IsSuccess(error) && param->adapterType != DIVUVOV_ADAPTER_NONE) {
    char *name = DivuVov_AdapterTypeName(param->adapterType);
    error = SetEntry(handle, "adapterType", name);
    free(name);
  }
  // Closing can fail too and is reported when the steps before it went well. An earlier error
  // takes precedence.
  DivuVovError closed = DivuVov_Close(handle);
  return DivuVov_IsFailure(error) ? error : closed;
}

}  // namespace

// Lists the files the link layer will make for a layout built here: extents first, the descriptor
// last. Devices and zero ranges are left out, so cleanup cannot reach them. The partition table
// file is missing too, since its extents are marked as not to be created, and DivuVovCreateInt
// adds it.
std::vector<std::string> DivuVovFilesOf(DivuVovExtentList *extents,
                                        const std::string &descriptorPath) {
  std::vector<std::string> names;
  for (uint32_t index = 0; index < extents->size(); index++) {
    const DivuVovExtentCreateParam *extent = &extents->data()[index];
    if (extent->create && extent->fileName != nullptr && extent->type != EXTENT_TYPE_ZERO &&
        extent->type != EXTENT_TYPE_ZELTRAW) {
      names.push_back(extent->fileName);
    }
  }
  if (!descriptorPath.empty()) {
    names.push_back(descriptorPath);
  }
  return names;
}

// Carries a create from the raw request to a stamped disk. The order matters: arguments are
// checked before anything is written, the layout is built before the link record is filled, and
// the list of made files exists before the first file does. Helper objects undo what was added to
// the caller's param on whichever return is taken.
DivuVovError DivuVovCreateInt(DivuVovCreateParam *param, bool flatExtentFlag, bool encodingInHeader,
                              int32_t encoding, DivuVovProgressFunc progress, void *progressData) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  // Logged before the checks, so a rejected request can still be read in the log. The logger
  // accepts null and also settles a zero allocation for monolithic flat disks.
  DivuVovLogCreateParam(param, false);
  if (param == nullptr) {
    Log(CREATE_LIB_PREFIX "Invalid create param\n");
    return Inval();
  }
  if (param->createType < 1 || param->createType > 26) {
    Log(CREATE_LIB_PREFIX "Invalid create type (%d)\n", static_cast<int>(param->createType));
    return Inval();
  }
  if (param->createType == DIVUVOV_CREATETYPE_LEGACY_PLAIN ||
      param->createType == DIVUVOV_CREATETYPE_LEGACY_SAFE_RAW) {
    Log(CREATE_LIB_PREFIX "Unsupported create type (%d)\n", static_cast<int>(param->createType));
    return Inval();
  }
  // NONE is the highest value accepted, so a disk without an adapter passes here and gets no
  // adapter entry later.
  if (param->adapterType < DIVUVOV_ADAPTER_IDE || param->adapterType > DIVUVOV_ADAPTER_NONE) {
    Log(CREATE_LIB_PREFIX "Invalid adapter type (%d)\n", static_cast<int>(param->adapterType));
    return Inval();
  }
  if (param->changeTracking > 2) {
    Log(CREATE_LIB_PREFIX "Requested change tracking type %d is not supported\n",
        static_cast<int>(param->changeTracking));
    return Inval();
  }
  // Refused before files exist. Otherwise StampNewDisk would find out on the finished disk and
  // have to remove it.
  if (param->changeTracking == 2 &&
      !DivuVov_CreateTypeHasAttribute(param->createType, DIVUVOV_CTA_CHANGE_TRACKING)) {
    Log(CREATE_LIB_PREFIX "Change tracking not supported for disk type %d\n",
        static_cast<int>(param->createType));
    return Inval();
  }
  DivuVovEncryption *encryption = param->encryption;
  bool madeKeyList = false;
  if (encryption != nullptr) {
    // An empty ring counts as no ring: the disk could be neither encrypted nor opened again for
    // stamping.
    if (encryption->userRing == nullptr || KeySafeUserRing_IsEmpty(encryption->userRing)) {
      Log(CREATE_LIB_PREFIX "No key to encrypt the new disk with.\n");
      return Fail(DIVUVOV_NOKEY);
    }
    // The chosen cipher is stored in the caller's encryption record and stays there after the
    // call.
    if (encryption->cipher == nullptr) {
      const CryptoCipher *cipher = nullptr;
      KeySafeError keySafeError =
          KeySafeUserRing_GetAppropriateCipher(encryption->userRing, &cipher);
      if (keySafeError != KEYSAFE_ERROR_SUCCESS) {
        return DivuVov_MakeError(DIVUVOV_KEYSAFE, static_cast<uint32_t>(keySafeError), 0);
      }
      encryption->cipher = cipher;
    }
    // A key list made here serves this create alone. The flag tells the guard below to free it and
    // to reset the caller's pointer, while a list the caller brought is left in place.
    if (encryption->keyList == nullptr) {
      encryption->keyList = DivuVovKeyList_Create();
      madeKeyList = true;
    }
  }
  struct KeyListGuard {
    DivuVovEncryption *encryption;
    bool made;
    ~KeyListGuard() {
      if (made) {
        DivuVovKeyList_Free(encryption->keyList);
        encryption->keyList = nullptr;
      }
    }
  } keyListGuard{encryption, madeKeyList};

  if (param->createType == DIVUVOV_CREATETYPE_PLUGIN) {
    Log(CREATE_LIB_PREFIX "Creating disk types backed by plugins is not supported.\n");
    return Inval();
  }

  DivuVovCreateParamQuery query = {};
  query.bits = DIVUVOV_CREATE_GET_CAPACITY | DIVUVOV_CREATE_GET_FILENAME;
  DivuVov_ApplyCreateOptions(param, &query);
  // The name is needed for the object parameters and for the paths of the files, so a disk without
  // one is refused here.
  if (query.fileName == nullptr || query.fileName[0] == '\0') {
    Log(CREATE_LIB_PREFIX "Invalid create param\n");
    return Inval();
  }
  std::string fileName = query.fileName;

  bool madeObjParams = false;
  // The object parameters made here are stored in the caller's param for the length of the call.
  // The flag tells the guard object whether they came from this call or from the caller.
  if (param->objParams == nullptr) {
    DivuVovError error =
        DivuVovCreateObjExtParams(fileName.c_str(), param->createType, 0, &param->objParams);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    madeObjParams = true;
  }
  DivuVovMadeObjParams objParamsGuard(param, madeObjParams);

  uint32_t objectType = param->objParams->objectType;
  if (objectType < OBJLIB_TYPE_DEFAULT || objectType > OBJLIB_TYPE_FERL) {
    Log("Object backing type invalid.\n");
    return Inval();
  }
  if (param->objParams->objectClass < 1 || param->objParams->objectClass > 3) {
    Log("Invalid object class.\n");
    return Inval();
  }
  Log(CREATE_LIB_PREFIX "CREATE: Creating disk backed by '%s'\n",
      objectType == OBJLIB_TYPE_DEFAULT ? "file" : ObjLib_GetTypeName(objectType));

  // The types left out take their size from their extents or from a device, so a capacity of zero
  // in the param is not an error for them. Their geometry starts as zero and may be filled in
  // further down.
  bool hasCapacity = param->createType != DIVUVOV_CREATETYPE_CUSTOM &&
                     param->createType != DIVUVOV_CREATETYPE_FULL_DEVICE &&
                     param->createType != DIVUVOV_CREATETYPE_PARTITIONED_DEVICE &&
                     param->createType != DIVUVOV_CREATETYPE_ZELT_RDM &&
                     param->createType != DIVUVOV_CREATETYPE_ZELT_PASSTHROUGH_RDM &&
                     param->createType != DIVUVOV_CREATETYPE_ZELT_RAW;
  DiskGeometry geometry = {};
  // Serves two purposes: it rejects sizes no geometry can describe, and it provides the geometry
  // that is stamped unless the caller's replaces it.
  if (hasCapacity && !DiskGeometry_FromCapacity(param->adapterType, query.capacity, &geometry)) {
    Log(CREATE_LIB_PREFIX "Invalid disk size of %Lu sectors specified\n",
        static_cast<unsigned long long>(query.capacity));
    return Inval();
  }

  char *fullText = File_FullPath(fileName.c_str());
  if (fullText == nullptr) {
    return Inval();
  }
  std::string fullPath = fullText;
  free(fullText);

  /* The link layer creates from a custom record: a caller's custom record passes through. */
  DivuVovExtentList extents;
  std::string descriptorPath;
  // Work is done on a copy so that the param keeps its real create type, which StampNewDisk needs
  // afterwards.
  DivuVovCreateParam linkParam = *param;
  if (param->createType != DIVUVOV_CREATETYPE_CUSTOM) {
    DivuVovError error =
        DivuVovBuildExtents(param, fullPath, flatExtentFlag, &extents, &descriptorPath);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    // Copied a second time because the layout may have changed the capacity or the allocation in
    // the param.
    linkParam = *param;
    linkParam.createType = DIVUVOV_CREATETYPE_CUSTOM;
    memset(&linkParam.custom, 0, sizeof linkParam.custom);
    linkParam.custom.numExtents = extents.size();
    // The record borrows the extent array and the descriptor path. Nothing may be added to the
    // list, nor the path changed, until the create and the stamping are done.
    linkParam.custom.extents = extents.data();
    // Null tells the link layer that there is no descriptor file of its own, as with embedded
    // descriptors and legacy disks.
    linkParam.fileName = descriptorPath.empty() ? nullptr : descriptorPath.c_str();
  }
  // Set outside the branch, so a caller's custom record gets the encoding as well.
  linkParam.custom.encodingInHeader = encodingInHeader;
  linkParam.custom.encoding = encoding;
  /* The disk's geometry: the caller's, when it gives one, for disks not on devices. */
  if (param->geometry.sectors != 0 && param->createType != DIVUVOV_CREATETYPE_FULL_DEVICE &&
      param->createType != DIVUVOV_CREATETYPE_PARTITIONED_DEVICE) {
    // A sector count of zero means that the caller gave no geometry. Other values replace the
    // computed one without further checks.
    geometry =
        DiskGeometry{param->geometry.cylinders, param->geometry.heads, param->geometry.sectors};
  }
  DiskGeometry biosGeometry = {};
  bool deviceGeometry = false;
  if (param->createType == DIVUVOV_CREATETYPE_FULL_DEVICE && param->deviceName != nullptr) {
    uint64_t capacity = 0;
    bool isIDE = false;
    // The device is asked again for its geometry, since the layout step kept just the capacity. If
    // that fails no BIOS entries are stamped, but the create goes on.
    deviceGeometry = DivuVov_IsSuccess(DeviceCreate_GetDeviceFacts(
        param->deviceName, &capacity, &geometry, &biosGeometry, &isIDE));
  }
  if (param->createType == DIVUVOV_CREATETYPE_PARTITIONED_DEVICE &&
      param->partitionSelection != nullptr) {
    // These facts were gathered when the partitions were selected, so the device need not be read
    // again.
    geometry = param->partitionSelection->facts.physicalGeometry;
    biosGeometry = param->partitionSelection->facts.biosGeometry;
    deviceGeometry = true;
  }

  std::vector<std::string> madeFiles = param->createType == DIVUVOV_CREATETYPE_CUSTOM
                                           ? CustomFiles(param)
                                           : DivuVovFilesOf(&extents, descriptorPath);
  if (!extents.partitionTableFile.empty()) {
    // Written ahead of the create because the table extents are marked as existing, and the link
    // layer expects to find the file.
    DivuVovError error = WritePartitionTables(extents, param->permissionHint);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    // Added by hand because DivuVovFilesOf skips extents that are not to be created, yet this call
    // did make the file.
    madeFiles.insert(madeFiles.begin(), extents.partitionTableFile);
  }
  DivuVovError error = DivuVovCreateWithChecks(&linkParam, progress, progressData);
  // The table file was written here and not by the link layer, so it is taken back here when the
  // link layer fails.
  if (DivuVov_IsFailure(error) && !extents.partitionTableFile.empty()) {
    DivuVovRemoveFiles({extents.partitionTableFile});
  }
  if (DivuVov_IsFailure(error)) {
    return error;
  }

  // A disk is opened through its descriptor. Without one, as with a monolithic sparse or legacy
  // disk, its first extent is opened instead.
  std::string openPath = linkParam.fileName != nullptr     ? linkParam.fileName
                         : linkParam.custom.numExtents > 0 ? linkParam.custom.extents[0].fileName
                                                           : fullPath;
  error = StampNewDisk(param, openPath.c_str(), geometry, deviceGeometry ? &biosGeometry : nullptr);
  if (DivuVov_IsFailure(error)) {
    Log(CREATE_LIB_PREFIX "Encountered error in DivuVovPostCreate, unlinking disk: %s.\n",
        DivuVov_Err2String(error));
    /* Only what this create made goes, by name, even when the new disk does not open. */
    DivuVovRemoveFiles(madeFiles);
    return error;
  }
  return Success();
}

/*
 * Public entries.
 */

DivuVovError DivuVov_Create(DivuVovCreateParam *param, DivuVovProgressFunc progress,
                            void *progressData) {
  // The encoding is stored with the disk so that its names can be read back later. An encoding the
  // library does not know is refused before any work is done.
  StringEncoding encoding = Unicode_GetCurrentEncoding();
  if (!Unicode_IsEncodingValid(encoding)) {
    Log(CREATE_LIB_PREFIX "%s : Current system encoding not supported.\n", "DivuVov_Create");
    return Fail(DIVUVOV_ENCODING);
  }
  // Public creates clear the flat extent flag and ask for the encoding to be put in the header.
  // Internal callers of DivuVovCreateInt can choose otherwise.
  return DivuVovCreateInt(param, false, true, encoding, progress, progressData);
}

// Prepares a param for a child disk from its open parent, without creating anything. The child
// takes over the parent's capacity, while its type depends on the parent's type and on what the
// file system at childPath can hold. The adapter type is left at zero.
DivuVovError DivuVov_InitChildCreateParam(DiskHandle *parent, const char *childPath,
                                          DivuVovCreateParam *param) {
  if (param == nullptr) {
    return Inval();
  }
  // Cleared before the parent is asked, so after a failure the caller holds a zeroed param and not
  // its old contents.
  memset(param, 0, sizeof *param);
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_GetInfo(parent, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  uint64_t grain = divuVovMiscOptions.defaultChildGrainSectors;
  if (grain == 0) {
    grain = kDefaultGrainSectors;
  }
  // Copied out because the info is freed next.
  uint64_t capacity = info->capacity;
  uint32_t parentType = info->createType;
  DivuVov_FreeInfo(info);
  bool asked = false;
  bool wholeFileFits = false;
  if (DivuVov_CreateTypeHasAttribute(parentType, DIVUVOV_CTA_CREATE_PARAMS) && childPath) {
    asked = true;
    uint64_t grainBytes = grain * 512;
    // Estimates the table overhead in sectors at 8 bytes per grain. With a grain of 128 sectors,
    // 2097152 sectors hold 16384 grains, whose 131072 bytes are 256 sectors. The formula gives the
    // same: 2097152 / 65536 = 32, times 8.
    uint64_t tables = 8 * ((capacity + grainBytes - 1) / grainBytes);
    // Asks for the worst case, a child in which every grain has been written, because a sparse
    // file can grow to that size.
    wholeFileFits = File_SupportsFileSize(childPath, (capacity + tables) * 512);
  }
  // A legacy parent gets a legacy child no matter what fits. Otherwise one file is used when the
  // file system takes it, and a split disk when it does not or when it could not be asked, for
  // instance without a path.
  if (DivuVov_CreateTypeHasAttribute(parentType, DIVUVOV_CTA_LEGACY)) {
    param->createType = DIVUVOV_CREATETYPE_LEGACY_SPARSE;
  } else if (asked && wholeFileFits) {
    param->createType = DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE;
    param->sparse.grainSize = grain;
  } else {
    param->createType = DIVUVOV_CREATETYPE_TWOGB_SPARSE;
    param->sparse.grainSize = grain;
  }
  // The pointer is kept and the text is not copied, so childPath must live as long as the param.
  param->fileName = childPath;
  param->capacity = capacity;
  param->objParams = nullptr;
  return Success();
}

// Prepares a param for a copy of an open disk. Mode 1 keeps the source's type and adapter, mode 2
// uses the ones passed in, and mode 3 hands over to the child function and ignores the adapter,
// type, allocation and encryption arguments.
DivuVovError DivuVov_InitCloneCreateParam(DiskHandle *handle, uint32_t mode, const char *path,
                                          uint32_t adapterType, uint32_t createType,
                                          uint32_t allocation, DivuVovEncryption *encryption,
                                          DivuVovCreateParam *param) {
  if (!DivuVovHandleIsValid(handle) || param == nullptr || mode < 1 || mode > 3) {
    return Inval();
  }
  if (mode == 3) {
    return DivuVov_InitChildCreateParam(handle, path, param);
  }
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_GetInfo(handle, &info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // The param is cleared after the source could be read, so in modes 1 and 2 a failed query leaves
  // the caller's param as it was.
  memset(param, 0, sizeof *param);
  uint32_t sourceType = info->createType;
  uint64_t capacity = info->capacity;
  int32_t sourceAllocation = info->extentAllocKind;
  DivuVov_FreeInfo(info);
  if (mode == 1) {
    param->createType = sourceType;
    uint32_t sourceAdapter = 0;
    // A source without a readable adapter type does not stop the clone. The adapter is set to 0,
    // and the caller may fill it in before creating.
    error = DivuVov_GetAdapterType(handle, &sourceAdapter);
    if (DivuVov_IsFailure(error)) {
      Log(CREATE_LIB_PREFIX
          "Couldn't get adapter type of src disk while creating clone  param : %s (%d).\n",
          DivuVov_Err2String(error), static_cast<int>(error));
      sourceAdapter = 0;
    }
    param->adapterType = sourceAdapter;
  } else {
    // Checked in mode 2 alone, since the other modes ignore these arguments. Accepted are types 1
    // to 26, adapters 1 to 5 and allocations 0 to 5.
    if (createType < 1 || createType > 26) {
      Log(CREATE_LIB_PREFIX "Invalid createType for customizing clone createParam.\n");
      return Inval();
    }
    if (adapterType < 1 || adapterType > 5) {
      Log(CREATE_LIB_PREFIX "Invalid adapterType for customizing clone createParam.\n");
      return Inval();
    }
    if (allocation >= 6) {
      Log(CREATE_LIB_PREFIX "Invalid allocType for customizing clone createParam.\n");
      return Inval();
    }
    if (!DivuVov_PvfsPairAllowed(sourceType, createType)) {
      char *sourceName = DivuVov_CreateTypeNameUnchecked(sourceType);
      char *targetName = DivuVov_CreateTypeNameUnchecked(createType);
      Log(CREATE_LIB_PREFIX "%s cannot be cloned as %s\n", sourceName != nullptr ? sourceName : "",
          targetName != nullptr ? targetName : "");
      free(sourceName);
      free(targetName);
      return Fail(DIVUVOV_NOTSUPPORTED);
    }
    param->createType = createType;
    param->adapterType = adapterType;
  }
  param->encryption = encryption;
  param->permissionHint = nullptr;
  DivuVovCreateParamQuery query = {};
  query.bits = DIVUVOV_CREATE_SET_FILENAME | DIVUVOV_CREATE_SET_CAPACITY | DIVUVOV_CREATE_SET_GRAIN;
  query.fileName = path;
  query.capacity = capacity;
  query.grainSize = kDefaultGrainSectors;
  // The create type must be set before this call, as the accessor uses it to find the fields.
  // Requests a type lacks are dropped silently: a flat disk takes name and capacity but no grain.
  DivuVov_ApplyCreateOptions(param, &query);
  switch (param->createType) {
    case DIVUVOV_CREATETYPE_MONOLITHIC_FLAT:
      // A flat clone in mode 1 is allocated on demand, whatever the source used.
      param->monolithicFlat.allocation = mode == 1 ? DIVUVOV_ALLOC_ON_DEMAND : allocation;
      break;
    case DIVUVOV_CREATETYPE_ZELT:
    case DIVUVOV_CREATETYPE_ZELT_SPARSE:
    case DIVUVOV_CREATETYPE_ZELT_RDM:
    case DIVUVOV_CREATETYPE_ZELT_PASSTHROUGH_RDM:
    case DIVUVOV_CREATETYPE_ZELT_RAW:
    case DIVUVOV_CREATETYPE_SESPARSE:
      if (mode == 2) {
        param->zelt.allocation = allocation;
      } else {
        // Carries the source's allocation over to the clone. Kind 1 becomes scrubbed, and kinds 2
        // and 3 become on demand. An unknown kind gives 0, which BuildCluster later turns into
        // scrubbed.
        switch (sourceAllocation) {
          case 0:
            // The choice depends on the effective user: root gets preallocated, others get
            // scrubbed. The same source can therefore give different params to different callers.
            param->zelt.allocation =
                geteuid() == 0 ? DIVUVOV_ALLOC_PREALLOCATED : DIVUVOV_ALLOC_SCRUBBED;
            break;
          case 1:
            param->zelt.allocation = DIVUVOV_ALLOC_SCRUBBED;
            break;
          case 2:
          case 3:
            param->zelt.allocation = DIVUVOV_ALLOC_ON_DEMAND;
            break;
          default:
            param->zelt.allocation = 0;
            break;
        }
      }
      break;
    // In mode 1 the type comes from the source, so a legacy source is turned away here. The param
    // has been filled in part by then and should not be used after the error.
    case DIVUVOV_CREATETYPE_ZELT_LEGACY:
    case DIVUVOV_CREATETYPE_ZELT_LEGACY_SPARSE:
    case 15:
      Log(CREATE_LIB_PREFIX "Unsupported legacy type while creating clone createParam.\n");
      return Inval();
    case DIVUVOV_CREATETYPE_PLUGIN:
      Log(CREATE_LIB_PREFIX "Unsupported plugin create type while creating clone createParam.\n");
      return Inval();
    // The remaining types have no allocation to carry over, so what the accessor set is enough.
    default:
      break;
  }
  return Success();
}
