/*
 * Change tracking of a disk's written blocks: the tracker's error codes and their texts.
 */
#pragma once

#include <cstdint>

enum ChangeTrackerError : uint32_t {
  CTK_OK = 0,
  CTK_ALREADY_ACTIVE = 1,
  CTK_NOT_ACTIVE = 2,
  CTK_NO_MEMORY = 3,
  CTK_MAP_TOO_LARGE = 4,
  CTK_UUID_MISMATCH = 5,
  CTK_UNKNOWN_EPOCH = 6,
  CTK_PAST_END = 7,
  CTK_FILE_OPEN = 8,
  CTK_FILE_IO = 9,
  CTK_FILE_DELETE = 10,
  CTK_INVALID_RANGE = 11,
  CTK_BAD_SIGNATURE = 12,
  CTK_UNKNOWN_VERSION = 13,
  CTK_INVALID = 14,
  CTK_TARGET_EXISTS = 15,
  CTK_RENAME = 16,
  CTK_MISSED_WRITES = 17,
  CTK_SIZE_MISMATCH_RDONLY = 18,
  CTK_FILTER_UNAVAILABLE = 19,
  CTK_FILTER_FAILED = 20,
  CTK_NOT_SUPPORTED = 21,
  CTK_DISK_SIZE_MISMATCH = 22,
};

/* The code's text (static, no message id); above 22 "Invalid change tracker error code". */
const char *ChangeTracker_Err2String(uint32_t code);

/*
 * The tracker of one disk: which blocks were written since a change id's sequence number.
 * Results are the codes above.
 */
struct ChangeTracker;

/* A new tracker with a new file beside diskPath (memory only when diskPath is NULL); blockSize 0
 * chooses one from the disk size. */
uint32_t ChangeTracker_Create(const char *diskPath, uint64_t diskSize, uint64_t blockSize,
                              ChangeTracker **tracker);
/* Opens the existing tracking file name of the disk at diskPath. */
uint32_t ChangeTracker_Open(const char *name, const char *diskPath, bool queryOnly,
                            uint64_t diskSize, ChangeTracker **tracker);
/* Final flush (the file stays valid), close, free. */
uint32_t ChangeTracker_Close(ChangeTracker *tracker);
/* Close and delete the file, free. */
uint32_t ChangeTracker_Unlink(ChangeTracker *tracker);
/* A forced flush, or one step of the periodic countdown. */
uint32_t ChangeTracker_Flush(ChangeTracker *tracker, bool force);
/* Marks the written blocks in the newest pending change set. */
uint32_t ChangeTracker_RecordWrite(ChangeTracker *tracker, uint64_t startSector,
                                   uint64_t numSectors);
/* The block size in sectors the tracker was created with. */
uint64_t ChangeTracker_GetBlockSize(const ChangeTracker *tracker);
/* The tracker's file name, or NULL for a memory-only tracker (not a copy). */
const char *ChangeTracker_GetFileName(const ChangeTracker *tracker);
