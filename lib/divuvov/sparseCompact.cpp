/*
 * Making a sparse file smaller or better ordered: defragment and shrink by copying every grain
 * into a fresh file in disk-sector order, in-place shrink that drops all-zero grains and moves
 * the last grains into the holes, and dropping the grains of chunks no longer needed.
 *
 * All of them work on the file rather than through the data path: the extent's tables are
 * written out first, its table caches dropped, and once the file is done the open extent takes
 * up the file's new state. A copy is written to a temporary file beside the old one, synced and
 * renamed over it, so a crash or a cancel at any moment leaves either the old file or the new
 * one, whole. In place, a grain is written to its new place before its table entry points
 * there, and the file is cut only after every entry is final.
 */
#include "sparseCompact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bitvector.h"
#include "divuVovInt.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "memaligned.h"
#include "sparseExtentInt.h"
#include "util.h"

#define SPARSE_PREFIX "DIVUVOV-SPARSE: "

namespace {

constexpr uint64_t kSector = 512;

/* One allocated grain: where its table entry is and where its data lies. */
struct Grain {
  uint64_t table;
  uint32_t entry;
  uint64_t sector; /* in the file */
};

/* What the file holds about its grains. */
struct Layout {
  uint64_t grainSectors;
  uint32_t entriesPerTable;
  uint64_t tableSectors;
  std::vector<uint32_t> directory; /* table sectors, 0: none */
  std::vector<uint32_t> redundant; /* empty without redundant tables */
  std::vector<std::vector<uint32_t>> tables;
  std::vector<Grain> grains; /* entries of 2 and above, in table order */
};

/* The extents being rewritten, each with the flag a cancel sets. */
struct RunningRewrite {
  Extent *extent;
  std::atomic<bool> *cancel;
};
std::mutex runningLock;
std::vector<RunningRewrite> running;

/* Lists an extent as being rewritten while it lives. */
class RewriteScope {
 public:
  explicit RewriteScope(Extent *extent) {
    std::lock_guard<std::mutex> guard(runningLock);
    running.push_back({extent, &cancel_});
  }
  ~RewriteScope() {
    std::lock_guard<std::mutex> guard(runningLock);
    std::erase_if(running, [this](const RunningRewrite &r) { return r.cancel == &cancel_; });
  }
  RewriteScope(const RewriteScope &) = delete;
  RewriteScope &operator=(const RewriteScope &) = delete;

 private:
  std::atomic<bool> cancel_{false};
};

/* Whether the caller's progress record or a cancel of the extent's rewrite asks to stop. */
bool StopAsked(const SparseOpenExtent *open, const DivuVovProgress *progress) {
  if (progress != nullptr && progress->cancelled) {
    return true;
  }
  std::lock_guard<std::mutex> guard(runningLock);
  for (const RunningRewrite &r : running) {
    if (r.extent == &open->sparse.extent && r.cancel->load()) {
      return true;
    }
  }
  return false;
}

const char *NameOf(const SparseExtent *sparse) {
  return sparse->fileName != nullptr ? sparse->fileName : "";
}

DivuVovError ReadDirectory(SparseExtent *sparse, bool redundant, std::vector<uint32_t> *out) {
  uint64_t numTables = SparseExtentNumGTs(sparse);
  size_t bytes = (numTables * 4 + kSector - 1) / kSector * kSector;
  auto *buffer = static_cast<uint8_t *>(Aligned_Calloc(1, bytes));
  DivuVovError error = SparseExtentReadGD(sparse, redundant, buffer);
  out->resize(numTables);
  for (uint64_t i = 0; i < numTables; i++) {
    uint32_t value;
    memcpy(&value, buffer + i * 4, 4);
    (*out)[i] = value;
  }
  Aligned_Free(buffer);
  return error;
}

/* Reads directory and tables from the file (the extent's dirty tables were written first). */
DivuVovError ReadLayout(SparseExtent *sparse, Layout *layout) {
  layout->grainSectors = SparseExtentGrainSize(sparse);
  layout->entriesPerTable = SparseExtentGTEsPerGT(sparse);
  size_t tableBytes = SparseExtentGTBytes(sparse);
  layout->tableSectors = (tableBytes + kSector - 1) / kSector;
  DivuVovError error = ReadDirectory(sparse, false, &layout->directory);
  if (DivuVov_IsSuccess(error) && (sparse->header.flags & SPARSE_FLAG_REDUNDANT) != 0) {
    error = ReadDirectory(sparse, true, &layout->redundant);
  }
  uint64_t numTables = layout->directory.size();
  layout->tables.assign(numTables, {});
  auto *buffer = static_cast<uint8_t *>(Aligned_Calloc(1, layout->tableSectors * kSector));
  for (uint64_t t = 0; t < numTables && DivuVov_IsSuccess(error); t++) {
    if (layout->directory[t] == 0) {
      continue;
    }
    error = SparseExtentReadGT(sparse, layout->directory[t], buffer);
    std::vector<uint32_t> &table = layout->tables[t];
    table.resize(layout->entriesPerTable);
    memcpy(table.data(), buffer, layout->entriesPerTable * 4);
    for (uint32_t e = 0; e < layout->entriesPerTable; e++) {
      if (table[e] >= 2) {
        layout->grains.push_back({t, e, table[e]});
      }
    }
  }
  Aligned_Free(buffer);
  if (DivuVov_IsFailure(error)) {
    Log(SPARSE_PREFIX "%s: could not iterate GTEs\n", "SparseExtentLookupInfoInit");
  }
  return error;
}

/* The first sector after every table of the file, primary and redundant. */
uint64_t EndOfTables(const Layout &layout) {
  uint64_t end = 0;
  for (const std::vector<uint32_t> *directory : {&layout.directory, &layout.redundant}) {
    for (uint32_t sector : *directory) {
      if (sector != 0) {
        end = std::max<uint64_t>(end, sector + layout.tableSectors);
      }
    }
  }
  return end;
}

/* The kinds of file these operations rewrite: plain sparse files open for I/O and writing. */
DivuVovError CheckRewritable(SparseOpenExtent *open, const char *what) {
  SparseExtent *sparse = &open->sparse;
  if (sparse->isLegacy) {
    Log("DIVUVOV-SPARSE:Shrink: \"%s\": in-place shrink not supported for legacy disks.\n",
        NameOf(sparse));
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  if ((sparse->header.flags & (SPARSE_FLAG_MARKERS | SPARSE_FLAG_COMPRESSED)) != 0) {
    Log(SPARSE_PREFIX "%s: \"%s\": stream-optimized files are not rewritten.\n", what,
        NameOf(sparse));
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  if (!open->forIO || !open->writable || sparse->objHandle == 0) {
    return Fail(DIVUVOV_RDONLY);
  }
  return Success();
}

/* Writes out the extent's tables and drops its caches before the file changes under them. */
DivuVovError Quiesce(SparseOpenExtent *open) {
  DivuVovError error = SparseExtentFlush(open);
  if (DivuVov_IsSuccess(error)) {
    SparseExtentFreeGrainMD(open);
  }
  return error;
}

/* The open extent takes up its file's state again, after the file changed. */
DivuVovError Resume(SparseOpenExtent *open) {
  SparseExtent *sparse = &open->sparse;
  DivuVovError error = SparseExtentReadHeader(sparse->objHandle, &sparse->header);
  uint64_t size = 0;
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_MakeErrorFromObjLib(ObjLib_GetSize(sparse->objHandle, &size));
  }
  if (DivuVov_IsSuccess(error)) {
    open->openFileSizeBytes = size;
    sparse->endOfDataSector = size / kSector;
    sparse->preallocatedTo = 0;
    if (sparse->grainMD == nullptr) {
      error = SparseExtentInitGrainMD(open);
    }
  }
  if (DivuVov_IsFailure(error)) {
    Log(SPARSE_PREFIX "\"%s\": could not take up the rewritten file: %s (%d).\n", NameOf(sparse),
        DivuVov_Err2String(error), static_cast<int>(error));
  }
  return error;
}

bool IsZero(const uint8_t *bytes, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

/* Sets a table entry in the file, primary and redundant copy. */
DivuVovError SetEntry(SparseExtent *sparse, Layout &layout, const Grain &grain, uint32_t value) {
  layout.tables[grain.table][grain.entry] = value;
  DivuVovError error = Success();
  if (!layout.redundant.empty() && layout.redundant[grain.table] != 0) {
    error = SparseExtentWriteBytes(
        sparse->objHandle, layout.redundant[grain.table] * kSector + grain.entry * 4ULL, &value, 4);
  }
  if (DivuVov_IsSuccess(error)) {
    error = SparseExtentWriteBytes(
        sparse->objHandle, layout.directory[grain.table] * kSector + grain.entry * 4ULL, &value, 4);
  }
  return error;
}

/*
 * In-place compaction: grains that drop() rejects leave holes, which the last kept grains fill;
 * then the file is cut after the last grain kept.
 */
template <typename Drop>
DivuVovError CompactInPlace(SparseOpenExtent *open, DivuVovProgress *progress, const char *what,
                            Drop drop) {
  SparseExtent *sparse = &open->sparse;
  Layout layout;
  DivuVovError error = ReadLayout(sparse, &layout);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  std::vector<Grain> &grains = layout.grains;
  std::sort(grains.begin(), grains.end(),
            [](const Grain &a, const Grain &b) { return a.sector < b.sector; });
  size_t grainBytes = layout.grainSectors * kSector;
  auto *buffer = static_cast<uint8_t *>(Aligned_Malloc(grainBytes));
  std::vector<bool> dropped(grains.size(), false);
  auto readGrain = [&](size_t index) {
    DivuVovError result = SparseExtentReadBytes(sparse->objHandle, grains[index].sector * kSector,
                                                buffer, grainBytes);
    if (DivuVov_IsFailure(result)) {
      Log(SPARSE_PREFIX "%s: Could not read grain %d in \"%s\": %s (%d).\n", what,
          static_cast<int>(index), NameOf(sparse), DivuVov_Err2String(result),
          static_cast<int>(result));
    }
    return result;
  };
  /* Whether the grain goes; a dropped grain's entry is cleared at once. */
  auto test = [&](size_t index, bool *goes) {
    *goes = false;
    DivuVovError result = drop(index, grains[index], goes);
    if (DivuVov_IsSuccess(result) && *goes) {
      dropped[index] = true;
      result = SetEntry(sparse, layout, grains[index], 0);
    }
    DivuVov_ProgressUpdate(progress, grainBytes);
    return result;
  };
  size_t low = 0;
  size_t high = grains.size();
  /* A stop leaves every grain where its entry points; the cut below spares them all. */
  while (low < high && DivuVov_IsSuccess(error) && !StopAsked(open, progress)) {
    bool goes = false;
    error = test(low, &goes);
    if (DivuVov_IsFailure(error) || !goes) {
      low++;
      continue;
    }
    uint64_t hole = grains[low].sector;
    low++;
    while (low < high && DivuVov_IsSuccess(error)) {
      high--;
      error = test(high, &goes);
      if (DivuVov_IsFailure(error) || goes) {
        continue;
      }
      /* The data first, then the entry: either points at whole data. */
      error = readGrain(high);
      if (DivuVov_IsSuccess(error)) {
        error = SparseExtentWriteBytes(sparse->objHandle, hole * kSector, buffer, grainBytes);
        if (DivuVov_IsFailure(error)) {
          Log(SPARSE_PREFIX "%s: Could not write grain %d in \"%s\": %s (%d).\n", what,
              static_cast<int>(high), NameOf(sparse), DivuVov_Err2String(error),
              static_cast<int>(error));
        }
      }
      if (DivuVov_IsSuccess(error)) {
        error = SetEntry(sparse, layout, grains[high], static_cast<uint32_t>(hole));
        grains[high].sector = hole;
      }
      break;
    }
  }
  Aligned_Free(buffer);
  /* Cut after the last grain still in use and after every table. */
  uint64_t end = std::max<uint64_t>(sparse->header.overHead, EndOfTables(layout));
  for (size_t i = 0; i < grains.size(); i++) {
    if (!dropped[i]) {
      end = std::max(end, grains[i].sector + layout.grainSectors);
    }
  }
  if (DivuVov_IsSuccess(error)) {
    ObjLibError truncated = ObjLib_Truncate(sparse->objHandle, end * kSector);
    if (!ObjLib_IsSuccess(truncated)) {
      error = DivuVov_MakeErrorFromObjLib(truncated);
      Log(SPARSE_PREFIX "%s: Could not truncate extent \"%s\": %s (%" PRIx64 ").\n", what,
          NameOf(sparse), DivuVov_Err2String(error), static_cast<uint64_t>(error));
    }
  }
  return error;
}

/*
 * Copy into a temporary file.
 */

DivuVovError ErrnoError(int number) {
  return DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(number));
}

DivuVovError WriteAll(int fd, const void *buffer, size_t length, uint64_t offset) {
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  while (length != 0) {
    ssize_t n = pwrite(fd, bytes, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return ErrnoError(n < 0 ? errno : ENOSPC);
    }
    bytes += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return Success();
}

DivuVovError SyncDirectoryOf(const std::string &path) {
  std::string directory =
      path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  int fd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return ErrnoError(errno);
  }
  int result = fsync(fd);
  int number = errno;
  close(fd);
  return result == 0 ? Success() : ErrnoError(number);
}

/* Whether the file system of path's directory has room for bytes more. */
bool HasRoom(const std::string &path, uint64_t bytes) {
  std::string directory = path.substr(0, path.find_last_of('/'));
  struct statvfs fs;
  if (statvfs(directory.empty() ? "." : directory.c_str(), &fs) != 0) {
    return true; /* unknown: the writes will tell */
  }
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= bytes;
}

/* Writes the new file: the old file's metadata area, then every kept grain in table order, the
 * tables pointing at the new places, and the header. */
DivuVovError WriteCopy(SparseOpenExtent *open, Layout &layout, int fd, bool shrink, bool hasParent,
                       DivuVovProgress *progress) {
  SparseExtent *sparse = &open->sparse;
  SparseExtentHeader header = sparse->header;
  uint64_t prefix = header.overHead * kSector;
  size_t grainBytes = layout.grainSectors * kSector;
  size_t chunk = std::max<size_t>(grainBytes, 1 << 20);
  auto *buffer = static_cast<uint8_t *>(Aligned_Malloc(chunk));
  DivuVovError error = Success();
  for (uint64_t at = 0; at < prefix && DivuVov_IsSuccess(error); at += chunk) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, prefix - at));
    error = SparseExtentReadBytes(sparse->objHandle, at, buffer, n);
    if (DivuVov_IsSuccess(error)) {
      error = WriteAll(fd, buffer, n, at);
    }
  }
  /* A shrunk child marks its zero grains so that they hide the parent's data; a base disk has
   * no parent to hide, and its zeroed entries become plain unallocated ones. */
  if (shrink && hasParent) {
    header.flags |= SPARSE_FLAG_ZEROED_GTE;
  } else if (shrink && (header.flags & SPARSE_FLAG_ZEROED_GTE) != 0) {
    header.flags &= ~static_cast<uint32_t>(SPARSE_FLAG_ZEROED_GTE);
    Log(SPARSE_PREFIX "Removed MAGIC_GTE from older sparse base disk.\n");
  }
  header.version = std::max(header.version, Sparse_VersionFromFlags(header.flags));
  bool zeroedEntries = (header.flags & SPARSE_FLAG_ZEROED_GTE) != 0;
  if (shrink && !zeroedEntries) {
    for (std::vector<uint32_t> &table : layout.tables) {
      std::replace(table.begin(), table.end(), 1u, 0u);
    }
  }
  uint64_t next = std::max<uint64_t>(header.overHead, EndOfTables(layout));
  /* The old file's order of disk sectors is the table order. */
  for (const Grain &grain : layout.grains) {
    if (DivuVov_IsFailure(error)) {
      break;
    }
    if (StopAsked(open, progress)) {
      error = Fail(DIVUVOV_CANCELLED);
      break;
    }
    error = SparseExtentReadBytes(sparse->objHandle, grain.sector * kSector, buffer, grainBytes);
    uint32_t &entry = layout.tables[grain.table][grain.entry];
    if (DivuVov_IsSuccess(error) && shrink && sparse->sectorKey == nullptr &&
        IsZero(buffer, grainBytes)) {
      entry = zeroedEntries ? 1 : 0;
    } else if (DivuVov_IsSuccess(error)) {
      error = WriteAll(fd, buffer, grainBytes, next * kSector);
      entry = static_cast<uint32_t>(next);
      next += layout.grainSectors;
    }
    DivuVov_ProgressUpdate(progress, grainBytes);
    if (DivuVov_IsSuccess(error) && StopAsked(open, progress)) {
      error = Fail(DIVUVOV_CANCELLED);
    }
  }
  Aligned_Free(buffer);
  size_t tableBytes = layout.tableSectors * kSector;
  std::vector<uint8_t> table(tableBytes, 0);
  for (uint64_t t = 0; t < layout.tables.size() && DivuVov_IsSuccess(error); t++) {
    if (layout.directory[t] == 0) {
      continue;
    }
    memcpy(table.data(), layout.tables[t].data(), layout.entriesPerTable * 4);
    error = WriteAll(fd, table.data(), tableBytes, layout.directory[t] * kSector);
    if (DivuVov_IsSuccess(error) && !layout.redundant.empty() && layout.redundant[t] != 0) {
      error = WriteAll(fd, table.data(), tableBytes, layout.redundant[t] * kSector);
    }
  }
  if (DivuVov_IsSuccess(error)) {
    std::vector<uint8_t> bytes(SPARSE_HEADER_SIZE);
    SparseHeader_Encode(&header, bytes.data());
    error = WriteAll(fd, bytes.data(), bytes.size(), 0);
  }
  if (DivuVov_IsSuccess(error) && ftruncate(fd, static_cast<off_t>(next * kSector)) != 0) {
    error = ErrnoError(errno);
  }
  if (DivuVov_IsSuccess(error) && fsync(fd) != 0) {
    error = ErrnoError(errno);
  }
  return error;
}

/* Reopens the extent's storage object on the file now at its name, in synchronous mode. */
DivuVovError ReopenObject(SparseExtent *sparse) {
  uint32_t flags = sparse->extent.info.openFlags;
  ObjLibOpenParams params = {};
  params.path = sparse->fileName;
  params.access = DivuVov_OpenFlagsToObjLib(flags) | FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  params.managerName = (flags & OPEN_BUFFERED) != 0 ? divuVovMiscOptions.defaultAIOMgrName
                                                    : divuVovMiscOptions.unbufferedAIOMgrName;
  uint32_t handle = 0;
  ObjLibError opened = ObjLib_Open(&params, &handle);
  if (!ObjLib_IsSuccess(opened)) {
    params.managerName = divuVovMiscOptions.defaultAIOMgrName;
    opened = ObjLib_Open(&params, &handle);
  }
  if (!ObjLib_IsSuccess(opened)) {
    return DivuVov_MakeErrorFromObjLib(opened);
  }
  uint32_t old = sparse->objHandle;
  ObjLibError closed = ObjLib_Close(&sparse->objHandle);
  if (!ObjLib_IsSuccess(closed)) {
    Log("DIVUVOV-SPARSE:%s: Failed to close objhandle %d: %s (%" PRIu64 ")\n",
        "SparseExtentDefragmentShrinkDone", static_cast<int>(old), ObjLib_Err2String(closed),
        static_cast<uint64_t>(closed));
  }
  sparse->objHandle = handle;
  ObjLib_ForceSyncMode(handle, true);
  return Success();
}

DivuVovError CopyAndReplace(SparseOpenExtent *open, bool shrink, bool hasParent,
                            DivuVovProgress *progress, const char *what) {
  SparseExtent *sparse = &open->sparse;
  Layout layout;
  DivuVovError error = ReadLayout(sparse, &layout);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  std::string path = sparse->fileName;
  const char *suffix = divuVovMiscOptions.tempFileSuffix != nullptr
                           ? divuVovMiscOptions.tempFileSuffix
                           : ".dfgshkgrw-tmp";
  std::string temporary = path + suffix;
  uint64_t needed = open->openFileSizeBytes;
  if (!HasRoom(temporary, needed)) {
    Log(SPARSE_PREFIX "Not enough space for '%s'\n", temporary.c_str());
    return Fail(DIVUVOV_NOSPACE);
  }
  struct stat old;
  bool known = stat(path.c_str(), &old) == 0;
  mode_t mode = known ? (old.st_mode & 07777) : 0600;
  unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    error = ErrnoError(errno);
    Log(SPARSE_PREFIX "failed to create extent from extent.\n");
    return error;
  }
  /* The new file takes the old one's place whole: its owner and group where this process may
   * set them, then its mode, which the umask cut at the create. */
  if (known && fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) {
    Log(SPARSE_PREFIX "Could not give '%s' the owner of '%s': %s\n", temporary.c_str(),
        path.c_str(), strerror(errno));
  }
  if (fchmod(fd, mode) != 0) {
    Log(SPARSE_PREFIX "Could not give '%s' the mode of '%s': %s\n", temporary.c_str(), path.c_str(),
        strerror(errno));
  }
  error = WriteCopy(open, layout, fd, shrink, hasParent, progress);
  if (close(fd) != 0 && DivuVov_IsSuccess(error)) {
    error = ErrnoError(errno);
  }
  if (DivuVov_IsSuccess(error) && rename(temporary.c_str(), path.c_str()) != 0) {
    error = ErrnoError(errno);
    Log(SPARSE_PREFIX "Failed to rename from '%s' to '%s': %s (%d)\n", temporary.c_str(),
        path.c_str(), DivuVov_Err2String(error), static_cast<int>(error));
  }
  if (DivuVov_IsFailure(error)) {
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT) {
      Log(SPARSE_PREFIX "Failed to unlink '%s': %s\n", temporary.c_str(), strerror(errno));
    }
    Log(SPARSE_PREFIX "%s of \"%s\" failed: %s (%d).\n", what, path.c_str(),
        DivuVov_Err2String(error), static_cast<int>(error));
    return error;
  }
  /* The rename is only durable once the directory is. */
  SyncDirectoryOf(path);
  return ReopenObject(sparse);
}

/* Runs one rewrite between Quiesce and Resume. */
template <typename Work>
DivuVovError Rewrite(Extent *extent, const char *what, Work work) {
  SparseOpenExtent *open = SparseOpenExtentOf(extent);
  DivuVovError error = CheckRewritable(open, what);
  if (DivuVov_IsSuccess(error)) {
    error = Quiesce(open);
  }
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  {
    RewriteScope scope(extent);
    error = work(open);
  }
  DivuVovError resumed = Resume(open);
  return DivuVov_IsFailure(error) ? error : resumed;
}

}  // namespace

DivuVovError SparseExtentDefragment(Extent *extent, DiskLinkRequest * /* request */,
                                    DivuVovProgress *progress, const char * /* label */) {
  return Rewrite(extent, "Defragment", [&](SparseOpenExtent *open) {
    return CopyAndReplace(open, false, false, progress, "Defragment");
  });
}

DivuVovError SparseExtentShrink(Extent *extent, DiskLinkRequest * /* request */,
                                DivuVovProgress *progress, bool hasParent, uintptr_t mode,
                                uintptr_t /* wordB */) {
  SparseOpenExtent *open = SparseOpenExtentOf(extent);
  if (mode > SPARSE_SHRINK_COPY_OTHER) {
    Log("DIVUVOV-SPARSE:Shrink: \"%s\": invalid mode parameter.\n", NameOf(&open->sparse));
    return Fail(DIVUVOV_INVAL);
  }
  if (mode == SPARSE_SHRINK_IN_PLACE) {
    if (!open->sparse.isLegacy && hasParent) {
      Log(SPARSE_PREFIX "Shrink: \"%s\": SHRINK_IN_PLACE not implemented for child links.\n",
          NameOf(&open->sparse));
      return Success();
    }
    return Rewrite(extent, "SparseExtentInPlaceShrink", [&](SparseOpenExtent *rewritten) {
      SparseExtent *sparse = &rewritten->sparse;
      bool encrypted = sparse->sectorKey != nullptr;
      size_t grainBytes = SparseExtentGrainSize(sparse) * kSector;
      auto *data = static_cast<uint8_t *>(Aligned_Malloc(grainBytes));
      DivuVovError result =
          CompactInPlace(rewritten, progress, "SparseExtentInPlaceShrink",
                         [&](size_t index, const Grain &grain, bool *goes) {
                           /* Encrypted zeros do not read as zeros in the file. */
                           if (encrypted) {
                             return Success();
                           }
                           DivuVovError read = SparseExtentReadBytes(
                               sparse->objHandle, grain.sector * kSector, data, grainBytes);
                           if (DivuVov_IsFailure(read)) {
                             Log(SPARSE_PREFIX "%s: Could not read grain %d in \"%s\": %s (%d).\n",
                                 "SparseExtentInPlaceShrink", static_cast<int>(index),
                                 NameOf(sparse), DivuVov_Err2String(read), static_cast<int>(read));
                             return read;
                           }
                           *goes = IsZero(data, grainBytes);
                           return Success();
                         });
      Aligned_Free(data);
      return result;
    });
  }
  return Rewrite(extent, "Shrink", [&](SparseOpenExtent *rewritten) {
    return CopyAndReplace(rewritten, true, hasParent, progress, "Shrink");
  });
}

DivuVovError SparseExtentInvalidateGrains(Extent *extent, uint64_t chunkSectors,
                                          DivuVovProgress *progress, BitVector *chunks) {
  SparseOpenExtent *open = SparseOpenExtentOf(extent);
  if (open->sparse.objHandle == 0) {
    return Fail(DIVUVOV_INVAL);
  }
  if (chunkSectors == 0 || chunks == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  return Rewrite(extent, "SparseExtentInvalidateGrains", [&](SparseOpenExtent *rewritten) {
    uint64_t grainSectors = SparseExtentGrainSize(&rewritten->sparse);
    uint32_t entriesPerTable = SparseExtentGTEsPerGT(&rewritten->sparse);
    return CompactInPlace(
        rewritten, progress, "SparseExtentInvalidateGrains",
        [&](size_t, const Grain &grain, bool *goes) {
          /* A grain goes only when every chunk it touches is no longer needed. */
          uint64_t first = (grain.table * entriesPerTable + grain.entry) * grainSectors;
          uint64_t firstChunk = first / chunkSectors;
          uint64_t lastChunk = (first + grainSectors - 1) / chunkSectors;
          *goes = true;
          for (uint64_t c = firstChunk; c <= lastChunk; c++) {
            if (c >= chunks->numBits || !BitVector_Test(chunks, static_cast<uint32_t>(c))) {
              *goes = false;
              break;
            }
          }
          return Success();
        });
  });
}

bool SparseExtentCancelRewrite(Extent *extent) {
  std::lock_guard<std::mutex> guard(runningLock);
  bool found = false;
  for (const RunningRewrite &r : running) {
    if (r.extent == extent) {
      r.cancel->store(true);
      found = true;
    }
  }
  return found;
}
