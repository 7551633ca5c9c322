/*
 * The digest disk: header, journal bitmap, hash bitmap and hash array, kept on a second disk
 * handle. Opening checks that the hashes belong to the data disk's content and rebuilds them
 * when they do not.
 */
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bitvector.h"
#include "digestFileInt.h"
#include "diskHandleInt.h"
#include "divuVov.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"

namespace {

const char *const kPrefix = "DIGESTLIB-FILE : ";

// b must not be zero. A zero a gives 0, so an empty disk gets no blocks, bits or sectors.
// CeilDiv(513, 512) is (513 + 511) / 512 = 2.
uint64_t CeilDiv(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}
// An exact multiple stays as it is: RoundUp(73, 128) and RoundUp(128, 128) both give 128.
uint64_t RoundUp(uint64_t a, uint64_t b) {
  return CeilDiv(a, b) * b;
}

// Stores the lowest byte first whatever the byte order of the host, and p needs no alignment:
// 0x01020304 becomes 04 03 02 01.
void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
void Put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
// Starts from the highest byte and shifts it up, the reverse of Put32, so the value read equals
// the value stored on a host of either byte order.
uint32_t Get32(const uint8_t *p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) {
    v = (v << 8) | p[i];
  }
  return v;
}
uint64_t Get64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) {
    v = (v << 8) | p[i];
  }
  return v;
}

// bothHashes wins over the algorithm field: 52 is the 20 bytes of one hash plus the 32 bytes of
// the other. The result is the stride of the hash array, so an existing digest must keep it.
uint8_t HashLength(const DigestLibParams &params) {
  if (params.bothHashes != 0) {
    return 52;
  }
  return params.algorithm == DIGESTLIB_ALG_SHA256 ? 32 : 20;
}

/* Whether the disk library reported success. */
bool Ok(DivuVovError error) {
  return DivuVov_IsSuccess(error);
}

// The format must take exactly a string, a string and an integer, in that order. Messages with
// more arguments, such as a path, go to Log directly.
void LogDiskError(const char *format, const char *op, DivuVovError error) {
  Log(format, op, DivuVov_Err2String(error), static_cast<int>(error));
}

}  // namespace

// Clears the whole structure before setting the three fields. With these values one journal bit
// stands for 0x800000 / 4096 = 2048 blocks.
void DigestLib_SetDefaultParams(DigestLibParams *params) {
  *params = DigestLibParams{};
  params->journalCoverage = 0x800000;
  params->blockSize = 4096;
  params->algorithm = DIGESTLIB_ALG_SHA1;
}

const char *DigestLib_Err2String(uint32_t code) {
  static const char *const kTexts[] = {
      "The operation completed successfully",
      "Memory exhausted",
      "I/O error",
      "Cryptography error",
      "Operation failed",
      "Operation cancelled",
      "File not found",
      "VovaDur failed",
      "Invalid parameter",
      "Unknown error",
  };
  // The code is the index into the table, so the order of the texts has to follow the numeric
  // order of the error codes. A larger code gets the fixed text below; both kinds are static
  // strings that the caller must not free.
  if (code < sizeof(kTexts) / sizeof(kTexts[0])) {
    return kTexts[code];
  }
  return "@&!*@*@(msg.digest.digest.unknown)Unknown digest error";
}

// Writes the fields at fixed byte offsets instead of copying the structure, so padding and host
// byte order do not reach the disk. Offsets here and in DigestLib_HeaderDecode must change
// together. The buffer needs DIGESTLIB_HEADER_BYTES bytes.
void DigestLib_HeaderEncode(const DigestLibFileHeader *h, uint8_t *b) {
  // Bytes no field covers, such as 26 and 27, are stored as zero.
  memset(b, 0, DIGESTLIB_HEADER_BYTES);
  Put32(b + 0, h->magic);
  Put32(b + 4, h->blockSize);
  Put32(b + 8, h->blockCount);
  Put32(b + 12, h->coveredSectors);
  Put32(b + 16, h->cid);
  b[20] = h->algorithm;
  b[21] = h->version;
  b[22] = h->hashLength;
  b[23] = h->valid;
  b[24] = h->hasSector0;
  b[25] = h->bothHashes;
  Put32(b + 28, h->journalBits);
  Put32(b + 32, h->journalCoverage);
  // The 64-bit fields from here on start at offsets such as 36 and 44, which are not multiples of
  // eight, so they have to be handled byte by byte.
  Put64(b + 36, h->startSector);
  Put64(b + 44, h->journalStart);
  Put64(b + 52, h->hashBitmapStart);
  Put64(b + 60, h->hashArrayStart);
  Put64(b + 68, h->hashBitmapSectors);
  Put64(b + 76, h->journalSectors);
  Put32(b + 84, h->hashBitmapBytes);
  Put32(b + 88, h->journalBytes);
  Put64(b + 92, h->hashBufferSectors);
  Put64(b + 100, h->hashSectorsPerChunk);
  memcpy(b + 108, h->sector0, sizeof(h->sector0));
}

// Takes the bytes as they are and checks nothing. Callers compare the magic before they rely on an
// offset or a size from the result.
void DigestLib_HeaderDecode(const uint8_t *b, DigestLibFileHeader *h) {
  h->magic = Get32(b + 0);
  h->blockSize = Get32(b + 4);
  h->blockCount = Get32(b + 8);
  h->coveredSectors = Get32(b + 12);
  h->cid = Get32(b + 16);
  h->algorithm = b[20];
  h->version = b[21];
  h->hashLength = b[22];
  h->valid = b[23];
  h->hasSector0 = b[24];
  h->bothHashes = b[25];
  h->journalBits = Get32(b + 28);
  h->journalCoverage = Get32(b + 32);
  h->startSector = Get64(b + 36);
  h->journalStart = Get64(b + 44);
  h->hashBitmapStart = Get64(b + 52);
  h->hashArrayStart = Get64(b + 60);
  h->hashBitmapSectors = Get64(b + 68);
  h->journalSectors = Get64(b + 76);
  h->hashBitmapBytes = Get32(b + 84);
  h->journalBytes = Get32(b + 88);
  h->hashBufferSectors = Get64(b + 92);
  h->hashSectorsPerChunk = Get64(b + 100);
  memcpy(h->sector0, b + 108, sizeof(h->sector0));
}

namespace {

/* The layout fields that follow from block size, coverage, hash length and the covered size. */
void Relayout(DigestLibFileHeader *h, uint64_t covered) {
  h->coveredSectors = static_cast<uint32_t>(covered);
  h->blockCount = static_cast<uint32_t>(CeilDiv(covered, h->blockSize / 512));
  h->journalBits = static_cast<uint32_t>(CeilDiv(covered * 512, h->journalCoverage));
  h->hashBitmapBytes = static_cast<uint32_t>(CeilDiv(h->blockCount, 8));
  h->journalBytes = static_cast<uint32_t>(CeilDiv(h->journalBits, 8));
  h->hashBitmapSectors = CeilDiv(h->hashBitmapBytes, 512);
  h->journalSectors = CeilDiv(h->journalBytes, 512);
  // The header is read and written as 8 sectors, so the journal begins right behind it.
  h->journalStart = 8;
  h->hashBitmapStart = 8 + h->journalSectors;
  // The rounding often leaves unused sectors between the hash bitmap and the hash array.
  // DigestLibFileGrowDisk uses that room to enlarge the bitmaps without moving the hashes.
  h->hashArrayStart = RoundUp(8 + h->journalSectors + h->hashBitmapSectors, 128);
}

}  // namespace

// Computes the header in memory and does no I/O. A null parameter set means the defaults. The
// content ID and the sector 0 copy are left for the caller to fill in.
void DigestLib_HeaderLayout(const DigestLibParams *given, uint64_t capacity,
                            DigestLibFileHeader *h) {
  DigestLibParams params;
  if (given != nullptr) {
    params = *given;
  } else {
    DigestLib_SetDefaultParams(&params);
  }
  *h = DigestLibFileHeader{};
  h->magic = DIGESTLIB_MAGIC;
  h->blockSize = params.blockSize;
  h->algorithm = params.algorithm;
  h->version = 1;
  h->bothHashes = params.bothHashes;
  h->hashLength = HashLength(params);
  h->journalCoverage = params.journalCoverage;
  h->startSector = params.skip63 != 0 ? 63 : 0;
  // The covered size counts from startSector. A disk no larger than the skipped part gets 0 here,
  // as the plain unsigned subtraction would wrap to a huge size.
  Relayout(h, capacity > h->startSector ? capacity - h->startSector : 0);
  h->hashBufferSectors = params.bothHashes != 0 ? 8320 : 1280;
  // Sectors of hashes that belong to one journal chunk: 0x800000 * 20 / 4096 / 512 = 80 with the
  // defaults. The cast keeps the product in 64 bits for a large coverage.
  h->hashSectorsPerChunk =
      static_cast<uint64_t>(h->journalCoverage) * h->hashLength / h->blockSize / 512;
}

/*
 * Bitmaps: u32 little-endian words of whole sectors.
 */

namespace {

// A sector of 512 bytes holds 128 words, so 4096 bits. Bitmaps are sized in whole sectors and may
// have spare bits past the last block or chunk.
std::vector<uint32_t> NewBitmap(uint64_t sectors) {
  return std::vector<uint32_t>(sectors * 128, 0);
}

// Replaces the vector only after a successful read; on an error the caller still has its previous
// bits.
uint32_t ReadBitmap(DigestLibFile *d, uint64_t start, uint64_t sectors,
                    std::vector<uint32_t> *bits) {
  std::vector<uint8_t> raw(sectors * 512);
  // An empty bitmap, as for a disk with no covered sectors, counts as read without touching the
  // disk.
  DivuVovError error =
      sectors == 0 ? DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0)
                   : DivuVov_Read(d->digestDisk, start, sectors, raw.data(), nullptr, nullptr);
  if (!Ok(error)) {
    Log("%s%s: could not read the bitmap: %s (%d).\n", kPrefix, "DigestLibFileReadBitmap",
        DivuVov_Err2String(error), static_cast<int>(error));
    return DIGESTLIB_IO;
  }
  bits->assign(sectors * 128, 0);
  for (size_t i = 0; i < bits->size(); i++) {
    (*bits)[i] = Get32(raw.data() + 4 * i);
  }
  return DIGESTLIB_SUCCESS;
}

// Writes exactly the given number of sectors. A shorter vector is padded with zero bits and a
// longer one is cut off, so the neighbouring areas of the layout are not overwritten.
uint32_t WriteBitmap(DigestLibFile *d, uint64_t start, uint64_t sectors,
                     const std::vector<uint32_t> &bits) {
  if (sectors == 0) {
    return DIGESTLIB_SUCCESS;
  }
  std::vector<uint8_t> raw(sectors * 512, 0);
  for (size_t i = 0; i < bits.size() && i < sectors * 128; i++) {
    Put32(raw.data() + 4 * i, bits[i]);
  }
  DivuVovError error = DivuVov_Write(d->digestDisk, start, sectors, raw.data(), nullptr, nullptr);
  if (!Ok(error)) {
    Log("%s%s: could not write the bitmap: %s (%d).\n", kPrefix, "DigestLibFileWriteBitmap",
        DivuVov_Err2String(error), static_cast<int>(error));
    return DIGESTLIB_IO;
  }
  return DIGESTLIB_SUCCESS;
}

// Success means just that the sectors could be read. The decoded magic, valid byte and sizes still
// have to be checked by the caller.
uint32_t ReadStoredHeader(DigestLibFile *d, DigestLibFileHeader *h, const char *op) {
  std::vector<uint8_t> raw(DIGESTLIB_HEADER_BYTES);
  DivuVovError error = DivuVov_Read(d->digestDisk, 0, 8, raw.data(), nullptr, nullptr);
  if (!Ok(error)) {
    Log("%s%s: read of digest header failed: %s (%d).\n", kPrefix, op, DivuVov_Err2String(error),
        static_cast<int>(error));
    return DIGESTLIB_IO;
  }
  DigestLib_HeaderDecode(raw.data(), h);
  return DIGESTLIB_SUCCESS;
}

// Fills the header in memory; the copy reaches the digest disk with the next flush whose mask
// includes the header. hasSector0 is set after the read succeeded, so it does not announce a copy
// that was not made.
uint32_t ReadSector0(DigestLibFile *d, const char *op) {
  DivuVovError error = DivuVov_Read(d->dataDisk, 0, 1, d->header.sector0, nullptr, nullptr);
  if (!Ok(error)) {
    Log("%s%s: read failed with: %s (%d).\n", kPrefix, op, DivuVov_Err2String(error),
        static_cast<int>(error));
    return DIGESTLIB_IO;
  }
  d->header.hasSector0 = 1;
  return DIGESTLIB_SUCCESS;
}

}  // namespace

// If the bitmap cannot be read, all bits are dropped at their present size. Lookups then report no
// hash, which costs a recompute but cannot hand out a stale value.
void DigestFileReloadHashBits(DigestLibFile *d) {
  if (ReadBitmap(d, d->header.hashBitmapStart, d->header.hashBitmapSectors, &d->hashBits) != 0) {
    d->hashBits.assign(d->hashBits.size(), 0);
  }
}

// The mask selects what is stored: 1 for the header, 2 for the journal, 4 for the hash bitmap, so
// 7 writes all three. valid matters just with mask 1. The header goes last, so it does not claim
// to be valid over bitmaps that failed to be written.
uint32_t DigestLib_FileFlush(DigestLibFile *d, uint8_t valid, uint32_t mask) {
  // A read-only digest reports success with nothing stored; callers cannot tell the two apart by
  // the result.
  if ((d->digestFlags & OPEN_RDONLY) != 0) {
    return DIGESTLIB_SUCCESS;
  }
  const DigestLibFileHeader &h = d->header;
  if ((mask & 2) != 0 && WriteBitmap(d, h.journalStart, h.journalSectors, d->journal) != 0) {
    Log("%s%s: could not write the journal bitmap.\n", kPrefix, "DigestLibFileFlush");
    return DIGESTLIB_IO;
  }
  if ((mask & 4) != 0 && WriteBitmap(d, h.hashBitmapStart, h.hashBitmapSectors, d->hashBits) != 0) {
    Log("%s%s: could not write the hash bitmap.\n", kPrefix, "DigestLibFileFlush");
    return DIGESTLIB_IO;
  }
  if ((mask & 1) != 0) {
    // The record takes the new valid byte before the write, so it keeps that value even if the
    // write fails.
    d->header.valid = valid;
    std::vector<uint8_t> raw(DIGESTLIB_HEADER_BYTES);
    DigestLib_HeaderEncode(&d->header, raw.data());
    DivuVovError error = DivuVov_Write(d->digestDisk, 0, 8, raw.data(), nullptr, nullptr);
    if (!Ok(error)) {
      LogDiskError("DIGESTLIB-FILE : %s: could not write digest header: %s (%d).\n",
                   "DigestLibFileFlush", error);
      return DIGESTLIB_IO;
    }
  }
  return DIGESTLIB_SUCCESS;
}

namespace {

/* Sets the journal bits of a sector range; the number of bits that were clear. */
uint32_t MarkJournal(DigestLibFile *d, uint64_t sector, uint64_t count) {
  const DigestLibFileHeader &h = d->header;
  // Ranges that end before the covered area have no bit. The coverage test keeps the chunk size
  // below from becoming zero, which would be a division by zero.
  if (count == 0 || sector + count <= h.startSector || h.journalCoverage < 512) {
    return 0;
  }
  // A range that begins in the skipped part is clipped: with startSector 63, sectors 60 to 69
  // become offsets 0 to 6.
  uint64_t from = sector > h.startSector ? sector - h.startSector : 0;
  uint64_t to = std::min<uint64_t>(sector + count - h.startSector, h.coveredSectors);
  uint64_t chunk = h.journalCoverage / 512;
  uint32_t added = 0;
  for (uint64_t bit = from / chunk; bit * chunk < to && bit < h.journalBits; bit++) {
    // The old state has to be read before the bit is set. A count of zero tells
    // DigestLib_FileNoteWrite that the journal on disk already covers the write.
    added += DigestBitTest(d->journal, bit) ? 0 : 1;
    DigestBitAssign(&d->journal, bit, true);
  }
  // Cleared even when no bit was new, so that the next DigestFileSync does its work.
  d->inSync = false;
  return added;
}

/* Clears the hash bits of the blocks under set journal bits, and (clear) the journal bits. */
void ApplyJournal(DigestLibFile *d, bool clear) {
  const DigestLibFileHeader &h = d->header;
  // Blocks under one journal bit: 0x800000 / 4096 = 2048, so bit 3 covers blocks 6144 to 8191. The
  // block size must not be zero.
  uint64_t perBit = h.journalCoverage / h.blockSize;
  for (uint32_t bit = 0; bit < h.journalBits; bit++) {
    if (!DigestBitTest(d->journal, bit)) {
      continue;
    }
    if (clear) {
      DigestBitAssign(&d->journal, bit, false);
    }
    uint64_t first = bit * perBit;
    // The last chunk may be partial, so the end is held to the real number of blocks.
    uint64_t end = std::min<uint64_t>(first + perBit, h.blockCount);
    for (uint64_t block = first; block < end; block++) {
      DigestBitAssign(&d->hashBits, block, false);
    }
  }
}

}  // namespace

// Marks in memory and drops the count. The bits reach the disk with a later flush that includes
// the journal.
void DigestLib_FileMarkJournal(DigestLibFile *d, uint64_t sector, uint64_t count) {
  MarkJournal(d, sector, count);
}

namespace {

/* Stores the hash bits first and only then the cleared journal: a crash in between leaves the
 * journal to be processed again, never a journal cleared over hash bits still claiming valid. */
uint32_t FlushProcessedJournal(DigestLibFile *d) {
  ApplyJournal(d, false);
  // The journal bits are still set in memory and on disk at this point. If the write fails, the
  // work can be repeated from them.
  uint32_t result = DigestLib_FileFlush(d, 0, 4);
  if (result != 0) {
    return result;
  }
  // The hash bits are already clear, so the second pass matters for the journal bits alone.
  ApplyJournal(d, true);
  // Stores the empty journal and then the header with valid set to 1.
  result = DigestLib_FileFlush(d, 1, 3);
  if (result == 0) {
    // The header on disk now says valid, so the next noted write has to store it as not valid
    // again before relying on journal writes alone.
    d->journalOpen = false;
  }
  return result;
}

}  // namespace

// Gives callers outside the unnamed namespace the two-step flush. After success the journal is
// empty and the hash bits of the chunks it had marked are clear.
uint32_t DigestLib_FileProcessJournal(DigestLibFile *d) {
  return FlushProcessedJournal(d);
}

// Call it before the data is written and hold the write back if it fails. The first write of a
// session, or one with a new content ID, stores journal and header with valid 0. Later writes
// store the journal alone, and just when they touch a chunk not yet marked, so repeated writes to
// one chunk cost no digest I/O.
uint32_t DigestLib_FileNoteWrite(DigestLibFile *d, uint32_t cid, uint64_t sector, uint64_t count) {
  if ((d->digestFlags & (OPEN_RDONLY | OPEN_NOIO)) != 0) {
    return DIGESTLIB_SUCCESS;
  }
  // Kept so that a failed flush can be undone. Otherwise a retry would find the bits set, count
  // nothing new and skip the write of the journal.
  const std::vector<uint32_t> before = d->journal;
  uint32_t added = MarkJournal(d, sector, count);
  /* A hash of a chunk being written is never handed out again in this session. */
  ApplyJournal(d, false);
  uint32_t result = DIGESTLIB_SUCCESS;
  if (!d->journalOpen || d->header.cid != cid) {
    const uint32_t oldCid = d->header.cid;
    d->header.cid = cid;
    result = DigestLib_FileFlush(d, 0, 3);
    if (result == 0) {
      d->journalOpen = true;
    } else {
      // The content ID goes back to the one before, so the record does not claim an ID that was
      // not stored. journalOpen stays as it was and the next call tries again.
      d->header.cid = oldCid;
    }
  } else if (added != 0) {
    result = DigestLib_FileFlush(d, 0, 2);
  }
  if (result != 0) {
    /* Not recorded on disk: the write must not go ahead of its journal. */
    Log("%s%s: could not write the journal: %s (%d).\n", kPrefix, "DigestLib_FileNoteWrite",
        DigestLib_Err2String(result), static_cast<int>(result));
    // Just the journal is restored. The hash bits cleared above stay clear in memory, which at
    // worst costs a recompute.
    d->journal = before;
  }
  return result;
}

namespace {

// The record takes over digestDisk, which DigestLib_FileFree and DigestLib_FileClose close.
// dataDisk is borrowed and stays the caller's to close. digestFlags are the flags of the digest
// disk's own handle, callerFlags those the caller asked for.
DigestLibFile *NewRecord(DiskHandle *dataDisk, DiskHandle *digestDisk, const char *path,
                         uint32_t digestFlags, uint32_t callerFlags) {
  auto *d = new DigestLibFile();
  d->dataDisk = dataDisk;
  d->digestDisk = digestDisk;
  d->path = path;
  d->digestFlags = digestFlags;
  d->callerFlags = callerFlags;
  return d;
}

uint32_t ReadDigestCapacity(DigestLibFile *d, const char *op) {
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_GetInfo(d->digestDisk, &info);
  if (!Ok(error)) {
    LogDiskError("DIGESTLIB-FILE : %s: could not get info: %s (%d).\n", op, error);
    return DIGESTLIB_DISKLIB;
  }
  d->digestCapacity = info->capacity;
  // A digest disk counts as standing alone when it has no second link and names no parent.
  // DigestLib_FileOpen uses the result to choose between a fresh header and a new child of the
  // parent digest.
  d->singleLink = info->numLinks <= 1 && info->parentContentID == 0xFFFFFFFF;
  DivuVov_FreeInfo(info);
  return DIGESTLIB_SUCCESS;
}

/* A fresh header for the data disk: every hash invalid. */
uint32_t InitHeader(DigestLibFile *d, const DigestLibParams *params, uint64_t capacity,
                    uint32_t cid, bool copySector0) {
  DigestLib_HeaderLayout(params, capacity, &d->header);
  d->header.cid = cid;
  if (copySector0) {
    // Sector 0 is read before anything is stored, so a failing data disk leaves the old digest
    // metadata in place.
    uint32_t result = ReadSector0(d, "DigestLibFileInitHeader");
    if (result != 0) {
      return result;
    }
  }
  d->journal = NewBitmap(d->header.journalSectors);
  d->hashBits = NewBitmap(d->header.hashBitmapSectors);
  // Valid is 1 although no hash exists yet: the byte vouches for the metadata, while the clear
  // hash bits say that no block has a hash.
  return DigestLib_FileFlush(d, 1, 7);
}

/* The header inherited from the parent's digest (a child disk of it) with the new CID. */
uint32_t InitHeaderFromParent(DigestLibFile *d, uint32_t cid, bool processJournal) {
  const char *op = "DigestLibFileInitHeaderFromParent";
  uint32_t result = ReadStoredHeader(d, &d->header, op);
  if (result != 0) {
    return result;
  }
  // The bitmap offsets below come from this header, so it is checked before they are used as
  // sector numbers.
  if (d->header.magic != DIGESTLIB_MAGIC) {
    Log("%s%s: corrupted header 0x%x.\n", kPrefix, op, d->header.magic);
    return DIGESTLIB_IO;
  }
  d->header.cid = cid;
  /* Without a readable data disk (a child just made) the inherited copy is the same sector. */
  result = d->dataDisk != nullptr ? ReadSector0(d, op) : DIGESTLIB_SUCCESS;
  if (result != 0) {
    return result;
  }
  if (ReadBitmap(d, d->header.journalStart, d->header.journalSectors, &d->journal) != 0) {
    Log("%s%s: read of journal bitmap failed.\n", kPrefix, op);
    return DIGESTLIB_IO;
  }
  if (ReadBitmap(d, d->header.hashBitmapStart, d->header.hashBitmapSectors, &d->hashBits) != 0) {
    Log("%s%s: read of hash bitmap failed.\n", kPrefix, op);
    return DIGESTLIB_IO;
  }
  // Processing clears the hashes of chunks the parent had marked as written and stores header and
  // bitmaps in the child.
  if (processJournal && DigestLib_FileProcessJournal(d) != 0) {
    Log("%s%s: could not process journal.\n", kPrefix, op);
    return DIGESTLIB_IO;
  }
  return DIGESTLIB_SUCCESS;
}

}  // namespace

// Expects a digest disk that already exists and sets up its metadata. A base gets an empty layout
// from params and capacity and needs the data disk for sector 0; a child ignores those two and
// inherits from its parent, with or without a data disk. On failure the output stays null and the
// digest disk is closed.
uint32_t DigestLib_FileInit(const char *digestPath, const DigestLibParams *params,
                            uint64_t capacity, uint32_t cid, bool isBase, uint32_t /* parentCid */,
                            DiskHandle *dataDisk, DigestLibFile **digest) {
  *digest = nullptr;
  const uint32_t flags = 0x20A;
  DiskHandle *disk = nullptr;
  DivuVovError error = DivuVov_Open(digestPath, flags, nullptr, &disk);
  if (!Ok(error)) {
    LogDiskError("DIGESTLIB-FILE : %s: could not open digest disk: %s (%d).\n",
                 "DigestLib_FileInit", error);
    return DIGESTLIB_DISKLIB;
  }
  // The record owns the handle from here on, so the failure path frees the record and does not
  // close the disk separately.
  DigestLibFile *d = NewRecord(dataDisk, disk, digestPath, flags, 0);
  uint32_t result =
      isBase ? InitHeader(d, params, capacity, cid, true) : InitHeaderFromParent(d, cid, true);
  if (result != 0) {
    Log("%s%s: could not initialize header: %s (%d).\n", kPrefix, "DigestLib_FileInit",
        DigestLib_Err2String(result), static_cast<int>(result));
  } else {
    result = ReadDigestCapacity(d, "DigestLib_FileInit");
  }
  if (result != 0) {
    DigestLib_FileFree(d);
    return result;
  }
  *digest = d;
  return DIGESTLIB_SUCCESS;
}

namespace {

// The two entries are removed independently, and failures are just logged: the caller is already
// reporting a missing digest disk.
void RemoveDigestEntries(DiskHandle *dataDisk, const char *op) {
  DivuVovError error = DivuVov_DBRemove(dataDisk, "digestFilename");
  if (!Ok(error)) {
    LogDiskError("DIGESTLIB-FILE : %s: could not remove DDB_DIGEST : %s (%d).\n", op, error);
  }
  error = DivuVov_DBRemove(dataDisk, "digestType");
  if (!Ok(error)) {
    LogDiskError("DIGESTLIB-FILE : %s: could not remove DDB_DIGEST_TYPE : %s (%d).\n", op, error);
  }
}

/* The digest disk must carry the digest mark. */
uint32_t CheckDigestMark(DiskHandle *disk, const char *op) {
  char *value = nullptr;
  DivuVovError error = DivuVov_DBGet(disk, "isDigest", &value);
  // The value is checked as well as the error, since the comparison below needs a string. Both
  // exits free it, and free accepts null.
  if (!Ok(error) || value == nullptr) {
    Log("%s%s: DDB_DIGEST_FLAG is likely not set.\n", kPrefix, op);
    free(value);
    return DIGESTLIB_FAILED;
  }
  // Letter case does not matter, so "TRUE" passes as well as the "true" stored by this code.
  bool marked = strcasecmp(value, "true") == 0;
  free(value);
  if (!marked) {
    Log("%s%s: DDB_DIGEST_FLAG is not set to TRUE.\n", kPrefix, op);
    return DIGESTLIB_FAILED;
  }
  return DIGESTLIB_SUCCESS;
}

/* Whether the digest disk exists at all: a missing file is told apart from other failures. */
bool Missing(DivuVovError error) {
  return DivuVov_ErrorCode(error) == DIVUVOV_FILENOTFOUND;
}

/* A child digest disk whose content no longer belongs to its data disk starts again as an empty
 * child of its parent digest disk: nothing it stored itself is trusted. */
uint32_t RecreateChildDisk(DigestLibFile *d, const char *digestPath, uint32_t flags) {
  const char *op = "DigestLibFileInitHeaderUnlinkAndRFP";
  DivuVovInfo *info = nullptr;
  DivuVovError error = DivuVov_GetInfo(d->digestDisk, &info);
  std::string parent;
  // Link 0 is the disk itself and link 1 its parent, so at least two links are needed. The name is
  // copied because the info is freed before it is used.
  if (Ok(error) && info->numLinks >= 2 && info->linkNames[1] != nullptr) {
    parent = info->linkNames[1];
  }
  DivuVov_FreeInfo(info);
  if (parent.empty()) {
    Log("%s%s: open of the parent of '%s' failed: %s (%d).\n", kPrefix, op, digestPath,
        DivuVov_Err2String(error), static_cast<int>(error));
    return DIGESTLIB_DISKLIB;
  }
  DivuVov_Close(d->digestDisk);
  // Keeps the failure path of the caller from closing the same handle twice.
  d->digestDisk = nullptr;
  error = DivuVov_Unlink(digestPath, nullptr);
  if (!Ok(error)) {
    LogDiskError("DIGESTLIB-FILE : %s: unlink failed: %s (%d).\n", op, error);
    return DIGESTLIB_DISKLIB;
  }
  DiskHandle *parentDisk = nullptr;
  error = DivuVov_Open(parent.c_str(), OPEN_RDONLY, nullptr, &parentDisk);
  if (!Ok(error)) {
    Log("%s%s: open of '%s' failed: %s (%d).\n", kPrefix, op, parent.c_str(),
        DivuVov_Err2String(error), static_cast<int>(error));
    return DIGESTLIB_DISKLIB;
  }
  DivuVovCreateParam param;
  error = DivuVov_InitChildCreateParam(parentDisk, digestPath, &param);
  if (!Ok(error)) {
    LogDiskError("DIGESTLIB-FILE : %s: could not create child param: %s (%d).\n", op, error);
  } else {
    param.createFlags |= DIVUVOV_CREATE_NO_DIGEST_CHILD;
    error = DivuVov_CreateChild(parentDisk, &param, nullptr, nullptr);
    if (!Ok(error)) {
      LogDiskError("DIGESTLIB-FILE : %s: could not create child disk: %s (%d).\n", op, error);
    }
  }
  // The parent is closed whether or not the child was made. A failing close is logged but does not
  // undo a child that was created; the result depends on error alone.
  DivuVovError closed = DivuVov_Close(parentDisk);
  if (!Ok(closed)) {
    LogDiskError("DIGESTLIB-FILE : %s: close failed: %s (%d).\n", op, closed);
  }
  if (!Ok(error)) {
    return DIGESTLIB_DISKLIB;
  }
  DiskHandle *disk = nullptr;
  error = DivuVov_Open(digestPath, flags, nullptr, &disk);
  if (Ok(error)) {
    // The new disk needs the mark, as CheckDigestMark refuses a disk without it on the next open.
    error = DivuVov_DBSet(disk, "isDigest", "true");
  }
  if (!Ok(error)) {
    Log("%s%s: open of '%s' failed: %s (%d).\n", kPrefix, op, digestPath, DivuVov_Err2String(error),
        static_cast<int>(error));
    // Reached with an open handle when the mark could not be set. The record does not own the
    // handle yet, so it is closed here.
    if (disk != nullptr) {
      DivuVov_Close(disk);
    }
    return DIGESTLIB_DISKLIB;
  }
  d->digestDisk = disk;
  // Capacity and link state were read from the unlinked disk and have to be taken from the new
  // one.
  return ReadDigestCapacity(d, op);
}

}  // namespace

// Compares the content ID in the stored header with that of the data disk. If they match, the
// bitmaps are loaded and leftover journal bits applied. If not, or if the header is unusable, the
// digest is emptied in memory, reset on disk, or made again as a child. A missing file gives
// DIGESTLIB_FILENOTFOUND; the other failures all give DIGESTLIB_FAILED.
uint32_t DigestLib_FileOpen(const char *digestPath, DiskHandle *dataDisk, uint32_t openFlags,
                            DigestLibFile **digest) {
  const char *op = "DigestLib_FileOpen";
  *digest = nullptr;
  /* A child digest disk reads through to its parent's hashes, as its data disk does. */
  const uint32_t flags = openFlags | DIGESTLIB_OPEN_DIGEST_DISK | OPEN_PARENT;
  DiskHandle *disk = nullptr;
  DivuVovError error = DivuVov_Open(digestPath, flags, nullptr, &disk);
  if (!Ok(error)) {
    Log("%s%s: could not open digest disk '%s': %s (%d).\n", kPrefix, op, digestPath,
        DivuVov_Err2String(error), static_cast<int>(error));
    if (Missing(error)) {
      Log("DIGESTLIB-FILE :%s : digest disk '%s' not present.\n", op, digestPath);
      // A read-only open must not change the data disk, so the entries naming the missing digest
      // stay in that case.
      if ((openFlags & OPEN_RDONLY) == 0) {
        RemoveDigestEntries(dataDisk, op);
      }
      return DIGESTLIB_FILENOTFOUND;
    }
    return DIGESTLIB_FAILED;
  }
  uint32_t result = CheckDigestMark(disk, op);
  if (result != 0) {
    DivuVov_Close(disk);
    return result;
  }
  // The flags with the digest additions go into digestFlags and the caller's own into callerFlags,
  // as later checks look at one or the other.
  DigestLibFile *d = NewRecord(dataDisk, disk, digestPath, flags, openFlags);
  result = ReadDigestCapacity(d, op);
  if (result != 0) {
    DigestLib_FileFree(d);
    return DIGESTLIB_FAILED;
  }
  // The header and bitmaps are not loaded in this mode. Functions that work with the layout have
  // to test for it first.
  if ((openFlags & OPEN_NOIO) != 0) {
    *digest = d;
    return DIGESTLIB_SUCCESS;
  }
  DigestLibFileHeader stored{};
  DivuVovInfo *info = nullptr;
  if (ReadStoredHeader(d, &stored, op) != 0) {
    DigestLib_FileFree(d);
    return DIGESTLIB_FAILED;
  }
  error = DivuVov_GetInfo(dataDisk, &info);
  if (!Ok(error)) {
    LogDiskError("DIGESTLIB-FILE : %s: could not get disk info: %s (%d).\n", op, error);
    DigestLib_FileFree(d);
    return DIGESTLIB_FAILED;
  }
  const uint32_t cid = info->contentID;
  const uint64_t capacity = info->capacity;
  // Links are counted from zero, so the topmost one has index numLinks - 1. The value serves the
  // allocation query for child disks below.
  const uint32_t topLink = info->numLinks > 0 ? static_cast<uint32_t>(info->numLinks - 1) : 0;
  DivuVov_FreeInfo(info);

  // Stays true when only the content ID differs. The flag says whether the stored fields make
  // sense, not whether the hashes match the data.
  bool usable = true;
  if (stored.magic != DIGESTLIB_MAGIC) {
    Log("%s%s: invalid magic 0x%x.\n", kPrefix, op, stored.magic);
    usable = false;
  } else if (stored.valid != 1 && stored.journalCoverage == 0) {
    Log("%s%s: header not valid.\n", kPrefix, op);
    usable = false;
  } else if (stored.blockSize < 512 || stored.blockSize % 512 != 0 ||
             stored.journalCoverage < stored.blockSize ||
             stored.journalCoverage % stored.blockSize != 0 ||
             (stored.hashLength != 20 && stored.hashLength != 32 && stored.hashLength != 52)) {
    /* Fields the layout is computed from: nonsense there would make every later step wrong. */
    Log("%s%s: header not valid.\n", kPrefix, op);
    usable = false;
  }
  // Equal content IDs mean the hashes were made for the data as it is now, apart from the chunks
  // the journal still marks.
  if (usable && stored.cid == cid) {
    d->header = stored;
    if (ReadBitmap(d, stored.journalStart, stored.journalSectors, &d->journal) != 0) {
      Log("%s%s: could not read journal bitmap for disk '%s'.\n", kPrefix, op, digestPath);
      result = DIGESTLIB_FAILED;
    } else if (ReadBitmap(d, stored.hashBitmapStart, stored.hashBitmapSectors, &d->hashBits) != 0) {
      Log("%s%s: could not read hash bitmap for disk '%s'.\n", kPrefix, op, digestPath);
      result = DIGESTLIB_FAILED;
    } else {
      d->recomputeAtClose = false;
      // Journal bits found here are left from a session that did not finish. Their chunks lose
      // their hashes before the digest is used.
      if ((flags & OPEN_RDONLY) == 0 && DigestLib_FileProcessJournal(d) != 0) {
        Log("%s%s: could not process journal for disk '%s'.\n", kPrefix, op, digestPath);
        result = DIGESTLIB_FAILED;
      }
    }
  } else {
    if (usable) {
      Log("%s%s: CID mismatch -> disk=0x%x, header=0x%x.\n", kPrefix, op, cid, stored.cid);
    }
    if ((flags & OPEN_RDONLY) != 0) {
      /* Nothing can be rebuilt through a read-only handle: the hashes are simply not there. */
      DigestLib_HeaderLayout(nullptr, capacity, &d->header);
      d->header.cid = cid;
      d->journal = NewBitmap(d->header.journalSectors);
      d->hashBits = NewBitmap(d->header.hashBitmapSectors);
    } else if (d->singleLink) {
      // A digest without a parent has nothing to fall back on, so it starts empty with the default
      // parameters rather than the stored ones.
      result = InitHeader(d, nullptr, capacity, cid, true);
    } else {
      result = RecreateChildDisk(d, digestPath, flags);
      if (result == 0) {
        // The inherited journal is not processed yet: the chunks held by the child are added to it
        // first, and one pass at the end handles both.
        result = InitHeaderFromParent(d, cid, false);
      }
      if (result == 0) {
        /* Every chunk the child holds may differ from what the parent digest hashed. */
        uint64_t chunk = d->header.journalCoverage / 512;
        BitVector *allocated = nullptr;
        uint64_t numBits = d->header.journalBits;
        // Asks for one bit per journal chunk, counted from startSector and for the top link alone,
        // so that bit n of the answer lines up with journal bit n.
        error = DivuVov_GetAllocatedSectorChunksInRange(
            dataDisk, topLink, 1, chunk, d->header.startSector, &numBits, &allocated);
        if (!Ok(error) || allocated == nullptr) {
          LogDiskError("DIGESTLIB-FILE : %s: could not retrieve allocation bitmap: %s (%d).\n", op,
                       error);
          // Without the allocation map it is unknown which chunks differ, so all are marked. The
          // inherited hashes are lost, but none can be wrong for the child's data.
          for (uint32_t bit = 0; bit < d->header.journalBits; bit++) {
            DigestBitAssign(&d->journal, bit, true);
          }
        } else {
          for (uint32_t bit = 0; bit < d->header.journalBits; bit++) {
            if (BitVector_Test(allocated, bit)) {
              DigestBitAssign(&d->journal, bit, true);
            }
          }
          BitVector_Free(allocated);
        }
        // Turns the marks into cleared hash bits and stores hash bitmap, journal and header, which
        // also puts the new content ID on disk.
        result = DigestLib_FileProcessJournal(d);
      }
    }
    if (result != 0) {
      Log("%s%s: could not init digest header: %s (%d).\n", kPrefix, op,
          DigestLib_Err2String(result), static_cast<int>(result));
      result = DIGESTLIB_FAILED;
    }
  }
  if (result != 0) {
    DigestLib_FileFree(d);
    return result;
  }
  *digest = d;
  return DIGESTLIB_SUCCESS;
}

// Settles writes noted in this session. A digest opened read-only or without I/O, or one already
// in sync, needs nothing. Otherwise the hashes are recomputed where that was asked for, and the
// chunks still in the journal lose their hash bits.
uint32_t DigestFileSync(DigestLibFile *d) {
  const char *op = "DigestLibFileSync";
  if ((d->digestFlags & OPEN_NOIO) != 0 || d->inSync || (d->digestFlags & OPEN_RDONLY) != 0) {
    return DIGESTLIB_SUCCESS;
  }
  DigestLibFileHeader stored{};
  if (ReadStoredHeader(d, &stored, op) != 0) {
    return DIGESTLIB_IO;
  }
  // Remembered for DigestLib_FileInvalidate, which puts this byte back after the sync has replaced
  // it.
  d->storedValid = stored.valid;
  // DigestLib_FileNoteWrite stores 0 and a processed journal stores 1, so a 1 on disk means no
  // noted write is waiting.
  if (stored.magic == DIGESTLIB_MAGIC && stored.valid == 1) {
    d->header = stored;
    return DIGESTLIB_SUCCESS;
  }
  // A digest that was grown in this session is left out: its added blocks stay without hashes
  // instead of being computed here.
  if (d->recomputeAtClose && !d->grown && stored.valid != 1) {
    uint32_t result = DigestLib_FileRecompute(d, nullptr, nullptr);
    if (result != 0) {
      Log("%s%s: could not recompute hash codes: %s (%d).\n", kPrefix, op,
          DigestLib_Err2String(result), static_cast<int>(result));
      return result;
    }
  }
  return FlushProcessedJournal(d);
}

// Drops the record without a sync, which is what the failure paths need. Null is accepted, and so
// is a record whose digest disk is already gone.
void DigestLib_FileFree(DigestLibFile *d) {
  if (d == nullptr) {
    return;
  }
  if (d->digestDisk != nullptr) {
    DivuVov_Close(d->digestDisk);
  }
  delete d;
}

// Frees the record whatever the result, so the pointer must not be used afterwards. The first
// error is the one returned: a failed sync is not hidden by a failed close.
uint32_t DigestLib_FileClose(DigestLibFile *d) {
  if (d == nullptr) {
    return DIGESTLIB_INVALID;
  }
  uint32_t result = DigestFileSync(d);
  DivuVovError error = DivuVov_Close(d->digestDisk);
  d->digestDisk = nullptr;
  if (!Ok(error)) {
    LogDiskError("DIGESTLIB-FILE : %s: error closing the digest disk: %s (%d).\n",
                 "DigestLib_FileClose", error);
    if (result == 0) {
      result = DIGESTLIB_FAILED;
    }
  }
  delete d;
  return result;
}

// Undoes the valid byte of a resync. If DigestFileSync found 0 on disk and processing stored 1,
// the header goes back to 0 here, and with inSync cleared the next sync runs again.
uint32_t DigestLib_FileInvalidate(DigestLibFile *d) {
  d->inSync = false;
  return DigestLib_FileFlush(d, d->storedValid, 1);
}

// After success further syncs return at once, until a marked write, DigestLib_FileInvalidate or a
// grow clears inSync.
uint32_t DigestLib_FileResync(DigestLibFile *d) {
  uint32_t result = DigestFileSync(d);
  if (result == 0) {
    d->inSync = true;
  }
  return result;
}

// Decides from the record in memory, cheapest test first. One block without a hash is enough for
// true. In the mode without I/O nothing is known, and the answer is false.
bool DigestLib_FileNeedRecompute(DigestLibFile *d) {
  const char *op = "DigestLib_FileNeedRecompute";
  if ((d->callerFlags & OPEN_NOIO) != 0) {
    Log("%s%s: digest opened with NOIO - can't tell if the disk needs recompute.\n", kPrefix, op);
    return false;
  }
  if (d->header.magic != DIGESTLIB_MAGIC || d->header.valid != 1) {
    Log("%s%s: header not valid.\n", kPrefix, op);
    return true;
  }
  DivuVovInfo *info = nullptr;
  // If the data disk gives no info, the content ID cannot be compared and the bitmap alone
  // decides.
  if (Ok(DivuVov_GetInfo(d->dataDisk, &info))) {
    uint32_t cid = info->contentID;
    DivuVov_FreeInfo(info);
    if (cid != d->header.cid) {
      Log("%s%s: CID mismatch -> disk=0x%x, header=0x%x.\n", kPrefix, op, cid, d->header.cid);
      return true;
    }
  }
  for (uint32_t block = 0; block < d->header.blockCount; block++) {
    if (!DigestBitTest(d->hashBits, block)) {
      return true;
    }
  }
  return false;
}

DiskHandle *DigestLib_FileGetDiskHandle(DigestLibFile *d) {
  return d->digestDisk;
}

// Replaces the pointer without closing the handle held before; that one stays with the caller. The
// new handle is the one DigestLib_FileClose will close.
void DigestLib_FileSetDiskHandle(DigestLibFile *d, DiskHandle *handle) {
  d->digestDisk = handle;
}

// The header holds bytes and callers get sectors: 0x800000 gives 16384.
uint64_t DigestLib_FileGetJournalCoverage(DigestLibFile *d) {
  return d->header.journalCoverage / 512;
}

void DigestLib_FileGetHeader(DigestLibFile *d, DigestLibFileHeader *header) {
  *header = d->header;
}

uint32_t DigestValidHashes(DigestLibFile *d) {
  /* Set hash bits of blocks no set journal bit covers: a write of this session clears the bits
   * of its chunks and keeps the journal bit, which must not count those blocks twice. */
  const DigestLibFileHeader &h = d->header;
  const uint64_t perBit = h.journalCoverage / h.blockSize;
  uint64_t valid = 0;
  for (uint32_t block = 0; block < h.blockCount; block++) {
    // With 2048 blocks per journal bit, block 5000 looks at bit 5000 / 2048 = 2 and does not count
    // if that bit is set.
    if (DigestBitTest(d->hashBits, block) &&
        (perBit == 0 || !DigestBitTest(d->journal, block / perBit))) {
      valid++;
    }
  }
  return static_cast<uint32_t>(valid);
}

// Fills a newly allocated structure that DigestLib_FreeInfo releases. diskInfo is read as a
// DivuVovInfo and may be null, in which case the file names stay unset.
uint32_t DigestLib_DigestGetInfo(DigestLibFile *d, const void *diskInfo, void **out) {
  *out = nullptr;
  if ((d->callerFlags & OPEN_NOIO) != 0) {
    return DIGESTLIB_INVALID;
  }
  const DigestLibFileHeader &h = d->header;
  // Counts whole words, so bits past the last block are included. More set bits than blocks shows
  // that the bitmap does not fit the header.
  uint64_t allSet = 0;
  for (size_t i = 0; i < d->hashBits.size(); i++) {
    allSet += static_cast<uint64_t>(__builtin_popcount(d->hashBits[i]));
  }
  if (allSet > h.blockCount) {
    Log("%s%s: invalid number of bit set in the hash bitmap.\n", kPrefix,
        "DigestLib_DigestGetInfo");
    return DIGESTLIB_INVALID;
  }
  auto *info = static_cast<DigestLibInfo *>(calloc(1, sizeof(DigestLibInfo)));
  info->blockSize = h.blockSize;
  info->journalCoverage = h.journalCoverage;
  info->blockCount = h.blockCount;
  info->validHashes = DigestValidHashes(d);
  info->hashLength = h.hashLength;
  info->version = h.version;
  info->bothHashes = h.bothHashes;
  info->incomplete = info->validHashes != h.blockCount;
  info->startSector = static_cast<uint8_t>(h.startSector);
  info->cid = h.cid;
  const auto *disk = static_cast<const DivuVovInfo *>(diskInfo);
  if (disk != nullptr && disk->linkNames != nullptr && disk->numLinks > 0 &&
      disk->linkNames[0] != nullptr) {
    // The names are separate copies of the same link name, because DigestLib_FreeInfo frees each
    // one.
    info->diskFileName = strdup(disk->linkNames[0]);
    info->extentFileName = strdup(disk->linkNames[0]);
  }
  *out = info;
  return DIGESTLIB_SUCCESS;
}

// Takes null, and name fields that were left unset, since free ignores a null pointer.
void DigestLib_FreeInfo(void *out) {
  auto *info = static_cast<DigestLibInfo *>(out);
  if (info == nullptr) {
    return;
  }
  free(info->diskFileName);
  free(info->extentFileName);
  free(info);
}

// Looks up hashes for block start sectors. Result i has bit i in found and its bytes at i *
// hashLength in hashes. A block without a hash leaves its bit clear and is no error; a misaligned
// or out-of-range sector ends the call, with the earlier results left in place.
uint32_t DigestLib_FileGetHashByOffset(DigestLibFile *d, uint32_t count, uint64_t *sectors,
                                       uint32_t *found, uint32_t foundBits, uint8_t *hashes) {
  const char *op = "DigestLib_FileGetHashByOffset";
  if (foundBits < count) {
    Log("%s%s: incorrect number of bits, should be at least %zu, is %u.\n", kPrefix, op,
        static_cast<size_t>(count), foundBits);
    return DIGESTLIB_INVALID;
  }
  // Clears whole words: foundBits of 33 gives 2 words, so 8 bytes. The caller's array must be that
  // large.
  memset(found, 0, CeilDiv(foundBits, 32) * 4);
  // The caller's array is reordered in place, so the results belong to the sorted order and not to
  // the order passed in.
  std::sort(sectors, sectors + count);
  const DigestLibFileHeader &h = d->header;
  const uint64_t blockSectors = h.blockSize / 512;
  uint8_t window[1024];
  uint64_t cached = UINT64_MAX;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t sector = sectors[i];
    // Sectors in the skipped part have no hash. They are reported as not found, and the
    // subtraction below cannot wrap.
    if (sector < h.startSector) {
      continue;
    }
    uint64_t offset = sector - h.startSector;
    if (offset % blockSectors != 0) {
      Log("%s%s: block %llu is not on a block boundary.\n", kPrefix, op,
          static_cast<unsigned long long>(sector));
      return DIGESTLIB_INVALID;
    }
    uint64_t block = offset / blockSectors;
    if (offset >= h.coveredSectors) {
      Log("%s%s: block %llu is beyond the end of the disk.\n", kPrefix, op,
          static_cast<unsigned long long>(sector));
      return DIGESTLIB_INVALID;
    }
    if (!DigestBitTest(d->hashBits, block)) {
      continue;
    }
    // Hashes lie back to back in block order. Block 30 with 20-byte hashes starts at byte 600,
    // which is offset 88 in the second sector of the array.
    uint64_t byte = block * h.hashLength;
    uint64_t first = h.hashArrayStart + byte / 512;
    uint64_t span = (byte % 512 + h.hashLength > 512) ? 2 : 1;
    if (first != cached) {
      DivuVovError error = DivuVov_Read(d->digestDisk, first, span, window, nullptr, nullptr);
      if (!Ok(error)) {
        Log("%s%s: fail to read sector %llu: %s (%d).\n", kPrefix, op,
            static_cast<unsigned long long>(first), DivuVov_Err2String(error),
            static_cast<int>(error));
        return DIGESTLIB_IO;
      }
      cached = span == 1 ? first : UINT64_MAX;
    }
    memcpy(hashes + static_cast<size_t>(i) * h.hashLength, window + byte % 512, h.hashLength);
    found[i / 32] |= 1U << (i % 32);
  }
  return DIGESTLIB_SUCCESS;
}

// Block size and journal coverage must be at least 512, as both are divided down to sectors. With
// the defaults, 2097152 sectors need 128 for metadata and 10240 for hashes; one percent more makes
// 10471, rounded up to 10496.
uint32_t DigestLib_FileGetCreateSize(uint64_t sectors, const DigestLibParams *params,
                                     uint64_t *size) {
  if (params == nullptr) {
    Log("%s%s: could not get config options.\n", kPrefix, "DigestLib_FileGetCreateSize");
    return DIGESTLIB_UNKNOWN;
  }
  uint64_t blocks = CeilDiv(sectors, params->blockSize / 512);
  uint64_t journalBits = CeilDiv(sectors, params->journalCoverage / 512);
  // One bitmap sector holds 4096 bits. The journal is counted twice here and once in the layout,
  // so the estimate is not below the real start of the hash array.
  uint64_t metadata = RoundUp(8 + CeilDiv(blocks, 4096) + 2 * CeilDiv(journalBits, 4096), 128);
  uint64_t hashSectors = CeilDiv(blocks * HashLength(*params), 512);
  *size = RoundUp((metadata + hashSectors) * 101 / 100, 128);
  return DIGESTLIB_SUCCESS;
}

// Copies the settings that affect the size from the open digest, so its header must have been
// loaded.
uint32_t DigestLib_FileGetCreateSizeLike(DigestLibFile *d, uint64_t sectors, uint64_t *size) {
  DigestLibParams params;
  DigestLib_SetDefaultParams(&params);
  params.blockSize = d->header.blockSize;
  params.journalCoverage = d->header.journalCoverage;
  params.algorithm = d->header.algorithm;
  params.bothHashes = d->header.bothHashes;
  return DigestLib_FileGetCreateSize(sectors, &params, size);
}

uint32_t DigestLib_FileUnlink(const char *digestPath) {
  DivuVovError error = DivuVov_Unlink(digestPath, nullptr);
  if (!Ok(error)) {
    Log("%s%s: could not unlink digest disk '%s': %s (%d).\n", kPrefix, "DigestLib_FileUnlink",
        digestPath, DivuVov_Err2String(error), static_cast<int>(error));
    return DIGESTLIB_DISKLIB;
  }
  return DIGESTLIB_SUCCESS;
}

// The pointer belongs to the record. It ends with the record, or earlier if growing has to keep
// the new digest under another name.
const char *DigestLib_FileGetPath(DigestLibFile *d) {
  return d->path.c_str();
}

// Returns the value remembered from the last query or grow, without asking the disk.
uint64_t DigestLib_FileGetCapacity(DigestLibFile *d) {
  return d->digestCapacity;
}

namespace {

/* Copies the old hash array into the new digest disk at its new start. */
uint32_t CopyHashArray(DigestLibFile *d, DiskHandle *target, uint64_t from, uint64_t end,
                       uint64_t to) {
  const char *op = "DigestLibFileGrowDisk";
  std::vector<uint8_t> buffer(1024 * 512);
  for (uint64_t at = from; at < end;) {
    uint64_t count = std::min<uint64_t>(1024, end - at);
    // An end past the old disk is not an error; the copy stops at the last sector that exists.
    count = std::min<uint64_t>(count, d->digestCapacity > at ? d->digestCapacity - at : 0);
    if (count == 0) {
      break;
    }
    DivuVovError error = DivuVov_Read(d->digestDisk, at, count, buffer.data(), nullptr, nullptr);
    if (!Ok(error)) {
      LogDiskError("DIGESTLIB-FILE : %s: read error : %s (%d).\n", op, error);
      return DIGESTLIB_IO;
    }
    // The distance from the array start is kept, so a block finds its hash at the same place in
    // the array: moving from 128 to 256, sector 1152 goes to 1280.
    error = DivuVov_Write(target, to + (at - from), count, buffer.data(), nullptr, nullptr);
    if (!Ok(error)) {
      LogDiskError("DIGESTLIB-FILE : %s: write error : %s (%d).\n", op, error);
      return DIGESTLIB_IO;
    }
    at += count;
  }
  return DIGESTLIB_SUCCESS;
}

/* A new digest disk beside the old one holding the new layout, the bitmaps and the moved hash
 * array; it takes the old one's path in one rename. */
uint32_t MoveToNewDisk(DigestLibFile *d, const char *digestPath, const DigestLibFileHeader &grown,
                       std::vector<uint32_t> *hashBits, std::vector<uint32_t> *journal,
                       uint64_t digestCapacity, uint64_t oldEnd) {
  const char *op = "DigestLibFileGrowDisk";
  const std::string newPath = std::string(digestPath) + "-digest";
  // A leftover of an earlier attempt under this name is removed first.
  File_UnlinkNoFollow(newPath.c_str());
  DivuVovCreateParam param;
  DivuVovError error =
      DivuVov_InitCloneCreateParam(d->digestDisk, 1, newPath.c_str(), 0, 0, 0, nullptr, &param);
  if (Ok(error)) {
    DivuVovCreateParamQuery query = {};
    // The parameters are cloned from the old digest disk, and the capacity is then replaced by the
    // larger one asked for.
    query.bits = DIVUVOV_CREATE_SET_CAPACITY;
    query.capacity = digestCapacity;
    DivuVov_ApplyCreateOptions(&param, &query);
    param.createFlags |= DIVUVOV_CREATE_NO_DIGEST_CHILD;
    error = DivuVov_Create(&param, nullptr, nullptr);
  }
  if (!Ok(error)) {
    LogDiskError("DIGESTLIB-FILE : %s: digest disk create failed: %s (%d).\n", op, error);
    return DIGESTLIB_DISKLIB;
  }
  DiskHandle *target = nullptr;
  error = DivuVov_Open(newPath.c_str(), 0, nullptr, &target);
  if (!Ok(error)) {
    Log("%s%s: open failed for '%s': %s (%d).\n", kPrefix, op, newPath.c_str(),
        DivuVov_Err2String(error), static_cast<int>(error));
    DivuVov_Unlink(newPath.c_str(), nullptr);
    return DIGESTLIB_DISKLIB;
  }
  error = DivuVov_DBSet(target, "isDigest", "true");
  uint32_t result = DIGESTLIB_SUCCESS;
  if (!Ok(error)) {
    Log("%s%s: failed to set DDB string '%s': %s (%d).\n", kPrefix, op, "isDigest",
        DivuVov_Err2String(error), static_cast<int>(error));
    result = DIGESTLIB_DISKLIB;
  }
  if (result == 0) {
    result = CopyHashArray(d, target, d->header.hashArrayStart, oldEnd, grown.hashArrayStart);
  }
  // The old handle and header are saved because the record points to the new disk while the shared
  // flush routine runs.
  DiskHandle *old = d->digestDisk;
  const DigestLibFileHeader oldHeader = d->header;
  if (result == 0) {
    /* The new disk gets its complete metadata before it takes the old one's place. */
    d->digestDisk = target;
    d->header = grown;
    std::swap(d->hashBits, *hashBits);
    std::swap(d->journal, *journal);
    uint32_t savedFlags = d->digestFlags;
    // With a read-only flag still set, the flush would report success and write nothing to the new
    // disk.
    d->digestFlags = 0;
    result = DigestLib_FileFlush(d, 1, 7);
    d->digestFlags = savedFlags;
    // The old disk stays current until the new one is closed and synced.
    d->digestDisk = old;
    if (result != 0) {
      d->header = oldHeader;
      // Swapping a second time undoes the first swap, so the record gets its old bitmaps back. The
      // same is done on the later failures.
      std::swap(d->hashBits, *hashBits);
      std::swap(d->journal, *journal);
    }
  }
  // The new disk is closed before the rename, and an error here counts as a failure, since its
  // content may be incomplete.
  error = DivuVov_Close(target);
  if (!Ok(error)) {
    Log("%s%s: failed to close tmp digest '%s': %s (%d).\n", kPrefix, op, newPath.c_str(),
        DivuVov_Err2String(error), static_cast<int>(error));
    if (result == 0) {
      d->header = oldHeader;
      std::swap(d->hashBits, *hashBits);
      std::swap(d->journal, *journal);
      result = DIGESTLIB_DISKLIB;
    }
  }
  // The content is synced before the rename. Otherwise a crash could leave the old name pointing
  // to a file whose data was not yet stored.
  if (result == 0 && !DivuVovSyncPath(newPath.c_str())) {
    d->header = oldHeader;
    std::swap(d->hashBits, *hashBits);
    std::swap(d->journal, *journal);
    result = DIGESTLIB_IO;
  }
  if (result != 0) {
    DivuVov_Unlink(newPath.c_str(), nullptr);
    return result;
  }
  // The new digest is complete now, so trouble with closing the old one is logged and does not
  // stop the change.
  error = DivuVov_Close(old);
  d->digestDisk = nullptr;
  if (!Ok(error)) {
    LogDiskError("DIGESTLIB-FILE : %s: close failed on the original digest disk : %s (%d).\n", op,
                 error);
  }
  std::string openPath = digestPath;
  if (File_Rename(newPath.c_str(), digestPath) != 0) {
    /* The new digest stays under its own name, and the data disk names it. */
    Log("%s%s: rename of '%s' failed: %s (%d).\n", kPrefix, op, newPath.c_str(), strerror(errno),
        errno);
    openPath = newPath;
    size_t slash = newPath.rfind('/');
    // The entry gets the file name without its directory: "dir/x-digest" is stored as "x-digest".
    std::string name = slash == std::string::npos ? newPath : newPath.substr(slash + 1);
    DivuVov_DBSet(d->dataDisk, "digestFilename", name.c_str());
    d->path = newPath;
  }
  error = DivuVov_Open(openPath.c_str(), d->digestFlags, nullptr, &d->digestDisk);
  if (!Ok(error)) {
    // Leaves null rather than an uncertain handle, so that DigestLib_FileFree does not try to
    // close it.
    d->digestDisk = nullptr;
    LogDiskError("DIGESTLIB-FILE : %s: could not open digest disk: %s (%d).\n", op, error);
    return DIGESTLIB_DISKLIB;
  }
  return DIGESTLIB_SUCCESS;
}

}  // namespace

// covered is the new size without the skipped start, and a digestCapacity of 0 means the present
// one. oldEnd is the sector where the stored hash array ends, used when the array has to move.
// Existing hashes are kept, and added blocks start without one.
uint32_t DigestLibFileGrowDisk(DigestLibFile *d, const char *digestPath, uint64_t covered,
                               uint64_t digestCapacity, uint64_t oldEnd) {
  const DigestLibFileHeader old = d->header;
  DigestLibFileHeader grown = old;
  // Starting from a copy of the old header keeps block size, hash length and coverage, on which
  // the stored hashes depend; just the fields that follow from the size change.
  Relayout(&grown, covered);
  if (digestCapacity == 0) {
    uint32_t result = ReadDigestCapacity(d, "DigestLibFileGrowDisk");
    if (result != 0) {
      return result;
    }
    digestCapacity = d->digestCapacity;
  }
  std::vector<uint32_t> hashBits = d->hashBits;
  std::vector<uint32_t> journal = d->journal;
  hashBits.resize(grown.hashBitmapSectors * 128, 0);
  journal.resize(grown.journalSectors * 128, 0);
  /* A last block that was partial now covers data it never hashed. */
  uint64_t keep = old.coveredSectors / (old.blockSize / 512);
  for (uint64_t block = keep; block < static_cast<uint64_t>(hashBits.size()) * 32; block++) {
    DigestBitAssign(&hashBits, block, false);
  }
  const uint64_t hashSectors =
      CeilDiv(static_cast<uint64_t>(grown.blockCount) * grown.hashLength, 512);
  // Checked before the layout or the disk is changed, so a digest disk that is too small leaves
  // the digest as it was.
  if (grown.hashArrayStart + hashSectors > digestCapacity) {
    Log("%s%s: digest disk too small: %llu sectors.\n", kPrefix, "DigestLibFileGrowDisk",
        static_cast<unsigned long long>(digestCapacity));
    return DIGESTLIB_INVALID;
  }
  uint32_t result = DIGESTLIB_SUCCESS;
  // An equal journal size keeps the hash bitmap's start and an equal array start keeps the hashes
  // in place. With the defaults, going from 2097152 to 3145728 sectors needs 8 + 1 + 96 = 105
  // sectors and stays below 128; going to 4194304 needs 137, so the array moves to 256.
  if (grown.hashArrayStart == old.hashArrayStart && grown.journalSectors == old.journalSectors) {
    /* The bitmaps grow into the room before the hash array; nothing stored moves. */
    d->header = grown;
    d->hashBits.swap(hashBits);
    d->journal.swap(journal);
    d->digestCapacity = digestCapacity;
    result = DigestLib_FileFlush(d, 1, 7);
  } else {
    /* On success the record holds the new layout and bitmaps. */
    result = MoveToNewDisk(d, digestPath, grown, &hashBits, &journal, digestCapacity, oldEnd);
    if (result == 0) {
      result = ReadDigestCapacity(d, "DigestLibFileGrowDisk");
    }
  }
  if (result == 0) {
    // Tells DigestFileSync not to recompute the hashes on its own; clearing inSync makes it
    // process the journal.
    d->grown = true;
    d->inSync = false;
  }
  return result;
}

// Copies everything before the hash array to the target and gives the copy its own content ID. The
// bitmaps come from the digest disk, not from the record, so changes that are in memory alone are
// not part of the copy.
uint32_t DigestLib_FlushMetaDataToDisk(uint32_t cid, DiskHandle *target, DigestLibFile *d,
                                       uint64_t capacity) {
  const char *op = "DigestLib_FlushMetaDataToDisk";
  DiskHandle *source = d->digestDisk;
  DigestLibFileHeader header = d->header;
  DiskHandle *reopened = nullptr;
  // A record opened without I/O has no header loaded, so the digest is opened a second time,
  // read-only, and the header is read from there.
  if ((d->digestFlags & OPEN_NOIO) != 0) {
    const uint32_t flags = OPEN_RDONLY | OPEN_PARENT | DIGESTLIB_OPEN_DIGEST_DISK;
    DivuVovError error = DivuVov_Open(d->path.c_str(), flags, nullptr, &reopened);
    if (!Ok(error)) {
      if (error == DivuVov_MakeErrorFromFileIO(FILEIO_LOCK_FAILED)) {
        Log("%s%s: open (0x%x) failed with lock failure: %s (0x%x).\n", kPrefix, op, flags,
            DivuVov_Err2String(error), static_cast<unsigned>(error));
        /* Held by another: nothing is copied, as long as a header could be made at all. */
        DigestLibFileHeader fresh;
        DigestLib_HeaderLayout(nullptr, capacity, &fresh);
        // No blocks means the given capacity leaves nothing to cover. Then the lock failure is
        // reported as an error instead of being passed over.
        if (fresh.blockCount == 0) {
          Log("%s%s: could not init digest header: %s (%d).\n", kPrefix, op,
              DigestLib_Err2String(DIGESTLIB_INVALID), static_cast<int>(DIGESTLIB_INVALID));
          return DIGESTLIB_DISKLIB;
        }
        return DIGESTLIB_SUCCESS;
      }
      Log("%s%s: open (0x%x) failed: %s (0x%x).\n", kPrefix, op, flags, DivuVov_Err2String(error),
          static_cast<unsigned>(error));
      return DIGESTLIB_DISKLIB;
    }
    source = reopened;
    std::vector<uint8_t> raw(DIGESTLIB_HEADER_BYTES);
    error = DivuVov_Read(source, 0, 8, raw.data(), nullptr, nullptr);
    DigestLib_HeaderDecode(raw.data(), &header);
    // The header sets the length of the copy, so a zero array start is refused along with a failed
    // read or a wrong magic.
    if (!Ok(error) || header.magic != DIGESTLIB_MAGIC || header.hashArrayStart == 0) {
      Log("%s%s: digest header is corrupted (magic 0x%x, offset=%llu).\n", kPrefix, op,
          header.magic, static_cast<unsigned long long>(header.hashArrayStart));
      DivuVov_Close(reopened);
      return DIGESTLIB_INVALID;
    }
  }
  uint64_t grain = 128;
  char *value = nullptr;
  if (Ok(DivuVov_DBGet(target, "grain", &value)) && value != nullptr) {
    // Text that is not a number parses as 0, and the default of 128 stays in force, which also
    // keeps the rounding below from dividing by zero.
    uint64_t parsed = strtoull(value, nullptr, 10);
    grain = parsed != 0 ? parsed : grain;
  }
  free(value);
  // Rounding to the target's grain may take in the first sectors of the hash array: a start of 128
  // with a grain of 1024 copies 1024 sectors.
  uint64_t sectors = RoundUp(header.hashArrayStart, grain);
  if (d->digestCapacity < (1ULL << 32)) {
    sectors = std::min(sectors, d->digestCapacity);
  }
  std::vector<uint8_t> buffer(sectors * 512);
  uint32_t result = DIGESTLIB_SUCCESS;
  DivuVovError error = DivuVov_Read(source, 0, sectors, buffer.data(), nullptr, nullptr);
  if (!Ok(error)) {
    LogDiskError("DIGESTLIB-FILE : %s: read failed: %s (%d).\n", op, error);
    result = DIGESTLIB_IO;
  } else {
    /* The open digest keeps its own content ID; the copy gets the given one. */
    header.cid = cid;
    // Overwrites the header part of the buffer just read, so the target gets the changed header
    // and the unchanged bitmaps in one write.
    DigestLib_HeaderEncode(&header, buffer.data());
    error = DivuVov_Write(target, 0, sectors, buffer.data(), nullptr, nullptr);
    if (!Ok(error)) {
      LogDiskError("DIGESTLIB-FILE : %s: write failed: %s (%d).\n", op, error);
      result = DIGESTLIB_IO;
    }
  }
  // Closes the handle opened here; the one in the record stays open.
  if (reopened != nullptr) {
    DivuVov_Close(reopened);
  }
  return result;
}
