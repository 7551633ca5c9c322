/*
 * The link layer's own helpers: the remote disk data base of NBD disks, the operations that the
 * creation and space layers fill in, and the new content IDs the link and chain hand out.
 */
#pragma once

#include <cstdint>
#include <string>

#include "diskLink.h"

/* Through the connection of a remote disk. */
DivuVovError DiskLinkGetRemoteDDB(void *connection, const char *key, char **value);
DivuVovError DiskLinkSetRemoteDDB(void *connection, const char *key, const char *value);
char **DiskLinkEnumRemoteDDB(void *connection);
/* Whether the remote disk's transport offers its data base at all. */
bool DiskLinkRemoteDDBOffered(void *connection);

/* A new content ID: the two halves of the time-stamp counter folded together. */
uint32_t DivuVovNewContentID(void);
/* 32 hexadecimal digits: three random words and the content ID. */
std::string DivuVovGenerateLongContentID(uint32_t contentID);

/* Operations that the creation, growth, clone, space and combine layers provide. */
DivuVovError DiskLinkValidateCustomExtents(DivuVovCreateParam *params);
uint32_t DiskLinkCheckCreateSpace(DivuVovCreateParam *params, DivuVovFileSystemSpace **list,
                                  bool *allSupported);
DivuVovError DiskLinkCreate(DivuVovCreateParam *params, DiskLinkProgressFunc progress,
                            void *progressData);
DivuVovError DiskLinkGrow(DiskLink *link, KeySafeUserRing *ring, DivuVovExtentCreateParam *extents,
                          uint32_t numExtents, DivuVovKeyList *keyList, bool growLast,
                          DiskLinkProgressFunc progress, void *progressData);
DivuVovError DiskLinkGetAllocatedChunks(DiskLink *link, uint64_t chunkSectors, uint64_t startSector,
                                        uint64_t numSectors, uintptr_t wordA, uintptr_t wordB,
                                        uint32_t flags, BitVector *chunks, uint64_t *bytes);
DivuVovError DiskLinkNativeZeltClone(DiskLink *source, DiskLink *destination,
                                     const char *destinationPath, uint32_t flags,
                                     DiskLinkProgressFunc progress, void *progressData);
DivuVovError DiskLinkUpdateConsolidateInfo(DiskLink *link, const char *destinationName);
DivuVovError DiskLinkGetSpaceUsed(DiskLink *link, DiskLinkSpaceUsed *space);
DivuVovError DiskLinkGetSpaceUsedInfo(DiskLink *link, DiskLinkSpaceUsedInfo **info);
void DiskLinkFreeSpaceUsedInfo(DiskLinkSpaceUsedInfo *info);
DivuVovError DiskLinkCloneFileCopy(DiskLink *source, DiskLink *destination, bool flag,
                                   uintptr_t word1, uintptr_t word2, uintptr_t word3);
DivuVovError DiskLinkUnmap(DiskLink *link, uint64_t startSector, uint64_t numSectors,
                           DiskLinkProgressFunc progress, void *progressData,
                           DiskLinkRequestCallback callback, void *callbackData);
DivuVovError DiskLinkNativeClone(DiskLink *source, DivuVovCreateParam *params,
                                 DiskLinkProgressFunc progress, void *progressData);

/* Keys of links and chains. Rekey seals the link's data key, and the keys already in keyList (the
 * chain's links below it, when the chain builds the list), into a new key safe for the ring;
 * RDONLY, NOTENCRYPTED, NEEDKEY, PARTIALCHAIN, NOIO as the link or chain stands. Reencrypting
 * puts the descriptor into an encrypted container under a new key safe for the ring, or takes it
 * out without one; NOTNORMAL for descriptors of other kinds. */
DivuVovError DiskLinkRekey(DiskLink *link, uintptr_t ignored, DivuVovKeyList *keyList,
                           KeySafeUserRing *ring);
DivuVovError DiskLinkReencryptDescriptor(DiskLink *link, KeySafeUserRing *ring);
struct DiskChain;
DivuVovError DiskChainRekey(DiskChain *chain, DivuVovKeyList *keyList, KeySafeUserRing *ring);
DivuVovError DiskChainReencryptDescriptor(DiskChain *chain, KeySafeUserRing *ring);

/* Combine, copy and content ID of a chain. */
DivuVovError DiskChainCombine(DiskChain *chain, uint32_t firstLink, uint32_t numLinks,
                              uintptr_t ignored, DiskLinkProgressFunc progress, void *progressData,
                              void (*callback)(void *, DivuVovError), void *callbackData,
                              void (*chunkReady)(void *, DivuVovError), void *chunkReadyData,
                              bool chunked, bool updateReadCache, bool skipUnallocated,
                              bool upward);
DivuVovError DiskChainCombineNextChunk(DiskChain *chain);
DivuVovError DiskChainCombineCancel(DiskChain *chain);
/* Ends a combine in progress as cancelled (its resume point saved); nothing without one. */
void DiskChainCombineAbort(DiskChain *chain);
/* Issues the chunks asked for while the chain was flushing. */
void DiskChainCombineReplayDeferred(DiskChain *chain);
DivuVovError DiskChainCopy(DiskChain *source, DiskChain *destination, DiskLinkProgressFunc progress,
                           void *progressData, void (*callback)(void *, DivuVovError),
                           void *callbackData, bool followParents);
DivuVovError DiskChainUpdateContentID(DiskChain *chain);
