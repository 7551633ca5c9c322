/*
 * Inside the AIO managers: what the registry offers the built-in managers, and the slots that
 * "Simple" and "Unbuf" share.
 */
#pragma once

#include "aioMgr.h"

/* ioctl(2), or the function installed in its place. */
int AIOMgrRunIoctl(int fd, unsigned long command, void *argument);
/* ERRNO with the current errno (EIO when it was lost). */
AIOMgrError AIOMgrErrnoError(void);

extern const AIOMgrOps aioMgrSimpleOps;
extern const AIOMgrOps aioMgrUnbufOps;

/* Shared slots of the FileIO-backed managers. */
inline SimpleIOFile *SimpleIOFileOf(AIOMgrHandle *handle) {
  return static_cast<SimpleIOFile *>(handle->handleArea);
}
void SimpleIOCount(AIOMgrStats *stats, bool isWrite, uint64_t numBytes);
/* Runs the completion when there is one (answer ASYNC), else answers the error. */
AIOMgrError SimpleIOComplete(AIOMgrCompletion completion, void *completionData, uint32_t token,
                             uint64_t bytesTransferred, AIOMgrError error);
/* The transfer of a queued request at its offset; *transferred is what moved (up to the end of
 * the file for a read that reaches it). */
AIOMgrError SimpleIOTransfer(FileIODescriptor *file, const struct iovec *entries,
                             uint32_t numEntries, bool isWrite, uint64_t offset, uint64_t numBytes,
                             uint64_t *transferred);
/* Resets the descriptor, counts the open and opens with the flags the manager settled on: the
 * name a judge placed when placed is given (in its held directory, no link followed), else
 * path. */
AIOMgrError SimpleIOOpenFile(AIOMgrNode *node, AIOMgrHandle *handle, const FilePlacedName *placed,
                             const char *path, uint32_t access, uint32_t openAction);
AIOMgrError SimpleIOClose(AIOMgrHandle *handle);
AIOMgrError SimpleIOIoctl(AIOMgrHandle *handle, uint32_t command, void *argument, uint32_t token,
                          AIOMgrCompletion completion, void *completionData);
bool SimpleIOWait(AIOMgrHandle *handle, void *argument, void *pointer);
AIOMgrError SimpleIOGetSize(AIOMgrHandle *handle, uint64_t *size);
AIOMgrError SimpleIOTruncate(AIOMgrHandle *handle, uint64_t length);
AIOMgrError SimpleIOSync(AIOMgrHandle *handle);
bool SimpleIOIsAsync(AIOMgrHandle *handle);
AIOMgrError SimpleIOForceSyncMode(AIOMgrHandle *handle, bool on);
void SimpleIOCallAll(AIOMgrNode *node);
bool SimpleIOSupportsSize(AIOMgrHandle *handle, uint64_t offset);
AIOMgrError SimpleIOGetAllocSize(AIOMgrHandle *handle, uint64_t *size, uint64_t *allocated);
AIOMgrError SimpleIOGetFlags(AIOMgrHandle *handle, uint32_t *flags);
/* The statistics line of a manager that opened at least one file. */
void SimpleIOLogStats(const AIOMgrStats *stats, const char *prefix);
