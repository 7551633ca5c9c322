/*
 * Disk encryption. Until keyed disks are built, the I/O wrapper passes unkeyed transfers through
 * and refuses keyed ones, so that no data meant to be encrypted is ever stored in the clear. The
 * encryption layer's implementation replaces this file.
 */
#include "divuVovEncryption.h"

ObjLibError DivuVovEncryption_RWv(CryptoSectorKey *key, uint32_t handleId,
                                  const struct iovec *entries, uint32_t numEntries, bool isWrite,
                                  uint64_t byteOffset, uint64_t byteCount,
                                  ObjLibCompletion completion, void *completionData,
                                  uint64_t /* firstSector */) {
  if (key != nullptr) {
    ObjLibError refused = ObjLib_MakeError(OBJLIB_UNSUPPORTED, 0);
    if (completion == nullptr) {
      return refused;
    }
    completion(completionData, 0, 0, refused);
    return OBJLIB_ASYNC;
  }
  ObjLibIORequest request = {};
  request.entries = entries;
  request.numEntries = numEntries;
  request.isWrite = isWrite ? 1 : 0;
  request.offset = byteOffset;
  request.numBytes = byteCount;
  request.token = 0;
  request.completion = completion;
  request.completionData = completionData;
  return ObjLib_Queue(handleId, &request);
}
