/*
 * I/O vectors: one transfer of consecutive sectors together with the scattered buffers that hold
 * (or receive) its bytes.
 *
 * Entries are the system's own vectored-I/O records (struct iovec: base, then length), so a
 * vector's entries go to readv/preadv and the file layer's vectored calls unchanged. An entry's
 * length is the record's own size_t and is never cut; the byte offsets and counts of the *At
 * copies are 32-bit; sector numbers, sector counts and byte totals are 64-bit.
 */
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

/* Base of the single entry of a vector that describes a sector range without any buffer. */
#define IOV_NO_DATA_BASE ((void *)(uintptr_t)0xF0F0)

struct IOV {
  uint64_t startSector;        // first sector of the transfer
  uint64_t numSectors;         // number of sectors
  uint64_t numBytes;           // bytes the entries describe
  uint32_t numEntries;         // entries in use
  bool read;                   // true: the buffers receive data
  struct iovec *entries;       // entries in use; may point into the middle of an array
  struct iovec *ownedEntries;  // separately allocated entry array released by IOV_Free, or NULL
};

/* Fills caller storage as a one-entry vector over buffer, the entry as long as the whole range.
 * Never pass such a vector to IOV_Free. */
void IOV_Init(IOV *iov, struct iovec *entry, uint64_t startSector, uint64_t numSectors,
              uint32_t sectorSize, void *buffer, bool read);
/* A new vector with room for numEntries inline entries; numEntries is set, the other header
 * fields are zero for the caller to fill. */
IOV *IOV_Allocate(uint32_t numEntries);
/* Releases ownedEntries when set, then the vector. NULL is ignored. */
void IOV_Free(IOV *iov);
/* A new vector with the same header and a copy of the entries; the buffers are shared. */
IOV *IOV_Duplicate(const IOV *iov);
/* Copies source into destination storage, using the caller's array of capacity entries when the
 * entries fit, else a new array that becomes the destination's ownedEntries (the caller frees it
 * with free()). */
void IOV_DuplicateInto(const IOV *source, uint32_t capacity, struct iovec *entries,
                       IOV *destination);
/* Splits off the first numSectors sectors as a new vector; iov is advanced past them. */
IOV *IOV_Split(IOV *iov, uint64_t numSectors, uint32_t sectorSize);

/* Scatters size bytes of buffer into the entries in order. */
void IOV_WriteBufToIov(const void *buffer, size_t size, const struct iovec *entries,
                       uint32_t numEntries);
/* Gathers at most size bytes of the entries into buffer in order. */
void IOV_WriteIovToBuf(const struct iovec *entries, uint32_t numEntries, void *buffer, size_t size);
/* Copies length bytes of buffer into the entries from byte offset on; returns the bytes copied
 * (0 for an offset beyond the entries). */
uint32_t IOV_WriteBufToIovAt(const void *buffer, uint32_t length, const struct iovec *entries,
                             uint32_t numEntries, uint32_t offset);
/* Copies up to length bytes from byte offset of the entries into buffer; returns the bytes
 * copied. */
uint32_t IOV_WriteIovToBufAt(const struct iovec *entries, uint32_t numEntries, void *buffer,
                             uint32_t length, uint32_t offset);
/* Copies the bytes of the sector range both vectors cover from source to destination; 0 when
 * they do not overlap, and 0 (nothing copied) when the shared range is more bytes than the
 * 32-bit result can count. sectorSizeShift is log2 of the sector size (9). */
uint32_t IOV_WriteIovToIov(const IOV *source, IOV *destination, uint32_t sectorSizeShift);

/* True when every byte of every entry is zero (true for a vector without entries). */
bool IOV_IsZero(const IOV *iov);
/* Writes zeros over the first numBytes bytes of the entries. */
void IOV_Zero(IOV *iov);
/* Writes the vector to the log. */
void IOV_Log(const IOV *iov);
