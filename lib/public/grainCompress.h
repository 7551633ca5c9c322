/*
 * Grain compression of sparse extents: each grain of a compressed extent is stored as one
 * compressed-grain record (header, deflate stream, encrypted in place on a keyed disk, padded to
 * whole sectors). zlib deflate is the only algorithm.
 */
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "divuVovError.h"
#include "objLib.h"

struct CryptoSectorKey;

/* The operations of one algorithm. */
struct CompressionOps {
  /* Bytes a compressed stream of bytesIn input bytes may exceed its input by. */
  uint64_t (*boundExtra)(uint64_t bytesIn);
  /* One stream of all entries into out; returns the compressed bytes. An output buffer of
   * input plus boundExtra bytes always suffices; a failure is a fatal internal error. */
  size_t (*compress)(const struct iovec *entries, uint32_t numEntries, uint8_t *out,
                     size_t outSize);
  /* Inflates inBytes of in, drops the first skipBytes of output and fills the entries exactly;
   * bytesAfter is what the grain holds after the entries. True when the stream is whole and
   * agrees with those sizes. */
  bool (*decompress)(const uint8_t *in, size_t inBytes, uint64_t skipBytes,
                     const struct iovec *entries, uint32_t numEntries, uint64_t bytesAfter);
};

/* Largest grain that is compressed (1 GiB): zlib counts its buffers in 32 bits. */
constexpr uint64_t COMPRESSION_MAX_GRAIN_SECTORS = 1ull << 21;

/* The table of a header's compressAlgorithm: 1 gives deflate, anything else NULL. */
const CompressionOps *Compression_GetOps(uint16_t algorithm);

/* Largest record of a grain of grainSectors sectors (taken modulo 2^24): its bytes, plus their
 * bound extra, plus 12, plus the key's largest overhead on a keyed disk, in whole sectors. */
uint64_t Compression_MaxRecordSectors(const CompressionOps *ops, CryptoSectorKey *sectorKey,
                                      uint64_t grainSectors);

/* A record ready to be written: recordBytes (a multiple of 512) of buffer, for a grain of
 * grainBytes. */
struct CompressionRecord {
  uint8_t *buffer; /* 4096-aligned */
  size_t recordBytes;
  uint64_t grainBytes;
};

/* Compresses the entries (exactly the grain's bytes) into a new record for the grain at lba:
 * header (lba and size with markers, size alone without), stream, encrypted when keyed, zero
 * padding. INVAL when the entries do not add up to the grain or the grain is beyond the records'
 * size limit. */
DivuVovError Compression_CompressGrain(const CompressionOps *ops, CryptoSectorKey *sectorKey,
                                       uint64_t lba, const struct iovec *entries,
                                       uint32_t numEntries, uint64_t grainSectors, bool markers,
                                       uint64_t *recordSectors, CompressionRecord **record);
void Compression_FreeRecord(CompressionRecord *record);

/* Queues one write of the record at sector and takes the record over (it is freed once the
 * write completes). The completion gets the grain's bytes when the whole record was written,
 * else 0, and the ObjLib error; the answer is OBJLIB_ASYNC. */
ObjLibError Compression_WriteRecord(CompressionRecord *record, uint32_t objHandle, uint64_t sector,
                                    ObjLibCompletion completion, void *completionData);

/* Checks a record read into memory (recordBytes of it valid, decrypted in place when keyed) and
 * inflates the asked part of its grain (skipBytes in, the entries' bytes long) into the entries.
 * The lba must match with markers; the stored size must be non-zero and fit in what was read;
 * the stream must inflate to exactly grainBytes. Any failure is the ObjLib error of a data
 * corruption. */
ObjLibError Compression_InflateRecord(const CompressionOps *ops, CryptoSectorKey *sectorKey,
                                      uint64_t lba, bool markers, uint8_t *record,
                                      size_t recordBytes, uint64_t grainBytes, uint64_t skipBytes,
                                      const struct iovec *entries, uint32_t numEntries);

/* Reads the record at recordSector (below endOfDataSector) and inflates the asked bytes of the
 * grain at lba into the entries. The completion gets the asked bytes (or fewer after a short
 * read) and the ObjLib error; the answer is OBJLIB_ASYNC. The entries must stay valid until the
 * completion has run. */
ObjLibError Compression_ReadGrain(const CompressionOps *ops, CryptoSectorKey *sectorKey,
                                  uint32_t objHandle, const struct iovec *entries,
                                  uint32_t numEntries, uint64_t lba, uint64_t recordSector,
                                  uint64_t grainSectors, uint64_t skipBytes,
                                  uint64_t endOfDataSector, ObjLibCompletion completion,
                                  void *completionData, bool markers);
