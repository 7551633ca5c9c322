/*
 * Change tracking of a disk's written blocks: the "-ctk" file beside a disk records, per block, the
 * sequence number at which the block last changed, so that a caller holding a change id and a
 * sequence number can later ask which areas changed since then.
 *
 * Every function that returns uint32_t answers one of the codes below. A tracker is used by one
 * disk handle; its functions may be called from the handle's I/O completions on other threads.
 */
#pragma once

#include <cstddef>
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

/* The change id in its text form (a UUID, spaced form) with its terminator. */
constexpr size_t CHANGE_TRACKER_ID_SIZE = 48;
/* The upper bound of a query that asks for everything since its lower bound. */
constexpr uint32_t CHANGE_TRACKER_LATEST = 0xFFFFFFFF;

struct BitVector;

/* A pending change set of a tracker, or a computed answer to a query. */
struct ChangeTrackerChangeSet {
  uint64_t diskSize;            /* sectors, of the tracker when the set was made */
  uint64_t blockSize;           /* sectors */
  uint32_t changedBlocks;       /* bits set in blocks */
  uint32_t sequence;            /* pending: the number it received; an answer: the lower bound */
  BitVector *blocks;            /* one bit per block */
  uint32_t unflushedChanges;    /* filled when the set is retired */
  uint32_t upperSequence;       /* an answer: the upper bound; retired: the current number then */
  ChangeTrackerChangeSet *next; /* the next older pending set */
};

/* One area of a disk, in sectors. */
struct ChangeTrackerArea {
  uint64_t startSector;
  uint64_t length;
};

struct ChangeTracker;

/* A new tracker with a new file beside diskPath (memory only when diskPath is NULL); blockSize 0
 * chooses one from the disk size. */
uint32_t ChangeTracker_Create(const char *diskPath, uint64_t diskSize, uint64_t blockSize,
                              ChangeTracker **tracker);
/* Opens the existing tracking file name of the disk at diskPath, strictly: a file that was not
 * closed properly, or of another disk size, is invalid (14). A writable open then starts the file
 * afresh; a query-only open returns a tracker whose queries fail with 14. */
uint32_t ChangeTracker_Open(const char *name, const char *diskPath, bool queryOnly,
                            uint64_t diskSize, ChangeTracker **tracker);
/* Final flush (the file is marked clean), close, free. */
uint32_t ChangeTracker_Close(ChangeTracker *tracker);
/* Close and delete the file, free. */
uint32_t ChangeTracker_Unlink(ChangeTracker *tracker);
/* A forced flush, or one step of the periodic countdown (a flush every 100000 steps). */
uint32_t ChangeTracker_Flush(ChangeTracker *tracker, bool force);
/* Marks the written blocks in the newest pending change set. Allocates nothing. */
uint32_t ChangeTracker_RecordWrite(ChangeTracker *tracker, uint64_t startSector,
                                   uint64_t numSectors);
/* A new disk size: the block size doubles while the map would exceed its limit, the file and
 * every pending set are reblocked. */
uint32_t ChangeTracker_Resize(ChangeTracker *tracker, uint64_t diskSize);
/* The change id and the flushed sequence number; 14 when the tracker is invalid. */
uint32_t ChangeTracker_GetChangeId(ChangeTracker *tracker, char changeId[CHANGE_TRACKER_ID_SIZE],
                                   uint32_t *sequence);
/* Advances the current sequence number by count; 11 when it would wrap or reach 0xFFFFFFFF. */
uint32_t ChangeTracker_BumpEpoch(ChangeTracker *tracker, uint32_t count);
/* Pushes set (a fresh empty one when NULL; a given set then belongs to the tracker) as the newest
 * pending set, numbered with the current sequence number, which then grows by one. changeId and
 * sequence (each may be NULL) receive the id and the set's number. */
uint32_t ChangeTracker_PushChangeSet(ChangeTracker *tracker, ChangeTrackerChangeSet *set,
                                     char changeId[CHANGE_TRACKER_ID_SIZE], uint32_t *sequence);
/* A new set of every block changed with a stamp in (from, to]; free it with
 * ChangeTracker_FreeChangeSet. */
uint32_t ChangeTracker_GetChanges(ChangeTracker *tracker, const char *changeId, uint32_t from,
                                  uint32_t to, ChangeTrackerChangeSet **changes);
/* Retires the pending set with that number, folding its changes into its neighbour. */
uint32_t ChangeTracker_CommitChangeSet(ChangeTracker *tracker, const char *changeId,
                                       uint32_t sequence);
/* Detaches the pending set with that number merged with every newer one, and pushes a fresh
 * set; the caller frees the set it gets. */
uint32_t ChangeTracker_TakeChangeSet(ChangeTracker *tracker, const char *changeId,
                                     uint32_t sequence, ChangeTrackerChangeSet **changes);
/* Marks every block the source changed after from in the destination. */
uint32_t ChangeTracker_Merge(ChangeTracker *source, uint32_t from, ChangeTracker *destination);
/* The runs of changed blocks from startSector on, at most maxAreas of them, each cut at the disk
 * size; sectorsCovered is the span from startSector to where the search stopped. */
uint32_t ChangeTracker_GetChangedAreas(const ChangeTrackerChangeSet *changes, uint64_t startSector,
                                       uint32_t maxAreas, ChangeTrackerArea *areas,
                                       uint32_t *numAreas, uint64_t *sectorsCovered);
/* Setting marks every block an area touches; clearing clears the blocks wholly inside an area
 * (the disk's last, partial block counts as whole when the area ends at the disk's end). An area
 * past the disk's end is 7 and changes nothing. */
uint32_t ChangeTracker_MarkAreas(ChangeTrackerChangeSet *changes, const ChangeTrackerArea *areas,
                                 uint32_t numAreas, bool set);
/* destination |= source; the destination's count grows by the newly set bits. */
uint32_t ChangeTracker_UnionChanges(ChangeTrackerChangeSet *source,
                                    ChangeTrackerChangeSet *destination);
/* NULL is ignored. */
void ChangeTracker_FreeChangeSet(ChangeTrackerChangeSet *changes);
/* Moves the tracking file to the name that belongs to newDiskPath. */
uint32_t ChangeTracker_Rename(ChangeTracker *tracker, const char *newDiskPath, bool overwrite);
/* A copy of this tracker (same change id and history) for the disk at newDiskPath. */
uint32_t ChangeTracker_Copy(ChangeTracker *tracker, const char *newDiskPath, ChangeTracker **copy);
/* The tracker of the destination of a combine or copy: with resume its existing file is opened,
 * with create a new file is made; otherwise (or without a file here) *newTracker is NULL. */
uint32_t ChangeTracker_CreateForNewDisk(ChangeTracker *tracker, const char *newDiskPath,
                                        bool create, bool resume, ChangeTracker **newTracker);
/* Ends a combine: on success this tracker's file takes the other's content, marked clean. This
 * tracker is freed in every case. */
uint32_t ChangeTracker_EndCombine(ChangeTracker *tracker, ChangeTracker *other, bool success);

/* The block size in sectors. */
uint64_t ChangeTracker_GetBlockSize(const ChangeTracker *tracker);
/* The tracker's file name, or NULL for a memory-only tracker (not a copy). */
const char *ChangeTracker_GetFileName(const ChangeTracker *tracker);
