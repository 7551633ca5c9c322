/*
 * Stand-in for what the open layer does to a handle through its chain, until disks can be
 * opened: nothing is open behind a handle yet. The open layer's implementation replaces this
 * file.
 */
#include "divuVovInt.h"

DivuVovError DivuVovHandleCloseChain(DiskHandle * /* handle */) {
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

void DivuVovHandleDropCaches(DiskHandle * /* handle */) {}
