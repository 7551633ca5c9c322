/*
 * The daemon of a mounted disk: the child that serves the disk's FUSE file system (one file,
 * "flat", the disk's 512-byte sectors), the one-byte status hand-shake by which it tells its
 * parent whether the disk opened, and the FUSE operations.
 */
#pragma once

#include <string>

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif

#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "qorDivuVov.h"
#include "rireVuvur.h"

/* The daemon's state, process-wide in the child and set once at its start. */
struct FuseDaemonState {
  QorDivuVovConnectParams *params;
  QorDivuVovConnection *givenConnection; /* the caller's open connection, or NULL */
  FuseDiskHandle *handle;
  char *localBackingPath;             /* handle->backingPath in the local encoding, or NULL */
  int backingFile;                    /* the local backing file (O_PATH) after init, or -1 */
  int backingWatch;                   /* inotify descriptor watching it, or -1 */
  struct stat backingStatus;          /* its attributes while the watch reports no change */
  volatile sig_atomic_t backingStale; /* set when the watch saw a change */
  int statusPipe;                     /* write end of the status pipe, -1 once closed */
  int errorChannel;                   /* duplicate of the user's standard error, -1 once closed */
  QorDivuVovConnection *connection;   /* after init */
  QorDivuVovHandle *disk;             /* after init */
  uint64_t capacity;                  /* in 512-byte sectors, after init */
  struct fuse *fuse;
  /* The disk is open read-only in the kit until its flat file is first opened for writing
   * (RIREVUVUR_OPEN_FLAG_WRITABLE_ON_DEMAND), and again once its last writer is gone. */
  bool diskOpenUntilWritten;
  /* Opens of flat for writing not yet released. */
  unsigned writableOpens;
};
extern FuseDaemonState gFuseDaemonState;

/* The longest wait for the daemon's status byte. A local open takes moments; a remote one may
 * wait on the network's own time-outs. */
constexpr int RIREVUVUR_DAEMON_STATUS_WAIT_MS = 120000;

/* Replaces the wait of RireVuvurStartDaemon for the status byte (0 or less restores the
 * default); returns the previous wait. */
int FuseDaemonSetStatusWait(int waitMs);

struct FuseMountEntry;
/* The FUSE mount seen at path (an absolute name): the one on top there; false when the mount on
 * top is not FUSE, or none is there. */
bool FuseDaemonFuseMountAt(const char *path, FuseMountEntry *top);
/* Its device ("major:minor"), "" when there is none. */
std::string FuseDaemonFuseMountDevice(const char *path);
/* The read-ahead the daemon gives its mount: one request of the largest size (1 MiB). */
constexpr int kFuseDaemonReadaheadKiB = 1024;
/*
 * The kernel reads ahead in a FUSE file 128 KiB at a time, whatever the request size the daemon
 * takes: a loop device over flat (every partition mount) then asks for 1 MiB and gets it in eight
 * round trips through the single-threaded daemon. Sets the read-ahead of the FUSE mount of device
 * ("major:minor", the one its daemon recorded) to kFuseDaemonReadaheadKiB. Call once the daemon
 * has answered INIT (whose answer caps it at what the kernel offered, the 128 KiB) and before flat
 * is handed on (an open takes the window). A kernel without the setting keeps the default; the
 * mount works either way. Call as root.
 */
void FuseDaemonWidenReadahead(const std::string &device);

/*
 * The parent's side.
 */

/* Starts the daemon of a disk whose info file is written: creates the status pipe, logs the
 * mount, takes the reference that the returned handle holds, forks. The child serves the disk
 * and never returns here; the parent waits for its status byte and then for "flat" to appear.
 * 0 on success, the handle then counted. On failure the disk's run files are removed and the
 * handle released: the caller must not use it again. mark is the disk's daemon mark when the
 * caller took it already (the descriptor passes to the daemon and is closed here), else -1. */
int RireVuvurStartDaemon(QorDivuVovConnectParams *params, QorDivuVovConnection *connection,
                         FuseDiskHandle *handle, int mark = -1);

/* The parent after the fork: closes pipeFds[1], waits at most statusWaitMs for the status byte
 * on pipeFds[0], then for the flat file in the mount the daemon recorded, wherever it stands;
 * reaps child (-1: none) once it is known to end. A daemon that sends no byte in time is killed:
 * the child and whatever process still holds the pipe's write end. On failure it takes down the
 * mount the daemon recorded, wherever that stands (a daemon that sent no byte is killed first, so
 * that none comes after), awaits the daemon's end and kills it when it has not ended within the
 * wait, removes the run files once the daemon has ended and that mount is gone (the record of one
 * that still serves, or of a mount that stays, is kept, so that it can be found and unmounted)
 * and releases the handle. Both pipe descriptors are closed on return. relay (-1: none) is the
 * read end (non-blocking) of the pipe the daemon's output leads into: what comes through it
 * meanwhile is passed on to the run's standard error; it is closed on return. */
int RireVuvurAwaitDaemon(FuseDiskHandle *handle, int pipeFds[2], pid_t child, int statusWaitMs,
                         int relay = -1);

/* The pause between two looks for the flat file: 100 ms unless replaced. Returns the previous
 * function; NULL restores the 100 ms sleep. */
typedef void (*FuseDaemonSleepFn)(void);
FuseDaemonSleepFn FuseDaemonSetFlatWaitSleep(FuseDaemonSleepFn function);

/*
 * The child's side.
 */

/* The child's whole life: mounts the FUSE file system on the directory of handle->flatPath,
 * detaches, serves until unmounted or signalled, cleans up and exits. Never returns. */
[[noreturn]] void FuseDaemon_Run(QorDivuVovConnectParams *params, QorDivuVovConnection *connection,
                                 FuseDiskHandle *handle, int statusPipe);

/* The bound in all on what a disk's daemon that is stopped, traced or frozen holds up: once
 * requests have waited on it while it was so held for this long, added up over its stops and
 * goes-on, its watcher ends its connection (its mount then fails every access, the loop device
 * over it every I/O), so that the host's sync() and every open of that loop device go on. A
 * daemon that runs, or waits on its drive or the network, is never cut off, however long an
 * answer takes. */
constexpr int RIREVUVUR_DAEMON_ANSWER_WAIT_MS = 60000;
/* A remote disk's bound before its daemon was watched (the kernel's wait for each answer then):
 * no longer used by the daemon, whose watcher takes one bound for every disk. */
constexpr int RIREVUVUR_DAEMON_REMOTE_ANSWER_WAIT_MS = 200000;
/* The bound in whole seconds (at least 1): RIREVUVUR_DAEMON_ANSWER_WAIT_MS
 * (RIREVUVUR_DAEMON_REMOTE_ANSWER_WAIT_MS for remote), or the shorter one that setting (the
 * environment variable RIREVUVUR_DAEMON_ANSWER_WAIT_MS, in milliseconds) asks for; a longer one,
 * or one that is not a number, is not taken. */
uint16_t FuseDaemonAnswerBoundSeconds(const char *setting, bool remote = false);
/* What the run says of a setting that FuseDaemonAnswerBoundSeconds does not take as asked: one
 * line naming the value (escaped) and why it is not taken (not digits alone, no wait above zero,
 * not shorter than the bound, or raised to the shortest wait there is), and the wait the daemon
 * gets instead. Empty for no setting (NULL or empty) and for one that is taken. */
std::string FuseDaemonAnswerBoundComplaint(const char *setting, bool remote = false);

/*
 * The daemon's watcher (daemonWatch.cpp): a process of root's that ends the daemon's connection
 * once it has been held (stopped, traced, frozen) with requests waiting for the bound in all.
 */

/* What the watcher adds up, one look at a time: the time requests waited on the daemon while it
 * was held, over any number of stops and goes-on in between. It goes back to zero only once, for
 * as long as the bound itself, no request waited on a held daemon. */
struct FuseDaemonHeldTally {
  explicit FuseDaemonHeldTally(int64_t bound) : boundMs(bound) {}
  /* Counts elapsedMs since the last look, at which requests were waiting or not and the daemon
   * was held or not: whether the sum has reached the bound. */
  bool Note(int64_t elapsedMs, bool waiting, bool held);
  int64_t boundMs;
  int64_t heldMs = 0;
  int64_t quietMs = 0;
};
/* Opens the control files of the FUSE connection of the file system on device (major, minor),
 * while the caller holds a descriptor of its mount (so that they are surely that connection's).
 * Call as root. Said in the log when they cannot be opened: no watcher is then started. */
void FuseDaemonWatchTakeConnection(unsigned major, unsigned minor);
/* Lets go of what FuseDaemonWatchTakeConnection opened (a mount that was not placed). */
void FuseDaemonWatchForgetConnection(void);
/* Starts the watcher of this daemon on the connection taken, the bound given (seconds). Call as
 * root, before the mount is placed. false when a watcher was started but ended or was stopped
 * before it took root's ids (its user's doing): the mount is then not to be placed, as nothing
 * would watch it. A kernel or system that lacks what a watcher needs is logged, and true. */
bool FuseDaemonWatchStart(uint16_t boundSeconds);
/* The seconds the daemon was held when its watcher ended its connection, once the watcher has
 * said it did; 0 otherwise. Never waits. */
uint32_t FuseDaemonWatchCutSeconds(void);
/* Tells the watcher that the daemon ends, awaits its end for a moment and reaps it. */
void FuseDaemonWatchEnd(void);

/* The argument vector handed to libfuse: "rireVuvurLib", "-o" and the option text. */
void FuseDaemonBuildArgs(const FuseDiskHandle *handle, struct fuse_args *args);

/* Keeps the local backing file at hand for the attributes and access checks of every request:
 * holds its folder, opens it there and watches its attributes, which are then looked up again
 * only after they changed (without a watch each check looks them up). Requests are answered from
 * what is held: a file rewritten under the name is opened again in the folder held, never
 * through the path. */
void FuseDaemonKeepBacking(const char *path);
/* Closes what FuseDaemonKeepBacking opened. */
void FuseDaemonReleaseBacking(void);

/* How init opens the disk: the kit's open with the handle's key ring. */
typedef QorError (*FuseDaemonOpenFn)(QorDivuVovConnection *connection, const char *path,
                                     uint32_t flags, KeySafeUserRing *keyRing,
                                     QorDivuVovHandle **disk);
/* The kit's open; a local disk opened for writing that a crash left open (nothing found but its
 * unclean mark and what a stop leaves) is repaired and opened again. How init opens a disk. */
QorError RireVuvurOpenRecovering(QorDivuVovConnection *connection, const char *path, uint32_t flags,
                                 KeySafeUserRing *keyRing, QorDivuVovHandle **disk);
/* Replaces how init opens the disk (NULL restores RireVuvurOpenRecovering); returns the previous
 * one. */
FuseDaemonOpenFn FuseDaemonSetOpenFunction(FuseDaemonOpenFn function);

/* The FUSE init operation: opens the disk and writes the status byte. Either argument may be
 * NULL (a caller outside libfuse). */
void *FuseDaemonInit(struct fuse_conn_info *connection, struct fuse_config *config);
void FuseDaemonStopSignal(int signalNumber);
int FuseDaemonSetSignalHandler(int signalNumber, void (*handler)(int), struct sigaction *oldAction);
void FuseDaemonLogError(QorError error, const char *prefix);
/* Before flat is opened for writing: a disk opened read-only until then is opened for writing
 * (closed and opened again; the daemon serves one request at a time, so none is served
 * meanwhile). 0, or -errno when it cannot be (it
 * is then read-only again, or gone if even that failed), EROFS for a disk served read-only. */
int FuseDaemonOpenDiskForWriting(void);
/* Once the last writer of flat is gone: a disk opened for writing on demand is flushed and opened
 * read-only again, so that the kit's close clears its unclean mark and a daemon killed later
 * leaves the files as read-only mounts alone leave them. A flush or an open that fails keeps it
 * served for writing (said in the log); nothing written is lost. */
void FuseDaemonOpenDiskReadOnlyAgain(void);
/* A write (or flush) of the disk failed with error. The daemon of a disk whose partitions are
 * mounted tells the first such refusal through its mark (FuseCommonMarkRefusedWrite): a
 * partition's file system writes back long after its writer was told that all was done, and the
 * run that unmounts it says what was lost. Through a flat file the writer is told by its error. */
void FuseDaemonNoteRefusedWrite(int error);
/* The status byte of a disk-kit open error (by its QOR code). */
uint8_t FuseDaemonStatusFromError(QorError error);

/*
 * The operations of the flat file.
 */

/* The operation table handed to fuse_new. */
const struct fuse_operations *FuseDaemonGetOperations(void);

/* Path classes. */
enum {
  FUSE_PATH_ROOT = 0,
  FUSE_PATH_FLAT = 1,
  FUSE_PATH_NONE = 2,
};
int FuseCommonClassifyPath(const char *path);

int FuseDaemonGetattr(const char *path, struct stat *status, struct fuse_file_info *info);
int FuseDaemonReaddir(const char *path, void *buffer, fuse_fill_dir_t filler, off_t offset,
                      struct fuse_file_info *info, enum fuse_readdir_flags flags);
/* An open of flat for writing has the disk opened for writing first. */
int FuseDaemonOpen(const char *path, struct fuse_file_info *info);
/* The release of the last open of flat for writing has the disk opened read-only again. */
int FuseDaemonRelease(const char *path, struct fuse_file_info *info);
int FuseDaemonRead(const char *path, char *buffer, size_t size, off_t offset,
                   struct fuse_file_info *info);
int FuseDaemonWrite(const char *path, const char *buffer, size_t size, off_t offset,
                    struct fuse_file_info *info);
int FuseDaemonFsync(const char *path, int dataOnly, struct fuse_file_info *info);
int FuseDaemonAccess(const char *path, int mode);

/* 0 or a negative errno. The flat file and a remote disk are judged for the process that makes
 * the request (its FUSE caller), never for the daemon's own ids; useEffectiveId chooses the
 * process's real or effective id when no request is being served. */
int FuseDaemonCheckAccess(const char *path, int mode, bool useEffectiveId);
/* The remote rule for the process's real or effective user id. */
int FuseCommonRemoteAccess(const char *path, int mode, bool useEffectiveId);
/* The remote rule for the given user id. */
int FuseCommonRemoteAccessForUser(const char *path, int mode, uid_t uid);
/* The attributes of a remote disk's flat file: root's, mode 0600, capacity sectors. */
int FuseCommonRemoteGetattr(const char *path, uint64_t capacity, struct stat *status);
/* The errno that FUSE reports for a disk-kit error: the one a disk-library system error
 * carries, ENOSPC for a full disk, EROFS for a read-only one, else EIO. */
int FuseDaemonErrnoFromError(QorError error);

/* Who makes the request being served: uid and gid, and a way to list supplementary groups
 * (the fuse_getgroups form: the number of groups, or -errno). */
struct FuseDaemonCaller {
  uid_t uid;
  gid_t gid;
  int (*getGroups)(int size, gid_t list[]);
};
/* The caller of the current request: the FUSE context while the daemon serves, else the
 * process's own real or effective ids. */
typedef void (*FuseDaemonCallerFn)(bool useEffectiveId, FuseDaemonCaller *caller);
/* Replaces how the caller is found (NULL restores the default); returns the previous function. */
FuseDaemonCallerFn FuseDaemonSetCallerFunction(FuseDaemonCallerFn function);
