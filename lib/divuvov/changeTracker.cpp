/*
 * Change tracking: the "-ctk" file beside a disk (a 512-byte header, then one 32-bit label per
 * block: the sequence number at which the block last changed), the tracker of an open disk with
 * its pending change sets, queries between sequence numbers, and the moves of the file with its
 * disk (rename, copy, combine).
 *
 * Writes only set bits in the newest pending set; the file is touched at flushes. The sequence
 * array is streamed in chunks, never held in memory.
 */
#include "changeTracker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bitvector.h"
#include "changeTrackerInt.h"
#include "divuVov.h"
#include "endianness.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "objLib.h"
#include "util.h"
#include "uuid.h"

#define CTK_PREFIX "DIVUVOV-CTK   : "

namespace {

/* Every open of a tracking file meets the judge of the thread's disk work, as the disk's own
 * files do, and takes the name itself: a tracking file is never read or written through a link
 * (one found at the name fails the open, errno ELOOP). */
FileIOResult JudgedOpen(FileIODescriptor *file, const char *name, uint32_t access,
                        FileIOOpenAction action) {
  return static_cast<FileIOResult>(
      ObjLib_JudgedFileOpen(file, name, access | FILEIO_OPEN_ACCESS_NOFOLLOW, action));
}

/* True when the open file is a regular file of one name only: a hard link put at a name the
 * tracker just made is not its file. */
bool LoneRegularFile(const FileIODescriptor *file) {
  struct stat info;
  return fstat(file->fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

/* True when the name, placed by the thread's judge and not followed, still shows the open file
 * (or when no judge places it): what another put at the name since is not this tracker's to
 * remove. */
bool JudgedNameShows(const char *name, const FileIODescriptor *file) {
  FilePlacedName placed;
  if (ObjLib_JudgePath(name, true, false, &placed) != 0) {
    return false;
  }
  struct stat held;
  struct stat now;
  bool shows =
      placed.dirFd < 0 || (fstat(file->fd, &held) == 0 &&
                           fstatat(placed.dirFd, placed.base, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                           now.st_dev == held.st_dev && now.st_ino == held.st_ino);
  FileIO_ReleasePlaced(&placed);
  return shows;
}

constexpr uint32_t kMagic = 0xf61972a2;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeaderSize = 512;
constexpr uint32_t kEntrySize = 4;
constexpr uint32_t kChunkEntries = 4096;
constexpr uint64_t kMinBlockSize = 128;
/* The largest map, in bytes of one bit per block: floor(size / (8 x block size)). */
constexpr uint64_t kMaxMapBytes = 0x40000;
constexpr uint32_t kFlushInterval = 100000;
constexpr uint32_t kNoSequence = 0xFFFFFFFF;

/* Header fields. */
constexpr size_t kOffsetMagic = 0;
constexpr size_t kOffsetVersion = 4;
constexpr size_t kOffsetReserved = 8;
constexpr size_t kOffsetHeaderSize = 12;
constexpr size_t kOffsetDiskSize = 16;
constexpr size_t kOffsetCurrent = 24;
constexpr size_t kOffsetLastChange = 28;
constexpr size_t kOffsetFlags = 32;
constexpr size_t kOffsetBlockSize = 36;
constexpr size_t kOffsetBlockCount = 40;
constexpr size_t kOffsetChangeId = 44;
constexpr size_t kOffsetPadding = 60;

constexpr uint32_t kFlagClean = 0x1;
constexpr uint32_t kFlagRefusedByStrictOpen = 0x2;
constexpr uint32_t kFlagKnownSinceZero = 0x4;

}  // namespace

struct ChangeTracker {
  std::mutex lock;
  char *fileName = nullptr; /* NULL: memory only */
  FileIODescriptor file;
  uint64_t diskSize = 0;
  uint32_t blockCount = 0;
  uint64_t blockSize = 0;
  char changeId[CHANGE_TRACKER_ID_SIZE] = {};
  uint32_t currentSequence = 0;
  uint32_t flushedSequence = 0;
  uint32_t lastChangeSequence = 0;
  std::atomic<uint32_t> flushCountdown{kFlushInterval};
  bool queryOnly = false;
  bool unclean = false;
  ChangeTrackerChangeSet *pending = nullptr; /* newest first */
  uint8_t header[kHeaderSize] = {};

  ChangeTracker() { FileIO_Init(&file); }
};

namespace {

uint64_t CeilDiv(uint64_t value, uint64_t divisor) {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

bool MapTooLarge(uint64_t diskSize, uint64_t blockSize) {
  return diskSize / blockSize / 8 > kMaxMapBytes;
}

/* "dir/base-ctk.ext" beside the disk's descriptor. */
std::string TrackerFileName(const char *diskPath) {
  std::string path = diskPath;
  size_t slash = path.rfind('/');
  std::string directory;
  std::string base = path;
  bool hasDirectory = slash != std::string::npos;
  if (hasDirectory) {
    directory = path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  size_t dot = base.rfind('.');
  std::string name = dot == std::string::npos
                         ? base + "-ctk"
                         : base.substr(0, dot) + "-ctk." + base.substr(dot + 1);
  return hasDirectory ? directory + "/" + name : name;
}

std::string TempName(const char *name) {
  return std::string(name) + "-tmp";
}

void DeleteFile(const std::string &name) {
  ObjLib_JudgedUnlink(name.c_str());
}

const char *NameText(const ChangeTracker *tracker) {
  return tracker->fileName != nullptr ? tracker->fileName : "(memory)";
}

/* ---- Change sets. ---- */

ChangeTrackerChangeSet *AllocChangeSet(uint64_t diskSize, uint64_t blockSize, uint32_t blockCount) {
  BitVector *blocks = BitVector_Alloc(blockCount);
  if (blocks == nullptr) {
    return nullptr;
  }
  auto *set =
      static_cast<ChangeTrackerChangeSet *>(Util_SafeCalloc(1, sizeof(ChangeTrackerChangeSet)));
  set->diskSize = diskSize;
  set->blockSize = blockSize;
  set->blocks = blocks;
  return set;
}

ChangeTrackerChangeSet *AllocSetFor(const ChangeTracker *tracker) {
  return AllocChangeSet(tracker->diskSize, tracker->blockSize, tracker->blockCount);
}

bool SameGeometry(const ChangeTrackerChangeSet *set, const ChangeTracker *tracker) {
  return set->blockSize == tracker->blockSize && set->blocks->numBits == tracker->blockCount;
}

/* destination |= source; the destination's count follows. */
void FoldInto(ChangeTrackerChangeSet *source, ChangeTrackerChangeSet *destination) {
  destination->changedBlocks += BitVector_Union(source->blocks, destination->blocks);
}

/* The set numbered sequence, with the next newer set (NULL for the newest). */
ChangeTrackerChangeSet *FindSet(ChangeTracker *tracker, uint32_t sequence,
                                ChangeTrackerChangeSet **newer) {
  ChangeTrackerChangeSet *previous = nullptr;
  for (ChangeTrackerChangeSet *set = tracker->pending; set != nullptr; set = set->next) {
    if (set->sequence == sequence) {
      *newer = previous;
      return set;
    }
    previous = set;
  }
  return nullptr;
}

/* The writes collected in a set are stamped with the number of the next newer set, or with the
 * current number for the newest. */
uint32_t LabelOf(const ChangeTracker *tracker, const ChangeTrackerChangeSet *newer) {
  return newer != nullptr ? newer->sequence : tracker->currentSequence;
}

uint32_t PushSet(ChangeTracker *tracker, ChangeTrackerChangeSet *set) {
  if (tracker->currentSequence == kNoSequence) {
    return CTK_INVALID_RANGE;
  }
  set->sequence = tracker->currentSequence++;
  set->next = tracker->pending;
  tracker->pending = set;
  return CTK_OK;
}

uint32_t PushFreshSet(ChangeTracker *tracker) {
  ChangeTrackerChangeSet *set = AllocSetFor(tracker);
  if (set == nullptr) {
    return CTK_NO_MEMORY;
  }
  uint32_t code = PushSet(tracker, set);
  if (code != CTK_OK) {
    ChangeTracker_FreeChangeSet(set);
  }
  return code;
}

/* Marks the set retired: its changes that the file does not hold yet are handed to target (when
 * there is one), so that a later flush still writes them. */
void RetireSet(ChangeTracker *tracker, ChangeTrackerChangeSet *set, uint32_t label,
               ChangeTrackerChangeSet *target) {
  if (label <= tracker->flushedSequence) {
    set->unflushedChanges = 0;
  } else {
    uint32_t unflushed = set->changedBlocks;
    for (ChangeTrackerChangeSet *older = set->next;
         older != nullptr && older->sequence > tracker->flushedSequence; older = older->next) {
      unflushed += older->changedBlocks;
    }
    set->unflushedChanges = unflushed;
    if (target != nullptr) {
      FoldInto(set, target);
    }
  }
  set->upperSequence = tracker->currentSequence;
}

/* Unlinks set and every newer set; the newer ones are merged into it and freed. */
void DetachWithNewer(ChangeTracker *tracker, ChangeTrackerChangeSet *set) {
  ChangeTrackerChangeSet *newer = tracker->pending;
  while (newer != set) {
    ChangeTrackerChangeSet *next = newer->next;
    FoldInto(newer, set);
    ChangeTracker_FreeChangeSet(newer);
    newer = next;
  }
  tracker->pending = set->next;
  set->next = nullptr;
}

/* ---- File access. ---- */

uint32_t TrackerFileIO(ChangeTracker *tracker, bool write, void *buffer, uint32_t length,
                       uint64_t offset) {
  FileIOResult result = write ? FileIO_Pwrite(&tracker->file, buffer, length, offset)
                              : FileIO_Pread(&tracker->file, buffer, length, offset);
  if (!FileIO_IsSuccess(result)) {
    Warning(CTK_PREFIX "%s to offset %Lu, len %u on \"%s\" failed.\n", write ? "Write" : "Read",
            static_cast<unsigned long long>(offset), length, NameText(tracker));
    return CTK_FILE_IO;
  }
  return CTK_OK;
}

uint64_t EntryOffset(uint64_t block) {
  return kHeaderSize + block * kEntrySize;
}

uint64_t FileLength(uint32_t blockCount) {
  return EntryOffset(blockCount);
}

uint32_t WriteHeader(ChangeTracker *tracker, bool clean) {
  uint8_t *header = tracker->header;
  uint32_t flags =
      Endian_LoadLE32(header + kOffsetFlags) & ~(kFlagClean | kFlagRefusedByStrictOpen);
  Endian_StoreLE32(header + kOffsetMagic, kMagic);
  Endian_StoreLE32(header + kOffsetVersion, kVersion);
  Endian_StoreLE32(header + kOffsetReserved, 0);
  Endian_StoreLE32(header + kOffsetHeaderSize, kHeaderSize);
  Endian_StoreLE64(header + kOffsetDiskSize, tracker->diskSize);
  Endian_StoreLE32(header + kOffsetCurrent, tracker->currentSequence);
  Endian_StoreLE32(header + kOffsetLastChange, tracker->lastChangeSequence);
  Endian_StoreLE32(header + kOffsetFlags, flags | (clean ? kFlagClean : 0));
  Endian_StoreLE32(header + kOffsetBlockSize, static_cast<uint32_t>(tracker->blockSize));
  Endian_StoreLE32(header + kOffsetBlockCount, tracker->blockCount);
  uint8_t id[UUID_SIZE] = {};
  UUID_ParseText(id, tracker->changeId);
  memcpy(header + kOffsetChangeId, id, UUID_SIZE);
  memset(header + kOffsetPadding, 0, kHeaderSize - kOffsetPadding);
  /* The array reaches the disk before a header that calls it clean. */
  if (FileIO_Sync(&tracker->file) != 0) {
    return CTK_FILE_IO;
  }
  uint32_t code = TrackerFileIO(tracker, true, header, kHeaderSize, 0);
  if (code != CTK_OK) {
    return code;
  }
  return FileIO_Sync(&tracker->file) == 0 ? CTK_OK : CTK_FILE_IO;
}

/* Streams the sequence array in chunks; visit(first block, entries, count) may change the
 * entries and answers whether the chunk is to be written back. */
template <typename Visit>
uint32_t ForEachChunk(ChangeTracker *tracker, uint32_t blockCount, bool writeBack, Visit visit) {
  std::vector<uint8_t> bytes(kChunkEntries * kEntrySize);
  for (uint32_t first = 0; first < blockCount; first += kChunkEntries) {
    uint32_t count = std::min(kChunkEntries, blockCount - first);
    uint32_t code =
        TrackerFileIO(tracker, false, bytes.data(), count * kEntrySize, EntryOffset(first));
    if (code != CTK_OK) {
      return code;
    }
    if (visit(first, bytes.data(), count) && writeBack) {
      code = TrackerFileIO(tracker, true, bytes.data(), count * kEntrySize, EntryOffset(first));
      if (code != CTK_OK) {
        return code;
      }
    }
  }
  return CTK_OK;
}

/* One chunk of a flush: the highest label of every pending set above the flushed number goes
 * into each block it marked; only a chunk that gets labels is read and written back. */
uint32_t FlushChunk(ChangeTracker *tracker, uint32_t first, uint32_t count,
                    std::vector<uint32_t> &labels, std::vector<uint8_t> &bytes, bool *changed) {
  std::fill(labels.begin(), labels.begin() + count, 0);
  bool any = false;
  const ChangeTrackerChangeSet *newer = nullptr;
  for (const ChangeTrackerChangeSet *set = tracker->pending; set != nullptr;
       newer = set, set = set->next) {
    uint32_t label = LabelOf(tracker, newer);
    if (label <= tracker->flushedSequence) {
      break; /* labels only fall towards older sets */
    }
    uint32_t end = std::min(first + count, set->blocks->numBits);
    uint32_t position = first;
    uint32_t runStart = 0;
    uint32_t runLength = 0;
    while (position < end &&
           BitVector_NextExtent(set->blocks, position, true, &runStart, &runLength) &&
           runStart < end) {
      uint32_t runEnd = std::min(runStart + runLength, end);
      for (uint32_t block = runStart; block < runEnd; block++) {
        if (labels[block - first] < label) {
          labels[block - first] = label;
          any = true;
        }
      }
      position = runEnd;
    }
  }
  if (!any) {
    return CTK_OK;
  }
  *changed = true;
  uint32_t code =
      TrackerFileIO(tracker, false, bytes.data(), count * kEntrySize, EntryOffset(first));
  if (code != CTK_OK) {
    return code;
  }
  for (uint32_t i = 0; i < count; i++) {
    if (labels[i] != 0) {
      Endian_StoreLE32(bytes.data() + i * kEntrySize, labels[i]);
    }
  }
  return TrackerFileIO(tracker, true, bytes.data(), count * kEntrySize, EntryOffset(first));
}

bool Flushes(const ChangeTracker *tracker) {
  return tracker->fileName != nullptr && !tracker->queryOnly && FileIO_IsValid(&tracker->file);
}

/*
 * After a flush every pending label is in the file. The set that collected writes since the
 * previous flush goes (merged with any newer set, and folded into an older set a caller may still
 * take), and a fresh set collects what comes next under a label above the flushed number, also
 * when the flush changed no entry: writes stamped with the flushed number would never be flushed
 * nor returned by a query from it.
 */
uint32_t StartFreshSet(ChangeTracker *tracker, uint32_t previousFlushed, uint32_t rollback) {
  ChangeTrackerChangeSet *fresh = AllocSetFor(tracker);
  uint32_t code = fresh == nullptr                          ? CTK_NO_MEMORY
                  : tracker->currentSequence == kNoSequence ? CTK_INVALID_RANGE
                                                            : CTK_OK;
  if (code != CTK_OK) {
    ChangeTracker_FreeChangeSet(fresh);
    /* The newest set keeps a label above the flushed number: its writes are flushed again. */
    tracker->flushedSequence = rollback;
    return code;
  }
  ChangeTrackerChangeSet *newer = nullptr;
  ChangeTrackerChangeSet *collected = FindSet(tracker, previousFlushed, &newer);
  if (collected != nullptr) {
    DetachWithNewer(tracker, collected);
    if (tracker->pending != nullptr) {
      FoldInto(collected, tracker->pending);
    }
    ChangeTracker_FreeChangeSet(collected);
  }
  PushSet(tracker, fresh);
  return CTK_OK;
}

uint32_t FlushInt(ChangeTracker *tracker, bool markClean) {
  if (!Flushes(tracker)) {
    return CTK_OK;
  }
  if (tracker->unclean) {
    /* A file left half rebuilt stays "in use": the next strict open starts it afresh. */
    return CTK_INVALID;
  }
  std::vector<uint32_t> labels(kChunkEntries);
  std::vector<uint8_t> bytes(kChunkEntries * kEntrySize);
  bool changed = false;
  for (uint32_t first = 0; first < tracker->blockCount; first += kChunkEntries) {
    uint32_t count = std::min(kChunkEntries, tracker->blockCount - first);
    uint32_t code = FlushChunk(tracker, first, count, labels, bytes, &changed);
    if (code != CTK_OK) {
      return code;
    }
  }
  uint32_t oldFlushed = tracker->flushedSequence;
  uint32_t oldLastChange = tracker->lastChangeSequence;
  tracker->flushedSequence = tracker->currentSequence;
  if (changed) {
    tracker->lastChangeSequence = tracker->currentSequence;
  }
  uint32_t code = WriteHeader(tracker, markClean);
  if (code != CTK_OK) {
    /* The pending labels are written again by the next flush. */
    tracker->flushedSequence = oldFlushed;
    tracker->lastChangeSequence = oldLastChange;
    return code;
  }
  if (markClean) {
    return CTK_OK;
  }
  return StartFreshSet(tracker, oldFlushed, oldFlushed);
}

/* ---- Creating and opening files. ---- */

void FreeTracker(ChangeTracker *tracker) {
  if (tracker == nullptr) {
    return;
  }
  if (FileIO_IsValid(&tracker->file)) {
    FileIO_Close(&tracker->file);
  }
  FileIO_Cleanup(&tracker->file);
  while (tracker->pending != nullptr) {
    ChangeTrackerChangeSet *next = tracker->pending->next;
    ChangeTracker_FreeChangeSet(tracker->pending);
    tracker->pending = next;
  }
  free(tracker->fileName);
  delete tracker;
}

void NewChangeId(ChangeTracker *tracker) {
  char *text = UUID_CreateRandom();
  snprintf(tracker->changeId, sizeof tracker->changeId, "%s", text);
  free(text);
}

uint32_t CreateFile(const char *fileName, const char *diskPath, uint64_t diskSize,
                    uint64_t blockSize, ChangeTracker **out) {
  *out = nullptr;
  if (blockSize != 0) {
    if (blockSize < kMinBlockSize) {
      Log(CTK_PREFIX "Rounding block size up to minimum of %Ld sectors.\n",
          static_cast<long long>(kMinBlockSize));
      blockSize = kMinBlockSize;
    }
    if (MapTooLarge(diskSize, blockSize) || blockSize > UINT32_MAX) {
      return CTK_MAP_TOO_LARGE;
    }
  } else {
    blockSize = kMinBlockSize;
    while (MapTooLarge(diskSize, blockSize)) {
      blockSize *= 2;
    }
    Log(CTK_PREFIX "Auto blocksize for size %Ld is %Ld.\n", static_cast<long long>(diskSize),
        static_cast<long long>(blockSize));
    if (blockSize > UINT32_MAX) {
      return CTK_MAP_TOO_LARGE;
    }
  }
  auto *tracker = new ChangeTracker;
  tracker->diskSize = diskSize;
  tracker->blockSize = blockSize;
  tracker->blockCount = static_cast<uint32_t>(CeilDiv(diskSize, blockSize));
  NewChangeId(tracker);
  uint32_t code = PushFreshSet(tracker);
  if (code != CTK_OK) {
    FreeTracker(tracker);
    return code;
  }
  if (fileName == nullptr) {
    *out = tracker;
    return CTK_OK;
  }
  tracker->fileName = Util_SafeStrdup(fileName);
  const char *step = nullptr;
  bool created = false;
  if (DivuVov_IsFailure(DivuVov_CreateObjectFile(fileName, diskPath))) {
    step = "create";
    code = CTK_FILE_OPEN;
  } else {
    created = true;
    if (!FileIO_IsSuccess(
            JudgedOpen(&tracker->file, fileName, FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN)) ||
        !LoneRegularFile(&tracker->file)) {
      step = "open";
      code = CTK_FILE_OPEN;
    } else if (!FileIO_Truncate(&tracker->file, FileLength(tracker->blockCount))) {
      step = "set size";
      code = CTK_FILE_IO;
    } else {
      code = WriteHeader(tracker, false);
      step = code != CTK_OK ? "update tracker header" : nullptr;
    }
  }
  if (code != CTK_OK) {
    Log(CTK_PREFIX "Failed to %s tracker file \"%s\".\n", step, fileName);
    if (FileIO_IsValid(&tracker->file)) {
      FileIO_Close(&tracker->file);
    }
    if (created) {
      DeleteFile(fileName);
    }
    FreeTracker(tracker);
    return code;
  }
  *out = tracker;
  return CTK_OK;
}

/* Structural checks of a header already known to carry the magic and version: a torn or damaged
 * file is never trusted. The reason, or NULL when the header is sound. */
const char *HeaderDamage(const uint8_t *header, uint64_t fileLength) {
  uint64_t diskSize = Endian_LoadLE64(header + kOffsetDiskSize);
  uint32_t blockSize = Endian_LoadLE32(header + kOffsetBlockSize);
  uint32_t blockCount = Endian_LoadLE32(header + kOffsetBlockCount);
  if (Endian_LoadLE32(header + kOffsetHeaderSize) != kHeaderSize) {
    return "header size";
  }
  if (blockSize == 0 || CeilDiv(diskSize, blockSize) != blockCount ||
      MapTooLarge(diskSize, blockSize)) {
    return "block geometry";
  }
  if (fileLength < FileLength(blockCount)) {
    return "file length";
  }
  return nullptr;
}

/* The header's checks once it is read: a torn or damaged file is never trusted. */
uint32_t CheckHeader(ChangeTracker *tracker, const char *name, bool strict, uint64_t fileLength) {
  const uint8_t *header = tracker->header;
  uint32_t flags = Endian_LoadLE32(header + kOffsetFlags);
  if (Endian_LoadLE32(header + kOffsetMagic) != kMagic) {
    return CTK_BAD_SIGNATURE;
  }
  if (Endian_LoadLE32(header + kOffsetVersion) > kVersion) {
    return CTK_UNKNOWN_VERSION;
  }
  if (strict && ((flags & kFlagClean) == 0 || (flags & kFlagRefusedByStrictOpen) != 0)) {
    return CTK_INVALID;
  }
  const char *damage = HeaderDamage(header, fileLength);
  if (damage == nullptr) {
    /* A label above the current number was never written by a flush. */
    uint32_t current = Endian_LoadLE32(header + kOffsetCurrent);
    bool damaged = false;
    uint32_t code = ForEachChunk(tracker, Endian_LoadLE32(header + kOffsetBlockCount), false,
                                 [&](uint32_t, uint8_t *bytes, uint32_t count) {
                                   for (uint32_t i = 0; i < count && !damaged; i++) {
                                     damaged = Endian_LoadLE32(bytes + i * kEntrySize) > current;
                                   }
                                   return false;
                                 });
    if (code != CTK_OK) {
      return code;
    }
    damage = damaged ? "sequence entries" : nullptr;
  }
  if (damage != nullptr) {
    Log(CTK_PREFIX "Change tracking file \"%s\" is damaged (%s).\n", name, damage);
    return CTK_INVALID;
  }
  return CTK_OK;
}

/* Reads and checks the header of the file tracker holds open (named name) into tracker->header. */
uint32_t ReadOpenHeader(ChangeTracker *tracker, const char *name, bool strict) {
  int64_t length = FileIO_GetSize(&tracker->file);
  if (length < static_cast<int64_t>(kHeaderSize)) {
    Log(CTK_PREFIX "Change tracking file \"%s\" is damaged (%s).\n", name, "file length");
    return CTK_INVALID;
  }
  uint32_t code = TrackerFileIO(tracker, false, tracker->header, kHeaderSize, 0);
  if (code == CTK_OK) {
    code = CheckHeader(tracker, name, strict, static_cast<uint64_t>(length));
  }
  return code;
}

/* Opens the file and reads and checks its header into tracker->header. */
uint32_t ReadHeader(ChangeTracker *tracker, const char *name, bool queryOnly, bool strict) {
  uint32_t code = CTK_OK;
  FileIOResult opened =
      JudgedOpen(&tracker->file, name, queryOnly ? FILEIO_OPEN_ACCESS_READ : FILEIO_OPEN_ACCESS_RW,
                 FILEIO_OPEN);
  if (opened == FILEIO_FILE_NOT_FOUND) {
    Log(CTK_PREFIX "Change tracking file %s is missing.\n", name);
    code = CTK_INVALID;
  } else if (opened == FILEIO_ERROR && errno == ELOOP) {
    // A link at the tracking file's name is no tracking file: it is made again, and the new file
    // replaces the link itself, never what it points at.
    Log(CTK_PREFIX "Change tracking file \"%s\" is damaged (%s).\n", name, "a link");
    code = CTK_INVALID;
  } else if (!FileIO_IsSuccess(opened)) {
    Log(CTK_PREFIX "Could not open tracking file. File open returned IO error %d.\n",
        static_cast<int>(opened));
    code = CTK_FILE_OPEN;
  } else {
    code = ReadOpenHeader(tracker, name, strict);
  }
  if (code != CTK_OK) {
    Log(CTK_PREFIX "Could not open change tracking file \"%s\": %s.\n", name,
        ChangeTracker_Err2String(code));
    if (FileIO_IsValid(&tracker->file)) {
      FileIO_Close(&tracker->file);
    }
    DeleteFile(TempName(name));
    if (code == CTK_INVALID) {
      tracker->unclean = true;
    }
  }
  return code;
}

/* The tracker's state from a header that ReadHeader accepted. */
void TakeHeaderFields(ChangeTracker *tracker) {
  const uint8_t *header = tracker->header;
  tracker->diskSize = Endian_LoadLE64(header + kOffsetDiskSize);
  tracker->blockSize = Endian_LoadLE32(header + kOffsetBlockSize);
  tracker->blockCount = Endian_LoadLE32(header + kOffsetBlockCount);
  char *text = UUID_ConvertToText(header + kOffsetChangeId);
  snprintf(tracker->changeId, sizeof tracker->changeId, "%s", text);
  free(text);
  tracker->currentSequence = Endian_LoadLE32(header + kOffsetCurrent);
  tracker->flushedSequence = tracker->currentSequence;
  tracker->lastChangeSequence = Endian_LoadLE32(header + kOffsetLastChange);
}

/* A new file in place of an invalid one: made under the temporary name and renamed over it. */
uint32_t Reinitialize(const char *name, const char *diskPath, uint64_t diskSize,
                      ChangeTracker **out) {
  std::string temporary = TempName(name);
  DeleteFile(temporary);
  ChangeTracker *tracker = nullptr;
  uint32_t code = CreateFile(temporary.c_str(), diskPath, diskSize, 0, &tracker);
  if (code != CTK_OK) {
    return code;
  }
  // The file made is moved by what the tracker holds of it: a file put at the temporary name
  // since is refused, and across file systems the copy is made from the held file.
  bool renamed = false;
  if (!ObjLib_JudgedMoveHeld(&tracker->file, temporary.c_str(), name, &renamed)) {
    Log(CTK_PREFIX "Failed to %s tracker file \"%s\".\n", "create", name);
    FileIO_Close(&tracker->file);
    DeleteFile(temporary);
    FreeTracker(tracker);
    return CTK_FILE_OPEN;
  }
  free(tracker->fileName);
  tracker->fileName = Util_SafeStrdup(name);
  *out = tracker;
  return CTK_OK;
}

uint32_t OpenFile(const char *name, const char *diskPath, bool queryOnly, uint64_t diskSize,
                  bool strict, ChangeTracker **out) {
  *out = nullptr;
  auto *tracker = new ChangeTracker;
  tracker->fileName = Util_SafeStrdup(name);
  tracker->queryOnly = queryOnly;
  uint32_t code = ReadHeader(tracker, name, queryOnly, strict);
  if (code == CTK_OK) {
    TakeHeaderFields(tracker);
    if (!queryOnly) {
      /* In use from now on: a crash leaves a file that a strict open refuses. */
      code = WriteHeader(tracker, false);
    }
    if (code == CTK_OK && tracker->diskSize != diskSize) {
      Log(CTK_PREFIX "Change tracking info size mismatch. Need re-init\n");
      tracker->unclean = true;
      code = CTK_INVALID;
    }
  }
  if (code == CTK_OK) {
    if (!queryOnly) {
      code = PushFreshSet(tracker);
      if (code != CTK_OK) {
        FreeTracker(tracker);
        return code;
      }
    }
    *out = tracker;
    return CTK_OK;
  }
  if (code == CTK_INVALID) {
    if (queryOnly) {
      Log(CTK_PREFIX "Change tracking info is unclean. Queries will fail.\n");
      tracker->unclean = true;
      *out = tracker;
      return CTK_OK;
    }
    Log(CTK_PREFIX "Re-initializing change tracking.\n");
    FreeTracker(tracker);
    return Reinitialize(name, diskPath, diskSize, out);
  }
  FreeTracker(tracker);
  return code;
}

/* Copies the whole of source's open file into the open file destination. */
uint32_t CopyContentInto(ChangeTracker *source, FileIODescriptor *destination) {
  int64_t length = FileIO_GetSize(&source->file);
  uint32_t code = length < 0 ? CTK_FILE_OPEN : CTK_OK;
  std::vector<uint8_t> buffer(kChunkEntries * kEntrySize);
  for (uint64_t offset = 0; code == CTK_OK && offset < static_cast<uint64_t>(length);) {
    size_t count = static_cast<size_t>(
        std::min<uint64_t>(buffer.size(), static_cast<uint64_t>(length) - offset));
    if (!FileIO_IsSuccess(FileIO_Pread(&source->file, buffer.data(), count, offset)) ||
        !FileIO_IsSuccess(FileIO_Pwrite(destination, buffer.data(), count, offset))) {
      code = CTK_FILE_OPEN;
    }
    offset += count;
  }
  if (code == CTK_OK && (!FileIO_Truncate(destination, static_cast<uint64_t>(length)) ||
                         FileIO_Sync(destination) != 0)) {
    code = CTK_FILE_OPEN;
  }
  return code;
}

/* Copies the whole of source's open file into the file at destinationName. */
uint32_t CopyFileContent(ChangeTracker *source, const char *destinationName) {
  FileIODescriptor destination;
  FileIO_Init(&destination);
  if (!FileIO_IsSuccess(
          JudgedOpen(&destination, destinationName, FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN))) {
    return CTK_FILE_OPEN;
  }
  uint32_t code = CopyContentInto(source, &destination);
  if (FileIO_Close(&destination) && code == CTK_OK) {
    code = CTK_FILE_OPEN;
  }
  return code;
}

/* ---- Reblocking. ---- */

/* Every factor old entries become one entry holding their largest label, rewritten in place:
 * new entry i lies at or before old entry i, so the writer never overtakes the reader. Returns the
 * number of new entries. */
uint32_t ReblockFile(ChangeTracker *tracker, uint64_t factor, uint32_t *newCount) {
  std::vector<uint8_t> output(kChunkEntries * kEntrySize);
  uint32_t outputCount = 0;
  uint32_t outputFirst = 0;
  uint32_t groupLabel = 0;
  uint64_t groupFill = 0;
  uint32_t writeError = CTK_OK;
  auto emit = [&](uint32_t label) {
    Endian_StoreLE32(output.data() + outputCount * kEntrySize, label);
    if (++outputCount == kChunkEntries) {
      if (writeError == CTK_OK) {
        writeError = TrackerFileIO(tracker, true, output.data(), outputCount * kEntrySize,
                                   EntryOffset(outputFirst));
      }
      outputFirst += outputCount;
      outputCount = 0;
    }
  };
  uint32_t code = ForEachChunk(
      tracker, tracker->blockCount, false, [&](uint32_t, uint8_t *bytes, uint32_t count) {
        for (uint32_t i = 0; i < count; i++) {
          groupLabel = std::max(groupLabel, Endian_LoadLE32(bytes + i * kEntrySize));
          if (++groupFill == factor) {
            emit(groupLabel);
            groupLabel = 0;
            groupFill = 0;
          }
        }
        return false;
      });
  if (code == CTK_OK && groupFill != 0) {
    emit(groupLabel);
  }
  if (code == CTK_OK) {
    code = writeError;
  }
  if (code == CTK_OK && outputCount != 0) {
    code = TrackerFileIO(tracker, true, output.data(), outputCount * kEntrySize,
                         EntryOffset(outputFirst));
  }
  *newCount = outputFirst + outputCount;
  return code;
}

/* A pending set's bits on the new geometry: block i becomes block i / factor. NULL when memory
 * runs out. */
BitVector *ReblockBits(const BitVector *bits, uint64_t factor, uint32_t newCount) {
  BitVector *reblocked = BitVector_Alloc(newCount);
  if (reblocked == nullptr) {
    return nullptr;
  }
  uint32_t position = 0;
  uint32_t runStart = 0;
  uint32_t runLength = 0;
  while (BitVector_NextExtent(bits, position, true, &runStart, &runLength)) {
    uint64_t first = runStart / factor;
    uint64_t last = (uint64_t{runStart} + runLength - 1) / factor;
    if (first < newCount) {
      last = std::min<uint64_t>(last, newCount - 1);
      BitVector_SetRange(reblocked, static_cast<uint32_t>(first),
                         static_cast<uint32_t>(last - first + 1));
    }
    position = runStart + runLength;
  }
  return reblocked;
}

}  // namespace

/* ---- The tracker. ---- */

uint32_t ChangeTracker_Create(const char *diskPath, uint64_t diskSize, uint64_t blockSize,
                              ChangeTracker **tracker) {
  if (diskPath == nullptr) {
    return CreateFile(nullptr, nullptr, diskSize, blockSize, tracker);
  }
  std::string name = TrackerFileName(diskPath);
  return CreateFile(name.c_str(), diskPath, diskSize, blockSize, tracker);
}

uint32_t ChangeTracker_Open(const char *name, const char *diskPath, bool queryOnly,
                            uint64_t diskSize, ChangeTracker **tracker) {
  return OpenFile(name, diskPath, queryOnly, diskSize, true, tracker);
}

uint32_t ChangeTracker_Close(ChangeTracker *tracker) {
  if (tracker == nullptr) {
    return CTK_OK;
  }
  uint32_t code = CTK_OK;
  {
    std::lock_guard<std::mutex> guard(tracker->lock);
    if (Flushes(tracker)) {
      code = FlushInt(tracker, true);
      if (code != CTK_OK) {
        Log(CTK_PREFIX "Could not flush change tracking info into file \"%s\".\n",
            tracker->fileName);
      }
    }
  }
  FreeTracker(tracker);
  return code;
}

uint32_t ChangeTracker_Unlink(ChangeTracker *tracker) {
  if (tracker == nullptr) {
    return CTK_OK;
  }
  uint32_t code = CTK_OK;
  if (FileIO_IsValid(&tracker->file)) {
    FileIO_Close(&tracker->file);
  }
  if (tracker->fileName != nullptr && ObjLib_JudgedUnlink(tracker->fileName) != 0 &&
      File_Exists(tracker->fileName)) {
    Log(CTK_PREFIX "Could not unlink tracking file \"%s\".\n", tracker->fileName);
    code = CTK_FILE_DELETE;
  }
  FreeTracker(tracker);
  return code;
}

uint32_t ChangeTracker_Flush(ChangeTracker *tracker, bool force) {
  if (!force && tracker->flushCountdown.fetch_sub(1, std::memory_order_relaxed) != 1) {
    return CTK_OK;
  }
  std::lock_guard<std::mutex> guard(tracker->lock);
  tracker->flushCountdown.store(kFlushInterval, std::memory_order_relaxed);
  if (!Flushes(tracker)) {
    return CTK_OK;
  }
  if (force) {
    Log(CTK_PREFIX "Forcing flush of change info for \"%s\".\n", tracker->fileName);
  } else {
    Log(CTK_PREFIX "Periodic flush was triggered for \"%s\".\n", tracker->fileName);
  }
  return FlushInt(tracker, false);
}

uint32_t ChangeTracker_RecordWrite(ChangeTracker *tracker, uint64_t startSector,
                                   uint64_t numSectors) {
  if (numSectors == 0) {
    return CTK_OK;
  }
  std::lock_guard<std::mutex> guard(tracker->lock);
  ChangeTrackerChangeSet *set = tracker->pending;
  if (set == nullptr) {
    return CTK_OK; /* query only */
  }
  BitVector *blocks = set->blocks;
  uint64_t first = startSector / set->blockSize;
  if (first >= blocks->numBits) {
    return CTK_OK;
  }
  uint64_t lastSector =
      numSectors - 1 > UINT64_MAX - startSector ? UINT64_MAX : startSector + numSectors - 1;
  uint64_t last = std::min<uint64_t>(lastSector / set->blockSize, blocks->numBits - 1);
  if (first == last) {
    uint32_t block = static_cast<uint32_t>(first);
    if (!BitVector_Test(blocks, block)) {
      BitVector_Set(blocks, block);
      set->changedBlocks++;
    }
  } else {
    set->changedBlocks += static_cast<uint32_t>(BitVector_AssignRange(
        blocks, static_cast<uint32_t>(first), static_cast<uint32_t>(last - first + 1), true));
  }
  return CTK_OK;
}

uint32_t ChangeTracker_Resize(ChangeTracker *tracker, uint64_t diskSize) {
  std::lock_guard<std::mutex> guard(tracker->lock);
  if (tracker->queryOnly) {
    /* Nothing is written for a query-only tracker: its file no longer describes the disk. */
    tracker->unclean = true;
    return CTK_OK;
  }
  bool withFile = Flushes(tracker);
  if (withFile) {
    uint32_t code = FlushInt(tracker, false);
    if (code != CTK_OK) {
      return code;
    }
    if (tracker->currentSequence == kNoSequence) {
      return CTK_INVALID_RANGE;
    }
  }
  uint64_t oldBlockSize = tracker->blockSize;
  uint64_t blockSize = oldBlockSize;
  while (MapTooLarge(diskSize, blockSize)) {
    blockSize *= 2;
  }
  if (blockSize > UINT32_MAX) {
    return CTK_MAP_TOO_LARGE;
  }
  uint64_t factor = blockSize / oldBlockSize;
  uint32_t blockCount = static_cast<uint32_t>(CeilDiv(diskSize, blockSize));

  /* Every pending set follows the tracker, so that no bit lies outside its vector and the sets'
   * blocks mean what the file's blocks mean. */
  std::vector<BitVector *> reblocked;
  for (ChangeTrackerChangeSet *set = tracker->pending; set != nullptr; set = set->next) {
    BitVector *bits = ReblockBits(set->blocks, factor, blockCount);
    if (bits == nullptr) {
      for (BitVector *done : reblocked) {
        BitVector_Free(done);
      }
      return CTK_NO_MEMORY;
    }
    reblocked.push_back(bits);
  }

  if (withFile && factor > 1) {
    uint32_t reblockedCount = 0;
    uint32_t code = ReblockFile(tracker, factor, &reblockedCount);
    /* Old entries beyond the rebuilt ones would read as labels of the new blocks. */
    if (code == CTK_OK &&
        !FileIO_Truncate(&tracker->file, FileLength(std::min(reblockedCount, blockCount)))) {
      code = CTK_FILE_IO;
    }
    if (code != CTK_OK) {
      Log(CTK_PREFIX "Reblocking change info failed: %s.\n", ChangeTracker_Err2String(code));
      for (BitVector *done : reblocked) {
        BitVector_Free(done);
      }
      /* The array is half rebuilt: a strict open refuses the file, which is in use. */
      tracker->unclean = true;
      return code;
    }
    Log(CTK_PREFIX "Resized change tracking block size from %Ld to %Ld\n",
        static_cast<long long>(oldBlockSize), static_cast<long long>(blockSize));
  }

  size_t index = 0;
  for (ChangeTrackerChangeSet *set = tracker->pending; set != nullptr; set = set->next) {
    BitVector_Free(set->blocks);
    set->blocks = reblocked[index++];
    set->changedBlocks = BitVector_Count(set->blocks);
    set->diskSize = diskSize;
    set->blockSize = blockSize;
  }
  tracker->diskSize = diskSize;
  tracker->blockSize = blockSize;
  tracker->blockCount = blockCount;
  if (!withFile) {
    return CTK_OK;
  }

  uint32_t previousFlushed = tracker->flushedSequence;
  tracker->currentSequence++;
  tracker->flushedSequence = tracker->currentSequence;
  tracker->lastChangeSequence = tracker->currentSequence;
  if (!FileIO_Truncate(&tracker->file, FileLength(blockCount))) {
    Log(CTK_PREFIX "Could not extend tracking info to %d, invalidating.\n",
        static_cast<int>(blockCount));
    tracker->unclean = true;
    return CTK_FILE_IO;
  }
  uint32_t code = WriteHeader(tracker, false);
  if (code != CTK_OK) {
    tracker->unclean = true;
    return code;
  }
  return StartFreshSet(tracker, previousFlushed, previousFlushed);
}

uint32_t ChangeTracker_GetChangeId(ChangeTracker *tracker, char changeId[CHANGE_TRACKER_ID_SIZE],
                                   uint32_t *sequence) {
  std::lock_guard<std::mutex> guard(tracker->lock);
  if (tracker->unclean) {
    return CTK_INVALID;
  }
  if (changeId != nullptr) {
    memcpy(changeId, tracker->changeId, CHANGE_TRACKER_ID_SIZE);
  }
  if (sequence != nullptr) {
    *sequence = tracker->flushedSequence;
  }
  return CTK_OK;
}

uint32_t ChangeTracker_BumpEpoch(ChangeTracker *tracker, uint32_t count) {
  std::lock_guard<std::mutex> guard(tracker->lock);
  uint32_t sum = tracker->currentSequence + count;
  if (sum < tracker->currentSequence || sum == kNoSequence) {
    return CTK_INVALID_RANGE;
  }
  tracker->currentSequence = sum;
  return CTK_OK;
}

uint32_t ChangeTracker_PushChangeSet(ChangeTracker *tracker, ChangeTrackerChangeSet *set,
                                     char changeId[CHANGE_TRACKER_ID_SIZE], uint32_t *sequence) {
  std::lock_guard<std::mutex> guard(tracker->lock);
  uint32_t code = CTK_OK;
  if (set == nullptr) {
    ChangeTrackerChangeSet *fresh = AllocSetFor(tracker);
    if (fresh == nullptr) {
      return CTK_NO_MEMORY;
    }
    code = PushSet(tracker, fresh);
    if (code != CTK_OK) {
      ChangeTracker_FreeChangeSet(fresh);
      return code;
    }
    set = fresh;
  } else {
    if (!SameGeometry(set, tracker)) {
      return CTK_INVALID_RANGE;
    }
    code = PushSet(tracker, set);
    if (code != CTK_OK) {
      return code;
    }
  }
  if (changeId != nullptr) {
    memcpy(changeId, tracker->changeId, CHANGE_TRACKER_ID_SIZE);
  }
  if (sequence != nullptr) {
    *sequence = set->sequence;
  }
  return CTK_OK;
}

uint32_t ChangeTracker_GetChanges(ChangeTracker *tracker, const char *changeId, uint32_t from,
                                  uint32_t to, ChangeTrackerChangeSet **changes) {
  *changes = nullptr;
  std::lock_guard<std::mutex> guard(tracker->lock);
  if (tracker->unclean) {
    return CTK_INVALID;
  }
  if (changeId == nullptr || strncmp(changeId, tracker->changeId, CHANGE_TRACKER_ID_SIZE) != 0) {
    return CTK_UUID_MISMATCH;
  }
  if (to < from) {
    return CTK_INVALID_RANGE;
  }
  if (from == 0 && (Endian_LoadLE32(tracker->header + kOffsetFlags) & kFlagKnownSinceZero) == 0) {
    return CTK_UNKNOWN_EPOCH;
  }
  ChangeTrackerChangeSet *answer = AllocSetFor(tracker);
  if (answer == nullptr) {
    return CTK_NO_MEMORY;
  }
  answer->sequence = from;
  answer->upperSequence = to;
  if (from < tracker->flushedSequence && tracker->fileName != nullptr &&
      FileIO_IsValid(&tracker->file)) {
    uint32_t code = ForEachChunk(tracker, tracker->blockCount, false,
                                 [&](uint32_t first, uint8_t *bytes, uint32_t count) {
                                   for (uint32_t i = 0; i < count; i++) {
                                     uint32_t label = Endian_LoadLE32(bytes + i * kEntrySize);
                                     if (label > from && label <= to) {
                                       BitVector_Set(answer->blocks, first + i);
                                       answer->changedBlocks++;
                                     }
                                   }
                                   return false;
                                 });
    if (code != CTK_OK) {
      ChangeTracker_FreeChangeSet(answer);
      return code;
    }
  }
  if (to >= tracker->flushedSequence) {
    const ChangeTrackerChangeSet *newer = nullptr;
    for (ChangeTrackerChangeSet *set = tracker->pending; set != nullptr;
         newer = set, set = set->next) {
      if (set->sequence >= to) {
        continue;
      }
      if (LabelOf(tracker, newer) <= from) {
        break;
      }
      FoldInto(set, answer);
    }
  }
  *changes = answer;
  return CTK_OK;
}

uint32_t ChangeTracker_CommitChangeSet(ChangeTracker *tracker, const char *changeId,
                                       uint32_t sequence) {
  std::lock_guard<std::mutex> guard(tracker->lock);
  if (changeId == nullptr || strncmp(changeId, tracker->changeId, CHANGE_TRACKER_ID_SIZE) != 0) {
    return CTK_UUID_MISMATCH;
  }
  ChangeTrackerChangeSet *newer = nullptr;
  ChangeTrackerChangeSet *set = FindSet(tracker, sequence, &newer);
  if (set == nullptr) {
    return CTK_UNKNOWN_EPOCH;
  }
  if (newer == nullptr && set->next == nullptr) {
    /* The only set collects the writes: a fresh one takes over before it goes. */
    uint32_t code = PushFreshSet(tracker);
    if (code != CTK_OK) {
      return code;
    }
    newer = tracker->pending;
  }
  /* Unflushed changes go to the next older set, or to the newer one when there is none older:
   * dropping them would leave them out of the file and out of every later query. */
  RetireSet(tracker, set, LabelOf(tracker, newer), set->next != nullptr ? set->next : newer);
  if (newer != nullptr) {
    newer->next = set->next;
  } else {
    tracker->pending = set->next;
  }
  ChangeTracker_FreeChangeSet(set);
  return CTK_OK;
}

uint32_t ChangeTracker_TakeChangeSet(ChangeTracker *tracker, const char *changeId,
                                     uint32_t sequence, ChangeTrackerChangeSet **changes) {
  *changes = nullptr;
  std::lock_guard<std::mutex> guard(tracker->lock);
  if (changeId == nullptr || strncmp(changeId, tracker->changeId, CHANGE_TRACKER_ID_SIZE) != 0) {
    return CTK_UUID_MISMATCH;
  }
  ChangeTrackerChangeSet *newer = nullptr;
  ChangeTrackerChangeSet *set = FindSet(tracker, sequence, &newer);
  if (set == nullptr) {
    return CTK_UNKNOWN_EPOCH;
  }
  /* The fresh set is made first, so that a failure leaves the tracker as it was. */
  ChangeTrackerChangeSet *fresh = AllocSetFor(tracker);
  if (fresh == nullptr) {
    return CTK_NO_MEMORY;
  }
  if (tracker->currentSequence == kNoSequence) {
    ChangeTracker_FreeChangeSet(fresh);
    return CTK_INVALID_RANGE;
  }
  RetireSet(tracker, set, LabelOf(tracker, newer), set->next);
  DetachWithNewer(tracker, set);
  PushSet(tracker, fresh);
  *changes = set;
  return CTK_OK;
}

uint32_t ChangeTracker_Merge(ChangeTracker *source, uint32_t from, ChangeTracker *destination) {
  char sourceId[CHANGE_TRACKER_ID_SIZE];
  {
    std::lock_guard<std::mutex> guard(source->lock);
    memcpy(sourceId, source->changeId, sizeof sourceId);
  }
  ChangeTrackerChangeSet *changes = nullptr;
  uint32_t code = ChangeTracker_GetChanges(source, sourceId, from, CHANGE_TRACKER_LATEST, &changes);
  if (code != CTK_OK) {
    Log(CTK_PREFIX "Could not compute changes in preparation for merge: %s.\n",
        ChangeTracker_Err2String(code));
    return code;
  }
  Log(CTK_PREFIX "ChangeTracker_Merge: Merging %u changes.\n", changes->changedBlocks);
  std::lock_guard<std::mutex> guard(destination->lock);
  if (!SameGeometry(changes, destination)) {
    /* The same sectors on the destination's blocks. */
    ChangeTrackerChangeSet *mapped = AllocSetFor(destination);
    if (mapped == nullptr) {
      ChangeTracker_FreeChangeSet(changes);
      return CTK_NO_MEMORY;
    }
    uint64_t position = 0;
    while (position < changes->diskSize) {
      ChangeTrackerArea areas[64];
      uint32_t numAreas = 0;
      uint64_t covered = 0;
      ChangeTracker_GetChangedAreas(changes, position, 64, areas, &numAreas, &covered);
      for (uint32_t i = 0; i < numAreas; i++) {
        ChangeTrackerArea area = areas[i];
        if (area.startSector < mapped->diskSize) {
          area.length = std::min(area.length, mapped->diskSize - area.startSector);
          ChangeTracker_MarkAreas(mapped, &area, 1, true);
        }
      }
      if (numAreas == 0 || covered == 0) {
        break;
      }
      position += covered;
    }
    ChangeTracker_FreeChangeSet(changes);
    changes = mapped;
  }
  changes->unflushedChanges = 0;
  changes->upperSequence = 0;
  code = PushSet(destination, changes);
  if (code != CTK_OK) {
    Log(CTK_PREFIX "Could not apply merged changes to destination disk: %s.\n",
        ChangeTracker_Err2String(code));
    ChangeTracker_FreeChangeSet(changes);
    return code;
  }
  /* Folded into the set that collects the destination's writes. */
  ChangeTrackerChangeSet *older = changes->next;
  RetireSet(destination, changes, destination->currentSequence, older);
  destination->pending = older;
  if (older == nullptr) {
    /* Nothing collected writes before (a query-only tracker): the set stays. */
    destination->pending = changes;
    return CTK_OK;
  }
  ChangeTracker_FreeChangeSet(changes);
  return CTK_OK;
}

uint32_t ChangeTracker_GetChangedAreas(const ChangeTrackerChangeSet *changes, uint64_t startSector,
                                       uint32_t maxAreas, ChangeTrackerArea *areas,
                                       uint32_t *numAreas, uint64_t *sectorsCovered) {
  *numAreas = 0;
  *sectorsCovered = 0;
  if (startSector >= changes->diskSize) {
    return CTK_PAST_END;
  }
  uint64_t blockSize = changes->blockSize;
  uint64_t block = startSector / blockSize;
  uint64_t stop = startSector;
  uint32_t found = 0;
  for (;;) {
    if (found == maxAreas) {
      break;
    }
    uint32_t runStart = 0;
    uint32_t runLength = 0;
    if (block >= changes->blocks->numBits ||
        !BitVector_NextExtent(changes->blocks, static_cast<uint32_t>(block), true, &runStart,
                              &runLength)) {
      stop = changes->diskSize;
      break;
    }
    uint64_t areaStart = runStart * blockSize;
    uint64_t areaEnd = std::min((uint64_t{runStart} + runLength) * blockSize, changes->diskSize);
    areas[found++] = {areaStart, areaEnd - areaStart};
    block = uint64_t{runStart} + runLength;
    stop = areaEnd;
  }
  *numAreas = found;
  *sectorsCovered = stop > startSector ? stop - startSector : 0;
  return CTK_OK;
}

uint32_t ChangeTracker_MarkAreas(ChangeTrackerChangeSet *changes, const ChangeTrackerArea *areas,
                                 uint32_t numAreas, bool set) {
  for (uint32_t i = 0; i < numAreas; i++) {
    const ChangeTrackerArea &area = areas[i];
    if (area.startSector > changes->diskSize ||
        area.length > changes->diskSize - area.startSector) {
      return CTK_PAST_END;
    }
  }
  uint64_t blockSize = changes->blockSize;
  uint64_t numBits = changes->blocks->numBits;
  for (uint32_t i = 0; i < numAreas; i++) {
    uint64_t start = areas[i].startSector;
    uint64_t end = start + areas[i].length;
    if (areas[i].length == 0) {
      continue;
    }
    uint64_t first;
    uint64_t last; /* exclusive */
    if (set) {
      first = start / blockSize;
      last = CeilDiv(end, blockSize);
    } else {
      first = CeilDiv(start, blockSize);
      last = end == changes->diskSize ? CeilDiv(end, blockSize) : end / blockSize;
    }
    last = std::min(last, numBits);
    if (first >= last) {
      continue;
    }
    int32_t change = BitVector_AssignRange(changes->blocks, static_cast<uint32_t>(first),
                                           static_cast<uint32_t>(last - first), set);
    changes->changedBlocks =
        static_cast<uint32_t>(static_cast<int64_t>(changes->changedBlocks) + change);
  }
  return CTK_OK;
}

uint32_t ChangeTracker_UnionChanges(ChangeTrackerChangeSet *source,
                                    ChangeTrackerChangeSet *destination) {
  if (source->blockSize != destination->blockSize) {
    return CTK_INVALID_RANGE;
  }
  FoldInto(source, destination);
  return CTK_OK;
}

void ChangeTracker_FreeChangeSet(ChangeTrackerChangeSet *changes) {
  if (changes == nullptr) {
    return;
  }
  BitVector_Free(changes->blocks);
  free(changes);
}

uint32_t ChangeTracker_Rename(ChangeTracker *tracker, const char *newDiskPath, bool overwrite) {
  std::lock_guard<std::mutex> guard(tracker->lock);
  if (tracker->fileName == nullptr) {
    return CTK_OK;
  }
  std::string newName = TrackerFileName(newDiskPath);
  if (newName == tracker->fileName) {
    return CTK_OK;
  }
  if (!overwrite && File_Exists(newName.c_str())) {
    return CTK_TARGET_EXISTS;
  }
  bool renamed = false;
  if (FileIO_IsValid(&tracker->file)) {
    // The open file is what moves; across file systems the tracker then holds the copy made.
    if (!ObjLib_JudgedMoveHeld(&tracker->file, tracker->fileName, newName.c_str(), &renamed)) {
      return CTK_RENAME;
    }
  } else if (!ObjLib_JudgedMove(tracker->fileName, newName.c_str(), &renamed)) {
    return CTK_RENAME;
  }
  free(tracker->fileName);
  tracker->fileName = Util_SafeStrdup(newName.c_str());
  return CTK_OK;
}

uint32_t ChangeTracker_Copy(ChangeTracker *tracker, const char *newDiskPath, ChangeTracker **copy) {
  *copy = nullptr;
  std::lock_guard<std::mutex> guard(tracker->lock);
  if (Flushes(tracker)) {
    uint32_t code = FlushInt(tracker, false);
    if (code != CTK_OK) {
      return code;
    }
  }
  std::string newName = TrackerFileName(newDiskPath);
  if (File_Exists(newName.c_str())) {
    return CTK_TARGET_EXISTS;
  }
  if (!FileIO_IsValid(&tracker->file)) {
    return CreateFile(newName.c_str(), newDiskPath, tracker->diskSize, tracker->blockSize, copy);
  }
  if (DivuVov_IsFailure(DivuVov_CreateObjectFile(newName.c_str(), newDiskPath))) {
    return CTK_FILE_OPEN;
  }
  uint32_t code = CopyFileContent(tracker, newName.c_str());
  if (code == CTK_OK) {
    code = OpenFile(newName.c_str(), newDiskPath, false, tracker->diskSize, false, copy);
  }
  if (code != CTK_OK) {
    DeleteFile(newName);
  }
  return code;
}

uint32_t ChangeTracker_CreateForNewDisk(ChangeTracker *tracker, const char *newDiskPath,
                                        bool create, bool resume, ChangeTracker **newTracker) {
  *newTracker = nullptr;
  std::string newName = TrackerFileName(newDiskPath);
  uint64_t diskSize = 0;
  uint64_t blockSize = 0;
  bool withFile = false;
  {
    std::lock_guard<std::mutex> guard(tracker->lock);
    diskSize = tracker->diskSize;
    blockSize = tracker->blockSize;
    withFile = tracker->fileName != nullptr;
  }
  if (!withFile) {
    if (resume) {
      DeleteFile(newName);
    }
    return CTK_OK;
  }
  if (resume) {
    return OpenFile(newName.c_str(), newDiskPath, false, diskSize, false, newTracker);
  }
  if (create) {
    return CreateFile(newName.c_str(), newDiskPath, diskSize, blockSize, newTracker);
  }
  return CTK_OK;
}

uint32_t ChangeTracker_EndCombine(ChangeTracker *tracker, ChangeTracker *other, bool success) {
  Log(CTK_PREFIX "End Combine\n");
  if (FileIO_IsValid(&tracker->file)) {
    FileIO_Close(&tracker->file);
  }
  uint32_t code = CTK_OK;
  std::string temporary;
  // The file made under the temporary name is held from its open on: it is filled, marked and
  // moved through that descriptor, so a file put at the temporary's name since is never taken.
  ChangeTracker *made = nullptr;
  if (success && tracker->fileName != nullptr && other != nullptr) {
    temporary = TempName(tracker->fileName);
    DeleteFile(temporary);
    made = new ChangeTracker;
    if (DivuVov_IsFailure(DivuVov_CreateObjectFile(temporary.c_str(), tracker->fileName)) ||
        !FileIO_IsSuccess(
            JudgedOpen(&made->file, temporary.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN)) ||
        !LoneRegularFile(&made->file)) {
      code = CTK_FILE_OPEN;
    } else {
      std::lock_guard<std::mutex> guard(other->lock);
      if (Flushes(other)) {
        code = FlushInt(other, false);
      }
      if (code == CTK_OK) {
        code = FileIO_IsValid(&other->file) ? CopyContentInto(other, &made->file) : CTK_FILE_OPEN;
      }
    }
    if (code == CTK_OK) {
      Log(CTK_PREFIX "resuming %s\n", temporary.c_str());
      code = ReadOpenHeader(made, temporary.c_str(), false);
      if (code == CTK_OK) {
        TakeHeaderFields(made);
        code = WriteHeader(made, true);
      }
    }
    if (code == CTK_OK) {
      // The old file is replaced in one step, never deleted first; a link at the name is
      // replaced as the link.
      Log(CTK_PREFIX "Renaming: %s -> %s\n", temporary.c_str(), tracker->fileName);
      bool renamed = false;
      if (ObjLib_JudgedMoveHeld(&made->file, temporary.c_str(), tracker->fileName, &renamed)) {
        temporary.clear();
      } else {
        code = CTK_FILE_OPEN;
      }
    }
  }
  if (!temporary.empty() && (made == nullptr || !FileIO_IsValid(&made->file) ||
                             JudgedNameShows(temporary.c_str(), &made->file))) {
    Log(CTK_PREFIX "Attempting unlink of %s\n", temporary.c_str());
    DeleteFile(temporary);
  }
  FreeTracker(made);
  FreeTracker(tracker);
  return code;
}

uint64_t ChangeTracker_GetBlockSize(const ChangeTracker *tracker) {
  return tracker->blockSize;
}

const char *ChangeTracker_GetFileName(const ChangeTracker *tracker) {
  return tracker->fileName;
}

uint64_t ChangeTrackerGetDiskSize(ChangeTracker *tracker) {
  std::lock_guard<std::mutex> guard(tracker->lock);
  return tracker->diskSize;
}

uint32_t ChangeTrackerCompare(ChangeTracker *tracker, ChangeTracker *other, uint32_t sequence) {
  char id[CHANGE_TRACKER_ID_SIZE];
  uint64_t diskSize = 0;
  uint32_t current = 0;
  {
    std::lock_guard<std::mutex> guard(tracker->lock);
    memcpy(id, tracker->changeId, sizeof id);
    diskSize = tracker->diskSize;
    current = tracker->currentSequence;
  }
  std::lock_guard<std::mutex> guard(other->lock);
  if (memcmp(id, other->changeId, sizeof id) != 0) {
    return CTK_UUID_MISMATCH;
  }
  if (diskSize != other->diskSize) {
    return CTK_DISK_SIZE_MISMATCH;
  }
  if (sequence > current || sequence > other->currentSequence) {
    return CTK_UNKNOWN_EPOCH;
  }
  return CTK_OK;
}

std::string ChangeTrackerFileName(const char *diskPath) {
  return TrackerFileName(diskPath);
}
