/*
 * File locks: advisory locks on a path that work between processes and hosts sharing a file
 * system, kept as a lock directory "<path>.lck" beside the locked file.
 */
#pragma once

#include <cstdint>

struct MsgList;

/* The token of a held lock; owned by the holder and released by FileLock_Unlock. */
struct FileLockToken;

/* A shared lock when readOnly, else an exclusive one, waiting at most msecMaxWaitTime ms
 * (0: do not wait; 0xFFFFFFFF: no limit). Returns the token, or NULL with *err set to an errno
 * value, 0 when the wait expired, EINVAL when the path cannot be normalised. */
FileLockToken *FileLock_Lock(const char *filePath, bool readOnly, uint32_t msecMaxWaitTime,
                             int *err, MsgList **msgs);

/* Releases the lock and frees the token in every case. TRUE on success; *err and a message on
 * failure. */
bool FileLock_Unlock(const FileLockToken *lockToken, int *err, MsgList **msgs);
