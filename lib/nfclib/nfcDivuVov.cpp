/*
 * The NFC library's binding to the disk library: a table of the exported wrapper functions, each
 * entry bound on its first use, the forwarders that call through it, the force-direct open flag,
 * the error map, and the create and clone variant a request's flags choose.
 *
 * The wrappers are referenced weakly: the disk library sits above this library and reaches it
 * (remote disks), so this library must not pull the disk library into a program. A program that
 * links the wrappers (the disk kit does) has every entry; one that does not finds them empty and
 * gets NOTSUPPORTED.
 */
#include <unistd.h>

#include <cstdlib>

#include "nfcLibInt.h"

// Declares each wrapper again with the weak attribute; decltype takes over the type from the
// earlier declaration, so the two cannot disagree. The linker resolves a weak function nobody
// defines to a null address, which is what the null tests below rely on.
#define NFC_DIVUVOV_WEAK(operation) \
  extern "C" decltype(DivuVovWrap_##operation) DivuVovWrap_##operation __attribute__((weak));
NFC_DIVUVOV_ENTRIES(NFC_DIVUVOV_WEAK)
#undef NFC_DIVUVOV_WEAK

NfcDivuVovTable *nfcDivuVovTable = nullptr;
// Zero until Nfc_DivuVov_InitAsync sets it; Nfc_DivuVov_Open adds it to the flags of unbuffered
// opens.
uint32_t nfcDivuVovForceDirect = 0;

namespace {

// Handed directly to the Open wrapper in NfcDivuVovCreateChild, so the force-direct flag is not
// added to it.
constexpr uint32_t kParentOpenFlags = 0x209;
// 128 sectors of 512 bytes make a grain of 64 KiB, used for the stream-optimized, two-gigabyte
// sparse and monolithic variants.
constexpr uint64_t kHostedGrainSectors = 128;
constexpr uint32_t kSectorSize = 512;

/* Stores the wrapper's address in its entry (the same address every time, so concurrent first
 * uses agree) and returns it; NULL when the program lacks the wrapper. */
template <typename Function>
Function NfcDivuVovBind(Function NfcDivuVovTable::*entry, Function wrapper) {
  // The table may be missing, before Nfc_DivuVov_Init or after Nfc_DivuVov_Exit. Calls still work
  // then, because callers use the returned address and do not read the entry back.
  if (nfcDivuVovTable != nullptr) {
    nfcDivuVovTable->*entry = wrapper;
  }
  return wrapper;
}

// Works as an expression, so callers can test the wrapper for null or choose another one, where
// NFC_DIVUVOV_FORWARD would return from the function.
#define NFC_DIVUVOV_BIND(operation) \
  NfcDivuVovBind(&NfcDivuVovTable::operation, &DivuVovWrap_##operation)

/* The disk library's NOTSUPPORTED, built here: this library calls nothing of the disk library's
 * but its wrappers. */
DivuVovError NfcDivuVovUnavailable(void) {
  return static_cast<DivuVovError>(DIVUVOV_NOTSUPPORTED);
}

/* Calls the bound wrapper, or answers NOTSUPPORTED when the program lacks it. */
#define NFC_DIVUVOV_FORWARD(operation, ...)                                     \
  do {                                                                          \
    auto wrapper = NFC_DIVUVOV_BIND(operation);                                 \
    return wrapper != nullptr ? wrapper(__VA_ARGS__) : NfcDivuVovUnavailable(); \
  } while (0)

// The request gives its capacity in bytes; a partial last sector is dropped, so 1000 bytes count
// as 1 sector.
uint64_t NfcDivuVovSectors(const NfcDiskCreateParams *request) {
  return request->capacity / kSectorSize;
}

/* The options a cluster-file-system child or clone takes: the grain only for seSparse. */
const DivuVovWrapChildOptions *NfcDivuVovChildOptions(const NfcDiskCreateParams *request,
                                                      DivuVovWrapChildOptions *options) {
  // Null tells the wrapper that there are no options. Otherwise the result is the caller's own
  // struct, with a borrowed parent path, so both must stay alive until the wrapper returns.
  if ((request->flags & NFC_DISK_CREATE_SESPARSE) == 0) {
    return nullptr;
  }
  options->parentPath = request->parentPath;
  options->grainSize = request->grainSize;
  return options;
}

// Opens the parent, creates the child against it, marks the parent if asked, and closes the parent
// whether or not the child was made. The result is that of the creation or, when the child exists
// but the mark failed, that of the mark. The guard objects cover just the steps that touch the
// parent, so their scopes must not be widened over the creation of the child.
DivuVovError NfcDivuVovCreateChild(const NfcDiskCreateParams *request, const char *path,
                                   uint32_t adapterType) {
  DiskHandle *parent = nullptr;
  auto open = NFC_DIVUVOV_BIND(Open);
  // Starts as NOTSUPPORTED, so a program without the Open wrapper takes the failure path below.
  DivuVovError error = NfcDivuVovUnavailable();
  if (open != nullptr) {
    // The parent is not the put's: its open, its mark and its close write another disk on
    // purpose; the child's own files are made in between.
    NfcOthersDisk parentWork;
    error = open(request->parentPath, kParentOpenFlags, nullptr, &parent);
  }
  // No parent is open here, so there is nothing to close on this return.
  if (!DivuVov_IsSuccess(error)) {
    NfcError("%s: Failed to open parent disk %s (errno=%d)\n", __func__, request->parentPath,
             static_cast<int>(error));
    return error;
  }
  NfcDebug("%s: Creating child disk (%s) with parent path (%s)\n", __func__, path,
           request->parentPath);
  DivuVovWrapChildOptions options{};
  auto createChildExt = NFC_DIVUVOV_BIND(CreateChildExt);
  auto createChild = NFC_DIVUVOV_BIND(CreateChild);
  // Preferred because it takes the request's flags and the seSparse options; the older call has no
  // parameter for either.
  if (createChildExt != nullptr) {
    error = createChildExt(parent, adapterType, nullptr, path, request->flags,
                           NfcDivuVovChildOptions(request, &options), nullptr, nullptr);
  } else if (createChild != nullptr) {
    error = createChild(parent, adapterType, nullptr, path, nullptr, nullptr);
  } else {
    NfcError("%s: Failed to load DivuVovWrap_CreateChild for creating child disk (%s).\n", __func__,
             path);
    error = NfcDivuVovUnavailable();
  }
  if (!DivuVov_IsSuccess(error)) {
    NfcError("%s: Failed to create child disk %s (errno=%d)\n", __func__, path,
             static_cast<int>(error));
  } else if ((request->flags & NFC_DISK_CREATE_KEEP_PARENT) != 0) {
    // Only a parent that now has the child is kept from deletion.
    NfcOthersDisk parentWork;
    // Sets the entry in the parent's own disk database, which is why the parent must still be open
    // here.
    DivuVovError setError = Nfc_DivuVov_DBSet(parent, "deletable", "false");
    if (!DivuVov_IsSuccess(setError)) {
      NfcError("%s: Failed to set deletable flag for disk %s (errno=%d)\n", __func__,
               request->parentPath, static_cast<int>(setError));
      error = setError;
    }
  }
  // Lives until the function returns and so covers the close, which may write to the parent. The
  // result of the close is not passed on.
  NfcOthersDisk parentWork;
  Nfc_DivuVov_Close(parent);
  return error;
}

}  // namespace

// LSILOGIC wins when both flags are set; with neither the type is 2.
uint32_t NfcDivuVovAdapterType(uint32_t flags) {
  if ((flags & NFC_DISK_CREATE_LSILOGIC) != 0) {
    return 3;
  }
  return (flags & NFC_DISK_CREATE_IDE) != 0 ? 1 : 2;
}

// Picks the variant from its arguments alone, touching neither disk nor process state, so the
// order of the tests is the whole rule. Without ZELT the hosted formats apply: STREAM beats
// MONOLITHIC, and PREALLOCATED then separates flat from sparse. With ZELT a parent path beats a
// device, which beats SESPARSE.
NfcDivuVovCreateKind NfcDivuVovChooseCreate(const NfcDiskCreateParams *request, bool isRoot,
                                            bool zeltCloneAvailable) {
  uint32_t flags = request->flags;
  bool preallocated = (flags & NFC_DISK_CREATE_PREALLOCATED) != 0;
  if ((flags & NFC_DISK_CREATE_ZELT) == 0) {
    if ((flags & NFC_DISK_CREATE_STREAM) != 0) {
      return NfcDivuVovCreateKind::StreamOptimized;
    }
    if ((flags & NFC_DISK_CREATE_MONOLITHIC) != 0) {
      return preallocated ? NfcDivuVovCreateKind::MonoFlat : NfcDivuVovCreateKind::MonoSparse;
    }
    return preallocated ? NfcDivuVovCreateKind::TwoGBFlat : NfcDivuVovCreateKind::TwoGBSparse;
  }
  // An empty path counts as no parent, as an empty device path below counts as no device.
  if (request->parentPath != nullptr && request->parentPath[0] != '\0') {
    return NfcDivuVovCreateKind::Child;
  }
  // Path and flag are both needed; a request with just one of them goes on to the tests below.
  if (request->devicePath != nullptr && request->devicePath[0] != '\0' &&
      (flags & NFC_DISK_CREATE_RDM) != 0) {
    return NfcDivuVovCreateKind::RDM;
  }
  if ((flags & NFC_DISK_CREATE_SESPARSE) != 0) {
    return NfcDivuVovCreateKind::SESparse;
  }
  // The clone variant needs four things together: no SCRUBBED, a root user, PREALLOCATED and a
  // program that has the wrapper. ZELT with PREALLOCATED gives ZeltClone for root, but Zelt for
  // another user.
  if ((flags & NFC_DISK_CREATE_SCRUBBED) != 0 || !isRoot || !preallocated || !zeltCloneAvailable) {
    return NfcDivuVovCreateKind::Zelt;
  }
  return NfcDivuVovCreateKind::ZeltClone;
}

// Besides the variant it sets allocation, which the ZeltEx2 clone passes on. For ZELT, NOT_ZEROED
// gives 1 even together with PREALLOCATED; otherwise PREALLOCATED gives 4 and its absence 3. The
// hosted variants get 0 and do not use it.
NfcDivuVovCloneKind NfcDivuVovChooseClone(uint32_t flags, uint32_t *allocation) {
  bool preallocated = (flags & NFC_DISK_CREATE_PREALLOCATED) != 0;
  if ((flags & NFC_DISK_CREATE_ZELT) != 0) {
    *allocation = (flags & NFC_DISK_CREATE_NOT_ZEROED) != 0 ? 1 : preallocated ? 4 : 3;
    return NfcDivuVovCloneKind::ZeltEx2;
  }
  *allocation = 0;
  // STREAM is looked at just together with MONOLITHIC, unlike in NfcDivuVovChooseCreate, where
  // STREAM alone is enough.
  if ((flags & NFC_DISK_CREATE_MONOLITHIC) != 0) {
    return (flags & NFC_DISK_CREATE_STREAM) != 0 ? NfcDivuVovCloneKind::Stream
                                                 : NfcDivuVovCloneKind::Mono;
  }
  return preallocated ? NfcDivuVovCloneKind::TwoGBFlat : NfcDivuVovCloneKind::TwoGBSparse;
}

// Can be called again: an existing table is kept, but the Init wrapper runs each time. A failure
// frees the table, even one left by an earlier successful call, so that the next call starts
// afresh.
bool Nfc_DivuVov_Init(void) {
  if (nfcDivuVovTable == nullptr) {
    nfcDivuVovTable = static_cast<NfcDivuVovTable *>(calloc(1, sizeof(NfcDivuVovTable)));
    if (nfcDivuVovTable == nullptr) {
      NfcError("Unable to initialize the divuVov library");
      return false;
    }
  }
  // Comes after the allocation, so that this first binding is recorded in the table.
  auto init = NFC_DIVUVOV_BIND(Init);
  if (init == nullptr || !init()) {
    NfcError("Unable to initialize the divuVov library");
    free(nfcDivuVovTable);
    nfcDivuVovTable = nullptr;
    return false;
  }
  return true;
}

// Allocates no table; without one the wrapper is still called. The force-direct flag is set even
// when the program lacks the wrapper, so from here on unbuffered opens carry it.
void Nfc_DivuVov_InitAsync(void) {
  auto initAsync = NFC_DIVUVOV_BIND(InitAsync);
  if (initAsync != nullptr) {
    initAsync();
  }
  nfcDivuVovForceDirect = NFC_DIVUVOV_FORCE_DIRECT;
}

// Reports success in every case, since the wrapper's start gives nothing back to check.
int Nfc_InitAsync(void) {
  Nfc_DivuVov_InitAsync();
  return 0;
}

// Lets the disk library shut down before the table goes. The table pointer is cleared, so a later
// Nfc_DivuVov_Init allocates a new one; the force-direct flag keeps its value.
void Nfc_DivuVov_Exit(void) {
  auto exit = NFC_DIVUVOV_BIND(Exit);
  if (exit != nullptr) {
    exit();
  }
  free(nfcDivuVovTable);
  nfcDivuVovTable = nullptr;
}

// An open that asks for buffering keeps its flags as given, since forcing direct access would
// contradict it.
DivuVovError Nfc_DivuVov_Open(const char *path, uint32_t flags, KeySafeUserRing *ring,
                              DiskHandle **handle) {
  if ((flags & OPEN_BUFFERED) == 0) {
    // Kept for the log line, which shows the flags before the addition.
    uint32_t given = flags;
    flags |= nfcDivuVovForceDirect;
    if (nfcDivuVovForceDirect != 0) {
      NfcDebug("Added force-direct flag (%#x) to open flags (%#x)", nfcDivuVovForceDirect, given);
    }
  }
  NFC_DIVUVOV_FORWARD(Open, path, flags, ring, handle);
}

// Like most functions from here on, it hands its arguments to the wrapper unchanged. The macro
// contains the return statement, so code placed after it would not run.
DivuVovError Nfc_DivuVov_Close(DiskHandle *handle) {
  NFC_DIVUVOV_FORWARD(Close, handle);
}

DivuVovError Nfc_DivuVov_Read(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                              void *buffer, DivuVovCompletionFunc completion,
                              void *completionData) {
  NFC_DIVUVOV_FORWARD(Read, handle, startSector, numSectors, buffer, completion, completionData);
}

DivuVovError Nfc_DivuVov_Write(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                               const void *buffer, DivuVovCompletionFunc completion,
                               void *completionData) {
  NFC_DIVUVOV_FORWARD(Write, handle, startSector, numSectors, buffer, completion, completionData);
}

DivuVovError Nfc_DivuVov_Unmap(DiskHandle *handle, uint64_t startSector, uint64_t numSectors,
                               DivuVovProgressFunc progress, void *progressData,
                               DivuVovCompletionFunc completion, void *completionData) {
  NFC_DIVUVOV_FORWARD(Unmap, handle, startSector, numSectors, progress, progressData, completion,
                      completionData);
}

DivuVovError Nfc_DivuVov_GetSize(DiskHandle *handle, uint64_t *capacity, uint64_t *spaceUsed) {
  NFC_DIVUVOV_FORWARD(GetSize, handle, capacity, spaceUsed);
}

DivuVovError Nfc_DivuVov_GetDiskType(DiskHandle *handle, uint32_t *diskType) {
  NFC_DIVUVOV_FORWARD(GetDiskType, handle, diskType);
}

DivuVovError Nfc_DivuVov_Reparent(const char *path, const char *newParent, KeySafeUserRing *ring) {
  NFC_DIVUVOV_FORWARD(Reparent, path, newParent, ring);
}

DivuVovError Nfc_DivuVov_Unlink(const char *path, KeySafeUserRing *ring) {
  NFC_DIVUVOV_FORWARD(Unlink, path, ring);
}

DivuVovError Nfc_DivuVov_Rename(const char *oldPath, const char *newPath, KeySafeUserRing *ring) {
  NFC_DIVUVOV_FORWARD(Rename, oldPath, newPath, ring);
}

DivuVovError Nfc_DivuVov_RenameOver(const char *oldPath, const char *newPath, uint32_t flags) {
  NFC_DIVUVOV_FORWARD(RenameOver, oldPath, newPath, flags);
}

DivuVovError Nfc_DivuVov_DBGet(DiskHandle *handle, const char *key, char **value) {
  NFC_DIVUVOV_FORWARD(DBGet, handle, key, value);
}

DivuVovError Nfc_DivuVov_DBSet(DiskHandle *handle, const char *key, const char *value) {
  NFC_DIVUVOV_FORWARD(DBSet, handle, key, value);
}

DivuVovError Nfc_DivuVov_DBRemove(DiskHandle *handle, const char *key) {
  NFC_DIVUVOV_FORWARD(DBRemove, handle, key);
}

// Has no error code to return, so a missing wrapper shows up as null.
char **Nfc_DivuVov_DBEnum(DiskHandle *handle) {
  auto dbEnum = NFC_DIVUVOV_BIND(DBEnum);
  return dbEnum != nullptr ? dbEnum(handle) : nullptr;
}

DivuVovError Nfc_DivuVov_EnumerateExtents(const char *path, uint32_t *count, char ***names) {
  NFC_DIVUVOV_FORWARD(EnumerateExtents, path, count, names);
}

// Clears the outputs first, because a missing wrapper returns NOTSUPPORTED without touching them
// and the caller would otherwise see stale counts and names.
DivuVovError Nfc_DivuVov_ListDiskFiles(const char *path, uint32_t *count, uint32_t *topCount,
                                       char ***names) {
  *count = 0;
  *topCount = 0;
  *names = nullptr;
  NFC_DIVUVOV_FORWARD(ListDiskFiles, path, count, topCount, names);
}

// The wrapper returns nothing useful, so the result says just whether the judge could be handed
// over; on false it is not in force and the caller must not count on it.
bool Nfc_DivuVov_SetPathJudge(NfcDivuVovPathJudge judge, void *data) {
  auto setJudge = NFC_DIVUVOV_BIND(SetPathJudge);
  if (setJudge == nullptr) {
    return false;
  }
  setJudge(judge, data);
  return true;
}

DivuVovError Nfc_DivuVov_GetContentID(DiskHandle *handle, uint32_t *contentID) {
  NFC_DIVUVOV_FORWARD(GetContentID, handle, contentID);
}

DivuVovError Nfc_DivuVov_SetContentID(DiskHandle *handle, uint32_t contentID) {
  NFC_DIVUVOV_FORWARD(SetContentID, handle, contentID);
}

DivuVovError Nfc_DivuVov_GetParentContentID(DiskHandle *handle, uint32_t *parentContentID) {
  NFC_DIVUVOV_FORWARD(GetParentContentID, handle, parentContentID);
}

DivuVovError Nfc_DivuVov_SetParentContentID(DiskHandle *handle, uint32_t parentContentID) {
  NFC_DIVUVOV_FORWARD(SetParentContentID, handle, parentContentID);
}

DivuVovError Nfc_DivuVov_GetAllocatedSectorChunks(DiskHandle *handle, uint32_t firstLink,
                                                  uint32_t numLinks, uint64_t *chunkSize,
                                                  BitVector **bitmap) {
  NFC_DIVUVOV_FORWARD(GetAllocatedSectorChunks, handle, firstLink, numLinks, chunkSize, bitmap);
}

DivuVovError Nfc_DivuVov_GetAllocatedSectorChunksInRange(DiskHandle *handle, uint32_t firstLink,
                                                         uint32_t numLinks, uint64_t chunkSize,
                                                         uint64_t startSector, uint64_t *numBits,
                                                         BitVector **bitmap) {
  NFC_DIVUVOV_FORWARD(GetAllocatedSectorChunksInRange, handle, firstLink, numLinks, chunkSize,
                      startSector, numBits, bitmap);
}

DivuVovError Nfc_DivuVov_GetSectorChunkSize(DiskHandle *handle, uint32_t firstLink,
                                            uint32_t numLinks, uint64_t *chunkSize) {
  NFC_DIVUVOV_FORWARD(GetSectorChunkSize, handle, firstLink, numLinks, chunkSize);
}

DivuVovError Nfc_DivuVov_DigestGetHashByOffset(DiskHandle *handle, uint32_t count,
                                               const uint64_t *offsets, uint32_t *hashLength,
                                               uint8_t **hashes) {
  NFC_DIVUVOV_FORWARD(DigestGetHashByOffset, handle, count, offsets, hashLength, hashes);
}

DivuVovError Nfc_DivuVov_GetSparseDiskInfo(DiskHandle *handle, void *info) {
  NFC_DIVUVOV_FORWARD(GetSparseDiskInfo, handle, info);
}

DivuVovError Nfc_DivuVov_GetInfo(DiskHandle *handle, DivuVovInfo **info) {
  NFC_DIVUVOV_FORWARD(GetInfo, handle, info);
}

// Without the wrapper this does nothing; a program that lacks GetInfo as well has had no info from
// here to free.
void Nfc_DivuVov_FreeInfo(DivuVovInfo *info) {
  auto freeInfo = NFC_DIVUVOV_BIND(FreeInfo);
  if (freeInfo != nullptr) {
    freeInfo(info);
  }
}

// Falls back to a fixed text, so log lines can print the result even in a program without the disk
// library.
const char *Nfc_DivuVov_Err2String(DivuVovError error) {
  auto err2String = NFC_DIVUVOV_BIND(Err2String);
  return err2String != nullptr ? err2String(error) : "unavailable";
}

// Both roads answer the same question; the inline test lets callers judge errors such as
// NOTSUPPORTED when the wrapper itself is missing.
bool Nfc_DivuVov_IsSuccess(DivuVovError error) {
  auto isSuccess = NFC_DIVUVOV_BIND(IsSuccess);
  return isSuccess != nullptr ? isSuccess(error) : DivuVov_IsSuccess(error);
}

// Without the wrapper the code is taken from the error value directly, which keeps
// Nfc_DivuVov_IsFileIOError working on that road.
uint32_t Nfc_DivuVov_GetErrorType(DivuVovError error) {
  auto getErrorType = NFC_DIVUVOV_BIND(GetErrorType);
  return getErrorType != nullptr ? getErrorType(error) : DivuVov_ErrorCode(error);
}

// Zero stands for no detail when the wrapper is missing; the same holds for the system error
// below.
uint32_t Nfc_DivuVov_ExtractFileIOErr(DivuVovError error) {
  auto extract = NFC_DIVUVOV_BIND(ExtractFileIOErr);
  return extract != nullptr ? extract(error) : 0;
}

uint32_t Nfc_DivuVov_ExtractSystemErr(DivuVovError error) {
  auto extract = NFC_DIVUVOV_BIND(ExtractSystemErr);
  return extract != nullptr ? extract(error) : 0;
}

// The caller chooses just the two paths; the last two arguments of the wrapper are fixed here.
DivuVovError Nfc_DivuVov_DigestDiskAttach(const char *path, const char *digestPath) {
  NFC_DIVUVOV_FORWARD(DigestDiskAttach, path, digestPath, nullptr, 2);
}

DivuVovError Nfc_DivuVov_SetPerformanceHint(DiskHandle *handle, uint32_t hint) {
  NfcDebug("Set proformance hint: %d\n", static_cast<int>(hint));
  NFC_DIVUVOV_FORWARD(SetPerformanceHint, handle, hint);
}

bool Nfc_DivuVov_IsFileIOError(DivuVovError error) {
  // The wrapper's error type is the disk library's code, whose file I/O failures are FILEIO.
  return Nfc_DivuVov_GetErrorType(error) == DIVUVOV_FILEIO;
}

bool Nfc_DivuVov_HasClone(void) {
  NFC_DIVUVOV_BIND(CloneZeltExt);
  NFC_DIVUVOV_BIND(CloneChildZelt);
  return true;
}

// Reduces a disk library error to the NFC code a peer can act on. Several library codes share one
// result, and those without a case become NFC_DIVUVOV_ERROR, so the original value must be passed
// along separately if the detail matters.
NfcErrorCode Nfc_DivuVovErrToNfcErr(DivuVovError error) {
  if (DivuVov_IsSuccess(error)) {
    return NFC_SUCCESS;
  }
  // Just the low byte selects the case, and higher bits are ignored: 0x30019 has the low byte
  // 0x19, which is 25, and gives NFC_FILE_MISSING.
  switch (error & 0xFF) {
    case 12:
    case 13:
      return NFC_NO_DISKSPACE;
    case 15:
    case 35:
      return NFC_NOT_VDISK;
    case 16:
    case 38:
      return NFC_NO_PERMISSION;
    case 23:
      return NFC_FILE_LOCKED;
    case 25:
      return NFC_FILE_MISSING;
    case 39:
      return NFC_WOULD_OVERWRITE;
    default:
      return NFC_DIVUVOV_ERROR;
  }
}

// Turns the request into a variant and calls the wrapper for it. A variant whose wrapper is
// missing gives NOTSUPPORTED and is not replaced by another; the exception is ZeltClone, whose
// presence is checked before the choice.
DivuVovError Nfc_DivuVov_Create(const NfcDiskCreateParams *request, const char *path) {
  uint32_t adapterType = NfcDivuVovAdapterType(request->flags);
  uint64_t capacity = NfcDivuVovSectors(request);
  // Used by the two flat hosted variants; the sparse ones take a grain size in its place.
  bool flatZeroed = (request->flags & NFC_DISK_CREATE_NOT_ZEROED) == 0;
  NfcDivuVovCreateKind kind =
      NfcDivuVovChooseCreate(request, geteuid() == 0, NFC_DIVUVOV_BIND(CreateZeltClone) != nullptr);
  // The cases need no break, as each one returns, either through the forwarding macro or directly.
  switch (kind) {
    case NfcDivuVovCreateKind::StreamOptimized:
      NFC_DIVUVOV_FORWARD(CreateStreamOptimized, adapterType, nullptr, path, capacity,
                          kHostedGrainSectors, nullptr, nullptr);
    case NfcDivuVovCreateKind::TwoGBFlat:
      NFC_DIVUVOV_FORWARD(CreateTwoGBFlat, adapterType, nullptr, path, capacity, flatZeroed,
                          nullptr, nullptr);
    case NfcDivuVovCreateKind::TwoGBSparse:
      NFC_DIVUVOV_FORWARD(CreateTwoGBSparse, adapterType, nullptr, path, capacity,
                          kHostedGrainSectors, nullptr, nullptr);
    case NfcDivuVovCreateKind::MonoFlat:
      NFC_DIVUVOV_FORWARD(CreateMonoFlat, adapterType, nullptr, path, capacity, flatZeroed, nullptr,
                          nullptr);
    case NfcDivuVovCreateKind::MonoSparse:
      NFC_DIVUVOV_FORWARD(CreateMonoSparse, adapterType, nullptr, path, capacity,
                          kHostedGrainSectors, nullptr, nullptr);
    case NfcDivuVovCreateKind::Child:
      return NfcDivuVovCreateChild(request, path, adapterType);
    // The choice guarantees a device path that is neither null nor empty here.
    case NfcDivuVovCreateKind::RDM:
      NFC_DIVUVOV_FORWARD(CreateRDM, adapterType, nullptr, path, capacity, nullptr, nullptr,
                          request->deviceFlag, request->devicePath);
    case NfcDivuVovCreateKind::SESparse:
      NfcDebug("%s: seSparse type is enabled: grainSize=%d\n", __func__,
               static_cast<int>(request->grainSize));
      NFC_DIVUVOV_FORWARD(CreateSESparse, adapterType, nullptr, path, capacity, request->grainSize,
                          nullptr, nullptr);
    // Also reached without SCRUBBED, for a user other than root, a request without PREALLOCATED or
    // a program without the clone wrapper. The flag argument is true when PREALLOCATED is absent.
    case NfcDivuVovCreateKind::Zelt:
      NfcDebug("%s: scrubbedPreallocated is enabled\n", __func__);
      NFC_DIVUVOV_FORWARD(CreateZelt, adapterType, nullptr, path, capacity,
                          (request->flags & NFC_DISK_CREATE_PREALLOCATED) == 0, nullptr, nullptr);
    case NfcDivuVovCreateKind::ZeltClone:
      NfcDebug("%s: scrubbedPreallocated is disabled\n", __func__);
      NFC_DIVUVOV_FORWARD(CreateZeltClone, adapterType, nullptr, path, capacity, false, nullptr,
                          nullptr);
  }
  // Reached just for a kind that has no case above, so a new kind needs its own case.
  return NfcDivuVovUnavailable();
}

// Copies an open source disk into a new one at path; capacity, adapter type and format come from
// the request, not from the source. Progress calls are handed through to the wrapper.
DivuVovError Nfc_DivuVov_Clone(DiskHandle *source, DivuVovProgressFunc progress, void *progressData,
                               const char *path, const NfcDiskCreateParams *request) {
  uint32_t adapterType = NfcDivuVovAdapterType(request->flags);
  uint64_t capacity = NfcDivuVovSectors(request);
  uint32_t allocation = 0;
  // Declared outside the switch, so that it outlives the wrapper call that receives a pointer to
  // it.
  DivuVovWrapChildOptions options{};
  // Fills allocation before the case that reads it runs; as in Nfc_DivuVov_Create, the cases
  // return by themselves.
  switch (NfcDivuVovChooseClone(request->flags, &allocation)) {
    case NfcDivuVovCloneKind::ZeltEx2:
      NFC_DIVUVOV_FORWARD(CloneZeltEx2, source, adapterType, nullptr, path, capacity, allocation,
                          request->flags, NfcDivuVovChildOptions(request, &options), progress,
                          progressData);
    case NfcDivuVovCloneKind::TwoGBFlat:
      NFC_DIVUVOV_FORWARD(CloneTwoGBFlat, source, adapterType, nullptr, path, capacity,
                          (request->flags & NFC_DISK_CREATE_NOT_ZEROED) == 0, progress,
                          progressData);
    // The one clone case that passes both the preallocation choice and a grain size, since a
    // single wrapper serves flat and sparse monolithic disks.
    case NfcDivuVovCloneKind::Mono:
      NFC_DIVUVOV_FORWARD(CloneMono, source, adapterType, nullptr, path, capacity,
                          (request->flags & NFC_DISK_CREATE_PREALLOCATED) != 0,
                          (request->flags & NFC_DISK_CREATE_NOT_ZEROED) == 0, kHostedGrainSectors,
                          progress, progressData);
    case NfcDivuVovCloneKind::Stream:
      NFC_DIVUVOV_FORWARD(CloneStreamOptimized, source, adapterType, nullptr, path, capacity,
                          kHostedGrainSectors, progress, progressData);
    case NfcDivuVovCloneKind::TwoGBSparse:
      NFC_DIVUVOV_FORWARD(CloneTwoGBSparse, source, adapterType, nullptr, path, capacity,
                          kHostedGrainSectors, progress, progressData);
  }
  return NfcDivuVovUnavailable();
}

// Clones a child just for requests with ZELT; the hosted formats have no such variant here and get
// NOTSUPPORTED before a wrapper is looked up. The parent path reaches the wrapper through the
// options, and so just with SESPARSE.
DivuVovError Nfc_DivuVov_CloneChild(DiskHandle *source, const char *path,
                                    const NfcDiskCreateParams *request,
                                    DivuVovProgressFunc progress, void *progressData) {
  if ((request->flags & NFC_DISK_CREATE_ZELT) == 0) {
    return NfcDivuVovUnavailable();
  }
  DivuVovWrapChildOptions options{};
  NFC_DIVUVOV_FORWARD(CloneChildZeltExt, source, NfcDivuVovAdapterType(request->flags), nullptr,
                      path, NfcDivuVovSectors(request), request->flags,
                      NfcDivuVovChildOptions(request, &options), progress, progressData);
}
