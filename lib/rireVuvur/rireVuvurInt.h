/*
 * Inside the mount library: naming disks, the run directory, info files, their lock and the
 * reference count. Every info-file update follows one order: lock, refresh from the file,
 * change the handle, write the whole file, unlock.
 */
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rireVuvur.h"

struct FileLockToken;

/* The longest wait for the info-file lock. */
constexpr uint32_t RIREVUVUR_INFO_LOCK_WAIT_MS = 2500;

/* The run directory as configured ("/var/run/ostrel/fuse"); valid until the next
 * RireVuvurSetRunDirectory. */
const char *RireVuvurGetRunDirectory(void);
/* Moves the run directory elsewhere (NULL restores the default). For tests only: the program
 * itself never changes it. */
void RireVuvurSetRunDirectory(const char *directory);
/* The symbolic-link free path of the run directory (a new string), or NULL when it cannot be
 * resolved. Private mount directories live there, as the kernel reports mount points that way. */
char *RireVuvurGetCanonicalRunDirectory(void);

/* As root: gives an existing run directory mode 0755, else creates it and its missing parents
 * (mode 0755). 0, or RIREVUVUR_CANT_MAKE_VAR_DIR when that fails or the run directory is not a
 * directory of root's (a symbolic link is refused, never followed). */
int RireVuvurMakeRunDirectory(void);
/* As root: creates the info file exclusively, owned by root and group root with mode 0600 and
 * empty. RIREVUVUR_DISK_IS_MOUNTED when it exists (also as a link), RIREVUVUR_NO_ROOT when root is
 * refused, RIREVUVUR_SYSTEM on any other failure. */
int RireVuvurCreateInfoFile(const char *infoPath);
/* As root: creates the handle's info file with its whole record (owned by root and group root,
 * mode 0600), which appears at its name only once written. The same results as
 * RireVuvurCreateInfoFile, and RIREVUVUR_DICT when the record cannot be written. */
int RireVuvurCreateInfoWhole(const FuseDiskHandle *handle);
/* The mount's record of a new handle, made whole under the exclusive info lock. Only a file this
 * call created is removed again on failure: one that exists already belongs to a mount that is
 * live or starting, and stays as it is. */
int RireVuvurCreateInfo(FuseDiskHandle *handle);

/* "<run directory>/<ID>.info", "<canonical run directory>/<ID>" and
 * "<run directory>/<ID>.links"; new strings. The private directory is NULL when the run
 * directory cannot be resolved. */
char *RireVuvurGetInfoPath(uint64_t ID);
char *RireVuvurGetPrivateMountPath(uint64_t ID);
char *RireVuvurGetLinksPath(uint64_t ID);

/* The canonical disk name (a new string): "user@server:name" when params name both a server and
 * a user, the name itself when it holds ":" and names no local file, else its real path, looked
 * up aside (RireVuvurLookRealPath; how that went in *look when given); NULL when that fails. */
struct RireVuvurFileLook;
char *RireVuvurGetDiskName(const QorDivuVovConnectParams *params, const char *name,
                           RireVuvurFileLook *look = nullptr);
/* name made absolute (from the working directory) with "." and ".." undone as text, nothing
 * looked up; "" when the working directory cannot be told. */
std::string RireVuvurLexicalName(const char *name);
/* The first 8 bytes of the SHA-1 digest of the name, read little-endian. */
uint64_t RireVuvurComputeDiskID(const char *diskName);

/* A new handle from the info file of ID: not borrowed, holding no new reference. */
int RireVuvurReadInfoFile(uint64_t ID, FuseDiskHandle **handle);
/* Writes the whole handle to its existing info file. */
int RireVuvurWriteInfoFile(const FuseDiskHandle *handle);
/* Re-reads the info file: refCount and the partition list come from it. */
int RireVuvurRefreshInfo(FuseDiskHandle *handle);

/* Whether the process runs in the host's own user namespace (where a set-uid root program is
 * root), not in one made inside it. */
bool RireVuvurInInitialUserNamespace(void);

/* The info-file lock (shared or exclusive), waiting at most RIREVUVUR_INFO_LOCK_WAIT_MS and as
 * RireVuvurRecordWaitMs allows; NULL with *error set to an errno value (0 when the wait expired
 * or was not made). */
FileLockToken *RireVuvurLockInfo(const char *infoPath, bool shared, int *error);
/* Releases the lock; FALSE when that failed (callers log it and go on). */
bool RireVuvurUnlockInfo(FileLockToken *token);

/* Locks that other runs hold (a disk's record, the lock of its partition mounts being made) may
 * be held by a run its user stopped. All waits of one run on them together are given this much,
 * whatever the number of such runs, and within the run's budget of looks as well: */
constexpr int RIREVUVUR_RECORD_WAIT_BUDGET_MS = 5000;
/* The wait a lock named key may be given now, wantedMs at most: nothing once the run's waits
 * on other runs are spent, for a lock the run found held past a wait before, or (within a
 * RireVuvurTryRecordsOnly) for a lock this run has never held. */
int RireVuvurRecordWaitMs(const std::string &key, int wantedMs);
/* A wait of waitedMs for key, begun at startMs (CLOCK_MONOTONIC, milliseconds), ended: charged
 * to both budgets, and whether the lock was got remembered. */
void RireVuvurRecordWaitEnded(const std::string &key, int64_t startMs, int waitedMs, bool got);
/* Whether the run found key held past a wait, so that it is taken as busy at once. */
bool RireVuvurRecordFoundBusy(const std::string &key);
/* The disk of ID was found worked on by another run and left to it: a listing of busy disks
 * (RireVuvurListDisksAs) later in the run counts it among them. */
void RireVuvurLeaveDiskBusy(uint64_t ID);
/* For tests: forgets every record wait of the run, what it spent on them and the disks it left
 * busy. */
void RireVuvurForgetRecordWaits(void);
/* While one stands, the run waits for no lock of a disk that it has not held itself: the
 * end-of-run clean-up of what other runs made is theirs to finish, and is tried only. */
class RireVuvurTryRecordsOnly {
 public:
  RireVuvurTryRecordsOnly();
  ~RireVuvurTryRecordsOnly();
  RireVuvurTryRecordsOnly(const RireVuvurTryRecordsOnly &) = delete;
  RireVuvurTryRecordsOnly &operator=(const RireVuvurTryRecordsOnly &) = delete;

 private:
  bool previous_;
};

/* A reference not tied to this process (the daemon's, which lasts as long as the mount). */
int RireVuvurIncRefCount(FuseDiskHandle *handle);
/* A reference of this process, recorded among the holders: once the process is gone it no
 * longer counts. */
int RireVuvurHoldRefCount(FuseDiskHandle *handle);
/* Never takes the count below 0; drops this process's record when it has one. */
int RireVuvurDecRefCount(FuseDiskHandle *handle);
/* Names this process as the holder of a new handle's first reference. */
void RireVuvurRecordCreator(FuseDiskHandle *handle);
/* The mounted disks: everyone's, borrowed (no reference, no lock), or those the real user may
 * reach (RireVuvurCallerMayReach), each holding a reference. */
int RireVuvurListDisks(bool everyone, FuseDiskHandle ***handles, int *count);
enum RireVuvurListing {
  RIREVUVUR_LIST_HELD,          // the real user's disks, each holding a reference
  RIREVUVUR_LIST_EVERYONE,      // everyone's, borrowed
  RIREVUVUR_LIST_OWN_BORROWED,  // the real user's, borrowed: no reference, no lock, no write
  RIREVUVUR_LIST_OWN_SEEN,      // the real user's, borrowed, each record's lock taken a moment
};
/* With busy given, a disk whose record another run holds locked past the wait is not held and
 * makes no failure: it goes to *busy, borrowed. */
int RireVuvurListDisksAs(RireVuvurListing listing, FuseDiskHandle ***handles, int *count,
                         std::vector<FuseDiskHandle *> *busy = nullptr);

/* The handle of a mounted disk by its name; a handle that is not borrowed takes a reference. */
int RireVuvurHandleFromDiskName(const QorDivuVovConnectParams *params, const char *name,
                                bool borrowed, FuseDiskHandle **handle);

/* A new zeroed handle, and its free (strings and partition records; no reference dropped). */
FuseDiskHandle *RireVuvurAllocHandle(void);
void RireVuvurFreeHandle(FuseDiskHandle *handle);

/* Adds a partition record (with the mount's ID, -1 when not known, its unique mount ID, 0 when
 * not known, the device and inode of its loop's backing file and the loop's sequence number, 0
 * when not known, and the folder it covers: its file handle and its mount's unique ID) at the
 * front of the list. */
void RireVuvurAddPartitionMount(FuseDiskHandle *handle, const char *mountPath, const char *loopPath,
                                long mountId = -1, uint64_t uniqueId = 0, uint64_t flatDevice = 0,
                                uint64_t flatInode = 0, uint64_t loopSeq = 0,
                                const char *coveredHandle = nullptr, uint64_t parentUniqueId = 0);
void RireVuvurFreePartitionMounts(FusePartitionMount *mounts);

/* Removes the disk's private mount directory when empty, then its info file and its daemon's
 * mark once that directory is gone. Never follows a symbolic link. */
void FuseCommonRemoveRunFiles(uint64_t ID);

#ifdef RIREVUVUR_TEST_HOOKS
/* The tests' build alone: whether the hook the caller's variable names is armed. Its text is only
 * a token, and only root's own file of that name in root's folder of hooks arms it: a user's
 * variable never changes what a root process does. */
bool FuseCommonTestHookArmed(const char *variable);
#endif

/*
 * The daemon's mark: "<run directory>/<ID>.daemon", which the daemon holds locked (flock) for
 * its whole life, so that the kernel itself tells when it has ended, however it ended. Only
 * root can open it (mode 0600), so only root can lock it. The mark holds the daemon's process id
 * (for messages only) and what the FUSE mount it made is known by (FuseMountIdentity).
 */

/* What a daemon's FUSE mount is known by. The kernel hands a mount's device and mount ID out again
 * once it is gone, lowest free first: the pair alone names whatever mount came next. The token
 * (a random source name the daemon gives its mount, shown in the mount table) and, where the
 * kernel has one, the unique mount ID belong to that one mount; a mount is taken for the recorded
 * one only when they match. */
struct FuseMountIdentity {
  std::string device;    /* "major:minor" */
  long id = -1;          /* the mount ID the table shows; -1 when not known */
  uint64_t uniqueId = 0; /* the kernel's mount ID that is never reused; 0 when it gives none */
  std::string token;     /* the mount's source name; "" for a daemon of an older program */
  /* The folder the mount covers, as a file handle ("type:hex"; "" when its file system gives
   * none, or for a daemon of an older program), and the unique mount ID of the mount that folder
   * lies on: the way to unmount it with nothing of it held (RireVuvurUnmountHeld). */
  std::string coveredHandle;
  uint64_t parentUniqueId = 0;
};
/* A new token ("rireVuvur-" and 32 hexadecimal digits from the system's random generator), ""
 * when the generator fails. */
std::string FuseCommonNewMountToken(void);

/* How long an unmount waits for the disk's daemon to close the disk and end. */
constexpr int RIREVUVUR_DAEMON_END_WAIT_MS = 30000;

std::string FuseCommonDaemonMarkPath(uint64_t ID);
/* As root: creates a new mark of ID, mode 0600 (an abandoned one is removed first), locked by
 * the descriptor returned, which the daemon keeps; -1 with errno set (EBUSY: a living daemon
 * holds it). */
int FuseCommonTakeDaemonMark(uint64_t ID);
/* Writes the calling process's id and what the FUSE mount it made is known by into the mark it
 * holds, one line each; false (errno set) when the whole text could not be written. */
bool FuseCommonWriteDaemonMark(int markFd, const FuseMountIdentity &mount = FuseMountIdentity());
/* Whether the mark named for ID is still the one markFd holds (not one of a later mount). */
bool FuseCommonOwnsDaemonMark(int markFd, uint64_t ID);
/* As root: the mark of ID opened for watching, or -1 when there is none to trust. A mark that
 * others may open (an older program's) is made root's alone. Every wait on it is bounded. */
int FuseCommonOpenDaemonMark(uint64_t ID);
/* Whether a living process holds the mark. */
bool FuseCommonDaemonHoldsMark(int markFd);
/* Waits, bounded (RIREVUVUR_DAEMON_END_WAIT_MS), for the mark's holder to end; true once it
 * has. */
bool FuseCommonAwaitDaemonEnd(int markFd);
/* The same until deadlineMs (CLOCK_MONOTONIC, milliseconds), the end of one wait begun now
 * (FuseCommonDaemonEndDeadline): several daemons awaited together share one wait. */
bool FuseCommonAwaitDaemonEndUntil(int markFd, int64_t deadlineMs);
int64_t FuseCommonDaemonEndDeadline(void);
/* A listing's ask of the daemon of ID goes through its mount, which it holds meanwhile: an
 * unmount of that mount then fails as busy. The two meet on the daemon's mark. This is called
 * before the ask: a descriptor of the mark whose lock says an ask is under way, to be closed (by
 * every process that has it) once nothing of the ask holds the mount; -1 when there is no mark or
 * an unmount of the mount is under way, and the daemon is not to be asked. */
int FuseCommonHoldAskOfDaemon(uint64_t ID);
/* An unmount of the daemon's mount found busy: lets no new ask of ID begin and waits, until
 * deadlineMs (CLOCK_MONOTONIC) at most, for those under way to end. A descriptor holding that
 * state, to be closed once the unmount is done; -1 when the asks did not end by the deadline or
 * there is no mark. */
int FuseCommonAwaitAsksOfDaemon(uint64_t ID, int64_t deadlineMs);
/* The wait of an unmount for a daemon's end, in milliseconds. */
int RireVuvurDaemonEndWaitMs(void);
/* The process id written in the mark, or "unknown". */
std::string FuseCommonDaemonMarkPid(int markFd);
/* The same as a number, 0 where the mark holds none. */
pid_t FuseCommonDaemonMarkProcess(int markFd);
/* The mount recorded in the mark (empty fields where nothing is recorded). */
FuseMountIdentity FuseCommonDaemonMarkMount(int markFd);
/* The status byte by which a daemon whose disk opened writable says that it started and that
 * the disk takes only appends (a stream-optimized disk: its grains are written once, in order);
 * no failure status has this value. */
constexpr uint8_t kFuseDaemonStartedAppendOnly = 0xA0;
/* Writes that word, for the run that started the daemon, as root into the daemon's mark held at
 * markFd: a line of its own after the mount's, written once. false (logged) when it could not
 * be written. */
bool FuseCommonMarkAppendOnly(int markFd);
/* Whether the living daemon of the disk said so. A daemon that said nothing (its disk takes
 * writes anywhere, or it was started by an older program) reads as false. */
bool FuseCommonDaemonDiskIsAppendOnly(const FuseDiskHandle *handle);
/* A write the daemon refused (error: its errno), told for the runs that unmount the disk later
 * through the mark the daemon holds at markFd, where it needs no write access: a read lock of one
 * byte of the mark, held by the daemon's own description of it, which goes when the daemon ends.
 * Nobody else can open a mark (root's, readable by root alone), so no other user can tell one for
 * it or take it back. false when the lock could not be taken. */
bool FuseCommonMarkRefusedWrite(int markFd, int error);
/* The errno of the write the mark's holder told it refused, 0 when none. */
int FuseCommonDaemonRefusedWrite(int markFd);
/* Says, once per disk and run, that the living daemon of a disk whose partitions are mounted
 * refused data written to it, by which error and for which partition (NULL: of the disk), as a
 * partition's file system writes back what the kernel acknowledged long before and no writer
 * hears of the refusal. Call once its write-back has reached the daemon (the partition's loop
 * device detached) and before the disk is unmounted. Whether it said so. */
bool FuseCommonReportRefusedWrites(const FuseDiskHandle *handle, const char *partition);
/* True when ID has no mark, or a mark that no process holds: its daemon has ended (or never
 * started), and what it left behind (run files, a FUSE mount that answers nothing) is stale. A
 * mark that is not root's own is never judged: false. */
bool FuseCommonDaemonIsGone(uint64_t ID);
/* Whether the disk is mounted: its daemon is alive and the FUSE mount it recorded in its mark is
 * the one at the disk's mount path. Never looks into that mount (a stopped daemon would hang the
 * look). */
bool FuseCommonDaemonServes(const FuseDiskHandle *handle);
/* Whether the FUSE mount the disk's daemon made and recorded still stands, wherever renames took
 * it (FuseCommonLocateMount); a daemon that recorded no token has no mount to unmount. */
bool FuseCommonHoldsDaemonMount(const FuseDiskHandle *handle);
/* The same, with where the mount stands now, its mount ID (-1: judged at the disk's mount path),
 * its unique mount ID (0 when the kernel gave none) and the whole record it was found by. */
bool FuseCommonDaemonMountPlace(const FuseDiskHandle *handle, std::string *mountPoint,
                                long *mountId, uint64_t *uniqueId = nullptr,
                                FuseMountIdentity *recorded = nullptr);

/* The mount the disk's daemon recorded in its mark (empty when none, or no mark to trust). */
FuseMountIdentity FuseCommonRecordedMount(const FuseDiskHandle *handle);
/* Its device ("" when none). */
std::string FuseCommonRecordedMountDevice(const FuseDiskHandle *handle);

/* One mount of the kernel's table (/proc/self/mountinfo), escapes undone. */
struct FuseMountEntry {
  long id = -1;
  long parentId = -1;
  std::string device; /* "major:minor" */
  std::string mountPoint;
  std::string type;
  std::string source;
  std::string superOptions; /* the file system's own options ("rw,user_id=0,...") */
  std::string peerGroups;   /* its propagation fields ("shared:5 master:2"), "" when private */
  uint64_t uniqueId = 0;    /* only where a caller found it: the table does not show it */
  /* Of a mount this run made: the folder it covers, as a file handle ("type:hex", "" when its
   * file system gives none), and the unique mount ID of the mount that folder lies on. */
  std::string coveredHandle;
  uint64_t parentUniqueId = 0;
};
/* The whole table; false when it cannot be read. */
bool FuseCommonReadMountTable(std::vector<FuseMountEntry> *entries);
/* The mount with that ID; false when there is none. */
bool FuseCommonFindMountById(long mountId, FuseMountEntry *entry);
/* RireVuvur_IsMountPointBusy for a mount of the disk diskId (0: of none yet): a mount of this
 * program's on top at the folder makes it busy, whatever record names it; the records of that
 * disk count by their folders' names too, as its records are told apart by them. folder (when not
 * -1) is the folder itself, held, judged in place of one opened aside by the name; the pending
 * record of that disk's loop ownLoop (when given) is the caller's own and does not count. */
bool RireVuvurMountPointBusy(const char *directory, uint64_t diskId, int folder = -1,
                             const char *ownLoop = nullptr);
/* What a run refused the folder directory (its check of the folder failed) says: the folder is in
 * use (RIREVUVUR_MOUNTPT_IN_USE, logged) when a mount of this program's stands or is being made
 * there, whose root, not the caller's folder, is what the check saw; else RIREVUVUR_PERM. */
int RireVuvurRefusedFolder(const char *directory);
/* The mount on top of the others at mountPoint (the one seen there); false when none is. */
bool FuseCommonTopMountAt(const std::vector<FuseMountEntry> &entries, const std::string &mountPoint,
                          FuseMountEntry *top);
/* The mount ID of the mount a descriptor lies on (its root when the descriptor was opened at a
 * mount point), without asking the file system anything; -1 when the kernel cannot tell. */
long FuseCommonMountIdOf(int fd);
/* The same mount's unique mount ID, 0 when the kernel has none. */
uint64_t FuseCommonUniqueMountIdOf(int fd);
/* Whether the mount with that unique mount ID stands: 1 (with its mount ID in *mountId when
 * given), 0 when the kernel knows no such mount, -1 when it cannot tell. */
int FuseCommonUniqueMountStands(uint64_t uniqueId, long *mountId = nullptr);
/* The magic number of the file system of the mount with that unique mount ID, as the kernel keeps
 * it (nothing is asked of the file system): 1, 0 when the kernel knows no such mount, -1 when it
 * cannot tell. */
int FuseCommonUniqueMountMagic(uint64_t uniqueId, uint64_t *magic);
/* The unique mount ID of the mount the mount uniqueId stands on: 1, 0 when the kernel knows no
 * such mount, -1 when it cannot tell. */
int FuseCommonUniqueMountParent(uint64_t uniqueId, uint64_t *parentUniqueId);
/* The unique mount IDs of every mount that stands on or under the mount underUniqueId (0: every
 * mount of the caller's namespace); false when the kernel cannot tell (no listmount). */
bool FuseCommonListMounts(uint64_t underUniqueId, std::vector<uint64_t> *uniqueIds);
/* Every mount of the caller's namespace: its entry in the table (the device there is the
 * superblock's, as the kernel keeps it) with its unique mount ID where the kernel has one
 * (listmount; without it, 0 for all). False when the table cannot be read. */
bool FuseCommonMountsWithIds(std::vector<FuseMountEntry> *mounts);
/* Where the mount known by identity stands now (its entry in the kernel's table): its token, and
 * its unique mount ID where recorded, must be the recorded ones, and its mount ID and device too.
 * One recorded without a mount ID is looked for at recordedPath, the mount seen on top there. An
 * identity without a token or device is never found. */
bool FuseCommonLocateMount(const FuseMountIdentity &identity, const std::string &recordedPath,
                           FuseMountEntry *found);
/* Clears what the ended daemon of a disk left (FuseCommonDaemonIsGone): its partition mounts (each
 * one unmounted is said), its FUSE mount and its run files, when the real user may unmount the
 * disk. True when it did; a partition that stays (in use) keeps the record, and false. */
bool RireVuvurPruneEndedDaemon(FuseDiskHandle *handle);

/*
 * Children a run may leave behind: a look into a path a user controls, mount(8) and an unmount may
 * wait in the kernel on a FUSE daemon she stopped, for as long as she likes.
 */

/* What a program the run started printed (mount(8)'s messages name a user's folders as she
 * spelt them), as the run passes it on: each line escaped as RireVuvur_Printable escapes a
 * name, its line feeds kept. */
std::string RireVuvurPrintableOutput(const std::string &text);

/* In a child about to exec a program (mount(8), umount(8), fusermount): every signal at its
 * default and none blocked, whatever the run inherited or set for itself. */
void RireVuvurDefaultSignals(void);
/* A child the run may leave behind (RireVuvurStartAside). */
struct RireVuvurAside {
  pid_t pid = -1;
  int output = -1; /* read end of its standard output */
  int errors = -1; /* read end of its standard error, -1 when that is /dev/null */
  /* The folder a program was given as "." (mount(8)'s mount point): a relayed line that names
   * "." after the program's name ("mount: .: ") names it instead. */
  std::string dotIs;
  /* Its errors go to the log only, not on to the run's standard error. */
  bool errorsToLog = false;
  /* One more descriptor of the run (above 2) that the child keeps, at its number: the pipe a
   * folder's holder waits on, kept by mount(8)'s supervisor until mount(8) ends. -1: none. */
  int alsoKeep = -1;
  /* A second one: the place lock of the folder a mount(8) mounts on, kept the same way. */
  int alsoKeepToo = -1;
  /* A cgroup of the unified hierarchy (a folder held open) the child is started in, where the
   * kernel can start it there (RireVuvurCgroupToStartIn); -1, or where it cannot: the run's. */
  int intoCgroup = -1;
};
/* Forks a child that holds no descriptor of the run but keepFd (-1: none), its signals as
 * RireVuvurDefaultSignals leaves them: its standard input is /dev/null, its standard output a pipe,
 * its standard error a second pipe when keepErrors, else /dev/null. The child runs body (given
 * keepFd, renumbered when it was 0, 1 or 2), which may exec, and exits with its value. false
 * (logged) when no child could be made. */
bool RireVuvurStartAside(RireVuvurAside *aside, bool keepErrors, int keepFd,
                         const std::function<int(int keepFd)> &body);
/* Awaits the child until deadlineMs (CLOCK_MONOTONIC, milliseconds), reading its pipes meanwhile:
 * its output to *output, or (output NULL) on to the run's standard output, its errors on to the
 * run's standard error, both passed on escaped a line at a time (RireVuvurPrintableOutput). A
 * child still running at the deadline is killed (*timedOut); one that
 * has not ended a second later (held in the kernel) is left: its pipes are closed and it is never
 * waited for (*waited false). Its exit code, or -1. */
int RireVuvurAwaitAside(RireVuvurAside *aside, int64_t deadlineMs, std::string *output,
                        bool *waited, bool *timedOut);

/* How long a look into a path a user controls is awaited: RIREVUVUR_LOOK_WAIT_MS, and a quarter
 * of a second in a mount (by its mount ID) where a look of the run was left waiting before.
 * RireVuvurLookWaitMs is the wait in any other mount. Never past the run's budget: */
constexpr int RIREVUVUR_LOOK_WAIT_MS = 5000;
/* All the looks of one run into paths users control are given this much time in all, whatever
 * the number of disks, mounts or partition tables a user sets up: each look is awaited for its
 * wait or what is left of this, whichever is less, and costs what it took. Once it is spent the
 * run makes no more looks (RireVuvurFileLook::skipped) and does what needs none. */
constexpr int RIREVUVUR_RUN_LOOK_BUDGET_MS = 30000;
/* A partition-table read is one look, given this much for the whole read (every sector it asks
 * for, every extended table it follows), within the run's budget. */
constexpr int RIREVUVUR_TABLE_READ_WAIT_MS = 10000;
int RireVuvurLookWaitMs(void);
int RireVuvurLookWaitMsIn(long mountId);
/* What is left of the run's budget of looks, in milliseconds (0 once spent). */
int RireVuvurLookBudgetLeftMs(void);
/* For tests: gives the run a budget of budgetMs (0 or less: RIREVUVUR_RUN_LOOK_BUDGET_MS), none
 * of it spent, none of its unmounts' wait spent either, and forgets the mounts looks were left in
 * and its waits for locks of other runs (RireVuvurForgetRecordWaits); returns the previous
 * budget. */
int RireVuvurSetLookBudget(int budgetMs);
/* A wait of the run that is not a look aside but may be held up by a user all the same (a loop
 * device's status read through a stopped daemon, another run's lock on an info file) draws on the
 * same budget: the wait it may take, wantedMs or what is left when less (0 once spent). The time
 * it took, from startMs (CLOCK_MONOTONIC, milliseconds), is then charged with RireVuvurSpendOnLook.
 */
int RireVuvurLookWaitWithinBudget(int wantedMs);
void RireVuvurSpendOnLook(int64_t startMs);
/* All the unmounts of one run together await their children (which write a partition back,
 * through a daemon its user may have stopped) for one wait, RireVuvurDaemonEndWaitMs: what is left
 * of it, in milliseconds (0 once spent), and the charge of one unmount child awaited from
 * startMs. */
int RireVuvurUnmountWaitLeftMs(void);
void RireVuvurSpendOnUnmount(int64_t startMs);
/* The unmounts of one run that found a disk's own mount busy await the listings' asks of its
 * daemon (FuseCommonAwaitAsksOfDaemon) for one wait of their own, as long as the unmounts' one: a
 * listing its user stopped while it asks costs the run that wait once, and no unmount of another
 * disk loses its wait to it. What is left of it (0 once spent), and the charge of one such wait
 * from startMs. */
int RireVuvurAsksWaitLeftMs(void);
void RireVuvurSpendOnAsks(int64_t startMs);
/* A wait of the run that ran to its deadline, given givenMs: a child aside that did not end in
 * time, a group of looks side by side (once, as its longest), a daemon's end not seen. The run's
 * end logs how many there were and what they were given (RireVuvur_LogRunsWaits): how long a run
 * was held up is told by the waits it made, which load does not change, not by a clock. */
void RireVuvurNoteWaitRanOut(int64_t givenMs);
/* The run's waits so far, as counted: those that ran to their deadlines (how many, what they were
 * given in all, the longest) and what its looks have spent of their budget. */
struct RireVuvurRunWaits {
  int ranOut = 0;
  int64_t givenMs = 0;
  int64_t longestMs = 0;
  int64_t looksSpentMs = 0;
};
RireVuvurRunWaits RireVuvurWaitsSoFar(void);
/* A loop device of the disk diskID that the run let go: the kernel finishes its release after the
 * partition's unmount returns, and the daemon of a disk whose mount its user detached ends only
 * then. RireVuvurTakeLoopLetGo says whether the run let one go since it was last asked. */
void RireVuvurNoteLoopLetGo(uint64_t diskID);
bool RireVuvurTakeLoopLetGo(uint64_t diskID);
/* Whether process pid is stopped (by a signal, or by a tracer). */
bool RireVuvurProcessStopped(pid_t pid);
/* CLOCK_MONOTONIC, in milliseconds. */
int64_t RireVuvurNowMs(void);
/* In the disk's daemon: the caller's own file-size and CPU-time limits, which the run lifted for
 * itself (RireVuvur_ResetRunState), are hers again. Nothing when the run reset none. */
void RireVuvurRestoreCallersLimits(void);
/* What a look at a path found, and how it ended. */
struct RireVuvurFileLook {
  bool answered = false; /* false: it did not answer in time and was left, or never started */
  int startError = 0;    /* not answered: 0 (it did not answer in time), or the errno of the
                          * fork (or pipe) that failed: no look was made */
  int waitedMs = 0;      /* the wait it was given */
  bool skipped = false;  /* not answered: no look was made, the run's budget of looks being spent */
  int error = 0;         /* 0, or the errno of its stat */
  struct stat status = {};
  bool readWrite = false; /* the real user may read and write it (access(2)) */
};
/* Says on the console that the look at path did not answer within the wait it was given, or was
 * not made as the run's budget of looks was spent. */
void RireVuvurWarnUnanswered(const std::string &path, const RireVuvurFileLook *look);
/* Looks at path (stat, and access(2) for the real user; stat as root when asRoot) in a child left
 * after RireVuvurLookWaitMsIn the mount it waits in: the path may lead into a FUSE mount whose
 * daemon does not answer. A file on a local file system whose whole way the kernel's caches hold
 * is looked at in the run itself (no file system is asked): as root with readWrite left false,
 * else with the run's ids when its real and effective ones are the same. */
RireVuvurFileLook RireVuvurLookAtFile(const char *path, bool asRoot);
/* RireVuvurLookAtFile of each of paths, the looks side by side: those the kernel's caches answer
 * are made in the run, the others each in a child of its own, all started before any is awaited
 * and given their waits from one start (in groups of 64 children at most), so that they cost the
 * run one wait however many do not answer. The looks in the order of paths. */
std::vector<RireVuvurFileLook> RireVuvurLookAtFiles(const std::vector<std::string> &paths,
                                                    bool asRoot);
/* A disk daemon asked whether it answers (RireVuvurAskDaemonsAside), and what came of it. */
struct RireVuvurDaemonAsk {
  std::string place; /* where the FUSE mount it made stands now */
  long mountId = -1; /* that mount's ID */
  enum Answer {
    kNotAsked, /* its mount was not reached in time (the way there did not answer, or something
                * else stands there now), no child could be made, or the run's looks are spent */
    kAnswers,  /* it answered */
    kSilent,   /* its mount was reached and it did not answer within the wait: stopped, traced or
                * hung */
    kCutOff    /* the kernel has ended its connection (it did not answer within its bound) */
  } answer = kNotAsked;
  int waitedMs = 0; /* the wait it was given */
};
/* Asks each daemon whether it answers: a thread of its own, in a child of the run's that makes up
 * to 64 such asks, reaches its mount at place (as root, following no symbolic link) and, that
 * mount being the one of mountId, asks the file system's figures (statfs), which the kernel asks
 * of the daemon itself every time. The children are started together and awaited together, each
 * ask given its wait from one start as RireVuvurLookAtFiles's looks are: one wait for all of
 * them, however many. A child is left once none of its asks is awaited. */
void RireVuvurAskDaemonsAside(std::vector<RireVuvurDaemonAsk> *asks);
/* The real path of path (a new string) for the caller, looked up the same way: NULL with *look
 * telling why (not answered, which is reported, or look->error, left to the caller to log). */
char *RireVuvurLookRealPath(const char *path, RireVuvurFileLook *look);
/* RireVuvurCheckMountPoint made the same way: its value, ETIMEDOUT when it did not answer
 * (reported), or look->startError when no look could be made. */
int RireVuvurCheckMountPointAside(const char *path, RireVuvurFileLook *look);
/* The folder path opened (read-only, close-on-exec) the same way, no symbolic link followed on
 * its way: the descriptor, or -1 with *look telling why (look->error: the open's errno). */
int RireVuvurOpenDirectoryAside(const char *path, RireVuvurFileLook *look);
/* The file path opened as root with flags, its last name not followed, the same way: the
 * descriptor, or -1 with *look telling why. For a disk's flat file, which a daemon that does not
 * answer may serve. */
int RireVuvurOpenFileAsRootAside(const char *path, int flags, RireVuvurFileLook *look);
/* Whether a living process holds the lock of the local disk name (or that cannot be told): 1, or
 * 0 when none does; -1 when the look did not answer or could not be made (*look tells). */
int RireVuvurDiskLockedAside(const char *name, RireVuvurFileLook *look);
/* Whether the disk may be written (not held read-only in a snapshot chain or by a suspended
 * virtual machine): 1, or 0; -1 as above. */
int RireVuvurDiskModifySafeAside(const char *canonical, RireVuvurFileLook *look);
/* The partition table read from the flat file at flatPath by a child that opens and reads it,
 * each read awaited as a look is (the flat file is served by a daemon its user may stop, and the
 * path may be a user's): 0, RIREVUVUR_DISK_NOT_MOUNTED (no flat file), RIREVUVUR_PERM,
 * RIREVUVUR_CANT_READ_PARTS, or RIREVUVUR_SYSTEM (no answer in time, reported, or no child). */
struct PartitionList;
int RireVuvurReadPartitionsAside(const char *flatPath, PartitionList **list);

/*
 * Partitions mounted through loop devices and mount(8), unmounted through their held roots.
 */

/* The option text handed to mount(8) in *text: the entries of options (NULL: the defaults
 * "nodev,nosuid"), split at commas, with "rw" left out and "ro" added for a read-only disk. For
 * a caller who is not root "suid" and "dev" (also "nosuid" and "nodev") are dropped in any
 * letter case and "nosuid,nodev" ends the text, and any option RireVuvur_MountOptionIsAllowed
 * refuses is refused with the warning "Mount option '%s' is not allowed.": RIREVUVUR_PERM.
 * Else 0. */
int RireVuvurMountOptionText(const char *const *options, bool readOnly, bool callerIsRoot,
                             std::string *text);

/* Called by the mount of an untrusted directory once the folder is held and before each mount(8)
 * run, with the held folder's file handle (RireVuvurFolderHandle, "" when it has none), the
 * unique ID of the mount it lies on and the held folder itself (the very one mount(8) is given):
 * mount(8) runs only when it answers RIREVUVUR_SUCCESS, and the mount fails with its answer
 * otherwise. */
using RireVuvurBeforeMount =
    std::function<int(const std::string &coveredHandle, uint64_t parentUniqueId, int folder)>;

class RireVuvurPlaceLock;
/* Tries the NULL-terminated types in order while mount(8) finds no file system ("auto" mounts
 * without a type). An untrusted directory must pass RireVuvurCheckMountPoint. *made (when given)
 * receives the mount of device made (its ID and where it stands now; ID -1 when none is found),
 * also when mount(8) reported a failure after making it. Each mount(8) keeps place (when given,
 * the folder's place lock) for as long as it runs: a mount(8) that outlives this run (killed,
 * or given up as it does not end) holds the place until it has ended, and the lock is then left
 * to it. An untrusted directory already held by the caller is given as folder (the folder mount(8)
 * is given then, not whatever the name leads to now); -1: it is opened here. */
int RireVuvurMountDevice(const char *device, const char *directory, bool trusted,
                         const char *const *types, const char *options,
                         FuseMountEntry *made = nullptr,
                         const RireVuvurBeforeMount *beforeMount = nullptr,
                         RireVuvurPlaceLock *place = nullptr, int folder = -1);
/* One mount(8) run as root in a child, awaited for RireVuvurDaemonEndWaitMs at most; type and
 * options may be NULL. An untrusted directory is opened without following symbolic links before
 * the fork, entered by that descriptor and mounted as "." (what mount(8) says of "." names
 * directory; folder as for RireVuvurMountDevice); *made as for RireVuvurMountDevice. Its errors go
 * to the log only with errorsToLog. */
int RireVuvurRunMountCommand(const char *device, const char *directory, bool trusted,
                             const char *type, const char *options, FuseMountEntry *made = nullptr,
                             bool errorsToLog = false,
                             const RireVuvurBeforeMount *beforeMount = nullptr,
                             RireVuvurPlaceLock *place = nullptr, int folder = -1);
/* The real path of a mount point (a new string), looked up aside (RireVuvurLookAtFile): NULL with
 * *result RIREVUVUR_MOUNTPT_NOT_FOUND (it is gone, or it did not answer in time, which is
 * reported) or RIREVUVUR_SYSTEM, logged. *mountId (when given) receives the mount ID of the mount
 * seen there, -1 when none can be told. */
char *RireVuvurMountPointRealPath(const char *mountPoint, int *result, long *mountId = nullptr);
/* Unmounts the mount the disk made that is recorded at mountPoint (the disk's own mount path:
 * the FUSE mount its daemon recorded; one of its partition mount paths: the mount of the recorded
 * loop device with the recorded mount IDs, RireVuvurPartitionIsOfDisk), wherever renames have
 * moved it, when it is the mount seen on top there. RIREVUVUR_MOUNTPT_NOT_FOUND when it is gone
 * or is not the one recorded. A child awaited for RireVuvurDaemonEndWaitMs at most holds the
 * mount (RireVuvurHoldMount) and unmounts it through its root (RireVuvurUnmountHeld): a mount
 * that others stand on, or that is in use, is left and reported, RIREVUVUR_UMOUNT (also when the
 * child did not end: it writes back through a daemon that does not answer). Afterwards the
 * checked mount must be gone (by its unique mount ID), else RIREVUVUR_UMOUNT; other mounts that
 * come or go meanwhile change nothing. *timedOut (when given) tells that
 * the child did not end within its wait. */
int RireVuvurUnmountPath(FuseDiskHandle *handle, const char *mountPoint, bool *timedOut = nullptr);
/* Takes down the FUSE mount of a start the run gives up, as its daemon recorded it in its mark (a
 * daemon past placing its mount, or ended): found by that record wherever it stands, reached with
 * no link followed and checked to be that mount on top (RireVuvurHoldMount), then detached, in a
 * bounded child as root. The run never said it mounted, so nobody was given it. With daemonEnded
 * (its daemon has ended) one found in use is tried again for a moment: what waited on the daemon
 * fails at once and lets it go. False only when that mount is known to stand still afterwards
 * (one that others stand on, or in use, is left), with where it stands in *standsAt (when
 * given). */
bool RireVuvurTakeDownStartMount(const FuseDiskHandle *handle, const FuseMountIdentity &made,
                                 bool daemonEnded, std::string *standsAt = nullptr);
/* A failed start's mount that stays in use once its daemon has ended (made, as its daemon
 * recorded it): the run's end clean-up takes it down if it is let go meanwhile, so whether it
 * stays is said after that clean-up, by RireVuvurSayStartMountsLeft, which says it of each one
 * that still stands then and forgets them all. */
void RireVuvurLeaveStartMount(const FuseDiskHandle *handle, const FuseMountIdentity &made);
void RireVuvurSayStartMountsLeft(void);
/* Says that the mount of a failed start stays at place, with its record: the run changed that much
 * (RireVuvur_StartMountsWereLeft), whatever it was asked to do. */
void RireVuvurSayStartMountStays(const std::string &place);

/* Adds (with the mount's ID, -1 when not known, and its unique mount ID) or drops a partition
 * record (exclusive info lock, refresh, change, write, unlock). */
int RireVuvurRecordPartition(const char *mountPath, const char *loopPath, FuseDiskHandle *handle,
                             long mountId = -1, uint64_t uniqueId = 0, uint64_t flatDevice = 0,
                             uint64_t flatInode = 0, uint64_t loopSeq = 0,
                             const char *coveredHandle = nullptr, uint64_t parentUniqueId = 0);
int RireVuvurForgetPartition(const char *mountPath, FuseDiskHandle *handle);
/* The loop device recorded for mountPath (a new string) after a refresh, under a shared lock when
 * lock is set; RIREVUVUR_MOUNTPT_NOT_FOUND when there is no such record. */
int FuseCommonFindPartitionLoop(const char *mountPath, FuseDiskHandle *handle, bool lock,
                                char **loopPath);
/* 0, or the errno value that makes path (itself, not a link's target) unusable as a mount
 * point for the real user. It looks at path: in a child of the run only (a look aside, mount(8)'s
 * child in the held folder, the daemon), or through RireVuvurCheckMountPointAside. */
int RireVuvurCheckMountPoint(const char *path);
/* Removes what a run cut while it made a partition mount of the disk left: each loop device bound
 * to the disk's flat file that no record names, with the mounts of it in this namespace
 * (unmounted as recorded ones are: through the folder its pending record names), once no run is
 * making a partition mount; pending records whose loops are gone are dropped (whatever folder
 * they name). With onlyAt, only the loops whose pending record names the folder onlyAt, or whose
 * mount stands there. A loop whose file system still lives is
 * left and reported: RIREVUVUR_UMOUNT. While another run makes a partition mount (awaited within
 * the run's budget of looks), what would be removed is named and left: RIREVUVUR_DICT_LOCKED. */
int RireVuvurRemoveUnrecordedPartitions(FuseDiskHandle *handle, const char *onlyAt = nullptr);
/* The lock of partition mounts of the disk diskId being made ("partitions.lock" in the run
 * directory, root's alone with mode 0600: no user can open it, so none can take it without a run
 * of the program; one byte of it per disk, so that a run held on one disk holds up no other),
 * tried once, shared or exclusive: its descriptor, or -1 when another run holds it (or it cannot
 * be had). Released with RireVuvurUnlockMountsBeingMade, which removes the file once nobody holds
 * any of it; RireVuvurSweepMountsBeingMadeLock removes one that a killed run left (and a place
 * lock's file). */
int RireVuvurLockMountsBeingMade(uint64_t diskId, bool exclusive);
void RireVuvurUnlockMountsBeingMade(int lock);
void RireVuvurSweepMountsBeingMadeLock(void);
/* The lock of mounts being made on the folder held at folder, named place (its canonical name):
 * "places.lock" in the run directory, made as the lock above, one byte of it per folder, held
 * exclusively by a run from before its look for a mount recorded there until the mount it makes
 * is recorded or given up. The byte is the folder's own (its file system's device and file
 * handle, or its inode number where the file system gives no handle), whatever name it is reached
 * by; a folder not held (-1), or one that cannot be looked at, has its name's. Awaited within the
 * run's budget of looks; its descriptor (*byte, when given, receives the byte), or -1 (said) when
 * another run holds it past that wait. Released with RireVuvurUnlockPlace. */
int RireVuvurLockPlace(const char *place, int folder = -1, uint64_t *byte = nullptr);
/* What the folder held at folder is known by, whatever name reaches it: its file system's device
 * with its file handle ("folder:<device>:<handle>"), or with its inode number where the file
 * system gives no handle ("inode:<device>:<inode>"), read without asking the file system; ""
 * when it cannot be looked at. */
std::string RireVuvurFolderKey(int folder);
void RireVuvurUnlockPlace(int lock);
/* The lock of the end-of-run clean-up of the disk diskId ("cleanups.lock", made as the locks
 * above), awaited within the run's budget of looks: its descriptor, or -1 when another run's
 * clean-up of that disk holds it past that wait. Released with RireVuvurUnlockCleanup. */
int RireVuvurLockCleanup(uint64_t diskId);
void RireVuvurUnlockCleanup(int lock);
/* Whether the pending record of disk may still stand for a mount: its loop is bound as it was
 * for that mount (to the disk's flat file, in that binding). */
bool RireVuvurPendingMayStand(const FuseDiskHandle *disk, const FusePartitionMount *pending);
/* Whether the mount seen at the folder named at is one of the pending record's loop (its mount
 * landed there, wherever a rename took its folder since it was asked for by its name). */
bool RireVuvurPendingStandsAt(const FuseDiskHandle *disk, const FusePartitionMount *pending,
                              const char *at);
/* RireVuvurLockPlace for a scope: let go at its end or by Release. */
class RireVuvurPlaceLock {
 public:
  RireVuvurPlaceLock() = default;
  RireVuvurPlaceLock(const char *place, int folder) { Take(place, folder); }
  RireVuvurPlaceLock(const RireVuvurPlaceLock &) = delete;
  RireVuvurPlaceLock &operator=(const RireVuvurPlaceLock &) = delete;
  ~RireVuvurPlaceLock() { Release(); }
  bool Take(const char *place, int folder) {
    Release();
    fd_ = RireVuvurLockPlace(place, folder, &byte_);
    return fd_ >= 0;
  }
  bool Held() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  /* The byte held (kept in a pending record, for a later run to find it by). */
  uint64_t Byte() const { return fd_ >= 0 ? byte_ : 0; }
  void Release() {
    RireVuvurUnlockPlace(fd_);
    fd_ = -1;
  }
  /* Lets go of this run's descriptor without unlocking: a child that keeps the same open lock
   * (the supervisor of a mount(8) left running) holds the place until mount(8) ends. */
  void LeaveToChild() {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint64_t byte_ = 0;
};
/* Drops the partition records whose mounts are no longer in the mount table, detaching their
 * loop devices when still bound to this disk's flat file. TRUE when nothing was dropped. */
bool FuseCommonPruneVanishedMounts(FuseDiskHandle *handle);

/* Attaches a free loop device to flatPath at offset (read-only when asked), sizeLimit bytes long
 * (0: to the file's end); *loopPath is a new string, *loopSeq (when given) the sequence number
 * the kernel gave the loop for this binding (0 when it gives none). 0, RIREVUVUR_LOOP_FAILED or
 * RIREVUVUR_NO_LOOP: with a refusal (RireVuvurSetRefusal) saying why where free devices were
 * seen and none could be had, none where all were in use. */
int RireVuvurAttachLoop(const char *flatPath, uint64_t offset, bool readOnly, char **loopPath,
                        uint64_t sizeLimit = 0, uint64_t *loopSeq = nullptr);
/* The sequence number of the loop device's present binding (its diskseq), 0 when it cannot be
 * told. Nothing is asked of the file it serves. */
uint64_t RireVuvurLoopSeq(const char *loopPath);
/* Whether a file system on the loop device lives (it holds the device claimed: mounted in any
 * namespace, or detached lazily and still in use), or that cannot be told. Such a loop is never
 * detached for a record of a mount that is gone: it serves another mount (the kernel may hand a
 * later partition mount of the same disk that loop), or the file system that is not gone yet. */
bool FuseCommonLoopIsMounted(const char *loopPath);
/* The device number of the loop device at loopPath ("major:minor", what the kernel shows as the
 * device of a file system on it), "" when it is no block device. */
std::string RireVuvurLoopDeviceNumber(const char *loopPath);
/* LOOP_CLR_FD as root; TRUE on success. */
bool FuseCommonDetachLoop(const char *loopPath);
/* Whether a file system still lives on the loop device, in any namespace (a mount here, a copy of
 * one in another namespace, a detached one): the device cannot be claimed exclusively. A loop
 * whose partition mount went here but that is still held so is not detached, and its record
 * stays until it is let go. */
bool FuseCommonLoopIsHeld(const char *loopPath);
/* TRUE when the loop device is bound to the file flatPath names (same device and inode; a
 * symbolic link there never matches), whatever the length of the path. */
bool FuseCommonLoopIsBoundTo(const char *loopPath, const char *flatPath);
/* Whether the loop device is bound to a file of the FUSE mount the disk's daemon recorded (its
 * flat file), told by the device alone: nothing in that mount is looked at, which would wait on
 * a stopped daemon. A daemon that recorded no device: FuseCommonLoopIsBoundTo. */
bool FuseCommonLoopIsOfDisk(const char *loopPath, const FuseDiskHandle *handle);
/* FALSE on kernels whose loop driver is known to hang the host. */
bool RireVuvurCheckKernelSafe(void);

/* The permission rules: TRUE when the real user may mount (or unmount) the disk. *startError
 * (when given) receives the errno of a look that could not be made (no child), else 0. */
bool FuseCommonCheckPermission(FuseDiskHandle *handle, bool mounting, int *startError = nullptr);
/* Whether the real user owns the disk (a remote disk: root). */
bool RireVuvurCallerOwns(const FuseDiskHandle *handle);
/* The same rules without their log lines, for lists: root, the owner, a user who can read and
 * write the backing file, or anyone when a local backing file is gone (it may be unmounted). */
bool RireVuvurCallerMayReach(const FuseDiskHandle *handle, int *startError = nullptr);

/* Whether the partition mount of record is this disk's and stands: the mount of its loop device
 * with its mount ID, its unique mount ID where recorded, and its loop device bound to the disk's
 * flat file in the disk's own mount (FuseCommonLoopIsOfDisk). *found (when given) receives the
 * mount. A record that fails this is never acted on. */
bool RireVuvurPartitionIsOfDisk(const FuseDiskHandle *handle, const FusePartitionMount *record,
                                FuseMountEntry *found = nullptr);
/* Whether the partition mount of record is gone: the kernel knows no mount of its unique mount ID
 * (a record without one: no mount of its ID and loop device stands that is this disk's). A mount
 * that stands but can no longer be tied to its disk (RireVuvurPartitionIsOfDisk) is not gone: its
 * record is kept. */
bool RireVuvurPartitionIsGone(const FuseDiskHandle *handle, const FusePartitionMount *record);
/* Whether the recorded partition was unmounted here while its file system lives on elsewhere (a
 * copy in another namespace, a mount detached lazily): the kernel says the recorded mount is
 * gone, and a file system still claims the record's own loop device. */
bool RireVuvurPartitionLivesElsewhere(const FuseDiskHandle *handle,
                                      const FusePartitionMount *record);
/* Whether the loop device of record is bound to this disk's flat file: by the disk's mount
 * (FuseCommonLoopIsOfDisk), or, that mount gone (its user detached it lazily), by the device and
 * inode of its backing file recorded with the mount, told by the loop driver in a child awaited
 * for a look's wait. */
bool RireVuvurLoopIsOfRecord(const FuseDiskHandle *handle, const FusePartitionMount *record);
/* The device and inode of the loop device's backing file, as the loop driver tells them, asked
 * by a child awaited for a look's wait (the driver asks the file's file system, which a daemon
 * its user stopped serves); false when not told. */
bool RireVuvurLoopBackingFile(const char *loopPath, uint64_t *device, uint64_t *inode);

/*
 * Held mounts: a mount the run checked is removed through the descriptors it checked, never
 * through a name looked up again.
 */
struct RireVuvurHeldMount {
  int folder = -1;  /* O_PATH: the folder the mount point lies in, reached with no link followed */
  int root = -1;    /* O_PATH: the mount's root, the mount seen on top at name in folder */
  std::string name; /* the mount point's name in folder */
};
/* The absolute path of a folder opened with accessFlags (O_PATH, O_RDONLY), close-on-exec, with no
 * link (nor magic link) followed anywhere on its way; -1 with errno. The way is a user's: call it
 * aside. */
int RireVuvurOpenFolderWithoutLinks(const char *path, int accessFlags);
/* Opens the absolute path mountPoint with no link followed on the whole way and checks what it
 * reached: the mount seen there is mountId (and uniqueId when not 0) and the descriptor is that
 * mount's root. False (nothing held) otherwise. The way is a user's: call it aside. */
bool RireVuvurHoldMount(const std::string &mountPoint, long mountId, uint64_t uniqueId,
                        RireVuvurHeldMount *held);
void RireVuvurReleaseMount(RireVuvurHeldMount *held);
/* What an unmount of a held mount did (RireVuvurUnmountHeld). */
enum RireVuvurHeldUnmount {
  RIREVUVUR_HELD_UNMOUNTED,    // unmounted, and its file system let go
  RIREVUVUR_HELD_COVERED,      // other mounts stand on or under it (or that cannot be told)
  RIREVUVUR_HELD_BUSY,         // the kernel found it in use: nothing was done
  RIREVUVUR_HELD_STILL_USED,   // unmounted here, yet its file system lives on elsewhere
  RIREVUVUR_HELD_GONE,         // it was already gone
  RIREVUVUR_HELD_UNREACHABLE,  // no way to it that no user can turn elsewhere: nothing was done
  RIREVUVUR_HELD_FAILED,       // nothing was done, or whether it went cannot be told (*error)
  RIREVUVUR_HELD_OTHER_TAKEN,  // a mount put on top of it after the last look went instead
};
/* Unmounts the held mount with the kernel's own busy verdict (a plain unmount; call it in a
 * bounded child, as root). The held root is itself a reference the kernel counts, so the mount
 * is reached through the folder it covers instead: reopened from its file handle (coveredHandle,
 * recorded when the mount was made) on the mount parentUniqueId, or, with no handle, by its name
 * in the held folder when only root may change that folder. The root is closed first, and the
 * mount must be the only one on that folder (nothing stacked on it or under it), looked at once
 * more right before the unmount: the kernel's unmount goes down to the mount on top of the
 * folder, and no call unmounts one mount by its ID. Afterwards the mount is gone by its unique
 * ID, and its file system let go (its block device free); a mount stacked on it in the last
 * instant is the one the kernel took (RIREVUVUR_HELD_OTHER_TAKEN). */
RireVuvurHeldUnmount RireVuvurUnmountHeld(RireVuvurHeldMount *held,
                                          const std::string &coveredHandle, uint64_t parentUniqueId,
                                          int *error);
/* The kernel's name of the folder a descriptor holds, as it would show a mount on it there; ""
 * when it cannot tell. */
std::string RireVuvurFolderPlace(int fd);
/* The file handle of the folder fd ("type:hex"), "" when its file system gives none. */
std::string RireVuvurFolderHandle(int fd);
/* The most holders (RireVuvurHoldCoveredFolder) of one user's folders that live at once: each is
 * a process of root's that she makes by mounting, one per mount on such a folder (or run making
 * one), so this bounds the root processes she can cause, far above a user's ordinary work of a
 * few dozen mounts. Root's own are not counted. */
constexpr int RIREVUVUR_HOLDERS_PER_USER = 128;
/* Why no holder was started. */
enum RireVuvurHoldRefusal {
  RIREVUVUR_HOLD_FAILED,   /* it could not be made (logged) */
  RIREVUVUR_HOLD_TOO_MANY, /* the caller's RIREVUVUR_HOLDERS_PER_USER live already */
};
/* Starts a process of root's that holds the folder (a copy of its descriptor) while a mount
 * stands on it, for a folder whose file system gives no handle, or the root of a mount (nothing
 * else reaches its mount once covered): the folder's text for RireVuvurUnmountHeld
 * ("held:<pid>:<descriptor>"), "" when none was started (*refusal says why). Nothing of the
 * caller's reaches it (her cgroups, resource limits, out-of-memory score, signals, terminal);
 * it is counted among the caller's holders (the real user's, not root's) while it lives. *go is
 * the pipe (above the standard descriptors) whose every copy is closed once nothing can mount
 * on the folder any more: the caller's once mount(8) is done or the mount is given up, and a copy
 * a child that mounts keeps until its end (mount(8) keeps it across its exec); the holder then
 * ends once nothing stands on the folder. -1 with "". Call as root. */
std::string RireVuvurHoldCoveredFolder(int folder, int *go, RireVuvurHoldRefusal *refusal);
/* Puts this process in the cgroups of pid 1 (root's alone): none of the run's, which may be one
 * delegated to its user (who could then move it, freeze it or kill it through cgroup.kill, root as
 * it is) or her login session's scope (which the login manager kills or freezes whole); and its
 * out-of-memory score, which she may have raised, back at 0. Call as root. */
void RireVuvurLeaveTheCallersCgroups(void);
/* Takes the limits of pid 1 for this process instead of those of the run's user (a hard limit of
 * hers only where root may not raise it, the soft one then at it): the resources (a bit each)
 * whose hard limit of hers it keeps. Call as root. */
uint32_t RireVuvurTakeRootsLimits(void);
/* Names this process of root's as `ps` shows it: name (at most 15 bytes) and the command line
 * text, what it is and for whom. */
void RireVuvurNameRootProcess(const char *name, const std::string &text);
/* The most mount(8)s of one user's partition mounts that live at once: each has a keeper and a
 * supervisor of root's, and one her stopped disk daemon holds up lives until she lets it go on,
 * so this bounds the root processes her stopped daemons keep, far above the one or two a user's
 * runs have at a time. Root's own are not counted. */
constexpr int RIREVUVUR_KEPT_MOUNTS_PER_USER = 32;
/* One of the user's RIREVUVUR_KEPT_MOUNTS_PER_USER bytes of the kept mounts' lock, held (by the
 * open file description returned, shared with the children that inherit it) until it is
 * released; *runDirectory the run directory's descriptor. -1 when none could be had, *tooMany set
 * when every byte of the user's is taken. */
int RireVuvurTakeKeptMountSlot(uid_t user, int *runDirectory, bool *tooMany);
/* Lets go of a kept mount's byte, and removes the lock when nobody holds any byte of it. */
void RireVuvurReleaseKeptMountSlot(int fd, int runDirectory);
/* Keeps the reason of a refusal for RireVuvur_TakeRefusal (the last one kept wins). */
void RireVuvurSetRefusal(const std::string &reason);
/* Keeps, as the refusal, that the folder (the caller's name of it) cannot be held, and why:
 * nothing is mounted. */
void RireVuvurRefuseNotHeld(const std::string &folder, RireVuvurHoldRefusal refusal);
/* The status bytes by which a daemon says that the folder of its flat file could not be held
 * (RireVuvurRefuseNotHeld, which the run then keeps); no other status has these values. */
constexpr uint8_t kFuseDaemonNotHeld = 0xA1;
constexpr uint8_t kFuseDaemonNotHeldTooMany = 0xA2;
/* The status byte by which a daemon says that another mount was made on the folder of its flat
 * file meanwhile, and its own was taken back: the folder is in use; no other status has it. */
constexpr uint8_t kFuseDaemonPlacedMeanwhile = 0xA3;
/* The byte by which a daemon says, before its status, that its mount stands on its folder: what
 * is left of its start is the disk's open. Its work on the folder (a user's, on a file system that
 * may stop answering) is awaited apart, for RIREVUVUR_DAEMON_PLACE_WAIT_MS at most; no status has
 * this value. */
constexpr uint8_t kFuseDaemonPlaced = 0xA4;
constexpr int RIREVUVUR_DAEMON_PLACE_WAIT_MS = 30000;
/* pid 1's cgroup of the unified hierarchy (root's alone), held open, for a child of root's to be
 * started in (RireVuvurAside::intoCgroup) when the run's own is another, root's alone or not; -1
 * when the run's is pid 1's, or it cannot be told or opened. A child started there has nothing
 * left to move of itself in that hierarchy: a move waits for the kernel's lock over every
 * process's cgroups, a start in place does not. */
int RireVuvurCgroupToStartIn(void);
/* fork(), the child started in the cgroup folder held as cgroup (RireVuvurCgroupToStartIn), as
 * root, where the kernel can (clone3); a plain fork() where it cannot, or where the run has
 * threads (clone3 skips the C library's care of them at a fork). */
pid_t RireVuvurForkIntoCgroup(int cgroup);
/* Removes the holders' lock and the kept mounts' lock when nobody holds them (a holder or a
 * keeper that root killed leaves its lock). */
void RireVuvurSweepHoldersLock(void);
/* Whether a covered folder's text names a holder (RireVuvurHoldCoveredFolder) rather than a file
 * handle. */
bool RireVuvurCoveredIsHeld(const std::string &coveredHandle);
/* Whether the folder fd is the one a record's covered folder names (coveredHandle, lying on the
 * mount parentUniqueId), through that mount or any other of the same file system: 1 or 0; -1 when
 * it cannot be told (no covered folder recorded, a holder that cannot be asked, a folder or mount
 * the kernel tells nothing of). */
int RireVuvurFolderIsCovered(int folder, const char *coveredHandle, uint64_t parentUniqueId);
/* Ends the holder that coveredHandle names, while its go pipe is still open (so that the process
 * is still that holder): for a run whose mount was taken back, when another mount on the folder
 * would keep the holder waiting. */
void RireVuvurEndHolder(const std::string &coveredHandle);
/* Unmounts (never detaches) the mount on top of the folder held by the descriptor folder (of the
 * mount below it): 0 or an errno. The caller checks right before that the top one is its own. */
int RireVuvurUnmountOnFolder(int folder);
/* Whether the folder fd is the root of the mount it lies on: ".." from a mount on it leads past
 * that mount, so the folder it covers could not be reached again to unmount it. */
bool RireVuvurFolderIsMountRoot(int fd);
/* Whether the file system of the held mount lies on the block device of that kernel name
 * ("loop3") alone, as a file system that numbers its superblock anonymously (btrfs) tells it
 * through the held root; false when it does not or cannot tell. Call it aside. */
bool RireVuvurHeldMountLiesOn(const RireVuvurHeldMount *held, const std::string &deviceName);
/* Detaches the held mount lazily through its root's descriptor; 0 or an errno value. */
int RireVuvurDetachHeld(const RireVuvurHeldMount *held);

/*
 * Test seams: the program itself never calls these. NULL (or 0) restores the default.
 */
/* Loop device names ("/dev/loop%d") and the control device ("/dev/loop-control"). */
void RireVuvurSetLoopPaths(const char *deviceFormat, const char *controlPath);
/* The ioctl through which every loop request goes. */
typedef int (*RireVuvurLoopIoctlFn)(int fd, unsigned long request, void *argument);
void RireVuvurSetLoopIoctl(RireVuvurLoopIoctlFn ioctlFn);
/* The whole search for a free loop device (0 or less restores its 30 seconds); returns the
 * previous wait. */
int RireVuvurSetLoopSearchWait(int waitMs);
/* The kernel the safety check sees: version components 0-3, release and the module path
 * format ("/lib/modules/%s/kernel/drivers/block/loop.ko"). */
void RireVuvurSetKernel(const int *version, const char *release, const char *moduleFormat);
/* Directories searched for mount(8), NULL-terminated. */
void RireVuvurSetProgramDirectories(const char *const *directories);
/* The wait of an unmount for the disk's daemon to end (0 or less restores the default); returns
 * the previous wait. */
int RireVuvurSetDaemonEndWait(int waitMs);
/* How the FUSE mount seen at a path is found (FuseDaemonFuseMountAt); returns the previous
 * function. */
typedef bool (*FuseCommonMountProbeFn)(const char *path, FuseMountEntry *top);
FuseCommonMountProbeFn FuseCommonSetMountProbe(FuseCommonMountProbeFn probe);
/* The seam of an unmount: the program calls RireVuvurUnmountSeam at each step where what was
 * checked is about to be acted on (in the unmount child, or the run itself after a loop's
 * detach), which does nothing unless a test set a function there to place a rename, or the end
 * of the run. */
enum RireVuvurUnmountStep {
  RIREVUVUR_STEP_BEFORE_UNMOUNT,  // the mount held and checked, nothing else looked at yet
  RIREVUVUR_STEP_BEFORE_DETACH,   // found free (no mount on it, no user), not yet detached
  RIREVUVUR_STEP_LOOKED_ON_TOP,   // looked at once more right before the kernel's unmount
  RIREVUVUR_STEP_LOOP_DETACHED,   // a partition's loop detached, its record not yet dropped
  RIREVUVUR_STEP_UNMOUNTED,       // the kernel's unmount done, whether the file system lives not
                                  // yet told
};
typedef void (*RireVuvurUnmountSeamFn)(RireVuvurUnmountStep step);
RireVuvurUnmountSeamFn RireVuvurSetUnmountSeam(RireVuvurUnmountSeamFn seam);
void RireVuvurUnmountSeam(RireVuvurUnmountStep step);
/* The seam of a bounded wait in the kernel (a daemon's end, listings' asks): called right before
 * each call that waits, its deadline's timer set, which does nothing unless a test set a function
 * there to place the deadline's signal before the call; returns the previous function. */
typedef void (*FuseCommonWaitSeamFn)(void);
FuseCommonWaitSeamFn FuseCommonSetWaitSeam(FuseCommonWaitSeamFn seam);
/* The mount tables read by the pruning ("/proc/mounts", then "/etc/mtab"). */
void RireVuvurSetMountTables(const char *primary, const char *fallback);
