/*
 * The disk kit's start and stop. The kit holds no disk-library, SSL or NFC state yet: init
 * counts its callers and keeps their outputs, exit counts them down.
 */
#include "qorDivuVov.h"

namespace {

int initCount = 0;
QorDivuVovGenericLogFunc logOutput = nullptr;
QorDivuVovGenericLogFunc warningOutput = nullptr;
QorDivuVovGenericLogFunc panicOutput = nullptr;

}  // namespace

QorError QorDivuVov_InitEx(uint32_t /*major*/, uint32_t /*minor*/, QorDivuVovGenericLogFunc log,
                           QorDivuVovGenericLogFunc warning, QorDivuVovGenericLogFunc panic,
                           const char * /*libDir*/, const char * /*configFile*/) {
  if (initCount++ != 0) {
    return 0;
  }
  logOutput = log;
  warningOutput = warning;
  panicOutput = panic;
  return 0;
}

QorError QorDivuVov_Init(uint32_t major, uint32_t minor, QorDivuVovGenericLogFunc log,
                         QorDivuVovGenericLogFunc warning, QorDivuVovGenericLogFunc panic,
                         const char *libDir) {
  return QorDivuVov_InitEx(major, minor, log, warning, panic, libDir, nullptr);
}

void QorDivuVov_Exit(void) {
  if (initCount > 0 && --initCount == 0) {
    logOutput = nullptr;
    warningOutput = nullptr;
    panicOutput = nullptr;
  }
}
