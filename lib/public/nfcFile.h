/*
 * The NFC file layer: one handle for every file a session reads or writes, bound to the
 * operations of its kind (binary, text, disk, delta disk); the file-data framing on the wire; and
 * whole-file sends, receives and relays with progress and stream-memory accounting.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "nfcSession.h"

enum NfcFileType : uint32_t {
  NFC_FILE_RAW = 0,
  NFC_FILE_TEXT = 1,
  NFC_FILE_DISK = 2,
  NFC_FILE_DELTA_DISK = 3,
  NFC_FILE_DISK_DIGEST = 4,
  NFC_FILE_DELTA_DISK_DIGEST = 5,
  NFC_FILE_DISK_RDM = 6,
};

constexpr uint32_t NFC_FILE_DATA_MAGIC = 0xABCDEFAB;
constexpr size_t NFC_FILE_DATA_HEAD = 8; /* magic and length after the 264-byte block */
constexpr uint32_t NFC_FILE_STREAM_BLOCK = 262144;

/* Creation flags the layer and its kinds read. */
constexpr uint32_t NFC_FILE_CREATE_OVERWRITE = 0x10;
constexpr uint32_t NFC_FILE_CREATE_RENAME = 0x20; /* disks: "_<n>" when the name is taken */
constexpr uint32_t NFC_FILE_CREATE_GRAIN = 0x4000;
constexpr uint32_t NFC_FILE_CREATE_LOCKED = 0x100000;  /* raw source: lock before the open */
constexpr uint32_t NFC_FILE_CREATE_WINDOWS_EOL = 0x02; /* text destination: CR LF */

/* What a caller gives an open besides the path. */
struct NfcFileOptions {
  bool source;  /* open an existing file to read; else create the destination */
  bool option1; /* interpreted by the kinds */
  bool option2;
  uint64_t size; /* expected for a destination; filled by stat for a source */
  uint64_t spaceUsed;
  uint32_t createFlags;
  void *access; /* an explicit access record of the kind, or NULL */
  char *parentPath;
  bool diskFlag;
  char *diskText;
  uint32_t grainSize;
  /* Set by the layer when the whole file has arrived: only then a destination takes its name. */
  bool complete;
};

/* The raw kind's explicit access record. */
struct NfcFileRawAccess {
  uint32_t access;
  uint32_t action; /* FileIOOpenAction */
};

/* The information a files-info exchange carries per file. */
struct NfcFilesInfo {
  uint32_t status; /* 0 ok, 1 not opened, 2 no information, 3 no space */
  uint32_t type;
  char *sourcePath;
  char *destPath;
  uint64_t size;      /* raw and text: the file size */
  uint32_t diskKind;  /* disks: 0 to 4 */
  uint64_t capacity;  /* disks: bytes */
  uint64_t spaceUsed; /* disks: bytes */
  uint32_t hwVersion; /* disks */
};
/* The 24 kind-specific bytes of the wire record, and back. */
void NfcFilesInfoToRecord(const NfcFilesInfo *info, NfcFileInfoRecord *record);
void NfcFilesInfoFromRecord(const NfcFileInfoRecord *record, NfcFilesInfo *info);

typedef bool (*NfcFileProgressFunc)(void *data, uint32_t percent);
/* Completion of a positioned transfer: context, NFC code, the backend's sub-code. */
typedef void (*NfcFileCompletionFunc)(void *context, NfcErrorCode code, uint64_t subCode);

struct NfcFileOps {
  NfcErrorCode (*open)(const char *path, uint32_t accessMode, void **backend,
                       NfcFileOptions *options, char **localPath);
  NfcErrorCode (*close)(void *backend);
  ssize_t (*read)(void *backend, void *buffer, size_t capacity);
  ssize_t (*write)(void *backend, const void *buffer, size_t length, NfcFileProgressFunc progress,
                   void *data);
  void (*pread)(void *backend, void *buffer, size_t length, uint64_t offset,
                NfcFileCompletionFunc completion, void *context);
  void (*pwrite)(void *backend, const void *buffer, size_t length, uint64_t offset,
                 NfcFileCompletionFunc completion, void *context);
  NfcErrorCode (*stat)(void *backend, uint64_t *size, uint64_t *spaceUsed);
  uint32_t (*progress)(void *backend);
  const char *(*errorText)(void *backend, uint64_t *subCode);
  NfcErrorCode (*remove)(const char *path);
  NfcErrorCode (*info)(void *backend, NfcFilesInfo *info);
  NfcErrorCode (*clone)(void *backend, const char *destPath, NfcFileOptions *options,
                        NfcFileProgressFunc progress, void *data);
  void *(*diskHandle)(void *backend);
  const char *(*subCodeText)(uint64_t subCode);
  NfcErrorCode (*translateError)(void *backend);
};

extern const NfcFileOps rawFileOps;
extern const NfcFileOps txtFileOps;
extern const NfcFileOps dskFileOps;
extern const NfcFileOps deltaDskFileOps;

struct NfcFileHandle {
  void *backend;
  NfcSession *session;
  const NfcFileOps *ops;
  NfcFileOptions options;
  uint32_t type;
  char *localPath;
  uint64_t subCode;
  char errorText[256];
};

const NfcFileOps *NfcFileGetOps(uint32_t type);
/* A new string: the path through the library's translation callback. */
char *NfcFileLocalizePath(const char *path);
NfcErrorCode NfcFile_Open(NfcSession *session, const char *path, uint32_t accessMode, uint32_t type,
                          NfcFileHandle *handle);
/* Makes the session's current file for a put or get. */
NfcErrorCode NfcFileCreateHandle(NfcSession *session, uint32_t type, uint64_t size,
                                 uint64_t spaceUsed, uint32_t createFlags, bool source,
                                 const char *parentPath);
NfcErrorCode NfcFileCloseBackend(NfcFileHandle *handle);
void NfcFile_DestroyHandle(NfcFileHandle *handle);
void NfcFile_CloseAndFreeHandle(NfcFileHandle *handle);
void NfcFile_DeleteAndFreeHandle(NfcFileHandle *handle);
NfcErrorCode NfcFile_Delete(NfcFileHandle *handle);

NfcErrorCode NfcFile_SendMessage(NfcSession *session, const void *data, uint32_t length);
/* After the 264-byte block of type 7: the framed data, at most *length bytes; *length becomes
 * what arrived. */
NfcErrorCode NfcFile_RecvMessage(NfcSession *session, void *buffer, uint32_t *length);

void *NfcFileAllocStreamBuf(uint32_t blockSize, uint32_t *capacity);
void NfcFileFreeStreamBuf(void *buffer, uint32_t capacity);

NfcErrorCode NfcFile_Send(NfcFileHandle *handle, NfcFileProgressFunc progress, void *data);
NfcErrorCode NfcFile_Receive(NfcFileHandle *handle, NfcFileProgressFunc progress, void *data);
NfcErrorCode NfcFile_ContinueSend(NfcSession *session, NfcFileProgressFunc progress, void *data,
                                  bool *finished);
NfcErrorCode NfcFile_ContinueReceive(NfcSession *session, NfcFileProgressFunc progress, void *data,
                                     bool *finished);
typedef bool (*NfcFileAcceptFunc)(void *data, const char *destPath);
NfcErrorCode NfcFile_Stream(NfcSession *source, const char *path, NfcSession *dest,
                            const char *destPath, uint64_t fileSize, NfcFileAcceptFunc accept,
                            void *acceptData, NfcFileProgressFunc progress, void *progressData);
NfcErrorCode NfcFile_GetInfo(NfcSession *session, uint32_t accessMode, NfcFilesInfo *info);
NfcErrorCode NfcFileCheckFreeSpace(NfcSession *session, NfcFilesInfo *info);
/* The same measured on the file system of dirFd, the directory the destination was judged in. */
void NfcFileCheckFreeSpaceAt(int dirFd, NfcFilesInfo *info);
const char *NfcFileErrorText(uint32_t type, uint64_t subCode);

/* The raw kind's FileIO result as an NFC code. */
NfcErrorCode NfcFileRawErr2NfcErr(uint32_t fileIOResult);

/*
 * Local file operations: what a server (or a client on its own host) does to its files and disks
 * for a peer. Every path passes through NfcFileLocalizePath first. A destination is never left
 * half written under its name: a failed copy leaves what was there before, and a move removes
 * its source only once the whole copy is synced.
 */

/* Callbacks of a copy, move or rename: accept (false: cancel) before the destination is written,
 * progress (false: cancel) as it is. */
struct NfcFileCallbacks {
  NfcFileAcceptFunc accept;
  void *acceptData;
  NfcFileProgressFunc progress;
  void *progressData;
};

/* What a clone makes. */
struct NfcFileCloneRequest {
  uint32_t type;
  uint32_t flags;         /* creation flags */
  const char *parent;     /* types 3 and 5 */
  uint32_t grainSize;     /* with NFC_FILE_CREATE_GRAIN: 8 to 2048 sectors, 0 for the source's */
  bool deviceFlag;        /* type 6 */
  const char *deviceName; /* type 6: mapped as "/zelt/devices/disks/<name>" */
};

/* Copies a file (by its kind) or a directory tree (as binary files); 0x10 in flags overwrites an
 * existing file. */
NfcErrorCode NfcFile_LocalCopy(NfcSession *session, const char *source, uint32_t sourceAccess,
                               const char *dest, uint32_t type, uint32_t flags,
                               const NfcFileCallbacks *callbacks);
/* Copies (copy true) or moves a file or a directory tree, with the tree's progress; bit 0 of
 * flags overwrites existing files. A move removes each source file after its copy is complete,
 * and the source tree at the end. */
NfcErrorCode NfcFile_MoveExplicit(NfcSession *session, const char *source, const char *dest,
                                  uint32_t flags, bool copy, const NfcFileCallbacks *callbacks);
/* Renames a file or disk; across file systems a file is moved by copy and delete, a disk cloned
 * and the source removed. Bit 0 of flags replaces an existing file. */
NfcErrorCode Nfc_LocalRename(NfcSession *session, const char *source, const char *dest,
                             uint32_t type, uint32_t flags, const NfcFileCallbacks *callbacks);
/* Clones source through the clone operation of its kind. */
NfcErrorCode NfcFile_Clone(NfcSession *session, const char *source, uint32_t sourceAccess,
                           const char *dest, const NfcFileCloneRequest *request,
                           NfcFileAcceptFunc accept, void *acceptData, NfcFileProgressFunc progress,
                           void *progressData);
/* True when nothing is left to delete at path (a missing path included). */
bool NfcFile_DeleteByType(const char *path, uint32_t type);
/* One directory, or with hierarchy every missing one on the way. */
bool NfcFile_MakeDirectory(const char *path, bool hierarchy);
/* Copies a binary file; an existing destination is replaced only with overwrite. */
bool NfcFile_CopyByName(const char *source, const char *dest, bool overwrite);
/* True when the disk has a digest file; its full path into *digestPath (the caller frees). */
bool NfcFile_IsDigestEnabled(NfcSession *session, const char *diskPath, char **digestPath,
                             uint32_t type);
/* NFC_FILE_DISK when the path opens as a disk, else 0. */
uint32_t NfcFile_IsDisk(NfcSession *session, const char *path);
/* The creation flags that make a disk of the same kind as the disk at path. */
NfcErrorCode NfcFile_GetMatchingCreationFlags(const char *path, uint32_t type, uint32_t *flags);
DivuVovError NfcFile_DigestDiskAttach(const char *diskPath, const char *digestPath);
/* Sets the disk's "deletable" entry to "true" or "false". */
NfcErrorCode NfcFile_SetDeletableFlag(const char *diskPath, bool deletable);
/* Points the disk at a new parent; with clearDeletable the parent is then kept from deletion. */
NfcErrorCode NfcFile_Reparent(const char *diskPath, const char *newParent, bool clearDeletable);
/* Makes room for a file about to be written at path: an empty reservation there is removed, a
 * directory or (without 0x10 in flags) a non-empty file refuses. A non-empty file that may be
 * overwritten stays until the new file replaces it whole. */
NfcErrorCode NfcUndoNameReservation(NfcSession *session, const char *path, uint32_t flags,
                                    uint32_t type);

/*
 * Remote file operations of a client session, and their local counterparts used when there is
 * no peer or when a server stores what it received.
 */

/* Access codes a permission callback is asked about. */
constexpr uint32_t NFC_ACCESS_READ = 1;
constexpr uint32_t NFC_ACCESS_WRITE = 2;
constexpr uint32_t NFC_ACCESS_DELETE = 8;
constexpr uint32_t NFC_ACCESS_RENAME = 16;
constexpr uint32_t NFC_ACCESS_COPY = 32;
constexpr uint32_t NFC_ACCESS_CREATE_DIR = 64;

/* The most pairs a rename or copy can name: its path count is a 16-bit field holding twice the
 * pair count. Delete and create-directory requests hold up to 0xFFFF paths. */
constexpr size_t NFC_MAX_FILE_PAIRS = 0x7FFF;
constexpr size_t NFC_MAX_FILE_PATHS = 0xFFFF;

/* A source path and the destination path an operation takes it to. */
struct NfcFilePair {
  const char *source;
  const char *dest;
};

/*
 * The remote file operations. On NFC_FILE_ERROR *failures becomes a new array (the caller frees
 * it) of the indexes (of paths, or of pairs) that failed, closed by NFC_FAILURE_END, and
 * *failureCount (when given) their number: an index may itself be 255. On success *failures is
 * NULL. More paths than the request can hold give NFC_TOOMANY_FILES before anything is sent; a
 * reply of another type than the status gives NFC_NOT_SUPPORTED.
 */
/* paths: ends with NULL. */
NfcErrorCode Nfc_DeleteFiles(NfcSession *session, const char *const *paths, uint16_t **failures,
                             size_t *failureCount = nullptr);
/* A destination that exists is replaced. */
NfcErrorCode Nfc_RenameFiles(NfcSession *session, const NfcFilePair *pairs, size_t pairCount,
                             uint16_t **failures, size_t *failureCount = nullptr);
NfcErrorCode Nfc_CopyFiles(NfcSession *session, const NfcFilePair *pairs, size_t pairCount,
                           bool overwrite, uint16_t **failures, size_t *failureCount = nullptr);
NfcErrorCode Nfc_CreateDirectories(NfcSession *session, const char *const *paths, size_t count,
                                   bool createParents, uint16_t **failures,
                                   size_t *failureCount = nullptr);

/* The files a disk consists of, as its server names them. */
struct NfcDiskExtentList {
  uint32_t count;
  char **names; /* count owned strings */
};
/* Lists the extent files of the peer's disk at diskPath into *list (free it with
 * Nfc_FreeDiskExtentList). The peer's disk-library error goes to *diskError (when given) with
 * NFC_DIVUVOV_ERROR; a file error of the peer gives NFC_FILE_ERROR. */
NfcErrorCode Nfc_EnumDiskExtents(NfcSession *session, const char *diskPath, NfcDiskExtentList *list,
                                 DivuVovError *diskError);
void Nfc_FreeDiskExtentList(NfcDiskExtentList *list);

/* Whether the session's permission callback lets its peer reach path with access (the
 * NFC_ACCESS_* codes): the callback judges the translated path with its links resolved, except
 * for a delete or rename, which acts on the last name itself. Without a callback: refused. */
bool NfcCheckPermission(NfcSession *session, const char *path, uint32_t access);
/* Each name up to count or the first empty one; false at the first refusal. */
bool NfcCheckPermissions(NfcSession *session, const char *const *names, size_t count,
                         uint32_t access);

/* Notes that the file received for destPath is a digest of that disk: it is written to
 * "<destPath>.digest" (a new string into *digestPath, the caller frees it) and attached to the
 * disk by NfcSessionAttachDigest once complete. */
void NfcInitAttachDigestSession(NfcSession *session, const char *destPath, char **digestPath);
/* Attaches a noted digest to its disk and drops the note; true when nothing failed. */
bool NfcSessionAttachDigest(NfcSession *session);

/* Copies source to dest by kind after making room at dest (NfcUndoNameReservation). */
NfcErrorCode Nfc_LocalCopy(NfcSession *session, const char *source, const char *dest, uint32_t kind,
                           uint32_t flags, const NfcFileCallbacks *callbacks);
/* Nfc_LocalCopy with the creation flags of the source disk, and overwrite. */
NfcErrorCode Nfc_LocalCopyFile(NfcSession *session, const char *source, const char *dest,
                               uint32_t kind, bool overwrite, const NfcFileCallbacks *callbacks);
/* Clones source to dest as the request says after making room at dest. */
NfcErrorCode Nfc_CloneFile(NfcSession *session, const char *source, const char *dest,
                           const NfcFileCloneRequest *request, const NfcFileCallbacks *callbacks);
/* Nfc_CloneFile of kind: parent for the delta kinds, flags 0 for those of the source disk. A
 * delta disk made with NFC_DISK_CREATE_KEEP_PARENT keeps its parent from deletion. */
NfcErrorCode Nfc_LocalCloneFile(NfcSession *session, const char *source, const char *dest,
                                uint32_t kind, const char *parent, uint32_t flags, bool overwrite,
                                const NfcFileCallbacks *callbacks);
/* Nfc_LocalRename; bit 0 of flags replaces an existing destination. */
NfcErrorCode Nfc_LocalRenameFile(NfcSession *session, const char *source, const char *dest,
                                 uint32_t kind, uint32_t flags, const NfcFileCallbacks *callbacks);
/* NFC_PATH_EXISTS when path exists; without parents NFC_INVALID_ARGUMENT when its parent is no
 * directory; NFC_FILE_ERROR when the creation fails. */
NfcErrorCode Nfc_CreateLocalDirectory(const char *path, bool parents);
/* A directory with its tree (recursive) or only when empty; a file by kind. NFC_FILE_MISSING when
 * nothing is there, NFC_FILE_ERROR when the delete fails. */
NfcErrorCode Nfc_DeleteLocal(const char *path, uint32_t kind, bool recursive);
/* Deletes the file at path by kind, then its directory when that is left empty. */
NfcErrorCode Nfc_DeleteLocalFileAndDir(const char *path, uint32_t kind);

/*
 * Client transfers: a local file put to the peer, a file got from it, a file relayed between two
 * peers, the files-information exchange before a transfer, and the peer's sending rate. Each
 * needs a connected session: otherwise NFC_NOT_CONNECTED is recorded and returned.
 */

/* What a put makes on the peer. */
struct NfcPutFileParams {
  uint32_t kind; /* NfcFileType */
  uint32_t flags;
  const char *parentPath; /* kinds 3 and 5: the parent of the delta disk */
  bool deviceFlag;        /* kind 6: pass-through mapping */
  const char *deviceName; /* kind 6: mapped as "/zelt/devices/disks/<name>" */
  uint32_t grainSize;     /* with NFC_FLAG_GRAIN_SIZE: 8 to 2048 sectors, else the source's */
};

/* Puts the local file (opened with localOpenFlags as its kind's access) at remotePath; succeeds
 * when the peer has stored it whole. */
NfcErrorCode NfcSendFile(NfcSession *session, const char *localPath, uint32_t localOpenFlags,
                         const char *remotePath, const NfcPutFileParams *params,
                         NfcFileProgressFunc progress, void *data);
/* An existing file or disk at remotePath is replaced (flag 0x10) only once the new one is whole. */
NfcErrorCode Nfc_PutFileWithPassword(NfcSession *session, const char *localPath,
                                     uint32_t localOpenFlags, const char *remotePath, uint32_t kind,
                                     uint32_t flags, NfcFileProgressFunc progress, void *data);
NfcErrorCode Nfc_PutFileEx(NfcSession *session, const char *localPath, const char *remotePath,
                           const NfcPutFileParams *params, NfcFileProgressFunc progress,
                           void *data);
NfcErrorCode Nfc_PutFile(NfcSession *session, const char *localPath, const char *remotePath,
                         uint32_t kind, uint32_t flags, NfcFileProgressFunc progress, void *data);
/* Replaces the disk at remotePath by a minimal 1 MiB disk. Puts do not need it: they keep the old
 * disk until the new one is whole. */
NfcErrorCode NfcTruncateRemoteDisk(NfcSession *session, const char *remotePath);
/* Gets remotePath into localPath, which takes its name only once the file is whole. start (false:
 * cancel) is asked before any data is written. An error report of the peer gives its code, with
 * its text in the session's last error. */
NfcErrorCode Nfc_GetFile(NfcSession *session, const char *remotePath, const char *localPath,
                         uint32_t kind, uint32_t flags, NfcFileAcceptFunc start, void *startData,
                         NfcFileProgressFunc progress, void *data);
/* Relays sourcePath of one peer to destPath of the other. */
NfcErrorCode Nfc_GetPutFile(NfcSession *source, const char *sourcePath, NfcSession *dest,
                            const char *destPath, uint32_t kind, uint32_t flags,
                            const NfcFileCallbacks *callbacks);
/* Files information (type NFC_PUTFILES_INFO: the destination's free space; NFC_GETFILES_INFO: the
 * source's size and kind data) for count records, filled in place; paths stay the caller's. Over
 * the peer for a client session, else on this host. A peer's reply that does not answer the
 * record sent stops the exchange with NFC_NETWORK_ERROR. */
NfcErrorCode Nfc_PutFilesInfo(NfcSession *session, uint32_t count, NfcFilesInfo *records);
NfcErrorCode Nfc_GetFilesInfo(NfcSession *session, uint32_t count, NfcFilesInfo *records);
NfcErrorCode NfcDoRemoteFilesInfo(NfcSession *session, uint32_t type, uint32_t count,
                                  NfcFilesInfo *records);
NfcErrorCode NfcDoLocalFilesInfo(NfcSession *session, uint32_t type, uint32_t count,
                                 NfcFilesInfo *records);
/* The local limit in Mbit/s (0: none); a connected client tells the peer as well. */
NfcErrorCode Nfc_SetRateControl(NfcSession *session, uint32_t maxMbps);
