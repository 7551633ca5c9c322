/*
 * State of the NFC library shared by its files.
 */
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "divuVovWrapper.h"
#include "fileIO.h"
#include "nfcFile.h"
#include "nfcLib.h"
#include "nfcSession.h"

constexpr uint32_t NFC_NUM_STATES = 14;
constexpr uint32_t NFC_DEFAULT_MAX_MEMORY = 0x2000000;
constexpr uint32_t NFC_DEFAULT_MAX_STREAM_MEMORY = 0xA00000;

/* nfcLegalTransitions[from][to]: filled by Nfc_Init. */
extern bool nfcLegalTransitions[NFC_NUM_STATES][NFC_NUM_STATES];

extern uint32_t nfcLogLevel;
/* Bytes reserved in all and for streams, and their limits. */
extern std::atomic<uint32_t> nfcMemReserved;
extern std::atomic<uint32_t> nfcStreamMemReserved;
extern uint32_t nfcMaxMemory;
extern uint32_t nfcMaxStreamMemory;

/* The wrapper entries, in their table order. */
#define NFC_DIVUVOV_ENTRIES(X)                                                                     \
  X(Init)                                                                                          \
  X(InitAsync)                                                                                     \
  X(Exit)                                                                                          \
  X(CreateZelt)                                                                                    \
  X(CreateZeltClone)                                                                               \
  X(CreateTwoGBFlat)                                                                               \
  X(CreateTwoGBSparse)                                                                             \
  X(CreateMonoFlat)                                                                                \
  X(CreateMonoSparse)                                                                              \
  X(CreateStreamOptimized)                                                                         \
  X(CreateChild)                                                                                   \
  X(CreateChildExt)                                                                                \
  X(CreateRDM)                                                                                     \
  X(CreateSESparse)                                                                                \
  X(Open)                                                                                          \
  X(Close)                                                                                         \
  X(Read)                                                                                          \
  X(Write)                                                                                         \
  X(Unmap)                                                                                         \
  X(CloneZeltExt)                                                                                  \
  X(CloneZeltEx2) X(CloneChildZelt) X(CloneChildZeltExt) X(CloneTwoGBFlat) X(CloneTwoGBSparse)     \
      X(DBGet) X(DBSet) X(DBRemove) X(DBEnum) X(GetSize) X(GetDiskType) X(EnumerateExtents)        \
          X(GetContentID) X(SetContentID) X(GetParentContentID) X(SetParentContentID)              \
              X(GetAllocatedSectorChunks) X(GetSectorChunkSize) X(GetAllocatedSectorChunksInRange) \
                  X(DigestGetHashByOffset) X(GetInfo) X(GetSparseDiskInfo) X(DigestDiskAttach)     \
                      X(SetPerformanceHint) X(FreeInfo) X(Err2String) X(IsSuccess) X(GetErrorType) \
                          X(ExtractFileIOErr) X(ExtractSystemErr) X(Rename) X(Unlink) X(Reparent)  \
                              X(SetPathJudge) X(ListDiskFiles) X(CloneMono)                        \
                                  X(CloneStreamOptimized) X(RenameOver)

/* One pointer per wrapper; empty until its first use binds it. */
struct NfcDivuVovTable {
#define NFC_DIVUVOV_TABLE_ENTRY(operation) decltype(&DivuVovWrap_##operation) operation;
  NFC_DIVUVOV_ENTRIES(NFC_DIVUVOV_TABLE_ENTRY)
#undef NFC_DIVUVOV_TABLE_ENTRY
};

/* Allocated by Nfc_DivuVov_Init, freed by Nfc_DivuVov_Exit. */
extern NfcDivuVovTable *nfcDivuVovTable;
/* 0, or NFC_DIVUVOV_FORCE_DIRECT after Nfc_DivuVov_InitAsync. */
extern uint32_t nfcDivuVovForceDirect;

/* The export a create request asks for. */
enum class NfcDivuVovCreateKind {
  StreamOptimized,
  TwoGBFlat,
  TwoGBSparse,
  MonoFlat,
  MonoSparse,
  Child,
  RDM,
  SESparse,
  Zelt,      /* scrubbed preallocation, or thin */
  ZeltClone, /* preallocated by root */
};
NfcDivuVovCreateKind NfcDivuVovChooseCreate(const NfcDiskCreateParams *request, bool isRoot,
                                            bool zeltCloneAvailable);
/* The export a clone request asks for, and the allocation of a cluster-file-system clone. A
 * monolithic request keeps a single-file kind: stream-optimized when it asks for that, else flat
 * when preallocated, else sparse. */
enum class NfcDivuVovCloneKind { ZeltEx2, TwoGBFlat, TwoGBSparse, Mono, Stream };
NfcDivuVovCloneKind NfcDivuVovChooseClone(uint32_t flags, uint32_t *allocation);
/* The adapter type of request flags: 0x100 gives 3, else 0x2000 gives 1, else 2. */
uint32_t NfcDivuVovAdapterType(uint32_t flags);

/* A new file beside finalPath (a name relative to dirFd, which may be AT_FDCWD) that a received
 * file is written to before it takes its name: its descriptor (the temporary name, relative to
 * dirFd as well, in *tempPath, freed by the caller), or -1 with errno. */
int NfcFileCreateTemp(int dirFd, const char *finalPath, char **tempPath);
/* Gives the synced temporary file its final name (never over an existing file without
 * overwrite), both names relative to dirFd, and syncs their directory; the temporary file is
 * gone either way. */
NfcErrorCode NfcFileCommitTemp(int dirFd, const char *tempPath, const char *finalPath,
                               bool overwrite);

struct NfcFileOps;
struct NfcFileOptions;
/* A clone of a kind that reads and writes in blocks (binary) or lines (text): the destination is
 * opened with the kind's open and the options and written block by block. */
NfcErrorCode NfcFileCopyByBlocks(const NfcFileOps *ops, void *source, const char *destPath,
                                 NfcFileOptions *options, bool (*progress)(void *, uint32_t),
                                 void *data, const char *who);

/* The disk kind's stream: blocks of metadata entries or of runs of zero and non-zero sectors. */
constexpr uint32_t NFC_DSK_BLOCK_MAGIC = 0x87654321;
constexpr uint32_t NFC_DSK_RUN_MAGIC = 0x12345678;
constexpr uint32_t NFC_DSK_ZERO_RUN_MAX = 64;
constexpr uint32_t NFC_DSK_NONZERO_RUN_MAX = 0x7FFF;
/* A non-zero run whose sectors continue in the next block. */
struct NfcDskRunState {
  uint32_t pendingNonZero;
};
/* Encodes whole sectors as runs into out (at most room bytes); the bytes used (0 when not even
 * one sector fits); *consumed grows by the sectors encoded. */
size_t NfcDskEncodeRuns(const uint8_t *sectors, uint32_t count, uint8_t *out, size_t room,
                        uint32_t *consumed);
/* Hands each run of a data block's entries to sink (sectors NULL for a zero run); false for a
 * malformed block, more sectors than sectorsLeft, or a refusal of the sink. */
bool NfcDskDecodeRuns(const uint8_t *data, size_t length, NfcDskRunState *state,
                      uint64_t sectorsLeft,
                      const std::function<bool(const uint8_t *, uint32_t, bool)> &sink);
/* Hands each entry of a metadata block (its 8-byte head included) to apply; false when an entry
 * runs past the block, its lengths disagree with its strings, there is no closing entry, or
 * apply refuses. */
bool NfcDskParseMetadata(const uint8_t *block, size_t length,
                         const std::function<bool(const char *, const char *)> &apply);
/* The clock of the disk kinds' 15-second limits (microseconds); NULL: NfcNowUs. Tests set it. */
extern uint64_t (*gNfcFileDskClockUs)(void);
/* Test seams of a delta applied in place: called with the disk's directory text before its undo
 * journal is made, and with the journal's descriptor once it is; and a switch that makes the
 * journal as a file system without unnamed files has it made. */
extern void (*gNfcFileDskBeforeJournal)(const char *directory);
extern void (*gNfcFileDskJournalMade)(int fd);
extern bool gNfcFileDskNamedJournal;
struct NfcSession;
struct NfcFileHandle;
/* NfcFile_Open of a path already localized. */
NfcErrorCode NfcFileOpenLocal(NfcSession *session, const char *localPath, uint32_t accessMode,
                              uint32_t type, NfcFileHandle *handle);

/* Rate control of a session: waits while the session moves data faster than its limit allows and
 * returns the limit (0: none); then NfcRateRecord counts the block moved under that limit. */
uint32_t NfcRateWaitTurn(NfcSession *session);
void NfcRateRecord(NfcSession *session, size_t length, uint32_t limit);

/* A new temporary name beside path with its extension kept (the disk library names extents after
 * the descriptor). */
char *NfcFileDskTempName(const char *path);
/* Puts the disk at tempPath in the place of the disk at finalPath; on failure the old disk keeps
 * its name and the new one stays at tempPath. */
DivuVovError NfcFileDskSwapIn(const char *tempPath, const char *finalPath);
/* Test seam: called as a complete disk put is about to take the place of the disk it replaces. */
extern void (*nfcFileDskBeforeSwapInHook)(const char *tempPath, const char *finalPath);
/* Test seam: called as a disk put records a file it made, as name in the held directory dirFd (-1
 * when the file layer could not hold it), before the name is confirmed to show the file; false
 * has the record fail as one that cannot be made. */
extern bool (*gNfcFileDskBeforeRecord)(int dirFd, const char *name);
/* While one lives, the put on the calling thread works on another disk on purpose (a child's
 * create opening its parent and marking it kept): what it opens for writing then is not held to
 * the put's own files, and its names follow the links the judge followed as it judged that disk
 * (NfcDiskJudge). What it makes and renames is still recorded, and a file it did not make never
 * joins the record. */
class NfcOthersDisk {
 public:
  NfcOthersDisk();
  ~NfcOthersDisk();
  /* Whether one lives on the calling thread, and how many folders the thread's operation held as
   * the outermost began (NfcHeldFolderCount). */
  static bool Active();
  static size_t FoldersHeldAtStart();
  NfcOthersDisk(const NfcOthersDisk &) = delete;
  NfcOthersDisk &operator=(const NfcOthersDisk &) = delete;

 private:
  bool before_;
  size_t beforeFolders_;
};

/* While a put's swap-in works in the directory it held at its open: true for a name in that
 * directory's text, with *placed that directory (a new descriptor) and the last name (empty when
 * no descriptor can be had: refused); false for any other name. */
bool NfcFileDskPinnedName(const char *path, FilePlacedName *placed);
/* The folder of the server's own journal of disk puts, outside any served tree (NULL or empty:
 * the "nfc.server.putJournalFolder" setting, else root's /var/lib/ostrel/nfcput, another user's
 * ~/.local/state/ostrel/nfcput where her home is hers, else /var/tmp/ostrel-nfcput-<uid>). */
extern const char *gNfcPutJournalFolder;
/* A duplicate of the journal folder, held from its first use and judged again at each (it and
 * every folder above it no user's but the server's and root's to change; a group only the server's
 * user's alone, as the group database tells it now); -1 where it cannot be had (made, with its
 * missing parents, when make). */
int NfcOpenPutJournalFolder(bool make);
/* Why no put over can be journalled now, and what to do, for the put's message. */
std::string NfcPutJournalRefusal();
/* Whether a folder's naming text is the journal folder's text: no name a peer sends may lie in a
 * folder at the journal's name, whichever folder stands there now. */
bool NfcIsPutJournalText(const std::string &folder);
/* Whether a path's text lies within the journal's name (a name below it, however deep). */
bool NfcLiesInPutJournalText(const std::string &path);
/* Whether a peer's rename or removal of the name path (its object's lstat in object, NULL when
 * nothing is there) would touch the journal: the journal folder held or a folder above it
 * (wherever it lies now), a folder on the way to the journal's text, or a name on that way. */
bool NfcTouchesPutJournal(const std::string &path, const struct stat *object);
/* Whether a file of the journal folder (its fstat in info) is one only the server's user can
 * have written, to be read as an entry: a regular file of hers, writable by no one else, linked
 * once. */
bool NfcIsPutJournalEntryFile(const struct stat &info);
/* Whether the folder a held descriptor's fstat shows as dev and ino is the server's journal of
 * puts: no name a peer sends may lie in it, whatever tree is served. The journal folder is made
 * and held from the first call on. */
bool NfcIsPutJournalFolder(dev_t dev, ino_t ino);
/* Lets go of the journal folder held (a test that unmounts the file system it lies on); the next
 * use holds it anew. */
void NfcReleasePutJournalFolder(void);
/* Finishes every put of the journal that has ended, whatever its name and whether or not a put of
 * that name comes again (each in the folder of its entry, reached by the text the entry keeps and
 * only when it is that very folder), on the caller's thread; nothing when another sweep is at
 * work. Under no judge. */
void NfcSweepEndedPuts(void);
/* The same sweep on a thread of its own, which no caller waits for, at the first call of the
 * process and then at most once a minute: a server beginning to serve a session calls it. */
void NfcSweepEndedPutsNowAndThen(void);
/* Test seam: the sweeps alive now (at work, or left waiting on a folder that does not answer). */
size_t NfcPutSweepsAlive(void);
/* Test seam: the sweeps started since the process began (the nth started is sweep n), and whether
 * sweep n has gone through the journal to its end. */
uint64_t NfcPutSweepsStarted(void);
bool NfcPutSweepDone(uint64_t sweep);
/* Test seam: whether the next NfcSweepEndedPutsNowAndThen sweeps (due, as at a server's start) or
 * waits its minute (as just after a sweep). */
void NfcPutSweepDue(bool due);
/* Test seam: called once a put's new disk is created at createPath, before the put opens it. */
extern void (*gNfcFileDskAfterCreate)(const char *createPath);
/* Test seams: called as a put's journal entry gets its name in the journal folder (a finisher may
 * list it from then on); with gNfcPutJournalNamedFirst the entry is named first, as where the file
 * system makes no unnamed file. */
extern void (*gNfcPutJournalNamed)(const char *name);
extern bool gNfcPutJournalNamedFirst;
/* Test seam: called as a put begins to wait for a sweep that finishes the ended put of its name. */
extern void (*gNfcPutWaitsForEntry)(const char *name);
/* Test seam: the most a put's journal entry may hold (0: the reader's bound). */
extern size_t gNfcPutJournalEntryMax;
/* Test seam: called at a put's steps on a file of its own, with the file's last name: "making"
 * once its name is journalled and before it is made, "made" once it is made and before it is
 * journalled; and "going" as a file the put (or a finisher of an ended put) removes has been
 * taken aside to be removed (name: that aside name), before it is checked and removed. */
extern void (*gNfcPutFileStep)(const char *step, const char *name);
/* Test seam: how long a finisher watches a lock being taken (its entry folder, or its entry file
 * not yet written whole) in the lock folder of an ended put's name before it takes it for one
 * whose taker has ended, as the disk library's scan discards one (8000 ms, its limit). */
extern uint32_t gNfcPutLockEnteringWatchMs;
/* Test seam: called as a finisher begins that watch, with the lock folder's last name. */
extern void (*gNfcPutLockEnteringWatched)(const char *lockFolder);
/* Test seam: called as a finisher (a put finishing its own name's entries, or a sweep) has judged
 * an entry of the journal by its name, before it goes on with the entry or leaves it: holding the
 * entry's lock then where it took it. */
extern void (*gNfcPutEntryJudged)(const char *name);
/* Test seam: called as a disk put has given its disk the name finalPath, before its entry notes it
 * (step 1), and as a put that left nothing to finish is about to remove its entry (step 2). */
extern void (*gNfcPutHandOverStep)(const char *finalPath, int step);
/* "<stem>_<n><extension>" beside path with the first n that names no file (a new string), or
 * NULL. */
char *NfcFileDskFreeName(const char *path);

/* Opens path with the open flags as the calling thread's disk judge allows it (NfcDiskJudge::
 * Place): *judged set, the last name looked up in the directory the server resolved and held,
 * never followed; a descriptor, or -1 with errno (EACCES when refused). Without a judge *judged
 * is false, -1 is returned and nothing is opened: the caller opens the path as given. */
int NfcFileOpenJudged(const char *path, int flags, bool *judged);
/* The same with the mode of a file the open creates, and unlinked in that directory once open
 * when removeOnceOpen. */
int NfcFileOpenJudgedAt(const char *path, int flags, mode_t mode, bool removeOnceOpen,
                        bool *judged);
/* The same for an open that locks (or that FileIO_OpenFlags cannot express otherwise): the
 * lock is taken, the file opened (with its action) and removed once open (when asked) by name
 * within the held directory; opening as root is refused. Without a judge *judged is false and
 * nothing is done. */
FileIOResult NfcFileOpenJudgedLocked(FileIODescriptor *file, const char *path, uint32_t access,
                                     FileIOOpenAction action, bool *judged);

/* Removes path: for a peer the name the calling thread's disk judge resolves, in the directory
 * it holds (NfcDiskJudge::Place); without a judge the path as given. 0, or -1 with errno (EACCES
 * when refused). */
int NfcFileUnlinkJudged(const char *path);

/* A received binary or text file, written under a temporary name until it is complete. Written
 * for a peer (a disk judge set on the thread), its names live in the judged directory, held open
 * from the check to the rename: a directory swapped for a link meanwhile changes nothing. */
struct NfcFileDestination {
  char *finalPath;
  char *tempPath; /* NULL when there is none */
  int dirFd;      /* what both names are relative to while tempPath is set: the held judged
                     directory, or AT_FDCWD */
  bool overwrite;
  const NfcFileOptions *options;
};
/* Refuses an existing path without the overwrite flag (*code NFC_WOULD_OVERWRITE, errno EEXIST)
 * and a path the thread's judge refuses (NFC_NO_PERMISSION, errno EACCES), else makes the
 * temporary file: its descriptor, or -1 with errno. */
int NfcFileDestinationOpen(NfcFileDestination *dest, const char *path,
                           const NfcFileOptions *options, NfcErrorCode *code);
/* The whole file has arrived. */
bool NfcFileDestinationComplete(const NfcFileDestination *dest);
/* Gives a complete file whose data is safely written (written) its name, else removes it; frees
 * the names. */
NfcErrorCode NfcFileDestinationClose(NfcFileDestination *dest, bool written);
/* A caller's progress callback as the disk library's clone hands it back, with the last percent
 * that clone told it (one record per clone: clones in a row or side by side never mute each
 * other). */
struct NfcFileDskProgressRecord {
  bool (*function)(void *data, uint32_t percent);
  void *data;
  uint32_t lastPercent = 101;  // none told yet
};
/* The disk library's clone progress (record: the caller's {function, data}, or NULL): false for a
 * maximum of 0; the caller hears a percent only when it changed since the record's last one. */
bool NfcFileDskProgressCb(void *record, uint64_t current, uint64_t maximum);

/* The 32-byte grain-size text that follows PUT_FILE with NFC_FLAG_GRAIN_SIZE: "%u", NUL-padded. */
void NfcGrainTextFormat(uint32_t grain, char text[NFC_GRAIN_SIZE_TEXT]);
/* Decimal digits only (at most 9) up to the first NUL; false for anything else. */
bool NfcGrainTextParse(const char text[NFC_GRAIN_SIZE_TEXT], uint32_t *grain);

/* Logs "<who>: Not connected to a server" and records NFC_NOT_CONNECTED with context. */
NfcErrorCode NfcNotConnected(NfcSession *session, const char *who, const char *context);
/* Reads the text of an error reply (at most NFC_ERROR_TEXT_MAX bytes with its NUL) into text;
 * NFC_INVALID_ARGUMENT (nothing read) when a longer one is announced. */
NfcErrorCode NfcReadErrorText(NfcSession *session, const NfcErrorPayload &error,
                              char (&text)[NFC_ERROR_TEXT_MAX]);

/*
 * What a server lets a peer reach.
 */

/* A name a peer gave, resolved by the kernel in one step beneath the root the server holds open
 * (openat2, no magic links): the directory it lies in held open (O_PATH) and its last name in
 * that directory. Whatever the server does to the name afterwards it does through dirFd and
 * base, never through a path, so a directory swapped for a link since leads nowhere. */
struct NfcResolvedName {
  int dirFd = -1;
  std::string base;
  std::string path; /* the absolute text of what was resolved, as the permission check sees it */
  /* A middle part of the name is missing: dirFd holds the deepest directory there and base the
   * names missing below it. Nothing can be done to such a name but fail. */
  bool missing = false;
  /* dirFd is the descriptor of a folder the thread's held folders keep (NfcHeldFolders::Share):
   * used here, closed there. */
  bool lent = false;
  NfcResolvedName() = default;
  NfcResolvedName(const NfcResolvedName &) = delete;
  NfcResolvedName &operator=(const NfcResolvedName &) = delete;
  NfcResolvedName(NfcResolvedName &&other) noexcept;
  NfcResolvedName &operator=(NfcResolvedName &&other) noexcept;
  ~NfcResolvedName();
};
/* Resolves the absolute local path: its directory part always, its last name too when
 * followLast and it is a link. False with errno when the path cannot be resolved whole for any
 * reason (a missing or non-directory middle part, a loop, a dangling last link followed, a
 * magic link, a resolved text longer than PATH_MAX, a kernel without openat2): nothing may then
 * be done to it. */
bool NfcResolveName(const std::string &local, bool followLast, NfcResolvedName *resolved);
/* While one lives, the calling thread's resolutions follow no link at all, in the middle of a name
 * or at its end (ELOOP): for work done after the folders judged are no longer held (a put's
 * swap-in), where a folder exchanged for a link since would lead elsewhere in the tree. */
class NfcNoLinksFollowed {
 public:
  NfcNoLinksFollowed();
  ~NfcNoLinksFollowed();
  NfcNoLinksFollowed(const NfcNoLinksFollowed &) = delete;
  NfcNoLinksFollowed &operator=(const NfcNoLinksFollowed &) = delete;

 private:
  bool before_;
};
/* The resolution's system call (openat2 with its resolve flags), replaceable by tests. */
extern int (*nfcResolveOpenAt2)(int dirFd, const char *path, int flags, unsigned long long resolve);
/* For a directory to be made with its parents: dirFd holds the deepest directory of the path
 * that exists (resolved as NfcResolveName does) and base the names still missing below it
 * ('/'-separated, none "." or ".."; empty when the whole path exists, which is then held as
 * NfcResolveName holds it). */
bool NfcResolveMissing(const std::string &local, NfcResolvedName *resolved);

/* While one lives, the calling thread's names are resolved where an operation judged them: a
 * name whose text lies in a folder held here (Hold) is resolved from that folder's descriptor,
 * never from its text again, and every folder a resolution reaches is held from then on, so that
 * each later step (the disk library's opens, listings, removals and renames, placed through the
 * judge) acts in the folders met first. A held folder found no longer at its name (exchanged, or
 * replaced by a link) refuses every name in it (EACCES), and so does a name where another file
 * stands than the one expected there (Expect). A link at the end of a name leads, each time it is
 * followed, where it led the first time (when it was judged), or the name is refused: a link
 * pointed elsewhere since never leads a later step to a file no one judged. The disk judge hands
 * the folder a name was found
 * in over to the object layer (FileIO_HandJudgedPlace); a name it finds no held folder for while
 * one lives (one under a missing folder) is refused. */
/* A link an operation followed at the end of a name: the folder it lies in, its name there, and
 * the file it led to. */
struct NfcFollowedLink {
  dev_t folderDev = 0;
  ino_t folderIno = 0;
  std::string base; /* empty: no link followed */
  dev_t dev = 0;
  ino_t ino = 0;
};
/* The folders an operation held, kept past its scope for a later step of the same operation (a
 * put's swap-in at its last block): each folder's descriptor, the text it is found by and its own
 * name when held, and where the links it followed led. Freed with NfcFreeKeptFolders. */
/* A file the caller's permission check let an operation reach, and whether that yes was for a
 * change of it (writing, removing or renaming it), not only for reading it. */
struct NfcAllowedFile {
  dev_t dev;
  ino_t ino;
  bool change;
};
/* Whether a yes to access lets the file be changed. */
inline bool NfcAccessChanges(uint32_t access) {
  return (access & (NFC_ACCESS_WRITE | NFC_ACCESS_DELETE | NFC_ACCESS_RENAME)) != 0;
}
struct NfcKeptFolders {
  struct Folder {
    std::string text;
    std::string named;
    int fd;
  };
  std::vector<Folder> folders;
  std::vector<NfcFollowedLink> links;
  std::vector<NfcAllowedFile> allowed;
};
/* The thread's innermost held folders, kept (NULL when none is alive or a descriptor cannot be
 * had). */
NfcKeptFolders *NfcKeepHeldFolders();
void NfcFreeKeptFolders(NfcKeptFolders *kept);

/* Whether held folders note the files the caller's check let through (NfcJudgedWork::NoteAllowed):
 * only work that may be left behind a cut session consults them, and a read open never is; noting
 * costs a look at each judged file before and after its question. */
enum class NfcAllowances { Noted, Unneeded };
class NfcHeldFolders {
 public:
  explicit NfcHeldFolders(NfcAllowances allowances = NfcAllowances::Noted);
  ~NfcHeldFolders();
  NfcHeldFolders(const NfcHeldFolders &) = delete;
  NfcHeldFolders &operator=(const NfcHeldFolders &) = delete;
  /* Holds the folder of a name resolved and judged, under the text it was judged by; false when
   * its descriptor cannot be kept. A name marked missing, or none, holds nothing (true). */
  bool Hold(const NfcResolvedName &name);
  /* The file (info, not followed) now at the resolved name is the one every later step must
   * find there. */
  void Expect(const NfcResolvedName &name, const struct stat &info);
  /* NfcResolveName while this is the thread's innermost. */
  bool Resolve(const std::string &local, bool followLast, NfcResolvedName *resolved);
  /* A copy of the folders held, and the folders of a copy held again. */
  NfcKeptFolders *Keep() const;
  bool Adopt(const NfcKeptFolders &kept);
  /* The resolved name (one this judged) acts through the descriptor of its folder held here, the
   * very directory it was resolved in, instead of one of its own: a request naming many files
   * costs one descriptor per folder, not one per name besides. False, the name keeping its own,
   * when that folder is not held as that directory. */
  bool Share(NfcResolvedName *name);
  /* The file dev and ino tell is one the caller's permission check let the operation reach (for
   * a change of it when change); and whether it is one so let (for a change when change). */
  void NoteAllowed(dev_t dev, ino_t ino, bool change);
  bool NotesAllowed() const { return allowances_ == NfcAllowances::Noted; }
  bool WasAllowed(dev_t dev, ino_t ino, bool change) const;
  /* Lets go of every folder held after the first count (names lent their descriptors must be
   * gone first). */
  void Release(size_t count);
  /* The files expected so far are no longer (the next entry of a request). */
  void ForgetExpected();
  /* How many folders are held, and whether the directory dirFd holds is the very folder of one
   * of the first count held: a folder reached since is told from one held at a judgement. */
  size_t Count() const { return folders_.size(); }
  bool AmongFirst(size_t count, int dirFd) const;
  /* Whether the directory dirFd holds is the very folder of one of the first count held, still
   * at the name it was held by. */
  bool StillAmongFirst(size_t count, int dirFd) const;

 private:
  /* A folder is found by text (the folder part of a name that reached it) and held only while
   * its own name, as the kernel gives it, is still named. */
  struct Folder {
    std::string text;
    std::string named;
    int fd;
    bool owned = true; /* else fd is an earlier folder's: the same directory reached by a link */
    /* The directory fd holds, as reached in its mount (a directory has one name per mount). */
    uint64_t mount = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  struct Expected {
    dev_t folderDev;
    ino_t folderIno;
    std::string base;
    dev_t dev;
    ino_t ino;
  };
  /* Holds dirFd's directory under text unless text is held already; with lend, the new entry
   * uses dirFd itself (the descriptor of a folder held here), else a copy of it. *added tells
   * whether an entry was made. */
  bool Remember(const std::string &text, int dirFd, const std::string &named, bool lend = false,
                bool *added = nullptr);
  /* Whether the folder's own name, resolved again from the root with no link followed, reaches
   * that very directory in that very mount now: then the kernel's text for it is that name (the
   * check NfcNamingText makes, for a text known already). */
  static bool StillAt(const Folder &folder);
  /* Whether link leads where the operation's first following of it led (and, followed for the
   * first time, notes where that is). */
  bool LeadsAsFirst(const NfcFollowedLink &link);
  std::vector<Folder> folders_;
  std::vector<NfcFollowedLink> links_;
  std::vector<NfcAllowedFile> allowed_;
  std::vector<Expected> expected_;
  NfcHeldFolders *previous_;
  NfcAllowances allowances_;
};
/* While one lives, the calling thread finishes or takes back work already judged (a put's
 * swap-in, begun once the old disk's files and the folders of both disks were judged): should its
 * session end meanwhile (the caller's permission check is then no longer asked), the thread does
 * only what the live session's check let it do. A name is let be acted on where it lies in one of
 * the folders the thread's operation held as the work began, that very folder, still at the name
 * it was held by, and only while nothing stands there, or what stands there is, by its identity, a
 * file the caller's check let the operation reach for that very kind of action (a yes to reading
 * it never lets it be changed), or one of the work's own (Admit: a put's own files, and whatever
 * the thread made new since the work began, known by the descriptor that made it). A judgement
 * already made is not taken back half way, and nothing the judge did not see is reached: a
 * descriptor rewritten since to list another file never leads there. */
class NfcJudgedWork {
 public:
  NfcJudgedWork();
  ~NfcJudgedWork();
  NfcJudgedWork(const NfcJudgedWork &) = delete;
  NfcJudgedWork &operator=(const NfcJudgedWork &) = delete;
  /* Whether the session has ended, dirFd holds such a folder and base there is such a name for a
   * step of access (a change unless access is reading only). */
  static bool Allows(int dirFd, const char *base, uint32_t access);
  /* The file dev and ino tell is the work's own (the innermost work's). */
  static void Admit(dev_t dev, ino_t ino);
  /* What stands at base in dirFd as the caller's check is asked of it (found false: nothing, or
   * no folders that note a yes are held). */
  struct Asked {
    bool found = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  static Asked Asking(int dirFd, const char *base);
  /* The caller's check said yes to access on the name base in dirFd: the file asked was the one
   * that still stands there, it is noted as let through for access in the thread's innermost held
   * folders (none: nothing). A file put there while the check was asked is noted for nothing. */
  static void NoteAllowed(int dirFd, const char *base, uint32_t access, const Asked &asked);

 private:
  NfcJudgedWork *previous_;
  size_t folders_;
  std::vector<std::pair<dev_t, ino_t>> admitted_;
};
/* Whether an NfcHeldFolders lives on the calling thread. */
bool NfcHoldingFolders();
/* NfcHeldFolders::Count and AmongFirst of the thread's innermost (0 and false with none). */
size_t NfcHeldFolderCount();
bool NfcHeldAmongFirst(size_t count, int dirFd);
/* The absolute text the kernel gives for the directory dirFd holds, when that text, resolved again
 * from the root with no link followed, reaches that very directory now; false (errno) when it
 * cannot be had whole, the directory is gone (deleted), or no name leads to it now. */
bool NfcNamingText(int dirFd, std::string *text);

/* Holds up to count descriptors of the process, none of them open on anything a peer names,
 * until Free or its end: work that runs until the descriptors run out leaves that many to the
 * steps after it. */
class NfcDescriptorReserve {
 public:
  explicit NfcDescriptorReserve(size_t count);
  ~NfcDescriptorReserve();
  NfcDescriptorReserve(const NfcDescriptorReserve &) = delete;
  NfcDescriptorReserve &operator=(const NfcDescriptorReserve &) = delete;
  size_t Held() const { return fds_.size(); }
  void Free();

 private:
  std::vector<int> fds_;
};
/* Whether count more descriptors could be opened by the process now. */
bool NfcDescriptorsFree(size_t count);

/* NfcServerAllows for a path already local: on success *judged (when given) holds the absolute
 * path the callback judged, as NfcResolveName resolved it, and *held (when given) that
 * resolution, for the caller to act on. A name with a missing middle part is judged as its
 * deepest existing directory and the names below it (so that a request for it fails as any
 * missing file does, unless the check refuses it), and held marked missing. */
bool NfcServerJudgeLocal(NfcSession *session, const std::string &local, uint32_t access,
                         bool followLast, std::string *judged, NfcResolvedName *held = nullptr);
/* NfcServerAllows with the judged local path given back. */
bool NfcServerJudge(NfcSession *session, const char *path, uint32_t access, bool followLast,
                    std::string *judged, NfcResolvedName *held = nullptr);

/* While one lives, every file that the disk library opens, creates or removes on this thread is
 * judged by the session's permission check first: with readAccess for an open that only reads,
 * with writeAccess for any change; a refusal fails that open and is remembered. */
class NfcDiskJudge {
 public:
  NfcDiskJudge(NfcSession *session, uint32_t readAccess, uint32_t writeAccess);
  ~NfcDiskJudge();
  NfcDiskJudge(const NfcDiskJudge &) = delete;
  NfcDiskJudge &operator=(const NfcDiskJudge &) = delete;
  bool Refused() const { return refused_; }
  /* Where a file the server acts on for a peer is named: with a judge alive on this thread, the
   * server's own resolution of path beneath the held root (the last name followed when a link,
   * as the check follows it), judged for writing (write) or reading, its directory held in
   * placed->dirFd and its last name in placed->base; 0, else EACCES (refused, or not resolvable
   * whole) or ENOENT (a middle directory missing). Without a judge (a local caller) 0 with
   * placed->dirFd AT_FDCWD and placed->base the path as given. Whether or not the disk library
   * is bound, a peer's file is then named only by what the kernel resolved. */
  static int Place(const char *path, bool write, NfcResolvedName *placed);
  /* Whether the thread's judge lets the name base in the directory dirFd holds be changed
   * (write) or read where that directory stands now: judged by the text the kernel gives for the
   * descriptor once that text is seen to lead from the root to that very directory (NfcNamingText),
   * and false for a directory removed since or one no name leads to now. True without a judge (a
   * local caller). *where, when given, is that text with base. */
  static bool AllowsHeld(int dirFd, const char *base, bool write, std::string *where = nullptr);

 private:
  static bool Judge(void *data, const char *path, bool write, bool followLast, char **resolved);
  NfcSession *session_;
  uint32_t readAccess_;
  uint32_t writeAccess_;
  NfcDiskJudge *previous_;
  bool refused_ = false;
  bool judgedBefore_ = false;
};

/* While one lives, the calling thread's disk judge places a name for a change without following
 * its last name when that is a link (NfcDiskJudge::Place and the disk library's judge): the files
 * a put makes and rewrites are its own, so a link swapped in at one of their names is refused,
 * never written through. */
class NfcOwnFilesOnly {
 public:
  NfcOwnFilesOnly();
  ~NfcOwnFilesOnly();
  NfcOwnFilesOnly(const NfcOwnFilesOnly &) = delete;
  NfcOwnFilesOnly &operator=(const NfcOwnFilesOnly &) = delete;

 private:
  bool before_;
};

/* While one lives, the calling thread serves a peer: the file and object layers refuse its
 * by-name work that no NfcDiskJudge covers (FileIO_SetServingPeer). */
class NfcServingPeer {
 public:
  NfcServingPeer() : before_(FileIO_SetServingPeer(true)) {}
  ~NfcServingPeer() { FileIO_SetServingPeer(before_); }
  NfcServingPeer(const NfcServingPeer &) = delete;
  NfcServingPeer &operator=(const NfcServingPeer &) = delete;

 private:
  bool before_;
};

/* The server loop itself; NfcServerLoop runs it on a serving thread of its own and watches it. */
NfcErrorCode NfcServerServe(NfcSession *session, NfcProgressFunc progress, void *data);
/* While one lives, the serving thread does a piece of work for its peer that may wait on the
 * tree's file systems: one that waits past the session's time limit with the thread using no CPU
 * has the watcher end the session and leave the thread behind. */
class NfcServeWork {
 public:
  NfcServeWork();
  ~NfcServeWork();
  NfcServeWork(const NfcServeWork &) = delete;
  NfcServeWork &operator=(const NfcServeWork &) = delete;

 private:
  void *watch_;
};
/* While one lives, the serving thread waits on its peer, as long as the read or write time-out
 * lets it: a wait the watch does not count, the piece of work's clock starting again after it. */
class NfcServePeerWait {
 public:
  NfcServePeerWait();
  ~NfcServePeerWait();
  NfcServePeerWait(const NfcServePeerWait &) = delete;
  NfcServePeerWait &operator=(const NfcServePeerWait &) = delete;

 private:
  void *watch_;
  bool working_ = false;
};
/* For Nfc_FreeSession: true when session's serving thread was left behind at its time limit and
 * has not returned; that thread then frees the session when it does. */
bool NfcServerDeferFree(NfcSession *session);
/* The serving threads left behind that have not returned yet. */
size_t NfcServerAbandonedCount();
/* Whether the calling thread serves a session that its watch ended at its time limit: the
 * caller's callbacks are stand-ins that refuse from then on. */
bool NfcServeAbandoned();
/* How many serving threads left behind make the server judge FUSE names by their owner (the
 * cap): 16, fewer under a low descriptor limit (one for every 8 descriptors of the soft limit, at
 * least one). From then on a new request's name into a FUSE file system is refused when a thread
 * waits in it, when its owner (the mount's user_id) owns one a thread waits in, or when a wait
 * cannot be told: an owner thus adds at most one thread past the cap, after which only others'
 * file systems are let in. */
size_t NfcServerStuckCap();
/* How many serving threads left behind make the server refuse the names that could lead into a
 * FUSE file system one of them waits in: half the cap (at least one). A file system that never
 * answers thus holds about that many, and each further one that stops answering holds one more,
 * until the cap. */
size_t NfcServerStuckShare();
/* How many serving threads left behind make every name into a FUSE file system refused: the cap
 * and half as many again, so that threads left behind hold at most 3/8 of the descriptor limit
 * (two descriptors each for a get) while owners whose file systems answer are still served. A
 * caller serving several sessions at once may see one more per session then under way. */
size_t NfcServerStuckCeiling();
/* What a new request's names meet, judged by the calling thread serving a peer, while threads are
 * left behind: nothing (fewer than the share wait, or the name is not a new request's), names
 * into the file systems the threads left behind wait in, names into the FUSE file systems of the
 * owners of those (the cap is reached), or names into any FUSE file system (the ceiling is
 * reached). Those names are resolved only where no such file system could hold them up. */
enum class NfcStuckRule { None, IntoStuck, IntoStuckOwners, IntoAnyUserMountable };
NfcStuckRule NfcServeStuckRule();
/* A FUSE file system a serving thread was told to wait in: its device and owner (-1: not told). */
struct NfcStuckMount {
  dev_t device;
  long long owner;
};
/* A serving thread left behind that has not returned yet: its id for the kernel, the mount id
 * (plus one; 0 when none) of the file it is closing, where a wait in close() cannot be told from
 * the descriptor, gone by then, and the FUSE file systems it was told to wait in when it was left
 * behind (kept with it: a mount lazily unmounted since can no longer be told). */
struct NfcStuckThread {
  pid_t thread;
  uint64_t closingMount;
  std::vector<NfcStuckMount> recorded;
};
/* The FUSE file systems the serving thread thread waits in now, told as for the threads left
 * behind, never by asking a file system. */
std::vector<NfcStuckMount> NfcTellStuckMounts(pid_t thread, uint64_t closingMount);
std::vector<NfcStuckThread> NfcServerStuckThreads();
/* Marks the calling thread's current judgement as refused because the cap is reached; the next
 * permission refusal set on the session then reads as a time-out (NfcTakeRefusedAtStuckCap). */
void NfcNoteRefusedAtStuckCap();
bool NfcTakeRefusedAtStuckCap();
void NfcForgetRefusedAtStuckCap();

/* NfcUndoNameReservation's work for the caller's own local operation: its thread is not marked
 * for any peer. */
NfcErrorCode NfcUndoReservation(NfcSession *session, const char *path, uint32_t flags);
/* NfcFile_ContinueSend's work, for a caller that marks its thread itself. */
NfcErrorCode NfcFileContinueSend(NfcSession *session, NfcFileProgressFunc progress, void *data,
                                 bool *finished);

/* While one lives, the calling thread serves the peer of session when session is a server's: the
 * work of a client's or a local session is its caller's own. */
class NfcServingSession {
 public:
  explicit NfcServingSession(const NfcSession *session)
      : serving_(session != nullptr && session->role == NFC_ROLE_SERVER),
        before_(serving_ ? FileIO_SetServingPeer(true) : false) {}
  ~NfcServingSession() {
    if (serving_) {
      FileIO_SetServingPeer(before_);
    }
  }
  NfcServingSession(const NfcServingSession &) = delete;
  NfcServingSession &operator=(const NfcServingSession &) = delete;

 private:
  bool serving_;
  bool before_;
};

/* Whether every file of the disk at the local path (each link's descriptor, extents,
 * change-tracking and digest files) may be reached: the top link's with topAccess, the parents'
 * with parentAccess. Nothing but descriptors is read to find them, and each of those only once
 * judged. A path that is no disk has no further files: true. */
bool NfcServerAllowsDisk(NfcSession *session, const char *local, uint32_t topAccess,
                         uint32_t parentAccess);
/* Whether the disk kinds (disk, delta disk, their digests, raw device mapping) hold type. */
inline bool NfcFileTypeIsDisk(uint32_t type) {
  return type >= NFC_FILE_DISK && type <= NFC_FILE_DISK_RDM;
}

/* Test seam: called once a name to be resolved has passed the stuck-file-system judgement, before
 * it is resolved, with the name. */
extern void (*nfcResolveJudgedHook)(const char *relative);
/* Test seam: called between a check and the open of what it judged, with the judged path. */
extern void (*nfcServerBeforeOpenHook)(const char *judged);
/* Test seam: called just before (before true) and just after the disk library's look at what
 * kind of file a delete's or rename's name is. */
extern void (*nfcServerAroundKindLookHook)(bool before);
/* A peer's file-open access bits as the file server applies them (the open-as-root bits
 * dropped); *changes (when given) tells whether the open can change, empty, create or remove the
 * file, for which it needs the permission to write. */
uint32_t NfcFssrvrPeerFileAccess(uint32_t access, uint32_t action, bool *changes);

/* Pairing over an authorization-service connection: the session id of a "SESSIONID <id>\n"
 * message of length bytes (a new string), or NULL with a log line when it is malformed; and
 * whether an 11-byte line is "ISSERVER <digit>\n", with the peer's role (digit 0: server). */
char *NfcParseSessionIdMessage(const char *text, uint32_t length);
bool NfcParseRoleLine(const char role[11], bool *peerIsServer);
