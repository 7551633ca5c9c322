/*
 * The disk-library binding. Until the wrapper functions are bound, the library cannot be reached.
 */
#include "nfcLibInt.h"

bool Nfc_DivuVov_Init(void) {
  NfcError("Unable to initialize the divuVov library");
  return false;
}

void Nfc_DivuVov_Exit(void) {}
