/*
 * Disk encryption: the I/O wrapper through which extents of a keyed disk read and write their
 * storage objects.
 */
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "objLib.h"

struct CryptoSectorKey;

/* One transfer of byteCount bytes at byteOffset of the object; firstSector is the disk sector
 * the first 512 bytes hold (it feeds the sector cipher). Without a key the request goes to the
 * object unchanged. With a completion the answer is the queue's (OBJLIB_ASYNC when it runs the
 * completion); without one the transfer's result. */
ObjLibError DivuVovEncryption_RWv(CryptoSectorKey *key, uint32_t handleId,
                                  const struct iovec *entries, uint32_t numEntries, bool isWrite,
                                  uint64_t byteOffset, uint64_t byteCount,
                                  ObjLibCompletion completion, void *completionData,
                                  uint64_t firstSector);
