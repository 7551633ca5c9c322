/*
 * Creation of flat extent files (also the files of the "zelt" kind), by allocation type.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "deviceCreate.h"
#include "divuVovEncryption.h"
#include "divuVovInt.h"
#include "fileIO.h"
#include "flatInt.h"
#include "log.h"
#include "memaligned.h"
#include "panic.h"

namespace {

/* Chunks up to this size are written from the shared zero buffer. */
constexpr uint64_t kSharedZeroBytes = 2097152;

// The 64-bit storage error goes into the result as two 32-bit halves, low half first, so both
// survive the conversion.
DivuVovError FromObjLib(ObjLibError error) {
  return DivuVov_MakeError(DIVUVOV_OBJLIB, static_cast<uint32_t>(error),
                           static_cast<uint32_t>(error >> 32));
}

// Rounds down to a multiple of 512 by clearing the low nine bits: 1000 becomes 512, and 511
// becomes 0.
uint64_t WholeSectors(uint64_t bytes) {
  return bytes & ~uint64_t{511};
}

/* Progress that also notes what it reported, so that the rest can be added at the end. */
bool Report(DivuVovProgress *progress, uint64_t bytes, uint64_t *reported) {
  DivuVov_ProgressUpdate(progress, bytes);
  *reported += bytes;
  // Without a progress object there is nobody to cancel, so the work goes on.
  return progress == nullptr || !progress->cancelled;
}

/* Writes zeros over [from, to) of the object in chunks of the zero-chunk option; progress gets
 * percent of each chunk. fromSector is the disk sector that the byte at from holds: a keyed
 * extent encrypts under disk sectors, as its reads decrypt. */
DivuVovError ZeroFill(uint32_t handleId, CryptoSectorKey *key, uint64_t from, uint64_t to,
                      uint64_t fromSector, uint32_t percent, DivuVovProgress *progress,
                      uint64_t *reported) {
  uint64_t chunkSectors = divuVovMiscOptions.flatZeroChunkSectors;
  // A chunk of 0 sectors would keep the loop below from advancing, and one above 8388607 sectors
  // would take more than 32 bits in bytes; both fall back to the default option.
  if (chunkSectors == 0 || chunkSectors > UINT32_MAX / 512) {
    chunkSectors = defaultDivuVovMiscOptions.flatZeroChunkSectors;
  }
  uint64_t chunkBytes = chunkSectors * 512;
  void *allocated = nullptr;
  // The shared buffer serves chunks of up to 4096 sectors. A larger chunk gets its own zeroed
  // buffer, as does a missing shared one.
  const void *zeros = chunkBytes <= kSharedZeroBytes ? DivuVovGetZeroBuffer() : nullptr;
  if (zeros == nullptr) {
    allocated = Aligned_Malloc(chunkBytes);
    memset(allocated, 0, chunkBytes);
    zeros = allocated;
  }
  DivuVovError result = Success();
  for (uint64_t position = from; position < to;) {
    uint64_t length = std::min(chunkBytes, to - position);
    struct iovec entry = {const_cast<void *>(zeros), length};
    // The disk sector advances with the position in the file. With from at 65536 and fromSector 0,
    // the chunk at position 1114112 is written as sector 2048.
    ObjLibError error =
        DivuVovEncryption_RWv(key, handleId, &entry, 1, true, position, length, nullptr, nullptr,
                              fromSector + (position - from) / 512);
    if (!ObjLib_IsSuccess(error)) {
      result = FromObjLib(error);
      break;
    }
    position += length;
    // Rounding each share down can leave a rest: 10 percent of a 65536-byte chunk is 6553,
    // reported as 6144. At 100 percent nothing is lost, because the chunks are whole sectors.
    // Cancellation is noticed here, after the chunk has been written.
    if (!Report(progress, WholeSectors(length * percent / 100), reported)) {
      result = DivuVov_MakeError(DIVUVOV_CANCELLED, 0, 0);
      break;
    }
  }
  // The failure and cancel paths break out of the loop to reach this line. The pointer is null
  // when the shared buffer was used, which free accepts.
  free(allocated);
  return result;
}

// Fills the byte range [fromByte, toByte) as the allocation type asks, through a handle that the
// caller opens and closes. fromSector is the disk sector that belongs to fromByte, not to the
// start of the file.
DivuVovError FillByAllocation(const DivuVovExtentCreateParam *param, uint32_t handleId,
                              CryptoSectorKey *key, DivuVovProgress *progress, uint64_t fromByte,
                              uint64_t toByte, uint64_t fromSector) {
  uint64_t reported = 0;
  switch (param->allocation) {
    case 0:
      return Success();
    case 1: {
      // One zero sector at the very end stretches the file to its full length without writing the
      // rest. The length test keeps toByte - 512 from falling before the range when the extent is
      // empty.
      if (!param->noEndWrite && toByte - fromByte >= 512) {
        static const uint8_t kZeroSector[512] = {};
        struct iovec entry = {const_cast<uint8_t *>(kZeroSector), sizeof kZeroSector};
        // For a range from 0 to 1048576 with fromSector 0, the write goes to byte 1048064 as
        // sector 2047.
        ObjLibError error =
            DivuVovEncryption_RWv(key, handleId, &entry, 1, true, toByte - 512, 512, nullptr,
                                  nullptr, fromSector + (toByte - 512 - fromByte) / 512);
        if (!ObjLib_IsSuccess(error)) {
          return FromObjLib(error);
        }
      }
      DivuVov_ProgressUpdate(progress, toByte - fromByte);
      return Success();
    }
    case 2: {
      uint64_t step = divuVovMiscOptions.flatOption54;
      // A step of 0 means the whole range in one go; taken literally it would never move the
      // position.
      if (step == 0) {
        step = toByte - fromByte;
      }
      for (uint64_t position = fromByte; position < toByte;) {
        uint64_t length = std::min(step, toByte - position);
        position += length;
        if (!Report(progress, WholeSectors(length * 90 / 100), &reported)) {
          return DivuVov_MakeError(DIVUVOV_CANCELLED, 0, 0);
        }
      }
      if (param->useObjParams) {
        // The first chunk is cut to the range, so a small extent is not written past its end.
        uint64_t firstChunk =
            std::min<uint64_t>(divuVovMiscOptions.flatZeroChunkSectors * 512, toByte - fromByte);
        DivuVovError error = ZeroFill(handleId, key, fromByte, fromByte + firstChunk, fromSector,
                                      10, progress, &reported);
        if (DivuVov_IsFailure(error)) {
          return error;
        }
      }
      // Tops progress up to the exact size. For 1048576 bytes in one step, 90 percent is 943718,
      // reported as 943616, so 104960 remain if no chunk was zeroed. The 90 and 10 percent shares
      // are both rounded down, which keeps the remainder from going below zero.
      uint64_t total = toByte - fromByte;
      if (reported < total && !Report(progress, total - reported, &reported)) {
        return DivuVov_MakeError(DIVUVOV_CANCELLED, 0, 0);
      }
      return Success();
    }
    case 3:
    case 4:
    case 5:
      if (param->allocation == 4 && progress != nullptr && progress->done != 0) {
        Panic("NOT_IMPLEMENTED %s:%d\n", "lib/divuvov/flatCommon", __LINE__);
      }
      return ZeroFill(handleId, key, fromByte, toByte, fromSector, 100, progress, &reported);
    default:
      return Success();
  }
}

}  // namespace

// Works in up to three stages: create the object if parameters ask for it, open it unless the
// caller passes a handle, then fill it by allocation type. An object created here is removed again
// when a later stage fails.
DivuVovError FlatCommonExtentCreate(DivuVovExtentCreateParam *param, CryptoSectorKey *key,
                                    uintptr_t startSector, uintptr_t /* wordB */,
                                    DivuVovProgress *progress, const uint32_t *handleId) {
  if (param == nullptr || param->fileName == nullptr) {
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  // A block device already exists with its own size, so there is nothing to create or fill.
  if (DeviceCreate_IsBlockDevice(param->fileName)) {
    return Success();
  }
  // The first test catches a sum that wrapped around, the second an end sector whose byte offset
  // would not fit in 64 bits. Both multiplications by 512 below rely on them.
  uint64_t endSector = param->backingFileOffset + param->length;
  if (endSector < param->backingFileOffset || endSector > UINT64_MAX / 512) {
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  uint64_t fromByte = param->backingFileOffset * 512;
  uint64_t toByte = endSector * 512;

  bool createdObject = false;
  if (param->useObjParams && param->objParams != nullptr) {
    ObjLibExtParams *copy = nullptr;
    // The backend words are set on a copy, so the caller's parameters stay as they were.
    ObjLibError copyError = ObjLib_CopyExtParams(param->objParams, &copy);
    if (!ObjLib_IsSuccess(copyError)) {
      return FromObjLib(copyError);
    }
    uint32_t objectType = copy->objectType;
    // This range test depends on the order of the type constants. The size handed over is the end
    // of the extent in the file, offset included: offset 128 and length 2048 give 2176 sectors, or
    // 1114112 bytes.
    if (objectType >= OBJLIB_TYPE_VBLOB && objectType <= OBJLIB_TYPE_FERL) {
      copy->backendWords[0] = toByte;
      copy->backendWords[1] = param->allocation;
    }
    ObjLibCreateParams record = {};
    record.path = param->fileName;
    record.extParams = copy;
    DivuVovError error = DivuVov_CreateObjectWithPermissions(&record, param->permissionHint, false);
    // Freed before the result is checked, so both outcomes release the copy. The object type was
    // saved earlier because it is still needed below.
    ObjLib_FreeExtParams(&copy);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    createdObject = true;
    // For these types creation is the whole job: no handle is opened, no zeros are written, and
    // progress is completed at once.
    if (objectType != OBJLIB_TYPE_DEFAULT) {
      DivuVov_ProgressUpdate(progress, toByte - fromByte);
      return Success();
    }
  }

  uint32_t openedHandle = 0;
  bool opened = false;
  if (handleId == nullptr) {
    ObjLibOpenParams params = {};
    params.path = param->fileName;
    params.access = FILEIO_OPEN_ACCESS_RW;
    // An object created above must be opened as it is; otherwise the open itself may create the
    // file.
    params.openAction = createdObject ? FILEIO_OPEN : FILEIO_OPEN_CREATE;
    params.managerName = divuVovMiscOptions.defaultAIOMgrName;
    ObjLibError openError = ObjLib_Open(&params, &openedHandle);
    if (!ObjLib_IsSuccess(openError)) {
      char *display = DivuVov_DisplayPath(param->fileName);
      Log("DIVUVOV-FLAT  : Failed to open '%s'\n", display);
      free(display);
      if (createdObject) {
        ObjLib_Unlink(param->fileName, nullptr);
      }
      return FromObjLib(openError);
    }
    opened = true;
  } else {
    // A handle passed in stays the caller's, so it is not closed at the end.
    openedHandle = *handleId;
  }

  DivuVovError result =
      FillByAllocation(param, openedHandle, key, progress, fromByte, toByte, startSector);

  if (opened) {
    // The close gets a copy of the handle, which leaves the number intact for the log line.
    uint32_t closing = openedHandle;
    ObjLibError closeError = ObjLib_Close(&closing);
    if (!ObjLib_IsSuccess(closeError)) {
      Log("DIVUVOV-FLAT  :%s: Failed to close objhandle %d: %s (%d)\n", "FlatCommonExtentCreate",
          static_cast<int>(openedHandle), ObjLib_Err2String(closeError),
          static_cast<int>(ObjLib_ErrorDetail(closeError)));
      // A close failure becomes the result only after a successful fill, so the earlier error is
      // the one returned.
      if (DivuVov_IsSuccess(result)) {
        result = FromObjLib(closeError);
      }
    }
  }
  // Cancellation counts as a failure here too. A file that was merely opened, or created by the
  // open, is left in place.
  if (DivuVov_IsFailure(result) && createdObject) {
    ObjLib_Unlink(param->fileName, nullptr);
  }
  return result;
}
