/*
 * Disk links: one virtual-disk file of a chain, and the request token through which every
 * asynchronous piece of disk I/O completes.
 */
#pragma once

#include <cstdint>

#include "divuVovError.h"
#include "objLib.h"

struct DiskLink;
struct Extent;
struct IOV;

typedef void (*DiskLinkRequestCallback)(void *callbackData, DivuVovError error);

/* A request: its builder sets outstanding to the whole byte count before the first piece is
 * queued, since pieces may complete inside the call that queues them. */
struct DiskLinkRequest {
  uint64_t outstanding;             /* bytes not yet completed */
  uint32_t error;                   /* the low word of the last failure reported */
  DiskLinkRequestCallback callback; /* or NULL */
  void *callbackData;
  uint8_t freeWhenDone; /* freed (with free()) after its callback */
  uint8_t flags[2];     /* cleared by every builder */
};

/* A piece handed to the storage layer; DiskLink_RequestPieceDone is its completion. */
struct DiskLinkRequestPiece {
  uint64_t numBytes;
  DiskLinkRequest *request;
};

/* Accounts bytes of the request: a failure replaces the stored error; when nothing is
 * outstanding any more the callback runs once with the stored error, then the request is freed
 * when it asks to be. */
void DiskLink_RequestDone(DiskLinkRequest *request, uint64_t numBytes, uint32_t error);
/* A new piece of numBytes of the request. */
DiskLinkRequestPiece *DiskLink_NewRequestPiece(DiskLinkRequest *request, uint64_t numBytes);
/* Storage-object completion of a piece (data is the piece): the error is converted, the piece's
 * bytes are accounted and the piece is freed. */
void DiskLink_RequestPieceDone(void *piece, uint32_t token, uint64_t bytesTransferred,
                               ObjLibError error);

/* The hand-back of an extent kind: the extent's piece (start sector relative to the extent) goes
 * to the requester, which moves the data by the source code: 0 the data is in this extent, 1 the
 * parent decides (zeros without one), 2 zeros. */
DivuVovError DiskLinkExtentIOToChain(DiskLink *link, void *requester, Extent *extent, IOV *iov,
                                     DiskLinkRequest *request, uint32_t sourceCode, void *hook,
                                     uint32_t flags);
