/*
 * Grain compression: the deflate table, record sizing, the building of a record from a grain and
 * the checking and inflating of a record read back.
 */
#include "grainCompress.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "aioMgr.h"
#include "cryptoSector.h"
#include "grainCompressInt.h"
#include "log.h"
#include "memaligned.h"
#include "panic.h"
#include "sparse.h"

namespace {

std::atomic<bool> zlibVersionLogged{false};

void LogZlibVersionOnce() {
  // The exchange hands the old value to exactly one caller as false, so concurrent first uses
  // still log once. Relaxed order is enough because the flag guards no other data.
  if (!zlibVersionLogged.exchange(true, std::memory_order_relaxed)) {
    Log("Using zlib version %s\n", zlibVersion());
  }
}

// Room to add to the input size for data that does not shrink: a grain of 65536 bytes gets 128 +
// 13 = 141 more.
uint64_t DeflateBoundExtra(uint64_t bytesIn) {
  return bytesIn / 512 + 13;
}

// Deflates all entries into one zlib stream and returns its length. Running out of output space
// ends in a panic rather than an error, so the caller must size the buffer by the bound above.
size_t DeflateCompress(const struct iovec *entries, uint32_t numEntries, uint8_t *out,
                       size_t outSize) {
  LogZlibVersionOnce();
  z_stream stream;
  memset(&stream, 0, sizeof stream);
  // Level 1 is zlib's fastest setting.
  int result = deflateInit(&stream, 1);
  if (result != Z_OK) {
    Panic("Deflate failed (%s)\n", zError(result));
  }
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(outSize);
  // With no entries the loop still runs once, without input, so that a complete empty stream is
  // written.
  uint32_t last = numEntries == 0 ? 0 : numEntries - 1;
  for (uint32_t i = 0; i <= last; i++) {
    bool final = i == last;
    if (numEntries != 0) {
      stream.next_in = static_cast<Bytef *>(entries[i].iov_base);
      stream.avail_in = static_cast<uInt>(entries[i].iov_len);
    }
    result = deflate(&stream, final ? Z_FINISH : Z_NO_FLUSH);
    // The last call must end the stream, and an earlier one must use up its whole entry; anything
    // else means the output space ran out or zlib failed. Z_OK is no error to zlib, so it is shown
    // as a buffer error.
    if (final ? result != Z_STREAM_END : (result != Z_OK || stream.avail_in != 0)) {
      Panic("Deflate failed (%s)\n", zError(result == Z_OK ? Z_BUF_ERROR : result));
    }
  }
  size_t compressed = stream.total_out;
  deflateEnd(&stream);
  return compressed;
}

// Shared exit for failures after inflateInit: it releases zlib's state and returns false, so
// callers can return its result directly.
bool InflateFailed(z_stream *stream, int result) {
  Log("Inflate failed (%s)\n", zError(result));
  inflateEnd(stream);
  return false;
}

// Inflates skipBytes and drops them, fills the entries, then checks that the stream's length
// agrees with bytesAfter, the part of the grain behind the entries. For a 65536-byte grain with
// 4096 skipped and 8192 asked, bytesAfter is 53248. Entries may already be partly filled when it
// returns false.
bool DeflateDecompress(const uint8_t *in, size_t inBytes, uint64_t skipBytes,
                       const struct iovec *entries, uint32_t numEntries, uint64_t bytesAfter) {
  LogZlibVersionOnce();
  z_stream stream;
  memset(&stream, 0, sizeof stream);
  int result = inflateInit(&stream);
  if (result != Z_OK) {
    Log("Inflate failed (%s)\n", zError(result));
    return false;
  }
  stream.next_in = const_cast<Bytef *>(in);
  stream.avail_in = static_cast<uInt>(inBytes);

  uint8_t scratch[512];
  // A deflate stream cannot be entered in the middle, so the bytes before the wanted part are
  // inflated into scratch and overwritten. Skipping 1300 bytes takes rounds of 512, 512 and 276.
  while (skipBytes > 0) {
    uInt chunk = static_cast<uInt>(std::min<uint64_t>(skipBytes, sizeof scratch));
    stream.next_out = scratch;
    stream.avail_out = chunk;
    result = inflate(&stream, Z_SYNC_FLUSH);
    // The stream has to go on after the skipped part, so reaching its end here counts as bad data.
    // Z_OK and Z_STREAM_END are no errors to zlib and are replaced for the log.
    if (result != Z_OK || stream.avail_out != 0) {
      return InflateFailed(&stream,
                           result == Z_OK || result == Z_STREAM_END ? Z_DATA_ERROR : result);
    }
    skipBytes -= chunk;
  }

  bool streamEnded = false;
  for (uint32_t i = 0; i < numEntries; i++) {
    // An empty entry gives zlib no output space, and it could answer with a buffer error although
    // nothing is wrong.
    if (entries[i].iov_len == 0) {
      continue;
    }
    if (streamEnded) {
      return InflateFailed(&stream, Z_DATA_ERROR);
    }
    stream.next_out = static_cast<Bytef *>(entries[i].iov_base);
    stream.avail_out = static_cast<uInt>(entries[i].iov_len);
    result = inflate(&stream, Z_SYNC_FLUSH);
    // The end may be reported together with the last bytes of an entry, so it is noted instead of
    // rejected. Only a further non-empty entry, or bytes still expected behind the entries, make
    // it an error.
    if (result == Z_STREAM_END) {
      streamEnded = true;
    } else if (result != Z_OK) {
      return InflateFailed(&stream, result);
    }
    if (stream.avail_out != 0) {
      /* The stream ran out before the grain did. */
      return InflateFailed(&stream, Z_DATA_ERROR);
    }
  }
  // The stream ended although the grain should have more bytes, so it holds a shorter grain than
  // the caller expects.
  if (streamEnded && bytesAfter != 0) {
    return InflateFailed(&stream, Z_DATA_ERROR);
  }
  if (bytesAfter == 0 && !streamEnded) {
    /* The asked bytes reach the grain's end: the stream must end there too, with nothing more
     * to give, else the record serves a grain of another size. */
    uint8_t probe;
    // One spare byte of output lets zlib process the end of the stream. If the byte gets filled,
    // the stream holds more than the grain.
    stream.next_out = &probe;
    stream.avail_out = 1;
    result = inflate(&stream, Z_SYNC_FLUSH);
    if (result != Z_STREAM_END || stream.avail_out != 1) {
      return InflateFailed(&stream,
                           result == Z_OK || result == Z_STREAM_END ? Z_DATA_ERROR : result);
    }
  }
  inflateEnd(&stream);
  return true;
}

const CompressionOps deflateOps = {
    .boundExtra = DeflateBoundExtra,
    .compress = DeflateCompress,
    .decompress = DeflateDecompress,
};

}  // namespace

ObjLibError CompressionCorruptError() {
  return ObjLib_MakeError(OBJLIB_AIOMGR, AIOMgr_MakeError(AIOMGR_ERROR_CORRUPT, 0));
}

// Gives null for an algorithm other than deflate. The functions below call through the table
// without a test, so the caller has to check first.
const CompressionOps *Compression_GetOps(uint16_t algorithm) {
  return algorithm == SPARSE_COMPRESSION_DEFLATE ? &deflateOps : nullptr;
}

// Upper bound for a record on disk, used to size both the compression buffer and the read. The
// header is counted in its markers form whichever form the record has. For 128 sectors without a
// key the sum is 65536 + 141 = 65677 bytes plus the header, which rounds up to 129 sectors while
// the header takes no more than 371 bytes.
uint64_t Compression_MaxRecordSectors(const CompressionOps *ops, CryptoSectorKey *sectorKey,
                                      uint64_t grainSectors) {
  // Only the low 24 bits of the sector count are used, which keeps the byte count within 33 bits.
  uint64_t grainBytes = (grainSectors % (1ull << 24)) * SPARSE_SECTOR_SIZE;
  uint64_t bytes = grainBytes + ops->boundExtra(grainBytes) + SPARSE_GRAIN_RECORD_HEADER_MARKERS;
  if (sectorKey != nullptr) {
    bytes += CryptoSectorKey_GetMaxOverhead(sectorKey);
  }
  return (bytes + SPARSE_SECTOR_SIZE - 1) / SPARSE_SECTOR_SIZE;
}

// Builds the record in one aligned buffer: header, compressed data, key overhead if there is a
// key, then zeros up to a sector boundary. The outputs are set only on success, and the caller
// then owns the record until it is freed or handed to Compression_WriteRecord.
DivuVovError Compression_CompressGrain(const CompressionOps *ops, CryptoSectorKey *sectorKey,
                                       uint64_t lba, const struct iovec *entries,
                                       uint32_t numEntries, uint64_t grainSectors, bool markers,
                                       uint64_t *recordSectors, CompressionRecord **record) {
  if (grainSectors == 0 || grainSectors > COMPRESSION_MAX_GRAIN_SECTORS) {
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  uint64_t grainBytes = grainSectors * SPARSE_SECTOR_SIZE;
  uint64_t inputBytes = 0;
  for (uint32_t i = 0; i < numEntries; i++) {
    inputBytes += entries[i].iov_len;
  }
  // The entries must cover the grain exactly, since reading checks that the stream inflates to the
  // full grain size.
  if (inputBytes != grainBytes) {
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  size_t bufferBytes =
      Compression_MaxRecordSectors(ops, sectorKey, grainSectors) * SPARSE_SECTOR_SIZE;
  size_t headerBytes = SparseGrainRecord_HeaderSize(markers);
  size_t keyRoom = sectorKey != nullptr ? CryptoSectorKey_GetMaxOverhead(sectorKey) : 0;
  uint8_t *buffer = static_cast<uint8_t *>(Aligned_Malloc(bufferBytes));

  // The space offered stops short of the end by the key's largest overhead, so encryption still
  // has room behind the data.
  size_t compressed =
      ops->compress(entries, numEntries, buffer + headerBytes, bufferBytes - headerBytes - keyRoom);
  // The size field counts the compressed bytes without the key overhead; the reader works the
  // overhead out again from that size. The block address is stored only with markers.
  SparseGrainRecordHeader header = {markers ? lba : 0, static_cast<uint32_t>(compressed)};
  SparseGrainRecord_EncodeHeader(&header, markers, buffer);
  size_t overhead = 0;
  if (sectorKey != nullptr) {
    overhead = CryptoSectorKey_GetOverhead(sectorKey, compressed);
    // The data is encrypted where it lies, under the grain's block address, so a reader must pass
    // the same address. The header stays in plain form because its size is needed before
    // decryption.
    CryptoError cryptoError = CryptoSectorKey_EncryptWithMAC(sectorKey, lba, buffer + headerBytes,
                                                             compressed, overhead, nullptr, 0);
    if (cryptoError != CRYPTO_ERROR_SUCCESS) {
      Aligned_Free(buffer);
      return DivuVov_MakeError(DIVUVOV_CRYPTO, static_cast<uint32_t>(cryptoError), 0);
    }
  }
  size_t used = headerBytes + compressed + overhead;
  size_t recordBytes = (used + SPARSE_SECTOR_SIZE - 1) / SPARSE_SECTOR_SIZE * SPARSE_SECTOR_SIZE;
  // Clears the tail of the last sector, so no leftover memory content is written to disk. With
  // 1300 bytes used, the record is 1536 bytes and 236 are zeroed.
  memset(buffer + used, 0, recordBytes - used);

  // From here the record owns the buffer, and Compression_FreeRecord releases both.
  CompressionRecord *result = new CompressionRecord;
  result->buffer = buffer;
  result->recordBytes = recordBytes;
  result->grainBytes = grainBytes;
  *record = result;
  *recordSectors = recordBytes / SPARSE_SECTOR_SIZE;
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

void Compression_FreeRecord(CompressionRecord *record) {
  if (record != nullptr) {
    Aligned_Free(record->buffer);
    delete record;
  }
}

// Checks the header and the sizes, decrypts if there is a key, then inflates the asked part into
// the entries. Decryption changes the record buffer in place, so a keyed record cannot be passed
// in twice. A request outside the grain is invalid, while any fault in the record itself gives the
// corrupt error.
ObjLibError Compression_InflateRecord(const CompressionOps *ops, CryptoSectorKey *sectorKey,
                                      uint64_t lba, bool markers, uint8_t *record,
                                      size_t recordBytes, uint64_t grainBytes, uint64_t skipBytes,
                                      const struct iovec *entries, uint32_t numEntries) {
  uint64_t askedBytes = 0;
  for (uint32_t i = 0; i < numEntries; i++) {
    askedBytes += entries[i].iov_len;
  }
  // The skip is tested first so that the subtraction cannot wrap. In a 65536-byte grain, skipping
  // 61440 leaves 4096, and asking for 8192 is refused.
  if (skipBytes > grainBytes || askedBytes > grainBytes - skipBytes) {
    return ObjLib_MakeError(OBJLIB_INVALID, 0);
  }
  size_t headerBytes = SparseGrainRecord_HeaderSize(markers);
  if (recordBytes < headerBytes) {
    return CompressionCorruptError();
  }
  SparseGrainRecordHeader header;
  SparseGrainRecord_DecodeHeader(record, markers, &header);
  // With markers the stored address must be the one asked for, which catches a table entry that
  // leads to another grain's record. A size of 0 cannot hold a zlib stream.
  if ((markers && header.lba != lba) || header.size == 0) {
    return CompressionCorruptError();
  }
  size_t overhead = sectorKey != nullptr ? CryptoSectorKey_GetOverhead(sectorKey, header.size) : 0;
  // The size comes from disk, so it is compared with the bytes at hand before anything uses it.
  // Subtracting step by step, each time after a test, avoids wrapping below zero.
  if (recordBytes - headerBytes < overhead || header.size > recordBytes - headerBytes - overhead) {
    return CompressionCorruptError();
  }
  if (sectorKey != nullptr &&
      CryptoSectorKey_DecryptWithMAC(sectorKey, lba, record + headerBytes, header.size, overhead,
                                     nullptr, 0) != CRYPTO_ERROR_SUCCESS) {
    return CompressionCorruptError();
  }
  if (!ops->decompress(record + headerBytes, header.size, skipBytes, entries, numEntries,
                       grainBytes - skipBytes - askedBytes)) {
    return CompressionCorruptError();
  }
  return ObjLib_MakeError(OBJLIB_SUCCESS, 0);
}

namespace {

// Keeps the record and the request's entry alive while the write is under way; WriteRecordDone
// frees both.
struct WriteRecordContext {
  CompressionRecord *record;
  ObjLibCompletion completion;
  void *completionData;
  struct iovec entry;
};

void WriteRecordDone(void *data, uint32_t, uint64_t bytes, ObjLibError error) {
  WriteRecordContext *context = static_cast<WriteRecordContext *>(data);
  // The caller thinks in grains, so a full write reports the grain's uncompressed size instead of
  // the record's. A short write reports 0 bytes.
  uint64_t grainBytes = ObjLib_IsSuccess(error) && bytes == context->record->recordBytes
                            ? context->record->grainBytes
                            : 0;
  // The callback and its data are copied out before the context is deleted. The callback runs
  // last, when nothing here is in use any more.
  ObjLibCompletion completion = context->completion;
  void *completionData = context->completionData;
  Compression_FreeRecord(context->record);
  delete context;
  completion(completionData, 0, grainBytes, error);
}

// State of one grain read from queueing to ReadGrainDone. The entries pointer is the caller's own
// array, not a copy, so that array and its buffers must last until the completion runs.
struct ReadGrainContext {
  const CompressionOps *ops;
  CryptoSectorKey *sectorKey;
  const struct iovec *entries;
  uint32_t numEntries;
  uint64_t lba;
  uint64_t grainBytes;
  uint64_t skipBytes;
  uint64_t askedBytes;
  bool markers;
  ObjLibCompletion completion;
  void *completionData;
  uint8_t *buffer;
  struct iovec entry;
};

void ReadGrainDone(void *data, uint32_t, uint64_t bytes, ObjLibError error) {
  ReadGrainContext *context = static_cast<ReadGrainContext *>(data);
  uint64_t delivered = 0;
  /* A read cut short by the end of the object may still hold the whole record. */
  if (ObjLib_IsSuccess(error) || (ObjLib_ErrorCode(error) == OBJLIB_READEOF && bytes > 0)) {
    // Inflating decides the final result and replaces an end-of-file error, so a record that is
    // complete in the shortened read still succeeds. The byte count is capped at the buffer size,
    // and the record checks see just what was read.
    error = Compression_InflateRecord(
        context->ops, context->sectorKey, context->lba, context->markers, context->buffer,
        static_cast<size_t>(std::min<uint64_t>(bytes, context->entry.iov_len)), context->grainBytes,
        context->skipBytes, context->entries, context->numEntries);
    // Delivers the number of bytes asked for, not the bytes read from disk, and 0 on failure.
    delivered = ObjLib_IsSuccess(error) ? context->askedBytes : 0;
  }
  ObjLibCompletion completion = context->completion;
  void *completionData = context->completionData;
  Aligned_Free(context->buffer);
  delete context;
  completion(completionData, 0, delivered, error);
}

}  // namespace

// Takes over the record whatever the outcome, so the caller must not touch or free it afterwards.
// The result is given through the completion alone, which may run before this function returns.
ObjLibError Compression_WriteRecord(CompressionRecord *record, uint32_t objHandle, uint64_t sector,
                                    ObjLibCompletion completion, void *completionData) {
  WriteRecordContext *context = new WriteRecordContext{record, completion, completionData, {}};
  context->entry = {record->buffer, record->recordBytes};
  ObjLibIORequest request = {};
  request.entries = &context->entry;
  request.numEntries = 1;
  request.isWrite = 1;
  request.offset = sector * SPARSE_SECTOR_SIZE;
  request.numBytes = record->recordBytes;
  request.completion = WriteRecordDone;
  request.completionData = context;
  ObjLibError answer = ObjLib_Queue(objHandle, &request);
  // An immediate answer means the queue will not call back, so the completion is run by hand.
  // After an asynchronous answer the context may already be gone and must not be touched.
  if (answer != OBJLIB_ASYNC) {
    WriteRecordDone(context, 0, ObjLib_IsSuccess(answer) ? record->recordBytes : 0, answer);
  }
  return OBJLIB_ASYNC;
}

// The record's length stands in its header and is unknown before the read, so the largest possible
// record is fetched and ReadGrainDone takes what it needs. Errors also arrive through the
// completion, which may run before the return.
ObjLibError Compression_ReadGrain(const CompressionOps *ops, CryptoSectorKey *sectorKey,
                                  uint32_t objHandle, const struct iovec *entries,
                                  uint32_t numEntries, uint64_t lba, uint64_t recordSector,
                                  uint64_t grainSectors, uint64_t skipBytes,
                                  uint64_t endOfDataSector, ObjLibCompletion completion,
                                  void *completionData, bool markers) {
  // Nothing is stored at or behind the end of data. Returning here also keeps the subtraction
  // below from wrapping.
  if (recordSector >= endOfDataSector) {
    completion(completionData, 0, 0, ObjLib_MakeError(OBJLIB_READEOF, 0));
    return OBJLIB_ASYNC;
  }
  // Cut at the end of data: with a bound of 129 sectors, a record at sector 1000 and the end at
  // 1040, 40 sectors are read.
  uint64_t readSectors = std::min(Compression_MaxRecordSectors(ops, sectorKey, grainSectors),
                                  endOfDataSector - recordSector);
  // The empty braces zero the fields, which the summing of askedBytes below depends on.
  ReadGrainContext *context = new ReadGrainContext{};
  context->ops = ops;
  context->sectorKey = sectorKey;
  context->entries = entries;
  context->numEntries = numEntries;
  context->lba = lba;
  context->grainBytes = grainSectors * SPARSE_SECTOR_SIZE;
  context->skipBytes = skipBytes;
  for (uint32_t i = 0; i < numEntries; i++) {
    context->askedBytes += entries[i].iov_len;
  }
  context->markers = markers;
  context->completion = completion;
  context->completionData = completionData;
  size_t readBytes = static_cast<size_t>(readSectors * SPARSE_SECTOR_SIZE);
  context->buffer = static_cast<uint8_t *>(Aligned_Malloc(readBytes));
  context->entry = {context->buffer, readBytes};

  ObjLibIORequest request = {};
  request.entries = &context->entry;
  request.numEntries = 1;
  request.isWrite = 0;
  request.offset = recordSector * SPARSE_SECTOR_SIZE;
  request.numBytes = readBytes;
  request.completion = ReadGrainDone;
  request.completionData = context;
  ObjLibError answer = ObjLib_Queue(objHandle, &request);
  // As with writes, an immediate answer is completed by hand, and a plain success counts as a full
  // read.
  if (answer != OBJLIB_ASYNC) {
    ReadGrainDone(context, 0, ObjLib_IsSuccess(answer) ? readBytes : 0, answer);
  }
  return OBJLIB_ASYNC;
}
