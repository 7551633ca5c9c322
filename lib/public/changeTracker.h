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
