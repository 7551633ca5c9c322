/*
 * I/O vectors: creation, copies, splitting, scatter and gather, zero tests and dumps.
 */
#include "iovector.h"

#include <algorithm>
#include <cstring>

#include "log.h"
#include "panic.h"
#include "util.h"

namespace {

// Describes a run of disk sectors as a list of memory pieces, and splits, copies, clears and tests
// such vectors. IOV_Allocate, IOV_Duplicate and IOV_Split put header and entries in one
// allocation; where IOV_DuplicateInto needs a separate array, ownedEntries keeps its address for
// release. Duplicating or splitting copies entries, not data, so the results share the same
// buffers. Copies at an offset go through IOVCopyAt, which finds the first piece with
// IOVFindEntryAtOffset; IOV_WriteIovToIov runs it once for each source piece.
constexpr int kBugNullBuffer = 29009;
constexpr int kBugNullEntryBase = 33859;

#define IOV_ASSERT_BUG(condition, bug)                             \
  do {                                                             \
    if (__builtin_expect(!(condition), 0)) {                       \
      Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, (bug)); \
    }                                                              \
  } while (0)

// One allocation: the header followed by room for the entries.
IOV *IOVAllocateInline(uint32_t numEntries) {
  size_t size = sizeof(IOV) + static_cast<size_t>(numEntries) * sizeof(struct iovec);
  IOV *iov = static_cast<IOV *>(Util_SafeMalloc(size));
  memset(iov, 0, sizeof *iov);
  iov->numEntries = numEntries;
  iov->entries = reinterpret_cast<struct iovec *>(iov + 1);
  iov->ownedEntries = nullptr;
  return iov;
}

// Read at the record's full width: the file layer hands the same entries to preadv whole.
uint64_t EntryLength(const struct iovec &entry) {
  return entry.iov_len;
}

uint8_t *EntryBase(const struct iovec &entry) {
  return static_cast<uint8_t *>(entry.iov_base);
}

// True for a sector range without buffers, marked by IOV_NO_DATA_BASE and length zero in the first
// entry.
bool IsNoDataVector(const IOV *iov) {
  return iov->numEntries >= 1 && iov->entries[0].iov_base == IOV_NO_DATA_BASE &&
         iov->entries[0].iov_len == 0;
}

/*
 * The entry holding byte offset and the offset inside it; zero-length entries are never chosen.
 * Returns numEntries (after logging) when no entry holds the offset.
 */
uint32_t IOVFindEntryAtOffset(const struct iovec *entries, uint32_t numEntries, uint64_t offset,
                              uint64_t *entryOffset, const char *file, int line) {
  // Sum of the lengths already passed. With lengths 512, 0 and 1024, offset 512 gives entry 2 and
  // entryOffset 0, because the strict comparison below moves past both the end of entry 0 and the
  // empty entry. On failure *entryOffset is not written.
  uint64_t before = 0;
  uint32_t i = 0;
  for (; i < numEntries; i++) {
    uint64_t end = before + EntryLength(entries[i]);
    if (end > offset) {
      *entryOffset = offset - before;
      return i;
    }
    before = end;
  }
  Log("IOV: %s:%d i %d (of %d), offsets: entry %zu, iov %zu invalid iov offset\n", file, line,
      static_cast<int>(i), static_cast<int>(numEntries), static_cast<size_t>(before),
      static_cast<size_t>(offset));
  return numEntries;
}

}  // namespace

/* [[gnu::hot]]: on the synchronous disk read path (why: lib/divuvov/diskIO.cpp, CountUp). */
[[gnu::hot]] void IOV_Init(IOV *iov, struct iovec *entry, uint64_t startSector, uint64_t numSectors,
                           uint32_t sectorSize, void *buffer, bool read) {
  iov->startSector = startSector;
  iov->numSectors = numSectors;
  // The checked multiplication is also what stores numBytes.
  VERIFY(!__builtin_mul_overflow(numSectors, uint64_t{sectorSize}, &iov->numBytes));
  iov->numEntries = 1;
  iov->read = read;
  // The vector points at the caller's entry, which must stay valid for as long as iov is used.
  iov->entries = entry;
  iov->ownedEntries = nullptr;
  entry->iov_base = buffer;
  entry->iov_len = iov->numBytes;
}

// The sector fields start at zero, but the entries are uninitialised and must be filled before
// use.
IOV *IOV_Allocate(uint32_t numEntries) {
  return IOVAllocateInline(numEntries);
}

void IOV_Free(IOV *iov) {
  if (iov == nullptr) {
    return;
  }
  // Null for inline entries, which go with the header. The entries pointer itself is not freed,
  // since IOV_Split can move it into the middle of the array.
  free(iov->ownedEntries);
  free(iov);
}

IOV *IOV_Duplicate(const IOV *iov) {
  IOV *copy = IOVAllocateInline(iov->numEntries);
  struct iovec *inlineEntries = copy->entries;
  *copy = *iov;
  // The struct assignment has overwritten both pointers with the source's. They are set again so
  // that the copy neither edits the source's entries nor frees them.
  copy->entries = inlineEntries;
  copy->ownedEntries = nullptr;
  if (iov->numEntries != 0) {
    memcpy(copy->entries, iov->entries, iov->numEntries * sizeof(struct iovec));
  }
  return copy;
}

// Uses the caller's array if capacity is enough, else allocates one and records it in
// ownedEntries, which must then be freed. Three entries with capacity 2 take the second path.
void IOV_DuplicateInto(const IOV *source, uint32_t capacity, struct iovec *entries,
                       IOV *destination) {
  const struct iovec *sourceEntries = source->entries;
  uint32_t numEntries = source->numEntries;
  *destination = *source;
  if (numEntries > capacity) {
    destination->entries =
        static_cast<struct iovec *>(Util_SafeMalloc(numEntries * sizeof(struct iovec)));
    destination->ownedEntries = destination->entries;
  } else {
    destination->entries = entries;
    destination->ownedEntries = nullptr;
  }
  if (numEntries != 0 && destination->entries != sourceEntries) {
    memmove(destination->entries, sourceEntries, numEntries * sizeof(struct iovec));
  }
}

// Cuts the first numSectors off iov and returns them as a new vector; iov keeps the rest. Take 4
// of 8 sectors of 512 bytes, with entries of 1024 and 3072 bytes: target is 2048, so the second
// entry is cut after 1024 bytes. The result holds 1024 and 1024, and iov holds one entry of 2048.
IOV *IOV_Split(IOV *iov, uint64_t numSectors, uint32_t sectorSize) {
  VERIFY(numSectors <= iov->numSectors);

  // A split never needs more entries than iov has, the cut one included.
  IOV *front = IOVAllocateInline(iov->numEntries);
  struct iovec *inlineEntries = front->entries;
  *front = *iov;
  front->entries = inlineEntries;
  front->ownedEntries = nullptr;
  front->numSectors = numSectors;

  if (IsNoDataVector(iov)) {
    // Both halves keep the marker entry; only the sector range moves.
    memcpy(front->entries, iov->entries, iov->numEntries * sizeof(struct iovec));
    front->numBytes = numSectors * sectorSize;
    iov->startSector += numSectors;
    iov->numSectors -= numSectors;
    iov->numBytes -= front->numBytes;
    return front;
  }

  // Taking everything leaves iov empty at the end of its range; front already has numBytes from
  // the struct copy.
  if (numSectors == iov->numSectors) {
    if (iov->numEntries != 0) {
      memcpy(front->entries, iov->entries, iov->numEntries * sizeof(struct iovec));
    }
    iov->startSector += numSectors;
    iov->numSectors = 0;
    iov->numEntries = 0;
    iov->numBytes = 0;
    return front;
  }

  iov->startSector += numSectors;
  iov->numSectors -= numSectors;
  uint64_t target = numSectors * sectorSize;
  uint64_t total = 0;
  uint32_t counted = 0;
  bool cut = false;
  struct iovec remainder = {};
  while (counted < iov->numEntries) {
    struct iovec &entry = iov->entries[counted];
    total += EntryLength(entry);
    counted++;
    if (total > target) {
      uint64_t keptLength = EntryLength(entry) - (total - target);
      remainder.iov_base = EntryBase(entry) + keptLength;
      remainder.iov_len = total - target;
      entry.iov_len = keptLength;
      cut = true;
      break;
    }
    if (total == target) {
      break;
    }
  }
  // If the entries run out before target, front gets the length they really hold, not the one its
  // sectors imply.
  front->numBytes = cut ? target : total;
  front->numEntries = counted;
  if (counted != 0) {
    memcpy(front->entries, iov->entries, counted * sizeof(struct iovec));
  }

  iov->numEntries -= counted;
  // A cut entry belongs to both halves. Its slot has been copied to front with the shortened
  // length, so it can now take the remainder, and iov needs no new array.
  if (cut) {
    iov->entries += counted - 1;
    iov->entries[0] = remainder;
    iov->numEntries += 1;
  } else {
    iov->entries += counted;
  }
  iov->numBytes -= front->numBytes;
  return front;
}

// Fills the entries in order until size bytes are placed or the entries end; a short copy is not
// reported.
void IOV_WriteBufToIov(const void *buffer, size_t size, const struct iovec *entries,
                       uint32_t numEntries) {
  IOV_ASSERT_BUG(buffer != nullptr, kBugNullBuffer);
  const uint8_t *from = static_cast<const uint8_t *>(buffer);
  size_t done = 0;
  for (uint32_t i = 0; i < numEntries && done < size; i++) {
    size_t chunk = std::min<size_t>(size - done, EntryLength(entries[i]));
    // Empty entries are skipped before the base check, so their base may be null.
    if (chunk == 0) {
      continue;
    }
    IOV_ASSERT_BUG(entries[i].iov_base != nullptr, kBugNullEntryBase);
    Util_Memcpy32(entries[i].iov_base, from + done, chunk);
    done += chunk;
  }
}

// The reverse of IOV_WriteBufToIov. The buffer is checked for each piece, so null is accepted when
// there is nothing to copy.
void IOV_WriteIovToBuf(const struct iovec *entries, uint32_t numEntries, void *buffer,
                       size_t size) {
  uint8_t *to = static_cast<uint8_t *>(buffer);
  size_t done = 0;
  for (uint32_t i = 0; i < numEntries && done < size; i++) {
    size_t chunk = std::min<size_t>(size - done, EntryLength(entries[i]));
    if (chunk == 0) {
      continue;
    }
    IOV_ASSERT_BUG(buffer != nullptr, kBugNullBuffer);
    IOV_ASSERT_BUG(entries[i].iov_base != nullptr, kBugNullEntryBase);
    Util_Memcpy32(to + done, entries[i].iov_base, chunk);
    done += chunk;
  }
}

namespace {

/* Walks the vector from offset for up to length bytes, handing each entry's piece to copy with
 * the piece's position in the flat buffer; gives the bytes covered. */
template <typename Copy>
uint32_t IOVCopyAt(const struct iovec *entries, uint32_t numEntries, uint32_t length,
                   uint64_t offset, int line, Copy copy) {
  // Applies to the first piece only and is reset after it. For two entries of 100 bytes, offset 90
  // and length 30, copy gets 10 bytes for position 0 and then 20 bytes for position 10.
  uint64_t entryOffset = 0;
  uint32_t i = IOVFindEntryAtOffset(entries, numEntries, offset, &entryOffset, __FILE__, line);
  if (i >= numEntries || length == 0) {
    return 0;
  }
  uint32_t left = length;
  for (; i < numEntries && left > 0; i++) {
    uint64_t entryLength = EntryLength(entries[i]);
    if (entryLength == 0) {
      continue;
    }
    // A hole in the vector must not be read or written as memory.
    IOV_ASSERT_BUG(entries[i].iov_base != nullptr, kBugNullEntryBase);
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(entryLength - entryOffset, left));
    copy(EntryBase(entries[i]) + entryOffset, length - left, chunk);
    left -= chunk;
    entryOffset = 0;
  }
  return length - left;
}

/* IOV_WriteBufToIovAt at a 64-bit offset, for copies between vectors longer than 4 GiB. */
uint32_t IOVWriteBufToIovAt(const void *buffer, uint32_t length, const struct iovec *entries,
                            uint32_t numEntries, uint64_t offset, int line) {
  IOV_ASSERT_BUG(buffer != nullptr, kBugNullBuffer);
  const uint8_t *from = static_cast<const uint8_t *>(buffer);
  return IOVCopyAt(entries, numEntries, length, offset, line,
                   [from](uint8_t *piece, uint32_t position, uint32_t chunk) {
                     Util_Memcpy32(piece, from + position, chunk);
                   });
}

}  // namespace

// Returns the bytes copied: fewer than length when the vector ends first, and 0 when offset lies
// beyond it.
uint32_t IOV_WriteBufToIovAt(const void *buffer, uint32_t length, const struct iovec *entries,
                             uint32_t numEntries, uint32_t offset) {
  return IOVWriteBufToIovAt(buffer, length, entries, numEntries, offset, __LINE__);
}

uint32_t IOV_WriteIovToBufAt(const struct iovec *entries, uint32_t numEntries, void *buffer,
                             uint32_t length, uint32_t offset) {
  IOV_ASSERT_BUG(buffer != nullptr, kBugNullBuffer);
  uint8_t *to = static_cast<uint8_t *>(buffer);
  return IOVCopyAt(entries, numEntries, length, offset, __LINE__,
                   [to](uint8_t *piece, uint32_t position, uint32_t chunk) {
                     Util_Memcpy32(to + position, piece, chunk);
                   });
}

// Copies the sectors that both vectors cover, matched by sector number. With shift 9, source
// sectors 10 to 17 and destination sectors 14 to 21 share bytes 7168 up to 9216, so 2048 bytes go
// from source offset 2048 to destination offset 0.
uint32_t IOV_WriteIovToIov(const IOV *source, IOV *destination, uint32_t sectorSizeShift) {
  uint64_t sourceStart = source->startSector << sectorSizeShift;
  uint64_t destinationStart = destination->startSector << sectorSizeShift;
  uint64_t overlapStart = std::max(sourceStart, destinationStart);
  uint64_t overlapEnd =
      std::min(sourceStart + source->numBytes, destinationStart + destination->numBytes);
  // Read as signed, the difference is negative for ranges with a gap between them and zero for
  // ranges that only touch.
  if (static_cast<int64_t>(overlapEnd - overlapStart) <= 0) {
    Log("IOV: %s:%d iov [%Lu:%Lu] and [%Lu:%Lu] - no overlap!\n", __FILE__, __LINE__,
        static_cast<unsigned long long>(source->startSector),
        static_cast<unsigned long long>(source->numSectors),
        static_cast<unsigned long long>(destination->startSector),
        static_cast<unsigned long long>(destination->numSectors));
    return 0;
  }
  uint64_t overlapLength = overlapEnd - overlapStart;
  // The count of copied bytes is 32-bit: a larger copy is refused whole rather than reported
  // short.
  if (overlapLength > UINT32_MAX) {
    Log("IOV: %s:%d overlap of %llu bytes is too large to copy\n", __FILE__, __LINE__,
        static_cast<unsigned long long>(overlapLength));
    return 0;
  }
  uint64_t entryOffset = 0;
  uint32_t i = IOVFindEntryAtOffset(source->entries, source->numEntries, overlapStart - sourceStart,
                                    &entryOffset, __FILE__, __LINE__);
  if (i >= source->numEntries) {
    return 0;
  }
  uint64_t left = overlapLength;
  uint64_t destinationOffset = overlapStart - destinationStart;
  for (; i < source->numEntries && left > 0; i++) {
    const struct iovec &entry = source->entries[i];
    uint64_t entryLength = EntryLength(entry);
    if (entryLength == 0) {
      continue;
    }
    // The overlap was limited to 32 bits above, so the smaller of the two values fits.
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(entryLength - entryOffset, left));
    uint32_t copied =
        IOVWriteBufToIovAt(EntryBase(entry) + entryOffset, chunk, destination->entries,
                           destination->numEntries, destinationOffset, __LINE__);
    // Zero means that the destination has no entry at this offset. A copy comes out short only
    // where the destination ends, so the next round stops here.
    if (copied == 0) {
      break;
    }
    left -= copied;
    destinationOffset += copied;
    entryOffset = 0;
  }
  return static_cast<uint32_t>(overlapLength - left);
}

// Stops at the first byte or word that is not zero; a vector without bytes counts as zero.
bool IOV_IsZero(const IOV *iov) {
  for (uint32_t i = 0; i < iov->numEntries; i++) {
    const uint8_t *bytes = EntryBase(iov->entries[i]);
    size_t left = EntryLength(iov->entries[i]);
    // Single bytes up to an 8-byte boundary, then whole words, then the tail. For an address 5
    // past a boundary and 20 bytes, that is 3 bytes, 2 words and 1 byte.
    while (left > 0 && reinterpret_cast<uintptr_t>(bytes) % 8 != 0) {
      if (*bytes != 0) {
        return false;
      }
      bytes++;
      left--;
    }
    while (left >= 8) {
      uint64_t word;
      memcpy(&word, bytes, sizeof word);
      if (word != 0) {
        return false;
      }
      bytes += 8;
      left -= 8;
    }
    while (left > 0) {
      if (*bytes != 0) {
        return false;
      }
      bytes++;
      left--;
    }
  }
  return true;
}

void IOV_Zero(IOV *iov) {
  if (IsNoDataVector(iov)) {
    return;  // a sector range without buffers has nothing to clear
  }
  // numBytes sets the limit, so entry space beyond it keeps its content.
  uint64_t left = iov->numBytes;
  for (uint32_t i = 0; i < iov->numEntries && left > 0; i++) {
    uint64_t chunk = std::min<uint64_t>(EntryLength(iov->entries[i]), left);
    if (chunk != 0) {
      memset(iov->entries[i].iov_base, 0, chunk);
    }
    left -= chunk;
  }
  // Reached when the entries hold fewer bytes than numBytes states.
  if (left > 0) {
    NOT_IMPLEMENTED();
  }
}

// Logs addresses and lengths, not the data they point to; a null iov is accepted.
void IOV_Log(const IOV *iov) {
  if (iov == nullptr) {
    Log("###### iov is NULL!! ######\n");
    return;
  }
  Log("###### dumping content of iov ######\n");
  Log("%s\n", iov->read ? "READ" : "WRITE");
  Log("startSector = %Ld\n", static_cast<long long>(iov->startSector));
  Log("numSectors = %Ld\n", static_cast<long long>(iov->numSectors));
  Log("numBytes = %Ld\n", static_cast<long long>(iov->numBytes));
  Log("numEntries = %d\n", static_cast<int>(iov->numEntries));
  for (uint32_t i = 0; i < iov->numEntries; i++) {
    Log("  entries[%d] = %p / %zu\n", static_cast<int>(i), iov->entries[i].iov_base,
        static_cast<size_t>(iov->entries[i].iov_len));
  }
}
