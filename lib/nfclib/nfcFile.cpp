/*
 * The file under way in a session.
 */
#include "nfcLibInt.h"
#include "nfcSession.h"

uint64_t NfcFileHandleGetSubCode(const NfcFileHandle *file) {
  return file->subCode;
}

void NfcFileHandleSetSubCode(NfcFileHandle *file, uint64_t subCode) {
  file->subCode = subCode;
}
