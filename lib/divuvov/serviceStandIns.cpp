/*
 * Stand-ins for the digest disks of an open disk, until that service is built: no digest disk
 * can be opened. The service's own implementation replaces this file.
 */
#include "digestLib.h"
#include "diskHandleInt.h"

namespace {
/* The digest library's "not supported" code. */
constexpr uint32_t kDigestNotSupported = 7;
}  // namespace

uint32_t DigestLib_FileOpen(const char * /* digestPath */, DiskHandle * /* dataDisk */,
                            uint32_t /* openFlags */, DigestLibFile **digest) {
  *digest = nullptr;
  return kDigestNotSupported;
}

uint32_t DigestLib_FileClose(DigestLibFile * /* digest */) {
  return 0;
}

bool DigestLib_FileNeedRecompute(DigestLibFile * /* digest */) {
  return false;
}

DiskHandle *DigestLib_FileGetDiskHandle(DigestLibFile * /* digest */) {
  return nullptr;
}

uint32_t DigestLib_DiskCheck(DigestLibFile * /* digest */, DiskHandle * /* dataDisk */,
                             uint32_t /* checkFlags */,
                             bool (* /* progress */)(void *, uint64_t, uint64_t),
                             void * /* progressData */, uint32_t *result, void **record) {
  *result = 0;
  *record = nullptr;
  return kDigestNotSupported;
}

uint32_t DigestLib_DigestGetInfo(DigestLibFile * /* digest */, const void * /* diskInfo */,
                                 void **info) {
  *info = nullptr;
  return kDigestNotSupported;
}

void DigestLib_FreeInfo(void * /* info */) {}
