/*
 * FileIO: the one way every module opens, reads, writes, locks and queries a file.
 *
 * A FileIODescriptor is owned by the caller; the module owns the name and lock token it points
 * to. Every descriptor is initialised (FileIO_Init) before its first open; a close and every
 * failed open return it to the closed state. One descriptor is used by one thread at a time.
 */
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct FileLockToken;

typedef struct FileIODescriptor {
  int32_t fd;          /* -1 when closed */
  uint32_t flags;      /* access flags of the open, normalised */
  char *name;          /* UTF-8 path of the open, owned; NULL while closed */
  FileLockToken *lock; /* lock taken before the open, or NULL */
  int32_t dirFd;       /* held directory the name is taken in (O_PATH), or -1: see FileIO_Hold */
  char *base;          /* the last name within dirFd, owned; NULL without a held directory */
} FileIODescriptor;

/* Result codes; FileIO_MsgError gives their texts. */
typedef enum FileIOResult {
  FILEIO_SUCCESS = 0,
  FILEIO_CANCELLED = 1,
  FILEIO_ERROR = 2,
  FILEIO_OPEN_ERROR_EXIST = 3,
  FILEIO_LOCK_FAILED = 4,
  FILEIO_READ_ERROR_EOF = 5,
  FILEIO_FILE_NOT_FOUND = 6,
  FILEIO_NO_PERMISSION = 7,
  FILEIO_FILE_NAME_TOO_LONG = 8,
  FILEIO_WRITE_ERROR_FBIG = 9,
  FILEIO_WRITE_ERROR_NOSPC = 10,
  FILEIO_WRITE_ERROR_DQUOT = 11,
  FILEIO_ERROR_LAST = 12, /* no text: asking for it panics */
} FileIOResult;

#define FileIO_IsSuccess(result) ((result) == FILEIO_SUCCESS)

/* Open actions: what the open does when the file exists or is missing. */
typedef enum FileIOOpenAction {
  FILEIO_OPEN = 0,              /* an existing file */
  FILEIO_OPEN_EMPTY = 1,        /* an existing file, emptied */
  FILEIO_OPEN_CREATE = 2,       /* created when missing */
  FILEIO_OPEN_CREATE_SAFE = 3,  /* a new file; fails when it exists */
  FILEIO_OPEN_CREATE_EMPTY = 4, /* created or emptied */
} FileIOOpenAction;

/* Seek origins. */
typedef enum FileIOSeekOrigin {
  FILEIO_SEEK_BEGIN = 0,
  FILEIO_SEEK_CURRENT = 1,
  FILEIO_SEEK_END = 2,
} FileIOSeekOrigin;

/* Access flags of an open. */
constexpr uint32_t FILEIO_OPEN_ACCESS_READ = 0x1;
constexpr uint32_t FILEIO_OPEN_ACCESS_WRITE = 0x2;
constexpr uint32_t FILEIO_OPEN_SYNC = 0x4;
constexpr uint32_t FILEIO_OPEN_DELETE_ASAP = 0x8; /* unlinked right after the open */
constexpr uint32_t FILEIO_OPEN_UNBUFFERED = 0x10; /* O_DIRECT */
constexpr uint32_t FILEIO_OPEN_LOCKED = 0x20;     /* caller's form of the advisory lock */
constexpr uint32_t FILEIO_OPEN_NONBLOCK = 0x80;
constexpr uint32_t FILEIO_OPEN_PRIVILEGED = 0x100; /* the open runs as root */
constexpr uint32_t FILEIO_OPEN_EXCLUSIVE_READ = 0x200;
constexpr uint32_t FILEIO_OPEN_EXCLUSIVE_WRITE = 0x400;   /* with the read bit: O_EXCL */
constexpr uint32_t FILEIO_OPEN_PRIVILEGED_IOCTL = 0x1000; /* ioctls of this file run as root */
constexpr uint32_t FILEIO_OPEN_LOCK_MANDATORY = 0x2000;   /* caller's form of the mandatory lock */
constexpr uint32_t FILEIO_OPEN_APPEND = 0x20000;
constexpr uint32_t FILEIO_OPEN_ACCESS_NOFOLLOW = 0x40000;
constexpr uint32_t FILEIO_OPEN_LOCK_ADVISORY = 0x100000;       /* FileIO_Lock before the open */
constexpr uint32_t FILEIO_OPEN_LOCK_MANDATORY_NORM = 0x200000; /* not supported */
constexpr uint32_t FILEIO_OPEN_ACCESS_RW = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;

/* Flags of FileIO_Access. */
constexpr int FILEIO_ACCESS_READ = 0x1;
constexpr int FILEIO_ACCESS_WRITE = 0x2;
constexpr int FILEIO_ACCESS_EXEC = 0x4;
constexpr int FILEIO_ACCESS_EXISTS = 0x8;

/* fd -1, flags 0, no name, no lock. */
void FileIO_Init(FileIODescriptor *file);
/* Keeps a copy of the name (for a later lock); frees the one held before. */
void FileIO_SetFileName(FileIODescriptor *file, const char *fileName);
/* Frees the name and lets the held directory go; fd and lock are left as they are. */
void FileIO_Cleanup(FileIODescriptor *file);
bool FileIO_IsValid(const FileIODescriptor *file);
const char *FileIO_GetFileName(const FileIODescriptor *file);
uint32_t FileIO_GetFlags(const FileIODescriptor *file);

/* FileIO_Create with mode 0600. */
FileIOResult FileIO_Open(FileIODescriptor *file, const char *pathName, uint32_t access,
                         FileIOOpenAction action);
/* Opens (and with the lock bit locks first) the file; a result code. A NULL path sets errno
 * EFAULT and gives FILEIO_ERROR, leaving the descriptor alone. */
FileIOResult FileIO_Create(FileIODescriptor *file, const char *pathName, uint32_t access,
                           FileIOOpenAction action, int mode);
/* Closes, releases the lock and re-initialises the descriptor whatever close(2) returned.
 * FALSE on success; TRUE when close failed (errno kept). */
bool FileIO_Close(FileIODescriptor *file);
/* Closes and deletes the file; TRUE when either step failed. */
bool FileIO_CloseAndUnlink(FileIODescriptor *file);

/* Takes the lock the access flags ask for (advisory only); FILEIO_LOCK_FAILED when another
 * holder keeps it or a mandatory lock is asked for. */
FileIOResult FileIO_Lock(FileIODescriptor *file, uint32_t access);
FileIOResult FileIO_Unlock(FileIODescriptor *file);

/* Text of a result code with its message id ("@&!*@*@(msg.fileio.*)..."). */
const char *FileIO_MsgError(FileIOResult status);
/* The same text without the message id. */
const char *FileIO_ErrorText(FileIOResult status);
FileIOResult FileIOErrno2Result(int error);

/* New position, or -1 (all bits set) with errno. */
int64_t FileIO_Seek(const FileIODescriptor *file, int64_t distance, FileIOSeekOrigin origin);
/* TRUE when the file can be positioned exactly at size; the position is kept. */
bool FileIO_SupportsFileSize(const FileIODescriptor *file, uint64_t requestedSize);
/* fsync: 0, or -1 with errno. */
int FileIO_Sync(const FileIODescriptor *file);
/* ftruncate; TRUE on success (an extension reads as zeros). */
bool FileIO_Truncate(FileIODescriptor *file, uint64_t newSize);
/* Logical size and allocated bytes (blocks × 512); either out may be NULL. */
FileIOResult FileIO_GetAllocSize(const FileIODescriptor *file, uint64_t *logicalBytes,
                                 uint64_t *allocedBytes);
FileIOResult FileIO_GetAllocSizeByPath(const char *pathName, uint64_t *logicalBytes,
                                       uint64_t *allocedBytes);
/* Logical size, -1 on failure. */
int64_t FileIO_GetSize(const FileIODescriptor *file);
int64_t FileIO_GetSizeByPath(const char *pathName);
/* Modification time in seconds, -1 on failure. */
int64_t FileIO_GetModificationTime(const FileIODescriptor *file);
/* Makes the allocated size reach size without changing the logical size; TRUE on success. */
bool FileIO_Preallocate(const FileIODescriptor *file, uint64_t size);
/* 512 for every path. */
bool FileIO_GetSectorSize(const char *fileName, size_t *sectorSize);

/* A buffered stream on a duplicate of the fd; NULL on failure. */
FILE *FileIO_OpenStream(FileIODescriptor *file);
/* FileIO_Create for the name (a last name, no '/') within the directory dirFd, never followed
 * if it is a link, known as pathName (the file's absolute path, for messages and its lock). The
 * lock's directory is made in dirFd too and the removal of FILEIO_OPEN_DELETE_ASAP is done there:
 * nothing goes through a path, so a directory swapped for a link after dirFd was opened leads
 * nowhere. Opening as root is refused (EINVAL). The descriptor holds a duplicate of dirFd and the
 * name for as long as it is open: its lock, the temporary file of an atomic update (made with
 * O_EXCL, renamed and removed there) and FileIO_CloseAndUnlink act in that directory. */
FileIOResult FileIO_CreateAt(FileIODescriptor *file, int dirFd, const char *name,
                             const char *pathName, uint32_t access, FileIOOpenAction action,
                             int mode);
/* A name a judge placed: the directory it was judged in, held open (an O_PATH descriptor), and
 * the last name within it (one name: no '/', neither "." nor ".."). It is a value, handed from the
 * judge to the steps that follow it (FileIO_CreatePlaced and the File_*Placed entries), which act
 * on that name in that directory with no link followed: a directory or a name swapped for a link
 * after the judgement leads nowhere. No path text stands for it. dirFd -1 and base NULL: nothing
 * was placed (no judge, or one that leaves the path as given). Whoever holds it owns both and lets
 * them go with FileIO_ReleasePlaced. */
typedef struct FilePlacedName {
  int dirFd;
  char *base;
} FilePlacedName;
/* Closes the directory and frees the name; the value is left empty (dirFd -1, base NULL). */
void FileIO_ReleasePlaced(FilePlacedName *placed);
/* Where the calling thread's files are locked and opened by name while it works on someone
 * else's behalf (a server opening a disk for a peer). A placer judges path for that access (write
 * for a change) and places it: with followLast the name as the judge follows it (a last name that
 * is a link, its target), else the name itself (its own directory, the last name as written: for
 * a step on the name, its removal, rename or reading as a link). 0 with *placed set; 0 with
 * *placed empty when the path is to be used as given; else an errno (EACCES when refused). While a
 * placer is set, FileLock_Lock and FileIO_OpenPlaced act on the name within the directory it
 * gives, never through the path, so a directory swapped for a link after the judgement leads
 * nowhere. Every by-name entry of the file layer (opens, removals, renames, directories,
 * attributes, real paths, free space, temporary files, locks) is placed the same way while a
 * placer is set. NULL removes it. */
typedef int (*FileIOPlacer)(const char *path, bool write, bool followLast, FilePlacedName *placed);
void FileIO_SetPlacer(FileIOPlacer placer);
/* The calling thread's placer, nullptr when none is set. */
FileIOPlacer FileIO_CurrentPlacer(void);
/* Test seam: called, while a placer is set, before each step the file layer takes on a placed
 * name in its held directory (step: "open", "lstat", "unlink", "rename", "hold"...), with the
 * path as the caller gave it. */
extern void (*fileIO_BeforeNamedStepHook)(const char *step, const char *path);
/* Calls that seam, when set, before a step the caller takes itself on base in the held dirFd (as
 * the whole text of that directory and base), or with path when dirFd is AT_FDCWD. */
void FileIO_BeforeNamedStepAt(const char *step, int dirFd, const char *base, const char *path);
/* What the calling thread makes, told as it is made to the recorder the thread installed: each
 * file the file layer creates new (O_CREAT|O_EXCL) with the directory it was made in held
 * (dirFd, borrowed for the call; -1 when it could not be held, name then the name as given), its
 * last name there and the descriptor that made it (a directory held by its path just after the
 * create may have been swapped meanwhile: a recorder confirms that the name there shows fd); each
 * rename the layer does of a name (an atomic update's temporary file taking its file's place, a
 * placed rename) with both directories held (-1 when they could not be) and both last names. NULL
 * removes it; the one installed before is returned. A recorder that sets making is also told of
 * each such file before it is made (and before any lock the create takes for it), with the
 * directory held and its last name there as made will tell them: a caller that must be able to
 * find what it made after its process ended notes the name first. */
struct FileIOMadeRecorder {
  void (*made)(void *data, int dirFd, const char *name, int fd);
  void (*renamed)(void *data, int fromDirFd, const char *from, int toDirFd, const char *to);
  void *data;
  /* When set, asked of each file the layer opens that it did not create new, with the open's
   * flags and the descriptor: false refuses the open (the descriptor is closed, EACCES), so
   * that a recorder can keep its thread to the files it recorded. */
  bool (*opened)(void *data, int fd, int flags) = nullptr;
  void (*making)(void *data, int dirFd, const char *name) = nullptr;
};
const FileIOMadeRecorder *FileIO_SetMadeRecorder(const FileIOMadeRecorder *recorder);
/* A thread that serves a peer is marked so for as long as it does (FileIO_SetServingPeer, the
 * previous mark returned); a judge of the peer's names marks its scope on the thread
 * (FileIO_SetJudgeInScope, the previous state returned). A marked thread with no judge in scope
 * has every by-name entry of this layer and of the object layer refused with EACCES, so that a
 * forgotten judge shows as a refusal and never as a name looked up as given. */
bool FileIO_SetServingPeer(bool serving);
bool FileIO_SetJudgeInScope(bool inScope);
/* True, with errno EACCES, when by-name work must be refused on the calling thread. */
bool FileIO_RefusesByName(void);
/* While a slot is set on the calling thread (the previous one returned), FileIO_Close writes
 * there the mount id of the file it closes, plus one, until close() returns: a close that waits
 * (a file system's flush) can then be told by its mount after the descriptor is gone. */
uint64_t *FileIO_SetCloseNote(uint64_t *slot);
/* The same note for a close made elsewhere (a stream's): before it, with its descriptor; after. */
void FileIO_NoteClosing(int fd);
void FileIO_NoteClosed(void);
/* What the calling thread's by-name work is held to on a peer's behalf: its placer, its peer mark,
 * its judge's scope and its made-file recorder. The program's own work on its own files (its log)
 * lifts all of it (FileIO_LiftPeerScope, which returns what it lifted) and puts it back after
 * (FileIO_RestorePeerScope): its names are then neither placed nor judged, no judge of a peer
 * hears of them, and no file it makes or renames is recorded as a peer's. */
struct FileIOPeerScope {
  FileIOPlacer placer;
  bool serving;
  bool judged;
  const FileIOMadeRecorder *recorder;
};
FileIOPeerScope FileIO_LiftPeerScope(void);
void FileIO_RestorePeerScope(const FileIOPeerScope *scope);
/* The calling thread's placer's answer for path (see FileIOPlacer); 0 with *placed empty without
 * one. */
int FileIO_Place(const char *path, bool write, bool followLast, FilePlacedName *placed);
/* A judge that holds the directory it judged hands it over from within its judgement (the
 * descriptor is taken, the last name copied), so that the caller that asked places exactly that
 * and never resolves the judged text again. It goes to the receiver the caller opened on the
 * thread for the length of its judgement (FileIO_ReceiveJudgedPlace, which returns the one open
 * before, to be put back after); with none open the descriptor is closed at once, so nothing
 * handed over outlives the judgement that asked for it. The receiver starts empty and its owner
 * releases what it holds (FileIO_ReleasePlaced). */
void FileIO_HandJudgedPlace(int dirFd, const char *base);
FilePlacedName *FileIO_ReceiveJudgedPlace(FilePlacedName *receiver);
/* FileIO_Open of a file by name, placed by the calling thread's placer (FileIO_CreateAt in the
 * directory it gives); without a placer, or for a path it leaves as given, FileIO_Open. A refusal
 * is FILEIO_NO_PERMISSION with errno set to it. */
FileIOResult FileIO_OpenPlaced(FileIODescriptor *file, const char *pathName, uint32_t access,
                               FileIOOpenAction action);
/* Names a closed descriptor pathName and, under a placer, holds the directory it gives for the
 * later by-name work on the file (FileIO_Lock, FileIO_OpenHeld), so that all of it is done in
 * the directory judged now and never through the path again. 0, or the placer's refusal (an
 * errno; nothing is changed then). Without a placer only the name is set. */
int FileIO_Hold(FileIODescriptor *file, const char *pathName, bool write);
/* Flushes the directory dirFd holds (an O_PATH descriptor will do), so that a name made, renamed
 * or removed in it is durable; 0 or an errno. */
int FileIO_SyncDirectoryAt(int dirFd);
/* Names a closed descriptor pathName, taken as name within dirFd (a duplicate of it is held), for
 * a caller that placed the name itself. False with errno when dirFd cannot be duplicated. */
bool FileIO_HoldAt(FileIODescriptor *file, int dirFd, const char *name, const char *pathName);
/* Opens the file holder names: in the directory it holds (a link found there refused, as
 * FileIO_OpenJudgedAt), else FileIO_OpenPlaced of its name. */
FileIOResult FileIO_OpenHeld(FileIODescriptor *file, const FileIODescriptor *holder,
                             uint32_t access, FileIOOpenAction action);
/* openat of name in dirFd with flags (O_NOFOLLOW added). On a thread serving a peer the open never
 * waits: a FIFO (or socket) at the name is refused with ENXIO, closed at once, since a writer or
 * reader that never comes would hold the serving thread where no session end reaches it; what is
 * opened keeps the flags asked for. */
int FileIO_OpenAtNoWait(int dirFd, const char *name, int flags, mode_t mode);
/* What the calling thread's last FileIO_OpenAtNoWait refused with ENXIO so as not to wait on it:
 * "FIFO" or "socket"; NULL when that call refused no such file. For a log that says what the name
 * was rather than the errno's text. */
const char *FileIO_NoWaitRefusedKind(void);
/* The absolute path the kernel gives for the file fd holds (its /proc/self/fd link), when that
 * path, resolved again from the root with no link followed, reaches that very file now: a text to
 * free, else NULL with errno (ENAMETOOLONG when it cannot be had whole, EMFILE or ENFILE when no
 * descriptor is left to resolve it with, EACCES when it leads elsewhere or nowhere). The kernel's
 * text of a file in a mount detached since reads as its path within that file system, of one
 * covered or moved since as a name that leads elsewhere now, and of one removed with " (deleted)"
 * added: none is taken for that file's name. */
char *FileIO_HeldPath(int fd);
/* FileIO_HeldPath, with the fstat of fd it compared the path's file with in *held (filled only when
 * the path is given). */
char *FileIO_HeldPathStat(int fd, struct stat *held);
/* FileIO_CreateAt of the name a judge placed, known as pathName: a link found in its place (one
 * swapped in since the judgement) is refused, FILEIO_NO_PERMISSION with errno EACCES. */
FileIOResult FileIO_CreatePlaced(FileIODescriptor *file, const FilePlacedName *placed,
                                 const char *pathName, uint32_t access, FileIOOpenAction action,
                                 int mode);
/* FileIO_CreatePlaced (mode 0600) of a name a judge placed in dirFd. */
FileIOResult FileIO_OpenJudgedAt(FileIODescriptor *file, int dirFd, const char *name,
                                 const char *pathName, uint32_t access, FileIOOpenAction action);
/* The open(2) flags FileIO_Create uses for access and action, for a caller that opens the file
 * itself (by a name relative to a directory it holds). False, with errno EINVAL, for an action
 * out of range or an access that asks for a lock or root: those need FileIO_Create. */
bool FileIO_OpenFlags(uint32_t access, FileIOOpenAction action, int *flags);
/* A descriptor for an fd opened elsewhere (no name, no lock). */
FileIODescriptor FileIO_FromFd(int fd, int openFlags);
/* open(2) with mode 0, as root when the process is not; errno kept. -1 on failure. The program's
 * own open of a file of the host it reads for its identity ("/dev/mem"), never a name a peer gave:
 * that name is neither placed by the thread's placer nor refused on a thread serving a peer. Any
 * other name is placed and refused as every by-name open is. */
int FileIO_PrivilegedPosixOpen(const char *pathName, int flags);

/* The system call behind FileIO_Ioctl, replaceable so that tests can stand in for devices. */
struct FileIOIoctlOps {
  /* ioctl(2) on fd: its result, with errno set when it is negative. */
  int (*ioctl)(int fd, unsigned long request, void *argument);
};
/* Installs ops (NULL restores the system call) and returns the table installed before. */
const FileIOIoctlOps *FileIO_SetIoctlOps(const FileIOIoctlOps *ops);
/* ioctl(2) on the open file through the installed table, as root when the file was opened with
 * FILEIO_OPEN_PRIVILEGED_IOCTL (the saved user comes back afterwards, errno kept). The call's
 * result; -1 with errno on failure. */
int FileIO_Ioctl(const FileIODescriptor *file, unsigned long request, void *argument);
/* access(2) with the FILEIO_ACCESS_* flags: FILEIO_SUCCESS or FILEIO_ERROR (errno set). */
FileIOResult FileIO_Access(const char *pathName, int accessMode);

/* Atomic replace of an open file: the temporary path is the absolute path with "~" appended
 * (NULL when it cannot be made; free it). */
char *FileIO_AtomicTempPath(const char *path);
/* Creates the temporary file beside the open file, with its mode and owner. */
FileIOResult FileIO_AtomicTempFile(FileIODescriptor *fileFD, FileIODescriptor *tempFD);
/* Flushes the temporary file to disk, renames it over the file and leaves the file's descriptor
 * open on the new content. TRUE when the new content is in place; on failure the target keeps
 * its old content, the temporary file is removed, and errno tells why. One failure comes after
 * the rename: when the target's directory cannot be synced, the new content is in place (and
 * the descriptor reads it) but the rename may not survive a crash; FALSE with errno. */
bool FileIO_AtomicUpdate(FileIODescriptor *tempFD, FileIODescriptor *fileFD);
/* FileIO_AtomicUpdate without the sync of the directory: the new content is on disk before the
 * rename, so after a crash the path holds the old content or the new, each whole. For files of
 * run-time state, where the old content serves as well as the new after a restart; it spares a
 * journal commit per update. */
bool FileIO_AtomicReplace(FileIODescriptor *tempFD, FileIODescriptor *fileFD);

/* TRUE when the running kernel is recent enough and, when checkPath, the path lies on an
 * ext2/3/4 file system. */
bool File_IsExtFsOnRecentKernel(const char *path, bool checkPath);
/* Where File_IsExtFsOnRecentKernel learns the kernel version: a function giving the version
 * number at index 0, 1, 2 (Hostinfo_OSVersion unless replaced). Tests install their own to reach
 * both answers; NULL restores the running kernel's. Returns the function installed before (NULL
 * for the default). */
typedef int (*FileKernelVersionFunc)(unsigned index);
FileKernelVersionFunc File_SetKernelVersionFunc(FileKernelVersionFunc func);

/* Transfers. A short read at the end of the file gives FILEIO_READ_ERROR_EOF. */
FileIOResult FileIO_Read(FileIODescriptor *file, void *buffer, size_t requested, size_t *actual);
FileIOResult FileIO_Write(FileIODescriptor *file, const void *buffer, size_t requested,
                          size_t *actual);
/* One positioned transfer of the whole length. */
FileIOResult FileIO_Pread(FileIODescriptor *file, void *buffer, size_t requested, uint64_t offset);
FileIOResult FileIO_Pwrite(FileIODescriptor *file, const void *buffer, size_t requested,
                           uint64_t offset);
/* Positioned vectored transfers of the whole total (the sum of the entry lengths). */
FileIOResult FileIO_Preadv(FileIODescriptor *file, const struct iovec *entries, int numEntries,
                           uint64_t offset, size_t totalSize);
FileIOResult FileIO_Pwritev(FileIODescriptor *file, const struct iovec *entries, int numEntries,
                            uint64_t offset, size_t totalSize);
/* Vectored transfers at the current position; *actual holds the bytes moved. */
FileIOResult FileIO_Readv(FileIODescriptor *file, const struct iovec *entries, int numEntries,
                          size_t totalSize, size_t *actual);
FileIOResult FileIO_Writev(FileIODescriptor *file, const struct iovec *entries, int numEntries,
                           size_t totalSize, size_t *actual);

/* Reads the coalescing settings and creates the aligned pool's lock, once. */
void FileIO_OptionsInit(void);
