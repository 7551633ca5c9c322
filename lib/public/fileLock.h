/*
 * File locks: advisory locks on a path that work between processes and hosts sharing a file
 * system, kept as a lock directory "<path>.lck" beside the locked file. Each holder or
 * requester owns one 512-byte member file in it; locks are granted in Lamport order. Also the
 * device locks "LCK..<device>" of the system lock directory.
 */
#pragma once

#include <cstdint>

struct MsgList;

/* The token of a held lock; owned by the holder and released by FileLock_Unlock. */
struct FileLockToken;

/* A shared lock when readOnly, else an exclusive one, waiting at most msecMaxWaitTime ms
 * (0: do not wait; 0xFFFFFFFF: no limit). Returns the token, or NULL with *err set to an errno
 * value, 0 when the wait expired, EINVAL when the path cannot be normalised. On failure a
 * message is appended to *msgs (when msgs is not NULL), EAGAIN standing for an expired wait.
 * A shared request on a directory that cannot be written (EACCES, EROFS) succeeds with an
 * implicit lock that leaves nothing on disk. */
FileLockToken *FileLock_Lock(const char *filePath, bool readOnly, uint32_t msecMaxWaitTime,
                             int *err, MsgList **msgs);

/* FileLock_Lock for the file name (a last name, no '/') within the directory dirFd: its lock
 * directory "<name>.lck" is made, used and removed in that directory, never through a path, so
 * a directory swapped for a link after dirFd was opened leads nowhere. filePath is the file's
 * absolute path, for messages and the lock's location checksum. The token keeps the directory
 * for the release. */
FileLockToken *FileLock_LockAt(int dirFd, const char *name, const char *filePath, bool readOnly,
                               uint32_t msecMaxWaitTime, int *err, MsgList **msgs);

/* Releases the lock and frees the token in every case. TRUE on success; *err and a message on
 * failure. */
bool FileLock_Unlock(const FileLockToken *lockToken, int *err, MsgList **msgs);

/* TRUE when the lock directory of the path holds any member file, living or not. A missing
 * lock directory is "not locked" with *err 0; EINVAL when the path cannot be normalised. */
bool FileLock_IsLocked(const char *filePath, int *err, MsgList **msgs);

/* As FileLock_IsLocked, but a member of a process of this host that has ended (or whose id now
 * names another process, as after a reboot) is left out, as the cleaning of stale locks removes
 * it; members of other hosts count. A member that cannot be read counts, with *err set. */
bool FileLock_IsLockedByLiving(const char *filePath, int *err, MsgList **msgs);

/* Removes every lock on the path, living or not. TRUE on success. */
bool FileLock_ForceClean(const char *filePath, int *err, MsgList **msgs);

/* Removes the locks of processes of this host that have ended, and the members of other hosts
 * found there from every lock directory beside the path. EBUSY when a living process of this
 * host holds the lock. TRUE on success. */
bool FileLock_CleanStale(const char *filePath, int *err, MsgList **msgs);

/* The cleaning behind FileLock_ForceClean (force) and FileLock_CleanStale: 0 or an errno. */
int FileLock_CleanLocks(const char *filePath, bool force);

/* Appends the "msg.fileLock.posix" message with err and its text to *msgs (NULL: nothing). */
void FileLock_AppendErrorMsg(MsgList **msgs, int err);

/* The absolute form of the path's directory joined by "/" to its last component, a new string
 * freed with free(); NULL when the directory cannot be made absolute. */
char *FileLock_NormalizePath(const char *filePath);

/* "<pid>-<start time>(<command>)" of a running process, a new string freed with free(); NULL
 * when the process does not exist; "<pid>-0" when its stat file cannot be read. */
char *FileLock_GetExecutionID(int pid);

/* Splits an execution id into its process id and start time (0 when absent). FALSE when the
 * text holds no process id or a negative one. */
bool FileLock_ParseExecutionID(const char *executionID, int *pid, uint64_t *startTime);

/* FALSE when the process the id names has ended or its start time differs; an id that does not
 * parse is assumed valid. */
bool FileLockValidExecutionID(const char *executionID);

/* Whether two machine ids of lock members name the same host (either may be "uuid=..."). */
bool OldMachineIDMatch(const char *hostMachineID, const char *otherMachineID);

/* This host's machine id as written in member files (16 characters); owned by the module. */
const char *FileLockGetMachineID(void);

/* Whether the file memberName (a member "M", or an entry "E" whose record is written) of the lock
 * directory held open at lockDirFd (known as lockDirPath in messages) stands for a holder or
 * requester that may live, as FileLock_IsLockedByLiving judges members: one of another host, one
 * of this host whose process runs, or one that cannot be read. A record the lock's own scanner
 * takes for problematic is removed as it removes it, and stands for no one. One of this host whose
 * execution id gives knownPid and knownStart is of a process the caller knows of whose pid may name
 * another process here (one of another pid namespace; knownPid 0: none): it lives when knownLives
 * (that process was seen running where its pid is its own), and stands for no one otherwise. */
bool FileLock_MemberLivesAt(int lockDirFd, const char *lockDirPath, const char *memberName,
                            int knownPid, uint64_t knownStart, bool knownLives);

/* Test seam: called before each step a lock takes in its lock directory lockDirPath, as it is
 * taken ("folder": the directory made; "enter": its entry directory made; "entry": its entry file
 * made and written; "member": that file renamed to its member; "entered": the entry directory
 * removed) and given back ("release": the member removed; "unfolder": the directory removed once
 * empty). */
extern void (*fileLock_BeforeStepHook)(const char *step, const char *lockDirPath);

/* Takes the device lock "LCK..<deviceName>" in the system lock directory: 1 when taken, 0 when
 * held by a living process or another host, -1 on error. */
int FileLock_DeviceLock(const char *deviceName);

/* Removes the device lock; TRUE on success. */
bool FileLock_DeviceUnlock(const char *deviceName);

/* Directory of the device locks ("/var/lock" unless set); NULL restores the default. For
 * tests and for hosts that keep device locks elsewhere. */
void FileLock_SetDeviceLockDirectory(const char *directory);
