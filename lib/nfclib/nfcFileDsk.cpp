/*
 * Disk and delta-disk kinds behind the NFC file layer. Streaming a virtual disk is not offered by
 * this build: every operation refuses with NFC_NOT_SUPPORTED, so a peer learns it at once.
 */
#include "nfcFile.h"

namespace {

NfcErrorCode DskOpen(const char *, uint32_t, void **backend, NfcFileOptions *, char **) {
  *backend = nullptr;
  return NFC_NOT_SUPPORTED;
}
NfcErrorCode DskClose(void *) {
  return NFC_SUCCESS;
}
ssize_t DskRead(void *, void *, size_t) {
  return -1;
}
ssize_t DskWrite(void *, const void *, size_t, NfcFileProgressFunc, void *) {
  return -1;
}
void DskPread(void *, void *, size_t, uint64_t, NfcFileCompletionFunc completion, void *context) {
  completion(context, NFC_NOT_SUPPORTED, 0);
}
void DskPwrite(void *, const void *, size_t, uint64_t, NfcFileCompletionFunc completion,
               void *context) {
  completion(context, NFC_NOT_SUPPORTED, 0);
}
NfcErrorCode DskStat(void *, uint64_t *size, uint64_t *spaceUsed) {
  *size = 0;
  *spaceUsed = 0;
  return NFC_NOT_SUPPORTED;
}
uint32_t DskProgress(void *) {
  return 100;
}
const char *DskErrorText(void *backend, uint64_t *subCode) {
  *subCode = 0;
  return backend == nullptr ? "File not open" : "Disk streaming is not supported";
}
NfcErrorCode DskDelete(const char *) {
  return NFC_NOT_SUPPORTED;
}
NfcErrorCode DskInfo(void *, NfcFilesInfo *) {
  return NFC_NOT_SUPPORTED;
}
NfcErrorCode DskClone(void *, const char *, NfcFileOptions *, NfcFileProgressFunc, void *) {
  return NFC_NOT_SUPPORTED;
}
void *DskHandle(void *backend) {
  return backend;
}
const char *DskSubCodeText(uint64_t) {
  return "Disk streaming is not supported";
}
NfcErrorCode DskTranslate(void *) {
  return NFC_NOT_SUPPORTED;
}

}  // namespace

const NfcFileOps dskFileOps = {
    DskOpen,   DskClose, DskRead,     DskWrite,       DskPread,
    DskPwrite, DskStat,  DskProgress, DskErrorText,   DskDelete,
    DskInfo,   DskClone, DskHandle,   DskSubCodeText, DskTranslate,
};

const NfcFileOps deltaDskFileOps = {
    DskOpen,      DskClose,  DskRead, DskWrite, DskPread,  DskPwrite, DskStat, DskProgress,
    DskErrorText, DskDelete, DskInfo, DskClone, DskHandle, nullptr,   nullptr,
};
