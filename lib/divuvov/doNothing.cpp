/*
 * The shared defaults that extent kinds put in the slots they do not serve themselves.
 */
#include <cstdlib>

#include "bitvector.h"
#include "divuVovInt.h"
#include "extentInterface.h"
#include "panic.h"
#include "util.h"

namespace {

// Supplies ready-made answers for extent operations: plain success, an invalid-argument failure,
// an empty result, an immediate completion or a panic. Overloads share a name so that one default
// fits slots with different signatures. The functions that take a request complete it themselves
// and then return DIVUVOV_ASYNC, so their caller must not complete it again. No state is kept
// between calls.
const char kFile[] = "lib/divuvov/doNothing";

}  // namespace

DivuVovError DoNothingOk(const DivuVovExtentCreateParam *) {
  return Success();
}
DivuVovError DoNothingOk(DivuVovExtentCreateParam *, CryptoSectorKey *, uintptr_t, uintptr_t,
                         DivuVovProgress *, const uint32_t *) {
  return Success();
}
DivuVovError DoNothingOk(Extent *, const char *) {
  return Success();
}
DivuVovError DoNothingOk(Extent *, DivuVovCheckInfo *, void **) {
  return Success();
}
DivuVovError DoNothingOk(Extent *, void *) {
  return Success();
}
DivuVovError DoNothingOk(Extent *, uint32_t) {
  return Success();
}
DivuVovError DoNothingOk(Extent *) {
  return Success();
}

// Reports support but adds nothing to the space list, so the caller sees success with no space
// counted here.
DivuVovError DoNothingFileSystemOk(const DivuVovExtentCreateParam *, DivuVovFileSystemSpace **,
                                   bool *supported) {
  *supported = true;
  return Success();
}

// Returning true with zero sectors makes this a valid answer of no data, not a failure.
bool DoNothingDataSectors(uint32_t, Extent *, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                          uint64_t *sectors) {
  *sectors = 0;
  return true;
}

void DoNothingVoid(void *) {}
void DoNothingVoid(Extent *) {}

// The failing overloads leave their output arguments untouched, so a caller must check the error
// before reading them.
DivuVovError DoNothingFail(Extent *, uint64_t, DivuVovProgress *, BitVector *) {
  return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
}
DivuVovError DoNothingFail(Extent *, ExtentSpaceInfo *) {
  return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
}
DivuVovError DoNothingFail(Extent *, ExtentFileInfo **) {
  return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
}

// The empty name is a heap copy, so it can be freed like any other name.
char *DoNothingEmptyName(Extent *) {
  return Util_SafeStrdup("");
}

DivuVovError DoNothingFragmentation(Extent *, uint32_t *first, uint32_t *second) {
  *first = 0;
  *second = 0;
  return Success();
}

DivuVovError DoNothingDefragment(Extent *extent, DiskLinkRequest *request, DivuVovProgress *,
                                 const char *) {
  ExtentInfo *info = nullptr;
  DivuVovError error = extent->interface->getInfo(extent, &info);
  // Nothing is moved, yet the whole extent is reported as done: 2048 sectors give 1048576 bytes.
  // If the info cannot be had, the request completes with 0 bytes and the error's low 32 bits. The
  // size is read before the info is freed.
  uint64_t bytes = DivuVov_IsSuccess(error) && info != nullptr ? info->numSectors * 512 : 0;
  ExtentFreeInfo(info);
  DiskLink_RequestDone(request, bytes, static_cast<uint32_t>(error));
  return DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0);
}

DivuVovError DoNothingDefragment(Extent *extent, DiskLinkRequest *request,
                                 DivuVovProgress *progress, bool, uintptr_t, uintptr_t) {
  // The null string selects the four-argument overload, which does the work; the extra arguments
  // have no effect.
  return DoNothingDefragment(extent, request, progress, nullptr);
}

DivuVovError DoNothingAllocatedChunks(Extent *, uint64_t chunkSectors, uint64_t,
                                      uint64_t numSectors, uint32_t, BitVector *chunks,
                                      uint64_t *out) {
  if (chunkSectors == 0) {
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  // Rounds up without adding first, so a large sector count cannot wrap: 1000 sectors in chunks of
  // 128 give 7 + 1 = 8 chunks.
  uint64_t numChunks = numSectors / chunkSectors + (numSectors % chunkSectors != 0 ? 1 : 0);
  /* The caller sized the vector for the range; a range beyond it is refused, never written. */
  if (numChunks > chunks->numBits) {
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  // Every chunk is marked allocated, which is the cautious answer for an extent that cannot tell:
  // a caller may handle too much but skips nothing. Bit 0 stands for the start of the asked range,
  // whatever the start sector.
  BitVector_SetRange(chunks, 0, static_cast<uint32_t>(numChunks));
  *out = 0;
  return Success();
}

DivuVovError DoNothingAllocatedChunksAt(uintptr_t, Extent *extent, uint64_t chunkSectors,
                                        uint64_t startSector, uint64_t numSectors, uint32_t word,
                                        BitVector *chunks, uint64_t *out) {
  return DoNothingAllocatedChunks(extent, chunkSectors, startSector, numSectors, word, chunks, out);
}

// Reports the full byte count as transferred without touching any data.
DivuVovError DoNothingCompleteRange(Extent *, uint64_t, uint64_t numBytes,
                                    DiskLinkRequest *request) {
  DiskLink_RequestDone(request, numBytes, DIVUVOV_SUCCESS);
  return DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0);
}

DivuVovError DoNothingCompleteEmpty(Extent *, DiskLinkRequest *request) {
  DiskLink_RequestDone(request, 0, DIVUVOV_SUCCESS);
  return DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0);
}

// Meant for slots whose call must stop the process rather than return an answer that the caller
// might trust.
void DoNothingNotImplemented(void) {
  Panic("NOT_IMPLEMENTED %s:%d\n", kFile, __LINE__);
}

// The overloads below differ only in signature. They need no return value because the panic ends
// the call.
DivuVovError DoNothingNotReached(const ExtentLineInfo *, const char *, const char *, size_t,
                                 CryptoSectorKey *, Extent **) {
  Panic("NOT_REACHED %s:%d\n", kFile, __LINE__);
}
char *DoNothingNotReached(const DivuVovExtentCreateParam *, const char *) {
  Panic("NOT_REACHED %s:%d\n", kFile, __LINE__);
}
uint64_t DoNothingNotReached(const DivuVovExtentCreateParam *) {
  Panic("NOT_REACHED %s:%d\n", kFile, __LINE__);
}
DivuVovError DoNothingNotReached(Extent *, ExtentLegacyInfo **) {
  Panic("NOT_REACHED %s:%d\n", kFile, __LINE__);
}
DivuVovError DoNothingNotReached(Extent *, const ExtentLegacyInfo *) {
  Panic("NOT_REACHED %s:%d\n", kFile, __LINE__);
}
