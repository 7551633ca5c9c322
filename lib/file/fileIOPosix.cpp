/*
 * FileIO transfers: whole-count reads and writes, positioned and vectored forms, and the
 * coalescing of many small entries into one bounce buffer so that the system sees one transfer.
 */
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "fileIO.h"
#include "fileIOInt.h"
#include "fileInt.h"
#include "log.h"
#include "memaligned.h"
#include "panic.h"
#include "util.h"

namespace {

// Tuning for gathering small entries. enable, count and size are consulted by the readv and writev
// forms; aligned also steers the positioned forms, where it forces aligned bounce buffers and
// rules out the direct vector call. The initial values match the fallbacks passed in
// FileIO_OptionsInit.
struct CoalesceSettings {
  bool enable = true;
  bool aligned = false;
  int32_t count = 5;
  int32_t size = 16384;
};

// Written once under gSettingsOnce and only read afterwards, so readers take no lock but must call
// FileIO_OptionsInit first.
CoalesceSettings gSettings;
std::once_flag gSettingsOnce;

// These flags are process-wide and never reset: each message appears at most once, whichever file
// or thread triggers it.
std::atomic<bool> gPwritevEintrLogged{false};
std::atomic<bool> gPreadvEintrLogged{false};
std::atomic<bool> gPwritevShortLogged{false};

[[noreturn]] void FileIOContractViolation(int line) {
  Panic("NOT_IMPLEMENTED %s:%d\n", "lib/file/fileIOPosix", line);
}

/* A bounce buffer standing in for a vector during one transfer. */
struct Coalesced {
  // Owned from a successful FileIOCoalesce until FileIODecoalesce; every true return must be
  // paired with that call.
  void *buffer = nullptr;
  // Remembers which allocator family was used, since FileIODecoalesce offers the buffer back to
  // the pool only when this is set.
  bool alignedRule = false;
};

/* [[gnu::hot]]: on the synchronous disk read path (why: lib/divuvov/diskIO.cpp, CountUp). */
[[gnu::hot]] bool FileIOCoalesce(const FileIODescriptor *file, const struct iovec *entries,
                                 int numEntries, size_t totalSize, bool isWrite, bool positioned,
                                 Coalesced *coalesced) {
  /* A single entry is never gathered: the settings are not needed for it. */
  if (numEntries <= 1) {
    // False means that no buffer was allocated and the caller must use its own entries.
    return false;
  }
  FileIO_OptionsInit();
  /* Beyond IOV_MAX entries one system call cannot take the vector: always gather it. */
  if (!positioned && numEntries <= IOV_MAX &&
      (!gSettings.enable || numEntries <= gSettings.count ||
       totalSize / static_cast<size_t>(numEntries) >= static_cast<size_t>(gSettings.size))) {
    return false;
  }
  // Files opened unbuffered need aligned memory whatever the setting says.
  coalesced->alignedRule = gSettings.aligned || (file->flags & FILEIO_OPEN_UNBUFFERED) != 0;
  if (coalesced->alignedRule) {
    coalesced->buffer = FileIOAligned_PoolMalloc(totalSize);
    // The pool may have nothing to give; the fallback buffer is told apart later, when
    // FileIOAligned_PoolFree declines it.
    if (coalesced->buffer == nullptr) {
      coalesced->buffer = Aligned_Malloc(totalSize);
    }
  } else {
    // A vectored call with a total of 0 can get here, so at least one byte is requested.
    coalesced->buffer = Util_SafeMalloc(totalSize == 0 ? 1 : totalSize);
  }
  // For a read the buffer stays uninitialised: the transfer fills it and FileIODecoalesce copies
  // out only what arrived.
  if (isWrite) {
    char *cursor = static_cast<char *>(coalesced->buffer);
    size_t left = totalSize;
    for (int i = 0; i < numEntries && left > 0; i++) {
      // The last entry used is cut to the total, so the copy never runs past the buffer when the
      // entries hold more than totalSize.
      size_t chunk = entries[i].iov_len < left ? entries[i].iov_len : left;
      if (chunk == 0) {
        continue; /* an empty entry may have no base at all */
      }
      memcpy(cursor, entries[i].iov_base, chunk);
      cursor += chunk;
      left -= chunk;
    }
  }
  return true;
}

// Ends what FileIOCoalesce began: scatters the bytes of a read to the caller's entries, then
// releases the buffer. For a write only the release is done.
void FileIODecoalesce(const Coalesced &coalesced, const struct iovec *entries, int numEntries,
                      size_t bytesTransferred, bool isRead) {
  if (isRead) {
    const char *cursor = static_cast<const char *>(coalesced.buffer);
    // Only bytes really transferred are handed out. With entries of 4, 0 and 8 bytes and 10
    // transferred, the first gets 4, the second is skipped and the third gets 6; its last 2 bytes
    // keep their old content.
    size_t left = bytesTransferred;
    for (int i = 0; i < numEntries && left > 0; i++) {
      size_t chunk = entries[i].iov_len < left ? entries[i].iov_len : left;
      if (chunk == 0) {
        continue;
      }
      memcpy(entries[i].iov_base, cursor, chunk);
      cursor += chunk;
      left -= chunk;
    }
  }
  // The order matters: the pool is asked first, and free() is used only if the buffer did not come
  // from it or the aligned rule was off.
  if (!coalesced.alignedRule || !FileIOAligned_PoolFree(coalesced.buffer)) {
    free(coalesced.buffer);
  }
}

/* Checks the byte counts of a vector: a total beyond what the entries hold is refused, so that
 * a write never sends bytes the caller did not give. */
[[gnu::hot]] bool FileIOCheckVector(const struct iovec *entries, int numEntries, size_t totalSize,
                                    size_t *entriesSum) {
  // A negative count or a total that ssize_t cannot express is a caller bug and panics, whereas
  // inconsistent entry lengths below are reported through EINVAL.
  if (numEntries < 0 || totalSize > static_cast<size_t>(SSIZE_MAX)) {
    FileIOContractViolation(__LINE__);
  }
  size_t sum = 0;
  for (int i = 0; i < numEntries; i++) {
    // Without the overflow check a wrapped sum could look small, and the comparison with totalSize
    // would mean nothing.
    if (__builtin_add_overflow(sum, entries[i].iov_len, &sum)) {
      errno = EINVAL;
      return false;
    }
  }
  if (totalSize > sum) {
    errno = EINVAL;
    return false;
  }
  if (entriesSum != nullptr) {
    *entriesSum = sum;
  }
  return true;
}

/* An interrupted positioned transfer is retried; the first of each direction is logged. */
void FileIOLogPositionedEintr(bool isWrite) {
  std::atomic<bool> &flag = isWrite ? gPwritevEintrLogged : gPreadvEintrLogged;
  // exchange returns the previous value, so when several threads race here just one of them sees
  // false and logs.
  if (!flag.exchange(true)) {
    Log("FILE: %s got EINTR.  Retrying\n", isWrite ? "FileIO_Pwritev" : "FileIO_Preadv");
  }
}

/* The positioned transfer loop over (at most a few) entries; bytes done through *done. */
[[gnu::hot]] FileIOResult FileIOPositionedLoop(FileIODescriptor *file, const struct iovec *entries,
                                               int numEntries, uint64_t offset, size_t totalSize,
                                               bool isWrite, size_t *done) {
  size_t transferred = 0;
  size_t left = totalSize;
  for (int i = 0; i < numEntries && left > 0; i++) {
    // Cuts the last entry to what is left of the total: for two entries of 8192 and a total of
    // 10000, the second contributes 1808.
    size_t entryLength = entries[i].iov_len < left ? entries[i].iov_len : left;
    size_t entryDone = 0;
    while (entryDone < entryLength) {
      char *base = static_cast<char *>(entries[i].iov_base) + entryDone;
      size_t want = entryLength - entryDone;
      // The offset counts bytes over all entries, not just this one, because the entries are
      // consecutive in the file.
      off_t position = static_cast<off_t>(offset + transferred);
      ssize_t moved =
          isWrite ? pwrite(file->fd, base, want, position) : pread(file->fd, base, want, position);
      if (moved == -1) {
        if (errno == EINTR) {
          FileIOLogPositionedEintr(isWrite);
          continue;
        }
        *done = transferred;
        return FileIOErrno2Result(errno);
      }
      // want is above zero here, so a zero return cannot be the answer to an empty request. For a
      // read it is the end of the file; for a write, looping on would make no progress.
      if (moved == 0) {
        *done = transferred;
        return isWrite ? FILEIO_WRITE_ERROR_NOSPC : FILEIO_READ_ERROR_EOF;
      }
      if (isWrite && static_cast<size_t>(moved) < want && !gPwritevShortLogged.exchange(true)) {
        Log("FILE: %s wrote %zd out of %zu bytes.\n", "FileIO_Pwritev", moved, want);
      }
      // A short transfer just goes round again with the base and file position moved on by the
      // same amount.
      entryDone += static_cast<size_t>(moved);
      transferred += static_cast<size_t>(moved);
    }
    left -= entryLength;
  }
  *done = transferred;
  return FILEIO_SUCCESS;
}

/* Below this average entry size a gather into one buffer is cheaper than letting the kernel
 * walk the entries; above it the copy costs more than it saves. */
constexpr size_t kDirectVectorMinAverage = 4096;

// Decides whether the caller's entries can go to the kernel as they are. The total must equal
// their sum because the direct path never trims an entry, and neither aligned rule may apply
// because the caller's buffers carry no alignment promise. 4 entries totalling 16384 average 4096
// and go direct; totalling 12288 they average 3072 and are gathered.
[[gnu::hot]] bool FileIOPositionedGoesDirect(const FileIODescriptor *file, int numEntries,
                                             size_t totalSize, size_t entriesSum) {
  if (numEntries <= 1) {
    return false;
  }
  FileIO_OptionsInit();
  return numEntries <= IOV_MAX && totalSize == entriesSum && !gSettings.aligned &&
         (file->flags & FILEIO_OPEN_UNBUFFERED) == 0 &&
         totalSize / static_cast<size_t>(numEntries) >= kDirectVectorMinAverage;
}

/* One preadv/pwritev over the caller's entries, continued after a short transfer. */
FileIOResult FileIOPositionedDirect(FileIODescriptor *file, const struct iovec *entries,
                                    int numEntries, uint64_t offset, size_t totalSize,
                                    bool isWrite) {
  std::vector<struct iovec> rest; /* filled only after a short transfer */
  const struct iovec *vector = entries;
  int count = numEntries;
  size_t transferred = 0;
  while (transferred < totalSize) {
    off_t position = static_cast<off_t>(offset + transferred);
    ssize_t moved = isWrite ? pwritev(file->fd, vector, count, position)
                            : preadv(file->fd, vector, count, position);
    // Nothing was moved when -1 is returned, so after EINTR the same vector and position can be
    // issued again.
    if (moved == -1) {
      if (errno == EINTR) {
        FileIOLogPositionedEintr(isWrite);
        continue;
      }
      return FileIOErrno2Result(errno);
    }
    if (moved == 0) {
      return isWrite ? FILEIO_WRITE_ERROR_NOSPC : FILEIO_READ_ERROR_EOF;
    }
    transferred += static_cast<size_t>(moved);
    if (transferred == totalSize) {
      break;
    }
    if (isWrite && !gPwritevShortLogged.exchange(true)) {
      // transferred already includes moved, so moved is taken off again to log what this call had
      // been asked to write.
      Log("FILE: %s wrote %zd out of %zu bytes.\n", "FileIO_Pwritev", moved,
          totalSize - (transferred - static_cast<size_t>(moved)));
    }
    /* Rebuild the remaining entries from the caller's vector. */
    rest.clear();
    // transferred counts from the start, so the skip is applied to the caller's vector and not to
    // the previous remainder. With three entries of 4096 and 5000 bytes done, the first is
    // dropped, the second resumes at byte 904 with 3192 left, and the third stays whole.
    size_t skip = transferred;
    for (int i = 0; i < numEntries; i++) {
      // The >= also drops entries that are exactly finished, and empty ones. At least one entry
      // remains, since the total equals the sum and is not yet reached.
      if (skip >= entries[i].iov_len) {
        skip -= entries[i].iov_len;
        continue;
      }
      rest.push_back({static_cast<char *>(entries[i].iov_base) + skip, entries[i].iov_len - skip});
      skip = 0;
    }
    vector = rest.data();
    count = static_cast<int>(rest.size());
  }
  return FILEIO_SUCCESS;
}

// Common path of the positioned forms: validate, then choose between one vector call on the
// caller's entries, a gathered buffer, or the plain loop. Success means the whole total was moved.
[[gnu::hot]] FileIOResult FileIOPositioned(FileIODescriptor *file, const struct iovec *entries,
                                           int numEntries, uint64_t offset, size_t totalSize,
                                           bool isWrite) {
  size_t entriesSum = 0;
  if (!FileIOCheckVector(entries, numEntries, totalSize, &entriesSum)) {
    return FILEIO_ERROR;
  }
  if (numEntries == 0 || totalSize == 0) {
    return FILEIO_SUCCESS;
  }
  // Written as a subtraction because offset + totalSize could wrap. Past this check, every
  // position computed in the loops fits a signed 64-bit offset.
  if (offset > static_cast<uint64_t>(INT64_MAX) - totalSize) {
    errno = EINVAL;
    return FILEIO_ERROR;
  }
  if (FileIOPositionedGoesDirect(file, numEntries, totalSize, entriesSum)) {
    return FileIOPositionedDirect(file, entries, numEntries, offset, totalSize, isWrite);
  }
  Coalesced coalesced;
  size_t done = 0;
  if (FileIOCoalesce(file, entries, numEntries, totalSize, isWrite, true, &coalesced)) {
    struct iovec single = {coalesced.buffer, totalSize};
    FileIOResult result = FileIOPositionedLoop(file, &single, 1, offset, totalSize, isWrite, &done);
    // Releasing the buffer may change errno, and the caller should see the value left by the
    // transfer.
    int savedErrno = errno;
    // done is passed even after a failure, so bytes read before an error or the end of the file
    // still reach the caller's entries.
    FileIODecoalesce(coalesced, entries, numEntries, done, !isWrite);
    errno = savedErrno;
    return result;
  }
  // Only a single entry gets here, since FileIOCoalesce gathers every longer positioned vector.
  return FileIOPositionedLoop(file, entries, numEntries, offset, totalSize, isWrite, &done);
}

// Common path of readv and writev at the file's current position. Unlike the positioned forms it
// does not continue after a short transfer: the count goes into *actual and the result is the
// end-of-file or no-space code.
FileIOResult FileIOVectored(FileIODescriptor *file, const struct iovec *entries, int numEntries,
                            size_t totalSize, size_t *actual, bool isWrite) {
  size_t ignored;
  // Lets the rest of the function store the count without testing for null.
  if (actual == nullptr) {
    actual = &ignored;
  }
  *actual = 0;
  if (numEntries <= 0) {
    if (numEntries < 0) {
      FileIOContractViolation(__LINE__);
    }
    return FILEIO_ERROR;
  }
  size_t entriesSum = 0;
  if (!FileIOCheckVector(entries, numEntries, totalSize, &entriesSum)) {
    return FILEIO_ERROR;
  }
  Coalesced coalesced;
  bool isCoalesced =
      FileIOCoalesce(file, entries, numEntries, totalSize, isWrite, false, &coalesced);
  // Used only when the entries were gathered; otherwise its base is null and vector points at the
  // caller's entries.
  struct iovec single = {coalesced.buffer, totalSize};
  const struct iovec *vector = isCoalesced ? &single : entries;
  int count = isCoalesced ? 1 : numEntries;
  /* Entries holding more than the total are cut to it, as the gathered form is: the kernel
   * must not move bytes past the total. */
  std::vector<struct iovec> trimmed;
  // For entries of 100 and 100 and a total of 150, the kernel is given 100 and 50. The caller's
  // array is const and is left as it was, so the cut lengths live in trimmed.
  if (!isCoalesced && totalSize < entriesSum) {
    size_t left = totalSize;
    for (int i = 0; i < numEntries && left > 0; i++) {
      size_t chunk = entries[i].iov_len < left ? entries[i].iov_len : left;
      trimmed.push_back({entries[i].iov_base, chunk});
      left -= chunk;
    }
    // A total of 0 leaves the loop above with nothing; one empty entry keeps the count passed to
    // the kernel at 1.
    if (trimmed.empty()) {
      trimmed.push_back({nullptr, 0});
    }
    vector = trimmed.data();
    count = static_cast<int>(trimmed.size());
  }
  ssize_t moved;
  if (isWrite) {
    moved = writev(file->fd, vector, count);
  } else {
    do {
      moved = readv(file->fd, vector, count);
    } while (moved == -1 && errno == EINTR);
  }
  int savedErrno = errno;
  if (isCoalesced) {
    // A failed call returns -1, which would become a huge size if cast, so it is turned into 0
    // bytes to scatter.
    FileIODecoalesce(coalesced, entries, numEntries, moved > 0 ? static_cast<size_t>(moved) : 0,
                     !isWrite);
  }
  errno = savedErrno;
  if (moved == -1) {
    return FileIOErrno2Result(savedErrno);
  }
  *actual = static_cast<size_t>(moved);
  if (static_cast<size_t>(moved) < totalSize) {
    return isWrite ? FILEIO_WRITE_ERROR_NOSPC : FILEIO_READ_ERROR_EOF;
  }
  return FILEIO_SUCCESS;
}

}  // namespace

// Must run before gSettings is read or the aligned pool is used. Repeated and concurrent calls are
// fine: call_once makes late arrivals wait until the settings are complete.
void FileIO_OptionsInit(void) {
  std::call_once(gSettingsOnce, [] {
    gSettings.enable = filesys::ConfigGetBool(true, "filePosix.coalesce.enable");
    gSettings.aligned = filesys::ConfigGetBool(false, "filePosix.coalesce.aligned");
    gSettings.count = filesys::ConfigGetInt32(5, "filePosix.coalesce.count");
    gSettings.size = filesys::ConfigGetInt32(16384, "filePosix.coalesce.size");
  });
  // Outside the call_once, so it runs on each call and relies on the callee doing nothing when the
  // lock exists.
  FileIOAlignedPoolCreateLock();
}

// Reads until the whole count has arrived, the file ends or an error occurs. A request of 0
// succeeds without a system call.
FileIOResult FileIO_Read(FileIODescriptor *file, void *buffer, size_t requested, size_t *actual) {
  if (requested > static_cast<size_t>(SSIZE_MAX)) {
    FileIOContractViolation(__LINE__);
  }
  size_t done = 0;
  FileIOResult result = FILEIO_SUCCESS;
  while (done < requested) {
    ssize_t got = read(file->fd, static_cast<char *>(buffer) + done, requested - done);
    if (got == -1) {
      if (errno == EINTR) {
        continue;
      }
      // Log may overwrite errno, so it is kept aside and put back for the caller.
      int error = errno;
      result = FileIOErrno2Result(error);
      // Only errors that map to the general code are logged; those with a result of their own are
      // left to the caller.
      if (result == FILEIO_ERROR) {
        Log("read failed, errno=%d, %s\n", error, filesys::ErrText(error));
      }
      errno = error;
      break;
    }
    if (got == 0) {
      result = FILEIO_READ_ERROR_EOF;
      break;
    }
    done += static_cast<size_t>(got);
  }
  // Set on every outcome, so after an error or the end of the file the caller knows how much of
  // the buffer is valid.
  if (actual != nullptr) {
    *actual = done;
  }
  return result;
}

// Mirrors FileIO_Read: short writes are continued from where they stopped, and *actual tells how
// much was taken even when the result is an error.
FileIOResult FileIO_Write(FileIODescriptor *file, const void *buffer, size_t requested,
                          size_t *actual) {
  if (requested > static_cast<size_t>(SSIZE_MAX)) {
    FileIOContractViolation(__LINE__);
  }
  size_t done = 0;
  FileIOResult result = FILEIO_SUCCESS;
  while (done < requested) {
    ssize_t written = write(file->fd, static_cast<const char *>(buffer) + done, requested - done);
    if (written == -1) {
      if (errno == EINTR) {
        continue;
      }
      result = FileIOErrno2Result(errno);
      break;
    }
    if (written == 0) {
      /* Nothing taken and no error: the device is full; retrying would spin. */
      result = FILEIO_WRITE_ERROR_NOSPC;
      break;
    }
    done += static_cast<size_t>(written);
  }
  if (actual != nullptr) {
    *actual = done;
  }
  return result;
}

// As a one-entry vector this goes to the plain loop, with no bounce buffer. No count is returned:
// a short read shows only as the end-of-file result.
FileIOResult FileIO_Pread(FileIODescriptor *file, void *buffer, size_t requested, uint64_t offset) {
  struct iovec entry = {buffer, requested};
  return FileIO_Preadv(file, &entry, 1, offset, requested);
}

FileIOResult FileIO_Pwrite(FileIODescriptor *file, const void *buffer, size_t requested,
                           uint64_t offset) {
  // iovec has no const base; the cast is harmless because the write path only reads from it.
  struct iovec entry = {const_cast<void *>(buffer), requested};
  return FileIO_Pwritev(file, &entry, 1, offset, requested);
}

[[gnu::hot]] FileIOResult FileIO_Preadv(FileIODescriptor *file, const struct iovec *entries,
                                        int numEntries, uint64_t offset, size_t totalSize) {
  return FileIOPositioned(file, entries, numEntries, offset, totalSize, false);
}

FileIOResult FileIO_Pwritev(FileIODescriptor *file, const struct iovec *entries, int numEntries,
                            uint64_t offset, size_t totalSize) {
  return FileIOPositioned(file, entries, numEntries, offset, totalSize, true);
}

// Starts at the file's current position and advances it, unlike FileIO_Preadv, which takes an
// explicit offset.
FileIOResult FileIO_Readv(FileIODescriptor *file, const struct iovec *entries, int numEntries,
                          size_t totalSize, size_t *actual) {
  return FileIOVectored(file, entries, numEntries, totalSize, actual, false);
}

FileIOResult FileIO_Writev(FileIODescriptor *file, const struct iovec *entries, int numEntries,
                           size_t totalSize, size_t *actual) {
  return FileIOVectored(file, entries, numEntries, totalSize, actual, true);
}
