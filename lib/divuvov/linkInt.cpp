/*
 * Disk links: request accounting and the choice of an extent kind by descriptor type id.
 */
#include <atomic>
#include <cstdlib>

#include "descriptor.h"
#include "descriptorKinds.h"
#include "diskLink.h"
#include "extentInterface.h"
#include "iovector.h"
#include "panic.h"
#include "util.h"

// Counts a disk request down to completion and maps an extent type id to the interface object that
// serves it. A request is split into pieces that each carry a byte count; a finished piece lowers
// the request's outstanding bytes, and the one that brings them to zero runs the callback. Type
// lookups try a replaceable slot first and fall back to a fixed built-in choice.
void DiskLink_RequestDone(DiskLinkRequest *request, uint64_t numBytes, uint32_t error) {
  // A later failure replaces an earlier one, and a success leaves a recorded error alone.
  if ((error & 0xFF) != 0) {
    request->error = error;
  }
  // With 8192 bytes outstanding in two pieces of 4096, the first leaves 4096 and returns, the
  // second leaves 0 and completes the request.
  request->outstanding -= numBytes;
  if (request->outstanding != 0) {
    return;
  }
  // Read before the callback, so that a request not freed here is not touched after it.
  bool freeWhenDone = request->freeWhenDone != 0;
  if (request->callback != nullptr) {
    request->callback(request->callbackData, request->error);
  }
  if (freeWhenDone) {
    free(request);
  }
}

DiskLinkRequestPiece *DiskLink_NewRequestPiece(DiskLinkRequest *request, uint64_t numBytes) {
  auto *piece = static_cast<DiskLinkRequestPiece *>(Util_SafeMalloc(sizeof(DiskLinkRequestPiece)));
  piece->numBytes = numBytes;
  piece->request = request;
  return piece;
}

void DiskLink_RequestPieceDone(void *data, uint32_t /* token */, uint64_t /* bytesTransferred */,
                               ObjLibError error) {
  auto *piece = static_cast<DiskLinkRequestPiece *>(data);
  DivuVovError converted = DivuVov_MakeErrorFromObjLib(error);
  // Both values are copied out before the piece is freed, since completing the request needs them.
  DiskLinkRequest *request = piece->request;
  uint64_t numBytes = piece->numBytes;
  free(piece);
  DiskLink_RequestDone(request, numBytes, static_cast<uint32_t>(converted));
}

namespace {

// A null slot means the built-in interface applies.
std::atomic<const ExtentInterface *> kindOverrides[19];

}  // namespace

void ExtentInterfaceSetForType(uint32_t typeId, const ExtentInterface *kind) {
  if (typeId < 19) {
    kindOverrides[typeId].store(kind);
  }
}

const ExtentInterface *ExtentInterfaceForCreateType(uint32_t typeId) {
  // Ids refused for creation give null here, before the lookup that would panic on an unknown one.
  if (typeId >= EXTENT_TYPE_COUNT || typeId == EXTENT_TYPE_EMPTY ||
      typeId == EXTENT_TYPE_ZELTFLATDELTA || typeId == EXTENT_TYPE_PLUGIN) {
    return nullptr;
  }
  return ExtentInterfaceForType(typeId);
}

const ExtentInterface *ExtentInterfaceForType(uint32_t typeId) {
  // Types 9, 12 and 17 have no case below, so they skip the overrides and end in the panic.
  if (typeId < 19 && typeId != 9 && typeId != 12 && typeId != 17) {
    const ExtentInterface *kind = kindOverrides[typeId].load();
    if (kind != nullptr) {
      return kind;
    }
  }
  switch (typeId) {
    case 1: /* FLAT */
      return &flatExtentInterface;
    case 2: /* ZERO */
      return &zeroExtentInterface;
    case 0: /* SPARSE */
      return &sparseExtentInterface;
    case 4: /* VPCSPARSE */
      return &vpcSparseExtentInterface;
    case 6: /* VPCFLAT */
      return &vpcFlatExtentInterface;
    case 15: /* PARALLELSSPARSE */
      return &parallelsSparseExtentInterface;
    case 3: /* ZELT */
      return &zeltExtentInterface;
    case 5: /* NBD */
      return &nbdExtentInterface;
    case 7: /* LEGACYZELT */
      return &zeltLegacyExtentInterface;
    case 8: /* ZELTSPARSE */
      return &zeltSparseExtentInterface;
    case 10: /* ZELTRDM */
      return &zeltRDMExtentInterface;
    case 11: /* ZELTRAW */
      return &zeltRawExtentInterface;
    case 13: /* LEGACYZELTSPARSE */
      return &zeltLegacySparseExtentInterface;
    case 14: /* LEGACYZELTRDM */
      return &zeltLegacyRDMExtentInterface;
    case 16: /* THIRDPARTY */
      return &thirdPartyExtentInterface;
    case 18: /* SESPARSE */
      return &seSparseExtentInterface;
    default:
      Panic("NOT_REACHED %s:%d\n", "lib/divuvov/linkInt", __LINE__);
  }
}
