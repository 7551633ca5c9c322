/*
 * The mount library: every disk the program has mounted, known to later runs through its info
 * file in the run directory ("/var/run/ostrel/fuse") and the FUSE mount its daemon serves.
 * Operations return the library's error codes (RIREVUVUR_*, 0 is success); RireVuvur_GetErrorText
 * gives their texts.
 *
 * Per disk, with <ID> its disk ID in decimal: "<ID>.info" (the info file, a dictionary owned by
 * root with mode 0600), "<ID>" (the private mount directory) and "<ID>.links" (the temporary
 * link directory of an unmount).
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

struct KeySafeUserRing;
struct PartitionList;
struct QorDivuVovConnection;
struct QorDivuVovConnectParams;

/* Error codes of the mount library. */
enum {
  RIREVUVUR_SUCCESS = 0,
  RIREVUVUR_MOUNTPT_NOT_FOUND = 1,
  RIREVUVUR_MOUNTPT_IN_USE = 2,
  RIREVUVUR_DISK_NOT_FOUND = 3,
  RIREVUVUR_DISK_NOT_MOUNTED = 4,
  RIREVUVUR_DISK_IS_MOUNTED = 5,
  RIREVUVUR_DISK_INVALID = 6,
  RIREVUVUR_DISK_NOT_SAFE = 7,
  RIREVUVUR_DISK_CANT_OPEN = 8,
  RIREVUVUR_CANT_READ_PARTS = 9,
  RIREVUVUR_UMOUNT_APP_NOT_FOUND = 10,
  RIREVUVUR_MOUNT_APP_NOT_FOUND = 11,
  RIREVUVUR_UMOUNT = 12,
  RIREVUVUR_NO_MOUNTABLE_PARTITIONS = 13,
  RIREVUVUR_PARTITION_NOTFOUND = 14,
  RIREVUVUR_PERM = 15,
  RIREVUVUR_NOACCESS = 16,
  RIREVUVUR_DICT = 17,
  RIREVUVUR_DICT_LOCKED = 18,
  RIREVUVUR_OPEN_HANDLES = 19,
  RIREVUVUR_CANT_MAKE_VAR_DIR = 20,
  RIREVUVUR_NO_ROOT = 21,
  RIREVUVUR_LOOP_FAILED = 22,
  RIREVUVUR_DAEMON = 23,
  RIREVUVUR_INTERNAL = 24,
  RIREVUVUR_SYSTEM = 25,
  RIREVUVUR_NO_CONNECTION_DETAILS = 26,
  RIREVUVUR_MOUNTPT_EMPTY = 27,
  RIREVUVUR_OS_NOT_SAFE = 28,
  RIREVUVUR_NO_LOOP = 29,
};

/* Disk-kit open flag: the disk is opened read-only. */
constexpr int32_t RIREVUVUR_OPEN_FLAG_READ_ONLY = 4;
/* The disk of read-only partition mounts: its daemon serves it read-write, but opens it in the
 * disk kit read-only, and for writing only when its flat file is first opened for writing (a
 * partition mounted read-write beside them). While only read-only mounts use it, nothing writes
 * to any of its files: not the kernel, and not the disk kit (no mend, mark or tracking). Never
 * given to the disk kit itself. */
constexpr int32_t RIREVUVUR_OPEN_FLAG_WRITABLE_ON_DEMAND = 0x10000;

/* One partition of a disk mounted through a loop device. */
struct FusePartitionMount {
  char *mountPath; /* where the mount stood when it was made */
  char *loopPath;
  long mountId;      /* the kernel's ID of the mount, -1 when not known (an older record) */
  uint64_t uniqueId; /* the kernel's mount ID that is never reused, 0 when not known */
  FusePartitionMount *next;
  /* The loop device's backing file when the mount was made (the disk's flat file), as the loop
   * driver tells it: its device and inode; 0 when not known (an older record). */
  uint64_t flatDevice;
  uint64_t flatInode;
  /* The loop device's sequence number (diskseq) when the mount was made: the kernel gives a loop
   * a new one each time it is bound, so it tells this binding from any later one; 0 when not
   * known (an older record). */
  uint64_t loopSeq;
  /* The folder the mount covers, by which it is unmounted: its file handle ("type:hex", NULL when
   * not known: an older record, or a file system that gives none) and the unique mount ID of the
   * mount it lies on. */
  char *coveredHandle;
  uint64_t parentUniqueId;
  /* A pending record's byte of the place lock its run held for the folder (by the folder's own
   * identity), which mount(8)'s supervisor keeps while mount(8) runs; 0 when not known (an older
   * record: the byte of the folder's name then). */
  uint64_t placeByte;
};

/* One mounted disk. The strings and the partition records belong to the handle. */
struct FuseDiskHandle {
  uint64_t ID;
  char *diskName;    /* canonical disk name */
  char *backingPath; /* local: its real path; remote: the name as the user typed it */
  char *mountPath;   /* where the FUSE file system is mounted */
  char *flatPath;    /* mountPath + "/flat" */
  char *infoPath;
  int32_t openFlags;
  KeySafeUserRing *keyRing; /* the caller's, not owned, not stored in the info file */
  int32_t refCount;         /* as last read from or written to the info file */
  bool privateFlatFile;     /* mounted on the private directory */
  FusePartitionMount *partitionMounts;
  bool isRemote;
  bool readOnly;
  bool borrowed; /* holds no reference in the info file */
  char *holders; /* the processes holding references, "<pid>:<start time>" joined by ",";
                    references beyond these (the daemon's) are not tied to a process */
  /* Partition mounts being made: written before mount(8) runs and replaced by the full record
   * (or dropped) after it, each with its loop device (loopPath, loopSeq), the folder asked for
   * (mountPath) and the folder it covers (coveredHandle, parentUniqueId); mountId -1. One left
   * by a run that was cut is finished by a later one (RireVuvurRemoveUnrecordedPartitions). */
  FusePartitionMount *pendingMounts;
  /* The folder a flat mount (not on the private directory) is made on, as its run held it: its
   * file system's device with its file handle or inode number (RireVuvurFolderKey). The folder
   * is judged by it while the daemon has made no mount, and the daemon mounts on no other. NULL
   * when not known (a record of an older program, a folder that could not be looked at). */
  char *mountFolder;
};

/* Drops the handle's reference (unless borrowed) and frees it; NULL is allowed. */
void RireVuvur_ReleaseHandle(FuseDiskHandle *handle);

/* Whether the disk is mounted: its info file names a flat file that exists. A local name that
 * is not an existing file is never mounted. */
bool RireVuvur_DiskIsMounted(QorDivuVovConnectParams *params, const char *name);

/* A counted handle of a mounted disk (release with RireVuvur_ReleaseHandle). A local disk needs
 * read and write access by the real user (else RIREVUVUR_NOACCESS); a disk whose flat file is
 * missing gives RIREVUVUR_DISK_NOT_MOUNTED. */
int RireVuvur_GetMountedHandle(QorDivuVovConnectParams *params, const char *name,
                               FuseDiskHandle **handle);

/* Counted handles of every disk with an info file in the run directory. *handles is a new array
 * (free with free() after releasing each handle), NULL when *count is 0. The handles that loaded
 * are returned also when the result is an error (the first entry's error). */
int RireVuvur_ListMountedDisks(FuseDiskHandle ***handles, int *count);

/* TRUE when directory is the mount point of a mounted disk or of one of its partitions, or when
 * that cannot be told. */
bool RireVuvur_IsMountPointBusy(const char *directory);

/* Copies of the partition mount paths as the info file holds them now. paths may be NULL (count
 * only); else *paths is a new array of new strings (free each and the array with free()). */
int RireVuvur_GetPartitionMountPaths(FuseDiskHandle *handle, char ***paths, int *count);
/* Once a partition recorded with its unique mount ID is gone everywhere (its mount gone by the
 * kernel's word, no file system on its loop: a copy elsewhere that was let go included), drops
 * the records of vanished mounts with their loop devices, as the end-of-run clean-up does: a
 * listing then shows only what stands. */
void RireVuvur_PruneVanishedPartitions(FuseDiskHandle *handle);

/* Where the partition recorded at mountPoint (as RireVuvur_GetPartitionMountPaths gave it) is
 * mounted now: where the mount its record names stands, wherever a rename of its folder or of one
 * above it took it (the kernel's mount table tells, as it does for the partition's unmount); the
 * recorded path when that mount stands nowhere or can no longer be tied to the disk. */
std::string RireVuvur_PartitionMountNow(FuseDiskHandle *handle, const char *mountPoint);
/* Whether the partition recorded at mountPoint (as RireVuvur_GetPartitionMountPaths gave it) was
 * unmounted here while its file system lives on elsewhere (a copy of the mount in another
 * namespace keeps its loop device claimed): the record stays until that goes. */
bool RireVuvur_PartitionLivesElsewhere(FuseDiskHandle *handle, const char *mountPoint);
/* Whether any partition recorded in the handle is such. */
bool RireVuvur_AnyPartitionLivesElsewhere(FuseDiskHandle *handle);
/* Whether the daemon that served the disk has ended (killed): its partitions still stand only
 * where they could not be unmounted. */
bool RireVuvur_DaemonIsGone(const FuseDiskHandle *handle);
/* Whether a disk's daemon answers now, as a listing tells it (RireVuvur_AskDaemons). */
struct RireVuvurDaemonAnswer {
  enum State {
    kNotAsked, /* not asked: its daemon is gone, its mount stands nowhere or could not be reached
                * in time, or the run's time for looks is spent */
    kAnswers,
    kSilent, /* it did not answer within the wait (stopped, traced or hung) */
    kCutOff  /* the kernel ended its connection: it did not answer within its bound */
  } state = kNotAsked;
  int waitedMs = 0; /* the wait it was given */
};
/* Asks the daemon of each disk whether it answers now (a statfs of the FUSE mount it made, wherever
 * that stands, which the kernel always asks of the daemon): all of them side by side, each in a
 * thread of its own in a child of the run's, awaited together for one look's wait (5 seconds,
 * within the run's time for looks) however many do not answer. The answers in the order of
 * disks. */
std::vector<RireVuvurDaemonAnswer> RireVuvur_AskDaemons(FuseDiskHandle *const *disks, int count);
/* Whether something of the disk stands: its flat file is served (its daemon lives and the mount
 * it recorded stands) or a partition of it is recorded mounted. A start under way, or one that
 * failed or was cut before its mount was made, leaves a record of which nothing stands. */
bool RireVuvur_DiskStands(const FuseDiskHandle *handle);

/* TRUE when the run directory exists and holds any entry. */
bool RireVuvur_AnyDiskIsMounted(void);

const char *RireVuvur_GetDiskName(const FuseDiskHandle *handle);
/* The flat file's path, NULL for a disk mounted on the private directory. */
const char *RireVuvur_GetFlatFilePath(const FuseDiskHandle *handle);
/* Where the flat file is now: in the folder where the FUSE mount its daemon made stands now,
 * wherever a rename of that folder or of one above it took it (the kernel's mount table tells, as
 * it does for the disk's unmount); the recorded path when that mount stands nowhere. "" for a
 * disk mounted on the private directory. */
std::string RireVuvur_FlatFileNow(const FuseDiskHandle *handle);
bool RireVuvur_IsReadOnly(const FuseDiskHandle *handle);

/* The localised text of an error code (valid for the life of the process); NULL for a code
 * outside the table. */
const char *RireVuvur_GetErrorText(int code);
/* Why the last refused operation was refused, where the library can say more than its error
 * code's text (a disk that takes only appends, a folder that cannot be held): the whole reason,
 * given once and then forgotten; "" when there is none. A caller says it in place of the code's
 * text, so that one failure is one message. */
std::string RireVuvur_TakeRefusal(void);

/*
 * Mounting and unmounting.
 */

/* Mounts the disk's flat file on directory (NULL: the private directory) through its own FUSE
 * daemon and returns a counted handle. openFlags RIREVUVUR_OPEN_FLAG_READ_ONLY serves it
 * read-only; so does a local disk that may not be modified (a parent in a snapshot chain, the disk
 * of a suspended virtual machine), with a warning. A failure leaves no run file of this call
 * behind and never touches the info file of another mount. */
int RireVuvur_MountDisk(QorDivuVovConnectParams *params, const char *name, const char *directory,
                        int32_t openFlags, KeySafeUserRing *keyRing, FuseDiskHandle **handle);

/* RireVuvur_MountDisk over an open disk-kit connection (its parameters name the disk), without
 * a key ring. RIREVUVUR_NO_CONNECTION_DETAILS when the connection's parameters cannot be had. */
int RireVuvur_MountRemoteDisk(QorDivuVovConnection *connection, const char *name, int32_t openFlags,
                              const char *directory, FuseDiskHandle **handle);

/* Unmounts the partition (or the flat file of a disk) mounted at mountPoint; the ID of the disk
 * it found there in *diskID when given (0 when none). */
int RireVuvur_UnmountPartition(const char *mountPoint, uint64_t *diskID = nullptr);

/* Unmounts every partition of the disk; the last error. */
int RireVuvur_UnmountPartitions(FuseDiskHandle *handle);

/* Unmounts the disk's FUSE file system; unless forced, refused while another process holds a
 * handle (RIREVUVUR_OPEN_HANDLES). */
int RireVuvur_UnmountDisk(FuseDiskHandle *handle, bool force);
/* The daemons an unmount of several disks has not seen end yet (RireVuvur_UnmountDiskLater). */
struct RireVuvurDaemonWaits;
RireVuvurDaemonWaits *RireVuvur_NewDaemonWaits(void);
void RireVuvur_FreeDaemonWaits(RireVuvurDaemonWaits *waits);
/* RireVuvur_UnmountDisk, except that the daemon of a disk the caller does not own, still running
 * after the unmount, is added to waits (when given) instead of being waited for. */
int RireVuvur_UnmountDiskLater(FuseDiskHandle *handle, bool force, RireVuvurDaemonWaits *waits);
/* Waits for the daemons in waits together, one bounded wait in all; warns of each that has not
 * ended and returns their number. waits is empty afterwards. */
int RireVuvur_AwaitDaemons(RireVuvurDaemonWaits *waits);

/* Whether an unmount of this run found that the daemon of a disk whose partitions were mounted had
 * refused data written to it (said then as a warning): some of what was written to a partition,
 * written back by its file system after the writer was told it was done, is lost. */
bool RireVuvur_WritesWereRefused(void);

/* The start of every run of the set-uid program, while its effective user is still root: what the
 * caller's signal states and resource limits could cut between two steps that belong together, or
 * change in what the run says, is reset. Every signal the caller ignored is at its default and
 * none is blocked (SIGPIPE is then ignored: a write to a reader that went away fails instead); no
 * core is dumped; the file-size, CPU-time, address-space and data limits are lifted, the stack
 * limit and the open-files limit raised to a working minimum. The caller's file-size and CPU-time
 * limits are kept for the disk's daemon (RireVuvurRestoreCallersLimits), which runs as her.
 * 0, or EMFILE when fewer than RIREVUVUR_OPEN_FILES_NEEDED descriptors are left to the run (a hard
 * limit root may not raise), EFBIG when files smaller than RIREVUVUR_FILE_SIZE_NEEDED bytes are:
 * the run is then refused before it does anything. SIGXFSZ is ignored: a write past a file-size
 * limit that stays fails instead. */
constexpr int RIREVUVUR_OPEN_FILES_WANTED = 1024;
constexpr int RIREVUVUR_OPEN_FILES_NEEDED = 256;
constexpr int RIREVUVUR_FILE_SIZE_NEEDED = 64 << 10;
int RireVuvur_ResetRunState(void);

/* A disk the end-of-run clean-up failed on, left as it was: its ID, its name and why. */
struct RireVuvurCleanupFailure {
  uint64_t ID;
  std::string diskName;
  int error;
};

/* The end of every run: drops vanished partition mounts, forgets disks whose daemon is gone,
 * and unmounts private disks without partition mounts and disks whose backing file is gone; then
 * says which mounts of starts the run gave up still stand (taken down here once let go).
 * The first error; each disk it failed on in *failures when given (an error that is of no disk,
 * such as a run directory that cannot be read, is in none). */
int RireVuvur_CleanupMountlessDisks(std::vector<RireVuvurCleanupFailure> *failures = nullptr);
/* Whether the end-of-run clean-up said that a mount of a start the run gave up still stands: the
 * run changed something, whatever else it did not finish. */
bool RireVuvur_StartMountsWereLeft(void);
/* Logs, at the run's end, the waits it made that ran to their deadlines (how many, what they were
 * given in all, the longest) and what its looks and its unmounts spent of their time. */
void RireVuvur_LogRunsWaits(void);

/* The partition list read from the disk's flat file (free with Partition_FreeList). */
int RireVuvur_GetPartitions(FuseDiskHandle *handle, PartitionList **list);

/* Mounts partition number partition of a mounted disk on directory: a free loop device is
 * attached to the disk's flat file at the partition's offset and mount(8) tries the file-system
 * types of the NULL-terminated list in order ("auto": no type given). options is a
 * NULL-terminated vector of mount options, or NULL for "nodev,nosuid" (with "ro" for a
 * read-only disk). A caller who is not root never gets "suid" or "dev": "nosuid,nodev" always
 * ends the options. The partition is recorded in the info file. */
int RireVuvur_MountPartition(FuseDiskHandle *handle, int partition, const char *directory,
                             const char *const *types, const char *const *options);

/* Whether a caller who is not root may give the mount option: generic options ("ro",
 * "noatime", "sync", ...) and "uid=", "gid=", "umask=", "fmask=", "dmask=", "iocharset=" with
 * plain values; names in any letter case. */
bool RireVuvur_MountOptionIsAllowed(const char *option);
/* Whether a caller who is not root may give the option to a read-only mount alone: "norecovery"
 * and "noload", which keep a file system from replaying its journal or log (a write). */
bool RireVuvur_MountOptionIsAllowedReadOnly(const char *option);

/* Whether the real user may mount or unmount the disk: the user owns its backing file or can
 * read and write it (remote disks: root only). A local disk whose backing file is gone may
 * always be unmounted. */
bool RireVuvur_CanMount(FuseDiskHandle *handle);
bool RireVuvur_CanUnmount(FuseDiskHandle *handle);

/* text as every message prints a name or a path (Escape_Printable, the one escaping of every
 * layer): control characters (C0, DEL, C1), the bidirectional controls, bytes that are not UTF-8
 * and the backslash escaped ("\n", "\t", "\r", "\\", "\xhh"), so that no name can end a line
 * early, reorder what a reader sees or drive the terminal. NULL gives "(null)". */
std::string RireVuvur_Printable(const char *text);
std::string RireVuvur_Printable(const std::string &text);

/* RireVuvur_ListMountedDisks, but a disk whose record another run holds locked past the wait
 * (a run its user may have stopped) is neither held nor a failure: it is put in *busyHandles,
 * borrowed (no reference), so that the caller goes on with every other disk and names it. Both
 * arrays are freed with free(), each handle released with RireVuvur_ReleaseHandle. */
int RireVuvur_ListMountedDisksOrBusy(FuseDiskHandle ***handles, int *count,
                                     FuseDiskHandle ***busyHandles, int *busyCount);
/* The same disks to be shown only: every handle borrowed (no reference is held, nothing is
 * written), a disk whose record another run holds locked past the wait among the busy ones. A
 * listing holds no disk that a run beside it unmounts. */
int RireVuvur_ListSeenDisksOrBusy(FuseDiskHandle ***handles, int *count,
                                  FuseDiskHandle ***busyHandles, int *busyCount);

/* The handles of RireVuvur_ListMountedDisksOrBusy (of RireVuvur_ListSeenDisksOrBusy for a
 * listing that only shows them), each released at the end of the scope. */
class RireVuvurMountedDisks {
 public:
  explicit RireVuvurMountedDisks(bool toShowOnly = false) {
    result_ = toShowOnly
                  ? RireVuvur_ListSeenDisksOrBusy(&handles_, &count_, &busy_, &busyCount_)
                  : RireVuvur_ListMountedDisksOrBusy(&handles_, &count_, &busy_, &busyCount_);
  }
  ~RireVuvurMountedDisks() {
    for (int i = 0; i < count_; i++) {
      RireVuvur_ReleaseHandle(handles_[i]);
    }
    free(handles_);
    for (int i = 0; i < busyCount_; i++) {
      RireVuvur_ReleaseHandle(busy_[i]);
    }
    free(busy_);
  }
  RireVuvurMountedDisks(const RireVuvurMountedDisks &) = delete;
  RireVuvurMountedDisks &operator=(const RireVuvurMountedDisks &) = delete;

  int result() const { return result_; }
  int count() const { return count_; }
  FuseDiskHandle *operator[](int i) const { return handles_[i]; }
  /* The disks another run holds: listed from their records, never changed. */
  int busyCount() const { return busyCount_; }
  FuseDiskHandle *busy(int i) const { return busy_[i]; }

 private:
  FuseDiskHandle **handles_ = nullptr;
  int count_ = 0;
  FuseDiskHandle **busy_ = nullptr;
  int busyCount_ = 0;
  int result_ = RIREVUVUR_SUCCESS;
};
