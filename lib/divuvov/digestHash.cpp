/*
 * Filling a digest's hash array from the data disk, and checking it against the data.
 *
 * Work goes by journal chunk: each chunk's blocks are hashed into a window of the hash array that
 * is written back whole once the walk leaves it. Chunks the caller marks as holding no data get
 * the hash of an all-zero block without being read.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto.h"
#include "digestFileInt.h"
#include "divuVov.h"
#include "log.h"

namespace {

// Computes SHA-1 and SHA-256 hashes for the blocks of a data disk, stores them in the hash array
// of the digest disk, and compares stored hashes with freshly computed ones. The filling walk and
// the check both go through the covered area chunk by chunk and share ReadChunk and HashBlock, so
// a stored and a recomputed hash rest on the same padding and layout. Filling marks blocks in
// d->hashBits in memory as their hashes reach the window, and flushes the bitmaps after the last
// window write. The check compares just the blocks whose bit is set.
const char *const kPrefix = "DIGESTLIB-FILE : ";

// Rounds up: 2000 bytes in sectors of 512 give (2000 + 511) / 512 = 4. The divisor must not be
// zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}

// Writes the hash of one block of h.blockSize bytes to out. With bothHashes set it is 52 bytes
// long, SHA-1 in bytes 0 to 19 and SHA-256 in bytes 20 to 51, and the algorithm field is not
// looked at; otherwise it is 32 or 20 bytes. The caller's slot of h.hashLength bytes has to match.
uint32_t HashBlock(const DigestLibFileHeader &h, const uint8_t *data, uint8_t *out) {
  CryptoError error = CRYPTO_ERROR_SUCCESS;
  if (h.bothHashes != 0) {
    error = CryptoHash_Compute(CryptoHash_SHA_1, data, h.blockSize, out, 20);
    if (error == CRYPTO_ERROR_SUCCESS) {
      error = CryptoHash_Compute(CryptoHash_SHA_256, data, h.blockSize, out + 20, 32);
    }
  } else if (h.algorithm == DIGESTLIB_ALG_SHA256) {
    error = CryptoHash_Compute(CryptoHash_SHA_256, data, h.blockSize, out, 32);
  } else {
    error = CryptoHash_Compute(CryptoHash_SHA_1, data, h.blockSize, out, 20);
  }
  if (error != CRYPTO_ERROR_SUCCESS) {
    Log("%s%s: crypto hash error : %s (%d)\n", kPrefix, "DigestLibFileHashBlock",
        CryptoError_ToString(error), static_cast<int>(error));
    return DIGESTLIB_CRYPTO;
  }
  return DIGESTLIB_SUCCESS;
}

// Computed on the first call and kept in d->zeroHash. A hash failure gives null and leaves the
// cache empty, so the next call tries again. The pointer leads into d and is not the caller's to
// free.
const std::vector<uint8_t> *ZeroHash(DigestLibFile *d) {
  if (d->zeroHash.empty()) {
    std::vector<uint8_t> zeros(d->header.blockSize, 0);
    std::vector<uint8_t> hash(d->header.hashLength);
    if (HashBlock(d->header, zeros.data(), hash.data()) != 0) {
      return nullptr;
    }
    d->zeroHash = hash;
  }
  return &d->zeroHash;
}

/* Sectors of the hash array actually holding hashes. */
uint64_t HashArraySectors(const DigestLibFileHeader &h) {
  // Widened to 64 bits before multiplying, so that a large block count does not overflow.
  return CeilDiv(static_cast<uint64_t>(h.blockCount) * h.hashLength, 512);
}

/* A window of the hash array held in memory. */
struct HashWindow {
  DigestLibFile *d;
  std::vector<uint8_t> buffer;
  uint64_t start = 0; /* sector of the hash array */
  bool loaded = false;
  bool dirty = false;

  // Number of sectors the window really spans, cut off at the end of the used hash array and at
  // the end of the digest disk. With a 32-sector buffer, start 64 and an array of 70 sectors, it
  // is 6. Write and the pre-fill both use it, so they move the same range.
  uint64_t Sectors() const {
    uint64_t end = std::min(start + d->header.hashBufferSectors, HashArraySectors(d->header));
    // Compared first because the subtraction is unsigned and would wrap to a huge value on a disk
    // that ends before the hash array.
    uint64_t capacityEnd = d->digestCapacity > d->header.hashArrayStart
                               ? d->digestCapacity - d->header.hashArrayStart
                               : 0;
    end = std::min(end, capacityEnd);
    return end > start ? end - start : 0;
  }

  // Does nothing for a window unchanged since it was loaded or last written. A failure keeps dirty
  // set and raises asyncWriteError, which the walk looks at again when it ends.
  uint32_t Write() {
    if (!dirty) {
      return DIGESTLIB_SUCCESS;
    }
    DivuVovError error = DivuVov_Write(d->digestDisk, d->header.hashArrayStart + start, Sectors(),
                                       buffer.data(), nullptr, nullptr);
    if (!DivuVov_IsSuccess(error)) {
      Log("%s%s: hash buffer flush failed : %s (%d).\n", kPrefix, "DigestLibFileProcessBitmap",
          DivuVov_Err2String(error), static_cast<int>(error));
      d->asyncWriteError = true;
      return DIGESTLIB_IO;
    }
    dirty = false;
    return DIGESTLIB_SUCCESS;
  }

  /* Makes sure the hash array bytes [byte, byte + length) are in the window. */
  uint32_t Cover(uint64_t byte, uint64_t length) {
    // The byte range is widened to whole sectors: bytes 1000 to 1099 give first = 1 and last = 3,
    // that is sectors 1 and 2. The range has to fit in one window, since the buffer moves but does
    // not grow.
    uint64_t first = byte / 512;
    uint64_t last = CeilDiv(byte + length, 512);
    if (loaded && first >= start && last <= start + d->header.hashBufferSectors) {
      return DIGESTLIB_SUCCESS;
    }
    // The old contents must go out before start changes, because Write takes its disk position
    // from start.
    uint32_t result = Write();
    if (result != 0) {
      return result;
    }
    start = first;
    loaded = true;
    // Clears what the last window left, as the read below may fill just part of the buffer when
    // the window is cut off at the end.
    std::fill(buffer.begin(), buffer.end(), 0);
    uint64_t count = Sectors();
    if (count != 0) {
      /* Hashes of chunks this walk does not touch stay as stored. */
      DivuVovError error = DivuVov_Read(d->digestDisk, d->header.hashArrayStart + start, count,
                                        buffer.data(), nullptr, nullptr);
      if (!DivuVov_IsSuccess(error)) {
        Log("%s%s: could not pre-fill hash buffer: %s (%d).\n", kPrefix,
            "DigestLibFilePreFillHashArray", DivuVov_Err2String(error), static_cast<int>(error));
        return DIGESTLIB_IO;
      }
    }
    return DIGESTLIB_SUCCESS;
  }

  // Valid just for bytes a preceding Cover call has brought in. With start = 20 the window begins
  // at byte 10240, so byte 10260 is at offset 20.
  uint8_t *At(uint64_t byte) { return buffer.data() + (byte - start * 512); }
};

/* Reads chunk k of the covered area into data, zero-padded to whole blocks; gives its blocks. */
uint32_t ReadChunk(DigestLibFile *d, DiskHandle *dataDisk, uint64_t k, std::vector<uint8_t> *data,
                   uint64_t *blocks) {
  // k must be below the chunk count, or the unsigned subtraction for count wraps. The data buffer
  // must already be journalCoverage bytes long.
  const DigestLibFileHeader &h = d->header;
  const uint64_t c = h.journalCoverage / 512;
  const uint64_t first = k * c;
  // The last chunk may be short. With chunks of 128 sectors, 300 covered sectors and blocks of 8
  // sectors, chunk 2 starts at sector 256 and has 44 sectors, which make 6 blocks with the last 4
  // sectors as padding.
  const uint64_t count = std::min<uint64_t>(c, h.coveredSectors - first);
  const uint64_t blockSectors = h.blockSize / 512;
  *blocks = CeilDiv(count, blockSectors);
  // The buffer is reused from chunk to chunk; without this the padding would hold bytes of the
  // chunk before, and the hash of the last block would depend on what was read earlier.
  std::fill(data->begin() + static_cast<ptrdiff_t>(count * 512),
            data->begin() + static_cast<ptrdiff_t>(*blocks * h.blockSize), 0);
  DivuVovError error =
      DivuVov_Read(dataDisk, h.startSector + first, count, data->data(), nullptr, nullptr);
  if (!DivuVov_IsSuccess(error)) {
    Log("%s%s: failed to read: %s (%d).\n", kPrefix, "DigestLibFileProcessBitmap",
        DivuVov_Err2String(error), static_cast<int>(error));
    return DIGESTLIB_IO;
  }
  return DIGESTLIB_SUCCESS;
}

}  // namespace

/* The worker: hashes the set chunks, and with zeroChunks gives every clear one the zero hash. */
uint32_t DigestLibFileProcessBitmap(DigestLibFile *d, const uint32_t *chunkBits,
                                    DigestLibProgress progress, void *progressData,
                                    uint32_t linkIndex, uint32_t linkCount, bool zeroChunks) {
  const char *op = "DigestLibFileProcessBitmap";
  const DigestLibFileHeader &h = d->header;
  const uint64_t c = h.journalCoverage / 512;
  const uint64_t n = CeilDiv(h.coveredSectors, c);
  const uint64_t blocksPerChunk = h.journalCoverage / h.blockSize;
  // Chunk 37 is bit 5 of word 1. The bitmap must have a bit for each of the n chunks.
  auto isSet = [&](uint64_t k) { return ((chunkBits[k / 32] >> (k % 32)) & 1) != 0; };

  uint32_t result = DigestLib_FileFlush(d, 0, 1);
  if (result != 0) {
    Log("%s%s: failed to flush header: %s (%d).\n", kPrefix, op, DigestLib_Err2String(result),
        static_cast<int>(result));
    return result;
  }
  // Fetched before the walk, so that a hash failure here returns with the hash array still
  // untouched.
  const std::vector<uint8_t> *zero = zeroChunks ? ZeroHash(d) : nullptr;
  if (zeroChunks && zero == nullptr) {
    return DIGESTLIB_CRYPTO;
  }
  d->asyncWriteError = false;
  HashWindow window{d, std::vector<uint8_t>(h.hashBufferSectors * 512)};
  std::vector<uint8_t> data(h.journalCoverage);
  bool cancelled = false;
  uint64_t k = 0;
  for (; k < n && result == 0; k++) {
    const bool set = isSet(k);
    if (!set && !zeroChunks) {
      continue;
    }
    // Cuts the last chunk to the blocks that exist: 38 blocks at 16 per chunk leave 6 for chunk 2.
    // For a set chunk ReadChunk replaces this with its own count from the sectors.
    uint64_t blocks = std::min<uint64_t>(blocksPerChunk, h.blockCount - k * blocksPerChunk);
    const uint64_t firstByte = k * blocksPerChunk * h.hashLength;
    result = window.Cover(firstByte, blocks * h.hashLength);
    if (result != 0) {
      break;
    }
    if (set) {
      result = ReadChunk(d, d->dataDisk, k, &data, &blocks);
      if (result != 0) {
        Log("%s%s: an asynchronous IO error happened.\n", kPrefix, op);
      }
      for (uint64_t j = 0; j < blocks && result == 0; j++) {
        result =
            HashBlock(h, data.data() + j * h.blockSize, window.At(firstByte + j * h.hashLength));
      }
    } else {
      for (uint64_t j = 0; j < blocks; j++) {
        memcpy(window.At(firstByte + j * h.hashLength), zero->data(), h.hashLength);
      }
    }
    // Leaving before the lines below keeps a chunk that failed part way from getting its bits set.
    if (result != 0) {
      break;
    }
    window.dirty = true;
    for (uint64_t j = 0; j < blocks; j++) {
      DigestBitAssign(&d->hashBits, k * blocksPerChunk + j, true);
    }
    // Asked after set chunks only. Links with a higher index count as done first: with 3 links of
    // 10 chunks, chunk 4 of link 2 reports 5 of 30, and chunk 9 of link 0 reports 30 of 30.
    if (set && progress != nullptr &&
        !progress(progressData, (linkCount - linkIndex - 1) * n + k + 1, linkCount * n)) {
      cancelled = true;
      // The break skips the loop's own increment; counting this chunk here lets the k >= n test
      // below recognise a cancel that came after the last chunk.
      k++;
      break;
    }
  }
  // Runs after a failure or a cancel too, so hashes of finished chunks in the window are stored.
  // Its result counts only if nothing failed earlier.
  uint32_t written = window.Write();
  if (result == 0) {
    result = written;
  }
  if (result == 0 && d->asyncWriteError) {
    Log("%s%s: an asynchronous IO error happened.\n", kPrefix, op);
    result = DIGESTLIB_IO;
  }
  if (result != 0) {
    // By now hashBits may have bits for hashes whose window was not written, so the bits in memory
    // cannot be kept after a failure.
    DigestFileReloadHashBits(d);
    return result;
  }
  /* A cancelled walk leaves both bitmaps on disk as they were: the hashes it wrote count only
   * once a later walk or the sync at close stores the bits (those it set stay in memory: the
   * hash array already holds their hashes). */
  if (cancelled && !(k >= n || linkIndex != 0 || progress(progressData, n, n))) {
    // Reached only for link 0, with chunks still to do, and when progress refuses a second time.
    // Any other stop goes on to the flush below and returns its result.
    return DIGESTLIB_CANCELLED;
  }
  return DigestLib_FileFlush(d, 0, 6);
}

// The base link has nothing below it, so its clear chunks read as zeros and get the zero hash. For
// other links a clear chunk is left as it is.
uint32_t DigestLib_FileProcessLink(DigestLibFile *d, DigestLibProgress progress, void *data,
                                   bool isBase, uint32_t linkIndex, uint32_t linkCount,
                                   const uint32_t *chunkBitmap) {
  uint32_t result =
      DigestLibFileProcessBitmap(d, chunkBitmap, progress, data, linkIndex, linkCount, isBase);
  if (result != 0) {
    Log("%s%s: bitmap processing failed: %s (%d).\n", kPrefix, "DigestLib_FileProcessLink",
        DigestLib_Err2String(result), static_cast<int>(result));
  }
  return result;
}

// Hashes again each chunk that has at least one block without a bit. The whole chunk is redone,
// since the walk works on chunks and not on single blocks.
uint32_t DigestLib_FileRecompute(DigestLibFile *d, DigestLibProgress progress, void *data) {
  const DigestLibFileHeader &h = d->header;
  const uint64_t blocksPerChunk = h.journalCoverage / h.blockSize;
  std::vector<uint32_t> chunks(CeilDiv(h.journalBits, 32) + 1, 0);
  for (uint64_t block = 0; block < h.blockCount; block++) {
    if (!DigestBitTest(d->hashBits, block)) {
      uint64_t k = block / blocksPerChunk;
      chunks[k / 32] |= 1U << (k % 32);
      // Jumps to the last block of the chunk, and the loop's increment then enters the next one.
      // With 16 blocks per chunk, a clear block 18 sets chunk 1 and block becomes 31, so the scan
      // goes on at 32.
      block = (k + 1) * blocksPerChunk - 1;
    }
  }
  // Chunks left clear have hashes for all their blocks, hence no zero hashes for them.
  uint32_t result = DigestLibFileProcessBitmap(d, chunks.data(), progress, data, 0, 1, false);
  if (result != 0) {
    Log("%s%s: bitmap processing failed: %s (%d).\n", kPrefix, "DigestLibFileHashRecompute",
        DigestLib_Err2String(result), static_cast<int>(result));
  }
  return result;
}

namespace {

// Gives two lowercase digits per byte, high half first, so 0x3f becomes "3f". The string comes
// from malloc and is released with free, as DigestLib_FreeMismatchList does.
char *Hex(const uint8_t *bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  char *text = static_cast<char *>(malloc(2 * length + 1));
  for (size_t i = 0; i < length; i++) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  text[2 * length] = '\0';
  return text;
}

}  // namespace

void DigestLib_FreeMismatchList(void *record) {
  auto *list = static_cast<DigestLibMismatchList *>(record);
  if (list == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < list->count; i++) {
    free(list->entries[i].stored);
    free(list->entries[i].computed);
  }
  free(list->entries);
  free(list);
}

// Hashes the data disk again and lists the blocks that differ from their stored hash. On success
// the caller owns *record and gives it back through DigestLib_FreeMismatchList. A null dataDisk
// means the disk attached to the digest.
uint32_t DigestLib_DiskCheck(DigestLibFile *d, DiskHandle *dataDisk, uint32_t /* checkFlags */,
                             DigestLibProgress progress, void *progressData, uint32_t *count,
                             void **record) {
  const char *op = "DigestLib_DiskCheck";
  *count = 0;
  *record = nullptr;
  if ((d->callerFlags & (OPEN_NOIO | OPEN_RDONLY)) != 0) {
    return DIGESTLIB_INVALID;
  }
  if (dataDisk == nullptr) {
    dataDisk = d->dataDisk;
  }
  const DigestLibFileHeader &h = d->header;
  const uint64_t c = h.journalCoverage / 512;
  const uint64_t n = CeilDiv(h.coveredSectors, c);
  const uint64_t blocksPerChunk = h.journalCoverage / h.blockSize;
  std::vector<uint8_t> data(h.journalCoverage);
  // The extra sector is for hashes that start inside a sector: 16 hashes of 20 bytes fit in one
  // sector, but those of chunk 1 take bytes 320 to 639 and touch two.
  std::vector<uint8_t> stored(CeilDiv(blocksPerChunk * h.hashLength, 512) * 512 + 512);
  std::vector<uint8_t> computed(h.hashLength);
  std::vector<DigestLibMismatch> found;
  uint64_t blocksDone = 0;
  bool failed = false;
  for (uint64_t k = 0; k < n && !failed; k++) {
    uint64_t blocks = 0;
    if (ReadChunk(d, dataDisk, k, &data, &blocks) != 0) {
      Log("%s%s: could not read data at offset #%llu: %s (%d).\n", kPrefix, op,
          static_cast<unsigned long long>(k * c), DigestLib_Err2String(DIGESTLIB_IO),
          static_cast<int>(DIGESTLIB_IO));
      failed = true;
      break;
    }
    const uint64_t firstByte = k * blocksPerChunk * h.hashLength;
    const uint64_t firstSector = firstByte / 512;
    const uint64_t sectors =
        std::min<uint64_t>(CeilDiv(firstByte + blocks * h.hashLength, 512) - firstSector,
                           d->digestCapacity - h.hashArrayStart - firstSector);
    // Where the read is cut off at the end of the digest disk, the rest must not show hashes of
    // the chunk before.
    std::fill(stored.begin(), stored.end(), 0);
    DivuVovError error = DivuVov_Read(d->digestDisk, h.hashArrayStart + firstSector, sectors,
                                      stored.data(), nullptr, nullptr);
    if (!DivuVov_IsSuccess(error)) {
      Log("%s%s: could not read digest at offset #%llu: %s (%d).\n", kPrefix, op,
          static_cast<unsigned long long>(firstSector), DivuVov_Err2String(error),
          static_cast<int>(error));
      failed = true;
      break;
    }
    for (uint64_t j = 0; j < blocks; j++) {
      uint64_t block = k * blocksPerChunk + j;
      if (HashBlock(h, data.data() + j * h.blockSize, computed.data()) != 0) {
        failed = true;
        break;
      }
      const uint8_t *storedHash =
          stored.data() + (firstByte - firstSector * 512) + j * h.hashLength;
      // A block without a bit has no valid stored hash, so a difference there means nothing and is
      // not listed.
      if (DigestBitTest(d->hashBits, block) &&
          memcmp(storedHash, computed.data(), h.hashLength) != 0) {
        found.push_back({h.startSector + block * (h.blockSize / 512), Hex(storedHash, h.hashLength),
                         Hex(computed.data(), h.hashLength)});
      }
    }
    blocksDone += blocks;
    // A refusal ends the check early but is no failure: the mismatches found so far are returned.
    if (!failed && progress != nullptr && !progress(progressData, blocksDone, h.blockCount)) {
      break;
    }
  }
  *count = static_cast<uint32_t>(found.size());
  auto *list = static_cast<DigestLibMismatchList *>(calloc(1, sizeof(DigestLibMismatchList)));
  list->count = *count;
  // One entry more than needed keeps the size above zero when nothing was found.
  list->entries =
      static_cast<DigestLibMismatch *>(calloc(found.size() + 1, sizeof(DigestLibMismatch)));
  // Copies the string pointers too, so the hex strings now belong to the list.
  std::copy(found.begin(), found.end(), list->entries);
  // DIGESTLIB_SUCCESS is returned here as well; the null record tells the caller that the check
  // did not get through.
  if (failed) {
    DigestLib_FreeMismatchList(list);
    return DIGESTLIB_SUCCESS;
  }
  *record = list;
  return DIGESTLIB_SUCCESS;
}
