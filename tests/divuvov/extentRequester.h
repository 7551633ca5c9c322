/*
 * A requester for extent kinds tested alone: it moves each piece a kind hands back as a chain of
 * one link does (code 0 through the extent, else zeros) and consumes the piece's vector.
 */
#pragma once

#include "diskChain.h"
#include "extentInterface.h"
#include "iovector.h"

inline DivuVovError TestRequesterRWv(DiskChain *chain, DiskLink *, Extent *extent, IOV *iov,
                                     DiskLinkRequest *request, uint32_t sourceCode, void *,
                                     uint32_t) {
  iov->startSector -= extent->info.startSector;
  DivuVovError result = DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0);
  if (sourceCode == EXTENT_SOURCE_THIS) {
    result = extent->interface->rwv(extent, chain, iov, request);
  } else {
    if (iov->read) {
      IOV_Zero(iov);
    }
    DiskLink_RequestDone(request, iov->numBytes, DIVUVOV_SUCCESS);
  }
  IOV_Free(iov);
  return result;
}

inline DiskChainInterface MakeTestRequesterInterface() {
  DiskChainInterface table = {};
  table.name = "test";
  table.rwv = TestRequesterRWv;
  return table;
}
inline const DiskChainInterface testRequesterInterface = MakeTestRequesterInterface();

inline DiskChain MakeTestRequester() {
  DiskChain chain = {};
  chain.interface = &testRequesterInterface;
  return chain;
}
inline DiskChain testRequester = MakeTestRequester();
