/*
 * Pieces the extent kinds share: request hand-back and empty ranges for the kinds that serve a
 * whole disk through someone else's calls (the remote, plugin and image kinds), and the records
 * every kind hands out.
 */
#pragma once

#include <cstdint>

#include "extentInterface.h"
#include "iovector.h"

/* Hands a request for the extent straight back to the link: the whole extent holds data. */
DivuVovError ExtentQueueIOThis(Extent *extent, DiskLink *link, void *requester, IOV *iov,
                               DiskLinkRequest *request, void *hook, uint32_t flags);

/* Completes at once a vector that names a sector range without buffers: it moves no data. */
bool ExtentCompleteIfNoData(const IOV *iov, DiskLinkRequest *request);

/* Slot 22 of a kind whose transfers have finished when its slot 4 returns. */
uint8_t ExtentNothingPending(Extent *extent);

/* A new file record: the name (taken over) and the size in bytes. */
ExtentFileInfo *ExtentNewFileInfo(char *fileName, uint64_t sizeBytes);

/* A new legacy record of a disk made of this one extent, without a parent: capacity in sectors,
 * the given geometry, and the fixed values such a disk reports (CID 1, tools 1, hardware 9,
 * buslogic adapter). */
ExtentLegacyInfo *ExtentNewOneMemberLegacyInfo(uint64_t capacity, uint32_t cylinders,
                                               uint32_t heads, uint32_t sectors);

/* A new information record of the extent: the storage parameters of storagePath, the name
 * (taken over, freed on failure), the size and the type id. */
DivuVovError ExtentNewInfo(const Extent *extent, const char *storagePath, char *fileName,
                           uint64_t numSectors, uint32_t typeId, ExtentInfo **info);
